// Glyph runs through the interpreter: fonts defined once per job and face,
// the standard codes of simple fonts, placements and style simulations,
// visibility, CID fonts and char-path groups.
#include <type_traits>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "domtext.h"
#include "font_opentype.h"
#include "forms.h"
#include "fontlibrary.h"
#include "fonts.h"
#include "kplstream.h"
#include "pvalue.h"
#include "kplstreamclasses.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// Widens each char on its own, without decoding UTF-8, so the text must be ASCII: the two bytes of
// an accented letter would come out as two characters.
std::u16string u16(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

// Glyph numbers expected further down, such as 36 for A and 37 for B, belong to this font file,
// and patched() edits a copy of it. Another face here would need new expectations.
constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Shared ground of the painting tests: small builders for fonts, brushes and runs, and paint(),
// which sends nodes through a PageJob and returns the device's trace as text. The tests check that
// trace, the counters that count() plants in userdict, and the dictionaries the job leaves in
// userdict.
class DomGlyphsTest : public ::testing::Test {
protected:
    // Runs once before the first test of this fixture, not before each one, so what it registers
    // is shared by the fixture's tests.
    static void SetUpTestSuite() { fontsRegister(); }
    // Lends the raw pointer; the fixture's factory member keeps the reference, so callers must not
    // release it.
    IKPLClassFactory* f() const { return factory.get(); }
    // Makes a new font object at each call. Tests that expect one definition for several runs
    // therefore keep the result in a local and pass the same object to each run.
    shared_ptr<IDOMFont> font(const char* path = kSans) const {
        return IDOMFontOpenType::create(f(), IInputStream::createFromFile(f(), path));
    }
    // One gray component of 0, which is black in DeviceGray.
    shared_ptr<IDOMBrush> black() const {
        const float v[1] = {0};
        return IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceGray::create(f()), 1, v);
    }
    // Builds a run in black with its baseline origin at (10, 50), inside the 200 by 200 page of
    // paint(). In styles, 1 asks for faux italic and 2 for faux bold, as the cases of the show
    // test spell out.
    shared_ptr<IDOMGlyphs> run(const char* text, const shared_ptr<IDOMFont>& fnt, double em = 20,
                               PointTmpl<double> origin = {10, 50}, int32_t styles = 0,
                               const CTransformMatrix<double>& m = {}) const {
        // The view looks into the temporary string of u16(), which lives until the end of this
        // full expression. Moving the view into a local of its own would leave it dangling.
        return IDOMGlyphs::create(f(), KPLString(std::u16string_view(u16(text))), em, origin, black(), fnt, 0, styles, m, nullptr, 1.0f);
    }
    // Puts the nodes on a fresh page, paints it on the given job and returns the trace of that
    // page. Calling it again with the same job paints a further page, so fonts defined earlier are
    // still there; several tests rest on that.
    std::string paint(PageJob& j, const std::vector<shared_ptr<IDOMNode>>& nodes) {
        auto page = IDOMFixedPage::create(f(), 200, 200);
        page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
        page->setProperty("MediaBoxOriginY", PValue(0.0));
        // A node may be handed to more than one call: the sideways test paints a run, changes it
        // and paints it again on a new page.
        for (auto& n : nodes) page->appendChild(n);
        const std::string t = j.paint(page);
        // Replaced at each call, and empty on success. The warnings below are gathered when there
        // is an error and are added to those of earlier calls, as they serve as failure text.
        paintError = j.error();
        if (!paintError.empty())
            for (const std::string& w : j.warnings) paintWarnings += w + "\n";
        return t;
    }
    // Counts the calls of a procset procedure in userdict /Calls<name>.
    static void count(PageJob& j, const std::string& name) {
        // The load fetches the present procedure before the name is redefined, so the wrapper can
        // call it; the counter goes to userdict by name because another dictionary may be current
        // at the call. Operands pass through untouched. Use it once per name and job: a second
        // call would make /orig the wrapper itself, which would then call itself without end.
        // Calls already bound to the old procedure are not counted.
        j.trace.run("/Calls" + name + " 0 def /orig" + name + " /" + name + " load def /" + name +
                    " { userdict /Calls" + name + " Calls" + name + " 1 add put orig" + name + " } def");
    }
    // The codes shown (the device's start-of-show call, code -1, left out).
    static std::string codes(const std::string& t) {
        // Collects lines such as "showglyphs code=65" in the order shown, each ended by a newline,
        // so an empty result means that no glyph was shown.
        std::string out;
        // The braced list holds one string, the whole text of matching lines, so this loop runs
        // once and the getline below does the splitting.
        for (const std::string& line : {linesWith(t, {"showglyphs code="})}) {
            std::istringstream in(line);
            for (std::string l; std::getline(in, l);)
                if (l != "showglyphs code=-1") out += l + "\n";
        }
        return out;
    }
    // One edit: tag is the four-character table name, offset counts from the start of that table,
    // and bytes overwrite as many bytes as they hold.
    struct Patch {
        const char* tag;
        size_t offset;
        std::string bytes;
    };
    // A copy of the font program with bytes of tables replaced.
    shared_ptr<IDOMFont> patched(const std::vector<Patch>& patches) {
        // Reads the file anew at each call, so edits do not pile up from one patched font to the
        // next.
        std::ifstream in(kSans, std::ios::binary);
        nameless.assign((std::istreambuf_iterator<char>(in)), {});
        // The number of tables, a big-endian 16-bit value at byte 4 of the font header.
        const uint16_t tables = uint16_t(nameless[4] << 8 | nameless[5]);
        for (const Patch& p : patches)
            for (uint16_t t = 0; t < tables; ++t) {
                // Table records follow the 12-byte header, 16 bytes apiece: record 2 starts at 12
                // + 32 = 44. The tag is at its start and the table's file offset at byte 8.
                const size_t rec = 12 + size_t(t) * 16;
                // Compares four bytes with the whole of the tag, so a shorter table name needs its
                // trailing spaces. A tag the font does not have changes nothing and reports
                // nothing.
                if (nameless.compare(rec, 4, p.tag) != 0) continue;
                // Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or
                // more would otherwise widen to a negative value and spoil the higher bits of the
                // offset.
                const size_t at = size_t(uint8_t(nameless[rec + 8])) << 24 | size_t(uint8_t(nameless[rec + 9])) << 16 |
                                  size_t(uint8_t(nameless[rec + 10])) << 8 | uint8_t(nameless[rec + 11]);
                // Replaces exactly as many bytes as it puts in, so the file keeps its length and
                // the offsets of the other tables stay right. The table's checksum in the record
                // is not renewed.
                nameless.replace(at + p.offset, p.bytes.size(), p.bytes);
            }
        // The stream is made from the address of the fixture's buffer, not of a local, so the
        // bytes are still there for the rest of the test.
        return IDOMFontOpenType::create(
            f(), IInputStream::createFromMemory(f(), nameless.data(), int32_t(nameless.size()), true, false));
    }
    // The single-edit form. Callers build bytes with an explicit length, since the values start
    // with a zero byte and a plain C string would end there.
    shared_ptr<IDOMFont> patched(const char* tag, size_t offset, const std::string& bytes) {
        return patched({{tag, offset, bytes}});
    }
    // The program with its post table at version 3: no glyph names, the CID road.
    shared_ptr<IDOMFont> namelessFont() { return patched("post", 0, std::string("\0\3\0\0", 4)); }
    // A glyph record with nothing but its name set; the other fields keep their defaults. The name
    // comes from a font library made on the same factory.
    IDOMGlyph::Data named(const char* name) const {
        IDOMGlyph::Data d;
        d.glyphName = IFontLibrary::create(f())->getGlyphName(KPLSysString(name));
        return d;
    }
    // Holds the font file last built by patched(). Two tests call namelessFont() just to fill it
    // and then make their own font from these bytes; a further call overwrites it.
    std::string nameless;
    // Left by paint() for the test to check; see there for what is replaced and what is added to.
    std::string paintError, paintWarnings;
    // Made anew for each test, as the fixture object is. The stream classes must be registered for
    // font() to open its file, and the font library for named().
    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        registerFontLibrary(fac.get());
        return fac;
    }();
};

// The codes a simple font's Encoding gives glyph names: standard codes first,
// then the free ones from 1, /.notdef at 0, names kept across runs.
TEST_F(DomGlyphsTest, EncodingGivesStandardCodesFirstAndKeepsThem) {
    PageJob j(DOM_PAINT_RENDER, f());
    VmContext* c = j.ctx();
    // The dictionary from glyph names to standard codes, found through the dictionary stack as
    // PostScript code would find it.
    const VmValue standard = dictStackLookupSysName(c, SN_OrvoGlyphEncoding);
    ASSERT_TRUE(vmIsType(standard, VT_DICT));
    // The Encoding under test. An entry of /.notdef marks a code as free, so the array has to
    // start filled with it.
    VmArray* enc = vmNewArray(c, 256, 0);
    for (int i = 0; i < 256; ++i) enc->elems[i] = nameSystem(c, SN_dot_notdef);
    // The inverse of the Encoding: from a name to the code it was given.
    VmDict* inv = vmNewDict(c, 256, 0);
    // Encodes a list in two passes, the flag being true in the first and false in the second, so
    // the whole list has its chance at the standard codes before free ones are handed out. Returns
    // the codes as text, or "failed" as soon as a glyph gets none.
    auto encodeRun = [&](std::vector<const char*> names) {
        DOMGlyphDataVector list;
        for (const char* n : names) list.push_back(named(n));
        std::string out;
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = 0; i < list.size(); ++i)
                if (!encodeGlyph(c, enc, inv, vmDictOf(standard), list[i], pass == 0)) return std::string("failed");
        // The codes are read back from the inverse dictionary, after both passes are done.
        for (const char* n : names) out += std::to_string(vmIntOf(dictGet(c, inv, nameFromCString(c, n)))) + " ";
        return out;
    };
    EXPECT_EQ(encodeRun({"A", "B", "C"}), "65 66 67 ");
    // B still has 66 from the run before; D is new and takes its standard code 68.
    EXPECT_EQ(encodeRun({"B", "D"}), "66 68 ");
    // Both have standard code 174: the first takes it, the other the first free code.
    EXPECT_EQ(encodeRun({"registered", "fi"}), "174 1 ");
    // Code 1 went to fi just above, so the two names without a standard code get 2 and 3.
    EXPECT_EQ(encodeRun({".notdef", "uni4E00", "uni4E01"}), "0 2 3 ");
    // The free codes: 1 to 31, then 128 to 255, then 32 to 127; 255 codes in all.
    std::vector<std::string> more;
    // None of these names has a standard code. Eight codes are gone already (1, 2, 3, 65 to 68 and
    // 174), which leaves 247 of the 255, so the 248th name finds none.
    for (int i = 0; i < 255; ++i) more.push_back("g" + std::to_string(i));
    // The pointers are taken in a second loop, once the vector has stopped growing: a reallocation
    // moves the strings and would leave earlier pointers dangling.
    std::vector<const char*> fill;
    for (const std::string& n : more) fill.push_back(n.c_str());
    EXPECT_EQ(encodeRun(fill), "failed");
    int taken = 0;
    // The failed run still used up what was free: codes 1 to 255 are all taken, and code 0 keeps
    // /.notdef.
    for (int i = 1; i < 256; ++i) taken += vmLiteral(enc->elems[i]) != nameSystem(c, SN_dot_notdef);
    EXPECT_EQ(taken, 255);
    EXPECT_EQ(vmLiteral(enc->elems[0]), nameSystem(c, SN_dot_notdef));
    // The test made both objects itself and has to give up its references before the job ends.
    objRelease(c, vmVal(enc));
    objRelease(c, vmVal(inv));
}

