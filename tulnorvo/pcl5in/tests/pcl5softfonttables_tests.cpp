// Soft and resident font back-ends of the PCL5 emulation: the font-wide
// tables a downloaded TrueType font keeps and the package it is printed
// from, and the glyph boxes the resident and line printer fonts answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "font_opentype.h"
#include "fontsamples.h"
#include "kplerror.h"
#include "orvofontbitmap.h"
#include "orvofontbuiltin.h"
#include "orvofontlineprinter.h"
#include "pclfonts.h"
#include "orvofonttruetype.h"
#include "roottest.h"
#include "domdump.h"
#include "pcl5interp.h"

namespace TulnOrvo::test {
namespace {

int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::CKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

std::string be16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// An sfnt file's tables by tag.
struct Sfnt {
    std::string data;
    std::map<std::string, std::pair<uint32_t, uint32_t>> tables;
    uint32_t u16(size_t at) const { return uint32_t(uint8_t(data[at])) << 8 | uint8_t(data[at + 1]); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
    explicit Sfnt(std::string bytes) : data(std::move(bytes)) {
        if (data.size() < 12) return;
        for (uint32_t i = 0; i < u16(4); ++i)
            tables[data.substr(12 + 16 * i, 4)] = {u32(12 + 16 * i + 8), u32(12 + 16 * i + 12)};
    }
    std::string table(const std::string& tag) const {
        auto it = tables.find(tag);
        return it == tables.end() ? std::string() : data.substr(it->second.first, it->second.second);
    }
    std::string glyph(uint32_t gid) const {
        const std::string head = table("head"), loca = table("loca");
        const bool longLoca = uint8_t(head[51]) == 1;
        auto at = [&](uint32_t i) {
            const size_t k = longLoca ? 4 * i : 2 * i;
            const auto b = [&](size_t n) { return uint32_t(uint8_t(loca[k + n])); };
            return longLoca ? b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3) : 2 * (b(0) << 8 | b(1));
        };
        return table("glyf").substr(at(gid), at(gid + 1) - at(gid));
    }
};

// A format 16 header over the listed tables of the source (replacements by tag), bound to 8U.
std::string header(const Sfnt& font, const std::vector<std::string>& tags, const std::string& segments = "",
                   const std::string& name = "Sans", const std::map<std::string, std::string>& replaced = {}) {
    std::string directory, body;
    uint32_t offset = 12 + 16 * uint32_t(tags.size());
    for (const std::string& tag : tags) {
        std::string t = replaced.count(tag) ? replaced.at(tag) : font.table(tag);
        directory += tag + be32(0) + be32(offset) + be32(uint32_t(t.size()));
        t.resize((t.size() + 3) & ~size_t(3), '\0');
        body += t;
        offset += uint32_t(t.size());
    }
    const std::string gt = be32(0x10000) + be16(uint32_t(tags.size())) + std::string(6, '\0') + directory + body;
    std::string h(72, '\0');
    h.replace(0, 2, be16(72));
    h[2] = 16;
    h[3] = 2;
    h[13] = 1;
    h.replace(14, 2, be16(277));
    h.replace(16, 2, be16(569));
    h.replace(48, std::min<size_t>(name.size(), 16), name.substr(0, 16));
    h[70] = 1;
    return h + segments + "GT" + be32(uint32_t(gt.size())) + gt + "\xff\xff" + be32(0);
}

std::string character(uint32_t gid, const std::string& glyph) {
    return std::string{15, 0, 2, 15} + be16(uint32_t(glyph.size()) + 4) + be16(gid) + glyph + std::string(2, '\0');
}

class Pcl5SoftFontTablesTest : public RootTest {
protected:
    KPL::shared_ptr<CPcl5TrueTypeFont> create(const std::string& h) {
        return CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(h.data()), h.size(), 0);
    }
    static void add(CPcl5TrueTypeFont& font, uint16_t code, uint32_t gid, const std::string& glyph) {
        const std::string c = character(gid, glyph);
        font.addCharacter(code, reinterpret_cast<const uint8_t*>(c.data()), c.size());
    }
    static Sfnt packageOf(CPcl5TrueTypeFont& font) {
        font.finalise();
        return Sfnt(std::string(font.package().begin(), font.package().end()));
    }
    static void os2Of(const Sfnt& s, KPL::Font::TTOS2Table& o) {
        const std::string t = s.table("OS/2");
        EXPECT_TRUE(o.unpack(0, reinterpret_cast<const uint8_t*>(t.data()), uint32_t(t.size())));
    }
    static std::map<uint32_t, uint16_t> cmapOf(const Sfnt& s) {
        const std::string t = s.table("cmap");
        KPL::Font::TTCmapTable c;
        EXPECT_TRUE(c.unpack(0, reinterpret_cast<const uint8_t*>(t.data()), uint32_t(t.size())));
        return c.codes;
    }
};

const std::vector<std::string> kTables = {"head", "hhea", "hmtx", "maxp"};

// The SDK's small TrueType font: 1000 units an em, ascender 800, descender -200, head's yMin 0; glyphs
// notdef, a square 'A' (1), a composite 'B' (2) and a space (3) with advances 500, 700, 1400 and 300;
// its cmap maps A, B and space; OS/2 version 4.
Sfnt sample(KPL::IKPLClassFactory* factory) {
    const KPL::samples::Bytes bytes = KPL::samples::makeTestTrueType(factory);
    return Sfnt(std::string(bytes.begin(), bytes.end()));
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeHeaderCharacterMapReachesGlyphsDownloadedWithoutCodes) {
    const Sfnt source = sample(f());
    std::vector<std::string> tags = kTables;
    tags.push_back("cmap");
    auto font = create(header(source, tags));
    // Glyph 1 ('A' in the font's own map) downloaded only as a glyph.
    add(*font, 0xFFFF, 1, source.glyph(1));
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    font->mapCharacter('A', text, glyph, approximate);
    EXPECT_EQ(glyph, 1);
    EXPECT_EQ(text, KPL::U32String(U"A"));
    EXPECT_FALSE(approximate);
    float width = 0;
    ASSERT_TRUE(font->getAdvanceWidth('A', false, width));
    EXPECT_NEAR(width, 0.7, 1e-6);
    // A download under a code maps it anew; the package's map holds both.
    add(*font, 0x100, 2, source.glyph(2));
    font->mapCharacter(0x100, text, glyph, approximate);
    EXPECT_EQ(glyph, 2);
    const auto codes = cmapOf(packageOf(*font));
    EXPECT_EQ(codes.at('A'), 1);
    EXPECT_EQ(codes.at(0x100), 2);
    // A character map that does not unpack refuses the header.
    EXPECT_EQ(errorOf([&] { create(header(source, tags, "", "Sans", {{"cmap", std::string(3, '\x01')}})); }), 2402);
    // Without one only code 0 is mapped, to glyph 0.
    auto bare = create(header(source, kTables));
    add(*bare, 0xFFFF, 1, source.glyph(1));
    bare->mapCharacter('A', text, glyph, approximate);
    EXPECT_EQ(glyph, 0);
    EXPECT_EQ(text, KPL::U32String(U" "));
    EXPECT_FALSE(cmapOf(packageOf(*bare)).count('A'));
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeFontWithoutOs2GetsOneMadeFromItsTables) {
    const Sfnt source = sample(f());
    auto font = create(header(source, kTables));
    // Turned glyphs sit by the made table's descender, hhea's.
    EXPECT_EQ(font->verticalRotation(), -200);
    add(*font, 'A', 1, source.glyph(1));
    int32_t shift = 7;
    float offset = 7;
    EXPECT_EQ(errorOf([&] { font->getVerticalMetrics('A', 1, 1, true, shift, offset); }), 0);
    EXPECT_NEAR(offset, (700 * 0.5 - 200) * 100 / 1000.0, 1e-4);
    KPL::Font::TTOS2Table o;
    os2Of(packageOf(*font), o);
    const int32_t u = 1000;
    EXPECT_EQ(o.version, 3);
    EXPECT_EQ(o.usWeightClass, 400);
    EXPECT_EQ(o.usWidthClass, 100);
    EXPECT_EQ(o.fsType, 8);
    EXPECT_EQ(o.ySubscriptXSize, u / 5);
    EXPECT_EQ(o.ySubscriptXOffset, 0);
    EXPECT_EQ(o.ySuperscriptYOffset, 4 * u / 5);
    EXPECT_EQ(o.yStrikeoutSize, u / 10);
    EXPECT_EQ(o.yStrikeoutPosition, u / 5);
    EXPECT_EQ(o.fsSelection, 64);
    EXPECT_EQ(o.sTypoAscender, 800);
    EXPECT_EQ(o.sTypoDescender, -200);
    EXPECT_EQ(o.usWinAscent, 800);
    EXPECT_EQ(o.usWinDescent, 0);  // yMin 0
    EXPECT_EQ(o.sxHeight, u / 2);
    EXPECT_EQ(o.sCapHeight, 3 * u / 2);
    EXPECT_EQ(o.usBreakChar, 32);
    // The ranges follow the character map: Basic Latin with 'A' mapped.
    EXPECT_NE(o.ulUnicodeRange1 & 1u, 0u);
    // The average width: the non-zero advances of the long metrics.
    EXPECT_EQ(o.xAvgCharWidth, (500 + 700 + 1400 + 300) / 4);
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeSuppliedOs2KeepsItsFieldsButNotItsRanges) {
    const Sfnt source = sample(f());
    std::vector<std::string> tags = kTables;
    tags.push_back("OS/2");
    std::string os2 = source.table("OS/2");
    os2.replace(2, 2, be16(1));  // xAvgCharWidth
    os2.replace(42, 16, std::string(16, '\xff'));  // every Unicode range
    os2.replace(70, 2, be16(uint16_t(-150)));  // sTypoDescender
    auto font = create(header(source, tags, "", "Sans", {{"OS/2", os2}}));
    EXPECT_EQ(font->verticalRotation(), -150);
    add(*font, 'A', 1, source.glyph(1));
    KPL::Font::TTOS2Table o;
    os2Of(packageOf(*font), o);
    EXPECT_EQ(o.version, 4);
    EXPECT_EQ(o.usWeightClass, 400);
    EXPECT_EQ(o.sTypoDescender, -150);
    EXPECT_EQ(o.xAvgCharWidth, 725);
    EXPECT_NE(o.ulUnicodeRange4, 0xFFFFFFFFu);
    // A table too short to unpack refuses the header.
    EXPECT_EQ(errorOf([&] { create(header(source, tags, "", "Sans", {{"OS/2", os2.substr(0, 40)}})); }), 2402);
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeNameTableHasMacintoshAndWindowsRecords) {
    const Sfnt source = sample(f());
    // (header's font name, family the records carry)
    const std::pair<std::string, std::string> cases[] = {
        {"Sans", "Sans"},
        {"", "Unnamed Font"},
        {"\xff\xfeSans", "Unnamed Font"},  // no UTF-8
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},
    };
    for (const auto& [name, family] : cases) {
        SCOPED_TRACE(family);
        auto font = create(header(source, kTables, "", name));
        const std::string t = packageOf(*font).table("name");
        KPL::Font::TTNameTable table;
        ASSERT_TRUE(table.unpack(0, reinterpret_cast<const uint8_t*>(t.data()), uint32_t(t.size())));
        std::map<std::pair<uint16_t, uint16_t>, std::string> records;  // (platform, name id) -> text
        for (const auto& r : table.records) {
            std::string text;
            if (r.platformID == 3) {
                // UTF-16BE, below U+0100 in these names.
                for (size_t k = 0; k + 1 < r.text.size(); k += 2) {
                    const uint32_t c = uint32_t(r.text[k]) << 8 | r.text[k + 1];
                    if (c < 0x80) text += char(c);
                    else text += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
                }
            } else {
                text.assign(r.text.begin(), r.text.end());
            }
            records[{r.platformID, r.nameID}] = text;
        }
        for (uint16_t platform : {uint16_t(1), uint16_t(3)})
            for (uint16_t id = 1; id <= 6; ++id) EXPECT_TRUE(records.count({platform, id})) << platform << " " << id;
        const auto windows = [&](uint16_t id) { return records[std::make_pair(uint16_t(3), id)]; };
        EXPECT_EQ(windows(1), family);
        EXPECT_EQ(windows(2), "Regular");
        EXPECT_EQ(windows(3), "PCL/XL Font - " + family);
        EXPECT_EQ(windows(4), family + "Regular");
        EXPECT_EQ(windows(5), "1.0");
        EXPECT_EQ(windows(6), family);
        EXPECT_EQ(records[std::make_pair(uint16_t(1), uint16_t(2))], "Regular");
    }
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeMetricsTakeTheLongMetricsTheGlyphCountAllows) {
    const Sfnt source = sample(f());
    // numberOfHMetrics above the glyph count (4): the glyph count's metrics serve.
    std::string hhea = source.table("hhea");
    hhea.replace(34, 2, be16(9));
    auto font = create(header(source, kTables, "", "Sans", {{"hhea", hhea}}));
    add(*font, 'A', 1, source.glyph(1));
    float width = 0;
    ASSERT_TRUE(font->getAdvanceWidth('A', false, width));
    EXPECT_NEAR(width, 0.7, 1e-6);
    // Two long metrics: the side bearings of glyphs 2 and 3 must be there as well (12 bytes).
    std::string few = source.table("hhea");
    few.replace(34, 2, be16(2));
    const std::string hmtx = source.table("hmtx");
    EXPECT_EQ(errorOf([&] { create(header(source, kTables, "", "Sans", {{"hhea", few}, {"hmtx", hmtx.substr(0, 11)}})); }), 2402);
    auto two = create(header(source, kTables, "", "Sans", {{"hhea", few}, {"hmtx", hmtx.substr(0, 12)}}));
    add(*two, 'B', 3, source.glyph(3));
    ASSERT_TRUE(two->getAdvanceWidth('B', false, width));
    EXPECT_NEAR(width, 0.7, 1e-6);  // glyph 3 takes the last long metric's advance
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeSegmentsPastTheHeaderEnd) {
    const std::string ok = header(sample(f()), kTables);
    // An enhancement or rotation segment running past the header is the font's defect; another segment a read past the end.
    const std::pair<std::string, int> cases[] = {
        {ok.substr(0, 72) + std::string("CE\0\0\x10\0", 6) + std::string(8, '\0'), 2402},
        {ok.substr(0, 72) + std::string("VR\0\0\x10\0", 6) + std::string(4, '\0'), 2402},
        {ok.substr(0, 72) + std::string("XX\0\0\x10\0", 6) + std::string(4, '\0'), 2},
    };
    for (const auto& [bytes, error] : cases) EXPECT_EQ(errorOf([&] { create(bytes); }), error);
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypePackageMapsManyCodes) {
    const Sfnt source = sample(f());
    auto font = create(header(source, kTables));
    // More codes than one format 4 table of a segment each can count in its 16-bit length.
    const std::string a = source.glyph(1);
    for (uint32_t code = 0x4E00; code < 0x4E00 + 9000; ++code) add(*font, uint16_t(code), 1, a);
    const auto codes = cmapOf(packageOf(*font));
    EXPECT_EQ(codes.size(), 9001u);
    EXPECT_EQ(codes.at(0x4E00 + 8999), 1);
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeGlyphBoundsUnderTheVerticalSetting) {
    const Sfnt source = sample(f());
    // 'A' (glyph 1) has the vertical substitute 2 ('B').
    const std::string vt = std::string("VT\0\0\0\x08", 6) + be16(1) + be16(2) + std::string(4, '\xff');
    auto font = create(header(source, kTables, vt));
    add(*font, 'A', 1, source.glyph(1));
    add(*font, 'B', 2, source.glyph(2));
    const auto boxOf = [](const std::string& g) {
        const auto v = [&](size_t at) { return double(int16_t(uint16_t(uint8_t(g[at]) << 8 | uint8_t(g[at + 1])))) / 1000; };
        return std::vector<double>{v(2), v(4), v(6) - v(2), v(8) - v(4)};
    };
    double box[4];
    font->getGlyphBounds('A', box);
    EXPECT_EQ(std::vector<double>(box, box + 4), boxOf(source.glyph(1)));
    font->getGlyphBounds('A', box, 1);
    EXPECT_EQ(std::vector<double>(box, box + 4), boxOf(source.glyph(2)));
    font->getGlyphBounds('Q', box, 1);
    EXPECT_EQ(std::vector<double>(box, box + 4), (std::vector<double>{0, 0, -1, -1}));
}

