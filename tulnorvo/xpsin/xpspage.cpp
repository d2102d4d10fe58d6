// FixedPage content into DOM nodes.
#include "xpspage.h"

#include <charconv>
#include <cmath>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolor.h"
#include "kplerror.h"
#include "xpsparts.h"

namespace KPL {

namespace {

const char* const kPlace = "tulnorvo\\xpsin\\xpspage";

XPSPageBuilder& builderOf(KplXMLParser* parser) {
    return *static_cast<XPSPageBuilder*>(CXPSPartParser::contextOf(parser).userData);
}

[[noreturn]] void failElement(int line, const XPSPageBuilder& builder, const CKplNameData* element) {
    CKPLError e(KPL_ERR_PART_PROCESSING, kPlace, line);
    e.setParameterUTF8(0, builder.part);
    if (element) e.setParameterUTF8(1, element->view());
    throw e;
}

const char* attribute(const KplXMLAttributeList& attributes, EXmlName which) {
    CKplNameData* wanted = xmlName(which);
    for (const KplXMLAttribute& a : attributes)
        if (a.localName == wanted && !a.qualified) return a.value;
    return nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Numbers separated by commas and/or white space; false past max or for a bad one.
bool parseNumberList(std::string_view text, std::vector<double>& out, size_t max) {
    out.clear();
    text = trim(text);
    while (!text.empty()) {
        size_t end = 0;
        while (end < text.size() && !isSpace(text[end]) && text[end] != ',') ++end;
        double v = 0;
        if (out.size() >= max || !parseXPSNumber(text.substr(0, end), v)) return false;
        out.push_back(v);
        text = text.substr(end);
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        if (!text.empty() && text.front() == ',') {
            text.remove_prefix(1);
            text = trim(text);
            if (text.empty()) return false;
        }
    }
    return true;
}

bool hex(char c, int& v) {
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    return true;
}

// A value naming a resource: not built yet, so the page fails.
bool isMarkupExtension(std::string_view text) {
    text = trim(text);
    return !text.empty() && text.front() == '{';
}

shared_ptr<IDOMPathGeometry> geometry(XPSPageBuilder& builder, const CKplNameData* element, std::string_view text) {
    if (isMarkupExtension(text)) failElement(__LINE__, builder, element);
    try {
        return IDOMPathGeometry::createFromAbbreviatedSyntax(builder.factory, text, CTransformMatrix<double>());
    } catch (const IKPLError&) {
        failElement(__LINE__, builder, element);
    }
}

float opacity(XPSPageBuilder& builder, const CKplNameData* element, const char* text) {
    if (!text) return 1.0f;
    double v = 0;
    if (!parseXPSNumber(text, v)) failElement(__LINE__, builder, element);
    return float(std::clamp(v, 0.0, 1.0));
}

CTransformMatrix<double> matrix(XPSPageBuilder& builder, const CKplNameData* element, const char* text) {
    CTransformMatrix<double> m;
    if (text && (isMarkupExtension(text) || !parseXPSMatrix(text, m))) failElement(__LINE__, builder, element);
    return m;
}

shared_ptr<IDOMBrush> colorBrush(XPSPageBuilder& builder, const CKplNameData* element, const char* text,
                                 float brushOpacity) {
    if (isMarkupExtension(text)) failElement(__LINE__, builder, element);
    shared_ptr<IDOMColor> color = parseXPSColor(builder, text);
    if (!color) failElement(__LINE__, builder, element);
    return IDOMSolidColorBrush::create(builder.factory, color, brushOpacity);
}

int32_t edgeMode(XPSPageBuilder& builder, const CKplNameData* element, const char* text) {
    if (!text) return 0;
    const std::string_view v = trim(text);
    if (v == "Aliased") return 1;
    if (v == "Unspecified") return 0;
    failElement(__LINE__, builder, element);
}

int32_t lineCap(XPSPageBuilder& builder, const CKplNameData* element, const char* text) {
    if (!text) return eDOMLineCapFlat;
    const std::string_view v = trim(text);
    if (v == "Flat") return eDOMLineCapFlat;
    if (v == "Square") return eDOMLineCapSquare;
    if (v == "Round") return eDOMLineCapRound;
    if (v == "Triangle") return eDOMLineCapTriangle;
    failElement(__LINE__, builder, element);
}

// Appends a node to the innermost open canvas, or to the page.
void append(XPSPageBuilder& builder, const shared_ptr<IDOMNode>& node) {
    if (builder.canvases.empty()) {
        if (builder.content.size() >= kMaxXPSChildren) failElement(__LINE__, builder, nullptr);
        builder.content.push_back(node);
    } else {
        builder.canvases.back()->appendChild(node);
    }
}

int32_t onCanvas(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.path) failElement(__LINE__, b, name);
    if (b.canvases.size() >= kMaxXPSNesting) failElement(__LINE__, b, name);
    IDOMCanvas::Data data;
    data.opacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    data.transform = matrix(b, name, attribute(attributes, EXmlName::RenderTransform));
    if (const char* clip = attribute(attributes, EXmlName::Clip)) data.clip = geometry(b, name, clip);
    data.edgeMode = edgeMode(b, name, attribute(attributes, EXmlName::RenderOptions_EdgeMode));
    if (attribute(attributes, EXmlName::OpacityMask)) failElement(__LINE__, b, name);
    auto canvas = createInstance<IDOMCanvas>(b.factory, DOMClassID::CDOMCanvas, &data);
    if (!canvas) failElement(__LINE__, b, name);
    append(b, canvas);
    b.canvases.push_back(canvas);
    return 0;
}

void onCanvasEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.canvases.empty()) b.canvases.pop_back();
}

