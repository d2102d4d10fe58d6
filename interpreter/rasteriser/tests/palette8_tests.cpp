// The 8-bit dithered palette format against references computed here from the
// cube palette's maps and the Red, Green, Blue and Gray screens' own threshold
// bytes (phase: device column mod Width, the row below mod Height): solid colours and
// grays, dithered fills, image rows, bands of another origin, stochastic screens.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "colour.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr uint32_t kKey = bandKey(8, BR_THREE) | 1;

struct Screen {
    int w, h;
    std::vector<uint8_t> t;
    int at(int64_t x, int64_t y) const {
        const int64_t c = ((x % w) + w) % w, r = ((y % h) + h) % h;
        return t[size_t(r * w + c)];
    }
};

class Pal8Test : public rastertest::PaintStateTest {
protected:
    BandBuffer* make(int32_t x0, int32_t x1, int32_t y1 = 9) {
        const VmValue r = shapeRect(ctx(), x0, 0, x1, y1);
        BandRequest req{kKey | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        if (!bandIsError(b)) std::memset(b->buffer, 0xee, size_t(b->size));
        return b;
    }
    void rgb(int r, int g, int b) {
        names[0] = nameSystem(ctx(), SN_Red);
        names[1] = nameSystem(ctx(), SN_Green);
        names[2] = nameSystem(ctx(), SN_Blue);
        levels[0] = uint16_t(r << 8 | 0x80);
        levels[1] = uint16_t(g << 8 | 0x80);
        levels[2] = uint16_t(b << 8 | 0x80);
        table = ColourantLevelTable{3, names, levels};
        gs->colourantLevelTable = &table;
        gs->colour.family = FAM_RGB;
        gs->colour.colorantName = VM_NULL;
    }
    static std::string hex(const std::vector<uint8_t>& v) {
        std::string s;
        char buf[4];
        for (uint8_t x : v) {
            std::snprintf(buf, sizeof buf, "%02x", x);
            s += buf;
        }
        return s;
    }
    // Red, Green, Blue and Gray threshold screens of different sizes.
    void screens() {
        static const int kDims[4][2] = {{3, 2}, {4, 3}, {5, 1}, {2, 2}};
        screens(kDims);
    }
    void screens(const int (*dims)[2]) {
        static const char* const names4[4] = {"Red", "Green", "Blue", "Gray"};
        std::mt19937 rng(19);
        std::string d = "<< /HalftoneType 5 ";
        for (int k = 0; k < 4; ++k) {
            s[k].w = dims[k][0];
            s[k].h = dims[k][1];
            s[k].t.resize(size_t(s[k].w * s[k].h));
            for (auto& v : s[k].t) v = uint8_t(1 + rng() % 255);
            d += std::string("/") + names4[k] + " << /HalftoneType 3 /Width " + std::to_string(s[k].w) + " /Height " +
                 std::to_string(s[k].h) + " /Thresholds <" + hex(s[k].t) + "> >> ";
        }
        d += "/Default << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> >> >> sethalftone";
        job->run(d);
        ASSERT_EQ(job->lastError(), "");
    }
    // Accurate Red, Green, Blue and Gray screens at four angles; the references read their thresholds.
    void accurateScreens() {
        static const int angles[4] = {15, 75, 0, 45};
        accurateScreens(angles);
    }
    void accurateScreens(const int angles[4]) {
        static const char* const names4[4] = {"Red", "Green", "Blue", "Gray"};
        std::string d = "<< /HalftoneType 5 ";
        for (int k = 0; k < 4; ++k)
            d += std::string("/") + names4[k] + " << /HalftoneType 1 /Frequency 12 /Angle " +
                 std::to_string(angles[k]) +
                 " /AccurateScreens true /SpotFunction {dup mul exch dup mul add 1 exch sub} >> ";
        d += "/Default << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> >> >> sethalftone";
        job->run(d);
        ASSERT_EQ(job->lastError(), "");
        for (int k = 0; k < 4; ++k) {
            accurate[k] = htScreenForColourant(ctx(), gs->halftone, nameFromCString(ctx(), names4[k]));
            ASSERT_NE(accurate[k], nullptr);
            ASSERT_NE(accurate[k]->flags & HS_ACCURATE_CLASS, 0u);
        }
    }
    // An angled screen's thresholds along n pixels of row y from x, walked as
    // the image rows walk them: the first pixel's tile position from its
    // phase, then runs to the tile's right edge along the first quarter-pixel
    // copy, each run's start brought back into the tile by the cell's lattice.
    static std::vector<uint8_t> walked(const HalftoneScreen* s, int64_t x, int64_t y, int n) {
        const HtAccurateLattice& L = s->accurate;
        const float ux = float(L.vec[0] / 4096.0), uy = float(-L.vec[2] / 4096.0);
        const float vx = float(4 * L.vec[1] / 4096.0), vy = float(4 * L.vec[3] / 4096.0);
        const int64_t au = L.vec[0] << 8, av = L.vec[1] << 10, bu = -(L.vec[2] << 8), bv = L.vec[3] << 10;
        const int64_t W = s->rowStride, H = s->height, one = int64_t(1) << 20;
        int32_t pu, pv;
        htAccuratePhase(s, x, y, &pu, &pv);
        int64_t u = int64_t(float(pu) * ux - float(pv) * uy) - (L.corner[0] >> 32) * one;
        int64_t v = int64_t(float(pv) * vy + float(pu) * vx) - (L.corner[1] >> 30) * one;
        std::vector<uint8_t> out;
        while (int(out.size()) < n) {
            if (u >= W * one) {
                // Until the start lies in the tile: one step of a vector
                // shorter than a pixel may not bring it back.
                while (u >= W * one) {
                    if (v >= av) v -= av, u -= au;
                    else v += bv, u -= bu;
                }
            } else if (v >= H * one) {
                v -= av, u -= au;
            } else if (v < 0) {
                v += bv, u -= bu;
            }
            while (u < 0) {
                if (v > bv) v -= bv, u += bu;
                else v += av, u += au;
            }
            EXPECT_GE(v, 0);
            EXPECT_LT(v >> 20, H);
            const int64_t col = u >> 20, q = std::clamp<int64_t>(v >> 20, 0, H - 1);
            if (col >= W) {
                ADD_FAILURE() << "a run starts right of the tile";
                break;
            }
            for (int64_t c = col; c < W && int(out.size()) < n; ++c) out.push_back(s->data[q * 4 * W + c]);
            u += (W - col) * one;  // a pixel moves one tile column, no quarter row
        }
        return out;
    }
    // The index of an image sample dithered against thresholds t.
    uint8_t wantWith(const BandBuffer* b, uint32_t sample, const int t[3]) const {
        const auto* p = reinterpret_cast<const CubePalette*>(b->shared);
        const int c[3] = {int(sample & 0xff), int(sample >> 8 & 0xff), int(sample >> 16 & 0xff)};
        int32_t sum = 0;
        for (int k = 0; k < 3; ++k) {
            const uint16_t e = p->channel[k][c[k]];
            sum += e & 0xff;
            const bool lowest = (e & 0xff) == (p->channel[k][0] & 0xff);
            if ((e >> 8) < t[k] && !lowest) sum -= p->strides[k];
        }
        return uint8_t(sum);
    }
    // This format reads a threshold screen's phase row p at stored row p: the
    // thresholds of the device row below.
    // An angled screen's fills walk it along each tile row from the row's
    // first column (walkedRow, from walkedFrom), its image pixels as every
    // format reads it.
    int thresholdAt(int k, int64_t x, int64_t y) const {
        if (walkedRow[k]) return (*walkedRow[k])[size_t(x - walkedFrom)];
        if (accurate[k] && (accurate[k]->flags & HS_ACCURATE_CLASS)) return htThresholdAt(accurate[k], x, y);
        return accurate[k] ? htThresholdAt(accurate[k], x, y - 1) : s[k].at(x, y - 1);
    }
    // The index a colour gives pixel (x, y).
    uint8_t want(const BandBuffer* b, int r, int g, int bl, int64_t x, int64_t y, bool image = false) const {
        const auto* p = reinterpret_cast<const CubePalette*>(b->shared);
        if (r == g && g == bl && !image) {
            const int32_t e = p->grey[r];
            if (e < 0x10000) return uint8_t(e);
            return (e >> 16) < thresholdAt(3, x, y) ? uint8_t(e) : uint8_t(e >> 8);
        }
        const int c[3] = {r, g, bl};
        int32_t sum = 0;
        for (int k = 0; k < 3; ++k) {
            const uint16_t e = p->channel[k][c[k]];
            sum += e & 0xff;
            // No step below the lowest level.
            const bool lowest = (e & 0xff) == (p->channel[k][0] & 0xff);
            if ((e >> 8) < thresholdAt(k, x, y) && !lowest) sum -= p->strides[k];
        }
        return uint8_t(sum);
    }
    // The index of an image sample: a gray sample too takes the cube through
    // the Red, Green and Blue screens, the Gray screen is not read.
    uint8_t wantImage(const BandBuffer* b, uint32_t s, int64_t x, int64_t y) const {
        return want(b, int(s & 0xff), int(s >> 8 & 0xff), int(s >> 16 & 0xff), x, y, true);
    }
    int fillRect(BandBuffer* b, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const VmValue sh = shapeRect(ctx(), x0, y0, x1, y1);
        const VmValue clip = shapeRect(ctx(), -1000, -1000, 1000, 1000);
        const int e = b->procs->fillShape(ctx(), b, shapeOf(clip), shapeOf(sh));
        shapeReleaseRef(ctx(), shapeOf(sh));
        shapeReleaseRef(ctx(), shapeOf(clip));
        return e;
    }
    static uint8_t at(const BandBuffer* b, int32_t x, int32_t y) { return bandRow(b, y)[x + b->originX]; }
    VmValue names[3];
    uint16_t levels[3];
    ColourantLevelTable table{};
    Screen s[4];
    const HalftoneScreen* accurate[4] = {nullptr, nullptr, nullptr, nullptr};
    const std::vector<uint8_t>* walkedRow[4] = {nullptr, nullptr, nullptr, nullptr};
    int64_t walkedFrom = 0;
};

// Accurate screens dither each component against its own screen's
// thresholds, walked along every tile row from the row's first column (the
// band's left edge for a fill over the whole band), in bands of any origin.
TEST_F(Pal8Test, AccurateScreensDitherAlongEachRowsWalk) {
    accurateScreens();
    std::mt19937 rng(8);
    for (int k = 0; k < 10; ++k) {
        const int r = int(rng() % 256), g = k == 3 ? r : int(rng() % 256), bl = k == 3 ? r : int(rng() % 256);
        rgb(r, g, bl);
        for (const int32_t x0 : {0, 37}) {
            BandBuffer* b = make(x0, x0 + 160);
            ASSERT_EQ(fillRect(b, 0, 0, 200, 9), 0);
            for (int32_t y = 0; y < 9; ++y) {
                std::vector<uint8_t> rows[4];
                for (int j = 0; j < 4; ++j) {
                    rows[j] = walked(accurate[j], x0, y, 160);
                    walkedRow[j] = &rows[j];
                }
                walkedFrom = x0;
                for (int32_t x = x0; x < x0 + 160; ++x)
                    ASSERT_EQ(at(b, x, y), want(b, r, g, bl, x, y)) << r << " " << g << " " << bl << " at " << x
                                                                    << " " << y << " from " << x0;
                for (auto& w : walkedRow) w = nullptr;
            }
            bandFree(ctx(), b);
        }
    }
    job->run("initgraphics");
}

// An angled window, recorded by operation 3, moves by whole blocks either
// way (n = 2 down, -3 up, 0 the same block again) and back to the recorded
// block; its rows then hold each scanline's walk from the tile's first column.
TEST_F(Pal8Test, AngledWindowsMoveByWholeBlocksEitherWay) {
    accurateScreens();
    rgb(100, 150, 37);
    BandBuffer* b = make(0, 160, 40);
    ASSERT_EQ(fillRect(b, 0, 0, 160, 40), 0);
    const HalftoneTile* t = static_cast<Pal8Private*>(b->priv)->tile;
    ASSERT_NE(t, nullptr);
    ASSERT_FALSE(t->periodic);
    const int32_t R = t->rows;
    auto rowsHold = [&](const char* step) {
        const int32_t n = t->endColumn - t->firstColumn;
        for (int32_t k = 0; k < R; ++k) {
            const int32_t y = t->windowBase - 1 - k;
            std::vector<uint8_t> rows[4];
            for (int j = 0; j < 4; ++j) {
                rows[j] = walked(accurate[j], t->firstColumn, y, n);
                walkedRow[j] = &rows[j];
            }
            walkedFrom = t->firstColumn;
            const auto* bytes = reinterpret_cast<const uint8_t*>(t->row(k));
            for (int32_t x = t->firstColumn; x < t->endColumn; ++x)
                ASSERT_EQ(bytes[x], want(b, 100, 150, 37, x, y)) << step << " " << x << " " << y;
            for (auto& w : walkedRow) w = nullptr;
        }
    };
    auto select = [&](int operation, int n) {
        uint64_t word = 0, mask = 0;
        ASSERT_EQ(b->procs->selectPaint(ctx(), b, operation, nullptr, n, &word, &mask), 0);
    };
    select(3, 0);
    const int32_t saved = t->windowBase;
    rowsHold("recorded");
    const struct {
        int operation, n, blocks;  // blocks: where the window ends, in blocks below the recorded one
        const char* step;
    } moves[] = {{1, 2, 2, "two down"}, {1, -3, -1, "three up"}, {1, 0, -1, "made again"}, {2, 0, 0, "back"}};
    for (const auto& m : moves) {
        select(m.operation, m.n);
        EXPECT_EQ(t->windowBase, saved - m.blocks * R) << m.step;
        rowsHold(m.step);
    }
    bandFree(ctx(), b);
    job->run("initgraphics");
}

TEST_F(Pal8Test, TheKeyMakesADitheredPaletteBand) {
    BandBuffer* b = make(0, 20);
    ASSERT_FALSE(bandIsError(b));
    EXPECT_EQ(b->procs, &kPal8Procs);
    EXPECT_EQ(b->pixelShift, 3u);
    EXPECT_EQ(b->stride, 24u);
    ASSERT_NE(b->shared, nullptr);
    bandFree(ctx(), b);
}

TEST_F(Pal8Test, FillsDitherBetweenLevelsAndPaintLevelsSolid) {
    screens();
    std::mt19937 rng(3);
    BandBuffer* probe = make(0, 8);
    const auto* p = reinterpret_cast<const CubePalette*>(probe->shared);
    // On-level components and exact grays: no screen is read.
    std::vector<int> onLevel, exactGray;
    for (int v = 0; v < 256; ++v) {
        auto on = [](uint16_t e) { return (e >> 8) == 0 || (e >> 8) == 255; };
        if (on(p->channel[0][v]) && on(p->channel[1][v]) && on(p->channel[2][v])) onLevel.push_back(v);
        if ((p->grey[v] >> 16) == 0 || (p->grey[v] >> 16) == 255) exactGray.push_back(v);
    }
    ASSERT_GE(onLevel.size(), 2u);
    ASSERT_GE(exactGray.size(), 2u);
    // The probe keeps the palette p reads alive to the end.
    struct C {
        int r, g, b;
    };
    std::vector<C> colours = {{onLevel[0], onLevel[1], onLevel.back()}, {exactGray[1], exactGray[1], exactGray[1]},
                              {0, 0, 200}, {0, 77, 0},
                              {100, 100, 100}, {13, 200, 77}, {255, 128, 0}};
    for (int k = 0; k < 12; ++k) colours.push_back({int(rng() % 256), int(rng() % 256), int(rng() % 256)});
    for (const C& c : colours) {
        BandBuffer* b = make(0, 70);
        rgb(c.r, c.g, c.b);
        ASSERT_EQ(fillRect(b, 2, 1, 66, 8), 0);
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 70; ++x) {
                const bool inside = x >= 2 && x < 66 && y >= 1 && y < 8;
                ASSERT_EQ(at(b, x, y), inside ? want(b, c.r, c.g, c.b, x, y) : 0xee) << c.r << " " << c.g << " " << c.b
                                                                                     << " at " << x << " " << y;
            }
        // selectPaint tells solid from dithered.
        uint64_t word = 0, mask = 0;
        const int sp = b->procs->selectPaint(ctx(), b, 0, nullptr, 0, &word, &mask);
        EXPECT_EQ(mask, ~uint64_t(0));
        auto on = [](uint16_t e) { return (e >> 8) == 0 || (e >> 8) == 255; };
        const bool solid = (c.r == c.g && c.g == c.b)
                               ? (p->grey[c.r] >> 16) == 0 || (p->grey[c.r] >> 16) == 255
                               : on(p->channel[0][c.r]) && on(p->channel[1][c.g]) && on(p->channel[2][c.b]);
        EXPECT_EQ(sp, solid ? 0 : 1) << c.r << " " << c.g << " " << c.b;
        if (solid) { EXPECT_EQ(word & 0xff, want(b, c.r, c.g, c.b, 0, 0)); }
        bandFree(ctx(), b);
    }
    bandFree(ctx(), probe);
}

