/*
 * Creates, copies and edits the structural nodes of the DOM, along with node relations and
 * extension attributes. Cloning follows one pattern: makeCopyObject supplies an object of the same
 * class, then the payload goes over through init or the setters, and most nodes finish with
 * copyNodeProperties. A false result can leave a partly filled object in the out parameter, so
 * callers must go by the return value. Job tickets carry a link to their owner, so a cloned node
 * gets a ticket object of its own, while outlines, thumbnails and metadata are shared.
 */
#include "domcopy.h"
#include "domnodesingle.h"
#include "domstructureimpl.h"
#include "pdfmetadatastorage.h"

namespace KPL {

// A source without a ticket counts as success, and the copy keeps whatever ticket its own creation
// gave it. Otherwise the content goes into a new ticket object, because passing the source's
// ticket to setJobTicket would make the copy its owner in place of the source.
bool copyJobTicket(const IDOMJobTkOwner* source, IDOMJobTkOwner* copy, IKPLClassFactory* factory) {
    shared_ptr<IDOMJobTk> ticket = source->getJobTicket();
    if (!ticket) return true;
    shared_ptr<IDOMJobTk> fresh = createInstance<IDOMJobTk>(factory);
    if (!fresh) return false;
    fresh->setContent(ticket->getContent());  // the content is shared
    copy->setJobTicket(fresh);
    return true;
}

namespace {

// The local pointer keeps the previous ticket alive after the slot is overwritten, so it can still
// be passed to releaseTicketOwner. Setting the same ticket again skips that release and only sets
// the owner anew. A null ticket empties the slot.
void replaceTicket(shared_ptr<IDOMJobTk>& slot, const shared_ptr<IDOMJobTk>& ticket, IDOMNode* owner) {
    shared_ptr<IDOMJobTk> old = slot;
    slot = ticket;
    if (old != ticket) releaseTicketOwner(old, owner);
    if (ticket) ticket->setOwner(owner);
}

// A new node of the class with this node's properties, flags and user value.
template <class C>
bool plainNodeCopy(const C* source, shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) {
    if (!makeCopyObject(out, factory, C::classID())) return false;
    auto* copy = dynamic_cast<IDOMNode*>(out.get());
    return copy && copy->copyNodeProperties(source);
}

}  // namespace

// --- Content root -------------------------------------------------------------

shared_ptr<IKPLObject> CDOMContentRoot::createObject(const CClassParams*, IKPLClassFactory* factory) {
    // Held by its concrete type so that the ticket can be set before the root is returned;
    // setJobTicket also makes the root the ticket's owner. If the factory yields no ticket, the
    // root simply starts without one.
    shared_ptr<CDOMNodeSingle<CDOMContentRoot>> root = makeObject<CDOMNodeSingle<CDOMContentRoot>>();
    root->setJobTicket(createInstance<IDOMJobTk>(factory));
    return root;
}

// Other holders can keep the ticket alive after this node is gone, so its link to the node has to
// be released here.
CDOMContentRoot::~CDOMContentRoot() { releaseTicketOwner(m_data.jobTicket, this); }

void CDOMContentRoot::setJobTicket(const shared_ptr<IDOMJobTk>& ticket) { replaceTicket(m_data.jobTicket, ticket, this); }

bool CDOMContentRoot::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!makeCopyObject(out, factory, classID())) return false;
    auto* copy = dynamic_cast<IDOMContentRoot*>(out.get());
    // A root made by createObject already has a ticket. If this root has one too, copyJobTicket
    // replaces the new root's ticket with one that holds this root's content.
    if (!copy || !copyJobTicket(this, copy, factory)) return false;
    return copy->copyNodeProperties(this);
}

// --- Document sequence --------------------------------------------------------

shared_ptr<IKPLObject> CDOMDocumentSequence::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMDocumentSequence>();
}

CDOMDocumentSequence::~CDOMDocumentSequence() { releaseTicketOwner(m_data.jobTicket, this); }

bool CDOMDocumentSequence::init(const CClassParams& record) {
    // Any record is accepted; only the sequence's own kind is copied. A ticket
    // taken here gets no owner until setJobTicket.
    if (const auto* d = dynamic_cast<const Data*>(&record)) m_data = *d;
    return true;
}

