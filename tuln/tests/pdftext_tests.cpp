// Text of PDF pages as DOM glyph runs: embedded TrueType, CFF, Type 1 and
// CID fonts and an unembedded standard font become DOM fonts that FreeType
// opens, with the glyphs the page shows, their advances and Unicode values;
// glyphs merge into runs along a line; the rendering modes that fill take
// the run, those that stroke or clip become char-path groups of the glyphs;
// the text files of the suite.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <functional>
#include <map>
#include <sstream>

#include "domdump.h"
#include "fontsamples.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "pdfcontentdetails.h"
#include "dompage.h"
#include "dompath.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

#ifndef ORVO_TESTFILES
#error "ORVO_TESTFILES names the folder of the test PDFs"
#endif

namespace KPL::test {
namespace {

std::string fileBytes(const std::string& path) {
    std::string bytes = readFileBytes(path);
    if (bytes.empty()) throw std::runtime_error("missing " + path);
    return bytes;
}

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kNimbusOTF = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
const std::string kNimbusT1 = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1";

// The "CFF " table of an OpenType file.
std::string cffTable(const std::string& otf) {
    auto u32 = [&](size_t p) {
        return uint32_t(uint8_t(otf[p])) << 24 | uint32_t(uint8_t(otf[p + 1])) << 16 |
               uint32_t(uint8_t(otf[p + 2])) << 8 | uint8_t(otf[p + 3]);
    };
    const uint16_t n = uint16_t(uint8_t(otf[4]) << 8 | uint8_t(otf[5]));
    for (uint16_t i = 0; i < n; ++i) {
        const size_t r = 12 + 16 * size_t(i);
        if (otf.compare(r, 4, "CFF ") == 0) return otf.substr(u32(r + 8), u32(r + 12));
    }
    throw std::runtime_error("no CFF table");
}

// A one-page file: the content, the font F1 (object 5) and any further objects from 6 on.
std::string textFile(const std::string& content, const std::string& font, const std::vector<std::string>& more = {},
                     const std::string& resources = "") {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 5 0 R >> " + resources +
            " >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream", font};
    objects.insert(objects.end(), more.begin(), more.end());
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < objects.size(); ++i) {
        at.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : at) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

std::string streamObject(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string simpleFont(const std::string& subtype, const std::string& name, const std::string& fileKey,
                       const std::string& program, std::vector<std::string>& more) {
    more.push_back("<< /Type /FontDescriptor /FontName /" + name + " /Flags 32 /FontBBox [0 -200 1000 900] /" +
                   fileKey + " 7 0 R >>");
    more.push_back(streamObject(fileKey == "FontFile3" ? "/Subtype /Type1C" : "", program));
    return "<< /Type /Font /Subtype /" + subtype + " /BaseFont /" + name +
           " /Encoding /WinAnsiEncoding /FontDescriptor 6 0 R >>";
}

// What FreeType reads of a DOM font.
struct CReadFont {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::string bytes;
    explicit CReadFont(std::string program) {
        bytes = std::move(program);
        FT_Init_FreeType(&library);
        if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()), 0, &face))
            face = nullptr;
    }
    ~CReadFont() {
        if (face) FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    std::string glyphName(uint16_t g) const {
        char n[64] = {0};
        if (!face || !FT_HAS_GLYPH_NAMES(face) || FT_Get_Glyph_Name(face, g, n, sizeof n)) return {};
        return n;
    }
};

void walk(const shared_ptr<IDOMNode>& node, const std::function<void(const shared_ptr<IDOMNode>&)>& visit) {
    for (shared_ptr<IDOMNode> c = node ? node->getFirstChild() : nullptr; c; c = c->getNextSibling()) {
        visit(c);
        walk(c, visit);
    }
}

struct CMarks {
    std::vector<shared_ptr<IDOMGlyphs>> runs;
    int paths = 0;
};

CMarks marksOf(const shared_ptr<IDOMNode>& page) {
    CMarks m;
    walk(page, [&](const shared_ptr<IDOMNode>& n) {
        if (auto g = dynamicCast<IDOMGlyphs>(n)) m.runs.push_back(g);
        if (dynamicCast<IDOMPathNode>(n)) ++m.paths;
    });
    return m;
}

std::string utf8(const KPLString& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

class PdfTextTest : public BridgeTest {
protected:
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));

    shared_ptr<IDOMFixedPage> page(const std::string& file, uint32_t index = 0) {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(file));
        s.sourceId = 7;
        if (m_open) instance->endJob();
        m_open = true;
        int32_t pages = 0;
        std::string opening;
        EXPECT_EQ(errorCodeOf([&] { pages = instance->beginPDFInputJob(nullptr, s); }, &opening), 0) << opening;
        if (pages < 1) return nullptr;
        shared_ptr<IDOMFixedPage> p;
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { p = instance->getPage(index); }, &text), 0) << text << instance->getMessageLog();
        return p;
    }
    ~PdfTextTest() override {
        if (m_open) instance->endJob();
    }
    bool m_open = false;
};

TEST_F(PdfTextTest, EmbeddedAndStandardFontsBecomeDomFontsWithTheShownGlyphs) {
    struct CCase {
        const char* what;
        std::function<std::string(std::vector<std::string>&)> font;
        bool namedGlyphs;  // the DOM font names its glyphs (CFF)
    };
    const CCase cases[] = {
        {"TrueType", [](auto& more) { return simpleFont("TrueType", "DejaVuSans", "FontFile2", fileBytes(kDejaVu), more); }, true},
        {"CFF", [](auto& more) { return simpleFont("Type1", "ABCDEF+NimbusSans-Regular", "FontFile3", cffTable(fileBytes(kNimbusOTF)), more); }, true},
        {"Type 1 converted to CFF", [](auto& more) { return simpleFont("Type1", "NimbusSans-Regular", "FontFile", fileBytes(kNimbusT1), more); }, true},
        {"standard 14, unembedded", [](auto&) { return std::string("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"); }, true},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> more;
        const std::string font = c.font(more);
        shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 20 Tf 10 40 Td (Ag) Tj ET", font, more));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        EXPECT_EQ(m.paths, 0) << dumpDOMTree(p.get());
        ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
        const shared_ptr<IDOMGlyphs>& run = m.runs[0];
        EXPECT_EQ(utf8(run->getUnicodeString()), "Ag");
        CReadFont read(readAll(run->getFont()->getFontStream()));
        ASSERT_TRUE(read.face) << "FreeType refuses the DOM font";
        DOMGlyphDataVector glyphs;
        run->getGlyphs(glyphs);
        ASSERT_EQ(glyphs.size(), 2u);
        // The glyphs FreeType finds for the characters, by name or by character map.
        if (FT_HAS_GLYPH_NAMES(read.face)) {
            EXPECT_EQ(read.glyphName(glyphs[0].glyphIndex), "A");
            EXPECT_EQ(read.glyphName(glyphs[1].glyphIndex), "g");
        } else {
            EXPECT_EQ(glyphs[0].glyphIndex, FT_Get_Char_Index(read.face, 'A'));
        }
        // The advance is the font's own (in ems); the run is set at em size 1 and its
        // transform scales the em to 20 points of content space.
        EXPECT_NEAR(run->getFontRenderingEmSize(), 1, 1e-9);
        EXPECT_NEAR(run->getTransform().xx, 20, 1e-4);
        EXPECT_NEAR(run->getTransform().yy, -20, 1e-4);
        FT_Load_Glyph(read.face, glyphs[0].glyphIndex, FT_LOAD_NO_SCALE);
        EXPECT_NEAR(glyphs[0].advance, double(read.face->glyph->metrics.horiAdvance) / read.face->units_per_EM, 2e-4);
        // The run starts at the text position.
        const CTransformMatrix<double> t = run->getTransform();
        EXPECT_NEAR(t.dx, 10, 1e-4);
        EXPECT_NEAR(t.dy, 40, 1e-4);
        (void)c.namedGlyphs;
    }
}

