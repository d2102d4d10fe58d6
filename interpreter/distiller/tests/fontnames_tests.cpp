// PDF font names, subset tags and descriptor values; composite fonts, their
// wrappers, host CID pairs and the program data the writer embeds.
#include <cstring>

#include "fontfixture.h"
#include "fontprivate.h"
#include "vmsysnamesidx.h"

using fonttests::Fonts;

namespace {

DistFont* record(Fonts& f, int32_t type) {
    DistFont* r = nullptr;
    EXPECT_EQ(distNewFontRecord(f.ctx(), &f.content, type, &r), 0);
    return r;
}

bool tagged(const char* name) {
    if (!name || std::strlen(name) < 7) return false;
    for (int k = 0; k < 6; ++k)
        if (name[k] < 'A' || name[k] > 'Z') return false;
    return name[6] == '+';
}

// distBaseFontName: anonymous names, spaces, underscores, variants and tags.
TEST(FontNames, BaseFontNames) {
    struct Case {
        const char* what;
        int32_t type;
        const char* name;
        int underscores, subset;
        int32_t variant;
        int raw;
        const char* expected;  // after the tag when tagged
        bool tag;
    } cases[] = {
        {"spaces become hyphens", 2, "My Font Name", 0, 0, 0, 0, "My-Font-Name", false},
        {"Type 42 drops its spaces", 42, "My Font", 0, 0, 0, 0, "MyFont", false},
        {"raw names keep their spaces", 42, "My Font", 0, 0, 0, 1, "My Font", false},
        {"underscores become points", 2, "A_B_C", 1, 0, 0, 0, "A.B.C", false},
        {"underscores kept when not asked", 2, "A_B", 0, 0, 0, 0, "A_B", false},
        {"both at once", 2, "A_B C", 1, 0, 0, 0, "A.B-C", false},
        {"a subset gets a tag", 2, "Sub", 0, 1, 0, 0, "Sub", true},
        {"variant 3", 2, "Times-Roman", 0, 0, 3, 0, "Times-Roman#3", true},
        {"a tagged name keeps its tag", 2, "ABCDEF+Kept", 0, 1, 0, 0, "ABCDEF+Kept", false},
        {"a tag-like name with a small letter is not a tag", 2, "ABCDEf+X", 0, 1, 0, 0, "ABCDEf+X", true},
    };
    for (const Case& c : cases) {
        Fonts f;
        DistFont* r = record(f, c.type);
        ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, r, c.name, c.underscores, c.subset, c.variant, c.raw), 0);
        const std::string got = r->baseFontName;
        if (c.tag) {
            ASSERT_TRUE(tagged(r->baseFontName)) << c.what << ": " << got;
            EXPECT_EQ(got.substr(7), c.expected) << c.what;
        } else {
            EXPECT_EQ(got, c.expected) << c.what;
        }
        EXPECT_EQ((r->captureFlags & DIST_FONT_SUBSET) != 0, c.subset || c.variant) << c.what;
    }
}

TEST(FontNames, AnonymousNamesCountPerJobAndTakeTags) {
    Fonts f;
    DistFont* a = record(f, 3);
    DistFont* b = record(f, 3);
    ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, a, nullptr, 0, 1, 0, 0), 0);
    ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, b, "", 0, 1, 0, 0), 0);
    ASSERT_TRUE(tagged(a->baseFontName));
    ASSERT_TRUE(tagged(b->baseFontName));
    EXPECT_STREQ(a->baseFontName + 7, "Anonymous-1");
    EXPECT_STREQ(b->baseFontName + 7, "Anonymous-2");
    // A declared subset keeps its subset flag clear.
    DistFont* d = record(f, 2);
    d->captureFlags |= DIST_FONT_DECLARED_SUBSET;
    ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, d, "Declared", 0, 1, 0, 0), 0);
    EXPECT_FALSE(d->captureFlags & DIST_FONT_SUBSET);
    EXPECT_TRUE(tagged(d->baseFontName));
}

// Tags follow the clock and the generator: a fixed clock and seed give the same tag; the six letters
// are the seed's base-26 digits.
TEST(FontNames, SubsetTagsFromTheClockAndGenerator) {
    Fonts f;
    osSetFixedClock(f.ctx(), 1, 0);
    vmRandomSeed(f.ctx(), 99);
    const int32_t next = vmRandomNext(f.ctx());
    vmRandomSeed(f.ctx(), 99);
    DistFont* r = record(f, 2);
    ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, r, "T", 0, 1, 0, 0), 0);
    uint32_t x = uint32_t(next);
    std::string expected(6, 'A');
    for (int k = 5; k >= 0; --k, x /= 26) expected[size_t(k)] = char('A' + x % 26);
    EXPECT_EQ(std::string(r->baseFontName), expected + "+T");
    osSetFixedClock(f.ctx(), 0, 0);
}

