// The XMP service's inner parts: the element tree, the packet reader over
// the XML reader, the writer, the schema tables and the metadata object.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "kplxmlparser.h"
#include "kplxmp.h"

namespace KPL {

namespace xmpns {
inline constexpr char x[] = "adobe:ns:meta/";
inline constexpr char rdf[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr char xml[] = "http://www.w3.org/XML/1998/namespace";
inline constexpr char xmlns[] = "xmlns";  // the pseudo-namespace of written declarations
inline constexpr char dc[] = "http://purl.org/dc/elements/1.1/";
inline constexpr char xmp[] = "http://ns.adobe.com/xap/1.0/";
inline constexpr char xmpMM[] = "http://ns.adobe.com/xap/1.0/mm/";
inline constexpr char xmpRights[] = "http://ns.adobe.com/xap/1.0/rights/";
inline constexpr char xmpTPg[] = "http://ns.adobe.com/xap/1.0/t/pg/";
inline constexpr char xmpGImg[] = "http://ns.adobe.com/xap/1.0/g/img/";
inline constexpr char xmpBJ[] = "http://ns.adobe.com/xap/1.0/bj/";
inline constexpr char stRef[] = "http://ns.adobe.com/xap/1.0/sType/ResourceRef#";
inline constexpr char stEvt[] = "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#";
inline constexpr char xmpDM[] = "http://ns.adobe.com/xmp/1.0/DynamicMedia/";
inline constexpr char xmpidq[] = "http://ns.adobe.com/xmp/Identifier/qual/1.0/";
inline constexpr char pdf[] = "http://ns.adobe.com/pdf/1.3/";
inline constexpr char pdfx[] = "http://ns.adobe.com/pdfx/1.3/";
inline constexpr char photoshop[] = "http://ns.adobe.com/photoshop/1.0/";
inline constexpr char tiff[] = "http://ns.adobe.com/tiff/1.0/";
inline constexpr char exif[] = "http://ns.adobe.com/exif/1.0/";
inline constexpr char aux[] = "http://ns.adobe.com/exif/1.0/aux/";
inline constexpr char crs[] = "http://ns.adobe.com/camera-raw-settings/1.0/";
inline constexpr char pdfaid[] = "http://www.aiim.org/pdfa/ns/id/";
inline constexpr char pdfuaid[] = "http://www.aiim.org/pdfua/ns/id/";
inline constexpr char pdfaExtension[] = "http://www.aiim.org/pdfa/ns/extension/";
inline constexpr char pdfaSchema[] = "http://www.aiim.org/pdfa/ns/schema#";
inline constexpr char pdfaProperty[] = "http://www.aiim.org/pdfa/ns/property#";
inline constexpr char pdfaType[] = "http://www.aiim.org/pdfa/ns/type#";
inline constexpr char pdfaField[] = "http://www.aiim.org/pdfa/ns/field#";
inline constexpr char pdfxid[] = "http://www.npes.org/pdfx/ns/id/";
inline constexpr char pdfe[] = "http://www.aiim.org/pdfe/ns/id/";
// Misspellings of the PDF/A identification namespace, repaired on loading.
inline constexpr char pdfaidNoSlash[] = "http://www.aiim.org/pdfa/ns/id";
inline constexpr char pdfaidHtml[] = "http://www.aiim.org/pdfa/ns/id.html";
}  // namespace xmpns

struct XMPAttribute {
    KPLSysString ns;
    KPLSysString name;
    KPLSysString value;
};

// One element of a packet. No parent link: a child lives while its parent's
// list (or another reference) holds it.
class CXMPNode : public virtual IRCObject {
public:
    CXMPNode() = default;
    CXMPNode(const CXMPNode&) = delete;
    CXMPNode& operator=(const CXMPNode&) = delete;
    // Releases the subtree without recursion.
    ~CXMPNode() override;

