/*
 * Implements job tickets as trees of DOM nodes: a content holds namespaces and ticket nodes, and a
 * ticket links a content to an owner in the document tree. A lookup by name takes the nearest
 * content at or above the owner, searches it depth first, then goes on with tickets further up.
 * Merging climbs in the same direction and lets inner nodes win over outer ones. Names pair a
 * local part with a namespace object, so a URI must be declared in the content before a lookup by
 * URI can succeed. A separate manager keeps page link values without duplicates.
 */
#include <algorithm>

#include "domcopy.h"
#include "domjobtkimpl.h"
#include "domnodesingle.h"
#include "domutil.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domjobtk";
// The lines the ticket node setters report their errors at (error texts carry them).
constexpr int kNodeValueOnceLine = 89, kEmptyValueLine = 171;

// A namespace whose prefix cannot be read matches nothing, not even an empty prefix, because the
// read result is tested before the comparison.
bool hasPrefix(const IKPLNamespace& ns, std::string_view prefix) {
    KPLSysString s;
    return ns.getPrefix(s) && std::string_view(s) == prefix;
}

bool hasUri(const IKPLNamespace& ns, std::string_view uri) {
    KPLSysString s;
    return ns.getUri(s) && std::string_view(s) == uri;
}

// An enumerator over a copy of a list.
template <class T>
class CSnapshotEnum : public IInputEnumRC<T> {
public:
    template <class C>
    explicit CSnapshotEnum(const C& items) : m_items(items.begin(), items.end()) {}
    uint32_t getCount() const override { return uint32_t(m_items.size()); }
    void reset() override { m_pos = 0; }
    bool skip(uint32_t n) override {
        // m_pos never passes the size, so the subtraction cannot wrap. With 5 items and position
        // 3, skip(4) moves 2 steps to the end and returns false; skip(2) lands on the same place
        // and returns true.
        const size_t step = std::min<size_t>(n, m_items.size() - m_pos);
        m_pos += step;
        return step == n;
    }
    bool next(T* out) override {
        if (m_pos >= m_items.size()) return false;
        // A null out is allowed and simply steps over the item.
        if (out) *out = m_items[m_pos];
        ++m_pos;
        return true;
    }

private:
    std::vector<T> m_items;
    size_t m_pos = 0;
};

// Depth first over the ticket nodes below the parent; other nodes are
// passed over with what they hold. The stack holds the next sibling to
// visit at each level.
shared_ptr<IDOMJobTkNode> findTicketNodeBelow(const IDOMNode& parent, int32_t kind, const CQName& name) {
    std::vector<shared_ptr<IDOMNode>> pending;
    pending.push_back(parent.getFirstChild());
    while (!pending.empty()) {
        shared_ptr<IDOMNode> node = std::move(pending.back());
        pending.pop_back();
        // First children and next siblings are pushed without a check, so the null that ends a
        // sibling list is dropped here.
        if (!node) continue;
        // The sibling goes on the stack before the child, and the last one pushed is taken first.
        // For A with child A1, followed by B, the visit order is A, A1, B, so the first match in
        // document order wins.
        pending.push_back(node->getNextSibling());
        shared_ptr<IDOMJobTkNode> ticketNode = objectCast<IDOMJobTkNode>(node);
        if (!ticketNode) continue;
        if (ticketNode->getNodeValue() == kind && ticketNode->getName() == name) return ticketNode;
        pending.push_back(ticketNode->getFirstChild());
    }
    return nullptr;
}

// A copy of a content with every node below it, through the factory.
shared_ptr<IDOMJobTkContent> deepCopy(const IDOMJobTkContent& content, IKPLClassFactory* factory) {
    // A failed copy raises an error, so callers can use the result without testing it.
    shared_ptr<IDOMJobTkContent> copy = objectCast<IDOMJobTkContent>(content.cloneDeep(factory));
    if (!copy) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return copy;
}

// Appends whatever the content's completed flag says.
void appendToContent(IDOMJobTkContent& content, const shared_ptr<IDOMNode>& node) {
    content.insertAfter(content.getLastChild(), node, false);
}

