// Colour-space records: one record and one object per distinct space, the
// family builders by level and parameters, profile-backed device spaces,
// spot colours by CMYK values, DeviceN with its attributes and duotones.
// Spaces come from PostScript; tint transforms that the page-writing half
// captures are registered directly.
#include <gtest/gtest.h>

#include "paintfixture.h"

using painttest::Paint;

namespace {

// Adds direct access to the colour-space registry to the paint fixture. Tests of what reaches the
// page go through fill; tests of the records go through make, which skips the colour operators and
// can ask for a given family, and then read the record or its written form with value.
class Spaces : public Paint {
public:
    explicit Spaces(int32_t level = 13) : Paint(level) {}
    // Follows the older links from the newest record. It does not read colourSpaceCounter, so the
    // list and the counter can be checked apart from each other.
    size_t records() {
        size_t n = 0;
        for (DistColourSpace* cs = state.colourSpaces; cs; cs = cs->older) ++n;
        return n;
    }
    // Finds or makes the record of a space left on the stack by the code, keyed as the colour would be.
    int make(DistContent* c, const std::string& code, DistColourSpace** out, uint32_t family = 0,
             VmValue override = 0, const ColourRecord* interp = nullptr) {
        const VmValue s = eval(code);
        // Family 0 means the interpreter's own classification of the space. A test that passes a
        // family asks for that builder instead, as the spot-colour tests do for a Separation array
        // with four numbers in place of its procedure.
        if (!family) family = uint32_t(colourSpaceFamily(ctx(), s));
        const int e = distFindOrMakeColourSpace(ctx(), c, family, interp, s, out, override);
        // The reference from eval ends here, while the tests go on using the record in *out and
        // its base. A record must therefore not live off its caller's reference to the space.
        objRelease(ctx(), s);
        return e;
    }
    // The error check has to come first, because a code is no name to read text from. A record
    // without an object comes back as its bare name, one with an object as the text of that
    // object, and a failure as "error" and its number, so it shows up in the failed comparison.
    std::string value(DistColourSpace* cs, DistContent* c) {
        const VmValue v = distColourSpaceValue(ctx(), c, cs);
        if (vmIsCode(v)) return "error " + std::to_string(int(v));
        if (!cs->object) return std::string(nameText(v), nameLength(v));
        return object(cs->object->number);
    }
};

// The tint procedure copies its input three times, so tint 0.5 becomes 0.5 0.5 0.5 0.5 in
// DeviceCMYK. Those are the four numbers expected wherever the space falls back to its alternate.
const char* kSpot = "[/Separation /Spot /DeviceCMYK {dup dup dup}]";

TEST(DistColourSpace, EqualSpacesShareOneRecordAndObject) {
    Spaces p;
    // The tint must be registered before the first fill. Without it the space is replaced by its
    // alternate, as SeparationWithoutCapturedTintIsItsAlternate shows, and there would be no CS0
    // to share.
    p.captured(kSpot);
    DistContent* one = p.page();
    DistContent* two = p.page();
    ASSERT_EQ(p.fill(one, std::string(kSpot) + " setcolorspace 0.5 setcolor"), 0);
    // Taken after the first fill and compared later, so the test does not depend on how many
    // records one Separation brings with it.
    const size_t after = p.records();
    // The same contents in another array object, on another page.
    ASSERT_EQ(p.fill(two, std::string(kSpot) + " setcolorspace 0.5 setcolor"), 0);
    EXPECT_EQ(p.records(), after);
    EXPECT_EQ(p.resourceKeys(one, DIST_RES_COLORSPACE), "CS0");
    EXPECT_EQ(p.resourceKeys(two, DIST_RES_COLORSPACE), "CS0");
    // A single match in the whole output shows that both pages refer to one object, not to two
    // equal copies under the same name.
    EXPECT_EQ(Paint::count(p.output(), "/Separation"), 1u) << p.output();
    EXPECT_EQ(p.content(two), "/CS0 cs 0.5 scn");
}

// An Indexed space is kept only if its table can be written. A top index of 300 is beyond the 255
// that PDF allows, and a procedure is no table of bytes, so in both cases the colour is looked up
// first and written in the base: index 1 through {pop 1 0 0} gives 1 0 0 rg. The third table has
// two entries of three bytes for indices 0 and 1, and its colour stays an index.
TEST(DistColourSpace, IndexedWithoutItsOwnRecordIsWrittenAsItsBase) {
    struct Case {
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"[/Indexed /DeviceRGB 300 1000 string] setcolorspace 2 setcolor", "0 0 0 rg"},
        {"[/Indexed /DeviceRGB 1 {pop 1 0 0}] setcolorspace 1 setcolor", "1 0 0 rg"},
        {"[/Indexed /DeviceRGB 1 <00000000FF00>] setcolorspace 1 setcolor", "/CS0 cs 1 scn"},
    };
    for (const Case& k : cases) {
        Spaces p;
        DistContent* c = p.page();
        ASSERT_EQ(p.fill(c, k.code), 0) << k.code;
        EXPECT_EQ(p.content(c), k.text) << k.code;
    }
    Spaces p;
    DistContent* c = p.page();
    ASSERT_EQ(p.fill(c, cases[2].code), 0);
    const std::string all = p.output();
    EXPECT_NE(all.find("[/Indexed/DeviceRGB 1 "), std::string::npos) << all;  // the lookup as a stream at 1.3
}

