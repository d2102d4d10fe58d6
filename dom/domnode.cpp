// The bodies shared by every node class, and the node module's free functions.
#include <mutex>
#include <unordered_set>
#include <vector>

#include "dombounds.h"
#include "dombrush.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domnodesingle.h"
#include "dompath.h"
#include "domutil.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domnode";

// The lines the walk, the listeners and the rendering-intent setter report
// their errors at, whatever this file's layout: error texts carry them.
constexpr int kWalkNoCallbackLine = 825, kWalkNullNodeLine = 845, kWalkPathCastLine = 865,
              kWalkGlyphsCastLine = 876, kWalkGroupCastLine = 887, kWalkFormInstanceCastLine = 896,
              kWalkCharPathCastLine = 945, kAddListenerLine = 1062, kRemoveListenerLine = 1074,
              kRenderingIntentLine = 1152;

// Takes the line as an argument because __LINE__ used in here would give the same number for every
// caller.
[[noreturn]] void failNode(int line, const char* message) { domFail(KPL_ERR_NODE_EDIT, kPlace, line, message); }

// --- Teardown -----------------------------------------------------------------
// A node releases its children one at a time from the front, so a sibling chain
// never nests. Nesting along the depth of a tree is cut off too: past a fixed
// number of nested teardowns on a thread, a node hands its child chain (still
// linked through the next-sibling references) to a per-thread list, which the
// innermost teardown below the limit releases, depth first, in a loop before
// it returns.
constexpr int kMaxNestedTeardowns = 32;
// Counted per thread, since the limit protects a thread's own call stack.
thread_local int t_teardownDepth = 0;
thread_local std::vector<IDOMNode*>* t_pending = nullptr;  // each entry holds one reference

// The list does not exist until something is put aside, and null then counts as empty.
size_t pendingSize() noexcept { return t_pending ? t_pending->size() : 0; }

// Takes over the one reference the caller gave up with detach(). Being noexcept, it ends the
// program if the list cannot grow.
void pushPending(IDOMNode* chain) noexcept {
    if (!t_pending) {
        t_pending = new std::vector<IDOMNode*>();
        t_pending->reserve(64);
    }
    t_pending->push_back(chain);
}

// Entries below base were put there by teardowns further out and are theirs to release. With base
// 3 and five entries, this stops once three are left.
void drainPending(size_t base) noexcept {
    while (pendingSize() > base) {
        // attach() takes over the reference the list held, so removing the raw pointer afterwards
        // needs no release.
        shared_ptr<IDOMNode> head = shared_ptr<IDOMNode>::attach(t_pending->back());
        t_pending->pop_back();
        shared_ptr<IDOMNode> next = head->getNextSibling();
        if (next) {
            // The head is cut off from its siblings before it goes, or its own teardown would find
            // them and put them aside a second time. The rest of the chain is pushed first, so the
            // head's children land above it and are released before it.
            head->setNextSibling(nullptr);
            next->setPreviousSibling(nullptr);
            pushPending(next.detach());
        }
        head.reset();  // may push the head's own children, which come next
    }
}

}  // namespace

