// The interactive form: fields and the form over their own stores, the
// field entries a field and a widget share, the widget's own entries, its
// appearance characteristics, and the inherited attributes of the field tree.
#include <algorithm>
#include <map>
#include <tuple>

#include "domcolorspace.h"
#include "formsimpl.h"
#include "kpltempstore.h"
#include "kplerror.h"
#include "kplstream.h"
#include "objectstore.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Location string that goes into the errors raised here, together with the line number that the
// caller passes in.
const char* const kPlace = "tulnorvo\\pdfobjects";
// Marked noreturn so that value-returning functions may end on a failed lookup without a dummy
// return, as getInheritedFieldType does through failGeneral. Callers pass their own __LINE__, so
// the error points to the failed check and not to this helper.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
// Raises the general error code with a readable text as parameter 0, for failures that a bare code
// would not explain.
[[noreturn]] void failGeneral(int line, std::string_view text) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

using Dict = KPL::shared_ptr<IPDFDictionary>;
using Obj = KPL::shared_ptr<IPDFObject>;

// Field trees nest this deep at most; a file may try more.
constexpr int kMaxFieldDepth = 512;

// Null stands both for an absent object and for one of another type, so callers need a single
// test. The argument must already be resolved, because a reference is not followed here.
KPL::shared_ptr<IPDFArray> asArray(const Obj& o) {
    return o && o->getType() == ePDFArray ? KPL::dynamicCast<IPDFArray>(o) : nullptr;
}

using IdKey = std::tuple<uint64_t, uint64_t, int32_t, int32_t>;
// All four parts of the far reference take part in the key, so objects with the same number in
// different stores stay distinct. The tuple brings the ordering that the map and the path set in
// CFieldLoadPath need.
IdKey keyOf(const PDFFarReferenceId& id) { return IdKey{id.storeWord1, id.storeWord2, id.objectNumber, id.generation}; }

// The far reference id is read from this concrete class, so a reference of another implementation,
// or a null one, gives null. treeArray turns that into an error.
const CPdfObjectReference<IAnnotationReference>* internalOf(const KPL::shared_ptr<IAnnotationReference>& r) {
    return dynamic_cast<const CPdfObjectReference<IAnnotationReference>*>(r.get());
}

// Widgets are compared with equals and not by pointer, so two reference objects that name the same
// annotation count as one. Null entries in the list are skipped.
bool holds(const WidgetReferences& list, const KPL::shared_ptr<IAnnotationReference>& r) {
    return std::any_of(list.begin(), list.end(), [&](const auto& w) { return w && w->equals(r); });
}

// Lets the overloads that take a widget share the code of those that take a reference. A null
// widget is an error here, before any list is touched.
KPL::shared_ptr<IAnnotationReference> referenceOfWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return widget->getReference();
}

// Keeps every entry that does not match; error `code` when none matched.
template <class List, class Match>
void removeMatching(List& list, Match&& match, int code, int line) {
    List kept;
    for (const auto& e : list)
        if (!match(e)) kept.push_back(e);
    if (kept.size() == list.size()) fail(code, line);
    list = kept;
}

// Must hold before getRootReference or getDictionary is used on a store. Only CObjectStore can be
// asked; a store of another class is taken to have a root.
bool rootHas(const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!store) return false;
    if (auto* impl = dynamic_cast<CObjectStore*>(store.get())) return impl->hasRoot();
    return true;
}

// Picks V or DV through one call, so the inheritance walks need no second version for default
// values. Whether an entry exists travels in `found`, since an empty list can also be a real
// value.
FieldValues valuesOf(IFormField& field, bool defaultValue, bool& found) {
    FieldValues v;
    found = defaultValue ? field.getDefaultValue(v) : field.getValue(v);
    return v;
}

}  // namespace

// --- Field entries ----------------------------------------------------------------------------

