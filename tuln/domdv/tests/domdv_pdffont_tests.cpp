// TrueType programs through the PDF input job: DejaVu Sans damaged by the
// tests in the four ways the unpacker repairs, and stripped of the tables the
// device makes anew, still gives glyph runs over a DOM font that FreeType
// opens, with the glyphs and advances of the face; the rebuilt post, cmap and
// the CID kinds' refusals. Unembedded CID fonts of every ordering take the
// CJK face: the Identity-H remap through ToUnicode and its switches,
// vertical text, Adobe-KR, orderings without a map of their own, and the
// compaction and expansion of substitutes with their caches.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_SFNT_NAMES_H

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "devices.h"
#include "domdump.h"
#include "domdvdevice.h"
#include "domdvfontkinds.h"
#include "domdvfonts.h"
#include "domdvfonttype3.h"
#include "domdvtruetype.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "dompage.h"
#include "dompath.h"
#include "otffont.h"
#include "cfftesthelpers.h"
#include "pdffixture.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

// Both faces come from fixed system paths, so a machine without them stops in fileBytes. The
// second is a TrueType collection; CFreeType opens its face 0 by default, and the substitute tests
// take that face as their reference.
const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kFace = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Takes an empty result for a missing file and throws, so a test ends with the path and the
// install hint in its message rather than by indexing into an empty string later.
std::string fileBytes(const std::string& path) {
    std::string bytes = readFileBytes(path);
    if (bytes.empty()) throw std::runtime_error("missing " + path + " (scripts/install-deps.sh installs it)");
    return bytes;
}

// Reads big-endian, as sfnt stores its numbers. The cast to uint8_t comes first because char may
// be signed: bytes 01 F4 give 500, and without the cast F4 could be sign-extended and spoil the
// high byte. The caller must keep at + 1 inside the string.
uint16_t get16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }
// The high half is widened to 32 bits before the shift, so a value with its top bit set does not
// overflow an int.
uint32_t get32(const std::string& b, size_t at) { return uint32_t(get16(b, at)) << 16 | get16(b, at + 2); }
// Overwrites two bytes in place and does not grow the string, so the table must already reach past
// at + 1. The tests use it to change single header fields.
void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}

// An sfnt as its tables in directory order, and written back (checksums 0).
using Tables = std::vector<std::pair<std::string, std::string>>;

// Walks the table directory: the table count is at byte 4, and 16-byte records start at byte 12
// with the tag first, the offset at 8 and the length at 12. The offsets count from the beginning
// of the whole string, not from start. Tables are copied out, so a test can resize one without
// moving the others.
Tables tablesOf(const std::string& font, size_t start = 0) {
    Tables out;
    const uint16_t n = get16(font, start + 4);
    for (uint16_t i = 0; i < n; ++i) {
        const size_t r = start + 12 + 16 * size_t(i);
        out.emplace_back(font.substr(r, 4), font.substr(get32(font, r + 8), get32(font, r + 12)));
    }
    return out;
}

// Reserves the directory first, so out.size() is the file offset of the table about to be
// appended. With two tables the directory takes 12 + 2 * 16 = 44 bytes and the first table starts
// at 44. Tables keep the order they are given in, which for an edited font is that of its own
// directory.
std::string sfntOf(const Tables& tables) {
    std::string out(12 + 16 * tables.size(), '\0');
    // Only the high half of the 32-bit version is written; the low half is already zero, which
    // gives 0x00010000, the TrueType version.
    put16(out, 0, 1);
    put16(out, 4, uint16_t(tables.size()));
    for (size_t i = 0; i < tables.size(); ++i) {
        const size_t r = 12 + 16 * i;
        // The tag has to be four characters long: a shorter or longer one would shift the rest of
        // the directory.
        out.replace(r, 4, tables[i].first);
        // Offset and length are 32-bit fields written as two 16-bit halves. This must come before
        // the table is appended, while out.size() is still its start.
        put16(out, r + 8, uint16_t(out.size() >> 16)), put16(out, r + 10, uint16_t(out.size()));
        put16(out, r + 12, uint16_t(tables[i].second.size() >> 16)), put16(out, r + 14, uint16_t(tables[i].second.size()));
        out += tables[i].second;
        // Pads to a multiple of four so the next table starts aligned, while the directory keeps
        // the unpadded length. A size of 46 gets 2 bytes; the outer modulo turns the 4 that an
        // aligned size would get into 0.
        out.append((4 - out.size() % 4) % 4, '\0');
    }
    return out;
}

// Gives a pointer into the vector itself, so writing through it edits the font. It no longer holds
// once drop has moved the entries. A tag that is not there gives nullptr, which the checks for
// rebuilt tables rely on.
std::string* tableIn(Tables& t, const std::string& tag) {
    for (auto& [name, bytes] : t)
        if (name == tag) return &bytes;
    return nullptr;
}

// Removes the table from the directory as well as its bytes, so the program written by sfntOf
// lacks it altogether instead of holding an empty one. A tag that is not there changes nothing.
void drop(Tables& t, const std::string& tag) {
    t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& e) { return e.first == tag; }), t.end());
}

// What FreeType reads of a program.
struct CFreeType {
    // One object owns one library and one face and releases both, so it is used where it is built
    // and not copied.
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // FT_New_Memory_Face does not copy its buffer: the face goes on reading these bytes, so they
    // have to live as long as it does.
    std::string bytes;
    // Opens the member string, since the parameter has been moved from by then. A program FreeType
    // refuses leaves face null; the tests check that before they read from it. The index picks a
    // face of a collection.
    explicit CFreeType(std::string program, long index = 0) : bytes(std::move(program)) {
        FT_Init_FreeType(&library);
        if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()), index,
                               &face))
            face = nullptr;
    }
    // The face belongs to the library, so it is closed first. The bytes outlive both, because
    // members are destroyed after this body has run.
    ~CFreeType() {
        if (face) FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    // Loads unscaled, so the answer is in the font's own units and no size has to be set. A
    // missing face or a glyph that does not load gives -1, because 0 is a real advance.
    long advance(unsigned glyph) const {
        if (!face || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE)) return -1;
        return face->glyph->metrics.horiAdvance;
    }
    // A glyph without an outline and one that fails to load both give 0, so a test that wants more
    // than 0 points catches either. Comparing point counts tells whether two fonts draw the same
    // glyph even when they number it differently.
    unsigned points(unsigned glyph) const {
        if (!face || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE)) return 0;
        return unsigned(face->glyph->outline.n_points);
    }
    // Gives 0, the notdef glyph, for a character the font does not map and also when it has no
    // Unicode charmap. Tests that expect a real glyph therefore compare with a nonzero index.
    unsigned glyphOf(unsigned long c) const {
        if (!face || FT_Select_Charmap(face, FT_ENCODING_UNICODE)) return 0;
        return FT_Get_Char_Index(face, c);
    }
    // A font whose post table holds no names gives an empty string here, not an error. This is how
    // the post rebuilt for a simple font is told from one of version 3.0.
    std::string name(unsigned glyph) const {
        char n[64] = {0};
        if (!face || !FT_HAS_GLYPH_NAMES(face) || FT_Get_Glyph_Name(face, glyph, n, sizeof n)) return {};
        return n;
    }
};

// Visits depth first, a parent before its children, which is document order. The starting node
// itself is not visited, and a null one visits nothing. The next sibling is asked for after the
// visit, so a visitor must leave the node in the tree.
void walk(const shared_ptr<IDOMNode>& node, const std::function<void(const shared_ptr<IDOMNode>&)>& visit) {
    for (shared_ptr<IDOMNode> c = node ? node->getFirstChild() : nullptr; c; c = c->getNextSibling()) {
        visit(c);
        walk(c, visit);
    }
}

// What a page shows, as the font tests judge it: glyph runs mean that the text kept a DOM font,
// while path nodes in a page of text alone mean that it fell back to outlines.
struct CMarks {
    std::vector<shared_ptr<IDOMGlyphs>> runs;
    int paths = 0;
    std::vector<uint16_t> glyphs;  // every run's, in order
};

// Gathers runs and glyph indices in document order. The indices of all runs are joined in one
// list, so a test can compare the text's glyphs however the builder split them into runs.
CMarks marksOf(const shared_ptr<IDOMNode>& page) {
    CMarks m;
    walk(page, [&](const shared_ptr<IDOMNode>& n) {
        if (auto g = dynamicCast<IDOMGlyphs>(n)) {
            m.runs.push_back(g);
            DOMGlyphDataVector records;
            g->getGlyphs(records);
            for (const auto& r : records) m.glyphs.push_back(r.glyphIndex);
        }
        if (dynamicCast<IDOMPathNode>(n)) ++m.paths;
    });
    return m;
}

// A Type 0 font over the CIDFont of object 6.
std::string type0Font(const std::string& type0Extra, const std::string& encoding) {
    // The extra text lands inside the dictionary, so it must be whole entries such as "/ToUnicode
    // 10 0 R". The encoding is pasted as it is: a name with its slash, or a reference to a CMap
    // stream such as "8 0 R".
    return "<< /Type /Font /Subtype /Type0 /BaseFont /ArialMT /Encoding " + encoding + " /DescendantFonts [6 0 R] " +
           type0Extra + " >>";
}

const char* const kCidInfoIdentity = "<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>";

// A ToUnicode map of two-byte codes, one bfchar line each.
std::string toUnicodeMap(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
    // The count before beginbfchar has to match the lines that follow, so it is taken from the
    // list. The codespace covers two-byte codes from 0000 to FFFF, which suits Identity-H and
    // Identity-V text, where the code is the CID.
    std::string s = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                    "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                    std::to_string(entries.size()) + " beginbfchar\n";
    // The longest line, a code with a surrogate pair, takes 18 characters, well within the buffer.
    char line[64];
    for (const auto& [code, u] : entries) {
        // ToUnicode values are UTF-16BE, so a character above U+FFFF becomes a surrogate pair.
        // U+1F600 leaves F600 after the subtraction; its upper bits 3D give D83D and its lower ten
        // bits 200 give DE00.
        if (u > 0xFFFF)
            std::snprintf(line, sizeof line, "<%04X> <%04X%04X>\n", code, 0xD800 + ((u - 0x10000) >> 10),
                          0xDC00 + ((u - 0x10000) & 0x3FF));
        else
            std::snprintf(line, sizeof line, "<%04X> <%04X>\n", code, u);
        s += line;
    }
    return s + "endbfchar endcmap CMapName currentdict /CMap defineresource pop end end\n";
}