// Runs down what a dying node owns: listeners are told first, while the children are still linked,
// then children, properties and any next sibling are let go. In a chain of 1000 nested groups,
// teardowns 1 to 32 nest, the 33rd puts its children aside, and the 32nd releases them level by
// level, so the call depth stays at 33.
void CDOMNodeState::teardown(IDOMNode* self) noexcept {
    if (m_listeners) {
        for (const auto& l : *m_listeners) l.first(self, l.second);
        m_listeners.reset();
    }
    ++t_teardownDepth;
    // Remembers how much was already waiting, so that this call drains only what was added below
    // it.
    const size_t base = pendingSize();
    const bool nest = t_teardownDepth <= kMaxNestedTeardowns;
    if (nest) {
        while (m_firstChild) {
            // Taken before the links are cut, because the first child holds the only owning link
            // to the rest of the chain.
            shared_ptr<IDOMNode> next = m_firstChild->getNextSibling();
            m_firstChild->setNextSibling(nullptr);
            m_firstChild->setParent(nullptr);
            if (next) next->setPreviousSibling(nullptr);
            m_firstChild = std::move(next);  // the old first child goes here
            // Done after each child, so subtrees put aside do not pile up across a long row of
            // siblings.
            drainPending(base);
        }
    } else if (m_firstChild) {
        // The parent is about to disappear, so every child must stop pointing at it now. The
        // sibling links stay, as they hold the chain together until drainPending takes it apart.
        for (IDOMNode* c = m_firstChild.get(); c; c = c->getNextSibling().get()) c->setParent(nullptr);
        pushPending(m_firstChild.detach());
    }
    m_lastChild = nullptr;
    m_properties.reset();  // may release nodes too, whose children may be put aside
    if (m_nextSibling) {
        // Only a chain built without a parent gets here; it is released the same way.
        m_nextSibling->setPreviousSibling(nullptr);
        pushPending(m_nextSibling.detach());
    }
    // Whatever was put aside below this teardown goes before it returns.
    if (nest) drainPending(base);
    // The outermost teardown frees the list. It is a plain pointer in thread storage, so nothing
    // would delete it when the thread ends.
    if (--t_teardownDepth == 0 && t_pending && t_pending->empty()) {
        delete t_pending;
        t_pending = nullptr;
    }
}

// --- Properties ---------------------------------------------------------------

bool CDOMNodeState::getProperty(std::string_view name, PValue& value) const {
    if (!m_properties) return false;
    return m_properties->get(name, value);
}

void CDOMNodeState::setProperty(std::string_view name, const PValue& value) {
    // The table is made on the first write, so nodes without properties do not pay for one.
    if (!m_properties) m_properties = std::make_unique<CKPLNodeProperties>();
    m_properties->set(name, value);
}

void CDOMNodeState::removeProperty(std::string_view name) {
    if (m_properties) m_properties->remove(name);
}

shared_ptr<IInputEnumRC<KPLSysString>> CDOMNodeState::enumerateProperties() const {
    // Null stands for a node that never had a property; copyNodeProperties tests for it.
    if (!m_properties) return nullptr;
    return m_properties->createEnumerator();
}