// The outer content with the inner one's named top-level nodes in place of
// its own of the same kind and name.
shared_ptr<IDOMJobTkContent> mergeOver(const IDOMJobTkContent& inner, const IDOMJobTkContent& outer,
                                       IKPLClassFactory* factory) {
    // Working on a deep copy leaves both inputs unchanged.
    shared_ptr<IDOMJobTkContent> merged = deepCopy(outer, factory);
    for (shared_ptr<IDOMNode> child = inner.getFirstChild(); child; child = child->getNextSibling()) {
        shared_ptr<IDOMJobTkNode> node = objectCast<IDOMJobTkNode>(child);
        if (!node || node->getName().isEmpty()) continue;
        // The search covers the whole merged tree, so the old node may lie below the top level and
        // is taken out through its own parent. With X and Y outside and X inside, the result is
        // the outer Y followed by the inner X. A repeated inner X replaces the one appended before
        // it.
        if (shared_ptr<IDOMJobTkNode> old = merged->findNode(node->getNodeValue(), node->getName()))
            old->getParent()->extractChild(old);
        appendToContent(*merged, node->cloneDeep(factory));
    }
    return merged;
}

// The content that speaks for a ticket: its own, else that of the nearest
// owner above that has one, whose node then becomes the owner.
shared_ptr<IDOMJobTkContent> effectiveContentOf(const IDOMJobTk& ticket, IDOMNode*& owner) {
    // Set before any search, so the caller has the ticket's own owner when no content is found.
    owner = ticket.getOwner();
    if (shared_ptr<IDOMJobTkContent> own = ticket.getContent()) return own;
    for (shared_ptr<IDOMNode> node = owner ? owner->getParent() : nullptr; node; node = node->getParent()) {
        auto* carrier = dynamic_cast<IDOMJobTkOwner*>(node.get());
        // The climb ends at the first ancestor that cannot carry a ticket. An ancestor that can,
        // but has no ticket or one without content, is passed over and the climb goes on.
        if (!carrier) return nullptr;
        if (shared_ptr<IDOMJobTk> t = carrier->getJobTicket())
            if (shared_ptr<IDOMJobTkContent> content = t->getContent()) {
                // This is a plain pointer and the local reference to the node ends on return, so
                // the caller depends on the document tree to keep the node alive.
                owner = node.get();
                return content;
            }
    }
    return nullptr;
}

// The ticket of the owner's parent, when it carries one.
shared_ptr<IDOMJobTk> ticketAbove(IDOMNode* owner) {
    shared_ptr<IDOMNode> parent = owner ? owner->getParent() : nullptr;
    auto* carrier = dynamic_cast<IDOMJobTkOwner*>(parent.get());
    return carrier ? carrier->getJobTicket() : nullptr;
}

}  // namespace

// --- Namespace ----------------------------------------------------------------

shared_ptr<IKPLObject> CKPLNamespace::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CKPLNamespace>();
}

bool CKPLNamespace::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CKPLNamespace::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return makeCopyObject(out, factory, classID()) && out->init(m_data);
}

// --- Content ------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMJobTkContent::createObject(const CClassParams*, IKPLClassFactory* factory) {
    // The object is built as CDOMNodeSingle around the content class. The factory must be stored
    // because makeNamespace and findOrAppend create their objects through it.
    shared_ptr<CDOMNodeSingle<CDOMJobTkContent>> content = makeObject<CDOMNodeSingle<CDOMJobTkContent>>();
    content->m_factory = factory;
    return content;
}

bool CDOMJobTkContent::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMJobTkContent::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!copyNodeFromRecord(out, factory, classID(), m_data, this)) return false;
    auto* copy = dynamic_cast<IDOMJobTkContent*>(out.get());
    if (!copy) return false;
    // The copy gets namespace objects of its own. They have to be in place before the aliases,
    // which are rebuilt below by declaring a URI a second time.
    for (const shared_ptr<IKPLNamespace>& ns : m_namespaces) {
        auto* object = dynamic_cast<const IKPLObject*>(ns.get());
        shared_ptr<IKPLObject> made;
        if (!object || !object->clone(made, factory)) return false;
        shared_ptr<IKPLNamespace> nsCopy = objectCast<IKPLNamespace>(std::move(made));
        if (!nsCopy) return false;
        copy->addNamespace(nsCopy);
    }
    for (const auto& [alias, prefix] : m_aliases) {
        shared_ptr<IKPLNamespace> target = findNamespaceByPrefix(prefix);
        KPLSysString uri;
        if (!target || !target->getUri(uri)) return false;
        // With prefix a declared for a URI and b as its alias, the copy already knows the URI from
        // a, so declaring b for it records the alias again instead of a second namespace.
        if (!copy->createNamespace(alias, uri)) return false;
    }
    return true;
}

