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

bool isMarkupExtension(std::string_view text) {
    text = trim(text);
    return !text.empty() && text.front() == '{';
}

// The key of "{StaticResource key}"; false for any other markup extension.
bool resourceKey(std::string_view text, std::string_view& key) {
    text = trim(text);
    constexpr std::string_view kStatic = "{StaticResource";
    if (text.size() < kStatic.size() + 2 || text.substr(0, kStatic.size()) != kStatic || text.back() != '}') return false;
    const std::string_view rest = text.substr(kStatic.size(), text.size() - kStatic.size() - 1);
    if (rest.empty() || !isSpace(rest.front())) return false;
    key = trim(rest);
    return !key.empty() && key.find_first_of(" \t\r\n{}") == std::string_view::npos;
}

// The innermost definition of the key so far; a missing key fails the page.
template <class T>
T lookup(XPSPageBuilder& b, const CKplNameData* element, std::string_view text,
         std::map<std::string, T, std::less<>> XPSPageBuilder::Resources::*which) {
    std::string_view key;
    if (!resourceKey(text, key)) failElement(__LINE__, b, element);
    for (auto r = b.resources.rbegin(); r != b.resources.rend(); ++r) {
        auto& map = (*r).*which;
        if (auto found = map.find(key); found != map.end()) return found->second;
    }
    failElement(__LINE__, b, element);
}

shared_ptr<IDOMPathGeometry> geometry(XPSPageBuilder& builder, const CKplNameData* element, std::string_view text) {
    if (isMarkupExtension(text)) return lookup(builder, element, text, &XPSPageBuilder::Resources::geometries);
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
    if (isMarkupExtension(text)) return lookup(builder, element, text, &XPSPageBuilder::Resources::brushes);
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
    if (b.inPath) failElement(__LINE__, b, name);
    if (b.canvases.size() >= kMaxXPSNesting) failElement(__LINE__, b, name);
    IDOMCanvas::Data data;
    data.opacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    data.transform = matrix(b, name, attribute(attributes, EXmlName::RenderTransform));
    if (const char* clip = attribute(attributes, EXmlName::Clip)) data.clip = geometry(b, name, clip);
    data.edgeMode = edgeMode(b, name, attribute(attributes, EXmlName::RenderOptions_EdgeMode));
    if (const char* mask = attribute(attributes, EXmlName::OpacityMask)) data.opacityMask = colorBrush(b, name, mask, 1.0f);
    auto canvas = createInstance<IDOMCanvas>(b.factory, DOMClassID::CDOMCanvas, &data);
    if (!canvas) failElement(__LINE__, b, name);
    append(b, canvas);
    b.canvases.push_back(canvas);
    b.resources.emplace_back();
    return 0;
}

void onCanvasEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.canvases.empty()) b.canvases.pop_back();
    if (b.resources.size() > 1) b.resources.pop_back();
}

// --- Resources ----------------------------------------------------------------------------------

// The x:Key of a resource element; a resource without one fails the page.
std::string keyOf(XPSPageBuilder& b, const CKplNameData* element, const KplXMLAttributeList& attributes) {
    for (const KplXMLAttribute& a : attributes)
        if (a.qualified && a.ns == b.keyNamespace && a.localName == xmlName(EXmlName::Key)) {
            const std::string_view key = trim(a.value);
            if (key.empty() || key.size() > 1024) break;
            return std::string(key);
        }
    failElement(__LINE__, b, element);
}

int32_t onResources(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // The page's resources come before its content, a canvas's before its children.
    const bool page = name == xmlName(EXmlName::FixedPage_Resources);
    if (b.inPath || (page ? !b.canvases.empty() || !b.content.empty() : b.canvases.empty() ||
                                                                            b.canvases.back()->hasChildren()))
        failElement(__LINE__, b, name);
    return 0;
}

int32_t onResourceDictionary(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                             const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    // Remote dictionaries (Source) are not read yet.
    if (b.target != XPSPageBuilder::eNone || b.inPath || attribute(attributes, EXmlName::Source))
        failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::eResource;
    return 0;
}
void onResourceDictionaryEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    builderOf(parser).target = XPSPageBuilder::eNone;
}

