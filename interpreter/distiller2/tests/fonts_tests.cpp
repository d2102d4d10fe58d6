// Font dictionaries at the end of the job: whole jobs of a real interpreter
// with the base 35 fonts write their fonts, which the peer tools read back;
// records made by hand show the writers' cases one by one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <tuple>
#include <algorithm>
#include <string>

#include "cfftesthelpers.h"
#include "pdfobjects.h"
#include "distflatten.h"
#include "distt1glyphs.h"
#include "disthostfonts.h"
#include "distfonts.h"
#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "fonttest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "pdfcheck.h"
#include "type1font.h"
#include "vmnames.h"
#include "textjob.h"

namespace {


// A job with the base 35 fonts and the "@dist" layer over its chain.
class FontsJob : public disttest::TextJob {
public:
    // The level counts tenths of a PDF version, so the default 17 is PDF 1.7, and tests that need
    // the rules of an older version pass 12, 13, 14 or 15. The second argument names a file on the
    // interpreter's %ram% device. A test that needs the document for a peer tool therefore writes
    // the bytes of output() to a real file first.
    explicit FontsJob(int32_t level = 17) : TextJob(level, "%ram%fonts.pdf") {}
};

// The process number keeps two test processes that run at the same time from writing over each
// other's files. Within one process the names are told apart by what the tests append, such as
// "-mapped", "-emb" or "-t1cap" with a running number, so a new test that writes files needs a
// suffix of its own.
std::string tempBase() { return "/tmp/distfonts-" + std::to_string(::getpid()); }

// A base-35 font shown with two codes, not embedded: its own name, an Encoding dictionary listing the used
// codes, a descriptor, the widths of the two codes; the peer tools list it unembedded and extract the text.
TEST(FontDictionaries, AnUnembeddedFontIsListedAndItsTextExtracted) {
    FontsJob j;
    // err() runs the program and answers the name of the error it raised, so an empty string means
    // that it ran through. Showing the text captures the font's record, and the font objects are
    // written by "lshowpage lendjob". Other tests rely on that gap: they change the captured
    // records after the show and before those two operators.
    ASSERT_EQ(j.err("initgraphics /Helvetica findfont 12 scalefont setfont 10 100 moveto (AB) show "
                    "lshowpage lendjob"),
              "");
    // The font dictionary, its descriptor and its Encoding are separate objects, found here by a
    // key that each of them holds. Joining their texts lets one list of pieces be looked for
    // without saying which object holds which piece.
    const std::string font = j.objectsWith("/BaseFont") + j.objectsWith("/FontDescriptor") + j.objectsWith("/Differences");
    // Both widths are 667 although the text was shown at 12 points: Widths holds glyph space
    // units, not the scaled advances. FirstChar 65 and LastChar 66 are the codes of A and B, so
    // the array has 66 - 65 + 1 = 2 elements.
    for (const char* piece : {"/BaseFont/NimbusSans-Regular", "/FirstChar 65", "/LastChar 66", "/Widths[667 667]",
                              "/Subtype/Type1", "/Name/F0", "/Type/Font", "/FontDescriptor", "/Differences[65/A/B]",
                              "/BaseEncoding/MacRomanEncoding", "/Type/FontDescriptor", "/FontName/NimbusSans-Regular"})
        EXPECT_NE(font.find(piece), std::string::npos) << piece << "\n" << font;
    const std::string base = tempBase();
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // tools started on the next lines then see the whole file. With a named stream still open,
    // they could read a document cut short.
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    // After the font's type and encoding, pdffonts prints three columns: embedded, subset and
    // ToUnicode present. Three times "no" thus also says that a font with plain standard glyph
    // names is written without a ToUnicode map. The next check shows that the text can be
    // extracted all the same.
    EXPECT_TRUE(std::regex_search(log, std::regex("NimbusSans-Regular +Type 1 +\\S+ +no +no +no"))) << log;
    ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &log), 0) << log;
    EXPECT_NE(log.find("AB"), std::string::npos) << log;
    std::remove((base + ".pdf").c_str());
}

// Type 0 fonts that select their descendants by code (the 8/8, escape and shift mappings, and a
// 1/7 composite under an 8/8 one): each descendant's text becomes text in a font of its own, so
// pdffonts lists the three base fonts, pdftotext gives the text, and gs draws the page like the job.
TEST(FontDictionaries, MappedCompositeFontsWriteEachDescendant) {
    FontsJob j;
    // Deps fixes the order used below: 0 is Helvetica, 1 Times-Roman, 2 Courier. A font number in
    // the shown string indexes the Encoding array first, and the element found there indexes
    // FDepVector. T3 and T8 have Encodings that are not the identity, so a writer that mixed up
    // the two steps would use the wrong base font. TN nests the 1/7 font T4 as its descendant 0.
    const std::string define =
        "/Deps [/Helvetica findfont /Times-Roman findfont /Courier findfont] def "
        "/T2 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0 1 2] /FDepVector Deps >> definefont pop "
        "/T3 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 3 /Encoding [2 0 1] /FDepVector Deps >> definefont pop "
        "/T8 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 8 /Encoding [1 2] /FDepVector Deps >> definefont pop "
        "/T4 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 4 /Encoding [1 2] /FDepVector Deps >> definefont pop "
        "/TN << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0 1] "
        "/FDepVector [/T4 findfont /Helvetica findfont] >> definefont pop ";
    // T2 takes byte pairs: 00 48 is H in Helvetica, 01 65 is e in Times-Roman, 02 6C is l in
    // Courier. In T3, FF 01 picks Encoding[1] = 0, Helvetica, for "Wo", FF 02 Times-Roman for "rl"
    // and FF 00 Courier for "d". T8 starts in Times-Roman, 0E shifts to Courier and 0F back. In
    // TN, 00 E5 goes to T4, whose high bit 1 picks Courier and leaves 65, an e.
    const std::string page =
        "initgraphics /T2 findfont 14 scalefont setfont 10 170 moveto <0048 0165 026C 006C 016F> show "
        "/T3 findfont 14 scalefont setfont 10 140 moveto <FF01 576F FF02 726C FF00 64> show "
        "/T8 findfont 14 scalefont setfont 10 110 moveto <4D 0E 69 78 0F 65 64> show "
        "/TN findfont 14 scalefont setfont 10 80 moveto <00 4E 00 E5 01 73 00 74> show";
    ASSERT_EQ(j.err(define + page + " lshowpage lendjob"), "");
    const std::string base = tempBase() + "-mapped";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    for (const char* name : {"NimbusSans-Regular", "NimbusRoman-Regular", "NimbusMonoPS-Regular"})
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string(name) + " +Type 1 "))) << name << "\n" << log;
    ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &log), 0) << log;
    // The words come out whole although their letters change font inside the word, as in Hello,
    // where three fonts take turns. This fails if a descendant's codes are written with the
    // selecting bytes still in them or if the pieces are placed apart from each other.
    for (const char* text : {"Hello", "World", "Mixed", "Nest"}) EXPECT_NE(log.find(text), std::string::npos) << text << log;
    // define and page are kept as strings of their own so that the PostScript file holds the same
    // program as the job. Only the ending differs: showpage stands in for "lshowpage lendjob", and
    // setpagedevice gives the page its size of 200 by 200.
    std::ofstream(base + ".ps") << "%!PS\n<< /PageSize [200 200] >> setpagedevice " + define + page + " showpage\n";
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

}  // namespace

namespace {

// Records made by hand in a job of the real interpreter.
class Records : public FontsJob {
public:
    // Tests of this class fill records by hand and then call the writers directly, with ctx(),
    // layer and state coming from the job. Records get their index in the order of creation, and
    // the writers name the fonts F0, F1 and so on by it, so the order of the record() calls in a
    // test matters to what it expects.
    explicit Records(int32_t level = 17) : FontsJob(level) {}
    static size_t count(const std::string& text, const std::string& piece) {
        // The search goes on one byte after each hit, not after its end, so overlapping hits would
        // be counted too. The pieces counted in this document do not overlap themselves. Mind
        // prefixes, though: counting "Type 1" also counts a line that says "Type 1C", which one
        // test makes use of.
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }
    DistFont* record(int32_t type, const char* name, uint32_t flags = 0) {
        // EXPECT does not leave the function, so the null test after it is needed before the
        // fields are filled. The two names are separate copies. The flags are added to those that
        // distNewFontRecord set instead of replacing them, and the matrix gets the usual 0.001
        // scale, which tests change to force a descriptor of its own or a FontMatrix.
        DistFont* r = nullptr;
        EXPECT_EQ(distNewFontRecord(ctx(), layer, type, &r), 0);
        if (!r) return nullptr;
        r->baseFontName = copy(name);
        r->fontName = copy(name);
        r->captureFlags |= flags;
        r->descriptorFlags = DIST_FD_NONSYMBOLIC;
        r->fontMatrix[0] = r->fontMatrix[3] = 0.001f;
        return r;
    }
    char* copy(const char* text) {
        // One byte more than strlen holds the terminating zero that strcpy writes. The buffer
        // comes from the interpreter's allocator, like the other memory hung on a record, so a
        // string literal can be passed in without the record pointing at it.
        auto* t = static_cast<char*>(memAlloc(ctx(), std::strlen(text) + 1));
        std::strcpy(t, text);
        return t;
    }
    // Code c shows glyph `glyph` of width w; the record's root gets the node.
    DistGlyphNode* use(DistFont* r, int c, const char* glyph, float w, DistFont* holder = nullptr) {
        // The width is stored twice and differently. The encoding block keeps the float, while the
        // node gets it cut to an integer: 499.5 stays 499.5 in advanceX, which Widths later rounds
        // to 500, and becomes 499 in the node. A holder puts the node on another record, which is
        // how a glyph used by a merged child comes to lie on its parent.
        DistEncodingBlock* b = r->encodingBlock;
        b->used[c] = 1;
        b->advanceX[c] = w;
        b->encoding[c] = nameFromCString(ctx(), glyph);
        return node(holder ? holder : r, glyph, c, int32_t(w));
    }
    DistGlyphNode* node(DistFont* r, const char* glyph, int32_t code, int32_t advance, VmValue unicode = VM_EMPTY) {
        // A length of 0 makes a node without a charstring, enough for widths, names and Unicode
        // values but not for a font program. The node has to be in the glyph table as well as on
        // the record's list, because the writers find glyphs by key. VM_EMPTY as the Unicode value
        // means that none is known. Code -1 is used for a glyph that no code shows.
        DistGlyphNode* n = distFontNewGlyph(ctx(), r, 0);
        n->glyphKey = nameFromCString(ctx(), glyph);
        n->code = vmInt(code);
        n->advance = advance;
        n->unicode = unicode;
        EXPECT_EQ(distGlyphHashInsert(ctx(), &r->glyphTable, n), 0);
        return n;
    }
    VmValue utf16(std::initializer_list<int> units) {
        // Each unit is written high byte first, as a ToUnicode string needs it: 0xD83D, 0xDE00
        // become the bytes D8 3D DE 00. The length is passed on its own since the bytes may hold
        // zeros, as in 0x0041. The value returned is a new string, to be released or handed to a
        // node.
        std::string bytes;
        for (int u : units) {
            bytes += char(u >> 8);
            bytes += char(u & 255);
        }
        return vmVal(vmNewStringFrom(ctx(), bytes.data(), bytes.size(), 0));
    }
    // The text of the newest object, written by then.
    std::string newest() {
        // An object without a positive number has no text to look up, so it is answered like
        // having no object at all.
        DistObject* o = state.newest;
        return o && o->number > 0 ? object(o->number) : "<none>";
    }
    std::string objectOfRef(VmDict* d, const char* key) {
        // A value that refers to an object is stored as a name: "/%%/" followed by the object's id
        // in decimal, so the digits start at character 4. The id is not the PDF object number,
        // which is why the object is looked up before its text is fetched. Three different answers
        // tell the failures apart: no key, a name that is no reference, and an object not yet
        // written.
        const VmValue ref = dictGet(ctx(), d, nameFromCString(ctx(), key));
        if (!vmIsName(ref)) return "<none>";
        const std::string text(nameText(ref), nameLength(ref));
        if (text.rfind("/%%/", 0) != 0) return "<not a reference: " + text + ">";
        DistObject* o = distObjectById(&state, uint32_t(std::stoul(text.substr(4))));
        return o && o->number > 0 ? object(o->number) : "<unwritten>";
    }
    // The dictionary comes with a reference that belongs to the caller, and release() below gives
    // it back. Tests that pass a dictionary to a writer still own it afterwards, since they read
    // the keys the writer added.
    VmDict* dict() { return vmNewDict(ctx(), 8, 0); }
    void release(VmDict* d) { objRelease(ctx(), vmVal(d)); }
};

// The one-byte CMap: ranges of kind 0 and 1, the split at a high-byte change, the line break after the
// eighth destination, blocks of 100, two-unit strings.
TEST(ToUnicode, OneByteRanges) {
    struct Case {
        // codes pairs a character code with its UTF-16 units. One unit is passed to the writer as
        // an integer, two units as a string value. The texts in present must all occur in the CMap
        // and those in absent must not, which is how a wrong grouping is told from a right one.
        const char* what;
        std::vector<std::pair<int, std::vector<int>>> codes;  // code, UTF-16 units (one: an integer)
        std::vector<std::string> present, absent;
    };
    std::vector<Case> cases = {
        {"a run", {}, {"1 beginbfrange\n<41><5a><0041>\nendbfrange\n"}, {"["}},
        {"singles", {{1, {0x31}}, {2, {0x20}}, {3, {0x300}}}, {"1 beginbfrange\n<01><03>[<0031><0020><0300>]\n"}, {}},
        {"high byte", {{10, {0xFF}}, {11, {0x100}}}, {"<0a><0b>[<00ff><0100>]\n"}, {"<0a><0b><00ff>"}},
        {"nine", {}, {"<00><08>[<0041><0043><0045><0047><0049><004b><004d><004f>\n <0051>]\n"}, {"<0051>\n ]"}},
        {"blocks", {}, {"100 beginbfrange\n", "28 beginbfrange\n", "<fe><fe><033b>"}, {"101 beginbfrange"}},
        {"string", {{5, {0xD83D, 0xDE00}}}, {"<05><05><d83dde00>\n"}, {"<d83d><de00>"}},
        {"run then single", {{65, {0x41}}, {66, {0x42}}, {67, {0x20}}}, {"2 beginbfrange\n<41><42><0041>\n<43><43><0020>\n"}, {}},
        {"header", {{0, {0x41}}}, {"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo <<\n"
                                   "/Registry (F0) /Ordering (T42UV) /Supplement 0 >> def\n/CMapName /F0 def\n"
                                   "/CMapType 2 def\n1 begincodespacerange <00> <FF> endcodespacerange\n",
                                   "endcmap CMapName currentdict /CMap defineresource pop end end\n"}, {}},
    };
    // Cases 0, 3 and 4 are too long to spell out and are filled here by position, so a case put in
    // before them shifts the indices and these loops must follow. Case 0 maps 65 to 90 to
    // themselves: codes and values rise together, so a single range with one destination,
    // <41><5a><0041>, is enough.
    for (int c = 65; c <= 90; ++c) cases[0].codes.push_back({c, {c}});
    // Codes 0 to 8 get 0x41, 0x43 and so on up to 0x51. The codes are neighbours but the values go
    // up by two, so they share one range with an array of destinations. The ninth value, 0x51, is
    // the first on a new line. The text ruled out in this case would be a break after the last
    // value.
    for (int c = 0; c < 9; ++c) cases[3].codes.push_back({c, {0x41 + 2 * c}});
    // Only even codes are mapped, so none has a neighbour and each needs a range of its own: 128
    // ranges, written as a block of 100 and one of 28. The last is code 254, or fe, with 0x41 + 3
    // x 254 = 827 = 0x33b.
    for (int c = 0; c < 256; c += 2) cases[4].codes.push_back({c, {0x41 + 3 * c}});
    for (const Case& k : cases) {
        Records j;
        DistFont* r = j.record(2, "Own");
        VmValue codes[256];
        // Unmapped codes hold the integer kDistNoUnicode, not an empty value, so the whole table
        // has to be filled before the case's codes are put in. The writer reads all 256 entries.
        for (VmValue& v : codes) v = vmInt(kDistNoUnicode);
        for (const auto& [code, units] : k.codes) codes[code] = units.size() == 1 ? vmInt(units[0]) : j.utf16({units[0], units[1]});
        VmDict* d = j.dict();
        ASSERT_EQ(distWriteToUnicode8(j.ctx(), j.layer, d, r, codes), 0) << k.what;
        const std::string text = j.objectOfRef(d, "ToUnicode");
        for (const std::string& p : k.present) EXPECT_NE(text.find(p), std::string::npos) << k.what << ": " << p << "\n" << text;
        for (const std::string& p : k.absent) EXPECT_EQ(text.find(p), std::string::npos) << k.what << ": " << p << "\n" << text;
        // The string values in the table belong to the test, and the loop releases them with the
        // rest. It runs after the CMap's text was read, when the writer is done with them.
        for (VmValue v : codes) objRelease(j.ctx(), v);
        j.release(d);
    }
}

TEST(ToUnicode, NothingMappedWritesNothing) {
    Records j;
    DistFont* r = j.record(2, "Own");
    VmValue codes[256];
    // With the marker at all 256 codes the writer succeeds and leaves the dictionary without the
    // key. A CMap that maps nothing is thus told apart from an error, and no empty stream is
    // written.
    for (VmValue& v : codes) v = vmInt(kDistNoUnicode);
    VmDict* d = j.dict();
    ASSERT_EQ(distWriteToUnicode8(j.ctx(), j.layer, d, r, codes), 0);
    EXPECT_EQ(dictGet(j.ctx(), d, nameFromCString(j.ctx(), "ToUnicode")), VM_EMPTY);
    j.release(d);
}

// The two-byte CMap: singles in blocks of 100, 100 and 50, runs under one high byte, string values.
TEST(ToUnicode, TwoByteSinglesAndRanges) {
    Records j;
    DistFont* r = j.record(11, "CID");
    // Codes 0, 2, 4 up to 498 have no neighbours, and their values are three apart, so these 250
    // glyphs become single mappings. With the three singles added below they make 253, which gives
    // two blocks of 100 and one of 53.
    for (int i = 0; i < 250; ++i) j.node(r, ("g" + std::to_string(i)).c_str(), 2 * i, 0, vmInt(0x4E00 + 3 * i));
    // The five nodes are made from code 604 down to 600, with values 0x65 down to 0x61. The one
    // range <0258><025c><0061> comes out only if the writer sorts the nodes by code before it
    // looks for runs, since 600 is 0x258 and 604 is 0x25c.
    for (int i = 0; i < 5; ++i) j.node(r, ("r" + std::to_string(i)).c_str(), 604 - i, 0, vmInt(0x65 - i));  // out of order
    // Code 0x2FF with value 0x1FF and code 0x300 with value 0x200 follow on from each other in
    // both numbers. They are still written as two singles, because a range must not cross a change
    // of the high byte.
    j.node(r, "h0", 0x2FF, 0, vmInt(0x1FF));
    j.node(r, "h1", 0x300, 0, vmInt(0x200));
    j.node(r, "s", 700, 0, j.utf16({0xD83D, 0xDE00}));
    // This glyph has no Unicode value, so its code 800, which is 0x0320, must not occur in the
    // CMap at all. It is left out and does not stop the rest from being written.
    j.node(r, "none", 800, 0);
    VmDict* d = j.dict();
    ASSERT_EQ(distWriteToUnicode16(j.ctx(), j.layer, d, r, nullptr), 0);
    const std::string text = j.objectOfRef(d, "ToUnicode");
    EXPECT_EQ(Records::count(text, "100 beginbfchar\n"), 2u) << text;
    EXPECT_EQ(Records::count(text, "53 beginbfchar\n"), 1u) << text;
    EXPECT_EQ(Records::count(text, "1 beginbfrange\n<0258><025c><0061>\nendbfrange\n"), 1u) << text;
    for (const char* p : {"<0000><4e00>\n", "<02ff><01ff>\n", "<0300><0200>\n", "<02bc><d83dde00>\n",
                          "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"})
        EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    EXPECT_EQ(text.find("<0320>"), std::string::npos) << text;
    // The order of the two kinds is fixed: blocks of single mappings come before blocks of ranges.
    EXPECT_LT(text.find("endbfchar"), text.find("beginbfrange")) << text;
    j.release(d);
}

// A CIDFont without values: a known collection at the level writes nothing, another tries the resource file.
TEST(ToUnicode, KnownCollectionsByLevelAndTheResourceFile) {
    struct Case {
        // A pair of level and supplement decides the outcome. At level 13, Japan1 supplement 2
        // counts as known and gives no map, while supplement 3 does not and the file is read. At
        // level 14, Japan1 4 is known but GB1 5 is not. The records have no glyph nodes, so the
        // whole content must come from the resource file.
        int32_t level;
        const char* ordering;
        int32_t supplement;
        bool written;
    } cases[] = {{13, "Japan1", 2, false}, {13, "Japan1", 3, true}, {14, "Japan1", 4, false}, {15, "Korea1", 2, false},
                 {14, "GB1", 5, true}};
    for (const Case& k : cases) {
        Records j(k.level);
        // The file name is built from registry, ordering and the supplement in three digits, as in
        // Adobe-Japan1-003. The contents are short marker texts, no real CMaps: what counts is
        // that the bytes of the right file arrive in the ToUnicode stream.
        ASSERT_EQ(j.err("(%ram%res/CMap/) pop (%ram%res/CMap/Adobe-Japan1-003) (w) file dup (/CIDInit begin end) "
                        "writestring closefile (%ram%res/CMap/Adobe-GB1-005) (w) file dup (gb) writestring closefile"),
                  "");
        DistFont* r = j.record(9, "CID");
        r->registry = nameFromCString(j.ctx(), "Adobe");
        r->ordering = nameFromCString(j.ctx(), k.ordering);
        r->supplement = k.supplement;
        VmDict* params = j.dict();
        // The two parameters are put together into the path: "%ram%res", the separator "/", then
        // CMap and the file's name. Both have to be strings, and the test after this one shows
        // what happens when either is absent.
        ASSERT_EQ(dictPut(j.ctx(), params, nameFromCString(j.ctx(), "GenericResourceDir"),
                          vmVal(vmNewStringFromC(j.ctx(), "%ram%res"))), 0);
        ASSERT_EQ(dictPut(j.ctx(), params, nameFromCString(j.ctx(), "GenericResourcePathSep"),
                          vmVal(vmNewStringFromC(j.ctx(), "/"))), 0);
        VmDict* d = j.dict();
        ASSERT_EQ(distWriteToUnicode16(j.ctx(), j.layer, d, r, params), 0) << k.ordering << k.supplement;
        const std::string text = j.objectOfRef(d, "ToUnicode");
        // The expected text follows from the supplement because just one written case has
        // supplement 3, the Japan1 one. The other written case is GB1 with 5. A further case needs
        // a marker text and a choice of its own here.
        if (k.written)
            EXPECT_NE(text.find(k.supplement == 3 ? "/CIDInit begin end" : "gb"), std::string::npos) << text;
        else
            EXPECT_EQ(text, "<none>") << k.level << " " << k.ordering << k.supplement;
        j.release(d);
        j.release(params);
    }
}

// Missing resource names are a typecheck; a file that is not there is no error.
TEST(ToUnicode, ResourceDirectoryMustBeStrings) {
    Records j(17);
    DistFont* r = j.record(9, "CID");
    r->registry = nameFromCString(j.ctx(), "Adobe");
    r->ordering = nameFromCString(j.ctx(), "Japan1");
    r->supplement = 7;
    VmDict* d = j.dict();
    // Supplement 7 is not among the known ones, so the writer has to go for the file, and the
    // three calls give it a little more each time. Without parameters it is a typecheck, with the
    // directory alone still a typecheck. With directory and separator the path can be formed, the
    // file is not found, and the call succeeds without a key.
    EXPECT_EQ(distWriteToUnicode16(j.ctx(), j.layer, d, r, nullptr), E_typecheck);
    VmDict* params = j.dict();
    ASSERT_EQ(dictPut(j.ctx(), params, nameFromCString(j.ctx(), "GenericResourceDir"), vmVal(vmNewStringFromC(j.ctx(), "%ram%none"))), 0);
    EXPECT_EQ(distWriteToUnicode16(j.ctx(), j.layer, d, r, params), E_typecheck);
    ASSERT_EQ(dictPut(j.ctx(), params, nameFromCString(j.ctx(), "GenericResourcePathSep"), vmVal(vmNewStringFromC(j.ctx(), "/"))), 0);
    EXPECT_EQ(distWriteToUnicode16(j.ctx(), j.layer, d, r, params), 0);
    EXPECT_EQ(j.objectOfRef(d, "ToUnicode"), "<none>");
    j.release(d);
    j.release(params);
}

// Names that spell their values.
TEST(ToUnicode, ValuesOfGlyphNames) {
    Records j;
    // The cases trace the rules for names. "uni" takes groups of four upper-case hex digits: one
    // group gives an integer, two give a string of both units. A surrogate such as D800 rejects
    // the whole name even in the second group, while E000 just above that range is accepted.
    // Lower-case digits and a count of three or five digits give no value. Names without such a
    // prefix are looked up, so ffi gives 64259.
    struct Case {
        const char* name;
        std::string value;  // "i<n>" an integer, "s<hex>" a string, "none"
    } cases[] = {{"uni0041", "i65"},        {"u0041", "i65"},        {"uni00410042", "s00410042"}, {"uniD800", "none"},
                 {"uniE000", "i57344"},     {"u00e9", "none"},       {"uni004", "none"},          {"u1F600", "none"},
                 {"uni0041D800", "none"},   {"ffi", "i64259"},       {"A", "i65"},                {"Zzz", "none"},
                 {"uni00a9", "none"}};
    for (const Case& k : cases) {
        const VmValue v = distUnicodeOfGlyphName(j.ctx(), k.name, std::strlen(k.name));
        std::string got = "none";
        // "No value" can come back as the integer kDistNoUnicode, so an integer alone does not
        // mean success. It has to be told from a real one before it is turned into "i" and the
        // number.
        if (vmIsInt(v) && vmIntOf(v) != kDistNoUnicode) got = "i" + std::to_string(vmIntOf(v));
        if (vmIsType(v, VT_STRING)) {
            got = "s";
            // Two hex digits and the terminating zero need three bytes. The string value is a new
            // object that belongs to the caller, so it is released once its bytes are copied into
            // the text.
            char hex[4];
            for (int64_t i = 0; i < vmStr(v)->h.length; ++i) {
                std::snprintf(hex, sizeof hex, "%02X", vmStr(v)->chars[i]);
                got += hex;
            }
            objRelease(j.ctx(), v);
        }
        EXPECT_EQ(got, k.value) << k.name;
    }
}

// The ToUnicode decision of glyph names: a suffix, a name outside the standard set, a code whose name differs
// from WinAnsiEncoding's without a named base encoding need one; standard names under a base encoding do not.
TEST(ToUnicode, GlyphNamesDecideWhetherOneIsNeeded) {
    // In "a.sc" the suffix is dropped to find the value, so code 61 maps to 0061, and as soon as
    // one glyph needs the map the others are listed too, here A. In "unlisted name" codes 41 and
    // 42 are neighbours but 0041 and 0416 are not, which gives the array form. Under
    // MacRomanEncoding even a suffix calls for no map, and a name without any value, glyph7,
    // cannot give one.
    struct Case {
        const char* what;
        std::vector<std::pair<int, const char*>> glyphs;
        const char* base;  // null: none
        const char* expected;  // a piece of the CMap, or null for none
    } cases[] = {
        {"a.sc", {{97, "a.sc"}, {65, "A"}}, "StandardEncoding", "<41><41><0041>\n<61><61><0061>\n"},
        {"standard names", {{97, "a"}, {65, "A"}}, "StandardEncoding", nullptr},
        {"unlisted name", {{66, "uni0416"}, {65, "A"}}, "StandardEncoding", "<41><42>[<0041><0416>]"},
        {"WinAnsi differs", {{66, "A"}}, nullptr, "<42><42><0041>"},
        {"WinAnsi agrees", {{65, "A"}}, nullptr, nullptr},
        {"MacRoman base", {{97, "a.sc"}}, "MacRomanEncoding", nullptr},
        {"no value", {{70, "glyph7"}}, nullptr, nullptr},
    };
    for (const Case& k : cases) {
        Records j;
        DistFont* r = j.record(2, "Own");
        for (const auto& [code, name] : k.glyphs) j.use(r, code, name, 500);
        VmDict* d = j.dict();
        // VM_NULL stands for a font without a named base encoding. In that case the names are
        // compared with those of WinAnsiEncoding at the same codes: A at 65 agrees and needs
        // nothing, A at 66 does not. The record is passed twice because it is its own root here.
        const VmValue base = k.base ? nameFromCString(j.ctx(), k.base) : VM_NULL;
        ASSERT_EQ(distToUnicodeFromGlyphNames(j.ctx(), j.layer, r, r, d, base), 0) << k.what;
        const std::string text = j.objectOfRef(d, "ToUnicode");
        if (k.expected)
            EXPECT_NE(text.find(k.expected), std::string::npos) << k.what << "\n" << text;
        else
            EXPECT_EQ(text, "<none>") << k.what;
        j.release(d);
    }
}

// Glyph Unicode values: a value equal to the glyph list's for a standard name needs nothing; another one does.
TEST(ToUnicode, GlyphValuesDecideWhetherOneIsNeeded) {
    // 0x41 is what the glyph list gives for A, so the first round writes nothing and leaves wanted
    // at 1. 0x391 is another character under the same name, so a map is written and wanted becomes
    // 0. The flag goes in and comes out: it has to be set to 1 before the call to show whether the
    // glyph values settled the matter.
    for (int value : {0x41, 0x391}) {
        Records j;
        DistFont* r = j.record(2, "Own");
        j.use(r, 65, "A", 500)->unicode = vmInt(value);
        VmDict* d = j.dict();
        int wanted = 1;
        ASSERT_EQ(distToUnicodeFromGlyphs(j.ctx(), j.layer, d, r, r, &wanted), 0);
        const std::string text = j.objectOfRef(d, "ToUnicode");
        if (value == 0x41) {
            EXPECT_EQ(text, "<none>");
            EXPECT_EQ(wanted, 1);
        } else {
            EXPECT_NE(text.find("<41><41><0391>"), std::string::npos) << text;
            EXPECT_EQ(wanted, 0);
        }
        j.release(d);
    }
}

}  // namespace

