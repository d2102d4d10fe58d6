// The transparency checks over brushes and nodes. Images and some brushes are
// doubles here; the nodes, colours and the other brushes are the DOM's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "checktransparency.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domnodesingle.h"
#include "dompath.h"
#include "domstructure.h"
#include "domstructureimpl.h"
#include "kplerror.h"
#include "kplstreamclasses.h"

namespace KPL {
namespace {

// Fills in the general object members for the doubles below, so each one adds just its own
// interface. Initialising and cloning are refused, and the doubles share one class ID, so that ID
// cannot tell them apart.
template <class I>
class CObject : public I {
public:
    CClassID getClassID() const override { return CClassID(0x54524e53, 1, 2, 3); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
};

// A frame that only describes itself.
class CFrame : public CObject<IImageFrame> {
public:
    // The depth and the extra channel type are the values the tests vary; the size and resolution
    // are fixed.
    CFrame(uint8_t bpc, int32_t extra, shared_ptr<IDOMColorSpace> space)
        : m_bpc(bpc), m_extra(extra), m_space(std::move(space)) {}
    uint32_t getWidth() const override { return 1; }
    uint32_t getHeight() const override { return 1; }
    uint8_t getBPC() const override { return m_bpc; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override { return m_extra; }
    double getXResolution() const override { return 96; }
    double getYResolution() const override { return 96; }
    uint32_t getRawBytesPerRow() const override { return 1; }
    // Leaves the caller's row untouched, as there are no samples: an answer has to come from the
    // frame's description.
    void readScanLine(uint8_t*, uint64_t) override {}
    uint8_t m_bpc;
    int32_t m_extra;
    shared_ptr<IDOMColorSpace> m_space;
};

// Makes a new frame from its stored values at each request and counts the requests, so a test can
// see how often the checks ask.
class CImage : public CObject<IDOMImage> {
public:
    CImage(uint8_t bpc, int32_t extra, shared_ptr<IDOMColorSpace> space)
        : m_bpc(bpc), m_extra(extra), m_space(std::move(space)) {}
    shared_ptr<IImageFrame> getImageFrame(IKPLClassFactory* factory) override {
        // The checks have to pass on the factory they were given.
        EXPECT_NE(factory, nullptr);
        ++framesMade;
        return makeObject<CFrame>(m_bpc, m_extra, m_space);
    }
    // No decoder or encoder is offered, so getImageFrame is the one way to learn about this image.
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory*, const shared_ptr<IDOMImageProperties>&) override {
        return nullptr;
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>&, const shared_ptr<IOutputStream>&,
                                                 const shared_ptr<IDOMImageProperties>&) override {
        return nullptr;
    }
    shared_ptr<IDOMImageProperties> getImageProperties() override { return nullptr; }
    int32_t getImageType() const override { return 0; }
    bool isRawImage() const override { return false; }
    shared_ptr<IInputStream> getStream() const override { return nullptr; }
    void setStream(const shared_ptr<IInputStream>&) override {}
    uint64_t getStreamLength() const override { return 0; }
    const KPLSysString& getName() const override { return m_name; }
    void setName(const KPLSysString&) override {}
    bool computeHash(uint64_t& h) override {
        h = 1;
        return true;
    }
    // Public so that a test holding the concrete type can read it after the check.
    int framesMade = 0;
    uint8_t m_bpc;
    int32_t m_extra;
    shared_ptr<IDOMColorSpace> m_space;
    KPLSysString m_name;
};

// An image brush (type 3) or a masked brush (type 4).
class CImageBrush : public CObject<IDOMMaskedBrush> {
public:
    // The type is passed in, so one class can act as either kind. The sub-brush may be null for
    // type 3; for type 4 a null one makes getSubBrush raise an error.
    CImageBrush(int32_t type, shared_ptr<IDOMImage> image, shared_ptr<IDOMBrush> sub, float opacity = 1.0f)
        : m_type(type), m_image(std::move(image)), m_sub(std::move(sub)), m_opacity(opacity) {}
    int32_t getBrushType() const override { return m_type; }
    float getOpacity() const override { return m_opacity; }
    void setOpacity(float) override {}
    const CDOMBrushMatrix& getBrushTransform() const override { return m_transform; }
    void setBrushTransform(const CDOMBrushMatrix&) override {}
    // Raises an error instead of returning null, which lets a test see whether the checks asked
    // for the sub-brush at all and whether the error reaches the caller unchanged.
    shared_ptr<IDOMBrush> getSubBrush() const override {
        if (!m_sub) throwKPLErrorWithMessage(KPL_ERR_BAD_BRUSH, "dom\\dombrush", 1, "Masked brush has no sub-brush");
        return m_sub;
    }
    void setSubBrush(const shared_ptr<IDOMBrush>& b) override { m_sub = b; }
    int32_t getTileMode() const override { return 0; }
    void setTileMode(int32_t) override {}
    int32_t getViewboxUnits() const override { return 0; }
    void setViewboxUnits(int32_t) override {}
    int32_t getViewportUnits() const override { return 0; }
    void setViewportUnits(int32_t) override {}
    const RectTmpl<double>& getViewbox() const override { return m_box; }
    void setViewbox(const RectTmpl<double>&) override {}
    const RectTmpl<double>& getViewport() const override { return m_box; }
    void setViewport(const RectTmpl<double>&) override {}
    shared_ptr<IDOMICCProfile> getColorProfile() const override { return nullptr; }
    void setColorProfile(const shared_ptr<IDOMICCProfile>&) override {}
    shared_ptr<IDOMImage> getImageSource() const override { return m_image; }
    void setImageSource(const shared_ptr<IDOMImage>&) override {}
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> getAlternates() const override { return {}; }
    void setAlternates(const CKPLVector<shared_ptr<IDOMPDFAlternateImage>>&) override {}
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override { return nullptr; }
    void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>&) override {}
    shared_ptr<TulnOrvo::IPDFDictionary> getImageDictionary() const override { return nullptr; }
    void setImageDictionary(const shared_ptr<TulnOrvo::IPDFDictionary>&) override {}
    // The equivalent and simplified brushes are all null, so the checks must decide from the type,
    // opacity, image and sub-brush.
    shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory*) override { return nullptr; }
    shared_ptr<IDOMVisualBrush> getEquivalentVisualBrush(IKPLClassFactory*) override { return nullptr; }
    bool hasSoftMask(IKPLClassFactory*) override { return false; }
    shared_ptr<IDOMBrush> getEquivalentVisualBrushForArea(IKPLClassFactory*, const RectTmpl<double>&) override {
        return nullptr;
    }
    shared_ptr<IDOMBrush> getSimplifiedBrush(IKPLClassFactory*) override { return nullptr; }
    int32_t m_type;
    shared_ptr<IDOMImage> m_image;
    shared_ptr<IDOMBrush> m_sub;
    float m_opacity;
    CDOMBrushMatrix m_transform;
    RectTmpl<double> m_box;
};

// Visual (5), soft-mask (6), shading (8 to 11) and unknown kinds: a type, an
// opacity and perhaps a visual.
class CContentBrush : public CObject<IDOMVisualBrush> {
public:
    // Kinds that the tests judge without content, such as soft masks and shadings, are given a
    // null visual.
    CContentBrush(int32_t type, shared_ptr<IDOMNode> visual, float opacity = 1.0f)
        : m_type(type), m_visual(std::move(visual)), m_opacity(opacity) {}
    int32_t getBrushType() const override { return m_type; }
    float getOpacity() const override { return m_opacity; }
    void setOpacity(float) override {}
    const CDOMBrushMatrix& getBrushTransform() const override { return m_transform; }
    void setBrushTransform(const CDOMBrushMatrix&) override {}
    shared_ptr<IDOMNode> getVisual() const override { return m_visual; }
    void setVisual(const shared_ptr<IDOMNode>& v) override { m_visual = v; }
    int32_t getTileMode() const override { return 0; }
    void setTileMode(int32_t) override {}
    int32_t getViewboxUnits() const override { return 0; }
    void setViewboxUnits(int32_t) override {}
    int32_t getViewportUnits() const override { return 0; }
    void setViewportUnits(int32_t) override {}
    const RectTmpl<double>& getViewbox() const override { return m_box; }
    void setViewbox(const RectTmpl<double>&) override {}
    const RectTmpl<double>& getViewport() const override { return m_box; }
    void setViewport(const RectTmpl<double>&) override {}
    shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory*) override { return nullptr; }
    shared_ptr<IDOMVisualBrush> getEquivalentUnflippedBrush(IKPLClassFactory*) override { return nullptr; }
    int32_t m_type;
    // A counted reference. A test that makes the content refer back to the brush has to reset it,
    // or neither would ever be released.
    shared_ptr<IDOMNode> m_visual;
    float m_opacity;
    CDOMBrushMatrix m_transform;
    RectTmpl<double> m_box;
};

