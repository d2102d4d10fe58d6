// The CFF font model: DICT and INDEX objects, reading, writing, editing,
// charstrings, and round trips of real fonts checked against FreeType.
#include <cmath>
#include <cstring>

#include "cfftesthelpers.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"

namespace KPL::test {
namespace {

using namespace TulnOrvo;
using samples::CharString;
using samples::makeTestCFF;

// Each byte takes two digits and a space, which with the terminating null fills the four-character
// buffer exactly. The last space is removed, so expected strings are written without a trailing
// one, and an empty vector gives an empty string.
std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    char t[4];
    for (uint8_t v : b) std::snprintf(t, sizeof t, "%02x ", v), s += t;
    if (!s.empty()) s.pop_back();
    return s;
}

// Glyphs without a name do not appear in the result, so it can be shorter than the glyph count.
// The truncated charset tests rely on this.
std::vector<std::string> glyphNamesOf(const CCFFFont& f) {
    std::vector<std::string> out;
    for (const auto& n : f.getGlyphNames()) out.emplace_back(n->getStringRef());
    return out;
}

// The value -12345 survives when the DICT has no such key. An expectation of 0 therefore tells a
// stored zero from a missing entry, which matters for the placeholder checks further down.
double numberIn(const CCFFDict* dict, const char* key) {
    double v = -12345;
    if (shared_ptr<IPDFObject> o = dict->get(key)) o->getDouble(v);
    return v;
}

// --- DICT and INDEX -------------------------------------------------------------------

TEST(CFFDict, IntegersTakeTheShortestForm) {
    // The pairs sit on the edges of the DICT integer forms. One byte holds -107 to 107 as value +
    // 139, so 107 is 246 or f6. Two bytes reach 1131 either way: 1131 - 108 = 1023 = 3 * 256 +
    // 255, giving fa ff. Then 1c carries 16 bits and 1d carries 32.
    const struct {
        int32_t value;
        const char* bytes;
    } cases[] = {{0, "8b"},           {107, "f6"},          {-107, "20"},           {108, "f7 00"},
                 {1131, "fa ff"},     {-108, "fb 00"},      {-1131, "fe ff"},       {1132, "1c 04 6c"},
                 {-32768, "1c 80 00"}, {32767, "1c 7f ff"}, {32768, "1d 00 00 80 00"}, {-32769, "1d ff ff 7f ff"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        CCFFDict::appendInteger(c.value, out);
        EXPECT_EQ(hex(out), c.bytes) << c.value;
    }
}

// After the 1e prefix the number is a row of nibbles: a is the decimal point, b is E, c is E-, e
// is the minus sign and f ends the number. 100.25 becomes 1.002500E2, or 1a 00 25 00 b2 ff. A
// second f fills the last byte when the nibble count would be odd.
TEST(CFFDict, RealsAreWrittenWithSevenSignificantDigits) {
    const struct {
        double value;
        const char* bytes;
    } cases[] = {{0.5, "1e 5a 00 00 00 c1 ff"},    {1.0, "1e 1a 00 00 00 b0 0f"},
                 {-0.5, "1e e5 a0 00 00 0c 1f"},   {0.001, "1e 1a 00 00 00 c3 ff"},
                 {100.25, "1e 1a 00 25 00 b2 ff"}, {-1.0, "1e e1 a0 00 00 0b 00 ff"},
                 {1e-10, "1e 1a 00 00 00 c1 0f"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        CCFFDict::appendReal(c.value, out);
        EXPECT_EQ(hex(out), c.bytes) << c.value;
    }
    std::vector<uint8_t> out;
    // Infinity has no digits to put into nibbles, so the encoder must raise an error instead of
    // writing something.
    EXPECT_EQ(errorCode([&] { CCFFDict::appendReal(INFINITY, out); }), KPL_ERR_UNDEFINED);
}

TEST(CFFDict, ParsingOperandsAndOperators) {
    CCFFFont font(fontFactory());
    // The DICT sits behind a unique_ptr so that the lambda can hand it back, and it refers to the
    // font declared above, which has to outlive it. That font is never initialised here, so
    // parsing must not depend on that.
    const auto parsed = [&](const Bytes& bytes) {
        auto dict = std::make_unique<CCFFDict>(&font);
        dict->parse(bytes.data(), uint32_t(bytes.size()));
        return dict;
    };
    // Reals from their nibbles: 1.5, -2 and the empty number.
    auto d = parsed({0x1e, 0x1a, 0x5f, 0x0c, 0x09, 0x1e, 0xe2, 0xff, 0x0c, 0x0a, 0x1e, 0xff, 0x0c, 0x0b});
    // The byte 0c is the escape for two-byte operators: 0c 09, 0c 0a and 0c 0b name the three keys
    // read here. A number with no digits before its f nibble counts as 0 and is not an error.
    EXPECT_EQ(numberIn(d.get(), "BlueScale"), 1.5);
    EXPECT_EQ(numberIn(d.get(), "BlueShift"), -2);
    EXPECT_EQ(numberIn(d.get(), "BlueFuzz"), 0);
    // FontBBox without operands: an empty array, neither sized nor written.
    d = parsed({0x05});
    shared_ptr<IPDFObject> box = d->get("FontBBox");
    ASSERT_TRUE(box);
    EXPECT_EQ(dynamic_cast<IPDFArray*>(box.get())->getSize(), 0u);
    EXPECT_EQ(d->getEncodedSize(), 0u);
    // An operator outside the table drops its operands.
    d = parsed({0x8c, 0x8d, 0x0c, 0x16, 0x8b, 0x0c, 0x05});
    // The operands 1 and 2 stand before the unknown operator 0c 16. If they stayed on the stack,
    // PaintType would receive three operands instead of the single 0 that follows.
    EXPECT_FALSE(d->has("SyntheticBase"));
    EXPECT_EQ(numberIn(d.get(), "PaintType"), 0);
    // Reserved bytes are passed over.
    d = parsed({0x16, 0x1f, 0xff, 0x8c, 0x0d});
    // The bytes 16, 1f and ff have no meaning in a DICT. Skipping them leaves 8c, which is 140 -
    // 139 = 1, as the operand of UniqueID.
    EXPECT_EQ(numberIn(d.get(), "UniqueID"), 1);
    // Operand counts and cut-off data.
    EXPECT_EQ(errorCode([&] { parsed({0x8b, 0x8b, 0x11}); }), KPL_ERR_UNDEFINED);
    // A missing operand is reported as a font processing error, while a surplus one, as on the
    // line before, gives the undefined error. Callers that look at the code can tell the two
    // apart.
    EXPECT_EQ(errorCode([&] { parsed({0x11}); }), KPL_ERR_FONT_PROCESSING);
    // From here each input ends inside a token: 1c needs two more bytes, 1d needs four, a real
    // needs its closing f nibble, and the escape 0c needs a second operator byte. The parser has
    // to check the remaining length before it reads each of them.
    EXPECT_EQ(errorCode([&] { parsed({0x1c, 0x01}); }), KPL_ERR_FONT_PROCESSING);
    EXPECT_EQ(errorCode([&] { parsed({0x1d, 0, 0, 1}); }), KPL_ERR_FONT_PROCESSING);
    EXPECT_EQ(errorCode([&] { parsed({0x1e, 0x12, 0x34}); }), KPL_ERR_FONT_PROCESSING);
    EXPECT_EQ(errorCode([&] { parsed({0x8b, 0x0c}); }), KPL_ERR_FONT_PROCESSING);
    // A value of no DICT type is refused when encoded.
    CCFFDict dict(&font);
    // Setting the value succeeds, because the type is checked only when the entry is measured or
    // encoded. A wrong type therefore shows up at that point and not at the call that stored it.
    dict.setValue("Notice", IPDFDictionary::create(fontFactory(), 1));
    CWarnings warnings;
    EXPECT_EQ(errorCode([&] { dict.getEncodedSize(); }), KPL_ERR_UNDEFINED);
    EXPECT_TRUE(warnings.has("Unsupported value type for CFF encoding!"));
}

TEST(CFFDict, StringsAreRegisteredAsSIDs) {
    CCFFFont font(fontFactory());
    font.initEmpty("T");
    CCFFDict* top = font.getTopDict();
    // A string object and a name object are both accepted as text values and both end up as string
    // numbers (SIDs) in the encoded DICT.
    top->setValue("Notice", IPDFString::create("A notice", false, false));
    top->setValue("Weight", IPDFName::create(fontFactory(), "Bold"));  // a standard string
    EXPECT_EQ(font.getNumStrings(), 1u);  // "T" is in the Name INDEX only, "Bold" is standard
    std::vector<uint8_t> enc;
    // SIDs 0 to 390 are the standard strings, so the first string of the font's own gets 391. As
    // an operand that is 391 - 108 = 283 = 256 + 27, hence f8 1b, followed by the operator 01 for
    // Notice.
    top->encode(enc);
    // Entries in table order: Notice (SID 391), Weight (SID 384).
    EXPECT_EQ(hex(enc).substr(0, 9), "f8 1b 01 ");
    // Weight is checked in the same way: 384 - 108 = 276 = 256 + 20, so f8 14, followed by
    // operator 04.
    EXPECT_NE(hex(enc).find("f8 14 04"), std::string::npos);
}

TEST(CFFIndex, SizesParsingAndBounds) {
    CCFFFont font(fontFactory());
    CCFFIndex empty(&font);
    // An INDEX without elements is just its two-byte count. The offset size and the offsets are
    // left out.
    EXPECT_EQ(empty.getEncodedSize(), 2u);
    CCFFIndex one(&font);
    one.appendBytes(std::string(255, 'x'));
    // Offsets start at 1, so 255 bytes of data end at offset 256, which no longer fits one byte.
    // The total is 2 for the count, 1 for the offset size, 2 * 2 for the offsets and 255 for the
    // data, or 262.
    EXPECT_EQ(one.getEncodedSize(), 2u * 2 + 255 + 3);  // offSize 2 for the last offset 256
    EXPECT_EQ(errorCode([&] { one.get(1); }), KPL_ERR_UNDEFINED);
    // Setting replaces an existing element and does not extend the INDEX. With one element,
    // position 1 is already outside, and growing goes through the append methods.
    EXPECT_EQ(errorCode([&] { one.set(1, IPDFString::create("a", false, false)); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { one.append(IPDFInteger::create(1)); }), KPL_ERR_BAD_ARGUMENTS);

    // The INDEX itself is dropped after parsing. Only its count and the number of bytes it took up
    // are returned, and the latter tells a reader where the next structure starts.
    const auto parse = [&](const Bytes& b, uint32_t& used) {
        CCFFIndex index(&font);
        index.parse(b.data(), uint32_t(b.size()), used);
        return index.getCount();
    };
    uint32_t used = 0;
    EXPECT_EQ(parse({0, 0, 0xAA}, used), 0u);
    // The trailing AA lies behind the empty INDEX and must not be counted as part of it.
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(parse({0, 2, 1, 1, 2, 2, 'a'}, used), 2u);  // an empty second element
    // Two bytes of count, one of offset size, three offsets (1, 2, 2) and one data byte make 7.
    // Equal neighbouring offsets describe an element of length zero.
    EXPECT_EQ(used, 7u);
    // The first offset need not be 1.
    EXPECT_EQ(parse({0, 1, 1, 2, 3, 'x', 'y'}, used), 1u);
    // Each entry breaks one rule of the layout: a complete header, an offset size from 1 to 4,
    // offsets that start at 1 or above and do not fall, and data inside the buffer. The last entry
    // uses 32-bit offsets of FFFFFFFF, where adding to an offset in 32 bits would wrap and could
    // slip past a bounds check.
    const struct {
        Bytes bytes;
        const char* why;
    } bad[] = {{{0}, "one byte"},
               {{0, 1}, "no offSize"},
               {{0, 1, 5, 1, 2, 'a'}, "offSize 5"},
               {{0, 1, 1, 1}, "offsets past the data"},
               {{0, 1, 1, 1, 3, 'a'}, "element past the data"},
               {{0, 2, 1, 1, 3, 2, 'a', 'b'}, "decreasing offsets"},
               {{0, 1, 1, 0, 1}, "offset 0"},
               {{0, 1, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "huge offsets"}};
    for (const auto& c : bad) EXPECT_EQ(errorCode([&] { parse(c.bytes, used); }), KPL_ERR_FONT_PROCESSING) << c.why;
}

// --- Reading ------------------------------------------------------------------------

RawCff threeGlyphs() {
    RawCff raw;
    // The byte 0e is endchar, the shortest complete glyph program. These glyphs have no outline,
    // so the tests built on this font depend on its tables alone.
    raw.charStrings = {"\x0e", "\x0e", "\x0e"};
    return raw;
}

TEST(CFFRead, NameAndTopDictIndexes) {
    RawCff raw = threeGlyphs();
    raw.names = {"One", "Two"};
    // A font set with two names is refused, because the model holds a single font.
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_UNDEFINED);
    raw.names = {"One"};
    auto font = readCFF(raw.build());
    EXPECT_TRUE(font->isInitialised());
    EXPECT_EQ(CCFFFont::getObjectBytes(font->getFontName()), "One");
    // An empty Top DICT element.
    Bytes empty = {1, 0, 4, 4};
    // The four header bytes are followed by the Name, Top DICT, String and Global Subr INDEXes, in
    // the order the format fixes. The Top DICT INDEX has one element of length zero, so it is
    // present but has no entries.
    for (const Bytes& part : {rawIndex({"N"}), rawIndex({""}), rawIndex({}), rawIndex({})})
        empty.insert(empty.end(), part.begin(), part.end());
    EXPECT_EQ(errorCode([&] { readCFF(empty); }), KPL_ERR_UNDEFINED);
    // Headers that do not fit.
    EXPECT_EQ(errorCode([&] { readCFF({1, 0, 4}); }), KPL_ERR_FONT_PROCESSING);
    // The third header byte is the header size. A value of 200 puts the Name INDEX far behind the
    // six bytes given.
    EXPECT_EQ(errorCode([&] { readCFF({1, 0, 200, 4, 0, 0}); }), KPL_ERR_FONT_PROCESSING);
    // The fourth header byte is an offset size and must lie between 1 and 4, so 7 is refused.
    EXPECT_EQ(errorCode([&] { readCFF({1, 0, 4, 7, 0, 0}); }), KPL_ERR_FONT_PROCESSING);
    EXPECT_EQ(readCFF(raw.build())->getNumGlyphs(), 3);
}

TEST(CFFRead, PredefinedCharsets) {
    RawCff raw = threeGlyphs();
    // With no charset set in the builder, the reader falls back to the predefined charset 0, where
    // the glyph index equals the SID.
    EXPECT_EQ(glyphNamesOf(*readCFF(raw.build())), (std::vector<std::string>{".notdef", "space", "exclam"}));
    // Charsets 1 and 2 are the predefined expert sets. Glyph 2 differs in all three sets, which
    // makes it the glyph that shows which table was used.
    raw.charsetValue = 1;
    EXPECT_EQ(glyphNamesOf(*readCFF(raw.build())), (std::vector<std::string>{".notdef", "space", "exclamsmall"}));
    raw.charsetValue = 2;
    EXPECT_EQ(glyphNamesOf(*readCFF(raw.build()))[2], "dollaroldstyle");
    raw.charsetValue = -1;
    // Charset 0 names the SIDs 0 to 228, enough for 229 glyphs. With 230 the last glyph has no
    // name and the font is refused, while 229 just fits and ends with zcaron.
    raw.charStrings.assign(230, "\x0e");
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
    raw.charStrings.assign(229, "\x0e");
    EXPECT_EQ(glyphNamesOf(*readCFF(raw.build())).back(), "zcaron");
}

TEST(CFFRead, CustomCharsetsAndTheirFaults) {
    RawCff raw = threeGlyphs();
    // The values 0 to 2 select predefined charsets, so a larger one is needed for the table in
    // charset to be used.
    raw.charsetValue = 100;
    // Glyph 0 is .notdef by definition and is not listed, so three glyphs need two SIDs.
    raw.charset = {0, 0, 34, 0, 35};  // format 0: A, B
    EXPECT_EQ(glyphNamesOf(*readCFF(raw.build())), (std::vector<std::string>{".notdef", "A", "B"}));
    {
        RawCff last = raw;
        // The short table has to be the last thing in the data. Otherwise the bytes of a following
        // section would be taken for the missing SID and the cut would go unnoticed.
        last.tablesAtEnd = true;
        last.charset = {0, 0, 34};  // one SID short at the end of the data
        EXPECT_EQ(errorCode([&] { readCFF(last.build()); }), KPL_ERR_FONT_PROCESSING);
    }
    {
        // Format 1 covering one glyph of two, at the end of the data: warned,
        // the rest unnamed.
        RawCff last = raw;
        last.tablesAtEnd = true;
        // The range starts at SID 34 and has 0 further glyphs, so it names glyph 1 only. Unlike
        // the short format 0 table above, an incomplete range table is tolerated and glyph 2 stays
        // without a name.
        last.charset = {1, 0, 34, 0};
        CWarnings warnings;
        EXPECT_EQ(glyphNamesOf(*readCFF(last.build())), (std::vector<std::string>{".notdef", "A"}));
        EXPECT_TRUE(warnings.has("Format 1 CharSet incomplete!"));
        // A format 2 range takes four bytes, a first SID and a 16-bit count, and only two are
        // left. Glyphs 1 and 2 both remain unnamed and the list holds .notdef alone.
        last.charset = {2, 0, 34};  // no whole range: nothing read
        EXPECT_EQ(glyphNamesOf(*readCFF(last.build())), (std::vector<std::string>{".notdef"}));
        EXPECT_TRUE(warnings.has("Format 2 CharSet incomplete!"));
    }
    // A count of 2 after the first SID means A, B and C, but only two glyphs follow .notdef.
    // Format 1 gets no tolerance here, whereas format 2 is allowed one glyph too many in the next
    // block.
    raw.charset = {1, 0, 34, 2};  // three glyphs for two
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
    {
        // Format 2 one glyph too long: cut to fit, with two warnings.
        raw.charset = {2, 0, 34, 0, 2};
        CWarnings warnings;
        EXPECT_EQ(glyphNamesOf(*readCFF(raw.build())), (std::vector<std::string>{".notdef", "A", "B"}));
        EXPECT_TRUE(warnings.has("Badly formatted format 2 charsets!"));
        EXPECT_TRUE(warnings.has("Attempting to continue."));
    }
    // A count of 3 covers four glyphs where two are needed. Being two over is beyond the tolerance
    // of one.
    raw.charset = {2, 0, 34, 0, 3};
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
    raw.charset = {3, 0, 34};
    CWarnings warnings;
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
    EXPECT_TRUE(warnings.has("Unknown charsets!"));
    // 0x0187 is 391, the first SID that must come from the font's own String INDEX, and that INDEX
    // is empty here.
    raw.charset = {0, 0x01, 0x87, 0, 34};  // SID 391 without a String INDEX entry
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_UNDEFINED);
}

TEST(CFFRead, DuplicateGlyphNamesAreNumbered) {
    RawCff raw;
    raw.charStrings.assign(4, "\x0e");
    raw.charsetValue = 100;
    raw.charset = {0, 0, 66, 0, 66, 0, 66};  // a a a
    // The first glyph keeps its name and later ones get a number appended, counting from 0, so
    // that each glyph can be found by a name of its own.
    EXPECT_EQ(glyphNamesOf(*readCFF(raw.build())), (std::vector<std::string>{".notdef", "a", "a0", "a1"}));
    raw.charStrings.assign(5, "\x0e");
    raw.strings = {"a0"};
    // SID 391 is the string a0, so the font really has a glyph of that name, and it comes after
    // the second a. The numbering must skip it even though it appears later: the duplicates become
    // a1 and a2, and a0 keeps its name.
    raw.charset = {0, 0, 66, 0, 66, 0x01, 0x87, 0, 66};  // a a a0 a
    EXPECT_EQ(glyphNamesOf(*readCFF(raw.build())), (std::vector<std::string>{".notdef", "a", "a1", "a0", "a2"}));
    // Long names are numbered as well.
    const std::string longName(60, 'q');
    raw.strings = {longName};
    raw.charStrings.assign(3, "\x0e");
    // Both glyphs use SID 391, the 60-character name. The number must be added to the full name
    // without cutting it off.
    raw.charset = {0, 0x01, 0x87, 0x01, 0x87};
    EXPECT_EQ(glyphNamesOf(*readCFF(raw.build()))[2], longName + "0");
}

TEST(CFFRead, EncodingsAreKeptByteForByte) {
    RawCff raw = threeGlyphs();
    raw.encodingValue = 100;
    // The high bit of the format byte announces supplements. Two codes, 41 and 42, go to glyphs 1
    // and 2, and one supplement maps code 61 to SID 34.
    raw.encoding = {0x80, 2, 0x41, 0x42, 1, 0x61, 0, 34};  // format 0 with one supplement
    auto font = readCFF(raw.build());
    EXPECT_EQ(font->getEncodingBytes(), raw.encoding);
    // The offset read from the file would be stale after any edit, so the model keeps 0 in its
    // place until the font is written.
    EXPECT_EQ(numberIn(font->getTopDict(), "Encoding"), 0);
    RawCff last = raw;
    last.tablesAtEnd = true;
    last.encoding = {0x80, 2, 0x41, 0x42, 1, 0x61};  // supplement cut short by the end of the data
    EXPECT_EQ(errorCode([&] { readCFF(last.build()); }), KPL_ERR_FONT_PROCESSING);
    last.encoding = {0x80, 2, 0x41, 0x42};  // no supplement count
    EXPECT_EQ(errorCode([&] { readCFF(last.build()); }), KPL_ERR_FONT_PROCESSING);
    // Without its high bit the format must be 0 or 1, so 2 is refused.
    raw.encoding = {0x02, 1};
    CWarnings warnings;
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
    EXPECT_TRUE(warnings.has("Encoding format out of range!"));
    // The value 1 selects a predefined encoding. There is no table to keep, so the byte vector is
    // empty and the Top DICT holds the value itself, not a placeholder.
    raw.encodingValue = 1;
    font = readCFF(raw.build());
    EXPECT_TRUE(font->getEncodingBytes().empty());
    EXPECT_EQ(numberIn(font->getTopDict(), "Encoding"), 1);
    // An encoding set by a builder is written as given.
    const std::vector<uint8_t> ranges = {0x81, 1, 0x41, 1, 2, 0x20, 0, 1, 0x61, 0, 34};
    font->setEncodingBytes(ranges);
    EXPECT_EQ(readCFF(writeCFF(*font))->getEncodingBytes(), ranges);
    // The setter checks the table before it is stored. The first one announces three codes but
    // brings one, and the second has an unknown format.
    EXPECT_EQ(errorCode([&] { font->setEncodingBytes({0, 3, 1}); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { font->setEncodingBytes({2, 0}); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST(CFFRead, StringsAndGlobalSubrs) {
    RawCff raw = threeGlyphs();
    raw.strings = {"first", "second", "first"};
    auto font = readCFF(raw.build());
    std::string s;
    EXPECT_TRUE(font->getStringForSID(391, s) && s == "first");
    EXPECT_TRUE(font->getStringForSID(393, s) && s == "first");
    // The reverse lookup keeps one SID per text. A repeated string overwrites the earlier number,
    // although 391 and 393 both still resolve to the same text.
    EXPECT_EQ(font->getSIDForBytes("first"), 393);  // the later SID
    EXPECT_EQ(font->getSIDForBytes("second"), 392);
    EXPECT_EQ(font->getSIDForBytes("space"), 1);
    {
        CWarnings warnings;
        EXPECT_EQ(errorCode([&] { font->getNameForSID(394); }), KPL_ERR_UNDEFINED);
        EXPECT_TRUE(warnings.has("No STRINGS index entry for non-standard SID!"));
    }
    // One element is announced with an offset size of 9. Damage here is not fatal: the reader
    // warns, goes on with no global subrs, and the glyphs are still available.
    raw.globalSubrBytes = {0, 1, 9};  // a bad INDEX
    CWarnings warnings;
    font = readCFF(raw.build());
    EXPECT_TRUE(warnings.has("bad/non-existant global subrs index"));
    EXPECT_EQ(font->getNumGlobalSubrs(), 0u);
    EXPECT_EQ(font->getNumGlyphs(), 3);
}

TEST(CFFRead, PrivateDictAndLocalSubrs) {
    RawCff raw = threeGlyphs();
    // Operator 20 is defaultWidthX and operator 6 is BlueValues.
    raw.privateEntries = RawDict().num(500).op(20).num(-10).num(0).op(6).bytes;
    raw.localSubrs = {"\x0b", "\x8b\x0b"};
    auto font = readCFF(raw.build());
    EXPECT_EQ(font->getDefaultWidthX(0), 500);
    EXPECT_EQ(font->getNumLocalSubrs(0), 2u);
    EXPECT_EQ(font->getLocalSubr(1, 0), "\x8b\x0b");
    // As with the encoding, the file's offset is not kept. The writer works out the real value,
    // because it depends on the encoded size of this DICT.
    EXPECT_EQ(numberIn(font->getPrivateDict(0), "Subrs"), 0);  // the placeholder
    // A name-keyed font has one Private DICT, at index 0, so index 1 is a bad argument.
    EXPECT_EQ(errorCode([&] { font->getNumLocalSubrs(1); }), KPL_ERR_BAD_ARGUMENTS);

    // Offsets and sizes pointing outside the data.
    const struct {
        // Operator 18 takes the size and then the offset of the Private DICT. The three entries
        // give a negative size, an offset far beyond the data, and only one of the two operands.
        Bytes top;
        const char* why;
    } bad[] = {{RawDict().num(-5).num(0).op(18).bytes, "negative Private size"},
               {RawDict().num(10).off(0x7FFFFFF0).op(18).bytes, "Private past the end"},
               {RawDict().num(1).op(18).bytes, "one Private operand"}};
    for (const auto& c : bad) {
        RawCff r = threeGlyphs();
        r.topTail = c.top;
        EXPECT_EQ(errorCode([&] { readCFF(r.build()); }), KPL_ERR_FONT_PROCESSING) << c.why;
    }
    RawCff offsets = threeGlyphs();
    // Operator 17 holds the CharStrings offset. It is tried before the start of the data and
    // behind its end. The later case with two operands fails with the undefined error, as in the
    // DICT tests.
    offsets.topTail = RawDict().num(-1).op(17).bytes;
    EXPECT_EQ(errorCode([&] { readCFF(offsets.build()); }), KPL_ERR_FONT_PROCESSING);
    offsets.topTail = RawDict().off(0x10000).op(17).bytes;
    EXPECT_EQ(errorCode([&] { readCFF(offsets.build()); }), KPL_ERR_FONT_PROCESSING);
    offsets.topTail = RawDict().num(1).num(2).op(17).bytes;
    EXPECT_EQ(errorCode([&] { readCFF(offsets.build()); }), KPL_ERR_UNDEFINED);
    RawCff subrsOutside = threeGlyphs();
    // Operator 19 is Subrs, counted from the start of the Private DICT and not from the start of
    // the font. Going back 1000 bytes ends up before the data.
    subrsOutside.privateEntries = RawDict().num(-1000).op(19).bytes;
    EXPECT_EQ(errorCode([&] { readCFF(subrsOutside.build()); }), KPL_ERR_FONT_PROCESSING);
}

// Builds a CID-keyed font in which CID equals glyph index and glyph g uses font DICT g % fds. It
// needs at least two glyphs, because glyphs - 2 is unsigned and would wrap, and at least one font
// DICT for the remainder.
RawCff cidFont(uint32_t glyphs, uint32_t fds) {
    RawCff raw;
    raw.cid = true;
    raw.strings = {"Adobe", "Identity"};
    // Operator 12 30 is ROS: registry and ordering as SIDs, then the supplement. SIDs 391 and 392
    // are the two strings set on the line above, so strings a test adds must come after them.
    raw.topEntries = RawDict().num(391).num(392).num(0).op2(30).bytes;
    raw.charStrings.assign(glyphs, "\x0e");
    raw.charsetValue = 100;
    // One format 2 range starts at CID 1 and has glyphs - 2 further ones. For 6 glyphs the count
    // is 4, covering CIDs 1 to 5 for glyphs 1 to 5.
    raw.charset = {2, 0, 1, uint8_t((glyphs - 2) >> 8), uint8_t(glyphs - 2)};
    raw.fdSelect = {0};
    for (uint32_t g = 0; g < glyphs; ++g) raw.fdSelect.push_back(uint8_t(g % fds));
    for (uint32_t i = 0; i < fds; ++i) {
        raw.fontDicts.push_back({});
        // Each font DICT gets its own default width, 0, 100, 200 and so on, so a test can tell
        // from the width which one it is looking at.
        raw.fontPrivates.push_back(RawDict().num(int32_t(100 * i)).op(20).bytes);
    }
    return raw;
}

TEST(CFFRead, CIDKeyedFonts) {
    RawCff raw = cidFont(6, 3);
    raw.fontSubrs = {{}, {"\x0b"}, {}};
    auto font = readCFF(raw.build());
    ASSERT_TRUE(font->isCIDFont());
    EXPECT_EQ(font->getNumFontDicts(), 3u);
    EXPECT_EQ(font->getRegistry(), "Adobe");
    EXPECT_EQ(font->getOrdering(), "Identity");
    EXPECT_EQ(font->getSupplement(), 0);
    EXPECT_EQ(font->getDefaultWidthX(2), 200);
    EXPECT_EQ(font->getNumLocalSubrs(1), 1u);
    EXPECT_EQ(font->getNumLocalSubrs(0), 0u);
    std::vector<uint8_t> cs;
    uint16_t cid = 0;
    uint8_t fd = 0;
    // Glyph 5 of 6 with three font DICTs gives 5 % 3 = 2, and its CID is the glyph index.
    font->getGlyphDetails(5, cs, cid, fd);
    EXPECT_EQ(cid, 5);
    EXPECT_EQ(fd, 2);
    std::map<uint16_t, uint16_t> map;
    font->getCIDToGlyphMap(map);
    EXPECT_EQ(map.size(), 6u);

    // FDSelect format 3 whose first range starts above glyph 0.
    raw = cidFont(6, 3);
    // Two ranges follow the format byte: font DICT 2 from glyph 2 and font DICT 1 from glyph 4,
    // with 6 as the closing sentinel. Glyphs 0 and 1 lie in no range and fall back to font DICT 0.
    raw.fdSelect = {3, 0, 2, 0, 2, 2, 0, 4, 1, 0, 6};
    font = readCFF(raw.build());
    for (uint16_t g = 0; g < 6; ++g) {
        font->getGlyphDetails(g, cs, cid, fd);
        EXPECT_EQ(fd, g < 2 ? 0 : g < 4 ? 2 : 1) << g;
    }
    // The sentinel 9 would assign glyphs 0 to 8 in a font of 6. This is caught by the checked
    // vector access, hence the different error code.
    raw.fdSelect = {3, 0, 1, 0, 0, 1, 0, 9};  // a range past the glyph count
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_VECTOR_ACCESS);
    RawCff last = raw;
    last.tablesAtEnd = true;
    last.fdSelect = {3, 0, 2, 0, 0, 1, 0, 3};  // the second range past the data
    EXPECT_EQ(errorCode([&] { readCFF(last.build()); }), KPL_ERR_FONT_PROCESSING);
    last.fdSelect = {0, 0, 0};  // format 0 short of glyphs
    EXPECT_EQ(errorCode([&] { readCFF(last.build()); }), KPL_ERR_FONT_PROCESSING);
    // The reader accepts the FDSelect formats 0 and 3. Anything else ends reading, because glyphs
    // could not be matched to their Private DICTs.
    raw.fdSelect = {1, 0};
    CWarnings warnings;
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
    EXPECT_TRUE(warnings.has("Unknown FDSelect format!"));
    // A predefined charset in a CID-keyed font.
    raw = cidFont(6, 1);
    // The predefined charsets list names and not CIDs, so they make no sense in a CID-keyed font.
    raw.charsetValue = 0;
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
    // A ROS that is not Registry, Ordering and Supplement.
    raw = cidFont(6, 1);
    // The supplement is missing, which leaves ROS with two operands instead of three.
    raw.topTail = RawDict().num(391).num(392).op2(30).bytes;
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
    // An FDArray without font DICTs.
    raw = cidFont(6, 1);
    raw.fontDicts.clear();
    raw.fontPrivates.clear();
    EXPECT_EQ(errorCode([&] { readCFF(raw.build()); }), KPL_ERR_FONT_PROCESSING);
}

// --- Writing ------------------------------------------------------------------------

void expectSameModel(const CCFFFont& a, const CCFFFont& b, const std::string& what);
// The comparison itself is defined with the real font tests further down and is only declared
// here, so that the writing tests can use it. This wrapper supplies the label.
void expectSameModelCheck(const CCFFFont& a, const CCFFFont& b) { expectSameModel(a, b, "written"); }

TEST(CFFWrite, NameKeyedCharsets) {
    // A predefined charset is written explicitly; the Top DICT then holds its offset.
    RawCff raw = threeGlyphs();
    auto font = readCFF(raw.build());
    Bytes out = writeCFF(*font);
    // Format 1, first SID 1, one more to follow: space and exclam.
    EXPECT_EQ(hex(font->getCharsetBytes()), "01 00 01 01");
    // Writing changes the model, since the Top DICT now holds the position of the charset in the
    // output. Tests that compare models therefore read the font afresh instead of reusing the one
    // they wrote.
    EXPECT_GT(numberIn(font->getTopDict(), "charset"), 0);
    EXPECT_EQ(glyphNamesOf(*readCFF(out)), (std::vector<std::string>{".notdef", "space", "exclam"}));

    CCFFFont abc(fontFactory());
    abc.initEmpty("abc");
    for (const char* n : {".notdef", "a", "b", "c"})
        abc.addGlyph(abc.getNumGlyphs(), "\x0e", IPDFName::create(fontFactory(), n));
    writeCFF(abc);
    // SID 0x42 is 66, the standard string a, and the count of 2 covers b and c.
    EXPECT_EQ(hex(abc.getCharsetBytes()), "01 00 42 02");

    // 299 consecutive SIDs after .notdef: two ranges.
    CCFFFont many(fontFactory());
    many.initEmpty("many");
    many.addGlyph(0, "\x0e", IPDFName::create(fontFactory(), ".notdef"));
    // Standard string g has SID g, so glyphs 1 to 299 get consecutive SIDs. Format 1 counts in one
    // byte, so the first range ends after 256 glyphs at SID 256. The second starts at 0x0101 = 257
    // with 0x2a = 42 more, ending at 299.
    for (uint16_t g = 1; g < 300; ++g)
        many.addGlyph(g, "\x0e", IPDFName::create(fontFactory(), CFFData::standardString(g)));
    writeCFF(many);
    EXPECT_EQ(hex(many.getCharsetBytes()), "01 00 01 ff 01 01 2a");

    CCFFFont nameless(fontFactory());
    nameless.initEmpty("x");
    // An initialised font without any glyphs cannot be written, and neither can one that was never
    // initialised.
    EXPECT_EQ(errorCode([&] { writeCFF(nameless); }), KPL_ERR_UNDEFINED);
    CCFFFont uninitialised(fontFactory());
    EXPECT_EQ(errorCode([&] { writeCFF(uninitialised); }), KPL_ERR_UNDEFINED);
}

TEST(CFFWrite, CIDCharsetAndFontDictSubrs) {
    RawCff raw = cidFont(6, 3);
    raw.charset = {0, 0, 10, 0, 11, 0, 12, 0, 20, 0, 21};
    raw.fontSubrs = {{}, {"\x0b", "\x8b\x0b"}, {}};
    auto font = readCFF(raw.build());
    const Bytes out = writeCFF(*font);
    // CID-keyed charsets are written with 16-bit counts, format 2. CIDs 10 to 12 form one range
    // with count 2, and 20 to 21 another with count 1.
    EXPECT_EQ(hex(font->getCharsetBytes()), "02 00 0a 00 02 00 14 00 01");
    // The Subrs entry is written only where there are subrs. A leftover entry in the other DICTs
    // would point at an INDEX that does not exist.
    EXPECT_FALSE(font->getPrivateDict(0)->has("Subrs"));
    EXPECT_TRUE(font->getPrivateDict(1)->has("Subrs"));
    EXPECT_FALSE(font->getPrivateDict(2)->has("Subrs"));
    auto again = readCFF(out);
    EXPECT_EQ(again->getNumLocalSubrs(1), 2u);
    EXPECT_EQ(again->getLocalSubr(1, 1), "\x8b\x0b");
    EXPECT_EQ(again->getNumLocalSubrs(0) + again->getNumLocalSubrs(2), 0u);
    std::map<uint16_t, uint16_t> map;
    again->getCIDToGlyphMap(map);
    // The map is keyed by glyph index and its value is the CID, the reverse of what the method
    // name suggests. Glyph 4 is the fourth entry of the charset and has CID 20.
    EXPECT_EQ(map[4], 20);
    // Written twice, the same bytes.
    EXPECT_EQ(writeCFF(*again), writeCFF(*again));
}

TEST(CFFWrite, SubrsOffsetGrowsWithThePrivateDict) {
    // Private DICTs that measure the given size with a one-byte Subrs
    // placeholder: the offset takes 2, 3 or 5 bytes, across every boundary.
    for (uint32_t size : {500u, 1131u, 1132u, 32766u, 32767u}) {
        CCFFFont font(fontFactory());
        font.initEmpty("P");
        font.addGlyph(0, "\x0e", IPDFName::create(fontFactory(), ".notdef"));
        shared_ptr<IPDFArray> blues = IPDFArray::create(0, false);
        // Each zero takes one byte, the BlueValues operator another, and Subrs with its
        // placeholder two more. That makes size - 3 zeros for a DICT of exactly the wanted size,
        // which the assertion below confirms.
        for (uint32_t i = 0; i + 3 < size; ++i) blues->append(IPDFInteger::create(0));
        font.getPrivateDict(0)->setValue("BlueValues", blues);
        font.getPrivateDict(0)->setInteger("Subrs", 0);
        ASSERT_EQ(font.getPrivateDict(0)->getEncodedSize(), size);
        font.addLocalSubr(0, "\x8b\x0b", 0);
        const Bytes out = writeCFF(font);
        const double subrs = numberIn(font.getPrivateDict(0), "Subrs");
        // The subrs follow directly after the Private DICT, so the offset equals the DICT's
        // encoded size, which in turn includes the bytes of that offset. The writer has to settle
        // on a value that agrees with itself.
        EXPECT_EQ(subrs, font.getPrivateDict(0)->getEncodedSize()) << size;
        if (size == 500) {
            // The offset grows from one byte to two, adding 1 to the 500.
            EXPECT_EQ(subrs, 501);
        }
        if (size == 1131) {
            // With a two-byte offset the DICT would measure 1132, but two bytes reach only 1131.
            // The offset therefore takes three bytes, two more than the placeholder, giving 1133.
            // At 32766 the same happens with 32768, which no longer fits 16 bits and needs the
            // five-byte form.
            EXPECT_EQ(subrs, 1133);
        }
        EXPECT_EQ(readCFF(out)->getLocalSubr(0, 0), "\x8b\x0b") << size;
    }
}

TEST(CFFWrite, TopDictGrowthBeyondTheReserve) {
    // Every Top DICT offset of this font needs five bytes when written (a
    // large String INDEX, a custom encoding, a Private DICT over 32 KB): more
    // growth than the layout first reserves.
    RawCff raw;
    // The strings add up to more than 40,000 bytes, so offsets to later sections pass 32767 and
    // need the five-byte form.
    for (int i = 0; i < 1200; ++i) raw.strings.push_back("a_rather_long_string_of_the_font_" + std::to_string(i));
    raw.charStrings = {"\x0e", "\x8b\x0e", "\x0e"};
    raw.charsetValue = 100;
    raw.charset = {0, 0x01, 0x87, 0x01, 0x88};
    raw.encodingValue = 100;
    raw.encoding = {0, 2, 0x41, 0x42};
    RawDict blues;
    // Each zero is one byte, which takes the Private DICT past 32767 bytes. Its size and the
    // offset of its subrs then need five bytes as well.
    for (int i = 0; i < 33000; ++i) blues.num(0);
    raw.privateEntries = blues.op(6).bytes;
    raw.localSubrs = {"\x0b"};
    auto font = readCFF(raw.build());
    const Bytes out = writeCFF(*font);
    // The reference is read again from the source bytes, because writing has already stored
    // offsets in font.
    expectSameModelCheck(*readCFF(raw.build()), *readCFF(out));
    auto again = readCFF(out);
    EXPECT_EQ(again->getCharString(1), "\x8b\x0e");
    EXPECT_EQ(again->getLocalSubr(0, 0), "\x0b");
    EXPECT_EQ(again->getEncodingBytes(), raw.encoding);
}

TEST(CFFWrite, NameKeyedSecondWriteMovesSectionsByTheTopDictGrowth) {
    const Bytes first = makeTestCFF(fontFactory(), false);
    auto font = readCFF(first);
    const Bytes once = writeCFF(*font);
    const int32_t pad1 = font->getPadCount();
    const Bytes twice = writeCFF(*font);
    const int32_t pad2 = font->getPadCount();
    // The offsets stored by the first write are still in the Top DICT at the second, so the layout
    // starts from a larger DICT and the padding grows. The output gets longer by exactly that
    // amount. Reading the font back clears the offsets, and writing it then gives the first result
    // again.
    EXPECT_GT(pad2, pad1);
    EXPECT_EQ(twice.size() - once.size(), size_t(pad2 - pad1));
    EXPECT_EQ(writeCFF(*readCFF(twice)), once);
}

// --- Editing ------------------------------------------------------------------------

TEST(CFFEdit, GlyphsAndSubrsPadWithEmptyPrograms) {
    auto font = readCFF(threeGlyphs().build());
    // The font has glyphs 0 to 2, so glyphs 3 and 4 are created as bare endchar programs to close
    // the gap.
    font->setCharString(5, "\x8b\x8b\x15\x0e");
    EXPECT_EQ(font->getNumGlyphs(), 6);
    for (uint16_t g = 2; g < 5; ++g) EXPECT_EQ(font->getCharString(g), "\x0e");
    EXPECT_EQ(font->getCharString(5), "\x8b\x8b\x15\x0e");
    font->addGlobalSubr(3, "\x8b\x0b");
    EXPECT_EQ(font->getNumGlobalSubrs(), 4u);
    // The gap below subr 3 is filled with 0b, the return operator, and not with endchar. A call to
    // one of these then comes back to the caller and does not end the glyph.
    EXPECT_EQ(font->getGlobalSubr(0), "\x0b");
    EXPECT_EQ(font->getGlobalSubr(3), "\x8b\x0b");
    // A negative index is a bad argument, while one past the end is reported as undefined.
    EXPECT_EQ(errorCode([&] { font->getGlobalSubr(-1); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { font->getGlobalSubr(4); }), KPL_ERR_UNDEFINED);
    {
        CWarnings warnings;
        EXPECT_EQ(errorCode([&] { font->addLocalSubr(0, "\x0b", 1); }), KPL_ERR_BAD_ARGUMENTS);
        EXPECT_TRUE(warnings.has("Bad subfont index!"));
    }
    // Glyphs are added only as the next glyph.
    EXPECT_EQ(errorCode([&] { font->addGlyph(9, "\x0e", IPDFName::create(fontFactory(), "x")); }),
              KPL_ERR_BAD_ARGUMENTS);
    CCFFFont uninitialised(fontFactory());
    CWarnings warnings;
    // Counting subrs on an uninitialised font warns and returns 0, but asking for its type raises
    // an error.
    EXPECT_EQ(uninitialised.getNumGlobalSubrs(), 0u);
    EXPECT_TRUE(warnings.has("Not initialised!"));
    EXPECT_EQ(errorCode([&] { uninitialised.isCIDFont(); }), KPL_ERR_UNDEFINED);
}

TEST(CFFEdit, TopDictValues) {
    RawCff raw = threeGlyphs();
    // The real has the nibbles 1 0 0 0 . 1, so the box runs from -10, -250 to 1000.1, 900.
    raw.topEntries = RawDict().num(-10).num(-250).add({0x1e, 0x10, 0x00, 0xa1, 0xff}).num(900).op(5).bytes;
    auto font = readCFF(raw.build());
    double x, y, w, h;
    font->getFontBBox(-1, x, y, w, h);
    EXPECT_EQ(x, -10);
    EXPECT_EQ(y, -250);
    // The getter returns a width and height, not the upper corner: 1000.1 + 10 and 900 + 250. The
    // cast is needed because the real was held in single precision, and comparing with the double
    // 1000.1 would fail.
    EXPECT_EQ(w, double(float(1000.1)) + 10);
    EXPECT_EQ(h, 1150);
    double m[6];
    font->getFontMatrix(-1, m);
    // The matrix is the format's default of 1/1000. It is returned without being stored, which is
    // why hasFontMatrix answers no on the next line.
    EXPECT_EQ(std::vector<double>(m, m + 6), (std::vector<double>{0.001, 0, 0, 0.001, 0, 0}));
    EXPECT_FALSE(font->hasFontMatrix(-1));
    // Index -1 means the Top DICT and 0 upwards the font DICTs. A name-keyed font has none of the
    // latter, and nothing below -1 is valid.
    EXPECT_EQ(errorCode([&] { font->getFontMatrix(0, m); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { font->getFontMatrix(-2, m); }), KPL_ERR_BAD_ARGUMENTS);

    // FontBBox [0 0 -5 100] is dropped by the clean-up and becomes [0 0 0 0].
    font->setFontBBox(0, 0, -5, 100);
    EXPECT_TRUE(font->sanitiseTopDict(false));
    font->getFontBBox(-1, x, y, w, h);
    EXPECT_EQ(w + h + x + y, 0);
    EXPECT_TRUE(font->getTopDict()->has("FontBBox"));
    EXPECT_TRUE(font->getTopDict()->has("charset"));
    font->setFontBBox(0, -200, 700, 1000);
    // The return value says whether anything was changed, and a well-formed box leaves nothing to
    // do.
    EXPECT_FALSE(font->sanitiseTopDict(false));
    const double matrix[6] = {0.002, 0, 0, 0.002, 0, 0};
    font->setFontMatrix(matrix, -1);
    // With true as argument the FontMatrix is taken out too, even though the one just set is
    // valid.
    EXPECT_TRUE(font->sanitiseTopDict(true));
    EXPECT_FALSE(font->hasFontMatrix(-1));
    // A malformed FontMatrix.
    font->getTopDict()->setValue("FontMatrix", IPDFInteger::create(1));
    EXPECT_EQ(errorCode([&] { font->getFontMatrix(-1, m); }), KPL_ERR_FONT_PROCESSING);
}

TEST(CFFEdit, PrivateDictDefaults) {
    RawCff raw = threeGlyphs();
    raw.privateEntries = RawDict().num(0).op2(17).bytes;
    auto font = readCFF(raw.build());
    // The DICT holds only a LanguageGroup entry, so these are the defaults of the format, supplied
    // by the getters.
    EXPECT_EQ(font->getBlueScale(0), 0.039625);
    EXPECT_EQ(font->getBlueShift(0), 7);
    EXPECT_EQ(font->getBlueFuzz(0), 1);
    EXPECT_EQ(font->getExpansionFactor(0), 0.06);
    EXPECT_FALSE(font->usesLanguageGroup(0));
    double v = 42;
    // StdHW has no default. The getter returns false and leaves the argument alone, so a caller
    // must look at the result before using the value.
    EXPECT_FALSE(font->getStdHW(0, v));
    EXPECT_EQ(v, 42);
    font->getPrivateDict(0)->setInteger("LanguageGroup", 1);
    EXPECT_TRUE(font->usesLanguageGroup(0));
    font->getPrivateDict(0)->setInteger("LanguageGroup", 2);
    // Only the value 1 counts as set. Other numbers are treated like 0.
    EXPECT_FALSE(font->usesLanguageGroup(0));
    shared_ptr<IPDFArray> a, b;
    font->getBlueValues(0, a, b);
    EXPECT_FALSE(a || b);
    font->getPrivateDict(0)->setInteger("BlueValues", 3);
    EXPECT_EQ(errorCode([&] { font->getBlueValues(0, a, b); }), KPL_ERR_FONT_PROCESSING);
}

TEST(CFFEdit, CIDRestructuring) {
    // FontMatrix pushed into the font DICTs: T applied after F.
    RawCff raw = cidFont(4, 3);
    const Bytes milli = {0x1e, 0x1c, 0x3f};  // 1E-3
    // The existing entries come first so that ROS stays at the start of the Top DICT, where the
    // format requires it. The FontMatrix with 1E-3 on its diagonal follows.
    raw.topEntries = RawDict().add(raw.topEntries).add(milli).num(0).num(0).add(milli).num(0).num(0).op2(7).bytes;
    // Font DICT 1 has an identity matrix of its own, while 0 and 2 have none. The first must be
    // combined with the pushed matrix and the others must take it over as it is, so all three end
    // at 0.001.
    raw.fontDicts[1] = RawDict().num(1).num(0).num(0).num(1).num(0).num(0).op2(7).bytes;
    auto font = readCFF(raw.build());
    EXPECT_TRUE(font->pushFontMatrixToFontDicts());
    EXPECT_FALSE(font->hasFontMatrix(-1));
    for (int16_t i = 0; i < 3; ++i) {
        double m[6];
        font->getFontMatrix(i, m);
        EXPECT_NEAR(m[0], 0.001, 1e-12);
        EXPECT_NEAR(m[3], 0.001, 1e-12);
    }
    // The Top DICT no longer has a matrix. Pushing a second time must do nothing, or the scale
    // would be applied twice.
    EXPECT_FALSE(font->pushFontMatrixToFontDicts());

    // Keeping font DICT 1 of glyphs on 0, 1, 1, 2.
    raw = cidFont(4, 3);
    raw.fdSelect = {0, 0, 1, 1, 2};
    // The programs push 0, 1, 2 and 3 before endchar, so each glyph can be recognised after the
    // restructuring.
    raw.charStrings = {"\x8b\x0e", "\x8c\x0e", "\x8d\x0e", "\x8e\x0e"};
    font = readCFF(raw.build());
    font->keepOnlyFontDict(1);
    EXPECT_EQ(font->getNumFontDicts(), 1u);
    // Glyphs of the dropped font DICTs keep their index but lose their outline. Removing them
    // would shift the glyphs behind them.
    EXPECT_EQ(font->getCharString(0), "\x0e");
    EXPECT_EQ(font->getCharString(1), "\x8c\x0e");
    EXPECT_EQ(font->getCharString(2), "\x8d\x0e");
    EXPECT_EQ(font->getCharString(3), "\x0e");
    // The kept DICT moves from index 1 to 0 and brings its width of 100 along. FDSelect has to
    // follow, and index 1 no longer exists for the second call below.
    EXPECT_EQ(font->getDefaultWidthX(0), 100);
    for (uint16_t g = 0; g < 4; ++g) EXPECT_EQ(font->getFDForGlyph(g), 0);
    EXPECT_EQ(errorCode([&] { font->keepOnlyFontDict(1); }), KPL_ERR_BAD_ARGUMENTS);

    // Glyphs of a CID font are added in order, with FDSelect in step.
    font->clearGlyphs();
    font->addCIDGlyph(0, "\x0e", 0, 0);
    // After one glyph the next index is 1, so 2 would leave a gap in the charset and FDSelect.
    EXPECT_EQ(errorCode([&] { font->addCIDGlyph(2, "\x0e", 9, 0); }), KPL_ERR_FONT_PROCESSING);
    font->setCharString(1, "\x0e");
    // Glyph 1 already exists through setCharString, so it cannot be added again, and this case has
    // its own error code.
    EXPECT_EQ(errorCode([&] { font->addCIDGlyph(1, "\x0e", 9, 0); }), KPL_ERR_BAD_ARGUMENTS);
}

// --- Charstrings -------------------------------------------------------------------

class CCollect : public CCFFOutlineSink {
public:
    void moveTo(double x, double y) override { text += fmt("M", x, y); }
    void lineTo(double x, double y) override { text += fmt("L", x, y); }
    // All three points are written as absolute coordinates and joined by commas, so one curve
    // reads as a single C group in the expected strings.
    void curveTo(double x1, double y1, double x2, double y2, double x3, double y3) override {
        text += fmt("C", x1, y1) + fmt(",", x2, y2) + fmt(",", x3, y3);
    }
    // The g format drops trailing zeros: 100 stays 100 and 200.5 keeps its half, which keeps the
    // expected strings short.
    static std::string fmt(const char* op, double x, double y) {
        char b[64];
        std::snprintf(b, sizeof b, "%s%g %g ", op, x, y);
        return b;
    }
    std::string text;
};

TEST(CFFCharStrings, SampleGlyphsDecode) {
    auto font = readCFF(makeTestCFF(fontFactory(), false));
    CCollect a;
    CCFFGlyphInfo info = font->decodeCharString(1, &a);
    // No closing line back to 100 0 is reported. A path is closed implicitly by the next move or
    // by the end of the glyph.
    EXPECT_EQ(a.text, "M100 0 L500 0 L500 700 L100 700 ");
    EXPECT_TRUE(info.hasWidth);
    EXPECT_EQ(info.width, 600);
    EXPECT_EQ(info.stemCount, 2u);
    CCollect b;
    info = font->decodeCharString(2, &b);
    // A program without a width operand takes defaultWidthX, here 500. Otherwise the operand is
    // added to nominalWidthX.
    EXPECT_FALSE(info.hasWidth);
    EXPECT_EQ(info.width, 500);
    EXPECT_EQ(b.text,
              "M100 0 C300 0 ,400 100 ,400 200 C400 100 ,350 50 ,300 50 C250 50 ,200 100 ,200 150 L200.5 50 ");
    CCollect space;
    EXPECT_EQ(font->decodeCharString(3, &space).width, 250);
    EXPECT_EQ(space.text, "");
}

TEST(CFFCharStrings, BoundedInterpretation) {
    auto font = readCFF(makeTestCFF(fontFactory(), false));
    // Each program breaks one limit of the interpreter. The stack holds 48 entries and the second
    // program pushes 49. One stem makes a hint mask of one byte, which the third lacks. A call
    // adds a bias of 107 to its operand, so -106 asks for subr 1.
    const struct {
        std::string program;
        const char* why;
    } bad[] = {{CharString().n(1).n(2).op(5).n(3).op(8).str(), "curve without enough operands"},
               {std::string(49, char(139)) + "\x0e", "stack overflow"},
               {CharString().n(0).n(10).op(1).op(19).str(), "hint mask past the end"},
               {CharString().n(-106).op(10).op(14).str(), "subr past the INDEX"},
               {CharString().op(11).str(), "return at the top"},
               {CharString().op(2).str(), "reserved operator"},
               {CharString().n(1).n(0).op2(12).str(), "division by zero"},
               {std::string("\x1c\x01"), "number cut short"},
               {CharString().n(1).n(2).op(14).str(), "endchar arguments"}};
    // No sink is passed, so these checks apply to decoding itself and not just to drawing.
    for (const auto& c : bad)
        EXPECT_EQ(errorCode([&] { font->decodeCharString(c.program, 0, nullptr); }), KPL_ERR_FONT_PROCESSING)
            << c.why;

    // A subr that calls itself, and one that calls itself through another.
    CCFFFont loops(fontFactory());
    loops.initEmpty("loops");
    // With the bias of 107, -107 is subr 0 calling itself. Subr 1 calls 2 through -105, and 2
    // calls 1 through -106.
    loops.addLocalSubr(0, CharString().n(-107).op(10).op(11).str(), 0);
    loops.addLocalSubr(1, CharString().n(-105).op(10).op(11).str(), 0);
    loops.addLocalSubr(2, CharString().n(-106).op(10).op(11).str(), 0);
    EXPECT_EQ(errorCode([&] { loops.decodeCharString(CharString().n(-107).op(10).str(), 0, nullptr); }),
              KPL_ERR_FONT_PROCESSING);
    EXPECT_EQ(errorCode([&] { loops.decodeCharString(CharString().n(-106).op(10).str(), 0, nullptr); }),
              KPL_ERR_FONT_PROCESSING);
    // Nesting: ten levels are allowed, eleven are not.
    CCFFFont deep(fontFactory());
    deep.initEmpty("deep");
    // Global subr i calls i + 1 and subr 11 just returns. Starting at 2 runs through subrs 2 to
    // 11, ten levels, and starting at 1 makes it eleven. Operator 29 calls a global subr, 10 a
    // local one.
    for (int i = 0; i < 11; ++i) deep.addGlobalSubr(i, CharString().n(i + 1 - 107).op(29).op(11).str());
    deep.addGlobalSubr(11, CharString().op(11).str());
    EXPECT_EQ(errorCode([&] { deep.decodeCharString(CharString().n(2 - 107).op(29).op(14).str(), 0, nullptr); }),
              0);
    EXPECT_EQ(errorCode([&] { deep.decodeCharString(CharString().n(1 - 107).op(29).op(14).str(), 0, nullptr); }),
              KPL_ERR_FONT_PROCESSING);
    // Work that multiplies through the subrs ends at the budget.
    CCFFFont wide(fontFactory());
    wide.initEmpty("wide");
    // Each of the nine subrs calls the next one 40 times, which comes to 40 to the power of 9, or
    // about 2.6e14 calls of the last. The nesting is ten levels and within the limit, so a check
    // on depth alone would not end this.
    for (int i = 0; i < 9; ++i) {
        std::string calls;
        for (int k = 0; k < 40; ++k) calls += CharString().n(i + 1 - 107).op(29).str();
        wide.addGlobalSubr(i, calls + "\x0b");
    }
    wide.addGlobalSubr(9, "\x0b");
    EXPECT_EQ(errorCode([&] { wide.decodeCharString(CharString().n(-107).op(29).op(14).str(), 0, nullptr); }),
              KPL_ERR_FONT_PROCESSING);
}

TEST(CFFCharStrings, HintFreeRewriteKeepsTheOutline) {
    auto font = readCFF(makeTestCFF(fontFactory(), false));
    for (uint16_t g = 0; g < font->getNumGlyphs(); ++g) {
        const std::string original(font->getCharString(g));
        const std::string plain = font->makeHintFreeCharString(original, 0);
        CCollect before, after;
        // Both programs are decoded against the same Private DICT, so equal widths show that the
        // rewrite kept the width operand relative to nominalWidthX.
        const CCFFGlyphInfo a = font->decodeCharString(original, 0, &before);
        const CCFFGlyphInfo b = font->decodeCharString(plain, 0, &after);
        EXPECT_EQ(before.text, after.text) << g;
        EXPECT_EQ(a.width, b.width) << g;
        EXPECT_EQ(b.stemCount, 0u) << g;
    }
    font->stripHints();
    // The subr code is now part of the glyph programs, so neither subr INDEX is needed any more.
    EXPECT_EQ(font->getNumGlobalSubrs(), 0u);
    EXPECT_EQ(font->getNumLocalSubrs(0), 0u);
    EXPECT_FALSE(font->getPrivateDict(0)->has("BlueValues"));
    // The nominal width must stay when the hint entries go, because the widths in the programs are
    // stored as differences from it.
    EXPECT_EQ(font->getNominalWidthX(0), 400);
    auto again = readCFF(writeCFF(*font));
    CCollect b;
    again->decodeCharString(2, &b);
    EXPECT_EQ(b.text,
              "M100 0 C300 0 ,400 100 ,400 200 C400 100 ,350 50 ,300 50 C250 50 ,200 100 ,200 150 L200.5 50 ");
}

// --- Real fonts -----------------------------------------------------------------------

// The entries of two DICTs equal by value (reals within the seven digits they are written with).
std::string dictDifference(const CCFFDict* a, const CCFFDict* b) {
    static const char* keys[] = {"ROS", "CIDFontVersion", "CIDFontRevision", "CIDFontType", "CIDCount", "UIDBase",
                                 "FontName", "version", "Notice", "Copyright", "FullName", "FamilyName", "Weight",
                                 "isFixedPitch", "ItalicAngle", "UnderlinePosition", "UnderlineThickness",
                                 "PaintType", "CharstringType", "UniqueID", "FontBBox", "FontMatrix", "StrokeWidth",
                                 "XUID", "charset", "Encoding", "Private", "CharStrings", "SyntheticBase",
                                 "PostScript", "FDSelect", "FDArray", "BlueValues", "OtherBlues", "FamilyBlues",
                                 "FamilyOtherBlues", "BlueScale", "BlueShift", "BlueFuzz", "StdHW", "StdVW",
                                 "StemSnapH", "StemSnapV", "ForceBold", "LanguageGroup", "ExpansionFactor",
                                 "initialRandomSeed", "defaultWidthX", "nominalWidthX", "Subrs"};
    for (const char* key : keys) {
        shared_ptr<IPDFObject> x = a->get(key), y = b->get(key);
        if (!x && !y) continue;
        if (!x || !y) return std::string(key) + " present in one";
        CKPLVector<double> u, v;
        // A single number is treated as a list of one, which lets numbers and arrays share the
        // comparison. The result is false for values that are not numeric, and these go on to the
        // text comparison.
        const auto numbers = [](const shared_ptr<IPDFObject>& o, CKPLVector<double>& out) {
            if (auto* arr = dynamic_cast<IPDFArray*>(o.get())) return arr->getNumbers(out);
            double d = 0;
            if (!o->getDouble(d)) return false;
            out.push_back(d);
            return true;
        };
        if (numbers(x, u) && numbers(y, v)) {
            if (u.size() != v.size()) return std::string(key) + " sizes";
            // Seven digits mean a relative error of at most 5e-7, which the limit of 1e-6 covers.
            // Below 1 the limit is absolute, so values near zero do not fail over rounding.
            for (uint32_t i = 0; i < u.size(); ++i)
                if (std::fabs(u[i] - v[i]) > 1e-6 * std::max(1.0, std::fabs(u[i]))) return std::string(key) + " value";
            continue;
        }
        KPLSysString p, q;
        if (x->getString(p) && y->getString(q) && p != q) return std::string(key) + " text";
    }
    return "";
}

// Pass fonts as they come from reading. Writing stores real offsets in a model, and these would
// differ from the placeholders of a font that was just read.
void expectSameModel(const CCFFFont& a, const CCFFFont& b, const std::string& what) {
    // Type and counts are asserted, not just expected, because the loops below index both fonts
    // with the counts of the first. A failed assertion leaves this function only, and the calling
    // test goes on.
    ASSERT_EQ(a.isCIDFont(), b.isCIDFont()) << what;
    EXPECT_EQ(CCFFFont::getObjectBytes(a.getFontName()), CCFFFont::getObjectBytes(b.getFontName())) << what;
    EXPECT_EQ(dictDifference(a.getTopDict(), b.getTopDict()), "") << what;
    // A name-keyed font has no font DICTs, but its Private DICT is reached through index 0, so the
    // loop runs once.
    const uint32_t fds = a.isCIDFont() ? a.getNumFontDicts() : 1;
    ASSERT_EQ(fds, b.isCIDFont() ? b.getNumFontDicts() : 1) << what;
    for (uint32_t d = 0; d < fds; ++d) {
        EXPECT_EQ(dictDifference(a.getPrivateDict(uint8_t(d)), b.getPrivateDict(uint8_t(d))), "") << what;
        if (a.isCIDFont()) {
            EXPECT_EQ(dictDifference(a.getFontDict(d), b.getFontDict(d)), "") << what;
        }
        ASSERT_EQ(a.getNumLocalSubrs(uint8_t(d)), b.getNumLocalSubrs(uint8_t(d))) << what;
        for (uint32_t i = 0; i < a.getNumLocalSubrs(uint8_t(d)); ++i)
            EXPECT_EQ(a.getLocalSubr(int32_t(i), uint8_t(d)), b.getLocalSubr(int32_t(i), uint8_t(d))) << what;
    }
    ASSERT_EQ(a.getNumGlobalSubrs(), b.getNumGlobalSubrs()) << what;
    for (uint32_t i = 0; i < a.getNumGlobalSubrs(); ++i)
        EXPECT_EQ(a.getGlobalSubr(int32_t(i)), b.getGlobalSubr(int32_t(i))) << what;
    ASSERT_EQ(a.getNumGlyphs(), b.getNumGlyphs()) << what;
    for (uint16_t g = 0; g < a.getNumGlyphs(); ++g) EXPECT_EQ(a.getCharString(g), b.getCharString(g)) << what;
    // Names and the encoding exist only in name-keyed fonts. A CID-keyed font is compared by its
    // glyph to CID assignment instead.
    if (!a.isCIDFont()) {
        EXPECT_EQ(glyphNamesOf(a), glyphNamesOf(b)) << what;
        EXPECT_EQ(a.getEncodingBytes(), b.getEncodingBytes()) << what;
    } else {
        std::map<uint16_t, uint16_t> x, y;
        a.getCIDToGlyphMap(x);
        b.getCIDToGlyphMap(y);
        EXPECT_EQ(x, y) << what;
    }
}

// The model must be the font that was read from the written bytes, as its outlines are held
// against FreeType's reading of the same bytes.
void expectSameOutlines(const Bytes& original, const Bytes& written, const CCFFFont& model, const std::string& what) {
    const std::vector<Outline> before = freeTypeOutlines(original), after = freeTypeOutlines(written);
    ASSERT_EQ(before.size(), after.size()) << what;
    for (size_t g = 0; g < before.size(); ++g) {
        // FreeType reads both fonts in the same way, so its rounding cancels out and the tolerance
        // can be 0. The comparison with the model below needs one unit.
        EXPECT_EQ(compareOutlines(before[g], after[g], 0), "") << what << " glyph " << g;
        // The model's own interpreter agrees with FreeType (which rounds to font units).
        EXPECT_EQ(compareOutlines(decodedOutline(model, uint16_t(g)), after[g], 1.0), "") << what << " glyph " << g;
    }
}

TEST(CFFRoundTrip, FontsOfURWBase35) {
    for (const std::string& path : urwOpenTypeFonts()) {
        const Bytes cff = cffTableOf(readFile(path));
        ASSERT_FALSE(cff.empty()) << path;
        auto first = readCFF(cff);
        ASSERT_FALSE(first->isCIDFont()) << path;
        const Bytes written = writeCFF(*first);
        auto second = readCFF(written);
        // The source is read a second time because first was changed by being written. The
        // comparison also has to come before second is written below.
        expectSameModel(*readCFF(cff), *second, path);
        // Written again from what was read back: the same program.
        EXPECT_EQ(writeCFF(*second), writeCFF(*readCFF(written))) << path;
        expectSameOutlines(cff, written, *second, path);
    }
}

TEST(CFFRoundTrip, CIDKeyedConversionAndBack) {
    const Bytes cff = cffTableOf(readFile(nimbusSans()));
    auto font = readCFF(cff);
    const uint16_t n = font->getNumGlyphs();
    font->convertToCIDKeyed("Adobe", "Identity", 0);
    const Bytes cid = writeCFF(*font);
    auto cidFont = readCFF(cid);
    ASSERT_TRUE(cidFont->isCIDFont());
    EXPECT_EQ(cidFont->getNumFontDicts(), 1u);
    EXPECT_EQ(cidFont->getOrdering(), "Identity");
    EXPECT_EQ(cidFont->getNumGlyphs(), n);
    std::map<uint16_t, uint16_t> map;
    cidFont->getCIDToGlyphMap(map);
    // The conversion numbers the glyphs by index, so CID and glyph index agree throughout.
    for (uint16_t g = 0; g < n; ++g) EXPECT_EQ(map[g], g);
    expectSameModel(*readCFF(cid), *readCFF(writeCFF(*cidFont)), "CID-keyed");
    expectSameOutlines(cff, cid, *cidFont, "CID-keyed");

    // The argument selects the font DICT whose Private DICT the name-keyed font takes over. This
    // font has only index 0, and asking for 1 fails below.
    cidFont->convertToNameKeyed(0);
    EXPECT_FALSE(cidFont->isCIDFont());
    const Bytes back = writeCFF(*cidFont);
    auto named = readCFF(back);
    // The original glyph names were lost in the CID-keyed form, so names are made from the glyph
    // index.
    EXPECT_EQ(glyphNamesOf(*named)[1], "gid1");
    // Format 1 with zero ranges: the encoding is custom but maps no codes.
    EXPECT_EQ(hex(named->getEncodingBytes()), "01 00");
    expectSameOutlines(cff, back, *named, "back to name-keyed");
    EXPECT_EQ(errorCode([&] { readCFF(cid)->convertToNameKeyed(1); }), KPL_ERR_FONT_PROCESSING);
    // A font that is already CID-keyed cannot be converted again.
    EXPECT_EQ(errorCode([&] { readCFF(cid)->convertToCIDKeyed("A", "B", 0); }), KPL_ERR_UNDEFINED);
}

TEST(CFFRoundTrip, HintRemovalKeepsEveryOutline) {
    const std::vector<std::string> fonts = urwOpenTypeFonts();
    // Every seventh font is taken, which keeps the running time down, as each glyph is decoded and
    // rendered to outlines several times.
    for (size_t i = 0; i < fonts.size(); i += 7) {
        const Bytes cff = cffTableOf(readFile(fonts[i]));
        auto font = readCFF(cff);
        font->stripHints();
        const Bytes plain = writeCFF(*font);
        auto again = readCFF(plain);
        EXPECT_EQ(again->getNumGlobalSubrs() + again->getNumLocalSubrs(0), 0u) << fonts[i];
        for (uint16_t g = 0; g < again->getNumGlyphs(); ++g)
            EXPECT_EQ(again->decodeCharString(g, nullptr).stemCount, 0u) << fonts[i] << " glyph " << g;
        expectSameOutlines(cff, plain, *again, fonts[i]);
        // With the subrs written out in each glyph the font can grow, although the hints are gone.
        // Three times the original size is the limit set for that.
        EXPECT_LT(plain.size(), cff.size() * 3) << fonts[i];
    }
}

TEST(CFFSample, WrittenSamplesReadBackAndOpenInFreeType) {
    for (bool cid : {false, true}) {
        const Bytes bytes = makeTestCFF(fontFactory(), cid);
        auto font = readCFF(bytes);
        EXPECT_EQ(font->isCIDFont(), cid);
        EXPECT_EQ(font->getNumGlyphs(), 4);
        const std::vector<Outline> outlines = freeTypeOutlines(bytes);
        // The count is asserted because the loop below indexes the outlines directly.
        ASSERT_EQ(outlines.size(), 4u);
        for (uint16_t g = 0; g < 4; ++g)
            EXPECT_EQ(compareOutlines(decodedOutline(*font, g), outlines[g], 1.0), "") << cid << " glyph " << g;
        EXPECT_EQ(writeCFF(*readCFF(writeCFF(*font))), writeCFF(*font));
    }
}

}  // namespace
}  // namespace KPL::test