namespace fieldentries {

// Reads the FT entry of this dictionary alone and does not look at parents. Unknown covers a
// missing dictionary, a missing entry, a non-name and an unlisted name, and it is what makes
// CForm::getInheritedFieldType go on to the next ancestor.
IFormField::eFieldType fieldType(const Dict& d) {
    const Obj ft = d ? d->get("FT") : nullptr;
    KPL::KPLSysString name;
    if (!ft || ft->getType() != ePDFName || !ft->getString(name)) return IFormField::eFieldTypeUnknown;
    const std::string_view n(name);
    if (n == "Btn") return IFormField::eFieldTypeButton;
    if (n == "Tx") return IFormField::eFieldTypeText;
    if (n == "Ch") return IFormField::eFieldTypeChoice;
    if (n == "Sig") return IFormField::eFieldTypeSignature;
    return IFormField::eFieldTypeUnknown;
}

// Turns the different forms of a value into a list of strings. The result tells whether a usable
// entry exists, not whether the list has content: an array without strings gives true and an empty
// list. For the inherited lookups that counts as found, so such an entry hides the value of a
// parent. An unresolvable entry, or one of an unlisted type such as a dictionary, gives false and
// the search goes on.
bool values(const Dict& d, IPDFObjectStore& store, std::string_view key, FieldValues& out) {
    out.clear();
    const Obj v = store.resolve(d->get(key));
    if (!v) return false;
    switch (v->getType()) {
        case ePDFString: out.push_back(KPL::dynamicCast<IPDFString>(v)->getUTF8Text()); return true;
        // Long text may be held in a stream. Its content is taken over byte for byte, without the
        // text conversion that the string case goes through.
        case ePDFStream: {
            KPL::KPLSysString content;
            const KPL::shared_ptr<KPL::IRAInputStream> s = KPL::dynamicCast<IPDFStream>(v)->getRandomAccessStream();
            if (!KPL::readStreamToString(s, content, 0)) fail(KPL::KPL_ERR_IO, __LINE__);
            out.push_back(content);
            return true;
        }
        case ePDFName: {
            KPL::KPLSysString name;
            v->getString(name);
            out.push_back(name);
            return true;
        }
        case ePDFArray: {
            const auto a = KPL::dynamicCast<IPDFArray>(v);
            out.reserve(a->getSize());
            // Elements may be references, so each is resolved on its own. Those that are not
            // strings are dropped without an error, which means the list can be shorter than the
            // array: [(a) 5 (b)] gives two values.
            for (uint32_t i = 0; i < a->getSize(); ++i) {
                const Obj e = store.resolve(a->get(i));
                if (e && e->getType() == ePDFString) out.push_back(KPL::dynamicCast<IPDFString>(e)->getUTF8Text());
            }
            return true;
        }
        default: return false;
    }
}

// True means that the entry is present, even if it is not a string; the text is then empty. An
// inherited lookup therefore stops at a malformed DA and does not take the one of the parent.
bool defaultAppearance(const Dict& d, IPDFObjectStore& store, KPL::KPLSysString& out) {
    if (!d->get("DA")) return false;
    const Obj v = store.resolve(d->get("DA"));
    out = v && v->getType() == ePDFString ? KPL::dynamicCast<IPDFString>(v)->getUTF8Text() : KPL::KPLSysString();
    return true;
}

// A missing Q is read as -1, which fails the range test just as 3 does, so both come back as
// eQuaddingNotSet and leave the choice to an ancestor. 0, 1 and 2 are cast straight to the enum.
IFormField::eQuadding quadding(CObjectStoreDictImplementation& object) {
    const int32_t q = object.getIntegerEntry("Q", -1);
    return q >= 0 && q <= 2 ? IFormField::eQuadding(q) : IFormField::eQuaddingNotSet;
}

// An option is either a plain string, shown and exported alike, or an array of two strings in the
// order export value, display text. For a plain string the export value stays empty, which
// setOptions takes as the sign to write the short form again. Elements of another shape are
// skipped. An existing but empty Opt array still returns true and so ends an inherited lookup.
bool options(const Dict& d, IPDFObjectStore& store, FieldOptions& out) {
    out.clear();
    const KPL::shared_ptr<IPDFArray> opt = asArray(store.resolve(d->get("Opt")));
    if (!opt) return false;
    out.reserve(opt->getSize());
    auto text = [](const Obj& o) { return KPL::dynamicCast<IPDFString>(o)->getUTF8Text(); };
    for (uint32_t i = 0; i < opt->getSize(); ++i) {
        const Obj e = store.resolve(opt->get(i));
        if (!e) continue;
        if (e->getType() == ePDFString) {
            out.push_back(CFieldOption{text(e), {}});
        } else if (const KPL::shared_ptr<IPDFArray> pair = asArray(e); pair && pair->getSize() == 2) {
            // The pair is [export, display] in the file but CFieldOption takes the display text
            // first, so the two change places: [(r) (Red)] becomes display "Red" with export value
            // "r".
            const Obj exported = store.resolve(pair->get(0)), shown = store.resolve(pair->get(1));
            if (exported && shown && exported->getType() == ePDFString && shown->getType() == ePDFString)
                out.push_back(CFieldOption{text(shown), text(exported)});
        }
    }
    return true;
}

// The number of values decides the form that is written: none removes the entry, one is written
// directly, more become an array of strings. After a removal the getters report no own value, so
// inheritance applies again. An empty list is thus different from a list with one empty string.
void setValues(CObjectStoreDictImplementation& object, std::string_view key, const FieldValues& values, bool button) {
    if (values.empty()) {
        object.removeEntry(key);
    } else if (values.size() == 1) {
        // A button's value names one of its appearance states, and PDF holds those as names. The
        // same characters as a text string would be another type of object and would not select
        // the state.
        if (button)
            object.setNameEntry(key, std::string_view(values[0]), "");
        else
            object.setTextEntry(key, std::string_view(values[0]));
    } else {
        KPL::CKPLVector<Obj, 1> elements;
        for (const KPL::KPLSysString& v : values) elements.push_back(IPDFString::createConverted(v, false, false));
        object.setArrayEntry(key, elements);
    }
}

// Mirror of options(): without an export value the display text is written alone, otherwise as a
// pair with the export value first. Swapping the two append calls would exchange what the user
// sees and what is submitted.
void setOptions(CObjectStoreDictImplementation& object, const FieldOptions& options) {
    KPL::CKPLVector<Obj, 1> elements;
    for (const CFieldOption& o : options) {
        const Obj shown = IPDFString::createConverted(o.displayText, false, false);
        if (o.exportValue.empty()) {
            elements.push_back(shown);
        } else {
            KPL::shared_ptr<IPDFArray> pair = IPDFArray::create(0, false);
            pair->append(IPDFString::createConverted(o.exportValue, false, false));
            pair->append(shown);
            elements.push_back(pair);
        }
    }
    object.setArrayEntry("Opt", elements);
}

// Writes to the dictionary directly instead of through an entry setter, so the root has to be
// marked dirty here. Flags of 0 are written as an explicit 0: getFieldFlags then returns true, and
// the flags of a parent no longer apply.
void setFlags(CObjectStoreDictImplementation& object, int32_t flags) {
    if (!object.getStore()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Dict d = object.getDictionary();
    d->put("Ff", IPDFInteger::create(flags));
    object.getStore()->markRootDirty();
}

}  // namespace fieldentries

// --- Loading ----------------------------------------------------------------------------------

void loadFieldArray(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
                    const Obj& entry, const FieldStores& fieldStores, CFieldLoadPath& path, FieldList& fields,
                    WidgetReferences& widgets) {
    // A missing entry or one that is not an array just means no kids; both lists are left as they
    // are.
    const KPL::shared_ptr<IPDFArray> array = asArray(store->resolve(entry));
    if (!array) return;
    // Depth 0 is the form's Fields array and depth 1 the Kids of a top-level field. An array at
    // depth 512 is still read, one at 513 raises the error. The limit bounds the recursion between
    // this function and CFormField::load, since a long chain of distinct fields would pass the
    // cycle test below.
    if (path.depth > kMaxFieldDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The stores by their root, the first of equal roots winning, made once per form.
    if (path.byRoot.empty())
        for (const KPL::shared_ptr<IPDFObjectStore>& s : fieldStores)
            if (rootHas(s)) path.byRoot.emplace(keyOf(s->getRootReference()->getFarReference()), s);
    // Sorts the elements into fields and widgets. An element whose id is the root of one of the
    // field stores is a field and is loaded with its own kids; another far reference is taken as a
    // widget. Each list keeps the array's order, but how fields and widgets were interleaved is
    // lost.
    for (uint32_t i = 0; i < array->getSize(); ++i) {
        const Obj element = array->get(i);
        if (!element) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Kids are linked across stores, so only a far reference can lead to one. Other kinds of
        // element are ignored, while a null element is an error.
        if (element->getType() != ePDFFarReference) continue;
        const PDFFarReferenceId& id = KPL::dynamicCast<IPDFFarReference>(element)->getFarReference();
        const IdKey key = keyOf(id);
        auto found = path.byRoot.find(key);
        if (found == path.byRoot.end()) {
            // The widget is not loaded. Its id is wrapped in a reference, which treeArray later
            // writes back unchanged.
            widgets.push_back(CPdfObjectReference<IAnnotationReference>::create(id));
            continue;
        }
        // A field that is its own ancestor: the repeated entry is taken as absent.
        if (path.onPath.count(key)) continue;
        // The key is set only while the field's own subtree is being loaded and is erased
        // afterwards. It therefore marks ancestors and not visited fields: with A listing itself
        // the inner entry is dropped, while a field listed under both A and B is loaded twice, as
        // two objects with different unique ids.
        path.onPath.insert(key);
        ++path.depth;
        auto field = KPL::makeObject<CFormField>();
        field->load(root, found->second, fieldStores, path);
        --path.depth;
        path.onPath.erase(key);
        fields.push_back(field);
    }
}

// --- Fields -----------------------------------------------------------------------------------

void CFormField::load(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
                      const FieldStores& fieldStores, CFieldLoadPath& path) {
    // The root is checked before init and getDictionary, because the Kids are read from the root
    // dictionary straight away.
    if (!root || !rootHas(store)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    init(root, store);
    KPL::CKPLLock l(m_lock);
    // The id is made at load time and is not written to the store, so it identifies this object in
    // memory. Loading the same store twice gives two ids; clones keep the id of their source.
    // clone() treats an id of 0 as a field that was not loaded.
    m_id = KPL::generateUniqueID();
    m_kids.clear();
    m_widgets.clear();
    const Dict d = getDictionary();
    // Recursion step: loadFieldArray creates the kids and calls load on each. The shared path
    // carries the store map, the ancestors and the depth down the tree.
    loadFieldArray(root, store, d->get("Kids"), fieldStores, path, m_kids, m_widgets);
}

// Called by setters before they write an entry, so that a field that was not loaded raises an
// error.
void CFormField::checkStore() {
    if (!m_store || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

// Copies the tree of kids but shares the object stores: the copy can gain or lose kids and widgets
// on its own, while an entry set through it, such as V, is written to the store both use.
// cloneWithStores is the variant that separates the stores as well.
KPL::shared_ptr<IFormField> CFormField::clone() {
    KPL::CKPLLock l(m_lock);
    FieldList kids;
    for (const auto& k : m_kids) {
        if (!k) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        kids.push_back(k->clone());
    }
    if (!m_root || !m_store || !m_id) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto copy = KPL::makeObject<CFormField>();
    copy->init(m_root, m_store);
    // The same id on purpose of lookup: containsField and getFieldAncestors compare ids, so a
    // clone is found where its source is.
    copy->m_id = m_id;
    copy->m_kids = kids;
    copy->m_widgets = m_widgets;
    return copy;
}

namespace {

// Copies a store the first time it is met and returns that same copy afterwards, so two fields on
// one store still share one store after cloning. The map is keyed by the raw pointer, so the
// source stores must stay alive until the whole clone is done; the form and fields being cloned
// hold them.
KPL::shared_ptr<IPDFObjectStore> storeCopy(const KPL::shared_ptr<IPDFObjectStore>& store, StoreCopies& copies) {
    if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // A reference into the map, so assigning to it records the copy for later calls.
    KPL::shared_ptr<IPDFObjectStore>& copy = copies[store.get()];
    if (!copy) copy = store->clone();
    if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return copy;
}

KPL::shared_ptr<IFormField> fieldCopy(const KPL::shared_ptr<IFormField>& field, StoreCopies& copies) {
    if (!field) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Only CFormField can pass the map of copies on. A field of another class is cloned by its own
    // rules.
    if (auto* own = dynamic_cast<CFormField*>(field.get())) return own->cloneWithStores(copies);
    return field->clone();
}

}  // namespace

// Like clone(), but with copied stores. The map comes from the caller and goes down to the kids,
// so one map covers the whole form. Widget references are taken over as they are, since they point
// to annotations and not into the field's store.
KPL::shared_ptr<IFormField> CFormField::cloneWithStores(StoreCopies& copies) {
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_store || !m_id) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    FieldList kids;
    for (const auto& k : m_kids) kids.push_back(fieldCopy(k, copies));
    auto copy = KPL::makeObject<CFormField>();
    copy->init(m_root, storeCopy(m_store, copies));
    copy->m_id = m_id;
    copy->m_kids = kids;
    copy->m_widgets = m_widgets;
    return copy;
}

IFormField::eFieldType CFormField::getFieldType() {
    KPL::CKPLLock l(m_lock);
    return fieldentries::fieldType(getDictionary());
}

// False means there is no integer Ff here, and `flags` is then left unchanged. The cast keeps the
// bit pattern, so a stored -1 comes back as 4294967295 with all bits set.
bool CFormField::getFieldFlags(uint32_t& flags) {
    KPL::CKPLLock l(m_lock);
    const Obj ff = getDictionary()->get("Ff");
    if (!ff || ff->getType() != ePDFInteger) return false;
    flags = uint32_t(KPL::dynamicCast<IPDFInteger>(ff)->getValue());
    return true;
}

void CFormField::setFieldFlags(int32_t flags) {
    KPL::CKPLLock l(m_lock);
    fieldentries::setFlags(*this, flags);
}

// Returns a copy of the list, so adding to the result does not change the field. The kids in it
// are shared with this field.
FieldList CFormField::getKids() {
    KPL::CKPLLock l(m_lock);
    return m_kids;
}

WidgetReferences CFormField::getWidgets() {
    KPL::CKPLLock l(m_lock);
    return m_widgets;
}

uint64_t CFormField::getUniqueId() {
    KPL::CKPLLock l(m_lock);
    return m_id;
}

// Changes the list in memory only. The Kids entry of the store keeps its old content, and
// getObjectStoreForWriting puts the current lists into a copy.
void CFormField::clearKids() {
    KPL::CKPLLock l(m_lock);
    m_kids.clear();
}

// Partial names must be unique among siblings, because the full name of a field is made from the
// partial names along its path. The check covers this level only, and nothing is written to the
// kid: its Parent entry is set when it is written out.
void CFormField::addKid(const KPL::shared_ptr<IFormField>& field) {
    KPL::CKPLLock l(m_lock);
    if (!field) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::KPLSysString name = field->getPartialName();
    for (const auto& k : m_kids)
        if (k && k->getPartialName() == name) fail(KPL::KPL_ERR_DUPLICATE_FIELD_NAME, __LINE__);
    m_kids.push_back(field);
}

void CFormField::removeKid(const KPL::shared_ptr<IFormField>& field) {
    KPL::CKPLLock l(m_lock);
    if (!field) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Compares pointers, unlike containsField, which compares ids. A clone of a kid is therefore
    // reported as contained but cannot be used to remove it.
    removeMatching(m_kids, [&](const auto& k) { return k.get() == field.get(); }, KPL::KPL_ERR_FIELD_NOT_FOUND,
                   __LINE__);
}

// Searches the whole subtree below this field, not the field itself. The id is fetched before the
// lock is taken, so the other field's lock is not held together with this one at that point.
bool CFormField::containsField(const KPL::shared_ptr<IFormField>& field) {
    if (!field) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const uint64_t id = field->getUniqueId();
    KPL::CKPLLock l(m_lock);
    for (const auto& k : m_kids)
        if (k && (k->getUniqueId() == id || k->containsField(field))) return true;
    return false;
}

void CFormField::clearWidgets() {
    KPL::CKPLLock l(m_lock);
    m_widgets.clear();
}

void CFormField::addWidget(const KPL::shared_ptr<IAnnotationReference>& widget) {
    KPL::CKPLLock l(m_lock);
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Checks the widgets of this field only; kids are not searched for the same widget.
    if (holds(m_widgets, widget)) fail(KPL::KPL_ERR_DUPLICATE_WIDGET, __LINE__);
    m_widgets.push_back(widget);
}

void CFormField::addWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) { addWidget(referenceOfWidget(widget)); }

void CFormField::removeWidget(const KPL::shared_ptr<IAnnotationReference>& widget) {
    KPL::CKPLLock l(m_lock);
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    removeMatching(m_widgets, [&](const auto& w) { return w && w->equals(widget); }, KPL::KPL_ERR_WIDGET_NOT_FOUND,
                   __LINE__);
}

void CFormField::removeWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    removeWidget(referenceOfWidget(widget));
}

// Covers the field's own widgets and those of all its descendants. CForm::getWidgetFieldChain
// relies on this to choose the branch to go down.
bool CFormField::containsWidget(const KPL::shared_ptr<IAnnotationReference>& widget) {
    KPL::CKPLLock l(m_lock);
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (holds(m_widgets, widget)) return true;
    for (const auto& k : m_kids)
        if (k && k->containsWidget(widget)) return true;
    return false;
}

bool CFormField::containsWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    return containsWidget(referenceOfWidget(widget));
}

KPL::KPLSysString CFormField::getPartialName() { return getTextStringEntry("T"); }

void CFormField::setPartialName(std::string_view utf8) {
    KPL::CKPLLock l(m_lock);
    checkStore();
    setTextEntry("T", utf8);
}

bool CFormField::getValue(FieldValues& values) {
    KPL::CKPLLock l(m_lock);
    return fieldentries::values(getDictionary(), *m_store, "V", values);
}

void CFormField::setValue(std::string_view utf8) { setValue(FieldValues{KPL::KPLSysString(utf8)}); }

// The lock has to be re-entrant, since getFieldType takes it again while it is held here. The type
// decides whether a single value is written as a name or as text.
void CFormField::setValue(const FieldValues& values) {
    KPL::CKPLLock l(m_lock);
    checkStore();
    fieldentries::setValues(*this, "V", values, getFieldType() == eFieldTypeButton);
}

bool CFormField::getDefaultValue(FieldValues& values) {
    KPL::CKPLLock l(m_lock);
    return fieldentries::values(getDictionary(), *m_store, "DV", values);
}

void CFormField::setDefaultValue(std::string_view utf8) { setDefaultValue(FieldValues{KPL::KPLSysString(utf8)}); }

void CFormField::setDefaultValue(const FieldValues& values) {
    KPL::CKPLLock l(m_lock);
    checkStore();
    fieldentries::setValues(*this, "DV", values, getFieldType() == eFieldTypeButton);
}

bool CFormField::getDefaultAppearance(KPL::KPLSysString& da) {
    KPL::CKPLLock l(m_lock);
    return fieldentries::defaultAppearance(getDictionary(), *m_store, da);
}

void CFormField::setDefaultAppearance(std::string_view utf8) {
    KPL::CKPLLock l(m_lock);
    checkStore();
    setTextEntry("DA", utf8);
}

IFormField::eQuadding CFormField::getQuadding() { return fieldentries::quadding(*this); }

// Stores the number as given. Values outside 0 to 2 are read back by getQuadding as
// eQuaddingNotSet.
void CFormField::setQuadding(int32_t quadding) {
    KPL::CKPLLock l(m_lock);
    checkStore();
    setIntegerEntry("Q", quadding, -1);
}

bool CFormField::getOptions(FieldOptions& options) {
    KPL::CKPLLock l(m_lock);
    return fieldentries::options(getDictionary(), *m_store, options);
}

void CFormField::setOptions(const FieldOptions& options) {
    KPL::CKPLLock l(m_lock);
    checkStore();
    fieldentries::setOptions(*this, options);
}

KPL::KPLSysString CFormField::getAlternateName() { return getTextStringEntry("TU"); }

void CFormField::setAlternateName(std::string_view utf8) {
    KPL::CKPLLock l(m_lock);
    checkStore();
    setTextEntry("TU", utf8);
}

// The far reference under which a parent lists this field in its Kids; treeArray collects these.
KPL::shared_ptr<IPDFFarReference> CFormField::rootReference() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_store->getRootReference();
}

