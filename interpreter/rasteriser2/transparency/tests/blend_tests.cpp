// The blend functions against the compositing model computed here in double
// precision, the exact cases of the integer forms, set-luminosity and the
// soft-light table.
#include <algorithm>
#include <cmath>

#include "transtest.h"

using transtest::Px;
using transtest::TransTest;

namespace {

// Colour words run from 0 to 0xfffe, and 0xffff is kept apart as the unpainted mark, so white is
// 65534 and not 65535. Alpha words use another scale, where 0x8000 is 1.0.
constexpr double kWhite = 65534.0;

// The weights add up to 256, so a grey has exactly its own value as luminosity.
double lum(const double* c) { return (77 * c[0] + 150 * c[1] + 29 * c[2]) / 256.0; }
// Pulls an out-of-range colour towards its own luminosity, which keeps that luminosity while the
// extreme component lands on 0 or 1. The callers shift colours whose spread is at most 1, so a
// colour can't be below 0 and above 1 at once, and taking n and x before either loop is enough.
void clipColour(double* c) {
    const double l = lum(c);
    const double n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    if (n < 0)
        for (int i = 0; i < 3; ++i) c[i] = l + (c[i] - l) * l / (l - n);
    if (x > 1)
        for (int i = 0; i < 3; ++i) c[i] = l + (c[i] - l) * (1 - l) / (x - l);
}
// A uniform shift moves the luminosity by exactly d because the weights sum to one. Pure red
// raised to l = 1 has d of about 0.699 and becomes {1.699, 0.699, 0.699}; clipping with 1 - l = 0
// then folds it to white.
void setLum(const double* c, double l, double* out) {
    const double d = l - lum(c);
    for (int i = 0; i < 3; ++i) out[i] = c[i] + d;
    clipColour(out);
}
double sat(const double* c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }
// Stretches the colour so that its smallest component is 0 and its largest is s, with the middle
// one in proportion. {0.2, 0.8, 0.5} with s = 0.3 gives {0, 0.3, 0.15}.
void setSat(const double* c, double s, double* out) {
    int mx = 0, mn = 0;
    for (int i = 1; i < 3; ++i) {
        if (c[i] > c[mx]) mx = i;
        if (c[i] < c[mn]) mn = i;
    }
    // A grey leaves mx and mn both at 0, so the index sum below would not name a middle component
    // and the division would be by zero. Once the two values differ, the indices differ too and 3
    // - mx - mn is the one left over.
    if (c[mx] > c[mn]) {
        const int md = 3 - mx - mn;
        out[md] = (c[md] - c[mn]) * s / (c[mx] - c[mn]);
        out[mx] = s;
        out[mn] = 0;
    } else {
        out[0] = out[1] = out[2] = 0;
    }
}

// The separable blend value; SoftLight is the power form the engine's tables evaluate.
double separable(int mode, double b, double s) {
    switch (mode) {
    case BM_NORMAL: return s;
    case BM_MULTIPLY: return b * s;
    case BM_SCREEN: return b + s - b * s;
    case BM_DIFFERENCE: return std::fabs(b - s);
    case BM_DARKEN: return std::min(b, s);
    case BM_LIGHTEN: return std::max(b, s);
    // The test on b comes first, so a black backdrop stays 0 even under a full source, where b /
    // (1 - s) would be 0 / 0.
    case BM_COLORDODGE: return b == 0 ? 0 : (s >= 1 ? 1 : std::min(1.0, b / (1 - s)));
    // Mirror of the dodge: a white backdrop wins before the source is looked at, and s == 0 is
    // answered without dividing.
    case BM_COLORBURN: return b >= 1 ? 1 : (s == 0 ? 0 : 1 - std::min(1.0, (1 - b) / s));
    case BM_EXCLUSION: return b + s - 2 * b * s;
    case BM_HARDLIGHT: return s <= 0.5 ? b * 2 * s : separable(BM_SCREEN, b, 2 * s - 1);
    // Overlay is HardLight with the operands exchanged, so the backdrop chooses between the
    // Multiply and the Screen half.
    case BM_OVERLAY: return separable(BM_HARDLIGHT, s, b);
    // The exponent falls from 2 at s = 0 through 1 at s = 0.5 to 0.5 at s = 1. Both halves give 1
    // at the joint, so a mid-grey source leaves the backdrop unchanged.
    case BM_SOFTLIGHT: return std::pow(b, s <= 0.5 ? 2 * (1 - s) : 1.5 - s);
    }
    return s;
}

// The premultiplied result words of one pixel under the model.
std::vector<double> model(int mode, int P, const Px& b, const Px& s) {
    const int C = int(b.c.size());
    const double ab = b.h[0] / 32768.0, as = s.h[0] / 32768.0;
    // Undoes the premultiplication. With alpha 0 the quotient would be NaN, which a zero weight in
    // the final sum does not cancel, so a finite 1 stands in. The cap at 1 absorbs the rounding of
    // the stored words.
    auto un = [](double w, double a) { return a == 0 ? 1.0 : std::min(1.0, w / (kWhite * a)); };
    std::vector<double> Cb(C), Cs(C), B(C);
    for (int k = 0; k < C; ++k) {
        Cb[k] = un(b.c[k], ab);
        Cs[k] = un(s.c[k], as);
    }
    // Relies on the four non-separable modes having consecutive numbers from BM_LUMINOSITY to
    // BM_COLOR.
    const bool nonSep = mode >= BM_LUMINOSITY && mode <= BM_COLOR;
    // The luminosity modes need three components. With fewer process colourants nb is 0 and B
    // keeps the source colour set in the loop below, and so do the words from nb onwards in wider
    // layouts.
    const int nb = nonSep ? (P == 3 ? 3 : (P >= 4 ? 4 : 0)) : 0;
    for (int k = 0; k < C; ++k) {
        const bool extraNormal = (mode == BM_DIFFERENCE || mode == BM_EXCLUSION) && k >= P;
        B[k] = nonSep || extraNormal ? Cs[k] : separable(mode, Cb[k], Cs[k]);
    }
    if (nb) {
        double cb[3] = {Cb[0], Cb[1], Cb[2]}, cs[3] = {Cs[0], Cs[1], Cs[2]}, r[3], t[3];
        switch (mode) {
        case BM_LUMINOSITY: setLum(cb, lum(cs), r); break;
        case BM_COLOR: setLum(cs, lum(cb), r); break;
        case BM_HUE:
            setSat(cs, sat(cb), t);
            setLum(t, lum(cb), r);
            break;
        default:
            setSat(cb, sat(cs), t);
            setLum(t, lum(cb), r);
            break;
        }
        // Only now are the first three words replaced, so the fourth can still be taken from the
        // untouched source or backdrop colour: from the source for Luminosity, from the backdrop
        // for the other three modes.
        for (int i = 0; i < 3; ++i) B[i] = r[i];
        if (nb == 4) B[3] = mode == BM_LUMINOSITY ? Cs[3] : Cb[3];
    }
    std::vector<double> out(C);
    // The inputs are already premultiplied, so only the overlap term needs B scaled by both
    // alphas. Difference with ab = 1, as = 0.5, words 0xc000 and 0x2000 has colours 0.75 and 0.25:
    // half of 0xc000 plus 0.5 * 0.5 * 65534 gives about 0xa000. The same words on an extra
    // colourant use B = 0.25 and give about 0x8000.
    for (int k = 0; k < C; ++k) out[k] = (1 - as) * b.c[k] + (1 - ab) * s.c[k] + ab * as * B[k] * kWhite;
    return out;
}

// Twice the alpha word is the white value of that alpha, and 0x8000 would give 0x10000, hence the
// cap. Colour 0.5 at alpha 0x2000 becomes 0x2000.
uint16_t premul(double c, uint16_t alpha) { return uint16_t(std::lround(c * std::min(2.0 * alpha, kWhite))); }

Px pixel(uint16_t alpha, const std::vector<double>& colour) {
    // The four header words are equal here, so these pixels can't tell which header word a blend
    // function reads; the knockout and backdrop removal tests use unequal ones.
    Px p{{alpha, alpha, alpha, alpha}, {}};
    for (double c : colour) p.c.push_back(premul(c, alpha));
    return p;
}

// P counts the process colourants and C all colour words, so C - P words are extra colourants.
struct Layout {
    int P, C;
};

// Pixels of every alpha and colour pairing for a layout.
void pairs(const Layout& L, std::vector<Px>* back, std::vector<Px>* src) {
    const uint16_t alphas[] = {0x8000, 0x6000, 0x2000, 0};
    // Each row has seven values, enough for the widest layout of six, and a layout takes the first
    // C of them. Black and white reach the guarded ends of the formulas, and the last row has two
    // equal components.
    const std::vector<std::vector<double>> colours = {
        {0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1}, {0.25, 0.5, 0.75, 0.3, 0.6, 0.9, 0.2},
        {0.9, 0.1, 0.4, 0.7, 0.2, 0.5, 0.8}, {0.6, 0.6, 0.2, 0.5, 0.35, 0.65, 0.45}};
    // The alpha loops are outermost, so every run of 5 * 5 = 25 pixels shares one pair of alphas.
    // The shared-header pass depends on this order.
    for (uint16_t ab : alphas)
        for (uint16_t as : alphas)
            for (const auto& cb : colours)
                for (const auto& cs : colours) {
                    back->push_back(pixel(ab, std::vector<double>(cb.begin(), cb.begin() + L.C)));
                    src->push_back(pixel(as, std::vector<double>(cs.begin(), cs.begin() + L.C)));
                }
}

BlendSpan* newSpan() {
    auto* s = new BlendSpan;
    // Zeroing gives the tests their defaults: null resultAlpha, knockout off and strides of 0, so
    // they set only the fields they need.
    std::memset(s, 0, sizeof *s);
    return s;
}

}  // namespace

