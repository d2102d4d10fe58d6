// Every glyph of the base 35 fonts flattened: the CFF fonts of the OpenType
// files and the Type 1 fonts converted to CFF. The flattened charstring
// decodes without any subroutine to the outline the original gives with its
// subroutines, and states the width asked.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cfftesthelpers.h"
#include "distflatten.h"
#include "fonttest.h"
#include "type1font.h"

namespace {

using KPL::test::Bytes;

// An INDEX view over copies of the entries (offset size 4).
struct Entries {
    // Puts fonts from two sources through one check: CFF tables as read, and Type 1 programs
    // converted to CFF, written and read back. checkFont() first records each glyph's outline and
    // two flattened forms while the font still has its subroutines, then removes them and decodes
    // the flattened forms in the font itself. Entries supplies the subroutines to the flattener;
    // its view points into its own vectors, so it must outlive the calls that use it, and a copy's
    // view would still point into the source.
    explicit Entries(const std::vector<std::string>& items) {
        uint32_t at = 1;
        auto offset = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) offsets.push_back(uint8_t(v >> s));
        };
        // Offsets count from 1, with a padding byte at data[0]. Entries of 3 and 5 bytes give
        // offsets 1, 4 and 9, one more offset than entries, and a data size of 8 without the
        // padding.
        offset(at);
        data.push_back(0);
        for (const std::string& e : items) {
            data.insert(data.end(), e.begin(), e.end());
            at += uint32_t(e.size());
            offset(at);
        }
        // Built last, since growing the vectors may move their storage and leave the pointers
        // dangling.
        view = DistCffIndexView{int32_t(items.size()), 4, offsets.data(), data.data(), data.size() - 1};
    }
    std::vector<uint8_t> offsets, data;
    DistCffIndexView view{};
};

std::vector<std::string> type1Fonts() {
    const char* dir = "/usr/share/fonts/type1/urw-base35";
    std::vector<std::string> out;
    // A directory that can't be opened yields an empty list, which the count of 35 fonts in the
    // test then reports.
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The length test comes first so that size() - 3 can't wrap around on short names.
            if (name.size() > 3 && name.substr(name.size() - 3) == ".t1") out.push_back(std::string(dir) + "/" + name);
        }
        closedir(d);
    }
    // readdir promises no order; sorting makes runs visit the fonts alike.
    std::sort(out.begin(), out.end());
    return out;
}

// Flattens every glyph of the font and checks it; the glyphs checked.
size_t checkFont(VmContext* ctx, CCFFFont& font, const std::string& label) {
    std::vector<std::string> globals, locals;
    for (uint32_t i = 0; i < font.getNumGlobalSubrs(); ++i) globals.emplace_back(font.getGlobalSubr(int32_t(i)));
    // Local subroutines and the nominal width both come from index 0, so the check suits fonts
    // whose glyphs all use that one set.
    for (uint32_t i = 0; i < font.getNumLocalSubrs(0); ++i) locals.emplace_back(font.getLocalSubr(int32_t(i), 0));
    const Entries global(globals), local(locals);
    const double nominal = font.getNominalWidthX(0);
    std::vector<KPL::test::Outline> originals;
    std::vector<std::string> flat, widened;
    const uint16_t glyphs = font.getNumGlyphs();
    for (uint16_t g = 0; g < glyphs; ++g) {
        originals.push_back(KPL::test::decodedOutline(font, g));
        const std::string_view cs = font.getCharString(g);
        // The target of -1 keeps the width as the charstring has it. The nominal width is passed
        // as a rounded integer.
        DistFlattenOptions o{-1, int32_t(std::round(nominal)), &local.view, &global.view, 0, 0, 1, nullptr};
        uint8_t* out = nullptr;
        int32_t length = 0;
        const int e = distFlattenCharstring(ctx, reinterpret_cast<const uint8_t*>(cs.data()), cs.size(), &o, &out,
                                            &length, nullptr, nullptr);
        EXPECT_EQ(e, 0) << label << " glyph " << g;
        flat.emplace_back(reinterpret_cast<const char*>(out), size_t(length));
        // The flattener allocates the output and the caller frees it, after the bytes have been
        // copied.
        memFree(ctx, out);
        // The same glyph with the width it would have 7 units wider.
        o.targetWidth = originals.back().advance + 7;
        out = nullptr;
        EXPECT_EQ(distFlattenCharstring(ctx, reinterpret_cast<const uint8_t*>(cs.data()), cs.size(), &o, &out, &length,
                                        nullptr, nullptr),
                  0);
        widened.emplace_back(reinterpret_cast<const char*>(out), size_t(length));
        memFree(ctx, out);
    }
    // Without subroutines a call left in a charstring would fail to decode.
    font.removeAllSubrs();
    // A second pass is needed because the originals could not be decoded once the subroutines were
    // gone.
    for (uint16_t g = 0; g < glyphs; ++g) {
        font.setCharString(g, flat[g]);
        EXPECT_EQ(KPL::test::compareOutlines(originals[g], KPL::test::decodedOutline(font, g), 1e-6), "")
            << label << " glyph " << g;
        font.setCharString(g, widened[g]);
        const KPL::test::Outline w = KPL::test::decodedOutline(font, g);
        // The stated width is a whole number: an advance of 500.4 asks for 507.4 and should decode
        // as 507.
        EXPECT_NEAR(w.advance, std::round(originals[g].advance + 7), 1e-6) << label << " glyph " << g;
        EXPECT_EQ(w.contours.size(), originals[g].contours.size()) << label << " glyph " << g;
    }
    return glyphs;
}

TEST(FlattenFonts, EveryGlyphOfTheOpenTypeFonts) {
    fonttest::FontJob job;
    size_t fonts = 0, glyphs = 0;
    for (const std::string& path : KPL::test::urwOpenTypeFonts()) {
        auto font = KPL::test::readCFF(KPL::test::cffTableOf(KPL::test::readFile(path)));
        ASSERT_TRUE(font) << path;
        glyphs += checkFont(job.ctx(), *font, path);
        ++fonts;
    }
    // Without the two counts, an empty font list would pass with nothing checked.
    EXPECT_EQ(fonts, 35u);
    EXPECT_GT(glyphs, 35u * 200);
}

TEST(FlattenFonts, EveryGlyphOfTheType1FontsConverted) {
    fonttest::FontJob job;
    size_t fonts = 0, glyphs = 0;
    for (const std::string& path : type1Fonts()) {
        const Bytes file = KPL::test::readFile(path);
        const CType1Program program = Type1::parseFont(file.data(), file.size());
        CCFFFont converted(KPL::test::fontFactory());
        Type1::convertToCFF(program, converted);
        // Writing and reading back gives checkFont() a font parsed from CFF bytes, like those of
        // the OpenType files, rather than the converter's object in memory.
        auto font = KPL::test::readCFF(KPL::test::writeCFF(converted));
        ASSERT_TRUE(font) << path;
        glyphs += checkFont(job.ctx(), *font, path);
        ++fonts;
    }
    EXPECT_EQ(fonts, 35u);
    EXPECT_GT(glyphs, 35u * 200);
}

}  // namespace
