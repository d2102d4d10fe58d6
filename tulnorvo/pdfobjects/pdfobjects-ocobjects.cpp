// The objects of optional content, each a view over a dictionary that is the
// root of an object store of its own: groups, their usage dictionaries,
// configurations and their usage applications, with the Order tree.
#include <algorithm>
#include <set>
#include <tuple>

#include "kplerror.h"
#include "objectstore.h"
#include "objectstoredict.h"
#include "ocobjectsimpl.h"
#include "optionalcontent.h"

namespace TulnOrvo {

namespace {

// Builds objects that read and write optional content through PDF dictionaries, one object store
// for each. Setters change the root dictionary in m_store and mark it dirty, getters resolve
// entries from it, and the group lists, categories and intents are read at first use and then
// cached beside it. A group holds its usage, and a configuration its applications, as live
// objects; pack() turns them into stores and writes the references that link them. Groups are
// named across stores by far references, compared by store id, object number and generation.
// Methods take m_lock and call one another while holding it, so it has to be re-entrant.
const char* const kPlace = "tulnorvo\\pdfobjects";

// An Order tree deeper than this is refused: files make them, and an array
// may hold itself through the store.
constexpr int kMaxOrderDepth = 64;

// Being [[noreturn]], this lets callers go on without a return after a failed check. The line is
// passed in because __LINE__ in here would name this function and not the check that failed.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

using Strings = KPL::CKPLVector<KPL::KPLSysString, 1>;
using Categories = KPL::CKPLVector<eOptionalContentCategory, 1>;

// Indexed by eOptionalContentCategory in both directions: setCategory writes kCategoryNames[c] and
// categoryOf casts the matching index back. A reordered table or enum would change the meaning of
// files without any error.
const char* const kCategoryNames[] = {"", "View", "Print", "Export", "Zoom", "User", "Language"};

eOptionalContentCategory categoryOf(std::string_view name) {
    // The search starts at 1, so slot 0 is never matched. "Zoom", for instance, is found at index
    // 4 and returned as the category with value 4, and a name outside the table ends as
    // eCategoryUnknown.
    for (uint32_t c = 1; c <= 6; ++c)
        if (name == kCategoryNames[c]) return eOptionalContentCategory(c);
    return eCategoryUnknown;
}

// Null, another type and a failed read all give an empty string, so a caller that must tell an
// empty name from no name has to ask isName as well.
KPL::KPLSysString nameText(const KPL::shared_ptr<IPDFObject>& o) {
    KPL::KPLSysString s;
    if (o && o->getType() == ePDFName && o->getString(s)) return s;
    return {};
}

bool isName(const KPL::shared_ptr<IPDFObject>& o) { return o && o->getType() == ePDFName; }

// Takes null, so the result of resolve() can be passed straight in. It does not resolve by itself:
// an indirect reference to an array gives null here.
KPL::shared_ptr<IPDFArray> asArray(const KPL::shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFArray ? KPL::dynamicCast<IPDFArray>(o) : nullptr;
}

// The caller must have checked for ePDFFarReference already, since the result of the cast is used
// without a test.
KPL::shared_ptr<IOptionalContentGroupReference> referenceOfFar(const KPL::shared_ptr<IPDFObject>& o) {
    return CPdfObjectReference<IOptionalContentGroupReference>::create(
        KPL::dynamicCast<IPDFFarReference>(o)->getFarReference());
}

// Returns a borrowed pointer, good only while something else keeps the reference object alive. It
// is null for a null reference and for another implementation of the interface.
const CPdfObjectReference<IOptionalContentGroupReference>* internalOf(
    const KPL::shared_ptr<IOptionalContentGroupReference>& r) {
    return dynamic_cast<const CPdfObjectReference<IOptionalContentGroupReference>*>(r.get());
}

// The far reference a group reference is written as; error 16 for another kind.
KPL::shared_ptr<IPDFObject> farOf(const KPL::shared_ptr<IOptionalContentGroupReference>& r) {
    // A null reference takes the same path as a foreign one, because internalOf gives null for
    // both.
    const auto* internal = internalOf(r);
    if (!internal) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return IPDFFarReference::create(internal->getId());
}

using ReferenceKey = std::tuple<uint64_t, uint64_t, int32_t, int32_t>;
using ReferenceKeys = std::set<ReferenceKey>;

// All four parts are needed: object 5, generation 0 can exist in two stores, and only the store
// words keep those apart. The tuple also supplies the ordering that std::set needs.
ReferenceKey keyOf(const PDFFarReferenceId& id) {
    return ReferenceKey{id.storeWord1, id.storeWord2, id.objectNumber, id.generation};
}

// The keys of a list's references (of our own kind; others never match).
ReferenceKeys keysOf(const OptionalContentGroupReferences& list) {
    ReferenceKeys keys;
    for (const auto& r : list)
        if (const auto* internal = internalOf(r)) keys.insert(keyOf(internal->getId()));
    return keys;
}

// Two nulls do not count as the same reference, so a null entry in a list never matches anything.
bool sameReference(const KPL::shared_ptr<IOptionalContentGroupReference>& a,
                   const KPL::shared_ptr<IOptionalContentGroupReference>& b) {
    return a && b && a->equals(b);
}

// Far references (unresolved) of an array value of the dictionary, in order.
OptionalContentGroupReferences readReferenceList(const IPDFObjectStore& store,
                                                 const KPL::shared_ptr<IPDFObject>& raw) {
    // A missing entry, or one that is no array, reads as an empty list; callers cannot tell these
    // cases apart.
    OptionalContentGroupReferences out;
    const KPL::shared_ptr<IPDFArray> array = asArray(store.resolve(raw));
    if (!array) return out;
    for (uint32_t i = 0; i < array->getSize(); ++i) {
        // The element is deliberately not resolved: the far reference itself is the group's
        // identity, and the object behind it would no longer say which store and number it came
        // from. Elements of other types are dropped, so the list can be shorter than the array.
        const KPL::shared_ptr<IPDFObject> e = array->get(i);
        if (e && e->getType() == ePDFFarReference) out.push_back(referenceOfFar(e));
    }
    return out;
}

// A name gives one entry; an array its elements resolving to names.
Strings readNames(const IPDFObjectStore& store, const KPL::shared_ptr<IPDFObject>& raw, bool resolveElements) {
    Strings out;
    const KPL::shared_ptr<IPDFObject> v = store.resolve(raw);
    if (isName(v)) {
        out.push_back(nameText(v));
    } else if (const KPL::shared_ptr<IPDFArray> array = asArray(v)) {
        for (uint32_t i = 0; i < array->getSize(); ++i) {
            // With resolveElements off, an array element that is an indirect reference to a name
            // is skipped, because its own type is not a name. A configuration's Intent is read
            // with it on, a group's with it off.
            const KPL::shared_ptr<IPDFObject> e = resolveElements ? store.resolve(array->get(i)) : array->get(i);
            if (isName(e)) out.push_back(nameText(e));
        }
    }
    return out;
}

// A new store whose root is a new empty dictionary under a reserved number
// (the store's next, or the one given).
KPL::shared_ptr<IPDFObjectStore> newStore(const KPL::shared_ptr<ITulnOrvo>& root, int32_t number = -1) {
    // The fresh unique id keeps references into this store distinct from those into any other,
    // even though object numbers repeat between stores.
    auto store = KPL::makeObject<CObjectStore>(root.get(), KPL::generateUniqueID());
    KPL::shared_ptr<IPDFDictionary> dictionary = IPDFDictionary::create(root.get(), 0);
    if (!dictionary) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    KPL::shared_ptr<IPDFReference> reference;
    if (number >= 0) reference = IPDFReference::create(PDFReferenceId{number, 0});
    // The reservation has to come before setRoot, which puts the dictionary under the reserved
    // reference. With a number below 0 the reference goes in null and the store picks the next
    // one; 0 already counts as a given number.
    store->reserveReference(reference);
    store->setRoot(dictionary, reference);
    return store;
}

// Fails both for a missing store and for a clone that yields nothing, so callers use the result
// without a check of their own.
KPL::shared_ptr<IPDFObjectStore> copyOf(const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IPDFObjectStore> copy = store->clone();
    if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return copy;
}

// --- Usage ------------------------------------------------------------------------------------------------------

class COptionalContentGroupUsage : public IOptionalContentGroupUsage,
                                   public CObjectStoreDictImplementation,
                                   public IOptionalContentPrivate {
public:
    // copyOf throws when there is no store, so create() always gets one here and never falls back
    // to a new empty store.
    KPL::shared_ptr<IOptionalContentGroupUsage> clone() override {
        KPL::CKPLLock l(m_lock);
        return IOptionalContentGroupUsage::create(m_root, copyOf(m_store));
    }

    // An empty language drops the whole Language dictionary, whatever preferred says. Otherwise
    // Preferred is either ON or absent: setLanguage("en", false) leaves only Lang, and
    // getLanguagePreferred then answers false.
    void setLanguage(std::string_view language, bool preferred) override {
        KPL::CKPLLock l(m_lock);
        if (language.empty()) return removeEntry("Language");
        const KPL::shared_ptr<IPDFDictionary> d = getOrCreateSubDictionary("Language");
        d->put("Lang", IPDFString::createConverted(language, false, false));
        if (preferred)
            d->put("Preferred", IPDFName::create(getFactory(), "ON"));
        else
            d->remove("Preferred");
        // The sub-dictionary can be an object of its own or a value held directly in the root, so
        // both are marked. The other setters that write into a sub-dictionary directly do the
        // same.
        m_store->markDirty(d);
        m_store->markRootDirty();
    }
    KPL::KPLSysString getLanguage() override {
        KPL::CKPLLock l(m_lock);
        const KPL::shared_ptr<IPDFDictionary> d = getSubDictionary("Language");
        return d ? getTextStringEntry("Lang", d) : KPL::KPLSysString();
    }
    // A missing Language dictionary, a missing Preferred and any name but ON all give false.
    bool getLanguagePreferred() override {
        KPL::CKPLLock l(m_lock);
        return readOnOffState("Language", "Preferred") == eUsageStateOn;
    }

    void setExportState(eUsageState state) override { setStateEntry("Export", "ExportState", state); }
    eUsageState getExportState() override { return readOnOffState("Export", "ExportState"); }
    void setViewState(eUsageState state) override { setStateEntry("View", "ViewState", state); }
    eUsageState getViewState() override { return readOnOffState("View", "ViewState"); }

    // A minimum of 0 and a negative maximum mean "no limit" and are stored as absent keys.
    // setZoom(2, -1) writes min 2 and removes max, and getZoom gives back 2 and -1; setZoom(0, -1)
    // removes the whole Zoom entry.
    void setZoom(float minimum, float maximum) override {
        // Written as a negated comparison so that NaN is refused too; minimum < 0 would let it
        // through.
        if (!(minimum >= 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (minimum == 0 && maximum < 0) return removeEntry("Zoom");
        const KPL::shared_ptr<IPDFDictionary> d = getOrCreateSubDictionary("Zoom");
        if (minimum > 0)
            d->put("min", IPDFReal::create(minimum));
        else
            d->remove("min");
        if (maximum >= 0)
            d->put("max", IPDFReal::create(maximum));
        else
            d->remove("max");
        m_store->markDirty(d);
        m_store->markRootDirty();
    }
    void getZoom(float& minimum, float& maximum) override {
        KPL::CKPLLock l(m_lock);
        // The defaults go in before anything is read, so the outputs are set on every path below,
        // and a bound that is missing or not a number keeps its default.
        minimum = 0;
        maximum = -1;
        const KPL::shared_ptr<IPDFDictionary> d = getSubDictionary("Zoom");
        if (!d) return;
        float v = 0;
        if (const KPL::shared_ptr<IPDFObject> min = m_store->resolve(d->get("min")); min && min->getFloat(v))
            minimum = v;
        if (const KPL::shared_ptr<IPDFObject> max = m_store->resolve(d->get("max")); max && max->getFloat(v))
            maximum = v;
    }

    // Unlike the export and view states, an unset state does not always drop the dictionary,
    // because Print also carries a Subtype. With a subtype given, only PrintState is taken out and
    // the subtype stays; the entry goes as a whole when both are unset.
    void setPrint(eUsageState state, std::string_view subtype) override {
        KPL::CKPLLock l(m_lock);
        if (state == eUsageStateUnset && subtype.empty()) return removeEntry("Print");
        const KPL::shared_ptr<IPDFDictionary> d = getOrCreateSubDictionary("Print");
        setNameEntry("Subtype", subtype, "", d);
        if (state == eUsageStateUnset) {
            if (!d || !m_store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // Only a key that is really there is removed, so this step does not mark the store
            // dirty when there was no PrintState.
            if (d->get("PrintState")) {
                d->remove("PrintState");
                m_store->markDirty(d);
                m_store->markRootDirty();
            }
            return;
        }
        writeOnOff(d, "PrintState", state == eUsageStateOn);
    }
    eUsageState getPrintState() override { return readOnOffState("Print", "PrintState"); }
    KPL::KPLSysString getPrintSubtype() override {
        KPL::CKPLLock l(m_lock);
        const KPL::shared_ptr<IPDFDictionary> d = getSubDictionary("Print");
        return d ? getNameEntry("Subtype", "", d) : KPL::KPLSysString();
    }

    // Names without a type are refused before the lock is taken or anything is changed. An empty
    // type with no names removes the entry.
    void setUser(std::string_view type, const Strings& names) override {
        if (type.empty() && !names.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (type.empty()) return removeEntry("User");
        const KPL::shared_ptr<IPDFDictionary> d = getOrCreateSubDictionary("User");
        setNameEntry("Type", type, "", d);
        // Name is written as an array even for a single name; getUser accepts both an array and a
        // lone string.
        KPL::shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
        for (const KPL::KPLSysString& n : names) array->append(IPDFString::createConverted(n, false, false));
        d->put("Name", array);
        m_store->markDirty(d);
        m_store->markRootDirty();
    }
    // Returns the names and puts the type in the out parameter, which is cleared first so that no
    // earlier value survives when the entry is missing.
    Strings getUser(KPL::KPLSysString& type) override {
        KPL::CKPLLock l(m_lock);
        if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        type.clear();
        Strings out;
        const KPL::shared_ptr<IPDFDictionary> d = getSubDictionary("User");
        if (!d) return out;
        const KPL::shared_ptr<IPDFObject> t = m_store->resolve(d->get("Type"));
        // Without a Type that is a name the entry counts as absent: the type stays empty and Name
        // is not looked at.
        if (!isName(t)) return out;
        type = nameText(t);
        const KPL::shared_ptr<IPDFObject> n = m_store->resolve(d->get("Name"));
        // Leaves text alone when it returns false. The loop below reuses one variable for all
        // elements and relies on pushing it only after true.
        auto textOf = [](const KPL::shared_ptr<IPDFObject>& o, KPL::KPLSysString& text) {
            if (!o || o->getType() != ePDFString) return false;
            text = KPL::dynamicCast<IPDFString>(o)->getUTF8Text();
            return true;
        };
        KPL::KPLSysString text;
        if (textOf(n, text)) {
            out.push_back(text);
        } else if (const KPL::shared_ptr<IPDFArray> array = asArray(n)) {
            for (uint32_t i = 0; i < array->getSize(); ++i)
                if (textOf(m_store->resolve(array->get(i)), text)) out.push_back(text);
        }
        return out;
    }

    void setPageElement(std::string_view subtype) override {
        KPL::CKPLLock l(m_lock);
        if (subtype.empty()) return removeEntry("PageElement");
        setNameEntry("Subtype", subtype, "", getOrCreateSubDictionary("PageElement"));
    }
    KPL::KPLSysString getPageElement() override {
        KPL::CKPLLock l(m_lock);
        if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFDictionary> d = getSubDictionary("PageElement");
        return d ? getNameEntry("Subtype", "", d) : KPL::KPLSysString();
    }

    // Combines the states of several categories: one OFF decides at once, otherwise one ON is
    // enough, otherwise the answer is unset. With {View, Zoom}, a ViewState of OFF gives OFF, and
    // a missing ViewState gives ON through Zoom. An empty list gives unset.
    eUsageState getStateForCategories(const Categories& categories) override {
        eUsageState answer = eUsageStateUnset;
        for (eOptionalContentCategory c : categories) {
            eUsageState s = eUsageStateUnset;
            switch (c) {
                case eCategoryView: s = getViewState(); break;
                case eCategoryPrint: s = getPrintState(); break;
                case eCategoryExport: s = getExportState(); break;
                case eCategoryZoom:
                // Zoom and User count as ON without a look at their entries, so the limits and
                // user names are not evaluated here. They can turn an unset answer to ON but can
                // never hide a group.
                case eCategoryUser: s = eUsageStateOn; break;
                // Language has no unset state here: without a Preferred of ON it is OFF, and that
                // ends the whole query with OFF.
                case eCategoryLanguage: s = getLanguagePreferred() ? eUsageStateOn : eUsageStateOff; break;
                default: continue;
            }
            if (s == eUsageStateOff) return eUsageStateOff;
            if (s == eUsageStateOn) answer = eUsageStateOn;
        }
        return answer;
    }

    // A usage refers to no further stores, so the list stays untouched; the group's pack() appends
    // the returned copy itself.
    KPL::shared_ptr<IPDFObjectStore> pack(OptionalContentStoreList&) override {
        KPL::CKPLLock l(m_lock);
        return copyOf(m_store);
    }
    void packGroups(OptionalContentStoreList&) override {}

private:
    // A missing sub-dictionary, a missing key, a value that is no name and a name other than ON or
    // OFF all read as unset. The key is resolved first, so it may be an indirect object.
    eUsageState readOnOffState(std::string_view sub, std::string_view key) {
        KPL::CKPLLock l(m_lock);
        if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFDictionary> d = getSubDictionary(sub);
        if (!d) return eUsageStateUnset;
        const KPL::KPLSysString n = nameText(m_store->resolve(d->get(key)));
        return n == "ON" ? eUsageStateOn : n == "OFF" ? eUsageStateOff : eUsageStateUnset;
    }
    // Unset removes the whole sub-dictionary and not only the key, so this suits just those
    // sub-dictionaries that hold nothing but their state. Print goes through setPrint instead.
    void setStateEntry(std::string_view sub, std::string_view key, eUsageState state) {
        KPL::CKPLLock l(m_lock);
        if (state == eUsageStateUnset) return removeEntry(sub);
        writeOnOff(getOrCreateSubDictionary(sub), key, state == eUsageStateOn);
    }
    // Writes ON or OFF under the key unless the name is there already.
    void writeOnOff(const KPL::shared_ptr<IPDFDictionary>& d, std::string_view key, bool on) {
        KPL::CKPLLock l(m_lock);
        if (!d || key.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const char* wanted = on ? "ON" : "OFF";
        const KPL::shared_ptr<IPDFObject> v = m_store->resolve(d->get(key));
        // Returning before the marks keeps a repeated set of the same state from making the store
        // dirty.
        if (isName(v) && nameText(v) == wanted) return;
        d->put(key, IPDFName::create(getFactory(), wanted));
        m_store->markDirty(d);
        m_store->markRootDirty();
    }
};

// --- Group ------------------------------------------------------------------------------------------------------

class COptionalContentGroup : public IOptionalContentGroup,
                              public CObjectStoreDictImplementation,
                              public IOptionalContentPrivate {
public:
    // The usage is cloned as well, so that changing the copy's usage does not reach this group.
    // The cached reference is not handed over; the copy derives its own from its store when asked.
    KPL::shared_ptr<IOptionalContentGroup> clone() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<IOptionalContentGroupUsage> usage = m_usage ? m_usage->clone() : nullptr;
        return groupOverStore(m_root, copyOf(m_store), usage);
    }

    // The identity under which configurations and applications list this group. It is built from
    // the store's root reference at the first call and then kept, so later calls return the same
    // object; a store without a root reference is an error.
    KPL::shared_ptr<IOptionalContentGroupReference> getReference() override {
        KPL::CKPLLock l(m_lock);
        if (m_reference) return m_reference;
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFFarReference> far = m_store->getRootReference();
        if (!far) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_reference = CPdfObjectReference<IOptionalContentGroupReference>::create(far->getFarReference());
        return m_reference;
    }
    // Leaves out the store words, so the result identifies the group only within its own store.
    // The borrowed pointer outlives the returned temporary because m_reference keeps the object
    // alive.
    PDFReferenceId getReferenceId() override {
        const auto* internal = internalOf(getReference());
        if (!internal) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return PDFReferenceId{internal->getId().objectNumber, internal->getId().generation};
    }

    void setName(std::string_view name) override {
        if (name.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        setTextEntry("Name", name);
    }
    KPL::KPLSysString getName() override { return getTextStringEntry("Name"); }

    // View is the default intent and is stored as an absent key, which getIntent turns back into
    // "View". Any other name is written as a single name and not as an array.
    void setIntent(std::string_view intent) override {
        KPL::CKPLLock l(m_lock);
        if (!getFactory() || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (intent.empty() || intent == "View")
            getDictionary()->remove("Intent");
        else
            getDictionary()->put("Intent", IPDFName::create(getFactory(), intent));
        m_store->markRootDirty();
    }
    // An empty list is passed on to the overload for one name. A list that holds only "View" is
    // still written out as an array of one element.
    void setIntent(const Strings& intents) override {
        KPL::CKPLLock l(m_lock);
        if (intents.empty()) return setIntent("");
        if (!getFactory() || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
        for (const KPL::KPLSysString& i : intents) array->append(IPDFName::create(getFactory(), i));
        getDictionary()->put("Intent", array);
        m_store->markRootDirty();
    }
    Strings getIntent() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        Strings out = readNames(*m_store, getDictionary()->get("Intent"), false);
        // The list is never empty for callers: a missing Intent, or one without usable names,
        // reads as View.
        if (out.empty()) out.push_back("View");
        return out;
    }

    // Changes only the member. The Usage entry of the dictionary is brought into line by pack(),
    // on the copy that it returns.
    void setUsage(const KPL::shared_ptr<IOptionalContentGroupUsage>& usage) override {
        KPL::CKPLLock l(m_lock);
        m_usage = usage;
    }
    KPL::shared_ptr<IOptionalContentGroupUsage> getUsage() override {
        KPL::CKPLLock l(m_lock);
        return m_usage;
    }

    // Works on a copy of the store, so the links written here do not alter the group's own
    // dictionary. The usage is packed first, since its store must exist before Usage can refer to
    // it, and that store is appended to the caller's list for writing.
    KPL::shared_ptr<IPDFObjectStore> pack(OptionalContentStoreList& stores) override {
        KPL::CKPLLock l(m_lock);
        KPL::shared_ptr<IPDFObjectStore> result = copyOf(m_store);
        const KPL::shared_ptr<IPDFDictionary> d = asDictionaryOrStream(result->getRoot());
        if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (m_usage) {
            // The public usage interface has no pack(), hence the step over to the private one. A
            // usage object of another implementation lacks it and cannot be packed.
            auto* p = dynamic_cast<IOptionalContentPrivate*>(m_usage.get());
            if (!p) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            KPL::shared_ptr<IPDFObjectStore> usageStore = p->pack(stores);
            stores.push_back(usageStore);
            setStoreReferenceEntry("Usage", usageStore, result, d);
        } else if (d->get("Usage")) {
            // The group has no usage but its dictionary still names one, so the entry is updated
            // with a null store. Without a Usage entry there is nothing to do and the copy is left
            // as it is.
            setStoreReferenceEntry("Usage", nullptr, result, d);
        }
        return result;
    }
    void packGroups(OptionalContentStoreList&) override {}

    // May be null. Whoever builds the group supplies it: groupOverStore does not load it from the
    // store's Usage entry.
    KPL::shared_ptr<IOptionalContentGroupUsage> m_usage;
    // Cache filled by getReference(); null until that is first called.
    KPL::shared_ptr<IOptionalContentGroupReference> m_reference;
};

// --- Usage application ------------------------------------------------------------------------------------------

class COptionalContentGroupUsageApplication : public IOptionalContentGroupUsageApplication,
                                              public CObjectStoreDictImplementation,
                                              public IOptionalContentPrivate {
public:
    KPL::shared_ptr<IOptionalContentGroupUsageApplication> clone() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return applicationOverStore(m_root, copyOf(m_store));
    }

    // The enum value indexes the table, so the range check has to come before it. eEventNone,
    // which getEvent can return, is not meant to be written back.
    void setEvent(eOptionalContentEvent event) override {
        if (event < eEventView || event > eEventExport)
            fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const char* names[] = {"", "View", "Print", "Export"};
        setNameEntry("Event", names[event], "");
    }
    // A missing Event reads as View, while a name that is present but unknown gives eEventNone.
    // The two cases stay distinct.
    eOptionalContentEvent getEvent() override {
        const KPL::KPLSysString n = getNameEntry("Event", "View");
        return n == "View"     ? eEventView
               : n == "Print"  ? eEventPrint
               : n == "Export" ? eEventExport
                               : eEventNone;
    }

    // Every reference is converted before the entry is written, so one that farOf refuses leaves
    // both dictionary and cache as they were. The cache changes last and stays in step with OCGs.
    void setGroups(const OptionalContentGroupReferences& groups) override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> elements;
        for (const auto& g : groups) elements.push_back(farOf(g));
        setArrayEntry("OCGs", elements);
        m_groups = groups;
        m_groupsLoaded = true;
    }
    OptionalContentGroupReferences getGroups() override {
        KPL::CKPLLock l(m_lock);
        if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The flag, not the size of the list, says whether OCGs has been read; an empty list is a
        // valid result and would otherwise be read again at each call.
        if (!m_groupsLoaded) {
            m_groups = readReferenceList(*m_store, getDictionary()->get("OCGs"));
            m_groupsLoaded = true;
        }
        return m_groups;
    }
    // Adding a group that is already listed is an error and not a silent success, so callers
    // unsure of it should ask containsGroup first. The new list goes through setGroups, which
    // rewrites the whole array.
    void addGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& group) override {
        if (!group) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        OptionalContentGroupReferences groups = getGroups();
        for (const auto& g : groups)
            if (sameReference(g, group)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        groups.push_back(group);
        setGroups(groups);
    }
    bool containsGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& group) override {
        KPL::CKPLLock l(m_lock);
        if (!m_groupsLoaded) getGroups();
        for (const auto& g : m_groups)
            if (sameReference(g, group)) return true;
        return false;
    }

    // With checking on, eCategoryUnknown is refused; with it off, it is left out of the array:
    // {View, unknown, Print} is written as View and Print. Values past eCategoryLanguage are
    // refused either way, since they would index beyond kCategoryNames.
    void setCategory(const Categories& categories, bool checking) override {
        KPL::CKPLLock l(m_lock);
        if (!getFactory()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> elements;
        for (eOptionalContentCategory c : categories) {
            if (c > eCategoryLanguage || (c == eCategoryUnknown && checking))
                fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            if (c != eCategoryUnknown) elements.push_back(IPDFName::create(getFactory(), kCategoryNames[c]));
        }
        setArrayEntry("Category", elements);
        m_categories = categories;
        m_categoriesLoaded = true;
    }
    Categories getCategory() override {
        KPL::CKPLLock l(m_lock);
        if (m_categoriesLoaded) return m_categories;
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_categories.clear();
        if (const KPL::shared_ptr<IPDFArray> array = asArray(m_store->resolve(getDictionary()->get("Category")))) {
            for (uint32_t i = 0; i < array->getSize(); ++i) {
                const KPL::shared_ptr<IPDFObject> e = m_store->resolve(array->get(i));
                // A name that is not in the table is kept as eCategoryUnknown instead of being
                // dropped, so hasCategory(eCategoryUnknown) can tell that the file has one.
                // Elements that are no names are skipped.
                if (isName(e)) m_categories.push_back(categoryOf(nameText(e)));
            }
        }
        m_categoriesLoaded = true;
        return m_categories;
    }
    bool hasCategory(eOptionalContentCategory category) override {
        KPL::CKPLLock l(m_lock);
        if (!m_categoriesLoaded) getCategory();
        return std::find(m_categories.begin(), m_categories.end(), category) != m_categories.end();
    }
    // True only if every category is present, and therefore true for an empty list.
    bool hasCategories(const Categories& categories) override {
        for (eOptionalContentCategory c : categories)
            if (!hasCategory(c)) return false;
        return true;
    }

    KPL::shared_ptr<IPDFObjectStore> pack(OptionalContentStoreList&) override {
        KPL::CKPLLock l(m_lock);
        return copyOf(m_store);
    }
    void packGroups(OptionalContentStoreList&) override {}

private:
    // The caches of OCGs and Category, each valid only while its flag is set. The setters fill
    // them too, so a getter does not read back what was just written.
    OptionalContentGroupReferences m_groups;
    bool m_groupsLoaded = false, m_categoriesLoaded = false;
    Categories m_categories;
};

// --- Configuration ----------------------------------------------------------------------------------------------

class COptionalContentConfiguration : public IOptionalContentConfiguration,
                                      public CObjectStoreDictImplementation,
                                      public IOptionalContentPrivate {
public:
    // The usage applications as live objects. They are not loaded from the dictionary's AS entry
    // here, so code that builds a configuration over an existing store has to supply them, or
    // pack() will drop that entry.
    Applications m_applications;

    // The applications are cloned one by one, because copying the list alone would leave both
    // configurations changing the same objects. The caches are not carried over; the copy reads
    // its own store.
    KPL::shared_ptr<IOptionalContentConfiguration> clone() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        Applications applications;
        for (const auto& a : m_applications) applications.push_back(a->clone());
        return IOptionalContentConfiguration::create(m_root, copyOf(m_store), applications);
    }

    void setName(std::string_view name) override { setTextEntry("Name", name); }
    KPL::KPLSysString getName() override { return getTextStringEntry("Name"); }
    void setCreator(std::string_view creator) override { setTextEntry("Creator", creator); }
    KPL::KPLSysString getCreator() override { return getTextStringEntry("Creator"); }

    // The names are in the order of eBaseState, whose value is the index; the check below keeps it
    // inside the table.
    void setBaseState(eBaseState state) override {
        const char* names[] = {"ON", "OFF", "Unchanged"};
        if (state > eBaseStateUnchanged) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        setNameEntry("BaseState", names[state], "");
    }
    // A missing entry and an unknown name both give the ON state.
    eBaseState getBaseState() override {
        const KPL::KPLSysString n = getNameEntry("BaseState", "ON");
        return n == "OFF" ? eBaseStateOff : n == "Unchanged" ? eBaseStateUnchanged : eBaseStateOn;
    }

    // The dictionary is written first: writeReferenceArray throws on a reference it cannot
    // express, and then list, keys and flag still describe the old state. OFF is not touched, so a
    // group may end up in both lists.
    void setON(const OptionalContentGroupReferences& groups) override {
        KPL::CKPLLock l(m_lock);
        writeReferenceArray("ON", groups);
        m_on = groups;
        m_onKeys = keysOf(m_on);
        m_onLoaded = true;
    }
    OptionalContentGroupReferences getON() override {
        KPL::CKPLLock l(m_lock);
        if (!m_onLoaded) {
            // The list and its keys must be filled together, because isInON looks only at the keys
            // once the flag is set. getOFF and setOFF keep the same rule for their pair.
            m_on = readGroupReferenceList("ON");
            m_onKeys = keysOf(m_on);
            m_onLoaded = true;
        }
        return m_on;
    }
    // Loads the list at the first query, then costs one set lookup however long the list is. A
    // null group is an error; a reference of a foreign kind is simply not found.
    bool isInON(const KPL::shared_ptr<IOptionalContentGroupReference>& group) override {
        KPL::CKPLLock l(m_lock);
        if (!m_onLoaded) getON();
        return listContainsGroup(group, m_onKeys);
    }
    void setOFF(const OptionalContentGroupReferences& groups) override {
        KPL::CKPLLock l(m_lock);
        writeReferenceArray("OFF", groups);
        m_off = groups;
        m_offKeys = keysOf(m_off);
        m_offLoaded = true;
    }
    OptionalContentGroupReferences getOFF() override {
        KPL::CKPLLock l(m_lock);
        if (!m_offLoaded) {
            m_off = readGroupReferenceList("OFF");
            m_offKeys = keysOf(m_off);
            m_offLoaded = true;
        }
        return m_off;
    }
    bool isInOFF(const KPL::shared_ptr<IOptionalContentGroupReference>& group) override {
        KPL::CKPLLock l(m_lock);
        if (!m_offLoaded) getOFF();
        return listContainsGroup(group, m_offKeys);
    }

    void setIntent(std::string_view intent) override {
        KPL::CKPLLock l(m_lock);
        // An empty intent is written as an empty name: only "View" removes the key.
        setNameEntry("Intent", intent, "View");
        // The cache holds the name as given, so "View" is still listed here although its key was
        // removed from the dictionary.
        m_intents.clear();
        m_intents.push_back(KPL::KPLSysString(intent));
        m_noIntents = false;
        m_intentsLoaded = true;
    }
    // Here an empty list is a state of its own, recorded in m_noIntents. This differs from a
    // group, where an empty list leads back to the default.
    void setIntent(const Strings& intents) override {
        KPL::CKPLLock l(m_lock);
        if (!getFactory()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> elements;
        for (const KPL::KPLSysString& i : intents) elements.push_back(IPDFName::create(getFactory(), i));
        setArrayEntry("Intent", elements);
        m_intents = intents;
        m_noIntents = intents.empty();
        m_intentsLoaded = true;
    }
    Strings getIntent() override {
        KPL::CKPLLock l(m_lock);
        if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (!m_intentsLoaded) {
            const KPL::shared_ptr<IPDFObject> raw = getDictionary()->get("Intent");
            m_intents = readNames(*m_store, raw, true);
            // An Intent the file gives empty, or of no names, is the default
            // View: only a setter can leave the list empty.
            m_noIntents = false;
            if (m_intents.empty()) m_intents.push_back("View");
            m_intentsLoaded = true;
        }
        return m_intents;
    }
    // A list a setter left empty: no group's intent is considered, so every
    // group is shown.
    bool hasNoIntents() {
        // Sets apart two kinds of empty. After setIntent with an empty list the answer is true;
        // for a file whose Intent is an empty array, getIntent has put in "View" and the answer is
        // false.
        KPL::CKPLLock l(m_lock);
        if (!m_intentsLoaded) getIntent();
        return m_noIntents || m_intents.empty();
    }
    // "All" in the configuration's list matches every intent asked for. With an empty list nothing
    // matches, so the meaning of "no intents" has to be asked through hasNoIntents.
    bool isIntentActive(std::string_view intent) override {
        if (intent.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (!m_intentsLoaded) getIntent();
        if (!m_intentsLoaded) fail(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT, __LINE__);
        for (const KPL::KPLSysString& i : m_intents)
            if (i == "All" || i == intent) return true;
        return false;
    }

    // Only the member changes. AS is written by pack(), when the applications have stores that can
    // be referred to.
    void setAS(const Applications& applications) override {
        KPL::CKPLLock l(m_lock);
        m_applications = applications;
    }
    Applications getAS() override {
        KPL::CKPLLock l(m_lock);
        return m_applications;
    }

    // An empty list removes the key instead of writing an empty array. The array is complete
    // before it is put in the dictionary, so an entry that cannot be written leaves the old Order
    // in place.
    void setOrder(const OrderEntries& entries) override {
        KPL::CKPLLock l(m_lock);
        if (entries.empty()) return removeEntry("Order");
        if (!m_store || !getFactory()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
        for (const auto& e : entries) array->append(orderEntryToPDF(e, 0));
        getDictionary()->put("Order", array);
        m_store->markRootDirty();
    }
    OrderEntries getOrder() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFObject> raw = getDictionary()->get("Order");
        // readOrderEntry would return an entry without children for a value that is no array, but
        // it fails on null; this check turns a missing Order into an empty list first.
        if (!asArray(m_store->resolve(raw))) return {};
        // The whole array is read as one entry at depth 0 and only its children are returned, so
        // the top-level items are read at depth 1.
        return readOrderEntry(raw, 0)->children;
    }

    void setListMode(eListMode mode) override {
        const char* names[] = {"AllPages", "VisiblePages"};
        if (mode > eListModeVisiblePages) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        setNameEntry("ListMode", names[mode], "");
    }
    // Everything except "VisiblePages", a missing entry included, reads as AllPages.
    eListMode getListMode() override {
        return getNameEntry("ListMode", "AllPages") == "VisiblePages" ? eListModeVisiblePages : eListModeAllPages;
    }

    // Writes an array of arrays. An empty outer list removes the key, while an empty inner list is
    // kept as an empty array.
    void setRBGroups(const KPL::CKPLVector<OptionalContentGroupReferences, 1>& groups) override {
        KPL::CKPLLock l(m_lock);
        if (!m_store || !getFactory()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (groups.empty()) return removeEntry("RBGroups");
        KPL::shared_ptr<IPDFArray> outer = IPDFArray::create(0, false);
        for (const auto& list : groups) {
            KPL::shared_ptr<IPDFArray> inner = IPDFArray::create(0, false);
            for (const auto& g : list) inner->append(farOf(g));
            outer->append(inner);
        }
        getDictionary()->put("RBGroups", outer);
        m_store->markRootDirty();
    }
    KPL::CKPLVector<OptionalContentGroupReferences, 1> getRBGroups() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::CKPLVector<OptionalContentGroupReferences, 1> out;
        const KPL::shared_ptr<IPDFArray> outer = asArray(m_store->resolve(getDictionary()->get("RBGroups")));
        if (!outer) return out;
        for (uint32_t i = 0; i < outer->getSize(); ++i) {
            const KPL::shared_ptr<IPDFObject> inner = m_store->resolve(outer->get(i));
            // Skips elements that are no arrays. Without this, readReferenceList would turn each
            // of them into an empty list that the file does not contain.
            if (!asArray(inner)) continue;
            out.push_back(readReferenceList(*m_store, inner));
        }
        return out;
    }
    void setLocked(const OptionalContentGroupReferences& groups) override {
        KPL::CKPLLock l(m_lock);
        writeReferenceArray("Locked", groups);
    }
    // Not cached, unlike ON and OFF: every call reads the dictionary again.
    OptionalContentGroupReferences getLocked() override {
        KPL::CKPLLock l(m_lock);
        return readGroupReferenceList("Locked");
    }

    // Packs the applications before the configuration, since AS needs their root references. The
    // caller's list receives whatever the applications add themselves, then their own stores in
    // the order of m_applications; the configuration's store is returned and not added.
    KPL::shared_ptr<IPDFObjectStore> pack(OptionalContentStoreList& stores) override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        OptionalContentStoreList applicationStores;
        for (const auto& a : m_applications) {
            auto* p = dynamic_cast<IOptionalContentPrivate*>(a.get());
            if (!p) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            applicationStores.push_back(p->pack(stores));
        }
        for (const auto& s : applicationStores) stores.push_back(s);
        // Done on the object's own store, and before the copy is taken, so that the copy lacks the
        // entry as well. The new AS below, in contrast, goes only into the copy.
        if (m_applications.empty() && getDictionary()->get("AS")) removeEntry("AS");
        KPL::shared_ptr<IPDFObjectStore> result = copyOf(m_store);
        if (!applicationStores.empty()) {
            // An AS naming the same stores stays, unless one of them is new and changed.
            KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> elements;
            bool changed = false;
            for (const auto& s : applicationStores) {
                // A store without a root reference could not be named in AS, so it is an error and
                // not a gap in the array.
                const KPL::shared_ptr<IPDFFarReference> far = s ? s->getRootReference() : nullptr;
                if (!far) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                elements.push_back(far);
                const auto* impl = dynamic_cast<const CObjectStore*>(s.get());
                // One store that is both reserved and dirty is enough to set this for the whole
                // array. A store of another class than CObjectStore does not count as changed.
                changed = changed || (impl && impl->rootIsReserved() && impl->rootIsDirty());
            }
            setArrayEntry("AS", elements, result, nullptr, changed);
        }
        return result;
    }
    void packGroups(OptionalContentStoreList&) override {}

private:
    // Valid only while m_intentsLoaded is set. m_noIntents records that a setter, not the file,
    // left the list empty.
    Strings m_intents;
    bool m_intentsLoaded = false, m_onLoaded = false, m_offLoaded = false, m_noIntents = false;
    OptionalContentGroupReferences m_on, m_off;
    // Every visibility query looks the group up in ON and OFF.
    ReferenceKeys m_onKeys, m_offKeys;

    OptionalContentGroupReferences readGroupReferenceList(std::string_view key) {
        if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return readReferenceList(*m_store, getDictionary()->get(key));
    }
    // Works on the keys alone, so the caller must have loaded the matching list before. A null
    // group fails; a foreign reference has no key and is never contained.
    static bool listContainsGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& group,
                                  const ReferenceKeys& keys) {
        if (!group) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const auto* internal = internalOf(group);
        return internal && keys.count(keyOf(internal->getId())) != 0;
    }
    // Shared by ON, OFF and Locked. The conversion of all references comes before the single
    // write, so a refused one cannot leave half an array behind.
    void writeReferenceArray(std::string_view key, const OptionalContentGroupReferences& groups) {
        if (!getFactory()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (key.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> elements;
        for (const auto& g : groups) elements.push_back(farOf(g));
        setArrayEntry(key, elements);
    }

    // The counterpart of readOrderEntry: a group becomes its far reference, anything else an array
    // with the label, if there is one, in front of the children. For a group entry, label and
    // children are ignored.
    KPL::shared_ptr<IPDFObject> orderEntryToPDF(const KPL::shared_ptr<COrderEntry>& entry, int depth) {
        // The bound also ends the recursion when an entry is, by way of its children, its own
        // descendant.
        if (!entry || depth > kMaxOrderDepth) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (entry->isGroup) return farOf(entry->groupReference);
        KPL::shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
        // The label must come first, because the reader takes a string as the label only at index
        // 0.
        if (!entry->label.empty()) array->append(IPDFString::createConverted(entry->label, false, false));
        for (const auto& c : entry->children) array->append(orderEntryToPDF(c, depth + 1));
        return array;
    }

    // One element of an Order array; an array nested deeper than the bound
    // (or holding itself through the store) is error 2.
    KPL::shared_ptr<COrderEntry> readOrderEntry(const KPL::shared_ptr<IPDFObject>& element, int depth) {
        if (!element) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (!m_store || !getFactory()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (depth > kMaxOrderDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<COrderEntry> entry = COrderEntry::create();
        // A far reference that this store does not contain points at a group elsewhere and is kept
        // as it stands. One that the store does contain is an ordinary indirect object, resolved
        // below and possibly a nested array.
        if (element->getType() == ePDFFarReference && !m_store->contains(element)) {
            entry->isGroup = true;
            entry->groupReference = referenceOfFar(element);
            return entry;
        }
        const KPL::shared_ptr<IPDFArray> array = asArray(m_store->resolve(element));
        // A value that is neither group nor array, such as a number or a string after the first
        // place, becomes an entry with no label and no children. It still takes its place in the
        // list.
        if (!array) return entry;
        uint32_t first = 0;
        if (array->getSize() > 0) {
            // The first element decides whether the array has a label. For ["Layers", A, [B, C]]
            // the label is "Layers" and first becomes 1, leaving two children: the group A, and an
            // unlabelled entry holding B and C. A head that refers to an outside group stays
            // unresolved and is read as a child.
            KPL::shared_ptr<IPDFObject> head = array->get(0);
            if (head && !(head->getType() == ePDFFarReference && !m_store->contains(head)))
                head = m_store->resolve(head);
            if (head && head->getType() == ePDFString) {
                entry->label = KPL::dynamicCast<IPDFString>(head)->getUTF8Text();
                first = 1;
            }
        }
        // Cannot wrap around: first is 1 only if the array has at least one element.
        entry->children.reserve(array->getSize() - first);
        for (uint32_t i = first; i < array->getSize(); ++i) {
            const KPL::shared_ptr<IPDFObject> e = array->get(i);
            // Null elements are dropped here because readOrderEntry treats null as an error, which
            // would make the whole tree fail.
            if (!e) continue;
            entry->children.push_back(readOrderEntry(e, depth + 1));
        }
        return entry;
    }
};

}  // namespace

// The flag lives in the concrete class, which only this file can name, so other code asks through
// this function. For another implementation an empty intent list is the only sign there is.
bool configurationHasNoIntents(IOptionalContentConfiguration& configuration) {
    if (auto* c = dynamic_cast<COptionalContentConfiguration*>(&configuration)) return c->hasNoIntents();
    return configuration.getIntent().empty();
}

KPL::shared_ptr<IOptionalContentGroup> groupOverStore(const KPL::shared_ptr<ITulnOrvo>& root,
                                                      const KPL::shared_ptr<IPDFObjectStore>& store,
                                                      const KPL::shared_ptr<IOptionalContentGroupUsage>& usage) {
    // The root must be a dictionary or a stream. Checking here means that the group's methods can
    // work on the dictionary without testing its kind again.
    if (!root || !store || !asDictionaryOrStream(store->getRoot())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto group = KPL::makeObject<COptionalContentGroup>();
    group->init(root, store);
    group->m_usage = usage;
    return group;
}

// Gives an application over a store that must already exist. For a new one, createNew makes the
// store and then fills in the entries.
KPL::shared_ptr<IOptionalContentGroupUsageApplication> applicationOverStore(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!root || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto application = KPL::makeObject<COptionalContentGroupUsageApplication>();
    application->init(root, store);
    return application;
}

KPL::shared_ptr<IOptionalContentGroupUsage> IOptionalContentGroupUsage::create(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto usage = KPL::makeObject<COptionalContentGroupUsage>();
    // Without a store the usage starts on a new one with an empty root dictionary, in which every
    // state reads as unset.
    usage->init(root, store ? store : newStore(root));
    return usage;
}

KPL::shared_ptr<IOptionalContentGroup> IOptionalContentGroup::createNew(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                        std::string_view name) {
    // -1 lets the store choose the object number.
    return newNumberedGroup(root, name, -1);
}

// For callers that need the group under a certain object number, for example to match references
// that already name it. The name is required, as setName also refuses an empty one.
KPL::shared_ptr<IOptionalContentGroup> newNumberedGroup(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view name,
                                                        int32_t number) {
    if (!root || name.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IPDFObjectStore> store = newStore(root, number);
    asDictionaryOrStream(store->getRoot())->put("Type", IPDFName::create(root.get(), "OCG"));
    KPL::shared_ptr<IOptionalContentGroup> group = groupOverStore(root, store, nullptr);
    group->setName(name);
    return group;
}

KPL::shared_ptr<IOptionalContentGroupUsageApplication> IOptionalContentGroupUsageApplication::createNew(
    const KPL::shared_ptr<ITulnOrvo>& root, eOptionalContentEvent event) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IOptionalContentGroupUsageApplication> application = applicationOverStore(root, newStore(root));
    application->setEvent(event);
    // Also marks the categories as loaded, so getCategory returns the empty list without reading
    // the store.
    application->setCategory({});
    return application;
}

KPL::shared_ptr<IOptionalContentConfiguration> IOptionalContentConfiguration::create(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
    const Applications& applications) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto configuration = KPL::makeObject<COptionalContentConfiguration>();
    configuration->init(root, store ? store : newStore(root));
    // Taken as given and not compared with the store's AS entry; pack() later writes AS from this
    // list.
    configuration->m_applications = applications;
    return configuration;
}

KPL::shared_ptr<IOptionalContentConfiguration::COrderEntry> IOptionalContentConfiguration::COrderEntry::create() {
    return KPL::makeObject<COrderEntry>();
}

// A null group is refused here, where the caller's mistake is visible, instead of later when
// setOrder converts the entry.
KPL::shared_ptr<IOptionalContentConfiguration::COrderEntry> IOptionalContentConfiguration::COrderEntry::createGroup(
    const KPL::shared_ptr<IOptionalContentGroupReference>& group) {
    if (!group) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<COrderEntry> entry = create();
    entry->isGroup = true;
    entry->groupReference = group;
    return entry;
}

// Copies the entry and everything below it. The recursion has no depth bound of its own, so the
// children must form a tree without cycles.
KPL::shared_ptr<IOptionalContentConfiguration::COrderEntry> IOptionalContentConfiguration::COrderEntry::clone()
    const {
    KPL::shared_ptr<COrderEntry> copy = create();
    copy->isGroup = isGroup;
    // The reference is shared with the original and not cloned, since both entries name the same
    // group.
    copy->groupReference = groupReference;
    copy->label = label;
    // Null children are left out, so the copy can have fewer children than the original.
    for (const auto& c : children)
        if (c) copy->children.push_back(c->clone());
    return copy;
}

}  // namespace TulnOrvo
