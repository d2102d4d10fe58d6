// The raster graphics record: its defaults, the dimensions copied between
// print environments, the seed-row store, and what a start and an end
// leave in it (image started, start positions, pixel format, the trimming
// of rows past a declared height). A job is fed in pieces so that the state
// between two pieces can be looked at while raster graphics are on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kplerror.h"
#include "pcl5input.h"
#include "pcl5interp.h"
#include "pcl5scan.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Kept as a string of its own: a hex escape takes in the hex digits that follow it, so "\x1bE" in
// one literal would be a different character. Joining with + keeps the escape byte apart from the
// command text.
const std::string E = "\x1b";

// What the record and the print state hold between two pieces of the input.
struct Snapshot {
    // A copy by value. A reader pointer inside it is not kept alive by the snapshot, so row bytes
    // are copied into merged instead of being looked up later through the record.
    RasterGraphicsInfo info;
    bool trimming = false;
    bool rasterMode = false;
    std::vector<uint8_t> merged;  // the read context's merged row, when there is one
};

class Pcl5RasterRecordTest : public RootTest {
protected:
    // next is the piece being handed out and offset the bytes of it already gone. interpreter
    // stays null while the interpreter is being constructed, and the callback takes no snapshot
    // until it is set.
    struct Feed {
        std::vector<std::string> pieces;
        size_t next = 0, offset = 0;
        CPcl5Interpreter* interpreter = nullptr;
        std::vector<Snapshot> seen;
    };
    // The user stream's read callback. One call never crosses from one piece into the next, so the
    // parser has to come back for the following piece, and that return is the moment at which its
    // state is recorded. A result of 0 is given on each path, the end included.
    static int read(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
        Feed& feed = *static_cast<Feed*>(user);
        *produced = 0;
        *atEnd = false;
        // True at the first byte of a piece other than the first. The test on offset keeps a piece
        // that needs several calls from being recorded in its middle, and there is no snapshot
        // once the pieces are used up. N pieces therefore give N - 1 snapshots, which is why the
        // jobs below finish with a plain "x": it makes the state after the last command visible.
        if (feed.next < feed.pieces.size() && feed.offset == 0 && feed.next > 0 && feed.interpreter) {
            Snapshot s;
            s.info = feed.interpreter->rasterSettings();
            s.trimming = feed.interpreter->rasterTrimming();
            s.rasterMode = feed.interpreter->parseMode() == kPcl5ModeRaster;
            // Without a reader merged stays empty. It is empty as well for a reader whose pixel
            // format needs no merged row, so an empty vector alone does not tell the two apart.
            if (const Pcl5RasterReader* reader = feed.interpreter->rasterReader()) s.merged = reader->mergedRow;
            feed.seen.push_back(s);
        }
        // The end is reported in a call of its own with no bytes, after the last piece has been
        // delivered in full.
        if (feed.next >= feed.pieces.size()) {
            *atEnd = true;
            return 0;
        }
        const std::string& piece = feed.pieces[feed.next];
        // A piece larger than the caller's buffer goes out in parts; offset remembers how far it
        // got.
        const size_t n = std::min<size_t>(size, piece.size() - feed.offset);
        std::copy_n(piece.data() + feed.offset, n, static_cast<char*>(buffer));
        *produced = uint32_t(n);
        feed.offset += n;
        // Resetting offset together with the step to the next piece is what lets the snapshot test
        // above recognise the start of a piece.
        if (feed.offset == piece.size()) {
            ++feed.next;
            feed.offset = 0;
        }
        return 0;
    }
    // The state before each piece after the first, and the interpreter after the job.
    std::vector<Snapshot> run(const std::vector<std::string>& pieces, std::unique_ptr<CPcl5Interpreter>* after = nullptr,
                              Pcl5JobDefaults defaults = Pcl5JobDefaults()) {
        // The callback reaches this local through its address. An interpreter handed back through
        // after may be asked for its settings, but it must not be made to read more input once run
        // has returned.
        Feed feed;
        feed.pieces = pieces;
        KPL::shared_ptr<KPL::IInputPushbackStream> p =
            KPL::IInputPushbackStream::create(f(), KPL::IInputStream::createFromUserStream(f(), read, &feed), true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, defaults);
        // Set after the constructor and before the first parsePages, so that each snapshot sees a
        // complete interpreter.
        feed.interpreter = interpreter.get();
        // A result of 2 asks for another round. The finished pages are taken and dropped after
        // each round, the last one included, because these tests look at the record and not at
        // what was drawn.
        for (bool more = true; more;) {
            more = interpreter->parsePages() == 2;
            while (interpreter->device().takeCompletedPage(nullptr)) {
            }
        }
        // Ownership moves to the caller, and an interpreter left in the pointer by an earlier run
        // is destroyed here.
        if (after) *after = std::move(interpreter);
        return feed.seen;
    }
};

