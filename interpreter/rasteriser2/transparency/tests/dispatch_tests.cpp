// The blend dispatcher: serial and sliced runs on worker slots, host
// functions, the uniform result and the limits.
#include <mutex>
#include <random>

#include "transtest.h"

using transtest::TransTest;

namespace {

// Slices call the host function from several worker threads at once, so the shared list of counts
// needs a lock.
std::mutex g_countsLock;
std::vector<int32_t> g_counts;
// Keeps its value from test to test, so a test that depends on the answer sets it first.
int g_hostAnswer = 0;

// Notes the length of the span it was given, which shows how the dispatcher cut the run. It writes
// no pixels.
int countingHost(VmContext*, TransState*, BlendSpan* span) {
    std::lock_guard<std::mutex> g(g_countsLock);
    g_counts.push_back(span->pixelCount);
    return g_hostAnswer;
}

// Pixels with per-pixel headers: valid premultiplied words, a few unpainted.
std::vector<uint16_t> randomPixels(uint32_t seed, int32_t n, int32_t C) {
    // A fixed seed gives the same sequence on every run, so two buffers made with equal arguments
    // are equal word for word.
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(size_t(n) * size_t(C + 4));
    for (int32_t i = 0; i < n; ++i) {
        uint16_t* p = v.data() + size_t(i) * size_t(C + 4);
        // The modulus is 0x8001 so that full alpha, 0x8000, can occur as well as 0.
        const uint16_t a = uint16_t(rng() % 0x8001);
        p[0] = a;
        // The second header word is never below the alpha, which keeps the generated headers
        // consistent.
        p[1] = uint16_t(std::max<uint32_t>(a, rng() % 0x8001));
        p[2] = a;
        p[3] = p[1];
        // A premultiplied colour cannot exceed its alpha, and the colour scale is twice the alpha
        // scale: alpha 0x4000 allows up to 0x8000. At full alpha the product would be 0x10000,
        // hence the cap at 0xfffe.
        const uint32_t w = std::min<uint32_t>(2u * a, 0xfffe);
        // About one word in 29 becomes the unpainted mark 0xffff. With alpha 0 the other words are
        // 0, which also avoids drawing from an empty range.
        for (int32_t k = 0; k < C; ++k) p[4 + k] = rng() % 29 == 0 ? 0xffff : uint16_t(w ? rng() % (w + 1) : 0);
    }
    return v;
}

// Owns the buffers of one blend and a span that points into them. It is used where it was built,
// since the span of a copy would still refer to the buffers of the first.
struct SpanRun {
    // Members are initialised in this order, and r takes its size from b, so b has to stand before
    // r.
    std::vector<uint16_t> b, s, r;
    BlendSpan span{};
    // The result starts as 0x5555 throughout, so words that a blend leaves alone can be
    // recognised. The seeds of backdrop and source differ by one to give them different pixels.
    SpanRun(int32_t n, int32_t C, uint32_t seed) : b(randomPixels(seed, n, C)), s(randomPixels(seed + 1, n, C)), r(b.size(), 0x5555) {
        span.backdropAlpha = b.data();
        span.sourceAlpha = s.data();
        span.backdropColour = b.data() + 4;
        span.sourceColour = s.data() + 4;
        span.resultPixels = r.data();
        span.pixelCount = n;
        // At most four colour words are process colourants: with seven components the other three
        // are spots.
        span.processCount = C >= 4 ? 4 : C;
        span.componentCount = C;
        // Headers and colours are interleaved, so both advance by the whole pixel, four header
        // words and C colour words.
        span.backdropAlphaStride = span.sourceAlphaStride = span.backdropColourStride = span.sourceColourStride = C + 4;
    }
};

}  // namespace

