// FixedPage content into DOM nodes.
#include "xpspage.h"

#include <charconv>
#include <cmath>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolor.h"
#include "glyphsclusters.h"
#include "kplbuffer.h"
#include "kplerror.h"
#include "xpspackage.h"
#include "xpsparts.h"

namespace KPL {

namespace {

// Turns page markup into DOM nodes while a streaming XML parser reports elements. The handlers
// share one XPSPageBuilder, reached through the parser's user data: start handlers check
// attributes and note what is open, property elements set a target that says where the next brush,
// geometry or matrix goes, and end handlers finish the node and append it. Keyed resources sit in
// a stack of levels searched from the innermost outwards, while fonts, images, profiles and remote
// dictionaries are cached by part. Child rules pushed as elements start limit what may stand
// inside them, and AlternateContent picks one of its branches. Markup that breaks a rule is not
// repaired: the handler throws out of the parse.
const char* const kPlace = "tulnorvo\\xpsin\\xpspage";

// The parse must have been started with an XPSPageBuilder as its user data. The cast checks
// nothing, so any other type there would be undefined behaviour; readRemoteDictionary meets the
// rule by passing its own builder.
XPSPageBuilder& builderOf(KplXMLParser* parser) {
    return *static_cast<XPSPageBuilder*>(CXPSPartParser::contextOf(parser).userData);
}

// Parameter 0 is the part being read and parameter 1 the element, when there is one. Callers pass
// __LINE__, so the error shows which check refused the markup. Because it is [[noreturn]],
// functions with a result may end in this call without a return.
[[noreturn]] void failElement(int line, const XPSPageBuilder& builder, const CKplNameData* element) {
    CKPLError e(KPL_ERR_PART_PROCESSING, kPlace, line);
    e.setParameterUTF8(0, builder.part);
    if (element) e.setParameterUTF8(1, element->view());
    throw e;
}

// Names are interned, so comparing pointers is enough. A prefixed attribute with the same local
// name is passed over. Null means the attribute is absent, which the caller turns into a default
// or a failure.
const char* attribute(const KplXMLAttributeList& attributes, EXmlName which) {
    CKplNameData* wanted = xmlName(which);
    for (const KplXMLAttribute& a : attributes)
        if (a.localName == wanted && !a.qualified) return a.value;
    return nullptr;
}

// An attribute's value in the xml namespace ("lang"), or null.
const char* xmlAttribute(const KplXMLAttributeList& attributes, EXmlName which) {
    // The namespace is compared as well as the local name, so a lang attribute from some other
    // namespace is not taken for xml:lang.
    CKplNameData* ns = xmlName(EXmlName::NsXml);
    CKplNameData* wanted = xmlName(which);
    for (const KplXMLAttribute& a : attributes)
        if (a.qualified && a.ns == ns && a.localName == wanted) return a.value;
    return nullptr;
}

// The four white space characters of XML, tested directly so that the result does not depend on
// the C locale as isspace would.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the same characters, so it lives no longer than the attribute value it
// came from. Text of nothing but white space becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Numbers separated by commas and/or white space; false past max or for a bad one.
bool parseNumberList(std::string_view text, std::vector<double>& out, size_t max) {
    // With max 3, " 1, 2 3" gives 1, 2 and 3: white space alone separates, and a comma may have
    // space around it. "1,,2" and ",1" fail because an empty token is not a number, and "1,2,"
    // fails at the test after the comma. Empty text succeeds with an empty list, so callers have
    // to check the count themselves.
    out.clear();
    text = trim(text);
    while (!text.empty()) {
        size_t end = 0;
        while (end < text.size() && !isSpace(text[end]) && text[end] != ',') ++end;
        double v = 0;
        // The count is tested before the next number is read, so out does not grow past max: with
        // max 4, a fifth token returns false while out holds four values.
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

// Gives 0 to 15, so 'b' is 11 and 'F' is 15. For any other character v keeps its old value and the
// result is false.
bool hex(char c, int& v) {
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    return true;
}

// Tells a reference from a literal value. A malformed extension counts too, so that it is refused
// later by resourceKey or the caller instead of being read as a path or a colour.
bool isMarkupExtension(std::string_view text) {
    text = trim(text);
    return !text.empty() && text.front() == '{';
}

// The key of "{StaticResource key}"; false for any other markup extension.
bool resourceKey(std::string_view text, std::string_view& key) {
    text = trim(text);
    constexpr std::string_view kStatic = "{StaticResource";
    // kStatic has 15 characters, so the shortest text let through has 17, with room for a space
    // and the closing brace. rest is what lies between the name and the brace; it must begin with
    // white space, which refuses "{StaticResourceKey}".
    if (text.size() < kStatic.size() + 2 || text.substr(0, kStatic.size()) != kStatic || text.back() != '}') return false;
    const std::string_view rest = text.substr(kStatic.size(), text.size() - kStatic.size() - 1);
    if (rest.empty() || !isSpace(rest.front())) return false;
    key = trim(rest);
    // White space or braces inside the key are refused, so neither two keys nor a nested extension
    // can pass as one key.
    return !key.empty() && key.find_first_of(" \t\r\n{}") == std::string_view::npos;
}

// The innermost definition of the key so far; a missing key fails the page.
template <class T>
T lookup(XPSPageBuilder& b, const CKplNameData* element, std::string_view text,
         std::map<std::string, T, std::less<>> XPSPageBuilder::Resources::*which) {
    // The member pointer picks brushes, geometries or visuals, so one key may serve in two kinds
    // without a clash. The search runs from the back of the stack, so a key of a canvas hides the
    // same key of the page. A reference to something defined further on in the markup fails,
    // because it is not in a map yet.
    std::string_view key;
    if (!resourceKey(text, key)) failElement(__LINE__, b, element);
    for (auto r = b.resources.rbegin(); r != b.resources.rend(); ++r) {
        auto& map = (*r).*which;
        if (auto found = map.find(key); found != map.end()) return found->second;
    }
    failElement(__LINE__, b, element);
}

// A reference gives the dictionary's own shared object, not a copy. Anything else is read as
// abbreviated path syntax, and an error thrown there becomes the page's error, which names this
// element.
shared_ptr<IDOMPathGeometry> geometry(XPSPageBuilder& builder, const CKplNameData* element, std::string_view text) {
    if (isMarkupExtension(text)) return lookup(builder, element, text, &XPSPageBuilder::Resources::geometries);
    try {
        return IDOMPathGeometry::createFromAbbreviatedSyntax(builder.factory, text, CTransformMatrix<double>());
    } catch (const IKPLError&) {
        failElement(__LINE__, builder, element);
    }
}

// Numbers outside 0 to 1 are clamped, not refused: "1.5" gives 1 and "-0.2" gives 0. A missing
// attribute means opaque, while text that is no number fails.
float opacity(XPSPageBuilder& builder, const CKplNameData* element, const char* text) {
    if (!text) return 1.0f;
    double v = 0;
    if (!parseXPSNumber(text, v)) failElement(__LINE__, builder, element);
    return float(std::clamp(v, 0.0, 1.0));
}

// Null text gives the default matrix. A reference is refused here, although brushes and geometries
// may be references, because resource levels hold no matrices.
CTransformMatrix<double> matrix(XPSPageBuilder& builder, const CKplNameData* element, const char* text) {
    CTransformMatrix<double> m;
    if (text && (isMarkupExtension(text) || !parseXPSMatrix(text, m))) failElement(__LINE__, builder, element);
    return m;
}

// Reads the attribute form of a brush: the key of a brush defined earlier, or a colour that is
// wrapped in a solid brush. A null from parseXPSColor becomes a failure here; a colour profile
// that cannot be used has already failed inside it.
shared_ptr<IDOMBrush> colorBrush(XPSPageBuilder& builder, const CKplNameData* element, const char* text,
                                 float brushOpacity) {
    if (isMarkupExtension(text)) return lookup(builder, element, text, &XPSPageBuilder::Resources::brushes);
    shared_ptr<IDOMColor> color = parseXPSColor(builder, text, element);
    if (!color) failElement(__LINE__, builder, element);
    return IDOMSolidColorBrush::create(builder.factory, color, brushOpacity);
}

// A missing attribute and "Unspecified" both give 0. The words are matched with their case, and
// any other one fails the page.
int32_t edgeMode(XPSPageBuilder& builder, const CKplNameData* element, const char* text) {
    if (!text) return 0;
    const std::string_view v = trim(text);
    if (v == "Aliased") return 1;
    if (v == "Unspecified") return 0;
    failElement(__LINE__, builder, element);
}

// Serves the start, end and dash caps alike, with flat for a missing attribute. Case matters, so
// "round" fails.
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
    // Top-level nodes are limited to kMaxXPSChildren. A node inside a canvas is hung under it at
    // once, so a canvas is already in the tree while its children are being read. During a
    // collection the innermost canvas is the collecting container, which is how a visual resource
    // stays off the page.
    if (builder.canvases.empty()) {
        if (builder.content.size() >= kMaxXPSChildren) failElement(__LINE__, builder, nullptr);
        builder.content.push_back(node);
    } else {
        builder.canvases.back()->appendChild(node);
    }
}

// --- Remote dictionaries ------------------------------------------------------------------

XPSSharedResources& sharedOf(XPSPageBuilder& b);
[[noreturn]] void failResource(int line, std::string_view part, const CKplNameData* element);
std::string lowerAscii(std::string_view s);

// The dictionary part of a Source, read once for the package with its own
// references resolved against it; its resources become those of the level
// that names it.
void readRemoteDictionary(XPSPageBuilder& b, const CKplNameData* name, std::string_view source) {
    // The reference is resolved against the part being read. The cache key is the partKey, so
    // names that differ in ASCII case or in escapes find the same dictionary.
    std::string partName;
    if (!resolveXPSPartName(trim(source), b.base, partName)) failElement(__LINE__, b, name);
    auto& dictionaries = sharedOf(b).dictionaries;
    const std::string key = CXPSPackage::partKey(partName);
    auto found = dictionaries.find(key);
    if (found == dictionaries.end()) {
        std::string type;
        std::vector<shared_ptr<IXPSPart>> parts;
        // Without a part source the list stays empty and the dictionary counts as missing. Content
        // types are compared in lower case because media types do not depend on case.
        if (b.partSource) parts = b.partSource->findResourcePart(partName, type);
        if (parts.empty() || lowerAscii(trim(type)) != lowerAscii(xmlName(EXmlName::CtResourceDictionary)->view()))
            failResource(__LINE__, partName, name);
        // The dictionary gets a builder of its own, so the open elements of b stay as they are and
        // references inside the dictionary cannot reach the page's keys. Its base is the
        // dictionary part, against which its relative names resolve. Sharing the caches means that
        // a font or image used by both the dictionary and a page is made once.
        XPSPageBuilder sub;
        sub.factory = b.factory;
        sub.part = partName;
        sub.base = CUri(sysStr(partName));
        sub.partSource = b.partSource;
        sub.shared = &sharedOf(b);
        sub.fontLibrary = b.fontLibrary;
        sub.keyNamespace = b.keyNamespace;
        sub.markupNamespace = b.markupNamespace;
        // onResourceDictionary refuses a Source while this is set. Reading therefore goes one
        // level deep, and two dictionaries that name each other cannot recurse.
        sub.inRemoteDictionary = true;
        sub.sRGB = b.sRGB;
        sub.scRGB = b.scRGB;
        // The outer parser is in the middle of its own part, so a second parser runs nested inside
        // its handler.
        CXPSPartParser dictionaryParser;
        dictionaryParser.handlers.addNamespace(b.markupNamespace, xpsPageMarkupEntries());
        dictionaryParser.handlers.addNamespace(xmlName(EXmlName::NsMarkupCompatibility), xpsAlternateContentEntries());
        dictionaryParser.dispatch = &dictionaryParser.handlers;
        dictionaryParser.startHook = &pushXPSChildRules;
        // Closed by a null, which is where requiresUnderstood stops. The parser keeps a pointer to
        // this local array, so the array has to stay in scope until the parse calls below are
        // done.
        CKplNameData* understood[] = {b.markupNamespace, b.keyNamespace, nullptr};
        dictionaryParser.understood = understood;
        // The pieces together form one document, so they go in order through the same parser and
        // the same builder.
        for (const shared_ptr<IXPSPart>& part : parts)
            if (!parseXPSPart(&dictionaryParser, part, sub.base, &sub, nullptr)) failResource(__LINE__, partName, name);
        // Only resources: a remote dictionary draws nothing.
        if (!sub.content.empty() || sub.resources.size() != 1) failResource(__LINE__, partName, name);
        // The entry is made after the whole part was read and checked, so a dictionary that failed
        // is not cached.
        found = dictionaries.emplace(key, std::move(sub.resources.front())).first;
    }
    // The assignment replaces the level as a whole and would drop keys read before, so the level
    // has to be empty. It receives copies of the maps, whose pointers share the cached brushes,
    // geometries and visuals with other levels that name the same part.
    XPSResources& level = b.resources.back();
    if (!level.brushes.empty() || !level.geometries.empty() || !level.visuals.empty()) failElement(__LINE__, b, name);
    level = found->second;
}

// --- Visuals read apart from the page ------------------------------------------------------

std::string keyOf(XPSPageBuilder& b, const CKplNameData* element, const KplXMLAttributeList& attributes);

// From here until endCollect, append puts nodes into a temporary canvas. The key is set for a
// dictionary entry and empty for VisualBrush.Visual. The element and the depth let endVisual
// recognise the end tag that closes the collection.
void beginCollect(XPSPageBuilder& b, const CKplNameData* name, std::string key, const CKplNameData* element) {
    if (b.canvases.size() >= kMaxXPSNesting) failElement(__LINE__, b, name);
    XPSPageBuilder::Collecting c;
    // The state of the open elements is saved and then reset, so the visual is read as if nothing
    // around it were open. Otherwise startVisual would refuse its content, since the target would
    // still be that of the dictionary or the brush.
    c.outside = static_cast<XPSOpenElements&>(b);
    IDOMCanvas::Data data;
    c.container = createInstance<IDOMCanvas>(b.factory, DOMClassID::CDOMCanvas, &data);
    if (!c.container) failElement(__LINE__, b, name);
    c.key = std::move(key);
    c.element = element;
    static_cast<XPSOpenElements&>(b) = XPSOpenElements();
    b.canvases.push_back(c.container);
    b.resources.emplace_back();
    // Taken after the container is pushed. If no canvas was open, the depth is 1: a keyed Canvas
    // raises the size to 2 while it is open, and its end brings it back to 1, where endVisual
    // accepts it.
    c.depth = b.canvases.size();
    b.collecting.push_back(std::move(c));
}

// The visual read: the one node made, or a canvas of them when there are more.
shared_ptr<IDOMNode> endCollect(XPSPageBuilder& b, const CKplNameData* name) {
    // Reverses beginCollect. The record is moved out before it is popped, and the container and
    // its resource level go before the outer state is put back.
    XPSPageBuilder::Collecting c = std::move(b.collecting.back());
    b.collecting.pop_back();
    b.canvases.pop_back();
    b.resources.pop_back();
    static_cast<XPSOpenElements&>(b) = std::move(c.outside);
    shared_ptr<IDOMNode> first = c.container->getFirstChild();
    // An empty visual fails. A single node is detached from the container and returned alone. Two
    // or more stay grouped in the container, for example when an opaque path with fill and stroke
    // was split into two nodes.
    if (!first) failElement(__LINE__, b, name);
    if (!first->getNextSibling()) return c.container->extractChild(first);
    return c.container;
}

// A keyed Canvas, Path or Glyphs of a dictionary starts apart from the page.
void startVisual(XPSPageBuilder& b, const CKplNameData* name, const KplXMLAttributeList& attributes) {
    // Directly inside a dictionary the visual is a resource: keyOf fails when there is no key, and
    // the collection starts before the caller reads the other attributes.
    if (b.target == XPSPageBuilder::eResource && !b.openBrush && !b.inVisualBrush && !b.inGeometry) {
        beginCollect(b, name, keyOf(b, name, attributes), name);
        return;
    }
    // Anywhere else but among content a visual has no place.
    if (b.target != XPSPageBuilder::eNone || b.inPath || b.inGlyphs || b.openBrush || b.inVisualBrush || b.inGeometry)
        failElement(__LINE__, b, name);
}

// When the element that started a visual resource ends, it is defined.
void endVisual(XPSPageBuilder& b, const CKplNameData* name) {
    // This also runs at the end of ordinary content, so it returns unless the innermost collection
    // has a key, the same element name and the same canvas count. In a keyed Canvas of depth 1, a
    // nested Canvas ends with 2 canvases open and is passed over. An empty key belongs to
    // VisualBrush.Visual, which has an end handler of its own.
    if (b.collecting.empty()) return;
    const XPSPageBuilder::Collecting& c = b.collecting.back();
    if (c.key.empty() || c.element != name || c.depth != b.canvases.size()) return;
    // Copied, because c refers to the record that endCollect is about to remove.
    const std::string key = c.key;
    shared_ptr<IDOMNode> visual = endCollect(b, name);
    // After endCollect the last level is the dictionary's own again. A key used twice for visuals
    // in one level fails the page.
    if (!b.resources.back().visuals.emplace(key, visual).second) failElement(__LINE__, b, name);
}

// startVisual comes first, so that a keyed canvas is appended to the collecting container and not
// to the page. The node is made and appended at the start tag; property elements such as
// Canvas.Clip change it later through its setters.
int32_t onCanvas(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    startVisual(b, name, attributes);
    // Counts the open canvases with the collecting containers among them, which bounds how deep
    // the tree can become.
    if (b.canvases.size() >= kMaxXPSNesting) failElement(__LINE__, b, name);
    IDOMCanvas::Data data;
    data.opacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    data.transform = matrix(b, name, attribute(attributes, EXmlName::RenderTransform));
    if (const char* clip = attribute(attributes, EXmlName::Clip)) data.clip = geometry(b, name, clip);
    data.edgeMode = edgeMode(b, name, attribute(attributes, EXmlName::RenderOptions_EdgeMode));
    if (const char* mask = attribute(attributes, EXmlName::OpacityMask)) data.opacityMask = colorBrush(b, name, mask, 1.0f);
    // xml:lang and the automation texts are kept as written.
    const std::pair<const char*, KPLString*> texts[] = {
        {xmlAttribute(attributes, EXmlName::lc_lang), &data.language},
        {attribute(attributes, EXmlName::AutomationProperties_Name), &data.automationName},
        {attribute(attributes, EXmlName::AutomationProperties_HelpText), &data.automationHelpText}};
    // An absent text leaves its field as it was; one that cannot be converted to UTF-16 fails the
    // page.
    for (const auto& [text, field] : texts)
        if (text && !convertUTF8SysStringToKPLString(text, *field)) failElement(__LINE__, b, name);
    auto canvas = createInstance<IDOMCanvas>(b.factory, DOMClassID::CDOMCanvas, &data);
    if (!canvas) failElement(__LINE__, b, name);
    append(b, canvas);
    // The two stacks grow together here and shrink together in onCanvasEnd. The canvas gets a
    // resource level even when it has no dictionary, which keeps the pops balanced.
    b.canvases.push_back(canvas);
    b.resources.emplace_back();
    return 0;
}

// The lowest resource level is the page's and has to stay, hence the test for more than one.
// endVisual goes last because it compares the number of canvases left after the pop.
void onCanvasEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.canvases.empty()) b.canvases.pop_back();
    if (b.resources.size() > 1) b.resources.pop_back();
    endVisual(b, name);
}

// --- Resources ----------------------------------------------------------------------------------

// The x:Key of a resource element; a resource without one fails the page.
std::string keyOf(XPSPageBuilder& b, const CKplNameData* element, const KplXMLAttributeList& attributes) {
    // The namespace of the key is checked as well, so a plain Key attribute without the prefix
    // does not count.
    for (const KplXMLAttribute& a : attributes)
        if (a.qualified && a.ns == b.keyNamespace && a.localName == xmlName(EXmlName::Key)) {
            const std::string_view key = trim(a.value);
            // An empty key, or one over 1024 bytes, leaves the loop and ends in the same failure
            // as a missing one.
            if (key.empty() || key.size() > 1024) break;
            return std::string(key);
        }
    failElement(__LINE__, b, element);
}

int32_t onResources(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // The page's resources come before its content, a canvas's before its children.
    const bool page = name == xmlName(EXmlName::FixedPage_Resources);
    // The conditional operator binds more loosely than ||. The page case therefore fails when a
    // canvas is open or content exists, and the canvas case fails when no canvas is open or the
    // innermost one has children.
    if (b.inPath || (page ? !b.canvases.empty() || !b.content.empty() : b.canvases.empty() ||
                                                                            b.canvases.back()->hasChildren()))
        failElement(__LINE__, b, name);
    return 0;
}

void readRemoteDictionary(XPSPageBuilder& b, const CKplNameData* name, std::string_view source);

int32_t onResourceDictionary(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                             const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    // The end handler sets the target to eNone without restoring an earlier one. That is right
    // because a dictionary is let in only while the target is eNone.
    if (b.target != XPSPageBuilder::eNone || b.inPath || b.inGlyphs || b.openBrush || b.inVisualBrush)
        failElement(__LINE__, b, name);
    if (const char* source = attribute(attributes, EXmlName::Source)) {
        // A remote dictionary has no content of its own, and names no other.
        if (b.inRemoteDictionary) failElement(__LINE__, b, name);
        readRemoteDictionary(b, name, source);
        // No handler delivers anything to this target: startVisual, onPathGeometry and
        // deliverKeyedBrush refuse it. A dictionary that names a Source can therefore not add
        // resources of its own.
        b.target = XPSPageBuilder::eRemoteDictionary;
        return 0;
    }
    // From here to the end tag, brushes, geometries and visuals are stored under their x:Key in
    // the innermost level.
    b.target = XPSPageBuilder::eResource;
    return 0;
}
void onResourceDictionaryEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    builderOf(parser).target = XPSPageBuilder::eNone;
}

