// Fonts and text of the PCL5 emulation: the resident font table, symbol
// sets, the registry's selection by characteristics and by ID, bitmap soft
// fonts, and text printing over small jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dombrush.h"
#include "domdump.h"
#include "domfonttype3.h"
#include "domcolor.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "orvofontbitmap.h"
#include "orvofontbuiltin.h"
#include "orvofonts.h"
#include "orvofontintellifont.h"
#include "orvofontlineprinter.h"
#include "orvofonttruetype.h"
#include "fontlibrary.h"
#include <fstream>
#include <map>
#include <sstream>
#include "pcl5input.h"
#include "orvopaint.h"
#include "pcl5interp.h"
#include "pdfobjects.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Where a glyph run starts on the page: its origin through its transform.
KPL::PointTmpl<double> placedAt(const KPL::shared_ptr<KPL::IDOMGlyphs>& run) {
    return run->getTransform().transform({run->getOriginX(), run->getOriginY()});
}

const std::string E = "\x1b";

int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::CKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

std::string be16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// A format 0 bitmap header: height and pitch in dots at 300 dpi.
std::string bitmapHeader(uint32_t heightDots, uint32_t pitchDots, uint32_t typeface = 4099, uint8_t spacing = 0,
                         uint32_t symbolSet = 277, uint8_t format = 0, size_t size = 64) {
    std::string h(size, '\0');
    h[0] = 0;
    h[1] = char(size);
    h[2] = char(format);
    h[3] = 1;
    h[13] = char(spacing);
    h.replace(14, 2, be16(symbolSet));
    h.replace(16, 2, be16(pitchDots * 4));
    h.replace(18, 2, be16(heightDots * 4));
    h[25] = char(typeface & 0xFF);
    h[26] = char(typeface >> 8);
    h[30] = char(-5);
    h[31] = 3;
    return h;
}

// A character download: descriptor of 14 bytes, then the raster data.
std::string bitmapChar(uint8_t klass, int left, int top, uint32_t width, uint32_t height, int deltaX,
                       const std::string& data) {
    std::string c = {4, 0, 14, char(klass), 0, 0};
    c += be16(uint16_t(left)) + be16(uint16_t(top)) + be16(width) + be16(height) + be16(uint16_t(deltaX));
    return c + data;
}

class Pcl5FontsTest : public RootTest {
protected:
    KPL::shared_ptr<CPcl5FontRegistry> registry() { return CPcl5FontRegistry::create(f(), nullptr); }
    const char* nameOf(const KPL::shared_ptr<CPcl5FontRegistry>& r, const Pcl5SelectedFont& s) {
        auto* builtIn = dynamic_cast<CPcl5BuiltInFont*>(r->getFont(s)->underlying().get());
        return builtIn ? builtIn->info().name : "(soft)";
    }
    // The emulation over the bytes, not yet run; and run to the end, its pages dropped.
    std::unique_ptr<CPcl5Interpreter> interpreterOf(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        return std::make_unique<CPcl5Interpreter>(f(), p, Pcl5JobDefaults());
    }
    std::unique_ptr<CPcl5Interpreter> parsed(const std::string& bytes) {
        std::unique_ptr<CPcl5Interpreter> interpreter = interpreterOf(bytes);
        while (interpreter->parsePages() == 2)
            while (interpreter->device().takeCompletedPage()) {
            }
        return interpreter;
    }
    // The emulation over the bytes; the glyph runs and path nodes of its pages.
    struct Marks {
        std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> runs;
        size_t glyphs = 0;
        int paths = 0;
        int pages = 0;
    };
    Marks run(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        Marks m;
        // Ink past the logical page lies in a clip group; a run ended with its plot lies in
        // the plain group that places it in the plot's clip group.
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> marks = [&](const KPL::shared_ptr<KPL::IDOMNode>& first) {
            for (auto n = first; n; n = n->getNextSibling()) {
                KPL::PValue rop;
                if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n); g && (g->getClip() || !g->getProperty("RopGroup", rop)))
                    marks(g->getFirstChild());
                if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) {
                    m.runs.push_back(g);
                    const std::string indices(g->getIndices().c_str());
                    m.glyphs += size_t(std::count(indices.begin(), indices.end(), ';')) + 1;
                }
                if (KPL::dynamicCast<KPL::IDOMPathNode>(n)) ++m.paths;
            }
        };
        auto collect = [&](const KPL::shared_ptr<KPL::IDOMFixedPage>& page) {
            ++m.pages;
            marks(page->getFirstChild());
        };
        while (interpreter.parsePages() == 2)
            while (auto page = interpreter.device().takeCompletedPage()) collect(page);
        while (auto page = interpreter.device().takeCompletedPage()) collect(page);
        return m;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Pcl5FontsTest, ResidentFontTable) {
    size_t count = 0;
    const Pcl5BuiltInFontInfo* fonts = pcl5BuiltInFonts(count);
    ASSERT_EQ(count, 80u);
    EXPECT_STREQ(fonts[0].name, "Courier");
    auto courier = CPcl5BuiltInFont::create(f(), fonts[0]);
    EXPECT_TRUE(courier->isFixedPitch());
    EXPECT_NEAR(courier->getPitchAtOnePoint(), 119.506, 0.001);
    EXPECT_EQ(courier->getCharacterComplement(), 0xFFFFFFFF0023FFFEull);
    EXPECT_EQ(errorOf([&] { courier->setTemporary(true); }), 16);
    EXPECT_EQ(errorOf([&] { courier->setTemporary(false); }), 0);
    float width = 0;
    EXPECT_TRUE(courier->getAdvanceWidth('A', false, width));
    EXPECT_NEAR(width, 0.6, 0.001);
    // The space is left to the pitch unless the missing glyph is asked for.
    EXPECT_FALSE(courier->getAdvanceWidth(' ', false, width));
    EXPECT_TRUE(courier->getAdvanceWidth(' ', true, width));
    int bound = 0;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(fonts[i].name);
        auto font = CPcl5BuiltInFont::create(f(), fonts[i]);
        // Every name reaches a Debian face.
        ASSERT_TRUE(font->getDOMFont());
        KPL::U32String text;
        uint16_t glyph = 0;
        bool approximate = false;
        // Symbol faces answer at the symbol codes and at U+F000 above them ('G' is among Wingdings' glyphs).
        font->mapCharacter(!font->getSymbolSet() ? 'A' : font->isBound() ? 'A' : 0xF047, text, glyph, approximate);
        EXPECT_NE(glyph, 0);
        if (font->isBound()) {
            ++bound;
            EXPECT_EQ(font->getSymbolSet(), 621u);
        }
        if (std::string(fonts[i].name) == "Wingdings") {
            EXPECT_NEAR(font->getPitchAtOnePoint(), 72, 1e-4);
            font->mapCharacter(32, text, glyph, approximate);
            EXPECT_EQ(glyph, 0);
            EXPECT_TRUE(approximate);
            EXPECT_EQ(text, KPL::U32String(U" "));
        }
        if (std::string(fonts[i].name) == "Arial") {
            font->mapCharacter(32, text, glyph, approximate);
            EXPECT_NE(glyph, 0);
            EXPECT_FALSE(approximate);
        }
    }
    EXPECT_EQ(bound, 2);  // Symbol and StandardSymbolsPS
    // A copy of a copy wraps the same resident font and keeps the first copy's symbol set.
    auto copy = courier->copyFont(3, 277);
    auto copy2 = copy->copyFont(4, 14);
    EXPECT_EQ(copy->getFontKind(), 1u);
    EXPECT_TRUE(copy->isTemporary());
    EXPECT_EQ(copy2->getSymbolSet(), 277u);
    EXPECT_EQ(copy2->getSerial(), 4);
    EXPECT_EQ(errorOf([&] { CPcl5BuiltInFontProxy::create(courier, 0, -1); }), 16);
}

TEST_F(Pcl5FontsTest, SelectionByCharacteristics) {
    auto r = registry();
    struct Case {
        uint32_t symbolSet, spacing;
        double pitch, height;
        uint32_t style;
        int32_t weight;
        uint32_t typeface;
        const char* font;
        double size, hmi;
    };
    const Case cases[] = {
        {341, 0, 10, 12, 0, 0, 4099, "Courier", 11.9506, 7.2},
        {341, 0, 12, 12, 0, 3, 4099, "Courier Bold", 9.9588, 6.0},
        {277, 0, 10, 12, 1, 0, 4099, "Courier Italic", 11.9506, 7.2},
        {277, 1, 10, 12, 0, 0, 4101, "CG Times", 12, 3.5555},
        {277, 1, 10, 14, 0, 0, 16602, "Arial", 14, 3.8896},
        {277, 1, 10, 10, 1, 3, 24580, "Helvetica Bold Oblique", 10, 2.78},
        {277, 1, 10, 10, 4, 0, 24580, "Helvetica Narrow", 10, 2.28},
        {277, 1, 10, 12, 0, 0, 25093, "Times Roman", 12, 3},
        // Bound fonts and the two symbol sets scored by typeface.
        {621, 1, 10, 12, 0, 0, 16686, "Symbol", 12, 3},
        {18540, 1, 10, 12, 0, 0, 0, "Wingdings", 12, 12},
        {460, 1, 10, 12, 0, 0, 0, "ITC Zapf Dingbats", 12, 3.336},
        // Typeface numbers sharing the low 12 bits score 1; nothing close gives the first met.
        {277, 1, 10, 12, 0, 0, 8196, "Helvetica", 12, 3.336},
        {277, 0, 10, 12, 0, 0, 9999, "Courier", 11.9506, 7.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.font);
        Pcl5FontCriteria k;
        k.symbolSet = c.symbolSet;
        k.spacing = c.spacing;
        k.pitch = c.pitch;
        k.height = c.height;
        k.style = c.style;
        k.strokeWeight = c.weight;
        k.typeface = c.typeface;
        r->selectByCharacteristics(k, 300);
        EXPECT_EQ(k.selectedFont.valid, 1u);
        EXPECT_EQ(k.selectedFont.selectionKind, 1u);
        EXPECT_STREQ(nameOf(r, k.selectedFont), c.font);
        EXPECT_NEAR(k.selectedFont.size, c.size, 1e-3);
        EXPECT_NEAR(k.selectedFont.hmi, c.hmi, 1e-3);
        EXPECT_EQ(k.selectedFont.serial, -1);
        // Underline values scaled by the size.
        EXPECT_NEAR(k.selectedFont.underlinePosition, 20 * c.size, 1e-3);
    }
    // The cache answers a repeated selection; an unknown set is refused.
    const size_t cached = r->selectionCacheSize();
    Pcl5FontCriteria again;
    r->selectByCharacteristics(again, 300);
    EXPECT_EQ(r->selectionCacheSize(), cached);
    Pcl5FontCriteria unknown;
    unknown.symbolSet = 31 * 32 + 'Q' - 64;
    EXPECT_EQ(errorOf([&] { r->selectByCharacteristics(unknown, 300); }), 126);
}