// Merges instead of replacing: properties this node has and the source lacks are kept.
bool CDOMNodeState::copyNodeProperties(const IDOMNode* source) {
    if (!source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (shared_ptr<IInputEnumRC<KPLSysString>> names = source->enumerateProperties()) {
        KPLSysString name;
        PValue value;
        // Values are replaced in place, so copying from this node itself is safe.
        while (names->getNext(&name))
            if (source->getProperty(name, value)) setProperty(name, value);
    }
    const auto* flags = dynamic_cast<const CDOMNodeFlags*>(source->getFlags());
    // The whole word is copied and bit 0, the completed mark, is then cleared. Otherwise a copy of
    // a completed node would refuse new children in insertAfter.
    if (flags && flags != &m_flags) m_flags.setWord(flags->getWord());
    m_flags.setBit(0, false);
    m_userValue = source->getUserValue();
    return true;
}

// --- Links and editing --------------------------------------------------------

shared_ptr<IDOMNode> CDOMNodeState::getNextChild(const shared_ptr<IDOMNode>& child) const {
    // A null child asks for the first one, so a loop can start from null and ends when null comes
    // back.
    return child ? child->getNextSibling() : m_firstChild.load();
}

shared_ptr<IDOMNode> CDOMNodeState::getPreviousChild(const shared_ptr<IDOMNode>& child) const {
    // The mirror of getNextChild: null asks for the last child. m_lastChild owns nothing, so a
    // reference is taken for the caller.
    return child ? child->getPreviousSibling() : shared_ptr<IDOMNode>(m_lastChild);
}

void CDOMNodeState::insertAfter(IDOMNode* self, const shared_ptr<IDOMNode>& previous,
                                const shared_ptr<IDOMNode>& child, bool checkCompleted) {
    // All the tests come before the first link is changed, so a refused insertion leaves both
    // nodes as they were.
    if (checkCompleted && m_flags.getFlag(0)) failNode(__LINE__, "Attempt to add child node to completed node");
    if (!child) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // A node can be in one place only; to move it, extract it from its old parent first.
    if (child->getParent()) failNode(__LINE__, "Attempting to insert a child node that already has a parent");
    if (child.get() == self) failNode(__LINE__, "Attempting to add a node to itself");
    // The root of this node's tree would close a cycle (and leak it); a node
    // without children cannot be anyone's ancestor, so appending leaves stays O(1).
    if (self && child->hasChildren() && child->isAncestorOf(shared_ptr<IDOMNode>(self)))
        failNode(__LINE__, "Attempting to add a node to itself");
    // A null previous means the front of the list. Any other must be a child of this node, because
    // the new neighbours are taken from its links.
    if (previous && previous->getParent().get() != self)
        failNode(__LINE__, "Previous sibling's parent is not the target node");

    // With children A and C, inserting B after A makes C the follower. B then points to both, A's
    // next becomes B and C's previous becomes B. A null follower means the new child is the last.
    shared_ptr<IDOMNode> follower = previous ? previous->getNextSibling() : m_firstChild.load();
    // The child is in place before the link to it is stored: a reader on
    // another thread that follows the link finds its parent and siblings set.
    child->setParent(self);
    child->setPreviousSibling(previous.get());
    child->setNextSibling(follower);
    if (previous)
        previous->setNextSibling(child);
    else
        m_firstChild = child;
    if (follower)
        follower->setPreviousSibling(child.get());
    else
        m_lastChild = child.get();
}

// Removes the given child or, when it is null, the first one, and returns null if there are no
// children. The node comes back without parent or siblings, ready to be inserted elsewhere.
shared_ptr<IDOMNode> CDOMNodeState::extractChild(IDOMNode* self, const shared_ptr<IDOMNode>& child) {
    if (child) {
        if (child->getParent().get() != self)
            failNode(__LINE__, "Attempted to extract a child from a node that is not its parent");
        // Holds a reference of its own, since the links that keep the following siblings alive are
        // about to change.
        shared_ptr<IDOMNode> next = child->getNextSibling();
        IDOMNode* prev = child->getPreviousSibling().get();  // kept alive by its own predecessor
        // First and last are tested separately because an only child is both: next and prev are
        // then null and the list becomes empty.
        if (m_firstChild == child) m_firstChild = next;
        if (m_lastChild == child.get()) m_lastChild = prev;
        if (next) next->setPreviousSibling(prev);
        if (prev) prev->setNextSibling(next);
        child->setParent(nullptr);
        child->setNextSibling(nullptr);
        child->setPreviousSibling(nullptr);
        return child;
    }
    if (!m_firstChild) return nullptr;
    // Keeps the node alive once m_firstChild has moved on.
    shared_ptr<IDOMNode> old = m_firstChild.load();
    shared_ptr<IDOMNode> next = old->getNextSibling();
    // The previous link needs no clearing here, as a first child has none.
    old->setParent(nullptr);
    old->setNextSibling(nullptr);
    m_firstChild = next;
    if (next)
        next->setPreviousSibling(nullptr);
    else
        m_lastChild = nullptr;
    return old;
}

void CDOMNodeState::replaceChild(IDOMNode* self, const shared_ptr<IDOMNode>& oldChild,
                                 const shared_ptr<IDOMNode>& newChild) {
    if (!oldChild || !newChild) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (oldChild->getParent().get() != self)
        failNode(__LINE__, "Attempted to extract a child from a node that is not its parent");
    // Tested before the parent check, which would otherwise refuse a node that replaces itself.
    if (newChild == oldChild) return;
    if (newChild->getParent()) failNode(__LINE__, "Attempting to insert a child node that already has a parent");
    if (newChild.get() == self ||
        (self && newChild->hasChildren() && newChild->isAncestorOf(shared_ptr<IDOMNode>(self))))
        failNode(__LINE__, "Attempting to add a node to itself");

    // The caller's reference may be one that the links below overwrite, so the old child is held
    // here until its own links have been cleared.
    shared_ptr<IDOMNode> keep = oldChild;
    IDOMNode* prev = oldChild->getPreviousSibling().get();
    shared_ptr<IDOMNode> next = oldChild->getNextSibling();
    // The new child takes over the exact position. With A, B, C and B replaced by X, A's next and
    // C's previous become X; at either end the first or last pointer moves instead.
    if (m_firstChild == oldChild) m_firstChild = newChild;
    if (m_lastChild == oldChild.get()) m_lastChild = newChild.get();
    newChild->setPreviousSibling(prev);
    if (prev) prev->setNextSibling(newChild);
    newChild->setNextSibling(next);
    if (next) next->setPreviousSibling(newChild.get());
    newChild->setParent(self);
    oldChild->setParent(nullptr);
    oldChild->setNextSibling(nullptr);
    oldChild->setPreviousSibling(nullptr);
}

bool CDOMNodeState::isAncestorOf(const IDOMNode* self, const shared_ptr<IDOMNode>& node) const {
    if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // Climbs from the node towards the root, so the cost depends on depth and not on the size of
    // the tree. It starts at the parent, so a node is not its own ancestor.
    for (shared_ptr<IDOMNode> p = node->getParent(); p; p = p->getParent())
        if (p.get() == self) return true;
    return false;
}

// --- Listeners ----------------------------------------------------------------

void CDOMNodeState::addListener(DOMNodeListener callback, void* context) {
    if (!callback) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, kAddListenerLine);
    CKPLSpinLockGuard guard(m_listenerLock);
    if (!m_listeners) m_listeners = std::make_unique<ListenerList>();
    // The same pair may be added more than once and is then called that many times.
    m_listeners->emplace_back(callback, context);
}

