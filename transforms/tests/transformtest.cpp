/*
 * Builds small DOM trees, fonts, images and annotations for the tests and runs a recording
 * transform over them. Everything hangs on one root object, which serves both as class factory and
 * as session. A test transform is made, configured, initialised and then walked, in that order.
 * During the walk the overridden hooks call the common implementation, and most of them record the
 * visit or let a callback swap the result. Node hooks record their name before the common code
 * runs and brush hooks after it, which decides how nested content is ordered in the record.
 */
#include "transformtest.h"

#include "domcatalog.h"
#include "domcolor.h"
#include "domimage.h"
#include "kplstring.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "objectstore.h"
#include "pdfobjects.h"

namespace TulnOrvo::test {

using namespace KPL;

// The object is created on the first call and then kept in a function-local static, so tests in
// any order, and in any source file, get the same one.
const shared_ptr<ITulnOrvo>& root() {
    static const shared_ptr<ITulnOrvo> r = ITulnOrvo::create("", "", {});
    return r;
}

// Hands out a raw pointer without ownership. It stays valid because the static in root() keeps its
// reference until the program ends.
IKPLClassFactory* f() { return root().get(); }

// If fn returns normally, the result keeps code 0 and empty strings, so a test can tell success
// from failure by the code. Only IKPLError is caught; another exception type passes through to the
// test framework.
CCaught caught(const std::function<void()>& fn) {
    CCaught c;
    try {
        fn();
    } catch (const IKPLError& e) {
        c.code = e.getErrorCode();
        // The converted string is a temporary, but its characters are copied into c.text before
        // the statement ends, so no pointer into it is kept.
        c.text = toUTF8SysString(e.getParameter(0)).c_str();
        c.place = e.getPlace();
    }
    return c;
}

shared_ptr<IDOMColorSpace> rgb() { return IDOMColorSpaceDeviceRGB::create(f()); }

// The space is always DeviceRGB, so the list should hold three components. The count is not
// checked here, and the values go on in list order.
shared_ptr<IDOMColor> colour(std::initializer_list<float> values, float alpha) {
    CKPLVector<float> v;
    for (float x : values) v.push_back(x);
    return IDOMColor::createFromVector(f(), rgb(), alpha, v);
}

shared_ptr<IDOMBrush> solid(std::initializer_list<float> values) {
    return IDOMSolidColorBrush::create(f(), colour(values), 1.0f);
}

shared_ptr<IDOMBrush> nullBrush() { return IDOMNullBrush::create(f()); }

shared_ptr<IDOMPathGeometry> rect(double x, double y, double w, double h) {
    return IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(x, y, w, h), true, CTransformMatrix<double>());
}

// Stroke and mask are set only when given, so a path made without them never has these properties
// touched. The geometry gets an identity matrix and the node has no clip.
shared_ptr<IDOMPathNode> path(const shared_ptr<IDOMBrush>& fill, const RectTmpl<double>& r,
                              const shared_ptr<IDOMBrush>& stroke, const shared_ptr<IDOMBrush>& mask) {
    shared_ptr<IDOMPathNode> p =
        IDOMPathNode::createFilled(f(), rect(r.x, r.y, r.width, r.height), fill, {}, nullptr, 1.0f, 1, 0);
    if (stroke) p->setStroke(stroke);
    if (mask) p->setOpacityMask(mask);
    return p;
}

// Children are appended in list order, the order in which kids() reads them back. The group has no
// clip, so a state entered through it changes only by the matrix m.
shared_ptr<IDOMGroup> group(std::initializer_list<shared_ptr<IDOMNode>> children, const CTransformMatrix<double>& m) {
    shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), m, nullptr);
    for (const auto& c : children) g->appendChild(c);
    return g;
}

shared_ptr<IDOMFixedPage> page(std::initializer_list<shared_ptr<IDOMNode>> children, double w, double h) {
    shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), w, h);
    for (const auto& c : children) p->appendChild(c);
    return p;
}

shared_ptr<IDOMVisualRoot> visualRoot(std::initializer_list<shared_ptr<IDOMNode>> children) {
    shared_ptr<IDOMVisualRoot> v = createInstance<IDOMVisualRoot>(f());
    for (const auto& c : children) v->appendChild(c);
    return v;
}

// The box is 0 x 0 and the matrix the identity, so a test that depends on the bounds of a form has
// to build its own.
shared_ptr<IDOMForm> form(std::initializer_list<shared_ptr<IDOMNode>> children) {
    shared_ptr<IDOMForm> fm = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 0, 0), nullptr);
    for (const auto& c : children) fm->appendChild(c);
    return fm;
}

