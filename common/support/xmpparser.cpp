// Reading a packet into the element tree.
#include <set>
#include <utility>

#include "kplerror.h"
#include "xmpimpl.h"

namespace KPL {

namespace {
const char kPlace[] = "common\\support\\xmpparser";
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// The reader's callbacks are static functions, so the parser object is recovered from the owner
// pointer set in the constructor.
CXMPParser* parserOf(KplXMLParser* p) {
    CXMPParser* self = p ? static_cast<CXMPParser*>(p->owner) : nullptr;
    if (!self) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return self;
}
}  // namespace

// The reader keeps a pointer to this object, which is why the class cannot be copied.
// registerUser() is paired with unregisterUser() in the destructor.
CXMPParser::CXMPParser(XMPPrefixMap* prefixes) : m_prefixes(prefixes) {
    CKplNameTable::registerUser();
    m_xml.owner = this;
    m_xml.dispatch = &m_table;
    m_xml.defaultStart = &onStartElement;
    m_xml.defaultEnd = &onEndElement;
    m_xml.defaultCharacters = &onCharacters;
    if (prefixes) m_xml.namespaceDeclaration = &onNamespaceDeclaration;
}

CXMPParser::~CXMPParser() {
    // The map keeps what the last parse recorded.
    m_prefixes = nullptr;
    reset();
    CKplNameTable::unregisterUser();
}

// Clears the caller's prefix map too, so a new parse does not mix in declarations of the previous
// packet. The XML reader's own state is left alone; resetReader() is for that.
void CXMPParser::reset() {
    m_current = nullptr;
    m_stack.clear();
    if (m_prefixes) m_prefixes->clear();
}

bool CXMPParser::parse(const shared_ptr<IInputStream>& stream) {
    reset();
    // This nameless node stands above the root element, which gives the root a parent to be
    // appended to when it ends. It is also what current() returns when the stream cannot be
    // opened.
    m_current = makeObject<CXMPNode>();
    if (!stream || !stream->tryOpen()) return false;
    bool result = false;
    try {
        result = m_xml.parse_stream(stream, KPLSysString(), 1);
    } catch (...) {
        stream->close();
        throw;
    }
    stream->close();
    return result;
}

// Makes the new element current and puts its parent on the stack; the element joins the tree only
// in onEndElement(). All names are checked before the push, so a rejected element leaves the stack
// as it was.
int32_t CXMPParser::onStartElement(KplXMLParser* p, CKplNameData* local, CKplNameData* ns,
                                   const KplXMLAttributeList& attributes) {
    CXMPParser* self = parserOf(p);
    // An element without a namespace is not XMP; nor is a name in the
    // pseudo-namespace the writer keeps its declarations in.
    if (!local || !ns || ns->view() == xmpns::xmlns) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (const KplXMLAttribute& a : attributes)
        if (!a.ns || a.ns->view() == xmpns::xmlns) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // For a document D with b inside a: at a's start the stack is D, at b's start it is D, a. The
    // end of b appends it to a, and the end of a appends it to D, leaving the stack empty, which
    // isComplete() reports.
    self->m_stack.push_back(self->m_current);
    shared_ptr<CXMPNode> node = makeObject<CXMPNode>();
    node->ns = ns->getText();
    node->name = local->getText();
    // Interned names: a pair of records is a pair of texts. Only a repeated
    // pair goes through setAttribute, whose search would be quadratic here.
    std::set<std::pair<const CKplNameData*, const CKplNameData*>> seen;
    for (const KplXMLAttribute& a : attributes) {
        const std::string_view value = a.value ? std::string_view(a.value) : std::string_view();
        if (seen.emplace(a.ns, a.localName).second)
            node->attributes.push_back(XMPAttribute{a.ns->getText(), a.localName ? a.localName->getText() : KPLSysString(),
                                                    KPLSysString(value)});
        else
            node->setAttribute(a.ns->view(), a.localName ? a.localName->view() : std::string_view(), value);
    }
    self->m_current = std::move(node);
    return 0;
}

// The stack supplies the parent. An end without a matching start finds the stack empty and is an
// error; the names are checked for presence, not compared with the node's.
int32_t CXMPParser::onEndElement(KplXMLParser* p, CKplNameData* local, CKplNameData* ns) {
    CXMPParser* self = parserOf(p);
    if (!local || !ns || self->m_stack.empty()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CXMPNode> finished = std::move(self->m_current);
    self->m_current = std::move(self->m_stack.back());
    self->m_stack.pop_back();
    self->m_current->appendChild(finished);
    return 0;
}

int32_t CXMPParser::onCharacters(KplXMLParser* p, KPLString text, uint32_t) {
    CXMPParser* self = parserOf(p);
    if (!self->m_current) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPLSysString utf8;
    if (!convertKPLStringToUTF8(text, utf8)) return -1;
    // Appended, since an element's text can come in several calls. Text on both sides of a child
    // is joined: a, child, c gives "ac", and the child's position within it is not kept.
    self->m_current->text += utf8;
    return 0;
}

int32_t CXMPParser::onNamespaceDeclaration(KplXMLParser* p, CKplNameData* prefix, CKplNameData* uri) {
    CXMPParser* self = parserOf(p);
    if (!uri) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A declaration without a prefix is accepted but leaves no entry, as there is no prefix to
    // record for its URI.
    if (!prefix) return 0;
    if (!self->m_prefixes) {
        CKPLError e(KPL_ERR_GENERAL, kPlace, __LINE__);
        e.setParameterUTF8(0, "Internal Error: XMP parser namespace data missing");
        throw e;
    }
    (*self->m_prefixes)[uri->getText()] = prefix->getText();
    return 0;
}

}  // namespace KPL
