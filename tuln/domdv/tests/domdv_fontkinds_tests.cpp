// The domdv fonts of sfnt and CFF programs: the FontDescriptor text for a
// CFF program, horizontal scales, the CID-to-glyph vector of a CFF CIDFont
// with and without a CID map, the characters of its present glyphs, and the
// slots of the simple CFF and TrueType fonts made from PostScript fonts
// (a CFF program through PDFdefinefontset, DejaVu Sans as a Type 42 font).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "cfffont.h"
#include "domdvdevice.h"
#include "domdvfontkinds.h"
#include "domdvtest.h"
#include "domdvtounicode.h"
#include "fontprivate.h"
#include "fonts.h"
#include "kplbuffer.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

using namespace KPL;
using domdvtest::DomDvJob;
using TulnOrvo::CDomDvType2Font;
using TulnOrvo::CDomDvType42Font;
using TulnOrvo::CDomDvType9Font;

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kNimbusSans = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

template <class F>
int errorOf(F&& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

std::vector<uint8_t> fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 1000) throw std::runtime_error(std::string("missing ") + path + " (scripts/install-deps.sh installs it)");
    return bytes;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The bytes of one table of an sfnt.
std::vector<uint8_t> tableOf(const std::vector<uint8_t>& font, const char* tag) {
    for (uint32_t i = 0, n = uint32_t(font[4]) << 8 | font[5]; i < n; ++i) {
        const uint8_t* r = font.data() + 12 + 16 * i;
        if (std::string(reinterpret_cast<const char*>(r), 4) == tag)
            return std::vector<uint8_t>(font.begin() + be32(r + 8), font.begin() + be32(r + 8) + be32(r + 12));
    }
    return {};
}

// The strings as an array under the name in userdict.
void defineStrings(DomDvJob& job, const char* name, const std::vector<uint8_t>& bytes) {
    VmContext* ctx = job.ctx();
    const size_t piece = 65534, n = (bytes.size() + piece - 1) / piece;
    VmArray* a = vmNewArray(ctx, int64_t(n), 0);
    ASSERT_NE(a, nullptr);
    for (size_t i = 0; i < n; ++i) {
        VmString* s = vmNewStringFrom(ctx, bytes.data() + i * piece, std::min(piece, bytes.size() - i * piece), 0);
        ASSERT_NE(s, nullptr);
        a->elems[i] = vmVal(s);
    }
    ASSERT_EQ(dictPut(ctx, ctx->userdict, nameFromCString(ctx, name), vmVal(a)), 0);
}

// The record of the font the code leaves on the stack (popped).
FontRec* fontLeftBy(DomDvJob& job, const std::string& code) {
    job.run(code);
    EXPECT_EQ(job.messages(), "") << code;
    VmContext* ctx = job.ctx();
    if (!vmHas(ctx, 1)) return nullptr;
    const VmValue font = vmArg(ctx, 0);
    FontRec* f = fontRecOf(font);
    // userdict keeps the font (and so its record) alive; dictPut takes a reference of its own.
    objAddRef(font);
    dictPut(ctx, ctx->userdict, nameFromCString(ctx, "KeptFont"), font);
    vmPop(ctx, 1);
    return f;
}

uint16_t readCffGlyphs(const std::vector<uint8_t>& cff, DomDvJob& job) {
    CCFFFont font(job.root().get());
    font.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(cff.data()), cff.size()), false, false));
    return font.getNumGlyphs();
}