// The attributes of path nodes (12) and glyph runs (10) the checks read.
struct Paint {
    // The defaults describe an opaque node: full opacity, blend mode 1 and no brushes. A plain
    // Paint() is therefore the opaque leaf used throughout, and each test changes just the
    // attribute it is about.
    float opacity = 1.0f;
    // Mode 1 is the one that adds no transparency; the tests use 2, 3, 4 and 5 as modes that do.
    int32_t blendMode = 1;
    shared_ptr<IDOMBrush> fill, stroke, mask;
    // Returns the object itself so that calls can be chained on a temporary, as in
    // Paint().at(0.5f).blend(2). The result is copied into the by-value parameter of path() or
    // glyphs() before the temporary ends.
    Paint& at(float o) {
        opacity = o;
        return *this;
    }
    Paint& blend(int32_t b) {
        blendMode = b;
        return *this;
    }
    Paint& filled(shared_ptr<IDOMBrush> b) {
        fill = std::move(b);
        return *this;
    }
    Paint& stroked(shared_ptr<IDOMBrush> b) {
        stroke = std::move(b);
        return *this;
    }
    Paint& masked(shared_ptr<IDOMBrush> b) {
        mask = std::move(b);
        return *this;
    }
};

// Real path nodes and glyph runs with the paint given (made in the test's factory).
IKPLClassFactory* g_factory = nullptr;