// Far references to the fields' roots, then to the widgets; error 2 for a foreign kind.
static KPL::shared_ptr<IPDFArray> treeArray(const FieldList& fields, const WidgetReferences& widgets) {
    // Fields come first, then widgets, whatever their order was when loaded. Reading the array
    // back gives the same two lists, since loadFieldArray tells the kinds apart by the store roots
    // and not by position.
    KPL::shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
    if (!array) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    for (const auto& f : fields) {
        auto* field = dynamic_cast<CFormField*>(f.get());
        if (!field) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        array->append(field->rootReference());
    }
    for (const auto& w : widgets) {
        const auto* r = internalOf(w);
        if (!r) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        array->append(IPDFFarReference::create(r->getId()));
    }
    return array;
}

// Works on a clone of the store, so writing does not change the field in memory. This is the point
// where the lists of kids and widgets become a Kids entry, and an empty list writes an empty
// array. Without a parent, a Parent entry already in the dictionary is kept.
KPL::shared_ptr<IPDFObjectStore> CFormField::getObjectStoreForWriting(const Obj& parent) {
    KPL::CKPLLock l(m_lock);
    if (!m_store || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObjectStore> copy = m_store->clone();
    const Dict d = asDictionaryOrStream(copy->resolve(copy->getRoot()));
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (parent) d->put("Parent", parent);
    d->put("Kids", treeArray(m_kids, m_widgets));
    // The dictionary was edited directly, so the store has to be told that its root changed.
    copy->markRootDirty();
    return copy;
}

// Returns the live store and not a copy. Its Kids entry can differ from the lists in memory; for
// output use getObjectStoreForWriting.
KPL::shared_ptr<IPDFObjectStore> CFormField::getObjectStore() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_store;
}

