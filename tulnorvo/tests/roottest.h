// Helpers of the document API tests: a private folder standing in for the
// temporary and cache folders, a root object over it (with a stand-in DOM
// catalog class, which comes with the document sources), a fake source
// that counts what it is asked for, and environment settings undone at the
// end of a test.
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

// The DOM catalog class of the tests.
class CTestCatalog : public KPL::IDOMCatalog {
public:
    KPL::CClassID getClassID() const override { return KPL::CClassID(1, 2, 3, 4); }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
};
void registerTestCatalog(KPL::IKPLClassFactory* factory);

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
};

// A source of one document whose pages are FakePage records. Content is a new
// fixed page on every request; metadata is made once per page and kept.
class CFakeSource : public ISource {
public:
    CFakeSource(KPL::IKPLClassFactory* factory, std::vector<FakePage> pages);
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) override;
    uint64_t getPageId(uint32_t documentIndex, uint32_t pageIndex) override;
    void getPageBoxes(uint32_t documentIndex, uint32_t pageIndex, PageBoxes& boxes) override;
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<IPageRaster> getPageRaster(uint32_t, uint32_t) override { return {}; }
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() override { return m_catalog; }
    uint64_t getUniqueId() override { return m_id; }

    std::atomic<int> fixedPageCalls{0};
    std::atomic<int> metadataCalls{0};
    // While set, getFixedPage waits until it is cleared (to let requests overlap).
    std::atomic<bool> holdFixedPages{false};
    std::atomic<int> waiting{0};
    KPL::shared_ptr<ITulnOrvo> root;  // set by the test for the metadata records

private:
    const FakePage& page(uint32_t documentIndex, uint32_t pageIndex) const;
    KPL::IKPLClassFactory* m_factory;
    std::vector<FakePage> m_pages;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    uint64_t m_id;
    std::mutex m_lock;
    std::map<uint32_t, KPL::shared_ptr<CPageLevelMetadata>> m_metadata;
};

// A page bound to the source as a document would make it.
KPL::shared_ptr<IPage> sourcePage(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<CFakeSource>& source,
                                  uint32_t pageIndex);

// US letter: MediaBox 612 x 792 points.
FakePage letterPage();

}  // namespace TulnOrvo::test