class PdfFontTest : public PdfFixtureTest {
protected:
    // Kept between the calls of fontPage within a test, so a test can change an input setting
    // before it opens a page. The stream and the source id are set anew for each job.
    CTulnInstance::PdfInputSettings settings;

    // The page of a one-font file (F1 is object 5, more objects from 6).
    shared_ptr<IDOMFixedPage> fontPage(const std::string& content, const std::vector<std::string>& objects,
                                       const std::string& moreResources = "") {
        // Builds a one-page file, opens it as a new job and gives its page. A test may call this
        // several times: each call ends the job before it and starts with new fonts in a new
        // document, while the session's substitute caches live on.
        PdfFixture fx;
        fx.content = content;
        // The further resources go after the font dictionary as whole entries, such as an
        // ExtGState dictionary.
        fx.resources = "/Font << /F1 5 0 R >>" + moreResources;
        fx.objects = objects;
        settings.stream = dynamicCast<IRAInputStream>(memoryStream(fx.bytes()));
        settings.sourceId = 7;
        // The job of an earlier call has to be ended before the next one begins on the same
        // instance.
        end();
        EXPECT_EQ(instance->beginPDFInputJob(nullptr, settings), 1);
        // Set before the page is asked for, so the job counts as open even when getPage fails.
        m_open = true;
        shared_ptr<IDOMFixedPage> p;
        std::string text;
        // EXPECT and not ASSERT, because Google Test's ASSERT macros return without a value and
        // this method returns one. A failing page therefore comes back null, and the tests assert
        // on it themselves.
        EXPECT_EQ(errorCodeOf([&] { p = instance->getPage(0); }, &text), 0) << text << instance->getMessageLog();
        return p;
    }
    // The device writes its own address through the control call. The pointer starts as null, so
    // it stays null when nothing is written, and the caller gets no ownership.
    TulnOrvo::CDomDevice* device() {
        void* d = nullptr;
        devControl(instance->getInterpreterContext(), 0x21001, &d, sizeof d);
        return static_cast<TulnOrvo::CDomDevice*>(d);
    }
    // The device's font behind a run's DOM font.
    TulnOrvo::CDomDvFont* fontOf(const shared_ptr<IDOMGlyphs>& run) {
        // Goes from the DOM font a run carries back to the record the device keeps for it, looked
        // up by the DOM font's address. This lets a test check the remapping, which the DOM does
        // not show.
        TulnOrvo::CDomDevice* d = device();
        return d ? TulnOrvo::CDomDvFontCache::of(*d).fontOf(run->getFont().get()) : nullptr;
    }
    // Taken from the root session and not from the job, so the counts run on over the documents
    // opened by one test. That is what makes a hit in a second document visible.
    shared_ptr<TulnOrvo::CDomDvSubstituteCaches> caches() { return TulnOrvo::CDomDvSubstituteCaches::of(root.get()); }
};

// --- TrueType programs repaired and rebuilt ---------------------------------------------------

// A simple TrueType font over the program (objects 5 to 7).
std::vector<std::string> simpleTrueType(const std::string& program) {
    // One width for each code from FirstChar 32 to LastChar 66, which makes 35: the space, 32
    // zeros for codes 33 to 64, and then A and B. A changed range needs a changed list.
    std::string widths = "318";
    for (int code = 33; code < 65; ++code) widths += " 0";
    // The order is the numbering: font 5, descriptor 6, program 7. The references inside the
    // strings depend on it.
    return {"<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /Encoding /WinAnsiEncoding "
            "/FirstChar 32 /LastChar 66 /Widths [" + widths + " 684 686] /FontDescriptor 6 0 R >>",
            "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [0 -200 1000 900] /FontFile2 7 0 R >>",
            PdfFixture::streamObject("", program)};
}

// The same program as an Identity-H CID font whose CIDs 1 and 2 are glyphs 36 and 37 (A, B).
std::vector<std::string> cidTrueType(const std::string& program, const std::string& cidInfo = kCidInfoIdentity) {
    // Objects 5 to 9 are the Type 0 font, the CIDFont, the descriptor, the program and the
    // CIDToGIDMap; a ToUnicode map appended by a test becomes 10. The map holds two bytes per CID:
    // 0000, 0024, 0025, so CID 1 is glyph 36 and CID 2 is glyph 37. Its length of 6 is passed
    // because the literal contains zero bytes, at which a plain string would end.
    return {type0Font("", "/Identity-H"),
            "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo " + cidInfo +
                " /FontDescriptor 7 0 R /CIDToGIDMap 9 0 R /DW 500 /W [1 [684 686]] >>",
            "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [0 -200 1000 900] /FontFile2 8 0 R >>",
            PdfFixture::streamObject("", program), PdfFixture::streamObject("", std::string("\0\0\0\x24\0\x25", 6))};
}

// Each case damages a new copy of the face, sends it through the job as a simple font, a CID font
// or both, and reads the DOM font back. The undamaged face gives the expected advances, so a
// repair that only makes the program loadable is not enough.
TEST_F(PdfFontTest, DamagedTrueTypeProgramsAreRepairedIntoFontsWithTheFacesGlyphsAndAdvances) {
    const std::string original = fileBytes(kDejaVu);
    const CFreeType face(original);
    ASSERT_TRUE(face.face);
    Tables dejaVu = tablesOf(original);
    // In maxp the glyph count is at byte 4 and maxSizeOfInstructions at byte 26. Both are read
    // before any damage is done, as the values a repair must come back to.
    const uint16_t glyphs = get16(*tableIn(dejaVu, "maxp"), 4);
    const uint16_t instructions = get16(*tableIn(dejaVu, "maxp"), 26);

    // The damage is done to the tables before the file is written; the second function gets the
    // tables of the font that came out of the DOM.
    struct Case {
        const char* name;
        std::function<void(Tables&)> damage;
        std::function<void(Tables&)> repaired;  // checks the DOM font's tables
        bool simple;                             // also as a simple font (needs the cmap)
    };
    // Each entry breaks one agreement between tables: maxp against loca, hhea and hmtx against
    // maxp, loca against glyf, maxp against the glyphs' instructions. The last removes whole
    // tables. The empty glyf must come back with at least 10 bytes, the size of one glyph header.
    const Case cases[] = {
        {"a glyph count beyond loca",
         [](Tables& t) { put16(*tableIn(t, "maxp"), 4, uint16_t(get16(*tableIn(t, "maxp"), 4) + 100)); },
         [&](Tables& t) { EXPECT_EQ(get16(*tableIn(t, "maxp"), 4), glyphs); }, true},
        {"an hmtx shorter than the glyph count",
         [](Tables& t) {
             // Byte 34 of hhea is the number of long metrics, each of 4 bytes, so 100 of them fill
             // the 400 bytes left. What goes missing is the side bearing of each glyph from 100
             // on. Glyphs 36 and 37 lie before the cut, so their advances can still be compared.
             put16(*tableIn(t, "hhea"), 34, 100);
             tableIn(t, "hmtx")->resize(400);
         },
         [&](Tables& t) {
             // The count of long metrics stays at 100; the repair makes the table longer instead.
             // Each of the glyphs beyond them gets 2 bytes for its side bearing.
             const uint16_t longMetrics = get16(*tableIn(t, "hhea"), 34);
             EXPECT_EQ(longMetrics, 100);
             EXPECT_EQ(tableIn(t, "hmtx")->size(), 4u * longMetrics + 2u * (glyphs - longMetrics));
         },
         true},
        {"an empty glyf", [](Tables& t) { tableIn(t, "glyf")->clear(); },
         [](Tables& t) { EXPECT_GE(tableIn(t, "glyf")->size(), 10u); }, true},
        {"a maxSizeOfInstructions below the glyphs'", [](Tables& t) { put16(*tableIn(t, "maxp"), 26, 0); },
         [&](Tables& t) { EXPECT_GE(get16(*tableIn(t, "maxp"), 26), instructions); }, true},
        {"no cmap, name, OS/2 or post",
         [](Tables& t) {
             // Without a cmap a simple font has no way from its codes to glyphs, so this case runs
             // as a CID font alone, where the CIDToGIDMap gives the glyphs.
             for (const char* tag : {"cmap", "name", "OS/2", "post"}) drop(t, tag);
         },
         [](Tables& t) {
             for (const char* tag : {"cmap", "name", "OS/2", "post"}) EXPECT_TRUE(tableIn(t, tag)) << tag;
         },
         false},
    };
    for (const Case& c : cases) {
        // A copy for each case, so that the damage of one does not carry over into the next.
        Tables damaged = dejaVu;
        c.damage(damaged);
        const std::string program = sfntOf(damaged);
        for (const bool simple : {true, false}) {
            // The CID form runs for each case, the simple form just where the case allows it.
            if (simple && !c.simple) continue;
            SCOPED_TRACE(std::string(c.name) + (simple ? " (simple)" : " (CID)"));
            // The two forms ask for the same letters in different ways: the simple font by the
            // codes 41 and 42, the CID font by the CIDs 1 and 2.
            shared_ptr<IDOMFixedPage> p =
                fontPage("BT /F1 10 Tf 10 40 Td " + std::string(simple ? "(AB)" : "<00010002>") + " Tj ET",
                         simple ? simpleTrueType(program) : cidTrueType(program));
            ASSERT_TRUE(p);
            const CMarks m = marksOf(p);
            // A path here would mean that the text was drawn as outlines because its font was
            // refused.
            EXPECT_EQ(m.paths, 0) << dumpDOMTree(p.get());
            ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
            // Both ways must end at the same glyphs of the face: the simple font by its character
            // map, the CID font by its CIDToGIDMap.
            EXPECT_EQ(m.glyphs, (std::vector<uint16_t>{36, 37}));
            const std::string rebuilt = readAll(m.runs[0]->getFont()->getFontStream());
            const CFreeType read(rebuilt);
            ASSERT_TRUE(read.face) << "FreeType refuses the rebuilt font";
            // These advances come from the rebuilt hmtx, in font units, and not from the widths in
            // the PDF, so they show that the table itself was kept or repaired.
            for (unsigned g : {36u, 37u}) EXPECT_EQ(read.advance(g), face.advance(g)) << "glyph " << g;
            Tables out = tablesOf(rebuilt);
            c.repaired(out);
        }
    }
}

