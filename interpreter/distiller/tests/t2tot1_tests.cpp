// Type 2 to Type 1 charstring conversion: the Type 1 bytes of small
// charstrings (numbers, widths, hints through Subrs, flex, seac), the bounds
// of the interpreter state, and every glyph of the base-35 OpenType fonts
// converted and compared with the source outline through FreeType.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filters.h"
#include "t2fixture.h"
#include "xlatfonts.h"

using t2test::Bytes;
using t2test::decrypt;
using t2test::makeIndex;

namespace {

// A conversion of one charstring with the local Subrs given; the Type 1 bytes before encryption.
struct Converted {
    int error = 0;
    Bytes plain;
};

Converted convert(XlatFontRecord& r, const Bytes& cs, const std::vector<Bytes>& subrs = {}, int32_t width = -1,
                  const std::vector<Bytes>& charStrings = {}, XlatGlyphIndexOf indexOf = nullptr) {
    static std::vector<Bytes> keep;
    keep.push_back(makeIndex(subrs));
    keep.push_back(makeIndex(charStrings));
    FontType2State t2;
    fontType2StateInit(&t2);
    size_t end;
    const Bytes& s = keep[keep.size() - 2];
    const Bytes& c = keep.back();
    EXPECT_TRUE(fontCffReadIndex(s.data(), s.size(), 0, &t2.localSubrs, &end));
    EXPECT_TRUE(fontCffReadIndex(c.data(), c.size(), 0, &t2.charStrings, &end));
    XlatCharStrings lookup{indexOf, nullptr};
    const size_t before = r.glyphs.size();
    Converted out;
    out.error = xlatConvertGlyph(&r, &r, 65, XlatGlyphKey::name("A"), cs.data(), cs.size(), width, &t2, lookup, 0, false);
    if (out.error) {
        EXPECT_EQ(r.glyphs.size(), before) << "a failed conversion made a glyph entry";
        return out;
    }
    EXPECT_EQ(r.glyphs.size(), before + 1);
    out.plain = decrypt(r.glyphs.front().data);
    return out;
}

Bytes num(int v) {
    XlatCharOut o;
    xlatEmitNumber(&o, int32_t(uint32_t(v) << 16));
    return o.bytes;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes ops(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}
// A Type 2 operand (the same encoding as Type 1 for -1131..1131).
Bytes t2n(int v) { return num(v); }
const Bytes kHsbw0 = ops({139, 139, 13});

XlatFontRecord cffRecord(int defaultWidth = 0, int nominalWidth = 0) {
    XlatFontRecord r;
    XlatFontDict d;
    d.defaultWidthX = defaultWidth << 16;
    d.nominalWidthX = nominalWidth << 16;
    r.fds.push_back(d);
    return r;
}

TEST(T2ToT1, NumbersKeptToHalves) {
    struct Case {
        int32_t value;  // 16.16
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {139}},
        {107 << 16, {246}},
        {-107 * 65536, {32}},
        {108 << 16, {247, 0}},
        {1131 << 16, {250, 255}},
        {-108 * 65536, {251, 0}},
        {-1131 * 65536, {254, 255}},
        {1132 << 16, {255, 0, 0, 4, 108}},
        {32768, {140, 141, 12, 12}},                              // 0.5: 1 2 div
        {(1000 << 16) + 16384, {255, 0, 0, 7, 208, 141, 12, 12}},  // 1000.25: 2000 2 div
        {-32768, {138, 141, 12, 12}},                             // -0.5: -1 2 div
    };
    for (const Case& k : cases) {
        XlatCharOut o;
        xlatEmitNumber(&o, k.value);
        EXPECT_EQ(o.bytes, k.bytes) << k.value;
    }
}

TEST(T2ToT1, EmptyCharstringIsZeroWidthHsbwEndchar) {
    XlatFontRecord r = cffRecord();
    // The CFF entry of two equal offsets, and a charstring of no bytes.
    const Bytes index = makeIndex({Bytes{}});
    FontType2State t2;
    fontType2StateInit(&t2);
    size_t end;
    ASSERT_TRUE(fontCffReadIndex(index.data(), index.size(), 0, &t2.charStrings, &end));
    ASSERT_EQ(0, xlatConvertCffGlyph(&r, &r, 0, XlatGlyphKey::name(".notdef"), 0, -1, &t2, {}, 0, false));
    EXPECT_EQ(decrypt(r.glyphs.front().data), ops({139, 139, 13, 14}));
    EXPECT_EQ(r.glyphs.front().length, 4);
    EXPECT_EQ(convert(r, {}).plain, ops({139, 139, 13, 14}));
    EXPECT_TRUE(r.subrs.empty());
}

TEST(T2ToT1, WidthFromTheOperandsOrTheCaller) {
    // hstem with three operands: nominalWidthX plus the first.
    const Bytes odd = cat({t2n(50), t2n(10), t2n(20), ops({1, 14})});
    XlatFontRecord r = cffRecord(400, 100);
    EXPECT_EQ(convert(r, odd).plain, cat({ops({139}), num(150), ops({13}), num(10), num(20), ops({1, 14})}));
    // The caller's width wins; the extra operand is still dropped.
    EXPECT_EQ(convert(r, odd, {}, 300).plain, cat({ops({139}), num(300), ops({13}), num(10), num(20), ops({1, 14})}));
    // An even count takes defaultWidthX.
    const Bytes even = cat({t2n(10), t2n(20), ops({1}), ops({14})});
    EXPECT_EQ(convert(r, even).plain, cat({ops({139}), num(400), ops({13}), num(10), num(20), ops({1, 14})}));
    // A width before a move and before endchar.
    EXPECT_EQ(convert(r, cat({t2n(7), t2n(3), t2n(4), ops({21}), t2n(9), ops({6, 14})})).plain,
              cat({ops({139}), num(107), ops({13}), num(3), num(4), ops({21}), num(9), ops({6, 9, 14})}));
    EXPECT_EQ(convert(r, cat({t2n(-20), ops({14})})).plain, cat({ops({139}), num(80), ops({13, 14})}));
    // A return at the glyph's own level ends it as the end of its data does: width, endchar
    // (it gave an empty program, which no Type 1 interpreter runs).
    EXPECT_EQ(convert(r, ops({11})).plain, cat({ops({139}), num(400), ops({13, 14})}));
    EXPECT_EQ(convert(r, cat({t2n(5), t2n(6), ops({21, 11})})).plain, cat({ops({139}), num(400), ops({13, 14})}));
}

TEST(T2ToT1, CurvesLinesAndMoves) {
    XlatFontRecord r = cffRecord();
    // hmoveto, hlineto alternating, vhcurveto with a last group of five, a second contour closed first.
    const Bytes cs = cat({t2n(10), ops({22}), t2n(100), t2n(50), t2n(-100), ops({6}), t2n(1), t2n(2), t2n(3), t2n(4),
                          t2n(5), ops({30}), t2n(0), t2n(30), ops({21}), t2n(10), t2n(20), t2n(30), t2n(40), ops({27}),
                          ops({14})});
    EXPECT_EQ(convert(r, cs).plain,
              cat({kHsbw0, num(10), ops({22}), num(100), ops({6}), num(50), ops({7}), num(-100), ops({6}), num(0), num(1),
                   num(2), num(3), num(4), num(5), ops({8, 9}), num(0), num(30), ops({21}), num(10), num(0), num(20),
                   num(30), num(40), num(0), ops({8, 9, 14})}));
}

TEST(T2ToT1, FlexAndHflexAreTwoCurves) {
    XlatFontRecord r = cffRecord();
    Bytes flex = cat({t2n(0), t2n(0), ops({21})});
    for (int k = 1; k <= 12; ++k) flex = cat({flex, t2n(k)});
    flex = cat({flex, t2n(50), ops({12, 35, 14})});
    Converted c = convert(r, flex);
    EXPECT_EQ(c.plain, cat({kHsbw0, num(0), ops({22}), num(1), num(2), num(3), num(4), num(5), num(6), ops({8}), num(7),
                            num(8), num(9), num(10), num(11), num(12), ops({8, 9, 14})}));
    EXPECT_FALSE(r.flex);
    // hflex dx1 dx2 dy2 dx3 dx4 dx5 dx6.
    const Bytes hflex = cat({t2n(0), t2n(0), ops({21}), t2n(1), t2n(2), t2n(3), t2n(4), t2n(5), t2n(6), t2n(7),
                             ops({12, 34, 14})});
    EXPECT_EQ(convert(r, hflex).plain, cat({kHsbw0, num(0), ops({22}), num(1), num(0), num(2), num(3), num(4), num(0),
                                            ops({8}), num(5), num(0), num(6), num(-3), num(7), num(0), ops({8, 9, 14})}));
    EXPECT_TRUE(r.subrs.empty());
}

TEST(T2ToT1, HintMasksShareSubrs) {
    XlatFontRecord r = cffRecord();
    // Two hstemhm stems and one vstem given to hintmask; masks 0b101 and 0b011.
    auto glyph = [](uint8_t mask) {
        return cat({t2n(10), t2n(20), t2n(40), t2n(20), ops({18}), t2n(100), t2n(30), ops({19, mask}), t2n(0), t2n(0),
                    ops({21}), t2n(50), ops({6, 14})});
    };
    const Converted a = convert(r, glyph(0xA0));
    ASSERT_EQ(a.error, 0);
    ASSERT_EQ(r.subrs.size(), 6u);  // the five standard ones and one mask
    EXPECT_EQ(decrypt(r.subrs[5]), cat({num(10), num(20), ops({1}), num(100), num(30), ops({3, 11})}));
    EXPECT_EQ(decrypt(r.subrs[4]), ops({140, 142, 12, 16, 12, 17, 10, 11}));
    EXPECT_EQ(decrypt(r.subrs[0]), ops({142, 139, 12, 16, 12, 17, 12, 17, 12, 33, 11}));
    EXPECT_EQ(a.plain, cat({kHsbw0, num(5), ops({140, 142, 12, 16, 12, 17, 10}), num(0), ops({22}), num(50),
                            ops({6, 9, 14})}));
    convert(r, glyph(0xA0));
    EXPECT_EQ(r.subrs.size(), 6u) << "the same hints share their Subr";
    const Converted b = convert(r, glyph(0x60));
    ASSERT_EQ(r.subrs.size(), 7u);
    EXPECT_EQ(decrypt(r.subrs[6]), cat({num(70), num(20), ops({1}), num(100), num(30), ops({3, 11})}));
    EXPECT_EQ(b.plain[3], num(6)[0]);
}

int32_t seacIndex(void*, const char* name) {
    if (!std::strcmp(name, "A")) return 0;
    if (!std::strcmp(name, "acute")) return 1;
    return -1;
}

TEST(T2ToT1, SeacRunsTheAccentWithItsOffsetThenTheBase) {
    XlatFontRecord r = cffRecord(0, 0);
    const Bytes base = cat({t2n(100), t2n(10), ops({18}), t2n(0), t2n(0), ops({21}), t2n(500), ops({6, 14})});
    const Bytes accent = cat({t2n(7), t2n(300), t2n(10), ops({18}), t2n(5), t2n(6), ops({21}), t2n(20), ops({7, 14})});
    // Aacute: width 600, accent at (100, 200); 65 is A and 194 acute in StandardEncoding.
    const Bytes cs = cat({t2n(600), t2n(100), t2n(200), t2n(65), t2n(194), ops({14})});
    const Converted c = convert(r, cs, {}, -1, {base, accent}, seacIndex);
    ASSERT_EQ(c.error, 0);
    EXPECT_EQ(c.plain, cat({ops({139}), num(600), ops({13}),
                            num(105), num(206), ops({21}), num(20), ops({7, 9}),  // the accent, its width dropped
                            ops({142, 143, 10}),                                 // its hints cleared
                            num(-105), num(-226), ops({21}),                     // back to the origin
                            num(0), ops({22}), num(500), ops({6, 9, 14})}));
    // A component the font does not have.
    EXPECT_EQ(convert(r, cat({t2n(100), t2n(200), t2n(65), t2n(200), ops({14})}), {}, -1, {base, accent}, seacIndex).error,
              E_invalidfont);
}

TEST(T2ToT1, BoundsOfTheInterpreterFailTheConversion) {
    struct Case {
        const char* what;
        Bytes cs;
        std::vector<Bytes> subrs;
        int error;
    };
    Bytes deep;
    for (int k = 0; k < 49; ++k) deep = cat({deep, t2n(1)});
    const Bytes self = cat({t2n(-107), ops({10, 11})});  // subr 0 calls itself
    Bytes many;  // 24 stems
    for (int k = 0; k < 48; ++k) many = cat({many, t2n(1)});
    many = cat({many, ops({18})});
    const Case cases[] = {
        {"49 operands", cat({deep, ops({14})}), {}, E_invalidfont},
        {"calls deeper than ten", cat({t2n(-107), ops({10, 14})}), {self}, E_invalidfont},
        {"put at 32", cat({t2n(1), t2n(32), ops({12, 20, 14})}), {}, E_invalidfont},
        {"get at -1", cat({t2n(-1), ops({12, 21, 14})}), {}, E_invalidfont},
        {"subr beyond the INDEX", cat({t2n(-106), ops({10, 14})}), {self}, E_invalidfont},
        {"an operand cut short", ops({28, 1}), {}, E_invalidfont},
        {"a mask beyond the data", cat({t2n(1), t2n(2), ops({18, 19})}), {}, E_invalidfont},
        {"escape 16", ops({12, 16}), {}, E_undefined},
        {"escape 17", ops({12, 17}), {}, E_undefined},
        {"escape 33", ops({12, 33}), {}, E_undefined},
        {"add without operands", ops({12, 10, 14}), {}, E_invalidfont},
        {"roll of more than the stack", cat({t2n(5), t2n(1), ops({12, 30, 14})}), {}, E_invalidfont},
        {"more than 96 stems", cat({many, many, many, many, many}), {}, E_invalidfont},
    };
    for (const Case& k : cases) {
        XlatFontRecord r = cffRecord();
        EXPECT_EQ(convert(r, k.cs, k.subrs).error, k.error) << k.what;
        EXPECT_TRUE(r.glyphs.empty()) << k.what;
    }
    // Subroutines within the depth calling the next many times at each level end, not hang.
    std::vector<Bytes> fan(10, ops({11}));
    for (int k = 0; k < 9; ++k) {
        Bytes b;
        for (int j = 0; j < 20; ++j) b = cat({b, t2n(k + 1 - 107), ops({10})});
        fan[size_t(k)] = cat({b, ops({11})});
    }
    XlatFontRecord r = cffRecord();
    EXPECT_EQ(convert(r, cat({t2n(-107), ops({10, 14})}), fan).error, E_invalidfont);
    // The arithmetic inside the limits works: 3 4 add 2 div put get, then a move.
    const Bytes arith = cat({t2n(3), t2n(4), ops({12, 10}), t2n(2), ops({12, 12}), t2n(5), ops({12, 20}), t2n(5),
                             ops({12, 21}), t2n(0), ops({21}), t2n(10), ops({6, 14})});
    EXPECT_EQ(convert(r, arith).plain, cat({kHsbw0, ops({146, 141, 12, 12}) /* 3.5 */, ops({22}), num(10), ops({6, 9, 14})}));
}

// A CID-keyed CFF program: glyph 0 an endchar, glyph 1 a width, a move and a call of local Subr 0 (a
// line) that only FD 1's Private has. FD 0 has defaultWidthX 100, FD 1 nominalWidthX 500.
Bytes i32(int32_t v) { return {29, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes cidKeyedCff(const Bytes& fdSelect) {
    const Bytes glyph1 = cat({t2n(50), t2n(10), t2n(20), ops({21}), t2n(-107), ops({10, 14})});
    const Bytes charStrings = makeIndex({ops({14}), glyph1});
    const Bytes localSubrs = makeIndex({cat({t2n(30), t2n(5), ops({5, 11})})});
    const Bytes priv0 = cat({i32(100), ops({20})});
    const Bytes priv1 = cat({i32(500), ops({21}), i32(12), ops({19})});
    const Bytes head = {1, 0, 4, 1};
    const Bytes names = makeIndex({Bytes{'X'}}), strings = makeIndex({}), globalSubrs = makeIndex({});
    auto top = [&](int32_t cs, int32_t sel, int32_t fda) {
        return makeIndex({cat({i32(0), i32(0), i32(0), ops({12, 30}), i32(cs), ops({17}), i32(fda), ops({12, 36}), i32(sel),
                               ops({12, 37})})});
    };
    auto fdArray = [&](int32_t p0, int32_t p1) {
        return makeIndex({cat({i32(int32_t(priv0.size())), i32(p0), ops({18})}),
                          cat({i32(int32_t(priv1.size())), i32(p1), ops({18})})});
    };
    const int32_t cs = int32_t(head.size() + names.size() + top(0, 0, 0).size() + strings.size() + globalSubrs.size());
    const int32_t sel = cs + int32_t(charStrings.size());
    const int32_t fda = sel + int32_t(fdSelect.size());
    const int32_t p0 = fda + int32_t(fdArray(0, 0).size());
    const int32_t p1 = p0 + int32_t(priv0.size());
    return cat({head, names, top(cs, sel, fda), strings, globalSubrs, charStrings, fdSelect, fdArray(p0, p1), priv0, priv1,
                localSubrs});
}

TEST(T2ToT1, CidKeyedProgramsConvertEachGlyphUnderItsFd) {
    // FDSelect of format 0 and of format 3 (one range a glyph, then the sentinel).
    for (const Bytes& select : {Bytes{0, 0, 1}, Bytes{3, 0, 2, 0, 0, 0, 0, 1, 1, 0, 2}}) {
        const Bytes data = cidKeyedCff(select);
        XlatCffProgram cff;
        ASSERT_TRUE(xlatReadCffProgram(data.data(), data.size(), &cff)) << int(select[0]);
        EXPECT_TRUE(cff.cidKeyed);
        ASSERT_EQ(cff.fds.size(), 2u);
        EXPECT_EQ(cff.fdSelect, (std::vector<uint8_t>{0, 1}));
        EXPECT_EQ(cff.fds[0].defaultWidthX, 100 << 16);
        EXPECT_EQ(cff.fds[1].nominalWidthX, 500 << 16);
        EXPECT_EQ(cff.fdSubrs[0].count, 0);
        EXPECT_EQ(cff.fdSubrs[1].count, 1);
        XlatFontRecord r;
        r.cidKeyed = true;
        r.fds = cff.fds;
        r.fdBytes = 1;
        // Glyph 1 under FD 1: its width from FD 1's nominalWidthX, the line from FD 1's Subrs, its FD byte first.
        cff.t2.localSubrs = cff.fdSubrs[1];
        ASSERT_EQ(xlatConvertCffGlyph(&r, &r, 1, XlatGlyphKey::integer(1), 1, -1, &cff.t2, XlatCharStrings{}, 1, false), 0);
        const Bytes& got = r.glyphs.front().data;
        ASSERT_GT(got.size(), 1u);
        EXPECT_EQ(got[0], 1);
        EXPECT_EQ(decrypt(Bytes(got.begin() + 1, got.end())),
                  cat({ops({139}), num(550), ops({13}), num(10), num(20), ops({21}), num(30), num(5), ops({5, 9, 14})}));
        // Glyph 0 under FD 0 takes its defaultWidthX; glyph 1 there has no Subr to call.
        cff.t2.localSubrs = cff.fdSubrs[0];
        ASSERT_EQ(xlatConvertCffGlyph(&r, &r, 0, XlatGlyphKey::integer(0), 0, -1, &cff.t2, XlatCharStrings{}, 0, false), 0);
        EXPECT_EQ(decrypt(Bytes(r.glyphs.front().data.begin() + 1, r.glyphs.front().data.end())),
                  cat({ops({139}), num(100), ops({13, 14})}));
        EXPECT_EQ(xlatConvertCffGlyph(&r, &r, 1, XlatGlyphKey::integer(1), 1, -1, &cff.t2, XlatCharStrings{}, 0, false),
                  E_invalidfont);
    }
    // Hostile selections and data: an FD beyond FDArray, an unknown format, a sentinel short of the
    // glyphs, nine ranges over bytes that hold none, and the program cut short.
    for (const Bytes& select : {Bytes{0, 0, 2}, Bytes{1, 0, 1}, Bytes{3, 0, 1, 0, 0, 0, 0, 1}, Bytes{3, 0, 9, 0, 0, 0, 0, 2}}) {
        const Bytes data = cidKeyedCff(select);
        XlatCffProgram cff;
        EXPECT_FALSE(xlatReadCffProgram(data.data(), data.size(), &cff)) << int(select[0]) << " " << int(select.back());
    }
    const Bytes whole = cidKeyedCff({0, 0, 1});
    XlatCffProgram cff;
    for (size_t cut : {whole.size() - 3, whole.size() - 20, size_t(60)})
        EXPECT_FALSE(xlatReadCffProgram(whole.data(), cut, &cff)) << cut;
}

}  // namespace