TEST_F(Pcl5RasterRecordTest, NewRecordHoldsItsDefaults) {
    // Some fields and one seed row are made dirty first, so the test shows that raster_init_info
    // overwrites a used record and does not merely rely on the member initialisers.
    RasterGraphicsInfo info;
    info.resolution = 300;
    info.width = 5;
    info.seedRows[3].bytes.assign(4, 0xAA);
    info.seedRows[3].size = 4;
    raster_init_info(info);
    // The fields have different types, and turning them into double lets one loop compare them
    // exactly, since a double holds each 32-bit integer without loss. The source sides start at
    // the lowest 32-bit integer and the effective sides at another mark, so "not declared" and
    // "not computed" cannot be confused. The destination sides start at 2 to the power 31, one
    // more than a signed 32-bit integer can hold.
    const struct {
        const char* field;
        double value, expected;
    } cases[] = {
        {"left margin", info.leftMargin, 0},
        {"resolution", double(info.resolution), 75},
        {"presentation", double(info.presentation), 3},
        {"compression", double(info.compression), 0},
        {"scaling on", double(info.scalingOn), 0},
        {"source width", double(info.width), -2147483648.0},
        {"effective width", double(info.effWidth), 987654321},
        {"width set", double(info.widthSet), 0},
        {"source height", double(info.height), -2147483648.0},
        {"effective height", double(info.effHeight), 987654321},
        {"height set", double(info.heightSet), 0},
        {"destination width", info.destWidth, 2147483648.0},
        {"destination width set", double(info.destWidthSet), 0},
        {"destination height", info.destHeight, 2147483648.0},
        {"destination height set", double(info.destHeightSet), 0},
        {"scale x", info.scaleX, 1},
        {"scale y", info.scaleY, 1},
        {"colour space", double(info.pixelSpace), 3},
        {"encoding", double(info.pixelEncoding), 4},
        {"bits per index", double(info.bitsPerIndex), 1},
        {"components", double(info.components), 1},
        {"packed depth", double(info.packedDepth), 1},
        {"planes", double(info.planeCount), 1},
        {"image started", double(info.imageStarted), 0},
        {"rows done", double(info.rowsDone), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.field;
    EXPECT_EQ(info.reader, nullptr);
    // Goes over the whole store, so the row filled with AA above has to have lost both its size
    // and its bytes.
    for (const RasterGraphicsInfo::SeedRow& row : info.seedRows) {
        EXPECT_EQ(row.size, 0);
        EXPECT_TRUE(row.bytes.empty());
    }
}

TEST_F(Pcl5RasterRecordTest, DimensionsCopyBetweenRecordsAndSeedRowsAreFreed) {
    RasterGraphicsInfo from, to;
    // Besides the four sides and their flags the source gets a resolution, a compression and a
    // margin that differ from the defaults. Copying too much would show in the target.
    from.width = 40, from.widthSet = 1, from.height = 7, from.heightSet = 1;
    from.destWidth = 1000, from.destWidthSet = true, from.destHeight = 2000, from.destHeightSet = true;
    from.resolution = 300, from.compression = 3, from.leftMargin = 12;
    // With false as the last argument the target's width must stay undeclared; the same call with
    // true then copies.
    raster_copy_dimensions(&to, &from, false);
    EXPECT_EQ(to.width, RasterGraphicsInfo::kNotSet);
    raster_copy_dimensions(&to, &from, true);
    EXPECT_EQ(to.width, 40);
    EXPECT_EQ(to.widthSet, 1);
    EXPECT_EQ(to.height, 7);
    EXPECT_EQ(to.heightSet, 1);
    EXPECT_EQ(to.destWidth, 1000);
    EXPECT_TRUE(to.destWidthSet);
    EXPECT_EQ(to.destHeight, 2000);
    EXPECT_TRUE(to.destHeightSet);
    // Only the sides: the rest stays.
    EXPECT_EQ(to.resolution, 75);
    EXPECT_EQ(to.compression, 0);
    EXPECT_EQ(to.leftMargin, 0);
    // The effective width is not derived by the copy; it stays uncomputed even though a source
    // width of 40 has arrived.
    EXPECT_EQ(to.effWidth, RasterGraphicsInfo::kNotComputed);
    // Two passes, each with one null pointer: first a real target with a null source, then a null
    // target with from as the source. Both must raise the same error.
    for (const RasterGraphicsInfo* target : {&to, static_cast<RasterGraphicsInfo*>(nullptr)}) {
        const RasterGraphicsInfo* source = target ? nullptr : &from;
        try {
            // The loop variable points to const, while the function writes to its target. Casting
            // the const away is allowed because to was not declared const.
            raster_copy_dimensions(const_cast<RasterGraphicsInfo*>(target), source, true);
            // Reached only when the call did not throw. It records the failure without throwing,
            // so the handler below does not run for it.
            ADD_FAILURE() << "no error";
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0))), "RasterGraphicsInfo is NULL");
        }
    }
    for (RasterGraphicsInfo::SeedRow& row : from.seedRows) {
        row.bytes.assign(6, 0x55);
        row.size = 6;
    }
    // Freeing has to reset size along with bytes. A size left at 6 over an empty vector would
    // promise bytes that are not there.
    raster_free_seed_rows(from);
    for (const RasterGraphicsInfo::SeedRow& row : from.seedRows) {
        EXPECT_EQ(row.size, 0);
        EXPECT_TRUE(row.bytes.empty());
    }
}

