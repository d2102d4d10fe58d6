// The notdef processor: runs that reach glyph 0 move to a copy of their font
// whose extra glyph draws what glyph 0 drew.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fonttesthelpers.h"
#include "notdefprocessor.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// The number of glyphs in the DejaVu font the tests load. Its glyphs run from 0 to 6252, so the
// one added to the copy gets index 6253. A font file with another count would need another number
// here.
constexpr uint16_t kDejaVuGlyphs = 6253;

// Builds a new font object on every call, even for the same path. A test that needs a font the
// transform has not seen before calls this directly.
shared_ptr<IDOMFontOpenType> fontFile(const std::string& path) {
    return IDOMFontOpenType::create(f(), KPL::test::memoryStream(KPL::test::readFile(path)));
}
// Glyph 0 draws a box.
const shared_ptr<IDOMFontOpenType>& dejaVu() {
    // One object shared by the tests, because they compare fonts by pointer: "the font was
    // replaced" means the run no longer points to this one.
    static shared_ptr<IDOMFontOpenType> font = fontFile(KPL::test::dejaVuSans());
    return font;
}
// Glyph 0 draws nothing.
const shared_ptr<IDOMFontOpenType>& nimbus() {
    static shared_ptr<IDOMFontOpenType> font = fontFile(KPL::test::nimbusSans());
    return font;
}

// The indices string has semicolons between the entries, each with an optional cluster such as
// (2:1), a glyph index and an advance after a comma. Where an entry has no index, the font's
// character map chooses the glyph. faceIndex matters for a font collection.
shared_ptr<IDOMGlyphs> run(const shared_ptr<IDOMFont>& font, const std::u16string& text, const char* indices,
                           int32_t faceIndex = 0) {
    IDOMGlyphs::Data d;
    d.emSize = 12;
    d.origin = {10, 40};
    d.unicodeString = KPLString(text);
    d.indices = indices;
    d.fill = solid({0, 0, 0});
    d.font = font;
    d.fontIndex = faceIndex;
    return createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, &d);
}

// What one pass left: the transform's changed flag and the page's children as runs, in page order.
struct CResult {
    bool changed = false;
    std::vector<shared_ptr<IDOMGlyphs>> runs;
};

CResult process(INotdefProcessorTransform& t, const shared_ptr<IDOMFixedPage>& p) {
    CResult r;
    shared_ptr<IDOMNode> out;
    t.transform(out, p, &r.changed, true, CTransformState());
    EXPECT_EQ(out, p);  // the page itself, its children replaced in place
    // The tests put nothing but glyph runs directly on the pages they pass here, so each child can
    // be cast to one.
    for (const shared_ptr<IDOMNode>& n : kids(out)) r.runs.push_back(objectCast<IDOMGlyphs>(n));
    return r;
}

std::string indicesOf(const shared_ptr<IDOMGlyphs>& g) { return std::string(g->getIndices().c_str()); }

// What the Part's edge cases leave of one run alone on a page.
TEST(NotdefProcessor, RunsAlone) {
    // The index of the added glyph as text, "6253", in the form in which it appears in a rewritten
    // Indices string.
    const std::string moved = std::to_string(kDejaVuGlyphs);
    // boxFont picks the font whose glyph 0 draws a box; the other draws nothing there, so its runs
    // need no copy. Glyph 0 is reached by an explicit 0 or by a character the font does not map,
    // here U+0378. The entry ",50" becomes "6253,50.000": the index is filled in and the advance
    // written with three decimals. Two characters sharing an entry without an index stay as they
    // are, while "(2:1)0" becomes "(2:1)6253".
    struct Case {
        const char* name;
        bool boxFont;
        std::u16string text;
        const char* indices;
        bool changes;
        std::string after;  // the run's Indices afterwards
    } cases[] = {
        {"mapped character, no entry", true, u"A", "", false, ""},
        {"explicit index 0", true, u"A", "0", true, moved},
        {"explicit index 0 of an empty glyph 0", false, u"A", "0", false, "0"},
        {"unmapped character, no entry", true, u"\u0378", "", true, moved},
        {"unmapped character, entry with an advance only", true, u"\u0378", ",50", true, moved + ",50.000"},
        {"unmapped character in a font with an empty glyph 0", false, u"\u0378", "", false, ""},
        {"two characters of one entry without index", true, u"\u0378\u0378", "(2:1)", false, "(2:1)"},
        {"two characters of one explicit 0 entry", true, u"AB", "(2:1)0", true, "(2:1)" + moved},
        {"explicit 0 after a mapped character", true, u"AB", ";0", true, ";" + moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const shared_ptr<IDOMFontOpenType>& font = c.boxFont ? dejaVu() : nimbus();
        // A new transform for each row: one that already held a copy of the font would move the
        // next run to it even if that run never reached glyph 0.
        shared_ptr<INotdefProcessorTransform> t = INotdefProcessorTransform::create(root(), nullptr);
        const CResult r = process(*t, page({run(font, c.text, c.indices)}));
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.changed, c.changes);
        // The font is replaced exactly when a change is reported, so this also catches a font
        // swapped without the flag.
        EXPECT_EQ(r.runs[0]->getFont() != font, c.changes);
        EXPECT_EQ(indicesOf(r.runs[0]), c.after);
    }
}

