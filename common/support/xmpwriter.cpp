// Writing a packet: the xpacket wrapper, prefixes from the fixed table, the
// packet's own declarations or the process-wide counter, indented elements
// and the padding.
#include <atomic>
#include <cstdio>
#include <map>

#include "kplerror.h"
#include "xmpimpl.h"

using namespace KPL;

namespace {

// Serialises an XMP node tree as an XML packet in two walks over the same tree. writePacket
// creates one CWritePrefixes, assignPrefixes fills it in document order, and writeNode then writes
// the tags from that settled table. Writing changes the tree: writeNode adds or corrects xmlns
// attributes on the nodes as it opens them. The counter for generated prefixes is shared by the
// whole process, so an "ns" number depends on earlier writes.
const std::map<std::string_view, const char*>& fixedPrefixes() {
    // The keys are views that own no characters, so the xmpns constants behind them must live as
    // long as this static table.
    static const std::map<std::string_view, const char*> table = {
        {xmpns::x, "x"},
        {xmpns::rdf, "rdf"},
        {xmpns::pdf, "pdf"},
        {xmpns::xmp, "xmp"},
        {xmpns::dc, "dc"},
        {xmpns::xmpMM, "xmpMM"},
        {xmpns::xmpTPg, "xmpTPg"},
        {xmpns::xmpGImg, "xmpGImg"},
        {xmpns::xmpRights, "xmpRights"},
        {xmpns::stRef, "stRef"},
        {xmpns::stEvt, "stEvt"},
        {xmpns::photoshop, "photoshop"},
        {xmpns::pdfaid, "pdfaid"},
        {xmpns::pdfuaid, "pdfuaid"},
        {xmpns::pdfaExtension, "pdfaExtension"},
        {xmpns::pdfaSchema, "pdfaSchema"},
        {xmpns::pdfaProperty, "pdfaProperty"},
        {xmpns::pdfaType, "pdfaType"},
        {xmpns::pdfaField, "pdfaField"},
        {xmpns::pdfxid, "pdfxid"},
        {xmpns::pdfx, "pdfx"},
    };
    return table;
}

// The table is keyed by URI, so looking up a prefix means scanning it. A reserved prefix counts as
// fixed even when its namespace does not occur in the document.
bool isFixedPrefix(std::string_view prefix) {
    for (const auto& [uri, p] : fixedPrefixes())
        if (prefix == p) return true;
    return false;
}

std::atomic<uint32_t> g_generatedPrefixes{0};

}  // namespace

// The prefixes of one write: one prefix per namespace and one namespace per prefix.
class CXmp::CWritePrefixes {
public:
    // Keeps a reference only: the packet's map must outlive this object.
    explicit CWritePrefixes(const XMPPrefixMap& packet) : m_packet(packet) {}