// distUniqueSubsetName: a tag stays until another record has the same full name.
TEST(FontNames, UniqueSubsetNames) {
    Fonts f;
    DistFont* a = record(f, 2);
    DistFont* b = record(f, 2);
    for (DistFont* r : {a, b}) {
        r->captureFlags |= DIST_FONT_EMBED | DIST_FONT_SUBSET;
        ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, r, "ABCDEF+Same", 0, 1, 0, 0), 0);
    }
    ASSERT_EQ(distUniqueSubsetName(f.ctx(), &f.content, a), 0);
    EXPECT_TRUE(tagged(a->baseFontName));
    EXPECT_STREQ(a->baseFontName + 7, "Same");
    EXPECT_STRNE(a->baseFontName, "ABCDEF+Same");
    // b is now alone with its name and keeps it.
    ASSERT_EQ(distUniqueSubsetName(f.ctx(), &f.content, b), 0);
    EXPECT_STREQ(b->baseFontName, "ABCDEF+Same");
    // A subset record without a tag gets one; a record not embedded is left alone.
    DistFont* c = record(f, 2);
    c->captureFlags |= DIST_FONT_EMBED | DIST_FONT_SUBSET;
    ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, c, "Plain", 0, 0, 0, 0), 0);
    c->captureFlags |= DIST_FONT_SUBSET;
    ASSERT_EQ(distUniqueSubsetName(f.ctx(), &f.content, c), 0);
    EXPECT_TRUE(tagged(c->baseFontName));
    DistFont* d = record(f, 2);
    ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, d, "Loose", 0, 0, 0, 0), 0);
    d->captureFlags |= DIST_FONT_SUBSET;
    ASSERT_EQ(distUniqueSubsetName(f.ctx(), &f.content, d), 0);
    EXPECT_STREQ(d->baseFontName, "Loose");
    EXPECT_TRUE(distIsSubsetTag("ABCDEF+"));
    EXPECT_FALSE(distIsSubsetTag("ABCDEF"));
    EXPECT_FALSE(distIsSubsetTag("ABCDE1+X"));
}

// Names of any length are built whole.
TEST(FontNames, LongNames) {
    Fonts f;
    const std::string longName(20000, 'N');
    DistFont* r = record(f, 2);
    ASSERT_EQ(distBaseFontName(f.ctx(), &f.content, r, (longName + " x_y").c_str(), 1, 1, 12, 0), 0);
    EXPECT_EQ(std::string(r->baseFontName).substr(7), longName + "-x.y#12");
}

