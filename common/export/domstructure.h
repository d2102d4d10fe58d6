// The structural nodes above and beside the fixed pages: content root (0),
// document sequence (1), document (2), fixed document (3), visual root (19,
// the root of a visual brush's visual) and the reference node (13, a node that
// stands for another object). None has a lock of its own.
#pragma once

#include <cstdint>

#include "domimage.h"
#include "domjobtk.h"
#include "dommetadata.h"
#include "domnode.h"
#include "domoutline.h"
#include "domtarget.h"

namespace KPL {

// A root that only carries a job ticket; a new one gets a ticket from its factory.
class IDOMContentRoot : public IDOMJobTkOwner {
public:
    struct Data : CClassParams {
        shared_ptr<IDOMJobTk> jobTicket;
    };
};

// The job node of a document assembly.
class IDOMDocumentSequence : public IDOMJobTkOwner {
public:
    struct Data : CClassParams {
        shared_ptr<IDOMJobTk> jobTicket;
        shared_ptr<IDOMMetadata> jobMetadata;
        shared_ptr<IDOMImage> thumbnail;
        shared_ptr<IRCObject> sourceObject;
        int32_t documentCount = 0;
    };

    // The getters copy the reference out and answer whether it is set.
    virtual bool getJobMetadata(shared_ptr<IDOMMetadata>& out) const = 0;
    virtual bool setJobMetadata(const shared_ptr<IDOMMetadata>& metadata) = 0;
    virtual bool getThumbnail(shared_ptr<IDOMImage>& out) const = 0;
    virtual bool setThumbnail(const shared_ptr<IDOMImage>& image) = 0;
    virtual int32_t getDocumentCount() const = 0;
    // Always true, also when the object is null.
    virtual bool getJobSourceObject(shared_ptr<IRCObject>& out) const = 0;
};

class IDOMDocument : public IDOMNode {};

// One document; its children are fixed pages.
class IDOMFixedDocument : public IDOMJobTkOwner {
public:
    struct Data : CClassParams {
        shared_ptr<IDOMJobTk> jobTicket;
        shared_ptr<IDOMOutline> outline;
        shared_ptr<IDOMTarget> openAction;
        int32_t pageCount = 0;
    };

    virtual bool getOutline(shared_ptr<IDOMOutline>& out) const = 0;
    virtual bool setOutline(const shared_ptr<IDOMOutline>& outline) = 0;
    virtual bool getOpenAction(shared_ptr<IDOMTarget>& out) const = 0;
    // Stores the action (the PDF metadata of the document follows it once the
    // PDF metadata storage exists).
    virtual bool setOpenAction(const shared_ptr<IDOMTarget>& action) = 0;
    virtual int32_t getPageCount() const = 0;
    // Stores the action only.
    virtual bool storeOpenAction(const shared_ptr<IDOMTarget>& action) = 0;
    virtual void setPageCount(int32_t count) = 0;
    virtual void setClassFactory(IKPLClassFactory* factory) = 0;
    virtual IKPLClassFactory* getClassFactory() const = 0;
};

class IDOMVisualRoot : public IDOMNode {};

// Holds a strong reference to the object it stands for; takes no record.
class IDOMRefNode : public IDOMNode {
public:
    // Copies the reference (or null) into out; true.
    virtual bool getReference(shared_ptr<IRCObject>& out) const = 0;
    // Replaces the reference (null allowed); true.
    virtual bool setReference(const shared_ptr<IRCObject>& object) = 0;
};

}  // namespace KPL
