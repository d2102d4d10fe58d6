// The PDF metadata storage: object table, page index, catalog, modified set,
// object-number supply, outline walk and name-tree lookups. Walks over what
// a file made are bounded: a name tree's Kids that loop back are not entered
// again, and an outline's Parent chain that loops ends the walk.
#include "pdfmetadatastorage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "domcatalog.h"
#include "kplerror.h"
#include "kplsession.h"

namespace KPL {

using namespace TulnOrvo;

namespace {

constexpr int kMaxNameTreeDepth = 64;

bool isDictionaryOrStream(const shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream);
}

shared_ptr<IPDFReference> asReference(const shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFReference ? dynamicCast<IPDFReference>(o) : nullptr;
}

shared_ptr<IPDFDictionary> asDictionary(const shared_ptr<IPDFObject>& o) {
    return isDictionaryOrStream(o) ? dynamicCast<IPDFDictionary>(o) : nullptr;
}

// Bytewise over the shorter length, then the shorter first.
int compareBytes(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    if (const int c = n ? std::memcmp(a.data(), b.data(), n) : 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool stringOf(const shared_ptr<IPDFObject>& o, std::string& out) {
    if (!o || o->getType() != ePDFString) return false;
    const KPLSysString& s = dynamicCast<IPDFString>(o)->getStringRef();
    out.assign(s.data(), s.size());
    return true;
}

// A signed decimal as the C library's %d reads it, within int32.
bool readInt(const char*& p, int32_t& out) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > int64_t(INT32_MAX) + 1) return false;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = int32_t(v);
    return true;
}

}  // namespace

bool CPDFMetadataStorage::init(const CClassParams& record) {
    const Data* data = dynamic_cast<const Data*>(&record);
    if (!data) return false;
    m_session = data->session;
    m_domCatalog = data->catalog;
    m_factory = data->factory ? data->factory : m_session ? m_session->getClassFactory() : nullptr;
    m_catalogModified = false;
    m_currentPageNumber = 0;
    return true;
}

void CPDFMetadataStorage::pushIdPair(int32_t first, int32_t count) {
    if (m_idRanges.size() >= m_idRanges.max_size()) throw std::length_error("list too long");
    m_idRanges.emplace_back(first, count);
}

shared_ptr<IPDFReference> CPDFMetadataStorage::newReference() {
    if (m_idRanges.empty()) return nullptr;
    auto& range = m_idRanges.front();
    shared_ptr<IPDFReference> r = IPDFReference::create(PDFReferenceId{range.first, 0});
    ++range.first;
    if (range.second > 0 && --range.second == 0) m_idRanges.erase(m_idRanges.begin());
    return r;
}

shared_ptr<IPDFObject> CPDFMetadataStorage::lookupIndirectObject(const shared_ptr<IPDFReference>& reference) const {
    if (!reference) return nullptr;
    auto it = m_objects.find(reference->getReference());
    return it == m_objects.end() ? nullptr : it->second;
}

shared_ptr<IPDFObject> CPDFMetadataStorage::resolveIndirectObject(const shared_ptr<IPDFObject>& object) const {
    shared_ptr<IPDFReference> r = asReference(object);
    return r ? lookupIndirectObject(r) : object;
}

shared_ptr<IPDFObject> CPDFMetadataStorage::lookedUp(const shared_ptr<IPDFObject>& object) const {
    shared_ptr<IPDFReference> r = asReference(object);
    return r ? lookupIndirectObject(r) : nullptr;
}

void CPDFMetadataStorage::putIndirectObject(const PDFReferenceId& reference, const shared_ptr<IPDFObject>& object) {
    m_objects[reference] = object;
}

bool CPDFMetadataStorage::createNewDictionary(shared_ptr<IPDFDictionary>& dictionary,
                                              shared_ptr<IPDFReference>& reference) {
    shared_ptr<IPDFReference> r = newReference();
    if (!r) return false;
    shared_ptr<IPDFDictionary> d = IPDFDictionary::create(m_factory, 0);
    m_objects[r->getReference()] = d;
    markModified(r);
    dictionary = d;
    reference = r;
    return true;
}

void CPDFMetadataStorage::markModified(const shared_ptr<IPDFReference>& reference) {
    if (reference) m_modified.insert(reference->getReference());
}

void CPDFMetadataStorage::registerPage(int32_t pageNumber, const PDFReferenceId& reference, const PageEntry& entry) {
    if (pageNumber < 1) return;
    if (m_pageOrder.size() < size_t(pageNumber)) m_pageOrder.resize(size_t(pageNumber));
    m_pageOrder[size_t(pageNumber) - 1] = reference;
    m_pageIndex[reference] = entry;
}

const CPDFMetadataStorage::PageEntry* CPDFMetadataStorage::findPage(const PDFReferenceId& page) const {
    auto it = m_pageIndex.find(page);
    return it == m_pageIndex.end() ? nullptr : &it->second;
}

