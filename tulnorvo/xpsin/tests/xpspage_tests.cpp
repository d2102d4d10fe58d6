// FixedPage markup into DOM nodes: one small page per rule with the DOM
// values it must give, and the refusals with their code, part and element.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domimage.h"
#include "kplerror.h"
#include "kplstream.h"
#include "roottest.h"
#include "xpspackage.h"
#include "xpspage.h"

namespace TulnOrvo::test {

namespace {

// The page's part name is also the base for relative references in the markup:
// "../Resources/photo.jpg" means /Documents/1/Resources/photo.jpg, and "none.jpg" means
// /Documents/1/Pages/none.jpg. The refusal tests expect it as the error's first parameter when the
// page itself, not a resource part, is at fault.
const char* const kPart = "/Documents/1/Pages/1.fpage";

// The resource parts a page's markup may refer to, from memory.
class MemoryParts : public KPL::IXPSPartSource {
public:
    // The factory is held as a plain pointer and used at every successful lookup to make a stream,
    // so it has to outlive this object.
    explicit MemoryParts(KPL::IKPLClassFactory* factory) : m_factory(factory) {}
    // Adding a name that is already stored replaces its bytes and type.
    // RemoteDictionariesAreReadOnce depends on that when it swaps a dictionary's bytes between two
    // pages and when its refusal rows reuse one part name.
    void add(const std::string& name, std::string bytes, std::string type) {
        // Storing and finding both go through partKey, so two spellings that fold to the same key
        // are one part. Changing one side without the other would make parts vanish.
        m_parts[KPL::CXPSPackage::partKey(name)] = {std::move(bytes), std::move(type)};
    }
    // A stored part comes back whole, as a vector of one. An empty vector stands for "no such
    // part" and leaves type as the caller had it; the rows about missing fonts, images, profiles
    // and dictionaries start from this answer.
    std::vector<KPL::shared_ptr<KPL::IXPSPart>> findResourcePart(std::string_view name, std::string& type) override {
        auto found = m_parts.find(KPL::CXPSPackage::partKey(name));
        if (found == m_parts.end()) return {};
        type = found->second.second;
        // This is a reference into the map, so the bytes are not copied at this point. The length
        // is narrowed to int32_t for the stream, which limits a test part to less than 2 GiB.
        const std::string& bytes = found->second.first;
        // The part carries the name as it was asked for, not the folded map key.
        return {KPL::makeObject<KPL::CXPSPart>(std::string(name), KPL::IInputStream::createFromMemory(
                                                                       m_factory, bytes.data(), int32_t(bytes.size()),
                                                                       true, false))};
    }

private:
    KPL::IKPLClassFactory* m_factory;
    // Folded part name to a pair: first the bytes, second the content type. The type is what the
    // test declares, not something derived from the bytes, so a part can be given a type that
    // contradicts its content.
    std::map<std::string, std::pair<std::string, std::string>> m_parts;
};

// A font file of the Debian packages scripts/install-deps.sh installs.
std::string fontFile(const char* path, const char* package) {
    // A file that cannot be opened leaves this string empty, and the expectation at the end turns
    // that into a failure naming the path and the package. It has to be an EXPECT, since an ASSERT
    // cannot be used in a function that returns a value; the caller therefore goes on with empty
    // bytes.
    std::string out;
    if (FILE* f = std::fopen(path, "rb")) {
        char block[65536];
        // Receives the bytes actually read, so a short last block is appended at its true length.
        // Zero ends the loop.
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
        std::fclose(f);
    }
    EXPECT_FALSE(out.empty()) << path << ": " << package << " comes with scripts/install-deps.sh";
    return out;
}

// A baseline JPEG file of width x height RGB samples, each (x * 8, y * 8, 128).
std::string jpegFile(int width, int height) {
    // The steps below keep libjpeg's call order: error manager, create, destination, image fields,
    // defaults, start, scanlines, finish, destroy. Moving one step before another that it depends
    // on makes the library stop with an error or write a wrong file.
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    // The error manager is attached before jpeg_create_compress because creating the object can
    // already report errors through it.
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    // With a null pointer and size 0, jpeg_mem_dest allocates the buffer itself and may replace it
    // by a larger one while writing. Both variables hold their final values only after
    // jpeg_finish_compress.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    // jpeg_set_defaults reads the input colour space to choose the file's own colour space, so
    // this has to be set before that call.
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // TRUE writes the quantization and Huffman tables into the stream, so the file can be decoded
    // without tables from elsewhere.
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(size_t(width) * 3);
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own. For a
    // height of 8 it runs eight times, with rows 0 to 7.
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < width; ++x) {
            // The cast keeps the low eight bits. At the widths used here, 16, the last column
            // gives 15 * 8 = 120; from column 32 on the value would start again at 0.
            row[size_t(x) * 3] = (unsigned char)(x * 8);
            // Green follows the row about to be written: 0 in the first and 56 in the last of
            // eight rows. It is read before the write call below moves next_scanline on.
            row[size_t(x) * 3 + 1] = (unsigned char)(c.next_scanline * 8);
            row[size_t(x) * 3 + 2] = 128;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    // Finishing flushes what the encoder still holds, writes the end marker and sets out and size.
    // Copying the bytes earlier would give a file cut short.
    jpeg_finish_compress(&c);
    // The copy has to be made before free below, because the buffer came from the library's
    // allocation and belongs to this function once compression is finished.
    std::string bytes(reinterpret_cast<char*>(out), size);
    jpeg_destroy_compress(&c);
    free(out);
    return bytes;
}

// Serves twice: as the right type of the plain fonts, and as the deliberately wrong type of an
// image part and a profile part, where the refusal must come from the declared type.
const char* const kOpenType = "application/vnd.ms-opentype";
// The declared type tells the reader whether a font's header has to be restored. The same bytes
// are stored once under this type, where they must load, and once under kOpenType, where they must
// be refused.
const char* const kObfuscated = "application/vnd.ms-package.obfuscated-opentype";
// The GUID in the file name is the key for the font's header, so name and bytes belong together.
// addFonts uses this constant both to alter the header and to name the part; the glyph row that
// refers to the font spells the same file name out.
const char* const kGuidFont = "/Documents/1/Resources/0F3E5CA8-8215-11DC-8314-0800200C9A66.odttf";

// Each test runs on a fresh fixture, so it starts without parts and without shared resources.
// Within one test m_shared is carried from one read to the next, which is what makes it possible
// to check that two pages hold the same font, image, profile or dictionary.
class XPSPageTest : public RootTest {
protected:
    // The page's top-level nodes; pieces split the markup at the given offsets.
    // The body may use the prefix x for resource keys.
    KPL::CXPSPackage::PageInfo read(const std::string& body, bool openXps = false, std::vector<size_t> cuts = {}) {
        // The flavour sets the default namespace and the base of the x prefix, and the same flag
        // is handed to the reader below, so markup and reader agree. Most tables of accepted
        // markup can therefore run unchanged in both flavours.
        const std::string ns = openXps ? "http://schemas.openxps.org/oxps/v1.0" : "http://schemas.microsoft.com/xps/2005/06";
        // The finished markup is stored in a member, so it stays in place after read returns and a
        // test can search it for offsets. The cuts count from the start of this whole string, not
        // from the start of body.
        m_markup = "<FixedPage xmlns=\"" + ns + "\" xmlns:x=\"" + ns + "/resourcedictionary-key\" Width=\"96\" Height=\"96\">" +
                   body + "</FixedPage>";
        std::vector<KPL::shared_ptr<KPL::IXPSPart>> parts;
        size_t start = 0;
        // With the end appended, each entry of cuts is the end offset of a piece. Cuts {c, c + 3}
        // give [0, c), [c, c + 3) and [c + 3, size); no cuts give one piece, the page. Cuts must
        // ascend and lie within the markup, or a piece's length would be negative.
        cuts.push_back(m_markup.size());
        for (size_t i = 0; i < cuts.size(); ++i) {
            // Pieces are named by the package format's rule for interleaved parts. Three pieces
            // become 1.fpage/[0].piece, 1.fpage/[1].piece and 1.fpage/[2].last.piece, while a page
            // without cuts uses the plain part name.
            const std::string entry = cuts.size() == 1 ? std::string(kPart)
                                                       : std::string(kPart) + "/[" + std::to_string(i) + "]" +
                                                             (i + 1 == cuts.size() ? ".last.piece" : ".piece");
            auto stream = KPL::IInputStream::createFromMemory(f(), m_markup.data() + start, int32_t(cuts[i] - start),
                                                              true, false);
            parts.push_back(KPL::makeObject<KPL::CXPSPart>(entry, stream));
            start = cuts[i];
        }
        // The logical name kPart is passed beside the entries, so a page in pieces still has one
        // name for errors and for relative references. m_parts answers the lookups of resource
        // parts, and m_shared collects what was built from them.
        return KPL::CXPSPackage::readFixedPageParts(f(), openXps, parts, kPart, &m_parts, &m_shared);
    }
    // The fonts the glyph tests use: DejaVu Sans plain and obfuscated, the
    // WenQuanYi collection, and parts that do not serve as fonts.
    void addFonts() {
        // The font file is read once and stored under several names and types below, so a
        // difference between those parts comes from the header, the name or the declared type and
        // not from the font.
        const std::string dejaVu = fontFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "fonts-dejavu-core");
        m_parts.add("/Documents/1/Resources/DejaVuSans.ttf", dejaVu, kOpenType);
        // The change is made on a copy, because the plain bytes are needed again further down for
        // the part with an image's type.
        std::string obfuscated = dejaVu;
        // The header change covers the first 32 bytes, so a shorter string must not be passed on.
        // This also lets an empty string through, which is what fontFile returns when the package
        // is not installed.
        if (obfuscated.size() >= 32) {
            KPL::deobfuscateFontHeader(reinterpret_cast<uint8_t*>(obfuscated.data()), KPL::sysStr(kGuidFont));
        }
        m_parts.add(kGuidFont, obfuscated, kObfuscated);
        // Under the plain type nothing tells the reader to restore the header, so these bytes must
        // be refused as a font.
        m_parts.add("/Fonts/obfuscated-as-plain.ttf", obfuscated, kOpenType);
        // The collection is used in both directions: fragment #1 has to select its second face,
        // and #7 has to be refused as a face it does not have.
        m_parts.add("/Fonts/wqy.ttc", fontFile("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "fonts-wqy-microhei"),
                    kOpenType);
        // At 4096 bytes this is long enough for a font header, so the refusal has to come from the
        // content. The next part is the opposite case: four plausible first bytes and then
        // nothing.
        m_parts.add("/Fonts/garbage.ttf", std::string(4096, 'x'), kOpenType);
        // The length is given explicitly because the literal starts with a zero byte; built from
        // the bare literal, the string would be empty and the row would test something else.
        m_parts.add("/Fonts/short.ttf", std::string("\x00\x01\x00\x00", 4), kOpenType);
        // The bytes are a font that loads under its right type, so only the declared type can be
        // the cause of the refusal.
        m_parts.add("/Fonts/image.ttf", dejaVu, "image/png");
    }
    void addImages() {
        m_parts.add("/Documents/1/Resources/photo.jpg", jpegFile(16, 8), "image/jpeg");
        // The bytes are a JPEG file while the name and the type say PNG. The part has to be
        // refused because its content does not match the declared type.
        m_parts.add("/Images/photo-as-png.png", jpegFile(16, 8), "image/png");
        // Twenty bytes are the start marker (2) and the JFIF segment (2 for its marker, 16 for its
        // body). The part is still recognisable as JPEG but has no frame and no samples, so it has
        // to fail on decoding.
        m_parts.add("/Images/truncated.jpg", jpegFile(16, 8).substr(0, 20), "image/jpeg");
        // Name and bytes are right and only the content type is wrong, which singles out the check
        // of the type.
        m_parts.add("/Images/font.jpg", jpegFile(16, 8), kOpenType);
    }
    void addProfiles() {
        std::string cmyk;
        // ORVO_SOURCE_DIR has to be a string literal supplied by the build, since it is joined
        // with the path by literal concatenation. The profile comes from the source tree, not from
        // an installed package.
        if (FILE* file = std::fopen(ORVO_SOURCE_DIR "/common/libcmm/profiles/builtin-cmyk.icc", "rb")) {
            char block[65536];
            size_t n;
            while ((n = std::fread(block, 1, sizeof block, file)) > 0) cmyk.append(block, n);
            std::fclose(file);
        }
        // A fatal assertion returns from this helper only. The test that called it goes on,
        // without the profile parts added below.
        ASSERT_FALSE(cmyk.empty());
        m_parts.add("/Documents/1/Resources/cmyk.icc", cmyk, "application/vnd.ms-color.iccprofile");
        // The same profile bytes as in the part above, under a font's type: the ContextColor row
        // that uses it must be refused for the type.
        m_parts.add("/Profiles/typed-as-font.icc", cmyk, kOpenType);
        // The count is passed explicitly, as a literal of zeros would end at its first byte. At
        // 512 bytes the part is longer than the 128-byte ICC header, so its length alone does not
        // rule it out, but it holds none of a profile's signatures.
        m_parts.add("/Profiles/zeros.icc", std::string(512, '\0'), "application/vnd.ms-color.iccprofile");
    }
    std::string m_markup;
    // The base class is constructed before the members, so f() can be called in this initializer.
    MemoryParts m_parts{f()};
    // Holds the objects built from resource parts, in maps by part name such as
    // "documents/1/resources/photo.jpg": lower case, without the leading slash. Assigning a new
    // value makes the next read build everything again, which the tests of remote dictionaries use
    // between passes.
    KPL::XPSSharedResources m_shared;
};

// The result is null for a node of another kind, so a check such as EXPECT_TRUE(pathOf(node))
// tests the kind of the node as well.
KPL::shared_ptr<KPL::IDOMPathNode> pathOf(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    return KPL::objectCast<KPL::IDOMPathNode>(node);
}

KPL::shared_ptr<KPL::IDOMGlyphs> glyphsOf(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    return KPL::objectCast<KPL::IDOMGlyphs>(node);
}

std::string utf8(const KPL::KPLString& s) { return std::string(KPL::toUTF8SysString(s).c_str()); }

// The brush's colour as space type and alpha, components.
struct ColorSeen {
    // Holds a getColorSpaceType value, or -1 when the brush was no solid colour.
    int32_t space;
    float alpha, c0, c1, c2;
};
ColorSeen colorOf(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    auto solid = KPL::objectCast<KPL::IDOMSolidColorBrush>(brush);
    // With -1 as its space, a brush of another kind makes expectColor fail on the comparison
    // instead of using a null pointer here.
    if (!solid) return {-1, 0, 0, 0, 0};
    // Three components are read below, so this helper suits the sRGB and scRGB colours of the
    // tables. The test of ContextColor reads its four-component colours itself.
    KPL::shared_ptr<KPL::IDOMColor> c = solid->getColor();
    return {c->getColorSpace()->getColorSpaceType(), c->getAlpha(), c->getComponent(0), c->getComponent(1),
            c->getComponent(2)};
}

// The components are compared with a small tolerance because they come from float divisions such
// as 128 / 255. The checks are non-fatal, so one wrong colour reports every value that differs;
// the caller's trace says which row it was.
void expectColor(const KPL::shared_ptr<KPL::IDOMBrush>& brush, ColorSeen want) {
    const ColorSeen got = colorOf(brush);
    EXPECT_EQ(got.space, want.space);
    EXPECT_NEAR(got.alpha, want.alpha, 1e-6);
    EXPECT_NEAR(got.c0, want.c0, 1e-6);
    EXPECT_NEAR(got.c1, want.c1, 1e-6);
    EXPECT_NEAR(got.c2, want.c2, 1e-6);
}

using Check = std::function<void(const KPL::CXPSPackage::PageInfo&)>;

}  // namespace

// Each row holds a body for read and a check on the nodes it gives. A fatal assertion inside a
// check leaves that lambda only, so the remaining rows still run.
TEST_F(XPSPageTest, MarkupRulesGiveTheirDOMValues) {
    using KPL::CTransformMatrix;
    struct Row {
        const char* name;
        std::string body;
        Check check;
    };
    // The checks capture these by reference, which holds because the rows are run before this
    // function returns.
    const int sRGB = KPL::eDOMColorSpacesRGB, scRGB = KPL::eDOMColorSpacescRGB;
    const std::vector<Row> rows = {
        {"fill colour #RRGGBB, even-odd geometry by default", R"(<Path Data="M 0,0 L 10,0 10,10 Z" Fill="#FF8000"/>)",
         [&](const auto& page) {
             // Using at() instead of [] means that a page without content throws, which the
             // framework reports as a failure, rather than reading past the end.
             auto p = pathOf(page.content.at(0));
             ASSERT_TRUE(p);
             // FF gives 1, 80 gives 128 / 255 and 00 gives 0. Six digits carry no alpha, so it is
             // expected to be 1.
             expectColor(p->getFill(), {sRGB, 1, 1, 128 / 255.f, 0});
             EXPECT_FALSE(p->getStroke());
             EXPECT_EQ(p->getGeometry()->getFillRule(), KPL::eDOMFillEvenOdd);
             EXPECT_EQ(p->getOpacity(), 1.0f);
         }},
        {"F1 gives the non-zero rule", R"(<Path Data="F1 M 0,0 L 10,0 10,10 Z" Fill="#000000"/>)",
         [&](const auto& page) { EXPECT_EQ(pathOf(page.content.at(0))->getGeometry()->getFillRule(), KPL::eDOMFillNonZero); }},
        {"alpha of #AARRGGBB", R"(<Path Data="M 0,0 L 1,1" Stroke="#80102030"/>)",
         [&](const auto& page) {
             // With eight digits the first pair is the alpha: 80, 10, 20 and 30 are 128, 16, 32
             // and 48, each divided by 255.
             expectColor(pathOf(page.content.at(0))->getStroke(), {sRGB, 128 / 255.f, 16 / 255.f, 32 / 255.f, 48 / 255.f});
         }},
        {"scRGB with and without alpha", R"(<Path Data="M 0,0 L 1,1" Fill="sc#0.5,0.25,0.75" Stroke="sc# 0.5, 1,0,0.25"/>)",
         [&](const auto& page) {
             // Three numbers after sc# are the components, with alpha 1. With four, as in the
             // stroke, the first is the alpha: "0.5, 1,0,0.25" is alpha 0.5 and components 1, 0
             // and 0.25. The row also allows spaces after sc# and after a comma.
             expectColor(pathOf(page.content.at(0))->getFill(), {scRGB, 1, 0.5f, 0.25f, 0.75f});
             // A path with both a fill and a stroke becomes two nodes, the filled one first. That
             // is why the stroke is looked for in the second node.
             expectColor(pathOf(page.content.at(1))->getStroke(), {scRGB, 0.5f, 1, 0, 0.25f});
         }},
        {"stroke record", R"(<Path Data="M 0,0 L 10,10" Stroke="#000000" StrokeThickness="2.5" StrokeMiterLimit="4"
             StrokeLineJoin="Bevel" StrokeStartLineCap="Round" StrokeEndLineCap="Square" StrokeDashCap="Triangle"
             StrokeDashArray="1 2,3 4" StrokeDashOffset="0.5"/>)",
         [&](const auto& page) {
             auto p = pathOf(page.content.at(0));
             EXPECT_EQ(p->getStrokeThickness(), 2.5);
             EXPECT_EQ(p->getStrokeMiterLimit(), 4);
             EXPECT_EQ(p->getStrokeLineJoin(), KPL::eDOMLineJoinBevel);
             EXPECT_EQ(p->getStrokeStartLineCap(), KPL::eDOMLineCapRound);
             EXPECT_EQ(p->getStrokeEndLineCap(), KPL::eDOMLineCapSquare);
             EXPECT_EQ(p->getStrokeDashCap(), KPL::eDOMLineCapTriangle);
             EXPECT_EQ(p->getStrokeDashOffset(), 0.5);
             // In "1 2,3 4" spaces and commas both separate numbers, so four entries are expected.
             // The first and the last are enough to show that the order is kept.
             const KPL::DOMDashArray& d = p->getStrokeDashArray();
             ASSERT_EQ(d.size(), 4u);
             EXPECT_EQ(d[0], 1);
             EXPECT_EQ(d[3], 4);
         }},
        {"stroke defaults and a miter limit below 1", R"(<Path Data="M 0,0 L 1,1" Stroke="#000000" StrokeMiterLimit="0.5"/>)",
         [&](const auto& page) {
             auto p = pathOf(page.content.at(0));
             EXPECT_EQ(p->getStrokeThickness(), 1);
             // A limit of 0.5 is raised to 1 instead of failing the page, unlike a negative
             // thickness, which HostileMarkupFailsThePageNamingPartAndElement expects to be
             // refused.
             EXPECT_EQ(p->getStrokeMiterLimit(), 1);
             EXPECT_EQ(p->getStrokeLineJoin(), KPL::eDOMLineJoinMiter);
             EXPECT_EQ(p->getStrokeStartLineCap(), KPL::eDOMLineCapFlat);
             EXPECT_TRUE(p->getStrokeDashArray().empty());
         }},
        {"render transform, clip, opacity clamped, edge mode",
         R"(<Path Data="M 0,0 L 1,1" Fill="#000000" RenderTransform="2,0,0,3,10,-5" Clip="M 0,0 L 5,0 5,5 Z"
             Opacity="1.5" RenderOptions.EdgeMode="Aliased"/>)",
         [&](const auto& page) {
             auto p = pathOf(page.content.at(0));
             // The six numbers are the matrix entries row by row: scale x by 2 and y by 3, then
             // move by 10 and -5. Distinct values make a swapped pair show up.
             EXPECT_EQ(p->getTransform(), CTransformMatrix<double>(2, 0, 0, 3, 10, -5));
             ASSERT_TRUE(p->getClip());
             // A finite opacity above 1 is brought down to 1. That differs from an opacity of
             // "inf" and from an scRGB alpha of 2, which are both refused in the tests of bad
             // markup.
             EXPECT_EQ(p->getOpacity(), 1.0f);
             EXPECT_EQ(p->getEdgeMode(), 1);
         }},
        {"property elements: brushes with their opacity and a matrix transform",
         R"(<Path Data="M 0,0 L 1,1"><Path.RenderTransform><MatrixTransform Matrix="1 0 0 1 4 5"/></Path.RenderTransform>
             <Path.Fill><SolidColorBrush Color="#00FF00" Opacity="0.25"/></Path.Fill>
             <Path.Stroke><SolidColorBrush Color="#0000FF"/></Path.Stroke></Path>)",
         [&](const auto& page) {
             // Filled and stroked: a filled node, then a stroked one with the same transform.
             ASSERT_EQ(page.content.size(), 2u);
             auto p = pathOf(page.content[0]);
             EXPECT_EQ(p->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 4, 5));
             expectColor(p->getFill(), {sRGB, 1, 0, 1, 0});
             // The brush's opacity stays a field of the brush. The line above expects the colour's
             // alpha still to be 1, so the 0.25 must not be multiplied into it, or it would be
             // applied twice.
             EXPECT_EQ(p->getFill()->getOpacity(), 0.25f);
             EXPECT_FALSE(p->getStroke());
             auto s = pathOf(page.content[1]);
             EXPECT_FALSE(s->getFill());
             expectColor(s->getStroke(), {sRGB, 1, 0, 0, 1});
             EXPECT_EQ(s->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 4, 5));
             // Comparing the pointers checks identity: the stroked node shares the geometry object
             // of the filled one and does not hold a copy.
             EXPECT_EQ(s->getGeometry(), p->getGeometry());
         }},
        {"filled and stroked with an opacity: both in a canvas of that opacity, dashes kept",
         R"(<Path Data="M 0,0 L 1,1" Fill="#000000" Stroke="#FF0000" StrokeThickness="3" StrokeDashArray="1 1"
             Opacity="0.5" Clip="M 0,0 L 1,0 1,1 Z"/>)",
         [&](const auto& page) {
             // Painted one after the other at 0.5, the fill would show through the half of the
             // stroke that lies over it. A canvas carries the opacity for both instead, so it is
             // applied once to the finished pair, and the two paths inside keep opacity 1.
             ASSERT_EQ(page.content.size(), 1u);
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content[0]);
             ASSERT_TRUE(canvas);
             EXPECT_EQ(canvas->getOpacity(), 0.5f);
             auto p = pathOf(canvas->getFirstChild());
             ASSERT_TRUE(p);
             auto s = pathOf(p->getNextSibling());
             ASSERT_TRUE(s);
             EXPECT_EQ(p->getOpacity(), 1.0f);
             EXPECT_EQ(s->getOpacity(), 1.0f);
             EXPECT_TRUE(p->getFill() && !p->getStroke());
             EXPECT_TRUE(s->getStroke() && !s->getFill());
             EXPECT_EQ(s->getStrokeThickness(), 3);
             EXPECT_EQ(s->getStrokeDashArray().size(), 2u);
             // The clip goes to both paths, in contrast to the opacity, which moves to the canvas
             // around them.
             EXPECT_TRUE(p->getClip() && s->getClip());
         }},
        {"element geometry: figures, each segment kind, fill rule, transform",
         R"(<Path Fill="#000000"><Path.Data><PathGeometry FillRule="NonZero"><PathGeometry.Transform>
             <MatrixTransform Matrix="1,0,0,1,7,8"/></PathGeometry.Transform>
             <PathFigure StartPoint="1,2" IsClosed="true" IsFilled="false"><PolyLineSegment Points="3,4 5,6"/>
               <PolyBezierSegment Points="1,1 2,2 3,3" IsStroked="false"/><PolyQuadraticBezierSegment Points="4,4 5,5"/>
               <ArcSegment Point="9,9" Size="4,3" RotationAngle="30" IsLargeArc="true" SweepDirection="Counterclockwise"/>
             </PathFigure><PathFigure StartPoint="0,0"><PolyLineSegment Points="1,0"/></PathFigure>
           </PathGeometry></Path.Data></Path>)",
         [&](const auto& page) {
             auto g = pathOf(page.content.at(0))->getGeometry();
             ASSERT_TRUE(g);
             EXPECT_EQ(g->getFillRule(), KPL::eDOMFillNonZero);
             EXPECT_EQ(g->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 7, 8));
             const KPL::DOMFigureVector figures = g->getFigures();
             ASSERT_EQ(figures.size(), 2u);
             // The start point belongs to the figure and is not repeated among the points of its
             // first segment, which is why the poly-line below has two points and not three.
             EXPECT_EQ(figures[0]->getStartPoint(), KPL::PointTmpl<double>(1, 2));
             EXPECT_TRUE(figures[0]->isClosed());
             EXPECT_FALSE(figures[0]->isFilled());
             // The second figure has no IsFilled attribute, so this checks the default, while the
             // first one sets it to false.
             EXPECT_TRUE(figures[1]->isFilled());
             const KPL::DOMSegmentVector& segments = figures[0]->getSegments();
             // The segments have to stay in document order: line, cubic, quadratic, arc. The casts
             // below would give null if two of them changed places.
             ASSERT_EQ(segments.size(), 4u);
             auto line = KPL::objectCast<KPL::IDOMPolyLineSegment>(segments[0]);
             ASSERT_TRUE(line);
             EXPECT_EQ(line->getPoints().size(), 2u);
             auto cubic = KPL::objectCast<KPL::IDOMPolyBezierSegment>(segments[1]);
             ASSERT_TRUE(cubic);
             EXPECT_FALSE(cubic->isStroked());
             EXPECT_TRUE(KPL::objectCast<KPL::IDOMPolyQuadraticBezierSegment>(segments[2]));
             auto arc = KPL::objectCast<KPL::IDOMArcSegment>(segments[3]);
             ASSERT_TRUE(arc);
             EXPECT_EQ(arc->getPoint(), KPL::PointTmpl<double>(9, 9));
             // Size="4,3" is given as the x radius and then the y radius; the two differ so that
             // an exchange would be noticed.
             EXPECT_EQ(arc->getXRadius(), 4);
             EXPECT_EQ(arc->getYRadius(), 3);
             EXPECT_EQ(arc->getRotationAngle(), 30);
             EXPECT_TRUE(arc->isLargeArc());
             EXPECT_EQ(arc->getSweepDirection(), KPL::eDOMSweepCounterclockwise);
         }},
        {"element geometry by Figures, even-odd by default, as path and canvas clips",
         R"(<Canvas><Canvas.Clip><PathGeometry Figures="M 0,0 L 5,0 5,5 Z"/></Canvas.Clip>
             <Path Data="M 0,0 L 1,1" Fill="#000000"><Path.Clip><PathGeometry Figures="F1 M 0,0 L 2,0 2,2 Z"/></Path.Clip></Path>
           </Canvas>)",
         [&](const auto& page) {
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content.at(0));
             ASSERT_TRUE(canvas && canvas->getClip());
             // The canvas clip has no F prefix in its Figures and so gets the even-odd rule, as
             // path data written in the Data attribute does.
             EXPECT_EQ(canvas->getClip()->getFillRule(), KPL::eDOMFillEvenOdd);
             auto p = pathOf(canvas->getFirstChild());
             ASSERT_TRUE(p && p->getClip());
             EXPECT_EQ(p->getClip()->getFigures().size(), 1u);
         }},
        {"resources: innermost key first, shared objects, page and canvas dictionaries",
         R"(<FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key="ink" Color="#FF0000"/>
              <PathGeometry x:Key="box" Figures="M 0,0 L 4,0 4,4 Z"/></ResourceDictionary></FixedPage.Resources>
            <Path Data="{StaticResource box}" Fill="{StaticResource ink}"/>
            <Canvas><Canvas.Resources><ResourceDictionary><SolidColorBrush x:Key="ink" Color="#0000FF"/>
              </ResourceDictionary></Canvas.Resources>
              <Path Data="{StaticResource box}" Fill="{StaticResource ink}" Clip=" {StaticResource  box} "/></Canvas>
            <Path Data="M 0,0 L 1,1" Fill="{StaticResource ink}"/>)",
         [&](const auto& page) {
             // The three nodes are path, canvas and path. The resources element of the page gives
             // no node, although it comes first in the markup.
             ASSERT_EQ(page.content.size(), 3u);
             auto first = pathOf(page.content[0]);
             expectColor(first->getFill(), {sRGB, 1, 1, 0, 0});
             auto inner = pathOf(page.content[1]->getFirstChild());
             ASSERT_TRUE(inner);
             // The same key "ink" is red on the page and blue in the canvas. Inside the canvas the
             // nearer dictionary has to win, while "box", which the canvas does not define, is
             // still found in the page's dictionary.
             expectColor(inner->getFill(), {sRGB, 1, 0, 0, 1});
             // A reference gives the stored object itself, so both paths hold one geometry. The
             // next check asks the same of a clip, whose reference is written with extra spaces
             // around and inside the braces.
             EXPECT_EQ(inner->getGeometry(), first->getGeometry());
             EXPECT_EQ(inner->getClip(), first->getGeometry());
             // Past the canvas its dictionary is gone.
             EXPECT_EQ(pathOf(page.content[2])->getFill(), first->getFill());
         }},
        {"opacity masks as attributes and property elements",
         R"(<Canvas OpacityMask="#80000000"><Path Data="M 0,0 L 1,1" Fill="#000000"><Path.OpacityMask>
             <SolidColorBrush Color="#40FFFFFF"/></Path.OpacityMask></Path></Canvas>
            <Canvas><Canvas.OpacityMask><SolidColorBrush Color="#20000000"/></Canvas.OpacityMask></Canvas>
            <Path Data="M 0,0 L 1,1" Fill="#000000" OpacityMask="#10000000"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 3u);
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content[0]);
             // On a canvas the mask is found as its soft mask and on a path as its opacity mask,
             // though the markup uses the same attribute name. The alphas 80, 40, 20 and 10
             // differ, so that each mask can be told from the others.
             expectColor(canvas->getSoftMask(), {sRGB, 128 / 255.f, 0, 0, 0});
             expectColor(pathOf(canvas->getFirstChild())->getOpacityMask(), {sRGB, 64 / 255.f, 1, 1, 1});
             expectColor(KPL::objectCast<KPL::IDOMCanvas>(page.content[1])->getSoftMask(), {sRGB, 32 / 255.f, 0, 0, 0});
             expectColor(pathOf(page.content[2])->getOpacityMask(), {sRGB, 16 / 255.f, 0, 0, 0});
         }},
        {"alternatives: no Choice is taken, the Fallback's content stands in the AlternateContent's place",
         R"(<Canvas xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:v="urn:example:later">
            <mc:AlternateContent><mc:Choice Requires="v"><v:Shape/><Path Data="M 0,0 L 1,1" Fill="#FF0000"/></mc:Choice>
            <mc:Fallback><Path Data="M 0,0 L 1,1" Fill="#0000FF"/><Path Data="M 0,0 L 2,2" Fill="#00FF00"/></mc:Fallback>
            </mc:AlternateContent></Canvas>)",
         [&](const auto& page) {
             // The skipped Choice holds an element of a namespace the reader does not know.
             // Outside an alternative such an element fails the page with 1018, so the content of
             // a Choice that is not taken must not be checked as page markup.
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content.at(0));
             ASSERT_TRUE(canvas);
             auto first = pathOf(canvas->getFirstChild());
             ASSERT_TRUE(first);
             expectColor(first->getFill(), {sRGB, 1, 0, 0, 1});
             auto second = pathOf(first->getNextSibling());
             ASSERT_TRUE(second);
             expectColor(second->getFill(), {sRGB, 1, 0, 1, 0});
             // The two fallback paths are direct children of the canvas, and nothing else is:
             // neither the red path of the Choice nor a node for the alternatives themselves.
             EXPECT_FALSE(second->getNextSibling());
         }},
        {"alternatives: the first Choice whose required namespaces are the flavour's is taken, the rest skipped",
         R"(<Canvas xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:v="urn:example:later"
                    xmlns:xps="http://schemas.microsoft.com/xps/2005/06" xmlns:oxps="http://schemas.openxps.org/oxps/v1.0">
            <mc:AlternateContent><mc:Choice Requires="v"><v:Shape/></mc:Choice>
              <mc:Choice Requires="xps oxps"><Path Data="M 0,0 L 1,1" Fill="#FF0000"/></mc:Choice>
              <mc:Choice Requires="xps"><Path Data="M 0,0 L 1,1" Fill="#FF0000"/></mc:Choice>
              <mc:Choice Requires="oxps"><Path Data="M 0,0 L 1,1" Fill="#FF0000"/></mc:Choice>
              <mc:Fallback><Path Data="M 0,0 L 1,1" Fill="#0000FF"/></mc:Fallback></mc:AlternateContent>
            <mc:AlternateContent><mc:Choice Requires="v"><v:Shape/></mc:Choice>
              <mc:Fallback><Path Data="M 0,0 L 2,2" Fill="#00FF00"/></mc:Fallback></mc:AlternateContent></Canvas>)",
         [&](const auto& page) {
             // The Choices for xps and for oxps draw the same red path, so one check serves both
             // flavours. Red followed by green and then nothing shows that each of the two blocks
             // gives the content of exactly one alternative.
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content.at(0));
             ASSERT_TRUE(canvas);
             auto first = pathOf(canvas->getFirstChild());
             ASSERT_TRUE(first);
             expectColor(first->getFill(), {sRGB, 1, 1, 0, 0});
             auto second = pathOf(first->getNextSibling());
             ASSERT_TRUE(second);
             expectColor(second->getFill(), {sRGB, 1, 0, 1, 0});
             EXPECT_FALSE(second->getNextSibling());
         }},
        {"language and automation texts of a canvas",
         R"(<Canvas xml:lang="fr-CA" AutomationProperties.Name="Logo" AutomationProperties.HelpText="The maker's mark"/>)",
         [&](const auto& page) {
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content.at(0));
             ASSERT_TRUE(canvas);
             EXPECT_EQ(utf8(canvas->getLanguage()), "fr-CA");
             EXPECT_EQ(utf8(canvas->getAutomationName()), "Logo");
             EXPECT_EQ(utf8(canvas->getAutomationHelpText()), "The maker's mark");
         }},
        {"canvases nest, in document order, with their own values",
         R"(<Canvas RenderTransform="1,0,0,1,5,6" Opacity="0.5" Clip="M 0,0 L 9,0 9,9 Z">
              <Path Data="M 0,0 L 1,1" Fill="#000000"/><Canvas><Canvas.RenderTransform><MatrixTransform Matrix="2,0,0,2,0,0"/>
              </Canvas.RenderTransform><Path Data="M 0,0 L 2,2" Fill="#000000"/></Canvas></Canvas>
            <Path Data="M 0,0 L 3,3" Fill="#FFFFFF"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 2u);
             auto outer = KPL::objectCast<KPL::IDOMCanvas>(page.content[0]);
             ASSERT_TRUE(outer);
             EXPECT_EQ(outer->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 5, 6));
             EXPECT_EQ(outer->getOpacity(), 0.5f);
             EXPECT_TRUE(outer->getClip());
             auto first = outer->getFirstChild();
             ASSERT_TRUE(pathOf(first));
             auto inner = KPL::objectCast<KPL::IDOMCanvas>(first->getNextSibling());
             ASSERT_TRUE(inner);
             // The inner canvas keeps its own matrix, without the outer one's move by 5 and 6
             // multiplied in.
             EXPECT_EQ(inner->getTransform(), CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
             EXPECT_TRUE(pathOf(inner->getFirstChild()));
             expectColor(pathOf(page.content[1])->getFill(), {sRGB, 1, 1, 1, 1});
         }},
    };
    for (const Row& row : rows)
        for (bool openXps : {false, true}) {
            // The trace adds the row's name and flavour to any failure reported while the row
            // runs, including those raised inside expectColor.
            SCOPED_TRACE(std::string(row.name) + (openXps ? " (OpenXPS)" : " (XPS)"));
            row.check(read(row.body, openXps));
        }
}

