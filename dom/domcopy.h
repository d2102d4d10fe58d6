// Helpers of the clone operations of the DOM classes.
#pragma once

#include "domjobtk.h"
#include "domnode.h"

namespace KPL {

// The init of a class whose state is its creation record: copies a record of
// type D (or of a type derived from it); false for any other record.
template <class D>
bool initFromRecord(D& state, const CClassParams& record) {
    const auto* d = dynamic_cast<const D*>(&record);
    if (!d) return false;
    state = *d;
    return true;
}

// A new object of the class through the factory, stored into out (which is
// emptied when the factory makes nothing); true when there is one.
inline bool makeCopyObject(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory, const CClassID& id) {
    shared_ptr<IKPLObject> made;
    if (factory) factory->createInstance(made, id, nullptr);
    out = std::move(made);
    return bool(out);
}

// The common node copy: a new object initialised from the record, then the
// source's properties, flags (less completed) and user value.
inline bool copyNodeFromRecord(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory, const CClassID& id,
                               const CClassParams& record, const IDOMNode* source) {
    if (!makeCopyObject(out, factory, id)) return false;
    if (!out->init(record)) return false;
    auto* node = dynamic_cast<IDOMNode*>(out.get());
    return node && node->copyNodeProperties(source);
}

// Gives the copy a new job ticket holding the source ticket's content (shared);
// true when the source has no ticket. False when the factory makes no ticket.
bool copyJobTicket(const IDOMJobTkOwner* source, IDOMJobTkOwner* copy, IKPLClassFactory* factory);

// Drops a ticket's back reference to an owner that goes away.
inline void releaseTicketOwner(const shared_ptr<IDOMJobTk>& ticket, const IDOMNode* owner) {
    if (ticket && ticket->getOwner() == owner) ticket->setOwner(nullptr);
}

}  // namespace KPL
