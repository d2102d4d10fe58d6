// Glyph-outline paths shown again as text, with the rule against marking .notdef glyphs.
#include <gtest/gtest.h>

#include "devrecord.h"
#include "fonts.h"
#include "gfxtest.h"
#include "storefixture.h"

using disttest::Fixture;

namespace {

struct Recorder {
    std::string trace;
    DevRecordOptions options{};
    explicit Recorder(VmContext* ctx) {
        options.write = [](void* user, const char* text, size_t n) {
            const std::string line(text, n);
            if (line.find("showglyphs") != std::string::npos) static_cast<Recorder*>(user)->trace += line;
        };
        options.user = this;
        EXPECT_EQ(devRecordInstall(ctx, &options), 0);
    }
};

// A char path of glyphs: each "name:code" with "draw" or "move" for its outline.
PathObj* glyphPath(Fixture& f, const std::vector<std::tuple<const char*, int, bool>>& glyphs, bool strayLine = false) {
    VmContext* c = f.ctx();
    PathObj* p = gfxtest::parsePath(c, "");
    VmDict* font = vmNewDict(c, 1, 0);
    float x = 0;
    if (strayLine) {
        PathSlot* s = pathAppendSegment(c, p, SEG_LINE);
        s->p[2] = 5;
    }
    for (const auto& [name, code, draws] : glyphs) {
        CharpathGlyphDetails d{};
        d.selector = nameFromCString(c, name);
        d.code = code;
        auto* open = reinterpret_cast<PathGlyphSlot*>(pathAppendSegment(c, p, SEG_GLYPH));
        open->x = x;
        open->y = 0;
        objAddRef(vmVal(font));
        open->font = vmVal(font);
        open->second = vmVal(vmNewStringFrom(c, &d, sizeof d, 0));
        open->selector = code;
        PathSlot* s = pathAppendSegment(c, p, draws ? SEG_LINE : SEG_END);
        s->p[0] = x;
        s->p[2] = x + 5;
        s->p[3] = 7;
        if (draws) pathAppendSegment(c, p, SEG_END);
        auto* close = reinterpret_cast<PathGlyphSlot*>(pathAppendSegment(c, p, SEG_GLYPH));
        x += 10;
        close->x = x;
        close->font = close->second = VM_NULL;
        close->selector = -1;
    }
    p->h.attrs |= PATH_GLYPH;
    objRelease(c, vmVal(font));
    return p;
}

int paintGlyphs(Fixture& f, PathObj* p) {
    f.content.pendingPath = p;
    f.content.paintMode = 0;
    return distPaintPending(f.ctx(), &f.content, nullptr);
}

TEST(GlyphPaths, ShownAsTextOutsideTheBlockingModes) {
    Fixture f;
    Recorder r(f.ctx());
    f.job.run("newpath 30 40 moveto");
    ASSERT_EQ(paintGlyphs(f, glyphPath(f, {{"A", 65, true}, {".notdef", 0, true}})), 0);
    EXPECT_EQ(r.trace, "showglyphs code=65\nshowglyphs code=0\n");
    EXPECT_EQ(f.take(), "");  // no path operators
    EXPECT_EQ(f.content.pendingPath, nullptr);
    EXPECT_EQ(f.content.paintMode, 3);
    EXPECT_FALSE(f.content.flags & DIST_CONTENT_GLYPH_REPLAY);
    // The current point is put back.
    GsState* gs = gsCurrent(f.ctx());
    EXPECT_FLOAT_EQ(gs->cp[0], 30.0f * gs->sp.dm[0] + gs->sp.dm[4]);
    EXPECT_TRUE(gs->stateFlags & SF_CURPOINT);
}

TEST(GlyphPaths, PdfaTwoDropsANotdefThatOnlyMoves) {
    Fixture f;
    Recorder r(f.ctx());
    f.modes.pdfa = 2;
    ASSERT_EQ(paintGlyphs(f, glyphPath(f, {{"A", 65, true}, {".notdef", 0, false}, {"B", 66, true}})), 0);
    EXPECT_EQ(r.trace, "showglyphs code=65\nshowglyphs code=66\n");
    EXPECT_EQ(f.message(), "");
}

TEST(GlyphPaths, AMarkingNotdefIsRefused) {
    const struct {
        int pdfa, pdfx;
        const char* message;
    } modes[] = {{2, 0, "PDF/A: Regular text references marking notdef glyph - blocking"},
                 {0, 4, "PDF/X: Regular text references marking notdef glyph - blocking"},
                 {2, 4, "PDF/X: Regular text references marking notdef glyph - blocking"}};
    for (const auto& m : modes) {
        Fixture f;
        Recorder r(f.ctx());
        f.modes.pdfa = m.pdfa;
        f.modes.pdfx = m.pdfx;
        EXPECT_EQ(paintGlyphs(f, glyphPath(f, {{"A", 65, true}, {".notdef", 0, true}})), E_invalidfont);
        EXPECT_EQ(f.message(), m.message);
        EXPECT_EQ(r.trace, "");
        EXPECT_EQ(f.content.pendingPath, nullptr);
    }
    // PDF/A-1 and PDF/X-1 do not block: the glyphs are shown.
    Fixture f;
    Recorder r(f.ctx());
    f.modes.pdfa = 1;
    ASSERT_EQ(paintGlyphs(f, glyphPath(f, {{".notdef", 0, true}})), 0);
    EXPECT_EQ(r.trace, "showglyphs code=0\n");
}

TEST(GlyphPaths, DrawingOutsideAGlyphAndBadDetails) {
    Fixture f;
    f.modes.pdfa = 2;
    PathObj* stray = glyphPath(f, {{"A", 65, true}}, true);
    EXPECT_EQ(distBlockNotdefGlyphs(f.ctx(), stray, &f.content, nullptr), E_invalidfont);
    EXPECT_EQ(f.message(), "");
    pathRelease(f.ctx(), stray);
    PathObj* bad = glyphPath(f, {{"A", 65, true}});
    PathGlyphSlot* g = pathGlyph(bad, 0);
    objRelease(f.ctx(), g->second);
    g->second = vmVal(vmNewStringFromC(f.ctx(), "short"));
    EXPECT_EQ(distBlockNotdefGlyphs(f.ctx(), bad, &f.content, nullptr), E_typecheck);
    pathRelease(f.ctx(), bad);
}

TEST(GlyphPaths, GlyphsAsPathArePainted) {
    Fixture f;
    Recorder r(f.ctx());
    f.content.flags |= DIST_CONTENT_GLYPHS_AS_PATH;
    ASSERT_EQ(paintGlyphs(f, glyphPath(f, {{"A", 65, true}})), 0);
    EXPECT_EQ(r.trace, "");
    EXPECT_EQ(f.take(), "0 0 m\n5 7 l\nf\n");
}

// charpath then fill or stroke: with no device below to take the glyphs
// again as text, their outlines are painted (else the page would lose them).
TEST(GlyphPaths, OutlinesArePaintedWhenNoDeviceBelowTakesGlyphs) {
    const struct {
        int mode;
        const char* ops;
    } cases[] = {{0, "0 0 m\n5 7 l\nf\n"}, {1, "0 0 m\n5 7 l\nS\n"}};
    for (const auto& c : cases) {
        Fixture f;
        f.content.pendingPath = glyphPath(f, {{"A", 65, true}});
        f.content.paintMode = uint8_t(c.mode);
        ASSERT_EQ(distPaintPending(f.ctx(), &f.content, nullptr), 0);
        EXPECT_EQ(f.take(), c.ops);
        EXPECT_EQ(f.content.pendingPath, nullptr);
        EXPECT_FALSE(f.content.flags & DIST_CONTENT_GLYPH_REPLAY);
    }
}

}  // namespace
