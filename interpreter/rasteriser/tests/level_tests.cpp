// What the current colour means for a band: separation levels by the
// decision table, the pixels of four-channel and additive bands, and the
// 16-bit palette.
#include <gtest/gtest.h>

#include "colour.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// A colour set on the graphics state for one check and put back afterwards.
class LevelTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        gs = gsCurrent(ctx());
        saved = gs->colour;
        savedFlags = gs->sp.paintFlags;
        savedSwitches = ctx()->g->renderSwitches;
        savedModel = gs->processModel;
    }
    void TearDown() override {
        gs->colour = saved;
        gs->sp.paintFlags = savedFlags;
        gs->colourantLevelTable = nullptr;
        ctx()->g->renderSwitches = savedSwitches;
        gs->processModel = savedModel;
    }
    VmValue nm(int index) { return nameSystem(ctx(), index); }
    VmValue custom(const char* text) { return nameFromCString(ctx(), text); }
    // Device values Red..Black; a Separation when sep is a name.
    void colour(uint32_t family, VmValue sep, std::initializer_list<uint16_t> levels, uint16_t tint = 0) {
        gs->colour.family = family;
        gs->colour.colorantName = sep;
        int i = 0;
        for (uint16_t l : levels) gs->colour.deviceValues[i++] = l;
        gs->colour.separationValue = tint;
        gs->colour.colorantCount = 0;
    }
    GsState* gs = nullptr;
    ColourRecord saved{};
    uint32_t savedFlags = 0, savedSwitches = 0;
    uint8_t savedModel = 0;
};

constexpr uint16_t W = 0xfffe, U = 0xffff;

TEST_F(LevelTest, SeparationLevelDecisionTable) {
    const VmValue spot = custom("Spotcolour");
    const VmValue names[4] = {nm(SN_Red), nm(SN_All), nm(SN_Default), nm(SN_Gray)};
    const uint16_t tableLevels[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    ColourantLevelTable table{4, names, tableLevels};
    const std::initializer_list<uint16_t> grey = {0x8000, 0x8000, 0x8000, 0x8000, W, W, W, 0x7000};
    const std::initializer_list<uint16_t> black = {0, 0, 0, 0, W, W, W, 0};
    struct Case {
        const char* name;
        uint32_t family;
        VmValue sep;
        std::initializer_list<uint16_t> levels;
        uint16_t tint;
        uint32_t paintFlags;
        uint32_t switches;
        const ColourantLevelTable* table;
        int a;
        VmValue band;
        uint16_t want;
    };
    const Case cases[] = {
        {"None paints nothing", FAM_SEPARATION | 1, nm(SN_None), grey, 0x1000, 0, 0, &table, 3, nm(SN_Gray), U},
        {"All paints its tint", FAM_SEPARATION | 1, nm(SN_All), grey, 0x1000, 0, 0, &table, 4, nm(SN_Cyan), 0x1000},
        {"gray on its own name", FAM_GRAY, VM_NULL, grey, 0, 0, 0, &table, 3, nm(SN_Gray), 0x4444},
        {"cyan falls to the complement", FAM_GRAY, VM_NULL, grey, 0, 0, 0, &table, 4, nm(SN_Cyan), 0x1111},
        {"magenta falls to All", FAM_GRAY, VM_NULL, grey, 0, 0, 0, &table, 5, nm(SN_Magenta), 0x2222},
        {"no table is white", FAM_GRAY, VM_NULL, grey, 0, 0, 0, nullptr, 3, nm(SN_Gray), W},
        {"own separation", FAM_SEPARATION | 1, spot, grey, 0x0123, 0, 0, &table, -1, spot, 0x0123},
        {"spot the device lacks", FAM_SEPARATION | 1, spot, grey, 0x0123, 0, 0, &table, 7, nm(SN_Black), 0x7000},
        {"process separation elsewhere", FAM_SEPARATION | 1, nm(SN_Cyan), grey, 0x0123, 0, 0, &table, 5,
         nm(SN_Magenta), 0x2222},
        {"overprinted elsewhere", FAM_SEPARATION | 1, nm(SN_Cyan), grey, 0x0123, PF_OVERPRINT, 0, &table, 5,
         nm(SN_Magenta), U},
        {"no ink overprints without the rule", FAM_SEPARATION | 1, nm(SN_Cyan), grey, W, PF_OVERPRINT, 0, &table, 5,
         nm(SN_Magenta), U},
        {"no ink with the rule paints", FAM_SEPARATION | 1, nm(SN_Cyan), grey, W, PF_OVERPRINT, 0x80, &table, 5,
         nm(SN_Magenta), 0x2222},
        {"black overprint leaves magenta", FAM_SEPARATION | 1, nm(SN_Cyan), black, 0x0123, PF_BLACKOP, 0, &table, 5,
         nm(SN_Magenta), U},
        {"black overprint paints black", FAM_SEPARATION | 1, nm(SN_Cyan), black, 0x0123, PF_BLACKOP, 0, &table, 7,
         nm(SN_Black), 0x4444},
    };
    // Spot colourants count only when the page lists them.
    gs->processModel |= 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        colour(c.family, c.sep, c.levels, c.tint);
        gs->sp.paintFlags = (savedFlags & ~uint32_t(PF_OVERPRINT | PF_BLACKOP)) | c.paintFlags;
        ctx()->g->renderSwitches = c.switches;
        gs->colourantLevelTable = c.table;
        EXPECT_EQ(colourSeparationLevel(ctx(), c.a, c.band), c.want);
    }
}

