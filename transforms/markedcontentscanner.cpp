// The marked-content scanner: MCIDs of pages and forms gathered per content
// stream and turned into parent-tree keys, stale structure references
// dropped, the far references of marked-content properties and forms kept.
#include "markedcontentscanner.h"

#include <set>

#include "pdfcontentdetails.h"
#include "pdfstructure.h"
#include "pvalue.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\markedcontentscanner";
// Containers a property walk enters before it is refused.
constexpr int kMaxObjectNesting = 1000;
// MCIDs above this are refused before the list indexed by them grows.
constexpr int32_t kMaxMarkedContentId = 1000000;

// The default argument is evaluated where fail is called, so the line passed on is the caller's
// and not this one.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// The integer property, -1 when absent or not an integer.
int32_t keyOf(const IDOMNode& node, std::string_view name) {
    // A missing property and one of another type both read as -1. A stored negative integer comes
    // back as it is, so callers test for a key below 0 rather than for -1.
    PValue v;
    if (!node.getProperty(name, v) || v.getTag() != PValue::kInt) return -1;
    return v.getInt();
}

// Writes a key back: a negative key removes a present one, another key is set
// when it differs. True when the node changed.
bool writeKey(IDOMNode& node, std::string_view name, int32_t key) {
    // With 5 stored, key -1 removes the property, key 7 overwrites it and key 5 leaves it alone.
    // With nothing stored, key -1 is no change either, so the result is true just when something
    // was written.
    const int32_t old = keyOf(node, name);
    if (key < 0) {
        if (old < 0) return false;
        node.removeProperty(name);
        return true;
    }
    if (key == old) return false;
    node.setProperty(name, PValue(key));
    return true;
}

