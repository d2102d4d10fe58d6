// Copy descriptors, the independent object copy, and the document and page
// unpackers.
#include "metadataunpackers.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "domclassids.h"
#include "domcolorspace.h"
#include "domoutline.h"
#include "domresources.h"
#include "domtarget.h"
#include "kplstring.h"
#include "pdfdocencoding.h"
#include "kplerror.h"
#include "kplfilespec.h"
#include "kplplatform.h"
#include "kplstream.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\metadataunpackers";

// Takes the caller's line so that the error points at the check that failed and not at this
// helper. Since it does not return, code after a check can use the tested pointer without a
// further branch.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Error 127 naming the object and generation.
[[noreturn]] void notFound(const KPL::shared_ptr<IPDFReference>& reference, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PDF_OBJECT_NOT_FOUND, kPlace, line);
    e.setParameterInt(0, reference->getObjectNumber());
    e.setParameterInt(1, reference->getGeneration());
    throw e;
}

// Entries end in ';', and "+X; ... -X;" gives the key X a nested list for what lies below it. For
// "+BS;*;-BS;" the key BS is independent, and getChild("BS") gives a descriptor whose "*" makes
// the keys directly inside BS independent too. That "*" has no list of its own, so one level
// further down the descriptor is null and copying falls back to sharing.
const char kAnnotationKeys[] = "Dest;H;PA;+BS;*;-BS;+MK;*;-MK;+A;*;-A;+AA;*;-AA;+AP;*;-AP;+Rect;*;-Rect;";
// With "**" a descriptor hands itself out as the child of a dictionary key it does not list, so
// independence carries on down through nested dictionaries. The destinations use this list, so
// that each of their stores holds its own copies of what they refer to.
const char kWholeGraphKeys[] = "**;";
const char kGroupKeys[] = "Type;Name;Intent;";
// Blanks before a key are skipped by the parser, so the indentation inside these lists is free. AS
// is not named here because unpackOptionalContentConfig takes that entry apart itself, before it
// applies this list to the other keys.
const char kConfigurationKeys[] =
    "Name;Creator;BaseState;ON;OFF;+Intent;  @;-Intent;Order;ListMode;RBGroups;Locked;";
const char kUsageKeys[] =
    "+CreatorInfo;  Creator;  Subtype;-CreatorInfo;+Language;  Lang;  Preferred;-Language;+Export;  "
    "ExportState;-Export;+Zoom;  min;  max;-Zoom;+Print;  Subtype;  PrintState;-Print;+View;  ViewState;-View;+User;"
    "  Type;  Name;-User;+PageElement; Subtype;-PageElement;";
const char kUsageApplicationKeys[] = "Event;OCGs;Category;";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A stream counts as a dictionary, since its entries are read through the same IPDFDictionary
// interface. Null gives false, so callers can pass the result of a fetch unchecked.
bool isDictionary(const KPL::shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream);
}

// Tests and casts without following the reference. Null, direct objects and far references give
// null, which callers read as "there is no object number of this file here".
KPL::shared_ptr<IPDFReference> asReference(const KPL::shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFReference ? KPL::dynamicCast<IPDFReference>(o) : nullptr;
}

// The generation is part of the key, so objects 5 0 and 5 1 count as different. The fetch cache,
// storeByReference and the visited sets use this same key and can be compared with one another.
uint64_t keyOf(const KPL::shared_ptr<IPDFReference>& r) {
    return CObjectStore::referenceKey(r->getObjectNumber(), r->getGeneration());
}

// Accepts names and strings alike and gives an empty string for anything else, references
// included. A caller cannot tell a missing entry from an empty one, so values that may be indirect
// are resolved before they come here.
std::string textOf(const KPL::shared_ptr<IPDFObject>& o) {
    KPL::KPLSysString s;
    if (o && (o->getType() == ePDFName || o->getType() == ePDFString) && o->getString(s))
        return std::string(s.data(), s.size());
    return {};
}

// Stricter than textOf: a name gives an empty string here. It is used where a name in place of a
// string must count as absent.
std::string bytesOf(const KPL::shared_ptr<IPDFObject>& o) {
    if (!o || o->getType() != ePDFString) return {};
    return textOf(o);
}