void CFormField::removeActions() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Dict d = asDictionaryOrStream(m_store->resolve(m_store->getRoot()));
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    d->remove("A");
    d->remove("AA");
}

// --- The form ---------------------------------------------------------------------------------

KPL::shared_ptr<IForm> IForm::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::IKPLClassFactory* factory = static_cast<KPL::IKPLClassFactory*>(root.get());
    auto store = KPL::makeObject<CObjectStore>(factory, KPL::generateUniqueID());
    const Dict d = IPDFDictionary::create(factory, 1);
    const KPL::shared_ptr<IPDFArray> fields = IPDFArray::create(0, false);
    if (!d || !fields) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    d->put("Fields", fields);
    KPL::shared_ptr<IPDFReference> r;
    // The reference has to be reserved first, because setRoot needs one under which to place the
    // dictionary.
    store->reserveReference(r);
    store->setRoot(d, r);
    return create(root, store, {});
}

KPL::shared_ptr<IForm> IForm::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                     const KPL::shared_ptr<IPDFObjectStore>& store, const FieldStores& fieldStores) {
    auto form = KPL::makeObject<CForm>();
    form->load(root, store, fieldStores);
    return form;
}

// The stores are only offered as candidates: a field store that is not reached from the Fields
// array creates no field. A load replaces the earlier lists, and the path starts empty so that
// nothing is carried over from another load.
void CForm::load(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
                 const FieldStores& fieldStores) {
    KPL::CKPLLock l(m_lock);
    if (!root || !rootHas(store)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    init(root, store);
    m_fields.clear();
    m_widgets.clear();
    CFieldLoadPath path;
    loadFieldArray(root, store, getDictionary()->get("Fields"), fieldStores, path, m_fields, m_widgets);
}

KPL::shared_ptr<IForm> CForm::clone() {
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The copy's edits (NeedAppearances, XFA, field actions) must not reach
    // this form, so every store under it is copied.
    StoreCopies copies;
    FieldList fields;
    for (const auto& f : m_fields) fields.push_back(fieldCopy(f, copies));
    auto copy = KPL::makeObject<CForm>();
    // Uses the same map as the fields, so a field that shares the form's store shares the copy
    // too.
    copy->init(m_root, storeCopy(m_store, copies));
    copy->m_fields = fields;
    copy->m_widgets = m_widgets;
    return copy;
}

FieldList CForm::getFields() {
    KPL::CKPLLock l(m_lock);
    return m_fields;
}

WidgetReferences CForm::getWidgets() {
    KPL::CKPLLock l(m_lock);
    return m_widgets;
}

void CForm::clearFields() {
    KPL::CKPLLock l(m_lock);
    m_fields.clear();
}

// Top-level names must be unique, just as they are among the kids of a field. The Fields entry
// itself is written later, by getObjectStoreForWriting.
void CForm::addField(const KPL::shared_ptr<IFormField>& field) {
    KPL::CKPLLock l(m_lock);
    if (!field) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::KPLSysString name = field->getPartialName();
    for (const auto& f : m_fields)
        if (f && f->getPartialName() == name) fail(KPL::KPL_ERR_DUPLICATE_FIELD_NAME, __LINE__);
    m_fields.push_back(field);
}

void CForm::removeField(const KPL::shared_ptr<IFormField>& field) {
    KPL::CKPLLock l(m_lock);
    if (!field) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Looks at top-level fields by pointer. A field deeper in the tree has to be removed through
    // its parent's removeKid; here it gives the not-found error.
    removeMatching(m_fields, [&](const auto& f) { return f.get() == field.get(); }, KPL::KPL_ERR_FIELD_NOT_FOUND,
                   __LINE__);
}

void CForm::clearWidgets() {
    KPL::CKPLLock l(m_lock);
    m_widgets.clear();
}

void CForm::addWidget(const KPL::shared_ptr<IAnnotationReference>& widget) {
    KPL::CKPLLock l(m_lock);
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (holds(m_widgets, widget)) fail(KPL::KPL_ERR_DUPLICATE_WIDGET, __LINE__);
    m_widgets.push_back(widget);
}

void CForm::addWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) { addWidget(referenceOfWidget(widget)); }

