// Spot colour discovery over DOM pages and the DeviceN space built for a
// list of named colorants from the spaces a page uses.
#include "complexcolour.h"
#include "domclassids.h"
#include "domderivedimages.h"
#include "domglyphs.h"
#include "findspotcolours.h"
#include "spottest.h"

namespace KPL::test {
namespace {

// Checks which DeviceN spaces a walk over a page yields, and where a DeviceN space built for named
// colorants takes their looks from. Small helpers put a colour space under one kind of paint:
// solid, gradient, image, shading or text. found() runs the walk and gives back object addresses,
// so tests can check identity and order; build() runs the space builder, and look() reads one
// colorant of its result back as values in the target space.
class SpotColoursTest : public SpotTest {
protected:
    // The owning pointers die with the local vector, so the raw ones are good only while the
    // caller still holds the spaces. Addresses are returned because two spaces with the same
    // content must count as different.
    std::vector<IDOMColorSpaceDeviceN*> found(const shared_ptr<IDOMNode>& node) const {
        CKPLVector<shared_ptr<IDOMColorSpaceDeviceN>, 1> spaces;
        findSpotColours(f(), spaces, node);
        std::vector<IDOMColorSpaceDeviceN*> out;
        for (const auto& s : spaces) out.push_back(s.get());
        return out;
    }
    // Offsets simply count up, so four stops sit at 0, 1, 2 and 3. Only the order of the stops
    // matters to discovery here.
    shared_ptr<IDOMBrush> gradient(std::initializer_list<shared_ptr<IDOMColorSpace>> stops) const {
        shared_ptr<IDOMLinearGradientBrush> g = createInstance<IDOMLinearGradientBrush>(f());
        double offset = 0;
        for (const auto& s : stops) g->addStop(IDOMGradientStop::create(f(), full(s, 0.5f), offset++));
        return g;
    }
    // One pixel at 8 bits per component takes one byte per component, so samples.size() serves as
    // both size arguments. The sample value 128 has no bearing on which space is found.
    shared_ptr<IDOMBrush> imageBrush(const shared_ptr<IDOMColorSpace>& space) const {
        const std::vector<uint8_t> samples(space->getNumComponents(), 128);
        shared_ptr<IDOMImage> image = IDOMTrivialImage::create(f(), space, 1, 1, uint32_t(samples.size()), 8,
                                                               samples.data(), samples.size(), 0, eDITNone);
        return IDOMImageBrush::create(f(), image, {0, 0, -1, -1}, {0, 0, 1, 1}, {}, 1.0f, eDOMTileNone, {}, nullptr,
                                      nullptr);
    }
    // The space sits on the brush itself, not in a colour, and background may be null. That lets a
    // test supply a space without making a colour in it.
    shared_ptr<IDOMBrush> shading(const shared_ptr<IDOMColorSpace>& space,
                                  const shared_ptr<IDOMColor>& background) const {
        IDOMShadingPatternType2Brush::Data d;
        d.colorSpace = space;
        d.background = background;
        shared_ptr<IDOMBrush> b = createInstance<IDOMShadingPatternType2Brush>(f(), &d);
        // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a
        // function returning void.
        EXPECT_TRUE(b);
        return b;
    }
    // The glyphs get a fill and nothing else: no font or string is set, as the fill is what
    // discovery has to reach.
    shared_ptr<IDOMGlyphs> text(const shared_ptr<IDOMBrush>& fill) const {
        shared_ptr<IDOMGlyphs> g = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, nullptr);
        EXPECT_TRUE(g);
        g->setFill(fill);
        return g;
    }
    // A one-colorant space whose colorant has its own look in CMYK, beside
    // the space's own tint transform (which says otherwise).
    shared_ptr<IDOMColorSpaceDeviceN> separation(const char* name, std::vector<float> own,
                                                 std::vector<float> shared) const {
        // Made only to borrow its tint transform, which carries the values in shared. The values
        // in own go into the colorant's transform below, so one name has two different answers and
        // a test can tell which was used.
        shared_ptr<IDOMColorSpaceDeviceN> plain = deviceN({{name, shared}});
        IDOMDeviceNColorant::Data d;
        d.name = name;
        d.alternateSpace = cmyk();
        d.tintTransform = createDeviceNTintTransform(f(), {info(name, own)}, cmyk());
        shared_ptr<IDOMDeviceNColorant> colorant = createInstance<IDOMDeviceNColorant>(f(), DOMClassID::CDOMDeviceNColorant, &d);
        EXPECT_TRUE(colorant);
        CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
        colorants.push_back(colorant);
        return IDOMColorSpaceDeviceN::create(f(), colorants, cmyk(), plain->getTintTransform(), nullptr, {}, {}, false);
    }
    // Target and node may be null, since the refusal tests pass such values through here. The
    // result starts out null and is filled by the builder.
    shared_ptr<IDOMColorSpace> build(const shared_ptr<IDOMColorSpace>& target, std::initializer_list<const char*> names,
                                     const shared_ptr<IDOMNode>& node) const {
        CKPLVector<KPLSysString> n;
        for (const char* s : names) n.push_back(s);
        shared_ptr<IDOMColorSpace> result;
        buildDeviceNSpaceForColorants(result, f(), target, n, node);
        return result;
    }
    // The colorant's full-strength look in the target, as the built space tells it.
    static std::vector<float> look(const shared_ptr<IDOMColorSpace>& space, IKPLClassFactory* f, uint8_t colorant,
                                   const shared_ptr<IDOMColorSpace>& target) {
        // The colorant argument is an index into the built space and is not checked against the
        // list. Over CMYK the process colorants take 0 to 3, so the first requested name is 4.
        auto infos = objectCast<IDOMColorSpaceDeviceN>(space)->getColorantInfos(f, target);
        return std::vector<float>(infos[colorant].values.begin(), infos[colorant].values.end());
    }
    static void expectNear(const std::vector<float>& got, const std::vector<float>& want) {
        // Stops the loop from reading past want when the lengths differ. A failure leaves this
        // helper only; the calling test goes on.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-3f) << i;
    }
};

// A node that says it is glyphs but is a path.
class CFalseGlyphs : public CTestPath {
public:
    // The type and the interfaces disagree on purpose: a branch chosen by this value finds no
    // glyphs behind it. DiscoveryRefusals expects KPL_ERR_UNDEFINED for that.
    int32_t getNodeType() const override { return eDOMGlyphsNode; }
};

// A DeviceN space that reports 255 components.
class CWideDeviceN : public CTestObject<IDOMColorSpaceDeviceN> {
public:
    // All instances hash alike; the equality methods below still tell them apart by address.
    bool computeHash(uint64_t& h) override {
        h = 255;
        return true;
    }
    int32_t getColorSpaceType() const override { return eDOMColorSpaceDeviceN; }
    // The highest value a uint8_t holds, so adding even one process colorant gives a count that no
    // longer fits the type.
    uint8_t getNumComponents() const override { return 255; }
    bool hasDefaultRanges() const override { return true; }
    bool getComponentRange(uint8_t, float&, float&) const override { return false; }
    int32_t getRenderingIntent() const override { return 1; }
    KPLSysString getColorantName(uint8_t) const override { return "Wide"; }
    bool equals(const shared_ptr<IDOMColorSpace>& o, bool) override { return o.get() == this; }
    bool isEquivalent(const shared_ptr<IDOMColorSpace>& o, int32_t, uint32_t) override { return o.get() == this; }
    bool isNChannel() const override { return false; }
    shared_ptr<IDOMColorSpace> getAlternateSpace() const override { return nullptr; }
    bool hasNonNoneColorant() const override { return true; }
    // With no tint transform, no colorant objects and no infos, this space offers no look for any
    // name.
    shared_ptr<IDOMFunction> getTintTransform() const override { return nullptr; }
    shared_ptr<IDOMDeviceNColorant> getColorant(uint8_t) const override { return nullptr; }
    shared_ptr<IDOMColorSpace> getProcessColorSpace() const override { return nullptr; }
    const CKPLVector<KPLSysString>& getProcessComponentNames() const override { return m_names; }
    const CKPLVector<KPLSysString>& getPrintingOrder() const override { return m_names; }
    // Empty in spite of the 255 reported components, so an index taken from the component count
    // has no entry here.
    CKPLVector<CColorantInfo> getColorantInfos(IKPLClassFactory*, const shared_ptr<IDOMColorSpace>&) const override {
        return {};
    }
    // Stays empty. It is a member because both name getters return a reference, which needs
    // storage that outlives the call.
    CKPLVector<KPLSysString> m_names;
};

// Identity decides what counts as the same space, not equal names or equal looks.
TEST_F(SpotColoursTest, SpacesAreFoundOncePerObjectInTheOrderMet) {
    EXPECT_TRUE(found(page({makePath({0, 0, 1, 1}, solid(rgb()), solid(cmyk()))})).empty());

    // A fill and an Indexed stroke over one DeviceN object: once.
    shared_ptr<IDOMColorSpaceDeviceN> orange = deviceN({{"Orange", {0, 0.5f, 1, 0}}});
    // The base has one component, so the two table bytes are two entries: no ink and full ink.
    // Discovery must report the base, not the Indexed space around it.
    shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), orange, {0, 255});
    EXPECT_EQ(found(page({makePath({}, solid(orange), solid(indexed))})), (std::vector<IDOMColorSpaceDeviceN*>{orange.get()}));
    // Two equal but distinct objects: both.
    shared_ptr<IDOMColorSpaceDeviceN> twin = deviceN({{"Orange", {0, 0.5f, 1, 0}}});
    EXPECT_EQ(found(page({makePath({}, solid(orange)), makePath({}, solid(twin))})),
              (std::vector<IDOMColorSpaceDeviceN*>{orange.get(), twin.get()}));

    // Every paint that carries a space, in walk order and within each brush
    // in stop order, space before background.
    auto sep = [&](const char* name) { return deviceN({{name, {0, 0, 1, 0}}}); };
    // All eight have the same look and differ in name, and each is a separate object, so every
    // place in the expected list points to exactly one paint.
    const auto glyphInk = sep("GlyphInk"), stopA = sep("StopA"), stopB = sep("StopB"), imageInk = sep("ImageInk"),
               maskedInk = sep("MaskedInk"), shadingInk = sep("ShadingInk"), backgroundInk = sep("BackgroundInk"),
               strokeInk = sep("StrokeInk");
    // The space is reachable only through the inner brush, so the walk has to step into the masked
    // brush to find it.
    shared_ptr<IDOMBrush> masked = makeObject<CTestMaskedBrush>(solid(maskedInk));
    shared_ptr<IDOMFixedPage> p =
        page({text(solid(glyphInk)), makePath({}, gradient({rgb(), stopB, stopA, stopB}), solid(strokeInk)),
              makePath({}, imageBrush(imageInk), masked), makePath({}, shading(shadingInk, full(backgroundInk)))});
    // Fill comes before stroke, so the gradient's inks precede strokeInk. Its four stops give two
    // entries: rgb is not DeviceN and the second stopB is already listed. StopB before StopA shows
    // that stop order counts, not the order of creation.
    EXPECT_EQ(found(p), (std::vector<IDOMColorSpaceDeviceN*>{glyphInk.get(), stopB.get(), stopA.get(), strokeInk.get(),
                                                             imageInk.get(), maskedInk.get(), shadingInk.get(),
                                                             backgroundInk.get()}));
}