TEST_F(Pcl5RasterRecordTest, SourceSidesCarryTheirSetFlags) {
    std::unique_ptr<CPcl5Interpreter> i;
    // A single piece gives no snapshot, so the record is read from the interpreter after the job.
    // The height declared here is 0 and still sets its flag: the flag tells that a value was
    // given, not that it is above zero.
    run({E + "*r8S" + E + "*r0T"}, &i);
    EXPECT_EQ(i->rasterSettings().widthSet, 1);
    EXPECT_EQ(i->rasterSettings().heightSet, 1);
    // Presentation 0 in monochrome mode forgets both, with their flags.
    Pcl5JobDefaults mono;
    // The mode comes in through the job defaults and is in force before the first command. The
    // sides must be declared before *r0F, which is the command that drops them.
    mono.colourMode = 0;
    run({E + "*r8S" + E + "*r4T" + E + "*r0F"}, &i, mono);
    EXPECT_EQ(i->rasterSettings().width, RasterGraphicsInfo::kNotSet);
    EXPECT_EQ(i->rasterSettings().widthSet, 0);
    EXPECT_EQ(i->rasterSettings().heightSet, 0);
    // In colour mode a height without a width goes.
    run({E + "*r4T" + E + "*r0F"}, &i);
    // The height of 4 was declared without a width here, while the monochrome job above lost both
    // sides although both had been given.
    EXPECT_EQ(i->rasterSettings().heightSet, 0);
}

