/*
 * Answers object, page and file-level questions out of a shared metadata storage, so that
 * unpackers can work as if on an open file. Lookups funnel through getObject, and resolve and the
 * path walk build on it. Page questions go through the storage's page order, which turns an index
 * into a page identity and back, and then through the page record. Answers about the file's
 * structure first pass a check on a flag that create sets once, while the storage itself is read
 * anew at each call.
 */
#include "metadatastoreobjectsource.h"

#include <algorithm>

#include "kplerror.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\metadatastoreobjectsource";

// Callers pass their own __LINE__, so the error names the check that failed and not this helper.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Streams count because they too are read through the IPDFDictionary interface; a null object
// gives false.
bool isDictionaryOrStream(const KPL::shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream);
}

}  // namespace

KPL::shared_ptr<CPDFMetadataStoreObjectSource> CPDFMetadataStoreObjectSource::create(
    KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::CPDFMetadataStorage>& storage) {
    if (!factory || !storage) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto source = KPL::makeObject<CPDFMetadataStoreObjectSource>();
    source->m_storage = storage;
    // The factory is held as a plain pointer, without ownership, so it must outlive this source.
    source->m_factory = factory;
    // Decided once here. A storage that gains its cross-reference offset later still counts as
    // having no file structure for this source.
    source->m_hasFileStructure = storage->getFileFacts().crossReferenceLow != 0;
    return source;
}

const KPL::CPDFMetadataStorage& CPDFMetadataStoreObjectSource::storage() const {
    if (!m_storage) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return *m_storage;
}

// The file's own facts: only a storage that knows its file structure has them.
const KPL::CPDFMetadataStorage::FileFacts& CPDFMetadataStoreObjectSource::fileFacts() const {
    if (!m_hasFileStructure) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return storage().getFileFacts();
}

KPL::shared_ptr<IPDFObject> CPDFMetadataStoreObjectSource::getObject(const KPL::shared_ptr<IPDFReference>& reference) {
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return storage().lookupIndirectObject(reference);
}

// Makes a single lookup: if the object found is itself a reference, it comes back unfollowed. Null
// and direct objects pass through unchanged.
KPL::shared_ptr<IPDFObject> CPDFMetadataStoreObjectSource::resolve(const KPL::shared_ptr<IPDFObject>& object) {
    if (object && object->getType() == ePDFReference) return getObject(KPL::dynamicCast<IPDFReference>(object));
    return object;
}

KPL::shared_ptr<IPDFDictionary> CPDFMetadataStoreObjectSource::resolveDictionary(
    const KPL::shared_ptr<IPDFObject>& object) {
    KPL::shared_ptr<IPDFObject> r = resolve(object);
    return isDictionaryOrStream(r) ? KPL::dynamicCast<IPDFDictionary>(r) : nullptr;
}

// Walks a null-terminated list of keys, resolving each value before the next step. For "Names",
// "Dests" it reads Names from start, resolves it, then reads and resolves Dests. A null or empty
// list returns start itself. A missing key or a value that is no dictionary or stream gives null,
// not an error.
KPL::shared_ptr<IPDFObject> CPDFMetadataStoreObjectSource::getObjectAtPath(const KPL::shared_ptr<IPDFObject>& start,
                                                                           const char* const* keys) {
    if (!start) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "tulnorvo\\metadataunpackers", __LINE__);
    KPL::shared_ptr<IPDFObject> current = start;
    for (; keys && *keys; ++keys) {
        // start is not resolved, so a reference passed as start ends here with null as soon as
        // there is a key.
        if (!isDictionaryOrStream(current)) return nullptr;
        KPL::shared_ptr<IPDFObject> value = KPL::dynamicCast<IPDFDictionary>(current)->get(*keys);
        if (!value) return nullptr;
        current = resolve(value);
        if (!current) return nullptr;
    }
    return current;
}

// A null reference is error 16 here, not false.
bool CPDFMetadataStoreObjectSource::objectExists(const KPL::shared_ptr<IPDFReference>& reference) {
    return getObject(reference) != nullptr;
}