    // The first request for a URI settles its prefix for the whole write, and later requests
    // return the same one. The choice goes from the fixed table to the packet's own prefix to a
    // generated one. isNew becomes true only on the call that makes the assignment.
    const KPLSysString& of(const KPLSysString& uri, bool* isNew = nullptr) {
        static const KPLSysString xmlnsPrefix("xmlns"), xmlPrefix("xml");
        if (isNew) *isNew = false;
        if (auto it = m_byUri.find(uri); it != m_byUri.end()) return it->second;
        // XML itself binds these two, so they are answered without entering the maps, and uriOf
        // returns null for them.
        if (uri == xmpns::xmlns) return xmlnsPrefix;
        if (uri == xmpns::xml) return xmlPrefix;
        if (isNew) *isNew = true;
        KPLSysString prefix;
        // The fixed table comes before the packet's choice: a packet that bound the Dublin Core
        // namespace to "foo" is still written with "dc".
        if (auto fixed = fixedPrefixes().find(std::string_view(uri.data(), uri.size())); fixed != fixedPrefixes().end()) {
            prefix = fixed->second;
        } else if (auto p = m_packet.find(uri); p != m_packet.end() && usable(p->second)) {
            prefix = p->second;
        } else {
            // A packet prefix that would bind two namespaces is not taken.
            do {
                char text[24];
                // Pads to three digits but does not cut: 7 gives "ns007" and 1000 gives "ns1000".
                // The longest result, "ns" and ten digits, fits the buffer. The loop draws again
                // when the packet already uses that name, say its own "ns007".
                std::snprintf(text, sizeof text, "ns%03u", CXmp::nextGeneratedPrefix());
                prefix = text;
            } while (m_byPrefix.count(prefix) || isFixedPrefix(prefix));
        }
        // Both maps are filled together; usable and the loop above rely on m_byPrefix knowing each
        // prefix handed out.
        m_byPrefix.emplace(prefix, uri);
        return m_byUri.emplace(uri, prefix).first->second;
    }
    // The URI a prefix stands for in this write, or null.
    const KPLSysString* uriOf(const KPLSysString& prefix) const {
        auto it = m_byPrefix.find(prefix);
        return it == m_byPrefix.end() ? nullptr : &it->second;
    }

private:
    // If a packet maps two URIs to "a", the first one met in the walk gets "a" and the second
    // fails the count test and gets a generated prefix.
    bool usable(const KPLSysString& prefix) const {
        return !prefix.empty() && prefix != "xml" && prefix != "xmlns" && !isFixedPrefix(prefix) &&
               !m_byPrefix.count(prefix);
    }
    const XMPPrefixMap& m_packet;
    XMPPrefixMap m_byUri;
    std::map<KPLSysString, KPLSysString> m_byPrefix;
};

const KPLSysString& CXmp::prefixForNamespace(CWritePrefixes& prefixes, const KPLSysString& uri, bool* isNew) {
    return prefixes.of(uri, isNew);
}

// Runs before the first tag is written, because the order of the walk decides who wins a contested
// prefix and which number a generated one gets. It uses its own stack, so deep nesting does not
// consume the call stack.
bool CXmp::assignPrefixes(const Node& document, CWritePrefixes& prefixes) {
    if (!document) return true;
    std::vector<CXMPNode*> stack{document.get()};
    while (!stack.empty()) {
        CXMPNode* n = stack.back();
        stack.pop_back();
        if (!n->ns.empty()) prefixForNamespace(prefixes, n->ns);
        for (const XMPAttribute& a : n->attributes) prefixForNamespace(prefixes, a.ns);
        // Pushed last to first, so that the first child is popped first and the walk follows
        // document order.
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            if (*it) stack.push_back(it->get());
    }
    return true;
}

namespace {

// A reader folds CR (and CR LF) in text to LF, and TAB, LF and CR in an
// attribute to spaces: those are written as character references, so that
// the text reads back as it was.
void writeEscaped(IOutputStream& out, const KPLSysString& text, bool attribute) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative and pass for control characters.
    auto special = [attribute](char c) {
        return c == '"' || c == '&' || c == '\'' || c == '<' || c == '>' || c == '\r' ||
               (uint8_t(c) < 0x20 && (attribute || (c != '\t' && c != '\n')));
    };
    // Text with nothing to escape goes out in a single write; only the rest is written character
    // by character.
    bool plain = true;
    for (char c : text)
        if (special(c)) {
            plain = false;
            break;
        }
    if (plain) {
        if (!text.empty()) out.write(text.data(), uint32_t(text.size()));
        return;
    }
    for (char c : text) {
        // The value a<b followed by LF becomes a&lt;b&#10; in an attribute, while in element text
        // the LF stays as it is.
        const char* entity = c == '"'    ? "&quot;"
                             : c == '&'  ? "&amp;"
                             : c == '\'' ? "&apos;"
                             : c == '<'  ? "&lt;"
                             : c == '>'  ? "&gt;"
                             : c == '\r' ? "&#13;"
                             : c == '\t' && attribute ? "&#9;"
                             : c == '\n' && attribute ? "&#10;"
                                                      : nullptr;
        if (entity) {
            out.write(entity);
        } else if (uint8_t(c) >= 0x20 || c == '\t' || c == '\n') {
            out.write(&c, 1);
        }
        // Other control characters cannot be written in XML at all: they are left out.
    }
}