int32_t onPath(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.path) failElement(__LINE__, b, name);
    IDOMPathNode::Data data;
    data.opacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    data.transform = matrix(b, name, attribute(attributes, EXmlName::RenderTransform));
    if (const char* clip = attribute(attributes, EXmlName::Clip)) data.clip = geometry(b, name, clip);
    if (const char* d = attribute(attributes, EXmlName::Data)) data.geometry = geometry(b, name, d);
    data.edgeMode = edgeMode(b, name, attribute(attributes, EXmlName::RenderOptions_EdgeMode));
    if (attribute(attributes, EXmlName::OpacityMask)) failElement(__LINE__, b, name);
    if (const char* fill = attribute(attributes, EXmlName::Fill)) data.fill = colorBrush(b, name, fill, 1.0f);
    if (const char* stroke = attribute(attributes, EXmlName::Stroke)) data.stroke = colorBrush(b, name, stroke, 1.0f);
    double v = 0;
    if (const char* t = attribute(attributes, EXmlName::StrokeThickness)) {
        if (!parseXPSNumber(t, v) || v < 0) failElement(__LINE__, b, name);
        data.strokeThickness = v;
    }
    if (const char* t = attribute(attributes, EXmlName::StrokeMiterLimit)) {
        if (!parseXPSNumber(t, v)) failElement(__LINE__, b, name);
        data.miterLimit = std::max(v, 1.0);  // below 1 means 1
    }
    if (const char* t = attribute(attributes, EXmlName::StrokeDashOffset)) {
        if (!parseXPSNumber(t, v)) failElement(__LINE__, b, name);
        data.dashOffset = v;
    }
    if (const char* t = attribute(attributes, EXmlName::StrokeLineJoin)) {
        const std::string_view j = trim(t);
        if (j == "Miter") data.lineJoin = eDOMLineJoinMiter;
        else if (j == "Bevel") data.lineJoin = eDOMLineJoinBevel;
        else if (j == "Round") data.lineJoin = eDOMLineJoinRound;
        else failElement(__LINE__, b, name);
    }
    data.startLineCap = lineCap(b, name, attribute(attributes, EXmlName::StrokeStartLineCap));
    data.endLineCap = lineCap(b, name, attribute(attributes, EXmlName::StrokeEndLineCap));
    data.dashCap = lineCap(b, name, attribute(attributes, EXmlName::StrokeDashCap));
    // Dashes stay in multiples of the thickness, as the DOM keeps them.
    DOMDashArray dashes;
    if (const char* t = attribute(attributes, EXmlName::StrokeDashArray)) {
        std::vector<double> values;
        if (!parseNumberList(t, values, 1u << 16)) failElement(__LINE__, b, name);
        for (double d : values) {
            if (d < 0) failElement(__LINE__, b, name);
            dashes.push_back(d);
        }
    }
    auto path = createInstance<IDOMPathNode>(b.factory, DOMClassID::CDOMPathNode, &data);
    if (!path) failElement(__LINE__, b, name);
    if (!dashes.empty()) path->setStrokeDashArray(dashes);
    b.path = path;
    b.pathData = data;
    return 0;
}

// A path with both a fill and a stroke becomes a filled node and a stroked
// one after it (the renderers draw one of the two per node); with an opacity
// below 1 both go into a canvas of that opacity, so that the stroke does not
// show the fill through it.
void onPathEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    shared_ptr<IDOMPathNode> path = std::move(b.path);
    b.path = nullptr;
    if (!path) return;
    shared_ptr<IDOMBrush> stroke = path->getStroke();
    if (!path->getFill() || !stroke) {
        append(b, path);
        return;
    }
    IDOMPathNode::Data data = b.pathData;
    data.fill = nullptr;
    data.stroke = stroke;
    data.transform = path->getTransform();
    const float opacity = path->getOpacity();
    data.opacity = 1.0f;
    auto stroked = createInstance<IDOMPathNode>(b.factory, DOMClassID::CDOMPathNode, &data);
    if (!stroked) failElement(__LINE__, b, name);
    if (!path->getStrokeDashArray().empty()) stroked->setStrokeDashArray(path->getStrokeDashArray());
    path->setStroke(nullptr);
    if (opacity >= 1.0f) {
        append(b, path);
        append(b, stroked);
        return;
    }
    path->setOpacity(1.0f);
    IDOMCanvas::Data group;
    group.opacity = opacity;
    auto canvas = createInstance<IDOMCanvas>(b.factory, DOMClassID::CDOMCanvas, &group);
    if (!canvas) failElement(__LINE__, b, name);
    canvas->appendChild(path);
    canvas->appendChild(stroked);
    append(b, canvas);
}

