// Image rows on the image slots: a converter-marked test device above an image
// sink converts each row on a slot's thread, and the dispatcher hands the rows
// to the sink in row order; narrow, short and single-slot images stay inline;
// a slot's failure ends the image with its error.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gfxprivate.h"
#include "gfxtest.h"
#include "vmpar.h"

namespace {

struct Seen {
    std::mutex lock;
    std::vector<int> rows;  // at the sink, in arrival order
    std::vector<std::thread::id> sinkThreads, converterThreads;
    std::vector<int> bad;   // rows whose bytes were not the converted row
    int rowsAtEnd = -1;     // rows the sink had when the image ended
    int failAt = -1;        // the converter fails on this row
    int failWith = E_rangecheck;
    int sinkFailAt = -1;
    int dropAt = -1;        // the converter passes this row to nobody
    int width = 0;          // columns of the slices, set at image begin
    std::vector<uint8_t> slices;  // one converted row per slot
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        rows.clear();
        sinkThreads.clear();
        converterThreads.clear();
        bad.clear();
        rowsAtEnd = -1;
        failAt = sinkFailAt = dropAt = -1;
    }
};
Seen gSeen;

// The source byte of column x of row y.
uint8_t sample(int x, int y) { return uint8_t(x + 3 * y); }

int sinkBegin(VmContext* ctx, ImageRecord* r, DeviceNode* n) { return devForwardImageBegin(ctx, r, n->next); }
int sinkData(VmContext*, ImageRecord* r, DeviceNode*) {
    std::lock_guard<std::mutex> g(gSeen.lock);
    gSeen.rows.push_back(r->firstRow);
    gSeen.sinkThreads.push_back(std::this_thread::get_id());
    for (int x = 0; x < r->rowBytes; ++x)
        if (r->data[x] != uint8_t(255 - sample(x, r->firstRow))) {
            gSeen.bad.push_back(r->firstRow);
            break;
        }
    return r->firstRow == gSeen.sinkFailAt ? E_ioerror : 0;
}
int sinkEnd(VmContext* ctx, DeviceNode* n) {
    {
        std::lock_guard<std::mutex> g(gSeen.lock);
        gSeen.rowsAtEnd = int(gSeen.rows.size());
    }
    return devForwardImageEnd(ctx, n->next);
}

// Inverts each row into the slice of its slot, as the colour converters do.
int convBegin(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    gSeen.width = r->width[0];
    gSeen.slices.assign(size_t(r->width[0]) * size_t(osWorkerCount(ctx)), 0);
    return devForwardImageBegin(ctx, r, n->next);
}
int convData(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    int fail = 0;
    bool drop = false;
    {
        std::lock_guard<std::mutex> g(gSeen.lock);
        gSeen.converterThreads.push_back(std::this_thread::get_id());
        if (r->firstRow == gSeen.failAt) fail = gSeen.failWith;
        drop = r->firstRow == gSeen.dropAt;
    }
    if (fail) return fail;
    if (drop) return 0;
    uint8_t* slice = gSeen.slices.data() + size_t(r->workerIndex) * size_t(gSeen.width);
    for (int x = 0; x < r->rowBytes; ++x) slice[x] = uint8_t(255 - r->data[x]);
    const uint8_t* caller = r->data;
    r->data = slice;
    const int e = devForwardImageData(ctx, r, n->next);
    r->data = caller;
    return e;
}
int convEnd(VmContext* ctx, DeviceNode* n) { return devForwardImageEnd(ctx, n->next); }

DeviceDescriptor makeSink() {
    DeviceDescriptor d{};
    d.name = "@testsink";
    d.flags = DEV_IMAGE_SINK;
    d.imageBegin = sinkBegin;
    d.imageData = sinkData;
    d.imageEnd = sinkEnd;
    return d;
}
DeviceDescriptor makeConverter() {
    DeviceDescriptor d{};
    d.name = "@testconvert";
    d.imageBegin = convBegin;
    d.imageData = convData;
    d.imageEnd = convEnd;
    return d;
}
const DeviceDescriptor kSink = makeSink();
const DeviceDescriptor kConverter = makeConverter();

