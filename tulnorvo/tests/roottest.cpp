#include "roottest.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "domclassids.h"
#include "domgroup.h"
#include "kplplatform.h"
#include "page.h"

namespace TulnOrvo::test {

ScratchFolder::ScratchFolder() {
    std::string base = std::filesystem::temp_directory_path().string() + "/tulnorvo-test-XXXXXX";
    char* made = mkdtemp(base.data());
    if (!made) std::abort();
    m_path = made;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

namespace {
KPL::shared_ptr<KPL::IKPLObject> createTestCatalog(const KPL::CClassParams*, KPL::IKPLClassFactory*) {
    return KPL::makeObject<CTestCatalog>();
}
}  // namespace

void registerTestCatalog(KPL::IKPLClassFactory* factory) {
    factory->registerClass(KPL::DOMClassID::CDOMCatalog, &createTestCatalog);
}

RootTest::RootTest() : tmpdir("TMPDIR", nullptr), cachedir("XDG_CACHE_HOME", nullptr) {
    std::filesystem::create_directories(scratch.sub("tmp"));
    std::filesystem::create_directories(scratch.sub("cache"));
    setenv("TMPDIR", scratch.sub("tmp").c_str(), 1);
    setenv("XDG_CACHE_HOME", scratch.sub("cache").c_str(), 1);
    root = makeRoot();
}

RootTest::~RootTest() { root.reset(); }

KPL::shared_ptr<ITulnOrvo> RootTest::makeRoot(const ITulnOrvo::TempStoreLimits& limits) {
    KPL::shared_ptr<ITulnOrvo> r = ITulnOrvo::create("", "", limits);
    registerTestCatalog(r.get());
    return r;
}

CFakeSource::CFakeSource(KPL::IKPLClassFactory* factory, std::vector<FakePage> pages)
    : m_factory(factory), m_pages(std::move(pages)), m_catalog(KPL::makeObject<CTestCatalog>()),
      m_id(KPL::generateUniqueID()) {}

const FakePage& CFakeSource::page(uint32_t documentIndex, uint32_t pageIndex) const {
    if (documentIndex != 0) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (pageIndex >= m_pages.size()) KPL::throwKPLError(KPL::KPL_ERR_PAGE_NOT_FOUND);
    return m_pages[pageIndex];
}

KPL::shared_ptr<KPL::IDOMFixedPage> CFakeSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    const FakePage& p = page(documentIndex, pageIndex);
    ++fixedPageCalls;
    if (holdFixedPages.load()) {
        ++waiting;
        while (holdFixedPages.load()) std::this_thread::yield();
    }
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
    return getPageLevelMetadata(documentIndex, pageIndex)->pageId;
}

void CFakeSource::getPageBoxes(uint32_t documentIndex, uint32_t pageIndex, PageBoxes& boxes) {
    boxes = page(documentIndex, pageIndex).boxes;
}

KPL::shared_ptr<CPageLevelMetadata> CFakeSource::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    const FakePage& p = page(documentIndex, pageIndex);
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_metadata.find(pageIndex);
    if (it != m_metadata.end()) return it->second;
    ++metadataCalls;
    KPL::shared_ptr<CPageLevelMetadata> m = IPageLevelMetadata::create(root);
    m->boxes = p.boxes;
    m->pageId = 1000 + pageIndex;
    m_metadata[pageIndex] = m;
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

}  // namespace TulnOrvo::test