// A level equal to its threshold takes the upper level.
TEST_F(Pal8Test, ALevelAtItsThresholdTakesTheUpperLevel) {
    BandBuffer* b = make(0, 16);
    const auto* p = reinterpret_cast<const CubePalette*>(b->shared);
    int v = -1;
    for (int i = 0; i < 256 && v < 0; ++i)
        if ((p->channel[0][i] >> 8) > 0 && (p->channel[0][i] >> 8) < 255) v = i;
    ASSERT_GE(v, 0);
    const int pos = p->channel[0][v] >> 8;
    char t[3];
    std::snprintf(t, sizeof t, "%02x", pos);
    job->run(std::string("<< /HalftoneType 5 /Red << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <") + t +
             "> >> /Default << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <ff> >> >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    rgb(v, 0, 0);
    ASSERT_EQ(fillRect(b, 0, 0, 16, 9), 0);
    // Green and blue 0 are the lowest level: nothing below it.
    const uint8_t upper = uint8_t((p->channel[0][v] & 0xff) + (p->channel[1][0] & 0xff) + (p->channel[2][0] & 0xff));
    EXPECT_GE(p->colours[0][upper], v);  // the red level above v
    EXPECT_EQ(p->colours[1][upper], 0);
    EXPECT_EQ(p->colours[2][upper], 0);
    for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(at(b, x, 4), upper) << x;
    // Components at 0 stay black; blue between two levels takes one of them.
    rgb(0, 0, 200);
    ASSERT_EQ(fillRect(b, 0, 0, 16, 9), 0);
    const uint8_t i = at(b, 3, 3);
    EXPECT_EQ(p->colours[0][i], 0);
    EXPECT_EQ(p->colours[1][i], 0);
    EXPECT_GT(p->colours[2][i], 0);
    EXPECT_LE(p->colours[2][i], 200);
    bandFree(ctx(), b);
}

TEST_F(Pal8Test, BandsOfAnotherOriginDitherInRegister) {
    screens();
    rgb(90, 31, 222);
    BandBuffer* whole = make(0, 200);
    BandBuffer* part = make(37, 137);
    ASSERT_EQ(fillRect(whole, 0, 0, 200, 9), 0);
    ASSERT_EQ(fillRect(part, 0, 0, 200, 9), 0);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 37; x < 137; ++x) ASSERT_EQ(at(part, x, y), at(whole, x, y)) << x << " " << y;
    // So do image rows, whose long runs take their thresholds a run at a time.
    std::vector<uint32_t> samples(50);
    std::mt19937 rng(9);
    for (auto& v : samples) v = rng() & 0xffffff;
    const float m[6] = {4.0f, 0, 0, 9.0f, 0, 0};
    const int32_t row = 0;
    const VmValue clip = shapeRect(ctx(), 0, 0, 200, 9);
    for (BandBuffer* b : {whole, part})
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), const_cast<int32_t*>(&row), m, 1,
                                      reinterpret_cast<const uint8_t*>(samples.data()), 50, 4, nullptr),
                  0);
    shapeReleaseRef(ctx(), shapeOf(clip));
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 37; x < 137; ++x) {
            ASSERT_EQ(at(part, x, y), at(whole, x, y)) << "image " << x << " " << y;
            const uint32_t c = samples[size_t(x / 4)];
            ASSERT_EQ(at(whole, x, y), want(whole, int(c & 0xff), int(c >> 8 & 0xff), int(c >> 16 & 0xff), x, y))
                << "image " << x << " " << y;
        }
    bandFree(ctx(), whole);
    bandFree(ctx(), part);
}