// Every run of a font that has a copy moves to it; only glyph-0 uses change.
TEST(NotdefProcessor, RunsOfOneFontMoveTogetherAndCopiesServeLaterPages) {
    shared_ptr<INotdefProcessorTransform> t = INotdefProcessorTransform::create(root(), nullptr);
    // The first run reaches glyph 0 in the shared font, the second uses the same font without
    // reaching it, and the third reaches the empty glyph 0 of the other font.
    const CResult first = process(*t, page({run(dejaVu(), u"AB", "0;"), run(dejaVu(), u"AB", ""),
                                            run(nimbus(), u"A", "0")}));
    ASSERT_EQ(first.runs.size(), 3u);
    EXPECT_TRUE(first.changed);
    const shared_ptr<IDOMFont> copy = first.runs[0]->getFont();
    EXPECT_NE(copy, dejaVu());
    // The second run had no need of the new glyph, yet it follows, so the page does not end up
    // using both the font and its copy.
    EXPECT_EQ(first.runs[1]->getFont(), copy);
    EXPECT_EQ(indicesOf(first.runs[0]), std::to_string(kDejaVuGlyphs) + ";");
    // Its indices stay empty: the mapped glyphs keep their numbers in the copy, so changing the
    // font is enough.
    EXPECT_EQ(indicesOf(first.runs[1]), "");
    EXPECT_EQ(first.runs[2]->getFont(), nimbus());

    // A later page without glyph 0 in the font still goes to the same copy.
    const CResult second = process(*t, page({run(dejaVu(), u"A", "")}));
    // Counts as a change because the font was replaced, although no index was.
    EXPECT_TRUE(second.changed);
    EXPECT_EQ(second.runs[0]->getFont(), copy);

    // A font that needed nothing on one page is examined again on the next.
    const shared_ptr<IDOMFontOpenType> other = fontFile(KPL::test::dejaVuSans());
    shared_ptr<INotdefProcessorTransform> u = INotdefProcessorTransform::create(root(), nullptr);
    // Nothing on this page reaches glyph 0. The transform must not remember that as a final answer
    // for the font, or the next page would keep its box glyph.
    EXPECT_FALSE(process(*u, page({run(other, u"A", "")})).changed);
    const CResult later = process(*u, page({run(other, u"A", "0")}));
    EXPECT_TRUE(later.changed);
    EXPECT_NE(later.runs[0]->getFont(), other);
}

