// Font capture and reuse: the embedding decision, symbolic fonts, fonts by
// name, restricted and CID fonts, aliases and the growth of the list; the
// search that finds a record again and the encodings that grow.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "domadapter.h"
#include "fontfixture.h"
#include "fontprivate.h"
#include "orvojob.h"
#include "vmsysnamesidx.h"

using fonttests::Fonts;

namespace {

constexpr const char* kLatin = "/space /A /B /C /eacute /Euro";
// A job's own Helvetica: the resident font under the standard name.
constexpr const char* kHelvetica =
    "/Helvetica findfont dup length dict copy dup /FID undef dup /FontName /Helvetica put "
    "/Helvetica exch definefont";

// The embedding decision over a Type 1 font named F: each row sets switches and lists and a mode.
TEST(FontCapture, EmbeddingDecisionAndSymbolicFonts) {
    struct Case {
        const char* what;
        const char* names;  // the Encoding from code 32
        uint32_t switches;
        bool neverF, alwaysF;
        int mode;
        bool embed, symbolic;
    } cases[] = {
        {"Latin names only: non-symbolic, embedded with EmbedAllFonts", kLatin, DIST_SW_EMBED_ALL_FONTS, false, false,
         0, true, false},
        {"Latin names only, EmbedAllFonts off: not embedded", kLatin, 0, false, false, 0, false, false},
        {"a name outside the set embeds even when NeverEmbed names the font", "/space /A /uni2603", 0, true, false, 0, true,
         true},
        {"NeverEmbed holds back a non-symbolic font", kLatin, DIST_SW_EMBED_ALL_FONTS, true, false, 0, false, false},
        {"AlwaysEmbed embeds with EmbedAllFonts off", kLatin, 0, false, true, 0, true, false},
        {"mode 2 does not consult NeverEmbed", kLatin, DIST_SW_EMBED_ALL_FONTS, true, false, DIST_USE_FORCE, true,
         false},
        {"mode 1 asks for embedding, NeverEmbed still applies", kLatin, 0, true, false, DIST_USE_EMBED, false, false},
    };
    for (const Case& c : cases) {
        Fonts f;
        f.state.switches = c.switches;
        f.neverEmbed(c.neverF ? std::vector<std::string>{"F"} : std::vector<std::string>{"Other"});
        f.alwaysEmbed(c.alwaysF ? std::vector<std::string>{"F"} : std::vector<std::string>{});
        DistFont* r = f.use(f.view(f.type1("F", c.names)), c.mode);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ((r->captureFlags & DIST_FONT_EMBED) != 0, c.embed) << c.what;
        EXPECT_EQ((r->descriptorFlags & DIST_FD_SYMBOLIC) != 0, c.symbolic) << c.what;
        EXPECT_EQ((r->descriptorFlags & DIST_FD_NONSYMBOLIC) != 0, !c.symbolic) << c.what;
        EXPECT_EQ(r->byName, 0) << c.what;
        EXPECT_STREQ(r->fontName, "F") << c.what;
        EXPECT_EQ(f.text(r->resourceName), "F0") << c.what;
        // The encodings are the font's, .notdef elsewhere.
        ASSERT_NE(r->encodingBlock, nullptr);
        EXPECT_EQ(f.text(r->encodingBlock->encoding[33]), "A") << c.what;
        EXPECT_EQ(f.text(r->encodingBlock->base[200]), ".notdef") << c.what;
    }
}

// The symbolic rule holds only without host information and outside DOM painting.
TEST(FontCapture, SymbolicFontsWithHostInformationFollowTheLists) {
    for (int withHost = 0; withHost < 2; ++withHost) {
        Fonts f;
        f.neverEmbed({"S"});
        DistHostFontInfo host{};
        DistInterpFont v = f.view(f.type1("S", "/space /A /uni2603"));
        int32_t index = -1;
        ASSERT_EQ(distUseFontRequested(f.ctx(), &f.content, &v, 0, withHost ? &host : nullptr, -1, &index), 0);
        DistFont* r = f.at(index);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ((r->captureFlags & DIST_FONT_EMBED) != 0, withHost == 0);
        EXPECT_TRUE(r->descriptorFlags & DIST_FD_SYMBOLIC);
    }
}

// The standard fonts by name: no descriptor values; embedded with EmbedBase14Fonts.
TEST(FontCapture, StandardFontsByName) {
    struct Case {
        uint32_t switches;
        bool always;  // AlwaysEmbed names Helvetica
        int mode;
        int byName;
        bool embed;
    } cases[] = {{DIST_SW_EMBED_ALL_FONTS, false, 0, 1, false},
                 {0, false, 0, 1, false},
                 {DIST_SW_EMBED_BASE14, false, 0, 0, true},
                 {0, true, 0, 0, true},
                 {0, false, DIST_USE_FORCE, 0, true}};
    for (const Case& c : cases) {
        Fonts f;
        f.state.switches = c.switches;
        if (c.always) f.alwaysEmbed({"Helvetica"});
        DistFont* r = f.use(f.view(kHelvetica), c.mode);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->byName, c.byName) << c.switches;
        EXPECT_EQ((r->captureFlags & DIST_FONT_EMBED) != 0, c.embed) << c.switches;
        EXPECT_STREQ(r->baseFontName, "Helvetica");
        if (c.byName) {
            EXPECT_TRUE(r->descriptorFlags == 2 || r->descriptorFlags == 0) << r->descriptorFlags;
            EXPECT_EQ(r->ascent, 0);
            EXPECT_EQ(r->capHeight, 0);
            EXPECT_EQ(r->fontBBox[2], 0);
        } else {
            EXPECT_GT(r->fontBBox[2], 0);
            EXPECT_NE(r->ascent, 0);
        }
    }
}