// Nothing is appended yet. The attributes go into b.pathData, because property elements such as
// Path.Data or Path.Fill may still add to it; onPathEnd makes the nodes.
int32_t onPath(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    startVisual(b, name, attributes);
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
        // A negative thickness fails, while zero is accepted. Without the attribute the default of
        // the data record stands.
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
        // Up to 65536 lengths are read. Zero is allowed and a negative length fails. Empty text
        // gives no dashes, just as a missing attribute does.
        if (!parseNumberList(t, values, 1u << 16)) failElement(__LINE__, b, name);
        for (double d : values) {
            if (d < 0) failElement(__LINE__, b, name);
            dashes.push_back(d);
        }
    }
    // Set after the attributes have passed their checks. While it is true, the property elements
    // of Path are let in, and another visual or a dictionary is refused.
    b.inPath = true;
    b.pathData = data;
    b.pathDashes = std::move(dashes);
    return 0;
}

shared_ptr<IDOMPathNode> makePath(XPSPageBuilder& b, const CKplNameData* name, const IDOMPathNode::Data& data) {
    auto path = createInstance<IDOMPathNode>(b.factory, DOMClassID::CDOMPathNode, &data);
    if (!path) failElement(__LINE__, b, name);
    // Dashes go only to a node with a stroke, so the filled half of a split path gets none.
    // pathDashes is not cleared afterwards, because onPath replaces it for the next path.
    if (!b.pathDashes.empty() && data.stroke) path->setStrokeDashArray(b.pathDashes);
    return path;
}