bool CDOMDocumentSequence::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!makeCopyObject(out, factory, classID())) return false;
    auto* copy = dynamic_cast<IDOMDocumentSequence*>(out.get());
    if (!copy) return false;
    // The record leaves the job ticket out: init would store the source's ticket in the copy as it
    // is, without setting an owner. The ticket is handled by copyJobTicket below.
    Data record;
    record.sourceObject = m_data.sourceObject;
    record.documentCount = m_data.documentCount;
    (void)copy->init(record);
    if (!copyJobTicket(this, copy, factory)) return false;
    // The metadata and the thumbnail are shared with the source, so a change made inside either
    // object shows in both sequences.
    if (m_data.jobMetadata) copy->setJobMetadata(m_data.jobMetadata);
    if (m_data.thumbnail) copy->setThumbnail(m_data.thumbnail);
    return copy->copyNodeProperties(this);
}

void CDOMDocumentSequence::setJobTicket(const shared_ptr<IDOMJobTk>& ticket) {
    replaceTicket(m_data.jobTicket, ticket, this);
}

// False means there is no metadata, and out is then null; an old value in out does not survive the
// call.
bool CDOMDocumentSequence::getJobMetadata(shared_ptr<IDOMMetadata>& out) const {
    out = m_data.jobMetadata;
    return bool(out);
}

bool CDOMDocumentSequence::setJobMetadata(const shared_ptr<IDOMMetadata>& metadata) {
    m_data.jobMetadata = metadata;
    return true;
}

bool CDOMDocumentSequence::getThumbnail(shared_ptr<IDOMImage>& out) const {
    out = m_data.thumbnail;
    return bool(out);
}

bool CDOMDocumentSequence::setThumbnail(const shared_ptr<IDOMImage>& image) {
    m_data.thumbnail = image;
    return true;
}

// Returns true even without a source object, unlike getJobMetadata and getThumbnail, so callers
// must test out itself.
bool CDOMDocumentSequence::getJobSourceObject(shared_ptr<IRCObject>& out) const {
    out = m_data.sourceObject;
    return true;
}

// --- Document and visual root -------------------------------------------------

shared_ptr<IKPLObject> CDOMDocument::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMDocument>();
}

// The class adds no fields of its own, so copying the node properties is enough.
bool CDOMDocument::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return plainNodeCopy(this, out, factory);
}

shared_ptr<IKPLObject> CDOMVisualRoot::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMVisualRoot>();
}

bool CDOMVisualRoot::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return plainNodeCopy(this, out, factory);
}

// --- Fixed document -----------------------------------------------------------

shared_ptr<IKPLObject> CDOMFixedDocument::createObject(const CClassParams*, IKPLClassFactory* factory) {
    shared_ptr<CDOMNodeSingle<CDOMFixedDocument>> doc = makeObject<CDOMNodeSingle<CDOMFixedDocument>>();
    // The factory is remembered for later use through getClassFactory, which is why the document
    // is built here by its concrete type.
    doc->setClassFactory(factory);
    return doc;
}

CDOMFixedDocument::~CDOMFixedDocument() { releaseTicketOwner(m_data.jobTicket, this); }

bool CDOMFixedDocument::init(const CClassParams& record) {
    // A matching record replaces the whole state, ticket included. A record of another kind
    // changes nothing and still gives true, so the result does not show whether anything was taken
    // over.
    if (const auto* d = dynamic_cast<const Data*>(&record)) m_data = *d;
    return true;
}

bool CDOMFixedDocument::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!makeCopyObject(out, factory, classID())) return false;
    auto* copy = dynamic_cast<IDOMFixedDocument*>(out.get());
    if (!copy) return false;
    Data record;
    record.pageCount = m_data.pageCount;
    (void)copy->init(record);
    if (!copyJobTicket(this, copy, factory)) return false;
    if (m_data.outline) copy->setOutline(m_data.outline);
    // Set before copyNodeProperties. In the reverse order the copy could already carry the
    // PDFMetadata property, and setOpenAction would then write to that storage as well.
    if (m_data.openAction) copy->setOpenAction(m_data.openAction);
    return copy->copyNodeProperties(this);
}

void CDOMFixedDocument::setJobTicket(const shared_ptr<IDOMJobTk>& ticket) {
    replaceTicket(m_data.jobTicket, ticket, this);
}