// Reads a big-endian 32-bit number, as font files store them. Each byte is widened before the
// shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // The shifts are 24, 16, 8 and 0, so the highest byte comes first.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A collection of the fonts' faces, each face's tables copied after its directory.
std::vector<uint8_t> collectionOf(const std::vector<std::vector<uint8_t>>& fonts) {
    // The collection header: 12 bytes and then one 4-byte offset for each face, so 20 bytes for
    // two fonts. The offsets are filled in as the faces are appended.
    std::vector<uint8_t> out(12 + 4 * fonts.size(), 0);
    const char tag[4] = {'t', 't', 'c', 'f'};
    std::memcpy(out.data(), tag, 4);
    put32(out, 4, 0x00010000);
    put32(out, 8, uint32_t(fonts.size()));
    for (size_t i = 0; i < fonts.size(); ++i) {
        const std::vector<uint8_t>& font = fonts[i];
        const size_t at = out.size();
        put32(out, 12 + 4 * i, uint32_t(at));
        // The number of tables is a 16-bit big-endian value at byte 4 of the font's header.
        const uint32_t tables = uint32_t(font[4]) << 8 | font[5];
        // The font's header takes 12 bytes and each table record 16, so a font with 10 tables has
        // a directory of 172 bytes.
        const size_t directory = 12 + 16 * size_t(tables);
        // The copied directory still has the offsets of the single font file. They are replaced
        // one by one below, while tags, checksums and lengths stay valid because the table data is
        // copied unchanged.
        out.insert(out.end(), font.begin(), font.begin() + long(directory));
        for (uint32_t t = 0; t < tables; ++t) {
            const size_t record = 12 + 16 * size_t(t);
            // Read from the original font, where the offset still fits the data to be copied.
            const uint32_t offset = be32(font, record + 8), length = be32(font, record + 12);
            while (out.size() % 4) out.push_back(0);
            // Table offsets in a collection count from the start of the whole file and not from
            // the face's directory, so the current size of the output is the right value. It is
            // taken after the padding to a multiple of 4.
            put32(out, at + record + 8, uint32_t(out.size()));
            out.insert(out.end(), font.begin() + long(offset), font.begin() + long(offset + length));
        }
    }
    return out;
}

// FreeType does not copy the bytes, so the vector passed in must outlive the face. The result is
// null when the font cannot be opened, which the callers assert against.
FT_Face openFace(FT_Library lib, const std::vector<uint8_t>& bytes) {
    FT_Face face = nullptr;
    EXPECT_EQ(FT_New_Memory_Face(lib, bytes.data(), FT_Long(bytes.size()), 0, &face), 0);
    return face;
}