// Uses g_factory, which is set only while a TransparencyTest exists, so it must be called from
// inside such a test.
shared_ptr<IDOMNode> path(Paint p) {
    IDOMPathNode::Data d;
    d.opacity = p.opacity;
    d.blendMode = p.blendMode;
    d.fill = p.fill;
    d.stroke = p.stroke;
    d.opacityMask = p.mask;
    shared_ptr<IDOMPathNode> n = createInstance<IDOMPathNode>(g_factory, &d);
    EXPECT_TRUE(n);
    return n;
}
// Takes the fill and the mask but not the stroke: Paint::stroked() has no effect on a glyph run.
shared_ptr<IDOMNode> glyphs(Paint p) {
    IDOMGlyphs::Data d;
    d.opacity = p.opacity;
    d.blendMode = p.blendMode;
    d.fill = p.fill;
    d.opacityMask = p.mask;
    shared_ptr<IDOMGlyphs> n = createInstance<IDOMGlyphs>(g_factory, DOMClassID::CDOMGlyphs, &d);
    EXPECT_TRUE(n);
    return n;
}

// Gives each test a fresh factory with the stream and DOM classes registered, helpers that build
// brushes and nodes with it, and a list of the warnings raised meanwhile.
class TransparencyTest : public ::testing::Test {
protected:
    TransparencyTest() {
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
        // Borrowed from m_factory, for the free functions path() and glyphs(), which have no
        // access to the fixture.
        g_factory = m_factory.get();
        setWarningCallback(&TransparencyTest::onWarning, this);
    }
    ~TransparencyTest() override {
        // The callback was given this object as its user pointer, so it has to be removed before
        // m_warnings is destroyed.
        setWarningCallback(nullptr, nullptr);
        g_factory = nullptr;
    }