// At level 11 the tint goes through the procedure and comes out as gray: 1 - 0.25 = 0.75. From
// level 12 on the space is kept and the tint 0.25 is written unchanged.
TEST(DistColourSpace, SeparationBelowLevelTwelveIsGray) {
    struct Case {
        int32_t level;
        const char* text;
    };
    const Case cases[] = {{11, "0.75 g"}, {12, "/CS0 cs 0.25 scn"}, {13, "/CS0 cs 0.25 scn"}};
    for (const Case& k : cases) {
        Spaces p(k.level);
        p.captured("[/Separation /Black /DeviceGray {1 exch sub}]");
        DistContent* c = p.page();
        ASSERT_EQ(p.fill(c, "[/Separation /Black /DeviceGray {1 exch sub}] setcolorspace 0.25 setcolor"), 0);
        EXPECT_EQ(p.content(c), k.text) << k.level;
        if (k.level >= 12) {
            // The fill above left its record in the content's fill colour. The As functions answer
            // with the record itself when it is of the kind asked for, hence the comparison with
            // cs.
            DistColourSpace* cs = c->colours[DIST_COLOUR_FILL].space;
            ASSERT_NE(cs, nullptr);
            EXPECT_EQ(distColourSpaceAsSeparation(cs), cs);
            EXPECT_EQ(distColourSpaceAsBlack(p.ctx(), cs), cs);  // the colorant is /Black
        }
    }
}

TEST(DistColourSpace, SeparationWithoutCapturedTintIsItsAlternate) {
    Spaces p;
    DistContent* c = p.page();
    ASSERT_EQ(p.fill(c, std::string(kSpot) + " setcolorspace 0.5 setcolor"), 0);
    EXPECT_EQ(p.content(c), "0.5 0.5 0.5 0.5 k");
}

