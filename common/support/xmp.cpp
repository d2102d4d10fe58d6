// The XMP metadata object: loading and repairing a packet, serialising it,
// and the document information in both directions.
#include <array>

#include "kplerror.h"
#include "kpltempstore.h"
#include "kpltime.h"
#include "xmpimpl.h"

namespace KPL {

// Builds a metadata tree from a packet, or from the built-in default when the packet is absent or
// unreadable, and moves values between that tree and the document information. init parses and
// then normalises, so that the later lookups find one layout: an RDF element whose descriptions
// carry their properties as child nodes. updateFromDocumentInfo clears the mapped properties and
// writes them anew; updateDocumentInfo goes the other way and lets two dates decide which side
// wins. Both work on m_document, and the PDF/A and PDF/X parts taken from the compliance value
// alter what they write. Failures are thrown through fail.
const char g_defaultXmpPacket[] =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"3.1-701\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:xap=\"http://ns.adobe.com/xap/1.0/\">\n"
    "   <xap:CreateDate></xap:CreateDate>\n"
    "   <xap:CreatorTool></xap:CreatorTool>\n"
    "   <xap:ModifyDate></xap:ModifyDate>\n"
    "  </rdf:Description>\n"
    "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
    "   <dc:format>application/pdf</dc:format>\n"
    "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Untitled</rdf:li></rdf:Alt></dc:title>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

// init either finishes or throws, so a caller never receives an object without a document tree.
shared_ptr<IXmp> IXmp::create(const shared_ptr<ISession>& session, const shared_ptr<IInputStream>& stream,
                              uint32_t compliance, bool strict) {
    shared_ptr<CXmp> xmp = makeObject<CXmp>();
    xmp->init(session, stream, compliance, strict);
    return xmp;
}

}  // namespace KPL

using namespace KPL;

namespace {

const char kPlace[] = "common\\support\\xmpparser";
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// The document-information map.
struct CInfoRow {
    const char* ns;
    const char* name;
    const char* key;
    // True sends the text through IKPLTime, and text that does not parse as a date is then
    // dropped.
    bool isDate;
};
// Serves only the direction from packet to document information. updateFromDocumentInfo spells out
// its own calls, so a property that should travel both ways needs a row here and a call there.
// Names may differ between the sides: dc creator is Author, while xmp CreatorTool is Creator.
const CInfoRow kInfoRows[] = {
    {xmpns::dc, "title", "Title", false},          {xmpns::dc, "creator", "Author", false},
    {xmpns::dc, "description", "Subject", false},  {xmpns::pdf, "Keywords", "Keywords", false},
    {xmpns::pdf, "Producer", "Producer", false},   {xmpns::pdf, "Trapped", "Trapped", false},
    {xmpns::xmp, "CreatorTool", "Creator", false}, {xmpns::xmp, "CreateDate", "CreationDate", true},
    {xmpns::xmp, "ModifyDate", "ModDate", true},
};

}  // namespace

void CXmp::requireDocument() const {
    if (!m_document) fail(KPL_ERR_UNDEFINED, __LINE__);
}

CXmp::Node CXmp::requireRDF() const {
    requireDocument();
    Node rdf;
    if (!findRDF(m_document, rdf)) fail(KPL_ERR_UNDEFINED, __LINE__);
    return rdf;
}