TEST_F(Pcl5FontsTest, UserSymbolSets) {
    auto def = [](uint32_t headerSize, uint8_t format, uint32_t first, uint32_t last, const std::string& map) {
        std::string d = be16(headerSize) + be16(277) + std::string{char(format), 1} + be16(first) + be16(last);
        d += std::string(8, '\0');
        d.resize(std::max<size_t>(d.size(), headerSize), '\0');
        return d + map;
    };
    struct Case {
        std::string data;
        int error;
    };
    const Case refused[] = {
        {def(17, 3, 32, 33, be16(65) + be16(66)), 124},
        {def(18, 2, 32, 33, be16(65) + be16(66)), 124},
        {def(18, 3, 33, 32, be16(65) + be16(66)), 124},
        {def(18, 3, 32, 33, be16(65) + "\x00"), 2},
        {std::string("\x00", 1), 2},
        {def(18, 3, 0, 65535, ""), 2},
        {[&] {
             std::string d = def(18, 3, 32, 33, be16(65) + be16(66));
             d[5] = 4;  // no such symbol-set type
             return d;
         }(),
         16},
    };
    for (const Case& c : refused)
        EXPECT_EQ(errorOf([&] { CPcl5UserSymbolSet::create(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()); }), c.error);
    const std::string ok = def(20, 3, 32, 33, be16(65535) + be16(65));
    auto set = CPcl5UserSymbolSet::create(reinterpret_cast<const uint8_t*>(ok.data()), ok.size());
    EXPECT_EQ(set->mapCode(32, 2), 0);
    EXPECT_EQ(set->mapCode(33, 2), 65);
    EXPECT_EQ(set->mapCode(34, 2), 0);
    EXPECT_EQ(set->getId(), 277u);
    EXPECT_TRUE(set->isTemporary());
    // 65535 entries, every code mapped.
    std::string all;
    for (uint32_t k = 0; k < 65535; ++k) all += be16(k & 0x7FFF);
    const std::string big = def(18, 3, 0, 65534, all);
    auto large = CPcl5UserSymbolSet::create(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    EXPECT_EQ(large->mapCode(40000, 1), 40000 & 0x7FFF);

    // A user set nobody covers selects the font for 8U; symbol-set control and store/restore.
    auto cache = CPcl5FontResourceCache::create();
    auto r = CPcl5FontRegistry::create(f(), cache);
    std::string hard = def(18, 3, 32, 33, be16(65) + be16(66));
    for (size_t k = 10; k < 18; ++k) hard[k] = char(0xFF);
    r->defineSymbolSet(700, reinterpret_cast<const uint8_t*>(hard.data()), hard.size());
    Pcl5FontCriteria k;
    k.symbolSet = 700;
    r->selectByCharacteristics(k, 300);
    ASSERT_EQ(k.selectedFont.valid, 1u);
    EXPECT_EQ(r->getFont(k.selectedFont)->symbolSet()->getId(), 277u);
    r->symbolSetControl(5, 700);
    r->defineSymbolSet(701, reinterpret_cast<const uint8_t*>(ok.data()), ok.size());
    r->storeOrRestoreSymbolSets(1);
    EXPECT_EQ(cache->symbolSets.size(), 1u);  // only the permanent one
    auto next = CPcl5FontRegistry::create(f(), cache);
    next->storeOrRestoreSymbolSets(0);
    EXPECT_FALSE(next->getSymbolSet(700)->isBuiltIn());
    EXPECT_TRUE(cache->symbolSets.empty());
    EXPECT_EQ(errorOf([&] { next->symbolSetControl(3, 700); }), 16);
}

TEST_F(Pcl5FontsTest, BitmapSoftFonts) {
    auto r = registry();
    const auto id = makePcl5ResourceId("", 7);
    // 12-point Courier-like font (50 dots high, 30 dots pitch: 10 cpi at 300 dpi).
    const std::string header = bitmapHeader(50, 30);
    r->downloadFont(id, reinterpret_cast<const uint8_t*>(header.data()), header.size());
    ASSERT_EQ(r->softFonts().size(), 1u);
    auto* font = dynamic_cast<CPcl5BitmapFont*>(r->fontById(id).get());
    ASSERT_TRUE(font);
    EXPECT_NEAR(font->getHeight(), 12, 1e-4);
    EXPECT_EQ(font->getResolution(), 300);
    EXPECT_NEAR(font->getPitchAtOnePoint() / font->getHeight(), 10, 1e-4);
    // Class 1 rows; a download ending inside row 2 leaves rows 2 onward blank.
    const std::string c1 = bitmapChar(1, 1, 3, 10, 4, 120, std::string("\xFF\xC0\x80\x40\xFF", 5));
    r->downloadCharacter(id, 'A', reinterpret_cast<const uint8_t*>(c1.data()), c1.size());
    const auto* a = font->glyph('A');
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rows, (std::vector<uint8_t>{0xFF, 0xC0, 0x80, 0x40, 0, 0, 0, 0}));
    // Class 2: runs 3, 0, 2 on a width of 5 give no dots; a repeat writes the row again, never past the height.
    const std::string c2 = bitmapChar(2, 0, 2, 5, 3, 120, std::string("\x00\x03\x00\x02\x05\x01\x03\x01", 8));
    r->downloadCharacter(id, 'B', reinterpret_cast<const uint8_t*>(c2.data()), c2.size());
    const auto* b = font->glyph('B');
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rows, (std::vector<uint8_t>{0x00, 0x70, 0x70}));
    // Refused downloads leave the font as it was.
    struct Bad {
        std::string data;
    };
    const Bad bad[] = {
        {bitmapChar(2, 0, 0, 5, 1, 0, std::string("\x00\x06", 2))},            // run past the width
        {bitmapChar(1, 0, 0, 20000, 1, 0, "")},                                   // oversized cell
        {bitmapChar(3, 0, 0, 5, 1, 0, "")},                                       // unknown class
        {std::string("\x04\x00\x0e\x02\x00\x00", 6)},                             // truncated descriptor
        {bitmapChar(2, 0, 0, 65535, 65535, 0, std::string("\xFF", 1))},          // short class 2, huge cell
    };
    for (const Bad& c : bad) r->downloadCharacter(id, 'C', reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
    EXPECT_FALSE(font->glyph('C'));
    // A font holds at most 64 MB of cells: 2 KB of class 2 rows make an 8 MB cell, the ninth is refused.
    {
        auto big = registry();
        big->downloadFont(id, reinterpret_cast<const uint8_t*>(header.data()), header.size());
        auto* bigFont = dynamic_cast<CPcl5BitmapFont*>(big->fontById(id).get());
        ASSERT_TRUE(bigFont);
        // A row of 8192 dots, used 256 times: runs of 0 and 255 dots, then 0 and 32.
        std::string runs;
        for (int k = 0; k < 8192 / 256; ++k) {
            runs += '\xff';
            for (int q = 0; q < 32; ++q) runs += std::string("\x00\xff", 2);
            runs += std::string("\x00\x20", 2);
        }
        const std::string cell = bitmapChar(2, 0, 0, 8192, 8192, 0, runs);
        for (uint16_t k = 0; k < 9; ++k)
            big->downloadCharacter(id, uint16_t(100 + k), reinterpret_cast<const uint8_t*>(cell.data()), cell.size());
        for (uint16_t k = 0; k < 8; ++k) EXPECT_TRUE(bigFont->glyph(uint16_t(100 + k))) << k;
        EXPECT_FALSE(bigFont->glyph(108));
    }

    // Selection: by ID takes the font's characteristics; by characteristics within half a point.
    Pcl5FontCriteria k;
    r->selectById(k, id);
    EXPECT_EQ(k.selectedFont.valid, 1u);
    EXPECT_EQ(k.selectedFont.bitmap, 1u);
    EXPECT_EQ(k.symbolSet, 277u);
    EXPECT_NEAR(k.height, 12, 1e-4);
    EXPECT_NEAR(k.pitch, 10, 1e-4);
    Pcl5FontCriteria unknownId;
    r->selectById(unknownId, makePcl5ResourceId("", 99));
    EXPECT_EQ(unknownId.selectedFont.valid, 0u);
    struct Height {
        double height;
        bool bitmap;
    };
    for (const Height& h : {Height{12, true}, Height{12.5, true}, Height{12.75, false}, Height{11.25, false}}) {
        SCOPED_TRACE(h.height);
        Pcl5FontCriteria c;
        c.symbolSet = 277;
        c.height = h.height;
        r->clearSelectionCache();
        r->selectByCharacteristics(c, 300);
        EXPECT_EQ(c.selectedFont.bitmap, h.bitmap ? 1u : 0u);
    }
    // Excluding bitmaps leaves Courier.
    Pcl5FontCriteria excluded;
    excluded.symbolSet = 277;
    excluded.exclude_bitmap = 1;
    r->selectByCharacteristics(excluded, 300);
    EXPECT_EQ(excluded.selectedFont.bitmap, 0u);

    // Headers: format 20 resolution 0 is 300; a short header and an unknown format register nothing.
    std::string f20 = bitmapHeader(25, 15, 4099, 0, 277, 20, 68);
    r->downloadFont(makePcl5ResourceId("", 8), reinterpret_cast<const uint8_t*>(f20.data()), f20.size());
    auto* font20 = dynamic_cast<CPcl5BitmapFont*>(r->fontById(makePcl5ResourceId("", 8)).get());
    ASSERT_TRUE(font20);
    EXPECT_EQ(font20->getResolution(), 300);
    // Below a quarter point the dot sizes use 0.25 point.
    std::string tiny = bitmapHeader(0, 15);
    r->downloadFont(makePcl5ResourceId("", 9), reinterpret_cast<const uint8_t*>(tiny.data()), tiny.size());
    ASSERT_TRUE(r->fontById(makePcl5ResourceId("", 9)));
    const std::string wide = bitmapChar(1, 0, 0, 1, 1, 4, std::string("\x80", 1));
    float em = 0;
    r->fontById(makePcl5ResourceId("", 9))->getAdvanceWidth('Z', true, em);
    EXPECT_NEAR(em, 72.0 / (300.0 / 15 * 0.25), 1e-3);
    // Format 16 with scaling 254: the BR segment gives the resolution; unequal resolutions are refused.
    auto format16 = [&](const std::string& br) {
        std::string h = bitmapHeader(100, 60, 4099, 0, 277, 16, 72);
        h[70] = char(254);
        return h + "BR" + std::string("\0\0\0\x04", 4) + br + std::string("\xff\xff\0\0\0\0", 6);
    };
    const std::string good16 = format16(be16(600) + be16(600)), bad16 = format16(be16(600) + be16(300));
    r->downloadFont(makePcl5ResourceId("", 10), reinterpret_cast<const uint8_t*>(good16.data()), good16.size());
    auto* font16 = dynamic_cast<CPcl5BitmapFont*>(r->fontById(makePcl5ResourceId("", 10)).get());
    ASSERT_TRUE(font16);
    EXPECT_EQ(font16->getResolution(), 600);
    EXPECT_NEAR(font16->getHeight(), 12, 1e-4);
    r->downloadFont(makePcl5ResourceId("", 11), reinterpret_cast<const uint8_t*>(bad16.data()), bad16.size());
    EXPECT_FALSE(r->fontById(makePcl5ResourceId("", 11)));
    std::string badType = bitmapHeader(50, 30);
    badType[3] = 9;
    for (const std::string& h : {badType, bitmapHeader(50, 30).substr(0, 63), std::string("\x00\x40\x63", 3),
                                 bitmapHeader(50, 30, 4099, 0, 277, 16, 80)}) {
        r->downloadFont(id, reinterpret_cast<const uint8_t*>(h.data()), h.size());
        EXPECT_FALSE(r->fontById(id));
    }
}

TEST_F(Pcl5FontsTest, BitmapGlyphsMakeAType3Font) {
    const std::string header = bitmapHeader(50, 30);
    auto font = CPcl5BitmapFont::create(f(), reinterpret_cast<const uint8_t*>(header.data()), header.size(), 3);
    auto add = [&](uint16_t code, const std::string& c) {
        font->addCharacter(code, reinterpret_cast<const uint8_t*>(c.data()), c.size());
    };
    // A 10 x 4 cell 2 dots right of the origin and 3 up: its box lies right of the origin.
    add('A', bitmapChar(1, 2, 3, 10, 4, 120, std::string(8, '\xFF')));
    const double dot = 1.0 / 50;
    const KPL::RectTmpl<double> box = font->fontBoundingBox();
    EXPECT_NEAR(box.x, 2 * dot, 1e-12);
    EXPECT_NEAR(box.y, -1 * dot, 1e-12);
    EXPECT_NEAR(box.width, 10 * dot, 1e-12);
    EXPECT_NEAR(box.height, 4 * dot, 1e-12);
    // Its bounds grown to hold the origin start at x = 0; a code without a glyph has none.
    const KPL::RectTmpl<double> bounds = font->getGlyphBounds('A');
    EXPECT_NEAR(bounds.x, 0, 1e-12);
    EXPECT_NEAR(bounds.width, 12 * dot, 1e-12);
    EXPECT_TRUE(font->getGlyphBounds('Q').width < 0);
    // The DOM font gets its glyphs when the font is finalised, with the identity matrix and the box.
    auto first = KPL::dynamicCast<KPL::IDOMType3Font>(font->getDOMFont());
    ASSERT_TRUE(first);
    font->finalise();
    EXPECT_TRUE(font->isBuilt());
    KPL::CKPLVector<double> bbox;
    ASSERT_TRUE(KPL::dynamicCast<IPDFArray>(first->getFontDictionary()->get("FontBBox"))->getNumbers(bbox));
    ASSERT_EQ(bbox.size(), 4u);
    EXPECT_NEAR(bbox[0], 2 * dot, 1e-9);
    EXPECT_NEAR(bbox[3], 3 * dot, 1e-9);
    ASSERT_TRUE(first->findGlyphByID('A'));
    // A character after the finalisation, and one replacing a glyph, start a fresh font; a finalised one keeps
    // what pages drew with.
    add('B', bitmapChar(1, 0, 4, 8, 4, 120, std::string(4, '\xFF')));
    auto second = KPL::dynamicCast<KPL::IDOMType3Font>(font->getDOMFont());
    ASSERT_NE(second.get(), first.get());
    EXPECT_FALSE(font->isBuilt());
    EXPECT_FALSE(first->findGlyphByID('B'));
    const KPL::shared_ptr<KPL::IDOMGlyph> oldA = first->findGlyphByID('A');
    add('A', bitmapChar(1, 0, 4, 8, 4, 60, std::string(4, '\xFF')));
    auto third = KPL::dynamicCast<KPL::IDOMType3Font>(font->getDOMFont());
    ASSERT_NE(third.get(), second.get());
    // The second font was finalised when it was renewed, with the A it had.
    ASSERT_TRUE(second->findGlyphByID('A'));
    EXPECT_EQ(second->findGlyphByID('A').get(), oldA.get());
    EXPECT_TRUE(second->findGlyphByID('B'));
    font->finalise();
    ASSERT_TRUE(third->findGlyphByID('A'));
    EXPECT_NEAR(third->findGlyphByID('A')->getAdvanceX(), 60 * 0.25 * dot, 1e-12);
    // Removing a glyph renews the font too; a copy holds the same glyphs in a fresh font.
    auto copy = KPL::dynamicCast<CPcl5BitmapFont>(font->copyFont(9, 0));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->getDOMFont().get(), third.get());
    EXPECT_EQ(copy->glyph('A')->dom.get(), font->glyph('A')->dom.get());
    font->removeCharacter('B');
    EXPECT_NE(font->getDOMFont().get(), third.get());
    EXPECT_TRUE(third->findGlyphByID('B'));
}

TEST_F(Pcl5FontsTest, BitmapCellsTurnWithTheFontsOrientation) {
    // A 4 x 2 dot cell at offsets (1, 3) of a 50-dot (12-point) font: its glyph places the cell's top
    // left at (m, o) = (1, 3) dots, em units y upwards, its rows turned by the font's orientation.
    const std::string cell = bitmapChar(1, 1, 3, 4, 2, 120, std::string("\xF0\xF0", 2));
    const double dot = 1.0 / 50;  // em
    const double m = 1 * dot, o = 3 * dot;
    struct Case {
        uint8_t orientation;
        KPL::CTransformMatrix<double> place;
    };
    const Case cases[] = {{0, {1, 0, 0, -1, m, o}},
                          {1, {0, -1, -1, 0, o, -m}},
                          {2, {-1, 0, 0, 1, -m, -o}},
                          {3, {0, 1, 1, 0, -o, m}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.orientation));
        std::string header = bitmapHeader(50, 30);
        header[12] = char(c.orientation);
        const std::string job = E + "E" + E + "&l0E" + E + "*p0x300Y" + E + "*c1D" + E + ")s64W" + header + E +
                                "*c65E" + E + "(s" + std::to_string(cell.size()) + "W" + cell + E + "(1X" + "A";
        jobs.push_back(std::make_unique<std::string>(job));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        interpreter.parsePages();
        const KPL::PointTmpl<double> origin = interpreter.pclToPage().transform({0, 300 * 24});
        auto page = interpreter.device().takeCompletedPage();
        ASSERT_TRUE(page);
        // The run, at the cursor in a 12-point em, in the font's Type 3 DOM font.
        KPL::shared_ptr<KPL::IDOMNode> first = page->getFirstChild();
        if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(first); g && g->getClip()) first = g->getFirstChild();
        KPL::shared_ptr<KPL::IDOMGlyphs> run;
        for (auto n = first; n && !run; n = n->getNextSibling()) run = KPL::dynamicCast<KPL::IDOMGlyphs>(n);
        ASSERT_TRUE(run);
        const double k = 96.0 / 7200;
        // Text takes the installed transformation: half a 600 dpi dot (6 page units) added.
        const KPL::CTransformMatrix<double> placed = run->getTransform();
        const KPL::PointTmpl<double> at = placed.transform({run->getOriginX(), run->getOriginY()});
        EXPECT_NEAR(at.x, (origin.x + 6) * k, 1e-9);
        EXPECT_NEAR(at.y, (origin.y + 6) * k, 1e-9);
        EXPECT_DOUBLE_EQ(run->getFontRenderingEmSize(), 1);
        EXPECT_NEAR(std::hypot(placed.xx, placed.xy), 12 * 100 * k, 1e-6);
        auto font = KPL::dynamicCast<KPL::IDOMType3Font>(run->getFont());
        ASSERT_TRUE(font);
        KPL::shared_ptr<KPL::IDOMGlyph> glyph = font->getGlyphByID('A');
        ASSERT_TRUE(glyph);
        KPL::KPLSysString name;
        ASSERT_TRUE(glyph->getGlyphNameString(name));
        EXPECT_STREQ(name.c_str(), "id65");
        EXPECT_NEAR(glyph->getAdvanceX(), 120 * 0.25 * dot, 1e-9);
        auto group = KPL::dynamicCast<KPL::IDOMGroup>(glyph->getFirstChild());
        ASSERT_TRUE(group);
        EXPECT_TRUE(group->getTransform() == c.place);
        // The cell: the rectangle of 4 x 2 dots scaled to em, filled with the masked brush of its image.
        auto cellNode = KPL::dynamicCast<KPL::IDOMPathNode>(group->getFirstChild());
        ASSERT_TRUE(cellNode);
        EXPECT_TRUE(cellNode->getTransform() == KPL::CTransformMatrix<double>(dot, 0, 0, dot, 0, 0));
        EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMMaskedBrush>(cellNode->getFill()));
        // Landscape: the cell's corner lies at (T, -L) dots with the axes swapped.
        if (c.orientation == 1) {
            const KPL::PointTmpl<double> corner = c.place.transform({0, 0});
            EXPECT_NEAR(corner.x, o, 1e-12);
            EXPECT_NEAR(corner.y, -m, 1e-12);
        }
    }
}

TEST_F(Pcl5FontsTest, CharacterDownloadsInBlocks) {
    const std::string header = bitmapHeader(50, 30);
    // A class 1 cell of 16 x 67 dots: 16 header bytes and 134 of rows, sent as 100 bytes and a continuation of 50.
    std::string rows;
    for (int k = 0; k < 67; ++k) rows += std::string{char(0xF0), char(k)};
    const std::string cell = bitmapChar(1, 0, 40, 16, 67, 120, rows);
    ASSERT_EQ(cell.size(), 150u);
    const std::string first = cell.substr(0, 100), rest = std::string("\x04\x01", 2) + cell.substr(100);
    const std::string start = E + "E" + E + "*c7D" + E + ")s64W" + header + E + "*c65E";
    const std::string blocks = E + "(s100W" + first + E + "(s52W" + rest;
    struct Case {
        const char* what;
        std::string job;
        size_t glyphs;
    };
    const Case cases[] = {
        {"first and continuation", start + blocks + E + "(7X" + "A", 1},
        {"continuation cut short", start + E + "(s100W" + first + E + "(s52W" + rest.substr(0, 20), 0},
        {"first block alone, cut short", start + E + "(s100W" + first.substr(0, 50), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Marks m = run(c.job);
        EXPECT_EQ(m.glyphs, c.glyphs);
    }
    // A second first block where a continuation belongs ends the job with the emulation's error.
    EXPECT_EQ(errorOf([&] { run(start + E + "(s100W" + first + E + "(s100W" + first); }), 124);
}

// An Intellifont header (format 10 unbound, 11 bound) with a scale of 1000 design units an em.
std::string intelliHeader(uint8_t format, uint8_t type) {
    std::string h(format == 11 ? 88 : 80, '\0');
    h.replace(0, 2, be16(uint32_t(h.size())));
    h[2] = char(format);
    h[3] = char(type);
    h[13] = 1;
    h.replace(14, 2, be16(277));
    h.replace(16, 2, be16(500));
    h.replace(64, 2, be16(1000));
    return h;
}

// A class 3 character: contours (x, y design units) drawn forwards, chained as siblings.
std::string intelliChar(const std::vector<std::vector<std::pair<int, int>>>& contours, int left, int right,
                        bool selfLinked = false) {
    const uint32_t n = uint32_t(contours.size());
    const uint32_t metric = 10, tree = 30, coordinates = tree + 4 + 8 * n;
    std::string records;
    std::vector<uint32_t> offsets;
    for (const auto& c : contours) {
        offsets.push_back(coordinates + uint32_t(records.size()));
        records += be16(uint32_t(c.size())) + be16(0);
        for (const auto& p : c) records += be16(uint32_t(p.first) | 0x4000);
        for (const auto& p : c) records += be16(uint32_t(p.second));
    }
    std::string data = be16(0) + be16(metric) + be16(0) + be16(tree) + be16(coordinates);
    std::string block(20, '\0');
    block.replace(8, 2, be16(uint16_t(left)));
    block.replace(12, 2, be16(uint16_t(right)));
    data += block + be16(n) + be16(0);
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t self = tree + 4 + 8 * k;
        const uint32_t sibling = selfLinked ? self : (k + 1 < n ? self + 8 : 0xFFFF);
        data += be16(offsets[k]) + std::string{0, 1} + be16(0xFFFF) + be16(sibling);
    }
    data += records;
    return std::string{10, 0, 2, 3} + data;
}