TEST_F(TransTest, SpansUpTo12000PixelsRunInTheCallingThreadLongerOnesInSlices) {
    // With three workers 12001 pixels do not divide evenly, and one slice takes the odd pixel:
    // 4000, 4000 and 4001.
    ASSERT_EQ(osWorkersCreate(ctx(), 3, 0), 0);
    g_hostAnswer = 0;
    for (const auto& [n, want] : std::vector<std::pair<int32_t, std::vector<int32_t>>>{
             {12000, {12000}}, {12001, {4000, 4000, 4001}}, {30000, {10000, 10000, 10000}}}) {
        auto run = std::make_unique<SpanRun>(n, 1, 7);
        g_counts.clear();
        ASSERT_EQ(transRunBlend(ctx(), st, &run->span, transBlendNormal, countingHost), 0);
        // The slices finish in no fixed order, so the counts are sorted before they are compared.
        std::sort(g_counts.begin(), g_counts.end());
        EXPECT_EQ(g_counts, want) << n;
    }
}

TEST_F(TransTest, ParallelRunsAreByteIdenticalToSerialOnesForEveryMode) {
    for (uint32_t workers : {2u, 4u, 8u})
        for (int mode = 0; mode < BM_COUNT; ++mode)
            for (int32_t C : {1, 3, 4, 7}) {
                // Above the limit of 12000 for all three worker counts, and one more than a
                // multiple of each: 12075, 12149 and 12297. The slices are therefore unequal in
                // every case.
                const int32_t n = 12000 + 1 + int32_t(workers) * 37;
                auto serial = std::make_unique<SpanRun>(n, C, uint32_t(mode * 11 + C));
                auto parallel = std::make_unique<SpanRun>(n, C, uint32_t(mode * 11 + C));
                // The serial run has to find no workers, so those left by the previous round are
                // removed first.
                osWorkersDestroy(ctx());
                ASSERT_EQ(transRunBlend(ctx(), st, &serial->span, transBlendModeTable[mode], nullptr), 0);
                ASSERT_EQ(osWorkersCreate(ctx(), workers, 0), 0);
                ASSERT_EQ(transRunBlend(ctx(), st, &parallel->span, transBlendModeTable[mode], nullptr), 0);
                ASSERT_EQ(serial->r, parallel->r) << "mode " << mode << " C " << C << " workers " << workers;
                // Shared headers and uniform inputs, which the slices read from their own copies.
                serial = std::make_unique<SpanRun>(n, C, 99);
                parallel = std::make_unique<SpanRun>(n, C, 99);
                for (SpanRun* r : {serial.get(), parallel.get()}) {
                    // A stride of 0 makes all pixels share the first header.
                    r->span.backdropAlphaStride = r->span.sourceAlphaStride = 0;
                    r->span.backdropColourStride = r->span.sourceColourStride = C + 4;
                    r->span.sourceUniform = 1;
                    // The source is declared uniform, so the first pixel's colour is copied to all
                    // the others. Its stride still steps through them, and both ways of reading
                    // must find the same words.
                    for (int32_t i = 1; i < n; ++i)
                        std::copy(r->s.begin() + 4, r->s.begin() + 4 + C, r->s.begin() + size_t(i) * size_t(C + 4) + 4);
                    // The shared result header goes into the last four words of r, so comparing r
                    // compares the headers as well.
                    r->span.resultAlpha = r->r.data() + r->r.size() - 4;
                }
                osWorkersDestroy(ctx());
                ASSERT_EQ(transRunBlend(ctx(), st, &serial->span, transBlendModeTable[mode], nullptr), 0);
                ASSERT_EQ(osWorkersCreate(ctx(), workers, 0), 0);
                ASSERT_EQ(transRunBlend(ctx(), st, &parallel->span, transBlendModeTable[mode], nullptr), 0);
                ASSERT_EQ(serial->r, parallel->r) << "uniform source, mode " << mode << " C " << C;
                // Each slice sees only its own pixels, so the joint answer must agree with that of
                // one serial pass.
                EXPECT_EQ(serial->span.resultUniform, parallel->span.resultUniform) << mode;
            }
}