void CDOMNodeState::removeListener(DOMNodeListener callback, void* context) {
    if (!callback) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, kRemoveListenerLine);
    CKPLSpinLockGuard guard(m_listenerLock);
    if (!m_listeners) return;
    // Removes every entry that matches both callback and context, so one call undoes repeated
    // additions of the same pair.
    m_listeners->remove_if([&](const auto& l) { return l.first == callback && l.second == context; });
    // An empty list is dropped, so teardown sees the same null as for a node that never had
    // listeners.
    if (m_listeners->empty()) m_listeners.reset();
}

// --- Tree-wide operations -----------------------------------------------------

shared_ptr<IDOMNode> cloneNodeOf(const IDOMNode* node, IKPLClassFactory* factory) {
    shared_ptr<IKPLObject> out;
    // Failure is reported as an error in either form, a false result or a null object, so callers
    // never need to test the copy.
    if (!node->clone(out, factory) || !out) failNode(__LINE__, "Failed to clone this node");
    shared_ptr<IDOMNode> copy = objectCast<IDOMNode>(std::move(out));
    if (!copy) failNode(__LINE__, "Failed to clone this node");
    return copy;
}

// Copies node by node with its own stack, so the depth of the tree does not use up the call stack.
// It adds the children itself and therefore relies on clone() giving a node without any.
shared_ptr<IDOMNode> cloneDeepOf(const IDOMNode* node, IKPLClassFactory* factory) {
    shared_ptr<IDOMNode> root = cloneNodeOf(node, factory);
    struct Frame {
        shared_ptr<IDOMNode> source;  // the next source child to copy
        shared_ptr<IDOMNode> target;  // the copy that receives it
    };
    std::vector<Frame> stack;
    stack.push_back({node->getFirstChild(), root});
    while (!stack.empty()) {
        if (!stack.back().source) {
            stack.pop_back();
            continue;
        }
        shared_ptr<IDOMNode> source = stack.back().source;
        // Moved on before anything is pushed: growing the vector may relocate the frames, so no
        // reference to the top is kept.
        stack.back().source = source->getNextSibling();
        shared_ptr<IDOMNode> copy = cloneNodeOf(source.get(), factory);
        // Siblings are taken in order and each copy goes to the end, so the order of the source is
        // preserved.
        stack.back().target->appendChild(copy);
        shared_ptr<IDOMNode> first = source->getFirstChild();
        // Leaves add no frame, and the stack stays as deep as the current branch.
        if (first) stack.push_back({std::move(first), std::move(copy)});
    }
    return root;
}