TEST_F(PdfTextTest, TheDumpOfAStandardFontLine) {
    // Helvetica (its subset tag dropped) is drawn with the base 35 face
    // converted to CFF, under the name the document asked for; H i ! with
    // the face's own widths of 722, 222 and 278, which the runs leave to the
    // font; the second line is a run of its own over the same font.
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 12 Tf 10 40 Td (Hi!) Tj 0 -20 Td (Hi) Tj ET",
                                                "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica >>"));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(dumpDOMTree(p.get())),
              "FixedPage size=[400 133.333]\n"
              "  Group matrix=[1.33333 0 0 -1.33333 0 133.333]\n"
              "    Glyphs font=#1(Helvetica) em=1 origin=[0 0] matrix=[12 0 0 -12 10 40] indices=\"41;74;2\" fill=SolidColor(DeviceGray) {RenderingIntent=1}\n"
              "    Glyphs font=#1(Helvetica) em=1 origin=[0 0] matrix=[12 0 0 -12 10 20] indices=\"41;74\" fill=SolidColor(DeviceGray) {RenderingIntent=1}\n");
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 2u);
    DOMGlyphDataVector placed;
    m.runs[0]->getGlyphs(placed);
    ASSERT_EQ(placed.size(), 3u);
    const double widths[] = {0.722, 0.222, 0.278};
    for (uint32_t i = 0; i < 3; ++i) EXPECT_NEAR(placed[i].advance, widths[i], 1e-3) << i;
}

TEST_F(PdfTextTest, UnembeddedStandardFontsUseTheirBase35Faces) {
    struct CCase {
        const char* baseFont;
        const char* face;
        char16_t unicode;  // of the code 'l'
    };
    const CCase cases[] = {
        {"Times-Roman", "NimbusRoman-Regular", u'l'},
        {"Courier-Bold", "NimbusMonoPS-Bold", u'l'},
        {"Helvetica-Oblique", "NimbusSans-Italic", u'l'},
        {"Bookman-Light", "URWBookman-Light", u'l'},
        {"Palatino-BoldItalic", "P052-BoldItalic", u'l'},
        {"Symbol", "StandardSymbolsPS", u'\u03BB'},  // lambda
        {"ZapfDingbats", "D050000L", u'\u25CF'},     // a filled circle (a72)
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.baseFont);
        shared_ptr<IDOMFixedPage> p = page(textFile(
            "BT /F1 12 Tf 10 40 Td (l) Tj ET", "<< /Type /Font /Subtype /Type1 /BaseFont /" + std::string(c.baseFont) + " >>"));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
        auto font = dynamicCast<IDOMFontOpenType>(m.runs[0]->getFont());
        ASSERT_TRUE(font);
        // Drawn with the base 35 face, the DOM font keeps the name the document asked for.
        EXPECT_EQ(std::string(font->getName()), c.baseFont) << c.face;
        const KPLString text = m.runs[0]->getUnicodeString();
        ASSERT_EQ(text.size(), 1u);
        EXPECT_EQ(uint32_t(text[0]), uint32_t(c.unicode));
    }
}

// The outline of a glyph as FreeType loads it, in font units (empty when it cannot).
std::vector<std::pair<long, long>> outlineOf(FT_Face face, FT_UInt glyph) {
    std::vector<std::pair<long, long>> points;
    if (!face || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) ||
        face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return points;
    const FT_Outline& o = face->glyph->outline;
    for (short i = 0; i < o.n_points; ++i) points.emplace_back(o.points[i].x, o.points[i].y);
    for (short i = 0; i < o.n_contours; ++i) points.emplace_back(-1, o.contours[i]);
    return points;
}

// The names of the glyphs of a DOM run, by FreeType's reading of its font's program.
std::string glyphNamesOf(const shared_ptr<IDOMGlyphs>& run, const std::string& program) {
    CReadFont read(program);
    DOMGlyphDataVector glyphs;
    run->getGlyphs(glyphs);
    std::string names;
    for (const auto& g : glyphs) names += (names.empty() ? "" : " ") + read.glyphName(uint16_t(g.glyphIndex));
    return names;
}

TEST_F(PdfTextTest, EmbeddedType1CFontsDrawTheGlyphsFreeTypeFindsForTheirCodes) {
    // A subset as producers write it: its own encoding gives the glyphs the
    // codes 1 to 6 in glyph order, and the document's encoding names them.
    const std::vector<std::string> names = {"A", "B", "quoteright", "quotedblleft", "eacute", "quotedblright"};
    const std::string program = cffProgram(names, {1, 2, 3, 4, 5, 6});
    CReadFont oracle(program);
    ASSERT_TRUE(oracle.face) << "FreeType refuses the fixture";
    // What FreeType finds for a code: a glyph of the name the encoding gives,
    // the glyph its Unicode map gives for a uniXXXX name, or, where the
    // document's encoding names nothing, the glyph of the program's own encoding.
    auto byName = [&](const char* n) { return FT_Get_Name_Index(oracle.face, const_cast<char*>(n)); };
    auto byUnicode = [&](FT_ULong u) {
        FT_Select_Charmap(oracle.face, FT_ENCODING_UNICODE);
        return FT_Get_Char_Index(oracle.face, u);
    };
    auto byOwnCode = [&](FT_ULong code) {
        FT_Select_Charmap(oracle.face, FT_ENCODING_ADOBE_CUSTOM);
        return FT_Get_Char_Index(oracle.face, code);
    };
    struct CCase {
        const char* encoding;  // the /Encoding entry, or nothing
        std::string shown;
        std::vector<FT_UInt> glyphs;
    };
    const CCase cases[] = {
        {"/WinAnsiEncoding", "AB\x92\x93\xE9\x94",
         {byName("A"), byName("B"), byName("quoteright"), byName("quotedblleft"), byName("eacute"), byName("quotedblright")}},
        {"<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [65 /B /A 39 /quoteright] >>", "AB'\xE9",
         {byName("B"), byName("A"), byName("quoteright"), byName("eacute")}},
        {"<< /BaseEncoding /MacRomanEncoding >>", "\xD5\xD2\x8E\xD3",
         {byName("quoteright"), byName("quotedblleft"), byName("eacute"), byName("quotedblright")}},
        {"<< /Differences [2 /A 65 /uni2019 /uni201C] >>", std::string("\x01\x02\x03" "AB", 5),
         {byOwnCode(1), byName("A"), byOwnCode(3), byUnicode(0x2019), byUnicode(0x201C)}},
        {"", std::string("\x01\x02\x05\x06", 4), {byOwnCode(1), byOwnCode(2), byOwnCode(5), byOwnCode(6)}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.encoding);
        for (FT_UInt g : c.glyphs) ASSERT_NE(g, 0u) << "the fixture names a glyph FreeType does not find";
        std::vector<std::string> more = {
            "<< /Type /FontDescriptor /FontName /ABCDEF+OrvoTestCFF /Flags 32 /FontBBox [0 0 600 700] /ItalicAngle 0 "
            "/Ascent 700 /Descent 0 /CapHeight 700 /StemV 80 /FontFile3 7 0 R >>",
            streamObject("/Subtype /Type1C", program)};
        const std::string encoding = *c.encoding ? std::string(" /Encoding ") + c.encoding : std::string();
        const std::string font =
            "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+OrvoTestCFF /FontDescriptor 6 0 R" + encoding + " >>";
        shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 20 Tf 10 40 Td <" + hexOf(c.shown) + "> Tj ET", font, more));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
        CReadFont drawn(readAll(m.runs[0]->getFont()->getFontStream()));
        ASSERT_TRUE(drawn.face) << "FreeType refuses the DOM font";
        DOMGlyphDataVector glyphs;
        m.runs[0]->getGlyphs(glyphs);
        ASSERT_EQ(glyphs.size(), c.glyphs.size());
        for (size_t i = 0; i < glyphs.size(); ++i) {
            SCOPED_TRACE("code " + std::to_string(uint8_t(c.shown[i])));
            const auto expected = outlineOf(oracle.face, c.glyphs[i]);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(outlineOf(drawn.face, FT_UInt(glyphs[i].glyphIndex)), expected);
            EXPECT_NE(outlineOf(drawn.face, FT_UInt(glyphs[i].glyphIndex)), outlineOf(oracle.face, 0)) << ".notdef";
        }
    }
}

