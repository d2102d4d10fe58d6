// The device's text pieces that need no document: font name clean-up, and
// control 55 answering the glyph a substitute remapped a CID to.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "domdvfonts.h"
#include "domdvtest.h"
#include "fontprivate.h"
#include "vmcore.h"

namespace {

TEST(DomDvFontNames, DecorationsAreRemoved) {
    struct CCase {
        const char* in;
        bool removeBlanks;
        const char* out;
        bool subset;
    };
    const CCase cases[] = {
        {"TulnEmbedded_ABCDEF+Times Bold*12", true, "TimesBold", true},
        {"ABCDEF+", true, "Fallback", true},
        {"ABCDEf+Font", true, "ABCDEf+Font", false},
        {"Font*", true, "Font*", false},
        {"*12", true, "*12", false},
        {"Font*1a", true, "Font*1a", false},
        {"A*1*23", true, "A*1", false},
        {"", true, "Fallback", false},
        {"Times Bold", false, "Times Bold", false},
        {"TulnEmbedded_", true, "Fallback", false},
    };
    for (const CCase& c : cases) {
        std::string name = c.in;
        bool subset = !c.subset;
        TulnOrvo::normaliseFontName(name, subset, "Fallback", c.removeBlanks);
        EXPECT_EQ(name, c.out) << c.in;
        EXPECT_EQ(subset, c.subset) << c.in;
    }
}

// A font over DejaVu Sans as the PDF reader makes a substitute: CIDs 1 to
// 3 are glyphs 36 to 38 (A, B, C), CIDs 1 and 2 stand for B and A.
VmValue substituteFont(VmContext* ctx, bool substitute) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    FontData* d = fontDataNew(ctx, 42);
    d->sfnt.assign(std::istreambuf_iterator<char>(in), {});
    d->twoByte = 1;
    d->cidToGlyph = {0, 36, 37, 38};
    d->substitute = substitute;
    d->cidOrdering = "Identity";
    d->cmapName = "Identity-H";
    d->cidUnicodes = {0, 'B', 'A', 0};
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    VmValue font = VM_NULL;
    EXPECT_EQ(fontMakeFromData(ctx, d, 42, identity, nameFromCString(ctx, "Sub"), VM_NULL, 0, &font), 0);
    fontDataRelease(ctx, d);
    return font;
}

struct GlyphQuery {
    VmValue cid;
    uint32_t glyph;
};

TEST(DomDvRemappedGlyphs, Control55AnswersTheGlyphOfACidRemappedThroughTheFace) {
    ASSERT_FALSE(std::ifstream("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").fail());
    fontsRegister();
    struct Case {
        bool substitute, allowed;
        uint32_t cid, glyph;
    };
    const Case cases[] = {
        {true, true, 1, 37},           // remapped to its character's glyph
        {true, true, 3, 38},           // a CID without a character keeps its glyph
        {true, true, 70000, 0xFFFFFFFF},  // outside the map
        {true, false, 1, 0xFFFFFFFF},  // the PDF input does not allow the remap
        {false, true, 1, 0xFFFFFFFF},  // an embedded font is never remapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cid) + (c.substitute ? " substitute" : " embedded") + (c.allowed ? "" : " not allowed"));
        domdvtest::DomDvJob job;
        job.exchange.remapIdentityType11 = c.allowed;
        job.beginPage();
        ASSERT_EQ(fontSetCurrent(job.ctx(), substituteFont(job.ctx(), c.substitute)), 0);
        GlyphQuery q{vmInt(int32_t(c.cid)), 12345};
        EXPECT_EQ(job.control(55, &q, sizeof q), 10);
        EXPECT_EQ(q.glyph, c.glyph);
        // Anything but an integer is not asked about.
        GlyphQuery name{nameFromCString(job.ctx(), "A"), 12345};
        EXPECT_EQ(job.control(55, &name, sizeof name), 0);
        EXPECT_EQ(name.glyph, 12345u);
        job.endPage();
    }
}

}  // namespace
