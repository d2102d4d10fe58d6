// Fonts' glyph sets, the loaders' state and the line step of text.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ijpfont.h"
#include "ijpin.h"
#include "kplerror.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

struct Raised {
    int code = 0;
    std::string text, place;
};

Raised raised(const std::function<void()>& fn) {
    Raised r;
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        r.code = e.getErrorCode();
        r.text = std::string(KPL::toUTF8SysString(e.getParameter(0)));
        r.place = e.getPlace();
    }
    return r;
}

IJPGlyph glyphOf(int32_t width, int32_t height) {
    IJPGlyph g;
    g.width = width;
    g.height = height;
    return g;
}

// A redefinition in a later definition opens a set; the older set keeps its
// glyph for the serials it covers, and the code's serial is kept per set.
TEST(IjpdsGlyphSets, RedefinitionOpensASetAndTheOlderKeepsItsGlyph) {
    KPL::shared_ptr<IIJPFont> font = IIJPFont::create(1, 300, 600, 32, 2, 7, 10, 20, 0);
    EXPECT_EQ(font->getSerialRange(), std::make_pair(int64_t(1), int64_t(-1)));
    EXPECT_EQ(font->resolutionX(), 300u);
    EXPECT_EQ(font->resolutionY(), 600u);
    font->addGlyph('A', 1, glyphOf(5, 6));
    font->addGlyph('B', 1, glyphOf(4, 4));
    ASSERT_EQ(font->glyphSets().size(), 1u);
    font->addGlyph('A', 3, glyphOf(9, 9));
    ASSERT_EQ(font->glyphSets().size(), 2u);
    const IJPGlyphSet& older = font->glyphSets()[0];
    const IJPGlyphSet& newer = font->glyphSets()[1];
    EXPECT_EQ(older.first, 1);
    EXPECT_EQ(older.last, 2);
    EXPECT_EQ(newer.first, 3);
    EXPECT_EQ(newer.last, -1);
    // The largest sizes as they stood before the redefining glyph.
    EXPECT_EQ(newer.largestWidth, 5);
    EXPECT_EQ(newer.largestHeight, 6);
    EXPECT_EQ(newer.fontNumber, 7);
    EXPECT_EQ(newer.ripNumber, 2);
    EXPECT_EQ(font->getGlyph('A', 2)->width, 5);
    EXPECT_EQ(font->getGlyph('A', 3)->width, 9);
    EXPECT_EQ(font->getGlyph('A')->width, 9);
    EXPECT_EQ(font->getGlyph('B', 3)->width, 4);
    EXPECT_EQ(font->getGlyph('C'), nullptr);
    EXPECT_EQ(&font->glyphSetAt(2), &older);
    EXPECT_EQ(&font->glyphSetAt(5), &newer);
    struct Case {
        int64_t serial;
        bool defined;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false}})
        EXPECT_EQ(font->definedAt(c.serial), c.defined) << c.serial;
}

// Frozen glyphs: a glyph of a new code opens a set; freezing again before
// any glyph is added opens nothing.
TEST(IjpdsGlyphSets, GlyphsAddedAfterAFreezeOpenASet) {
    KPL::shared_ptr<IIJPFont> font = IIJPFont::create(4, 16, 0, 1, 0, 0, 0);
    font->addGlyph(1, 4, glyphOf(2, 2));
    font->freezeGlyphs();
    font->freezeGlyphs();
    EXPECT_TRUE(font->frozen());
    EXPECT_EQ(font->glyphSets().size(), 1u);
    font->addGlyph(2, 6, glyphOf(3, 3));
    EXPECT_FALSE(font->frozen());
    ASSERT_EQ(font->glyphSets().size(), 2u);
    EXPECT_EQ(font->glyphSets()[0].last, 5);
    // The glyph of the new code is not in the older set's serials.
    EXPECT_EQ(font->getGlyph(2, 5), nullptr);
    EXPECT_EQ(font->getGlyph(2, 6)->width, 3);
    font->addGlyph(3, 6, glyphOf(1, 1));
    EXPECT_EQ(font->glyphSets().size(), 2u);
}

