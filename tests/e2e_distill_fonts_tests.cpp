// End to end: text in each kind of font, distilled. The jobs of
// tests/distill_fonts/make_font_jobs.py (the base 35 fonts by name and
// embedded, a Type 1 font of the job, DejaVu Sans as Type 42, CIDFontType 2
// and 0 fonts through composefont, whole DejaVu Sans and WenQuanYi Micro Hei
// through definesfntfontset, a Type 3 font, CIDFontType 1 procedures alone
// and beside a CIDFont) are distilled; each file passes `qpdf --check`;
// pdffonts lists each font with its name (a six-capital tag and "+" on every
// subset), type, embedded and subset columns; every embedded program,
// extracted by qpdf, parses with fontTools (tests/distill_fonts/
// font_programs.py), loads in FreeType (a CFF program in the CFF reader too),
// holds the glyphs the job shows and, where the source font is known, draws
// its outlines (by glyph name; a CID TrueType subset CID by CID through its
// CIDToGIDMap, a CID-keyed CFF subset by the shapes its job drew, with the
// advances); pdftotext gives the text; each page pdftoppm renders is
// within 30 dB (4 x 4 box average) of gs rendering the PostScript, and gs's
// own rendering of a PDF of embedded fonts within 28 dB.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "cfftesthelpers.h"
#include "distiller.h"
#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kplstring.h"
#include "psinput.h"
#include "tulnorvo.h"

namespace {

namespace fx = KPL::test::jpx;

const std::string kSource = ORVO_SOURCE_DIR;
// fontTools is the Debian package's (python3-fonttools), so the system interpreter runs both scripts.
const std::string kPython = "/usr/bin/python3 ";

// Runs a command line (standard error with its output): its status, its output in *log alone.
int run(const std::string& command, std::string* log) {
    log->clear();
    return fx::run(command, log);
}

// Distils the job into the file; the error text when the distiller throws.
std::string distil(const std::string& job, const std::string& pdf, bool eps = false) {
    try {
        KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
        KPL::shared_ptr<TulnOrvo::IDistiller> distiller = TulnOrvo::CDistiller::create(root);
        TulnOrvo::CPSInput::configureDistiller(*distiller, eps, false, nullptr);
        distiller->distill(KPL::IInputStream::createFromFile(root.get(), job),
                           KPL::IOutputStream::createToFile(root.get(), pdf, 0), nullptr);
    } catch (const KPL::IKPLError& e) {
        const KPL::KPLString text = e.getParameter(0);
        KPL::KPLSysString utf8;
        KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
        return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
    }
    return "";
}

// A font program as font_programs.py reports it.
struct Program {
    std::string file, kind, fontName;
    size_t glyphs = 0, inked = 0;
    std::set<std::string> names;
};

std::vector<Program> programsOf(const std::string& pdf, const std::string& folder, std::string* log) {
    std::vector<Program> r;
    if (run(kPython + kSource + "/tests/distill_fonts/font_programs.py " + pdf + " " + folder, log) != 0)
        return r;
    std::istringstream lines(*log);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Program p;
        if (!(words >> p.file >> p.kind >> p.fontName >> p.glyphs >> p.inked)) continue;
        for (std::string n; words >> n;) p.names.insert(n);
        r.push_back(p);
    }
    return r;
}

// FreeType opens the program and loads its glyphs: with `everyGlyph`, the number of glyphs when
// each loads, else -1; without, the number that load; -1 when it does not open.
long freetypeLoads(const std::string& bytes, bool everyGlyph) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return -1;
    FT_Face face = nullptr;
    long n = -1;
    if (!FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()), 0, &face)) {
        long loaded = 0;
        for (FT_Long g = 0; g < face->num_glyphs; ++g)
            if (!FT_Load_Glyph(face, FT_UInt(g), FT_LOAD_NO_SCALE)) ++loaded;
        n = !everyGlyph ? loaded : loaded == face->num_glyphs ? long(face->num_glyphs) : -1;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return n;
}

// The number of glyphs when FreeType loads each, or -1.
long freetypeGlyphs(const std::string& bytes) { return freetypeLoads(bytes, true); }

std::vector<uint8_t> samplesOf(const fx::Samples& s) { return std::vector<uint8_t>(s.v.begin(), s.v.end()); }

// The glyphs the landed CFF reader finds in a CFF program, or -1 when it refuses the program.
long cffReaderGlyphs(const std::string& bytes) {
    try {
        return KPL::test::readCFF(KPL::test::Bytes(bytes.begin(), bytes.end()))->getNumGlyphs();
    } catch (const KPL::IKPLError&) {
        return -1;
    }
}

// A glyph's outline as FreeType loads it, unhinted in font units: its contour ends, then each point and tag.
std::vector<long> outlineOf(FT_Face face, const std::string& name) {
    const FT_UInt index = FT_Get_Name_Index(face, name.c_str());
    if (!index || FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING)) return {-1};
    const FT_Outline& o = face->glyph->outline;
    std::vector<long> r(o.contours, o.contours + o.n_contours);
    for (int k = 0; k < o.n_points; ++k) {
        r.push_back(o.points[k].x);
        r.push_back(o.points[k].y);
        r.push_back(FT_CURVE_TAG(o.tags[k]));
    }
    return r;
}

// The glyphs of an embedded program that do not have the outline of the same glyph of the source
// font (names of glyphs the program or the source lacks, too), or "cannot load".
std::string glyphsUnlikeTheSource(const std::string& program, const std::string& source,
                                  const std::set<std::string>& names) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return "cannot load";
    FT_Face ours = nullptr, theirs = nullptr;
    std::string differ;
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(program.data()), FT_Long(program.size()), 0, &ours) ||
        FT_New_Face(lib, source.c_str(), 0, &theirs)) {
        differ = "cannot load";
    } else {
        for (const std::string& n : names) {
            const std::vector<long> mine = outlineOf(ours, n);
            if (n != ".notdef" && (mine != outlineOf(theirs, n) || mine == std::vector<long>{-1})) differ += n + " ";
        }
    }
    if (ours) FT_Done_Face(ours);
    if (theirs) FT_Done_Face(theirs);
    FT_Done_FreeType(lib);
    return differ;
}