TEST_F(PdfTextTest, AMultipleMasterFontFileGivesRunsOfTheInstanceOfItsWeightVector) {
    struct CCase {
        const char* what;
        std::vector<double> weights;
        const char* names;  // of the run's glyphs in its DOM font
        std::vector<std::pair<long, long>> square;  // the first glyph's outline (points, then contour ends as -1, end)
    };
    const CCase cases[] = {
        // The square's side blends from 100 to 300.
        {"two weights", {0.25, 0.75}, "square corner", {{0, 0}, {250, 0}, {250, 250}, {0, 250}, {-1, 3}}},
        {"the first master", {1, 0}, "square corner", {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {-1, 3}}},
        // Refused: the text comes from the substitute.
        {"three weights for two masters", {0.25, 0.5, 0.25}, "A B", {}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        const samples::Bytes bytes = samples::makeTwoMasterType1(c.weights);
        const std::string program(bytes.begin(), bytes.end());
        const size_t clear = program.find("eexec") + 6, trailer = program.rfind("\n0000") + 1;
        std::vector<std::string> more = {
            "<< /Type /FontDescriptor /FontName /OrvoTwoMasters /Flags 4 /FontBBox [0 0 300 500] /ItalicAngle 0 "
            "/Ascent 500 /Descent 0 /CapHeight 500 /StemV 80 /FontFile 7 0 R >>",
            streamObject("/Length1 " + std::to_string(clear) + " /Length2 " + std::to_string(trailer - clear) +
                             " /Length3 " + std::to_string(program.size() - trailer),
                         program)};
        const std::string font = "<< /Type /Font /Subtype /MMType1 /BaseFont /OrvoTwoMasters /FirstChar 65 "
                                 "/LastChar 66 /Widths [500 500] /FontDescriptor 6 0 R >>";
        shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 20 Tf 10 40 Td (AB) Tj ET", font, more));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
        EXPECT_EQ(m.paths, 0) << dumpDOMTree(p.get());
        const std::string domFont = readAll(m.runs[0]->getFont()->getFontStream());
        EXPECT_EQ(glyphNamesOf(m.runs[0], domFont), c.names);
        if (c.square.empty()) continue;
        CReadFont drawn(domFont);
        ASSERT_TRUE(drawn.face) << "FreeType refuses the DOM font";
        DOMGlyphDataVector glyphs;
        m.runs[0]->getGlyphs(glyphs);
        ASSERT_EQ(glyphs.size(), 2u);
        EXPECT_EQ(outlineOf(drawn.face, FT_UInt(glyphs[0].glyphIndex)), c.square);
        EXPECT_NEAR(glyphs[0].advance, 0.5, 1e-6);
    }
}

TEST_F(PdfTextTest, UnembeddedStandardFontsKeepTheQuotesOfTheirEncodings) {
    // Each encoding spells the two single and the two double quotes in its
    // own codes; the Differences name them over WinAnsi's straight quote and
    // grave accent.
    struct CCase {
        const char* encoding;
        std::string shown;
    };
    const CCase cases[] = {
        {"<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [39 /quoteright 96 /quoteleft] >>", "`'\x93\x94"},
        {"<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [32 /space] >>", "\x91\x92\x93\x94"},
        {"/WinAnsiEncoding", "\x91\x92\x93\x94"},
        {"<< /BaseEncoding /MacRomanEncoding /Differences [32 /space] >>", "\xD4\xD5\xD2\xD3"},
        {"<< /Differences [32 /space] >>", "`'\xAA\xBA"},
        {"<< /Differences [1 /quoteleft /quoteright /quotedblleft /quotedblright] >>", "\x01\x02\x03\x04"},
    };
    for (const char* baseFont : {"Times-Roman", "Bookman-Light"}) {
        for (const CCase& c : cases) {
            SCOPED_TRACE(std::string(baseFont) + " " + c.encoding);
            shared_ptr<IDOMFixedPage> p = page(
                textFile("BT /F1 20 Tf 10 40 Td <" + hexOf("tor" + c.shown + "s") + "> Tj ET",
                         "<< /Type /Font /Subtype /Type1 /BaseFont /" + std::string(baseFont) + " /Encoding " +
                             c.encoding + " >>"));
            ASSERT_TRUE(p);
            const CMarks m = marksOf(p);
            ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
            EXPECT_EQ(glyphNamesOf(m.runs[0], readAll(m.runs[0]->getFont()->getFontStream())), "t o r quoteleft quoteright quotedblleft quotedblright s");
            EXPECT_EQ(m.runs[0]->getUnicodeString(), KPLString(u"tor\u2018\u2019\u201C\u201Ds"));
        }
    }
}

TEST_F(PdfTextTest, ACidFontMapsItsCidsThroughCidToGidMap) {
    // CIDs 1 and 2 stand for DejaVu's A and B through the map.
    std::string map(6, '\0');
    map[2] = 0, map[3] = 36, map[4] = 0, map[5] = 37;
    const std::vector<std::string> more = {
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << /Registry (Adobe) /Ordering "
        "(Identity) /Supplement 0 >> /FontDescriptor 7 0 R /CIDToGIDMap 9 0 R /DW 500 /W [1 [700 650]] >>",
        "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [0 -200 1000 900] /FontFile2 8 0 R >>",
        streamObject("", fileBytes(kDejaVu)), streamObject("", map)};
    const std::string font = "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H "
                             "/DescendantFonts [6 0 R] >>";
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 10 Tf 10 40 Td <000100020001> Tj ET", font, more));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
    DOMGlyphDataVector glyphs;
    m.runs[0]->getGlyphs(glyphs);
    ASSERT_EQ(glyphs.size(), 3u);
    EXPECT_EQ(glyphs[0].glyphIndex, 36);
    EXPECT_EQ(glyphs[1].glyphIndex, 37);
    EXPECT_EQ(glyphs[2].glyphIndex, 36);
    // The W widths place the glyphs, not the font's advances.
    EXPECT_NEAR(glyphs[0].advance, 0.7, 1e-4);
    EXPECT_NEAR(glyphs[1].advance, 0.65, 1e-4);
    CReadFont read(readAll(m.runs[0]->getFont()->getFontStream()));
    EXPECT_TRUE(read.face);
    // The DOM font keeps the CID map.
    auto domFont = dynamicCast<IDOMFontOpenType>(m.runs[0]->getFont());
    ASSERT_TRUE(domFont && domFont->getCIDMap());
    ASSERT_EQ(domFont->getCIDMap()->cidToGlyph.size(), 3u);
    EXPECT_EQ(domFont->getCIDMap()->cidToGlyph[2], 37);
}

// Objects 6 to 9: DejaVu as a CID font whose CIDs 1, 2 and 3 are its A, B and C.
std::vector<std::string> dejaVuCidObjects(const std::vector<std::string>& more) {
    std::vector<std::string> objects = {
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << /Registry (Adobe) /Ordering "
        "(Identity) /Supplement 0 >> /FontDescriptor 7 0 R /CIDToGIDMap 9 0 R >>",
        "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [0 -200 1000 900] /FontFile2 8 0 R >>",
        streamObject("", fileBytes(kDejaVu)), streamObject("", std::string("\0\0\0\x24\0\x25\0\x26", 8)),
    };
    objects.insert(objects.end(), more.begin(), more.end());
    return objects;
}

TEST_F(PdfTextTest, ToUnicodeGivesTheTextOfTheGlyphs) {
    // CID 1 is "f" and "i" (a ligature), CID 2 an 'x' through a range, CID 3 is unmapped;
    // the glyphs are still DejaVu's A, B and C.
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
        "1 beginbfchar <0001> <00660069> endbfchar\n"
        "1 beginbfrange <0002> <0002> <0078> endbfrange\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    const std::vector<std::string> more = dejaVuCidObjects({streamObject("", cmap)});
    const std::string font = "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H "
                             "/DescendantFonts [6 0 R] /ToUnicode 10 0 R >>";
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 10 Tf 10 40 Td <000100020003> Tj ET", font, more));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
    // The unmapped CID falls back to the font's own character map.
    EXPECT_EQ(utf8(m.runs[0]->getUnicodeString()), "fixC");
    DOMGlyphDataVector glyphs;
    m.runs[0]->getGlyphs(glyphs);
    ASSERT_EQ(glyphs.size(), 3u);
    EXPECT_EQ(glyphs[0].glyphIndex, 36);
    EXPECT_EQ(utf8(KPLString(glyphs[0].unicode.begin(), glyphs[0].unicode.end())), "fi");
    EXPECT_EQ(glyphs[1].glyphIndex, 37);
    EXPECT_EQ(glyphs[2].glyphIndex, 38);
}

TEST_F(PdfTextTest, ToUnicodeIsAskedWithTheCodesNotTheCidsOfTheCMap) {
    // One-byte codes A B C are CIDs 1 2 3 (DejaVu's A B C); the ToUnicode map
    // says X Y Z for the codes. Asked with the CIDs it would say nothing.
    const std::string encoding =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "/CMapName /Test-Bytes def\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n"
        "1 begincidrange <41> <43> 1 endcidrange\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    const std::string toUnicode =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n"
        "1 beginbfrange <41> <43> <0058> endbfrange\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    const std::vector<std::string> more =
        dejaVuCidObjects({streamObject("", toUnicode), streamObject("/Type /CMap /CMapName /Test-Bytes", encoding)});
    const std::string font = "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding 11 0 R "
                             "/DescendantFonts [6 0 R] /ToUnicode 10 0 R >>";
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 10 Tf 10 40 Td (ABC) Tj ET", font, more));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
    EXPECT_EQ(utf8(m.runs[0]->getUnicodeString()), "XYZ");
    EXPECT_EQ(std::string(m.runs[0]->getIndices()).substr(0, 3), "36,") << dumpDOMTree(p.get());
}

TEST_F(PdfTextTest, GlyphsMergeAlongALineAndSplitWhereTheRunCannotCarryThem) {
    struct CCase {
        const char* content;
        const char* runs;  // the glyph count of each run
    };
    const CCase cases[] = {
        {"BT /F1 12 Tf 10 40 Td (AB) Tj (C) Tj ET", "3"},
        {"BT /F1 12 Tf 10 40 Td [(A) -500 (B)] TJ ET", "2"},
        {"BT /F1 12 Tf 2 Tc 10 40 Td (AB) Tj ET", "2"},
        {"BT /F1 12 Tf 10 40 Td (A) Tj 0 -14 Td (B) Tj ET", "1 1"},
        {"BT /F1 12 Tf 10 40 Td (A) Tj 1 0 0 rg (B) Tj ET", "1 1"},
        {"BT /F1 12 Tf 10 40 Td (A) Tj /F1 14 Tf (B) Tj ET", "1 1"},
        {"BT /F1 12 Tf 10 40 Td (A) Tj ET 0 0 5 5 re f BT /F1 12 Tf 20 40 Td (B) Tj ET", "1 1"},
        // A rise under half an em joins the run as the glyph's v offset.
        {"BT /F1 12 Tf 10 40 Td (A) Tj 5 Ts (B) Tj ET", "2"},
        {"BT /F1 12 Tf 10 40 Td (A) Tj 7 Ts (B) Tj ET", "1 1"},
        // Two ems and more past the last glyph's origin, or behind it: a run of its own.
        {"BT /F1 12 Tf 10 40 Td [(A) -900 (B)] TJ ET", "1 1"},
        {"BT /F1 12 Tf 10 40 Td [(A) 700 (B)] TJ ET", "1 1"},
    };
    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.content);
        shared_ptr<IDOMFixedPage> p = page(textFile(c.content, helvetica));
        ASSERT_TRUE(p);
        std::string runs;
        for (const auto& r : marksOf(p).runs) {
            DOMGlyphDataVector g;
            r->getGlyphs(g);
            runs += (runs.empty() ? "" : " ") + std::to_string(g.size());
        }
        EXPECT_EQ(runs, c.runs) << dumpDOMTree(p.get());
    }
}