// A face the PDF reader substitutes for an unembedded font carries the document's font name
// (`FontData::substituteFor`): that name is the substitute name, so a standard one is captured by
// name, unembedded unless EmbedBase14Fonts asks, whatever the face's own FontName.
TEST(FontCapture, ReaderSubstitutesTakeTheDocumentsName) {
    const struct {
        const char* document;  // "" for a font that stands for none
        uint32_t switches;
        int byName;
        bool embed;
        const char* baseFontName;
    } cases[] = {
        {"Helvetica", 0, 1, false, "Helvetica"},
        {"Helvetica", DIST_SW_EMBED_ALL_FONTS, 1, false, "Helvetica"},
        {"Helvetica", DIST_SW_EMBED_BASE14, 0, true, "Helvetica"},
        {"Times-Roman", 0, 1, false, "Times-Roman"},
        {"Arial", 0, 0, false, "Arial"},
        {"", 0, 0, false, "Face"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.document) + " " + std::to_string(c.switches));
        Fonts f;
        f.state.switches = c.switches;
        const VmValue font = f.top("/Helvetica findfont dup length dict copy dup /FID undef dup /FontName /Face put "
                                   "/Face exch definefont");
        FontRec* rec = fontRecOf(font);
        ASSERT_TRUE(rec && rec->data);
        rec->data->substituteFor = c.document;
        DistInterpFont view;
        ASSERT_EQ(distFontView(f.ctx(), font, &view), 0);
        DistFont* r = f.use(view);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->byName, c.byName);
        EXPECT_EQ((r->captureFlags & DIST_FONT_EMBED) != 0, c.embed);
        EXPECT_STREQ(r->baseFontName, c.baseFontName);
        if (c.byName) {
            EXPECT_TRUE(r->descriptorFlags == 2 || r->descriptorFlags == 0) << r->descriptorFlags;
            EXPECT_EQ(r->fontBBox[2], 0);
        }
        rec->data->substituteFor.clear();
    }
}

// A restricted font stays unembedded when the host job forbids restricted fonts, AlwaysEmbed or not.
TEST(FontCapture, RestrictedFontsWhenTheHostForbidsThem) {
    for (int allowed = 0; allowed < 2; ++allowed) {
        Fonts f;
        KPL::OrvoPrivate host{};
        f.ctx()->g->hostJob = &host;
        ASSERT_EQ(KPL::domMakeAdapterState(f.ctx(), 0), 0);
        KPL::domAdapterStateOf(f.ctx())->allowRestrictedFonts = uint8_t(allowed);
        f.state.switches = DIST_SW_SUBSET_FONTS;
        f.alwaysEmbed({"R"});
        DistFont* r = f.use(f.view(f.type1("R", kLatin, 0, "/RestrictedFont true")), DIST_USE_EMBED);
        KPL::domFreeAdapterState(f.ctx());
        f.ctx()->g->hostJob = nullptr;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ((r->captureFlags & DIST_FONT_EMBED) != 0, allowed == 1);
        EXPECT_EQ((r->captureFlags & DIST_FONT_SUBSET) != 0, allowed == 1);
    }
}

// Raw names: while a DOM page is painted, an unembedded font whose used name is not its substitute name
// keeps the spaces of its name, unless ORVO_DONT_USE_RAW_REQUESTED_FONT_NAME is set.
TEST(FontCapture, RawNamesWhilePaintingDomPages) {
    struct Case {
        bool dom;
        const char* env;
        const char* expected;
    } cases[] = {{true, nullptr, "My Font"}, {true, "1", "My-Font"}, {false, nullptr, "My-Font"}};
    for (const Case& c : cases) {
        Fonts f;
        KPL::OrvoPrivate host{};
        if (c.dom) {
            f.ctx()->g->hostJob = &host;
            ASSERT_EQ(KPL::domMakeAdapterState(f.ctx(), 0), 0);
        }
        if (c.env) setenv("ORVO_DONT_USE_RAW_REQUESTED_FONT_NAME", c.env, 1);
        DistFont* r = f.use(f.view(f.type1("Orig", kLatin, 0, "/SubstFontName /Sub /NewSubstFontName (My Font) cvn")));
        unsetenv("ORVO_DONT_USE_RAW_REQUESTED_FONT_NAME");
        if (c.dom) {
            KPL::domFreeAdapterState(f.ctx());
            f.ctx()->g->hostJob = nullptr;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->captureFlags & DIST_FONT_EMBED);
        EXPECT_STREQ(r->fontName, "My Font");
        EXPECT_STREQ(r->baseFontName, c.expected) << c.dom << " " << (c.env ? c.env : "-");
    }
}

// CID fonts (a view the test makes over a dictionary): always subset when embedded; Identity-ordered ones
// embedded with EmbedAllFonts off unless the Identity-font option is set.
TEST(FontCapture, CidFontsSubsetAndIdentityOrdering) {
    struct Case {
        int32_t type;
        const char* ordering;
        uint32_t switches;
        uint8_t identityOption;
        bool embed;
    } cases[] = {
        {9, "Japan1", DIST_SW_EMBED_ALL_FONTS | DIST_SW_EMBED_DISK_CID, 0, true},
        {11, "Japan1", DIST_SW_EMBED_ALL_FONTS | DIST_SW_EMBED_DISK_CID, 0, true},
        {11, "Japan1", DIST_SW_EMBED_ALL_FONTS, 0, false},
        {9, "Identity", 0, 0, true},
        {11, "Identity", 0, 0, true},
        {11, "Identity", 0, 1, false},
    };
    for (const Case& c : cases) {
        Fonts f;
        f.state.switches = c.switches;
        f.state.identityFontOption = c.identityOption;
        DistInterpFont v;
        v.fontType = c.type;
        v.identity = 77;
        v.dict = f.dict(std::string("<< /FontName /CIDF /CIDSystemInfo << /Registry (Adobe) /Ordering (") +
                        c.ordering + ") /Supplement 6 >> >>");
        DistFont* r = f.use(v);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ((r->captureFlags & DIST_FONT_EMBED) != 0, c.embed) << c.type << c.ordering;
        EXPECT_EQ((r->captureFlags & DIST_FONT_SUBSET) != 0, c.embed) << c.type << c.ordering;
        EXPECT_EQ(r->encodingBlock, nullptr);
        EXPECT_TRUE(r->fontKindFlags & DIST_FONTKIND_CID);
        EXPECT_EQ(f.text(r->ordering), c.ordering);
        EXPECT_EQ(r->supplement, 6);
        if (c.embed) {
            EXPECT_TRUE(distIsSubsetTag(r->baseFontName)) << r->baseFontName;
        }
    }
}