TEST_F(XPSPageTest, APageInPiecesIsThePageWhole) {
    const std::string body = R"(<Canvas Opacity="0.5"><Path Data="M 0,0 L 10,0 10,10 Z" Fill="#FF8000"/></Canvas>)";
    const auto whole = read(body);
    // Offsets for the cuts have to be taken from the complete page that read builds, not from
    // body. The copy is needed because every further read writes m_markup anew.
    const std::string markup = m_markup;
    // Cut inside the namespace, an attribute value and a number.
    for (const std::string& at : {std::string("schemas"), std::string("0.5"), std::string("10,0")}) {
        SCOPED_TRACE(at);
        // The first match counts, and adding 2 puts the cut inside it: "schemas" is split after
        // "sc", the opacity after "0." and the coordinate "10,0" after "10".
        const size_t cut = markup.find(at) + 2;
        // Two cuts make three pieces, and the middle one has just three characters, for instance
        // "hem" of "schemas". The reader therefore has to carry an unfinished token over more than
        // one boundary.
        const auto pieces = read(body, false, {cut, cut + 3});
        ASSERT_EQ(pieces.content.size(), 1u);
        auto canvas = KPL::objectCast<KPL::IDOMCanvas>(pieces.content[0]);
        ASSERT_TRUE(canvas);
        EXPECT_EQ(canvas->getOpacity(), 0.5f);
        EXPECT_TRUE(pathOf(canvas->getFirstChild()));
    }
}