// Text shown in a clipping render mode clips what follows by a char-path
// group of its glyph outlines.
TEST_F(PdfFontTest, ClippingTextClipsByACharPathGroup) {
    // Render mode 7 adds the text to the clip without painting it, and the clip takes effect at
    // ET. The rectangle after it is therefore what gets clipped.
    shared_ptr<IDOMFixedPage> p =
        fontPage("BT /F1 40 Tf 7 Tr 10 40 Td (AB) Tj ET 0 0 100 100 re f", simpleTrueType(fileBytes(kDejaVu)));
    ASSERT_TRUE(p);
    // The structure is checked by the order of texts in the dump: the group, its clipped content,
    // the fill within that, and then the glyphs.
    const std::string dom(dumpDOMTree(p.get()).c_str());
    // The fill lies in the group's clipped content, the glyphs after it.
    const size_t group = dom.find("CharPathGroup");
    ASSERT_NE(group, std::string::npos) << dom;
    // The searches start at the group, so an earlier match does not count. A fill that is not
    // found is npos, which no glyph position can exceed, so the comparison below fails for it as
    // well.
    const size_t clipped = dom.find("clipped: Group", group), fill = dom.find("Path fill=", group);
    const size_t glyph = dom.find("indices=\"36\"", group);
    EXPECT_TRUE(clipped != std::string::npos && fill > clipped && glyph != std::string::npos && glyph > fill) << dom;
}

// The page shows the text with a program that has lost its glyph names; the names and the
// character map are then read back from the DOM font through FreeType.
TEST_F(PdfFontTest, TheRebuiltSimpleFontNamesItsGlyphsAndMapsNoEmptyGlyphButTheSpace) {
    // DejaVu with a post table of version 3.0: the rebuilt font names its glyphs again.
    Tables t = tablesOf(fileBytes(kDejaVu));
    // The first 32 bytes of post are the header that all versions share. Version 3.0 consists of
    // nothing more, so cutting the table there and setting the version gives a valid table without
    // names.
    std::string post = tableIn(t, "post")->substr(0, 32);
    put16(post, 0, 3), put16(post, 2, 0);
    *tableIn(t, "post") = post;
    // The text includes a space, whose glyph has no outline and yet must stay in the character
    // map.
    shared_ptr<IDOMFixedPage> p = fontPage("BT /F1 10 Tf 10 40 Td (A B) Tj ET", simpleTrueType(sfntOf(t)));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_FALSE(m.runs.empty()) << dumpDOMTree(p.get());
    const CFreeType read(readAll(m.runs[0]->getFont()->getFontStream()));
    ASSERT_TRUE(read.face);
    EXPECT_EQ(read.name(36), "A");
    EXPECT_EQ(read.name(37), "B");
    // Every character of the written cmap reaches a glyph with an outline, the space aside.
    ASSERT_FALSE(FT_Select_Charmap(read.face, FT_ENCODING_UNICODE));
    // FreeType reports the end of the map by glyph 0 and not by a character, so the loop tests g.
    // Character 0 could be a real entry.
    FT_UInt g = 0;
    size_t mapped = 0;
    bool space = false;
    for (FT_ULong c = FT_Get_First_Char(read.face, &g); g != 0; c = FT_Get_Next_Char(read.face, c, &g)) {
        ++mapped;
        space = space || c == 0x20;
        // An entry that led to an empty glyph would claim a character that the font cannot draw.
        // The space is let through because being empty is right for it.
        if (c != 0x20) {
            EXPECT_GT(read.points(g), 0u) << "U+" << std::hex << c << " reaches an empty glyph";
        }
    }
    // The characters of the codes (WinAnsi), not every character the program has.
    EXPECT_GT(mapped, 150u);
    // A single-byte encoding has 256 codes at most, so a larger map would mean that the whole
    // program's characters had been copied.
    EXPECT_LT(mapped, 256u);
    EXPECT_EQ(FT_Get_Char_Index(read.face, 0x41), 36u);
    // U+0416 is a Cyrillic letter that DejaVu Sans draws but no WinAnsi code reaches, so it must
    // be left out of the written map.
    EXPECT_EQ(FT_Get_Char_Index(read.face, 0x416), 0u);
    EXPECT_TRUE(space);
}

// Calls the builder for CID fonts directly, without a PDF, so that the refusal and the rewritten
// post table can be seen apart from the rest of the job.
TEST_F(PdfFontTest, TheCidKindRefusesAProgramWithoutLocaAndKeepsPostOnlyAtVersionThree) {
    Tables t = tablesOf(fileBytes(kDejaVu));
    drop(t, "loca");
    // The source holds a pointer into this string and not a copy, so the string has to stay alive
    // and unchanged during the call.
    const std::string noLoca = sfntOf(t);
    TulnOrvo::CDomDvTrueTypeSource source;
    source.sfnt = reinterpret_cast<const uint8_t*>(noLoca.data());
    source.size = noLoca.size();
    source.fontName = "DejaVuSans";
    // Without loca no glyph can be found in glyf, and unlike the tables in the repair cases it is
    // not made up: the builder raises an error.
    EXPECT_EQ(errorCodeOf([&] { TulnOrvo::buildType11Font(shared_ptr<ISession>(root), source); }), 2402);

    // A post of version 2.0 is made anew (without names) for a CID font.
    const std::string whole = fileBytes(kDejaVu);
    // The same source is used again with a whole program. Pointer and size have to change
    // together; the font name stays as it was.
    source.sfnt = reinterpret_cast<const uint8_t*>(whole.data());
    source.size = whole.size();
    const TulnOrvo::CDomDvTrueTypeFont font = TulnOrvo::buildType11Font(shared_ptr<ISession>(root), source);
    ASSERT_TRUE(font.font);
    Tables out = tablesOf(readAll(font.font->getFontStream()));
    ASSERT_TRUE(tableIn(out, "post"));
    // 0x00030000 is version 3.0, the form of post without glyph names. A CID font does not look
    // its glyphs up by name, so they are not carried over.
    EXPECT_EQ(get32(*tableIn(out, "post"), 0), 0x00030000u);
    EXPECT_FALSE(font.remapped);
}

// Runs the same embedded program under two orderings. Identity with a ToUnicode map is what gets
// an unembedded font remapped or expanded, and Japan1 is what gets one compacted, so here the
// embedding alone has to prevent it.
TEST_F(PdfFontTest, AnEmbeddedCidFontIsNeverRemappedCompactedOrExpanded) {
    const std::string toUnicode = toUnicodeMap({{1, 'A'}, {2, 'B'}});
    // The switch gets no value here, so a CID left alone is due to the embedded program and not to
    // the environment.
    ScopedEnv identity("ORVO_DONT_REMAP_IDENTITY_TYPE11", nullptr);
    for (const char* info : {kCidInfoIdentity, "<< /Registry (Adobe) /Ordering (Japan1) /Supplement 6 >>"}) {
        SCOPED_TRACE(info);
        std::vector<std::string> objects = cidTrueType(fileBytes(kDejaVu), info);
        // The Type 0 font is replaced by one that names a ToUnicode map, and the map is appended
        // below. After the objects 5 to 9 it becomes number 10, as the reference says.
        objects[0] = type0Font("/ToUnicode 10 0 R", "/Identity-H");
        objects.push_back(PdfFixture::streamObject("", toUnicode));
        shared_ptr<IDOMFixedPage> p = fontPage("BT /F1 10 Tf 10 40 Td <00010002> Tj ET", objects);
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
        EXPECT_EQ(m.glyphs, (std::vector<uint16_t>{36, 37}));
        TulnOrvo::CDomDvFont* font = fontOf(m.runs[0]);
        ASSERT_TRUE(font);
        // 0xFFFFFFFF is the answer for a CID that has no remapped glyph.
        EXPECT_EQ(font->getRemappedGlyphId(1), 0xFFFFFFFFu);
        // An equal glyph count shows that the program was neither cut down to the glyphs in use
        // nor filled up to more.
        EXPECT_EQ(CFreeType(readAll(m.runs[0]->getFont()->getFontStream())).face->num_glyphs,
                  CFreeType(fileBytes(kDejaVu)).face->num_glyphs);
        auto dom = dynamicCast<IDOMFontOpenType>(m.runs[0]->getFont());
        ASSERT_TRUE(dom);
        EXPECT_TRUE(dom->isEmbedded());
        // The counts are those of the whole session, so the zero in the second turn covers both
        // orderings.
        EXPECT_EQ(caches()->compactions + caches()->expansions, 0u);
    }
}

// An embedded CID font's characters are its document's: the DOM font's cmap maps the characters
// the ToUnicode map gives its CIDs to their glyphs (a text of several characters as the
// presentation form that stands for it), and its OS/2 names their scripts, so that downstream a
// CJK font is known as one (the PDF output keeps it a CID font). Before, the cmap held only
// character 0 and the OS/2 named Basic Latin alone.
TEST_F(PdfFontTest, AnEmbeddedCidFontsCmapAndScriptsComeFromItsToUnicodeMap) {
    // Builds its own ToUnicode map because toUnicodeMap writes one character for each code, and
    // CID 2 needs two: 0066 0069, the letters f and i.
    std::vector<std::string> objects = cidTrueType(fileBytes(kDejaVu));
    objects[0] = type0Font("/ToUnicode 10 0 R", "/Identity-H");
    objects.push_back(PdfFixture::streamObject(
        "", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
            "2 beginbfchar\n<0001> <4E2D>\n<0002> <00660069>\nendbfchar\n"
            "endcmap CMapName currentdict /CMap defineresource pop end end\n"));
    shared_ptr<IDOMFixedPage> p = fontPage("BT /F1 10 Tf 10 40 Td <00010002> Tj ET", objects);
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
    EXPECT_EQ(m.glyphs, (std::vector<uint16_t>{36, 37}));
    const CFreeType read(readAll(m.runs[0]->getFont()->getFontStream()));
    ASSERT_TRUE(read.face);
    // CID 1 is glyph 36 by the CIDToGIDMap and U+4E2D by the ToUnicode map, so the written cmap
    // must join the two, although the program draws an A there.
    EXPECT_EQ(read.glyphOf(0x4E2D), 36u);
    // U+FB01 is the fi ligature, the one character that stands for the text of CID 2.
    EXPECT_EQ(read.glyphOf(0xFB01), 37u);
    EXPECT_EQ(read.glyphOf('f'), 0u) << "the first character of a ligature's text is not its character";
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(read.face, FT_SFNT_OS2));
    ASSERT_TRUE(os2);
    // The second range word holds bits 32 to 63 of the Unicode ranges, so 32 is taken off: bit 59
    // is bit 27 of the word and bit 62 is bit 30.
    EXPECT_TRUE(os2->ulUnicodeRange2 & (1u << (59 - 32))) << "CJK Unified Ideographs";
    EXPECT_TRUE(os2->ulUnicodeRange2 & (1u << (62 - 32))) << "Alphabetic Presentation Forms";
}