// A document's CID font as the PDF reader makes it: a Type 42 font of two-byte codes over an
// embedded TrueType or CFF program, the CID system and CMap name kept in its data. It is captured
// as a Type 0 font over a CIDFontType 2 record of the program (with the document's CIDToGIDMap, if
// any, for TrueType outlines; every CID, the program's charset finding its glyph, for CFF outlines,
// which the writer makes a CIDFontType 0 font of); a substitute face keeps its simple view (and is
// painted).
TEST(FontCapture, ReaderCidFontsBecomeType0FontsOverCidFontType2) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    const std::vector<uint8_t> dejavu((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(dejavu.size(), 1000u) << "fonts-dejavu-core";
    std::vector<uint8_t> cff = dejavu;
    std::memcpy(cff.data(), "OTTO", 4);
    // The header of a bare CFF program (version 1, header size 4, offsets of 2 bytes).
    std::vector<uint8_t> bare(64, 0);
    bare[0] = 1, bare[2] = 4, bare[3] = 2;
    const std::vector<uint8_t> dejavuBytes = dejavu;
    struct Case {
        const char* name;
        const std::vector<uint8_t>* program;
        const char* registry;
        const char* cmapName;  // the reader's name of the CMap ("" for none)
        bool vertical, mapped, substitute;
        bool composite;        // the Type 0 view
        int32_t cidCount;
        const char* writtenRegistry;
        const char* writtenCMap;
    } cases[] = {
        {"identity", &dejavuBytes, "Adobe", "Identity-H", false, false, false, true, 6253, "Adobe", "Identity-H"},
        {"Auto registry, no CMap name", &dejavuBytes, "Auto", "", false, false, false, true, 6253, "Adobe", "Identity-H"},
        {"vertical", &dejavuBytes, "Adobe", "Identity-V", true, false, false, true, 6253, "Adobe", "Identity-V"},
        // DejaVu Sans's glyph count, or the map's length: CIDs past it are CID 0.
        {"a CIDToGIDMap", &dejavuBytes, "Adobe", "Identity-H", false, true, false, true, 3, "Adobe", "Identity-H"},
        {"a substitute", &dejavuBytes, "Adobe", "Identity-H", false, false, true, false, 0, "", ""},
        // CFF outlines take no map, even one the reader read.
        {"OpenType CFF outlines", &cff, "Adobe", "Identity-H", false, true, false, true, 65536, "Adobe", "Identity-H"},
        {"a bare CFF program", &bare, "Auto", "Identity-V", true, false, false, true, 65536, "Adobe", "Identity-V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fonts f;
        f.state.switches = DIST_SW_EMBED_ALL_FONTS;
        VmContext* ctx = f.ctx();
        FontData* d = fontDataNew(ctx, 42);
        ASSERT_NE(d, nullptr);
        d->sfnt = *c.program;
        d->twoByte = 1;
        d->vertical = c.vertical ? 1 : 0;
        d->substitute = c.substitute ? 1 : 0;
        if (c.mapped) d->cidToGlyph = {0, 5, 6};
        d->cidRegistry = c.registry;
        d->cidOrdering = "Identity";
        d->cidSupplement = 0;
        d->cmapName = c.cmapName;
        const float ident[6] = {1, 0, 0, 1, 0, 0};
        VmValue font = VM_NULL;
        const int made = fontMakeFromData(ctx, d, 42, ident, f.name("DejaVuSans"), VM_NULL, 0, &font);
        fontDataRelease(ctx, d);
        ASSERT_EQ(made, 0);
        f.held.push_back(font);
        DistInterpFont v;
        ASSERT_EQ(distFontView(ctx, font, &v), 0);
        if (!c.composite) {
            EXPECT_EQ(v.fontType, 42);
            EXPECT_TRUE(v.descendants.empty());
            continue;
        }
        ASSERT_EQ(v.fontType, 0);
        ASSERT_EQ(v.descendants.size(), 1u);
        EXPECT_EQ(v.descendants[0].fontType, 11);
        EXPECT_EQ(v.descendants[0].cidCount, c.cidCount);
        DistFont* r = f.use(v);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->fontType, 0);
        ASSERT_EQ(r->descendantCount, 1);
        DistFont* cid = f.at(r->descendants[0].record);
        ASSERT_NE(cid, nullptr);
        EXPECT_EQ(cid->fontType, 11);
        // The program the document embeds is embedded again, as a subset, with the document's CIDToGIDMap.
        EXPECT_TRUE(cid->captureFlags & DIST_FONT_EMBED);
        EXPECT_TRUE(cid->captureFlags & DIST_FONT_SUBSET);
        if (c.mapped && c.program != &cff) {
            ASSERT_TRUE(vmIsType(cid->cidToGidMap, VT_STRING));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(vmStr(cid->cidToGidMap)->chars),
                                  size_t(vmStr(cid->cidToGidMap)->h.length)),
                      std::string("\0\0\0\5\0\6", 6));
        } else {
            EXPECT_EQ(cid->cidToGidMap, VmValue(0));
        }
        ASSERT_TRUE(vmIsType(cid->programData, VT_STRING));
        EXPECT_EQ(size_t(vmStr(cid->programData)->h.length), c.program->size());
        EXPECT_EQ(f.text(cid->registry), c.writtenRegistry);
        EXPECT_EQ(f.text(cid->ordering), "Identity");
        EXPECT_EQ(cid->supplement, 0);
        // The Type 0 record shows the CIDFont through the document's CMap, in its direction.
        EXPECT_EQ(r->descendants[0].shownBy, r->index);
        EXPECT_EQ(r->descendantIndex, cid->index);
        EXPECT_EQ(f.text(r->cmapName), c.writtenCMap);
        EXPECT_EQ((r->captureFlags & DIST_FONT_VERTICAL) != 0, c.vertical);
        // Shown again: the same records.
        DistFont* again = f.use(v);
        EXPECT_EQ(again, r);
        EXPECT_EQ(f.state.fontCount, 2);
    }
}