namespace {

struct Written {
    std::string font, descriptor, encoding, toUnicode;
};

// Writes one simple font and answers the texts of its objects.
Written writeSimple(Records& j, DistFont* r) {
    // The order of the calls is the one the writers need: begin, then the font's object, then the
    // writing, then end. The object is fetched before the font is written and kept in o, so it can
    // be read after distFontWriterEnd has closed the writer.
    DistFontWriter w;
    EXPECT_EQ(distFontWriterBegin(j.ctx(), j.layer, nullptr, &w), 0);
    Written out;
    DistObject* o = nullptr;
    EXPECT_EQ(distFontObjectOf(j.ctx(), &w, r, &o), 0);
    // Records made by hand name only the codes they use. The others are set to .notdef here, as
    // the writer may look at the name of any of the 256 codes. This changes the record itself, so
    // writing it a second time finds the names already there.
    if (DistEncodingBlock* b = r->encodingBlock)
        for (int k = 0; k < 256; ++k)
            if (!b->used[k]) b->encoding[k] = nameFromCString(j.ctx(), ".notdef");
    const int e = distWriteSimpleFont(j.ctx(), &w, r);
    EXPECT_EQ(e, 0);
    distFontWriterEnd(j.ctx(), &w);
    if (e || !o || o->number <= 0) return out;
    out.font = j.object(o->number);
    auto refText = [&](const char* key) -> std::string {
        const size_t at = out.font.find(std::string("/") + key + " ");
        if (at == std::string::npos) return "<none>";
        return j.object(std::stoi(out.font.substr(at + std::strlen(key) + 2)));
    };
    out.descriptor = refText("FontDescriptor");
    out.encoding = refText("Encoding");
    out.toUnicode = refText("ToUnicode");
    return out;
}

// A plain substring search, with no regard for where a key ends: "/W" is also found in "/Widths",
// and "/FontFile" in "/FontFile3". Tests that rule a key out rely on this to rule out the longer
// ones as well. Tests that want one key add the blank or the line end after it.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A standard font written by name: the first candidate of two that match, no descriptor, widths rounded
// half away from zero.
TEST(FontDictionaries, AStandardFontHasNoDescriptor) {
    Records j;
    DistFont* r = j.record(2, "Helvetica");
    // 499.5 becomes 500, and -0.5 becomes -1, not 0, so halves move away from zero on both sides.
    // A and B have the same codes in more than one standard encoding, and MacRomanEncoding is the
    // one written because it is tried first.
    j.use(r, 65, "A", 499.5f);
    j.use(r, 66, "B", -0.5f);
    const Written w = writeSimple(j, r);
    for (const char* p : {"/Encoding/MacRomanEncoding", "/FirstChar 65", "/LastChar 66", "/Widths[500 -1]",
                          "/BaseFont/Helvetica", "/Subtype/Type1", "/Name/F0", "/Type/Font"})
        EXPECT_TRUE(has(w.font, p)) << p << "\n" << w.font;
    EXPECT_FALSE(has(w.font, "/FontDescriptor")) << w.font;
    EXPECT_FALSE(has(w.font, "/ToUnicode")) << w.font;
}

// A standard font whose codes match no candidate: an Encoding dictionary with only the differences.
TEST(FontDictionaries, AStandardFontOffTheCandidatesListsItsDifferences) {
    Records j;
    DistFont* r = j.record(2, "Times-Roman");
    // A at 65 is what the base encoding has there anyway, so it is left out. The codes 66 and 67
    // follow on and share one number, and 70 starts anew: [66/ffi/ffl 70/C]. Widths still runs
    // over the whole span 65 to 70, with 0 for the unused codes 68 and 69.
    j.use(r, 65, "A", 722);
    j.use(r, 66, "ffi", 556);
    j.use(r, 67, "ffl", 556);
    j.use(r, 70, "C", 667);
    const Written w = writeSimple(j, r);
    EXPECT_FALSE(has(w.font, "/FontDescriptor")) << w.font;
    EXPECT_TRUE(has(w.encoding, "/Differences[66/ffi/ffl 70/C]")) << w.encoding;
    EXPECT_TRUE(has(w.encoding, "/Type/Encoding")) << w.encoding;
    EXPECT_TRUE(has(w.font, "/Widths[722 556 556 0 0 667]")) << w.font;
}

// Any other Type 1 font lists every used code, the number only at gaps, and has a descriptor.
TEST(FontDictionaries, AnotherType1FontListsEveryUsedCode) {
    Records j;
    DistFont* r = j.record(2, "Own-Font");
    r->stemV = 80;
    // A and B agree with the base encoding but are listed all the same, unlike in the standard
    // font above. Code 67 is not used, so the number 68 is written before D, while B needs none
    // because it follows A directly.
    j.use(r, 65, "A", 500);
    j.use(r, 66, "B", 500);
    j.use(r, 68, "D", 500);
    const Written w = writeSimple(j, r);
    EXPECT_TRUE(has(w.encoding, "/Differences[65/A/B 68/D]")) << w.encoding;
    EXPECT_TRUE(has(w.encoding, "/BaseEncoding/MacRomanEncoding")) << w.encoding;
    EXPECT_TRUE(has(w.descriptor, "/FontName/Own-Font")) << w.descriptor;
    EXPECT_TRUE(has(w.descriptor, "/Type/FontDescriptor")) << w.descriptor;
    EXPECT_TRUE(has(w.font, "/BaseFont/Own-Font")) << w.font;
}

// An embedded TrueType font whose names are not all WinAnsiEncoding's at their codes: no Encoding,
// Symbolic for Nonsymbolic, a ToUnicode from the glyph names.
TEST(FontDictionaries, AnEmbeddedTrueTypeFontOffTheCandidatesIsSymbolic) {
    // uni0416 is not the name that WinAnsiEncoding has at 66, which makes the font symbolic, while
    // B at 66 keeps it nonsymbolic. The two bits change places: /Flags 4 for 32. The line end in
    // the searched text keeps "/Flags 4" from being found in a longer number. The symbolic font
    // loses its Encoding, so the text has to be recovered through ToUnicode.
    struct Case {
        const char* second;
        bool symbolic;
    } cases[] = {{"uni0416", true}, {"B", false}};
    for (const Case& k : cases) {
        Records j;
        DistFont* r = j.record(42, "TTFont", DIST_FONT_EMBED);
        j.use(r, 65, "A", 600);
        j.use(r, 66, k.second, 600);
        const Written w = writeSimple(j, r);
        EXPECT_EQ(has(w.font, "/Encoding"), !k.symbolic) << w.font;
        EXPECT_TRUE(has(w.font, "/Subtype/TrueType")) << w.font;
        EXPECT_TRUE(has(w.descriptor, k.symbolic ? "/Flags 4\n" : "/Flags 32\n")) << w.descriptor;
        if (k.symbolic)
            EXPECT_TRUE(has(w.toUnicode, "<41><42>[<0041><0416>]")) << w.toUnicode;
        else
            EXPECT_EQ(w.toUnicode, "<none>");
    }
}

// The descriptor's keys: ForceBold above StemV 120, StemH and XHeight kept at 0 only when embedded, the box
// rounded, the Style dictionary.
TEST(FontDictionaries, DescriptorValues) {
    struct Case {
        // Flags start as 34 in all four cases. A StemV of 121 adds 262144, the ForceBold bit, and
        // 120 does not, so the limit is "above 120". StemH and XHeight of 0 are left out of an
        // unembedded font's descriptor, are written when the font is embedded, and are written for
        // values other than 0 in either case.
        int32_t stemV, stemH, xHeight;
        bool embed;
        int32_t flags;
        bool stemHKey, xHeightKey;
    } cases[] = {{121, 0, 0, false, 34 + 262144, false, false}, {120, 0, 0, false, 34, false, false},
                 {120, 0, 0, true, 34, true, true},              {50, 7, 3, false, 34, true, true}};
    for (const Case& k : cases) {
        Records j;
        DistFont* r = j.record(2, "Own", k.embed ? uint32_t(DIST_FONT_EMBED) : 0u);
        r->descriptorFlags = 34;
        r->stemV = k.stemV;
        r->stemH = k.stemH;
        r->xHeight = k.xHeight;
        // The box is rounded with halves away from zero, as the widths are: -0.5 gives -1, -10.4
        // gives -10, 999.5 gives 1000 and 700.2 gives 700. The four results are integers, while
        // ItalicAngle stays the real -12.5.
        r->fontBBox[0] = -0.5f;
        r->fontBBox[1] = -10.4f;
        r->fontBBox[2] = 999.5f;
        r->fontBBox[3] = 700.2f;
        r->italicAngle = -12.5f;
        r->style = vmVal(j.dict());
        VmDict* d = j.dict();
        // Filling in a descriptor needs no more from the writer than the layer, so it is set up by
        // hand and there is no begin or end around the call. The keys are read straight from the
        // dictionary, with nothing written to the output.
        DistFontWriter w{j.layer, nullptr, nullptr, 0};
        ASSERT_EQ(distFillFontDescriptor(j.ctx(), &w, d, r), 0);
        auto get = [&](const char* key) { return dictGet(j.ctx(), d, nameFromCString(j.ctx(), key)); };
        EXPECT_EQ(vmIntOf(get("Flags")), k.flags) << k.stemV;
        EXPECT_EQ(get("StemH") != VM_EMPTY, k.stemHKey);
        EXPECT_EQ(get("XHeight") != VM_EMPTY, k.xHeightKey);
        const VmValue box = get("FontBBox");
        ASSERT_TRUE(vmIsType(box, VT_ARRAY));
        std::string b;
        for (int i = 0; i < 4; ++i) b += std::to_string(vmIntOf(vmArr(box)->elems[i])) + " ";
        EXPECT_EQ(b, "-1 -10 1000 700 ");
        EXPECT_FLOAT_EQ(vmRealOf(get("ItalicAngle"))->f, -12.5f);
        EXPECT_EQ(get("Style"), r->style);
        EXPECT_TRUE(vmIsName(get("Type")));
        j.release(d);
    }
}

// Type 3 widths stay reals; no used code gives one width of 0 at code 0.
TEST(FontDictionaries, WidthsOfType3FontsAreRealsAndNoCodeGivesOneZero) {
    Records j;
    DistFont* t3 = j.record(3, "T3");
    // Codes 2 and 4 are used, so the array has 4 - 2 + 1 = 3 elements, and the gap at code 3 is
    // the integer 0 between two reals. Rounding as for the other font types would turn 0.5 into 1,
    // a gross error, as the widths of a Type 3 font are in its own glyph space.
    t3->encodingBlock->used[2] = 1;
    t3->encodingBlock->advanceX[2] = 0.5f;
    t3->encodingBlock->used[4] = 1;
    t3->encodingBlock->advanceX[4] = -0.5f;
    VmDict* d = j.dict();
    ASSERT_EQ(distPutWidths(j.ctx(), t3, d), 0);
    const VmValue widths = dictGet(j.ctx(), d, nameFromCString(j.ctx(), "Widths"));
    ASSERT_TRUE(vmIsType(widths, VT_ARRAY));
    ASSERT_EQ(vmArr(widths)->h.length, 3);
    EXPECT_FLOAT_EQ(vmRealOf(vmArr(widths)->elems[0])->f, 0.5f);
    EXPECT_EQ(vmIntOf(vmArr(widths)->elems[1]), 0);
    EXPECT_FLOAT_EQ(vmRealOf(vmArr(widths)->elems[2])->f, -0.5f);
    j.release(d);
    // A record without any used code has no first or last one. It gets FirstChar 0, LastChar 0 and
    // an array with one element, so that the three keys still agree with each other: 0 - 0 + 1 =
    // 1.
    DistFont* none = j.record(2, "None");
    VmDict* e = j.dict();
    ASSERT_EQ(distPutWidths(j.ctx(), none, e), 0);
    EXPECT_EQ(vmIntOf(dictGet(j.ctx(), e, nameFromCString(j.ctx(), "FirstChar"))), 0);
    EXPECT_EQ(vmIntOf(dictGet(j.ctx(), e, nameFromCString(j.ctx(), "LastChar"))), 0);
    const VmValue one = dictGet(j.ctx(), e, nameFromCString(j.ctx(), "Widths"));
    ASSERT_TRUE(vmIsType(one, VT_ARRAY));
    EXPECT_EQ(vmArr(one)->h.length, 1);
    j.release(e);
}

// The font's XMP packet: its lines, the name and notice escaped, control bytes dropped, 0xA9 without a notice.
TEST(FontDictionaries, MetadataPacketEscapesItsText) {
    Records j;
    // The characters < & and > would break the XML if they were written as they are, and they come
    // out as numeric references such as &#x3C;. Quotes, tab, carriage return, line feed and the
    // byte 0xA9 in the notice are treated the same way. The bytes 0x01 and 0x1F are dropped,
    // because XML 1.0 has no way to hold them, not even as references.
    DistFont* r = j.record(2, "Own<&>");
    r->notice = j.copy("(c) A&B \xA9\t1999\x01\x1F \"q\" 'a'\r\n");
    // This record has no notice, so its rights entry holds the single character &#xA9;. The entry
    // is not left out.
    DistFont* bare = j.record(2, "Bare");
    DistFontWriter w{j.layer, nullptr, nullptr, 0};
    DistObject* o = nullptr;
    ASSERT_EQ(distWriteFontMetadata(j.ctx(), &w, r, &o), 0);
    const std::string text = j.object(o->number);
    // The object pointer is used again for the second record, so the text of the first has to be
    // taken before this call.
    ASSERT_EQ(distWriteFontMetadata(j.ctx(), &w, bare, &o), 0);
    const std::string plain = j.object(o->number);
    for (const char* p : {"<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?> \n",
                          "x:xmptk=\"3.1-701\"> \n", "    <rdf:Description rdf:about=\"\"\n", "      >\n",
                          "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Own&#x3C;&#x26;&#x3E;</rdf:li>",
                          ">(c) A&#x26;B &#xA9;&#x09;1999 &#x22;q&#x22; &#x27;a&#x27;&#x0D;&#x0A;</rdf:li>",
                          "      <xmpRights:Marked>True</xmpRights:Marked>\n", "</x:xmpmeta>\n<?xpacket end=\"w\"?>\n",
                          "/Type/Metadata", "/Subtype/XML"})
        EXPECT_TRUE(has(text, p)) << p << "\n" << text;
    EXPECT_FALSE(has(text, "\x01")) << text;
    EXPECT_FALSE(has(text, "/Filter")) << text;
    EXPECT_TRUE(has(plain, "<rdf:li xml:lang=\"x-default\">&#xA9;</rdf:li></rdf:Alt></dc:rights>")) << plain;
}

// The loop: an unused merge parent of a used record is written, an unused record with glyphs and no used
// child is not; the merge gives a child the root's width of a glyph it did not use, StemV and Serif.
TEST(FontDictionaries, TheLoopWritesUsedRecordsAndTheirMergeParents) {
    Records j;
    // The four records become F0 to F3 in the order they are made. parent lacks DIST_FONT_USED but
    // is the merge parent of child, which has it, so F0 is written. alone has a glyph but neither
    // the flag nor a used child, so F2 is not. empty has the flag and no glyph at all, and F3 is
    // written.
    DistFont* parent = j.record(2, "Own");
    parent->stemV = 90;
    parent->descriptorFlags = DIST_FD_NONSYMBOLIC;
    j.use(parent, 65, "A", 500);
    // Glyph C lies on the parent with code 67 and advance 640, and no code of the parent shows it.
    // The child names C at its code 67 without using it. The merge finds the glyph by that name
    // and gives the child the width, so its Widths run [510 640] over codes 66 and 67.
    j.node(parent, "C", 67, 640);
    DistFont* child = j.record(2, "Own", DIST_FONT_USED);
    child->mergeParent = parent->index;
    // 34 is Nonsymbolic and Serif together, which the child alone would give. The merge takes
    // Serif from the root, which does not have it, so /Flags 34 must not occur. StemV 90, set on
    // the parent only, must occur in both descriptors.
    child->descriptorFlags = DIST_FD_NONSYMBOLIC | DIST_FD_SERIF;
    child->fontMatrix[0] = 0.002f;  // its own descriptor
    j.use(child, 66, "B", 510, parent);
    child->encodingBlock->encoding[67] = nameFromCString(j.ctx(), "C");
    DistFont* alone = j.record(2, "Alone");
    j.use(alone, 65, "A", 500);
    DistFont* empty = j.record(2, "Empty", DIST_FONT_USED);
    (void)empty;
    // The list of records is empty after this call, as the next check says. The records made above
    // are therefore not to be touched from here on, and all further checks read the written
    // objects.
    ASSERT_EQ(distWriteFonts(j.ctx(), j.layer, nullptr), 0);
    // Writing the fonts uses the records up: the count goes back to 0 along with the output.
    EXPECT_EQ(j.state.fontCount, 0);
    const std::string all = j.objectsWith("/Type/Font");
    EXPECT_TRUE(has(all, "/Name/F0")) << all;
    EXPECT_TRUE(has(all, "/Name/F1")) << all;
    EXPECT_FALSE(has(all, "/Name/F2")) << all;
    EXPECT_TRUE(has(all, "/Name/F3")) << all;
    EXPECT_TRUE(has(all, "/Widths[510 640]")) << all;
    const std::string descriptors = j.objectsWith("/Type/FontDescriptor");
    EXPECT_EQ(Records::count(descriptors, "/StemV 90"), 2u) << descriptors;
    EXPECT_FALSE(has(descriptors, "/Flags 34")) << descriptors;
}

}  // namespace

namespace {

// Sharing the root's program: equal matrices and, for TrueType, the same glyph at every code both use.
TEST(FontDictionaries, SharingIsDecidedByCodeGlyphsAndMatrices) {
    struct Case {
        // The root shows glyph 36 at code 65 and 38 at code 66. A child naming C at 66 reaches
        // index 38 as well and can share the program. One naming B reaches 37, so the same code
        // would draw another glyph. The third case has equal glyphs but 0.0010001 against 0.001,
        // which shows that the matrices are compared without any tolerance worth speaking of.
        const char* childName;  // the child's glyph at code 66
        float matrix0;
        int expected;
    } cases[] = {{"C", 0.001f, 1}, {"B", 0.001f, 0}, {"C", 0.0010001f, 0}};
    for (const Case& k : cases) {
        Records j;
        DistFont* root = j.record(42, "TT", DIST_FONT_EMBED);
        j.use(root, 65, "A", 600)->glyphIndex = 36;
        j.use(root, 66, "C", 600)->glyphIndex = 38;
        // B is on the root but no code of the root shows it, hence code -1. The child can then
        // look up index 37 for that name, and the refusal comes from comparing indices, not from a
        // glyph that cannot be found.
        j.node(root, "B", -1, 600)->glyphIndex = 37;
        DistFont* child = j.record(42, "TT", DIST_FONT_EMBED);
        child->mergeParent = root->index;
        child->fontMatrix[0] = k.matrix0;
        child->encodingBlock->used[65] = child->encodingBlock->used[66] = 1;
        child->encodingBlock->encoding[65] = nameFromCString(j.ctx(), "A");
        child->encodingBlock->encoding[66] = nameFromCString(j.ctx(), k.childName);
        DistFontWriter w;
        ASSERT_EQ(distFontWriterBegin(j.ctx(), j.layer, nullptr, &w), 0);
        // There is nothing to share before the root has a descriptor, so the same pair is refused
        // here. The next line puts in a name, where a reference would stand after real writing,
        // and that is enough for the check to go on. A record compared with itself gives 0, since
        // a root does not share its own program.
        EXPECT_EQ(distSameFontProgramRecord(j.ctx(), &w, child, root), 0) << "no descriptor yet";
        w.out[root->index].descriptor = nameFromCString(j.ctx(), "D");
        EXPECT_EQ(distSameFontProgramRecord(j.ctx(), &w, child, root), k.expected) << k.childName << " " << k.matrix0;
        EXPECT_EQ(distSameFontProgramRecord(j.ctx(), &w, root, root), 0);
        distFontWriterEnd(j.ctx(), &w);
    }
}

}  // namespace

namespace {

// The start-up's glyph lists in global VM: the glyph list's names with their values, the 228 Latin names.
TEST(ToUnicode, TheStartUpDefinesTheGlyphLists) {
    FontsJob j;
    // Every check raises an error of its own when it fails, so an empty answer from err() proves
    // them all. The dictionary is copied by dup before each check and the last one uses it up, so
    // nothing stays on the stack. The ligature ffi is in the glyph list but must not be among the
    // 228 Latin names, and neither may .notdef.
    ASSERT_EQ(j.err("systemdict /AdobeGlyphList get dup gcheck not {/AdobeGlyphList /typecheck signalerror} if "
                    "dup /Aacute get 193 ne {/Aacute /rangecheck signalerror} if "
                    "dup /ffi get 64259 ne {/ffi /rangecheck signalerror} if "
                    "dup /A get 65 ne {/A /rangecheck signalerror} if length 4000 lt {/length /rangecheck signalerror} if "
                    "systemdict /ISOAdobeCharSet get dup gcheck not {/ISOAdobeCharSet /typecheck signalerror} if "
                    "dup length 228 ne {/count /rangecheck signalerror} if "
                    "dup /zcaron known not {/zcaron /undefined signalerror} if "
                    "dup /space known not {/space /undefined signalerror} if "
                    "dup /.notdef known {/.notdef /rangecheck signalerror} if "
                    "/ffi known {/ffi /rangecheck signalerror} if"),
              "");
}

}  // namespace

namespace {

// A subset of a base-35 Type 1 font: its glyphs flattened from the landed conversion go into glyph nodes, the
// rebuilt program parses with the landed reader and FreeType, and every glyph draws the source's outline.
TEST(CffRebuild, ASubsetOfAType1FontKeepsItsOutlines) {
    const std::string path = fonttest::base35Dir() + "/NimbusSans-Regular.t1";
    const KPL::test::Bytes file = KPL::test::readFile(path);
    ASSERT_FALSE(file.empty()) << path;
    CCFFFont converted(KPL::test::fontFactory());
    // The outlines to compare with come from the same font file by another road: it is parsed,
    // converted to CFF, written and read back. The glyph charstrings given to the record are taken
    // from this copy too, so a difference at the end can only come from flattening or rebuilding.
    Type1::convertToCFF(Type1::parseFont(file.data(), file.size()), converted);
    auto source = KPL::test::readCFF(KPL::test::writeCFF(converted));
    ASSERT_TRUE(source);
    struct Case {
        // The first name is what the node is called, the second is the glyph whose outline it
        // gets, so A.alt draws B. strings counts the names that the rebuilt program has to store:
        // A.alt and uni0043 are not among the standard strings of CFF, while A, B, C and a are,
        // which gives 2 in the last case and 0 in the others.
        std::vector<std::pair<const char*, const char*>> glyphs;  // node name, source glyph
        KPL::test::Bytes encoding;
        uint32_t strings;
    } cases[] = {{{{"A", "A"}, {"B", "B"}}, {0, 2, 1, 2}, 0},
                 {{{"A", "A"}, {"B", "B"}, {"C", "C"}}, {1, 1, 1, 2}, 0},
                 {{{"A", "A"}, {"A.alt", "B"}, {"uni0043", "C"}, {"a", "a"}}, {1, 1, 1, 3}, 2}};
    std::vector<std::string> globals, locals;
    for (uint32_t i = 0; i < source->getNumGlobalSubrs(); ++i) globals.emplace_back(source->getGlobalSubr(int32_t(i)));
    for (uint32_t i = 0; i < source->getNumLocalSubrs(0); ++i) locals.emplace_back(source->getLocalSubr(int32_t(i), 0));
    auto viewOf = [](const std::vector<std::string>& items, std::vector<uint8_t>& offsets, std::vector<uint8_t>& data) {
        // The view mimics a CFF INDEX with offsets of four bytes, high byte first. CFF counts
        // offsets from 1, so a dummy byte is put before the data. Items of 3 and 5 bytes give the
        // offsets 1, 4 and 9, nine bytes of data and a size of 8, the dummy not counted. The view
        // points into the two vectors, so they must live as long as it does and must not grow.
        uint32_t at = 1;
        auto offset = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) offsets.push_back(uint8_t(v >> s));
        };
        offset(at);
        data.push_back(0);
        for (const std::string& e : items) {
            data.insert(data.end(), e.begin(), e.end());
            offset(at += uint32_t(e.size()));
        }
        return DistCffIndexView{int32_t(items.size()), 4, offsets.data(), data.data(), data.size() - 1};
    };
    std::vector<uint8_t> go, gd, lo, ld;
    const DistCffIndexView global = viewOf(globals, go, gd), local = viewOf(locals, lo, ld);
    auto glyphOf = [&](const char* name) -> int {
        // Names can be null and are skipped. A name that is not found gives -1, which is no glyph
        // number, so the callers check for it before they cast the result to an unsigned type.
        const auto& names = source->getGlyphNames();
        for (size_t g = 0; g < names.size(); ++g)
            if (names[g] && std::string(names[g]->getStringRef()) == name) return int(g);
        return -1;
    };
    for (const Case& k : cases) {
        Records j;
        // The stack is cleared first so that the font dictionary is the one operand found
        // afterwards.
        j.job->job().clearStack();
        j.run("/Helvetica findfont");
        ASSERT_TRUE(vmHas(j.ctx(), 1));
        const VmValue font = vmArg(j.ctx(), 0);
        // Clearing the stack drops the reference that the stack holds on the font dictionary. An
        // extra one is taken before that and given back once distType1CffDicts has read what it
        // needs.
        objAddRef(font);
        j.job->job().clearStack();
        ASSERT_TRUE(vmIsType(font, VT_DICT));
        DistFont* r = j.record(2, "NimbusSans-Regular", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        ASSERT_EQ(distType1CffDicts(j.ctx(), j.layer, r, vmDictOf(font)), 0);
        objRelease(j.ctx(), font);
        std::vector<int> sourceGlyphs;
        for (const auto& [nodeName, glyphName] : k.glyphs) {
            const int g = glyphOf(glyphName);
            ASSERT_GE(g, 0) << glyphName;
            sourceGlyphs.push_back(g);
            const std::string_view cs = source->getCharString(uint16_t(g));
            // A CFF charstring states its width as the difference from the nominal width, so the
            // flattening has to use the nominal width of the record that the glyph will lie in.
            // The two views supply the subroutines whose bodies are put in the place of their
            // calls. The record's DICTs are read before this.
            DistFlattenOptions o{-1, r->nominalWidth, &local, &global, 0, 0, 1, nullptr};
            uint8_t* flat = nullptr;
            int32_t length = 0;
            ASSERT_EQ(distFlattenCharstring(j.ctx(), reinterpret_cast<const uint8_t*>(cs.data()), cs.size(), &o, &flat,
                                            &length, nullptr, nullptr), 0);
            // The node is made with room for the length now known, the bytes are copied in, and
            // the buffer that the flattening allocated is freed right after. The node owns its
            // copy, so the subset can be rebuilt later without the source font.
            DistGlyphNode* n = distFontNewGlyph(j.ctx(), r, length);
            std::memcpy(distGlyphCharstring(n), flat, size_t(length));
            memFree(j.ctx(), flat);
            n->glyphKey = nameFromCString(j.ctx(), nodeName);
            ASSERT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, n), 0);
        }
        // This fourth kind of glyph has a code and a width but no program. The glyph count checked
        // below is that of the case's list plus one for .notdef, which proves that the node was
        // passed over and did not become an empty glyph.
        j.node(r, "D", 68, 700);  // no charstring: not in the program
        uint8_t* program = nullptr;
        int32_t length = 0;
        ASSERT_EQ(distRebuildCffFont(j.ctx(), j.layer, r, &program, &length), 0);
        const KPL::test::Bytes bytes(program, program + length);
        memFree(j.ctx(), program);
        ASSERT_EQ(bytes[0], 1);
        EXPECT_EQ(KPL::test::Bytes(bytes.begin(), bytes.begin() + 4), (KPL::test::Bytes{1, 0, 4, 2}));
        auto rebuilt = KPL::test::readCFF(bytes);
        ASSERT_TRUE(rebuilt);
        // Glyph 0 is a .notdef that the rebuild adds, and glyph i + 1 is the i-th node in the
        // order of insertion. All comparisons below count on this shift by one.
        ASSERT_EQ(rebuilt->getNumGlyphs(), k.glyphs.size() + 1);
        // The charstrings were flattened, so no call is left in them, and the program carries
        // neither global nor local subroutines. For the same reason the Private DICT must not have
        // a Subrs entry, which is checked further down.
        EXPECT_EQ(rebuilt->getNumGlobalSubrs(), 0u);
        EXPECT_EQ(rebuilt->getNumLocalSubrs(0), 0u);
        EXPECT_EQ(rebuilt->getNumStrings(), k.strings);
        EXPECT_EQ(rebuilt->getEncodingBytes(), k.encoding);
        const auto& names = rebuilt->getGlyphNames();
        for (size_t i = 0; i < k.glyphs.size(); ++i) {
            ASSERT_TRUE(names[i + 1]);
            EXPECT_EQ(std::string(names[i + 1]->getStringRef()), k.glyphs[i].first);
            EXPECT_EQ(KPL::test::compareOutlines(KPL::test::decodedOutline(*source, uint16_t(sourceGlyphs[i])),
                                                 KPL::test::decodedOutline(*rebuilt, uint16_t(i + 1)), 1e-6),
                      "")
                << k.glyphs[i].first;
        }
        // The record has no node for .notdef, so the glyph made for it has no contour and an
        // advance of 0.
        const KPL::test::Outline notdef = KPL::test::decodedOutline(*rebuilt, 0);
        EXPECT_EQ(notdef.advance, 0);
        EXPECT_TRUE(notdef.contours.empty());
        CCFFDict* top = rebuilt->getTopDict();
        ASSERT_NE(top, nullptr);
        // The matrix is the usual one and can be left to the CFF default. The other keys are
        // identifiers and blend data of the whole font, which must not be claimed by a subset of
        // it.
        for (const char* key : {"FontMatrix", "UniqueID", "XUID", "BaseFontBlend"}) EXPECT_FALSE(top->has(key)) << key;
        CCFFDict* priv = rebuilt->getPrivateDict(0);
        ASSERT_NE(priv, nullptr);
        EXPECT_FALSE(priv->has("Subrs"));
        // FreeType reads the same bytes as a second, independent reader. An error that the writer
        // and the landed reader had in common would pass the comparison above but not this one.
        const std::vector<KPL::test::Outline> ft = KPL::test::freeTypeOutlines(bytes);
        ASSERT_EQ(ft.size(), k.glyphs.size() + 1);
        for (size_t i = 0; i < k.glyphs.size(); ++i)
            EXPECT_EQ(KPL::test::compareOutlines(KPL::test::decodedOutline(*source, uint16_t(sourceGlyphs[i])), ft[i + 1], 1e-6), "")
                << "FreeType " << k.glyphs[i].first;
    }
}

}  // namespace