TEST(DistColourSpace, ProfileBackedDeviceSpaces) {
    Spaces p;
    // A profile file by name; its bytes are copied whole into the stream.
    p.run("(%ram%rgb.icc) (w) file dup (RGBPROFILE) writestring closefile");
    p.state.colourConversion = 1;
    // Hands the dictionary straight to distSetParams and drops it afterwards, so the parameters
    // can change between two fills on the same page.
    auto set = [&](const char* dict) {
        const VmValue d = p.eval(dict);
        EXPECT_EQ(distSetParams(p.ctx(), &p.state, vmDictOf(d), 0), 0);
        objRelease(p.ctx(), d);
    };
    set("<< /CalRGBProfile (%ram%missing.icc) >>");
    // The missing file was accepted as a parameter without an error. The failure shows only in the
    // next fill, which falls back to the plain rg operator.
    DistContent* c = p.page();
    ASSERT_EQ(p.fill(c, "1 0 0 setrgbcolor"), 0);
    set("<< /CalRGBProfile (%ram%rgb.icc) >>");
    // The same colour again, now in the profile's space.
    ASSERT_EQ(p.fill(c, "1 0 0 setrgbcolor"), 0);
    // The profile's space is already current from the fill before, so this colour is written as 0
    // 1 0 scn without a second cs. The gray after it has no profile set and stays a plain g.
    ASSERT_EQ(p.fill(c, "0 1 0 setrgbcolor"), 0);
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    EXPECT_EQ(p.content(c), "1 0 0 rg\n/CS0 cs 1 0 0 scn\n0 1 0 scn\n0.5 g");
    const std::string all = p.output();
    EXPECT_NE(all.find("[/ICCBased "), std::string::npos) << all;
    // N is the number of components, 3 for RGB. The alternate is the device space the profile
    // stands in for.
    EXPECT_NE(all.find("/N 3"), std::string::npos) << all;
    EXPECT_NE(all.find("/Alternate/DeviceRGB"), std::string::npos) << all;
    EXPECT_NE(all.find("/Filter/FlateDecode"), std::string::npos) << all;  // compressed even with CompressPages off
}

// Each case sets the profile of one family and uses a second family without a profile as the
// control. A new file must invalidate the records of the first family and leave the control alone.
TEST(DistColourSpace, ProfileChangeRenewsOnlyItsOwnFamily) {
    struct Case {
        const char* key;
        const char* code;
        const char* other;
    };
    const Case cases[] = {{"CalGrayProfile", "0.5 setgray", "1 0 0 setrgbcolor"},
                          {"CalRGBProfile", "1 0 0 setrgbcolor", "0 0 0 1 setcmykcolor"},
                          {"CalCMYKProfile", "0 0 0 1 setcmykcolor", "0.5 setgray"}};
    for (const Case& k : cases) {
        Spaces p;
        p.run("(%ram%a.icc) (w) file dup (A) writestring closefile (%ram%b.icc) (w) file dup (B) writestring closefile");
        p.state.colourConversion = 1;
        auto set = [&](const char* file) {
            const VmValue d = p.eval(std::string("<< /") + k.key + " (" + file + ") >>");
            EXPECT_EQ(distSetParams(p.ctx(), &p.state, vmDictOf(d), 0), 0);
            objRelease(p.ctx(), d);
        };
        set("%ram%a.icc");
        DistContent* c = p.page();
        ASSERT_EQ(p.fill(c, k.code), 0);
        ASSERT_EQ(p.fill(c, k.other), 0);
        // The control colour was set last, so this is its record. The code colour is then set
        // again to bring its profile record back as the fill colour for before.
        DistColourSpace* first = c->colours[DIST_COLOUR_FILL].space;
        ASSERT_EQ(p.fill(c, k.code), 0);
        DistColourSpace* before = c->colours[DIST_COLOUR_FILL].space;
        set("%ram%a.icc");  // the same text changes nothing
        EXPECT_EQ(before->valid, 1) << k.key;
        set("%ram%b.icc");
        // The old record is read after the parameter has changed, so invalidating must mark it and
        // not free it: colours already set still point to it.
        EXPECT_EQ(before->valid, 0) << k.key;
        EXPECT_EQ(first->valid, 1) << k.key;  // the other family keeps its record
        // Going through the control colour first makes the next fill change space again. That fill
        // has to pass over the invalid record and make a new one, which appears under the second
        // name, CS1.
        ASSERT_EQ(p.fill(c, k.other), 0);
        ASSERT_EQ(p.fill(c, k.code), 0);
        EXPECT_NE(c->colours[DIST_COLOUR_FILL].space, before) << k.key;
        EXPECT_EQ(c->colours[DIST_COLOUR_FILL].space->kind, DIST_CSKIND_PROFILE) << k.key;
        const std::string text = p.content(c);
        EXPECT_NE(text.find("/CS0 cs"), std::string::npos) << k.key << ": " << text;
        EXPECT_NE(text.find("/CS1 cs"), std::string::npos) << k.key << ": " << text;
    }
}

