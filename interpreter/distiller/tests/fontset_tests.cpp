// The font section and the font keys through a real output file: what a
// page without fonts and the set-up write, the ff and rf keys of a resident
// font under each kind of encoding, the Identity compositions of CID-keyed
// fonts, the .notdef a Type 1 record gets, refused CID-keyed fonts, and a
// write error leaving the record to be written again.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "filters.h"
#include "gfxtest.h"
#include "harness.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmdevicekinds.h"
#include "vmnames.h"
#include "vmprivate.h"
#include "vmsysnamesidx.h"
#include "xlatfonts.h"

namespace {

// The filter subsystem as the instance installs it, before the process set-up: its end of a
// filter frees the filter's record (without it every encode filter of a job leaves one block).
const bool kFiltersInstalled = (filterInstall(), true);

// JobOptions.devices receives this table without a count, so the row of null pointers must stay
// last to mark its end.
const IODevice kRam[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                         {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

// A traced job with %ram% files; the standard encodings of the start-up library defined in userdict.
vmtest::Job& job() {
    // The lambda runs once, on the first call, and the job is kept for the whole process. Tests
    // therefore share its userdict and its %ram% files: a name one test defines, such as csi, is
    // still there for the next.
    static gfxtest::TraceJob* j = [] {
        vmtest::JobOptions o;
        o.devices = kRam;
        auto* t = new gfxtest::TraceJob(0, 7, 200, 200, o);
        std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/interpreter/runtime/lib/resources.ps");
        const std::string lib((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only the text from the first marker up to, but not including, the second is run in the
        // job. Rewording either line in resources.ps breaks the search, which the expectation
        // below reports.
        const size_t from = lib.find("/StandardEncoding ["), to = lib.find("/StandardEncoding StandardEncoding /Encoding");
        EXPECT_TRUE(from != std::string::npos && to != std::string::npos);
        t->run(lib.substr(from, to - from));
        return t;
    }();
    return j->job();
}

// The result of one captured step: error is what the step returned, text is everything found in
// the file afterwards. Both are filled in when the step fails too, so a test can look at either.
struct Out {
    int error = 0;
    std::string text;
};

// What the step writes into a fresh file (or into a file that refuses writes).
Out capture(const std::function<int(XlatFontOutput*)>& step, bool refuse = false) {
    // Each capture truncates and reuses the same %ram% file, so captures must not be nested inside
    // a step.
    VmContext* ctx = job().ctx;
    VmValue f = fsOpenFile(ctx, "%ram%set.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    EXPECT_FALSE(vmIsCode(f));
    // To get a file that refuses writes, the one just created is closed and opened again for
    // reading. The first open is still needed, since it makes the file exist and empties it.
    if (refuse) {
        fileClose(ctx, vmFileOf(f), 0);
        objRelease(ctx, f);
        f = fsOpenFile(ctx, "%ram%set.ps", FM_READ, 0);
    }
    // The output structure holds pointers to these two locals. They start at zero for each
    // capture, so no column or binary state carries over, and the step must not keep the structure
    // after it returns.
    int32_t column = 0;
    uint8_t binary = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    out.binaryWritten = &binary;
    Out o;
    o.error = step(&out);
    // The file is closed before it is opened for reading, so that buffered output is in it when
    // the text is collected.
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    const VmValue in = fsOpenFile(ctx, "%ram%set.ps", FM_READ, 0);
    // The character is held in an int, because a byte of 255 must stay distinct from the negative
    // value that ends the loop.
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) o.text += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    return o;
}

// The names of a standard encoding of the interpreter.
std::vector<std::string> encodingNames(int sysName) {
    // Looks the array up on the dictionary stack of the shared job, where the start-up text
    // defined it. Anything but an array gives an empty list, which the callers catch by asserting
    // 256 names. Elements that are not names become .notdef, so the index remains the character
    // code.
    const VmValue a = dictStackLookupSysName(job().ctx, sysName);
    std::vector<std::string> names;
    if (!vmIsType(a, VT_ARRAY)) return names;
    for (int64_t i = 0; i < vmArr(a)->storage->count; ++i) {
        const VmValue v = vmArr(a)->elems[i];
        names.push_back(vmIsName(v) ? std::string(nameText(v), nameLength(v)) : ".notdef");
    }
    return names;
}

// Builds a used record that is not embedded. Codes named .notdef are left at the record's default
// entry, and names past 255 are ignored. No widths are set, which matters below: an unknown width
// can keep a code out of the key.
XlatFontRecord resident(const std::vector<std::string>& names) {
    XlatFontRecord r;
    r.outputName = "Times-Roman";
    r.embed = false;
    r.used = true;
    for (size_t c = 0; c < names.size() && c < 256; ++c)
        if (names[c] != ".notdef") r.encoding[c] = XlatGlyphKey::name(names[c]);
    return r;
}

// With the last argument true the set-up text is written even for an empty table, and mode 2 gives
// the same text as mode 0. With false, a table without fonts writes nothing, not even the begin
// and end lines of a section.
TEST(FontSet, SetUpAndEmptyPages) {
    XlatFontTable t;
    EXPECT_EQ(capture([&](XlatFontOutput* o) { return xlatWriteFontSet(&t, o, true); }).text, "/Transfonts 50 ^\nend\n");
    t.mode = 2;
    EXPECT_EQ(capture([&](XlatFontOutput* o) { return xlatWriteFontSet(&t, o, true); }).text, "/Transfonts 50 ^\nend\n");
    t.mode = 0;
    const Out page = capture([&](XlatFontOutput* o) { return xlatWriteFontSet(&t, o, false); });
    EXPECT_EQ(page.error, 0);
    EXPECT_EQ(page.text, "");
}

// Each case pairs a record with the exact key text expected for it. The short form ending in ff
// names just the font; the form ending in rf also gives an encoding, by name or as a list of
// differences.
TEST(FontSet, KeysOfAResidentFont) {
    const std::vector<std::string> standard = encodingNames(SN_StandardEncoding);
    const std::vector<std::string> latin1 = encodingNames(SN_ISOLatin1Encoding);
    ASSERT_EQ(standard.size(), 256u);
    ASSERT_EQ(latin1.size(), 256u);
    struct Case {
        const char* what;
        XlatFontRecord record;
        const char* key;
    };
    // A case stores its record by value. That is why r can be altered after a push_back to make
    // the next case without disturbing the one already stored.
    std::vector<Case> cases;
    {
        XlatFontRecord r = resident(standard);
        r.standardEncoding = "StandardEncoding";
        cases.push_back({"StandardEncoding", r, "/F1/Times-Roman ff\n"});
    }
    {
        // Same font and same kind of record as before, but an encoding other than StandardEncoding
        // has to be named in the key, so the rf form is used.
        XlatFontRecord r = resident(latin1);
        r.standardEncoding = "ISOLatin1Encoding";
        cases.push_back({"ISOLatin1Encoding", r, "/F1 ISOLatin1Encoding/Times-Roman rf\n"});
    }
    {
        // ISO Latin 1 but for three codes with known widths; the unknown widths elsewhere do not matter.
        std::vector<std::string> names = latin1;
        // Four codes differ from ISO Latin 1, but widths are given below for 65, 66 and 70 alone.
        // Code 100 is the one that shows the effect of an unknown width.
        names[65] = "Alpha";
        names[66] = "Beta";
        names[70] = "Phi";
        names[100] = "delta";
        XlatFontRecord r = resident(names);
        r.widths[65] = r.widths[66] = r.widths[70] = 0.5f;
        // In the list a number starts a run of consecutive codes: 65 is followed by Alpha and Beta
        // for 65 and 66, then 70 starts again for Phi. Code 100 is left out because its width is
        // unknown.
        cases.push_back({"custom", r, "/F1[65 /Alpha /Beta 70 /Phi ]ISOLatin1Encoding E /Times-Roman rf\n"});
        // Re-encoded: every differing code.
        r.reencode = true;
        // The record differs from the previous case in reencode alone, and that is enough to bring
        // in 100 /delta despite its unknown width.
        cases.push_back({"custom re-encoded", r, "/F1[65 /Alpha /Beta 70 /Phi 100 /delta ]ISOLatin1Encoding E /Times-Roman rf\n"});
    }
    {
        std::vector<std::string> names = standard;
        names[65] = "Alpha";  // its width is unknown: no code matters
        cases.push_back({"nothing matters", resident(names), "/F1 StandardEncoding /Times-Roman rf\n"});
    }
    {
        // With embed set the key has the short ff form, although standardEncoding is left unset
        // just as in the case before.
        XlatFontRecord r = resident(standard);
        r.embed = true;
        r.outputName = "ABCDEF+My-Font";
        cases.push_back({"embedded", r, "/F1/ABCDEF+My-Font ff\n"});
    }
    {
        // Without a CMap name the key composes the font with an Identity CMap, and the new font
        // name is the output name plus that CMap's name: Ryumin and Identity-H give
        // Ryumin-Identity-H.
        XlatFontRecord r;
        r.kind = kXlatCid0;
        r.cidKeyed = true;
        r.used = true;
        r.outputName = "Ryumin";
        r.registry = "Adobe";
        r.ordering = "Japan1";
        r.descriptorFlags = 2;
        cases.push_back({"CID-keyed horizontal", r, "/F1/Ryumin-Identity-H/Identity-H /Serif/Japan1 /Adobe [/Ryumin] composehfont ;\n"});
        // The vertical flag switches both the CMap, to Identity-V, and the operator, to
        // composevfont.
        r.hasWMode = r.vertical = true;
        // An empty ordering still comes out as Japan1. The style name follows the descriptor
        // flags: 2 gave /Serif above, 0 gives /SanSerif here.
        r.ordering.clear();
        r.descriptorFlags = 0;
        cases.push_back({"CID-keyed vertical", r, "/F1/Ryumin-Identity-V/Identity-V /SanSerif/Japan1 /Adobe [/Ryumin] composevfont ;\n"});
        // A CMap name of the record's own replaces the Identity one, and the composed font is then
        // plain /Ryumin, without a suffix.
        r.cmapName = "UniJIS-UCS2-V";
        cases.push_back({"CID-keyed with a CMap", r, "/F1/Ryumin/UniJIS-UCS2-V /SanSerif /Japan1 /Adobe [/Ryumin] composevfont ;\n"});
    }
    for (Case& k : cases) {
        XlatFontTable t;
        // A default record takes index 0 so that the tested one lands at index 1, which is the
        // number in the expected /F1.
        t.fonts.resize(1);
        t.fonts.push_back(k.record);
        const Out o = capture([&](XlatFontOutput* out) { return xlatDefineFontKey(&t, out, 1); });
        EXPECT_EQ(o.error, 0) << k.what;
        EXPECT_EQ(o.text, k.key) << k.what;
        // This flag is what the second call goes by: the text is written once and later calls
        // return without output until the font is written anew.
        EXPECT_TRUE(t.fonts[1].keyDefined) << k.what;
        // Defined once.
        EXPECT_EQ(capture([&](XlatFontOutput* out) { return xlatDefineFontKey(&t, out, 1); }).text, "") << k.what;
    }
}

// Follows one glyph from conversion to output: xlatConvertGlyph stores A in the record, then the
// section writer puts a .notdef in front, writes the font program, defines its key and clears
// dirty. The second section shows that an unchanged font is not repeated.
TEST(FontSet, PageSectionWritesTheType1FontWithNotdefAndItsKey) {
    XlatFontTable t;
    XlatFontRecord r;
    r.outputName = "ABCDEF+Test";
    r.used = r.dirty = true;
    r.fds.resize(1);
    FontType2State t2;
    // The interpreter state for the charstring must be initialised before the glyph is converted.
    fontType2StateInit(&t2);
    const uint8_t cs[] = {139, 139, 21, 189, 6, 14};  // 0 0 rmoveto 50 hlineto endchar
    ASSERT_EQ(0, xlatConvertGlyph(&r, &r, 65, XlatGlyphKey::name("A"), cs, sizeof cs, 500, &t2, {}, 0, false));
    r.encoding[65] = XlatGlyphKey::name("A");
    t.fonts.push_back(r);
    const Out o = capture([&](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    ASSERT_EQ(o.error, 0);
    // The opening line is 17 characters long with its newline, so this checks that nothing
    // precedes it in the section.
    EXPECT_EQ(o.text.substr(0, 17), "Transfonts begin\n");
    EXPECT_NE(o.text.find("%%BeginFont: ABCDEF+Test\n"), std::string::npos);
    // The key has to follow the font program directly, since ff can find the font under its name
    // only once it has been defined.
    EXPECT_NE(o.text.find("%%EndFont\n/F0/ABCDEF+Test ff\nend\n"), std::string::npos) << o.text;
    // One glyph was converted and the writer added the other, so a record may have more glyphs
    // after a section than before it.
    ASSERT_EQ(t.fonts[0].glyphs.size(), 2u);
    const XlatGlyph& notdef = t.fonts[0].glyphs.front();
    EXPECT_TRUE(notdef.key == XlatGlyphKey::name(".notdef"));
    EXPECT_EQ(notdef.length, 4);
    uint8_t plain[4];
    // 4330 is the starting key of Type 1 charstring encryption. The four bytes decrypt to 0 0 hsbw
    // endchar, 139 being the code of the number 0, so the string carries no leading random bytes.
    uint16_t key = 4330;
    filterType1Decrypt(&key, notdef.data.data(), plain, 4);
    EXPECT_EQ(std::vector<uint8_t>(plain, plain + 4), (std::vector<uint8_t>{139, 139, 13, 14}));
    EXPECT_FALSE(t.fonts[0].dirty);
    // The next page: nothing new, the key stays.
    const Out next = capture([&](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    // The section still has its begin and end lines because the table has a used font, unlike the
    // empty table above, which writes nothing.
    EXPECT_EQ(next.text, "Transfonts begin\nend\n");
}

// The option together with the kind sends the record to the Type 42 writer. The data starts with
// OTTO, the tag of OpenType fonts with CFF outlines, whereas Type 42 needs TrueType outlines, so
// the writer answers with E_invalidfont.
TEST(FontSet, Type42RecordsGoToTheType42Writer) {
    XlatFontTable t;
    t.options |= kXlatOptType42;
    XlatFontRecord r;
    r.kind = kXlatType42;
    r.outputName = "ABCDEF+Tt";
    r.used = r.dirty = true;
    t.fonts.push_back(r);
    // Its font data is refused: the section ends with that error and the record stays dirty.
    t.fonts[0].sfnts = {'O', 'T', 'T', 'O', 0, 0, 0, 0, 0, 0, 0, 0};
    const Out o = capture([&](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    EXPECT_EQ(o.error, E_invalidfont);
    EXPECT_TRUE(t.fonts[0].dirty);
    // The key is not defined when the font itself failed, so no page refers to a font that the
    // output lacks.
    EXPECT_FALSE(t.fonts[0].keyDefined);
}

TEST(FontSet, CidKeyedRefusedWithNocid) {
    XlatFontTable t;
    // Clearing every option also clears kXlatOptCid, and it is this bit that lets CID-keyed fonts
    // through.
    t.options = 0;
    XlatFontRecord r;
    r.kind = kXlatCid0;
    r.cidKeyed = true;
    r.used = r.dirty = true;
    r.fdBytes = 1;
    t.fonts.push_back(r);
    EXPECT_EQ(capture([&](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); }).error, E_limitcheck);
    // CID 0, with its FD byte, was added first.
    ASSERT_FALSE(t.fonts[0].glyphs.empty());
    EXPECT_TRUE(t.fonts[0].glyphs.front().key == XlatGlyphKey::integer(0));
    // One FD byte, as fdBytes is 1, and the four charstring bytes: 1 + 4 = 5.
    EXPECT_EQ(t.fonts[0].glyphs.front().length, 5);
}

// The record's flags may change only after a successful write. The first section fails and leaves
// dirty set and keyDefined clear, so the second writes both the font and its key as though it were
// the first.
TEST(FontSet, WriteErrorLeavesTheRecordForTheNextSection) {
    XlatFontTable t;
    XlatFontRecord r;
    r.outputName = "ABCDEF+Test";
    r.used = r.dirty = true;
    t.fonts.push_back(r);
    // Passing true gives the step a file opened for reading. Which error comes back is left open;
    // the test just needs it to be nonzero.
    EXPECT_NE(capture([&](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); }, true).error, 0);
    EXPECT_TRUE(t.fonts[0].dirty);
    EXPECT_FALSE(t.fonts[0].keyDefined);
    const Out again = capture([&](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    EXPECT_EQ(again.error, 0);
    EXPECT_NE(again.text.find("%%BeginFont: ABCDEF+Test\n"), std::string::npos);
    EXPECT_NE(again.text.find("/F0/ABCDEF+Test ff\n"), std::string::npos);
}

// Names given to records added one by one to a table.
struct Naming {
    // The table lives as long as the helper, so names given earlier stay in it and later ones are
    // chosen against them. Options set on it also hold for the records added afterwards.
    XlatFontTable t;
    // The record is appended before it is named, because xlatNameFontRecord takes an index into
    // the table. The name is returned as a copy and stays valid when the next call makes the
    // vector grow.
    std::string add(const std::string& source, bool embed, int32_t kind = kXlatType1) {
        XlatFontRecord r;
        r.kind = kind;
        r.embed = embed;
        t.fonts.push_back(r);
        EXPECT_EQ(0, xlatNameFontRecord(&t, job().ctx, int32_t(t.fonts.size() - 1), source));
        return t.fonts.back().outputName;
    }
};

TEST(FontNames, PrefixesSuffixesAndAnonymousFonts) {
    Naming a;
    // An embedded subset gets a new prefix; a second of that name another one.
    const std::string first = a.add("ABCDEF+Minion-Regular", true);
    const std::string second = a.add("ABCDEF+Minion-Regular", true);
    for (const std::string& n : {first, second}) {
        EXPECT_TRUE(xlatHasSubsetPrefix(n)) << n;
        // A subset prefix is six letters and a plus sign, so position 7 is where the font's own
        // name begins. Checks that cut at 6 keep the plus sign.
        EXPECT_EQ(n.substr(7), "Minion-Regular");
    }
    EXPECT_NE(first, second);
    // Seeded, the prefixes vary.
    vmRandomSeed(job().ctx, 12345);
    // Random prefixes are compared with one another, not with fixed text, so these checks do not
    // depend on the generator's exact sequence.
    const std::string third = a.add("ABCDEF+Minion-Regular", true);
    const std::string fourth = a.add("Minion-Regular", true);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_NE(fourth.substr(0, 6), third.substr(0, 6));
    EXPECT_EQ(fourth.substr(6), "+Minion-Regular");
    // A resident font keeps its substitute's name.
    EXPECT_EQ(a.add("Times-Roman", false), "Times-Roman");
    // A converted TrueType font: prefix, name, +T42; written as Type 42 it has no suffix.
    const std::string t42 = a.add("Arial", true, kXlatType42);
    EXPECT_TRUE(xlatHasSubsetPrefix(t42));
    EXPECT_EQ(t42.substr(7), "Arial+T42");
    // The option stays set for the rest of the test. The same source name that gave Arial+T42 a
    // moment ago now gives Arial behind its prefix.
    a.t.options |= kXlatOptType42;
    EXPECT_EQ(a.add("Arial", true, kXlatType42).substr(6), "+Arial");
    // Characters a name cannot hold, and bytes outside 32..126.
    EXPECT_EQ(a.add("My Font (Bold)", false), "My-Font--Bold-");
    // The byte E9 lies outside 32..126 and becomes #E9. Angle and square brackets, like the blanks
    // and parentheses above, each become a hyphen, while the slash, braces and percent sign are
    // kept.
    EXPECT_EQ(a.add("Caf\xe9<1>[2]/x{y}%", false), "Caf#E9-1--2-/x{y}%");
    // Composite fonts of one name: Anonymous-1, then Anonymous-2.
    EXPECT_EQ(a.add("Comp", false, kXlatType0), "Comp");
    EXPECT_EQ(a.add("Comp", false, kXlatType0), "Anonymous-1");
    EXPECT_EQ(a.add("Comp", false, kXlatType0), "Anonymous-2");
    // With allfonts a resident font's program is written too: it gets a prefix.
    a.t.options |= kXlatOptAllFonts;
    // The record is added with embed false, as Times-Roman was above; the option alone brings the
    // prefix.
    EXPECT_EQ(a.add("Helvetica", false).substr(6), "+Helvetica");
}

// Metrics are written only if a glyph needs them: an ordinary glyph gets just a CDevProc, while
// inverted boxes, negative widths and vertical CID metrics add dictionaries. The expected text is
// compared whole, so the order of the entries counts too.
TEST(FontMetrics, EntriesOnlyWhereTheGlyphsNeedThem) {
    // The unremarkable glyph the cases start from: it advances 500 to the right and its box has
    // its lower left corner below and left of the upper right one. Cases change single fields to
    // leave that state.
    auto upright = [] {
        XlatMetrics m;
        m.w0x = m.w1x = 500;
        m.llx = 0;
        m.lly = -10;
        m.urx = 400;
        m.ury = 700;
        return m;
    };
    struct Case {
        const char* what;
        std::function<void(XlatFontRecord&)> set;
        const char* text;
    };
    const Case cases[] = {
        {"upright, positive widths", [&](XlatFontRecord& r) { r.codeMetrics[65] = upright(); }, "/CDevProc{p}!\n"},
        {"vertical CID font without metrics",
         [](XlatFontRecord& r) {
             r.cidKeyed = true;
             r.hasWMode = r.vertical = true;
         },
         "/CDevProc{pop}!\n"},
        {"horizontal CID font without metrics", [](XlatFontRecord& r) { r.cidKeyed = true; }, ""},
        {"an inverted box",
         [&](XlatFontRecord& r) {
             // The left edge of 450 now lies to the right of the right edge at 400. Metrics takes
             // left, bottom and the advance, 450 -10 500 0, and the upper right corner 400 700
             // goes to CDevMetrics, from where CDevProc fetches it.
             XlatMetrics m = upright();
             m.llx = 450;
             r.codeMetrics[65] = m;
         },
         "/Metrics 1 ^\n/A [450 -10 500 0];\nend\n/CDevMetrics 1 ^\n/A [400 700];\nend\n"
         "/CDevProc{currentfont/CDevMetrics 2 copy known{get $ 2 copy known{get aload p 8 -2 @ p2 6 2 @}{p2}?}{p3}?}!\n"},
        {"CID metrics, vertical, scaled",
         [&](XlatFontRecord& r) {
             // Vertical values are multiplied by the record's scale of 2: the advance 0 -1000
             // becomes 0 -2000 and the origin 250 880 becomes 500 1760. The dictionary is sized
             // for both CIDs, but only CID 7 gets an entry.
             r.cidKeyed = true;
             r.hasWMode = r.vertical = true;
             r.scale = 2;
             XlatMetrics m = upright();
             m.w1x = 0;
             m.w1y = -1000;
             m.vx = 250;
             m.vy = 880;
             r.cidMetrics[7] = m;
             r.cidMetrics[9] = upright();
         },
         "/Metrics2 2 ^\n7 [0 -2000 500 1760];\nend\n/CDevProc{p}!\n"},
        {"a negative width", [&](XlatFontRecord& r) {
             // The box is still upright, so the negative advance alone calls for a Metrics entry,
             // and no CDevMetrics is written.
             XlatMetrics m = upright();
             m.w0x = -500;
             r.codeMetrics[65] = m;
         },
         "/Metrics 1 ^\n/A [0 -10 -500 0];\nend\n/CDevProc{p}!\n"},
    };
    for (const Case& k : cases) {
        // A fresh record for each case, holding the glyph A at code 65. Metrics are stored by code
        // but written by glyph name, which is why codeMetrics[65] appears as /A.
        XlatFontRecord r;
        XlatGlyph g;
        g.key = XlatGlyphKey::name("A");
        g.code = 65;
        g.length = 0;
        r.glyphs.push_front(g);
        k.set(r);
        const Out o = capture([&](XlatFontOutput* out) { return xlatWriteMetrics(out, &r, 1000); });
        EXPECT_EQ(o.error, 0) << k.what;
        EXPECT_EQ(o.text, k.text) << k.what;
    }
}

// The number before the caret is the count of entries, so it has to agree with what follows. A
// record with nothing to say writes no FontInfo at all.
TEST(FontMetrics, FontInfoStringsUnicodeAndFSType) {
    XlatFontRecord r;
    EXPECT_EQ(capture([&](XlatFontOutput* out) { return xlatWriteFontInfo(out, &r, 3); }).text, "");
    r.cidKeyed = true;
    r.fsType = 8;
    EXPECT_EQ(capture([&](XlatFontOutput* out) { return xlatWriteFontInfo(out, &r, 3); }).text, "/FontInfo 1 ^\n/FSType 8 ;\nend\n");
    // fsType is still 8 from the step before, yet the expected text has no FSType: it is written
    // here for the CID-keyed record and not for this one.
    r.cidKeyed = false;
    // Parentheses and the backslash are special in a PostScript string, so the writer puts a
    // backslash before each of the three.
    r.notice = "(c) Me\\";
    r.hasGlyphNames2Unicode = true;
    for (const auto& [key, code] : std::vector<std::pair<XlatGlyphKey, int>>{
             {XlatGlyphKey::name("A"), 65}, {XlatGlyphKey::integer(66), 66}, {XlatGlyphKey::name("f_i"), 67}, {XlatGlyphKey::name("x"), 68}}) {
        XlatGlyph g;
        g.key = key;
        g.code = code;
        g.length = 1;
        r.glyphs.push_back(g);
    }
    // The table is keyed by character code and written under the glyph's key. A value up to FFFF
    // takes four hex digits and a larger one eight; a string is written byte by byte, fi as 6669.
    // Code 68 has no value, which leaves three entries for four glyphs.
    r.glyphNames2Unicode[65] = {0x41, ""};
    r.glyphNames2Unicode[66] = {0x1F600, ""};
    r.glyphNames2Unicode[67] = {0, "fi"};
    r.glyphNames2Unicode[68] = {-1, ""};  // no value
    EXPECT_EQ(capture([&](XlatFontOutput* out) { return xlatWriteFontInfo(out, &r, 4); }).text,
              "/FontInfo 2 ^\n/Notice (\\(c\\) Me\\\\)R ;\n/GlyphNames2Unicode 3 ^\n/A <0041> ;\n66 <0001F600> ;\n"
              "/f_i <6669> ;\nend\nend\n");
}

// Marking walks from a font to its base and its dependents and must stop at records already
// marked, or the loop between 0 and 1 would not end.
TEST(FontSet, MarkingFollowsLinksOnceInCycles) {
    XlatFontTable t;
    t.fonts.resize(4);
    t.fonts[0].kind = kXlatType3;
    t.fonts[0].dependents = {1};
    t.fonts[1].kind = kXlatType3;
    t.fonts[1].dependents = {0};  // a cycle through glyph procedures
    t.fonts[2].base = 1;
    // The walk goes from 2 to its base 1, from there to the dependent 0, and back to 1, where it
    // stops. Nothing links to 3, so it stays unused.
    xlatMarkFontUsed(&t, 2);
    EXPECT_TRUE(t.fonts[0].used && t.fonts[1].used && t.fonts[2].used);
    EXPECT_FALSE(t.fonts[3].used);
    EXPECT_EQ(t.procsets, kXlatProcsetType3);
    xlatMarkFontDirty(&t, 0);
    EXPECT_TRUE(t.fonts[0].dirty && t.fonts[1].dirty);
    // Links run one way: 2 names 1 as its base, but neither 0 nor 1 refers to 2, so dirtying 0
    // does not reach it.
    EXPECT_FALSE(t.fonts[2].dirty);
    xlatFreeFonts(&t);
    EXPECT_TRUE(t.fonts.empty());
}

}  // namespace

namespace {

// Makes a CMap of two-byte codes with the given number of CID ranges, each 16 codes long and
// stored as a start and the distance to its end. Range k starts at code 16k with CID 16k + 1; k =
// 249 gives 0f90 to 0f9f from 3985. cidRanges and cidFirst are parallel and must grow together.
XlatCMapRecord cmapOf(const std::string& name, size_t cidRanges) {
    XlatCMapRecord c;
    c.name = name;
    c.codespace.push_back({2, 0, 0xffff});
    for (size_t k = 0; k < cidRanges; ++k) {
        c.cidRanges.push_back({2, uint32_t(k * 16), 15});
        c.cidFirst.push_back(int32_t(k * 16 + 1));
    }
    return c;
}

// The search resumes one character after each hit, so overlapping occurrences would count as well.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Writes one CMap with each kind of mapping and checks its parts in turn. 250 CID ranges are used
// because a block holds at most 100, giving blocks of 100, 100 and 50.
TEST(CMaps, RangesInBlocksUsecmapAndCidSystemInfo) {
    XlatCMapRecord c = cmapOf("Test-H", 250);
    // Having a writing mode and being vertical are separate flags: this one alone writes /WMode 0,
    // and together with kXlatCMapVertical it writes /WMode 1, as for the child below.
    c.flags = kXlatCMapHasWMode;
    // Start 0x20 and distance 1 come out as <0020> <0021>, four digits for a two-byte code. The
    // one-byte range below is written with two.
    c.bfRanges.push_back({2, 0x20, 1});
    c.bfValues.push_back({0x41, {}});
    c.notdefRanges.push_back({1, 0, 0x1f});
    c.notdefValues.push_back({1, {}});
    // The value any is not passed on: the output has Adobe as the registry and Identity as the
    // ordering. The supplement 2 is kept.
    job().run("/csi << /Registry (any) /Ordering (any) /Supplement 2 >> def");
    ASSERT_EQ(xlatCaptureCIDSystemInfo(job().ctx, dictStackLookup(job().ctx, nameFromCString(job().ctx, "csi")), &c), 0);
    const Out o = capture([&](XlatFontOutput* out) { return xlatWriteCMap(out, &c); });
    ASSERT_EQ(o.error, 0);
    EXPECT_EQ(o.text.find("%%BeginResource: CMap (Test-H)\n/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"), 0u)
        << o.text.substr(0, 200);
    EXPECT_NE(o.text.find("/CIDSystemInfo\n<<\n  /Registry (Adobe)\n  /Ordering (Identity)\n  /Supplement 2\n>> def\n"
                          "/CMapName /Test-H def\n/CMapType 0 def\n/WMode 0 def\n"),
              std::string::npos)
        << o.text.substr(0, 400);
    EXPECT_NE(o.text.find("1 begincodespacerange\n   <0000> <ffff>\nendcodespacerange\n"), std::string::npos);
    EXPECT_NE(o.text.find("1 beginnotdefrange\n   <00> <1f> 1\nendnotdefrange\n"), std::string::npos);
    EXPECT_NE(o.text.find("1 beginbfrange\n   <0020> <0021> <0041>\nendbfrange\n"), std::string::npos);
    const size_t b1 = o.text.find("100 begincidrange\n"), b2 = o.text.find("100 begincidrange\n", b1 + 1),
                 b3 = o.text.find("50 begincidrange\n");
    // A failed search yields npos, the largest value, so an absent block breaks the ordering test;
    // the last position needs its own check.
    EXPECT_TRUE(b1 < b2 && b2 < b3 && b3 != std::string::npos) << o.text;
    EXPECT_EQ(countOf(o.text, "endcidrange\n"), 3u);
    EXPECT_NE(o.text.find("   <0f90> <0f9f> 3985 \nendcidrange\n"), std::string::npos);  // range 249
    EXPECT_NE(o.text.find("endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n%%EndResource\n"), std::string::npos);
    // Once.
    EXPECT_TRUE(c.written);
    EXPECT_EQ(capture([&](XlatFontOutput* out) { return xlatWriteCMap(out, &c); }).text, "");

    // A CMap over another: usecmap and no codespace ranges; CIDSystemInfo of an array with a null.
    XlatCMapRecord child = cmapOf("Test-V", 1);
    // cmapOf gave the child a codespace range, but with usecmap set it is not written, as the CMap
    // it builds on supplies the codespace.
    child.hasUsecmap = true;
    child.usecmap = "Test-H";
    child.flags = kXlatCMapHasWMode | kXlatCMapVertical;
    // An array is written back as an array, with its null in place, so that positions still match
    // the descendants. The dictionary has no Supplement, and 0 is written for it.
    job().run("/csi2 [ << /Registry (Adobe) /Ordering (Japan1) >> null ] def");
    ASSERT_EQ(xlatCaptureCIDSystemInfo(job().ctx, dictStackLookup(job().ctx, nameFromCString(job().ctx, "csi2")), &child), 0);
    const Out v = capture([&](XlatFontOutput* out) { return xlatWriteCMap(out, &child); });
    EXPECT_NE(v.text.find("/Test-H usecmap\n/CIDSystemInfo\n[\n<<\n  /Registry (Adobe)\n  /Ordering (Japan1)\n  /Supplement 0\n>>\n"
                          "  null\n] def\n"),
              std::string::npos)
        << v.text;
    EXPECT_NE(v.text.find("/WMode 1 def\n"), std::string::npos);
    EXPECT_EQ(v.text.find("codespacerange"), std::string::npos);
    // A null alone has no Registry: refused; so is a value that is no dictionary.
    XlatCMapRecord bad;
    EXPECT_EQ(xlatCaptureCIDSystemInfo(job().ctx, VM_NULL, &bad), E_invalidfont);
    EXPECT_EQ(xlatCaptureCIDSystemInfo(job().ctx, vmInt(3), &bad), E_invalidfont);
    // A write error leaves the CMap to the next section.
    XlatCMapRecord again = cmapOf("Again-H", 1);
    EXPECT_NE(capture([&](XlatFontOutput* out) { return xlatWriteCMap(out, &again); }, true).error, 0);
    // written is set on success alone, which lets the same record be passed to xlatWriteCMap
    // again.
    EXPECT_FALSE(again.written);
}

// Mappings of several descendants: each stretch of one font after a usefont naming it, the
// blocks of a stretch cut at 100 ranges, the font carried from one kind of mapping to the next.
TEST(CMaps, MappingsOfSeveralFontsFollowTheirUsefont) {
    XlatCMapRecord c = cmapOf("Fonts-H", 0);
    // Six ranges form four stretches, of 2, 2, 1 and 1 ranges. Font 0 comes back after font 1 and
    // needs a second usefont, since ranges are neither reordered nor gathered by font.
    const int32_t fonts[] = {0, 0, 1, 1, 0, 2};
    for (size_t k = 0; k < 6; ++k) {
        XlatCMapRange r{2, uint32_t(k * 16), 15};
        r.font = fonts[k];
        c.cidRanges.push_back(r);
        c.cidFirst.push_back(int32_t(k + 1));
    }
    // The .notdef mappings are written ahead of the CID ranges. They leave font 1 selected, so the
    // first CID stretch has to begin with 0 usefont.
    XlatCMapRange notdef{1, 0, 0x1f};
    notdef.font = 1;
    c.notdefRanges.push_back(notdef);
    c.notdefValues.push_back({0, {}});
    const Out o = capture([&](XlatFontOutput* out) { return xlatWriteCMap(out, &c); });
    ASSERT_EQ(o.error, 0);
    EXPECT_NE(o.text.find("1 usefont\n1 beginnotdefrange\n   <00> <1f> 0\nendnotdefrange\n"
                          "0 usefont\n2 begincidrange\n   <0000> <000f> 1 \n   <0010> <001f> 2 \nendcidrange\n"
                          "1 usefont\n2 begincidrange\n   <0020> <002f> 3 \n   <0030> <003f> 4 \nendcidrange\n"
                          "0 usefont\n1 begincidrange\n   <0040> <004f> 5 \nendcidrange\n"
                          "2 usefont\n1 begincidrange\n   <0050> <005f> 6 \nendcidrange\nendcmap"),
              std::string::npos)
        << o.text;
    // One font throughout: no usefont at all, and 150 ranges still in blocks of 100.
    XlatCMapRecord one = cmapOf("One-H", 150);
    const Out p = capture([&](XlatFontOutput* out) { return xlatWriteCMap(out, &one); });
    EXPECT_EQ(p.text.find("usefont"), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("50 begincidrange\n"), std::string::npos);
}

TEST(CMaps, Type0FontsSelectTheirDescendants) {
    XlatFontTable t;
    t.fonts.resize(3);
    // This reference points into t.fonts and stays valid because that vector is not resized again;
    // later additions go to t.cmaps.
    XlatFontRecord& comp = t.fonts[0];
    comp.kind = kXlatType0;
    comp.outputName = "Comp-H";
    comp.cmapName = "Test-H";
    comp.descendants = {1};
    comp.used = comp.dirty = true;
    comp.fontMatrix[0] = comp.fontMatrix[3] = 1;
    t.fonts[1].kind = kXlatCid0;
    t.fonts[1].cidKeyed = true;
    t.fonts[1].outputName = "Ryumin-Light";
    t.fonts[1].ordering = "Japan1";
    t.fonts[1].registry = "Adobe";
    t.fonts[1].embed = false;
    t.fonts[1].used = true;
    t.fonts[1].keyDefined = true;
    t.fonts[2].kind = kXlatCid0;
    t.fonts[2].outputName = "Gothic";
    // No registry or ordering is set here, and the font is still written with Japan1 and Adobe.
    // The flags value 2 is what makes it /Serif below.
    t.fonts[2].descriptorFlags = 2;
    const Out one = capture([&](XlatFontOutput* out) { return xlatWriteType0Font(&t, out, 0); });
    ASSERT_EQ(one.error, 0);
    EXPECT_EQ(one.text, "%%BeginFont: Comp-H\n%!PS-AdobeFont-1.0\n14 dict begin\n/FontName /Comp-H ;\n/FontType 0 ;\n"
                        "/FontMatrix[1 0 0 1 0 0]R ;\n/FontBBox {0 0 0 0}R ;\n/FMapType 9 ;\n"
                        "/FDepVector /SanSerif /Japan1 /Adobe /Ryumin-Light findnearestcidfontresource 1 array astore ;\n"
                        "/Encoding [0] ;\n/CMap /Test-H /CMap findresource ;\n/WMode 0 ;\n"
                        "currentdict end /Comp-H $ definefont p\n%%EndFont\n");
    // A successful write clears dirty, so the same call again produces nothing. The steps below
    // set the flag each time for that reason.
    EXPECT_FALSE(comp.dirty);
    EXPECT_EQ(capture([&](XlatFontOutput* out) { return xlatWriteType0Font(&t, out, 0); }).text, "");

    // usematrix of 0.5 on font 0; two descendants, the second through the usecmap parent's matrix.
    t.cmaps.push_back(cmapOf("Base-H", 1));
    // A usematrix entry is the position of a descendant, not an index into t.fonts, and the matrix
    // for it. Test-H has one for position 0 only; for position 1 the writer follows usecmap by
    // name to Base-H and finds the matrix of 2.
    t.cmaps.back().usematrix.push_back({1, {2, 0, 0, 2, 0, 0}});
    t.cmaps.push_back(cmapOf("Test-H", 1));
    t.cmaps.back().usematrix.push_back({0, {0.5f, 0, 0, 0.5f, 0, 0}});
    t.cmaps.back().hasUsecmap = true;
    t.cmaps.back().usecmap = "Base-H";
    t.fonts[0].dirty = true;
    const Out half = capture([&](XlatFontOutput* out) { return xlatWriteType0Font(&t, out, 0); });
    EXPECT_NE(half.text.find("/Ryumin-Light findnearestcidfontresource [0.5 0 0 0.5 0 0] makefont 1 array astore ;\n"),
              std::string::npos)
        << half.text;
    // With two descendants, Ryumin-Light takes position 0 and gets the 0.5 matrix, Gothic takes
    // position 1 and gets the 2. Encoding then lists both positions.
    t.fonts[0].descendants = {1, 2};
    t.fonts[0].dirty = true;
    const Out two = capture([&](XlatFontOutput* out) { return xlatWriteType0Font(&t, out, 0); });
    EXPECT_NE(two.text.find("/FDepVector \n/SanSerif /Japan1 /Adobe /Ryumin-Light findnearestcidfontresource [0.5 0 0 0.5 0 0] makefont "
                            "\n/Serif /Japan1 /Adobe /Gothic findnearestcidfontresource [2 0 0 2 0 0] makefont "
                            "2 array astore ;\n/Encoding [0 1 ] ;\n"),
              std::string::npos)
        << two.text;

    // The section: CMaps, then the Type 0 font and its key.
    t.fonts[0].dirty = true;
    // The key counts as defined already, but the section writes it again, because it refers to the
    // font as it was before this rewrite.
    t.fonts[0].keyDefined = true;
    const Out section = capture([&](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    ASSERT_EQ(section.error, 0) << section.text;
    const size_t cm = section.text.find("%%BeginResource: CMap (Base-H)"), font = section.text.find("%%BeginFont: Comp-H"),
                 key = section.text.find("/F0/Comp-H ff\n");
    // The order matters to the reader of the output: the Type 0 font looks its CMap up with
    // findresource, and the key needs the finished font.
    EXPECT_TRUE(cm < font && font < key && key != std::string::npos) << section.text;
    // Without this option composite fonts are refused as CID-keyed ones are, and with the same
    // error.
    t.options &= ~uint32_t(kXlatOptCid);
    t.fonts[0].dirty = true;
    EXPECT_EQ(capture([&](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); }).error, E_limitcheck);
}

namespace {

// Bytes in use in local VM: for each pool, its pages times the page size, less what its free tree
// holds. Memory that was freed but whose page the pool keeps does not count as used.
int64_t localUsed(VmContext* ctx) {
    VmPool* pools = ctx->localVM->pools;
    int64_t used = 0;
    for (int i = 0; i < VM_POOLS; ++i) used += pageTreePages(pools[i].pages) * int64_t(kVmPage) - vmFreeTreeSize(pools[i].root);
    return used;
}

}  // namespace

// The hex encoder the eexec part goes through, on a %ram% file: closed and released, it keeps no VM.
TEST(FontSet, HexEncodedPartsKeepNoMemory) {
    VmContext* ctx = job().ctx;
    const uint8_t bytes[64] = {1, 2, 3};
    // One full life of a file with an encoder on top. A failed ASSERT leaves just this lambda, not
    // the test around it.
    auto once = [&] {
        const VmValue f = fsOpenFile(ctx, "%ram%hex.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        ASSERT_FALSE(vmIsCode(f));
        VmDict* params = vmNewDict(ctx, 1, 0);
        ASSERT_NE(params, nullptr);
        // EOD false asks the encoder not to end its data with the end marker.
        ASSERT_EQ(dictPutSysName(ctx, params, SN_EOD, VM_FALSE), 0);
        const VmValue filter = filterCreateEncode(ctx, f, SN_ASCIIHexEncode, vmVal(params));
        // The reference held here is dropped as soon as the filter has been made, so that this
        // code does not itself keep the dictionary alive.
        objRelease(ctx, vmVal(params));
        ASSERT_FALSE(vmIsCode(filter));
        EXPECT_EQ(fileWriteBytes(ctx, filter, bytes, int32_t(sizeof bytes)), 0);
        // The filter is closed before the file beneath it, because closing it writes out what it
        // still holds.
        EXPECT_EQ(fileClose(ctx, vmFileOf(filter), 0), 0);
        objRelease(ctx, filter);
        EXPECT_EQ(fileClose(ctx, vmFileOf(f), 0), 0);
        objRelease(ctx, f);
    };
    // A first round before measuring takes care of memory that is allocated once and then kept,
    // such as a pool's first page.
    once();
    const int64_t before = localUsed(ctx);
    for (int k = 0; k < 200; ++k) once();
    // One page of slack is allowed. Over 200 rounds even 21 bytes kept per round add up to 4200
    // and exceed it.
    EXPECT_LE(localUsed(ctx) - before, 4096) << "grew by " << localUsed(ctx) - before;
}

// The same through a job of its own: after the job is destroyed, no block of it is left.
void hexJob(int mode) {  // 0 the file alone, 1 with the encoder, 2 the encoder released unclosed, 3 a dictionary
    // The count is taken before the job is created and compared after its destruction, so the
    // job's own blocks cancel out if they are all freed.
    const int64_t before = vmLeakedBlocks();
    {
        vmtest::JobOptions o;
        o.devices = kRam;
        vmtest::Job j(o);
        VmContext* ctx = j.ctx;
        const VmValue f = fsOpenFile(ctx, "%ram%hex2.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        ASSERT_FALSE(vmIsCode(f));
        const uint8_t bytes[16] = {1, 2, 3};
        if (mode == 1 || mode == 2) {
            VmDict* params = vmNewDict(ctx, 1, 0);
            ASSERT_NE(params, nullptr);
            ASSERT_EQ(dictPutSysName(ctx, params, SN_EOD, VM_FALSE), 0);
            const VmValue filter = filterCreateEncode(ctx, f, SN_ASCIIHexEncode, vmVal(params));
            objRelease(ctx, vmVal(params));
            ASSERT_FALSE(vmIsCode(filter));
            EXPECT_EQ(fileWriteBytes(ctx, filter, bytes, int32_t(sizeof bytes)), 0);
            // Mode 2 skips this close, leaving the release below to dispose of an encoder that is
            // still open and has been written to.
            if (mode == 1) { EXPECT_EQ(fileClose(ctx, vmFileOf(filter), 0), 0); }
            objRelease(ctx, filter);
        } else {
            EXPECT_EQ(fileWriteBytes(ctx, f, bytes, int32_t(sizeof bytes)), 0);
        }
        if (mode == 3) {
            // Mode 3 makes and releases the same kind of dictionary without a filter, so a block
            // left by the dictionary can be told from one left by the encoder.
            VmDict* params = vmNewDict(ctx, 1, 0);
            dictPutSysName(ctx, params, SN_EOD, VM_FALSE);
            objRelease(ctx, vmVal(params));
        }
        EXPECT_EQ(fileClose(ctx, vmFileOf(f), 0), 0);
        objRelease(ctx, f);
        // The job must be destroyed before the count is compared, as its VM would otherwise still
        // hold blocks.
        j.destroy();
    }
    EXPECT_EQ(vmLeakedBlocks(), before) << "mode " << mode;
}

TEST(FontSet, HexEncodedPartsLeaveNoBlockAfterTheJob) {
    ASSERT_TRUE(kFiltersInstalled);
    job();  // the process set-up
    // Mode 0 uses neither encoder nor dictionary; if it fails as well, the cause lies in the file
    // or the job itself.
    for (int mode : {0, 1, 2, 3}) hexJob(mode);
}