int32_t onPath(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.inPath) failElement(__LINE__, b, name);
    IDOMPathNode::Data data;
    data.opacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    data.transform = matrix(b, name, attribute(attributes, EXmlName::RenderTransform));
    if (const char* clip = attribute(attributes, EXmlName::Clip)) data.clip = geometry(b, name, clip);
    if (const char* d = attribute(attributes, EXmlName::Data)) data.geometry = geometry(b, name, d);
    data.edgeMode = edgeMode(b, name, attribute(attributes, EXmlName::RenderOptions_EdgeMode));
    if (const char* mask = attribute(attributes, EXmlName::OpacityMask)) data.opacityMask = colorBrush(b, name, mask, 1.0f);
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
    b.inPath = true;
    b.pathData = data;
    b.pathDashes = std::move(dashes);
    return 0;
}

shared_ptr<IDOMPathNode> makePath(XPSPageBuilder& b, const CKplNameData* name, const IDOMPathNode::Data& data) {
    auto path = createInstance<IDOMPathNode>(b.factory, DOMClassID::CDOMPathNode, &data);
    if (!path) failElement(__LINE__, b, name);
    if (!b.pathDashes.empty() && data.stroke) path->setStrokeDashArray(b.pathDashes);
    return path;
}

// A path with both a fill and a stroke becomes a filled node and a stroked
// one after it (the renderers draw one of the two per node); with an opacity
// below 1 both go into a canvas of that opacity, so that the stroke does not
// show the fill through it.
void onPathEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inPath) return;
    b.inPath = false;
    IDOMPathNode::Data data = std::move(b.pathData);
    b.pathData = IDOMPathNode::Data();
    if (!data.fill || !data.stroke) {
        append(b, makePath(b, name, data));
        return;
    }
    const float opacity = data.opacity;
    if (opacity < 1.0f) data.opacity = 1.0f;
    IDOMPathNode::Data strokeData = data;
    data.stroke = nullptr;
    strokeData.fill = nullptr;
    shared_ptr<IDOMPathNode> path = makePath(b, name, data);
    shared_ptr<IDOMPathNode> stroked = makePath(b, name, strokeData);
    if (opacity >= 1.0f) {
        append(b, path);
        append(b, stroked);
        return;
    }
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
    if (!b.inPath) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathFill;
    return 0;
}
int32_t onPathStroke(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inPath) failElement(__LINE__, b, name);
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
    if (b.target == XPSPageBuilder::eResource) {
        const std::string key = keyOf(b, name, attributes);
        if (!b.resources.back().brushes.emplace(key, brush).second) failElement(__LINE__, b, name);
    } else if (b.target == XPSPageBuilder::ePathMask && b.inPath) b.pathData.opacityMask = brush;
    else if (b.target == XPSPageBuilder::eCanvasMask && !b.canvases.empty()) b.canvases.back()->setSoftMask(brush);
    else if (b.target == XPSPageBuilder::ePathFill && b.inPath) b.pathData.fill = brush;
    else if (b.target == XPSPageBuilder::ePathStroke && b.inPath) b.pathData.stroke = brush;
    else failElement(__LINE__, b, name);
    return 0;
}

// Opacity masks are kept as the brush whose alpha masks.
int32_t onPathMask(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inPath || b.pathData.opacityMask) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathMask;
    return 0;
}
int32_t onCanvasMask(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.canvases.empty() || b.inPath || b.canvases.back()->getSoftMask()) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::eCanvasMask;
    return 0;
}

int32_t onPathTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inPath) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathTransform;
    return 0;
}
int32_t onCanvasTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.canvases.empty() || b.inPath) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::eCanvasTransform;
    return 0;
}

int32_t onMatrixTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                          const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    const char* text = attribute(attributes, EXmlName::Matrix);
    if (!text) failElement(__LINE__, b, name);
    const CTransformMatrix<double> m = matrix(b, name, text);
    if (b.target == XPSPageBuilder::eGeometryTransform && b.inGeometry) b.geometryTransform = m;
    else if (b.target == XPSPageBuilder::ePathTransform && b.inPath) b.pathData.transform = m;
    else if (b.target == XPSPageBuilder::eCanvasTransform && !b.canvases.empty()) b.canvases.back()->setTransform(m);
    else failElement(__LINE__, b, name);
    return 0;
}

// --- Geometry elements ---------------------------------------------------------------------

// Property elements that take a PathGeometry.
int32_t onPathData(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inPath || b.pathData.geometry) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathData;
    return 0;
}
int32_t onPathClip(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inPath || b.pathData.clip) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathClip;
    return 0;
}
int32_t onCanvasClip(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.canvases.empty() || b.inPath || b.canvases.back()->getClip()) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::eCanvasClip;
    return 0;
}

bool parseBool(std::string_view text, bool& out) {
    text = trim(text);
    if (text == "true") out = true;
    else if (text == "false") out = false;
    else return false;
    return true;
}

