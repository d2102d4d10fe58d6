// The display-list store over the spill files of a job's "%temp%" (a host
// file system in memory), with the file size lowered to 8 KB so that a few
// kilobytes cross file boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dlrecord.h"
#include "dlstore.h"
#include "fonttest.h"
#include "gfxtest.h"
#include "halftone.h"
#include "screen.h"

namespace {

constexpr int kShift = 13;
constexpr uint64_t kFile = uint64_t(1) << kShift;

struct Job : fonttest::FontJobDevices {
    gfxtest::TraceJob job{0, 7, 200, 200, options()};
    VmContext* ctx() { return job.ctx(); }
    // The host files whose names hold the text.
    std::vector<std::string> spillFiles() {
        std::vector<std::string> out;
        for (auto& [name, data] : host.files)
            if (name.find("dlisttmp") != std::string::npos) out.push_back(name);
        return out;
    }
    const std::string* file(const DlStore* s, int stream, int index) {
        char name[512];
        if (!dlStoreFileName(ctx(), s, stream, index, name, sizeof name)) return nullptr;
        std::string n = name;
        for (auto& [k, v] : host.files)
            if (n.size() >= k.size() && n.compare(n.size() - k.size(), k.size(), k) == 0) return &v;
        return nullptr;
    }
};

class DlStoreTest : public ::testing::Test {
protected:
    void SetUp() override { dlStoreSetFileShiftForTests(kShift); }
    void TearDown() override { dlStoreSetFileShiftForTests(30); }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = uint8_t(seed >> 16);
    }
    return v;
}

TEST_F(DlStoreTest, ListIdsRunOddAndWrapToThree) {
    Job j;
    std::vector<int32_t> ids;
    for (int i = 0; i < 5000; ++i) ids.push_back(dlStoreNextListId(j.ctx()));
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 7);
    EXPECT_EQ(ids[4997], 9999);
    EXPECT_EQ(ids[4998], 3);
    EXPECT_EQ(ids[4999], 5);
}

TEST_F(DlStoreTest, PageIdsAreTheLowestFreeOfThirtyTwo) {
    Job j;
    for (int32_t i = 0; i < 32; ++i) EXPECT_EQ(dlStoreClaimPageId(j.ctx()), i);
    EXPECT_EQ(dlStoreClaimPageId(j.ctx()), -1);
    dlStoreReleasePageId(j.ctx(), 5);
    EXPECT_EQ(dlStoreClaimPageId(j.ctx()), 5);
}

// Stores of the same id in one context and in two contexts never share a spill file.
TEST_F(DlStoreTest, FileNamesAreDistinctPerContextIdStreamAndIndex) {
    Job a, b;
    DlStore s1{}, s2{};
    s1.id = 5;
    s1.basePath = const_cast<char*>("%temp%dlisttmp");
    s2 = s1;
    char n1[512], n2[512], n3[512], n4[512];
    ASSERT_TRUE(dlStoreFileName(a.ctx(), &s1, DLS_RECORDS, 0, n1, sizeof n1));
    ASSERT_TRUE(dlStoreFileName(b.ctx(), &s2, DLS_RECORDS, 0, n2, sizeof n2));
    ASSERT_TRUE(dlStoreFileName(a.ctx(), &s1, DLS_RECORDS, 1, n3, sizeof n3));
    ASSERT_TRUE(dlStoreFileName(a.ctx(), &s1, DLS_IMAGES, 0, n4, sizeof n4));
    EXPECT_STRNE(n1, n2);
    EXPECT_STRNE(n1, n3);
    EXPECT_STRNE(n1, n4);
    s2.id = 2;
    ASSERT_TRUE(dlStoreFileName(a.ctx(), &s2, DLS_RECORDS, 0, n2, sizeof n2));
    EXPECT_STRNE(n1, n2);
    EXPECT_EQ(std::string(n1).rfind("%temp%dlisttmp", 0), 0u);
}

// Writes of these sizes from these starting offsets, read back whole.
TEST_F(DlStoreTest, StreamsCrossFileBoundaries) {
    struct Case {
        uint64_t before, length;
        int32_t index, offset;  // position after both writes
    } cases[] = {
        {0, 100, 0, 100},
        {0, kFile, 1, 0},                 // ends exactly at the boundary: the next file
        {100, kFile - 100, 1, 0},
        {kFile - 1, 2, 1, 1},
        {10, 3 * kFile, 3, 10},           // spans four files
        {0, 19 * kFile + 5, 19, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " + " << c.length);
        Job j;
        DlStore s;
        ASSERT_EQ(dlStoreInit(j.ctx(), &s, 7, nullptr, nullptr, 0, false), 0);
        ASSERT_EQ(dlStreamOpen(j.ctx(), &s, &s.records, DLS_RECORDS, 0), 0);
        const auto a = pattern(size_t(c.before), 1), b = pattern(size_t(c.length), 2);
        if (c.before) {
            ASSERT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, a.data(), a.size()), 0);
        }
        ASSERT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, b.data(), b.size()), 0);
        EXPECT_EQ(s.records.fileIndex, c.index);
        EXPECT_EQ(s.records.offset, c.offset);
        EXPECT_EQ(s.records.endOffset, c.offset);
        ASSERT_EQ(dlStreamRewind(j.ctx(), &s.records), 0);
        std::vector<uint8_t> back(a.size() + b.size());
        ASSERT_EQ(dlStreamRead(j.ctx(), &s.records, back.data(), back.size()), 0);
        std::vector<uint8_t> want = a;
        want.insert(want.end(), b.begin(), b.end());
        EXPECT_TRUE(back == want);
        EXPECT_EQ(s.records.fileIndex, c.index);
        EXPECT_EQ(s.records.offset, c.offset);
        // Every full file is exactly the file size.
        for (int32_t i = 0; i < c.index; ++i) {
            const std::string* f = j.file(&s, DLS_RECORDS, i);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->size(), kFile);
        }
        dlStoreDestroy(j.ctx(), &s);
        EXPECT_TRUE(j.spillFiles().empty());
    }
}

// A flush writes out what each open stream's files hold buffered; the
// streams go on appending where they were.
TEST_F(DlStoreTest, FlushWritesTheBufferedBytesAndKeepsThePositions) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 7, nullptr, nullptr, 0, false), 0);
    ASSERT_EQ(dlStreamOpen(j.ctx(), &s, &s.records, DLS_RECORDS, 0), 0);
    ASSERT_EQ(dlStreamOpen(j.ctx(), &s, &s.images, DLS_IMAGES, 0), 0);
    const auto a = pattern(kFile + 300, 3), b = pattern(200, 4), c = pattern(50, 5);
    ASSERT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, a.data(), a.size()), 0);
    ASSERT_EQ(dlStreamWrite(j.ctx(), &s, &s.images, b.data(), b.size()), 0);
    const std::string* last = j.file(&s, DLS_RECORDS, 1);
    const size_t heldBefore = last ? last->size() : 0;
    ASSERT_EQ(dlStoreFlush(j.ctx(), &s), 0);
    last = j.file(&s, DLS_RECORDS, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_LT(heldBefore, 300u);  // the last file's bytes were buffered
    EXPECT_EQ(last->size(), 300u);
    EXPECT_EQ(std::memcmp(last->data(), a.data() + kFile, 300), 0);
    const std::string* images = j.file(&s, DLS_IMAGES, 0);
    ASSERT_NE(images, nullptr);
    EXPECT_EQ(images->size(), 200u);
    EXPECT_EQ(s.records.fileIndex, 1);
    EXPECT_EQ(s.records.offset, 300);
    ASSERT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, c.data(), c.size()), 0);
    ASSERT_EQ(dlStreamRewind(j.ctx(), &s.records), 0);
    std::vector<uint8_t> back(a.size() + c.size());
    ASSERT_EQ(dlStreamRead(j.ctx(), &s.records, back.data(), back.size()), 0);
    std::vector<uint8_t> want = a;
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_TRUE(back == want);
    dlStoreDestroy(j.ctx(), &s);
}

TEST_F(DlStoreTest, TwentiethFileIsTheLimit) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 7, nullptr, nullptr, 0, false), 0);
    ASSERT_EQ(dlStreamOpen(j.ctx(), &s, &s.records, DLS_RECORDS, 0), 0);
    const auto a = pattern(size_t(20 * kFile - 10), 3);
    ASSERT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, a.data(), a.size()), 0);
    uint8_t ten[10] = {};
    // Reaching the end of the 20th file, or passing it, fails and moves nothing.
    EXPECT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, ten, 10), E_VMerror);
    EXPECT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, ten, 11), E_VMerror);
    EXPECT_EQ(s.records.fileIndex, 19);
    EXPECT_EQ(s.records.offset, int32_t(kFile - 10));
    EXPECT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, ten, 9), 0);
    dlStoreDestroy(j.ctx(), &s);
    EXPECT_TRUE(j.spillFiles().empty());
}