TEST_F(PdfTextTest, TheAdvancesCarryTheSpacingAndTheKerning) {
    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    // Helvetica's A is 667 units wide: 2 points of character spacing at 10
    // points are 0.2 em more, a TJ number of -500 half an em more.
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 10 Tf 2 Tc 10 40 Td [(A) -500 (A)] TJ ET", helvetica));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 1u);
    DOMGlyphDataVector g;
    m.runs[0]->getGlyphs(g);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_NEAR(g[0].advance, 0.667 + 0.2 + 0.5, 1e-4);
    EXPECT_NEAR(g[1].advance, 0.667 + 0.2, 1e-4);
}

TEST_F(PdfTextTest, AGlyphBehindTheLastOriginStartsARunOfItsOwn) {
    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    // B starts 0.833 em behind A's origin: offsets are never negative, so B
    // starts a run at its own origin, and C (after B's 0.667) joins it.
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 10 Tf 100 40 Td [(A) 1500 (BC)] TJ ET", helvetica));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 2u) << dumpDOMTree(p.get());
    DOMGlyphDataVector a, bc;
    m.runs[0]->getGlyphs(a);
    m.runs[1]->getGlyphs(bc);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(bc.size(), 2u);
    EXPECT_NEAR(m.runs[1]->getTransform().dx, 100 + 10 * (0.667 - 1.5), 1e-3);
    EXPECT_NEAR(bc[0].advance, 0.667, 1e-4);
    for (const auto& g : bc) EXPECT_GE(g.uOffset, 0);
}

TEST_F(PdfTextTest, ANegativeWidthInsideAStringMovesTheNextGlyphBack) {
    // A is -300 units wide, B 500: A advances nothing, B starts 0.3 em back
    // through its offset and advances what is left of its width; both stay
    // one run. The next string starts where the widths put the line, in a
    // run of its own (a run ending in an offset is not extended).
    const std::string font =
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 65 /LastChar 66 /Widths [-300 500] >>";
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 10 Tf 100 40 Td (AB) Tj (A) Tj ET", font));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 2u) << dumpDOMTree(p.get());
    DOMGlyphDataVector g;
    m.runs[0]->getGlyphs(g);
    ASSERT_EQ(g.size(), 2u) << dumpDOMTree(p.get());
    EXPECT_NEAR(g[0].advance, 0, 1e-4);
    EXPECT_NEAR(g[1].uOffset, -0.3, 1e-4);
    EXPECT_NEAR(g[1].advance, 0.2, 1e-4);
    EXPECT_NEAR(m.runs[0]->getTransform().dx, 100, 1e-3);
    EXPECT_NEAR(m.runs[1]->getTransform().dx, 100 + 10 * (-0.3 + 0.5), 1e-3);
}

// The page's content as a line per node: G for a marked-content group with
// its tag, then its children in brackets; T for a glyph run with its text; P for a path.
std::string outline(const shared_ptr<IDOMNode>& node) {
    std::string s;
    for (shared_ptr<IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (!s.empty()) s += " ";
        if (auto g = dynamicCast<IDOMGlyphs>(c)) s += "T" + utf8(g->getUnicodeString());
        else if (dynamicCast<IDOMPathNode>(c)) s += "P";
        else if (auto group = dynamicCast<IDOMGroup>(c)) {
            auto details = group->getMarkedContentDetails();
            s += (details ? "G" + std::string(details->getTag()) : std::string("g")) + "[" + outline(c) + "]";
        } else s += "?";
    }
    return s;
}

// A code that a substitute face can show only as its .notdef, with no text
// but a blank or the replacement character, is placed in no run; the glyphs
// around it keep their places.
TEST_F(PdfTextTest, ANotdefOfASubstituteFaceIsLeftOut) {
    const std::string font =
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /nosuchglyph] >> >>";
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 12 Tf 10 40 Td (BAB) Tj ET", font));
    ASSERT_TRUE(p);
    EXPECT_EQ(outline(p->getFirstChild()), "TBB") << dumpDOMTree(p.get());
}

