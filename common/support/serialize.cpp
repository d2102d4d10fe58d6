// The FixedPage markup writer: the walk, the page frame, the canvas family,
// paths with their geometry, brushes and colours.
#include "xpsserialize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "domannotation.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domextattr.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domimage.h"
#include "dompagemanagers.h"
#include "dompage.h"
#include "dompath.h"
#include "dompathimpl.h"
#include "domresources.h"
#include "domstroker.h"
#include "domtarget.h"
#include "formunpacker.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kpllock.h"
#include "kplnumbers.h"
#include "kplxmlconst.h"
#include "kplproperties.h"
#include "transformstate.h"
#include "xpsnamespaces.h"

namespace KPL {

namespace {

const char kPlace[] = "common\\support\\serialize";

// Throws with the text as parameter 0, or without a parameter when there is no text. It never
// returns, so code after a call may rely on the condition that was tested.
[[noreturn]] void fail(int code, int line, const char* text = nullptr) {
    CKPLError e(code, kPlace, line);
    if (text) e.setParameterUTF8(0, text);
    throw e;
}

// Every number of the markup: what "%0.10g" gives in the C locale.
KPLSysString num(double value) { return formatDecimal(value, 10); }

KPLSysString pointText(double x, double y) { return num(x) + "," + num(y); }

KPLSysString utf8(std::u16string_view text) {
    KPLSysString out;
    // A failed conversion gives an empty string, not a partial one. Callers treat empty as absent:
    // writeLanguage leaves its attribute out and serializeFixedPage falls back to "und".
    if (!convertKPLStringToUTF8(text, out)) out.clear();
    return out;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// Takes the number that getNodeType returns for an image object. A type outside the four listed is
// registered as raw data instead of being refused.
const char* imageContentType(uint32_t type) {
    switch (type) {
    case 30:
        return "image/png";
    case 31:
        return "image/jpeg";
    case 32:
        return "image/tiff";
    case 35:
        return "image/vnd.ms-photo";
    default:
        return "image/kpl-raw";
    }
}

KPLSysString rectText(const RectTmpl<double>& r) {
    return num(r.x) + "," + num(r.y) + "," + num(r.width) + "," + num(r.height);
}

// The byte of a colour component.
unsigned byteOf(float v) {
    float scaled = v * 255.0f;
    // Rounds to nearest with halves going away from zero: 0.5 scales to 127.5 and becomes 128,
    // which hexByte writes as 80.
    float b = scaled >= 0 ? std::floor(scaled + 0.5f) : std::ceil(scaled - 0.5f);
    int i = int(b);
    return unsigned(uint16_t(i)) & 0xffff;
}

KPLSysString hexByte(unsigned b) {
    char buf[8];
    // The cast matches the h length modifier, and the width pads with a zero, so 5 becomes 05 and
    // a colour keeps two digits per component.
    std::snprintf(buf, sizeof(buf), "%02hx", static_cast<unsigned short>(b));
    return buf;
}

KPLSysString fixed9(double v) {
    KPLSysString out;
    formatDoubleFixed(v, 9, out);
    return out;
}

// Tests the numeric node type, the same 22 that serializeBrush dispatches on, so the two must stay
// in step. A null brush is simply not an image brush.
bool isImageBrush(const shared_ptr<IDOMBrush>& brush) {
    return brush && getNodeType(shared_ptr<IKPLObject>(brush.get())) == 22;
}

}  // namespace

// --- Construction ----------------------------------------------------------------

CXPSDOMNodeSerializer::CXPSDOMNodeSerializer(const shared_ptr<IOutputStream>& output, ISerializeCallBack* callback,
                                             const shared_ptr<ISession>& root, int32_t pageNumber, int32_t indent,
                                             bool inAnnotationAppearance, bool sharedResources)
    : m_root(root),
      m_indentLevel(indent),
      m_resourceFlags(sharedResources ? 0x30 : 0),
      m_callback(callback),
      m_outputStream(output),
      m_inAnnotationAppearance(inAnnotationAppearance),
      m_pageNumber(pageNumber) {
    // Without a session there is no class factory, and so no colour manager and no form unpacker.
    // The serializer can still be built, but serializeColor then throws, and so does a form
    // instance node when it is reached.
    m_classFactory = root ? root->getClassFactory() : nullptr;
    if (m_classFactory) {
        shared_ptr<IKPLObject> manager;
        if (m_classFactory->getSharedInstance(manager, IColorManager::kClassID))
            m_colourManager = objectCast<IColorManager>(manager);
    }
    if (m_root) m_formUnpacker = TulnOrvo::IFormUnpackerTransform::create(m_root, nullptr);
}

CXPSDOMNodeSerializer::~CXPSDOMNodeSerializer() = default;

CXPSDOMNodeSerializer::CNesting::CNesting(CXPSDOMNodeSerializer& s) : m_s(s) {
    // The depth is counted before it is tested, and taken back on failure: a destructor does not
    // run for an object whose constructor threw, so the count would otherwise stay one too high.
    // Visual roots, form instances, canvases, brushes and the extension walk each hold one of
    // these for the length of their recursion.
    if (++m_s.m_nesting > kXPSMaxNesting) {
        --m_s.m_nesting;
        fail(KPL_ERR_GENERAL, __LINE__, "Content nested too deeply");
    }
}

SerializerStateMonitor::SerializerStateMonitor(CXPSDOMNodeSerializer& serializer) : m_serializer(serializer) {
    // Only the monitor that actually turns the flag on remembers to turn it off. With two nested
    // monitors, the inner one finds the flag set and leaves it alone, so the state lasts until the
    // outer one is destroyed, also when an exception unwinds the stack.
    if (!serializer.inAnnotationAppearance()) {
        serializer.setInAnnotationAppearance(true);
        m_set = true;
    }
}

SerializerStateMonitor::~SerializerStateMonitor() {
    if (m_set) m_serializer.setInAnnotationAppearance(false);
}

// --- Output helpers -----------------------------------------------------------------

void CXPSDOMNodeSerializer::write(std::string_view text) {
    // With no output stream the text is dropped and the call succeeds, so a walk can run without
    // producing markup. With a stream, a write that does not complete is thrown as an I/O error
    // and ends the serialization.
    if (!m_outputStream) return;
    if (!m_outputStream->completeWrite(text.data(), uint32_t(text.size()))) fail(KPL_ERR_IO, __LINE__);
}

void CXPSDOMNodeSerializer::writeNumber(double value) { write(num(value)); }

void CXPSDOMNodeSerializer::writeIndent() {
    // A level of zero or less writes nothing, so the level needs no check before the call.
    for (int32_t i = 0; i < m_indentLevel; ++i) write("\t");
}

void CXPSDOMNodeSerializer::writeTransformAttribute(const CTransformMatrix<double>& m, const char* name) {
    // An identity matrix is left out, since a missing attribute means the same. Otherwise the six
    // numbers go out in the order xx, xy, yx, yy, dx, dy, with a trailing space so that another
    // attribute can follow directly.
    if (m.isIdentity()) return;
    write(KPLSysString(name) + "=\"" + num(m.xx) + "," + num(m.xy) + "," + num(m.yx) + "," + num(m.yy) + "," +
          num(m.dx) + "," + num(m.dy) + "\" ");
}

void CXPSDOMNodeSerializer::writeBoxAttribute(const RectTmpl<double>& box, const char* name) {
    write(KPLSysString(" ") + name + "=\"" + num(box.x) + "," + num(box.y) + "," + num(box.width) + "," +
          num(box.height) + "\"\n");
}

void CXPSDOMNodeSerializer::writeOpacityAttribute(float opacity) {
    // Fully opaque is the default in the markup, so the attribute appears only for other values.
    if (opacity != 1.0f) write("Opacity=\"" + num(double(opacity)) + "\" ");
}

void CXPSDOMNodeSerializer::writeLanguage(std::u16string_view language) {
    KPLSysString text = utf8(language);
    if (!text.empty()) write("xml:lang=\"" + xmlEscapeText(text, false) + "\" ");
}

// Appends the node's extension attributes to text, without touching the stream. The result is true
// as soon as the property holds one of the two known containers, even if no attribute was
// accepted; text then holds just a space. Callers in this code that need the markup use text, and
// walkRunThroughExtensions calls it purely for the registration that happens on the way.
bool CXPSDOMNodeSerializer::getExtensionAttributes(KPLSysString& text, const shared_ptr<IDOMNode>& node) {
    PValue value;
    if (!node || !node->getProperty("ExtAttributes", value)) return false;
    shared_ptr<IRCObject> object = value.getObject();
    // This local write shadows the member function of the same name: it adds to text rather than
    // to the stream. The callback supplies the prefix and decides by its result whether the
    // attribute appears at all.
    auto write = [&](const KPLSysString& namespaceUri, const KPLSysString& name, const KPLSysString& attributeValue) {
        KPLSysString prefix;
        if (m_callback->registerExtensionAttribute(prefix, namespaceUri, name, attributeValue))
            text += prefix + ":" + name + "=\"" + xmlEscapeText(attributeValue, false) + "\" ";
    };
    if (auto* container = dynamic_cast<IDOMExtAttrContainer*>(object.get())) {
        text += " ";
        shared_ptr<IDOMExtAttrContainer::Enumerator> walk = container->getEnumerator();
        shared_ptr<IDOMExtAttr> attribute;
        while (walk && walk->next(&attribute))
            if (attribute) write(attribute->getNamespace(), attribute->getName(), attribute->getValue());
        return true;
    }
    auto* entries = dynamic_cast<IXPSExtensionAttributes*>(object.get());
    if (!entries) return false;
    text += " ";
    for (uint32_t i = 0; i < entries->getCount(); ++i) {
        CXPSExtensionAttribute entry = entries->getAttribute(i);
        write(entry.namespaceUri, entry.name, entry.value);
    }
    return true;
}

// --- The walk -------------------------------------------------------------------------

void CXPSDOMNodeSerializer::serializeNode(const shared_ptr<IDOMNode>& first, uint32_t flags) {
    serializeRun(first, flags, true);
}

// Writes the given page alone, where serializeNode would carry on with the siblings after it.
void CXPSDOMNodeSerializer::serializeLonePage(const shared_ptr<IDOMNode>& page, uint32_t flags) {
    serializeRun(page, flags, false);
}

void CXPSDOMNodeSerializer::serializeRun(const shared_ptr<IDOMNode>& first, uint32_t flags, bool siblings) {
    shared_ptr<IDOMNode> node = first;
    while (node) {
        shared_ptr<IDOMNode> current = node;
        // The callback's verdict steers the walk: 0 writes the node, 2 aborts with an exception,
        // and any other value passes over it. The callback is handed current, while the walk
        // itself continues from node, so the sibling chain followed is that of the original node.
        int32_t verdict = m_callback->validateNode(current, flags);
        if (verdict == 2) fail(KPL_ERR_GENERAL, __LINE__, "Failed to validate node");
        if (verdict == 0 && current) serializeOneNode(current, flags, "KPL::CXPSDOMNodeSerializer::serializeNode");
        // The sibling has to be fetched before the node is detached, because extraction takes the
        // node out of the chain. Detaching applies to skipped nodes as well as written ones, and
        // happens only after the node's own content has been serialized.
        shared_ptr<IDOMNode> next = node->getNextSibling();
        if (flags & kXPSSerializeDetach) {
            shared_ptr<IDOMNode> parent = node->getParent();
            if (parent) parent->extractChild(node);
        }
        node = siblings ? next : nullptr;
    }
}

void CXPSDOMNodeSerializer::serializeOneNode(const shared_ptr<IDOMNode>& current, uint32_t flags,
                                             const char* function) {
    switch (current->getNodeType()) {
    case eDOMFixedPageNode:
        serializeFixedPage(current, flags);
        break;
    case eDOMGroupNode:
        serializeGroup(current, flags);
        break;
    case eDOMCharPathGroupNode:
        serializeCharPathGroup(current, flags);
        break;
    case eDOMTransparencyGroupNode:
        serializeTransparencyGroup(current, flags);
        break;
    case eDOMCanvasNode:
        serializeCanvas(current, flags);
        break;
    case eDOMPathNode:
        serializePath(current);
        break;
    case eDOMGlyphsNode:
        serializeGlyphs(current);
        break;
    // A visual root has no markup of its own; its children are written straight into the element
    // that is open.
    case eDOMVisualRootNode: {
        CNesting nesting(*this);
        serializeNode(current->getFirstChild(), flags);
        break;
    }
    case eDOMFormInstanceNode: {
        CNesting nesting(*this);
        if (!m_formUnpacker) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        shared_ptr<IDOMNode> expanded;
        bool changed = false;
        // A form instance is expanded into ordinary nodes and those are written in its place. An
        // empty expansion writes nothing.
        m_formUnpacker->transform(expanded, current, &changed, true, TulnOrvo::CTransformState());
        if (!expanded) break;
        // An expansion that is itself a form instance would be sent straight back to this case, so
        // it is refused here.
        if (expanded->getNodeType() == eDOMFormInstanceNode) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IDOMNode> parent = current->getParent();
        // The expansion gets the instance's parent so that walks up the tree from inside it still
        // reach the page. serializePath depends on this for hairline widths and for finding an
        // aliased canvas above a path.
        expanded->setParent(parent.get());
        serializeNode(expanded, flags);
        break;
    }
    default:
        reportWarningMessage(function, "Unsupported node type - skipping!");
        break;
    }
}

bool CXPSDOMNodeSerializer::walkThroughExtensions(const shared_ptr<IDOMNode>& first, uint32_t flags) {
    return walkRunThroughExtensions(first, flags, true);
}

bool CXPSDOMNodeSerializer::walkThroughLonePageExtensions(const shared_ptr<IDOMNode>& page, uint32_t flags) {
    return walkRunThroughExtensions(page, flags, false);
}

// Visits the nodes as serializeRun does, but writes nothing: its use is that
// getExtensionAttributes passes each attribute to the callback. The declarations on the FixedPage
// element come from the callback's namespace list and are written before any content, so a
// namespace met later, during the content itself, could no longer be declared there.
bool CXPSDOMNodeSerializer::walkRunThroughExtensions(const shared_ptr<IDOMNode>& first, uint32_t flags,
                                                     bool siblings) {
    CNesting nesting(*this);
    for (shared_ptr<IDOMNode> node = first; node; node = siblings ? node->getNextSibling() : nullptr) {
        shared_ptr<IDOMNode> current = node;
        int32_t verdict = m_callback->validateNode(current, flags);
        // Rejection is reported as false here, where serializeRun throws. The false passes up
        // through all recursion levels and stops the walk.
        if (verdict == 2) return false;
        if (verdict != 0 || !current) continue;
        int32_t type = current->getNodeType();
        KPLSysString ignored;
        // This range test relies on the order of the node type enumeration: the page, the group
        // kinds and the canvas must lie between these two values. A container type added outside
        // the range would not have its children visited.
        if (type >= eDOMFixedPageNode && type <= eDOMCanvasNode) {
            getExtensionAttributes(ignored, current);
            if (!walkThroughExtensions(current->getFirstChild(), flags)) return false;
        } else if (type == eDOMGlyphsNode || type == eDOMPathNode) {
            getExtensionAttributes(ignored, current);
        } else if (type != eDOMVisualRootNode) {
            reportWarningMessage("KPL::CXPSDOMNodeSerializer::walkThroughExtensions",
                                 "Unsupported node type - skipping!");
        }
    }
    return true;
}

// --- FixedPage ------------------------------------------------------------------------

void CXPSDOMNodeSerializer::serializeFixedPage(const shared_ptr<IDOMNode>& node, uint32_t flags) {
    shared_ptr<IDOMFixedPage> page = objectCast<IDOMFixedPage>(node);
    if (!page) fail(KPL_ERR_UNDEFINED, __LINE__);
    const int32_t savedIndent = m_indentLevel;
    // The indent is saved so that the page leaves the level as it found it, whatever its content
    // did to the member.
    writeIndent();

    // All namespace and compatibility text is collected first, because it belongs in the page's
    // start tag. The callback is asked for entry 0, 1, 2 and so on until it returns false, so its
    // lists must be finite and free of gaps.
    KPLSysString declarations = "xmlns=\"" + m_callback->getFixedPageNamespace() + "\"\n";
    KPLSysString ignorable, preserved;
    bool anyExtension = false;
    for (uint32_t i = 0;; ++i) {
        KPLSysString prefix, uri;
        if (!m_callback->getExtensionNamespace(i, prefix, uri)) break;
        anyExtension = true;
        // Each extension prefix is both declared and listed as ignorable, which lets a reader that
        // does not know the namespace skip its attributes instead of rejecting the page.
        declarations += "xmlns:" + prefix + "=\"" + xmlEscapeText(uri, false) + "\"\n";
        if (!ignorable.empty()) ignorable += " ";
        ignorable += prefix;
    }
    for (uint32_t i = 0;; ++i) {
        KPLSysString prefix, name;
        if (!m_callback->getPreservedAttribute(i, prefix, name)) break;
        if (!preserved.empty()) preserved += " ";
        preserved += prefix + ":" + name;
    }
    // The leading space separates this attribute from mc:Ignorable, which ends in a bare quote.
    // The declarations need none, since each ends with a newline.
    KPLSysString preservedText = preserved.empty() ? KPLSysString() : " mc:PreserveAttributes=\"" + preserved + "\"";
    // The mc prefix must itself be declared whenever mc:Ignorable is going to be written, which is
    // the case with any extension namespace or with the flag handled next.
    if (anyExtension || (flags & kXPSSerializeMakerNamespace))
        declarations += KPLSysString("xmlns:mc=\"") + kMarkupCompatibilityNamespace + "\"\n";
    if (flags & kXPSSerializeMakerNamespace) {
        declarations += KPLSysString("xmlns:wbx=\"") + kXPSMakerExtensionNamespace + "\"\n";
        if (!ignorable.empty()) ignorable += " ";
        ignorable += "wbx";
    }
    KPLSysString ignorableText = ignorable.empty() ? KPLSysString() : "mc:Ignorable=\"" + ignorable + "\"";

    PValue value;
    int32_t rotation = 0;
    if (page->getProperty("Rotate", value) && value.getTag() == PValue::kInt) rotation = value.getInt();
    // Brings the angle into 0 to 359. The remainder keeps the sign of a negative angle, hence the
    // correction: -90 becomes 270, and 450 becomes 90.
    rotation %= 360;
    if (rotation < 0) rotation += 360;
    m_pageRotation = rotation;

    PValue ax, ay;
    // The two offsets are taken only as a pair of doubles; otherwise the members keep their
    // earlier values. getAnnotationTransform reads them later.
    if (page->getProperty("AnnotOffsetX", ax) && ax.getTag() == PValue::kDouble &&
        page->getProperty("AnnotOffsetY", ay) && ay.getTag() == PValue::kDouble) {
        m_annotOffsetX = ax.getDouble();
        m_annotOffsetY = ay.getDouble();
    }

    RectTmpl<double> crop = page->getCropBox(), content = page->getContentBox(), bleed = page->getBleedBox();
    // A negative width or height marks a box as absent. The answer is taken before the boxes are
    // transformed below, and an absent box is never transformed.
    bool hasCrop = crop.width >= 0 && crop.height >= 0;
    bool hasContent = content.width >= 0 && content.height >= 0;
    bool hasBleed = bleed.width >= 0 && bleed.height >= 0;
    double W = page->getWidth(), H = page->getHeight();

    m_rotationTransform = CTransformMatrix<double>();
    switch (rotation) {
    case 0:
        break;
    case 90:
        // The matrix needs the height from before the swap. A quarter turn sends (x, y) to (H - y,
        // x), so on a page 600 wide and 800 high the origin moves to (800, 0) and the result is
        // 800 by 600. The 270 case mirrors this, sending (x, y) to (y, W - x).
        m_rotationTransform = CTransformMatrix<double>(0, 1, -1, 0, H, 0);
        std::swap(W, H);
        break;
    case 180:
        m_rotationTransform = CTransformMatrix<double>(-1, 0, 0, -1, W, H);
        break;
    case 270:
        m_rotationTransform = CTransformMatrix<double>(0, -1, 1, 0, 0, W);
        std::swap(W, H);
        break;
    default:
        if (rotation % 180 != 0) std::swap(W, H);
        break;
    }

    m_fitTransform = CTransformMatrix<double>();
    PValue rw, rh;
    if (page->getProperty("PlatformSDKRequiredWidth", rw) && rw.getTag() == PValue::kDouble &&
        page->getProperty("PlatformSDKRequiredHeight", rh) && rh.getTag() == PValue::kDouble &&
        rw.getDouble() > 0 && rh.getDouble() > 0) {
        double RW = rw.getDouble(), RH = rh.getDouble();
        // The required size is turned to follow a landscape page. W and H are already those of the
        // rotated page at this point, so the test sees the orientation that will be shown.
        if (W > H) std::swap(RW, RH);
        // The smaller ratio makes the whole page fit, and the rest is split evenly as margins. A
        // 600 by 800 page in 612 by 792 gets s = min(1.02, 0.99) = 0.99; its width becomes 594, so
        // dx is 9 and dy is 0.
        const double s = std::min(RW / W, RH / H);
        // A page with no size at all has no scale that fits it.
        if (std::isfinite(s)) {
            m_fitTransform = CTransformMatrix<double>(s, 0, 0, s, (RW - s * W) / 2, (RH - s * H) / 2);
            W = RW;
            H = RH;
        }
    }
    // Rotation comes first and the fit second, because the fit was worked out from the rotated
    // size. The boxes are mapped by the same matrix, so from here on they are in the coordinates
    // of the finished page.
    m_pageTransform = CTransformMatrix<double>::product(m_rotationTransform, m_fitTransform);
    if (hasCrop) m_pageTransform.transformRect(crop);
    if (hasContent) m_pageTransform.transformRect(content);
    if (hasBleed) m_pageTransform.transformRect(bleed);

    KPLSysString language = utf8(page->getLanguage());
    // The page element needs a language, and "und" is the standard tag for an undetermined one.
    if (language.empty()) language = "und";
    write("<FixedPage Width=\"" + num(W) + "\" Height=\"" + num(H) + "\" xml:lang=\"" +
          xmlEscapeText(language, false) + "\"\n" + declarations + ignorableText + preservedText);
    // The boxes are written only when they agree with the final page size: the content box must
    // not start at a negative position or be larger than the page, and the bleed box must start at
    // or before the origin and be at least as large as the page. A box that fails is left out
    // without a warning.
    if (hasContent && content.x >= 0 && content.y >= 0 && content.width <= W && content.height <= H)
        writeBoxAttribute(content, "ContentBox");
    if (hasBleed && bleed.x <= 0 && bleed.y <= 0 && bleed.width >= W && bleed.height >= H)
        writeBoxAttribute(bleed, "BleedBox");
    KPLSysString ext;
    if (getExtensionAttributes(ext, page) && !ext.empty()) write(ext);
    write(">\n");
    // The crop becomes an outer canvas with a clip rectangle. Its corners were already
    // transformed, so this canvas has to stay outside the one that carries the page transform;
    // inside it, the crop would be mapped twice.
    if (hasCrop) {
        write("<Canvas>\n\t<Canvas.Clip>\n\t\t<PathGeometry>\n\t\t\t<PathFigure StartPoint=\"" +
              pointText(crop.x, crop.y) + "\" IsClosed=\"true\">\n\t\t\t\t<PolyLineSegment Points=\"" +
              pointText(crop.x + crop.width, crop.y) + " " + pointText(crop.x + crop.width, crop.y + crop.height) +
              " " + pointText(crop.x, crop.y + crop.height) +
              "\" />\n\t\t\t</PathFigure>\n\t\t</PathGeometry>\n\t</Canvas.Clip>\n");
    }
    bool transformCanvas = false;
    if (!m_pageTransform.isIdentity()) {
        shared_ptr<IDOMNode> child = page->getFirstChild();
        // When the page holds a single canvas, no extra wrapper is written. The flag tells
        // writeCanvasFrame to fold the page transform into that canvas's own. Any other content
        // gets a wrapper canvas, which must be closed after the children and before the crop
        // canvas.
        if (child && child == page->getLastChild() && child->getNodeType() == eDOMCanvasNode) {
            m_mergePageTransform = true;
        } else {
            write("<Canvas ");
            writeTransformAttribute(m_pageTransform, "RenderTransform");
            write(">\n");
            transformCanvas = true;
        }
    }
    serializeNode(page->getFirstChild(), flags);
    if (transformCanvas) write("</Canvas>\n");
    if (hasCrop) write("</Canvas>\n");
    writeIndent();
    // Gives the callback its chance to add markup at the end of the page, after the wrapper
    // canvases are closed and so outside the page transform and the crop.
    m_callback->endFixedPageContent(m_outputStream.get());
    write("</FixedPage>\n");
    m_indentLevel = savedIndent;
}

// --- The canvas family -------------------------------------------------------------------

// kind: 0 canvas, 1 group, 2 char-path group, 3 transparency group.
bool getAnnotationSubtypeName(int index, KPLSysString& name) {
    static const char* const kNames[] = {
        "Text",      "Link",      "FreeText",       "Line",      "Square",      "Circle",  "Polygon",
        "PolyLine",  "Highlight", "Underline",      "Squiggly",  "StrikeOut",   "Stamp",   "Caret",
        "Ink",       "Popup",     "FileAttachment", "RichMedia", "Sound",       "Movie",   "Widget",
        "Screen",    "PrinterMark", "TrapNet",      "Watermark", "3D",          "Redact",
    };
    // The table's order is the meaning of the index: 0 is "Text" and 26 is "Redact". Anything
    // below 0 or from 27 up returns false and leaves name untouched, so inserting an entry in the
    // middle would rename those after it.
    if (index < 0 || size_t(index) >= std::size(kNames)) return false;
    name = kNames[index];
    return true;
}

bool getAppearanceStateName(int index, KPLSysString& name) {
    static const char* const kNames[] = {"Normal", "Rollover", "Down"};
    // Same contract as getAnnotationSubtypeName: an index outside 0 to 2 returns false and name
    // keeps its value.
    if (index < 0 || size_t(index) >= std::size(kNames)) return false;
    name = kNames[index];
    return true;
}

// Writes the two attributes that make a node a link target and a link. It takes its callback and
// stream as arguments instead of using the members, and does nothing if either is missing. Each
// attribute ends in a space and is left out when the callback has no text for it.
void CXPSDOMNodeSerializer::writeNameAndNavigateUri(const shared_ptr<IDOMNode>& node, ISerializeCallBack* callback,
                                                    IOutputStream* stream) {
    if (!node || !callback || !stream) return;
    auto put = [stream](const KPLSysString& text) { stream->write(text.data(), uint32_t(text.size())); };
    // The user value serves as the node's identity for the callback; a node without one gets no
    // Name, and so cannot be pointed at by name.
    if (void* identity = node->getUserValue()) {
        KPLSysString name;
        callback->getTargetName(identity, name);
        if (!name.empty()) put("Name=\"" + xmlEscapeText(name, false) + "\" ");
    }
    shared_ptr<IDOMTarget> target;
    // Canvases, paths and glyph runs are the node kinds that can carry a link target; any other
    // kind ends here with no target.
    if (shared_ptr<IDOMCanvas> canvas = objectCast<IDOMCanvas>(node)) target = canvas->getLinkTarget();
    else if (shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(node)) target = path->getLinkTarget();
    else if (shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(node)) target = run->getLinkTarget();
    if (!target) return;
    KPLSysString uri;
    if (shared_ptr<IDOMExternalTarget> external = objectCast<IDOMExternalTarget>(target)) {
        // Readers take the URI as it stands: spaces and non-ASCII bytes are
        // percent-encoded, and so are control bytes, which XML cannot hold.
        const std::string address = external->getAddress();
        char hex[4];
        for (unsigned char c : address) {
            // Works on the bytes of the address, so a character of several bytes becomes several
            // escapes: a space gives %20, and the UTF-8 pair c3 a9 gives %c3%a9. A percent sign is
            // not touched, so an address that is already encoded is not encoded twice. XML
            // escaping is a separate step, applied at the end.
            if (c >= 0x80 || c == ' ' || c < 0x20 || c == 0x7f) {
                std::snprintf(hex, sizeof hex, "%%%02x", unsigned(c));
                uri += hex;
            } else {
                uri += char(c);
            }
        }
    } else if (objectCast<IDOMInternalTarget>(target)) {
        callback->getTargetUri(target, uri);
    } else if (shared_ptr<IDOMPageTarget> page = objectCast<IDOMPageTarget>(target)) {
        // The callback takes a signed page number, so one above INT32_MAX is dropped instead of
        // turning negative in the cast. The URI then stays empty and no link is written.
        if (page->getPageNumber() <= uint32_t(INT32_MAX)) callback->getPageUri(int32_t(page->getPageNumber()), uri);
    }
    if (!uri.empty()) put("FixedPage.NavigateUri=\"" + xmlEscapeText(uri, false) + "\" ");
}

// Writes the Canvas element shared by all the group-like nodes, with kind choosing what applies.
// The order is fixed by the markup: attributes first, then the clip and opacity mask as property
// elements, then the children. Only kind 0 writes edge mode, extension attributes and language,
// and only kinds 0 and 3 take a soft mask and opacity.
void CXPSDOMNodeSerializer::writeCanvasFrame(const shared_ptr<IDOMNode>& node, uint32_t flags, int kind) {
    shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(node);
    if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
    CNesting nesting(*this);
    const int32_t savedIndent = m_indentLevel;
    ++m_indentLevel;
    shared_ptr<IDOMTransparencyGroup> transparency = objectCast<IDOMTransparencyGroup>(node);
    shared_ptr<IDOMCanvas> canvas = objectCast<IDOMCanvas>(node);
    CTransformMatrix<double> transform = group->getTransform();
    shared_ptr<IDOMPathGeometry> clip = group->getClip();
    shared_ptr<IDOMBrush> mask = (kind == 0 || kind == 3) && transparency ? transparency->getSoftMask() : nullptr;
    // False also for a missing clip, so the later tests check clip as well as this flag.
    bool clipAttribute = canUseAbbreviatedSyntax(clip);

    writeIndent();
    write("<Canvas ");
    if (kind == 0 && canvas) {
        if (canvas->getEdgeMode() == 1) write("RenderOptions.EdgeMode=\"Aliased\" ");
        KPLSysString ext;
        if (getExtensionAttributes(ext, node) && !ext.empty()) write(ext);
    }
    writeNameAndNavigateUri(node, m_callback, m_outputStream.get());
    if (kind == 0 && canvas) writeLanguage(canvas->getLanguage());
    if (kind == 0 && m_mergePageTransform) {
        // The flag is cleared at once, because it is meant for the page's single canvas and not
        // for canvases nested in it. The canvas's own transform is applied first and the page's
        // second, just as if a wrapper stood around it.
        m_mergePageTransform = false;
        transform = CTransformMatrix<double>::product(transform, m_pageTransform);
    }
    writeTransformAttribute(transform, "RenderTransform");
    if ((kind == 0 || kind == 3) && transparency) {
        float opacity = transparency->getOpacity();
        // Inside an annotation appearance, a nearly opaque transparency group with blend mode 2 is
        // thinned so that what lies below shows through: an opacity of 1 is written as 0.2,
        // whereas 0.8 stays as it is. The markup written here has no attribute for the blend mode
        // itself.
        if (kind == 3 && m_inAnnotationAppearance && transparency->getBlendMode() == 2 && opacity > 0.8f)
            opacity *= 0.2f;
        writeOpacityAttribute(opacity);
    }
    if (clip && clipAttribute) {
        write("Clip=\"");
        serializePathGeometryAbbreviated(clip);
        write("\"");
    }
    write(">\n");
    if (clip && !clipAttribute) {
        ++m_indentLevel;
        writeIndent();
        write("<Canvas.Clip>\n");
        serializePathGeometry(clip);
        writeIndent();
        write("</Canvas.Clip>\n");
        --m_indentLevel;
    }
    if (mask) {
        ++m_indentLevel;
        write("<Canvas.OpacityMask>\n");
        // The node goes along because a masked brush needs its bounds to be simplified.
        serializeBrush(mask, node);
        write("</Canvas.OpacityMask>\n");
        --m_indentLevel;
    }
    // A char-path group does not use its ordinary children. Type 0 writes its stroke paths and
    // type 1 its clipped content; any other type is an error.
    if (kind == 2) {
        shared_ptr<IDOMCharPathGroup> charPath = objectCast<IDOMCharPathGroup>(node);
        if (!charPath) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (charPath->getCharPathType() == 0)
            serializeNode(charPath->getStrokePaths(), flags);
        else if (charPath->getCharPathType() == 1)
            serializeNode(charPath->getClippedContent(), flags);
        else
            fail(KPL_ERR_GENERAL, __LINE__, "Unexpected charpath type");
    } else {
        serializeNode(node->getFirstChild(), flags);
    }
    writeIndent();
    write("</Canvas>\n");
    m_indentLevel = savedIndent;
}

void CXPSDOMNodeSerializer::serializeCanvas(const shared_ptr<IDOMNode>& node, uint32_t flags) {
    writeCanvasFrame(node, flags, 0);
}
void CXPSDOMNodeSerializer::serializeGroup(const shared_ptr<IDOMNode>& node, uint32_t flags) {
    // An empty plain group leaves no trace, whereas the other kinds write their Canvas even
    // without children.
    if (node->hasChildren()) writeCanvasFrame(node, flags, 1);
}
void CXPSDOMNodeSerializer::serializeCharPathGroup(const shared_ptr<IDOMNode>& node, uint32_t flags) {
    writeCanvasFrame(node, flags, 2);
}
void CXPSDOMNodeSerializer::serializeTransparencyGroup(const shared_ptr<IDOMNode>& node, uint32_t flags) {
    writeCanvasFrame(node, flags, 3);
}

// --- Geometry -------------------------------------------------------------------------

bool CXPSDOMNodeSerializer::canUseAbbreviatedSyntax(const shared_ptr<IDOMPathGeometry>& geometry) {
    if (!geometry) return false;
    if (auto* compact = dynamic_cast<CDOMPointsListPathGeometry*>(geometry.get())) {
        CKPLLock lock(compact->lockObject());
        // The short syntax cannot mark a single segment as unstroked, so one such element rules it
        // out. Moves and the end marker draw nothing and are not tested. The lock is held while
        // the shared element list is read.
        for (const CDOMPointsListElement& e : compact->getData().elements)
            if (e.type != eMoveTo && e.type != eEndPath && !e.isStroked) return false;
        return true;
    }
    // A rectangle qualifies even with a transform, because serializePathGeometryAbbreviated maps
    // its corners before writing them. The same goes for the compact point list above. An ordinary
    // geometry is written unmapped, so it must have an identity transform.
    if (dynamic_cast<CDOMRectPathGeometry*>(geometry.get())) return true;
    if (!geometry->getTransform().isIdentity()) return false;
    for (const shared_ptr<IDOMPathFigure>& figure : geometry->getFigures()) {
        // An unfilled figure has no short form either, since IsFilled exists only on the
        // PathFigure element.
        if (!figure || !figure->isFilled()) return false;
        for (const shared_ptr<IDOMPathSegment>& segment : figure->getSegments())
            if (!segment || !segment->isStroked()) return false;
    }
    return true;
}

const char* CXPSDOMNodeSerializer::getCapString(int32_t cap) {
    switch (cap) {
    case 0:
        return "Flat";
    case 1:
        return "Square";
    case 2:
        return "Round";
    case 3:
        return "Triangle";
    default:
        // An unknown value yields null after the warning, and callers then leave the attribute
        // out.
        reportWarningMessage("KPL::CXPSDOMNodeSerializer::getCapString", "Unknown cap type!");
        return nullptr;
    }
}

void CXPSDOMNodeSerializer::writePoints(const DOMPointVector& points) {
    for (uint32_t i = 0; i < points.size(); ++i) {
        if (i) write(" ");
        write(pointText(points[i].x, points[i].y));
    }
}

void CXPSDOMNodeSerializer::serializePathSegmentAbbreviated(const shared_ptr<IDOMPathSegment>& segment,
                                                            int32_t& lastKind) {
    // A command letter is written only when the kind of segment changes, as the syntax lets a
    // command be followed by further points. Two line segments in a row come out as " L 1,1 2,2"
    // and " 3,3". The caller owns lastKind and starts it at 0, which matches no kind, so a
    // figure's first segment gets its letter.
    auto prefix = [&](int32_t kind, const char* letter) {
        write(lastKind == kind ? " " : letter);
        lastKind = kind;
    };
    if (auto* arc = dynamic_cast<IDOMArcSegment*>(segment.get())) {
        prefix(1, " A ");
        // Direction 0 is clockwise, which the short syntax writes as sweep flag 1.
        // serializePathSegment uses the same reading for its SweepDirection names.
        write(pointText(arc->getXRadius(), arc->getYRadius()) + " " + num(arc->getRotationAngle()) + " " +
              (arc->isLargeArc() ? "1" : "0") + " " + (arc->getSweepDirection() == 0 ? "1" : "0") + " " +
              pointText(arc->getPoint().x, arc->getPoint().y));
    } else if (auto* line = dynamic_cast<IDOMPolyLineSegment*>(segment.get())) {
        prefix(2, " L ");
        writePoints(line->getPoints());
    } else if (auto* cubic = dynamic_cast<IDOMPolyBezierSegment*>(segment.get())) {
        prefix(3, " C ");
        writePoints(cubic->getPoints());
    } else if (auto* quad = dynamic_cast<IDOMPolyQuadraticBezierSegment*>(segment.get())) {
        prefix(4, " Q ");
        writePoints(quad->getPoints());
    } else {
        reportWarningMessage("KPL::CXPSDOMNodeSerializer::serializePathSegmentAbbreviated",
                             "Unknown path segment! Skipping...");
    }
}

void CXPSDOMNodeSerializer::serializePathFigureAbbreviated(const shared_ptr<IDOMPathFigure>& figure) {
    write("M " + pointText(figure->getStartPoint().x, figure->getStartPoint().y));
    const DOMSegmentVector& segments = figure->getSegments();
    // A figure without segments is reduced to its move, and the closing z is left out even if the
    // figure is marked closed.
    if (segments.empty()) return;
    int32_t lastKind = 0;
    for (const shared_ptr<IDOMPathSegment>& segment : segments) {
        if (!segment) fail(KPL_ERR_GENERAL, __LINE__, "Error emitting path!");
        serializePathSegmentAbbreviated(segment, lastKind);
    }
    if (figure->isClosed()) write(" z");
}

// Writes the compact form, a flat list of typed points in which a curve or arc takes several
// consecutive elements of one type. The list is checked as it is read, and a malformed one is
// thrown as a bad geometry. A transform is worked into the points, since the attribute syntax has
// no place for a matrix.
void CXPSDOMNodeSerializer::serializePointsListGeometryAbbreviated(CDOMPointsListPathGeometry& geometry) {
    CDOMPointsListPathGeometry* compact = &geometry;
    shared_ptr<IDOMPathGeometry> converted;
    const CDOMPointsListPathGeometry* source = compact;
    CTransformMatrix<double> m = compact->getTransform();
    bool mapped = !m.isIdentity();
    if (mapped) {
        // Mapping the points one by one is right for lines and Bezier curves, but not for arcs,
        // whose elements hold radii, an angle and flags. So a transformed geometry is first
        // converted, and the arc case below refuses any arc in it.
        compact->convertQuadraticsAndArcs(converted, m_classFactory, false, true);
        source = dynamic_cast<CDOMPointsListPathGeometry*>(converted.get());
        if (!source) fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__);
    }
    DOMPointsList elements;
    int32_t fillRule = 0;
    bool dropLoneMoves = false;
    {
        // The elements and settings are copied under the lock and the lock is released before any
        // output, so it is not held across stream writes.
        CKPLLock lock(source->lockObject());
        elements = source->getData().elements;
        fillRule = source->getData().fillRule;
        dropLoneMoves = source->getData().dropLoneMoves;
    }
    bool drawing = false, anyMove = false;
    for (const CDOMPointsListElement& e : elements) {
        if (e.type >= eLineTo && e.type <= eArcTo) drawing = true;
        if (e.type == eMoveTo) anyMove = true;
    }
    // With nothing that draws, the attribute value stays empty if lone moves are to be dropped or
    // if there are none. When moves are to be kept, a list made of moves alone is still written.
    if (!drawing && (dropLoneMoves || !anyMove)) return;
    auto pt = [&](const CDOMPointsListElement& e) {
        PointTmpl<double> p(e.x, e.y);
        if (mapped) p = m.transform(p);
        return pointText(p.x, p.y) + " ";
    };
    if (fillRule == 1) write("F 1 ");
    // Path data has to begin with a move, so a list that is empty or starts otherwise is refused.
    if (elements.empty() || elements[0].type != eMoveTo) fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__);
    const uint32_t n = elements.size();
    for (uint32_t i = 0; i < n; ++i) {
        const CDOMPointsListElement& e = elements[i];
        switch (e.type) {
        case eMoveTo:
            // A move that leads to no drawing is left out: one followed by another move or by the
            // end marker is skipped, and one followed by a close takes the close with it, hence
            // the extra step of i. For move, move, line, only the second move is written.
            if (dropLoneMoves) {
                if (i + 1 == n) fail(KPL_ERR_UNDEFINED, __LINE__);
                int32_t next = elements[i + 1].type;
                if (next == eMoveTo || next == eEndPath) break;
                if (next == eClose) {
                    ++i;
                    break;
                }
            }
            write("M " + pt(e));
            break;
        case eClose:
            write("Z ");
            break;
        case eLineTo:
            // Consecutive lines share one letter, so three of them read "L 1,1 2,2 3,3 ".
            write((i > 0 && elements[i - 1].type == eLineTo ? KPLSysString() : KPLSysString("L ")) + pt(e));
            break;
        case eCurveTo:
        case eQuadCurveTo: {
            // A cubic curve is three elements and a quadratic two, each a control point except the
            // last, which is the end point. All must have the same type, otherwise the list is
            // broken. The loop adds one to i by itself, so only count - 1 is added here.
            uint32_t count = e.type == eCurveTo ? 3 : 2;
            if (i + count > n) fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__);
            KPLSysString text = e.type == eCurveTo ? "C " : "Q ";
            for (uint32_t k = 0; k < count; ++k) {
                if (elements[i + k].type != e.type) fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__);
                text += pt(elements[i + k]);
            }
            write(text);
            i += count - 1;
            break;
        }
        case eArcTo: {
            if (mapped || i + 3 > n || elements[i + 1].type != eArcTo || elements[i + 2].type != eArcTo)
                fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__);
            // An arc spans three elements: the first holds the radii, the second the rotation
            // angle in x and the flags in y, and the third the end point. Bit 2 of the flags is
            // the large-arc flag and bit 1 the sweep, so y = 3 writes "1 1 " and y = 2 writes "1 0
            // ".
            int flags = int(elements[i + 1].y);
            write("A " + pointText(e.x, e.y) + " " + num(elements[i + 1].x) + " " + ((flags & 2) ? "1 " : "0 ") +
                  ((flags & 1) ? "1 " : "0 ") + pointText(elements[i + 2].x, elements[i + 2].y) + " ");
            i += 2;
            break;
        }
        case eEndPath:
            // The end marker writes nothing and is accepted only as the very last element.
            if (i + 1 != n) fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__);
            break;
        default:
            fail(KPL_ERR_BAD_PATH_GEOMETRY, __LINE__);
        }
    }
}

