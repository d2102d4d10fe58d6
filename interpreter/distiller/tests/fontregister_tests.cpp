// Registration of shown fonts: records reused and based on each other, the
// one-way .notdef match, embedding and naming, CID-keyed refusals and values,
// composite descendants; the capture helpers that merge variants, add codes of
// one glyph and note dependents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfxtest.h"
#include "harness.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmnames.h"
#include "xlatfonts.h"

namespace {

vmtest::Job& job() {
    static gfxtest::TraceJob* j = new gfxtest::TraceJob(0, 7, 200, 200);
    return j->job();
}

XlatFontSource font(const std::string& name, int32_t kind = kXlatType1, uint64_t identity = 7) {
    XlatFontSource f;
    f.kind = kind;
    f.identity = identity;
    f.definitionId = int32_t(identity);
    f.hasFontName = true;
    f.fontName = name;
    f.hasEncoding = true;
    f.encoding.assign(256, ".notdef");
    f.encoding[65] = "A";
    f.encoding[66] = "B";
    return f;
}

std::string entry(const XlatGlyphKey& k) { return k.kind == XlatGlyphKey::Name ? k.text : "?"; }

int32_t reg(XlatFontTable& t, const XlatFontSource& f, int expect = 0, bool hasWMode = false, bool vertical = false) {
    int32_t n = -1;
    EXPECT_EQ(expect, xlatRegisterFont(&t, job().ctx, hasWMode, vertical, &n, f)) << f.fontName;
    return n;
}

TEST(FontRegister, OneRecordPerEncodingTheSecondBasedOnTheFirst) {
    XlatFontTable t;
    XlatFontSource f = font("Times-Roman");
    f.embedded = true;
    EXPECT_EQ(reg(t, f), 0);
    EXPECT_EQ(reg(t, f), 0);
    ASSERT_EQ(t.fonts.size(), 1u);
    EXPECT_EQ(t.fonts[0].base, -1);
    EXPECT_TRUE(t.fonts[0].dirty);
    XlatFontSource other = f;
    other.encoding[65] = "Aacute";
    EXPECT_EQ(reg(t, other), 1);
    EXPECT_EQ(t.fonts[1].base, 0);
    EXPECT_EQ(entry(t.fonts[1].encoding[65]), "Aacute");
    // The other writing mode is another record too.
    EXPECT_EQ(reg(t, f, 0, true, true), 2);
    EXPECT_TRUE(t.fonts[2].vertical);
    // The same name of another program (its definition differs) is no candidate.
    EXPECT_EQ(reg(t, font("Times-Roman", kXlatType1, 99)), 3);
    EXPECT_EQ(t.fonts[3].base, -1);
}

TEST(FontRegister, NotdefMatchesInOneDirectionOnly) {
    XlatFontTable t;
    XlatFontSource f = font("Helvetica");
    EXPECT_EQ(reg(t, f), 0);
    XlatFontSource fewer = f;
    fewer.encoding[66] = ".notdef";
    EXPECT_EQ(reg(t, fewer), 0);  // the record's B stands
    XlatFontSource more = f;
    more.encoding[67] = "C";
    EXPECT_EQ(reg(t, more), 1);  // the record has .notdef at 67
    EXPECT_EQ(reg(t, fewer), 0);
}

TEST(FontRegister, EmbeddingAndNames) {
    XlatFontTable t;
    vmRandomSeed(job().ctx, 4242);
    XlatFontSource sub = font("ABCDEF+Minion");
    sub.embedded = true;
    const std::string a = t.fonts[size_t(reg(t, sub))].outputName;
    XlatFontSource sub2 = sub;
    sub2.identity = sub2.definitionId = 8;
    const std::string b = t.fonts[size_t(reg(t, sub2))].outputName;
    EXPECT_TRUE(xlatHasSubsetPrefix(a) && xlatHasSubsetPrefix(b)) << a << " " << b;
    EXPECT_EQ(a.substr(7), "Minion");
    EXPECT_EQ(b.substr(7), "Minion");
    EXPECT_NE(a.substr(0, 6), "ABCDEF");
    EXPECT_NE(a, b);

    // Resident, substituted by Times-Roman.
    XlatFontSource res = font("SomeSerif", kXlatType1, 20);
    res.substFontName = "Times-Roman";
    res.newSubstFontName = "Times-Roman";
    const int32_t r = reg(t, res);
    EXPECT_FALSE(t.fonts[size_t(r)].embed);
    EXPECT_EQ(t.fonts[size_t(r)].outputName, "Times-Roman");
    EXPECT_TRUE(t.fonts[size_t(r)].reencode);  // no standard encoding, another name

    // embedallfonts embeds a resident font unless its substitute is one of the 35.
    t.options |= kXlatOptEmbedAllFonts;
    XlatFontSource helv = font("Helvetica", kXlatType1, 21);
    helv.newSubstFontName = "Helvetica";
    EXPECT_FALSE(t.fonts[size_t(reg(t, helv))].embed);
    XlatFontSource odd = font("Odd", kXlatType1, 22);
    odd.newSubstFontName = "Odd";
    EXPECT_TRUE(t.fonts[size_t(reg(t, odd))].embed);
    XlatFontSource painted = font("Helvetica", kXlatType1, 23);
    painted.newSubstFontName = "Helvetica";
    painted.paintType = 2;
    painted.hasStrokeWidth = true;
    painted.strokeWidth = 12;
    const int32_t p = reg(t, painted);
    EXPECT_TRUE(t.fonts[size_t(p)].embed);
    EXPECT_EQ(t.fonts[size_t(p)].strokeWidth, 12);
    t.options &= ~uint32_t(kXlatOptEmbedAllFonts);

    // A converted TrueType font; its 0 0 1000 1000 box under a 1-unit matrix is zeroed.
    XlatFontSource tt = font("Arial", kXlatType42, 30);
    tt.embedded = true;
    tt.hasBBox = true;
    tt.bbox[2] = tt.bbox[3] = 1000;
    tt.matrix[0] = tt.matrix[3] = 1;
    const XlatFontRecord& ttr = t.fonts[size_t(reg(t, tt))];
    EXPECT_TRUE(xlatHasSubsetPrefix(ttr.outputName));
    EXPECT_EQ(ttr.outputName.substr(7), "Arial+T42");
    for (float v : ttr.fontBBox) EXPECT_EQ(v, 0);
    EXPECT_EQ(ttr.scale, 1000.0f);
    XlatFontSource small = tt;
    small.identity = small.definitionId = 31;
    small.bbox[2] = small.bbox[3] = 1;
    small.bbox[0] = small.bbox[1] = -0.25f;
    EXPECT_EQ(t.fonts[size_t(reg(t, small))].fontBBox[3], 1.0f);

    // Characters the output's names cannot hold; no name at all; composites of one name.
    XlatFontSource spaced = font("My Font (Bold)", kXlatType1, 40);
    EXPECT_EQ(t.fonts[size_t(reg(t, spaced))].outputName, "My-Font--Bold-");
}

TEST(FontRegister, AnonymousFontsCountFromOne) {
    XlatFontTable t;
    XlatFontSource c = font("Comp", kXlatType0, 50);
    c.hasEncoding = false;
    c.cmapIsDict = true;
    c.cmapName = "Identity-H";
    EXPECT_EQ(t.fonts[size_t(reg(t, c))].outputName, "Comp");
    c.identity = c.definitionId = 51;
    EXPECT_EQ(t.fonts[size_t(reg(t, c))].outputName, "Anonymous-1");
    c.identity = c.definitionId = 52;
    EXPECT_EQ(t.fonts[size_t(reg(t, c))].outputName, "Anonymous-2");
}

TEST(FontRegister, CidKeyedFonts) {
    XlatFontTable t;
    XlatFontSource cid = font("Ryumin", kXlatCid0, 60);
    cid.hasEncoding = false;
    cid.embedded = true;
    // CIDSystemInfo that is no dictionary.
    cid.hasCidSystemInfo = true;
    EXPECT_EQ(reg(t, cid, E_invalidfont), -1);
    cid.cidSystemInfoIsDict = true;
    cid.hasRegistry = true;
    cid.registry = "Au";
    cid.fds.resize(300);
    cid.fds[0].fontMatrix[0] = 0.001f;
    t.fonts.clear();
    const XlatFontRecord& r = t.fonts[size_t(reg(t, cid))];
    EXPECT_EQ(r.registry, "Adobe");
    EXPECT_EQ(r.ordering, "Japan1");
    EXPECT_EQ(r.supplement, -1);
    EXPECT_EQ(r.descriptorFlags, 2);
    EXPECT_TRUE(r.cidKeyed);
    EXPECT_EQ(r.fdBytes, 2);  // 300 font dictionaries
    EXPECT_NEAR(r.scale, 1000.0f, 0.01f);
    EXPECT_TRUE(t.procsets & kXlatProcsetCid);
    // Another registry is kept; nocid refuses every CID-keyed kind.
    XlatFontSource other = cid;
    other.identity = other.definitionId = 61;
    other.registry = "Autumn";
    EXPECT_EQ(t.fonts[size_t(reg(t, other))].registry, "Autumn");
    t.options &= ~uint32_t(kXlatOptCid);
    for (int32_t kind : {kXlatCid0, kXlatCid1, kXlatCid2, kXlatType0}) {
        XlatFontSource k = cid;
        k.kind = kind;
        k.identity = k.definitionId = 70 + kind;
        k.cmapIsDict = true;
        reg(t, k, E_limitcheck);
    }
}

TEST(FontRegister, CompositeFontsRegisterTheirDescendants) {
    XlatFontTable t;
    XlatFontSource comp = font("Comp-H", kXlatType0, 80);
    comp.hasEncoding = false;
    // Not FMapType 9: refused.
    reg(t, comp, E_invalidfont);
    EXPECT_TRUE(t.fonts.empty());
    comp.cmapIsDict = true;
    comp.cmapName = "90ms-RKSJ-H";
    comp.hasDescriptorFlags = true;
    comp.descriptorFlags = 0x24;
    XlatFontSource d = font("Ryumin", kXlatCid0, 81);
    d.hasEncoding = false;
    d.hasCidSystemInfo = d.cidSystemInfoIsDict = true;
    comp.descendants = {d};
    const int32_t n = reg(t, comp);
    ASSERT_EQ(t.fonts.size(), 2u);
    EXPECT_EQ(t.fonts[size_t(n)].cmapName, "90ms-RKSJ-H");
    ASSERT_EQ(t.fonts[size_t(n)].descendants, std::vector<int32_t>{1});
    EXPECT_EQ(t.fonts[1].descriptorFlags, 0x24);
    EXPECT_EQ(reg(t, comp), n);
    // A composite among the descendants: refused.
    XlatFontSource nested = comp;
    nested.identity = nested.definitionId = 82;
    nested.descendants.push_back(comp);
    reg(t, nested, E_invalidfont);
}

TEST(FontRegister, Type3CaptureNotesDependents) {
    XlatFontTable t;
    XlatFontSource t3 = font("T3", kXlatType3, 90);
    const int32_t a = reg(t, t3);
    t.type3Capture = a;
    const int32_t b = reg(t, font("Inner", kXlatType1, 91));
    EXPECT_EQ(reg(t, font("Inner", kXlatType1, 91)), b);
    EXPECT_EQ(t.fonts[size_t(a)].dependents, std::vector<int32_t>{b});
    EXPECT_EQ(xlatAddDependent(&t, a, a), 0);
    EXPECT_EQ(t.fonts[size_t(a)].dependents, std::vector<int32_t>{b});
}

XlatGlyph glyph(const std::string& name, int32_t code, std::vector<uint8_t> data) {
    XlatGlyph g;
    g.key = XlatGlyphKey::name(name);
    g.code = code;
    g.data = std::move(data);
    g.length = int32_t(g.data.size());
    return g;
}

TEST(FontCapture, VariantsMergeUnlessAGlyphDiffers) {
    XlatFontTable t;
    t.fonts.resize(3);
    for (XlatFontRecord& r : t.fonts) r.embed = true;
    t.fonts[0].outputName = "ABCDEF+Base";
    t.fonts[0].glyphs.push_back(glyph("A", 65, {1, 2, 3}));
    t.fonts[1].base = 0;
    t.fonts[1].glyphs.push_back(glyph("A", 97, {1, 2, 3}));
    t.fonts[1].glyphs.push_back(glyph("B", 98, {4}));
    t.fonts[2].base = 0;
    t.fonts[2].glyphs.push_back(glyph("A", 97, {9, 9, 9}));
    xlatMergeVariants(&t);
    // The same A is freed, B moves to the base; the differing variant keeps its glyphs.
    ASSERT_EQ(t.fonts[0].glyphs.size(), 2u);
    EXPECT_EQ(t.fonts[0].glyphs.front().key.text, "B");
    EXPECT_EQ(t.fonts[0].glyphs.front().code, -1);
    EXPECT_TRUE(t.fonts[1].glyphs.empty());
    EXPECT_TRUE(t.fonts[1].reencode);
    EXPECT_EQ(t.fonts[1].outputName, "ABCDEF+Base");
    EXPECT_EQ(t.fonts[2].glyphs.size(), 1u);
    EXPECT_FALSE(t.fonts[2].reencode);
}

TEST(FontCapture, SameGlyphAtTwoCodesGetsADatalessEntry) {
    XlatFontTable t;
    t.fonts.resize(2);
    XlatFontRecord& r = t.fonts[1];
    r.base = 0;
    for (int c : {65, 97}) r.encoding[c] = XlatGlyphKey::name("A");
    t.fonts[0].encoding[66] = XlatGlyphKey::name("A");
    r.widths[65] = 600;
    r.glyphs.push_back(glyph("Z", 90, {1}));
    r.glyphs.push_front(glyph("A", 65, {2}));
    ASSERT_EQ(xlatAddSameGlyphCodes(&t, 1, 65, XlatGlyphKey::name("A")), 0);
    ASSERT_EQ(r.glyphs.size(), 3u);
    const XlatGlyph& second = *std::next(r.glyphs.begin());
    EXPECT_EQ(second.code, 97);
    EXPECT_LT(second.length, 0);
    EXPECT_EQ(r.widths[97], 600);
    // Once: a second call adds nothing; the base got its code of that glyph.
    ASSERT_EQ(xlatAddSameGlyphCodes(&t, 1, 65, XlatGlyphKey::name("A")), 0);
    EXPECT_EQ(r.glyphs.size(), 3u);
    ASSERT_EQ(t.fonts[0].glyphs.size(), 1u);
    EXPECT_EQ(t.fonts[0].glyphs.front().code, 66);
}

// With the .notdef width rule, the other codes of a glyph take its width only as the font's PDF Widths
// give it: equal entries, or neither code within Widths. Without the rule (or without Widths) they take it.
TEST(FontCapture, SameGlyphCodesTakeTheWidthThePdfWidthsGive) {
    vmtest::Job& j = job();
    VmContext* ctx = j.ctx;
    // Widths from code 60: 65 -> 600, 66 -> 600, 67 -> 500; 97 and 98 lie outside.
    j.run("/PWf << /PDFFontDict << /FirstChar 60 /Widths [0 0 0 0 0 600 600 500] >> >> def");
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, "PWf"));
    ASSERT_TRUE(vmIsType(font, VT_DICT));
    static const struct {
        int32_t code, other;
        bool rule;
        bool takes;
    } cases[] = {
        {65, 66, true, true},    // equal entries
        {65, 67, true, false},   // other entries
        {65, 97, true, false},   // only the shown code within Widths
        {97, 98, true, true},    // neither within
        {97, 66, true, false},   // only the other within
        {65, 67, false, true},   // no rule
    };
    for (const auto& c : cases) {
        XlatFontTable t;
        t.fonts.resize(1);
        XlatFontRecord& r = t.fonts[0];
        r.encoding[c.code] = r.encoding[c.other] = XlatGlyphKey::name("A");
        r.widths[c.code] = 0.6f;
        r.widths[c.other] = 0.25f;
        r.glyphs.push_front(glyph("A", c.code, {2}));
        ASSERT_EQ(xlatAddSameGlyphCodes(&t, 0, c.code, XlatGlyphKey::name("A"), ctx, font, c.rule), 0);
        ASSERT_EQ(r.glyphs.size(), 2u) << c.code << " " << c.other;
        EXPECT_EQ(std::next(r.glyphs.begin())->code, c.other);
        EXPECT_FLOAT_EQ(r.widths[c.other], c.takes ? 0.6f : 0.25f) << c.code << " " << c.other << " " << c.rule;
    }
}

}  // namespace

