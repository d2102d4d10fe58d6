// Thin lines into contone bands: the worked segments, endpoint symmetry,
// clipping to a shape with holes, hostile coordinates, and the span shape of
// a thin-line stroke against the pixels its walk paints.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>

#include "rasterprivate.h"
#include "rastertest.h"

namespace {

using rastertest::Group;
using rastertest::RawBand;
using rastertest::Shape;

class LineTest : public gfxtest::SharedJobTest {
protected:
    // The pixels a painter sets in a clean 8-bit band, as "x,y" strings.
    std::string paint(const std::vector<std::array<double, 4>>& segs, const Shape* clip = nullptr) {
        RawBand raw(0, 0, 40, 20, 3);
        std::vector<int64_t> s;
        for (const auto& g : segs)
            for (double v : g) s.push_back(int64_t(std::llround(v * 4096)));
        const uint64_t word = 0x0101010101010101ull * 0x77, full = ~0ull;
        for (size_t i = 0; i < segs.size(); ++i) {
            if (clip)
                kSep8LineClipped(ctx(), &raw.band, const_cast<Shape*>(clip)->get(), &s[4 * i], &word, &full);
            else
                kSep8Line(ctx(), &raw.band, &s[4 * i], &word, &full);
        }
        std::string out;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x)
                if (raw.pixel(x, y) == 0x77) out += std::to_string(x) + "," + std::to_string(y) + " ";
        return out;
    }
};

TEST_F(LineTest, WorkedSegments) {
    EXPECT_EQ(paint({{10.5, 3.0, 10.5, 7.5}}), "10,3 10,4 10,5 10,6 10,7 ");
    EXPECT_EQ(paint({{7.3, 9.6, 7.3, 9.6}}), "7,9 ");
    EXPECT_EQ(paint({{2.25, 4, 5.0, 4}}), "2,4 3,4 4,4 ");
    EXPECT_EQ(paint({{5.0, 4, 2.25, 4}}), "2,4 3,4 4,4 ");
    // 45 degrees: one pixel per column.
    const std::string diag = paint({{2.5, 2.5, 8.5, 8.5}});
    int pixels = 0;
    for (char c : diag) pixels += c == ' ';
    EXPECT_EQ(pixels, 7) << diag;  // the centres 2.5 to 8.5
}

TEST_F(LineTest, EndpointsSwappedPaintTheSamePixels) {
    std::mt19937 rng(112);
    for (int i = 0; i < 200; ++i) {
        const double x0 = rng() % 3800 / 100.0, y0 = rng() % 1800 / 100.0, x1 = rng() % 3800 / 100.0,
                     y1 = rng() % 1800 / 100.0;
        if (y0 == y1) continue;
        ASSERT_EQ(paint({{x0, y0, x1, y1}}), paint({{x1, y1, x0, y0}})) << x0 << " " << y0 << " " << x1 << " " << y1;
    }
}

TEST_F(LineTest, ClippedToAShapeWithHoles) {
    Shape clip(std::vector<Group>{{0, {0, 40}}, {3, {2, 10, 14, 30}}, {9, {}}, {12, {0, 5, 20, 40}}}, 20);
    std::mt19937 rng(1124);
    for (int i = 0; i < 200; ++i) {
        const std::array<double, 4> s = {rng() % 3800 / 100.0, rng() % 1800 / 100.0, rng() % 3800 / 100.0,
                                         rng() % 1800 / 100.0};
        // The clipped painter paints the unclipped line's pixels that lie in the clip.
        std::string want;
        std::string all = paint({s});
        for (size_t at = 0; at < all.size();) {
            const size_t sp = all.find(' ', at);
            const std::string px = all.substr(at, sp - at);
            const int x = std::stoi(px), y = std::stoi(px.substr(px.find(',') + 1));
            if (clip.contains(x, y)) want += px + " ";
            at = sp + 1;
        }
        ASSERT_EQ(paint({s}, &clip), want);
    }
}