TEST_F(Pcl5RasterRecordTest, ImageOfDeclaredHeightTrimsTheRowsAfterIt) {
    // One byte is one full row at the width of 8 used below, so each transfer counts as one row
    // against the declared height.
    const std::string row = E + "*b1W\xFF";
    // trimming is the flag expected after the rows of the case and afterNextRow the flag after one
    // more. With a height of 2, one row leaves it false and the next turns it on; two rows have
    // turned it on already. Without a declared height, or with a width of 0, even three rows and
    // one more leave it off.
    const struct {
        const char* what;
        std::string start;
        int32_t rows;
        bool trimming, afterNextRow;
    } cases[] = {
        {"all rows of a declared height", E + "*r8S" + E + "*r2T" + E + "*r1A", 2, true, true},
        {"one row short: the next one completes it", E + "*r8S" + E + "*r2T" + E + "*r1A", 1, false, true},
        {"no declared height", E + "*r8S" + E + "*r1A", 3, false, false},
        {"implicit start", E + "*r8S" + E + "*r2T", 2, true, true},
        {"empty area", E + "*r0S" + E + "*r2T" + E + "*r1A", 3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rows;
        for (int32_t k = 0; k < c.rows; ++k) rows += row;
        // The four pieces give three states: after the rows of the case, after one further row,
        // and after the end command. The start sits in the first piece with the rows, so the
        // implicit start, which has no start command, runs through the same steps.
        const std::vector<Snapshot> seen = run({c.start + rows, E + "*b1W\x0F", E + "*rB", "x"});
        // Fatal on a wrong count, because the lines below index the vector directly.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_TRUE(seen[0].rasterMode);
        EXPECT_EQ(seen[0].trimming, c.trimming);
        // A surplus row changes nothing; the end of raster graphics clears the flag.
        EXPECT_EQ(seen[1].trimming, c.afterNextRow);
        EXPECT_FALSE(seen[2].trimming);
        EXPECT_FALSE(seen[2].rasterMode);
    }
}

TEST_F(Pcl5RasterRecordTest, StartRecordsTheImageAndItsPixelFormat) {
    // The cursor at 300 dots across (7200 units), 150 down; mode 1 starts at the cursor, mode 0 at the margin.
    const std::string at = E + "*p300x150Y";
    // The six bytes after *v6W are given with an explicit length, since a zero byte would
    // otherwise end the string. Their first two come back as space and encoding and the third as
    // bits. Depth is the packed size of an index, which can be larger: 3 bits are held in 4 and 6
    // bits in 8. Planes follow the encoding: an index of 3 bits sent by plane needs three, one of
    // 4 bits sent by pixel needs one.
    const struct {
        const char* what;
        std::string setup;
        std::string start;
        double currentX;
        uint8_t space, encoding, bits, components, depth, planes;
    } cases[] = {
        {"monochrome", "", "*r1A", 7200, 3, 4, 1, 1, 1, 1},
        {"margin", "", "*r0A", 0, 3, 4, 1, 1, 1, 1},
        {"simple RGB", E + "*r3U", "*r1A", 7200, 0, 4, 1, 1, 1, 1},
        {"indexed by plane, 3 bits", E + "*v6W" + std::string("\x00\x00\x03\x08\x08\x08", 6), "*r1A", 7200, 0, 0,
         3, 1, 4, 3},
        {"indexed by pixel, 4 bits", E + "*v6W" + std::string("\x00\x01\x04\x08\x08\x08", 6), "*r1A", 7200, 0, 1,
         4, 1, 4, 1},
        {"indexed by plane, 6 bits", E + "*v6W" + std::string("\x00\x00\x06\x08\x08\x08", 6), "*r1A", 7200, 0, 0,
         6, 1, 8, 6},
        {"direct by plane, CMY", E + "*v6W" + std::string("\x01\x02\x01\x01\x01\x01", 6), "*r1A", 7200, 1, 2, 1, 3,
         1, 3},
        {"direct by pixel", E + "*v6W" + std::string("\x00\x03\x08\x08\x08\x08", 6), "*r1A", 7200, 0, 3, 8, 3, 8,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first state lies between the start and the end, before any row has come, so the
        // format seen there is what the start alone has recorded. The second state is the one
        // after the end.
        const std::vector<Snapshot> seen = run({c.setup + at + E + c.start, E + "*rB", "x"});
        ASSERT_EQ(seen.size(), 2u);
        const RasterGraphicsInfo& in = seen[0].info;
        EXPECT_EQ(in.imageStarted, 1);
        // The cursor is recorded in startX for both start modes. Only currentStartX tells them
        // apart: 7200 for a start at the cursor, 0 for one at the margin.
        EXPECT_EQ(in.startX, 7200);
        // A dot is 24 units here, so 150 dots down are 3600 units.
        EXPECT_EQ(in.startY, 150 * 24);
        EXPECT_EQ(in.currentStartX, c.currentX);
        EXPECT_EQ(in.currentStartY, 150 * 24);
        EXPECT_EQ(in.pixelSpace, c.space);
        EXPECT_EQ(in.pixelEncoding, c.encoding);
        EXPECT_EQ(in.bitsPerIndex, c.bits);
        EXPECT_EQ(in.components, c.components);
        EXPECT_EQ(in.packedDepth, c.depth);
        EXPECT_EQ(in.planeCount, c.planes);
        // The end takes back the started mark and the row count, so the next image begins its
        // count at zero.
        EXPECT_EQ(seen[1].info.imageStarted, 0);
        EXPECT_EQ(seen[1].info.rowsDone, 0);
    }
    // A scaled start of declared size turns scaling on.
    const std::vector<Snapshot> scaled = run({E + "*r8S" + E + "*r8T" + E + "*t300R" + E + "*r3A", E + "*rB", "x"});
    ASSERT_EQ(scaled.size(), 2u);
    EXPECT_EQ(scaled[0].info.scalingOn, 1);
}

// Gives the error code, a space and the first parameter, as in "124 corrupt bits per index", so
// one comparison covers both. A call that does not throw gives "none", which matches no expected
// message; an exception of another type passes through and fails the test.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KPL::CKPLError& e) {
        return std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)));
    }
    return "none";
}

