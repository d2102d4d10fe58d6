// Sequential access to DOM trees, and the DOM holder.
//
// IDOMSeqReader walks a subtree as enter, leaf and leave events while the
// subtree may still be growing: another thread may append to it, through the
// node operations or an IDOMSeqWriter, while this one polls next(). A node
// the reader reports is one the producer finished linking, and a node it
// leaves or reports as a leaf is one the producer completed. remove() edits
// the tree: it is for a tree nobody else edits at the time.
//
// Readers and writers take no lock; one thread uses each. Errors of the node
// operations they call pass through.
#pragma once

#include <cstdint>

#include "domnode.h"

namespace KPL {

class IDOMSeqReader : public virtual IKPLObject {
public:
    enum EStatus : int32_t { eEvent = 0, eNotYet = 1, eDone = 2 };
    enum EEvent : int32_t { eEnter = 0, eLeaf = 1, eLeave = 2 };

    // Starts a walk among the children of the node; false for null.
    virtual bool setRoot(const shared_ptr<IDOMNode>& root) = 0;
    virtual bool getRoot(shared_ptr<IDOMNode>& root) const = 0;
    // A value kept for the reader's user.
    virtual void setFlag(int32_t flag) = 0;
    virtual bool getFlag() const = 0;
    // eEvent with the node and the event; eNotYet while the node being
    // visited is not completed and has no further child yet; eDone once the
    // root was left (or without a root).
    virtual int32_t next(shared_ptr<IDOMNode>& node, int32_t& event) = 0;
    // Takes a completed node out of the tree without disturbing the walk;
    // false (and nothing done) for a node that is not completed. Removing
    // the root ends the walk.
    virtual bool remove(const shared_ptr<IDOMNode>& node) = 0;
};

class IDOMSeqWriter : public virtual IKPLObject {
public:
    // The factory that copies nodes (not counted).
    virtual void setClassFactory(IKPLClassFactory* factory) = 0;
    // Children are added under the node; false for null.
    virtual bool setRoot(const shared_ptr<IDOMNode>& root) = 0;
    virtual bool getRoot(shared_ptr<IDOMNode>& root) const = 0;
    // One event's worth of tree: eEnter appends the node (a copy with
    // copy set) and adds what follows under it; eLeaf appends the node (a
    // copy when copy is set and it has a parent already) completed; eLeave
    // completes the node being filled and goes back to its parent. 0 done,
    // 2 when the node being filled is completed already, -1 without one or
    // when an entered node cannot be copied.
    virtual int32_t write(const shared_ptr<IDOMNode>& node, int32_t event, bool copy) = 0;
};

// A holder of two objects (neither is required).
class IDOM : public virtual IKPLObject {
public:
    // Sets all three to 0.
    virtual void getVersion(int32_t& major, int32_t& minor, int32_t& revision) const = 0;
    // False when there is none.
    virtual bool getFirst(shared_ptr<IKPLObject>& out) const = 0;
    // False (and nothing changed) for null.
    virtual bool setFirst(const shared_ptr<IKPLObject>& object) = 0;
    virtual bool getSecond(shared_ptr<IKPLObject>& out) const = 0;
    virtual bool setSecond(const shared_ptr<IKPLObject>& object) = 0;
};

}  // namespace KPL