TEST(DomDvCffFontDescriptor, TheTextDefinesTheDescriptorsNumbersInItsOrder) {
    DomDvJob job;
    struct Case {
        const char* descriptor;
        const char* text;  // between the head and the tail
    };
    const Case cases[] = {
        {"<< >>", "         "},
        {"<< /Flags 32 /ItalicAngle -12.5 /Ascent 718 /FontBBox [-10 -20 1000 900.5] >>",
         "/Flags 32 /ItalicAngle -12.500000 /Ascent 718       "
         "/FontBBox [ -10.000000 -20.000000 1000.000000 900.500000 ] "},
        // Keys out of order are written in the text's order; StemH last.
        {"<< /StemH 40 /Descent -200 /CapHeight 700.0 >>", "   /Descent -200  /CapHeight 700.000000   /StemH 40 "},
        // Values that are no numbers write nothing; a box of three numbers, or of a name, is no box.
        {"<< /Flags (x) /Leading /L /FontBBox [1 2 3] >>", "         "},
        {"<< /FontBBox [1 2 3 /x] >>", "         "},
        {"<< /XHeight 0.25 /StemV -0 >>", "      /XHeight 0.250000 /StemV 0  "},
    };
    for (const Case& c : cases) {
        job.run(c.descriptor);
        ASSERT_EQ(job.messages(), "");
        const VmValue d = vmArg(job.ctx(), 0);
        EXPECT_EQ(CDomDvType2Font::makeFontDescriptorString(job.ctx(), d),
                  std::string("currentglobal true setglobal /FontDescriptor << ") + c.text + ">> def setglobal\n")
            << c.descriptor;
        vmPop(job.ctx(), 1);
    }
    job.run("[1 2]");
    EXPECT_EQ(errorOf([&] { CDomDvType2Font::makeFontDescriptorString(job.ctx(), vmArg(job.ctx(), 0)); }), 16);
    vmPop(job.ctx(), 1);
}

TEST(DomDvCffFontScale, TheHorizontalScaleIsTheFirstColumnsLengthOverItsA) {
    struct Case {
        CTransformMatrix<double> m;
        double scale;
    } const cases[] = {
        {{0.001, 0, 0, 0.001, 0, 0}, 1.0},
        {{0.001, 0.0005, 0, 0.001, 0, 0}, std::sqrt(1.25)},
        {{1, 0, 0.3, 1, 0, 0}, 1.0},  // a slant of the y axis leaves the x scale
        {{0, 1, -1, 0, 0, 0}, 1.0},   // no horizontal part: no scale
    };
    for (const Case& c : cases) EXPECT_NEAR(CDomDvType2Font::horizontalScaleOf(c.m), c.scale, 1e-9) << c.m.xx << " " << c.m.xy;
    EXPECT_NEAR(CDomDvType2Font::horizontalScaleOf({0.001, 0.0005, 0, 0.001, 0, 0}), 1.118, 0.0005);
}

TEST(DomDvCffCidFonts, TheCidVectorComesFromTheCharsetOrTheFontsCidMap) {
    // Glyphs 0, 1, 2 are CIDs 0, 5, 7.
    const std::map<uint16_t, uint16_t> charset{{0, 0}, {1, 5}, {2, 7}};
    EXPECT_EQ(CDomDvType9Font::buildCidToGlyphMap(&charset, 0, 0, nullptr, 0),
              (std::vector<uint16_t>{0, 0, 0, 0, 0, 1, 0, 2}));
    struct Case {
        std::vector<uint8_t> map;
        int64_t count;
        int32_t bytes;
        std::vector<uint16_t> want;
        int error;
    };
    const Case cases[] = {
        {{0, 5, 0, 7}, 2, 2, {1, 2}, 0},
        {{7, 0, 5}, 3, 1, {2, 0, 1}, 0},
        {{0, 0, 0, 5}, 1, 4, {1}, 0},
        {{0, 8}, 1, 2, {}, 17},   // past the charset's CIDs
        {{0, 5}, -1, 2, {}, 2402},
        {{0, 5}, 2, 2, {}, 2402},  // fewer bytes than the count says
        {{0, 0, 5}, 1, 3, {1}, 0},
        {{0, 0, 0, 0, 5}, 1, 5, {}, 2402},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> got;
        EXPECT_EQ(errorOf([&] { got = CDomDvType9Font::buildCidToGlyphMap(&charset, c.count, c.bytes, c.map.data(), c.map.size()); }),
                  c.error)
            << c.count << " of " << c.bytes;
        if (!c.error) {
            EXPECT_EQ(got, c.want) << c.count << " of " << c.bytes;
        }
    }
    EXPECT_EQ(errorOf([] { CDomDvType9Font::buildCidToGlyphMap(nullptr, 0, 0, nullptr, 0); }), 16);
    // A name-keyed program of 300 glyphs used as a CIDFont: CID g is glyph g.
    std::map<uint16_t, uint16_t> same;
    for (uint16_t g = 0; g < 300; ++g) same.emplace(g, g);
    const std::vector<uint16_t> identity = CDomDvType9Font::buildCidToGlyphMap(&same, 0, 0, nullptr, 0);
    ASSERT_EQ(identity.size(), 300u);
    for (uint16_t g = 0; g < 300; ++g) EXPECT_EQ(identity[g], g);
}