// Chooses the writer by the concrete class, compact list first, then rectangle, then the general
// figures. The caller supplies the surrounding attribute name and quotes. Call it only with a
// geometry that canUseAbbreviatedSyntax accepted, because the general branch drops the transform,
// the fill flags and the stroke flags without notice.
void CXPSDOMNodeSerializer::serializePathGeometryAbbreviated(const shared_ptr<IDOMPathGeometry>& geometry) {
    if (auto* compact = dynamic_cast<CDOMPointsListPathGeometry*>(geometry.get())) {
        serializePointsListGeometryAbbreviated(*compact);
        return;
    }
    if (auto* rect = dynamic_cast<CDOMRectPathGeometry*>(geometry.get())) {
        const CDOMRectPathGeometryData& d = rect->getData();
        if (d.fillRule == 1) write("F 1 ");
        auto pt = [&](double x, double y) {
            PointTmpl<double> p(x, y);
            if (!d.transform.isIdentity()) p = d.transform.transform(p);
            return pointText(p.x, p.y) + " ";
        };
        double x0 = d.corner0.x, y0 = d.corner0.y, x1 = d.corner1.x, y1 = d.corner1.y;
        write("M " + pt(x0, y0));
        // The direction of the first edge decides which way round the corners run, which matters
        // for the nonzero fill rule and for where dashes start. Corners (0,0) and (10,5) give "M
        // 0,0 L 10,0 10,5 0,5 Z " when the first edge is horizontal, and otherwise start with 0,5.
        if (d.firstEdgeHorizontal)
            write("L " + pt(x1, y0) + pt(x1, y1) + pt(x0, y1));
        else
            write("L " + pt(x0, y1) + pt(x1, y1) + pt(x1, y0));
        // An open rectangle still draws its fourth edge, by a line back to the start, but without
        // the Z its two ends are capped instead of joined.
        write(d.closed ? KPLSysString("Z ") : "L " + pt(x0, y0));
        return;
    }
    if (geometry->getFillRule() == 1) write("F1 ");
    bool first = true;
    for (const shared_ptr<IDOMPathFigure>& figure : geometry->getFigures()) {
        if (!figure) fail(KPL_ERR_GENERAL, __LINE__, "Error emitting path!");
        if (!first) write(" ");
        first = false;
        serializePathFigureAbbreviated(figure);
    }
}