class BlendModelTest : public TransTest, public ::testing::WithParamInterface<int> {};

// Every mode over tables of opaque, partly transparent and zero-alpha pixels,
// with per-pixel headers and with shared headers, within 8 units of 0xfffe.
TEST_P(BlendModelTest, MatchesTheCompositingModel) {
    const int mode = GetParam();
    // The last two layouts carry two extra colourants over four and three process ones; the first
    // three have none.
    for (const Layout L : {Layout{1, 1}, Layout{3, 3}, Layout{4, 4}, Layout{4, 6}, Layout{3, 5}}) {
        std::vector<Px> back, src;
        pairs(L, &back, &src);
        std::vector<uint16_t> b = transtest::pack(back), s = transtest::pack(src);
        std::vector<uint16_t> r(b.size(), 0);
        std::unique_ptr<BlendSpan> span(newSpan());
        span->backdropAlpha = b.data();
        span->sourceAlpha = s.data();
        // Each packed pixel is four header words followed by its colour words, so the colour
        // pointers start four words in and every stride is C + 4. resultAlpha stays null, and the
        // result headers are then expected inside resultPixels.
        span->backdropColour = b.data() + 4;
        span->sourceColour = s.data() + 4;
        span->resultPixels = r.data();
        span->pixelCount = int32_t(back.size());
        span->processCount = L.P;
        span->componentCount = L.C;
        span->backdropAlphaStride = span->sourceAlphaStride = span->backdropColourStride = span->sourceColourStride = L.C + 4;
        ASSERT_EQ(transRunBlend(ctx(), st, span.get(), transBlendModeTable[mode], nullptr), 0);
        for (size_t i = 0; i < back.size(); ++i) {
            const std::vector<double> want = model(mode, L.P, back[i], src[i]);
            const uint16_t* got = r.data() + i * size_t(L.C + 4);
            // Alpha must match the engine's own union exactly; only the colour words get a
            // tolerance, because the model rounds differently from the integer forms.
            for (int k = 0; k < 4; ++k) ASSERT_EQ(got[k], transUnion(back[i].h[k], src[i].h[k])) << i;
            for (int k = 0; k < L.C; ++k)
                ASSERT_NEAR(got[4 + k], want[k], 8.0)
                    << transBlendModeNames[mode] << " P=" << L.P << " C=" << L.C << " pixel " << i << " word " << k
                    << " ab=" << back[i].h[0] << " as=" << src[i].h[0] << " cb=" << back[i].c[k] << " cs=" << src[i].c[k];
        }
        // Shared headers: each alpha pairing as one span with fixed headers gives the same words.
        const size_t group = 25;
        for (size_t g0 = 0; g0 < back.size(); g0 += group) {
            std::vector<uint16_t> bc, sc, rc(group * size_t(L.C), 0);
            for (size_t i = g0; i < g0 + group; ++i) {
                bc.insert(bc.end(), back[i].c.begin(), back[i].c.end());
                sc.insert(sc.end(), src[i].c.begin(), src[i].c.end());
            }
            uint16_t header[4] = {0, 0, 0, 0};
            std::unique_ptr<BlendSpan> sp(newSpan());
            sp->backdropAlpha = back[g0].h;
            sp->sourceAlpha = src[g0].h;
            sp->backdropColour = bc.data();
            sp->sourceColour = sc.data();
            sp->resultAlpha = header;
            sp->resultPixels = rc.data();
            sp->pixelCount = int32_t(group);
            sp->processCount = L.P;
            sp->componentCount = L.C;
            // The alpha strides keep their 0 from newSpan, so all 25 pixels read the one header.
            // The result now holds colour words alone, and its alpha goes to the separate header.
            sp->backdropColourStride = sp->sourceColourStride = L.C;
            ASSERT_EQ(transRunBlend(ctx(), st, sp.get(), transBlendModeTable[mode], nullptr), 0);
            EXPECT_EQ(header[0], transUnion(back[g0].h[0], src[g0].h[0]));
            // Equality rather than nearness: both layouts of the data must go through the same
            // arithmetic.
            for (size_t i = 0; i < group; ++i)
                for (int k = 0; k < L.C; ++k)
                    ASSERT_EQ(rc[i * size_t(L.C) + size_t(k)], r[(g0 + i) * size_t(L.C + 4) + 4 + size_t(k)])
                        << transBlendModeNames[mode];
        }
    }
}

