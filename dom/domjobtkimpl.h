/*
 * Models a job ticket as a tree: a content root holds the namespace declarations and the named
 * nodes, values sit below nodes, and a ticket object joins one content to the DOM node that owns
 * it. Data enters a content as Print Schema markup or as an option string, and both routes end in
 * the same two setters, setFeatureOption and setParameterInit. Names are qualified by namespace
 * objects, so a namespace has to be found or created in the content before a name that uses it is
 * built. The node classes keep their own fields in a record called m_data and leave their bounds
 * to their children. A small manager for a collection of 64-bit page values stands apart from the
 * tree.
 */
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dombounds.h"
#include "domjobtk.h"
#include "dompagemanagers.h"

namespace KPL {

// An XML namespace declaration of a ticket.
class CKPLNamespace : public IKPLNamespace, public IKPLObject {
public:
    using Data = KPLNamespaceData;
    // The static form names the class where no object exists yet, and the virtual getClassID below
    // returns the same ID for an object held through an interface. The other classes here follow
    // the same pair, so the two must keep agreeing.
    static const CClassID& classID() { return DOMClassID::CKPLNamespace; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    using IKPLNamespace::getPrefix;
    // This overload alone would hide the base class's other forms of getPrefix; the
    // using-declaration above keeps them callable on this class.
    bool getPrefix(KPLSysString& prefix) const override {
        prefix = m_data.prefix;
        return true;
    }
    // The view's length goes along with its pointer, so the text needs no terminating zero. An
    // empty view stores an empty prefix, which is how the markup reader records a default
    // namespace. This setter refuses nothing, and its result is true for whatever text it gets.
    bool setPrefix(std::string_view prefix) override {
        m_data.prefix.assign(prefix.data(), prefix.size());
        return true;
    }
    bool getUri(KPLSysString& uri) const override {
        uri = m_data.uri;
        return true;
    }
    bool setUri(std::string_view uri) override {
        m_data.uri.assign(uri.data(), uri.size());
        return true;
    }

private:
    Data m_data;
};

// The root of a ticket's tree and the place where prefixes and URIs are resolved. It is filled by
// the setters, by parsing markup or from an option string, and these can follow one another on the
// same object, since neither loading nor setting options clears it first.
class CDOMJobTkContent : public IDOMJobTkContent, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMJobTkContent; }
    // Factory-binding creator: namespaces are made through the factory.
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMJobTkContentNode; }
    // Both flags are ignored, because the rectangle comes from the children alone. The other node
    // classes below do the same.
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    bool isContentKindLocked() const override;
    void setContentKind(int32_t kind) override;
    int32_t getContentKind() const override { return m_data.contentKind; }
    double getVersion() const override { return m_data.version; }
    void setVersion(double version) override { m_data.version = version; }
    int32_t getContentInteger() const override { return m_data.contentInteger; }
    void setContentInteger(int32_t value) override { m_data.contentInteger = value; }

    // Valid indexes for getNamespace run from 0 to this count less one, and they follow the order
    // of the list.
    uint32_t getNamespaceCount() const override { return uint32_t(m_namespaces.size()); }
    shared_ptr<IKPLNamespace> getNamespace(uint32_t index) const override;
    // Drops only the references held by this list. A namespace object that something else still
    // shares lives on.
    void clearNamespaces() override { m_namespaces.clear(); }
    void addNamespace(const shared_ptr<IKPLNamespace>& ns) override;
    // Callers must allow for a null result: setPipelineOptions gives up on it, while the markup
    // reader ignores it so that an earlier declaration stands.
    shared_ptr<IKPLNamespace> createNamespace(std::string_view prefix, std::string_view uri) override;
    shared_ptr<IKPLNamespace> findNamespaceByUri(std::string_view uri) const override;
    shared_ptr<IKPLNamespace> findNamespaceByPrefix(std::string_view prefix) const override;
    void addStandardNamespaces() override;
    shared_ptr<IDOMJobTkNode> findNode(int32_t kind, const CQName& name) const override;
    // Takes the parameter's name in two parts, the namespace object and the local name. Markup
    // passes text, 32-bit integers or doubles as the value, while an option string passes text
    // even for numbers.
    void setParameterInit(const shared_ptr<IKPLNamespace>& ns, std::u16string_view name, const PValue& value) override;
    // The feature comes as a namespace and a local name, but the option is a full qualified name
    // because it may lie in another namespace. In markup a feature "a:X" can hold an option "b:Y";
    // setPipelineOptions uses one namespace for both.
    void setFeatureOption(const shared_ptr<IKPLNamespace>& ns, std::u16string_view feature,
                          const CQName& option) override;
    shared_ptr<IDOMJobTkNode> getRootNode() const override;
    shared_ptr<IInputEnumRC<shared_ptr<IKPLNamespace>>> getNamespaceEnumerator() const override;
    CQName makeQName(std::u16string_view localName, std::string_view uri) const override;
    shared_ptr<IDOMJobTkNode> findNodeByName(int32_t kind, std::u16string_view localName,
                                             std::string_view uri) const override;
    CQName qnameFromXMLName(std::string_view name) const override;
    // An empty local name in the result means that nothing was named, and the markup reader tests
    // for exactly that before it stores an option or a value. A prefix can be resolved only after
    // its declaration has been recorded.
    CQName qnameFromPrefixedName(std::string_view name) const override;
    // False covers a file that can't be opened or read, one too large for a single parse, and
    // markup that is refused. The parse writes into this object as it goes, so a false result can
    // leave part of the ticket behind.
    bool loadFromFile(std::string_view utf8Path) override;
    // Opens the stream itself and closes it again before returning. Unlike the file form, it
    // throws when the stream reports a read error; a stream that ends early gives false.
    bool loadFromStream(const shared_ptr<IRAInputStream>& stream) override;
    bool setPipelineOptions(std::string_view options) override;