int32_t onPathFill(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.path) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathFill;
    return 0;
}
int32_t onPathStroke(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.path) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathStroke;
    return 0;
}
void onPropertyEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    builderOf(parser).target = XPSPageBuilder::eNone;
}

int32_t onSolidColorBrush(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                          const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    const char* color = attribute(attributes, EXmlName::Color);
    if (!color) failElement(__LINE__, b, name);
    shared_ptr<IDOMBrush> brush =
        colorBrush(b, name, color, opacity(b, name, attribute(attributes, EXmlName::Opacity)));
    if (b.target == XPSPageBuilder::ePathFill && b.path) b.path->setFill(brush);
    else if (b.target == XPSPageBuilder::ePathStroke && b.path) b.path->setStroke(brush);
    else failElement(__LINE__, b, name);
    return 0;
}

int32_t onPathTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.path) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathTransform;
    return 0;
}
int32_t onCanvasTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.canvases.empty() || b.path) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::eCanvasTransform;
    return 0;
}

int32_t onMatrixTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                          const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    const char* text = attribute(attributes, EXmlName::Matrix);
    if (!text) failElement(__LINE__, b, name);
    const CTransformMatrix<double> m = matrix(b, name, text);
    if (b.target == XPSPageBuilder::ePathTransform && b.path) b.path->setTransform(m);
    else if (b.target == XPSPageBuilder::eCanvasTransform && !b.canvases.empty()) b.canvases.back()->setTransform(m);
    else failElement(__LINE__, b, name);
    return 0;
}

// Markup this reader does not build yet: the page fails naming it.
int32_t onUnsupported(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    failElement(__LINE__, builderOf(parser), name);
}

}  // namespace

bool parseXPSNumber(std::string_view text, double& out) {
    text = trim(text);
    if (text.empty()) return false;
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
    out = value;
    return true;
}

bool parseXPSMatrix(std::string_view text, CTransformMatrix<double>& out) {
    std::vector<double> v;
    if (!parseNumberList(text, v, 6) || v.size() != 6) return false;
    out = CTransformMatrix<double>(v[0], v[1], v[2], v[3], v[4], v[5]);
    return true;
}

shared_ptr<IDOMColor> parseXPSColor(XPSPageBuilder& builder, std::string_view text) {
    text = trim(text);
    if (text.size() > 3 && text.substr(0, 3) == "sc#") {
        std::vector<double> v;
        if (!parseNumberList(text.substr(3), v, 4) || v.size() < 3) return nullptr;
        const double alpha = v.size() == 4 ? v[0] : 1.0;
        if (alpha < 0 || alpha > 1) return nullptr;
        const size_t c = v.size() - 3;
        if (!builder.scRGB) builder.scRGB = IDOMColorSpacescRGB::create(builder.factory);
        return IDOMColor::createWith3Components(builder.factory, builder.scRGB, alpha, v[c], v[c + 1], v[c + 2]);
    }
    if ((text.size() != 7 && text.size() != 9) || text.front() != '#') return nullptr;
    int digits[8];
    const size_t n = text.size() - 1;
    for (size_t i = 0; i < n; ++i)
        if (!hex(text[i + 1], digits[i])) return nullptr;
    auto byte = [&](size_t i) { return double(digits[i] * 16 + digits[i + 1]) / 255.0; };
    const size_t c = n == 8 ? 2 : 0;
    if (!builder.sRGB) builder.sRGB = IDOMColorSpacesRGB::create(builder.factory);
    return IDOMColor::createWith3Components(builder.factory, builder.sRGB, n == 8 ? byte(0) : 1.0, byte(c),
                                            byte(c + 2), byte(c + 4));
}

const KplElmFunc* xpsPageMarkupEntries() {
    static const KplElmFunc entries[] = {
        {xmlName(EXmlName::Canvas), &onCanvas, &onCanvasEnd, nullptr},
        {xmlName(EXmlName::Path), &onPath, &onPathEnd, nullptr},
        {xmlName(EXmlName::Path_Fill), &onPathFill, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Path_Stroke), &onPathStroke, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Path_RenderTransform), &onPathTransform, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Canvas_RenderTransform), &onCanvasTransform, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::MatrixTransform), &onMatrixTransform, nullptr, nullptr},
        {xmlName(EXmlName::SolidColorBrush), &onSolidColorBrush, nullptr, nullptr},
        {xmlName(EXmlName::Glyphs), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::ImageBrush), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::LinearGradientBrush), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::RadialGradientBrush), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::VisualBrush), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::ResourceDictionary), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::PathGeometry), &onUnsupported, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr}};
    return entries;
}

}  // namespace KPL