void CXmp::init(const shared_ptr<ISession>& session, const shared_ptr<IInputStream>& stream, uint32_t compliance,
                bool strict) {
    if (!session) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_session = session;
    // Bits 20 to 27 hold the letter and bits 16 to 19 the part: 0x04120000 gives 0x41, which is
    // 'A', and part 2. Other letters set neither part.
    const uint32_t letter = (compliance >> 20) & 0xFF;
    const int32_t part = int32_t((compliance >> 16) & 0xF);
    if (letter == 'A') m_pdfaPart = part;
    if (letter == 'X') m_pdfxPart = part;

    CXMPParser parser(strict ? nullptr : &m_prefixes);
    if (stream) {
        try {
            parser.parse(stream);
            // An incomplete packet throws into the handler below, so it ends with the default
            // packet just as a parse error does.
            if (!parser.isComplete()) fail(KPL_ERR_UNDEFINED, __LINE__);
            m_document = parser.current();
        } catch (const IKPLError& e) {
            // A panic is passed on; only other errors lead to the default packet.
            if (isPanic(e)) throw;
            // An unreadable packet: the default packet replaces it.
            parser.resetReader();
            // The same parser reads the fallback, so what is left of the failed parse has to be
            // cleared first.
            parser.reset();
            m_document = nullptr;
        }
    }
    // Also reached when no stream was given. A failure here is final, since nothing is left to
    // fall back on.
    if (!m_document) {
        IKPLClassFactory* factory = m_session->getClassFactory();
        shared_ptr<IInputStream> fallback = IInputStream::createFromMemory(
            factory, g_defaultXmpPacket, int32_t(sizeof g_defaultXmpPacket - 1), false, false);
        parser.resetReader();
        if (!fallback || !parser.parse(fallback) || !parser.isComplete()) fail(KPL_ERR_UNDEFINED, __LINE__);
        m_document = parser.current();
    }
    normalise(strict);
}

// Brings a bare RDF root and an xmpmeta root to the same shape, xmpmeta above RDF, and turns
// attribute notation into child nodes. It runs for the default packet too.
void CXmp::normalise(bool strict) {
    if (!m_session || !m_document) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Later lookups and removals ask for xmpns::pdfaid, so properties under the two other
    // spellings have to be renamed first.
    renameNamespace(m_document, xmpns::pdfaidNoSlash, xmpns::pdfaid);
    renameNamespace(m_document, xmpns::pdfaidHtml, xmpns::pdfaid);
    Node rdf;
    if (m_document->children.size() == 1 && m_document->children[0] && m_document->children[0]->ns == xmpns::rdf &&
        m_document->children[0]->name == "RDF") {
        // The local rdf holds on to the node while it is detached from the document and hung below
        // the new wrapper.
        rdf = m_document->children[0];
        Node meta = createNode(xmpns::x, "xmpmeta", "");
        if (!m_document->removeChildAt(0)) fail(KPL_ERR_UNDEFINED, __LINE__);
        m_document->appendChild(meta);
        meta->appendChild(rdf);
    } else {
        // A document has one root: a root of another kind is no metadata of
        // ours, and a second root beside it would write a packet that does
        // not read back.
        keepChildren(*m_document, [](CXMPNode& c) { return c.ns == xmpns::x && c.name == "xmpmeta"; });
        static const XMPPathStep path[] = {{xmpns::x, "xmpmeta", nullptr}, {xmpns::rdf, "RDF", nullptr}, {}};
        findOrCreatePath(path, m_document, rdf);
    }
    // Attributes of the descriptions become properties, in order, after the child elements.
    for (const Node& d : rdf->children) {
        if (!d) fail(KPL_ERR_UNDEFINED, __LINE__);
        std::vector<XMPAttribute> kept;
        for (XMPAttribute& a : d->attributes) {
            // The rdf attributes and namespace declarations stay, as they belong to the
            // description itself. An attribute such as xap:CreatorTool="X" becomes a child node
            // with the text X.
            if (a.ns == xmpns::rdf || a.ns == xmpns::xmlns)
                kept.push_back(std::move(a));
            else
                d->appendChild(createNode(a.ns, a.name, a.value));
        }
        // The list is replaced only after the loop, which appends to the children and so leaves
        // the attributes it walks in place.
        d->attributes = std::move(kept);
    }
    // Runs after the conversion, so properties that came as attributes are already child nodes
    // when the filter starts.
    if (strict) filterKnownProperties(rdf);
}

shared_ptr<IInputStream> CXmp::serialize(uint32_t padding) {
    if (!m_session || !m_document) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IKPLTempStore> store = m_session->getTempStore();
    if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    const bool written = writePacket(writer, m_document, m_prefixes, padding);
    // The writer is released before the reader is handed out, and on the failing path as well.
    writer.reset();
    if (!written) fail(KPL_ERR_UNDEFINED, __LINE__);
    return reader;
}