private:
    // Parses the whole document in one call (domjobtkread.cpp).
    bool parsePrintSchema(const char* data, size_t length);

    // Finds the node of the kind and name, or appends a new one to the content.
    shared_ptr<IDOMJobTkNode> findOrAppend(int32_t kind, const CQName& name);
    // A new namespace object with the two texts; with checked, null when either is refused.
    shared_ptr<IKPLNamespace> makeNamespace(std::string_view prefix, std::string_view uri, bool checked) const;

    Data m_data;
    // A plain pointer keeps nothing alive, so the factory has to outlive this content for as long
    // as it is used.
    IKPLClassFactory* m_factory = nullptr;  // not counted
    // The position in this list is the index that getNamespace takes, so removing or reordering
    // entries changes what an index means to a caller.
    std::vector<shared_ptr<IKPLNamespace>> m_namespaces;
    // Alias prefix -> the prefix first declared for the same URI.
    std::map<std::string, std::string> m_aliases;
};

// A named entry of the ticket. Searches give a kind as well as a name, so a feature and a
// parameter with the same name stay distinct.
class CDOMJobTkNode : public IDOMJobTkNode, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMJobTkNode; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMJobTkNodeNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    void setName(const CQName& name) override { m_data.name = name; }
    CQName getName() const override { return m_data.name; }
    KPLString getNameString() const override { return m_data.name.toString(); }
    void setNodeValueOnce(int32_t value) override;
    int32_t getNodeValue() const override { return m_data.nodeValue; }
    shared_ptr<IDOMJobTkContent> getContent() const override;
    shared_ptr<IDOMJobTkValue> getValue() const override;
    shared_ptr<IDOMJobTkNode> findChild(int32_t kind, const CQName& name) const override;
    shared_ptr<IDOMJobTkNode> findChildByName(int32_t kind, std::u16string_view localName,
                                              std::string_view uri) const override;

private:
    Data m_data;
};

// Holds a single PValue, whose own type tells text from integers and decimals; no type is stored
// beside it.
class CDOMJobTkValue : public IDOMJobTkValue, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMJobTkValue; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMJobTkValueNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    // Asks the PValue itself, so there is no separate flag to keep in step with setValue.
    bool hasValue() const override { return !m_data.value.isEmpty(); }
    void setValue(const PValue& value) override;
    PValue getValue() const override { return m_data.value; }

private:
    Data m_data;
};