// A font is defined once per font and face; later runs only set it, with
// the page counter of their page.
TEST_F(DomGlyphsTest, FontsAreDefinedOncePerFontAndFace) {
    PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
    // The counters must be in place before the first page, or the definition made there would go
    // uncounted.
    count(j, "domdefinesimplefont");
    count(j, "domsetfont");
    auto fnt = font();
    std::string t = paint(j, {run("ABC", fnt)});
    EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
    EXPECT_EQ(codes(t), "showglyphs code=65\nshowglyphs code=66\nshowglyphs code=67\n");
    // Changed between the two pages, so that the map entry can show which page used the font last.
    j.state()->pageCounter = 5;
    // Two more runs, one of them at another size. Both set the font, neither defines it again: the
    // size is not part of what tells fonts apart.
    t = paint(j, {run("BD", fnt), run("A", fnt, 10)});
    EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
    EXPECT_EQ(codes(t), "showglyphs code=66\nshowglyphs code=68\nshowglyphs code=65\n");
    // Read in order: one definition, three settings (one on the first page, two on the second),
    // one entry in the map, and 5 as the page counter in that entry. The loop drops the entry's
    // key and takes element 0 of its value.
    EXPECT_EQ(j.trace.eval("Callsdomdefinesimplefont Callsdomsetfont userdict /FontPtrMap get length "
                           "userdict /FontPtrMap get { exch pop 0 get } forall"),
              "1 3 1 5");
    // The render road gives no XUID and keeps the data in the instance's temporary files.
    EXPECT_EQ(j.trace.eval("userdict /FontPtrMap get { exch pop 1 get /XUID known } forall"), "false");
}