// The error code depends on the entry point: the public calls answer null with
// KPL_ERR_BAD_ARGUMENTS, while broken content inside the tree gives KPL_ERR_UNDEFINED.
TEST_F(SpotColoursTest, DiscoveryRefusals) {
    CKPLVector<shared_ptr<IDOMColorSpaceDeviceN>, 1> spaces;
    shared_ptr<IDOMFixedPage> plain = page({makePath({}, solid(rgb()))});
    expectError([&] { findSpotColours(nullptr, spaces, plain); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { findSpotColours(f(), spaces, nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // A null first argument to the callback form gives a different code from the two calls above.
    expectError([&] { findSpotColoursCallback(nullptr, plain); }, KPL_ERR_UNDEFINED);
    // Kinds that disagree with their interfaces.
    expectError([&] { findSpotColours(f(), spaces, page({makeObject<CDOMNodeSingle<CFalseGlyphs>>()})); }, KPL_ERR_UNDEFINED);
    expectError([&] { findSpotColours(f(), spaces, page({makePath({}, makeObject<CTestSolidBrush>())})); },
                KPL_ERR_UNDEFINED);
    CSpotColourCollector collector;
    expectError([&] { collector.addColour(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // This colour was given no space or components, and it is refused with the same code as a null
    // colour.
    expectError([&] { collector.addColour(createInstance<IDOMColor>(f())); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { collector.addColorSpace(nullptr); }, KPL_ERR_UNDEFINED);
    // A masked brush that holds itself ends.
    auto loop = makeObject<CTestMaskedBrush>(nullptr);
    loop->m_sub = loop;
    // Following m_sub would go round for ever, so the descent has to end in an error instead of
    // using up the stack.
    expectError([&] { collectSpotColoursOfBrush(f(), collector, loop); }, KPL_ERR_UNDEFINED);
    // The brush owns itself through m_sub, so its reference count cannot reach zero until this
    // link is cleared.
    loop->m_sub.reset();
}

TEST_F(SpotColoursTest, NamedColorantsTakeTheirLookFromTheContent) {
    // Orange's own tint transform says (0, 0.6, 1, 0); the space's says (0, 0.5, 1, 0).
    shared_ptr<IDOMColorSpaceDeviceN> orange = separation("Orange", {0, 0.6f, 1, 0}, {0, 0.5f, 1, 0});
    // "Unused" appears nowhere on the page. It must still get a component, because the caller
    // asked for it by name.
    shared_ptr<IDOMColorSpace> space = build(cmyk(), {"Orange", "Unused"}, page({makePath({}, solid(orange))}));
    ASSERT_EQ(space->getColorSpaceType(), eDOMColorSpaceDeviceN);
    // The target's process colorants come first, then the requested names in the order given.
    EXPECT_EQ(colorantNames(space), (Names{"Cyan", "Magenta", "Yellow", "Black", "Orange", "Unused"}));
    EXPECT_EQ(objectCast<IDOMColorSpaceDeviceN>(space)->getAlternateSpace().get(), cmyk().get());
    expectNear(look(space, f(), 1, cmyk()), {0, 1, 0, 0});
    // 0.6 is the colorant's own value and 0.5 the space's. They lie far enough apart for the 2e-3
    // tolerance to tell which one was taken.
    expectNear(look(space, f(), 4, cmyk()), {0, 0.6f, 1, 0});
    // A name with no look in the content becomes no ink at all, not an error.
    expectNear(look(space, f(), 5, cmyk()), {0, 0, 0, 0});

    // An empty page is valid input. The process names follow the target: three for RGB here and
    // one for gray below.
    EXPECT_EQ(colorantNames(build(rgb(), {"Orange"}, page({}))), (Names{"Red", "Green", "Blue", "Orange"}));
    EXPECT_EQ(colorantNames(build(gray(), {"Orange"}, page({}))), (Names{"Gray", "Orange"}));
    // Two components have no set of process names and give KPL_ERR_UNSUPPORTED, whereas zero
    // components make the space itself bad.
    expectError([&] { build(makeSpace(eDOMColorSpaceICCBased, 2), {"Orange"}, page({})); }, KPL_ERR_UNSUPPORTED);
    expectError([&] { build(makeSpace(eDOMColorSpaceICCBased, 0), {"Orange"}, page({})); }, KPL_ERR_BAD_COLOR_SPACE);
    expectError([&] { build(cmyk(), {}, page({})); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { build(nullptr, {"Orange"}, page({})); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { build(cmyk(), {"Orange"}, nullptr); }, KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(SpotColoursTest, OwnLooksComeFirstThenTheSpacesTintTransforms) {
    // Met first, but without a look of its own: the second pass would take it.
    shared_ptr<IDOMColorSpaceDeviceN> shared = deviceN({{"Orange", {0, 0.3f, 1, 0}}, {"Green", {1, 0, 1, 0}}});
    // Each possible source has its own Magenta value, so the result shows which was used: 0.3 for
    // the first space's transform, 0.5 for a separation's shared transform, 0.6 for the first own
    // look and 0.9 for the later one.
    shared_ptr<IDOMColorSpaceDeviceN> ownFirst = separation("Orange", {0, 0.6f, 1, 0}, {0, 0.5f, 1, 0});
    shared_ptr<IDOMColorSpaceDeviceN> ownLater = separation("Orange", {0, 0.9f, 1, 0}, {0, 0.5f, 1, 0});
    shared_ptr<IDOMColorSpace> space =
        build(cmyk(), {"Green", "Orange"},
              page({makePath({}, solid(shared)), makePath({}, solid(ownFirst)), makePath({}, solid(ownLater))}));
    // Names are requested as Green, Orange, the reverse of their order in the space, so Green is 4
    // and Orange 5. No Green colorant has a look of its own, so its values come from the tint
    // transform of shared.
    expectNear(look(space, f(), 4, cmyk()), {1, 0, 1, 0});
    expectNear(look(space, f(), 5, cmyk()), {0, 0.6f, 1, 0});

    // A space of 255 components is refused.
    shared_ptr<IDOMColorSpaceDeviceN> wide = makeObject<CWideDeviceN>();
    // The shading brush carries the space without any colour in it, so the test needs no colour of
    // 255 components.
    expectError([&] { build(cmyk(), {"Orange"}, page({makePath({}, shading(wide, nullptr))})); },
                KPL_ERR_BAD_COLOR_SPACE, "Invalid number of DeviceN color space number components");
}

}  // namespace
}  // namespace KPL::test