// The shared clipped painter in every pixel depth it serves (1-bit, packed
// 4-bit, 16-bit separation and palette): the pixels the format's unclipped
// painter gives the line, those inside the clip, and nothing else.
TEST_F(LineTest, ClippedLinesOfEveryDepthAreTheLinesPixelsInTheClip) {
    Shape clip(std::vector<Group>{{0, {0, 40}}, {3, {2, 10, 14, 30}}, {9, {}}, {12, {0, 5, 20, 40}}}, 20);
    struct Depth {
        uint32_t shift;
        LinePaint line;
        LinePaintClipped clipped;
        uint64_t word;
    };
    const Depth depths[] = {{0, kHt1Line, kHt1LineClipped, ~0ull},
                            {2, kHt4Line, kHt4LineClipped, 0x9999999999999999ull},
                            {4, kSep16Line, kSep16LineClipped, 0x1234123412341234ull},
                            {4, kPal16Line, kPal16LineClipped, 0x00ab00ab00ab00abull}};
    std::mt19937 rng(1081);
    for (const Depth& d : depths) {
        for (int i = 0; i < 150; ++i) {
            int64_t s[4];
            for (int k = 0; k < 4; ++k) s[k] = int64_t(rng() % ((k & 1 ? 20 : 40) * 4096));
            RawBand whole(0, 0, 40, 20, d.shift), cut(0, 0, 40, 20, d.shift);
            const uint64_t full = ~0ull;
            d.line(ctx(), &whole.band, s, &d.word, &full);
            d.clipped(ctx(), &cut.band, clip.get(), s, &d.word, &full);
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 40; ++x)
                    ASSERT_EQ(cut.pixel(x, y), clip.contains(x, y) ? whole.pixel(x, y) : 0u)
                        << "shift " << d.shift << " segment " << s[0] << " " << s[1] << " " << s[2] << " " << s[3]
                        << " at " << x << "," << y;
        }
    }
}

// Under the combine flag the clipped painter combines each pixel once, as the
// line painter does: the 8-bit and 16-bit separations in multiply mode.
TEST_F(LineTest, CombinedClippedLinesAreTheCombinedLinesInTheClip) {
    Shape clip(std::vector<Group>{{0, {0, 40}}, {3, {2, 10, 14, 30}}, {9, {}}, {12, {0, 5, 20, 40}}}, 20);
    GsState* gs = gsCurrent(ctx());
    const uint32_t flags = gs->sp.paintFlags;
    std::mt19937 rng(1082);
    const uint8_t depth = ctx()->g->componentDepth;
    for (const uint32_t shift : {3u, 4u}) {
        // The page's component depth chooses the lane kernels, as for fills.
        ctx()->g->componentDepth = uint8_t(1u << shift);
        const uint64_t word = shift == 3 ? 0x9090909090909090ull : 0x9000900090009000ull, full = ~0ull;
        for (int i = 0; i < 100; ++i) {
            int64_t s[4];
            for (int k = 0; k < 4; ++k) s[k] = int64_t(rng() % ((k & 1 ? 20 : 40) * 4096));
            RawBand whole(0, 0, 40, 20, shift), cut(0, 0, 40, 20, shift);
            for (size_t j = 0; j < whole.memory.size(); ++j) whole.memory[j] = cut.memory[j] = uint8_t(0x40 + j % 97);
            RawBand before = whole;
            before.band.buffer = before.memory.data();
            gs->sp.paintFlags |= PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;
            (shift == 3 ? kSep8Line : kSep16Line)(ctx(), &whole.band, s, &word, &full);
            (shift == 3 ? kSep8LineClipped : kSep16LineClipped)(ctx(), &cut.band, clip.get(), s, &word, &full);
            gs->sp.paintFlags = flags;
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 40; ++x)
                    ASSERT_EQ(cut.pixel(x, y), clip.contains(x, y) ? whole.pixel(x, y) : before.pixel(x, y))
                        << "shift " << shift << " segment " << s[0] / 4096.0 << " " << s[1] / 4096.0 << " "
                        << s[2] / 4096.0 << " " << s[3] / 4096.0 << " at " << x << "," << y;
        }
    }
    ctx()->g->componentDepth = depth;
}