// The UTF-8 mark followed by well-formed UTF-8.
bool isUTF8Text(const std::string& s) {
    if (s.size() < 3 || s.compare(0, 3, "\xEF\xBB\xBF") != 0) return false;
    for (size_t i = 3; i < s.size();) {
        const auto c = uint8_t(s[i]);
        // The lead byte gives the length of the sequence: 0x41 gives 1, 0xC3 (0xC3 >> 5 is 6)
        // gives 2, 0xE2 (>> 4 is 14) gives 3 and 0xF0 (>> 3 is 30) gives 4. A continuation byte
        // such as 0x80 matches none of them and gives 0, which the next line refuses.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Refuses a sequence cut off by the end of the text before its continuation bytes are
        // read. The lead bytes 0xC0 and 0xC1 are refused because they could only encode ASCII in
        // two bytes, which UTF-8 forbids.
        if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
        for (size_t k = 1; k < n; ++k)
            if ((uint8_t(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

}  // namespace

// --- Copy descriptors -----------------------------------------------------------------------

void CIndependentCopyDescriptor::parse(CIndependentCopyDescriptor& d, const char** position) {
    if (!position || !*position) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    d.m_star = d.m_doubleStar = false;
    // p is a reference to the caller's pointer, so a nested parse moves the outer one forward.
    // When the recursive call returns, p stands at the '-' that closes the child's scope or at the
    // end of the text.
    const char*& p = *position;
    while (*p) {
        while (isSpace(*p)) ++p;
        // A '-' ends the current scope but is not consumed. The caller that opened the scope
        // checks that the closing name fits and then steps over it.
        if (!*p || *p == '-') return;
        const bool opening = *p == '+';
        if (opening) ++p;
        const char* end = std::strchr(p, ';');
        if (!end) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const std::string key(p, end);
        // Both wildcards set a flag and are also entered in m_keys like ordinary keys below.
        // getChild depends on that for "*", because it looks up the entry named "*" to find the
        // list that was nested under it.
        if (key == "*") d.m_star = true;
        if (key == "**") d.m_doubleStar = true;
        p = end + 1;
        if (!opening) {
            // A plain key is stored with a null child: the key itself is independent and nothing
            // is said about what lies below it. Naming a plain key twice is harmless, unlike an
            // opened key, which must be new to its scope.
            d.m_keys[key].reset();
            continue;
        }
        auto child = std::make_unique<CIndependentCopyDescriptor>();
        // The child's scope is a nested list: its depth is that of the text.
        parse(*child, position);
        // The check comes after the child has been parsed but before it is stored, so an opened
        // key cannot replace an entry already made, whether that one was plain or had a list.
        if (d.m_keys.count(key)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        d.m_keys[key] = std::move(child);
        while (isSpace(*p)) ++p;
        if (*p != '-') fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const char* close = std::strchr(p, ';');
        if (!close) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The closing name must repeat the opening one exactly. For "+BS;*;-BS;" the child's parse
        // stops at "-BS;", the text between '-' and ';' is "BS", and p moves past the ';' to the
        // next entry. Crossed scopes such as "+A;+B;-A;-B;" end here with an error.
        if (std::string_view(p + 1, size_t(close - p - 1)) != key) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        p = close + 1;
    }
}

const IIndependentCopyDescriptor& CIndependentCopyDescriptor::forKeyList(const char* keyList) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<CIndependentCopyDescriptor>> descriptors;
    // Only fixed key lists come here: the map stays small and is built once per list.
    std::lock_guard<std::mutex> guard(lock);
    // The cache goes by the text of the list, not by the address of the literal. The returned
    // reference stays valid after later insertions, because map nodes do not move and the
    // descriptor sits behind a unique_ptr that is not replaced once it is set.
    std::unique_ptr<CIndependentCopyDescriptor>& d = descriptors[keyList];
    if (!d) {
        // Parsed into a local pointer first. If the parse throws, the map keeps a null entry and
        // the next call with this list tries again, so a half-filled descriptor is not handed out.
        auto parsed = std::make_unique<CIndependentCopyDescriptor>();
        const char* p = keyList;
        parse(*parsed, &p);
        d = std::move(parsed);
    }
    return *d;
}

bool CIndependentCopyDescriptor::isIndependent(std::string_view key) const {
    return m_star || m_doubleStar || m_keys.find(key) != m_keys.end();
}

const IIndependentCopyDescriptor* CIndependentCopyDescriptor::getChild(std::string_view key) const {
    // An exact key comes first, even if its child is null, then "*", then "**". In the list
    // "A;**;" the key A is therefore independent but has no descriptor below it, while another key
    // gets this same descriptor again.
    auto it = m_keys.find(key);
    if (it != m_keys.end()) return it->second.get();
    if (m_star) {
        auto star = m_keys.find(std::string_view("*"));
        return star != m_keys.end() ? star->second.get() : nullptr;
    }
    return m_doubleStar ? this : nullptr;
}

// --- Common unpacking -----------------------------------------------------------------------

struct CObjectStoreUnpackerCommon::Item {
    // One object waiting to be copied. A finished copy can go to two places: into the parent
    // container named by parent with index or key, and into the store under reference. Both are
    // optional; the object that copyObject was called with has neither.
    KPL::shared_ptr<IPDFObject> source;
    KPL::shared_ptr<CObjectStore> store;
    KPL::shared_ptr<IPDFObject> parent;
    // At 0 or above it is the slot in a parent array. Left at -1, the parent is a dictionary and
    // key names the entry.
    int64_t index = -1;
    std::string key;
    // The number the copy is entered under in the store. It replaces the placeholder that
    // copyReference put there when it queued the item.
    KPL::shared_ptr<IPDFReference> reference;
    bool independent = false;
    const IIndependentCopyDescriptor* descriptor = nullptr;
    // The copy becomes its store's root under the reference.
    bool root = false;
};

using Queue = std::deque<CObjectStoreUnpackerCommon::Item>;

void CObjectStoreUnpackerCommon::init(const KPL::shared_ptr<ITulnOrvo>& f, const KPL::shared_ptr<IAbort>& abort,
                                      const KPL::shared_ptr<IPdfObjectSource>& source, uint64_t context) {
    // Both constructors call this first, since the other methods rely on the factory, the source
    // and the shared null set here. The abort monitor may be null, in which case the work cannot
    // be interrupted.
    if (!f || !source) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    factory = f;
    abortMonitor = abort;
    objectSource = source;
    documentContext = context;
    sharedNull = IPDFNull::create();
}

void CObjectStoreUnpackerCommon::checkAbort() const {
    // The error code for an abort is one that most recovery blocks in this file test for and
    // rethrow. Without that test a cancelled job would be taken for a damaged form, outline or
    // structure tree, and reading would go on.
    if (abortMonitor && abortMonitor->isAborted()) fail(KPL::KPL_ERR_JOB_ABORTED, __LINE__);
}

KPL::shared_ptr<CObjectStore> CObjectStoreUnpackerCommon::newStore() const {
    return KPL::makeObject<CObjectStore>(factory.get(), documentContext);
}

bool CObjectStoreUnpackerCommon::isMissingObject(const KPL::shared_ptr<IPDFObject>& entry) {
    // True only for a reference whose object cannot be found. A null entry or a direct object
    // gives false, so callers test for null separately. The lookup goes through fetch, so asking
    // first costs no second read later.
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    return reference && !fetch(reference);
}

KPL::shared_ptr<IPDFObject> CObjectStoreUnpackerCommon::fetch(const KPL::shared_ptr<IPDFReference>& reference) {
    const uint64_t key = keyOf(reference);
    // Null results are cached as well, so an object the file lacks is asked for once. Repeated
    // fetches give the same instance, and the abort check is made only when the source really has
    // to be read.
    auto it = m_fetched.find(key);
    if (it != m_fetched.end()) return it->second;
    checkAbort();
    // Streams are copied with their data decoded, as every stream of a store holds it: kept
    // encoded under a dictionary that still names the filters, a writer would encode it again.
    KPL::shared_ptr<IPDFObject> object = decodedObject(reference);
    m_fetched.emplace(key, object);
    return object;
}

KPL::shared_ptr<IPDFObject> CObjectStoreUnpackerCommon::decodedObject(const KPL::shared_ptr<IPDFReference>& reference) {
    // Sources that hold objects already decoded have no conversion to ask for.
    bool converting = false;
    // The conversion flag is state of the shared source, not of this one read. It is therefore
    // switched off again on the normal path and on the path of an exception, or later reads by
    // others would be converted as well. A source that reports the switch as unsupported is read
    // as it is.
    try {
        objectSource->setStreamConversionFlag(true);
        converting = true;
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() != KPL::KPL_ERR_UNSUPPORTED) throw;
    }
    KPL::shared_ptr<IPDFObject> object;
    try {
        object = objectSource->getObject(reference);
    } catch (...) {
        if (converting) objectSource->setStreamConversionFlag(false);
        throw;
    }
    if (converting) objectSource->setStreamConversionFlag(false);
    return object;
}

KPL::shared_ptr<IPDFObject> CObjectStoreUnpackerCommon::resolve(const KPL::shared_ptr<IPDFObject>& object) {
    // Goes through the cache of fetch, unlike objectSource->resolve. A null entry or a far
    // reference comes back unchanged.
    if (KPL::shared_ptr<IPDFReference> r = asReference(object)) return fetch(r);
    return object;
}

bool CObjectStoreUnpackerCommon::isDirectValue(const KPL::shared_ptr<IPDFObject>& object) {
    if (!object) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // True means that the object may be put into a copy as it is, without being cloned. Arrays and
    // dictionaries give false even when they stand directly in their parent, because they can hold
    // references that must be rewritten for the target store.
    switch (object->getType()) {
        case ePDFArray:
        case ePDFDictionary:
        case ePDFReference:
        case ePDFFarReference:
        case ePDFStream: return false;
        default: return true;
    }
}

bool CObjectStoreUnpackerCommon::isAnnotation(const KPL::shared_ptr<IPDFDictionary>& d) {
    static const char* const kSubtypes[] = {
        "Text",      "Link",     "FreeText", "Line",      "Square",         "Circle", "Polygon",
        "PolyLine",  "Highlight", "Underline", "Squiggly", "StrikeOut",      "Stamp",  "Caret",
        "Ink",       "Popup",    "FileAttachment", "Sound", "Movie",        "Widget", "Screen",
        "PrinterMark", "TrapNet", "Watermark", "3D",      "Projection",     "RichMedia"};
    if (!d) return false;
    const KPL::shared_ptr<IPDFObject> type = d->get("Type");
    // If a usable Type is present it decides alone, whatever Subtype says. Without it the Subtype
    // list decides: a dictionary with only Subtype Link is an annotation, while one with only
    // Subtype Form or Image is not.
    if (type && (type->getType() == ePDFName || type->getType() == ePDFString)) return textOf(type) == "Annot";
    const std::string subtype = textOf(d->get("Subtype"));
    for (const char* s : kSubtypes)
        if (subtype == s) return true;
    return false;
}

KPL::shared_ptr<IPDFFarReference> CObjectStoreUnpackerCommon::documentFarReference(
    const KPL::shared_ptr<IPDFReference>& reference) const {
    // Both store words are the document's context, so the reference names an object of the opened
    // document and not one held in a CObjectStore. createDestinationTarget tests for this same
    // pair when it turns such a reference back into a plain one.
    return IPDFFarReference::create(PDFFarReferenceId{documentContext, documentContext, reference->getObjectNumber(),
                                                      reference->getGeneration()});
}

KPL::shared_ptr<IPDFObject> CObjectStoreUnpackerCommon::fromStoreMap(const KPL::shared_ptr<IPDFReference>& reference,
                                                                     const KPL::shared_ptr<CObjectStore>& store) const {
    // There are three answers: null if the reference has not been placed yet, the plain reference
    // if it lives in the asking store, and a far reference if another store holds it. A null store
    // in the map counts as an internal error.
    auto it = storeByReference.find(keyOf(reference));
    if (it == storeByReference.end()) return nullptr;
    if (!it->second) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (it->second == store) return reference;
    return it->second->getFarReference(reference);
}

KPL::shared_ptr<IPDFObject> CObjectStoreUnpackerCommon::copyReference(const KPL::shared_ptr<IPDFReference>& reference,
                                                                      bool follow,
                                                                      const KPL::shared_ptr<CObjectStore>& store,
                                                                      void* queuePointer, bool independent,
                                                                      const IIndependentCopyDescriptor* descriptor) {
    if (!reference || !store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort();
    // The queue belongs to the copyObject call that is running. Objects found through references
    // are appended to it instead of being copied here, so a long chain of references does not
    // deepen the call stack.
    Queue& queue = *static_cast<Queue*>(queuePointer);
    // Without follow, the number is reserved with a null behind it and the object itself stays
    // uncopied. The page unpacker uses this for Resources and Contents. The contains test keeps an
    // object that was already copied from being overwritten by that null.
    if (!follow) {
        if (!store->contains(reference)) {
            KPL::shared_ptr<IPDFReference> r = reference;
            store->reserveReference(r);
            store->setObject(sharedNull, reference, false);
        }
        return reference;
    }
    // Pages stay with the opened document.
    const KPL::shared_ptr<IPDFObject> object = fetch(reference);
    if (isDictionary(object) && textOf(KPL::dynamicCast<IPDFDictionary>(object)->get("Type")) == "Page")
        return documentFarReference(reference);
    KPL::shared_ptr<IPDFObject> answer = findUnpackedReference(reference, store);
    // An independent entry accepts an earlier copy only if it lies in this very store. A far
    // reference to another store is dropped, and the code below makes a second copy here.
    // chooseTargetStore then points storeByReference at the store it picks now.
    if (answer && independent && !store->contains(answer)) answer = nullptr;
    if (answer) return answer;
    bool isNew = false;
    // The choice is recorded in storeByReference by both implementations. That is what ends
    // cycles: when the same reference turns up again during the walk, findUnpackedReference
    // already has an answer for it.
    const KPL::shared_ptr<CObjectStore> chosen = chooseTargetStore(reference, store, isNew);
    if (isNew) {
        // Queued like any other object, not unpacked here: annotations that name
        // each other in long chains would otherwise recurse once a link.
        if (!object) notFound(reference, __LINE__);
        KPL::shared_ptr<IPDFReference> r = reference;
        chosen->reserveReference(r);
        // An empty dictionary stands in as the root until the queued item has its turn. The far
        // reference returned below can therefore be handed out before the object is copied, and
        // copyObject later sets the real root under the same reference.
        chosen->setRoot(IPDFDictionary::create(factory.get(), 0), reference);
        Item item;
        item.source = object;
        item.store = chosen;
        item.reference = reference;
        item.independent = true;
        item.root = true;
        queue.push_back(std::move(item));
        return chosen->getFarReference(reference);
    }
    // A chosen store is either announced as new or is the one that was passed in. Anything else
    // would leave the object in a store that this walk does not fill.
    if (chosen != store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The store may already know the number from a pass that did not follow it. Then a null is
    // held and the reference is enough. Any other content would mean that the map and the store
    // disagree, which is an error.
    if (store->contains(reference)) {
        const KPL::shared_ptr<IPDFObject> held = store->resolve(reference);
        if (!held || held->getType() != ePDFNull) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return reference;
    }
    KPL::shared_ptr<IPDFReference> r = reference;
    store->reserveReference(r);
    // The null is set before the object is queued, so the number is valid in the store from now
    // on. If the file lacks the object, nothing is queued and the null stays, so a dangling
    // reference reads as null in the copy.
    store->setObject(sharedNull, reference, false);
    if (object && isDirectValue(object)) {
        // An indirect number or string needs no copy of its own.
        store->setObject(object, reference, false);
    } else if (object) {
        Item item;
        item.source = object;
        item.store = store;
        item.reference = reference;
        item.independent = independent;
        item.descriptor = descriptor;
        queue.push_back(std::move(item));
    }
    return reference;
}

KPL::shared_ptr<IPDFObject> CObjectStoreUnpackerCommon::copyObject(const KPL::shared_ptr<IPDFObject>& object,
                                                                   const KPL::shared_ptr<CObjectStore>& store,
                                                                   bool follow, bool independent,
                                                                   const IIndependentCopyDescriptor* descriptor) {
    if (!object || !store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Numbers, names, strings and the like are returned as the same object. Nothing is entered in
    // the store for them.
    if (isDirectValue(object)) return object;
    Queue queue;
    // The first item has neither parent nor reference, as its copy is the return value. The loop
    // then runs until the queue is empty, so on return the objects reached by following references
    // have been copied too, not just this one.
    queue.push_back(Item{object, store, nullptr, -1, {}, nullptr, independent, descriptor});
    KPL::shared_ptr<IPDFObject> result;
    bool first = true;
    while (!queue.empty()) {
        checkAbort();
        Item item = std::move(queue.front());
        queue.pop_front();
        KPL::shared_ptr<IPDFObject> copy;
        const EPDFObjectType type = item.source->getType();
        // Containers below are queued, never recursed into: the walk is as deep as the heap allows.
        auto place = [&](const KPL::shared_ptr<IPDFObject>& value, bool ind, const IIndependentCopyDescriptor* desc,
                         const KPL::shared_ptr<IPDFObject>& parent, int64_t index,
                         std::string_view key) -> KPL::shared_ptr<IPDFObject> {
            // Returns what can be put into the container at once, or null if the value was queued
            // and will be inserted later through its parent. For [1 [2] 5 0 R] the 1 is placed as
            // it is, [2] is queued with index 1, and 5 0 R is placed as a reference while its
            // object joins the queue.
            if (isDirectValue(value)) return value;
            if (KPL::shared_ptr<IPDFReference> r = asReference(value))
                return copyReference(r, follow, item.store, &queue, ind, desc);
            queue.push_back(Item{value, item.store, parent, index, std::string(key), nullptr, ind, desc});
            return nullptr;
        };
        if (type == ePDFArray) {
            auto source = KPL::dynamicCast<IPDFArray>(item.source);
            auto array = IPDFArray::create(source->getSize(), source->isExecutable());
            // The descriptor of an item speaks about its children, not about the item itself. With
            // no descriptor the children are not independent, and references to objects already
            // placed elsewhere become far references.
            const bool ind = item.descriptor ? item.descriptor->isElementIndependent() : false;
            const IIndependentCopyDescriptor* desc = item.descriptor ? item.descriptor->getElementChild() : nullptr;
            for (uint32_t i = 0; i < source->getSize(); ++i) {
                checkAbort();
                const KPL::shared_ptr<IPDFObject> element = source->get(i);
                // A missing element is passed over, but the others keep their index, since set
                // uses the position in the source.
                if (!element) continue;
                if (KPL::shared_ptr<IPDFObject> placed = place(element, ind, desc, array, i, {}))
                    array->set(i, placed);
            }
            copy = array;
        } else if (type == ePDFDictionary || type == ePDFStream) {
            auto source = KPL::dynamicCast<IPDFDictionary>(item.source);
            KPL::shared_ptr<IPDFDictionary> dictionary;
            // The new stream is made over the reader that the source stream gives, and only its
            // dictionary entries are copied one by one below. The cast from IPDFDictionary goes
            // back to the stream type the item really has.
            if (type == ePDFStream)
                dictionary = IPDFStream::create(factory.get(), KPL::dynamicCast<IPDFStream>(source)->getStream(),
                                                source->getLength());
            else
                dictionary = IPDFDictionary::create(factory.get(), source->getLength());
            if (!dictionary) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
            for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
                checkAbort();
                const KPL::shared_ptr<IPDFName> keyName = source->getKey(slot);
                const KPL::shared_ptr<IPDFObject> value = source->getValue(slot);
                if (!keyName || !value) continue;
                const std::string key = textOf(keyName);
                const bool ind = item.descriptor ? item.descriptor->isIndependent(key) : false;
                const IIndependentCopyDescriptor* desc = item.descriptor ? item.descriptor->getChild(key) : nullptr;
                // References and simple values are put in straight away. A nested array or
                // dictionary gives null here and is missing from the copy until its own item is
                // taken from the queue, so the copy is complete only when the loop has ended.
                if (KPL::shared_ptr<IPDFObject> placed = place(value, ind, desc, dictionary, -1, key))
                    dictionary->put(keyName, placed);
            }
            copy = dictionary;
        } else if (type == ePDFReference) {
            // place deals with references inside containers, so this branch serves a reference
            // passed to copyObject itself. The answer is the rewritten reference, while the object
            // behind it is queued and copied by later rounds.
            copy = copyReference(KPL::dynamicCast<IPDFReference>(item.source), follow, item.store, &queue,
                                 item.independent, item.descriptor);
        } else if (type == ePDFFarReference) {
            copy = item.source->clone();
        }
        if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (first) result = copy;
        first = false;
        // The parent was finished in an earlier round but is a shared object, so inserting into it
        // now also shows in the result already stored. The index decides whether the parent is an
        // array or a dictionary.
        if (item.parent) {
            if (item.index >= 0)
                KPL::dynamicCast<IPDFArray>(item.parent)->set(uint32_t(item.index), copy);
            else
                KPL::dynamicCast<IPDFDictionary>(item.parent)->put(item.key, copy);
        }
        // Replaces the placeholder: the empty dictionary for a store's root, the shared null for
        // an ordinary object. References handed out in the meantime stay valid, because the number
        // does not change.
        if (item.root) item.store->setRoot(copy, item.reference);
        else if (item.reference) item.store->setObject(copy, item.reference, false);
    }
    return result;
}

void CObjectStoreUnpackerCommon::copyEntry(const KPL::shared_ptr<IPDFDictionary>& destination,
                                           const KPL::shared_ptr<IPDFDictionary>& source, std::string_view key,
                                           const KPL::shared_ptr<CObjectStore>& store, bool follow, bool independent,
                                           const IIndependentCopyDescriptor* descriptor) {
    if (!destination || !source || key.empty() || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFObject> value = source->get(key);
    // A missing entry leaves the destination as it was, so callers can run through a list of
    // possible keys without testing each one.
    if (!value) return;
    destination->put(key, copyObject(value, store, follow, independent, descriptor));
}

void CObjectStoreUnpackerCommon::unpackRootObject(const KPL::shared_ptr<IPDFObject>& object,
                                                  const KPL::shared_ptr<CObjectStore>& store,
                                                  const IIndependentCopyDescriptor* descriptor) {
    if (!object || !store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IPDFReference> reference = asReference(object);
    KPL::shared_ptr<IPDFObject> value = object;
    if (reference) {
        checkAbort();
        // Read straight from the source and not through fetch, so the stream conversion setting
        // stands as the caller left it and the result is not cached. A missing object is an error
        // here; callers that can do without it ask isMissingObject first.
        value = objectSource->getObject(reference);
        if (!value) notFound(reference, __LINE__);
        KPL::shared_ptr<IPDFReference> r = reference;
        store->reserveReference(r);
        // Gives the store a root under the file's number while the copy is running. The finished
        // copy takes its place at the end. For a direct object there is no reference, and the root
        // is set without a number of the file.
        store->setRoot(IPDFDictionary::create(factory.get(), 0), reference);
    }
    const KPL::shared_ptr<IPDFObject> copy = copyObject(value, store, true, true, descriptor);
    store->setRoot(copy, reference);
}

void CObjectStoreUnpackerCommon::unpackOutputIntents(const KPL::shared_ptr<IPDFObject>& entry,
                                                     KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1>& intents) {
    static const char* const kFunction = "TulnOrvo::CObjectStoreUnpackerCommon::unpackOutputIntents";
    if (!entry) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The list is emptied first, so a damaged entry leaves no intents rather than those of an
    // earlier call. Elements that are not dictionaries are skipped with a warning, and the
    // remaining ones are still read.
    intents.clear();
    const KPL::shared_ptr<IPDFObject> resolved = objectSource->resolve(entry);
    if (!resolved || resolved->getType() != ePDFArray) {
        KPL::reportWarningMessage(kFunction, "Output intents not an array! Ignoring.");
        return;
    }
    auto array = KPL::dynamicCast<IPDFArray>(resolved);
    for (uint32_t i = 0; i < array->getSize(); ++i) {
        const KPL::shared_ptr<IPDFDictionary> d = objectSource->resolveDictionary(array->get(i));
        if (!d) {
            KPL::reportWarningMessage(kFunction, "Output intent not a dictionary; skipping\n");
            continue;
        }
        auto value = [&](const KPL::shared_ptr<IPDFDictionary>& dict, const char* key) {
            return objectSource->resolve(dict->get(key));
        };
        const KPL::shared_ptr<IPDFObject> s = value(d, "S");
        const std::string subtype = s && s->getType() == ePDFName ? textOf(s) : std::string();
        std::string info;
        if (const KPL::shared_ptr<IPDFObject> o = value(d, "Info"); o && o->getType() == ePDFString) {
            const KPL::KPLSysString text = KPL::dynamicCast<IPDFString>(o)->getUTF8Text();
            info.assign(text.data(), text.size());
        }
        KPL::shared_ptr<KPL::IDOMICCProfile> profile;
        // Profiles are mostly compressed: the profile is made from the decoded data.
        if (const KPL::shared_ptr<IPDFStream> o = decodedStream(d->get("DestOutputProfile")))
            if (KPL::shared_ptr<KPL::IInputStream> data = o->getStream())
                profile = KPL::IDOMICCProfile::create(factory.get(), data, 0, KPL::KPLSysString());
        std::string checkSum, profileCS, profileName;
        KPL::CKPLVector<KPL::KPLSysString> colorants;
        uint32_t iccVersion = 0;
        KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1> urls;
        if (const KPL::shared_ptr<IPDFDictionary> ref = objectSource->resolveDictionary(d->get("DestOutputProfileRef"))) {
            // A checksum of any other length than 16 bytes is treated as absent. The intent itself
            // is kept.
            if (std::string c = bytesOf(value(ref, "CheckSum")); c.size() == 16) checkSum = c;
            if (const KPL::shared_ptr<IPDFObject> t = value(ref, "ColorantTable"); t && t->getType() == ePDFArray) {
                auto table = KPL::dynamicCast<IPDFArray>(t);
                for (uint32_t k = 0; k < table->getSize(); ++k) {
                    const KPL::shared_ptr<IPDFObject> n = objectSource->resolve(table->get(k));
                    if (n && n->getType() == ePDFName) colorants.push_back(KPL::sysStr(textOf(n)));
                }
            }
            // The four bytes are joined with the most significant first: 04 20 00 00 becomes
            // 0x04200000. With any other length the version stays 0.
            if (std::string v = bytesOf(value(ref, "ICCVersion")); v.size() == 4)
                iccVersion = uint32_t(uint8_t(v[0])) << 24 | uint32_t(uint8_t(v[1])) << 16 |
                             uint32_t(uint8_t(v[2])) << 8 | uint32_t(uint8_t(v[3]));
            profileCS = bytesOf(value(ref, "ProfileCS"));
            if (const KPL::shared_ptr<IPDFObject> o = value(ref, "ProfileName"); o && o->getType() == ePDFString) {
                // A profile name that cannot be turned into UTF-8 costs only the name, and the
                // intent goes on with an empty one. A panic is passed on because it does not speak
                // of the file's data.
                try {
                    const KPL::KPLSysString text = KPL::dynamicCast<IPDFString>(o)->getUTF8Text();
                    profileName.assign(text.data(), text.size());
                } catch (const KPL::IKPLError& e) {
                    if (e.getErrorCode() == KPL::KPL_ERR_PANIC) throw;
                    profileName.clear();
                }
            }
            if (const KPL::shared_ptr<IPDFObject> u = value(ref, "URLs"); u && u->getType() == ePDFArray) {
                auto list = KPL::dynamicCast<IPDFArray>(u);
                for (uint32_t k = 0; k < list->getSize(); ++k) {
                    // unpackFileSpec throws for an entry it cannot use. Catching the error inside
                    // the loop leaves out that one address and keeps the others.
                    try {
                        urls.push_back(unpackFileSpec(list->get(k)));
                    } catch (const KPL::IKPLError& e) {
                        if (e.getErrorCode() == KPL::KPL_ERR_PANIC) throw;
                    }
                }
            }
        }
        intents.push_back(IOutputIntent::create(factory, subtype, bytesOf(value(d, "OutputCondition")),
                                                bytesOf(value(d, "OutputConditionIdentifier")),
                                                bytesOf(value(d, "RegistryName")), info, profile, checkSum, colorants,
                                                iccVersion, profileCS, profileName, urls));
    }
}

// --- File dictionaries (URLs, embedded data, file references) ------------------------------

namespace {

// Searched in this order for the file name; only "UF" is a text string.
constexpr const char* kFileNameKeys[] = {"UF", "F", "DOS", "Unix", "Mac"};

std::string fileNameOf(const char* key, const KPL::shared_ptr<IPDFObject>& value) {
    if (!value || value->getType() != ePDFString) return {};
    // Names under the other keys are taken as the bytes they are, without conversion. A value that
    // is not a string gives an empty name, which makes the callers go on to the next key.
    if (std::strcmp(key, "UF") != 0) return bytesOf(value);
    const KPL::KPLSysString text = KPL::dynamicCast<IPDFString>(value)->getUTF8Text();
    return std::string(text.data(), text.size());
}

}  // namespace

KPL::shared_ptr<KPL::IFileSpec> CObjectStoreUnpackerCommon::unpackFileSpec(const KPL::shared_ptr<IPDFObject>& object) {
    // A plain string names no kind: refused like any other non-dictionary.
    const KPL::shared_ptr<IPDFDictionary> d = objectSource->resolveDictionary(object);
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> fs = objectSource->resolve(d->get("FS"));
    // The order of the tests decides the kind: a URL file system wins even if EF is present, then
    // EF makes it embedded data, and whatever is left becomes a plain file reference.
    if (fs && fs->getType() == ePDFName && textOf(fs) == "URL") {
        const KPL::shared_ptr<IPDFObject> f = objectSource->resolve(d->get("F"));
        if (!f || f->getType() != ePDFString) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::IFileSpecAsUrl::Data record;
        record.url = KPL::sysStr(bytesOf(f));
        KPL::shared_ptr<KPL::IFileSpec> spec =
            KPL::createInstance<KPL::IFileSpec>(factory.get(), KPL::IFileSpecAsUrl::classID, &record);
        if (!spec) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return spec;
    }
    if (objectSource->resolve(d->get("EF"))) return unpackEmbeddedFileSpec(d);
    KPL::IFileSpecAsFileReference::Data record;
    // The first name that is not empty wins. With an empty UF and an F of "a.pdf" the result is
    // "a.pdf". If no key gives a name, the file reference is still made, with its name left unset.
    for (const char* key : kFileNameKeys) {
        const std::string name = fileNameOf(key, objectSource->resolve(d->get(key)));
        if (name.empty()) continue;
        record.fileName = KPL::sysStr(name);
        break;
    }
    KPL::shared_ptr<KPL::IFileSpec> spec =
        KPL::createInstance<KPL::IFileSpec>(factory.get(), KPL::IFileSpecAsFileReference::classID, &record);
    if (!spec) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return spec;
}

KPL::shared_ptr<KPL::IFileSpec> CObjectStoreUnpackerCommon::unpackEmbeddedFileSpec(
    const KPL::shared_ptr<IPDFDictionary>& d) {
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFDictionary> ef = objectSource->resolveDictionary(d->get("EF"));
    if (!ef) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IPDFStream> stream;
    std::string name;
    // Data and name are searched for separately and may come from different keys. If EF holds only
    // F while the dictionary has UF and F, the first round finds the name under UF, the second
    // finds the stream under F, and the third stops. Missing data is an error afterwards; a
    // missing name is not.
    for (const char* key : kFileNameKeys) {
        if (stream && !name.empty()) break;
        if (!stream) stream = decodedStream(ef->get(key));
        if (name.empty()) name = fileNameOf(key, objectSource->resolve(d->get(key)));
    }
    if (!stream) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::IFileSpecAsEmbeddedData::Data record;
    record.fileName = KPL::sysStr(name);
    if (const KPL::shared_ptr<IPDFObject> o = objectSource->resolve(stream->get("Subtype")); o && o->getType() == ePDFName)
        record.mimeType = KPL::sysStr(textOf(o));
    if (const KPL::shared_ptr<IPDFObject> o = objectSource->resolve(d->get("Desc")); o && o->getType() == ePDFString)
        record.description = KPL::dynamicCast<IPDFString>(o)->getUTF8Text();
    if (const KPL::shared_ptr<IPDFDictionary> params = objectSource->resolveDictionary(stream->get("Params"))) {
        // The optional parameters are taken over only if they have the expected type. Otherwise
        // the field of the record keeps its initial value, so a wrong entry does not cost the file
        // its data.
        int32_t size = 0;
        if (const KPL::shared_ptr<IPDFObject> o = objectSource->resolve(params->get("Size"));
            o && o->getType() == ePDFInteger && o->getInt(size))
            record.size = size;
        if (const KPL::shared_ptr<IPDFObject> o = objectSource->resolve(params->get("CreationDate"));
            o && o->getType() == ePDFString)
            record.creationDate = KPL::sysStr(bytesOf(o));
        if (const KPL::shared_ptr<IPDFObject> o = objectSource->resolve(params->get("ModDate"));
            o && o->getType() == ePDFString)
            record.modDate = KPL::sysStr(bytesOf(o));
        if (std::string c = bytesOf(objectSource->resolve(params->get("CheckSum"))); c.size() == 16)
            record.checkSum = KPL::sysStr(c);
    }
    // The decoded data as its own seekable reader, so the file spec outlives the job's reads.
    record.stream = stream->getRandomAccessStream();
    if (!record.stream) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IFileSpec> spec =
        KPL::createInstance<KPL::IFileSpec>(factory.get(), KPL::IFileSpecAsEmbeddedData::classID, &record);
    if (!spec) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return spec;
}

KPL::shared_ptr<IPDFStream> CObjectStoreUnpackerCommon::decodedStream(const KPL::shared_ptr<IPDFObject>& value) {
    KPL::shared_ptr<IPDFObject> object = value;
    // An indirect stream is read anew with conversion on and does not pass through the cache of
    // fetch. A direct object is taken as it stands. Anything that is not a stream gives null,
    // which callers read as "no data".
    if (const KPL::shared_ptr<IPDFReference> reference = asReference(value)) {
        checkAbort();
        object = decodedObject(reference);
    }
    return object && object->getType() == ePDFStream ? KPL::dynamicCast<IPDFStream>(object) : nullptr;
}

// --- Page resource walk ---------------------------------------------------------------------

namespace {

// Limits the nesting of resources as well as the length of a chain of image masks. Direct
// dictionaries have no number to remember, so the visited sets cannot stop them and this limit has
// to.
constexpr int kMaxResourceDepth = 64;

bool inList(std::string_view key, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (key == k) return true;
    return false;
}

}  // namespace

void CObjectStoreUnpackerCommon::unpackResources(const KPL::shared_ptr<IPDFDictionary>& resources,
                                                 const KPL::shared_ptr<CObjectStore>& store,
                                                 std::set<uint64_t>& visited, int depth) {
    if (!resources || !store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Direct Resources dictionaries nest without references: their depth is bounded here.
    if (depth > kMaxResourceDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Marked content properties may refer to objects that nothing else on the page names. The copy
    // made of the property list is thrown away; what counts is that the objects it refers to are
    // placed in the store under their numbers. Lists without references are skipped, having
    // nothing to place.
    if (const KPL::shared_ptr<IPDFDictionary> properties = objectSource->resolveDictionary(resources->get("Properties"))) {
        for (uint32_t slot = 0; slot < properties->getLength(); ++slot) {
            const KPL::shared_ptr<IPDFObject> value = objectSource->resolve(properties->getValue(slot));
            if (!value) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (value->containsReferences()) copyObject(value, store, true, false, nullptr);
        }
    }
    for (const char* category : {"XObject", "Pattern"}) {
        const KPL::shared_ptr<IPDFDictionary> entries = objectSource->resolveDictionary(resources->get(category));
        if (!entries) continue;
        for (uint32_t slot = 0; slot < entries->getLength(); ++slot) {
            checkAbort();
            const KPL::shared_ptr<IPDFObject> raw = entries->getValue(slot);
            // The visited set is shared by the whole walk, so a form used by several others is
            // handled once and a form that names itself ends the descent. Direct entries cannot be
            // recorded and rely on the depth limit.
            if (const KPL::shared_ptr<IPDFReference> r = asReference(raw))
                if (!visited.insert(keyOf(r)).second) continue;
            const KPL::shared_ptr<IPDFDictionary> d = objectSource->resolveDictionary(raw);
            if (!d) continue;
            const KPL::shared_ptr<IPDFObject> nested = d->get("Resources");
            const KPL::shared_ptr<IPDFReference> nestedReference = asReference(nested);
            // A nested Resources dictionary that was met before is not entered again, but the form
            // or image that names it still has its own extra entries handled below.
            if (nested && (!nestedReference || visited.insert(keyOf(nestedReference)).second))
                if (const KPL::shared_ptr<IPDFDictionary> inner = objectSource->resolveDictionary(nested))
                    unpackResources(inner, store, visited, depth + 1);
            // Patterns are visited for their nested resources alone. The extra entries are looked
            // at for images and forms.
            if (std::string_view(category) != "XObject") continue;
            const std::string subtype = textOf(objectSource->resolve(d->get("Subtype")));
            if (subtype == "Image") unpackImageXObjectExtras(d, store);
            else if (subtype == "Form") unpackFormXObjectExtras(d, store);
        }
    }
}

void CObjectStoreUnpackerCommon::unpackFormXObjectExtras(const KPL::shared_ptr<IPDFDictionary>& form,
                                                         const KPL::shared_ptr<CObjectStore>& store) {
    for (uint32_t slot = 0; slot < form->getLength(); ++slot) {
        const std::string key = textOf(form->getKey(slot));
        // The listed keys are passed over here. What remains, such as a Metadata stream, is
        // followed so that the objects it refers to come into the store; the copied value itself
        // is not used.
        if (inList(key, {"Type", "Subtype", "FormType", "BBox", "Matrix", "Resources", "Group", "StructParent",
                         "StructParents", "OC", "Name", "Length", "Filter", "DecodeParms", "F", "FFilter",
                         "FDecodeParms", "DL"}))
            continue;
        const KPL::shared_ptr<IPDFObject> value = form->getValue(slot);
        if (value && value->containsReferences()) copyObject(value, store, true, false, nullptr);
    }
}

void CObjectStoreUnpackerCommon::unpackImageXObjectExtras(const KPL::shared_ptr<IPDFDictionary>& image,
                                                          const KPL::shared_ptr<CObjectStore>& store,
                                                          std::set<uint64_t>* masks, int depth) {
    // Files make masks that name themselves: a mask met again ends the walk, so does a long chain.
    if (depth > kMaxResourceDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    std::set<uint64_t> own;
    // The outermost call passes no set and uses its own, and the masks below share it through the
    // pointer. If image A has the mask B and B has the mask A, then B and A are entered in turn, A
    // is looked at once more, and the walk ends when it meets B again.
    if (!masks) masks = &own;
    for (uint32_t slot = 0; slot < image->getLength(); ++slot) {
        const std::string key = textOf(image->getKey(slot));
        const KPL::shared_ptr<IPDFObject> value = image->getValue(slot);
        if (key == "Mask" || key == "SMask") {
            const KPL::shared_ptr<IPDFReference> r = asReference(value);
            if (!r || masks->insert(keyOf(r)).second)
                if (const KPL::shared_ptr<IPDFDictionary> mask = objectSource->resolveDictionary(value))
                    unpackImageXObjectExtras(mask, store, masks, depth + 1);
        }
        // Mask and SMask are in this list because the step above walks into them for their own
        // extra entries. They are not copied as values.
        if (inList(key, {"Type", "Subtype", "Width", "Height", "ColorSpace", "BitsPerComponent", "Intent",
                         "ImageMask", "Mask", "Decode", "Interpolate", "Alternates", "SMask", "SMaskInData", "Name",
                         "StructParent", "Matte", "OC", "Length", "Filter", "DecodeParms", "F", "FFilter",
                         "FDecodeParms", "DL"}))
            continue;
        if (value && value->containsReferences()) copyObject(value, store, true, false, nullptr);
    }
}

// --- Document unpacking ---------------------------------------------------------------------

CDocumentObjectUnpacker::CDocumentObjectUnpacker(const KPL::shared_ptr<ITulnOrvo>& f,
                                                 const KPL::shared_ptr<IAbort>& abort,
                                                 const KPL::shared_ptr<IPdfObjectSource>& source,
                                                 const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog,
                                                 uint64_t context)
    : m_domCatalog(domCatalog) {
    // The constructor does all the work, and its order matters. The form comes first, so that
    // widgets lie in the stores of their fields. Named destinations come before the outline, whose
    // targets are looked up among them. The remaining catalog entries come last, when references
    // to the parts already unpacked can be answered with far references.
    init(f, abort, source, context);
    catalogStore = newStore();
    objectStore = catalogStore;
    threadsStore = newStore();
    const KPL::shared_ptr<IPDFDictionary> catalog = objectSource->getCatalogDictionary();
    // Without a catalog the unpacker stays usable but empty: the catalog store exists and has no
    // root, and the members filled further down keep their initial state.
    if (!catalog) return;
    const KPL::shared_ptr<IPDFDictionary> newCatalog = IPDFDictionary::create(factory.get(), catalog->getLength());
    if (!newCatalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IPDFReference> rootReference = objectSource->getRootReference();
    if (rootReference) {
        // Registered before anything is copied, so that an object pointing back to the catalog
        // gets a reference to this store and does not cause a second copy. The root set below is
        // filled in place by the later steps.
        storeByReference[keyOf(rootReference)] = catalogStore;
        KPL::shared_ptr<IPDFReference> r = rootReference;
        catalogStore->reserveReference(r);
    }
    catalogStore->setRoot(newCatalog, rootReference);

    if (const KPL::shared_ptr<IPDFObject> form = catalog->get("AcroForm")) {
        // A damaged form costs the document its form; its widgets stay annotations of their pages.
        try {
            unpackAcroForm(form);
        } catch (const KPL::IKPLError& e) {
            const int code = e.getErrorCode();
            if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
            // The stores of the form and their entries in storeByReference must go together.
            // Otherwise objects copied later would be answered with far references into stores
            // that no longer belong to the result.
            dropFormStores();
            KPL::reportWarning("TulnOrvo::CDocumentObjectUnpacker::unpackAcroForm",
                               "The interactive form could not be read (error %d); the document is read without it",
                               code);
        }
    }
    if (const KPL::shared_ptr<IPDFObject> intents = catalog->get("OutputIntents"))
        unpackOutputIntents(intents, outputIntents);
    if (const KPL::shared_ptr<IPDFDictionary> dests = objectSource->resolveDictionary(catalog->get("Dests"))) {
        for (uint32_t slot = 0; slot < dests->getLength(); ++slot) {
            const KPL::shared_ptr<IPDFObject> v = dests->getValue(slot);
            // A destination, thread list or label tree the file lacks is left
            // out: navigation data pointing nowhere must not cost the pages.
            if (!v || isMissingObject(v)) continue;
            // Each destination gets a store of its own, and the whole-graph list keeps it from
            // leaning on copies in other stores. The store is kept even if no target can be made
            // from the value; the name is then just missing from dictionaryDestinationTargets.
            KPL::shared_ptr<CObjectStore> store = newStore();
            unpackRootObject(v, store, &CIndependentCopyDescriptor::forKeyList(kWholeGraphKeys));
            const std::string key = textOf(dests->getKey(slot));
            dictionaryDestinations[key] = store;
            if (KPL::shared_ptr<KPL::IDOMPageRectTarget> t = namedTargetOf(v, key))
                dictionaryDestinationTargets[key] = t;
        }
    }
    if (const KPL::shared_ptr<IPDFObject> names = catalog->get("Names")) unpackNames(newCatalog, names);
    if (const KPL::shared_ptr<IPDFObject> oc = catalog->get("OCProperties")) {
        unpackOptionalContent(oc);
        if (optionalContentStore) {
            try {
                // Vectors of CObjectStore pointers do not convert to vectors of interface
                // pointers, even though the pointers do, so the elements are moved over one at a
                // time.
                auto plain = [](const KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1>& stores) {
                    KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1> out;
                    for (const auto& s : stores) out.push_back(s);
                    return out;
                };
                optionalContent = IOptionalContent::create(factory, optionalContentStore, plain(groupStores),
                                                           plain(usageStores), plain(usageApplicationStores),
                                                           plain(configurationStores));
            } catch (const KPL::IKPLError& e) {
                // Unusable optional content: the document is read without it.
                if (e.getErrorCode() != KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT) throw;
            }
        }
    }
    if (const KPL::shared_ptr<IPDFObject> outlines = catalog->get("Outlines")) {
        // The outline is kept in two forms: a raw copy in its own store, and the tree of DOM nodes
        // built below if a DOM catalog was given. The raw copy is made outside the try block, so
        // an error there is not treated as a broken outline.
        unpackIntoOwnStore(outlines, outlineStore);
        // A broken outline costs the document its bookmarks, not its pages.
        if (m_domCatalog) {
            try {
                unpackOutlines(m_domCatalog, outlines);
            } catch (const KPL::IKPLError& e) {
                const int code = e.getErrorCode();
                if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
                // Drops the tree built so far, because a half-read outline would look like a
                // complete one.
                outline.reset();
                KPL::reportWarning("TulnOrvo::CDocumentObjectUnpacker::unpackOutlines",
                                   "The outline could not be read (error %d); the document is read without it", code);
            }
        }
    }
    if (const KPL::shared_ptr<IPDFObject> structure = catalog->get("StructTreeRoot")) {
        // A damaged structure tree costs the document its structure, not its pages.
        try {
            unpackLogicalStructure(catalog, structure);
        } catch (const KPL::IKPLError& e) {
            const int code = e.getErrorCode();
            if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
            // The error may have come after part of the tree was unpacked. Clearing the root store
            // makes makeDocumentStructure return nothing, as for a document without a structure
            // tree.
            structureStore.reset();
            structureElementStores.clear();
            KPL::reportWarning("TulnOrvo::CDocumentObjectUnpacker::unpackLogicalStructure",
                               "The structure tree could not be read (error %d); the document is read without it",
                               code);
        }
    }
    if (const KPL::shared_ptr<IPDFObject> threads = catalog->get("Threads"); threads && !isMissingObject(threads))
        unpackRootObject(threads, threadsStore, nullptr);
    if (const KPL::shared_ptr<IPDFObject> labels = catalog->get("PageLabels"); labels && !isMissingObject(labels)) {
        // Made only if the labels exist, so a null pageLabelsStore means that the document has
        // none. The threads store is different: it is created at the start and merely has no root
        // when there are no threads.
        pageLabelsStore = newStore();
        unpackRootObject(labels, pageLabelsStore, nullptr);
    }
    // These entries are not copied by the loop below. Those with stores of their own stay out of
    // the new catalog, Names was put there by unpackNames, and Pages is left out so that the page
    // tree is not pulled in. OutputIntents is not in the list and is therefore both read as
    // intents and copied.
    static const char* const kOwnWays[] = {"AcroForm", "Threads", "Pages",      "OCProperties", "Outlines",
                                           "StructTreeRoot", "Names", "Dests", "PageLabels"};
    for (uint32_t slot = 0; slot < catalog->getLength(); ++slot) {
        const std::string key = textOf(catalog->getKey(slot));
        if (key.empty() || std::find_if(std::begin(kOwnWays), std::end(kOwnWays),
                                        [&](const char* k) { return key == k; }) != std::end(kOwnWays))
            continue;
        copyEntry(newCatalog, catalog, key, catalogStore, true, false, nullptr);
    }
}

// --- Outline and targets --------------------------------------------------------------------

namespace {

// These two codes say something about the program or the job and not about the file. The places
// that go on without a damaged part must let them through.
bool isPanicOrAbort(const KPL::IKPLError& e) {
    return e.getErrorCode() == KPL::KPL_ERR_PANIC || e.getErrorCode() == KPL::KPL_ERR_JOB_ABORTED;
}

[[noreturn]] void tooDeep(int line) {
    KPL::CKPLError e(KPL::KPL_ERR_INVALID_PDF_OBJECT, kPlace, line);
    e.setParameterUTF8(1, "outline nested too deeply");
    throw e;
}

// If the object is missing or not numeric, out is not written, so the caller's starting value
// stands. The outline colour depends on this for its zeros.
bool numberOf(const KPL::shared_ptr<IPDFObject>& o, double& out) {
    return o && (o->getType() == ePDFInteger || o->getType() == ePDFReal) && o->getDouble(out);
}

}  // namespace

// A reference is known by its object number and generation (fetching may
// give a new object each time); a direct object by itself, kept alive so
// that its address is not reused while the walk runs.
bool CVisitedObjects::firstVisit(const KPL::shared_ptr<IPDFObject>& entry) {
    if (const KPL::shared_ptr<IPDFReference> r = asReference(entry)) return m_references.insert(keyOf(r)).second;
    return m_direct.emplace(entry.get(), entry).second;
}

namespace {

}  // namespace

KPL::shared_ptr<KPL::IDOMPageRectTarget> CDocumentObjectUnpacker::namedTargetOf(const KPL::shared_ptr<IPDFObject>& value,
                                                                               const std::string& key) {
    // A null result means that the name gets no target, whether for lack of a DOM catalog or
    // because the destination is unusable. The caller keeps the raw copy in both cases.
    if (!m_domCatalog) return nullptr;
    try {
        return createNamedDestinationTarget(m_domCatalog, objectSource->resolve(value));
    } catch (const KPL::IKPLError& e) {
        if (isPanicOrAbort(e)) throw;
        // The key comes from the file and may hold arbitrary bytes, so it is put into the message
        // only if it is valid UTF-8.
        KPL::reportWarning("TulnOrvo::CDocumentObjectUnpacker::createNamedDestinationTarget",
                           "The target of the named destination %s could not be made (error %d); it has none",
                           KPL::isValidUTF8(key) ? key.c_str() : "(not UTF-8)", e.getErrorCode());
        return nullptr;
    }
}

void CDocumentObjectUnpacker::unpackOutlines(const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog,
                                             const KPL::shared_ptr<IPDFObject>& entry) {
    if (!entry) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFDictionary> outlines = objectSource->resolveDictionary(entry);
    if (!outlines) return;
    outline = KPL::createInstance<KPL::IDOMOutline>(factory.get(), KPL::DOMClassID::CDOMOutline);
    if (!outline) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!outline->setLanguage(u"und")) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<KPL::IDOMOutlineTree> tree = outline->getTree();
    if (!tree) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<KPL::IDOMOutlineTreeNode> top = tree->getRoot();
    if (!top) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<KPL::IDOMOutlineEntry> empty = KPL::IDOMOutlineEntry::create(factory.get());
    if (!empty) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // The root node stands for the outline as a whole and shows nothing itself, but it gets an
    // empty entry as its value. The top-level items are attached beneath it.
    top->setValue(empty);
    // Every item is built once: one that comes round again ends its chain.
    CVisitedObjects built;
    // The outline dictionary counts as visited from the start, so an item that links back to it
    // ends the chain and does not become its own ancestor.
    built.firstVisit(entry);
    m_outlineItems = &built;
    // m_outlineItems points to a local variable. The destructor clears the pointer on leaving the
    // method, also when an item throws, so it cannot outlive the set.
    struct CReset {
        CVisitedObjects*& items;
        ~CReset() { items = nullptr; }
    } reset{m_outlineItems};
    // Siblings are followed in a loop and children by recursion. A long list of items therefore
    // uses no stack, and only real nesting counts towards the depth limit. A link that was met
    // before or does not lead to a dictionary ends the list, keeping the items read so far.
    for (KPL::shared_ptr<IPDFObject> link = outlines->get("First"); link && built.firstVisit(link);) {
        checkAbort();
        const KPL::shared_ptr<IPDFDictionary> item = objectSource->resolveDictionary(link);
        if (!item) break;
        unpackOutlineItem(domCatalog, item, top, 1);
        link = item->get("Next");
    }
}

void CDocumentObjectUnpacker::unpackOutlineItem(const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog,
                                                const KPL::shared_ptr<IPDFDictionary>& item,
                                                const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& parent, int depth) {
    if (!domCatalog || !item || !parent) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (depth > kMaxOutlineDepth) tooDeep(__LINE__);
    const KPL::shared_ptr<KPL::IDOMOutlineEntry> entry = KPL::IDOMOutlineEntry::create(factory.get());
    if (!entry) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<KPL::IDOMOutlineNode> node = KPL::IDOMOutlineNode::create(factory.get());
    if (!node) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    node->setValue(entry);
    if (const KPL::shared_ptr<IPDFObject> title = objectSource->resolve(item->get("Title"));
        title && title->getType() == ePDFString) {
        const KPL::KPLSysString utf8 = KPL::dynamicCast<IPDFString>(title)->getUTF8Text();
        if (!entry->setDescription(UTF8StringToU16String(utf8))) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    if (const KPL::shared_ptr<IPDFObject> flags = objectSource->resolve(item->get("F"));
        flags && flags->getType() == ePDFInteger)
        entry->setStyle(KPL::dynamicCast<IPDFInteger>(flags)->getValue());
    if (const KPL::shared_ptr<IPDFObject> c = objectSource->resolve(item->get("C")); c && c->getType() == ePDFArray) {
        const KPL::shared_ptr<IPDFArray> array = KPL::dynamicCast<IPDFArray>(c);
        // A colour with another number of components is ignored. With three, a component that is
        // not a number stays 0 and does not spoil the other two.
        if (array->getSize() == 3) {
            double rgb[3] = {0, 0, 0};
            for (uint32_t i = 0; i < 3; ++i) numberOf(objectSource->resolve(array->get(i)), rgb[i]);
            const KPL::shared_ptr<KPL::IDOMColor> colour = KPL::IDOMColor::createWith3Components(
                factory.get(), KPL::IDOMColorSpaceDeviceRGB::create(factory.get()), 1.0, rgb[0], rgb[1], rgb[2]);
            if (!colour || !entry->setColor(colour)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
    }
    if (const KPL::shared_ptr<KPL::IDOMTarget> target = createTarget(domCatalog, item))
        if (!entry->setTarget(target)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    entry->setOpen(true);
    if (!parent->appendChild(node)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The set is shared by all levels, so an item named from two places appears where it was met
    // first. The null test below allows for a call made while unpackOutlines is not running.
    CVisitedObjects* built = m_outlineItems;
    for (KPL::shared_ptr<IPDFObject> link = item->get("First"); link && (!built || built->firstVisit(link));) {
        checkAbort();
        const KPL::shared_ptr<IPDFDictionary> child = objectSource->resolveDictionary(link);
        if (!child) break;
        unpackOutlineItem(domCatalog, child, node, depth + 1);
        link = child->get("Next");
    }
    // Replaces the open state set above if Count is an integer: 3 leaves the item open, 0 and -3
    // close it. Without a Count the item stays open.
    if (const KPL::shared_ptr<IPDFObject> count = objectSource->resolve(item->get("Count"));
        count && count->getType() == ePDFInteger)
        entry->setOpen(KPL::dynamicCast<IPDFInteger>(count)->getValue() > 0);
}

KPL::shared_ptr<KPL::IDOMTarget> CDocumentObjectUnpacker::createTarget(const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog,
                                                                      const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    if (!domCatalog || !dictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Dest takes precedence over the action. If it is present but gives no target, the action is
    // not tried instead, and null means an entry that leads nowhere.
    if (const KPL::shared_ptr<IPDFObject> dest = objectSource->resolve(dictionary->get("Dest")))
        return createDestinationTarget(domCatalog, dest);
    if (const KPL::shared_ptr<IPDFDictionary> action = objectSource->resolveDictionary(dictionary->get("A")))
        return createActionTarget(domCatalog, action);
    return nullptr;
}

KPL::shared_ptr<KPL::IDOMPageRectTarget> CDocumentObjectUnpacker::createNamedDestinationTarget(
    const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog, const KPL::shared_ptr<IPDFObject>& value) {
    if (!domCatalog || !value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IDOMTarget> target;
    // A named destination is either the array itself or a dictionary with the array under D. Other
    // types leave the target null. The cast at the end also gives null for a target that is not a
    // page rectangle.
    if (value->getType() == ePDFArray) {
        target = createDestinationTarget(domCatalog, value);
    } else if (value->getType() == ePDFDictionary) {
        if (const KPL::shared_ptr<IPDFObject> d =
                objectSource->resolve(KPL::dynamicCast<IPDFDictionary>(value)->get("D")))
            target = createDestinationTarget(domCatalog, d);
    }
    return KPL::dynamicCast<KPL::IDOMPageRectTarget>(target);
}

KPL::shared_ptr<KPL::IDOMTarget> CDocumentObjectUnpacker::createDestinationTarget(
    const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog, const KPL::shared_ptr<IPDFObject>& destination) {
    if (!domCatalog || !destination) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Strings are looked up among the names of the name tree and names among those of the Dests
    // dictionary. Both maps are filled by the constructor, so a lookup made while they are still
    // being built finds just the names entered before it.
    if (destination->getType() == ePDFString) {
        auto it = nameTreeDestinationTargets.find(textOf(destination));
        return it == nameTreeDestinationTargets.end() ? nullptr : it->second;
    }
    if (destination->getType() == ePDFName) {
        auto it = dictionaryDestinationTargets.find(textOf(destination));
        return it == dictionaryDestinationTargets.end() ? nullptr : it->second;
    }
    if (destination->getType() != ePDFArray) return nullptr;
    const KPL::shared_ptr<IPDFArray> array = KPL::dynamicCast<IPDFArray>(destination);
    KPL::shared_ptr<IPDFReference> page;
    std::string fit;
    try {
        if (array->getSize() < 2) return nullptr;
        const KPL::shared_ptr<IPDFObject> first = array->get(0);
        if (first && first->getType() == ePDFReference) {
            page = KPL::dynamicCast<IPDFReference>(first);
        } else if (first && first->getType() == ePDFFarReference) {
            const PDFFarReferenceId& id = KPL::dynamicCast<IPDFFarReference>(first)->getFarReference();
            // A far reference is accepted only if it names an object of this document; a store's
            // own context would make the object number meaningless here. It is turned into a plain
            // reference so that the code below needs to know one kind.
            if (id.storeWord1 != documentContext || id.storeWord2 != documentContext)
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            page = IPDFReference::create(PDFReferenceId{id.objectNumber, id.generation});
        }
        const KPL::shared_ptr<IPDFObject> type = objectSource->resolve(array->get(1));
        if (type && type->getType() == ePDFName) fit = textOf(type);
    } catch (const KPL::IKPLError& e) {
        // With no page found yet, an undefined error comes from the page entry itself and is
        // passed on, as is a panic. Other errors at this stage merely mean that the destination
        // has no target.
        if (e.getErrorCode() == KPL::KPL_ERR_PANIC || (e.getErrorCode() == KPL::KPL_ERR_UNDEFINED && !page)) throw;
        return nullptr;
    }
    if (!page || fit.empty()) return nullptr;
    KPL::shared_ptr<KPL::IDOMPageRectTarget> target =
        KPL::createInstance<KPL::IDOMPageRectTarget>(factory.get(), KPL::DOMClassID::CDOMPageRectTarget);
    if (!target) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    const uint64_t id = domCatalog->findIdForObjectRef(page->getObjectNumber(), page->getGeneration(), true);
    // The page dictionary: a Page, its box inherited through at most 64 parents.
    const KPL::shared_ptr<IPDFDictionary> pageDictionary = objectSource->resolveDictionary(page);
    if (!pageDictionary) return nullptr;
    const KPL::shared_ptr<IPDFObject> kind = objectSource->resolve(pageDictionary->get("Type"));
    // A dictionary with a Type must say Page. One without a Type is accepted if it has a Parent,
    // as a page in a page tree does.
    if (kind ? textOf(kind) != "Page" : !pageDictionary->get("Parent")) return nullptr;
    target->setPage(id);
    KPL::shared_ptr<IPDFArray> box;
    CVisitedObjects seen;
    seen.firstVisit(page);
    int level = 0;
    // Climbs from the page to its ancestors until a MediaBox is found, as the box may be
    // inherited. Both the visited set and the level counter end the climb if the Parent links form
    // a loop or go on too long, and then there is no target.
    for (KPL::shared_ptr<IPDFDictionary> d = pageDictionary; d && ++level <= 64;) {
        const KPL::shared_ptr<IPDFObject> b = objectSource->resolve(d->get("MediaBox"));
        if (b && b->getType() == ePDFArray) {
            box = KPL::dynamicCast<IPDFArray>(b);
            break;
        }
        const KPL::shared_ptr<IPDFObject> parent = d->get("Parent");
        if (!parent || !seen.firstVisit(parent)) break;
        d = objectSource->resolveDictionary(parent);
    }
    if (!box || box->getSize() < 4) return nullptr;
    double c[4];
    for (uint32_t i = 0; i < 4; ++i)
        if (!numberOf(objectSource->resolve(box->get(i)), c[i])) return nullptr;
    // The box may give any two opposite corners, so the smaller values are taken as the origin.
    // [612 792 0 0] gives x0 = 0, y0 = 0 and h = 792, the same as [0 0 612 792].
    const double x0 = std::min(c[0], c[2]), y0 = std::min(c[1], c[3]), h = std::max(c[1], c[3]) - y0;
    double unit = 1;
    if (!numberOf(objectSource->resolve(pageDictionary->get("UserUnit")), unit)) unit = 1;
    // Turns the page's units into units of 1/96 inch. With a UserUnit of 1, 72 units become 96;
    // with a UserUnit of 2 they become 192.
    const double scale = unit * 96.0 / 72.0;
    // An operand that is missing or not a number, such as null, gives false, and the coordinate
    // built from it stays unset. That is different from 0, which would be a real position.
    auto element = [&](uint32_t i, double& out) { return i < array->getSize() && numberOf(array->get(i), out); };
    auto xAt = [&](uint32_t i) {
        KPL::DOMOptionalValue v;
        double x;
        if (element(i, x)) v.value = (x - x0) * scale, v.unset = false;
        return v;
    };
    auto yAt = [&](uint32_t i) {
        KPL::DOMOptionalValue v;
        double y;
        // PDF measures upwards from the bottom edge and the target downwards from the top, so the
        // value is mirrored at the page height. On a page 792 high, y = 720 gives (792 - 720) * 96
        // / 72 = 96.
        if (element(i, y)) v.value = (h - (y - y0)) * scale, v.unset = false;
        return v;
    };
    static const char* const kFits[] = {"XYZ", "Fit", "FitH", "FitV", "FitR", "FitB", "FitBH", "FitBV"};
    // The number is the position in kFits counted from 1, so XYZ is 1, FitR is 5 and FitBV is 8.
    // The cases below depend on the order of that table, and 0 is left for a name that is not in
    // it.
    int32_t fitKind = 0;
    for (int32_t i = 0; i < 8; ++i)
        if (fit == kFits[i]) fitKind = i + 1;
    if (fitKind == 0) return nullptr;
    target->setFitKind(fitKind);
    switch (fitKind) {
        case 1: {
            // The operands are left, top and zoom at the places 2, 3 and 4. A missing zoom becomes
            // 0, while a missing left or top stays unset.
            double zoom = 0;
            if (!element(4, zoom)) zoom = 0;
            target->setZoom(zoom);
            target->setLeft(xAt(2));
            target->setTop(yAt(3));
            break;
        }
        // FitH and FitBH give a top position, FitV and FitBV below a left one, each at place 2.
        // The other edges are not touched.
        case 3:
        case 7:
            target->setTop(yAt(2));
            break;
        case 4:
        case 8:
            target->setLeft(xAt(2));
            break;
        // The file gives left, bottom, right and top at the places 2 to 5, so top is read from 5
        // and bottom from 3.
        case 5:
            target->setLeft(xAt(2));
            target->setTop(yAt(5));
            target->setRight(xAt(4));
            target->setBottom(yAt(3));
            break;
        default:
            break;
    }
    return target;
}

KPL::shared_ptr<KPL::IDOMTarget> CDocumentObjectUnpacker::createActionTarget(
    const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog, const KPL::shared_ptr<IPDFDictionary>& first) {
    if (!domCatalog || !first) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IDOMActionArray> chain;
    // The action array is made only if there is a following action. A single action is returned as
    // its own target, so callers can get either a plain target or an array.
    if (objectSource->resolveDictionary(first->get("Next"))) {
        chain = KPL::createInstance<KPL::IDOMActionArray>(factory.get(), KPL::DOMClassID::CDOMActionArray);
        if (!chain) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    // An action met again ends the chain; so does a chain longer than the walk's bound.
    CVisitedObjects seen;
    KPL::shared_ptr<IPDFObject> link = first;
    size_t steps = 0;
    for (KPL::shared_ptr<IPDFDictionary> action = first; action;) {
        checkAbort();
        // Ends the chain with the steps collected so far. Running past the bound is treated
        // differently: it raises an error, since the actions are then still new and the chain
        // would be cut at an arbitrary place.
        if (!seen.firstVisit(link)) break;
        if (++steps > size_t(kMaxOutlineDepth)) tooDeep(__LINE__);
        const KPL::shared_ptr<IPDFObject> s = objectSource->resolve(action->get("S"));
        // An action that cannot be turned into a target gives up the whole chain, including the
        // steps already collected. The same holds for the other null returns in this loop.
        if (!s || s->getType() != ePDFName) return nullptr;
        const std::string type = textOf(s);
        KPL::shared_ptr<KPL::IDOMTarget> step;
        if (type == "GoTo") {
            const KPL::shared_ptr<IPDFObject> d = objectSource->resolve(action->get("D"));
            if (!d) return nullptr;
            step = createDestinationTarget(domCatalog, d);
        } else if (type == "URI") {
            const KPL::shared_ptr<IPDFObject> uri = objectSource->resolve(action->get("URI"));
            if (!uri || uri->getType() != ePDFString) return nullptr;
            std::string address = textOf(uri);
            // An address without a colon has no scheme and would otherwise be taken for a relative
            // one, so it is given a scheme here.
            if (address.find(':') == std::string::npos) address.insert(0, "http://");
            const KPL::shared_ptr<IPDFObject> isMap = objectSource->resolve(action->get("IsMap"));
            const bool map = isMap && isMap->getType() == ePDFBoolean && KPL::dynamicCast<IPDFBoolean>(isMap)->getValue();
            KPL::shared_ptr<KPL::IDOMExternalTarget> external =
                KPL::createInstance<KPL::IDOMExternalTarget>(factory.get(), KPL::DOMClassID::CDOMExternalTarget);
            if (!external) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
            external->setAddress(address);
            external->setValue(map ? 1 : 0);
            step = external;
        } else if (type == "Launch") {
            if (const KPL::shared_ptr<IPDFDictionary> spec = objectSource->resolveDictionary(action->get("F"))) {
                std::string name;
                if (const KPL::shared_ptr<IPDFObject> uf = objectSource->resolve(spec->get("UF"));
                    uf && uf->getType() == ePDFString) {
                    try {
                        name = std::string(KPL::dynamicCast<IPDFString>(uf)->getUTF8Text());
                    } catch (const KPL::IKPLError& e) {
                        if (isPanicOrAbort(e)) throw;
                        name.clear();
                    }
                }
                // Used if UF is absent, empty or cannot be converted. The encoding of F is not
                // known here, so bytes outside 1 to 127 are dropped: the bytes 61 E9 62 give "ab".
                if (name.empty())
                    for (char ch : bytesOf(objectSource->resolve(spec->get("F"))))
                        if (uint8_t(ch) >= 1 && uint8_t(ch) <= 127) name.push_back(ch);
                KPL::KPLSysString uri;
                bool exists = false;
                // A name that is empty or cannot be made into a URI leaves step null, and the
                // action then has no target.
                if (!name.empty() && KPL::IFileSpecAsFileReference::resolveToURI(uri, name, exists, KPL::KPLString(), false)) {
                    KPL::shared_ptr<KPL::IDOMExternalTarget> external =
                        KPL::createInstance<KPL::IDOMExternalTarget>(factory.get(), KPL::DOMClassID::CDOMExternalTarget);
                    if (!external) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
                    external->setAddress(std::string_view(uri.data(), uri.size()));
                    step = external;
                }
            }
        }
        if (!step) return nullptr;
        // Without a following action there is no array, so the first step is the result and the
        // loop ends in its first round.
        if (!chain) return step;
        if (!chain->appendAction(step)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        link = action->get("Next");
        action = objectSource->resolveDictionary(link);
    }
    return chain;
}

// --- Interactive form -----------------------------------------------------------------------

namespace {

// Field trees nest this deep at most; deeper is error 2 (the form is dropped).
constexpr int kMaxFormFieldDepth = 512;

}  // namespace

void CDocumentObjectUnpacker::dropFormStores() {
    // The addresses are collected while the stores are still held. The map entries are then
    // matched by address, and the stores are released last, so no address can be reused by another
    // store in between.
    std::set<const CObjectStore*> dropped;
    if (formStore) dropped.insert(formStore.get());
    for (const auto& s : formFieldStores) dropped.insert(s.get());
    for (auto it = storeByReference.begin(); it != storeByReference.end();)
        it = dropped.count(it->second.get()) ? storeByReference.erase(it) : std::next(it);
    formStore.reset();
    formFieldStores.clear();
}

void CDocumentObjectUnpacker::unpackAcroForm(const KPL::shared_ptr<IPDFObject>& entry) {
    if (!entry) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IPDFDictionary> copy;
    const KPL::shared_ptr<IPDFDictionary> source =
        rootedCopy(entry, "TulnOrvo::CDocumentObjectUnpacker::unpackAcroForm",
                   "AcroForm entry not a reachable dictionary. Attempting to continue.", formStore, copy);
    // If the entry is not a dictionary, formStore stays null and makeDocumentForm returns nothing.
    // The warning was already given by rootedCopy.
    if (!source) return;
    if (const KPL::shared_ptr<IPDFObject> fields = source->get("Fields")) {
        const KPL::shared_ptr<IPDFReference> fieldsReference = asReference(fields);
        const KPL::shared_ptr<IPDFObject> array = fieldsReference ? fetch(fieldsReference) : fields;
        if (array && array->getType() == ePDFArray) {
            const auto newFields = IPDFArray::create(0, false);
            if (!newFields) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
            // The empty array is put into the form first and filled afterwards through the shared
            // pointer. If the file keeps the array as an object of its own, the same array is also
            // entered under that number, so that other references to it lead to the rewritten
            // list.
            copy->put("Fields", newFields);
            if (fieldsReference) {
                KPL::shared_ptr<IPDFReference> r = fieldsReference;
                formStore->reserveReference(r);
                formStore->setObject(newFields, fieldsReference, false);
                storeByReference[keyOf(fieldsReference)] = formStore;
            }
            const auto elements = KPL::dynamicCast<IPDFArray>(array);
            for (uint32_t i = 0; i < elements->getSize(); ++i) {
                const KPL::shared_ptr<IPDFObject> element = elements->get(i);
                if (element) newFields->append(unpackFormField(element, formStore));
            }
        }
    }
    // Done after the fields, so that an entry naming a field finds the store already made for it
    // and gets a far reference to it. Fields is skipped even if it was no array, and the copy then
    // has none.
    for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
        const std::string key = textOf(source->getKey(slot));
        if (key.empty() || key == "Fields") continue;
        copyEntry(copy, source, key, formStore, true, false, nullptr);
    }
}

KPL::shared_ptr<IPDFObject> CDocumentObjectUnpacker::unpackFormField(const KPL::shared_ptr<IPDFObject>& entry,
                                                                     const KPL::shared_ptr<CObjectStore>& target,
                                                                     int depth) {
    if (!entry || !target) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Fields nest by recursion, so a damaged tree must be stopped before it exhausts the stack.
    // The constructor catches the error and reads the document without the form.
    if (depth > kMaxFormFieldDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    if (reference) {
        checkAbort();
        // A field or widget met again (a tree that loops, or one kid in two
        // parents) names the copy already made.
        if (const KPL::shared_ptr<IPDFObject> done = fromStoreMap(reference, target))
            return done->getType() == ePDFReference ? KPL::shared_ptr<IPDFObject>(target->getFarReference(reference))
                                                    : done;
    }
    const KPL::shared_ptr<IPDFObject> value = reference ? fetch(reference) : entry;
    if (!isDictionary(value)) {
        KPL::reportWarningMessage("TulnOrvo::CDocumentObjectUnpacker::unpackFormField",
                                  "Non Dict found where AcroForm field dictionary expected. Preserving.");
        return copyObject(entry, target, true, false, nullptr);
    }
    const auto source = KPL::dynamicCast<IPDFDictionary>(value);
    // The test comes before the field handling, so a dictionary that is field and widget in one is
    // treated as a widget and gets no store of its own.
    if (isAnnotation(source)) {
        if (!reference) return copyObject(entry, target, true, false, nullptr);
        // The widget goes into its field's store, named by a far reference as fields are.
        storeByReference[keyOf(reference)] = target;
        KPL::shared_ptr<IPDFReference> r = reference;
        target->reserveReference(r);
        // The number is mapped and holds a null before the copy starts. References back to the
        // widget, made while its entries are copied, are then answered from the map instead of
        // starting another copy.
        target->setObject(sharedNull, reference, false);
        target->setObject(copyObject(value, target, true, false, nullptr), reference, false);
        return target->getFarReference(reference);
    }
    KPL::shared_ptr<IPDFDictionary> copy;
    // The field is registered before its kids are unpacked, so a Parent entry in a kid leads to
    // this store by a far reference instead of copying the field again.
    const KPL::shared_ptr<CObjectStore> store = rootedStore(reference, source->getLength(), copy);
    formFieldStores.push_back(store);
    if (const KPL::shared_ptr<IPDFObject> kids = source->get("Kids")) {
        const KPL::shared_ptr<IPDFReference> kidsReference = asReference(kids);
        const KPL::shared_ptr<IPDFObject> array = kidsReference ? fetch(kidsReference) : kids;
        // Kids that are not an array raise an error, which costs the document its form. A Fields
        // entry of the wrong type is milder and is just left out.
        if (!array || array->getType() != ePDFArray) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const auto newKids = IPDFArray::create(0, false);
        if (!newKids) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        copy->put("Kids", newKids);
        if (kidsReference && !store->contains(kidsReference)) {
            KPL::shared_ptr<IPDFReference> r = kidsReference;
            store->reserveReference(r);
            store->setObject(newKids, kidsReference, false);
            storeByReference[keyOf(kidsReference)] = store;
        }
        const auto elements = KPL::dynamicCast<IPDFArray>(array);
        for (uint32_t i = 0; i < elements->getSize(); ++i) {
            const KPL::shared_ptr<IPDFObject> element = elements->get(i);
            // Passing this field's store as the target puts widgets among the kids into it. Kids
            // that are fields make stores of their own, and here only their far references are
            // kept.
            if (element) newKids->append(unpackFormField(element, store, depth + 1));
        }
    }
    for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
        const std::string key = textOf(source->getKey(slot));
        if (key.empty() || key == "Kids") continue;
        copyEntry(copy, source, key, store, true, false, nullptr);
    }
    return store->getRootReference();
}

// --- Logical structure ----------------------------------------------------------------------

namespace {

// K and Ref are missing because unpackStructElement rebuilds them. P is not listed either, so it
// is not independent: the link to the parent is answered with a far reference to the store already
// made for it, whereas an attribute under A is copied into the element's own store.
const char kStructElementKeys[] =
    "Type;S;ID;+A;  **;-A;+C;  **;-C;R;T;Lang;Alt;E;ActualText;+AF;  **;-AF;PhoneticAlphabet;Phoneme;";
const char* const kStructRootKeys[] = {"Type",       "ParentTreeNextKey",    "RoleMap", "ClassMap",
                                       "Namespaces", "PronunciationLexicon", "AF"};
// Element nesting a file may give; deeper is error 2.
constexpr int kMaxStructDepth = 1000;

}  // namespace

KPL::shared_ptr<IPDFDictionary> CDocumentObjectUnpacker::rootedCopy(const KPL::shared_ptr<IPDFObject>& entry,
                                                                    const char* function, const char* warning,
                                                                    KPL::shared_ptr<CObjectStore>& store,
                                                                    KPL::shared_ptr<IPDFDictionary>& copy) {
    // Returns the dictionary of the file, whose entries the caller still has to copy, and hands
    // back the new store and its empty root through store and copy. If the entry is no dictionary,
    // null is returned and both are left untouched.
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    const KPL::shared_ptr<IPDFObject> value = reference ? fetch(reference) : entry;
    if (!isDictionary(value)) {
        KPL::reportWarningMessage(function, warning);
        return nullptr;
    }
    const auto source = KPL::dynamicCast<IPDFDictionary>(value);
    store = rootedStore(reference, source->getLength(), copy);
    return source;
}

KPL::shared_ptr<CObjectStore> CDocumentObjectUnpacker::rootedStore(const KPL::shared_ptr<IPDFReference>& reference,
                                                                  uint32_t length,
                                                                  KPL::shared_ptr<IPDFDictionary>& copy) {
    const KPL::shared_ptr<CObjectStore> store = newStore();
    copy = IPDFDictionary::create(factory.get(), length);
    if (!copy) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    if (reference) {
        KPL::shared_ptr<IPDFReference> r = reference;
        store->reserveReference(r);
        // Registered before the caller copies anything below the root, so that references back to
        // it are answered from the map. A direct entry has no number; its root cannot be referred
        // to from the file and is not registered.
        storeByReference[keyOf(reference)] = store;
    }
    store->setRoot(copy, reference);
    return store;
}

void CDocumentObjectUnpacker::unpackLogicalStructure(const KPL::shared_ptr<IPDFDictionary>& catalog,
                                                     const KPL::shared_ptr<IPDFObject>& entry) {
    if (!entry || !catalog) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IPDFDictionary> copy;
    const KPL::shared_ptr<IPDFDictionary> source =
        rootedCopy(entry, "TulnOrvo::CDocumentObjectUnpacker::unpackLogicalStructure",
                   "StructTreeRoot entry not a reachable dictionary. Attempting to continue.", structureStore, copy);
    if (!source) return;
    // These entries go first and are copied independently, so that the structure store holds its
    // own role map, class map and the like. Keys the file lacks are skipped by copyEntry.
    for (const char* key : kStructRootKeys) copyEntry(copy, source, key, structureStore, true, true, nullptr);
    if (const KPL::shared_ptr<IPDFObject> k = source->get("K")) {
        const KPL::shared_ptr<IPDFReference> kr = asReference(k);
        const KPL::shared_ptr<IPDFObject> kv = kr ? fetch(kr) : k;
        // K may be one element or an array of them, directly or by reference. Elements go into
        // stores of their own, and the root keeps their far references.
        if (kv && kv->getType() == ePDFArray) {
            KPL::shared_ptr<IPDFObject> out;
            copyArray(k, structureStore, out,
                      [&](const KPL::shared_ptr<IPDFObject>& e) { return unpackStructElement(catalog, e); });
            copy->put("K", out);
        } else if (isDictionary(kv)) {
            copy->put("K", unpackStructElement(catalog, k));
        }
    }
    if (const KPL::shared_ptr<IPDFObject> tree = source->get("ParentTree")) {
        // Copied after K, when storeByReference already knows the stores of the elements that the
        // tree's entries point to. Arrays that ended up in other stores are brought over by
        // fixParentTree afterwards.
        CNameNumberTreeCopyDescriptor descriptor;
        const KPL::shared_ptr<IPDFObject> treeCopy = copyObject(tree, structureStore, true, true, &descriptor);
        if (!treeCopy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        copy->put("ParentTree", treeCopy);
        // The copy may be a plain reference into structureStore, so it is resolved there to reach
        // the dictionary to be changed.
        if (const KPL::shared_ptr<IPDFObject> node = structureStore->resolve(treeCopy); isDictionary(node))
            fixParentTree(KPL::dynamicCast<IPDFDictionary>(node));
    }
    for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
        const std::string key = textOf(source->getKey(slot));
        // Entries copied by the steps above are recognised by being present already. K and
        // ParentTree are named explicitly, because they may have been left out on purpose and must
        // not come in as plain copies.
        if (key.empty() || key == "K" || key == "ParentTree" || copy->get(key)) continue;
        copyEntry(copy, source, key, structureStore, true, true, nullptr);
    }
}

KPL::shared_ptr<IPDFObject> CDocumentObjectUnpacker::unpackStructElement(const KPL::shared_ptr<IPDFDictionary>& catalog,
                                                                         const KPL::shared_ptr<IPDFObject>& entry,
                                                                         int depth) {
    if (!entry || !catalog) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (depth > kMaxStructDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    const KPL::shared_ptr<IPDFObject> value = reference ? fetch(reference) : entry;
    if (!isDictionary(value)) return sharedNull;
    if (reference) {
        auto it = storeByReference.find(keyOf(reference));
        // Being in the map is not enough, because the object may have been copied as an ordinary
        // part of another store. Only if it is that store's root, by number and generation, was it
        // unpacked as an element and can its far reference be used again.
        if (it != storeByReference.end() && it->second && it->second->hasRoot()) {
            const KPL::shared_ptr<IPDFFarReference> root = it->second->getRootReference();
            const PDFFarReferenceId& id = root->getFarReference();
            if (id.objectNumber == reference->getObjectNumber() && id.generation == reference->getGeneration())
                return root;
        }
    }
    const auto source = KPL::dynamicCast<IPDFDictionary>(value);
    const KPL::shared_ptr<CObjectStore> store = newStore();
    structureElementStores.push_back(store);
    const auto copy = IPDFDictionary::create(factory.get(), source->getLength());
    if (reference) {
        KPL::shared_ptr<IPDFReference> r = reference;
        store->reserveReference(r);
        // Registered with its root in place before the kids are visited. An element that names
        // itself or an ancestor among its kids then finds the test above fulfilled, which ends the
        // loop.
        storeByReference[keyOf(reference)] = store;
    }
    store->setRoot(copy, reference);
    if (const KPL::shared_ptr<IPDFObject> k = source->get("K")) {
        const KPL::shared_ptr<IPDFReference> kr = asReference(k);
        const KPL::shared_ptr<IPDFObject> kv = kr ? fetch(kr) : k;
        KPL::shared_ptr<IPDFObject> out;
        // K takes three forms: an array of kids, a single dictionary, or a bare integer that is
        // kept as it is. Other types are dropped from the copy.
        if (kv && kv->getType() == ePDFArray) {
            copyArray(k, store, out, [&](const KPL::shared_ptr<IPDFObject>& e) {
                return unpackStructKid(e, store, catalog, depth);
            });
            copy->put("K", out);
        } else if (isDictionary(kv)) {
            copy->put("K", unpackStructKid(k, store, catalog, depth));
        } else if (kv && kv->getType() == ePDFInteger) {
            copy->put("K", kv);
        }
    }
    // Ref points to other elements, which may not have been reached through K yet. They are
    // unpacked as elements here, so later visits find their stores. If Ref is not an array, it is
    // left out.
    if (const KPL::shared_ptr<IPDFObject> ref = source->get("Ref")) {
        KPL::shared_ptr<IPDFObject> out;
        if (copyArray(ref, store, out, [&](const KPL::shared_ptr<IPDFObject>& e) {
                return unpackStructElement(catalog, e, depth + 1);
            }))
            copy->put("Ref", out);
    }
    const IIndependentCopyDescriptor& keys = CIndependentCopyDescriptor::forKeyList(kStructElementKeys);
    for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
        const std::string key = textOf(source->getKey(slot));
        if (key.empty() || key == "K" || key == "Ref") continue;
        copyEntry(copy, source, key, store, true, keys.isIndependent(key), keys.getChild(key));
    }
    return store->getRootReference();
}

KPL::shared_ptr<IPDFObject> CDocumentObjectUnpacker::unpackStructKid(const KPL::shared_ptr<IPDFObject>& kid,
                                                                     const KPL::shared_ptr<CObjectStore>& store,
                                                                     const KPL::shared_ptr<IPDFDictionary>& catalog,
                                                                     int depth) {
    if (!store || !catalog || !kid) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFObject> value = resolve(kid);
    if (!value) return sharedNull;
    // An integer is the number of a piece of marked content on the page and has nothing to unpack.
    if (value->getType() == ePDFInteger) return copyObject(value, store, true, true, nullptr);
    if (value->getType() != ePDFDictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> type = resolve(KPL::dynamicCast<IPDFDictionary>(value)->get("Type"));
    // The Type decides: MCR and OBJR are references to content, StructElem or a missing Type means
    // a child element, and another name is copied unchanged. The depth goes up only for child
    // elements, as only they recurse.
    if (type && type->getType() == ePDFName) {
        const std::string name = textOf(type);
        if (name == "MCR") return unpackMarkedContentReference(kid, store, catalog, false);
        if (name == "OBJR") return unpackMarkedContentReference(kid, store, catalog, true);
        if (name != "StructElem") return copyObject(kid, store, true, true, nullptr);
    }
    return unpackStructElement(catalog, kid, depth + 1);
}

KPL::shared_ptr<IPDFObject> CDocumentObjectUnpacker::unpackMarkedContentReference(
    const KPL::shared_ptr<IPDFObject>& kid, const KPL::shared_ptr<CObjectStore>& store,
    const KPL::shared_ptr<IPDFDictionary>& catalog, bool objectReference) {
    if (!store || !catalog || !kid) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFReference> reference = asReference(kid);
    const KPL::shared_ptr<IPDFObject> value = resolve(kid);
    if (!isDictionary(value)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The same content reference met twice in one element is copied once. In a different store it
    // is copied again, so each element holds its own.
    if (reference && store->contains(reference)) return reference;
    const auto source = KPL::dynamicCast<IPDFDictionary>(value);
    const auto copy = IPDFDictionary::create(factory.get(), source->getLength());
    if (reference) {
        KPL::shared_ptr<IPDFReference> r = reference;
        store->reserveReference(r);
        store->setObject(copy, reference, false);
        storeByReference[keyOf(reference)] = store;
    }
    for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
        const KPL::shared_ptr<IPDFName> keyName = source->getKey(slot);
        const KPL::shared_ptr<IPDFObject> entry = source->getValue(slot);
        const std::string key = textOf(keyName);
        if (key.empty() || !entry) continue;
        if (objectReference && key == "Obj") {
            // The object belongs to the page, for instance an annotation, and stays with the
            // opened document. It is named by a far reference and not copied. An Obj that is not a
            // reference has no number to name and is left out.
            if (const KPL::shared_ptr<IPDFReference> r = asReference(entry)) copy->put(keyName, documentFarReference(r));
            continue;
        }
        if (!objectReference && (key == "Stm" || key == "StmOwn")) {
            // The content stream is kept as a plain reference and is not followed, so the stream
            // itself does not come into the structure's store.
            if (asReference(entry)) copy->put(keyName, entry);
            continue;
        }
        copy->put(keyName, copyObject(entry, store, true, true, nullptr));
    }
    return reference ? KPL::shared_ptr<IPDFObject>(reference) : KPL::shared_ptr<IPDFObject>(copy);
}

void CDocumentObjectUnpacker::fixParentTree(const KPL::shared_ptr<IPDFDictionary>& node, int depth) {
    if (!node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The copy is the file's tree: its kids may loop or nest without end.
    if (depth > 64) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (const KPL::shared_ptr<IPDFObject> nums = structureStore->resolve(node->get("Nums"));
        nums && nums->getType() == ePDFArray) {
        auto array = KPL::dynamicCast<IPDFArray>(nums);
        // Nums holds pairs of number and value, so the values sit at the places 1, 3, 5 and so on.
        // Values that are not far references are already in this store and need no change.
        for (uint32_t i = 1; array->getSize() > 1 && i < array->getSize(); i += 2) {
            const KPL::shared_ptr<IPDFObject> v = array->get(i);
            if (!v || v->getType() != ePDFFarReference) continue;
            const PDFFarReferenceId& id = KPL::dynamicCast<IPDFFarReference>(v)->getFarReference();
            const KPL::shared_ptr<IPDFReference> plain = IPDFReference::create(PDFReferenceId{id.objectNumber, id.generation});
            auto it = storeByReference.find(keyOf(plain));
            if (it == storeByReference.end() || !it->second) continue;
            // Only arrays are brought over. A far reference to a single element stays, as the
            // element lives in its own store.
            const KPL::shared_ptr<IPDFObject> target = it->second->resolve(v);
            if (!target || target->getType() != ePDFArray) continue;
            // The independent flag makes copyReference turn down the copy in the other store and
            // make one here. With Nums [0 far(12 0)], object 12 0 is copied into structureStore
            // and place 1 becomes the plain reference 12 0.
            array->set(i, copyObject(plain, structureStore, true, true, nullptr));
        }
    }
    if (const KPL::shared_ptr<IPDFObject> kids = structureStore->resolve(node->get("Kids"));
        kids && kids->getType() == ePDFArray) {
        auto array = KPL::dynamicCast<IPDFArray>(kids);
        for (uint32_t i = 0; i < array->getSize(); ++i) {
            const KPL::shared_ptr<IPDFObject> kid = structureStore->resolve(array->get(i));
            if (isDictionary(kid)) fixParentTree(KPL::dynamicCast<IPDFDictionary>(kid), depth + 1);
        }
    }
}

void CDocumentObjectUnpacker::unpackIntoOwnStore(const KPL::shared_ptr<IPDFObject>& entry,
                                                 KPL::shared_ptr<CObjectStore>& store) {
    store = newStore();
    // Registered first, so that references to this entry lead to the store even if the object is
    // missing. In that case the store is kept without a root.
    if (KPL::shared_ptr<IPDFReference> r = asReference(entry)) storeByReference[keyOf(r)] = store;
    if (isMissingObject(entry)) return;
    unpackRootObject(entry, store, nullptr);
}

KPL::shared_ptr<IPDFObject> CDocumentObjectUnpacker::findUnpackedReference(
    const KPL::shared_ptr<IPDFReference>& reference, const KPL::shared_ptr<CObjectStore>& store) {
    if (!reference || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return fromStoreMap(reference, store);
}

KPL::shared_ptr<CObjectStore> CDocumentObjectUnpacker::chooseTargetStore(
    const KPL::shared_ptr<IPDFReference>& reference, const KPL::shared_ptr<CObjectStore>& defaultStore, bool& isNew) {
    isNew = false;
    if (!reference || !defaultStore) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkAbort();
    const KPL::shared_ptr<IPDFObject> object = fetch(reference);
    KPL::shared_ptr<CObjectStore> chosen = defaultStore;
    // A followed reference to an annotation gets a store of its own, just as annotations of a page
    // do, and isNew tells copyReference to set up its root. Other objects stay in the store that
    // asked. The map is updated in both cases, so a later independent copy replaces the earlier
    // entry.
    if (isDictionary(object) && isAnnotation(KPL::dynamicCast<IPDFDictionary>(object))) {
        chosen = newStore();
        annotationStores.push_back(chosen);
        isNew = true;
    }
    storeByReference[keyOf(reference)] = chosen;
    return chosen;
}

void CDocumentObjectUnpacker::unpackNames(const KPL::shared_ptr<IPDFDictionary>& newCatalog,
                                          const KPL::shared_ptr<IPDFObject>& entry) {
    if (!entry || !newCatalog) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    KPL::shared_ptr<IPDFObject> value = entry;
    if (reference) {
        checkAbort();
        value = objectSource->getObject(reference);
    }
    if (!isDictionary(value)) {
        KPL::reportWarningMessage("TulnOrvo::CDocumentObjectUnpacker::unpackNames",
                                  "Names not a reachable dictionary. Attempting to continue.");
        return;
    }
    const auto names = KPL::dynamicCast<IPDFDictionary>(value);
    const auto copy = IPDFDictionary::create(factory.get(), names->getLength());
    // An indirect Names dictionary stays indirect: the copy is entered under its number and the
    // catalog refers to it. It is filled in place by the loop at the end.
    if (reference) {
        KPL::shared_ptr<IPDFReference> r = reference;
        catalogStore->reserveReference(r);
        catalogStore->setObject(copy, reference, false);
        newCatalog->put("Names", reference);
        storeByReference[keyOf(reference)] = catalogStore;
    } else {
        newCatalog->put("Names", copy);
    }
    if (const KPL::shared_ptr<IPDFObject> files = names->get("EmbeddedFiles"); files && !isMissingObject(files)) {
        embeddedFilesStore = newStore();
        const KPL::KPLSysString flate = ::kplGetEnv("QV_USE_INTERPRETER_FOR_FLATE");
        // The variable's value is not looked at, only its length. If it is set with 1 to 260
        // characters, the files are copied without conversion being switched on here. Otherwise
        // the flag is on for the copy and is cleared again even when the copy fails.
        if (!flate.empty() && flate.size() <= 260) {
            unpackRootObject(files, embeddedFilesStore, nullptr);
        } else {
            // The embedded files' data is taken decoded.
            objectSource->setStreamConversionFlag(true);
            try {
                unpackRootObject(files, embeddedFilesStore, nullptr);
            } catch (...) {
                objectSource->setStreamConversionFlag(false);
                throw;
            }
            objectSource->setStreamConversionFlag(false);
        }
    }
    if (const KPL::shared_ptr<IPDFDictionary> dests = objectSource->resolveDictionary(names->get("Dests"))) {
        std::set<uint64_t> visited;
        unpackDestsNameTree(dests, visited, 0);
    }
    for (uint32_t slot = 0; slot < names->getLength(); ++slot) {
        const std::string key = textOf(names->getKey(slot));
        // These two trees are held in stores of their own and not in the copied Names dictionary.
        // The other name trees are copied into the catalog store.
        if (key.empty() || key == "EmbeddedFiles" || key == "Dests") continue;
        copyEntry(copy, names, key, catalogStore, true, false, nullptr);
    }
}

void CDocumentObjectUnpacker::unpackDestsNameTree(const KPL::shared_ptr<IPDFDictionary>& node,
                                                  std::set<uint64_t>& visited, int depth) {
    if (!node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Kids given directly have no number and cannot be recorded in visited, so the depth is
    // limited as well.
    if (depth > 64) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> kids = objectSource->resolve(node->get("Kids"));
    if (kids && kids->getType() == ePDFArray) {
        auto array = KPL::dynamicCast<IPDFArray>(kids);
        for (uint32_t i = 0; i < array->getSize(); ++i) {
            checkAbort();
            const KPL::shared_ptr<IPDFObject> kid = array->get(i);
            // A kid that names an ancestor, or a node met before, is not walked again.
            if (const KPL::shared_ptr<IPDFReference> r = asReference(kid))
                if (!visited.insert(keyOf(r)).second) continue;
            if (const KPL::shared_ptr<IPDFDictionary> d = objectSource->resolveDictionary(kid))
                unpackDestsNameTree(d, visited, depth + 1);
        }
        // A node with Kids is an inner node, and names it may also carry are not read.
        return;
    }
    const KPL::shared_ptr<IPDFObject> leaves = objectSource->resolve(node->get("Names"));
    if (!leaves || leaves->getType() != ePDFArray) return;
    auto array = KPL::dynamicCast<IPDFArray>(leaves);
    // Names holds pairs of key and value. The bound i + 1 drops a last key without a value: with
    // five entries the pairs at 0 and 2 are read and the entry at 4 is ignored.
    for (uint32_t i = 0; i + 1 < array->getSize(); i += 2) {
        const KPL::shared_ptr<IPDFObject> key = objectSource->resolve(array->get(i));
        if (!key || key->getType() != ePDFString) continue;
        const KPL::shared_ptr<CObjectStore> store = newStore();
        const KPL::shared_ptr<IPDFObject> value = objectSource->resolve(array->get(i + 1));
        if (!value) continue;
        // The value was already resolved, so the store's root carries no object number of the
        // file. The value goes with the whole-graph list, like the destinations of the older Dests
        // dictionary.
        unpackRootObject(value, store, &CIndependentCopyDescriptor::forKeyList(kWholeGraphKeys));
        const std::string bytes = textOf(key);
        const bool utf8 = isUTF8Text(bytes);
        // The bytes of the key serve as they are, and the flag records whether they are marked
        // UTF-8. If a key occurs twice, the later destination replaces the earlier one.
        nameTreeDestinations[bytes] = {store, utf8};
        if (KPL::shared_ptr<KPL::IDOMPageRectTarget> t = namedTargetOf(value, bytes)) nameTreeDestinationTargets[bytes] = t;
    }
}

// Rebuilds an array by passing its elements through the callback. If the entry is not an array,
// the result is false and out keeps its old value, so callers must not use it then.
template <class F>
bool CDocumentObjectUnpacker::copyArray(const KPL::shared_ptr<IPDFObject>& entry,
                                        const KPL::shared_ptr<CObjectStore>& store, KPL::shared_ptr<IPDFObject>& out,
                                        F&& element) {
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    const KPL::shared_ptr<IPDFObject> value = reference ? fetch(reference) : entry;
    if (!value || value->getType() != ePDFArray) return false;
    auto source = KPL::dynamicCast<IPDFArray>(value);
    auto copy = IPDFArray::create(0, false);
    if (reference) {
        KPL::shared_ptr<IPDFReference> r = reference;
        if (!store->contains(reference)) store->reserveReference(r);
        // The empty copy is entered before the callback runs, so an element that refers back to
        // the array finds it in the map. For an indirect array, out is the reference and the store
        // holds the array.
        store->setObject(copy, reference, false);
        storeByReference[keyOf(reference)] = store;
        out = reference;
    } else {
        out = copy;
    }
    // Where the callback returns null, the element is dropped and later ones move up: three groups
    // of which the second is missing give two. Callbacks that must leave a mark return the shared
    // null instead.
    for (uint32_t i = 0; i < source->getSize(); ++i)
        if (const KPL::shared_ptr<IPDFObject> e = element(source->get(i))) copy->append(e);
    return true;
}

void CDocumentObjectUnpacker::unpackOptionalContent(const KPL::shared_ptr<IPDFObject>& entry) {
    if (!entry) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IPDFDictionary> copy;
    const KPL::shared_ptr<IPDFDictionary> source =
        rootedCopy(entry, "TulnOrvo::CDocumentObjectUnpacker::unpackOptionalContent",
                   "OCProperties entry not a reachable dictionary. Attempting to continue.", optionalContentStore, copy);
    if (!source) return;
    KPL::shared_ptr<IPDFObject> out;
    if (const KPL::shared_ptr<IPDFObject> ocgs = source->get("OCGs"))
        if (copyArray(ocgs, optionalContentStore, out,
                      [&](const KPL::shared_ptr<IPDFObject>& e) {
                          // A group the file lacks is no group at all.
                          return isMissingObject(e) ? nullptr : unpackOptionalContentGroup(e);
                      }))
            copy->put("OCGs", out);
    // The configurations come after the groups, so that the groups they list already have stores
    // and are named by far references instead of being copied once more.
    if (const KPL::shared_ptr<IPDFObject> d = source->get("D")) copy->put("D", unpackOptionalContentConfig(d));
    if (const KPL::shared_ptr<IPDFObject> configs = source->get("Configs"))
        if (copyArray(configs, optionalContentStore, out,
                      [&](const KPL::shared_ptr<IPDFObject>& e) {
                          return isMissingObject(e) ? nullptr : unpackOptionalContentConfig(e);
                      }))
            copy->put("Configs", out);
    for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
        const std::string key = textOf(source->getKey(slot));
        if (key.empty() || key == "OCGs" || key == "D" || key == "Configs") continue;
        copyEntry(copy, source, key, optionalContentStore, true, false, nullptr);
    }
}

KPL::shared_ptr<IPDFObject> CDocumentObjectUnpacker::unpackOptionalContentGroup(
    const KPL::shared_ptr<IPDFObject>& element) {
    if (!element) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFReference> reference = asReference(element);
    // A group must be indirect, because configurations refer to it by its number. A direct one is
    // an error.
    if (!reference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> value = fetch(reference);
    if (!isDictionary(value)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const auto source = KPL::dynamicCast<IPDFDictionary>(value);
    const KPL::shared_ptr<CObjectStore> store = newStore();
    groupStores.push_back(store);
    const auto copy = IPDFDictionary::create(factory.get(), source->getLength());
    KPL::shared_ptr<IPDFReference> r = reference;
    store->reserveReference(r);
    storeByReference[keyOf(reference)] = store;
    store->setRoot(copy, reference);
    const IIndependentCopyDescriptor& keys = CIndependentCopyDescriptor::forKeyList(kGroupKeys);
    // Usage dictionaries are kept in a list of their own, and the group holds a far reference to
    // the store. Groups that share one Usage object share one store.
    if (const KPL::shared_ptr<IPDFObject> usage = source->get("Usage"))
        copy->put("Usage", unpackIntoList(usage, usageStores, kUsageKeys));
    for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
        const std::string key = textOf(source->getKey(slot));
        if (key.empty() || key == "Usage") continue;
        copyEntry(copy, source, key, store, true, keys.isIndependent(key), keys.getChild(key));
    }
    return store->getRootReference();
}

KPL::shared_ptr<IPDFObject> CDocumentObjectUnpacker::unpackOptionalContentConfig(
    const KPL::shared_ptr<IPDFObject>& entry) {
    if (!entry) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    if (reference) {
        // The same configuration may be named by D and again in Configs; the second time its store
        // is used again. The address of the list is part of the key, so that an object unpacked
        // for one list is not handed out for another.
        auto it = m_storeForReference.find({&configurationStores, keyOf(reference)});
        if (it != m_storeForReference.end()) return it->second->getRootReference();
    }
    const KPL::shared_ptr<IPDFObject> value = reference ? fetch(reference) : entry;
    if (!isDictionary(value)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const auto source = KPL::dynamicCast<IPDFDictionary>(value);
    const KPL::shared_ptr<CObjectStore> store = newStore();
    const auto copy = IPDFDictionary::create(factory.get(), source->getLength());
    if (reference) {
        KPL::shared_ptr<IPDFReference> r = reference;
        store->reserveReference(r);
        storeByReference[keyOf(reference)] = store;
    }
    store->setRoot(copy, reference);
    KPL::shared_ptr<IPDFObject> out;
    if (const KPL::shared_ptr<IPDFObject> as = source->get("AS"))
        if (copyArray(as, store, out, [&](const KPL::shared_ptr<IPDFObject>& e) {
                return unpackIntoList(e, usageApplicationStores, kUsageApplicationKeys);
            }))
            copy->put("AS", out);
    const IIndependentCopyDescriptor& keys = CIndependentCopyDescriptor::forKeyList(kConfigurationKeys);
    for (uint32_t slot = 0; slot < source->getLength(); ++slot) {
        const std::string key = textOf(source->getKey(slot));
        if (key.empty() || key == "AS") continue;
        copyEntry(copy, source, key, store, true, keys.isIndependent(key), keys.getChild(key));
    }
    // Added and remembered only after everything was copied, so a configuration that failed
    // halfway is not found by later lookups.
    configurationStores.push_back(store);
    if (reference) m_storeForReference[{&configurationStores, keyOf(reference)}] = store;
    return store->getRootReference();
}

KPL::shared_ptr<IPDFObject> CDocumentObjectUnpacker::unpackIntoList(
    const KPL::shared_ptr<IPDFObject>& entry, KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1>& list,
    const char* keyList) {
    if (!entry) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    if (reference) {
        auto it = m_storeForReference.find({&list, keyOf(reference)});
        if (it != m_storeForReference.end()) return it->second->getRootReference();
    }
    const KPL::shared_ptr<CObjectStore> store = newStore();
    // The whole entry is copied into one store under the given key list. The store joins the list
    // after the copy has succeeded, and later entries with the same reference get its root
    // reference without another copy.
    unpackRootObject(entry, store, &CIndependentCopyDescriptor::forKeyList(keyList));
    list.push_back(store);
    if (reference) m_storeForReference[{&list, keyOf(reference)}] = store;
    return store->getRootReference();
}

// --- Page unpacking -------------------------------------------------------------------------

CPageObjectUnpacker::CPageObjectUnpacker(const KPL::shared_ptr<ITulnOrvo>& f, const KPL::shared_ptr<IAbort>& abort,
                                         const KPL::shared_ptr<IPdfObjectSource>& source,
                                         const KPL::shared_ptr<KPL::IDOMCatalog>& catalog,
                                         const KPL::shared_ptr<CDocumentLevelMetadata>& documentMetadata,
                                         uint32_t pageIndex, uint64_t context) {
    init(f, abort, source, context);
    // The document must have been unpacked before its pages, because findUnpackedReference
    // searches the document's stores.
    if (!documentMetadata || !catalog) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_documentMetadata = documentMetadata;
    pageStore = newStore();
    objectStore = pageStore;
    KPL::shared_ptr<IPDFReference> reference;
    try {
        reference = objectSource->getPageReference(pageIndex);
    } catch (const KPL::IKPLError& e) {
        // An index beyond the last page is not an error: the page store simply stays without a
        // root, as it does if the page has no reference.
        if (e.getErrorCode() == KPL::KPL_ERR_OUT_OF_BOUNDS) return;
        throw;
    }
    if (!reference) return;
    const KPL::shared_ptr<IPDFDictionary> page = objectSource->resolveDictionary(reference);
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const auto newPage = IPDFDictionary::create(factory.get(), page->getLength());
    KPL::shared_ptr<IPDFReference> r = reference;
    pageStore->reserveReference(r);
    pageStore->setRoot(newPage, reference);
    pageId = catalog->findIdForObjectRef(reference->getObjectNumber(), reference->getGeneration(), true);
    float unit = 1;
    if (const KPL::shared_ptr<IPDFObject> u = objectSource->resolve(page->get("UserUnit"));
        u && (u->getType() == ePDFInteger || u->getType() == ePDFReal) && u->getFloat(unit))
        userUnit = unit;
    // Annotations go first. This fills m_pageAnnotationReferences, so that other entries of the
    // page which name an annotation get a far reference to it instead of a copy.
    unpackAnnotations(newPage, page);
    if (const KPL::shared_ptr<IPDFObject> intents = page->get("OutputIntents"))
        unpackOutputIntents(intents, outputIntents);
    for (uint32_t slot = 0; slot < page->getLength(); ++slot) {
        checkAbort();
        const std::string key = textOf(page->getKey(slot));
        // Annots was handled above. Parent is dropped, because following it would lead into the
        // page tree.
        if (key.empty() || key == "Annots" || key == "Parent") continue;
        // Fonts, images and the page's content are not copied. Their references are reserved with
        // a null behind them, while the other entries are copied with the objects they refer to.
        const bool follow = key != "Resources" && key != "Contents";
        copyEntry(newPage, page, key, pageStore, follow, false, nullptr);
    }
    // Since Resources was not followed, the walk below looks through it for property lists and for
    // extra entries of forms and images, and copies the objects these refer to.
    if (const KPL::shared_ptr<IPDFDictionary> resources = objectSource->resolveDictionary(page->get("Resources"))) {
        std::set<uint64_t> visited;
        unpackResources(resources, pageStore, visited);
    }
}

void CPageObjectUnpacker::unpackAnnotations(const KPL::shared_ptr<IPDFDictionary>& newPage,
                                            const KPL::shared_ptr<IPDFDictionary>& page) {
    if (!newPage || !page) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFObject> entry = page->get("Annots");
    if (!entry) return;
    KPL::shared_ptr<IPDFArray> annots;
    const KPL::shared_ptr<IPDFReference> reference = asReference(entry);
    if (reference) {
        checkAbort();
        const KPL::shared_ptr<IPDFObject> value = objectSource->getObject(reference);
        // An indirect Annots that is missing or not an array leaves the page without annotations.
        // A direct entry of the wrong type is an error instead.
        if (!value || value->getType() != ePDFArray) return;
        annots = KPL::dynamicCast<IPDFArray>(value);
    } else if (entry->getType() == ePDFArray) {
        annots = KPL::dynamicCast<IPDFArray>(entry);
    } else {
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    const auto copy = IPDFArray::create(0, false);
    if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (reference) {
        newPage->put("Annots", reference);
        KPL::shared_ptr<IPDFReference> r = reference;
        pageStore->reserveReference(r);
        pageStore->setObject(copy, reference, false);
    } else {
        newPage->put("Annots", copy);
    }
    // The references are collected in a round of their own before any annotation is copied. An
    // annotation may name a later one, such as its popup, and must already find it here; otherwise
    // it would copy that annotation into its own store.
    for (uint32_t i = 0; i < annots->getSize(); ++i)
        if (KPL::shared_ptr<IPDFReference> a = asReference(annots->get(i))) m_pageAnnotationReferences.insert(keyOf(a));
    const IIndependentCopyDescriptor& keys = CIndependentCopyDescriptor::forKeyList(kAnnotationKeys);
    for (uint32_t i = 0; i < annots->getSize(); ++i) {
        const KPL::shared_ptr<IPDFObject> element = annots->get(i);
        if (!element) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const EPDFObjectType type = element->getType();
        // Elements that cannot be annotations, such as null or a number, are kept in the array at
        // their place and get no store.
        if (type != ePDFDictionary && type != ePDFStream && type != ePDFReference) {
            copy->append(copyObject(element, pageStore, true, false, nullptr));
            continue;
        }
        const KPL::shared_ptr<CObjectStore> store = newStore();
        if (KPL::shared_ptr<IPDFReference> a = asReference(element)) storeByReference[keyOf(a)] = store;
        unpackRootObject(element, store, &keys);
        annotationStores.push_back(store);
        // The far reference is taken from the store's root, so it also works for an annotation
        // written directly into the array, which has no number of its own in the file.
        copy->append(store->getRootReference());
    }
}

KPL::shared_ptr<IPDFObject> CPageObjectUnpacker::findUnpackedReference(const KPL::shared_ptr<IPDFReference>& reference,
                                                                       const KPL::shared_ptr<CObjectStore>& store) {
    if (!reference || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The order matters. Annotations of this page are named in the opened document, then come
    // objects this page has placed, and only then the stores of the document. The first store that
    // holds the reference answers; null makes copyReference copy the object.
    if (m_pageAnnotationReferences.count(keyOf(reference))) return documentFarReference(reference);
    if (KPL::shared_ptr<IPDFObject> found = fromStoreMap(reference, store)) return found;
    // Objects the document unpacking placed (the catalog and what it holds).
    if (const KPL::shared_ptr<IPDFObjectStore>& catalog = m_documentMetadata->objectStore)
        if (catalog->contains(reference)) return catalog->getFarReference(reference);
    for (const KPL::shared_ptr<IPDFObjectStore>& other : m_documentMetadata->objectStores)
        if (other && other->contains(reference)) return other->getFarReference(reference);
    return nullptr;
}

KPL::shared_ptr<CObjectStore> CPageObjectUnpacker::chooseTargetStore(const KPL::shared_ptr<IPDFReference>& reference,
                                                                     const KPL::shared_ptr<CObjectStore>& defaultStore,
                                                                     bool& isNew) {
    isNew = false;
    if (!reference || !defaultStore) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Pages make no extra stores while references are followed: isNew stays false, and an
    // annotation of another page is copied into the asking store. The entry in the map ends
    // cycles, as for the document.
    storeByReference[keyOf(reference)] = defaultStore;
    return defaultStore;
}

namespace {

// A document-level object made from its root store and the stores of its
// parts; one that cannot be read is left out with a warning naming the maker.
template <class T, class Make>
KPL::shared_ptr<T> documentObjectOrNone(const KPL::shared_ptr<CObjectStore>& store,
                                        const KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1>& parts,
                                        const char* maker, const char* failure, Make&& make) {
    // No store or no root means that the document has no such part or that it was dropped earlier.
    // That is not worth another warning.
    if (!store || !store->hasRoot()) return nullptr;
    KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1> plain;
    for (const auto& part : parts) plain.push_back(part);
    try {
        return make(store, plain);
    } catch (const KPL::IKPLError& e) {
        const int code = e.getErrorCode();
        if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
        KPL::reportWarning(maker, failure, code);
        return nullptr;
    }
}

}  // namespace

KPL::shared_ptr<IStructure> makeDocumentStructure(const KPL::shared_ptr<ITulnOrvo>& root,
                                                  const CDocumentObjectUnpacker& unpacker) {
    // The pages render untagged without it.
    return documentObjectOrNone<IStructure>(
        unpacker.structureStore, unpacker.structureElementStores, "TulnOrvo::makeDocumentStructure",
        "The structure tree could not be read (error %d); the document is read without it",
        [&](const auto& store, const auto& parts) { return IStructure::create(root, store, parts); });
}

KPL::shared_ptr<IForm> makeDocumentForm(const KPL::shared_ptr<ITulnOrvo>& root, const CDocumentObjectUnpacker& unpacker) {
    // The widgets stay annotations of their pages without it.
    return documentObjectOrNone<IForm>(
        unpacker.formStore, unpacker.formFieldStores, "TulnOrvo::makeDocumentForm",
        "The interactive form could not be read (error %d); the document is read without it",
        [&](const auto& store, const auto& parts) { return IForm::create(root, store, parts); });
}

void makePageAnnotations(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMCatalog>& catalog,
                         const KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1>& stores,
                         const KPL::RectTmpl<double>& mediaBox, float userUnit, uint32_t pageIndex,
                         const char* function, KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1>& out) {
    // Written as a negation so that a NaN is refused as well as zero and negative values. The
    // divisions below need a positive unit.
    if (!(userUnit > 0)) return;
    // A negative width or height marks an empty box, which is then reduced to the point at its
    // origin instead of being turned inside out.
    const bool empty = mediaBox.width < 0 || mediaBox.height < 0;
    const double right = empty ? mediaBox.x : mediaBox.x + mediaBox.width;
    const double top = empty ? mediaBox.y : mediaBox.y + mediaBox.height;
    // The media box comes in with the user unit applied and is divided back into the page's own
    // units: with a userUnit of 2, a right edge of 1224 becomes 612. The values are passed in the
    // order left, bottom, top, right.
    const PDFRect box{mediaBox.x / userUnit, mediaBox.y / userUnit, top / userUnit, right / userUnit};
    for (const KPL::shared_ptr<CObjectStore>& store : stores) {
        // One bad annotation is left out; the page keeps the others.
        try {
            out.push_back(IAnnotation::createFromStore(root, catalog, store, box, userUnit));
        } catch (const KPL::IKPLError& e) {
            const int code = e.getErrorCode();
            if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
            // The index counts from 0, the page number in the message from 1.
            KPL::reportWarning(function,
                               "An annotation of page %u could not be read (error %d); the page keeps its other "
                               "annotations",
                               pageIndex + 1, code);
        }
    }
}

}  // namespace TulnOrvo