// A kind value other than the general ones (0 and 3) and rows along device
// rows (1) places the row along a device column: the indices of kind 2.
TEST_F(Pal8Test, OtherKindsTakeTheColumnPlacement) {
    screens();
    std::mt19937 rng(8);
    std::vector<uint32_t> samples(12);
    for (auto& v : samples) v = rng() & 0xffffff;
    const float m[6] = {0, 0.75f, 3.0f, 0, 20.0f, 1.3f};
    const VmValue clip = shapeRect(ctx(), 0, 0, 70, 9);
    BandBuffer* two = make(0, 70);
    int32_t v = 4;
    ASSERT_EQ(two->procs->imageRow8(ctx(), two, shapeOf(clip), &v, m, 2, reinterpret_cast<const uint8_t*>(samples.data()),
                                    12, 4, nullptr),
              0);
    for (int kind : {5, -1, 255}) {
        SCOPED_TRACE(kind);
        BandBuffer* b = make(0, 70);
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, m, kind,
                                      reinterpret_cast<const uint8_t*>(samples.data()), 12, 4, nullptr),
                  0);
        int painted = 0;
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 70; ++x) {
                ASSERT_EQ(at(b, x, y), at(two, x, y)) << x << " " << y;
                painted += at(b, x, y) != 0xee;
            }
        EXPECT_GT(painted, 0);
        bandFree(ctx(), b);
    }
    bandFree(ctx(), two);
    shapeReleaseRef(ctx(), shapeOf(clip));
}

// Rows of kind 3 carry a general matrix: they take the general placement
// (kind 0), not the column placement of the other kinds.
TEST_F(Pal8Test, KindThreeRowsTakeTheGeneralPlacement) {
    screens();
    std::mt19937 rng(9);
    std::vector<uint32_t> samples(12);
    for (auto& v : samples) v = rng() & 0xffffff;
    const float m[6] = {2.0f, 0.3f, -0.4f, 2.5f, 9.0f, 0.5f};
    const VmValue clip = shapeRect(ctx(), 0, 0, 70, 9);
    int32_t v = 1;
    BandBuffer* general = make(0, 70);
    BandBuffer* three = make(0, 70);
    for (const auto& [b, kind] : {std::pair{general, 0}, std::pair{three, 3}})
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, m, kind,
                                      reinterpret_cast<const uint8_t*>(samples.data()), 12, 4, nullptr),
                  0);
    int painted = 0;
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 70; ++x) {
            ASSERT_EQ(at(three, x, y), at(general, x, y)) << x << " " << y;
            painted += at(three, x, y) != 0xee;
        }
    EXPECT_GT(painted, 20);
    bandFree(ctx(), general);
    bandFree(ctx(), three);
    shapeReleaseRef(ctx(), shapeOf(clip));
}

TEST_F(Pal8Test, ImageRowsDitherWhereTheyLand) {
    screens();
    std::mt19937 rng(5);
    std::vector<uint32_t> samples(24);
    for (auto& v : samples) v = rng() & 0xffffff;
    samples[2] = 0x646464;  // a gray
    std::vector<uint8_t> index(24);
    for (int i = 0; i < 24; ++i) index[size_t(i)] = uint8_t(i + 1);
    // No row centre on a sample's edge along a column: the reference there
    // takes the lower sample, the palette the upper (ColumnRowsRoundEachEndOnItsOwn).
    const struct {
        int kind;
        float m[6];
    } rows[] = {{1, {2.5f, 0, 0, 3.0f, 4.0f, 1.0f}}, {1, {-1.5f, 0, 0, -2.0f, 60.0f, 8.0f}},
                {2, {0, 0.4f, 3.0f, 0, 10.0f, 0.55f}}, {0, {2.0f, 0.3f, -0.4f, 2.5f, 9.0f, 0.5f}}};
    for (const auto& r : rows) {
        const int32_t v = 1;
        const VmValue clip = shapeRect(ctx(), 0, 0, 70, 9);
        // Which sample each pixel takes, from the 8-bit separation placement of the indices.
        const VmValue rect = shapeRect(ctx(), 0, 0, 70, 9);
        BandRequest sreq{bandKey(8, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* sep = bandCreate(ctx(), &sreq, shapeOf(rect));
        shapeReleaseRef(ctx(), shapeOf(rect));
        std::memset(sep->buffer, 0, size_t(sep->size));
        ASSERT_EQ(sep->procs->imageRow8(ctx(), sep, shapeOf(clip), const_cast<int32_t*>(&v), r.m, r.kind, index.data(),
                                        24, 1, nullptr),
                  0);
        BandBuffer* b = make(0, 70);
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), const_cast<int32_t*>(&v), r.m, r.kind,
                                      reinterpret_cast<const uint8_t*>(samples.data()), 24, 4, nullptr),
                  0);
        int covered = 0;
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 70; ++x) {
                const int i = bandRow(sep, y)[x];
                if (!i) {
                    ASSERT_EQ(at(b, x, y), 0xee) << r.kind << " " << x << " " << y;
                    continue;
                }
                ++covered;
                const uint32_t c = samples[size_t(i - 1)];
                ASSERT_EQ(at(b, x, y), wantImage(b, c, x, y))
                    << r.kind << " " << x << " " << y;
            }
        EXPECT_GT(covered, 0) << r.kind;
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), sep);
        bandFree(ctx(), b);
    }
}

// A general row whose spans run past the end of the screens' stored rows:
// every covered pixel takes the dither of its own position, the threshold
// walks jumping back by their row runs.
TEST_F(Pal8Test, LongGeneralSpansWalkTheScreensRowRuns) {
    screens();
    const uint32_t colour = 0x259664;  // R 100, G 150, B 37
    std::vector<uint32_t> samples(24, colour);
    std::vector<uint8_t> index(24, 1);
    const float m[6] = {17.0f, 0.05f, -0.4f, 2.5f, 5.0f, 0.5f};
    const int32_t v = 1;
    const VmValue clip = shapeRect(ctx(), 0, 0, 430, 9);
    const VmValue rect = shapeRect(ctx(), 0, 0, 430, 9);
    BandRequest sreq{bandKey(8, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* sep = bandCreate(ctx(), &sreq, shapeOf(rect));
    shapeReleaseRef(ctx(), shapeOf(rect));
    std::memset(sep->buffer, 0, size_t(sep->size));
    ASSERT_EQ(sep->procs->imageRow8(ctx(), sep, shapeOf(clip), const_cast<int32_t*>(&v), m, 0, index.data(), 24, 1,
                                    nullptr),
              0);
    BandBuffer* b = make(0, 430);
    ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), const_cast<int32_t*>(&v), m, 0,
                                  reinterpret_cast<const uint8_t*>(samples.data()), 24, 4, nullptr),
              0);
    int covered = 0, longest = 0;
    for (int32_t y = 0; y < 9; ++y) {
        int run = 0;
        for (int32_t x = 0; x < 430; ++x) {
            if (!bandRow(sep, y)[x]) {
                ASSERT_EQ(at(b, x, y), 0xee) << x << " " << y;
                run = 0;
                continue;
            }
            ++covered;
            longest = std::max(longest, ++run);
            ASSERT_EQ(at(b, x, y), wantImage(b, colour, x, y)) << x << " " << y;
        }
    }
    EXPECT_GT(longest, 300);
    EXPECT_GT(covered, 600);
    shapeReleaseRef(ctx(), shapeOf(clip));
    bandFree(ctx(), sep);
    bandFree(ctx(), b);
}