// The fourth element holds the ink values of full tint instead of a procedure. The record turns
// them into a sampled function with two samples, so no captured tint is needed.
TEST(DistColourSpace, SpotColourByCmykValues) {
    Spaces p(13);
    DistContent* c = p.page();
    DistColourSpace* cs = nullptr;
    ASSERT_EQ(p.make(c, "[/Separation /Orange /DeviceCMYK [0.1 0.2 0 0.5]]", &cs, DIST_FAMILY_SPOT_CMYK), 0);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->ops->asSpotCMYK(cs), cs);
    // Four components belong to the alternate DeviceCMYK, one to the space itself, which takes a
    // single tint.
    EXPECT_EQ(distColourSpaceBaseComponents(p.ctx(), cs), 4);
    EXPECT_EQ(distColourSpaceComponents(cs), 1);
    EXPECT_EQ(p.value(cs, c).rfind("[/Separation/Orange/DeviceCMYK ", 0), 0u);
    const std::string all = p.output();
    // Each pair runs from 0 to the ink value at full tint. The first sample is four zero bytes and
    // the second four FF bytes, so tint 0 gives no ink, tint 1 gives 0.1 0.2 0 0.5, and tint 0.5
    // lies halfway at 0.05 0.1 0 0.25.
    EXPECT_NE(all.find("/Range[0 0.1 0 0.2 0 0 0 0.5]"), std::string::npos) << all;
    EXPECT_NE(all.find("/Size[2]"), std::string::npos) << all;
    // The length has to be given, because the text starts with zero bytes. Without it the string
    // would be empty and would be found in any output.
    EXPECT_NE(all.find(std::string("\0\0\0\0\xFF\xFF\xFF\xFF", 8)), std::string::npos);
    // A second spot colour with the same values shares the function.
    DistColourSpace* other = nullptr;
    ASSERT_EQ(p.make(c, "[/Separation /Amber /DeviceCMYK [0.1 0.2 0 0.5]]", &other, DIST_FAMILY_SPOT_CMYK), 0);
    // Called for its effect: it brings the second space into the output before the functions are
    // counted. The two colorant names differ, so a count of one shows that the function is shared
    // by its values.
    p.value(other, c);
    EXPECT_EQ(Paint::count(p.output(), "/FunctionType 0"), 1u);
    // Below 1.2 the builder declines and the Separation builder follows.
    Spaces old(11);
    DistContent* c11 = old.page();
    DistColourSpace* declined = nullptr;
    ASSERT_EQ(old.make(c11, "[/Separation /Orange /DeviceCMYK [0.1 0.2 0 0.5]]", &declined, DIST_FAMILY_SPOT_CMYK), 0);
    ASSERT_NE(declined, nullptr);
    EXPECT_EQ(declined->kind, DIST_CSKIND_DEVICE);
}