// Ending the font closes its range and its newest set and freezes it;
// serials outside the range are refused, inside it answer their set.
TEST(IjpdsGlyphSets, EndAtClosesTheFontAndItsNewestSet) {
    KPL::shared_ptr<IIJPFont> font = IIJPFont::create(2, 17, 0, 1, 0, 0, 0);
    font->addGlyph(0x0141, 2, glyphOf(2, 2));
    font->endAt(6);
    EXPECT_EQ(font->getSerialRange(), std::make_pair(int64_t(2), int64_t(5)));
    EXPECT_EQ(font->glyphSets().back().last, 5);
    EXPECT_TRUE(font->frozen());
    EXPECT_FALSE(font->definedAt(6));
    EXPECT_TRUE(font->definedAt(2));
    EXPECT_EQ(&font->glyphSetAt(5), &font->glyphSets().back());
    for (int64_t serial : {int64_t(1), int64_t(6), int64_t(100)})
        EXPECT_EQ(raised([&] { font->glyphSetAt(serial); }).code, KPL::KPL_ERR_BAD_ARGUMENTS) << serial;
    EXPECT_EQ(raised([&] { font->glyphSetAt(0); }).place, "tulnorvo\\ijpdsin\\ijpfont");
    // A second end keeps the closed set's range.
    font->endAt(4);
    EXPECT_EQ(font->getSerialRange().second, 3);
    EXPECT_EQ(font->glyphSets().back().last, 5);
}

// Extents from the low 16 bits of the sizes, 0 until the first glyph.
TEST(IjpdsGlyphSets, ExtentsTakeTheSmallestAndLargestSizes) {
    KPL::shared_ptr<IIJPFont> font = IIJPFont::create(1, 32, 0, 1, 0, 0, 0);
    EXPECT_EQ(font->smallestWidth(), 0);
    EXPECT_EQ(font->largestHeight(), 0);
    struct Case {
        int32_t w, h;
        int16_t minW, minH, maxW, maxH;
    };
    uint16_t code = 0;
    for (const Case& c : {Case{8, 4, 8, 4, 8, 4}, Case{3, 9, 3, 4, 8, 9}, Case{12, 2, 3, 2, 12, 9},
                          Case{0x10005, 0x20001, 3, 1, 12, 9}}) {
        font->addGlyph(code++, 1, glyphOf(c.w, c.h));
        EXPECT_EQ(font->smallestWidth(), c.minW) << c.w;
        EXPECT_EQ(font->smallestHeight(), c.minH) << c.h;
        EXPECT_EQ(font->largestWidth(), c.maxW) << c.w;
        EXPECT_EQ(font->largestHeight(), c.maxH) << c.h;
    }
}

// Data for a loader that was never set up is refused; no data is nothing.
TEST(IjpdsLoaders, DataBeforeTheBufferIsSetUpIsRefused) {
    CIJPParser::BitmapLoader loader;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(raised([&] { loader.load(data, 0); }).code, 0);
    const Raised r = raised([&] { loader.load(data, 4); });
    EXPECT_EQ(r.code, KPL::KPL_ERR_IJPDS);
    EXPECT_EQ(r.text, "Invalid state. Buffer not initialized");
    EXPECT_EQ(r.place, "tulnorvo\\ijpdsin\\ijpfont");
    loader.init(32, 1, 1);
    EXPECT_EQ(raised([&] { loader.load(data, 4); }).code, 0);
    EXPECT_EQ(loader.written, 4u);
}

// Run-length words fill strips 32 dots wide, top to bottom: an escape, a
// count and a word write the word count times down the strip; a count of 0
// writes the escape word once and the data goes on after the count; a count
// past the room left stops at the buffer's end.
TEST(IjpdsLoaders, RunLengthWordsFillStripsDownTheBitmap) {
    const std::vector<uint8_t> escape = {0, 0, 0, 0x80}, w = {1, 2, 3, 4}, x = {5, 6, 7, 8};
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    CIJPParser::BitmapLoader loader;
    loader.init(64, 3, 1);
    const std::vector<uint8_t> data =
        join({escape, {0, 0, 0, 3}, w, escape, {0, 0, 0, 0}, x, escape, {0, 0, 0x10, 0}, w});
    loader.load(data.data(), uint32_t(data.size()));
    ASSERT_EQ(loader.bits.size(), 24u);
    const std::vector<uint8_t> expected = join({w, escape, w, x, w, w});
    EXPECT_EQ(loader.bits, expected);
    EXPECT_EQ(loader.written, 24u);
}