// The map is keyed by font and face, so one font object used at faces 0 and 1 gives two
// definitions and two entries, while the program's bytes are written out once.
TEST_F(DomGlyphsTest, TwoFacesOfOneFileAreTwoFontsOverOneTemporaryFile) {
    PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
    count(j, "domdefinesimplefont");
    auto fnt = font("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    auto second = run("AB", fnt);
    // The font object is the same as in the other run; the run's own index picks the second face
    // of the collection.
    second->setFontIndex(1);
    paint(j, {run("AB", fnt), second});
    EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
    EXPECT_EQ(j.trace.eval("Callsdomdefinesimplefont userdict /FontPtrMap get length"), "2 2");
    // Counts the job's files by a part of their name. Two would mean that the data was written
    // once per face.
    int files = 0;
    for (const auto& file : j.host.files) files += file.first.find("font-") != std::string::npos;
    EXPECT_EQ(files, 1);
}

// Reads the matrix of the font set for a run, first upright and then sideways.
TEST_F(DomGlyphsTest, SidewaysRunsTurnTheFontAQuarterTurn) {
    PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
    // The wrapper first runs the real procedure and then stores the matrix of the font now
    // current, so the value read is the one the show works with.
    j.trace.run("/origsetfont /domsetfont load def "
                "/domsetfont { origsetfont userdict /Matrix currentfont /FontMatrix get put } def");
    auto r = run("A", font());
    paint(j, {r});
    // Em size 20 with the second axis turned over, since y grows downwards on the DOM's page.
    EXPECT_EQ(j.trace.eval("Matrix aload pop"), "20.0 0.0 0.0 -20.0 0.0 0.0");
    r->setIsSideways(1);
    paint(j, {r});
    // The glyph's x axis (1, 0) now goes to (0, -20) and its y axis (0, 1) to (-20, 0): with y
    // growing downwards the glyph runs up the page, its top to the left.
    EXPECT_EQ(j.trace.eval("Matrix aload pop"), "0.0 -20.0 -20.0 0.0 0.0 0.0");
}

// The xy array places glyph i at pen_i + (S u_i, -S v_i), the pen moving by S a_i.
TEST_F(DomGlyphsTest, PositionsPlaceEachGlyphAtItsPenAndOffset) {
    // Advance and offsets are in ems; the em size S turns them into page units.
    struct G {
        double advance, u, v;
    };
    // Three shapes of input: no offsets, offsets both ways on several glyphs, and one glyph with a
    // vertical offset alone.
    const std::vector<std::vector<G>> cases = {
        {{0.5, 0, 0}, {0.6, 0, 0}},
        {{0.5, 0.1, 0}, {0.6, 0, 0.2}, {0.7, -0.05, -0.1}},
        {{1, 0, 0.5}},
    };
    const double S = 20;
    for (const auto& glyphs : cases) {
        DOMGlyphDataVector list;
        for (const G& g : glyphs) {
            IDOMGlyph::Data d;
            d.advance = g.advance, d.uOffset = g.u, d.vOffset = g.v;
            list.push_back(d);
        }
        double start[2] = {0, 0};
        CKPLVector<float> xy;
        // Gives the first glyph's displacement in start and, for each glyph, the step to the next
        // position in xy. For the second case: start (2, 0), then steps (8, -4), (11, 6) and (15,
        // -2).
        ASSERT_TRUE(domLayoutGlyphPositions(list, S, start, &xy));
        ASSERT_EQ(xy.size(), glyphs.size() * 2);
        // Walks the steps as xyshow would and compares the point with the pen. In the second case
        // the glyphs land at (2, 0), (10, -4) and (21, 2), with the pen at 0, 10 and 22.
        double x = start[0], y = start[1], pen = 0;
        for (size_t i = 0; i < glyphs.size(); ++i) {
            EXPECT_NEAR(x, pen + S * glyphs[i].u, 1e-4) << i;
            EXPECT_NEAR(y, -S * glyphs[i].v, 1e-4) << i;
            x += xy[i * 2], y += xy[i * 2 + 1];
            pen += S * glyphs[i].advance;
        }
        // The last step takes the last glyph's offset back, so the walk ends on the baseline at
        // the sum of the advances: 36 in the second case.
        EXPECT_NEAR(x, pen, 1e-4);
        EXPECT_NEAR(y, 0, 1e-4);
    }
    // With no glyphs the call still succeeds, gives no steps and sets start to zero, whatever the
    // caller had in it.
    DOMGlyphDataVector none;
    double start[2] = {3, 4};
    CKPLVector<float> xy;
    EXPECT_TRUE(domLayoutGlyphPositions(none, S, start, &xy));
    EXPECT_EQ(xy.size(), 0u);
    EXPECT_EQ(start[0], 0);
}

// Plain runs are one show; offsets, placement flags and bold take xyshow or
// the style procedures; faux bold is one show in mode 2 where the PDF writer
// answers, else each glyph filled and stroked.
TEST_F(DomGlyphsTest, RunsTakeTheShowTheirPlacementsAndStylesNeed) {
    // Expected calls are in the order of the names beside the field. Bold without the PDF writer
    // reaches domfauxboldshow twice, once for each of the two glyphs, with one stroke apiece; with
    // the writer it is not called at all.
    const struct {
        const char* name;
        int32_t styles;
        bool offset;
        bool writer;  // dist_settextrendermode answers
        const char* calls;  // show xyshow domfauxshow domfauxxyshow domfauxboldshow
        const char* modes;  // 9 followed by the text render modes asked of the PDF writer
        int strokes;
    } cases[] = {
        {"plain", 0, false, false, "1 0 0 0 0", "9", 0},
        {"offset", 0, true, false, "0 1 0 0 0", "9", 0},
        {"italic", 1, false, false, "0 0 1 0 0", "9", 0},
        {"bold", 2, false, false, "0 0 0 1 2", "9", 2},
        {"bold for the PDF writer", 2, false, true, "0 0 0 1 0", "920", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
        // The procset's own shows are bound: the counts are of the adapter's calls.
        for (const char* n : {"show", "xyshow", "domfauxshow", "domfauxxyshow", "domfauxboldshow"}) count(j, n);
        // Modes are collected as decimal digits. The leading 9 keeps a mode 0 visible: modes 2 and
        // then 0 give 920.
        j.trace.run("/Modes 9 def");
        // The mode asked for lies below the three values pushed here; the roll brings it up, and
        // it is added as a new last digit. The procedure thus uses up its operand. Just having
        // this name defined is what makes the writer answer in this test.
        if (c.writer) j.trace.run("/dist_settextrendermode { userdict /Modes Modes 10 mul 4 -1 roll add put } def");
        auto r = run("AB", font(), 20, {10, 50}, c.styles);
        if (c.offset) {
            // Empty first and second fields leave glyph and advance at their defaults; the third
            // gives the first glyph a horizontal offset, which a plain show can't place.
            r->setIndices(KPLSysString(",,10"));
        }
        const std::string t = paint(j, {r});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        EXPECT_EQ(j.trace.eval("Callsshow Callsxyshow Callsdomfauxshow Callsdomfauxxyshow Callsdomfauxboldshow"),
                  c.calls) << t;
        EXPECT_EQ(j.trace.eval("Modes"), c.modes);
        int strokes = 0;
        // Counts the word in the whole trace, resuming one character after each find.
        for (size_t at = t.find("stroke"); at != std::string::npos; at = t.find("stroke", at + 1)) ++strokes;
        EXPECT_EQ(strokes, c.strokes) << t;
    }
}

// Named requests of the PDF writer: the text render mode it keeps.
void answerTextRenderModes(PageJob& j, std::string* modes) {
    // The handler keeps a pointer to the string and adds to it on each request, so the modes set
    // during a page can be read once it has been painted.
    j.onControl = [&j, modes](int code, void* block, size_t size, int* answer) {
        // Other requests are turned down with the stack and the answer untouched, as are names
        // other than the two below.
        if (code != 12 || size != sizeof(VmValue)) return false;
        VmContext* c = j.ctx();
        // The text is built from pointer and length together, so it does not rely on a terminating
        // zero.
        const VmValue name = *static_cast<VmValue*>(block);
        const std::string text(nameText(name), nameLength(name));
        if (text == "dist_currenttextrendermode") {
            // The mode in force before the run. It differs from the mode 3 of invisible text, so
            // putting it back can be told from setting it.
            vmPush(c, vmInt(7));
        } else if (text == "dist_settextrendermode") {
            *modes += std::to_string(vmIntOf(c->top[0])) + " ";
            // The operand is taken off after it has been read, as the real operator would do.
            vmPop(c, 1);
        } else {
            return false;
        }
        *answer = 10;
        return true;
    };
}

// Each row changes one thing in a run that would otherwise show, and says whether glyphs still
// reach the device.
TEST_F(DomGlyphsTest, RunsThatShowNothingPushNothing) {
    const struct {
        const char* name;
        uint32_t road;
        // In a knockout group even a fully transparent object replaces what was painted under it,
        // so such a run cannot be dropped there.
        bool knockout;
        std::function<void(IDOMGlyphs&)> change;
        bool shown;
        // Modes set through the PDF writer, in order. An empty string also proves that the run
        // asked for none.
        const char* modes;
    } cases[] = {
        {"opacity 0", DOM_PAINT_RENDER, false, [](IDOMGlyphs& g) { g.setOpacity(0); }, false, ""},
        {"opacity 0 under knockout", DOM_PAINT_RENDER, true, [](IDOMGlyphs& g) { g.setOpacity(0); }, true, ""},
        {"no fill", DOM_PAINT_RENDER, false, [](IDOMGlyphs& g) { g.setFill(nullptr); }, false, ""},
        {"singular", DOM_PAINT_RENDER, false, [](IDOMGlyphs& g) { g.setTransform({1, 2, 2, 4, 0, 0}); }, false, ""},
        {"em size 0", DOM_PAINT_RENDER, false, [](IDOMGlyphs& g) { g.setFontRenderingEmSize(0); }, false, ""},
        {"invisible", DOM_PAINT_RENDER, false, [](IDOMGlyphs& g) { g.setInvisible(true); }, false, ""},
        // The PDF keeps invisible text in mode 3 and the mode it had goes back.
        {"invisible for the PDF", DOM_PAINT_PDFOUT, false, [](IDOMGlyphs& g) { g.setInvisible(true); }, true, "3 7 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(c.road, f(), 200, 200, true);
        std::string modes;
        answerTextRenderModes(j, &modes);
        j.state()->knockoutInEffect = c.knockout;
        auto r = run("AB", font());
        // The singular row gives the matrix (1, 2, 2, 4), with determinant 1 * 4 - 2 * 2 = 0: it
        // flattens the text to a line, so nothing is shown.
        c.change(*r);
        const std::string t = paint(j, {r});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        EXPECT_EQ(!codes(t).empty(), c.shown) << t;
        EXPECT_EQ(modes, c.modes);
    }
}

// A clip is wanted where the run's box is no longer parallel to the page axes. A quarter turn
// keeps it parallel, so that case has none, like the upright one.
TEST_F(DomGlyphsTest, RotatedRunsAreClippedToTheirWidenedBounds) {
    // Cosine and sine of 30 degrees, about 0.866 and 0.5.
    const double k = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
    const struct {
        const char* name;
        CTransformMatrix<double> m;
        bool clipped;
    } cases[] = {
        {"upright", {1, 0, 0, 1, 0, 0}, false},
        {"30 degrees", {k, s30, -s30, k, 0, 0}, true},
        {"90 degrees", {0, 1, -1, 0, 100, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
        // The quarter-turn case moves the text by 100 in x: its origin (10, 50) goes to (100 - 50,
        // 10) = (50, 10), which is still on the page.
        const std::string t = paint(j, {run("AB", font(), 20, {10, 50}, 0, c.m)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        EXPECT_EQ(t.find("clip") != std::string::npos, c.clipped) << t;
        EXPECT_FALSE(codes(t).empty());
    }
}

// The skew is a fixed share of the em size, 0.342, so the slant is the same at both sizes.
TEST_F(DomGlyphsTest, FauxItalicSkewsTheFontWhateverTheSize) {
    for (const double em : {20.0, 8.0}) {
        PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
        // Stores the matrix after the real procedure has skewed the font, so it is the skewed one
        // that is read.
        j.trace.run("/origitalic /domsetfauxitalic load def "
                    "/domsetfauxitalic { origitalic userdict /Matrix currentfont /FontMatrix get put } def");
        paint(j, {run("AB", font(), em, {10, 50}, 1)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        const std::string e = std::to_string(int(em));
        // Entries are compared in thousandths to keep clear of rounding in the printed reals. Size
        // 20 gives 20000 0 6840 -20000 0 0 and size 8 gives 8000 0 2736 -8000 0 0.
        EXPECT_EQ(j.trace.eval("Matrix { 1000 mul round cvi } forall"),
                  e + "000 0 " + std::to_string(int(std::lround(342 * em))) + " -" + e + "000 0 0");
    }
}

// Glyph names the font does not have take the CID road: on the render road one
// Identity CID font serves both writing directions; the codes are glyph indices.
TEST_F(DomGlyphsTest, FontsWithoutGlyphNamesAreIdentityCidFonts) {
    PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
    count(j, "domdefinecidfont");
    auto fnt = namelessFont();
    const std::string t = paint(j, {run("AB", fnt)});
    EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
    // Glyph indices of A and B in this font; the road through glyph names would show 65 and 66.
    EXPECT_EQ(codes(t), "showglyphs code=36\nshowglyphs code=37\n") << t;
    // Element 1 of the map entry is here an array of two fonts, horizontal and vertical. Comparing
    // them with eq shows that they are the same font, defined once.
    EXPECT_EQ(j.trace.eval("Callsdomdefinecidfont userdict /FontPtrMap get { exch pop 1 get aload pop eq } forall"),
              "1 true");
    // Goes down from the entry to the horizontal font and to the first CID font in it.
    EXPECT_EQ(j.trace.eval("userdict /FontPtrMap get { exch pop 1 get 0 get /FDepVector get 0 get /CIDSystemInfo get "
                           "/Ordering get } forall"),
              "(Identity)");
    // Sideways CID text takes the vertical font, here the same font turned.
    j.trace.run("/origsetfont /domsetfont load def "
                "/domsetfont { origsetfont userdict /Matrix currentfont /FontMatrix get put } def");
    auto r = run("A", fnt);
    r->setIsSideways(1);
    paint(j, {r});
    // The matrix is the one a simple font gets for a sideways run.
    EXPECT_EQ(j.trace.eval("Matrix aload pop"), "0.0 -20.0 -20.0 0.0 0.0 0.0");
}

// XUIDs: none on the render road; on the output roads [T O key high, low,
// generation, discard passes high, low, CID info high, low].
TEST_F(DomGlyphsTest, OutputRoadsGiveFontsAnXuidOfTheirKeyAndDiscardPasses) {
    // Run without and with discard passes, to see that the count reaches the XUID.
    for (const uint64_t passes : {uint64_t(0), uint64_t(3)}) {
        PageJob j(DOM_PAINT_PSOUT, f(), 200, 200, true);
        j.state()->discardPasses = passes;
        auto fnt = font();
        paint(j, {run("AB", fnt)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        uint64_t key = 0;
        // The key is asked of the same function for the same font and face, so the test does not
        // fix its value, which depends on the font.
        ASSERT_EQ(domFontKey(fnt.get(), 0, &key), 0);
        // Signed 32-bit halves; values past 30 bits print boxed ("#").
        auto v = [](uint32_t x) {
            // Values of 2^30 or more, or below -2^30, are followed by "#" in this interpreter's
            // output: 0x74756c6e prints as 1953852526#.
            const int32_t i = int32_t(x);
            return std::to_string(i) + (i >= (1 << 30) || i < -(1 << 30) ? "# " : " ");
        };
        // The "0 0" after the key is the generation and the high half of the discard passes; the
        // low half follows, then two zeros, as this font has no CID info. That makes nine numbers.
        const std::string want = v(0x74756c6e) + v(0x6f72766f) + v(uint32_t(key >> 32)) + v(uint32_t(key)) + "0 0 " +
                                 std::to_string(passes) + " 0 0";
        EXPECT_EQ(j.trace.eval("userdict /FontPtrMap get { exch pop 1 get /XUID get aload pop } forall"), want);
    }
}

// The outcome depends on the kind of output and on the job's permission: an aborted page, a font
// marked as restricted and not embedded, or a font with no such marks.
TEST_F(DomGlyphsTest, RestrictedFontsAbortPdfxAndStayUnembeddedOnOtherPdfOutput) {
    const struct {
        const char* name;
        uint32_t road;
        uint8_t allow;
        const char* error;
        // What the two keys print; /- stands for a key that the font does not have. Empty for the
        // row that aborts, where no font is looked at.
        const char* keys;  // RestrictedFont Embedded of the font
    } cases[] = {
        {"PDF/X", DOM_PAINT_PDFOUT | DOM_PAINT_PDFX, 0, "typecheck", ""},
        {"other PDF output", DOM_PAINT_PDFOUT, 0, "", "true false"},
        {"allowed", DOM_PAINT_PDFOUT, 1, "", "false /-"},
        {"render road", DOM_PAINT_RENDER, 1, "", "false /-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(c.road, f(), 200, 200, true);
        j.state()->allowRestrictedFonts = c.allow;
        // Bytes 8 and 9 of the OS/2 table hold the embedding permissions; the value 2 is the
        // restricted licence.
        paint(j, {run("AB", patched("OS/2", 8, std::string("\0\2", 2)))});
        EXPECT_EQ(paintError, c.error);
        // A row with an error ends here: the page stopped at the font, so its keys are not looked
        // up.
        if (*c.error) {
            EXPECT_NE(j.trace.job().messages.find("%%[ Restricted font encountered - Aborting ]%%"), std::string::npos);
            continue;
        }
        EXPECT_EQ(j.trace.eval("userdict /FontPtrMap get { exch pop 1 get dup /RestrictedFont get exch "
                               "/Embedded .knownget not { /- } if } forall"),
                  c.keys);
    }
}

TEST_F(DomGlyphsTest, CharPathGroupsStrokeOrClipWithTheOutlines) {
    // Builds a char-path group of the given kind around one run. Kind 0 strokes the outlines with
    // the attributes of the stroke node, kind 1 clips the content to them, and kind 2 is expected
    // to paint nothing.
    auto group = [&](int32_t kind, const shared_ptr<IDOMNode>& stroke, const shared_ptr<IDOMNode>& content) {
        IDOMCharPathGroup::Data d;
        d.charPathType = kind;
        d.strokePaths = stroke;
        d.clippedContent = content;
        auto g = createInstance<IDOMCharPathGroup>(f(), &d);
        auto r = run("AB", font());
        // Marks the run as an outline source: it adds to the path and shows no glyphs by itself.
        r->setTextPath(true);
        g->appendChild(r);
        return g;
    };
    // The unit square is a mere carrier; it is the node's width, caps, join, miter limit, brush
    // and flags that matter for the text.
    auto strokeNode = [&](double miter, int32_t start, int32_t end) {
        return IDOMPathNode::createStroked(f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}),
                                           black(), {}, nullptr, 2, miter, eDOMLineJoinMiter, start, end,
                                           eDOMLineCapFlat, 0, 0, DOMDashArray(), false, 1.0f, kDOMBlendModeNormal, 0);
    };
    {
        SCOPED_TRACE("differing caps, a low miter limit");
        PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
        // The message about the caps goes to stderr, so the capture has to start before the page
        // is painted and be taken back before the checks.
        testing::internal::CaptureStderr();
        const std::string t = paint(j, {group(0, strokeNode(0.5, eDOMLineCapRound, eDOMLineCapFlat), nullptr)});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        EXPECT_NE(err.find("Can't handle start and end line caps being different!"), std::string::npos);
        // The first 32 characters stop in the middle of "miter", so this checks width, cap and
        // join. Cap 1 is the round one of the start; the flat end cap is given up.
        EXPECT_EQ(linesWith(t, {"stroke"}).substr(0, 32), "stroke width=2 cap=1 join=0 mite") << t;
        // The node's miter limit of 0.5 is raised to 1, the smallest value PostScript allows.
        EXPECT_NE(t.find("miter=1 "), std::string::npos) << t;
        EXPECT_EQ(codes(t), "");  // the runs only add their outlines
    }
    for (const bool adjust : {false, true}) {
        SCOPED_TRACE(adjust ? "the stroke node's stroke adjustment on" : "the stroke node's stroke adjustment off");
        PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
        auto stroke = strokeNode(10, 0, 0);
        stroke->setStrokeAdjust(adjust);
        // Set to the opposite of the stroke adjustment, so the test would fail if the two flags
        // were mixed up.
        stroke->setSnapsToDevicePixels(!adjust);
        const std::string t = paint(j, {group(0, stroke, nullptr)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        const std::string line = linesWith(t, {"stroke"});
        EXPECT_NE(line.find(adjust ? "adjust=1" : "adjust=0"), std::string::npos) << t;
    }
    {
        SCOPED_TRACE("a clip");
        PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
        auto content = IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 100, 100}, true, {}),
                                                  black(), {}, nullptr, 1, kDOMBlendModeNormal, 0);
        const std::string t = paint(j, {group(1, nullptr, content)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        // First places of both words in the trace: the outlines must become the clip before the
        // content is filled, or the fill would not be cut to them.
        const size_t clip = t.find("clip"), fill = t.find("fill");
        EXPECT_NE(clip, std::string::npos) << t;
        EXPECT_NE(fill, std::string::npos) << t;
        EXPECT_LT(clip, fill);
        EXPECT_EQ(linesWith(t, {"stroke"}), "");
    }
    {
        // The render road's page check refuses the kind before it gets here.
        SCOPED_TRACE("kind 2");
        PageJob j(DOM_PAINT_PSOUT, f(), 200, 200, true);
        const std::string t = paint(j, {group(2, strokeNode(10, 0, 0), nullptr)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        // Neither strokes nor fills, clips or masks, and yet no error: the group is passed over in
        // silence.
        EXPECT_EQ(linesWith(t, {"stroke", "fill", "clip", "glyphmasks", "setpath"}), "") << t;
    }
}

// A tiling-pattern stroke brush takes the path node's transform into its
// pattern matrix: scaled by 2, the matrix given for the pattern doubles.
TEST_F(DomGlyphsTest, ACharPathStrokeBrushTakesThePathNodesScale) {
    // Called here alone, in the one test that paints through a tiling pattern.
    formsRegister();
    // Paints a group whose stroke node has the given transform and returns the six entries of the
    // pattern matrix, in hundredths and rounded.
    auto patternMatrix = [&](const CTransformMatrix<double>& m) {
        auto cell = IDOMGroup::create(f(), {}, nullptr);
        cell->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 2, 2}, true, {}),
                                                     black(), {}, nullptr, 1, kDOMBlendModeNormal, 0));
        // The cell is marked complete, with its children, before the brush is made from it.
        cell->setCompletedRecursive();
        auto brush = IDOMTilingPatternBrush::create(f(), cell, {0, 0, 4, 4}, 1, nullptr, 5, 5, 1, {});
        auto stroke = IDOMPathNode::createStroked(f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}),
                                                  brush, {}, nullptr, 2, 10, eDOMLineJoinMiter, eDOMLineCapFlat,
                                                  eDOMLineCapFlat, eDOMLineCapFlat, 0, 0, DOMDashArray(), false, 1.0f,
                                                  kDOMBlendModeNormal, 0);
        stroke->setTransform(m);
        IDOMCharPathGroup::Data d;
        d.charPathType = 0;
        d.strokePaths = stroke;
        auto g = createInstance<IDOMCharPathGroup>(f(), &d);
        auto r = run("AB", font());
        r->setTextPath(true);
        g->appendChild(r);
        PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
        // With userdict, the name and the mark on the stack, 17 index reaches the operand with
        // fourteen others above it. Each copy pushed shifts the count by one, so the same index
        // picks up the next operand: six matrix entries in a row. The operands themselves stay for
        // the real procedure.
        j.trace.run("/origtiling /setDOMColoredTilingPatternBrush load def /setDOMColoredTilingPatternBrush "
                    "{ userdict /PM [ 17 index 17 index 17 index 17 index 17 index 17 index ] put origtiling } def");
        const std::string t = paint(j, {g});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        EXPECT_NE(linesWith(t, {"stroke"}), "") << t;
        return j.trace.eval("PM { 100 mul round cvi } forall");
    };
    const std::string plain = patternMatrix({});
    const std::string scaled = patternMatrix({2, 0, 0, 2, 0, 0});
    int p[6] = {}, q[6] = {};
    // Both texts must give six numbers; otherwise the arrays would keep zeros and the comparison
    // below would mean nothing.
    ASSERT_EQ(std::sscanf(plain.c_str(), "%d %d %d %d %d %d", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]), 6) << plain;
    ASSERT_EQ(std::sscanf(scaled.c_str(), "%d %d %d %d %d %d", &q[0], &q[1], &q[2], &q[3], &q[4], &q[5]), 6) << scaled;
    // An all-zero matrix would also count as doubled, so the first entry has to be something else.
    EXPECT_NE(p[0], 0);
    // The four scale and skew entries double. The two offsets are left out of the comparison.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i], 2 * p[i]) << plain << " / " << scaled;
}

// --- The standard codes ---------------------------------------------------------------------

std::string readText(const std::string& path) {
    // A file that can't be opened is reported, and the function goes on to return an empty text.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The 256 names of "/name [ ... ]" in PostScript text.
std::vector<std::string> psArray(const std::string& text, const std::string& name) {
    // Finds the array with or without a space before the bracket.
    std::vector<std::string> names;
    size_t at = text.find("/" + name + " [");
    if (at == std::string::npos) at = text.find("/" + name + "[");
    EXPECT_NE(at, std::string::npos) << name;
    // The check above does not end the function, so a missing array must return here, before its
    // position is used.
    if (at == std::string::npos) return names;
    const size_t end = text.find(']', at);
    std::istringstream in(text.substr(text.find('[', at) + 1, end - text.find('[', at) - 1));
    for (std::string line; std::getline(in, line);) {
        // Cuts PostScript comments off first, so that a name mentioned in one is not counted. A
        // line without a comment stays whole.
        line = line.substr(0, line.find('%'));
        std::istringstream words(line);
        // Words are split at white space, so the names must be set apart by it; two names run
        // together would count as one and show up in the check for 256.
        for (std::string w; words >> w;)
            if (w[0] == '/') names.push_back(w.substr(1));
    }
    EXPECT_EQ(names.size(), 256u) << name;
    return names;
}

// The built-in encoding of a face from its metrics file ("C code ; ... N name ;").
std::vector<std::string> afmEncoding(const std::string& path) {
    // Codes the metrics file does not mention stay /.notdef and are passed over later.
    std::vector<std::string> names(256, ".notdef");
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) {
        int code = -1;
        char name[64];
        // The width is read and skipped, so two values make a match. Glyphs without a code carry
        // -1 and are left out; 63 characters and the terminator fill the name's buffer. A line "C
        // 97 ; WX ... ; N alpha ;" puts alpha at 97.
        if (std::sscanf(line.c_str(), "C %d ; WX %*s ; N %63s", &code, name) == 2 && code >= 0 && code < 256)
            names[size_t(code)] = name;
    }
    return names;
}

// glyphencoding.ps holds each name's code in the first of the common
// encodings that has it (the lowest code there), in their order.
TEST(DomGlyphEncoding, TheFileGivesEachNameItsFirstStandardCode) {
    const std::string lib = ORVO_LIBDIR;
    const std::string res = readText(lib + "/resources.ps");
    const std::string urw = "/usr/share/fonts/type1/urw-base35/";
    // The order decides: a name in several tables keeps the code of the first one listed.
    const std::vector<std::vector<std::string>> tables = {
        psArray(readText(lib + "/resource/Encoding/WinAnsiEncoding"), "WinAnsiEncoding"),
        psArray(res, "StandardEncoding"),
        psArray(res, "ISOLatin1Encoding"),
        psArray(readText(lib + "/resource/Encoding/MacRomanEncoding"), "MacRomanEncoding"),
        afmEncoding(urw + "StandardSymbolsPS.afm"),
        afmEncoding(urw + "D050000L.afm"),
        psArray(readText(lib + "/resource/Encoding/MacExpertEncoding"), "MacExpertEncoding"),
    };
    std::map<std::string, int> want;
    // emplace leaves an existing name alone, which gives both rules: the earlier table wins, and
    // within a table the lower code. AE, for one, keeps 198 from WinAnsiEncoding, though
    // StandardEncoding has it at 225.
    for (const auto& t : tables)
        for (size_t c = 0; c < t.size(); ++c)
            if (t[c] != ".notdef") want.emplace(t[c], int(c));
    std::map<std::string, int> have;
    std::istringstream in(readText(lib + "/glyphencoding.ps"));
    for (std::string line; std::getline(in, line);) {
        // Skips blank lines, comments, and the line that opens the dictionary, which starts with a
        // slash like the entries do.
        if (line.empty() || line[0] != '/' || line.rfind("/OrvoGlyphEncoding", 0) == 0) continue;
        std::istringstream words(line);
        // Names and codes are read in pairs, any number to a line.
        for (std::string name, code; words >> name >> code;) have[name.substr(1)] = std::stoi(code);
    }
    // Compares whole maps, so a name too many fails as surely as a missing one.
    EXPECT_EQ(have, want);
    const std::map<std::string, int> samples = {{"A", 65}, {"AE", 198}, {"Euro", 128}, {"quoteright", 146},
                                                {"fi", 174}, {"registered", 174}, {"dotlessi", 245}, {"minus", 45},
                                                {"alpha", 97}, {"a1", 33}, {"Aacutesmall", 135}};
    // The operator adds a missing name with code 0, so this loop has to come after the comparison
    // of the maps.
    for (const auto& [name, code] : samples) EXPECT_EQ(have[name], code) << name;
}

// --- Unicode for the PDF output ----------------------------------------------------------------

TEST_F(DomGlyphsTest, ClustersBecomeUtf16BigEndianStrings) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    const struct {
        // One unit, a surrogate pair and two characters. For U+1F600 the rest above 0x10000 is
        // 0xF600: its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
        U32String cluster;
        const char* bytes;
    } cases[] = {
        {U"\u00e9", "00e9"},
        {U"\U0001F600", "d83dde00"},
        {U"fi", "00660069"},
    };
    for (const auto& c : cases) {
        const VmValue v = domMakeUnicodeString(j.ctx(), c.cluster);
        ASSERT_TRUE(vmIsType(v, VT_STRING));
        std::string hex;
        // Goes by the string's length, since the bytes include zeros.
        for (int32_t i = 0; i < vmStr(v)->h.length; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", vmStr(v)->chars[i]);
            hex += b;
        }
        EXPECT_EQ(hex, c.bytes);
        objRelease(j.ctx(), v);
    }
    // One past the last code point, 0x10FFFF: there is no UTF-16 for it, and the answer is null,
    // not a string.
    EXPECT_EQ(domMakeUnicodeString(j.ctx(), U32String(1, char32_t(0x110000))), VM_NULL);
}

TEST_F(DomGlyphsTest, GlyphNames2UnicodeKeepsTheFirstClusterAndBlocksWhereUnicodeIsRequired) {
    // Unicode that is missing matters on the PDF road where the job requires it. An empty cluster
    // and U+FFFD both count as missing, unless the name tells the character itself, as uni0041
    // does.
    const struct {
        const char* name;
        uint32_t road;
        bool required;
        std::vector<std::pair<const char*, U32String>> glyphs;
        bool ok;
        // Used as a yes or no: a non-empty value expects exactly one entry, that of eacute.
        const char* recorded;  // the names recorded, in order of the list given
        bool blocked;
    } cases[] = {
        {"first cluster wins", DOM_PAINT_PDFOUT, false, {{"eacute", U"\u00e9"}, {"eacute", U"e"}}, true, "eacute", false},
        {"no cluster, not required", DOM_PAINT_PDFOUT, false, {{"g123", U""}}, true, "", false},
        {"no cluster, the name maps", DOM_PAINT_PDFOUT, true, {{"uni0041", U""}}, true, "", false},
        {"no cluster, required", DOM_PAINT_PDFOUT, true, {{"g123", U"\ufffd"}}, false, "", true},
        {"the render road", DOM_PAINT_RENDER, true, {{"g123", U""}}, true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(c.road, f());
        j.state()->unicodeRequired = c.required;
        // A font with an empty dictionary to be filled, and no more of a font than the function
        // needs here.
        j.trace.run("/TheFont << /FontType 42 /FontInfo << /GlyphNames2Unicode 4 dict >> >> def");
        VmContext* ctx = j.ctx();
        DOMGlyphDataVector list;
        for (const auto& [n, u] : c.glyphs) {
            IDOMGlyph::Data d = named(n);
            d.unicode = u;
            list.push_back(d);
        }
        const VmValue font = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "TheFont"));
        EXPECT_EQ(updateGlyphNames2Unicode(ctx, font, list), c.ok);
        const bool recorded = *c.recorded != 0;
        EXPECT_EQ(j.trace.eval("TheFont /FontInfo get /GlyphNames2Unicode get length"), recorded ? "1" : "0");
        if (recorded) {
            // The bytes 00 E9 in octal. The second cluster given for the name, "e", would have
            // read differently.
            EXPECT_EQ(j.trace.eval("TheFont /FontInfo get /GlyphNames2Unicode get /eacute get"), "(\\000\\351)");
        }
        // The message pointer is null when nothing was blocked, and a string must not be made from
        // a null pointer.
        const std::string message = j.record.conformanceMessage ? j.record.conformanceMessage : "";
        EXPECT_EQ(message.find("Unable to generate Unicode information") != std::string::npos, c.blocked) << message;
    }
}

// --- CID system information ------------------------------------------------------------------

TEST(DomCidSystemInfo, UnencodedRangesStopAtEveryMultipleOf256) {
    std::vector<uint8_t> encoded(600, 0);
    encoded[5] = 1;
    // Pairs of first and last index, both included. Index 5 splits the first stretch, and 255/256
    // and 511/512 split the rest, so a range stays within one high byte.
    EXPECT_EQ(domCreateUnencodedRanges(encoded), (std::vector<int32_t>{0, 4, 6, 255, 256, 511, 512, 599}));
    // With everything encoded the list is empty; an empty input is an error instead.
    std::vector<uint8_t> all(300, 1);
    EXPECT_TRUE(domCreateUnencodedRanges(all).empty());
    EXPECT_THROW(domCreateUnencodedRanges({}), IKPLError);
}

// A GSUB table of single substitutions: a script without default language
// system (passed over), then one whose "vert" turns 10 into 20 and 30 into
// 40 (two subtables) and whose "hwid" turns 10 into 30.
void fillAlternates(Font::TTGSUBTable& gsub) {
    using T = Font::TTGSUBTable;
    // Packs four characters into a number, the first one in the highest byte, as OpenType stores
    // tags.
    auto tag = [](const char* t) {
        return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
               uint8_t(t[3]);
    };
    // Has just a language of its own, which points to feature 2. An alternate of 99 in a result
    // therefore means that this script was used.
    T::CScript hidden;
    hidden.tag = tag("kana");
    hidden.records.push_back({tag("JAN "), T::CLangSys{0xFFFF, {2}}});
    T::CScript han;
    han.tag = tag("hani");
    han.hasDefault = true;
    han.defaultLangSys.featureIndices = {0, 1};
    gsub.scripts = {hidden, han};
    // Features name lookups by index: 0 is the vertical lookup, 1 the half-width one, and 2 a
    // second "vert" whose lookup gives 99.
    gsub.features = {{tag("vert"), {0}}, {tag("hwid"), {1}}, {tag("vert"), {2}}};
    T::CLookupTable vert, hwid, other;
    vert.lookupType = hwid.lookupType = other.lookupType = 1;
    // Glyph 10 is in both subtables, as 20 and as 21, and must become 20.
    vert.subtables = {{{10, 20}}, {{30, 40}, {10, 21}}};  // the first subtable holding the glyph wins
    hwid.subtables = {{{10, 30}}};
    other.subtables = {{{10, 99}, {11, 99}}};
    gsub.lookups = {vert, hwid, other};
}

// The lookups run in turn, each on the result of the one before, and a single miss undoes the
// whole.
TEST(DomCidSystemInfo, LookupsSubstituteOnlyWhenEveryOneHoldsTheGlyph) {
    Font::TTGSUBTable gsub;
    fillAlternates(gsub);
    Font::TTGSUBTable::CLookupTable multiple, empty;
    multiple.lookupType = 2;
    // Holds glyph 10 but is not of the single-substitution type, so it counts as a miss.
    multiple.subtables = {{{10, 50}}};
    empty.lookupType = 1;
    gsub.lookups.push_back(multiple);  // 3
    gsub.lookups.push_back(empty);     // 4
    const struct {
        std::vector<uint16_t> lookups;
        uint16_t glyph;
        bool found;
        uint16_t result;
    } cases[] = {
        {{0}, 10, true, 20},    {{0}, 30, true, 40},    {{1, 0}, 10, true, 40}, {{0, 1}, 10, false, 10},
        {{0}, 11, false, 11},   {{}, 10, false, 10},    {{7}, 10, false, 10},   {{3}, 10, false, 10},
        {{4}, 10, false, 10},
    };
    // Lookups 1 and 0 turn 10 into 30 and then into 40. In the other order 10 becomes 20, which
    // lookup 1 does not hold: the answer is false and the glyph is 10 again. An empty list and an
    // index past the lookups are misses too.
    for (const auto& c : cases) {
        uint16_t g = c.glyph;
        EXPECT_EQ(domApplyLookups(gsub, c.lookups, &g), c.found) << c.lookups.size() << " lookups, glyph " << c.glyph;
        EXPECT_EQ(g, c.result);
    }
}

TEST(DomCidSystemInfo, AlternatesComeFromScriptsWithADefaultLanguageSystem) {
    Font::TTGSUBTable gsub;
    fillAlternates(gsub);
    // The three flags ask for the vertical, the half-width and the half-width vertical form, in
    // that order.
    DomAlternates a = domFindAlternateGlyphs(gsub, 10, true, true, true);
    EXPECT_TRUE(a.hasVertical && a.hasHalfWidth && a.hasHalfWidthVertical);
    EXPECT_EQ(a.vertical, 20);  // not 99 from the script passed over
    EXPECT_EQ(a.halfWidth, 30);
    EXPECT_EQ(a.halfWidthVertical, 40);  // half width, then vertical
    // Only what is wanted is looked for.
    a = domFindAlternateGlyphs(gsub, 10, false, true, false);
    EXPECT_TRUE(!a.hasVertical && a.hasHalfWidth && !a.hasHalfWidthVertical);
    // Glyph 11 occurs in the lookup of the passed-over script alone, so it has no alternates.
    a = domFindAlternateGlyphs(gsub, 11, true, true, true);
    EXPECT_TRUE(!a.hasVertical && !a.hasHalfWidth && !a.hasHalfWidthVertical);

    // A feature index past the features ends that script's search; the next
    // script still gives the alternate.
    Font::TTGSUBTable broken;
    fillAlternates(broken);
    // A copy, taken before the insertion below shifts the scripts.
    Font::TTGSUBTable::CScript bad = broken.scripts[1];
    // Three features exist, so 9 is past the end. Feature 0 after it would give 20 and must not be
    // reached.
    bad.defaultLangSys.featureIndices = {9, 0};
    broken.scripts.insert(broken.scripts.begin(), bad);
    // The last script now leads to feature 2, so 99 is the proof that the search went on there,
    // and 20 would mean that it had stepped over the bad index.
    broken.scripts.back().defaultLangSys.featureIndices = {2};
    a = domFindAlternateGlyphs(broken, 10, true, false, false);
    EXPECT_TRUE(a.hasVertical);
    EXPECT_EQ(a.vertical, 99);
}

// The CIDs of the four CMaps: the horizontal one for the font's glyph, the
// others for its alternates; a CID keeps the first glyph given it.
TEST(UnicodeCIDMap, ACountedObjectOfRangeListsByKey) {
    static_assert(std::is_base_of_v<KPL::IRCObject, TulnOrvo::CUnicodeCIDMap>);
    KPL::shared_ptr<TulnOrvo::CUnicodeCIDMap> map = TulnOrvo::CUnicodeCIDMap::create();
    ASSERT_TRUE(map);
    // The handle holds the one reference the object is made with and adds none.
    EXPECT_EQ(map->getRefCount(), 1);
    // Made-up keys will do, as the map needs no interpreter to compare them.
    const VmValue key = VmValue(0x1234), other = VmValue(0x5678);
    EXPECT_FALSE(map->hasMap(key));
    map->reserve(key, 4);  // makes the list
    EXPECT_TRUE(map->hasMap(key));
    map->addRange(key, 0x41, 0x5A, 100);
    map->addRange(key, 0x50, 0x60, 900);  // the earlier range wins where they overlap
    map->addRange(other, 0xFFFF, 0xFFFF, -1);
    int32_t cid = 0;
    // 0x51 is 16 past 0x41, giving 100 + 16 = 116; the later range would give 901. 0x5F lies in
    // the later range alone: 900 + 15 = 915.
    EXPECT_TRUE(map->findCIDForUnicode(key, 0x51, &cid));
    EXPECT_EQ(cid, 116);
    EXPECT_TRUE(map->findCIDForUnicode(key, 0x5F, &cid));
    EXPECT_EQ(cid, 915);
    // The code is compared in full: cut to 16 bits it would be 0x41 and be found.
    EXPECT_FALSE(map->findCIDForUnicode(key, 0x10041, &cid));
    // A stored CID of -1 is still a find, so callers must go by the returned flag and not by the
    // number.
    EXPECT_TRUE(map->findCIDForUnicode(other, 0xFFFF, &cid));
    EXPECT_EQ(cid, -1);
    map->clear(key);  // the key keeps an empty list
    EXPECT_TRUE(map->hasMap(key));
    EXPECT_FALSE(map->findCIDForUnicode(key, 0x51, &cid));
    EXPECT_FALSE(map->findCIDForUnicode(VmValue(0), 0x51, &cid));
}

TEST_F(DomGlyphsTest, TheOtherCMapsGiveTheirCidsToTheGlyphsAlternates) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    VmContext* c = j.ctx();
    VmValue names[4];
    const char* text[4] = {"UniJIS-UCS2-H", "UniJIS-UCS2-V", "UniJIS-UCS2-HW-H", "UniJIS-UCS2-HW-V"};
    KPL::shared_ptr<TulnOrvo::CUnicodeCIDMap> made = TulnOrvo::CUnicodeCIDMap::create();
    TulnOrvo::CUnicodeCIDMap& registry = *made;
    for (int i = 0; i < 4; ++i) {
        names[i] = nameFromCString(c, text[i]);
        // A and B get CIDs 34 and 35 in the first map, 134 and 135 in the second, 234 and 235 in
        // the third, 334 and 335 in the fourth.
        registry.addRange(names[i], 0x41, 0x42, 34 + 100 * i);  // A and B
    }
    Font::TTGSUBTable gsub;
    fillAlternates(gsub);
    // A is glyph 10 (alternates 20, 30, 40), B glyph 11 (none); a code of a
    // glyph past the font's 45 is left out.
    const DOMCharacterMap codes = {{0x41, 10}, {0x42, 11}, {0x43, 45}};
    std::vector<uint16_t> table = domBuildCIDToGlyphTable(registry, names, codes, 45, &gsub);
    // The table is indexed by CID and ends at the highest one given, 334. B has no alternates, so
    // its CIDs 135, 235 and 335 get no glyph.
    ASSERT_EQ(table.size(), 335u);
    std::vector<std::pair<size_t, uint16_t>> given;
    // Glyph 0 stands for a CID without a glyph and is skipped.
    for (size_t cid = 0; cid < table.size(); ++cid)
        if (table[cid]) given.emplace_back(cid, table[cid]);
    EXPECT_EQ(given, (std::vector<std::pair<size_t, uint16_t>>{{34, 10}, {35, 11}, {134, 20}, {234, 30}, {334, 40}}));

    // Without the table, or without the other maps, only the horizontal CIDs.
    table = domBuildCIDToGlyphTable(registry, names, codes, 45, nullptr);
    EXPECT_EQ(table.size(), 36u);
    // Null and a name without a map are treated alike: that writing form is left out.
    const VmValue onlyHorizontal[4] = {names[0], VM_NULL, nameFromCString(c, "Absent"), VM_NULL};
    EXPECT_EQ(domBuildCIDToGlyphTable(registry, onlyHorizontal, codes, 45, &gsub).size(), 36u);
    // An alternate past the font's glyphs is left out.
    table = domBuildCIDToGlyphTable(registry, names, codes, 35, &gsub);
    // With 35 glyphs the alternate 40 is out of range, and the table ends at CID 234; 20 and 30
    // still fit.
    EXPECT_EQ(table.size(), 235u);
    EXPECT_EQ(table[134], 20);
    EXPECT_EQ(table[234], 30);
    // No horizontal map: no table.
    const VmValue noHorizontal[4] = {nameFromCString(c, "Absent"), names[1], names[2], names[3]};
    EXPECT_TRUE(domBuildCIDToGlyphTable(registry, noHorizontal, codes, 45, &gsub).empty());
}

TEST_F(DomGlyphsTest, UnicodeCMapsLoadIntoTheRegistryOncePerJob) {
    PageJob j(DOM_PAINT_PDFOUT, f(), 200, 200, true);
    // The operator has to exist before the preload code below, which calls on it, is run.
    ASSERT_TRUE(registerUnicodeCIDMapsOperator(j.ctx()));
    j.trace.run(kPreloadUnicodeCIDMaps);
    EXPECT_EQ(j.error(), "");
    EXPECT_EQ(j.trace.job().messages, "");
    // The job's state holds the registry as an untyped pointer; the test just borrows it.
    auto* registry = static_cast<TulnOrvo::CUnicodeCIDMap*>(j.state()->unicodeCIDMap);
    ASSERT_TRUE(registry);
    VmContext* c = j.ctx();
    for (const char* n : {"UniJIS-UCS2-H", "UniCNS-UCS2-H", "UniGB-UCS2-H", "UniKS-UCS2-H"})
        EXPECT_TRUE(registry->hasMap(nameFromCString(c, n))) << n;
    int32_t cid = 0;
    // Hiragana a is CID 843 of Japan1; A is CID 34.
    EXPECT_TRUE(registry->findCIDForUnicode(nameFromCString(c, "UniJIS-UCS2-H"), 0x3042, &cid));
    EXPECT_EQ(cid, 843);
    EXPECT_TRUE(registry->findCIDForUnicode(nameFromCString(c, "UniJIS-UCS2-H"), 0x41, &cid));
    EXPECT_EQ(cid, 34);
    // The CMaps stay on disk: the loader's files defined no resource instance.
    EXPECT_EQ(j.trace.eval("/UniJIS-UCS2-H /CMap resourcestatus { pop } { -1 } ifelse"), "2");
    // A missing CMap leaves no map and no error; the CMap files defined no resource.
    EXPECT_EQ(j.trace.eval("[ /NoSuchCMap ] OrvoEnsureUnicodeCIDMapsLoaded count"), "0");
    EXPECT_FALSE(registry->hasMap(nameFromCString(c, "NoSuchCMap")));
    EXPECT_FALSE(registry->findCIDForUnicode(nameFromCString(c, "NoSuchCMap"), 0x41, &cid));
}

// The CMap loader's cidrange sections: triples of two 2-byte codes and a CID,
// also when the section's mark is the bottom of the operand stack.
TEST_F(DomGlyphsTest, CidRangeSectionsTakeTriplesOfTwoByteCodesAndACid) {
    PageJob j(DOM_PAINT_PDFOUT, f(), 200, 200, true);
    ASSERT_TRUE(registerUnicodeCIDMapsOperator(j.ctx()));
    j.trace.run(kPreloadUnicodeCIDMaps);
    ASSERT_EQ(j.error(), "");
    VmContext* c = j.ctx();
    auto* registry = static_cast<TulnOrvo::CUnicodeCIDMap*>(j.state()->unicodeCIDMap);
    ASSERT_TRUE(registry);
    // Each row is run inside the loader's own dictionary, and error is the name of the PostScript
    // error expected, or "none".
    const struct {
        const char* name;
        const char* code;
        const char* error;
    } cases[] = {
        {"a triple", "1 begincidrange <0041> <0042> 500 endcidrange", "none"},
        {"an odd section", "1 begincidrange <0041> <0042> endcidrange", "rangecheck"},
        {"a one-byte code", "1 begincidrange <41> <0042> 500 endcidrange", "rangecheck"},
        {"a name for the CID", "1 begincidrange <0041> <0042> /x endcidrange", "typecheck"},
        {"no mark", "endcidrange", "unmatchedmark"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The row's own title serves as the map's key, so ranges recorded by one row can't be
        // found under the next.
        const VmValue name = nameFromCString(c, k.name);
        // The section has no operand for its CMap; the ranges go to the map named here.
        j.state()->currentCMapName = name;
        // The last row needs an empty stack, so that there is truly no mark to be found.
        j.trace.job().clearStack();
        // The dictionary is taken off after stopped, whether the section failed or not. A failed
        // section leaves operands behind, so the result is parked in userdict while the stack is
        // cleared.
        EXPECT_EQ(j.trace.eval(std::string("globaldict /OrvoCIDProcSetProcs get begin { ") + k.code +
                               " } stopped end { $error /errorname get } { /none } ifelse 20 string cvs "
                               "userdict /Result 3 -1 roll put clear Result"),
                  std::string("(") + k.error + ")");
        int32_t cid = 0;
        // Failed rows must record nothing. In the good one 0x42 is the second code of the range,
        // so its CID is 500 + 1.
        EXPECT_EQ(registry->findCIDForUnicode(name, 0x42, &cid), std::strcmp(k.error, "none") == 0);
        if (std::strcmp(k.error, "none") == 0) {
            EXPECT_EQ(cid, 501);
        }
    }
}

// Two codes of one CID: the lower code's glyph keeps it.
TEST_F(DomGlyphsTest, TheLowerCodeWinsACid) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    VmContext* c = j.ctx();
    KPL::shared_ptr<TulnOrvo::CUnicodeCIDMap> made = TulnOrvo::CUnicodeCIDMap::create();
    TulnOrvo::CUnicodeCIDMap& registry = *made;
    const VmValue names[4] = {nameFromCString(c, "UniJIS-UCS2-H"), VM_NULL, VM_NULL, VM_NULL};
    registry.addRange(names[0], 0x41, 0x41, 34);
    registry.addRange(names[0], 0xFF21, 0xFF21, 34);  // the full-width A
    // The higher code is listed first, and still glyph 10 of 0x41 is kept and not glyph 12.
    const DOMCharacterMap codes = {{0xFF21, 12}, {0x41, 10}};
    const std::vector<uint16_t> table = domBuildCIDToGlyphTable(registry, names, codes, 45, nullptr);
    // One entry past CID 34, the only one given.
    ASSERT_EQ(table.size(), 35u);
    EXPECT_EQ(table[34], 10);
}

// The GlyphNames2Unicode of a composite font's CID fonts: keyed by glyph index
// in the Identity font and by the CID of /InvCIDMap in a known ordering, which
// also counts a glyph without a cluster as covered.
TEST_F(DomGlyphsTest, CidFontsKeyTheirUnicodeByGlyphIndexOrKnownCid) {
    const struct {
        const char* name;
        bool required;
        const char* fonts;  // the CID fonts of /FDepVector
        bool ok;
        const char* identityKeys, *knownKeys;
        bool blocked;
    } cases[] = {
        {"both kinds", false, "[ I K ]", true, "36 (\\000A) 37 (\\000B) ", "843 (\\000A) 844 (\\000B) ", false},
        {"no cluster, known CID", true, "[ K ]", true, "", "843 (\\000A) 844 (\\000B) ", false},
        {"no cluster, Identity only", true, "[ I ]", false, "36 (\\000A) 37 (\\000B) ", "", true},
        {"no CIDSystemInfo", false, "[ << /FontInfo << /GlyphNames2Unicode 2 dict >> >> ]", false, "", "", false},
        {"an empty marker", false, "[ I null ]", false, "36 (\\000A) 37 (\\000B) ", "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        PageJob j(DOM_PAINT_PDFOUT, f());
        j.state()->unicodeRequired = k.required;
        j.trace.run("/I << /CIDSystemInfo << /Ordering (Identity) >> /FontInfo << /GlyphNames2Unicode 4 dict >> >> def "
                    "/K << /CIDSystemInfo << /Ordering (Japan1) /InvCIDMap << 36 843 37 844 38 1200 >> >> "
                    "/FontInfo << /GlyphNames2Unicode 4 dict >> >> def "
                    "/TheFont << /FDepVector " + std::string(k.fonts) + " >> def");
        VmContext* ctx = j.ctx();
        DOMGlyphDataVector list;
        for (const auto& [glyph, u] : std::vector<std::pair<uint16_t, U32String>>{{36, U"A"}, {37, U"B"}, {38, U""}}) {
            IDOMGlyph::Data d;
            d.glyphIndex = glyph;
            d.unicode = u;
            list.push_back(d);
        }
        const VmValue font = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "TheFont"));
        EXPECT_EQ(updateGlyphNames2UnicodeCid(ctx, font, list), k.ok);
        // Lists the entries of one CID font as "key value" pairs. The keys tried include 38 and
        // 1200, so an entry wrongly made for the empty cluster would show.
        auto entries = [&](const char* f) {
            std::string out;
            for (int code : {36, 37, 38, 843, 844, 1200}) {
                const std::string v = j.trace.eval(std::string(f) + " /FontInfo get /GlyphNames2Unicode get dup " +
                                                   std::to_string(code) + " known { " + std::to_string(code) +
                                                   " get } { pop } ifelse");
                if (!v.empty()) out += std::to_string(code) + " " + v + " ";
            }
            return out;
        };
        EXPECT_EQ(entries("I"), k.identityKeys);
        EXPECT_EQ(entries("K"), k.knownKeys);
        const std::string message = j.record.conformanceMessage ? j.record.conformanceMessage : "";
        EXPECT_EQ(message.find("Unable to generate Unicode information") != std::string::npos, k.blocked) << message;
    }
}

// Glyph 0 on jobs with the glyph-0 check: a marking glyph blocks the output
// with the standard's message; without the check it is shown.
TEST_F(DomGlyphsTest, MarkingGlyphZeroBlocksOutputWithTheGlyphZeroCheck) {
    // The third and fourth rows differ by 0x200 alone, the bit that turns the check on. The PDF/X
    // row has the PDF/A bit set as well, and the message names PDF/X.
    const struct {
        const char* name;
        uint32_t road;
        const char* message;
    } cases[] = {
        {"PDF/A", DOM_PAINT_PDFOUT | DOM_PAINT_PDFA | 0x200, "PDF/A: CID text references marking Glyph ID 0 - blocking"},
        {"PDF/X", DOM_PAINT_PDFOUT | DOM_PAINT_PDFX | DOM_PAINT_PDFA | 0x200,
         "PDF/X: CID text references marking Glyph ID 0 - blocking"},
        {"other", DOM_PAINT_PDFOUT | 0x200, "CID text references marking Glyph ID 0 - blocking"},
        {"no check", DOM_PAINT_PDFOUT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(c.road, f(), 200, 200, true);
        auto r = run("AB", namelessFont());
        // Empty entries take the glyph from the text; the middle one names glyph 0 outright.
        r->setIndices(KPLSysString(";0;"));  // A, glyph 0, B
        paint(j, {r});
        const std::string message = j.record.conformanceMessage ? j.record.conformanceMessage : "";
        // Compared as a whole, so a row without the check must leave no message at all.
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(paintError, *c.message ? "rangecheck" : "") << j.trace.job().messages << paintWarnings;
    }
}

// The Latin bit 0 does not get in the way of an ordering. Bits of two different orderings give 0,
// two bits of the same one (0x00081000) still give 4, and with bit 31 set the answer is 0 even
// though 0x00020000 is there.
TEST(DomCidSystemInfo, CodePagesSelectOneCjkOrdering) {
    const struct {
        uint32_t range;
        int ordering;
    } cases[] = {
        {0x00020001, 1}, {0x00100000, 2}, {0x00040000, 3}, {0x00080000, 4}, {0x00001000, 4},
        {0x00081000, 4}, {0x00060000, 0}, {0x80020000, 0}, {0x00000001, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(domOrderingOfCodePages(c.range), c.ordering) << std::hex << c.range;
}

// A font's own CID map gives the CIDSystemInfo at face 0 only; the lowest CID
// of a glyph is its inverse; a glyph past the font's glyphs is left out.
TEST_F(DomGlyphsTest, AFontsOwnCidMapGivesItsCollectionAtFaceZero) {
    auto fnt = font();
    auto* ot = dynamic_cast<IDOMFontOpenType*>(fnt.get());
    CKPLVector<uint16_t> cids;
    // The position is the CID and the value its glyph: CIDs 1 and 3 share glyph 36, and CID 4
    // names a glyph the font does not have.
    for (uint16_t g : {0, 36, 37, 36, 60000}) cids.push_back(g);
    ot->setCIDMap(IDOMFontOpenType::CCIDMap::create("Adobe", "Japan1", 4, cids));
    PageJob j(DOM_PAINT_PDFOUT, f());
    VmContext* c = j.ctx();
    // Returns 0 for success and leaves the dictionary, or null, on the operand stack.
    ASSERT_EQ(domMakeCIDInfoForFont(c, fnt.get(), 0), 0);
    // Stored under a name so that the PostScript code below can get at it.
    dictPut(c, c->userdict, nameFromCString(c, "CSI"), c->top[0]);
    c->top--;
    // The CID map is a string of two bytes per CID, so five CIDs make a length of 10.
    EXPECT_EQ(j.trace.eval("CSI /Registry get CSI /Ordering get CSI /Supplement get CSI /CIDMap get length"),
              "(Adobe) (Japan1) 4 10");
    // Glyph 36 maps back to CID 1 and not 3. Three entries in all: glyphs 0, 36 and 37, without
    // 60000.
    EXPECT_EQ(j.trace.eval("CSI /InvCIDMap get dup 36 get exch dup 37 get exch length"), "1 2 3");
    // Glyphs 0 and 36 have CIDs, so the first range without any runs from 1 to 35.
    EXPECT_EQ(j.trace.eval("CSI /UnencodedRanges get 0 2 getinterval aload pop"), "1 35");
    ASSERT_EQ(domMakeCIDInfoForFont(c, fnt.get(), 1), 0);  // face 1: the code pages, Latin here
    EXPECT_EQ(vmLiteral(c->top[0]), VM_NULL);
    vmPop(c, 1);
    // The same font at face 0, with its map still set, gives null on the render road.
    PageJob render(DOM_PAINT_RENDER, f());
    ASSERT_EQ(domMakeCIDInfoForFont(render.ctx(), fnt.get(), 0), 0);
    EXPECT_EQ(vmLiteral(render.ctx()->top[0]), VM_NULL);
    vmPop(render.ctx(), 1);
}

// A Japan1 collection gives the CID font a CID-info hash and the run a pair of
// XUIDs, the second ending in the hash's halves.
TEST_F(DomGlyphsTest, AJapan1CollectionGivesAHashAndTwoXuids) {
    auto fnt = namelessFont();
    CKPLVector<uint16_t> cids;
    for (uint16_t g : {0, 36, 37}) cids.push_back(g);
    dynamic_cast<IDOMFontOpenType*>(fnt.get())->setCIDMap(IDOMFontOpenType::CCIDMap::create("Adobe", "Japan1", 4, cids));
    PageJob j(DOM_PAINT_PDFOUT, f(), 200, 200, true);
    // Copies two operands on their way in, the XUIDs and the CID system information, and passes
    // the whole stack on. Each index counts the two values pushed just before it.
    j.trace.run("/origdomdefinecidfont /domdefinecidfont load def "
                "/domdefinecidfont { userdict /InXUID 7 index put userdict /CSI 16 index put origdomdefinecidfont } def");
    paint(j, {run("AB", fnt)});
    EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
    VmContext* c = j.ctx();
    uint64_t hash = 0;
    // Computes the hash from the very dictionary the job passed on, so it must match what the job
    // put into the XUID.
    ASSERT_TRUE(domCIDInfoHash(c, dictGet(c, c->userdict, nameFromCString(c, "CSI")), &hash));
    EXPECT_NE(hash, 0u);
    EXPECT_EQ(j.trace.eval("CSI /Ordering get InXUID length"), "(Japan1) 2");
    auto v = [](uint32_t x) {
        const int32_t i = int32_t(x);
        return std::to_string(i) + (i >= (1 << 30) || i < -(1 << 30) ? "#" : "");
    };
    // Elements 7 and 8 are the last two of the nine, the places that hold zeros for a font without
    // CID info.
    EXPECT_EQ(j.trace.eval("InXUID 1 get dup 7 get exch 8 get"), v(uint32_t(hash >> 32)) + " " + v(uint32_t(hash)));
    EXPECT_EQ(j.trace.eval("InXUID 0 get length InXUID 1 get length"), "9 9");
}

// The known-ordering CID font of a program the source document embeds is
// marked /Embedded true, so it stays embedded with EmbedAllFonts off (the
// Identity font is marked in every case); a program the source only names
// leaves the known-ordering font unmarked.
TEST_F(DomGlyphsTest, TheKnownOrderingFontOfAnEmbeddedProgramIsMarkedEmbedded) {
    for (const bool embedded : {true, false}) {
        SCOPED_TRACE(embedded ? "embedded" : "by name");
        PageJob j(DOM_PAINT_PDFOUT, f(), 200, 200, true);
        // Called for its side effect: it fills the nameless buffer, from which the font below is
        // made. The font it returns is dropped.
        namelessFont();
        IDOMFontOpenType::Data record;
        record.embedded = embedded;
        // Made from a record, since font() offers no way to say whether the source document
        // embedded the program.
        auto fnt = createInstance<IDOMFontOpenType>(f(), DOMClassID::CDOMFontOpenType, &record);
        ASSERT_TRUE(fnt);
        IDOMFontSourceFromStream::Data source;
        source.stream = IInputStream::createFromMemory(f(), nameless.data(), int32_t(nameless.size()), true, false);
        source.length = nameless.size();
        fnt->setFontSource(
            createInstance<IDOMFontSourceFromStream>(f(), DOMClassID::CDOMFontSourceFromStream, &source));
        CKPLVector<uint16_t> cids;
        for (uint16_t g : {0, 36, 37}) cids.push_back(g);
        // With a Japan1 map the composite font gets two CID fonts, the known ordering first and
        // the Identity one after it.
        fnt->setCIDMap(IDOMFontOpenType::CCIDMap::create("Adobe", "Japan1", 4, cids));
        paint(j, {run("AB", fnt)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        // Prints one word per CID font, /- where the key is missing. The first word is the one
        // that changes with the record.
        EXPECT_EQ(j.trace.eval("userdict /FontPtrMap get { exch pop 1 get 0 get /FDepVector get "
                               "{ /Embedded .knownget not { /- } if } forall } forall"),
                  embedded ? "true true" : "/- true");
    }
}

// A CID font that asks not to be embedded is embedded with
// "ORVO_EMBED_ALL_CIDFONT" set to a non-empty value.
TEST_F(DomGlyphsTest, EmbedAllCidFontsOverridesARestrictedCidFont) {
    const struct {
        const char* value;
        const char* dontEmbed;
    } cases[] = {{nullptr, "true"}, {"", "true"}, {"1", "false"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "unset");
        // Set before the job is made. The first row clears the variable, in case the test's own
        // surroundings have it.
        if (k.value) {
            setenv("ORVO_EMBED_ALL_CIDFONT", k.value, 1);
        } else {
            unsetenv("ORVO_EMBED_ALL_CIDFONT");
        }
        PageJob j(DOM_PAINT_PDFOUT, f(), 200, 200, true);
        // Catches the operand that asks for the font not to be embedded, two places deeper for the
        // values just pushed, and passes the rest on.
        j.trace.run("/origdomdefinecidfont /domdefinecidfont load def "
                    "/domdefinecidfont { userdict /DontEmbed 10 index put origdomdefinecidfont } def");
        namelessFont();
        IDOMFontOpenType::Data record;
        record.embedded = false;
        record.sourceFlag1 = true;  // not to be embedded in PDF
        auto fnt = createInstance<IDOMFontOpenType>(f(), DOMClassID::CDOMFontOpenType, &record);
        ASSERT_TRUE(fnt);
        IDOMFontSourceFromStream::Data source;
        source.stream = IInputStream::createFromMemory(f(), nameless.data(), int32_t(nameless.size()), true, false);
        source.length = nameless.size();
        fnt->setFontSource(
            createInstance<IDOMFontSourceFromStream>(f(), DOMClassID::CDOMFontSourceFromStream, &source));
        paint(j, {run("AB", fnt)});
        // Cleared right after painting and ahead of the checks, so the setting does not reach
        // other tests.
        unsetenv("ORVO_EMBED_ALL_CIDFONT");
        EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
        EXPECT_EQ(j.trace.eval("DontEmbed"), k.dontEmbed);
    }
}

// A font whose Encoding is full is defined afresh for the run that needs more
// codes (its XUID one generation on); a run of more than 255 names fails.
TEST_F(DomGlyphsTest, AFullEncodingRedefinesTheFontOnceThenFails) {
    // A run of consecutive characters, one UTF-16 unit each, to use up many glyph names at once.
    auto text = [](char16_t first, int count) {
        std::u16string t;
        for (int i = 0; i < count; ++i) t += char16_t(first + i);
        return t;
    };
    PageJob j(DOM_PAINT_PSOUT, f(), 200, 200, true);
    count(j, "domdefinesimplefont");
    auto fnt = font();
    auto runOf = [&](const std::u16string& t) {
        return IDOMGlyphs::create(f(), KPLString(t), 10, {10, 50}, black(), fnt, 0, 0, {}, nullptr, 1.0f);
    };
    // 200 names fit into the 255 codes, so the font is defined once, at generation 0.
    paint(j, {runOf(text(u'\u0100', 200))});
    EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
    EXPECT_EQ(j.trace.eval("userdict /FontPtrMap get { exch pop 1 get /XUID get 4 get } forall"), "0");
    // 64 more names would make 264, over the 255 there are, so the font is defined again with an
    // empty Encoding. The earlier characters are not in this run and need no codes.
    paint(j, {runOf(text(u'\u0410', 64))});
    EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;
    // Two definitions and a single generation printed: the new font took the old one's place in
    // the map instead of getting an entry of its own.
    EXPECT_EQ(j.trace.eval("Callsdomdefinesimplefont userdict /FontPtrMap get { exch pop 1 get /XUID get 4 get } forall"),
              "2 1");
    // Here 264 names are needed at once. Even a fresh Encoding cannot hold them, so a new
    // definition does not help and the page ends in an error.
    paint(j, {runOf(text(u'\u0100', 200) + text(u'\u0410', 64))});
    EXPECT_EQ(paintError, "undefined");
    bool failed = false;
    // Looks through the warnings for the reason, since the error name alone could have come from
    // elsewhere.
    for (const std::string& w : j.warnings) failed = failed || w.find("Failed to generate encoding vector!") != std::string::npos;
    EXPECT_TRUE(failed);
}

}  // namespace