// The range covers modes 0 to 15. The names become part of the test names, where googletest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, BlendModelTest, ::testing::Range(0, 16),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(transBlendModeNames[i.param]); });

namespace {

// One pixel through a mode with shared headers: the result words.
std::vector<uint16_t> onePixel(VmContext* ctx, TransState* st, int mode, int P, Px b, Px s, int knockout = 0,
                               std::vector<uint16_t> prev = {}, uint16_t* header = nullptr) {
    const int C = int(b.c.size());
    // Seeding the result matters for knockout, which mixes into what the result already held. An
    // empty prev stands for a row of zeros.
    std::vector<uint16_t> r = prev.empty() ? std::vector<uint16_t>(size_t(C), 0) : prev;
    std::unique_ptr<BlendSpan> sp(newSpan());
    uint16_t h[4] = {0, 0, 0, 0};
    // The span borrows these arrays. b and s are by-value parameters, so they outlive the call
    // below, and with a single pixel the zero strides do no harm.
    sp->backdropAlpha = b.h;
    sp->sourceAlpha = s.h;
    sp->backdropColour = b.c.data();
    sp->sourceColour = s.c.data();
    sp->resultAlpha = header ? header : h;
    sp->resultPixels = r.data();
    sp->pixelCount = 1;
    sp->processCount = P;
    sp->componentCount = C;
    sp->knockout = knockout;
    // An ASSERT macro can't be used here, since it returns without a value.
    EXPECT_EQ(transRunBlend(ctx, st, sp.get(), transBlendModeTable[mode], nullptr), 0);
    return r;
}

}  // namespace