TEST_F(PdfTextTest, MarkedContentNestsStrictlyWithTextObjects) {
    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    struct CCase {
        const char* content;
        const char* page;
    };
    const CCase cases[] = {
        {"/Span BMC BT /F1 12 Tf 10 40 Td (A) Tj ET EMC", "GSpan[TA]"},
        // Begun before BT, ended inside it with nothing painted before: it wraps the text so far.
        {"/P BMC BT /F1 12 Tf 10 40 Td (A) Tj EMC (B) Tj ET", "GP[TA] TB"},
        // Begun inside BT, ended after ET: the text inside it, and what follows ET in a continuation.
        {"BT /F1 12 Tf 10 40 Td (A) Tj /P <</MCID 0>> BDC (B) Tj ET 0 0 5 5 re f EMC 0 0 6 6 re f",
         "TA GP[TB] GP[P] P"},
        // Ended inside BT after painting before it: the end waits for ET.
        // (Asking whether the text entry is empty ends its pending run: B starts one of its own.)
        {"/P BMC 0 0 5 5 re f BT /F1 12 Tf 10 40 Td (A) Tj EMC (B) Tj ET 0 0 6 6 re f", "GP[P TA TB] P"},
        // Text after the deferred end, and a begin deferred after it, keep the page: they end
        // inside the first sequence; the second opens at ET.
        {"/P BMC 0 0 5 5 re f BT /F1 12 Tf 10 40 Td (A) Tj EMC (B) Tj /Q BMC (C) Tj ET EMC", "GP[P TA TB TC] GQ[]"},
        // An empty graphics state between them is passed over: the text so far still goes inside.
        {"/P BMC q BT /F1 12 Tf 10 40 Td (A) Tj EMC (B) Tj ET Q", "GP[TA] TB"},
        // A point inside a text object: the text object goes on in its first entry.
        {"BT /F1 12 Tf 10 40 Td (A) Tj /P MP (B) Tj ET", "TA GP[] TB"},
        // Nested inside and around a text object.
        {"/A BMC BT /F1 12 Tf 10 40 Td /B BMC (A) Tj EMC (B) Tj ET EMC", "GA[GB[TA] TB]"},
        // Unbalanced EMCs change nothing; marked content left open ends with the page.
        {"EMC BT /F1 12 Tf 10 40 Td (A) Tj EMC ET EMC /X BMC 0 0 5 5 re f", "TA GX[P]"},
        // An ET without its BT changes nothing: the page goes on.
        {"ET 0 0 5 5 re f /P BMC ET 0 0 6 6 re f EMC", "P GP[P]"},
        // Tagged sequences that paint nothing stay as empty tagged groups.
        {"/Artifact BMC EMC /Empty BMC EMC BT /F1 12 Tf 10 40 Td (A) Tj ET", "GArtifact[] GEmpty[] TA"},
        // A text object left open ends with the page; q inside BT is lifted over ET.
        {"BT /F1 12 Tf 10 40 Td (A) Tj", "TA"},
        {"BT /F1 12 Tf 10 40 Td q (A) Tj ET 0 0 5 5 re f Q", "TA P"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.content);
        shared_ptr<IDOMFixedPage> p = page(textFile(c.content, helvetica));
        ASSERT_TRUE(p);
        EXPECT_EQ(outline(p->getFirstChild()), c.page) << dumpDOMTree(p.get());
    }
}