// Indentation stops growing past 32 levels: a deeply nested packet would
// otherwise take space quadratic in its depth.
constexpr uint32_t kMaxIndentLevels = 32;

// Two spaces per level, so the literal must hold at least 2 * 32 = 64 of them. Raising
// kMaxIndentLevels needs a longer literal too.
void writeIndent(IOutputStream& out, uint32_t depth) {
    static const char spaces[] = "                                                                ";
    const uint32_t levels = depth < kMaxIndentLevels ? depth : kMaxIndentLevels;
    if (levels) out.write(spaces, levels * 2);
}

}  // namespace

// Iterative: each frame is one open element.
bool CXmp::writeNode(IOutputStream& out, const Node& node, uint32_t depth, CWritePrefixes& prefixes) {
    if (!node) return true;
    // A frame is visited once to open the element and again after each child. next is the child to
    // take up, opened keeps the start tag from being written twice, and qname is kept for the end
    // tag.
    struct Frame {
        CXMPNode* node;
        uint32_t depth;
        size_t next;
        KPLSysString qname;
        bool opened;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{node.get(), depth, 0, KPLSysString(), false});
    while (!stack.empty()) {
        // This reference dies when push_back reallocates the stack, which is why the loop
        // continues straight after pushing a child.
        Frame& f = stack.back();
        CXMPNode* n = f.node;
        if (!f.opened) {
            f.opened = true;
            if (!n->ns.empty()) {
                // As setAttribute does, through an index of the node's declarations:
                // a wide node would otherwise cost its width squared.
                std::map<KPLSysString, size_t> declared;
                // Maps a declared prefix to its position in the attributes.
                for (size_t i = 0; i < n->attributes.size(); ++i)
                    if (n->attributes[i].ns == xmpns::xmlns) declared.emplace(n->attributes[i].name, i);
                // Adds xmlns:prefix="uri", or overwrites the value when the node already declares
                // that prefix for something else. The index stored by emplace is the size before
                // the push, which is where the new attribute lands.
                auto declare = [&](CXMPNode* on, const KPLSysString& uri) {
                    if (uri.empty()) return;
                    const KPLSysString& prefix = prefixForNamespace(prefixes, uri);
                    auto [it, added] = declared.emplace(prefix, on->attributes.size());
                    if (added)
                        on->attributes.push_back(XMPAttribute{KPLSysString(xmpns::xmlns), prefix, uri});
                    else
                        on->attributes[it->second].value = uri;
                };
                // A parent declares the namespaces of its children, so siblings share one
                // declaration. A leaf child's attributes are included, because a leaf below depth
                // 0 adds no declarations of its own.
                for (const CXmp::Node& c : n->children) {
                    if (!c) continue;
                    declare(n, c->ns);
                    if (c->children.empty())
                        for (const XMPAttribute& a : c->attributes)
                            if (a.ns != xmpns::xmlns && a.ns != xmpns::xml) declare(n, a.ns);
                }
                // At depth 0 no parent has declared this element's namespace. That holds for the
                // root and for the children of a nameless root, which stay at depth 0.
                if (f.depth == 0) declare(n, n->ns);
                // The attributes of an element with children are declared by nobody else.
                if (!n->children.empty()) {
                    // The URIs are copied first: declare appends to n->attributes, which would
                    // invalidate the loop and any reference into the vector.
                    std::vector<KPLSysString> own;
                    for (const XMPAttribute& a : n->attributes)
                        if (a.ns != xmpns::xmlns && a.ns != xmpns::xml && a.ns != n->ns) own.push_back(a.ns);
                    for (const KPLSysString& uri : own) declare(n, uri);
                }
                f.qname = prefixForNamespace(prefixes, n->ns) + ":" + n->name;
            } else {
                f.qname = n->name;
            }
            // A node with neither namespace nor name gets no tags; its children are written in its
            // place.
            if (!f.qname.empty()) {
                writeIndent(out, f.depth);
                out.write("<");
                out.write(f.qname.data(), uint32_t(f.qname.size()));
                for (const XMPAttribute& a : n->attributes) {
                    if (a.ns == xmpns::xmlns) {
                        // Only declarations that agree with this write's prefixes.
                        const KPLSysString* bound = prefixes.uriOf(a.name);
                        if ((bound && *bound != a.value) || a.name == "xml" || a.name == "xmlns") continue;
                    }
                    const KPLSysString& prefix = prefixForNamespace(prefixes, a.ns);
                    out.write(" ");
                    out.write(prefix.data(), uint32_t(prefix.size()));
                    out.write(":");
                    out.write(a.name.data(), uint32_t(a.name.size()));
                    out.write("=\"");
                    writeEscaped(out, a.value, true);
                    out.write("\"");
                }
                out.write(">");
                // The line break is for elements with children only, so a leaf's text stands
                // between its tags with no added whitespace.
                if (!n->children.empty()) out.write("\n");
            }
        }
        if (f.next < n->children.size()) {
            CXMPNode* child = n->children[f.next++].get();
            const uint32_t depth = f.qname.empty() ? f.depth : f.depth + 1;
            if (child) stack.push_back(Frame{child, depth, 0, KPLSysString(), false});
            continue;
        }
        // Text is written for leaves only; a node with children contributes just those children.
        if (n->children.empty()) writeEscaped(out, n->text, false);
        if (!f.qname.empty()) {
            if (!n->children.empty()) writeIndent(out, f.depth);
            out.write("</");
            out.write(f.qname.data(), uint32_t(f.qname.size()));
            out.write(">\n");
        }
        stack.pop_back();
    }
    return true;
}