// Unlike requireRDF this does not throw when something is missing: null means there is no RDF
// element or no Description in it.
CXmp::Node CXmp::description() const {
    Node rdf;
    if (!findRDF(m_document, rdf)) return nullptr;
    return findNode(rdf, xmpns::rdf, "Description");
}

// Checks that the new object really is an IKPLTime, so callers use the result of their own cast
// without testing it.
shared_ptr<IKPLObject> CXmp::makeTime() const {
    IKPLClassFactory* factory = m_session ? m_session->getClassFactory() : nullptr;
    shared_ptr<IKPLObject> made;
    if (!factory || !factory->createInstance(made, IKPLTime::classID, nullptr) || !dynamicCast<IKPLTime>(made))
        fail(KPL_ERR_UNDEFINED, __LINE__);
    return made;
}

// --- From the document information ----------------------------------------------------------------

CXmp::Node CXmp::setFromDocumentInfo(IDOMMetadata& metadata, const char* key, const Node& rdf,
                                     const XMPPathStep* path, bool required, uint32_t kind) {
    if (!key || !*key || !rdf || !path) fail(KPL_ERR_UNDEFINED, __LINE__);
    PValue value;
    if (!metadata.getProperty(1, key, value)) {
        if (required) fail(KPL_ERR_UNDEFINED, __LINE__);
        return nullptr;
    }
    auto simple = [&](const KPLSysString& text) {
        Node n;
        if (!findOrCreatePath(path, rdf, n)) fail(KPL_ERR_UNDEFINED, __LINE__);
        n->text = text;
        return n;
    };
    // Appends a new container without looking for an old one, so the property must have been
    // removed beforehand. Two containers under one property would make copyNodeToDocumentInfo
    // throw.
    auto container = [&](uint32_t k) {
        Node property;
        if (!findOrCreatePath(path, rdf, property)) fail(KPL_ERR_UNDEFINED, __LINE__);
        Node c = createNode(xmpns::rdf, k == PValue::kAlt ? "Alt" : k == PValue::kBag ? "Bag" : "Seq", "");
        property->appendChild(c);
        return c;
    };
    auto item = [&](const Node& c, const KPLSysString& text) {
        Node li = createNode(xmpns::rdf, "li", text);
        li->setAttribute(xmpns::xml, "lang", "x-default");
        c->appendChild(li);
        return li;
    };
    switch (value.getTag()) {
    case PValue::kObject: {
        shared_ptr<IKPLTime> time = dynamicCast<IKPLTime>(value.getKPLObject());
        if (!time) fail(KPL_ERR_UNDEFINED, __LINE__);
        const std::string t = time->toXMPString();
        return simple(KPLSysString(t.data(), t.size()));
    }
    case PValue::kString: {
        const KPLString wide = value.getString();
        KPLSysString utf8;
        // A failed conversion counts as an error only for non-empty text, so an empty string is
        // written as an empty value.
        if (!convertKPLStringToUTF8(wide, utf8) && !wide.empty()) fail(KPL_ERR_INVALID_UNICODE, __LINE__);
        // A title called Report with kAlt becomes an Alt holding one li with that text; with kind
        // 0, as for Producer, the text sits directly in the property.
        if (kind) return item(container(kind), utf8);
        return simple(utf8);
    }
    case PValue::kStringVector: {
        const uint32_t own = value.getVectorKind();
        if (own < PValue::kAlt || own > PValue::kSeq) return nullptr;
        // With a PDF/A or PDF/X part set, the kind asked for by the caller wins: an Author stored
        // as a Bag is written as a Seq. Otherwise, or when kind is 0, the value keeps its own
        // kind.
        const uint32_t k = (m_pdfaPart || m_pdfxPart) && kind ? kind : own;
        Node c = container(k);
        Node last;
        for (const KPLString& s : *value.getStringVector()) {
            KPLSysString utf8;
            if (!convertKPLStringToUTF8(s, utf8) && !s.empty()) fail(KPL_ERR_INVALID_UNICODE, __LINE__);
            last = item(c, utf8);
        }
        return last;
    }
    // Trapped set to true is written as the word True, and copyTextToDocumentInfo would bring it
    // back as a string, not a boolean.
    case PValue::kBool: return simple(KPLSysString(value.getBool() ? "True" : "False"));
    default: return nullptr;
    }
}