class IjpdsTextLine : public RootTest {};

// A page whose lines take no step keeps its text position and extents; the
// same line otherwise steps below the glyph by the font's escapement.
TEST_F(IjpdsTextLine, NoLineStepKeepsTheTextPosition) {
    for (bool noStep : {false, true}) {
        SCOPED_TRACE(noStep);
        KPL::shared_ptr<IParsedPage> page = IParsedPage::create(f(), 64, 64, 300, 300);
        page->raster = IRaster::create(64, 64, 300, 300, false);
        page->raster->setCombineMode(1);
        page->font = IIJPFont::create(0, 16, 0, 1, 0, 10, 0);
        IJPGlyph g = glyphOf(8, 5);
        g.bitmap = IRaster::create(8, 5, 300, 300, false);
        g.bitmap->getBuffer()[0] = 0xFF;
        page->font->addGlyph('A', 0, g);
        page->positionX = 3;
        page->positionY = 4;
        page->noLineStep = noStep;
        const uint8_t codes[] = {'A', 'A'};
        CIJPParser::drawTextLine(*page, codes, 2);
        EXPECT_TRUE(page->raster->dot(3, 4));
        EXPECT_TRUE(page->raster->dot(18, 4));
        EXPECT_EQ(page->positionX, 3);
        EXPECT_EQ(page->positionY, noStep ? 4 : 4 + 5 + 10);
        EXPECT_EQ(page->extentY, noStep ? 0 : 19);
    }
}

// The generated text job: a character redefined after page 0 was read opens
// a second set; glyphs keep their defined code, rotation and continuation.
TEST_F(IjpdsTextLine, AJobsFontsHoldTheirSetsAndGlyphRecords) {
    std::ifstream in(std::string(ORVO_IJPDS_JOBS) + "/text.ijp", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string job = bytes.str();
    ASSERT_FALSE(job.empty());
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false);
    KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), s, IJPConfig::create());
    IJPPages pages;
    while (parser->processRecords(pages)) {
    }
    const auto& fonts = parser->rip(0).fonts;
    ASSERT_TRUE(fonts.count(1) && fonts.count(2));
    const IIJPFont& fdm = *fonts.at(1);
    EXPECT_GE(fdm.glyphSets().size(), 2u);
    EXPECT_TRUE(fdm.definedAt(fdm.getSerialRange().first));
    struct Case {
        uint32_t font;
        uint16_t code;
        int32_t continued, value;
    };
    for (const Case& c : {Case{1, 0x41, 0, 0}, Case{1, 0x43, 1, 0}, Case{2, 0x0141, 0, 1}}) {
        const IJPGlyph* g = fonts.at(c.font)->getGlyph(c.code);
        ASSERT_TRUE(g) << c.code;
        EXPECT_EQ(g->code, c.code);
        EXPECT_EQ(g->code2, c.code);
        EXPECT_EQ(g->continued, c.continued) << c.code;
        EXPECT_EQ(g->value, c.value) << c.code;
    }
}

// Records (code, body) in one block of a job.
std::string oneBlock(const std::vector<std::pair<uint8_t, std::string>>& records) {
    std::string block(2, '\0');
    for (const auto& [code, body] : records) {
        const size_t n = body.size() + 4;
        block += char(n >> 8);
        block += char(n & 0xFF);
        block += '\0';
        block += char(code);
        block += body;
    }
    block[0] = char(block.size() >> 8);
    block[1] = char(block.size() & 0xFF);
    block.resize(4096, '\0');
    return block;
}