TEST(DomDvCffCidFonts, PresentGlyphsGiveTheirCharactersTheLowestCidFirst) {
    DomDvJob job;
    CCFFFont cff(job.root().get());
    cff.initEmpty("T");
    const char* const names[] = {".notdef", "a", "b", "c"};
    const std::string endchar = "\x0e";
    for (uint16_t g = 0; g < 4; ++g)
        cff.addGlyph(g, g == 1 ? std::string_view() : std::string_view(endchar), TulnOrvo::IPDFName::create(job.root().get(), names[g]));
    ASSERT_TRUE(cff.getCharString(1).empty());
    // CID 1 reaches the empty glyph; CIDs 2 and 3 say the same character; CID 4 is past the
    // charstrings; CID 5 has a character the map holds already.
    const std::vector<uint16_t> cidToGlyph{0, 1, 3, 2, 9, 2};
    const std::vector<uint32_t> unicodes{0, 0x41, 0x42, 0x42, 0x43, 0x44};
    std::map<uint32_t, uint16_t> map{{0x44, 7}};
    CDomDvType9Font::addPresentGlyphs(cff, cidToGlyph, unicodes, map);
    EXPECT_EQ(map, (std::map<uint32_t, uint16_t>{{0x42, 3}, {0x44, 7}}));
}

// A CID-keyed program (NimbusSans made CID-keyed, Top DICT FontMatrix 1 0 0 1, font DICT 0.001 0 0
// 0.001 0 0.5) is carried under the given name with the Top DICT's matrix folded into the font
// DICT's; a name-keyed program and bytes the reader refuses come back as they were.
TEST(DomDvCffCidFonts, ACidKeyedProgramIsRenamedAndItsFontDictsHoldTheWholeMatrix) {
    DomDvJob job;
    IKPLClassFactory* factory = job.root().get();
    const std::vector<uint8_t> plain = tableOf(fileBytes(kNimbusSans), "CFF ");
    CCFFFont cid(factory);
    cid.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), false, false));
    cid.convertToCIDKeyed("Adobe", "Identity", 0);
    const double top[6] = {1, 0, 0, 1, 0, 0}, fd[6] = {0.001, 0, 0, 0.001, 0, 0.5};
    cid.setFontMatrix(top, -1);
    cid.setFontMatrix(fd, 0);
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(factory);
    cid.write(shared_ptr<IOutputStream>(sink));
    const std::vector<uint8_t> program(sink->data(), sink->data() + sink->size());

    const std::vector<uint8_t> written = TulnOrvo::cidCFFProgram(factory, program, "Given-Name");
    CCFFFont read(factory);
    read.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(written.data()), written.size()), false, false));
    ASSERT_TRUE(read.isInitialised());
    ASSERT_TRUE(read.isCIDFont());
    EXPECT_EQ(CCFFFont::getObjectBytes(read.getFontName()), "Given-Name");
    EXPECT_FALSE(read.hasFontMatrix(-1));
    double m[6];
    read.getFontMatrix(0, m);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[i], fd[i], 1e-9) << i;
    EXPECT_EQ(read.getNumGlyphs(), cid.getNumGlyphs());
    EXPECT_EQ(read.getCharString(5), cid.getCharString(5));

    EXPECT_EQ(TulnOrvo::cidCFFProgram(factory, plain, "Given-Name"), plain);
    const std::vector<uint8_t> junk = {1, 0, 4, 1, 9, 9, 9};
    EXPECT_EQ(TulnOrvo::cidCFFProgram(factory, junk, "Given-Name"), junk);
}