// A record set up as a start leaves it, with a pixel format.
RasterGraphicsInfo startedRecord(int32_t width, uint8_t encoding, uint8_t components, uint8_t bits, uint8_t depth,
                                 uint8_t planes) {
    // Begins from a default record, so the seed rows are empty and the declared sides unset. A
    // read context needs the effective sides and the pixel format, which are filled in by hand.
    RasterGraphicsInfo info;
    info.effWidth = width;
    // A fixed height is enough: it has to differ from the mark for "not computed", and the row
    // sizes follow from the width.
    info.effHeight = 10;
    info.pixelEncoding = encoding;
    info.components = components;
    info.bitsPerIndex = bits;
    info.packedDepth = depth;
    info.planeCount = planes;
    return info;
}

TEST_F(Pcl5RasterRecordTest, ReadContextRowSizesFollowThePixelFormat) {
    // Worked for a width of 13. A plane of one bit per pixel takes 13 bits, 2 bytes. Three planes
    // packed in 4 bits take 52 bits, 7 bytes merged; three direct planes take 39 bits, 5 bytes.
    // Three components of 8 bits sent by pixel take 39 bytes. mergedRow is true just for the two
    // formats with several planes, which need a second buffer.
    const struct {
        const char* what;
        RasterGraphicsInfo info;
        int32_t merged, plane;
        bool mergedRow;
    } cases[] = {
        {"monochrome", startedRecord(13, 4, 1, 1, 1, 1), 2, 2, false},
        {"indexed by plane, 3 planes packed in 4 bits", startedRecord(13, 0, 1, 3, 4, 3), 7, 2, true},
        {"indexed by pixel, 8 bits", startedRecord(13, 1, 1, 8, 8, 1), 13, 13, false},
        {"direct by plane", startedRecord(13, 2, 3, 1, 1, 3), 5, 2, true},
        {"direct by pixel", startedRecord(13, 3, 3, 8, 8, 1), 39, 39, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reader mode 1 with 5 bytes stands for a start caused by a transfer whose data is still
        // to be read: the reader waits in eRowPending with those 5 bytes left.
        std::unique_ptr<Pcl5RasterReader> reader = raster_create_read_context(c.info, 1, 5);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->mode, Pcl5RasterReader::eRowPending);
        EXPECT_EQ(reader->savedMode, -1);
        EXPECT_EQ(reader->adaptiveCommand, -1);
        EXPECT_EQ(reader->bytesLeft, 5);
        EXPECT_EQ(reader->mergedRowBytes, c.merged);
        EXPECT_EQ(reader->planeRowBytes, c.plane);
        EXPECT_EQ(reader->planes, c.info.planeCount);
        EXPECT_EQ(reader->mergedRow.size(), c.mergedRow ? size_t(c.merged) : 0u);
        // No earlier image left seed rows in this record, so the plane rows must begin as zeros.
        for (int32_t k = 0; k < reader->planes; ++k)
            EXPECT_EQ(reader->planeRows[k], std::vector<uint8_t>(size_t(c.plane), 0)) << k;
        // output points into one of the reader's own vectors: the merged row when there is one,
        // otherwise the first plane row. A change that makes that vector reallocate has to set
        // output again.
        EXPECT_EQ(reader->output, c.mergedRow ? reader->mergedRow.data() : reader->planeRows[0].data());
        EXPECT_EQ(reader->outputBytes, c.merged);
    }
}