// A class 4 character of (code, dx, dy) components.
std::string intelliCompound(const std::vector<std::tuple<int, int, int>>& parts, int escapement) {
    std::string c = std::string{10, 0, 2, 4} + be16(uint32_t(escapement)) + std::string{char(parts.size()), 0};
    for (const auto& [code, dx, dy] : parts) c += be16(uint32_t(code)) + be16(uint16_t(dx)) + be16(uint16_t(dy));
    return c;
}

TEST_F(Pcl5FontsTest, IntellifontSoftFonts) {
    const std::string header = intelliHeader(10, 10);
    auto font = CPcl5Intellifont::create(f(), reinterpret_cast<const uint8_t*>(header.data()), header.size(), 0);
    EXPECT_FALSE(font->isBound());
    EXPECT_EQ(font->getCodeKind(), 1u);
    EXPECT_NEAR(font->getPitchAtOnePoint(), 144, 1e-4);
    auto add = [&](uint16_t code, const std::string& c) {
        font->addCharacter(code, reinterpret_cast<const uint8_t*>(c.data()), c.size());
    };
    // A square; a two-point contour is a line, one point draws nothing.
    add('A', intelliChar({{{100, 5380}, {600, 5380}, {600, 5880}, {100, 5880}}, {{0, 0}, {10, 10}}, {{5, 5}}}, 100, 700));
    const CPcl5Intellifont::Outline* a = font->outline('A');
    ASSERT_TRUE(a);
    ASSERT_EQ(a->contours.size(), 2u);
    EXPECT_EQ(a->contours[0].size(), 4u);
    EXPECT_NEAR(a->contours[0][0].x, 0, 1e-9);  // shifted by the left edge
    EXPECT_NEAR(a->contours[0][2].y, 0.5, 1e-9);
    EXPECT_NEAR(a->advance, 0.6, 1e-9);
    // 65 contours: invalid, empty with no advance.
    std::vector<std::vector<std::pair<int, int>>> many(65, {{0, 0}, {10, 10}});
    add('M', intelliChar(many, 0, 500));
    ASSERT_TRUE(font->outline('M'));
    EXPECT_TRUE(font->outline('M')->contours.empty());
    EXPECT_EQ(font->outline('M')->advance, 0);
    // A tree whose sibling link points at its own node stops after N nodes.
    add('S', intelliChar({{{0, 0}, {10, 10}}, {{0, 0}, {20, 20}}}, 0, 500, true));
    EXPECT_EQ(font->outline('S')->contours.size(), 2u);
    // The contour tree's own errors end the job (124): regions that start
    // together, and a sibling still waiting when the budget of N nodes is spent.
    auto messageOf = [&](uint16_t code) {
        try {
            font->outline(code);
        } catch (const KPL::CKPLError& e) {
            return std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
        }
        return std::string("no error");
    };
    std::string together = intelliChar({{{0, 0}, {10, 10}}}, 0, 500);
    together.replace(6, 2, be16(30));  // the metric block where the tree starts
    add('T', together);
    EXPECT_EQ(messageOf('T'), "124 Failed to sort fields correctly.");
    font->removeCharacter('T');
    std::string waiting = intelliChar({{{0, 0}, {10, 10}}, {{0, 0}, {20, 20}}}, 0, 500);
    waiting.replace(4 + 34 + 4, 2, be16(42));  // node 0's child is node 1, as its sibling is
    add('W', waiting);
    EXPECT_EQ(messageOf('W'), "124 Ran out of nodes in contour tree");
    font->removeCharacter('W');
    // Compounds: a missing component is left out; cycles and deep chains end.
    add('C', intelliCompound({{'A', 1000, 0}, {'Z', 0, 0}}, 800));
    const CPcl5Intellifont::Outline* compound = font->outline('C');
    ASSERT_EQ(compound->contours.size(), 2u);
    EXPECT_NEAR(compound->contours[0][0].x, 1.0, 1e-9);
    EXPECT_NEAR(compound->advance, 0.8, 1e-9);
    add('X', intelliCompound({{'Y', 0, 0}, {'A', 0, 0}}, 500));
    add('Y', intelliCompound({{'X', 0, 0}, {'A', 0, 100}}, 500));
    EXPECT_EQ(font->outline('X')->contours.size(), 4u);  // Y's own A, then X's A
    for (int k = 0; k < 40; ++k) add(uint16_t(300 + k), intelliCompound({{300 + k + 1, 0, 0}, {'A', 0, 0}}, 500));
    EXPECT_EQ(font->outline(300)->contours.size(), size_t(2 * CPcl5Intellifont::kMaxDepth));
    // Compounds of compounds of 255 components stay within the point budget.
    std::vector<std::tuple<int, int, int>> fanB(255, {'B', 0, 0}), fanC(255, {'C', 0, 0}), fanD(255, {'D', 0, 0});
    add(500, intelliCompound(fanB, 500));
    add('B', intelliCompound(fanC, 500));
    add('C', intelliCompound(fanD, 500));
    add('D', intelliChar({{{0, 0}, {10, 10}, {20, 0}}}, 0, 100));
    size_t points = 0;
    for (const auto& contour : font->outline(500)->contours) points += contour.size();
    EXPECT_GT(points, 0u);
    EXPECT_LE(points, CPcl5Intellifont::kMaxGlyphPoints);
    // Advances: a missing character takes the pitch with use-missing-glyph.
    float width = 0;
    EXPECT_FALSE(font->getAdvanceWidth('Q', false, width));
    EXPECT_TRUE(font->getAdvanceWidth('Q', true, width));
    EXPECT_NEAR(width, 0.5, 1e-6);
    // A compound must hold its escapement (2402); its count is read as any byte (past the end, 2).
    add('K', std::string{10, 0, 2, 4, 1});
    EXPECT_EQ(errorOf([&] { font->outline('K'); }), 2402);
    add('K', std::string{10, 0, 2, 4, 1, 0});
    EXPECT_EQ(errorOf([&] { font->outline('K'); }), 2);
    font->removeCharacter('K');
    // Refused downloads and headers.
    EXPECT_EQ(errorOf([&] { add('B', std::string{10, 0, 2, 5}); }), 2402);
    EXPECT_EQ(errorOf([&] { add('B', std::string{11, 0, 2, 3}); }), 2402);
    EXPECT_EQ(errorOf([&] { CPcl5Intellifont::create(f(), reinterpret_cast<const uint8_t*>(header.data()), 63, 0); }), 2402);
    EXPECT_EQ(errorOf([&] {
                  const std::string odd = intelliHeader(11, 7);
                  CPcl5Intellifont::create(f(), reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), 0);
              }),
              2402);
    const std::string bound = intelliHeader(11, 2);
    EXPECT_TRUE(CPcl5Intellifont::create(f(), reinterpret_cast<const uint8_t*>(bound.data()), bound.size(), 0)->isBound());
    // Removing a stored, never decoded character removes it.
    add('R', intelliChar({{{0, 0}, {10, 10}}}, 0, 100));
    font->removeCharacter('R');
    EXPECT_FALSE(font->outline('R'));

    // Through a job: the font downloaded, selected by ID and printed as a run of its Type 3 font's glyphs
    // (B was never downloaded).
    const std::string c = intelliChar({{{100, 5380}, {600, 5380}, {600, 5880}, {100, 5880}}}, 100, 700);
    const std::string bh = intelliHeader(11, 2);
    Marks m = run(E + "E" + E + "*c9D" + E + ")s" + std::to_string(bh.size()) + "W" + bh + E + "*c65E" + E + "(s" +
                  std::to_string(c.size()) + "W" + c + E + "(s24V" + E + "(9X" + "AAB");
    EXPECT_EQ(m.paths, 0);
    ASSERT_EQ(m.runs.size(), 1u);
    EXPECT_EQ(m.glyphs, 2u);
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMType3Font>(m.runs[0]->getFont()));
}

// A set-up chooses the fonts chosen by characteristics again. Here the
// registry gains a better font between two pages, behind the emulation's
// font commands: the paper source command takes it; without a set-up the
// choice stays.
// A page set-up keeps the fonts' choices: a font the registry gains behind
// the emulation's back is taken only when a characteristic command drops the
// choice (the start-up choice gives way to any such command).
TEST_F(Pcl5FontsTest, SetUpsKeepTheChoicesOfFonts) {
    struct Case {
        std::string rest;
        bool soft;
    };
    const Case cases[] = {{E + "&l2H" + "B", false}, {"B", false}, {E + "(s12V" + "B", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        const std::unique_ptr<CPcl5Interpreter> job = interpreterOf("A\f" + c.rest);
        CPcl5Interpreter& interpreter = *job;
        ASSERT_EQ(interpreter.parsePages(), 2);
        const KPL::shared_ptr<CPcl5FontRegistry> r = interpreter.textState().registry;
        const Pcl5SelectedFont before = interpreter.textState().fonts[0].selectedFont;
        EXPECT_STREQ(nameOf(r, before), "Courier");
        // 12 points, 10 pitch, Courier in 10U at 300 dpi: the bitmap beats the resident font.
        const std::string header = bitmapHeader(50, 30, 4099, 0, 341);
        r->downloadFont(makePcl5ResourceId(std::string(), 7), reinterpret_cast<const uint8_t*>(header.data()),
                        header.size());
        const std::string b = bitmapChar(1, 0, 8, 8, 8, 120, std::string(8, '\xFF'));
        r->downloadCharacter(makePcl5ResourceId(std::string(), 7), 'B', reinterpret_cast<const uint8_t*>(b.data()),
                             b.size());
        r->clearSelectionCache();
        while (interpreter.device().takeCompletedPage()) {
        }
        // B's run: the soft font's Type 3 font, or the resident Courier still.
        KPL::shared_ptr<KPL::IDOMFixedPage> second;
        while (interpreter.parsePages() == 2)
            while (auto page = interpreter.device().takeCompletedPage()) second = page;
        while (auto page = interpreter.device().takeCompletedPage()) second = page;
        ASSERT_TRUE(second);
        std::function<KPL::shared_ptr<KPL::IDOMGlyphs>(const KPL::shared_ptr<KPL::IDOMNode>&)> find =
            [&](const KPL::shared_ptr<KPL::IDOMNode>& node) -> KPL::shared_ptr<KPL::IDOMGlyphs> {
            for (auto n = node->getFirstChild(); n; n = n->getNextSibling()) {
                if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) return g;
                if (auto g = find(n)) return g;
            }
            return nullptr;
        };
        const KPL::shared_ptr<KPL::IDOMGlyphs> run = find(second);
        ASSERT_TRUE(run);
        EXPECT_EQ(bool(KPL::dynamicCast<KPL::IDOMType3Font>(run->getFont())), c.soft);
        EXPECT_EQ(interpreter.textState().fonts[0].selectedFont.selectionKind, c.soft ? 1u : before.selectionKind);
    }
}

// The end of a page and a page set-up mark the fonts as not installed and
// leave their choices alone; nothing is chosen or installed until the next
// character, which installs the font again.
TEST_F(Pcl5FontsTest, PageEndsAndSetUpsMarkTheFontsToBeInstalledAgain) {
    struct Case {
        const char* what;
        std::string job;
    };
    // SO B installs the secondary font (20 pitch, half the primary's size), SI makes the primary active again.
    const std::string two = E + ")s20H" + "A\x0e" + "B\x0f";
    const Case cases[] = {{"form feed", two + "\f" + "C"},
                          {"orientation (an eject, then the set-up)", two + E + "&l1O" + "C"},
                          {"paper source", two + E + "&l4H" + "C"},
                          {"page size", two + E + "&l2A" + "C"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<CPcl5Interpreter> job = interpreterOf(c.job);
        CPcl5Interpreter& interpreter = *job;
        ASSERT_EQ(interpreter.parsePages(), 2);
        // After the first page: both choices stand, both are marked.
        const Pcl5TextState& t = interpreter.textState();
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(t.fonts[k].selectedFont.valid, 1u) << k;
            EXPECT_EQ(t.fonts[k].selectedFont.state, 0u) << k;
        }
        const double primary = t.fonts[0].selectedFont.size, secondary = t.fonts[1].selectedFont.size;
        EXPECT_NEAR(secondary * 2, primary, 1e-9);
        EXPECT_EQ(t.psFont.keyLength, 0u);
        EXPECT_EQ(t.psFont.size, 0);
        // The graphics state still holds the font of B: the mark installed nothing.
        IPcl5GraphicsState& state = interpreter.device().painter().state();
        EXPECT_EQ(state.getFontMatrix().xx, secondary * 100);
        EXPECT_EQ(state.getFontMatrix().yy, secondary * -100);
        while (interpreter.device().takeCompletedPage()) {
        }
        while (interpreter.parsePages() == 2)
            while (interpreter.device().takeCompletedPage()) {
            }
        // C, in the primary font, installed it again before it was drawn.
        EXPECT_EQ(state.getFontMatrix().xx, primary * 100);
        EXPECT_EQ(state.getFontMatrix().yy, primary * -100);
    }
}