// --- Substitutes for unembedded CID fonts ----------------------------------------------------

// An unembedded CIDFontType2 "ArialMT" (objects 5 and 6, a ToUnicode map as object 7 when given).
std::vector<std::string> unembedded(const std::string& ordering, const std::string& encoding,
                                    const std::string& toUnicode) {
    // There is no FontDescriptor and so no font program, which makes the job look for a
    // substitute. ArialMT says nothing of the script; the ordering and the ToUnicode map are what
    // lead from CIDs to characters.
    std::vector<std::string> objects = {
        type0Font(toUnicode.empty() ? "" : "/ToUnicode 7 0 R", encoding),
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ArialMT /CIDSystemInfo << /Registry (Adobe) /Ordering (" +
            ordering + ") /Supplement 0 >> /DW 1000 >>"};
    // The map becomes object 7, after 5 and 6. This condition must agree with the one that writes
    // the reference, or the font would name an object that is not there.
    if (!toUnicode.empty()) objects.push_back(PdfFixture::streamObject("", toUnicode));
    return objects;
}

// For each way a CID can get its character, the page's glyphs are compared with those of the CJK
// face by point count and advance. Numbers are not compared, because a substitute may number its
// glyphs differently from the face.
TEST_F(PdfFontTest, UnembeddedCidFontsOfEveryOrderingShowTheFacesGlyphsOfTheirCharacters) {
    const CFreeType face(fileBytes(kFace));
    ASSERT_TRUE(face.face);
    // CIDs 3 to 6 are A, b and two Han characters.
    const std::vector<uint32_t> characters = {'A', 'b', 0x4E2D, 0x6C34};
    // The expected glyphs are asked of the installed face by character, so the test holds no glyph
    // numbers of its own.
    std::vector<uint16_t> latinAndHan;
    for (uint32_t c : characters) latinAndHan.push_back(uint16_t(face.glyphOf(c)));
    // Should the face lack one of the characters, its glyph would be 0 and the test would go on to
    // compare notdef with notdef. This stops it before that.
    for (uint16_t g : latinAndHan) ASSERT_NE(g, 0);
    const std::string toUnicode = toUnicodeMap({{3, 'A'}, {4, 'b'}, {5, 0x4E2D}, {6, 0x6C34}});
    const uint32_t kNone = 0xFFFFFFFF;
    // Adobe-KR has no ToUnicode map here: CIDs 00DD to 00DF have to reach these three syllables
    // through the ordering's own characters.
    const std::vector<uint16_t> hangul = {uint16_t(face.glyphOf(0xAC00)), uint16_t(face.glyphOf(0xAC01)),
                                          uint16_t(face.glyphOf(0xAC04))};

    // The strings fill the font's dictionary and the text; the setting and the variable are the
    // two switches for the remap; glyphs are the face's, and remapped is what the device's font
    // must report.
    struct Case {
        const char* name;
        std::string ordering, encoding, toUnicode, text;
        bool remapSetting;
        const char* noRemap;  // ORVO_DONT_REMAP_IDENTITY_TYPE11
        std::vector<uint16_t> glyphs;
        bool remapped;
    };
    // The remap needs Identity ordering, Identity-H, a ToUnicode map and both switches left on.
    // The cases after the first take these away one at a time or change the ordering, and the Han
    // and Latin glyphs must still be right without the remap.
    const Case cases[] = {
        {"Identity-H", "Identity", "/Identity-H", toUnicode, "<0003000400050006>", true, nullptr, latinAndHan, true},
        {"remap off in the input", "Identity", "/Identity-H", toUnicode, "<0003000400050006>", false, nullptr,
         latinAndHan, false},
        {"remap switched off", "Identity", "/Identity-H", toUnicode, "<0003000400050006>", true, "1", latinAndHan, false},
        {"Identity-V", "Identity", "/Identity-V", toUnicode, "<0003000400050006>", true, nullptr, latinAndHan, false},
        {"Adobe-KR Hangul", "KR", "/Identity-H", "", "<00DD00DE00DF>", true, nullptr, hangul, false},
        {"an ordering of its own", "Custom", "/Identity-H", toUnicode, "<0003000400050006>", true, nullptr, latinAndHan,
         false},
        // CID 0 shows nothing; a CID no code maps is the face's notdef.
        {"an ordering of its own without ToUnicode", "Custom", "/Identity-H", "", "<00000005>", true, nullptr, {0},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one turn of the loop, so the variable does not reach the next case.
        ScopedEnv noRemap("ORVO_DONT_REMAP_IDENTITY_TYPE11", c.noRemap);
        // Written for each case because the settings are kept between jobs; otherwise the case
        // that turns the remap off would do so for those after it.
        settings.remapIdentityType11 = c.remapSetting;
        shared_ptr<IDOMFixedPage> p =
            fontPage("BT /F1 10 Tf 10 40 Td " + c.text + " Tj ET", unembedded(c.ordering, c.encoding, c.toUnicode));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        EXPECT_EQ(m.paths, 0) << dumpDOMTree(p.get());
        ASSERT_FALSE(m.runs.empty()) << dumpDOMTree(p.get());
        auto dom = dynamicCast<IDOMFontOpenType>(m.runs[0]->getFont());
        ASSERT_TRUE(dom);
        EXPECT_FALSE(dom->isEmbedded());
        // The DOM font's glyphs are the face's: drawn alike.
        const CFreeType read(readAll(dom->getFontStream()));
        ASSERT_TRUE(read.face);
        std::vector<uint16_t> shown;
        for (uint16_t g : m.glyphs) shown.push_back(g);
        // Has to stop the test when the counts differ, because the loop below indexes both lists.
        ASSERT_EQ(shown.size(), c.glyphs.size()) << dumpDOMTree(p.get());
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(read.points(shown[i]), face.points(c.glyphs[i])) << "glyph " << i;
            EXPECT_EQ(read.advance(shown[i]), face.advance(c.glyphs[i])) << "glyph " << i;
        }
        TulnOrvo::CDomDvFont* font = fontOf(m.runs[0]);
        ASSERT_TRUE(font);
        EXPECT_EQ(font->remapped, c.remapped);
        // CIDs 3 to 6 occur just in the cases that expect the four Latin and Han glyphs, so the
        // others skip the loop. With the remap CID 3 must give the first glyph shown and CID 6 the
        // fourth; without it each gives the no-glyph value.
        for (size_t i = 0; i < characters.size() && c.glyphs == latinAndHan; ++i)
            EXPECT_EQ(font->getRemappedGlyphId(uint32_t(3 + i)), c.remapped ? uint32_t(shown[i]) : kNone);
    }
}

// Shows the same text first in Identity-H and then in Identity-V. The glyphs must be the same, and
// the vertical page has to put them in one column.
TEST_F(PdfFontTest, VerticalTextOfASubstituteKeepsItsGlyphsDownTheColumn) {
    const std::string toUnicode = toUnicodeMap({{3, 'A'}, {4, 'b'}, {5, 0x4E2D}, {6, 0x6C34}});
    std::vector<uint16_t> glyphs[2];
    shared_ptr<IDOMGlyphs> column;
    // The first turn is horizontal and just supplies glyphs to compare with; the second keeps its
    // run for the checks of placement.
    for (int vertical = 0; vertical < 2; ++vertical) {
        shared_ptr<IDOMFixedPage> p = fontPage("BT /F1 10 Tf 10 40 Td <0003000400050006> Tj ET",
                                               unembedded("Identity", vertical ? "/Identity-V" : "/Identity-H", toUnicode));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        glyphs[vertical] = m.glyphs;
        if (vertical) {
            ASSERT_EQ(m.runs.size(), 1u) << dumpDOMTree(p.get());
            column = m.runs[0];
        }
    }
    EXPECT_EQ(glyphs[1], glyphs[0]);
    // One sideways run turned down the page: each glyph one em below the one before it.
    EXPECT_EQ(column->getIsSideways(), 1);
    // The font size of 10 is in the matrix. With xx at 0 and xy at -10 the run's own x axis points
    // down the page, so a glyph advance of 1 moves 10 units down.
    const CTransformMatrix<double> t = column->getTransform();
    EXPECT_NEAR(t.xx, 0, 1e-9);
    EXPECT_NEAR(t.xy, -10, 1e-6);
    DOMGlyphDataVector placed;
    column->getGlyphs(placed);
    ASSERT_EQ(placed.size(), 4u);
    // One em is the default vertical advance of a CID font that states none. The last glyph is
    // left out, as no glyph follows it.
    for (uint32_t i = 0; i + 1 < placed.size(); ++i) EXPECT_NEAR(placed[i].advance, 1, 1e-6) << i;
}

// Render mode 1 strokes the outlines, so the text goes through char-path glyphs instead of a
// filled run. The horizontal turn shows that the sideways flag comes from the writing mode and not
// from stroking.
TEST_F(PdfFontTest, StrokedVerticalTextGivesSidewaysCharPathGlyphs) {
    const std::string toUnicode = toUnicodeMap({{3, 'A'}, {4, 'b'}});
    for (int vertical = 0; vertical < 2; ++vertical) {
        SCOPED_TRACE(vertical ? "vertical" : "horizontal");
        shared_ptr<IDOMFixedPage> p = fontPage("BT 1 Tr /F1 10 Tf 10 40 Td <00030004> Tj ET",
                                               unembedded("Identity", vertical ? "/Identity-V" : "/Identity-H", toUnicode));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        int textPaths = 0;
        for (const auto& r : m.runs) {
            // Ordinary runs are passed over, so the count below is of text paths alone: two
            // letters, two nodes.
            if (!r->isTextPath()) continue;
            ++textPaths;
            EXPECT_EQ(r->getIsSideways(), vertical ? 1 : 0) << dumpDOMTree(p.get());
        }
        EXPECT_EQ(textPaths, 2) << dumpDOMTree(p.get());
    }
}

// A char-path glyph of a font whose CMap makes a CID of a one-byte code
// takes its text from the ToUnicode map by the code's own byte, as the filled
// string does, not by the CID.
TEST_F(PdfFontTest, ACharPathGlyphsTextIsLookedUpByItsCodesBytes) {
    // The CMap takes the one-byte code 41 to CID 4, so code and CID differ both in value and in
    // length.
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /OneByte def\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n1 begincidchar <41> 4 endcidchar\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    // Both candidates are mapped, so a wrong lookup is seen and not merely empty: the code 41
    // gives X, while the CID 4 would give b.
    const std::string toUnicode =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n2 beginbfchar\n<41> <0058>\n<04> <0062>\n"
        "endbfchar endcmap CMapName currentdict /CMap defineresource pop end end\n";
    // The objects are the font 5, the CIDFont 6 and the ToUnicode map 7; the CMap stream appended
    // next is 8, which the encoding refers to.
    std::vector<std::string> objects = unembedded("Identity", "8 0 R", toUnicode);
    objects.push_back(PdfFixture::streamObject(
        "/Type /CMap /CMapName /OneByte /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>",
        cmap));
    for (int render = 0; render < 2; ++render) {
        SCOPED_TRACE(render ? "stroked" : "filled");
        shared_ptr<IDOMFixedPage> p =
            fontPage(std::string("BT ") + (render ? "1" : "0") + " Tr /F1 10 Tf 10 40 Td (A) Tj ET", objects);
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        int shown = 0;
        for (const auto& r : m.runs) {
            // The filled page must show the text as an ordinary run and the stroked page as a text
            // path. Nodes of the other kind are passed over, and the count below makes sure that
            // one was checked.
            if (r->isTextPath() != (render == 1)) continue;
            ++shown;
            EXPECT_EQ(toUTF8SysString(r->getUnicodeString()), "X") << dumpDOMTree(p.get());
        }
        EXPECT_EQ(shown, 1) << dumpDOMTree(p.get());
    }
}

// Two kinds of substitute are followed through the session's caches: one with a CID map of its own
// ordering is compacted to the glyphs it needs, and an Identity one is expanded. The order of the
// parts matters, because the counts add up through the test.
TEST_F(PdfFontTest, SubstitutesAreCompactedOrExpandedOncePerContent) {
    const CFreeType face(fileBytes(kFace));
    ASSERT_TRUE(face.face);
    // Japan1 CIDs 2980 and 2603 are U+4E2D and U+6C34: two documents, one compaction.
    const std::string japan1 = "BT /F1 10 Tf 10 40 Td <0BA40A2B> Tj ET";
    size_t compactedGlyphs = 0;
    for (int document = 0; document < 2; ++document) {
        shared_ptr<IDOMFixedPage> p = fontPage(japan1, unembedded("Japan1", "/Identity-H", ""));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        ASSERT_EQ(m.glyphs.size(), 2u) << dumpDOMTree(p.get());
        const CFreeType read(readAll(m.runs[0]->getFont()->getFontStream()));
        ASSERT_TRUE(read.face);
        // Kept for the later part, which compares its own glyph count with this one.
        compactedGlyphs = size_t(read.face->num_glyphs);
        EXPECT_LT(compactedGlyphs, size_t(face.face->num_glyphs));
        // The compacted font has new glyph numbers, so the run's glyphs are compared by outline
        // with the face's glyphs for the two characters.
        EXPECT_EQ(read.points(m.glyphs[0]), face.points(face.glyphOf(0x4E2D)));
        EXPECT_EQ(read.points(m.glyphs[1]), face.points(face.glyphOf(0x6C34)));
        // The count stays at 1 for both documents, while the hits go from 0 to 1: the second
        // document takes the font that the first one made.
        EXPECT_EQ(caches()->compactions, 1u);
        EXPECT_EQ(caches()->compactedHits, uint32_t(document));
        auto dom = dynamicCast<IDOMFontOpenType>(m.runs[0]->getFont());
        // The CID map tells later stages which ordering the CIDs belong to, since the glyph
        // numbers no longer say it.
        ASSERT_TRUE(dom && dom->getCIDMap());
        EXPECT_EQ(dom->getCIDMap()->ordering, "Japan1");
    }
    {
        // CIDs kept at their glyphs: no glyph is copied for a CID sharing one.
        ScopedEnv keep("ORVO_DONT_GENERATE_OTF_CIDMAP", "1");
        // The font and the text are those of before, yet the compaction count goes to 2: a result
        // made with the CID map must not be handed out when the variable asks for one without.
        shared_ptr<IDOMFixedPage> p = fontPage(japan1, unembedded("Japan1", "/Identity-H", ""));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        ASSERT_EQ(m.glyphs.size(), 2u);
        const CFreeType read(readAll(m.runs[0]->getFont()->getFontStream()));
        ASSERT_TRUE(read.face);
        EXPECT_LT(size_t(read.face->num_glyphs), compactedGlyphs);
        EXPECT_EQ(read.points(m.glyphs[0]), face.points(face.glyphOf(0x4E2D)));
        EXPECT_FALSE(dynamicCast<IDOMFontOpenType>(m.runs[0]->getFont())->getCIDMap());
        EXPECT_EQ(caches()->compactions, 2u);
    }

    const std::string toUnicode = toUnicodeMap({{3, 'A'}, {5, 0x4E2D}});
    // The same pattern for expansion: the first document makes the font and the second finds it.
    for (int document = 0; document < 2; ++document) {
        shared_ptr<IDOMFixedPage> p =
            fontPage("BT /F1 10 Tf 10 40 Td <00030005> Tj ET", unembedded("Identity", "/Identity-H", toUnicode));
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        const CFreeType read(readAll(m.runs.at(0)->getFont()->getFontStream()));
        ASSERT_TRUE(read.face);
        // Expanded to 65535 glyphs, so that nearly the whole range of two-byte CIDs has a glyph of
        // its own number.
        EXPECT_EQ(read.face->num_glyphs, 65535);
        // Expansion leaves the face's own glyphs at their numbers, so here the indices can be
        // compared directly.
        EXPECT_EQ(m.glyphs, (std::vector<uint16_t>{uint16_t(face.glyphOf('A')), uint16_t(face.glyphOf(0x4E2D))}));
        EXPECT_EQ(caches()->expansions, 1u);
        EXPECT_EQ(caches()->expandedHits, uint32_t(document));
    }
    // Holds to the end of the test. The font now keeps the face's glyph count, and the expansion
    // count stays at 1 because neither a new expansion was made nor the old one used.
    ScopedEnv asItIs("ORVO_DONT_EXPAND_IDENTITY_SUBSTITUTE", "1");
    shared_ptr<IDOMFixedPage> p =
        fontPage("BT /F1 10 Tf 10 40 Td <00030005> Tj ET", unembedded("Identity", "/Identity-H", toUnicode));
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    EXPECT_EQ(CFreeType(readAll(m.runs.at(0)->getFont()->getFontStream())).face->num_glyphs, face.face->num_glyphs);
    EXPECT_EQ(caches()->expansions, 1u);
}

// Opens whole files, so it starts its jobs itself instead of through fontPage. A refused font is
// counted by the device's font cache, which is asked while the file's job is still open.
TEST_F(PdfFontTest, EveryFontOfTheSuitesPagesBecomesADomFont) {
    // The first ten pages of every file: no font program is left to paths.
    size_t files = 0, pages = 0, runs = 0;
    // The order of the directory does not matter: the checks are made for each file by itself or
    // on the totals.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite")) {
        if (entry.path().extension() != ".pdf") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        settings.stream = dynamicCast<IRAInputStream>(memoryStream(fileBytes(entry.path().string())));
        settings.sourceId = 7;
        end();
        const int32_t count = instance->beginPDFInputJob(nullptr, settings);
        m_open = true;
        ASSERT_GT(count, 0);
        // A file with fewer than ten pages is read to its end.
        for (int32_t i = 0; i < count && i < 10; ++i) {
            shared_ptr<IDOMFixedPage> p;
            std::string text;
            ASSERT_EQ(errorCodeOf([&] { p = instance->getPage(uint32_t(i)); }, &text), 0) << text;
            ASSERT_TRUE(p);
            ++pages;
            runs += marksOf(p).runs.size();
        }
        ASSERT_TRUE(device());
        // The page still appears when a font is refused, as its text is drawn as paths. This count
        // is what shows the refusal.
        EXPECT_EQ(TulnOrvo::CDomDvFontCache::of(*device()).refused(), 0u);
    }
    // Exact totals, so that a file gone from the folder or a page skipped does not go unnoticed.
    // They change with the contents of the folder.
    EXPECT_EQ(files, 20u);
    EXPECT_EQ(pages, 59u);
    EXPECT_GT(runs, 1000u);
}