// A CFF program as a simple font (PDFdefinefontset), redefined with a skewed FontMatrix, a standard
// name and Metrics that differ from the program's own width of A.
TEST(DomDvCffFonts, ASimpleCffFontAnswersItsMatrixScaleAndTheDocumentsWidths) {
    fontsRegister();
    DomDvJob job;
    const std::vector<uint8_t> cff = tableOf(fileBytes(kNimbusSans), "CFF ");
    ASSERT_GT(cff.size(), 1000u);
    VmString* s = vmNewStringFrom(job.ctx(), cff.data(), cff.size(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dictPut(job.ctx(), job.ctx()->userdict, nameFromCString(job.ctx(), "Cff"), vmVal(s)), 0);
    job.beginPage();
    FontRec* plain = fontLeftBy(job, "<< /DataSource Cff >> PDFdefinefontset 0 get");
    ASSERT_TRUE(plain);
    ASSERT_EQ(TulnOrvo::programFontKind(plain), 2);
    shared_ptr<CDomDvType2Font> font = CDomDvType2Font::create(job.device(), plain);
    // The program's own matrix (its FontMatrix is the interpreter's, in em).
    EXPECT_EQ(font->getFontMatrix(), (CTransformMatrix<double>(1, 0, 0, 1, 0, 0)));
    EXPECT_DOUBLE_EQ(font->getHorizontalScale(), 1.0);
    EXPECT_TRUE(font->pdfWidths().empty());
    const int32_t glyphA = font->glyphOf(65);
    ASSERT_GT(glyphA, 0);
    bool own = false;
    EXPECT_NEAR(font->getCharWidth(65, own), 0.667, 0.0005);
    EXPECT_TRUE(own);
    EXPECT_EQ(font->getRemappedGlyphId(3), 0xFFFFFFFFu);
    EXPECT_TRUE(font->getDOMFont());

    FontRec* skewed = fontLeftBy(job, "/Helvetica << /DataSource Cff >> PDFdefinefontset 0 get dup length dict copy "
                                      "dup /FID undef dup /XUID undef dup /UniqueID undef dup /FontName /Helvetica put "
                                      "dup /FontMatrix [0.001 0.0005 0 0.001 0 0] put "
                                      "dup /Metrics << /A 722 /B (x) /C 667 >> put definefont");
    ASSERT_TRUE(skewed);
    shared_ptr<CDomDvType2Font> other = CDomDvType2Font::create(job.device(), skewed);
    // The font object's matrix reaches the glyphs through the record's own: the DOM font's glyph
    // space stays the em (taking it would draw a 10-point font at a tenth of a point).
    EXPECT_EQ(other->getFontMatrix(), (CTransformMatrix<double>(1, 0, 0, 1, 0, 0)));
    EXPECT_DOUBLE_EQ(other->getHorizontalScale(), 1.0);
    ASSERT_EQ(other->pdfWidths().size(), 256u);
    struct Case {
        uint32_t code;
        float width;
        bool own;
    } const cases[] = {
        {65, 0.722f, false},  // the document's width
        {66, 0.667f, true},   // no number in Metrics
        {67, 0.667f, false},  // the document says 667 where the program says 722
        {300, 0.0f, true},    // no code
    };
    for (const Case& c : cases) {
        bool o = !c.own;
        EXPECT_NEAR(other->getCharWidth(c.code, o), c.width, 0.0005) << c.code;
        EXPECT_EQ(o, c.own) << c.code;
    }
    // Two names, two DOM fonts: two hashes.
    EXPECT_NE(font->computeHash(), other->computeHash());

    // A program whose own FontMatrix slants its x axis: its advances widen by the column's length.
    CCFFFont slanted(job.root().get());
    slanted.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(cff.data()), cff.size()), false, false));
    const double m[6] = {0.001, 0.0005, 0, 0.001, 0, 0};
    slanted.setFontMatrix(m, -1);
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(job.root().get());
    slanted.write(shared_ptr<IOutputStream>(sink));
    VmString* t = vmNewStringFrom(job.ctx(), sink->data(), sink->size(), 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(dictPut(job.ctx(), job.ctx()->userdict, nameFromCString(job.ctx(), "Slanted"), vmVal(t)), 0);
    FontRec* ofSlanted = fontLeftBy(job, "<< /DataSource Slanted /FontName /Slanted >> PDFdefinefontset 0 get");
    ASSERT_TRUE(ofSlanted);
    shared_ptr<CDomDvType2Font> third = CDomDvType2Font::create(job.device(), ofSlanted);
    EXPECT_EQ(third->getFontMatrix(), (CTransformMatrix<double>(1, 0, 0, 1, 0, 0)));
    EXPECT_NEAR(third->getHorizontalScale(), 1.118, 0.0005);
    job.endPage();
}