    // Static because the library takes a plain function; the user pointer leads back to the
    // fixture. The tests compare the joined form, function name, colon, space and message.
    static int onWarning(void* user, const char* function, const char* message) {
        static_cast<TransparencyTest*>(user)->m_warnings.push_back(std::string(function) + ": " + message);
        return 0;
    }

    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    // Transparency can come from two places, the alpha of the colour and the opacity of the brush,
    // and the tests vary them separately.
    shared_ptr<IDOMBrush> solid(float alpha, float opacity = 1.0f) const {
        return IDOMSolidColorBrush::create(f(), IDOMColor::createWith3Components(f(), rgb(), alpha, 1, 0, 0), opacity);
    }
    shared_ptr<IDOMBrush> opaque() const { return solid(1.0f); }
    // Builds one stop for each alpha, 0.5 apart: two alphas give stops at 0 and 0.5. The colour
    // stays the same, so the alphas alone can change the answer.
    shared_ptr<IDOMBrush> linear(std::initializer_list<float> alphas) const {
        auto g = createInstance<IDOMLinearGradientBrush>(f());
        IDOMLinearGradientBrush::Data d;
        float offset = 0;
        for (float a : alphas) {
            d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), rgb(), a, 0, 0, 1),
                                                       offset));
            offset += 0.5f;
        }
        g->init(d);
        return g;
    }
    // Puts the stops all at offset 0, since these tests depend on their alphas and not on their
    // positions.
    shared_ptr<IDOMBrush> radial(std::initializer_list<float> alphas) const {
        auto g = createInstance<IDOMRadialGradientBrush>(f());
        IDOMRadialGradientBrush::Data d;
        for (float a : alphas)
            d.stops.push_back(
                IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), rgb(), a, 0, 0, 1), 0.0));
        g->init(d);
        return g;
    }
    // The tests use extra channel 1 for alpha and 2 for premultiplied alpha, which both count as
    // transparency, 3 for a mask channel, which does not, and 0 for none. The depth matters when
    // the image serves as a mask: 1 bit is a stencil, 8 bits can hold values in between.
    shared_ptr<CImage> image(uint8_t bpc, int32_t extra) const { return makeObject<CImage>(bpc, extra, rgb()); }
    // Such a group counts as transparent by its mere presence, even when it is empty, opaque and
    // in blend mode 1.
    shared_ptr<IDOMTransparencyGroup> group(bool knockout = false, float opacity = 1.0f,
                                            shared_ptr<IDOMBrush> mask = nullptr, int32_t blend = 1) const {
        return IDOMTransparencyGroup::create(f(), {}, nullptr, opacity, mask, blend, nullptr, false, knockout);
    }
    // With the property set to the integer 1 the group is judged by its content. The value
    // matters: NodeTable shows that 2 leaves it an ordinary transparency group.
    shared_ptr<IDOMTransparencyGroup> pageGroup(bool knockout = false) const {
        auto g = group(knockout);
        g->setProperty(DOMNames::IsPageGroup, PValue(int32_t(1)));
        return g;
    }
    // The children keep the order of the list, so a test can place the transparent one behind
    // opaque ones and make the check walk that far.
    shared_ptr<IDOMNode> visualRoot(std::initializer_list<shared_ptr<IDOMNode>> children) const {
        auto root = createInstance<IDOMVisualRoot>(f());
        for (const auto& c : children) root->appendChild(c);
        return root;
    }
    shared_ptr<IDOMCanvas> canvas(float opacity) const {
        auto c = createInstance<IDOMCanvas>(f());
        IDOMCanvas::Data d;
        d.opacity = opacity;
        c->init(d);
        return c;
    }

    // The flag says whether the brush is painted inside a knockout group; it can turn the answer
    // for a brush that is wholly invisible.
    bool brush(const shared_ptr<IDOMBrush>& b, bool knockout = false) {
        return checkBrushForTransparency(f(), b, knockout);
    }
    bool node(const shared_ptr<IDOMNode>& n, bool knockout = false) {
        return checkNodeForTransparency(f(), n, knockout);
    }

    // Initialised before the constructor body registers classes in it. It is also declared ahead
    // of m_keep, so the nodes held there are released before this reference to the factory.
    shared_ptr<IKPLClassFactory> m_factory = createClassFactory();
    std::vector<std::string> m_warnings;
    shared_ptr<IDOMNode> m_keep;  // the parent of a visual that is not a root
};

// With a line of 0 or more, the error must be raised there by the checks.
void expectError(const std::function<void()>& fn, int code, const char* text = nullptr, int line = -1) {
    // Reaching the statement after the call means that nothing was raised, which is itself a
    // failure.
    try {
        fn();
        ADD_FAILURE() << "no error raised";
        return;
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), code);
        // The message text travels as the error's first parameter.
        if (text) {
            EXPECT_EQ(toUTF8SysString(e.getParameter(0)), text);
        }
        // Left out for errors raised by a double, which carry a place of their own, such as the
        // one from CImageBrush.
        if (line >= 0) {
            EXPECT_STREQ(e.getPlace(), "common\\support\\checktransparency");
            EXPECT_EQ(e.getLine(), line);
        }
    }
}

// A masked brush that answers no sub-brush instead of failing.
class CNoSubBrush : public CImageBrush {
public:
    using CImageBrush::CImageBrush;
    // The base class would raise its own error first, and the checks' own test for a missing
    // sub-brush would never be reached.
    shared_ptr<IDOMBrush> getSubBrush() const override { return nullptr; }
};

// A node whose type number says form instance but which is none.
class CNotAFormInstance : public CDOMRefNode {
public:
    // The number alone would send the check down the form instance branch, where the object has to
    // prove to be one.
    int32_t getNodeType() const override { return eDOMFormInstanceNode; }
};