bool CDOMJobTkContent::isContentKindLocked() const {
    // A content of kind 1 to 4 is fixed as soon as it has a child: kind 2 with one child stays 2.
    // Kinds outside that range can still be changed with children present.
    return m_data.contentKind >= 1 && m_data.contentKind <= 4 && hasChildren();
}

void CDOMJobTkContent::setContentKind(int32_t kind) {
    // A refused change raises no error, so a caller who must know has to read the kind back.
    if (!isContentKindLocked()) m_data.contentKind = kind;
}

shared_ptr<IKPLNamespace> CDOMJobTkContent::getNamespace(uint32_t index) const {
    return index < m_namespaces.size() ? m_namespaces[index] : nullptr;
}

void CDOMJobTkContent::addNamespace(const shared_ptr<IKPLNamespace>& ns) {
    if (!ns) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPLSysString prefix, uri;
    if (!ns->getPrefix(prefix) || !ns->getUri(uri)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const IKPLNamespace* sameURI = nullptr;
    // The whole list is checked before anything is stored, so a refused namespace leaves the
    // content as it was.
    for (const shared_ptr<IKPLNamespace>& declared : m_namespaces) {
        KPLSysString declaredPrefix, declaredUri;
        if (!declared->getPrefix(declaredPrefix) || !declared->getUri(declaredUri))
            throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        // The same declaration twice, or a prefix for a second URI; a URI
        // keeps the prefix it was declared with first.
        if (declaredPrefix == prefix) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (declaredUri == uri) sameURI = declared.get();
    }
    const std::string narrowPrefix(prefix.data(), prefix.size());
    // A prefix may be in use as an alias without appearing in the list above, so both places have
    // to be checked to keep prefixes unique.
    if (m_aliases.count(narrowPrefix)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (sameURI) {
        KPLSysString target;
        if (!sameURI->getPrefix(target))
            domFail(KPL_ERR_GENERAL, kPlace, __LINE__,
                    "Internal Error: Could not get prefix string from an existing namespace");
        // Only the two prefixes are kept, not the passed object. After a and then b are added for
        // one URI, the map holds b to a, and a lookup of b gives the object declared with a.
        m_aliases.emplace(narrowPrefix, std::string(target.data(), target.size()));
    } else {
        m_namespaces.push_back(ns);
    }
}

shared_ptr<IKPLNamespace> CDOMJobTkContent::makeNamespace(std::string_view prefix, std::string_view uri,
                                                          bool checked) const {
    shared_ptr<IKPLNamespace> ns = createInstance<IKPLNamespace>(m_factory);
    if (!ns) return nullptr;
    // Both setters run even if the first one fails. With checked off, the object is returned
    // regardless, and it is left to addNamespace to refuse one it cannot read.
    const bool uriSet = ns->setUri(uri);
    const bool prefixSet = ns->setPrefix(prefix);
    if (checked && (!uriSet || !prefixSet)) return nullptr;
    return ns;
}

shared_ptr<IKPLNamespace> CDOMJobTkContent::createNamespace(std::string_view prefix, std::string_view uri) {
    shared_ptr<IKPLNamespace> ns = makeNamespace(prefix, uri, true);
    if (!ns) return nullptr;
    try {
        addNamespace(ns);
    } catch (const IKPLError& e) {
        // A prefix that is already taken turns into a null result here, while addNamespace itself
        // throws. Panics are passed on.
        if (isPanic(e)) throw;
        return nullptr;
    }
    // The lookup is needed because addNamespace may have recorded only an alias; the answer is
    // then the namespace declared first for this URI, not the object made above.
    return findNamespaceByPrefix(prefix);
}

shared_ptr<IKPLNamespace> CDOMJobTkContent::findNamespaceByUri(std::string_view uri) const {
    for (const shared_ptr<IKPLNamespace>& ns : m_namespaces)
        if (hasUri(*ns, uri)) return ns;
    return nullptr;
}

shared_ptr<IKPLNamespace> CDOMJobTkContent::findNamespaceByPrefix(std::string_view prefix) const {
    std::string wanted(prefix);
    // An alias names a declared prefix; following at most one hop per alias
    // keeps a lookup finite whatever was declared and cleared before.
    for (size_t hops = 0; hops <= m_aliases.size(); ++hops) {
        auto alias = m_aliases.find(wanted);
        if (alias == m_aliases.end()) break;
        wanted = alias->second;
    }
    for (const shared_ptr<IKPLNamespace>& ns : m_namespaces)
        if (hasPrefix(*ns, wanted)) return ns;
    return nullptr;
}

void CDOMJobTkContent::addStandardNamespaces() {
    static constexpr std::pair<std::string_view, std::string_view> kStandard[] = {
        {DOMNames::PrintSchemaKeywordsPrefix, DOMNames::PrintSchemaKeywordsURI},
        {DOMNames::PrintSchemaFrameworkPrefix, DOMNames::PrintSchemaFrameworkURI},
        {DOMNames::XMLSchemaPrefix, DOMNames::XMLSchemaURI},
        {DOMNames::XMLSchemaInstancePrefix, DOMNames::XMLSchemaInstanceURI},
    };
    // addNamespace throws when one of these prefixes is already declared, so this is meant for a
    // content where they are still free. A URI already declared under another prefix just gains an
    // alias.
    for (const auto& [prefix, uri] : kStandard)
        if (shared_ptr<IKPLNamespace> ns = makeNamespace(prefix, uri, false)) addNamespace(ns);
}

shared_ptr<IDOMJobTkNode> CDOMJobTkContent::findNode(int32_t kind, const CQName& name) const {
    return findTicketNodeBelow(*this, kind, name);
}

// This is the first child only, and null when that child is not a ticket node.
shared_ptr<IDOMJobTkNode> CDOMJobTkContent::getRootNode() const { return objectCast<IDOMJobTkNode>(getFirstChild()); }

shared_ptr<IDOMJobTkNode> IDOMJobTkContent::getFirstNode() const { return getRootNode(); }

shared_ptr<IInputEnumRC<shared_ptr<IKPLNamespace>>> CDOMJobTkContent::getNamespaceEnumerator() const {
    // The enumerator has its own list, so namespaces added during a walk do not disturb it.
    // Aliases are not included.
    return makeObject<CSnapshotEnum<shared_ptr<IKPLNamespace>>>(m_namespaces);
}

CQName CDOMJobTkContent::makeQName(std::u16string_view localName, std::string_view uri) const {
    shared_ptr<IKPLNamespace> ns = findNamespaceByUri(uri);
    // An undeclared URI gives a name without a namespace, and callers test for that before
    // searching.
    return ns ? CQName(ns, localName) : CQName();
}

shared_ptr<IDOMJobTkNode> CDOMJobTkContent::findNodeByName(int32_t kind, std::u16string_view localName,
                                                           std::string_view uri) const {
    const CQName name = makeQName(localName, uri);
    return name.getNamespace() ? findNode(kind, name) : nullptr;
}

CQName CDOMJobTkContent::qnameFromXMLName(std::string_view name) const {
    // The split is at the last bar, so a|b|c gives the URI a|b and the local name c. Without a bar
    // the result is an empty name.
    const size_t bar = name.rfind('|');
    if (bar == std::string_view::npos) return CQName();
    return makeQName(toKPLString(name.substr(bar + 1)), name.substr(0, bar));
}

CQName CDOMJobTkContent::qnameFromPrefixedName(std::string_view name) const {
    const size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return CQName();
    // An undeclared prefix still yields a name that has its local part but no namespace, unlike
    // qnameFromXMLName, which then gives an empty one. Aliases are resolved by the lookup.
    return CQName(findNamespaceByPrefix(name.substr(0, colon)), toKPLString(name.substr(colon + 1)));
}

shared_ptr<IDOMJobTkNode> CDOMJobTkContent::findOrAppend(int32_t kind, const CQName& name) {
    // The search reaches nested nodes too, so an existing node is reused wherever it lies; a new
    // one goes directly below the content.
    if (shared_ptr<IDOMJobTkNode> found = findNode(kind, name)) return found;
    shared_ptr<IDOMJobTkNode> made = createInstance<IDOMJobTkNode>(m_factory, DOMClassID::CDOMJobTkNode);
    if (!made) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    made->setNodeValueOnce(kind);
    made->setName(name);
    appendChild(made);
    return made;
}

void CDOMJobTkContent::setParameterInit(const shared_ptr<IKPLNamespace>& ns, std::u16string_view name,
                                        const PValue& value) {
    shared_ptr<IDOMJobTkNode> parameter = findOrAppend(eJobTkParameterInit, CQName(ns, name));
    shared_ptr<IDOMJobTkValue> valueNode = objectCast<IDOMJobTkValue>(parameter->getFirstChild());
    // An existing value node is reused, so setting the same parameter twice overwrites the value
    // instead of adding a second one.
    if (!valueNode) {
        valueNode = createInstance<IDOMJobTkValue>(m_factory, DOMClassID::CDOMJobTkValue);
        if (!valueNode) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        parameter->appendChild(valueNode);
    }
    valueNode->setValue(value);
    // Reached only after setValue has accepted the value, since an empty one throws.
    m_data.contentInteger = 1;
}

void CDOMJobTkContent::setFeatureOption(const shared_ptr<IKPLNamespace>& ns, std::u16string_view feature,
                                        const CQName& option) {
    shared_ptr<IDOMJobTkNode> featureNode = findOrAppend(eJobTkFeature, CQName(ns, feature));
    shared_ptr<IDOMJobTkNode> optionNode = objectCast<IDOMJobTkNode>(featureNode->getFirstChild());
    if (!optionNode) {
        optionNode = createInstance<IDOMJobTkNode>(m_factory, DOMClassID::CDOMJobTkNode);
        if (!optionNode) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        optionNode->setNodeValueOnce(eJobTkOption);
        featureNode->appendChild(optionNode);
    }
    // The option node found or made above is renamed, so choosing A and later B leaves a single
    // option named B. Nodes below the option are not removed.
    optionNode->setName(option);
    m_data.contentInteger = 1;
}

// --- Ticket nodes -------------------------------------------------------------

shared_ptr<IKPLObject> CDOMJobTkNode::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMJobTkNode>();
}

bool CDOMJobTkNode::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMJobTkNode::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return copyNodeFromRecord(out, factory, classID(), m_data, this);
}