void CForm::removeWidget(const KPL::shared_ptr<IAnnotationReference>& widget) {
    KPL::CKPLLock l(m_lock);
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    removeMatching(m_widgets, [&](const auto& w) { return w && w->equals(widget); }, KPL::KPL_ERR_WIDGET_NOT_FOUND,
                   __LINE__);
}

void CForm::removeWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) { removeWidget(referenceOfWidget(widget)); }

bool CForm::containsField(const KPL::shared_ptr<IFormField>& field) {
    if (!field) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const uint64_t id = field->getUniqueId();
    KPL::CKPLLock l(m_lock);
    for (const auto& f : m_fields)
        if (f && (f->getUniqueId() == id || f->containsField(field))) return true;
    return false;
}

// Returns the path from the top-level field down to the direct parent, without the field itself:
// for A > B > C, asking for C gives [A, B], and asking for A gives an empty list. A field that is
// not in the form is an error, so an empty list always means top level.
FieldList CForm::getFieldAncestors(const KPL::shared_ptr<IFormField>& field) {
    if (!field) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint64_t id = field->getUniqueId();
    KPL::CKPLLock l(m_lock);
    FieldList chain, working = m_fields;
    for (;;) {
        bool descended = false;
        for (const auto& f : working) {
            if (!f) continue;
            if (f->getUniqueId() == id) return chain;
            if (f->containsField(field)) {
                // `f` refers to an element of `working`, so it must be pushed before `working` is
                // replaced, and the loop has to be left right after. Going on would use an
                // iterator of the old list.
                chain.push_back(f);
                working = f->getKids();
                descended = true;
                break;
            }
        }
        if (!descended) fail(KPL::KPL_ERR_FIELD_NOT_FOUND, __LINE__);
    }
}

bool CForm::containsWidget(const KPL::shared_ptr<IAnnotationReference>& widget) {
    KPL::CKPLLock l(m_lock);
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (holds(m_widgets, widget)) return true;
    for (const auto& f : m_fields)
        if (f && f->containsWidget(widget)) return true;
    return false;
}

bool CForm::containsWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    if (!widget) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return containsWidget(widget->getReference());
}

// Returns the fields above a widget, outermost first and direct owner last: for A > B > widget it
// is [A, B]. The list is empty when the widget hangs directly on the form. The inherited getters
// walk it from the end, so the nearest field wins.
FieldList CForm::getWidgetFieldChain(const KPL::shared_ptr<IAnnotationReference>& widget) {
    KPL::CKPLLock l(m_lock);
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    FieldList chain;
    if (holds(m_widgets, widget)) return chain;
    FieldList working = m_fields;
    for (;;) {
        KPL::shared_ptr<IFormField> next;
        for (const auto& f : working)
            if (f && f->containsWidget(widget)) {
                next = f;
                break;
            }
        // Reached on the first pass if no top-level field holds the widget in its subtree, which
        // means that it is not part of this form.
        if (!next) fail(KPL::KPL_ERR_WIDGET_NOT_FOUND, __LINE__);
        chain.push_back(next);
        // The owner is reached once the widget is in the field's own list; until then
        // containsWidget was true because of a descendant, and the search goes down one level.
        if (holds(next->getWidgets(), widget)) return chain;
        working = next->getKids();
    }
}

FieldList CForm::getWidgetFieldChain(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    return getWidgetFieldChain(referenceOfWidget(widget));
}

// The widget's own entry is tried first, then the chain from the nearest field outwards. The chain
// is built only when needed, so a widget with its own type gets an answer even if it is not in
// this form; otherwise such a widget raises the not-found error. The other inherited getters
// follow the same pattern.
IFormField::eFieldType CForm::getInheritedFieldType(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (const auto t = widget->getFieldType(); t != IFormField::eFieldTypeUnknown) return t;
    const FieldList chain = getWidgetFieldChain(widget);
    // Counts down with an unsigned index: the test runs before the decrement, so a chain of two
    // visits 1 and then 0, and an empty chain visits nothing.
    for (size_t i = chain.size(); i-- > 0;)
        if (const auto t = chain[i]->getFieldType(); t != IFormField::eFieldTypeUnknown) return t;
    // A type is the one inherited attribute without a default, so finding none is an error here,
    // while the flags fall back to 0 and the quadding to left.
    failGeneral(__LINE__, "No field type for widget found in field parents");
}

uint32_t CForm::getInheritedFieldFlags(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    uint32_t flags = 0;
    if (widget->getFieldFlags(flags)) return flags;
    const FieldList chain = getWidgetFieldChain(widget);
    for (size_t i = chain.size(); i-- > 0;)
        if (chain[i]->getFieldFlags(flags)) return flags;
    return 0;
}

KPL::KPLSysString CForm::getInheritedDefaultAppearance(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::KPLSysString da;
    if (widget->getDefaultAppearance(da)) return da;
    const FieldList chain = getWidgetFieldChain(widget);
    for (size_t i = chain.size(); i-- > 0;)
        if (chain[i]->getDefaultAppearance(da)) return da;
    // The form's own DA is the last resort after the widget and all its fields. Of the inherited
    // getters this is the only one that falls back to an entry of the form.
    return getTextStringEntry("DA");
}