// A glyph's unhinted outline in font units with its advance, as FreeType loads it; no contours and
// advance -1 when the glyph cannot be loaded.
KPL::test::Outline outlineAt(FT_Face face, FT_UInt glyph) {
    KPL::test::Outline r;
    r.advance = -1;
    if (glyph >= FT_UInt(face->num_glyphs) ||
        FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
        return r;
    const FT_Outline& o = face->glyph->outline;
    r.advance = double(face->glyph->metrics.horiAdvance);
    for (int c = 0, start = 0; c < o.n_contours; start = o.contours[c++] + 1) {
        KPL::test::Contour contour;
        for (int k = start; k <= o.contours[c]; ++k)
            contour.push_back({double(o.points[k].x), double(o.points[k].y),
                               double(FT_CURVE_TAG(o.tags[k]) == FT_CURVE_TAG_ON)});
        r.contours.push_back(contour);
    }
    return r;
}

// The 16-bit big-endian entry k of a map, or 0 past its end.
unsigned mapEntry(const std::string& map, size_t k) {
    return 2 * k + 1 < map.size() ? unsigned(uint8_t(map[2 * k])) << 8 | uint8_t(map[2 * k + 1]) : 0;
}

// A CID TrueType subset against the font the job defined: every CID that the written CIDToGIDMap
// (font_programs.py's FILE.cidtogid) maps to a glyph other than 0 must draw, unhinted in font units
// and with the same advance, the source glyph of that CID (the CID itself under an identity map, else
// the job's CIDMap entry). The source is described by make_font_jobs.py's NAME.source. The CIDs that
// differ, with the first difference; "cannot load" and the reason, or "no glyph" when none is mapped.
std::string cidGlyphsUnlikeTheSource(const std::string& program, const std::string& cidToGid,
                                     const std::string& sourceFile, size_t* compared) {
    *compared = 0;
    std::istringstream lines(fx::readFile(sourceFile));
    std::string sfntPath, mapPath;
    if (!std::getline(lines, sfntPath) || !std::getline(lines, mapPath)) return "cannot load " + sourceFile;
    const std::string sfnt = fx::readFile(sfntPath), sourceMap = mapPath == "identity" ? "" : fx::readFile(mapPath);
    if (sfnt.empty() || (mapPath != "identity" && sourceMap.empty())) return "cannot load " + sfntPath + " " + mapPath;
    const bool identity = cidToGid == "Identity";
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return "cannot load";
    FT_Face ours = nullptr, theirs = nullptr;
    std::string differ;
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(program.data()), FT_Long(program.size()), 0, &ours) ||
        FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(sfnt.data()), FT_Long(sfnt.size()), 0, &theirs)) {
        differ = "cannot load";
    } else {
        const size_t cids = identity ? size_t(ours->num_glyphs) : cidToGid.size() / 2;
        for (size_t cid = 1; cid < cids; ++cid) {
            const unsigned glyph = identity ? unsigned(cid) : mapEntry(cidToGid, cid);
            if (glyph == 0) continue;
            const unsigned source = mapPath == "identity" ? unsigned(cid) : mapEntry(sourceMap, cid);
            const KPL::test::Outline mine = outlineAt(ours, glyph), original = outlineAt(theirs, source);
            const std::string why = mine.advance < 0 || original.advance < 0
                                        ? std::string("not loaded")
                                        : KPL::test::compareOutlines(mine, original, 0);
            if (!why.empty()) differ += "CID " + std::to_string(cid) + " (glyph " + std::to_string(glyph) + ", source " +
                                        std::to_string(source) + "): " + why + "; ";
            ++*compared;
        }
        if (!*compared) differ = "no glyph";
    }
    if (ours) FT_Done_Face(ours);
    if (theirs) FT_Done_Face(theirs);
    FT_Done_FreeType(lib);
    return differ;
}

// A CID-keyed CFF subset against the shapes the job's CIDFontType 0 font drew (make_font_jobs.py's
// NAME.cidoutlines: a CID, its width and the points of its one contour a line): the glyph of each CID,
// unhinted in font units, is that one contour of on-curve points, in order, with that advance. The CIDs
// that differ or that the program lacks, or "cannot load"; *compared counts the CIDs found.
std::string cidShapesUnlikeTheSource(const std::string& program, const std::string& outlinesFile, size_t* compared) {
    *compared = 0;
    std::istringstream lines(fx::readFile(outlinesFile));
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return "cannot load";
    FT_Face face = nullptr;
    std::string differ;
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(program.data()), FT_Long(program.size()), 0, &face)) {
        differ = "cannot load";
    } else {
        std::map<FT_UInt, FT_UInt> glyphOfCid;
        for (FT_Long g = 0; g < face->num_glyphs; ++g) {
            FT_UInt cid = 0;
            if (!FT_Get_CID_From_Glyph_Index(face, FT_UInt(g), &cid)) glyphOfCid[cid] = FT_UInt(g);
        }
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            FT_UInt cid = 0;
            long width = 0;
            if (!(words >> cid >> width)) continue;
            std::vector<long> expected;
            for (std::string point; words >> point;) {
                const size_t comma = point.find(',');
                expected.push_back(std::stol(point.substr(0, comma)));
                expected.push_back(std::stol(point.substr(comma + 1)));
            }
            const auto found = glyphOfCid.find(cid);
            if (found == glyphOfCid.end()) {
                differ += "CID " + std::to_string(cid) + " missing; ";
                continue;
            }
            ++*compared;
            const KPL::test::Outline o = outlineAt(face, found->second);
            std::vector<long> got;
            bool onCurve = true;
            if (o.contours.size() == 1)
                for (const auto& point : o.contours[0]) {
                    got.push_back(long(point[0]));
                    got.push_back(long(point[1]));
                    onCurve = onCurve && point[2] == 1;
                }
            if (got != expected || !onCurve || long(o.advance) != width) {
                std::ostringstream why;
                why << "CID " << cid << ": advance " << o.advance << ", " << o.contours.size() << " contours, points";
                for (long v : got) why << " " << v;
                differ += why.str() + "; ";
            }
        }
    }
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return differ;
}

struct Font {
    const char* row;     // a pdffonts line, as a regular expression
    const char* kind;    // the program font_programs.py finds, or null when not embedded
    const char* name;    // the descriptor's FontName of the program
    const char* glyphs;  // glyph names the job shows (name-keyed programs)
    size_t shown;        // distinct inked glyphs the job shows
    const char* source = nullptr;  // the source font (a path, or a file of kUrw) whose outlines the glyphs have
};