// A font chosen by ID keeps its choice through the mark. Selecting the same
// ID again while its font is installed keeps the choice as it stands (here
// rescaled by a pitch, the HMI the pitch's own); after a page's end it asks
// the registry again, whose choice at that pitch takes the HMI from the size
// rounded to a quarter point.
TEST_F(Pcl5FontsTest, AChoiceByIdOutlivesTheMark) {
    // Courier copied as soft font 7 and chosen by ID at 10 pitch: its HMI a point of size.
    const std::string chosen = E + "*c7D" + E + "*c6F" + E + "(7X" + "A";
    const Pcl5SelectedFont at10 = parsed(chosen)->textState().fonts[0].selectedFont;
    const double perPoint = at10.hmi / at10.size;
    ASSERT_GT(perPoint, 0.5);
    // Rescaled to 11 pitch: 10.75 points, and an HMI of 72 / 11 points, the pitch's own.
    const std::string rescaled = chosen + E + "(s11H" + "B";
    struct Case {
        const char* what;
        std::string rest;
        double hmi;
    };
    const Case cases[] = {{"same page: the installed choice", E + "(7X" + "C", 72.0 / 11},
                          {"next page: the registry's choice", "\f" + E + "(7X" + "C", 10.75 * perPoint},
                          {"next page, no selection", "\f" + std::string("C"), 72.0 / 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto interpreter = parsed(rescaled + c.rest);
        const Pcl5SelectedFont& font = interpreter->textState().fonts[0].selectedFont;
        EXPECT_EQ(font.selectionKind, 2u);
        EXPECT_EQ(font.serial, 0);
        EXPECT_EQ(font.size, 10.75);
        EXPECT_NEAR(font.hmi, c.hmi, 1e-9);
        EXPECT_EQ(interpreter->device().painter().state().getFontMatrix().xx, 1075);
    }
    EXPECT_GT(std::fabs(10.75 * perPoint - 72.0 / 11), 1e-3);
}

// The end of a called macro marks the caller's fonts too: the install states
// it saved are no longer true once the macro installed another font.
TEST_F(Pcl5FontsTest, MacroEndsMarkTheFonts) {
    // The secondary font at 20 pitch is half the primary's size; the macro prints in it.
    const std::string job = E + ")s20H" + "A" + E + "&f1Y" + E + "&f0X" + "\x0e" + "B" + E + "&f1X" + E + "&f3X" + "C";
    const std::unique_ptr<CPcl5Interpreter> interpreter = parsed(job);
    // C, in the primary font again, installed it.
    const Pcl5TextState& t = interpreter->textState();
    EXPECT_EQ(t.which, 1u);
    // (The macro's choice of the secondary font ended with it.)
    EXPECT_EQ(interpreter->device().painter().state().getFontMatrix().xx, t.fonts[0].selectedFont.size * 100);
}

TEST_F(Pcl5FontsTest, IntellifontWalkFailures) {
    const std::string header = intelliHeader(10, 10);
    auto font = CPcl5Intellifont::create(f(), reinterpret_cast<const uint8_t*>(header.data()), header.size(), 0);
    const std::vector<std::vector<std::pair<int, int>>> square = {{{100, 5380}, {600, 5380}, {600, 5880}, {100, 5880}}};
    // The square's record: its x words after the two counts, at C + 42 (C = 4, the data after the descriptor).
    const size_t xWords = 4 + 42 + 4;
    auto withFlags = [&](uint32_t flags, uint8_t direction) {
        std::string c = intelliChar(square, 100, 700);
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t x = uint32_t(uint8_t(c[xWords + 2 * k])) << 8 | uint8_t(c[xWords + 2 * k + 1]);
            c.replace(xWords + 2 * k, 2, be16((x & 0x3FFF) | flags));
        }
        c[4 + 34 + 3] = char(direction);
        return c;
    };
    std::string before = intelliChar(square, 100, 700);
    before.replace(4 + 34, 2, be16(30));  // the node's record where the tree starts, before the coordinates
    struct Case {
        const char* what;
        std::string character;
        std::string error;  // code and message; empty for none
    };
    const Case cases[] = {
        {"forwards, bit 14 set", withFlags(0x4000, 1), ""},
        {"forwards, bit 14 clear", withFlags(0, 1), "124 read past end of auxillary point data."},
        {"backwards, bit 15 set", withFlags(0x8000, 0), ""},
        {"backwards, bit 15 clear", withFlags(0x4000, 0),
         "124 read past end of auxiliary point data in reverse direction."},
        {"right edge below the left", intelliChar(square, 700, 100), "2402 "},
        {"contour before the coordinates", before, "2402 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        font->addCharacter('A', reinterpret_cast<const uint8_t*>(c.character.data()), c.character.size());
        std::string got;
        try {
            font->outline('A');
        } catch (const KPL::CKPLError& e) {
            got = std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
        }
        EXPECT_EQ(got, c.error);
        if (c.error.empty()) {
            // Both walks draw the square's four points, in their order.
            ASSERT_EQ(font->outline('A')->contours.size(), 1u);
            EXPECT_EQ(font->outline('A')->contours[0].size(), 4u);
        }
        font->removeCharacter('A');
    }
}

TEST_F(Pcl5FontsTest, IntellifontGlyphsMakeAType3Font) {
    const std::string header = intelliHeader(11, 2);
    auto font = CPcl5Intellifont::create(f(), reinterpret_cast<const uint8_t*>(header.data()), header.size(), 0);
    auto add = [&](uint16_t code, const std::string& c) {
        font->addCharacter(code, reinterpret_cast<const uint8_t*>(c.data()), c.size());
    };
    // A square 0.5 em a side from x = 100 (left edge 100: shifted to 0), and a compound of two of them.
    add('A', intelliChar({{{100, 5380}, {600, 5380}, {600, 5880}, {100, 5880}}}, 100, 700));
    add('C', intelliCompound({{'A', 0, 0}, {'A', 1000, 500}}, 2000));
    KPL::shared_ptr<KPL::IDOMGlyph> a = font->domGlyph('A');
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getGlyphIndex(), 'A');
    KPL::KPLSysString name;
    ASSERT_TRUE(a->getGlyphNameString(name));
    EXPECT_STREQ(name.c_str(), "A");
    uint32_t u = 0;
    ASSERT_TRUE(a->getCodePoint(u));
    EXPECT_EQ(u, uint32_t('A'));
    EXPECT_NEAR(a->getAdvanceX(), 0.6, 1e-9);
    // A filled path through the points, in the null brush, moved by the shift.
    auto path = KPL::dynamicCast<KPL::IDOMPathNode>(a->getFirstChild());
    ASSERT_TRUE(path);
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMNullBrush>(path->getFill()));
    EXPECT_NEAR(path->getTransform().dx, -0.1, 1e-9);
    const KPL::RectTmpl<double> box = a->getBox();
    EXPECT_NEAR(box.x, 0, 1e-9);
    EXPECT_NEAR(box.width, 0.5, 1e-9);
    EXPECT_NEAR(box.height, 0.5, 1e-9);
    // The compound: a group of its components' drawings, each moved by its offsets (y up).
    KPL::shared_ptr<KPL::IDOMGlyph> c = font->domGlyph('C');
    ASSERT_TRUE(c);
    auto group = KPL::dynamicCast<KPL::IDOMGroup>(c->getFirstChild());
    ASSERT_TRUE(group);
    auto second = KPL::dynamicCast<KPL::IDOMGroup>(group->getLastChild());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->getTransform() == KPL::CTransformMatrix<double>(1, 0, 0, 1, 1.0, -0.5));
    EXPECT_NEAR(c->getAdvanceX(), 2.0, 1e-9);
    // The font's box: the union of the glyphs'.
    EXPECT_NEAR(font->fontBoundingBox().width, 1.5, 1e-9);
    // Finalised: the Type 3 font with its matrix, box and glyphs; of two glyphs with one name (codes the
    // symbol set does not map, both "uni0000") the second becomes "uni0000.1" and a line feed.
    add(0x141, intelliChar({{{100, 5380}, {600, 5380}, {600, 5880}, {100, 5880}}}, 100, 700));
    add(0x142, intelliChar({{{100, 5380}, {600, 5380}, {600, 5880}, {100, 5880}}}, 100, 700));
    auto dom = KPL::dynamicCast<KPL::IDOMType3Font>(font->getDOMFont());
    ASSERT_TRUE(dom);
    font->finalise();
    ASSERT_TRUE(font->isBuilt());
    KPL::CKPLVector<double> matrix, bbox;
    ASSERT_TRUE(KPL::dynamicCast<IPDFArray>(dom->getFontDictionary()->get("FontMatrix"))->getNumbers(matrix));
    EXPECT_EQ(std::vector<double>(matrix.begin(), matrix.end()), (std::vector<double>{1, 0, 0, 1, 0, 0}));
    ASSERT_TRUE(KPL::dynamicCast<IPDFArray>(dom->getFontDictionary()->get("FontBBox"))->getNumbers(bbox));
    EXPECT_NEAR(bbox[2] - bbox[0], 1.5, 1e-9);
    EXPECT_TRUE(dom->findGlyphByID('A'));
    EXPECT_TRUE(dom->findGlyphByID('C'));
    ASSERT_TRUE(dom->findGlyphByID(0x141));
    ASSERT_TRUE(dom->findGlyphByID(0x141)->getGlyphNameString(name));
    EXPECT_EQ(std::string(name.c_str()), "uni0000");
    KPL::shared_ptr<KPL::IDOMGlyph> renamed = dom->findGlyphByID(0x142);
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(renamed->getGlyphNameString(name));
    EXPECT_EQ(std::string(name.c_str()), "uni0000.1\n");
    // A download after the finalisation starts a fresh DOM font; the old one keeps its glyphs.
    add('B', intelliChar({{{100, 5380}, {600, 5380}, {600, 5880}}}, 100, 700));
    EXPECT_FALSE(font->isBuilt());
    EXPECT_NE(font->getDOMFont().get(), dom.get());
    EXPECT_FALSE(dom->findGlyphByID('B'));
    EXPECT_TRUE(dom->findGlyphByID('A'));
}

TEST_F(Pcl5FontsTest, BitmapSelectionByPitchAndResolution) {
    // Four 12-point bitmap fonts: 10 and 12 characters an inch at 300 dpi, 10 at 600 dpi, and a 10-pitch
    // proportional one. A bitmap font of the exact pitch and of the device's resolution wins; Courier, which
    // scales to any pitch and scores 1 on resolution, beats a pitch that differs and a resolution below the device's.
    auto r = registry();
    auto load = [&](uint16_t id, const std::string& h) {
        r->downloadFont(makePcl5ResourceId("", id), reinterpret_cast<const uint8_t*>(h.data()), h.size());
    };
    load(1, bitmapHeader(50, 30));
    load(2, bitmapHeader(50, 25));
    std::string fine = bitmapHeader(100, 60, 4099, 0, 277, 20, 68);
    fine.replace(64, 4, be16(600) + be16(600));
    load(3, fine);
    load(4, bitmapHeader(50, 30, 4099, 1));
    ASSERT_EQ(r->softFonts().size(), 4u);
    struct Case {
        uint32_t spacing;
        double pitch;
        int32_t resolution;
        int font;  // index into softFonts, -1 resident
    };
    const Case cases[] = {
        {0, 10, 300, 0}, {0, 12, 300, 1}, {0, 10, 600, 2}, {0, 11, 300, -1}, {1, 10, 300, 3}, {0, 10, 1200, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pitch << " cpi at " << c.resolution);
        Pcl5FontCriteria k;
        k.symbolSet = 277;
        k.spacing = c.spacing;
        k.pitch = c.pitch;
        r->clearSelectionCache();
        r->selectByCharacteristics(k, c.resolution);
        const auto chosen = r->getFont(k.selectedFont)->underlying();
        if (c.font < 0) {
            EXPECT_STREQ(nameOf(r, k.selectedFont), "Courier");
        } else {
            EXPECT_EQ(chosen.get(), r->softFonts()[size_t(c.font)].get());
        }
    }
}

TEST_F(Pcl5FontsTest, SelectionTiesUnknownIdsAndReplacedIds) {
    auto r = registry();
    const std::string header = bitmapHeader(50, 30);
    for (uint16_t id : {2, 1})
        r->downloadFont(makePcl5ResourceId("", id), reinterpret_cast<const uint8_t*>(header.data()), header.size());
    ASSERT_EQ(r->softFonts().size(), 2u);
    // Equal scores: the font met first, the one registered first (ID 2), not the lower ID.
    Pcl5FontCriteria k;
    k.symbolSet = 277;
    r->selectByCharacteristics(k, 300);
    EXPECT_EQ(r->getFont(k.selectedFont)->underlying().get(), r->softFonts()[0].get());
    EXPECT_EQ(r->softFonts()[0].get(), r->fontById(makePcl5ResourceId("", 2)).get());
    // An unknown ID leaves the criteria and the chosen font as they were.
    Pcl5FontCriteria byId;
    r->selectById(byId, makePcl5ResourceId("", 1));
    ASSERT_EQ(byId.selectedFont.valid, 1u);
    const Pcl5FontCriteria before = byId;
    r->selectById(byId, makePcl5ResourceId("", 77));
    EXPECT_EQ(byId.symbolSet, before.symbolSet);
    EXPECT_EQ(byId.pitch, before.pitch);
    EXPECT_EQ(byId.height, before.height);
    EXPECT_EQ(byId.typeface, before.typeface);
    EXPECT_EQ(byId.selectedFont.valid, 1u);
    EXPECT_EQ(std::string(byId.selectedFont.key, byId.selectedFont.keyLength),
              std::string(before.selectedFont.key, before.selectedFont.keyLength));
    EXPECT_EQ(byId.selectedFont.size, before.selectedFont.size);
    // A set of MSL numbers only: every Unicode font, the line printer font and the bound ones are skipped;
    // with every candidate skipped the choice is made again for 8U, where Arial is met.
    const std::string msl = be16(18) + be16(277) + std::string{1, 1} + be16(32) + be16(33) + std::string(8, '\0') +
                            be16(65) + be16(66);
    r->defineSymbolSet(700, reinterpret_cast<const uint8_t*>(msl.data()), msl.size());
    Pcl5FontCriteria skipped;
    skipped.symbolSet = 700;
    skipped.spacing = 1;
    skipped.typeface = 16602;
    r->selectByCharacteristics(skipped, 300);
    ASSERT_EQ(skipped.selectedFont.valid, 1u);
    EXPECT_STREQ(nameOf(r, skipped.selectedFont), "Arial");
    EXPECT_EQ(r->getFont(skipped.selectedFont)->symbolSet()->getId(), 277u);
    // A copy under an ID in use replaces that font entirely.
    Pcl5FontCriteria courier;
    r->selectByCharacteristics(courier, 300);
    r->copyFontAsSoftFont(courier.selectedFont, makePcl5ResourceId("", 1));
    EXPECT_EQ(r->softFonts().size(), 2u);
    EXPECT_EQ(r->fontById(makePcl5ResourceId("", 1))->getFontKind(), 1u);
    Pcl5FontCriteria again;
    r->selectById(again, makePcl5ResourceId("", 1));
    EXPECT_EQ(again.selectedFont.bitmap, 0u);
    EXPECT_EQ(again.typeface, 4099u);
}

TEST_F(Pcl5FontsTest, FontControlAndStore) {
    auto cache = CPcl5FontResourceCache::create();
    auto r = CPcl5FontRegistry::create(f(), cache);
    int32_t reported = -2;
    r->setFontsChangedCallback(&reported, [](void* u, int32_t v) { *static_cast<int32_t*>(u) = v; });
    const std::string header = bitmapHeader(50, 30);
    auto load = [&](uint16_t n) {
        r->downloadFont(makePcl5ResourceId("", n), reinterpret_cast<const uint8_t*>(header.data()), header.size());
    };
    load(1);
    EXPECT_EQ(reported, -1);
    load(2);
    // A copy of the current resident font under ID 3: temporary, deleted by control 1.
    Pcl5FontCriteria k;
    r->selectByCharacteristics(k, 300);
    r->copyFontAsSoftFont(k.selectedFont, makePcl5ResourceId("", 3));
    EXPECT_EQ(r->fontById(makePcl5ResourceId("", 3))->getFontKind(), 1u);
    r->fontControl(5, makePcl5ResourceId("", 2));
    r->fontControl(1, Pcl5ResourceId());
    EXPECT_FALSE(r->fontById(makePcl5ResourceId("", 1)));
    EXPECT_FALSE(r->fontById(makePcl5ResourceId("", 3)));
    ASSERT_TRUE(r->fontById(makePcl5ResourceId("", 2)));
    EXPECT_EQ(r->softFonts().size(), 1u);
    EXPECT_EQ(errorOf([&] { r->fontControl(3, Pcl5ResourceId()); }), 16);
    // Store, then the next document restores the permanent font under its ID.
    r->storeOrRestoreFonts(1);
    r->fontControl(0, Pcl5ResourceId());
    EXPECT_TRUE(r->softFonts().empty());
    auto next = CPcl5FontRegistry::create(f(), cache);
    next->storeOrRestoreFonts(0);
    EXPECT_TRUE(next->fontById(makePcl5ResourceId("", 2)));
    EXPECT_TRUE(cache->fonts.empty());
    // A temporary font in the cache is refused.
    cache->fonts[makePcl5ResourceId("x", 0)] = next->fontById(makePcl5ResourceId("", 2))->copyFont(9, 0);
    EXPECT_EQ(errorOf([&] { next->storeOrRestoreFonts(0); }), 99);
}

TEST_F(Pcl5FontsTest, SelectionByIdOfScalableFonts) {
    auto r = registry();
    Pcl5FontCriteria k;
    r->selectByCharacteristics(k, 300);
    r->copyFontAsSoftFont(k.selectedFont, makePcl5ResourceId("", 5));
    struct Case {
        double pitch;
        double size;
    };
    // 72 / (0.602482 x pitch), to the quarter point, capped at 999.75.
    for (const Case& c : {Case{10, 12.0}, Case{12, 10.0}, Case{0.1, 999.75}}) {
        Pcl5FontCriteria byId;
        byId.pitch = c.pitch;
        r->selectById(byId, makePcl5ResourceId("", 5));
        EXPECT_EQ(byId.selectedFont.selectionKind, 2u);
        EXPECT_DOUBLE_EQ(byId.selectedFont.size, c.size);
        EXPECT_NEAR(byId.selectedFont.hmi, c.size * 0.602482, 1e-3);
        EXPECT_EQ(byId.sizeFromPitch, 1u);
        EXPECT_EQ(byId.typeface, 4099u);
    }
    Pcl5FontCriteria zero;
    zero.pitch = 0;
    EXPECT_EQ(errorOf([&] { r->selectById(zero, makePcl5ResourceId("", 5)); }), 124);
}

// The advance (hundredths of the em) of a run's first index entry.
double firstAdvance(const KPL::shared_ptr<KPL::IDOMGlyphs>& run) {
    const std::string indices(run->getIndices().c_str());
    const size_t comma = indices.find(',');
    return comma == std::string::npos ? -1 : std::atof(indices.c_str() + comma + 1);
}