// Ends at the first level that has a usable entry, even if its list of values is empty. An empty
// result can therefore mean an empty value or none at all.
FieldValues CForm::inheritedValues(const KPL::shared_ptr<IWidgetAnnotation>& widget, bool defaultValue) {
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    FieldValues v;
    if (defaultValue ? widget->getDefaultValue(v) : widget->getValue(v)) return v;
    const FieldList chain = getWidgetFieldChain(widget);
    for (size_t i = chain.size(); i-- > 0;) {
        bool found = false;
        v = valuesOf(*chain[i], defaultValue, found);
        if (found) return v;
    }
    return {};
}

// The field's own entry counts first. getFieldAncestors leaves out the field, so it is not asked
// twice, and it is called only if the field has no entry; only then must the field belong to this
// form.
FieldValues CForm::inheritedFieldValues(const KPL::shared_ptr<IFormField>& field, bool defaultValue) {
    if (!field) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    bool found = false;
    FieldValues v = valuesOf(*field, defaultValue, found);
    if (found) return v;
    const FieldList chain = getFieldAncestors(field);
    for (size_t i = chain.size(); i-- > 0;) {
        v = valuesOf(*chain[i], defaultValue, found);
        if (found) return v;
    }
    return {};
}

FieldValues CForm::getInheritedValue(const KPL::shared_ptr<IWidgetAnnotation>& w) { return inheritedValues(w, false); }
FieldValues CForm::getInheritedDefaultValue(const KPL::shared_ptr<IWidgetAnnotation>& w) {
    return inheritedValues(w, true);
}
FieldValues CForm::getInheritedValue(const KPL::shared_ptr<IFormField>& f) { return inheritedFieldValues(f, false); }
FieldValues CForm::getInheritedDefaultValue(const KPL::shared_ptr<IFormField>& f) {
    return inheritedFieldValues(f, true);
}

FieldOptions CForm::getInheritedOptions(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    FieldOptions options;
    if (widget->getOptions(options)) return options;
    const FieldList chain = getWidgetFieldChain(widget);
    for (size_t i = chain.size(); i-- > 0;)
        if (chain[i]->getOptions(options)) return options;
    return {};
}

// eQuaddingNotSet means "ask the parent", so it is not returned from here. If neither the widget
// nor its fields set a valid Q, the text is left-aligned, which is the PDF default.
IFormField::eQuadding CForm::getInheritedQuadding(const KPL::shared_ptr<IWidgetAnnotation>& widget) {
    if (!widget) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (const auto q = widget->getQuadding(); q != IFormField::eQuaddingNotSet) return q;
    const FieldList chain = getWidgetFieldChain(widget);
    for (size_t i = chain.size(); i-- > 0;)
        if (const auto q = chain[i]->getQuadding(); q != IFormField::eQuaddingNotSet) return q;
    return IFormField::eQuaddingLeft;
}

bool CForm::getNeedAppearances() { return getBooleanEntry("NeedAppearances", false); }

void CForm::setNeedAppearances(bool need) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setBooleanEntry("NeedAppearances", need, false);
}

// XFA is either one stream with the whole document or an array of alternating names and streams.
// The single stream becomes one packet with an empty name, and setXFAPackets uses that empty name
// to write the same form again. Other types give an empty list.
XFAPackets CForm::getXFAPackets() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) failGeneral(__LINE__, "Invalid internal state - missing Form object store");
    KPL::IKPLClassFactory* factory = getFactory();
    XFAPackets packets;
    const Obj xfa = m_store->resolve(getDictionary()->get("XFA"));
    if (!xfa) return packets;
    if (xfa->getType() == ePDFStream) {
        const KPL::shared_ptr<KPL::IInputStream> data = KPL::dynamicCast<IPDFStream>(xfa)->getRandomAccessStream();
        packets.push_back(CXFAPacket{{}, KPL::IInputStream::cloneStream(data, factory)});
        return packets;
    }
    const KPL::shared_ptr<IPDFArray> array = asArray(xfa);
    if (!array) return packets;
    // Goes through the array in pairs. A last name without a stream is ignored: with five elements
    // i takes 0 and 2, and 4 fails the test. A pair with wrong types is skipped, and the following
    // pairs stay aligned because i still moves by two.
    for (uint32_t i = 0; i + 1 < array->getSize(); i += 2) {
        const Obj name = m_store->resolve(array->get(i)), data = m_store->resolve(array->get(i + 1));
        if (!name || !data || name->getType() != ePDFString || data->getType() != ePDFStream) continue;
        const KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::cloneStream(
            KPL::dynamicCast<IPDFStream>(data)->getRandomAccessStream(), factory);
        // Packets are promised to be random access streams, so a clone that is not one is an error
        // and is not passed on.
        if (!stream || !KPL::dynamicCast<KPL::IRAInputStream>(stream)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        packets.push_back(CXFAPacket{KPL::dynamicCast<IPDFString>(name)->getUTF8Text(), stream});
    }
    return packets;
}

