// Resident fonts: every name and alias yields its Debian file, and lookups
// tell apart names that differ only by spaces, prefixes or case.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kplerror.h"
#include "kplstreamclasses.h"
#include "pclfonts.h"
#include "residentfonts.h"

using namespace TulnOrvo;

namespace {

// Checks that resident fonts inflate to the exact bytes of their source files and that near-miss
// names are refused. The fixture gives each test a new factory with the stream classes registered,
// and its open helper reads a font to the end through openResidentFont. Expected bytes come from
// the paths in the records' sourceFile, so these files must exist on the machine that runs the
// tests. The tables themselves are also checked for order and for aliases without a font.
class ResidentFontTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = KPL::createClassFactory();
        KPL::registerStreamClasses(factory.get());
    }

    // A helper that returns a value cannot use the ASSERT macros, so a missing stream is recorded
    // with EXPECT and an empty vector is returned.
    std::vector<uint8_t> open(std::string_view name) {
        KPL::shared_ptr<KPL::IInputStream> stream;
        openResidentFont(stream, factory.get(), name);
        EXPECT_TRUE(stream);
        std::vector<uint8_t> bytes;
        if (!stream) return bytes;
        stream->open();
        uint8_t block[65536];
        for (;;) {
            const int32_t n = stream->read(block, sizeof block);
            if (n <= 0) {
                // Zero is the normal end of the data. A negative count also leaves the loop, but
                // is recorded as a failure here.
                EXPECT_EQ(n, 0);
                break;
            }
            // A read may fill only part of the block, so just the n bytes delivered are appended.
            bytes.insert(bytes.end(), block, block + n);
        }
        stream->close();
        return bytes;
    }

    // A file that cannot be opened yields an empty vector, not an error.
    static std::vector<uint8_t> fileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Gives 0 when nothing is thrown. Exceptions of other types pass through and fail the test.
    static int errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const KPL::CKPLError& e) {
            EXPECT_STREQ(e.getPlace(), "pclfonts\\pclfonts");
            return e.getErrorCode();
        }
        return 0;
    }

    KPL::shared_ptr<KPL::IKPLClassFactory> factory;
};

std::string baseName(const char* path) {
    std::string p(path);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    return p.substr(p.rfind('/') + 1);
}

}  // namespace

TEST_F(ResidentFontTest, EveryNameYieldsItsFileAndFreeTypeOpensIt) {
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    // Keyed by the address of the compressed data, to show which records share a block.
    std::map<const uint8_t*, std::string> fileOfBlock;
    for (const ResidentFonts::FontRecord& font : ResidentFonts::kFonts) {
        SCOPED_TRACE(std::string(font.name));
        const std::vector<uint8_t> bytes = open(font.name);
        const std::vector<uint8_t> expected = fileBytes(font.sourceFile);
        // Without this check a missing file and an empty stream would compare as equal.
        ASSERT_FALSE(expected.empty()) << font.sourceFile;
        EXPECT_TRUE(bytes == expected);
        FT_Face face = nullptr;
        // FreeType does not copy the buffer, so bytes has to outlive the face; the face is
        // released before the loop body ends.
        ASSERT_EQ(FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), 0, &face), 0);
        EXPECT_GT(face->num_glyphs, 0);
        FT_Done_Face(face);
        // Each file is stored once: the records naming it share one block.
        auto [it, added] = fileOfBlock.emplace(font.data, font.sourceFile);
        // emplace leaves an existing entry alone, so this compares with the file of the first
        // record that used the block.
        EXPECT_EQ(it->second, font.sourceFile);
    }
    // A file stored twice would have two addresses and raise this count.
    EXPECT_EQ(fileOfBlock.size(), 44u);
    FT_Done_FreeType(library);
}

