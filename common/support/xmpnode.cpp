// The XMP element tree and its operations; every walk keeps its own stack.
#include "kplerror.h"
#include "xmpimpl.h"

namespace KPL {

// Takes the child list into a local one and empties it node by node. Each node about to die hands
// its own children to that list first, so its destructor finds nothing left to do. With A holding
// B and B holding C, B is popped, C moves to the list, B dies childless, then C follows; the call
// depth stays the same however long the chain is.
CXMPNode::~CXMPNode() {
    // A long chain of last references would otherwise release recursively.
    std::vector<shared_ptr<CXMPNode>> pending = std::move(children);
    while (!pending.empty()) {
        shared_ptr<CXMPNode> n = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means that n is the last holder. A node that someone else still references
        // must keep its children, so it is merely let go here.
        if (n && n->getRefCount() == 1) {
            for (shared_ptr<CXMPNode>& c : n->children) pending.push_back(std::move(c));
            n->children.clear();
        }
    }
}

bool CXMPNode::setAttribute(std::string_view attributeNs, std::string_view attributeName, std::string_view value) {
    for (XMPAttribute& a : attributes)
        if (a.ns == attributeNs && a.name == attributeName) {
            a.value.assign(value.data(), value.size());
            return true;
        }
    attributes.push_back(XMPAttribute{KPLSysString(attributeNs), KPLSysString(attributeName), KPLSysString(value)});
    return true;
}

// The child is stored as given, a null one too. The searching walks skip null entries, while
// keepChildren() raises an error on them.
bool CXMPNode::appendChild(const shared_ptr<CXMPNode>& child) {
    children.push_back(child);
    return true;
}

bool CXMPNode::removeChildAt(int32_t index) {
    // The sign is tested before the cast, because a negative index would turn into a huge size_t.
    // So -3 becomes 0, and on an empty list 0 >= 0 still gives false.
    const size_t at = index <= 0 ? 0 : size_t(index);
    if (at >= children.size()) return false;
    // Holding the child here delays its release until the list has closed the gap, so a destructor
    // never runs in the middle of the erase.
    shared_ptr<CXMPNode> gone = std::move(children[at]);
    children.erase(children.begin() + std::ptrdiff_t(at));
    return true;
}

}  // namespace KPL

using namespace KPL;

namespace {
const char kPlace[] = "common\\support\\xmpparser";
// The line is a parameter because __LINE__ written inside this function would give the same number
// for every error.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }
}  // namespace

CXmp::Node CXmp::createNode(std::string_view ns, std::string_view name, std::string_view text) {
    Node n = makeObject<CXMPNode>();
    n->ns.assign(ns.data(), ns.size());
    n->name.assign(name.data(), name.size());
    n->text.assign(text.data(), text.size());
    return n;
}

// Plain pointers are enough on the stack: the start node holds the whole tree and nothing is
// removed during the walk. The result takes a new reference on the node found.
CXmp::Node CXmp::findNode(const Node& start, std::string_view ns, std::string_view name) {
    if (!start) return nullptr;
    std::vector<CXMPNode*> stack{start.get()};
    while (!stack.empty()) {
        CXMPNode* n = stack.back();
        stack.pop_back();
        if (n->ns == ns && n->name == name) return Node(n);
        // Pushed last to first, so that the first child is popped next. For children a and b the
        // stack is b, a, and all of a's subtree is visited before b.
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            if (*it) stack.push_back(it->get());
    }
    return nullptr;
}

// Each step looks among the direct children only and takes the first match, so existing elements
// are reused and just the missing tail is built. If Description exists without a title, the path
// Description, title adds one node and returns it. A path with no steps returns the start node.
bool CXmp::findOrCreatePath(const XMPPathStep* path, const Node& start, Node& out) {
    out = nullptr;
    if (!path || !start) return false;
    Node current = start;
    for (const XMPPathStep* step = path; step->name; ++step) {
        Node next;
        for (const Node& c : current->children)
            if (c && c->ns == step->ns && c->name == step->name) {
                next = c;
                break;
            }
        if (!next) {
            next = createNode(step->ns, step->name, "");
            // Set on a new element only; an element that was already there is returned with its
            // attributes untouched.
            if (step->lang) next->setAttribute(xmpns::xml, "lang", step->lang);
            current->appendChild(next);
        }
        current = next;
    }
    out = current;
    return true;
}