// Which painter a list hands each segment to, under a clip with a hole in a
// group: inside one span (a pixel clear of its edges) the line painter, in
// the hole none, across the hole or near an edge the clipped painter, once.
int gLines = 0, gClipped = 0;
int countLine(VmContext* ctx, BandBuffer* b, const int64_t* s, const uint64_t* w, const uint64_t* m) {
    ++gLines;
    return kSep8Line(ctx, b, s, w, m);
}
int countClipped(VmContext* ctx, BandBuffer* b, const ShapeObj* c, const int64_t* s, const uint64_t* w,
                 const uint64_t* m) {
    ++gClipped;
    return kSep8LineClipped(ctx, b, c, s, w, m);
}
TEST_F(LineTest, ListsHandEachSegmentToOnePainterOnce) {
    Shape clip(std::vector<Group>{{0, {0, 40}}, {3, {2, 10, 14, 30}}, {9, {}}, {12, {0, 5, 20, 40}}}, 20);
    struct Case {
        const char* name;
        double s[4];
        int lines, clipped;
    };
    const Case cases[] = {
        {"inside a span", {3.5, 4.2, 8.1, 7.6}, 1, 0},
        {"in the hole", {11.2, 4.0, 12.4, 7.0}, 0, 0},
        {"across the hole", {4.5, 5.5, 25.5, 6.5}, 0, 1},
        {"across groups", {4.5, 2.5, 6.5, 4.5}, 0, 1},
        {"in the empty group", {4.5, 9.5, 6.5, 10.5}, 0, 0},
        {"by the hole's edge", {10.2, 4.0, 12.4, 7.0}, 0, 1},
        // Its first row's centre lies past its end, in column 10: outside the span.
        {"short, by the span's edge", {9.6, 5.0, 9.9, 5.35}, 0, 1},
    };
    // The shape of the list's bounds: the band, so that no list lies inside the clip whole.
    Shape bounds(std::vector<Group>{{0, {0, 40}}}, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t s[4];
        for (int k = 0; k < 4; ++k) s[k] = int64_t(std::llround(c.s[k] * 4096));
        RawBand raw(0, 0, 40, 20, 3);
        const uint64_t word = 0x7777777777777777ull, full = ~0ull;
        // Multiply mode: a pixel combined twice would show it.
        GsState* gs = gsCurrent(ctx());
        const uint32_t flags = gs->sp.paintFlags;
        gs->sp.paintFlags |= PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;
        std::fill(raw.memory.begin(), raw.memory.end(), uint8_t(0x80));
        gLines = gClipped = 0;
        EXPECT_EQ(renderLineList(ctx(), &raw.band, clip.get(), s, 1, bounds.get(), &word, &full, countLine,
                                 countClipped),
                  0);
        gs->sp.paintFlags = flags;
        EXPECT_EQ(gLines, c.lines);
        EXPECT_EQ(gClipped, c.clipped);
        // Every pixel painted lies in the clip and took the colour once.
        RawBand once(0, 0, 40, 20, 3);
        std::fill(once.memory.begin(), once.memory.end(), uint8_t(0x80));
        gs->sp.paintFlags |= PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;
        kSep8Line(ctx(), &once.band, s, &word, &full);
        gs->sp.paintFlags = flags;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ(raw.pixel(x, y), clip.contains(x, y) ? once.pixel(x, y) : 0x80u) << x << "," << y;
    }
}