shared_ptr<IPDFObject> CPDFMetadataStorage::getPageReference(int32_t pageNumber) const {
    if (pageNumber < 1 || size_t(pageNumber) > m_pageOrder.size()) return nullptr;
    auto it = m_pageIndex.find(m_pageOrder[size_t(pageNumber) - 1]);
    return it == m_pageIndex.end() ? nullptr : it->second.pageReference;
}

RectTmpl<double> CPDFMetadataStorage::getPageBox(const PDFReferenceId& page) const {
    auto it = m_pageIndex.find(page);
    return it == m_pageIndex.end() ? RectTmpl<double>{0, 0, -1, -1} : it->second.boxes[0];
}

shared_ptr<IPDFArray> CPDFMetadataStorage::getPageAnnotsArray(const PDFReferenceId& page) const {
    auto it = m_pageIndex.find(page);
    if (it == m_pageIndex.end() || !it->second.pageDictionary) return nullptr;
    const shared_ptr<IPDFObject> annots = resolveIndirectObject(it->second.pageDictionary->get("Annots"));
    return annots && annots->getType() == ePDFArray ? dynamicCast<IPDFArray>(annots) : nullptr;
}

shared_ptr<IPDFDictionary> CPDFMetadataStorage::getPageAnnotation(const PDFReferenceId& page, uint32_t index,
                                                                  PDFReferenceId& reference) const {
    const shared_ptr<IPDFArray> annots = getPageAnnotsArray(page);
    if (!annots || index >= annots->getSize()) return nullptr;
    const shared_ptr<IPDFObject> element = annots->get(index);
    if (shared_ptr<IPDFReference> r = asReference(element)) {
        reference = r->getReference();
        return asDictionary(lookupIndirectObject(r));
    }
    return asDictionary(element);
}

void CPDFMetadataStorage::markPageAnnotsModified(const PDFReferenceId& page) {
    auto it = m_pageIndex.find(page);
    if (it == m_pageIndex.end() || !it->second.pageDictionary) return;
    markModified(asReference(it->second.pageDictionary->get("Annots")));
}

bool CPDFMetadataStorage::setPageAnnotationManager(const PDFReferenceId& page,
                                                   const shared_ptr<IDOMPageAnnotationManager>& manager) {
    auto it = m_pageIndex.find(page);
    if (it == m_pageIndex.end()) return false;
    it->second.annotationManager = manager;
    return true;
}

shared_ptr<IDOMPageAnnotationManager> CPDFMetadataStorage::getPageAnnotationManager(const PDFReferenceId& page) const {
    auto it = m_pageIndex.find(page);
    return it == m_pageIndex.end() ? nullptr : it->second.annotationManager;
}

bool CPDFMetadataStorage::setOpenAction(const shared_ptr<IPDFObject>& action) {
    if (!m_catalog) return false;
    if (action) m_catalog->put("OpenAction", action);
    else m_catalog->remove("OpenAction");
    m_catalogModified = true;
    return true;
}

shared_ptr<IPDFReference> CPDFMetadataStorage::nextOutlineItem(const shared_ptr<IPDFReference>& current,
                                                               int32_t& depth) {
    if (!m_outlineRead && m_catalog) {
        m_outlineRead = true;
        if (shared_ptr<IPDFReference> r = asReference(m_catalog->get("Outlines"))) {
            m_outlineRootReference = r;
            shared_ptr<IPDFObject> root = lookupIndirectObject(r);
            if (isDictionaryOrStream(root)) m_outlineRoot = root;
        }
    }
    const shared_ptr<IPDFDictionary> root = asDictionary(m_outlineRoot);
    if (!root) return nullptr;
    shared_ptr<IPDFReference> next;
    if (!current) {
        m_outlineWalked.clear();
        next = asReference(root->get("First"));
    } else {
        m_outlineWalked.insert(current->getReference());
        shared_ptr<IPDFDictionary> item = asDictionary(lookupIndirectObject(current));
        if (!item) return nullptr;
        int32_t count = 0;
        const shared_ptr<IPDFObject> c = item->get("Count");
        if (c && c->getType() == ePDFInteger && c->getInt(count) && count != 0) {
            ++depth;
            next = asReference(item->get("First"));
            if (!next) return nullptr;
        } else {
            next = asReference(item->get("Next"));
            // Up through the parents that have no next item; a Parent chain that loops ends the walk.
            std::set<PDFReferenceId> climbed;
            while (!next) {
                shared_ptr<IPDFReference> parent = asReference(item->get("Parent"));
                if (!parent || parent->getReference() == m_outlineRootReference->getReference()) return nullptr;
                if (!climbed.insert(parent->getReference()).second) return nullptr;
                item = asDictionary(lookupIndirectObject(parent));
                if (!item) return nullptr;
                next = asReference(item->get("Next"));
                --depth;
            }
        }
    }
    if (!next || !isDictionaryOrStream(lookupIndirectObject(next))) return nullptr;
    // An item met again (a Next or First leading back) ends the walk.
    if (!m_outlineWalked.insert(next->getReference()).second) return nullptr;
    return next;
}