TEST_F(XPSPageTest, HostileMarkupFailsThePageNamingPartAndElement) {
    struct Row {
        const char* name;
        std::string body;
        // The code decides what the error's parameters mean. With 1003 they are the part and the
        // element at fault; with the child rules, 1022 and 1026 here, the first one is the parent
        // element.
        int code;
        const char* element;  // null: only the part is checked
        const char* parent = nullptr;  // the validators' first parameter
    };
    std::string deep, deepEnd;
    // This is one level more than the thousand accepted at the end of the test, so the two
    // together fix the limit from both sides.
    for (int i = 0; i < 1001; ++i) {
        deep += "<Canvas>";
        deepEnd += "</Canvas>";
    }
    std::string deepOk, deepOkEnd;
    // In the matrix and opacity rows a comma separates numbers, so "0,5" is two values where one
    // is wanted and a trailing comma announces a value that does not come. The forward-reference
    // row defines its key later and in another element's dictionary.
    const std::vector<Row> rows = {
        {"geometry that does not parse", R"(<Path Data="M 0,0 L x" Fill="#000000"/>)", 1003, "Path"},
        {"colour of five digits", R"(<Path Data="M 0,0 L 1,1" Fill="#12345"/>)", 1003, "Path"},
        {"colour with a bad digit", R"(<Path Data="M 0,0 L 1,1" Fill="#12345G"/>)", 1003, "Path"},
        {"scRGB alpha above 1", R"(<Path Data="M 0,0 L 1,1" Fill="sc#2,0,0,0"/>)", 1003, "Path"},
        {"non-finite opacity", R"(<Path Data="M 0,0 L 1,1" Opacity="inf"/>)", 1003, "Path"},
        {"NaN thickness", R"(<Path Data="M 0,0 L 1,1" StrokeThickness="nan"/>)", 1003, "Path"},
        {"negative thickness", R"(<Path Data="M 0,0 L 1,1" StrokeThickness="-1"/>)", 1003, "Path"},
        {"overflowing number", R"(<Path Data="M 0,0 L 1,1" StrokeThickness="1e999"/>)", 1003, "Path"},
        {"negative dash", R"(<Path Data="M 0,0 L 1,1" StrokeDashArray="1 -1"/>)", 1003, "Path"},
        {"matrix of five numbers", R"(<Canvas RenderTransform="1,0,0,1,0"/>)", 1003, "Canvas"},
        {"matrix with a trailing comma", R"(<Canvas RenderTransform="1,0,0,1,0,0,"/>)", 1003, "Canvas"},
        {"locale-style decimal comma", R"(<Path Data="M 0,0 L 1,1" Opacity="0,5"/>)", 1003, "Path"},
        {"unknown line join", R"(<Path Data="M 0,0 L 1,1" StrokeLineJoin="Mitre"/>)", 1003, "Path"},
        {"unknown edge mode", R"(<Canvas RenderOptions.EdgeMode="Fuzzy"/>)", 1003, "Canvas"},
        {"an undefined resource key", R"(<Path Data="{StaticResource g}" Fill="#000000"/>)", 1003, "Path"},
        {"a forward resource key: used before the canvas whose dictionary defines it",
         R"(<Path Data="M 0,0 L 1,1" Fill="{StaticResource k}"/><Canvas><Canvas.Resources><ResourceDictionary>
            <SolidColorBrush x:Key="k" Color="#000000"/></ResourceDictionary></Canvas.Resources></Canvas>)", 1003, "Path"},
        {"a key defined twice", R"(<FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key="k" Color="#000000"/>
            <SolidColorBrush x:Key="k" Color="#000000"/></ResourceDictionary></FixedPage.Resources>)", 1003,
         "SolidColorBrush"},
        {"a resource without key", R"(<FixedPage.Resources><ResourceDictionary><SolidColorBrush Color="#000000"/>
            </ResourceDictionary></FixedPage.Resources>)", 1003, "SolidColorBrush"},
        {"another markup extension", R"(<Path Data="M 0,0 L 1,1" Fill="{DynamicResource k}"/>)", 1003, "Path"},
        {"page resources after content", R"(<Path Data="M 0,0 L 1,1"/><FixedPage.Resources/>)", 1026, nullptr,
         "FixedPage"},
        {"a remote dictionary inside a path", R"(<Path><Path.Fill><ResourceDictionary Source="/r.dict"/></Path.Fill></Path>)",
         1022, "ResourceDictionary", "Path.Fill"},
        {"brush outside a property element", R"(<SolidColorBrush Color="#000000"/>)", 1022, "SolidColorBrush",
         "FixedPage"},
        {"brush without colour", R"(<Path Data="M 0,0 L 1,1"><Path.Fill><SolidColorBrush/></Path.Fill></Path>)", 1003,
         "SolidColorBrush"},
        {"a second opacity mask", R"(<Path Data="M 0,0 L 1,1" OpacityMask="#000000"><Path.OpacityMask>
            <SolidColorBrush Color="#000000"/></Path.OpacityMask></Path>)", 1003, "Path.OpacityMask"},
        {"path inside a path", R"(<Path><Path.Fill><Path/></Path.Fill></Path>)", 1022, "Path", "Path.Fill"},
        {"glyphs inside a path", R"(<Path><Path.Fill><Glyphs/></Path.Fill></Path>)", 1022, "Glyphs", "Path.Fill"},
        {"1,001 nested canvases", deep + deepEnd, 1003, "Canvas"},
        {"figure without start point", R"(<Path><Path.Data><PathGeometry><PathFigure/></PathGeometry></Path.Data></Path>)",
         1003, "PathFigure"},
        {"poly-Bezier of four points",
         R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0"><PolyBezierSegment Points="1,1 2,2 3,3 4,4"/>
            </PathFigure></PathGeometry></Path.Data></Path>)", 1003, "PolyBezierSegment"},
        {"arc of negative size",
         R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0"><ArcSegment Point="1,1" Size="-1,1"
            IsLargeArc="false" SweepDirection="Clockwise"/></PathFigure></PathGeometry></Path.Data></Path>)", 1003,
         "ArcSegment"},
        {"arc without sweep direction",
         R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0"><ArcSegment Point="1,1" Size="1,1"
            IsLargeArc="false"/></PathFigure></PathGeometry></Path.Data></Path>)", 1003, "ArcSegment"},
        {"boolean that is not one", R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0" IsClosed="yes"/>
            </PathGeometry></Path.Data></Path>)", 1003, "PathFigure"},
        {"unknown fill rule", R"(<Path><Path.Data><PathGeometry FillRule="Winding"/></Path.Data></Path>)", 1003,
         "PathGeometry"},
        {"geometry outside a property element", R"(<PathGeometry Figures="M 0,0 L 1,1"/>)", 1022, "PathGeometry",
         "FixedPage"},
        {"segment outside a figure", R"(<PolyLineSegment Points="1,1"/>)", 1022, "PolyLineSegment", "FixedPage"},
        {"Data given twice", R"(<Path Data="M 0,0 L 1,1"><Path.Data><PathGeometry/></Path.Data></Path>)", 1003,
         "Path.Data"},
        {"an element of an unknown namespace", R"(<x:Thing xmlns:x="urn:other"/>)", 1018, nullptr},
    };
    // A row passes only if read throws. The failure noted after the call is recorded, not thrown,
    // so the catch below does not swallow it. An exception of another type is not caught here and
    // would end the test before the remaining rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            read(row.body);
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), row.code);
            // The part is compared for 1003 only, since the other codes carry a parent element, or
            // something this table does not check, in that position.
            if (row.code == 1003) { EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), std::string(kPart)); }
            if (row.element) { EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), std::string(row.element)); }
            if (row.parent) {
                EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), std::string(row.parent));
            }
        }
    }
    // A thousand levels are fine.
    std::string thousand, thousandEnd;
    for (int i = 0; i < 1000; ++i) {
        thousand += "<Canvas>";
        thousandEnd += "</Canvas>";
    }
    // The nested canvases hang below one another, so the page has one top-level node however deep
    // they go.
    EXPECT_EQ(read(thousand + thousandEnd).content.size(), 1u);
}

