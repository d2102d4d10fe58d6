// PCL5 raster row decoding: each method's rules on hand-made rows, rows
// generated from raw data and encoded by the test's own encoders, the
// adaptive blocks with their repeats, and the emulation's raster images
// from adaptive and Y-offset data.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pcl5rasterrow.h"

namespace TulnOrvo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The seed is taken by value and decoded in place: it goes in as the row before and comes back as
// the new row, so the caller's copy is unchanged. The extent is handed out separately because it
// tells how far the data wrote, not how long the row is.
Bytes decode(int32_t method, const Bytes& data, size_t rowBytes, Bytes seed = {}, size_t* extent = nullptr) {
    const size_t e = pcl5DecodeRow(method, data.data(), data.size(), seed, rowBytes);
    if (extent) *extent = e;
    return seed;
}

TEST(Pcl5RasterRow, MethodRules) {
    struct Case {
        const char* name;
        int32_t method;
        Bytes data, seed;
        // The row is always rowBytes long, while extent counts up to the last byte the data set.
        // An unencoded row of 2 bytes in a width of 4 has extent 2, and an empty delta row has
        // extent 0 although the seed's bytes are all still there.
        size_t rowBytes;
        Bytes row;
        size_t extent;
    };
    // In the delta case, 01 replaces one byte at offset 1 and 20 replaces two at offset 0 counted
    // from the end of that change, so bytes 1 to 3 are set and the extent is 4. In packbits, FE is
    // 257 - 254 = 3 copies and 128 is skipped.
    const Case cases[] = {
        {"unencoded short", 0, {1, 2}, {}, 4, {1, 2, 0, 0}, 2},
        {"unencoded long", 0, {1, 2, 3, 4, 5}, {}, 3, {1, 2, 3}, 3},
        {"run-length", 1, {2, 7, 0, 9}, {}, 5, {7, 7, 7, 9, 0}, 4},
        {"run-length clipped", 1, {9, 7, 0, 9}, {}, 3, {7, 7, 7}, 3},
        {"run-length odd byte", 1, {1, 5, 3}, {}, 3, {5, 5, 0}, 2},
        {"packbits", 2, {1, 4, 5, 0xFE, 6}, {}, 6, {4, 5, 6, 6, 6, 0}, 5},
        {"packbits no-op", 2, {128, 0, 3}, {}, 2, {3, 0}, 1},
        {"packbits literal past data", 2, {5, 1, 2}, {}, 4, {1, 2, 0, 0}, 2},
        {"packbits trailing control", 2, {0, 1, 0xFE}, {}, 3, {1, 0, 0}, 1},
        {"packbits clipped", 2, {0x81, 7}, {}, 4, {7, 7, 7, 7}, 4},
        {"delta", 3, {0x01, 9, 0x20, 8, 8}, {1, 1, 1, 1, 1}, 5, {1, 9, 8, 8, 1}, 4},
        {"delta empty repeats", 3, {}, {4, 5, 6}, 3, {4, 5, 6}, 0},
        {"delta offset 31", 3, {0x1F, 0x01, 7}, Bytes(40, 1), 40, [] {
             // The command 1F holds offset 31, which asks for a further offset byte. That byte is
             // 1, so the change lands at 31 + 1 = 32 and the extent is 33.
             Bytes b(40, 1);
             b[32] = 7;
             return b;
         }(), 33},
        {"delta offset past the row", 3, {0x0A, 7}, {1, 1, 1}, 3, {1, 1, 1}, 0},
        {"delta replacement clipped", 3, {0xE1, 5, 6, 7, 8}, {0, 0, 0}, 3, {0, 5, 6}, 3},
        {"delta command uses up the data", 3, {0x1F, 0xFF}, {2, 2}, 2, {2, 2}, 0},
        {"unknown method", 4, {1, 2}, {}, 2, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No case expects 99, so an extent that was never written would show.
        size_t extent = 99;
        EXPECT_EQ(decode(c.method, c.data, c.rowBytes, c.seed, &extent), c.row);
        EXPECT_EQ(extent, c.extent);
    }
}

// The test's own encoders over random rows.
Bytes runLength(const Bytes& row) {
    Bytes out;
    for (size_t i = 0; i < row.size();) {
        // A run stops at 256 because the count byte holds the length less one. 7 7 7 9 becomes 2 7
        // 0 9.
        size_t n = 1;
        while (i + n < row.size() && n < 256 && row[i + n] == row[i]) ++n;
        out.push_back(uint8_t(n - 1));
        out.push_back(row[i]);
        i += n;
    }
    return out;
}

Bytes packBits(const Bytes& row) {
    Bytes out;
    for (size_t i = 0; i < row.size();) {
        // Looks for a repeat first. At most 128 equal bytes fit one control byte.
        size_t n = 1;
        while (i + n < row.size() && n < 128 && row[i + n] == row[i]) ++n;
        if (n >= 2) {
            // Two copies give 255 and 128 copies give 129, so the value 128, which the decoder
            // skips, is never written.
            out.push_back(uint8_t(257 - n));
            out.push_back(row[i]);
        } else {
            // No repeat starts at i, so literals are gathered until a pair begins or 128 are
            // reached. In 4 5 6 6 6 the literal stops before the first 6 and gives 1 4 5, and the
            // next round writes FE 6.
            size_t j = i + 1;
            while (j < row.size() && j - i < 128 && !(j + 1 < row.size() && row[j + 1] == row[j])) ++j;
            out.push_back(uint8_t(j - i - 1));
            out.insert(out.end(), row.begin() + long(i), row.begin() + long(j));
            // n becomes the literal's length, so the common step below moves past all the bytes
            // just copied.
            n = j - i;
        }
        i += n;
    }
    return out;
}

Bytes delta(const Bytes& seed, const Bytes& row) {
    Bytes out;
    // The end of the last change. Offsets are counted from here, as the decoder does, and not from
    // the start of the row.
    size_t last = 0;
    for (size_t i = 0; i < row.size();) {
        if (row[i] == seed[i]) {
            ++i;
            continue;
        }
        // A command changes at most 8 bytes, since three bits hold the count less one. A longer
        // change goes on in the next command at offset 0.
        size_t n = 1;
        while (i + n < row.size() && n < 8 && row[i + n] != seed[i + n]) ++n;
        size_t offset = i - last;
        if (offset < 31) {
            out.push_back(uint8_t(((n - 1) << 5) | offset));
        } else {
            // 31 in the low five bits says that offset bytes follow, so an offset of exactly 31
            // still needs one, a zero.
            out.push_back(uint8_t(((n - 1) << 5) | 31));
            // A byte of 255 says that another follows, so the chain must end in a smaller one: an
            // offset of 286 is written as 31, 255, 0.
            offset -= 31;
            while (offset >= 255) out.push_back(255), offset -= 255;
            out.push_back(uint8_t(offset));
        }
        out.insert(out.end(), row.begin() + long(i), row.begin() + long(i + n));
        i += n;
        last = i;
    }
    return out;
}

TEST(Pcl5RasterRow, GeneratedRowsRoundTrip) {
    // A fixed seed gives the same rows in each run, so the round number in a failure leads back to
    // the same data.
    std::mt19937 random(113);
    // 600 bytes leave room for runs longer than one command can hold and for offsets that need
    // several bytes.
    Bytes seed(600, 0);
    for (int k = 0; k < 200; ++k) {
        Bytes row = seed;
        // Runs and scattered changes, some far apart.
        const size_t changes = random() % 40;
        // With no changes the row equals its seed, and the delta encoder then writes nothing,
        // which must decode as a repeat.
        for (size_t c = 0; c < changes; ++c) {
            // Each third round has changes up to 200 bytes long, the others up to 6, so long runs
            // and scattered bytes both occur. A change that reaches past the row is cut in the
            // loop below.
            const size_t at = random() % row.size(), len = 1 + random() % (k % 3 == 0 ? 200 : 6);
            const uint8_t v = uint8_t(random() % 3 == 0 ? 0 : random());
            for (size_t i = at; i < std::min(row.size(), at + len); ++i) row[i] = v;
        }
        SCOPED_TRACE(k);
        EXPECT_EQ(decode(0, row, row.size()), row);
        EXPECT_EQ(decode(1, runLength(row), row.size()), row);
        EXPECT_EQ(decode(2, packBits(row), row.size()), row);
        // The delta row needs the same seed on both sides; the other three methods are decoded
        // without one.
        EXPECT_EQ(decode(3, delta(seed, row), row.size(), seed), row);
        seed = row;
    }
}

TEST(Pcl5RasterRow, AdaptiveBlocks) {
    // Writes entries of a command byte and a count of two bytes, high byte first. For commands 4
    // and 5 the first data byte is used as a number of rows and no data follows; for the others
    // the count is the data's length.
    auto block = [](std::initializer_list<std::pair<int, Bytes>> entries) {
        Bytes out;
        for (const auto& [command, data] : entries) {
            out.push_back(uint8_t(command));
            const size_t v = command == 4 || command == 5 ? data[0] : data.size();
            out.push_back(uint8_t(v >> 8));
            out.push_back(uint8_t(v));
            if (command <= 3) out.insert(out.end(), data.begin(), data.end());
        }
        return out;
    };
    // limit plays the part of the image's height: the callback keeps the row and then returns
    // false once enough have come, which tells the decoder to stop. Rows are 3 bytes wide
    // throughout.
    auto rows = [](const Bytes& data, size_t limit, Bytes seed = {}) {
        std::vector<Bytes> out;
        pcl5DecodeAdaptive(data.data(), data.size(), seed, 3, [&](const Bytes& row, size_t) {
            out.push_back(row);
            return out.size() < limit;
        });
        return out;
    };
    // A row of each method, then blanks and repeats.
    const Bytes a = block({{0, {1, 2, 3}}, {1, {1, 9}}, {2, {0xFE, 4}}, {3, {0x01, 7}}, {5, {2}}, {4, {1}}, {5, {0}}});
    // The first three entries stand alone, and the delta row changes byte 1 of 4 4 4 into 7.
    // Command 5 with 2 repeats that row twice, command 4 with 1 adds a blank, and the final repeat
    // of 0 adds nothing: seven rows in all.
    const std::vector<Bytes> expected = {{1, 2, 3}, {9, 9, 0}, {4, 4, 4}, {4, 7, 4}, {4, 7, 4}, {4, 7, 4}, {0, 0, 0}};
    EXPECT_EQ(rows(a, 100), expected);
    // An empty block is one blank row.
    EXPECT_EQ(rows({}, 100, {5, 5, 5}), (std::vector<Bytes>{{0, 0, 0}}));
    // A command above 5 ends the block.
    EXPECT_EQ(rows(block({{0, {1}}, {6, {}}, {0, {2}}}), 100), (std::vector<Bytes>{{1, 0, 0}}));
    // Repeats past what the image takes stop at its height, however many the block asks.
    const Bytes huge = block({{0, {1}}, {5, {0xFF}}, {5, {0xFF}}, {4, {0xFF}}});
    // The block asks for 1 + 255 + 255 + 255 = 766 rows.
    EXPECT_EQ(rows(huge, 10).size(), 10u);
    // A row's declared byte count past the block is clipped to it.
    Bytes cut = {0, 0x7F, 0xFF, 8, 9};
    // The entry declares 7FFF bytes and two are left, so the row is 8 9 with a zero to fill it.
    EXPECT_EQ(rows(cut, 100), (std::vector<Bytes>{{8, 9, 0}}));
    // A truncated entry produces nothing.
    EXPECT_TRUE(rows({4, 0}, 100).empty());
}

}  // namespace
}  // namespace TulnOrvo::test
