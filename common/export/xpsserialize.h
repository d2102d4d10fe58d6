// The DOM-to-FixedPage-markup writer: one serializer per page walks the DOM
// tree and writes the markup of canvases, paths and brushes straight to a
// stream, handing resources and questions to the output writer through
// KPL::ISerializeCallBack.
#pragma once

#include <cstdint>

#include "domnode.h"
#include "kplgeometry.h"
#include "kplsession.h"
#include "kplstream.h"
#include "kplstring.h"
#include "kplvector.h"
#include "kplxmlescape.h"

namespace TulnOrvo {
class IFormUnpackerTransform;
}

namespace KPL {

class IDOMBrush;
class IDOMColor;
class IDOMGradientBrush;
class IDOMGradientStop;
class IDOMLinearGradientBrush;
class IDOMRadialGradientBrush;
class IDOMImageBrush;
class IDOMVisualBrush;
class IDOMPathGeometry;
class IDOMPathFigure;
class IDOMPathSegment;
class IDOMPathNode;
class IDOMGroup;
class IColorManager;
class IDOMAnnotation;
class CPDFMetadataStorage;
class CDOMPointsListPathGeometry;

// Serialization flags.
inline constexpr uint32_t kXPSSerializeDetach = 0x2;       // extract each node once handled
inline constexpr uint32_t kXPSSerializeMakerNamespace = 0x4;  // declare the maker's namespace, ignorable
inline constexpr uint32_t kXPSSerializeAnnotations = 0x8;  // annotation canvases as annotations

// Nested canvases, groups, brushes and forms deeper than this fail with error 99.
inline constexpr uint32_t kXPSMaxNesting = 1000;

// The foreign attributes a node read from XPS carries (its property
// "ExtAttributes"): namespace URI, attribute name and value, in order.
struct CXPSExtensionAttribute {
    KPLSysString namespaceUri;
    KPLSysString name;
    KPLSysString value;
};
class IXPSExtensionAttributes : public virtual IRCObject {
public:
    virtual uint32_t getCount() const = 0;
    virtual CXPSExtensionAttribute getAttribute(uint32_t index) const = 0;
};

class ISerializeCallBack {
public:
    virtual ~ISerializeCallBack() = default;
    // Stores a font, image or profile; on return name holds the part name to
    // write (empty: failure).
    virtual void writeResourcePart(const shared_ptr<IKPLObject>& resource, KPLSysString& name,
                                   const KPLSysString& contentType, uint32_t flags) = 0;
    virtual void getTargetName(void* linkIdentity, KPLSysString& name) = 0;
    virtual void getTargetUri(const shared_ptr<IRCObject>& target, KPLSysString& uri) = 0;
    virtual void getInternalTargetUri(const shared_ptr<IRCObject>& target, KPLSysString& uri) = 0;
    virtual void getPageUri(int32_t pageNumber, KPLSysString& uri) = 0;
    virtual void getPageRectTargetUri(const shared_ptr<IRCObject>& target, KPLSysString& uri) = 0;
    virtual bool endImageBrushPath(IOutputStream* stream) = 0;
    virtual void endFixedPageContent(IOutputStream* stream) = 0;
    // 0 writes the node, 2 fails the page, anything else skips it.
    virtual int32_t validateNode(shared_ptr<IDOMNode>& node, uint32_t& flags) = 0;
    virtual bool getExtensionNamespace(uint32_t index, KPLSysString& prefix, KPLSysString& uri) = 0;
    virtual bool getPreservedAttribute(uint32_t index, KPLSysString& prefix, KPLSysString& name) = 0;
    virtual bool registerAnnotation(const shared_ptr<IRCObject>& annotation) = 0;
    virtual bool registerExtensionAttribute(KPLSysString& prefix, const KPLSysString& namespaceUri,
                                            const KPLSysString& name, const KPLSysString& value) = 0;
    virtual shared_ptr<IOutputStream> getAnnotationStream() = 0;
    virtual void addReferencedAnnotation(const shared_ptr<IRCObject>& reference,
                                         const shared_ptr<IRCObject>& annotation) = 0;
    virtual KPLSysString getDocumentStructureNamespace() = 0;
    virtual KPLSysString getFixedPageNamespace() = 0;
};

class CXPSDOMNodeSerializer {
public:
    // sharedResources gives resource flags 0x30.
    CXPSDOMNodeSerializer(const shared_ptr<IOutputStream>& output, ISerializeCallBack* callback,
                          const shared_ptr<ISession>& root, int32_t pageNumber, int32_t indent,
                          bool inAnnotationAppearance, bool sharedResources);
    virtual ~CXPSDOMNodeSerializer();