TEST(DistColourSpace, DeviceNBelowLevelThirteen) {
    Spaces p(12);
    DistContent* c = p.page();
    ColourRecord r{};
    r.space = p.eval("[/DeviceN [/Cyan /Magenta /Yellow /Black] /DeviceCMYK {}]");
    r.family = 0x404;
    r.colorantCount = 4;
    DistColourSpace* cs = nullptr;
    // At level 12 there is no DeviceN to write. While the record says that no colorant is missing,
    // the request is refused; once someColorantMissing is set, the same space is answered with a
    // CMYK record.
    EXPECT_EQ(distColourSpaceForColour(p.ctx(), c, &r, &cs, 0), E_limitcheck);  // the device has the inks
    r.someColorantMissing = 1;
    r.deviceValues[DV_BLACK] = 0;  // full black ink, stored inverted
    // Inks are stored inverted, so kColourOne is no ink and 0 is full ink. Cyan, magenta and
    // yellow come out as 0 and black as 1, which gives 0 0 0 1 k.
    r.deviceValues[DV_CYAN] = r.deviceValues[DV_MAGENTA] = r.deviceValues[DV_YELLOW] = kColourOne;
    ASSERT_EQ(distColourSpaceForColour(p.ctx(), c, &r, &cs, 0), 0);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(distColourSpaceAsCMYK(cs), cs);
    ASSERT_EQ(distColourFromInterp(p.ctx(), c, &c->colours[DIST_COLOUR_CURRENT], &r), 0);
    ASSERT_EQ(distSetFillColour(p.ctx(), c, &c->colours[DIST_COLOUR_CURRENT]), 0);
    EXPECT_EQ(p.content(c), "0 0 0 1 k");
    // The colour record refers to the space through all the calls above, so the reference is given
    // up last.
    objRelease(p.ctx(), r.space);
}

// With no function for the tint, the record handed back is that of the alternate DeviceRGB, not a
// DeviceN record that could not be written.
TEST(DistColourSpace, DeviceNWithoutCapturedTintIsItsAlternate) {
    Spaces p;
    DistContent* c = p.page();
    DistColourSpace* cs = nullptr;
    ASSERT_EQ(p.make(c, "[/DeviceN [/A /B] /DeviceRGB {pop pop 0 0 0}]", &cs, 0x402), 0);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(distColourSpaceAsRGB(cs), cs);
}

// The two Indexed tables run in step. The first has two bytes for each entry, one per ink: 0000,
// FFFF, 80FF. The second has four, the process equivalent: 00000000, 11223344, 55667788. Inks FFFF
// are entry 1 and so stand for 11 22 33 44.
const char* kDuotone =
    "/duo [/DeviceN [/Ink1 /Ink2] /DeviceCMYK {pop pop 0 0 0 0}] def "
    "/PhotoshopDuotoneColorSpace [/Indexed duo 2 <0000FFFF80FF>] def "
    "/PhotoshopDuotoneAltColorSpace [/Indexed /DeviceCMYK 2 <000000001122334455667788>] def "
    "/PSDuotoneList [/Ink1 /Ink2] def ";

TEST(DistColourSpace, DuotoneBaseIsExpandedWithProcessEquivalents) {
    // The tint of duo is not registered here, because the expanded duotone writes a calculator
    // function of its own.
    Spaces p;
    p.run(kDuotone);
    DistContent* c = p.page();
    DistColourSpace* indexed = nullptr;
    ASSERT_EQ(p.make(c, "PhotoshopDuotoneColorSpace", &indexed), 0);
    ASSERT_NE(indexed, nullptr);
    ASSERT_EQ(distColourSpaceAsIndexed(indexed), indexed);
    DistColourSpace* duo = indexed->base;
    ASSERT_NE(duo, nullptr);
    ASSERT_EQ(duo->ops->asDuotone(duo), duo);
    EXPECT_EQ(duo->ops->coloursEqual, nullptr);  // no colour operations
    EXPECT_EQ(distColourSpaceComponents(duo), 2);
    // Expanding adds the four DeviceCMYK components to the two inks, 2 + 4 = 6. It has to happen
    // before the space is written, since the colorant list then needs its four /None names.
    distDuotoneExpandOn(duo);
    EXPECT_EQ(distColourSpaceComponents(duo), 6);
    EXPECT_EQ(distDuotoneAlternateCount(duo), 4);
    const uint8_t inks[2] = {0xFF, 0xFF};
    uint8_t alt[4] = {};
    // The ink pair is searched for in the first table, and the bytes at the same index are copied
    // from the second. A pair that is not in the table, such as 01 02 below, gives 0.
    ASSERT_EQ(distDuotoneAlternateValues(p.ctx(), duo, inks, alt), 1);
    EXPECT_EQ(alt[0], 0x11);
    EXPECT_EQ(alt[3], 0x44);
    const uint8_t unknown[2] = {1, 2};
    EXPECT_EQ(distDuotoneAlternateValues(p.ctx(), duo, unknown, alt), 0);
    const std::string text = p.value(indexed, c);
    const std::string all = p.output();
    EXPECT_NE(all.find("[/DeviceN[/Ink1/Ink2/None/None/None/None]/DeviceCMYK "), std::string::npos) << all;
    // The six inputs are two inks and then four process values. Rolling by -2 brings the inks to
    // the top, the two pops drop them, and the process values are left as the result.
    EXPECT_NE(all.find("{ 6 -2 roll pop pop }\n"), std::string::npos) << all;
    EXPECT_NE(all.find("/FunctionType 4"), std::string::npos) << all;
}