TEST_F(DlStoreTest, SetEndMakesFullFilesBelowTheEnd) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 9, nullptr, nullptr, 0, false), 0);
    ASSERT_EQ(dlStreamOpen(j.ctx(), &s, &s.tiles, DLS_TILES, 0), 0);
    ASSERT_EQ(dlStreamSetEnd(j.ctx(), &s, &s.tiles, DlStreamPos{2, 100}), 0);
    EXPECT_EQ(s.tiles.fileCount, 3);
    EXPECT_EQ(s.tiles.endOffset, 100);
    ASSERT_NE(j.file(&s, DLS_TILES, 1), nullptr);
    EXPECT_EQ(j.file(&s, DLS_TILES, 0)->size(), kFile);
    EXPECT_EQ(j.file(&s, DLS_TILES, 1)->size(), kFile);
    EXPECT_EQ(j.file(&s, DLS_TILES, 2)->size(), 100u);
    // Shrinking releases the files above and removes them.
    ASSERT_EQ(dlStreamSetEnd(j.ctx(), &s, &s.tiles, DlStreamPos{0, 7}), 0);
    EXPECT_EQ(j.file(&s, DLS_TILES, 1), nullptr);
    EXPECT_EQ(j.file(&s, DLS_TILES, 0)->size(), 7u);
    EXPECT_EQ(dlStreamSetEnd(j.ctx(), &s, &s.tiles, DlStreamPos{20, 0}), E_VMerror);
    dlStoreDestroy(j.ctx(), &s);
    EXPECT_TRUE(j.spillFiles().empty());
}

// Records collected in an arena, then in the record stream once the arena is
// full; read back in order from either; reads never pass the end.
TEST_F(DlStoreTest, AppendsMoveFromArenaToStream) {
    for (uint64_t arena : {uint64_t(0), uint64_t(1000), uint64_t(1 << 20)}) {
        SCOPED_TRACE(arena);
        Job j;
        DlStore s;
        ASSERT_EQ(dlStoreInit(j.ctx(), &s, 11, nullptr, nullptr, arena, false), 0);
        std::vector<uint8_t> all;
        for (int i = 0; i < 300; ++i) {
            const auto chunk = pattern(size_t(4 + (i % 13) * 4), uint32_t(i));
            ASSERT_EQ(dlStoreAppend(j.ctx(), &s, chunk.data(), chunk.size()), 0);
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(uint64_t(s.accountedSize), all.size());
        EXPECT_EQ((s.flags & DLF_ARENARECORDS) != 0, arena == (1 << 20));
        EXPECT_EQ(s.records.open != 0, arena != (1 << 20));
        DlRecordReader r;
        ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &r), 0);
        std::vector<uint8_t> back(all.size());
        ASSERT_EQ(dlRecordRead(j.ctx(), &r, back.data(), back.size()), 0);
        EXPECT_TRUE(back == all);
        uint8_t extra[4];
        EXPECT_EQ(dlRecordRead(j.ctx(), &r, extra, 4), E_ioerror);
        dlStoreDestroy(j.ctx(), &s);
        EXPECT_TRUE(j.spillFiles().empty());
    }
}

// Players of one spilled list read its record stream at once, each through
// its own window: every chunk must be the stream's bytes at that player's own
// offset. Windows from 64 bytes to three files, one chunk in four a window or
// longer (those take the direct read), 8 KB files so that refills cross files; many
// rounds so that the players interleave differently.
TEST_F(DlStoreTest, PlayersReadOneSpilledStreamEachAtItsOwnOffsets) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 13, nullptr, nullptr, 0, false), 0);
    std::vector<uint8_t> all;
    for (int i = 0; all.size() < 12 * kFile + 1234; ++i) {
        const auto chunk = pattern(size_t(4 + (i % 29) * 4), uint32_t(i) * 31u + 5u);
        ASSERT_EQ(dlStoreAppend(j.ctx(), &s, chunk.data(), chunk.size()), 0);
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    ASSERT_GE(s.records.fileCount, 13);
    const DlStreamPos writer = dlStreamTell(&s.records);
    constexpr int kPlayers = 4;
    const uint64_t windows[kPlayers] = {64, 1000, kFile, 3 * kFile};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        DlRecordReader r[kPlayers];
        const DlStreamPos before = dlStreamTell(&s.records);
        for (int p = 0; p < kPlayers; ++p) {
            ASSERT_EQ(dlRecordReaderStartWindowed(j.ctx(), &s, &r[p], windows[(p + round) % kPlayers]), 0);
            ASSERT_TRUE(r[p].windowed);
        }
        // Starting a windowed reader leaves the shared stream where the writer left it.
        EXPECT_EQ(dlStreamTell(&s.records).fileIndex, before.fileIndex);
        EXPECT_EQ(dlStreamTell(&s.records).offset, before.offset);
        if (!round) {
            EXPECT_EQ(before.offset, writer.offset);
        }
        std::atomic<int> ready{0};
        uint64_t firstBad[kPlayers];
        int error[kPlayers] = {}, pastEnd[kPlayers] = {};
        uint64_t chunks[kPlayers] = {};
        std::vector<std::thread> players;
        for (int p = 0; p < kPlayers; ++p) {
            firstBad[p] = UINT64_MAX;
            players.emplace_back([&, p] {
                ready.fetch_add(1);
                while (ready.load() < kPlayers) {
                }
                uint32_t seed = uint32_t(p * 7919 + round * 104729 + 1);
                std::vector<uint8_t> got;
                uint64_t at = 0;
                while (at < all.size()) {
                    seed = seed * 1103515245u + 12345u;
                    // Mostly reads inside a window, one in four at least a window long.
                    const uint64_t w = r[p].windowCapacity;
                    uint64_t n = (seed >> 8) & 3 ? 1 + (seed >> 10) % (w / 2) : w + (seed >> 10) % w;
                    if (n > all.size() - at) n = all.size() - at;
                    got.assign(size_t(n), 0xA5);
                    if ((error[p] = dlRecordRead(j.ctx(), &r[p], got.data(), n))) return;
                    if (std::memcmp(got.data(), all.data() + at, size_t(n)) != 0) {
                        firstBad[p] = at;
                        return;
                    }
                    at += n;
                    chunks[p] += 1;
                }
                if (dlRecordLeft(&r[p]) != 0) firstBad[p] = at;
                uint8_t extra[4];
                pastEnd[p] = dlRecordRead(j.ctx(), &r[p], extra, 1);
            });
        }
        for (auto& t : players) t.join();
        for (int p = 0; p < kPlayers; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(error[p], 0);
            EXPECT_EQ(firstBad[p], UINT64_MAX);
            EXPECT_EQ(pastEnd[p], E_ioerror);
            EXPECT_GT(chunks[p], 2u);
            dlRecordReaderEnd(j.ctx(), &r[p]);
            EXPECT_EQ(r[p].window, nullptr);
        }
        if (HasFailure()) break;
    }
    // The plain reader still reads the same bytes afterwards.
    DlRecordReader plain;
    ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &plain), 0);
    std::vector<uint8_t> back(all.size());
    ASSERT_EQ(dlRecordRead(j.ctx(), &plain, back.data(), back.size()), 0);
    EXPECT_TRUE(back == all);
    dlStoreDestroy(j.ctx(), &s);
    EXPECT_TRUE(j.spillFiles().empty());
}

// A list held in the arena is read from the arena whatever the reader asked.
TEST_F(DlStoreTest, AWindowedReaderOfAnArenaListReadsTheArena) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 15, nullptr, nullptr, 1 << 20, false), 0);
    const auto bytes = pattern(5000, 9);
    ASSERT_EQ(dlStoreAppend(j.ctx(), &s, bytes.data(), bytes.size()), 0);
    DlRecordReader r;
    ASSERT_EQ(dlRecordReaderStartWindowed(j.ctx(), &s, &r, 64), 0);
    EXPECT_FALSE(r.windowed);
    std::vector<uint8_t> back(bytes.size());
    ASSERT_EQ(dlRecordRead(j.ctx(), &r, back.data(), back.size()), 0);
    EXPECT_TRUE(back == bytes);
    dlRecordReaderEnd(j.ctx(), &r);
    dlStoreDestroy(j.ctx(), &s);
}

TEST_F(DlStoreTest, ResetEmptiesAndResumeAppendsAtTheEnd) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 13, nullptr, nullptr, 0, false), 0);
    // Nothing recorded: reset changes nothing.
    s.recordCount = 3;
    ASSERT_EQ(dlStoreReset(j.ctx(), &s, false), 0);
    EXPECT_EQ(s.recordCount, 3);
    const auto a = pattern(3 * kFile, 5);
    ASSERT_EQ(dlStoreAppend(j.ctx(), &s, a.data(), a.size()), 0);
    ASSERT_EQ(dlStoreReset(j.ctx(), &s, false), 0);
    EXPECT_EQ(s.recordCount, 0);
    EXPECT_EQ(s.accountedSize, 0);
    ASSERT_NE(j.file(&s, DLS_RECORDS, 0), nullptr);
    EXPECT_EQ(j.file(&s, DLS_RECORDS, 0)->size(), 0u);
    EXPECT_EQ(j.file(&s, DLS_RECORDS, 1), nullptr);
    // Recorded, read, then resumed: the next chunk follows the first.
    const auto b = pattern(kFile + 8, 6), c = pattern(20, 7);
    ASSERT_EQ(dlStoreAppend(j.ctx(), &s, b.data(), b.size()), 0);
    DlRecordReader r;
    ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &r), 0);
    std::vector<uint8_t> part(10);
    ASSERT_EQ(dlRecordRead(j.ctx(), &r, part.data(), part.size()), 0);
    ASSERT_EQ(dlStoreResume(j.ctx(), &s, false, false), 0);
    ASSERT_EQ(dlStoreAppend(j.ctx(), &s, c.data(), c.size()), 0);
    ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &r), 0);
    std::vector<uint8_t> back(b.size() + c.size());
    ASSERT_EQ(dlRecordRead(j.ctx(), &r, back.data(), back.size()), 0);
    std::vector<uint8_t> want = b;
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_TRUE(back == want);
    ASSERT_EQ(dlStoreReset(j.ctx(), &s, true), 0);
    EXPECT_TRUE(j.spillFiles().empty());
    dlStoreDestroy(j.ctx(), &s);
}