TEST_F(Pcl5FontsTest, TextPrinting) {
    struct Case {
        const char* what;
        std::string job;
        size_t glyphs;
        int paths;
    };
    const std::string reset = E + "E" + E + "&l0E";
    const Case cases[] = {
        {"Courier text", reset + "AB C", 3, 0},
        // 0U (type 0) drops 160 and 31; transparent data prints them.
        {"type 0 codes", reset + E + "(0U" + "A\xA0\x1F" + "B", 2, 0},
        {"transparent data", reset + E + "(0U" + E + "&p3X\xA0\x1F" + "A", 1, 0},
        // SO with a secondary font, SI back.
        {"shift out", reset + E + ")s1p14v16602T" + "\x0e" + "A\x0f" + "B", 2, 0},
        // Past the right margin nothing prints on the margin itself.
        {"right margin", reset + E + "&a2M" + "ABCDE", 3, 0},
        {"underline", reset + E + "&d0D" + "AB" + E + "&d@", 2, 1},
        {"floating underline over two lines", reset + E + "&d3D" + "AB\r\nCD" + E + "&d@", 4, 2},
        {"method 0 reads single bytes", reset + E + "&t0P" + "\x81\x40", 2, 0},
        // Method 31: 0x81 0x40 is the one code 0x8140, outside 10U.
        {"method 31", reset + E + "&t31P" + "\x81\x40" + "A", 1, 0},
        {"method 31 in transparent data", reset + E + "&t31P" + E + "&p3X\x81\x40" + "A", 1, 0},
        // A symbol set the printer lacks prints as Roman-8.
        {"unknown symbol set", reset + E + "(31Q" + "AB", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Marks m = run(c.job);
        EXPECT_EQ(m.glyphs, c.glyphs);
        EXPECT_EQ(m.paths, c.paths);
    }
    // Two-byte codes advance by one HMI.
    Marks single = run(reset + E + "&t0P" + "\x81\x40" + "A"), pair = run(reset + E + "&t31P" + "\x81\x40" + "A");
    ASSERT_EQ(pair.runs.size(), 1u);
    ASSERT_EQ(single.runs.size(), 1u);
    EXPECT_NEAR(placedAt(pair.runs[0]).x - placedAt(single.runs[0]).x, 9.6, 1e-6);
    // Transparent data: the two codes outside 0U advance the cursor (two HMIs of 9.6 DOM units).
    Marks plain = run(reset + "A"), transparent = run(reset + E + "(0U" + E + "&p3X\xA0\x1F" + "A");
    ASSERT_EQ(transparent.runs.size(), 1u);
    EXPECT_NEAR(placedAt(transparent.runs[0]).x - placedAt(plain.runs[0]).x, 2 * 9.6, 1e-6);
    // Fixed pitch: every character, present or not, advances by the HMI (two HMIs of 720 units on an em of
    // 1195 units); 1U maps every code to no character.
    Marks fixed = run(reset + "A" + E + "(1U" + "X" + E + "(10U" + "B");
    ASSERT_EQ(fixed.runs.size(), 1u);
    EXPECT_NEAR(firstAdvance(fixed.runs[0]), 1440 / 11.9506, 1e-3);
    // Proportional: overstrike after a backspace centres the narrower character over the wider one.
    Marks prop = run(reset + E + "(s1p12v4101T" + "W" + "\b" + "i");
    ASSERT_EQ(prop.runs.size(), 1u);
    EXPECT_GT(firstAdvance(prop.runs[0]), 5);
    EXPECT_LT(firstAdvance(prop.runs[0]), 50);
    // End-of-line wrap carries the characters past the right margin to the next line.
    Marks cut = run(reset + E + "&a5M" + "ABCDEFGH"), wrapped = run(reset + E + "&s0C" + E + "&a5M" + "ABCDEFGH");
    EXPECT_EQ(cut.glyphs, 6u);
    EXPECT_EQ(wrapped.glyphs, 8u);
    ASSERT_EQ(wrapped.runs.size(), 2u);
    EXPECT_GT(placedAt(wrapped.runs[1]).y, placedAt(wrapped.runs[0]).y);
    // A landscape page turns the run's axes with the page.
    Marks landscape = run(reset + E + "&l1O" + "A");
    ASSERT_EQ(landscape.runs.size(), 1u);
    const KPL::CTransformMatrix<double> m = landscape.runs[0]->getTransform();
    EXPECT_EQ(m.xx, 0);
    // Em 1: the axis is as long as the portrait run's em.
    EXPECT_DOUBLE_EQ(landscape.runs[0]->getFontRenderingEmSize(), 1);
    ASSERT_GT(plain.runs[0]->getTransform().xx, 0);
    EXPECT_DOUBLE_EQ(std::fabs(m.xy), plain.runs[0]->getTransform().xx);
    // An 18 point run.
    Marks big = run(reset + E + "(s1p18v16602T" + "A");
    ASSERT_EQ(big.runs.size(), 1u);
    EXPECT_DOUBLE_EQ(big.runs[0]->getFontRenderingEmSize(), 1);
    EXPECT_NEAR(big.runs[0]->getTransform().xx, 24, 1e-6);
}

TEST_F(Pcl5FontsTest, TextTakesTheCurrentPattern) {
    // Characters take the pattern an area fill would: the solid and white
    // patterns as colours, shadings, cross-hatches and user patterns as
    // tiling brushes; consecutive characters share the brush, and a run when
    // it is a colour: a tiling brush starts a run a character.
    const std::string reset = E + "E" + E + "*p300x300Y";
    const std::string user = E + "*c7G" + E + "*c16W" + std::string("\x00\x00\x01\x00\x00\x08\x00\x08", 8) +
                             std::string("\xF0\xF0\xF0\xF0\x0F\x0F\x0F\x0F", 8);
    struct Case {
        const char* what;
        std::string commands;
        const char* paint;  // "black", "white" or "tiling"
    };
    const Case cases[] = {
        {"solid", E + "*v0T", "black"},
        {"white", E + "*v1T", "white"},
        {"shading", E + "*c25G" + E + "*v2T", "tiling"},
        {"full shading is solid", E + "*c100G" + E + "*v2T", "black"},
        {"cross-hatch", E + "*c3G" + E + "*v3T", "tiling"},
        {"user pattern", user + E + "*v4T", "tiling"},
        {"missing user pattern", E + "*c9G" + E + "*v4T", "black"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Marks m = run(reset + c.commands + "AB");
        const std::string want = c.paint;
        ASSERT_EQ(m.runs.size(), want == "tiling" ? 2u : 1u);
        EXPECT_EQ(m.glyphs, 2u);
        const KPL::shared_ptr<KPL::IDOMBrush> fill = m.runs[0]->getFill();
        if (want == "black") {
            EXPECT_TRUE(COrvoPainter::isBlackSolidBrush(fill));
        } else if (want == "white") {
            EXPECT_TRUE(COrvoPainter::isWhiteSolidBrush(fill));
        } else {
            EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMTilingPatternBrush>(fill));
        }
    }
    // A change of pattern, of colour or of reference point starts a new run with its own brush.
    for (const std::string& change : {E + "*c3G" + E + "*v3T", E + "*r3U" + E + "*v1S", E + "*p0R"}) {
        Marks m = run(reset + E + "*c25G" + E + "*v2T" + "A" + change + "B");
        ASSERT_EQ(m.runs.size(), 2u);
        EXPECT_NE(m.runs[0]->getFill().get(), m.runs[1]->getFill().get());
    }
    // The cells lie on the page where the area fill's do: both tile from the
    // top of the logical page, here in a landscape page's turn.
    for (const std::string& page : {std::string(), E + "&l1O"}) {
        SCOPED_TRACE(page.empty() ? "portrait" : "landscape");
        const std::string job = E + "E" + page + E + "*c25G" + E + "*v2T" + E + "*p300x300Y" + "A" + E +
                                "*p600x600Y" + E + "*c90a90b2P";
        jobs.push_back(std::make_unique<std::string>(job));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        interpreter.parsePages();
        auto dom = interpreter.device().takeCompletedPage();
        ASSERT_TRUE(dom);
        std::vector<KPL::CTransformMatrix<double>> cells;
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&, const KPL::CTransformMatrix<double>&)> walk =
            [&](const KPL::shared_ptr<KPL::IDOMNode>& first, const KPL::CTransformMatrix<double>& outer) {
                for (auto n = first; n; n = n->getNextSibling()) {
                    KPL::shared_ptr<KPL::IDOMBrush> fill;
                    KPL::CTransformMatrix<double> own;
                    if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) fill = g->getFill(), own = g->getTransform();
                    if (auto q = KPL::dynamicCast<KPL::IDOMPathNode>(n)) fill = q->getFill(), own = q->getTransform();
                    if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) own = g->getTransform();
                    const KPL::CTransformMatrix<double> t = KPL::CTransformMatrix<double>::product(own, outer);
                    if (auto tiling = KPL::dynamicCast<KPL::IDOMTilingPatternBrush>(fill))
                        cells.push_back(KPL::CTransformMatrix<double>::product(tiling->getBrushTransform(), t));
                    if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) walk(g->getFirstChild(), t);
                }
            };
        walk(dom->getFirstChild(), KPL::CTransformMatrix<double>());
        ASSERT_EQ(cells.size(), 2u) << KPL::dumpDOMTree(dom.get());
        const KPL::CTransformMatrix<double>& a = cells[0];
        const KPL::CTransformMatrix<double>& b = cells[1];
        EXPECT_NEAR(a.xx, b.xx, 1e-9);
        EXPECT_NEAR(a.xy, b.xy, 1e-9);
        EXPECT_NEAR(a.yx, b.yx, 1e-9);
        EXPECT_NEAR(a.yy, b.yy, 1e-9);
        EXPECT_NEAR(a.dx, b.dx, 1e-6);
        EXPECT_NEAR(a.dy, b.dy, 1e-6);
    }
}

TEST_F(Pcl5FontsTest, TextIsClippedToTheLogicalPage) {
    // Ink past the logical page's right edge lies in a group clipped to the
    // logical page; ink within it needs no clip.
    const std::string job = E + "E" + E + "(s1p48v0s3b24580T" + E + "*p300x300Y" + "WM" + E + "*p2300x600Y" + "WM";
    jobs.push_back(std::make_unique<std::string>(job));
    KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
        f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
    KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
    p->open();
    CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
    interpreter.parsePages();
    auto page = interpreter.device().takeCompletedPage();
    ASSERT_TRUE(page);
    auto first = page->getFirstChild();
    ASSERT_TRUE(first);
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMGlyphs>(first)) << KPL::dumpDOMTree(page.get());
    auto group = KPL::dynamicCast<KPL::IDOMGroup>(first->getNextSibling());
    ASSERT_TRUE(group) << KPL::dumpDOMTree(page.get());
    ASSERT_TRUE(group->getClip());
    auto run = KPL::dynamicCast<KPL::IDOMGlyphs>(group->getFirstChild());
    ASSERT_TRUE(run);
    // The clip is the logical page: the A4 sheet less its offset each side, the whole height.
    KPL::RectTmpl<double> clip;
    group->getClip()->getBounds(clip, true);
    EXPECT_NEAR(clip.x, 0.236667 * 96, 1e-3);
    EXPECT_NEAR(clip.x + clip.width, 210 / 25.4 * 96 - clip.x, 0.05);
    EXPECT_NEAR(clip.y, 0, 1e-6);
    EXPECT_NEAR(clip.height, 297 / 25.4 * 96, 0.05);
    const KPL::RectTmpl<double> ink = run->getBounds(true, false);
    EXPECT_GT(ink.x + ink.width, clip.x + clip.width);
    EXPECT_LT(ink.x, clip.x + clip.width);
}

TEST_F(Pcl5FontsTest, UnderlinesBelowTheBaseline) {
    // The line's centre below the baseline at 0.25 inch (1800 page units, 24 DOM units): fixed 168 units; floating
    // the largest distance of the fonts used (20 em hundredths x size) plus 48, one segment over both sizes.
    struct Case {
        const char* what;
        std::string mode;
        double offset;
    };
    const Case cases[] = {{"fixed", "0", 168}, {"floating", "3", 14 * 20 + 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Marks m;
        std::vector<KPL::RectTmpl<double>> lines;
        const std::string job = E + "E" + E + "&l0E" + E + "*p300x75Y" + E + "&d" + c.mode + "D" + E + "(s1p10v16602T" +
                                "ab" + E + "(s14V" + "cd" + E + "&d@";
        jobs.push_back(std::make_unique<std::string>(job));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        interpreter.parsePages();
        auto page = interpreter.device().takeCompletedPage();
        ASSERT_TRUE(page);
        std::vector<double> thickness;
        for (auto n = page->getFirstChild(); n; n = n->getNextSibling())
            if (auto path = KPL::dynamicCast<KPL::IDOMPathNode>(n)) {
                // The stroke's centre line and its thickness on the page.
                KPL::RectTmpl<double> r;
                path->getGeometry()->getBounds(r, true);
                const KPL::CTransformMatrix<double>& t = path->getTransform();
                t.transformRect(r);
                lines.push_back(r);
                thickness.push_back(path->getStrokeThickness() * std::sqrt(std::fabs(t.xx * t.yy - t.xy * t.yx)));
            }
        ASSERT_EQ(lines.size(), 1u);
        const double k = 96.0 / 7200;
        // Placed as rules are, half a 600 dpi dot (6 units) on.
        EXPECT_NEAR(lines[0].y + lines[0].height / 2, (1800 + c.offset + 6) * k, 1e-6);
        EXPECT_NEAR(thickness[0], 72 * k, 1e-6);
    }
}

TEST_F(Pcl5FontsTest, GlyphRunsJoinAlongTheBaseline) {
    // Courier at 10 cpi: an em of 1195 page units, 49.8 PCL units.
    struct Case {
        const char* what;
        std::string second;  // after "A" at (300, 300)
        size_t runs;
        int paths;
    };
    const Case cases[] = {
        {"1.2 em on", E + "*p360X" + "B", 1, 0},
        {"1.6 em on", E + "*p380X" + "B", 2, 0},
        {"behind", E + "*p290X" + "B", 2, 0},
        {"0.4 em off the baseline", E + "*p320Y" + "B", 1, 0},
        {"0.6 em off the baseline", E + "*p330Y" + "B", 2, 0},
        {"another font", E + "(s3B" + "B", 2, 0},
        {"a mark between", E + "*c10a10b0P" + "B", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Marks m = run(E + "E" + E + "&l0E" + E + "*p300x300Y" + "A" + c.second);
        EXPECT_EQ(m.runs.size(), c.runs);
        EXPECT_EQ(m.glyphs, 2u);
        EXPECT_EQ(m.paths, c.paths);
    }
}

TEST_F(Pcl5FontsTest, TextTakesTheForegroundColour) {
    // A run a colour: black, the simple RGB palette's red (index 1), the white pattern, red again under a solid one.
    // Bitmap cells take the colour as well.
    const std::string header = bitmapHeader(50, 30);
    const std::string cell = bitmapChar(1, 0, 4, 8, 4, 120, std::string("\xFF\xFF\xFF\xFF", 4));
    const std::string job = E + "E" + E + "&l0E" + E + "*p300x300Y" + "A" + E + "*r3U" + E + "*v1S" + "B" + E + "*v1T" +
                            "C" + E + "*v0T" + "D" + E + "*c9D" + E + ")s" + std::to_string(header.size()) + "W" +
                            header + E + "*c65E" + E + "(s" + std::to_string(cell.size()) + "W" + cell + E + "(9X" +
                            "A" + E + "E";
    jobs.push_back(std::make_unique<std::string>(job));
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
    KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
    p->open();
    CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
    interpreter.parsePages();
    auto page = interpreter.device().takeCompletedPage();
    ASSERT_TRUE(page);
    std::vector<KPL::shared_ptr<KPL::IDOMBrush>> fills;
    for (auto n = page->getFirstChild(); n; n = n->getNextSibling()) {
        if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) fills.push_back(g->getFill());
        if (auto path = KPL::dynamicCast<KPL::IDOMPathNode>(n)) {
            auto masked = KPL::dynamicCast<KPL::IDOMMaskedBrush>(path->getFill());
            ASSERT_TRUE(masked);
            fills.push_back(masked->getBrush());
        }
    }
    ASSERT_EQ(fills.size(), 5u);
    // (red, green, blue) of each, or gray for the device's gray brushes.
    const std::vector<std::vector<float>> expected = {{0}, {1, 0, 0}, {1}, {1, 0, 0}, {1, 0, 0}};
    for (size_t i = 0; i < fills.size(); ++i) {
        SCOPED_TRACE(i);
        auto solid = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(fills[i]);
        ASSERT_TRUE(solid);
        auto color = solid->getColor();
        ASSERT_TRUE(color);
        for (size_t k = 0; k < expected[i].size(); ++k) EXPECT_FLOAT_EQ(color->getComponent(uint8_t(k)), expected[i][k]);
    }
    // One brush a colour.
    EXPECT_EQ(fills[1].get(), fills[3].get());
}

TEST_F(Pcl5FontsTest, OpaqueSourceTextPaintsItsCellsWhite) {
    // ESC * v 1 N: a group of the white cells under the run; transparent (the default): the bare run. A bitmap
    // font's characters are glyphs of its Type 3 font, their cells white under them alike.
    const std::string header = bitmapHeader(50, 30);
    const std::string cell = bitmapChar(1, 0, 4, 8, 4, 120, std::string("\xFF\x00\xFF\x00", 4));
    const std::string soft = E + "*c9D" + E + ")s" + std::to_string(header.size()) + "W" + header + E + "*c65E" + E +
                             "(s" + std::to_string(cell.size()) + "W" + cell;
    struct Case {
        const char* what;
        std::string text;
        int groups, glyphRuns, paths;
    };
    const Case cases[] = {
        {"transparent", "AB", 0, 1, 0},
        {"opaque", E + "*v1N" + "A", 1, 1, 1},
        {"opaque, a group a character", E + "*v1N" + "AB", 2, 2, 2},
        {"opaque then transparent", E + "*v1N" + "A" + E + "*v0N" + "B", 1, 2, 1},
        {"opaque bitmap cell", soft + E + "(9X" + E + "*v1N" + "A", 1, 1, 1},
        {"transparent bitmap cell", soft + E + "(9X" + "A", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string job = E + "E" + E + "&l0E" + E + "*p300x300Y" + c.text + E + "E";
        jobs.push_back(std::make_unique<std::string>(job));
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        interpreter.parsePages();
        auto page = interpreter.device().takeCompletedPage();
        ASSERT_TRUE(page);
        int groups = 0, runs = 0, paths = 0;
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> walk =
            [&](const KPL::shared_ptr<KPL::IDOMNode>& first) {
                for (auto n = first; n; n = n->getNextSibling()) {
                    if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) {
                        ++groups;
                        // The white cells first, then the run they lie under.
                        auto cells = KPL::dynamicCast<KPL::IDOMPathNode>(g->getFirstChild());
                        ASSERT_TRUE(cells);
                        EXPECT_TRUE(COrvoPainter::isWhiteSolidBrush(cells->getFill()));
                        EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMGlyphs>(g->getLastChild()));
                        // The cells span the run's ink across the line.
                        const KPL::RectTmpl<double> box = cells->getBounds(true, false);
                        const KPL::RectTmpl<double> ink = KPL::dynamicCast<KPL::IDOMGlyphs>(g->getLastChild())->getBounds(true, false);
                        EXPECT_NEAR(box.x, ink.x, 1e-6);
                        EXPECT_NEAR(box.width, ink.width, 1e-6);
                        walk(g->getFirstChild());
                    }
                    if (KPL::dynamicCast<KPL::IDOMGlyphs>(n)) ++runs;
                    if (KPL::dynamicCast<KPL::IDOMPathNode>(n)) ++paths;
                }
            };
        walk(page->getFirstChild());
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(runs, c.glyphRuns);
        EXPECT_EQ(paths, c.paths);
    }
}