// A raster character over two records: the bitmap grows by the rows of the
// second (they were dropped, the glyph kept the first record's rows only).
TEST_F(IjpdsTextLine, AContinuedCharacterGrowsByTheRowsOfItsLaterRecords) {
    const std::string jc2 = std::string(11, '\0') + "\x80" + std::string(1, '\0');
    const std::string fdr = std::string("\0\0\0\x0A\0\x03", 6) + std::string(8, '\x40');
    // 5 dots wide, one segment: 2 rows, then 3 rows; rows alternate dots.
    const std::string first = std::string("\x31\0\x01\x45", 4) + std::string("\x80\0\x08\0", 4);
    const std::string second = std::string("\x31\0\x01\x05", 4) + std::string("\x80\0\x08\0\x80\0", 6);
    const std::string job = oneBlock({{36, jc2}, {35, std::string(1, '\0')}, {19, fdr}, {20, first}, {20, second},
                                      {34, ""}});
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false);
    KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), s, IJPConfig::create());
    IJPPages pages;
    while (parser->processRecords(pages)) {
    }
    ASSERT_TRUE(parser->rip(0).fonts.count(3));
    const IJPGlyph* g = parser->rip(0).fonts.at(3)->getGlyph(0x31);
    ASSERT_TRUE(g && g->bitmap);
    EXPECT_EQ(g->width, 5);
    EXPECT_EQ(g->height, 5);
    EXPECT_EQ(g->continued, 1);
    ASSERT_EQ(g->bitmap->getHeight(), 5u);
    for (uint32_t y = 0; y < 5; ++y) {
        EXPECT_EQ(g->bitmap->dot(0, y), y % 2 == 0) << y;
        EXPECT_EQ(g->bitmap->dot(4, y), y % 2 == 1) << y;
    }
}

// A character record that ends where its data begins defines a blank glyph of
// its size (the job goes on); one shorter than that has no data.
TEST_F(IjpdsTextLine, ACharacterWithNoDataBytesIsABlankGlyph) {
    const std::string jc2 = std::string(11, '\0') + "\x80" + std::string(1, '\0');
    const std::string fdm = std::string(8, '\0') + std::string("\0\x07", 2) + std::string(8, '\x40');
    // Code 0x41, 8 by 3 dots, advancing 10.
    const std::string cdm = std::string("\0\x41\0\0\0\x08\0\x03", 8) + std::string(8, '\0') +
                            std::string("\0\0\0\x0A", 4) + std::string(4, '\0');
    const std::string fdr = std::string("\0\0\0\x0A\0\x04", 6) + std::string(8, '\x40');
    const std::string cdr("\x42\0\x01\x08", 4);  // one segment, 8 dots wide, no rows
    struct Case {
        std::string definition, character;
        uint8_t definitionCode, characterCode;
        uint32_t font;
        uint16_t code;
        int32_t width, height;
    };
    for (const Case& c : {Case{fdm, cdm, 46, 48, 7, 0x41, 8, 3}, Case{fdr, cdr, 19, 20, 4, 0x42, 8, 0}}) {
        SCOPED_TRACE(c.font);
        const std::string job = oneBlock({{36, jc2}, {35, std::string(1, '\0')}, {c.definitionCode, c.definition},
                                          {c.characterCode, c.character}, {34, ""}});
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false);
        KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), s, IJPConfig::create());
        IJPPages pages;
        while (parser->processRecords(pages)) {
        }
        ASSERT_TRUE(parser->rip(0).fonts.count(c.font));
        const IJPGlyph* g = parser->rip(0).fonts.at(c.font)->getGlyph(c.code);
        ASSERT_TRUE(g && g->bitmap);
        EXPECT_EQ(g->width, c.width);
        EXPECT_EQ(g->height, c.height);
        EXPECT_EQ(g->bitmap->getWidth(), uint32_t(c.width));
        for (uint32_t y = 0; y < uint32_t(c.height); ++y)
            for (uint32_t x = 0; x < uint32_t(c.width); ++x) EXPECT_FALSE(g->bitmap->dot(x, y));
    }
    // The same character cut inside its fields has no data.
    const std::string job = oneBlock({{36, jc2}, {35, std::string(1, '\0')}, {46, fdm}, {48, cdm.substr(0, 20)}});
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false);
    KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), s, IJPConfig::create());
    IJPPages pages;
    EXPECT_EQ(raised([&] {
                  while (parser->processRecords(pages)) {
                  }
              }).text,
              "Data pointer is required.");
}

}  // namespace
}  // namespace TulnOrvo::test