// Replaces the whole XFA entry, and an empty list removes it. The new value is complete before it
// is put into the dictionary, so an error on one packet leaves the previous XFA entry in place.
void CForm::setXFAPackets(const XFAPackets& packets) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) failGeneral(__LINE__, "Invalid internal state - missing Form object store");
    if (packets.empty()) {
        removeEntry("XFA");
        return;
    }
    KPL::IKPLClassFactory* factory = getFactory();
    // A stream of the form's store over a copy of the packet's data in the
    // session's temporary store (packets can be large; memory is not where they wait).
    auto store = [&](const CXFAPacket& p) -> Obj {
        if (!p.stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const KPL::shared_ptr<ITulnOrvo>& root = getRootObject();
        const KPL::shared_ptr<KPL::IKPLTempStore> temp = root ? root->getTempStore() : nullptr;
        if (!temp) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The whole packet, as when it is read from its start.
        if (p.stream->isOpen())
            if (auto* ra = dynamic_cast<KPL::IRAStream*>(p.stream.get()); ra && !ra->setPos(0))
                fail(KPL::KPL_ERR_IO, __LINE__);
        const KPL::shared_ptr<KPL::IRAInputStream> copy = temp->makeRandomAccessCopy(p.stream);
        if (!copy) fail(KPL::KPL_ERR_IO, __LINE__);
        copy->close();
        const KPL::shared_ptr<IPDFStream> stream = IPDFStream::create(factory, copy, 0);
        if (!stream) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        // Adds the stream to the form's store as an object of its own and returns what the XFA
        // entry or array then holds for it. The single packet and the packets of an array both go
        // through here.
        return m_store->addObject(stream);
    };
    Obj value;
    // One packet with a name still goes into an array, because a bare stream has no place for the
    // name.
    if (packets.size() == 1 && packets[0].name.empty()) {
        value = store(packets[0]);
    } else {
        KPL::shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
        for (const CXFAPacket& p : packets) {
            // Checked before the name is appended, so that a name is not added without its stream.
            if (!p.stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            array->append(IPDFString::createConverted(p.name, false, false));
            array->append(store(p));
        }
        value = array;
    }
    getDictionary()->put("XFA", value);
    m_store->markRootDirty();
}

// The counterpart of CFormField::getObjectStoreForWriting: the current fields and widgets are
// written as Fields into a clone, and the live store keeps its old entry. The fields' stores are
// not included; they are only referred to and are fetched from each field.
KPL::shared_ptr<IPDFObjectStore> CForm::getObjectStoreForWriting() {
    KPL::CKPLLock l(m_lock);
    if (!m_store || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObjectStore> copy = m_store->clone();
    const Dict d = asDictionaryOrStream(copy->resolve(copy->getRoot()));
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    d->put("Fields", treeArray(m_fields, m_widgets));
    copy->markRootDirty();
    return copy;
}

KPL::shared_ptr<IPDFObjectStore> CForm::getObjectStore() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_store;
}

// --- Appearance characteristics ---------------------------------------------------------------

namespace {

// The colour arrays in MK carry no colour space; it follows from the number of components alone.
// Only the three device spaces, with 1, 3 or 4 components, can therefore be restored by
// readColour. A colour without a space gets -1 and is refused.
bool validSpace(const KPL::shared_ptr<KPL::IDOMColor>& color) {
    const KPL::shared_ptr<KPL::IDOMColorSpace> space = color->getColorSpace();
    const int32_t t = space ? space->getColorSpaceType() : -1;
    return t == KPL::eDOMColorSpaceDeviceRGB || t == KPL::eDOMColorSpaceDeviceGray ||
           t == KPL::eDOMColorSpaceDeviceCMYK;
}

// Null means no colour, which covers a missing entry, an empty array, a count other than 1, 3 or 4
// and an element that is not a number. A damaged colour so does not stop the rest of the
// dictionary from being read.
KPL::shared_ptr<KPL::IDOMColor> readColour(KPL::IKPLClassFactory* f, const Dict& mk, IPDFObjectStore& store,
                                           std::string_view key) {
    const KPL::shared_ptr<IPDFArray> a = asArray(store.resolve(mk->get(key)));
    if (!a) return nullptr;
    double c[4] = {0, 0, 0, 0};
    const uint32_t n = a->getSize();
    if (n != 1 && n != 3 && n != 4) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        const Obj e = a->get(i);
        if (!e || (e->getType() != ePDFInteger && e->getType() != ePDFReal) || !e->getDouble(c[i])) return nullptr;
    }
    if (n == 1) return KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1.0, c[0]);
    if (n == 3)
        return KPL::IDOMColor::createWith3Components(f, KPL::IDOMColorSpaceDeviceRGB::create(f), 1.0, c[0], c[1], c[2]);
    return KPL::IDOMColor::createWith4Components(f, KPL::IDOMColorSpaceDeviceCMYK::create(f), 1.0, c[0], c[1], c[2],
                                                 c[3]);
}

// A missing entry and an empty string look the same to the caller, which fits createDictionary: it
// leaves out empty captions.
KPL::KPLSysString readText(const Dict& mk, IPDFObjectStore& store, std::string_view key) {
    const Obj v = store.resolve(mk->get(key));
    return v && v->getType() == ePDFString ? KPL::dynamicCast<IPDFString>(v)->getUTF8Text() : KPL::KPLSysString();
}

// Writes just the components. The space is checked again although the setters do so, since the
// array length is all that tells a reader which space is meant.
void writeColour(const Dict& target, std::string_view key, const KPL::shared_ptr<KPL::IDOMColor>& color) {
    if (!target || !color) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!validSpace(color)) failGeneral(__LINE__, "Internal Error: Invalid colour space for widget appearance attributes");
    const uint8_t n = color->getColorSpace()->getNumComponents();
    KPL::shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    for (uint8_t i = 0; i < n; ++i) a->append(IPDFReal::create(double(color->getComponent(i))));
    target->put(key, a);
}

}  // namespace

KPL::shared_ptr<IWidgetAppearanceCharacteristics> IWidgetAppearanceCharacteristics::create(
    const KPL::shared_ptr<ITulnOrvo>& root) {
    auto mk = KPL::makeObject<CWidgetAppearanceCharacteristics>();
    mk->m_root = root;
    return mk;
}

// Entries that are missing or malformed keep their defaults and raise no error. The rotation is
// taken as found, without the check for multiples of 90 that setRotation makes.
KPL::shared_ptr<CWidgetAppearanceCharacteristics> CWidgetAppearanceCharacteristics::readFromDictionary(
    const KPL::shared_ptr<ITulnOrvo>& root, const Dict& mk, const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!root || !mk || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::IKPLClassFactory* f = static_cast<KPL::IKPLClassFactory*>(root.get());
    auto out = KPL::makeObject<CWidgetAppearanceCharacteristics>();
    out->m_root = root;
    if (const Obj r = store->resolve(mk->get("R")); r && r->getType() == ePDFInteger)
        out->m_rotation = KPL::dynamicCast<IPDFInteger>(r)->getValue();
    out->m_border = readColour(f, mk, *store, "BC");
    out->m_background = readColour(f, mk, *store, "BG");
    out->m_normal = readText(mk, *store, "CA");
    out->m_rollover = readText(mk, *store, "RC");
    out->m_alternate = readText(mk, *store, "AC");
    return out;
}

