// Job tickets: a ticket object holding one job-ticket content node, and the
// node interface of the nodes that carry a ticket (content root, document
// sequence, fixed document, fixed page).
#pragma once

#include "domnode.h"

namespace KPL {

// The content node of a ticket (node type 14). Its operations come with the
// job-ticket work.
class IDOMJobTkContent : public IDOMNode {};

// Made by the class factory from its class identifier, with no record.
// Thread-safety: none of its own; a ticket belongs to one owner.
class IDOMJobTk : public virtual IKPLObject {
public:
    // A plain back reference to the owning node (not counted). The owner
    // clears it when it dies.
    virtual void setOwner(IDOMNode* owner) = 0;
    virtual IDOMNode* getOwner() const = 0;
    virtual shared_ptr<IDOMJobTkContent> getContent() const = 0;
    virtual void setContent(const shared_ptr<IDOMJobTkContent>& content) = 0;
};

class IDOMJobTkOwner : public IDOMNode {
public:
    virtual shared_ptr<IDOMJobTk> getJobTicket() const = 0;
    // Stores the ticket and, when it is not null, makes this node its owner.
    virtual void setJobTicket(const shared_ptr<IDOMJobTk>& ticket) = 0;
};

}  // namespace KPL
