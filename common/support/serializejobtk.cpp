// The PrintTicket writer: a DOM job ticket's tree as Print Schema markup,
// element for element, with the ticket's own namespace declarations.
#include <cstdio>

#include "domjobtk.h"
#include "kplerror.h"
#include "kplenum.h"
#include "kplnumbers.h"
#include "kplxmlconst.h"
#include "xpsserialize.h"

namespace KPL {

namespace {

const char kPlace[] = "common\\support\\serializejobtk";

// Does not return, so code after a failed null test can rely on the pointer. The optional text
// becomes parameter 0 of the error.
[[noreturn]] void fail(int code, int line, const char* text = nullptr) {
    CKPLError e(code, kPlace, line);
    if (text) e.setParameterUTF8(0, text);
    throw e;
}

// Text that cannot be converted becomes empty, which callers treat as absent: such a namespace is
// not declared and such character data is not written.
KPLSysString utf8(std::u16string_view text) {
    KPLSysString out;
    if (!convertKPLStringToUTF8(text, out)) out.clear();
    return out;
}

// Characters XML cannot hold become spaces, so ticket text from a document
// cannot make the part unreadable.
KPLSysString cleaned(const KPLSysString& text) {
    // Works on whole code points, so a replacement cannot cut a multi-byte sequence in two.
    // Malformed UTF-8 gives an empty result.
    U32String points;
    if (!convertUTF8ToU32String(text, points)) return KPLSysString();
    bool changed = false;
    for (char32_t& c : points) {
        if (c != U'\t' && c != U'\n' && c != U'\r' && !isXmlTextChar(uint32_t(c))) {
            c = U' ';
            changed = true;
        }
    }
    // Text that needed no replacement is returned as it came, without being encoded again.
    if (!changed) return text;
    KPLSysString out;
    if (!convertU32StringToUTF8(points, out)) return KPLSysString();
    return out;
}

// Null means that the kind has no element here; serializeJobTkNode then warns and skips the node.
const char* elementName(int32_t kind) {
    switch (kind) {
    case eJobTkParameterInit:
        return "ParameterInit";
    case eJobTkParameterRef:
        return "ParameterRef";
    case eJobTkParameterDef:
        return "ParameterDef";
    case eJobTkProperty:
        return "Property";
    case eJobTkFeature:
        return "Feature";
    case eJobTkOption:
        return "Option";
    case eJobTkScoredProperty:
        return "ScoredProperty";
    default:
        return nullptr;
    }
}

// Counts one level of the ticket's nesting while it lives.
class CDepthGuard {
public:
    // A destructor does not run for an object whose constructor throws, so the count is taken back
    // by hand before the error is raised.
    explicit CDepthGuard(uint32_t& nesting) : m_nesting(nesting) {
        if (++m_nesting > kXPSMaxNesting) {
            --m_nesting;
            fail(99, __LINE__, "Invalid job ticket structure!");
        }
    }
    ~CDepthGuard() { --m_nesting; }

private:
    // Refers to the serializer's own counter, which is shared by all guards alive in the
    // recursion.
    uint32_t& m_nesting;
};

}  // namespace

void serializePrintTicket(const shared_ptr<IDOMJobTk>& ticket, const shared_ptr<IOutputStream>& stream) {
    CXPSDOMJobTkSerializer serializer(stream);
    serializer.serializePrintTicket(ticket);
}

CXPSDOMJobTkSerializer::CXPSDOMJobTkSerializer(const shared_ptr<IOutputStream>& stream) : m_stream(stream) {}

void CXPSDOMJobTkSerializer::write(std::string_view text) {
    // With no stream the output is dropped silently, though the ticket is still walked and its
    // errors are still thrown.
    if (m_stream && !text.empty()) m_stream->write(text.data(), uint32_t(text.size()));
}

void CXPSDOMJobTkSerializer::writeIndent() {
    if (m_depth > 0) write(KPLSysString(size_t(m_depth), '\t'));
}

// A "]]>" inside the text would end the section early: it is split across
// two sections, which read back as the same text.
void CXPSDOMJobTkSerializer::writeCharacterData(std::string_view text) {
    // Entities are not recognized inside a CDATA section, so escaping would not help here. For the
    // text "a]]>b" the first section holds "a]]" and the second holds ">b", so neither contains
    // the end mark.
    KPLSysString out = "<![CDATA[";
    size_t from = 0;
    for (size_t at = text.find("]]>"); at != std::string_view::npos; at = text.find("]]>", from)) {
        out.append(text.substr(from, at - from));
        out += "]]]]><![CDATA[>";
        from = at + 3;
    }
    out.append(text.substr(from));
    out += "]]>";
    write(out);
}

void CXPSDOMJobTkSerializer::serializePrintTicket(const shared_ptr<IDOMJobTk>& ticket) {
    shared_ptr<IDOMJobTkContent> content = ticket ? ticket->getContent() : nullptr;
    // Checked before the first write, so an invalid ticket leaves the stream untouched.
    if (!content || !content->isValid()) fail(99, __LINE__, "Job ticket is not valid!");

    struct Declaration {
        KPLSysString prefix, uri;
    };
    // All namespaces are read before anything is written, because the root tag already needs the
    // prefix that the ticket gives to the framework namespace.
    std::vector<Declaration> declarations;
    if (shared_ptr<IInputEnumRC<shared_ptr<IKPLNamespace>>> spaces = content->getNamespaceEnumerator()) {
        shared_ptr<IKPLNamespace> ns;
        while (spaces->next(&ns)) {
            if (!ns) continue;
            Declaration d{utf8(ns->getPrefix()), utf8(ns->getURI())};
            // A namespace without a prefix is left out, so no default namespace is declared.
            if (d.prefix.empty() || d.uri.empty()) continue;
            // The element names follow the ticket's choice: if it binds "p" to the framework URI,
            // the root becomes p:PrintTicket. When several prefixes share one of these URIs, all
            // are declared and the last one is used.
            if (d.uri == DOMNames::PrintSchemaFrameworkURI) m_psfPrefix = d.prefix;
            else if (d.uri == DOMNames::PrintSchemaKeywordsURI) m_pskPrefix = d.prefix;
            else if (d.uri == DOMNames::XMLSchemaInstanceURI) m_xsiPrefix = d.prefix;
            else if (d.uri == DOMNames::XMLSchemaURI) m_xsdPrefix = d.prefix;
            declarations.push_back(std::move(d));
        }
    }

    write("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
    write("<" + m_psfPrefix + ":PrintTicket version=\"1\"\n");
    for (const Declaration& d : declarations)
        write("xmlns:" + d.prefix + "=\"" + xmlEscapeText(d.uri, false) + "\"\t");
    write(">\n");
    ++m_depth;
    serializeJobTkNode(content->getFirstChild());
    --m_depth;
    write("</" + m_psfPrefix + ":PrintTicket>\n");
}

// Handles a node and the siblings after it in a loop, and recurses only for children. The guard
// therefore limits how deep a ticket goes, not how many nodes stand side by side. A null first
// node writes nothing.
void CXPSDOMJobTkSerializer::serializeJobTkNode(const shared_ptr<IDOMNode>& first) {
    CDepthGuard guard(m_nesting);
    for (shared_ptr<IDOMNode> node = first; node; node = node->getNextSibling()) {
        switch (node->getNodeType()) {
        case eDOMJobTkNodeNode: {
            shared_ptr<IDOMJobTkNode> item = objectCast<IDOMJobTkNode>(node);
            const int32_t kind = item ? item->getNodeValue() : 0;
            // Values are written by serializePrintTicketItem as part of their parent, so a node of
            // this kind in the general walk is an error.
            if (kind == eJobTkValue) fail(99, __LINE__, "Invalid job ticket structure!");
            if (const char* name = elementName(kind)) {
                serializePrintTicketItem(node, name);
            } else {
                reportWarningMessage("KPL::CXPSDOMJobTkSerializer::serializeJobTkNode",
                                     "Unsupported node type - skipping!");
            }
            break;
        }
        case eDOMJobTkGenericNodeNode:
            serializeGenericItem(node);
            break;
        case eDOMJobTkGenericCharacterDataNode: {
            shared_ptr<IDOMJobTkGenericCharacterData> data = objectCast<IDOMJobTkGenericCharacterData>(node);
            if (!data) fail(16, __LINE__);
            const KPLSysString text = utf8(data->getText());
            if (!text.empty()) writeCharacterData(cleaned(text));
            break;
        }
        // Other node types are passed over without a warning, including a value node that is not
        // the first child of its item.
        default:
            break;
        }
    }
}

void CXPSDOMJobTkSerializer::serializePrintTicketItem(const shared_ptr<IDOMNode>& node, const char* name) {
    shared_ptr<IDOMJobTkNode> item = objectCast<IDOMJobTkNode>(node);
    if (!item) fail(16, __LINE__);
    // Restored on both normal ways out, so siblings start at the same depth. An item entered at
    // depth 1 is indented by two tabs, and its child items by three.
    const int32_t saved = m_depth;
    ++m_depth;
    writeIndent();
    const CQName qname = item->getName();
    // An item without a local name is written without the name attribute.
    if (!qname.getLocalName().empty()) {
        write("<" + m_psfPrefix + ":" + name + " name=\"" + xmlEscapeText(utf8(qname.toString()), true) + "\">\n");
    } else {
        write("<" + m_psfPrefix + ":" + name + ">\n");
    }
    const KPLSysString end = "</" + m_psfPrefix + ":" + name + ">\n";

    shared_ptr<IDOMNode> child = item->getFirstChild();
    // Only the first child is looked at as a value. It is written here because its markup needs
    // the type from the stored tag: the integer 600 becomes a Value element of type "integer" with
    // the text 600.
    if (child && child->getNodeType() == eDOMJobTkValueNode) {
        shared_ptr<IDOMJobTkValue> holder = objectCast<IDOMJobTkValue>(child);
        const PValue value = holder ? holder->getValue() : PValue();
        const char* type = nullptr;
        KPLSysString text;
        switch (value.getTag()) {
        case PValue::kInt:
            type = "integer";
            text = std::to_string(value.getInt()).c_str();
            break;
        case PValue::kDouble:
            type = "decimal";
            text = formatDecimal(value.getDouble(), 10);
            break;
        case PValue::kString:
            type = "string";
            text = xmlEscapeText(utf8(value.getString()), true);
            break;
        case PValue::kQName:
            type = "QName";
            text = xmlEscapeText(utf8(value.getQName().toString()), false);
            break;
        default:
            break;
        }
        // The element is closed before returning, so the markup stays balanced, but the remaining
        // children are not written.
        if (!type) {
            reportWarningMessage("KPL::CXPSDOMJobTkSerializer::serializePrintTicketItem",
                                 "Unknown print ticket value type");
            writeIndent();
            write(end);
            m_depth = saved;
            return;
        }
        writeIndent();
        write("\t<" + m_psfPrefix + ":Value " + m_xsiPrefix + ":type=\"" + m_xsdPrefix + ":" + type + "\">" + text +
              "</" + m_psfPrefix + ":Value>\n");
        // Steps past the value just written, so that the general walk starts with the child after
        // it.
        child = item->getNextChild(child);
    }
    if (child) serializeJobTkNode(child);
    writeIndent();
    write(end);
    m_depth = saved;
}

void CXPSDOMJobTkSerializer::serializeGenericItem(const shared_ptr<IDOMNode>& node) {
    shared_ptr<IDOMJobTkGenericNode> generic = objectCast<IDOMJobTkGenericNode>(node);
    if (!generic) fail(16, __LINE__);
    const CQName qname = generic->getName();
    // Here the name is the element name itself rather than an attribute, so nothing valid could be
    // written without it.
    if (qname.getLocalName().empty())
        fail(99, __LINE__, "Internal error: failed to serialize generic print ticket item");
    const KPLSysString name = xmlEscapeText(utf8(qname.toString()), false);
    writeIndent();
    KPLSysString text = "<" + name + " ";
    const uint32_t count = generic->getAttributeCount();
    for (uint32_t i = 0; i < count; ++i) {
        CQName attribute;
        const KPLSysString value = generic->getAttribute(i, attribute);
        KPLSysString attributeName;
        // An attribute with no namespace, or one whose prefix is empty, is written under its local
        // name alone.
        const shared_ptr<IKPLNamespace>& ns = attribute.getNamespace();
        const KPLSysString prefix = ns ? utf8(ns->getPrefix()) : KPLSysString();
        if (!prefix.empty()) attributeName = prefix + ":";
        attributeName += utf8(attribute.getLocalName());
        // The value is cleaned before it is escaped, because xmlEscapeText is called here without
        // its own cleaning.
        text += xmlEscapeText(attributeName, false) + "=\"" + xmlEscapeText(cleaned(value), false) + "\" ";
    }
    write(text);
    // The start tag is still open at this point; whether there are children decides between ending
    // it and closing the element at once. No line break is added after the start tag, so character
    // data that comes first begins directly behind it.
    if (generic->hasChildren()) {
        write(">");
        ++m_depth;
        serializeJobTkNode(generic->getFirstChild());
        --m_depth;
        write("</" + name + ">");
    } else {
        write("/>");
    }
}

}  // namespace KPL
