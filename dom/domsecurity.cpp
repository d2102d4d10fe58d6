// The PDF security records, the DOM holder, and the sequential reader and
// writer of DOM trees.
#include "domclassids.h"
#include "domcopy.h"
#include "domsecurity.h"
#include "domseq.h"

namespace KPL {

namespace {

// --- Security records -----------------------------------------------------------

class CDOMStandardPDFSecurityInfo : public IDOMStandardPDFSecurityInfo {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMStandardPDFSecurityInfo>();
    }
    // Both kinds of security record report this ID, so it does not tell them apart.
    CClassID getClassID() const override { return DOMClassID::IDOMPDFSecurityInfo; }
    // Returns what initFromRecord makes of the record, so a caller must check the result before
    // using the getters.
    bool init(const CClassParams& record) override { return initFromRecord(m_data, record); }
    // Security records are not copied: the call reports failure and leaves the caller's pointer
    // untouched.
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    KPLSysString getHandlerName() const override { return "Standard"; }
    int32_t getVersion() const override { return m_data.version; }
    int32_t getKeyLength() const override { return m_data.keyLength; }
    int32_t getRevision() const override { return m_data.revision; }
    KPLSysString getPassword() const override { return m_data.password; }
    bool getEncryptMetadata() const override { return m_data.encryptMetadata; }
    bool hasOwnerAccess() const override { return m_data.ownerAccess; }
    // The signed value is reinterpreted bit for bit, so that callers can test single bits: -4
    // becomes 0xFFFFFFFC.
    uint32_t getPermissions() const override { return uint32_t(m_data.permissions); }

private:
    Data m_data;
};

// Unlike the standard record, this one takes its handler name from the data and derives owner
// access from the permissions: 6 has the bit of value 2 set and grants it, 4 does not.
class CDOMPublicKeyPDFSecurityInfo : public IDOMPublicKeyPDFSecurityInfo {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMPublicKeyPDFSecurityInfo>();
    }
    CClassID getClassID() const override { return DOMClassID::IDOMPDFSecurityInfo; }
    bool init(const CClassParams& record) override { return initFromRecord(m_data, record); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    KPLSysString getHandlerName() const override { return m_data.handlerName; }
    int32_t getVersion() const override { return m_data.version; }
    int32_t getKeyLength() const override { return m_data.keyLength; }
    int32_t getRevision() const override { return m_data.revision; }
    KPLSysString getPassword() const override { return KPLSysString(); }
    bool getEncryptMetadata() const override { return m_data.encryptMetadata; }
    // The recipient's permissions decide: bit 1 is the owner's.
    bool hasOwnerAccess() const override { return (m_data.permissions & 2) != 0; }
    uint32_t getPermissions() const override { return uint32_t(m_data.permissions); }

private:
    Data m_data;
};

// --- The holder -------------------------------------------------------------------

class CDOM : public IDOM {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) { return makeObject<CDOM>(); }
    CClassID getClassID() const override { return DOMClassID::CDOM; }
    // The holder, the reader and the writer take no record and refuse one. They are made empty and
    // filled through their setters.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void getVersion(int32_t& major, int32_t& minor, int32_t& revision) const override {
        major = minor = revision = 0;
    }
    // An empty slot gives false and leaves out as it was, so a caller must test the result and not
    // the pointer.
    bool getFirst(shared_ptr<IKPLObject>& out) const override { return give(m_first, out); }
    bool setFirst(const shared_ptr<IKPLObject>& object) override { return take(m_first, object); }
    bool getSecond(shared_ptr<IKPLObject>& out) const override { return give(m_second, out); }
    bool setSecond(const shared_ptr<IKPLObject>& object) override { return take(m_second, object); }

private:
    static bool give(const shared_ptr<IKPLObject>& held, shared_ptr<IKPLObject>& out) {
        if (!held) return false;
        out = held;
        return true;
    }
    // Null is refused, so a filled slot can be given another object but not emptied.
    static bool take(shared_ptr<IKPLObject>& held, const shared_ptr<IKPLObject>& object) {
        if (!object) return false;
        held = object;
        return true;
    }

    shared_ptr<IKPLObject> m_first, m_second;
};

// --- Sequential reader ------------------------------------------------------------

