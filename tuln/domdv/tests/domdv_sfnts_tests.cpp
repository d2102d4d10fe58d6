// The TrueType builders' pieces on small programs written here: the
// unpacker's four repairs and its refusals, the measures of a program's
// tables, and the OS/2, name and post tables and the DOM font made for it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "domdvfontcommon.h"
#include "domdvfontsfnts.h"
#include "domdvtruetype.h"
#include "kplsession.h"
#include "kplerror.h"
#include "kplstream.h"
#include "pdfobjects.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;
using namespace KPL::Font;
using TulnOrvo::CDomDvFontCommon;
using TulnOrvo::CDomDvUnpackedSfnts;

using Bytes = std::string;

// Writes v big-endian at byte `at`, growing b with zeros when it ends before at + 2. Only the low
// 16 bits are kept, so callers may pass wider values. put16 on an empty string at 10 leaves 12
// bytes, the first ten zero.
void put16(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2, '\0');
    b[at] = char(v >> 8), b[at + 1] = char(v);
}
// The high half goes first, as sfnt fields are big-endian: 0x00010000 becomes the bytes 00 01 00
// 00.
void put32(Bytes& b, size_t at, uint32_t v) { put16(b, at, v >> 16), put16(b, at + 2, v & 0xFFFF); }

// A small program: head (short loca), maxp 1.0, hhea and hmtx of `glyphs`
// long metrics of 500 units, a loca of empty glyphs but glyph 1 (a simple
// glyph of one contour and 4 instruction bytes), and its glyf.
struct CProgram {
    // Keyed by tag, so bytes() writes the directory in ascending tag order, capitals first: an
    // added OS/2 comes before glyf. A cleared table keeps a record of length 0, while an erased
    // one has no record at all.
    std::map<std::string, Bytes> tables;
    uint32_t version = 0x00010000;
    uint32_t repeats = 0;  // records, first in the directory, of the whole program
    explicit CProgram(uint16_t glyphs = 4) {
        // Offset 18 is the units per em and 36 to 42 the box: xMin 0, yMin -200, xMax 1000, yMax
        // 800. The loca format at offset 50 stays 0, which means short offsets; the loca below
        // depends on it.
        Bytes head(54, '\0');
        put32(head, 0, 0x10000), put32(head, 12, TTHeadTable::kMagic), put16(head, 18, 1000);
        put16(head, 36, 0), put16(head, 38, uint16_t(-200)), put16(head, 40, 1000), put16(head, 42, 800);
        tables["head"] = head;
        // 32 bytes is the full length of a version 1.0 maxp. The maxima after the glyph count stay
        // 0 unless a case sets them.
        Bytes maxp(32, '\0');
        put32(maxp, 0, 0x10000), put16(maxp, 4, glyphs);
        tables["maxp"] = maxp;
        Bytes hhea(36, '\0');
        put32(hhea, 0, 0x10000), put16(hhea, 34, glyphs);
        tables["hhea"] = hhea;
        Bytes hmtx;
        // A long metric takes 4 bytes, the advance and then the left side bearing, so the table is
        // exactly 4 x glyphs long and needs no bearings after it.
        for (uint16_t g = 0; g < glyphs; ++g) put16(hmtx, 4 * g, 500), put16(hmtx, 4 * g + 2, 0);
        tables["hmtx"] = hmtx;
        Bytes glyph;  // one contour of one point, 4 instruction bytes
        // The header is 10 bytes, with the box left zero; the contour's end point follows at 10
        // and the instruction length at 12.
        put16(glyph, 0, 1), put16(glyph, 10, 0), put16(glyph, 12, 4);
        // The length is given because the literal holds zero bytes, at which a plain C string
        // would end.
        glyph += std::string("\x01\x02\x03\x04\x01\0\0", 7);
        // A short loca stores offsets divided by two, so a glyph must have an even length: the 21
        // bytes become 22.
        glyph.resize((glyph.size() + 1) & ~size_t(1), '\0');
        tables["glyf"] = glyph;
        Bytes loca;
        // There is one offset more than there are glyphs, and a glyph is empty when its two
        // offsets are equal. For 4 glyphs the values are 0, 0, 11, 11, 11: glyph 1 spans bytes 0
        // to 22 and the others are empty.
        for (uint32_t g = 0; g <= glyphs; ++g) put16(loca, 2 * g, g >= 2 ? uint32_t(glyph.size() / 2) : 0);
        tables["loca"] = loca;
    }
    // Builds the file in three steps: header and blank directory, then each table with its record,
    // and last the repeated records, which need the final size. Checksums and the header's search
    // fields stay zero.
    Bytes bytes() const {
        Bytes out;
        put32(out, 0, version), put16(out, 4, uint32_t(tables.size() + repeats));
        // The whole directory is reserved before any table is appended, since the offsets are
        // taken from the growing size. Six tables put the first one at 12 + 16 x 6 = 108.
        out.resize(12 + 16 * (tables.size() + repeats), '\0');
        // The real records start after the repeated ones, so a reader going through the directory
        // in order meets the repeats first.
        size_t i = repeats;
        for (const auto& [tag, data] : tables) {
            const size_t r = 12 + 16 * i++;
            out.replace(r, 4, tag);
            // The offset is the size before the data is appended. The length is that of the data
            // without the padding to 4 bytes added below.
            put32(out, r + 8, uint32_t(out.size())), put32(out, r + 12, uint32_t(data.size()));
            out += data;
            out.resize((out.size() + 3) & ~size_t(3), '\0');
        }
        // This runs after the tables because the length written is the size of the finished file,
        // and the offset is 0. The tags run from zz10 to zz99 and then start over; two digits keep
        // them at four characters.
        for (uint32_t r = 0; r < repeats; ++r) {
            out.replace(12 + 16 * r, 4, "zz" + std::to_string(10 + r % 90));
            put32(out, 12 + 16 * r + 8, 0), put32(out, 12 + 16 * r + 12, uint32_t(out.size()));
        }
        return out;
    }
};