// Playback seeks to where the stream already stands before every read; what
// the file read ahead then serves the read, and is never older than a write.
TEST_F(DlStoreTest, SeeksBetweenReadsAndWritesReadTheFilesBytes) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 19, nullptr, nullptr, 0, false), 0);
    ASSERT_EQ(dlStreamOpen(j.ctx(), &s, &s.records, DLS_RECORDS, 0), 0);
    std::vector<uint8_t> want = pattern(kFile + 500, 9);
    ASSERT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, want.data(), want.size()), 0);
    const auto readAt = [&](uint64_t at, size_t n) {
        std::vector<uint8_t> got(n);
        EXPECT_EQ(dlStreamSeek(j.ctx(), &s.records, dlStreamAdvance(DlStreamPos{0, 0}, at)), 0);
        EXPECT_EQ(dlStreamRead(j.ctx(), &s.records, got.data(), n), 0);
        return got == std::vector<uint8_t>(want.begin() + long(at), want.begin() + long(at + n));
    };
    const auto writeAt = [&](uint64_t at, const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(dlStreamSeek(j.ctx(), &s.records, dlStreamAdvance(DlStreamPos{0, 0}, at)), 0);
        EXPECT_EQ(dlStreamWrite(j.ctx(), &s, &s.records, bytes.data(), bytes.size()), 0);
        std::copy(bytes.begin(), bytes.end(), want.begin() + long(at));
    };
    // Records read one after another, each after a seek to its own start.
    for (uint64_t at = 0; at < 400; at += 8) EXPECT_TRUE(readAt(at, 8)) << at;
    // Bytes ahead of the reader rewritten, then read from where it stood.
    writeAt(420, pattern(40, 10));
    EXPECT_TRUE(readAt(400, 100));
    // Rewritten behind and ahead while a read has its buffer full.
    EXPECT_TRUE(readAt(0, 4));
    writeAt(4, pattern(16, 11));
    EXPECT_TRUE(readAt(4, 30));
    // Across the file boundary and back.
    EXPECT_TRUE(readAt(kFile - 10, 20));
    EXPECT_TRUE(readAt(kFile + 10, 30));
    writeAt(kFile - 4, pattern(8, 12));
    EXPECT_TRUE(readAt(kFile - 20, 40));
    // Truncated: a read at the old position finds nothing there.
    ASSERT_EQ(dlStreamSetEnd(j.ctx(), &s, &s.records, DlStreamPos{0, 100}), 0);
    ASSERT_EQ(dlStreamSeek(j.ctx(), &s.records, DlStreamPos{0, 50}), 0);
    std::vector<uint8_t> got(50);
    ASSERT_EQ(dlStreamRead(j.ctx(), &s.records, got.data(), got.size()), 0);
    EXPECT_TRUE(got == std::vector<uint8_t>(want.begin() + 50, want.begin() + 100));
    EXPECT_NE(dlStreamRead(j.ctx(), &s.records, got.data(), 8), 0);
    dlStoreDestroy(j.ctx(), &s);
}

TEST_F(DlStoreTest, CopiedStreamReadsTheSame) {
    Job j;
    DlStore s, t;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 15, nullptr, nullptr, 0, false), 0);
    ASSERT_EQ(dlStoreInit(j.ctx(), &t, 17, nullptr, nullptr, 0, false), 0);
    ASSERT_EQ(dlStreamOpen(j.ctx(), &s, &s.images, DLS_IMAGES, 0), 0);
    const auto a = pattern(2 * kFile + 300, 8);
    ASSERT_EQ(dlStreamWrite(j.ctx(), &s, &s.images, a.data(), a.size()), 0);
    ASSERT_EQ(dlStoreCopyStreamState(j.ctx(), &s, &s.images, &t, &t.images), 0);
    EXPECT_EQ(t.images.fileCount, 3);
    ASSERT_EQ(dlStreamRewind(j.ctx(), &t.images), 0);
    std::vector<uint8_t> back(a.size());
    ASSERT_EQ(dlStreamRead(j.ctx(), &t.images, back.data(), back.size()), 0);
    EXPECT_TRUE(back == a);
    dlStoreDestroy(j.ctx(), &s);
    dlStoreDestroy(j.ctx(), &t);
    EXPECT_TRUE(j.spillFiles().empty());
}

// --- Images --------------------------------------------------------------------------------------

struct ImageCase {
    const char* name;
    uint64_t arena;       // 0: no arena
    uint64_t recordsFirst;  // record bytes appended before the image
    int32_t width, rows, components, bits;
    int32_t maskWidth, maskRows;
    float b, d;
    int32_t delivered, maskDelivered;
    int32_t mode;
    bool inArena;
};

std::vector<uint8_t> sourceRow(const ImageCase& c, int32_t r) {
    const size_t n = size_t(c.width) * size_t(c.components) * (c.bits == 16 ? 2 : 1);
    return pattern(n, uint32_t(1000 + r));
}

TEST_F(DlStoreTest, ImagesReadBackRowByRow) {
    const ImageCase cases[] = {
        // No arena: always sequential, whatever the matrix.
        {"stream", 0, 0, 9, 5, 3, 8, 0, 0, 1, 0, 5, 0, 0, false},
        {"stream rotated", 0, 0, 9, 5, 3, 8, 0, 0, 1, 0, 5, 0, 0, false},
        {"stream missing rows", 0, 0, 9, 5, 1, 8, 0, 0, 0, 1, 3, 0, 0, false},
        {"stream mask", 0, 0, 6, 4, 1, 8, 13, 4, 0, 1, 4, 1, 0, false},
        {"16-bit", 0, 0, 7, 3, 4, 16, 0, 0, 0, 1, 3, 0, 0, false},
        {"arena", 1 << 20, 0, 9, 5, 3, 8, 0, 0, 0, 1, 5, 0, 0, true},
        {"arena transposed", 1 << 20, 0, 9, 5, 3, 8, 0, 0, 1, 0, 5, 0, 1, true},
        {"arena transposed CMYK", 1 << 20, 0, 9, 5, 4, 8, 0, 0, 1, 0, 5, 0, 1, true},
        {"arena transposed gray", 1 << 20, 0, 9, 5, 1, 8, 0, 0, -1, 0.5, 4, 0, 1, true},
        {"arena transposed 16-bit pairs", 1 << 20, 0, 7, 3, 2, 16, 0, 0, 1, 0, 3, 0, 1, true},
        {"arena masked never transposed", 1 << 20, 0, 9, 5, 1, 8, 9, 5, 1, 0, 5, 2, 0, true},
        {"one row never transposed", 1 << 20, 0, 9, 1, 1, 8, 0, 0, 1, 0, 1, 0, 0, true},
        // The image region is too small: transposed at the end of the record window.
        {"window transposed", 65536, 34000, 100, 100, 3, 8, 0, 0, 1, 0, 100, 0, 2, false},
        // Too large for the window: tiles of 128 x 128, two bands.
        {"tiled", 56000, 0, 300, 200, 1, 8, 0, 0, -1, 0, 200, 0, 3, false},
        {"tiled missing rows", 56000, 0, 300, 200, 1, 8, 0, 0, -1, 0, 150, 0, 3, false},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Job j;
        DlStore s;
        std::vector<uint8_t> lent(size_t(c.arena ? c.arena : 1));
        ASSERT_EQ(dlStoreInit(j.ctx(), &s, 19, nullptr, c.arena ? lent.data() : nullptr, c.arena, false), 0);
        if (c.recordsFirst) {
            const auto r = pattern(size_t(c.recordsFirst), 9);
            ASSERT_EQ(dlStoreAppend(j.ctx(), &s, r.data(), r.size()), 0);
        }
        DlImageDesc desc{c.width, c.rows, c.components, c.bits, c.maskWidth, c.maskRows, c.b, c.d};
        DlImagePlace place;
        ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 8 * uint64_t(c.components), &place), 0);
        EXPECT_EQ(place.mode, c.mode);
        EXPECT_EQ(place.inArena, c.inArena);
        const size_t maskBytes = (size_t(c.maskWidth) + 7) / 8;
        for (int32_t r = 0; r < c.rows; ++r) {
            const auto row = sourceRow(c, r);
            const auto mrow = pattern(maskBytes, uint32_t(5000 + r));
            ASSERT_EQ(dlStoreImageData(j.ctx(), &s, r < c.delivered ? row.data() : nullptr,
                                       r < c.maskDelivered ? mrow.data() : nullptr),
                      0);
            // Band 0 of tiles is written when its last row arrives, band 1 not before the end.
            if (c.mode == 3 && r == 127) {
                uint8_t head[128], next[128];
                ASSERT_EQ(dlStreamSeek(j.ctx(), &s.tiles, place.dataPos), 0);
                ASSERT_EQ(dlStreamRead(j.ctx(), &s.tiles, head, sizeof head), 0);
                ASSERT_EQ(dlStreamSeek(j.ctx(), &s.tiles, dlStreamAdvance(place.dataPos, 128 * 128)), 0);
                ASSERT_EQ(dlStreamRead(j.ctx(), &s.tiles, next, sizeof next), 0);
                for (int32_t i = 0; i < 128; ++i) {
                    ASSERT_EQ(head[i], sourceRow(c, i)[0]) << i;
                    ASSERT_EQ(next[i], 0) << i;
                }
            }
        }
        ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
        const bool transposed = c.mode != 0;
        EXPECT_EQ(place.rows, transposed ? c.width : c.rows);
        const size_t sb = c.bits == 16 ? 2 : 1, sample = size_t(c.components) * sb;
        std::vector<uint8_t> out(size_t(place.width) * sample);
        for (int32_t r = 0; r < place.rows; ++r) {
            ASSERT_EQ(dlStoreImageReadRow(j.ctx(), &s, &place, r, out.data()), 0) << r;
            std::vector<uint8_t> want(out.size());
            if (!transposed) {
                want = r < c.delivered ? sourceRow(c, r) : std::vector<uint8_t>(out.size(), 0xFF);
            } else {
                for (int32_t i = 0; i < c.rows; ++i) {
                    const auto src = i < c.delivered ? sourceRow(c, i) : std::vector<uint8_t>(size_t(c.width) * sample, 0xFF);
                    std::memcpy(want.data() + size_t(i) * sample, src.data() + size_t(r) * sample, sample);
                }
            }
            ASSERT_TRUE(out == want) << "stored row " << r;
        }
        std::vector<uint8_t> mout(maskBytes);
        for (int32_t r = 0; r < c.maskRows; ++r) {
            ASSERT_EQ(dlStoreImageReadMaskRow(j.ctx(), &s, &place, r, mout.data()), 0);
            const auto want = r < c.maskDelivered ? pattern(maskBytes, uint32_t(5000 + r)) : std::vector<uint8_t>(maskBytes, 0);
            EXPECT_TRUE(mout == want) << "mask row " << r;
        }
        dlStoreDestroy(j.ctx(), &s);
        EXPECT_TRUE(j.spillFiles().empty());
    }
}