namespace {

std::vector<uint8_t> decrypt(const std::vector<uint8_t>& c) {
    std::vector<uint8_t> p;
    uint16_t r = 4330;
    for (uint8_t b : c) {
        p.push_back(uint8_t(b ^ (r >> 8)));
        r = uint16_t((b + r) * 52845u + 22719u);
    }
    return p;
}

}  // namespace

TEST(FontCapture, OutlinesAsType1Charstrings) {
    // A square at scale 1: hsbw, one rmoveto, three lines (the fourth is the closepath), endchar.
    const uint8_t square[] = {'M', 'L', 'L', 'L', 'L', 'Z'};
    const float pts[] = {10, 10, 110, 10, 110, 110, 10, 110, 10, 10};
    std::vector<uint8_t> out;
    ASSERT_EQ(xlatT1EncodePath(square, 6, pts, 5, 500, 1, &out), 0);
    const std::vector<uint8_t> want = {139, 248, 136, 13,  // 0 500 hsbw
                                       149, 149, 21,       // 10 10 rmoveto
                                       239, 6,             // 100 hlineto
                                       239, 7,             // 100 vlineto
                                       39, 6,              // -100 hlineto
                                       9, 14};
    EXPECT_EQ(decrypt(out), want);
    // Each operator in its shortest form: moves along one axis, a slanted line, the two curves
    // that start and end on the axes, a line of length 0 left out; a vertical advance by sbw.
    struct Case {
        const char* what;
        std::vector<uint8_t> ops;
        std::vector<float> points;
        float wy;
        std::vector<uint8_t> want;
    };
    const std::vector<Case> cases = {
        {"hmoveto", {'M', 'L', 'Z'}, {20, 0, 30, 0}, 0, {139, 248, 136, 13, 159, 22, 149, 6, 9, 14}},
        {"vmoveto", {'M', 'L', 'Z'}, {0, 20, 0, 30}, 0, {139, 248, 136, 13, 159, 4, 149, 7, 9, 14}},
        {"rlineto and a line of length 0", {'M', 'L', 'L', 'Z'}, {0, 0, 0, 0, 10, 20}, 0,
         {139, 248, 136, 13, 139, 139, 21, 149, 159, 5, 9, 14}},
        {"hvcurveto", {'M', 'C', 'Z'}, {0, 0, 10, 0, 20, 10, 20, 20}, 0,
         {139, 248, 136, 13, 139, 139, 21, 149, 149, 149, 149, 31, 9, 14}},
        {"vhcurveto", {'M', 'C', 'Z'}, {0, 0, 0, 10, 10, 20, 20, 20}, 0,
         {139, 248, 136, 13, 139, 139, 21, 149, 149, 149, 149, 30, 9, 14}},
        {"sbw", {'M', 'L', 'Z'}, {0, 0, 10, 20}, -1000, {139, 139, 248, 136, 254, 124, 12, 7, 139, 139, 21, 149, 159, 5, 9, 14}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(xlatT1EncodePath(c.ops.data(), int32_t(c.ops.size()), c.points.data(), int32_t(c.points.size() / 2), 500,
                                   1, &out, c.wy),
                  0)
            << c.what;
        EXPECT_EQ(decrypt(out), c.want) << c.what;
    }
    // A contour at the current point: 0 0 rmoveto; a curve; scaled and rounded.
    const uint8_t curve[] = {'M', 'C', 'Z'};
    const float cp[] = {0, 0, 0.25f, 0.5f, 0.5f, 0.5f, 0.75f, 0};
    ASSERT_EQ(xlatT1EncodePath(curve, 3, cp, 4, 0.5f, 1000, &out), 0);
    const std::vector<uint8_t> p = decrypt(out);
    ASSERT_GE(p.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 7), (std::vector<uint8_t>{139, 139, 21}));
    EXPECT_EQ(p[p.size() - 3], 8);  // rrcurveto, closepath, endchar
    EXPECT_EQ(p[p.size() - 2], 9);
    EXPECT_EQ(p.back(), 14);
    // Counts that disagree with the points, and unknown operators.
    EXPECT_EQ(xlatT1EncodePath(curve, 3, cp, 2, 0, 1, &out), E_rangecheck);
    const uint8_t bad[] = {'M', 'Q'};
    EXPECT_EQ(xlatT1EncodePath(bad, 2, cp, 4, 0, 1, &out), E_rangecheck);
}