namespace {

// OpenType data with CFF outlines under a Type 42 font: each glyph's charstring flattened with its own
// width; the font is written as Type1 with a FontFile3 Type1C subset whose outlines are the source's.
TEST(CffRebuild, AType42FontOverCffOutlinesIsWrittenAsType1C) {
    const KPL::test::Bytes otf = KPL::test::readFile("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf");
    // The test library's reader supplies the expected outlines, while distSfntCffTable is the code
    // under test that finds the CFF table inside the OpenType data. The pointer it gives is not
    // freed here and points at data in memory, so otf has to stay alive while cff is used.
    const std::unique_ptr<CCFFFont> source = KPL::test::readCFF(KPL::test::cffTableOf(otf));
    ASSERT_NE(source, nullptr);
    const uint8_t* cff = nullptr;
    size_t cffLength = 0;
    int32_t em = 0;
    ASSERT_TRUE(distSfntCffTable(otf.data(), otf.size(), &cff, &cffLength, &em));
    Records j;
    DistFont* r = j.record(42, "NimbusSans-Regular", DIST_FONT_EMBED | DIST_FONT_SUBSET);
    r->programData = vmVal(vmNewStringFrom(j.ctx(), otf.data(), otf.size(), 0));
    r->descriptorFlags = DIST_FD_NONSYMBOLIC;
    const int gids[] = {36, 37, 69};
    const auto& names = source->getGlyphNames();
    std::vector<std::string> used;
    for (int i = 0; i < 3; ++i) {
        const int g = gids[i];
        ASSERT_LT(size_t(g), names.size());
        used.emplace_back(names[size_t(g)]->getStringRef());
        const KPL::test::Outline want = KPL::test::decodedOutline(*source, uint16_t(g));
        uint8_t* flat = nullptr;
        int32_t length = 0, fd = -1, fds = 0;
        // With -1 for the advance the glyph keeps the width from its own charstring, which is then
        // compared with the source's advance after the rebuild. flat is allocated by the call and
        // freed by the test after copying.
        ASSERT_EQ(distCffGlyphProgram(j.ctx(), cff, cffLength, g, -1, 0, &flat, &length, &fd, &fds), 0);
        DistEncodingBlock* b = r->encodingBlock;
        b->used[65 + i] = 1;
        b->advanceX[65 + i] = float(want.advance);
        b->encoding[65 + i] = nameFromCString(j.ctx(), used.back().c_str());
        DistGlyphNode* n = distFontNewGlyph(j.ctx(), r, length);
        std::memcpy(distGlyphCharstring(n), flat, size_t(length));
        memFree(j.ctx(), flat);
        // The node is keyed by the same name that the encoding block has at its code. This is the
        // link by which the writer gets from a used code to its charstring, so the two have to be
        // set together.
        n->glyphKey = b->encoding[65 + i];
        n->code = vmInt(65 + i);
        n->glyphIndex = g;
        n->advance = int32_t(want.advance);
        n->unicode = VM_EMPTY;
        ASSERT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, n), 0);
    }
    // Every used code has a node with a charstring, so the check answers 1. It is the condition
    // for writing the program at all, as the test after this one shows with a glyph that has none.
    EXPECT_EQ(distCffProgramComplete(j.layer, r), 1);
    uint8_t* program = nullptr;
    int32_t length = 0;
    ASSERT_EQ(distRebuildCffFont(j.ctx(), j.layer, r, &program, &length), 0);
    const KPL::test::Bytes bytes(program, program + length);
    memFree(j.ctx(), program);
    const std::unique_ptr<CCFFFont> rebuilt = KPL::test::readCFF(bytes);
    ASSERT_NE(rebuilt, nullptr);
    for (int i = 0; i < 3; ++i) {
        const KPL::test::Outline want = KPL::test::decodedOutline(*source, uint16_t(gids[i]));
        const KPL::test::Outline got = KPL::test::decodedOutline(*rebuilt, uint16_t(i + 1));
        EXPECT_EQ(KPL::test::compareOutlines(want, got, 1e-6), "") << used[size_t(i)];
        EXPECT_EQ(got.advance, want.advance) << used[size_t(i)];
    }
    // The record says Type 42, but the data holds CFF outlines, and the written font follows the
    // data: Subtype Type1 with a FontFile3. A FontFile2 would promise TrueType outlines that are
    // not there.
    const Written w = writeSimple(j, r);
    EXPECT_TRUE(has(w.font, "/Subtype/Type1")) << w.font;
    EXPECT_TRUE(has(w.descriptor, "/FontFile3 ")) << w.descriptor;
    EXPECT_FALSE(has(w.descriptor, "/FontFile2 ")) << w.descriptor;
    EXPECT_TRUE(has(w.encoding, "/Differences[65/" + used[0] + "/" + used[1] + "/" + used[2] + "]")) << w.encoding;
}

// An embedded subset writes its program as FontFile3 only when every used glyph has its charstring.
TEST(CffRebuild, TheDescriptorGetsTheProgramWhenEveryGlyphHasOne) {
    for (bool complete : {true, false}) {
        Records j;
        // A lenIV of -1 says that the charstrings are not encrypted, so they can be given as plain
        // hex strings. The font needs just a .notdef, since the glyph programs of A and B are put
        // on the nodes by hand below.
        j.run("/Own << /FontType 1 /FontName /Own /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 500 500] "
              "/PaintType 0 /Encoding StandardEncoding /CharStrings << /.notdef <8BF8880D0E> >> "
              "/Private << /lenIV -1 >> >> definefont pop");
        j.job->job().clearStack();
        j.run("/Own findfont");
        ASSERT_TRUE(vmHas(j.ctx(), 1));
        const VmValue font = vmArg(j.ctx(), 0);
        DistFont* r = j.record(2, "Own", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        ASSERT_EQ(distType1CffDicts(j.ctx(), j.layer, r, vmDictOf(font)), 0);
        j.job->job().clearStack();
        // A charstring that states the width 500 and ends. In CFF the bytes 248 and 136 are the
        // number (248 - 247) x 256 + 136 + 108 = 500, and 14 is endchar.
        const uint8_t width500[3] = {248, 136, 14};
        for (const char* g : {"A", "B"}) {
            const int code = g[0];
            r->encodingBlock->used[code] = 1;
            r->encodingBlock->advanceX[code] = 500;
            r->encodingBlock->encoding[code] = nameFromCString(j.ctx(), g);
            // The condition reads as (complete or A) ? 3 : 0, as the conditional operator binds
            // more weakly than the or. In the incomplete round B therefore gets a node of length
            // 0, and the copy after it moves no bytes.
            const int32_t length = complete || g[0] == 'A' ? 3 : 0;
            DistGlyphNode* n = distFontNewGlyph(j.ctx(), r, length);
            std::memcpy(distGlyphCharstring(n), width500, size_t(length));
            n->glyphKey = nameFromCString(j.ctx(), g);
            n->advance = 500;
            ASSERT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, n), 0);
        }
        EXPECT_EQ(distCffProgramComplete(j.layer, r), complete ? 1 : 0);
        const Written w = writeSimple(j, r);
        // A font left by name is no subset: it keeps no prefix.
        EXPECT_EQ(std::regex_search(w.font, std::regex("/BaseFont/[A-Z]{6}\\+Own")), complete) << w.font;
        if (!complete) { EXPECT_TRUE(has(w.font, "/BaseFont/Own")) << w.font; }
        // One glyph without a charstring is enough to drop the whole program: the font is then
        // left by name, and a viewer draws it with a font of its own. Writing the program without
        // B would show nothing where B was used.
        EXPECT_EQ(has(w.descriptor, "/FontFile3"), complete) << w.descriptor;
        // StemH is 0 here and is written in both rounds, because the record keeps its embed flag
        // even when the program could not be made. The key follows the flag and not the presence
        // of FontFile3.
        EXPECT_TRUE(has(w.descriptor, "/StemH ")) << w.descriptor;
        if (!complete) continue;
        const size_t at = w.descriptor.find("/FontFile3 ");
        // The number of the program's object starts 11 characters on, the length of "/FontFile3 "
        // with its blank.
        const std::string program = j.object(std::stoi(w.descriptor.substr(at + 11)));
        EXPECT_TRUE(has(program, "/Subtype/Type1C")) << program;
        EXPECT_TRUE(has(program, "/Length1 ")) << program;
    }
}

}  // namespace