// The reader's dictionary of a document's CID font carries no FontBBox or metrics: the CIDFont
// record's descriptor takes the document's FontDescriptor values, else the program's (TrueType
// head and hhea, the CFF Top DICT's FontBBox); a program that gives none leaves a zero box.
TEST(FontCapture, ReaderCidFontsTakeDescriptorValuesFromTheDocumentOrTheProgram) {
    auto file = [](const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::vector<uint8_t> dejavu = file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::vector<uint8_t> nimbus = file("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf");
    ASSERT_GT(dejavu.size(), 1000u) << "fonts-dejavu-core";
    ASSERT_GT(nimbus.size(), 1000u) << "fonts-urw-base35";
    // The bare CFF program of Nimbus Sans (its "CFF " table).
    std::vector<uint8_t> bare;
    for (uint32_t k = 0, n = uint32_t(nimbus[4] << 8 | nimbus[5]); k < n; ++k) {
        const uint8_t* e = nimbus.data() + 12 + 16 * k;
        auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3]; };
        if (std::memcmp(e, "CFF ", 4) == 0)
            bare.assign(nimbus.begin() + be32(e + 8), nimbus.begin() + be32(e + 8) + be32(e + 12));
    }
    ASSERT_GT(bare.size(), 100u);
    // Cut inside its Top DICT INDEX: no box can be read.
    std::vector<uint8_t> cut(bare.begin(), bare.begin() + 24);
    // A TrueType program whose head table is cut short.
    std::vector<uint8_t> shortHead = dejavu;
    for (uint32_t k = 0, n = uint32_t(dejavu[4] << 8 | dejavu[5]); k < n; ++k)
        if (std::memcmp(shortHead.data() + 12 + 16 * k, "head", 4) == 0) {
            uint8_t* length = shortHead.data() + 12 + 16 * k + 12;
            length[0] = length[1] = length[2] = 0, length[3] = 20;
        }
    struct Case {
        const char* name;
        const std::vector<uint8_t>* program;
        bool document;  // the document's FontDescriptor gives every value
        float box[4];
        int32_t ascent, descent, capHeight, stemV;
        float italicAngle;
    } cases[] = {
        // DejaVu Sans: head box at 2048 units per em, hhea ascender 1901 and descender -483.
        {"TrueType program", &dejavu, false, {-1021, -463, 1793, 1232}, 928, -235, 928, 0, 0},
        {"TrueType program, the document's descriptor", &dejavu, true, {-100, -250, 900, 800}, 750, -240, 700, 88, -12},
        {"CFF program", &bare, false, {-210, -299, 1032, 1075}, 1075, -299, 1075, 0, 0},
        {"CFF program, the document's descriptor", &bare, true, {-100, -250, 900, 800}, 750, -240, 700, 88, -12},
        {"CFF program cut short", &cut, false, {0, 0, 0, 0}, 0, 0, 0, 0, 0},
        {"head table cut short", &shortHead, false, {0, 0, 0, 0}, 928, -235, 928, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fonts f;
        f.state.switches = DIST_SW_EMBED_ALL_FONTS;
        VmContext* ctx = f.ctx();
        FontData* d = fontDataNew(ctx, 42);
        ASSERT_NE(d, nullptr);
        d->sfnt = *c.program;
        d->twoByte = 1;
        d->cidRegistry = "Adobe";
        d->cidOrdering = "Identity";
        d->cmapName = "Identity-H";
        if (c.document) {
            d->descriptorHas = 63;
            const float box[4] = {-100, -250, 900, 800};
            std::memcpy(d->descriptorBox, box, sizeof box);
            d->descriptorAscent = 750.6f, d->descriptorDescent = -240.4f, d->descriptorCapHeight = 700;
            d->descriptorStemV = 88, d->descriptorItalicAngle = -12;
        }
        const float ident[6] = {1, 0, 0, 1, 0, 0};
        VmValue font = VM_NULL;
        const int made = fontMakeFromData(ctx, d, 42, ident, f.name("Doc"), VM_NULL, 0, &font);
        fontDataRelease(ctx, d);
        ASSERT_EQ(made, 0);
        f.held.push_back(font);
        DistInterpFont v;
        ASSERT_EQ(distFontView(ctx, font, &v), 0);
        ASSERT_EQ(v.fontType, 0);
        DistFont* r = f.use(v);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->descendantCount, 1);
        const DistFont* cid = f.at(r->descendants[0].record);
        ASSERT_NE(cid, nullptr);
        ASSERT_EQ(cid->fontType, 11);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(cid->fontBBox[k], c.box[k]) << k;
        EXPECT_EQ(cid->ascent, c.ascent);
        EXPECT_EQ(cid->descent, c.descent);
        EXPECT_EQ(cid->capHeight, c.capHeight);
        EXPECT_EQ(cid->stemV, c.stemV);
        EXPECT_EQ(cid->italicAngle, c.italicAngle);
        // An inverted or missing box of a CID TrueType record is zeros without the unknown flag.
        EXPECT_FALSE(cid->captureFlags & DIST_FONT_BBOX_UNKNOWN);
    }
}

