// The page: content life cycle, page-level metadata and its private copy, clones.
#include "page.h"

#include <cmath>

#include "domclassids.h"
#include "kplerror.h"
#include "objectstore.h"
#include "pagetext.h"
#include "tulnio.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

// Keeps a page's content, raster and metadata in step while loading them from a source on demand.
// Two states steer most methods: whether the page is edited, and whether it has a private metadata
// copy. Unedited content can be dropped and fetched again, while edited content is kept and its
// boxes, rotation and job ticket flow back into the metadata on the next read. Metadata obtained
// from the source is cloned before the page writes to it. Public methods take the page lock and
// call one another while holding it, so that lock must be re-entrant.
const char* const kPlace = "tulnorvo\\page";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Returns false and leaves rotate untouched when the property is absent or is not an integer, so
// callers can tell a missing rotation from a rotation of 0.
bool integerRotate(const KPL::IDOMFixedPage& content, int32_t& rotate) {
    KPL::PValue v;
    if (!content.getProperty("Rotate", v) || v.getTag() != KPL::PValue::kInt) return false;
    rotate = v.getInt();
    return true;
}

// Exact comparison with no tolerance: a box that went through a conversion and came back with a
// rounding difference counts as changed.
bool sameBox(const KPL::RectTmpl<double>& a, const KPL::RectTmpl<double>& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Used by revert() to decide whether loaded content still fits the source; rotation and user unit
// count as well as the five boxes.
bool sameBoxes(const PageBoxes& a, const PageBoxes& b) {
    return sameBox(a.mediaBox, b.mediaBox) && sameBox(a.cropBox, b.cropBox) && sameBox(a.bleedBox, b.bleedBox) &&
           sameBox(a.trimBox, b.trimBox) && sameBox(a.artBox, b.artBox) && a.rotate == b.rotate &&
           a.userUnit == b.userUnit;
}

}  // namespace

// --- Page-level metadata -----------------------------------------------------------------------

KPL::shared_ptr<CPageLevelMetadata> IPageLevelMetadata::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPageLevelMetadata> m = KPL::makeObject<CPageLevelMetadata>();
    m->root = root;
    return m;
}

// Job ticket, annotations, object store and output intents are cloned, so changes to them stay out
// of the original. The page label pointer is shared, and the page id is carried over, so a clone
// identifies the same page as its original.
KPL::shared_ptr<CPageLevelMetadata> CPageLevelMetadata::clone() const {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPageLevelMetadata> c = IPageLevelMetadata::create(root);
    c->boxes = boxes;
    if (jobTicket) c->jobTicket = KPL::cloneAs<KPL::IDOMJobTk>(jobTicket, root.get());
    c->pageLabel = pageLabel;
    // Null entries are kept as null, so indexes into the list stay the same in the clone.
    for (const auto& a : annotations) c->annotations.push_back(a ? a->clone() : a);
    if (objectStore) c->objectStore = objectStore->clone();
    c->domIds = domIds;
    for (const auto& o : outputIntents) c->outputIntents.push_back(o ? o->clone() : o);
    c->pageId = pageId;
    return c;
}

// --- Creation and binding ----------------------------------------------------------------------

CPage::CPage() = default;

CPage::~CPage() {
    // Out of the root's reach before anything goes.
    if (m_registered)
        if (CTulnOrvo* root = rootImpl()) root->unregisterPage(this);
    // The root goes last because catalog and content are created with it as their factory.
    m_privateMetadata.reset();
    m_metadata.reset();
    m_catalog.reset();
    m_raster.reset();
    m_content.reset();
    m_source.reset();
    m_root.reset();
}

// Null when the root is unset or is another implementation of ITulnOrvo.
CTulnOrvo* CPage::rootImpl() const { return dynamic_cast<CTulnOrvo*>(m_root.get()); }

KPL::shared_ptr<IPage> IPage::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<CPage> page = KPL::makeObject<CPage>();
    page->initEmpty(root);
    return page;
}