TEST_F(LevelTest, DeviceNColourants) {
    VmValue names[2] = {nm(SN_Cyan), custom("Spotcolour")};
    uint16_t tints[2] = {0x1234, 0x4321};
    const VmValue tnames[1] = {nm(SN_All)};
    const uint16_t tlevels[1] = {0x5555};
    ColourantLevelTable table{1, tnames, tlevels};
    gs->colourantLevelTable = &table;
    colour(FAM_DEVICEN | 2, VM_NULL, {0, 0, 0, 0, 0x0101, 0x0202, 0x0303, 0x0404});
    gs->colour.colorantCount = 2;
    gs->colour.names = names;
    gs->colour.tints16 = tints;
    EXPECT_EQ(colourSeparationLevel(ctx(), 4, nm(SN_Cyan)), 0x1234);
    EXPECT_EQ(colourSeparationLevel(ctx(), -1, names[1]), 0x4321);
    EXPECT_EQ(colourDeviceNIsProcessSet(ctx(), &gs->colour), 0);
    // Not one of its colourants: the final rule.
    EXPECT_EQ(colourSeparationLevel(ctx(), 5, nm(SN_Magenta)), 0x5555);
    gs->sp.paintFlags |= PF_OVERPRINT;
    EXPECT_EQ(colourSeparationLevel(ctx(), 5, nm(SN_Magenta)), U);
}