// A document's CID-keyed CFF program is wrapped declaring the glyphs it holds
// (FreeType counts its highest CID + 1): the font model loads the wrapper, and
// the CFF CID splitter finds its font dictionaries.
TEST_F(PdfFontTest, CidKeyedCffProgramsBecomeFontsTheFontModelLoads) {
    settings.stream = dynamicCast<IRAInputStream>(
        memoryStream(fileBytes(std::string(ORVO_TESTFILES) + "/pdf-suite/cjk-japanese-cid-cff-spot.pdf")));
    settings.sourceId = 7;
    end();
    const int32_t count = instance->beginPDFInputJob(nullptr, settings);
    m_open = true;
    ASSERT_GT(count, 0);
    // Fonts are told apart by the address of the DOM font, so one used by many runs is loaded and
    // checked once.
    std::set<const IDOMFont*> seen;
    size_t cidKeyed = 0;
    for (int32_t i = 0; i < count && i < 10; ++i) {
        shared_ptr<IDOMFixedPage> p = instance->getPage(uint32_t(i));
        ASSERT_TRUE(p);
        for (const shared_ptr<IDOMGlyphs>& run : marksOf(p).runs) {
            shared_ptr<IDOMFontOpenType> font = objectCast<IDOMFontOpenType>(run->getFont());
            // insert reports false in its second member for a font already seen.
            if (!font || !seen.insert(font.get()).second) continue;
            shared_ptr<COTFFont> model;
            std::string text;
            // An EXPECT, so one font that fails to load is reported and the others are still
            // tried. The null model it leaves is skipped below.
            EXPECT_EQ(errorCodeOf([&] { model = COTFFont::create(shared_ptr<ISession>(root), font, false); }, &text), 0)
                << text;
            if (!model || !model->isCIDKeyedCFF()) continue;
            ++cidKeyed;
            TulnOrvo::CDomDvFont* held = fontOf(run);
            ASSERT_TRUE(held);
            // The model counts the glyphs in the wrapper, the device's record those it took from
            // the document's program. FreeType is not asked, since its count for such a font
            // follows the highest CID.
            EXPECT_EQ(model->getNumGlyphs(), held->glyphCount);
            EXPECT_GE(model->getNumFontDicts(), 1u);
        }
    }
    // Without this the test would pass when the file gave no CID-keyed font at all.
    EXPECT_GT(cidKeyed, 0u);
}