// A view of the string's own bytes, valid only while the string lives and is not changed.
const uint8_t* raw(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// Gives null when no table has the tag, and the last one when several do. Callers cast the result
// to the table's class and do not delete it.
TTTable* tableOf(const CDomDvUnpackedSfnts& s, const char* tag) {
    TTTable* found = nullptr;
    for (TTTable* t : s.getTables())
        if (t->getTag() == CDomDvUnpackedSfnts::tagValue(tag)) found = t;
    return found;
}

// Turns the outcome into a number that a case can list: 0 when nothing was thrown, otherwise the
// code of the error. An exception of another kind passes through and fails the test.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// Each case spoils one thing in a good program and states the error expected of the constructor.
// With error 0 the unpacker must accept the program, and check, if given, looks at what was
// repaired.
TEST(DomDvUnpackedSfnts, TheRepairsAndRefusals) {
    struct Case {
        const char* name;
        std::function<void(CProgram&)> change;
        int error;
        std::function<void(const CDomDvUnpackedSfnts&)> check;
    };
    // The cases below use the result without a null test, so they need a maxp that unpacked as a
    // TTMaxpTable.
    const auto maxp = [](const CDomDvUnpackedSfnts& s) { return dynamic_cast<TTMaxpTable*>(tableOf(s, "maxp")); };
    const Case cases[] = {
        {"no tables", [](CProgram& p) { p.tables.clear(); }, KPL_ERR_UNDEFINED, nullptr},
        {"an unknown sfnt version", [](CProgram& p) { p.version = CDomDvUnpackedSfnts::tagValue("typ1"); },
         KPL_ERR_FONT_PROCESSING, nullptr},
        {"the version true", [](CProgram& p) { p.version = CDomDvUnpackedSfnts::tagValue("true"); }, 0, nullptr},
        {"a glyph count beyond loca (100 glyphs, 81 offsets)",
         [](CProgram& p) {
             // The 162 bytes of loca are 81 short offsets, which bound 80 glyphs, so the claimed
             // 100 must come down to 80. hmtx and hhea are enlarged to 100 metrics to agree with
             // the claim, which leaves loca as the table that falls short.
             put16(p.tables["maxp"], 4, 100);
             p.tables["loca"].resize(162, '\0');
             p.tables["hmtx"].resize(400, '\0');
             put16(p.tables["hhea"], 34, 100);
         },
         0, [&](const CDomDvUnpackedSfnts& s) { EXPECT_EQ(maxp(s)->numGlyphs, 80); }},
        {"a loca without one offset", [](CProgram& p) { p.tables["loca"].resize(1); }, KPL_ERR_FONT_PROCESSING, nullptr},
        {"10 long metrics for 12 glyphs in 40 bytes",
         [](CProgram& p) {
             // Replaces the whole program, so it has to come before the edits of single tables.
             p = CProgram(12);
             put16(p.tables["hhea"], 34, 10);
             // 40 bytes hold the 10 long metrics and nothing for the other 12 - 10 = 2 glyphs. The
             // repair adds two zero bearings of 2 bytes each, hence the size of 44 below.
             p.tables["hmtx"].resize(40);
         },
         0,
         [](const CDomDvUnpackedSfnts& s) {
             auto* h = dynamic_cast<TTHmtxTable*>(tableOf(s, "hmtx"));
             ASSERT_TRUE(h);
             EXPECT_EQ(h->metrics.size(), 10u);
             EXPECT_EQ(h->metrics[9].advance, 500);
             EXPECT_EQ(h->bearings, (std::vector<int16_t>{0, 0}));
             EXPECT_EQ(h->getSize(), 44);
         }},
        {"20 long metrics for 12 glyphs",
         [](CProgram& p) {
             p = CProgram(12);
             // More long metrics than glyphs: the count is to be cut to the 12 glyphs and the
             // table to 12 x 4 = 48 bytes, although 80 are present.
             put16(p.tables["hhea"], 34, 20);
             p.tables["hmtx"].resize(80, '\0');
         },
         0,
         [](const CDomDvUnpackedSfnts& s) {
             EXPECT_EQ(dynamic_cast<TTHheaTable*>(tableOf(s, "hhea"))->numberOfHMetrics, 12);
             EXPECT_EQ(tableOf(s, "hmtx")->getSize(), 48);
         }},
        {"an hmtx shorter than its long metrics", [](CProgram& p) { p.tables["hmtx"].resize(12); },
         KPL_ERR_FONT_PROCESSING, nullptr},
        {"an empty glyf", [](CProgram& p) { p.tables["glyf"].clear(); }, 0,
         [](const CDomDvUnpackedSfnts& s) {
             TTTable* g = tableOf(s, "glyf");
             // The empty table is replaced by ten zero bytes, the length of one glyph header.
             // ASSERT stops here on another size, so the loop below does not read past the data.
             ASSERT_EQ(g->getSize(), 10);
             for (int i = 0; i < 10; ++i) EXPECT_EQ(g->getData()[i], 0);
         }},
        {"3 contours, 500 instruction bytes, maxSizeOfInstructions 200",
         [](CProgram& p) {
             Bytes glyph(14 + 500 + 8, '\0');
             // Three end points take 6 bytes after the header, which moves the instruction length
             // from offset 12 to 16.
             put16(glyph, 0, 3), put16(glyph, 10, 0), put16(glyph, 12, 1), put16(glyph, 14, 2), put16(glyph, 16, 500);
             p.tables["glyf"] = glyph;
             // The glyph's length changed from 22 to 522 bytes, so the offsets must follow: 0, 0,
             // 261, 261, 261.
             for (uint32_t g = 0; g <= 4; ++g) put16(p.tables["loca"], 2 * g, g >= 2 ? uint32_t(glyph.size() / 2) : 0);
             // Offset 26 is maxSizeOfInstructions. It is set below the glyph's 500, and the scan
             // of the glyphs must raise it.
             put16(p.tables["maxp"], 26, 200);
         },
         0, [&](const CDomDvUnpackedSfnts& s) { EXPECT_EQ(maxp(s)->maxSizeOfInstructions, 500); }},
        {"offsets that decrease stop the scan",
         [](CProgram& p) {
             // Glyph 0 now starts at byte 8 and ends at byte 4. The scan ends there without an
             // error, so the declared maximum of 1 stays as it was.
             put16(p.tables["loca"], 0, 4), put16(p.tables["loca"], 2, 2);
             put16(p.tables["maxp"], 26, 1);
         },
         0, [&](const CDomDvUnpackedSfnts& s) { EXPECT_EQ(maxp(s)->maxSizeOfInstructions, 1); }},
        {"a glyph cut short", [](CProgram& p) { put16(p.tables["glyf"], 0, 40); }, KPL_ERR_FONT_PROCESSING, nullptr},
        {"no loca", [](CProgram& p) { p.tables.erase("loca"); }, KPL_ERR_UNDEFINED, nullptr},
        // Copies of the whole program stop at twice its size: the tables after them are left out.
        {"records of the whole program many times over", [](CProgram& p) { p.repeats = 5000; }, KPL_ERR_UNDEFINED,
         nullptr},
        {"one record of the whole program before its tables", [](CProgram& p) { p.repeats = 1; }, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that no change carries over to the next.
        CProgram program;
        c.change(program);
        // Declared before the unpacker, which gets just a pointer to these bytes, so they are
        // destroyed after it.
        const Bytes b = program.bytes();
        std::unique_ptr<CDomDvUnpackedSfnts> s;
        // When the constructor throws, s stays null and the check below is skipped.
        EXPECT_EQ(errorOf([&] { s = std::make_unique<CDomDvUnpackedSfnts>(raw(b), b.size(), 0); }), c.error);
        if (s && c.check) c.check(*s);
    }
    // A directory entry whose table lies beyond the bytes is left out.
    Bytes cut = CProgram().bytes();
    // The record starts 2 bytes before the end and claims 8, so it reaches 6 bytes too far.
    // makeTable must answer null and not throw.
    CDomDvUnpackedSfnts::TableRecord outside{CDomDvUnpackedSfnts::tagValue("loca"), 0, uint32_t(cut.size() - 2), 8};
    EXPECT_FALSE(CDomDvUnpackedSfnts::makeTable(raw(cut), cut.size(), outside));
    // A collection starts at its first font.
    Bytes ttc;
    // The collection header is 12 bytes and one 4-byte offset, so the font appended next starts at
    // 16, the value written. Just the start is asked for here: the table offsets inside still
    // count from the program's own first byte.
    put32(ttc, 0, CDomDvUnpackedSfnts::tagValue("ttcf")), put32(ttc, 4, 0x10000), put32(ttc, 8, 1), put32(ttc, 12, 16);
    ttc += CProgram().bytes();
    EXPECT_EQ(CDomDvUnpackedSfnts::firstFontOffset(raw(ttc), ttc.size()), 16u);
    EXPECT_EQ(CDomDvUnpackedSfnts::firstFontOffset(raw(cut), cut.size()), 0u);
}

TEST(DomDvFontMetrics, TheMeasuresOfAProgramsTables) {
    struct Case {
        const char* name;
        std::function<void(CProgram&)> change;
        // Without figures from an OS/2, the x-height is half the em but at most yMax: at 2048
        // units 1024 against 700 gives 700, against 2000 gives 1024. The cap height is yMax
        // itself.
        int16_t avgCharWidth, xHeight, capHeight;
    };
    const Case cases[] = {
        // Advances 500, 0, 600 and two glyphs more: (500 + 600 + 2 x 600) / 4.
        {"no OS/2",
         [](CProgram& p) {
             p = CProgram(5);
             // Three long metrics for five glyphs: the last two share the advance 600. The 16
             // bytes are 3 x 4 and two bearings of 2. The glyph of advance 0 is not counted, so
             // the sum 2300 is divided by 4.
             put16(p.tables["hhea"], 34, 3);
             Bytes hmtx(16, '\0');
             put16(hmtx, 0, 500), put16(hmtx, 4, 0), put16(hmtx, 8, 600);
             p.tables["hmtx"] = hmtx;
         },
         575, 500, 800},
        {"yMax 700 at 2048 units",
         [](CProgram& p) { put16(p.tables["head"], 18, 2048), put16(p.tables["head"], 42, 700); }, 500, 700, 700},
        {"yMax 2000 at 2048 units",
         [](CProgram& p) { put16(p.tables["head"], 18, 2048), put16(p.tables["head"], 42, 2000); }, 500, 1024, 2000},
        {"OS/2 of version 1",
         [](CProgram& p) {
             // A version 1 table ends at byte 86, before the x-height and cap height that version
             // 2 adds. The average width comes from the table, the two heights still from head.
             Bytes os2(86, '\0');
             put16(os2, 0, 1), put16(os2, 2, 321);
             p.tables["OS/2"] = os2;
         },
         321, 500, 800},
        {"OS/2 of version 2",
         [](CProgram& p) {
             Bytes os2(96, '\0');
             // Offsets 86 and 88 are the x-height and cap height of version 2, which take the
             // place of the values derived from head.
             put16(os2, 0, 2), put16(os2, 2, 321), put16(os2, 86, 456), put16(os2, 88, 654);
             p.tables["OS/2"] = os2;
         },
         321, 456, 654},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProgram program;
        c.change(program);
        const Bytes b = program.bytes();
        CDomDvUnpackedSfnts s(raw(b), b.size(), 0);
        CDomDvFontCommon::FontMetrics m;
        CDomDvFontCommon::measureSfntsTables(s.getTables(), m);
        EXPECT_EQ(m.avgCharWidth, c.avgCharWidth);
        EXPECT_EQ(m.xHeight, c.xHeight);
        EXPECT_EQ(m.capHeight, c.capHeight);
    }
    // No hmtx, or a maxp that does not unpack.
    for (const char* tag : {"hmtx", "maxp"}) {
        CProgram program;
        // The hmtx is removed, or the maxp is given the version 2.0, which the format does not
        // define. Either way an error must come out.
        if (std::string(tag) == "hmtx") program.tables.erase("hmtx");
        else put32(program.tables["maxp"], 0, 0x20000);
        const Bytes b = program.bytes();
        // Unpacking and measuring run in one call, so the test holds whichever of the two refuses,
        // and with any error code.
        EXPECT_NE(errorOf([&] {
                      CDomDvUnpackedSfnts s(raw(b), b.size(), 0);
                      CDomDvFontCommon::FontMetrics m;
                      CDomDvFontCommon::measureSfntsTables(s.getTables(), m);
                  }),
                  0)
            << tag;
    }
}

class DomDvFontTables : public ::testing::Test {
protected:
    // A fresh session for each test, as gtest builds the fixture anew; counters kept with it start
    // from nothing.
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    CDomDvFontCommon::FontDescription description(const std::string& name, uint32_t style = 0) {
        CDomDvFontCommon::FontDescription d;
        CDomDvFontCommon::describe(name, d);
        // Set after describe, so the test's style replaces whatever was derived from the name.
        d.styleFlags = style;
        return d;
    }
};

TEST_F(DomDvFontTables, OS2FollowsTheStyleTheUnitsAndTheOrdering) {
    TTCmapTable cmap;
    cmap.codes = {{0x41, 1}, {0x3042, 2}};
    struct Case {
        // Style bit 1 gives weight 700 and selection 0x20, bit 2 gives selection 0x01, both
        // together 0x21, and neither 0x40, regular. The sizes are fractions of the em rounded
        // down: at 2048 units a fifth is 409, four fifths 1638 and a tenth 204.
        uint32_t style, units;
        const char* ordering;
        uint16_t weight, selection;
        int16_t subscript, superscriptOffset, strikeout, strikeoutPosition;
        // 0x20001 is Latin 1 (bit 0) with Japanese (bit 17), and 0x280001 is Latin 1 with the two
        // Korean pages (bits 19 and 21). Japan2 and the empty ordering name no pages and fall back
        // on the characters.
        uint32_t codePages;  // 0: computed from the characters
    };
    const Case cases[] = {
        {3, 1000, "", 700, 0x21, 200, 800, 100, 200, 0},
        {0, 2048, "Japan2", 400, 0x40, 409, 1638, 204, 409, 0},
        {1, 1000, "Japan1", 700, 0x20, 200, 800, 100, 200, 0x20001},
        {2, 1000, "Korea1", 400, 0x01, 200, 800, 100, 200, 0x280001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ordering);
        CDomDvFontCommon::FontDescription d = description("Abc", c.style);
        d.ordering = c.ordering;
        CDomDvFontCommon::FontMetrics m;
        m.unitsPerEm = c.units;
        // -40000 and 100000 do not fit in a signed 16-bit field, yet the table must still be made.
        // The -200 comes out as a usWinDescent of positive 200, the same at 1000 and 2048 units.
        m.box[0] = -40000, m.box[1] = -200, m.box[2] = 100000, m.box[3] = 1100;
        std::unique_ptr<TTOS2Table> os2 = CDomDvFontCommon::makeOS2Table(m, d, &cmap, nullptr);
        EXPECT_EQ(os2->version, 3);
        EXPECT_EQ(os2->usWeightClass, c.weight);
        EXPECT_EQ(os2->fsSelection, c.selection);
        EXPECT_EQ(os2->ySubscriptXSize, c.subscript);
        EXPECT_EQ(os2->ySuperscriptYOffset, c.superscriptOffset);
        EXPECT_EQ(os2->yStrikeoutSize, c.strikeout);
        EXPECT_EQ(os2->yStrikeoutPosition, c.strikeoutPosition);
        EXPECT_EQ(os2->usFirstCharIndex, 0x41);
        EXPECT_EQ(os2->usLastCharIndex, 0x3042);
        EXPECT_EQ(os2->sTypoAscender, 900);
        EXPECT_EQ(os2->usWinDescent, 200);
        uint32_t r1 = 0, r2 = 0;
        cmap.computeCodePageRanges(r1, r2);
        EXPECT_EQ(os2->ulCodePageRange1, c.codePages ? c.codePages : r1);
    }
    // The fourth argument is null in the cases above too, so that alone is not what is refused
    // here.
    EXPECT_EQ(errorOf([&] { CDomDvFontCommon::makeOS2Table({}, description("Abc"), nullptr, nullptr); }),
              KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(DomDvFontTables, TheNameAndPostTables) {
    // The six letters and the plus sign are a subset tag, which must not show in any of the names
    // checked below.
    std::unique_ptr<TTNameTable> name = CDomDvFontCommon::makeNameTable(description("ABCDEF+Abc"));
    std::map<uint16_t, std::string> mac;
    // Only the Macintosh records (platform 1) are kept, as their text has one byte per character
    // and compares directly with a plain string.
    for (const auto& r : name->records)
        if (r.platformID == 1) mac[r.nameID].assign(r.text.begin(), r.text.end());
    // Asked with count because mac[0] would insert an empty entry and make a missing record look
    // like an empty one.
    EXPECT_EQ(mac.count(0), 0u);  // no notice
    EXPECT_EQ(mac[1], "Abc");
    EXPECT_EQ(mac[2], "Regular");
    EXPECT_EQ(mac[3], "PDF Font - Abc");
    EXPECT_EQ(mac[5], "Version 1.00");
    // Counts the records of every platform, not just the Macintosh ones gathered above.
    EXPECT_EQ(name->records.size(), 12u);
    CDomDvFontCommon::FontDescription unnamed = description("Abc");
    unnamed.familyName.clear();
    EXPECT_EQ(errorOf([&] { CDomDvFontCommon::makeNameTable(unnamed); }), KPL_ERR_FONT_PROCESSING);

    // A glyph reached by the preferred A and by U+0391 is "A"; U+E000 gives
    // its uni name; glyph 17, reached by nothing, is "g17".
    TTCmapTable cmap;
    cmap.codes = {{0x41, 3}, {0x391, 3}, {0xE000, 5}};
    CDomDvFontCommon::FontDescription d = description("Abc");
    d.italicAngle = -12;
    CDomDvFontCommon::FontMetrics m;
    m.numGlyphs = 20;
    std::unique_ptr<TTPostTable> post = CDomDvFontCommon::makePostTable(root.get(), d, m, &cmap, {0x41});
    ASSERT_EQ(post->version, TTPostTable::kVersion2);
    ASSERT_EQ(post->glyphNames.size(), 20u);
    EXPECT_EQ(post->glyphNames[0]->getStringRef(), ".notdef");
    EXPECT_EQ(post->glyphNames[3]->getStringRef(), "A");
    EXPECT_EQ(post->glyphNames[5]->getStringRef(), "uniE000");
    EXPECT_EQ(post->glyphNames[17]->getStringRef(), "g17");
    // The angle is 16.16 fixed point: -12 x 65536 = -786432.
    EXPECT_EQ(post->italicAngle, -786432);
    // With this many glyphs the table falls back to version 3, which stores no glyph names.
    m.numGlyphs = 40000;
    EXPECT_EQ(CDomDvFontCommon::makePostTable(root.get(), d, m, &cmap, {})->version, TTPostTable::kVersion3);
    EXPECT_EQ(errorOf([&] { CDomDvFontCommon::newPostTable(root.get(), 4, d); }), KPL_ERR_UNDEFINED);
}

TEST_F(DomDvFontTables, TheDomFontCarriesItsKindEmbeddingAndCidMap) {
    const Bytes program = CProgram().bytes();
    // Each call makes a new stream over the same bytes, so no font starts reading where an earlier
    // one stopped.
    auto stream = [&] {
        return dynamicCast<IRAInputStream>(
            IInputStream::createFromMemory(root.get(), program.data(), int32_t(program.size()), true, false));
    };
    CKPLVector<uint16_t> cids;
    cids.push_back(0), cids.push_back(1);
    struct Case {
        uint32_t fontType;
        const char* ordering;
        bool withCids;
        // The value given to the environment variable while the font is made, or null to leave the
        // variable unset.
        const char* noMap;
        int32_t kind;
        bool map;
    };
    const Case cases[] = {
        {42, "Japan1", false, nullptr, 3, false},  // a simple font never gets a map
        {11, "Japan1", true, nullptr, 5, true},
        {11, "Japan1", true, "1", 5, false},
        {11, "", true, nullptr, 5, false},
        // Identity keeps its map, as the device's CID fonts always have.
        {11, "Identity", true, "1", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fontType) + c.ordering + (c.noMap ? " without maps" : ""));
        if (c.noMap) setenv("ORVO_DONT_GENERATE_OTF_CIDMAP", c.noMap, 1);
        CDomDvFontCommon::FontDescription d = description("Abc");
        d.fontType = c.fontType;
        d.ordering = c.ordering;
        d.isEmbedded = false;
        shared_ptr<IDOMFontOpenType> font =
            CDomDvFontCommon::createDOMFont(root.get(), stream(), d, nullptr, c.withCids ? cids : CKPLVector<uint16_t>());
        // Cleared before the assertions: a failed ASSERT_TRUE returns from the test at once and
        // would leave the variable set for later tests.
        unsetenv("ORVO_DONT_GENERATE_OTF_CIDMAP");
        ASSERT_TRUE(font);
        EXPECT_EQ(font->getDocumentFontKind(), c.kind);
        EXPECT_FALSE(font->isEmbedded());
        EXPECT_EQ(bool(font->getCIDMap()), c.map);
    }
    CDomDvFontCommon::FontDescription type3 = description("Abc");
    type3.fontType = 3;
    EXPECT_EQ(errorOf([&] { CDomDvFontCommon::createDOMFont(root.get(), stream(), type3, nullptr, cids); }),
              KPL_ERR_FONT_PROCESSING);
}

// DejaVu Sans standing in as a substitute of the Japan1 ordering whose CIDs
// 1 to n are its glyphs from `first` on.
TulnOrvo::CDomDvTrueTypeSource japan1Substitute(const std::string& program, uint16_t first, uint16_t n) {
    TulnOrvo::CDomDvTrueTypeSource s;
    // Points into the caller's string, which must therefore outlive the source returned.
    s.sfnt = reinterpret_cast<const uint8_t*>(program.data());
    s.size = program.size();
    s.fontName = "Substitute";
    s.embedded = false;
    s.ordering = "Japan1";
    // CID 0 stays with glyph 0. With first 36 and n 3 the map is 0, 36, 37, 38.
    s.cidToGlyph.push_back(0);
    for (uint16_t i = 0; i < n; ++i) s.cidToGlyph.push_back(uint16_t(first + i));
    return s;
}

TEST_F(DomDvFontTables, TheCompactedFontCacheKeepsTenFontsAndServesThreads) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    const std::string program(std::istreambuf_iterator<char>(in), {});
    // The test needs this font installed; a file that could not be opened reads as empty and stops
    // the test here.
    ASSERT_FALSE(program.empty());
    const shared_ptr<ISession> session(root);
    shared_ptr<TulnOrvo::CDomDvSubstituteCaches> caches = TulnOrvo::CDomDvSubstituteCaches::of(root.get());
    // Eleven substitutes of different glyphs: the first is gone when the eleventh comes.
    for (uint16_t i = 0; i <= 10; ++i) TulnOrvo::buildType11Font(session, japan1Substitute(program, uint16_t(36 + i), 3));
    // The eleven glyph ranges overlap but no two are equal, so each one had to be compacted.
    EXPECT_EQ(caches->compactions, 11u);
    // 46 is the first glyph of the latest substitute, still among the ten kept, so this is a hit.
    // 36 belongs to the oldest, which has been dropped, so the next call compacts a twelfth time.
    TulnOrvo::buildType11Font(session, japan1Substitute(program, 46, 3));
    EXPECT_EQ(caches->compactedHits, 1u);
    const TulnOrvo::CDomDvTrueTypeFont again = TulnOrvo::buildType11Font(session, japan1Substitute(program, 36, 3));
    EXPECT_EQ(caches->compactions, 12u);
    // The compacted font: notdef and the three glyphs, CIDs 1 to 3 at 1 to 3.
    EXPECT_EQ(again.cidToGlyph, (std::vector<uint16_t>{0, 1, 2, 3}));

    // Threads building the same substitutes share the cache and its streams.
    std::vector<std::thread> threads;
    // One slot per thread, all allocated before the threads start, so no two threads write to the
    // same element. A slot left at 0 marks a thread whose build failed.
    std::vector<uint16_t> counts(8, 0);
    // The index is captured by value because the loop goes on changing it. t % 2 makes four
    // threads ask for the glyphs from 60 and four for those from 61, so equal requests meet in the
    // cache.
    for (size_t t = 0; t < counts.size(); ++t)
        threads.emplace_back([&, t] {
            // An exception that leaves a thread's function ends the whole process, so the error is
            // swallowed here and shows as a count of 0.
            try {
                const TulnOrvo::CDomDvTrueTypeFont f =
                    TulnOrvo::buildType11Font(session, japan1Substitute(program, uint16_t(60 + t % 2), 3));
                counts[t] = uint16_t(f.cidToGlyph.size());
            } catch (const IKPLError&) {
            }
        });
    // All threads must be joined before counts is read: the joins make their writes visible here.
    for (std::thread& t : threads) t.join();
    // Each map has 4 entries, .notdef and the three glyphs.
    EXPECT_EQ(counts, std::vector<uint16_t>(8, 4));
}

}  // namespace
