// The structure tree of a tagged PDF document: the tree over its structure
// store, the elements over stores of their own with their three kinds of
// children, the tagging of DOM content, export, and the parent tree (a
// number tree in the structure store's root) that maps content back to
// elements.
#include <set>

#include "domform.h"
#include "domgroup.h"
#include "domnode.h"
#include "kplerror.h"
#include "objectstore.h"
#include "objectstoredict.h"
#include "pdfinteractive.h"
#include "pdfstructure.h"
#include "tulnpage.h"
#include "pvalue.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects-structure";
const char* const kTreePlace = "tulnorvo\\pdfobjects-priv";
const char* const kMissingStore = "Structure element is missing its object store";

// Element trees read from a file nest at most this deep; deeper is error 2.
constexpr int kMaxElementDepth = 1000;
// Number trees are walked at most this deep.
constexpr int kMaxNumberTreeDepth = 64;

// fail and failTree take the line as an argument, since __LINE__ inside them would name the helper
// and not the failed check. failTree reports the other place name and serves the number tree
// walks.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
[[noreturn]] void failTree(int code, int line) { KPL::throwKPLError(code, kTreePlace, line); }
// Works like fail but puts a text parameter on the error before throwing it, so an element without
// a store can be told from other invalid objects.
[[noreturn]] void missingStore(int line) {
    KPL::CKPLError e(KPL::KPL_ERR_INVALID_PDF_OBJECT, kPlace, line);
    e.setParameterUTF8(0, kMissingStore);
    throw e;
}

using Dict = KPL::shared_ptr<IPDFDictionary>;
using Object = KPL::shared_ptr<IPDFObject>;
using Far = KPL::shared_ptr<IPDFFarReference>;
using StoreList = KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>;
using StoreMap = std::map<PDFFarReferenceId, KPL::shared_ptr<IPDFObjectStore>>;
using ElementReference = CPdfObjectReference<IStructureElementReference>;

// Gives null both for a null object and for another type, so a lookup result can be passed
// straight in and tested once. The reference itself is not resolved.
Far asFar(const Object& o) {
    return o && o->getType() == ePDFFarReference ? KPL::dynamicCast<IPDFFarReference>(o) : nullptr;
}
KPL::shared_ptr<IPDFArray> asArray(const Object& o) {
    return o && o->getType() == ePDFArray ? KPL::dynamicCast<IPDFArray>(o) : nullptr;
}
bool isInteger(const Object& o) { return o && o->getType() == ePDFInteger; }
// The cast is unchecked, so isInteger must have been true for the object first.
int32_t integerOf(const Object& o) { return static_cast<const IPDFInteger*>(o.get())->getValue(); }
bool nameIs(const Object& o, std::string_view text) {
    KPL::KPLSysString s;
    return o && o->getType() == ePDFName && o->getString(s) && std::string_view(s.data(), s.size()) == text;
}
Object name(KPL::IKPLClassFactory* f, std::string_view text) { return IPDFName::create(f, text); }

// The record of one of the SDK's element references; error 2 for another kind.
const PDFFarReferenceId& recordOf(const KPL::shared_ptr<IStructureElementReference>& reference) {
    const auto* r = dynamic_cast<const ElementReference*>(reference.get());
    if (!r) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return r->getId();
}

IStructurePrivate* privateOf(const KPL::shared_ptr<IStructure>& structure) {
    return dynamic_cast<IStructurePrivate*>(structure.get());
}