// The long form of a segment, used when the short syntax would lose something. Unlike that syntax,
// it states for each segment whether it is stroked. A segment of an unknown class is skipped with
// a warning, and the figure goes on without it.
void CXPSDOMNodeSerializer::serializePathSegment(const shared_ptr<IDOMPathSegment>& segment) {
    ++m_indentLevel;
    writeIndent();
    if (auto* arc = dynamic_cast<IDOMArcSegment*>(segment.get())) {
        write("<ArcSegment Size=\"" + pointText(arc->getXRadius(), arc->getYRadius()) + "\" RotationAngle=\"" +
              num(arc->getRotationAngle()) + "\" IsLargeArc=\"" + boolText(arc->isLargeArc()) +
              "\" SweepDirection=\"" + (arc->getSweepDirection() == 0 ? "Clockwise" : "Counterclockwise") +
              "\" Point=\"" + pointText(arc->getPoint().x, arc->getPoint().y) + "\" IsStroked=\"" +
              boolText(arc->isStroked()) + "\" />");
    } else {
        const char* element = nullptr;
        const DOMPointVector* points = nullptr;
        if (auto* line = dynamic_cast<IDOMPolyLineSegment*>(segment.get())) {
            element = "PolyLineSegment";
            points = &line->getPoints();
        } else if (auto* cubic = dynamic_cast<IDOMPolyBezierSegment*>(segment.get())) {
            element = "PolyBezierSegment";
            points = &cubic->getPoints();
        } else if (auto* quad = dynamic_cast<IDOMPolyQuadraticBezierSegment*>(segment.get())) {
            element = "PolyQuadraticBezierSegment";
            points = &quad->getPoints();
        }
        if (element) {
            write(KPLSysString("<") + element + " Points=\"");
            writePoints(*points);
            write(KPLSysString("\" IsStroked=\"") + boolText(segment->isStroked()) + "\"/>\n");
        } else {
            reportWarningMessage("KPL::CXPSDOMNodeSerializer::serializePathSegment",
                                 "Unknown path segment! Skipping...");
        }
    }
    --m_indentLevel;
}