const std::string kUrw = "/usr/share/fonts/type1/urw-base35/";
const std::string kUrwOpenType = "/usr/share/fonts/opentype/urw-base35/";

struct Job {
    const char* file;
    std::vector<Font> fonts;
    std::vector<std::string> text = {};  // what pdftotext gives, each without its spaces
};

// The output's text without white space.
std::string withoutSpaces(const std::string& text) {
    std::string r;
    for (char ch : text)
        if (!std::isspace(static_cast<unsigned char>(ch))) r += ch;
    return r;
}

const char* const kTag = "[A-Z]{6}\\+";

TEST(DistilledFonts, EachKindOfFontIsListedEmbeddedAndRendered) {
    fx::TempDir dir;
    std::string log;
    ASSERT_EQ(run(kPython + kSource + "/tests/distill_fonts/make_font_jobs.py " + dir.path(), &log), 0)
        << log;
    // findfont gives the base 35 fonts as the resident programs, under those programs' FontNames.
    const std::vector<Job> jobs = {
        {"base35-by-name.ps",
         {{"NimbusRoman-Regular +Type 1 +\\S+ +no +no", nullptr, nullptr, nullptr, 0},
          {"NimbusSans-Regular +Type 1 +\\S+ +no +no", nullptr, nullptr, nullptr, 0},
          {"NimbusMonoPS-Regular +Type 1 +\\S+ +no +no", nullptr, nullptr, nullptr, 0}},
         {"TimesRomantext", "Helveticatext", "Couriertext"}},
        {"base35-embedded.ps",
         {{"[A-Z]{6}\\+NimbusRoman-Regular +Type 1C +\\S+ +yes +yes", "Type1C", "NimbusRoman-Regular",
           "T i m e s R o n a t e x", 11, "NimbusRoman-Regular.t1"},
          {"[A-Z]{6}\\+NimbusSans-Regular +Type 1C +\\S+ +yes +yes", "Type1C", "NimbusSans-Regular",
           "H e l v t i c a x", 9, "NimbusSans-Regular.t1"},
          {"[A-Z]{6}\\+NimbusMonoPS-Regular +Type 1C +\\S+ +yes +yes", "Type1C", "NimbusMonoPS-Regular",
           "C o u r i e t x", 8, "NimbusMonoPS-Regular.t1"}},
         {"TimesRomantext", "Helveticatext", "Couriertext"}},
        // Its last line holds an accented glyph shown by name and the fi ligature.
        {"type1-embedded.ps",
         {{"[A-Z]{6}\\+JobSerif +Type 1C +\\S+ +yes +yes", "Type1C", "JobSerif",
           "S e r i f Q u z t h j o b quoteright s w n T y p one c a eacute fi d", 24,
           "C059-Roman.t1"}},
         {"SerifQuiz", "thejob\u2019sownType1", "caf\u00e9\ufb01nd"}},
        {"type42-dejavu.ps", {{"[A-Z]{6}\\+DejaVuSans +TrueType +\\S+ +yes +yes", "TrueType", "DejaVuSans", nullptr, 9,
           "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}},
         {"HelloType42"}},
        {"cid2-dejavu.ps",
         {{"[A-Z]{6}\\+DejaVuCID +CID TrueType +Identity-H +yes +yes", "TrueType", "DejaVuCID", nullptr, 9}}},
        // An Adobe-Japan1 CIDFontType 2 font under the predefined UniJIS-UCS2-H: by name with that CMap, and
        // embedded (EmbedDiskBasedCidFonts) as Identity-H, without a ToUnicode map (the resources hold no
        // CMap of the collection's supplement); pdftotext reads the text through the collection either way.
        {"cid2-unijis.ps",
         {{"WqyJapan +CID TrueType +UniJIS-UCS2-H +no +no +no", nullptr, nullptr, nullptr, 0}},
         {"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"}},
        {"cid2-unijis-embedded.ps",
         {{"[A-Z]{6}\\+WqyJapan +CID TrueType +Identity-H +yes +yes +no", "TrueType", "WqyJapan", nullptr, 8}},
         {"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"}},
        // Whole fonts as the CIDFontType 2 fonts definesfntfontset makes (CID = glyph index) through
        // composefont with Identity-H: DejaVu Sans's accented letters and WenQuanYi Micro Hei's
        // characters, composite glyphs among them.
        {"cid2-sfntset-dejavu.ps",
         {{"[A-Z]{6}\\+DejaVuSans +CID TrueType +Identity-H +yes +yes +yes", "TrueType", "DejaVuSans", nullptr, 16}},
         {"Cr\u00e8mebr\u00fbl\u00e9efa\u00e7on\u00c5ngstr\u00f6m"}},
        {"cid2-sfntset-wqy.ps",
         {{"[A-Z]{6}\\+WenQuanYiMicroHei +CID TrueType +Identity-H +yes +yes +yes", "TrueType", "WenQuanYiMicroHei",
           nullptr, 8}},
         {"\u4e2d\u6587\u5b57\u4f53\u6d4b\u8bd5\u7e41\u9ad4"}},
        // The Type 0 font over a CIDFontType 0 subset is named without the subset's tag, then "-" and the
        // CMap (pdffonts lists that name); the CIDFont and its program keep the tag.
        {"cid0-shapes.ps",
         {{"JobShapes-Identity-H +CID Type 0C +Identity-H +yes +no", "CIDFontType0C", "JobShapes",
           "cid00001 cid00002 cid00003", 3}}},
        // A Type 3 font stays a Type 3 font: its glyph procedures' marks become its CharProcs.
        {"type3-boxes.ps", {{"\\[none\\] +Type 3 +Custom +yes +no", nullptr, nullptr, nullptr, 0}}},
        // A CIDFontType 1 font is no PDF font: its glyph procedures are painted where they are shown (by
        // the show operators, in a form, as a charpath), inside a Type 3 glyph into its description; the
        // Helvetica text that one of them shows is text.
        {"cid1-procedures.ps",
         {{"\\[none\\] +Type 3 +Custom +yes +no", nullptr, nullptr, nullptr, 0},
          {"[A-Z]{6}\\+NimbusSans-Regular +Type 1C +\\S+ +yes +yes", "Type1C", "NimbusSans-Regular", "x", 1}}},
        // Type 0 fonts over a CIDFontType 2 and a CIDFontType 1 font (both orders): the CIDFont's glyphs are
        // text of one Type 0 font each over the one CIDFont (its program listed once), the procedures painted.
        {"cid-mixed.ps",
         {{"[A-Z]{6}\\+DejaVuMix +CID TrueType +Identity-H +yes +yes +yes", "TrueType", "DejaVuMix", nullptr, 8},
          {"[A-Z]{6}\\+DejaVuMix +CID TrueType +Identity-H +yes +yes +yes", nullptr, nullptr, nullptr, 0},
          {"[A-Z]{6}\\+NimbusSans-Regular +Type 1C +\\S+ +yes +yes", "Type1C", "NimbusSans-Regular", "x", 1}}},
        // Type 0 fonts that pick descendants by the codes (FMapTypes 2 to 6 and 8) show them as their own fonts.
        {"fmap-types.ps",
         {{"[A-Z]{6}\\+NimbusRoman-Regular +Type 1C +\\S+ +yes +yes", "Type1C", "NimbusRoman-Regular", "A B C D", 4,
           "NimbusRoman-Regular.t1"},
          {"[A-Z]{6}\\+NimbusSans-Bold +Type 1C +\\S+ +yes +yes", "Type1C", "NimbusSans-Bold", "A B C", 3,
           "NimbusSans-Bold.t1"}}},
        // A Type 0 font of FMapType 9 defined by definefont over a CMap of the job's own.
        {"fmap9-cmap.ps",
         {{"JobShapes-Identity-H +CID Type 0C +Identity-H +yes +no", "CIDFontType0C", "JobShapes",
           "cid00001 cid00002 cid00003", 3}}},
        // Glyphs of negative width in a Type 1 font, in two CIDFonts under one CMap and in a Type 3 font.
        {"negative-widths.ps",
         {{"[A-Z]{6}\\+BackRoman +Type 1C +\\S+ +yes +yes", "Type1C", "BackRoman", "A B C", 3},
          {"BackShapes-Identity-H +CID Type 0C +Identity-H +yes +no", "CIDFontType0C", "BackShapes",
           "cid00001 cid00002 cid00003", 3},
          {"BackShapes2-Identity-H +CID Type 0C +Identity-H +yes +no", "CIDFontType0C", "BackShapes2",
           "cid00001 cid00002 cid00003", 3},
          {"\\[none\\] +Type 3 +Custom +yes +no", nullptr, nullptr, nullptr, 0}}},
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.file);
        const std::string ps = dir.file(job.file), pdf = ps + ".pdf";
        ASSERT_EQ(distil(ps, pdf), "");
        // ORVO_E2E_KEEP names a folder that keeps a copy of each file written, for a look.
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep) run("cp " + pdf + " " + keep + "/", &log);
        EXPECT_EQ(run("qpdf --check " + pdf, &log), 0) << log;
        ASSERT_EQ(run("pdffonts " + pdf, &log), 0) << log;
        const std::string listed = log;
        size_t rows = 0;
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);) ++rows;
        EXPECT_EQ(rows, job.fonts.size() + 2) << listed;
        size_t embedded = 0;
        for (const Font& f : job.fonts) {
            EXPECT_TRUE(std::regex_search(listed, std::regex(std::string("(^|\\n)") + f.row))) << f.row << "\n" << listed;
            if (f.kind) ++embedded;
        }
        // Every embedded program: read by fontTools and FreeType, holding the glyphs shown.
        const std::string folder = ps + ".programs";
        const std::vector<Program> programs = programsOf(pdf, folder, &log);
        ASSERT_EQ(programs.size(), embedded) << log;
        for (const Font& f : job.fonts) {
            if (!f.kind) continue;
            const Program* p = nullptr;
            for (const Program& q : programs)
                if (std::regex_match(q.fontName, std::regex(std::string(kTag) + f.name))) p = &q;
            ASSERT_NE(p, nullptr) << f.name << "\n" << log;
            EXPECT_EQ(p->kind, f.kind) << f.name;
            EXPECT_GE(p->inked, f.shown) << f.name;
            if (f.glyphs) {
                std::istringstream names(f.glyphs);
                for (std::string n; names >> n;) EXPECT_TRUE(p->names.count(n)) << f.name << " lacks " << n;
            }
            EXPECT_EQ(freetypeGlyphs(fx::readFile(p->file)), long(p->glyphs)) << f.name;
            if (p->kind == "Type1C" || p->kind == "CIDFontType0C") {
                EXPECT_EQ(cffReaderGlyphs(fx::readFile(p->file)), long(p->glyphs)) << f.name;
            }
            // Every glyph of the subset (by name) draws the source font's outline of that glyph.
            if (f.source) {
                EXPECT_EQ(glyphsUnlikeTheSource(fx::readFile(p->file), (f.source[0] == '/' ? "" : kUrw) + f.source, p->names), "") << f.name;
            }
            // A CID TrueType subset (its program has no glyph names): each CID's glyph through the
            // written CIDToGIDMap draws the glyph the job's font gives that CID.
            if (const std::string map = fx::readFile(p->file + ".cidtogid"); !map.empty()) {
                size_t compared = 0;
                EXPECT_EQ(cidGlyphsUnlikeTheSource(fx::readFile(p->file), map, dir.file(std::string(f.name) + ".source"),
                                                   &compared),
                          "")
                    << f.name;
                EXPECT_GE(compared, f.shown) << f.name;
                std::printf("%s: %zu CIDs drawn like the source\n", f.name, compared);
            }
            // A CID-keyed CFF subset of shapes the job drew: each CID's glyph is that shape.
            if (const std::string shapes = dir.file(std::string(f.name) + ".cidoutlines");
                p->kind == "CIDFontType0C" && !fx::readFile(shapes).empty()) {
                size_t compared = 0;
                EXPECT_EQ(cidShapesUnlikeTheSource(fx::readFile(p->file), shapes, &compared), "") << f.name;
                EXPECT_GE(compared, f.shown) << f.name;
                std::printf("%s: %zu CIDs drawn like the job's shapes\n", f.name, compared);
            }
        }
        // The text the job shows, through the ToUnicode maps and glyph names.
        if (!job.text.empty()) {
            ASSERT_EQ(run("pdftotext " + pdf + " -", &log), 0) << log;
            const std::string text = withoutSpaces(log);
            for (const std::string& t : job.text) EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << log;
        }
        // The page against gs's rendering of the job: pdftoppm's within 30 dB, gs's own of the PDF within 28
        // dB when the fonts are embedded.
        ASSERT_EQ(run("pdftoppm -r 72 -gray -aa yes -aaVector yes " + pdf + " " + ps + "-pdf", &log), 0) << log;
        const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 -r72 -o ";
        ASSERT_EQ(run(gs + ps + "-gs.pgm " + ps, &log), 0) << log;
        ASSERT_EQ(run(gs + ps + "-gspdf.pgm " + pdf, &log), 0) << log;
        const fx::Samples ours = fx::readPNM(fx::readFile(ps + "-pdf-1.pgm")), theirs = fx::readPNM(fx::readFile(ps + "-gs.pgm")),
                          gsOurs = fx::readPNM(fx::readFile(ps + "-gspdf.pgm"));
        ASSERT_GT(ours.width, 0u);
        ASSERT_EQ(ours.width, theirs.width);
        ASSERT_EQ(ours.height, theirs.height);
        ASSERT_EQ(gsOurs.width, theirs.width);
        ASSERT_EQ(gsOurs.height, theirs.height);
        const double psnr = orvotest::boxAveragePsnr(samplesOf(ours), samplesOf(theirs), ours.width, ours.height, 1);
        const double gsPsnr = orvotest::boxAveragePsnr(samplesOf(gsOurs), samplesOf(theirs), ours.width, ours.height, 1);
        EXPECT_GE(psnr, 30.0);
        if (embedded) { EXPECT_GE(gsPsnr, 28.0); }
        std::printf("%s: %.1f dB (gs on the PDF %.1f dB)\n", job.file, psnr, gsPsnr);
    }
}