namespace {

// A CFF font's own program as the source: the rebuilt subset keeps the glyph's outline; a source cut short
// anywhere, or with a damaged Top DICT, is invalidfont and never read past its end.
// A bare CFF program of `glyphs` empty charstrings with the charset given (format byte first), CID-keyed
// (ROS in the Top DICT) or not, the charset at `charsetAt` when that is 0 to 2.
std::vector<uint8_t> cffWithCharset(bool cidKeyed, int32_t glyphs, const std::vector<uint8_t>& charset,
                                    int32_t charsetAt = -1) {
    // Each number is written in the three-byte form, then its operator, so an entry takes four
    // bytes whatever its value. That fixes the length of the Top DICT before the offsets in it are
    // known; with a shorter form for small numbers the two would depend on each other.
    auto offset = [](std::vector<uint8_t>& b, uint32_t v, uint8_t op) { b.insert(b.end(), {28, uint8_t(v >> 8), uint8_t(v), op}); };
    const size_t topLength = (cidKeyed ? 5 : 0) + 8;
    // The sum follows the bytes laid down below: 4 for the header, 6 for the Name INDEX, 5 in
    // front of the Top DICT, the DICT itself, then two empty INDEXes of 2 bytes. For a CID-keyed
    // program the DICT has 5 + 8 = 13 bytes and the charset starts at 32. With the 7 bytes of the
    // first test charset, CharStrings starts at 39.
    const size_t charsetStart = 4 + 6 + 5 + topLength + 2 + 2;
    std::vector<uint8_t> b = {1, 0, 4, 1, 0, 1, 1, 1, 2, 'X', 0, 1, 1, 1, uint8_t(topLength + 1)};
    if (cidKeyed) b.insert(b.end(), {139, 139, 139, 12, 30});
    // A charsetAt that is given is written as it is, even when it points past the data, while the
    // charset bytes stay where they were. CharStrings is placed after them in any case, so only
    // the charset lookup is misled.
    offset(b, charsetAt >= 0 ? uint32_t(charsetAt) : uint32_t(charsetStart), 15);
    offset(b, uint32_t(charsetStart + charset.size()), 17);
    b.insert(b.end(), {0, 0, 0, 0});  // String and Global Subr INDEXes
    b.insert(b.end(), charset.begin(), charset.end());
    b.insert(b.end(), {uint8_t(glyphs >> 8), uint8_t(glyphs), 1});
    // The offsets run from 1 to glyphs + 1 in one byte each, since every charstring is one byte
    // long: four glyphs give 1, 2, 3, 4, 5. One byte is enough for up to 254 glyphs.
    for (int32_t g = 0; g <= glyphs; ++g) b.push_back(uint8_t(g + 1));
    b.insert(b.end(), size_t(glyphs), 14);
    return b;
}

// A document's CID-keyed CFF program is shown by CID: its charset gives each CID's glyph, read inside
// the program's bytes; a CID it lacks is the .notdef glyph, a name-keyed program is shown by position.
TEST(CffRebuild, ACidIsFoundThroughTheCharset) {
    // Glyph 0 is .notdef and is not listed, so the first entry belongs to glyph 1: CID 5 is glyph
    // 1, CID 9 glyph 2 and CID 70 glyph 3. That makes four glyphs, and CID 6, which is not listed,
    // gives 0.
    const std::vector<uint8_t> format0 = {0, 0, 5, 0, 9, 0, 70};
    const std::vector<uint8_t> format1 = {1, 0, 100, 2, 1, 44, 0};           // 100-102, 300
    // The range claims 60,001 CIDs, but the program has four glyphs. CID 12 is the third of the
    // range and becomes glyph 3. CID 20 would be glyph 11, which the program does not have, so the
    // answer is 0 and not a glyph number past the end.
    const std::vector<uint8_t> format2 = {2, 0, 10, 0xEA, 0x60};             // 10 to 60010, past the glyphs
    const struct {
        const char* name;
        std::vector<uint8_t> program;
        // The name-keyed case answers 7 for CID 7, though the program has just four glyphs: its
        // charset is not consulted, and the position is passed through as it is. The last cases
        // show a CID-keyed program whose charset cannot be read, be it a predefined one, an
        // unknown format or one past the data. They give 0 and no error.
        int32_t cid, glyph;
    } cases[] = {
        {"format 0", cffWithCharset(true, 4, format0), 9, 2},
        {"format 0, the last", cffWithCharset(true, 4, format0), 70, 3},
        {"format 0, absent", cffWithCharset(true, 4, format0), 6, 0},
        {"CID 0", cffWithCharset(true, 4, format0), 0, 0},
        {"format 1, inside a range", cffWithCharset(true, 5, format1), 102, 3},
        {"format 1, a second range", cffWithCharset(true, 5, format1), 300, 4},
        {"format 1, between ranges", cffWithCharset(true, 5, format1), 103, 0},
        {"format 2", cffWithCharset(true, 4, format2), 12, 3},
        {"format 2, a range longer than the glyphs", cffWithCharset(true, 4, format2), 20, 0},
        {"name-keyed", cffWithCharset(false, 4, format0), 7, 7},
        {"a predefined charset", cffWithCharset(true, 4, format0, 1), 9, 0},
        {"an unknown format", cffWithCharset(true, 4, {5, 0, 9}), 9, 0},
        {"a charset past the data", cffWithCharset(true, 4, format0, 60000), 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(distCffGlyphOfCid(c.program.data(), c.program.size(), c.cid), c.glyph);
    }
    // Cut anywhere, the program is read inside its bytes (CharStrings then cannot be read: glyph 0).
    const std::vector<uint8_t> whole = cffWithCharset(true, 4, format0);
    // The vector is made to the cut length exactly, so that a read past it leaves the allocation
    // and can be noticed. CID 70 is the last entry of the charset. CharStrings lies behind that,
    // so every cut takes something away from it and the answer has to be 0.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
        EXPECT_EQ(distCffGlyphOfCid(part.data(), part.size(), 70), 0) << cut;
    }
}

// A bare CFF program whose Top DICT and font DICTs state the matrices given (none for an empty list;
// no FDArray when `fds` is empty), of no glyphs: enough for the matrices to be read.
std::vector<uint8_t> cffWithMatrices(const std::vector<double>& top, const std::vector<std::vector<double>>& fds) {
    auto matrix = [](std::vector<uint8_t>& b, const std::vector<double>& m) {
        // An empty list means that the DICT states no matrix, which differs from stating the
        // identity. Nothing is written then, not even the operator. The numbers are not counted
        // here, so a list of five can be given to see it refused.
        if (m.empty()) return;
        for (double v : m) distCffPutReal(b, v);
        b.insert(b.end(), {12, 7});
    };
    std::vector<uint8_t> dict;
    matrix(dict, top);
    std::vector<std::vector<uint8_t>> fdDicts;
    for (const auto& m : fds) {
        fdDicts.emplace_back();
        matrix(fdDicts.back(), m);
        // Each font DICT has to state a Private DICT. Its size and offset are both 0 here, as the
        // matrices are read without it.
        fdDicts.back().insert(fdDicts.back().end(), {139, 139, 18});  // an empty Private
    }
    // The offset is worked out before the two entries below are added to the DICT, so their 10
    // bytes are counted on their own: 5 for the ROS entry and 5 for the one that holds this
    // offset. With an empty Top DICT the sum is 4 + 6 + 5 + 0 + 10 + 4 = 29. Both insertions have
    // to keep their lengths, or the offset is wrong.
    const size_t fdArrayAt = 4 + 6 + 5 + dict.size() + (fds.empty() ? 0 : 10) + 4;
    if (!fds.empty()) {
        dict.insert(dict.end(), {139, 139, 139, 12, 30});
        dict.insert(dict.end(), {28, uint8_t(fdArrayAt >> 8), uint8_t(fdArrayAt), 12, 36});
    }
    std::vector<uint8_t> b = {1, 0, 4, 1, 0, 1, 1, 1, 2, 'X', 0, 1, 1, 1, uint8_t(dict.size() + 1)};
    b.insert(b.end(), dict.begin(), dict.end());
    b.insert(b.end(), {0, 0, 0, 0});  // String and Global Subr INDEXes
    if (!fds.empty()) distCffIndexBytes(fdDicts, b);
    return b;
}

// Each font DICT draws with its own FontMatrix after the Top DICT's, either taken as the identity
// when it states none; a program stating none keeps the usual matrix (0).
TEST(CffRebuild, FontDictMatricesAfterTheTopDictsOwn) {
    const std::vector<double> identity = {1, 0, 0, 1, 0, 0}, half = {0.0005, 0, 0, 0.0005, 0, 0};
    const struct {
        const char* name;
        std::vector<uint8_t> program;
        int32_t max, count;
        // Two matrices are multiplied, font DICT first. A font DICT that slants by 0.3 under a Top
        // DICT scale of 0.001 gives 0.001 x 0.3 = 0.0003 in the third number. With an identity in
        // the Top DICT, a font DICT without a matrix comes out as the identity too, and the count
        // covers both. Three font DICTs with room for two give 2.
        std::vector<std::vector<float>> matrices;
    } cases[] = {
        {"no matrix stated", cffWithMatrices({}, {{}, {}}), 8, 0, {}},
        {"an identity Top DICT, one font DICT stating half", cffWithMatrices(identity, {half, {}}), 8, 2,
         {{0.0005f, 0, 0, 0.0005f, 0, 0}, {1, 0, 0, 1, 0, 0}}},
        {"font DICTs only", cffWithMatrices({}, {{0.002, 0, 0, 0.002, 10, 0}}), 8, 1, {{0.002f, 0, 0, 0.002f, 10, 0}}},
        {"a slant after the Top DICT's scale", cffWithMatrices({0.001, 0, 0, 0.001, 0, 0}, {{1, 0, 0.3, 1, 0, 0}}), 8, 1,
         {{0.001f, 0, 0.0003f, 0.001f, 0, 0}}},
        {"name-keyed", cffWithMatrices(half, {}), 8, 1, {{0.0005f, 0, 0, 0.0005f, 0, 0}}},
        {"five numbers are no matrix", cffWithMatrices({}, {{0.002, 0, 0, 0.002, 0}}), 8, 0, {}},
        {"at most max", cffWithMatrices(identity, {half, half, half}), 2, 2,
         {{0.0005f, 0, 0, 0.0005f, 0, 0}, {0.0005f, 0, 0, 0.0005f, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is filled with -7, a value that none of the cases expects, so an element the
        // call did not write shows up in the comparison. It has room for exactly max matrices of
        // six numbers.
        std::vector<float> out(6 * size_t(c.max), -7);
        EXPECT_EQ(distCffFontMatrices(c.program.data(), c.program.size(), out.data(), c.max), c.count);
        for (size_t k = 0; k < c.matrices.size(); ++k)
            for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(out[6 * k + i], c.matrices[k][i], 1e-7) << k << " " << i;
    }
    // Cut anywhere, the program is read inside its bytes.
    const std::vector<uint8_t> whole = cffWithMatrices(identity, {half, {}});
    // What can be read from a cut program depends on the cut, so the count is not predicted. It
    // must stay within the two matrices that the buffer holds.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
        float out[12];
        EXPECT_LE(distCffFontMatrices(part.data(), part.size(), out, 2), 2) << cut;
    }
}

// The glyph's charstring is taken from the intact font in each round, and only the data given to
// the record as its program is cut or damaged. The error therefore has to come from reading the
// DICTs for the rebuild, not from flattening. The undamaged data is run first to prove that the
// set-up works.
TEST(CffRebuild, ACffSourceIsReadWithinItsBytes) {
    const std::vector<std::string> fonts = KPL::test::urwOpenTypeFonts();
    ASSERT_FALSE(fonts.empty());
    const KPL::test::Bytes cff = KPL::test::cffTableOf(KPL::test::readFile(fonts[0]));
    ASSERT_GT(cff.size(), 1000u);
    auto source = KPL::test::readCFF(cff);
    ASSERT_TRUE(source);
    // The glyph "A" with its subroutines inlined by the reader's own helpers.
    int glyph = -1;
    const auto& names = source->getGlyphNames();
    for (size_t g = 0; g < names.size(); ++g)
        if (names[g] && std::string(names[g]->getStringRef()) == "A") glyph = int(g);
    // .notdef has index 0, so a result of 0 would be wrong for A, just as -1 for a name that is
    // not found.
    ASSERT_GT(glyph, 0);
    auto run = [&](const KPL::test::Bytes& data, KPL::test::Bytes* out) {
        Records j;
        DistFont* r = j.record(2, "Own", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        r->programData = vmVal(vmNewStringFrom(j.ctx(), data.data(), data.size(), 0));
        std::vector<std::string> globals, locals;
        for (uint32_t i = 0; i < source->getNumGlobalSubrs(); ++i) globals.emplace_back(source->getGlobalSubr(int32_t(i)));
        for (uint32_t i = 0; i < source->getNumLocalSubrs(0); ++i) locals.emplace_back(source->getLocalSubr(int32_t(i), 0));
        KPL::test::Bytes index[4];
        // The four buffers in index back the two views: one pair for the global and one for the
        // local subroutines. They are declared outside the lambda because the views keep pointers
        // to them.
        auto view = [](const std::vector<std::string>& items, KPL::test::Bytes& offsets, KPL::test::Bytes& bytes) {
            uint32_t at = 1;
            auto offset = [&](uint32_t v) {
                for (int s = 24; s >= 0; s -= 8) offsets.push_back(uint8_t(v >> s));
            };
            offset(at);
            bytes.push_back(0);
            for (const std::string& e : items) {
                bytes.insert(bytes.end(), e.begin(), e.end());
                offset(at += uint32_t(e.size()));
            }
            return DistCffIndexView{int32_t(items.size()), 4, offsets.data(), bytes.data(), bytes.size() - 1};
        };
        const DistCffIndexView g = view(globals, index[0], index[1]), l = view(locals, index[2], index[3]);
        const std::string_view cs = source->getCharString(uint16_t(glyph));
        // The record has no DICTs of its own yet at this point, so the nominal width is taken from
        // the source font and rounded to an integer.
        DistFlattenOptions o{-1, int32_t(std::lround(source->getNominalWidthX(0))), &l, &g, 0, 0, 1, nullptr};
        uint8_t* flat = nullptr;
        int32_t length = 0;
        EXPECT_EQ(distFlattenCharstring(j.ctx(), reinterpret_cast<const uint8_t*>(cs.data()), cs.size(), &o, &flat,
                                        &length, nullptr, nullptr), 0);
        DistGlyphNode* n = distFontNewGlyph(j.ctx(), r, length);
        std::memcpy(distGlyphCharstring(n), flat, size_t(length));
        memFree(j.ctx(), flat);
        n->glyphKey = nameFromCString(j.ctx(), "A");
        EXPECT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, n), 0);
        uint8_t* program = nullptr;
        const int e = distRebuildCffFont(j.ctx(), j.layer, r, &program, &length);
        // The output is taken over only after success. The buffer is freed on both paths, and the
        // error is handed back for the caller to compare.
        if (!e) out->assign(program, program + length);
        memFree(j.ctx(), program);
        return e;
    };
    KPL::test::Bytes rebuilt;
    ASSERT_EQ(run(cff, &rebuilt), 0);
    auto font = KPL::test::readCFF(rebuilt);
    ASSERT_TRUE(font);
    // Two glyphs: the .notdef that the rebuild adds, and A. The outline of A is therefore compared
    // with glyph 1.
    ASSERT_EQ(font->getNumGlyphs(), 2);
    EXPECT_EQ(KPL::test::compareOutlines(KPL::test::decodedOutline(*source, uint16_t(glyph)),
                                         KPL::test::decodedOutline(*font, 1), 1e-6), "");
    EXPECT_EQ(KPL::test::freeTypeOutlines(rebuilt).size(), 2u);
    EXPECT_EQ(font->getNumGlobalSubrs(), 0u);
    // The cuts fall at different depths: no data at all, inside the header, just behind it, and
    // further into the structures that follow. None leaves enough to find the DICTs, and each must
    // be reported as invalidfont.
    for (size_t cut : {size_t(0), size_t(3), size_t(5), size_t(20), size_t(60), size_t(200)}) {
        KPL::test::Bytes shortData(cff.begin(), cff.begin() + std::min(cut, cff.size()));
        KPL::test::Bytes ignored;
        EXPECT_EQ(run(shortData, &ignored), E_invalidfont) << cut;
    }
    // A header size pointing past the data.
    KPL::test::Bytes bad = cff;
    // The third byte of a CFF header is its own size, the place where the first INDEX starts. With
    // 255 there and 100 bytes of data, that place lies outside.
    bad[2] = 255;
    KPL::test::Bytes ignored;
    EXPECT_EQ(run(KPL::test::Bytes(bad.begin(), bad.begin() + 100), &ignored), E_invalidfont);
}

}  // namespace

namespace {

// The bytes are widened to uint32_t before they are shifted, since a first byte of 0x80 or more
// shifted by 24 would not fit a signed int. at + 3 must lie inside the data; the tests call it on
// programs whose structure they expect to be whole.
uint32_t be32At(const KPL::test::Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t be16At(const KPL::test::Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// A table of a written program: its offset and length (0, 0 when absent).
std::pair<size_t, size_t> tableIn(const KPL::test::Bytes& b, const char* tag) {
    // The directory starts at byte 12 with 16 bytes for each table: the tag, a checksum, then the
    // offset at 8 and the length at 12. The count of tables is in bytes 4 and 5. Absent tables
    // give offset 0, which is where the file header is, so callers have to know that the table
    // exists or check the length.
    const uint16_t n = be16At(b, 4);
    for (uint16_t i = 0; i < n; ++i) {
        const size_t e = 12 + 16 * size_t(i);
        if (std::memcmp(b.data() + e, tag, 4) == 0) return {be32At(b, e + 8), be32At(b, e + 12)};
    }
    return {0, 0};
}

std::string tagsOf(const KPL::test::Bytes& b) {
    // The tags are listed in the order of the directory with a comma after each, so that one
    // comparison checks both which tables there are and how they are sorted. A tag shorter than
    // four letters shows its blank, as in "cvt ".
    std::string t;
    for (uint16_t i = 0; i < be16At(b, 4); ++i) t += std::string(reinterpret_cast<const char*>(b.data() + 12 + 16 * i), 4) + ",";
    return t;
}

// The glyph the Windows (3, e) subtable of format 4 gives a character, -1 without one.
int windowsGlyph(const KPL::test::Bytes& b, int encoding, uint32_t ch) {
    // The arrays of a format 4 subtable follow each other: the end codes from byte 14, two bytes
    // of padding, the start codes, then the deltas. The glyph is character plus delta modulo
    // 65536, so a delta of 0x0FE3 takes 0xF020 to 3. The range offsets are not looked at, so the
    // result holds for segments that use the delta alone.
    const auto [at, length] = tableIn(b, "cmap");
    const uint16_t count = be16At(b, at + 2);
    for (uint16_t i = 0; i < count; ++i) {
        const size_t rec = at + 4 + 8 * size_t(i);
        if (be16At(b, rec) != 3 || be16At(b, rec + 2) != encoding) continue;
        const size_t sub = at + be32At(b, rec + 4);
        const uint16_t segs = be16At(b, sub + 6) / 2;
        for (uint16_t s = 0; s < segs; ++s) {
            const uint16_t end = be16At(b, sub + 14 + 2 * s), start = be16At(b, sub + 16 + 2 * (segs + s));
            if (ch < start || ch > end) continue;
            return (ch + be16At(b, sub + 16 + 4 * segs + 2 * s)) & 0xFFFF;
        }
    }
    return -1;
}

// The FontFile2 program of a DejaVu Sans subset: the table set, cmaps, OS/2, name styles, unused glyphs of
// length 0, the font checksum; FreeType loads it and draws the source's outlines.
TEST(TrueTypeProgram, ASubsetOfDejaVuSans) {
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(ttf.size(), 100000u);
    // FreeType's outlines of the whole font are the reference, in the order of the glyph indices.
    // The subset keeps those indices, so glyph g can be compared with glyph g.
    const std::vector<KPL::test::Outline> source = KPL::test::freeTypeOutlines(ttf);
    struct Case {
        const char* name;
        bool symbolic, bold;
        const char* encoding;
        // A name is split at the hyphen only when a known style word follows it. BoldItalic is
        // one, and the family becomes DejaVuSans. Narrow is none, so the whole name stays the
        // family and the style is Regular. A hyphen with nothing behind it is kept in the name as
        // well.
        const char* family;
        const char* style;
    } cases[] = {{"DejaVuSans-BoldItalic", true, false, nullptr, "DejaVuSans", "BoldItalic"},
                 {"DejaVu-Narrow", false, true, "MacRomanEncoding", "DejaVu-Narrow", "Regular"},
                 {"DejaVu-", false, false, "WinAnsiEncoding", "DejaVu-", "Regular"}};
    for (const Case& k : cases) {
        Records j;
        DistFont* r = j.record(42, k.name, DIST_FONT_EMBED | DIST_FONT_SUBSET);
        r->programData = vmVal(vmNewStringFrom(j.ctx(), ttf.data(), ttf.size(), 0));
        // The three cases take three paths through the cmap writer: symbolic without an encoding,
        // MacRomanEncoding, and WinAnsiEncoding. The second one also sets ForceBold, which shows
        // up as the weight 700 in OS/2.
        r->descriptorFlags = (k.symbolic ? DIST_FD_SYMBOLIC : DIST_FD_NONSYMBOLIC) | (k.bold ? DIST_FD_FORCEBOLD : 0);
        r->baseEncodingName = k.encoding ? nameFromCString(j.ctx(), k.encoding) : VM_NULL;
        r->ascent = 760;
        r->descent = -240;
        // The glyph index is what ties a node to the glyph in the TrueType data, and use() does
        // not set it. Without it the node would have a name and a width but no outline to copy.
        j.use(r, 32, "space", 318)->glyphIndex = 3;
        j.use(r, 65, "A", 684)->glyphIndex = 36;
        j.use(r, 66, "B", 686)->glyphIndex = 37;
        EXPECT_EQ(distTrueTypeProgramComplete(j.layer, r), 1);
        uint8_t* program = nullptr;
        int32_t length = 0;
        ASSERT_EQ(distBuildTrueTypeProgram(j.ctx(), j.layer, r, &program, &length), 0) << k.name;
        const KPL::test::Bytes b(program, program + length);
        memFree(j.ctx(), program);
        EXPECT_EQ(tagsOf(b), "OS/2,cmap,cvt ,fpgm,glyf,head,hhea,hmtx,loca,maxp,name,post,prep,") << k.name;
        uint32_t sum = 0;
        // The adjustment stored in head is chosen so that all 32-bit words of the file add up to
        // 0xB1B0AFBA, the constant of the TrueType format. The sum overflows on purpose: it is
        // taken modulo 2 to the 32. The check that the size is a multiple of 4 makes sure that the
        // loop left no bytes out.
        for (size_t i = 0; i + 3 < b.size(); i += 4) sum += be32At(b, i);
        EXPECT_EQ(b.size() % 4, 0u);
        EXPECT_EQ(sum, 0xB1B0AFBAu) << k.name;
        // Every table's checksum over its padded bytes.
        for (uint16_t i = 0; i < be16At(b, 4); ++i) {
            // head is passed over because its checksum is taken with the adjustment still at 0,
            // which no longer matches the finished bytes. For the other tables the sum runs over
            // whole words, so it takes in the padding after a length that is no multiple of 4. The
            // comparison is made for the six tables named below.
            const size_t e = 12 + 16 * size_t(i);
            if (std::memcmp(b.data() + e, "head", 4) == 0) continue;
            uint32_t s = 0;
            const size_t at = be32At(b, e + 8), len = be32At(b, e + 12);
            for (size_t w = 0; w < len; w += 4) s += be32At(b, at + w);
            const std::string tag(reinterpret_cast<const char*>(b.data() + e), 4);
            if (tag == "OS/2" || tag == "cmap" || tag == "glyf" || tag == "loca" || tag == "name" || tag == "post") {
                EXPECT_EQ(s, be32At(b, e + 4)) << tag;
            }
        }
        const auto [os2, os2Length] = tableIn(b, "OS/2");
        ASSERT_EQ(os2Length, 78u);
        // Offsets from here on are those of the OS/2 table. Values in thousandths are brought to
        // the font's 2048 units and cut down, not rounded up: an ascent of 760 gives 2048 x 0.76 =
        // 1556.48, stored as 1556.
        EXPECT_EQ(be16At(b, os2 + 4), k.bold ? 700 : 500);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + os2 + 58), 4), "????");
        EXPECT_EQ(be16At(b, os2 + 2), 1024);  // 2048 units per em
        EXPECT_EQ(be16At(b, os2 + 26), 102);
        EXPECT_EQ(be16At(b, os2 + 28), 512);
        EXPECT_EQ(be16At(b, os2 + 72), 204);
        EXPECT_EQ(be16At(b, os2 + 74), 1556);  // 2048 x 0.76
        // The first character is 32 when the font has an encoding. In a symbolic font the codes
        // are moved up by 0xF000, so the same code is recorded as 0xF020, in line with the cmap
        // checked next.
        EXPECT_EQ(be16At(b, os2 + 64), k.encoding ? 32 : 0xF020);
        // cmaps: Symbolic maps 0xF020 to the glyph of code 32; MacRoman has the (1, 0) subtable only.
        const auto [cmap, cmapLength] = tableIn(b, "cmap");
        EXPECT_EQ(be16At(b, cmap + 2), k.encoding && std::strcmp(k.encoding, "MacRomanEncoding") == 0 ? 1 : 2);
        if (k.symbolic) { EXPECT_EQ(windowsGlyph(b, 0, 0xF020), 3); }
        if (k.symbolic) { EXPECT_EQ(windowsGlyph(b, 0, 0xF041), 36); }
        if (k.encoding && std::strcmp(k.encoding, "WinAnsiEncoding") == 0) { EXPECT_EQ(windowsGlyph(b, 1, 'B'), 37); }
        // Records of cmap start at byte 4, and the offset of the first subtable is 4 bytes into
        // its record, hence byte 8. In format 0 a header of 6 bytes is followed by one glyph
        // number for each code, so code 65 is at 6 + 65 and holds 36, the glyph of A.
        EXPECT_EQ(b[cmap + be32At(b, cmap + 8) + 6 + 65], 36);  // format 0: one byte a code
        // name: the family and style words as UTF-16 (records 4 and 5).
        const auto [name, nameLength] = tableIn(b, "name");
        auto record = [&](int i) {
            // A name record has 12 bytes after the 6 of the table's header, with the length at 8
            // and the offset at 10. The strings start at 102 = 6 + 8 x 12, which is right for a
            // table of eight records. Only the low byte of each UTF-16 unit is kept, enough for
            // the names used here.
            const size_t rec = name + 6 + 12 * size_t(i);
            const size_t len = be16At(b, rec + 8), off = be16At(b, rec + 10);
            std::string t;
            for (size_t c = 0; c < len; c += 2) t += char(b[name + 102 + off + c + 1]);
            return t;
        };
        EXPECT_EQ(record(3), k.family) << k.name;
        EXPECT_EQ(record(4), k.style) << k.name;
        // Unused glyphs keep their index with no data.
        const auto [loca, locaLength] = tableIn(b, "loca");
        const auto [head, headLength] = tableIn(b, "head");
        ASSERT_EQ(headLength, 54u);
        EXPECT_EQ(be32At(b, head + 8) + 0, b[head + 8] << 24 | b[head + 9] << 16 | b[head + 10] << 8 | b[head + 11]);
        // The format flag in head says how loca is to be read. Short entries hold half the offset
        // in two bytes and have to be doubled, and long ones hold the offset itself in four.
        const bool longLoca = be16At(b, head + 50) != 0;
        auto off = [&](size_t g) { return longLoca ? be32At(b, loca + 4 * g) : uint32_t(be16At(b, loca + 2 * g)) * 2; };
        // A glyph's data runs from its own loca entry to the next, so equal neighbours mean no
        // data: glyphs 38 and 1 are not used. Glyph 36 is, and its entry is below the following
        // one.
        EXPECT_EQ(off(38), off(39));
        EXPECT_EQ(off(1), off(2));
        EXPECT_LT(off(36), off(37));
        // loca has one entry more than there are glyphs, for the end of the last one. The glyph
        // count in maxp has to fit it, and it stays that of the full font because the unused
        // glyphs keep their places.
        EXPECT_EQ(be16At(b, tableIn(b, "maxp").first + 4), locaLength / (longLoca ? 4 : 2) - 1);
        const std::vector<KPL::test::Outline> got = KPL::test::freeTypeOutlines(b);
        ASSERT_EQ(got.size(), source.size());
        for (int g : {36, 37})
            EXPECT_EQ(KPL::test::compareOutlines(source[size_t(g)], got[size_t(g)], 1e-6), "") << g;
        EXPECT_TRUE(got[40].contours.empty());
    }
}

// Reading the sfnt stays inside it: cut data and a directory entry past the end are invalidfont.
TEST(TrueTypeProgram, DamagedDataIsInvalidfont) {
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(ttf.size(), 1000u);
    std::vector<KPL::test::Bytes> damaged;
    // The cuts fall in different structures: no data, one byte short of the 12-byte header, inside
    // the table directory, and twice among the tables, whose directory entries then point past the
    // end.
    for (size_t cut : {size_t(0), size_t(11), size_t(100), size_t(5000), ttf.size() / 2})
        damaged.emplace_back(ttf.begin(), ttf.begin() + std::min(cut, ttf.size()));
    // The glyf and hmtx entries' lengths past the end.
    for (const char* tag : {"glyf", "hmtx", "loca"}) {
        KPL::test::Bytes entry = ttf;
        for (uint16_t i = 0; i < be16At(ttf, 4); ++i)
            if (std::memcmp(ttf.data() + 12 + 16 * i, tag, 4) == 0) entry[12 + 16 * i + 12] = 0x7F;
        damaged.push_back(entry);
    }
    // A loca offset past glyf.
    KPL::test::Bytes loca = ttf;
    const auto [locaAt, locaLength] = tableIn(ttf, "loca");
    ASSERT_GT(locaLength, 200u);
    const size_t entrySize = be16At(ttf, tableIn(ttf, "head").first + 50) ? 4 : 2;
    // Entry 37 ends glyph 36, the one the record uses. Filling all its bytes with 0xFF gives the
    // largest offset in either format, so the test does not depend on which one the font has.
    for (size_t k = 0; k < entrySize; ++k) loca[locaAt + 37 * entrySize + k] = 0xFF;  // glyph A's end
    damaged.push_back(loca);
    KPL::test::Bytes cff = ttf;
    // The tag OTTO announces CFF outlines. The tables behind it are still the TrueType ones, but
    // the builder goes by the tag and refuses the data.
    std::memcpy(cff.data(), "OTTO", 4);
    damaged.push_back(cff);
    for (size_t i = 0; i < damaged.size(); ++i) {
        Records j;
        DistFont* r = j.record(42, "Cut", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        r->programData = vmVal(vmNewStringFrom(j.ctx(), damaged[i].data(), damaged[i].size(), 0));
        j.use(r, 65, "A", 684)->glyphIndex = 36;
        uint8_t* program = nullptr;
        int32_t length = 0;
        EXPECT_EQ(distBuildTrueTypeProgram(j.ctx(), j.layer, r, &program, &length), E_invalidfont) << i;
        memFree(j.ctx(), program);
    }
}

// A document's program that no writer takes, or one that cannot be made, leaves the font by name,
// without its subset prefix, and the document goes on.
TEST(FontDictionaries, AProgramThatCannotBeMadeLeavesTheFontByName) {
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(ttf.size(), 1000u);
    // The text is just the head of a Type 1 program and ends where the encrypted part would start.
    // It is recognized for what it is, and no glyph can be read from it.
    const std::string type1 = "%!PS-AdobeFont-1.0: Cut 001.000\n/FontName /Cut def\ncurrentfile eexec\n";
    const KPL::test::Bytes cff = {1, 0, 4, 1, 0, 1, 1, 1, 0x41};  // a header, then INDEXes cut short
    const struct {
        const char* what;
        KPL::test::Bytes data;
        const char* subtype;
    } cases[] = {
        {"a Type 1 program", KPL::test::Bytes(type1.begin(), type1.end()), "/Subtype/Type1"},
        {"a bare CFF program cut short", cff, "/Subtype/Type1"},
        {"a TrueType program cut short", KPL::test::Bytes(ttf.begin(), ttf.begin() + 5000), "/Subtype/TrueType"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Records j;
        // The name comes with a subset prefix, as if an embedded subset had been planned. Without
        // a program the font is no subset any more, so both the BaseFont and the FontName have to
        // read Cut. The Subtype still follows the kind of the data, TrueType for the third case
        // and Type1 for the other two.
        DistFont* r = j.record(42, "ABCDEF+Cut", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        r->programData = vmVal(vmNewStringFrom(j.ctx(), c.data.data(), c.data.size(), 0));
        // Glyphs with an index and a charstring (an endchar), so that either writer tries.
        for (int k = 0; k < 2; ++k) {
            // Both codes are given everything the completeness checks can ask for, a glyph index
            // for TrueType and a charstring for CFF. The writers then really try to make the
            // program, and the fall back to the name comes from their failure and not from an
            // earlier check.
            const char* glyph = k ? "B" : "A";
            DistEncodingBlock* b = r->encodingBlock;
            b->used[65 + k] = 1;
            b->advanceX[65 + k] = 600;
            b->encoding[65 + k] = nameFromCString(j.ctx(), glyph);
            DistGlyphNode* n = distFontNewGlyph(j.ctx(), r, 2);
            ASSERT_NE(n, nullptr);
            distGlyphCharstring(n)[0] = 0x8B;
            distGlyphCharstring(n)[1] = 0x0E;
            n->glyphKey = b->encoding[65 + k];
            n->code = vmInt(65 + k);
            n->glyphIndex = 36 + k;
            n->advance = 600;
            n->unicode = VM_EMPTY;
            ASSERT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, n), 0);
        }
        const Written w = writeSimple(j, r);
        EXPECT_TRUE(has(w.font, c.subtype)) << w.font;
        EXPECT_TRUE(has(w.font, "/BaseFont/Cut")) << w.font;
        EXPECT_TRUE(has(w.descriptor, "/FontName/Cut")) << w.descriptor;
        EXPECT_FALSE(has(w.descriptor, "/FontFile")) << w.descriptor;
    }
}

}  // namespace

namespace {

struct Composite {
    std::string type0, cidFont, descriptor, toUnicode, cidSet;
};

// A Type 0 record over a CIDFont record with CIDs and widths.
struct CompositeJob : Records {
    explicit CompositeJob(int32_t level = 17) : Records(level) {}
    DistFont* cid = nullptr;
    DistFont* type0 = nullptr;
    void make(int32_t kind, const char* name, uint32_t flags, const char* cmap, bool known,
              const std::vector<std::pair<int, int>>& glyphs) {
        // Each glyph gets the value 0x4E00 + CID, so a ToUnicode entry can be told by its CID: 3
        // gives 4e03. The Type 0 record alone is marked as used and points at the CIDFont by
        // index, so the CIDFont is written because its parent needs it. known says that the CMap
        // is one of the predefined ones.
        cid = record(kind, name, flags);
        cid->registry = nameFromCString(ctx(), "Adobe");
        cid->ordering = nameFromCString(ctx(), "Japan1");
        cid->supplement = 2;
        for (const auto& [c, w] : glyphs) node(cid, ("c" + std::to_string(c)).c_str(), c, w, vmInt(0x4E00 + c));
        type0 = record(0, name, flags | DIST_FONT_USED);
        type0->cmapName = nameFromCString(ctx(), cmap);
        type0->descendantIndex = cid->index;
        if (known) type0->fontKindFlags |= DIST_FONTKIND_PREDEFINED_CMAP;
    }
    // Writes the Type 0 record; the objects' texts.
    int write(Composite* out, DistFont* which = nullptr) {
        DistFontWriter w;
        // The objects are looked up in w.out before distFontWriterEnd, as that table belongs to
        // the writer that is ended there. Their texts are copied into out, so they can be used
        // afterwards. On an error out is left as it was and the error is returned, but the writer
        // is ended all the same.
        EXPECT_EQ(distFontWriterBegin(ctx(), layer, nullptr, &w), 0);
        const int e = distWriteCompositeFont(ctx(), &w, which ? which : type0);
        if (!e) {
            DistObject* o = w.out[(which ? which : type0)->index].object;
            out->type0 = o && o->number > 0 ? object(o->number) : "<none>";
            DistObject* c = w.out[cid->index].object;
            out->cidFont = c && c->number > 0 ? object(c->number) : "<none>";
            auto refText = [&](const std::string& from, const char* key) -> std::string {
                const size_t at = from.find(std::string("/") + key + " ");
                return at == std::string::npos ? "<none>" : object(std::stoi(from.substr(at + std::strlen(key) + 2)));
            };
            out->descriptor = refText(out->cidFont, "FontDescriptor");
            out->toUnicode = refText(out->type0, "ToUnicode");
            out->cidSet = refText(out->descriptor, "CIDSet");
        }
        distFontWriterEnd(ctx(), &w);
        return e;
    }
};

// MinchoPro: unembedded through a predefined CMap, then embedded as a subset through Identity-H.
TEST(CompositeFonts, NamesAndEncodings) {
    {
        CompositeJob j(13);
        // The width 1000 is the default, DW, so W holds the one glyph that differs, [2[500]]. The
        // Type 0 font's name is the CIDFont's name, a hyphen and the CMap's name, which is the
        // form for a CIDFontType0 descendant.
        j.make(9, "MinchoPro", 0, "UniJIS-UCS2-H", true, {{1, 1000}, {2, 500}});
        Composite c;
        ASSERT_EQ(j.write(&c), 0);
        for (const char* p : {"/Subtype/Type0", "/Encoding/UniJIS-UCS2-H", "/BaseFont/MinchoPro-UniJIS-UCS2-H",
                              "/DescendantFonts["})
            EXPECT_TRUE(has(c.type0, p)) << p << "\n" << c.type0;
        EXPECT_FALSE(has(c.type0, "/ToUnicode")) << c.type0;
        for (const char* p : {"/Subtype/CIDFontType0", "/BaseFont/MinchoPro", "/DW 1000", "/W[2[500]]",
                              "/Registry(Adobe)", "/Ordering(Japan1)", "/Supplement 2"})
            EXPECT_TRUE(has(c.cidFont, p)) << p << "\n" << c.cidFont;
        EXPECT_TRUE(has(c.descriptor, "/FontName/MinchoPro")) << c.descriptor;
    }
    {
        CompositeJob j(17);
        // The embedded subset is shown by CID, so Identity-H takes the place of the CMap in the
        // encoding and in the name. The prefix ABCDEF+ stays on the CIDFont and is left out of the
        // Type 0 font's name. Both widths equal the default, so there is no W at all.
        j.make(9, "ABCDEF+MinchoPro", DIST_FONT_EMBED | DIST_FONT_SUBSET, "UniJIS-UCS2-H", true, {{3, 1000}, {17, 1000}});
        Composite c;
        ASSERT_EQ(j.write(&c), 0);
        EXPECT_TRUE(has(c.type0, "/Encoding/Identity-H")) << c.type0;
        EXPECT_TRUE(has(c.type0, "/BaseFont/MinchoPro-Identity-H")) << c.type0;
        EXPECT_TRUE(has(c.cidFont, "/BaseFont/ABCDEF+MinchoPro")) << c.cidFont;
        EXPECT_TRUE(has(c.toUnicode, "<0003><4e03>")) << c.toUnicode;
        EXPECT_FALSE(has(c.cidFont, "/W")) << c.cidFont;
        // The CIDSet: CIDs 0 and 3 in the first byte, 17 in the third.
        const size_t s = c.cidSet.find("stream\n");
        ASSERT_NE(s, std::string::npos) << c.cidSet;
        // The first CID of a byte is its highest bit, so CID 3 is 0x10 and with CID 0, 0x80, the
        // byte is 0x90. CID 17 is byte 17 / 8 = 2, bit 1 from the top, 0x40. The expected string
        // is made with its length because it contains a zero byte.
        EXPECT_EQ(c.cidSet.substr(s + 7, 3), std::string("\x90\x00\x40", 3));
        EXPECT_TRUE(has(c.cidSet, "/Length 3")) << c.cidSet;
    }
}

// A host CMap turned to vertical writing; level 1.2 refuses an embedded CIDFontType 0.
TEST(CompositeFonts, VerticalCMapsAndLevels) {
    {
        CompositeJob j;
        j.make(11, "Gothic", 0, "90ms-RKSJ-H", false, {{5, 1000}});
        // The flag for vertical writing is on the Type 0 record, while the host's CMap name is on
        // the CIDFont's host record and ends in -H. The written encoding has to join the two: the
        // same CMap with -V at its end.
        j.type0->captureFlags |= DIST_FONT_VERTICAL;
        DistHostFontInfo host{};
        host.cmapName = nameFromCString(j.ctx(), "90ms-RKSJ-H");
        ASSERT_EQ(distCopyHostFontInfo(j.ctx(), &host, &j.cid->host), 0);
        Composite c;
        ASSERT_EQ(j.write(&c), 0);
        EXPECT_TRUE(has(c.type0, "/Encoding/90ms-RKSJ-V")) << c.type0;
        EXPECT_TRUE(has(c.cidFont, "/Subtype/CIDFontType2")) << c.cidFont;
    }
    {
        CompositeJob j(12);
        // The refusal comes back as an error from the writer, not as a font left by name. That
        // differs from the case of OpenType data in a CIDFontType 2 record at the same level,
        // which another test covers.
        j.make(9, "ABCDEF+MinchoPro", DIST_FONT_EMBED | DIST_FONT_SUBSET, "Identity-H", false, {{5, 1000}});
        Composite c;
        EXPECT_EQ(j.write(&c), E_invalidfont);
    }
    {
        CompositeJob j;
        j.make(9, "MinchoPro", 0, "Identity-H", false, {{5, 1000}});
        // An index of -1 means no descendant. A Type 0 font without one cannot be written, so this
        // is invalidfont too.
        j.type0->descendantIndex = -1;
        Composite c;
        EXPECT_EQ(j.write(&c), E_invalidfont);
    }
}

// W: runs of one width as first, last, width; other widths in arrays of consecutive CIDs.
TEST(CompositeFonts, WidthArrays) {
    struct Case {
        // The default is 1000 and is left out. Three CIDs of 500 in a row give "2 4 500". CIDs 10
        // and 20 have the same width with nothing used between them, and one range covers them
        // both, since the widths of unused CIDs do not matter. Where the widths differ, a gap does
        // count: 7 and 9 need an array each. The mixed case goes from the array to the range form
        // at CID 3.
        std::vector<std::pair<int, int>> glyphs;
        const char* w;  // null: no W
    } cases[] = {{{{1, 1000}, {2, 500}, {3, 500}, {4, 500}}, "/W[2 4 500]"},
                 {{{5, 600}, {6, 700}}, "/W[5[600 700]]"},
                 {{{10, 500}, {20, 500}}, "/W[10 20 500]"},
                 {{{1, 1000}, {2, 1000}}, nullptr},
                 {{{1, 300}, {2, 400}, {3, 500}, {4, 500}, {5, 500}}, "/W[1[300 400] 3 5 500]"},
                 {{{7, 300}, {9, 400}}, "/W[7[300] 9[400]]"}};
    for (const Case& k : cases) {
        CompositeJob j;
        j.make(9, "MinchoPro", 0, "UniJIS-UCS2-H", true, k.glyphs);
        Composite c;
        ASSERT_EQ(j.write(&c), 0);
        if (k.w)
            EXPECT_TRUE(has(c.cidFont, k.w)) << k.w << "\n" << c.cidFont;
        else
            EXPECT_FALSE(has(c.cidFont, "/W")) << c.cidFont;
    }
}

// A second Type 0 font over a CIDFont written before writes only itself.
TEST(CompositeFonts, ASecondType0OverAWrittenCidFont) {
    CompositeJob j;
    j.make(9, "MinchoPro", 0, "UniJIS-UCS2-H", true, {{5, 1000}});
    // Both Type 0 records point at the same CIDFont, one with the horizontal and one with the
    // vertical CMap. The whole list is written by distWriteFonts. The CIDFont must occur once in
    // the output, and the second font must refer to the object that is already there.
    DistFont* second = j.record(0, "MinchoPro", DIST_FONT_USED);
    second->cmapName = nameFromCString(j.ctx(), "UniJIS-UCS2-V");
    second->descendantIndex = j.cid->index;
    second->fontKindFlags |= DIST_FONTKIND_PREDEFINED_CMAP;
    second->captureFlags |= DIST_FONT_VERTICAL;
    ASSERT_EQ(distWriteFonts(j.ctx(), j.layer, nullptr), 0);
    EXPECT_EQ(Records::count(j.output(), "/Subtype/CIDFontType0"), 1u);
    EXPECT_EQ(Records::count(j.output(), "/Subtype/Type0"), 2u);
    EXPECT_TRUE(has(j.output(), "/BaseFont/MinchoPro-UniJIS-UCS2-V"));
}

}  // namespace

namespace {

// Gives every glyph node of the record the flattened charstring of its glyph in the source program, as the
// glyph capture keeps them.
void holdCharstrings(Records& j, DistFont* r, CCFFFont& source) {
    // The subroutines are collected from the source once for all glyphs. The helper fails with
    // ASSERT, which leaves just this function: the calling test goes on, already marked as failed.
    std::vector<std::string> globals, locals;
    for (uint32_t i = 0; i < source.getNumGlobalSubrs(); ++i) globals.emplace_back(source.getGlobalSubr(int32_t(i)));
    for (uint32_t i = 0; i < source.getNumLocalSubrs(0); ++i) locals.emplace_back(source.getLocalSubr(int32_t(i), 0));
    KPL::test::Bytes index[4];
    auto view = [](const std::vector<std::string>& items, KPL::test::Bytes& offsets, KPL::test::Bytes& bytes) {
        uint32_t at = 1;
        auto offset = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) offsets.push_back(uint8_t(v >> s));
        };
        offset(at);
        bytes.push_back(0);
        for (const std::string& e : items) {
            bytes.insert(bytes.end(), e.begin(), e.end());
            offset(at += uint32_t(e.size()));
        }
        return DistCffIndexView{int32_t(items.size()), 4, offsets.data(), bytes.data(), bytes.size() - 1};
    };
    const DistCffIndexView g = view(globals, index[0], index[1]), l = view(locals, index[2], index[3]);
    const auto& names = source.getGlyphNames();
    // The old nodes are collected first, since the list and the table are then started afresh.
    // Nodes have their charstring's room from the moment they are made, so a charstring cannot be
    // added to an existing one. It has to be replaced by a new node of the right length, and each
    // old node is freed after its fields were carried over.
    std::vector<DistGlyphNode*> old;
    for (DistGlyphNode* n = r->glyphs; n; n = n->next) old.push_back(n);
    r->glyphs = nullptr;
    distGlyphHashFree(j.ctx(), &r->glyphTable);
    ASSERT_EQ(distGlyphHashInit(j.ctx(), &r->glyphTable, -1), 0);
    for (DistGlyphNode* n : old) {
        int glyph = -1;
        // The glyph is looked for by the node's name, so the nodes must be keyed by names that the
        // source font has. A node keyed by an integer, or with a name not found, stops the helper.
        for (size_t k = 0; k < names.size(); ++k)
            if (names[k] && vmIsName(n->glyphKey) &&
                std::string(names[k]->getStringRef()) == std::string(nameText(n->glyphKey), nameLength(n->glyphKey)))
                glyph = int(k);
        ASSERT_GE(glyph, 0);
        const std::string_view cs = source.getCharString(uint16_t(glyph));
        DistFlattenOptions o{-1, r->nominalWidth, &l, &g, 0, 0, 1, nullptr};
        uint8_t* flat = nullptr;
        int32_t length = 0;
        ASSERT_EQ(distFlattenCharstring(j.ctx(), reinterpret_cast<const uint8_t*>(cs.data()), cs.size(), &o, &flat,
                                        &length, nullptr, nullptr), 0);
        DistGlyphNode* fresh = distFontNewGlyph(j.ctx(), r, length);
        std::memcpy(distGlyphCharstring(fresh), flat, size_t(length));
        memFree(j.ctx(), flat);
        // Key, code, advance and font key are what the new node takes over. They are copied before
        // the old node is freed at the end of the round.
        fresh->glyphKey = n->glyphKey;
        fresh->code = n->code;
        fresh->advance = n->advance;
        fresh->fontKey = n->fontKey;
        ASSERT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, fresh), 0);
        distFreeGlyph(j.ctx(), n);
    }
}