// Players copy an image's place into their own frame, so one address holds
// one image after another: the tile column kept for the first is not read
// for the second.
TEST_F(DlStoreTest, TwoTiledImagesReadThroughOnePlaceGiveTheirOwnRows) {
    dlStoreSetFileShiftForTests(30);  // both images' tiles in one file
    Job j;
    DlStore s;
    std::vector<uint8_t> lent(56000);
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 19, nullptr, lent.data(), lent.size(), false), 0);
    const ImageCase first{"", 0, 0, 300, 200, 1, 8, 0, 0, -1, 0, 200, 0, 3, false};
    DlImagePlace places[2];
    for (int i = 0; i < 2; ++i) {
        DlImageDesc desc{first.width, first.rows, 1, 8, 0, 0, -1, 0};
        ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 8, &places[i]), 0);
        ASSERT_EQ(places[i].mode, 3);
        for (int32_t r = 0; r < first.rows; ++r) {
            const auto row = sourceRow(first, r + 500 * i);
            ASSERT_EQ(dlStoreImageData(j.ctx(), &s, row.data(), nullptr), 0);
        }
        ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
    }
    DlImagePlace played;
    std::vector<uint8_t> out(size_t(places[0].width));
    for (int i = 0; i < 2; ++i) {
        played = places[i];
        ASSERT_EQ(dlStoreImageReadRow(j.ctx(), &s, &played, 0, out.data()), 0);
        for (int32_t k = 0; k < first.rows; ++k) ASSERT_EQ(out[size_t(k)], sourceRow(first, k + 500 * i)[0]) << i << " " << k;
    }
    dlStoreDestroy(j.ctx(), &s);
}

// Records that outgrow their window move the images in the arena to their
// streams; the images read back the same from there.
TEST_F(DlStoreTest, ArenaImagesSpillWhenRecordsGrow) {
    Job j;
    DlStore s;
    std::vector<uint8_t> lent(1 << 16);
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 21, nullptr, lent.data(), lent.size(), false), 0);
    const ImageCase c{"", 0, 0, 50, 40, 3, 8, 16, 40, 0, 1, 40, 40, 0, true};
    std::vector<std::unique_ptr<DlImagePlace>> places;
    for (int i = 0; i < 4; ++i) {
        DlImageDesc desc{c.width, c.rows, c.components, c.bits, c.maskWidth, c.maskRows, c.b, c.d};
        places.push_back(std::make_unique<DlImagePlace>());
        ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 24, places.back().get()), 0);
        EXPECT_TRUE(places.back()->inArena);
        for (int32_t r = 0; r < c.rows; ++r) {
            const auto row = sourceRow(c, r + i);
            const auto m = pattern(2, uint32_t(r + i));
            ASSERT_EQ(dlStoreImageData(j.ctx(), &s, row.data(), m.data()), 0);
        }
        ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
    }
    const auto records = pattern(52000, 4);
    for (size_t at = 0; at < records.size(); at += 400) ASSERT_EQ(dlStoreAppend(j.ctx(), &s, &records[at], 400), 0);
    EXPECT_FALSE(places[3]->inArena);  // the newest left first
    EXPECT_FALSE(places[2]->inArena);
    EXPECT_TRUE(places[0]->inArena);
    EXPECT_TRUE(s.flags & DLF_ARENARECORDS);
    std::vector<uint8_t> out(size_t(c.width) * 3), m(2);
    for (int i = 0; i < 4; ++i) {
        for (int32_t r = 0; r < c.rows; ++r) {
            ASSERT_EQ(dlStoreImageReadRow(j.ctx(), &s, places[size_t(i)].get(), r, out.data()), 0);
            ASSERT_TRUE(out == sourceRow(c, r + i)) << i << " " << r;
            ASSERT_EQ(dlStoreImageReadMaskRow(j.ctx(), &s, places[size_t(i)].get(), r, m.data()), 0);
            ASSERT_TRUE(m == pattern(2, uint32_t(r + i)));
        }
    }
    DlRecordReader rr;
    ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &rr), 0);
    std::vector<uint8_t> back(records.size());
    ASSERT_EQ(dlRecordRead(j.ctx(), &rr, back.data(), back.size()), 0);
    EXPECT_TRUE(back == records);
    dlStoreDestroy(j.ctx(), &s);
    EXPECT_TRUE(j.spillFiles().empty());
}

// An arena image placed below the image region narrows the record window by
// its overlap, taken up to whole 16 KB steps, while the records in use, the
// image record's reserve and 128 bytes still fit below.
TEST_F(DlStoreTest, AnArenaImageNarrowsTheWindowByItsOverlapInWholeSteps) {
    const struct {
        uint64_t arena, recordsFirst;
        int32_t width, rows;
        uint64_t window;  // after the image's begin
        bool inArena;
    } cases[] = {
        {50000, 0, 10, 10, 50000 - 16384, true},        // 116 bytes over: one step
        {65536, 0, 10, 10, 65536 - 16384, true},
        {65536, 0, 100, 170, 65536 - 32768, true},      // 17,016 bytes over: two steps
        {50000, 40000, 10, 10, 50000, false},           // the records would not fit below: not placed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.arena) + " " + std::to_string(c.width) + " x " + std::to_string(c.rows));
        Job j;
        DlStore s;
        std::vector<uint8_t> lent(size_t(c.arena));
        ASSERT_EQ(dlStoreInit(j.ctx(), &s, 31, nullptr, lent.data(), lent.size(), false), 0);
        if (c.recordsFirst) {
            const auto r = pattern(size_t(c.recordsFirst), 9);
            ASSERT_EQ(dlStoreAppend(j.ctx(), &s, r.data(), r.size()), 0);
        }
        ASSERT_EQ(s.windowSize, c.arena);
        const DlImageDesc desc{c.width, c.rows, 1, 8, 0, 0, 0, 1};
        DlImagePlace place;
        ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 8, &place), 0);
        EXPECT_EQ(place.inArena, c.inArena);
        EXPECT_EQ(s.windowSize, c.window);
        const ImageCase ic{"", 0, 0, c.width, c.rows, 1, 8, 0, 0, 0, 1, c.rows, 0, 0, c.inArena};
        for (int32_t r = 0; r < c.rows; ++r) ASSERT_EQ(dlStoreImageData(j.ctx(), &s, sourceRow(ic, r).data(), nullptr), 0);
        ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
        std::vector<uint8_t> out(size_t(c.width));
        for (int32_t r = 0; r < c.rows; ++r) {
            ASSERT_EQ(dlStoreImageReadRow(j.ctx(), &s, &place, r, out.data()), 0);
            ASSERT_TRUE(out == sourceRow(ic, r)) << r;
        }
        dlStoreDestroy(j.ctx(), &s);
    }
}