// The FontBBox by type: 1000-unit boxes, zeros for inverted TrueType boxes, the unknown flag of Type 3.
TEST(FontDescriptors, FontBoxes) {
    struct Case {
        const char* what;
        int32_t type;
        const char* box;
        float scale;
        int32_t off;
        float expected[4];
        bool unknown;
    } cases[] = {
        {"Type 1 in 1000 units", 2, "[-50.4 -200.75 950 800]", 1.0f, 0, {-50, -201, 950, 800}, false},
        {"Type 42 in its units", 42, "[0 -0.25 1 1]", 1000.0f, 0, {0, -250, 1000, 1000}, false},
        {"inverted TrueType CID box", 11, "[0 0 -1 -1]", 1000.0f, 0, {0, 0, 0, 0}, false},
        {"too tall TrueType box", 42, "[0 -60 1 60]", 1000.0f, 0, {0, 0, 0, 0}, false},
        {"Type 3 box unknown", 3, "[0 0 10 10]", 1.0f, 0, {0, 0, 0, 0}, true},
        {"Type 3 box kept by the option", 3, "[0 0 10 10]", 1.0f, 536870912, {0, 0, 10, 10}, false},
        {"an inverted Type 1 box", 2, "[1000 1000 0 0]", 1.0f, 0, {0, 0, 0, 0}, true},
        {"a zero box of a Type 0 font", 0, "[0 0 0 0]", 1.0f, 0, {0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        Fonts f;
        f.state.offTulnOptimizations = c.off;
        DistInterpFont v;
        v.fontType = c.type;
        for (float& m : v.matrix) m = 0;
        v.matrix[0] = v.matrix[3] = c.type == 3 ? 1.0f : 0.001f * c.scale;
        std::memcpy(v.baseMatrix, v.matrix, sizeof v.matrix);
        v.dict = f.dict(std::string("<< /FontBBox ") + c.box + " >>");
        DistFont* r = record(f, c.type);
        distFontBBox(f.ctx(), &f.content, &v, r);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(r->fontBBox[k], c.expected[k]) << c.what << " " << k;
        EXPECT_EQ((r->captureFlags & DIST_FONT_BBOX_UNKNOWN) != 0, c.unknown) << c.what;
    }
}

// Descriptor Flags from the symbolic test, the font's marks, its name and Panose data; style suffixes.
TEST(FontDescriptors, FlagsAndStyleSuffixes) {
    struct Case {
        const char* what;
        int32_t type;
        const char* name;
        int symbolic;
        uint32_t marks;
        const char* panose;  // 12 bytes as hexadecimal, or null
        int32_t flags;
        const char* suffix;
    } cases[] = {
        {"symbolic, Bold and Italic in the name", 2, "Face-BoldItalic", 1, 0, nullptr, 4 + 64 + 262144,
         ",BoldItalic"},
        {"non-symbolic Oblique, sans-serif", 2, "Face-Oblique", 0, DIST_IF_SANS, nullptr, 32 + 64, ",Italic"},
        {"non-symbolic with no style", 2, "Face-Roman", 0, 0, nullptr, 32 + 2, ""},
        {"bold mark and fixed pitch", 2, "Face", 0, DIST_IF_BOLD | DIST_IF_FIXED | DIST_IF_SANS, nullptr,
         32 + 1 + 262144, ",Bold"},
        {"short names are not searched", 3, "Bol", 1, 0, nullptr, 4, ""},
        {"Panose adds Serif, FixedPitch and Italic", 3, "Pan", 0, 0, "000002030009000000090000", 32 + 2 + 1 + 64,
         ",Italic"},
        {"Panose of another family kind adds nothing", 3, "Pan", 0, 0, "000003030009000000090000", 32, ""},
    };
    for (const Case& c : cases) {
        Fonts f;
        DistInterpFont v;
        v.fontType = c.type;
        v.flags = c.marks;
        v.dict = f.dict("<< >>");
        DistFont* r = record(f, c.type);
        const size_t n = std::strlen(c.name);
        r->fontName = static_cast<char*>(memAlloc(f.ctx(), n + 1));
        std::memcpy(r->fontName, c.name, n + 1);
        DistHostFontInfo host{};
        if (c.panose) {
            host.hasPanose = 1;
            for (int k = 0; k < 12; ++k) host.panose[k] = uint8_t(std::stoi(std::string(c.panose + 2 * k, 2), nullptr, 16));
        }
        distFontDescriptorValues(f.ctx(), &f.content, c.panose ? &host : nullptr, c.symbolic, &v, r);
        EXPECT_EQ(r->descriptorFlags, c.flags) << c.what;
        char* name = nullptr;
        ASSERT_EQ(distAppendStyleSuffix(f.ctx(), &name, r->descriptorFlags), 0);
        EXPECT_EQ(name ? std::string(name) : std::string(), c.suffix) << c.what;
        memFree(f.ctx(), name);
        if (c.panose && (c.flags & 2) == 0) {
            EXPECT_EQ(host.panose[0], 8) << c.what;
        }
    }
}

// Metrics: the font's values, the TrueType ascender of a CID font, the box, and a FontDescriptor over all.
TEST(FontDescriptors, MetricsAndFontDescriptors) {
    Fonts f;
    DistInterpFont v;
    v.fontType = 11;
    v.unitsPerEm = 2048;
    v.ascender = 1901;
    v.descender = -483;
    v.stemV2 = -88;
    v.capHeight = 0;
    v.dict = f.dict("<< /FontInfo << /ItalicAngle -12 /Notice (Free) >> >>");
    DistFont* r = record(f, 11);
    r->fontBBox[3] = 900;
    distFontDescriptorValues(f.ctx(), &f.content, nullptr, 0, &v, r);
    EXPECT_EQ(r->ascent, 928);
    EXPECT_EQ(r->descent, -235);
    EXPECT_EQ(r->capHeight, 928);
    EXPECT_EQ(r->stemV, 88);
    EXPECT_EQ(r->italicAngle, -12);
    EXPECT_STREQ(r->notice, "Free");
    EXPECT_EQ(r->descriptorFlags, 32 + 2 + 64);
    v.dict = f.dict("<< /FontDescriptor << /Flags 6 /Ascent 700.9 /FontBBox [1 2 3 4] /StemV 50 >> >>");
    DistFont* d = record(f, 11);
    d->fontName = static_cast<char*>(memAlloc(f.ctx(), 12));
    std::memcpy(d->fontName, "Name-Italic", 12);
    distFontDescriptorValues(f.ctx(), &f.content, nullptr, 0, &v, d);
    EXPECT_EQ(d->descriptorFlags, 6);  // the descriptor ends the algorithm: no Italic from the name
    EXPECT_EQ(d->ascent, 700);
    EXPECT_EQ(d->stemV, 50);
    EXPECT_EQ(d->fontBBox[2], 3);
    // Only a CIDFontType 2 font takes the TrueType ascender and descender: a Type 42 font without
    // the interpreter's values falls back to its box.
    v.fontType = 42;
    v.dict = f.dict("<< >>");
    DistFont* t42 = record(f, 42);
    t42->fontBBox[1] = -210;
    t42->fontBBox[3] = 905;
    distFontDescriptorValues(f.ctx(), &f.content, nullptr, 0, &v, t42);
    EXPECT_EQ(t42->ascent, 905);
    EXPECT_EQ(t42->descent, -210);
}

// --- Composite fonts ----------------------------------------------------------------------------------

// DejaVu Sans as CID fonts of TrueType outlines and a Type 0 font over two of them.
class Composite : public Fonts {
public:
    Composite() {
        const std::vector<uint8_t> bytes = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        EXPECT_GT(bytes.size(), 1000u);
        job->defineStrings("DejaVuSfnts", bytes);
    }
    std::string cidFont(const std::string& name, const std::string& map, int gdBytes = 2, int count = 65535,
                        const char* registry = "Adobe") {
        return "/" + name + " << /CIDFontType 2 /CIDFontName /" + name + " /CIDSystemInfo << /Registry (" + registry +
               ") /Ordering (Identity) /Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount " +
               std::to_string(count) + " /GDBytes " + std::to_string(gdBytes) +
               " /FontBBox [0 0 1 1] /sfnts DejaVuSfnts /CIDMap " + map + " >> /CIDFont defineresource";
    }
};

TEST(CompositeFonts, Type0OverTwoCidFonts) {
    Composite f;
    f.top(f.cidFont("CidA", "0"));
    f.top(f.cidFont("CidB", "0"));
    DistFont* t0 = f.use(f.view("/Pair /Identity-H [/CidA /CidB] composefont"));
    ASSERT_NE(t0, nullptr);
    EXPECT_EQ(t0->fontType, 0);
    ASSERT_EQ(t0->descendantCount, 2);
    DistFont* a = f.at(t0->descendants[0].record);
    DistFont* b = f.at(t0->descendants[1].record);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(t0->descendants[0].shownBy, t0->index);
    EXPECT_EQ(t0->descendantIndex, a->index);
    EXPECT_EQ(f.text(t0->cmapName), "Identity-H");
    DistFont* w = f.at(t0->descendants[1].shownBy);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w, b->type0Wrapper);
    EXPECT_TRUE(w->captureFlags & DIST_FONT_MADE);
    EXPECT_EQ(w->descendantIndex, b->index);
    EXPECT_STREQ(w->fontName, t0->fontName);
    EXPECT_EQ(f.state.fontCount, 4);
    // Identity-ordered descendants are embedded and subset; the showing records follow.
    EXPECT_TRUE(a->captureFlags & DIST_FONT_SUBSET);
    EXPECT_TRUE(t0->captureFlags & DIST_FONT_EMBED);
    EXPECT_TRUE(w->captureFlags & DIST_FONT_EMBED);
    // Shown again: the same records.
    EXPECT_EQ(f.use(f.view("/Pair findfont")), t0);
    EXPECT_EQ(f.state.fontCount, 4);
}

// Type 0 fonts by their mapping: FMapType 9 over a CMap of the job's own (definefont, usefont over two
// CIDFonts) is shown like composefont's, a wrapper for the second descendant under that CMap, which is
// no predefined one; a mapping without a CMap (FMapType 2 over two base fonts) captures the descendants
// and shows none of them (the show gives each its own run); a CIDFontType 1 descendant is a CID font
// record of its kind, shown through the Type 0 record.
TEST(CompositeFonts, Type0FontsByTheirMapping) {
    Composite f;
    f.top(f.cidFont("CidA", "0"));
    f.top(f.cidFont("CidB", "0"));
    f.top("/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
          "/Ordering (Identity) /Supplement 0 >> def /CMapName /JobLetters def /CMapType 1 def "
          "1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <41> <43> 1 endcidrange "
          "1 usefont 1 begincidrange <61> <63> 1 endcidrange endcmap CMapName currentdict /CMap defineresource "
          "end end");
    DistFont* t0 = f.use(f.view("/Letters << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /Encoding [0 1] "
                                "/FDepVector [/CidA /CIDFont findresource /CidB /CIDFont findresource] "
                                "/CMap /JobLetters /CMap findresource >> definefont"));
    ASSERT_NE(t0, nullptr);
    EXPECT_EQ(t0->fontType, 0);
    ASSERT_EQ(t0->descendantCount, 2);
    DistFont* a = f.at(t0->descendants[0].record);
    DistFont* b = f.at(t0->descendants[1].record);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(t0->descendants[0].shownBy, t0->index);
    EXPECT_EQ(t0->descendantIndex, a->index);
    EXPECT_EQ(f.text(t0->cmapName), "JobLetters");
    EXPECT_FALSE(t0->fontKindFlags & DIST_FONTKIND_PREDEFINED_CMAP);
    DistFont* w = f.at(t0->descendants[1].shownBy);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w, b->type0Wrapper);
    EXPECT_EQ(w->descendantIndex, b->index);
    EXPECT_EQ(f.text(w->cmapName), "JobLetters");

    Fonts g;
    DistFont* mapped = g.use(g.view("/Mapped << /FontType 0 /FMapType 2 /FontMatrix [1 0 0 1 0 0] /Encoding [0 1] "
                                    "/FDepVector [/Times-Roman findfont /Helvetica findfont] >> definefont"));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->fontType, 0);
    ASSERT_EQ(mapped->descendantCount, 2);
    for (int k = 0; k < 2; ++k) {
        DistFont* d = g.at(mapped->descendants[k].record);
        ASSERT_NE(d, nullptr) << k;
        EXPECT_EQ(d->fontType, 2) << k;
        EXPECT_EQ(mapped->descendants[k].shownBy, -1) << k;
    }
    EXPECT_EQ(mapped->descendantIndex, -1);
    EXPECT_EQ(mapped->cmapName, VM_EMPTY);
    EXPECT_EQ(g.state.fontCount, 3);

    Fonts h;
    h.top("/Procs << /CIDFontType 1 /CIDFontName /Procs /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
          "/Supplement 0 >> /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /CIDCount 4 "
          "/BuildGlyph { pop pop 1000 0 setcharwidth } >> /CIDFont defineresource");
    DistFont* procs = h.use(h.view("/ProcsH /Identity-H [/Procs] composefont"));
    ASSERT_NE(procs, nullptr);
    ASSERT_EQ(procs->descendantCount, 1);
    DistFont* d = h.at(procs->descendants[0].record);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->fontType, 10);
    EXPECT_TRUE(d->fontKindFlags & DIST_FONTKIND_CID);
    EXPECT_EQ(d->encodingBlock, nullptr);
    EXPECT_EQ(procs->descendants[0].shownBy, procs->index);
    EXPECT_EQ(procs->descendantIndex, d->index);
    EXPECT_EQ(f.text(d->registry), "Adobe");
}