// The device's font of a scaled and slanted CFF font (as a document's Tf and a makefont leave
// it) keeps the em as its glyph space: the record's matrix carries the size and the slant.
TEST(DomDvCffFonts, AScaledFontsDomDvFontKeepsTheEmAsItsGlyphSpace) {
    fontsRegister();
    DomDvJob job;
    const std::vector<uint8_t> cff = tableOf(fileBytes(kNimbusSans), "CFF ");
    ASSERT_GT(cff.size(), 1000u);
    VmString* s = vmNewStringFrom(job.ctx(), cff.data(), cff.size(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dictPut(job.ctx(), job.ctx()->userdict, nameFromCString(job.ctx(), "Cff"), vmVal(s)), 0);
    job.beginPage();
    int kept = 0;
    for (const char* matrix : {"10 scalefont", "[24 0 8 24 0 0] makefont", "[18 6 -4 18 0 0] makefont"}) {
        SCOPED_TRACE(matrix);
        job.run(std::string("<< /DataSource Cff >> PDFdefinefontset 0 get ") + matrix);
        ASSERT_EQ(job.messages(), "");
        const VmValue font = vmArg(job.ctx(), 0);
        // Each font stays in userdict, so no record is freed while the device knows it.
        objAddRef(font);
        ASSERT_EQ(dictPut(job.ctx(), job.ctx()->userdict, nameFromCString(job.ctx(), ("Scaled" + std::to_string(kept++)).c_str()), font), 0);
        vmPop(job.ctx(), 1);
        shared_ptr<TulnOrvo::IDomDvFont> made = job.device()->getDomDvFont(font, true);
        ASSERT_TRUE(dynamic_cast<CDomDvType2Font*>(made.get()));
        EXPECT_EQ(made->getFontMatrix(), (CTransformMatrix<double>(1, 0, 0, 1, 0, 0)));
        EXPECT_DOUBLE_EQ(made->getHorizontalScale(), 1.0);
    }
    job.endPage();
}

// The wrapped program of a simple CFF font is named as the DOM font and carries its
// FontDescriptor's PostScript in its Top DICT.
TEST(DomDvCffFonts, ASimpleCffProgramCarriesTheFontsNameAndDescriptor) {
    fontsRegister();
    DomDvJob job;
    const std::vector<uint8_t> cff = tableOf(fileBytes(kNimbusSans), "CFF ");
    ASSERT_GT(cff.size(), 1000u);
    VmString* s = vmNewStringFrom(job.ctx(), cff.data(), cff.size(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dictPut(job.ctx(), job.ctx()->userdict, nameFromCString(job.ctx(), "Cff"), vmVal(s)), 0);
    job.beginPage();
    struct Case {
        std::string code, name, postScript;
    } const cases[] = {
        {"<< /DataSource Cff /FontName /Given-Name >> PDFdefinefontset 0 get", "Given-Name", ""},
        // A font of the program with a FontDescriptor.
        {"/Sub << /DataSource Cff /FontName /ABCDEF+Sub >> PDFdefinefontset 0 get dup length dict copy "
         "dup /FID undef dup /XUID undef "
         "dup /FontDescriptor << /Flags 32 /Ascent 718 >> put definefont",
         "Sub", "currentglobal true setglobal /FontDescriptor << /Flags 32  /Ascent 718       >> def setglobal\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FontRec* f = fontLeftBy(job, c.code);
        ASSERT_TRUE(f);
        KPL::IDOMFont* got = nullptr;
        // The graphics state takes a reference of its own.
        objAddRef(vmVal(f->dict));
        ASSERT_EQ(fontSetCurrent(job.ctx(), vmVal(f->dict)), 0);
        ASSERT_EQ(job.control(0x21004, &got, sizeof got), 0);
        ASSERT_TRUE(got);
        KPL::shared_ptr<KPL::IDOMFont> font = KPL::shared_ptr<KPL::IDOMFont>::attach(got);
        CKPLBuffer bytes;
        ASSERT_TRUE(readStreamToBuffer(font->getFontStream(), bytes, 0));
        const std::vector<uint8_t> written = tableOf(std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size()), "CFF ");
        ASSERT_FALSE(written.empty());
        CCFFFont read(job.root().get());
        read.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(written.data()), written.size()),
                                               false, false));
        EXPECT_EQ(CCFFFont::getObjectBytes(read.getFontName()), c.name);
        // The Top DICT holds the string's SID.
        const KPL::shared_ptr<TulnOrvo::IPDFObject> ps = read.getTopDict()->get("PostScript");
        double sid = -1;
        std::string text;
        if (ps && ps->getDouble(sid)) {
            EXPECT_TRUE(read.getStringForSID(uint16_t(sid), text));
        }
        EXPECT_EQ(text, c.postScript);
        EXPECT_EQ(read.getNumGlyphs(), cff.empty() ? 0 : readCffGlyphs(cff, job));
    }
    job.endPage();
}

