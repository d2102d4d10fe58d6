// The PPML input (format code 8): a zip package holding one PPML entry and
// the data its marks name, opened as a document assembly. Documents are made
// strictly in job order as far as requests reach; a document's pages are made
// in one pass when it is first asked for a page, stored, and handed out as
// deep copies. Each mark's page-description data (PostScript, PDF, PCL5,
// PCL XL) is opened with the matching input and its pages grafted under a
// chain of six groups; image data (TIFF, JPEG, PNG) fills a rectangle.
//
// Threads: the source's document lock, then the document's own lock.
// Errors: place "tulnorvo\\ppmlin\\ppmlinput"; 16 a root that is not the
// SDK's or a null stream; 1001 a stream that is not a zip; 99 "invalid PPML
// file" (no entry, or more than one, whose name contains ".ppml"), "invalid
// PPML stream", "The specified page was not found" (page metadata of a page
// not made), "Unexpected SEGMENT_REF", "unsupported PPML Mark mime type";
// 105 a document and 104 a page the job lacks; 501 a trim box whose upper
// right corner is not positive; the sub-inputs' and the parser's errors.
// PostScript data that fails after making pages keeps them on its page;
// the input's throwJobError raises the first such error.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "dompath.h"
#include "kpllock.h"
#include "kplvector.h"
#include "kplzip.h"
#include "ppmlparse.h"
#include "psinput.h"
#include "tulnio.h"
#include "tulnsource.h"

namespace TulnOrvo {

class ITulnOrvo;

class IPPMLInput : public IInput {};

class CPPMLInput : public IPPMLInput, public IJobErrorInput {
public:
    static KPL::shared_ptr<IPPMLInput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) override;
    void setFlag(bool) override {}
    KPL::shared_ptr<KPL::IRCObject> getParameterObject() override { return nullptr; }
    // The first error PostScript data of the last opened job ended with
    // after making pages, among the pages made so far.
    void throwJobError() const override;

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    std::shared_ptr<CJobErrorRecord> m_jobErrors;
};

class CPPMLSource;

// One document of the job: its pages, made once.
class CPPMLDocument : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<CPPMLDocument> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                                 uint32_t index);
    bool ensurePage(CPPMLSource& source, uint32_t pageIndex);
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(CPPMLSource& source, uint32_t pageIndex);
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t pageIndex);
    // Makes the pages unless they are made.
    void complete(CPPMLSource& source);

    const KPL::shared_ptr<CDocumentLevelMetadata>& metadata() const { return m_metadata; }

private:
    void makeMetadata();

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::CKPLCriticalSection m_lock;
    bool m_complete = false;
    KPL::shared_ptr<CDocumentLevelMetadata> m_metadata;
    uint32_t m_index = 0;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMFixedPage>, 1> m_pages;
};

// Lengths in points, PPML space (y up from the page's bottom).
struct PPMLMarkPlacement {
    double contentSize[2] = {0, 0};
    double markPosition[2] = {0, 0};
    double objectPosition[2] = {0, 0};
    double contentClip[4] = {0, 0, 0, 0};
    double objectClip[4] = {0, 0, 0, 0};
    double objectMatrix[6] = {1, 0, 0, 1, 0, 0};
    double outerClip[4] = {0, 0, 0, 0};
    double outerMatrix[6] = {1, 0, 0, 1, 0, 0};
    double innerClip[4] = {0, 0, 0, 0};
    double innerMatrix[6] = {1, 0, 0, 1, 0, 0};
    // The page's required resources and the drawn source, per page-making call.
    const std::vector<uint8_t>* resources = nullptr;
    const PPMLSourceRecord* source = nullptr;
};

// PPML rectangle (llx, lly, urx, ury) in points to a DOM rectangle; all zero is the empty rectangle.
KPL::RectTmpl<double> ppmlRectToDOM(const double* rect);
// PPML matrix (points, y up) to the DOM matrix (1/96 inch, y down).
KPL::CTransformMatrix<double> ppmlMatrixToDOM(const double* matrix);
// A rectangle path for a rectangle that is not empty, else null.
KPL::shared_ptr<KPL::IDOMPathGeometry> makeRectClip(KPL::IKPLClassFactory* factory, const KPL::RectTmpl<double>& rect);

class CPPMLSource : public ISource, public IPPMLProcessor {
public:
    static KPL::shared_ptr<CPPMLSource> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                               const KPL::shared_ptr<KPL::IInputStream>& stream,
                                               const std::shared_ptr<CJobErrorRecord>& jobErrors = nullptr);
    ~CPPMLSource() override;

    bool isComplete() override;
    void scanAll() override;
    bool documentExists(uint32_t documentIndex) override;
    bool pageExists(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IRCObject> getPageSourceObject(uint32_t, uint32_t) override { return nullptr; }
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<CDocumentLevelMetadata> getDocumentLevelMetadata(uint32_t documentIndex) override;
    KPL::shared_ptr<KPL::ISession> getSession() override;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> getDocumentSequence() override;
    KPL::shared_ptr<KPL::IInputStream> getJobStream() override { return nullptr; }
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() override { return m_catalog; }
    uint64_t getUniqueId() override { return m_uniqueId; }
    KPL::shared_ptr<KPL::IInputStream> getInputStream() override;
    uint32_t getInputFlag() override { return 8; }
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>&) override { return nullptr; }
    KPL::shared_ptr<IPDFObject> getTrailer() override { return nullptr; }

    // The page composition, called by the parser once per page.
    void processPage(PPMLParams& params) override;
    // Runs the parser over the document, filling the page vector.
    void makeDocumentPages(uint32_t documentIndex, KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMFixedPage>, 1>& pages);
    // How many documents have been made so far.
    uint32_t documentsMade();

private:
    void openStream(const KPL::shared_ptr<KPL::IInputStream>& stream);
    std::string findPPMLEntry();
    bool documentExistsLocked(uint32_t documentIndex);
    void makeNextDocument();
    KPL::shared_ptr<CPPMLDocument> documentOf(uint32_t documentIndex);

    void addMark(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& placement);
    void placeAllPages(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& placement,
                       const KPL::shared_ptr<IDocumentAssembly>& assembly);
    void placeIndexedPage(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& placement,
                          const KPL::shared_ptr<IDocumentAssembly>& assembly, uint32_t index);
    // The six groups; returns the innermost.
    KPL::shared_ptr<KPL::IDOMGroup> placementChain(const PPMLParams& params, KPL::IDOMNode& parent,
                                                   const PPMLMarkPlacement& placement);
    KPL::shared_ptr<KPL::IDOMPathGeometry> contentClip(const PPMLMarkPlacement& placement);
    void drawPageContent(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& placement,
                         const KPL::shared_ptr<IPage>& page);
    void drawImageContent(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& placement,
                          const KPL::shared_ptr<KPL::IDOMImage>& image);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    CParsePPML m_parser;
    uint64_t m_uniqueId = 0;
    KPL::CKPLCriticalSection m_sourceLock;
    KPL::CKPLCriticalSection m_documentLock;
    bool m_complete = false;
    KPL::shared_ptr<KPL::IInputStream> m_stream;
    // The stream itself when it can seek, else its copy in the temporary store.
    KPL::shared_ptr<KPL::IRAInputStream> m_raStream;
    bool m_registered = false;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_documentSequence;
    KPL::CKPLVector<KPL::shared_ptr<CPPMLDocument>, 1> m_documents;
    KPL::shared_ptr<KPL::IZip> m_zip;
    // Where the PostScript data's job errors go (null: dropped).
    std::shared_ptr<CJobErrorRecord> m_jobErrors;
};

}  // namespace TulnOrvo