void CPage::makeCatalog() {
    m_catalog = KPL::createInstance<KPL::IDOMCatalog>(m_root.get(), KPL::DOMClassID::CDOMCatalog);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

// Sets up a page without a source. Such a page counts as edited from the start, because its
// content could not be fetched again once dropped.
void CPage::initEmpty(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::CKPLLock l(m_lock);
    if (!root || !dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    // Content must exist before the metadata is asked for below: the page is already marked
    // edited, and getPageLevelMetadata() then compares the metadata with the content and fails
    // without it.
    m_content = KPL::createInstance<KPL::IDOMFixedPage>(root.get(), KPL::DOMClassID::CDOMFixedPage);
    if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_source.reset();
    m_edited = true;
    m_metadataStale.store(false);
    makeCatalog();
    m_metadata = IPageLevelMetadata::create(root);
    m_privateMetadata.reset();
    // This call also makes the private copy, so the new id is written to the object that later
    // reads return.
    getWritablePageLevelMetadata()->pageId = KPL::generateUniqueID();
}

// Wraps existing content in a page without a source. No metadata is set here, and with no source
// to ask, getPageLevelMetadata() fails until some is installed, as clone() does after this call.
void CPage::initWithContent(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMFixedPage>& content) {
    KPL::CKPLLock l(m_lock);
    if (!root || !content || !dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_source.reset();
    m_content = content;
    m_raster.reset();
    m_metadata.reset();
    m_privateMetadata.reset();
    m_edited = true;
    m_metadataStale.store(false);
    makeCatalog();
}

// Only the binding is recorded; content, raster and metadata are fetched when first needed. The
// lock is not taken here, because registering with the root while holding it could block against a
// flush that waits for this page.
void CPage::initFromSource(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<ISource>& source,
                           uint32_t documentIndex, uint32_t pageIndex) {
    CTulnOrvo* impl = dynamic_cast<CTulnOrvo*>(root.get());
    if (!root || !source || !impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_root = root;
    m_source = source;
    m_documentIndex = documentIndex;
    m_pageIndex = pageIndex;
    m_content.reset();
    m_raster.reset();
    m_catalog = source->getCatalog();
    // The root receives a bare pointer to this page, so the flag both prevents a second
    // registration and tells the destructor to unregister.
    if (!m_registered) {
        impl->registerPage(this);
        m_registered = true;
    }
}

// --- Metadata ------------------------------------------------------------------------------------

void CPage::checkMetadataPointers() const {
    // A private copy, when there is one, must be the very object m_metadata points to. Otherwise
    // writes would go to one object and reads come from another.
    if (m_privateMetadata && m_privateMetadata.get() != m_metadata.get())
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "Internal error - Unmatched page metadata pointers");
}

// Returns metadata that reflects the content. It is loaded from the source on first use; for an
// edited page it is then compared with the content, and differences are written into a private
// copy. The result may be the object the source handed out, so a caller that wants to change it
// must use getWritablePageLevelMetadata().
KPL::shared_ptr<CPageLevelMetadata> CPage::getPageLevelMetadata() {
    KPL::CKPLLock l(m_lock);
    checkMetadataPointers();
    if (!m_metadata) {
        if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_metadata = m_source->getPageLevelMetadata(m_documentIndex, m_pageIndex);
        if (!m_metadata) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    // Unedited content has nothing to report back, so it need not even be loaded.
    if (!m_edited) return m_metadata;
    if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const PageBoxes& b = m_metadata->boxes;
    int32_t rotate = 0;
    const bool hasRotate = integerRotate(*m_content, rotate);
    // Content sizes are 96/72 of the media box: a width of 612 matches content 816 wide, within
    // 0.001 to absorb rounding. The other boxes are compared unscaled and exactly. A missing
    // integer rotation counts as agreement, and the job ticket must be the same object, not merely
    // an equal one.
    const bool agrees = std::fabs(m_content->getWidth() - b.mediaBox.width * 96.0 / 72.0) <= 0.001 &&
                        std::fabs(m_content->getHeight() - b.mediaBox.height * 96.0 / 72.0) <= 0.001 &&
                        sameBox(m_content->getCropBox(), b.cropBox) && sameBox(m_content->getTrimBox(), b.trimBox) &&
                        sameBox(m_content->getBleedBox(), b.bleedBox) &&
                        sameBox(m_content->getContentBox(), b.artBox) && (!hasRotate || rotate == b.rotate) &&
                        m_content->getJobTicket().get() == m_metadata->jobTicket.get();
    if (agrees) return m_metadata;
    // The copy is made before the first write, so the object obtained from the source stays as it
    // was.
    if (!m_privateMetadata) {
        m_privateMetadata = m_metadata->clone();
        m_metadata = m_privateMetadata;
    }
    PageBoxes& p = m_privateMetadata->boxes;
    // The reverse scaling: content 816 wide gives 612. Only the size comes from the content; the
    // media box origin keeps its earlier x and y.
    p.mediaBox.width = m_content->getWidth() * 72.0 / 96.0;
    p.mediaBox.height = m_content->getHeight() * 72.0 / 96.0;
    if (hasRotate) p.rotate = rotate;
    p.cropBox = m_content->getCropBox();
    p.bleedBox = m_content->getBleedBox();
    p.trimBox = m_content->getTrimBox();
    p.artBox = m_content->getContentBox();
    m_privateMetadata->jobTicket = m_content->getJobTicket();
    return m_privateMetadata;
}

// Returns the page's own metadata, making it on first use or when the stale flag is set. While a
// current private copy exists it is returned without a comparison with the content, so a caller
// that needs the content's latest values must call getPageLevelMetadata() first. A stale copy is
// replaced by a new object, and pointers taken earlier then no longer lead to the page's metadata.
KPL::shared_ptr<CPageLevelMetadata> CPage::getWritablePageLevelMetadata() {
    KPL::CKPLLock l(m_lock);
    checkMetadataPointers();
    if (!m_privateMetadata || m_metadataStale.load()) {
        KPL::shared_ptr<CPageLevelMetadata> current = getPageLevelMetadata();
        m_privateMetadata = current->clone();
        m_metadata = m_privateMetadata;
        m_metadataStale.store(false);
    }
    return m_privateMetadata;
}

// Answers from the existing object store where it can, so that asking for the reference does not
// by itself force a private copy. Only when there is no store, or a CObjectStore without a root,
// is a new store made and attached.
KPL::shared_ptr<IPDFFarReference> CPage::getPageReference() {
    KPL::CKPLLock l(m_lock);
    // A page with neither source nor metadata would make the getter fail, so it is treated as
    // having none.
    const KPL::shared_ptr<CPageLevelMetadata> current = m_source || m_metadata ? getPageLevelMetadata() : nullptr;
    auto* held = current ? dynamic_cast<CObjectStore*>(current->objectStore.get()) : nullptr;
    if (held && held->hasRoot()) return held->getRootReference();
    if (current && current->objectStore && !held) return current->objectStore->getRootReference();
    const KPL::shared_ptr<CPageLevelMetadata> own = getWritablePageLevelMetadata();
    const KPL::shared_ptr<CObjectStore> store =
        KPL::makeObject<CObjectStore>(static_cast<KPL::IKPLClassFactory*>(m_root.get()), KPL::generateUniqueID());
    KPL::shared_ptr<IPDFReference> reference;
    // The null reference is replaced by a numbered one here. Handing null to setRoot() instead
    // would claim the (-1, -1) placeholder.
    store->reserveReference(reference);
    store->setRoot(IPDFDictionary::create(static_cast<KPL::IKPLClassFactory*>(m_root.get()), 0), reference);
    // Attached last, so a failure while building the store leaves the metadata as it was.
    own->objectStore = store;
    return store->getRootReference();
}

// The index is a position within the source, so a page without one has none to give and fails, as
// in getPageIndex().
uint32_t CPage::getDocumentIndex() {
    KPL::CKPLLock l(m_lock);
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_documentIndex;
}

uint32_t CPage::getPageIndex() {
    KPL::CKPLLock l(m_lock);
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_pageIndex;
}

// Zero stands for a page without a source; unlike the index getters this does not fail.
uint64_t CPage::getSourceIdentity() {
    KPL::CKPLLock l(m_lock);
    return m_source ? m_source->getUniqueId() : 0;
}

KPL::shared_ptr<KPL::IDOMCatalog> CPage::getCatalog() {
    KPL::CKPLLock l(m_lock);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_catalog;
}

// --- Content -----------------------------------------------------------------------------------

KPL::shared_ptr<KPL::IDOMFixedPage> CPage::getContent() {
    KPL::CKPLLock l(m_lock);
    checkMetadataPointers();
    if (m_content) return m_content;
    if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Reached on first use and again after the content was released, so the adjustments below must
    // be repeated for each load.
    KPL::shared_ptr<KPL::IDOMFixedPage> content = m_source->getFixedPage(m_documentIndex, m_pageIndex);
    if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_content = content;
    if (m_metadata) {
        // Changes made before the content came are carried into it.
        int32_t rotate = 0;
        const int32_t pageRotate = getPageBoxes().rotate;
        // Only an existing integer rotation is replaced; content without one is left without it.
        if (integerRotate(*content, rotate) && rotate != pageRotate)
            content->setProperty("Rotate", KPL::PValue(pageRotate));
        if (content->getJobTicket().get() != m_metadata->jobTicket.get()) content->setJobTicket(m_metadata->jobTicket);
    }
    // Without a private copy the page has no box changes of its own, so the content from the
    // source is used at its own size.
    if (m_privateMetadata) {
        PageBoxes source;
        m_source->getPageBoxes(m_documentIndex, m_pageIndex, source);
        const KPL::RectTmpl<double>& s = source.mediaBox;
        const KPL::RectTmpl<double>& n = m_privateMetadata->boxes.mediaBox;
        // The shift is horizontal between the left edges and vertical between the y + height
        // edges. With a source box of (0, 0, 612, 792) and a new one of (36, 72, 540, 648), the
        // arguments are -48, (720 - 792) * 96 / 72 = -96, 720 and 864.
        if (!sameBox(s, n))
            updateContentForMediaBoxChange((s.x - n.x) * 96.0 / 72.0, ((n.y + n.height) - (s.y + s.height)) * 96.0 / 72.0,
                                           n.width * 96.0 / 72.0, n.height * 96.0 / 72.0);
    }
    return m_content;
}

// Marks the page edited and returns its content for changing. From then on releaseContent() and
// flushContent() keep the content, since the source could not supply the changes again.
KPL::shared_ptr<KPL::IDOMFixedPage> CPage::edit() {
    KPL::CKPLLock l(m_lock);
    const bool wasEdited = m_edited;
    m_edited = true;
    KPL::shared_ptr<KPL::IDOMFixedPage> content = getContent();
    // Needed on the move from unedited to edited only; later calls leave the marks in the tree
    // alone.
    if (!wasEdited) content->clearCompletedRecursive();
    return content;
}

void CPage::setContent(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) {
    // Declared before the lock so that it is destroyed after the lock is released: the old content
    // tree, if this was its last holder, is torn down without blocking other users of the page.
    KPL::shared_ptr<KPL::IDOMFixedPage> old;
    KPL::CKPLLock l(m_lock);
    m_edited = true;
    old = std::move(m_content);
    m_content = content;
}

// Drops what can be fetched again. Content goes only if it is unedited and a source exists; the
// raster goes in either case, and its data is released even if someone else still holds the raster
// object.
void CPage::releaseContent() {
    KPL::CKPLLock l(m_lock);
    if (m_source && !m_edited) m_content.reset();
    if (m_raster) {
        m_raster->releaseData();
        m_raster.reset();
    }
}

// Same condition as releaseContent(), but the raster stays.
void CPage::flushContent() {
    KPL::CKPLLock l(m_lock);
    if (!m_edited && m_source) m_content.reset();
}

bool CPage::isLoaded() {
    KPL::CKPLLock l(m_lock);
    return m_content || m_raster;
}

bool CPage::isEdited() {
    KPL::CKPLLock l(m_lock);
    return m_edited;
}

// Returns the page to the state of its source, and fails for a page that has none. Content is
// fetched again on the next getContent().
void CPage::revert() {
    KPL::CKPLLock l(m_lock);
    checkMetadataPointers();
    if (!m_source) fail(KPL::KPL_ERR_PAGE_REVERT, __LINE__);
    if (m_edited) {
        m_content.reset();
        m_raster.reset();
        m_edited = false;
    } else if (m_privateMetadata) {
        // Unedited content may still have been adjusted to changed boxes when it was loaded. It is
        // dropped only if the private boxes differ from the source's; a change to, say, the label
        // alone keeps it.
        PageBoxes source;
        m_source->getPageBoxes(m_documentIndex, m_pageIndex, source);
        if (!sameBoxes(source, m_privateMetadata->boxes)) {
            m_content.reset();
            m_raster.reset();
        }
    } else {
        return;
    }
    if (m_privateMetadata) {
        // Fetched before the old pointers are touched, so an exception here leaves the matching
        // pair in place. Without a private copy m_metadata was never written to and can stay.
        KPL::shared_ptr<CPageLevelMetadata> fresh = m_source->getPageLevelMetadata(m_documentIndex, m_pageIndex);
        m_privateMetadata.reset();
        m_metadata = fresh;
    }
}

KPL::shared_ptr<IPage> CPage::clone() {
    // What the copy needs is taken under the lock; the copy is bound outside it,
    // because binding a page to a source registers it with the root, whose
    // flush may be waiting for this page's lock.
    KPL::shared_ptr<ITulnOrvo> root;
    KPL::shared_ptr<ISource> source;
    uint32_t documentIndex = 0, pageIndex = 0;
    KPL::shared_ptr<KPL::IDOMFixedPage> content;
    bool edited = false;
    KPL::shared_ptr<CPageLevelMetadata> metadata;
    {
        KPL::CKPLLock l(m_lock);
        if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        root = m_root;
        source = m_source;
        documentIndex = m_documentIndex;
        pageIndex = m_pageIndex;
        edited = m_edited;
        if (m_content) {
            // A deep copy, so that edits to one page's tree do not show in the other.
            content = KPL::objectCast<KPL::IDOMFixedPage>(m_content->cloneDeep(root.get()));
            if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        checkMetadataPointers();
        // With a source and no private copy, the new page can fetch the same metadata itself, so
        // nothing is copied.
        if (m_metadata && (!m_source || m_privateMetadata)) {
            // Going through the getter first brings an edited page's sizes, rotation and job
            // ticket into the copy.
            metadata = getPageLevelMetadata()->clone();
            if (!metadata) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        }
    }
    KPL::shared_ptr<CPage> copy = KPL::makeObject<CPage>();
    if (source) {
        copy->initFromSource(root, source, documentIndex, pageIndex);
        if (content) {
            if (edited) {
                copy->setContent(content);
            } else {
                // setContent() would mark the copy as edited, so the pointer is set directly. The
                // lock is needed because the copy is already registered and the root can reach it.
                KPL::CKPLLock l(copy->m_lock);
                copy->m_content = content;
            }
        }
    } else if (content) {
        copy->initWithContent(root, content);
    } else {
        copy->initEmpty(root);
    }
    if (metadata) {
        KPL::CKPLLock l(copy->m_lock);
        copy->m_metadata = metadata;
        // Both pointers get the same object, as checkMetadataPointers() demands. This also
        // replaces the metadata and fresh page id that initEmpty() made.
        copy->m_privateMetadata = metadata;
    }
    return copy;
}

}  // namespace TulnOrvo

namespace TulnOrvo {

// --- Page-level objects --------------------------------------------------------------------------

KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1> CPage::getAnnotations() {
    // Even this read makes the private copy, so the annotations returned are the page's own clones
    // and changing one does not affect the source's metadata.
    KPL::CKPLLock l(m_lock);
    return getWritablePageLevelMetadata()->annotations;
}

void CPage::addAnnotation(const KPL::shared_ptr<IAnnotation>& annotation) {
    KPL::CKPLLock l(m_lock);
    getWritablePageLevelMetadata()->annotations.push_back(annotation);
}

// Looks up by reference equality in the current metadata without forcing a private copy. Null
// entries and annotations without a reference are skipped; no match is an error rather than a null
// result.
KPL::shared_ptr<IAnnotation> CPage::getAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<CPageLevelMetadata> metadata = getPageLevelMetadata();
    for (const KPL::shared_ptr<IAnnotation>& annotation : metadata->annotations) {
        if (!annotation) continue;
        const KPL::shared_ptr<IAnnotationReference> own = annotation->getReference();
        if (own && own->equals(reference)) return annotation;
    }
    fail(KPL::KPL_ERR_ANNOTATION_NOT_FOUND, __LINE__);
}

void CPage::removeAnnotation(const KPL::shared_ptr<IAnnotation>& annotation) {
    if (!annotation) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1>& all = getWritablePageLevelMetadata()->annotations;
    for (uint32_t i = 0; i < all.size(); ++i) {
        // Matched by object identity within the private copy, so an annotation taken from
        // getAnnotations() is found but an equal clone is not. Only the first occurrence is
        // removed.
        if (all[i].get() == annotation.get()) {
            all.erase(i);
            return;
        }
    }
    fail(KPL::KPL_ERR_ANNOTATION_NOT_FOUND, __LINE__);
}

void CPage::removeAnnotationAt(uint32_t index) {
    KPL::CKPLLock l(m_lock);
    KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1>& all = getWritablePageLevelMetadata()->annotations;
    if (index >= all.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    // Later annotations move down by one, so indexes held by the caller beyond this one are out of
    // date.
    all.erase(index);
}

void CPage::removeAllAnnotations() {
    KPL::CKPLLock l(m_lock);
    getWritablePageLevelMetadata()->annotations.clear();
}

void CPage::getTextRuns(TextRuns& textRuns) {
    KPL::CKPLLock l(m_lock);
    // Noted before getContent() loads it, so content that was already there is left for its other
    // users.
    const bool loadedHere = !m_content;
    KPL::shared_ptr<KPL::IDOMFixedPage> content = getContent();
    // Content loaded for the query goes again, also when the walk fails.
    struct Release {
        CPage* page;
        bool active;
        ~Release() {
            if (active) page->releaseContent();
        }
    } release{this, loadedHere};
    // The guard above is destroyed before the lock, so the release happens while the page is still
    // locked. For an edited page releaseContent() keeps the content, though it still drops the
    // raster.
    extractPageText(static_cast<KPL::IKPLClassFactory*>(m_root.get()), content, textRuns);
}

uint64_t CPage::getPageId() {
    KPL::CKPLLock l(m_lock);
    // Asks the source directly, so finding a page by id does not load its metadata.
    if (!m_metadata && m_source) return m_source->getPageId(m_documentIndex, m_pageIndex);
    return getPageLevelMetadata()->pageId;
}

KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> CPage::getOutputIntents() {
    KPL::CKPLLock l(m_lock);
    return getWritablePageLevelMetadata()->outputIntents;
}

KPL::shared_ptr<KPL::IDOMJobTk> CPage::getJobTicket() {
    KPL::CKPLLock l(m_lock);
    getPageLevelMetadata();  // an edited page's metadata takes the content's ticket
    // The call above matters because this one returns an existing private copy without looking at
    // the content.
    return getWritablePageLevelMetadata()->jobTicket;
}

void CPage::setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) {
    KPL::CKPLLock l(m_lock);
    getWritablePageLevelMetadata()->jobTicket = ticket;
    // Both sides must hold the same ticket object, or the next comparison for an edited page would
    // take the content's old ticket back into the metadata. Content not yet loaded receives the
    // ticket in getContent().
    if (m_content) m_content->setJobTicket(ticket);
}

KPL::shared_ptr<IPageLabel> CPage::getPageLabel() {
    KPL::CKPLLock l(m_lock);
    return getWritablePageLevelMetadata()->pageLabel;
}

void CPage::setPageLabel(const KPL::shared_ptr<IPageLabel>& label) {
    KPL::CKPLLock l(m_lock);
    getWritablePageLevelMetadata()->pageLabel = label;
}

// Returns the page's object store, creating one with an empty dictionary as its root if there is
// none. It works on the private metadata and takes no lock of its own here; its callers hold it.
KPL::shared_ptr<IPDFObjectStore> CPage::makeObjectStore() {
    const KPL::shared_ptr<CPageLevelMetadata> own = getWritablePageLevelMetadata();
    if (own->objectStore) return own->objectStore;
    auto* factory = static_cast<KPL::IKPLClassFactory*>(m_root.get());
    KPL::shared_ptr<IPDFObjectStore> store = IPDFObjectStore::create(factory, KPL::generateUniqueID());
    // Reserving a reference and setting the root are done through the concrete class, so a store
    // of another kind is refused before it is attached.
    auto* impl = dynamic_cast<CObjectStore*>(store.get());
    if (!impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    own->objectStore = store;
    KPL::shared_ptr<IPDFDictionary> dictionary = IPDFDictionary::create(factory, 0);
    if (!dictionary) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    KPL::shared_ptr<IPDFReference> reference;
    impl->reserveReference(reference);
    impl->setRoot(dictionary, reference);
    return store;
}

KPL::shared_ptr<IPDFObjectStore> CPage::getObjectStore() {
    KPL::CKPLLock l(m_lock);
    return makeObjectStore();
}

KPL::shared_ptr<IPDFFarReference> CPage::getObjectStoreRootReference() {
    KPL::CKPLLock l(m_lock);
    // An existing store is read without making a private copy; only creating one needs it.
    KPL::shared_ptr<IPDFObjectStore> store = getPageLevelMetadata()->objectStore;
    if (!store) store = makeObjectStore();
    return store->getRootReference();
}

// The page's own store is searched first, then the document, so an object in the page's store wins
// when both could answer. storeOut names the store that supplied the object. With a null
// reference, or no document to fall back on, out becomes null and storeOut keeps its earlier
// value.
void CPage::resolveObject(KPL::shared_ptr<IPDFObject>& out, const KPL::shared_ptr<IPDFObject>& reference,
                          KPL::shared_ptr<IPDFObjectStore>& storeOut, const KPL::shared_ptr<IDocument>& document) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFObjectStore> store = makeObjectStore();
    if (reference && store->contains(reference)) {
        storeOut = store;
        out = store->resolve(reference);
        return;
    }
    if (document && reference) {
        out = document->resolveReference(reference, storeOut);
        return;
    }
    out = nullptr;
}

KPL::shared_ptr<IPageRaster> CPage::getRaster() {
    KPL::CKPLLock l(m_lock);
    if (!m_raster) {
        if (!m_source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Kept until released or reverted. A null answer is returned as it is, and the source is
        // asked again on the next call.
        m_raster = m_source->getPageRaster(m_documentIndex, m_pageIndex);
    }
    return m_raster;
}

// Callback for walkTree(); list must point to a CKPLVector<uint64_t, 1>, as the cast is unchecked.
// The id is the node's user value read as an integer, and 0 means the node has none and is
// skipped.
bool CPage::collectDOMId(void* list, const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!list) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const uint64_t id = node ? uint64_t(reinterpret_cast<uintptr_t>(node->getUserValue())) : 0;
    if (id != 0) static_cast<KPL::CKPLVector<uint64_t, 1>*>(list)->push_back(id);
    return true;
}

KPL::CKPLVector<uint64_t, 1> CPage::getDOMIds() {
    KPL::CKPLLock l(m_lock);
    KPL::CKPLVector<uint64_t, 1> ids;
    // Edited content may have gained or lost nodes, so its ids are collected from the tree itself,
    // and the list is empty if no content is present. An unedited page uses the list in its
    // metadata and need not load content.
    if (m_edited || !m_source) {
        if (m_content) m_content->walkTree(&CPage::collectDOMId, &ids, false, false);
        return ids;
    }
    return getPageLevelMetadata()->domIds;
}

}  // namespace TulnOrvo