TEST_F(Pcl5FontsTest, TextUnderRasterOperations) {
    // The run's shape under the print model: plain, or the raster-operation group the flattener reads.
    struct Case {
        const char* what;
        std::string setup;
        const char* shape;  // "plain", "cells" (the opaque white cells), or the group's properties
        int sourceParts;    // 1: a black clone as the source; 2: a group of the white box and the clone
        int marks;          // of "AB": one a character in the opaque source mode or under a destination operation
    };
    const Case cases[] = {
        {"default", "", "plain", 0, 1},
        {"240 with opaque patterns", E + "*v1O" + E + "*l240O", "plain", 0, 1},
        {"240, transparent patterns, black text", E + "*l240O", "plain", 0, 1},
        {"240, transparent patterns, white text", E + "*l240O" + E + "*v1T", "RopGroup=240 PaintTransparent", 1, 1},
        {"136", E + "*l136O", "RopGroup=136", 1, 2},
        {"136 in the opaque source mode", E + "*v1N" + E + "*l136O", "RopGroup=136", 2, 2},
        {"252 in the opaque source mode", E + "*v1N", "cells", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string job = E + "E" + E + "&l0E" + E + "*p300x300Y" + c.setup + "AB" + E + "E";
        jobs.push_back(std::make_unique<std::string>(job));
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        interpreter.parsePages();
        auto page = interpreter.device().takeCompletedPage();
        ASSERT_TRUE(page);
        KPL::shared_ptr<KPL::IDOMNode> mark = page->getFirstChild();
        ASSERT_TRUE(mark);
        int marks = 0;
        for (auto n = mark; n; n = n->getNextSibling()) ++marks;
        EXPECT_EQ(marks, c.marks);
        KPL::PValue v;
        const std::string want = c.shape;
        if (want == "plain") {
            EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMGlyphs>(mark));
            continue;
        }
        ASSERT_TRUE(KPL::dynamicCast<KPL::IDOMGroup>(mark));
        std::string shape;
        if (mark->getProperty("RopGroup", v)) shape += "RopGroup=" + std::to_string(v.getInt());
        if (mark->getProperty("PaintTransparent", v)) shape += " PaintTransparent";
        if (want == "cells") {
            EXPECT_EQ(shape, "");
            EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMGlyphs>(mark->getLastChild()));
            continue;
        }
        EXPECT_EQ(shape, want);
        KPL::shared_ptr<KPL::IDOMNode> source = mark->getFirstChild(), paint = mark->getLastChild();
        ASSERT_TRUE(source && paint && source != paint);
        EXPECT_TRUE(source->getProperty("RopSource", v));
        EXPECT_TRUE(paint->getProperty("RopPaint", v));
        if (c.sourceParts == 1) {
            auto black = KPL::dynamicCast<KPL::IDOMGlyphs>(source);
            ASSERT_TRUE(black);
            EXPECT_TRUE(COrvoPainter::isBlackSolidBrush(black->getFill()));
            EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMGlyphs>(paint));
        } else {
            // The box in white, then the black run; the paint fills the same box.
            auto box = KPL::dynamicCast<KPL::IDOMPathNode>(source->getFirstChild());
            ASSERT_TRUE(box);
            EXPECT_TRUE(COrvoPainter::isWhiteSolidBrush(box->getFill()));
            auto black = KPL::dynamicCast<KPL::IDOMGlyphs>(source->getLastChild());
            ASSERT_TRUE(black);
            EXPECT_TRUE(COrvoPainter::isBlackSolidBrush(black->getFill()));
            auto filled = KPL::dynamicCast<KPL::IDOMPathNode>(paint->getFirstChild());
            ASSERT_TRUE(filled);
            EXPECT_EQ(filled->getBounds(true, false), box->getBounds(true, false));
        }
    }
    // A raster operation set between two characters starts a second run.
    Marks m = run(E + "E" + E + "&l0E" + E + "*p300x300Y" + "A" + E + "*l252O" + "B" + E + "*l136O" + "C");
    EXPECT_EQ(m.runs.size(), 1u);  // A and B; C inside its group
}

TEST_F(Pcl5FontsTest, PermanentFontsPassToTheNextDocument) {
    const std::string header = bitmapHeader(50, 30);
    const std::string cell = bitmapChar(1, 0, 4, 8, 4, 120, std::string("\xFF\xFF\xFF\xFF", 4));
    auto download = [&](int id) {
        return E + "*c" + std::to_string(id) + "D" + E + ")s" + std::to_string(header.size()) + "W" + header + E +
               "*c65E" + E + "(s" + std::to_string(cell.size()) + "W" + cell;
    };
    const std::string uel = "\x1b%-12345X@PJL ENTER LANGUAGE = PCL\r\n";
    // Font 5 is made permanent, font 6 stays temporary; the second document prints in each.
    const std::string job = uel + E + "E" + download(5) + E + "*c5F" + download(6) + "x\x0c" + uel + E + "(6X" + "A" +
                            E + "(5X" + "A\x0c";
    jobs.push_back(std::make_unique<std::string>(job));
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, s, false);
    ASSERT_TRUE(source->documentExists(1));
    KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(1, 0);
    std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> runs;
    for (auto n = page->getFirstChild(); n; n = n->getNextSibling())
        if (auto run = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) runs.push_back(run);
    // Courier, as the temporary font did not survive, then the permanent font's glyph in its Type 3 font.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(KPL::dynamicCast<KPL::IDOMType3Font>(runs[0]->getFont()));
    auto font = KPL::dynamicCast<KPL::IDOMType3Font>(runs[1]->getFont());
    ASSERT_TRUE(font);
    EXPECT_TRUE(font->findGlyphByID('A'));
}

// The tables and glyphs of a TrueType file.
struct SourceFont {
    std::string data;
    std::map<std::string, std::pair<uint32_t, uint32_t>> tables;
    uint32_t u16(size_t at) const { return uint32_t(uint8_t(data[at])) << 8 | uint8_t(data[at + 1]); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
    explicit SourceFont(const char* path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        data = s.str();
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
            const uint32_t v = longLoca ? (uint32_t(uint8_t(loca[k])) << 24 | uint32_t(uint8_t(loca[k + 1])) << 16 |
                                           uint32_t(uint8_t(loca[k + 2])) << 8 | uint8_t(loca[k + 3]))
                                        : 2 * (uint32_t(uint8_t(loca[k])) << 8 | uint8_t(loca[k + 1]));
            return v;
        };
        return table("glyf").substr(at(gid), at(gid + 1) - at(gid));
    }
};

const char* const kLiberation = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";

// A bound TrueType header (format 15 or 16) over the listed tables, with extra segments before GT.
std::string trueTypeHeader(const SourceFont& font, bool format16, const std::vector<std::string>& tags,
                           const std::string& segments = "", const std::string& name = "Liberation Sans") {
    std::string directory, body;
    uint32_t offset = 12 + 16 * uint32_t(tags.size());
    auto be32 = [](uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); };
    for (const std::string& tag : tags) {
        std::string t = tag == "gdir" ? std::string() : font.table(tag);
        directory += tag + be32(0) + be32(offset) + be32(uint32_t(t.size()));
        t.resize((t.size() + 3) & ~size_t(3), '\0');
        body += t;
        offset += uint32_t(t.size());
    }
    const std::string gt = be32(0x10000) + be16(uint32_t(tags.size())) + std::string(6, '\0') + directory + body;
    std::string h(72, '\0');
    h.replace(0, 2, be16(72));
    h[2] = char(format16 ? 16 : 15);
    h[3] = 2;
    h[13] = 1;
    h.replace(14, 2, be16(277));
    h.replace(16, 2, be16(569));
    h.replace(48, name.size(), name);
    h[70] = 1;
    auto size = [&](uint32_t n) { return format16 ? be32(n) : be16(n); };
    return h + segments + "GT" + size(uint32_t(gt.size())) + gt + "\xff\xff" + size(0);
}

std::string trueTypeChar(uint32_t gid, const std::string& glyph) {
    return std::string{15, 0, 2, 15} + be16(uint32_t(glyph.size()) + 4) + be16(gid) + glyph + std::string(2, '\0');
}

TEST_F(Pcl5FontsTest, TrueTypeSoftFonts) {
    const SourceFont source(kLiberation);
    ASSERT_FALSE(source.tables.empty()) << "fonts-liberation2 comes with scripts/install-deps.sh";
    const std::vector<std::string> tags = {"cvt ", "fpgm", "gdir", "head", "hhea", "hmtx", "maxp", "prep"};
    for (bool format16 : {false, true}) {
        SCOPED_TRACE(format16);
        const std::string header = trueTypeHeader(source, format16, tags);
        auto font = CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(header.data()), header.size(), 0);
        EXPECT_TRUE(font->isBound());
        EXPECT_EQ(font->getSymbolSet(), 277u);
        EXPECT_NEAR(font->getPitchAtOnePoint(), 72 / (569.0 / 2048), 1e-3);
        // 'A' (glyph 36), and glyph 3 only under the code 0xFFFF.
        const std::string a = source.glyph(36), space = source.glyph(3);
        font->addCharacter('A', reinterpret_cast<const uint8_t*>(trueTypeChar(36, a).data()), trueTypeChar(36, a).size());
        const std::string hidden = trueTypeChar(3, space);
        font->addCharacter(0xFFFF, reinterpret_cast<const uint8_t*>(hidden.data()), hidden.size());
        KPL::U32String text;
        uint16_t glyph = 0;
        bool approximate = false;
        font->mapCharacter('A', text, glyph, approximate);
        EXPECT_EQ(glyph, 36);
        EXPECT_FALSE(approximate);
        font->mapCharacter(0xFFFF, text, glyph, approximate);
        EXPECT_EQ(glyph, 0);
        EXPECT_EQ(text, KPL::U32String(U" "));
        float width = 0;
        ASSERT_TRUE(font->getAdvanceWidth('A', false, width));
        EXPECT_NEAR(width, 1366.0 / 2048, 1e-4);
        // The package: the source's font-wide tables unchanged, no gdir, synthesised name and post, the glyph's bytes.
        font->finalise();
        const std::string package(font->package().begin(), font->package().end());
        SourceFont packed("/dev/null");
        packed.data = package;
        for (uint32_t i = 0; i < packed.u16(4); ++i)
            packed.tables[package.substr(12 + 16 * i, 4)] = {packed.u32(12 + 16 * i + 8), packed.u32(12 + 16 * i + 12)};
        for (const char* tag : {"cvt ", "fpgm", "prep", "hhea", "hmtx", "maxp"})
            EXPECT_EQ(packed.table(tag), source.table(tag)) << tag;
        EXPECT_FALSE(packed.tables.count("gdir"));
        EXPECT_TRUE(packed.tables.count("name"));
        EXPECT_TRUE(packed.tables.count("post"));
        EXPECT_EQ(packed.glyph(36), a);
        EXPECT_EQ(packed.glyph(3), space);
        EXPECT_EQ(packed.glyph(37), "");
        // FreeType reads the package's glyph as the source file's.
        auto library = KPL::IFontLibrary::create(f());
        auto sourceFont = KPL::IDOMFontOpenType::create(
            f(), KPL::IInputStream::createFromMemory(f(), source.data.data(), int32_t(source.data.size()), true, false));
        KPL::IDOMGlyph::Data ours, theirs;
        library->getGlyphMetrics(font->getDOMFont()->getFontSource(), 0, 36, ours);
        library->getGlyphMetrics(sourceFont->getFontSource(), 0, 36, theirs);
        EXPECT_DOUBLE_EQ(ours.advance, theirs.advance);
        EXPECT_EQ(ours.bounds, theirs.bounds);
    }
    // A fixed-pitch font without a pitch: chosen by ID at the smallest size rather than refused.
    {
        std::string fixed = trueTypeHeader(source, true, {"head", "hhea", "hmtx", "maxp"});
        fixed[13] = 0;
        fixed[16] = fixed[17] = 0;
        auto r = registry();
        r->downloadFont(makePcl5ResourceId("", 3), reinterpret_cast<const uint8_t*>(fixed.data()), fixed.size());
        Pcl5FontCriteria k;
        EXPECT_EQ(errorOf([&] { r->selectById(k, makePcl5ResourceId("", 3)); }), 0);
        EXPECT_EQ(k.selectedFont.valid, 1u);
        EXPECT_DOUBLE_EQ(k.selectedFont.size, 0.25);
    }
    // An unbound font chosen by ID through a symbol set the printer lacks: the ID is passed over.
    {
        std::string unbound = trueTypeHeader(source, true, {"head", "hhea", "hmtx", "maxp"});
        unbound[3] = 11;
        const std::string job = E + "E" + E + "*c3D" + E + ")s" + std::to_string(unbound.size()) + "W" + unbound + E +
                                "(31Q" + E + "(3X" + "A";
        EXPECT_EQ(errorOf([&] { EXPECT_EQ(run(job).glyphs, 1u); }), 0);
    }
    // Glyph data padded to four bytes: lengths 1, 4 and 5 take 4, 4 and 8.
    const std::string header = trueTypeHeader(source, true, {"head", "hhea", "hmtx", "maxp"});
    auto font = CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(header.data()), header.size(), 1);
    for (auto [gid, length] : {std::pair<uint32_t, size_t>{1, 1}, {2, 4}, {3, 5}}) {
        const std::string c = trueTypeChar(gid, std::string(length, '\x01'));
        font->addCharacter(uint16_t(40 + gid), reinterpret_cast<const uint8_t*>(c.data()), c.size());
    }
    font->finalise();
    SourceFont packed("/dev/null");
    packed.data.assign(font->package().begin(), font->package().end());
    for (uint32_t i = 0; i < packed.u16(4); ++i)
        packed.tables[packed.data.substr(12 + 16 * i, 4)] = {packed.u32(12 + 16 * i + 8), packed.u32(12 + 16 * i + 12)};
    EXPECT_EQ(packed.glyph(1).size(), 4u);
    EXPECT_EQ(packed.glyph(2).size(), 4u);
    EXPECT_EQ(packed.glyph(3).size(), 8u);
    EXPECT_EQ(packed.glyph(4).size(), 0u);

    // Refused headers and characters; the registry drops them.
    struct Bad {
        const char* what;
        std::string header;
    };
    const std::string ok = trueTypeHeader(source, true, {"head", "hhea", "hmtx", "maxp"});
    std::string noGlobal = ok.substr(0, 72) + std::string("\xff\xff\0\0\0\0", 6);
    std::string scaling = ok;
    scaling[70] = 2;
    const Bad bad[] = {
        {"short", ok.substr(0, 71)},
        {"no GT", noGlobal},
        {"scaling", scaling},
        {"no maxp", trueTypeHeader(source, true, {"head", "hhea", "hmtx"})},
        {"truncated GT", ok.substr(0, ok.size() - 200)},
        {"bad CE", trueTypeHeader(source, true, {"head", "hhea", "hmtx", "maxp"}, std::string("CE\0\0\0\x04" "abcd", 10))},
    };
    auto r = registry();
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_NE(errorOf([&] { CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(b.header.data()), b.header.size(), 0); }), 0);
        r->downloadFont(makePcl5ResourceId("", 4), reinterpret_cast<const uint8_t*>(b.header.data()), b.header.size());
        EXPECT_FALSE(r->fontById(makePcl5ResourceId("", 4)));
    }
    for (const std::string& c : {trueTypeChar(60000, "x"), std::string("\x0f\x00\x02\x0f\x00\x03", 6),
                                 std::string("\x0f\x00\x02\x0f\x00\x40\x00\x01xx", 10), std::string("\x0f\x01\x02\x0f", 4)})
        EXPECT_NE(errorOf([&] { font->addCharacter('Q', reinterpret_cast<const uint8_t*>(c.data()), c.size()); }), 0);
    // Enhancement: weight w tests bit (w + 8) mod 16 of the mask.
    const std::string ce = trueTypeHeader(source, true, {"head", "hhea", "hmtx", "maxp"},
                                          std::string("CE\0\0\0\x08\0\0\0\0\x81\x01\0\0", 14));
    auto enhanced = CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(ce.data()), ce.size(), 0);
    EXPECT_TRUE(enhanced->canEnhanceToWeight(-8));
    EXPECT_TRUE(enhanced->canEnhanceToWeight(0));
    EXPECT_TRUE(enhanced->canEnhanceToWeight(7));
    EXPECT_FALSE(enhanced->canEnhanceToWeight(1));
    // Galley characters: unmapped codes take their region's character, or the default (0xFFFF: none).
    const std::string gc = trueTypeHeader(source, true, {"head", "hhea", "hmtx", "maxp"},
                                          std::string("GC\0\0\0\x0c\0\0\xff\xff\0\x01\0\x61\0\x7a\0\x41", 18));
    auto galley = CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(gc.data()), gc.size(), 0);
    const std::string capital = trueTypeChar(36, source.glyph(36));
    galley->addCharacter('A', reinterpret_cast<const uint8_t*>(capital.data()), capital.size());
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    galley->mapCharacter('q', text, glyph, approximate);
    EXPECT_EQ(glyph, 36);
    EXPECT_TRUE(approximate);
    galley->mapCharacter('!', text, glyph, approximate);
    EXPECT_EQ(glyph, 0);
    EXPECT_EQ(text, KPL::U32String(U" "));
}