// A Type 0 font over a CIDFontType 2 font and a CIDFontType 1 font, in both FDepVector orders
// (make_font_jobs.py's cid-mixed.ps): the CIDFont's letters stay text between the procedure glyphs,
// which are painted where they are shown, by show, ashow and xyshow; the page renders like the job.
TEST(DistilledFonts, CompositeFontsMixingProceduresAndOutlinesKeepTheirText) {
    fx::TempDir dir;
    std::string log;
    ASSERT_EQ(run(kPython + kSource + "/tests/distill_fonts/make_font_jobs.py " + dir.path(), &log), 0) << log;
    const std::string ps = dir.file("cid-mixed.ps"), pdf = ps + ".pdf";
    ASSERT_EQ(distil(ps, pdf), "");
    if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep) run("cp " + pdf + " " + keep + "/", &log);
    EXPECT_EQ(run("qpdf --check " + pdf, &log), 0) << log;
    ASSERT_EQ(run("pdffonts " + pdf, &log), 0) << log;
    // One Type 0 font for each composite font, over the one CIDFont, with a ToUnicode map.
    const std::regex row("\\n[A-Z]{6}\\+DejaVuMix +CID TrueType +Identity-H +yes +yes +yes");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), row), std::sregex_iterator()), 2) << log;
    ASSERT_EQ(run("pdftotext -layout " + pdf + " -", &log), 0) << log;
    const std::string text = log;
    // Every line of the letters, whichever descendant comes first, with the procedure glyphs between them.
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        std::string words;
        for (char ch : line)
            if (ch != ' ' && ch != '\f') words += ch;
        if (!words.empty()) got.push_back(words);
    }
    // The last line's x is the Helvetica text one of the procedures shows.
    const std::vector<std::string> expected = {"Mixedtexthere", "Mixedtexthere", "Mixedtexthere", "Mixed", "text", "xhere"};
    EXPECT_EQ(got, expected) << text;
    // The letters are text operators, not outlines: the uncompressed content shows them.
    ASSERT_EQ(run("qpdf --qdf --object-streams=disable " + pdf + " " + dir.file("qdf.pdf"), &log), 0) << log;
    const std::string qdf = fx::readFile(dir.file("qdf.pdf"));
    const std::regex shown("[>\\]] *T[jJ]\\s");
    const auto shows = std::distance(std::sregex_iterator(qdf.begin(), qdf.end(), shown), std::sregex_iterator());
    EXPECT_GE(shows, 6) << qdf.substr(0, 4000);
    ASSERT_EQ(run("pdftoppm -r 72 -gray -aa yes -aaVector yes " + pdf + " " + ps + "-pdf", &log), 0) << log;
    ASSERT_EQ(run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 -r72 -o " +
                      ps + "-gs.pgm " + ps,
                  &log),
              0)
        << log;
    const fx::Samples ours = fx::readPNM(fx::readFile(ps + "-pdf-1.pgm")), theirs = fx::readPNM(fx::readFile(ps + "-gs.pgm"));
    ASSERT_GT(ours.width, 0u);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    const double psnr = orvotest::boxAveragePsnr(samplesOf(ours), samplesOf(theirs), ours.width, ours.height, 1);
    EXPECT_GE(psnr, 30.0);
    std::printf("cid-mixed.ps: %.1f dB\n", psnr);
}