// The metadata must hold Producer, Creator, CreationDate and ModDate, and Trapped as well when
// m_pdfxPart is 4; a missing one throws.
void CXmp::updateFromDocumentInfo(const shared_ptr<IDOMMetadata>& metadata) {
    if (!metadata) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const Node rdf = requireRDF();
    static const struct {
        const char* ns;
        const char* name;
    } removed[] = {{xmpns::dc, "title"},        {xmpns::dc, "creator"},     {xmpns::dc, "description"},
                   {xmpns::dc, "format"},       {xmpns::pdf, "Keywords"},   {xmpns::pdf, "Producer"},
                   {xmpns::pdf, "Trapped"},     {xmpns::xmp, "CreatorTool"}, {xmpns::xmp, "CreateDate"},
                   {xmpns::xmp, "ModifyDate"}, {xmpns::xmp, "MetadataDate"}};
    // Removing first keeps stale values out: when the document information has no Title, no dc
    // title remains in the packet.
    for (const auto& r : removed) removeNodes(rdf, r.ns, r.name);
    removeEmptyDescriptions(rdf);

    IDOMMetadata& md = *metadata;
    // The array is returned by value, and its data() pointer lives until the end of the full call
    // expression, which is as long as the callee needs it. The empty last step ends the path.
    auto path = [](const char* ns, const char* name) {
        return std::array<XMPPathStep, 3>{XMPPathStep{xmpns::rdf, "Description", nullptr}, XMPPathStep{ns, name, nullptr},
                                          XMPPathStep{}};
    };
    auto withLanguage = [](const Node& n) {
        if (n) n->setAttribute(xmpns::xml, "lang", "x-default");
    };
    withLanguage(setFromDocumentInfo(md, "Title", rdf, path(xmpns::dc, "title").data(), false, PValue::kAlt));
    withLanguage(setFromDocumentInfo(md, "Author", rdf, path(xmpns::dc, "creator").data(), false, PValue::kSeq));
    withLanguage(setFromDocumentInfo(md, "Subject", rdf, path(xmpns::dc, "description").data(), false, PValue::kAlt));
    {
        Node format;
        if (!findOrCreatePath(path(xmpns::dc, "format").data(), rdf, format)) fail(KPL_ERR_UNDEFINED, __LINE__);
        format->text = "application/pdf";
    }
    setFromDocumentInfo(md, "Keywords", rdf, path(xmpns::pdf, "Keywords").data(), false, 0);
    setFromDocumentInfo(md, "Producer", rdf, path(xmpns::pdf, "Producer").data(), true, 0);
    // Part 4 is left out here because setPDFXVersion writes its version under other namespaces.
    if (m_pdfxPart != 0 && m_pdfxPart != 4)
        setFromDocumentInfo(md, "GTS_PDFXVersion", rdf, path(xmpns::pdf, "GTS_PDFXVersion").data(), false, 0);
    setFromDocumentInfo(md, "Trapped", rdf, path(xmpns::pdf, "Trapped").data(), m_pdfxPart == 4, 0);
    setFromDocumentInfo(md, "Creator", rdf, path(xmpns::xmp, "CreatorTool").data(), true, 0);
    setFromDocumentInfo(md, "CreationDate", rdf, path(xmpns::xmp, "CreateDate").data(), true, 0);
    setFromDocumentInfo(md, "ModDate", rdf, path(xmpns::xmp, "ModifyDate").data(), true, 0);
    // MetadataDate gets the same value as ModDate, so a later updateDocumentInfo finds the packet
    // no older than the document information.
    setFromDocumentInfo(md, "ModDate", rdf, path(xmpns::xmp, "MetadataDate").data(), true, 0);
}