// With the default null font the node still has its text, size and fill, which is enough for tests
// that only look at the brush or at the hook being reached.
shared_ptr<IDOMGlyphs> glyphs(const shared_ptr<IDOMBrush>& fill, const shared_ptr<IDOMFont>& font) {
    IDOMGlyphs::Data d;
    d.emSize = 12;
    d.unicodeString = u"A";
    d.fill = fill;
    d.font = font;
    return createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, &d);
}

namespace {

// The first stop lies at offset 0 and every later one at 1. Two colours therefore span the whole
// gradient, while a third would share offset 1 with the second.
CDOMGradientStops stopsOf(std::initializer_list<shared_ptr<IDOMColor>> colours) {
    CDOMGradientStops stops;
    double offset = 0;
    for (const auto& c : colours) {
        stops.push_back(IDOMGradientStop::create(f(), c, offset));
        offset = 1;
    }
    return stops;
}

// getName() returns a reference, so the name is stored in the library's own string type and lives
// as long as this object; a string converted on the fly would be gone by the time the caller read
// it.
class CName : public IDOMGlyphName {
public:
    explicit CName(std::string n) : m_name(n.c_str()) {}
    const KPLSysString& getName() const override { return m_name; }

private:
    KPLSysString m_name;
};

}  // namespace

shared_ptr<IDOMLinearGradientBrush> linear(std::initializer_list<shared_ptr<IDOMColor>> stops) {
    shared_ptr<IDOMLinearGradientBrush> b = createInstance<IDOMLinearGradientBrush>(f());
    b->setStops(stopsOf(stops));
    return b;
}

shared_ptr<IDOMRadialGradientBrush> radial(std::initializer_list<shared_ptr<IDOMColor>> stops) {
    shared_ptr<IDOMRadialGradientBrush> b = createInstance<IDOMRadialGradientBrush>(f());
    b->setStops(stopsOf(stops));
    return b;
}

// Viewbox and viewport are the same 10 x 10 square, so the mapping between them has scale 10 / 10
// = 1 and offset 0. Being untiled, the brush still limits the clip to that square.
shared_ptr<IDOMVisualBrush> visualBrush(const shared_ptr<IDOMNode>& visual) {
    return IDOMVisualBrush::create(f(), visual, RectTmpl<double>(0, 0, 10, 10), RectTmpl<double>(0, 0, 10, 10), {},
                                   1.0f, eDOMTileNone);
}

// The paint type and the colour belong together: type 2 is an uncoloured pattern, which takes its
// colour from c, while the defaults of type 1 and null leave the colours to the content.
shared_ptr<IDOMTilingPatternBrush> tiling(const shared_ptr<IDOMNode>& visual, uint8_t paintType,
                                          const shared_ptr<IDOMColor>& c) {
    return IDOMTilingPatternBrush::create(f(), visual, RectTmpl<double>(0, 0, 10, 10), paintType, c, 10, 10, 1, {});
}

shared_ptr<IDOMType3Font> type3Font(std::initializer_list<shared_ptr<IDOMNode>> procedures) {
    // The font record needs a dictionary even though the glyphs are added by hand further down. It
    // holds only the font name.
    shared_ptr<TulnOrvo::IPDFDictionary> d = TulnOrvo::IPDFDictionary::create(f(), 4);
    d->put("FontName", TulnOrvo::IPDFName::create(f(), "Test3"));
    IDOMType3Font::Data record;
    record.fontDictionary = d;
    record.tempStore = root()->getTempStore();
    record.factory = f();
    shared_ptr<IDOMType3Font> font = createInstance<IDOMType3Font>(f(), DOMClassID::CDOMType3Font, &record);
    // Numbering starts at 1 and the names follow it: two procedures give glyph 1 as "g1" and glyph
    // 2 as "g2". Index 0 is left without a glyph.
    uint16_t id = 1;
    for (const auto& content : procedures) {
        IDOMGlyph::Data g;
        g.glyphIndex = id;
        g.advance = 0.5;
        g.glyphName = makeObject<CName>("g" + std::to_string(id));
        shared_ptr<IDOMGlyph> glyph = IDOMGlyph::create(f(), g);
        glyph->appendChild(content);
        font->addGlyph(glyph);
        ++id;
    }
    return font;
}

// The rows are passed on without their lengths, so each must hold at least a full scan line: 3 RGB
// pixels of 8 bits need 3 * 3 = 9 bytes. The number of rows should equal the height, which is not
// checked here either.
shared_ptr<IDOMImage> rawImage(const shared_ptr<IDOMColorSpace>& space, uint32_t width, uint32_t height, uint8_t bpc,
                               const std::vector<std::vector<uint8_t>>& rows, int32_t extra, double res) {
    shared_ptr<IImageFrameWriter> writer;
    // One call yields both objects: the image as the return value and, through the reference
    // parameter, the writer that fills it. The session is the shared root object seen through its
    // ISession interface.
    shared_ptr<IDOMImage> img = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer, space, width, height,
                                                     bpc, res, res, extra, nullptr, nullptr);
    for (const auto& row : rows) writer->writeScanLine(row.data());
    // Comes after the last row and before the image is handed out, so that callers get an image
    // whose data is complete.
    writer->flush();
    return img;
}