TEST_F(TransTest, ExactCasesOfTheIntegerForms) {
    const Px opaque0x4000{{0x8000, 0x8000, 0x8000, 0x8000}, {0x4000}};
    struct Case {
        const char* what;
        int mode, P;
        Px b, s;
        std::vector<uint16_t> want;
    };
    // In the half-backdrop case the uncovered half adds 0xffff / 2 = 0x7fff to the backdrop word
    // 0x2000, which gives 0x9fff. Results are compared for equality, so a change of rounding in
    // the integer forms shows up here first.
    const Case cases[] = {
        {"Normal opaque 0x1234", BM_NORMAL, 1, {{0x3000, 0x3000, 0x3000, 0x3000}, {0x5000}}, {{0x8000, 0x8000, 0x8000, 0x8000}, {0x1234}}, {0x1234}},
        {"unpainted over opaque 0x4000", BM_NORMAL, 1, opaque0x4000, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xffff}}, {0x4000}},
        {"both unpainted over opaque", BM_OVERPRINT, 1, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xffff}}, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xffff}}, {0xffff}},
        {"unpainted stays unpainted where only the source covers", BM_NORMAL, 1, {{0, 0, 0, 0}, {0}}, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xffff}}, {0xffff}},
        {"unpainted over half a backdrop adds white", BM_NORMAL, 1, {{0x4000, 0x4000, 0x4000, 0x4000}, {0x2000}}, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xffff}}, {0x9fff}},
        {"Multiply of two whites", BM_MULTIPLY, 1, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xfffe}}, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xfffe}}, {0xfffe}},
        {"Multiply of white by black", BM_MULTIPLY, 1, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xfffe}}, {{0x8000, 0x8000, 0x8000, 0x8000}, {0}}, {0}},
        {"Screen with a white source", BM_SCREEN, 1, {{0x8000, 0x8000, 0x8000, 0x8000}, {0x1000}}, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xfffe}}, {0xfffe}},
        {"Screen with a white backdrop", BM_SCREEN, 1, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xfffe}}, {{0x8000, 0x8000, 0x8000, 0x8000}, {0x2000}}, {0xfffe}},
        // Word 1 is a spot colourant: Difference composites it as Normal.
        {"Difference on a spot colourant", BM_DIFFERENCE, 1, {{0x8000, 0x8000, 0x8000, 0x8000}, {0xc000, 0xc000}}, {{0x4000, 0x4000, 0x4000, 0x4000}, {0x2000, 0x2000}}, {0xa000, 0x8000}},
        {"SoftLight with source alpha 0 copies the backdrop", BM_SOFTLIGHT, 1, {{0x8000, 0x8000, 0x8000, 0x8000}, {0x1234, 0xffff}}, {{0, 0, 0, 0}, {0, 0}}, {0x1234, 0xffff}},
    };
    for (const Case& c : cases) EXPECT_EQ(onePixel(ctx(), st, c.mode, c.P, c.b, c.s), c.want) << c.what;
}