// At most this many numbers in one Points attribute.
constexpr size_t kMaxPointNumbers = size_t(1) << 22;

PointTmpl<double> point(XPSPageBuilder& b, const CKplNameData* name, const char* text) {
    std::vector<double> v;
    if (!text || !parseNumberList(text, v, 2) || v.size() != 2) failElement(__LINE__, b, name);
    return PointTmpl<double>(v[0], v[1]);
}

int32_t onPathGeometry(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.inGeometry || (b.target != XPSPageBuilder::ePathData && b.target != XPSPageBuilder::ePathClip &&
                         b.target != XPSPageBuilder::eCanvasClip && b.target != XPSPageBuilder::eResource))
        failElement(__LINE__, b, name);
    b.geometryKey = b.target == XPSPageBuilder::eResource ? keyOf(b, name, attributes) : std::string();
    b.inGeometry = true;
    b.geometryTarget = b.target;
    b.fillRule = eDOMFillEvenOdd;
    if (const char* rule = attribute(attributes, EXmlName::FillRule)) {
        const std::string_view r = trim(rule);
        if (r == "NonZero") b.fillRule = eDOMFillNonZero;
        else if (r != "EvenOdd") failElement(__LINE__, b, name);
    }
    b.geometryTransform = matrix(b, name, attribute(attributes, EXmlName::Transform));
    b.compactGeometry = nullptr;
    b.figures = DOMFigureVector();
    if (const char* figures = attribute(attributes, EXmlName::Figures)) b.compactGeometry = geometry(b, name, figures);
    return 0;
}

void onPathGeometryEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inGeometry) return;
    b.inGeometry = false;
    shared_ptr<IDOMPathGeometry> g = std::move(b.compactGeometry);
    b.compactGeometry = nullptr;
    if (g && !b.figures.empty()) failElement(__LINE__, b, name);  // Figures and PathFigure children: not both
    if (g) {
        g->setTransform(b.geometryTransform);
    } else {
        try {
            g = IDOMPathGeometry::create(b.factory, b.figures, b.geometryTransform, b.fillRule);
        } catch (const IKPLError&) {
            failElement(__LINE__, b, name);
        }
    }
    if (!g) failElement(__LINE__, b, name);
    g->setFillRule(b.fillRule);
    b.figures = DOMFigureVector();
    if (b.geometryTarget == XPSPageBuilder::eResource) {
        if (!b.resources.back().geometries.emplace(b.geometryKey, g).second) failElement(__LINE__, b, name);
    } else if (b.geometryTarget == XPSPageBuilder::ePathData && b.inPath) b.pathData.geometry = g;
    else if (b.geometryTarget == XPSPageBuilder::ePathClip && b.inPath) b.pathData.clip = g;
    else if (b.geometryTarget == XPSPageBuilder::eCanvasClip && !b.canvases.empty()) b.canvases.back()->setClip(g);
    else failElement(__LINE__, b, name);
}

int32_t onGeometryTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inGeometry || b.figure) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::eGeometryTransform;
    return 0;
}
void onGeometryTransformEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    b.target = b.geometryTarget;
}

int32_t onPathFigure(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inGeometry || b.figure || b.figures.size() >= kMaxXPSChildren) failElement(__LINE__, b, name);
    bool closed = false, filled = true;
    if (const char* t = attribute(attributes, EXmlName::IsClosed); t && !parseBool(t, closed))
        failElement(__LINE__, b, name);
    if (const char* t = attribute(attributes, EXmlName::IsFilled); t && !parseBool(t, filled))
        failElement(__LINE__, b, name);
    b.figure = IDOMPathFigure::create(b.factory, point(b, name, attribute(attributes, EXmlName::StartPoint)), closed,
                                      filled, DOMSegmentVector());
    if (!b.figure) failElement(__LINE__, b, name);
    return 0;
}

void onPathFigureEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.figure) b.figures.push_back(std::move(b.figure));
    b.figure = nullptr;
}

bool strokedOf(XPSPageBuilder& b, const CKplNameData* name, const KplXMLAttributeList& attributes) {
    bool stroked = true;
    if (const char* t = attribute(attributes, EXmlName::IsStroked); t && !parseBool(t, stroked))
        failElement(__LINE__, b, name);
    return stroked;
}

// The Points of a poly segment: pairs, their count a multiple of `group`.
DOMPointVector points(XPSPageBuilder& b, const CKplNameData* name, const KplXMLAttributeList& attributes, size_t group) {
    const char* text = attribute(attributes, EXmlName::Points);
    std::vector<double> v;
    if (!text || !parseNumberList(text, v, kMaxPointNumbers) || v.empty() || v.size() % (2 * group))
        failElement(__LINE__, b, name);
    DOMPointVector out;
    for (size_t i = 0; i < v.size(); i += 2) out.push_back(PointTmpl<double>(v[i], v[i + 1]));
    return out;
}