// The number of inks is n - b, which sets both the roll and the count of pops: 4 inputs with 1
// base component give -3 and three pops. With n equal to b nothing is dropped.
TEST(DistColourSpace, DuotoneTintText) {
    char text[128];
    const struct {
        int n, b;
        const char* text;
    } cases[] = {{6, 4, "{ 6 -2 roll pop pop }\n"}, {4, 1, "{ 4 -3 roll pop pop pop }\n"}, {3, 3, "{ 3 0 roll }\n"}};
    for (const auto& k : cases) {
        ASSERT_GT(distDuotoneTintProcedure(k.n, k.b, text, sizeof text), 0);
        EXPECT_STREQ(text, k.text);
    }
    // 40 inputs with 1 base component need 39 pops, far more text than 20 bytes hold. The answer
    // is -1 and not a shortened procedure.
    EXPECT_EQ(distDuotoneTintProcedure(40, 1, text, 20), -1);
}

TEST(DistColourSpace, DuotoneOnlyForTheVeryBaseAndWhenNotTurnedOff) {
    struct Case {
        const char* setup;
        const char* space;
        int32_t off;
        bool duotone;
    };
    // Each case after the first changes one condition: the optimization is turned off, the base is
    // an equal array but not the same object, or the list names the same inks in another order.
    const Case cases[] = {
        {"", "PhotoshopDuotoneColorSpace", 0, true},
        {"", "PhotoshopDuotoneColorSpace", 0x10, false},
        // A copy of the base with equal contents is another object.
        {"/copy [/Indexed [/DeviceN [/Ink1 /Ink2] /DeviceCMYK {pop pop 0 0 0 0}] 2 <0000FFFF80FF>] def ", "copy", 0,
         false},
        {"/PSDuotoneList [/Ink2 /Ink1] def ", "PhotoshopDuotoneColorSpace", 0, false},
    };
    for (const Case& k : cases) {
        Spaces p;
        p.run(std::string(kDuotone) + k.setup);
        p.captured("duo");
        p.state.offTulnOptimizations = k.off;
        DistContent* c = p.page();
        DistColourSpace* indexed = nullptr;
        ASSERT_EQ(p.make(c, k.space, &indexed), 0) << k.space;
        ASSERT_NE(indexed, nullptr) << k.space;
        ASSERT_NE(indexed->base, nullptr) << k.space;
        EXPECT_EQ(indexed->base->kind == DIST_CSKIND_DUOTONE, k.duotone) << k.space << " " << k.setup;
    }
    // A colour set directly in the DeviceN space gets the ordinary record.
    Spaces p;
    p.run(kDuotone);
    p.captured("duo");
    DistContent* c = p.page();
    DistColourSpace* direct = nullptr;
    // This is the very array that serves as the duotone's base, but asked for directly and not
    // through the Indexed space. Both conditions matter: the right object and its use as a base.
    ASSERT_EQ(p.make(c, "duo", &direct), 0);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->kind, DIST_CSKIND_DEVICEN);
    ASSERT_EQ(p.fill(c, "duo setcolorspace 0.5 0.25 setcolor"), 0);
    EXPECT_EQ(p.content(c), "/CS0 cs 0.5 0.25 scn");
}