// Records appended while an arena image is being recorded leave that image
// where it is; it still reads back whole.
TEST_F(DlStoreTest, ImageBeingRecordedStaysInTheArena) {
    Job j;
    DlStore s;
    std::vector<uint8_t> lent(1 << 15);
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 29, nullptr, lent.data(), lent.size(), false), 0);
    const ImageCase c{"", 0, 0, 40, 50, 3, 8, 0, 0, 0, 1, 50, 0, 0, true};
    DlImagePlace a, b;
    const DlImageDesc desc{c.width, c.rows, c.components, c.bits, 0, 0, 0, 1};
    ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 24, &a), 0);
    for (int32_t r = 0; r < c.rows; ++r) ASSERT_EQ(dlStoreImageData(j.ctx(), &s, sourceRow(c, r).data(), nullptr), 0);
    ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
    ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 24, &b), 0);
    ASSERT_TRUE(b.inArena);
    const auto records = pattern(30000, 11);
    for (int32_t r = 0; r < c.rows; ++r) {
        ASSERT_EQ(dlStoreImageData(j.ctx(), &s, sourceRow(c, r + 7).data(), nullptr), 0);
        ASSERT_EQ(dlStoreAppend(j.ctx(), &s, &records[size_t(r) * 600], 600), 0);
    }
    ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
    std::vector<uint8_t> out(size_t(c.width) * 3);
    for (int32_t r = 0; r < c.rows; ++r) {
        ASSERT_EQ(dlStoreImageReadRow(j.ctx(), &s, &a, r, out.data()), 0);
        ASSERT_TRUE(out == sourceRow(c, r)) << r;
        ASSERT_EQ(dlStoreImageReadRow(j.ctx(), &s, &b, r, out.data()), 0);
        ASSERT_TRUE(out == sourceRow(c, r + 7)) << r;
    }
    DlRecordReader rr;
    ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &rr), 0);
    std::vector<uint8_t> back(records.size());
    ASSERT_EQ(dlRecordRead(j.ctx(), &rr, back.data(), back.size()), 0);
    EXPECT_TRUE(back == records);
    dlStoreDestroy(j.ctx(), &s);
    EXPECT_TRUE(j.spillFiles().empty());
}

TEST_F(DlStoreTest, ImageSizesThatOverflowAreRangecheck) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 23, nullptr, nullptr, 0, false), 0);
    const DlImageDesc descs[] = {
        {0x7fffffff, 0x7fffffff, 4, 16, 0, 0, 0, 1},
        {0x7fffffff, 2, 255, 8, 0, 0, 0, 1},        // one row past 32-bit counts
        {4, 4, 1, 8, 0x7fffffff, 0x7fffffff, 0, 1},  // more than a stream holds
        {0x7fff, 0x7fff, 1, 8, 0, 0, 0, 1},
        {-1, 4, 1, 8, 0, 0, 0, 1},
        {4, 4, 0, 8, 0, 0, 0, 1},
    };
    for (const DlImageDesc& desc : descs) {
        DlImagePlace place;
        EXPECT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 8, &place), E_rangecheck);
    }
    // A second begin before the first ends is refused.
    const DlImageDesc ok{4, 4, 1, 8, 0, 0, 0, 1};
    DlImagePlace p1, p2;
    ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &ok, 8, &p1), 0);
    EXPECT_EQ(dlStoreImageBegin(j.ctx(), &s, &ok, 8, &p2), E_undefined);
    ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
    std::vector<uint8_t> row(4);
    EXPECT_EQ(dlStoreImageReadRow(j.ctx(), &s, &p1, 4, row.data()), E_rangecheck);
    dlStoreDestroy(j.ctx(), &s);
}

// With a screen region at the arena end (and no cells in it) records never
// grow over it: past the arena they go to the record stream.
TEST_F(DlStoreTest, RecordsStopAtTheScreenRegion) {
    for (int cells : {0, 1}) {
        Job j;
        DlStore s;
        std::vector<uint8_t> lent(1 << 14);
        ASSERT_EQ(dlStoreInit(j.ctx(), &s, 27, nullptr, lent.data(), lent.size(), true), 0);
        const auto cell = pattern(500, 9);
        if (cells) {
            ASSERT_EQ(dlStoreAddScreen(j.ctx(), &s, 7, cell.data(), uint32_t(cell.size())), 0);
        }
        const auto records = pattern(40000, 10);
        for (size_t at = 0; at < records.size(); at += 1000) ASSERT_EQ(dlStoreAppend(j.ctx(), &s, &records[at], 1000), 0);
        EXPECT_FALSE(s.flags & DLF_ARENARECORDS);
        DlRecordReader r;
        ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &r), 0);
        std::vector<uint8_t> back(records.size());
        ASSERT_EQ(dlRecordRead(j.ctx(), &r, back.data(), back.size()), 0);
        EXPECT_TRUE(back == records);
        if (cells) {
            std::vector<uint8_t> c2(cell.size());
            ASSERT_EQ(dlStoreReadScreen(j.ctx(), &s, 7, c2.data(), uint32_t(c2.size())), 0);
            EXPECT_TRUE(c2 == cell);
        }
        dlStoreDestroy(j.ctx(), &s);
        EXPECT_TRUE(j.spillFiles().empty());
    }
}

// Screen cells in the arena, moved to the screen file when it is needed, read back the same.
TEST_F(DlStoreTest, ScreenCellsMoveFromArenaToFile) {
    Job j;
    DlStore s;
    std::vector<uint8_t> lent(1 << 16);
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 25, nullptr, lent.data(), lent.size(), true), 0);
    const auto c1 = pattern(301, 1), c2 = pattern(1000, 2);
    ASSERT_EQ(dlStoreAddScreen(j.ctx(), &s, 1, c1.data(), uint32_t(c1.size())), 0);
    ASSERT_EQ(dlStoreAddScreen(j.ctx(), &s, 2, c2.data(), uint32_t(c2.size())), 0);
    ASSERT_EQ(dlStoreAddScreen(j.ctx(), &s, 1, c2.data(), uint32_t(c2.size())), 0);  // already there
    EXPECT_EQ(s.screenCount, 2);
    EXPECT_EQ(s.screenFile, VmValue(0));
    std::vector<uint8_t> back(1000);
    ASSERT_EQ(dlStoreReadScreen(j.ctx(), &s, 1, back.data(), 301), 0);
    EXPECT_TRUE(std::equal(c1.begin(), c1.end(), back.begin()));
    // An image needs the region the screens hold: they move to the screen file first.
    const DlImageDesc desc{8, 4, 1, 8, 0, 0, 0, 1};
    DlImagePlace place;
    ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 8, &place), 0);
    EXPECT_NE(s.screenFile, VmValue(0));
    EXPECT_TRUE(place.inArena);
    const auto row = pattern(8, 3);
    for (int r = 0; r < 4; ++r) ASSERT_EQ(dlStoreImageData(j.ctx(), &s, row.data(), nullptr), 0);
    ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
    ASSERT_EQ(dlStoreSpillScreens(j.ctx(), &s), 0);  // nothing more to move
    std::vector<uint8_t> out(8);
    ASSERT_EQ(dlStoreImageReadRow(j.ctx(), &s, &place, 3, out.data()), 0);
    EXPECT_TRUE(out == row);
    for (auto [id, cell] : {std::pair<int, const std::vector<uint8_t>*>{1, &c1}, {2, &c2}}) {
        ASSERT_EQ(dlStoreReadScreen(j.ctx(), &s, id, back.data(), uint32_t(cell->size())), 0);
        EXPECT_TRUE(std::equal(cell->begin(), cell->end(), back.begin()));
    }
    EXPECT_EQ(dlStoreReadScreen(j.ctx(), &s, 3, back.data(), 4), E_ioerror);
    EXPECT_EQ(dlStoreReadScreen(j.ctx(), &s, 1, back.data(), 400), E_ioerror);
    dlStoreDestroy(j.ctx(), &s);
    EXPECT_TRUE(j.spillFiles().empty());
}

}  // namespace