// A path with both a fill and a stroke becomes a filled node and a stroked
// one after it (the renderers draw one of the two per node); with an opacity
// below 1 both go into a canvas of that opacity, so that the stroke does not
// show the fill through it.
void makePathNodes(XPSPageBuilder& b, const CKplNameData* name);

void onPathEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    // The nodes have to be appended before endVisual runs, since a keyed path is taken out of its
    // collecting container there.
    if (!b.inPath) return;
    makePathNodes(b, name);
    endVisual(b, name);
}

void makePathNodes(XPSPageBuilder& b, const CKplNameData* name) {
    // The shared path state is reset first, so no brush, clip or geometry of this path reaches the
    // next one. The record is assigned anew because a moved-from one need not be empty.
    b.inPath = false;
    IDOMPathNode::Data data = std::move(b.pathData);
    b.pathData = IDOMPathNode::Data();
    // One node is enough when at most one of the two brushes is there. A path with neither is
    // appended as well.
    if (!data.fill || !data.stroke) {
        append(b, makePath(b, name, data));
        return;
    }
    const float opacity = data.opacity;
    // With opacity 0.5 and both brushes, the two nodes get opacity 1 and the canvas around them
    // 0.5. Clip and transform stay on the nodes, since the canvas receives the opacity alone.
    if (opacity < 1.0f) data.opacity = 1.0f;
    IDOMPathNode::Data strokeData = data;
    data.stroke = nullptr;
    strokeData.fill = nullptr;
    shared_ptr<IDOMPathNode> path = makePath(b, name, data);
    shared_ptr<IDOMPathNode> stroked = makePath(b, name, strokeData);
    // The order matters: the stroke is appended after the fill and is therefore drawn on top of
    // it.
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

// The handler only notes where the next brush belongs. deliverKeyedBrush acts on the target, and
// onPropertyEnd clears it.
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
// Ends the property elements of Path, Canvas and Glyphs. They stand directly in their element,
// where no target is set, so there is nothing to restore. Property elements within brushes and
// geometries have end handlers that put the earlier target back.
void onPropertyEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    builderOf(parser).target = XPSPageBuilder::eNone;
}

// A brush element goes to the property element or dictionary it is read in.
void deliverKeyedBrush(XPSPageBuilder& b, const CKplNameData* name, const std::string& key,
                       const shared_ptr<IDOMBrush>& brush) {
    using B = XPSPageBuilder;
    // Inside a brush only its own property elements are read.
    if (b.openBrush || b.inVisualBrush) failElement(__LINE__, b, name);
    // Brushes for a path or a glyph run go into the records kept until the end tag, while a canvas
    // mask goes to the node, which exists already. A target counts only together with its open
    // element, so a brush outside a property element or dictionary falls through to the failure. A
    // brush key repeated in one level fails too.
    if (b.target == B::eResource) {
        if (!b.resources.back().brushes.emplace(key, brush).second) failElement(__LINE__, b, name);
    } else if (b.target == B::ePathMask && b.inPath) b.pathData.opacityMask = brush;
    else if (b.target == B::eCanvasMask && !b.canvases.empty()) b.canvases.back()->setSoftMask(brush);
    else if (b.target == B::ePathFill && b.inPath) b.pathData.fill = brush;
    else if (b.target == B::ePathStroke && b.inPath) b.pathData.stroke = brush;
    else if (b.target == B::eGlyphsFill && b.inGlyphs) b.glyphsData.fill = brush;
    else if (b.target == B::eGlyphsMask && b.inGlyphs) b.glyphsData.opacityMask = brush;
    else failElement(__LINE__, b, name);
}

// The x:Key is demanded in a dictionary alone; elsewhere an empty key is passed on and not looked
// at.
void deliverBrush(XPSPageBuilder& b, const CKplNameData* name, const KplXMLAttributeList& attributes,
                  const shared_ptr<IDOMBrush>& brush) {
    deliverKeyedBrush(b, name, b.target == XPSPageBuilder::eResource ? keyOf(b, name, attributes) : std::string(),
                      brush);
}

int32_t onSolidColorBrush(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                          const KplXMLAttributeList& attributes) {
    // This brush has no property elements, so it is complete at its start tag and needs no end
    // handler.
    XPSPageBuilder& b = builderOf(parser);
    const char* color = attribute(attributes, EXmlName::Color);
    if (!color) failElement(__LINE__, b, name);
    shared_ptr<IDOMBrush> brush =
        colorBrush(b, name, color, opacity(b, name, attribute(attributes, EXmlName::Opacity)));
    deliverBrush(b, name, attributes, brush);
    return 0;
}

// Opacity masks are kept as the brush whose alpha masks.
int32_t onPathMask(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // An OpacityMask attribute has already filled pathData.opacityMask, so giving the mask both as
    // an attribute and as an element fails.
    if (!b.inPath || b.pathData.opacityMask) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::ePathMask;
    return 0;
}
int32_t onCanvasMask(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // The same rule as for a path, but the node itself is asked, because onCanvas has already
    // passed its attributes on to it.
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

// The target set by the surrounding property element decides who gets the matrix. A path, a glyph
// run, a geometry and a visual brush keep it in their pending state; a canvas and an open brush
// take it at once through a setter. A dictionary is not among the cases, so a keyed
// MatrixTransform fails.
int32_t onMatrixTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                          const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    const char* text = attribute(attributes, EXmlName::Matrix);
    if (!text) failElement(__LINE__, b, name);
    const CTransformMatrix<double> m = matrix(b, name, text);
    if (b.target == XPSPageBuilder::eGeometryTransform && b.inGeometry) b.geometryTransform = m;
    else if (b.target == XPSPageBuilder::ePathTransform && b.inPath) b.pathData.transform = m;
    else if (b.target == XPSPageBuilder::eCanvasTransform && !b.canvases.empty()) b.canvases.back()->setTransform(m);
    else if (b.target == XPSPageBuilder::eGlyphsTransform && b.inGlyphs) b.glyphsData.renderTransform = m;
    else if (b.target == XPSPageBuilder::eBrushTransform && b.openBrush) b.openBrush->setBrushTransform(m);
    else if (b.target == XPSPageBuilder::eVisualBrushTransform && b.inVisualBrush) b.visualBrush.transform = m;
    else failElement(__LINE__, b, name);
    return 0;
}

// --- Geometry elements ---------------------------------------------------------------------

// Property elements that take a PathGeometry.
int32_t onPathData(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // A geometry already read from the Data attribute makes the element a second one, which is
    // refused. The clip handlers below apply the same rule to the Clip attribute.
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

// Just the lower case words are accepted, so "True" and "1" fail. On failure out is not changed,
// which lets callers set it to the default beforehand.
bool parseBool(std::string_view text, bool& out) {
    text = trim(text);
    if (text == "true") out = true;
    else if (text == "false") out = false;
    else return false;
    return true;
}

// At most this many numbers in one Points attribute.
constexpr size_t kMaxPointNumbers = size_t(1) << 22;

// For required attributes of exactly two numbers, such as "10,20". A missing attribute fails, one
// number fails the size test, and a third one fails in the list parser.
PointTmpl<double> point(XPSPageBuilder& b, const CKplNameData* name, const char* text) {
    std::vector<double> v;
    if (!text || !parseNumberList(text, v, 2) || v.size() != 2) failElement(__LINE__, b, name);
    return PointTmpl<double>(v[0], v[1]);
}

int32_t onPathGeometry(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    // A geometry has a place only where a target can take it: the data or clip of a path, the clip
    // of a canvas or glyph run, or a dictionary. The inGeometry test keeps one from opening inside
    // another.
    if (b.inGeometry || (b.target != XPSPageBuilder::ePathData && b.target != XPSPageBuilder::ePathClip &&
                         b.target != XPSPageBuilder::eCanvasClip && b.target != XPSPageBuilder::eResource &&
                         b.target != XPSPageBuilder::eGlyphsClip))
        failElement(__LINE__, b, name);
    b.geometryKey = b.target == XPSPageBuilder::eResource ? keyOf(b, name, attributes) : std::string();
    b.inGeometry = true;
    // PathGeometry.Transform overwrites b.target while the geometry is open. The destination is
    // therefore kept apart, for onGeometryTransformEnd to restore and for onPathGeometryEnd to
    // deliver to.
    b.geometryTarget = b.target;
    b.fillRule = eDOMFillEvenOdd;
    if (const char* rule = attribute(attributes, EXmlName::FillRule)) {
        const std::string_view r = trim(rule);
        if (r == "NonZero") b.fillRule = eDOMFillNonZero;
        else if (r != "EvenOdd") failElement(__LINE__, b, name);
    }
    b.geometryTransform = matrix(b, name, attribute(attributes, EXmlName::Transform));
    // Both sources of the shape are cleared, so that nothing from an earlier geometry is mixed in.
    // A Figures attribute gives a finished compactGeometry, whereas PathFigure children collect in
    // b.figures.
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
        // The transform is applied at the end tag because a PathGeometry.Transform element may
        // have replaced the matrix of the attribute since the start.
        g->setTransform(b.geometryTransform);
    } else {
        try {
            g = IDOMPathGeometry::create(b.factory, b.figures, b.geometryTransform, b.fillRule);
        } catch (const IKPLError&) {
            failElement(__LINE__, b, name);
        }
    }
    if (!g) failElement(__LINE__, b, name);
    // Runs for both ways of making the geometry. The FillRule attribute, or even-odd when it is
    // missing, therefore decides, whatever rule the geometry made from text had.
    g->setFillRule(b.fillRule);
    b.figures = DOMFigureVector();
    // Delivery goes by the target noted at the start tag. In a dictionary a geometry key used
    // twice fails; otherwise the element that is to receive the geometry has to be still open.
    if (b.geometryTarget == XPSPageBuilder::eResource) {
        if (!b.resources.back().geometries.emplace(b.geometryKey, g).second) failElement(__LINE__, b, name);
    } else if (b.geometryTarget == XPSPageBuilder::ePathData && b.inPath) b.pathData.geometry = g;
    else if (b.geometryTarget == XPSPageBuilder::ePathClip && b.inPath) b.pathData.clip = g;
    else if (b.geometryTarget == XPSPageBuilder::eCanvasClip && !b.canvases.empty()) b.canvases.back()->setClip(g);
    else if (b.geometryTarget == XPSPageBuilder::eGlyphsClip && b.inGlyphs) b.glyphsData.clip = g;
    else failElement(__LINE__, b, name);
}

