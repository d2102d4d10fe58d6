// Embedded font programs: the kind a font file holds checked against the
// font dictionary (from the data when repaired, from the dictionary
// otherwise), the warnings of a repaired load, and the entries a CIDFont's
// TrueType program goes with.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdffontfile.h"
#include "pdftest.h"
#include "vmsysnamesidx.h"

using pdftest::PdfJob;

namespace {

// Three installed fonts give the tests their programs: TrueType outlines here, an OpenType font
// with a "CFF " table next, then a Type 1 program. Paths are fixed, so a system without these
// packages fails in program() below.
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kNimbusOtf[] = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
const char kNimbusPfa[] = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1";

// An empty file is reported but does not stop the test: the empty string is returned and the
// caller goes on with it. One missing font therefore brings further failures after this message,
// and the first one names the cause.
std::string program(const char* path) {
    const std::string bytes = pdftest::readFile(path);
    EXPECT_FALSE(bytes.empty()) << path << " (scripts/install-deps.sh installs it)";
    return bytes;
}

// A segmented Type 1 program: the clear text, the encrypted part and the
// trailer of zeros as segments of their own, then the end marker.
std::string pfb(const std::string& text) {
    // The clear text runs through the word eexec and the line ends after it, so the encrypted
    // segment starts at its first real byte. Without eexec the position is the end of the text:
    // everything goes into the first segment and the other two are empty.
    size_t encrypted = text.find("eexec");
    encrypted = encrypted == std::string::npos ? text.size() : encrypted + 5;
    while (encrypted < text.size() && (text[encrypted] == '\r' || text[encrypted] == '\n')) ++encrypted;
    // The search begins at the encrypted part, so ten zeros in the clear text are not taken for
    // the trailer.
    size_t trailer = text.find("0000000000", encrypted);
    if (trailer == std::string::npos) trailer = text.size();
    // Each segment has a header of 0x80, the type byte and the length in four bytes, low byte
    // first: 300 bytes are 0x12C and give 2C 01 00 00.
    auto segment = [](char type, const std::string& bytes) {
        std::string out = {'\x80', type};
        for (int i = 0; i < 4; ++i) out.push_back(char((bytes.size() >> (8 * i)) & 0xFF));
        return out + bytes;
    };
    // Type 1 marks a text segment and type 2 a binary one. The end marker is 0x80 0x03 alone, with
    // no length after it.
    return segment(1, text.substr(0, encrypted)) + segment(2, text.substr(encrypted, trailer - encrypted)) +
           segment(1, text.substr(trailer)) + "\x80\x03";
}

// The bare CFF program of an OpenType font (its "CFF " table).
std::string cffOf(const std::string& otf) {
    // Numbers in an OpenType file are stored high byte first. The cast to uint8_t is needed
    // because char may be signed, and a byte such as 0xFF would then spread its sign over the
    // whole result. Neither lambda checks its position, so the code below does that before each
    // call.
    auto u16 = [&](size_t at) { return size_t(uint8_t(otf[at])) << 8 | uint8_t(otf[at + 1]); };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    // The header takes 12 bytes, with the count of tables at 4. The table records follow from 12
    // on, 16 bytes each: tag, checksum, offset at 8 and length at 12.
    if (otf.size() < 12) return "";
    // The second condition holds the loop inside the data when the count promises more records
    // than there are. Record 0, for one, needs 28 bytes.
    for (size_t i = 0, n = u16(4); i < n && 12 + 16 * i + 16 <= otf.size(); ++i) {
        const size_t entry = 12 + 16 * i;
        // Tags are four characters, so the blank in "CFF " belongs to it. A table that would reach
        // past the end of the data is passed over, which keeps the substr below whole.
        if (otf.compare(entry, 4, "CFF ") == 0 && u32(entry + 8) + u32(entry + 12) <= otf.size())
            return otf.substr(u32(entry + 8), u32(entry + 12));
    }
    // Empty means that no usable table was found; the test that takes the bare program asserts on
    // this first.
    return "";
}

// What one page run leaves behind: the error name (empty when there was none), the text of the
// messages, and the device trace.
struct Shown {
    std::string error, messages, trace;
    // Count of fill operations in the trace. The texts shown have two glyphs, so a font that
    // loaded gives 2 and one that failed gives 0.
    int fills = 0;
};

// Shows "II" with a simple font /F1 of that Subtype whose descriptor holds
// the entries given (objects 10 and up follow).
Shown show(const std::string& subtype, const std::string& descriptorFiles,
           const std::vector<std::pair<int, std::string>>& objects, bool repair, bool block = false) {
    // The caller's list is copied because the descriptor is added to it. Number 10 is taken by
    // that descriptor, so a caller's own objects start at 11.
    std::vector<std::pair<int, std::string>> all = objects;
    all.push_back({10, "<< /Type /FontDescriptor /FontName /Sample /Flags 32 /FontBBox [0 0 1000 1000] " +
                           descriptorFiles + " >>"});
    const std::string pdf = pdftest::onePage(
        "BT /F1 10 Tf 20 50 Td (II) Tj ET",
        "/Font << /F1 << /Type /Font /Subtype /" + subtype + " /BaseFont /Sample /FontDescriptor 10 0 R >> >>", all);
    PdfJob job(true);
    // User parameters are set before the page runs, since the font is loaded while it runs. The
    // job is local to the call, so each case sets its own.
    if (repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
    if (block) job.run("<< /BlockFontFallback true >> setuserparams");
    Shown s;
    // The page has to run first: the error and the messages read from the job below are those this
    // run left.
    const std::string trace = job.runPage(pdf);
    s.error = job.lastError();
    s.messages = job.messages();
    // The line ends on both sides of the word keep longer operators, such as eofill, out of the
    // count.
    s.fills = pdftest::count(trace, "\nfill\n");
    s.trace = trace;
    return s;
}

}  // namespace

// The first bytes win over the dictionary's key: "%!PS" is Type 1 even under FontFile3. The key
// decides only when the bytes tell nothing, so "abcd" is Type 1 under FontFile and CFF under
// FontFile3.
TEST(PdfFontFile, TheKindOfAProgramComesFromItsFirstBytes) {
    // A collection whose first font is at 16: OpenType when that font is.
    std::string ttcOtto("ttcf\0\1\0\0\0\0\0\1\0\0\0\x10OTTO", 20);
    // The length must be given, as a string made from the bare literal would end at the first zero
    // byte, after "ttcf". The 20 bytes are the tag, the version, the count of fonts at 8, the
    // first font's offset at 12, and that font's own tag at 16.
    std::string ttcTrue("ttcf\0\1\0\0\0\0\0\1\0\0\0\x10\0\1\0\0", 20);
    // OTTO does stand at offset 16 here, but the count is 0, so the offset must not be followed.
    std::string ttcNone("ttcf\0\1\0\0\0\0\0\0\0\0\0\x10OTTO", 20);
    // 0x40 is 64, while the data ends at 20: the answer has to come without reading there.
    std::string ttcPast("ttcf\0\1\0\0\0\0\0\1\0\0\0\x40OTTO", 20);
    struct Case {
        std::string data;
        // The key is the descriptor entry the program stands under, the kind the expected answer.
        // A kind of -1 means that the data is too short to tell, as with the three bytes of "abc".
        int key, kind;
    };
    const Case cases[] = {
        {std::string("\0\1\0\0", 4), SN_FontFile2, SN_TrueType},
        {"true", SN_FontFile, SN_TrueType},
        {"OTTO", SN_FontFile2, SN_OpenType},
        {ttcOtto, SN_FontFile2, SN_OpenType},
        {ttcTrue, SN_FontFile2, SN_TrueType},
        {ttcNone, SN_FontFile2, SN_TrueType},  // no fonts: stays TrueType
        {ttcPast, SN_FontFile2, SN_TrueType},  // the offset lies past the data
        {"%!PS-AdobeFont", SN_FontFile3, SN_Type1},
        {std::string("\x80\x01\x10\x00", 4), SN_FontFile, SN_PFBDecode},
        {std::string("\1\0\4\2", 4), SN_FontFile, SN_CFF},
        {"abcd", SN_FontFile, SN_Type1},
        {"abcd", SN_FontFile3, SN_CFF},
        {"abc", SN_FontFile, -1},
    };
    // The size goes along with the pointer because several of the programs contain zero bytes.
    for (const Case& c : cases)
        EXPECT_EQ(pdfFontKindOfData(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), c.key), c.kind)
            << c.data;
}