// A CID-keyed CFF program (NimbusSans made CID-keyed: CIDs 1 and 2 are A and B, glyphs 1 and 2)
// with a ToUnicode map: the wrapped DOM font's cmap gives each drawn CID's character its glyph;
// CID 3 has a character but no glyph in the program, so no entry.
TEST_F(PdfFontTest, ACidKeyedCffFontsCmapHoldsTheCharactersOfItsDrawnCids) {
    const std::string nimbus = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
    const CFreeType source(fileBytes(nimbus));
    ASSERT_TRUE(source.face);
    // Glyph numbers of the full face, used just to pick the two glyphs for the small program,
    // where they are numbered anew.
    const uint16_t a = uint16_t(source.glyphOf('A')), b = uint16_t(source.glyphOf('B'));
    // The pairs are a glyph of the source and the CID it gets. The helper's program has notdef at
    // 0, then A and B.
    const std::vector<uint8_t> cff = cidKeyedCff(nimbus, "Adobe", "Identity", 0, {{a, 1}, {b, 2}});
    ASSERT_GT(cff.size(), 100u);
    // The objects are the Type 0 font 5, the CIDFont 6, the descriptor 7, the program 8 and the
    // ToUnicode map 9. The text shows CID 3 as well, which the map calls C but the program does
    // not draw.
    shared_ptr<IDOMFixedPage> p = fontPage(
        "BT /F1 10 Tf 10 40 Td <000100020003> Tj ET",
        {type0Font("/ToUnicode 9 0 R", "/Identity-H"),
         "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /NimbusSans-Regular /CIDSystemInfo " +
             std::string(kCidInfoIdentity) + " /FontDescriptor 7 0 R /DW 600 >>",
         "<< /Type /FontDescriptor /FontName /NimbusSans-Regular /Flags 4 /FontBBox [0 -200 1000 900] "
         "/FontFile3 8 0 R >>",
         PdfFixture::streamObject("/Subtype /CIDFontType0C", std::string(cff.begin(), cff.end())),
         PdfFixture::streamObject("", toUnicodeMap({{1, 0x41}, {2, 0x42}, {3, 0x43}}))});
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_FALSE(m.runs.empty()) << dumpDOMTree(p.get());
    const CFreeType read(readAll(m.runs[0]->getFont()->getFontStream()));
    ASSERT_TRUE(read.face);
    // The glyph numbers are those of the small program, 1 and 2, and not those of the face it was
    // made from.
    EXPECT_EQ(read.glyphOf('A'), 1u);
    EXPECT_EQ(read.glyphOf('B'), 2u);
    // An entry for C would lead to notdef, so a reader of the font would take the character for
    // one it can draw.
    EXPECT_EQ(read.glyphOf('C'), 0u);
}

// A bare CFF program, simple or CID-keyed, is packaged with the tables the TrueType fonts get:
// an OS/2 table of its characters' ranges (the code pages of a Japan1 font) and a name table
// naming the font, beside its own "CFF " table.
TEST_F(PdfFontTest, ABareCffProgramIsPackagedWithTheSharedOs2NameAndPostTables) {
    const std::string nimbus = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
    // The pointer to the CFF table taken below points into this list, so the list is kept in a
    // variable for the whole test.
    Tables nimbusTables = tablesOf(fileBytes(nimbus));
    const std::string* type1C = tableIn(nimbusTables, "CFF ");
    ASSERT_TRUE(type1C);
    const CFreeType source(fileBytes(nimbus));
    ASSERT_TRUE(source.face);
    // The same two glyphs as a CID-keyed program, now declared as Japan1, so that the ordering and
    // not the characters A and B has to bring in the Japanese code page.
    const std::vector<uint8_t> cidCff =
        cidKeyedCff(nimbus, "Adobe", "Japan1", 6, {{uint16_t(source.glyphOf('A')), 1}, {uint16_t(source.glyphOf('B')), 2}});
    // The expected name is without the subset tag: the simple font is called
    // ABCDEF+NimbusSans-Regular in the PDF and NimbusSans-Regular here. 0x20001 sets bit 17, the
    // Japanese code page, and bit 0, Latin 1.
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> objects;
        const char* name;
        uint32_t codePages;  // ulCodePageRange1; 0: as the characters give
    } const cases[] = {
        {"simple", "BT /F1 10 Tf 10 40 Td (AB) Tj ET",
         {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+NimbusSans-Regular /Encoding /WinAnsiEncoding "
          "/FontDescriptor 6 0 R >>",
          "<< /Type /FontDescriptor /FontName /ABCDEF+NimbusSans-Regular /Flags 32 /FontBBox [0 -200 1000 900] "
          "/FontFile3 7 0 R >>",
          PdfFixture::streamObject("/Subtype /Type1C", *type1C)},
         "NimbusSans-Regular", 0},
        {"CID-keyed Japan1", "BT /F1 10 Tf 10 40 Td <00010002> Tj ET",
         {type0Font("/ToUnicode 9 0 R", "/Identity-H"),
          "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Nimbus-Japan /CIDSystemInfo << /Registry (Adobe) "
          "/Ordering (Japan1) /Supplement 6 >> /FontDescriptor 7 0 R /DW 600 >>",
          "<< /Type /FontDescriptor /FontName /Nimbus-Japan /Flags 4 /FontBBox [0 -200 1000 900] /FontFile3 8 0 R >>",
          PdfFixture::streamObject("/Subtype /CIDFontType0C", std::string(cidCff.begin(), cidCff.end())),
          PdfFixture::streamObject("", toUnicodeMap({{1, 0x41}, {2, 0x42}}))},
         "Nimbus-Japan", 0x20001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMFixedPage> p = fontPage(c.content, c.objects);
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        ASSERT_FALSE(m.runs.empty()) << dumpDOMTree(p.get());
        const std::string otf = readAll(m.runs[0]->getFont()->getFontStream());
        Tables t = tablesOf(otf);
        ASSERT_TRUE(tableIn(t, "CFF "));
        // A bare CFF program has none of these tables, so each one found here was made while
        // packaging.
        for (const char* tag : {"cmap", "head", "hhea", "hmtx", "maxp", "name", "OS/2", "post"}) EXPECT_TRUE(tableIn(t, tag)) << tag;
        const CFreeType read(otf);
        ASSERT_TRUE(read.face);
        const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(read.face, FT_SFNT_OS2));
        ASSERT_TRUE(os2);
        // Basic Latin, from the cmap of A and B.
        EXPECT_TRUE(os2->ulUnicodeRange1 & 1u);
        // The simple case gives 0 and is not compared, as its code pages follow from its
        // characters.
        if (c.codePages) {
            EXPECT_EQ(os2->ulCodePageRange1, c.codePages);
        }
        EXPECT_GT(os2->sTypoAscender, 0);
        std::string unique;
        // Name id 3 is the unique identifier of the font. Other records are passed over, and if
        // several have this id the last one counts.
        for (FT_UInt i = 0, n = FT_Get_Sfnt_Name_Count(read.face); i < n; ++i) {
            FT_SfntName name;
            if (FT_Get_Sfnt_Name(read.face, i, &name) || name.name_id != 3) continue;
            std::string text;
            // The string has a length and no terminator. Dropping its zero bytes turns UTF-16BE
            // into plain text for ASCII names, 00 4E becoming N, and leaves one-byte records as
            // they are.
            for (FT_UInt k = 0; k < name.string_len; ++k)
                if (name.string[k]) text.push_back(char(name.string[k]));
            unique = text;
        }
        EXPECT_EQ(unique, std::string("PDF Font - ") + c.name);
    }
}