void setCompletedRecursiveOf(IDOMNode* node, bool completed) {
    // Children before their parents: a reader that sees a completed node finds
    // its whole subtree completed.
    auto apply = [completed](IDOMNode* n) {
        // Setting goes through the node's own setCompleted, while clearing writes bit 0 directly.
        // A node whose flags are of another class is left unchanged when clearing.
        if (completed) {
            n->setCompleted();
        } else if (auto* flags = dynamic_cast<CDOMNodeFlags*>(n->getFlags())) {
            flags->setBit(0, false);
        }
    };
    struct Frame {
        shared_ptr<IDOMNode> node;
        shared_ptr<IDOMNode> nextChild;
    };
    std::vector<Frame> stack;
    stack.push_back({shared_ptr<IDOMNode>(node), node->getFirstChild()});
    while (!stack.empty()) {
        if (stack.back().nextChild) {
            shared_ptr<IDOMNode> c = stack.back().nextChild;
            // Advanced first, because the push below may move the frame this refers to.
            stack.back().nextChild = c->getNextSibling();
            shared_ptr<IDOMNode> first = c->getFirstChild();
            stack.push_back({std::move(c), std::move(first)});
        } else {
            // Reached once no child is left to enter, which gives the order described above. For a
            // root with child A and grandchild A1, the order is A1, A, root.
            apply(stack.back().node.get());
            stack.pop_back();
        }
    }
}

void findChildrenOfTypeOf(const IDOMNode* node, int32_t type, DOMNodeVector& result, bool followForms) {
    struct Level {
        shared_ptr<IDOMNode> next;  // the next child to test
        const void* form;           // the form searched at this level, if any
    };
    std::vector<Level> cursors;
    // The forms being searched on the way down: content that draws its own form
    // again would otherwise be searched without end.
    std::unordered_set<const void*> openForms;
    // Opens a node's content as a new level. The starting node and the forms themselves are not
    // tested for the type, just what lies below them.
    auto descend = [&](const IDOMNode* n) {
        if (n->getNodeType() == eDOMFormInstanceNode) {
            // An instance is searched through its form only, never through children.
            if (!followForms) return;
            const auto* instance = dynamic_cast<const IDOMFormInstance*>(n);
            shared_ptr<IDOMForm> form = instance ? instance->getForm() : nullptr;
            if (!form) return;
            // A cast to void gives the address of the complete object, so a form compares equal
            // whichever interface it was reached through.
            const void* id = dynamic_cast<const void*>(form.get());
            // Skips only a form that is still open further up. Two instances side by side both
            // search it, so its nodes are then reported twice.
            if (openForms.insert(id).second) cursors.push_back({form->getFirstChild(), id});
            return;
        }
        cursors.push_back({n->getFirstChild(), nullptr});
    };
    descend(node);
    while (!cursors.empty()) {
        if (!cursors.back().next) {
            // The form is closed when its level ends, so a later instance can search it again.
            if (cursors.back().form) openForms.erase(cursors.back().form);
            cursors.pop_back();
            continue;
        }
        shared_ptr<IDOMNode> c = cursors.back().next;
        cursors.back().next = c->getNextSibling();
        // Added before its content is searched, so a parent precedes its descendants. Matches are
        // appended to whatever result already holds.
        if (c->getNodeType() == type) result.push_back(c);
        descend(c.get());
    }
}

namespace {

// One step of a walk, kept on an explicit stack in the order a recursive walk
// would take them.
struct WalkItem {
    enum Kind { kNode, kBrush, kChildren, kNextChild, kForm, kCharPath } kind;
    shared_ptr<IDOMNode> node;
    shared_ptr<IDOMBrush> brush;
    bool brushes;
    bool forms;
};

// Gives the address of the complete object, so one object has one key however it was reached.
const void* identity(const IRCObject* o) { return dynamic_cast<const void*>(o); }

}  // namespace