// Every cut of a CFF program's head and Top DICT reads inside the data: no box, or the whole one.
TEST(FontCapture, ReaderCidFontBoxesOfCutCffPrograms) {
    std::ifstream in("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf", std::ios::binary);
    const std::vector<uint8_t> otf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(otf.size(), 1000u) << "fonts-urw-base35";
    std::vector<uint8_t> bare;
    for (uint32_t k = 0, n = uint32_t(otf[4] << 8 | otf[5]); k < n; ++k) {
        const uint8_t* e = otf.data() + 12 + 16 * k;
        auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3]; };
        if (std::memcmp(e, "CFF ", 4) == 0)
            bare.assign(otf.begin() + be32(e + 8), otf.begin() + be32(e + 8) + be32(e + 12));
    }
    ASSERT_GT(bare.size(), 200u);
    Fonts f;
    VmContext* ctx = f.ctx();
    int whole = 0;
    for (size_t length = 12; length <= 200; ++length) {
        SCOPED_TRACE(length);
        FontData* d = fontDataNew(ctx, 42);
        ASSERT_NE(d, nullptr);
        // Exactly the cut, so that a read past it is a read past the data.
        d->sfnt.assign(bare.begin(), bare.begin() + std::ptrdiff_t(length));
        d->sfnt.shrink_to_fit();
        d->twoByte = 1;
        const float ident[6] = {1, 0, 0, 1, 0, 0};
        VmValue font = VM_NULL;
        const int made = fontMakeFromData(ctx, d, 42, ident, f.name("Cut"), VM_NULL, 0, &font);
        fontDataRelease(ctx, d);
        ASSERT_EQ(made, 0);
        f.held.push_back(font);
        DistInterpFont v;
        ASSERT_EQ(distFontView(ctx, font, &v), 0);
        ASSERT_EQ(v.descendants.size(), 1u);
        const DistInterpFont& cid = v.descendants[0];
        if (cid.hasBox) {
            ++whole;
            EXPECT_EQ(cid.box[0], -210);
            EXPECT_EQ(cid.box[1], -299);
            EXPECT_EQ(cid.box[2], 1032);
            EXPECT_EQ(cid.box[3], 1075);
        }
    }
    EXPECT_GT(whole, 0);
}

// Hostile or unusual dictionaries end in their errors, nothing recorded.
TEST(FontCapture, HostileFontsEndInTheirErrors) {
    struct Case {
        const char* what;
        int32_t type;
        float matrix[6];
        const char* dict;
        int error;
        int32_t records;  // left in the list
    } cases[] = {
        {"singular matrix", 2, {1, 2, 2, 4, 0, 0}, "<< /FontName /S >>", E_rangecheck, 0},
        {"zero matrix", 3, {0, 0, 0, 0, 0, 0}, "<< /FontName /S >>", E_rangecheck, 0},
        {"a type outside the handled ones", 7, {1, 0, 0, 1, 0, 0}, "<< /FontName /Odd >>", E_invalidfont, 0},
        {"CIDSystemInfo not a dictionary", 11, {1, 0, 0, 1, 0, 0}, "<< /FontName /C /CIDSystemInfo 5 >>",
         E_invalidfont, 1},
    };
    for (const Case& c : cases) {
        Fonts f;
        DistInterpFont v;
        v.fontType = c.type;
        std::memcpy(v.matrix, c.matrix, sizeof v.matrix);
        v.dict = f.dict(c.dict);
        int error = 0;
        f.job->job().messages.clear();
        EXPECT_EQ(f.use(v, 0, &error), nullptr) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(f.state.fontCount, c.records) << c.what;
        if (c.type == 7) {
            EXPECT_EQ(f.job->job().messages, "%%[ Error: type 7 fonts are not supported; font=Odd ]%%\n");
        }
    }
}

// A dropped page releases what the records hold for writing; the records stay.
TEST(FontCapture, ReleasingFontData) {
    Fonts f;
    const std::vector<uint8_t> bytes = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(bytes.size(), 1000u);
    f.job->defineStrings("Sfnts", bytes);
    DistHostFontInfo host{};
    host.psfontname = f.top("(Host Name)");
    host.cidcharset = f.name("Adobe-Identity-0");
    DistInterpFont v = f.view("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding [/A] /FontName /TT "
                              "/CharStrings << /.notdef 0 /A 36 >> /sfnts Sfnts /FontBBox [0 0 1 1] >> definefont");
    int32_t index = -1;
    ASSERT_EQ(distUseFontRequested(f.ctx(), &f.content, &v, DIST_USE_EMBED, &host, -1, &index), 0);
    DistFont* r = f.at(index);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->baseFontName, "HostName");  // the requested name, a Type 42 font's spaces removed
    ASSERT_NE(r->host, nullptr);
    EXPECT_NE(r->host, &host);  // the record's own copy
    ASSERT_TRUE(vmIsType(r->programData, VT_STRING));
    EXPECT_EQ(vmStr(r->programData)->h.length, int64_t(bytes.size()));
    distReleaseFontData(f.ctx(), r);
    EXPECT_EQ(r->host, nullptr);
    EXPECT_EQ(r->programData, VmValue(0));
    EXPECT_EQ(r->glyphTable.buckets, nullptr);
    EXPECT_EQ(f.state.fontCount, 1);
}