// Each row is a black pixel (0) followed by a white one (255).
shared_ptr<IDOMImage> image() { return rawImage(IDOMColorSpaceDeviceGray::create(f()), 2, 2, 8, {{0, 255}, {0, 255}}); }

// Builds the annotation from its PDF form: a dictionary with Subtype and Rect becomes the root of
// a new store, and the annotation is then read from that store. The object number is the caller's
// choice, with generation 0, so that two annotations can be told apart.
shared_ptr<IAnnotation> squareAnnotation(int32_t object) {
    shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f(), 0);
    d->put("Subtype", IPDFName::create(f(), "Square"));
    auto r = IPDFArray::create(0, false);
    // A PDF rectangle lists two corners and not a size, so these numbers span 40 x 40 units.
    for (int v : {10, 10, 50, 50}) r->append(IPDFInteger::create(v));
    d->put("Rect", r);
    // Object stores of their own file identity, apart from any test's.
    auto store = makeObject<CObjectStore>(f(), uint64_t(9));
    shared_ptr<IPDFReference> ref = IPDFReference::create(PDFReferenceId{object, 0});
    // The reference is reserved first and then bound to the dictionary, so the store knows the
    // number when the root is set.
    store->reserveReference(ref);
    store->setRoot(d, ref);
    auto catalog = createInstance<IDOMCatalog>(f(), DOMClassID::CDOMCatalog);
    return IAnnotation::createFromStore(root(), catalog, store, PDFRect{0, 0, 200, 200}, 1);
}

// Gives a snapshot of the direct children only. The vector holds its own references, so a test may
// change the tree while going through it. A node without children gives an empty vector; the node
// itself must not be null.
std::vector<shared_ptr<IDOMNode>> kids(const shared_ptr<IDOMNode>& node) {
    std::vector<shared_ptr<IDOMNode>> v;
    for (shared_ptr<IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) v.push_back(c);
    return v;
}

shared_ptr<IProgressMonitor> monitor(const shared_ptr<IProgressTick>& tick, const shared_ptr<IAbort>& abort) {
    return IProgressMonitor::createWithContext(tick, abort);
}

// --- The test transform -------------------------------------------------------------

shared_ptr<CTestTransform> CTestTransform::make(const char* kind) {
    shared_ptr<CTestTransform> t = makeObject<CTestTransform>();
    // The seed is set here, before any initialisation, so two transforms that should count as
    // different kinds can be made by passing different strings.
    t->identitySeed = transformIdentitySeed(kind);
    return t;
}

shared_ptr<CTestTransform> testTransform(const std::function<void(CTestTransform&)>& configure) {
    shared_ptr<CTestTransform> t = CTestTransform::make();
    // An empty std::function throws when called, so the default argument has to be tested for
    // first.
    if (configure) configure(*t);
    t->initialise();
    return t;
}

// Collects the two outputs of transform(). Both start from a known value, null and false, so a
// test can see whether the transform wrote them.
CWalked walk(ITransform& t, const shared_ptr<IDOMNode>& node, bool walkChildren, const CTransformState& state) {
    CWalked w;
    t.transform(w.result, node, &w.changed, walkChildren, state);
    return w;
}

// The callback gets what the common code produced and not the space passed in. Nothing is added to
// calls, so colour work does not clutter the order of hooks a test compares.
void CTestTransform::transformColorSpace(shared_ptr<IDOMColorSpace>& out, const shared_ptr<IDOMColorSpace>& space,
                                         const CTransformState& state) {
    Base::transformColorSpace(out, space, state);
    if (onColorSpace) out = onColorSpace(out);
}

void CTestTransform::transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                                    const CTransformState& state) {
    Base::transformColor(out, color, state);
    if (onColor) out = onColor(out);
}

void CTestTransform::transformImageUncached(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                            const CTransformState& state) {
    // Name and state are recorded together and before the common code, so the visit is on record
    // even if that code throws.
    calls.push_back("ImageUncached");
    imageStates.push_back(state);
    Base::transformImageUncached(out, image, state);
    if (onImage) out = onImage(out);
}

