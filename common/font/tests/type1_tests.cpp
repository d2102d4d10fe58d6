// Type 1 font files read and converted to CFF: the converted outlines,
// advances and encodings against FreeType's reading of the original program
// (every glyph of the base 35 faces), hand-made programs with flex, hint
// replacement and seac, and hostile programs that must fail cleanly.
#include <dirent.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "cfftesthelpers.h"
#include "fontsamples.h"
#include "pdfobjects.h"
#include "type1font.h"

namespace KPL::test {
namespace {

// Lists the faces in sorted order, since readdir promises none. A missing directory or a wrong
// number is reported as a failure that does not stop the test: the list is returned as found, and
// an empty one would otherwise let the loops over it pass without checking anything.
std::vector<std::string> urwType1Fonts() {
    const char* dir = "/usr/share/fonts/type1/urw-base35";
    std::vector<std::string> out;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 3 && name.substr(name.size() - 3) == ".t1") out.push_back(std::string(dir) + "/" + name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    if (out.size() != 35) ADD_FAILURE() << "fonts-urw-base35 Type 1 fonts missing (run scripts/install-deps.sh)";
    return out;
}

// A face's outlines by glyph name, and the glyph name of each code of its
// font-specific encoding.
struct Face {
    // Keyed by name, because the converted font may number its glyphs in another order than the
    // original.
    std::map<std::string, Outline> glyphs;
    std::map<int, std::string> codes;
    // Tells a font that FreeType refused from one that merely has no glyphs.
    bool opened = false;
};

// Reads a Type 1 or a CFF font through the same library, which makes the two results comparable.
// The face reads from the caller's bytes without copying them, and is closed before this returns.
// On failure the result has opened false and empty maps.
Face freeTypeFace(const Bytes& font) {
    Face out;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return out;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, font.data(), FT_Long(font.size()), 0, &face) != 0) {
        FT_Done_FreeType(library);
        return out;
    }
    out.opened = true;
    for (FT_Long g = 0; g < face->num_glyphs; ++g) {
        char name[128] = {};
        FT_Get_Glyph_Name(face, FT_UInt(g), name, sizeof name);
        Outline o;
        // Without scaling and hinting the points stay in the font's own units, so they can be
        // compared as they are.
        if (FT_Load_Glyph(face, FT_UInt(g), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
            o.advance = -1e9;  // marks a glyph FreeType refuses
            // The refused glyph keeps its place in the map, so the count and the names of the
            // glyphs still compare.
            out.glyphs[name] = o;
            continue;
        }
        const FT_Outline& ol = face->glyph->outline;
        o.advance = double(face->glyph->metrics.horiAdvance);
        int start = 0;
        // FreeType gives the index of each contour's last point. With ends of 3 and 7 the contours
        // are points 0 to 3 and 4 to 7, so the next start is the last end plus one. The third
        // number kept for a point is 1 on the curve and 0 for a control point.
        for (int c = 0; c < ol.n_contours; ++c) {
            Contour contour;
            for (int i = start; i <= ol.contours[c]; ++i)
                contour.push_back({double(ol.points[i].x), double(ol.points[i].y),
                                   double(FT_CURVE_TAG(ol.tags[i]) == FT_CURVE_TAG_ON)});
            start = ol.contours[c] + 1;
            o.contours.push_back(contour);
        }
        // Contours in a fixed order: an accent may come before or after its base.
        std::sort(o.contours.begin(), o.contours.end());
        out.glyphs[name] = o;
    }
    for (int i = 0; i < face->num_charmaps; ++i) {
        // Other charmaps, such as the Unicode one FreeType builds from glyph names, do not show
        // the font's own encoding. The first map that fits is used and the search ends there.
        if (face->charmaps[i]->encoding != FT_ENCODING_ADOBE_CUSTOM &&
            face->charmaps[i]->encoding != FT_ENCODING_ADOBE_STANDARD)
            continue;
        FT_Set_Charmap(face, face->charmaps[i]);
        for (int c = 0; c < 256; ++c) {
            const FT_UInt g = FT_Get_Char_Index(face, FT_ULong(c));
            // Index 0 means that the code has no glyph, so the map holds the encoded codes only.
            if (g == 0) continue;
            char name[128] = {};
            FT_Get_Glyph_Name(face, g, name, sizeof name);
            out.codes[c] = name;
        }
        break;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return out;
}

// Writes contours as text such as "[ 0,0 125,0c 250,125c 250,250 ]", with a c after a control
// point. Coordinates are cut to whole numbers, so two outlines that differ by a fraction can read
// the same here.
std::string describe(const Outline& o) {
    std::string out;
    for (const Contour& c : o.contours) {
        out += "[";
        for (const auto& pt : c)
            out += " " + std::to_string(int(pt[0])) + "," + std::to_string(int(pt[1])) + (pt[2] ? "" : "c");
        out += " ]";
    }
    return out;
}

// Converts and writes the font out, so that what is compared later has passed through the CFF
// writer as well as the conversion.
Bytes converted(const CType1Program& program) {
    CCFFFont font(fontFactory());
    Type1::convertToCFF(program, font);
    return writeCFF(font);
}

TEST(Type1ToCFF, Base35OutlinesEqualFreeTypesReadingOfTheType1Programs) {
    size_t fonts = 0, glyphs = 0;
    for (const std::string& path : urwType1Fonts()) {
        SCOPED_TRACE(path);
        const Bytes file = readFile(path);
        const CType1Program program = Type1::parseFont(file.data(), file.size());
        const Bytes cff = converted(program);
        const Face original = freeTypeFace(file), mine = freeTypeFace(cff);
        ASSERT_TRUE(original.opened);
        ASSERT_TRUE(mine.opened) << "FreeType refuses the converted font";
        // Equal counts, together with finding each original name below, mean that no glyph was
        // lost and none was added.
        EXPECT_EQ(mine.glyphs.size(), original.glyphs.size());
        for (const auto& [name, outline] : original.glyphs) {
            const auto it = mine.glyphs.find(name);
            ASSERT_NE(it, mine.glyphs.end()) << name;
            const std::string why = compareOutlines(outline, it->second, 0.01);
            EXPECT_EQ(why, "") << name;
            ++glyphs;
        }
        // The font-specific encodings (Symbol, Dingbats) and StandardEncoding agree.
        EXPECT_EQ(mine.codes, original.codes);
        ++fonts;
    }
    // Guards against a test that passes because it had nothing to do: all 35 faces must have been
    // read, with more than 7000 glyphs between them.
    EXPECT_EQ(fonts, 35u);
    EXPECT_GT(glyphs, 35u * 200);
}

TEST(Type1ToCFF, FontValuesCarriedOver) {
    const Bytes file = readFile("/usr/share/fonts/type1/urw-base35/NimbusRoman-Italic.t1");
    const CType1Program p = Type1::parseFont(file.data(), file.size());
    EXPECT_EQ(p.fontName, "NimbusRoman-Italic");
    EXPECT_FALSE(p.blueValues.empty());
    EXPECT_LT(p.italicAngle, 0);
    CCFFFont font(fontFactory());
    Type1::convertToCFF(p, font);
    // The values are read back from the written bytes, not from the font object that the
    // conversion filled.
    auto back = readCFF(writeCFF(font));
    EXPECT_EQ(std::string(CCFFFont::getObjectBytes(back->getFontName())), "NimbusRoman-Italic");
    EXPECT_EQ(back->getGlyphNames()[0]->getStringRef(), ".notdef");
    // BlueValues are deltas in CFF.
    shared_ptr<TulnOrvo::IPDFArray> blues, family;
    back->getBlueValues(0, blues, family);
    ASSERT_TRUE(blues);
    CKPLVector<double> deltas;
    ASSERT_TRUE(blues->getNumbers(deltas));
    ASSERT_EQ(deltas.size(), p.blueValues.size());
    // Adding up the differences must give the original values again: -10, 0, 500, 510 would be
    // stored as -10, 10, 500, 10.
    double sum = 0;
    for (size_t i = 0; i < p.blueValues.size(); ++i) {
        sum += deltas[i];
        EXPECT_DOUBLE_EQ(sum, p.blueValues[i]) << i;
    }
    double x, y, w, h;
    back->getFontBBox(-1, x, y, w, h);
    EXPECT_EQ(x, p.fontBBox[0]);
    EXPECT_EQ(y, p.fontBBox[1]);
}

// --- Hand-made programs ------------------------------------------------------

// Type 1 charstring bytes.
struct CS {
    std::string b;
    // Picks the shortest form for the number. One byte holds -107 to 107 as v + 139, and two bytes
    // reach to 1131 either way: 500 gives 500 - 108 = 392, so 247 + 1 and 136, while -500 gives
    // 251 + 1 and 136. Anything else is 255 followed by 32 bits, high byte first.
    CS& n(int32_t v) {
        if (v >= -107 && v <= 107) {
            b += char(v + 139);
        } else if (v >= 108 && v <= 1131) {
            b += char(247 + ((v - 108) >> 8)), b += char((v - 108) & 0xFF);
        } else if (v >= -1131 && v <= -108) {
            b += char(251 + ((-v - 108) >> 8)), b += char((-v - 108) & 0xFF);
        } else {
            b += char(255);
            for (int s = 24; s >= 0; s -= 8) b += char((uint32_t(v) >> s) & 0xFF);
        }
        return *this;
    }
    // Adds a one-byte operator. Like the other two it returns the object, so a program reads in
    // the order of its bytes.
    CS& op(int o) {
        b += char(o);
        return *this;
    }
    // Two-byte operators start with the escape byte 12.
    CS& esc(int o) {
        b += char(12), b += char(o);
        return *this;
    }
};

// The four standard subrs: flex end, flex start, flex point, hint replacement.
std::vector<std::string> standardSubrs() {
    // The place in the list is the subr number that charstrings call. Entry 0 hands three
    // arguments to othersubr 0, fetches the end point back with two pops (12 17) and makes it the
    // current point (12 33). Entries 1 and 2 call the othersubr of their own number without
    // arguments.
    return {CS().n(3).n(0).esc(16).esc(17).esc(17).esc(33).op(11).b, CS().n(0).n(1).esc(16).op(11).b,
            CS().n(0).n(2).esc(16).op(11).b, CS().n(3).n(1).n(3).esc(16).esc(17).op(10).op(11).b};
}

// Builds a small program whose glyphs each use something the conversion has to translate: hint
// replacement in A, flex in B, division and an unusual path in C, and a composed glyph in Aacute.
CType1Program handMade() {
    CType1Program p;
    p.fontName = "HandMade";
    p.fontBBox[2] = p.fontBBox[3] = 1000;
    p.subrs = standardSubrs();
    p.charStrings.push_back({".notdef", CS().n(0).n(500).op(13).op(14).b});
    // A square, its hints replaced half way (subr 4 holds the new ones).
    p.subrs.push_back(CS().n(100).n(50).op(1).n(300).n(40).op(3).op(11).b);
    // Side bearing 20 and a move of 0 100 put the start at (20, 100). Three lines of 400 follow,
    // and closepath draws the fourth side. The call of subr 4 stands between the first and the
    // second line, so the stems change in the middle of an open contour.
    p.charStrings.push_back({"A", CS().n(20).n(600).op(13).n(0).n(40).op(1).n(0).n(30).op(3)
                                      .n(0).n(100).op(21).n(400).op(6).n(4).n(1).n(3).esc(16).esc(17).op(10)
                                      .n(400).op(7).n(-400).op(6).op(9).op(14).b});
    // Flex: from (50, 0), seven points and the end.
    CS flex;
    flex.n(50).n(700).op(13).n(0).n(0).op(21).n(200).op(6);
    // Subr 1 begins the flex. From here the moves collect points and do not open contours, until
    // subr 0 ends it.
    flex.n(1).op(10);
    // The first pair leads to the reference point and the second starts from there: (100, 10) and
    // then (-50, 0) put the first control point at (50, 10) from the start. The other five pairs
    // complete the two curves.
    const int pts[7][2] = {{100, 10}, {-50, 0}, {30, 5}, {20, 5}, {30, -5}, {20, -5}, {50, 0}};
    for (const auto& d : pts) flex.n(d[0]).n(d[1]).op(21).n(2).op(10);
    flex.n(50).n(500).n(10).n(0).op(10);  // depth, end x, end y
    flex.n(-300).op(6).op(9).op(14);
    p.charStrings.push_back({"B", flex.b});
    // div, sbw and closepath followed by a line without a move.
    p.charStrings.push_back({"C", CS().n(10).n(20).n(800).n(0).esc(7).n(0).n(0).op(21).n(301).n(2).esc(12).n(0).op(5)
                                      .n(0).n(100).op(5).op(9).n(-50).n(0).op(5).n(0).n(-50).op(5).op(9).op(14).b});
    p.charStrings.push_back({"acute", CS().n(30).n(300).op(13).n(0).n(600).op(21).n(100).n(100).op(5).n(-50).n(0).op(5).op(9).op(14).b});
    // The operands of seac are the accent's side bearing (30, as in acute above), its offset 150
    // and 50, and the codes 65 and 194. These are codes of StandardEncoding, where they mean A and
    // acute, whatever encoding the font itself has.
    p.charStrings.push_back({"Aacute", CS().n(25).n(600).op(13).n(30).n(150).n(50).n(65).n(194).esc(6).b});
    p.standardEncoding = false;
    p.encoding[65] = "A";
    p.encoding[66] = "B";
    p.encoding[67] = "C";
    p.encoding[97] = "A";  // a second code of the same glyph: an encoding supplement
    p.encoding[194] = "acute";
    p.encoding[200] = "Aacute";
    return p;
}

// The PFA text of a program whose charstrings are bytes as given.
std::string encrypt(const std::string& plain, uint16_t key, int skip) {
    std::string out;
    uint16_t r = key;
    const std::string all = std::string(size_t(skip), '\0') + plain;
    for (const char ch : all) {
        const uint8_t c = uint8_t(uint8_t(ch) ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
        out += char(c);
    }
    return out;
}

// Writes a program as a PFB file: clear text, the encrypted private part and the closing zeros,
// each in a segment. The two callbacks get the plain text before encryption, so a test can change
// a value or damage it and still have a file that decrypts.
Bytes pfb(const CType1Program& p, const std::function<void(std::string&)>& editPrivate = nullptr,
          const std::function<void(std::string&)>& editClear = nullptr) {
    std::string clear = "%!PS-AdobeFont-1.0: " + p.fontName + "\n11 dict begin\n/FontName /" + p.fontName +
                        " def\n/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/FontBBox {0 0 1000 1000} readonly def\n"
                        "/PaintType 0 def\n/FontType 1 def\n";
    if (p.standardEncoding) {
        clear += "/Encoding StandardEncoding def\n";
    } else {
        // The array is filled with .notdef first, so only codes with a name need an entry of their
        // own.
        clear += "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n";
        for (int c = 0; c < 256; ++c)
            if (!p.encoding[size_t(c)].empty()) clear += "dup " + std::to_string(c) + " /" + p.encoding[size_t(c)] + " put\n";
        clear += "readonly def\n";
    }
    clear += "currentdict end\ncurrentfile eexec\n";
    if (editClear) editClear(clear);
    // The values in this text are fixed and not taken from the program, so a test that reads the
    // file back has to expect these BlueValues. The lenIV of 4 must match the four bytes that
    // encrypt puts before each charstring.
    std::string priv = "dup /Private 8 dict dup begin\n/RD{string currentfile exch readstring pop}executeonly def\n"
                       "/BlueValues [-10 0 500 510] def\n/lenIV 4 def\n/Subrs " +
                       std::to_string(p.subrs.size()) + " array\n";
    for (size_t i = 0; i < p.subrs.size(); ++i) {
        const std::string e = encrypt(p.subrs[i], 4330, 4);
        // The length is that of the encrypted bytes, the four leading ones included. Exactly one
        // space follows RD, since the data starts right after it and may itself contain spaces or
        // line ends.
        priv += "dup " + std::to_string(i) + " " + std::to_string(e.size()) + " RD " + e + " NP\n";
    }
    priv += "ND\n2 index /CharStrings " + std::to_string(p.charStrings.size()) + " dict dup begin\n";
    for (const auto& [name, bytes] : p.charStrings) {
        const std::string e = encrypt(bytes, 4330, 4);
        priv += "/" + name + " " + std::to_string(e.size()) + " RD " + e + " ND\n";
    }
    priv += "end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\nmark currentfile closefile\n";
    if (editPrivate) editPrivate(priv);
    // Encrypted as a whole, which covers the charstrings a second time. The first byte comes out
    // as 55665 >> 8 = 0xD9, which is no hex digit, so a reader can tell that the section is
    // binary.
    const std::string binary = encrypt(priv, 55665, 4);
    Bytes out;
    // A segment starts with 0x80 and its type, 1 for text and 2 for binary, followed by the length
    // in four bytes, low byte first.
    const auto segment = [&](uint8_t type, const std::string& data) {
        out.push_back(0x80), out.push_back(type);
        for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(data.size() >> s));
        out.insert(out.end(), data.begin(), data.end());
    };
    segment(1, clear);
    segment(2, binary);
    segment(1, std::string(512, '0') + "\ncleartomark\n");
    // The end marker has type 3 and no length.
    out.push_back(0x80), out.push_back(3);
    return out;
}

TEST(Type1ToCFF, FlexHintReplacementSeacAndEncodingAgainstFreeType) {
    const CType1Program p = handMade();
    const Bytes file = pfb(p);
    const CType1Program read = Type1::parseFont(file.data(), file.size());
    // Parsing has to give back the very bytes that went in, so later differences in the outlines
    // belong to the conversion and not to the reader.
    ASSERT_TRUE(read.charStrings == p.charStrings);
    ASSERT_TRUE(read.subrs == p.subrs);
    EXPECT_EQ(read.encoding, p.encoding);
    EXPECT_EQ(read.blueValues, (std::vector<double>{-10, 0, 500, 510}));

    const Face original = freeTypeFace(file), mine = freeTypeFace(converted(read));
    ASSERT_TRUE(original.opened && mine.opened);
    for (const auto& [name, outline] : original.glyphs) {
        ASSERT_TRUE(mine.glyphs.count(name)) << name;
        EXPECT_EQ(compareOutlines(outline, mine.glyphs.at(name), 0.01), "")
            << name << ": " << describe(outline) << " against " << describe(mine.glyphs.at(name));
    }
    // Had one of the seven flex moves opened a contour, there would be more than one here.
    EXPECT_EQ(original.glyphs.at("B").contours.size(), 1u);
    EXPECT_EQ(original.glyphs.at("C").contours.size(), 2u);  // closepath, then a contour without a move
    EXPECT_EQ(original.glyphs.at("Aacute").contours.size(), 2u);
    EXPECT_EQ(mine.codes, original.codes);
    EXPECT_EQ(mine.codes.at(97), "A");

    // Hints: the square declares all four stems and replaces them by a mask.
    CCFFFont font(fontFactory());
    Type1::convertToCFF(read, font);
    // Glyph 0 serves as the value for not found; the checks on stems and width would then fail on
    // .notdef.
    uint16_t a = 0;
    for (uint16_t g = 0; g < font.getNumGlyphs(); ++g)
        if (font.getGlyphNames()[g]->getStringRef() == "A") a = g;
    const CCFFGlyphInfo info = font.decodeCharString(a, nullptr);
    // Two stems are declared at the start of the glyph and two more come from subr 4.
    EXPECT_EQ(info.stemCount, 4u);
    EXPECT_NE(font.getCharString(a).find('\x13'), std::string_view::npos);  // hintmask
    EXPECT_DOUBLE_EQ(info.width, 600);
    // Glyph order: .notdef, then by code.
    EXPECT_EQ(font.getGlyphNames()[1]->getStringRef(), "A");
}

// The base 35 faces draw their accented letters in full; accented letters
// made with seac over their letters and accents check the accent placement
// on real glyph programs (hint replacement and flex inside the components).
TEST(Type1ToCFF, SeacOverBase35GlyphsEqualsFreeType) {
    // Each letter stands with its StandardEncoding code, because seac names its parts by code.
    const std::pair<const char*, int> bases[] = {{"A", 65}, {"E", 69}, {"O", 79}, {"a", 97}, {"e", 101}, {"n", 110}};
    const std::pair<const char*, int> accents[] = {{"grave", 193}, {"acute", 194}, {"circumflex", 195}, {"tilde", 196},
                                                   {"dieresis", 200}, {"ring", 202}, {"cedilla", 203}, {"caron", 207}};
    size_t composed = 0;
    for (const std::string& path : urwType1Fonts()) {
        SCOPED_TRACE(path);
        const Bytes file = readFile(path);
        CType1Program p = Type1::parseFont(file.data(), file.size());
        // Faces with an encoding of their own, the symbol fonts, lack the letters these codes
        // stand for.
        if (!p.standardEncoding) continue;
        std::vector<std::string> made;
        int k = 0;
        for (const auto& [base, bchar] : bases)
            for (const auto& [accent, achar] : accents) {
                // The counter gives each composite other numbers, so a mistake in one operand
                // cannot hide. For k = 9 the side bearing is 19, the accent's bearing 2 and the
                // offset 127 by 200; even values of k move the accent down by 30.
                ++k;
                const std::string name = std::string("seac_") + base + "_" + accent;
                p.charStrings.push_back(
                    {name, CS().n(10 + k).n(600).op(13).n(k % 7).n(100 + 3 * k).n(k % 2 ? 200 : -30).n(bchar).n(achar).esc(6).b});
                made.push_back(name);
            }
        // The changed program is written out again, so FreeType composes the same added glyphs
        // from the Type 1 side.
        const Bytes type1 = pfb(p);
        const Face original = freeTypeFace(type1), mine = freeTypeFace(converted(p));
        ASSERT_TRUE(original.opened && mine.opened);
        for (const std::string& name : made) {
            ASSERT_TRUE(original.glyphs.count(name) && mine.glyphs.count(name)) << name;
            const Outline &a = original.glyphs.at(name), &b = mine.glyphs.at(name);
            EXPECT_GE(a.contours.size(), 2u) << name;
            EXPECT_EQ(compareOutlines(a, b, 0.01), "") << name << ": " << describe(a) << " against " << describe(b);
            ++composed;
        }
    }
    // Six letters with eight accents make 48 composites a face, so passing 1440 takes more than 30
    // faces.
    EXPECT_GT(composed, 30u * 48);
}

TEST(Type1ToCFF, HostileProgramsFailCleanly) {
    struct Case {
        const char* what;
        std::string charString;
        std::vector<std::string> subrs;
    };
    // Byte 139 is the number 0, so this pushes 70 operands with no operator to take any off.
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += char(139);
    // Each program breaks one rule: the truncated number has one byte after 255 where four belong,
    // the othersubr call announces nine operands with none on the stack, and subr 0 calls itself
    // without end. The seac case names code 194 in a font that has A but no acute, and 100000 is
    // beyond the 16-bit integers of a CFF charstring.
    const std::vector<Case> cases = {
        {"no endchar", CS().n(0).n(500).op(13).n(10).n(10).op(21).b, {}},
        {"truncated number", CS().n(0).n(500).op(13).b + char(255) + char(1), {}},
        {"stack overflow", deep + CS().op(14).b, {}},
        {"stack underflow", CS().op(13).op(14).b, {}},
        {"subr out of range", CS().n(7).op(10).op(14).b, {}},
        {"subr calling itself", CS().n(0).op(10).op(14).b, {CS().n(0).op(10).op(11).b}},
        {"return at the top", CS().op(11).b, {}},
        {"division by zero", CS().n(1).n(0).esc(12).op(14).b, {}},
        {"pop without othersubr", CS().esc(17).op(14).b, {}},
        {"flex end without flex", CS().n(0).n(0).n(0).n(3).n(0).esc(16).op(14).b, {}},
        {"othersubr count too big", CS().n(9).n(5).esc(16).op(14).b, {}},
        {"unknown operator", CS().op(2).op(14).b, {}},
        {"seac of a missing accent", CS().n(0).n(500).op(13).n(0).n(0).n(0).n(65).n(194).esc(6).b, {}},
        {"huge coordinates", CS().n(0).n(500).op(13).n(100000).n(0).op(21).n(10).op(6).op(14).b, {}},
    };
    for (const Case& c : cases) {
        CType1Program p;
        p.fontName = "Hostile";
        p.subrs = c.subrs;
        // The other two glyphs are well formed, so the error has to come from "x".
        p.charStrings = {{".notdef", CS().n(0).n(500).op(13).op(14).b}, {"A", CS().n(0).n(500).op(13).op(14).b},
                         {"x", c.charString}};
        CCFFFont font(fontFactory());
        EXPECT_EQ(errorCode([&] { Type1::convertToCFF(p, font); }), KPL_ERR_FONT_PROCESSING) << c.what;
    }
}

// --- Multiple masters -------------------------------------------------------

// The glyph of a name in a converted font.
uint16_t glyphNamed(const CCFFFont& font, const std::string& name) {
    // Compares names one by one, as the order of the glyphs is up to the conversion. A missing
    // name is a failure that does not stop the test, and the caller goes on with glyph 0.
    for (uint16_t g = 0; g < font.getNumGlyphs(); ++g)
        if (std::string(font.getGlyphNames()[g]->getStringRef()) == name) return g;
    ADD_FAILURE() << "no glyph " << name;
    return 0;
}

TEST(Type1ToCFF, ATwoMasterProgramBecomesTheInstanceOfItsWeightVector) {
    const Bytes file = samples::makeTwoMasterType1({0.25, 0.75});
    const CType1Program p = Type1::parseFont(file.data(), file.size());
    // The parser keeps the weights and the first master's values apart. Blending is left to the
    // conversion, which is why the program still shows a StdHW of 50 while the converted font has
    // 80.
    EXPECT_EQ(p.weightVector, (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(p.masters, 2);
    // The Private's own values are the first master's; Blend's rows are not taken for them.
    EXPECT_EQ(p.blueValues, (std::vector<double>{-10, 0, 500, 510}));
    EXPECT_EQ(p.stdHW, 50);

    CCFFFont font(fontFactory());
    Type1::convertToCFF(p, font);
    auto back = readCFF(writeCFF(font));
    // The square's side blends from 100 to 300: 100 + 0.75 x 200.
    const Outline square = decodedOutline(*back, glyphNamed(*back, "square"));
    ASSERT_EQ(square.contours.size(), 1u) << describe(square);
    EXPECT_EQ(describe(square), "[ 0,0 250,0 250,250 0,250 ]");
    EXPECT_EQ(square.advance, 500);
    // The curves' offsets blend from 50 to 150: 125.
    const Outline corner = decodedOutline(*back, glyphNamed(*back, "corner"));
    EXPECT_EQ(describe(corner), "[ 0,0 125,0c 250,125c 250,250 250,375c 125,500c 0,500 ]");

    // FreeType blends the program the same way.
    const Face original = freeTypeFace(file), mine = freeTypeFace(writeCFF(font));
    ASSERT_TRUE(original.opened && mine.opened);
    EXPECT_EQ(mine.codes, original.codes);
    // Pins the expected codes down, since two maps that are both empty would also compare equal.
    EXPECT_EQ(original.codes, (std::map<int, std::string>{{65, "square"}, {66, "corner"}}));
    for (const char* name : {"square", "corner"}) {
        ASSERT_TRUE(original.glyphs.count(name) && mine.glyphs.count(name)) << name;
        EXPECT_EQ(compareOutlines(original.glyphs.at(name), mine.glyphs.at(name), 0.01), "")
            << name << ": " << describe(original.glyphs.at(name)) << " against " << describe(mine.glyphs.at(name));
    }

    // The instance's Private values: Blend's rows weighted.
    shared_ptr<TulnOrvo::IPDFArray> blues, family;
    back->getBlueValues(0, blues, family);
    ASSERT_TRUE(blues);
    CKPLVector<double> deltas;
    ASSERT_TRUE(blues->getNumbers(deltas));
    std::vector<double> values;
    double sum = 0;
    // Turns the stored differences back into positions, each being the sum of those up to it.
    for (double d : deltas) values.push_back(sum += d);
    // The second master counts for three quarters of its distance from the first: -10 moves by
    // 0.75 x -10 to -17.5, and 500 by 0.75 x 20 to 515.
    EXPECT_EQ(values, (std::vector<double>{-17.5, 0, 515, 525}));
    double stdHW = 0;
    EXPECT_TRUE(back->getNumberFromDict(0, CCFFFont::ePrivateDict, "StdHW", stdHW));
    EXPECT_DOUBLE_EQ(stdHW, 80);
    EXPECT_NEAR(back->getBlueScale(0), 0.055, 1e-9);
}

TEST(Type1ToCFF, MultipleMasterProgramsThatCannotBeBlendedAreRefused) {
    // Two masters everywhere; the cases change the weights or a glyph.
    const std::string wrongCount =
        samples::Type1CharString().n(0).n(500).op(13).n(100).n(200).n(300).n(3).n(14).op2(16).op2(17).op(6).op(14).str();
    // Othersubr 15 yields two values and so needs four operands for two masters, but only 100 and
    // 200 are on the stack. The program before it has enough on the stack but gives othersubr 14
    // three operands, where one value from two masters takes two.
    const std::string beyondStack =
        samples::Type1CharString().n(0).n(500).op(13).n(100).n(200).n(4).n(15).op2(16).op(14).str();
    struct Case {
        const char* what;
        std::vector<double> weights;
        std::vector<std::pair<std::string, std::string>> glyphs;
    };
    const Case cases[] = {
        {"three weights for two masters", {0.25, 0.5, 0.25}, {}},
        {"one weight for two masters", {1}, {}},
        {"no WeightVector", {}, {}},
        {"a blend of three operands", {0.25, 0.75}, {{"bad", wrongCount}}},
        {"a blend beyond the stack", {0.25, 0.75}, {{"bad", beyondStack}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = samples::makeTwoMasterType1(c.weights, c.glyphs);
        // Parsing stands outside the error check: such a program can be read, and it is the
        // conversion that refuses it.
        const CType1Program p = Type1::parseFont(file.data(), file.size());
        CCFFFont font(fontFactory());
        EXPECT_EQ(errorCode([&] { Type1::convertToCFF(p, font); }), KPL_ERR_FONT_PROCESSING);
    }
    // A program of one master keeps giving the blends' operands back.
    CType1Program single = handMade();
    // With one master, othersubr 14 takes the single operand 100 and the pop brings it back
    // unchanged. The glyph is then a line of 100 across and one of 100 up, closed to a triangle.
    single.charStrings.push_back({"blend", samples::Type1CharString().n(0).n(500).op(13).n(0).n(0).op(21).n(100).n(1)
                                               .n(14).op2(16).op2(17).op(6).n(100).op(7).op(9).op(14).str()});
    CCFFFont font(fontFactory());
    Type1::convertToCFF(single, font);
    EXPECT_EQ(describe(decodedOutline(font, glyphNamed(font, "blend"))), "[ 0,0 100,0 100,100 ]");
}

TEST(Type1Files, DamagedFilesFailCleanly) {
    const Bytes good = pfb(handMade());
    std::vector<std::pair<const char*, Bytes>> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"no eexec", Bytes{'%', '!', 'x', ' ', '1'}});
    Bytes longSegment = good;
    // Bytes 2 to 5 hold the length of the first segment, low byte first. Setting the highest to
    // 0x7F asks for about two thousand million bytes.
    longSegment[2] = 0xFF, longSegment[5] = 0x7F;
    cases.push_back({"segment past the end", longSegment});
    cases.push_back({"cut in the binary part", Bytes(good.begin(), good.begin() + long(good.size() / 2))});
    Bytes badType = good;
    // Byte 1 is the segment type, and the files use 1, 2 and 3.
    badType[1] = 9;
    cases.push_back({"unknown segment", badType});
    for (const auto& [what, bytes] : cases)
        EXPECT_EQ(errorCode([&] { Type1::parseFont(bytes.data(), bytes.size()); }), KPL_ERR_FONT_PROCESSING) << what;

    // Lengths that run past the data, a Subrs count beyond any font.
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"/A ", "/A 99999"}, {"dup 1 ", "dup 1 99999"}, {"/Subrs ", "/Subrs 99999999"}};
    // The edit replaces the number behind the text searched for, up to the next space or line end,
    // as in "/A 45 RD" to "/A 99999 RD". The space in "/A " keeps the search from stopping at
    // "/Aacute". The change is made before encryption, so the parser gets as far as the bad
    // number.
    for (const auto& [from, to] : edits) {
        const Bytes damaged = pfb(handMade(), [&](std::string& priv) {
            const size_t at = priv.find(from);
            ASSERT_NE(at, std::string::npos);
            priv.replace(at, priv.find_first_of(" \n", at + from.size()) - at, to);
        });
        EXPECT_EQ(errorCode([&] { Type1::parseFont(damaged.data(), damaged.size()); }), KPL_ERR_FONT_PROCESSING) << to;
    }
}

// Integer keys take only numbers of the 32-bit range; others are refused
// like any other bad value, and the rest of the program is read.
TEST(Type1Files, IntegerKeysOutOfRangeAreRefused) {
    struct Case {
        const char* paintType;
        const char* languageGroup;
        int32_t paint, group;
    };
    // The last two rows sit on either side of the limit: 2147483647 is taken, one more is refused.
    // A refused value leaves the field at 0. The lowest number is written as a subtraction because
    // 2147483648 does not fit an int as a literal.
    static const Case cases[] = {
        {"2", "1", 2, 1},
        {"9e9", "1e10", 0, 0},
        {"-9e9", "-3e9", 0, 0},
        {"2147483647", "-2147483648", 2147483647, -2147483647 - 1},
        {"2147483648", "2147483648", 0, 0},
    };
    for (const Case& c : cases) {
        const Bytes file = pfb(
            handMade(),
            [&](std::string& priv) {
                const size_t at = priv.find("/lenIV");
                priv.insert(at, std::string("/LanguageGroup ") + c.languageGroup + " def\n");
            },
            [&](std::string& clear) {
                const size_t at = clear.find("/PaintType 0");
                // Twelve characters are replaced, the length of "/PaintType 0" with its value.
                clear.replace(at, 12, std::string("/PaintType ") + c.paintType);
            });
        const CType1Program p = Type1::parseFont(file.data(), file.size());
        EXPECT_EQ(p.paintType, c.paint) << c.paintType;
        EXPECT_EQ(p.languageGroup, c.group) << c.languageGroup;
        // The charstrings come after both keys, so a full count shows that the parser went on past
        // the refused value.
        EXPECT_EQ(p.charStrings.size(), handMade().charStrings.size()) << c.paintType;
    }
}

TEST(Type1Files, HexEexecSection) {
    const Bytes file = readFile("/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1");
    const CType1Program binary = Type1::parseFont(file.data(), file.size());
    // The same font with the eexec part in hex.
    const std::string text(reinterpret_cast<const char*>(file.data()), file.size());
    const size_t e = text.find("eexec") + 5;
    std::string pfa = text.substr(0, e) + "\r\n";
    static const char* digits = "0123456789ABCDEF";
    // Starts one byte late to skip the separator after "eexec", whose place the line end added
    // above has taken. What follows is written in hex up to the end of the file, the closing zeros
    // included.
    for (size_t i = e + 1; i < text.size(); ++i) {
        pfa += digits[uint8_t(text[i]) >> 4], pfa += digits[uint8_t(text[i]) & 15];
        // Breaks the line after 32 bytes, 64 digits, so the reader also has to skip line ends
        // among the digits.
        if (i % 32 == 31) pfa += '\n';
    }
    const CType1Program hex = Type1::parseFont(reinterpret_cast<const uint8_t*>(pfa.data()), pfa.size());
    EXPECT_TRUE(hex.charStrings == binary.charStrings) << hex.charStrings.size() << " charstrings";
    EXPECT_EQ(hex.subrs.size(), binary.subrs.size());
    EXPECT_EQ(hex.fontName, binary.fontName);
}

}  // namespace
}  // namespace KPL::test