// A later descendant that already has a wrapper is shown by it.
TEST(CompositeFonts, ADescendantWithAWrapperKeepsIt) {
    Composite f;
    f.top(f.cidFont("CidA", "0"));
    DistFont* b = f.use(f.view(f.cidFont("CidB", "0")));
    ASSERT_NE(b, nullptr);
    DistFont* w = nullptr;
    ASSERT_EQ(distType0Wrapper(f.ctx(), &f.content, nullptr, b, &w), 0);
    DistFont* t0 = f.use(f.view("/Pair /Identity-H [/CidA /CidB] composefont"));
    ASSERT_NE(t0, nullptr);
    ASSERT_EQ(t0->descendantCount, 2);
    EXPECT_EQ(t0->descendants[1].record, b->index);
    EXPECT_EQ(t0->descendants[1].shownBy, w->index);
    EXPECT_EQ(f.state.fontCount, 4);  // CidB, its wrapper, the Type 0 font and CidA
    EXPECT_EQ(w->fontName, nullptr);   // nothing else changes for it
    EXPECT_EQ(w->glyphScale, 1.0f);
}

TEST(CompositeFonts, CidFontAloneGetsOneIdentityWrapper) {
    Composite f;
    DistFont* cid = f.use(f.view(f.cidFont("Alone", "0")));
    ASSERT_NE(cid, nullptr);
    DistFont* w = nullptr;
    ASSERT_EQ(distType0Wrapper(f.ctx(), &f.content, nullptr, cid, &w), 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(f.text(w->cmapName), "Identity-H");
    EXPECT_EQ(w->descendantIndex, cid->index);
    EXPECT_EQ(w->glyphScale, 1.0f);
    EXPECT_EQ(w->captureFlags & (DIST_FONT_EMBED | DIST_FONT_SUBSET), cid->captureFlags & (DIST_FONT_EMBED | DIST_FONT_SUBSET));
    DistFont* again = nullptr;
    ASSERT_EQ(distType0Wrapper(f.ctx(), &f.content, nullptr, cid, &again), 0);
    EXPECT_EQ(again, w);
}

// The CIDToGIDMap: none for the identity, 2 bytes per CID otherwise; a short map is the read's error.
TEST(CompositeFonts, CidToGlyphMaps) {
    struct Case {
        const char* map;
        int gdBytes, count;
        int error;
        const char* expected;  // hexadecimal, or "" for none
    } cases[] = {
        {"<000000010002>", 2, 3, 0, ""},
        {"<000000240025>", 2, 3, 0, "000000240025"},
        {"<002425>", 1, 3, 0, "000000240025"},
        {"[<0000> <0024> <0025>]", 2, 3, 0, "000000240025"},
        {"<00000001>", 2, 3, E_rangecheck, ""},
        {"<000000>", 1, 3, 0, "000000000000"},
        {"0", 2, 3, 0, ""},
        {"2", 2, 3, 0, "000200030004"},
        {"<< 1 36 2 37 >>", 2, 3, 0, "000000240025"},
    };
    for (const Case& c : cases) {
        Composite f;
        DistInterpFont v = f.view(f.cidFont("Mapped", "0"));
        v.cidMap = f.top(c.map);
        v.gdBytes = c.gdBytes;
        v.cidCount = c.count;
        DistFont* r = record(f, 11);
        r->fontName = static_cast<char*>(memAlloc(f.ctx(), 2));
        std::memcpy(r->fontName, "M", 2);
        EXPECT_EQ(distFontProgramRefs(f.ctx(), &f.content, &v, r), c.error) << c.map;
        std::string hex;
        if (r->cidToGidMap) {
            const VmString* s = vmStr(r->cidToGidMap);
            char b[3];
            for (int64_t k = 0; k < s->h.length; ++k) {
                std::snprintf(b, sizeof b, "%02x", s->chars[k]);
                hex += b;
            }
        }
        EXPECT_EQ(hex, c.expected) << c.map;
        if (!c.error) {
            EXPECT_TRUE(vmIsType(r->programData, VT_STRING)) << c.map;
        }
    }
}

// Two captures of one TrueType program (a makefont copy keeps the program and the name) share the data.
TEST(CompositeFonts, TrueTypeProgramsShareTheirData) {
    Composite f;
    f.top("/DV42 << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding /FontName /DV42 "
          "/CharStrings << /.notdef 0 /A 36 >> /sfnts DejaVuSfnts /FontBBox [0 0 1 1] >> definefont");
    DistFont* a = f.use(f.view("/DV42 findfont"), DIST_USE_EMBED);
    DistFont* b = f.use(f.view("/DV42 findfont [2 0 0 2 0 0] makefont"), DIST_USE_EMBED);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    EXPECT_TRUE(vmIsType(a->programData, VT_STRING));
    EXPECT_EQ(a->programData, b->programData);
    EXPECT_TRUE(a->captureFlags & DIST_FONT_SHARED_DATA);
    EXPECT_TRUE(b->captureFlags & DIST_FONT_SHARED_DATA);
    EXPECT_EQ(a->unitsPerEm, 2048);
}

// A document's font as the PDF reader makes it: a new program record for every page that loads it
// again, of the same bytes. The font is one record (and one PDF font) however many pages load it;
// a job's Type 42 font defined twice stays two definitions; another program under the name is
// another font.
TEST(FontReuse, DocumentFontsLoadedAgainForEveryPageAreOneFont) {
    Composite f;
    const std::vector<uint8_t> dejavu = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(dejavu.size(), 1000u) << "fonts-dejavu-core";
    std::vector<uint8_t> other = dejavu;
    other[other.size() - 1] ^= 1;  // the last byte of the last table: FreeType still opens it
    // A simple font's codes, as the reader gives them.
    const VmValue names = f.top("StandardEncoding");
    auto load = [&](const std::vector<uint8_t>& program, bool twoByte) {
        FontData* d = fontDataNew(f.ctx(), 42);
        EXPECT_NE(d, nullptr);
        if (!d) return DistInterpFont{};
        d->sfnt = program;
        d->twoByte = twoByte ? 1 : 0;
        d->cidRegistry = "Adobe";
        d->cidOrdering = "Identity";
        d->cmapName = "Identity-H";
        const float ident[6] = {1, 0, 0, 1, 0, 0};
        VmValue font = VM_NULL;
        EXPECT_EQ(fontMakeFromData(f.ctx(), d, 42, ident, f.name("DejaVuSans"), twoByte ? VM_NULL : names, 0, &font),
                  0);
        fontDataRelease(f.ctx(), d);
        f.held.push_back(font);
        DistInterpFont v;
        EXPECT_EQ(distFontView(f.ctx(), font, &v), 0);
        return v;
    };
    for (const bool twoByte : {false, true}) {
        SCOPED_TRACE(twoByte ? "a CID font" : "a simple font");
        for (const int mode : {0, int(DIST_USE_EMBED)}) {
            DistFont* page1 = f.use(load(dejavu, twoByte), mode);
            DistFont* page2 = f.use(load(dejavu, twoByte), mode);
            DistFont* page3 = f.use(load(dejavu, twoByte), mode);
            ASSERT_NE(page1, nullptr);
            EXPECT_EQ(page2, page1);
            EXPECT_EQ(page3, page1);
            DistFont* changed = f.use(load(other, twoByte), mode);
            ASSERT_NE(changed, nullptr);
            EXPECT_NE(changed, page1);
            EXPECT_EQ(changed->parentIndex, -1);
            distFreeFontRecords(f.ctx(), &f.content);
        }
    }
    const std::string t42 = "/DV42 << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding "
                            "/FontName /DV42 /CharStrings << /.notdef 0 /A 36 >> /sfnts DejaVuSfnts "
                            "/FontBBox [0 0 1 1] >> definefont";
    DistFont* a = f.use(f.view(t42));
    DistFont* b = f.use(f.view(t42));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
}

// Sizes of one font: every record made for another size names the first record as its parent, the
// one whose codes and glyphs they share, not the size met before it.
TEST(FontReuse, EverySizeOfAFontHasTheFirstAsParent) {
    Composite f;
    f.top("/DV42 << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding /FontName /DV42 "
          "/CharStrings << /.notdef 0 /A 36 >> /sfnts DejaVuSfnts /FontBBox [0 0 1 1] >> definefont");
    f.top(f.cidFont("CidA", "0"));
    struct Case {
        const char* what;
        const char* font;  // PostScript leaving the unscaled font
    } cases[] = {
        {"Type 1", "/Times-Roman findfont"},
        {"Type 42", "/DV42 findfont"},
        {"Type 0 over a CIDFontType 2", "/CidAH /Identity-H [/CidA] composefont"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DistFont* first = f.use(f.view(std::string(c.font) + " 10 scalefont"));
        ASSERT_NE(first, nullptr);
        const int32_t before = f.state.fontCount;
        for (const char* size : {"12", "14", "9"}) {
            DistFont* r = f.use(f.view(std::string(c.font) + " " + size + " scalefont"));
            ASSERT_NE(r, nullptr) << size;
            EXPECT_NE(r, first) << size;
            EXPECT_EQ(r->parentIndex, first->index) << size;
        }
        EXPECT_GT(f.state.fontCount, before);
        // A size met before finds its record again.
        EXPECT_EQ(f.use(f.view(std::string(c.font) + " 12 scalefont"))->parentIndex, first->index);
    }
}

// CIDSystemInfo: "Auto" is written as "Adobe"; other registries stay; Supplement -1 when absent.
TEST(CompositeFonts, CidSystemInfo) {
    struct Case {
        const char* info;
        int error;
        const char* registry;
        int32_t supplement;
    } cases[] = {
        {"<< /Registry (Auto) /Ordering (Identity) /Supplement 2 >>", 0, "Adobe", 2},
        {"<< /Registry (Autox) /Ordering (Identity) >>", 0, "Autox", -1},
        {"<< /Registry 5 /Ordering (Identity) >>", 0, "<none>", -1},
        {"[1 2]", E_invalidfont, "<none>", -1},
    };
    for (const Case& c : cases) {
        Fonts f;
        DistInterpFont v;
        v.fontType = 9;
        v.dict = f.dict(std::string("<< /CIDSystemInfo ") + c.info + " >>");
        DistFont* r = record(f, 9);
        EXPECT_EQ(distCidSystemInfo(f.ctx(), &v, r), c.error) << c.info;
        EXPECT_EQ(f.text(r->registry), c.registry) << c.info;
        EXPECT_EQ(r->supplement, c.supplement) << c.info;
    }
}

// Host CID pairs: the CIDFontType 2 and Type 0 records of a host font shown through a CMap.
TEST(CompositeFonts, HostCidPairs) {
    struct Case {
        const char* charset;
        const char* cmap;
        int error;
        bool vertical;
    } cases[] = {
        {"Adobe-Japan1-6", "UniJIS-UTF16-V", 0, true},
        {"Adobe-Japan1-6", "UniJIS-UTF16-H", 0, false},
        {"Adobe-Japan1", "UniJIS-UTF16-H", E_typecheck, false},
        {"AdobeJapan16", "UniJIS-UTF16-H", E_typecheck, false},
        {"Adobe-Japan1-x", "UniJIS-UTF16-H", E_typecheck, false},
    };
    for (const Case& c : cases) {
        Fonts f;
        DistHostFontInfo host{};
        host.cidcharset = f.name(c.charset);
        host.cmapName = f.name(c.cmap);
        host.psfontname = f.name("HostMincho");
        DistInterpFont v = f.view(f.type1("HostMincho", "/space /A", 808));
        int32_t index = -1;
        ASSERT_EQ(distUseFontRequested(f.ctx(), &f.content, &v, 0, &host, -1, &index), 0) << c.charset;
        DistFont* r = f.at(index);
        ASSERT_NE(r, nullptr);
        r->descriptorFlags |= DIST_FD_FORCEBOLD;
        int32_t pair = -1;
        ASSERT_EQ(distHostCidPair(f.ctx(), &f.content, r, &pair), c.error) << c.charset;
        if (c.error) continue;
        DistFont* w = f.at(pair);
        ASSERT_NE(w, nullptr);
        DistFont* d = f.at(w->descendantIndex);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->fontType, 11);
        EXPECT_EQ(r->pairCidFont, d->index);
        EXPECT_EQ(d->partnerIndex, r->index);
        EXPECT_EQ(f.text(w->cmapName), c.cmap);
        EXPECT_EQ((w->captureFlags & DIST_FONT_VERTICAL) != 0, c.vertical) << c.cmap;
        EXPECT_EQ((d->captureFlags & DIST_FONT_VERTICAL) != 0, c.vertical) << c.cmap;
        EXPECT_EQ(f.text(d->registry), "Adobe");
        EXPECT_EQ(f.text(d->ordering), "Japan1");
        EXPECT_EQ(d->supplement, 6);
        EXPECT_STREQ(w->baseFontName, "HostMincho,Bold");
        EXPECT_STREQ(d->baseFontName, "HostMincho,Bold");
        EXPECT_EQ(w->glyphScale, 0.001f);
        // Asked again: the same pair.
        int32_t again = -1;
        ASSERT_EQ(distHostCidPair(f.ctx(), &f.content, r, &again), 0);
        EXPECT_EQ(again, pair);
    }
}

}  // namespace