namespace {

// Halftones of every screen form: spot (standard cell), accurate, threshold
// string, two squares and stochastic.
const struct {
    const char* name;
    const char* program;
} kHalftones[] = {
    {"spot", "12 45 { dup mul exch dup mul add 1 exch sub } setscreen"},
    {"accurate", "<< /HalftoneType 1 /Frequency 30 /Angle 30 /AccurateScreens true "
                 "/SpotFunction { dup mul exch dup mul add 1 exch sub } >> sethalftone"},
    {"threshold", "<< /HalftoneType 3 /Width 4 /Height 4 /Thresholds <102030405060708090A0B0C0D0E0F0FF> >> sethalftone"},
    {"two squares", "<< /HalftoneType 10 /Xsquare 3 /Ysquare 2 /Thresholds <0A141E28323C46505A646E7882> >> sethalftone"},
    {"stochastic", "<< /HalftoneType 99 /DotSize 1 >> sethalftone"},
};

HtRecord* currentHalftone(Job& j) {
    const VmValue h = j.job.gs()->halftone;
    return vmIsType(h, VT_HALFTONE) ? reinterpret_cast<HtRecord*>(vmObj(h)) : nullptr;
}

// What a screen is to its painters: its geometry and its threshold rows.
std::vector<uint8_t> screenBytes(const HalftoneScreen* s) {
    std::vector<uint8_t> out;
    auto add = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    add(&s->screenId, 4);
    add(&s->colorant, 8);
    const uint32_t form = s->flags & ~uint32_t(HS_OWNED | HS_STALE | HS_FILLING);
    add(&form, 4);
    for (const int32_t* v : {&s->width, &s->height, &s->brickHeight, &s->brickWidth, &s->rowStride, &s->dataSize,
                             &s->cellWidth, &s->brickShift, &s->dotSize})
        add(v, 4);
    add(s->lattice, sizeof s->lattice);
    add(s->rowProducts, sizeof s->rowProducts);
    add(s->inverse, sizeof s->inverse);
    add(&s->accurate, sizeof s->accurate);
    add(s->resolution, sizeof s->resolution);
    if (s->dataSize) add(s->data, size_t(s->dataSize));
    return out;
}

// A built screen written as a cell (arena screens, the screen file) and
// loaded back into the cache in its place is the same screen, and a
// stochastic one makes the same level patterns.
TEST_F(DlStoreTest, ScreenCellsLoadBackAsTheScreensWritten) {
    for (bool arena : {true, false}) {
        for (const auto& c : kHalftones) {
            SCOPED_TRACE(std::string(c.name) + (arena ? " arena" : " file"));
            Job j;
            j.job.run(c.program);
            ASSERT_EQ(j.job.lastError(), "");
            HtRecord* r = currentHalftone(j);
            ASSERT_TRUE(r);
            HalftoneScreen* old = htCacheFindId(j.ctx(), r->comps[0].screenId);
            ASSERT_TRUE(old);
            const bool stochastic = (old->flags & HS_STOCHASTIC) != 0;
            std::vector<uint8_t> level;
            if (stochastic) {
                ASSERT_EQ(htStochasticLevels(j.ctx(), 0, old), 1);
                level.assign(reinterpret_cast<const uint8_t*>(old->levels[100]),
                             reinterpret_cast<const uint8_t*>(old->levels[100]) + old->patternBytes);
            }
            const std::vector<uint8_t> want = screenBytes(old);
            const int32_t uses = old->useCount;
            std::vector<uint8_t> lent(1 << 16);
            DlStore s;
            ASSERT_EQ(dlStoreInit(j.ctx(), &s, 29, nullptr, arena ? lent.data() : nullptr, arena ? lent.size() : 0,
                                  arena),
                      0);
            ASSERT_EQ(dlStoreAddScreenOf(j.ctx(), &s, old), 0);
            ASSERT_EQ(dlStoreAddScreenOf(j.ctx(), &s, old), 0);  // once per screen id
            ASSERT_EQ(s.screenCount, 1);
            EXPECT_EQ(s.screenIndex[0].size, int32_t(240 + ((old->dataSize + 3) & ~3)));
            EXPECT_EQ(s.screenFile != 0, !arena);
            ASSERT_EQ(dlLoadScreen(j.ctx(), &s, r, 0), 0);
            const HalftoneScreen* back = htCacheFindId(j.ctx(), r->comps[0].screenId);
            ASSERT_TRUE(back);
            EXPECT_TRUE(screenBytes(back) == want);
            EXPECT_EQ(back->useCount, uses);
            EXPECT_TRUE(back->flags & HS_OWNED);
            if (stochastic) {
                auto* b = const_cast<HalftoneScreen*>(back);
                ASSERT_EQ(htStochasticLevels(j.ctx(), 0, b), 1);
                ASSERT_EQ(b->patternBytes, int32_t(level.size()));
                EXPECT_EQ(std::memcmp(b->levels[100], level.data(), level.size()), 0);
            }
            dlStoreDestroy(j.ctx(), &s);
        }
    }
}

// Copying the screen state gives the target every cell of the source, from
// the source's arena and from its screen file, in a file of the target's
// own: read back the same after the source is gone. A target's own cells go.
TEST_F(DlStoreTest, ScreenStateCopiesEveryCellIntoTheTargetsOwnFile) {
    Job j;
    std::vector<uint8_t> lent(1 << 16);
    DlStore s, t;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 43, nullptr, lent.data(), lent.size(), true), 0);
    ASSERT_EQ(dlStoreInit(j.ctx(), &t, 45, nullptr, nullptr, 0, false), 0);
    const auto c1 = pattern(300, 5), c2 = pattern(2000, 6), c3 = pattern(40, 7), old = pattern(64, 8);
    ASSERT_EQ(dlStoreAddScreen(j.ctx(), &t, 9, old.data(), uint32_t(old.size())), 0);
    ASSERT_EQ(dlStoreAddScreen(j.ctx(), &s, 1, c1.data(), uint32_t(c1.size())), 0);
    ASSERT_EQ(dlStoreAddScreen(j.ctx(), &s, 2, c2.data(), uint32_t(c2.size())), 0);
    EXPECT_EQ(s.screenFile, VmValue(0));  // both in the arena
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round) {
            // Now from the screen file, one more cell behind them.
            ASSERT_EQ(dlStoreSpillScreens(j.ctx(), &s), 0);
            ASSERT_EQ(dlStoreAddScreen(j.ctx(), &s, 3, c3.data(), uint32_t(c3.size())), 0);
            ASSERT_NE(s.screenFile, VmValue(0));
        }
        ASSERT_EQ(dlStoreCopyStreamState(j.ctx(), &s, &t), 0);
        EXPECT_EQ(t.screenCount, s.screenCount);
        EXPECT_EQ(t.screenBytes, s.screenBytes);
        std::vector<uint8_t> back(2000);
        EXPECT_EQ(dlStoreReadScreen(j.ctx(), &t, 9, back.data(), 4), E_ioerror);
        for (auto [id, cell] : {std::pair<int, const std::vector<uint8_t>*>{1, &c1}, {2, &c2}, {3, &c3}}) {
            if (id == 3 && !round) continue;
            ASSERT_EQ(dlStoreReadScreen(j.ctx(), &t, id, back.data(), uint32_t(cell->size())), 0) << id;
            EXPECT_TRUE(std::equal(cell->begin(), cell->end(), back.begin())) << id;
        }
    }
    dlStoreDestroy(j.ctx(), &s);
    std::vector<uint8_t> back(2000);
    ASSERT_EQ(dlStoreReadScreen(j.ctx(), &t, 2, back.data(), uint32_t(c2.size())), 0);
    EXPECT_TRUE(std::equal(c2.begin(), c2.end(), back.begin()));
    dlStoreDestroy(j.ctx(), &t);
    EXPECT_TRUE(j.spillFiles().empty());
}

// A spill file cut shorter holds nothing past its new end, also the bytes
// its buffer had just written or read there.
TEST_F(DlStoreTest, ACutSpillFileHoldsNothingPastItsEnd) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 41, nullptr, nullptr, 0, false), 0);
    s.screenFile = dlStoreOpenFile(j.ctx(), &s, DLS_SCREENS, 0, 0);
    ASSERT_FALSE(vmIsCode(s.screenFile));
    VmFile* f = vmFileOf(s.screenFile);
    const auto bytes = pattern(1000, 4);
    for (bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst);
        ASSERT_EQ(fileSeek(j.ctx(), f, 0), 0);
        ASSERT_EQ(fileWriteBytes(j.ctx(), s.screenFile, bytes.data(), int32_t(bytes.size())), 0);
        if (readFirst) {
            std::vector<uint8_t> back(bytes.size());
            ASSERT_EQ(fileSeekRead(j.ctx(), f, 0, back.data(), int32_t(back.size())), 0);
            ASSERT_EQ(back, bytes);
        }
        ASSERT_EQ(fileTruncate(j.ctx(), f, 10), 0);
        ASSERT_EQ(fileSeek(j.ctx(), f, 0), 0);
        EXPECT_EQ(fileBytesAvailable(j.ctx(), f), 10);
        uint8_t b[10];
        ASSERT_EQ(fileSeekRead(j.ctx(), f, 0, b, 10), 0);
        EXPECT_EQ(std::memcmp(b, bytes.data(), 10), 0);
    }
    dlStoreDestroy(j.ctx(), &s);
}