// A gray image of w × h with the bytes of sample().
std::string grayImage(int w, int h) {
    std::string hex;
    hex.reserve(size_t(w) * size_t(h) * 2 + 64);
    static const char digits[] = "0123456789abcdef";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t b = sample(x, y);
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
    char head[96];
    std::snprintf(head, sizeof head, "%d %d 8 [%d 0 0 %d 0 0] <", w, h, w, h);
    return head + hex + "> image";
}

class ImageWorkerTest : public ::testing::Test {
protected:
    void start(uint32_t slots) {
        job = new gfxtest::TraceJob();
        if (slots) {
            ASSERT_EQ(osWorkersCreate(job->ctx(), slots, 0), 0);
        }
        ASSERT_EQ(devPush(job->ctx(), &kSink), 0);
        ASSERT_EQ(devPush(job->ctx(), &kConverter), 0);
        devHead(job->ctx())->converterMark = 1;
        job->run("/DeviceGray setcolorspace");
        gSeen.clear();
    }
    void TearDown() override {
        delete job;
        job = nullptr;
    }
    // The rows arrived in order 0, 1, ... n - 1.
    static bool inOrder(int n) {
        if (int(gSeen.rows.size()) != n) return false;
        for (int i = 0; i < n; ++i)
            if (gSeen.rows[size_t(i)] != i) return false;
        return true;
    }
    static bool allOn(const std::vector<std::thread::id>& ids, std::thread::id self, bool same) {
        for (const auto& id : ids)
            if ((id == self) != same) return false;
        return !ids.empty();
    }
    gfxtest::TraceJob* job = nullptr;
};

TEST_F(ImageWorkerTest, RowsReachTheSinkInOrderFromOtherThreads) {
    start(4);
    job->run(grayImage(640, 480));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_TRUE(inOrder(480));
    EXPECT_TRUE(gSeen.bad.empty()) << "first wrong row " << gSeen.bad.front();
    EXPECT_EQ(gSeen.rowsAtEnd, 480);  // imageEnd after the last row
    const std::thread::id self = std::this_thread::get_id();
    EXPECT_TRUE(allOn(gSeen.sinkThreads, self, false));
    EXPECT_TRUE(allOn(gSeen.converterThreads, self, false));
    // The converting ran on more than one slot thread.
    const std::set<std::thread::id> converters(gSeen.converterThreads.begin(), gSeen.converterThreads.end());
    EXPECT_GT(converters.size(), 1u);
}

TEST_F(ImageWorkerTest, NarrowShortAndSingleSlotImagesAreDeliveredInline) {
    struct Case {
        uint32_t slots;
        int w, h;
    };
    static const Case cases[] = {{4, 99, 20}, {4, 150, 1}, {1, 640, 20}, {0, 640, 20}, {4, 100, 2}};
    const std::thread::id self = std::this_thread::get_id();
    for (const Case& c : cases) {
        start(c.slots);
        job->run(grayImage(c.w, c.h));
        EXPECT_EQ(job->lastError(), "");
        EXPECT_TRUE(inOrder(c.h)) << c.w << "x" << c.h;
        EXPECT_TRUE(gSeen.bad.empty());
        // Only 100 × 2 on four slots is wide and tall enough for the slots.
        const bool handed = c.slots == 4 && c.w >= 100 && c.h >= 2;
        EXPECT_TRUE(allOn(gSeen.converterThreads, self, !handed)) << c.slots << " slots, " << c.w << "x" << c.h;
        EXPECT_TRUE(allOn(gSeen.sinkThreads, self, !handed)) << c.slots << " slots, " << c.w << "x" << c.h;
        delete job;
        job = nullptr;
    }
}