TEST_F(Pcl5RasterRecordTest, ReadContextChecksTheRecord) {
    const RasterGraphicsInfo good = startedRecord(8, 4, 1, 1, 1, 1);
    // Each case differs from a good record or a good call in one respect, so its message can be
    // put down to one check. The mode case leaves the record alone and passes the bad value as an
    // argument.
    const struct {
        const char* what;
        std::function<void(RasterGraphicsInfo&)> spoil;
        int32_t mode;
        std::string message;
    } cases[] = {
        {"reader mode 3", [](RasterGraphicsInfo&) {}, 3, "124 Invalid reader_mode when creating read context."},
        {"width not computed", [](RasterGraphicsInfo& i) { i.effWidth = RasterGraphicsInfo::kNotComputed; }, 0,
         "124 Should have a valid source width by now"},
        {"height not computed", [](RasterGraphicsInfo& i) { i.effHeight = RasterGraphicsInfo::kNotComputed; }, 0,
         "124 Should have a valid source height by now"},
        {"no bits per index", [](RasterGraphicsInfo& i) { i.bitsPerIndex = 0; }, 0, "124 corrupt bits per index"},
        {"indexed by plane without a depth",
         [](RasterGraphicsInfo& i) {
             // The encoding has to change as well, because the good record is not indexed by
             // plane. Its bits per index stay at 1, so the check for the index bits passes and the
             // one for the depth is reached.
             i.pixelEncoding = 0;
             i.packedDepth = 0;
         },
         0, "124 corrupt ps bits per index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the damage of one from reaching the next.
        RasterGraphicsInfo info = good;
        c.spoil(info);
        EXPECT_EQ(messageOf([&] { raster_create_read_context(info, c.mode, 0); }), c.message);
    }
}

TEST_F(Pcl5RasterRecordTest, SeedRowsCarryFromOneImageToTheNext) {
    // A width of 16 makes each plane row 2 bytes, and there are two planes.
    RasterGraphicsInfo info = startedRecord(16, 0, 1, 2, 2, 2);
    std::unique_ptr<Pcl5RasterReader> reader = raster_create_read_context(info, 0, 0);
    // The extent of 3 reaches past the plane row and is cut to 2. The extent of 1 that follows
    // does not lower widestExtent, which keeps the largest.
    raster_keep_plane_row(*reader, 0, {0xAB, 0xCD, 0xEF}, 3);
    raster_keep_plane_row(*reader, 1, {0x12}, 1);
    EXPECT_EQ(reader->widestExtent, 2);
    // A row cut to the plane row, a short one zero-filled.
    EXPECT_EQ(reader->planeRows[0], (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(reader->planeRows[1], (std::vector<uint8_t>{0x12, 0x00}));
    // Creation takes a const record and cannot link the reader into it, so the test sets the link
    // itself to see it cleared by the release.
    info.reader = reader.get();
    // The release stores the plane rows as seed rows, then clears both the owning pointer and the
    // record's link. The third seed row stays empty because this image had two planes.
    raster_free_read_context(info, reader);
    EXPECT_FALSE(reader);
    EXPECT_EQ(info.reader, nullptr);
    EXPECT_EQ(info.seedRows[0].size, 2);
    EXPECT_EQ(info.seedRows[1].bytes, (std::vector<uint8_t>{0x12, 0x00}));
    EXPECT_EQ(info.seedRows[2].size, 0);
    // The next image takes them when it starts without pending data, or under delta row.
    const struct {
        // Delta row data describes changes against the row before, so method 3 takes the stored
        // rows even with 4 bytes waiting. Under method 2 with waiting data the rows start as
        // zeros. With nothing waiting they are taken whatever the method of the case, here 0.
        int32_t pending, method;
        bool seeded;
    } cases[] = {{0, 0, true}, {4, 3, true}, {4, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pending) + " " + std::to_string(c.method));
        info.compression = c.method;
        // The stored rows are not used up by being taken: the same record serves each case in
        // turn.
        std::unique_ptr<Pcl5RasterReader> next = raster_create_read_context(info, c.pending ? 1 : 0, c.pending);
        EXPECT_EQ(next->planeRows[0], c.seeded ? (std::vector<uint8_t>{0xAB, 0xCD}) : std::vector<uint8_t>(2, 0));
    }
    // A stored row wider than the new image's plane row is not taken.
    RasterGraphicsInfo narrow = startedRecord(8, 0, 1, 2, 2, 2);
    // The stored row has 2 bytes and a width of 8 gives a plane row of 1. The row is refused whole
    // and not cut, so the expected byte is 00 and not AB.
    narrow.seedRows[0] = info.seedRows[0];
    EXPECT_EQ(raster_create_read_context(narrow, 0, 0)->planeRows[0], std::vector<uint8_t>(1, 0));
}

TEST_F(Pcl5RasterRecordTest, BlankRowsKeepToTheirModeAndCount) {
    RasterGraphicsInfo info = startedRecord(16, 2, 3, 1, 1, 3);
    std::unique_ptr<Pcl5RasterReader> reader = raster_create_read_context(info, 0, 0);
    // A plane row and the merged row are filled first, so the zeros checked later must come from
    // the blanking itself.
    raster_keep_plane_row(*reader, 2, {0xFF, 0xFF}, 2);
    // Assigning the same number of bytes keeps the vector's storage, so the reader's output
    // pointer still points at this row.
    reader->mergedRow.assign(reader->mergedRow.size(), 0x77);
    // The reader was created in mode 0 and is executing neither a Y offset nor an end pad, so both
    // requests are refused. The mode passed in must be the mode the reader is in.
    EXPECT_EQ(messageOf([&] { raster_blank_row(*reader, Pcl5RasterReader::eYOffset); }),
              "124 not executing a y offset");
    EXPECT_EQ(messageOf([&] { raster_blank_row(*reader, Pcl5RasterReader::eEndPad); }), "124 not executing y pad");
    reader->mode = Pcl5RasterReader::eYOffset;
    // Two rows are to be blanked: the first call leaves the mode in place, and the second uses up
    // the count and returns the reader to eParse.
    reader->repeatCount = 2;
    raster_blank_row(*reader, Pcl5RasterReader::eYOffset);
    EXPECT_EQ(reader->planeRows[2], std::vector<uint8_t>(2, 0));
    EXPECT_EQ(reader->mergedRow, std::vector<uint8_t>(reader->mergedRow.size(), 0));
    EXPECT_EQ(reader->mode, Pcl5RasterReader::eYOffset);
    raster_blank_row(*reader, Pcl5RasterReader::eYOffset);
    EXPECT_EQ(reader->mode, Pcl5RasterReader::eParse);
    // The mode matches this time, but the count was used up by the two calls above, so asking for
    // one more row is an error.
    reader->mode = Pcl5RasterReader::eEndPad;
    EXPECT_EQ(messageOf([&] { raster_blank_row(*reader, Pcl5RasterReader::eEndPad); }),
              "124 repeat remaining is less than zero");
}

TEST_F(Pcl5RasterRecordTest, PlanesMergeIntoPackedPixels) {
    // Direct by plane: 3-bit pixels, plane 0 the most significant bit.
    RasterGraphicsInfo direct = startedRecord(16, 2, 3, 1, 1, 3);
    std::unique_ptr<Pcl5RasterReader> reader = raster_create_read_context(direct, 0, 0);
    // First byte of each plane row; the second byte is 01 in plane 2 and 00 in the others. Pixel 0
    // has its bit in planes 0 and 2, which gives 101, the top three bits of A0.
    const uint8_t firsts[] = {0x80, 0x00, 0x81};
    for (int32_t p = 0; p < 3; ++p) {
        raster_keep_plane_row(*reader, p, {firsts[p], uint8_t(p == 2 ? 0x01 : 0x00)}, 2);
        // Merging reads the plane row that was just kept, so each plane is kept first and the
        // planes go in order. The last argument is true for the plane that closes the direct row.
        raster_merge_plane(*reader, 2, 3, 1, 1, p, p == 2);
    }
    // Pixel 0 is 101; pixel 7 001 (bits 21 to 23); pixel 15 001 (bits 45 to 47).
    EXPECT_EQ(reader->mergedRow, (std::vector<uint8_t>{0xA0, 0x00, 0x01, 0x00, 0x00, 0x01}));
    // Indexed by plane, three planes packed in 4 bits: plane i is bit i of the index.
    RasterGraphicsInfo indexed = startedRecord(4, 0, 1, 3, 4, 3);
    reader = raster_create_read_context(indexed, 0, 0);
    // Pixel 0 is set in planes 0 and 1, index 1 + 2 = 3; pixel 1 in plane 1 alone, index 2; pixel
    // 2 in plane 2 alone, index 4; pixel 3 in none. Packed in 4 bits each that is 32 40.
    const uint8_t planes[] = {0x80, 0xC0, 0x20};
    for (int32_t p = 0; p < 3; ++p) {
        raster_keep_plane_row(*reader, p, {planes[p]}, 1);
        raster_merge_plane(*reader, 0, 1, 3, 4, p, false);
    }
    EXPECT_EQ(reader->mergedRow, (std::vector<uint8_t>{0x32, 0x40}));
    // Plane 0 starts the row again.
    raster_keep_plane_row(*reader, 0, {0x00}, 1);
    // Later planes add their bits to what is there, so without a fresh start at plane 0 the
    // indices of the row before would shine through. An empty plane 0 must therefore leave zeros.
    raster_merge_plane(*reader, 0, 1, 3, 4, 0, false);
    EXPECT_EQ(reader->mergedRow, (std::vector<uint8_t>{0x00, 0x00}));
    // The faults lie in the arguments, not in the reader, which is still the one for three planes
    // packed in 4 bits. A case can thus contradict that format without a new reader.
    const struct {
        const char* what;
        int32_t encoding, components, bits, depth, plane;
        bool row;
        std::string message;
    } errors[] = {
        {"direct with two components", 2, 2, 1, 1, 0, false, "124 num_component has become corrupt"},
        {"a fourth direct plane", 2, 3, 1, 1, 3, true, "124 Should never reach here."},
        {"no bits per index", 0, 1, 0, 4, 0, false, "124 bits_per_index has become corrupt"},
        {"indexed with three components", 0, 3, 3, 4, 0, false, "124 num_component has become corrupt"},
        {"an eighth index plane by plane", 0, 1, 8, 8, 7, false, "124 Should never reach here."},
        {"a depth of 3", 0, 1, 3, 3, 0, false, "124 Something wrong with bits per index and number of planes."},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.what);
        EXPECT_EQ(messageOf([&] {
                      raster_merge_plane(*reader, e.encoding, e.components, e.bits, e.depth, e.plane, e.row);
                  }),
                  e.message);
    }
}

TEST_F(Pcl5RasterRecordTest, PlaneTransfersFillTheMergedRow) {
    // Two planes indexed by plane, 2-bit indices: 80 and 80 give pixel 0 index 3, then 40 alone index 1 at pixel 1.
    const std::string configure = E + "*v6W" + std::string("\x00\x00\x02\x08\x08\x08", 6) + E + "*r8S" + E + "*r1A";
    // V transfers bring the earlier plane and W closes the row, and each piece ends on a closed
    // row, so a snapshot never shows a half merged one. The indices take 2 bits: index 3 at pixel
    // 0 is C0, index 1 at pixel 1 is 10. The second row keeps nothing of the first.
    const std::vector<Snapshot> seen =
        run({configure + E + "*b1V\x80" + E + "*b1W\x80", E + "*b1V\x40" + E + "*b1W\x00", E + "*rB", "x"});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].merged, (std::vector<uint8_t>{0xC0, 0x00}));
    EXPECT_EQ(seen[1].merged, (std::vector<uint8_t>{0x10, 0x00}));
    // The end releases the read context, so there is no merged row left to copy.
    EXPECT_TRUE(seen[2].merged.empty());
}