uint32_t fnv(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// A cell the store no longer holds as it was written (a damaged or short
// screen file, an index entry of a size no cell has, a head whose sizes no
// screen has even under a checksum that matches) is ioerror, and a screen
// the index lacks is VMerror; the cache keeps the screen it had.
TEST_F(DlStoreTest, DamagedScreenCellsAreRefused) {
    Job j;
    j.job.run(kHalftones[0].program);
    ASSERT_EQ(j.job.lastError(), "");
    HtRecord* r = currentHalftone(j);
    ASSERT_TRUE(r);
    const int32_t id = r->comps[0].screenId;
    HalftoneScreen* old = htCacheFindId(j.ctx(), id);
    ASSERT_TRUE(old);
    auto fresh = [&](DlStore* s) {
        EXPECT_EQ(dlStoreInit(j.ctx(), s, 31, nullptr, nullptr, 0, false), 0);
        EXPECT_EQ(dlStoreAddScreenOf(j.ctx(), s, old), 0);
    };
    auto refused = [&](DlStore* s, int want) {
        EXPECT_EQ(dlLoadScreen(j.ctx(), s, r, 0), want);
        HalftoneScreen* now = htCacheFindId(j.ctx(), id);
        EXPECT_EQ(now, old);
        old = now;  // a load in its place frees it
        dlStoreDestroy(j.ctx(), s);
    };
    const uint8_t flip = 0x5A;
    for (int64_t at : {int64_t(0), int64_t(20), int64_t(239), int64_t(240), int64_t(old->dataSize + 239)}) {
        SCOPED_TRACE(at);
        DlStore s;
        fresh(&s);
        uint8_t b = 0;
        ASSERT_EQ(fileSeekRead(j.ctx(), vmFileOf(s.screenFile), at, &b, 1), 0);
        b ^= flip;
        ASSERT_EQ(fileSeek(j.ctx(), vmFileOf(s.screenFile), at), 0);
        ASSERT_EQ(fileWriteBytes(j.ctx(), s.screenFile, &b, 1), 0);
        refused(&s, E_ioerror);
    }
    for (int64_t length : {int64_t(0), int64_t(100), int64_t(240), int64_t(old->dataSize + 239)}) {
        SCOPED_TRACE(length);
        DlStore s;
        fresh(&s);
        ASSERT_EQ(fileTruncate(j.ctx(), vmFileOf(s.screenFile), length), 0);
        refused(&s, E_ioerror);
    }
    for (int32_t size : {INT32_MAX - 3, 236, 0, -4}) {
        SCOPED_TRACE(size);
        DlStore s;
        fresh(&s);
        s.screenIndex[0].size = size;
        refused(&s, E_ioerror);
    }
    {
        DlStore s;
        ASSERT_EQ(dlStoreInit(j.ctx(), &s, 33, nullptr, nullptr, 0, false), 0);
        refused(&s, E_VMerror);
    }
    // Heads forged with a checksum that matches them.
    DlStore s;
    fresh(&s);
    std::vector<uint8_t> cell(size_t(s.screenIndex[0].size));
    ASSERT_EQ(dlStoreReadScreen(j.ctx(), &s, id, cell.data(), uint32_t(cell.size())), 0);
    dlStoreDestroy(j.ctx(), &s);
    const struct {
        const char* name;
        size_t at;
        int32_t value;
    } forged[] = {
        {"data past the cell", 36, old->dataSize + 64},
        {"negative data", 36, -64},
        {"rows of a stride not a word", 32, old->rowStride + 1},
        {"a stride too short for its rows", 32, 64},
        {"a row shift past the period", 92, old->cellWidth},
        {"no rows", 20, 0},
        {"another screen", 0, id + 1},
        {"an unknown flag", 4, int32_t(old->flags | 0x8000)},
    };
    for (const auto& f : forged) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> bad = cell;
        std::memcpy(&bad[f.at], &f.value, 4);
        std::memset(&bad[100], 0, 4);
        const uint32_t sum = fnv(bad.data(), bad.size());
        std::memcpy(&bad[100], &sum, 4);
        DlStore t;
        ASSERT_EQ(dlStoreInit(j.ctx(), &t, 35, nullptr, nullptr, 0, false), 0);
        ASSERT_EQ(dlStoreAddScreen(j.ctx(), &t, id, bad.data(), uint32_t(bad.size())), 0);
        refused(&t, E_ioerror);
    }
    // The same forging of the cell as written loads: the checks are the head's, not the forging's.
    {
        std::vector<uint8_t> same = cell;
        DlStore t;
        ASSERT_EQ(dlStoreInit(j.ctx(), &t, 37, nullptr, nullptr, 0, false), 0);
        std::memset(&same[100], 0, 4);
        const uint32_t sum = fnv(same.data(), same.size());
        std::memcpy(&same[100], &sum, 4);
        ASSERT_EQ(same, cell);
        ASSERT_EQ(dlStoreAddScreen(j.ctx(), &t, id, same.data(), uint32_t(same.size())), 0);
        EXPECT_EQ(dlLoadScreen(j.ctx(), &t, r, 0), 0);
        dlStoreDestroy(j.ctx(), &t);
    }
}

// A halftone record and its playback: the head and entries as recorded, the
// screens named by the record in the store's index, the record rebuilt over
// the cache, or over cells loaded from the store once the cache has none; a
// record cut short or of another object type is ioerror.
TEST_F(DlStoreTest, HalftoneRecordsCarryTheirScreensThroughTheStore) {
    Job j;
    j.job.run("<< /HalftoneType 5 /Default << /HalftoneType 3 /Width 2 /Height 2 /Thresholds <40808000> >> "
                        "/Cyan << /HalftoneType 1 /Frequency 20 /Angle 15 /SpotFunction { pop } >> >> sethalftone");
    ASSERT_EQ(j.job.lastError(), "");
    const VmValue h = j.job.gs()->halftone;
    const HtRecord* r = currentHalftone(j);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->count, 2);
    DlStore s;
    std::vector<uint8_t> lent(1 << 16);
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 39, nullptr, lent.data(), lent.size(), true), 0);
    ASSERT_EQ(dlRecWriteHalftone(j.ctx(), &s, h, j.job.gs()->htDict), 0);
    EXPECT_EQ(s.screenCount, 2);
    std::vector<std::vector<uint8_t>> screens;
    for (int i = 0; i < 2; ++i) screens.push_back(screenBytes(htCacheFindId(j.ctx(), r->comps[i].screenId)));
    // Hostile records: entries promised and not written, another object type.
    for (int k = 0; k < 2; ++k) {
        const uint32_t header = DLR_HALFTONE;
        DlHalftoneHead head{};
        head.objectType = k ? VT_HALFTONE : 0;
        head.count = k ? 200 : 0;
        const DlRecMark m = dlRecBegin(&s);
        (void)m;
        ASSERT_EQ(dlRecPut(j.ctx(), &s, &header, 4), 0);
        ASSERT_EQ(dlRecPut(j.ctx(), &s, &head, sizeof head), 0);
        if (k) {
            const DlHalftoneEntry one{};
            ASSERT_EQ(dlRecPut(j.ctx(), &s, &one, sizeof one), 0);
        }
        dlRecCommit(&s);
    }
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // The second pass finds no screen in the cache: every one comes from the store.
        if (pass) htCacheFreeAll(j.ctx());
        DlRecReader reader;
        ASSERT_EQ(dlRecReaderOpen(j.ctx(), &s, &reader, false), 0);
        DlRec rec;
        ASSERT_EQ(dlRecNext(j.ctx(), &reader, &rec), 0);
        ASSERT_EQ(rec.kind, DLR_HALFTONE);
        EXPECT_EQ(rec.halftone.head.count, 2);
        EXPECT_EQ(rec.halftone.head.halftoneType, 5);
        EXPECT_EQ(rec.halftone.head.identity, r->identity);
        EXPECT_EQ(rec.halftone.dict, j.job.gs()->htDict);
        VmValue played = VM_NULL;
        ASSERT_EQ(dlReadHalftone(j.ctx(), &s, rec, &played), 0);
        ASSERT_TRUE(vmIsType(played, VT_HALFTONE));
        const auto* p = reinterpret_cast<const HtRecord*>(vmObj(played));
        EXPECT_EQ(p->type, 5);
        EXPECT_EQ(p->identity, r->identity);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p->comps[i].colorant, r->comps[i].colorant);
            EXPECT_EQ(p->comps[i].kind, r->comps[i].kind);
            EXPECT_EQ(p->comps[i].spot, r->comps[i].spot);
            const HalftoneScreen* sc = htScreenForColourant(j.ctx(), played, r->comps[i].colorant);
            ASSERT_TRUE(sc);
            EXPECT_TRUE(screenBytes(sc) == screens[size_t(i)]);
            EXPECT_GE(sc->useCount, 1);
        }
        // Let go, the loaded screens leave the cache with it.
        objRelease(j.ctx(), played);
        if (pass) EXPECT_EQ(htCacheCount(j.ctx()), 0);
        EXPECT_EQ(dlRecNext(j.ctx(), &reader, &rec), E_ioerror);  // another object type
        EXPECT_EQ(dlRecNext(j.ctx(), &reader, &rec), E_ioerror);  // 200 entries promised, one written
        dlRecReaderClose(j.ctx(), &reader);
    }
    dlStoreDestroy(j.ctx(), &s);
}