void CDOMJobTkNode::setNodeValueOnce(int32_t value) {
    // 0 means that no kind has been set yet. After a first call with 3, a further call throws,
    // even with 3 again.
    if (m_data.nodeValue != 0) throwKPLError(KPL_ERR_UNDEFINED, kPlace, kNodeValueOnceLine);
    m_data.nodeValue = value;
}

shared_ptr<IDOMJobTkContent> CDOMJobTkNode::getContent() const {
    // The walk begins at the parent, and a node that is not below any content gets null.
    for (shared_ptr<IDOMNode> node = getParent(); node; node = node->getParent())
        if (node->getNodeType() == eDOMJobTkContentNode) return objectCast<IDOMJobTkContent>(node);
    return nullptr;
}

shared_ptr<IDOMJobTkValue> CDOMJobTkNode::getValue() const {
    shared_ptr<IDOMNode> first = getFirstChild();
    shared_ptr<IDOMJobTkContent> content;
    // A reference names a ParameterInit, whose value may be a reference in
    // turn: a chain that comes back to a node it passed has no value.
    std::vector<const IDOMNode*> passed{this};
    for (;;) {
        // A direct value ends the search at once. If the first child is instead a reference named
        // N, the loop continues with the first child of the ParameterInit named N, and a value
        // found there is returned.
        if (shared_ptr<IDOMJobTkValue> value = objectCast<IDOMJobTkValue>(first)) return value;
        shared_ptr<IDOMJobTkNode> ref = objectCast<IDOMJobTkNode>(first);
        if (!ref || ref->getNodeValue() != eJobTkParameterRef) return nullptr;
        // Looked up only when a reference needs it, and then kept, so the whole chain is resolved
        // in the content of the node that was asked.
        if (!content) content = getContent();
        shared_ptr<IDOMJobTkNode> init = content ? content->findNode(eJobTkParameterInit, ref->getName()) : nullptr;
        if (!init || std::find(passed.begin(), passed.end(), init.get()) != passed.end()) return nullptr;
        passed.push_back(init.get());
        first = init->getFirstChild();
    }
}