// The first painter answer that is not 0 ends the list and comes back, on
// each of its roads: bounds inside the clip, segments inside a span, and
// segments crossing the clip's edges.
int gCallsLeft = 0;
int failingLine(VmContext*, BandBuffer*, const int64_t*, const uint64_t*, const uint64_t*) {
    ++gLines;
    return --gCallsLeft == 0 ? E_limitcheck : 0;
}
int failingClipped(VmContext*, BandBuffer*, const ShapeObj*, const int64_t*, const uint64_t*, const uint64_t*) {
    ++gClipped;
    return --gCallsLeft == 0 ? E_limitcheck : 0;
}
TEST_F(LineTest, APainterErrorEndsTheList) {
    Shape holed(std::vector<Group>{{0, {0, 10, 14, 40}}}, 20);
    Shape band(std::vector<Group>{{0, {0, 40}}}, 20), small(std::vector<Group>{{2, {2, 8}}}, 9);
    small.get()->spanWords = 2;  // as its intersection with the clip counts them
    const struct {
        const char* name;
        const Shape* bounds;
        double s[4];  // every segment of the list of three is this one
        int lines, clipped;
    } cases[] = {
        {"bounds inside the clip", &small, {3.5, 3.2, 6.1, 7.6}, 2, 0},
        {"inside a span", &band, {3.5, 3.2, 6.1, 7.6}, 2, 0},
        {"across the hole", &band, {4.5, 5.5, 25.5, 6.5}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t segs[12];
        for (int i = 0; i < 12; ++i) segs[i] = int64_t(std::llround(c.s[i % 4] * 4096));
        RawBand raw(0, 0, 40, 20, 3);
        const uint64_t word = ~0ull, full = ~0ull;
        gLines = gClipped = 0;
        gCallsLeft = 2;
        EXPECT_EQ(renderLineList(ctx(), &raw.band, holed.get(), segs, 3, const_cast<Shape*>(c.bounds)->get(), &word,
                                 &full, failingLine, failingClipped),
                  E_limitcheck);
        EXPECT_EQ(gLines, c.lines);
        EXPECT_EQ(gClipped, c.clipped);
    }
}

TEST_F(LineTest, HostileCoordinatesStayInTheBand) {
    RawBand raw(0, 0, 13, 7, 4, 32);
    const uint64_t word = 0xabcdabcdabcdabcdull, full = ~0ull;
    const int64_t big = int64_t(1) << 50;
    const int64_t segs[][4] = {
        {-big, -big, big, big}, {big, 0, -big, 3 << 12}, {0, -big, 0, big}, {-big, 5 << 12, big, 5 << 12},
        {INT64_MAX / 2, INT64_MAX / 2, INT64_MAX / 2, INT64_MAX / 2}, {3 << 12, 2 << 12, 3 << 12, 2 << 12},
    };
    for (const auto& s : segs) {
        kSep16Line(ctx(), &raw.band, s, &word, &full);
        kPal16Line(ctx(), &raw.band, s, &word, &full);
    }
    EXPECT_EQ(raw.pixel(3, 2), 0xabcdu);
    EXPECT_EQ(raw.pixel(7, 5), 0xabcdu);  // the horizontal run across the band
    // The row padding past column 12 is never written.
    for (int y = 0; y < 7; ++y) EXPECT_EQ(bandRow(&raw.band, y)[28], 0) << y;
}

// The start pixel of the walks: a shallow segment going left from a column
// border starts in the column left of it, a steep one whose crossing of its
// first row's centre lies past the border ahead starts one column over.
TEST_F(LineTest, StartPixelsAtColumnBorders) {
    const struct {
        const char* name;
        std::array<double, 4> seg;
        const char* want;
    } cases[] = {
        {"shallow leftwards from a border", {12.0, 5.5, 6.5, 7.0}, "11,5 10,5 9,5 8,6 7,6 6,6 "},
        {"shallow rightwards from a border", {6.0, 5.5, 11.5, 7.0}, "6,5 7,5 8,6 9,6 10,6 11,7 "},
        {"steep, crossing past the border", {4.95, 2.0, 6.0, 8.0}, "5,2 5,3 5,4 5,5 5,6 5,7 "},
        {"steep, crossing before the border", {4.5, 2.0, 5.5, 8.0}, "4,2 4,3 4,4 5,5 5,6 5,7 "},
    };
    for (const auto& c : cases) {
        // The pixels in row order, as paint() lists them.
        std::string got = paint({c.seg});
        std::vector<std::pair<int, int>> want;
        for (std::string w = c.want; !w.empty();) {
            const size_t sp = w.find(' ');
            const std::string px = w.substr(0, sp);
            want.emplace_back(std::stoi(px.substr(px.find(',') + 1)), std::stoi(px));
            w = w.substr(sp + 1);
        }
        std::sort(want.begin(), want.end());
        std::string listed;
        for (const auto& [y, x] : want) listed += std::to_string(x) + "," + std::to_string(y) + " ";
        EXPECT_EQ(got, listed) << c.name;
    }
}

// The walk as the line painters give it, step by step with no shortcut
// (every pixel of the segment, wherever it lies).
std::vector<std::pair<int64_t, int64_t>> referenceWalk(const int64_t* s) {
    std::vector<std::pair<int64_t, int64_t>> out;
    int64_t xl = s[2], yl = s[3], xh = s[0], yh = s[1];
    if (s[1] < s[3]) xl = s[0], yl = s[1], xh = s[2], yh = s[3];
    const int64_t dx = xh - xl, ax = std::llabs(dx), dy = yh - yl;
    const int sx = dx >= 0 ? 1 : -1;
    auto round = [](float v) { return int64_t(std::llround(double(v))); };
    if (dx == 0 && dy == 0) return {{xl >> 12, yl >> 12}};
    if (dy > ax) {
        const int64_t n = ((yh + 4095) >> 12) - (yl >> 12);
        const float q = float(ax) / float(dy);
        const int64_t step = round(q * 16777216.0f);
        int64_t col = xl >> 12, row = yl >> 12;
        int64_t d = (round(float((yl & 4095) - 2048) * q) + (sx < 0 ? (xl & 4095) : 4096 - (xl & 4095))) * 4096;
        if (step != 0 && d < 0) col += sx, d += 0x1000000;
        for (int64_t i = 0; i < n; ++i, ++row) {
            out.emplace_back(col, row);
            if (step == 0) continue;
            d -= step;
            if (d < 0) col += sx, d += 0x1000000;
        }
        return out;
    }
    const float q = float(dy) / float(ax);
    const int64_t step = round(q * 16777216.0f);
    int64_t row = yl >> 12;
    if (step == 0) {
        const int64_t a = sx > 0 ? xl >> 12 : xh >> 12, b = sx > 0 ? (xh + 4095) >> 12 : (xl + 4095) >> 12;
        for (int64_t x = a; x < b; ++x) out.emplace_back(x, row);
        return out;
    }
    const int64_t c0 = round(float(2048 - (xl & 4095)) * q);
    int64_t col = sx > 0 ? xl >> 12 : (xl - 1) >> 12;
    int64_t n = sx > 0 ? ((xh + 4095) >> 12) - col : col - (xh >> 12) + 1;
    const int64_t a = sx > 0 ? 4096 - (yl & 4095) - c0 : c0 - (yl & 4095) + 4096;
    if (double(row) - double(a) / 4096.0 + double(float(n - 1) * q) > double(yh >> 12)) --n;
    int64_t d = a * 4096;
    if (n > 0 && d < 0) ++row, d += 0x1000000;
    for (int64_t i = 0; i < n; ++i) {
        d -= step;
        out.emplace_back(col, row);
        col += sx;
        if (d < 0) ++row, d += 0x1000000;
    }
    return out;
}

// Segments reaching far past the band on every side: the painters skip the
// steps outside it and paint exactly the walk's pixels inside, in each format.
TEST_F(LineTest, SegmentsPastTheBandPaintTheWalksPixelsInside) {
    std::mt19937 rng(2711);
    auto coord = [&](int lo, int hi) { return int64_t(lo) * 4096 + int64_t(rng() % uint32_t((hi - lo) * 4096)); };
    int painted = 0;
    for (int i = 0; i < 400; ++i) {
        int64_t s[4] = {coord(-150, 190), coord(-150, 170), coord(-150, 190), coord(-150, 170)};
        if (i % 4 == 0) s[3] = s[1] + int64_t(rng() % 3) * 4096;  // nearly horizontal
        if (i % 4 == 1) s[2] = s[0] + int64_t(rng() % 3) * 4096;  // nearly vertical
        const std::vector<std::pair<int64_t, int64_t>> walk = referenceWalk(s);
        for (int format = 0; format < 3; ++format) {
            RawBand raw(-3, -2, 37, 18, format == 0 ? 3 : 4);
            const uint64_t word = format == 0 ? 0x7777777777777777ull : 0x7a7b7a7b7a7b7a7bull, full = ~0ull;
            LinePaint paint = format == 0 ? renderSep8Line : format == 1 ? renderSep16Line : renderPal16Line;
            ASSERT_EQ(paint(ctx(), &raw.band, s, &word, &full), 0);
            RawBand want(-3, -2, 37, 18, format == 0 ? 3 : 4);
            for (const auto& [x, y] : walk)
                if (x >= -3 && x < 37 && y >= -2 && y < 18) want.setPixel(int32_t(x), int32_t(y), word & 0xffff);
            ASSERT_EQ(raw.memory, want.memory) << i << " format " << format << ": " << s[0] << " " << s[1] << " "
                                               << s[2] << " " << s[3];
            painted += format == 0 && raw.memory != RawBand(-3, -2, 37, 18, 3).memory;
        }
    }
    EXPECT_GT(painted, 25);
}

// Under the combine flag every pixel of the 8-bit and 16-bit separation
// lines is combined with what the band holds, by the band's own pixel width
// whatever the page's component depth; the palette's indices are stored.
TEST_F(LineTest, CombinedLinesByTheBandsPixelWidth) {
    GsState* gs = gsCurrent(ctx());
    const uint32_t flags = gs->sp.paintFlags;
    const uint64_t lanes = gs->overprintLaneMask;
    const uint8_t depth = ctx()->g->componentDepth;
    gs->overprintLaneMask = 0;
    const std::array<double, 4> segs[] = {
        {3.5, 1.2, 6.1, 15.7}, {1.3, 2.2, 35.6, 9.9}, {2.25, 4, 37.5, 4}, {30.5, 6, 0.75, 6}, {7.5, 9.5, 7.5, 9.5},
    };
    for (int format = 0; format < 3; ++format)
        for (uint8_t pageDepth : {uint8_t(8), uint8_t(16)})
            for (const auto& g : segs) {
                int64_t s[4];
                for (int k = 0; k < 4; ++k) s[k] = int64_t(std::llround(g[k] * 4096));
                const uint32_t shift = format == 0 ? 3 : 4;
                const uint64_t value = format == 0 ? 0x9c : 0x9c3d;
                const uint64_t word = format == 0 ? value * 0x0101010101010101ull : value * 0x0001000100010001ull;
                const uint64_t full = ~0ull;
                LinePaint paint = format == 0 ? renderSep8Line : format == 1 ? renderSep16Line : renderPal16Line;
                // The pixels painted: those a plain paint marks.
                RawBand marks(0, 0, 40, 20, shift);
                gs->sp.paintFlags = flags & ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK);
                ASSERT_EQ(paint(ctx(), &marks.band, s, &word, &full), 0);
                RawBand got(0, 0, 40, 20, shift);
                for (size_t i = 0; i < got.memory.size(); ++i) got.memory[i] = uint8_t(i * 53 + 17);
                RawBand want = got;
                want.band.buffer = want.memory.data();
                ctx()->g->componentDepth = pageDepth;
                gs->sp.paintFlags = (flags & ~uint32_t(PF_PAINTMODE_MASK)) | PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;
                ASSERT_EQ(paint(ctx(), &got.band, s, &word, &full), 0);
                int n = 0;
                for (int32_t y = 0; y < 20; ++y)
                    for (int32_t x = 0; x < 40; ++x) {
                        if (marks.pixel(x, y) != value) continue;
                        ++n;
                        const uint64_t d = want.pixel(x, y);
                        // Multiply: the band's value scaled by the source.
                        const uint64_t c = format == 2 ? value : format == 0 ? (d * value) >> 8 : (d * value) >> 16;
                        want.setPixel(x, y, c);
                    }
                ASSERT_GT(n, 0);
                EXPECT_EQ(got.memory, want.memory) << "format " << format << " depth " << int(pageDepth) << " from "
                                                   << g[0] << "," << g[1];
            }
    gs->sp.paintFlags = flags;
    gs->overprintLaneMask = lanes;
    ctx()->g->componentDepth = depth;
}