void CXPSDOMNodeSerializer::serializePathFigure(const shared_ptr<IDOMPathFigure>& figure) {
    const DOMSegmentVector& segments = figure->getSegments();
    // A figure without segments is dropped in the long form, whereas
    // serializePathFigureAbbreviated still writes its move.
    if (segments.empty()) return;
    ++m_indentLevel;
    writeIndent();
    write("<PathFigure StartPoint=\"" + pointText(figure->getStartPoint().x, figure->getStartPoint().y) +
          "\" IsClosed=\"" + boolText(figure->isClosed()) + "\" IsFilled=\"" + boolText(figure->isFilled()) +
          "\" >\n");
    for (const shared_ptr<IDOMPathSegment>& segment : segments) {
        if (!segment) fail(KPL_ERR_GENERAL, __LINE__, "Error emitting path figure!");
        serializePathSegment(segment);
    }
    writeIndent();
    write("</PathFigure>\n");
    --m_indentLevel;
}

// The long form can carry everything: the fill rule by name, the geometry's own transform as an
// attribute, and the flags of each figure and segment. Points are therefore written unmapped here.
void CXPSDOMNodeSerializer::serializePathGeometry(const shared_ptr<IDOMPathGeometry>& geometry) {
    const int32_t saved = m_indentLevel;
    ++m_indentLevel;
    writeIndent();
    write(KPLSysString("<PathGeometry FillRule=\"") + (geometry->getFillRule() == 0 ? "EvenOdd" : "NonZero") + "\" ");
    writeTransformAttribute(geometry->getTransform(), "Transform");
    write(">\n");
    for (const shared_ptr<IDOMPathFigure>& figure : geometry->getFigures()) {
        if (!figure) fail(KPL_ERR_GENERAL, __LINE__, "Error emitting path!");
        serializePathFigure(figure);
    }
    writeIndent();
    write("</PathGeometry>\n");
    m_indentLevel = saved;
}

