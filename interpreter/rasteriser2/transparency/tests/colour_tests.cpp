// A paint node's colour words as a graphics-state colour: the word-to-sample
// scaling, the device families, the single separation, and DeviceN colours
// over extra colourants with their CMYK tint transform run by the interpreter.
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "colour.h"
#include "transtest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

using transtest::TransTest;

namespace {

// The compositing formulas: a word to a full-range sample, a sample to a value and a float.
uint32_t sampleOf(uint32_t v) { return std::min<uint32_t>(v * 0xffff / 0xfffc, 0xffff); }
// A full sample becomes 0xfffe, so a scaled value can't be mistaken for the unpainted 0xffff. The
// largest product, 65535 * 65534, still fits in 32 bits.
uint16_t valueOf(uint32_t s) { return uint16_t(s * 65534 / 65535); }

ColourRecord blankRecord() {
    // Value-initialisation zeroes the numbers and pointers; the references are then set to VM_NULL
    // explicitly, so the code does not depend on zero bits meaning null.
    ColourRecord r{};
    r.space = VM_NULL;
    r.colorantName = VM_NULL;
    r.pattern = VM_NULL;
    r.attributes = VM_NULL;
    return r;
}

std::vector<float> numbers(const std::string& text) {
    std::vector<float> out;
    std::istringstream in(text);
    std::string t;
    while (in >> t) out.push_back(std::strtof(t.c_str(), nullptr));
    return out;
}

}  // namespace

class ColourTest : public TransTest {
protected:
    void SetUp() override {
        // The base class goes first because ctx() and st are used right after it. The -1 indices
        // below mean no single separation and no alpha colourant, and tests that want one set it
        // themselves.
        TransTest::SetUp();
        ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
        st->singleName = VM_NULL;
        st->singleSeparationIndex = -1;
        st->alphaChannelIndex = -1;
        record = blankRecord();
    }
    void TearDown() override {
        // The record is released while the context still exists, so this has to come before the
        // base TearDown.
        colourRelease(ctx(), &record);
        for (PaintNode* p : paints) std::free(p);
        TransTest::TearDown();
    }
    // A page group of `space` (built-in index) over process and extra colourants.
    void page(int space, int32_t process, int32_t extra) {
        st->processColourants = process;
        st->extraColourants = extra;
        st->defaultSpace = st->builtIn[space];
        st->tileX0 = st->tileY0 = 0;
        st->tileX1 = st->tileY1 = 8;
        st->pageProcessCount = process;
        st->pageSpotCount = extra;
        st->largestComponents = process + extra;
        ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        // These belong to the group that transBeginGroup has just made current, so they can't be
        // set any earlier.
        st->currentGroup->spotCount = extra;
        st->currentGroup->blendSpace = st->builtIn[space];
    }
    PaintNode* node(std::vector<uint16_t> words, uint16_t alpha = 0x8000) {
        // The node's size depends on its number of words, so it is allocated as raw zeroed bytes.
        // The paints list owns it until TearDown, and tests can pass node(...) inline.
        auto* p = static_cast<PaintNode*>(std::calloc(1, transPaintNodeBytes(int32_t(words.size()))));
        paints.push_back(p);
        p->highestChannel = int32_t(words.size()) - 1;
        for (uint16_t& h : p->header) h = alpha;
        for (size_t k = 0; k < words.size(); ++k) pnColour(p)[k] = words[k];
        return p;
    }
    void names(std::initializer_list<const char*> list) {
        // Starts the list afresh. The order matters: process colourants first, then the extra
        // ones, matching the order of the paint words.
        st->colourantNameCount = 0;
        for (const char* n : list) st->colourantNames[st->colourantNameCount++] = nameFromCString(ctx(), n);
    }
    // Runs the record's tint transform on the tints: C M Y K.
    std::vector<float> runTint(const std::string& tints) {
        EXPECT_TRUE(vmIsType(record.space, VT_ARRAY));
        VmArray* space = vmArr(record.space);
        EXPECT_EQ(space->h.length, 4);
        // Nothing may be left over on the operand stack: the procedure pushed next is what "exch
        // def" binds to /_tint. The name is removed afterwards, so a later call can't pick up an
        // old transform.
        job->job().clearStack();
        EXPECT_EQ(vmPushRef(ctx(), space->elems[3]), 0);
        job->run("/_tint exch def");
        const std::string out = job->eval(tints + " _tint");
        job->run("userdict /_tint undef");
        return numbers(out);
    }
    ColourRecord record;
    std::vector<PaintNode*> paints;
};