// A job with text in an embedded base-35 font: once its glyph nodes hold their charstrings, the font is written
// with a Type1C subset the peer tools list as embedded, extract text from and render like the job.
TEST(FontDictionaries, AnEmbeddedType1SubsetIsListedExtractedAndRendered) {
    Records j;
    // The switches are set before any text is shown, because the record's embed flag is decided
    // when the font is captured. Setting them just before the end of the job would be too late for
    // a font that is already recorded.
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    const std::string page = "initgraphics /Helvetica findfont 40 scalefont setfont 20 100 moveto (Hello AB) show "
                             "/Helvetica findfont 14 scalefont setfont 20 40 moveto (small type) show ";
    ASSERT_EQ(j.err(page), "");
    ASSERT_GE(j.state.fontCount, 1);
    DistFont* r = j.state.fonts[0];
    ASSERT_TRUE(r->captureFlags & DIST_FONT_EMBED);
    ASSERT_NE(r->cffTop, nullptr);
    const KPL::test::Bytes file = KPL::test::readFile(fonttest::base35Dir() + "/NimbusSans-Regular.t1");
    CCFFFont converted(KPL::test::fontFactory());
    Type1::convertToCFF(Type1::parseFont(file.data(), file.size()), converted);
    auto source = KPL::test::readCFF(KPL::test::writeCFF(converted));
    ASSERT_TRUE(source);
    // Not every record has nodes: fonts used at two sizes can share the nodes of one record. Only
    // those with a list are filled, and this has to happen before the job's end, when the programs
    // are built from the nodes.
    for (int32_t i = 0; i < j.state.fontCount; ++i)
        if (j.state.fonts[i]->glyphs) holdCharstrings(j, j.state.fonts[i], *source);
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-emb";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    // Six capital letters and a plus sign are the subset prefix. The type is 1C, the compact form,
    // and the two "yes" are the columns for embedded and subset.
    EXPECT_TRUE(std::regex_search(log, std::regex("[A-Z]{6}\\+NimbusSans-Regular +Type 1C +\\S+ +yes +yes"))) << log;
    ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &log), 0) << log;
    EXPECT_NE(log.find("Hello AB"), std::string::npos) << log;
    EXPECT_NE(log.find("small type"), std::string::npos) << log;
    std::ofstream(base + ".ps") << "%!PS\n<< /PageSize [200 200] >> setpagedevice " << page << "showpage\n";
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

}  // namespace

namespace {

// A Type 42 font of DejaVu Sans embedded as a subset: once its glyph nodes know their glyph indices, the
// FontFile2 program is listed as embedded, its text extracted and its page rendered like the job's.
TEST(FontDictionaries, AnEmbeddedTrueTypeSubsetIsListedExtractedAndRendered) {
    Records j;
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    // The font dictionary takes its data from the name Sfnts, which has to be defined beforehand.
    // In the job that is done by defineStrings, in the PostScript file by the hex strings built
    // below, so the same definition text serves for both. The matrix is the identity since Type 42
    // outlines are scaled to a unit em already.
    const std::string define =
        "/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /DejaVuSans /Encoding 256 array dup 0 1 255 "
        "{/.notdef put dup} for pop dup 65 /A put dup 66 /B put dup 32 /space put dup 111 /o put "
        "/CharStrings << /.notdef 0 /space 3 /A 36 /B 37 /o 82 >> /sfnts Sfnts /FontBBox [-0.5 -0.25 1.5 1] "
        "/PaintType 0 >> definefont pop ";
    const std::string page = "initgraphics /TT findfont 40 scalefont setfont 20 100 moveto (AB oo BA) show ";
    j.job->defineStrings("Sfnts", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    ASSERT_EQ(j.err(define), "");
    ASSERT_EQ(j.err(page), "");
    ASSERT_GE(j.state.fontCount, 1);
    DistFont* r = j.state.fonts[0];
    ASSERT_EQ(r->fontType, 42);
    ASSERT_TRUE(r->captureFlags & DIST_FONT_EMBED);
    ASSERT_TRUE(vmIsType(r->programData, VT_STRING));
    // These are the indices from the CharStrings dictionary of the font defined above, repeated by
    // hand. If a character is added to the page, it is needed in the Encoding, in CharStrings and
    // here.
    const std::map<std::string, int32_t> indices = {{"space", 3}, {"A", 36}, {"B", 37}, {"o", 82}};
    // The nodes are on the record's root and not necessarily on the record itself, so the walk
    // starts from distFontRoot. Nodes with other names, if there are any, are left as they are.
    for (DistGlyphNode* n = distFontRoot(&j.state, r)->glyphs; n; n = n->next)
        if (vmIsName(n->glyphKey)) {
            const auto it = indices.find(std::string(nameText(n->glyphKey), nameLength(n->glyphKey)));
            if (it != indices.end()) n->glyphIndex = it->second;
        }
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = tempBase() + "-tt";
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("[A-Z]{6}\\+DejaVuSans +TrueType +\\S+ +yes +yes"))) << log;
    ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &log), 0) << log;
    EXPECT_NE(log.find("AB oo BA"), std::string::npos) << log;
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice /Sfnts [";
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    static const char kHex[] = "0123456789ABCDEF";
    // A PostScript string holds at most 65535 bytes, and the font file is larger, so it is written
    // as several hex strings of up to 60000 bytes, which together make the sfnts array. Two hex
    // digits are written for each byte, the high half first.
    for (size_t at = 0; at < ttf.size(); at += 60000) {
        ps += "<";
        for (size_t k = at; k < std::min(ttf.size(), at + 60000); ++k) {
            ps += kHex[ttf[k] >> 4];
            ps += kHex[ttf[k] & 15];
        }
        ps += ">\n";
    }
    ps += "] def " + define + page + "showpage\n";
    std::ofstream(base + ".ps") << ps;
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
}

}  // namespace

namespace {

// The CIDFontType 2 program: glyphs 0, 5 and 9 become 0, 1, 2 with their CID map; a subset without glyph 0 gets
// an empty one; components follow their glyphs; ten tables always; the final run of advances folded.
TEST(TrueTypeProgram, CidFontType2Subsets) {
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(ttf.size(), 100000u);
    const std::vector<KPL::test::Outline> source = KPL::test::freeTypeOutlines(ttf);
    struct Case {
        // The second case lists glyph 37 twice and has no glyph 0. The repeated glyph takes one
        // place, and an empty glyph 0 is added in front, so three entries again give three glyphs:
        // 36 becomes 1 and 37 becomes 2. In the first case glyph 0 is given and keeps its own
        // outline.
        std::vector<int> glyphs;
        std::vector<int> expected;  // the new index of each glyph of the list
        uint16_t newCount;
    } cases[] = {{{0, 36, 37}, {0, 1, 2}, 3}, {{36, 37, 37}, {1, 2, 2}, 3}};
    for (const Case& k : cases) {
        Records j;
        DistFont* r = j.record(11, "DejaVuSans", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        r->programData = vmVal(vmNewStringFrom(j.ctx(), ttf.data(), ttf.size(), 0));
        for (int g : k.glyphs) j.node(r, ("g" + std::to_string(g)).c_str(), g, 600)->glyphIndex = g;
        uint8_t* program = nullptr;
        int32_t length = 0;
        std::vector<uint8_t> map;
        ASSERT_EQ(distBuildCidTrueTypeProgram(j.ctx(), j.layer, r, &program, &length, &map), 0);
        const KPL::test::Bytes b(program, program + length);
        memFree(j.ctx(), program);
        // Compared with a simple font's program, cmap, name and post are not there. Characters are
        // selected by CID through the separate map, so the program needs no way to get from codes
        // or names to glyphs.
        EXPECT_EQ(tagsOf(b), "OS/2,cvt ,fpgm,glyf,head,hhea,hmtx,loca,maxp,prep,");
        uint32_t sum = 0;
        for (size_t i = 0; i + 3 < b.size(); i += 4) sum += be32At(b, i);
        EXPECT_EQ(sum, 0xB1B0AFBAu);
        EXPECT_EQ(be16At(b, tableIn(b, "maxp").first + 4), k.newCount);
        // Without a CID map the CIDs are the old indices.
        ASSERT_EQ(map.size(), source.size() * 2);
        for (size_t i = 0; i < k.glyphs.size(); ++i)
            EXPECT_EQ(map[2 * size_t(k.glyphs[i])] << 8 | map[2 * size_t(k.glyphs[i]) + 1], k.expected[i]);
        EXPECT_EQ(map[2 * 40] << 8 | map[2 * 40 + 1], 0);
        const std::vector<KPL::test::Outline> got = KPL::test::freeTypeOutlines(b);
        ASSERT_EQ(got.size(), k.newCount);
        for (size_t i = 0; i < k.glyphs.size(); ++i)
            if (k.glyphs[i]) {
                EXPECT_EQ(KPL::test::compareOutlines(source[size_t(k.glyphs[i])], got[size_t(k.expected[i])], 1e-6), "");
            }
        // Where the list does not name glyph 0, the one added must have no contours, instead of
        // the outline that the font's own glyph 0 has.
        if (k.glyphs[0] != 0) { EXPECT_TRUE(got[0].contours.empty()); }
        // Advances of A and B differ: no folding below the last run.
        const auto [hhea, hheaLength] = tableIn(b, "hhea");
        // Byte 34 of hhea is the number of full metrics records. The last two glyphs have
        // different advances, so nothing can be folded and the number equals the glyph count.
        EXPECT_EQ(be16At(b, hhea + 34), k.newCount);
    }
}

// A program whose maxp counts no glyphs: the CID program, which always writes glyph 0, has nothing to take it from.
TEST(TrueTypeProgram, ACidProgramOfNoGlyphsIsInvalidfont) {
    KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(ttf.size(), 100000u);
    const size_t maxp = tableIn(ttf, "maxp").first;
    // Bytes 4 and 5 of maxp are the glyph count. The rest of the font is left as it was, so it is
    // this count alone that makes the call fail. The output pointer has to stay null, as nothing
    // was built.
    ttf[maxp + 4] = ttf[maxp + 5] = 0;
    Records j;
    DistFont* r = j.record(11, "DejaVuSans", DIST_FONT_EMBED | DIST_FONT_SUBSET);
    r->programData = vmVal(vmNewStringFrom(j.ctx(), ttf.data(), ttf.size(), 0));
    uint8_t* program = nullptr;
    int32_t length = 0;
    std::vector<uint8_t> map;
    EXPECT_EQ(distBuildCidTrueTypeProgram(j.ctx(), j.layer, r, &program, &length, &map), E_invalidfont);
    EXPECT_EQ(program, nullptr);
}

// The CID program's loca: 130,000 bytes of glyph data take long offsets, 100,000 short ones (halved).
TEST(TrueTypeProgram, CidLocaOffsetsByTheGlyphData) {
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(ttf.size(), 100000u);
    // Short entries hold the offset divided by two, and 130000 / 2 = 65000 would still fit 16
    // bits. The longer form is chosen all the same, so the change comes somewhere between 100,000
    // and 130,000 bytes of glyph data, before the format forces it.
    for (const auto& [total, longLoca] : {std::pair{130000u, true}, std::pair{100000u, false}}) {
        SCOPED_TRACE(total);
        Records j;
        DistFont* r = j.record(11, "DejaVuSans", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        r->programData = vmVal(vmNewStringFrom(j.ctx(), ttf.data(), ttf.size(), 0));
        // Ten glyphs of their own bytes (a glyph of no contours, then zeros), glyph 0 not among them.
        for (int g = 1; g <= 10; ++g) {
            DistGlyphNode* n = distFontNewGlyph(j.ctx(), r, int32_t(total / 10));
            ASSERT_NE(n, nullptr);
            // The node's bytes are used as the glyph's data here, although the field is named
            // after charstrings: a TrueType glyph captured in a node is stored in the same place.
            // Zeros make a glyph that counts no contours, and the size is what matters to the
            // test.
            std::memset(distGlyphCharstring(n), 0, total / 10);
            n->glyphKey = nameFromCString(j.ctx(), ("g" + std::to_string(g)).c_str());
            n->code = vmInt(g);
            n->glyphIndex = 100 + g;
            n->unicode = VM_EMPTY;
            ASSERT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, n), 0);
        }
        uint8_t* program = nullptr;
        int32_t length = 0;
        std::vector<uint8_t> map;
        ASSERT_EQ(distBuildCidTrueTypeProgram(j.ctx(), j.layer, r, &program, &length, &map), 0);
        const KPL::test::Bytes b(program, program + length);
        memFree(j.ctx(), program);
        EXPECT_EQ(be16At(b, tableIn(b, "head").first + 50), longLoca ? 1 : 0);
        const auto [loca, locaLength] = tableIn(b, "loca");
        // Eleven glyphs, the added glyph 0 and the ten nodes, need twelve entries. Glyph 0 is
        // empty, so offset 1 is 0, offset 2 is one tenth of the total, and the last entry is the
        // length of glyf.
        ASSERT_EQ(locaLength, 12u * (longLoca ? 4 : 2));
        // loca is a structured binding, which C++17 does not let a lambda capture by default, so
        // it is named in the capture list as a copy.
        auto offset = [&, loca = loca](size_t g) {
            return longLoca ? be32At(b, loca + 4 * g) : uint32_t(be16At(b, loca + 2 * g)) * 2;
        };
        // An empty glyph 0, then the ten glyphs one after another.
        EXPECT_EQ(offset(1), 0u);
        EXPECT_EQ(offset(2), total / 10);
        EXPECT_EQ(offset(11), total);
        EXPECT_EQ(tableIn(b, "glyf").second, total);
        // Old index 105 was given to the fifth node, and its new index is 5. The map is read at
        // the old index, two bytes an entry.
        EXPECT_EQ(map[2 * 105] << 8 | map[2 * 105 + 1], 5);
    }
}

// Equal advances after the first fold into numberOfHMetrics 2; a composite glyph's components are renumbered.
TEST(TrueTypeProgram, CidFontType2FoldsMetricsAndRenumbersComponents) {
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::vector<KPL::test::Outline> source = KPL::test::freeTypeOutlines(ttf);
    // Glyphs 17 to 26 are the digits, all of one advance; glyph 0 has another.
    Records j;
    DistFont* r = j.record(11, "DejaVuSans", DIST_FONT_EMBED | DIST_FONT_SUBSET);
    r->programData = vmVal(vmNewStringFrom(j.ctx(), ttf.data(), ttf.size(), 0));
    // The advance of 636 on the nodes is the same for all four, glyph 0 included. The metrics
    // expected below still show two different advances, so hmtx is made from the font's own table
    // and not from the nodes.
    for (int g : {0, 19, 20, 21}) j.node(r, ("g" + std::to_string(g)).c_str(), g, 636)->glyphIndex = g;
    uint8_t* program = nullptr;
    int32_t length = 0;
    std::vector<uint8_t> map;
    ASSERT_EQ(distBuildCidTrueTypeProgram(j.ctx(), j.layer, r, &program, &length, &map), 0);
    const KPL::test::Bytes b(program, program + length);
    memFree(j.ctx(), program);
    EXPECT_EQ(be16At(b, tableIn(b, "hhea").first + 34), 2);
    // Two full records of 4 bytes, for glyph 0 and the first digit, then 2 bytes for each of the
    // other two glyphs, which repeat the last advance: 8 + 4 = 12 bytes.
    EXPECT_EQ(tableIn(b, "hmtx").second, 2u * 4 + 2u * 2);
    // Glyph 126 of this font is a composite of glyphs 123, 2896 and 2855; the first two are captured.
    Records k;
    DistFont* c = k.record(11, "DejaVuSans", DIST_FONT_EMBED | DIST_FONT_SUBSET);
    c->programData = vmVal(vmNewStringFrom(k.ctx(), ttf.data(), ttf.size(), 0));
    // The new indices follow the order of the old: no glyph 0 is listed, so it is added, then the
    // numbering depends on which nodes are taken first. The components expected below show that
    // 123 became 2 and 2896 became 3, with 126 as glyph 1.
    for (int g : {126, 123, 2896}) k.node(c, ("g" + std::to_string(g)).c_str(), g, 600)->glyphIndex = g;
    uint8_t* p2 = nullptr;
    std::vector<uint8_t> map2;
    ASSERT_EQ(distBuildCidTrueTypeProgram(k.ctx(), k.layer, c, &p2, &length, &map2), 0);
    const KPL::test::Bytes b2(p2, p2 + length);
    memFree(k.ctx(), p2);
    const size_t glyfAt = tableIn(b2, "glyf").first, locaAt = tableIn(b2, "loca").first;
    const bool longLoca = be16At(b2, tableIn(b2, "head").first + 50) != 0;
    const size_t first = glyfAt + (longLoca ? be32At(b2, locaAt + 4) : size_t(be16At(b2, locaAt + 2)) * 2);
    ASSERT_EQ(be16At(b2, first), 0xFFFF);
    std::vector<int> components;
    for (size_t at = first + 10;;) {
        // A component record starts with its flags and its glyph index, 4 bytes. Then come the
        // arguments, 4 bytes if bit 1 says that they are words and 2 if not, and a scale of 2, 4
        // or 8 bytes or none. Bit 0x20 says that another component follows. A wrong step here
        // would read arguments as flags.
        const uint16_t flags = be16At(b2, at);
        components.push_back(be16At(b2, at + 2));
        at += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0);
        if (!(flags & 0x20)) break;
    }
    // The third component, 2855, was not captured and so has no place in the subset. It is
    // renumbered to 0, the empty glyph, as its old index would point past the four glyphs of the
    // program.
    EXPECT_EQ(components, (std::vector<int>{2, 3, 0}));
    EXPECT_EQ(KPL::test::freeTypeOutlines(b2).size(), 4u);
}

}  // namespace

namespace {

// An embedded CIDFontType 2 font gets its program and CIDToGIDMap once every glyph's index is known.
TEST(CompositeFonts, AnEmbeddedCidFontType2GetsItsProgram) {
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    for (bool known : {true, false}) {
        CompositeJob j;
        j.make(11, "ABCDEF+DejaVuSans", DIST_FONT_EMBED | DIST_FONT_SUBSET, "Identity-H", false, {{36, 684}, {37, 686}});
        j.cid->programData = vmVal(vmNewStringFrom(j.ctx(), ttf.data(), ttf.size(), 0));
        // CIDs equal glyph indices in this font, so the code can be copied. -1 stands for an index
        // that is not known. Then the builder cannot find the outlines, and both FontFile2 and
        // CIDToGIDMap are left out together, as the map would be of no use without the program.
        for (DistGlyphNode* n = j.cid->glyphs; n; n = n->next) n->glyphIndex = known ? int32_t(vmIntOf(n->code)) : -1;
        Composite c;
        ASSERT_EQ(j.write(&c), 0);
        EXPECT_EQ(has(c.descriptor, "/FontFile2 "), known) << c.descriptor;
        EXPECT_EQ(has(c.cidFont, "/CIDToGIDMap "), known) << c.cidFont;
        // With a CIDFontType2 descendant the Type 0 font takes the CIDFont's name as it is, with
        // the prefix and without the CMap's name at the end. For CIDFontType0 it is the other way
        // round, as the tests above show.
        EXPECT_TRUE(has(c.type0, "/BaseFont/ABCDEF+DejaVuSans")) << c.type0;
        EXPECT_TRUE(has(c.descriptor, "/CIDSet ")) << c.descriptor;
    }
    // A program the TrueType builder cannot read (a CFF-flavoured sfnt) leaves the font by name: the
    // document is written without FontFile2 instead of failing at its end.
    KPL::test::Bytes otto = ttf;
    // Four bytes are changed, so the indices are all known and the program is tried. The builder's
    // error does not come out of write(), which still answers 0, and the font just lacks the two
    // keys.
    std::memcpy(otto.data(), "OTTO", 4);
    CompositeJob j;
    j.make(11, "ABCDEF+DejaVuSans", DIST_FONT_EMBED | DIST_FONT_SUBSET, "Identity-H", false, {{36, 684}, {37, 686}});
    j.cid->programData = vmVal(vmNewStringFrom(j.ctx(), otto.data(), otto.size(), 0));
    for (DistGlyphNode* n = j.cid->glyphs; n; n = n->next) n->glyphIndex = int32_t(vmIntOf(n->code));
    Composite c;
    ASSERT_EQ(j.write(&c), 0);
    EXPECT_FALSE(has(c.descriptor, "/FontFile2 ")) << c.descriptor;
    EXPECT_FALSE(has(c.cidFont, "/CIDToGIDMap ")) << c.cidFont;
    EXPECT_TRUE(has(c.type0, "/BaseFont/ABCDEF+DejaVuSans")) << c.type0;
}

}  // namespace