// A brush at alpha 0 or opacity 0 leaves no mark outside a knockout group and counts as opaque
// there. Inside one it replaces what earlier elements painted, so it counts as transparent. Values
// between 0 and 1 count in both places, and so does a gradient with a single stop below 1.
TEST_F(TransparencyTest, BrushTable) {
    struct Case {
        const char* what;
        // A function rather than a finished brush: each of the two checks gets a new object, so
        // nothing left over from the first can affect the second.
        std::function<shared_ptr<IDOMBrush>()> make;
        bool outside, inside;  // the answer outside and inside a knockout group
    } cases[] = {
        {"null brush", [] { return shared_ptr<IDOMBrush>(); }, false, false},
        {"solid, alpha 1", [&] { return opaque(); }, false, false},
        {"solid, alpha 0", [&] { return solid(0.0f); }, false, true},
        {"solid, alpha 0.5", [&] { return solid(0.5f); }, true, true},
        {"solid, opacity 0.5", [&] { return solid(1.0f, 0.5f); }, true, true},
        {"solid, opacity 0", [&] { return solid(1.0f, 0.0f); }, false, true},
        {"linear, alphas 1 and 1", [&] { return linear({1, 1}); }, false, false},
        {"linear, alphas 1 and 0", [&] { return linear({1, 0}); }, true, true},
        {"radial, alpha 0.99", [&] { return radial({1, 0.99f}); }, true, true},
        {"image with alpha", [&] { return makeObject<CImageBrush>(3, image(8, 1), nullptr); }, true, true},
        {"image, premultiplied", [&] { return makeObject<CImageBrush>(3, image(8, 2), nullptr); }, true, true},
        {"image with a mask channel", [&] { return makeObject<CImageBrush>(3, image(8, 3), nullptr); }, false, false},
        {"image, opacity 0", [&] { return makeObject<CImageBrush>(3, image(8, 0), nullptr, 0.0f); }, false, true},
        {"masked, 8-bit mask", [&] { return makeObject<CImageBrush>(4, image(8, 0), opaque()); }, true, true},
        {"masked, stencil, opaque sub-brush", [&] { return makeObject<CImageBrush>(4, image(1, 0), opaque()); },
         false, false},
        {"masked, stencil, sub-brush alpha 0", [&] { return makeObject<CImageBrush>(4, image(1, 0), solid(0.0f)); },
         false, true},
        {"masked, stencil with alpha", [&] { return makeObject<CImageBrush>(4, image(1, 1), opaque()); }, true, true},
        {"visual, opaque path", [&] { return makeObject<CContentBrush>(5, visualRoot({path(Paint())})); }, false, false},
        {"visual, second child at 0.5",
         [&] { return makeObject<CContentBrush>(5, visualRoot({path(Paint()), path(Paint().at(0.5f))})); }, true, true},
        {"visual without root, sibling at 0.5",
         [&] {
             // The visual handed over is the first child, not the root. The check has to go on to
             // its following sibling, and the siblings stay alive only as long as their parent,
             // which m_keep holds.
             m_keep = visualRoot({path(Paint()), path(Paint().at(0.5f))});
             return makeObject<CContentBrush>(5, m_keep->getFirstChild());
         },
         true, true},
        {"visual, path filled with alpha 0",
         [&] { return makeObject<CContentBrush>(5, visualRoot({path(Paint().filled(solid(0.0f)))})); }, false, true},
        {"soft mask", [&] { return makeObject<CContentBrush>(6, nullptr); }, true, true},
        {"axial shading", [&] { return makeObject<CContentBrush>(9, nullptr); }, false, false},
        {"shading at opacity 0.5", [&] { return makeObject<CContentBrush>(10, nullptr, 0.5f); }, true, true},
        {"null brush kind", [&] { return shared_ptr<IDOMBrush>(IDOMNullBrush::create(f())); }, false, false},
        {"tiling, transparent cell",
         [&] {
             // The path has no fill; its blend mode alone makes the cell transparent.
             return shared_ptr<IDOMBrush>(IDOMTilingPatternBrush::create(
                 f(), visualRoot({path(Paint().blend(3))}), {0, 0, 1, 1}, 1, nullptr, 1, 1, 1, {}));
         },
         true, true},
        {"tiling, opaque cell",
         [&] {
             // The cell is a bare path here, without a visual root around it.
             return shared_ptr<IDOMBrush>(
                 IDOMTilingPatternBrush::create(f(), path(Paint()), {0, 0, 1, 1}, 1, nullptr, 1, 1, 1, {}));
         },
         false, false},
    };
    for (const Case& c : cases) {
        // The case's text is added to the message, since a failure in a loop would otherwise not
        // tell which row it came from.
        EXPECT_EQ(brush(c.make(), false), c.outside) << c.what;
        EXPECT_EQ(brush(c.make(), true), c.inside) << c.what << " (knockout)";
    }
    // The kinds in the table are known to the checks; the warning for an unknown kind is tested in
    // Refusals.
    EXPECT_TRUE(m_warnings.empty());
}