// A thin-line stroke's shape is the set of pixels the page device's walk of
// it paints: random paths of lines and curves (steep, shallow, points,
// reaching past the band) sent as the page device sends them, through
// renderLineList with the stroke's box, into a band under a clip with holes,
// against renderThinStrokeShape under the same clip, pixel by pixel. The
// shape of the stroke's outline (or its plain stroke shape) differs along
// every curve, which cut held marks by pixels the line never painted.
TEST_F(LineTest, AThinStrokesShapeIsThePixelsItsWalkPaints) {
    Shape clip(std::vector<Group>{{0, {0, 40}}, {3, {2, 10, 14, 30}}, {9, {}}, {12, {0, 5, 20, 40}}}, 20);
    GsState* gs = gsCurrent(ctx());
    const float flatness = gs->sp.flatness;
    gs->sp.flatness = 0.5f;
    std::mt19937 rng(6363);
    auto coord = [&](int range) { return float(int(rng() % uint32_t(range * 100)) - 500) / 100.0f; };
    struct Sink {
        VmContext* ctx;
        RawBand* raw;
        ShapeObj* clip;
    };
    int lit = 0;
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(gsNewPath(ctx()), 0);
        ASSERT_EQ(pathMoveToDevice(ctx(), coord(50), coord(30)), 0);
        const int pieces = 1 + int(rng() % 4);
        for (int k = 0; k < pieces; ++k) {
            if (rng() % 2)
                ASSERT_EQ(pathCurveToDevice(ctx(), coord(50), coord(30), coord(50), coord(30), coord(50), coord(30)), 0);
            else if (rng() % 5 == 0)
                ASSERT_EQ(pathLineToDevice(ctx(), gs->cp[0], gs->cp[1]), 0);  // a point
            else
                ASSERT_EQ(pathLineToDevice(ctx(), coord(50), coord(30)), 0);
        }
        if (rng() % 3 == 0) { ASSERT_EQ(pathClosePath(ctx()), 0); }
        PathObj* path = gs->path;
        RawBand raw(0, 0, 40, 20, 3);
        Sink sink{ctx(), &raw, clip.get()};
        const auto paint = [](VmContext* c, void* user, const int64_t* segs, int32_t n, const int32_t* box) {
            auto* k = static_cast<Sink*>(user);
            const VmValue b = shapeRect(c, box[0], box[1], box[2], box[3]);
            if (vmIsCode(b)) return int(b);
            const uint64_t word = 0x0101010101010101ull * 0x77, full = ~0ull;
            const int e = renderLineList(c, &k->raw->band, k->clip, segs, n, shapeOf(b), &word, &full, kSep8Line,
                                         kSep8LineClipped);
            shapeReleaseRef(c, shapeOf(b));
            return e;
        };
        ASSERT_EQ(renderThinStroke(ctx(), path, paint, &sink), 0);
        const VmValue v = renderThinStrokeShape(ctx(), path, clip.get());
        ASSERT_FALSE(vmIsCode(v));
        ShapeObj* shape = shapeOf(v);
        for (int32_t y = -2; y < 22; ++y)
            for (int32_t x = -2; x < 42; ++x) {
                bool in = false;
                for (int32_t g = 0; g + 1 < shape->bandCount && !in; ++g) {
                    if (y < shape->bands[g].y || y >= shape->bands[g + 1].y) continue;
                    for (int32_t j = 0; j + 1 < shape->bands[g].count; j += 2)
                        in = in || (x >= shape->bands[g].x[j] && x < shape->bands[g].x[j + 1]);
                }
                const bool painted = x >= 0 && x < 40 && y >= 0 && y < 20 && raw.pixel(x, y) == 0x77;
                lit += painted;
                ASSERT_EQ(in, painted) << x << "," << y;
            }
        shapeReleaseRef(ctx(), shape);
    }
    gs->sp.flatness = flatness;
    ASSERT_EQ(gsNewPath(ctx()), 0);
    EXPECT_GT(lit, 2000);
}