std::vector<uint8_t> programOf(const shared_ptr<IDOMFont>& font) {
    shared_ptr<IDOMFontOpenType> ot = objectCast<IDOMFontOpenType>(font);
    EXPECT_TRUE(ot);
    std::vector<uint8_t> out;
    // ASSERT macros need a function returning void, so a wrong font type is reported above and
    // answered here with an empty program.
    if (!ot) return out;
    shared_ptr<IInputStream> in = ot->getFontStream();
    in->open();
    uint8_t buf[65536];
    // Reads until the stream gives 0 or a negative count.
    for (int32_t n; (n = in->read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    in->close();
    return out;
}

// The outline points of a glyph, unscaled.
std::vector<FT_Vector> points(FT_Face face, FT_UInt glyph) {
    // Without scaling the points are in font units, so they can be compared exactly and need no
    // size set on the face.
    EXPECT_EQ(FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE), 0);
    const FT_Outline& o = face->glyph->outline;
    // Copied because the outline lives in the face's glyph slot, which the next load on that face
    // overwrites.
    return std::vector<FT_Vector>(o.points, o.points + o.n_points);
}

bool samePoints(const std::vector<FT_Vector>& a, const std::vector<FT_Vector>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
}

// The copy holds one more glyph, drawn as glyph 0 was and named "nd...",
// as FreeType and ttx read it; a face of a collection becomes face 0.
TEST(NotdefProcessor, TheCopyReadBack) {
    FT_Library lib = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    const std::vector<uint8_t> original = KPL::test::readFile(KPL::test::dejaVuSans());
    FT_Face before = openFace(lib, original);
    ASSERT_TRUE(before);

    shared_ptr<INotdefProcessorTransform> t = INotdefProcessorTransform::create(root(), nullptr);
    // The unmapped character makes the run reach glyph 0, which is what makes the transform build
    // a copy.
    const CResult r = process(*t, page({run(dejaVu(), u"\u0378", "")}));
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0]->getFontIndex(), 0);
    const std::vector<uint8_t> copy = programOf(r.runs[0]->getFont());
    FT_Face after = openFace(lib, copy);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->num_glyphs, before->num_glyphs + 1);
    // The added glyph must have the outline that glyph 0 had in the original font.
    EXPECT_TRUE(samePoints(points(after, kDejaVuGlyphs), points(before, 0)));
    char name[64] = {};
    ASSERT_EQ(FT_Get_Glyph_Name(after, kDejaVuGlyphs, name, sizeof name), 0);
    // Finding "nd" at position 0 is a test for the prefix; the rest of the name is left open.
    EXPECT_EQ(std::string(name).rfind("nd", 0), 0u) << name;
    // 'A' is 65 and 0x1D is 29, which gives glyph 36. An ordinary glyph must keep both its index
    // and its outline, since runs moved to the copy keep their other indices.
    EXPECT_TRUE(samePoints(points(after, 'A' - 0x1D), points(before, 'A' - 0x1D)));  // glyph 36 "A"
    // Released while the byte vectors they read from still exist.
    FT_Done_Face(after);
    FT_Done_Face(before);

    // ttx reads the same count.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("notdef-copy-" + std::to_string(::getpid()) + ".ttf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ttx opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(copy.data()), std::streamsize(copy.size()));
    // Dumps just the maxp table to standard output. Error output is joined to it, so a failure of
    // ttx shows up in the test's message.
    const std::string command = "ttx -q -t maxp -o - '" + file.string() + "' 2>&1";
    std::string text;
    // If the command cannot be started, the text stays empty and the search for the glyph count
    // below fails.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << text;
    }
    std::filesystem::remove(file);
    EXPECT_NE(text.find("<numGlyphs value=\"" + std::to_string(kDejaVuGlyphs + 1) + "\"/>"), std::string::npos)
        << text;

    // Face 1 of a collection: the copy is that face alone.
    const shared_ptr<IDOMFontOpenType> ttc = IDOMFontOpenType::create(
        f(), KPL::test::memoryStream(collectionOf({KPL::test::readFile(KPL::test::nimbusSans()), original})));
    // The last argument picks face 1, which is DejaVu; face 0 is the font with the empty glyph 0.
    // If the transform looked at face 0 instead, it would find nothing to do and the run would
    // keep its font.
    const CResult c = process(*t, page({run(ttc, u"A", "0", 1)}));
    ASSERT_EQ(c.runs.size(), 1u);
    EXPECT_NE(c.runs[0]->getFont(), ttc);
    // The copy holds a single face, so the run's face index has to go from 1 to 0 along with the
    // font.
    EXPECT_EQ(c.runs[0]->getFontIndex(), 0);
    EXPECT_EQ(indicesOf(c.runs[0]), std::to_string(kDejaVuGlyphs));
    const std::vector<uint8_t> face1 = programOf(c.runs[0]->getFont());
    FT_Face one = openFace(lib, face1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->num_faces, 1);
    EXPECT_EQ(one->num_glyphs, kDejaVuGlyphs + 1);
    FT_Done_Face(one);
    // Comes last, after the faces opened from this library have been released.
    FT_Done_FreeType(lib);
}