// One CID-keyed CFF program under two CIDFonts of a document: each font's program is carried
// named as its font (the subset tag dropped), its glyphs as they were.
TEST_F(PdfFontTest, ACidKeyedCffProgramIsNamedAsItsFont) {
    const std::string nimbus = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
    const CFreeType source(fileBytes(nimbus));
    ASSERT_TRUE(source.face);
    const uint16_t a = uint16_t(source.glyphOf('A')), b = uint16_t(source.glyphOf('B'));
    // The program gets a name that neither CIDFont uses, so finding one of theirs in the DOM font
    // proves that the name was rewritten.
    const std::vector<uint8_t> cff = cidKeyedCff(nimbus, "Adobe", "Identity", 0, {{a, 1}, {b, 2}}, "Program-Own");
    // The two lambdas build a CIDFont and its descriptor for a name. The descriptors refer to the
    // same program, object 8, which is what the test needs.
    const auto cidFont = [&](const std::string& baseFont, int descriptor) {
        return "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /" + baseFont + " /CIDSystemInfo " +
               std::string(kCidInfoIdentity) + " /FontDescriptor " + std::to_string(descriptor) + " 0 R /DW 600 >>";
    };
    const auto descriptor = [](const std::string& baseFont) {
        return "<< /Type /FontDescriptor /FontName /" + baseFont + " /Flags 4 /FontBBox [0 -200 1000 900] /FontFile3 8 0 R >>";
    };
    // fontPage offers one font, so the file is put together here with two: F1 is object 5 and F2
    // object 9, each a Type 0 font over its own CIDFont.
    PdfFixture fx;
    fx.content = "BT /F1 10 Tf 10 40 Td <00010002> Tj /F2 10 Tf 10 20 Td <0001> Tj ET";
    fx.resources = "/Font << /F1 5 0 R /F2 9 0 R >>";
    // In order: the first Type 0 font 5, its CIDFont 6 and descriptor 7, the shared program 8, the
    // second Type 0 font 9, its CIDFont 10 and descriptor 11.
    fx.objects = {type0Font("", "/Identity-H"), cidFont("Given-Name", 7), descriptor("Given-Name"),
                  PdfFixture::streamObject("/Subtype /CIDFontType0C", std::string(cff.begin(), cff.end())),
                  "<< /Type /Font /Subtype /Type0 /BaseFont /Other /Encoding /Identity-H /DescendantFonts [10 0 R] >>",
                  cidFont("ABCDEF+Other", 11), descriptor("ABCDEF+Other")};
    settings.stream = dynamicCast<IRAInputStream>(memoryStream(fx.bytes()));
    settings.sourceId = 7;
    end();
    ASSERT_EQ(instance->beginPDFInputJob(nullptr, settings), 1);
    m_open = true;
    shared_ptr<IDOMFixedPage> p = instance->getPage(0);
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_EQ(m.runs.size(), 2u) << dumpDOMTree(p.get());
    // Sharing one DOM font would be wrong although the program is the same, because it can carry
    // just one name.
    EXPECT_NE(m.runs[0]->getFont().get(), m.runs[1]->getFont().get());
    const char* const names[] = {"Given-Name", "Other"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string otf = readAll(m.runs[i]->getFont()->getFontStream());
        const CFreeType read(otf);
        ASSERT_TRUE(read.face);
        // The name is read from the CFF table itself, not from the name table around it.
        std::unique_ptr<CCFFFont> written = readCFF(cffTableOf(Bytes(otf.begin(), otf.end())));
        ASSERT_TRUE(written);
        EXPECT_EQ(CCFFFont::getObjectBytes(written->getFontName()), names[i]);
        // Notdef, A and B: renaming must neither drop nor add a glyph.
        EXPECT_EQ(written->getNumGlyphs(), 3u);
        // The drawn glyph is the program's A, at its size.
        ASSERT_FALSE(FT_Load_Glyph(read.face, 1, FT_LOAD_NO_SCALE));
        // A face has one glyph slot that the next load overwrites, so the advance is taken out
        // right after its load.
        const FT_Pos advance = read.face->glyph->metrics.horiAdvance;
        ASSERT_FALSE(FT_Load_Glyph(source.face, a, FT_LOAD_NO_SCALE));
        EXPECT_EQ(advance, source.face->glyph->metrics.horiAdvance);
    }
}