// The page's reference record; error 2 for a page that is not the SDK's.
Far pageReferenceOf(const KPL::shared_ptr<IPage>& page) {
    auto* source = dynamic_cast<IPageReferenceSource*>(page.get());
    if (!source) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    Far reference = source->getPageReference();
    if (!reference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return reference;
}

// The node's "ObjectRef" far reference, made (a fresh identity, object 1
// generation 0) and set when the node has none.
Far objectReferenceOf(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    KPL::PValue value;
    // The reference is kept on the node, so a later call for the same node gives the same identity
    // and refersTo can match it. A property of another type counts as missing and is replaced.
    if (node->getProperty("ObjectRef", value))
        if (Far far = KPL::dynamicCast<IPDFFarReference>(value.getObject())) return far;
    const uint64_t id = KPL::generateUniqueID();
    Far far = IPDFFarReference::create(PDFFarReferenceId{id, id, 1, 0});
    node->setProperty("ObjectRef", KPL::PValue(KPL::shared_ptr<KPL::IRCObject>(far)));
    return far;
}

// --- Children -----------------------------------------------------------------------------------

class CStructureElementReferenceChild : public IStructureElementReferenceChild {
public:
    CStructureElementReferenceChild(const KPL::shared_ptr<ITulnOrvo>& root,
                                    const KPL::shared_ptr<IStructureElement>& element)
        : m_root(root), m_element(element) {}
    uint32_t getType() const override { return eElementReference; }
    KPL::shared_ptr<IStructureElementChild> clone() const override {
        if (!m_element) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The element is cloned along with the child, so edits to the copied subtree do not reach
        // the source.
        return KPL::makeObject<CStructureElementReferenceChild>(m_root, m_element->clone());
    }
    KPL::shared_ptr<IStructureElement> getElement() const override {
        if (!m_element) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_element;
    }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IStructureElement> m_element;
};

// The content is either a bare integer, which is the id itself, or a dictionary with MCID and
// optional Pg and Stm entries. The isNew flag tells exportElement that the child was made in
// memory, so a K array holding it must be marked dirty.
class CStructureMarkedContentReferenceChild : public IStructureMarkedContentReferenceChild,
                                                    public IStructureMarkedContentReferenceChildPrivate {
public:
    // An MCR dictionary whose MCID is indirect is kept as a copy holding the
    // value: an element read from a document holds direct MCIDs.
    CStructureMarkedContentReferenceChild(const KPL::shared_ptr<ITulnOrvo>& root, const Object& content,
                                          const KPL::shared_ptr<IPDFObjectStore>& store, bool isNew)
        : m_root(root), m_content(content), m_isNew(isNew) {
        if (!root || !content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (content->getType() != ePDFDictionary) return;
        const Object id = static_cast<IPDFDictionary*>(content.get())->get("MCID");
        if (!id || (id->getType() != ePDFReference && id->getType() != ePDFFarReference)) return;
        // The store is needed just for an indirect MCID. That is why clone can pass a null store:
        // by then the constructor has already put the value in place of the reference.
        if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Working on a clone leaves the dictionary in the store as it was, so reading a tree does
        // not alter it. If the reference leads to nothing, the key is dropped and
        // getMarkedContentId gives -1.
        const Dict copy = KPL::dynamicCast<IPDFDictionary>(content->deepClone());
        if (!copy || copy->getType() != ePDFDictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const Object value = store->resolve(id);
        if (value) copy->put("MCID", value);
        else copy->remove("MCID");
        m_content = copy;
    }
    uint32_t getType() const override { return eMarkedContentReference; }
    KPL::shared_ptr<IStructureElementChild> clone() const override {
        if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return KPL::makeObject<CStructureMarkedContentReferenceChild>(m_root, m_content->deepClone(), nullptr,
                                                                      m_isNew);
    }
    bool refersTo(const KPL::shared_ptr<IStructureElement>& element,
                  const KPL::shared_ptr<IMarkedContentStructureDetails>& details) const override {
        // Id and element must both match. Details without a property dictionary or without an
        // integer MCID raise an error instead of giving false, so callers should pass details made
        // for structure content.
        if (!element || !details) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const Dict properties = asDictionaryOrStream(details->getProperties());
        if (!properties) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const Object id = properties->get("MCID");
        if (!isInteger(id)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return integerOf(id) == getMarkedContentId() &&
               details->getElementReference()->equals(element->getReference());
    }
    // Returns -1 when the content has no integer id. getMarkedContentIds and
    // recordMarkedContentIds skip negative values, so such a child stays in the tree without
    // affecting the numbering.
    int32_t getMarkedContentId() const override {
        if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (isInteger(m_content)) return integerOf(m_content);
        if (m_content->getType() != ePDFDictionary) return -1;
        const Object id = static_cast<IPDFDictionary*>(m_content.get())->get("MCID");
        return isInteger(id) ? integerOf(id) : -1;
    }
    Far getStream() const override { return entry("Stm"); }
    Far getPage() const override { return entry("Pg"); }
    const Object& getContent() const { return m_content; }
    bool isNew() const { return m_isNew; }

private:
    Far entry(const char* key) const {
        if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // A bare integer names neither stream nor page. The null result makes
        // recordMarkedContentIds fall back to the element's own Pg.
        if (m_content->getType() != ePDFDictionary) return nullptr;
        return asFar(static_cast<IPDFDictionary*>(m_content.get())->get(key));
    }

    KPL::shared_ptr<ITulnOrvo> m_root;
    Object m_content;
    bool m_isNew;
};

// Wraps an OBJR dictionary, whose Obj entry names the whole object that belongs to the element. It
// has no marked-content id, so it takes no part in the counters. The isNew flag has the same use
// on export as in the marked-content child.
class CStructureObjectReferenceChild : public IStructureObjectReferenceChild,
                                             public IStructureObjectReferenceChildPrivate {
public:
    CStructureObjectReferenceChild(const KPL::shared_ptr<ITulnOrvo>& root, const Dict& dictionary, bool isNew)
        : m_root(root), m_dictionary(dictionary), m_isNew(isNew) {
        if (!root || !dictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    uint32_t getType() const override { return eObjectReference; }
    KPL::shared_ptr<IStructureElementChild> clone() const override {
        if (!m_dictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const Dict copy = KPL::dynamicCast<IPDFDictionary>(m_dictionary->deepClone());
        if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return KPL::makeObject<CStructureObjectReferenceChild>(m_root, copy, false);
    }
    bool refersTo(const KPL::shared_ptr<KPL::IDOMNode>& node) const override {
        if (!node) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::PValue value;
        // A node without an ObjectRef has not been given an identity, so the answer is false and
        // none is made here, unlike in objectReferenceOf. A property object that is not a far
        // reference is an error.
        if (!node->getProperty("ObjectRef", value)) return false;
        const KPL::shared_ptr<KPL::IRCObject> object = value.getObject();
        if (!object) return false;
        const Far far = KPL::dynamicCast<IPDFFarReference>(object);
        if (!far) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const Far own = getObject();
        return own && own->getFarReference() == far->getFarReference();
    }
    Far getObject() const override {
        if (!m_dictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return asFar(m_dictionary->get("Obj"));
    }
    const Dict& getDictionary() const { return m_dictionary; }
    bool isNew() const { return m_isNew; }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    Dict m_dictionary;
    bool m_isNew;
};

// --- Elements -----------------------------------------------------------------------------------

// What one read of a tree shares: the stores by record, the records being
// read (ancestors), and a bound on the elements made, so that a file whose
// elements share kids many times over cannot multiply them without end.
struct ReadContext {
    // Borrowed from CStructure::read, whose local map has to outlive the context.
    const StoreMap& stores;
    std::set<PDFFarReferenceId> reading;
    size_t made = 0;
    size_t limit = 0;
};

// One element of the tree, backed by its own store whose root dictionary holds S, T, A and similar
// entries. Text and attribute setters work on that store at once. Edits to the children change
// m_children alone, and the K entry in m_store stays as it was read until exportElement writes a
// new K into a clone.
class CStructureElement : public CObjectStoreDictImplementation,
                                public IStructureElement,
                                public IStructureElementPrivate {
public:
    static KPL::shared_ptr<CStructureElement> read(const KPL::shared_ptr<ITulnOrvo>& root,
                                                   const KPL::shared_ptr<IPDFObjectStore>& store, ReadContext& context,
                                                   int depth) {
        if (!root || !store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The count is shared by the whole read, not kept per branch. With 10 stores the limit is
        // 16 * 10 + 1024 = 1184 elements, so kids that are reached many times over end in an error
        // instead of filling memory.
        if (depth > kMaxElementDepth || ++context.made > context.limit) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<CStructureElement> e = KPL::makeObject<CStructureElement>();
        e->init(root, store);
        const Object k = e->getDictionary()->get("K");
        if (!k) return e;
        // A far reference names another element's store and is looked up in the context, so it is
        // handed on before this store is asked to resolve anything.
        if (k->getType() == ePDFFarReference) {
            e->readKid(k, context, depth);
            return e;
        }
        const Object resolved = store->resolve(k);
        if (!resolved) return e;
        const EPDFObjectType type = resolved->getType();
        // K may be one kid or an array of kids. The unresolved k is passed because readKid
        // resolves for itself. A value of some other type leaves the element without children.
        if (type == ePDFDictionary || type == ePDFInteger) {
            e->readKid(k, context, depth);
        } else if (const KPL::shared_ptr<IPDFArray> kids = asArray(resolved)) {
            for (uint32_t i = 0; i < kids->getSize(); ++i) e->readKid(kids->get(i), context, depth);
        }
        return e;
    }

    // Builds an element from children that are already made, without looking at K. The vector is
    // copied but its children are shared, so clone passes in clones. The reference is not set
    // here; getReference derives it from the new store.
    static KPL::shared_ptr<CStructureElement> make(const KPL::shared_ptr<ITulnOrvo>& root,
                                                   const KPL::shared_ptr<IPDFObjectStore>& store,
                                                   const StructureChildVector& children) {
        if (!root || !store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<CStructureElement> e = KPL::makeObject<CStructureElement>();
        e->init(root, store);
        e->m_children = children;
        return e;
    }

    ~CStructureElement() override {
        m_reference.reset();
        m_children.clear();
    }

    // IStructureElement
    KPL::shared_ptr<IStructureElement> clone() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        StructureChildVector children;
        for (const auto& child : m_children) {
            if (!child) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            children.push_back(child->clone());
        }
        return make(m_root, m_store->clone(), children);
    }
    KPL::KPLSysString getStructureType() override { return getNameEntry("S", ""); }
    void setStructureType(std::string_view type) override {
        // The type becomes the tag of marked content in createMarkedContentReference, and the
        // details refuse an empty tag.
        if (type.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        setNameEntry("S", type, "");
    }
    KPL::KPLSysString getTitle() override { return getTextStringEntry("T"); }
    void setTitle(std::string_view text) override { setText("T", text); }
    KPL::KPLSysString getLanguage() override { return getTextStringEntry("Lang"); }
    void setLanguage(std::string_view text) override { setText("Lang", text); }
    KPL::KPLSysString getAlternateDescription() override { return getTextStringEntry("Alt"); }
    void setAlternateDescription(std::string_view text) override { setText("Alt", text); }
    KPL::KPLSysString getActualText() override { return getTextStringEntry("ActualText"); }
    void setActualText(std::string_view text) override { setText("ActualText", text); }

    void setAttributes(const Object& attributes) override {
        KPL::CKPLLock l(m_lock);
        const Dict d = getDictionary();
        if (!attributes) {
            // Removing something that is not there returns early, so the store is not marked dirty
            // for nothing.
            if (!d->get("A")) return;
            d->remove("A");
        } else {
            d->put("A", attributes);
        }
        m_store->markRootDirty();
    }
    Object getAttributes() override {
        KPL::CKPLLock l(m_lock);
        if (!m_store) missingStore(__LINE__);
        const Object a = m_store->resolve(getDictionary()->get("A"));
        // The caller gets a clone, so changing it has no effect on the element until it is passed
        // to setAttributes.
        return a ? a->deepClone() : nullptr;
    }

    void appendElement(const KPL::shared_ptr<IStructure>& structure,
                       const KPL::shared_ptr<IStructureElement>& element) override {
        // The lock is held over both reading the size and inserting, so no other thread can shift
        // the end in between. insertElement takes it again, so m_lock has to be re-entrant. The
        // other append methods rely on the same thing.
        KPL::CKPLLock l(m_lock);
        insertElement(structure, element, uint32_t(m_children.size()));
    }
    void insertElement(const KPL::shared_ptr<IStructure>& structure, const KPL::shared_ptr<IStructureElement>& element,
                       uint32_t index) override {
        if (!structure || !element) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (index > m_children.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
        IStructurePrivate* tree = privateOf(structure);
        if (!tree) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // This element must already belong to the tree. Otherwise the new kid would be registered
        // in an index whose tree cannot reach it.
        if (!structure->findElement(getReference())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // Attach comes before the insert. If the tree has not built its index yet, attachElement
        // builds it from the current children; a kid already inserted would be found there and
        // refused as a duplicate.
        tree->attachElement(element);
        m_children.insert(index, IStructureElementReferenceChild::create(m_root, element));
    }
    void appendChild(const KPL::shared_ptr<IStructureElementChild>& child) override {
        KPL::CKPLLock l(m_lock);
        insertChild(child, uint32_t(m_children.size()));
    }
    void insertChild(const KPL::shared_ptr<IStructureElementChild>& child, uint32_t index) override {
        KPL::CKPLLock l(m_lock);
        if (index > m_children.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
        if (!child) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The tree is not told about the child, so its index and counters do not change. Element
        // kids belong in insertElement, which attaches them. A marked-content child from
        // createMarkedContentReference already has its id counted.
        m_children.insert(index, child);
    }
    void appendObjectReference(const KPL::shared_ptr<IPage>& page,
                               const KPL::shared_ptr<KPL::IDOMNode>& node) override {
        KPL::CKPLLock l(m_lock);
        insertObjectReference(page, node, uint32_t(m_children.size()));
    }
    void insertObjectReference(const KPL::shared_ptr<IPage>& page, const KPL::shared_ptr<KPL::IDOMNode>& node,
                               uint32_t index) override {
        if (!page || !node) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (index > m_children.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
        // This also stores the reference on the node. The same value goes into Obj below, which is
        // how refersTo later recognises the node.
        const Far object = objectReferenceOf(node);
        const Far pageReference = pageReferenceOf(page);
        if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const Dict objr = IPDFDictionary::create(getFactory(), 3);
        objr->put("Type", name(getFactory(), "OBJR"));
        objr->put("Pg", pageReference);
        objr->put("Obj", object);
        m_children.insert(index,
                          KPL::makeObject<CStructureObjectReferenceChild>(m_root, objr, true));
    }
    void removeChild(const KPL::shared_ptr<IStructure>& structure, uint32_t index) override {
        if (!structure) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (index >= m_children.size()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IStructureElementChild> child = m_children[index];
        if (auto* kid = dynamic_cast<IStructureElementReferenceChild*>(child.get())) {
            IStructurePrivate* tree = privateOf(structure);
            if (!tree) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // Detach comes before the erase. detachElement may have to build the index from the
            // tree first, and a kid that was already erased would be missing from it and be
            // refused.
            tree->detachElement(kid->getElement());
        }
        m_children.erase(index);
    }
    // Makes the two halves of one link with the same id: the MCR child for the structure side and
    // the details for the content side. Neither is attached here. The caller sets the details on a
    // group and appends the child, as tagContent does.
    void createMarkedContentReference(const KPL::shared_ptr<IStructure>& structure, const KPL::shared_ptr<IPage>& page,
                                      const KPL::shared_ptr<KPL::IDOMNode>& node,
                                      KPL::shared_ptr<IStructureElementChild>& child,
                                      KPL::shared_ptr<IMarkedContentStructureDetails>& details) override {
        if (!structure || !page || !node || node->getNodeType() == KPL::eDOMFormNode)
            fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        IStructurePrivate* tree = privateOf(structure);
        if (!tree) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!structure->findElement(getReference())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The content stream is the form the node sits in, if any, else the page.
        KPL::shared_ptr<KPL::IDOMNode> top = node;
        // Climbs to the topmost ancestor, so the node must already sit in its final DOM tree. A
        // loose node, or one whose top is not a form, is counted as content of the page.
        for (KPL::shared_ptr<KPL::IDOMNode> up = top->getParent(); up; up = up->getParent()) top = up;
        Far form;
        if (top->getNodeType() == KPL::eDOMFormNode) form = objectReferenceOf(top);
        const Far pageReference = pageReferenceOf(page);
        // Ids are numbered per content stream. If the highest id on the page is 4 and the form has
        // none yet, a node on the page gets 5 and a node in the form gets 0. The same choice, Stm
        // before Pg, is made in recordMarkedContentIds.
        const int32_t id = tree->nextMarkedContentId(form ? form->getFarReference() : pageReference->getFarReference());
        KPL::IKPLClassFactory* f = getFactory();
        const Dict mcr = IPDFDictionary::create(f, 4);
        mcr->put("Type", name(f, "MCR"));
        mcr->put("Pg", pageReference);
        if (form) mcr->put("Stm", form);
        mcr->put("MCID", IPDFInteger::create(id));
        // The MCID is direct here, so the constructor needs no store. The last argument marks the
        // child as new for export.
        child = KPL::makeObject<CStructureMarkedContentReferenceChild>(m_root, mcr, nullptr, true);
        const Dict properties = IPDFDictionary::create(f, 1);
        properties->put("MCID", IPDFInteger::create(id));
        const KPL::KPLSysString type = getStructureType();
        // An element with an empty structure type fails here, since its type is the tag. The id
        // drawn above is then simply skipped.
        details = IMarkedContentStructureDetails::create(m_root, std::string_view(type.data(), type.size()),
                                                         properties, false, getReference());
    }
    StructureChildVector getChildren() override {
        KPL::CKPLLock l(m_lock);
        // Returns a copy of the vector, so the caller can go through it while the element changes.
        // The children themselves are shared.
        return m_children;
    }
    KPL::shared_ptr<IStructureElementReference> getReference() override {
        KPL::CKPLLock l(m_lock);
        // Made on first use from the store's root reference and then kept. The identity of an
        // element is thus the identity of its store's root.
        if (!m_reference) {
            if (!m_store) missingStore(__LINE__);
            m_reference = ElementReference::create(m_store->getRootReference()->getFarReference());
        }
        return m_reference;
    }
    KPL::shared_ptr<IStructureElement> findElement(
        const KPL::shared_ptr<IStructureElementReference>& reference) override {
        KPL::CKPLLock l(m_lock);
        // Depth-first search of the descendants; the element itself is not tested.
        // CStructure::findElement uses its index instead of this walk.
        for (const auto& child : m_children) {
            auto* kid = dynamic_cast<IStructureElementReferenceChild*>(child.get());
            if (!kid) continue;
            const KPL::shared_ptr<IStructureElement> e = kid->getElement();
            if (e->getReference()->equals(reference)) return e;
            if (KPL::shared_ptr<IStructureElement> found = e->findElement(reference)) return found;
        }
        return nullptr;
    }
    KPL::shared_ptr<IPDFObjectStore> getObjectStore() override {
        KPL::CKPLLock l(m_lock);
        if (!m_store) missingStore(__LINE__);
        return m_store;
    }

    // IStructureElementPrivate
    void exportElement(KPL::shared_ptr<IPDFObjectStore>& out, const Far& parent, StoreList& stores,
                       ReferencedFarReferences& referenced) override {
        if (!parent) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        out = m_store->clone();
        const Dict root = asDictionaryOrStream(out->resolve(out->getRoot()));
        if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::CKPLVector<Object, 1> items;
        bool anyNew = false;
        // Collects the objects the kids point at, keyed by record, so a form used by many kids is
        // listed once.
        auto note = [&](const Object& o) {
            if (const Far far = asFar(o)) referenced[far->getFarReference()] = far;
        };
        for (const auto& child : m_children) {
            if (!child) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // The casts are to the concrete classes because the raw dictionary and the isNew flag
            // are needed. insertChild accepts other implementations, but they are refused here.
            if (auto* kid = dynamic_cast<CStructureElementReferenceChild*>(child.get())) {
                auto* element = dynamic_cast<IStructureElementPrivate*>(kid->getElement().get());
                if (!element) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                KPL::shared_ptr<IPDFObjectStore> kidStore;
                element->exportElement(kidStore, m_store->getRootReference(), stores, referenced);
                stores.push_back(kidStore);
                items.push_back(kidStore->getRootReference());
            } else if (auto* mcr = dynamic_cast<CStructureMarkedContentReferenceChild*>(child.get())) {
                const Object& content = mcr->getContent();
                if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                if (const Dict d = asDictionaryOrStream(content)) {
                    note(d->get("Stm"));
                    note(d->get("StmOwn"));
                }
                items.push_back(content);
                anyNew = anyNew || mcr->isNew();
            } else if (auto* objr = dynamic_cast<CStructureObjectReferenceChild*>(child.get())) {
                const Dict& d = objr->getDictionary();
                if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                note(d->get("Obj"));
                items.push_back(d);
                anyNew = anyNew || objr->isNew();
            } else {
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            }
        }
        // No kids means no K at all, one kid is written without an array, and two or more go into
        // an array. The read side accepts the same three shapes. When there was no K to remove,
        // nothing is marked dirty at this step.
        if (items.empty()) {
            if (root->get("K")) {
                root->remove("K");
                out->markRootDirty();
            }
        } else if (items.size() == 1) {
            root->put("K", items[0]);
            out->markRootDirty();
        } else {
            setArrayEntry("K", items, out, root);
            // New children name objects the written K must carry: the array's own entry changes.
            if (anyNew) out->markDirty(out->resolve(root->get("K")));
        }
        // P is written on each export because the element may have moved to another parent since
        // it was read.
        root->put("P", parent);
        out->markRootDirty();
    }
    KPL::CKPLVector<int, 1> getMarkedContentIds() override {
        KPL::CKPLLock l(m_lock);
        KPL::CKPLVector<int, 1> ids;
        for (const auto& child : m_children)
            if (auto* mcr = dynamic_cast<IStructureMarkedContentReferenceChildPrivate*>(child.get()))
                if (const int32_t id = mcr->getMarkedContentId(); id >= 0) ids.push_back(id);
        return ids;
    }
    void addToIndex(StructureElementIndex& index) override {
        KPL::CKPLLock l(m_lock);
        // The index holds a counted reference, so an indexed element stays alive until it is
        // detached or the index is cleared. If a record turns up twice in the tree, the one
        // visited last is kept.
        index[recordOf(getReference())] = KPL::shared_ptr<IStructureElement>(this);
        for (const auto& child : m_children)
            if (auto* kid = dynamic_cast<IStructureElementReferenceChild*>(child.get()))
                if (auto* p = dynamic_cast<IStructureElementPrivate*>(kid->getElement().get())) p->addToIndex(index);
    }
    void recordMarkedContentIds(MarkedContentCounters& counters) override {
        // Used for kids that name neither a stream nor a page, such as a bare integer in K.
        const Far defaultPage = m_store ? asFar(getDictionary()->get("Pg")) : nullptr;
        for (const auto& child : m_children) {
            if (auto* mcr = dynamic_cast<IStructureMarkedContentReferenceChildPrivate*>(child.get())) {
                const int32_t id = mcr->getMarkedContentId();
                if (id < 0) continue;
                // The form comes first, then the kid's page, then the element's page, because an
                // id is unique within one content stream. A kid with none of them cannot be
                // counted and is passed over.
                Far stream = mcr->getStream();
                if (!stream) stream = mcr->getPage();
                if (!stream) stream = defaultPage;
                if (!stream) continue;
                auto [it, added] = counters.emplace(stream->getFarReference(), id);
                // Keeps the highest id per stream, whatever the order of the kids. Ids 3, 7 and 5
                // on one page leave 7, and nextMarkedContentId then gives 8.
                if (!added && it->second < id) it->second = id;
            } else if (auto* kid = dynamic_cast<IStructureElementReferenceChild*>(child.get())) {
                if (auto* p = dynamic_cast<IStructureElementPrivate*>(kid->getElement().get()))
                    p->recordMarkedContentIds(counters);
            }
        }
    }

private:
    void setText(const char* key, std::string_view text) {
        KPL::CKPLLock l(m_lock);
        // An empty text removes the entry instead of storing an empty string. The root is marked
        // dirty only if there was an entry to remove.
        if (!text.empty()) return setTextEntry(key, text);
        const Dict d = getDictionary();
        if (!d->get(key)) return;
        d->remove(key);
        m_store->markRootDirty();
    }

    void readKid(const Object& kid, ReadContext& context, int depth) {
        if (!kid) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (const Far far = asFar(kid)) {
            const PDFFarReferenceId& record = far->getFarReference();
            // A kid naming an ancestor is passed over.
            if (context.reading.count(record)) return;
            auto it = context.stores.find(record);
            if (it == context.stores.end()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            // The record stays in the set just while its subtree is read, and it is erased on a
            // throw as well. A second kid elsewhere that names the same store is therefore read
            // again as a separate element, which is what the limit on made elements bounds.
            context.reading.insert(record);
            KPL::shared_ptr<CStructureElement> element;
            try {
                element = read(m_root, it->second, context, depth + 1);
            } catch (...) {
                context.reading.erase(record);
                throw;
            }
            context.reading.erase(record);
            m_children.push_back(KPL::makeObject<CStructureElementReferenceChild>(m_root, element));
            return;
        }
        const Object value = m_store->resolve(kid);
        if (!value) return;
        if (value->getType() == ePDFInteger) {
            // The resolved integer is stored, not the reference, so getMarkedContentId can read it
            // without a store.
            m_children.push_back(KPL::makeObject<CStructureMarkedContentReferenceChild>(m_root, value, m_store, false));
            return;
        }
        // MCR and OBJR kids are dictionaries; a stream adds nothing.
        if (value->getType() != ePDFDictionary) return;
        const Dict d = KPL::dynamicCast<IPDFDictionary>(value);
        const Object type = m_store->resolve(d->get("Type"));
        // A dictionary kid must say what it is. A missing Type is an error, while a name other
        // than MCR or OBJR adds no child.
        if (!type || type->getType() != ePDFName) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (nameIs(type, "MCR"))
            m_children.push_back(KPL::makeObject<CStructureMarkedContentReferenceChild>(m_root, d, m_store, false));
        else if (nameIs(type, "OBJR"))
            m_children.push_back(KPL::makeObject<CStructureObjectReferenceChild>(m_root, d, false));
    }

    StructureChildVector m_children;
    KPL::shared_ptr<IStructureElementReference> m_reference;
};

// --- The tree -----------------------------------------------------------------------------------

class CStructure : public CObjectStoreDictImplementation, public IStructure, public IStructurePrivate {
public:
    // Turns the stores into a tree in three steps: map the stores by root reference, follow K from
    // the structure root, then collect the highest ids in use. init must have run, since the
    // dictionary comes from m_store. The index is not built here but on the first findElement.
    void read(const StoreList& elementStores) {
        StoreMap stores;
        // Null stores are skipped. If two stores have the same root reference, the later one is
        // used.
        for (const auto& s : elementStores)
            if (s) stores[s->getRootReference()->getFarReference()] = s;
        ReadContext context{stores, {}, 0, 16 * elementStores.size() + 1024};
        m_elements.clear();
        const Object k = getDictionary()->get("K");
        auto readTop = [&](const Object& item) {
            const Far far = asFar(item);
            if (!far) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            auto it = stores.find(far->getFarReference());
            if (it == stores.end()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            // Each top element starts without ancestors. The count of made elements is not reset,
            // so the limit covers the whole tree.
            context.reading.clear();
            m_elements.push_back(CStructureElement::read(m_root, it->second, context, 0));
        };
        if (k && k->getType() == ePDFFarReference) {
            readTop(k);
        } else if (k) {
            const KPL::shared_ptr<IPDFArray> kids = asArray(m_store->resolve(k));
            // Top-level kids must be far references to given stores, either one of them or an
            // array. Unlike in an element, an integer or a dictionary here is an error. A missing
            // K gives an empty tree.
            if (!kids) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            for (uint32_t i = 0; i < kids->getSize(); ++i) readTop(kids->get(i));
        }
        // Must follow the reading of the elements. Without it numbering would start at 0 and clash
        // with ids already present in the content.
        for (const auto& e : m_elements)
            if (auto* p = dynamic_cast<IStructureElementPrivate*>(e.get())) p->recordMarkedContentIds(m_counters);
    }

    // Fills a cloned tree. The index is left empty, so the first lookup builds it from these
    // elements and not from those of the source.
    void adopt(const StructureElementVector& elements, const MarkedContentCounters& counters) {
        m_elements = elements;
        m_counters = counters;
    }

    ~CStructure() override {
        m_counters.clear();
        m_index.clear();
        m_elements.clear();
    }

    // IStructure
    KPL::shared_ptr<IStructure> clone() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFObjectStore> store = m_store->clone();
        StructureElementVector elements;
        for (const auto& e : m_elements) elements.push_back(e->clone());
        KPL::shared_ptr<CStructure> s = KPL::makeObject<CStructure>();
        if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        s->init(m_root, store);
        // The counters are copied so that the clone goes on numbering after the ids its content
        // already uses.
        s->adopt(elements, m_counters);
        return s;
    }
    KPL::shared_ptr<KPL::IDOMNode> tagContent(const KPL::shared_ptr<IStructureElement>& element,
                                              const KPL::shared_ptr<IPage>& page,
                                              const KPL::shared_ptr<KPL::IDOMNode>& node) override {
        if (!element || !page || !node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!findElement(element->getReference())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // A form is tagged as a whole object: it gets an OBJR child and a reference back to the
        // element, not an MCID. The node itself is returned.
        if (node->getNodeType() == KPL::eDOMFormNode) {
            element->appendObjectReference(page, node);
            KPL::dynamicCast<KPL::IDOMForm>(node)->setStructureReference(element->getReference());
            return node;
        }
        KPL::shared_ptr<KPL::IDOMGroup> group;
        if (node->getNodeType() == KPL::eDOMGroupNode) {
            group = KPL::dynamicCast<KPL::IDOMGroup>(node);
            // A group can carry one set of details, so a group that already has optional or marked
            // content is wrapped in a new one instead of being overwritten.
            if (group && (group->getOptionalContentDetails() || group->getMarkedContentDetails())) group.reset();
        }
        if (!group) {
            group = KPL::IDOMGroup::create(getFactory(), KPL::CTransformMatrix<double>(), nullptr);
            // The group takes the node's place before the node moves into it. In the other order
            // the node would already have left its parent, and its position there would be lost.
            // Callers must go on with the returned node, since it may be this new group.
            if (const KPL::shared_ptr<KPL::IDOMNode> parent = node->getParent()) parent->replaceChild(node, group);
            group->appendChild(node);
        }
        KPL::shared_ptr<IStructureElementChild> child;
        KPL::shared_ptr<IMarkedContentStructureDetails> details;
        // Runs after the wrapping, because it climbs the parents to find out whether the content
        // lies in a form or on the page.
        element->createMarkedContentReference(KPL::shared_ptr<IStructure>(this), page, node, child, details);
        group->setMarkedContentDetails(details);
        // Appended last, so a failure while making the link or setting the details leaves the
        // element without a child that points at untagged content.
        element->appendChild(child);
        return group;
    }
    void appendElement(const KPL::shared_ptr<IStructureElement>& element) override {
        KPL::CKPLLock l(m_lock);
        insertElement(element, uint32_t(m_elements.size()));
    }
    void insertElement(const KPL::shared_ptr<IStructureElement>& element, uint32_t index) override {
        KPL::CKPLLock l(m_lock);
        if (index > m_elements.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
        // Attached before it is inserted, for the same reason as in the element: an index built
        // now must not contain it yet. A null or already present element is refused here, before
        // m_elements changes.
        attachElement(element);
        m_elements.insert(index, element);
    }
    void removeElement(uint32_t index) override {
        KPL::CKPLLock l(m_lock);
        if (index >= m_elements.size()) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
        // Detached while still in m_elements, so that an index built on demand contains it.
        detachElement(m_elements[index]);
        m_elements.erase(index);
    }
    StructureElementVector getElements() override {
        KPL::CKPLLock l(m_lock);
        return m_elements;
    }
    KPL::shared_ptr<IStructureElement> findElement(
        const KPL::shared_ptr<IStructureElementReference>& reference) override {
        KPL::CKPLLock l(m_lock);
        if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The index is built when first needed. From then on attachElement and detachElement have
        // to keep it in step with the tree, because it is not rebuilt while it has entries.
        if (m_index.empty())
            for (const auto& e : m_elements)
                if (auto* p = dynamic_cast<IStructureElementPrivate*>(e.get())) p->addToIndex(m_index);
        const auto* r = dynamic_cast<const ElementReference*>(reference.get());
        // A reference of another implementation has no record to look up, so it counts as not
        // found, whereas recordOf treats it as an error.
        if (!r) return nullptr;
        auto it = m_index.find(r->getId());
        if (it == m_index.end()) return nullptr;
        if (!it->second) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return it->second;
    }

    // IStructurePrivate
    void exportStructure(KPL::shared_ptr<IPDFObjectStore>& out, StoreList& elementStores,
                         KPL::CKPLVector<Far, 1>& referenced) override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The result is a clone, so the tree can be edited and exported again afterwards.
        out = m_store->clone();
        const Dict root = asDictionaryOrStream(out->resolve(out->getRoot()));
        if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        ReferencedFarReferences names;
        KPL::CKPLVector<Object, 1> kids;
        for (const auto& e : m_elements) {
            auto* p = dynamic_cast<IStructureElementPrivate*>(e.get());
            if (!p) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            KPL::shared_ptr<IPDFObjectStore> store;
            p->exportElement(store, out->getRootReference(), elementStores, names);
            // The element has already appended the stores of its descendants, so its own store
            // follows them in the list.
            elementStores.push_back(store);
            kids.push_back(store->getRootReference());
        }
        setArrayEntry("K", kids, out, root);
        // The map has removed repeats across the whole tree, so each referenced object is passed
        // on once.
        for (const auto& [record, far] : names) referenced.push_back(far);
    }
    StructureElementVector getParentTreeEntry(int32_t key) override {
        StructureElementVector result;
        const Dict tree = getSubDictionary("ParentTree");
        if (!tree) return result;
        std::set<const IPDFObject*> seen;
        const Object value = findNumberTreeEntry(tree, key, 0, seen);
        // A PDF null means that the limits cover the key but no entry exists. The caller sees the
        // same empty result as for a key outside the tree.
        if (!value || value->getType() == ePDFNull) return result;
        if (const KPL::shared_ptr<IPDFArray> items = asArray(value)) {
            // An item that is no far reference, or names no element of this tree, still adds a
            // null. Array positions are marked-content ids, so dropping a slot would shift the
            // ones after it.
            for (uint32_t i = 0; i < items->getSize(); ++i) result.push_back(elementOf(items->get(i)));
        } else if (const Far far = asFar(value)) {
            if (KPL::shared_ptr<IStructureElement> e = elementOf(far)) result.push_back(e);
        }
        return result;
    }
    int32_t getStructParentsKey(const KPL::CKPLVector<KPL::shared_ptr<IStructureElementReference>, 1>& references,
                                int32_t existingKey) override {
        if (references.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // A negative key means there is none yet. The old key is kept only if the entry has the
        // same length and the same elements in the same slots, with null matching null. [A, null,
        // B] does not match [A, B], so that case gets a new key, and the old entry stays in the
        // tree.
        if (existingKey >= 0) {
            const StructureElementVector entry = getParentTreeEntry(existingKey);
            bool same = entry.size() == references.size();
            for (size_t i = 0; same && i < entry.size(); ++i) {
                if (!entry[i] || !references[i]) same = !entry[i] && !references[i];
                else same = entry[i]->getReference()->equals(references[i]);
            }
            if (same) return existingKey;
        }
        const KPL::shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
        // Null references are written as PDF nulls to keep the slots aligned with the ids.
        // recordOf raises an error for a reference of another implementation.
        for (const auto& r : references)
            array->append(r ? Object(IPDFFarReference::create(recordOf(r))) : Object(IPDFNull::create()));
        return addParentTreeEntry(array);
    }
    int32_t getStructParentKey(const KPL::shared_ptr<IStructureElementReference>& reference,
                               int32_t existingKey) override {
        if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (existingKey >= 0) {
            const StructureElementVector entry = getParentTreeEntry(existingKey);
            if (entry.size() == 1 && entry[0] && entry[0]->getReference()->equals(reference)) return existingKey;
        }
        return addParentTreeEntry(IPDFFarReference::create(recordOf(reference)));
    }
    void attachElement(const KPL::shared_ptr<IStructureElement>& element) override {
        KPL::CKPLLock l(m_lock);
        if (!element) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // An element may be in the tree once. This call also builds the index if it is empty,
        // which has to happen before the next line adds to it; a single entry would make the index
        // look complete.
        if (findElement(element->getReference())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_index[recordOf(element->getReference())] = element;
        // Covers the whole subtree, so ids that came in with the element are not handed out again
        // for the same streams.
        if (auto* p = dynamic_cast<IStructureElementPrivate*>(element.get())) p->recordMarkedContentIds(m_counters);
        for (const auto& child : element->getChildren())
            if (auto* kid = dynamic_cast<IStructureElementReferenceChild*>(child.get())) attachElement(kid->getElement());
    }
    void detachElement(const KPL::shared_ptr<IStructureElement>& element) override {
        KPL::CKPLLock l(m_lock);
        if (!element || !findElement(element->getReference())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The subtree leaves the index but the counters stay as they are. Content may still carry
        // the old ids, so they are not given out a second time.
        m_index.erase(recordOf(element->getReference()));
        for (const auto& child : element->getChildren())
            if (auto* kid = dynamic_cast<IStructureElementReferenceChild*>(child.get())) detachElement(kid->getElement());
    }
    int32_t nextMarkedContentId(const PDFFarReferenceId& contentStream) override {
        KPL::CKPLLock l(m_lock);
        // The counter holds the last id used, not the next one. An unknown stream gets an entry of
        // 0 and the answer 0; the following calls give 1, 2 and so on. INT32_MAX is refused
        // because the increment would overflow.
        auto [it, added] = m_counters.emplace(contentStream, 0);
        if (added) return 0;
        if (it->second == INT32_MAX) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
        return ++it->second;
    }

private:
    KPL::shared_ptr<IStructureElement> elementOf(const Object& item) {
        const Far far = asFar(item);
        // Null for items that are not far references, which getParentTreeEntry keeps as an empty
        // slot in an array.
        if (!far) return nullptr;
        return findElement(ElementReference::create(far->getFarReference()));
    }

    Object resolve(const Object& o) const { return m_store->resolve(o); }

    void ensureParentTree() {
        // Leaves an existing tree alone. A new one starts as a root with an empty, indirect Kids
        // array and no Limits, so the first insertion makes the first leaf.
        if (getSubDictionary("ParentTree")) return;
        KPL::IKPLClassFactory* f = getFactory();
        const Dict tree = IPDFDictionary::create(f, 1);
        const KPL::shared_ptr<IPDFReference> kids = m_store->newReference();
        m_store->setObject(IPDFArray::create(0, false), kids, true);
        tree->put("Kids", kids);
        getDictionary()->put("ParentTree", tree);
        m_store->markRootDirty();
    }

    int32_t addParentTreeEntry(const Object& value) {
        if (!value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        ensureParentTree();
        const Dict tree = getSubDictionary("ParentTree");
        if (!tree) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        std::set<const IPDFObject*> seen;
        // The key comes from the tree itself, not from the stored ParentTreeNextKey, so an
        // outdated value there cannot lead to a key already in use at the end of the tree.
        const int32_t key = nextNumberTreeKey(tree, 0, seen);
        // A highest key of INT32_MAX - 1 gives INT32_MAX here. It is refused because key + 1 below
        // would overflow.
        if (key == INT32_MAX) fail(KPL::KPL_ERR_OUT_OF_BOUNDS, __LINE__);
        getDictionary()->put("ParentTreeNextKey", IPDFInteger::create(key + 1));
        m_store->markRootDirty();
        // The search has put the nodes it passed into the set. Without clearing it, the insertion
        // would pass over those same kids and start a needless new leaf.
        seen.clear();
        insertNumberTreeEntry(tree, key, value, 0, seen);
        return key;
    }

    // The walks pass over a node met before (kids are checked against `seen`)
    // and refuse a tree deeper than the bound.
    static void enter(const Dict& node, int depth, std::set<const IPDFObject*>& seen) {
        if (depth > kMaxNumberTreeDepth) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
        seen.insert(node.get());
    }

    // An integer stored directly or by reference; false for anything else.
    bool integerAt(const KPL::shared_ptr<IPDFArray>& array, uint32_t index, int32_t& out) const {
        const Object v = resolve(array->get(index));
        if (!isInteger(v)) return false;
        out = integerOf(v);
        return true;
    }

    // Gives one more than the highest key, using the Limits of the nearest node that has them and
    // otherwise going down through the last kid. This relies on kids and pairs being in ascending
    // order. Limits of [0 41] give 42 without a look at the entries.
    int32_t nextNumberTreeKey(const Dict& node, int depth, std::set<const IPDFObject*>& seen) {
        if (!node) failTree(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        enter(node, depth, seen);
        const KPL::shared_ptr<IPDFArray> limits = asArray(resolve(node->get("Limits")));
        if (limits && limits->getSize() == 2) {
            int32_t high = 0;
            if (!integerAt(limits, 1, high)) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (high == INT32_MAX) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
            return high + 1;
        }
        if (const KPL::shared_ptr<IPDFArray> kids = asArray(resolve(node->get("Kids")))) {
            // Counts down from the last kid and takes the first one that is a dictionary and has
            // not been met. The test comes before the decrement, so an empty array ends the
            // unsigned loop at once and the result is 0.
            for (uint32_t i = kids->getSize(); i-- > 0;) {
                const Dict kid = asDictionaryOrStream(resolve(kids->get(i)));
                if (kid && !seen.count(kid.get())) return nextNumberTreeKey(kid, depth + 1, seen);
            }
            return 0;
        }
        const KPL::shared_ptr<IPDFArray> nums = asArray(resolve(node->get("Nums")));
        if (!limits && nums && nums->getSize() >= 2) {
            int32_t last = 0;
            // Nums alternates key and value, so the last key is at size - 2: for [0 a 1 b] that is
            // index 2, and the result is 2.
            if (!integerAt(nums, nums->getSize() - 2, last)) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (last == INT32_MAX) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
            return last + 1;
        }
        return 0;
    }

    // Widens the lower bound to take in the key: [5 9] with key 3 becomes [3 9]. A node without
    // Limits, such as the root, is left alone, and a key inside the bound changes nothing.
    void lowerLimit(const Dict& node, int32_t key) {
        const Object entry = node->get("Limits");
        if (!entry) return;
        const KPL::shared_ptr<IPDFArray> limits = asArray(resolve(entry));
        if (!limits || limits->getSize() < 2) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
        int32_t low = 0;
        if (!integerAt(limits, 0, low)) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (key >= low) return;
        limits->set(0, IPDFInteger::create(key));
        // An indirect array is marked through its reference, a direct one through the array object
        // itself. The same pattern is used for Kids and Nums.
        m_store->markDirty(entry->getType() == ePDFReference ? entry : Object(limits));
    }
    // The counterpart for the upper bound: [5 9] with key 12 becomes [5 12]. If the bound were not
    // raised, findNumberTreeEntry would turn away from the node before reaching the new entry.
    void raiseLimit(const Dict& node, int32_t key) {
        const Object entry = node->get("Limits");
        if (!entry) return;
        const KPL::shared_ptr<IPDFArray> limits = asArray(resolve(entry));
        if (!limits || limits->getSize() < 2) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
        int32_t high = 0;
        if (!integerAt(limits, 1, high)) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (high >= key) return;
        limits->set(1, IPDFInteger::create(key));
        m_store->markDirty(entry->getType() == ePDFReference ? entry : Object(limits));
    }

    // Goes down from the node to the leaf that should hold the key, widening the bounds on the
    // way. In a tree from ensureParentTree, key 0 makes a leaf with Limits [0 0] and Nums [0 a].
    // Key 1 then goes to that leaf, giving Limits [0 1] and Nums [0 a 1 b].
    void insertNumberTreeEntry(const Dict& node, int32_t key, const Object& value, int depth,
                               std::set<const IPDFObject*>& seen) {
        if (!node) failTree(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        enter(node, depth, seen);
        const Object kidsEntry = node->get("Kids");
        if (const KPL::shared_ptr<IPDFArray> kids = asArray(resolve(kidsEntry))) {
            // Searches from the end for the last kid whose lower bound is not above the key. Kids
            // are in ascending order, so this is where the key belongs, and a key past the end
            // extends the last kid.
            for (uint32_t i = kids->getSize(); i-- > 0;) {
                const Dict kid = asDictionaryOrStream(resolve(kids->get(i)));
                if (!kid || seen.count(kid.get())) continue;
                const KPL::shared_ptr<IPDFArray> limits = asArray(resolve(kid->get("Limits")));
                // A kid needs Limits here, since there is no other way to choose between kids.
                // This is stricter than the lookup, which also enters kids without them.
                if (!limits || limits->getSize() < 2) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
                int32_t low = 0;
                if (!integerAt(limits, 0, low)) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
                if (key < low) continue;
                // Raised before going down, so each level on the path covers the key. The leaf's
                // own call to raiseLimit then finds nothing left to do.
                raiseLimit(kid, key);
                insertNumberTreeEntry(kid, key, value, depth + 1, seen);
                return;
            }
            // Reached when there are no usable kids or the key lies below the lower bound of each
            // of them. A new leaf with the single entry is made, with both bounds equal to the
            // key.
            KPL::IKPLClassFactory* f = getFactory();
            const KPL::shared_ptr<IPDFArray> limits = IPDFArray::create(0, false);
            limits->append(IPDFInteger::create(key));
            limits->append(IPDFInteger::create(key));
            const KPL::shared_ptr<IPDFArray> nums = IPDFArray::create(0, false);
            nums->append(IPDFInteger::create(key));
            nums->append(value);
            const Dict leaf = IPDFDictionary::create(f, 2);
            leaf->put("Limits", m_store->addObject(limits));
            leaf->put("Nums", m_store->addObject(nums));
            // Goes to the front because its key is lower than those of the existing kids, which
            // keeps the order that the searches depend on.
            kids->insert(0, m_store->addObject(leaf));
            m_store->markDirty(kidsEntry->getType() == ePDFReference ? kidsEntry : Object(kids));
            lowerLimit(node, key);
            return;
        }
        const Object numsEntry = node->get("Nums");
        const KPL::shared_ptr<IPDFArray> nums = asArray(resolve(numsEntry));
        // A node with neither Kids nor Nums is refused. This test has to come before the next
        // line, which reads the type of numsEntry.
        if (!nums) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const Object dirty = numsEntry->getType() == ePDFReference ? numsEntry : Object(nums);
        // Looks from the last pair backwards for the key or the nearest lower one. In [2 a 7 b]
        // with key 5, 7 is passed, 2 is lower, and the new pair goes in at indexes 2 and 3, giving
        // [2 a 5 v 7 b].
        for (uint32_t pair = nums->getSize() / 2; pair-- > 0;) {
            int32_t k = 0;
            if (!integerAt(nums, 2 * pair, k)) failTree(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (k == key) {
                // An existing key keeps its place and gets the new value, so a key does not occur
                // twice and the limits need no change.
                nums->set(2 * pair + 1, value);
                m_store->markDirty(dirty);
                return;
            }
            if (k > key) continue;
            nums->insert(2 * pair + 2, IPDFInteger::create(key));
            nums->insert(2 * pair + 3, value);
            m_store->markDirty(dirty);
            raiseLimit(node, key);
            return;
        }
        // No key in the leaf is lower, or the leaf is empty, so the pair becomes the first one and
        // the lower bound may have to move.
        nums->insert(0, IPDFInteger::create(key));
        nums->insert(1, value);
        m_store->markDirty(dirty);
        lowerLimit(node, key);
    }

    // The value under the key; the PDF null where Limits cover the key but
    // no leaf holds it; null when nothing covers it.
    Object findNumberTreeEntry(const Dict& node, int32_t key, int depth, std::set<const IPDFObject*>& seen) {
        if (!node) failTree(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        enter(node, depth, seen);
        bool covers = false;
        if (const KPL::shared_ptr<IPDFArray> limits = asArray(resolve(node->get("Limits")));
            limits && limits->getSize() == 2) {
            int32_t low = 0, high = 0;
            const bool hasLow = integerAt(limits, 0, low), hasHigh = integerAt(limits, 1, high);
            // Outside its limits the whole subtree is skipped. A bound that is not an integer
            // excludes nothing, and limits that are not a pair are ignored.
            if ((hasLow && key < low) || (hasHigh && key > high)) return nullptr;
            covers = true;
        }
        if (const KPL::shared_ptr<IPDFArray> kids = asArray(resolve(node->get("Kids")))) {
            for (uint32_t i = 0; i < kids->getSize(); ++i) {
                const Dict kid = asDictionaryOrStream(resolve(kids->get(i)));
                if (!kid || seen.count(kid.get())) continue;
                // The first kid that answers, if only by covering the key, is the answer.
                if (Object found = findNumberTreeEntry(kid, key, depth + 1, seen)) return found;
            }
        } else if (const KPL::shared_ptr<IPDFArray> nums = asArray(resolve(node->get("Nums")))) {
            // Steps over pairs; the i + 1 test keeps an odd item at the end from being read as a
            // key without a value. The keys ascend, so the first higher one ends the search.
            for (uint32_t i = 0; i + 1 < nums->getSize(); i += 2) {
                int32_t k = 0;
                if (!integerAt(nums, i, k)) continue;
                if (k > key) break;
                if (k != key) continue;
                const Object v = nums->get(i + 1);
                // A far reference is returned as it is, because elementOf needs its record to find
                // the element. Other values are resolved, so that an indirect array arrives as an
                // array.
                return v && v->getType() == ePDFFarReference ? v : resolve(v);
            }
        }
        // Reached after a search without a match. The PDF null stops the caller's loop over the
        // kids, as the key could not be in a sibling with other limits; plain null lets it go on.
        return covers ? Object(IPDFNull::create()) : nullptr;
    }

    // The top-level elements in document order; the others are reached through their children.
    StructureElementVector m_elements;
    // Elements of the tree at all depths by record. Empty means not built yet, and also fits a
    // tree without elements, where building it again costs nothing.
    StructureElementIndex m_index;
    // The highest id in use per content stream, keyed by the form's or the page's reference.
    // Values go up and are not lowered when content is removed.
    MarkedContentCounters m_counters;
};

}  // namespace

KPL::shared_ptr<IStructureElementReferenceChild> IStructureElementReferenceChild::create(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IStructureElement>& element) {
    // The child's own methods treat a null element as an internal error, so it is refused here as
    // a bad argument.
    if (!root || !element) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CStructureElementReferenceChild>(root, element);
}

KPL::shared_ptr<IStructure> IStructure::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IPDFObjectStore>& store,
                                               const StoreList& elementStores) {
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IPDFObjectStore> s = store;
    // Without a store the tree starts from a new one with a StructTreeRoot dictionary as its root.
    // That root has no K, so read finds no elements.
    if (!s) {
        KPL::IKPLClassFactory* f = root.get();
        const KPL::shared_ptr<CObjectStore> fresh = KPL::makeObject<CObjectStore>(f, KPL::generateUniqueID());
        const Dict d = IPDFDictionary::create(f, 2);
        d->put("Type", name(f, "StructTreeRoot"));
        KPL::shared_ptr<IPDFReference> r;
        // The reference is reserved first because setRoot needs both the dictionary and the
        // reference it is stored under.
        fresh->reserveReference(r);
        fresh->setRoot(d, r);
        s = fresh;
    }
    KPL::shared_ptr<CStructure> tree = KPL::makeObject<CStructure>();
    // init must precede read, which uses the root object and the store it sets.
    tree->init(root, s);
    tree->read(elementStores);
    return tree;
}

}  // namespace TulnOrvo