void CWidgetAppearanceCharacteristics::setRotation(int32_t degrees) {
    // Negative angles and full turns pass, as -90 and 360 both leave no remainder, and they are
    // stored as given. 45 is refused.
    if (degrees % 90 != 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_rotation = degrees;
}

void CWidgetAppearanceCharacteristics::setBorderColor(const KPL::shared_ptr<KPL::IDOMColor>& color) {
    // Null is allowed and clears the colour, so that createDictionary leaves out BC.
    if (color && !validSpace(color)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_border = color;
}

void CWidgetAppearanceCharacteristics::setBackgroundColor(const KPL::shared_ptr<KPL::IDOMColor>& color) {
    if (color && !validSpace(color)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_background = color;
}

// Starts from an empty dictionary and writes only what differs from the default, so a rotation of
// 0, a missing colour or an empty caption gives no entry. readFromDictionary reads such gaps back
// as the same defaults.
KPL::shared_ptr<IPDFDictionary> CWidgetAppearanceCharacteristics::createDictionary() {
    if (!m_root) failGeneral(__LINE__, "Internal Error: IWidgetAppearanceCharacteristics missing Orvo instance");
    const Dict d = IPDFDictionary::create(static_cast<KPL::IKPLClassFactory*>(m_root.get()), 0);
    if (!d) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    if (m_rotation != 0) d->put("R", IPDFInteger::create(m_rotation));
    if (m_border) writeColour(d, "BC", m_border);
    if (m_background) writeColour(d, "BG", m_background);
    if (!m_normal.empty()) d->put("CA", IPDFString::createConverted(m_normal, false, false));
    if (!m_rollover.empty()) d->put("RC", IPDFString::createConverted(m_rollover, false, false));
    if (!m_alternate.empty()) d->put("AC", IPDFString::createConverted(m_alternate, false, false));
    return d;
}

// --- Widget annotations -----------------------------------------------------------------------

IFormField::eFieldType CWidgetAnnotation::getFieldType() {
    KPL::CKPLLock l(m_lock);
    return fieldentries::fieldType(getDictionary());
}

void CWidgetAnnotation::setPartialName(std::string_view utf8) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setTextEntry("T", utf8);
}

namespace {
// The index is the numeric value of eHighlightMode, used in both directions below, so the order
// must follow the enum and a new mode also needs the bounds 5 and 4 changed.
const char* const kHighlightNames[] = {"N", "I", "O", "P", "T"};
}

IWidgetAnnotation::eHighlightMode CWidgetAnnotation::getHighlightMode() {
    const KPL::KPLSysString h = getNameEntry("H", "");
    for (int32_t m = 0; m < 5; ++m)
        if (std::string_view(h) == kHighlightNames[m]) return eHighlightMode(m);
    // A missing or unknown name means invert, the PDF default. setHighlightMode passes "I" as the
    // default for the same entry.
    return eHighlightInvert;
}

void CWidgetAnnotation::setHighlightMode(eHighlightMode mode) {
    // The range check also protects the array access below, as the mode is used directly as an
    // index.
    if (mode < 0 || mode > 4) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setNameEntry("H", kHighlightNames[mode], "I");
}

bool CWidgetAnnotation::getFieldFlags(uint32_t& flags) {
    KPL::CKPLLock l(m_lock);
    // The entry is resolved first, so flags held as an indirect object are read too. False tells
    // CForm::getInheritedFieldFlags to ask the fields above.
    const Obj ff = m_store->resolve(getDictionary()->get("Ff"));
    if (!ff || ff->getType() != ePDFInteger) return false;
    flags = uint32_t(KPL::dynamicCast<IPDFInteger>(ff)->getValue());
    return true;
}

void CWidgetAnnotation::setFieldFlags(int32_t flags) {
    KPL::CKPLLock l(m_lock);
    fieldentries::setFlags(*this, flags);
}

// Null means that the widget has no MK dictionary. The result is a detached snapshot: changing it
// does not affect the widget until it is passed to setAppearanceCharacteristics.
KPL::shared_ptr<IWidgetAppearanceCharacteristics> CWidgetAnnotation::getAppearanceCharacteristics() {
    KPL::CKPLLock l(m_lock);
    const Dict mk = asDictionaryOrStream(m_store->resolve(getDictionary()->get("MK")));
    if (!mk) return nullptr;
    return CWidgetAppearanceCharacteristics::readFromDictionary(m_root, mk, m_store);
}

void CWidgetAnnotation::setAppearanceCharacteristics(const KPL::shared_ptr<IWidgetAppearanceCharacteristics>& mk) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!mk) {
        removeEntry("MK");
        return;
    }
    // createDictionary is part of the private interface only, so an object from another
    // implementation is refused.
    auto* priv = dynamic_cast<IWidgetAppearanceCharacteristicsPriv*>(mk.get());
    if (!priv) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const Dict d = priv->createDictionary();
    // Replaces the whole MK dictionary and does not merge: the new one holds at most R, BC, BG,
    // CA, RC and AC. Since it is put in directly, the root is marked dirty afterwards.
    getDictionary()->put("MK", d);
    m_store->markRootDirty();
}

bool CWidgetAnnotation::getValue(FieldValues& values) {
    KPL::CKPLLock l(m_lock);
    return fieldentries::values(getDictionary(), *m_store, "V", values);
}

void CWidgetAnnotation::setValue(std::string_view utf8) { setValue(FieldValues{KPL::KPLSysString(utf8)}); }

// Changes this widget's own V only. The value then takes precedence over that of the fields above
// it in CForm::getInheritedValue.
void CWidgetAnnotation::setValue(const FieldValues& values) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    fieldentries::setValues(*this, "V", values, getFieldType() == IFormField::eFieldTypeButton);
}

bool CWidgetAnnotation::getDefaultValue(FieldValues& values) {
    KPL::CKPLLock l(m_lock);
    return fieldentries::values(getDictionary(), *m_store, "DV", values);
}

void CWidgetAnnotation::setDefaultValue(std::string_view utf8) {
    setDefaultValue(FieldValues{KPL::KPLSysString(utf8)});
}

void CWidgetAnnotation::setDefaultValue(const FieldValues& values) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    fieldentries::setValues(*this, "DV", values, getFieldType() == IFormField::eFieldTypeButton);
}

bool CWidgetAnnotation::getDefaultAppearance(KPL::KPLSysString& da) {
    KPL::CKPLLock l(m_lock);
    return fieldentries::defaultAppearance(getDictionary(), *m_store, da);
}

void CWidgetAnnotation::setDefaultAppearance(std::string_view utf8) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setTextEntry("DA", utf8);
}

IFormField::eQuadding CWidgetAnnotation::getQuadding() { return fieldentries::quadding(*this); }

void CWidgetAnnotation::setQuadding(int32_t quadding) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setIntegerEntry("Q", quadding, -1);
}

bool CWidgetAnnotation::getOptions(FieldOptions& options) {
    KPL::CKPLLock l(m_lock);
    return fieldentries::options(getDictionary(), *m_store, options);
}

void CWidgetAnnotation::setOptions(const FieldOptions& options) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    fieldentries::setOptions(*this, options);
}

// Indices into the choice options. Elements that are not integers or are negative are dropped, so
// a cast to unsigned cannot turn -1 into a huge index. The result is not checked against the
// number of options.
KPL::CKPLVector<uint32_t, 1> CWidgetAnnotation::getSelectedIndices() {
    KPL::CKPLLock l(m_lock);
    KPL::CKPLVector<uint32_t, 1> out;
    const KPL::shared_ptr<IPDFArray> a = asArray(m_store->resolve(getDictionary()->get("I")));
    if (!a) return out;
    out.reserve(a->getSize());
    for (uint32_t i = 0; i < a->getSize(); ++i) {
        const Obj e = m_store->resolve(a->get(i));
        if (!e || e->getType() != ePDFInteger) continue;
        const int32_t v = KPL::dynamicCast<IPDFInteger>(e)->getValue();
        if (v >= 0) out.push_back(uint32_t(v));
    }
    return out;
}

void CWidgetAnnotation::setSelectedIndices(const KPL::CKPLVector<uint32_t, 1>& indices) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLVector<Obj, 1> elements;
    for (uint32_t i : indices) elements.push_back(IPDFInteger::create(int32_t(i)));
    setArrayEntry("I", elements);
}

KPL::shared_ptr<IPDFObject> CWidgetAnnotation::getAction() { return getDictionaryEntry("A"); }
KPL::shared_ptr<IPDFObject> CWidgetAnnotation::getAdditionalActions() { return getDictionaryEntry("AA"); }

void CWidgetAnnotation::setAlternateName(std::string_view utf8) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setTextEntry("TU", utf8);
}

// Adds the link to the owning field when the annotation is written; the rectangle and the last
// argument are not used for this kind. Without a parent the entry is removed, so that a widget
// taken out of a field does not keep pointing to it.
void CWidgetAnnotation::writeKind(const Dict& d, const Obj& parent, const PDFRect&, float) {
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (parent)
        d->put("Parent", parent);
    else
        d->remove("Parent");
}

}  // namespace TulnOrvo