// One message is given for each disagreement. The font's Subtype is named when the data cannot go
// with it; when it can, the entry is named. So Type 1 data under FontFile2 of an MMType1 font
// blames FontFile2, and Type 1 data under FontFile of a TrueType font blames the font type.
TEST(PdfFontFile, TheWarningsOfAProgramThatIsNotWhatTheDictionarySays) {
    struct Case {
        // ff3 is the Subtype of the FontFile3 stream, null when it has none. Under FontFile3 a
        // null gets a message of its own, whatever the data is.
        const char *subtype, *ff3;
        int key, kind;
        // The whole message with its line end; an empty text means that the dictionary and the
        // data agree.
        const char* text;
    };
    const Case cases[] = {
        {"Type1", nullptr, SN_FontFile, SN_Type1, ""},
        {"MMType1", nullptr, SN_FontFile2, SN_Type1, "%%[ Warning: PDF font defines FontFile2, but font data is Type1 ]%%\n"},
        {"TrueType", nullptr, SN_FontFile, SN_Type1, "%%[ Warning: PDF font type is TrueType, but font data is Type1 ]%%\n"},
        {"TrueType", nullptr, SN_FontFile2, SN_TrueType, ""},
        {"CIDFontType2", "OpenType", SN_FontFile3, SN_TrueType, ""},
        {"TrueType", "Type1C", SN_FontFile3, SN_TrueType,
         "%%[ Warning: PDF font type is TrueType/Type1C, but font data is TrueType ]%%\n"},
        {"TrueType", nullptr, SN_FontFile3, SN_TrueType, "%%[ Warning: PDF FontFile3 SubType is not defined ]%%\n"},
        {"Type1", nullptr, SN_FontFile2, SN_TrueType, "%%[ Warning: PDF font type is Type1, but font data is TrueType ]%%\n"},
        {"Type1", "Type1C", SN_FontFile3, SN_CFF, ""},
        {"CIDFontType0", "CIDFontType0C", SN_FontFile3, SN_CFF, ""},
        {"CIDFontType0", "Type1C", SN_FontFile3, SN_CFF,
         "%%[ Warning: PDF font type is CIDFontType0/Type1C, but font data is CFF ]%%\n"},
        {"Type1", nullptr, SN_FontFile, SN_CFF, "%%[ Warning: PDF font defines FontFile, but font data is CFF ]%%\n"},
        {"TrueType", "OpenType", SN_FontFile3, SN_CFF,
         "%%[ Warning: PDF font type is TrueType/OpenType, but font data is CFF ]%%\n"},
        {"CIDFontType0", "OpenType", SN_FontFile3, SN_OpenType, ""},
        {"Type1", nullptr, SN_FontFile2, SN_OpenType, "%%[ Warning: PDF font defines FontFile2, but font data is OpenType ]%%\n"},
        {"Type1", nullptr, SN_FontFile3, SN_OpenType, "%%[ Warning: PDF FontFile3 SubType is not defined ]%%\n"},
        {"TrueType", nullptr, SN_FontFile2, SN_OpenType, "%%[ Warning: PDF font type is TrueType, but font data is OpenType ]%%\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pdfFontMismatchText(c.subtype, c.ff3, c.key, c.kind), c.text) << c.subtype << " " << c.kind;
}

// Each row has a dictionary that is wrong about its program, and still the page must draw both
// glyphs without an error. What differs between the rows is the warnings.
TEST(PdfFontFile, RepairedTheDataDecidesAndDisagreementIsReported) {
    const std::string otf = program(kNimbusOtf), ttf = program(kDejaVu), pfa = program(kNimbusPfa);
    const std::string consistent = "%%[ Warning: PDF Font dictionary Subtype is not consistent with FontFile ]%%\n";
    struct Case {
        const char* name;
        std::string subtype, files;
        // The data and the dictionary entries of stream object 11. They are joined below as
        // "stream:", the entries, a bar and the data.
        std::string data, streamEntries;
        std::vector<std::string> messages;  // in this order
    };
    // In the last row the descriptor holds a dictionary in place of a reference, so nothing points
    // to object 11 and the two fills do not come from its program.
    const Case cases[] = {
        {"OpenType data under FontFile2 of a Type1 font", "Type1", "/FontFile2 11 0 R", otf, "",
         {consistent, "%%[ Warning: PDF font defines FontFile2, but font data is OpenType ]%%\n"}},
        {"segmented Type 1 data", "Type1", "/FontFile 11 0 R", pfb(pfa), "",
         {"%%[ Warning: Invalid PFB font embedded in PDF ]%%\n"}},
        {"TrueType data under FontFile", "TrueType", "/FontFile 11 0 R", ttf, "",
         {consistent, "%%[ Warning: PDF font defines FontFile, but font data is TrueType ]%%\n"}},
        {"OpenType data under FontFile3 /Type1C", "Type1", "/FontFile3 11 0 R", otf, "/Subtype /Type1C",
         {"%%[ Warning: PDF font type is Type1/Type1C, but font data is OpenType ]%%\n"}},
        {"FontFile3 without a Subtype", "Type1", "/FontFile3 11 0 R", otf, "",
         {consistent, "%%[ Warning: PDF FontFile3 SubType is not defined ]%%\n"}},
        {"a font file that is a dictionary", "TrueType", "/FontFile2 << /A 1 >>", ttf, "",
         {"%%[ Warning: FontFile2 has invalid type ]%%\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown s = show(c.subtype, c.files, {{11, "stream:" + c.streamEntries + "|" + c.data}}, true);
        EXPECT_EQ(s.error, "") << s.messages;
        EXPECT_EQ(s.fills, 2);
        // The search position moves past each message found, so the next one must come later in
        // the text. A message that is missing leaves the position alone, and the rest are still
        // looked for.
        size_t at = 0;
        for (const std::string& m : c.messages) {
            const size_t found = s.messages.find(m, at);
            EXPECT_NE(found, std::string::npos) << m << "\nin:\n" << s.messages;
            if (found != std::string::npos) at = found + m.size();
        }
        // Rows that expect two messages have the consistency warning as the first of them. Rows
        // with a single message must not bring it at all.
        if (c.messages.size() < 2) EXPECT_EQ(s.messages.find(consistent), std::string::npos) << s.messages;
    }
    // Agreement says nothing.
    const Shown agreed = show("TrueType", "/FontFile2 11 0 R", {{11, "stream:|" + ttf}}, true);
    EXPECT_EQ(agreed.messages.find("Warning"), std::string::npos) << agreed.messages;
    EXPECT_EQ(agreed.fills, 2);
}

TEST(PdfFontFile, AnUnreadableFontFileLoadsTheFontByNameUnlessFallbackIsBlocked) {
    // Two bytes are too few to tell a kind by: the first test gets -1 for three.
    const std::vector<std::pair<int, std::string>> empty = {{11, "stream:|ab"}};
    const Shown byName = show("TrueType", "/FontFile2 11 0 R", empty, true);
    EXPECT_EQ(byName.error, "");
    EXPECT_NE(byName.messages.find(
                  "%%[ Warning, font has invalid /FontFile stream.  Attempting to load font by name... ]%%\n"),
              std::string::npos)
        << byName.messages;
    EXPECT_EQ(byName.fills, 2);  // the substitute's glyphs
    // The last argument sets BlockFontFallback, the only difference from the load above, so the
    // same file now ends in an error.
    const Shown blocked = show("TrueType", "/FontFile2 11 0 R", empty, true, true);
    EXPECT_EQ(blocked.error, "/invalidfont") << blocked.messages;
}

// Without repair nothing is put right or warned about: a program either fits its dictionary and
// draws, or the load ends in an error and draws nothing.
TEST(PdfFontFile, WithoutRepairTheDictionaryDecidesAndDisagreementIsInvalid) {
    const std::string otf = program(kNimbusOtf), ttf = program(kDejaVu);
    struct Case {
        const char* name;
        std::string subtype, files, data, streamEntries, error;
        int fills;
    };
    // The errors differ by what went wrong: /typecheck for an entry of the wrong type, /ioerror
    // for data its filter cannot decode, /invalidfont for a program that does not fit the
    // dictionary or cannot be read as a font. FontFile3 with /OpenType takes the TrueType program
    // in a TrueType font and the CFF one in a Type1 font.
    const Case cases[] = {
        {"TrueType under FontFile2", "TrueType", "/FontFile2 11 0 R", ttf, "", "", 2},
        {"a Type1 font with FontFile2", "Type1", "/FontFile2 11 0 R", ttf, "", "/invalidfont", 0},
        {"a TrueType font with FontFile3 of no Subtype", "TrueType", "/FontFile3 11 0 R", ttf, "", "/invalidfont", 0},
        {"a TrueType font with FontFile3 /OpenType", "TrueType", "/FontFile3 11 0 R", ttf, "/Subtype /OpenType", "", 2},
        {"a Type1 font with FontFile3 /OpenType", "Type1", "/FontFile3 11 0 R", otf, "/Subtype /OpenType", "", 2},
        {"a TrueType font with FontFile3 /Type1C", "TrueType", "/FontFile3 11 0 R", ttf, "/Subtype /Type1C",
         "/invalidfont", 0},
        {"a font file that is a dictionary", "TrueType", "/FontFile2 << /A 1 >>", ttf, "", "/typecheck", 0},
        {"a TrueType program with a Length1 that is no integer", "TrueType", "/FontFile2 11 0 R", ttf,
         "/Length1 /Big", "/typecheck", 0},
        {"a program whose data cannot be decoded", "TrueType", "/FontFile2 11 0 R", "not flate data at all",
         "/Filter /FlateDecode", "/ioerror", 0},
        {"a program FreeType refuses", "TrueType", "/FontFile2 11 0 R", "not a font program", "", "/invalidfont", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown s = show(c.subtype, c.files, {{11, "stream:" + c.streamEntries + "|" + c.data}}, false);
        EXPECT_EQ(s.error, c.error) << s.messages;
        EXPECT_EQ(s.fills, c.fills);
        // Even the rows that fail must stay silent: the disagreement shows as an error, not as a
        // warning.
        EXPECT_EQ(s.messages.find("Warning"), std::string::npos) << s.messages;
    }
}

namespace {

// "<0024><0025>" through a Type 0 font over a CIDFontType2 (Subtype given)
// whose CIDToGIDMap entry is the one given.
Shown showCid(const std::string& subtype, const std::string& file, const std::string& data, const std::string& map,
              std::vector<std::pair<int, std::string>> objects, bool repair) {
    // The list is taken by value, so adding to it leaves the caller's alone. Numbers 10 to 12 are
    // used here; the stream of a map is 20 in the callers.
    objects.push_back({10, "<< /Type /Font /Subtype /" + subtype + " /BaseFont /Sample /CIDSystemInfo << /Registry "
                           "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 11 0 R /DW 1000 " + map +
                           " >>"});
    objects.push_back({11, "<< /Type /FontDescriptor /FontName /Sample /Flags 4 /FontBBox [0 0 1000 1000] /" + file +
                           " 12 0 R >>"});
    objects.push_back({12, "stream:|" + data});
    // Identity-H reads two bytes for each character and takes them as the CID, so this string is
    // the CIDs 0x24 and 0x25, two glyphs.
    const std::string pdf = pdftest::onePage("BT /F1 10 Tf 20 50 Td <00240025> Tj ET",
                                             "/Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /Sample "
                                             "/Encoding /Identity-H /DescendantFonts [10 0 R] >> >>",
                                             objects);
    PdfJob job(true);
    if (repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
    Shown s;
    const std::string trace = job.runPage(pdf);
    s.error = job.lastError();
    s.messages = job.messages();
    s.fills = pdftest::count(trace, "\nfill\n");
    s.trace = trace;
    return s;
}

}  // namespace

TEST(PdfFontFile, ACidFontsTrueTypeProgramTakesItsCidToGidMap) {
    const std::string ttf = program(kDejaVu), otf = program(kNimbusOtf);
    // CID 0x24 and 0x25 to glyph 0 (the notdef box) by a map of 0x26 zero entries.
    const std::string zeros(2 * 0x26, '\0');
    // The rows differ in the map entry alone: font program and text are the same throughout.
    struct Case {
        const char* name;
        std::string map;
        std::string error;
        bool mapped;  // the glyphs are the map's, not the CIDs'
    };
    const Case cases[] = {
        {"absent: identity", "", "", false},
        {"/Identity", "/CIDToGIDMap /Identity", "", false},
        {"a stream", "/CIDToGIDMap 20 0 R", "", true},
        {"another name", "/CIDToGIDMap /Other", "/typecheck", false},
        {"a number", "/CIDToGIDMap 5", "/typecheck", false},
    };
    // The trace of a font without a map is what the rows are compared with. It must have drawn
    // both glyphs, or the comparisons would mean nothing, hence the assertion.
    const Shown identity = showCid("CIDFontType2", "FontFile2", ttf, "", {}, false);
    ASSERT_EQ(identity.fills, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Object 20 is written for every row, but only the row with the reference uses it. Its 76
        // bytes are 38 entries of two bytes, which cover the CIDs 0 to 0x25.
        const Shown s = showCid("CIDFontType2", "FontFile2", ttf, c.map, {{20, "stream:|" + zeros}}, false);
        EXPECT_EQ(s.error, c.error) << s.messages;
        // A row that expects an error has no glyphs to compare.
        if (!c.error.empty()) continue;
        EXPECT_EQ(s.fills, 2);
        // The fill count is 2 with or without a map, so only the traces can tell glyph 0 drawn
        // twice from glyphs 0x24 and 0x25.
        EXPECT_EQ(s.trace != identity.trace, c.mapped);
    }
    // A CIDFont's OpenType program with a map: warned about, and used.
    const Shown open = showCid("CIDFontType2", "FontFile2", otf, "/CIDToGIDMap 20 0 R", {{20, "stream:|" + zeros}}, true);
    // This load is repaired, since the loads without repair above give errors but no warnings.
    EXPECT_EQ(open.error, "") << open.messages;
    EXPECT_NE(open.messages.find("%%[ Warning: OpenType/CFF font using CIDToGIDMap ]%%\n"), std::string::npos)
        << open.messages;
}

TEST(PdfType0, WrongEntriesOfAType0FontAreTypechecks) {
    const std::string ttf = program(kDejaVu);
    // The descendant font is the same and sound in every row; only the entries of the Type 0
    // dictionary change.
    const std::string cid = "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Sample /CIDSystemInfo << /Registry (Adobe) "
                            "/Ordering (Identity) /Supplement 0 >> /FontDescriptor 11 0 R /DW 1000 >>";
    struct Case {
        const char* name;
        std::string entries, error;
    };
    // The first row shows that the rest of the file is good, so each later row fails because of
    // the one entry it changes. The second refers straight to the descendant's dictionary, where
    // an array is required.
    const Case cases[] = {
        {"sound", "/BaseFont /Sample /Encoding /Identity-H /DescendantFonts [10 0 R]", ""},
        {"DescendantFonts not an array", "/BaseFont /Sample /Encoding /Identity-H /DescendantFonts 10 0 R", "/typecheck"},
        {"a descendant that is no dictionary", "/BaseFont /Sample /Encoding /Identity-H /DescendantFonts [5]",
         "/typecheck"},
        {"an Encoding neither name nor stream", "/BaseFont /Sample /Encoding 5 /DescendantFonts [10 0 R]", "/typecheck"},
        {"no Encoding", "/BaseFont /Sample /DescendantFonts [10 0 R]", "/typecheck"},
        {"a BaseFont that is no name", "/BaseFont (Sample) /Encoding /Identity-H /DescendantFonts [10 0 R]",
         "/typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = pdftest::onePage(
            "BT /F1 10 Tf 20 50 Td <00240025> Tj ET", "/Font << /F1 << /Type /Font /Subtype /Type0 " + c.entries + " >> >>",
            {{10, cid},
             {11, "<< /Type /FontDescriptor /FontName /Sample /Flags 4 /FontBBox [0 0 1000 1000] /FontFile2 12 0 R >>"},
             {12, "stream:|" + ttf}});
        PdfJob job(true);
        const std::string trace = job.runPage(pdf);
        EXPECT_EQ(job.lastError(), c.error) << job.messages();
        // An error must stop the text altogether: either both glyphs are drawn or none is.
        EXPECT_EQ(pdftest::count(trace, "\nfill\n"), c.error.empty() ? 2 : 0);
    }
}

TEST(PdfFontFile, AnEmbeddedProgramIsNamedByTheBaseFontWithoutItsSubsetTag) {
    const std::string ttf = program(kDejaVu), otf = program(kNimbusOtf), pfa = program(kNimbusPfa);
    const std::string cff = cffOf(otf);
    // Without the table the CFF row would fail for a reason that has nothing to do with names, so
    // the test ends here.
    ASSERT_FALSE(cff.empty());
    struct Case {
        const char* name;
        std::string subtype, files, data, streamEntries, fontName;
    };
    // The installed programs carry names of their own, so Sample can only come from the BaseFont
    // /ABCDEF+Sample, with the six letters and the plus sign taken off.
    const Case cases[] = {
        {"TrueType", "TrueType", "/FontFile2 11 0 R", ttf, "", "Sample"},
        {"OpenType", "Type1", "/FontFile3 11 0 R", otf, "/Subtype /OpenType", "Sample"},
        {"CFF", "Type1", "/FontFile3 11 0 R", cff, "/Subtype /Type1C", "Sample"},
        {"Type 1", "Type1", "/FontFile 11 0 R", pfa, "", "Sample"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A PostScript XObject shows the current font's name.
        const std::string pdf = pdftest::onePage(
            "BT /F1 10 Tf 20 50 Td (II) Tj ET /P Do",
            "/Font << /F1 << /Type /Font /Subtype /" + c.subtype + " /BaseFont /ABCDEF+Sample /FontDescriptor 10 0 R >> >> "
            "/XObject << /P 12 0 R >>",
            {{10, "<< /Type /FontDescriptor /FontName /ABCDEF+Sample /Flags 32 /FontBBox [0 0 1000 1000] " + c.files + " >>"},
             {11, "stream:" + c.streamEntries + "|" + c.data},
             {12, "stream:/Subtype /PS|(font=) print currentfont /FontName get =="}});
        PdfJob job(true);
        // The content calls /P after the text, so by then the font has been loaded and is the
        // current one.
        job.runPage(pdf);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        // The slash before the name and the line end after it make the match exact: neither a tag
        // left in place nor a longer name would pass.
        EXPECT_NE(job.messages().find("font=/" + c.fontName + "\n"), std::string::npos) << job.messages();
    }
}

namespace {

// The page answer that asks for the PDF dictionaries to be kept.
int keepDictionaries(PdfJob*, int code, void* block, size_t size) {
    // The job may call this for other codes too; those blocks are left as they are. The size check
    // makes sure that the four bytes written below fit the block.
    if (code != 0x10987 || size != sizeof(int32_t)) return 0;
    *static_cast<int32_t*>(block) = 1;
    return 0;
}

}  // namespace

TEST(PdfType0, TheType0DictionaryIsKeptInTheFontWhenTheDevicesAsk) {
    const std::string ttf = program(kDejaVu);
    const std::string pdf = pdftest::onePage(
        "BT /F1 10 Tf 20 50 Td <0024> Tj ET /P Do",
        "/Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /Sample /Encoding /Identity-H /DescendantFonts [10 0 R] >> >> "
        "/XObject << /P 13 0 R >>",
        {{10, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Sample /CIDSystemInfo << /Registry (Adobe) /Ordering "
              "(Identity) /Supplement 0 >> /FontDescriptor 11 0 R /DW 1000 >>"},
         {11, "<< /Type /FontDescriptor /FontName /Sample /Flags 4 /FontBBox [0 0 1000 1000] /FontFile2 12 0 R >>"},
         {12, "stream:|" + ttf},
         {13, "stream:/Subtype /PS|(kept=) print currentfont dup /PDFDict known { /PDFDict get /Subtype get } { pop "
              "/none } ifelse =="}});
    // The same file runs twice and only the answer differs, so the entry in the font must come
    // from that answer.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        PdfJob job(true);
        // The answer is set before the page runs, because the question is put while it runs.
        if (keep) job.answer = keepDictionaries;
        job.runPage(pdf);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        // Type0 in the message also shows which dictionary was kept: the descendant's would print
        // CIDFontType2.
        EXPECT_NE(job.messages().find(keep ? "kept=/Type0\n" : "kept=/none\n"), std::string::npos) << job.messages();
    }
}

TEST(PdfFontFile, TheSuitesEmbeddedProgramsAgreeWithTheirDictionaries) {
    // Real producers' fonts (Type 1C, CID CFF, TrueType, CID TrueType, Type 1): repaired, none is
    // reported as other than its dictionary says.
    const char* files[] = {"cff-text-dvips.pdf",           "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf",
                           "truetype-text-cairo.pdf",      "truetype-text-libreoffice.pdf", "type1-text-objstm.pdf",
                           "poster-icc-cmyk-smask-rtl.pdf", "incremental-quartz.pdf"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f));
        ASSERT_FALSE(bytes.empty());
        // At most the first three pages of a file are tried, each in a job of its own, so the
        // messages checked belong to that page alone.
        for (int page = 1; page <= 3; ++page) {
            PdfJob job(true);
            job.run("<< /RepairBrokenPDF true >> setuserparams");
            job.pushBytes(bytes);
            const std::string pages = job.eval("PDFfile PDFpagecount");
            // The count comes back as text. With two pages the loop runs 1 and 2 and ends at 3.
            if (page > std::atoi(pages.c_str())) break;
            job.runPage(bytes, page);
            EXPECT_EQ(job.lastError(), "") << page;
            // Parts of the messages are enough here and cover their variants: "but font data is"
            // stands both in the warnings about the font type and in those about the entry.
            for (const char* warning : {"not consistent with FontFile", "but font data is", "SubType is not defined",
                                        "invalid /FontFile stream", "Invalid PFB", "has invalid type"})
                EXPECT_EQ(job.messages().find(warning), std::string::npos) << "page " << page << "\n" << job.messages();
        }
    }
}