    // Replaces the value of the attribute with this namespace and name in its
    // place, or appends a new one. True.
    bool setAttribute(std::string_view ns, std::string_view name, std::string_view value);
    bool appendChild(const shared_ptr<CXMPNode>& child);
    // False at or past the end; an index of 0 or less is the first child.
    bool removeChildAt(int32_t index);

    std::vector<shared_ptr<CXMPNode>> children;
    KPLSysString name;
    KPLSysString ns;
    std::vector<XMPAttribute> attributes;
    KPLSysString text;
};

// One step of a path; a path ends with a step whose name is null.
struct XMPPathStep {
    const char* ns;
    const char* name;
    const char* lang;
};

using XMPPrefixMap = std::map<KPLSysString, KPLSysString>;  // namespace URI -> prefix

// Reads a packet's elements into a tree over the XML reader's default callbacks.
class CXMPParser {
public:
    // With a map, the packet's namespace declarations are recorded in it
    // (a later declaration of a URI replaces the earlier prefix).
    explicit CXMPParser(XMPPrefixMap* prefixes);
    ~CXMPParser();
    CXMPParser(const CXMPParser&) = delete;
    CXMPParser& operator=(const CXMPParser&) = delete;

    // False (an empty document node) when the stream cannot be opened;
    // errors of the XML reader come out after the stream is closed.
    bool parse(const shared_ptr<IInputStream>& stream);
    void reset();
    // The XML reader's reset, after an error.
    void resetReader() { m_xml.reset(); }
    bool isComplete() const noexcept { return m_stack.empty(); }
    const shared_ptr<CXMPNode>& current() const noexcept { return m_current; }

private:
    static int32_t onStartElement(KplXMLParser* p, CKplNameData* local, CKplNameData* ns,
                                  const KplXMLAttributeList& attributes);
    static int32_t onEndElement(KplXMLParser* p, CKplNameData* local, CKplNameData* ns);
    static int32_t onCharacters(KplXMLParser* p, KPLString text, uint32_t length);
    static int32_t onNamespaceDeclaration(KplXMLParser* p, CKplNameData* prefix, CKplNameData* uri);

    KplXMLParser m_xml;
    CNameSpaceTbl m_table;
    std::deque<shared_ptr<CXMPNode>> m_stack;
    shared_ptr<CXMPNode> m_current;
    XMPPrefixMap* m_prefixes;
};

// The schema tables of the strict filter.
extern const XMPPrefixMap& xmpPdfaNamespaces();
extern const XMPPrefixMap& xmpStandardNamespaces();
extern const std::map<KPLSysString, int32_t>& xmpKnownProperties();

// The default packet, parsed when no packet is given or it cannot be read.
extern const char g_defaultXmpPacket[];

}  // namespace KPL

// The metadata object and the tree operations every XMP part uses.
class CXmp : public KPL::IXmp {
public:
    using Node = KPL::shared_ptr<KPL::CXMPNode>;

    CXmp() = default;
    // Loads the packet (see IXmp::create).
    void init(const KPL::shared_ptr<KPL::ISession>& session, const KPL::shared_ptr<KPL::IInputStream>& stream,
              uint32_t compliance, bool strict);

    void updateFromDocumentInfo(const KPL::shared_ptr<KPL::IDOMMetadata>& metadata) override;
    void updateDocumentInfo(const KPL::shared_ptr<KPL::IDOMMetadata>& metadata) override;
    KPL::shared_ptr<KPL::IInputStream> serialize(uint32_t padding) override;
    void setPDFAIdentification(const KPL::KPLSysString& part, const KPL::KPLSysString& conformance) override;
    void removePDFAIdentification() override;
    void setPDFUAIdentification() override;
    void removePDFUAIdentification() override;
    void setPDFXVersion(const KPL::KPLSysString& version) override;
    void removePDFXIdentification() override;
    KPL::KPLSysString getConformanceIdentification() override;
    void removeMediaManagement() override;
    void removeHistory() override;
    void removeTrapped() override;
    void ensureMediaManagementIds() override;