bool CDOMFixedDocument::getOutline(shared_ptr<IDOMOutline>& out) const {
    out = m_data.outline;
    return bool(out);
}

bool CDOMFixedDocument::setOutline(const shared_ptr<IDOMOutline>& outline) {
    m_data.outline = outline;
    return true;
}

bool CDOMFixedDocument::getOpenAction(shared_ptr<IDOMTarget>& out) const {
    out = m_data.openAction;
    return bool(out);
}

// The action is stored first, so it stays in place even when the metadata storage answers false. A
// document without the PDFMetadata property, or with some other kind of object in it, succeeds on
// the stored action alone.
bool CDOMFixedDocument::setOpenAction(const shared_ptr<IDOMTarget>& action) {
    if (!storeOpenAction(action)) return false;
    // The PDF catalog of the document's metadata storage follows; its refusal is the answer.
    PValue value;
    if (!getProperty(DOMNames::PDFMetadata, value)) return true;
    shared_ptr<CPDFMetadataStorage> storage = dynamicCast<CPDFMetadataStorage>(value.getObject());
    return storage ? storage->setOpenActionFromDOM(action) : true;
}

bool CDOMFixedDocument::storeOpenAction(const shared_ptr<IDOMTarget>& action) {
    m_data.openAction = action;
    return true;
}

// --- Reference node -----------------------------------------------------------

shared_ptr<IKPLObject> CDOMRefNode::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMRefNode>();
}

bool CDOMRefNode::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    // The reference is shared; properties, flags and user value are not carried.
    if (!makeCopyObject(out, factory, classID())) return false;
    auto* copy = dynamic_cast<IDOMRefNode*>(out.get());
    // An empty reference is copied as null and still counts as success.
    return copy && copy->setReference(m_reference);
}

// --- Node relation ------------------------------------------------------------

shared_ptr<IKPLObject> CDOMNodeRel::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMNodeRel>();
}

bool CDOMNodeRel::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMNodeRel::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    // The && keeps init from being called on an object that was not made.
    return makeCopyObject(out, factory, classID()) && out->init(m_data);
}

// Copies by pointer and length, so the views need not be zero-terminated and the caller's memory
// is not needed afterwards.
void CDOMNodeRel::setRelation(std::string_view first, std::string_view second, uint64_t value) {
    m_data.first.assign(first.data(), first.size());
    m_data.second.assign(second.data(), second.size());
    m_data.value = value;
}

// --- Extension attributes ----------------------------------------------------

bool CDOMExtAttr::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMExtAttr::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return makeCopyObject(out, factory, classID()) && out->init(m_data);
}

// A deep copy: each attribute is cloned and added in the order of the walk. The first failure ends
// it, and a null entry counts as one; out then holds the attributes added so far.
bool CDOMExtAttrContainer::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!makeCopyObject(out, factory, classID())) return false;
    auto* copy = dynamic_cast<IDOMExtAttrContainer*>(out.get());
    if (!copy) return false;
    shared_ptr<Enumerator> walk = m_attributes->getEnumerator();
    shared_ptr<IDOMExtAttr> attribute;
    while (walk->next(&attribute)) {
        shared_ptr<IKPLObject> made;
        if (!attribute || !attribute->clone(made, factory)) return false;
        shared_ptr<IDOMExtAttr> cloned = objectCast<IDOMExtAttr>(std::move(made));
        if (!cloned || !copy->add(cloned)) return false;
    }
    return true;
}

// Matches on namespace and name, not on identity or value, so an attribute built just to name the
// target will do. With a=1 and a=2 held under one namespace, removing a=5 takes out whichever of
// the two the walk meets first and leaves the other.
bool CDOMExtAttrContainer::remove(const shared_ptr<IDOMExtAttr>& attribute) {
    if (!attribute) return false;
    const KPLSysString nameSpace = attribute->getNamespace(), name = attribute->getName();
    // The enumerator also tells the collection which entry to remove. The method returns right
    // after that, so the walk never continues over a changed collection.
    shared_ptr<Enumerator> walk = m_attributes->getEnumerator();
    shared_ptr<IDOMExtAttr> held;
    while (walk->next(&held))
        if (held && held->getNamespace() == nameSpace && held->getName() == name) return m_attributes->remove(walk.get());
    return false;
}

}  // namespace KPL