// The glyph of a character in a font file (FreeType's Unicode map), 0 when it has none.
unsigned glyphOfChar(const std::string& file, unsigned long ch) {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    unsigned g = 0;
    if (FT_Init_FreeType(&lib)) return 0;
    if (!FT_New_Face(lib, file.c_str(), 0, &face)) g = FT_Get_Char_Index(face, ch);
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return g;
}

// A CID's outline in a bare CID-keyed CFF program (FreeType takes the CID for the glyph index and
// finds its glyph through the charset), unhinted in font units; {-1} when the program lacks it.
std::vector<long> outlineOfCid(FT_Face face, unsigned cid) {
    if (FT_Load_Glyph(face, cid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING)) return {-1};
    const FT_Outline& o = face->glyph->outline;
    std::vector<long> r(o.contours, o.contours + o.n_contours);
    for (int k = 0; k < o.n_points; ++k) {
        r.push_back(o.points[k].x);
        r.push_back(o.points[k].y);
        r.push_back(FT_CURVE_TAG(o.tags[k]));
    }
    return r;
}

// FreeType opens a bare CID-keyed CFF program: the CIDs it loads (it counts the glyphs up to the
// highest CID, each CID standing for the glyph its charset gives), or -1.
long freetypeCids(const std::string& bytes) { return freetypeLoads(bytes, false); }