TEST(NotdefProcessor, Refusals) {
    // A missing first argument is refused at creation, and a missing page when transformPage is
    // called, both with the code for bad arguments.
    EXPECT_EQ(caught([] { INotdefProcessorTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<INotdefProcessorTransform> t = INotdefProcessorTransform::create(root(), nullptr);
    EXPECT_EQ(caught([&] { t->transformPage(nullptr, true, true); }).code, KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<INotdefProcessorTransform> stopped =
        INotdefProcessorTransform::create(root(), shared_ptr<IAbort>(new CRCObjectSingle<CTestAbort>(1)));
    // The run does reach glyph 0, so the transform has work to do when the abort ends it.
    EXPECT_EQ(caught([&] { process(*stopped, page({run(dejaVu(), u"A", "0")})); }).code, KPL_ERR_JOB_ABORTED);
}

// Through the page API: an unedited page gets the rewritten copy of its
// content, a page without glyph-0 use drops the content it loaded.
TEST(NotdefProcessor, Pages) {
    shared_ptr<INotdefProcessorTransform> t = INotdefProcessorTransform::create(root(), nullptr);
    // The false makes this a page not yet edited, so isEdited afterwards shows whether the
    // transform stored new content.
    shared_ptr<CTestPage> unused(new CRCObjectSingle<CTestPage>(page({run(dejaVu(), u"A", "")}), false));
    t->transformPage(unused, true, true);
    EXPECT_FALSE(unused->isEdited());
    // The content loaded for the search has to be released exactly once when nothing is changed.
    EXPECT_EQ(unused->releases, 1);

    // Kept in a variable so that the original content can be compared with what the page holds
    // afterwards.
    const shared_ptr<IDOMFixedPage> source = page({run(dejaVu(), u"A", "0")});
    shared_ptr<CTestPage> used(new CRCObjectSingle<CTestPage>(source, false));
    t->transformPage(used, true, true);
    EXPECT_TRUE(used->isEdited());
    const std::vector<shared_ptr<IDOMNode>> now = kids(used->getContent());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(indicesOf(objectCast<IDOMGlyphs>(now[0])), std::to_string(kDejaVuGlyphs));
    // The source content itself is untouched.
    EXPECT_EQ(indicesOf(objectCast<IDOMGlyphs>(kids(source)[0])), "0");
}

// An annotation's appearances are collected and rewritten as a page's
// content is, runs drawn through a form instance too.
TEST(NotdefProcessor, AnnotationAppearances) {
    shared_ptr<INotdefProcessorTransform> t = INotdefProcessorTransform::create(root(), nullptr);
    // Drawn through an instance inside the normal appearance, so the use of glyph 0 is found only
    // if the search enters nested forms.
    const shared_ptr<IDOMForm> inner = form({run(dejaVu(), u"B", "0")});
    const shared_ptr<IDOMForm> normal = form({run(dejaVu(), u"A", "0")});
    normal->appendChild(IDOMFormInstance::create(f(), inner, {}));
    const shared_ptr<IDOMForm> rollover = form({run(dejaVu(), u"A", "")});
    shared_ptr<IAnnotation> a = squareAnnotation(60);
    a->setAppearance(IAnnotationAppearance::create(root(), normal, IAnnotationAppearance::eAppearanceNormal, ""));
    a->setAppearance(IAnnotationAppearance::create(root(), rollover, IAnnotationAppearance::eAppearanceRollover, ""));
    // The page itself is empty, so the runs come from the annotation's appearances alone.
    shared_ptr<CTestPage> pg(new CRCObjectSingle<CTestPage>(page(), false));
    pg->annotations.push_back(a);
    t->transformPage(pg, true, true);

    const shared_ptr<IDOMForm> now = a->getAppearance(IAnnotationAppearance::eAppearanceNormal, "")->getContent();
    // The appearance must have new content, since the form passed in is to stay as it was.
    ASSERT_NE(now.get(), normal.get());
    const std::vector<shared_ptr<IDOMNode>> parts = kids(now);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(indicesOf(objectCast<IDOMGlyphs>(parts[0])), std::to_string(kDejaVuGlyphs));
    const auto instance = objectCast<IDOMFormInstance>(parts[1]);
    ASSERT_TRUE(instance);
    // The nested form is copied too. Changing it in place would alter the form that the original
    // appearance still draws.
    ASSERT_NE(instance->getForm().get(), inner.get());
    EXPECT_EQ(indicesOf(objectCast<IDOMGlyphs>(kids(instance->getForm())[0])), std::to_string(kDejaVuGlyphs));
    // A run of the font that does not reach glyph 0 still moves to the copy.
    const shared_ptr<IDOMForm> other = a->getAppearance(IAnnotationAppearance::eAppearanceRollover, "")->getContent();
    EXPECT_NE(other.get(), rollover.get());
    // The move to the copy holds across appearances: glyph 0 is reached in the normal one, and the
    // rollover's run follows because it uses the same font.
    EXPECT_NE(objectCast<IDOMGlyphs>(kids(other)[0])->getFont().get(), dejaVu().get());
    // The forms given are untouched.
    EXPECT_EQ(indicesOf(objectCast<IDOMGlyphs>(kids(normal)[0])), "0");
    EXPECT_EQ(indicesOf(objectCast<IDOMGlyphs>(kids(inner)[0])), "0");
}

}  // namespace
}  // namespace TulnOrvo::test