TEST_F(ColourTest, DeviceWordsBecomeSamplesByTheWordScale) {
    page(3, 3, 0);
    // 0xfffc already gives the full sample; 0xffff (unpainted) saturates too.
    const std::vector<uint16_t> words = {0, 0x1234, 0x8000, 0xfffc, 0xfffe};
    for (uint16_t v : words) {
        ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 3, 0, node({v, 0x4000, 0xfffe})), 0);
        EXPECT_EQ(record.family, 0x1003u);
        const uint32_t s = sampleOf(v);
        // Both scalings truncate: 0x8000 goes to sample 32769 and back to 0x8000, but 0x1234 comes
        // back as 0x1233. The expectation therefore uses the formulas and not the word itself.
        EXPECT_EQ(record.familyValues[0], valueOf(s)) << v;
        EXPECT_FLOAT_EQ(record.components[0], float(s) / 65535.0f) << v;
        EXPECT_EQ(record.deviceValues[DV_RED], valueOf(s));
        EXPECT_EQ(record.deviceValues[DV_GREEN], valueOf(sampleOf(0x4000)));
        EXPECT_EQ(record.deviceValues[DV_BLUE], 0xfffe);
        // Slots outside the colour's family are held at 0xfffe, which in additive words is no ink.
        for (int slot = DV_GRAY; slot <= DV_BLACK; ++slot) EXPECT_EQ(record.deviceValues[slot], 0xfffe) << slot;
        EXPECT_EQ(colourComponentCount(&record), 3);
    }
    EXPECT_EQ(sampleOf(0xfffc), 0xffffu);
    EXPECT_EQ(record.familyValues[0], 0xfffe);
}

TEST_F(ColourTest, CmykWordsComeBackAdditiveWithInkFloats) {
    page(4, 4, 0);
    ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 4, 0, node({0xfffe, 0x8000, 0x2000, 0})), 0);
    EXPECT_EQ(record.family, 0x1004u);
    const uint16_t words[4] = {0xfffe, 0x8000, 0x2000, 0};
    for (int k = 0; k < 4; ++k) {
        // Word 0x8000 gives sample 32769 and an ink of 32766 / 65534, just under one half. For
        // word 0 the ink is 65535 / 65534, and the 1e-6 tolerance is tight enough to tell that
        // from a value held to 1.
        const uint32_t s = sampleOf(words[k]);
        EXPECT_EQ(record.familyValues[k], valueOf(s)) << k;
        EXPECT_EQ(record.deviceValues[DV_CYAN + k], valueOf(s)) << k;
        // The float is the ink: none at 0xfffe, full at 0.
        EXPECT_NEAR(record.components[k], float(0xffff - s) / 65534.0f, 1e-6) << k;
    }
    EXPECT_EQ(record.deviceValues[DV_GRAY], 0xfffe);
    EXPECT_EQ(record.deviceValues[DV_RED], 0xfffe);
}