// The CIDs of a CID-keyed subset (fontTools' names cidNNNNN) whose outline is not the source
// program's outline of that CID, or "cannot load".
std::string cidsUnlikeTheSource(const std::string& program, const std::string& source, const std::set<std::string>& names) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return "cannot load";
    FT_Face ours = nullptr, theirs = nullptr;
    std::string differ;
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(program.data()), FT_Long(program.size()), 0, &ours) ||
        FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(source.data()), FT_Long(source.size()), 0, &theirs)) {
        differ = "cannot load";
    } else {
        for (const std::string& n : names) {
            if (n != ".notdef" && (n.size() != 8 || n.compare(0, 3, "cid") != 0)) {
                differ += n + " ";
                continue;
            }
            const unsigned cid = n == ".notdef" ? 0 : unsigned(std::stoul(n.substr(3)));
            const std::vector<long> mine = outlineOfCid(ours, cid);
            if (mine != outlineOfCid(theirs, cid) || mine == std::vector<long>{-1}) differ += n + " ";
        }
    }
    if (ours) FT_Done_Face(ours);
    if (theirs) FT_Done_Face(theirs);
    FT_Done_FreeType(lib);
    return differ;
}

// Hexadecimal digits of 16-bit values.
std::string hex16(const std::vector<unsigned>& values) {
    std::string r;
    char four[8];
    for (unsigned v : values) {
        std::snprintf(four, sizeof four, "%04X", v & 0xFFFF);
        r += four;
    }
    return r;
}

