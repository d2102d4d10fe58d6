// The metadata packer (see metadatapacker.h).
#include "metadatapacker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "domclassids.h"
#include "domcolorspace.h"
#include "domform.h"
#include "kplerror.h"
#include "kplfilespec.h"
#include "kplsession.h"
#include "kplstring.h"
#include "kpltime.h"
#include "objectstore.h"
#include "objectstoredict.h"
#include "optionalcontent.h"
#include "pdfstructure.h"

namespace TulnOrvo {

using KPL::shared_ptr;

namespace {

const char kPlace[] = "tulnorvo\\metadatapacker";
// Takes __LINE__ where the macro is expanded, so an error names the line that threw. Helpers
// shared by several callers, such as requireStarted and newReference, take the line as a parameter
// instead; with the macro they would report their own.
#define PACKER_THROW(code) ::KPL::throwKPLError((code), kPlace, __LINE__)

// Keys whose string values (directly or in an array under them) are text strings; byte order.
const char* const kTextStringKeys[] = {
    "3DA", "3DV", "A", "AC", "ActualText", "After", "AfterPermsReady", "Alt", "AppearanceFilter", "Attestation",
    "Author", "Before", "C", "CA", "Comments", "ContactInfo", "Contents", "Creator", "D", "DS", "DU", "DV", "Data",
    "Desc", "Doc", "E", "F", "Fields", "IN", "Info", "JS", "Keywords", "Lang", "LegalAttestation", "Location", "M",
    "MarkStyle", "Msg", "N", "N1", "N2", "NM", "NS", "Name", "Opt", "Order", "OutputCondition",
    "OutputConditionIdentifier", "OverlayText", "P", "PS", "Page", "Phoneme", "Producer", "ProfileName", "R", "RC",
    "RD", "RT", "RV", "Reason", "Reasons", "RegistryName", "Resources", "SS", "Script", "Short", "State",
    "StateModel", "Subj", "Subject", "T", "TM", "TRL", "TS", "TU", "TX", "TY", "Title", "TrapStyles", "U", "U3DPath",
    "UF", "UT", "UU", "V", "XN"};

// Binary search over the table above, so a new key must go in at its byte position or lookups can
// miss it and its neighbours. Capitals sort before small letters: "AC" stands before "ActualText"
// because 'C' is less than 'c'. A null key, as passed for store roots, gives false, and a string
// translated without a key is then left as it is.
bool isTextStringKey(const shared_ptr<IPDFName>& key) {
    if (!key) return false;
    const KPL::KPLSysString& k = key->getStringRef();
    const std::string_view name(k.data(), k.size());
    return std::binary_search(std::begin(kTextStringKeys), std::end(kTextStringKeys), name,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

// A stream counts as a dictionary here because it carries one. Code that looks up entries through
// asDictionary therefore works on page dictionaries and on streams alike.
bool isDictionary(const shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream);
}
// Like asArray and asReference below, answers null for a null object and for one of another type,
// so callers can wrap a resolve call in it and test the result once.
shared_ptr<IPDFDictionary> asDictionary(const shared_ptr<IPDFObject>& o) {
    return isDictionary(o) ? KPL::dynamicCast<IPDFDictionary>(o) : nullptr;
}
shared_ptr<IPDFArray> asArray(const shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFArray ? KPL::dynamicCast<IPDFArray>(o) : nullptr;
}
// Accepts near references only. A far reference gives null here, and code that may meet either
// kind tests for ePDFFarReference separately.
shared_ptr<IPDFReference> asReference(const shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFReference ? KPL::dynamicCast<IPDFReference>(o) : nullptr;
}

shared_ptr<IPDFName> name(std::string_view text) { return IPDFName::createUncached(text, false); }
shared_ptr<IPDFReference> reference(const PDFReferenceId& id) { return IPDFReference::create(id); }

// The cast yields null for a null store as well as for a store of another class, so both end in
// the throw. The returned reference does not keep the store alive; the caller's shared_ptr has to
// outlive it.
CObjectStore& objectStore(const shared_ptr<IPDFObjectStore>& store) {
    auto* s = dynamic_cast<CObjectStore*>(store.get());
    if (!s) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    return *s;
}

std::string utf8Of(const std::u16string& wide) {
    KPL::KPLSysString out;
    if (!KPL::convertKPLStringToUTF8(wide, out)) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    return std::string(out.data(), out.size());
}

// A DOM property's value as a PDF name: wide strings and qualified names; null for other kinds.
shared_ptr<IPDFObject> nameValue(const KPL::PValue& value) {
    if (value.getTag() == KPL::PValue::kString) {
        const KPL::KPLString s = value.getString();
        const std::string u = utf8Of(std::u16string(s.data(), s.size()));
        // An empty result from a non-empty string is taken as a failed conversion and throws. An
        // empty string is let through and becomes an empty name.
        if (u.empty() && !s.empty()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        return name(u);
    }
    if (value.getTag() == KPL::PValue::kQName) {
        // Held in a local so that whatever getLocalName() refers to lives until the conversion is
        // done. The local part alone becomes the name; the rest of the qualified name is dropped.
        const KPL::CQName qualified = value.getQName();
        const KPL::KPLString& s = qualified.getLocalName();
        const std::string u = utf8Of(std::u16string(s.data(), s.size()));
        if (u.empty() && !s.empty()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        return name(u);
    }
    return nullptr;
}

}  // namespace

// What walkStore hands through forEachEntry's untyped context pointer to the static
// queueStoreEntry. It lives on walkStore's stack, so it is valid during that one walk and must not
// be kept. root stays at its default value when the store has no root.
struct CMetadataPacker::WalkContext {
    CMetadataPacker* packer;
    shared_ptr<IPDFObjectStore> store;
    PDFFarReferenceId root;
};

CMetadataPacker::CMetadataPacker() = default;

// Lets go of the stores and the maps in this fixed order. Left to the implicit destruction, they
// would go in the reverse of their declaration order in the class.
CMetadataPacker::~CMetadataPacker() {
    m_associatedFileStore.reset();
    m_pending.clear();
    m_farReferences.clear();
    m_fieldStores.clear();
    m_links.clear();
    m_targets.clear();
}

// The index counts pages from 0 in the order packPage took them, since packPage appends one entry
// at its end. An index past the last packed page gives null.
shared_ptr<KPL::IDOMFixedPage> CMetadataPacker::getFixedPage(size_t packingIndex) const {
    return packingIndex < m_fixedPages.size() ? m_fixedPages[packingIndex] : nullptr;
}

// The three members are set by packDocumentStart, which has checked and stored the metadata before
// it creates the storage. Methods that pass this test can therefore use m_metadata without a null
// check of their own.
void CMetadataPacker::requireStarted(int line) const {
    if (!m_factory || !m_storage || !m_catalog) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, line);
}

// Reserves a number and stores nothing under it; the caller follows up with putIndirectObject. The
// error code is a parameter because the outline code reports a missing reference as out of memory,
// while the other callers report it as undefined.
shared_ptr<IPDFReference> CMetadataPacker::newReference(int line, int code) {
    shared_ptr<IPDFReference> r = m_storage ? m_storage->newReference() : nullptr;
    if (!r) KPL::throwKPLError(code, kPlace, line);
    return r;
}

// --- Coordinates ------------------------------------------------------------

double CMetadataPacker::domUnitsToPoints(double value, float unit) {
    // Written as a negated comparison so that NaN is refused along with zero and negative units;
    // NaN <= 0 would be false and let it through.
    if (!(unit > 0)) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    // DOM lengths count 96 to the inch and PDF points 72. With a unit of 1, 96 becomes 72; with a
    // unit of 2 it becomes 36.
    return value / unit * 72.0 / 96.0;
}

// Scales a point and flips its y axis, since the DOM measures down from the top edge and PDF up
// from the bottom. pageBox has to be in user units already, as packPage passes it. On a 0, 0, 612,
// 792 box with unit 1, the point (96, 96) becomes x = 72 and y = 792 - 72 = 720. With unit 2 and a
// box 396 high, its y is 396 - 36 = 360.
KPL::PointTmpl<double> CMetadataPacker::domPointToPdf(const KPL::PointTmpl<double>& point, const Rect& pageBox,
                                                      float userUnit) {
    if (!(userUnit > 0)) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    double x = point.x, y = point.y;
    if (userUnit != 1.0f) {
        x /= userUnit;
        y /= userUnit;
    }
    KPL::PointTmpl<double> out;
    out.x = pageBox.x + domUnitsToPoints(x, 1.0f);
    out.y = pageBox.y + pageBox.height - domUnitsToPoints(y, 1.0f);
    return out;
}

// A negative width or height marks a box as not given and comes back as the marker 0, 0, -1, -1,
// which packPage tests for when it writes the page boxes.
CMetadataPacker::Rect CMetadataPacker::domRectToPdf(const Rect& rect, const Rect& pageBox, float userUnit) {
    if (rect.width < 0 || rect.height < 0) return Rect(0, 0, -1, -1);
    // The two corners are picked for the flipped axis: y + height is the lower edge in the DOM and
    // so gives the smaller PDF y. For the rectangle 96, 96, 192, 96 on a 612 by 792 page, a maps
    // to (72, 648) and b to (216, 720), and the result spans these two points.
    KPL::PointTmpl<double> a{rect.x, rect.y + rect.height};
    KPL::PointTmpl<double> b{rect.x + rect.width, rect.y};
    const KPL::PointTmpl<double> pa = domPointToPdf(a, pageBox, userUnit);
    const KPL::PointTmpl<double> pb = domPointToPdf(b, pageBox, userUnit);
    Rect out(pa.x, pa.y, 0, 0);
    out.includePoint(pb);
    return out;
}

// PDF rectangles hold two corners, not a corner and a size, so the sums are written: 72, 648, 144,
// 72 becomes [72 648 216 720].
shared_ptr<IPDFArray> CMetadataPacker::makeRectArray(const Rect& rect) {
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    a->append(IPDFReal::create(rect.x));
    a->append(IPDFReal::create(rect.y));
    a->append(IPDFReal::create(rect.x + rect.width));
    a->append(IPDFReal::create(rect.y + rect.height));
    return a;
}

// An unset coordinate becomes a null object, which in a PDF destination tells the reader to keep
// its present value. Writing 0 instead would scroll to the page's edge. The other coordinate can
// be passed as 0 because x and y do not affect each other in domPointToPdf.
shared_ptr<IPDFObject> CMetadataPacker::pdfXCoordinate(const KPL::DOMOptionalValue& x, const Rect& pageBox,
                                                       float userUnit) {
    if (x.unset) return IPDFNull::create();
    return IPDFReal::create(domPointToPdf(KPL::PointTmpl<double>{x.value, 0}, pageBox, userUnit).x);
}

shared_ptr<IPDFObject> CMetadataPacker::pdfYCoordinate(const KPL::DOMOptionalValue& y, const Rect& pageBox,
                                                       float userUnit) {
    if (y.unset) return IPDFNull::create();
    return IPDFReal::create(domPointToPdf(KPL::PointTmpl<double>{0, y.value}, pageBox, userUnit).y);
}

// recordPage stores the user unit as the record's scale, which is read back here. A page without a
// record takes the scale of the storage's default page, and without a storage the unit is 1.
float CMetadataPacker::pageUserUnit(const PDFReferenceId& page) const {
    if (!m_storage) return 1.0f;
    const KPL::CPDFMetadataStorage::PageEntry* record = m_storage->findPage(page);
    return record ? record->scale : m_storage->getDefaultPage().scale;
}

// --- Object translation -------------------------------------------------------

bool CMetadataPacker::storageHasObject(int32_t objectNumber, int32_t generation) const {
    return m_storage && m_storage->hasIndirectObject(PDFReferenceId{objectNumber, generation});
}

// Gives a source object its number in the output and remembers it, so that two references to one
// object end in the same number whatever store they were met in. It copies nothing; translateValue
// queues the copy when the source holds the object, so a number can exist before its object does.
shared_ptr<IPDFReference> CMetadataPacker::mapFarReference(const PDFFarReferenceId& identity) {
    auto it = m_farReferences.find(identity);
    if (it != m_farReferences.end()) return reference(it->second);
    PDFReferenceId numbers;
    // A reserved, never numbered object gets a number even under the output identity.
    if (identity.storeWord1 == m_outputIdentity && identity.storeWord2 == m_outputIdentity &&
        identity.objectNumber >= 0 && identity.generation >= 0) {
        // An object of the output document itself keeps its number: 12 0 stays 12 0, and
        // references to it that are not rewritten stay right. Object 12 of another document takes
        // a fresh number, as 12 may be in use.
        numbers = PDFReferenceId{identity.objectNumber, identity.generation};
    } else {
        shared_ptr<IPDFReference> r = m_storage ? m_storage->newReference() : nullptr;
        if (!r) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        numbers = r->getReference();
    }
    m_farReferences.emplace(identity, numbers);
    return reference(numbers);
}

// Entry point for translating a value. Once the value itself is done, the queue is drained, so
// what it refers to is stored by the time the call returns. If a drain is already running, the
// queued items are left to that outer loop.
shared_ptr<IPDFObject> CMetadataPacker::translateObject(const shared_ptr<IPDFObject>& object,
                                                        const shared_ptr<IPDFObjectStore>& source,
                                                        const shared_ptr<IPDFName>& key) {
    if (!object || !source) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IPDFObject> result = translateValue(object, source, key, 0);
    drainWork();
    return result;
}

// Copies direct values by recursion and turns references into output references, whose targets go
// to m_work instead of being followed here. depth thus measures direct nesting only, and a long
// chain of references costs no stack. The input is not changed.
shared_ptr<IPDFObject> CMetadataPacker::translateValue(const shared_ptr<IPDFObject>& object,
                                                       const shared_ptr<IPDFObjectStore>& source,
                                                       const shared_ptr<IPDFName>& key, int depth) {
    if (!object || !source) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (depth > kMaxNesting) PACKER_THROW(KPL::KPL_ERR_INVALID_PDF_OBJECT);
    switch (object->getType()) {
        case ePDFString: {
            auto s = KPL::dynamicCast<IPDFString>(object);
            // Re-encodes a string only when UTF-8 is not to be kept, the string is UTF-8 and its
            // key is known to hold text. Other strings are returned as the same object, because
            // under another key the bytes may not be text and converting them would alter the
            // data.
            if (!m_keepUTF8 && s->isUTF8() && isTextStringKey(key)) {
                const KPL::KPLSysString text = s->getUTF8Text();
                return IPDFString::createConverted(std::string_view(text.data(), text.size()), s->isExecutable(),
                                                   false);
            }
            return object;
        }
        case ePDFArray: {
            auto a = KPL::dynamicCast<IPDFArray>(object);
            const uint32_t n = a->getSize();
            shared_ptr<IPDFArray> out = IPDFArray::create(n, a->isExecutable());
            // The array passes on its own key, so strings inside an array under a text key such as
            // "Opt" are converted like a direct string would be.
            for (uint32_t i = 0; i < n; ++i) out->set(i, translateValue(a->get(i), source, key, depth + 1));
            return out;
        }
        case ePDFDictionary:
        case ePDFStream: {
            auto d = KPL::dynamicCast<IPDFDictionary>(object);
            shared_ptr<IPDFDictionary> out;
            // The new stream is built on the data object of the source stream, and its entries are
            // then copied by the same loop as a plain dictionary's.
            if (object->getType() == ePDFStream)
                out = IPDFStream::create(m_factory.get(), KPL::dynamicCast<IPDFStream>(object)->getStream(),
                                         d->getLength());
            else
                out = IPDFDictionary::create(m_factory.get(), d->getLength());
            const uint32_t slots = d->getLength();
            // getLength() counts slots, and a slot can be empty, which shows as a null key. The
            // loop therefore has to skip and not stop at the first gap.
            for (uint32_t i = 0; i < slots; ++i) {
                shared_ptr<IPDFName> k = d->getKey(i);
                if (!k) continue;
                shared_ptr<IPDFObject> v = d->getValue(i);
                // Each value is translated under its own key, which replaces the key the
                // dictionary itself was found under. An entry with a null value is left out.
                if (v) out->put(k, translateValue(v, source, k, depth + 1));
            }
            return out;
        }
        case ePDFReference:
        case ePDFFarReference: {
            CObjectStore& store = objectStore(source);
            PDFFarReferenceId identity;
            if (object->getType() == ePDFFarReference) {
                identity = KPL::dynamicCast<IPDFFarReference>(object)->getFarReference();
            } else {
                auto r = KPL::dynamicCast<IPDFReference>(object);
                // The store is asked for the far reference only when it holds the object.
                // Otherwise the identity is built from the store's origin, with both words equal,
                // which is the form mapFarReference compares with m_outputIdentity.
                shared_ptr<IPDFFarReference> far = source->contains(object) ? source->getFarReference(r) : nullptr;
                if (far) {
                    identity = far->getFarReference();
                } else {
                    const uint64_t origin = store.getOriginIdentity();
                    identity = PDFFarReferenceId{origin, origin, r->getReference().objectNumber,
                                                 r->getReference().generation};
                }
            }
            shared_ptr<IPDFReference> output = mapFarReference(identity);
            // Queues the target once: the placeholder stored next makes hasIndirectObject true, so
            // a second reference to the same object just gets the number. If this store does not
            // hold the object, only the number is given out, and another store may supply the
            // object later, for example through drainPendingCopies.
            if (source->contains(object) && !m_storage->hasIndirectObject(output->getReference())) {
                // The placeholder ends a cycle that leads back here.
                m_storage->putIndirectObject(output->getReference(), IPDFNull::create());
                // The key travels with the item, so a string reached through a reference is judged
                // by the key it was referenced from. With several references, the first one met
                // decides.
                m_work.push_back(WorkItem{output, object, source, key, identity});
            }
            return output;
        }
        default:
            // Numbers, booleans, names and nulls refer to no other object and are shared with the
            // source instead of copied.
            return object;
    }
}

// Works off m_work until it is empty, including the items that translating an item adds. The flag
// keeps a nested call from starting a second loop over the same queue.
void CMetadataPacker::drainWork() {
    if (m_draining) return;
    m_draining = true;
    try {
        while (!m_work.empty()) {
            // The item is moved out and popped before it is translated, because translateValue
            // pushes to the same queue.
            WorkItem item = std::move(m_work.front());
            m_work.pop_front();
            shared_ptr<IPDFObject> resolved = item.store->resolve(item.reference);
            // A target that resolves to nothing is written as a null object, so the number already
            // handed out still leads to a stored object. The depth starts at 1 again for each
            // item.
            shared_ptr<IPDFObject> translated =
                resolved ? translateValue(resolved, item.store, item.key, 1) : IPDFNull::create();
            // Replaces the null placeholder that translateValue stored when it queued the item.
            m_storage->putIndirectObject(item.output->getReference(), translated);
            bool dirty = false;
            if (const CObjectStore::Entry* entry = objectStore(item.store).findEntry(item.reference))
                dirty = entry->dirty;
            // An object stays unmarked only if it comes from the output document, is not dirty and
            // has kept its number. A clean 12 0 of that document is such a case. An object with a
            // reserved negative number gets a fresh one from mapFarReference, so the numbers
            // differ and it is marked even when clean.
            if (item.identity.storeWord1 != m_outputIdentity || item.identity.storeWord2 != m_outputIdentity ||
                dirty || item.output->getReference().objectNumber != item.identity.objectNumber)
                m_storage->markChanged(item.output);
        }
    } catch (...) {
        // After a failure the queue is emptied and the flag reset, so that a later call does not
        // go on with stale items or find the drain still marked as running. Objects whose copy had
        // not been made keep their null placeholder in the storage.
        m_work.clear();
        m_draining = false;
        throw;
    }
    m_draining = false;
}

// Translates a store's root and then notes the store's other changed objects. The result is either
// a direct value to be put into a parent or a reference to the stored copy. A store without a root
// gives null, which putStoreRoot takes as nothing to write.
shared_ptr<IPDFObject> CMetadataPacker::packStoreRoot(const shared_ptr<IPDFObjectStore>& store, bool keepReference) {
    if (!store) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    CObjectStore& s = objectStore(store);
    if (!s.hasRoot()) return nullptr;
    shared_ptr<IPDFFarReference> root = store->getRootReference();
    shared_ptr<IPDFObject> value;
    // A root with a negative number was never numbered in a file. It is returned inline unless
    // keepReference asks for an object of its own, as is done for form fields and optional content
    // groups, which other objects refer to.
    if (root->getFarReference().objectNumber < 0 && !keepReference)
        value = store->getRoot();
    else
        value = root;
    if (!value) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFObject> result = translateObject(value, store, nullptr);
    // Runs after the translation so that queueStoreEntry can pass over the objects just copied.
    // Before it, they would be put on the pending list as well.
    walkStore(store);
    return result;
}

void CMetadataPacker::walkStore(const shared_ptr<IPDFObjectStore>& store) {
    CObjectStore& s = objectStore(store);
    WalkContext context{this, store, PDFFarReferenceId{}};
    if (s.hasRoot()) context.root = store->getRootReference()->getFarReference();
    s.forEachEntry(&CMetadataPacker::queueStoreEntry, &context);
}

// Decides which entries of a walked store go to m_pending. Left out are the root, which
// packStoreRoot and packPage translate themselves, and objects already in the storage. Nothing is
// copied at this point, as an object that no output object refers to should not be written.
void CMetadataPacker::queueStoreEntry(CObjectStore&, void* context, const PDFFarReferenceId& identity,
                                      const shared_ptr<IPDFObject>&, bool dirty) {
    auto* walk = static_cast<WalkContext*>(context);
    if (!walk || !walk->packer) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    CMetadataPacker& packer = *walk->packer;
    if (identity == walk->root) return;
    auto mapped = packer.m_farReferences.find(identity);
    if (mapped != packer.m_farReferences.end() && packer.m_storage->hasIndirectObject(mapped->second)) return;
    // A clean entry is taken only if the same identity is already pending from another store. The
    // assignment below then makes the store walked last the source of the copy.
    if (!dirty && packer.m_pending.find(identity) == packer.m_pending.end()) return;
    packer.m_pending[identity] = walk->store;
}

// Copies pending objects that something in the output refers to, which shows in their having a
// number in m_farReferences. Passes repeat until one copies nothing, since a copy can give numbers
// to further objects. If B is visited first and has no number, it is skipped; copying A may then
// number B, and the next pass copies it. Objects that never get a number stay in m_pending
// unwritten.
void CMetadataPacker::drainPendingCopies() {
    bool copied = true;
    while (copied) {
        copied = false;
        // The keys are copied first because the loop erases from m_pending, and erasing the entry
        // a range loop stands on would invalidate its iterator.
        std::vector<PDFFarReferenceId> keys;
        keys.reserve(m_pending.size());
        for (const auto& entry : m_pending) keys.push_back(entry.first);
        for (const PDFFarReferenceId& identity : keys) {
            auto pending = m_pending.find(identity);
            if (pending == m_pending.end()) continue;
            auto mapped = m_farReferences.find(identity);
            if (mapped == m_farReferences.end()) continue;
            // Taken by value before the erase, which destroys the map entry that pending->second
            // lives in.
            shared_ptr<IPDFObjectStore> store = pending->second;
            m_pending.erase(pending);
            if (!m_storage->hasIndirectObject(mapped->second)) {
                // A far reference is translated rather than the object, so that the reference case
                // of translateValue does the numbering, the placeholder and the queueing as for
                // other objects.
                translateObject(IPDFFarReference::create(identity), store, nullptr);
                copied = true;
            }
        }
    }
}

// If the store has no root, the dictionary is left untouched and an entry already under the key
// remains.
void CMetadataPacker::putStoreRoot(const shared_ptr<IPDFDictionary>& dictionary, std::string_view key,
                                   const shared_ptr<IPDFObjectStore>& store) {
    if (!dictionary || key.empty() || !store) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (shared_ptr<IPDFObject> value = packStoreRoot(store, false)) dictionary->put(key, value);
}

// --- Document start -------------------------------------------------------------

void CMetadataPacker::packDocumentStart(const shared_ptr<KPL::IKPLClassFactory>& factory,
                                        const shared_ptr<CDocumentLevelMetadata>& metadata,
                                        const shared_ptr<KPL::IDOMMetadata>& domMetadata,
                                        const shared_ptr<KPL::IXmp>& xmp, bool packOutlines,
                                        bool keepUTF8TextStrings) {
    // The order of the steps below matters. The storage must exist before anything is stored, and
    // the output identity and the free number ranges must be set before the first translation,
    // since mapFarReference needs both. The copied catalog entries come before the parts that
    // replace them.
    if (!factory || !metadata) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    m_factory = factory;
    m_metadata = metadata;
    // packPage takes the index of a page from the size of this list, so emptying it makes
    // numbering start at 0.
    m_pages.clear();
    m_packOutlines = packOutlines;
    m_keepUTF8 = keepUTF8TextStrings;

    m_catalog = KPL::createInstance<KPL::IDOMCatalog>(factory.get(), KPL::DOMClassID::CDOMCatalog);
    if (!m_catalog) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    KPL::CPDFMetadataStorage::Data data;
    data.session = KPL::dynamicCast<KPL::ISession>(factory);
    data.catalog = m_catalog;
    data.factory = factory.get();
    m_storage = KPL::createInstance<KPL::CPDFMetadataStorage>(factory.get(), KPL::CPDFMetadataStorage::classID, &data);
    if (!m_storage) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    m_helper.init(factory.get(), m_storage, m_catalog);

    m_storage->setCatalog(IPDFDictionary::create(factory.get(), 0));
    m_storage->setInfoDictionary(IPDFDictionary::create(factory.get(), 0));
    const shared_ptr<IPDFDictionary> catalog = m_storage->getCatalog();

    // Without a usable catalog store, an empty dictionary in a new store stands in for the source
    // catalog, so that the steps below need no special case. The metadata is copied first because
    // it is about to be given the new store, and the caller's object must not change with it.
    if (!m_metadata->objectStore || !objectStore(m_metadata->objectStore).hasRoot()) {
        m_metadata = m_metadata->copy();
        shared_ptr<IPDFObjectStore> store = IPDFObjectStore::create(factory.get(), KPL::generateUniqueID());
        objectStore(store).setRoot(IPDFDictionary::create(factory.get(), 0), nullptr);
        m_metadata->objectStore = store;
    }
    const shared_ptr<IPDFObjectStore>& catalogStore = m_metadata->objectStore;
    // Stands when there is file information: objects from the catalog's document then keep their
    // numbers. Without file information it is replaced further down.
    m_outputIdentity = objectStore(catalogStore).getOriginIdentity();

    if (const shared_ptr<CPDFFileInformation>& info = m_metadata->fileInformation) {
        KPL::CPDFMetadataStorage::FileFacts facts;
        // The 64-bit offset is split into two 32-bit halves. An offset of 0x100000010 gives a high
        // half of 1 and a low half of 0x10.
        facts.crossReferenceHigh = uint32_t(uint64_t(info->lastCrossReferenceOffset) >> 32);
        facts.crossReferenceLow = uint32_t(uint64_t(info->lastCrossReferenceOffset));
        facts.crossReferenceStream = info->crossReferenceIsStream;
        // Either identifier is reason enough to copy both, so the pair stays together even if one
        // of them is empty.
        if (!info->firstFileIdentifier.empty() || !info->secondFileIdentifier.empty()) {
            facts.identifiers[0].assign(info->firstFileIdentifier.data(), info->firstFileIdentifier.size());
            facts.identifiers[1].assign(info->secondFileIdentifier.data(), info->secondFileIdentifier.size());
        }
        if (info->rootReference.objectNumber >= 0) {
            facts.root = reference(info->rootReference);
            if (!facts.root) PACKER_THROW(KPL::KPL_ERR_OUT_OF_MEMORY);
            // Files the catalog dictionary under the number it has in the file, so that references
            // to that number lead to the catalog being built. The information dictionary is
            // treated in the same way below.
            m_storage->putIndirectObject(info->rootReference, catalog);
        }
        if (info->infoReference.objectNumber >= 0) {
            facts.info = reference(info->infoReference);
            if (!facts.info) PACKER_THROW(KPL::KPL_ERR_OUT_OF_MEMORY);
            m_storage->putIndirectObject(info->infoReference, m_storage->getInfoDictionary());
        }
        // The encryption entry is noted as a reference in the file facts and, unlike root and
        // info, gets no object stored here.
        if (info->encryptReference.objectNumber >= 0) {
            facts.encrypt = reference(info->encryptReference);
            if (!facts.encrypt) PACKER_THROW(KPL::KPL_ERR_OUT_OF_MEMORY);
        }
        m_storage->setFileFacts(facts);
        shared_ptr<IPDFReference> pages = reference(info->pagesReference);
        if (!pages) PACKER_THROW(KPL::KPL_ERR_OUT_OF_MEMORY);
        m_storage->setCatalogEntry("Pages", pages);
        // New objects of an existing file take their numbers from these ranges, so a file without
        // one is refused.
        if (info->freeObjectNumbers.empty()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        for (const auto& range : info->freeObjectNumbers) {
            // Ranges past the signed number space would hand out negative numbers.
            if (range.first > uint32_t(INT32_MAX)) continue;
            // A range is a first number and a count, cut so that its numbers stay below INT32_MAX.
            // A range starting at 2147483640 with a count of 100 has room for 7, which are
            // 2147483640 to 2147483646. One starting at INT32_MAX has no room and is skipped.
            const uint64_t room = uint64_t(INT32_MAX) - range.first;
            const uint32_t count = uint32_t(std::min<uint64_t>(range.second, room));
            if (count == 0) continue;
            m_storage->pushIdPair(int32_t(range.first), int32_t(count));
        }
        // Checked again because the loop may have skipped the ranges it was given, which would
        // leave no number to hand out.
        if (m_storage->getIdRanges().empty()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    } else {
        m_storage->pushIdPair(0, INT32_MAX);
        // With no file to extend, the output gets a new identity of its own. Source objects then
        // fail the identity test in mapFarReference and are numbered afresh instead of keeping
        // their old numbers.
        m_outputIdentity = KPL::generateUniqueID();
    }

    shared_ptr<IPDFDictionary> sourceCatalog = asDictionary(catalogStore->getRoot());
    if (!sourceCatalog) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);

    // Only gathers the form's stores. They are packed after the catalog loop, so that the form's
    // own root takes the place of the AcroForm entry copied from the source.
    collectFormFields();

    const uint32_t slots = sourceCatalog->getLength();
    for (uint32_t i = 0; i < slots; ++i) {
        shared_ptr<IPDFName> key = sourceCatalog->getKey(i);
        if (!key) continue;
        const KPL::KPLSysString& k = key->getStringRef();
        // The source's labels follow the source's page order. packPage collects labels by packing
        // index instead, and packDocumentEnd writes that set.
        if (std::string_view(k.data(), k.size()) == "PageLabels") continue;
        shared_ptr<IPDFObject> value = sourceCatalog->getValue(i);
        // The catalog key goes along so that text strings directly under it, such as "Lang", are
        // recognised by isTextStringKey.
        shared_ptr<IPDFObject> translated = value ? translateObject(value, catalogStore, key) : nullptr;
        m_storage->setCatalogEntry(std::string_view(k.data(), k.size()), translated);
    }

    if (m_metadata->embeddedFiles) {
        // Fetched after the catalog loop, so a names dictionary copied from the source is extended
        // and its other entries survive.
        shared_ptr<IPDFDictionary> names = catalogNamesDictionary();
        putStoreRoot(names, "EmbeddedFiles", m_metadata->embeddedFiles->getObjectStore());
    }

    if (m_acroFormStore) {
        m_storage->setCatalogEntry("AcroForm", packStoreRoot(m_acroFormStore, false));
        // Fields are packed with keepReference set because their parents and kids refer to them by
        // reference. collectFormFields may have listed null stores, which are passed over here.
        for (const shared_ptr<IPDFObjectStore>& store : m_fieldStores)
            if (store) packStoreRoot(store, true);
    }

    if (m_metadata->optionalContent) {
        auto* oc = dynamic_cast<IOptionalContentPrivate*>(m_metadata->optionalContent.get());
        if (!oc) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        OptionalContentStoreList stores;
        oc->packGroups(stores);
        for (const shared_ptr<IPDFObjectStore>& store : stores) {
            if (!store || !objectStore(store).hasRoot()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            packStoreRoot(store, true);
        }
        // Runs after the groups are packed and enters them all. packPage later adds just the ones
        // that are new.
        mapOptionalContentGroups(false);
    }

    if (m_metadata->threads) {
        if (auto* wrapper = dynamic_cast<IPDFObjectsWrapper*>(m_metadata->threads.get()))
            if (shared_ptr<IPDFObjectStore> store = wrapper->getObjectStore()) putStoreRoot(catalog, "Threads", store);
    }

    // Comes after the catalog loop, so the settings of the DOM metadata replace entries copied
    // from the source, such as ViewerPreferences.
    if (domMetadata) {
        packViewerSettings(domMetadata);
        packDocumentInformation(domMetadata);
    }

    if (xmp) {
        shared_ptr<KPL::IInputStream> data = xmp->serialize(2048);
        shared_ptr<IPDFStream> stream = IPDFStream::create(factory.get(), data, 2);
        if (!stream) PACKER_THROW(KPL::KPL_ERR_OUT_OF_MEMORY);
        stream->put("Type", name("Metadata"));
        stream->put("Subtype", name("XML"));
        // PDF requires streams to be indirect objects, so the XMP stream gets a number and the
        // catalog holds a reference to it.
        shared_ptr<IPDFReference> r = newReference(__LINE__, KPL::KPL_ERR_UNDEFINED);
        m_storage->putIndirectObject(r->getReference(), stream);
        m_storage->markChanged(r);
        m_storage->setCatalogEntry("Metadata", r);
    } else if (catalog->get("Metadata")) {
        m_storage->setCatalogEntry("Metadata", nullptr);
    }

    // Last, when the catalog's reachable objects are in the storage. What is left over and changed
    // goes to m_pending, from where drainPendingCopies picks up objects that pages or later parts
    // turn out to refer to.
    walkStore(catalogStore);
}

// Returns the names dictionary of the output, creating one if the entry is absent or not a
// dictionary. Callers put entries into the returned object directly, so the catalog must already
// hold that same object, which each path here sees to.
shared_ptr<IPDFDictionary> CMetadataPacker::catalogNamesDictionary() {
    const shared_ptr<IPDFDictionary> catalog = m_storage->getCatalog();
    shared_ptr<IPDFObject> value = catalog->get("Names");
    shared_ptr<IPDFDictionary> names = asDictionary(m_storage->resolveIndirectObject(value));
    if (names) {
        // A dictionary behind a reference is marked as changed because the caller is about to
        // alter it in place. A direct one belongs to the catalog and is set there again through
        // the storage.
        if (shared_ptr<IPDFReference> r = asReference(value))
            m_storage->markChanged(r);
        else
            m_storage->setCatalogEntry("Names", names);
        return names;
    }
    names = IPDFDictionary::create(m_factory.get(), 0);
    m_storage->setCatalogEntry("Names", names);
    return names;
}

// Fills m_acroFormStore and m_fieldStores and packs nothing. Without a form both stay as they are,
// and packDocumentStart skips the form part when m_acroFormStore is null.
void CMetadataPacker::collectFormFields() {
    if (!m_metadata->form) return;
    auto* form = dynamic_cast<IFormPrivate*>(m_metadata->form.get());
    if (!form) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    m_acroFormStore = form->getObjectStoreForWriting();
    for (const shared_ptr<IFormField>& field : m_metadata->form->getFields()) collectFormField(field, nullptr, 0);
}

// Walks the field tree from parent to kids, because a kid's store is requested with its parent's
// root reference. The parent's store has to exist before that. The depth limit ends the recursion
// on a tree that is too deep or leads back to itself.
void CMetadataPacker::collectFormField(const shared_ptr<IFormField>& field, const shared_ptr<IPDFObject>& parent,
                                       int depth) {
    if (!field) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (depth > kMaxNesting) PACKER_THROW(KPL::KPL_ERR_INVALID_PDF_OBJECT);
    auto* priv = dynamic_cast<IFormFieldPrivate*>(field.get());
    if (!priv) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFObjectStore> store = priv->getObjectStoreForWriting(parent);
    m_fieldStores.push_back(store);
    // Null when the field has no store, so its kids are then asked for their stores in the same
    // way as top-level fields.
    shared_ptr<IPDFObject> self = store ? shared_ptr<IPDFObject>(store->getRootReference()) : nullptr;
    for (const shared_ptr<IFormField>& kid : field->getKids()) collectFormField(kid, self, depth + 1);
}

// Records which output reference belongs to each group's identity. mapFarReference gives a number
// even to a group that has not been copied, and the same number on later calls, so onlyNew merely
// spares the entries that are already there.
void CMetadataPacker::mapOptionalContentGroups(bool onlyNew) {
    auto& groupsMap = m_storage->getOptionalContentMap();
    for (const shared_ptr<IOptionalContentGroup>& group : m_metadata->optionalContent->getGroups()) {
        if (!group) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        shared_ptr<IOptionalContentGroupReference> r = group->getReference();
        auto* id = dynamic_cast<CPdfObjectReference<IOptionalContentGroupReference>*>(r.get());
        if (!id) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        if (onlyNew && groupsMap.count(id->getId())) continue;
        groupsMap[id->getId()] = mapFarReference(id->getId())->getReference();
    }
}

// The first argument of getProperty selects a group of settings: 2 feeds ViewerPreferences, 3
// holds the page layout and mode, and 4 the mark flags. The resulting entries go into the output
// catalog.
void CMetadataPacker::packViewerSettings(const shared_ptr<KPL::IDOMMetadata>& metadata) {
    if (!metadata) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (!m_factory || !m_storage) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    if (auto names = metadata->getPropertyEnumerator(2)) {
        shared_ptr<IPDFDictionary> preferences = IPDFDictionary::create(m_factory.get(), names->getCount());
        KPL::KPLSysString property;
        while (names->next(&property)) {
            KPL::PValue value;
            // The name came from the enumerator, so failing to read its value means the metadata
            // contradicts itself, and that is an error. For the fixed key names below, a missing
            // property is normal.
            if (!metadata->getProperty(2, property, value)) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            shared_ptr<IPDFObject> converted;
            if (value.getTag() == KPL::PValue::kBool)
                converted = IPDFBoolean::create(value.getBool());
            else if (value.getTag() == KPL::PValue::kInt)
                converted = IPDFInteger::create(value.getInt());
            else
                converted = nameValue(value);
            // A value that is neither boolean, integer nor name-like has no converted form and is
            // left out. The dictionary is set even if it ends up empty, as long as there was an
            // enumerator.
            if (converted) preferences->put(std::string_view(property.data(), property.size()), converted);
        }
        m_storage->setCatalogEntry("ViewerPreferences", preferences);
    }
    for (const char* key : {"PageLayout", "PageMode"}) {
        KPL::PValue value;
        if (metadata->getProperty(3, key, value) && value.getTag() == KPL::PValue::kString)
            m_storage->setCatalogEntry(key, nameValue(value));
    }
    shared_ptr<IPDFDictionary> markInfo;
    for (const char* key : {"Marked", "UserProperties", "Suspects"}) {
        KPL::PValue value;
        // Only flags that are true are written, as a missing flag already means false in PDF. The
        // dictionary is created with the first of them, so markInfo stays null when none is set.
        if (metadata->getProperty(4, key, value) && value.getTag() == KPL::PValue::kBool && value.getBool()) {
            if (!markInfo) markInfo = IPDFDictionary::create(m_factory.get(), 3);
            markInfo->put(key, IPDFBoolean::create(true));
        }
    }
    m_storage->setCatalogEntry("MarkInfo", markInfo);
}

// Adds the document properties to the storage's information dictionary and makes sure that
// dictionary has a number once something was written. Entries already in it under other keys are
// kept.
void CMetadataPacker::packDocumentInformation(const shared_ptr<KPL::IDOMMetadata>& metadata) {
    if (!metadata) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (!m_factory || !m_storage) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    uint32_t written = 0;
    shared_ptr<IPDFDictionary> info = m_storage->getInfoDictionary();
    if (auto names = metadata->getPropertyEnumerator(1)) {
        KPL::KPLSysString property;
        while (names->next(&property)) {
            KPL::PValue value;
            if (!metadata->getProperty(1, property, value)) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            shared_ptr<IPDFObject> converted;
            if (value.getTag() == KPL::PValue::kString) {
                const KPL::KPLString s = value.getString();
                converted = IPDFString::createConverted(utf8Of(std::u16string(s.data(), s.size())), false, m_keepUTF8);
            } else if (value.getTag() == KPL::PValue::kObject || value.getTag() == KPL::PValue::kReference) {
                // The only object accepted as a value is a time, which becomes a PDF date string.
                // Another kind of object throws, whereas a value with an unlisted tag is skipped.
                shared_ptr<KPL::IKPLTime> time = KPL::dynamicCast<KPL::IKPLTime>(value.getObject());
                if (!time) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
                converted = IPDFString::createConverted(time->toPDFString(true), false, m_keepUTF8);
            } else if (value.getTag() == KPL::PValue::kQName) {
                converted = nameValue(value);
            }
            if (!converted) continue;
            info->put(std::string_view(property.data(), property.size()), converted);
            m_storage->setInfoModified();
            ++written;
        }
    }
    // A file with an information reference had the dictionary stored under that number in
    // packDocumentStart, so a second number would duplicate it. Otherwise one is assigned here,
    // and only if an entry was written, which keeps an empty dictionary out of the output.
    if (written && !m_storage->getFileFacts().info) {
        shared_ptr<IPDFReference> r = newReference(__LINE__, KPL::KPL_ERR_UNDEFINED);
        // The table holds the information dictionary itself, so the entries are what a writer finds there.
        m_storage->putIndirectObject(r->getReference(), info);
        m_storage->markChanged(r);
        // The facts are copied, changed in one field and set again, so the identifiers and the
        // other references are carried over.
        KPL::CPDFMetadataStorage::FileFacts facts = m_storage->getFileFacts();
        facts.info = r;
        m_storage->setFileFacts(facts);
    }
}

// --- Pages ----------------------------------------------------------------------

void CMetadataPacker::packPage(const KPL::shared_constptr<CPageLevelMetadata>& page, bool refreshOptionalContent) {
    // Pages are numbered by the order of these calls. packDocumentStart must have run, and
    // packDocumentEnd comes after the last page, because links, outline and destinations look
    // pages up in the order built here.
    requireStarted(__LINE__);
    if (!page) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);

    // For groups that were added after the document start. They must have their output numbers
    // before the page's content refers to them.
    if (refreshOptionalContent && m_metadata->optionalContent) {
        auto* oc = dynamic_cast<IOptionalContentPrivate*>(m_metadata->optionalContent.get());
        if (!oc) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        OptionalContentStoreList stores;
        oc->packGroups(stores);
        for (const shared_ptr<IPDFObjectStore>& store : stores) {
            if (!store || !objectStore(store).hasRoot()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            packStoreRoot(store, true);
        }
        mapOptionalContentGroups(true);
    }

    // Counts from 0, while the storage numbers pages from 1; recordPage below is therefore called
    // with index + 1.
    const uint32_t index = uint32_t(m_pages.size());
    m_storage->resizePageList(size_t(index) + 1);
    m_pages.push_back(page);

    if (page->pageLabel) {
        // Created with the first label met, so a document without labels leaves m_pageLabels null
        // and packDocumentEnd writes no entry.
        if (!m_pageLabels) m_pageLabels = IPageLabels::create(m_metadata->root, nullptr);
        m_pageLabels->setPageLabel(index, page->pageLabel);
    }

    shared_ptr<IPDFReference> pageReference;
    shared_ptr<IPDFDictionary> dictionary;
    if (page->objectStore && objectStore(page->objectStore).hasRoot()) {
        // drainWork reads the root's dirty flag when it copies the page. Cleared here, the flag
        // alone does not mark as changed a page of the output document that keeps its number.
        objectStore(page->objectStore).clearRootDirty();
        // The reference is translated, not the root itself, as the page needs a number for the
        // page list and for destinations.
        pageReference = asReference(translateObject(page->objectStore->getRootReference(), page->objectStore, nullptr));
        if (!pageReference) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        // This is the translated copy in the storage. The entries below are put into it, so the
        // source page stays unchanged.
        dictionary = asDictionary(m_storage->lookupIndirectObject(pageReference));
        if (!dictionary) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        walkStore(page->objectStore);
    } else {
        dictionary = IPDFDictionary::create(m_factory.get(), 0);
        if (!dictionary) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        pageReference = newReference(__LINE__, KPL::KPL_ERR_UNDEFINED);
        m_storage->putIndirectObject(pageReference->getReference(), dictionary);
    }
    const PDFReferenceId pageId = pageReference->getReference();
    // Identifiers are never 0: a page without one gets a new identifier below.
    if (page->pageId && !m_catalog->registerIdForObjectRef(page->pageId, pageId.objectNumber, pageId.generation))
        PACKER_THROW(KPL::KPL_ERR_UNDEFINED);

    const PageBoxes& boxes = page->boxes;
    const float unit = boxes.userUnit;
    // 1 is the default in PDF, so the entry is removed then; otherwise one copied from the source
    // would still apply.
    if (unit != 1.0f)
        dictionary->put("UserUnit", IPDFReal::create(double(unit)));
    else
        dictionary->remove("UserUnit");
    // The boxes below are divided by the unit, so zero, negative values and NaN have to be stopped
    // here.
    if (!(unit > 0)) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);

    const Rect& media = boxes.mediaBox;
    // Starts from an empty array, which replaces the one copied with the page; the annotations are
    // packed anew from page->annotations. packLinkAnnotations later finds this array through the
    // page record and appends its links to it.
    shared_ptr<IPDFArray> annots = IPDFArray::create(0, false);
    dictionary->put("Annots", annots);
    for (const shared_ptr<IAnnotation>& annotation : page->annotations) {
        if (!annotation) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        PDFRect box;
        // The third value is the upper y and the fourth the right x. A media box of 0, 0, 612, 792
        // with unit 1 gives 0, 0, 792, 612. A box with a negative size shrinks to a single point
        // at its origin.
        if (media.width < 0 || media.height < 0)
            box = PDFRect{media.x / unit, media.y / unit, media.y / unit, media.x / unit};
        else
            box = PDFRect{media.x / unit, media.y / unit, (media.y + media.height) / unit,
                          (media.x + media.width) / unit};
        if (shared_ptr<IPDFObject> value = packAnnotation(annotation, box, unit, page->annotations))
            annots->append(value);
    }

    KPL::CPDFMetadataStorage::PageEntry record;
    record.pageReference = pageReference;
    record.pageDictionary = dictionary;
    // The media box comes in points and is stored in user units: 1224 by 1584 with a unit of 2 is
    // kept as 612 by 792. It must be set first, as the four boxes after it are flipped and placed
    // against it.
    record.boxes[0] = Rect(media.x / unit, media.y / unit, media.width / unit, media.height / unit);
    record.boxes[1] = domRectToPdf(boxes.cropBox, record.boxes[0], unit);
    record.boxes[2] = domRectToPdf(boxes.bleedBox, record.boxes[0], unit);
    record.boxes[3] = domRectToPdf(boxes.trimBox, record.boxes[0], unit);
    record.boxes[4] = domRectToPdf(boxes.artBox, record.boxes[0], unit);
    record.scale = unit;
    record.values[0] = boxes.rotate;
    dictionary->put("MediaBox", makeRectArray(record.boxes[0]));
    const char* const boxKeys[] = {"CropBox", "BleedBox", "TrimBox", "ArtBox"};
    for (int i = 0; i < 4; ++i) {
        const Rect& r = record.boxes[i + 1];
        // A box that was not given comes back from domRectToPdf with a negative size. Its key is
        // removed so that a value copied from the source page does not linger.
        if (r.width < 0 || r.height < 0)
            dictionary->remove(boxKeys[i]);
        else
            dictionary->put(boxKeys[i], makeRectArray(r));
    }
    dictionary->put("Rotate", IPDFInteger::create(boxes.rotate));
    recordPage(int32_t(index) + 1, record, pageId);

    // The DOM page is sized from the undivided media box, 72 points making 96 DOM units: 612 by
    // 792 becomes 816 by 1056.
    shared_ptr<KPL::IDOMFixedPage> fixed =
        KPL::IDOMFixedPage::create(m_factory.get(), media.width / 72.0 * 96.0, media.height / 72.0 * 96.0);
    if (!fixed) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    if (boxes.rotate != 0) fixed->setProperty("Rotate", KPL::PValue(int32_t(boxes.rotate)));
    // Finds the identifier registered above from page->pageId or, the last argument being true,
    // has one made. setSourceReference takes it in the form of a pointer, which is a number in
    // disguise and must not be dereferenced.
    const uint64_t domId = m_catalog->findIdForObjectRef(pageId.objectNumber, pageId.generation, true);
    fixed->setSourceReference(pageReference, reinterpret_cast<void*>(uintptr_t(domId)));
    m_helper.addDOMPageAnnotations(fixed, false, 0);
    // Appended once per finished page, so its position matches the packing index that getFixedPage
    // expects.
    m_fixedPages.push_back(fixed);
}

void CMetadataPacker::recordPage(int32_t pageNumber, const KPL::CPDFMetadataStorage::PageEntry& record,
                                 const PDFReferenceId& reference) {
    m_storage->registerPage(pageNumber, reference, record);
    m_storage->setCurrentPage(pageNumber, reference);
}

// Gives output numbers to objects that marked content refers to, without copying them.
// packMarkedContentObjects is the counterpart that also translates the objects. Null entries and
// identities already recorded are passed over.
void CMetadataPacker::addMarkedContentReferences(const KPL::CKPLVector<shared_ptr<IPDFFarReference>, 1>& references) {
    requireStarted(__LINE__);
    for (const shared_ptr<IPDFFarReference>& far : references) {
        if (!far) continue;
        const PDFFarReferenceId& identity = far->getFarReference();
        shared_ptr<IPDFReference> output = mapFarReference(identity);
        if (output && !m_storage->getMarkedContentReferences().count(identity))
            recordStructureReference(identity, output);
    }
}

// Keeps the two maps as inverses of each other, from source identity to output reference and back,
// so both must be written together. An identity that is already present keeps its first entry.
void CMetadataPacker::recordStructureReference(const PDFFarReferenceId& identity,
                                               const shared_ptr<IPDFReference>& output) {
    if (!output || m_storage->getMarkedContentReferences().count(identity)) return;
    m_storage->getMarkedContentReferences()[identity] = output->getReference();
    m_storage->getMarkedContentIdentities()[output->getReference()] = identity;
}

// Looks for each object in the page's store first and then in the document's, so the page's
// version wins if both hold it. A reference found in neither is skipped, as there would be nothing
// to copy.
void CMetadataPacker::packMarkedContentObjects(const shared_ptr<IPDFObjectStore>& pageStore,
                                               const KPL::CKPLVector<shared_ptr<IPDFFarReference>, 1>& references) {
    if (!pageStore) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    requireStarted(__LINE__);
    for (const shared_ptr<IPDFFarReference>& far : references) {
        if (!far) continue;
        shared_ptr<IPDFObjectStore> source;
        if (pageStore->contains(far))
            source = pageStore;
        else if (m_metadata->objectStore && m_metadata->objectStore->contains(far))
            source = m_metadata->objectStore;
        else
            continue;
        m_storage->getMarkedContentObjects()[far->getFarReference()] = translateObject(far, source, nullptr);
    }
}

// Takes the packing index from 0. The upper bound keeps index + 1 within int32_t: 2147483646 is
// the last one accepted. The change goes into the stored page dictionary, and a negative value
// means that the page has no such entry.
void CMetadataPacker::setPageStructParents(uint32_t packingIndex, int32_t value) {
    requireStarted(__LINE__);
    if (packingIndex >= uint32_t(INT32_MAX)) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFObject> page = m_storage->getPageReference(int32_t(packingIndex) + 1);
    if (!page) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFDictionary> dictionary = asDictionary(m_storage->resolveIndirectObject(page));
    if (!dictionary) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    if (value < 0)
        dictionary->remove("StructParents");
    else
        dictionary->put("StructParents", IPDFInteger::create(value));
}

// --- Destinations and actions ------------------------------------------------------

shared_ptr<IPDFDictionary> CMetadataPacker::makeAction(std::string_view uri, bool isMap) {
    if (!m_factory) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFDictionary> action = IPDFDictionary::create(m_factory.get(), 4);
    action->put("Type", name("Action"));
    const bool isUri = !uri.empty() && uri.find(':') != std::string_view::npos && uri.substr(0, 7) != "file://";
    if (isUri) {
        action->put("S", name("URI"));
        action->put("URI", IPDFString::create(uri, false, false));
        if (isMap) action->put("IsMap", IPDFBoolean::create(true));
        return action;
    }
    action->put("S", name("Launch"));
    const KPL::KPLSysString path = KPL::uriToFileSpecStr(uri);
    std::string plain(path.data(), path.size());
    // The plain "F" string is limited to ASCII, so each zero byte and each byte from 0x80 up is
    // replaced. A letter that takes two bytes in UTF-8 thus shows as two question marks. The "UF"
    // string below carries the name unreduced.
    for (char& c : plain)
        if (c == 0 || static_cast<unsigned char>(c) >= 0x80) c = '?';
    shared_ptr<IPDFDictionary> fileSpec = IPDFDictionary::create(m_factory.get(), 2);
    fileSpec->put("F", IPDFString::create(plain, false, false));
    shared_ptr<IPDFString> unicode = IPDFString::createConverted(std::string_view(path.data(), path.size()), false,
                                                                 false);
    if (!unicode) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    fileSpec->put("UF", unicode);
    action->put("F", fileSpec);
    return action;
}

// Turns the identifier of a link target into a destination at the target's top left corner. An
// identifier that setLinkInfo did not supply gives null, and the caller then leaves the link out;
// a known target on a page that was not packed is an error.
shared_ptr<IPDFArray> CMetadataPacker::makeInternalTargetDestination(uint64_t identifier) {
    auto it = m_targets.find(identifier);
    if (it == m_targets.end()) return nullptr;
    if (!m_storage || it->second.pageIndex < 0 || it->second.pageIndex >= INT32_MAX) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFReference> page = asReference(m_storage->getPageReference(it->second.pageIndex + 1));
    if (!page) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    const Rect box = m_storage->getPageMediaBox(page->getReference());
    const Rect r = domRectToPdf(it->second.rect, box, pageUserUnit(page->getReference()));
    shared_ptr<IPDFArray> destination = IPDFArray::create(0, false);
    destination->append(page);
    destination->append(name("XYZ"));
    destination->append(IPDFReal::create(r.x));
    // PDF expects the top edge, which is the bottom edge plus the height. A target at 96, 96 with
    // size 192 by 96 on a 612 by 792 page gives 72 and 648 + 72 = 720.
    destination->append(IPDFReal::create(r.y + r.height));
    // A null zoom leaves the reader's present zoom as it is.
    destination->append(IPDFNull::create());
    return destination;
}

// pageNumber counts from 1, as in the storage. An unknown page gives null instead of an error, so
// a link to it can be dropped.
shared_ptr<IPDFArray> CMetadataPacker::makePageDestination(int32_t pageNumber) {
    shared_ptr<IPDFObject> page = m_storage ? m_storage->getPageReference(pageNumber) : nullptr;
    if (!page) return nullptr;
    shared_ptr<IPDFArray> destination = IPDFArray::create(0, false);
    destination->append(page);
    destination->append(name("Fit"));
    return destination;
}

shared_ptr<IPDFArray> CMetadataPacker::makePageRectDestination(const shared_ptr<KPL::IDOMPageRectTarget>& target) {
    if (!target) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (!m_storage) return nullptr;
    PDFReferenceId id;
    // The page may have an identifier and yet not be packed, which is why the page record is
    // looked up as well. Both failures give null, and packNamedDestinations relies on that to
    // leave such a destination out.
    if (!m_storage->referenceForPageId(target->getPage(), id)) return nullptr;
    // Only a packed page is a destination.
    if (!m_storage->findPage(id)) return nullptr;
    shared_ptr<IPDFReference> page = reference(id);
    const Rect box = m_storage->getPageMediaBox(id);
    const float unit = pageUserUnit(id);
    shared_ptr<IPDFObject> left = pdfXCoordinate(target->getLeft(), box, unit);
    shared_ptr<IPDFObject> right = pdfXCoordinate(target->getRight(), box, unit);
    shared_ptr<IPDFObject> top = pdfYCoordinate(target->getTop(), box, unit);
    shared_ptr<IPDFObject> bottom = pdfYCoordinate(target->getBottom(), box, unit);
    shared_ptr<IPDFArray> destination = IPDFArray::create(0, false);
    destination->append(page);
    // The order in which coordinates are appended is fixed by PDF for each kind of fit. A kind
    // outside 1 to 8 throws.
    switch (target->getFitKind()) {
        case 1:
            destination->append(name("XYZ"));
            destination->append(left);
            destination->append(top);
            // The zoom goes through float, so the number written has float precision.
            destination->append(IPDFReal::create(double(float(target->getZoom()))));
            break;
        case 2: destination->append(name("Fit")); break;
        case 3:
            destination->append(name("FitH"));
            destination->append(top);
            break;
        case 4:
            destination->append(name("FitV"));
            destination->append(left);
            break;
        case 5:
            destination->append(name("FitR"));
            // FitR takes left, bottom, right, top, which differs from the order the values were
            // computed in.
            destination->append(left);
            destination->append(bottom);
            destination->append(right);
            destination->append(top);
            break;
        case 6: destination->append(name("FitB")); break;
        case 7:
            destination->append(name("FitBH"));
            destination->append(top);
            break;
        case 8:
            destination->append(name("FitBV"));
            destination->append(left);
            break;
        default: PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    }
    return destination;
}

// --- Annotations and links -------------------------------------------------------

shared_ptr<IPDFObject> CMetadataPacker::packAnnotation(const shared_ptr<IAnnotation>& annotation,
                                                       const PDFRect& pageBox, float userUnit,
                                                       const KPL::CKPLVector<shared_ptr<IAnnotation>, 1>&) {
    // Packs one annotation. Its appearance forms are first registered in the output's DOM catalog,
    // and then the annotation's store is translated. The form numbers come from mapFarReference in
    // both steps, so the DOM object and the written object share one number.
    if (!annotation) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    auto* priv = dynamic_cast<IAnnotationPrivate*>(annotation.get());
    if (!priv) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    requireStarted(__LINE__);
    shared_ptr<IPDFObjectStore> store = priv->getObjectStoreForWriting(nullptr, pageBox, userUnit);
    if (!store) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFDictionary> root = asDictionary(objectStore(store).hasRoot() ? store->getRoot() : nullptr);
    // The appearance dictionary may be direct or behind a reference. It is resolved in the
    // annotation's own store, because nothing of it has been translated yet.
    shared_ptr<IPDFDictionary> ap = root && root->get("AP") ? asDictionary(store->resolve(root->get("AP"))) : nullptr;
    if (ap) {
        for (const shared_ptr<IAnnotationAppearance>& appearance : annotation->getAppearances()) {
            if (!appearance || !appearance->getContent()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            // The appearance type 0, 1 or 2 picks the normal, rollover or down entry.
            const char* keys[] = {"N", "R", "D"};
            const int32_t kind = appearance->getType();
            if (kind < 0 || kind > 2) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            shared_ptr<IPDFObject> value = ap->get(keys[kind]);
            if (!value) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            const KPL::KPLSysString state = appearance->getStateName();
            // With a state name the entry is a dictionary of states and the form lies one level
            // deeper: type 0 with state "On" is found under "N" and then "On". Without one, the
            // entry is the form itself.
            if (!state.empty()) {
                shared_ptr<IPDFDictionary> states = asDictionary(store->resolve(value));
                if (!states) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
                value = states->get(std::string_view(state.data(), state.size()));
            }
            PDFFarReferenceId identity;
            // The form must be a reference of either kind, since its identity is what gets mapped.
            // A near reference is turned into a far one by the store; a direct or missing value
            // throws.
            if (value && value->getType() == ePDFFarReference) {
                identity = KPL::dynamicCast<IPDFFarReference>(value)->getFarReference();
            } else if (shared_ptr<IPDFReference> r = asReference(value)) {
                shared_ptr<IPDFFarReference> far = store->getFarReference(r);
                if (!far) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
                identity = far->getFarReference();
            } else {
                PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            }
            shared_ptr<IPDFReference> output = mapFarReference(identity);
            const PDFReferenceId& o = output->getReference();
            // The output's catalog names the reference on request, so the page's DOM annotations find the form.
            const uint64_t domId = m_catalog->findIdForObjectRef(o.objectNumber, o.generation, true);
            if (!domId) continue;
            // A deep copy is registered, so the output's catalog does not share nodes with the
            // source annotation.
            shared_ptr<KPL::IDOMNode> clone = appearance->getContent()->cloneDeep(m_factory.get());
            if (!m_catalog->setObject(domId, clone)) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            // Forms that already belong to the output document are not added; the list receives
            // just those brought in from elsewhere.
            if (identity.storeWord1 != m_outputIdentity || identity.storeWord2 != m_outputIdentity)
                m_storage->addAppearanceForm(KPL::dynamicCast<KPL::IDOMForm>(clone), o.objectNumber, o.generation);
        }
    }
    return packStoreRoot(store, false);
}

// Writes the links set by setLinkInfo as annotations. It needs the packed pages, because it looks
// up their records and appends to their "Annots" arrays.
void CMetadataPacker::packLinkAnnotations() {
    requireStarted(__LINE__);
    int32_t j = 0;
    for (const auto& links : m_links) {
        // Advances before the test for an empty list, so that pages without links still count and
        // later lists stay matched to their pages.
        const int32_t pageIndex = j++;
        if (links.empty()) continue;
        const auto& order = m_storage->getPageOrder();
        if (size_t(pageIndex) >= order.size()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        const PDFReferenceId pageId = order[size_t(pageIndex)];
        const KPL::CPDFMetadataStorage::PageEntry* record = m_storage->findPage(pageId);
        if (!record || !record->pageDictionary) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        // The array that packPage put into the page dictionary, found again through the page
        // record. Appending to it is enough; the page needs no new entry.
        shared_ptr<IPDFArray> annots =
            asArray(m_storage->resolveIndirectObject(record->pageDictionary->get("Annots")));
        if (!annots) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        const Rect box = m_storage->getPageMediaBox(pageId);
        const float unit = pageUserUnit(pageId);
        for (const ILinkScannerTransform::CLinkInfo& link : links) {
            shared_ptr<IPDFDictionary> dictionary = IPDFDictionary::create(m_factory.get(), 6);
            dictionary->put("Type", name("Annot"));
            dictionary->put("Subtype", name("Link"));
            switch (link.type) {
                case ILinkScannerTransform::eLinkInternal: {
                    shared_ptr<IPDFArray> d = makeInternalTargetDestination(link.targetId);
                    // The continue goes on to the next link of the loop around the switch, so a
                    // link whose target is unknown leaves no annotation behind. No number has been
                    // reserved for it at this point.
                    if (!d) continue;
                    dictionary->put("Dest", d);
                    break;
                }
                case ILinkScannerTransform::eLinkPage: {
                    shared_ptr<IPDFArray> d = makePageDestination(link.pageNumber);
                    if (!d) continue;
                    dictionary->put("Dest", d);
                    break;
                }
                case ILinkScannerTransform::eLinkExternal:
                    dictionary->put("A", makeAction(std::string_view(link.uri.data(), link.uri.size()), link.isMap));
                    break;
                default: PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            }
            // An empty colour array means transparent in PDF.
            dictionary->put("C", IPDFArray::create(0, false));
            dictionary->put("F", IPDFInteger::create(4));
            dictionary->put("Rect", makeRectArray(domRectToPdf(link.rect, box, unit)));
            shared_ptr<IPDFReference> r = newReference(__LINE__, KPL::KPL_ERR_UNDEFINED);
            m_storage->putIndirectObject(r->getReference(), dictionary);
            m_storage->markChanged(r);
            annots->append(r);
        }
    }
}

// Deals with an open action whose page was not packed. It must run after the last page, as the
// test is against the final page order. It understands a destination array and a GoTo action with
// an array under "D"; other actions and named destinations are left alone.
void CMetadataPacker::checkOpenAction() {
    if (!m_factory || !m_storage) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    const shared_ptr<IPDFDictionary> catalog = m_storage->getCatalog();
    if (!catalog) return;
    shared_ptr<IPDFObject> action = m_storage->resolveIndirectObject(catalog->get("OpenAction"));
    shared_ptr<IPDFArray> destination = asArray(action);
    if (!destination) {
        shared_ptr<IPDFDictionary> d = asDictionary(action);
        if (!d) return;
        shared_ptr<IPDFObject> s = m_storage->resolveIndirectObject(d->get("S"));
        KPL::KPLSysString kind;
        if (!s || s->getType() != ePDFName || !s->getString(kind) || kind != "GoTo") return;
        destination = asArray(m_storage->resolveIndirectObject(d->get("D")));
    }
    if (!destination || destination->getSize() == 0) return;
    shared_ptr<IPDFReference> page = asReference(destination->get(0));
    if (!page) return;
    const auto& order = m_storage->getPageOrder();
    // The first element of a destination names its page. If that reference is not among the packed
    // pages, null is passed to setFixedEntry.
    if (std::find(order.begin(), order.end(), page->getReference()) == order.end()) m_storage->setFixedEntry(nullptr);
}

// --- Outline ----------------------------------------------------------------------

shared_ptr<IPDFReference> CMetadataPacker::packOutlines() {
    requireStarted(__LINE__);
    if (!m_metadata->outline) return nullptr;
    shared_ptr<KPL::IDOMOutlineTree> tree = m_metadata->outline->getTree();
    shared_ptr<KPL::IDOMOutlineTreeNode> root = tree ? tree->getRoot() : nullptr;
    // No outline, no tree or no entries gives null before a number is reserved, so no empty
    // outline object is stored.
    if (!root || root->getChildCount() == 0) return nullptr;
    shared_ptr<IPDFReference> self = newReference(__LINE__, KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFDictionary> outline = IPDFDictionary::create(m_factory.get(), 4);
    outline->put("Type", name("Outlines"));
    const uint32_t n = root->getChildCount();
    std::vector<shared_ptr<IPDFReference>> items;
    items.reserve(n);
    // The siblings' numbers are reserved before the first item is packed, because an item has to
    // name its successor, which does not exist yet.
    for (uint32_t i = 0; i < n; ++i) items.push_back(newReference(__LINE__, KPL::KPL_ERR_OUT_OF_MEMORY));
    int64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t count = 0;
        packOutlineItem(root->getChild(i), items[i], i ? items[i - 1] : nullptr, i + 1 < n ? items[i + 1] : nullptr,
                        self, count, 1);
        // An item contributes itself and the descendants visible under it. If the first of two
        // items is open with three closed kids and the second is closed, the total is 3 + 1 + 0 +
        // 1 = 5. The sum is 64 bits wide and is capped when written.
        total += int64_t(count) + 1;
    }
    outline->put("First", items.front());
    outline->put("Last", items.back());
    outline->put("Count", IPDFInteger::create(int32_t(std::min<int64_t>(total, INT32_MAX))));
    m_storage->putIndirectObject(self->getReference(), outline);
    m_storage->markChanged(self);
    return self;
}

// Packs one entry and, by recursion, its kids. count returns how many descendants are visible
// while this item is shown, and the caller adds one for the item itself. The depth limit bounds
// the recursion.
void CMetadataPacker::packOutlineItem(const shared_ptr<KPL::IDOMOutlineTreeNode>& node,
                                      const shared_ptr<IPDFReference>& self, const shared_ptr<IPDFReference>& previous,
                                      const shared_ptr<IPDFReference>& next, const shared_ptr<IPDFReference>& parent,
                                      int32_t& count, int depth) {
    if (!node || !self) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (depth > kMaxNesting) PACKER_THROW(KPL::KPL_ERR_INVALID_PDF_OBJECT);
    shared_ptr<KPL::IDOMOutlineEntry> entry;
    if (!node->getValue(entry) || !entry) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IPDFDictionary> item = IPDFDictionary::create(m_factory.get(), 10);
    // Stored while still empty and filled in below. This works because the table holds this same
    // dictionary object.
    m_storage->putIndirectObject(self->getReference(), item);
    m_storage->markChanged(self);

    const uint32_t n = node->getChildCount();
    std::vector<shared_ptr<IPDFReference>> kids;
    kids.reserve(n);
    for (uint32_t i = 0; i < n; ++i) kids.push_back(newReference(__LINE__, KPL::KPL_ERR_OUT_OF_MEMORY));
    int64_t visible = 0;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t c = 0;
        packOutlineItem(node->getChild(i), kids[i], i ? kids[i - 1] : nullptr, i + 1 < n ? kids[i + 1] : nullptr,
                        self, c, depth + 1);
        visible += int64_t(c) + 1;
    }
    const int32_t e = int32_t(std::min<int64_t>(visible, INT32_MAX));
    // A closed item reports 0 to its parent, because its kids are hidden however many there are.
    count = entry->isOpen() ? e : 0;
    if (n) {
        item->put("First", kids.front());
        item->put("Last", kids.back());
        // The sign tells open from closed. With three closed kids an open item gets 3 and a closed
        // one -3, the number that opening it would reveal. An item without kids gets none of these
        // entries.
        item->put("Count", IPDFInteger::create(entry->isOpen() ? e : -e));
    }
    if (previous) item->put("Prev", previous);
    if (next) item->put("Next", next);
    item->put("Parent", parent);

    std::u16string title;
    if (!entry->getDescription(title)) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
    item->put("Title", IPDFString::createConverted(utf8Of(title), false, false));

    shared_ptr<KPL::IDOMTarget> target;
    if (!entry->getTarget(target)) target.reset();
    if (target) {
        bool isAction = false;
        // An external target is an action and goes under "A"; the other kinds are destinations
        // under "Dest". A target that leads to no packed page gives null, and the item then stays
        // as a plain title.
        if (shared_ptr<IPDFObject> value = targetValue(target, isAction)) item->put(isAction ? "A" : "Dest", value);
    }

    shared_ptr<KPL::IDOMColor> colour;
    if (entry->getColor(colour) && colour) {
        shared_ptr<KPL::IDOMColorSpace> space = colour->getColorSpace();
        if (!space) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        // The "C" entry of an outline item is defined as three RGB components, so a colour in
        // another space is left out instead of being written with the wrong meaning.
        if (space->getColorSpaceType() == KPL::eDOMColorSpaceDeviceRGB) {
            shared_ptr<IPDFArray> c = IPDFArray::create(0, false);
            for (uint8_t i = 0; i < 3; ++i) c->append(IPDFReal::create(double(colour->getComponent(i))));
            item->put("C", c);
        }
    }
    item->put("F", IPDFInteger::create(entry->getStyle()));
}

// Turns a DOM target into the value for an outline item. isAction is set for external targets only
// and tells the caller which key to use. Null means there is nothing to write.
shared_ptr<IPDFObject> CMetadataPacker::targetValue(const shared_ptr<KPL::IDOMTarget>& target, bool& isAction) {
    isAction = false;
    switch (target->getTargetType()) {
        case KPL::eDOMTargetExternal: {
            auto* t = dynamic_cast<KPL::IDOMExternalTarget*>(target.get());
            if (!t) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            isAction = true;
            const std::string address = t->getAddress();
            return makeAction(address, t->getValue() != 0);
        }
        case KPL::eDOMTargetInternal: {
            auto* t = dynamic_cast<KPL::IDOMInternalTarget*>(target.get());
            if (!t) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            // The target pointer serves purely as a number here, the key under which setLinkInfo's
            // map lists the target.
            return makeInternalTargetDestination(uint64_t(reinterpret_cast<uintptr_t>(t->getTarget())));
        }
        case KPL::eDOMTargetPage: {
            auto* t = dynamic_cast<KPL::IDOMPageTarget*>(target.get());
            if (!t) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            const uint32_t page = t->getPageNumber();
            // A number past INT32_MAX would turn negative in the cast, so it is treated as an
            // unknown page.
            return page > uint32_t(INT32_MAX) ? nullptr : makePageDestination(int32_t(page));
        }
        case KPL::eDOMTargetPageRect: {
            shared_ptr<KPL::IDOMPageRectTarget> t = KPL::dynamicCast<KPL::IDOMPageRectTarget>(target);
            if (!t) PACKER_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            return makePageRectDestination(t);
        }
        default: return nullptr;
    }
}

// --- Named destinations ------------------------------------------------------------

bool CMetadataPacker::namesUnpackedPage(const shared_ptr<IPDFObject>& value) const {
    // True only if the first element of the destination is a reference to a page outside the page
    // order. In any other case, such as a missing array or a page given in another form, the
    // answer is false and packNamedDestinations keeps the value.
    shared_ptr<IPDFObject> v = m_storage->resolveIndirectObject(value);
    // Only the two forms a destination takes; anything else is left as the file wrote it.
    if (v && v->getType() == ePDFDictionary)
        v = m_storage->resolveIndirectObject(KPL::dynamicCast<IPDFDictionary>(v)->get("D"));
    shared_ptr<IPDFArray> destination = asArray(v);
    shared_ptr<IPDFReference> page = destination && destination->getSize() ? asReference(destination->get(0)) : nullptr;
    if (!page) return false;
    const auto& order = m_storage->getPageOrder();
    return std::find(order.begin(), order.end(), page->getReference()) == order.end();
}

// Collects the destinations in two maps, by whether they came from a name tree, and writes each
// map in the form it came from. std::map sorts by the bytes of the name, which is the order a name
// tree must have for readers to search it.
void CMetadataPacker::packNamedDestinations() {
    requireStarted(__LINE__);
    std::map<std::string, shared_ptr<IPDFObject>> dictionaryMap, treeMap;
    for (const shared_ptr<INamedDestination>& destination : m_metadata->namedDestinations) {
        const INamedDestinationPrivate* priv = destination ? namedDestinationPrivate(destination.get()) : nullptr;
        if (!priv) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        const KPL::KPLSysString rawKey = priv->getRawName();
        const std::string key(rawKey.data(), rawKey.size());
        auto& map = priv->isFromNameTree() ? treeMap : dictionaryMap;
        // A destination that leads to no written page is left out, and takes the place of an
        // earlier one of its name as a null would: a null one would leave readers a name that
        // goes nowhere (the tool's PDF mode writes none of the source's pages).
        shared_ptr<KPL::IDOMPageRectTarget> target = destination->getTarget();
        // Destinations with a target are computed anew, since the packed pages have their own
        // numbers and boxes.
        shared_ptr<IPDFObject> rewritten = target ? makePageRectDestination(target) : nullptr;
        if (target && !rewritten) {
            map.erase(key);
            continue;
        }
        shared_ptr<IPDFObjectStore> store = priv->getObjectStore();
        shared_ptr<IPDFObject> value = store ? packStoreRoot(store, false) : nullptr;
        // Without a target the file's destination stays, unless it names a page that is not written.
        if (!target && value && namesUnpackedPage(value)) {
            map.erase(key);
            continue;
        }
        if (rewritten) {
            // The original value decides the form. An array is replaced outright. In a dictionary
            // only "D" is exchanged, so its other entries are kept. A destination with a target
            // but no stored value throws.
            shared_ptr<IPDFObject> resolved = m_storage->resolveIndirectObject(value);
            if (!resolved) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            if (resolved->getType() == ePDFArray)
                value = rewritten;
            else if (resolved->getType() == ePDFDictionary)
                KPL::dynamicCast<IPDFDictionary>(resolved)->put("D", rewritten);
            else
                PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        }
        if (!value) continue;
        // The object behind the reference may just have been given a new "D", so it is marked as
        // changed.
        if (shared_ptr<IPDFReference> r = asReference(value)) m_storage->markChanged(r);
        // For a repeated name the last destination wins.
        map[key] = value;
    }

    if (!dictionaryMap.empty()) {
        shared_ptr<IPDFDictionary> dests = IPDFDictionary::create(m_factory.get(), uint32_t(dictionaryMap.size()));
        for (const auto& entry : dictionaryMap) dests->put(std::string_view(entry.first), entry.second);
        shared_ptr<IPDFReference> r = newReference(__LINE__, KPL::KPL_ERR_UNDEFINED);
        m_storage->putIndirectObject(r->getReference(), dests);
        m_storage->setCatalogEntry("Dests", r);
    }
    if (treeMap.empty()) return;

    constexpr uint32_t kLeafPairs = 64, kKids = 64;
    std::vector<shared_ptr<IPDFDictionary>> nodes;
    // Ends a leaf. Names and values alternate in the array, so the last name is at size - 2: with
    // 128 elements it is element 126. "Limits" holds the first and the last name.
    auto closeLeaf = [&](const shared_ptr<IPDFArray>& names) {
        shared_ptr<IPDFDictionary> leaf = IPDFDictionary::create(m_factory.get(), 2);
        shared_ptr<IPDFArray> limits = IPDFArray::create(0, false);
        limits->append(names->get(0));
        limits->append(names->get(names->getSize() - 2));
        leaf->put("Limits", limits);
        leaf->put("Names", names);
        nodes.push_back(leaf);
    };
    shared_ptr<IPDFArray> names = IPDFArray::create(0, false);
    for (const auto& entry : treeMap) {
        // True from 128 elements on, that is 64 full pairs. The test comes before the append, so a
        // new leaf is opened only when there is an entry to go into it.
        if (names->getSize() > kLeafPairs * 2 - 1) {
            closeLeaf(names);
            names = IPDFArray::create(0, false);
        }
        names->append(IPDFString::create(entry.first, false, false));
        names->append(entry.second);
    }
    // Cannot be empty: the map has at least one entry, and after each closed leaf a pair is
    // appended at once. closeLeaf depends on this, as it reads the first name.
    closeLeaf(names);

    auto limitsOf = [](const shared_ptr<IPDFDictionary>& node) {
        shared_ptr<IPDFArray> limits = asArray(node->get("Limits"));
        if (!limits || limits->getSize() < 2) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        return limits;
    };
    // Nodes get their number when a parent takes them in, so each one is stored once, and the
    // parent's "Kids" array can refer to it.
    auto registerNode = [&](const shared_ptr<IPDFDictionary>& node) {
        shared_ptr<IPDFReference> r = newReference(__LINE__, KPL::KPL_ERR_UNDEFINED);
        m_storage->putIndirectObject(r->getReference(), node);
        m_storage->markChanged(r);
        return r;
    };
    // Adds levels until the nodes fit under the root. 5000 names make 79 leaves; these are grouped
    // under two parents of 64 and 15, and the root then has two kids. Up to 4096 names fit in 64
    // leaves and need no level in between.
    while (nodes.size() > kKids) {
        std::vector<shared_ptr<IPDFDictionary>> level;
        shared_ptr<IPDFArray> kids = IPDFArray::create(0, false);
        shared_ptr<IPDFDictionary> first, last;
        // Captures kids, first and last by reference, so it uses their values at the time of the
        // call. The parent's limits run from the first kid's lower name to the last kid's upper
        // one.
        auto closeParent = [&]() {
            shared_ptr<IPDFDictionary> parent = IPDFDictionary::create(m_factory.get(), 2);
            shared_ptr<IPDFArray> limits = IPDFArray::create(0, false);
            limits->append(limitsOf(first)->get(0));
            limits->append(limitsOf(last)->get(limitsOf(last)->getSize() - 1));
            parent->put("Limits", limits);
            parent->put("Kids", kids);
            level.push_back(parent);
        };
        for (const shared_ptr<IPDFDictionary>& node : nodes) {
            if (kids->getSize() > kKids - 1) {
                closeParent();
                kids = IPDFArray::create(0, false);
                // Makes the next node the first of the new parent. last needs no reset, as it is
                // overwritten for each node.
                first.reset();
            }
            // Called for its check alone: a node without proper limits throws before it is given a
            // number.
            limitsOf(node);
            if (!first) first = node;
            last = node;
            kids->append(registerNode(node));
        }
        closeParent();
        nodes.swap(level);
    }
    // The root of a name tree has no "Limits" entry, so it gets its kids alone.
    shared_ptr<IPDFDictionary> root = IPDFDictionary::create(m_factory.get(), 1);
    shared_ptr<IPDFArray> kids = IPDFArray::create(0, false);
    for (const shared_ptr<IPDFDictionary>& node : nodes) kids->append(registerNode(node));
    root->put("Kids", kids);

    // The tree goes into the existing names dictionary, so entries such as the embedded files
    // stay, and a "Dests" tree copied from the source is replaced.
    shared_ptr<IPDFDictionary> namesDictionary = catalogNamesDictionary();
    shared_ptr<IPDFReference> r = registerNode(root);
    namesDictionary->put("Dests", r);
}

// --- Document end -------------------------------------------------------------------

void CMetadataPacker::setLinkInfo(const LinkLists& links, const InternalTargets& targets) {
    // Has to be called before packDocumentEnd, which reads both for link annotations and outline
    // targets. The lists are matched to pages by position, the first list belonging to the first
    // packed page.
    m_links = links;
    m_targets = targets;
}

// Setting a store also switches on the collection of associated files in packDocumentEnd; with
// none set, the "AF" entry is left as it was copied.
void CMetadataPacker::setAssociatedFileStore(const shared_ptr<IPDFObjectStore>& store) {
    m_associatedFileStore = store;
}

// Walks the name tree of embedded files breadth first and appends a reference for each file that
// the associated file store does not hold. files is extended in place if given, otherwise an array
// is made when the first file turns up. Null means that nothing was added.
shared_ptr<IPDFArray> CMetadataPacker::collectAssociatedFiles(const shared_ptr<IPDFArray>& files) {
    auto failed = [](const char* message, int line) {
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, line, message);
    };
    shared_ptr<IPDFObjectStore> store = m_metadata && m_metadata->embeddedFiles
                                            ? m_metadata->embeddedFiles->getObjectStore()
                                            : nullptr;
    shared_ptr<IPDFDictionary> root = store && objectStore(store).hasRoot() ? asDictionary(store->getRoot()) : nullptr;
    if (!root) failed("Failed to get EmbeddedFiles", __LINE__);
    const uint32_t before = files ? files->getSize() : 0;
    shared_ptr<IPDFArray> result = files;
    std::deque<shared_ptr<IPDFDictionary>> queue{root};
    std::set<const IPDFObject*> seen{root.get()};
    while (!queue.empty()) {
        shared_ptr<IPDFDictionary> node = queue.front();
        queue.pop_front();
        if (shared_ptr<IPDFArray> names = asArray(store->resolve(node->get("Names"))); names && names->getSize() > 1) {
            // Names and values alternate, so the file is at the odd index of each pair. The halved
            // size leaves out a name at the end that has no value.
            for (uint32_t i = 0; i < names->getSize() / 2; ++i) {
                shared_ptr<IPDFObject> fileSpec = names->get(2 * i + 1);
                if (!fileSpec || (fileSpec->getType() != ePDFReference && fileSpec->getType() != ePDFFarReference))
                    failed("Failed to get embedded file reference", __LINE__);
                if (m_associatedFileStore && m_associatedFileStore->contains(fileSpec)) continue;
                PDFFarReferenceId identity;
                if (fileSpec->getType() == ePDFFarReference) {
                    identity = KPL::dynamicCast<IPDFFarReference>(fileSpec)->getFarReference();
                } else {
                    shared_ptr<IPDFFarReference> far = store->getFarReference(KPL::dynamicCast<IPDFReference>(fileSpec));
                    if (!far) failed("Failed to get embedded file reference", __LINE__);
                    identity = far->getFarReference();
                }
                if (!result) result = IPDFArray::create(0, false);
                // Only the output number is needed here. The file specification itself is copied
                // with the embedded files' store in packDocumentStart, which maps it to the same
                // number.
                result->append(mapFarReference(identity));
            }
        }
        if (shared_ptr<IPDFArray> kids = asArray(store->resolve(node->get("Kids")))) {
            for (uint32_t i = 0; i < kids->getSize(); ++i) {
                shared_ptr<IPDFDictionary> kid = asDictionary(store->resolve(kids->get(i)));
                // A tree whose kids loop back is walked once.
                if (!kid || !seen.insert(kid.get()).second) continue;
                queue.push_back(kid);
            }
        }
    }
    // The size is compared because result may be the very array passed in; the pointer alone would
    // not show whether something was added.
    return result && result->getSize() != before ? result : nullptr;
}

// Writes the parts that need the full set of pages or that pages could still add to. Pending
// copies come after the parts that can hand out new numbers for them, and the roots of the
// annotation stores come last.
void CMetadataPacker::packDocumentEnd() {
    requireStarted(__LINE__);

    if (m_metadata->structure) {
        auto* structure = dynamic_cast<IStructurePrivate*>(m_metadata->structure.get());
        if (!structure) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        shared_ptr<IPDFObjectStore> rootStore;
        KPL::CKPLVector<shared_ptr<IPDFObjectStore>, 1> stores;
        KPL::CKPLVector<shared_ptr<IPDFFarReference>, 1> referenced;
        structure->exportStructure(rootStore, stores, referenced);
        for (const shared_ptr<IPDFFarReference>& far : referenced) {
            if (!far) continue;
            const PDFFarReferenceId& id = far->getFarReference();
            // Only references into the output document are recorded at this point. Their numbers
            // are kept by mapFarReference, so recording them reserves no new ones.
            if (id.storeWord1 == m_outputIdentity && id.storeWord2 == m_outputIdentity)
                recordStructureReference(id, mapFarReference(id));
        }
        m_storage->setCatalogEntry("StructTreeRoot", rootStore ? packStoreRoot(rootStore, false) : nullptr);
        for (const shared_ptr<IPDFObjectStore>& store : stores)
            if (store) packStoreRoot(store, true);
    }

    if (m_metadata->optionalContent) {
        auto* oc = dynamic_cast<IOptionalContentPrivate*>(m_metadata->optionalContent.get());
        if (!oc) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        OptionalContentStoreList stores;
        // Unlike packGroups, which the earlier steps use, pack also returns the store for the
        // "OCProperties" entry. The group stores are packed again with it; objects already in the
        // storage are not queued a second time.
        shared_ptr<IPDFObjectStore> properties = oc->pack(stores);
        m_storage->setCatalogEntry("OCProperties", properties ? packStoreRoot(properties, false) : nullptr);
        for (const shared_ptr<IPDFObjectStore>& store : stores) {
            if (!store || !objectStore(store).hasRoot()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
            packStoreRoot(store, true);
        }
    }

    if (m_pageLabels)
        if (shared_ptr<IPDFDictionary> labels = m_pageLabels->createPageLabelsDictionary())
            m_storage->setCatalogEntry("PageLabels", labels);

    if (m_associatedFileStore) {
        const shared_ptr<IPDFObject> value = m_storage->getCatalog()->get("AF");
        shared_ptr<IPDFArray> files = asArray(m_storage->resolveIndirectObject(value));
        if (shared_ptr<IPDFArray> collected = collectAssociatedFiles(files)) {
            shared_ptr<IPDFReference> r = asReference(value);
            // If "AF" refers to the array that was just extended in place, the catalog entry is
            // still right and only the array is marked as changed. A direct or newly made array is
            // set in the catalog instead.
            if (r && m_storage->resolveIndirectObject(r).get() == collected.get())
                m_storage->markChanged(r);
            else
                m_storage->setCatalogEntry("AF", collected);
        }
    }

    // Checks against the page order, which is final once the last page is packed.
    checkOpenAction();
    packLinkAnnotations();
    if (m_packOutlines) m_storage->setCatalogEntry("Outlines", packOutlines());
    if (!m_metadata->namedDestinations.empty()) packNamedDestinations();
    // After the outline, the links and the named destinations, as packing them can give numbers to
    // objects that were still waiting in m_pending.
    drainPendingCopies();

    for (const shared_ptr<IPDFObjectStore>& store : m_metadata->annotationStores) {
        if (!store || !objectStore(store).hasRoot()) PACKER_THROW(KPL::KPL_ERR_UNDEFINED);
        // Translates the reference, so each root is stored as an object of its own. A root that is
        // already in the storage is not queued again.
        translateObject(store->getRootReference(), store, nullptr);
    }
}

}  // namespace TulnOrvo
