// The internal pseudo-random generator and the fixed clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "harness.h"
#include "vmcontext.h"

using vmtest::Job;

namespace {

// The generator written out from its description, apart from the runtime's code:
// the state is seeded by the linear congruence, then words are handed out from
// s[30] down to s[0], refilling the whole state before each round of 31.
struct Reference {
    uint32_t s[31];
    int next = -1;

    explicit Reference(uint32_t seed, bool discard = true) {
        uint32_t x = seed;
        s[30] = x;
        for (int k = 29; k >= 0; --k) s[k] = x = x * 1103515145u + 12345u;
        if (discard)
            for (int i = 0; i < 310; ++i) draw();
    }
    void refill() {
        s[30] += s[2];
        s[29] += s[1];
        s[28] += s[0];
        for (int k = 27; k >= 0; --k) s[k] += s[k + 3];
        next = 30;
    }
    uint32_t draw() {
        if (next < 0) refill();
        return s[next--] >> 1;
    }
};

TEST(RandomGenerator, SeedingSetsTheStateAndDiscardsTenRefills) {
    Reference raw(0, false);
    EXPECT_EQ(raw.s[30], 0u);
    EXPECT_EQ(raw.s[29], 12345u);
    EXPECT_EQ(raw.s[28], uint32_t(12345u * 1103515145u + 12345u));
    // The first value after seeding is s[30] after the eleventh refill, halved.
    for (int i = 0; i < 11; ++i) raw.refill();
    Job job;
    vmRandomSeed(job.ctx, 0);
    EXPECT_EQ(uint32_t(vmRandomNext(job.ctx)), raw.s[30] >> 1);
}

TEST(RandomGenerator, FirstThousandValuesMatchTheReference) {
    Job job;
    for (const uint32_t seed : {0u, 1u, 0xFFFFFFFFu}) {
        vmRandomSeed(job.ctx, seed);
        Reference ref(seed);
        for (int i = 0; i < 1000; ++i) {
            const int32_t v = vmRandomNext(job.ctx);
            ASSERT_GE(v, 0) << seed << " " << i;
            ASSERT_EQ(uint32_t(v), ref.draw()) << "seed " << seed << " value " << i;
        }
    }
}

TEST(RandomGenerator, SameSeedSameValuesAndTheJobRandIsApart) {
    Job job;
    vmRandomSeed(job.ctx, 77);
    std::vector<int32_t> first;
    for (int i = 0; i < 50; ++i) first.push_back(vmRandomNext(job.ctx));
    // rand and srand of the job neither use nor disturb the internal state.
    vmRandomSeed(job.ctx, 77);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(vmRandomNext(job.ctx), first[size_t(i)]) << i;
    const int32_t jobSeed = job.ctx->g->randomSeed;
    job.run("5 srand rand pop rand pop");
    EXPECT_NE(job.ctx->g->randomSeed, jobSeed);
    for (int i = 25; i < 50; ++i) EXPECT_EQ(vmRandomNext(job.ctx), first[size_t(i)]) << i;
}

TEST(RandomGenerator, TheThirtyFirstCallAfterARefillRefills) {
    Job job;
    vmRandomSeed(job.ctx, 9);
    EXPECT_EQ(job.ctx->g->randomNext, -1);  // ten whole rounds were discarded
    vmRandomNext(job.ctx);                   // refills, hands out s[30]
    EXPECT_EQ(job.ctx->g->randomNext, 29);
    const uint32_t before = job.ctx->g->randomWords[30];
    for (int i = 0; i < 30; ++i) vmRandomNext(job.ctx);
    EXPECT_EQ(job.ctx->g->randomNext, -1);
    EXPECT_EQ(job.ctx->g->randomWords[30], before);  // 31 values, no refill yet
    vmRandomNext(job.ctx);
    EXPECT_EQ(job.ctx->g->randomNext, 29);
    EXPECT_NE(job.ctx->g->randomWords[30], before);
}

TEST(ElapsedClock, AFixedClockAnswersItsValueUntilReleased) {
    Job job;
    osSetFixedClock(job.ctx, 1, 123456);
    EXPECT_EQ(osElapsedMilliseconds(job.ctx, 0), 123456);
    EXPECT_EQ(osElapsedMilliseconds(job.ctx, -1), 123456);
    osSetFixedClock(job.ctx, 0, 0);
    const int32_t t = osElapsedMilliseconds(job.ctx, -1);  // restarted
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 1000);
}

}  // namespace