    // Writes the node and its following siblings.
    virtual void serializeNode(const shared_ptr<IDOMNode>& node, uint32_t flags);
    // The extension pre-pass over the node, its siblings and their descendants.
    bool walkThroughExtensions(const shared_ptr<IDOMNode>& node, uint32_t flags);
    // A page that an input keeps among the other pages of its document: the
    // page alone, without the pages after it.
    void serializeLonePage(const shared_ptr<IDOMNode>& page, uint32_t flags);
    bool walkThroughLonePageExtensions(const shared_ptr<IDOMNode>& page, uint32_t flags);

    void serializeFixedPage(const shared_ptr<IDOMNode>& page, uint32_t flags);
    void serializeCanvas(const shared_ptr<IDOMNode>& canvas, uint32_t flags);
    void serializeGroup(const shared_ptr<IDOMNode>& group, uint32_t flags);
    void serializeCharPathGroup(const shared_ptr<IDOMNode>& group, uint32_t flags);
    void serializeTransparencyGroup(const shared_ptr<IDOMNode>& group, uint32_t flags);
    void serializePath(const shared_ptr<IDOMNode>& path);
    void serializeGlyphs(const shared_ptr<IDOMNode>& run);
    // One paint as an XPS brush element; node is what it paints (only a
    // masked brush needs it, for its bounds).
    void serializeBrush(const shared_ptr<IDOMBrush>& brush, const shared_ptr<IDOMNode>& node);
    // The colour's text, without quotes; device spaces as their standard ones.
    void serializeColor(const shared_ptr<IDOMColor>& colour);
    // One GradientStop line per stop, one level deeper than indentLevel.
    void serializeGradientStops(const CKPLVector<shared_ptr<IDOMGradientStop>, 1>& stops);
    void serializeLinearGradientBrush(const shared_ptr<IDOMLinearGradientBrush>& brush);
    void serializeRadialGradientBrush(const shared_ptr<IDOMRadialGradientBrush>& brush);
    void serializeImageBrush(const shared_ptr<IDOMImageBrush>& brush);
    void serializeVisualBrush(const shared_ptr<IDOMVisualBrush>& brush);
    void writeSRgbColor(const shared_ptr<IDOMColor>& colour);
    void writeSGrayColor(const shared_ptr<IDOMColor>& colour);
    void writeScRgbColor(const shared_ptr<IDOMColor>& colour);
    void writeContextColor(const shared_ptr<IDOMColor>& colour);
    // The markup names of tile modes (0 to 4) and spread methods (0 to 2);
    // null with a warning for an unknown value (spread 3: null, no warning).
    static const char* getTileModeString(int32_t mode);
    static const char* getSpreadMethodString(int32_t spread);

    static bool canUseAbbreviatedSyntax(const shared_ptr<IDOMPathGeometry>& geometry);
    void serializePathGeometryAbbreviated(const shared_ptr<IDOMPathGeometry>& geometry);
    void serializePathGeometry(const shared_ptr<IDOMPathGeometry>& geometry);
    // The text of a cap value; null, with a warning, for an unknown one.
    static const char* getCapString(int32_t cap);

    // The link attributes of a canvas-family, path or glyphs node: Name when
    // the node is a link target, FixedPage.NavigateUri when it is a hyperlink.
    static void writeNameAndNavigateUri(const shared_ptr<IDOMNode>& node, ISerializeCallBack* callback,
                                        IOutputStream* stream);