// Every font of a CFF or TrueType program is shown through the class of its kind, its glyph space
// the em; a Type 1 program (an unembedded standard font's substitute) is rebuilt.
TEST_F(PdfFontTest, EachProgramKindIsShownThroughTheDomDvFontOfItsKind) {
    // Shows a page for each kind of program and then goes through the device's font table,
    // checking the class of the font objects there.
    const std::string nimbus = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
    const std::string dejaVu = fileBytes(kDejaVu);
    Tables nimbusTables = tablesOf(fileBytes(nimbus));
    const std::string* type1C = tableIn(nimbusTables, "CFF ");
    ASSERT_TRUE(type1C);
    const CFreeType source(fileBytes(nimbus));
    ASSERT_TRUE(source.face);
    const std::vector<uint8_t> cidCff =
        cidKeyedCff(nimbus, "Adobe", "Identity", 0, {{uint16_t(source.glyphOf('A')), 1}, {uint16_t(source.glyphOf('B')), 2}});
    ASSERT_GT(cidCff.size(), 100u);
    // The function tells by dynamic_cast whether a font is of the class expected for the case.
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> objects;
        std::function<bool(TulnOrvo::IDomDvFont*)> isKind;
    } const cases[] = {
        {"simple CFF", "BT /F1 10 Tf 10 40 Td (AB) Tj ET",
         {"<< /Type /Font /Subtype /Type1 /BaseFont /NimbusSans-Regular /Encoding /WinAnsiEncoding "
          "/FontDescriptor 6 0 R >>",
          "<< /Type /FontDescriptor /FontName /NimbusSans-Regular /Flags 32 /FontBBox [0 -200 1000 900] "
          "/FontFile3 7 0 R >>",
          PdfFixture::streamObject("/Subtype /Type1C", *type1C)},
         [](TulnOrvo::IDomDvFont* f) { return dynamic_cast<TulnOrvo::CDomDvType2Font*>(f) != nullptr; }},
        {"simple TrueType", "BT /F1 10 Tf 10 40 Td (AB) Tj ET", simpleTrueType(dejaVu),
         [](TulnOrvo::IDomDvFont* f) { return dynamic_cast<TulnOrvo::CDomDvType42Font*>(f) != nullptr; }},
        {"CID CFF", "BT /F1 10 Tf 10 40 Td <00010002> Tj ET",
         {type0Font("", "/Identity-H"),
          "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /NimbusSans-Regular /CIDSystemInfo " +
              std::string(kCidInfoIdentity) + " /FontDescriptor 7 0 R /DW 600 >>",
          "<< /Type /FontDescriptor /FontName /NimbusSans-Regular /Flags 4 /FontBBox [0 -200 1000 900] "
          "/FontFile3 8 0 R >>",
          PdfFixture::streamObject("/Subtype /CIDFontType0C", std::string(cidCff.begin(), cidCff.end()))},
         [](TulnOrvo::IDomDvFont* f) { return dynamic_cast<TulnOrvo::CDomDvType9Font*>(f) != nullptr; }},
        {"CID TrueType", "BT /F1 10 Tf 10 40 Td <00010002> Tj ET", cidTrueType(dejaVu),
         [](TulnOrvo::IDomDvFont* f) { return dynamic_cast<TulnOrvo::CDomDvType11Font*>(f) != nullptr; }},
        {"Type 1 substitute", "BT /F1 10 Tf 10 40 Td (AB) Tj ET",
         {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"},
         [](TulnOrvo::IDomDvFont* f) { return dynamic_cast<TulnOrvo::CDomDvRebuiltFont*>(f) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMFixedPage> p = fontPage(c.content, c.objects);
        ASSERT_TRUE(p);
        ASSERT_FALSE(marksOf(p).runs.empty()) << dumpDOMTree(p.get());
        ASSERT_TRUE(device());
        size_t ofKind = 0, shown = 0;
        for (const auto& [identity, font] : device()->fontTable()) {
            // Empty entries of the table and Type 3 fonts are left out, since the cases are about
            // font programs.
            if (!font || dynamic_cast<TulnOrvo::IDomDvType3Font*>(font.get())) continue;
            ++shown;
            if (c.isKind(font.get())) ++ofKind;
            // A rebuilt font is counted as shown but not held to the matrix below, which is for
            // the CFF and TrueType kinds.
            if (dynamic_cast<TulnOrvo::CDomDvRebuiltFont*>(font.get())) continue;
            // The DOM font's glyph space is the em: the record's matrix takes it to text space.
            EXPECT_EQ(font->getFontMatrix(), (KPL::CTransformMatrix<double>(1, 0, 0, 1, 0, 0)));
            EXPECT_DOUBLE_EQ(font->getHorizontalScale(), 1.0);
        }
        // Makes sure that there was a font to judge; with none, the comparison after it would be 0
        // with 0.
        EXPECT_GT(shown, 0u);
        EXPECT_EQ(ofKind, shown);
    }
}

// A captured Type 3 glyph carries its kind: d0 (its own colours) sets the
// glyph's metrics flag, by which the adapter's glyph procedure takes
// setcharwidth; d1 leaves it clear (setcachedevice, with the box).
TEST_F(PdfFontTest, CapturedType3GlyphsCarryWhetherTheyPaintTheirOwnColours) {
    // Two glyphs of one font: a begins with d1 and gives a box from 0 0 to 800 800, while b begins
    // with d0, which has a width but no box, and sets its own red.
    shared_ptr<IDOMFixedPage> p = fontPage(
        "BT /F1 10 Tf 5 5 Td (ab) Tj ET",
        {"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
         "/CharProcs << /a 6 0 R /b 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a /b] >> "
         "/FirstChar 97 /LastChar 98 /Widths [1000 1000] >>",
         PdfFixture::streamObject("", "1000 0 0 0 800 800 d1 100 0 600 700 re f"),
         PdfFixture::streamObject("", "1000 0 d0 1 0 0 rg 0 0 500 500 re f")});
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_FALSE(m.runs.empty());
    // The cast pointer does not own the font; it is held by the run in m, which must stay in
    // scope.
    auto* font = dynamic_cast<IDOMType3Font*>(m.runs[0]->getFont().get());
    ASSERT_TRUE(font);
    const shared_ptr<IDOMGlyph> a = font->findGlyphByName(KPLSysString("a"));
    const shared_ptr<IDOMGlyph> b = font->findGlyphByName(KPLSysString("b"));
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->getMark());
    // The box given to d1 has to arrive with the glyph, as setcachedevice needs it. For d0 there
    // is none, so the box is empty.
    EXPECT_FALSE(a->getBox().isEmpty());
    EXPECT_TRUE(b->getMark());
    EXPECT_TRUE(b->getBox().isEmpty());
}

// A glyph procedure that leaves a save or a text object open keeps its
// glyph: the reader closes them before the capture ends.
TEST_F(PdfFontTest, AType3GlyphLeftUnbalancedIsStillCaptured) {
    // Glyph a leaves its q without a Q, and glyph b its BT without an ET. Finding both names in
    // the font shows that neither procedure was lost.
    shared_ptr<IDOMFixedPage> p = fontPage(
        "BT /F1 10 Tf 5 5 Td (ab) Tj ET",
        {"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
         "/CharProcs << /a 6 0 R /b 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a /b] >> "
         "/FirstChar 97 /LastChar 98 /Widths [1000 1000] >>",
         PdfFixture::streamObject("", "1000 0 0 0 800 800 d1 q 100 0 600 700 re f"),
         PdfFixture::streamObject("", "1000 0 d0 1 0 0 rg 0 0 500 500 re f BT")});
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_FALSE(m.runs.empty());
    auto* font = dynamic_cast<IDOMType3Font*>(m.runs[0]->getFont().get());
    ASSERT_TRUE(font);
    EXPECT_TRUE(font->findGlyphByName(KPLSysString("a")));
    EXPECT_TRUE(font->findGlyphByName(KPLSysString("b")));
}

// Compositing reaches a coloured (d0) glyph's capture only, and the capture
// hands the page back the compositing it found: the capture runs when the
// font is first selected, in the middle of the page.
TEST_F(PdfFontTest, OnlyColouredType3GlyphsAreCapturedWithTheirCompositing) {
    // The glyphs select an opacity of 0.25 through the font's own resources, while the page sets
    // 0.5 before the text. The different values show whose state a path was captured with.
    const std::string glyphState = "/Resources << /ExtGState << /Q1 << /ca 0.25 >> >> >> ";
    shared_ptr<IDOMFixedPage> p = fontPage(
        "/H1 gs BT /F1 10 Tf 5 5 Td (ab) Tj ET 20 20 10 10 re f",
        {"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] " + glyphState +
             "/CharProcs << /a 6 0 R /b 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a /b] >> "
             "/FirstChar 97 /LastChar 98 /Widths [1000 1000] >>",
         PdfFixture::streamObject("", "1000 0 0 0 800 800 d1 /Q1 gs 100 0 600 700 re f"),
         PdfFixture::streamObject("", "1000 0 d0 /Q1 gs 1 0 0 rg 0 0 500 500 re f")},
        " /ExtGState << /H1 << /ca 0.5 >> >>");
    ASSERT_TRUE(p);
    const CMarks m = marksOf(p);
    ASSERT_FALSE(m.runs.empty());
    auto* font = dynamic_cast<IDOMType3Font*>(m.runs[0]->getFont().get());
    ASSERT_TRUE(font);
    // The opacity of every filled path under a node.
    auto opacities = [](const shared_ptr<IDOMNode>& under) {
        std::vector<float> out;
        walk(under, [&](const shared_ptr<IDOMNode>& n) {
            if (auto path = dynamicCast<IDOMPathNode>(n))
                if (shared_ptr<IDOMBrush> fill = path->getFill()) out.push_back(fill->getOpacity());
        });
        return out;
    };
    const shared_ptr<IDOMGlyph> a = font->findGlyphByName(KPLSysString("a"));
    const shared_ptr<IDOMGlyph> b = font->findGlyphByName(KPLSysString("b"));
    ASSERT_TRUE(a && b);
    // A d1 glyph is a shape that takes the colour and opacity of the place where it is shown, so
    // its own gs must leave no trace.
    for (float o : opacities(a)) EXPECT_FLOAT_EQ(o, 1.0f) << "uncoloured glyph";
    // Exactly 0.25 and not 0.125: the page's 0.5 must not be multiplied into the glyph, since the
    // glyph may be shown again under another state.
    EXPECT_EQ(opacities(b), std::vector<float>{0.25f}) << dumpDOMTree(b.get());
    const std::vector<float> page = opacities(p);
    ASSERT_FALSE(page.empty());
    // The last path is the rectangle painted after the text. It has to be at 0.5 again, neither at
    // the 0.25 of the glyph nor at the 1.0 of a fresh state.
    EXPECT_FLOAT_EQ(page.back(), 0.5f) << dumpDOMTree(p.get());
}

// A Type 3 font whose glyph names say nothing (g3, a97 at 97 ...) gets each
// code as its glyph's Unicode value and the glyph the name of that value, so
// text written from the DOM reads back; one name with a value keeps every name.
TEST_F(PdfFontTest, Type3GlyphsWhoseNamesSayNothingAreNamedByTheirCodes) {
    // Not a Unicode value, so it cannot be mistaken for an expected character.
    constexpr char32_t kAny = 0xFFFFFFFF;
    // A value of 0 means that the glyph must have no character, and a null text means that the
    // run's text is not compared.
    struct Case {
        const char* differences;
        std::vector<std::pair<const char*, char32_t>> glyphs;  // DOM name, Unicode value
        const char16_t* text;                                  // the run's
    } cases[] = {
        {"[1 /g3 97 /g4 /g5]", {{"controlSTX", 1}, {"a", 'a'}, {"b", 'b'}}, u"\u0001ab"},
        // A code without a glyph-list name: uniXXXX of the code.
        {"[1 /g3 97 /g4 /g5 128 /g6]", {{"controlSTX", 1}, {"a", 'a'}, {"b", 'b'}, {"uni0080", 0x80}}, u"\u0001ab"},
        // a98 is also a dingbat's name; at code 98 it names the code.
        {"[1 /a1 97 /a97 /a98]", {{"controlSTX", 1}, {"a", 'a'}, {"b", 'b'}}, u"\u0001ab"},
        {"[1 /g3 97 /g4 /b]", {{"g3", 0}, {"g4", 0}, {"b", 'b'}}, nullptr},
        {"[1 /a2 97 /a97 /a98]", {{"a2", 0x2702}, {"a97", 0x275B}, {"a98", 0x275C}}, u"\u2702\u275B\u275C"},
        // A name no glyph procedure draws (B, left out of CharProcs) says nothing.
        {"[1 /g3 66 /B 97 /g4 /g5]", {{"controlSTX", 1}, {"a", 'a'}, {"b", 'b'}}, u"\u0001ab"},
        // Names whose only values are AE and ae say nothing; any other value keeps every name.
        {"[1 /AE 97 /ae /g5]", {{"controlSTX", 1}, {"a", 'a'}, {"b", 'b'}}, u"\u0001ab"},
        {"[1 /AE 97 /ae /b]", {{"AE", 0xC6}, {"ae", 0xE6}, {"b", 'b'}}, u"\u00C6\u00E6b"},
        // Two names of one character: the page and both glyphs are kept (the
        // value goes to whichever is captured first: kAny).
        {"[1 /A 97 /uni0041 /b]", {{"A", kAny}, {"uni0041", kAny}, {"b", 'b'}}, nullptr},
        // The value goes to the glyph of the lowest code that has it.
        {"[1 /A 97 /uni0041 /b]", {{"A", 'A'}, {"uni0041", 0}, {"b", 'b'}}, nullptr},
        {"[1 /uni0041 97 /A /b]", {{"uni0041", 'A'}, {"A", 0}, {"b", 'b'}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.differences);
        std::string procs;
        std::vector<std::string> objects;
        // Splits the array at blanks: "[1" loses its bracket and is passed over as a number, while
        // "/g5]" loses its bracket and stays a name. The array's own names thus decide which glyph
        // procedures the font gets.
        std::istringstream in(c.differences);
        for (std::string w; in >> w;) {
            if (w.front() == '[') w.erase(0, 1);
            if (!w.empty() && w.back() == ']') w.pop_back();
            // B gets no procedure on purpose, for the case that needs a name in the encoding
            // without a glyph behind it.
            if (w.empty() || w.front() != '/' || w == "/B") continue;
            // The font dictionary goes in front of the procedures later and becomes object 5, so
            // the first procedure is 6. The number has to be taken before the procedure is
            // appended.
            procs += w + " " + std::to_string(6 + objects.size()) + " 0 R ";
            objects.push_back(PdfFixture::streamObject("", "1000 0 0 0 800 800 d1 100 0 600 700 re f"));
        }
        // One width for each code from 1 to 98, to match FirstChar and LastChar in the dictionary.
        std::string widths;
        for (int i = 1; i <= 98; ++i) widths += "1000 ";
        // Put in at the front because fontPage takes the first object for F1; the references to
        // the procedures already count on it.
        objects.insert(objects.begin(),
                       "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                       "/CharProcs << " + procs + ">> /Encoding << /Type /Encoding /Differences " + c.differences +
                           " >> /FirstChar 1 /LastChar 98 /Widths [" + widths + "] >>");
        shared_ptr<IDOMFixedPage> p = fontPage("BT /F1 10 Tf 5 5 Td <016162> Tj ET", objects);
        ASSERT_TRUE(p);
        const CMarks m = marksOf(p);
        ASSERT_FALSE(m.runs.empty());
        auto* t3 = dynamic_cast<IDOMType3Font*>(m.runs[0]->getFont().get());
        ASSERT_TRUE(t3);
        if (c.text) { EXPECT_EQ(m.runs[0]->getUnicodeString(), KPLString(c.text)); }
        std::string held;
        // Lists the names and indices the font really holds, so that a failed lookup below shows
        // what was there instead.
        for (const shared_ptr<IDOMGlyph>& g : t3->getGlyphs()) {
            KPLSysString n;
            if (g->getGlyphNameString(n)) held += std::string(n) + "@" + std::to_string(g->getGlyphIndex()) + " ";
        }
        SCOPED_TRACE(held);
        for (const auto& [name, value] : c.glyphs) {
            const shared_ptr<IDOMGlyph> g = t3->findGlyphByName(KPLSysString(name));
            ASSERT_TRUE(g) << name;
            const U32String u = g->getCodePoints();
            // The glyph must exist under its name, which is checked above, but which of the two
            // has the character is left open.
            if (value == kAny) continue;
            if (value)
                EXPECT_TRUE(u.size() == 1 && u[0] == value) << name;
            else
                EXPECT_TRUE(u.empty()) << name;
        }
    }
}

}  // namespace
}  // namespace KPL::test