shared_ptr<IDOMJobTkNode> CDOMJobTkNode::findChild(int32_t kind, const CQName& name) const {
    return findTicketNodeBelow(*this, kind, name);
}

shared_ptr<IDOMJobTkNode> CDOMJobTkNode::findChildByName(int32_t kind, std::u16string_view localName,
                                                         std::string_view uri) const {
    // The URI is resolved through the content's namespaces, so a node outside a content finds
    // nothing by URI, even if it has matching children.
    shared_ptr<IDOMJobTkContent> content = getContent();
    const CQName name = content ? content->makeQName(localName, uri) : CQName();
    return name.getNamespace() ? findChild(kind, name) : nullptr;
}

shared_ptr<IKPLObject> CDOMJobTkValue::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMJobTkValue>();
}

bool CDOMJobTkValue::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMJobTkValue::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return copyNodeFromRecord(out, factory, classID(), m_data, this);
}

void CDOMJobTkValue::setValue(const PValue& value) {
    // The test precedes the assignment, so a refused empty value leaves the previous one in place.
    if (value.isEmpty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, kEmptyValueLine);
    m_data.value = value;
}

shared_ptr<IKPLObject> CDOMJobTkGenericNode::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMJobTkGenericNode>();
}

bool CDOMJobTkGenericNode::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMJobTkGenericNode::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!makeCopyObject(out, factory, classID()) || !out->init(m_data)) return false;
    auto* copy = dynamic_cast<IDOMJobTkGenericNode*>(out.get());
    if (!copy) return false;
    // Attributes are held outside the record and init does not bring them over. Adding them in
    // order keeps each index valid for the copy.
    for (const auto& [name, value] : m_attributes) copy->addAttribute(name, value);
    return true;
}