// Relaxed order is enough: callers need distinct numbers, and no other data is published through
// the counter.
uint32_t CXmp::nextGeneratedPrefix() noexcept { return g_generatedPrefixes.fetch_add(1, std::memory_order_relaxed); }

bool CXmp::writePacket(const shared_ptr<IOutputStream>& stream, const Node& document, const XMPPrefixMap& packetPrefixes,
                       uint32_t padding) {
    if (!stream || !document) return false;
    // Converted before the stream is opened, so a failure here leaves the stream untouched.
    KPLSysString bom;
    if (!convertKPLStringToUTF8(u"\uFEFF", bom)) return false;
    CWritePrefixes prefixes(packetPrefixes);
    assignPrefixes(document, prefixes);
    stream->tryOpen();
    IOutputStream& out = *stream;
    // The lengths are given by hand, here 17, then 34 and 20 below, and must be changed together
    // with their literals.
    out.write("<?xpacket begin=\"", 17);
    out.write(bom.data(), uint32_t(bom.size()));
    out.write("\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n", 34);
    writeNode(out, document, 0, prefixes);
    bool ok = true;
    static const char spaces[81] = "                                                                                ";
    // Padding is rounded up to whole lines, and line ends are not counted: 100 gives two lines of
    // 80 spaces, 162 bytes in all. A failed write is remembered but does not end the loop, so the
    // trailer and close still follow.
    for (uint64_t remaining = padding; remaining > 0;) {
        if (!out.completeWrite(spaces, 80)) ok = false;
        if (out.write("\n") != 1) ok = false;
        remaining -= remaining < 80 ? remaining : 80;
    }
    out.write("<?xpacket end=\"w\"?>\n", 20);
    stream->close();
    return ok;
}