TEST_F(Pcl5FontsTest, TrueTypeJobsPrintEveryCharacter) {
    // The generator's jobs: every character a run of the downloaded font.
    for (const char* job : {"truetype.pcl", "truetype15.pcl", "truetypevertical.pcl"}) {
        SCOPED_TRACE(job);
        std::ifstream in(std::string(ORVO_PCL5_JOBS) + "/" + job, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        // The PCL part of the PJL job.
        const std::string enter = "ENTER LANGUAGE = PCL\r\n";
        const size_t at = s.str().find(enter);
        ASSERT_NE(at, std::string::npos);
        Marks m = run(s.str().substr(at + enter.size()));
        EXPECT_EQ(m.pages, 1);
        EXPECT_GT(m.glyphs, 15u);
        // All runs of one download share one DOM font.
        for (const auto& r : m.runs) EXPECT_EQ(r->getFont().get(), m.runs[0]->getFont().get());
        // Only the vertical line's full-width glyphs are set sideways: TOP, TO and BOTTOM, split by the
        // upright spaces between them.
        const auto sideways = std::count_if(m.runs.begin(), m.runs.end(), [](const auto& r) { return r->getIsSideways() != 0; });
        if (std::string(job) == "truetypevertical.pcl") {
            EXPECT_EQ(sideways, 3);
        } else {
            EXPECT_EQ(sideways, 0);
        }
    }
}

// Liberation Sans with 'B' (glyph 37) made full width, and a VT segment giving
// 'A' (glyph 36) the vertical substitute 37.
struct VerticalSource {
    SourceFont source{kLiberation};
    int16_t descender = 0;
    VerticalSource() {
        if (source.tables.empty()) return;
        const uint32_t hmtx = source.tables["hmtx"].first;
        source.data.replace(hmtx + 4 * 37, 2, be16(2048));
        descender = int16_t(source.u16(source.tables["OS/2"].first + 70));
    }
    static std::string vt(uint32_t from, uint32_t to) {
        return std::string("VT\0\0\0\x08", 6) + be16(from) + be16(to) + std::string(4, '\xff');
    }
    std::string header(const std::string& segments, bool os2 = true) const {
        std::vector<std::string> tags = {"head", "hhea", "hmtx", "maxp"};
        if (os2) tags.push_back("OS/2");
        return trueTypeHeader(source, true, tags, segments);
    }
};

TEST_F(Pcl5FontsTest, TrueTypeVerticalSubstitutesAndTurnedGlyphs) {
    const VerticalSource v;
    ASSERT_FALSE(v.source.tables.empty()) << "fonts-liberation2 comes with scripts/install-deps.sh";
    ASSERT_LT(v.descender, 0);
    const std::string header = v.header(VerticalSource::vt(36, 37));
    auto font = CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(header.data()), header.size(), 0);
    EXPECT_EQ(font->verticalRotation(), v.descender);
    for (uint32_t gid : {36u, 37u}) {
        const std::string c = trueTypeChar(gid, v.source.glyph(gid));
        font->addCharacter(uint16_t('A' + gid - 36), reinterpret_cast<const uint8_t*>(c.data()), c.size());
    }
    // (code, vertical, rotation asked) -> glyph, rotation kept, approximate text.
    const struct {
        char code;
        int32_t vertical, rotation;
        uint16_t glyph;
        int32_t kept;
        bool approximate;
    } cases[] = {
        {'A', 0, 0, 36, 0, false},  // horizontal
        {'A', 0, 1, 36, 0, false},  // 1366 units: not full width, never turned
        {'A', 1, 0, 37, 0, true},   // the substitute, upright
        {'A', 1, 1, 37, 1, true},   // the full-width substitute turns
        {'B', 1, 1, 37, 1, false},  // full width without a substitute turns, its text exact
        {'B', 0, 1, 37, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.code) + " vertical " + std::to_string(c.vertical) + " rotation " +
                     std::to_string(c.rotation));
        KPL::U32String text;
        uint16_t glyph = 0;
        bool approximate = false;
        int32_t rotation = c.rotation;
        font->mapVerticalCharacter(uint16_t(c.code), text, glyph, approximate, c.vertical, rotation);
        EXPECT_EQ(glyph, c.glyph);
        EXPECT_EQ(rotation, c.kept);
        EXPECT_EQ(approximate, c.approximate);
        EXPECT_EQ(text, KPL::U32String(1, char32_t(c.code)));
    }
    // The advance is the substitute's in vertical text.
    float width = 0;
    ASSERT_TRUE(font->getVerticalAdvanceWidth('A', 0, false, width));
    EXPECT_NEAR(width, 1366.0 / 2048, 1e-6);
    ASSERT_TRUE(font->getVerticalAdvanceWidth('A', 1, false, width));
    EXPECT_NEAR(width, 1.0, 1e-6);
    // Vertical metrics: half the advance plus the descender, in hundredths of the em; nothing without the flag.
    int32_t shift = 7;
    float offset = 7;
    font->getVerticalMetrics('A', 37, 1, true, shift, offset);
    EXPECT_EQ(shift, 0);
    EXPECT_NEAR(offset, (1024.0 + v.descender) * 100 / 2048, 1e-4);
    font->getVerticalMetrics('A', 37, 1, false, shift, offset);
    EXPECT_EQ(offset, 0.0f);
    // A VR segment's value takes the descender's place.
    const std::string vr = v.header(std::string("VR\0\0\0\x04\0\0\xff\x38", 10));
    auto turned = CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(vr.data()), vr.size(), 0);
    EXPECT_EQ(turned->verticalRotation(), -200);
    turned->getVerticalMetrics('B', 37, 1, true, shift, offset);
    EXPECT_NEAR(offset, (1024.0 - 200) * 100 / 2048, 1e-4);
    // Without OS/2 the table made for the font places a turned glyph by hhea's descender.
    const std::string bare = v.header(VerticalSource::vt(36, 37), false);
    auto noOs2 = CPcl5TrueTypeFont::create(f(), reinterpret_cast<const uint8_t*>(bare.data()), bare.size(), 0);
    const std::string hhea = v.source.table("hhea");
    const int16_t hheaDescender = int16_t(uint16_t(uint8_t(hhea[6]) << 8 | uint8_t(hhea[7])));
    EXPECT_EQ(noOs2->verticalRotation(), hheaDescender);
    EXPECT_EQ(errorOf([&] { noOs2->getVerticalMetrics('A', 37, 1, true, shift, offset); }), 0);
    EXPECT_NEAR(offset, (1024.0 + hheaDescender) * 100 / 2048, 1e-4);
    // A selected font forwards its settings and asks for metrics only for a turned glyph with derived text.
    auto selected = CPcl5Font::create(font, nullptr);
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    int32_t rotation = 0;
    selected->mapCharacter('A', text, glyph, approximate, rotation, shift, offset);
    EXPECT_EQ(glyph, 36);
    EXPECT_EQ(rotation, 0);
    EXPECT_EQ(offset, 0.0f);
    selected->setRotation(1);
    selected->setVertical(1);
    selected->mapCharacter('A', text, glyph, approximate, rotation, shift, offset);
    EXPECT_EQ(glyph, 37);
    EXPECT_EQ(rotation, 1);
    EXPECT_NEAR(offset, (1024.0 + v.descender) * 100 / 2048, 1e-4);
    selected->mapCharacter('B', text, glyph, approximate, rotation, shift, offset);
    EXPECT_EQ(rotation, 1);
    EXPECT_EQ(offset, 0.0f);
    ASSERT_TRUE(selected->getAdvanceWidth('A', width, false));
    EXPECT_NEAR(width, 1.0, 1e-6);
    // Resident fonts never turn.
    size_t count = 0;
    auto courier = CPcl5Font::create(CPcl5BuiltInFont::create(f(), pcl5BuiltInFonts(count)[0]),
                                     registry()->getSymbolSet(341));
    courier->setRotation(1);
    courier->setVertical(1);
    courier->mapCharacter('A', text, glyph, approximate, rotation, shift, offset);
    EXPECT_NE(glyph, 0);
    EXPECT_EQ(rotation, 0);
}

TEST_F(Pcl5FontsTest, TextPathTurnsFullWidthGlyphsOfTheDownloadedFont) {
    const VerticalSource v;
    ASSERT_FALSE(v.source.tables.empty()) << "fonts-liberation2 comes with scripts/install-deps.sh";
    const std::string header = v.header(VerticalSource::vt(36, 37));
    std::string job = "\x1b*c5D\x1b)s" + std::to_string(header.size()) + "W" + header;
    for (uint32_t gid : {36u, 37u}) {
        const std::string c = trueTypeChar(gid, v.source.glyph(gid));
        job += "\x1b*c" + std::to_string('A' + gid - 36) + "E\x1b(s" + std::to_string(c.size()) + "W" + c;
    }
    // Horizontal, vertical, a value that is ignored, horizontal again.
    job += "\x1b(s20V\x1b(5X\x1b*p300x300YAB\x1b&c-1TAB\x1b&c1TAB\x1b&c0TAB\x1b" "E";
    Marks m = run(job);
    ASSERT_EQ(m.runs.size(), 3u);
    const bool sideways[] = {false, true, false};
    const char* indices[] = {"36", "37", "36"};
    const size_t glyphs[] = {2, 4, 2};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.runs[i]->getIsSideways() != 0, sideways[i]);
        const std::string list(m.runs[i]->getIndices().c_str());
        EXPECT_EQ(list.rfind(indices[i], 0), 0u) << list;
        EXPECT_EQ(size_t(std::count(list.begin(), list.end(), ';')) + 1, glyphs[i]) << list;
    }
    // The turned run: A's substitute raised by its vertical metrics, B (exact text) not; each a full em
    // along the line, rounded to the PCL unit (20 points: 2000 units, 1992 after rounding to 24).
    const std::string turned(m.runs[1]->getIndices().c_str());
    char expected[64];
    std::snprintf(expected, sizeof expected, "37,99.6,0,%.6g;37,99.6;", double(float((1024.0 + v.descender) * 100 / 2048)));
    EXPECT_EQ(turned.rfind(expected, 0), 0u) << turned;
    // The upright run after it starts where four full-width characters left the cursor.
    const KPL::PointTmpl<double> first = placedAt(m.runs[1]), last = placedAt(m.runs[2]);
    EXPECT_NEAR((last.x - first.x) * 7200 / 96, 4 * 1992, 0.5);
    EXPECT_NEAR(last.y, first.y, 1e-9);
}