// An sfnts string of odd length carries one pad byte: strings of 65,535 and 1,001 bytes give 66,534 bytes
// of the program, so the record's TrueType data is the font's file byte for byte.
TEST(FontCapture, OddSfntsStringsLoseTheirPadByte) {
    Fonts f;
    const std::vector<uint8_t> bytes = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(bytes.size(), 100000u);
    ASSERT_EQ(bytes.size() % 2, 0u);
    std::vector<uint8_t> first(bytes.begin(), bytes.begin() + 65534), second(bytes.begin() + 65534, bytes.begin() + 66534);
    first.push_back(0xEE);
    second.push_back(0xEE);
    const std::vector<uint8_t> rest(bytes.begin() + 66534, bytes.end());
    f.job->defineStrings("First", first, first.size());
    f.job->defineStrings("Second", second, second.size());
    f.job->defineStrings("Rest", rest, rest.size());
    DistInterpFont v = f.view("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding [/A] /FontName /TT "
                              "/CharStrings << /.notdef 0 /A 36 >> /sfnts [First 0 get Second 0 get Rest 0 get] "
                              "/FontBBox [0 0 1 1] >> definefont");
    EXPECT_EQ(v.trueTypeLength, int64_t(bytes.size()));
    int32_t index = -1;
    ASSERT_EQ(distUseFont(f.ctx(), &f.content, &v, DIST_USE_EMBED, &index), 0);
    DistFont* r = f.at(index);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(vmIsType(r->programData, VT_STRING));
    const VmString* data = vmStr(r->programData);
    ASSERT_EQ(data->h.length, int64_t(bytes.size()));
    EXPECT_EQ(std::memcmp(data->chars, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(std::memcmp(data->chars + 65534, bytes.data() + 65534, 1000), 0);
}

// A FontBBox that is not four numbers is zeros with the unknown flag; an Encoding of any length is read.
TEST(FontCapture, OddBoxesAndEncodings) {
    const char* boxes[] = {"/FontBBox 5", "/FontBBox [1 2 3]", "/FontBBox [(a) 0 1 1]", "/FontBBox [0 0 0 0]"};
    for (const char* box : boxes) {
        Fonts f;
        DistInterpFont v;
        v.fontType = 3;
        v.identity = 1;
        v.dict = f.dict(std::string("<< /FontName /B3 ") + box + " >>");
        DistFont* r = f.use(v);
        ASSERT_NE(r, nullptr) << box;
        EXPECT_TRUE(r->captureFlags & DIST_FONT_BBOX_UNKNOWN) << box;
        EXPECT_EQ(r->fontBBox[0] + r->fontBBox[1] + r->fontBBox[2] + r->fontBBox[3], 0) << box;
    }
    for (int length : {0, 3, 256, 300}) {
        Fonts f;
        DistFont* r = f.use(f.view("/E << /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding " +
                                    std::to_string(length) + " array dup length 0 gt { dup 0 /A put } if "
                                    "/BuildChar { pop pop } >> definefont"));
        ASSERT_NE(r, nullptr) << length;
        EXPECT_EQ(f.text(r->encodingBlock->encoding[0]), length ? "A" : ".notdef") << length;
        EXPECT_EQ(f.text(r->encodingBlock->encoding[255]), ".notdef") << length;
    }
}

// An empty name gives an anonymous name; the 33rd record grows the list from 32 to 64.
TEST(FontCapture, AnonymousNamesAndListGrowth) {
    Fonts f;
    DistInterpFont v;
    v.fontType = 3;
    v.dict = f.dict("<< /FontBBox [0 0 1 1] >>");
    for (int k = 0; k < 33; ++k) {
        v.identity = uint64_t(k + 1);
        DistFont* r = f.use(v);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->baseFontName, "Anonymous-" + std::to_string(k + 1));
        EXPECT_EQ(f.state.fontCapacity, k < 32 ? 32 : 64) << k;
        EXPECT_EQ(r->index, k);
    }
    EXPECT_EQ(f.state.fontCount, 33);
    EXPECT_EQ(f.state.fonts[40], nullptr);
}

// A DistillerAlias font captures its alias first, with the dictionary's Page as the variant.
TEST(FontCapture, AliasFontsCaptureTheirAliasFirst) {
    Fonts f;
    f.state.switches = DIST_SW_EMBED_BASE14;
    DistFont* r =
        f.use(f.view(f.type1("Target", kLatin, 0) + " pop " +
                     f.type1("Aliased", kLatin, 0, "/DistillerAlias /Target /Page 3")));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(f.state.fontCount, 2);
    DistFont* alias = f.at(r->aliasIndex);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->index, 0);
    EXPECT_STREQ(alias->fontName, "Target");
    EXPECT_EQ(alias->variant, 3);
    EXPECT_EQ(f.text(r->aliasName), "Target");
    // The alias' name carries the variant and a tag.
    ASSERT_NE(alias->baseFontName, nullptr);
    EXPECT_TRUE(distIsSubsetTag(alias->baseFontName)) << alias->baseFontName;
    EXPECT_STREQ(alias->baseFontName + 7, "Target#3");
}