// A page or form puts a CContext of its own on the stack and hands its address down in the state's
// extra pointer. Groups met below it record the element of their MCID there, and when the walk
// returns keyFor turns the filled list into the StructParents key. Far references collect in the
// members on the side until a take method fetches them.
class CMarkedContentScanner : public CTransformCommon<IMarkedContentScanner> {
    using Base = CTransformCommon<IMarkedContentScanner>;

public:
    // One page or form being scanned: the element of each MCID met.
    struct CContext {
        // The index is the MCID and gaps hold null: MCIDs 0 and 3 give four entries, with 1 and 2
        // empty.
        CKPLVector<shared_ptr<IStructureElementReference>, 1> elements;
        int32_t parentTreeKey = -1;
    };

    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IStructure>& structure,
               const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        m_root = sdk;
        m_structure = structure;
        // This raw pointer looks into the object that m_structure keeps alive, so the two must be
        // set together. It is null when no structure was given or the structure lacks the private
        // interface. The scan still runs then, but it removes keys and form structure references
        // instead of renewing them.
        m_private = dynamic_cast<IStructurePrivate*>(structure.get());
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        changesImages = true;
        // The seed has to be in place before updateIdentityHash runs.
        identitySeed = transformIdentitySeed("IMarkedContentScanner");
        updateIdentityHash();
    }

    // The exchange leaves an empty list behind, so each take returns what was gathered since the
    // one before.
    FarReferences takeFarReferences() override { return std::exchange(m_farReferences, {}); }
    FarReferences takeFormReferences() override { return std::exchange(m_formReferences, {}); }

    void transformFixedPage(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFixedPage>& page, bool* changed,
                            bool walkChildren, const CTransformState& state) override {
        poll(kPlace);
        if (!page) fail(KPL_ERR_BAD_ARGUMENTS);
        *changed = false;
        CContext context;
        // The old key is read before the walk because keyFor passes it to the structure along with
        // the elements.
        context.parentTreeKey = keyOf(*page, "StructParents");
        if (walkChildren) {
            CTransformState inner = state;
            // The context lives in this call's frame, so nothing may keep the inner state once
            // transformChildren has returned.
            inner.extra = &context;
            transformChildren(page, changed, inner);
        }
        // A context without elements yields -1, which takes an existing StructParents off the
        // page.
        if (writeKey(*page, "StructParents", keyFor(context))) *changed = true;
        out = page;
    }

    void transformGroup(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGroup>& group, bool* changed,
                        bool walkChildren, const CTransformState& state) override {
        poll(kPlace);
        if (!group) fail(KPL_ERR_BAD_ARGUMENTS);
        *changed = false;
        // The cast relies on extra being either null or a CContext in this walk. With null, a
        // stale reference is still dropped but no MCID is recorded.
        auto* context = static_cast<CContext*>(state.extra);
        if (const shared_ptr<IMarkedContentDetails> details = group->getMarkedContentDetails()) {
            const shared_ptr<IPDFObject> properties = details->getProperties();
            // The properties are walked before the element is checked, so their far references are
            // kept even when the details are dropped just below.
            if (properties) walkObject(properties);
            if (auto structure = objectCast<IMarkedContentStructureDetails>(details)) {
                const shared_ptr<IStructureElementReference> element = structure->getElementReference();
                if (!m_structure || !m_structure->findElement(element)) {
                    // The details go as a whole, not just their element reference. Without a
                    // structure this happens to each group that has structure details.
                    group->setMarkedContentDetails(nullptr);
                    *changed = true;
                } else if (context) {
                    record(*context, properties, element);
                }
            }
        }
        // The children report into a flag of their own, because the walk could otherwise overwrite
        // the change noted for dropped details.
        bool childChanged = false;
        keepWalkingChildren(out, group, &childChanged, walkChildren, state);
        *changed = *changed || childChanged;
    }

    void transformForm(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMForm>& form, bool* changed, bool,
                       const CTransformState& state) override {
        poll(kPlace);
        if (!form) fail(KPL_ERR_BAD_ARGUMENTS);
        *changed = false;
        uint64_t key = 0;
        const bool keyed = makeCacheKey(form.get(), state, key, 0);
        if (keyed) {
            shared_ptr<IDOMForm> hit;
            // On a hit the form is not walked again, so nothing is added to the reference lists
            // for it here.
            resultCache->find(hit, form, key, nullptr);
            if (hit) {
                *changed = hit != form;
                out = std::move(hit);
                return;
            }
        }
        // The walk may change nodes in place, so it runs on a deep copy. The copy becomes the
        // result if a child changed; otherwise it is thrown away and the form given stays the
        // result.
        shared_ptr<IDOMForm> copy = objectCast<IDOMForm>(form->cloneDeep(classFactory));
        if (!copy) fail(KPL_ERR_UNDEFINED);
        // MCIDs inside a form belong to the form's own StructParents entry. The fresh context
        // keeps them from mixing with those of the page that draws it, where the same numbers may
        // occur.
        CContext context;
        CTransformState inner = state;
        inner.extra = &context;
        bool childChanged = false;
        transformChildren(copy, &childChanged, inner);
        shared_ptr<IDOMForm> result = form;
        if (childChanged) {
            copy->setCompletedRecursive();
            result = copy;
        }
        // The form given is never changed: a change on it first makes a copy.
        auto writable = [&]() -> IDOMForm& {
            // One clone at most is made here: once result differs from form, whether through a
            // changed child or an earlier write, later writes go to that same copy.
            if (result == form) {
                result = objectCast<IDOMForm>(form->cloneDeep(m_root.get()));
                if (!result) fail(KPL_ERR_UNDEFINED);
                result->setCompletedRecursive();
            }
            return *result;
        };
        PValue value;
        if (result->getProperty("ObjectRef", value))
            if (shared_ptr<IPDFFarReference> far = objectCast<IPDFFarReference>(value.getObject()))
                m_formReferences.push_back(far);
        context.parentTreeKey = keyOf(*result, "StructParents");
        const int32_t parents = keyFor(context);
        // Calling writable() may clone the whole form, so it is called only for a real difference.
        // A stored -3 against a new -1 differs in number, but both mean no key, and no copy is
        // made.
        if (parents != context.parentTreeKey && (parents >= 0 || context.parentTreeKey >= 0))
            writeKey(writable(), "StructParents", parents);
        // StructParent ties the form as one object to its element, while StructParents above
        // covers the marked content inside it. The two keys are worked out separately.
        const int32_t old = keyOf(*result, "StructParent");
        // This stays -1 when the form has no structure reference or its element is gone, and an
        // old StructParent of, say, 5 is then removed below.
        int32_t parent = -1;
        if (auto element = objectCast<IStructureElementReference>(form->getStructureReference())) {
            // A non-null m_private implies a non-null m_structure, since it was cast from it, so
            // the structure needs no test of its own.
            if (!m_private || !m_structure->findElement(element)) {
                writable().setStructureReference(nullptr);
            } else {
                parent = m_private->getStructParentKey(element, old);
            }
        }
        if (parent != old && (parent >= 0 || old >= 0)) writeKey(writable(), "StructParent", parent);
        *changed = result != form;
        // Unchanged results are stored too. A later hit then returns the form itself and reports
        // no change, which saves the clone and the walk.
        if (keyed) resultCache->insert(form, result, key, 0, false);
        out = result;
    }

    void transformFormInstance(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFormInstance>& instance,
                               bool* changed, bool walkChildren, const CTransformState& state) override {
        poll(kPlace);
        if (!instance) fail(KPL_ERR_BAD_ARGUMENTS);
        *changed = false;
        // The instance is changed in place and is the result on each path that returns.
        out = instance;
        if (!walkChildren) return;
        const shared_ptr<IDOMForm> form = instance->getForm();
        if (!form) return;
        shared_ptr<IDOMNode> result;
        bool formChanged = false;
        // The caller's state serves for the cache key; transformForm replaces its extra pointer
        // before walking the form's children.
        transformForm(result, form, &formChanged, true, state);
        shared_ptr<IDOMForm> newForm = objectCast<IDOMForm>(result);
        if (!newForm) fail(KPL_ERR_UNDEFINED);
        if (formChanged) {
            instance->setForm(newForm);
            *changed = true;
        }
        // The form held before the replacement is used here, since its PDF object is the source
        // dictionary. This runs for a form served from the cache as well.
        if (const shared_ptr<IDOMForm>& before = form; before->getPDFObject()) {
            const shared_ptr<IPDFDictionary> dictionary = objectCast<IPDFDictionary>(before->getPDFObject());
            if (dictionary) walkDictionary(dictionary);
        }
    }

    // The extra dictionary the PDF input keeps of an image (for a masked
    // brush, of its mask) is the brush's retained one; its far references go
    // with the page.
    void transformImageBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMImageBrush>& brush,
                             const CTransformState&) override {
        if (!brush) fail(KPL_ERR_UNDEFINED);
        if (const shared_ptr<IPDFDictionary> dictionary = brush->getImageDictionary()) walkDictionary(dictionary);
        out = brush;
    }

    void transformAnnotation(const shared_ptr<IAnnotation>& annotation) override {
        if (!annotation) fail(KPL_ERR_UNDEFINED);
        if (auto* p = dynamic_cast<IAnnotationPrivate*>(annotation.get())) keepStructParent(*p);
        for (const shared_ptr<IAnnotationAppearance>& appearance : annotation->getAppearances()) {
            shared_ptr<IAnnotationAppearance> result;
            // The rectangle is only a filler, as transformAppearance ignores that parameter.
            transformAppearance(result, appearance, RectTmpl<double>(0, 0, -1, -1));
            // An unchanged appearance comes back as the same pointer, so comparing pointers is
            // enough to avoid a needless set.
            if (result != appearance) annotation->setAppearance(result);
        }
    }

    // The appearance's form under its own ancestors' state, not mapped onto
    // the annotation's rectangle.
    void transformAppearance(shared_ptr<IAnnotationAppearance>& out, const shared_ptr<IAnnotationAppearance>& appearance,
                             const RectTmpl<double>&) override {
        if (!appearance) fail(KPL_ERR_BAD_ARGUMENTS);
        const shared_ptr<IDOMForm> content = appearance->getContent();
        if (!content) fail(KPL_ERR_UNDEFINED);
        const CTransformState state{shared_ptr<IDOMNode>(content)};
        shared_ptr<IDOMNode> result;
        bool changed = false;
        transformForm(result, content, &changed, true, state);
        const shared_ptr<IDOMForm> form = objectCast<IDOMForm>(result);
        if (!form) fail(KPL_ERR_UNDEFINED);
        if (!changed) {
            out = appearance;
            return;
        }
        // The replacement takes over the type and state name, so that it stands for the same
        // appearance with the new form.
        const KPLSysString name = appearance->getStateName();
        out = IAnnotationAppearance::create(m_root, form, appearance->getType(), std::string_view(name.data(), name.size()));
    }