// --- To the document information ------------------------------------------------------------------

void CXmp::copyTextToDocumentInfo(IDOMMetadata& metadata, const KPLSysString& text, const char* key, bool isDate) {
    if (isDate) {
        shared_ptr<IKPLObject> time = makeTime();
        if (!dynamicCast<IKPLTime>(time)->fromXMPString(std::string_view(text.data(), text.size()))) return;
        if (!metadata.setProperty(1, key, PValue(time))) fail(KPL_ERR_UNDEFINED, __LINE__);
        return;
    }
    KPLString wide;
    if (!convertUTF8SysStringToKPLString(text, wide)) return;
    if (!metadata.setProperty(1, key, PValue(wide))) fail(KPL_ERR_UNDEFINED, __LINE__);
}

void CXmp::copyNodeToDocumentInfo(IDOMMetadata& metadata, const Node& node, const char* key, bool isDate) {
    if (!node) return;
    if (node->children.empty()) {
        copyTextToDocumentInfo(metadata, node->text, key, isDate);
        return;
    }
    // A property with children must hold exactly one container, named Alt, Bag or Seq; anything
    // else throws.
    if (node->children.size() > 1 || !node->children[0]) fail(KPL_ERR_UNDEFINED, __LINE__);
    const Node& c = node->children[0];
    uint32_t kind = 0;
    if (c->name == "Alt") kind = PValue::kAlt;
    if (c->name == "Bag") kind = PValue::kBag;
    if (c->name == "Seq") kind = PValue::kSeq;
    if (!kind) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLVector<KPLString> items;
    std::vector<const KPLSysString*> texts;
    for (const Node& li : c->children) {
        if (!li || li->name != "li") continue;
        KPLString wide;
        if (!convertUTF8SysStringToKPLString(li->text, wide)) continue;
        items.push_back(wide);
        // Pushed only together with items, so texts[0] is always the source of items[0]. The
        // pointers stay valid because the tree is not changed here.
        texts.push_back(&li->text);
    }
    // Without a PDF/A part a single item is stored as a plain value, so the default title arrives
    // as the string Untitled. With a PDF/A part even one item stays an array of its kind.
    if (m_pdfaPart == 0 && items.size() == 1) {
        copyTextToDocumentInfo(metadata, *texts[0], key, isDate);
    } else if (!items.empty()) {
        if (!metadata.setProperty(1, key, PValue(items, kind))) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
}

void CXmp::updateDocumentInfo(const shared_ptr<IDOMMetadata>& metadata) {
    if (!metadata) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    requireDocument();
    IDOMMetadata& md = *metadata;
    // Becomes true when the packet's MetadataDate is equal to or later than ModDate. If either
    // date is missing or unreadable it stays false. The decision falls before the loop, so
    // overwriting ModDate there cannot change it.
    bool current = false;
    if (const Node date = findNode(m_document, xmpns::xmp, "MetadataDate")) {
        PValue modified;
        shared_ptr<IKPLTime> infoDate;
        if (md.getProperty(1, "ModDate", modified) && modified.getTag() == PValue::kObject)
            infoDate = dynamicCast<IKPLTime>(modified.getKPLObject());
        if (infoDate) {
            shared_ptr<IKPLTime> packetDate = dynamicCast<IKPLTime>(makeTime());
            current = packetDate->fromXMPString(std::string_view(date->text.data(), date->text.size())) &&
                      packetDate->compare(*infoDate) >= 0;
        }
    }
    for (const CInfoRow& row : kInfoRows) {
        PValue existing;
        // A packet that is not current only fills in missing keys; a current one overwrites those
        // it has values for.
        if (!current && md.getProperty(1, row.key, existing)) continue;
        copyNodeToDocumentInfo(md, findNode(m_document, row.ns, row.name), row.key, row.isDate);
    }
}