int32_t onGeometryTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // Refused inside a figure, so the transform can only belong to the geometry itself.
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
    // Figures do not nest, and their number is checked before another is made. Without attributes
    // a figure is open and filled.
    if (!b.inGeometry || b.figure || b.figures.size() >= kMaxXPSChildren) failElement(__LINE__, b, name);
    bool closed = false, filled = true;
    if (const char* t = attribute(attributes, EXmlName::IsClosed); t && !parseBool(t, closed))
        failElement(__LINE__, b, name);
    if (const char* t = attribute(attributes, EXmlName::IsFilled); t && !parseBool(t, filled))
        failElement(__LINE__, b, name);
    // The figure starts without segments. The segment handlers add to b.figure until the end tag
    // moves it into b.figures. StartPoint is required, since point fails on null.
    b.figure = IDOMPathFigure::create(b.factory, point(b, name, attribute(attributes, EXmlName::StartPoint)), closed,
                                      filled, DOMSegmentVector());
    if (!b.figure) failElement(__LINE__, b, name);
    return 0;
}

void onPathFigureEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    // b.figure has to be null again afterwards: onPathFigure and onGeometryTransform both refuse
    // to start while a figure is open.
    if (b.figure) b.figures.push_back(std::move(b.figure));
    b.figure = nullptr;
}

// Shared by the segment kinds: a segment is stroked unless IsStroked says "false".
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
    // group is the number of points one piece takes: 1 for a line, 2 for a quadratic and 3 for a
    // cubic curve. With group 3, 12 numbers are 6 points and make two curves, while 8 numbers fail
    // because 8 % 6 is 2. The test also makes the count even, so v[i + 1] below stays within the
    // list.
    if (!text || !parseNumberList(text, v, kMaxPointNumbers) || v.empty() || v.size() % (2 * group))
        failElement(__LINE__, b, name);
    DOMPointVector out;
    for (size_t i = 0; i < v.size(); i += 2) out.push_back(PointTmpl<double>(v[i], v[i + 1]));
    return out;
}

void appendSegment(XPSPageBuilder& b, const CKplNameData* name, const shared_ptr<IDOMPathSegment>& segment) {
    // A null segment, made when creation gave nothing, is refused together with a missing figure.
    // The limit is tested before the segment is added.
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
    // A cubic curve takes three points, two control points and its end; it starts where the piece
    // before it ended.
    appendSegment(b, name, IDOMPolyBezierSegment::create(b.factory, strokedOf(b, name, a), points(b, name, a, 3)));
    return 0;
}
int32_t onPolyQuadraticBezierSegment(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                                     const KplXMLAttributeList& a) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.figure) failElement(__LINE__, b, name);
    // A quadratic curve takes two points, one control point and its end, so the count of numbers
    // has to be a multiple of 4.
    appendSegment(b, name,
                  IDOMPolyQuadraticBezierSegment::create(b.factory, strokedOf(b, name, a), points(b, name, a, 2)));
    return 0;
}
int32_t onArcSegment(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& a) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.figure) failElement(__LINE__, b, name);
    // Point is where the arc ends and Size holds its two radii, so negative sizes are refused
    // while zero passes.
    const PointTmpl<double> end = point(b, name, attribute(a, EXmlName::Point));
    const PointTmpl<double> size = point(b, name, attribute(a, EXmlName::Size));
    if (size.x < 0 || size.y < 0) failElement(__LINE__, b, name);
    double angle = 0;
    // A missing RotationAngle counts as 0. IsLargeArc and SweepDirection have no such default:
    // without either of them the page fails.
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

// --- Glyph runs ---------------------------------------------------------------------------

XPSSharedResources& sharedOf(XPSPageBuilder& b) { return b.shared ? *b.shared : b.ownResources; }

// A resource part that is missing or does not decode: 1003 naming it and the element.
[[noreturn]] void failResource(int line, std::string_view part, const CKplNameData* element) {
    CKPLError e(KPL_ERR_PART_PROCESSING, kPlace, line);
    e.setParameterUTF8(0, part);
    if (element) e.setParameterUTF8(1, element->view());
    throw e;
}

// Changes A to Z alone, whatever the locale, and leaves other bytes as they are. That is enough
// for comparing content types.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The part's pieces read whole; false past kMaxXPSResourceBytes or on a read error.
bool readWholePart(const std::vector<shared_ptr<IXPSPart>>& parts, CKPLBuffer& out) {
    out.clear();
    char block[16384];
    for (const shared_ptr<IXPSPart>& part : parts) {
        // A null part, a part without a stream and a stream that does not open all end in false,
        // with out holding what the earlier pieces gave.
        shared_ptr<IInputStream> stream = part ? part->getStream() : nullptr;
        if (!stream || !stream->tryOpen()) return false;
        for (;;) {
            const int32_t n = stream->read(block, sizeof block);
            // The sum is made in 64 bits and tested before the block is added, so out does not
            // pass the limit and the limit holds for the pieces together. The stream is closed
            // here as well as after a complete read.
            if (n < 0 || int64_t(out.size()) + n > kMaxXPSResourceBytes) {
                stream->close();
                return false;
            }
            if (n == 0) break;
            out.append(block, uint32_t(n));
        }
        stream->close();
    }
    return true;
}

// The parts of a reference resolved against the page, with the content type
// in lower case; a missing part fails naming it.
std::vector<shared_ptr<IXPSPart>> resourceParts(XPSPageBuilder& b, KplXMLParser* parser, const CKplNameData* element,
                                                std::string_view reference, std::string& partName, std::string& type) {
    // The reference is resolved against the base URI of the running parse, and partName is set for
    // the caller even when the part then turns out to be missing.
    if (reference.empty() || isMarkupExtension(reference) ||
        !resolveXPSPartName(reference, CXPSPartParser::contextOf(parser).baseUri, partName))
        failElement(__LINE__, b, element);
    std::vector<shared_ptr<IXPSPart>> parts;
    // No part source is treated like a missing part. The type is trimmed and lowered before it is
    // returned, so callers have to compare it with names in lower case.
    if (b.partSource) parts = b.partSource->findResourcePart(partName, type);
    if (parts.empty()) failResource(__LINE__, partName, element);
    type = lowerAscii(trim(type));
    return parts;
}

// The font of a FontUri (its fragment is the face index), one DOM font per
// part for the whole package; the face must be one the font has.
shared_ptr<IDOMFont> fontOf(XPSPageBuilder& b, KplXMLParser* parser, const CKplNameData* element, std::string_view uri,
                            int32_t& face) {
    uri = trim(uri);
    face = 0;
    // "/Fonts/a.ttc#1" gives face 1 and the part "/Fonts/a.ttc"; without a fragment the face is 0.
    // The fragment has to be a whole number up to 65535, so "#", "#1x" and "#70000" fail.
    if (const size_t hash = uri.find('#'); hash != std::string_view::npos) {
        const std::string_view fragment = uri.substr(hash + 1);
        uint32_t value = 0;
        const auto [end, ec] = std::from_chars(fragment.data(), fragment.data() + fragment.size(), value);
        if (fragment.empty() || ec != std::errc() || end != fragment.data() + fragment.size() || value > 0xFFFF)
            failElement(__LINE__, b, element);
        face = int32_t(value);
        uri = uri.substr(0, hash);
    }
    std::string partName;
    if (uri.empty() || isMarkupExtension(uri) ||
        !resolveXPSPartName(uri, CXPSPartParser::contextOf(parser).baseUri, partName))
        failElement(__LINE__, b, element);
    auto& fonts = sharedOf(b).fonts;
    const std::string key = CXPSPackage::partKey(partName);
    shared_ptr<IDOMFontOpenType> font;
    // The cache holds a font per part, not per face. Runs that use "#0" and "#1" of one part share
    // the font, and the face number travels separately through the out parameter.
    if (auto found = fonts.find(key); found != fonts.end()) {
        font = found->second;
    } else {
        std::string type;
        std::vector<shared_ptr<IXPSPart>> parts = resourceParts(b, parser, element, uri, partName, type);
        // The content type tells which of the two font kinds the part is; any type other than
        // those two fails before the bytes are read.
        const bool obfuscated = type == lowerAscii(xmlName(EXmlName::CtObfuscatedOpenType)->view());
        if (!obfuscated && type != lowerAscii(xmlName(EXmlName::CtOpenType)->view()))
            failResource(__LINE__, partName, element);
        CKPLBuffer bytes;
        if (!readWholePart(parts, bytes) || bytes.size() < 32) failResource(__LINE__, partName, element);
        // Taken before detach gives the bytes away, as both the stream and the font source need
        // the length.
        const uint32_t length = bytes.size();
        shared_ptr<IInputStream> stream =
            IInputStream::createFromMemory(b.factory, bytes.detach(), int32_t(length), false, true);
        IDOMFontSourceFromStream::Data source;
        source.name = sysStr(partName);  // the obfuscation key is in the name
        source.stream = stream;
        source.length = length;
        IDOMFontOpenType::Data record;
        record.fontSource =
            createInstance<IDOMFontSourceFromStream>(b.factory, DOMClassID::CDOMFontSourceFromStream, &source);
        record.obfuscated = obfuscated;
        record.embedded = true;
        if (stream && record.fontSource)
            font = createInstance<IDOMFontOpenType>(b.factory, DOMClassID::CDOMFontOpenType, &record);
        // A font whose format is not recognised fails here, before the emplace below, so the cache
        // holds usable fonts only.
        if (!font || font->getFontFormat() == eFontFormatUnknown) failResource(__LINE__, partName, element);
        fonts.emplace(key, font);
    }
    try {
        // This check stands outside the branch that loads the font, because a cached font may now
        // be asked for a face that no earlier run has used.
        shared_ptr<IFontOpenTypeTableAccessor> tables = font->getFontOpenTypeTableAccessor(uint32_t(face));
        if (!tables || !tables->isValid()) failResource(__LINE__, partName, element);
    } catch (const IKPLError&) {
        failResource(__LINE__, partName, element);
    }
    return font;
}

// A UnicodeString as UTF-16; "{}" escapes a text that starts with "{".
KPLString unicodeText(XPSPageBuilder& b, const CKplNameData* element, std::string_view text) {
    // "{}{a}" becomes "{a}", while "{a}" alone fails, since a reference has no meaning for this
    // text. Text that does not begin with a brace is taken as it is.
    if (!text.empty() && text.front() == '{') {
        if (text.substr(0, 2) != "{}") failElement(__LINE__, b, element);
        text.remove_prefix(2);
    }
    KPLString out;
    if (!convertUTF8SysStringToKPLString(text, out)) failElement(__LINE__, b, element);
    return out;
}


