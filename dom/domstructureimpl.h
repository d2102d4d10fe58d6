/*
 * Declares the concrete classes behind the DOM's structural interfaces: tree nodes, which take
 * their bounds from their children, and plain objects for node relations and extension attributes.
 * Each class pairs a static classID with a createObject that can serve as its factory creator, and
 * clone uses the same ID to ask for a new object of its kind. Classes that can be filled from a
 * record keep a Data member and take it over in init; the others refuse init with false. Nodes
 * with a job ticket release its owner link in their destructors.
 */
#pragma once

#include "dombounds.h"
#include "domextattr.h"
#include "domnoderel.h"
#include "domstructure.h"

namespace KPL {

// Although the state is a Data record, init refuses every record, so a ticket comes in only
// through createObject or setJobTicket.
class CDOMContentRoot : public IDOMContentRoot, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMContentRoot; }
    // Factory-binding creator: a new root gets a job ticket from the factory.
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    ~CDOMContentRoot() override;
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMContentRootNode; }
    // The two flags are unnamed because they have no effect; the other node classes here ignore
    // them in the same way.
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    // Nothing is created on demand, so the result is null after setJobTicket was given null.
    shared_ptr<IDOMJobTk> getJobTicket() const override { return m_data.jobTicket; }
    void setJobTicket(const shared_ptr<IDOMJobTk>& ticket) override;

private:
    Data m_data;
};

// The document count and the source object have no setters in this class; they arrive through init
// with a Data record. The ticket, metadata and thumbnail can also be set one by one.
class CDOMDocumentSequence : public IDOMDocumentSequence, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMDocumentSequence; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    ~CDOMDocumentSequence() override;
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMDocumentSequenceNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    shared_ptr<IDOMJobTk> getJobTicket() const override { return m_data.jobTicket; }
    void setJobTicket(const shared_ptr<IDOMJobTk>& ticket) override;
    bool getJobMetadata(shared_ptr<IDOMMetadata>& out) const override;
    // Null is accepted and clears the metadata; setThumbnail treats the thumbnail the same way.
    bool setJobMetadata(const shared_ptr<IDOMMetadata>& metadata) override;
    bool getThumbnail(shared_ptr<IDOMImage>& out) const override;
    bool setThumbnail(const shared_ptr<IDOMImage>& image) override;
    // The number last taken over by init. It is not worked out from the child nodes, so adding or
    // removing documents does not change it.
    int32_t getDocumentCount() const override { return m_data.documentCount; }
    bool getJobSourceObject(shared_ptr<IRCObject>& out) const override;

private:
    Data m_data;
};

// Keeps no state beyond what its bases hold, so there is nothing for init to take and clone needs
// only the node properties.
class CDOMDocument : public IDOMDocument, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMDocument; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMDocumentNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }
};

// Besides its ticket, outline and open action, a fixed document carries a page count and a plain
// pointer to the class factory that createObject was given.
class CDOMFixedDocument : public IDOMFixedDocument, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFixedDocument; }
    // Factory-binding creator.
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    ~CDOMFixedDocument() override;
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMFixedDocumentNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    shared_ptr<IDOMJobTk> getJobTicket() const override { return m_data.jobTicket; }
    void setJobTicket(const shared_ptr<IDOMJobTk>& ticket) override;
    // Returns false and sets out to null when there is no outline; getOpenAction works the same
    // way.
    bool getOutline(shared_ptr<IDOMOutline>& out) const override;
    bool setOutline(const shared_ptr<IDOMOutline>& outline) override;
    bool getOpenAction(shared_ptr<IDOMTarget>& out) const override;
    bool setOpenAction(const shared_ptr<IDOMTarget>& action) override;
    // A stored number, set by init or setPageCount and not checked against the child nodes. Code
    // that adds or removes pages has to keep it up to date itself.
    int32_t getPageCount() const override { return m_data.pageCount; }
    // Changes only the field. setOpenAction calls this first and then passes the action on to the
    // PDF metadata storage, so use this one when the storage must be left alone.
    bool storeOpenAction(const shared_ptr<IDOMTarget>& action) override;
    void setPageCount(int32_t count) override { m_data.pageCount = count; }
    // Takes no ownership: the factory must outlive every use made of it through getClassFactory,
    // and setting another one releases nothing.
    void setClassFactory(IKPLClassFactory* factory) override { m_factory = factory; }
    IKPLClassFactory* getClassFactory() const override { return m_factory; }