TEST_F(Pcl5FontsTest, LabelModesTwoAndThreeTurnFullWidthGlyphs) {
    // HP-GL/2 labels in the downloaded font: label modes 2 and 3 switch the font's text path on for
    // the label (A takes its substitute, the full-width glyphs are set sideways), 0 and 1 leave it off;
    // PCL text after the label is upright again.
    const VerticalSource v;
    ASSERT_FALSE(v.source.tables.empty()) << "fonts-liberation2 comes with scripts/install-deps.sh";
    const std::string header = v.header(VerticalSource::vt(36, 37));
    std::string font = "\x1b*c5D\x1b)s" + std::to_string(header.size()) + "W" + header;
    for (uint32_t gid : {36u, 37u}) {
        const std::string c = trueTypeChar(gid, v.source.glyph(gid));
        font += "\x1b*c" + std::to_string('A' + gid - 36) + "E\x1b(s" + std::to_string(c.size()) + "W" + c;
    }
    struct Case {
        std::string commands;
        bool sideways;
        const char* first;  // the label run's first glyph
    };
    const std::string twoByte("LB\0A\0B\0\x03", 9);
    const Case cases[] = {
        {"LBAB\x03", false, "36"},
        {"LM2;LBAB\x03", true, "37"},
        {"LM3;" + twoByte, true, "37"},
        {"LM1;" + twoByte, false, "36"},
        {"LM2;LM0;LBAB\x03", false, "36"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        Marks m = run(font + "\x1b(s20V\x1b(5X\x1b%0BIN;FI5;PA1000,1000;" + c.commands + "\x1b%0A\x1b*p300x300YAB\x1b" "E");
        ASSERT_EQ(m.runs.size(), 2u);
        EXPECT_EQ(m.runs[0]->getIsSideways() != 0, c.sideways);
        const std::string label(m.runs[0]->getIndices().c_str());
        EXPECT_EQ(label.rfind(c.first, 0), 0u) << label;
        EXPECT_EQ(m.runs[1]->getIsSideways(), 0);
        EXPECT_EQ(std::string(m.runs[1]->getIndices().c_str()).rfind("36", 0), 0u);
    }
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

TEST_F(Pcl5FontsTest, LinePrinterFont) {
    auto lp = CPcl5LinePrinterFont::create(f());
    EXPECT_EQ(lp->getSerial(), -1);
    EXPECT_FALSE(lp->isTemporary());
    EXPECT_FALSE(lp->isBound());
    EXPECT_EQ(lp->getFontKind(), 4u);
    EXPECT_EQ(lp->getSymbolSet(), 277u);
    EXPECT_EQ(lp->getFontType(), 1u);
    EXPECT_EQ(lp->getCodeKind(), 1u);
    EXPECT_EQ(lp->getCharacterComplement(), 162463998u);
    EXPECT_EQ(lp->getResolution(), 300);
    EXPECT_TRUE(lp->isFixedPitch());
    EXPECT_EQ(lp->getTypeface(), 0u);
    EXPECT_FALSE(lp->hasVisibleMissingGlyph());
    EXPECT_FALSE(lp->canEnhanceToWeight(3));
    // 141 quarter dots and 171/1024 of a dot high, 72 quarter dots a character: 8.5 points at 16.67 characters an inch.
    EXPECT_NEAR(lp->getHeight(), (141 * 256 + 171) / 1024.0 / 300 * 72, 1e-4);
    EXPECT_NEAR(lp->getHeight(), 8.5, 1e-3);
    EXPECT_NEAR(lp->getPitchAtOnePoint() / lp->getHeight(), 300 / 18.0, 1e-3);
    EXPECT_GT(lp->characterCount(), 300u);
    // The resident instance cannot be made temporary nor changed; downloads never reach it.
    const std::string cell = bitmapChar(1, 0, 2, 8, 1, 72, "\xFF");
    const auto* bytes = reinterpret_cast<const uint8_t*>(cell.data());
    EXPECT_EQ(errorOf([&] { lp->setTemporary(true); }), 16);
    EXPECT_EQ(errorOf([&] { lp->addCharacter(65, bytes, cell.size()); }), 16);
    EXPECT_EQ(errorOf([&] { lp->removeCharacter(65); }), 16);
    lp->setTemporary(false);

    // A copy: its serial, temporary, may be made permanent; removing a character touches the copy only.
    auto copy = lp->copyFont(7, 341);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getSerial(), 7);
    EXPECT_TRUE(copy->isTemporary());
    copy->setTemporary(false);
    EXPECT_FALSE(copy->isTemporary());
    auto* soft = dynamic_cast<IPcl5SoftFont*>(copy.get());
    ASSERT_TRUE(soft);
    EXPECT_EQ(errorOf([&] { soft->addCharacter(65, bytes, cell.size()); }), 16);
    ASSERT_TRUE(pcl5BitmapCells(copy.get())->glyph('A'));
    soft->removeCharacter('A');
    EXPECT_FALSE(pcl5BitmapCells(copy.get())->glyph('A'));
    EXPECT_TRUE(pcl5BitmapCells(lp.get())->glyph('A'));

    // Codes reach the cells by MSL number through the symbol set.
    auto r = registry();
    auto set = r->getSymbolSet(277);
    auto font = CPcl5Font::create(lp, set);
    for (uint16_t code : {uint16_t('A'), uint16_t('z'), uint16_t(0xC9)}) {
        SCOPED_TRACE(code);
        const uint16_t msl = set->mapCode(code, 1);
        ASSERT_NE(msl, 0u);
        KPL::U32String text;
        uint16_t glyph = 0;
        bool approximate = false;
        font->mapCharacter(code, text, glyph, approximate);
        EXPECT_EQ(glyph, msl);
        ASSERT_EQ(text.size(), 1u);
        EXPECT_EQ(uint32_t(text[0]), uint32_t(msl));
        float width = 0;
        ASSERT_TRUE(font->getAdvanceWidth(code, width, false));
        EXPECT_NEAR(width * lp->getHeight(), 72.0 / 16.6667 * (72.0 / 72), 0.01);
    }
}

TEST_F(Pcl5FontsTest, LinePrinterBlockDefects) {
    const std::string header = E + ")s64W" + bitmapHeader(35, 18, 0, 0, 14);
    const std::string cell = bitmapChar(1, 0, 2, 8, 1, 72, "\xFF");
    const std::string glyph = E + "*c65E" + E + "(s" + std::to_string(cell.size()) + "W" + cell;
    std::string continued = cell;
    continued[1] = 1;
    struct Case {
        const char* what;
        std::string data;
        int error;
    };
    const Case cases[] = {
        {"a header and one character", header + glyph, 0},
        {"another command", header + E + "&l1O", 2402},
        {"a code without E", header + E + "*c65F" + glyph, 2402},
        {"data without W", header + E + "(s16X" + cell, 2402},
        {"a count past the end", header + E + "*c65E" + E + "(s99W" + cell, 2402},
        {"a character before any header", glyph + header, 2402},
        {"a character before any code", header + E + "(s" + std::to_string(cell.size()) + "W" + cell, 2402},
        {"a continuation block", header + E + "*c65E" + E + "(s16W" + continued, 2402},
        {"a refused character", header + E + "*c65E" + E + "(s16W" + std::string(16, '\x05'), 2402},
        {"no header at all", E + "*c65E" + E + "*c66E", 2402},
        {"nothing", "", 2402},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] { CPcl5LinePrinterFont::createFromData(f(), c.data, -1, false); }), c.error);
    }
    EXPECT_EQ(errorOf([&] { CPcl5LinePrinterFont::createFromData(nullptr, header, -1, false); }), 2);
    auto one = CPcl5LinePrinterFont::createFromData(f(), header + glyph, -1, false);
    EXPECT_EQ(one->characterCount(), 1u);
}

TEST_F(Pcl5FontsTest, LinePrinterSelection) {
    auto r = registry();
    ASSERT_FALSE(r->residentFonts().empty());
    EXPECT_TRUE(dynamic_cast<CPcl5LinePrinterFont*>(r->residentFonts().back().get()));
    // 16.67 pitch, 8.5 points, typeface 0: the line printer font for each of its ten symbol sets, Courier
    // (the first met) through another set.
    struct Case {
        uint32_t symbolSet;
        double height;
        bool linePrinter;
    };
    const Case cases[] = {{14, 8.5, true},   {78, 8.5, true},  {174, 8.5, true},  {206, 8.5, true},
                          {302, 8.5, true},  {53, 8.5, true},  {277, 8.5, true},  {341, 8.5, true},
                          {373, 8.5, true},  {405, 8.5, true}, {629, 8.5, false}, {21, 8.5, false},
                          {341, 8.0, true},  {341, 9.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbolSet);
        SCOPED_TRACE(c.height);
        Pcl5FontCriteria k;
        k.symbolSet = c.symbolSet;
        k.spacing = 0;
        k.pitch = 16.67;
        k.height = c.height;
        k.typeface = 0;
        r->selectByCharacteristics(k, 300);
        const bool lp = dynamic_cast<CPcl5LinePrinterFont*>(r->getFont(k.selectedFont)->underlying().get());
        EXPECT_EQ(lp, c.linePrinter);
        if (lp) {
            EXPECT_EQ(k.selectedFont.bitmap, 1u);
            EXPECT_EQ(k.selectedFont.serial, -1);
            EXPECT_NEAR(k.selectedFont.hmi, 72 / 16.6667, 1e-3);
        }
    }
    // Font control 6 makes a soft font of it.
    Pcl5FontCriteria k;
    k.pitch = 16.67;
    k.height = 8.5;
    k.typeface = 0;
    r->selectByCharacteristics(k, 300);
    r->copyFontAsSoftFont(k.selectedFont, makePcl5ResourceId("", 4));
    auto copy = r->fontById(makePcl5ResourceId("", 4));
    ASSERT_TRUE(dynamic_cast<CPcl5LinePrinterFont*>(copy.get()));
    EXPECT_TRUE(copy->isTemporary());
    EXPECT_GE(copy->getSerial(), 0);
}

TEST_F(Pcl5FontsTest, LinePrinterTextPaintsTheBlocksCells) {
    // "AB" in the line printer font: one run of two glyphs of its Type 3 font, 18 dots apart.
    const Marks m = run(E + "E" + E + "(10U" + E + "(s0p16.67h8.5v0s0b0T" + "AB" + E + "E");
    EXPECT_EQ(m.pages, 1);
    EXPECT_EQ(m.paths, 0);
    ASSERT_EQ(m.runs.size(), 1u);
    EXPECT_EQ(m.glyphs, 2u);
    auto font = KPL::dynamicCast<KPL::IDOMType3Font>(m.runs[0]->getFont());
    ASSERT_TRUE(font);
    EXPECT_TRUE(font->findGlyphByID('A') && font->findGlyphByID('B'));
    EXPECT_EQ(std::string(m.runs[0]->getIndices().c_str()).substr(0, 3), "65,");
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

TEST_F(Pcl5FontsTest, PjlFontDefaults) {
    struct Case {
        const char* pjl;
        uint32_t fontNumber;
        double pitch, pointSize;
        uint32_t symbolSet, lineTermination;
    };
    const Case cases[] = {
        {"", 0, 10, 12, 341, 0},
        {"@PJL SET SYMSET = ROMAN8\r\n", 0, 10, 12, 277, 0},
        // Names are compared exactly; one not in the table leaves 10U.
        {"@PJL SET SYMSET = roman8\r\n", 0, 10, 12, 341, 0},
        {"@PJL SET SYMSET = KLINGON\r\n", 0, 10, 12, 341, 0},
        {"@PJL SET SYMSET = WINL1\r\n@PJL SET SYMSET = MCTEXT\r\n", 0, 10, 12, 394, 0},
        // Single precision, then widened.
        {"@PJL SET PITCH = 16.67\r\n", 0, double(16.67f), 12, 341, 0},
        {"@PJL SET PTSIZE = 8.5\r\n@PJL SET FONTNUMBER = 7\r\n", 7, 10, 8.5, 341, 0},
        // The last value counts; one that does not parse leaves the default.
        {"@PJL SET PITCH = 12\r\n@PJL SET PITCH = 14\r\n", 0, 14, 12, 341, 0},
        {"@PJL SET PTSIZE = big\r\n@PJL SET FONTNUMBER = x\r\n", 0, 10, 12, 341, 0},
        {"@PJL SET LINETERMINATION = 3\r\n", 0, 10, 12, 341, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pjl);
        const std::string text = std::string("\x1b%-12345X@PJL\r\n") + c.pjl + "@PJL ENTER LANGUAGE = PCL\r\n";
        jobs.push_back(std::make_unique<std::string>(text));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
        ASSERT_EQ(pjl->parse(p), IPJLParser::eLangPCL5);
        Pcl5FontConfig config;
        pcl5PjlFontDefaults(*pjl, config);
        EXPECT_EQ(config.fontNumber, c.fontNumber);
        EXPECT_EQ(config.pitch, c.pitch);
        EXPECT_EQ(config.pointSize, c.pointSize);
        EXPECT_EQ(config.symbolSet, c.symbolSet);
        EXPECT_EQ(config.lineTermination, c.lineTermination);
        EXPECT_EQ(config.fontSource[0], 'I');
    }
    // A code is the ID's number times 32 plus its letter less 64.
    EXPECT_EQ(pcl5PjlSymbolSet("ISO60"), 4u);
    EXPECT_EQ(pcl5PjlSymbolSet("PC775"), 26u * 32 + 'U' - 64);
    EXPECT_EQ(pcl5PjlSymbolSet("WINBALT"), 19u * 32 + 'L' - 64);
    EXPECT_EQ(pcl5PjlSymbolSet(""), 0u);
}

TEST_F(Pcl5FontsTest, PjlFontDefaultsChooseTheStartingFont) {
    // The cursor's advance over five characters of the default font, from the job's defaults.
    auto advance = [&](const Pcl5JobDefaults& defaults, const std::string& before) {
        double x[2] = {};
        for (int k = 0; k < 2; ++k) {
            jobs.push_back(std::make_unique<std::string>(E + "E" + before + (k ? "AAAAA" : "")));
            KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
                f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
            KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
            p->open();
            CPcl5Interpreter interpreter(f(), p, defaults);
            interpreter.parsePages();
            x[k] = interpreter.cursor().x;
        }
        return x[1] - x[0];
    };
    Pcl5JobDefaults defaults;
    EXPECT_NEAR(advance(defaults, ""), 5 * 720, 1e-6);
    defaults.font.pitch = 12;
    EXPECT_NEAR(advance(defaults, ""), 5 * 600, 1e-6);
    // A printer reset returns to them; a pitch command still overrides them.
    EXPECT_NEAR(advance(defaults, E + "(s16.67H" + E + "E"), 5 * 600, 1e-6);
    EXPECT_NEAR(advance(defaults, E + "(s20H"), 5 * 360, 1e-6);
    // Clamped as the pitch command is: 576, whose HMI rounds to one PCL unit.
    defaults.font.pitch = 1e9;
    EXPECT_NEAR(advance(defaults, ""), 5 * 24, 1e-6);
    defaults.font.pitch = std::nan("");
    EXPECT_NEAR(advance(defaults, ""), 5 * 720, 1e-6);

    // Through the source: the PJL symbol set prints code 0xC5 as Roman-8's e acute, before and after ESC E;
    // the PC-8 default prints it as a box-drawing character.
    for (const bool roman8 : {true, false}) {
        SCOPED_TRACE(roman8);
        const std::string job = std::string("\x1b%-12345X") + (roman8 ? "@PJL SET SYMSET = ROMAN8\r\n" : "") +
                                "@PJL ENTER LANGUAGE = PCL\r\n\xC5" + E + "E\xC5\f";
        jobs.push_back(std::make_unique<std::string>(job));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, s, false);
        std::u16string text;
        for (uint32_t pageIndex = 0; source->pageExists(0, pageIndex); ++pageIndex) {
            KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(0, pageIndex);
            for (auto n = page->getFirstChild(); n; n = n->getNextSibling())
                if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) {
                    const KPL::KPLString u = g->getUnicodeString();
                    text.append(u.begin(), u.end());
                }
        }
        EXPECT_EQ(text, roman8 ? u"\u00E9\u00E9" : u"\u253C\u253C");
    }

    // LINETERMINATION 1: a carriage return also moves down a line, also after ESC E.
    for (const std::string& before : {std::string(), E + "E"}) {
        Pcl5JobDefaults lt;
        lt.font.lineTermination = 1;
        jobs.push_back(std::make_unique<std::string>(before + "A\r"));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, lt);
        const double y0 = interpreter.cursor().y;
        interpreter.parsePages();
        EXPECT_GT(interpreter.cursor().y, y0);
    }
}

TEST_F(Pcl5FontsTest, BitmapEmptyCellsPrintWithoutPaint) {
    // A space of no cell (0 x 0 dots) beside a 4 x 2 dot "A": the job prints both, the space only advancing.
    const std::string cell = bitmapChar(1, 1, 3, 4, 2, 120, std::string("\xF0\xF0", 2));
    const std::string space = bitmapChar(1, 0, 0, 0, 0, 120, "");
    const std::string job = E + "E" + E + "&l0E" + E + "*p0x300Y" + E + "*c1D" + E + ")s64W" + bitmapHeader(50, 30) +
                            E + "*c65E" + E + "(s" + std::to_string(cell.size()) + "W" + cell + E + "*c32E" + E + "(s" +
                            std::to_string(space.size()) + "W" + space + E + "(1X" + "A A";
    jobs.push_back(std::make_unique<std::string>(job));
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
    KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
    p->open();
    CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
    interpreter.parsePages();
    auto page = interpreter.device().takeCompletedPage();
    ASSERT_TRUE(page);
    KPL::shared_ptr<KPL::IDOMNode> first = page->getFirstChild();
    if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(first); g && g->getClip()) first = g->getFirstChild();
    KPL::shared_ptr<KPL::IDOMGlyphs> run;
    for (auto n = first; n && !run; n = n->getNextSibling()) run = KPL::dynamicCast<KPL::IDOMGlyphs>(n);
    ASSERT_TRUE(run);
    auto font = KPL::dynamicCast<KPL::IDOMType3Font>(run->getFont());
    ASSERT_TRUE(font);
    KPL::shared_ptr<KPL::IDOMGlyph> blank = font->getGlyphByID(' ');
    ASSERT_TRUE(blank);
    EXPECT_NEAR(blank->getAdvanceX(), 120 * 0.25 / 50, 1e-9);
    auto group = KPL::dynamicCast<KPL::IDOMGroup>(blank->getFirstChild());
    ASSERT_TRUE(group);
    EXPECT_FALSE(group->getFirstChild());
    ASSERT_TRUE(font->getGlyphByID('A'));
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMGroup>(font->getGlyphByID('A')->getFirstChild())->getFirstChild());
}

}  // namespace
}  // namespace TulnOrvo::test