namespace {

// A CID font over OpenType data with CFF outlines: every glyph's charstring flattened from the
// program, written as CIDFontType 0 with a CIDFontType0C program that has the source's outlines and
// advances.
TEST(CompositeFonts, CffFlavouredOpenTypeIsWrittenAsCidFontType0) {
    const KPL::test::Bytes otf = KPL::test::readFile("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf");
    const KPL::test::Bytes ttf = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::vector<KPL::test::Outline> source = KPL::test::freeTypeOutlines(KPL::test::cffTableOf(otf));
    const uint8_t* cff = nullptr;
    size_t cffLength = 0;
    int32_t em = 0;
    ASSERT_TRUE(distSfntCffTable(otf.data(), otf.size(), &cff, &cffLength, &em));
    EXPECT_EQ(em, 1000);
    EXPECT_EQ(KPL::test::Bytes(cff, cff + cffLength), KPL::test::cffTableOf(otf));
    // The TrueType file has no CFF table, so the answer is false. The call is given the same
    // output variables, so the good values are fetched again on the next line before they are
    // used.
    EXPECT_FALSE(distSfntCffTable(ttf.data(), ttf.size(), &cff, &cffLength, &em));
    ASSERT_TRUE(distSfntCffTable(otf.data(), otf.size(), &cff, &cffLength, &em));
    const int gids[] = {36, 37, 90};
    CompositeJob j;
    j.make(11, "ABCDEF+NimbusSans-Regular", DIST_FONT_EMBED | DIST_FONT_SUBSET, "Identity-H", false, {});
    j.cid->registry = nameFromCString(j.ctx(), "Adobe");
    j.cid->ordering = nameFromCString(j.ctx(), "Identity");
    j.cid->supplement = 0;
    j.cid->programData = vmVal(vmNewStringFrom(j.ctx(), otf.data(), otf.size(), 0));
    for (int g : gids) {
        ASSERT_LT(size_t(g), source.size());
        uint8_t* flat = nullptr;
        int32_t length = 0, fd = -1, fds = 0;
        // The advance is passed in this time, in place of the -1 used for the simple font, and 0
        // as the nominal width. fd is the glyph's font DICT and fds the number of them: a program
        // that is not CID-keyed counts as having one, number 0.
        ASSERT_EQ(distCffGlyphProgram(j.ctx(), cff, cffLength, g, source[size_t(g)].advance, 0, &flat, &length, &fd,
                                      &fds),
                  0);
        EXPECT_EQ(fd, 0);
        EXPECT_EQ(fds, 1);
        DistGlyphNode* n = distFontNewGlyph(j.ctx(), j.cid, length);
        std::memcpy(distGlyphCharstring(n), flat, size_t(length));
        memFree(j.ctx(), flat);
        // In a CID font the node's key is the integer code itself and not a name. glyphKey and
        // code therefore hold the same value.
        n->glyphKey = n->code = vmInt(g);
        n->glyphIndex = g;
        n->unicode = j.utf16({0x41 + g});
        n->advance = int32_t(source[size_t(g)].advance);
        ASSERT_EQ(distGlyphHashInsert(j.ctx(), &j.cid->glyphTable, n), 0);
    }
    Composite c;
    ASSERT_EQ(j.write(&c), 0);
    EXPECT_TRUE(has(c.cidFont, "/Subtype/CIDFontType0")) << c.cidFont;
    EXPECT_FALSE(has(c.cidFont, "/CIDToGIDMap")) << c.cidFont;
    EXPECT_TRUE(has(c.descriptor, "/FontFile3 ")) << c.descriptor;
    EXPECT_FALSE(has(c.descriptor, "/FontFile2 ")) << c.descriptor;
    EXPECT_TRUE(has(c.type0, "/BaseFont/NimbusSans-Regular-Identity-H")) << c.type0;
    std::vector<uint8_t> program;
    // The program is built once more to get its bytes in a buffer, as the written document holds
    // it inside a stream object.
    ASSERT_EQ(distBuildCidCff(j.ctx(), j.layer, j.cid, &program), 0);
    // Read back by the model's reader (glyph i + 1 of the program is the i-th CID shown).
    const std::unique_ptr<CCFFFont> rebuilt = KPL::test::readCFF(program);
    ASSERT_NE(rebuilt, nullptr);
    std::vector<KPL::test::Outline> written;
    for (uint16_t i = 0; i < 4; ++i) written.push_back(KPL::test::decodedOutline(*rebuilt, i));
    for (size_t i = 0; i < 3; ++i) {
        const KPL::test::Outline& want = source[size_t(gids[i])];
        EXPECT_EQ(KPL::test::compareOutlines(want, written[i + 1], 1e-6), "") << gids[i];
        EXPECT_EQ(written[i + 1].advance, want.advance) << gids[i];
    }
    // The program read again as it is written (CID-keyed, with FDSelect): the same charstrings.
    uint8_t* again = nullptr;
    int32_t againLength = 0, fd = -1, fds = 0;
    ASSERT_EQ(distCffGlyphProgram(j.ctx(), program.data(), program.size(), 2, written[2].advance, 0, &again,
                                  &againLength, &fd, &fds),
              0);
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(fds, 1);
    // Glyph 2 of the program is the second CID shown, 37, so its node is looked up for the
    // comparison. The charstring read back must equal the stored one byte for byte. That it does
    // so means a program written by this code can be used as a source again without change.
    const DistGlyphNode* second = nullptr;
    for (const DistGlyphNode* n = j.cid->glyphs; n; n = n->next)
        if (vmIsInt(n->code) && vmIntOf(n->code) == 37) second = n;
    ASSERT_NE(second, nullptr);
    const uint8_t* stored = distGlyphCharstring(const_cast<DistGlyphNode*>(second));
    EXPECT_EQ(std::vector<uint8_t>(again, again + againLength),
              std::vector<uint8_t>(stored, stored + second->charstringLength));
    memFree(j.ctx(), again);
    // Below level 1.3, which has no CIDFontType0C, the font stays by name.
    CompositeJob old(12);
    old.make(11, "ABCDEF+NimbusSans-Regular", DIST_FONT_EMBED | DIST_FONT_SUBSET, "Identity-H", false, {{36, 667}});
    old.cid->programData = vmVal(vmNewStringFrom(old.ctx(), otf.data(), otf.size(), 0));
    old.cid->glyphs->glyphIndex = 36;
    Composite o;
    ASSERT_EQ(old.write(&o), 0);
    EXPECT_TRUE(has(o.cidFont, "/Subtype/CIDFontType2")) << o.cidFont;
    EXPECT_FALSE(has(o.descriptor, "/FontFile")) << o.descriptor;
}

// A CIDFont that makes its box from its glyphs takes in its linked record's box; one whose box is
// known, or a linked record that tracks its box but holds none, changes nothing.
TEST(CompositeFonts, FontBBoxTakesInTheLinkedRecordsBox) {
    struct Case {
        // The linked box is taken in when the CIDFont's own is marked unknown, with or without the
        // valid mark. In the third case the CIDFont's box is known and stays [0 -100 500 700]. In
        // the last one the linked record says that its box is unknown and not valid, so the
        // numbers lying in it must not be used.
        uint32_t cidFlags, otherFlags;
        const char* box;
    };
    const Case cases[] = {
        {DIST_FONT_BBOX_UNKNOWN | DIST_FONT_BBOX_VALID, 0, "/FontBBox[-50 -200 900 800]"},
        {DIST_FONT_BBOX_UNKNOWN, 0, "/FontBBox[-50 -200 900 800]"},
        {0, 0, "/FontBBox[0 -100 500 700]"},
        {DIST_FONT_BBOX_UNKNOWN | DIST_FONT_BBOX_VALID, DIST_FONT_BBOX_UNKNOWN, "/FontBBox[0 -100 500 700]"},
    };
    for (const Case& k : cases) {
        CompositeJob j;
        j.make(9, "MinchoPro", 0, "UniJIS-UCS2-H", true, {{1, 1000}});
        const float own[4] = {0, -100, 500, 700}, other[4] = {-50, -200, 900, 800};
        std::memcpy(j.cid->fontBBox, own, sizeof own);
        j.cid->captureFlags |= k.cidFlags;
        // The linked record is tied to the CIDFont by its index through partnerIndex, so it has to
        // be made before that field can be set. It is never written here as a font of its own, and
        // only its box is read.
        DistFont* linked = j.record(2, "MinchoPro-Latin", k.otherFlags);
        std::memcpy(linked->fontBBox, other, sizeof other);
        j.cid->partnerIndex = linked->index;
        Composite c;
        ASSERT_EQ(j.write(&c), 0);
        EXPECT_TRUE(has(c.descriptor, k.box)) << k.box << "\n" << c.descriptor;
    }
}

// Cut or damaged programs: invalidfont, never a read past the data; a glyph past CharStrings, an
// FDSelect naming a font DICT that is not there.
TEST(CompositeFonts, DamagedCffProgramsAreInvalidfont) {
    const KPL::test::Bytes otf = KPL::test::readFile("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf");
    const uint8_t* cff = nullptr;
    size_t cffLength = 0;
    int32_t em = 0;
    ASSERT_TRUE(distSfntCffTable(otf.data(), otf.size(), &cff, &cffLength, &em));
    Records j;
    // A step of 61 bytes keeps the number of rounds small and still lands at many different places
    // inside the structures. Both results are accepted, as a cut near the end may leave all that
    // glyph 36 needs. flat is freed after either.
    for (size_t cut = 0; cut < cffLength; cut += 61) {
        // A copy of exactly that length, so that a read past it is seen by the sanitizers.
        std::vector<uint8_t> part(cff, cff + cut);
        uint8_t* flat = nullptr;
        int32_t length = 0, fd = 0, fds = 0;
        const int e = distCffGlyphProgram(j.ctx(), part.data(), part.size(), 36, 500, 0, &flat, &length, &fd, &fds);
        EXPECT_TRUE(e == E_invalidfont || e == 0) << cut << " " << e;
        memFree(j.ctx(), flat);
    }
    uint8_t* flat = nullptr;
    int32_t length = 0, fd = 0, fds = 0;
    // The glyph number is checked at both ends: 65535 is past the glyphs of this font, and -1 is
    // below the first. Neither may be used to index CharStrings.
    EXPECT_EQ(distCffGlyphProgram(j.ctx(), cff, cffLength, 65535, 500, 0, &flat, &length, &fd, &fds), E_invalidfont);
    EXPECT_EQ(distCffGlyphProgram(j.ctx(), cff, cffLength, -1, 500, 0, &flat, &length, &fd, &fds), E_invalidfont);
    // A table directory entry past the data is passed over; a directory cut short is no table.
    KPL::test::Bytes cutDirectory(otf.begin(), otf.begin() + 20);
    EXPECT_FALSE(distSfntCffTable(cutDirectory.data(), cutDirectory.size(), &cff, &cffLength, &em));
    // A CID-keyed program whose FDSelect (format 3, one range) names font DICT 7 of 1.
    CompositeJob k;
    k.make(9, "Cid", DIST_FONT_EMBED | DIST_FONT_SUBSET, "Identity-H", false, {});
    DistGlyphNode* n = distFontNewGlyph(k.ctx(), k.cid, 1);
    distGlyphCharstring(n)[0] = 14;
    n->glyphKey = n->code = vmInt(5);
    ASSERT_EQ(distGlyphHashInsert(k.ctx(), &k.cid->glyphTable, n), 0);
    std::vector<uint8_t> program;
    ASSERT_EQ(distBuildCidCff(k.ctx(), k.layer, k.cid, &program), 0);
    // The undamaged program is read first. It shows that glyph 1 can be reached, so that the
    // failure after the change below comes from the font DICT number alone.
    EXPECT_EQ(distCffGlyphProgram(k.ctx(), program.data(), program.size(), 1, 0, 0, &flat, &length, &fd, &fds), 0);
    memFree(k.ctx(), flat);
    // The FDSelect: 3, ranges 0 1, first 0, font DICT 0, sentinel 0 2.
    const uint8_t select[] = {3, 0, 1, 0, 0, 0, 0, 2};
    auto at = std::search(program.begin(), program.end(), std::begin(select), std::end(select));
    ASSERT_NE(at, program.end());
    // Position 5 is the font DICT of the one range, behind the format byte, the count of ranges
    // and the first glyph. The program has font DICT 0 only, so 7 names one that does not exist.
    // The search for the whole sequence above finds the place without working out offsets.
    at[5] = 7;
    EXPECT_EQ(distCffGlyphProgram(k.ctx(), program.data(), program.size(), 1, 0, 0, &flat, &length, &fd, &fds),
              E_invalidfont);
}

}  // namespace

namespace {

// PDF/A-1: an embedded Type 1 subset gets CharSet (its glyph names, .notdef left out) and its program a
// Metadata stream; PDF/A-2 (level 1.7) has no CharSet.
TEST(FontDictionaries, PdfAGivesCharSetAndMetadata) {
    for (int32_t level : {14, 17}) {
        Records j(level);
        j.state.jobPaintFlags |= 0x4u;
        j.run("/Own << /FontType 1 /FontName /Own /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 500 500] "
              "/PaintType 0 /Encoding StandardEncoding /CharStrings << /.notdef <8BF8880D0E> >> "
              "/Private << /lenIV -1 >> >> definefont pop");
        j.job->job().clearStack();
        j.run("/Own findfont");
        ASSERT_TRUE(vmHas(j.ctx(), 1));
        DistFont* r = j.record(2, "Own", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        ASSERT_EQ(distType1CffDicts(j.ctx(), j.layer, r, vmDictOf(vmArg(j.ctx(), 0))), 0);
        j.job->job().clearStack();
        r->notice = j.copy("Notice & more");
        const uint8_t width500[3] = {248, 136, 14};
        for (const char* g : {"A", ".notdef", "B"}) {
            // .notdef is put at code 1, and A and B at their own character codes. It is used like
            // the others and has a charstring, so its absence from CharSet is the writer's choice:
            // [A .notdef B] gives (/A/B).
            const int code = g[0] == '.' ? 1 : g[0];
            r->encodingBlock->used[code] = 1;
            r->encodingBlock->advanceX[code] = 500;
            r->encodingBlock->encoding[code] = nameFromCString(j.ctx(), g);
            DistGlyphNode* n = distFontNewGlyph(j.ctx(), r, 3);
            std::memcpy(distGlyphCharstring(n), width500, 3);
            n->glyphKey = nameFromCString(j.ctx(), g);
            n->glyphIndex = g[0] == '.' ? 0 : 1;
            ASSERT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, n), 0);
        }
        const Written w = writeSimple(j, r);
        if (level == 14)
            EXPECT_TRUE(has(w.descriptor, "/CharSet(/A/B)")) << w.descriptor;
        else
            EXPECT_FALSE(has(w.descriptor, "/CharSet")) << w.descriptor;
        const size_t at = w.descriptor.find("/FontFile3 ");
        // The program is needed at both levels, so its reference is an ASSERT. From there the test
        // follows the chain: descriptor, program, then /Metadata with its number 10 characters on,
        // and at last the packet, which has to hold the notice with its & escaped.
        ASSERT_NE(at, std::string::npos) << w.descriptor;
        const std::string program = j.object(std::stoi(w.descriptor.substr(at + 11)));
        const size_t m = program.find("/Metadata ");
        ASSERT_NE(m, std::string::npos) << program;
        const std::string packet = j.object(std::stoi(program.substr(m + 10)));
        EXPECT_TRUE(has(packet, "Notice &#x26; more")) << packet;
    }
}

}  // namespace

namespace {

std::string hexOf(const std::vector<uint8_t>& b) {
    // Two digits and a blank need three bytes and a terminating zero, which fills the four of t.
    // The blank after the last byte is removed, unless there was no byte at all.
    std::string s;
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// The DICT numbers and INDEX offset sizes of the CID-keyed program.
TEST(CidCff, NumbersAndIndexes) {
    // The numbers lie on both sides of each limit between the forms. One byte holds -107 to 107 as
    // v + 139, so 107 is F6. Two bytes go to 1131 on either side of zero. Three bytes start with
    // 1C and hold 16 bits, and 40000 no longer fits those and takes five bytes. Choosing a form
    // too small would corrupt the value without any error.
    const struct {
        int64_t v;
        const char* hex;
    } ints[] = {{0, "8B"},          {107, "F6"},       {108, "F7 00"},       {1131, "FA FF"},
                {1132, "1C 04 6C"}, {-107, "20"},      {-108, "FB 00"},      {-1131, "FE FF"},
                {-1132, "1C FB 94"}, {32767, "1C 7F FF"}, {40000, "1D 00 00 9C 40"}};
    for (const auto& k : ints) {
        std::vector<uint8_t> b;
        distCffPutInt(b, k.v);
        EXPECT_EQ(hexOf(b), k.hex) << k.v;
    }
    // A real is packed as half bytes after 1E: digits as they are, a for the point, e for the
    // minus and f for the end. 0.001 is 0 a 0 0 1 f. When the end mark leaves half a byte over, a
    // second f fills it, as in -0.5. A value without a fraction is written as an integer, so 3.0
    // takes a single byte.
    const struct {
        double v;
        const char* hex;
    } reals[] = {{0.001, "1E 0A 00 1F"}, {-0.5, "1E E0 A5 FF"}, {2.25, "1E 2A 25 FF"}, {3.0, "8E"}};
    for (const auto& k : reals) {
        std::vector<uint8_t> b;
        distCffPutReal(b, k.v);
        EXPECT_EQ(hexOf(b), k.hex) << k.v;
    }
    // Offsets start at 1, so one item of 254 bytes ends at 255, which still fits one byte. An item
    // of 255 bytes ends at 256 and needs offsets of two bytes. The size of the offsets is the
    // third byte of the INDEX.
    for (size_t length : {size_t(254), size_t(255)}) {
        std::vector<uint8_t> out;
        distCffIndexBytes({std::vector<uint8_t>(length, 7)}, out);
        EXPECT_EQ(out[2], length == 254 ? 1 : 2) << length;
    }
    std::vector<uint8_t> none;
    distCffIndexBytes({}, none);
    EXPECT_EQ(hexOf(none), "00 00");
}

// The program: charset format, CIDCount, the .notdef, FDSelect; the landed reader and FreeType read it.
TEST(CidCff, ProgramsOfCidFonts) {
    const uint8_t glyph[] = {248, 136, 139, 139, 21, 239, 247, 92, 5, 14};  // 500, 0 0 rmoveto, 100 200 rlineto
    struct Case {
        // The first list has CIDs in a row, which suit ranges, and the second has two that are far
        // apart, which suit a plain list. The count of CIDs is one above the highest: for 8719
        // that is 8720, the default of CFF, so the key is left out there and written for the
        // others.
        std::vector<int> cids;
        int fds;
        int charsetFormat;
        bool cidCount;
        int ranges;  // FDSelect ranges
    } cases[] = {{{0, 1, 2, 3, 10}, 1, 1, true, 1},
                 {{5, 8719}, 1, 0, false, 1},
                 {{0, 1, 2, 3}, 2, 1, true, 4}};
    for (const Case& k : cases) {
        Records j;
        DistFont* c = j.record(9, "ABCDEF+MinchoPro", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        c->registry = nameFromCString(j.ctx(), "Adobe");
        c->ordering = nameFromCString(j.ctx(), "Japan1");
        c->supplement = 4;
        c->fontBBox[2] = 1000.7f;
        c->fontBBox[3] = 880;
        DistFdCopy fds[2]{};
        for (DistFdCopy& f : fds) {
            f.matrix[0] = f.matrix[3] = 0.001f;
        }
        if (k.fds == 2) {
            // The copies are put in memory from the interpreter's allocator and hung on the record
            // together with their count. The local array goes away at the end of the round and
            // cannot be used itself.
            c->fdCopies = static_cast<DistFdCopy*>(memAllocZero(j.ctx(), sizeof fds));
            std::memcpy(c->fdCopies, fds, sizeof fds);
            c->fdCount = 2;
        }
        int i = 0;
        for (int cid : k.cids) {
            DistGlyphNode* n = distFontNewGlyph(j.ctx(), c, sizeof glyph);
            std::memcpy(distGlyphCharstring(n), glyph, sizeof glyph);
            n->glyphKey = vmInt(cid);
            n->code = vmInt(cid);
            // The glyphs take font DICT 0 and 1 in turn, so neighbours always differ and FDSelect
            // cannot join any of them. The check per glyph below expects the glyph's number modulo
            // 2.
            n->fdIndex = k.fds == 2 ? (i++ % 2) : 0;
            ASSERT_EQ(distGlyphHashInsert(j.ctx(), &c->glyphTable, n), 0);
        }
        std::vector<uint8_t> program;
        ASSERT_EQ(distBuildCidCff(j.ctx(), j.layer, c, &program), 0);
        // CID 0 must be glyph 0. If the record has no node for it, a .notdef is added in front,
        // and the second list of two CIDs gives three glyphs.
        const size_t expectedGlyphs = k.cids.size() + (k.cids[0] != 0 ? 1 : 0);
        auto font = KPL::test::readCFF(program);
        ASSERT_TRUE(font);
        EXPECT_TRUE(font->isCIDFont());
        EXPECT_EQ(font->getNumGlyphs(), expectedGlyphs);
        EXPECT_EQ(font->getRegistry(), "Adobe");
        EXPECT_EQ(font->getOrdering(), "Japan1");
        EXPECT_EQ(font->getSupplement(), 4);
        EXPECT_EQ(font->getNumGlobalSubrs(), 0u);
        EXPECT_EQ(font->getNumFontDicts(), uint32_t(k.fds));
        // The charset follows the String and Global Subr INDEXes.
        size_t at = 4 + 5 + program[8] - 1;
        at += 7 + (size_t(program[at + 5]) << 8 | program[at + 6]) - 1;
        const size_t strings = size_t(program[at]) << 8 | program[at + 1];
        if (strings) {
            const int size = program[at + 2];
            size_t last = 0;
            // The last offset of the String INDEX gives the length of its data plus 1. It is the
            // entry after the first n, each of them size bytes long, and is put together high byte
            // first. An empty INDEX is just its two-byte count, which the other branch skips.
            for (int b = 0; b < size; ++b) last = last << 8 | program[at + 3 + strings * size_t(size) + size_t(b)];
            at += 3 + (strings + 1) * size_t(size) + last - 1;
        } else {
            at += 2;
        }
        at += 2;
        EXPECT_EQ(program[at], k.charsetFormat);
        EXPECT_EQ(font->getTopDict()->has("CIDCount"), k.cidCount);
        std::map<uint16_t, uint16_t> glyphToCid;
        font->getCIDToGlyphMap(glyphToCid);
        std::vector<int> cids;
        for (const auto& [g, cid] : glyphToCid) cids.push_back(cid);
        std::vector<int> expectedCids = k.cids;
        if (k.cids[0] != 0) expectedCids.insert(expectedCids.begin(), 0);
        EXPECT_EQ(cids, expectedCids);
        if (k.cids[0] != 0) {
            // The added .notdef consists of a single endchar, without a width or an outline.
            const std::string_view notdef = font->getCharString(0);
            EXPECT_EQ(std::string(notdef), std::string("\x0E", 1));
        }
        for (size_t g = 0; g < expectedGlyphs; ++g)
            if (k.fds == 2) { EXPECT_EQ(font->getFDForGlyph(uint16_t(g)), g % 2) << g; }
        // FreeType numbers a CID-keyed font's glyphs by CID: checked where every CID below the count is used.
        if (k.fds == 2) { EXPECT_EQ(KPL::test::freeTypeOutlines(program).size(), expectedGlyphs); }
        (void)k.ranges;
    }
}

}  // namespace

namespace {

// The record's host information: a glyph-to-Unicode table of U+0041, U+0042 and U+0416.
void giveHostTable(Records& j, DistFont* r) {
    DistHostFontInfo host{};
    // The string has zero bytes in it, so its length of 6 is passed in. The three entries are two
    // bytes each, high byte first. distCopyHostFontInfo gives the record what it needs to go on
    // without the local structure, and the reference made here is released right after.
    host.gidtounicode = vmVal(vmNewStringFrom(j.ctx(), "\x00\x41\x00\x42\x04\x16", 6, 0));
    ASSERT_EQ(distCopyHostFontInfo(j.ctx(), &host, &r->host), 0);
    objRelease(j.ctx(), host.gidtounicode);
}

// A host font's glyph-to-Unicode table: code c takes entry first + c, U+FFFD past the table's end.
TEST(ToUnicode, HostGlyphTables) {
    Records j;
    DistFont* r = j.record(2, "Host");
    giveHostTable(j, r);
    VmDict* d = j.dict();
    // The table has entries 0 to 2, and reading starts at 1: code 0 gets U+0042, code 1 gets
    // U+0416, and code 2 would be entry 3, past the end. Codes from there on have no character and
    // are not written, so <02> must not occur.
    ASSERT_EQ(distToUnicodeFromHostGids(j.ctx(), j.layer, d, r, 1), 0);
    const std::string text = j.objectOfRef(d, "ToUnicode");
    EXPECT_TRUE(has(text, "1 beginbfrange\n<00><01>[<0042><0416>]\n")) << text;
    EXPECT_FALSE(has(text, "<02>")) << text;
    j.release(d);
    // Without a host record there is no table to read. The call succeeds and adds no key.
    DistFont* none = j.record(2, "NoTable");
    VmDict* e = j.dict();
    ASSERT_EQ(distToUnicodeFromHostGids(j.ctx(), j.layer, e, none, 0), 0);
    EXPECT_EQ(j.objectOfRef(e, "ToUnicode"), "<none>");
    j.release(e);
}

// A simple font found through its OrigFontName writes the ToUnicode of the host's table from the
// record's first glyph index (the code row its name gave): code c reads entry first + c.
TEST(ToUnicode, AFontFoundByItsOrigFontNameReadsTheTableFromItsFirstGlyph) {
    Records j;
    DistFont* r = j.record(2, "MSTT31000001");
    giveHostTable(j, r);
    // The flag is the same bit that the test of dist_definefont expects on records found by their
    // OrigFontName. Together with firstGlyphIndex it makes the writer use the host table. The
    // names g00 and g01 say nothing about characters, so the values can come only from there.
    r->captureFlags |= 0x80000;
    r->firstGlyphIndex = 1;
    j.use(r, 0, "g00", 500);
    j.use(r, 1, "g01", 500);
    const Written w = writeSimple(j, r);
    EXPECT_TRUE(has(w.toUnicode, "<00><01>[<0042><0416>]")) << w.toUnicode;
}

}  // namespace

namespace {

// The glyph named in a CFF program, or -1.
int glyphNamed(const CCFFFont& font, const std::string& name) {
    // The search is the same as in the tests above, for use with both the source and the rebuilt
    // program. -1 means that the name is not there, and names can be null.
    const auto& names = font.getGlyphNames();
    for (size_t g = 0; g < names.size(); ++g)
        if (names[g] && std::string(names[g]->getStringRef()) == name) return int(g);
    return -1;
}

std::string keyOf(const DistGlyphNode* n) {
    return vmIsName(n->glyphKey) ? std::string(nameText(n->glyphKey), nameLength(n->glyphKey)) : "<code>";
}

// Jobs with text in embedded base-35 Type 1 fonts: the capture alone gives every glyph node its Type 2
// charstring, so the fonts are written as Type1C subsets whose glyphs draw the source's outlines, which the
// peer tools list as embedded, extract the text from and render like the job.
TEST(FontDictionaries, EmbeddedType1FontsTakeTheirGlyphsFromTheCapture) {
    // The first case shows fi by its glyph name, which no code of the string can do. pdftotext
    // gives it back as the ligature character U+FB01, the three bytes EF AC 81, so the expected
    // word is "quick", a blank, the ligature and "ve".
    struct Case {
        const char* file;
        const char* page;
        std::vector<const char*> texts;
    } cases[] = {
        {"NimbusSans-Regular",
         "/Helvetica findfont 36 scalefont setfont 10 140 moveto (Hello AB) show "
         "/Helvetica findfont 14 scalefont setfont 10 100 moveto (quick ) show /fi glyphshow (ve) show ",
         {"Hello AB", "quick \xef\xac\x81ve"}},
        {"NimbusRoman-Italic",
         "/Times-Italic findfont 30 scalefont setfont 10 120 moveto (Jumpy, 42!) show 10 60 moveto "
         "(Wax) show ",
         {"Jumpy, 42!", "Wax"}},
        {"NimbusMonoPS-Bold", "/Courier-Bold findfont 24 scalefont setfont 10 100 moveto (mono [x]) show ",
         {"mono [x]"}},
    };
    int seq = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        Records j;
        j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
        const std::string page = std::string("initgraphics ") + k.page;
        ASSERT_EQ(j.err(page), "");
        ASSERT_GE(j.state.fontCount, 1);
        const KPL::test::Bytes file = KPL::test::readFile(fonttest::base35Dir() + "/" + k.file + ".t1");
        ASSERT_FALSE(file.empty());
        CCFFFont converted(KPL::test::fontFactory());
        Type1::convertToCFF(Type1::parseFont(file.data(), file.size()), converted);
        auto source = KPL::test::readCFF(KPL::test::writeCFF(converted));
        ASSERT_TRUE(source);
        int checked = 0;
        for (int32_t i = 0; i < j.state.fontCount; ++i) {
            DistFont* r = j.state.fonts[i];
            // Records without nodes of their own are passed over, since their glyphs lie on
            // another record. For the others nothing is filled in by hand, unlike in the test with
            // holdCharstrings: the lengths checked here come from the show alone.
            if (!r->glyphs) continue;
            EXPECT_TRUE(r->captureFlags & DIST_FONT_SUBSET);
            for (const DistGlyphNode* n = r->glyphs; n; n = n->next) {
                EXPECT_GT(n->charstringLength, 0) << keyOf(n);
                EXPECT_EQ(n->glyphIndex, 0) << keyOf(n);
            }
            ASSERT_EQ(distCffProgramComplete(j.layer, r), 1);
            uint8_t* program = nullptr;
            int32_t length = 0;
            ASSERT_EQ(distRebuildCffFont(j.ctx(), j.layer, r, &program, &length), 0);
            const KPL::test::Bytes bytes(program, program + length);
            memFree(j.ctx(), program);
            auto rebuilt = KPL::test::readCFF(bytes);
            ASSERT_TRUE(rebuilt);
            const std::vector<KPL::test::Outline> ft = KPL::test::freeTypeOutlines(bytes);
            ASSERT_EQ(ft.size(), rebuilt->getNumGlyphs());
            // The loop starts at 1 because the rebuilt .notdef is made by the writer and need not
            // look like the source's. The order of glyphs differs between the programs, so the
            // source glyph is found by name each time.
            for (uint16_t g = 1; g < rebuilt->getNumGlyphs(); ++g) {
                const std::string name(rebuilt->getGlyphNames()[g]->getStringRef());
                const int from = glyphNamed(*source, name);
                ASSERT_GE(from, 0) << name;
                EXPECT_EQ(KPL::test::compareOutlines(KPL::test::decodedOutline(*source, uint16_t(from)), ft[g], 1e-6),
                          "")
                    << name;
                ++checked;
            }
        }
        // Guards against passing without a comparison, which would happen if no record had nodes.
        // Each page shows at least five different glyphs.
        EXPECT_GE(checked, 5);
        ASSERT_EQ(j.err("lshowpage lendjob"), "");
        const std::string base = tempBase() + "-t1cap" + std::to_string(seq++);
        std::ofstream(base + ".pdf", std::ios::binary) << j.output();
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        std::string log;
        ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string("[A-Z]{6}\\+") + k.file + " +Type 1C +\\S+ +yes +yes")))
            << log;
        // "Type 1C" contains "Type 1", so one hit means one font line in the whole list. The two
        // sizes of Helvetica in the first case therefore ended up in a single written font.
        EXPECT_EQ(Records::count(log, "Type 1"), 1u) << log;
        ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &log), 0) << log;
        for (const char* text : k.texts) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
        std::ofstream(base + ".ps") << "%!PS\n<< /PageSize [200 200] >> setpagedevice " << page << "showpage\n";
        disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
    }
}