TEST_F(Pcl5SoftFontTablesTest, ResidentFontGlyphBounds) {
    size_t count = 0;
    const Pcl5BuiltInFontInfo* fonts = pcl5BuiltInFonts(count);
    const Pcl5BuiltInFontInfo* arial = nullptr;
    const Pcl5BuiltInFontInfo* wingdings = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (std::string(fonts[i].name) == "Arial") arial = &fonts[i];
        if (std::string(fonts[i].name) == "Wingdings") wingdings = &fonts[i];
    }
    ASSERT_TRUE(arial && wingdings);
    auto font = CPcl5BuiltInFont::create(f(), *arial);
    const KPL::RectTmpl<double> a = font->getGlyphBounds('A');
    EXPECT_GT(a.width, 0.5);
    EXPECT_LT(a.width, 1.0);
    EXPECT_GT(a.height, 0.5);
    EXPECT_NEAR(a.y + a.height, 0, 0.01);  // standing on the baseline, y downwards
    // A copy answers for the font it wraps.
    auto copy = CPcl5BuiltInFontProxy::create(font, 277, 2);
    EXPECT_EQ(copy->getGlyphBounds('A'), a);
    // A code without a glyph: the empty box.
    auto symbols = CPcl5BuiltInFont::create(f(), *wingdings);
    EXPECT_EQ(symbols->getGlyphBounds(32), KPL::RectTmpl<double>(0, 0, -1, -1));
    EXPECT_EQ(font->getGlyphBounds(0), KPL::RectTmpl<double>(0, 0, -1, -1));
    EXPECT_EQ(font->getGlyphBounds(0xE801), KPL::RectTmpl<double>(0, 0, -1, -1));
}