private:
    // The annotation's structure parent stays only while an element of its
    // parent-tree entry names the annotation's own object.
    void keepStructParent(IAnnotationPrivate& p) {
        const int32_t key = p.getStructParent();
        if (key < 0) return;
        // Without the private interface the parent-tree entry cannot be looked up, so the key is
        // removed.
        if (!m_private) return p.setStructParent(-1);
        const shared_ptr<IPDFObjectStore> store = p.getObjectStore();
        const PDFFarReferenceId own = store ? store->getRootReference()->getFarReference() : PDFFarReferenceId{};
        // One matching object reference in one element is enough to keep the key. If the loops end
        // without a match, the key is cleared below.
        for (const shared_ptr<IStructureElement>& element : m_private->getParentTreeEntry(key)) {
            if (!element) continue;
            for (const auto& child : element->getChildren())
                if (auto* objr = dynamic_cast<IStructureObjectReferenceChildPrivate*>(child.get()))
                    if (const shared_ptr<IPDFFarReference> o = objr->getObject(); o && o->getFarReference() == own)
                        return;
        }
        p.setStructParent(-1);
    }

    int32_t keyFor(const CContext& context) {
        // An empty list means no MCID was recorded, so no parent-tree entry is asked for.
        if (!m_private || context.elements.empty()) return -1;
        return m_private->getStructParentsKey(context.elements, context.parentTreeKey);
    }

    void record(CContext& context, const shared_ptr<IPDFObject>& properties,
                const shared_ptr<IStructureElementReference>& element) {
        const shared_ptr<IPDFDictionary> d = objectCast<IPDFDictionary>(properties);
        if (!d) fail(KPL_ERR_UNDEFINED);
        const shared_ptr<IPDFObject> id = d->get("MCID");
        int32_t mcid = -1;
        // Structure details that reach this point must carry an integer MCID; a missing or
        // mistyped one ends the scan with an error instead of being skipped.
        if (!id || id->getType() != ePDFInteger || !id->getInt(mcid)) fail(KPL_ERR_UNDEFINED);
        // This test must come before the loop. MCID 1000000 is accepted and grows the list to
        // 1000001 entries, while 1000001 is refused. Ruling out negatives also makes the unsigned
        // casts below valid.
        if (mcid < 0 || mcid > kMaxMarkedContentId) fail(KPL_ERR_UNDEFINED);
        while (context.elements.size() <= size_t(mcid)) context.elements.push_back(nullptr);
        // When an MCID occurs twice in one context, the later element replaces the earlier one.
        context.elements[uint32_t(mcid)] = element;
    }

    // Far references anywhere below the object; plain references are not followed.
    void walkObject(const shared_ptr<IPDFObject>& object, int depth = 0) {
        if (!object) return;
        switch (object->getType()) {
            case ePDFFarReference:
                // Nothing is filtered for duplicates: a reference reached by two paths is listed
                // twice.
                m_farReferences.push_back(objectCast<IPDFFarReference>(object));
                return;
            case ePDFArray: {
                auto array = objectCast<IPDFArray>(object);
                // The guard covers the whole loop, so the array counts as open while its items are
                // walked.
                Enter enter(*this, object.get(), depth);
                for (uint32_t i = 0; i < array->getSize(); ++i) walkObject(array->get(i), depth + 1);
                return;
            }
            case ePDFDictionary:
            case ePDFStream:
                // A stream is walked through its dictionary; its data is not read.
                walkDictionary(objectCast<IPDFDictionary>(object), depth);
                return;
            default: return;
        }
    }
    void walkDictionary(const shared_ptr<IPDFDictionary>& dictionary, int depth = 0) {
        if (!dictionary) fail(KPL_ERR_BAD_ARGUMENTS);
        Enter enter(*this, dictionary.get(), depth);
        for (uint32_t slot = 0; slot < dictionary->getLength(); ++slot)
            if (const shared_ptr<IPDFObject> value = dictionary->getValue(slot)) walkObject(value, depth + 1);
    }
    // A container on the path of the walk; one met again holds itself.
    struct Enter {
        Enter(CMarkedContentScanner& s, const IPDFObject* o, int depth) : scanner(s), object(o) {
            // Depth 1000 still passes and 1001 fails. An object that is already on the path also
            // fails, which stops endless recursion through a cycle. When the constructor fails its
            // destructor does not run, so the entry remains with the outer guard that inserted it.
            if (depth > kMaxObjectNesting || !scanner.m_path.insert(o).second) fail(KPL_ERR_INVALID_PDF_OBJECT);
        }
        // Erasing on the way out lets two separate branches share one object without being taken
        // for a cycle.
        ~Enter() { scanner.m_path.erase(object); }
        CMarkedContentScanner& scanner;
        const IPDFObject* object;
    };

    shared_ptr<ITulnOrvo> m_root;
    shared_ptr<IStructure> m_structure;
    IStructurePrivate* m_private = nullptr;
    FarReferences m_farReferences;
    FarReferences m_formReferences;
    // Holds just the containers open at the moment, so it is empty between walks.
    std::set<const IPDFObject*> m_path;
};

}  // namespace

shared_ptr<IMarkedContentScanner> IMarkedContentScanner::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                const shared_ptr<IStructure>& structure,
                                                                const shared_ptr<IAbort>& abort) {
    shared_ptr<CMarkedContentScanner> t = makeObject<CMarkedContentScanner>();
    t->setUp(sdk, structure, abort);
    return t;
}

}  // namespace TulnOrvo