TEST_F(Pcl5RasterRecordTest, MergedRowIsTheRowOfEveryPlanarPalette) {
    const std::string twoBits = E + "*v6W" + std::string("\x00\x00\x02\x08\x08\x08", 6);
    // The rows mix zero bytes into their data, which is why those strings are built with an
    // explicit length or count.
    struct Case {
        const char* name;
        std::string rows;
        std::vector<uint8_t> merged;
    } cases[] = {
        // A simple palette's three planes merge into 4-bit indices: 80, 80 and 00 give pixel 0 index 3.
        {"simple RGB",
         E + "*r3U" + E + "*r8S" + E + "*r1A" + E + "*b1V\x80" + E + "*b1V\x80" + E + "*b1W" + std::string(1, '\0'),
         {0x30, 0x00, 0x00, 0x00}},
        // An adaptive block on plane 1: its first row keeps plane 0's 80 (indices 1, 2), the repeat row
        // that follows is plane 1 alone (index 2 at pixel 1).
        {"adaptive block on a later plane",
         twoBits + E + "*r8S" + E + "*r1A" + E + "*b0M" + E + "*b1V\x80" + E + "*b5M" + E + "*b7V" +
             std::string("\x00\x00\x01\x40\x05\x00\x01", 7),
         {0x20, 0x00}},
        // An empty delta row transfer repeats the whole row before it.
        {"empty delta row",
         twoBits + E + "*r8S" + E + "*r1A" + E + "*b3M" + E + "*b2V" + std::string("\x00\x80", 2) + E + "*b2W" +
             std::string("\x00\xC0", 2) + E + "*b0W",
         {0xE0, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Snapshot> seen = run({c.rows, E + "*rB", "x"});
        ASSERT_EQ(seen.size(), 2u);
        // In the delta case each plane sends a command byte 00, one byte replaced at offset 0,
        // then its value. 80 in plane 0 and C0 in plane 1 give index 3 at pixel 0 and index 2 at
        // pixel 1, bits 1110, E0. The empty transfer must leave that E0, where repeating plane 0
        // alone would give 50.
        EXPECT_EQ(seen[0].merged, c.merged);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