TEST_F(Pal8Test, TilesRepeatTogetherOrHoldAWindow) {
    struct Case {
        int dims[4][2];  // Red, Green, Blue, Gray: width and height
        bool gray;
        bool periodic;
        int32_t rows;
    };
    const Case cases[] = {
        {{{3, 6}, {4, 4}, {5, 3}, {2, 2}}, false, true, 12},    // rows repeat together after 12
        {{{3, 7}, {4, 11}, {5, 13}, {2, 2}}, false, false, 13},  // after 1001: a window of the tallest
        {{{3, 2}, {4, 3}, {5, 1}, {3, 151}}, true, false, 151},  // one screen of 151 rows
        {{{3, 2}, {4, 3}, {5, 1}, {7, 30}}, true, true, 30},
    };
    for (const Case& c : cases) {
        screens(c.dims);
        BandBuffer* b = make(-13, 187, 320);
        ASSERT_FALSE(bandIsError(b));
        const int r = c.gray ? 90 : 100, g = c.gray ? 90 : 150, bl = c.gray ? 90 : 37;
        rgb(r, g, bl);
        ASSERT_EQ(fillRect(b, -11, 2, 180, 317), 0);
        auto* p = static_cast<Pal8Private*>(b->priv);
        ASSERT_NE(p->tile, nullptr);
        EXPECT_EQ(bool(p->tile->periodic), c.periodic) << c.rows;
        EXPECT_EQ(p->tile->rows, c.rows);
        for (int32_t y = 0; y < 320; ++y)
            for (int32_t x = -13; x < 187; ++x) {
                const bool inside = x >= -11 && x < 180 && y >= 2 && y < 317;
                ASSERT_EQ(at(b, x, y), inside ? want(b, r, g, bl, x, y) : 0xee) << c.rows << " " << x << " " << y;
            }
        // Image masks fill rectangles up and down the band from one paint.
        const uint8_t samples[4] = {0xb5, 0x3c, 0xff, 0x81};
        ImageRowRecord row{2, {0, 9.7f, 30.5f, 0, -10.0f, 1.5f}, 32, 0, samples};
        const VmValue clip = shapeRect(ctx(), -13, 0, 187, 320);
        std::memset(b->buffer, 0xee, size_t(b->size));
        ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, shapeOf(clip), &row), 0);
        shapeReleaseRef(ctx(), shapeOf(clip));
        renderFreeScratch(ctx());
        int covered = 0;
        for (int32_t y = 0; y < 320; ++y)
            for (int32_t x = -13; x < 187; ++x)
                if (at(b, x, y) != 0xee || want(b, r, g, bl, x, y) == 0xee) {
                    ASSERT_EQ(at(b, x, y), want(b, r, g, bl, x, y)) << c.rows << " mask " << x << " " << y;
                    ++covered;
                }
        EXPECT_GT(covered, 2000) << c.rows;
        bandFree(ctx(), b);
    }
}

// The window moves of selectPaint on a window tile: operation 3 records the
// window, 1 moves it down n blocks (n = 3 skips two, 0 makes the block
// again, -2 moves two up), 2 returns to the recorded one and does nothing
// when it is there; after each, every row of the tile holds the dither of
// its scanline at every band column.
TEST_F(Pal8Test, WindowMovesHoldTheRowsOfTheirBlocks) {
    struct Case {
        int dims[4][2];
        bool gray;
        int32_t rows;
    };
    const Case cases[] = {
        {{{3, 7}, {4, 11}, {5, 13}, {2, 2}}, false, 13},
        {{{3, 2}, {4, 3}, {5, 1}, {3, 151}}, true, 151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        screens(c.dims);
        BandBuffer* b = make(-13, 187, 320);
        ASSERT_FALSE(bandIsError(b));
        const int r = c.gray ? 90 : 100, g = c.gray ? 90 : 150, bl = c.gray ? 90 : 37;
        rgb(r, g, bl);
        ASSERT_EQ(fillRect(b, -11, 2, 180, 317), 0);
        auto* p = static_cast<Pal8Private*>(b->priv);
        ASSERT_NE(p->tile, nullptr);
        const HalftoneTile* t = p->tile;
        ASSERT_FALSE(t->periodic);
        ASSERT_EQ(t->rows, c.rows);
        auto rowsHold = [&](const char* step) {
            for (int32_t k = 0; k < t->rows; ++k) {
                const int32_t y = t->windowBase - 1 - k;
                const auto* bytes = reinterpret_cast<const uint8_t*>(t->row(k));
                for (int32_t x = -13; x < 187; ++x)
                    ASSERT_EQ(bytes[x + b->originX], want(b, r, g, bl, x, y)) << step << " " << x << " " << y;
            }
        };
        auto select = [&](int operation, int n) {
            uint64_t word = 0, mask = 0;
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, operation, nullptr, n, &word, &mask), 0);
        };
        select(3, 0);
        const int32_t saved = t->windowBase;
        rowsHold("recorded");
        select(1, 1);
        EXPECT_EQ(t->windowBase, saved - c.rows);
        rowsHold("one down");
        select(1, 3);
        EXPECT_EQ(t->windowBase, saved - 4 * c.rows);
        rowsHold("three down");
        select(2, 0);
        EXPECT_EQ(t->windowBase, saved);
        rowsHold("back");
        select(2, 0);
        EXPECT_EQ(t->windowBase, saved);
        rowsHold("back again");
        // No blocks down makes the block again; a negative count moves up.
        select(1, 0);
        EXPECT_EQ(t->windowBase, saved);
        rowsHold("made again");
        select(1, -2);
        EXPECT_EQ(t->windowBase, saved + 2 * c.rows);
        rowsHold("two up");
        select(2, 0);
        EXPECT_EQ(t->windowBase, saved);
        rowsHold("back from above");
        bandFree(ctx(), b);
    }
}

TEST_F(Pal8Test, StochasticScreensAreLimitcheck) {
    job->run("<< /HalftoneType 99 /DotSize 1 >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    BandBuffer* b = make(0, 30);
    rgb(100, 100, 100);
    const auto* p = reinterpret_cast<const CubePalette*>(b->shared);
    ASSERT_TRUE((p->grey[100] >> 16) != 0 && (p->grey[100] >> 16) != 255);  // between two grays
    EXPECT_EQ(fillRect(b, 0, 0, 30, 9), E_limitcheck);
    uint8_t samples[2] = {0xff, 0x00};
    const ImageRowRecord row{1, {10, 0, 0, 4, 0, 0}, 16, 0, samples};
    const VmValue clip = shapeRect(ctx(), 0, 0, 30, 9);
    EXPECT_EQ(b->procs->imageMaskRow(ctx(), b, shapeOf(clip), &row), 0);
    // Image rows: at the slot, and from the placements themselves.
    std::vector<uint32_t> colours(4, 0x204060);
    const float m[6] = {4, 0, 0, 4, 1, 1};
    int32_t v = 0;
    for (int kind : {0, 1, 2})
        EXPECT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, m, kind,
                                      reinterpret_cast<const uint8_t*>(colours.data()), 4, 4, nullptr),
                  E_limitcheck)
            << kind;
    auto* priv = static_cast<Pal8Private*>(b->priv);
    for (auto& screen : priv->image) screen = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), SN_Red));
    ASSERT_NE(priv->image[0], nullptr);
    EXPECT_EQ(renderPal8ImageGeneral(ctx(), b, shapeOf(clip), 0, m, reinterpret_cast<const uint8_t*>(colours.data()), 4),
              E_limitcheck);
    for (int kind : {1, 2})
        EXPECT_EQ(renderPal8ImageAxis(ctx(), b, shapeOf(clip), 0, m, kind,
                                      reinterpret_cast<const uint8_t*>(colours.data()), 4),
                  E_limitcheck);
    for (auto& screen : priv->image) screen = nullptr;
    EXPECT_EQ(renderPal8ImageGeneral(ctx(), b, shapeOf(clip), 0, m, reinterpret_cast<const uint8_t*>(colours.data()), 4),
              E_VMerror);
    EXPECT_EQ(renderPal8ImageAxis(ctx(), b, shapeOf(clip), 0, m, 1, reinterpret_cast<const uint8_t*>(colours.data()), 4),
              E_VMerror);
    shapeReleaseRef(ctx(), shapeOf(clip));
    renderFreeScratch(ctx());
    for (uint64_t i = 0; i < b->size; ++i) ASSERT_EQ(b->buffer[i], 0xee);
    // An exact gray needs no screen.
    rgb(0, 0, 0);
    EXPECT_EQ(fillRect(b, 0, 0, 30, 9), 0);
    bandFree(ctx(), b);
}