// Fonts captured inside a Type 3 glyph procedure are noted once in its used fonts.
TEST(FontCapture, Type3GlyphProceduresNoteTheirFonts) {
    Fonts f;
    DistInterpFont t3;
    t3.fontType = 3;
    t3.identity = 5;
    t3.dict = f.dict("<< /FontName /T3 >>");
    DistFont* type3 = f.use(t3);
    ASSERT_NE(type3, nullptr);
    f.content.type3Capture = type3->index + 1;
    const DistInterpFont inner = f.view(f.type1("Inner", kLatin, 100));
    DistFont* a = f.use(inner);
    DistFont* b = f.use(inner);
    ASSERT_EQ(a, b);
    int n = 0;
    for (DistFontDependency* d = type3->dependencies; d; d = d->next, ++n) EXPECT_EQ(d->index, a->index);
    EXPECT_EQ(n, 1);
}

// --- Reuse -----------------------------------------------------------------------------------------------

// A font defined again with the same UniqueID, name, matrix and encoding reuses its record; a makefont
// copy makes a new record whose parent is the first.
TEST(FontReuse, RedefinitionsAndMakefontCopies) {
    Fonts f;
    DistFont* first = f.use(f.view(f.type1("U", kLatin, 4242)));
    DistFont* again = f.use(f.view(f.type1("U", kLatin, 4242)));
    EXPECT_EQ(first, again);
    DistFont* copy = f.use(f.view("/U findfont [2 0 0 2 0 0] makefont"));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, first);
    EXPECT_EQ(copy->parentIndex, first->index);
    EXPECT_EQ(first->parentIndex, -1);
    EXPECT_EQ(f.state.fontCount, 2);
    // Computed identities (no UniqueID) find the record again as well; another program under the
    // same name is another font.
    DistFont* c1 = f.use(f.view(f.type1("NoId", kLatin)));
    DistFont* c2 = f.use(f.view(f.type1("NoId", kLatin)));
    EXPECT_EQ(c1, c2);
    EXPECT_GE(c1->identity, 16777216u);
    DistFont* c3 = f.use(f.view("/NoId findfont dup length dict copy dup /FID undef dup /CharStrings "
                                "<< /.notdef <8bf8880d0e> >> put /NoId exch definefont"));
    ASSERT_NE(c3, nullptr);
    EXPECT_NE(c3, c1);
    EXPECT_NE(c3->identity, c1->identity);
    EXPECT_EQ(c3->parentIndex, -1);
}

// Type 42 fonts without a UniqueID get computed identities from their sfnt data: the font shown again
// finds its record, the same program defined again (a new program record of the interpreter) has the
// same identity, one byte changed in a table another; each program's own digest serves every later
// view of it.
TEST(FontReuse, TrueTypeRedefinitionsByTheirData) {
    Fonts f;
    std::vector<uint8_t> bytes = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(bytes.size(), 100000u);
    f.job->defineStrings("Same", bytes);
    bytes[bytes.size() / 2] ^= 0x55;
    f.job->defineStrings("Other", bytes);
    auto define = [](const char* sfnts) {
        return std::string("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding [/A] /FontName /TT "
                           "/CharStrings << /.notdef 0 /A 36 >> /sfnts ") +
               sfnts + " /FontBBox [0 0 1 1] >> definefont";
    };
    DistFont* first = f.use(f.view(define("Same")));
    ASSERT_NE(first, nullptr);
    EXPECT_GE(first->identity, 16777216u);
    for (int again = 0; again < 3; ++again) EXPECT_EQ(f.use(f.view("/TT findfont")), first) << again;
    DistFont* redefined = f.use(f.view(define("Same")));
    ASSERT_NE(redefined, nullptr);
    EXPECT_EQ(redefined->identity, first->identity);
    DistFont* other = f.use(f.view(define("Other")));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_NE(other->identity, first->identity);
    EXPECT_EQ(f.use(f.view("/TT findfont")), other);
}