TEST_F(TransTest, NonSeparableModesWithFourProcessColourantsKeepTheirFourthWord) {
    const Px b{{0x8000, 0x8000, 0x8000, 0x8000}, {0x8000, 0x8000, 0x8000, 0x3000}};
    const Px s{{0x8000, 0x8000, 0x8000, 0x8000}, {0x4000, 0x9000, 0xc000, 0xa000}};
    // Both pixels are opaque, so the result is the blend value alone and the fourth word must be
    // copied unrounded: 0xa000 is the source's, 0x3000 the backdrop's.
    EXPECT_EQ(onePixel(ctx(), st, BM_LUMINOSITY, 4, b, s)[3], 0xa000);
    EXPECT_EQ(onePixel(ctx(), st, BM_HUE, 4, b, s)[3], 0x3000);
    EXPECT_EQ(onePixel(ctx(), st, BM_SATURATION, 4, b, s)[3], 0x3000);
    EXPECT_EQ(onePixel(ctx(), st, BM_COLOR, 4, b, s)[3], 0x3000);
}

TEST_F(TransTest, KnockoutMixesByTheSourceShape) {
    const Px b{{0x8000, 0x8000, 0x8000, 0x8000}, {0x3000, 0x5000, 0x7000, 0x9000}};
    const std::vector<uint16_t> prev = {0x1111, 0x2222, 0x3333, 0x4444};
    // With P = 3 the fourth word is an extra colourant and with P = 4 a process one, so both paths
    // through the knockout mix are exercised.
    for (int mode = 0; mode < 16; ++mode)
        for (int P : {3, 4}) {
            // Shape 0: every word keeps what the result held.
            const Px s0{{0x6000, 0, 0x6000, 0}, {0x2000, 0x4000, 0x6000, 0x1000}};
            // Header words 1 and 3 are 0 while 0 and 2 stay at 0x6000, so a mix weighted by the
            // wrong word would disturb prev.
            EXPECT_EQ(onePixel(ctx(), st, mode, P, b, s0, 1, prev), prev) << transBlendModeNames[mode];
            // Shape 0x8000: the composite replaces it, as without knockout.
            const Px s1{{0x8000, 0x8000, 0x8000, 0x8000}, {0x2000, 0x4000, 0x6000, 0x1000}};
            const std::vector<uint16_t> plain = onePixel(ctx(), st, mode, P, b, s1);
            const std::vector<uint16_t> ko = onePixel(ctx(), st, mode, P, b, s1, 1, prev);
            // The knockout mix is one more rounding step after the composite, hence the allowance
            // of 2.
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(ko[size_t(k)], plain[size_t(k)], 2) << transBlendModeNames[mode] << " P=" << P;
        }
}