// --- Paths ---------------------------------------------------------------------------------

void CXPSDOMNodeSerializer::serializePath(const shared_ptr<IDOMNode>& node) {
    shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(node);
    if (!path) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMBrush> fill = path->getFill(), stroke = path->getStroke(), mask = path->getOpacityMask();
    shared_ptr<IDOMPathGeometry> clip = path->getClip(), geometry = path->getGeometry();
    CTransformMatrix<double> transform = path->getTransform();
    double thickness = path->getStrokeThickness();
    if ((!fill && !stroke) || !geometry) return;
    bool anySegment = false;
    for (const shared_ptr<IDOMPathFigure>& figure : geometry->getFigures())
        if (figure && figure->getNumSegments() > 0) anySegment = true;
    // Figures without segments have no area to fill, but a stroke can still leave a dot at their
    // start point through its caps. So such a path is kept only if it has a stroke and at least
    // one figure.
    if (!anySegment && !(stroke && geometry->getNumFigures() != 0)) return;

    // A zero thickness can mean the thinnest visible line rather than none. The markup has no such
    // notion, so a width is computed that comes out at about one unit on the page.
    if (thickness == 0 && path->getZeroWidthHairline()) {
        CTransformMatrix<double> m = transform;
        bool reachedPage = false;
        for (shared_ptr<IDOMNode> parent = path->getParent(); parent; parent = parent->getParent()) {
            if (parent->getNodeType() == eDOMFixedPageNode) {
                reachedPage = true;
                break;
            }
            // Multiplies in the transform of each group on the way up, innermost first, so that m
            // ends as the map from the path's coordinates to the page's.
            if (shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(parent)) m.postMultiply(group->getTransform());
        }
        if (!reachedPage) {
            // Without a page above it the final scale is unknown, so a small fixed width stands
            // in. A matrix that cannot be inverted gets its own fixed width below.
            thickness = 0.001;
        } else if (m.xx * m.yy - m.xy * m.yx == 0) {
            thickness = 0.5;
        } else {
            CTransformMatrix<double> inverse(m.xx, m.xy, m.yx, m.yy, 0, 0);
            inverse.invert();
            // A diagonal vector of length 1 on the page is mapped back into the path's
            // coordinates, and its length there is the width to use. Under a scale of 2 this gives
            // 0.5, which the scale turns into 1 again. Under a scale of 0.5 the result would be 2,
            // and the cap holds it at 1. The translation is left out as it has no bearing on
            // lengths.
            PointTmpl<double> v = inverse.transformVector(PointTmpl<double>(0.7071, 0.7071));
            thickness = std::min(1.0, std::sqrt(v.x * v.x + v.y * v.y));
        }
    }
    bool clipAttribute = canUseAbbreviatedSyntax(clip);
    bool dataAttribute = canUseAbbreviatedSyntax(geometry);

    const int32_t saved = m_indentLevel;
    ++m_indentLevel;
    bool wrapper = false;
    if (path->getEdgeMode() == 1) {
        bool aliasedAncestor = false;
        // An aliased path gets a Canvas around it to carry the edge mode, unless a canvas above
        // already does. The node type is checked besides the cast because writeCanvasFrame writes
        // the edge mode only for true canvas nodes, not for other groups that may answer to the
        // same interface.
        for (shared_ptr<IDOMNode> parent = path->getParent(); parent; parent = parent->getParent()) {
            shared_ptr<IDOMCanvas> canvas = objectCast<IDOMCanvas>(parent);
            if (canvas && parent->getNodeType() == eDOMCanvasNode && canvas->getEdgeMode() == 1) {
                aliasedAncestor = true;
                break;
            }
        }
        if (!aliasedAncestor) {
            writeIndent();
            write("<Canvas RenderOptions.EdgeMode=\"Aliased\">\n");
            ++m_indentLevel;
            wrapper = true;
        }
    }
    writeIndent();
    write("<Path ");
    if (path->getSnapsToDevicePixels()) write("SnapsToDevicePixels=\"true\" ");
    KPLSysString ext;
    if (getExtensionAttributes(ext, node) && !ext.empty()) write(ext);
    writeNameAndNavigateUri(node, m_callback, m_outputStream.get());
    writeLanguage(path->getLanguage());
    writeTransformAttribute(transform, "RenderTransform");
    writeOpacityAttribute(path->getOpacity());
    auto solidAttribute = [&](const shared_ptr<IDOMBrush>& brush, const char* name) {
        shared_ptr<IDOMSolidColorBrush> solid = objectCast<IDOMSolidColorBrush>(brush);
        // The attribute holds just a colour, with no room for a brush opacity. A solid brush that
        // is not fully opaque therefore returns false and goes out later as a SolidColorBrush
        // element.
        if (!solid || brush->getOpacity() != 1.0f) return false;
        write(KPLSysString(name) + "=\"");
        serializeColor(solid->getColor());
        write("\" ");
        return true;
    };
    bool fillAttribute = fill && solidAttribute(fill, "Fill");
    bool strokeAttribute = stroke && solidAttribute(stroke, "Stroke");
    if (clip && clipAttribute) {
        write("Clip=\"");
        serializePathGeometryAbbreviated(clip);
        write("\" ");
    }
    if (dataAttribute) {
        write("Data=\"");
        serializePathGeometryAbbreviated(geometry);
        write("\"\n");
    }
    if (stroke) {
        const DOMDashArray& dashes = path->getStrokeDashArray();
        if (!dashes.empty()) {
            writeIndent();
            write("   StrokeDashArray=\"");
            // The array is read as pairs of dash and gap, so one with an odd number of entries is
            // written twice: 3 1 2 becomes 3 1 2 3 1 2, which is the same pattern.
            int rounds = dashes.size() % 2 ? 2 : 1;
            for (int r = 0; r < rounds; ++r)
                for (double d : dashes) write(num(d) + " ");
            write("\"\n");
            // Dash cap and offset mean something only with dashes, so they are written only when
            // the array is not empty.
            if (const char* cap = getCapString(path->getStrokeDashCap())) {
                writeIndent();
                write(KPLSysString("   StrokeDashCap=\"") + cap + "\"\n");
            }
            writeIndent();
            write("   StrokeDashOffset=\"" + num(path->getStrokeDashOffset()) + "\"\n");
        }
        if (const char* cap = getCapString(path->getStrokeEndLineCap())) {
            writeIndent();
            write(KPLSysString("   StrokeEndLineCap=\"") + cap + "\"\n");
        }
        if (const char* cap = getCapString(path->getStrokeStartLineCap())) {
            writeIndent();
            write(KPLSysString("   StrokeStartLineCap=\"") + cap + "\"\n");
        }
        switch (path->getStrokeLineJoin()) {
        case 0:
            writeIndent();
            write("   StrokeLineJoin=\"Miter\" StrokeMiterLimit=\"" + num(path->getStrokeMiterLimit()) + "\"\n");
            break;
        case 1:
            writeIndent();
            write("   StrokeLineJoin=\"Bevel\"\n");
            break;
        case 2:
            writeIndent();
            write("   StrokeLineJoin=\"Round\"\n");
            break;
        // An unknown join leaves the attribute out, so a reader applies its default; the path
        // itself is still written.
        default:
            reportWarningMessage("KPL::CXPSDOMNodeSerializer::serializePath",
                                 "Unknown join type... Continuing anyway...");
            break;
        }
        writeIndent();
        // This is the local thickness, which the hairline case above may have replaced, and not
        // the path's own.
        write("   StrokeThickness=\"" + num(thickness) + "\"\n");
    }
    writeIndent();
    write(">\n");
    ++m_indentLevel;
    auto property = [&](const char* name, const std::function<void()>& content) {
        writeIndent();
        write(KPLSysString("<") + name + ">\n");
        content();
        writeIndent();
        write(KPLSysString("</") + name + ">\n");
    };
    if (clip && !clipAttribute) property("Path.Clip", [&] { serializePathGeometry(clip); });
    if (mask) property("Path.OpacityMask", [&] { serializeBrush(mask, node); });
    bool fillImage = isImageBrush(fill), strokeImage = isImageBrush(stroke);
    if (fill && !fillAttribute) {
        // Bit 0x1 is on only while an image-related brush is written. It reaches the callback
        // through m_resourceFlags in writeResourcePart, and is cleared right after so that later
        // resources do not carry it. The constructor's 0x30 is left alone.
        if (fillImage) m_resourceFlags |= 0x1;
        property("Path.Fill", [&] { serializeBrush(fill, node); });
        m_resourceFlags &= ~0x1u;
    }
    if (stroke && !strokeAttribute) {
        // The bit is set for the stroke when either brush is an image, so a plain brush beside an
        // image fill is written under the same flag.
        if (strokeImage || fillImage) m_resourceFlags |= 0x1;
        property("Path.Stroke", [&] { serializeBrush(stroke, node); });
        m_resourceFlags &= ~0x1u;
    }
    if (!dataAttribute) property("Path.Data", [&] { serializePathGeometry(geometry); });
    --m_indentLevel;
    writeIndent();
    // The callback may add markup inside the Path element here, but only for paths that use an
    // image brush.
    if (fillImage || strokeImage) m_callback->endImageBrushPath(m_outputStream.get());
    write("</Path>\n");
    if (wrapper) {
        --m_indentLevel;
        writeIndent();
        write("</Canvas>\n");
    }
    m_indentLevel = saved;
}