// CID-keyed CFF programs of the job, made from fonts-urw-base35 OpenType fonts with the landed
// convertToCIDKeyed and loaded by PDFdefinefontset, through composefont: NimbusSans-Regular with its
// glyph positions as CIDs under Identity-H (its text through GlyphNames2Unicode), and the printable
// ASCII glyphs of NimbusRoman-Regular at their Adobe-Japan1 CIDs (1 to 95) under UniJIS-UCS2-H; and
// NimbusRoman-Bold's name-keyed program as a base font, written as a Type1C subset. gs
// runs the job's other road, the same programs through the FontSetInit procset's StartData. Each is
// written as a Type 0 font over an embedded CIDFontType 0 subset (CIDFontType0C) tagged with six
// capitals; its program loads in fontTools, FreeType and the landed CFF reader, and every CID of it
// draws the job's program's outline of that CID; pdftotext gives the text; gs's rendering of the PDF
// is within 28 dB of gs on the job.
TEST(DistilledFonts, CidKeyedCffProgramsOfTheJobAreEmbeddedAsCidType0C) {
    fx::TempDir dir;
    std::string log;
    const std::string sans = kUrwOpenType + "NimbusSans-Regular.otf", roman = kUrwOpenType + "NimbusRoman-Regular.otf";
    const std::string identityText = "CID Type 0C", japanText = "Japan1 text";
    std::vector<unsigned> identityCids, japanCodes;
    std::string names2Unicode;
    for (char ch : identityText) {
        const unsigned g = glyphOfChar(sans, static_cast<unsigned char>(ch));
        ASSERT_GT(g, 0u) << ch;
        identityCids.push_back(g);
        names2Unicode += std::to_string(g) + " <" + hex16({static_cast<unsigned char>(ch)}) + "> ";
    }
    std::map<uint16_t, uint16_t> japan1;
    for (unsigned ch = 0x20; ch <= 0x7E; ++ch)
        if (const unsigned g = glyphOfChar(roman, ch)) japan1[uint16_t(g)] = uint16_t(ch - 0x1F);
    ASSERT_EQ(japan1.size(), 95u);
    for (char ch : japanText) japanCodes.push_back(static_cast<unsigned char>(ch));
    // And a name-keyed program, NimbusRoman-Bold's CFF renamed, as a base font.
    const std::string serif = kUrwOpenType + "NimbusRoman-Bold.otf", serifText = "Serif CFF";
    KPL::test::Bytes identity, japan, named;
    try {
        std::unique_ptr<CCFFFont> f = KPL::test::readCFF(KPL::test::cffTableOf(KPL::test::readFile(serif)));
        f->setFontName(TulnOrvo::IPDFName::create(f->getFactory(), "UrwSerifCFF"));
        named = KPL::test::writeCFF(*f);
        identity = KPL::test::cidKeyedCff(sans, "Adobe", "Identity", 0, {}, "UrwSansCID");
        japan = KPL::test::cidKeyedCff(roman, "Adobe", "Japan1", 4, japan1, "UrwRomanJ");
    } catch (const KPL::IKPLError& e) {
        FAIL() << e.what();
    }
    // Our interpreter reads each program into a string and hands it to PDFdefinefontset; another
    // one (gs) reads it with StartData. The program's bytes follow the line that loads it.
    std::string body =
        "/PDFdefinefontset where { pop /Ours true def } { /Ours false def } ifelse\n"
        "/Load { % name info length Load -\n"
        "  Ours { string currentfile exch readstring pop /Data exch def /Info exch def /Name exch def\n"
        "         Name << /DataSource Data /CIDFont true /FontName Name /FontInfo Info >> PDFdefinefontset 0 get\n"
        "         /CIDFont defineresource pop }\n"
        "       { exch pop /FontSetInit /ProcSet findresource begin StartData } ifelse\n"
        "} bind def\n"
        "/LoadBase { % name length LoadBase -\n"
        "  Ours { string currentfile exch readstring pop /Data exch def /Name exch def\n"
        "         << /DataSource Data /FontName Name >> PDFdefinefontset pop }\n"
        "       { /FontSetInit /ProcSet findresource begin StartData } ifelse\n"
        "} bind def\n";
    body += "/UrwSansCID << /GlyphNames2Unicode << " + names2Unicode + ">> >> " + std::to_string(identity.size()) +
            " Load\n" + std::string(identity.begin(), identity.end()) + "\n";
    body += "/UrwRomanJ 1 dict " + std::to_string(japan.size()) + " Load\n" + std::string(japan.begin(), japan.end()) + "\n";
    body += "/UrwSerifCFF " + std::to_string(named.size()) + " LoadBase\n" + std::string(named.begin(), named.end()) + "\n";
    body += "/SansIdentity /Identity-H [/UrwSansCID /CIDFont findresource] composefont pop\n"
            "/RomanUniJIS /UniJIS-UCS2-H [/UrwRomanJ /CIDFont findresource] composefont pop\n"
            "/SansIdentity findfont 40 scalefont setfont 30 600 moveto <" + hex16(identityCids) + "> show\n"
            "/RomanUniJIS findfont 40 scalefont setfont 30 500 moveto <" + hex16(japanCodes) + "> show\n"
            "/UrwSerifCFF findfont 40 scalefont setfont 30 400 moveto (" + serifText + ") show\n"
            "showpage\n";
    // By default the program of a known collection (Adobe-Japan1) stays by name under its predefined
    // CMap; with EmbedDiskBasedCidFonts it is embedded as the other one is.
    for (const bool embedKnown : {false, true}) {
        SCOPED_TRACE(embedKnown ? "EmbedDiskBasedCidFonts" : "default");
        const std::string ps = dir.file(embedKnown ? "cid0-cff-embedded.ps" : "cid0-cff.ps"), pdf = ps + ".pdf";
        fx::writeFile(ps, std::string("%!PS\n") +
                              (embedKnown ? "/setdistillerparams where { pop << /EmbedDiskBasedCidFonts true >> "
                                            "setdistillerparams } if\n"
                                          : "") +
                              body);
        ASSERT_EQ(distil(ps, pdf), "");
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep) run("cp " + pdf + " " + ps + " " + keep + "/", &log);
        EXPECT_EQ(run("qpdf --check " + pdf, &log), 0) << log;
        ASSERT_EQ(run("pdffonts " + pdf, &log), 0) << log;
        const std::string listed = log;
        for (const char* row : {"\\nUrwSansCID-Identity-H +CID Type 0C +Identity-H +yes +no +yes ",
                                embedKnown ? "\\nUrwRomanJ-Identity-H +CID Type 0C +Identity-H +yes +no +(yes|no) "
                                           : "\\nUrwRomanJ-UniJIS-UCS2-H +CID Type 0 +UniJIS-UCS2-H +no +no +no ",
                                "\\n[A-Z]{6}\\+UrwSerifCFF +Type 1C +\\S+ +yes +yes "})
            EXPECT_TRUE(std::regex_search(listed, std::regex(row))) << row << "\n" << listed;
        const std::vector<Program> programs = programsOf(pdf, ps + ".programs", &log);
        ASSERT_EQ(programs.size(), embedKnown ? 3u : 2u) << log;
        const struct {
            const char* name;
            const KPL::test::Bytes* source;
            size_t shown;
        } expected[] = {{"UrwSansCID", &identity, 8}, {"UrwRomanJ", &japan, 8}};
        // The base font's subset holds the glyphs shown, each the OpenType font's outline of it.
        const Program* base = nullptr;
        for (const Program& q : programs)
            if (std::regex_match(q.fontName, std::regex(std::string(kTag) + "UrwSerifCFF"))) base = &q;
        ASSERT_NE(base, nullptr) << log;
        EXPECT_EQ(base->kind, "Type1C");
        EXPECT_GE(base->inked, 7u);
        for (const char* n : {"S", "e", "r", "i", "f", "C", "F"}) EXPECT_TRUE(base->names.count(n)) << n;
        EXPECT_EQ(freetypeGlyphs(fx::readFile(base->file)), long(base->glyphs));
        EXPECT_EQ(cffReaderGlyphs(fx::readFile(base->file)), long(base->glyphs));
        EXPECT_EQ(glyphsUnlikeTheSource(fx::readFile(base->file), serif, base->names), "");
        for (const auto& x : expected) {
            if (!embedKnown && x.source == &japan) continue;
            const Program* p = nullptr;
            for (const Program& q : programs)
                if (std::regex_match(q.fontName, std::regex(std::string(kTag) + x.name))) p = &q;
            ASSERT_NE(p, nullptr) << x.name << "\n" << log;
            EXPECT_EQ(p->kind, "CIDFontType0C") << x.name;
            EXPECT_GE(p->inked, x.shown) << x.name;
            const std::string program = fx::readFile(p->file);
            EXPECT_EQ(freetypeCids(program), long(p->glyphs)) << x.name;
            EXPECT_EQ(cffReaderGlyphs(program), long(p->glyphs)) << x.name;
            EXPECT_EQ(cidsUnlikeTheSource(program, std::string(x.source->begin(), x.source->end()), p->names), "")
                << x.name;
        }
        ASSERT_EQ(run("pdftotext " + pdf + " -", &log), 0) << log;
        const std::string text = withoutSpaces(log);
        for (const std::string& t : {withoutSpaces(identityText), withoutSpaces(japanText), withoutSpaces(serifText)})
            EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << log;
        if (!embedKnown) continue;
        const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 -r72 -o ";
        // gs starts a job on Letter, as the distiller does.
        ASSERT_EQ(run(gs + ps + "-gs.pgm -sPAPERSIZE=letter " + ps, &log), 0) << log;
        ASSERT_EQ(run(gs + ps + "-gspdf.pgm " + pdf, &log), 0) << log;
        const fx::Samples theirs = fx::readPNM(fx::readFile(ps + "-gs.pgm")),
                          gsOurs = fx::readPNM(fx::readFile(ps + "-gspdf.pgm"));
        ASSERT_GT(theirs.width, 0u);
        ASSERT_EQ(gsOurs.width, theirs.width);
        ASSERT_EQ(gsOurs.height, theirs.height);
        // The job's own page is not blank: gs drew the programs it read with StartData.
        EXPECT_LT(*std::min_element(theirs.v.begin(), theirs.v.end()), 128);
        const double gsPsnr = orvotest::boxAveragePsnr(samplesOf(gsOurs), samplesOf(theirs), theirs.width, theirs.height, 1);
        EXPECT_GE(gsPsnr, 28.0);
        std::printf("cid0-cff-embedded.ps: gs on the PDF %.1f dB\n", gsPsnr);
    }
}