// Glyph runs: what each attribute and property element becomes, the fonts
// they find and share, and what the font library lays out from them.
TEST_F(XPSPageTest, GlyphRunsGiveTheirDOMValues) {
    using KPL::CTransformMatrix;
    // The parts have to be there before the first read, since the reader looks fonts up while it
    // builds the nodes.
    addFonts();
    struct Row {
        const char* name;
        std::string body;
        Check check;
    };
    // Ends with a space because the rows append their next attribute directly. The missing origin,
    // text and fill are left to each row.
    const std::string plain = R"(FontUri="../Resources/DejaVuSans.ttf" FontRenderingEmSize="12" )";
    // Asks the node for its laid-out glyphs, which combine text, Indices and font. The checks use
    // this to see the effect of the attributes and not just their stored text.
    auto flattened = [](const KPL::shared_ptr<KPL::IDOMGlyphs>& g) {
        KPL::DOMGlyphDataVector records;
        g->getGlyphs(records);
        return records;
    };
    // Looks the character up in the run's own font and face, so the expectations need no glyph
    // numbers that depend on the installed font version. A character the font does not map gives
    // 0.
    auto glyphFor = [](const KPL::shared_ptr<KPL::IDOMGlyphs>& g, uint32_t code) {
        KPL::DOMCharacterMap map;
        g->getFont()->getCharacterMap(map, uint32_t(g->getFontIndex()));
        // The count comes first because operator[] on a missing key would insert an entry. The
        // result is 0 either way, but the map keeps what the font reported.
        return map.count(code) ? map[code] : uint16_t(0);
    };
    const std::vector<Row> rows = {
        {"font by a URI relative to the page, em size, origin, text, fill",
         "<Glyphs " + plain + R"(OriginX="10" OriginY="20.5" UnicodeString="Hi" Fill="#FF0000"/>)",
         [&](const auto& page) {
             auto g = glyphsOf(page.content.at(0));
             ASSERT_TRUE(g);
             EXPECT_EQ(g->getFontRenderingEmSize(), 12);
             EXPECT_EQ(g->getOriginX(), 10);
             EXPECT_EQ(g->getOriginY(), 20.5);
             EXPECT_EQ(utf8(g->getUnicodeString()), "Hi");
             EXPECT_TRUE(g->getIndices().empty());
             EXPECT_EQ(g->getFontIndex(), 0);
             EXPECT_EQ(g->getBidiLevel(), 0);
             EXPECT_EQ(g->getIsSideways(), 0);
             EXPECT_EQ(g->getStyleSimulations(), 0);
             EXPECT_FALSE(g->isInvisible());
             expectColor(g->getFill(), {KPL::eDOMColorSpacesRGB, 1, 1, 0, 0});
             auto font = KPL::objectCast<KPL::IDOMFontOpenType>(g->getFont());
             ASSERT_TRUE(font);
             EXPECT_FALSE(font->isObfuscated());
             EXPECT_TRUE(font->isEmbedded());
             // The node holds the very object kept in the shared map, found by the folded name
             // although the markup wrote a relative URI in mixed case.
             EXPECT_EQ(font, m_shared.fonts.at("documents/1/resources/dejavusans.ttf"));
             const auto records = flattened(g);
             ASSERT_EQ(records.size(), 2u);
             EXPECT_EQ(records[0].glyphIndex, glyphFor(g, 'H'));
             // Without this check the comparison above would also hold if the font had no glyph
             // for the letter, because both sides would then be 0.
             EXPECT_NE(records[0].glyphIndex, 0);
             EXPECT_EQ(records[1].glyphIndex, glyphFor(g, 'i'));
         }},
        {"Indices: glyph index, advance and offsets in hundredths of the em, a cluster of two characters",
         "<Glyphs " + plain + R"(OriginX="0" OriginY="0" UnicodeString="fix" Indices="(2:1)40,50,5,3;,120" Fill="#000000"/>)",
         [&](const auto& page) {
             auto g = glyphsOf(page.content.at(0));
             ASSERT_TRUE(g);
             // The attribute's text is kept as written. Reading it into glyphs is checked
             // separately, through the records below.
             EXPECT_EQ(std::string(g->getIndices().c_str()), "(2:1)40,50,5,3;,120");
             const auto records = flattened(g);
             // Three characters give two records. "(2:1)40" takes "fi" as a cluster of two
             // characters and one glyph, and the second entry, ",120", belongs to the "x".
             ASSERT_EQ(records.size(), 2u);
             EXPECT_EQ(records[0].glyphIndex, 40);
             // The numbers after the index are hundredths of the em: 50 becomes 0.5, the offsets 5
             // and 3 become 0.05 and 0.03, and the 120 of the second entry becomes 1.2. The em
             // size of 12 does not enter into it.
             EXPECT_NEAR(records[0].advance, 0.5, 1e-9);
             EXPECT_NEAR(records[0].uOffset, 0.05, 1e-9);
             EXPECT_NEAR(records[0].vOffset, 0.03, 1e-9);
             EXPECT_EQ(records[0].unicode.size(), 2u);
             EXPECT_EQ(records[1].glyphIndex, glyphFor(g, 'x')) << "no index: the character's glyph";
             EXPECT_NEAR(records[1].advance, 1.2, 1e-9);
         }},
        {"bidi level, sideways, style simulations, language",
         "<Glyphs " + plain +
             R"(OriginX="50" OriginY="10" UnicodeString="ab" BidiLevel="1" IsSideways="true"
             StyleSimulations="BoldItalicSimulation" xml:lang="de-CH" Fill="#000000"/>
            <Glyphs )" + plain + R"(OriginX="0" OriginY="0" UnicodeString="a" StyleSimulations="BoldSimulation" Fill="#000000"/>
            <Glyphs )" + plain + R"(OriginX="0" OriginY="0" UnicodeString="a" StyleSimulations="ItalicSimulation" Fill="#000000"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 3u);
             auto g = glyphsOf(page.content[0]);
             EXPECT_EQ(g->getBidiLevel(), 1);
             EXPECT_EQ(g->getIsSideways(), 1);
             // The simulations are a sum of flags: 1 for italic and 2 for bold, as the two runs
             // after this one show, and 3 for both.
             EXPECT_EQ(g->getStyleSimulations(), 3);
             EXPECT_EQ(utf8(g->getLanguage()), "de-CH");
             EXPECT_EQ(glyphsOf(page.content[1])->getStyleSimulations(), 2);
             EXPECT_EQ(glyphsOf(page.content[2])->getStyleSimulations(), 1);
         }},
        {"the {} escape of a text that starts with a brace",
         "<Glyphs " + plain + R"(OriginX="0" OriginY="0" UnicodeString="{}{a}" Fill="#000000"/>)",
         [&](const auto& page) { EXPECT_EQ(utf8(glyphsOf(page.content.at(0))->getUnicodeString()), "{a}"); }},
        {"a face of a collection by the URI's fragment",
         R"(<Glyphs FontUri="/Fonts/wqy.ttc#1" FontRenderingEmSize="10" OriginX="0" OriginY="0" UnicodeString="A" Fill="#000000"/>)",
         [&](const auto& page) {
             auto g = glyphsOf(page.content.at(0));
             ASSERT_TRUE(g);
             // The fragment of the URI counts faces from 0, so #1 is the second face. A plain URI
             // gives index 0, as the first row checks.
             EXPECT_EQ(g->getFontIndex(), 1);
             EXPECT_EQ(KPL::objectCast<KPL::IDOMFontOpenType>(g->getFont())->getFontFormat(), KPL::eFontFormatCollection);
         }},
        {"an obfuscated font reads as the plain one",
         R"(<Glyphs FontUri="../Resources/0F3E5CA8-8215-11DC-8314-0800200C9A66.odttf" FontRenderingEmSize="12"
             OriginX="0" OriginY="0" UnicodeString="Hi" Fill="#000000"/>
            <Glyphs )" + plain + R"(OriginX="0" OriginY="0" UnicodeString="Hi" Fill="#000000"/>)",
         [&](const auto& page) {
             auto hidden = glyphsOf(page.content.at(0)), shown = glyphsOf(page.content.at(1));
             ASSERT_TRUE(hidden && shown);
             auto font = KPL::objectCast<KPL::IDOMFontOpenType>(hidden->getFont());
             EXPECT_TRUE(font->isObfuscated());
             // The two parts contain the same font but have different names. Sharing goes by part
             // name, so two font objects are expected.
             EXPECT_NE(font, shown->getFont());
             const auto a = flattened(hidden), b = flattened(shown);
             ASSERT_EQ(a.size(), 2u);
             ASSERT_EQ(b.size(), 2u);
             // Both sizes were asserted to be 2 before this loop, so the indexing stays within the
             // records. The advances can be compared exactly, as both sides are computed from the
             // same font data.
             for (size_t i = 0; i < 2; ++i) {
                 EXPECT_EQ(a[i].glyphIndex, b[i].glyphIndex);
                 EXPECT_EQ(a[i].advance, b[i].advance);
             }
         }},
        {"property elements: fill, render transform, clip and opacity mask; attributes opacity and clip",
         "<Glyphs " + plain + R"(OriginX="0" OriginY="0" UnicodeString="a" Opacity="0.5"><Glyphs.RenderTransform>
             <MatrixTransform Matrix="2,0,0,2,3,4"/></Glyphs.RenderTransform><Glyphs.Clip><PathGeometry
             Figures="M 0,0 L 9,0 9,9 Z"/></Glyphs.Clip><Glyphs.OpacityMask><SolidColorBrush Color="#80000000"/>
             </Glyphs.OpacityMask><Glyphs.Fill><SolidColorBrush Color="#00FF00"/></Glyphs.Fill></Glyphs>
            <Glyphs )" + plain + R"(OriginX="0" OriginY="0" UnicodeString="a" Fill="#000000" RenderTransform="1,0,0,1,5,5"
             Clip="M 0,0 L 1,0 1,1 Z" OpacityMask="#10000000"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 2u);
             auto g = glyphsOf(page.content[0]);
             EXPECT_EQ(g->getTransform(), CTransformMatrix<double>(2, 0, 0, 2, 3, 4));
             EXPECT_TRUE(g->getClip());
             EXPECT_EQ(g->getOpacity(), 0.5f);
             expectColor(g->getFill(), {KPL::eDOMColorSpacesRGB, 1, 0, 1, 0});
             expectColor(g->getOpacityMask(), {KPL::eDOMColorSpacesRGB, 128 / 255.f, 0, 0, 0});
             auto h = glyphsOf(page.content[1]);
             EXPECT_EQ(h->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 5, 5));
             EXPECT_TRUE(h->getClip());
             expectColor(h->getOpacityMask(), {KPL::eDOMColorSpacesRGB, 16 / 255.f, 0, 0, 0});
         }},
        {"a run without fill is kept but not painted; a resource brush as fill",
         R"(<FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key="ink" Color="#0000FF"/></ResourceDictionary>
            </FixedPage.Resources><Glyphs )" + plain + R"(OriginX="0" OriginY="0" UnicodeString="a"/>
            <Glyphs )" + plain + R"(OriginX="0" OriginY="0" UnicodeString="a" Fill="{StaticResource ink}"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 2u);
             // The run stays in the page so that its text is not lost, and being invisible is
             // expressed by an opacity of 0, although the markup gave no opacity.
             EXPECT_TRUE(glyphsOf(page.content[0])->isInvisible());
             EXPECT_EQ(glyphsOf(page.content[0])->getOpacity(), 0.0f);
             expectColor(glyphsOf(page.content[1])->getFill(), {KPL::eDOMColorSpacesRGB, 1, 0, 0, 1});
         }},
        {"glyphs inside a canvas, after a path",
         R"(<Canvas><Path Data="M 0,0 L 1,1" Fill="#000000"/><Glyphs )" + plain +
             R"(OriginX="0" OriginY="0" Indices="36" Fill="#000000"/></Canvas>)",
         [&](const auto& page) {
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content.at(0));
             ASSERT_TRUE(canvas);
             auto g = glyphsOf(canvas->getFirstChild()->getNextSibling());
             ASSERT_TRUE(g);
             // This run has Indices and no text at all, so the glyph number has to come straight
             // from the attribute.
             EXPECT_EQ(flattened(g).at(0).glyphIndex, 36);
         }},
    };
    for (const Row& row : rows)
        for (bool openXps : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (openXps ? " (OpenXPS)" : " (XPS)"));
            row.check(read(row.body, openXps));
        }
    // Every page that uses a font part holds the same DOM font.
    const auto one = read("<Glyphs " + plain + R"(OriginX="0" OriginY="0" UnicodeString="a" Fill="#000000"/>)");
    // The second page names the same part by an absolute URI in other letter case and with another
    // size. The font is taken from m_shared by the folded name, so the comparison below is one of
    // identity.
    const auto two = read(R"(<Glyphs FontUri="/documents/1/resources/DEJAVUSANS.TTF" FontRenderingEmSize="9" OriginX="0"
        OriginY="0" UnicodeString="b" Fill="#000000"/>)");
    EXPECT_EQ(glyphsOf(one.content.at(0))->getFont(), glyphsOf(two.content.at(0))->getFont());
}