// A node at opacity 0 differs from a brush at opacity 0: it counts as opaque even inside a
// knockout group, and its fill is not considered. Otherwise a node's own opacity, blend mode or
// mask is enough, and failing that its brushes and children decide.
TEST_F(TransparencyTest, NodeTable) {
    struct Case {
        const char* what;
        std::function<shared_ptr<IDOMNode>()> make;
        bool outside, inside;
    } cases[] = {
        {"null node", [] { return shared_ptr<IDOMNode>(); }, false, false},
        {"opaque path", [&] { return path(Paint().filled(opaque()).stroked(opaque())); }, false, false},
        {"path at 0.5", [&] { return path(Paint().at(0.5f)); }, true, true},
        {"path at 0 with a transparent fill", [&] { return path(Paint().at(0.0f).filled(solid(0.5f))); }, false,
         false},
        {"path, blend mode 2", [&] { return path(Paint().blend(2).filled(opaque())); }, true, true},
        {"path with an opacity mask", [&] { return path(Paint().masked(opaque())); }, true, true},
        {"path, transparent stroke", [&] { return path(Paint().filled(opaque()).stroked(solid(0.5f))); }, true, true},
        {"glyphs at 0.5", [&] { return glyphs(Paint().at(0.5f)); }, true, true},
        {"glyphs, fill alpha 0", [&] { return glyphs(Paint().filled(solid(0.0f))); }, false, true},
        {"transparency group", [&] { return group(); }, true, true},
        {"page group of opaque paths",
         [&] {
             // Judged by its content, and both paths are opaque, so the group adds nothing.
             auto g = pageGroup();
             g->appendChild(path(Paint().filled(opaque())));
             g->appendChild(path(Paint().filled(opaque())));
             return g;
         },
         false, false},
        {"knockout page group, fill alpha 0",
         [&] {
             // The group's own knockout flag applies to its children. The path filled at alpha 0
             // therefore counts even when the check starts outside a knockout group.
             auto g = pageGroup(true);
             g->appendChild(path(Paint().filled(solid(0.0f))));
             return g;
         },
         true, true},
        {"page group valued 2",
         [&] {
             auto g = group();
             // The group has no content, so the answer can come only from its being a transparency
             // group.
             g->setProperty(DOMNames::IsPageGroup, PValue(int32_t(2)));
             return g;
         },
         true, true},
        {"canvas at 1 over a path at 0.5",
         [&] {
             // The canvas itself is opaque, so the answer has to come from the child.
             auto c = canvas(1.0f);
             c->appendChild(path(Paint().at(0.5f)));
             return c;
         },
         true, true},
        {"canvas at 1 over opaque content",
         [&] {
             auto c = canvas(1.0f);
             c->appendChild(path(Paint()));
             return c;
         },
         false, false},
        {"canvas at 0.5", [&] { return canvas(0.5f); }, true, true},
        {"plain group, last child transparent",
         [&] {
             // The first two children are opaque, and the walk must not stop before the third. A
             // plain group is not transparent in itself, unlike a transparency group.
             auto g = IDOMGroup::create(f(), {}, nullptr);
             g->appendChild(path(Paint()));
             g->appendChild(path(Paint()));
             g->appendChild(glyphs(Paint().blend(5)));
             return g;
         },
         true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node(c.make(), false), c.outside) << c.what;
        EXPECT_EQ(node(c.make(), true), c.inside) << c.what << " (knockout)";
    }
}

// A form instance can be transparent through its own blend mode or opacity, through the form it
// draws, or through children of its own. Each is changed while the others are opaque, so each
// answer has a single cause.
TEST_F(TransparencyTest, FormInstances) {
    auto form = IDOMForm::create(f(), {}, {0, 0, 0, 0}, nullptr);
    form->appendChild(path(Paint()));
    auto instance = IDOMFormInstance::create(f(), form, {});
    EXPECT_FALSE(node(instance));
    instance->setBlendMode(2);
    EXPECT_TRUE(node(instance));
    // Put back to 1 so that the opacity is tested alone; the opacity is put back below for the
    // same reason.
    instance->setBlendMode(1);
    instance->setOpacity(0.25f);
    EXPECT_TRUE(node(instance));
    instance->setOpacity(1.0f);
    // Added to the form, not to the instance: the check has to follow the reference to the form's
    // content.
    form->appendChild(path(Paint().filled(solid(0.5f))));
    EXPECT_TRUE(node(instance));

    // The instance's own children count too, after the form's.
    auto holder = IDOMFormInstance::create(f(), IDOMForm::create(f(), {}, {0, 0, 0, 0}, nullptr), {});
    // An empty form and no children of its own: nothing that could be transparent.
    EXPECT_FALSE(node(holder));
    holder->appendChild(path(Paint().at(0.5f)));
    EXPECT_TRUE(node(holder));

    // A form that draws itself is looked at once.
    auto selfForm = IDOMForm::create(f(), {}, {0, 0, 0, 0}, nullptr);
    selfForm->appendChild(path(Paint()));
    // The form now contains an instance of itself. A walk that did not remember which forms it had
    // entered would go round without end.
    selfForm->appendChild(IDOMFormInstance::create(f(), selfForm, {}));
    auto outer = IDOMFormInstance::create(f(), selfForm, {});
    // The path is the one thing painted and it is opaque, so skipping the repeated form must leave
    // the answer at false.
    EXPECT_FALSE(node(outer));
    // Break the cycle so that the form can go.
    selfForm->extractChild(selfForm->getLastChild());
}