// --- Glyph runs ----------------------------------------------------------------------------

void CXPSDOMNodeSerializer::serializeGlyphs(const shared_ptr<IDOMNode>& node) {
    shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(node);
    if (!run) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMBrush> mask = run->getOpacityMask(), fill = run->getFill();
    shared_ptr<IDOMPathGeometry> clip = run->getClip();
    shared_ptr<IDOMFont> font = run->getFont();
    if (!font) fail(KPL_ERR_GENERAL, __LINE__, "Could not retrieve glyphs particulars!");
    // A run without a fill paints nothing and is dropped, but only after the font check, so a run
    // without a font is an error in either case.
    if (!fill) return;
    bool clipAttribute = canUseAbbreviatedSyntax(clip);
    if (font->getFontType() != 1) {
        // Only font type 1 can be written. An invisible run with another font can be left out
        // without changing what the page shows; a visible one cannot, and is an error.
        if (run->isInvisible()) return;
        fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    }
    shared_ptr<IDOMFontOpenType> openType = objectCast<IDOMFontOpenType>(font);
    if (!openType) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    KPLSysString part;
    // The callback stores the font and returns its part name through part, which must not stay
    // empty. The content type tells a reader whether the font data has to be decoded before use.
    m_callback->writeResourcePart(shared_ptr<IKPLObject>(font.get()), part,
                                  openType->isObfuscated() ? "application/vnd.ms-package.obfuscated-opentype"
                                                           : "application/vnd.ms-opentype",
                                  m_resourceFlags);
    if (part.empty()) fail(KPL_ERR_GENERAL, __LINE__, "Error registering a font!");
    KPLSysString fragment;
    // For a font collection the index selects the face, as in "#2". Index 0 is the default and
    // adds nothing.
    if (run->getFontIndex() != 0) fragment = "#" + KPLSysString(std::to_string(uint32_t(run->getFontIndex())).c_str());
    // The text is decoded before anything is written, so that a bad run leaves no partial element.
    KPLString unicode = run->getUnicodeString();
    U32String points;
    if (!unicode.empty() && !convertKPLStringToU32String(unicode, points))
        fail(KPL_ERR_INVALID_UNICODE, __LINE__, "Failed to decode KPL unicodeString!");

    const int32_t saved = m_indentLevel;
    ++m_indentLevel;
    writeIndent();
    KPLSysString ext;
    getExtensionAttributes(ext, node);
    write("<Glyphs FontUri=\"" + xmlEscapeText(part, false) + fragment + "\" OriginX=\"" + num(run->getOriginX()) +
          "\" OriginY=\"" + num(run->getOriginY()) + "\" FontRenderingEmSize=\"" + num(run->getFontRenderingEmSize()) +
          "\" " + ext);
    writeNameAndNavigateUri(node, m_callback, m_outputStream.get());
    writeLanguage(run->getLanguage());
    bool fillAttribute = false;
    if (shared_ptr<IDOMSolidColorBrush> solid = objectCast<IDOMSolidColorBrush>(fill)) {
        // The same rule as for paths: only a fully opaque solid brush fits into the Fill
        // attribute.
        if (fill->getOpacity() == 1.0f) {
            write("Fill=\"");
            serializeColor(solid->getColor());
            write("\" ");
            fillAttribute = true;
        }
    }
    writeTransformAttribute(run->getTransform(), "RenderTransform");
    writeOpacityAttribute(run->getOpacity());
    if (clip && clipAttribute) {
        write("Clip=\"");
        serializePathGeometryAbbreviated(clip);
        write("\"\n");
    }
    switch (run->getStyleSimulations()) {
    case 1:
        write(" StyleSimulations=\"ItalicSimulation\"");
        break;
    case 2:
        write(" StyleSimulations=\"BoldSimulation\"");
        break;
    case 3:
        write(" StyleSimulations=\"BoldItalicSimulation\"");
        break;
    default:
        break;
    }
    if (run->getBidiLevel() != 0) write(" BidiLevel=\"" + KPLSysString(std::to_string(int(run->getBidiLevel())).c_str()) + "\"");
    if (run->getIsSideways()) write(" IsSideways=\"true\"");
    write("\n");
    if (!points.empty()) {
        writeIndent();
        KPLSysString text = "  UnicodeString=\"";
        // A value that starts with an opening brace would be read as a markup extension, so the
        // empty pair {} is put in front as the escape.
        if (points[0] == U'{') text += "{}";
        for (char32_t c : points) {
            if (!isXmlTextChar(uint32_t(c))) {
                // A character that XML cannot hold is replaced by a space and not removed, so the
                // number of characters stays the same and the glyph mapping in Indices still lines
                // up with the text.
                text += ' ';
            } else if (c > 0x7e || c == U'&' || c == U'<' || c == U'>' || c == U'"' || c == U'\'') {
                char buf[16];
                // Everything outside plain ASCII and the five XML specials become numeric
                // references: U+00E9 is written as &#x00e9; and an ampersand as &#x0026;. The
                // output is therefore pure ASCII, and the largest code point, with six digits,
                // still fits into the buffer.
                std::snprintf(buf, sizeof(buf), "&#x%04x;", unsigned(c));
                text += buf;
            } else {
                text += char(c);
            }
        }
        write(text + "\"\n");
    }
    KPLSysString indices = run->getIndices();
    if (!indices.empty()) {
        writeIndent();
        write("  Indices=\"" + xmlEscapeText(indices, false) + "\"\n");
    }
    write(">\n");
    ++m_indentLevel;
    if (clip && !clipAttribute) {
        ++m_indentLevel;
        write("<Glyphs.Clip>\n");
        serializePathGeometry(clip);
        write("</Glyphs.Clip>\n");
        --m_indentLevel;
    }
    if (mask) {
        writeIndent();
        write("<Glyphs.OpacityMask>\n");
        serializeBrush(mask, node);
        writeIndent();
        write("</Glyphs.OpacityMask>\n");
    }
    if (!fillAttribute) {
        writeIndent();
        write("<Glyphs.Fill>\n");
        serializeBrush(fill, node);
        writeIndent();
        write("</Glyphs.Fill>\n");
    }
    --m_indentLevel;
    writeIndent();
    write("</Glyphs>\n");
    m_indentLevel = saved;
}

// --- Annotation placement ---------------------------------------------------------------------