// Image rows take the Red, Green and Blue screens alone: a stochastic Gray
// screen stops a gray fill (limitcheck) but not a gray image sample, which is
// dithered in the cube.
TEST_F(Pal8Test, ImageRowsReadNoGrayScreen) {
    std::string d = "<< /HalftoneType 5 ";
    static const char* const names3[3] = {"Red", "Green", "Blue"};
    std::mt19937 rng(23);
    for (int k = 0; k < 3; ++k) {
        s[k].w = 3 + k, s[k].h = 2;
        s[k].t.resize(6 + 2 * size_t(k));
        for (auto& v : s[k].t) v = uint8_t(1 + rng() % 255);
        d += std::string("/") + names3[k] + " << /HalftoneType 3 /Width " + std::to_string(s[k].w) +
             " /Height 2 /Thresholds <" + hex(s[k].t) + "> >> ";
    }
    d += "/Gray << /HalftoneType 99 /DotSize 1 >> /Default << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> >> >> "
         "sethalftone";
    job->run(d);
    ASSERT_EQ(job->lastError(), "");
    BandBuffer* b = make(0, 30);
    rgb(100, 100, 100);
    const auto* p = reinterpret_cast<const CubePalette*>(b->shared);
    ASSERT_TRUE((p->grey[100] >> 16) != 0 && (p->grey[100] >> 16) != 255);
    EXPECT_EQ(fillRect(b, 0, 0, 30, 9), E_limitcheck);
    const uint32_t samples[3] = {0x646464, 0x2080c0, 0x646464};
    const VmValue clip = shapeRect(ctx(), 0, 0, 30, 9);
    const float m[6] = {8.0f, 0, 0, 9.0f, 3.0f, 0};
    int32_t v = 0;
    ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, m, 1, reinterpret_cast<const uint8_t*>(samples), 3, 4,
                                  nullptr),
              0);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 30; ++x)
            ASSERT_EQ(at(b, x, y), x < 3 || x >= 27 ? 0xee : wantImage(b, samples[(x - 3) / 8], x, y)) << x << " " << y;
    shapeReleaseRef(ctx(), shapeOf(clip));
    bandFree(ctx(), b);
    job->run("initgraphics");
}

// Rows along device columns: a device row is in the image when its centre
// lies at or above the low end's position, each end rounded on its own. With
// ty = 10.5003 both ends lie 0.0003 above a row's centre, so rows 11 to 16
// are in (b = 1.5), or 5 to 10 (b = -1.5); each row takes the sample under
// its centre.
TEST_F(Pal8Test, ColumnRowsRoundEachEndOnItsOwn) {
    screens();
    const struct {
        float b;
        int32_t low, top;  // the rows [low, top) the image covers
        int32_t yHi;       // the clip's end row
    } cases[] = {{1.5f, 11, 17, 20}, {-1.5f, 5, 11, 20}, {1.5f, 11, 15, 15}, {-1.5f, 5, 8, 8}};
    const float ty = 10.5003f;
    std::vector<uint32_t> samples = {0x102030, 0x405070, 0x80a0c0, 0xd0b090};
    for (const auto& c : cases) {
        SCOPED_TRACE("b " + std::to_string(c.b) + " clip " + std::to_string(c.yHi));
        BandBuffer* b = make(0, 20, 20);
        const VmValue clip = shapeRect(ctx(), 0, 0, 20, c.yHi);
        const float m[6] = {0, c.b, 3.0f, 0, 2.0f, ty};
        int32_t v = 0;
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, m, 2, reinterpret_cast<const uint8_t*>(samples.data()),
                                      4, 4, nullptr),
                  0);
        for (int32_t y = 0; y < 20; ++y)
            for (int32_t x = 0; x < 20; ++x) {
                if (x < 2 || x >= 5 || y < c.low || y >= c.top) {
                    ASSERT_EQ(at(b, x, y), 0xee) << x << " " << y;
                    continue;
                }
                const double centre = y + 0.5;
                const int i = int(std::floor(c.b > 0 ? (centre - ty) / 1.5 : (ty - centre) / 1.5));
                ASSERT_GE(i, 0);
                ASSERT_LT(i, 4);
                const uint32_t s = samples[size_t(i)];
                ASSERT_EQ(at(b, x, y), wantImage(b, s, x, y))
                    << x << " " << y;
            }
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), b);
    }
    // A sample shorter than 1/16384 of a row, either way, covers no row.
    for (const float tiny : {1e-5f, -1e-5f}) {
        BandBuffer* b = make(0, 20, 20);
        const VmValue clip = shapeRect(ctx(), 0, 0, 20, 20);
        const float m[6] = {0, tiny, 3.0f, 0, 2.0f, ty};
        int32_t v = 0;
        EXPECT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, m, 2, reinterpret_cast<const uint8_t*>(samples.data()),
                                      4, 4, nullptr),
                  0);
        for (uint64_t i = 0; i < b->size; ++i) ASSERT_EQ(b->buffer[i], 0xee) << tiny;
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), b);
    }
}

// Rows of images along device rows and columns and of general matrices,
// several rows of one image into one band: under threshold, brick-shifted
// and accurate screens, rows up- and down-sampled and flipped, a screen
// changed between rows, a rectangle that moves, two spans and a row taken
// again, every pixel is its sample dithered by the four screens' thresholds
// at that pixel.
TEST_F(Pal8Test, ImageRowsAlongAnAxisKeepTheirRunsAndDitherEachPixel) {
    static const char* const names4[4] = {"Red", "Green", "Blue", "Gray"};
    auto install = [&](int which) {
        if (which == 0) {
            screens();
            for (auto& a : accurate) a = nullptr;
            return;
        }
        if (which == 1) {
            accurateScreens();
            return;
        }
        job->run("23 15 {dup mul exch dup mul add 1 exch sub} setscreen");
        ASSERT_EQ(job->lastError(), "");
        for (int k = 0; k < 4; ++k) {
            accurate[k] = htScreenForColourant(ctx(), gs->halftone, nameFromCString(ctx(), names4[k]));
            ASSERT_NE(accurate[k], nullptr);
        }
        EXPECT_NE(accurate[0]->brickShift, 0);
    };
    const struct {
        int kind;
        float m[6];
    } images[] = {
        {1, {2.5f, 0, 0, 1.25f, 3.3f, 0.2f}},     {1, {0.45f, 0, 0, 1.25f, 7.0f, 0}},
        {1, {-3.0f, 0, 0, -1.25f, 140.4f, 8.9f}}, {1, {-0.45f, 0, 0, 1.25f, 140.0f, 0}},
        {2, {0, 1.5f, 2.5f, 0, 0.4f, 0.2f}},      {2, {0, 0.3f, 3.0f, 0, 2.0f, 0.55f}},
        {2, {0, -1.25f, -2.5f, 0, 140.0f, 8.7f}},
        // General rows: turned by 30 degrees (spans of a few pixels), a row
        // barely turned, flipped samples narrower than pixels, and a row of kind 3.
        {0, {1.5155f, 0.875f, -1.3125f, 2.2733f, 60.0f, -2.0f}},  {0, {3.0f, 0.05f, -0.06f, 1.25f, 3.3f, 0.2f}},
        {0, {-0.5638f, -0.2052f, 0.3078f, -0.8457f, 130.0f, 8.0f}}, {3, {1.9f, -0.8f, 0.8f, 1.9f, 40.0f, 3.0f}},
    };
    std::mt19937 rng(37);
    const VmValue wide = shapeRect(ctx(), 0, 0, 200, 9), narrow = shapeRect(ctx(), 20, 0, 120, 9);
    const VmValue a = shapeRect(ctx(), 5, 0, 61, 6), b2 = shapeRect(ctx(), 70, 3, 140, 9);
    const VmValue two = shapeUnion(ctx(), shapeOf(a), shapeOf(b2), 0);
    ASSERT_FALSE(vmIsCode(two));
    const struct {
        int32_t v;
        int screen;
        VmValue clip;
    } calls[] = {{0, 0, wide}, {1, 0, wide}, {2, 0, wide}, {3, 1, wide}, {4, 1, wide},
                 {5, 2, narrow}, {6, 2, narrow}, {2, 0, two}, {3, 0, two}};
    std::vector<uint8_t> index(40);
    for (int i = 0; i < 40; ++i) index[size_t(i)] = uint8_t(i + 1);
    for (const auto& im : images) {
        BandBuffer* b = make(0, 200);
        std::vector<int> want_(200 * 9, -1);  // -1: untouched
        for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
            const auto& c = calls[i];
            SCOPED_TRACE("kind " + std::to_string(im.kind) + " m " + std::to_string(im.m[0] + im.m[1]) + " call " +
                         std::to_string(i));
            install(c.screen);
            std::vector<uint32_t> samples(40);
            for (auto& v : samples) v = rng() & 0xffffff;
            samples[5] = 0x646464;  // a gray
            int32_t v = c.v;
            BandRequest sreq{bandKey(8, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
            BandBuffer* sep = bandCreate(ctx(), &sreq, shapeOf(wide));
            std::memset(sep->buffer, 0, size_t(sep->size));
            ASSERT_EQ(sep->procs->imageRow8(ctx(), sep, shapeOf(c.clip), &v, im.m, im.kind == 3 ? 0 : im.kind,
                                            index.data(), 40, 1, nullptr),
                      0);
            ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(c.clip), &v, im.m, im.kind,
                                          reinterpret_cast<const uint8_t*>(samples.data()), 40, 4, nullptr),
                      0);
            // Rows along device rows take their samples by the palette's walk
            // in device distance, from the left end in either direction.
            std::vector<int> taken;
            if (im.kind == 1) taken = rastertest::kind1BoundarySamples(shapeOf(c.clip), c.v, im.m, 40, 200, 9);
            for (int32_t y = 0; y < 9; ++y) {
                // Angled screens are walked from each row's first painted pixel.
                std::vector<uint8_t> run[3];
                int32_t first = -1;
                for (int32_t x = 0; x < 200; ++x)
                    if (const int k = taken.empty() ? bandRow(sep, y)[x] : taken[size_t(y) * 200 + size_t(x)] + 1) {
                        const uint32_t s = samples[size_t(k - 1)];
                        if (first < 0) {
                            first = x;
                            for (int j = 0; j < 3; ++j)
                                if (accurate[j] && (accurate[j]->flags & HS_ACCURATE_CLASS))
                                    run[j] = walked(accurate[j], x, y, 200 - x);
                        }
                        int t[3];
                        for (int j = 0; j < 3; ++j)
                            t[j] = run[j].empty() ? thresholdAt(j, x, y) : run[j][size_t(x - first)];
                        want_[size_t(y) * 200 + size_t(x)] = wantWith(b, s, t);
                    }
            }
            bandFree(ctx(), sep);
            for (int32_t y = 0; y < 9; ++y)
                for (int32_t x = 0; x < 200; ++x) {
                    const int w = want_[size_t(y) * 200 + size_t(x)];
                    ASSERT_EQ(at(b, x, y), w < 0 ? 0xee : w) << x << " " << y;
                }
        }
        bandFree(ctx(), b);
    }
    for (VmValue sh : {wide, narrow, a, b2, two}) shapeReleaseRef(ctx(), shapeOf(sh));
    shapeSetScratchRelease(ctx());
    for (auto& k : accurate) k = nullptr;
    job->run("initgraphics");
}

