// The PDF/A, PDF/UA, PDF/X and PDF/E identification of a packet, its
// extension schema entries, and the media-management and trapping edits.
#include "kplerror.h"
#include "kplplatform.h"
#include "xmpimpl.h"

using namespace KPL;

namespace {

// Writes, removes and reads the entries by which a packet states its conformance, and edits its
// media-management and trapping properties. The setters call their matching remover first and then
// write through setText, which creates what is missing on a path. PDF/A and PDF/UA also need an
// entry in the extension schema bag. setPDFAIdentification creates that bag if need be, whereas
// setPDFUAIdentification throws without one, so for a packet that has none the PDF/A call must
// come first. m_pdfxPart is shared state: setting or merely reading a PDF/X identification can
// change it.
const char kPlace[] = "common\\support\\xmpparser";
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }
// Carries its message as parameter 0 of a general error; used where a structure expected in the
// tree is absent.
[[noreturn]] void failWith(int line, const char* text) {
    CKPLError e(KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

// Both names are written into the schema entries and also serve as the key compared in
// removeExtensionSchemaEntry, so a changed name no longer matches entries in existing packets.
const char kPdfaSchemaName[] = "PDF/A Identification Schema";
const char kPdfuaSchemaName[] = "PDF/UA identification schema";

struct CPropertyDescription {
    const char* name;
    const char* valueType;
    const char* category;
    const char* description;
};

// Builds a detached li element: three text fields and a Seq with one li per property. Nothing
// reaches the document until the caller appends the result.
CXmp::Node schemaEntry(const char* schema, const char* uri, const char* prefix,
                       std::initializer_list<CPropertyDescription> properties) {
    CXmp::Node li = CXmp::createNode(xmpns::rdf, "li", "");
    // In RDF this lets the children count as properties of an unnamed resource, without a
    // Description element in between.
    li->setAttribute(xmpns::rdf, "parseType", "Resource");
    li->appendChild(CXmp::createNode(xmpns::pdfaSchema, "schema", schema));
    li->appendChild(CXmp::createNode(xmpns::pdfaSchema, "namespaceURI", uri));
    li->appendChild(CXmp::createNode(xmpns::pdfaSchema, "prefix", prefix));
    CXmp::Node property = CXmp::createNode(xmpns::pdfaSchema, "property", "");
    CXmp::Node seq = CXmp::createNode(xmpns::rdf, "Seq", "");
    for (const CPropertyDescription& p : properties) {
        CXmp::Node item = CXmp::createNode(xmpns::rdf, "li", "");
        item->setAttribute(xmpns::rdf, "parseType", "Resource");
        item->appendChild(CXmp::createNode(xmpns::pdfaProperty, "name", p.name));
        item->appendChild(CXmp::createNode(xmpns::pdfaProperty, "valueType", p.valueType));
        item->appendChild(CXmp::createNode(xmpns::pdfaProperty, "category", p.category));
        item->appendChild(CXmp::createNode(xmpns::pdfaProperty, "description", p.description));
        seq->appendChild(item);
    }
    property->appendChild(seq);
    li->appendChild(property);
    return li;
}

}  // namespace

CXmp::Node CXmp::createPDFAIdSchemaEntry() {
    return schemaEntry(kPdfaSchemaName, xmpns::pdfaid, "pdfaid",
                       {{"part", "Integer", "internal", "PDF/A version identifier"},
                        {"conformance", "Text", "internal", "PDF/A conformance level: A or B"}});
}

// The new bag already contains the PDF/A entry, so a caller that uses this must not append the
// entry again.
CXmp::Node CXmp::createExtensionSchemas() {
    Node schemas = createNode(xmpns::pdfaExtension, "schemas", "");
    Node bag = createNode(xmpns::rdf, "Bag", "");
    bag->appendChild(createPDFAIdSchemaEntry());
    schemas->appendChild(bag);
    return schemas;
}

void CXmp::addPDFUAIdSchemaEntry() {
    const Node schemas = findExtensionSchemas(m_document);
    if (!schemas) failWith(__LINE__, "Internal Error: PDF/A Extensions Schema is missing");
    const Node bag = findNode(schemas, xmpns::rdf, "Bag");
    if (!bag) failWith(__LINE__, "Internal Error: PDF/A Extensions Schema bag is missing");
    bag->appendChild(schemaEntry(kPdfuaSchemaName, xmpns::pdfuaid, "pdfuaid",
                                 {{"part", "Integer", "internal", "PDF/UA version identifier"},
                                  {"corr", "Text", "internal", "PDF/UA corrigenda identifier"}}));
}

namespace {

// Replaces the text of the node at path, counted from start, or creates the node. The path must
// end with an empty step.
void setText(const XMPPathStep* path, const CXmp::Node& start, const KPLSysString& text) {
    CXmp::Node n;
    if (!CXmp::findOrCreatePath(path, start, n)) fail(KPL_ERR_UNDEFINED, __LINE__);
    n->text = text;
}

}  // namespace

void CXmp::removeExtensionSchemaEntry(const char* schemaName) {
    const Node schemas = findExtensionSchemas(nullptr);
    if (!schemas) return;
    const Node bag = findNode(schemas, xmpns::rdf, "Bag");
    if (!bag) {
        removeNodes(m_document, xmpns::pdfaExtension, nullptr);
        return;
    }
    for (size_t i = 0; i < bag->children.size(); ++i) {
        const Node& li = bag->children[i];
        if (!li || li->name != "li") continue;
        const Node schema = findNode(li, xmpns::pdfaSchema, "schema");
        if (schema && schema->text == schemaName) {
            if (!bag->removeChildAt(int32_t(i))) fail(KPL_ERR_UNDEFINED, __LINE__);
            return;
        }
    }
}

void CXmp::setPDFAIdentification(const KPLSysString& part, const KPLSysString& conformance) {
    requireDocument();
    const Node rdf = requireRDF();
    Node bag;
    if (const Node schemas = findExtensionSchemas(m_document)) {
        bag = findNode(schemas, xmpns::rdf, "Bag");
    } else {
        removeNodes(m_document, xmpns::pdfaExtension, nullptr);
    }
    removePDFAIdentification();
    Node d = description();
    if (!d) {
        // An empty rdf:about says that the properties describe the very document that holds the
        // packet.
        d = createNode(xmpns::rdf, "Description", "");
        d->setAttribute(xmpns::rdf, "about", "");
        rdf->appendChild(d);
    }
    // An existing bag keeps the entries of other schemas and gains this one; otherwise the new
    // element brings its own bag.
    if (bag)
        bag->appendChild(createPDFAIdSchemaEntry());
    else
        d->appendChild(createExtensionSchemas());
    static const XMPPathStep conformancePath[] = {{xmpns::pdfaid, "conformance", nullptr}, {}};
    static const XMPPathStep partPath[] = {{xmpns::pdfaid, "part", nullptr}, {}};
    // Both paths begin at the property because d is the description itself. Part 2 with
    // conformance B is later reported as PDF/A-2B.
    setText(conformancePath, d, conformance);
    setText(partPath, d, part);
}

void CXmp::removePDFAIdentification() {
    requireDocument();
    removeNodes(m_document, xmpns::pdfaid, nullptr);
    removeExtensionSchemaEntry(kPdfaSchemaName);
}

void CXmp::setPDFUAIdentification() {
    requireDocument();
    // Called for its check alone: it throws when the tree has no RDF element.
    requireRDF();
    removePDFUAIdentification();
    const Node d = description();
    if (!d) failWith(__LINE__, "Internal Error: XMP Description node is missing");
    // Comes before the part is written, so a missing bag throws before the packet claims PDF/UA.
    addPDFUAIdSchemaEntry();
    static const XMPPathStep partPath[] = {{xmpns::pdfuaid, "part", nullptr}, {}};
    setText(partPath, d, KPLSysString("1"));
}

void CXmp::removePDFUAIdentification() {
    requireDocument();
    removeNodes(m_document, xmpns::pdfuaid, nullptr);
    removeExtensionSchemaEntry(kPdfuaSchemaName);
}

void CXmp::setPDFXVersion(const KPLSysString& version) {
    requireDocument();
    // Has to precede the removal below: with any part but 1, removePDFXIdentification also drops
    // the GTS_PDFXVersion in the pdf namespace.
    m_pdfxPart = 4;
    const Node rdf = requireRDF();
    removePDFXIdentification();
    static const XMPPathStep idPath[] = {
        {xmpns::rdf, "Description", nullptr}, {xmpns::pdfxid, "GTS_PDFXVersion", nullptr}, {}};
    static const XMPPathStep pdfxPath[] = {
        {xmpns::rdf, "Description", nullptr}, {xmpns::pdfx, "GTS_PDFXVersion", nullptr}, {}};
    setText(idPath, rdf, version);
    setText(pdfxPath, rdf, version);
}

void CXmp::removePDFXIdentification() {
    requireDocument();
    removeNodes(m_document, xmpns::pdfxid, nullptr);
    removeNodes(m_document, xmpns::pdf, "GTS_PDFXConformance");
    removeNodes(m_document, xmpns::pdfx, "GTS_PDFXVersion");
    // For part 1 this property stays; updateFromDocumentInfo is what writes it, for parts other
    // than 0 and 4.
    if (m_pdfxPart != 1) removeNodes(m_document, xmpns::pdf, "GTS_PDFXVersion");
}

// The first match wins, in the order PDF/UA, PDF/A, PDF/E, PDF/X. A packet with both PDF/UA part 1
// and PDF/A entries gives PDF/UA-1, and one with none gives an empty string.
KPLSysString CXmp::getConformanceIdentification() {
    requireDocument();
    if (const Node ua = findNode(m_document, xmpns::pdfuaid, "part")) {
        KPLSysString t("PDF/UA-");
        t += ua->text;
        return t;
    }
    const Node conformance = findNode(m_document, xmpns::pdfaid, "conformance");
    const Node part = findNode(m_document, xmpns::pdfaid, "part");
    // PDF/A needs both values; with only one of them the search goes on.
    if (conformance && part) {
        KPLSysString t("PDF/A-");
        t += part->text;
        t += conformance->text;
        return t;
    }
    if (const Node e = findNode(m_document, xmpns::pdfe, "ISO_PDFEVersion"))
        if (!e->text.empty()) return e->text;
    if (const Node x = findNode(m_document, xmpns::pdfxid, "GTS_PDFXVersion")) {
        // Set even when the text is empty. From then on updateFromDocumentInfo requires Trapped,
        // so this query affects later updates.
        m_pdfxPart = 4;
        if (!x->text.empty()) return x->text;
    }
    return KPLSysString();
}

void CXmp::removeMediaManagement() {
    requireDocument();
    removeNodes(m_document, xmpns::xmpMM, nullptr);
    // The removal can leave descriptions without content, which are cleared away here.
    removeEmptyDescriptions(requireRDF());
}

// Narrower than removeMediaManagement: identifiers such as DocumentID stay in the packet.
void CXmp::removeHistory() {
    requireDocument();
    removeNodes(m_document, xmpns::xmpMM, "History");
    removeNodes(m_document, xmpns::xmpMM, "DerivedFrom");
    removeEmptyDescriptions(requireRDF());
}

void CXmp::removeTrapped() {
    requireDocument();
    removeNodes(m_document, xmpns::pdf, "Trapped");
    removeEmptyDescriptions(requireRDF());
}

// Adds only what is missing, so existing identifiers keep their values and a second call changes
// nothing.
void CXmp::ensureMediaManagementIds() {
    requireDocument();
    const Node rdf = requireRDF();
    if (!findNode(m_document, xmpns::xmpMM, "RenditionClass")) {
        static const XMPPathStep path[] = {
            {xmpns::rdf, "Description", nullptr}, {xmpns::xmpMM, "RenditionClass", nullptr}, {}};
        setText(path, rdf, KPLSysString("Default"));
    }
    if (!findNode(m_document, xmpns::xmpMM, "DocumentID")) {
        unsigned char uuid[16] = {};
        kplCreateUuid(uuid);
        // The text takes 5 characters for the prefix, 32 hex digits and 4 hyphens, 41 in all, so
        // it fits with its terminator.
        char text[64];
        CClassID::formatBytes(uuid, text, sizeof text,
                              "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x");
        static const XMPPathStep path[] = {
            {xmpns::rdf, "Description", nullptr}, {xmpns::xmpMM, "DocumentID", nullptr}, {}};
        setText(path, rdf, KPLSysString(text));
    }
    if (!findNode(m_document, xmpns::xmpMM, "VersionID")) {
        static const XMPPathStep path[] = {
            {xmpns::rdf, "Description", nullptr}, {xmpns::xmpMM, "VersionID", nullptr}, {}};
        setText(path, rdf, KPLSysString("1"));
    }
}