    // From an annotation's page coordinates to those of the markup: the
    // page's annotation offset, its rotation (an annotation flagged NoRotate,
    // 0x10, only moves with its corner) and the fit, in that order.
    CTransformMatrix<double> getAnnotationTransform(const shared_ptr<IDOMAnnotation>& annotation) const;
    // The storage bound to the annotation's page manager; a popup without a
    // manager of its own asks its parent. Null when neither has one.
    static CPDFMetadataStorage* getAnnotationOwner(const shared_ptr<IDOMAnnotation>& annotation);

    bool inAnnotationAppearance() const { return m_inAnnotationAppearance; }
    void setInAnnotationAppearance(bool on) { m_inAnnotationAppearance = on; }

protected:
    // The node, and its following siblings unless siblings is false.
    void serializeRun(const shared_ptr<IDOMNode>& first, uint32_t flags, bool siblings);
    bool walkRunThroughExtensions(const shared_ptr<IDOMNode>& first, uint32_t flags, bool siblings);
    // One node, by its type; the warning for an unknown type names the function.
    void serializeOneNode(const shared_ptr<IDOMNode>& node, uint32_t flags, const char* function);
    void write(std::string_view text);
    void writeNumber(double value);
    void writeIndent();
    void writeTransformAttribute(const CTransformMatrix<double>& m, const char* name);
    // " name=\"x,y,width,height\"" and a line break.
    void writeBoxAttribute(const RectTmpl<double>& box, const char* name);
    void writeOpacityAttribute(float opacity);
    bool getExtensionAttributes(KPLSysString& text, const shared_ptr<IDOMNode>& node);
    void writeLanguage(std::u16string_view language);
    // The canvas frame shared by the canvas family.
    void writeCanvasFrame(const shared_ptr<IDOMNode>& node, uint32_t flags, int kind);
    void serializePathFigure(const shared_ptr<IDOMPathFigure>& figure);
    void serializePathFigureAbbreviated(const shared_ptr<IDOMPathFigure>& figure);
    void serializePathSegment(const shared_ptr<IDOMPathSegment>& segment);
    void serializePathSegmentAbbreviated(const shared_ptr<IDOMPathSegment>& segment, int32_t& lastKind);
    void serializePointsListGeometryAbbreviated(CDOMPointsListPathGeometry& geometry);
    void writePoints(const CKPLVector<PointTmpl<double>, 1>& points);
    // indentLevel + n tabs; indentLevel itself is unchanged.
    void writeBrushTabs(int32_t n);
    void writeBrushAttributes(const IDOMBrush& brush, const CTransformMatrix<double>& transform);
    void writeGradientStopsOf(const IDOMGradientBrush& brush);

    // Counts one nesting level for as long as it lives (error 99 past the bound).
    class CNesting {
    public:
        explicit CNesting(CXPSDOMNodeSerializer& s);
        ~CNesting() { --m_s.m_nesting; }

    private:
        CXPSDOMNodeSerializer& m_s;
    };

