/*
 * Builds the fixtures of the document API tests: a scratch folder, a root whose temporary and
 * cache folders lie inside it, and an in-memory source that answers from page records. The root
 * reads its folders from the environment, so these are made and set before it is created. The
 * source counts requests in atomics, so tests can tell cached answers from new ones and ask from
 * several threads. Its metadata records are made on first request under one lock and need the
 * source's root, which sourcePage sets before it binds a page.
 */
#include "roottest.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "domclassids.h"
#include "domgroup.h"
#include "kplplatform.h"
#include "objectstore.h"
#include "page.h"

namespace TulnOrvo::test {

ScratchFolder::ScratchFolder() {
    std::string base = std::filesystem::temp_directory_path().string() + "/tulnorvo-test-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // writable buffer.
    char* made = mkdtemp(base.data());
    if (!made) std::abort();
    m_path = made;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must not let an
    // exception escape.
    std::filesystem::remove_all(m_path, ec);
}

// The two ScopedEnv members come first so that they hold the earlier values; the plain setenv
// calls below are then undone with them.
RootTest::RootTest() : tmpdir("TMPDIR", nullptr), cachedir("XDG_CACHE_HOME", nullptr) {
    std::filesystem::create_directories(scratch.sub("tmp"));
    std::filesystem::create_directories(scratch.sub("cache"));
    setenv("TMPDIR", scratch.sub("tmp").c_str(), 1);
    setenv("XDG_CACHE_HOME", scratch.sub("cache").c_str(), 1);
    root = makeRoot();
}

// The root goes while its folders and the environment settings still exist, since it removes its
// own temporary folder.
RootTest::~RootTest() { root.reset(); }

KPL::shared_ptr<ITulnOrvo> RootTest::makeRoot(const ITulnOrvo::TempStoreLimits& limits) {
    return ITulnOrvo::create("", "", limits);
}

CFakeSource::CFakeSource(KPL::IKPLClassFactory* factory, std::vector<FakePage> pages)
    : CFakeSource(factory, std::vector<std::vector<FakePage>>{std::move(pages)}, true) {}

CFakeSource::CFakeSource(KPL::IKPLClassFactory* factory, std::vector<std::vector<FakePage>> documents, bool complete_)
    : complete(complete_), m_factory(factory), m_documents(std::move(documents)),
      m_catalog(KPL::createInstance<KPL::IDOMCatalog>(factory, KPL::DOMClassID::CDOMCatalog)),
      m_id(KPL::generateUniqueID()) {}

void CFakeSource::scanAll() {
    // exchange returns the old value, so scans rises only on the change to complete, even with
    // overlapping calls.
    if (!complete.exchange(true)) ++scans;
}

bool CFakeSource::documentExists(uint32_t documentIndex) {
    ++documentQueries;
    return documentIndex < m_documents.size();
}

bool CFakeSource::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    ++pageQueries;
    // A missing document is an error here, while a missing page in an existing document is just
    // false.
    if (documentIndex >= m_documents.size()) KPL::throwKPLError(KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    return pageIndex < m_documents[documentIndex].size();
}

const FakePage& CFakeSource::page(uint32_t documentIndex, uint32_t pageIndex) const {
    if (documentIndex >= m_documents.size()) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (pageIndex >= m_documents[documentIndex].size()) KPL::throwKPLError(KPL::KPL_ERR_PAGE_NOT_FOUND);
    return m_documents[documentIndex][pageIndex];
}

KPL::shared_ptr<KPL::IDOMFixedPage> CFakeSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    const FakePage& p = page(documentIndex, pageIndex);
    // Counted after the range check: a bad index is not counted, a page that fails to load is.
    ++fixedPageCalls;
    if (p.failsToLoad) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED);
    if (holdFixedPages.load()) {
        // Raised before the wait and not lowered afterwards, so a test can watch it to know how
        // many requests have arrived.
        ++waiting;
        while (holdFixedPages.load()) std::this_thread::yield();
    }
    // Points become units of 1/96 inch: 612 x 792 gives 816 x 1056.
    KPL::shared_ptr<KPL::IDOMFixedPage> content = KPL::IDOMFixedPage::create(
        m_factory, p.boxes.mediaBox.width * 96.0 / 72.0, p.boxes.mediaBox.height * 96.0 / 72.0);
    content->setCropBox(p.boxes.cropBox);
    content->setBleedBox(p.boxes.bleedBox);
    content->setTrimBox(p.boxes.trimBox);
    content->setContentBox(p.boxes.artBox);
    if (p.rotateProperty) content->setProperty("Rotate", KPL::PValue(p.boxes.rotate));
    for (int i = 0; i < p.children; ++i)
        content->appendChild(KPL::IDOMGroup::create(m_factory, KPL::CTransformMatrix<double>(1, 0, 0, 1, i, 0), nullptr));
    return content;
}