TEST_F(TransTest, SourceOverAndBackdropRemoval) {
    // Source over with shape 0x8000 gives the source words (clamped to 0xfffe).
    uint16_t h[4];
    const Px b{{0x8000, 0x8000, 0x8000, 0x8000}, {0x1000, 0x2000}};
    const Px s{{0x8000, 0x8000, 0x8000, 0x8000}, {0x3000, 0xffff}};
    EXPECT_EQ(onePixel(ctx(), st, BM_SOURCEOVER, 2, b, s, 0, {}, h), (std::vector<uint16_t>{0x3000, 0xfffe}));
    EXPECT_EQ(h[0], 0x8000);
    // Half the shape: half the backdrop stays under the source.
    const Px half{{0x4000, 0x4000, 0x4000, 0x4000}, {0x2000, 0x0}};
    // Word 0 is 0x2000 + 0x1000 / 2 = 0x2800 and word 1 is 0 + 0x2000 / 2 = 0x1000. The source
    // word is already premultiplied and is added whole.
    EXPECT_EQ(onePixel(ctx(), st, BM_SOURCEOVER, 2, b, half, 0, {}, h), (std::vector<uint16_t>{0x2800, 0x1000}));
    EXPECT_EQ(h[0], 0x8000);
    EXPECT_EQ(h[1], 0x8000);
    // Removing the parent (opaque white) from a group of alpha 0.5 whose own word is 0x3000.
    const Px group{{0x8000, 0x8000, 0x4000, 0x6000}, {0x3000 + 0x7fff, 0xffff}};
    const Px parent{{0x8000, 0x8000, 0x8000, 0x8000}, {0xfffe, 0xfffe}};
    // Header word 2 gives the group an alpha of one half, so half the parent's white, 0x7fff, is
    // taken off: 0xafff becomes 0x3000 and 0xffff becomes 0x8000. The group's words 2 and 3 then
    // become the result's alpha pair, repeated in both halves of the header.
    EXPECT_EQ(onePixel(ctx(), st, BM_REMOVEBACKDROP, 2, group, parent, 0, {}, h), (std::vector<uint16_t>{0x3000, 0x8000}));
    EXPECT_EQ(h[0], 0x4000);
    EXPECT_EQ(h[1], 0x6000);
    EXPECT_EQ(h[2], 0x4000);
    EXPECT_EQ(h[3], 0x6000);
}