TEST_F(ImageWorkerTest, AFailingSlotEndsTheImageWithItsErrorAndTheNextImagePaints) {
    struct Case {
        int converterRow, sinkRow, error;
        const char* name;
    };
    static const Case cases[] = {
        {100, -1, E_rangecheck, "rangecheck"},  // the slot's conversion fails
        {0, -1, E_limitcheck, "limitcheck"},    // on the first row
        {-1, 37, E_ioerror, "ioerror"},         // the sink fails on the dispatcher
    };
    for (const Case& c : cases) {
        start(4);
        gSeen.failAt = c.converterRow;
        gSeen.sinkFailAt = c.sinkRow;
        gSeen.failWith = c.error;
        job->job().clearStack();
        job->run("{ " + grayImage(320, 240) + " } stopped $error /errorname get");
        EXPECT_EQ(job->job().stack(), std::string("true /") + c.name) << c.name;
        job->job().clearStack();
        // No row after the failing one reached the sink.
        const int failed = c.converterRow >= 0 ? c.converterRow : c.sinkRow + 1;
        for (int r : gSeen.rows) EXPECT_LT(r, failed) << c.name;
        EXPECT_EQ(gSeen.rowsAtEnd, int(gSeen.rows.size())) << c.name;
        // The next image paints every row.
        gSeen.clear();
        job->run(grayImage(320, 240));
        EXPECT_EQ(job->lastError(), "") << c.name;
        EXPECT_TRUE(inOrder(240)) << c.name;
        EXPECT_TRUE(gSeen.bad.empty()) << c.name;
        delete job;
        job = nullptr;
    }
}

TEST_F(ImageWorkerTest, ARowTheConverterKeepsDoesNotHoldUpTheRowsAfterIt) {
    start(4);
    gSeen.dropAt = 50;
    job->run(grayImage(200, 120));
    EXPECT_EQ(job->lastError(), "");
    ASSERT_EQ(gSeen.rows.size(), 119u);
    for (int i = 0; i < 119; ++i) EXPECT_EQ(gSeen.rows[size_t(i)], i < 50 ? i : i + 1);
    EXPECT_EQ(gSeen.rowsAtEnd, 119);
}

TEST_F(ImageWorkerTest, AnErrorOfTheSourceEndsTheImageWithTheSlotsDrained) {
    start(4);
    // A procedure source that fails on its 31st row while earlier rows are on the slots.
    job->job().clearStack();
    job->run("/n 0 def /row 200 string def { 200 160 8 [200 0 0 160 0 0] "
             "{ /n n 1 add def n 30 gt { nosuchname } if row } image } stopped $error /errorname get");
    EXPECT_EQ(job->job().stack(), "true /undefined");
    job->job().clearStack();
    EXPECT_EQ(parImageParkedCount(job->ctx()), 0);
    EXPECT_EQ(parImageWorkerError(job->ctx()), 0);
    EXPECT_LE(gSeen.rows.size(), 30u);
    EXPECT_EQ(gSeen.rowsAtEnd, int(gSeen.rows.size()));
    gSeen.clear();
    job->run(grayImage(200, 10));
    EXPECT_TRUE(inOrder(10));
}

TEST_F(ImageWorkerTest, ManyFailingImagesLeaveNoSlotBusyAndNoMemoryBehind) {
    start(4);
    gSeen.failWith = E_rangecheck;
    for (int i = 0; i < 200; ++i) {
        gSeen.failAt = i % 6;
        job->run("{ " + grayImage(128, 6) + " } stopped pop");
        ASSERT_EQ(parImageParkedCount(job->ctx()), 0);
        ASSERT_EQ(parImageWorkerError(job->ctx()), 0);
    }
    gSeen.clear();
    job->run(grayImage(128, 6));
    EXPECT_TRUE(inOrder(6));
    // The fixture's job checks for blocks left when it ends.
}

}  // namespace