TEST_F(ColourTest, OneComponentFillsTheGrayOrTheProcessSlots) {
    struct Case {
        int space;
        int32_t process;
        std::vector<int> slots;
    } cases[] = {{3, 3, {DV_RED, DV_GREEN, DV_BLUE}}, {4, 4, {DV_GRAY, DV_BLACK}}, {1, 1, {DV_GRAY, DV_BLACK}}};
    // Which slots a single component fills follows from the page's process count: three process
    // colourants put it in red, green and blue, while one or four put it in gray and black.
    for (const Case& c : cases) {
        // Each case begins a new page group, so the state left by the previous one is cleared
        // first.
        transDeviceReset(ctx(), st, 0);
        page(c.space, c.process, 0);
        ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 1, 0, node({0x6000})), 0);
        EXPECT_EQ(record.family, 0x1001u);
        const uint16_t v = valueOf(sampleOf(0x6000));
        EXPECT_EQ(record.familyValues[0], v);
        for (int slot = 0; slot < 8; ++slot) {
            const bool written = std::find(c.slots.begin(), c.slots.end(), slot) != c.slots.end();
            EXPECT_EQ(record.deviceValues[slot], written ? v : 0xfffe) << c.process << " slot " << slot;
        }
        // An unpainted gray stays unpainted.
        ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 1, 0, node({0xffff})), 0);
        EXPECT_EQ(record.familyValues[0], 0xffff);
    }
}

TEST_F(ColourTest, TheSingleSeparationTakesTheInvertedValueInItsSlot) {
    page(1, 1, 0);
    // The index has to agree with the name, since it selects the device slot that is checked below
    // as DV_MAGENTA.
    st->singleName = nameSystem(ctx(), SN_Magenta);
    st->singleSeparationIndex = 1;
    // Without a node: only the family and the colourant.
    ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 1, 0, nullptr), 0);
    EXPECT_EQ(record.family, 0x1101u);
    EXPECT_EQ(record.colorantName, st->singleName);
    for (uint16_t w : {uint16_t(0), uint16_t(0x4000), uint16_t(0xfffe)}) {
        ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 1, 0, node({w})), 0);
        EXPECT_EQ(record.family, 0x1101u);
        // The separation's value is its tint: the additive word comes back within a unit.
        EXPECT_NEAR(record.familyValues[0], valueOf(sampleOf(w)), 1) << w;
        // The slot must hold the very value stored for the family, even though that value may be
        // one unit off the plain scaling.
        EXPECT_EQ(record.deviceValues[DV_MAGENTA], record.familyValues[0]);
        EXPECT_EQ(record.deviceValues[DV_GRAY], 0xfffe);
        EXPECT_EQ(record.deviceValues[DV_CYAN], 0xfffe);
        EXPECT_LE(record.components[0], 1.0f);
    }
    // An unpainted separation stays unpainted.
    ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 1, 0, node({0xffff})), 0);
    EXPECT_EQ(record.familyValues[0], 0xffff);
    // A record that is already DeviceGray stays gray.
    colourRelease(ctx(), &record);
    // singleName is still set at this point, so it is the family already in the record that makes
    // the outcome gray. The record is released and blanked first to drop the separation from the
    // calls above.
    record = blankRecord();
    record.family = 1;
    ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 1, 0, node({0x4000})), 0);
    EXPECT_EQ(record.family, 0x1001u);
}