TEST_F(ResidentFontTest, TablesAreSortedByBytesAndAliasesNameFonts) {
    auto byName = [](const auto& a, const auto& b) { return a.name < b.name; };
    EXPECT_TRUE(std::is_sorted(std::begin(ResidentFonts::kFonts), std::end(ResidentFonts::kFonts), byName));
    // is_sorted accepts equal neighbours, so duplicates need their own check; in sorted order they
    // are adjacent.
    EXPECT_TRUE(std::adjacent_find(std::begin(ResidentFonts::kFonts), std::end(ResidentFonts::kFonts),
                                   [](const auto& a, const auto& b) { return a.name == b.name; }) ==
                std::end(ResidentFonts::kFonts));
    // Strictly less proves both the order and the absence of duplicates.
    for (size_t i = 1; i < std::size(ResidentFonts::kAliases); ++i)
        EXPECT_LT(ResidentFonts::kAliases[i - 1].alias, ResidentFonts::kAliases[i].alias);
    for (const ResidentFonts::AliasRecord& alias : ResidentFonts::kAliases) {
        SCOPED_TRACE(std::string(alias.alias));
        // A linear search keeps this check independent of the sort order that the real lookup
        // needs.
        const auto* font = std::find_if(std::begin(ResidentFonts::kFonts), std::end(ResidentFonts::kFonts),
                                        [&](const auto& f) { return f.name == alias.font; });
        ASSERT_NE(font, std::end(ResidentFonts::kFonts));
        EXPECT_TRUE(open(alias.alias) == fileBytes(font->sourceFile));
    }
}

TEST_F(ResidentFontTest, FamiliesAreServedByTheirFiles) {
    struct Case {
        const char* name;
        const char* file;
    };
    const Case cases[] = {
        {"Courier", "NimbusMonoPS-Regular.otf"},
        {"Courier         ", "NimbusMonoPS-Regular.otf"},
        {"Courier Bold Oblique", "NimbusMonoPS-BoldItalic.otf"},
        {"Times New Roman", "LiberationSerif-Regular.ttf"},
        {"Arial       BdIt", "LiberationSans-BoldItalic.ttf"},
        {"CG Times", "NimbusRoman-Regular.otf"},
        {"Wingdings", "wingding.ttf"},
        {"Symbol", "StandardSymbolsPS.otf"},
        {"ITC Zapf Dingbats", "D050000L.otf"},
        {"New Century Schoolbook Roman", "C059-Roman.otf"},
        {"Palatino Bold Italic", "P052-BoldItalic.otf"},
        {"ITC Zapf Chancery Medium Italic", "Z003-MediumItalic.otf"},
        {"Univers Bold Condensed Italic", "NimbusSansNarrow-BoldOblique.otf"},
        {"Clarendon Condensed", "C059-Bold.otf"},
        {"Letter Gothic Italic", "NimbusMonoPS-Italic.otf"},
        {"Garamond Halbfett Kursiv", "P052-BoldItalic.otf"},
        {"Coronet", "Z003-MediumItalic.otf"},
        {"Helvetica Oblique", "NimbusSans-Italic.otf"},
    };
    std::map<std::string, std::string> fileOf;
    for (const auto& f : ResidentFonts::kFonts) fileOf[std::string(f.name)] = baseName(f.sourceFile);
    // The font names must be entered first, because each alias copies the entry of its target.
    for (const auto& a : ResidentFonts::kAliases) fileOf[std::string(a.alias)] = fileOf[std::string(a.font)];
    for (const Case& c : cases) EXPECT_EQ(fileOf[c.name], c.file) << c.name;
    // The cases above look only at the tables; these two go through the real lookup and inflation.
    EXPECT_TRUE(open("Courier") == open("NimbusMono-Regular"));
    EXPECT_TRUE(open("Courier         ") == open("NimbusMono-Regular"));
}

TEST_F(ResidentFontTest, NearNamesAndBadCallsFail) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero: "Courier\0"s has 8 characters, while a plain C string
    // would end after 7 and match the alias.
    for (const std::string& name : {"Courier "s, "Courier          "s, " Courier"s, "courier"s, "COURIER"s,
                                    "Courie"s, "Courier\0"s, "NimbusMono-Regular "s, "NimbusMono"s,
                                    "nimbusmono-regular"s, "Arial  "s, ""s, "\xff\xfe"s}) {
        SCOPED_TRACE(name);
        KPL::shared_ptr<KPL::IInputStream> stream;
        EXPECT_EQ(errorOf([&] { openResidentFont(stream, factory.get(), name); }), 115);
        // A failed lookup must leave the caller's stream empty.
        EXPECT_FALSE(stream);
    }
    KPL::shared_ptr<KPL::IInputStream> stream;
    EXPECT_EQ(errorOf([&] { openResidentFont(stream, nullptr, "Courier"); }), 16);
    // The name is checked before the factory, so an unknown name gives 115 and not 16.
    EXPECT_EQ(errorOf([&] { openResidentFont(stream, nullptr, "Nothing"); }), 115);
}