namespace {

// Takes the last item pushed and pushes what it leads to, so whatever must come first is pushed
// last. The walk ends with false as soon as the callback returns false, and the remaining items
// are dropped.
bool runWalk(std::vector<WalkItem>& stack, DOMNodeWalkCallback callback, void* userData) {
    std::unordered_set<const void*> visited;  // forms and brush contents, once per walk

    while (!stack.empty()) {
        WalkItem item = std::move(stack.back());
        stack.pop_back();
        switch (item.kind) {
            case WalkItem::kNode: {
                IDOMNode* n = item.node.get();
                if (!n) throwKPLError(KPL_ERR_DOM_NULL_NODE, kPlace, kWalkNullNodeLine);
                // A node is reported before anything it contains or paints with.
                if (!callback(userData, item.node)) return false;
                // Pushed in reverse: brushes, then the form, then the char-path
                // content, then the children.
                stack.push_back({WalkItem::kChildren, item.node, nullptr, item.brushes, item.forms});
                // Pushed for every node; the type is tested when the item is taken off again.
                stack.push_back({WalkItem::kCharPath, item.node, nullptr, item.brushes, item.forms});
                if (item.forms) stack.push_back({WalkItem::kForm, item.node, nullptr, item.brushes, item.forms});
                if (item.brushes) {
                    shared_ptr<IDOMBrush> found[3];  // fill, stroke, opacity mask
                    switch (n->getNodeType()) {
                        case eDOMTransparencyGroupNode:
                        case eDOMCanvasNode: {
                            auto* g = dynamic_cast<IDOMTransparencyGroup*>(n);
                            if (!g) throwKPLError(KPL_ERR_UNDEFINED, kPlace, kWalkGroupCastLine);
                            found[2] = g->getSoftMask();
                            break;
                        }
                        case eDOMGlyphsNode: {
                            auto* g = dynamic_cast<IDOMGlyphs*>(n);
                            if (!g) throwKPLError(KPL_ERR_UNDEFINED, kPlace, kWalkGlyphsCastLine);
                            found[0] = g->getFill();
                            found[2] = g->getOpacityMask();
                            break;
                        }
                        case eDOMPathNode: {
                            auto* p = dynamic_cast<IDOMPathNode*>(n);
                            if (!p) throwKPLError(KPL_ERR_UNDEFINED, kPlace, kWalkPathCastLine);
                            found[0] = p->getFill();
                            found[1] = p->getStroke();
                            found[2] = p->getOpacityMask();
                            break;
                        }
                        case eDOMFormInstanceNode: {
                            auto* fi = dynamic_cast<IDOMFormInstance*>(n);
                            if (!fi) throwKPLError(KPL_ERR_UNDEFINED, kPlace, kWalkFormInstanceCastLine);
                            found[2] = fi->getSoftMask();
                            break;
                        }
                        default:
                            break;
                    }
                    // Goes backwards so that the fill is taken off first, then the stroke, then
                    // the mask.
                    for (int i = 2; i >= 0; --i)
                        if (found[i]) stack.push_back({WalkItem::kBrush, nullptr, found[i], true, item.forms});
                }
                break;
            }
            case WalkItem::kBrush: {
                IDOMBrush* b = item.brush.get();
                const int32_t type = b->getBrushType();
                if (type == eDOMMaskedBrush) {
                    auto* masked = dynamic_cast<IDOMMaskedBrush*>(b);
                    if (!masked) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                    // A masked brush only wraps another one, so the walk passes to the inner brush
                    // without recording the wrapper. Repeats are caught at the inner brush.
                    if (shared_ptr<IDOMBrush> inner = masked->getSubBrush())
                        stack.push_back({WalkItem::kBrush, nullptr, std::move(inner), true, item.forms});
                } else if (type == eDOMVisualBrush || type == eDOMSoftMaskBrush || type == eDOMTilingPatternBrush) {
                    // A pattern shared by a hundred paths has its content walked once, and a
                    // pattern that paints with itself comes to an end here.
                    if (!visited.insert(identity(b)).second) break;
                    shared_ptr<IDOMNode> content;
                    if (type == eDOMVisualBrush) {
                        auto* v = dynamic_cast<IDOMVisualBrush*>(b);
                        if (!v) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                        content = v->getVisual();
                    } else if (type == eDOMSoftMaskBrush) {
                        auto* s = dynamic_cast<IDOMSoftMaskBrush*>(b);
                        if (!s) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                        content = s->getGroup();
                    } else {
                        auto* t = dynamic_cast<IDOMTilingPatternBrush*>(b);
                        if (!t) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                        content = t->getVisual();
                    }
                    // The content is treated as an ordinary node, so the callback sees it too. A
                    // brush with no content ends the walk with the null-node error.
                    stack.push_back({WalkItem::kNode, std::move(content), nullptr, true, item.forms});
                }
                break;
            }
            case WalkItem::kForm: {
                if (item.node->getNodeType() != eDOMFormInstanceNode) break;
                auto* fi = dynamic_cast<IDOMFormInstance*>(item.node.get());
                if (!fi) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                shared_ptr<IDOMForm> form = fi->getForm();
                // The form itself is handed to the callback before its children. Unlike in
                // findChildrenOfTypeOf, further instances of the same form do not repeat it.
                if (form && visited.insert(identity(form.get())).second)
                    stack.push_back({WalkItem::kNode, std::move(form), nullptr, item.brushes, item.forms});
                break;
            }
            case WalkItem::kCharPath: {
                if (item.node->getNodeType() != eDOMCharPathGroupNode) break;
                auto* cp = dynamic_cast<IDOMCharPathGroup*>(item.node.get());
                if (!cp) throwKPLError(KPL_ERR_UNDEFINED, kPlace, kWalkCharPathCastLine);
                // Once per walk, as forms: content that holds the group again ends there.
                shared_ptr<IDOMNode> clipped = cp->getClippedContent();
                if (clipped && visited.insert(identity(clipped.get())).second)
                    stack.push_back({WalkItem::kNode, std::move(clipped), nullptr, item.brushes, item.forms});
                shared_ptr<IDOMNode> stroke = cp->getStrokePaths();
                // Pushed after the clipped content and therefore walked before it.
                if (stroke && visited.insert(identity(stroke.get())).second)
                    stack.push_back({WalkItem::kNode, std::move(stroke), nullptr, item.brushes, item.forms});
                break;
            }
            case WalkItem::kChildren:
                // The first child is read only now, after the callback and the other content, so
                // children the callback added or removed are taken into account.
                stack.push_back({WalkItem::kNextChild, item.node->getFirstChild(), nullptr, item.brushes, item.forms});
                break;
            case WalkItem::kNextChild: {
                if (!item.node) break;
                // The next sibling is taken before the child is visited, so a
                // callback may detach the child it is given.
                shared_ptr<IDOMNode> next = item.node->getNextSibling();
                // The sibling goes underneath and the child on top, so the child's whole subtree
                // is finished first. Each open level keeps one waiting sibling instead of the full
                // list.
                stack.push_back({WalkItem::kNextChild, std::move(next), nullptr, item.brushes, item.forms});
                stack.push_back({WalkItem::kNode, std::move(item.node), nullptr, item.brushes, item.forms});
                break;
            }
        }
    }
    return true;
}

}  // namespace