// keep() is called once per child, in order, while the list is partly moved out, so it must not
// use node.children itself.
void CXmp::keepChildren(KPL::CXMPNode& node, const std::function<bool(KPL::CXMPNode&)>& keep) {
    // A null entry fails the walk before any child is moved: the tree stays whole.
    for (const Node& c : node.children)
        if (!c) fail(KPL_ERR_UNDEFINED, __LINE__);
    std::vector<Node> kept;
    kept.reserve(node.children.size());
    for (Node& c : node.children)
        if (keep(*c)) kept.push_back(std::move(c));
    // Rejected children stay in the old list until this assignment releases it, so keep() can work
    // on them without their going away.
    node.children = std::move(kept);
}

// The start node itself is not tested. A null name matches the whole namespace.
void CXmp::removeNodes(const Node& start, std::string_view ns, const char* name) {
    if (!start) fail(KPL_ERR_UNDEFINED, __LINE__);
    std::vector<CXMPNode*> stack{start.get()};
    while (!stack.empty()) {
        CXMPNode* n = stack.back();
        stack.pop_back();
        keepChildren(*n, [&](CXMPNode& c) {
            if (c.ns == ns && (!name || c.name == name)) return false;
            // Survivors alone are queued, so a removed subtree is not walked. The pointer is to
            // the node, not to its list slot, and stays good when keepChildren() moves the
            // reference to the new list.
            stack.push_back(&c);
            return true;
        });
    }
}

// Covers the start node as well as everything below it, elements and attributes alike. Both views
// are read again for each node, so they must not point into strings of this tree.
void CXmp::renameNamespace(const Node& start, std::string_view from, std::string_view to) {
    if (!start) return;
    std::vector<CXMPNode*> stack{start.get()};
    while (!stack.empty()) {
        CXMPNode* n = stack.back();
        stack.pop_back();
        if (n->ns == from) n->ns.assign(to.data(), to.size());
        for (XMPAttribute& a : n->attributes)
            if (a.ns == from) a.ns.assign(to.data(), to.size());
        for (const Node& c : n->children)
            if (c) stack.push_back(c.get());
    }
}

bool CXmp::findRDF(const Node& document, Node& out) {
    out = nullptr;
    if (!document) return false;
    Node candidate;
    // A nameless node is the document node CXMPParser::parse() creates, with xmpmeta among its
    // children. A named node has to be xmpmeta itself.
    if (!document->name.empty()) {
        candidate = document;
    } else {
        for (const Node& c : document->children)
            if (c && c->ns == xmpns::x && c->name == "xmpmeta") {
                candidate = c;
                break;
            }
    }
    // The element must have exactly one child, which is returned by position, without a look at
    // its name. On any failure out stays null.
    if (!candidate || candidate->ns != xmpns::x || candidate->name != "xmpmeta" || candidate->children.size() != 1 ||
        !candidate->children[0])
        return false;
    out = candidate->children[0];
    return true;
}

CXmp::Node CXmp::findExtensionSchemas(const Node& start) const {
    return findNode(start ? start : m_document, xmpns::pdfaExtension, "schemas");
}

void CXmp::removeEmptyDescriptions(const Node& rdf) {
    if (!rdf) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Only child elements count: attributes or text do not keep a Description. The direct children
    // of rdf are examined, nothing deeper.
    keepChildren(*rdf, [](CXMPNode& c) { return !(c.ns == xmpns::rdf && c.name == "Description" && c.children.empty()); });
}
