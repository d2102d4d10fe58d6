// Helpers of the document API tests: a private folder standing in for the
// temporary and cache folders, a root object over it, a fake source that
// counts what it is asked for, and environment settings undone at the end of
// a test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "domcatalog.h"
#include "kplerror.h"
#include "tulnorvoimpl.h"
#include "tulnpage.h"
#include "tulndocmetadata.h"
#include "tulnsource.h"
#include "tulntest.h"

namespace TulnOrvo::test {

using KPL::test::ScopedEnv;
using KPL::test::errorCodeOf;

// A fresh folder removed (with what it holds) at the end of the test.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::string& path() const { return m_path; }
    std::string sub(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A plain object for the caches of the tests.
class CTestObject : public KPL::IKPLObject {
public:
    KPL::CClassID getClassID() const override { return KPL::CClassID(1, 2, 3, 4); }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
};

class RootTest : public ::testing::Test {
protected:
    RootTest();
    ~RootTest() override;
    // A root over the scratch folder's "tmp" and "cache" (made by the fixture).
    KPL::shared_ptr<ITulnOrvo> makeRoot(const ITulnOrvo::TempStoreLimits& limits = {});
    CTulnOrvo* impl() const { return dynamic_cast<CTulnOrvo*>(root.get()); }
    KPL::IKPLClassFactory* f() const { return root.get(); }

    ScratchFolder scratch;
    ScopedEnv tmpdir;
    ScopedEnv cachedir;
    KPL::shared_ptr<ITulnOrvo> root;
};

// One page of the fake source.
struct FakePage {
    PageBoxes boxes;
    bool rotateProperty = false;  // the content carries an integer "Rotate"
    int children = 0;             // groups on the content
    bool failsToLoad = false;     // getFixedPage throws error 2 (counted first)
};

// A source whose documents hold FakePage records. Content is a new fixed
// page on every request; metadata is made once per page and kept. A source
// that is not complete learns its documents and pages as they are asked for,
// as a producer-driven source does; scanAll makes it complete.
class CFakeSource : public ISource {
public:
    // One document of the given pages, complete.
    CFakeSource(KPL::IKPLClassFactory* factory, std::vector<FakePage> pages);
    CFakeSource(KPL::IKPLClassFactory* factory, std::vector<std::vector<FakePage>> documents, bool complete);

    bool isComplete() override { return complete.load(); }
    void scanAll() override;
    bool documentExists(uint32_t documentIndex) override;
    bool pageExists(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IRCObject> getPageSourceObject(uint32_t, uint32_t) override { return {}; }
    uint64_t getPageId(uint32_t documentIndex, uint32_t pageIndex) override;
    void getPageBoxes(uint32_t documentIndex, uint32_t pageIndex, PageBoxes& boxes) override;
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<CDocumentLevelMetadata> getDocumentLevelMetadata(uint32_t documentIndex) override;
    KPL::shared_ptr<KPL::ISession> getSession() override { return root; }
    KPL::shared_ptr<KPL::IDOMDocumentSequence> getDocumentSequence() override { return documentSequence; }
    KPL::shared_ptr<KPL::IInputStream> getJobStream() override { return jobStream; }
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() override { return m_catalog; }
    uint64_t getUniqueId() override { return m_id; }
    KPL::shared_ptr<KPL::IInputStream> getInputStream() override { return {}; }
    uint32_t getInputFlag() override { return 0; }
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>&) override { return {}; }
    KPL::shared_ptr<IPDFObject> getTrailer() override { return {}; }

    std::atomic<int> fixedPageCalls{0};
    std::atomic<int> metadataCalls{0};
    std::atomic<int> documentMetadataCalls{0};
    std::atomic<int> documentQueries{0};  // documentExists
    std::atomic<int> pageQueries{0};      // pageExists
    std::atomic<int> scans{0};
    std::atomic<bool> complete{true};
    // While set, getFixedPage waits until it is cleared (to let requests overlap).
    std::atomic<bool> holdFixedPages{false};
    std::atomic<int> waiting{0};
    KPL::shared_ptr<ITulnOrvo> root;  // set by the test for the metadata records
    KPL::shared_ptr<KPL::IDOMDocumentSequence> documentSequence;
    KPL::shared_ptr<KPL::IInputStream> jobStream;

private:
    const FakePage& page(uint32_t documentIndex, uint32_t pageIndex) const;
    KPL::IKPLClassFactory* m_factory;
    std::vector<std::vector<FakePage>> m_documents;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    uint64_t m_id;
    std::mutex m_lock;
    std::map<std::pair<uint32_t, uint32_t>, KPL::shared_ptr<CPageLevelMetadata>> m_metadata;
    std::map<uint32_t, KPL::shared_ptr<CDocumentLevelMetadata>> m_documentMetadata;
};

// A page bound to the source as a document would make it.
KPL::shared_ptr<IPage> sourcePage(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<CFakeSource>& source,
                                  uint32_t pageIndex);

// US letter: MediaBox 612 x 792 points.
FakePage letterPage();

// A square annotation whose rectangle is the DOM rectangle (read against a
// page box of 1000 by 1000 points), over a store of its own.
KPL::shared_ptr<IAnnotation> makeSquareAnnotation(const KPL::shared_ptr<ITulnOrvo>& root,
                                                  const KPL::RectTmpl<double>& rect);

}  // namespace TulnOrvo::test