// Works like onPath: the attributes fill a record, Glyphs property elements may add to it, and
// onGlyphsEnd makes the node. FontUri, FontRenderingEmSize, OriginX and OriginY are required; the
// other attributes may be missing.
int32_t onGlyphs(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    startVisual(b, name, attributes);
    IDOMGlyphs::Data d;
    d.opacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    d.renderTransform = matrix(b, name, attribute(attributes, EXmlName::RenderTransform));
    if (const char* clip = attribute(attributes, EXmlName::Clip)) d.clip = geometry(b, name, clip);
    if (const char* mask = attribute(attributes, EXmlName::OpacityMask)) d.opacityMask = colorBrush(b, name, mask, 1.0f);
    if (const char* fill = attribute(attributes, EXmlName::Fill)) d.fill = colorBrush(b, name, fill, 1.0f);
    const char* uri = attribute(attributes, EXmlName::FontUri);
    if (!uri) failElement(__LINE__, b, name);
    // fontOf writes the face number from the fragment of the URI into d.fontIndex.
    d.font = fontOf(b, parser, name, uri, d.fontIndex);
    const char* em = attribute(attributes, EXmlName::FontRenderingEmSize);
    if (!em || !parseXPSNumber(em, d.emSize) || d.emSize < 0) failElement(__LINE__, b, name);
    const char* x = attribute(attributes, EXmlName::OriginX);
    const char* y = attribute(attributes, EXmlName::OriginY);
    if (!x || !y || !parseXPSNumber(x, d.origin.x) || !parseXPSNumber(y, d.origin.y)) failElement(__LINE__, b, name);
    if (const char* t = attribute(attributes, EXmlName::BidiLevel)) {
        const std::string_view v = trim(t);
        unsigned level = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), level);
        // The whole text has to be a number from 0 to 61, so "1a" and "62" fail. The bound also
        // makes the cast to uint8_t exact.
        if (v.empty() || ec != std::errc() || end != v.data() + v.size() || level > 61) failElement(__LINE__, b, name);
        d.bidiLevel = uint8_t(level);
    }
    if (const char* t = attribute(attributes, EXmlName::IsSideways)) {
        bool sideways = false;
        if (!parseBool(t, sideways)) failElement(__LINE__, b, name);
        d.sideways = sideways ? 1 : 0;
    }
    if (const char* t = attribute(attributes, EXmlName::StyleSimulations)) {
        const std::string_view v = trim(t);
        // The values combine as bits: italic is 1, bold is 2 and both together are 3. "None"
        // leaves the default.
        if (v == "ItalicSimulation") d.styleSimulations = 1;
        else if (v == "BoldSimulation") d.styleSimulations = 2;
        else if (v == "BoldItalicSimulation") d.styleSimulations = 3;
        else if (v != "None") failElement(__LINE__, b, name);
    }
    // Indices stays text here and is checked in onGlyphsEnd, together with the string and the font
    // it has to fit.
    if (const char* t = attribute(attributes, EXmlName::Indices)) d.indices = sysStr(t);
    if (const char* t = attribute(attributes, EXmlName::UnicodeString)) d.unicodeString = unicodeText(b, name, t);
    if (const char* t = attribute(attributes, EXmlName::CaretStops)) d.caretStops = sysStr(t);
    if (const char* t = attribute(attributes, EXmlName::DeviceFontName))
        if (!convertUTF8SysStringToKPLString(t, d.deviceFontName)) failElement(__LINE__, b, name);
    // An empty xml:lang is treated as absent.
    if (const char* t = xmlAttribute(attributes, EXmlName::lc_lang); t && *t)
        if (!convertUTF8SysStringToKPLString(t, d.language)) failElement(__LINE__, b, name);
    b.inGlyphs = true;
    b.glyphsData = std::move(d);
    return 0;
}

// The run is checked against its font before it is made: an Indices text
// the cluster maps or the font library cannot lay out fails the page.
void onGlyphsEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inGlyphs) return;
    // The state is taken out and reset before the checks, so the next run starts from a fresh
    // record.
    b.inGlyphs = false;
    IDOMGlyphs::Data d = std::move(b.glyphsData);
    b.glyphsData = IDOMGlyphs::Data();
    // Without a fill the run is kept but not painted.
    if (!d.fill) d.invisible = 1;
    try {
        shared_ptr<IGlyphsClusters> clusters;
        // The clusters are not used afterwards; the call is made for the error it throws when
        // Indices and the string do not fit together.
        IGlyphsClusters::create(clusters, d.unicodeString, d.indices);
        // The library is made for the first run that needs it and kept in the builder for the runs
        // that follow.
        if (!b.fontLibrary) b.fontLibrary = IFontLibrary::create(b.factory);
        if (!b.fontLibrary) failElement(__LINE__, b, name);
        b.fontLibrary->validateGlyphs(d);
    } catch (const IKPLError&) {
        failElement(__LINE__, b, name);
    }
    auto run = createInstance<IDOMGlyphs>(b.factory, DOMClassID::CDOMGlyphs, &d);
    if (!run) failElement(__LINE__, b, name);
    // Appended before endVisual, which expects a keyed run to be in its collecting container.
    append(b, run);
    endVisual(b, name);
}

int32_t onGlyphsProperty(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inGlyphs || b.target != XPSPageBuilder::eNone) failElement(__LINE__, b, name);
    // One handler serves the four property elements and picks the target by name. A fill, clip or
    // mask that is already set, from an attribute or an earlier element, makes the chain fall
    // through to the failure.
    if (name == xmlName(EXmlName::Glyphs_Fill) && !b.glyphsData.fill) b.target = XPSPageBuilder::eGlyphsFill;
    else if (name == xmlName(EXmlName::Glyphs_RenderTransform)) b.target = XPSPageBuilder::eGlyphsTransform;
    else if (name == xmlName(EXmlName::Glyphs_Clip) && !b.glyphsData.clip) b.target = XPSPageBuilder::eGlyphsClip;
    else if (name == xmlName(EXmlName::Glyphs_OpacityMask) && !b.glyphsData.opacityMask)
        b.target = XPSPageBuilder::eGlyphsMask;
    else failElement(__LINE__, b, name);
    return 0;
}

// --- Images and image brushes --------------------------------------------------------------

// The image of an ImageSource, one DOM image per part for the whole package;
// it must decode as far as its first frame.
shared_ptr<IDOMImage> imageOf(XPSPageBuilder& b, KplXMLParser* parser, const CKplNameData* element,
                              std::string_view uri) {
    uri = trim(uri);
    std::string partName;
    if (uri.empty() || isMarkupExtension(uri) ||
        !resolveXPSPartName(uri, CXPSPartParser::contextOf(parser).baseUri, partName))
        failElement(__LINE__, b, element);
    auto& images = sharedOf(b).images;
    const std::string key = CXPSPackage::partKey(partName);
    // A cached image is returned without reading the part or looking at its content type again.
    if (auto found = images.find(key); found != images.end()) return found->second;
    std::string type;
    std::vector<shared_ptr<IXPSPart>> parts = resourceParts(b, parser, element, uri, partName, type);
    auto is = [&](EXmlName which) { return type == lowerAscii(xmlName(which)->view()); };
    // The decoder is chosen by content type. Because other types are refused here, the last branch
    // below is reached for HD Photo alone.
    if (!is(EXmlName::CtJpeg) && !is(EXmlName::CtPng) && !is(EXmlName::CtTiff) && !is(EXmlName::CtHdPhoto))
        failResource(__LINE__, partName, element);
    CKPLBuffer bytes;
    if (!readWholePart(parts, bytes) || bytes.empty()) failResource(__LINE__, partName, element);
    const uint32_t length = bytes.size();
    shared_ptr<IInputStream> stream =
        IInputStream::createFromMemory(b.factory, bytes.detach(), int32_t(length), false, true);
    if (!stream) failResource(__LINE__, partName, element);
    shared_ptr<IDOMImage> image;
    try {
        if (is(EXmlName::CtJpeg)) {
            image = IDOMJPEGImage::createDefault(b.factory, stream);
            // The XPS rules for JPEG colour (no Adobe transform guesses).
            image->getImageProperties()->setBool(kplStr(ImagePropertyKeys::XpsJpeg), true);
        } else if (is(EXmlName::CtPng)) {
            image = IDOMPNGImage::createDefault(b.factory, stream);
        } else if (is(EXmlName::CtTiff)) {
            image = IDOMTIFFImage::create(b.factory, stream, 0, 0);
        } else {
            IDOMImage::Data record;
            record.stream = stream;
            record.length = length;
            record.type = eDITNone;
            image = createInstance<IDOMWMPImage>(b.factory, &record);
        }
        // Asking for the first frame brings a damaged image to light while the element that uses
        // it can still be named. The JPEG property is set before this, so that it is in place when
        // the frame is decoded. A frame without width or height counts as a failure too.
        shared_ptr<IImageFrame> frame = image ? image->getImageFrame(b.factory) : nullptr;
        if (!frame || frame->getWidth() == 0 || frame->getHeight() == 0) image = nullptr;
    } catch (const IKPLError&) {
        image = nullptr;
    }
    if (!image) failResource(__LINE__, partName, element);
    // Images that failed have already thrown, so a failure is not remembered and the part would be
    // tried again.
    images.emplace(key, image);
    return image;
}

// The profile of a part, one resource and one colour space per part for the package.
const XPSSharedResources::Profile& profileOf(XPSPageBuilder& b, const CKplNameData* element, std::string_view uri) {
    uri = trim(uri);
    std::string partName;
    // Resolved against b.base, because parseXPSColor has no parser whose base URI could be used.
    if (uri.empty() || isMarkupExtension(uri) || !resolveXPSPartName(uri, b.base, partName))
        failElement(__LINE__, b, element);
    auto& profiles = sharedOf(b).profiles;
    const std::string key = CXPSPackage::partKey(partName);
    if (auto found = profiles.find(key); found != profiles.end()) return found->second;
    std::string type;
    std::vector<shared_ptr<IXPSPart>> parts;
    // Mirrors resourceParts but needs no parser. A part that is missing and one with the wrong
    // content type are both reported under the name of the part.
    if (b.partSource) parts = b.partSource->findResourcePart(partName, type);
    if (parts.empty()) failResource(__LINE__, partName, element);
    if (lowerAscii(trim(type)) != lowerAscii(xmlName(EXmlName::CtIccProfile)->view()))
        failResource(__LINE__, partName, element);
    CKPLBuffer bytes;
    if (!readWholePart(parts, bytes) || bytes.size() < 128) failResource(__LINE__, partName, element);
    const uint32_t length = bytes.size();
    shared_ptr<IInputStream> stream =
        IInputStream::createFromMemory(b.factory, bytes.detach(), int32_t(length), false, true);
    XPSSharedResources::Profile made;
    try {
        if (stream) made.profile = IDOMICCProfile::create(b.factory, stream, length, sysStr(partName));
        if (made.profile) made.space = IDOMColorSpaceICCBased::create(b.factory, made.profile, nullptr);
    } catch (const IKPLError&) {
        // Clearing the space lets the one test below cover an exception, a missing stream and a
        // profile that could not be made.
        made.space = nullptr;
    }
    // The upper bound matters to parseXPSColor, which copies this many components into an array of
    // 32.
    if (!made.space || made.space->getNumComponents() < 1 || made.space->getNumComponents() > 32)
        failResource(__LINE__, partName, element);
    return profiles.emplace(key, std::move(made)).first->second;
}

// "x,y,width,height" with a width and height not below 0.
RectTmpl<double> rect(XPSPageBuilder& b, const CKplNameData* element, const char* text) {
    // "0,0,100,50" is a rectangle at the origin, 100 wide and 50 high. A width or height of zero
    // passes. Null text fails, which makes Viewbox and Viewport required for image and visual
    // brushes.
    std::vector<double> v;
    if (!text || !parseNumberList(text, v, 4) || v.size() != 4 || v[2] < 0 || v[3] < 0)
        failElement(__LINE__, b, element);
    return RectTmpl<double>(v[0], v[1], v[2], v[3]);
}

// ViewboxUnits and ViewportUnits: "Absolute" is the only value there is.
void absoluteUnits(XPSPageBuilder& b, const CKplNameData* element, const KplXMLAttributeList& attributes) {
    // A missing attribute passes, so just a unit other than "Absolute" fails.
    for (EXmlName which : {EXmlName::ViewboxUnits, EXmlName::ViewportUnits})
        if (const char* t = attribute(attributes, which); t && trim(t) != "Absolute") failElement(__LINE__, b, element);
}

