// Soft and resident font back-ends of the PCL5 emulation: the font-wide
// tables a downloaded TrueType font keeps and the package it is printed
// from, and the glyph boxes the resident and line printer fonts answer.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "font_opentype.h"
#include "kplerror.h"
#include "orvofontbuiltin.h"
#include "orvofontlineprinter.h"
#include "orvofonttruetype.h"
#include "roottest.h"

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
    static Sfnt file(const char* path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return Sfnt(s.str());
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

const char* const kSource = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";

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
    static int16_t s16(const std::string& t, size_t at) { return int16_t(uint16_t(uint8_t(t[at]) << 8 | uint8_t(t[at + 1]))); }
};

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

}  // namespace
}  // namespace TulnOrvo::test