// Glyph runs that fail the page: the part named is the font's when the font
// is at fault, the page's otherwise.
TEST_F(XPSPageTest, GlyphRunsThatCannotBeBuiltFailThePage) {
    addFonts();
    struct Row {
        const char* name;
        std::string attributes;
        std::string part;
    };
    // These attributes complete a run that could be built, so each row that appends them has a
    // single fault. The rows about em size and origin leave them out and write their own.
    const std::string ok = R"(FontRenderingEmSize="12" OriginX="0" OriginY="0" Fill="#000000" )";
    const std::string dejaVu = R"(FontUri="/Documents/1/Resources/DejaVuSans.ttf" )";
    // A font at fault is named by its resolved part name: "../Fonts/none.ttf" from the page is
    // /Documents/1/Fonts/none.ttf, and "#7" is dropped from the collection's name. When the URI
    // itself cannot be read, as with "#one" or a scheme, no part is known and the page is named.
    const std::vector<Row> rows = {
        {"a missing font part", R"(FontUri="../Fonts/none.ttf" UnicodeString="a" )" + ok, "/Documents/1/Fonts/none.ttf"},
        {"a font part of an image's content type", R"(FontUri="/Fonts/image.ttf" UnicodeString="a" )" + ok,
         "/Fonts/image.ttf"},
        {"a font part that is no font", R"(FontUri="/Fonts/garbage.ttf" UnicodeString="a" )" + ok, "/Fonts/garbage.ttf"},
        {"a font part shorter than a header", R"(FontUri="/Fonts/short.ttf" UnicodeString="a" )" + ok, "/Fonts/short.ttf"},
        {"obfuscated bytes under the plain content type", R"(FontUri="/Fonts/obfuscated-as-plain.ttf" UnicodeString="a" )" + ok,
         "/Fonts/obfuscated-as-plain.ttf"},
        {"a face the collection does not have", R"(FontUri="/Fonts/wqy.ttc#7" UnicodeString="a" )" + ok, "/Fonts/wqy.ttc"},
        {"a fragment that is no face index", R"(FontUri="/Fonts/wqy.ttc#one" UnicodeString="a" )" + ok, kPart},
        {"a FontUri with a scheme", R"(FontUri="http://example.invalid/f.ttf" UnicodeString="a" )" + ok, kPart},
        {"no FontUri", R"(UnicodeString="a" )" + ok, kPart},
        {"a negative em size", dejaVu + R"(FontRenderingEmSize="-1" OriginX="0" OriginY="0" UnicodeString="a")", kPart},
        {"no origin", dejaVu + R"(FontRenderingEmSize="1" OriginX="0" UnicodeString="a")", kPart},
        {"a non-finite origin", dejaVu + R"(FontRenderingEmSize="1" OriginX="0" OriginY="nan" UnicodeString="a")", kPart},
        {"a bidi level above 61", dejaVu + R"(BidiLevel="62" UnicodeString="a" )" + ok, kPart},
        {"a negative bidi level", dejaVu + R"(BidiLevel="-1" UnicodeString="a" )" + ok, kPart},
        {"an unknown simulation", dejaVu + R"(StyleSimulations="Oblique" UnicodeString="a" )" + ok, kPart},
        {"a sideways flag that is no boolean", dejaVu + R"(IsSideways="1" UnicodeString="a" )" + ok, kPart},
        {"a text starting with a brace, not escaped", dejaVu + R"(UnicodeString="{a}" )" + ok, kPart},
        {"a cluster longer than the text", dejaVu + R"(UnicodeString="ab" Indices="(3)5" )" + ok, kPart},
        {"a cluster of no characters", dejaVu + R"(UnicodeString="ab" Indices="(-1)5" )" + ok, kPart},
        {"several glyphs for no text", dejaVu + R"(Indices="(1:2)5;6" )" + ok, kPart},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            read("<Glyphs " + row.attributes + "/>");
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 1003);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), row.part);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), "Glyphs");
        }
    }
    // Property elements out of place (not allowed there), or a fill given twice.
    const std::pair<const char*, int> misplaced[] = {
        {R"(<Glyphs.Fill><SolidColorBrush Color="#000000"/></Glyphs.Fill>)", 1022},
        {R"(<Glyphs FontUri="/Documents/1/Resources/DejaVuSans.ttf" FontRenderingEmSize="1" OriginX="0" OriginY="0"
             Indices="1" Fill="#000000"><Glyphs.Fill><SolidColorBrush Color="#000000"/></Glyphs.Fill></Glyphs>)", 1003}};
    // The first body puts the property element straight into the page, where the child rules
    // refuse it; the second gives a fill as attribute and element. In both cases the second error
    // parameter is the property element, not the run around it.
    for (const auto& [body, code] : misplaced) {
        SCOPED_TRACE(body);
        try {
            read(body);
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), code);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), "Glyphs.Fill");
        }
    }
}