void CDOMJobTkGenericNode::addAttribute(const CQName& name, std::string_view value) {
    // Names are not compared, so adding one twice gives two entries with separate indexes.
    m_attributes.emplace_back(name, sysStr(value));
}

KPLSysString CDOMJobTkGenericNode::getAttribute(uint32_t index, CQName& name) const {
    // An index past the end throws before name is written, whereas getNamespace on the content
    // answers null in that case.
    if (index >= m_attributes.size()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    name = m_attributes[index].first;
    return m_attributes[index].second;
}

shared_ptr<IKPLObject> CDOMJobTkGenericCharacterData::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMJobTkGenericCharacterData>();
}

bool CDOMJobTkGenericCharacterData::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMJobTkGenericCharacterData::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return makeCopyObject(out, factory, classID()) && out->init(m_data);
}

// --- Ticket -------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMJobTk::createObject(const CClassParams* record, IKPLClassFactory* factory) {
    shared_ptr<CDOMJobTk> ticket = makeObject<CDOMJobTk>();
    ticket->m_factory = factory;
    // Unlike the node classes here, a ticket applies the record at creation, and a record that
    // init refuses means no object.
    if (record && !ticket->init(*record)) return nullptr;
    return ticket;
}

shared_ptr<IDOMJobTkNode> CDOMJobTk::findNode(int32_t kind, const CQName& name) const {
    // Each ticket up the tree in turn, nearest first.
    shared_ptr<IDOMJobTk> hold;
    // The loop starts with this object and an empty hold; later tickets are reached through a
    // plain pointer, and hold keeps them alive for the pass that uses it.
    for (const IDOMJobTk* ticket = this; ticket; ticket = hold.get()) {
        IDOMNode* owner = nullptr;
        if (shared_ptr<IDOMJobTkContent> content = effectiveContentOf(*ticket, owner))
            if (shared_ptr<IDOMJobTkNode> found = content->findNode(kind, name)) return found;
        // owner may have moved up to the ancestor whose content was just searched. Continuing
        // above it avoids a second search: if a page has no content and its document has, the
        // first pass covers the document and the next one starts above it.
        hold = ticketAbove(owner);
    }
    return nullptr;
}

shared_ptr<IDOMJobTkNode> CDOMJobTk::findNodeByName(int32_t kind, std::u16string_view localName,
                                                    std::string_view uri) const {
    IDOMNode* owner = nullptr;
    shared_ptr<IDOMJobTkContent> content = effectiveContentOf(*this, owner);
    // The URI is resolved once, in the nearest content; if it is not declared there, the search is
    // not started.
    const CQName name = content ? content->makeQName(localName, uri) : CQName();
    return name.getNamespace() ? findNode(kind, name) : nullptr;
}