shared_ptr<IPDFObject> CPDFMetadataStorage::lookupNameTree(const shared_ptr<IPDFString>& key,
                                                           const shared_ptr<IPDFDictionary>& node) {
    if (!key || !node) return nullptr;
    const KPLSysString& bytes = key->getStringRef();
    std::set<const IPDFObject*> visited;
    return lookupName(std::string(bytes.data(), bytes.size()), node, visited, 0);
}

shared_ptr<IPDFObject> CPDFMetadataStorage::lookupName(const std::string& key, const shared_ptr<IPDFDictionary>& node,
                                                       std::set<const IPDFObject*>& visited, int depth) {
    // Kids met again, or nested past the bound, are not searched.
    if (!node || depth > kMaxNameTreeDepth || !visited.insert(node.get()).second) return nullptr;
    const shared_ptr<IPDFObject> names = resolveIndirectObject(node->get("Names"));
    if (names && names->getType() == ePDFArray) {
        auto found = m_nameTrees.find(names.get());
        if (found == m_nameTrees.end()) {
            NameTable table;
            table.names = names;
            const shared_ptr<IPDFArray> array = dynamicCast<IPDFArray>(names);
            for (uint32_t i = 0; i + 1 < array->getSize(); i += 2) {
                std::string name;
                if (stringOf(array->get(i), name)) table.entries[name] = array->get(i + 1);
            }
            found = m_nameTrees.emplace(names.get(), std::move(table)).first;
        }
        auto it = found->second.entries.find(key);
        return it == found->second.entries.end() ? nullptr : it->second;
    }
    const shared_ptr<IPDFObject> limits = resolveIndirectObject(node->get("Limits"));
    if (limits && limits->getType() == ePDFArray) {
        const shared_ptr<IPDFArray> l = dynamicCast<IPDFArray>(limits);
        std::string bound;
        if (l->getSize() > 0 && stringOf(l->get(0), bound) && compareBytes(key, bound) < 0) return nullptr;
        if (l->getSize() > 1 && stringOf(l->get(1), bound) && compareBytes(bound, key) < 0) return nullptr;
    }
    const shared_ptr<IPDFObject> kids = resolveIndirectObject(node->get("Kids"));
    if (!kids || kids->getType() != ePDFArray) return nullptr;
    const shared_ptr<IPDFArray> array = dynamicCast<IPDFArray>(kids);
    for (uint32_t i = 0; i < array->getSize(); ++i) {
        const shared_ptr<IPDFDictionary> kid = asDictionary(resolveIndirectObject(array->get(i)));
        if (shared_ptr<IPDFObject> r = lookupName(key, kid, visited, depth + 1)) return r;
    }
    return nullptr;
}

bool CPDFMetadataStorage::referenceFromDOMId(uint64_t domId, PDFReferenceId& reference) const {
    if (!m_domCatalog) return false;
    KPLSysString name;
    if (!m_domCatalog->getName(domId, name)) return false;
    static const char kPrefix[] = "KPLDOMid_";
    const std::string text(name.data(), name.size());
    if (text.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
    const char* p = text.c_str() + sizeof kPrefix - 1;
    int32_t number = 0, generation = 0;
    if (!readInt(p, number) || *p++ != '_' || !readInt(p, generation)) return false;
    reference = PDFReferenceId{number, generation};
    return true;
}

bool CPDFMetadataStorage::referenceForPageId(uint64_t domId, PDFReferenceId& reference) const {
    try {
        return referenceFromDOMId(domId, reference);
    } catch (const CKPLError& e) {
        if (e.getErrorCode() == KPL_ERR_PANIC) throw;
        return false;
    }
}

RectTmpl<double> CPDFMetadataStorage::getPageMediaBox(const PDFReferenceId& page) const {
    auto it = m_pageIndex.find(page);
    return it == m_pageIndex.end() ? m_defaultPage.boxes[0] : it->second.boxes[0];
}

void CPDFMetadataStorage::setCatalogEntry(std::string_view key, const shared_ptr<IPDFObject>& value) {
    if (!m_catalog) return;
    if (value) m_catalog->put(key, value);
    else if (m_catalog->get(key)) m_catalog->remove(key);
    m_catalogModified = true;
}

void CPDFMetadataStorage::setFixedEntry(const shared_ptr<IPDFObject>& value) {
    try {
        setCatalogEntry("OpenAction", value);
    } catch (const CKPLError& e) {
        if (e.getErrorCode() == KPL_ERR_PANIC) throw;
    }
}

void CPDFMetadataStorage::addAppearanceForm(const shared_ptr<IDOMForm>& form, int32_t objectNumber,
                                            int32_t generation) {
    if (form) m_appearanceForms.record(form, objectNumber, generation);
}

shared_ptr<IKPLObject> createPDFMetadataStorage(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CPDFMetadataStorage>();
}

}  // namespace KPL