// Image brushes and gradients: each attribute and property element with the
// brush fields it gives, wherever a brush can go.
TEST_F(XPSPageTest, ImageAndGradientBrushesGiveTheirDOMValues) {
    using KPL::CTransformMatrix;
    using KPL::RectTmpl;
    addImages();
    struct Row {
        const char* name;
        std::string body;
        Check check;
    };
    // The start tag is left open, so a row can add further attributes or close it and add property
    // elements.
    const std::string path = R"(<Path Data="M 0,0 L 10,0 10,10 Z")";
    auto fillOf = [](const auto& page, size_t i = 0) { return pathOf(page.content.at(i))->getFill(); };
    const std::vector<Row> rows = {
        {"a JPEG image brush: viewbox, viewport, tile mode, opacity, transform attribute; XpsJpeg set",
         path + R"(><Path.Fill><ImageBrush ImageSource="../Resources/photo.jpg" Viewbox="0,0,16,8" Viewport="1,2,30,40"
             ViewboxUnits="Absolute" ViewportUnits="Absolute" TileMode="FlipXY" Opacity="0.75"
             Transform="1,0,0,1,5,6"/></Path.Fill></Path>)",
         [&](const auto& page) {
             auto brush = KPL::objectCast<KPL::IDOMImageBrush>(fillOf(page));
             ASSERT_TRUE(brush);
             EXPECT_EQ(brush->getViewbox(), RectTmpl<double>(0, 0, 16, 8));
             EXPECT_EQ(brush->getViewport(), RectTmpl<double>(1, 2, 30, 40));
             EXPECT_EQ(brush->getTileMode(), KPL::eDOMTileFlipXY);
             EXPECT_EQ(brush->getOpacity(), 0.75f);
             EXPECT_EQ(brush->getBrushTransform(), CTransformMatrix<double>(1, 0, 0, 1, 5, 6));
             KPL::shared_ptr<KPL::IDOMImage> image = brush->getImage();
             ASSERT_TRUE(KPL::objectCast<KPL::IDOMJPEGImage>(image));
             // Starts as false, and the call below returns whether the property exists. Both
             // results are checked, so a missing property and one that is false fail separately.
             bool xps = false;
             EXPECT_TRUE(image->getImageProperties()->getBool(KPL::kplStr(u"XpsJpeg"), xps));
             EXPECT_TRUE(xps);
             // 16 is the width given to jpegFile, so this shows that the image really decodes from
             // the bytes of the part.
             EXPECT_EQ(image->getImageFrame(f())->getWidth(), 16u);
             EXPECT_EQ(m_shared.images.at("documents/1/resources/photo.jpg"), image);
         }},
        {"tile modes, the transform property element, one image for two brushes",
         path + R"(><Path.Fill><ImageBrush ImageSource="/Documents/1/Resources/photo.jpg" Viewbox="0,0,8,8" Viewport="0,0,4,4"
             TileMode="Tile"><ImageBrush.Transform><MatrixTransform Matrix="2,0,0,2,0,0"/></ImageBrush.Transform>
             </ImageBrush></Path.Fill></Path>)" +
             path + R"(><Path.Fill><ImageBrush ImageSource="../Resources/PHOTO.JPG" Viewbox="0,0,8,8" Viewport="0,0,4,4"
             TileMode="FlipX"/></Path.Fill></Path>)" +
             path + R"(><Path.Fill><ImageBrush ImageSource="../Resources/photo.jpg" Viewbox="0,0,8,8" Viewport="0,0,4,4"
             TileMode="FlipY"/></Path.Fill></Path>)" +
             path + R"(><Path.Fill><ImageBrush ImageSource="../Resources/photo.jpg" Viewbox="0,0,8,8" Viewport="0,0,4,4"
             TileMode="None"/></Path.Fill></Path>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 4u);
             auto a = KPL::objectCast<KPL::IDOMImageBrush>(fillOf(page, 0));
             auto b = KPL::objectCast<KPL::IDOMImageBrush>(fillOf(page, 1));
             ASSERT_TRUE(a && b);
             EXPECT_EQ(a->getTileMode(), KPL::eDOMTileTile);
             EXPECT_EQ(a->getBrushTransform(), CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
             EXPECT_EQ(b->getTileMode(), KPL::eDOMTileFlipX);
             EXPECT_EQ(KPL::objectCast<KPL::IDOMImageBrush>(fillOf(page, 2))->getTileMode(), KPL::eDOMTileFlipY);
             EXPECT_EQ(KPL::objectCast<KPL::IDOMImageBrush>(fillOf(page, 3))->getTileMode(), KPL::eDOMTileNone);
             // One brush names the image by an absolute URI, the other by a relative one in
             // capitals. Both must resolve to the same part and share one image object.
             EXPECT_EQ(a->getImage(), b->getImage());
         }},
        {"image brushes as stroke, path and canvas opacity masks and resource",
         R"(<FixedPage.Resources><ResourceDictionary><ImageBrush x:Key="pic" ImageSource="../Resources/photo.jpg"
             Viewbox="0,0,16,8" Viewport="0,0,16,8"/></ResourceDictionary></FixedPage.Resources>
           <Canvas><Canvas.OpacityMask><ImageBrush ImageSource="../Resources/photo.jpg" Viewbox="0,0,16,8"
             Viewport="0,0,16,8"/></Canvas.OpacityMask>)" + path + R"( Fill="{StaticResource pic}"><Path.OpacityMask>
             <ImageBrush ImageSource="../Resources/photo.jpg" Viewbox="0,0,16,8" Viewport="0,0,16,8"/></Path.OpacityMask>
             <Path.Stroke><ImageBrush ImageSource="../Resources/photo.jpg" Viewbox="0,0,16,8" Viewport="0,0,16,8"/>
             </Path.Stroke></Path></Canvas>)",
         [&](const auto& page) {
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content.at(0));
             ASSERT_TRUE(canvas);
             EXPECT_TRUE(KPL::objectCast<KPL::IDOMImageBrush>(canvas->getSoftMask()));
             auto filled = pathOf(canvas->getFirstChild());
             // The path is filled and stroked but has no Opacity, so the two nodes are plain
             // siblings in the canvas, without another canvas around them. The opacity mask is
             // checked on the filled one.
             auto stroked = pathOf(filled->getNextSibling());
             EXPECT_TRUE(KPL::objectCast<KPL::IDOMImageBrush>(filled->getFill()));
             EXPECT_TRUE(KPL::objectCast<KPL::IDOMImageBrush>(stroked->getStroke()));
             EXPECT_TRUE(KPL::objectCast<KPL::IDOMImageBrush>(filled->getOpacityMask()));
         }},
        {"a linear gradient: points, stops in order with their colours, spread, interpolation, transform",
         path + R"(><Path.Fill><LinearGradientBrush StartPoint="0,0" EndPoint="10,5" MappingMode="Absolute"
             SpreadMethod="Reflect" ColorInterpolationMode="ScRgbLinearInterpolation" Opacity="0.5">
             <LinearGradientBrush.Transform><MatrixTransform Matrix="1,0,0,1,3,3"/></LinearGradientBrush.Transform>
             <LinearGradientBrush.GradientStops><GradientStop Color="#FF0000" Offset="0"/>
             <GradientStop Color="sc#0.5,0,1,0" Offset="0.25"/><GradientStop Color="#0000FF" Offset="1"/>
             </LinearGradientBrush.GradientStops></LinearGradientBrush></Path.Fill></Path>)",
         [&](const auto& page) {
             auto g = KPL::objectCast<KPL::IDOMLinearGradientBrush>(fillOf(page));
             ASSERT_TRUE(g);
             EXPECT_EQ(g->getStartPoint(), KPL::PointTmpl<double>(0, 0));
             EXPECT_EQ(g->getEndPoint(), KPL::PointTmpl<double>(10, 5));
             EXPECT_EQ(g->getSpreadMethod(), KPL::eDOMSpreadReflect);
             EXPECT_EQ(g->getColorInterpolationMode(), KPL::eDOMInterpolateScRGB);
             EXPECT_EQ(g->getOpacity(), 0.5f);
             EXPECT_EQ(g->getBrushTransform(), CTransformMatrix<double>(1, 0, 0, 1, 3, 3));
             const KPL::CDOMGradientStops& stops = g->getStops();
             ASSERT_EQ(stops.size(), 3u);
             EXPECT_EQ(stops[1]->getOffset(), 0.25);
             // Each stop keeps the colour space its colour was written in. This middle stop is
             // scRGB between two sRGB ones, and the first of its four numbers is the alpha.
             EXPECT_EQ(stops[1]->getColor()->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpacescRGB);
             EXPECT_NEAR(stops[1]->getColor()->getAlpha(), 0.5, 1e-6);
             EXPECT_NEAR(stops[2]->getColor()->getComponent(2), 1, 1e-6);
         }},
        {"a radial gradient: centre, origin, radii; defaults pad and sRGB; as a resource and a stroke",
         R"(<FixedPage.Resources><ResourceDictionary><RadialGradientBrush x:Key="glow" Center="5,5" GradientOrigin="4,3"
             RadiusX="5" RadiusY="2.5"><RadialGradientBrush.GradientStops><GradientStop Color="#FFFFFF" Offset="0"/>
             <GradientStop Color="#000000" Offset="1"/></RadialGradientBrush.GradientStops></RadialGradientBrush>
             </ResourceDictionary></FixedPage.Resources>)" + path + R"( Stroke="{StaticResource glow}"/>)",
         [&](const auto& page) {
             // The path has a stroke and no fill, so it gives a single node and the gradient is
             // found in the first one.
             auto g = KPL::objectCast<KPL::IDOMRadialGradientBrush>(pathOf(page.content.at(0))->getStroke());
             ASSERT_TRUE(g);
             EXPECT_EQ(g->getCenter(), KPL::PointTmpl<double>(5, 5));
             EXPECT_EQ(g->getGradientOrigin(), KPL::PointTmpl<double>(4, 3));
             EXPECT_EQ(g->getRadiusX(), 5);
             EXPECT_EQ(g->getRadiusY(), 2.5);
             // The markup names neither a spread method nor an interpolation mode, so this and the
             // next line check the defaults.
             EXPECT_EQ(g->getSpreadMethod(), KPL::eDOMSpreadPad);
             EXPECT_EQ(g->getColorInterpolationMode(), KPL::eDOMInterpolateSRGB);
             EXPECT_EQ(g->getStops().size(), 2u);
         }},
    };
    for (const Row& row : rows)
        for (bool openXps : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (openXps ? " (OpenXPS)" : " (XPS)"));
            row.check(read(row.body, openXps));
        }
}

TEST_F(XPSPageTest, BrushesThatCannotBeBuiltFailThePage) {
    addImages();
    struct Row {
        const char* name;
        std::string brush;
        std::string part;  // the first parameter: the part, or the validators' parent element
        const char* element;
        int code = 1003;
    };
    // A viewbox and viewport that can be used, so that a row which appends them fails for the one
    // thing it changes.
    const std::string box = R"(Viewbox="0,0,16,8" Viewport="0,0,16,8")";
    const std::string stops = R"(<GradientStop Color="#000000" Offset="0"/><GradientStop Color="#FFFFFF" Offset="1"/>)";
    // An image part at fault is named by its resolved name, and a fault in the attributes names
    // the page. In the colour-converted row neither the bitmap nor the profile is stored, and the
    // profile is the part that must be named. Rows with 1020 or 1022 expect the parent element
    // instead.
    const std::vector<Row> rows = {
        {"a missing image part", R"(<ImageBrush ImageSource="none.jpg" )" + box + "/>", "/Documents/1/Pages/none.jpg",
         "ImageBrush"},
        {"an image part of a font's content type", R"(<ImageBrush ImageSource="/Images/font.jpg" )" + box + "/>",
         "/Images/font.jpg", "ImageBrush"},
        {"an image that does not decode", R"(<ImageBrush ImageSource="/Images/truncated.jpg" )" + box + "/>",
         "/Images/truncated.jpg", "ImageBrush"},
        {"JPEG bytes under the PNG content type", R"(<ImageBrush ImageSource="/Images/photo-as-png.png" )" + box + "/>",
         "/Images/photo-as-png.png", "ImageBrush"},
        {"no image source", "<ImageBrush " + box + "/>", kPart, "ImageBrush"},
        {"a colour-converted bitmap whose profile part is missing",
         R"(<ImageBrush ImageSource="{ColorConvertedBitmap /a.jpg /b.icc}" )" + box + "/>", "/b.icc", "ImageBrush"},
        {"no viewport", R"(<ImageBrush ImageSource="../Resources/photo.jpg" Viewbox="0,0,1,1"/>)", kPart, "ImageBrush"},
        {"a viewbox of negative width",
         R"(<ImageBrush ImageSource="../Resources/photo.jpg" Viewbox="0,0,-1,1" Viewport="0,0,1,1"/>)", kPart,
         "ImageBrush"},
        {"units other than absolute", R"(<ImageBrush ImageSource="../Resources/photo.jpg" ViewportUnits="Relative" )" +
                                          box + "/>", kPart, "ImageBrush"},
        {"an unknown tile mode", R"(<ImageBrush ImageSource="../Resources/photo.jpg" TileMode="Mirror" )" + box + "/>",
         kPart, "ImageBrush"},
        {"a brush inside a brush", R"(<ImageBrush ImageSource="../Resources/photo.jpg" )" + box +
                                       R"(><SolidColorBrush Color="#000000"/></ImageBrush>)", "ImageBrush",
         "SolidColorBrush", 1022},
        {"a gradient of one stop", R"(<LinearGradientBrush StartPoint="0,0" EndPoint="1,1"><LinearGradientBrush.GradientStops>
            <GradientStop Color="#000000" Offset="0"/></LinearGradientBrush.GradientStops></LinearGradientBrush>)",
         "LinearGradientBrush.GradientStops", "GradientStop", 1020},
        {"a gradient without end point", R"(<LinearGradientBrush StartPoint="0,0"><LinearGradientBrush.GradientStops>)" +
                                             stops + "</LinearGradientBrush.GradientStops></LinearGradientBrush>",
         kPart, "LinearGradientBrush"},
        {"relative mapping", R"(<LinearGradientBrush StartPoint="0,0" EndPoint="1,1" MappingMode="RelativeToBoundingBox">
            <LinearGradientBrush.GradientStops>)" + stops + "</LinearGradientBrush.GradientStops></LinearGradientBrush>",
         kPart, "LinearGradientBrush"},
        {"an unknown spread method", R"(<LinearGradientBrush StartPoint="0,0" EndPoint="1,1" SpreadMethod="Wrap">
            <LinearGradientBrush.GradientStops>)" + stops + "</LinearGradientBrush.GradientStops></LinearGradientBrush>",
         kPart, "LinearGradientBrush"},
        {"a negative radius", R"(<RadialGradientBrush Center="0,0" GradientOrigin="0,0" RadiusX="-1" RadiusY="1">
            <RadialGradientBrush.GradientStops>)" + stops + "</RadialGradientBrush.GradientStops></RadialGradientBrush>",
         kPart, "RadialGradientBrush"},
        {"a stop without offset", R"(<LinearGradientBrush StartPoint="0,0" EndPoint="1,1"><LinearGradientBrush.GradientStops>
            <GradientStop Color="#000000"/><GradientStop Color="#000000" Offset="1"/></LinearGradientBrush.GradientStops>
            </LinearGradientBrush>)", kPart, "GradientStop"},
        {"a stop of a bad colour", R"(<LinearGradientBrush StartPoint="0,0" EndPoint="1,1"><LinearGradientBrush.GradientStops>
            <GradientStop Color="#00" Offset="0"/><GradientStop Color="#000000" Offset="1"/>
            </LinearGradientBrush.GradientStops></LinearGradientBrush>)", kPart, "GradientStop"},
        {"a stop outside stops", R"(<LinearGradientBrush StartPoint="0,0" EndPoint="1,1"><GradientStop Color="#000000"
            Offset="0"/></LinearGradientBrush>)", "LinearGradientBrush", "GradientStop", 1022},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // The brush is set into an otherwise correct path, so the error has to come from the
            // brush and name it or one of its children.
            read(R"(<Path Data="M 0,0 L 1,1"><Path.Fill>)" + row.brush + "</Path.Fill></Path>");
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), row.code);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), row.part);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), row.element);
        }
    }
}