// A document's hairline of many segments over the same pixels: the shape
// holds those pixels once (the runs are joined as they pile up).
TEST_F(LineTest, AThinStrokeOfManySegmentsOverOnePixelColumn) {
    ASSERT_EQ(gsNewPath(ctx()), 0);
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(pathMoveToDevice(ctx(), 10.5f, i % 2 ? -100.0f : 1100.0f), 0);
        ASSERT_EQ(pathLineToDevice(ctx(), 10.5f, i % 2 ? 1100.0f : -100.0f), 0);
    }
    Shape clip({{0, {0, 40}}}, 1000);
    const VmValue v = renderThinStrokeShape(ctx(), gsCurrent(ctx())->path, clip.get());
    ASSERT_FALSE(vmIsCode(v));
    ShapeObj* s = shapeOf(v);
    ASSERT_EQ(s->bandCount, 2);
    EXPECT_EQ(s->bands[0].y, 0);
    EXPECT_EQ(s->bands[1].y, 1000);
    ASSERT_EQ(s->bands[0].count, 2);
    EXPECT_EQ(s->bands[0].x[0], 10);
    EXPECT_EQ(s->bands[0].x[1], 11);
    shapeReleaseRef(ctx(), s);
    ASSERT_EQ(gsNewPath(ctx()), 0);
}

}  // namespace