// Keeps an element as its bare name and attributes, with no meaning attached to either.
class CDOMJobTkGenericNode : public IDOMJobTkGenericNode, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMJobTkGenericNode; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    // The name and the attributes; no properties, flags or user value.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMJobTkGenericNodeNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    CQName getName() const override { return m_data.name; }
    void addAttribute(const CQName& name, std::string_view value) override;
    uint32_t getAttributeCount() const override { return uint32_t(m_attributes.size()); }
    // Gives two results: the value is returned and the name is written through the reference. The
    // index runs from 0 to getAttributeCount() less one.
    KPLSysString getAttribute(uint32_t index, CQName& name) const override;

private:
    Data m_data;
    // A vector keeps the attributes in a fixed order for access by index, and by itself it does
    // not stop two entries from having the same name.
    std::vector<std::pair<CQName, KPLSysString>> m_attributes;
};

class CDOMJobTkGenericCharacterData : public IDOMJobTkGenericCharacterData, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMJobTkGenericCharacterData; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    // The text only; no properties, flags or user value.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMJobTkGenericCharacterDataNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    KPLString getText() const override { return m_data.text; }
    // Replaces the whole text, whereas appendText adds to its end: setting "ab" and then appending
    // "c" leaves "abc".
    void setText(std::u16string_view text) override { m_data.text.assign(text.data(), text.size()); }
    void appendText(std::u16string_view text) override { m_data.text.append(text.data(), text.size()); }

private:
    Data m_data;
};

// Ties a content to its owner. It is a plain object and not a node of the tree, so it has neither
// a node type nor bounds.
class CDOMJobTk : public IDOMJobTk {
public:
    static const CClassID& classID() { return DOMClassID::CDOMJobTk; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    // The ticket takes no creation record.
    bool init(const CClassParams&) override { return false; }
    // A new ticket through the factory holding the same content; no owner.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    // The owner is stored without a reference, since counting it could tie owner and ticket into a
    // cycle that is never freed. The pointer therefore has to be set to null or replaced if the
    // ticket outlives its owner.
    void setOwner(IDOMNode* owner) override { m_owner = owner; }
    IDOMNode* getOwner() const override { return m_owner; }
    shared_ptr<IDOMJobTkContent> getContent() const override { return m_content; }
    // Shares the caller's object and makes no copy, so later changes to that content show through
    // the ticket. Null is accepted and leaves the ticket without a content, which getContent then
    // returns as null.
    void setContent(const shared_ptr<IDOMJobTkContent>& content) override { m_content = content; }
    shared_ptr<IDOMJobTkNode> findNode(int32_t kind, const CQName& name) const override;
    shared_ptr<IDOMJobTkNode> findNodeByName(int32_t kind, std::u16string_view localName,
                                             std::string_view uri) const override;
    bool getMergedContent(shared_ptr<IDOMJobTkContent>& content, bool passContentRoot) const override;
    bool copyNamespaceNodes(std::string_view uri, shared_ptr<IDOMJobTkContent>& out) const override;

    IKPLClassFactory* getFactory() const { return m_factory; }

private:
    // The content that speaks for this ticket and the owner it belongs to.
    shared_ptr<IDOMJobTkContent> effectiveContent(IDOMNode*& owner) const;

    IDOMNode* m_owner = nullptr;  // back reference
    // Also a plain pointer, handed out unchanged by getFactory, and null until it is set.
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IDOMJobTkContent> m_content;
};

// Wraps a collection of 64-bit values; enumerating, counting, clearing and appending go straight
// to it.
class CDOMPageLinkManager : public IDOMPageLinkManager {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPageLinkManager; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    // This class supports neither a creation record nor copying. A refused clone leaves the
    // caller's out pointer as it was.
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    shared_ptr<IInputEnumRC<uint64_t>> getValues() const override { return m_values->getEnumerator(); }
    uint64_t getValueCount() const override { return m_values->getCount(); }
    void clearValues() override { m_values->clear(); }
    // Passes the value on without asking containsValue first; the result is the collection's own.
    bool appendValue(uint64_t value) override { return m_values->append(value); }
    bool containsValue(uint64_t value) const override;
    bool addLink(uint64_t value) override;
    bool removeValue(uint64_t value) override;

private:
    // Created together with the object. The inline methods above use it without a null test, so it
    // must never be reset; clearValues empties the collection and keeps it.
    shared_ptr<CKPLCollectionSinge<uint64_t>> m_values = CKPLCollectionSinge<uint64_t>::create();
};

}  // namespace KPL