// Visual brushes over a visual of their own or a keyed visual of a
// dictionary; neither is page content, and what was open around a visual is
// as it was after it.
TEST_F(XPSPageTest, VisualBrushesAndVisualResources) {
    using KPL::CTransformMatrix;
    using KPL::RectTmpl;
    addFonts();
    struct Row {
        const char* name;
        std::string body;
        Check check;
    };
    // Returns null when the brush is of another kind, so that the caller's assertion on the visual
    // reports it instead of the test using a null pointer.
    auto visualOf = [](const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
        auto v = KPL::objectCast<KPL::IDOMVisualBrush>(brush);
        return v ? v->getVisual() : nullptr;
    };
    const std::vector<Row> rows = {
        {"a visual brush of its own visual: fields, transform element, the outer path kept",
         R"(<Path Data="M 0,0 L 10,0 10,10 Z" Stroke="#000000"><Path.RenderTransform><MatrixTransform Matrix="1,0,0,1,9,9"/>
             </Path.RenderTransform><Path.Fill><VisualBrush Viewbox="0,0,5,5"
             Viewport="1,1,10,10" ViewboxUnits="Absolute" ViewportUnits="Absolute" TileMode="Tile" Opacity="0.5">
             <VisualBrush.Transform><MatrixTransform Matrix="1,0,0,1,2,2"/></VisualBrush.Transform>
             <VisualBrush.Visual><Path Data="M 0,0 L 5,5" Fill="#00FF00"/></VisualBrush.Visual></VisualBrush></Path.Fill>
             </Path>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 2u) << "the filled and the stroked node; the visual is no page content";
             auto p = pathOf(page.content[0]);
             ASSERT_TRUE(p);
             // The path inside the visual has no transform of its own. If reading it replaced the
             // values gathered for the path around it, the move by 9 and 9 would be lost here.
             EXPECT_EQ(p->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 9, 9));
             // The stroke was read as an attribute before the nested visual was opened, so this
             // too shows that the outer path's values survive the inner path.
             EXPECT_TRUE(pathOf(page.content[1])->getStroke());
             auto brush = KPL::objectCast<KPL::IDOMVisualBrush>(p->getFill());
             ASSERT_TRUE(brush);
             EXPECT_EQ(brush->getViewbox(), RectTmpl<double>(0, 0, 5, 5));
             EXPECT_EQ(brush->getViewport(), RectTmpl<double>(1, 1, 10, 10));
             EXPECT_EQ(brush->getTileMode(), KPL::eDOMTileTile);
             EXPECT_EQ(brush->getOpacity(), 0.5f);
             EXPECT_EQ(brush->getBrushTransform(), CTransformMatrix<double>(1, 0, 0, 1, 2, 2));
             auto visual = pathOf(brush->getVisual());
             ASSERT_TRUE(visual);
             expectColor(visual->getFill(), {KPL::eDOMColorSpacesRGB, 1, 0, 1, 0});
             // The visual is held by the brush and is not linked into the page's tree, so it has
             // no parent node.
             EXPECT_FALSE(visual->getParent());
         }},
        {"keyed Canvas, Path and Glyphs of dictionaries as visuals, none of them drawn on the page",
         R"(<FixedPage.Resources><ResourceDictionary><Canvas x:Key="c" Opacity="0.25"><Path Data="M 0,0 L 1,1"
             Fill="#000000"/><Path Data="M 0,0 L 2,2" Fill="#000000"/></Canvas><Path x:Key="p" Data="M 0,0 L 3,3"
             Fill="#FF0000"/><Glyphs x:Key="g" FontUri="../Resources/DejaVuSans.ttf" FontRenderingEmSize="8" OriginX="0"
             OriginY="8" UnicodeString="v" Fill="#000000"/></ResourceDictionary></FixedPage.Resources>
           <Path Data="M 0,0 L 9,9"><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1"
             Visual="{StaticResource c}"/></Path.Fill></Path>
           <Path Data="M 0,0 L 9,9"><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1"
             Visual="{StaticResource p}"/></Path.Fill></Path>
           <Path Data="M 0,0 L 9,9"><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1"
             Visual="{StaticResource g}"/></Path.Fill></Path>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 3u) << "only the three paths are page content";
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(visualOf(pathOf(page.content[0])->getFill()));
             ASSERT_TRUE(canvas);
             EXPECT_EQ(canvas->getOpacity(), 0.25f);
             // The keyed canvas keeps both of its children, so a visual from a dictionary is a
             // complete subtree and not just its first node.
             EXPECT_TRUE(pathOf(canvas->getFirstChild()) && pathOf(canvas->getFirstChild()->getNextSibling()));
             auto p = pathOf(visualOf(pathOf(page.content[1])->getFill()));
             ASSERT_TRUE(p);
             expectColor(p->getFill(), {KPL::eDOMColorSpacesRGB, 1, 1, 0, 0});
             auto g = glyphsOf(visualOf(pathOf(page.content[2])->getFill()));
             ASSERT_TRUE(g);
             EXPECT_EQ(utf8(g->getUnicodeString()), "v");
         }},
        {"a visual brush inside a visual brush's visual",
         R"(<Path Data="M 0,0 L 9,9"><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1"><VisualBrush.Visual>
             <Canvas><Path Data="M 0,0 L 4,4"><Path.Fill><VisualBrush Viewbox="0,0,2,2" Viewport="0,0,2,2">
             <VisualBrush.Visual><Path Data="M 0,0 L 1,1" Fill="#0000FF"/></VisualBrush.Visual></VisualBrush></Path.Fill>
             </Path></Canvas></VisualBrush.Visual></VisualBrush></Path.Fill></Path>)",
         [&](const auto& page) {
             // Two levels of visuals leave a single path on the page. Each one has to be reached
             // through the brush of the path around it.
             ASSERT_EQ(page.content.size(), 1u);
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(visualOf(pathOf(page.content[0])->getFill()));
             ASSERT_TRUE(canvas);
             auto inner = pathOf(canvas->getFirstChild());
             ASSERT_TRUE(inner);
             auto innermost = pathOf(visualOf(inner->getFill()));
             ASSERT_TRUE(innermost);
             expectColor(innermost->getFill(), {KPL::eDOMColorSpacesRGB, 1, 0, 0, 1});
         }},
    };
    for (const Row& row : rows)
        for (bool openXps : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (openXps ? " (OpenXPS)" : " (XPS)"));
            row.check(read(row.body, openXps));
        }
}

TEST_F(XPSPageTest, VisualsThatCannotBeBuiltFailThePage) {
    struct Row {
        const char* name;
        std::string body;
        const char* element;
        int code = 1003;
        // Defaults to the page because most rows fail with 1003, where the first parameter is the
        // part. Rows of the child rules give their parent element instead.
        const char* parent = kPart;  // the first parameter: the part, or the validators' parent element
    };
    // Visual brushes nested through their visuals: each level is one nesting level.
    auto nest = [](int levels) {
        // The opening tags are gathered in one string and the closing tags in another, around one
        // plain path in the middle. nest(2) is a path filled by a visual that is a path filled by
        // a visual, and that last visual is the plain path.
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += R"(<Path Data="M 0,0 L 1,1"><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1"><VisualBrush.Visual>)";
            close = "</VisualBrush.Visual></VisualBrush></Path.Fill></Path>" + close;
        }
        return open + R"(<Path Data="M 0,0 L 1,1" Fill="#000000"/>)" + close;
    };
    // The start tag is left open after the viewport, so the rows decide whether a Visual
    // attribute, children or the end of the tag follows.
    const std::string brush = R"(<Path Data="M 0,0 L 1,1"><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1")";
    const std::vector<Row> rows = {
        {"a visual brush without visual", brush + "/></Path.Fill></Path>", "VisualBrush"},
        {"an undefined visual key", brush + R"( Visual="{StaticResource v}"/></Path.Fill></Path>)", "VisualBrush"},
        {"a visual given twice", R"(<FixedPage.Resources><ResourceDictionary><Path x:Key="v" Data="M 0,0 L 1,1"/>
            </ResourceDictionary></FixedPage.Resources>)" + brush + R"( Visual="{StaticResource v}"><VisualBrush.Visual>
            <Path Data="M 0,0 L 1,1"/></VisualBrush.Visual></VisualBrush></Path.Fill></Path>)", "VisualBrush.Visual"},
        {"an empty visual", brush + "><VisualBrush.Visual/></VisualBrush></Path.Fill></Path>", "Path", 1020,
         "VisualBrush.Visual"},
        {"a path in the brush, not in its visual", brush + R"(><Path Data="M 0,0 L 1,1"/></VisualBrush></Path.Fill></Path>)",
         "Path", 1022, "VisualBrush"},
        {"a path in a clip", R"(<Canvas><Canvas.Clip><Path Data="M 0,0 L 1,1"/></Canvas.Clip></Canvas>)", "Path", 1022,
         "Canvas.Clip"},
        {"a visual's key used as a brush", R"(<FixedPage.Resources><ResourceDictionary><Path x:Key="p"
            Data="M 0,0 L 1,1" Fill="#000000"/></ResourceDictionary></FixedPage.Resources>
            <Path Data="M 0,0 L 1,1" Fill="{StaticResource p}"/>)", "Path"},
        {"a keyed visual without key", R"(<FixedPage.Resources><ResourceDictionary><Path Data="M 0,0 L 1,1"/>
            </ResourceDictionary></FixedPage.Resources>)", "Path"},
        {"1,001 visual brushes nested", nest(1001), "VisualBrush.Visual"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            read(row.body);
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), row.code);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), row.parent);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), row.element);
        }
    }
    // The count is 1 because the nested visuals belong to their brushes; the outermost path alone
    // is page content.
    EXPECT_EQ(read(nest(999)).content.size(), 1u) << "999 brushes and the page: a thousand levels";
}

// ContextColor and colour-converted bitmaps: one profile resource and one
// ICC-based space per profile part, shared by every colour of the package.
TEST_F(XPSPageTest, ContextColorsUseOneProfilePerPart) {
    addProfiles();
    addImages();
    // Three uses of one profile part: a solid fill with a relative URI, a gradient stop with an
    // absolute one and a colour-converted bitmap. All three have to lead to the same shared entry.
    const std::string body =
        R"(<Path Data="M 0,0 L 1,1" Fill="ContextColor ../Resources/cmyk.icc 0.5,0.1,0.2,0.3,0.4"/>
           <Path Data="M 0,0 L 1,1"><Path.Fill><LinearGradientBrush StartPoint="0,0" EndPoint="1,1">
           <LinearGradientBrush.GradientStops><GradientStop Color="ContextColor /Documents/1/Resources/cmyk.icc 1,0,0,0,1"
           Offset="0"/><GradientStop Color="#FFFFFF" Offset="1"/></LinearGradientBrush.GradientStops></LinearGradientBrush>
           </Path.Fill></Path>
           <Path Data="M 0,0 L 1,1"><Path.Fill><ImageBrush Viewbox="0,0,16,8" Viewport="0,0,16,8"
           ImageSource="{ColorConvertedBitmap ../Resources/photo.jpg ../Resources/cmyk.icc}"/></Path.Fill></Path>)";
    // m_shared is not reset between the two flavours, so the second pass has to find the entry of
    // the first. The count after the loop covers both passes.
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        const auto page = read(body, openXps);
        ASSERT_EQ(page.content.size(), 3u);
        auto solid = KPL::objectCast<KPL::IDOMSolidColorBrush>(pathOf(page.content[0])->getFill());
        ASSERT_TRUE(solid);
        KPL::shared_ptr<KPL::IDOMColor> c = solid->getColor();
        ASSERT_EQ(c->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
        EXPECT_EQ(c->getColorSpace()->getNumComponents(), 4);
        // Five numbers follow the profile: the alpha and then the four components. From
        // "0.5,0.1,0.2,0.3,0.4" the alpha is 0.5, component 0 is 0.1 and component 3 is 0.4.
        EXPECT_NEAR(c->getAlpha(), 0.5, 1e-6);
        EXPECT_NEAR(c->getComponent(0), 0.1, 1e-6);
        EXPECT_NEAR(c->getComponent(3), 0.4, 1e-6);
        const auto& shared = m_shared.profiles.at("documents/1/resources/cmyk.icc");
        // The colour holds the shared space object itself, and that space in turn holds the shared
        // profile, as checked below.
        EXPECT_EQ(c->getColorSpace(), shared.space);
        auto space = KPL::objectCast<KPL::IDOMColorSpaceICCBased>(c->getColorSpace());
        ASSERT_TRUE(space);
        EXPECT_EQ(space->getProfile(), shared.profile);
        auto gradient = KPL::objectCast<KPL::IDOMLinearGradientBrush>(pathOf(page.content[1])->getFill());
        ASSERT_TRUE(gradient);
        EXPECT_EQ(gradient->getStops()[0]->getColor()->getColorSpace(), shared.space);
        auto image = KPL::objectCast<KPL::IDOMImageBrush>(pathOf(page.content[2])->getFill());
        ASSERT_TRUE(image);
        // An image brush refers to the profile directly, whereas the colours refer to the space
        // built from it.
        EXPECT_EQ(image->getColorProfile(), shared.profile);
        EXPECT_TRUE(KPL::objectCast<KPL::IDOMJPEGImage>(image->getImage()));
    }
    EXPECT_EQ(m_shared.profiles.size(), 1u);

    struct Row {
        const char* name;
        std::string body;
        std::string part;
        const char* element;
    };
    // Stops inside the Fill attribute, after the space that follows ContextColor. The rows append
    // the profile's URI, the numbers and the closing quote.
    const std::string path = R"(<Path Data="M 0,0 L 1,1" Fill="ContextColor )";
    // A CMYK colour needs five numbers, the alpha included, so the first two rows with four and
    // with six have to fail. A wrong count or range is the page's fault; a part that is missing,
    // mistyped or unreadable is named itself.
    const std::vector<Row> rows = {
        {"three components for a CMYK profile", path + R"(../Resources/cmyk.icc 1,0,0,0"/>)", kPart, "Path"},
        {"six components for a CMYK profile", path + R"(../Resources/cmyk.icc 1,0,0,0,0,0"/>)", kPart, "Path"},
        {"alpha above 1", path + R"(../Resources/cmyk.icc 2,0,0,0,0"/>)", kPart, "Path"},
        {"no components", path + R"(../Resources/cmyk.icc"/>)", kPart, "Path"},
        {"a missing profile part", path + R"(none.icc 1,0,0,0,0"/>)", "/Documents/1/Pages/none.icc", "Path"},
        {"a profile part of a font's content type", path + R"(/Profiles/typed-as-font.icc 1,0,0,0,0"/>)",
         "/Profiles/typed-as-font.icc", "Path"},
        {"a profile that is no profile", path + R"(/Profiles/zeros.icc 1,0,0,0,0"/>)", "/Profiles/zeros.icc", "Path"},
        {"a colour-converted bitmap without profile",
         R"(<Path Data="M 0,0 L 1,1"><Path.Fill><ImageBrush Viewbox="0,0,1,1" Viewport="0,0,1,1"
            ImageSource="{ColorConvertedBitmap ../Resources/photo.jpg}"/></Path.Fill></Path>)", kPart, "ImageBrush"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            read(row.body);
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 1003);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), row.part);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), row.element);
        }
    }
}