TEST_F(TransTest, UniformResultAcrossSlices) {
    ASSERT_EQ(osWorkersCreate(ctx(), 4, 0), 0);
    const int32_t n = 40000, C = 3;
    std::vector<uint16_t> back(size_t(n) * C), res(size_t(n) * C);
    std::vector<uint16_t> src = {0x1000, 0x2000, 0x3000};
    // The backdrop varies from pixel to pixel, yet the opaque source hides it, so the result is
    // still one colour.
    for (size_t i = 0; i < back.size(); ++i) back[i] = uint16_t(i * 7);
    uint16_t bh[4] = {0x8000, 0x8000, 0x8000, 0x8000}, sh[4] = {0x8000, 0x8000, 0x8000, 0x8000}, rh[4];
    auto span = std::make_unique<BlendSpan>();
    // Clearing the span also leaves both alpha strides at 0, which suits the single headers bh and
    // sh.
    std::memset(span.get(), 0, sizeof(BlendSpan));
    span->backdropAlpha = bh;
    span->sourceAlpha = sh;
    span->backdropColour = back.data();
    span->sourceColour = src.data();
    span->resultAlpha = rh;
    span->resultPixels = res.data();
    span->pixelCount = n;
    span->processCount = C;
    span->componentCount = C;
    span->backdropColourStride = C;
    span->sourceColourStride = 0;
    ASSERT_EQ(transRunBlend(ctx(), st, span.get(), transBlendNormal, nullptr), 0);
    EXPECT_EQ(span->resultUniform, 1);
    EXPECT_EQ(span->uniformColour[0], 0x1000);
    EXPECT_EQ(span->uniformColour[2], 0x3000);
    // A translucent source lets one different backdrop pixel in the last slice show.
    sh[0] = 0x4000;
    for (size_t i = 0; i < back.size(); ++i) back[i] = 0x2000;
    // The last word of the last pixel. Three of the four slices find a uniform result, and the one
    // that does not must decide the whole.
    back[back.size() - 1] = 0x4000;
    ASSERT_EQ(transRunBlend(ctx(), st, span.get(), transBlendNormal, nullptr), 0);
    EXPECT_EQ(span->resultUniform, 0);
    back[back.size() - 1] = 0x2000;
    ASSERT_EQ(transRunBlend(ctx(), st, span.get(), transBlendNormal, nullptr), 0);
    EXPECT_EQ(span->resultUniform, 1);
    // Half alpha over an opaque backdrop stays opaque.
    EXPECT_EQ(rh[0], 0x8000);
}

TEST_F(TransTest, MoreThan4096ColourWordsAreRefusedBeforeAnythingIsWritten) {
    SpanRun run(2, 4, 3);
    const std::vector<uint16_t> before = run.r;
    // The smallest refused count. The buffers hold only four colours per pixel, so the check has
    // to come before any pixel is read or written.
    run.span.componentCount = 4097;
    EXPECT_EQ(transRunBlend(ctx(), st, &run.span, transBlendNormal, nullptr), E_limitcheck);
    EXPECT_EQ(run.r, before);
    run.span.componentCount = 4;
    EXPECT_EQ(transRunBlend(ctx(), st, &run.span, transBlendNormal, nullptr), 0);
    // The same span with a permitted count does write, so the unchanged result above was due to
    // the refusal.
    EXPECT_NE(run.r, before);
}