// The details of marked content carry its property list: inline, or the Properties resource its
// name gives (direct, or indirect with its entries as they are, a reference becoming a far reference);
// a name no resource gives leaves none. Artifacts keep theirs, and an MCID without a structure
// tree is a property like any other.
TEST_F(PdfTextTest, MarkedContentDetailsCarryTheirPropertyLists) {
    using namespace TulnOrvo;
    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const std::string resources = "/Properties << /MC0 << /ActualText (Sun) >> /MC1 6 0 R >>";
    const std::vector<std::string> more = {"<< /ActualText 7 0 R >>", "(Day)"};
    struct Case {
        const char* content;
        const char* key;    // the entry looked at, or null for details without properties
        int32_t type;       // its type
        const char* value;  // a string's or name's bytes
        bool artifact;
    } cases[] = {
        {"/Span <</ActualText (Earth)>> BDC BT /F1 12 Tf 10 40 Td (World) Tj ET EMC", "ActualText", ePDFString,
         "Earth", false},
        {"/Span /MC0 BDC BT /F1 12 Tf 10 40 Td (Moon) Tj ET EMC", "ActualText", ePDFString, "Sun", false},
        {"/Span /MC1 BDC BT /F1 12 Tf 10 40 Td (Night) Tj ET EMC", "ActualText", ePDFFarReference, "", false},
        {"/Span /Nowhere BDC BT /F1 12 Tf 10 40 Td (kept) Tj ET EMC", nullptr, 0, "", false},
        {"/Span BMC BT /F1 12 Tf 10 40 Td (plain) Tj ET EMC", nullptr, 0, "", false},
        {"/Artifact <</Type /Pagination>> BDC BT /F1 12 Tf 10 40 Td (3) Tj ET EMC", "Type", ePDFName, "Pagination",
         true},
        {"/P <</MCID 0>> BDC BT /F1 12 Tf 10 40 Td (tagged) Tj ET EMC", "MCID", ePDFInteger, "", false},
        // Begun inside a text object: the continuation after ET carries them too.
        {"BT /F1 12 Tf 10 40 Td /Span /MC0 BDC (A) Tj ET 0 0 5 5 re f EMC", "ActualText", ePDFString, "Sun", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        shared_ptr<IDOMFixedPage> p = page(textFile(c.content, helvetica, more, resources));
        ASSERT_TRUE(p);
        int groups = 0;
        for (shared_ptr<IDOMNode> n = p->getFirstChild()->getFirstChild(); n; n = n->getNextSibling()) {
            auto group = dynamicCast<IDOMGroup>(n);
            if (!group) continue;
            ++groups;
            shared_ptr<IMarkedContentDetails> details = group->getMarkedContentDetails();
            ASSERT_TRUE(details) << dumpDOMTree(p.get());
            EXPECT_EQ(dynamicCast<IMarkedContentArtifactDetails>(details) != nullptr, c.artifact);
            shared_ptr<IPDFObject> properties = details->getProperties();
            if (!c.key) {
                EXPECT_FALSE(properties);
                continue;
            }
            auto dict = dynamicCast<IPDFDictionary>(properties);
            ASSERT_TRUE(dict);
            shared_ptr<IPDFObject> v = dict->get(c.key);
            ASSERT_TRUE(v);
            EXPECT_EQ(int32_t(v->getType()), c.type);
            KPLSysString bytes;
            if (v->getString(bytes)) {
                EXPECT_EQ(std::string(bytes.data(), bytes.size()), c.value);
            }
        }
        EXPECT_GE(groups, 1) << dumpDOMTree(p.get());
    }
}

// A Type 3 font of four glyphs: a and c uncoloured (d1), c drawing an image
// mask; b sets its own colour (d0); d is named by no code.
std::string type3Font(std::vector<std::string>& more) {
    more.push_back(streamObject("", "1000 0 0 0 800 800 d1 100 0 600 700 re f"));
    more.push_back(streamObject("", "1000 0 d0 1 0 0 rg 0 0 500 500 re f"));
    more.push_back(streamObject("", std::string("1000 0 0 0 1000 1000 d1 q 800 0 0 800 0 0 cm "
                                                "BI /IM true /W 2 /H 2 /BPC 1 ID \x80\x40 EI Q")));
    more.push_back(streamObject("", "500 0 0 0 10 10 d1 0 0 10 10 re f"));
    return "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
           "/CharProcs << /a 6 0 R /b 7 0 R /c 8 0 R /d 9 0 R >> "
           "/Encoding << /Type /Encoding /Differences [97 /a /b /c] >> "
           "/FirstChar 97 /LastChar 99 /Widths [1000 1000 1000] >>";
}

// Text marks of a page: T and the text of a glyph run (~ when invisible), P
// a path, S and the text of a stroked char-path group, C and the text of a
// clipping one with what it clips in braces, g[...] any other group.
std::string textMarks(const shared_ptr<IDOMNode>& node) {
    std::string s;
    auto glyphText = [](const shared_ptr<IDOMNode>& group) {
        std::string t;
        for (shared_ptr<IDOMNode> c = group->getFirstChild(); c; c = c->getNextSibling()) {
            auto g = dynamicCast<IDOMGlyphs>(c);
            if (!g) return std::string("?");
            // Outlines of glyphs: black, flagged as a text path.
            t += utf8(g->getUnicodeString()) + (g->isTextPath() ? "" : "!");
        }
        return t;
    };
    for (shared_ptr<IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (!s.empty()) s += " ";
        if (auto g = dynamicCast<IDOMGlyphs>(c)) s += "T" + utf8(g->getUnicodeString()) + (g->isInvisible() ? "~" : "");
        else if (dynamicCast<IDOMPathNode>(c)) s += "P";
        else if (auto cp = dynamicCast<IDOMCharPathGroup>(c)) {
            if (cp->getCharPathType() == 0)
                s += "S" + glyphText(c) + (cp->getStrokePaths() ? "" : "(no stroke)");
            else
                s += "C" + glyphText(c) + "{" + (cp->getClippedContent() ? textMarks(cp->getClippedContent()) : "") + "}";
        } else if (dynamicCast<IDOMGroup>(c)) {
            s += "g[" + textMarks(c) + "]";
        } else {
            s += "?";
        }
    }
    return s;
}

TEST_F(PdfTextTest, StrokedAndClippingTextBecomeCharPathGroupsOfItsGlyphs) {
    // Each mode with a simple font, a CID font and a Type 3 font; "XY"
    // stands for the two glyphs' text. A Type 3 font's glyphs paint as their
    // procedures say: in a file before 2.0 every visible mode fills them.
    // Filled and stroked text of a simple font goes a glyph at a time.
    struct CFont {
        const char* what;
        std::string font;
        std::vector<std::string> more;
        std::string shown;
        std::string text;
        bool fillsOnly = false;
    };
    std::vector<std::string> type3;
    const std::string t3 = type3Font(type3);
    const CFont fonts[] = {
        {"simple", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", {}, "(AB)", "AB"},
        {"CID", "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H /DescendantFonts [6 0 R] >>",
         dejaVuCidObjects({}), "<00010002>", "AB"},
        {"Type 3", t3, type3, "(ac)", "ac", true},
    };
    struct CMode {
        int mode;
        const char* marks;
    };
    // Filling modes make runs, stroking ones a stroked char-path group,
    // clipping ones (at ET) a clipping group around what follows.
    const CMode modes[] = {{0, "TXY P"},      {1, "SXY P"},      {2, "TXY SXY P"},      {3, "TXY~ P"},
                           {4, "TXY CXY{P}"}, {5, "SXY CXY{P}"}, {6, "TXY SXY CXY{P}"}, {7, "CXY{P}"}};
    for (const CFont& f : fonts) {
        for (const CMode& m : modes) {
            SCOPED_TRACE(std::string(f.what) + " mode " + std::to_string(m.mode));
            shared_ptr<IDOMFixedPage> p = page(textFile(
                "BT /F1 20 Tf " + std::to_string(m.mode) + " Tr 10 40 Td " + f.shown + " Tj ET 0 0 300 100 re f",
                f.font, f.more));
            ASSERT_TRUE(p);
            std::string expected = f.fillsOnly && m.mode != 3 ? "TXY P" : m.marks;
            // Filled and stroked, a simple font's glyphs go one at a time.
            if (std::string(f.what) == "simple" && (m.mode == 2 || m.mode == 6))
                expected = m.mode == 2 ? "TA SA TB SB P" : "TA SA TB SB CXY{P}";
            for (size_t at; (at = expected.find("XY")) != std::string::npos;) expected.replace(at, 2, f.text);
            EXPECT_EQ(textMarks(p->getFirstChild()), expected) << dumpDOMTree(p.get());
        }
    }
}

TEST_F(PdfTextTest, TheDumpOfStrokedClippingText) {
    // I of Helvetica (a bar 1.88 points wide at 20 points) rendered in mode
    // 5: its stroke in user space (under the matrix at BT: the line width is
    // not the text matrix's), then a clip by its
    // outline around the rectangle after ET; both groups hold the glyph as a
    // black run at the text position.
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 20 Tf 5 Tr 10 40 Td (I) Tj ET 0 0 300 100 re f",
                                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(dumpDOMTree(p.get())),
              "FixedPage size=[400 133.333]\n"
              "  Group matrix=[1.33333 0 0 -1.33333 0 133.333]\n"
              "    CharPathGroup type=0\n"
              "      stroke: Path stroke=SolidColor(DeviceGray) miterstyle=1 data=\"F1 M 13.88,54.58 L 12,54.58 12,40 13.88,40 Z\" {RenderingIntent=1}\n"
              "      Glyphs font=#1(Helvetica) em=1 origin=[0 0] matrix=[20 0 0 -20 10 40] indices=\"42\" fill=SolidColor(DeviceGray)\n"
              "    CharPathGroup clip=[12 40 1.88 14.58] type=1\n"
              "      clipped: Group\n"
              "        Path fill=SolidColor(DeviceGray) data=\"F1 M 0,0 L 300,0 300,100 0,100 Z\" {RenderingIntent=1}\n"
              "      Glyphs font=#1(Helvetica) em=1 origin=[0 0] matrix=[20 0 0 -20 10 40] indices=\"42\" fill=SolidColor(DeviceGray)\n");
}

TEST_F(PdfTextTest, ClipsByTextGatherTheGlyphsOfTheTextObjectAndEndWithTheirState) {
    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    struct CCase {
        const char* content;
        const char* marks;
    };
    const CCase cases[] = {
        // Several Tj of one text object make one clip at ET.
        {"BT /F1 20 Tf 7 Tr 10 40 Td (A) Tj 30 0 Td (B) Tj [(C) -500 (D)] TJ ET 0 0 300 100 re f", "CABCD{P}"},
        {"BT /F1 20 Tf 5 Tr 10 40 Td (A) Tj 30 0 Td (B) Tj ET 0 0 300 100 re f", "SA SB CAB{P}"},
        // The clip holds what is painted until its state is restored.
        {"q BT /F1 20 Tf 7 Tr 10 40 Td (AB) Tj ET 0 0 300 100 re f 0 0 5 5 re f Q 0 0 6 6 re f", "CAB{P P} P"},
        // A text object that clips and shows nothing clips nothing.
        {"q BT /F1 20 Tf 7 Tr ET 0 0 300 100 re f Q", "P"},
        // A clip by text inside a path clip.
        {"q 0 0 100 100 re W n BT /F1 20 Tf 4 Tr 10 40 Td (A) Tj ET 0 0 300 100 re f Q", "g[TA CA{P}]"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.content);
        shared_ptr<IDOMFixedPage> p = page(textFile(c.content, helvetica));
        ASSERT_TRUE(p);
        EXPECT_EQ(textMarks(p->getFirstChild()), c.marks) << dumpDOMTree(p.get());
    }
    // Text filled and stroked under transparency: the stroke's group, and a
    // single glyph's fill and stroke knocking each other out; the text
    // object's knockout group holds what is not a glyph run.
    const std::string half = "/ExtGState << /G << /ca 0.5 /CA 0.5 >> >>";
    for (const CCase& c : {CCase{"/G gs BT /F1 20 Tf 2 Tr 10 40 Td (A) Tj ET", "g[g[TA g[SA]]]"},
                           CCase{"/G gs BT /F1 20 Tf 2 Tr 10 40 Td (AB) Tj ET", "g[g[TA g[SA]] g[TB g[SB]]]"},
                           CCase{"/G gs BT /F1 20 Tf 1 Tr 10 40 Td (AB) Tj ET", "g[g[SAB]]"}}) {
        SCOPED_TRACE(c.content);
        shared_ptr<IDOMFixedPage> p = page(textFile(c.content, helvetica, {}, half));
        ASSERT_TRUE(p);
        EXPECT_EQ(textMarks(p->getFirstChild()), c.marks) << dumpDOMTree(p.get());
    }
    // The glyphs of a char-path group stand where the runs of the same text
    // stand (filled and stroked, a glyph at a time: A, its outline, B, its outline).
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 20 Tf 2 Tr 10 40 Td (AB) Tj ET", helvetica));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 4u) << dumpDOMTree(p.get());
    DOMGlyphDataVector fa, sa, fb, sb;
    m.runs[0]->getGlyphs(fa);
    m.runs[1]->getGlyphs(sa);
    m.runs[2]->getGlyphs(fb);
    m.runs[3]->getGlyphs(sb);
    for (const DOMGlyphDataVector* v : {&fa, &sa, &fb, &sb}) ASSERT_EQ(v->size(), 1u);
    EXPECT_EQ(sa[0].glyphIndex, fa[0].glyphIndex);
    EXPECT_EQ(sb[0].glyphIndex, fb[0].glyphIndex);
    EXPECT_NE(fa[0].glyphIndex, fb[0].glyphIndex);
    EXPECT_EQ(m.runs[1]->getFont().get(), m.runs[0]->getFont().get());
    const CTransformMatrix<double> t0 = m.runs[0]->getTransform(), t2 = m.runs[2]->getTransform();
    EXPECT_NEAR(m.runs[1]->getTransform().dx, t0.dx, 1e-4);
    EXPECT_NEAR(m.runs[3]->getTransform().dx, t2.dx, 1e-4);
    EXPECT_NEAR(t2.dx - t0.dx, 20 * fa[0].advance, 1e-3);
    EXPECT_NEAR(t2.dy, t0.dy, 1e-4);
}

TEST_F(PdfTextTest, Type3GlyphsAreCapturedOnceAndPlacedByRuns) {
    std::vector<std::string> more;
    const std::string font = type3Font(more);
    shared_ptr<IDOMFixedPage> p =
        page(textFile("BT /F1 20 Tf 10 60 Td (aca) Tj 0 -30 Td (ab) Tj ET BT /F1 10 Tf 200 20 Td (c) Tj ET", font, more));
    ASSERT_TRUE(p);
    const std::string dump(dumpDOMTree(p.get()));
    const CMarks m = marksOf(p);
    // Two lines and a third place; b paints its red square in place.
    ASSERT_EQ(m.runs.size(), 3u) << dump;
    auto t3 = dynamicCast<IDOMType3Font>(m.runs[0]->getFont());
    ASSERT_TRUE(t3) << dump;
    // One font, though the reader makes the interpreter font again at the second Tf.
    for (const auto& r : m.runs) EXPECT_EQ(r->getFont().get(), static_cast<IDOMFont*>(t3.get())) << dump;
    EXPECT_EQ(std::string(m.runs[0]->getIndices()), "97,100.000;99,100.000;97,100.000") << dump;
    EXPECT_EQ(utf8(m.runs[0]->getUnicodeString()), "aca");
    EXPECT_EQ(std::string(m.runs[1]->getIndices()), "97,100.000") << dump;
    EXPECT_EQ(std::string(m.runs[2]->getIndices()), "99,100.000") << dump;
    EXPECT_EQ(m.paths, 1) << dump;
    EXPECT_NE(dump.find("SolidColor(DeviceRGB"), std::string::npos) << dump;

    // Each glyph once, by name; d (no code) is not in the font.
    const auto glyphs = t3->getGlyphs();
    ASSERT_EQ(glyphs.size(), 3u);
    std::string content;
    for (const auto& g : glyphs) {
        content += std::string(g->getGlyphName()->getName()) + " id=" + std::to_string(g->getGlyphIndex()) +
                   " advance=" + std::to_string(g->getAdvanceX()) + " box=" +
                   std::to_string(g->getBox().width) + "\n" + std::string(dumpDOMTree(g.get()));
    }
    // Glyph space under the FontMatrix; d1 glyphs paint with the null brush
    // (the run's fill paints them) and carry their box, d0 keeps its colour.
    EXPECT_EQ(content,
              "a id=97 advance=1.000000 box=0.800000\n"
              "Glyph\n"
              "  Group matrix=[0.001 0 0 0.001 0 0]\n"
              "    Path fill=Null data=\"F1 M 100,0 L 700,0 700,700 100,700 Z\" {RenderingIntent=1}\n"
              "b id=98 advance=1.000000 box=-1.000000\n"
              "Glyph\n"
              "  Group matrix=[0.001 0 0 0.001 0 0]\n"
              "    Path fill=SolidColor(DeviceRGB) data=\"F1 M 0,0 L 500,0 500,500 0,500 Z\" {RenderingIntent=1}\n"
              "c id=99 advance=1.000000 box=1.000000\n"
              "Glyph\n"
              "  Group matrix=[0.001 0 0 0.001 0 0]\n"
              "    Path fill=Masked(Raw viewbox=[0 0 2 2] viewport=[0 0 2 2] through=Null) matrix=[400 0 0 -400 0 800] aliased data=\"F1 M 0,0 L 2,0 2,2 0,2 Z\" {RenderingIntent=1}\n");
}

TEST_F(PdfTextTest, Type3GlyphsThatLeaveStateOpenOrFailKeepThePage) {
    // a leaves a q open, b a text object; c and d are sound.
    std::vector<std::string> more = {
        streamObject("", "1000 0 0 0 800 800 d1 q 0 0 500 500 re f"),
        streamObject("", "1000 0 0 0 800 800 d1 0 0 500 500 re f BT"),
        streamObject("", "1000 0 0 0 800 800 d1 0 0 500 500 re f"),
        streamObject("", "1000 0 0 0 800 800 d1 0 0 500 500 re f")};
    const std::string font =
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /a 6 0 R /b 7 0 R /c 8 0 R /d 9 0 R >> "
        "/Encoding << /Type /Encoding /Differences [97 /a /b /c /d] >> "
        "/FirstChar 97 /LastChar 100 /Widths [1000 1000 1000 1000] >>";
    shared_ptr<IDOMFixedPage> p = page(textFile("BT /F1 20 Tf 10 60 Td (abcd) Tj ET 0 0 5 5 re f", font, more));
    ASSERT_TRUE(p);
    const std::string dump(dumpDOMTree(p.get()));
    const CMarks m = marksOf(p);
    ASSERT_FALSE(m.runs.empty()) << dump;
    auto t3 = dynamicCast<IDOMType3Font>(m.runs[0]->getFont());
    ASSERT_TRUE(t3) << dump;
    EXPECT_TRUE(t3->hasGlyphNamed(KPLSysString("a")));
    EXPECT_TRUE(t3->hasGlyphNamed(KPLSysString("b")));
    EXPECT_TRUE(t3->hasGlyphNamed(KPLSysString("d")));
    // The page's own rectangle comes after the text, in the page.
    EXPECT_NE(dump.find("M 0,0 L 5,0 5,5 0,5 Z"), std::string::npos) << dump;
}

TEST_F(PdfTextTest, AType3GlyphThatPaintsInPlaceKeepsItsMarksTogether) {
    // b and e set their own colours (d0) and so paint in place; b's marks
    // composite (fill opacity 0.5) and stay together in a group, e's join the
    // page; the text object's knockout group holds b's group.
    const std::string glyph = "1 0 0 rg 0 0 500 500 re f 0 0 1 rg 250 250 500 500 re f";
    std::vector<std::string> more = {streamObject("", "1000 0 d0 /G gs " + glyph), streamObject("", "1000 0 d0 " + glyph)};
    const std::string font =
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /b 6 0 R /e 7 0 R >> /Encoding << /Type /Encoding /Differences [98 /b 101 /e] >> "
        "/FirstChar 98 /LastChar 101 /Widths [1000 0 0 1000] "
        "/Resources << /ExtGState << /G << /ca 0.5 >> >> >> >>";
    struct CCase {
        const char* content;
        const char* marks;
    };
    const CCase cases[] = {
        {"BT /F1 20 Tf 10 60 Td (b) Tj ET", "g[g[P P]]"},
        {"BT /F1 20 Tf 10 60 Td (e) Tj ET", "P P"},
        {"BT /F1 20 Tf 10 60 Td (beb) Tj ET 0 0 5 5 re f", "g[g[P P] P P g[P P]] P"},
        // Outside a text object too (a glyph procedure's restore leaves the entry standing).
        {"q BT /F1 20 Tf 10 60 Td (b) Tj ET Q 0 0 5 5 re f", "g[g[P P]] P"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.content);
        shared_ptr<IDOMFixedPage> p = page(textFile(c.content, font, more));
        ASSERT_TRUE(p);
        EXPECT_EQ(textMarks(p->getFirstChild()), c.marks) << dumpDOMTree(p.get());
    }
}

// Marks of a page for Type 3 text: T with the run's indices (glyph id,
// advance in hundredths of an em) and the x of its origin, P a path,
// g[...] a group.
std::string placedMarks(const shared_ptr<IDOMNode>& node) {
    std::string s;
    for (shared_ptr<IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (!s.empty()) s += " ";
        if (auto g = dynamicCast<IDOMGlyphs>(c)) {
            char x[32];
            std::snprintf(x, sizeof x, "%g", g->getTransform().dx);
            DOMGlyphDataVector records;
            g->getGlyphs(records);
            std::string indices;
            for (const auto& r : records) {
                char a[32];
                std::snprintf(a, sizeof a, "%g", std::round(r.advance * 1000) / 10);
                indices += (indices.empty() ? "" : ";") + std::to_string(r.glyphIndex) + "," + a;
            }
            s += "T" + indices + "@" + x + (dynamicCast<IDOMType3Font>(g->getFont()) ? "" : "!");
        } else if (dynamicCast<IDOMPathNode>(c)) {
            s += "P";
        } else if (dynamicCast<IDOMGroup>(c)) {
            s += "g[" + placedMarks(c) + "]";
        } else {
            s += "?";
        }
    }
    return s;
}

TEST_F(PdfTextTest, Type3WidthsComeFromTheWidthsArrayOrTheCapturedGlyphs) {
    // A, B and C are uncoloured (d1 600, 300 and 800), c sets its colour
    // (d0 400), h too while it composites; Z has no glyph procedure.
    const std::map<std::string, std::string> procs = {
        {"A", "600 0 0 0 500 700 d1 0 0 500 700 re f"},
        {"B", "300 0 0 0 300 700 d1 0 0 300 700 re f"},
        {"C", "800 0 0 0 500 500 d1 0 0 500 500 re f"},
        {"c", "400 0 d0 1 0 0 rg 0 0 400 400 re f"},
        {"h", "400 0 d0 /G gs 1 0 0 rg 0 0 400 400 re f 0 0 1 rg 100 100 400 400 re f"},
    };
    struct CCase {
        const char* what;
        const char* encoding;  // Differences from 65: the glyphs of A, B, C ...
        const char* widths;
        const char* missing;  // the descriptor's MissingWidth, "" for no descriptor
        const char* shown;
        const char* marks;
    };
    const CCase cases[] = {
        // 20-point text at x = 10: an em is 20 units.
        {"beyond LastChar", "/A /B /C", "/FirstChar 65 /LastChar 66 /Widths [1000 500]", "250", "ABCA",
         "T65,100;66,50;67,25;65,100@10"},
        {"past a shorter Widths", "/A /B /C", "/FirstChar 65 /LastChar 67 /Widths [1000 500]", "250", "ABCA",
         "T65,100;66,50;67,25;65,100@10"},
        {"not a number", "/A /B /C", "/FirstChar 65 /LastChar 67 /Widths [1000 500 /x]", "250", "ABCA",
         "T65,100;66,50;67,25;65,100@10"},
        {"no MissingWidth", "/A /B /C", "/FirstChar 65 /LastChar 66 /Widths [1000 500]", "", "ABCA",
         "T65,100;66,50;67,0;65,100@10"},
        {"before FirstChar", "/A /B /C", "/FirstChar 66 /Widths [500 700]", "250", "ABC", "T65,25;66,50;67,70@10"},
        {"no Widths", "/A /B /C", "", "250", "ABCA", "T65,60;66,30;67,80;65,60@10"},
        {"an empty Widths", "/A /B /C", "/FirstChar 65 /Widths []", "250", "ABCA", "T65,60;66,30;67,80;65,60@10"},
        {"a coloured glyph without Widths", "/A /c", "", "", "ABA", "T65,60@10 P T65,60@30"},
        {"d0 under Widths", "/A /c", "/FirstChar 65 /Widths [1000 1000]", "", "BA", "P T65,100@30"},
        // What the missing procedure leaves ends the run; C, 1.8 em on, would not join it anyway.
        {"no glyph procedure", "/A /Z /B", "/FirstChar 65 /Widths [1000 800 500]", "", "ABC",
         "T65,100@10 T67,50@46"},
        {"no glyph procedure without Widths", "/A /Z /B", "", "", "ABC", "T65,60@10 T67,30@22"},
        {"coloured each time", "/A /c", "/FirstChar 65 /Widths [1000 1000]", "", "BABB",
         "P T65,100@30 P P"},
        {"compositing each time in its own group", "/A /h", "/FirstChar 65 /Widths [1000 1000]", "", "BAB",
         "g[g[P P] T65,100@30 g[P P]]"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> more;
        std::string charProcs;
        for (const auto& [name, proc] : procs) {
            charProcs += " /" + name + " " + std::to_string(6 + more.size()) + " 0 R";
            more.push_back(streamObject("", proc));
        }
        std::string descriptor;
        if (*c.missing) {
            descriptor = " /FontDescriptor " + std::to_string(6 + more.size()) + " 0 R";
            more.push_back("<< /Type /FontDescriptor /FontName /T3 /Flags 4 /FontBBox [0 0 1000 1000] /ItalicAngle 0 "
                           "/MissingWidth " + std::string(c.missing) + " >>");
        }
        const std::string font = "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] "
                                 "/FontMatrix [0.001 0 0 0.001 0 0] /CharProcs <<" + charProcs + " >> "
                                 "/Encoding << /Type /Encoding /Differences [65 " + c.encoding + "] >> " + c.widths +
                                 descriptor + " /Resources << /ExtGState << /G << /ca 0.5 >> >> >> >>";
        shared_ptr<IDOMFixedPage> p =
            page(textFile("BT /F1 20 Tf 10 40 Td (" + std::string(c.shown) + ") Tj ET", font, more));
        ASSERT_TRUE(p);
        EXPECT_EQ(placedMarks(p->getFirstChild()), c.marks) << dumpDOMTree(p.get());
    }
}

TEST_F(PdfTextTest, Type3GlyphsWithoutWidthsAreRunsWhereverTheFontIsShown) {
    // One font without Widths on two pages and in a form of its own
    // resources: each place the reader makes the font, its glyphs keep the
    // widths captured the first time.
    const std::string font = "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] "
                             "/FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << /A 9 0 R /B 10 0 R >> "
                             "/Encoding << /Type /Encoding /Differences [65 /A /B] >> >>";
    const std::string text = "BT /F1 20 Tf 10 40 Td (ABA) Tj ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 6 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /XObject << /X 8 0 R >> "
        "/Font << /F1 5 0 R >> >> /Contents 7 0 R >>",
        font,
        streamObject("", text),
        streamObject("", "/X Do " + text),
        streamObject("/Type /XObject /Subtype /Form /BBox [0 0 300 100] /Matrix [1 0 0 1 0 30] "
                     "/Resources << /Font << /F1 5 0 R >> >>", text),
        streamObject("", "600 0 0 0 500 700 d1 0 0 500 700 re f"),
        streamObject("", "300 0 0 0 300 700 d1 0 0 300 700 re f")};
    std::string file = "%PDF-1.7\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < objects.size(); ++i) {
        at.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = file.size();
    file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : at) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        file += line;
    }
    file += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    shared_ptr<IDOMFixedPage> first = page(file, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(placedMarks(first->getFirstChild()), "T65,60;66,30;65,60@10") << dumpDOMTree(first.get());
    shared_ptr<IDOMFixedPage> second;
    std::string why;
    EXPECT_EQ(errorCodeOf([&] { second = instance->getPage(1); }, &why), 0) << why;
    ASSERT_TRUE(second);
    // The form's run and the page's, each glyph placed by its captured width, and no path.
    const std::string dump(dumpDOMTree(second.get()));
    size_t runs = 0;
    std::function<void(const shared_ptr<IDOMNode>&)> walk = [&](const shared_ptr<IDOMNode>& n) {
        if (auto g = dynamicCast<IDOMGlyphs>(n)) {
            DOMGlyphDataVector records;
            g->getGlyphs(records);
            std::string placed;
            for (const auto& r : records) {
                char a[32];
                std::snprintf(a, sizeof a, "%g", std::round(r.advance * 1000) / 10);
                placed += (placed.empty() ? "" : ";") + std::to_string(r.glyphIndex) + "," + a;
            }
            if (placed == "65,60;66,30;65,60") ++runs;
        }
        if (auto f = dynamicCast<IDOMFormInstance>(n))
            if (f->getForm()) walk(f->getForm());
        for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) walk(c);
    };
    walk(second);
    EXPECT_EQ(runs, 2u) << dump;
    EXPECT_EQ(dump.find("Path"), std::string::npos) << dump;
}