uint64_t CFakeSource::getPageId(uint32_t documentIndex, uint32_t pageIndex) {
    // Asking for the id makes the metadata record if there is none yet, and so counts in
    // metadataCalls.
    return getPageLevelMetadata(documentIndex, pageIndex)->pageId;
}

void CFakeSource::getPageBoxes(uint32_t documentIndex, uint32_t pageIndex, PageBoxes& boxes) {
    boxes = page(documentIndex, pageIndex).boxes;
}

KPL::shared_ptr<CPageLevelMetadata> CFakeSource::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    const FakePage& p = page(documentIndex, pageIndex);
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_metadata.find({documentIndex, pageIndex});
    if (it != m_metadata.end()) return it->second;
    ++metadataCalls;
    KPL::shared_ptr<CPageLevelMetadata> m = IPageLevelMetadata::create(root);
    m->boxes = p.boxes;
    // Page 1 of document 0 gets 1001 and the DOM id 10010. Ids stay distinct between documents
    // while each has at most 1000 pages.
    m->pageId = 1000 * (documentIndex + 1) + pageIndex;
    m->domIds.push_back(m->pageId * 10);
    m_metadata[{documentIndex, pageIndex}] = m;
    return m;
}

KPL::shared_ptr<CDocumentLevelMetadata> CFakeSource::getDocumentLevelMetadata(uint32_t documentIndex) {
    if (documentIndex >= m_documents.size()) KPL::throwKPLError(KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    std::lock_guard<std::mutex> l(m_lock);
    // A reference to the map's slot, so the assignment below stores the record. If create throws,
    // the slot stays empty and the next call tries again.
    KPL::shared_ptr<CDocumentLevelMetadata>& m = m_documentMetadata[documentIndex];
    if (!m) {
        ++documentMetadataCalls;
        m = IDocumentLevelMetadata::create(root);
    }
    return m;
}

KPL::shared_ptr<IPage> sourcePage(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<CFakeSource>& source,
                                  uint32_t pageIndex) {
    source->root = root;
    KPL::shared_ptr<CPage> page = KPL::makeObject<CPage>();
    page->initFromSource(root, source, 0, pageIndex);
    return page;
}

FakePage letterPage() {
    FakePage p;
    p.boxes.mediaBox = KPL::RectTmpl<double>(0, 0, 612, 792);
    return p;
}

KPL::shared_ptr<IAnnotation> makeSquareAnnotation(const KPL::shared_ptr<ITulnOrvo>& root,
                                                  const KPL::RectTmpl<double>& rect) {
    KPL::IKPLClassFactory* f = root.get();
    KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f, 0);
    d->put("Subtype", IPDFName::create(f, "Square"));
    KPL::shared_ptr<IPDFArray> r = IPDFArray::create(0, false);
    // Turns the top-down DOM rectangle into bottom-up points on a page 1000 high. For x 100, y
    // 200, width 40, height 20 the array is 75, 835, 105, 850: left, bottom, right, top.
    for (double v : {rect.x * 0.75, 1000 - (rect.y + rect.height) * 0.75, (rect.x + rect.width) * 0.75,
                     1000 - rect.y * 0.75})
        r->append(IPDFReal::create(v));
    d->put("Rect", r);
    auto store = KPL::makeObject<CObjectStore>(f, 1);
    store->setRoot(d, nullptr);
    auto catalog = KPL::createInstance<KPL::IDOMCatalog>(f, KPL::DOMClassID::CDOMCatalog);
    return IAnnotation::createFromStore(root, catalog, store, PDFRect{0, 0, 1000, 1000}, 1.0f);
}

}  // namespace TulnOrvo::test