// Remote dictionaries: read once for the package, their references resolved
// against their own part, their resources those of the level naming them.
TEST_F(XPSPageTest, RemoteDictionariesAreReadOnce) {
    addImages();
    const std::string type = "application/vnd.ms-package.xps-resourcedictionary+xml";
    // Builds the markup of a remote part with the same namespaces read gives the page, so that a
    // dictionary and the page using it are of one flavour.
    auto dictionary = [](bool openXps, const std::string& body) {
        const std::string ns = openXps ? "http://schemas.openxps.org/oxps/v1.0" : "http://schemas.microsoft.com/xps/2005/06";
        return "<ResourceDictionary xmlns=\"" + ns + "\" xmlns:x=\"" + ns + "/resourcedictionary-key\">" + body +
               "</ResourceDictionary>";
    };
    // "photo.jpg" is written relative to the dictionary's own part and so means
    // /Documents/1/Resources/photo.jpg. Resolved against the page it would be
    // /Documents/1/Pages/photo.jpg, which is not stored. The keyed path refers to "box" and "ink",
    // defined before it in the same dictionary.
    const std::string shared = R"(<SolidColorBrush x:Key="ink" Color="#FF0000"/>
        <PathGeometry x:Key="box" Figures="M 0,0 L 4,0 4,4 Z"/>
        <ImageBrush x:Key="pic" ImageSource="photo.jpg" Viewbox="0,0,16,8" Viewport="0,0,16,8"/>
        <Path x:Key="mark" Data="{StaticResource box}" Fill="{StaticResource ink}"/>)";
    const std::string page = R"(<FixedPage.Resources><ResourceDictionary Source="../Resources/shared.dict"/>
        </FixedPage.Resources><Path Data="{StaticResource box}" Fill="{StaticResource ink}"/>
        <Canvas><Canvas.Resources><ResourceDictionary><SolidColorBrush x:Key="ink" Color="#0000FF"/></ResourceDictionary>
        </Canvas.Resources><Path Data="{StaticResource box}" Fill="{StaticResource ink}"/></Canvas>
        <Path Data="M 0,0 L 1,1" Fill="{StaticResource pic}"/>
        <Path Data="M 0,0 L 1,1"><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1"
        Visual="{StaticResource mark}"/></Path.Fill></Path>)";
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        // Without a new set of shared resources the second flavour would be given the dictionary
        // read for the first one, and its own markup would go untested.
        m_shared = KPL::XPSSharedResources();
        m_parts.add("/Documents/1/Resources/shared.dict", dictionary(openXps, shared), type);
        const auto one = read(page, openXps);
        ASSERT_EQ(one.content.size(), 4u);
        auto first = pathOf(one.content[0]);
        expectColor(first->getFill(), {KPL::eDOMColorSpacesRGB, 1, 1, 0, 0});
        auto inner = pathOf(one.content[1]->getFirstChild());
        ASSERT_TRUE(inner);
        // The canvas defines "ink" again, and its blue has to win over the red of the remote
        // dictionary. "box" still comes from the remote one, as the next line checks.
        expectColor(inner->getFill(), {KPL::eDOMColorSpacesRGB, 1, 0, 0, 1});
        EXPECT_EQ(inner->getGeometry(), first->getGeometry());
        auto picture = KPL::objectCast<KPL::IDOMImageBrush>(pathOf(one.content[2])->getFill());
        ASSERT_TRUE(picture) << "the image found beside the dictionary";
        EXPECT_EQ(picture->getImage(), m_shared.images.at("documents/1/resources/photo.jpg"));
        auto mark = KPL::objectCast<KPL::IDOMVisualBrush>(pathOf(one.content[3])->getFill());
        ASSERT_TRUE(mark);
        // The keyed path was filled by a reference inside the dictionary, the page's path by one
        // in the page. Both have to end at the same brush object.
        EXPECT_EQ(pathOf(mark->getVisual())->getFill(), first->getFill());
        // A second page holds the same objects; the part is read once.
        m_parts.add("/Documents/1/Resources/shared.dict", "not read again", type);
        // The part's bytes have just been replaced by text that is no markup, so this read could
        // not succeed if the part were opened again.
        const auto two = read(page, openXps);
        EXPECT_EQ(pathOf(two.content.at(0))->getFill(), first->getFill());
        EXPECT_EQ(pathOf(two.content.at(2))->getFill(), picture);
        EXPECT_EQ(m_shared.dictionaries.size(), 1u);
    }

    struct Row {
        const char* name;
        std::string dictionary;  // the remote part's markup; empty: none is stored
        // Null in the row that stores no part, where it is not used. The other pointers come from
        // literals or from the constant string above, which outlives the rows.
        const char* type;
        std::string page;
        std::string part;  // the first parameter: the part, or the validators' parent element
        const char* element;
        int code = 1003;
    };
    const std::string uses = R"(<FixedPage.Resources><ResourceDictionary Source="/r.dict"/></FixedPage.Resources>)";
    // One row replaces the first 19 characters of the built markup, exactly "<ResourceDictionary",
    // by the same start tag with a Source attribute, which makes a dictionary that names another.
    // A fault inside a remote part names that part, not the page, as the row with the bad colour
    // shows.
    const std::vector<Row> rows = {
        {"a missing dictionary part", "", nullptr,
         R"(<FixedPage.Resources><ResourceDictionary Source="missing.dict"/></FixedPage.Resources>)",
         "/Documents/1/Pages/missing.dict", "ResourceDictionary"},
        {"a dictionary part of a page's content type", dictionary(false, ""),
         "application/vnd.ms-package.xps-fixedpage+xml", uses, "/r.dict", "ResourceDictionary"},
        {"a dictionary that draws",
         R"(<Canvas xmlns="http://schemas.microsoft.com/xps/2005/06"><Path Data="M 0,0 L 1,1" Fill="#000000"/></Canvas>)",
         type.c_str(), uses, "/r.dict", "ResourceDictionary"},
        {"a dictionary naming another",
         dictionary(false, R"(<SolidColorBrush x:Key="k" Color="#000000"/>)").replace(
             0, 19, R"(<ResourceDictionary Source="/s.dict")"),
         type.c_str(), uses, "/r.dict", "ResourceDictionary"},
        {"a bad value in the dictionary", dictionary(false, R"(<SolidColorBrush x:Key="k" Color="#00"/>)"), type.c_str(),
         uses, "/r.dict", "SolidColorBrush"},
        {"a remote dictionary with resources of its own", dictionary(false, ""), type.c_str(),
         R"(<FixedPage.Resources><ResourceDictionary Source="/r.dict"><SolidColorBrush x:Key="k" Color="#000000"/>
            </ResourceDictionary></FixedPage.Resources>)", "ResourceDictionary", "SolidColorBrush", 1022},
        {"a key of another level's remote dictionary", dictionary(false, R"(<SolidColorBrush x:Key="k" Color="#000000"/>)"),
         type.c_str(), R"(<Canvas><Canvas.Resources><ResourceDictionary Source="/r.dict"/></Canvas.Resources></Canvas>
            <Path Data="M 0,0 L 1,1" Fill="{StaticResource k}"/>)", kPart, "Path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows reuse the name /r.dict with different contents, so what an earlier row left in
        // the shared resources has to go, or its dictionary could stand in for this row's.
        m_shared = KPL::XPSSharedResources();
        // An empty string means that no part is to be stored. Skipping the call also matters
        // because the type is null then, and a std::string must not be made from a null pointer.
        if (!row.dictionary.empty()) m_parts.add("/r.dict", row.dictionary, row.type);
        try {
            read(row.page);
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), row.code);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), row.part);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), row.element);
        }
    }
}

// The child rules of the schema, element by element: the validators' error
// with the parent (first parameter) and, where they name one, the child.
TEST_F(XPSPageTest, ChildrenFollowTheSchemaOrder) {
    struct Row {
        const char* name;
        std::string body;
        // The rows tell four cases apart: 1020 when a required child is missing, 1021 when one
        // occurs more often than it may, 1022 when it is not allowed in that parent, and 1026 when
        // allowed children stand in the wrong order.
        int code;
        const char* parent;
        const char* child;  // null: not named
    };
    const std::string path = R"(<Path Data="M 0,0 L 1,1")";
    const std::string solid = R"(<SolidColorBrush Color="#000000"/>)";
    // Every row is well-formed XML and breaks a rule about children, so the first parameter is
    // expected to be the parent element and not the page's part. For a missing child, the second
    // parameter names what was expected: an empty Path.Stroke reports SolidColorBrush.
    const std::vector<Row> rows = {
        {"a property element after a later one", path + "><Path.Fill>" + solid +
             R"(</Path.Fill><Path.RenderTransform><MatrixTransform Matrix="1,0,0,1,0,0"/></Path.RenderTransform></Path>)",
         1026, "Path", nullptr},
        {"a property element twice", path + "><Path.Fill>" + solid + "</Path.Fill><Path.Fill>" + solid +
                                         "</Path.Fill></Path>", 1021, "Path", "Path.Fill"},
        {"two brushes in one property element", path + "><Path.Fill>" + solid + solid + "</Path.Fill></Path>", 1021,
         "Path.Fill", "SolidColorBrush"},
        {"an empty property element", path + "><Path.Stroke/></Path>", 1020, "Path.Stroke", "SolidColorBrush"},
        {"a canvas property after content", R"(<Canvas><Path Data="M 0,0 L 1,1"/><Canvas.RenderTransform>
            <MatrixTransform Matrix="1,0,0,1,0,0"/></Canvas.RenderTransform></Canvas>)", 1026, "Canvas", nullptr},
        {"a gradient without stops", path + R"(><Path.Fill><LinearGradientBrush StartPoint="0,0" EndPoint="1,1"/>
            </Path.Fill></Path>)", 1020, "LinearGradientBrush", "LinearGradientBrush.GradientStops"},
        {"a stop list with another child", path + R"(><Path.Fill><LinearGradientBrush StartPoint="0,0" EndPoint="1,1">
            <LinearGradientBrush.GradientStops><GradientStop Color="#000000" Offset="0"/>)" + solid +
             "</LinearGradientBrush.GradientStops></LinearGradientBrush></Path.Fill></Path>",
         1022, "LinearGradientBrush.GradientStops", "SolidColorBrush"},
        {"a child of a solid brush", path + R"(><Path.Fill><SolidColorBrush Color="#000000"><Path/></SolidColorBrush>
            </Path.Fill></Path>)", 1022, "SolidColorBrush", "Path"},
        {"a child of a matrix transform", R"(<Canvas><Canvas.RenderTransform><MatrixTransform Matrix="1,0,0,1,0,0">
            <MatrixTransform Matrix="1,0,0,1,0,0"/></MatrixTransform></Canvas.RenderTransform></Canvas>)", 1022,
         "MatrixTransform", "MatrixTransform"},
        {"a segment with a child", R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0"><PolyLineSegment
            Points="1,1"><PolyLineSegment Points="2,2"/></PolyLineSegment></PathFigure></PathGeometry></Path.Data></Path>)",
         1022, "PolyLineSegment", "PolyLineSegment"},
        {"a misspelt element of the page's namespace", R"(<Pth Data="M 0,0 L 1,1"/>)", 1022, "FixedPage", "Pth"},
        {"two dictionaries in one resources element", R"(<Canvas><Canvas.Resources><ResourceDictionary/>
            <ResourceDictionary/></Canvas.Resources></Canvas>)", 1021, "Canvas.Resources", "ResourceDictionary"},
        {"a transform in a dictionary", R"(<FixedPage.Resources><ResourceDictionary><MatrixTransform x:Key="m"
            Matrix="1,0,0,1,0,0"/></ResourceDictionary></FixedPage.Resources>)", 1022, "ResourceDictionary",
         "MatrixTransform"},
        {"a geometry transform after a figure", R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0">
            <PolyLineSegment Points="1,1"/></PathFigure><PathGeometry.Transform><MatrixTransform Matrix="1,0,0,1,0,0"/>
            </PathGeometry.Transform></PathGeometry></Path.Data></Path>)", 1026, "PathGeometry", nullptr},
        {"a Fallback before a Choice", R"(<Canvas xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">
            <mc:AlternateContent><mc:Fallback/><mc:Choice Requires="x"/></mc:AlternateContent></Canvas>)", 1026,
         "AlternateContent", nullptr},
        {"two Fallbacks", R"(<Canvas xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">
            <mc:AlternateContent><mc:Choice Requires="x"/><mc:Fallback/><mc:Fallback/></mc:AlternateContent></Canvas>)",
         1021, "AlternateContent", "Fallback"},
        {"a Fallback without Choice", R"(<Canvas xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">
            <mc:AlternateContent><mc:Fallback/></mc:AlternateContent></Canvas>)", 1020, "AlternateContent", "Choice"},
        {"content beside the alternatives", R"(<Canvas xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">
            <mc:AlternateContent><mc:Choice Requires="x"/><Path/></mc:AlternateContent></Canvas>)", 1022,
         "AlternateContent", "Path"},
        {"two visuals in a visual brush", path + R"(><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1">
            <VisualBrush.Visual><Path Data="M 0,0 L 1,1"/><Path Data="M 0,0 L 1,1"/></VisualBrush.Visual></VisualBrush>
            </Path.Fill></Path>)", 1021, "VisualBrush.Visual", "Path"},
    };
    for (const Row& row : rows)
        for (bool openXps : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (openXps ? " (OpenXPS)" : " (XPS)"));
            try {
                read(row.body, openXps);
                ADD_FAILURE() << "accepted";
            } catch (const KPL::IKPLError& e) {
                EXPECT_EQ(e.getErrorCode(), row.code);
                EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), row.parent);
                // The rows for a wrong order, 1026, have no child to compare, so just the code and
                // the parent are checked for them.
                if (row.child) {
                    EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), row.child);
                }
            }
        }
    // Elements of a namespace declared ignorable are left out, children and all.
    const auto page = read(R"(<Canvas xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"
        xmlns:v="urn:example:later" mc:Ignorable="v"><v:Thing><Path/></v:Thing><Path Data="M 0,0 L 1,1"/></Canvas>)");
    auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content.at(0));
    ASSERT_TRUE(canvas);
    // The first child has to be the path after the ignored element. The path inside that element
    // goes with it and must not move up into the canvas, so the next line expects no second node.
    EXPECT_TRUE(pathOf(canvas->getFirstChild()));
    EXPECT_FALSE(canvas->getFirstChild()->getNextSibling());
}

TEST(XPSValues, NumbersAreReadLocaleFree) {
    struct Row {
        const char* text;
        bool ok;
        double value;
    };
    // Blanks around the number, a sign and a missing leading zero are accepted: " -2e3 " is -2000
    // and "+.25" is 0.25. "inf" and "0x10" are in the list because the C library's strtod would
    // take both, and "1,5" because some locales would.
    const Row rows[] = {{"1.5", true, 1.5}, {" -2e3 ", true, -2000}, {"+.25", true, 0.25}, {"1,5", false, 0},
                        {"", false, 0},      {"1.5x", false, 0},     {"inf", false, 0},    {"0x10", false, 0}};
    for (const Row& r : rows) {
        // Starts at a value none of the accepted rows expects, so a call that reported success
        // without storing a number would be noticed.
        double v = -1;
        EXPECT_EQ(KPL::parseXPSNumber(r.text, v), r.ok) << r.text;
        // The value is compared after a success only; what a refused text leaves in v is not laid
        // down here.
        if (r.ok) { EXPECT_EQ(v, r.value) << r.text; }
    }
}

}  // namespace TulnOrvo::test