// Image rows under angled screens take each pixel's thresholds from a walk
// that starts at the span's first pixel and runs along the screen's tile:
// rows of 2,000 pixels up- and down-sampled and mirrored, at angles in each
// quadrant, against the walk modelled here pixel for pixel, and the walk
// itself from far positions.
TEST_F(Pal8Test, AngledImageRowsWalkEachSpanFromItsFirstPixel) {
    static const int kAngles[3][4] = {{15, 75, 0, 45}, {7, 61, 83, 30}, {105, 200, 300, 44}};
    const struct {
        float m[6];
        int32_t width;
    } rows[] = {
        {{8.0f, 0, 0, 1.25f, 31.3f, 0.2f}, 250},       // up-sampled
        {{0.5f, 0, 0, 1.25f, 17.0f, 0}, 4000},         // down-sampled
        {{-8.0f, 0, 0, -1.25f, 2041.6f, 8.9f}, 250},   // mirrored
        {{-0.51f, 0, 0, 1.25f, 2060.0f, 0}, 3960},     // mirrored, down-sampled
    };
    const VmValue wide = shapeRect(ctx(), 0, 0, 2100, 9), late = shapeRect(ctx(), 733, 0, 2100, 9);
    const uint32_t colours[2] = {0x3c80c8, 0xc84064};  // between the cube's levels in every channel
    for (const auto& angles : kAngles) {
        accurateScreens(angles);
        for (const auto& r : rows)
            for (VmValue clip : {wide, late}) {
                SCOPED_TRACE("angle " + std::to_string(angles[0]) + " a " + std::to_string(r.m[0]) +
                             (clip == late ? " clipped" : ""));
                BandBuffer* b = make(0, 2100);
                std::vector<uint32_t> samples(size_t(r.width));
                for (int32_t i = 0; i < r.width; ++i) samples[size_t(i)] = colours[i & 1];
                // The sample of each pixel: the palette's walk in device distance.
                std::vector<int> taken(size_t(2100) * 9, -1);
                for (int32_t v : {0, 3}) {
                    ASSERT_EQ(b->procs->imageRow8(ctx(), b, shapeOf(clip), &v, r.m, 1,
                                                  reinterpret_cast<const uint8_t*>(samples.data()), r.width, 4,
                                                  nullptr),
                              0);
                    const std::vector<int> row = rastertest::kind1BoundarySamples(shapeOf(clip), v, r.m, r.width, 2100, 9);
                    for (size_t i = 0; i < row.size(); ++i)
                        if (row[i] >= 0) taken[i] = row[i];
                }
                int64_t painted = 0;
                for (int32_t y = 0; y < 9; ++y) {
                    std::vector<uint8_t> run[3];
                    int32_t first = -1;
                    for (int32_t x = 0; x < 2100; ++x) {
                        const int k = taken[size_t(y) * 2100 + size_t(x)];
                        if (k < 0) {
                            ASSERT_EQ(at(b, x, y), 0xee) << x << " " << y;
                            continue;
                        }
                        if (first < 0) {
                            first = x;
                            for (int j = 0; j < 3; ++j) run[j] = walked(accurate[j], x, y, 2100 - x);
                        }
                        const int t[3] = {run[0][size_t(x - first)], run[1][size_t(x - first)],
                                          run[2][size_t(x - first)]};
                        ASSERT_EQ(at(b, x, y), wantWith(b, colours[k & 1], t)) << x << " " << y;
                        ++painted;
                    }
                }
                EXPECT_GE(painted, 2 * 1280);  // two device rows of at least 1,280 pixels
                // The walk from far positions of the page, either side of the origin.
                const auto* p = static_cast<const Pal8Private*>(b->priv);
                for (int k = 0; k < 3; ++k)
                    for (int64_t x : {int64_t(-777), int64_t(0), int64_t(13), int64_t(40999)})
                        for (int32_t y : {-50, 0, 3, 100001}) {
                            const uint8_t* got = renderPal8ImageThresholds(p, k, x, y, 2000);
                            ASSERT_NE(got, nullptr);
                            const std::vector<uint8_t> want = walked(accurate[k], x, y, 2000);
                            ASSERT_EQ(std::vector<uint8_t>(got, got + 2000), want) << k << " " << x << " " << y;
                        }
                bandFree(ctx(), b);
            }
    }
    for (VmValue sh : {wide, late}) shapeReleaseRef(ctx(), shapeOf(sh));
    for (auto& k : accurate) k = nullptr;
    job->run("initgraphics");
}

}  // namespace

namespace {

// A plain cached glyph with its bitmap after the record.
struct Pal8Glyph {
    Pal8Glyph(uint16_t w, uint16_t h, std::mt19937& rng) : bytes(sizeof(CachedGlyph) + 4 * ((w + 31) / 32) * h + 8) {
        auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
        g->kind = 0;
        g->dataOffset = int32_t(sizeof(CachedGlyph));
        g->width = w;
        g->height = h;
        uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
        for (int k = 0; k < h; ++k)
            for (int i = 0; i < w; ++i)
                if (rng() % 3) bits[k * glyphRowBytes(g) + i / 8] |= uint8_t(1 << (i % 8));
    }
    const CachedGlyph* get() const { return reinterpret_cast<const CachedGlyph*>(bytes.data()); }
    bool bit(int i, int k) const {
        const uint8_t* bits = bytes.data() + sizeof(CachedGlyph);
        return (bits[k * glyphRowBytes(get()) + i / 8] >> (i % 8)) & 1;
    }
    std::vector<uint8_t> bytes;
};

}  // namespace