TEST_F(TransparencyTest, CharPathGroups) {
    // The type decides which content the checks look at, so each part of the test builds its own
    // group.
    auto make = [&](int32_t type) {
        auto g = createInstance<IDOMCharPathGroup>(f());
        IDOMCharPathGroup::Data d;
        d.charPathType = type;
        g->init(d);
        return g;
    };
    // Type 0: the stroke paths node and its following siblings only.
    auto stroked = make(0);
    // Given a parent and a following sibling below, because the walk over the stroke paths goes on
    // from this node to its siblings.
    auto first = path(Paint());
    auto holder = IDOMGroup::create(f(), {}, nullptr);
    holder->appendChild(first);
    holder->appendChild(path(Paint().at(0.5f)));
    stroked->setStrokePaths(first);
    // It stays in place to the end of this part, so the later answer of false proves that the
    // children were left out.
    stroked->appendChild(path(Paint().at(0.5f)));  // not visited for type 0
    EXPECT_TRUE(node(stroked));
    // With the sibling at 0.5 gone, the stroke paths are opaque.
    holder->extractChild(holder->getLastChild());
    EXPECT_FALSE(node(stroked));

    // Type 1: the children.
    auto clipped = make(1);
    clipped->appendChild(path(Paint()));
    EXPECT_FALSE(node(clipped));
    // The blend mode of the second child is enough, and this time the children are what is looked
    // at.
    clipped->appendChild(path(Paint().blend(4)));
    EXPECT_TRUE(node(clipped));

    // Type 3 is neither 0 nor 1: the check first warns and then raises an error instead of
    // guessing an answer.
    expectError([&] { node(make(3)); }, KPL_ERR_INVALID_GLYPHS, nullptr, 410);
    ASSERT_EQ(m_warnings.size(), 1u);
    // The line break at the end is part of the message, unlike in the warning about brush types.
    EXPECT_EQ(m_warnings[0], "KPL::checkNodeForTransparency: CharPathType not handled\n");
}

// The order of the questions shows in the masked brushes. A 1-bit mask leaves the answer to the
// sub-brush, so a missing one is an error. An 8-bit mask already means transparency, so the same
// missing sub-brush goes unnoticed.
TEST_F(TransparencyTest, Refusals) {
    // A masked brush without a sub-brush: the brush's own error passes through.
    expectError([&] { brush(makeObject<CImageBrush>(4, image(1, 0), nullptr)); }, KPL_ERR_BAD_BRUSH,
                "Masked brush has no sub-brush");
    // One that answers no sub-brush: the checks' own error.
    expectError([&] { brush(makeObject<CNoSubBrush>(4, image(1, 0), nullptr)); }, KPL_ERR_BAD_BRUSH, nullptr, 242);
    // A node that claims to be a form instance and is none.
    expectError([&] { node(makeObject<CDOMNodeSingle<CNotAFormInstance>>()); }, KPL_ERR_UNDEFINED, nullptr, 441);
    // A deep mask decides before the sub-brush is asked for.
    EXPECT_TRUE(brush(makeObject<CImageBrush>(4, image(8, 0), nullptr)));
    // Brush kinds outside 0 to 12 are opaque, with a warning.
    EXPECT_FALSE(brush(makeObject<CContentBrush>(13, nullptr)));
    // The errors raised above come without warnings; the one recorded belongs to brush type 13.
    ASSERT_EQ(m_warnings.size(), 1u);
    EXPECT_EQ(m_warnings[0], "KPL::checkBrushForTransparency: Unsupported brush type - assuming opaque...");
}

TEST_F(TransparencyTest, ImagesAreAskedForOneFrame) {
    // Held by its concrete type, so that the counter can be read after the check.
    auto img = image(8, 0);
    EXPECT_FALSE(brush(makeObject<CImageBrush>(3, img, nullptr)));
    // The depth and the extra channel have to be read from the same frame. Asking for a second one
    // would repeat the work, which can be costly for a real image.
    EXPECT_EQ(img->framesMade, 1);
    auto mask = image(1, 0);
    EXPECT_FALSE(brush(makeObject<CImageBrush>(4, mask, opaque())));
    // A stencil sends the check on to the sub-brush, and the image must not be asked again on the
    // way.
    EXPECT_EQ(mask->framesMade, 1);
}