// A page shown: the first size F of a lent arena is split between the
// records (L bytes), the arena's images (I), the tile column buffer (T, whole
// 16384-byte tiles) and the reserve R, and what is left is the band memory.
// Records that leave no band memory go to their stream; a band memory under
// the least one wanted moves the images out; several players move nothing;
// without a first size the band memory is the second size and the tile
// buffer is allocated.
TEST_F(DlStoreTest, AShownPageSplitsTheStoresMemoryBetweenTheListAndTheBands) {
    constexpr uint64_t kL = 8000, kR = 16384, kTile = 16384;
    const struct {
        const char* name;
        uint64_t first, second, minBand;
        int32_t tiles, images;
        bool shared;
        int64_t band;      // -1: F - L - I, -2: F - (R + T + L + I)
        bool recordsInArena, imagesStay, tileBufferInArena, tileBufferMade;
    } cases[] = {
        {"room for all", 65536, 0, 0, 0, 0, false, 65536 - kL - kR, true, true, false, false},
        {"tiles below the reserve", 65536, 0, 0, 2, 0, false, 65536 - kL - 2 * kTile - kR, true, true, true, true},
        {"no room past the tiles for the reserve", 65536, 0, 0, 3, 0, false, 65536 - 3 * kTile, false, true, false, false},
        {"tiles and records past the first size", 65536, 0, 0, 4, 0, false, 0, false, true, false, false},
        {"images held beside the records", 65536, 0, 0, 0, 2, false, -1, true, true, false, false},
        {"too little band memory moves the images", 65536, 0, 60000, 0, 2, false, 65536 - kL, true, false, false, false},
        {"images past the first size move out", 12000, 0, 0, 0, 2, false, 12000 - kL, true, false, false, false},
        {"records past the first size", 5000, 0, 0, 0, 2, false, 5000, false, false, false, false},
        {"several players", 65536, 0, 0, 1, 2, true, -2, true, true, false, false},
        {"several players, no room", 20000, 0, 0, 1, 2, true, 20000 - kTile, true, true, false, false},
        {"no first size", 0, 2000000, 0, 1, 2, false, 2000000, true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job j;
        DlStore s;
        std::vector<uint8_t> lent(1 << 16);
        ASSERT_EQ(dlStoreInit(j.ctx(), &s, 21, nullptr, lent.data(), lent.size(), false), 0);
        const ImageCase ic{"", 0, 0, 50, 40, 3, 8, 16, 40, 0, 1, 40, 40, 0, true};
        std::vector<std::unique_ptr<DlImagePlace>> places;
        for (int i = 0; i < c.images; ++i) {
            DlImageDesc desc{ic.width, ic.rows, ic.components, ic.bits, ic.maskWidth, ic.maskRows, ic.b, ic.d};
            places.push_back(std::make_unique<DlImagePlace>());
            ASSERT_EQ(dlStoreImageBegin(j.ctx(), &s, &desc, 24, places.back().get()), 0);
            ASSERT_TRUE(places.back()->inArena);
            for (int32_t r = 0; r < ic.rows; ++r) {
                const auto m = pattern(2, uint32_t(r + i));
                ASSERT_EQ(dlStoreImageData(j.ctx(), &s, sourceRow(ic, r + i).data(), m.data()), 0);
            }
            ASSERT_EQ(dlStoreImageEnd(j.ctx(), &s), 0);
        }
        const auto records = pattern(size_t(kL), 9);
        for (size_t at = 0; at < records.size(); at += 400) ASSERT_EQ(dlStoreAppend(j.ctx(), &s, &records[at], 400), 0);
        ASSERT_TRUE(s.flags & DLF_ARENARECORDS);
        const uint64_t images = s.imageBytes;
        ASSERT_EQ(images != 0, c.images != 0);
        s.firstSize = c.first;
        s.secondSize = c.second;
        s.reserve = kR;
        s.minBandMemory = c.minBand;
        s.tileCount = c.tiles;
        uint64_t band = 1;
        ASSERT_EQ(dlStoreSplitForBands(j.ctx(), &s, c.shared, &band), 0);
        const uint64_t t = uint64_t(c.tiles) * kTile;
        const uint64_t want = c.band == -1   ? c.first - kL - images
                              : c.band == -2 ? c.first - (kR + t + kL + images)
                                             : uint64_t(c.band);
        EXPECT_EQ(band, want);
        EXPECT_EQ((s.flags & DLF_ARENARECORDS) != 0, c.recordsInArena);
        EXPECT_EQ(s.imageBytes, c.imagesStay ? images : 0);
        for (const auto& p : places) EXPECT_EQ(p->inArena, c.imagesStay);
        EXPECT_EQ((s.flags & DLF_ARENATILEBUFFER) != 0, c.tileBufferInArena);
        EXPECT_EQ(s.tile.playBuffer != nullptr, c.tileBufferMade);
        if (c.tileBufferInArena) {
            // Below the reserve at the arena's end.
            EXPECT_EQ(s.tile.playBuffer, lent.data() + lent.size() - kR - t);
            EXPECT_EQ(s.tile.playBytes, t);
        }
        if (c.tileBufferMade) EXPECT_EQ(s.tile.playBytes, t);
        // The records and images read back as they were written, wherever they now are.
        DlRecordReader rr;
        ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &rr), 0);
        std::vector<uint8_t> back(records.size());
        ASSERT_EQ(dlRecordRead(j.ctx(), &rr, back.data(), back.size()), 0);
        EXPECT_TRUE(back == records);
        std::vector<uint8_t> out(size_t(ic.width) * 3);
        for (size_t i = 0; i < places.size(); ++i)
            for (int32_t r = 0; r < ic.rows; r += 13) {
                ASSERT_EQ(dlStoreImageReadRow(j.ctx(), &s, places[i].get(), r, out.data()), 0);
                EXPECT_TRUE(out == sourceRow(ic, r + int32_t(i)));
            }
        // The page's end gives up a buffer in the arena; one allocated stays the store's.
        dlStoreEndBands(&s);
        EXPECT_FALSE(s.flags & DLF_ARENATILEBUFFER);
        if (c.tileBufferInArena) EXPECT_EQ(s.tile.playBuffer, nullptr);
        dlStoreDestroy(j.ctx(), &s);
        EXPECT_TRUE(j.spillFiles().empty());
    }
}

// Without a first size a list spilled to its record stream that the arena can
// hold again (here cut back below the arena's size) is read back into the
// arena, its stream files dropped; one still larger than the arena stays. A
// tile buffer that cannot be allocated is VMerror.
TEST_F(DlStoreTest, AShownPageReadsASpilledListThatFitsBackIntoTheArena) {
    for (uint64_t kept : {uint64_t(3000), uint64_t(4096), uint64_t(5000)}) {
        SCOPED_TRACE(kept);
        Job j;
        DlStore s;
        ASSERT_EQ(dlStoreInit(j.ctx(), &s, 23, nullptr, nullptr, 4096, false), 0);
        const auto records = pattern(6000, 3);
        for (size_t at = 0; at < records.size(); at += 500) ASSERT_EQ(dlStoreAppend(j.ctx(), &s, &records[at], 500), 0);
        ASSERT_FALSE(s.flags & DLF_ARENARECORDS);
        ASSERT_EQ(dlStoreTruncate(j.ctx(), &s, int64_t(kept)), 0);
        s.secondSize = 123456;
        uint64_t band = 0;
        ASSERT_EQ(dlStoreSplitForBands(j.ctx(), &s, false, &band), 0);
        EXPECT_EQ(band, 123456u);
        const bool back = kept <= 4096;
        EXPECT_EQ((s.flags & DLF_ARENARECORDS) != 0, back);
        EXPECT_EQ(s.records.open != 0, !back);
        EXPECT_EQ(j.spillFiles().empty(), back);
        DlRecordReader rr;
        ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &rr), 0);
        std::vector<uint8_t> got(static_cast<size_t>(kept));
        ASSERT_EQ(dlRecordRead(j.ctx(), &rr, got.data(), got.size()), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), records.begin()));
        uint8_t extra[4];
        EXPECT_EQ(dlRecordRead(j.ctx(), &rr, extra, 4), E_ioerror);
        // The recording goes on after the page where it stopped.
        ASSERT_EQ(dlStoreAppend(j.ctx(), &s, &records[size_t(kept)], 400), 0);
        ASSERT_EQ(dlRecordReaderStart(j.ctx(), &s, &rr), 0);
        got.assign(size_t(kept) + 400, 0);
        ASSERT_EQ(dlRecordRead(j.ctx(), &rr, got.data(), got.size()), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), records.begin()));
        // A tile buffer that cannot be had is VMerror.
        s.tileCount = 2;
        gMemFailAfter = 0;
        EXPECT_EQ(dlStoreSplitForBands(j.ctx(), &s, false, &band), E_VMerror);
        gMemFailAfter = -1;
        EXPECT_EQ(s.tile.playBuffer, nullptr);
        s.tileCount = 0;
        dlStoreDestroy(j.ctx(), &s);
        EXPECT_TRUE(j.spillFiles().empty());
    }
}

}  // namespace