TEST(DistColourSpace, DeviceNAttributes) {
    struct Case {
        const char* attributes;
        int error;
        const char* present;
    };
    // A value of the wrong type is a typecheck. The undefined cases have the right outer type but
    // hold something that cannot be resolved: a dot gain procedure without a function, a colorant
    // that is no space, a space name that does not exist.
    const Case cases[] = {
        {"<< /Subtype /NChannel /Colorants << /Spot [/Separation /Spot /DeviceCMYK {dup dup dup}] >> "
         "/Process << /ColorSpace /DeviceCMYK /Components [/Cyan /Magenta /Yellow /Black] >> "
         "/MixingHints << /Solidities << /Spot 0.5 >> /PrintingOrder [/Cyan /Spot] >> >>",
         0, "/Subtype/NChannel"},
        {"<< /Colorants 5 >>", E_typecheck, nullptr},
        {"<< /Process 5 >>", E_typecheck, nullptr},
        {"<< /MixingHints 5 >>", E_typecheck, nullptr},
        {"<< /MixingHints << /DotGain 5 >> >>", E_typecheck, nullptr},
        {"<< /MixingHints << /DotGain << /Spot {0.9 mul} >> >> >>", E_undefined, nullptr},
        {"<< /Colorants << /Other 5 >> >>", E_undefined, nullptr},
        {"<< /Process << /ColorSpace /Nothing >> >>", E_undefined, nullptr},
        {"5", E_typecheck, nullptr},
    };
    for (const Case& k : cases) {
        Spaces p(16);
        p.captured(kSpot);
        p.run("/DeviceCMYK setcolorspace");
        DistContent* c = p.page();
        // The Colorants and Process spaces must have records already.
        DistColourSpace* spot = nullptr;
        ASSERT_EQ(p.make(c, kSpot, &spot), 0);
        DistColourSpace* cmyk = nullptr;
        ASSERT_EQ(p.make(c, "/DeviceCMYK", &cmyk), 0);
        const VmValue a = p.eval(k.attributes);
        DistObject* o = nullptr;
        EXPECT_EQ(distMakeDeviceNAttributes(p.ctx(), c, a, &o), k.error) << k.attributes;
        objRelease(p.ctx(), a);
        if (k.error) {
            EXPECT_EQ(o, nullptr);
            continue;
        }
        ASSERT_NE(o, nullptr);
        // The builder only makes the object. It is written here so that its text can be read back
        // by number.
        ASSERT_EQ(distWriteObject(p.ctx(), c, o), 0);
        const std::string text = p.object(o->number);
        EXPECT_NE(text.find(k.present), std::string::npos) << text;
        // The blank after /Spot matters: arrays and names follow a key without one, so here a
        // reference to the colorant's object follows and not the space written in place.
        EXPECT_NE(text.find("/Colorants<</Spot "), std::string::npos) << text;
        EXPECT_NE(text.find("/Process<</ColorSpace/DeviceCMYK/Components[/Cyan/Magenta/Yellow/Black]>>"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("/PrintingOrder[/Cyan/Spot]"), std::string::npos) << text;
    }
}

// Spaces no colour was set in yet (the adapter's /Colorants and /Process of a DOM DeviceN space)
// get their records from the attributes; a colorant whose tint has no function is left out rather
// than named by its alternate.
TEST(DistColourSpace, DeviceNAttributesMakeTheRecordsTheirSpacesLack) {
    struct Case {
        const char* attributes;
        const char* present;
        const char* absent;
    };
    const Case cases[] = {
        {"<< /Colorants << /Spot [/Separation /Spot /DeviceCMYK {dup dup dup}] >> >>", "/Colorants<</Spot ", nullptr},
        {"<< /Colorants << /Other [/Separation /Other /DeviceGray {}] >> >>", "/Colorants<<>>", "/Other"},
        {"<< /Process << /ColorSpace /DeviceRGB /Components [/Red /Green /Blue] >> >>",
         "/Process<</ColorSpace/DeviceRGB/Components[/Red/Green/Blue]>>", nullptr},
    };
    for (const Case& k : cases) {
        Spaces p(16);
        p.captured(kSpot);
        DistContent* c = p.page();
        const size_t before = p.records();
        const VmValue a = p.eval(k.attributes);
        DistObject* o = nullptr;
        ASSERT_EQ(distMakeDeviceNAttributes(p.ctx(), c, a, &o), 0) << k.attributes;
        objRelease(p.ctx(), a);
        ASSERT_NE(o, nullptr);
        // Records are added in the second case too, although its colorant does not appear in the
        // result. Leaving a colorant out is no error, unlike the value 5 in the test above, which
        // is no space at all.
        EXPECT_GT(p.records(), before) << k.attributes;
        ASSERT_EQ(distWriteObject(p.ctx(), c, o), 0);
        const std::string text = p.object(o->number);
        EXPECT_NE(text.find(k.present), std::string::npos) << text;
        if (k.absent) {
            EXPECT_EQ(text.find(k.absent), std::string::npos) << text;
        }
    }
}

// A colorant whose space holds these attributes again: the records made on the way end at the
// builder's depth limit.
TEST(DistColourSpace, AttributesWhoseColorantHoldsThemEndAtTheDepthLimit) {
    Spaces p(16);
    // The array takes att while it is still empty, and /Colorants is put into it afterwards. Both
    // hold the same dictionary, so this closes the circle from att through /Colorants and cs back
    // to att.
    const VmValue a = p.eval("/att 1 dict def /cs [/DeviceN [/A] /DeviceGray {} att] def "
                             "att /Colorants 1 dict dup /A cs put put att");
    // Without a function for its tint the colorant could be left out, as /Other is above, and the
    // circle would not be followed.
    p.captured("cs");
    DistContent* c = p.page();
    DistObject* o = nullptr;
    EXPECT_EQ(distMakeDeviceNAttributes(p.ctx(), c, a, &o), E_limitcheck);
    EXPECT_EQ(o, nullptr);
    p.run("att /Colorants undef");  // the cycle, broken for the job's end
}

TEST(DistColourSpace, FreeingEmptiesTheRegistry) {
    Spaces p;
    DistContent* c = p.page();
    ASSERT_EQ(p.fill(c, "0.5 setgray"), 0);
    ASSERT_EQ(p.fill(c, "1 0 0 setrgbcolor"), 0);
    EXPECT_EQ(p.records(), 2u);
    // The colours go first because they point to the records that the next call frees. After that
    // the list, the hash buckets and the counter must all be empty, or a later lookup could reach
    // a freed record.
    distFreeContentColours(p.ctx(), c);  // colours refer to the records
    distFreeColourSpaces(p.ctx(), &p.state);
    EXPECT_EQ(p.records(), 0u);
    for (DistColourSpace* b : p.state.colourBuckets) EXPECT_EQ(b, nullptr);
    EXPECT_EQ(p.state.colourSpaceCounter, 0);
}

// Each space is put into its own element for the base or alternate, so a builder that simply
// follows it would not come to an end.
TEST(DistColourSpace, SelfNestedSpacesEnd) {
    Spaces p;
    DistContent* c = p.page();
    const struct {
        const char* code;
        uint32_t family;
    } cases[] = {
        {"/a [/Indexed null 1 <000000>] def a 1 a put a", 0x201},
        {"/b [/Pattern null] def b 1 b put b", 0x801},
        {"/d [/DeviceN [/A] null {}] def d 2 d put d", 0x401},
    };
    for (const auto& k : cases) {
        DistColourSpace* cs = nullptr;
        const int e = p.make(c, k.code, &cs, k.family);
        // Either result is accepted. What counts is that the call returns at all and with no other
        // error.
        EXPECT_TRUE(e == 0 || e == E_limitcheck) << k.code << ": " << e;
    }
    p.run("a 1 null put b 1 null put d 2 null put");  // break the cycles so the job can free them
}

}  // namespace