private:
    IKPLClassFactory* m_factory = nullptr;  // not counted
    Data m_data;
};

// Like CDOMDocument it has no fields of its own, and is told apart by its interface, class ID and
// node type.
class CDOMVisualRoot : public IDOMVisualRoot, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMVisualRoot; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMVisualRootNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }
};

// Refers to an object through a shared pointer, which keeps that object alive as long as the node
// holds it. A reference to something that itself owns this node would therefore keep both alive
// until the reference is cleared.
class CDOMRefNode : public IDOMRefNode, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMRefNode; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMRefNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    // True does not mean that a reference is set: out is null for a node that was never given one,
    // so test out.
    bool getReference(shared_ptr<IRCObject>& out) const override {
        out = m_reference;
        return true;
    }
    // Null is accepted and drops the current reference.
    bool setReference(const shared_ptr<IRCObject>& object) override {
        m_reference = object;
        return true;
    }

private:
    shared_ptr<IRCObject> m_reference;
};

// Ties two strings to a number. All three change together, through setRelation or init.
class CDOMNodeRel : public IDOMNodeRel {
public:
    static const CClassID& classID() { return DOMClassID::CDOMNodeRel; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    // Both string getters return references into this object, so they hold only while it lives,
    // and the text changes with the next setRelation or init.
    const KPLSysString& getRelationFirst() const override { return m_data.first; }
    const KPLSysString& getRelationSecond() const override { return m_data.second; }
    uint64_t getRelationValue() const override { return m_data.value; }
    void setRelation(std::string_view first, std::string_view second, uint64_t value) override;

private:
    Data m_data;
};

class CDOMNodeRelContainer : public IDOMNodeRelContainer {
    using Relations = CKPLCollectionSinge<shared_ptr<IDOMNodeRel>>;

public:
    static const CClassID& classID() { return DOMClassID::CDOMNodeRelContainer; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMNodeRelContainer>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    // Relations are not copied: the call fails and leaves out untouched. Code that copies the
    // holder of such a container must move the relations over one by one.
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    shared_ptr<Enumerator> getEnumerator() override { return m_relations->getEnumerator(); }
    uint64_t getCount() const override { return m_relations->getCount(); }
    void clear() override { m_relations->clear(); }
    // Null is refused before the append, so walks over the collection meet no null relation that
    // was added here.
    bool add(const shared_ptr<IDOMNodeRel>& relation) override { return relation && m_relations->append(relation); }

private:
    // Made together with the container and not replaced afterwards, which is why the methods use
    // it without a null check.
    shared_ptr<Relations> m_relations = Relations::create();
};

// Has no setters: namespace, name and value come from init, and clone passes them on through the
// same call.
class CDOMExtAttr : public IDOMExtAttr {
public:
    static const CClassID& classID() { return DOMClassID::CDOMExtAttr; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMExtAttr>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    // Returned by value, unlike the strings of CDOMNodeRel, so the caller's string stays usable
    // after the attribute is gone.
    KPLSysString getNamespace() const override { return m_data.nameSpace; }
    KPLSysString getName() const override { return m_data.name; }
    KPLSysString getValue() const override { return m_data.value; }

private:
    Data m_data;
};

// Unlike CDOMNodeRelContainer, this one can be cloned, and its entries can be removed singly.
class CDOMExtAttrContainer : public IDOMExtAttrContainer {
    using Attributes = CKPLCollectionSinge<shared_ptr<IDOMExtAttr>>;

public:
    static const CClassID& classID() { return DOMClassID::CDOMExtAttrContainer; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMExtAttrContainer>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    shared_ptr<Enumerator> getEnumerator() override { return m_attributes->getEnumerator(); }
    uint64_t getCount() const override { return m_attributes->getCount(); }
    void clear() override { m_attributes->clear(); }
    // Refuses null but does not itself look for an entry with the same namespace and name. If two
    // such entries are held, remove takes out one per call.
    bool add(const shared_ptr<IDOMExtAttr>& attribute) override {
        return attribute && m_attributes->append(attribute);
    }
    bool remove(const shared_ptr<IDOMExtAttr>& attribute) override;

private:
    shared_ptr<Attributes> m_attributes = Attributes::create();
};

}  // namespace KPL