// Encodings: additions at .notdef codes are served and merged; a changed glyph is not; short encodings
// compare as .notdef beyond their end.
TEST(FontReuse, EncodingCompatibility) {
    struct Case {
        const char* what;
        const char* second;  // the second definition's names from code 32
        bool same;
        const char* at34;    // the first record's entry at code 34 afterwards
    } cases[] = {
        {"identical", "/space /A", true, ".notdef"},
        {"adds a glyph at a .notdef code", "/space /A /B", true, "B"},
        {"maps a code to another glyph", "/space /Z", false, ".notdef"},
        {"removes a glyph only", "/space", true, ".notdef"},
    };
    for (const Case& c : cases) {
        Fonts f;
        DistFont* first = f.use(f.view(f.type1("Enc", "/space /A", 9)));
        DistFont* second = f.use(f.view(f.type1("Enc", c.second, 9)));
        EXPECT_EQ(first == second, c.same) << c.what;
        EXPECT_EQ(f.text(first->encodingBlock->encoding[34]), c.at34) << c.what;
        EXPECT_EQ(f.text(first->encodingBlock->base[34]), c.at34) << c.what;
        if (std::strcmp(c.at34, "B") == 0) {
            EXPECT_TRUE(first->captureFlags & DIST_FONT_SUBSET) << c.what;
        }
    }
    // An Encoding of three entries against a record of .notdef beyond them.
    Fonts f;
    DistFont* a = f.use(f.view("/Short << /FontType 3 /FontMatrix [1 0 0 1 0 0] /UniqueID 12 /FontName /Short "
                               "/Encoding [/a /b /c] /BuildChar { pop pop } >> definefont"));
    DistFont* b = f.use(f.view("/Short << /FontType 3 /FontMatrix [1 0 0 1 0 0] /UniqueID 12 /FontName /Short "
                               "/Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop "
                               "dup 0 [/a /b /c] putinterval /BuildChar { pop pop } >> definefont"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(f.state.fontCount, 1);
}

// A CFF font captured twice with the same identity but other program bytes keeps one record, which
// becomes a subset; the last-resort scan (matrices ignored) runs only for computed identities.
TEST(FontReuse, FontProgramsAndTheLastResortScan) {
    Fonts f;
    VmDict* d = f.dict("<< /FontName /Cff /Encoding [/A] >>");
    const VmValue one = f.top("(program one)"), two = f.top("(program two)");
    DistInterpFont v;
    v.fontType = 2;
    v.identity = 500;
    v.dict = d;
    fonttests::encodingOf(f.ctx(), v);
    v.cffData = one;
    DistFont* r = f.use(v, DIST_USE_EMBED);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->captureFlags & DIST_FONT_SUBSET);
    ASSERT_TRUE(vmIsType(r->programData, VT_STRING));
    EXPECT_NE(r->programData, one);  // a copy
    v.cffData = two;
    EXPECT_EQ(f.use(v, DIST_USE_EMBED), r);
    EXPECT_TRUE(r->captureFlags & DIST_FONT_SUBSET);

    struct Case {
        uint64_t identity;
        bool reused;
    } cases[] = {{600, false}, {16777216 + 600, true}};
    for (const Case& c : cases) {
        Fonts g;
        DistInterpFont w;
        w.fontType = 2;
        w.identity = c.identity;
        w.dict = g.dict("<< /FontName /Scan /Encoding [/A] >>");
        fonttests::encodingOf(g.ctx(), w);
        w.cffData = g.top("(same program)");
        DistFont* first = g.use(w, DIST_USE_EMBED);
        w.matrix[0] = w.matrix[3] = 0.002f;  // a matrix the first scan refuses
        DistFont* second = g.use(w, DIST_USE_EMBED);
        EXPECT_EQ(first == second, c.reused) << c.identity;
        if (!c.reused) {
            EXPECT_EQ(second->parentIndex, first->index);
        }
    }
}

// The hint: returned when it serves; set aside when its name differs, yet still the parent of a new record.
TEST(FontReuse, HintIndices) {
    Fonts f;
    DistInterpFont v;
    v.fontType = 3;
    v.identity = 61;
    v.dict = f.dict("<< /FontName /Hinted /Encoding [/A] >>");
    fonttests::encodingOf(f.ctx(), v);
    DistFont* older = f.use(v);
    DistFont* newer = nullptr;
    ASSERT_EQ(distNewFontRecord(f.ctx(), &f.content, 3, &newer), 0);  // a twin the scan would meet first
    newer->identity = 61;
    std::memcpy(newer->fontMatrix, older->fontMatrix, sizeof newer->fontMatrix);
    newer->fontName = static_cast<char*>(memAlloc(f.ctx(), 7));
    std::memcpy(newer->fontName, "Hinted", 7);
    for (int c = 0; c < 256; ++c) newer->encodingBlock->base[c] = older->encodingBlock->base[c];
    int32_t index = -1;
    ASSERT_EQ(distUseFontRequested(f.ctx(), &f.content, &v, 0, nullptr, older->index, &index), 0);
    EXPECT_EQ(index, older->index);
    ASSERT_EQ(distUseFontRequested(f.ctx(), &f.content, &v, 0, nullptr, -1, &index), 0);
    EXPECT_EQ(index, newer->index);
    // A hint of another name is set aside; it is still the first record of the font met.
    DistInterpFont other = v;
    other.dict = f.dict("<< /FontName /Other /Encoding [/A] >>");
    fonttests::encodingOf(f.ctx(), other);
    ASSERT_EQ(distUseFontRequested(f.ctx(), &f.content, &other, 0, nullptr, older->index, &index), 0);
    DistFont* made = f.at(index);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(f.state.fontCount, 3);
    EXPECT_EQ(made->parentIndex, older->index);
    EXPECT_STREQ(made->fontName, "Other");
}

// distFontForGlyph: the newest variant holding the name, else the oldest with a free code, else a new one.
TEST(FontReuse, ReencodedVariants) {
    Fonts f;
    const DistInterpFont v = f.view(f.type1("V", kLatin, 31));
    DistFont* root = f.use(v);
    ASSERT_NE(root, nullptr);
    int32_t index = -1;
    // No variant yet: a new one, its encodings .notdef throughout, the root as parent.
    ASSERT_EQ(distFontForGlyph(f.ctx(), &f.content, &v, root, f.name("ring"), &index), 0);
    DistFont* first = f.at(index);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->parentIndex, root->index);
    EXPECT_EQ(f.text(first->encodingBlock->encoding[33]), ".notdef");
    // The oldest variant with a free code serves while no variant holds the name.
    ASSERT_EQ(distFontForGlyph(f.ctx(), &f.content, &v, root, f.name("ring"), &index), 0);
    EXPECT_EQ(index, first->index);
    // Fill the first variant's codes: a second variant is made; from a variant the root is found.
    const VmValue filler = f.name("x");
    for (int c = 1; c < 256; ++c) first->encodingBlock->encoding[c] = filler;
    ASSERT_EQ(distFontForGlyph(f.ctx(), &f.content, &v, first, f.name("ring"), &index), 0);
    DistFont* second = f.at(index);
    ASSERT_NE(second, first);
    EXPECT_EQ(second->parentIndex, root->index);
    // Both hold "x": the newest is the answer.
    second->encodingBlock->encoding[7] = filler;
    ASSERT_EQ(distFontForGlyph(f.ctx(), &f.content, &v, root, filler, &index), 0);
    EXPECT_EQ(index, second->index);
    // Neither holds the name and both have a free code: the oldest is the answer.
    first->encodingBlock->encoding[200] = f.name(".notdef");
    ASSERT_EQ(distFontForGlyph(f.ctx(), &f.content, &v, second, f.name("ogonek"), &index), 0);
    EXPECT_EQ(index, first->index);
    EXPECT_EQ(f.state.fontCount, 3);
}

}  // namespace