class CDOMSeqReader : public IDOMSeqReader {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMSeqReader>();
    }
    CClassID getClassID() const override { return DOMClassID::CDOMSeqReader; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // Starts the walk over. Between calls m_current is the node whose children are being walked
    // and m_last the child reported last, with null meaning that none has been yet.
    bool setRoot(const shared_ptr<IDOMNode>& root) override {
        if (!root) return false;
        m_root = root;
        m_current = root;
        m_last = nullptr;
        return true;
    }
    // Succeeds even before setRoot, giving null.
    bool getRoot(shared_ptr<IDOMNode>& root) const override {
        root = m_root;
        return true;
    }
    void setFlag(int32_t flag) override { m_flag = flag; }
    // Just the low byte counts: 1 reads as true, 256 as false.
    bool getFlag() const override { return (m_flag & 0xFF) != 0; }

    // Gives one step of a depth-first walk that may run while the tree is still being built. For a
    // root holding a finished leaf A and a node B with a finished leaf C, the events are leaf A,
    // enter B, leaf C, leave B, leave root, then eDone. The root is left but not entered.
    int32_t next(shared_ptr<IDOMNode>& node, int32_t& event) override {
        // The second test is for a root that has a parent of its own: after the root is left
        // m_current is that parent, and the walk would otherwise run on outside the root.
        if (!m_current || (m_last && m_last == m_root)) return eDone;
        // The completed flag is read before the links it vouches for: once a
        // node is seen completed, a missing next child means there is none.
        const bool currentDone = m_current->isCompleted();
        shared_ptr<IDOMNode> child = m_current->getNextChild(m_last);
        if (child) {
            // Read before hasChildren for the same reason as above. A node without children that
            // is not yet completed may still get some, so it is entered and not reported as a
            // leaf.
            const bool childDone = child->isCompleted();
            node = child;
            if (childDone && !child->hasChildren()) {
                m_last = std::move(child);
                event = eLeaf;
            } else {
                m_current = std::move(child);
                m_last = nullptr;
                event = eEnter;
            }
            return eEvent;
        }
        // Nothing has moved, so the caller can repeat the call once the tree has grown. The node
        // and event arguments are not set.
        if (!currentDone) return eNotYet;
        node = m_current;
        event = eLeave;
        m_last = m_current;
        // Leaving the root makes it the last node, which ends the walk.
        m_current = m_current->getParent();
        return eEvent;
    }

    // Takes a completed node out of the tree without losing the place of the walk.
    bool remove(const shared_ptr<IDOMNode>& node) override {
        if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "dom\\domnode", __LINE__);
        if (!node->isCompleted() || !m_current) return false;
        if (node == m_root) {
            // Nothing of the walk is left.
            m_current = nullptr;
            // The tree itself is left whole; the next call to next gives eDone.
            m_last = nullptr;
            return true;
        }
        if (node == m_last) {
            // With children A, B and C and B just reported, removing B steps back to A, so C comes
            // next. Removing the first child leaves null, and the walk takes up the new first
            // child.
            m_last = node->getPreviousSibling();
        } else if (node == m_current || (m_current && node->isAncestorOf(m_current))) {
            // The walk stands inside the removed part, so it moves out to the parent and goes on
            // with the sibling that follows. No leave events come for the nodes abandoned. Both
            // links are read before the node is extracted, while they still hold.
            m_current = node->getParent();
            m_last = node->getPreviousSibling();
        }
        if (m_current) m_current->extractChild(node);
        return true;
    }

private:
    shared_ptr<IDOMNode> m_root, m_current, m_last;
    int32_t m_flag = 0;
};

// --- Sequential writer -------------------------------------------------------------

class CDOMSeqWriter : public IDOMSeqWriter {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMSeqWriter>();
    }
    CClassID getClassID() const override { return DOMClassID::CDOMSeqWriter; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // Needed for writing with copy set; without a factory copyOf gives null. The factory has to
    // outlive its use here.
    void setClassFactory(IKPLClassFactory* factory) override { m_factory = factory; }
    bool setRoot(const shared_ptr<IDOMNode>& root) override {
        if (!root) return false;
        m_root = root;
        m_current = root;
        return true;
    }
    bool getRoot(shared_ptr<IDOMNode>& root) const override {
        root = m_root;
        return true;
    }

    // Takes the events as the reader gives them and builds the tree below m_current. Returns 0
    // when the event was handled, 2 when the current node is already completed, and -1 when there
    // is no current node or no node to enter.
    int32_t write(const shared_ptr<IDOMNode>& node, int32_t event, bool copy) override {
        if (!m_current) return -1;
        // Nothing may be added to a completed node, since a reader takes its missing next child to
        // mean that there is none.
        if (m_current->isCompleted()) return 2;
        switch (event) {
        case IDOMSeqReader::eEnter: {
            shared_ptr<IDOMNode> entered = copy ? copyOf(node) : node;
            if (!entered) return -1;
            m_current->appendChild(entered);
            // Later events go below the new node until its eLeave.
            m_current = std::move(entered);
            break;
        }
        case IDOMSeqReader::eLeaf: {
            if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "dom\\domnode", __LINE__);
            shared_ptr<IDOMNode> leaf = node;
            // A node without a parent belongs to no tree and can be linked directly; one that has
            // a parent is copied, so that it stays where it is.
            if (copy && node->getParent()) {
                leaf = copyOf(node);
                if (!leaf) return 0;  // nothing to add
            }
            // Completed before it is linked: a reader never sees it growing.
            leaf->setCompleted();
            m_current->appendChild(leaf);
            break;
        }
        case IDOMSeqReader::eLeave:
            // The node argument is not looked at here: m_current is what gets closed. The reader's
            // last event, leaving its root, closes the root of this tree too, after which
            // m_current is the root's parent, if any.
            m_current->setCompleted();
            m_current = m_current->getParent();
            break;
        default:
            break;
        }
        return 0;
    }

private:
    shared_ptr<IDOMNode> copyOf(const shared_ptr<IDOMNode>& node) const {
        if (!node || !m_factory) return nullptr;
        shared_ptr<IKPLObject> made;
        if (!node->clone(made, m_factory)) return nullptr;
        return objectCast<IDOMNode>(std::move(made));
    }

    shared_ptr<IDOMNode> m_root, m_current;
    IKPLClassFactory* m_factory = nullptr;  // not counted
};

}  // namespace

void registerDOMSupportClasses(IKPLClassFactory* factory) {
    // The shared ID makes the standard record; the public-key record has to be asked for by its
    // own ID.
    factory->registerClass(DOMClassID::IDOMPDFSecurityInfo, &CDOMStandardPDFSecurityInfo::createObject);
    factory->registerClass(DOMClassID::CDOMPublicKeyPDFSecurityInfo, &CDOMPublicKeyPDFSecurityInfo::createObject);
    factory->registerClass(DOMClassID::CDOM, &CDOM::createObject);
    factory->registerClass(DOMClassID::CDOMSeqReader, &CDOMSeqReader::createObject);
    factory->registerClass(DOMClassID::CDOMSeqWriter, &CDOMSeqWriter::createObject);
}

}  // namespace KPL