// Words above the white value of their alpha are held to it, so SoftLight
// never indexes past its tables (the sanitizers watch the reads).
TEST_F(TransTest, WordsAboveTheirWhiteValueAreHeldToIt) {
    // Alpha 0x1000 has the white value 0x2000, which all four colour words exceed. 0xfffd is used
    // because 0xffff would mean unpainted and take another path.
    const Px b{{0x1000, 0x1000, 0x1000, 0x1000}, {0xfff0, 0x9000}};
    const Px s{{0x1000, 0x1000, 0x1000, 0x1000}, {0xfff0, 0xfffd}};
    const Px bHeld{{0x1000, 0x1000, 0x1000, 0x1000}, {0x2000, 0x2000}};
    const Px sHeld{{0x1000, 0x1000, 0x1000, 0x1000}, {0x2000, 0x2000}};
    for (int mode = 0; mode < 16; ++mode)
        EXPECT_EQ(onePixel(ctx(), st, mode, 2, b, s), onePixel(ctx(), st, mode, 2, bHeld, sHeld)) << transBlendModeNames[mode];
}

TEST(TransSetLum, GreysClippingAndTheGuardedDivisor) {
    struct Case {
        int32_t c[3], l[3], want[3];
    };
    const Case cases[] = {
        // A grey takes the luminosity unchanged.
        {{0x4000, 0x4000, 0x4000}, {0x1000, 0x9000, 0x2000}, {0, 0, 0}},
        // Red given the luminosity of white: scaled back so that the largest is 0xfffe.
        {{0xfffe, 0, 0}, {0xfffe, 0xfffe, 0xfffe}, {0xfffe, 0xfffe, 0xfffe}},
        // All components equal to l after the shift: the divisor is guarded.
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    int32_t out[3];
    int32_t grey[3] = {0x4000, 0x4000, 0x4000};
    int32_t l[3] = {0x1000, 0x9000, 0x2000};
    transBlendSetLum(grey, l, out);
    // The second argument is a colour whose luminosity is taken, not a luminosity. With the
    // weights 77, 150 and 29 this one comes to 1232 + 21600 + 928 = 23760.
    const int32_t lum = transBlendLum(l);
    EXPECT_EQ(out[0], lum);
    EXPECT_EQ(out[1], lum);
    EXPECT_EQ(out[2], lum);
    transBlendSetLum(cases[1].c, cases[1].l, out);
    EXPECT_EQ(std::max({out[0], out[1], out[2]}), 0xfffe);
    EXPECT_GE(std::min({out[0], out[1], out[2]}), 0);
    // Its luminosity stays that of white within the rounding of the steps.
    EXPECT_NEAR(transBlendLum(out), 0xfffe, 2);
    transBlendSetLum(cases[2].c, cases[2].l, out);
    EXPECT_EQ(out[0], 0);
    // A colour below 0 after the shift is pulled up around its luminosity.
    int32_t dark[3] = {0x8000, 0, 0};
    int32_t black[3] = {0, 0, 0};
    // The shift is 0x8000 * 77 / 256 = 9856 downwards, leaving two components negative. The target
    // luminosity is 0, so the scaling folds everything to black.
    transBlendSetLum(dark, black, out);
    EXPECT_EQ(std::min({out[0], out[1], out[2]}), 0);
    EXPECT_NEAR(transBlendLum(out), 0, 1);
}

TEST_F(TransTest, SoftLightTableEntries) {
    ASSERT_EQ(transBuildSoftLightTable(ctx(), st), 0);
    const int32_t* t = st->softLightTable;
    EXPECT_EQ(t[0], 0x20000);
    EXPECT_EQ(t[1], 65535);
    EXPECT_EQ(t[256], 0);
    EXPECT_EQ(t[257], 0xfffe);
    EXPECT_EQ(t[513], 0);
    // Entry 385 is the midpoint of the run from 257 to 513. It is a sixteenth of white, about
    // 4096, so the fall from 0xfffe to 0 is far from linear.
    EXPECT_NEAR(t[257 + 128], 65534.0 / 16.0, 1.0);
    // The table has to be gone before the failure part: SoftLight builds it on demand, and with a
    // table in place there would be no allocation to fail.
    transFreeSoftLightTable(ctx(), st);
    EXPECT_EQ(st->softLightTable, nullptr);
    gMemFailAfter = 0;
    BlendSpan* sp = newSpan();
    uint16_t h[4] = {0x8000, 0x8000, 0x8000, 0x8000}, c[1] = {0x1000}, r[1] = {0};
    sp->backdropAlpha = sp->sourceAlpha = h;
    sp->backdropColour = sp->sourceColour = c;
    sp->resultPixels = r;
    sp->resultAlpha = h;
    sp->pixelCount = 1;
    sp->componentCount = 1;
    EXPECT_EQ(transRunBlend(ctx(), st, sp, transBlendSoftLight, nullptr), E_VMerror);
    // The counter is global, so it goes back to -1 before anything else allocates.
    gMemFailAfter = -1;
    delete sp;
}

// Unpainted words in Normal and the overprint mode: an unpainted source lets
// the backdrop through and adds white where only the source covers; an
// unpainted backdrop word reads as white.
TEST_F(TransTest, UnpaintedWordsAgainstTheModel) {
    const uint16_t alphas[] = {0x8000, 0x6000, 0x2000, 0};
    for (const int mode : {BM_NORMAL, BM_OVERPRINT})
        for (uint16_t ab : alphas)
            for (uint16_t as : alphas)
                for (int form = 0; form < 3; ++form) {
                    // Form 0 is an unpainted source over a painted backdrop, form 1 has both words
                    // unpainted and form 2 both painted.
                    const double fb = ab / 32768.0, fs = as / 32768.0;
                    // The doubling is done in int, so 0x8000 reaches 0x10000 before the cap
                    // instead of wrapping to 0.
                    const uint16_t white = uint16_t(std::min(2 * ab, 0xfffe));
                    const uint16_t cb = form == 1 ? 0xffff : uint16_t(white / 3);
                    const uint16_t cs = form == 2 ? uint16_t(std::min(2 * as, 0xfffe) / 2) : 0xffff;
                    const Px b{{ab, ab, ab, ab}, {cb}}, s{{as, as, as, as}, {cs}};
                    const uint16_t got = onePixel(ctx(), st, mode, 1, b, s)[0];
                    // For ab 0x6000 and as 0x8000 in form 0, cb is 0xc000 / 3 = 0x4000 and the
                    // uncovered quarter adds 16383.75, so about 32768 is wanted. Two unpainted
                    // words stay exactly unpainted only over an opaque backdrop.
                    double want;
                    if (cs != 0xffff)
                        want = cs + (cb == 0xffff ? white : cb) * (1 - fs);
                    else if (cb != 0xffff)
                        want = fs * (1 - fb) * 65535 + cb;
                    else
                        want = ab == 0x8000 ? 65535 : fs * (1 - fb) * 65535 + fb * 65534;
                    EXPECT_NEAR(got, std::min(want, 65535.0), 8.0) << "ab " << ab << " as " << as << " form " << form;
                }
}