// The tile's shape from the screens' repeats: rows in common up to 150 make a
// periodic tile, one or four words wide when the columns in common are a
// power of two up to 8 or 32 (up to 8 alone for image masks), else as wide as
// the band's row; an angled first screen makes a band-wide window.
TEST_F(Pal8Test, TileShapesFollowTheScreensRepeats) {
    struct Case {
        int dims[4][2];  // Red, Green, Blue, Gray: width and height
        int slot7;
        int32_t width, rows;
        bool periodic;
    };
    const Case cases[] = {
        {{{2, 6}, {4, 4}, {1, 3}, {2, 2}}, 0, 8, 12, true},      // 4 columns in common: one word
        {{{2, 6}, {4, 4}, {1, 3}, {2, 2}}, 1, 8, 12, true},
        {{{16, 1}, {8, 2}, {2, 2}, {2, 2}}, 0, 32, 2, true},     // 16 columns: four words for fills
        {{{16, 1}, {8, 2}, {2, 2}, {2, 2}}, 1, 104, 2, true},    // and the band's row for image masks
        {{{3, 2}, {4, 3}, {5, 1}, {2, 2}}, 0, 104, 6, true},     // 60 columns
        {{{2, 151}, {2, 1}, {2, 1}, {2, 2}}, 0, 104, 151, false},  // 151 rows in common: a window
        {{{3, 7}, {4, 11}, {5, 13}, {2, 2}}, 0, 104, 13, false},   // 1001 rows: the tallest screen's
    };
    BandBuffer* b = make(0, 100);
    ASSERT_FALSE(bandIsError(b));
    static const int kNames[3] = {SN_Red, SN_Green, SN_Blue};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dims[0][0]) + "x" + std::to_string(c.dims[0][1]) + " slot7 " +
                     std::to_string(c.slot7));
        screens(c.dims);
        const HalftoneScreen* sc[3];
        for (int k = 0; k < 3; ++k) sc[k] = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), kNames[k]));
        ASSERT_EQ(renderPal8TileObtain(ctx(), b, sc, c.slot7), 0);
        const HalftoneTile* t = static_cast<Pal8Private*>(b->priv)->tile;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->widthBits, c.width);
        EXPECT_EQ(t->rowBytes, c.width);
        EXPECT_EQ(t->rows, c.rows);
        EXPECT_EQ(bool(t->periodic), c.periodic);
        EXPECT_EQ(t->pixelBits, 8);
    }
    // Rows that do not repeat exactly (a screen without flag 0x80) take a
    // window as wide as the band's row, never a narrow tile, whatever their
    // repeats: narrow rows would repeat every window rows.
    {
        static const int kDims[4][2] = {{2, 2}, {4, 4}, {1, 1}, {2, 2}};
        screens(kDims);
        const HalftoneScreen* sc[3];
        for (int k = 0; k < 3; ++k) sc[k] = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), kNames[k]));
        auto* red = const_cast<HalftoneScreen*>(sc[0]);
        const uint32_t flags = red->flags;
        red->flags &= ~HS_FITS;
        ASSERT_EQ(renderPal8TileObtain(ctx(), b, sc, 0), 0);
        red->flags = flags;
        const HalftoneTile* t = static_cast<Pal8Private*>(b->priv)->tile;
        EXPECT_EQ(t->widthBits, 104);
        EXPECT_EQ(t->rows, 4);
        EXPECT_FALSE(t->periodic);
    }
    // The repeats are the ones the screens give of themselves: screens whose
    // rows repeat sooner than their heights make a tile of that many rows.
    {
        static const int kDims[4][2] = {{2, 6}, {4, 4}, {1, 3}, {2, 2}};
        screens(kDims);
        const HalftoneScreen* sc[3];
        for (int k = 0; k < 3; ++k) sc[k] = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), kNames[k]));
        const int32_t repeats[3] = {2, 1, 1};
        int32_t kept[3];
        for (int k = 0; k < 3; ++k) {
            auto* s = const_cast<HalftoneScreen*>(sc[k]);
            kept[k] = s->brickHeight;
            s->brickHeight = repeats[k];
        }
        ASSERT_EQ(renderPal8TileObtain(ctx(), b, sc, 0), 0);
        for (int k = 0; k < 3; ++k) const_cast<HalftoneScreen*>(sc[k])->brickHeight = kept[k];
        const HalftoneTile* t = static_cast<Pal8Private*>(b->priv)->tile;
        EXPECT_EQ(t->rows, 2);
        EXPECT_EQ(t->repeatRows, 2);
        EXPECT_TRUE(t->periodic);
    }
    // An angled Red screen beside threshold screens of 4 columns.
    job->run("<< /HalftoneType 5 /Red << /HalftoneType 1 /Frequency 12 /Angle 15 /AccurateScreens true "
             "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> "
             "/Green << /HalftoneType 3 /Width 4 /Height 2 /Thresholds <0102030405060708> >> "
             "/Blue << /HalftoneType 3 /Width 2 /Height 2 /Thresholds <01020304> >> "
             "/Default << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> >> >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    const HalftoneScreen* sc[3];
    for (int k = 0; k < 3; ++k) sc[k] = htScreenForColourant(ctx(), gs->halftone, nameSystem(ctx(), kNames[k]));
    ASSERT_NE(sc[0]->flags & HS_ACCURATE_CLASS, 0u);
    ASSERT_EQ(renderPal8TileObtain(ctx(), b, sc, 0), 0);
    const HalftoneTile* t = static_cast<Pal8Private*>(b->priv)->tile;
    EXPECT_EQ(t->widthBits, 104);
    EXPECT_FALSE(t->periodic);
    EXPECT_EQ(t->rows, std::max({sc[0]->height, sc[1]->height, sc[2]->height}));
    bandFree(ctx(), b);
    job->run("initgraphics");
}

// The set-up places the tile on the block of R rows holding the shape's top
// row: K, the block's exclusive top, a multiple of R.
TEST_F(Pal8Test, TheSetUpPlacesTheBlockOfTheShapesTopRow) {
    static const int kDims[4][2] = {{2, 4}, {4, 2}, {1, 1}, {2, 2}};  // 4 rows in common
    screens(kDims);
    rgb(100, 150, 37);
    BandBuffer* b = make(0, 40, 40);
    const struct {
        int32_t top, K;
    } cases[] = {{1, 4}, {4, 4}, {5, 8}, {3, 4}, {0, 0}, {-3, 0}, {-4, -4}, {40, 40}};
    for (const auto& c : cases) {
        const VmValue sh = shapeRect(ctx(), 0, c.top - 20, 40, c.top);
        uint64_t word = 0, mask = 0;
        ASSERT_EQ(b->procs->selectPaint(ctx(), b, 0, shapeOf(sh), 0, &word, &mask), 1) << c.top;
        EXPECT_EQ(mask, ~uint64_t(0));
        const auto* p = static_cast<Pal8Private*>(b->priv);
        EXPECT_EQ(p->tile->rows, 4);
        EXPECT_EQ(p->tile->windowBase, c.K) << c.top;
        EXPECT_EQ(p->walk.blockTop, c.K) << c.top;
        EXPECT_EQ(p->savedWalk.blockTop, c.K) << c.top;
        EXPECT_EQ(p->lastRGB[0], 100);
        // Tile row i holds device row K - 1 - i.
        for (int32_t i = 0; i < 4; ++i) {
            const auto* row = reinterpret_cast<const uint8_t*>(p->tile->row(i));
            for (int32_t x = 0; x < 8; ++x) ASSERT_EQ(row[x], want(b, 100, 150, 37, x, c.K - 1 - i)) << c.top;
        }
        shapeReleaseRef(ctx(), shapeOf(sh));
    }
    bandFree(ctx(), b);
}

// Glyph lists take, at every set bit, the dither of their pixel, from a tile
// of one word, four words, a whole period or a window moved down the band
// (glyphs far below the set-up's block, and above one painted before);
// glyphs cut by the clip on the left keep those columns.
TEST_F(Pal8Test, GlyphsTakeTheDitherOfTheirPixels) {
    struct Case {
        int dims[4][2];
        bool gray;
        int32_t width;
    };
    const Case cases[] = {
        {{{2, 2}, {4, 4}, {1, 1}, {2, 2}}, false, 8},
        {{{16, 1}, {8, 2}, {2, 2}, {2, 2}}, false, 32},
        {{{3, 2}, {4, 3}, {5, 1}, {2, 2}}, false, 200},
        {{{3, 7}, {4, 11}, {5, 13}, {2, 2}}, false, 200},
        {{{3, 2}, {4, 3}, {5, 1}, {3, 151}}, true, 200},
        {{{3, 2}, {4, 3}, {5, 1}, {5, 3}}, true, 200},
    };
    std::mt19937 rng(41);
    std::vector<Pal8Glyph> glyphs;
    for (int i = 0; i < 14; ++i) glyphs.emplace_back(uint16_t(3 + rng() % 40), uint16_t(2 + rng() % 30), rng);
    std::vector<GlyphPlacement> places;
    // The first at band column 13 (s = 5 in a band of origin -13), cut 3 columns by the clip.
    places.push_back(GlyphPlacement{0, 300, glyphs[0].get()});
    for (size_t i = 1; i < glyphs.size(); ++i)
        places.push_back(GlyphPlacement{int32_t(rng() % 170) - 10, int32_t(10 + rng() % 300), glyphs[i].get()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        screens(c.dims);
        BandBuffer* b = make(-13, 187, 320);
        ASSERT_FALSE(bandIsError(b));
        const int r = c.gray ? 90 : 100, g = c.gray ? 90 : 150, bl = c.gray ? 90 : 37;
        rgb(r, g, bl);
        ShapeObj* box = glyphRunBBoxShape(ctx(), places.data(), int32_t(places.size()));
        ASSERT_NE(box, nullptr);
        const VmValue bounds = shapeRect(ctx(), box->xmin, box->ymin, box->xmax, box->ymax);
        const VmValue clip = shapeRect(ctx(), 3, 0, 187, 320);
        ASSERT_EQ(b->procs->fillGlyphs(ctx(), b, shapeOf(clip), places.data(), int32_t(places.size()),
                                        shapeOf(bounds)),
                  0);
        EXPECT_EQ(static_cast<Pal8Private*>(b->priv)->tile->widthBits, c.width);
        std::vector<int> wantAt(200 * 320, 0xee);
        for (size_t i = 0; i < places.size(); ++i) {
            const GlyphPlacement& pl = places[i];
            for (int k = 0; k < pl.glyph->height; ++k)
                for (int j = 0; j < pl.glyph->width; ++j) {
                    const int32_t x = pl.x + j, y = pl.y - 1 - k;
                    if (x < 3 || x >= 187 || y < 0 || y >= 320 || !glyphs[i].bit(j, k)) continue;
                    wantAt[size_t(y) * 200 + size_t(x + 13)] = want(b, r, g, bl, x, y);
                }
        }
        for (int32_t y = 0; y < 320; ++y)
            for (int32_t x = -13; x < 187; ++x)
                ASSERT_EQ(at(b, x, y), wantAt[size_t(y) * 200 + size_t(x + 13)]) << x << " " << y;
        shapeReleaseRef(ctx(), shapeOf(bounds));
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), b);
    }
    renderFreeScratch(ctx());
}