    const Node& getDocument() const noexcept { return m_document; }
    int32_t getPDFAPart() const noexcept { return m_pdfaPart; }
    int32_t getPDFXPart() const noexcept { return m_pdfxPart; }
    const KPL::XMPPrefixMap& getPacketPrefixes() const noexcept { return m_prefixes; }

    // --- Tree operations (iterative) ---------------------------------------
    static Node createNode(std::string_view ns, std::string_view name, std::string_view text);
    // Depth-first pre-order from the start node itself; null when none.
    static Node findNode(const Node& start, std::string_view ns, std::string_view name);
    // False (out cleared) only without a path.
    static bool findOrCreatePath(const KPL::XMPPathStep* path, const Node& start, Node& out);
    // Every node below the start in the namespace (with the name, when given).
    static void removeNodes(const Node& start, std::string_view ns, const char* name);
    // Keeps, in order, the children that keep() accepts, in one pass (one
    // removal at a time would be quadratic in a hostile packet's width); a
    // null child is an error.
    static void keepChildren(KPL::CXMPNode& node, const std::function<bool(KPL::CXMPNode&)>& keep);
    static void renameNamespace(const Node& start, std::string_view from, std::string_view to);
    static bool findRDF(const Node& document, Node& out);
    Node findExtensionSchemas(const Node& start) const;
    static void removeEmptyDescriptions(const Node& rdf);

    // --- Writing -----------------------------------------------------------
    class CWritePrefixes;
    // Gives every namespace of the tree its prefix, in pre-order, before anything is written.
    static bool assignPrefixes(const Node& document, CWritePrefixes& prefixes);
    // The prefix of a namespace in this write (recorded on first use).
    static const KPL::KPLSysString& prefixForNamespace(CWritePrefixes& prefixes, const KPL::KPLSysString& uri,
                                                      bool* isNew = nullptr);
    // A node and its subtree, adding the namespace declarations to the nodes.
    static bool writeNode(KPL::IOutputStream& out, const Node& node, uint32_t depth, CWritePrefixes& prefixes);
    // The generated-prefix counter (process-wide, never reset).
    static uint32_t nextGeneratedPrefix() noexcept;
    static bool writePacket(const KPL::shared_ptr<KPL::IOutputStream>& stream, const Node& document,
                            const KPL::XMPPrefixMap& packetPrefixes, uint32_t padding);

    // --- The strict filter -------------------------------------------------
    static bool isKnownProperty(const Node& property);
    static void filterKnownProperties(const Node& rdf);

private:
    void normalise(bool strict);
    Node description() const;
    Node setFromDocumentInfo(KPL::IDOMMetadata& metadata, const char* key, const Node& rdf,
                             const KPL::XMPPathStep* path, bool required, uint32_t kind);
    void copyNodeToDocumentInfo(KPL::IDOMMetadata& metadata, const Node& node, const char* key, bool isDate);
    void copyTextToDocumentInfo(KPL::IDOMMetadata& metadata, const KPL::KPLSysString& text, const char* key,
                                bool isDate);
    KPL::shared_ptr<KPL::IKPLObject> makeTime() const;
    void removeExtensionSchemaEntry(const char* schemaName);
    // The extension schema entries: the PDF/A item, a schemas property
    // holding a Bag with that item, and the PDF/UA item appended to the
    // existing Bag (error 99 without one).
    static Node createPDFAIdSchemaEntry();
    static Node createExtensionSchemas();
    void addPDFUAIdSchemaEntry();
    Node requireRDF() const;
    void requireDocument() const;

    KPL::shared_ptr<KPL::ISession> m_session;
    int32_t m_pdfaPart = 0;
    int32_t m_pdfxPart = 0;
    Node m_document;
    KPL::XMPPrefixMap m_prefixes;
};