CTransformMatrix<double> CXPSDOMNodeSerializer::getAnnotationTransform(
    const shared_ptr<IDOMAnnotation>& annotation) const {
    if (!annotation) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CTransformMatrix<double> rotation = m_rotationTransform;
    // With this bit set, the annotation keeps its orientation on a rotated page. The rotation is
    // replaced by the plain shift that takes the rectangle's corner to where the rotation would
    // put it. On a page 800 high turned by 90, corner (100, 50) goes to (750, 100), so the shift
    // is (650, 50).
    if (annotation->getFlags() & 0x10) {
        const RectTmpl<double>& r = annotation->getRect();
        // A negative size marks a rectangle that cannot be placed, and the annotation then gets
        // the identity, without offset or fit.
        if (r.width < 0 || r.height < 0) return CTransformMatrix<double>();
        PointTmpl<double> corner = m_rotationTransform.transform(PointTmpl<double>(r.x, r.y));
        rotation = CTransformMatrix<double>(1, 0, 0, 1, corner.x - r.x, corner.y - r.y);
    }
    CTransformMatrix<double> offset(1, 0, 0, 1, m_annotOffsetX, m_annotOffsetY);
    return CTransformMatrix<double>::product(CTransformMatrix<double>::product(offset, rotation), m_fitTransform);
}

CPDFMetadataStorage* CXPSDOMNodeSerializer::getAnnotationOwner(const shared_ptr<IDOMAnnotation>& annotation) {
    if (!annotation) return nullptr;
    if (shared_ptr<IDOMPageAnnotationManager> manager = annotation->getPageAnnotationManager())
        return manager->getPdfStorage();
    // A popup may have no manager of its own and is then looked up through the markup annotation
    // it belongs to. The result is null when neither leads to a manager.
    if (shared_ptr<IDOMAnnotationPopup> popup = objectCast<IDOMAnnotationPopup>(annotation))
        if (IDOMAnnotationMarkup* parent = popup->getParent())
            if (shared_ptr<IDOMPageAnnotationManager> manager = parent->getPageAnnotationManager())
                return manager->getPdfStorage();
    return nullptr;
}

// --- Brushes and colours ----------------------------------------------------------------------

const char* CXPSDOMNodeSerializer::getTileModeString(int32_t mode) {
    switch (mode) {
    case 0:
        return "None";
    case 1:
        return "Tile";
    case 2:
        return "FlipX";
    case 3:
        return "FlipY";
    case 4:
        return "FlipXY";
    default:
        reportWarningMessage("KPL::CXPSDOMNodeSerializer::getTileModeString", "Unsupported tiling mode!");
        return nullptr;
    }
}

const char* CXPSDOMNodeSerializer::getSpreadMethodString(int32_t spread) {
    switch (spread) {
    case 0:
        return "Pad";
    case 1:
        return "Reflect";
    case 2:
        return "Repeat";
    // Value 3 is known but has no counterpart in the markup, so it yields null without a warning.
    // As with an unknown value, the caller then leaves the attribute out.
    case 3:
        return nullptr;
    default:
        reportWarningMessage("KPL::CXPSDOMNodeSerializer::getSpreadMethodString", "Unknown spread type!");
        return nullptr;
    }
}

// Indents n levels deeper than the current one without changing the level for later lines, which
// lets the brush writers lay out their nested elements without touching the shared state.
void CXPSDOMNodeSerializer::writeBrushTabs(int32_t n) {
    const int32_t saved = m_indentLevel;
    m_indentLevel = saved + n;
    writeIndent();
    m_indentLevel = saved;
}

void CXPSDOMNodeSerializer::writeBrushAttributes(const IDOMBrush& brush, const CTransformMatrix<double>& transform) {
    writeTransformAttribute(transform, "Transform");
    writeOpacityAttribute(brush.getOpacity());
}

// Dispatches on the numeric node type of the brush. Kinds that the markup knows are written
// directly; others are first turned into an equivalent that it knows, and then come back through
// this method. The nesting count guards that recursion and the one through visual brushes.
void CXPSDOMNodeSerializer::serializeBrush(const shared_ptr<IDOMBrush>& brush, const shared_ptr<IDOMNode>& node) {
    if (!brush) fail(KPL_ERR_GENERAL, __LINE__, "Unsupported brush type!");
    CNesting nesting(*this);
    const int32_t saved = m_indentLevel;
    uint32_t type = getNodeType(shared_ptr<IKPLObject>(brush.get()));
    switch (type) {
    case 11: {
        shared_ptr<IDOMSolidColorBrush> solid = objectCast<IDOMSolidColorBrush>(brush);
        if (!solid) fail(KPL_ERR_UNDEFINED, __LINE__);
        // Opacity gets its own attribute here, which is why serializePath and serializeGlyphs send
        // partly transparent solid brushes to this method.
        writeBrushTabs(1);
        write("<SolidColorBrush ");
        writeOpacityAttribute(brush->getOpacity());
        write("Color=\"");
        serializeColor(solid->getColor());
        write("\"/>\n");
        break;
    }
    case 12:
        if (shared_ptr<IDOMLinearGradientBrush> g = objectCast<IDOMLinearGradientBrush>(brush))
            serializeLinearGradientBrush(g);
        else
            fail(KPL_ERR_UNDEFINED, __LINE__);
        break;
    case 13:
        if (shared_ptr<IDOMRadialGradientBrush> g = objectCast<IDOMRadialGradientBrush>(brush))
            serializeRadialGradientBrush(g);
        else
            fail(KPL_ERR_UNDEFINED, __LINE__);
        break;
    case 14:
        if (shared_ptr<IDOMVisualBrush> v = objectCast<IDOMVisualBrush>(brush))
            serializeVisualBrush(v);
        else
            fail(KPL_ERR_UNDEFINED, __LINE__);
        break;
    case 22:
        if (shared_ptr<IDOMImageBrush> b = objectCast<IDOMImageBrush>(brush))
            serializeImageBrush(b);
        else
            fail(KPL_ERR_UNDEFINED, __LINE__);
        break;
    case 18:
    case 19: {
        shared_ptr<IDOMBrush> equivalent;
        // The two shading kinds are converted to linear and radial gradient brushes. The node is
        // not passed on, since a gradient needs no bounds. A failed cast or conversion leaves
        // equivalent null, and that is an error.
        if (type == 18) {
            if (auto axial = objectCast<IDOMShadingPatternType2Brush>(brush))
                equivalent = axial->getEquivalentLinearGradientBrush(m_classFactory, 255);
        } else if (auto radial = objectCast<IDOMShadingPatternType3Brush>(brush)) {
            equivalent = radial->getEquivalentRadialGradientBrush(m_classFactory, 255);
        }
        if (!equivalent) fail(KPL_ERR_GENERAL, __LINE__, "Could not simplify shading brush!");
        serializeBrush(equivalent, nullptr);
        break;
    }
    case 21:
        // This kind is always written as opaque black; neither its colour nor its opacity is
        // consulted.
        writeBrushTabs(0);
        write("<SolidColorBrush Color=\"#000000\" />\n");
        break;
    case 23: {
        // A masked brush is simplified to a visual brush for a given area, which is the bounds of
        // the node being painted. Without a node the size stays at -1, the value used for an
        // unknown area, and the conversion is still tried after a warning. A null result is caught
        // by the check at the top of the nested call.
        RectTmpl<double> bounds(0, 0, -1, -1);
        if (node)
            bounds = node->getBounds(false, false);
        else
            reportWarningMessage("KPL::CXPSDOMNodeSerializer::serializeBrush",
                                 "Cannot simplify a masked brush, as the size could not be determined! Attempting "
                                 "to continue...");
        shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(brush);
        if (!masked) fail(KPL_ERR_UNDEFINED, __LINE__);
        serializeBrush(masked->getEquivalentVisualBrushForArea(m_classFactory, bounds), nullptr);
        break;
    }
    default: {
        // The kind as parameter 1, for a caller's message that names it.
        const char* kind = type == 15   ? "soft mask"
                           : type == 16 ? "tiling pattern"
                           : type == 17 ? "function shading"
                           : type == 20 ? "mesh shading"
                                        : "unknown";
        CKPLError e(KPL_ERR_GENERAL, kPlace, __LINE__);
        e.setParameterUTF8(0, "Unsupported brush type!");
        e.setParameterUTF8(1, kind);
        throw e;
    }
    }
    m_indentLevel = saved;
}

void CXPSDOMNodeSerializer::serializeGradientStops(const CDOMGradientStops& stops) {
    const int32_t saved = m_indentLevel;
    ++m_indentLevel;
    // The level is put back before an exception passes on, so a caller that catches it can go on
    // writing at the right depth. Missing stops are skipped rather than treated as errors.
    try {
        for (const shared_ptr<IDOMGradientStop>& stop : stops) {
            if (!stop) continue;
            writeIndent();
            write("<GradientStop Color=\"");
            serializeColor(stop->getColor());
            write("\" Offset=\"" + num(stop->getOffset()) + "\" />\n");
        }
    } catch (...) {
        m_indentLevel = saved;
        throw;
    }
    m_indentLevel = saved;
}

// The stops one level inside the GradientStops element at T2; a brush whose
// stop list cannot be had writes the element empty.
void CXPSDOMNodeSerializer::writeGradientStopsOf(const IDOMGradientBrush& g) {
    const CDOMGradientStops* list = nullptr;
    // Only the query stands inside this try. An error of the same code raised while the stops are
    // being written is therefore not mistaken for a missing list. Panics and other codes are
    // passed on.
    try {
        list = &g.getStops();
    } catch (const IKPLError& e) {
        if (isPanic(e) || e.getErrorCode() != KPL_ERR_BAD_BRUSH) throw;
    }
    if (!list) return;
    const int32_t saved = m_indentLevel;
    m_indentLevel = saved + 2;
    try {
        serializeGradientStops(*list);
    } catch (...) {
        m_indentLevel = saved;
        throw;
    }
    m_indentLevel = saved;
}

// Coordinates are written as absolute, so the brush's own points need no scaling to the shape. The
// spread and interpolation attributes appear only for values with a name in the markup, and are
// otherwise left to the reader's defaults.
void CXPSDOMNodeSerializer::serializeLinearGradientBrush(const shared_ptr<IDOMLinearGradientBrush>& g) {
    writeBrushTabs(1);
    write("<LinearGradientBrush  MappingMode=\"Absolute\" ");
    writeBrushAttributes(*g, g->getBrushTransform());
    write("\n");
    writeBrushTabs(1);
    write("    StartPoint=\"" + pointText(g->getStartPoint().x, g->getStartPoint().y) + "\" EndPoint=\"" +
          pointText(g->getEndPoint().x, g->getEndPoint().y) + "\"\n");
    if (const char* spread = getSpreadMethodString(g->getSpreadMethod())) {
        writeBrushTabs(1);
        write(KPLSysString("    SpreadMethod=\"") + spread + "\"\n");
    }
    const int32_t mode = g->getColorInterpolationMode();
    if (mode == 0 || mode == 1) {
        writeBrushTabs(1);
        write(KPLSysString("    ColorInterpolationMode=\"") +
              (mode == 0 ? "SRgbLinearInterpolation" : "ScRgbLinearInterpolation") + "\"\n");
    }
    writeBrushTabs(1);
    write("    >\n");
    writeBrushTabs(2);
    write("<LinearGradientBrush.GradientStops>\n");
    writeGradientStopsOf(*g);
    writeBrushTabs(2);
    write("</LinearGradientBrush.GradientStops>\n");
    writeBrushTabs(1);
    write("</LinearGradientBrush>\n");
}

