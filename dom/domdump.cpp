/*
 * Writes a DOM tree as text by walking it with an explicit stack, so deep trees do not use up the
 * call stack. dumpDOMTree makes a fresh CDumper; its run method pops one node at a time, and line
 * formats that node and pushes what must come out below it. The free functions turn single pieces
 * such as a number, a brush or an image into fragments, and many give an empty string for an
 * absent or default value so that callers can simply join them. Form and font numbers live in the
 * dumper and start again at 1 for each dump.
 */
#include "domdump.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domform.h"
#include "domglyphs.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "dompdfimage.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "domstructure.h"

namespace KPL {

namespace {

// Six significant digits, so float noise does not reach the text: 0.1f widened to double prints as
// 0.1, and 1234567 as 1.23457e+06. The longest result is far below the 32 bytes of the buffer.
std::string num(double v) {
    // Negative zero compares equal to 0, so the assignment replaces it with positive zero; a tiny
    // negative value such as -1e-09 keeps its sign.
    if (v == 0) v = 0;  // no "-0"
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string rect(const RectTmpl<double>& r) {
    // The coordinates of an empty rectangle are dropped, so two different empty rectangles give
    // the same text.
    if (r.isEmpty()) return "[empty]";
    return "[" + num(r.x) + " " + num(r.y) + " " + num(r.width) + " " + num(r.height) + "]";
}

std::string matrix(const CTransformMatrix<double>& m) {
    // A missing matrix in the dump means identity. The leading space belongs to the fragment, so
    // callers add no separator.
    if (m.isIdentity()) return "";
    return " matrix=[" + num(m.xx) + " " + num(m.xy) + " " + num(m.yx) + " " + num(m.yy) + " " + num(m.dx) + " " +
           num(m.dy) + "]";
}

// Gives only the bounds of a clip, not its figures; for a path node the figures follow separately
// as clipdata. No clip gives nothing, while a clip with empty bounds still shows as
// "clip=[empty]".
std::string clip(const shared_ptr<IDOMPathGeometry>& g) {
    if (!g) return "";
    RectTmpl<double> r = RectTmpl<double>::emptyRect();
    g->getBounds(r, true);
    return " clip=" + rect(r);
}

std::string point(const PointTmpl<double>& p) { return num(p.x) + "," + num(p.y); }

// Each point brings its own leading space, so the caller's "L" followed by two points reads "L
// 10,0 10,5".
std::string points(const DOMPointVector& v) {
    std::string s;
    for (const PointTmpl<double>& p : v) s += " " + point(p);
    return s;
}

// The figures in the abbreviated syntax; an unstroked segment is marked "!",
// an unfilled figure "(unfilled)".
std::string geometryText(const IDOMPathGeometry* g) {
    std::string s;
    try {
        // Even-odd goes unmarked; any other fill rule gets the "F1" prefix.
        if (g->getFillRule() != eDOMFillEvenOdd) s += "F1 ";
        // Example: an unfilled, closed figure from 0,0 with a stroked line to 10,0 and an
        // unstroked one to 10,10 gives "(unfilled) M 0,0 L 10,0 !L 10,10 Z".
        for (const shared_ptr<IDOMPathFigure>& f : g->getFigures()) {
            if (!f->isFilled()) s += "(unfilled) ";
            s += "M " + point(f->getStartPoint());
            for (const shared_ptr<IDOMPathSegment>& seg : f->getSegments()) {
                s += seg->isStroked() ? " " : " !";
                // The segment's class picks the letter. A segment that matches none of these
                // classes leaves just its space or "!" in the text.
                if (auto* l = dynamic_cast<const IDOMPolyLineSegment*>(seg.get()))
                    s += "L" + points(l->getPoints());
                else if (auto* c = dynamic_cast<const IDOMPolyBezierSegment*>(seg.get()))
                    s += "C" + points(c->getPoints());
                else if (auto* q = dynamic_cast<const IDOMPolyQuadraticBezierSegment*>(seg.get()))
                    s += "Q" + points(q->getPoints());
                else if (auto* a = dynamic_cast<const IDOMArcSegment*>(seg.get()))
                    s += "A " + num(a->getXRadius()) + "," + num(a->getYRadius()) + " " + num(a->getRotationAngle()) +
                         " " + (a->isLargeArc() ? "1" : "0") + " " +
                         (a->getSweepDirection() == eDOMSweepClockwise ? "1" : "0") + " " + point(a->getPoint());
            }
            if (f->isClosed()) s += " Z";
            s += " ";
        }
    } catch (const IKPLError& e) {
        // The figures gathered so far are dropped, so the result is either the whole geometry or
        // the error code alone, and the rest of the node's line is still written.
        return "<error " + std::to_string(e.getErrorCode()) + ">";
    }
    // Every figure ends with a space to part it from the next one; the last space has nothing to
    // part. With no figures, a lone "F1 " becomes "F1".
    if (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string geometry(const char* label, const shared_ptr<IDOMPathGeometry>& g) {
    if (!g) return "";
    // The matrix after the closing quote is the geometry's own transform, separate from that of
    // the path node, which line prints earlier.
    return std::string(" ") + label + "=\"" + geometryText(g.get()) + "\"" + matrix(g->getTransform());
}

// The stroke attributes that differ from their defaults.
std::string strokeText(const IDOMPathNode* p) {
    std::string s;
    if (p->getStrokeThickness() != 1.0) s += " thickness=" + num(p->getStrokeThickness());
    if (p->getStrokeLineJoin() != eDOMLineJoinMiter) s += " join=" + std::to_string(p->getStrokeLineJoin());
    // The limit has an effect on miter joins only, so an unusual limit beside another join is left
    // out.
    if (p->getStrokeLineJoin() == eDOMLineJoinMiter && p->getStrokeMiterLimit() != 10.0)
        s += " miterlimit=" + num(p->getStrokeMiterLimit());
    // One cap other than 0 brings out all three, in the order start, end, dash: an end cap of 2
    // alone prints "caps=0,2,0".
    if (p->getStrokeStartLineCap() || p->getStrokeEndLineCap() || p->getStrokeDashCap())
        s += " caps=" + std::to_string(p->getStrokeStartLineCap()) + "," + std::to_string(p->getStrokeEndLineCap()) +
             "," + std::to_string(p->getStrokeDashCap());
    if (p->getMiterStyle()) s += " miterstyle=" + std::to_string(p->getMiterStyle());
    const DOMDashArray& dashes = p->getStrokeDashArray();
    if (!dashes.empty()) {
        s += " dashes=[";
        for (uint32_t i = 0; i < dashes.size(); ++i) s += (i ? " " : "") + num(dashes[i]);
        s += "]";
        // An offset means nothing without dashes, so it is looked at only inside this block.
        if (p->getStrokeDashOffset() != 0) s += " dashoffset=" + num(p->getStrokeDashOffset());
    }
    return s;
}

const char* brushName(int32_t type) {
    // Indexed directly by the brush type's number, so the order of the names must follow the
    // enumeration. A new type needs its name here and a higher bound in the range check below.
    static const char* const names[] = {"SolidColor", "LinearGradient", "RadialGradient", "Image",   "Masked",
                                        "Visual",     "SoftMask",       "TilingPattern",  "Shading1", "Shading2",
                                        "Shading3",   "Shading4567",    "Null"};
    return type >= 0 && type <= 12 ? names[type] : "Brush?";
}

const char* colorSpaceName(int32_t type) {
    static const char* const names[] = {"DeviceRGB", "DeviceGray", "DeviceCMYK", "sRGB",  "sGray",    "scRGB",
                                        "ICCBased",  "Indexed",    "DeviceN",    "Lab",   "DeviceCMY"};
    // The bound is the last index of the table and has to move with it; a type outside the range
    // gets the fallback text instead of a read past the end.
    return type >= 0 && type <= 10 ? names[type] : "ColorSpace?";
}

// A missing colour and one whose space cannot be read both give "none". Panics are thrown on, so
// that a serious failure does not pass for a missing value.
std::string spaceOf(const shared_ptr<IDOMColor>& c) {
    try {
        return c ? colorSpaceName(c->getColorSpace()->getColorSpaceType()) : "none";
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return "none";
    }
}

// Declared ahead because brush names the image it paints with, while the definition has to follow
// the filter names it uses.
std::string imageName(const IDOMImage* image);
// A getter that may refuse (503 for a missing field) dumped as "none".
template <class F>
std::string orNone(F&& fn) {
    try {
        // An error replaces only this one fragment, so the other fields of the line survive. The
        // callable's result must convert to std::string.
        return fn();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return "none";
    }
}

// The shading's own fields, after its colour space.
std::string shadingFields(const IDOMShadingPatternBrush& sh) {
    // The parenthesis opened here is closed in the final return, after the brush transform.
    std::string s = "(" + orNone([&] { return std::string(colorSpaceName(sh.getColorSpace()->getColorSpaceType())); });
    CDOMBrushBox box;
    // The numbers go out as left, top, bottom, right; keep that order in mind when reading a dump.
    // Without a box the field is missing.
    if (sh.getBBox(box))
        s += " bbox=[" + num(box.left) + " " + num(box.top) + " " + num(box.bottom) + " " + num(box.right) + "]";
    if (sh.getAntiAlias()) s += " antialias";
    // Shows the background's colour space, not its component values.
    if (shared_ptr<IDOMColor> bg = sh.getBackground()) s += " background=" + spaceOf(bg);
    // Two digits, start then end: extending only at the start gives "extend=10".
    auto extend = [](bool a, bool b) { return std::string(" extend=") + (a ? "1" : "0") + (b ? "1" : "0"); };
    bool a = false, b = false;
    float t0 = 0, t1 = 0;
    // At most one branch runs, chosen by the class of the shading; the fields shared by all kinds
    // stand before and after the chain.
    if (auto* s1 = dynamic_cast<const IDOMShadingPatternType1Brush*>(&sh)) {
        const auto& d = s1->getDomain();
        s += " domain=[" + num(d[0]) + " " + num(d[1]) + " " + num(d[2]) + " " + num(d[3]) + "]" + matrix(s1->getMatrix());
    } else if (auto* s2 = dynamic_cast<const IDOMShadingPatternType2Brush*>(&sh)) {
        s2->getDomain(t0, t1);
        s2->getExtend(a, b);
        s += " " + point(s2->getStartPoint()) + "->" + point(s2->getEndPoint()) + " t=[" + num(t0) + " " + num(t1) + "]" +
             extend(a, b);
    } else if (auto* s3 = dynamic_cast<const IDOMShadingPatternType3Brush*>(&sh)) {
        s3->getDomain(t0, t1);
        s3->getExtend(a, b);
        // Each radius is read through orNone on its own, so a radius that cannot be read prints as
        // "r=none" while the centres and the domain still appear.
        s += " " + point(s3->getStartCenter()) + " r=" + orNone([&] { return num(s3->getStartRadius()); }) + "->" +
             point(s3->getEndCenter()) + " r=" + orNone([&] { return num(s3->getEndRadius()); }) + " t=[" + num(t0) +
             " " + num(t1) + "]" + extend(a, b);
    } else if (auto* m = dynamic_cast<const IDOMShadingPatternType4567Brush*>(&sh)) {
        s += " type=" + std::to_string(sh.getShadingType()) + " bits=" + std::to_string(m->getBitsPerFlag()) + "/" +
             std::to_string(m->getBitsPerCoordinate()) + "/" + std::to_string(m->getBitsPerComponent());
        // Only type 5, the lattice mesh of PDF, arranges its vertices in rows, so the row length
        // is not asked of the other mesh types.
        if (sh.getShadingType() == 5) s += " row=" + orNone([&] { return std::to_string(m->getVerticesPerRow()); });
        // Gives the size of the mesh data in bytes, not its content: two meshes of equal length
        // look alike here.
        s += " data=" + orNone([&] { return std::to_string(m->getDataSource()->getStringRef().size()) + "B"; });
        s += " decode=[";
        for (uint32_t i = 0; i < m->getDecode().size(); ++i) s += (i ? " " : "") + num(m->getDecode()[i]);
        s += "]";
    }
    // Tells only whether a function is there; its kind and values are not dumped.
    s += " function=" + orNone([&] { return sh.getFunction() ? std::string("yes") : std::string("none"); });
    return s + matrix(sh.getBrushTransform()) + ")";
}

// The kind, and for the paint classes what they paint with.
std::string brush(const char* label, const shared_ptr<IDOMBrush>& b) {
    // An unset brush gives nothing, so callers can pass any getter's result without a check of
    // their own.
    if (!b) return "";
    std::string s = std::string(" ") + label + "=" + brushName(b->getBrushType());
    if (auto* solid = dynamic_cast<IDOMSolidColorBrush*>(b.get())) {
        s += "(" + spaceOf(solid->getColor()) + ")";
    } else if (auto* g = dynamic_cast<IDOMGradientBrush*>(b.get())) {
        try {
            // The right-hand side is built in full before it is appended, so an error from
            // getStops leaves s untouched and "(no stops)" follows the brush name directly. Only
            // the first stop's colour space is shown, standing for all of them.
            const CDOMGradientStops& stops = g->getStops();
            s += "(" + std::to_string(stops.size()) + " stops " + spaceOf(stops[0]->getColor()) + ")";
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            s += "(no stops)";
        }
    } else if (auto* t = dynamic_cast<IDOMTilingPatternBrush*>(b.get())) {
        s += "(paint " + std::to_string(t->getPaintType()) + ")";
    } else if (auto* ib = dynamic_cast<IDOMImageBrush*>(b.get())) {
        // Stays null when getImage throws, and imageName then prints "none"; the tile mode and the
        // boxes are still written.
        shared_ptr<IDOMImage> image;
        try {
            image = ib->getImage();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
        }
        s += "(" + imageName(image.get());
        if (ib->getTileMode() != eDOMTileNone) s += " tile=" + std::to_string(ib->getTileMode());
        s += " viewbox=" + rect(ib->getViewbox()) + " viewport=" + rect(ib->getViewport());
        // A masked brush is handled inside the image branch because it is an image brush as well.
        if (auto* m = dynamic_cast<IDOMMaskedBrush*>(ib)) {
            try {
                // Recurses for the brush painted through the mask, giving for example
                // "fill=Masked(PNG ... through=SolidColor(sRGB))". If that brush cannot be read,
                // the "through" part is left out.
                s += brush("through", m->getSubBrush());
            } catch (const IKPLError& e) {
                if (isPanic(e)) throw;
            }
        }
        s += matrix(ib->getBrushTransform()) + ")";
    } else if (auto* sh = dynamic_cast<IDOMShadingPatternBrush*>(b.get())) {
        s += shadingFields(*sh);
    }
    // A brush that matches none of the branches is shown by its kind alone.
    return s;
}

const char* filterName(const IDOMImageFilter* f) {
    // The first matching class wins, so a class derived from another listed one would have to
    // stand above it. A filter kind without a line here prints as "Filter?".
    if (dynamic_cast<const IDOMDePremultiplierFilter*>(f)) return "DePremultiplier";
    if (dynamic_cast<const IDOMImageBitScalerFilter*>(f)) return "BitScaler";
    if (dynamic_cast<const IDOMImageBleederFilter*>(f)) return "Bleeder";
    if (dynamic_cast<const IDOMImageChannelSelectorFilter*>(f)) return "ChannelSelector";
    if (dynamic_cast<const IDOMImageColorConverterFilter*>(f)) return "ColorConverter";
    if (dynamic_cast<const IDOMImageColorKeyFilter*>(f)) return "ColorKey";
    if (dynamic_cast<const IDOMImageColorSpaceSubstitutionFilter*>(f)) return "Substitution";
    if (dynamic_cast<const IDOMImageCropperFilter*>(f)) return "Cropper";
    if (dynamic_cast<const IDOMImageDecodeFilter*>(f)) return "Decode";
    if (dynamic_cast<const IDOMImageDeindexerFilter*>(f)) return "Deindexer";
    if (dynamic_cast<const IDOMImageDeviceNToBaseFilter*>(f)) return "DeviceNToBase";
    if (dynamic_cast<const IDOMImageDownsamplerFilter*>(f)) return "Downsampler";
    if (dynamic_cast<const IDOMImageInverterFilter*>(f)) return "Inverter";
    if (dynamic_cast<const IDOMImageMaskExpanderFilter*>(f)) return "MaskExpander";
    if (dynamic_cast<const IDOMImageMatteRemoverFilter*>(f)) return "MatteRemover";
    if (dynamic_cast<const IDOMImagePermuteFilter*>(f)) return "Permute";
    if (dynamic_cast<const IDOMImageSpotMergerFilter*>(f)) return "SpotMerger";
    return "Filter?";
}

// Names the compression codes that a PDF image lists, as opposed to filterName, which names filter
// objects in a filtered image.
const char* filterCodeName(int32_t code) {
    switch (code) {
        case eDITDCT: return "DCT";
        case eDITJBIG2: return "JBIG2";
        case eDITJPX: return "JPX";
        case eDITCCITTFax: return "CCITTFax";
        case eDITFlate: return "Flate";
        case eDITLZW: return "LZW";
        case eDITRunLength: return "RunLength";
        default: return "Filter?";
    }
}

// Calls itself for cached and filtered images, so wrappers nest in the text:
// "Cached(Filtered(JPEG: Inverter))".
std::string imageName(const IDOMImage* image) {
    if (!image) return "none";
    if (dynamic_cast<const IDOMJPEGImage*>(image)) return "JPEG";
    if (dynamic_cast<const IDOMPNGImage*>(image)) return "PNG";
    // Index 0 is left out, so a plain "TIFF" means the first directory; the PSD layer below works
    // the same way.
    if (auto* t = dynamic_cast<const IDOMTIFFImage*>(image))
        return t->getDirectoryIndex() ? "TIFF(directory " + std::to_string(t->getDirectoryIndex()) + ")" : "TIFF";
    if (auto* p = dynamic_cast<const IDOMPSDImage*>(image))
        return p->getLayerIndex() ? "PSD(layer " + std::to_string(p->getLayerIndex()) + ")" : "PSD";
    if (dynamic_cast<const IDOMWMPImage*>(image)) return "HDPhoto";
    if (dynamic_cast<const IDOMPCLImage*>(image)) return "PCL";
    if (dynamic_cast<const IDOMRawImage*>(image)) return image->isRawImage() ? "Raw(rendered)" : "Raw";
    if (auto* p = dynamic_cast<const IDOMPDFImage*>(image)) {
        std::string s = "PDF(";
        // Each filter name brings its trailing space. A Flate image of 8 bits in an ICC space with
        // a decode array becomes "PDF(Flate 8-bit ICCBased decode)".
        for (int32_t code : p->getFilterTypes()) s += std::string(filterCodeName(code)) + " ";
        s += std::to_string(p->getBitsPerComponent()) + "-bit ";
        shared_ptr<IDOMColorSpace> space = p->getColorSpace();
        s += space ? colorSpaceName(space->getColorSpaceType()) : "none";
        if (!p->getDecodeArray().empty()) s += " decode";
        if (!p->getColorKeyMask().empty()) s += " colorkey";
        return s + ")";
    }
    if (auto* c = dynamic_cast<const IDOMCachedImage*>(image)) return "Cached(" + imageName(c->getSourceImage().get()) + ")";
    if (auto* fi = dynamic_cast<const IDOMFilteredImage*>(image)) {
        std::string s = "Filtered(" + imageName(fi->getSourceImage().get());
        // Filters are listed by index, the first after a colon and the others after commas:
        // "Filtered(PNG: Deindexer, ColorConverter)". With no filters it is just "Filtered(PNG)".
        for (uint32_t i = 0; i < fi->getFilterCount(); ++i) s += std::string(i ? ", " : ": ") + filterName(fi->getFilter(i).get());
        return s + ")";
    }
    if (dynamic_cast<const IDOMCompositeImage*>(image)) return "Composite";
    if (dynamic_cast<const IDOMRecombineImage*>(image)) return "Recombine";
    if (dynamic_cast<const IDOMRecombineAlphaImage*>(image)) return "RecombineAlpha";
    if (dynamic_cast<const IDOMTrivialImage*>(image)) return "Trivial";
    return "Image(type " + std::to_string(image->getImageType()) + ")";
}

const char* kindName(int32_t type) {
    switch (type) {
        case eDOMContentRootNode: return "ContentRoot";
        case eDOMDocumentSequenceNode: return "DocumentSequence";
        case eDOMDocumentNode: return "Document";
        case eDOMFixedDocumentNode: return "FixedDocument";
        case eDOMFixedPageNode: return "FixedPage";
        case eDOMGroupNode: return "Group";
        case eDOMCharPathGroupNode: return "CharPathGroup";
        case eDOMTransparencyGroupNode: return "TransparencyGroup";
        case eDOMCanvasNode: return "Canvas";
        case eDOMGlyphsNode: return "Glyphs";
        case eDOMGlyphNode: return "Glyph";
        case eDOMPathNode: return "Path";
        case eDOMRefNode: return "RefNode";
        case eDOMJobTkContentNode: return "JobTkContent";
        case eDOMJobTkNodeNode: return "JobTkNode";
        case eDOMJobTkValueNode: return "JobTkValue";
        case eDOMJobTkGenericNodeNode: return "JobTkGenericNode";
        case eDOMJobTkGenericCharacterDataNode: return "JobTkGenericCharacterData";
        case eDOMVisualRootNode: return "VisualRoot";
        case eDOMAnnotationAppearanceNode: return "AnnotationAppearance";
        case eDOMFormNode: return "Form";
        case eDOMFormInstanceNode: return "FormInstance";
        case eDOMFragmentNode: return "Fragment";
        case eDOMTileNode: return "Tile";
        // A null result tells line to print the number instead, as "Node type=" and the value, so
        // unknown kinds stay distinguishable.
        default: return nullptr;
    }
}

std::string value(const PValue& v) {
    switch (v.getTag()) {
        case PValue::kEmpty: return "empty";
        case PValue::kBool: return v.getBool() ? "true" : "false";
        case PValue::kInt: return std::to_string(v.getInt());
        case PValue::kDouble: return num(v.getDouble());
        // The quotes keep the string "true" apart from the boolean true, and "1" apart from the
        // integer 1.
        case PValue::kString: return "\"" + std::string(toUTF8SysString(v.getString())) + "\"";
        default: return "<tag " + std::to_string(int(v.getTag())) + ">";
    }
}

std::string properties(const IDOMNode* n) {
    shared_ptr<IInputEnumRC<KPLSysString>> names = n->enumerateProperties();
    // A node without properties gets no braces at all. Otherwise the properties come out in the
    // order of the enumeration, which is not sorted here.
    if (!names || names->getCount() == 0) return "";
    std::string s = " {";
    KPLSysString name;
    bool first = true;
    while (names->getNext(&name)) {
        // A fresh value for each name keeps one property's value from showing under the next.
        PValue v;
        n->getProperty(name, v);
        s += (first ? "" : ", ") + std::string(name) + "=" + value(v);
        first = false;
    }
    return s + "}";
}

// The state of a single dump: the nodes still to write, the numbers given out and the text so far.
// It serves one run, since the text is moved out at the end.
class CDumper {
public:
    std::string run(const IDOMNode* root) {
        // The cast only satisfies the type of Item; line goes back to a const pointer and reads
        // the node through that.
        m_stack.push_back({shared_ptr<IDOMNode>(const_cast<IDOMNode*>(root)), 0, ""});
        while (!m_stack.empty()) {
            // The item is moved out and popped before line runs, because line pushes onto the same
            // stack: a reference into the vector could dangle when it grows, and a later pop would
            // remove the wrong item.
            Item item = std::move(m_stack.back());
            m_stack.pop_back();
            line(item);
        }
        return std::move(m_out);
    }

private:
    // A node waiting to be written, with its indent level and a prefix such as "stroke: " that
    // tells how it hangs from its parent.
    struct Item {
        shared_ptr<IDOMNode> node;
        int depth;
        std::string label;
    };

    int formNumber(const IDOMForm* form) {
        // emplace leaves an existing entry alone and returns it, so a known form keeps its number;
        // a new one gets the old size plus 1, making the first form #1. The cast to void yields
        // the address of the complete object, so a form reached through different interfaces
        // counts once.
        return m_forms.emplace(dynamic_cast<const void*>(form), int(m_forms.size()) + 1).first->second;
    }
    // Fonts are numbered in the order they are met; a named font shows its name.
    std::string glyphRun(const IDOMGlyphs& g) {
        std::string s = " font=";
        try {
            shared_ptr<IDOMFont> font = g.getFont();
            // Numbered as forms are, in a map of its own, so font #1 and form #1 are unrelated.
            s += "#" + std::to_string(m_fonts.emplace(font.get(), int(m_fonts.size()) + 1).first->second);
            if (auto* ot = dynamic_cast<const IDOMFontOpenType*>(font.get()))
                if (!ot->getName().empty()) s += "(" + std::string(ot->getName()) + ")";
            if (font->getFontType() == eDOMFontType3) s += "(Type 3 " + std::string(font->getFontSourceName()) + ")";
        } catch (const IKPLError&) {
            s += "none";
        }
        if (g.getFontIndex() != 0) s += " face=" + std::to_string(g.getFontIndex());
        s += " em=" + num(g.getFontRenderingEmSize()) + " origin=[" + num(g.getOriginX()) + " " +
             num(g.getOriginY()) + "]" + matrix(g.getTransform()) + clip(g.getClip());
        // The indices string is copied as the node holds it, without parsing.
        s += " indices=\"" + std::string(g.getIndices()) + "\"";
        return s;
    }

    // True the first time a form is met for dumping.
    bool markDumped(const IDOMForm* form) { return m_dumped.insert(dynamic_cast<const void*>(form)).second; }

    // Writes the node's own line, then queues what belongs below it. The class tests are separate
    // ifs, not a chain, so a node with several of these interfaces gets the attributes of each.
    void line(const Item& item) {
        const IDOMNode* n = item.node.get();
        std::string s(size_t(item.depth) * 2, ' ');
        s += item.label;
        const int32_t type = n->getNodeType();
        const char* kind = kindName(type);
        s += kind ? std::string(kind) : "Node type=" + std::to_string(type);

        std::vector<Item> extra;  // dumped before the children, in this order
        if (auto* page = dynamic_cast<const IDOMFixedPage*>(n)) {
            s += " size=[" + num(page->getWidth()) + " " + num(page->getHeight()) + "]";
            // Only boxes that are not empty appear, so a missing box field means an empty box.
            if (!page->getContentBox().isEmpty()) s += " content=" + rect(page->getContentBox());
            if (!page->getBleedBox().isEmpty()) s += " bleed=" + rect(page->getBleedBox());
            if (!page->getCropBox().isEmpty()) s += " crop=" + rect(page->getCropBox());
            if (!page->getTrimBox().isEmpty()) s += " trim=" + rect(page->getTrimBox());
            if (page->getPageGroup()) s += " pagegroup";
            if (shared_ptr<IDOMImage> thumbnail = page->getThumbnail()) s += " thumbnail=" + imageName(thumbnail.get());
        }
        if (auto* g = dynamic_cast<const IDOMGroup*>(n)) {
            s += matrix(g->getTransform()) + clip(g->getClip());
            if (g->getOptionalContentDetails()) s += " optional-content";
            if (g->getMarkedContentDetails()) s += " marked-content";
        }
        if (auto* tg = dynamic_cast<const IDOMTransparencyGroup*>(n)) {
            // Defaults are left out here as well: full opacity, the normal blend mode, and no
            // isolation or knockout.
            if (tg->getOpacity() != 1.0f) s += " opacity=" + num(tg->getOpacity());
            if (tg->getBlendMode() != kDOMBlendModeNormal) s += " blend=" + std::to_string(tg->getBlendMode());
            if (tg->getColorSpace()) s += std::string(" space=") + colorSpaceName(tg->getColorSpace()->getColorSpaceType());
            if (tg->isIsolated()) s += " isolated";
            if (tg->isKnockout()) s += " knockout";
            s += brush("softmask", tg->getSoftMask());
        }
        if (auto* cp = dynamic_cast<const IDOMCharPathGroup*>(n)) {
            s += " type=" + std::to_string(cp->getCharPathType());
            // Both kinds of attached content go one level deeper with a label, strokes before
            // clipped content, since they are not among the ordinary children walked below.
            if (shared_ptr<IDOMNode> p = cp->getStrokePaths()) extra.push_back({p, item.depth + 1, "stroke: "});
            if (shared_ptr<IDOMNode> c = cp->getClippedContent()) extra.push_back({c, item.depth + 1, "clipped: "});
        }
        if (auto* form = dynamic_cast<const IDOMForm*>(n)) {
            // Marks a form that stands in the tree itself, so that a later instance prints only
            // its number. For a form queued by an instance the mark is already set and nothing
            // changes.
            markDumped(form);
            s += " #" + std::to_string(formNumber(form)) + matrix(form->getTransform());
            s += " box=" + rect(form->getBounds(false, false));
        }
        if (auto* fi = dynamic_cast<const IDOMFormInstance*>(n)) {
            shared_ptr<IDOMForm> form = fi->getForm();
            s += matrix(fi->getTransform());
            if (fi->getOpacity() != 1.0f) s += " opacity=" + num(fi->getOpacity());
            if (fi->getBlendMode() != kDOMBlendModeNormal) s += " blend=" + std::to_string(fi->getBlendMode());
            s += brush("softmask", fi->getSoftMask());
            if (form) {
                s += " form=#" + std::to_string(formNumber(form.get()));
                // Every instance shows the number, but only the first queues the form's body. The
                // mark is set before the body is walked, so a form that contains an instance of
                // itself does not repeat without end.
                if (markDumped(form.get())) extra.push_back({form, item.depth + 1, ""});
            } else {
                s += " form=none";
            }
        }
        if (auto* p = dynamic_cast<const IDOMPathNode*>(n)) {
            s += brush("fill", p->getFill()) + brush("stroke", p->getStroke()) + brush("mask", p->getOpacityMask());
            s += matrix(p->getTransform());
            // Stroke attributes are of use only with a stroke brush, so they are skipped when
            // there is none.
            if (p->getStroke()) s += strokeText(p);
            if (p->getOpacity() != 1.0f) s += " opacity=" + num(p->getOpacity());
            if (p->getBlendMode() != kDOMBlendModeNormal) s += " blend=" + std::to_string(p->getBlendMode());
            if (p->getEdgeMode()) s += " aliased";
            s += geometry("data", p->getGeometry());
            if (shared_ptr<IDOMPathGeometry> c = p->getClip()) s += geometry("clipdata", c);
        }
        if (auto* gl = dynamic_cast<const IDOMGlyphs*>(n)) {
            s += glyphRun(*gl);
            s += brush("fill", gl->getFill()) + brush("mask", gl->getOpacityMask());
        }
        if (auto* ref = dynamic_cast<const IDOMRefNode*>(n)) {
            shared_ptr<IRCObject> target;
            ref->getReference(target);
            s += target ? " target" : " target=none";
        }

        const IDOMNodeFlags* flags = n->getFlags();
        uint32_t userBits = 0;
        // Flags 0 to 7 are left out of the number and the others keep their bit position: flag 9
        // alone gives "flags=0x200". The unsigned 1u keeps the shift into bit 31 valid.
        for (uint32_t b = 8; b < 32; ++b)
            if (flags->getFlag(b)) userBits |= 1u << b;
        if (userBits) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%x", userBits);
            s += std::string(" flags=") + buf;
        }
        if (n->isCompleted()) s += " completed";
        s += properties(n);
        // The line is stored before anything below it is popped, which puts each parent ahead of
        // its descendants.
        m_out += s;
        m_out += '\n';

        // Children last, so they come out after the extra items: push in reverse.
        std::vector<shared_ptr<IDOMNode>> children;
        // Siblings can be followed only forwards here, so they are gathered first and then pushed
        // backwards. With children A and B and an extra item X, the pushes are B, A, X and the
        // pops X, A, B; all that hangs below X lands above A and is written before it.
        for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) children.push_back(c);
        for (auto it = children.rbegin(); it != children.rend(); ++it) m_stack.push_back({*it, item.depth + 1, ""});
        for (auto it = extra.rbegin(); it != extra.rend(); ++it) m_stack.push_back(*it);
    }

    std::vector<Item> m_stack;
    // Keyed by address for lookup only; the address never reaches the text.
    std::map<const void*, int> m_forms;
    std::map<const void*, int> m_fonts;
    std::set<const void*> m_dumped;
    std::string m_out;
};

}  // namespace

// Uses the same function as the tree dump, so both give the same text for the same image.
KPLSysString describeDOMImage(const IDOMImage* image) { return sysStr(imageName(image)); }

KPLSysString dumpDOMTree(const IDOMNode* root) {
    // No root gives an empty string, not an error.
    if (!root) return KPLSysString();
    return sysStr(CDumper().run(root));
}

}  // namespace KPL