// A DeviceN colour whose names are excluded from colourant lookup (painted
// through its alternate) is levelled like any other colour: its process
// levels, not its own tints.
TEST_F(LevelTest, ExcludedDeviceNNamesAreNotLookedUp) {
    VmValue names[2] = {nm(SN_Cyan), custom("Spotcolour")};
    uint16_t tints[2] = {0x1234, 0x4321};
    const VmValue tnames[1] = {nm(SN_All)};
    const uint16_t tlevels[1] = {0x5555};
    ColourantLevelTable table{1, tnames, tlevels};
    const std::initializer_list<uint16_t> alternate = {0, 0, 0, 0, 0x0101, 0x0202, 0x0303, 0x0404};
    const std::initializer_list<uint16_t> black = {0, 0, 0, 0, W, W, W, 0};
    const struct {
        const char* name;
        std::initializer_list<uint16_t> levels;
        uint32_t paintFlags;
        int a;
        VmValue band;
        uint16_t want;
    } cases[] = {
        {"its own process colourant takes the level", alternate, 0, 4, nm(SN_Cyan), 0x0101},
        {"another process colourant takes the level", alternate, 0, 7, nm(SN_Black), 0x0404},
        {"its own spot takes the final rule", alternate, 0, -1, names[1], 0x5555},
        {"its own spot under overprint is untouched", alternate, PF_OVERPRINT, -1, names[1], U},
        {"pure black leaves magenta under black overprint", black, PF_BLACKOP, 5, nm(SN_Magenta), U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gs->colourantLevelTable = &table;
        colour(FAM_DEVICEN | 2, VM_NULL, c.levels);
        gs->colour.colorantCount = 2;
        gs->colour.names = names;
        gs->colour.tints16 = tints;
        gs->colour.someColorantMissing = 1;
        gs->sp.paintFlags = (savedFlags & ~uint32_t(PF_OVERPRINT | PF_BLACKOP)) | c.paintFlags;
        EXPECT_EQ(colourSeparationLevel(ctx(), c.a, c.band), c.want);
        // The same colour with its names taking part gives its own tints.
        gs->colour.someColorantMissing = 0;
        if (c.band == names[0]) { EXPECT_EQ(colourSeparationLevel(ctx(), c.a, c.band), 0x1234); }
        if (c.band == names[1]) { EXPECT_EQ(colourSeparationLevel(ctx(), c.a, c.band), 0x4321); }
        gs->colour.names = nullptr;
        gs->colour.tints16 = nullptr;
    }
}

class PaletteTest : public LevelTest {
protected:
    BandBuffer* make(uint32_t flags) {
        const VmValue r = shapeRect(ctx(), 0, 0, 4, 2);
        BandRequest req{flags, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        return b;
    }
};

TEST_F(PaletteTest, QuantisationAndFullPolicies) {
    BandBuffer* b = make(bandKey(16, BR_THREE) | 8 | BR_ALLOCATE);
    ASSERT_FALSE(bandIsError(b));
    auto* t = reinterpret_cast<ColourIndexTable*>(b->shared);
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 10, 20, 30, 99), 0);
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 10, 20, 31, 0), 1);  // the fourth byte is not part of RGB
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 10, 20, 30, 0), 0);
    // Same bucket (low nibbles equal), different colour.
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 26, 20, 30, 0), 2);
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 26, 20, 30, 0), 2);
    // Colours that differ only below the shift share an index.
    t->shift = 2;
    const int32_t q = renderPaletteIndex(ctx(), b, 200, 100, 50, 0);
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 203, 101, 51, 0), q);
    EXPECT_EQ(t->entries[q].colour[0], 200);
    // Full: the policy answers.
    t->count = 65536;
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 1, 2, 3, 0), 0);
    t->fullPolicy = 0;
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 1, 2, 3, 0), -1);
    t->fullPolicy = 2;
    EXPECT_EQ(renderPaletteIndex(ctx(), b, 1, 2, 3, 0), 65535);
    bandFree(ctx(), b);
}

