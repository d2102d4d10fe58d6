// Bit runs of 1-bit rows: every run found once, in order, none past the width.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbits.h"

namespace {

std::string runsForward(const std::vector<uint8_t>& row, int32_t width) {
    std::string out;
    int32_t pos = 0, start = -1;
    while (maskFindNextRun(row.data(), &start, &pos, 1, width)) out += std::to_string(start) + ".." + std::to_string(pos) + " ";
    return out;
}

std::string runsBackward(const std::vector<uint8_t>& row, int32_t width) {
    std::vector<std::string> found;
    int32_t pos = width, edge = -1;
    // Right to left: one past each run's last bit in the edge, its first bit in the position.
    while (maskFindNextRun(row.data(), &edge, &pos, 0, width))
        found.insert(found.begin(), std::to_string(pos) + ".." + std::to_string(edge) + " ");
    std::string out;
    for (const std::string& s : found) out += s;
    return out;
}

std::string reference(const std::vector<uint8_t>& row, int32_t width) {
    std::string out;
    for (int32_t i = 0; i < width;) {
        if (!(row[size_t(i) >> 3] >> (7 - (i & 7)) & 1)) {
            ++i;
            continue;
        }
        int32_t e = i;
        while (e < width && (row[size_t(e) >> 3] >> (7 - (e & 7)) & 1)) ++e;
        out += std::to_string(i) + ".." + std::to_string(e) + " ";
        i = e;
    }
    return out;
}

TEST(BitRuns, NamedRows) {
    struct Case {
        std::vector<uint8_t> row;
        int32_t width;
        const char* runs;
    };
    const Case cases[] = {
        {{0x00, 0x00}, 16, ""},
        {{0xFF, 0xFF}, 16, "0..16 "},
        {{0xFF, 0xFF}, 11, "0..11 "},  // bits past the width read as clear
        {{0x0F, 0xF0}, 16, "4..12 "},  // a run across a byte boundary
        {{0x81, 0x01}, 16, "0..1 7..8 15..16 "},
        {{0xA0}, 3, "0..1 2..3 "},
        {{0x00, 0x00, 0x01}, 23, ""},  // the set bit lies past the width
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runsForward(c.row, c.width), c.runs) << c.width;
        EXPECT_EQ(runsBackward(c.row, c.width), c.runs) << c.width;
    }
    int32_t pos = 0, start = 0;
    EXPECT_EQ(maskFindNextRun(nullptr, &start, &pos, 1, 8), 0);
    EXPECT_EQ(maskFindNextRun(cases[1].row.data(), &start, &pos, 1, 0), 0);
}

TEST(BitRuns, RandomRowsAgreeWithABitByBitWalk) {
    std::mt19937 rng(55);
    for (int t = 0; t < 300; ++t) {
        const int32_t width = 1 + int32_t(rng() % 90);
        std::vector<uint8_t> row(size_t(width + 7) / 8);
        const int density = int(rng() % 4);
        for (uint8_t& b : row) b = density == 0 ? 0xFF : density == 1 ? 0x00 : uint8_t(rng());
        if (density == 3) row[rng() % row.size()] = 0xFF;
        const std::string want = reference(row, width);
        EXPECT_EQ(runsForward(row, width), want) << t;
        EXPECT_EQ(runsBackward(row, width), want) << t;
    }
}

TEST(BitRuns, SettingAndClearingRuns) {
    struct Case {
        int32_t start, end, set;
        std::vector<uint8_t> before, after;
    };
    const Case cases[] = {
        {0, 16, 1, {0x00, 0x00}, {0xFF, 0xFF}},
        {3, 5, 1, {0x00, 0x00}, {0x18, 0x00}},
        {6, 10, 1, {0x00, 0x00}, {0x03, 0xC0}},
        {6, 10, 0, {0xFF, 0xFF}, {0xFC, 0x3F}},
        {4, 4, 1, {0x00}, {0x00}},   // empty run
        {5, 2, 1, {0x00}, {0x00}},   // reversed run
        {-3, 2, 1, {0x00}, {0xC0}},  // a start before the row is the row's start
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> row = c.before;
        bitsSetRun(row.data(), c.start, c.end, c.set);
        EXPECT_EQ(row, c.after) << c.start << ".." << c.end;
    }
}

}  // namespace