TEST_F(ColourTest, ExtraColourantsMakeADeviceNColourOverTheProcessOnes) {
    page(4, 4, 2);
    names({"Cyan", "Magenta", "Yellow", "Black", "Orange", "Teal"});
    // Equivalents are additive words, so Orange here means no cyan, half magenta, full yellow and
    // no black. Teal is left out on purpose to reach the fallback to black.
    const ColourantEquivalent table[] = {{"Orange", {0xfffe, 0x8000, 0, 0xfffe}}};
    st->equivalents = table;
    st->equivalentCount = 1;
    // The extra words: one painted, one left unpainted.
    ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 4, 2, node({0xfffe, 0x8000, 0xfffe, 0xfffe, 0x3000, 0xffff})),
              0);
    EXPECT_EQ(record.family, 4u | 0x1400u | 0x4000000u);
    ASSERT_EQ(record.colorantCount, 6);
    const char* expected[] = {"Cyan", "Magenta", "Yellow", "Black", "Orange", "Teal"};
    for (int k = 0; k < 6; ++k) EXPECT_STREQ(nameText(vmLiteral(record.names[k])), expected[k]) << k;
    // Extra words are scaled in one step, without passing through a sample: 0x3000 * 0xfffe /
    // 0xfffc truncates back to 0x3000. The unpainted word below skips the scaling and stays
    // 0xffff.
    EXPECT_EQ(record.tints16[4], uint16_t(0x3000u * 0xfffe / 0xfffc));
    EXPECT_NEAR(record.tints[4], float(0xffff - record.tints16[4]) / 65535.0f, 1e-6);
    EXPECT_EQ(record.tints16[5], 0xffff);
    // The process part goes through the CMYK converter back to additive words.
    EXPECT_EQ(record.tints16[1], valueOf(sampleOf(0x8000)));
    EXPECT_NEAR(record.tints[1], 1.0f - float(sampleOf(0x8000)) / 65535.0f, 1e-6);

    VmArray* space = vmArr(record.space);
    EXPECT_EQ(nameSystemIndex(ctx(), space->elems[0]), SN_DeviceN);
    EXPECT_EQ(vmArr(space->elems[1])->h.length, 6);
    EXPECT_EQ(nameSystemIndex(ctx(), space->elems[2]), SN_DeviceCMYK);
    // The transform grows by 33 elements per extra colourant on top of 44 fixed ones: 110 here,
    // and 77 with a single extra.
    EXPECT_EQ(vmArr(space->elems[3])->h.length, 33 * 2 + 44);

    // Per component: the process tint plus each extra tint times its
    // equivalent, held to 1; a colourant without one is black.
    const float eqOrange[4] = {0, 0x7ffe / 65534.0f, 1, 0};
    const float eqTeal[4] = {0, 0, 0, 1};
    struct Tints {
        float p[4], orange, teal;
    } cases[] = {{{0.1f, 0.2f, 0.3f, 0.05f}, 0.5f, 0.25f}, {{0.9f, 0.8f, 0.7f, 0.9f}, 1.0f, 1.0f}, {{0, 0, 0, 0}, 0, 0}};
    // The first row gives 0.1, 0.2 + 0.5 * 0.5 = 0.45, 0.3 + 0.5 = 0.8 and 0.05 + 0.25 = 0.3. In
    // the second, magenta, yellow and black pass 1 and must be held there; the third checks that
    // no tint gives no ink.
    for (const Tints& t : cases) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "%g %g %g %g %g %g", t.p[0], t.p[1], t.p[2], t.p[3], t.orange, t.teal);
        const std::vector<float> cmyk = runTint(buf);
        ASSERT_EQ(cmyk.size(), 4u) << buf;
        for (int l = 0; l < 4; ++l)
            EXPECT_NEAR(cmyk[l], std::min(1.0f, t.p[l] + t.orange * eqOrange[l] + t.teal * eqTeal[l]), 1e-4)
                << buf << " component " << l;
    }
}

TEST_F(ColourTest, OneExtraColourantOverCmykHasA77ElementTransform) {
    page(4, 4, 1);
    names({"Cyan", "Magenta", "Yellow", "Black", "Gold"});
    // The colour space and its transform depend only on the page and the names, so they are built
    // even without a paint node.
    ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 4, 1, nullptr), 0);
    EXPECT_EQ(record.colorantCount, 5);
    EXPECT_EQ(vmArr(vmArr(record.space)->elems[3])->h.length, 77);
    // Not in the (empty) table: through black.
    const std::vector<float> cmyk = runTint("0.2 0 0 0.1 0.5");
    ASSERT_EQ(cmyk.size(), 4u);
    EXPECT_NEAR(cmyk[0], 0.2f, 1e-5);
    EXPECT_NEAR(cmyk[3], 0.6f, 1e-5);
    // A second call replaces the owned block and the space.
    ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 4, 1, node({0, 0, 0, 0, 0x8000})), 0);
    EXPECT_EQ(record.colorantCount, 5);
}