    IKPLClassFactory* m_classFactory = nullptr;
    shared_ptr<ISession> m_root;
    shared_ptr<IColorManager> m_colourManager;
    int32_t m_indentLevel = 0;
    uint32_t m_resourceFlags = 0;
    ISerializeCallBack* m_callback = nullptr;
    shared_ptr<IOutputStream> m_outputStream;
    CTransformMatrix<double> m_pageTransform;
    bool m_mergePageTransform = false;
    int32_t m_pageRotation = 0;
    CTransformMatrix<double> m_fitTransform;
    CTransformMatrix<double> m_rotationTransform;
    double m_annotOffsetX = 0;
    double m_annotOffsetY = 0;
    bool m_inAnnotationAppearance = false;
    int32_t m_pageNumber = 0;
    // Made once per serializer: expands the page's form instances.
    shared_ptr<TulnOrvo::IFormUnpackerTransform> m_formUnpacker;
    uint32_t m_nesting = 0;
};

// Sets the serializer's annotation-appearance state for its lifetime.
class SerializerStateMonitor {
public:
    explicit SerializerStateMonitor(CXPSDOMNodeSerializer& serializer);
    virtual ~SerializerStateMonitor();

private:
    CXPSDOMNodeSerializer& m_serializer;
    bool m_set = false;
};

// The name of a DOM annotation type (0 "Text" to 26 "Redact") and of an
// appearance-state group (0 "Normal", 1 "Rollover", 2 "Down"); false
// outside the tables.
bool getAnnotationSubtypeName(int index, KPLSysString& name);
bool getAppearanceStateName(int index, KPLSysString& name);

// One page's markup into the stream, annotation canvases (flag 0x8) into the
// callback's annotations part (library kplxpsmetadata).
void serializeNodeToXPS(const shared_ptr<ISession>& root, const shared_ptr<IDOMNode>& node,
                        const shared_ptr<IOutputStream>& output, ISerializeCallBack* callback, uint32_t flags,
                        int32_t pageNumber);
// The extension pre-pass of a page.
bool collectXPSExtensions(const shared_ptr<ISession>& root, const shared_ptr<IDOMNode>& node,
                          ISerializeCallBack* callback, uint32_t flags, int32_t pageNumber);

class IDOMMetadata;
class IDOMOutline;
class IDOMOutlineEntry;
class IDOMTarget;
class IDOMJobTk;
template <class T>
class IKPLTreeNode;

// The package's core-properties part from group 0 of the job metadata. False
// when an SDK error other than code 1 stops it (code 1 passes).
bool serializeCoreProperties(const shared_ptr<IDOMMetadata>& metadata, const shared_ptr<IOutputStream>& stream,
                             IKPLClassFactory* factory);

// A fixed document's DocumentStructure part from its outline.
void serializeDocumentStructure(const shared_ptr<IDOMOutline>& outline, const shared_ptr<IOutputStream>& stream,
                                ISerializeCallBack* callback);

class CXPSDocStructSerializer {
public:
    using Node = IKPLTreeNode<shared_ptr<IDOMOutlineEntry>>;

    CXPSDocStructSerializer(const shared_ptr<IOutputStream>& stream, ISerializeCallBack* callback)
        : m_stream(stream), m_callback(callback) {}

    void writeOutline(const shared_ptr<IDOMOutline>& outline);
    bool writeOutlineEntry(const shared_ptr<Node>& node, int32_t depth, bool checkOnly);
    // The node's own target, else its first linked descendant's.
    bool findOutlineTarget(const shared_ptr<Node>& node, KPLSysString& target);
    bool getTargetUri(const shared_ptr<IDOMTarget>& target, KPLSysString& text);

private:
    void write(std::string_view text);

    shared_ptr<IOutputStream> m_stream;
    ISerializeCallBack* m_callback = nullptr;
};

// A job ticket as a PrintTicket part.
void serializePrintTicket(const shared_ptr<IDOMJobTk>& ticket, const shared_ptr<IOutputStream>& stream);

class CXPSDOMJobTkSerializer {
public:
    explicit CXPSDOMJobTkSerializer(const shared_ptr<IOutputStream>& stream);

    void serializePrintTicket(const shared_ptr<IDOMJobTk>& ticket);
    // The node and each of its following siblings.
    void serializeJobTkNode(const shared_ptr<IDOMNode>& node);
    void serializePrintTicketItem(const shared_ptr<IDOMNode>& node, const char* elementName);
    void serializeGenericItem(const shared_ptr<IDOMNode>& node);
    void writeIndent();

private:
    void write(std::string_view text);
    void writeCharacterData(std::string_view text);

    KPLSysString m_psfPrefix = "psf";
    KPLSysString m_pskPrefix = "psk";
    KPLSysString m_xsdPrefix = "xsd";
    KPLSysString m_xsiPrefix = "xsi";
    shared_ptr<IOutputStream> m_stream;
    int32_t m_depth = 0;
    // Bounds the recursion of hostile tickets.
    uint32_t m_nesting = 0;
};

}  // namespace KPL