TEST_F(TransparencyTest, ContentThatPaintsItself) {
    // A visual brush whose content fills with the brush itself.
    auto root = visualRoot({});
    // The brush holds the root, the root holds a path and the path is filled with the brush, so
    // following the references leads back to the start.
    auto b = makeObject<CContentBrush>(5, root);
    root->appendChild(path(Paint().filled(b)));
    // The check has to stop when it meets the brush it is already looking at. The repeated visit
    // adds nothing, so the answer is that of the remaining content.
    EXPECT_FALSE(brush(b));
    // Placed after the path that leads back: cutting the cycle short must not end the walk over
    // the siblings.
    root->appendChild(path(Paint().at(0.5f)));
    EXPECT_TRUE(brush(b));
    b->m_visual.reset();  // break the cycle
}

TEST_F(TransparencyTest, RealImageBrushes) {
    // An RGB image with alpha paints transparency; one whose extra channel is a mask does not.
    auto image = [&](int32_t extra, uint8_t bpc) {
        // Three colour channels, plus one if there is an extra channel.
        const uint32_t channels = 3 + (extra ? 1 : 0);
        const uint32_t row = uint32_t(imageScanLineSize(2, channels, bpc));
        // Two rows of equal bytes for each kind of image. Kinds 1 and 3 therefore differ only in
        // what the fourth channel is declared to be, and that alone turns the answer.
        std::vector<uint8_t> samples(size_t(row) * 2, 0x40);
        return shared_ptr<IDOMImage>(
            IDOMTrivialImage::create(f(), rgb(), 2, 2, row, bpc, samples.data(), samples.size(), extra, eDITRaw));
    };
    auto imageBrush = [&](const shared_ptr<IDOMImage>& img) {
        return shared_ptr<IDOMBrush>(IDOMImageBrush::create(f(), img, RectTmpl<double>::emptyRect(), {0, 0, 1, 1}, {},
                                                            1.0f, eDOMTileNone, {}, nullptr, nullptr));
    };
    EXPECT_TRUE(brush(imageBrush(image(1, 8))));
    EXPECT_FALSE(brush(imageBrush(image(3, 8))));
    EXPECT_FALSE(brush(imageBrush(image(0, 8))));
    auto mask = [&](uint8_t bpc) {
        const uint32_t row = uint32_t(imageScanLineSize(2, 1, bpc));
        // Each sample is at its maximum at either depth, yet the 8-bit mask counts as transparent
        // and the 1-bit mask does not: the depth decides, not the content.
        const std::vector<uint8_t> samples(size_t(row) * 2, 0xFF);
        return shared_ptr<IDOMImage>(IDOMTrivialImage::create(f(), IDOMColorSpaceDeviceGray::create(f()), 2, 2, row, bpc,
                                                              samples.data(), samples.size(), 0, eDITRaw));
    };
    auto maskedBrush = [&](uint8_t bpc, shared_ptr<IDOMBrush> sub) {
        return shared_ptr<IDOMBrush>(IDOMMaskedBrush::create(f(), mask(bpc), std::move(sub),
                                                             RectTmpl<double>::emptyRect(), {0, 0, 1, 1}, {}, 1.0f, {},
                                                             nullptr, nullptr));
    };
    EXPECT_FALSE(brush(maskedBrush(1, opaque())));
    EXPECT_TRUE(brush(maskedBrush(8, opaque())));
    // The stencil itself is opaque, so this answer comes from the sub-brush at alpha 0.5.
    EXPECT_TRUE(brush(maskedBrush(1, solid(0.5f))));
    // The group inside is empty; a soft mask counts as transparent whatever it holds.
    auto soft = IDOMSoftMaskBrush::create(f(), group(), 0, {}, nullptr, nullptr);
    EXPECT_TRUE(brush(soft));
}

// A walk that made a nested call for each level could run out of stack here, so the depth of the
// tree must not turn into depth of calls. The chain of groups is released at the end of the test,
// which has to cope with the same depth.
TEST_F(TransparencyTest, DeepTrees) {
    // 100,000 nested groups with one transparent leaf at the bottom.
    shared_ptr<IDOMNode> top = IDOMGroup::create(f(), {}, nullptr);
    // Moves down with each new group and ends at the innermost one, where the leaf is added.
    shared_ptr<IDOMNode> at = top;
    for (int i = 0; i < 100000; ++i) {
        shared_ptr<IDOMNode> g = IDOMGroup::create(f(), {}, nullptr);
        at->appendChild(g);
        at = g;
    }
    // Nothing is transparent yet, so this answer is reached only after going all the way down.
    EXPECT_FALSE(node(top));
    at->appendChild(path(Paint().at(0.5f)));
    EXPECT_TRUE(node(top));
}

}  // namespace
}  // namespace KPL