TEST_F(PaletteTest, CurrentColourIndex) {
    BandBuffer* b = make(bandKey(16, BR_FOUR) | 4 | BR_ALLOCATE);
    ASSERT_FALSE(bandIsError(b));
    // Process CMYK: channel bytes from the levels' high bytes, inverted into ink in the entry.
    colour(FAM_CMYK, VM_NULL, {0, 0, 0, 0, 0x1000, 0x2000, 0x3000, 0x4000});
    gs->colour.family = FAM_CMYK;
    // A colour that is no Separation takes its channels from the level table.
    const VmValue tnames[4] = {nm(SN_Cyan), nm(SN_Magenta), nm(SN_Yellow), nm(SN_Black)};
    const uint16_t tlevels[4] = {0x1000, 0x2000, 0x3000, 0x4000};
    ColourantLevelTable table{4, tnames, tlevels};
    gs->colourantLevelTable = &table;
    const int32_t i = renderColourIndex16(ctx(), b);
    ASSERT_EQ(i, 0);
    auto* t = reinterpret_cast<ColourIndexTable*>(b->shared);
    const uint8_t want[4] = {0xef, 0xdf, 0xcf, 0xbf};
    EXPECT_EQ(0, std::memcmp(t->entries[0].colour, want, 4));
    // A Separation "None" has no index.
    colour(FAM_SEPARATION | 1, nm(SN_None), {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(renderColourIndex16(ctx(), b), -1);
    bandFree(ctx(), b);
}

// In single-colour mode a colour that is no Separation is entry 0, rewritten
// for every colour (its bytes XOR the invert mask's low byte); a Separation
// is looked up as ever.
TEST_F(PaletteTest, SingleColourModeKeepsEntryZero) {
    BandBuffer* b = make(bandKey(16, BR_FOUR) | 4 | BR_ALLOCATE);
    ASSERT_FALSE(bandIsError(b));
    auto* t = reinterpret_cast<ColourIndexTable*>(b->shared);
    t->fullPolicy |= 16;
    const VmValue tnames[4] = {nm(SN_Cyan), nm(SN_Magenta), nm(SN_Yellow), nm(SN_Black)};
    uint16_t tlevels[4] = {0x1000, 0x2000, 0x3000, 0x4000};
    ColourantLevelTable table{4, tnames, tlevels};
    gs->colourantLevelTable = &table;
    colour(FAM_CMYK, VM_EMPTY, {0, 0, 0, 0, 0x1000, 0x2000, 0x3000, 0x4000});
    EXPECT_EQ(renderColourIndex16(ctx(), b), 0);
    EXPECT_EQ(t->count, 1);
    const uint8_t first[4] = {0xef, 0xdf, 0xcf, 0xbf};
    EXPECT_EQ(0, std::memcmp(t->entries[0].colour, first, 4));
    tlevels[0] = 0x8000;
    EXPECT_EQ(renderColourIndex16(ctx(), b), 0);
    EXPECT_EQ(t->count, 1);
    EXPECT_EQ(t->entries[0].colour[0], 0x7f);
    // A Separation takes an index of its own.
    colour(FAM_SEPARATION | 1, nm(SN_Magenta), {0, 0, 0, 0, 0, 0, 0, 0}, 0x4000);
    EXPECT_EQ(renderColourIndex16(ctx(), b), 1);
    EXPECT_EQ(t->count, 2);
    bandFree(ctx(), b);
}

TEST_F(PaletteTest, PixelOfFourChannelBands) {
    BandBuffer* b = make(bandKey(16, BR_FOUR) | 4 | BR_ALLOCATE);
    ASSERT_FALSE(bandIsError(b));
    uint8_t px[4];
    uint32_t wm, lm;
    // A process colourant of the spot kind: its own channel, the others from the table.
    const VmValue tnames[1] = {nm(SN_All)};
    const uint16_t tlevels[1] = {0xfffe};
    ColourantLevelTable table{1, tnames, tlevels};
    gs->colourantLevelTable = &table;
    colour(FAM_SEPARATION | 1, nm(SN_Magenta), {0, 0, 0, 0, 0, 0, 0, 0}, 0x4000);
    gs->sp.paintFlags |= PF_OVERPRINT;
    ASSERT_EQ(renderColourPixel32(ctx(), b, px, &wm, &lm), 1);
    const uint8_t want[4] = {0xff, 0x40, 0xff, 0xff};
    EXPECT_EQ(0, std::memcmp(px, want, 4));
    EXPECT_EQ(wm, 0xff00u);  // overprint writes only its own channel
    EXPECT_EQ(lm, 0u);
    gs->sp.paintFlags = (savedFlags & ~uint32_t(PF_OVERPRINT)) | PF_BLACKOP;
    colour(FAM_CMYK, VM_NULL, {0, 0, 0, 0, W, W, W, 0});
    // DeviceCMYK is no Separation: the table gives every channel and all are written.
    ASSERT_EQ(renderColourPixel32(ctx(), b, px, &wm, &lm), 1);
    const uint8_t white[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(0, std::memcmp(px, white, 4));
    EXPECT_EQ(wm, ~0u);
    bandFree(ctx(), b);
}

}  // namespace

namespace {

// 16-bit pixels: the 32-bit decisions with full channels, untouched tints as
// white, additive DeviceN channels as NOT (t + 1), masks in 16-bit lanes.
TEST_F(PaletteTest, SixtyFourBitPixels) {
    BandBuffer four{}, three{};
    four.flags = bandKey(16, BR_FOUR) | 4;
    three.flags = bandKey(16, BR_THREE) | 8;
    for (int i = 0; i < 4; ++i) four.componentOf[i] = three.componentOf[i] = uint8_t(i);
    const VmValue tnames[1] = {nm(SN_All)};
    const uint16_t tlevels[1] = {W};
    ColourantLevelTable table{1, tnames, tlevels};
    VmValue dnames[2] = {nm(SN_Red), nm(SN_Blue)};
    uint16_t dtints[2] = {0x1000, U};
    const uint32_t all = ~0u, lo = 0xffff, hi = 0xffff0000u;
    // A DeviceN colour without colourant names: the process levels decide.
    const VmValue spot = VM_NULL;
    const uint32_t levelsOnly = FAM_DEVICEN | 4;
    struct Case {
        const char* name;
        BandBuffer* band;
        uint32_t flags;  // paint flags set besides the saved ones
        uint32_t family;
        VmValue sep;
        std::initializer_list<uint16_t> levels;
        uint16_t tint;
        bool deviceN;
        int answer;
        uint16_t pixel[4];
        uint32_t write[2], lanes[2];
    };
    const Case cases[] = {
        {"process levels, untouched magenta", &four, 0, levelsOnly, spot, {0, 0, 0, 0, 0x1234, U, 0x5678, 0}, 0, false, 1,
         {0x1234, W, 0x5678, 0}, {all, all}, {0, 0}},
        {"overprinted: magenta left out", &four, PF_OVERPRINT, levelsOnly, spot, {0, 0, 0, 0, 0x1234, U, 0x5678, 0}, 0,
         false, 1, {0x1234, W, 0x5678, 0}, {lo, all}, {0, 0}},
        {"combined: marked cyan and untouched magenta are lanes", &four, PF_COMBINE, levelsOnly | 0x100000u,
         spot,
         {0, 0, 0, 0, 0x1234, U, 0x5678, 0}, 0, false, 1, {0x1234, W, 0x5678, 0}, {all, all}, {all, 0}},
        {"black overprint of pure black", &four, PF_BLACKOP, levelsOnly, spot, {0, 0, 0, 0, W, W, W, 0}, 0, false, 1,
         {W, W, W, 0}, {0, hi}, {0, 0}},
        {"separation magenta, overprinted", &four, PF_OVERPRINT, FAM_SEPARATION | 1, nm(SN_Magenta),
         {0, 0, 0, 0, 0, 0, 0, 0}, 0x4000, false, 1, {W, 0x4000, W, W}, {hi, 0}, {0, 0}},
        {"separation None", &four, 0, FAM_SEPARATION | 1, nm(SN_None), {0, 0, 0, 0, 0, 0, 0, 0}, 0, false, -1,
         {0, 0, 0, 0}, {0, 0}, {0, 0}},
        {"additive process levels", &three, 0, levelsOnly, spot, {0x1111, 0x2222, 0x3333, 0, 0, 0, 0, 0}, 0, false, 1,
         {0x1111, 0x2222, 0x3333, 0xffff}, {all, all}, {0, 0}},
        {"additive, no separation: the table's levels, the fourth channel 0", &three, 0, FAM_RGB, VM_EMPTY,
         {0x1111, 0x2222, 0x3333, 0, 0, 0, 0, 0}, 0, false, 1, {W, W, W, 0}, {all, all}, {0, 0}},
        {"additive separation green", &three, 0, FAM_SEPARATION | 1, nm(SN_Green), {0, 0, 0, 0, 0, 0, 0, 0}, 0x3000,
         false, 1, {0x3000, 0xffff, 0x3000, 0xffff}, {all, all}, {0, 0}},
        {"additive DeviceN, overprinted", &three, PF_OVERPRINT, FAM_DEVICEN | 2, VM_NULL, {0, 0, 0, 0, 0, 0, 0, 0}, 0,
         true, 1, {0xeffe, 0, W, 0xffff}, {lo, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gs->colourantLevelTable = &table;
        gs->sp.paintFlags = (savedFlags & ~uint32_t(PF_OVERPRINT | PF_BLACKOP | PF_COMBINE)) | c.flags;
        colour(c.family, c.sep, c.levels, c.tint);
        if (c.deviceN) {
            gs->colour.names = dnames;
            gs->colour.tints16 = dtints;
            gs->colour.colorantCount = 2;
        }
        uint16_t px[4];
        uint32_t wm[2], lm[2];
        ASSERT_EQ(renderColourPixel64(ctx(), c.band, px, wm, lm), c.answer);
        gs->colour.names = nullptr;
        gs->colour.tints16 = nullptr;
        if (c.answer < 0) continue;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(px[i], c.pixel[i]) << i;
        EXPECT_EQ(wm[0], c.write[0]);
        EXPECT_EQ(wm[1], c.write[1]);
        EXPECT_EQ(lm[0], c.lanes[0]);
        EXPECT_EQ(lm[1], c.lanes[1]);
    }
}

// "All" paints its tint in every channel of an additive band too (it is no
// colourant the device renders on a plate of its own), also under overprint.
TEST_F(PaletteTest, AllPaintsItsTintInAdditiveBands) {
    BandBuffer three{};
    three.flags = bandKey(32, BR_THREE) | 1;
    for (int i = 0; i < 4; ++i) three.componentOf[i] = uint8_t(i);
    const VmValue tnames[1] = {nm(SN_All)};
    const uint16_t tlevels[1] = {W};
    ColourantLevelTable table{1, tnames, tlevels};
    for (const uint32_t flags : {0u, uint32_t(PF_OVERPRINT)}) {
        SCOPED_TRACE(flags);
        gs->colourantLevelTable = &table;
        gs->sp.paintFlags = (savedFlags & ~uint32_t(PF_OVERPRINT | PF_BLACKOP | PF_COMBINE)) | flags;
        colour(FAM_SEPARATION | 1, nm(SN_All), {0, 0, 0, 0, 0, 0, 0, 0}, 0x3000);
        uint8_t px[4];
        uint32_t wm, lm;
        ASSERT_EQ(renderColourPixel32(ctx(), &three, px, &wm, &lm), 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(px[i], 0x30) << i;
        EXPECT_EQ(wm, ~0u);
        uint16_t px16[4];
        uint32_t wm16[2], lm16[2];
        ASSERT_EQ(renderColourPixel64(ctx(), &three, px16, wm16, lm16), 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(px16[i], 0x3000) << i;
        EXPECT_EQ(wm16[0], ~0u);
        EXPECT_EQ(wm16[1], ~0u);
    }
}

// A DeviceN colour whose names are excluded from colourant lookup paints a
// pixel band by its process levels, as a colour of no names would; with its
// names taking part its own tints paint their channels (the others from the
// level table), in byte and 16-bit pixels, four-channel and additive.
TEST_F(PaletteTest, ExcludedDeviceNNamesPaintPixelsByTheirLevels) {
    BandBuffer four{}, three{};
    four.flags = bandKey(32, BR_FOUR) | 4;
    three.flags = bandKey(32, BR_THREE) | 1;
    for (int i = 0; i < 4; ++i) four.componentOf[i] = three.componentOf[i] = uint8_t(i);
    const VmValue tnames[1] = {nm(SN_All)};
    const uint16_t tlevels[1] = {W};
    ColourantLevelTable table{1, tnames, tlevels};
    VmValue cmyk[2] = {nm(SN_Cyan), nm(SN_Black)}, rgb[2] = {nm(SN_Red), nm(SN_Blue)};
    uint16_t tints[2] = {0x1200, 0x3400};
    const std::initializer_list<uint16_t> levels = {0x5500, 0x6600, 0x7700, 0, 0x1100, 0x2200, 0x3300, 0x4400};
    const struct {
        const char* name;
        BandBuffer* band;
        VmValue* names;
        uint8_t excluded;
        uint8_t pixel[4];
    } cases[] = {
        {"four channels, excluded", &four, cmyk, 1, {0x11, 0x22, 0x33, 0x44}},
        {"four channels, taking part", &four, cmyk, 0, {0x12, 0xff, 0xff, 0x34}},
        {"additive, excluded", &three, rgb, 1, {0x55, 0x66, 0x77, 0xff}},
        {"additive, taking part", &three, rgb, 0, {0xed, 0x00, 0xcb, 0xff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gs->colourantLevelTable = &table;
        gs->sp.paintFlags = savedFlags & ~uint32_t(PF_OVERPRINT | PF_BLACKOP | PF_COMBINE);
        colour(FAM_DEVICEN | 2, VM_NULL, levels);
        gs->colour.colorantCount = 2;
        gs->colour.names = c.names;
        gs->colour.tints16 = tints;
        gs->colour.someColorantMissing = c.excluded;
        uint8_t px[4];
        uint32_t wm, lm;
        ASSERT_EQ(renderColourPixel32(ctx(), c.band, px, &wm, &lm), 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(px[i], c.pixel[i]) << i;
        EXPECT_EQ(wm, ~0u);
        uint16_t px16[4];
        uint32_t wm16[2], lm16[2];
        ASSERT_EQ(renderColourPixel64(ctx(), c.band, px16, wm16, lm16), 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(px16[i] >> 8, c.pixel[i]) << i;
        gs->colour.names = nullptr;
        gs->colour.tints16 = nullptr;
    }
}

// The no-ink rule looks at the family, whatever flag bits the family word
// carries besides (the channels a colour overprints among them): white CMYK
// under overprint with the rule on is painted whole.
TEST_F(PaletteTest, NoInkRuleSeesTheFamilyThroughItsFlags) {
    BandBuffer four{};
    four.flags = bandKey(32, BR_FOUR) | 4;
    for (int i = 0; i < 4; ++i) four.componentOf[i] = uint8_t(i);
    const VmValue tnames[1] = {nm(SN_All)};
    const uint16_t tlevels[1] = {W};
    ColourantLevelTable table{1, tnames, tlevels};
    const struct {
        const char* name;
        uint32_t family;
        uint32_t switches;
        uint32_t want;
    } cases[] = {
        {"rule on", FAM_CMYK, 0x80, ~0u},
        {"rule on, overprinted channels marked", FAM_CMYK | 0x200000u, 0x80, ~0u},
        {"rule on, a further family bit", FAM_CMYK | 0x1000000u, 0x80, ~0u},
        {"rule off", FAM_CMYK | 0x200000u, 0, 0xffff00ffu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gs->colourantLevelTable = &table;
        gs->sp.paintFlags = (savedFlags & ~uint32_t(PF_OVERPRINT | PF_BLACKOP | PF_COMBINE)) | PF_OVERPRINT;
        ctx()->g->renderSwitches = c.switches;
        colour(c.family, VM_EMPTY, {0, 0, 0, 0, W, U, W, W});
        for (int i = 0; i < 4; ++i) gs->colour.familyValues[i] = W;
        uint8_t px[4];
        uint32_t wm, lm;
        ASSERT_EQ(renderColourPixel32(ctx(), &four, px, &wm, &lm), 1);
        EXPECT_EQ(wm, c.want);
    }
}

// The packed format's level table: breakpoints every 17 levels, each level its
// lower step, its position in the step and the expansion table of that step.
TEST(LevelTableTest, BreakpointsEverySeventeenLevels) {
    gfxtest::TraceJob job;
    BandBuffer band{};
    band.bitsPerPixel = 4;
    ASSERT_EQ(renderPaletteCreate(job.ctx(), &band), 0);
    const auto* t = reinterpret_cast<const HtLevelTable*>(band.shared);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->refs, 1);
    struct Level {
        int v, lower, screen;
    };
    for (const Level& l : {Level{0, 0, 0}, Level{16, 0, 240}, Level{17, 1, 0}, Level{26, 1, 135}, Level{254, 14, 240},
                           Level{255, 14, 255}}) {
        EXPECT_EQ(t->lower[l.v], l.lower) << l.v;
        EXPECT_EQ(t->screen[l.v], l.screen) << l.v;
        EXPECT_EQ(t->expand[l.v], htExpansionTables[l.lower]);
        EXPECT_EQ(t->expandReversed[255 - l.v], t->expand[l.v]);
        EXPECT_EQ(t->screenInverted[255 - l.v], 255 - l.screen);
    }
    // Bit j of the entry chooses level i or i + 1 for pixel j.
    EXPECT_EQ(htExpansionTables[3][0xa5], 0x43433434u);
    EXPECT_EQ(htExpansionTables[0][0], 0u);
    EXPECT_EQ(htExpansionTables[14][255], 0xffffffffu);
    // Another depth and unusable breakpoints are refused; no memory leaves the old table.
    BandBuffer eight{};
    eight.bitsPerPixel = 8;
    int32_t b[16];
    for (int k = 0; k < 16; ++k) b[k] = 17 * k;
    EXPECT_EQ(renderPaletteCreate4(job.ctx(), &eight, b), E_rangecheck);
    b[5] = b[4];
    EXPECT_EQ(renderPaletteCreate4(job.ctx(), &band, b), E_rangecheck);
    b[5] = 85;
    b[15] = 256;
    EXPECT_EQ(renderPaletteCreate4(job.ctx(), &band, b), E_rangecheck);
    b[15] = 255;
    gRasterFailAfter = 0;
    EXPECT_EQ(renderPaletteCreate4(job.ctx(), &band, b), E_VMerror);
    gRasterFailAfter = -1;
    EXPECT_EQ(reinterpret_cast<const HtLevelTable*>(band.shared), t);
    memFree(job.ctx(), band.shared);
}

TEST(CubePaletteTest, TwentySixEntries) {
    gfxtest::TraceJob job;
    BandBuffer band{};
    band.bitsPerPixel = 8;
    const struct {
        int first, count, error;
    } refused[] = {{0, 7, E_rangecheck}, {-1, 26, E_rangecheck}, {250, 26, E_rangecheck}, {256, 8, E_rangecheck}};
    for (const auto& r : refused) EXPECT_EQ(renderPaletteCreate8(job.ctx(), &band, r.first, r.count), r.error);
    EXPECT_EQ(band.shared, nullptr);  // unchanged on failure
    BandBuffer deep{};
    deep.bitsPerPixel = 4;
    EXPECT_EQ(renderPaletteCreate8(job.ctx(), &deep, 0, 26), E_rangecheck);
    ASSERT_EQ(renderPaletteCreate8(job.ctx(), &band, 10, 26), 0);
    const auto* p = reinterpret_cast<const CubePalette*>(band.shared);
    EXPECT_EQ(p->refs, 1);
    EXPECT_EQ(p->strides[1], 4);
    EXPECT_EQ(p->strides[2], 2);
    // Two levels per channel: entry 10 + 4i + 2j + k is (L[k], L[i], L[j]).
    EXPECT_EQ(p->colours[0][10 + 1], 255);
    EXPECT_EQ(p->colours[1][10 + 4], 255);
    EXPECT_EQ(p->colours[2][10 + 2], 255);
    EXPECT_EQ(p->colours[0][10 + 6], 0);
    // Twenty ramp values: the two ends reuse the cube's black and white, 18 new greys.
    EXPECT_EQ(p->colours[0][18], 13);   // nearest(255 / 19)
    EXPECT_EQ(p->colours[0][35], 242);  // nearest(18 * 255 / 19)
    EXPECT_EQ(p->grey[0] & 0xff, 10);
    EXPECT_EQ((p->grey[255] >> 8) & 0xff, 10 + 7);
    // A channel value between the levels: contribution of the level above, position 128 of 255.
    EXPECT_EQ(p->channel[0][128], uint16_t(128 << 8 | (10 + 1)));
    EXPECT_EQ(p->channel[1][128], uint16_t(128 << 8 | 4));
    const int32_t g = p->grey[20];  // between 13 (entry 18) and 27 (entry 19)
    EXPECT_EQ(g & 0xff, 18);
    EXPECT_EQ((g >> 8) & 0xff, 19);
    EXPECT_EQ(g >> 16, 128);  // nearest(7 * 255 / 14)
    memFree(job.ctx(), band.shared);
}

}  // namespace