// The name is recorded before the common code walks the children, so parents come before their
// content: a group holding a path gives "Group", then "PathNode". The same text is the key into
// onNode, and the replacement runs last, when the children are done.
#define TEST_NODE_HOOK(Name, Type)                                                                               \
    void CTestTransform::transform##Name(shared_ptr<IDOMNode>& out, const shared_ptr<Type>& n, bool* changed,     \
                                         bool walk, const CTransformState& state) {                               \
        calls.push_back(#Name);                                                                                   \
        Base::transform##Name(out, n, changed, walk, state);                                                     \
        replaced(#Name, out, changed);                                                                            \
    }
// These are the kinds whose hooks take the walk flag. The glyphs, glyph and path hooks have no
// such parameter and are written out by hand below.
TEST_NODE_HOOK(FixedPage, IDOMFixedPage)
TEST_NODE_HOOK(Group, IDOMGroup)
TEST_NODE_HOOK(CharPathGroup, IDOMCharPathGroup)
TEST_NODE_HOOK(TransparencyGroup, IDOMTransparencyGroup)
TEST_NODE_HOOK(Canvas, IDOMCanvas)
TEST_NODE_HOOK(VisualRoot, IDOMVisualRoot)
TEST_NODE_HOOK(Form, IDOMForm)
TEST_NODE_HOOK(FormInstance, IDOMFormInstance)
#undef TEST_NODE_HOOK

void CTestTransform::transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& n, bool* changed,
                                     const CTransformState& state) {
    calls.push_back("Glyphs");
    Base::transformGlyphs(out, n, changed, state);
    replaced("Glyphs", out, changed);
}

// Unlike the node hooks, this one cannot replace the font. The callback gets only the index
// pointer, after the common code has used it, and so can read or overwrite the index the caller
// will see.
void CTestTransform::transformType3Font(shared_ptr<IDOMFont>& out, const shared_ptr<IDOMType3Font>& font,
                                        int32_t* fontIndex, const CTransformState& state) {
    calls.push_back("Type3Font");
    Base::transformType3Font(out, font, fontIndex, state);
    if (onType3) onType3(fontIndex);
}

void CTestTransform::transformGlyph(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyph>& n, bool* changed,
                                    const CTransformState& state) {
    calls.push_back("Glyph");
    Base::transformGlyph(out, n, changed, state);
    replaced("Glyph", out, changed);
}

void CTestTransform::transformPathNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMPathNode>& n, bool* changed,
                                       const CTransformState& state) {
    calls.push_back("PathNode");
    Base::transformPathNode(out, n, changed, state);
    replaced("PathNode", out, changed);
}

// Without an entry for the name, both the result and the changed flag stay as the common code left
// them. With one, the callback's return value becomes the result, and the callback must set the
// flag itself, since nothing here compares the old node with the new.
void CTestTransform::replaced(const char* name, shared_ptr<IDOMNode>& out, bool* changed) {
    auto it = onNode.find(name);
    if (it != onNode.end()) out = it->second(out, changed);
}

// Adds one name and one state per brush hook. calls also holds node names, so the nth brush state
// belongs to the nth name added here and not to calls[n].
void CTestTransform::brushDone(const char* name, shared_ptr<IDOMBrush>& out, const CTransformState& state) {
    calls.push_back(name);
    brushStates.push_back(state);
    if (onBrush) out = onBrush(out);
}

// Here the common code runs first, the reverse of the node hooks. A brush reached from inside
// another is therefore listed before the one that holds it, and a brush whose processing throws is
// not listed at all.
#define TEST_BRUSH_HOOK(Name, Type)                                                                              \
    void CTestTransform::transform##Name(shared_ptr<IDOMBrush>& out, const shared_ptr<Type>& b,                   \
                                         const CTransformState& state) {                                          \
        Base::transform##Name(out, b, state);                                                                     \
        brushDone(#Name, out, state);                                                                             \
    }
TEST_BRUSH_HOOK(SolidColorBrush, IDOMSolidColorBrush)
TEST_BRUSH_HOOK(LinearGradientBrush, IDOMLinearGradientBrush)
TEST_BRUSH_HOOK(RadialGradientBrush, IDOMRadialGradientBrush)
TEST_BRUSH_HOOK(VisualBrush, IDOMVisualBrush)
TEST_BRUSH_HOOK(ImageBrush, IDOMImageBrush)
TEST_BRUSH_HOOK(TilingPatternBrush, IDOMTilingPatternBrush)
TEST_BRUSH_HOOK(ShadingPatternBrush, IDOMShadingPatternBrush)
TEST_BRUSH_HOOK(SoftMaskBrush, IDOMSoftMaskBrush)
TEST_BRUSH_HOOK(MaskedBrush, IDOMMaskedBrush)
TEST_BRUSH_HOOK(NullBrush, IDOMNullBrush)
#undef TEST_BRUSH_HOOK

// The gradient kinds pass through here: recorded, not replaced.
void CTestTransform::transformGradientBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMGradientBrush>& b,
                                            const CTransformState& state) {
    // Recorded before the common code and without a state, so a linear gradient adds two names to
    // calls but only one entry to brushStates.
    calls.push_back("GradientBrush");
    Base::transformGradientBrush(out, b, state);
}

}  // namespace TulnOrvo::test