// Thin lines take the undithered index: the lower level of every component
// between two, the lower gray of a gray between two.
TEST_F(Pal8Test, ThinLinesTakeTheLowerLevels) {
    screens();
    BandBuffer* b = make(0, 40);
    const auto* p = reinterpret_cast<const CubePalette*>(b->shared);
    const struct {
        int r, g, bl;
        int wr, wg, wb;  // the entry's colours
    } cases[] = {{100, 150, 37, 51, 102, 0}, {255, 204, 1, 255, 204, 0}, {0, 0, 0, 0, 0, 0}};
    const VmValue clip = shapeRect(ctx(), 0, 0, 40, 9);
    for (const auto& c : cases) {
        rgb(c.r, c.g, c.bl);
        std::memset(b->buffer, 0xee, size_t(b->size));
        const int64_t seg[4] = {int64_t(2) * 4096 + 2048, 4 * 4096 + 2048, int64_t(30) * 4096 + 2048, 4 * 4096 + 2048};
        ASSERT_EQ(b->procs->drawLines(ctx(), b, shapeOf(clip), seg, 1, shapeOf(clip)), 0);
        const uint8_t i = at(b, 10, 4);
        EXPECT_EQ(p->colours[0][i], c.wr) << c.r;
        EXPECT_EQ(p->colours[1][i], c.wg) << c.g;
        EXPECT_EQ(p->colours[2][i], c.wb) << c.bl;
        for (int32_t x = 3; x < 29; ++x) EXPECT_EQ(at(b, x, 4), i) << x;
    }
    // A gray between two ramp entries: the lower one.
    int v = -1;
    for (int k = 1; k < 255 && v < 0; ++k)
        if ((p->grey[k] >> 16) > 0 && (p->grey[k] >> 16) < 255) v = k;
    ASSERT_GE(v, 0);
    rgb(v, v, v);
    const int64_t seg[4] = {int64_t(2) * 4096 + 2048, 6 * 4096 + 2048, int64_t(30) * 4096 + 2048, 6 * 4096 + 2048};
    ASSERT_EQ(b->procs->drawLines(ctx(), b, shapeOf(clip), seg, 1, shapeOf(clip)), 0);
    EXPECT_EQ(at(b, 10, 6), uint8_t(p->grey[v]));
    // A gray on a ramp entry takes that entry, the upper one of its pair.
    int exact = -1;
    for (int k = 1; k < 255 && exact < 0; ++k)
        if ((p->grey[k] >> 16) == 255) exact = k;
    ASSERT_GE(exact, 0);
    rgb(exact, exact, exact);
    const int64_t seg2[4] = {int64_t(2) * 4096 + 2048, 7 * 4096 + 2048, int64_t(30) * 4096 + 2048, 7 * 4096 + 2048};
    ASSERT_EQ(b->procs->drawLines(ctx(), b, shapeOf(clip), seg2, 1, shapeOf(clip)), 0);
    const uint8_t e = at(b, 10, 7);
    EXPECT_EQ(e, uint8_t(p->grey[exact] >> 8));
    EXPECT_EQ(p->colours[0][e], exact);
    EXPECT_EQ(p->colours[2][e], exact);
    shapeReleaseRef(ctx(), shapeOf(clip));
    bandFree(ctx(), b);
}

// Image-mask rows along device rows paint the dither of their pixels from
// every tile kind (a one-word tile through its rectangles, the others through
// the callback that places the window on each rectangle first), and a gray
// through the gray ramp.
TEST_F(Pal8Test, MaskRowsAlongDeviceRowsTakeTheDitherOfTheirPixels) {
    const struct {
        int dims[4][2];
        bool gray;
        int32_t width;
    } cases[] = {
        {{{2, 2}, {4, 4}, {1, 1}, {2, 2}}, false, 8},
        {{{16, 1}, {8, 2}, {2, 2}, {2, 2}}, false, 200},  // 16 columns: no four-word tile for masks
        {{{3, 7}, {4, 11}, {5, 13}, {2, 2}}, false, 200},
        {{{3, 2}, {4, 3}, {5, 1}, {3, 151}}, true, 200},
        {{{3, 2}, {4, 3}, {5, 1}, {4, 2}}, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        screens(c.dims);
        BandBuffer* b = make(-13, 187, 320);
        const int r = c.gray ? 90 : 100, g = c.gray ? 90 : 150, bl = c.gray ? 90 : 37;
        rgb(r, g, bl);
        const uint8_t samples[4] = {0xb5, 0x3c, 0xff, 0x81};
        const VmValue clip = shapeRect(ctx(), -13, 0, 187, 320);
        int covered = 0;
        for (const int32_t v : {0, 7, 3}) {
            ImageRowRecord row{1, {5.5f, 0, 0, 13.0f, -10.0f, 2.5f}, 32, v, samples};
            ASSERT_EQ(b->procs->imageMaskRow(ctx(), b, shapeOf(clip), &row), 0);
            EXPECT_EQ(static_cast<Pal8Private*>(b->priv)->tile->widthBits, c.width);
        }
        renderFreeScratch(ctx());
        for (int32_t y = 0; y < 320; ++y)
            for (int32_t x = -13; x < 187; ++x)
                if (at(b, x, y) != 0xee) {
                    ASSERT_EQ(at(b, x, y), want(b, r, g, bl, x, y)) << x << " " << y;
                    ++covered;
                }
        EXPECT_GT(covered, 1500);
        shapeReleaseRef(ctx(), shapeOf(clip));
        bandFree(ctx(), b);
    }
}

// A tile that cannot be had is VMerror, leaves no tile, and the next paint
// makes one.
TEST_F(Pal8Test, AFailedTileIsVMerrorAndTheNextPaintTriesAgain) {
    screens();
    BandBuffer* b = make(0, 40);
    rgb(100, 150, 37);
    gRasterFailAfter = 0;
    EXPECT_EQ(fillRect(b, 0, 0, 40, 9), E_VMerror);
    gRasterFailAfter = -1;
    EXPECT_EQ(static_cast<Pal8Private*>(b->priv)->tile, nullptr);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(at(b, x, y), 0xee);
    ASSERT_EQ(fillRect(b, 0, 0, 40, 9), 0);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(at(b, x, y), want(b, 100, 150, 37, x, y)) << x << " " << y;
    // releaseCaches drops the tile.
    ASSERT_EQ(b->procs->releaseCaches(ctx(), b), 0);
    EXPECT_EQ(static_cast<Pal8Private*>(b->priv)->tile, nullptr);
    bandFree(ctx(), b);
}

// A window of a screen whose rows repeat only with a brick shift (flag 0x80
// clear) moves down and back by rotating its rows by the shift, for a gray
// (one screen) and a colour (three screens of one lattice); the rows then
// hold the dither of their scanlines.
TEST_F(Pal8Test, WindowsOfABrickShiftedScreenMoveByRotation) {
    static const char* const names4[4] = {"Red", "Green", "Blue", "Gray"};
    job->run("23 15 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    for (int k = 0; k < 4; ++k) {
        accurate[k] = htScreenForColourant(ctx(), gs->halftone, nameFromCString(ctx(), names4[k]));
        ASSERT_NE(accurate[k], nullptr);
        ASSERT_EQ(accurate[k]->flags & HS_ACCURATE_CLASS, 0u);
    }
    auto* s = const_cast<HalftoneScreen*>(accurate[0]);
    ASSERT_NE(s->brickShift, 0);
    const uint32_t flags = s->flags;
    for (int k = 0; k < 4; ++k) const_cast<HalftoneScreen*>(accurate[k])->flags &= ~HS_FITS;
    for (const bool gray : {true, false}) {
        SCOPED_TRACE(gray ? "gray" : "colour");
        BandBuffer* b = make(-13, 187, 320);
        const int r = gray ? 90 : 100, g = gray ? 90 : 150, bl = gray ? 90 : 37;
        rgb(r, g, bl);
        ASSERT_EQ(fillRect(b, -11, 2, 180, 317), 0);
        for (int32_t y = 0; y < 320; ++y)
            for (int32_t x = -13; x < 187; ++x) {
                const bool inside = x >= -11 && x < 180 && y >= 2 && y < 317;
                ASSERT_EQ(at(b, x, y), inside ? want(b, r, g, bl, x, y) : 0xee) << x << " " << y;
            }
        const HalftoneTile* t = static_cast<Pal8Private*>(b->priv)->tile;
        ASSERT_FALSE(t->periodic);
        ASSERT_EQ(t->rows, std::max(s->height, 1));
        auto rowsHold = [&](const char* step) {
            for (int32_t k = 0; k < t->rows; ++k) {
                const int32_t y = t->windowBase - 1 - k;
                const auto* bytes = reinterpret_cast<const uint8_t*>(t->row(k));
                for (int32_t x = t->firstColumn - 13; x < t->endColumn - 13 && x < 187; ++x)
                    ASSERT_EQ(bytes[x + b->originX], want(b, r, g, bl, x, y)) << step << " " << x << " " << y;
            }
        };
        auto select = [&](int operation, int n) {
            uint64_t word = 0, mask = 0;
            ASSERT_EQ(b->procs->selectPaint(ctx(), b, operation, nullptr, n, &word, &mask), 0);
        };
        select(3, 1);
        const int32_t saved = t->windowBase;
        rowsHold("recorded");
        select(1, 1);
        EXPECT_EQ(t->windowBase, saved - t->rows);
        rowsHold("one down");
        select(1, 3);
        EXPECT_EQ(t->windowBase, saved - 4 * t->rows);
        rowsHold("three down");
        select(2, 0);
        EXPECT_EQ(t->windowBase, saved);
        rowsHold("back");
        select(1, -1);
        EXPECT_EQ(t->windowBase, saved + t->rows);
        rowsHold("one up");
        select(2, 0);
        EXPECT_EQ(t->windowBase, saved);
        rowsHold("back from above");
        bandFree(ctx(), b);
    }
    for (int k = 0; k < 4; ++k) const_cast<HalftoneScreen*>(accurate[k])->flags = flags;
    for (auto& a : accurate) a = nullptr;
    job->run("initgraphics");
}