bool walkTreeOf(IDOMNode* start, DOMNodeWalkCallback callback, void* userData, bool visitBrushes, bool visitForms) {
    if (!callback) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, kWalkNoCallbackLine);
    std::vector<WalkItem> stack;
    // The start node is reported as well. A null start is not tested here; runWalk raises the
    // null-node error for it.
    stack.push_back({WalkItem::kNode, shared_ptr<IDOMNode>(start), nullptr, visitBrushes, visitForms});
    return runWalk(stack, callback, userData);
}

// --- Free functions of the node module ----------------------------------------

CTransformMatrix<double> getNodeToPageTransform(const IDOMNode* node) {
    if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    CTransformMatrix<double> m;
    // Starts at the parent, so the node's own transform is not part of the result. Groups are
    // multiplied in from the inside out: for a node in A, which is in B, A is applied first and
    // then B.
    for (shared_ptr<IDOMNode> p = node->getParent(); p; p = p->getParent()) {
        // Ancestors that are neither groups nor pages are passed over. The climb ends at the page,
        // or at the root when the tree is not on one.
        if (auto* g = dynamic_cast<const IDOMGroup*>(p.get()))
            m = CTransformMatrix<double>::product(m, g->getTransform());
        else if (p->getNodeType() == eDOMFixedPageNode)
            break;
    }
    return m;
}