namespace {

// The metrics of TrueType programs come from their head, hhea, OS/2 and post tables and reach the descriptor.
TEST(FontDescriptors, TrueTypeMetrics) {
    struct Case {
        const char* file;
        bool fixed, bold;
        float italic;
        int32_t flags;  // of a non-symbolic Type 42 record named "Face"
    } cases[] = {
        {"DejaVuSans.ttf", false, false, 0, 32 + 2},
        {"DejaVuSansMono.ttf", true, false, 0, 32 + 2 + 1},
        {"DejaVuSans-BoldOblique.ttf", false, true, -11, 32 + 2 + 64 + 262144},
    };
    for (const Case& c : cases) {
        Fonts f;
        const std::vector<uint8_t> bytes = fonttest::readFile(std::string("/usr/share/fonts/truetype/dejavu/") + c.file);
        ASSERT_GT(bytes.size(), 1000u) << c.file;
        f.job->defineStrings("Sfnts", bytes);
        DistInterpFont v = f.view("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding [/A] /FontName /Face "
                                  "/CharStrings << /.notdef 0 /A 36 >> /sfnts Sfnts /FontBBox [0 0 1 1] >> definefont");
        EXPECT_EQ(v.unitsPerEm, 2048) << c.file;
        EXPECT_EQ(v.ascender, 1901) << c.file;
        EXPECT_EQ(v.descender, -483) << c.file;
        EXPECT_EQ((v.flags & DIST_IF_FIXED) != 0, c.fixed) << c.file;
        EXPECT_EQ((v.flags & DIST_IF_BOLD) != 0, c.bold) << c.file;
        EXPECT_EQ(v.italicAngle, c.italic) << c.file;
        DistFont* r = record(f, 42);
        r->fontName = static_cast<char*>(memAlloc(f.ctx(), 5));
        std::memcpy(r->fontName, "Face", 5);
        distFontDescriptorValues(f.ctx(), &f.content, nullptr, 0, &v, r);
        EXPECT_EQ(r->descriptorFlags, c.flags) << c.file;
    }
}

}  // namespace