// A Type 1 font whose own matrix is not the usual 0.001 keeps it in the rebuilt program: the glyphs
// are twice as wide as the base font's, in gs as in the job.
TEST(FontDictionaries, AType1FontKeepsItsOwnFontMatrix) {
    struct Case {
        const char* matrix;
        // The usual matrix is left out of the Top DICT since CFF has it as the default, so the
        // third case expects an empty text. A wider scale and a slant have to be written, or the
        // glyphs would be drawn in the base font's shape.
        const char* cff;  // the FontMatrix the rebuilt Top DICT holds, empty for none
    } cases[] = {{"[0.002 0 0 0.001 0 0]", "0.002 0 0 0.001 0 0"},
                 {"[0.001 0 0.0003 0.001 0 0]", "0.001 0 0.0003 0.001 0 0"},
                 {"[0.001 0 0 0.001 0 0]", ""}};
    int seq = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.matrix);
        Records j;
        j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
        // The font is a copy of Helvetica with another matrix and name. FID is not copied, since
        // definefont puts in its own. UniqueID and XUID are left out as well, because they promise
        // the same glyphs as the base font, which a different matrix breaks. The second line of
        // text uses a makefont matrix with unequal scales on top of that.
        const std::string page =
            std::string("initgraphics /Helvetica findfont dup length dict begin "
                        "{1 index dup /FID eq exch dup /UniqueID eq exch /XUID eq or or {pop pop} {def} ifelse} forall "
                        "/FontMatrix ") +
            k.matrix +
            " def /FontName /WideSans def currentdict end /WideSans exch definefont pop "
            "/WideSans findfont 24 scalefont setfont 10 120 moveto (Wide AB) show "
            "/WideSans findfont [12 0 0 20 0 0] makefont setfont 10 60 moveto (gap) show ";
        ASSERT_EQ(j.err(page), "");
        int rebuilt = 0;
        for (int32_t i = 0; i < j.state.fontCount; ++i) {
            DistFont* r = j.state.fonts[i];
            // Records with a parent are passed over, as the program belongs to the one at the top.
            // Exactly one must be left for the two shows, which the count below confirms.
            if (!r->glyphs || r->parentIndex >= 0) continue;
            uint8_t* program = nullptr;
            int32_t length = 0;
            ASSERT_EQ(distRebuildCffFont(j.ctx(), j.layer, r, &program, &length), 0);
            const KPL::test::Bytes bytes(program, program + length);
            memFree(j.ctx(), program);
            auto font = KPL::test::readCFF(bytes);
            ASSERT_TRUE(font);
            std::string matrix;
            double m[6];
            if (font->hasFontMatrix(-1)) {
                font->getFontMatrix(-1, m);
                for (int c = 0; c < 6; ++c) {
                    char text[32];
                    // %g drops trailing zeros, so 0.002 prints as in the case's text, and a blank
                    // goes before each number but the first.
                    std::snprintf(text, sizeof text, "%s%g", c ? " " : "", double(m[c]));
                    matrix += text;
                }
            }
            EXPECT_EQ(matrix, k.cff);
            ++rebuilt;
        }
        EXPECT_EQ(rebuilt, 1);
        ASSERT_EQ(j.err("lshowpage lendjob"), "");
        const std::string base = tempBase() + "-t1matrix" + std::to_string(seq++);
        std::ofstream(base + ".pdf", std::ios::binary) << j.output();
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        std::ofstream(base + ".ps") << "%!PS\n<< /PageSize [200 200] >> setpagedevice " << page << "showpage\n";
        disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28);
    }
}

// A document's Type 1 program (the bytes of its FontFile): each glyph is converted by name at capture
// and the record takes the program's DICTs, so the subset rebuilt from the nodes draws the source's
// outlines; a name the program lacks gives no bytes, a program cut short is invalidfont.
TEST(FontDictionaries, GlyphsOfADocumentsType1ProgramAreConvertedByName) {
    const KPL::test::Bytes file = KPL::test::readFile(fonttest::base35Dir() + "/NimbusRoman-Regular.t1");
    ASSERT_GT(file.size(), 1000u);
    ASSERT_TRUE(distIsType1Program(file.data(), file.size()));
    CCFFFont converted(KPL::test::fontFactory());
    Type1::convertToCFF(Type1::parseFont(file.data(), file.size()), converted);
    auto source = KPL::test::readCFF(KPL::test::writeCFF(converted));
    ASSERT_TRUE(source);
    Records j;
    // The record says Type 42 while its data is a Type 1 program. As with CFF data, the writer has
    // to go by the data, and the font comes out as Type1 with a FontFile3.
    DistFont* r = j.record(42, "NimbusRoman-Regular", DIST_FONT_EMBED | DIST_FONT_SUBSET);
    r->programData = vmVal(vmNewStringFrom(j.ctx(), file.data(), file.size(), 0));
    const char* names[] = {"A", "g", "fi", "Aacute", "nosuchglyph"};
    int code = 65;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        uint8_t* flat = nullptr;
        int32_t length = 0;
        VmValue base = VM_NULL, accent = VM_NULL;
        const VmValue key = nameFromCString(j.ctx(), name);
        // The first call also gives the record its DICTs, which the next line checks in each
        // round. A name that the program does not have is no error: the call answers 0 and flat
        // stays null, so callers have to look at flat and not just at the result.
        ASSERT_EQ(distType1DataGlyph(j.ctx(), j.layer, r, file.data(), file.size(), key, &flat, &length, &base,
                                     &accent),
                  0);
        ASSERT_TRUE(r->cffTop && r->cffPrivate);
        if (std::strcmp(name, "nosuchglyph") == 0) {
            EXPECT_EQ(flat, nullptr);
            continue;
        }
        ASSERT_NE(flat, nullptr);
        DistEncodingBlock* b = r->encodingBlock;
        b->used[code] = 1;
        b->advanceX[code] = 500;
        b->encoding[code] = key;
        DistGlyphNode* n = distFontNewGlyph(j.ctx(), r, length);
        std::memcpy(distGlyphCharstring(n), flat, size_t(length));
        memFree(j.ctx(), flat);
        n->glyphKey = key;
        n->code = vmInt(code++);
        n->glyphIndex = 1;
        n->advance = 500;
        n->unicode = VM_EMPTY;
        ASSERT_EQ(distGlyphHashInsert(j.ctx(), &r->glyphTable, n), 0);
        // An accented glyph is made of two others, and its base and accent come back from the
        // conversion. This call makes nodes for them, so that the rebuilt program has the glyphs
        // that Aacute is built from. For the others both values are still VM_NULL and the call has
        // nothing to do.
        ASSERT_EQ(distType1DataAccentNodes(j.ctx(), j.layer, r, r, file.data(), file.size(), base, accent), 0);
    }
    ASSERT_EQ(distCffProgramComplete(j.layer, r), 1);
    uint8_t* program = nullptr;
    int32_t length = 0;
    ASSERT_EQ(distRebuildCffFont(j.ctx(), j.layer, r, &program, &length), 0);
    const KPL::test::Bytes bytes(program, program + length);
    memFree(j.ctx(), program);
    auto rebuilt = KPL::test::readCFF(bytes);
    ASSERT_TRUE(rebuilt);
    const std::vector<KPL::test::Outline> ft = KPL::test::freeTypeOutlines(bytes);
    ASSERT_EQ(ft.size(), rebuilt->getNumGlyphs());
    // .notdef and the four glyphs converted make five. It is "at least" because the components of
    // Aacute can add to them.
    ASSERT_GE(rebuilt->getNumGlyphs(), 5u);
    for (uint16_t g = 1; g < rebuilt->getNumGlyphs(); ++g) {
        const std::string name(rebuilt->getGlyphNames()[g]->getStringRef());
        const int from = glyphNamed(*source, name);
        ASSERT_GE(from, 0) << name;
        EXPECT_EQ(KPL::test::compareOutlines(KPL::test::decodedOutline(*source, uint16_t(from)), ft[g], 1e-6), "")
            << name;
    }
    // The written font: Type1 with a FontFile3 program.
    const Written w = writeSimple(j, r);
    EXPECT_TRUE(has(w.font, "/Subtype/Type1")) << w.font;
    EXPECT_TRUE(has(w.descriptor, "/FontFile3 ")) << w.descriptor;
    // Cut short, the program is invalidfont and gives the record nothing.
    for (size_t cut : {size_t(40), file.size() / 3}) {
        Records k;
        DistFont* c = k.record(42, "Cut", DIST_FONT_EMBED | DIST_FONT_SUBSET);
        uint8_t* none = nullptr;
        int32_t size = 0;
        // The accent outputs may be null when the caller does not want them. Neither cut leaves a
        // usable program, and the record must be left without DICTs, so that a later good program
        // can still supply them.
        EXPECT_EQ(distType1DataGlyph(k.ctx(), k.layer, c, file.data(), cut, nameFromCString(k.ctx(), "A"), &none,
                                     &size, nullptr, nullptr),
                  E_invalidfont)
            << cut;
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(c->cffTop, nullptr);
    }
}

// Type 1 charstring bytes: numbers (not negative), and operators as negative values (-(12 * 256 + x) for
// escaped ones).
std::string type1Hex(std::initializer_list<int> items) {
    std::string bytes;
    // Numbers up to 107 take one byte, v + 139. Up to 1131 they take two: 500 - 108 = 392 gives
    // 247 + 1 = 248 and 136. Larger ones are 255 and four bytes. Operators are negative so that
    // they can stand in the same list as numbers: -13 is the byte 13, and -(12 x 256 + 6) = -3078
    // gives the bytes 12 and 6. 0 is a number, so operators start at -1.
    for (int v : items) {
        if (v < 0) {
            const int op = -v;
            if (op >= 12 * 256) bytes += char(12), bytes += char(op & 0xFF);
            else bytes += char(op);
        } else if (v <= 107) {
            bytes += char(v + 139);
        } else if (v <= 1131) {
            bytes += char(247 + (v - 108) / 256), bytes += char((v - 108) % 256);
        } else {
            bytes += char(255);
            for (int s = 24; s >= 0; s -= 8) bytes += char(uint32_t(v) >> s);
        }
    }
    static const char* digits = "0123456789abcdef";
    // The result is a PostScript hex string with its brackets, ready to be put into the program
    // text. The bytes are read as unsigned char, since a negative char would index outside the
    // digits.
    std::string hex = "<";
    for (unsigned char b : bytes) hex += digits[b >> 4], hex += digits[b & 15];
    return hex + ">";
}

constexpr int kHsbw = -13, kRmoveto = -21, kRlineto = -5, kClosepath = -9, kEndchar = -14, kCallsubr = -10,
              kReturn = -11, kSeac = -(12 * 256 + 6), kHstem = -1, kVstem = -3;

// A Type 1 font of plain charstrings (lenIV -1) with a subroutine, an accented glyph made by seac and a
// glyph calling a subroutine it does not have.
std::string handFont() {
    // The number of the accent in seac is a code of StandardEncoding: 65 is A and 194 is acute,
    // whatever encoding the font itself has. The names of the two component glyphs in CharStrings
    // must therefore stay as they are. StdHW, StdVW and the empty BlueValues give the Private DICT
    // something to carry over.
    std::string s = "/HandType << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /FontName /HandType "
                    "/FontBBox [0 0 700 900] /PaintType 0 /Encoding StandardEncoding "
                    "/Private << /lenIV -1 /BlueValues [] /StdHW [50] /StdVW [80] /Subrs [";
    // Subroutine 0 draws a line of 500 to the right and returns. A starts at its side bearing of
    // 50 and calls it, so its bottom edge ends at 550, the value checked for the widest point.
    s += type1Hex({500, 0, kRlineto, kReturn});
    s += "] >> /CharStrings << /.notdef " + type1Hex({0, 500, kHsbw, kEndchar});
    // A: a 500 x 700 box from x 50, its bottom edge drawn by the subroutine.
    s += " /A " + type1Hex({50, 600, kHsbw, 0, 700, kHstem, 0, 80, kVstem, 0, 0, kRmoveto, 0, kCallsubr, 0, 700,
                            kRlineto, 0, 500, kRmoveto, kClosepath, kEndchar});
    // acute: a small box high up.
    s += " /acute " + type1Hex({100, 300, kHsbw, 0, 750, kRmoveto, 100, 0, kRlineto, 0, 50, kRlineto, kClosepath,
                                kEndchar});
    // Aacute: A with acute moved 150 to the right.
    s += " /Aacute " + type1Hex({50, 600, kHsbw, 50, 150, 0, 65, 194, kSeac});
    // Subrs has one element, number 0, so the call of number 9 cannot be carried out. The glyph is
    // defined without an error, and the failure shows when it is drawn.
    s += " /broken " + type1Hex({20, 400, kHsbw, 9, kCallsubr, kEndchar});
    s += " >> >> definefont pop ";
    return s;
}

// The hand-made font's cases: which nodes each show leaves, with their advances (-1 for a node made as an
// accent component), and that the rebuilt program draws what the font draws.
TEST(FontDictionaries, Type1GlyphNodesOfShowsAndAccents) {
    struct Case {
        const char* shows;
        // Aacute alone leaves three nodes, the two components with advance -1, as no text was
        // shown with them. When A is then shown for itself, it gets its true advance of 600 and
        // stands last in the list, behind acute: the component's node is replaced by a new one and
        // not just changed. Showing A twice leaves a single node.
        std::vector<std::pair<const char*, int32_t>> nodes;  // in list order
        std::vector<std::pair<const char*, size_t>> contours;
    } cases[] = {
        {"(A) show", {{"A", 600}}, {{"A", 1}}},
        {"/Aacute glyphshow", {{"Aacute", 600}, {"A", -1}, {"acute", -1}}, {{"Aacute", 2}, {"A", 1}, {"acute", 1}}},
        {"/Aacute glyphshow (A) show", {{"Aacute", 600}, {"acute", -1}, {"A", 600}}, {{"Aacute", 2}, {"A", 1}}},
        {"(AA) show /acute glyphshow", {{"A", 600}, {"acute", 300}}, {{"A", 1}, {"acute", 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shows);
        Records j;
        j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
        ASSERT_EQ(j.err(handFont() + "initgraphics /HandType findfont 20 scalefont setfont 10 100 moveto " + k.shows),
                  "");
        DistFont* root = nullptr;
        // The records are searched for the one that has the nodes, as the index is not fixed by
        // the page.
        for (int32_t i = 0; i < j.state.fontCount; ++i)
            if (j.state.fonts[i]->glyphs) root = j.state.fonts[i];
        ASSERT_NE(root, nullptr);
        std::vector<std::pair<std::string, int32_t>> got, want;
        for (const DistGlyphNode* n = root->glyphs; n; n = n->next) {
            got.emplace_back(keyOf(n), n->advance);
            EXPECT_GT(n->charstringLength, 0) << keyOf(n);
        }
        for (const auto& [name, advance] : k.nodes) want.emplace_back(name, advance);
        EXPECT_EQ(got, want);
        uint8_t* program = nullptr;
        int32_t length = 0;
        ASSERT_EQ(distRebuildCffFont(j.ctx(), j.layer, root, &program, &length), 0);
        const KPL::test::Bytes bytes(program, program + length);
        memFree(j.ctx(), program);
        auto rebuilt = KPL::test::readCFF(bytes);
        ASSERT_TRUE(rebuilt);
        const std::vector<KPL::test::Outline> ft = KPL::test::freeTypeOutlines(bytes);
        ASSERT_EQ(ft.size(), rebuilt->getNumGlyphs());
        // Aacute has to keep both shapes after the rebuild, 2 contours, while the components count
        // 1 each. This shows that the accented glyph was turned into an outline or a reference
        // that FreeType can draw.
        for (const auto& [name, contours] : k.contours) {
            const int g = glyphNamed(*rebuilt, name);
            ASSERT_GT(g, 0) << name;
            EXPECT_EQ(ft[size_t(g)].contours.size(), contours) << name;
        }
        // The box of A: its bottom edge from the subroutine, 500 wide from x 50.
        const int a = glyphNamed(*rebuilt, "A");
        ASSERT_GT(a, 0);
        double minX = 1e9, maxX = -1e9, maxY = -1e9;
        for (const auto& contour : ft[size_t(a)].contours)
            for (const auto& p : contour) {
                minX = std::min(minX, p[0]);
                maxX = std::max(maxX, p[0]);
                maxY = std::max(maxY, p[1]);
            }
        EXPECT_EQ(minX, 50);
        EXPECT_EQ(maxX, 550);
        EXPECT_EQ(maxY, 700);
    }
}

// A glyph whose charstring calls a subroutine the font lacks fails the show with invalidfont and makes no node;
// a font not embedded keeps metrics only.
TEST(FontDictionaries, Type1GlyphProgramsRefusedAndNotTaken) {
    {
        Records j;
        j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
        EXPECT_EQ(j.err(handFont() + "initgraphics /HandType findfont 20 scalefont setfont 10 100 moveto "
                                     "/broken glyphshow"),
                  "invalidfont");
        // The failed glyph must leave no trace: a node without a charstring would later make the
        // whole subset count as incomplete, and the font would be left by name.
        for (int32_t i = 0; i < j.state.fontCount; ++i)
            for (const DistGlyphNode* n = j.state.fonts[i]->glyphs; n; n = n->next)
                EXPECT_NE(keyOf(n), "broken");
    }
    {
        // The switches stay as they are by default, so the font is not embedded. The single node
        // for A is still needed for its width and name, and its length of 0 shows that no glyph
        // program was stored.
        Records j;
        ASSERT_EQ(j.err(handFont() + "initgraphics /HandType findfont 20 scalefont setfont 10 100 moveto (A) show"),
                  "");
        int nodes = 0;
        for (int32_t i = 0; i < j.state.fontCount; ++i)
            for (const DistGlyphNode* n = j.state.fonts[i]->glyphs; n; n = n->next, ++nodes)
                EXPECT_EQ(n->charstringLength, 0) << keyOf(n);
        EXPECT_EQ(nodes, 1);
    }
}

}  // namespace

namespace {

// A captured glyph description in the root record under an instance key.
DistGlyphNode* describe(Records& j, DistFont* root, VmValue key, VmValue instance, const std::string& bytes) {
    // The description is the content stream of the glyph, kept in the same room that other fonts
    // use for charstrings. fontKey tells instances of the font apart, so the same glyph key can be
    // on the root more than once, under different instances.
    DistGlyphNode* n = distFontNewGlyph(j.ctx(), root, int32_t(bytes.size()));
    std::memcpy(distGlyphCharstring(n), bytes.data(), bytes.size());
    n->glyphKey = key;
    n->fontKey = instance;
    EXPECT_EQ(distGlyphHashInsert(j.ctx(), &root->glyphTable, n), 0);
    return n;
}

void code(Records& j, DistFont* r, int c, const char* glyph, float width) {
    // Sets up a code without making a node, unlike use() above. Type 3 nodes need a description
    // and an instance key, which describe() supplies.
    r->encodingBlock->used[c] = 1;
    r->encodingBlock->advanceX[c] = width;
    r->encodingBlock->encoding[c] = nameFromCString(j.ctx(), glyph);
}

// Type 3 fonts of one root share one CharProcs object holding each glyph key once (the first description of
// a key captured under two instances), integer keys as names of their digits; widths are reals, the Encoding
// lists the used codes, and a font without codes gets [0 /.notdef].
TEST(Type3Fonts, DictionariesShareTheRootsCharProcs) {
    Records j;
    // The root is instance 11 and the child 12, and all descriptions are on the root. "a" is
    // described under both, and the one given first, for instance 11, has to win: the text
    // starting with 50 is written and the one starting with 99 is not.
    const VmValue first = vmInt(11), second = vmInt(12);
    DistFont* root = j.record(3, "T3", DIST_FONT_USED);
    root->fontKey = first;
    root->fontBBox[0] = -10, root->fontBBox[1] = -20, root->fontBBox[2] = 600, root->fontBBox[3] = 700;
    root->fontMatrix[0] = root->fontMatrix[3] = 0.01f;
    code(j, root, 1, "a", 0.5f);
    code(j, root, 3, "b", -0.25f);
    describe(j, root, nameFromCString(j.ctx(), "a"), first, "50 0 0 0 40 60 d1\n0 0 40 60 re f\n");
    describe(j, root, nameFromCString(j.ctx(), "b"), first, "25 0 0 0 0 0 d1\n");
    DistFont* child = j.record(3, "T3", DIST_FONT_USED);
    child->mergeParent = root->index;
    child->fontKey = second;
    code(j, child, 1, "a", 0.5f);
    // The glyph with the integer key 7 is encoded by the name of its digits, so that Differences
    // and CharProcs agree on /7. The child uses codes 1 and 7, which makes seven widths with zeros
    // for the five between.
    code(j, child, 7, "7", 1.0f);
    describe(j, root, nameFromCString(j.ctx(), "a"), second, "99 0 0 0 0 0 d1\n");
    describe(j, root, vmInt(7), second, "100 0 0 0 10 10 d1\n");
    DistFont* bare = j.record(3, "Bare", DIST_FONT_USED);
    (void)bare;
    ASSERT_EQ(distWriteFonts(j.ctx(), j.layer, nullptr), 0);
    const std::string fonts = j.objectsWith("/Subtype/Type3");
    EXPECT_EQ(Records::count(fonts, "/Subtype/Type3"), 3u) << fonts;
    for (const char* piece : {"/Name/F0", "/Name/F1", "/Name/F2", "/FontBBox[-10 -20 600 700]",
                              "/FontMatrix[0.01 0 0 0.01 0 0]", "/Widths[0.5 0 -0.25]", "/FirstChar 1", "/LastChar 3",
                              "/Widths[0.5 0 0 0 0 0 1]", "/LastChar 7"})
        EXPECT_TRUE(has(fonts, piece)) << piece << "\n" << fonts;
    const std::string all = j.output();
    EXPECT_EQ(Records::count(all, "/Type/Encoding"), 3u);
    for (const char* piece : {"/Differences[1/a 3/b]", "/Differences[1/a 7/7]", "/Differences[0/.notdef]"})
        EXPECT_TRUE(has(all, piece)) << piece << "\n" << all;
    // One CharProcs object: a, b and 7 once each, a from the first instance.
    const std::regex charProcs("/CharProcs (\\d+) 0 R");
    std::set<std::string> refs;
    // The references are collected in a set, so root and child count once if they share the
    // object. Two remain in all, since the bare font, which has no root in common with them, has
    // its own.
    for (std::sregex_iterator it(fonts.begin(), fonts.end(), charProcs), end; it != end; ++it) refs.insert((*it)[1]);
    ASSERT_EQ(refs.size(), 2u) << fonts;  // the root's and the bare font's
    // The set is sorted by text, so it is not known which of the two numbers is the root's. Both
    // objects are joined, and the keys are looked for in the sum.
    const std::string procs = j.object(std::stoi(*refs.begin())) + j.object(std::stoi(*refs.rbegin()));
    EXPECT_TRUE(has(procs, "/a ")) << procs;
    EXPECT_TRUE(has(procs, "/b ")) << procs;
    EXPECT_TRUE(has(procs, "/7 ")) << procs;
    // Each description ends a line with d1 once, so three hits are the three streams for a, b and
    // 7, with the second "a" not among them.
    EXPECT_EQ(Records::count(all, " d1\n"), 3u) << all;
    EXPECT_TRUE(has(all, "50 0 0 0 40 60 d1\n0 0 40 60 re f\n"));
    EXPECT_FALSE(has(all, "99 0 0 0 0 0 d1")) << all;
}

// A glyph key that is neither a name nor an integer is typecheck.
TEST(Type3Fonts, ARealGlyphKeyIsTypecheck) {
    Records j;
    DistFont* r = j.record(3, "T3", DIST_FONT_USED);
    code(j, r, 1, "a", 0.5f);
    // A real number is a heap object, unlike an integer, and the test owns it. A glyph key becomes
    // a name in CharProcs, which is possible for names and integers but not for 1.5.
    VmReal* key = vmNewReal(j.ctx(), 1.5f);
    describe(j, r, vmVal(key), 0, "1 0 0 0 0 0 d1\n");
    DistFontWriter w;
    ASSERT_EQ(distFontWriterBegin(j.ctx(), j.layer, nullptr, &w), 0);
    EXPECT_EQ(distWriteType3Font(j.ctx(), &w, r), E_typecheck);
    distFontWriterEnd(j.ctx(), &w);
    // The node still points at the real, so it gets a name as its key before the real is released.
    // Otherwise the record would hold a pointer to freed memory when the job is taken down.
    r->glyphs->glyphKey = nameFromCString(j.ctx(), "a");
    objRelease(j.ctx(), vmVal(key));
}

}  // namespace

namespace {

// An sfnt of the given directory entries (tag, checksum, offset, length) padded to `size` bytes, with head's
// checkSumAdjustment written at byte 8 of the offset its entry gives (when inside).
KPL::test::Bytes sfntOf(const std::vector<std::tuple<const char*, uint32_t, uint32_t, uint32_t>>& tables, size_t size,
                        uint32_t adjustment, size_t directory = 0) {
    KPL::test::Bytes b(size, 0);
    // The writes stop at the end of the data, so a case can state an offset far outside and get an
    // entry without anything being written there. The loop over the tables stops in the same way
    // when an entry no longer fits.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4 && at + size_t(k) < b.size(); ++k) b[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
    };
    // A directory that does not start at 0 stands for a font inside a collection, and the file
    // then begins with the tag ttcf. The offsets in the entries still count from the start of the
    // file.
    if (directory) std::memcpy(b.data(), "ttcf", 4);
    put32(directory, 0x00010000);
    b[directory + 4] = uint8_t(tables.size() >> 8);
    b[directory + 5] = uint8_t(tables.size());
    size_t at = directory + 12;
    for (const auto& [tag, sum, offset, length] : tables) {
        if (at + 16 > b.size()) break;
        std::memcpy(b.data() + at, tag, 4);
        put32(at + 4, sum);
        put32(at + 8, offset);
        put32(at + 12, length);
        if (std::strcmp(tag, "head") == 0) put32(size_t(offset) + 8, adjustment);
        at += 16;
    }
    return b;
}

// The TrueType signature: the four checksums and head's adjustment; nothing for short data, a missing table,
// a directory or head table outside the data; a collection read at its member's directory.
TEST(HostFonts, TrueTypeSignatures) {
    using T = std::vector<std::tuple<const char*, uint32_t, uint32_t, uint32_t>>;
    // The signature has the checksums in the order hmtx, head, hhea, maxp and then the adjustment
    // from head, which is not the order of the directory. The distinct digits 1, 2, 3 and 4 make a
    // swap visible. Five numbers of eight hex digits give the length of 40 that is checked for the
    // real font at the end.
    const T four = {{"head", 0x22222222, 200, 54}, {"hhea", 0x33333333, 260, 36}, {"hmtx", 0x11111111, 300, 8},
                    {"maxp", 0x44444444, 310, 6}};
    // The blanks in the expected signatures are there for reading and are removed before the
    // comparison. A found signature is answered with 10 and none with 0, so neither is an error
    // code.
    struct Case {
        const char* what;
        KPL::test::Bytes data;
        uint64_t directory;
        const char* signature;  // null: none
    } cases[] = {
        {"four tables", sfntOf(four, 400, 0xB1B0AFBA), 0, "1111111122222222333333334444444 4b1b0afba"},
        {"the last head wins",
         sfntOf({{"head", 0x99999999, 120, 54}, four[0], four[1], four[2], four[3]}, 400, 0x01020304), 0,
         "1111111122222222333333334444444 401020304"},
        {"no maxp", sfntOf({four[0], four[1], four[2]}, 400, 1), 0, nullptr},
        {"76 bytes", sfntOf({}, 76, 0), 0, nullptr},
        {"head past the end", sfntOf({{"head", 1, 390, 54}, four[1], four[2], four[3]}, 400, 7), 0, nullptr},
        {"head offset beyond the data", sfntOf({{"head", 1, 0x7FFFFFF0, 54}, four[1], four[2], four[3]}, 400, 7), 0,
         nullptr},
        {"more tables than the data holds", sfntOf(four, 100, 5), 0, nullptr},
        {"a collection member", sfntOf(four, 400, 0xCAFEBABE, 100), 100, "1111111122222222333333334444444 4cafebabe"},
        {"a collection member outside", sfntOf(four, 400, 0xCAFEBABE, 100), 5000, nullptr},
    };
    for (Case& k : cases) {
        // The low byte of the table count is raised to 40. That many entries would need 12 + 40 x
        // 16 = 652 bytes, and the data has 100, so the directory must be refused before it is
        // walked.
        if (k.data.size() > 6 && std::string(k.what) == "more tables than the data holds") k.data[5] = 40;
        Records j;
        VmValue name = VM_EMPTY;
        const int r = distTrueTypeSignatureOf(j.ctx(), k.data.data(), k.data.size(), k.directory, &name);
        if (!k.signature) {
            EXPECT_EQ(r, 0) << k.what;
            continue;
        }
        ASSERT_EQ(r, 10) << k.what;
        std::string expected = k.signature;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(std::string(nameText(name), nameLength(name)), expected) << k.what;
    }
    // A real font: DejaVu Sans has the four tables.
    const KPL::test::Bytes dejavu = KPL::test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_FALSE(dejavu.empty());
    Records j;
    VmValue name = VM_EMPTY;
    ASSERT_EQ(distTrueTypeSignatureOf(j.ctx(), dejavu.data(), dejavu.size(), 0, &name), 10);
    EXPECT_EQ(nameLength(name), 40u);
}

// Remap entries: fixed size, with their own length byte, an entry size of 0 (no entries), a length byte past
// the entry size (no value) and indices past the table.
TEST(HostFonts, RemapEntries) {
    // Entries start at byte 4, and the fourth byte is the size of each. With size 2, entry 1 is
    // bytes 6 and 7, here 0x5678. When the first byte is 1, each entry starts with its own length:
    // 02 81 40 gives 0x8140 in two bytes, and 01 41 00 gives 0x41 in one. A length of 3 in an
    // entry of size 3 leaves no room for itself and gives nothing.
    struct Case {
        std::string table;
        int64_t index;
        uint32_t value;
        int32_t bytes;
    } cases[] = {
        {std::string("\x00\x00\x00\x02\x12\x34\x56\x78", 8), 1, 0x5678, 2},
        {std::string("\x00\x00\x00\x02\x12\x34\x56\x78", 8), 2, 0, 0},
        {std::string("\x00\x00\x00\x02\x12\x34\x56", 7), 1, 0, 0},
        {std::string("\x00\x00\x00\x02\x12\x34", 6), -1, 0, 0},
        {std::string("\x01\x00\x00\x03\x01\x41\x00\x02\x81\x40", 10), 0, 0x41, 1},
        {std::string("\x01\x00\x00\x03\x01\x41\x00\x02\x81\x40", 10), 1, 0x8140, 2},
        {std::string("\x01\x00\x00\x03\x03\x41\x42", 7), 0, 0, 0},
        {std::string("\x00\x00\x00\x00\x12\x34", 6), 0, 0, 0},
        {std::string("\x00\x00", 2), 0, 0, 0},
    };
    for (const Case& k : cases) {
        // Both results start at 99, so a call that returns early without setting them would be
        // caught. For an entry that does not exist they have to be 0 and 0.
        uint32_t value = 99;
        int32_t bytes = 99;
        distRemapEntry(reinterpret_cast<const uint8_t*>(k.table.data()), k.table.size(), k.index, &value, &bytes);
        EXPECT_EQ(value, k.value) << k.index << " of " << k.table.size();
        EXPECT_EQ(bytes, k.bytes) << k.index << " of " << k.table.size();
    }
}

// distreversecmap through the layer: byte j is the array index of the dictionary's value for j; unmapped
// codes, code 0, values not among the first 256 elements stay 0; the first equal element wins.
TEST(HostFonts, ReverseCMapRequest) {
    FontsJob j;
    const VmValue request = nameFromCString(j.ctx(), "distreversecmap");
    // The array has 300 elements. A is at 36 and 40, and the first counts, so code 65 gives 36. B
    // at 7 gives code 66 the value 7, but the B at code 0 is ignored. C is at 280, which does not
    // fit a byte, and Z is nowhere, so codes 67 and 68 stay 0. D at 255 is the last position that
    // can be reported.
    j.run("[ 0 1 299 { pop /x } for ] dup 36 /A put dup 40 /A put dup 7 /B put dup 280 /C put dup 255 /D put "
          "<< 65 /A 66 /B 67 /C 0 /B 68 /Z 255 /D >>");
    VmValue name = request;
    // The request is made by passing its name through devControl, with the array and the
    // dictionary on the stack. They are replaced by a string of 256 bytes. E_none tells that the
    // layer took the request.
    ASSERT_EQ(devControl(j.ctx(), 12, &name, sizeof name), E_none);  // a request the layer answered
    ASSERT_TRUE(vmHas(j.ctx(), 1));
    const VmValue top = vmArg(j.ctx(), 0);
    ASSERT_TRUE(vmIsType(top, VT_STRING));
    ASSERT_EQ(vmStr(top)->h.length, 256);
    std::map<int, int> nonZero;
    for (int k = 0; k < 256; ++k)
        if (vmStr(top)->chars[k]) nonZero[k] = vmStr(top)->chars[k];
    EXPECT_EQ(nonZero, (std::map<int, int>{{65, 36}, {66, 7}, {255, 255}}));
    j.job->job().clearStack();
    // One operand is too few and is reported before its type is looked at. The second line has the
    // two in the wrong order and the third a number on top, and both of these are a typecheck.
    for (const char* operands : {"<< >>", "<< >> [ ]", "[ ] 5"}) {
        j.run(operands);
        name = request;
        const int e = devControl(j.ctx(), 12, &name, sizeof name);
        EXPECT_EQ(e, std::string(operands) == "<< >>" ? E_stackunderflow : E_typecheck) << operands;
        j.job->job().clearStack();
    }
}

}  // namespace