TEST_F(TransTest, AHostFunctionAnswering10SuppressesTheBuiltInOne) {
    SpanRun run(3, 1, 5);
    const std::vector<uint16_t> before = run.r;
    g_hostAnswer = VM_NOTHANDLED;
    g_counts.clear();
    // The host's answer is not passed on as an error: the dispatcher returns 0 and the result
    // keeps its old words.
    EXPECT_EQ(transRunBlend(ctx(), st, &run.span, transBlendNormal, countingHost), 0);
    EXPECT_EQ(run.r, before);
    EXPECT_EQ(g_counts.size(), 1u);
    g_hostAnswer = 0;
    // With answer 0 the built-in function runs after the host's. The host function writes nothing
    // itself, so the changed words come from the built-in one.
    EXPECT_EQ(transRunBlend(ctx(), st, &run.span, transBlendNormal, countingHost), 0);
    EXPECT_NE(run.r, before);
}

TEST_F(TransTest, TwoUniformHeadersOfHalfAlphaGiveThreeQuarters) {
    uint16_t bh[4] = {0x4000, 0x4000, 0x4000, 0x4000}, sh[4] = {0x4000, 0x4000, 0x4000, 0x4000}, rh[4] = {0, 0, 0, 0};
    uint16_t bc[1] = {0x4000}, sc[1] = {0x2000}, rc[1] = {0};
    auto span = std::make_unique<BlendSpan>();
    std::memset(span.get(), 0, sizeof(BlendSpan));
    span->backdropAlpha = bh;
    span->sourceAlpha = sh;
    span->backdropColour = bc;
    span->sourceColour = sc;
    span->resultAlpha = rh;
    span->resultPixels = rc;
    span->pixelCount = 1;
    span->processCount = 1;
    span->componentCount = 1;
    ASSERT_EQ(transRunBlend(ctx(), st, span.get(), transBlendNormal, nullptr), 0);
    // Union of two halves: 0x4000 + 0x4000 - 0x2000 = 0x6000, three quarters of 0x8000.
    EXPECT_EQ(rh[0], 0x6000);
    EXPECT_EQ(rh[3], 0x6000);
    // The premultiplied source goes in whole, and half of the backdrop's 0x4000 shows through,
    // together 0x4000.
    EXPECT_EQ(rc[0], 0x2000 + 0x2000);
    // Mode 17 writes the group's own words instead.
    bh[2] = 0x1000;
    bh[3] = 0x2000;
    ASSERT_EQ(transRunBlend(ctx(), st, span.get(), transBlendRemoveBackdrop, nullptr), 0);
    // Result words 0 and 1 come from backdrop words 2 and 3, where the group's own values are
    // kept.
    EXPECT_EQ(rh[0], 0x1000);
    EXPECT_EQ(rh[1], 0x2000);
}

TEST_F(TransTest, RowRunsBlendOnlyTheirPixels) {
    SpanRun run(20, 3, 11);
    // Same seed, so its full blend supplies the expected words for the pixels inside the runs.
    SpanRun whole(20, 3, 11);
    // Pixels 2 to 4, 9, and 12 to 19. The last end equals the pixel count, since ends are
    // exclusive, and -1 closes the list.
    const int32_t runs[] = {2, 5, 9, 10, 12, 20, -1, 0};
    ASSERT_EQ(transRunBlendRows(ctx(), st, runs, &run.span, transBlendMultiply, nullptr), 0);
    ASSERT_EQ(transRunBlend(ctx(), st, &whole.span, transBlendMultiply, nullptr), 0);
    for (int32_t i = 0; i < 20; ++i) {
        const bool inRun = (i >= 2 && i < 5) || i == 9 || i >= 12;
        // Seven words per pixel, so the four header words are checked along with the three
        // colours.
        for (int k = 0; k < 7; ++k) {
            const size_t at = size_t(i) * 7 + size_t(k);
            EXPECT_EQ(run.r[at], inRun ? whole.r[at] : uint16_t(0x5555)) << i;
        }
    }
    // A failing run stops the walk and answers its code.
    run.span.componentCount = 5000;
    // 5000 colour words exceed the limit of 4096, so the first run already fails.
    EXPECT_EQ(transRunBlendRows(ctx(), st, runs, &run.span, transBlendMultiply, nullptr), E_limitcheck);
}