TEST_F(ColourTest, TheAlphaColourantTakesTheAlphaWordAndUnpremultipliesTheOthers) {
    page(3, 3, 2);
    names({"Red", "Green", "Blue", "Spot", "ORVOAlphaAsSpot"});
    st->alphaChannelIndex = 4;
    // Colour premultiplied by an alpha word of one half.
    const uint16_t A = 0x7fff;
    PaintNode* n = node({0x2000, 0x7fff, 0, 0x1000, A}, 0x4000);
    ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 3, 2, n), 0);
    ASSERT_EQ(record.colorantCount, 5);
    // The alpha word is stored as it is. The scaling used for other extra words would turn 0x7fff
    // into 0x8000.
    EXPECT_EQ(record.tints16[4], A);
    // Alpha is a direct fraction, 0x7fff / 0xfffe, whereas other extra colourants store the
    // inverted ink value.
    EXPECT_FLOAT_EQ(record.tints[4], 0.5f);
    // Brings the alpha word to the scale where 0x8000 is 1: 0x7fff becomes 0x4000. Dividing by it
    // doubles the others, so the spot word 0x1000 becomes 0x2000 and green 0x7fff becomes the full
    // 0xfffe.
    const uint32_t d = uint32_t(A) * 0x8000 / 0xfffe;
    const uint32_t spot = std::min<uint32_t>(0x1000u * 0x8000 / d, 0xfffe);
    EXPECT_EQ(record.tints16[3], uint16_t(spot * 0xfffe / 0xfffc));
    const uint32_t green = std::min<uint32_t>(0x7fffu * 0x8000 / d, 0xfffe);
    EXPECT_EQ(record.tints16[1], valueOf(sampleOf(green)));
    EXPECT_EQ(nameSystemIndex(ctx(), record.names[0]), SN_Red);
}

TEST_F(ColourTest, ScaledExtraWordsNeverReadAsUnpainted) {
    page(4, 4, 1);
    names({"Cyan", "Magenta", "Yellow", "Black", "Gold"});
    // Without a cap, 0xfffd * 0xfffe / 0xfffc would be 0xffff and read as unpainted, and 0xfffe
    // would give 0x10000, which wraps to 0 in 16 bits.
    for (uint16_t w : {uint16_t(0xfffc), uint16_t(0xfffd), uint16_t(0xfffe)}) {
        ASSERT_EQ(transColourFromPaint(ctx(), st, &record, 4, 1, node({0, 0, 0, 0, w})), 0);
        EXPECT_EQ(record.tints16[4], 0xfffe) << w;
    }
}

TEST_F(ColourTest, EveryAllocationFailureAnswersVMerrorAndLeaksNothing) {
    page(4, 4, 2);
    names({"Cyan", "Magenta", "Yellow", "Black", "Orange", "Teal"});
    PaintNode* n = node({0, 0, 0, 0, 0x3000, 0x4000});
    bool finished = false;
    // Each round lets the failure strike one allocation later, starting from a blank record. The
    // limit of 200 only stops a runaway loop.
    for (int fail = 0; fail < 200 && !finished; ++fail) {
        gMemFailAfter = fail;
        const int e = transColourFromPaint(ctx(), st, &record, 4, 2, n);
        // Success alone is not enough: the counter must also still be non-negative, so the round
        // ran to its end before the failure came due.
        finished = gMemFailAfter >= 0 && e == 0;
        // Failures are switched off before the checks and the release, so that only the call under
        // test meets them.
        gMemFailAfter = -1;
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "step " << fail << " answered " << e;
        if (e) {
            EXPECT_FALSE(record.family & FAM_DEVICEN) << "a failed call leaves the record as it was";
        }
        colourRelease(ctx(), &record);
        record = blankRecord();
    }
    // Fails if 200 rounds never got past the last allocation, in which case some failure points
    // would have gone untried.
    EXPECT_TRUE(finished);
}