namespace {

std::string textOf(VmValue v) { return vmIsName(v) ? std::string(nameText(v), nameLength(v)) : "<none>"; }

// The OrigFontName of "MSTT" fonts: the name as given, without '@', without a style suffix (the first that
// ends it), in the three tables in order; the charset code from the last two hex digits.
TEST(HostFonts, OrigFontNames) {
    struct Case {
        // A name has to be MSTT and eight more characters, 12 in all, ending in two hex digits. 3A
        // gives the charset 0x3A00, the digits times 256. Remapping is asked for when the font is
        // an outline font and its name has no @ in front, as the first three cases show. The style
        // suffixes are reported even when the name is not found.
        const char* fontName;
        const char* orig;
        int outline;
        const char* signature;  // null: not found
        int32_t charset;
        int remap, italic, bold;
    } cases[] = {
        {"MSTT3100003A", "@Gothic,BoldItalic", 1, "SigG", 0x3A00, 0, 1, 1},
        {"MSTT31000001", "Gothic", 1, "SigG", 0x100, 1, 0, 0},
        {"MSTT31000001", "Gothic", 0, "SigG", 0x100, 0, 0, 0},
        {"MSTT310000ff", "@Mincho", 1, "SigM", 0xFF00, 0, 0, 0},
        {"MSTT31000002", "Arial,Italic", 1, "SigA", 0x200, 1, 1, 0},
        {"MSTT31000002", "Arial,Bold", 1, "SigA", 0x200, 1, 0, 1},
        {"MSTT31000002", "Both", 1, "Sig4", 0x200, 1, 0, 0},  // fontname_4 before fontname_1
        {"MSTT31000002", "Bad", 1, nullptr, 0x200, 0, 0, 0},     // not a name value
        {"MSTT31000002", "Nobody,Bold", 1, nullptr, 0x200, 0, 0, 1},
        {"MSTT3100000G", "Gothic", 1, nullptr, 0, 0, 0, 0},  // G is no hex digit
        {"MSTT310000011", "Gothic", 1, nullptr, 0, 0, 0, 0},  // 13 characters
        {"XSTT31000001", "Gothic", 1, nullptr, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        FontsJob j;
        // The dictionary of the three tables is put down first and the font on top of it, so
        // operand 0 is the font and operand 1 the names. Both is in two tables with different
        // signatures, which makes the order of the search visible.
        j.run(std::string("<< /fontname_4 << /Gothic /SigG /Both /Sig4 >> /fontname_6 << /Mincho /SigM >> "
                          "/fontname_1 << /Arial /SigA /Bad 5 /Both /Sig1 >> >> << /FontName /") +
              k.fontName + " /OrigFontName (" + k.orig + ") >>");
        ASSERT_TRUE(vmHas(j.ctx(), 2));
        VmDict* font = vmDictOf(vmArg(j.ctx(), 0));
        VmDict* names = vmDictOf(vmArg(j.ctx(), 1));
        DistOrigFontName o{};
        const int r = distLookupOrigFontName(j.ctx(), font, k.outline, names, &o);
        SCOPED_TRACE(std::string(k.fontName) + " " + k.orig);
        EXPECT_EQ(r, k.signature ? 10 : 0);
        EXPECT_EQ(textOf(o.signature), k.signature ? k.signature : "<none>");
        EXPECT_EQ(o.found, k.signature ? 1 : 0);
        EXPECT_EQ(o.charset, k.charset);
        EXPECT_EQ(o.remap, k.remap);
        EXPECT_EQ(o.italic, k.italic);
        EXPECT_EQ(o.bold, k.bold);
        j.job->job().clearStack();
    }
}

// The CJK CMaps of a character collection: Japan1 by its PANOSE proportion, the writing mode, and no choice
// for three dashes, another registry or an empty part.
TEST(HostFonts, CjkCMapChoice) {
    struct Case {
        // A proportion of 9 picks the half-width CMaps for Japan1, and any other value, -1
        // included, the proportional ones. For the other collections 9 makes no difference. The
        // remap table has no writing mode in its name, so H and V share it. A collection that is
        // refused leaves all three names empty.
        const char* collection;
        int vertical;
        int32_t proportion;
        const char* cmap;  // null: none
        const char* unicode;
        const char* remap;
    } cases[] = {
        {"Adobe-Japan1-4", 0, 9, "90ms-RKSJ-H", "UniJIS-UCS2-HW-H", "Adobe-Japan1-90ms-RKSJ"},
        {"Adobe-Japan1-4", 1, 9, "90ms-RKSJ-V", "UniJIS-UCS2-HW-V", "Adobe-Japan1-90ms-RKSJ"},
        {"Adobe-Japan1-4", 0, 3, "90msp-RKSJ-H", "UniJIS-UCS2-H", "Adobe-Japan1-90ms-RKSJ"},
        {"Adobe-Japan1-4", 1, -1, "90msp-RKSJ-V", "UniJIS-UCS2-V", "Adobe-Japan1-90ms-RKSJ"},
        {"Adobe-Korea1-2", 0, 9, "KSCms-UHC-H", "UniKS-UCS2-H", "Adobe-Korea1-KSCms-UHC"},
        {"Adobe-CNS1-0", 1, 0, "ETen-B5-V", "UniCNS-UCS2-V", "Adobe-CNS1-ETen-B5"},
        {"Adobe-GB1-5", 0, 0, "GBK-EUC-H", "UniGB-UCS2-H", "Adobe-GB1-GBK-EUC"},
        {"Adobe-Japan1-4-1", 0, 9, nullptr, nullptr, nullptr},
        {"Other-Japan1-4", 0, 9, nullptr, nullptr, nullptr},
        {"Adobe-Japan1-", 0, 9, nullptr, nullptr, nullptr},
        {"Adobe--4", 0, 9, nullptr, nullptr, nullptr},
        {"Adobe-Identity-0", 0, 9, nullptr, nullptr, nullptr},
    };
    FontsJob j;
    for (const Case& k : cases) {
        VmValue cmap, unicode, remap;
        const int r = distChooseHostCMaps(j.ctx(), nameFromCString(j.ctx(), k.collection), k.vertical, k.proportion,
                                          &cmap, &unicode, &remap);
        EXPECT_EQ(r, k.cmap ? 1 : 0) << k.collection;
        EXPECT_EQ(textOf(cmap), k.cmap ? k.cmap : "<none>") << k.collection;
        EXPECT_EQ(textOf(unicode), k.unicode ? k.unicode : "<none>") << k.collection;
        EXPECT_EQ(textOf(remap), k.remap ? k.remap : "<none>") << k.collection;
    }
}

}  // namespace

namespace {

// A HostFontInfo dictionary read into a record: the names, strings and the OS/2 class and PANOSE bytes;
// values of other types left out.
TEST(HostFonts, HostFontInfoRecords) {
    FontsJob j;
    // filename is given as an integer where a string is expected. It is left out and the rest of
    // the dictionary is still read. 5 is not turned into text either.
    j.run("<< /cidcharset /Adobe-Japan1-4 /ttcindex 2 /psfontname (MS-Gothic) /osfontname (Gothic) /filename 5 "
          "/gidtounicode <00410042> /os2_panose <020B0609070205080204> /os2_familyclass 16#0801 >>");
    DistHostFontInfo* h = nullptr;
    ASSERT_EQ(distReadHostFontInfo(j.ctx(), nameFromCString(j.ctx(), "SigG"), vmDictOf(vmArg(j.ctx(), 0)), &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(textOf(h->cidcharset), "Adobe-Japan1-4");
    EXPECT_EQ(h->ttcindex, 2);
    ASSERT_TRUE(vmIsType(h->psfontname, VT_STRING));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vmStr(h->psfontname)->chars), 9), "MS-Gothic");
    EXPECT_TRUE(vmIsType(h->osfontname, VT_STRING));
    EXPECT_EQ(h->filename, 0u);
    EXPECT_TRUE(vmIsType(h->gidtounicode, VT_STRING));
    EXPECT_EQ(h->hasPanose, 1);
    // The twelve bytes are the family class, high byte first, and then the ten PANOSE bytes:
    // 0x0801 gives 8 and 1, and 02 0B 06 09 follow as 2, 11, 6, 9. The proportion, which the
    // choice of a Japan1 CMap needs, is the fourth PANOSE byte, so a shift by one here would
    // choose the wrong CMap.
    const uint8_t panose[12] = {8, 1, 2, 11, 6, 9, 7, 2, 5, 8, 2, 4};
    EXPECT_EQ(std::memcmp(h->panose, panose, 12), 0);
    EXPECT_EQ(textOf(h->hostFontKey), "SigG");
    distFreeHostFontInfo(j.ctx(), h);
    j.job->job().clearStack();
    // Three bytes are too few for a PANOSE value, so it counts as absent, although the family
    // class is there. The collection is a string this time and not a name, and it is left out for
    // that.
    j.run("<< /os2_panose <020B06> /os2_familyclass 1 /cidcharset (Adobe-Japan1-4) >>");
    ASSERT_EQ(distReadHostFontInfo(j.ctx(), VM_EMPTY, vmDictOf(vmArg(j.ctx(), 0)), &h), 0);
    EXPECT_EQ(h->hasPanose, 0);
    EXPECT_EQ(h->cidcharset, 0u);
    distFreeHostFontInfo(j.ctx(), h);
    j.job->job().clearStack();
}

// Unicode values of glyph indices: the host table, past it GlyphNames2Unicode; an unembedded font with remap
// tables turns the value into a CID and the CID into a code of its CMap.
TEST(HostFonts, GlyphUnicodeAndRemapping) {
    Records j;
    // Unicode -> CID: entry size 2, entry 0x42 = 291. CID -> code: own lengths, entry size 3, 291 = 0x82A0.
    std::string toCid(4 + 2 * 0x100, '\0');
    toCid[3] = 2;
    toCid[4 + 2 * 0x42] = 0x01;
    toCid[4 + 2 * 0x42 + 1] = 0x23;
    std::string toCode(4 + 3 * 300, '\0');
    toCode[0] = 1;
    toCode[3] = 3;
    toCode[4 + 3 * 291] = 2;
    toCode[4 + 3 * 291 + 1] = char(0x82);
    toCode[4 + 3 * 291 + 2] = char(0xA0);
    // The tables are put into the cache under the names that the host record will carry, so they
    // are found there.
    VmDict* cache = vmNewDict(j.ctx(), 8, 0);
    const VmValue uName = nameFromCString(j.ctx(), "UniJIS-UCS2-H"), rName = nameFromCString(j.ctx(), "Adobe-Japan1-90ms-RKSJ");
    ASSERT_EQ(dictPut(j.ctx(), cache, uName, vmVal(vmNewStringFrom(j.ctx(), toCid.data(), toCid.size(), 0))), 0);
    ASSERT_EQ(dictPut(j.ctx(), cache, rName, vmVal(vmNewStringFrom(j.ctx(), toCode.data(), toCode.size(), 0))), 0);
    j.run("<< /FontInfo << /GlyphNames2Unicode << 5 <0043> 6 <d83dde00> 7 <00> >> >> >>");
    VmDict* font = vmDictOf(vmArg(j.ctx(), 0));
    struct Case {
        int32_t glyph;
        bool embedded, remapNames;
        int result;
        int32_t unicode;  // -1: a string, -2: none
        int32_t glyphAfter, cidLength, code, codeLength;
    } cases[] = {
        {0, false, false, 0, 0x41, 0, 0, 0, 0},
        {5, false, false, 0, 0x43, 5, 0, 0, 0},    // past the table: GlyphNames2Unicode
        {6, false, false, 0, -1, 6, 0, 0, 0},      // a UTF-16 pair: no remapping
        {7, false, false, 0, -2, 7, 0, 0, 0},      // an odd string: nothing
        {2, false, false, 0, 0x42, 2, 0, 0, 0},    // 0x0042 at 2: no remap names
        {2, false, true, 10, 0x42, 291, 2, 0x82A0, 2},
        {2, true, true, 0, 0x42, 2, 0, 0, 0},      // embedded: never remapped
        {3, false, true, 0, 0x44, 0, 2, 0, 0},     // U+0044 has CID 0: no code
    };
    for (const Case& k : cases) {
        // A new record for each case, since the call marks the record with a capture flag when it
        // finds a value. With one record for all, the flag from an earlier case would hide a
        // mistake in the one for glyph 7, where it must stay clear.
        DistFont* r = j.record(2, "Host", k.embedded ? uint32_t(DIST_FONT_EMBED) : 0u);
        DistHostFontInfo host{};
        host.gidtounicode = vmVal(vmNewStringFrom(j.ctx(), "\x00\x41\xff\xfd\x00\x42\x00\x44", 8, 0));
        if (k.remapNames) host.unicodeCMapName = uName, host.remapName = rName;
        ASSERT_EQ(distCopyHostFontInfo(j.ctx(), &host, &r->host), 0);
        objRelease(j.ctx(), host.gidtounicode);
        VmValue unicode = VM_EMPTY;
        // The outputs start at -1, and the expected values are 0 or more, so each of them has to
        // be set on every path. The glyph index goes in and comes out, as the CID after remapping.
        int32_t glyph = k.glyph, cidLength = -1, code = -1, codeLength = -1;
        const int result = distGlyphUnicode(j.ctx(), r, font, cache, &unicode, &code, &codeLength, &glyph, &cidLength);
        SCOPED_TRACE(k.glyph);
        EXPECT_EQ(result, k.result);
        if (k.unicode >= 0) { EXPECT_EQ(unicode, vmInt(k.unicode)); }
        if (k.unicode == -1) { EXPECT_TRUE(vmIsType(unicode, VT_STRING)); }
        if (k.unicode == -2) { EXPECT_EQ(unicode, VM_EMPTY); }
        EXPECT_EQ(bool(r->captureFlags & 0x200000), k.unicode != -2);
        // A value on the heap, such as the string for the pair of surrogates, belongs to the
        // caller and is released. Integers are not heap values.
        if (vmIsHeap(unicode)) objRelease(j.ctx(), unicode);
        EXPECT_EQ(glyph, k.glyphAfter);
        EXPECT_EQ(cidLength, k.cidLength);
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(codeLength, k.codeLength);
    }
    j.job->job().clearStack();
    objRelease(j.ctx(), vmVal(cache));
}

}  // namespace

namespace {

int opDefineFontRequest(VmContext* ctx, VmOperator*) {
    // Wraps the request in an operator, so that a test program can make it on its own stack, right
    // after definefont. A result other than E_none is returned from the operator and becomes a
    // PostScript error, which err() then names.
    VmValue name = nameFromCString(ctx, "dist_definefont");
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == E_none ? 0 : r;
}

// The resources a test program defines: the HostFontInfo category with FontNameToSignature, SigG (a
// proportional Japan1 font), SigM (a monospaced one) and SigP (no collection); the CIDRemap tables of
// SigG's CMaps.
const char* kHostResources =
    "currentglobal true setglobal /HostFontInfo 10 dict /Category defineresource pop "
    "/CIDRemap 10 dict /Category defineresource pop setglobal "
    "/FontNameToSignature << /fontname_4 << /Gothic /SigG /Plain /SigP /Mono /SigM >> >> /HostFontInfo defineresource pop "
    "/SigG << /cidcharset /Adobe-Japan1-4 /psfontname (MS-Gothic) /os2_panose <020B0603070205080204> "
    "/os2_familyclass 16#0801 >> /HostFontInfo defineresource pop "
    "/SigM << /cidcharset /Adobe-Japan1-4 /os2_panose <020B0609070205080204> /os2_familyclass 0 >> "
    "/HostFontInfo defineresource pop "
    "/SigP << /psfontname (Plain) >> /HostFontInfo defineresource pop "
    "/Adobe-Japan1-90ms-RKSJ (\\000\\000\\000\\002\\201\\100) /CIDRemap defineresource pop "
    "/UniJIS-UCS2-H (\\000\\000\\000\\002\\000\\001) /CIDRemap defineresource pop ";

// A Type 1 font made from Helvetica under an MSTT name with its OrigFontName.
std::string msttFont(const char* name, const char* orig) {
    // The copy of Helvetica loses its FID so that definefont accepts it under the new name. The
    // font is left on the stack. The caller either pops it or runs ldefinefont on it first and
    // pops it then.
    return std::string("/Helvetica findfont dup length 1 add dict copy dup /FID undef dup /FontName /") + name +
           " put dup /Embedded true put dup /OrigFontName (" + orig + ") put dup /OrigFontType /TrueType put /" + name +
           " exch definefont ";
}

// dist_definefont over MSTT fonts: found by OrigFontName (through FontNameToSignature), the record gets the
// host record with its CMaps, the flags of the suffixes and the embed flag; the remap tables are read once.
TEST(HostFonts, DefineFontFindsHostFontsByOrigFontName) {
    struct Case {
        // SigG is proportional, so it chooses 90msp-RKSJ-H, and the two remap tables that go with
        // it are among the resources. SigM is monospaced and needs UniJIS-UCS2-HW-H, which is not
        // defined, so Mono is not attached at all. SigP has no collection and is attached without
        // any CMap. The suffix BoldItalic shows up as ForceBold in the descriptor flags.
        const char* name;
        const char* orig;
        bool attached;
        const char* cmap;  // null: none
        uint32_t flags;     // capture flags expected set
        int32_t descriptor; // descriptor bits expected set
    } cases[] = {
        {"MSTT3100003A", "@Gothic,BoldItalic", true, "90msp-RKSJ-H", 0x80000 | DIST_FONT_EMBED,
         DIST_FD_NONSYMBOLIC | DIST_FD_FORCEBOLD},
        {"MSTT31000001", "Gothic", true, "90msp-RKSJ-H", 0x80000 | 0x20000, 0},
        {"MSTT31000002", "Plain", true, nullptr, 0x80000 | DIST_FONT_EMBED, 0},  // no collection, by name
        {"MSTT31000003", "Nobody", false, nullptr, 0, 0},
        {"MSTT31000004", "Mono", false, nullptr, 0, 0},  // its UniJIS-UCS2-HW-H table is missing
        {"XSTT31000003", "Gothic", false, nullptr, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Records j;
        // The operator is defined for this job alone and taken out of systemdict again on both
        // ways out of the round, before the job goes away and the next round defines it anew.
        ASSERT_EQ(vmDefineHostOperator(j.ctx(), "ldefinefont", opDefineFontRequest, 0), 0);
        ASSERT_EQ(j.err(kHostResources), "");
        ASSERT_EQ(j.err(msttFont(k.name, k.orig) + "pop"), "");
        ASSERT_EQ(j.err(msttFont(k.name, k.orig) + "ldefinefont pop"), "");
        DistFont* r = nullptr;
        // The record is found by its host information instead of by its index, because the other
        // definefont calls may leave records as well. Without a match r stays null, which is the
        // expected result for half of the cases.
        for (int32_t i = 0; i < j.state.fontCount; ++i)
            if (j.state.fonts[i]->host) r = j.state.fonts[i];
        if (!k.attached) {
            EXPECT_EQ(r, nullptr);
            dictUndef(j.ctx(), j.ctx()->g->systemdict, nameFromCString(j.ctx(), "ldefinefont"));
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->captureFlags & k.flags, k.flags);
        // This flag is compared both ways, set or clear, while the line before checks only that
        // the expected ones are set. It is expected for Gothic without @ and not for the two other
        // fonts that are attached.
        EXPECT_EQ(r->captureFlags & 0x20000, k.flags & 0x20000);
        EXPECT_EQ(r->descriptorFlags & k.descriptor, k.descriptor);
        // The code row of the name's last two digits: where the host's glyph-to-Unicode table starts.
        EXPECT_EQ(r->firstGlyphIndex, int32_t(std::strtol(k.name + 10, nullptr, 16)) * 256);
        EXPECT_EQ(textOf(r->host->cmapName), k.cmap ? k.cmap : "<none>");
        if (k.cmap) {
            ASSERT_NE(j.state.hostRemapCache, nullptr);
            for (const char* table : {"Adobe-Japan1-90ms-RKSJ", "UniJIS-UCS2-H"})
                EXPECT_TRUE(vmIsType(dictGet(j.ctx(), j.state.hostRemapCache, nameFromCString(j.ctx(), table)),
                                     VT_STRING))
                    << table;
        }
        dictUndef(j.ctx(), j.ctx()->g->systemdict, nameFromCString(j.ctx(), "ldefinefont"));
    }
}

// A dictionary no definefont made is left alone; a request without operands is stackunderflow.
TEST(HostFonts, DefineFontRequestOperands) {
    Records j;
    ASSERT_EQ(vmDefineHostOperator(j.ctx(), "ldefinefont", opDefineFontRequest, 0), 0);
    // The dictionary has a fitting name but was not made into a font by definefont. The operator
    // runs without an error and no record is made, so a program that calls it on such a dictionary
    // is not disturbed.
    EXPECT_EQ(j.err("<< /FontName /MSTT3100003A >> ldefinefont pop"), "");
    EXPECT_EQ(j.state.fontCount, 0);
    // The two errors come back through the operator's result: no operand at all, and an operand
    // that is no dictionary.
    EXPECT_EQ(j.err("clear ldefinefont"), "stackunderflow");
    EXPECT_EQ(j.err("5 ldefinefont"), "typecheck");
    dictUndef(j.ctx(), j.ctx()->g->systemdict, nameFromCString(j.ctx(), "ldefinefont"));
}

}  // namespace

namespace {

// dist_definefont over Type 42 fonts named "TT" and a hex digit: found by the TrueType signature, attached
// only when its HostFontInfo has a character collection (then with that collection's CMaps); a name whose
// third character is no hex digit goes to the OrigFontName check, which a font without one fails.
TEST(HostFonts, DefineFontFindsTrueTypeFontsBySignature) {
    const auto file = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_FALSE(file.empty());
    struct Case {
        // The first two cases have the same font and differ only in what the host information
        // says: with a collection the font is attached, and with just a name it is not. A font
        // found by its OrigFontName is treated differently there, as Plain above is attached
        // without a collection. In the third case Z is no hex digit, so the signature is not
        // tried.
        const char* name;
        const char* info;  // the HostFontInfo under the signature
        const char* cmap;  // null: not attached
    } cases[] = {
        {"TT1Ao00", "<< /cidcharset /Adobe-GB1-5 >>", "GBK-EUC-H"},
        {"TT1Ao00", "<< /psfontname (DejaVu) >>", nullptr},
        {"TTZ", "<< /cidcharset /Adobe-GB1-5 >>", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.info);
        Records j;
        VmValue signature = VM_EMPTY;
        // The signature is worked out from the file and then used as the name of the HostFontInfo
        // resource. The font can be found only if the layer gets the same signature from the sfnts
        // strings of the dictionary.
        ASSERT_EQ(distTrueTypeSignatureOf(j.ctx(), file.data(), file.size(), 0, &signature), 10);
        ASSERT_EQ(vmDefineHostOperator(j.ctx(), "ldefinefont", opDefineFontRequest, 0), 0);
        j.job->defineStrings("Sfnts", file);
        // The remap tables hold just their four leading bytes and no entries. They have to exist
        // for the collection's CMaps to be chosen, but nothing is remapped here.
        ASSERT_EQ(j.err(std::string("currentglobal true setglobal /HostFontInfo 10 dict /Category defineresource pop "
                                    "/CIDRemap 10 dict /Category defineresource pop setglobal "
                                    "/Adobe-GB1-GBK-EUC (\\000\\000\\000\\002) /CIDRemap defineresource pop "
                                    "/UniGB-UCS2-H (\\000\\000\\000\\002) /CIDRemap defineresource pop /") +
                        std::string(nameText(signature), nameLength(signature)) + " " + k.info +
                        " /HostFontInfo defineresource pop "),
                  "");
        ASSERT_EQ(j.err(std::string("/") + k.name + " << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /" + k.name +
                        " /Embedded true /Encoding StandardEncoding /CharStrings << /.notdef 0 /A 36 >> /sfnts Sfnts "
                        "/FontBBox [0 0 1 1] /PaintType 0 >> definefont ldefinefont pop"),
                  "");
        DistFont* r = nullptr;
        for (int32_t i = 0; i < j.state.fontCount; ++i)
            if (j.state.fonts[i]->host) r = j.state.fonts[i];
        if (k.cmap) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(textOf(r->host->cmapName), k.cmap);
            EXPECT_EQ(textOf(r->host->hostFontKey), std::string(nameText(signature), nameLength(signature)));
            // 0xA0000 is 0x80000 and 0x20000 together, the two flags that the test before this one
            // expects on fonts found by their OrigFontName. A font found by its signature has
            // neither.
            EXPECT_EQ(r->captureFlags & 0xA0000, 0u);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        dictUndef(j.ctx(), j.ctx()->g->systemdict, nameFromCString(j.ctx(), "ldefinefont"));
    }
}

}  // namespace