// A substitute's program of .notdef, A and acute (NimbusSans' charstrings, hints dropped) shown with
// code 0xC1, whose character is U+00C1: the font gets a glyph Aacute that is a copy of A; code 0xC4
// (Adieresis, no dieresis) gets an empty glyph of its name; code 0xC5 (Aring) none when the
// program is no substitute.
TEST(DomDvCffFonts, ASubstituteGetsTheAccentedLettersItsCodesNeed) {
    fontsRegister();
    DomDvJob job;
    IKPLClassFactory* factory = job.root().get();
    const std::vector<uint8_t> whole = tableOf(fileBytes(kNimbusSans), "CFF ");
    CCFFFont source(factory);
    source.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(whole.data()), whole.size()), false, false));
    CCFFFont cut(factory);
    cut.initEmpty("Cut");
    uint16_t next = 0;
    for (const char* name : {".notdef", "A", "acute"}) {
        uint16_t g = 0;
        while (g < source.getGlyphNames().size() && CCFFFont::getObjectBytes(source.getGlyphNames()[g]) != name) ++g;
        ASSERT_LT(g, source.getGlyphNames().size()) << name;
        cut.addGlyph(next++, cut.getNumGlyphs() ? source.makeHintFreeCharString(source.getCharString(g), 0)
                                                : source.makeHintFreeCharString(source.getCharString(0), 0),
                     TulnOrvo::IPDFName::create(factory, name));
    }
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(factory);
    cut.write(shared_ptr<IOutputStream>(sink));
    VmString* s = vmNewStringFrom(job.ctx(), sink->data(), sink->size(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dictPut(job.ctx(), job.ctx()->userdict, nameFromCString(job.ctx(), "Cut"), vmVal(s)), 0);
    job.beginPage();
    for (const bool substitute : {true, false}) {
        SCOPED_TRACE(substitute ? "substitute" : "embedded");
        FontRec* f = fontLeftBy(job, std::string("/Cut") + (substitute ? "S" : "E") +
                                         " << /DataSource Cut >> PDFdefinefontset 0 get dup length dict copy dup /FID undef "
                                         "dup /Encoding 256 array dup 65 /A put dup 193 /Aacute put dup 196 /Adieresis put "
                                         "put definefont");
        ASSERT_TRUE(f);
        f->data->substitute = substitute;
        shared_ptr<CDomDvType2Font> font = CDomDvType2Font::create(job.device(), f);
        if (!substitute) {
            EXPECT_EQ(font->glyphOf(193), 0);
            continue;
        }
        const int32_t aacute = font->glyphOf(193), adieresis = font->glyphOf(196);
        EXPECT_EQ(font->glyphOf(65), 1);
        EXPECT_GE(aacute, 3);
        EXPECT_GE(adieresis, 3);
        EXPECT_NE(aacute, adieresis);
        bool own = false;
        EXPECT_FLOAT_EQ(font->getCharWidth(193, own), font->getCharWidth(65, own));
        CKPLBuffer bytes;
        ASSERT_TRUE(readStreamToBuffer(shared_ptr<IDOMFontOpenType>(dynamicCast<IDOMFontOpenType>(font->getDOMFont()))->getFontStream(), bytes, 0));
        CCFFFont read(factory);
        const std::vector<uint8_t> program = tableOf(std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size()), "CFF ");
        read.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(program.data()), program.size()), false, false));
        ASSERT_EQ(read.getNumGlyphs(), 5u);
        EXPECT_EQ(CCFFFont::getObjectBytes(read.getGlyphNames()[size_t(aacute)]), "Aacute");
        EXPECT_EQ(read.getCharString(uint16_t(aacute)), read.getCharString(1));
        EXPECT_EQ(CCFFFont::getObjectBytes(read.getGlyphNames()[size_t(adieresis)]), "Adieresis");
        EXPECT_NE(read.getCharString(uint16_t(adieresis)), read.getCharString(1));
    }
    job.endPage();
}