TEST_F(PdfTextTest, TheType3LabelsOfTheSuiteAreRunsOverCapturedFonts) {
    shared_ptr<IDOMFixedPage> p = page(fileBytes(std::string(ORVO_TESTFILES) + "/pdf-suite/smask-group-shading.pdf"));
    ASSERT_TRUE(p);
    size_t type3 = 0;
    for (const auto& r : marksOf(p).runs) type3 += dynamicCast<IDOMType3Font>(r->getFont()) ? 1 : 0;
    EXPECT_GE(type3, 10u) << dumpDOMTree(p.get());
}

TEST_F(PdfTextTest, TheTextPagesOfTheSuiteBecomeGlyphRuns) {
    for (const char* f : {"cff-text-dvips.pdf", "type1-text-objstm.pdf", "truetype-text-cairo.pdf",
                          "std14-times-unembedded.pdf", "cjk-chinese-cid-truetype.pdf"}) {
        SCOPED_TRACE(f);
        shared_ptr<IDOMFixedPage> p = page(fileBytes(std::string(ORVO_TESTFILES) + "/pdf-suite/" + f));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        EXPECT_GT(m.runs.size(), 3u);
        size_t glyphs = 0;
        for (const auto& r : m.runs) {
            DOMGlyphDataVector g;
            r->getGlyphs(g);
            glyphs += g.size();
            CReadFont read(readAll(r->getFont()->getFontStream()));
            ASSERT_TRUE(read.face) << "FreeType refuses a DOM font";
        }
        EXPECT_GT(glyphs, 50u);
    }
}

}  // namespace
}  // namespace KPL::test