bool CDOMJobTk::getMergedContent(shared_ptr<IDOMJobTkContent>& content, bool passContentRoot) const {
    shared_ptr<IDOMJobTk> hold;
    for (const IDOMJobTk* ticket = this;;) {
        IDOMNode* owner = ticket->getOwner();
        if (!owner) return false;
        // The walk goes from inner to outer, and what has been collected wins. With X=1 on the
        // page and X=2, Y=3 on the job, the result is X=1, Y=3. A content passed in by the caller
        // counts as the innermost.
        if (shared_ptr<IDOMJobTkContent> own = ticket->getContent())
            content = content ? mergeOver(*content, *own, m_factory) : deepCopy(*own, m_factory);
        shared_ptr<IDOMNode> parent = owner->getParent();
        // True means that the climb finished, not that something was found: content is still null
        // if it began null and no ticket on the way had one.
        if (!parent || (parent->getNodeType() == eDOMContentRootNode && !passContentRoot)) return true;
        hold = ticketAbove(owner);
        if (!hold) return true;
        ticket = hold.get();
    }
}

bool CDOMJobTk::copyNamespaceNodes(std::string_view uri, shared_ptr<IDOMJobTkContent>& out) const {
    if (!m_content) return false;
    shared_ptr<IKPLNamespace> ns = m_content->findNamespaceByUri(uri);
    if (!ns) return false;
    shared_ptr<IKPLObject> made;
    shared_ptr<IDOMJobTkContent> copy;
    if (m_content->clone(made, m_factory)) copy = objectCast<IDOMJobTkContent>(std::move(made));
    if (!copy) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    for (shared_ptr<IDOMNode> child = m_content->getFirstChild(); child; child = child->getNextSibling()) {
        shared_ptr<IDOMJobTkNode> node = objectCast<IDOMJobTkNode>(child);
        // Only top-level nodes are tested, and each match brings along everything below it.
        // Namespaces are compared as objects, which works because the content keeps a single
        // object per URI.
        if (node && node->getName().getNamespace().get() == ns.get()) appendToContent(*copy, node->cloneDeep(m_factory));
    }
    // Assigned last, so the false returns above leave the caller's pointer alone.
    out = std::move(copy);
    return true;
}

bool CDOMJobTk::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    shared_ptr<IKPLObject> made;
    if (factory) factory->createInstance(made, classID(), nullptr);
    out = std::move(made);
    auto* copy = dynamic_cast<IDOMJobTk*>(out.get());
    if (!copy) return false;
    // The content pointer is passed on without a deep copy, which cloneJobTicket makes afterwards.
    // The owner is not carried over, so the copy has to be attached by the caller.
    copy->setContent(m_content);
    return true;
}

shared_ptr<IDOMJobTk> getJobTicket(const shared_ptr<IDOMNode>& node) {
    auto* owner = dynamic_cast<IDOMJobTkOwner*>(node.get());
    return owner ? owner->getJobTicket() : nullptr;
}

shared_ptr<IDOMJobTk> cloneJobTicket(const shared_ptr<IDOMJobTk>& ticket, IKPLClassFactory* factory) {
    if (!ticket || !factory) return nullptr;
    shared_ptr<IKPLObject> made;
    if (!ticket->clone(made, factory)) return nullptr;
    shared_ptr<IDOMJobTk> copy = objectCast<IDOMJobTk>(std::move(made));
    if (!copy) return nullptr;
    // A ticket without content is still cloned and simply stays without one.
    if (shared_ptr<IDOMJobTkContent> content = ticket->getContent()) {
        shared_ptr<IDOMJobTkContent> deep = deepCopy(*content, factory);
        deep->setCompletedRecursive();
        copy->setContent(deep);
    }
    return copy;
}

shared_ptr<IKPLObject> CDOMPageLinkManager::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPageLinkManager>();
}

bool CDOMPageLinkManager::containsValue(uint64_t value) const {
    shared_ptr<IKPLCollectionEnum<uint64_t>> e = m_values->getEnumerator();
    uint64_t v = 0;
    while (e->next(&v))
        if (v == value) return true;
    return false;
}

bool CDOMPageLinkManager::addLink(uint64_t value) {
    // The scan keeps the values unique: adding 7 twice returns false the second time and stores
    // nothing more.
    if (containsValue(value)) return false;
    return m_values->append(value);
}

bool CDOMPageLinkManager::removeValue(uint64_t value) {
    shared_ptr<IKPLCollectionEnum<uint64_t>> e = m_values->getEnumerator();
    uint64_t v = 0;
    // The enumerator standing on the match tells the collection which entry to drop. The method
    // returns at once, so an enumerator is not used further after a removal, and the unique values
    // leave no second match to look for.
    while (e->next(&v))
        if (v == value) return m_values->remove(e.get());
    return false;
}

}  // namespace KPL