TEST_F(Pcl5SoftFontTablesTest, LinePrinterGlyphBoundsAreTheCellsBounds) {
    auto lp = CPcl5LinePrinterFont::create(f());
    const KPL::RectTmpl<double> a = lp->getGlyphBounds('A');
    EXPECT_EQ(a, lp->cells()->getGlyphBounds('A'));
    EXPECT_GT(a.width, 0);
    EXPECT_GT(a.height, 0);
    EXPECT_EQ(lp->getGlyphBounds(0xFFF0), KPL::RectTmpl<double>(0, 0, -1, -1));
}

TEST_F(Pcl5SoftFontTablesTest, SymbolSetQueries) {
    // A resident set: kinds, requirements and codes by the kind asked.
    KPL::shared_ptr<IBuiltInSymbolSet> roman8, greek;
    IBuiltInSymbolSet::create(roman8, 277);
    IBuiltInSymbolSet::create(greek, 398);  // 12N, Unicode only
    auto resident = CPcl5BuiltInSymbolSet::create(roman8);
    EXPECT_TRUE(resident->isBuiltIn());
    EXPECT_FALSE(resident->isTemporary());
    EXPECT_EQ(resident->getId(), 277u);
    EXPECT_EQ(resident->getCodeKinds(), 3u);
    EXPECT_EQ(CPcl5BuiltInSymbolSet::create(greek)->getCodeKinds(), 2u);
    EXPECT_EQ(resident->getSymbolSetType(), 1u);
    EXPECT_EQ(resident->getCharacterRequirements(1), roman8->getMSLCharacterRequirements());
    EXPECT_EQ(resident->getCharacterRequirements(2), roman8->getUnicodeCharacterRequirements());
    EXPECT_EQ(resident->getCharacterRequirements(0), 0u);
    EXPECT_EQ(resident->mapCode(0xBB, 2), roman8->mapToUnicode(0xBB));
    EXPECT_EQ(resident->mapCode(0xBB, 1), roman8->mapToMSL(0xBB));
    EXPECT_EQ(resident->mapCode(0xBB, 0), 0xBB);
    EXPECT_EQ(errorOf([&] { resident->setTemporary(true); }), 16);
    EXPECT_EQ(errorOf([&] { resident->setTemporary(false); }), 0);
    EXPECT_EQ(errorOf([&] { CPcl5BuiltInSymbolSet::create(nullptr); }), 16);
    // A user set: its requirements whatever the kind, its flag as set.
    std::string d = be16(18) + be16(14) + std::string{1, 2} + be16(65) + be16(65);
    for (int k = 0; k < 8; ++k) d += char(0x10 + k);
    d += be16(0x100);
    auto user = CPcl5UserSymbolSet::create(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    EXPECT_FALSE(user->isBuiltIn());
    EXPECT_EQ(user->getCodeKinds(), 1u);
    EXPECT_EQ(user->getSymbolSetType(), 2u);
    EXPECT_EQ(user->getCharacterRequirements(1), 0x1011121314151617ull);
    EXPECT_EQ(user->getCharacterRequirements(2), 0x1011121314151617ull);
    EXPECT_EQ(user->mapCode(65, 7), 0x100);
    user->setTemporary(false);
    EXPECT_FALSE(user->isTemporary());
}

TEST_F(Pcl5SoftFontTablesTest, BitmapHeadersRefusedByLengthAndFormat) {
    // (header, error): the length is checked before the format byte is read.
    std::string h16(71, '\0');
    h16[2] = 16;
    std::string h99(64, '\0');
    h99[2] = 99;
    const std::pair<std::string, int> cases[] = {
        {std::string("\0\x40", 2), 2402},
        {std::string(63, '\0'), 2402},
        {h16, 2402},
        {h99, 2402},
    };
    for (const auto& [h, error] : cases)
        EXPECT_EQ(errorOf([&] { CPcl5BitmapFont::create(f(), reinterpret_cast<const uint8_t*>(h.data()), h.size(), 1); }), error)
            << h.size();
    EXPECT_EQ(errorOf([&] { CPcl5BitmapFont::create(f(), nullptr, 0, 1); }), 16);
    EXPECT_EQ(errorOf([&] { CPcl5BitmapFont::create(f(), reinterpret_cast<const uint8_t*>(h99.data()), h99.size(), -1); }), 16);
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeDOMFontIsMadeWithTheFontAndTakesItsProgramWhenFinalised) {
    const Sfnt source = sample(f());
    auto font = create(header(source, kTables));
    // The header makes the DOM font; it has no program until the font is finalised.
    KPL::shared_ptr<KPL::IDOMFont> dom = font->getDOMFont();
    ASSERT_TRUE(dom);
    EXPECT_TRUE(font->package().empty());
    EXPECT_NE(errorOf([&] { dom->getFontSource(); }), 0);
    add(*font, 'A', 1, source.glyph(1));
    font->finalise();
    EXPECT_EQ(font->getDOMFont().get(), dom.get());
    EXPECT_TRUE(dom->getFontSource());
    const Sfnt p(std::string(font->package().begin(), font->package().end()));
    EXPECT_EQ(p.glyph(1).substr(0, source.glyph(1).size()), source.glyph(1));
    // A whole font file: head's checkSumAdjustment makes the file's sum 0xB1B0AFBA.
    ASSERT_TRUE(p.tables.count("head"));
    std::string bytes = p.data;
    bytes.resize((bytes.size() + 3) & ~size_t(3), '\0');
    uint32_t sum = 0;
    for (size_t at = 0; at < bytes.size(); at += 4)
        sum += uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
    EXPECT_NE(p.u32(p.tables.at("head").first + 8), 0u);
    EXPECT_EQ(sum, 0xB1B0AFBAu);
    // A download after finalising starts a fresh DOM font; the old one keeps its program.
    add(*font, 'B', 2, source.glyph(2));
    KPL::shared_ptr<KPL::IDOMFont> second = font->getDOMFont();
    EXPECT_NE(second.get(), dom.get());
    EXPECT_TRUE(dom->getFontSource());
    // A glyph downloaded again renews too, the font before it finalised with the glyphs it had.
    add(*font, 'B', 2, source.glyph(2));
    EXPECT_NE(font->getDOMFont().get(), second.get());
    EXPECT_TRUE(second->getFontSource());
    // A copy starts with a DOM font of its own.
    auto copy = font->copyFont(5, 0);
    EXPECT_NE(copy->getDOMFont().get(), font->getDOMFont().get());
}

TEST_F(Pcl5SoftFontTablesTest, LinePrinterBlockHeaderIsItsDescriptorAndAComment) {
    const std::string_view data = linePrinterFontData();
    ASSERT_GT(data.size(), 7u + 199u);
    EXPECT_EQ(data.substr(0, 7), "\x1b)s199W");
    // The descriptor says 64 bytes; the 135 after it are blank-padded text.
    EXPECT_EQ(uint8_t(data[7]) << 8 | uint8_t(data[8]), 64);
    const std::string_view comment = data.substr(7 + 64, 135);
    EXPECT_TRUE(std::all_of(comment.begin(), comment.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
    EXPECT_EQ(data.substr(7 + 199, 3), "\x1b*c");
    // The font built from it keeps the descriptor's values.
    auto font = CPcl5LinePrinterFont::create(f());
    EXPECT_NEAR(font->getHeight(), 8.5, 1e-3);
}

TEST_F(Pcl5SoftFontTablesTest, TrueTypeLabelOutlinesReadThePackage) {
    // A plot's hatched label in a downloaded TrueType font traces the glyph's outline from its program.
    const Sfnt source = sample(f());
    std::string h = header(source, kTables);
    h[25] = char(4101 & 0xFF);
    h[26] = char(4101 >> 8);
    const std::string a = character(1, source.glyph(1));
    const std::string E = "\x1b";
    const std::string job = E + "E" + E + "*c9D" + E + ")s" + std::to_string(h.size()) + "W" + h + E + "*c65E" + E +
                            "(s" + std::to_string(a.size()) + "W" + a + E + "%0BIN;SD1,277,2,1,4,12,7,4101;CF2;FT3,50;" +
                            "PA1000,1000;LBA\x03" + E + "%0A" + E + "E";
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), true, false);
    KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
    p->open();
    CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
    std::string dump;
    for (bool more = true; more;) {
        more = interpreter.parsePages() == 2;
        while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter.device().takeCompletedPage())
            dump += KPL::dumpDOMTree(page.get());
    }
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = dump.find(what); at != std::string::npos; at = dump.find(what, at + 1)) ++n;
        return n;
    };
    // The outline's area cleared, and its hatching stroked; no glyph run.
    EXPECT_EQ(count("Glyphs"), 0u) << dump;
    EXPECT_EQ(count("Path stroke"), 1u) << dump;
    EXPECT_EQ(count("Path fill") - count("RopSource=true"), 1u) << dump;
}

}  // namespace
}  // namespace TulnOrvo::test