TEST(DomDvCffFonts, EachKindTakesOnlyItsRecords) {
    fontsRegister();
    DomDvJob job;
    defineStrings(job, "DejaVuSfnts", fileBytes(kDejaVu));
    job.beginPage();
    FontRec* trueType = fontLeftBy(job, "/DV << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding [65 {/.notdef} repeat /A] "
                                        "/FontName /DV /CharStrings << /.notdef 0 /A 36 >> /sfnts DejaVuSfnts >> definefont");
    ASSERT_TRUE(trueType);
    EXPECT_EQ(TulnOrvo::programFontKind(trueType), 42);
    EXPECT_EQ(errorOf([&] { CDomDvType2Font::create(job.device(), trueType); }), 16);
    EXPECT_EQ(errorOf([&] { CDomDvType9Font::create(job.device(), trueType); }), 16);
    EXPECT_EQ(errorOf([&] { TulnOrvo::CDomDvType11Font::create(job.device(), trueType); }), 16);
    EXPECT_EQ(errorOf([&] { CDomDvType42Font::create(nullptr, trueType); }), 16);
    EXPECT_EQ(errorOf([&] { CDomDvType42Font::create(job.device(), nullptr); }), 16);

    shared_ptr<CDomDvType42Font> font = CDomDvType42Font::create(job.device(), trueType);
    EXPECT_EQ(font->getFontMatrix(), (CTransformMatrix<double>(1, 0, 0, 1, 0, 0)));
    EXPECT_DOUBLE_EQ(font->getHorizontalScale(), 1.0);
    TulnOrvo::CCharacterDetails a;
    a.selector = 65;
    CKPLVector<uint32_t, 5> text;
    int32_t glyph = -2;
    font->mapCharacter(job.ctx(), trueType, a, text, glyph);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0], 0x41u);
    EXPECT_GT(glyph, 0);
    // A ToUnicode map set on the font gives the code's text.
    auto map = makeObject<TulnOrvo::CDomDvToUnicode>();
    const std::string cmap = "1 beginbfchar <41> <0042> endbfchar";
    map->parse(reinterpret_cast<const uint8_t*>(cmap.data()), cmap.size(), false, true);
    font->setToUnicode(map);
    EXPECT_EQ(font->getToUnicode().get(), map.get());
    a.codeValid = true;
    a.code = 0x41;
    font->mapCharacter(job.ctx(), trueType, a, text, glyph);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0], 0x42u);
    bool own = false;
    EXPECT_NEAR(font->getCharWidth(65, own), 1401.0 / 2048, 1e-5);
    EXPECT_TRUE(own);
    EXPECT_EQ(font->getRemappedGlyphId(1), 0xFFFFFFFFu);
    EXPECT_NE(font->computeHash(), 0u);
    job.endPage();
}

}  // namespace