bool CPDFMetadataStoreObjectSource::isPage(const KPL::shared_ptr<IPDFReference>& reference) {
    if (!reference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const auto& order = storage().getPageOrder();
    return std::find(order.begin(), order.end(), reference->getReference()) != order.end();
}

KPL::shared_ptr<IPDFReference> CPDFMetadataStoreObjectSource::getPageReference(uint32_t pageIndex) {
    if (pageIndex > 2147483645u) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    const auto& order = storage().getPageOrder();
    // The index counts from zero: with 3 pages, 2 is the last one accepted.
    if (pageIndex >= order.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    const KPL::CPDFMetadataStorage::PageEntry* entry = storage().findPage(order[pageIndex]);
    if (!entry || !entry->pageReference || entry->pageReference->getType() != ePDFReference)
        fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    return KPL::dynamicCast<IPDFReference>(entry->pageReference);
}

KPL::shared_ptr<IPDFDictionary> CPDFMetadataStoreObjectSource::getPageDictionary(
    const KPL::shared_ptr<IPDFReference>& reference) {
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::CPDFMetadataStorage::PageEntry* entry = storage().findPage(reference->getReference());
    if (!entry || !entry->pageDictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFDictionary>& page = entry->pageDictionary;
    // This hands out the storage's own dictionary, so a caller must not change it.
    if (page->get("Resources") || !entry->resources) return page;
    // The stored dictionary stays as it is: the resources go into a copy.
    KPL::shared_ptr<IPDFDictionary> copy = IPDFDictionary::create(m_factory, page->getLength() + 1);
    // Slots without a key are skipped; the extra place in the capacity is for Resources.
    for (uint32_t slot = 0; slot < page->getLength(); ++slot)
        if (page->getKey(slot)) copy->put(page->getKey(slot), page->getValue(slot));
    copy->put("Resources", entry->resources);
    return copy;
}

// The inverse of getPageReference, by a linear search of the page order: the third page gives 2.
int32_t CPDFMetadataStoreObjectSource::getPageIndex(const KPL::shared_ptr<IPDFReference>& reference) {
    if (!reference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const auto& order = storage().getPageOrder();
    auto it = std::find(order.begin(), order.end(), reference->getReference());
    if (it == order.end()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return int32_t(it - order.begin());
}

KPL::shared_ptr<IPDFDictionary> CPDFMetadataStoreObjectSource::getCatalogDictionary() {
    return storage().getCatalog();
}

KPL::shared_ptr<IPDFReference> CPDFMetadataStoreObjectSource::getRootReference() {
    const KPL::shared_ptr<IPDFReference>& root = fileFacts().root;
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return root;
}

// Unlike the root, a missing information or encryption reference is no error: null is returned.
KPL::shared_ptr<IPDFReference> CPDFMetadataStoreObjectSource::getInfoReference() { return fileFacts().info; }

KPL::shared_ptr<IPDFReference> CPDFMetadataStoreObjectSource::getEncryptReference() { return fileFacts().encrypt; }

KPL::shared_ptr<IPDFReference> CPDFMetadataStoreObjectSource::getPagesReference() {
    // Called only for its check, which raises error 2 without a file structure; the catalog alone
    // would not show that.
    fileFacts();
    const KPL::shared_ptr<IPDFDictionary> catalog = getCatalogDictionary();
    if (!catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> pages = catalog->get("Pages");
    if (!pages || pages->getType() != ePDFReference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return KPL::dynamicCast<IPDFReference>(pages);
}

void CPDFMetadataStoreObjectSource::getFileState(uint64_t& packed, bool& flag) {
    const KPL::CPDFMetadataStorage::FileFacts& facts = fileFacts();
    // Checked again because the flag dates from creation, while the facts are read from the
    // storage now.
    if (facts.crossReferenceLow == 0) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The widening comes before the shift, so the high half is kept: high 1 and low 16 give
    // 4294967312.
    packed = (uint64_t(facts.crossReferenceHigh) << 32) | facts.crossReferenceLow;
    flag = facts.crossReferenceStream;
}

void CPDFMetadataStoreObjectSource::getFreeObjectNumberRanges(
    KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1>& ranges) {
    // Runs before the clear, so on this error the caller's ranges are left as they were.
    fileFacts();
    ranges.clear();
    // Each pair is a first number and a count, not a first and a last: (10, 5) covers 10 to 14.
    for (const auto& [first, count] : storage().getIdRanges()) ranges.push_back({uint32_t(first), uint32_t(count)});
}

bool CPDFMetadataStoreObjectSource::getFileIdentifiers(KPL::KPLSysString& first, KPL::KPLSysString& second) {
    // Reads the facts without the file structure check, so identifiers are available even when
    // isReady is false.
    const KPL::CPDFMetadataStorage::FileFacts& facts = storage().getFileFacts();
    // Both identifiers are needed; with either one empty, the output strings stay untouched.
    if (facts.identifiers[0].empty() || facts.identifiers[1].empty()) return false;
    first.assign(facts.identifiers[0].data(), facts.identifiers[0].size());
    second.assign(facts.identifiers[1].data(), facts.identifiers[1].size());
    return true;
}

void CPDFMetadataStoreObjectSource::setStreamConversionFlag(bool) {
    KPL::throwKPLError(KPL::KPL_ERR_UNSUPPORTED, "tulnorvo\\metadataunpackers", __LINE__);
}

}  // namespace TulnOrvo