// The files of a folder and its subfolders whose names end with one of the endings, sorted.
void filesUnder(const std::string& folder, const std::vector<std::string>& endings, std::vector<std::string>* out,
                int depth = 0) {
    DIR* d = depth < 4 ? ::opendir(folder.c_str()) : nullptr;
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        if (e->d_type == DT_DIR) {
            filesUnder(path, endings, out, depth + 1);
            continue;
        }
        for (const std::string& end : endings)
            if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
                out->push_back(path);
    }
    ::closedir(d);
    std::sort(out->begin(), out->end());
}

// The page size gs takes for a job: the EPS file's box, else Letter (as the distiller starts).
std::string gsPage(bool eps) { return eps ? "-dEPSCrop " : "-sPAPERSIZE=letter "; }

// A distilled job's PDF passes qpdf, and its first page drawn by pdftoppm is within 25 dB (4 x 4 box
// average) of gs on the job, or, where pdftoppm and gs disagree on the very same PDF, within a
// decibel of that disagreement with gs on the PDF within 25 dB; the figures go to the log.
void expectDistilledPageLikeTheJob(const fx::TempDir& dir, const std::string& job, const std::string& pdf, bool eps,
                                   const std::string& name) {
    std::string log;
    EXPECT_EQ(run("qpdf --check " + pdf, &log), 0) << log;
    ASSERT_EQ(run("pdftoppm -r 72 -gray -f 1 -l 1 " + pdf + " " + dir.file("pdf"), &log), 0) << log;
    const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 -r72 "
                           "-dFirstPage=1 -dLastPage=1 ";
    ASSERT_EQ(run(gs + gsPage(eps) + "-o " + dir.file("gs.pgm") + " " + job, &log), 0) << log;
    ASSERT_EQ(run(gs + "-o " + dir.file("gspdf.pgm") + " " + pdf, &log), 0) << log;
    std::vector<std::string> pages;
    filesUnder(dir.path(), {".pgm"}, &pages);
    ASSERT_EQ(pages.size(), 3u);
    const fx::Samples ours = fx::readPNM(fx::readFile(pages[2])), theirs = fx::readPNM(fx::readFile(dir.file("gs.pgm"))),
                      gsOurs = fx::readPNM(fx::readFile(dir.file("gspdf.pgm")));
    ASSERT_GT(ours.width, 0u);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    auto psnrOf = [](const fx::Samples& a, const fx::Samples& b) {
        if (a.width != b.width || a.height != b.height) return 0.0;
        return orvotest::boxAveragePsnr(samplesOf(a), samplesOf(b), a.width, a.height, 1);
    };
    const double psnr = psnrOf(ours, theirs);
    // Where pdftoppm and gs disagree on the very same PDF (abutting fills of many colours, thin
    // strokes), pdftoppm must come within a decibel of that disagreement and gs on the PDF within
    // 25 dB of gs on the PostScript.
    const double renderers = psnrOf(ours, gsOurs), same = psnrOf(gsOurs, theirs);
    if (psnr < 25.0) {
        EXPECT_GE(same, 25.0);
        EXPECT_GE(psnr, renderers - 1.0);
    }
    std::printf("%s: %.1f dB (gs on both %.1f, the renderers on the PDF %.1f)\n", name.c_str(), psnr, same, renderers);
}

// The PostScript and EPS examples of groff (text in Times, Courier and Symbol, tables, colours, an
// embedded EPS) and the EPS pictures of ospics, read where Debian installs them (both packages come
// with scripts/install-deps.sh): each distils without an error into a file qpdf accepts, whose first
// page pdftoppm renders within 25 dB (4 x 4 box average) of gs on the PostScript.
TEST(DistilledFiles, DebianPostScriptExamplesDistilAndRenderLikeTheirSource) {
    std::vector<std::string> files;
    filesUnder(ORVO_GROFF_EXAMPLES_DIR, {".ps.gz", ".eps.gz"}, &files);
    const size_t groff = files.size();
    ASSERT_GE(groff, 10u) << ORVO_GROFF_EXAMPLES_DIR << " (groff comes with scripts/install-deps.sh)";
    filesUnder(ORVO_OSPICS_DIR, {".eps"}, &files);
    ASSERT_GE(files.size() - groff, 4u) << ORVO_OSPICS_DIR << " (ospics comes with scripts/install-deps.sh)";
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        fx::TempDir dir;
        std::string log;
        std::string job = file;
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0) {
            job = dir.file(file.substr(file.rfind('/') + 1, file.size() - file.rfind('/') - 4));
            ASSERT_EQ(run("gzip -dc " + file + " > " + job, &log), 0) << log;
        }
        const bool eps = job.compare(job.size() - 4, 4, ".eps") == 0;
        const std::string pdf = dir.file("out.pdf");
        ASSERT_EQ(distil(job, pdf, eps), "");
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
            run("cp " + pdf + " " + keep + "/" + job.substr(job.rfind('/') + 1) + ".pdf", &log);
        expectDistilledPageLikeTheJob(dir, job, pdf, eps, file);
    }
}

// Every file of the PDF test suite made into PostScript by pdftops (its first page, fitted to Letter)
// distils without an error into a file qpdf accepts, whose page pdftoppm renders within 25 dB (4 x 4 box
// average) of gs on the PostScript, or, where pdftoppm and gs disagree on the very same PDF, within a
// decibel of that disagreement with gs on the PDF within 25 dB.
TEST(DistilledFiles, PdfFilesThroughPdftopsDistilAndRenderLikeTheirSource) {
    std::vector<std::string> files;
    filesUnder(ORVO_PDFTOPS_DISTIL_DIR, {".pdf"}, &files);
    ASSERT_GE(files.size(), 10u) << ORVO_PDFTOPS_DISTIL_DIR;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        fx::TempDir dir;
        std::string log;
        const std::string job = dir.file("job.ps"), pdf = dir.file("out.pdf");
        ASSERT_EQ(run("pdftops -q -level3 -paper letter -f 1 -l 1 '" + file + "' " + job, &log), 0)
            << log << " (poppler-utils comes with scripts/install-deps.sh)";
        ASSERT_EQ(distil(job, pdf), "");
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
            run("cp " + pdf + " " + keep + "/" + file.substr(file.rfind('/') + 1) + ".pdf", &log);
        expectDistilledPageLikeTheJob(dir, job, pdf, false, file);
    }
}

}  // namespace