void appendSegment(XPSPageBuilder& b, const CKplNameData* name, const shared_ptr<IDOMPathSegment>& segment) {
    if (!b.figure || !segment || b.figure->getSegments().size() >= kMaxXPSChildren) failElement(__LINE__, b, name);
    b.figure->appendSegment(segment);
}

int32_t onPolyLineSegment(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& a) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.figure) failElement(__LINE__, b, name);
    appendSegment(b, name, IDOMPolyLineSegment::create(b.factory, strokedOf(b, name, a), points(b, name, a, 1)));
    return 0;
}
int32_t onPolyBezierSegment(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& a) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.figure) failElement(__LINE__, b, name);
    appendSegment(b, name, IDOMPolyBezierSegment::create(b.factory, strokedOf(b, name, a), points(b, name, a, 3)));
    return 0;
}
int32_t onPolyQuadraticBezierSegment(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                                     const KplXMLAttributeList& a) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.figure) failElement(__LINE__, b, name);
    appendSegment(b, name,
                  IDOMPolyQuadraticBezierSegment::create(b.factory, strokedOf(b, name, a), points(b, name, a, 2)));
    return 0;
}
int32_t onArcSegment(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& a) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.figure) failElement(__LINE__, b, name);
    const PointTmpl<double> end = point(b, name, attribute(a, EXmlName::Point));
    const PointTmpl<double> size = point(b, name, attribute(a, EXmlName::Size));
    if (size.x < 0 || size.y < 0) failElement(__LINE__, b, name);
    double angle = 0;
    if (const char* t = attribute(a, EXmlName::RotationAngle); t && !parseXPSNumber(t, angle))
        failElement(__LINE__, b, name);
    bool large = false;
    const char* largeText = attribute(a, EXmlName::IsLargeArc);
    if (!largeText || !parseBool(largeText, large)) failElement(__LINE__, b, name);
    const char* sweepText = attribute(a, EXmlName::SweepDirection);
    if (!sweepText) failElement(__LINE__, b, name);
    const std::string_view sweep = trim(sweepText);
    int32_t direction = eDOMSweepClockwise;
    if (sweep == "Counterclockwise") direction = eDOMSweepCounterclockwise;
    else if (sweep != "Clockwise") failElement(__LINE__, b, name);
    appendSegment(b, name,
                  IDOMArcSegment::create(b.factory, strokedOf(b, name, a), end, size.x, size.y, angle, large, direction));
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
        {xmlName(EXmlName::Path_OpacityMask), &onPathMask, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Canvas_OpacityMask), &onCanvasMask, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::MatrixTransform), &onMatrixTransform, nullptr, nullptr},
        {xmlName(EXmlName::SolidColorBrush), &onSolidColorBrush, nullptr, nullptr},
        {xmlName(EXmlName::Glyphs), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::ImageBrush), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::LinearGradientBrush), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::RadialGradientBrush), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::VisualBrush), &onUnsupported, nullptr, nullptr},
        {xmlName(EXmlName::FixedPage_Resources), &onResources, nullptr, nullptr},
        {xmlName(EXmlName::Canvas_Resources), &onResources, nullptr, nullptr},
        {xmlName(EXmlName::ResourceDictionary), &onResourceDictionary, &onResourceDictionaryEnd, nullptr},
        {xmlName(EXmlName::Path_Data), &onPathData, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Path_Clip), &onPathClip, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Canvas_Clip), &onCanvasClip, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::PathGeometry), &onPathGeometry, &onPathGeometryEnd, nullptr},
        {xmlName(EXmlName::PathGeometry_Transform), &onGeometryTransform, &onGeometryTransformEnd, nullptr},
        {xmlName(EXmlName::PathFigure), &onPathFigure, &onPathFigureEnd, nullptr},
        {xmlName(EXmlName::PolyLineSegment), &onPolyLineSegment, nullptr, nullptr},
        {xmlName(EXmlName::PolyBezierSegment), &onPolyBezierSegment, nullptr, nullptr},
        {xmlName(EXmlName::PolyQuadraticBezierSegment), &onPolyQuadraticBezierSegment, nullptr, nullptr},
        {xmlName(EXmlName::ArcSegment), &onArcSegment, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr}};
    return entries;
}

}  // namespace KPL