namespace {

int32_t getRangedProperty(const IDOMNode* node, std::string_view name, int32_t maximum, const char* formatText,
                          const char* valueText) {
    if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    PValue v;
    // -1 means not set and is not an error. A wrong type or a value outside 0 to maximum is one,
    // as any code can write the property through setProperty.
    if (!node->getProperty(name, v)) return -1;
    if (v.getTag() != PValue::kInt) domFail(KPL_ERR_GENERAL, kPlace, __LINE__, formatText);
    const int32_t i = v.getInt();
    if (i < 0 || i > maximum) domFail(KPL_ERR_GENERAL, kPlace, __LINE__, valueText);
    return i;
}

void setIntProperty(IDOMNode* node, std::string_view name, int32_t value) {
    if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // Mirrors the getter, so writing back a -1 that was read leaves the property unset instead of
    // storing it.
    if (value == -1)
        node->removeProperty(name);
    else
        node->setProperty(name, PValue(value));
}

}  // namespace

int32_t getNodeRenderingIntent(const IDOMNode* node) {
    return getRangedProperty(node, DOMNames::RenderingIntent, 3,
                             "Internal Error: Unexpected format for RenderingIntent property",
                             "Internal Error: Unexpected value for RenderingIntent property");
}

void setRenderingIntentProperty(IDOMNode* node, int32_t intent) {
    // Tested here ahead of setIntProperty, so that the error carries this setter's own fixed
    // position.
    if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, kRenderingIntentLine);
    setIntProperty(node, DOMNames::RenderingIntent, intent);
}

void setNodeRenderingIntent(IDOMNode* node, int32_t intent) { setRenderingIntentProperty(node, intent); }

int32_t getNodeBlackPointCompensation(const IDOMNode* node) {
    return getRangedProperty(node, DOMNames::BlackPointCompensation, 2,
                             "Internal Error: Unexpected format for BlackPointComppensation property",
                             "Internal Error: Unexpected value for BlackPointComppensation property");
}

void setNodeBlackPointCompensation(IDOMNode* node, int32_t value) {
    setIntProperty(node, DOMNames::BlackPointCompensation, value);
}

// Gathers from the bottom up on an explicit stack: each level unites its children's rectangles,
// and a finished level passes its result to the one below. A group in a group thus costs a stack
// entry and not a nested call.
RectTmpl<double> getChildrenBounds(const IDOMNode* node) {
    if (!node) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // One level per group being gathered: a child whose bounds are its own
    // children's is descended into here, not through its getBounds.
    struct Level {
        // Declared before the lock on purpose: members are destroyed in reverse, so the lock is
        // released while the node that provides it is still alive.
        shared_ptr<IDOMNode> node;       // keeps finish alive
        const IDOMChildBounds* finish;   // null for the node asked about
        shared_ptr<IDOMNode> next;       // the next child to gather
        RectTmpl<double> children;
        // The node's own lock, held while its children are gathered, as its
        // getBounds would hold it.
        std::unique_lock<CKPLCriticalSection> held;
    };
    std::vector<Level> levels;
    // The bottom level stands for the node asked about and takes no lock. Without children its
    // rectangle stays empty.
    levels.push_back({nullptr, nullptr, node->getFirstChild(), RectTmpl<double>::emptyRect(), {}});
    for (;;) {
        // The move leaves next null, so the level ends by itself unless the line below finds
        // another sibling.
        if (shared_ptr<IDOMNode> c = std::move(levels.back().next)) {
            levels.back().next = c->getNextSibling();
            const auto* finish = dynamic_cast<const IDOMChildBounds*>(c.get());
            if (finish && finish->boundsFromChildren()) {
                std::unique_lock<CKPLCriticalSection> held;
                // A node may have no lock to offer, in which case held stays empty.
                if (CKPLCriticalSection* lock = finish->childBoundsLock())
                    held = std::unique_lock<CKPLCriticalSection>(*lock);
                // Read after the lock is taken, so the list of children is already covered by it.
                shared_ptr<IDOMNode> first = c->getFirstChild();
                levels.push_back(
                    {std::move(c), finish, std::move(first), RectTmpl<double>::emptyRect(), std::move(held)});
            } else {
                levels.back().children.unionRect(c->getBounds(true, true));
            }
            continue;
        }
        const RectTmpl<double> r = normalizedRect(levels.back().children);
        if (levels.size() == 1) return r;
        // Called before the pop, since popping lets go of both the lock and the reference that
        // keeps finish valid.
        const RectTmpl<double> finished = levels.back().finish->finishChildBounds(r, true, true);
        levels.pop_back();
        levels.back().children.unionRect(finished);
    }
}

}  // namespace KPL