// Parallel to the linear form, but with a centre, an origin and two radii, and without an
// interpolation mode. A change to the shared parts, such as spread or stops, normally belongs in
// both.
void CXPSDOMNodeSerializer::serializeRadialGradientBrush(const shared_ptr<IDOMRadialGradientBrush>& g) {
    writeBrushTabs(1);
    write("<RadialGradientBrush  MappingMode=\"Absolute\" ");
    writeBrushAttributes(*g, g->getBrushTransform());
    write("\n");
    writeBrushTabs(1);
    write("    Center=\"" + pointText(g->getCenter().x, g->getCenter().y) + "\" GradientOrigin=\"" +
          pointText(g->getGradientOrigin().x, g->getGradientOrigin().y) + "\"\n");
    write("    RadiusX=\"" + num(g->getRadiusX()) + "\" RadiusY=\"" + num(g->getRadiusY()) + "\"\n");
    if (const char* spread = getSpreadMethodString(g->getSpreadMethod())) {
        writeBrushTabs(1);
        write(KPLSysString("    SpreadMethod=\"") + spread + "\"\n");
    }
    writeBrushTabs(1);
    write("    >\n");
    writeBrushTabs(2);
    write("<RadialGradientBrush.GradientStops>\n");
    writeGradientStopsOf(*g);
    writeBrushTabs(2);
    write("</RadialGradientBrush.GradientStops>\n");
    writeBrushTabs(1);
    write("</RadialGradientBrush>\n");
}

void CXPSDOMNodeSerializer::serializeImageBrush(const shared_ptr<IDOMImageBrush>& b) {
    // The brush refuses the query when it has no image (503); that is the
    // writer's own "Missing image source!".
    shared_ptr<IDOMImage> image;
    try {
        image = b->getImageSource();
    } catch (const IKPLError& e) {
        if (isPanic(e) || e.getErrorCode() != KPL_ERR_BAD_BRUSH) throw;
    }
    if (!image) fail(KPL_ERR_GENERAL, __LINE__, "Missing image source!");
    KPLSysString imageName = image->getName();
    // The image is registered under its own name as a first proposal, and the callback returns the
    // final part name in the same variable. Image and profile are both registered before the
    // element is begun, so a failure does not leave a partial ImageBrush.
    m_callback->writeResourcePart(shared_ptr<IKPLObject>(image.get()), imageName,
                                  imageContentType(getNodeType(shared_ptr<IKPLObject>(image.get()))), m_resourceFlags);
    if (imageName.empty()) fail(KPL_ERR_GENERAL, __LINE__, "Error registering an image!");
    shared_ptr<IDOMICCProfile> profile = b->getColorProfile();
    KPLSysString profileName;
    if (profile) {
        profileName = profile->getName();
        m_callback->writeResourcePart(shared_ptr<IKPLObject>(profile.get()), profileName,
                                      "application/vnd.ms-color.iccprofile", m_resourceFlags);
        if (profileName.empty()) fail(KPL_ERR_GENERAL, __LINE__, "Error registering an ICC profile!");
    }
    writeBrushTabs(1);
    write("<ImageBrush ");
    writeBrushAttributes(*b, b->getBrushTransform());
    write("\n");
    writeBrushTabs(1);
    write("   Viewbox=\"" + rectText(b->getViewbox()) + "\"\n");
    writeBrushTabs(1);
    write("   Viewport=\"" + rectText(b->getViewport()) + "\"\n");
    if (const char* tile = getTileModeString(b->getTileMode())) {
        writeBrushTabs(1);
        write(KPLSysString("   TileMode=\"") + tile + "\"\n");
    }
    writeBrushTabs(1);
    write("   ViewboxUnits=\"Absolute\" ViewportUnits=\"Absolute\"\n");
    writeBrushTabs(1);
    // Part names go into an attribute: escaped, so a name with a quote stays one value.
    if (profile)
        write("   ImageSource=\"{ColorConvertedBitmap " + xmlEscapeText(imageName, false) + " " +
              xmlEscapeText(profileName, false) + "}\"/>\n");
    else
        write("   ImageSource=\"" + xmlEscapeText(imageName, false) + "\"/>\n");
}

void CXPSDOMNodeSerializer::serializeVisualBrush(const shared_ptr<IDOMVisualBrush>& v) {
    const int32_t saved = m_indentLevel;
    writeBrushTabs(1);
    write("<VisualBrush\n");
    writeBrushAttributes(*v, v->getBrushTransform());
    write("\n");
    writeBrushTabs(1);
    write("   Viewbox=\"" + rectText(v->getViewbox()) + "\"\n");
    writeBrushTabs(1);
    write("   Viewport=\"" + rectText(v->getViewport()) + "\"\n");
    if (const char* tile = getTileModeString(v->getTileMode())) {
        writeBrushTabs(1);
        write(KPLSysString("   TileMode=\"") + tile + "\"\n");
    }
    writeBrushTabs(1);
    write("   ViewboxUnits=\"Absolute\" ViewportUnits=\"Absolute\">\n");
    writeBrushTabs(2);
    write("<VisualBrush.Visual>\n");
    m_indentLevel = saved + 2;
    try {
        // The visual is written with flags of 0, whatever the page was written with. In particular
        // its nodes are not detached, so the brush keeps its content and can be written again if
        // another node uses it.
        serializeNode(v->getVisual(), 0);
    } catch (...) {
        // Restores the level on the way out, as serializeGradientStops does.
        m_indentLevel = saved;
        throw;
    }
    m_indentLevel = saved;
    writeBrushTabs(2);
    write("</VisualBrush.Visual>\n");
    writeBrushTabs(1);
    write("</VisualBrush>\n");
}

void CXPSDOMNodeSerializer::writeSRgbColor(const shared_ptr<IDOMColor>& colour) {
    write("#");
    // Alpha comes first and is written only below 1, so an opaque red is #ff0000 and a half
    // transparent one is #80ff0000.
    if (colour->getAlpha() < 1.0f) write(hexByte(byteOf(colour->getAlpha())));
    write(hexByte(byteOf(colour->getComponent(0))) + hexByte(byteOf(colour->getComponent(1))) +
          hexByte(byteOf(colour->getComponent(2))));
}

void CXPSDOMNodeSerializer::writeSGrayColor(const shared_ptr<IDOMColor>& colour) {
    write("#");
    if (colour->getAlpha() < 1.0f) write(hexByte(byteOf(colour->getAlpha())));
    const KPLSysString b = hexByte(byteOf(colour->getComponent(0)));
    // The single grey value serves for red, green and blue: 0.2 scales to 51, which is 33 in
    // hexadecimal, and gives #333333.
    write(b + b + b);
}

// This form keeps the components as decimal numbers instead of bytes, so precision is not cut down
// to 256 steps. Alpha again comes first and only when below 1.
void CXPSDOMNodeSerializer::writeScRgbColor(const shared_ptr<IDOMColor>& colour) {
    write("sc#");
    if (colour->getAlpha() < 1.0f) write(fixed9(colour->getAlpha()) + ",");
    write(fixed9(colour->getComponent(0)) + "," + fixed9(colour->getComponent(1)) + "," +
          fixed9(colour->getComponent(2)));
}

// Writes a colour by its ICC profile, which is registered as a part of its own. Alpha is always
// written here, because it has a fixed place after the profile name.
void CXPSDOMNodeSerializer::writeContextColor(const shared_ptr<IDOMColor>& colour) {
    shared_ptr<IDOMColorSpace> space = colour->getColorSpace();
    shared_ptr<IDOMColorSpaceICCBased> icc = objectCast<IDOMColorSpaceICCBased>(space);
    if (!icc) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Expected an ICC Based space!");
    shared_ptr<IDOMICCProfile> profile = icc->getProfile();
    KPLSysString name = profile ? profile->getName() : KPLSysString();
    if (profile)
        m_callback->writeResourcePart(shared_ptr<IKPLObject>(profile.get()), name,
                                      "application/vnd.ms-color.iccprofile", m_resourceFlags);
    if (!profile || name.empty()) fail(KPL_ERR_GENERAL, __LINE__, "Error registering an ICC profile!");
    write("ContextColor " + xmlEscapeText(name, false) + " " + fixed9(colour->getAlpha()));
    const uint8_t n = space->getNumComponents();
    for (uint8_t i = 0; i < n; ++i) write("," + fixed9(colour->getComponent(i)));
    // Fills up to at least three components: a colour with one component v ends in "v,0.0,0.0",
    // while one with four needs no filling.
    for (uint8_t i = n; i < 3; ++i) write(",0.0");
}

// Chooses the colour syntax by colour space, after asking the colour manager whether the space
// amounts to a standard one. The text goes straight to the stream, so callers open the attribute
// before the call and close it after.
void CXPSDOMNodeSerializer::serializeColor(const shared_ptr<IDOMColor>& original) {
    if (!m_colourManager || !m_classFactory) fail(KPL_ERR_GENERAL, __LINE__, "No CMM and/or Factory!");
    if (!original) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Currently unsupported colorspace for XPS serialization");
    shared_ptr<IDOMColor> colour = original;
    shared_ptr<IDOMColorSpace> space = colour->getColorSpace();
    shared_ptr<IDOMColorSpace> standard = m_colourManager->getEffectiveColorSpace(space);
    if (standard && standard.get() != space.get()) {
        shared_ptr<IKPLObject> copy;
        // The space is exchanged on a clone, because the original belongs to the document and must
        // not change by being written. When the manager returns the same space or none, no copy is
        // made.
        if (!colour->clone(copy, m_classFactory)) fail(KPL_ERR_NODE_EDIT, __LINE__, "Could not clone colour!");
        colour = objectCast<IDOMColor>(copy);
        if (!colour) fail(KPL_ERR_NODE_EDIT, __LINE__, "Cast to color failed for clone!");
        colour->setColorSpace(standard, false);
        space = standard;
    }
    // A colour without a space maps to -1, which matches no case, and so ends in the same error as
    // a space that has no syntax here.
    switch (space ? space->getColorSpaceType() : -1) {
    case eDOMColorSpacesRGB:
        writeSRgbColor(colour);
        break;
    case eDOMColorSpacesGray:
        writeSGrayColor(colour);
        break;
    case eDOMColorSpacescRGB:
        writeScRgbColor(colour);
        break;
    case eDOMColorSpaceICCBased:
        writeContextColor(colour);
        break;
    default:
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Currently unsupported colorspace for XPS serialization");
    }
}

}  // namespace KPL