// Without the attribute the brush is not repeated. The names are matched with their case.
int32_t tileMode(XPSPageBuilder& b, const CKplNameData* element, const char* text) {
    if (!text) return eDOMTileNone;
    const std::string_view v = trim(text);
    if (v == "None") return eDOMTileNone;
    if (v == "Tile") return eDOMTileTile;
    if (v == "FlipX") return eDOMTileFlipX;
    if (v == "FlipY") return eDOMTileFlipY;
    if (v == "FlipXY") return eDOMTileFlipXY;
    failElement(__LINE__, b, element);
}

// A brush with property elements stays open until its end; nothing else is
// read inside it but its transform.
void openBrush(XPSPageBuilder& b, const CKplNameData* name, const KplXMLAttributeList& attributes,
               const shared_ptr<IDOMTransformableBrush>& brush) {
    // The order matters: deliverBrush refuses to work while a brush is open, so openBrush is set
    // after it. The receiver and b.openBrush share one object, so stops and transforms read later
    // still reach the delivered brush. brushTarget keeps the target, which Transform elements
    // overwrite.
    if (!brush) failElement(__LINE__, b, name);
    deliverBrush(b, name, attributes, brush);
    b.openBrush = brush;
    b.brushTarget = b.target;
}

int32_t onImageBrush(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    // An empty target means that the brush stands outside a property element and outside a
    // dictionary, where nothing could receive it.
    if (b.openBrush || b.target == XPSPageBuilder::eNone) failElement(__LINE__, b, name);
    const char* source = attribute(attributes, EXmlName::ImageSource);
    if (!source) failElement(__LINE__, b, name);
    // "{ColorConvertedBitmap <image> <profile>}": the image's samples are read under the profile.
    std::string_view imageUri = trim(source);
    shared_ptr<IDOMICCProfile> colorProfile;
    constexpr std::string_view kConverted = "{ColorConvertedBitmap";
    // "{ColorConvertedBitmap a.png b.icc}" gives the image "a.png" and the profile "b.icc". The
    // name has to be followed by white space and the text has to end in a brace. A missing profile
    // fails, and so does a third word, because the profile would then contain white space.
    if (imageUri.substr(0, kConverted.size()) == kConverted) {
        std::string_view rest = imageUri.substr(kConverted.size());
        if (rest.empty() || !isSpace(rest.front()) || rest.back() != '}') failElement(__LINE__, b, name);
        rest = trim(rest.substr(0, rest.size() - 1));
        size_t end = 0;
        while (end < rest.size() && !isSpace(rest[end])) ++end;
        imageUri = rest.substr(0, end);
        const std::string_view profileUri = trim(rest.substr(end));
        if (profileUri.empty() || profileUri.find_first_of(" \t\r\n") != std::string_view::npos)
            failElement(__LINE__, b, name);
        colorProfile = profileOf(b, name, profileUri).profile;
    }
    // By now imageUri is a plain reference. Any other extension, such as a StaticResource, is
    // still in its braces and is refused by imageOf.
    shared_ptr<IDOMImage> image = imageOf(b, parser, name, imageUri);
    const RectTmpl<double> viewbox = rect(b, name, attribute(attributes, EXmlName::Viewbox));
    const RectTmpl<double> viewport = rect(b, name, attribute(attributes, EXmlName::Viewport));
    absoluteUnits(b, name, attributes);
    const int32_t tiles = tileMode(b, name, attribute(attributes, EXmlName::TileMode));
    const float brushOpacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    const CTransformMatrix<double> transform = matrix(b, name, attribute(attributes, EXmlName::Transform));
    shared_ptr<IDOMImageBrush> brush;
    try {
        brush = IDOMImageBrush::create(b.factory, image, viewbox, viewport, transform, brushOpacity, tiles, {}, nullptr,
                                       nullptr);
        if (brush && colorProfile) brush->setColorProfile(colorProfile);
    } catch (const IKPLError&) {
        failElement(__LINE__, b, name);
    }
    // The transform of the attribute is already in the brush; an ImageBrush.Transform element read
    // before the end tag replaces it.
    openBrush(b, name, attributes, brush);
    return 0;
}

size_t stopCount(const shared_ptr<IDOMGradientBrush>& gradient) {
    try {
        // The DOM throws when a gradient has no stops yet. Counting that as 0 lets the first stop
        // be added and lets onBrushEnd refuse an empty gradient.
        return gradient->getStops().size();
    } catch (const IKPLError&) {
        return 0;  // none yet
    }
}

void onBrushEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    // A gradient needs two stops to be one.
    if (auto gradient = objectCast<IDOMGradientBrush>(b.openBrush)) {
        if (stopCount(gradient) < 2) failElement(__LINE__, b, name);
    }
    b.openBrush = nullptr;
    // Puts back the target the brush was opened under, so a dictionary can go on with its next
    // resource.
    b.target = b.brushTarget;
}

// --- Gradients ---------------------------------------------------------------------------


int32_t spreadMethod(XPSPageBuilder& b, const CKplNameData* element, const char* text) {
    // A missing attribute means that the gradient is padded beyond its ends.
    if (!text) return eDOMSpreadPad;
    const std::string_view v = trim(text);
    if (v == "Pad") return eDOMSpreadPad;
    if (v == "Reflect") return eDOMSpreadReflect;
    if (v == "Repeat") return eDOMSpreadRepeat;
    failElement(__LINE__, b, element);
}

int32_t interpolation(XPSPageBuilder& b, const CKplNameData* element, const char* text) {
    // A missing attribute means interpolation in sRGB; the scRGB mode has to be named in full.
    if (!text) return eDOMInterpolateSRGB;
    const std::string_view v = trim(text);
    if (v == "SRgbLinearInterpolation") return eDOMInterpolateSRGB;
    if (v == "ScRgbLinearInterpolation") return eDOMInterpolateScRGB;
    failElement(__LINE__, b, element);
}

// What the two gradients share: their common attributes checked, the
// brush made empty and filled by its setters.
template <class I>
void openGradient(XPSPageBuilder& b, const CKplNameData* name, const KplXMLAttributeList& attributes,
                  const CClassID& classID, typename I::Data& d) {
    // The caller has put the points or radii of its kind into d. The common attributes are read
    // before the brush exists; the opacity goes in through d and the rest through setters. The
    // brush is opened without stops, which onGradientStop adds and onBrushEnd counts.
    if (b.openBrush || b.target == XPSPageBuilder::eNone) failElement(__LINE__, b, name);
    if (const char* t = attribute(attributes, EXmlName::MappingMode); t && trim(t) != "Absolute")
        failElement(__LINE__, b, name);
    d.opacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    const int32_t spread = spreadMethod(b, name, attribute(attributes, EXmlName::SpreadMethod));
    const int32_t mode = interpolation(b, name, attribute(attributes, EXmlName::ColorInterpolationMode));
    const CTransformMatrix<double> transform = matrix(b, name, attribute(attributes, EXmlName::Transform));
    shared_ptr<I> brush = createInstance<I>(b.factory, classID, &d);
    if (!brush) failElement(__LINE__, b, name);
    brush->setSpreadMethod(spread);
    brush->setColorInterpolationMode(mode);
    brush->setBrushTransform(transform);
    openBrush(b, name, attributes, brush);
}

int32_t onLinearGradientBrush(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                              const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    IDOMLinearGradientBrush::Data d;
    // Both points are required, since point fails on null.
    d.startPoint = point(b, name, attribute(attributes, EXmlName::StartPoint));
    d.endPoint = point(b, name, attribute(attributes, EXmlName::EndPoint));
    openGradient<IDOMLinearGradientBrush>(b, name, attributes, DOMClassID::CDOMLinearGradientBrush, d);
    return 0;
}

int32_t onRadialGradientBrush(KplXMLParser* parser, CKplNameData* name, CKplNameData*,
                              const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    IDOMRadialGradientBrush::Data d;
    d.center = point(b, name, attribute(attributes, EXmlName::Center));
    d.gradientOrigin = point(b, name, attribute(attributes, EXmlName::GradientOrigin));
    const char* rx = attribute(attributes, EXmlName::RadiusX);
    const char* ry = attribute(attributes, EXmlName::RadiusY);
    // Both radii have to be present. Zero is accepted and a negative radius fails.
    if (!rx || !ry || !parseXPSNumber(rx, d.radiusX) || !parseXPSNumber(ry, d.radiusY) || d.radiusX < 0 ||
        d.radiusY < 0)
        failElement(__LINE__, b, name);
    openGradient<IDOMRadialGradientBrush>(b, name, attributes, DOMClassID::CDOMRadialGradientBrush, d);
    return 0;
}

int32_t onGradientStops(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // A null cast means that the open brush is no gradient. inStops admits the GradientStop
    // elements until the end tag, and a second list inside the first is refused.
    if (!objectCast<IDOMGradientBrush>(b.openBrush) || b.inStops || b.target == XPSPageBuilder::eBrushTransform)
        failElement(__LINE__, b, name);
    b.inStops = true;
    return 0;
}
void onGradientStopsEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) { builderOf(parser).inStops = false; }

// Stops keep the order and offsets written; the DOM normalises where it must.
int32_t onGradientStop(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    auto gradient = objectCast<IDOMGradientBrush>(b.openBrush);
    // The number of stops is asked of the brush itself, so the limit covers what has been added to
    // it so far.
    if (!gradient || !b.inStops || stopCount(gradient) >= kMaxXPSChildren) failElement(__LINE__, b, name);
    const char* color = attribute(attributes, EXmlName::Color);
    const char* offset = attribute(attributes, EXmlName::Offset);
    double at = 0;
    // A StaticResource is refused as the colour, because dictionaries hold brushes and not
    // colours. The offset may be any finite number and is not held to 0 to 1 here.
    if (!color || !offset || isMarkupExtension(color) || !parseXPSNumber(offset, at)) failElement(__LINE__, b, name);
    shared_ptr<IDOMColor> c = parseXPSColor(b, color, name);
    if (!c) failElement(__LINE__, b, name);
    shared_ptr<IDOMGradientStop> stop = IDOMGradientStop::create(b.factory, c, at);
    if (!stop) failElement(__LINE__, b, name);
    gradient->addStop(stop);
    return 0;
}

// ImageBrush.Transform and the gradients' and visual brush's transforms.
int32_t onBrushTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // Overwriting the target is fine here because openBrush saved it in brushTarget, from which
    // the end handler restores it. A transform inside a transform is refused.
    if (!b.openBrush || b.target == XPSPageBuilder::eBrushTransform) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::eBrushTransform;
    return 0;
}
void onBrushTransformEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    b.target = b.brushTarget;
}

// --- Visual brushes ------------------------------------------------------------------------

int32_t onVisualBrush(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    XPSPageBuilder& b = builderOf(parser);
    if (b.openBrush || b.inVisualBrush || b.target == XPSPageBuilder::eNone) failElement(__LINE__, b, name);
    // Unlike the other brushes, this one is not made until its end tag, because the visual it
    // needs may come as an attribute or as an element. Until then the values wait in
    // b.visualBrush.
    IDOMVisualBrush::Data d;
    d.viewbox = rect(b, name, attribute(attributes, EXmlName::Viewbox));
    d.viewport = rect(b, name, attribute(attributes, EXmlName::Viewport));
    absoluteUnits(b, name, attributes);
    d.tileMode = tileMode(b, name, attribute(attributes, EXmlName::TileMode));
    d.opacity = opacity(b, name, attribute(attributes, EXmlName::Opacity));
    d.transform = matrix(b, name, attribute(attributes, EXmlName::Transform));
    if (const char* visual = attribute(attributes, EXmlName::Visual))
        d.visual = lookup(b, name, visual, &XPSPageBuilder::Resources::visuals);
    // The key has to be read now, since the end handler is not given the attributes.
    b.visualBrushKey = b.target == XPSPageBuilder::eResource ? keyOf(b, name, attributes) : std::string();
    b.inVisualBrush = true;
    b.visualBrush = std::move(d);
    b.brushTarget = b.target;
    return 0;
}

void onVisualBrushEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    if (!b.inVisualBrush) return;
    IDOMVisualBrush::Data d = std::move(b.visualBrush);
    // inVisualBrush is cleared and the target restored before the delivery below:
    // deliverKeyedBrush fails while a visual brush is open and picks the receiver by the target.
    b.visualBrush = IDOMVisualBrush::Data();
    b.inVisualBrush = false;
    b.target = b.brushTarget;
    // Neither a Visual attribute nor a VisualBrush.Visual element gave something to paint with.
    if (!d.visual) failElement(__LINE__, b, name);
    shared_ptr<IDOMVisualBrush> brush;
    try {
        brush = IDOMVisualBrush::create(b.factory, d.visual, d.viewbox, d.viewport, d.transform, d.opacity, d.tileMode);
    } catch (const IKPLError&) {
        failElement(__LINE__, b, name);
    }
    if (!brush) failElement(__LINE__, b, name);
    deliverKeyedBrush(b, name, b.visualBrushKey, brush);
}

int32_t onVisualBrushTransform(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // Needs its own handler because b.openBrush is not set for a visual brush. The end is shared,
    // as both kinds keep their target in brushTarget.
    if (!b.inVisualBrush || b.target == XPSPageBuilder::eVisualBrushTransform) failElement(__LINE__, b, name);
    b.target = XPSPageBuilder::eVisualBrushTransform;
    return 0;
}

// VisualBrush.Visual: its one Canvas, Path or Glyphs is read apart from the page.
int32_t onVisualBrushVisual(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    XPSPageBuilder& b = builderOf(parser);
    // A visual already set from the Visual attribute refuses the element, so the brush has one
    // source.
    if (!b.inVisualBrush || b.visualBrush.visual || b.target == XPSPageBuilder::eVisualBrushTransform)
        failElement(__LINE__, b, name);
    // The empty key marks this collection as no dictionary entry, so endVisual leaves it open
    // until VisualBrush.Visual ends.
    beginCollect(b, name, std::string(), name);
    return 0;
}
void onVisualBrushVisualEnd(KplXMLParser* parser, CKplNameData* name, CKplNameData*) {
    XPSPageBuilder& b = builderOf(parser);
    // The innermost collection must be the one opened by the start tag: without a key, and with
    // the canvases opened inside it closed again.
    if (b.collecting.empty() || !b.collecting.back().key.empty() || b.collecting.back().depth != b.canvases.size())
        failElement(__LINE__, b, name);
    // Assigned in a second step because endCollect puts the outer state back; the visual has to go
    // into the brush record restored by that.
    shared_ptr<IDOMNode> visual = endCollect(b, name);
    b.visualBrush.visual = visual;
}


}  // namespace

// from_chars does not depend on the locale and does not accept a leading plus sign, so that is
// removed first. The whole text must be used up: "1e3" gives 1000 while "12px" fails. "inf" and
// "nan" would parse and are refused by isfinite. On failure out keeps its value.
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

// Needs exactly six numbers, as in "1,0,0,1,10,20". On failure out is not changed.
bool parseXPSMatrix(std::string_view text, CTransformMatrix<double>& out) {
    std::vector<double> v;
    if (!parseNumberList(text, v, 6) || v.size() != 6) return false;
    out = CTransformMatrix<double>(v[0], v[1], v[2], v[3], v[4], v[5]);
    return true;
}

// Three notations are tried: a colour of an ICC profile, an scRGB colour and a hexadecimal sRGB
// colour. Malformed text gives null, which the callers turn into an error for their element. A
// profile that is missing or unusable does not return but fails the page in profileOf.
shared_ptr<IDOMColor> parseXPSColor(XPSPageBuilder& builder, std::string_view text, const CKplNameData* element) {
    text = trim(text);
    constexpr std::string_view kContext = "ContextColor";
    if (text.substr(0, kContext.size()) == kContext) {
        // "ContextColor <profile> A,C1,...,Cn": a space of fewer than three
        // channels may be padded to three with zeros, as XPS writers do.
        text.remove_prefix(kContext.size());
        if (text.empty() || !isSpace(text.front())) return nullptr;
        text = trim(text);
        size_t end = 0;
        while (end < text.size() && !isSpace(text[end])) ++end;
        const std::string_view uri = text.substr(0, end);
        std::vector<double> v;
        // At most 33 numbers are read, an alpha and 32 channels, and at least an alpha and one
        // channel are needed. Text that ends after the profile has no numbers and gives null.
        if (end >= text.size() || !parseNumberList(text.substr(end), v, 33) || v.size() < 2) return nullptr;
        const XPSSharedResources::Profile& profile = profileOf(builder, element, uri);
        const size_t n = size_t(profile.space->getNumComponents());
        const size_t given = v.size() - 1;
        // With a profile of one channel, "1,0.5,0,0" has three values after the alpha. It is
        // accepted because the two extra ones are 0, and the component becomes 0.5; "1,0.5,0,0.2"
        // gives null. When the count equals the number of channels, the loop below has nothing to
        // check.
        if (given != n && !(n < 3 && given == 3)) return nullptr;
        for (size_t i = n + 1; i < v.size(); ++i)
            if (v[i] != 0) return nullptr;
        if (v[0] < 0 || v[0] > 1) return nullptr;
        double components[32] = {};
        for (size_t i = 0; i < n; ++i) components[i] = v[i + 1];
        return IDOMColor::createWith32Components(builder.factory, profile.space, v[0], components);
    }
    if (text.size() > 3 && text.substr(0, 3) == "sc#") {
        // "sc#1,0,0" has three numbers, so the alpha is 1 and the channels start at index 0.
        // "sc#0.5,1,0,0" has four, so the alpha is 0.5 and the channels start at 1. Only the alpha
        // is held to 0 to 1; the channels may lie outside.
        std::vector<double> v;
        if (!parseNumberList(text.substr(3), v, 4) || v.size() < 3) return nullptr;
        const double alpha = v.size() == 4 ? v[0] : 1.0;
        if (alpha < 0 || alpha > 1) return nullptr;
        const size_t c = v.size() - 3;
        // Made for the first colour that needs it and kept in the builder. The sRGB space below is
        // handled the same way.
        if (!builder.scRGB) builder.scRGB = IDOMColorSpacescRGB::create(builder.factory);
        return IDOMColor::createWith3Components(builder.factory, builder.scRGB, alpha, v[c], v[c + 1], v[c + 2]);
    }
    // "#RRGGBB" has 7 characters and "#AARRGGBB" has 9; other lengths give null, the short form
    // "#RGB" among them.
    if ((text.size() != 7 && text.size() != 9) || text.front() != '#') return nullptr;
    int digits[8];
    const size_t n = text.size() - 1;
    for (size_t i = 0; i < n; ++i)
        if (!hex(text[i + 1], digits[i])) return nullptr;
    auto byte = [&](size_t i) { return double(digits[i] * 16 + digits[i + 1]) / 255.0; };
    // c is the index of the first red digit. For "#80FF0000" it is 2: the alpha is 128 / 255,
    // about 0.502, and red is 255 / 255 = 1. With six digits it is 0 and the alpha is 1.
    const size_t c = n == 8 ? 2 : 0;
    if (!builder.sRGB) builder.sRGB = IDOMColorSpacesRGB::create(builder.factory);
    return IDOMColor::createWith3Components(builder.factory, builder.sRGB, n == 8 ? byte(0) : 1.0, byte(c),
                                            byte(c + 2), byte(c + 4));
}

namespace {

// What an element may hold: property elements in order, each at most once
// (one of them required, or none), then content children of the kinds
// listed; or exactly one child of the kinds listed; or gradient stops.
struct ChildRule {
    // required is an index into sequence, with -1 for none. children holds the content kinds of a
    // sequence, or the choices when exactly one child is wanted. A default rule is eNone, which
    // allows no children.
    enum EKind { eSequence, eOne, eStops, eAlternatives, eNone };
    EKind kind = eNone;
    std::vector<CKplNameData*> sequence;
    int32_t required = -1;
    std::vector<CKplNameData*> children;
};

const std::map<CKplNameData*, ChildRule>& childRules() {
    // Built once, at the first call, and not changed afterwards. The keys are interned names, so
    // an element is found by its pointer.
    static const std::map<CKplNameData*, ChildRule> rules = [] {
        using N = EXmlName;
        auto names = [](std::initializer_list<N> list) {
            std::vector<CKplNameData*> out;
            for (N n : list) out.push_back(xmlName(n));
            return out;
        };
        auto sequence = [&](std::initializer_list<N> properties, std::initializer_list<N> content, int32_t required = -1) {
            ChildRule r;
            r.kind = ChildRule::eSequence;
            r.sequence = names(properties);
            r.children = names(content);
            r.required = required;
            return r;
        };
        auto one = [&](std::initializer_list<N> kinds) {
            ChildRule r;
            r.kind = ChildRule::eOne;
            r.children = names(kinds);
            return r;
        };
        const std::initializer_list<N> visuals = {N::Path, N::Glyphs, N::Canvas};
        const std::initializer_list<N> brushes = {N::SolidColorBrush, N::ImageBrush, N::VisualBrush,
                                                  N::LinearGradientBrush, N::RadialGradientBrush};
        std::map<CKplNameData*, ChildRule> m;
        // The order of the names in a sequence is the order the markup has to keep: a Canvas.Clip
        // before the Canvas.RenderTransform of the same canvas is refused.
        m[xmlName(N::FixedPage)] = sequence({N::FixedPage_Resources}, visuals);
        m[xmlName(N::Canvas)] = sequence(
            {N::Canvas_Resources, N::Canvas_RenderTransform, N::Canvas_Clip, N::Canvas_OpacityMask}, visuals);
        m[xmlName(N::Path)] = sequence({N::Path_RenderTransform, N::Path_Clip, N::Path_OpacityMask, N::Path_Fill,
                                        N::Path_Stroke, N::Path_Data}, {});
        m[xmlName(N::Glyphs)] =
            sequence({N::Glyphs_RenderTransform, N::Glyphs_Clip, N::Glyphs_OpacityMask, N::Glyphs_Fill}, {});
        for (N brushProperty : {N::Path_Fill, N::Path_Stroke, N::Path_OpacityMask, N::Canvas_OpacityMask,
                                N::Glyphs_Fill, N::Glyphs_OpacityMask})
            m[xmlName(brushProperty)] = one(brushes);
        for (N transform : {N::Path_RenderTransform, N::Canvas_RenderTransform, N::Glyphs_RenderTransform,
                            N::PathGeometry_Transform, N::ImageBrush_Transform, N::VisualBrush_Transform,
                            N::LinearGradientBrush_Transform, N::RadialGradientBrush_Transform})
            m[xmlName(transform)] = one({N::MatrixTransform});
        for (N geometry : {N::Path_Data, N::Path_Clip, N::Canvas_Clip, N::Glyphs_Clip})
            m[xmlName(geometry)] = one({N::PathGeometry});
        m[xmlName(N::PathGeometry)] = sequence({N::PathGeometry_Transform}, {N::PathFigure});
        // Figures may be empty: writers leave them so, and they draw nothing.
        m[xmlName(N::PathFigure)] = sequence({}, {N::ArcSegment, N::PolyBezierSegment, N::PolyLineSegment,
                                                  N::PolyQuadraticBezierSegment});
        m[xmlName(N::ImageBrush)] = sequence({N::ImageBrush_Transform}, {});
        // The closing 1 is the index of GradientStops in the sequence. The transform at index 0
        // may be left out, the stops may not; the radial gradient follows the same pattern.
        m[xmlName(N::LinearGradientBrush)] =
            sequence({N::LinearGradientBrush_Transform, N::LinearGradientBrush_GradientStops}, {}, 1);
        m[xmlName(N::RadialGradientBrush)] =
            sequence({N::RadialGradientBrush_Transform, N::RadialGradientBrush_GradientStops}, {}, 1);
        ChildRule stops;
        stops.kind = ChildRule::eStops;
        m[xmlName(N::LinearGradientBrush_GradientStops)] = stops;
        m[xmlName(N::RadialGradientBrush_GradientStops)] = stops;
        m[xmlName(N::VisualBrush)] = sequence({N::VisualBrush_Transform, N::VisualBrush_Visual}, {});
        m[xmlName(N::VisualBrush_Visual)] = one(visuals);
        m[xmlName(N::FixedPage_Resources)] = one({N::ResourceDictionary});
        m[xmlName(N::Canvas_Resources)] = one({N::ResourceDictionary});
        ChildRule alternatives;
        alternatives.kind = ChildRule::eAlternatives;
        m[xmlName(N::AlternateContent)] = alternatives;
        // The kinds a dictionary may define. They match what the handlers can store under a key:
        // brushes, geometries and visuals.
        m[xmlName(N::ResourceDictionary)] =
            sequence({}, {N::SolidColorBrush, N::ImageBrush, N::VisualBrush, N::LinearGradientBrush,
                          N::RadialGradientBrush, N::PathGeometry, N::Canvas, N::Path, N::Glyphs});
        return m;
    }();
    return rules;
}

}  // namespace

int32_t pushXPSChildRules(KplXMLParser* parser, CKplNameData* element, CKplNameData*,
                          const KplXMLAttributeList& attributes) {
    // A Fallback or a Choice taken stands for its AlternateContent's place:
    // what it holds is checked by the handlers that read it, as there.
    if (element == xmlName(EXmlName::Fallback) || element == xmlName(EXmlName::Choice)) return 0;
    // Runs as the start hook of the parser and pushes the rule for the children of the element
    // that is starting.
    const auto& rules = childRules();
    auto found = rules.find(element);
    // Elements without a rule (segments, solid brushes, transforms, stops) have no children.
    ChildRule none;
    const ChildRule& rule = found == rules.end() ? none : found->second;
    std::vector<KplChildValidationEntry> entries;
    // A remote dictionary has none either.
    const bool remote = element == xmlName(EXmlName::ResourceDictionary) && attribute(attributes, EXmlName::Source);
    if (rule.kind == ChildRule::eSequence && !remote) {
        if (!rule.sequence.empty()) {
            // One validator serves the entries of the whole sequence, because order and repetition
            // can be judged only by something that sees all the names.
            auto* inOrder = new CSequencedValidation(element);
            for (CKplNameData* n : rule.sequence) entries.push_back({n, inOrder});
            inOrder->setExpectedChildren(entries.data(), int32_t(entries.size()));
            inOrder->setRequired(rule.required);
        }
        if (!rule.children.empty()) {
            auto* any = new CZeroOrMoreValidation(element);
            for (CKplNameData* n : rule.children) entries.push_back({n, any});
        }
    } else if (rule.kind == ChildRule::eOne) {
        // The validator is shared by the listed kinds, so a second child fails even when it is of
        // another kind than the first.
        auto* one = new COneValidation(element, rule.children.front());
        for (CKplNameData* n : rule.children) entries.push_back({n, one});
    } else if (rule.kind == ChildRule::eAlternatives) {
        auto* alternatives =
            new CChoiceFallbackValidation(element, xmlName(EXmlName::Choice), xmlName(EXmlName::Fallback));
        entries.push_back({xmlName(EXmlName::Choice), alternatives});
        entries.push_back({xmlName(EXmlName::Fallback), alternatives});
    } else if (rule.kind == ChildRule::eStops) {
        entries.push_back({xmlName(EXmlName::GradientStop),
                           new CGradientStopsValidation(element, xmlName(EXmlName::GradientStop))});
    }
    // An entry with a validator but no name stands for an element that allows no children. It is
    // not the end of the list, where both fields are null.
    if (entries.empty()) entries.push_back({nullptr, new CZeroValidation(element)});
    entries.push_back({nullptr, nullptr});
    parser->pushChildValidation(element, entries.data());
    return 0;
}

namespace {

// The AlternateContent elements open on this thread, innermost last, each
// with its parser, its depth and whether one of its Choices was taken.
struct OpenAlternatives {
    // The parser is part of the record because a remote dictionary is parsed while the parse of a
    // page is still running on the same thread; each parser has to find its own records.
    const KplXMLParser* parser;
    int32_t depth;
    bool taken;
};
thread_local std::vector<OpenAlternatives> t_alternatives;

OpenAlternatives* innermostAlternatives(const KplXMLParser* parser) {
    // Searched from the back, so nested AlternateContent elements of one parser find the one they
    // stand in.
    for (auto it = t_alternatives.rbegin(); it != t_alternatives.rend(); ++it)
        if (it->parser == parser) return &*it;
    return nullptr;
}

int32_t onAlternateContent(KplXMLParser* parser, CKplNameData*, CKplNameData*, const KplXMLAttributeList&) {
    // Records a failed parse left behind at this depth or deeper are stale.
    const int32_t depth = parser->depth();
    // Just records of the same parser at the end of the list are dropped; the loop stops at one of
    // an outer parser or of an enclosing element.
    while (!t_alternatives.empty() && t_alternatives.back().parser == parser && t_alternatives.back().depth >= depth)
        t_alternatives.pop_back();
    t_alternatives.push_back({parser, depth, false});
    return 0;
}

void onAlternateContentEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    // Removes the innermost record of this parser, which need not be the last one in the list.
    for (auto it = t_alternatives.end(); it != t_alternatives.begin();) {
        --it;
        if (it->parser == parser) {
            t_alternatives.erase(it);
            return;
        }
    }
}

// Whether every prefix of a Requires list names a namespace the parser
// reads (an empty or missing list requires nothing it can check: no).
bool requiresUnderstood(const KplXMLParser* parser, const char* required) {
    if (!required) return false;
    bool any = false;
    for (const char* p = required; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        // The list is split at white space. With trailing white space the last pass finds no
        // prefix and leaves the loop, so the result rests on the prefixes read before.
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
        if (p == start) break;
        CKplNameData* uri = parser->resolvePrefix(CKplNameTable::internName(start, uint32_t(p - start)));
        if (!uri) return false;
        // A parser without a list of understood namespaces accepts every prefix it can resolve.
        // Otherwise the namespace has to be in the list, and one prefix that is not makes the
        // Choice unusable.
        bool known = !parser->understood;
        for (CKplNameData* const* u = parser->understood; u && *u && !known; ++u) known = *u == uri;
        if (!known) return false;
        any = true;
    }
    return any;
}

// The first Choice whose required namespaces are all the flavour's is read
// in the AlternateContent's place; the other Choices and the Fallback are
// then skipped with their content.
int32_t onChoice(KplXMLParser* parser, CKplNameData*, CKplNameData*, const KplXMLAttributeList& attributes) {
    OpenAlternatives* open = innermostAlternatives(parser);
    // The value -1 has the parser skip the element with its content. A Choice is skipped when an
    // earlier one was taken, or when it stands outside an AlternateContent.
    if (!open || open->taken) return -1;
    const char* required = nullptr;
    for (const KplXMLAttribute& a : attributes)
        if (a.localName == xmlName(EXmlName::Requires) && !a.qualified) required = a.value;
    if (!requiresUnderstood(parser, required)) return -1;
    // Set before the content is read, so the Choice and Fallback elements that follow see that the
    // place is filled.
    open->taken = true;
    return 0;
}

int32_t onFallback(KplXMLParser* parser, CKplNameData*, CKplNameData*, const KplXMLAttributeList&) {
    const OpenAlternatives* open = innermostAlternatives(parser);
    // Without an open AlternateContent, or when no Choice fitted, the Fallback is read.
    return open && open->taken ? -1 : 0;
}

}  // namespace

const KplElmFunc* xpsAlternateContentEntries() {
    // A row holds the element, its start handler and its end handler, and a row of nulls closes
    // the table. Choice and Fallback need no end handler, as the record belongs to
    // AlternateContent.
    static const KplElmFunc entries[] = {
        {xmlName(EXmlName::AlternateContent), &onAlternateContent, &onAlternateContentEnd, nullptr},
        {xmlName(EXmlName::Choice), &onChoice, nullptr, nullptr},
        {xmlName(EXmlName::Fallback), &onFallback, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr}};
    return entries;
}

const KplElmFunc* xpsPageMarkupEntries() {
    // An element missing here has no handler, so a new one needs a row as well as a place in
    // childRules. Start and end handlers work in pairs: a start that sets a target or opens
    // something relies on the end handler in the same row to undo it. Rows without an end handler
    // finish their work at the start tag.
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
        {xmlName(EXmlName::Glyphs), &onGlyphs, &onGlyphsEnd, nullptr},
        {xmlName(EXmlName::Glyphs_Fill), &onGlyphsProperty, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Glyphs_RenderTransform), &onGlyphsProperty, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Glyphs_Clip), &onGlyphsProperty, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::Glyphs_OpacityMask), &onGlyphsProperty, &onPropertyEnd, nullptr},
        {xmlName(EXmlName::ImageBrush), &onImageBrush, &onBrushEnd, nullptr},
        {xmlName(EXmlName::ImageBrush_Transform), &onBrushTransform, &onBrushTransformEnd, nullptr},
        {xmlName(EXmlName::LinearGradientBrush), &onLinearGradientBrush, &onBrushEnd, nullptr},
        {xmlName(EXmlName::LinearGradientBrush_Transform), &onBrushTransform, &onBrushTransformEnd, nullptr},
        {xmlName(EXmlName::LinearGradientBrush_GradientStops), &onGradientStops, &onGradientStopsEnd, nullptr},
        {xmlName(EXmlName::RadialGradientBrush), &onRadialGradientBrush, &onBrushEnd, nullptr},
        {xmlName(EXmlName::RadialGradientBrush_Transform), &onBrushTransform, &onBrushTransformEnd, nullptr},
        {xmlName(EXmlName::RadialGradientBrush_GradientStops), &onGradientStops, &onGradientStopsEnd, nullptr},
        {xmlName(EXmlName::GradientStop), &onGradientStop, nullptr, nullptr},
        {xmlName(EXmlName::VisualBrush), &onVisualBrush, &onVisualBrushEnd, nullptr},
        {xmlName(EXmlName::VisualBrush_Transform), &onVisualBrushTransform, &onBrushTransformEnd, nullptr},
        {xmlName(EXmlName::VisualBrush_Visual), &onVisualBrushVisual, &onVisualBrushVisualEnd, nullptr},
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
