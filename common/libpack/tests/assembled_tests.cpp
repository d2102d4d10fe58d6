// Images assembled from other images, read through their DOM images: PCL
// raster (stored, PackBits and delta rows), composites of bands, recombined
// planes and colour images joined with an opacity image.
#include <tiffio.h>

#include <cstring>
#include <random>

#include "compositepack.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "packtest.h"
#include "pclpack.h"
#include "recombinepack.h"

namespace KPL {
namespace {

using namespace packtest;

// One delta row from the published format: 16-bit little-endian byte count,
// then commands of (count - 1) << 5 | offset, an offset of 31 or more going on
// in bytes of 255 and a last byte below 255, then the replacement bytes.
Bytes deltaRow(const Bytes& seed, const Bytes& row) {
    Bytes commands;
    // current is the position just after the last replaced byte. Offsets count from there, not
    // from the start of the row.
    size_t current = 0, x = 0;
    while (x < row.size()) {
        // Bytes equal to the seed produce no output; the offset of the next command steps over
        // them, and equal bytes at the end of the row are left out altogether.
        if (row[x] == seed[x]) {
            ++x;
            continue;
        }
        // A command replaces at most 8 bytes, because count - 1 has three bits. A longer change
        // goes on in a further command with offset 0.
        size_t end = x;
        while (end < row.size() && end - x < 8 && row[end] != seed[end]) ++end;
        size_t offset = x - current;
        const size_t count = end - x;
        // Two bytes at offset 1 give (1 << 5) | 1 = 0x21. The value 31 in the low five bits says
        // that offset bytes follow.
        commands.push_back(uint8_t(((count - 1) << 5) | std::min<size_t>(offset, 31)));
        // An offset of exactly 31 still needs a following byte, 0. For 289, 258 remains after the
        // 31 and is written as 255 and 3.
        if (offset >= 31) {
            offset -= 31;
            for (; offset >= 255; offset -= 255) commands.push_back(255);
            commands.push_back(uint8_t(offset));
        }
        commands.insert(commands.end(), row.begin() + long(x), row.begin() + long(end));
        current = end;
        x = end;
    }
    // The count covers the commands without its own two bytes, so a row equal to its seed becomes
    // just 0, 0.
    Bytes out = {uint8_t(commands.size()), uint8_t(commands.size() >> 8)};
    out.insert(out.end(), commands.begin(), commands.end());
    return out;
}

// Rows from a zero seed, each against the one before.
Bytes deltaRows(const std::vector<Bytes>& rows, Bytes seed) {
    Bytes out;
    for (const Bytes& row : rows) {
        const Bytes d = deltaRow(seed, row);
        out.insert(out.end(), d.begin(), d.end());
        // seed is a private copy, moved on to the row just encoded, as the decoder does with the
        // row it has just produced.
        seed = row;
    }
    return out;
}

Bytes joined(const std::vector<Bytes>& rows) {
    Bytes out;
    for (const Bytes& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    // The left side arrives by value and is extended, so the operands of a chained sum stay
    // unchanged.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Helpers that build small images in memory, or one level lower directly through the decoders, and
// read their rows back. The tests below combine them into composites and recombined images.
class AssembledTest : public PackTest {
protected:
    shared_ptr<IDOMPCLImage> pcl(const Bytes& data, uint32_t width, uint32_t height, int32_t compression,
                                 uint8_t bpc = 8, uint8_t padding = 1, shared_ptr<IDOMColorSpace> space = nullptr) const {
        // The tests use compression 0 for stored rows, 1 for PackBits and 3 for delta rows.
        // Without a space the image is gray.
        return IDOMPCLImage::create(f(), memoryInput(f(), data), space ? space : gray(), bpc, width, height, padding,
                                    compression);
    }
    // A frame made from the record as given (the DOM refuses some records at creation).
    shared_ptr<IImageFrame> pclFrame(const IDOMPCLImage::Data& record, const shared_ptr<IInputStream>& stream) const {
        shared_ptr<IImageDecoder> decoder;
        // Goes straight to the decoder, past IDOMPCLImage::create, so that a bad record reaches
        // the frame's own checks. getFrame is then the call expected to raise.
        CPclImageDecoder::create(decoder, f(), stream, record, nullptr);
        shared_ptr<IImageFrame> frame;
        decoder->getFrame(frame, 0);
        return frame;
    }
    // A raw image of the rows, at the resolutions given.
    shared_ptr<IDOMImage> raw(const shared_ptr<IDOMColorSpace>& space, uint32_t width, uint32_t height, uint8_t bpc,
                              int32_t extra, const Bytes& rows, double xres = 96, double yres = 96) const {
        // Starts as 48 zero bytes; the last four are left alone because the reserved field must be
        // zero. The values are copied in the host's byte order, which matches the format on a
        // little-endian host.
        Bytes header(48, 0);
        auto u32 = [&](size_t at, uint32_t v) { std::memcpy(header.data() + at, &v, 4); };
        std::memcpy(header.data(), &xres, 8);
        std::memcpy(header.data() + 8, &yres, 8);
        // Both count fields hold the space's components without the extra channel. An image with
        // one still needs its samples in rows: 2 x 2 pixels of 8-bit gray with opacity take 8
        // bytes.
        u32(16, space->getNumComponents());
        u32(20, 0x0A7C0A7C);
        u32(24, width);
        u32(28, height);
        u32(32, space->getNumComponents());
        u32(36, bpc);
        u32(40, uint32_t(extra));
        return IDOMRawImage::createFromStream(f(), space, memoryInput(f(), header + rows), eDITRaw);
    }
    shared_ptr<IImageFrame> composite(const std::vector<shared_ptr<IDOMImage>>& images) const {
        CKPLVector<shared_ptr<IDOMImage>> list;
        for (const auto& i : images) list.push_back(i);
        return IDOMCompositeImage::create(f(), list)->getImageFrame(f());
    }
    shared_ptr<IImageFrame> recombine(const shared_ptr<IDOMColorSpace>& space,
                                      const std::vector<shared_ptr<IDOMImage>>& planes,
                                      const shared_ptr<IDOMImage>& extra = nullptr, bool mask = false) const {
        IDOMRecombineImage::Data record;
        record.colorSpace = space;
        for (const auto& p : planes) record.channelImages.push_back(p);
        record.extraImage = extra;
        record.extraIsMask = mask;
        shared_ptr<IImageDecoder> decoder;
        // Uses the decoder directly, so a mismatch between the planes shows up as an error from
        // getFrame.
        CRecombineImageDecoder::create(decoder, f(), record, nullptr);
        shared_ptr<IImageFrame> frame;
        decoder->getFrame(frame, 0);
        return frame;
    }
    static Bytes row(IImageFrame& frame) {
        // Reads the frame's next row, so repeated calls walk down the image.
        Bytes r(frame.getRawBytesPerRow());
        frame.readScanLine(r.data(), r.size());
        return r;
    }
    // PackBits strips as libtiff's encoder writes them, one strip of all rows.
    Bytes libtiffPackBits(const Bytes& rows, uint32_t width, uint32_t height) const {
        const std::string path = m_dir + "/packbits.tif";
        TIFF* t = TIFFOpen(path.c_str(), "w");
        // EXPECT followed by a return, because GoogleTest's ASSERT macros need a function
        // returning void.
        EXPECT_TRUE(t);
        if (!t) return {};
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
        // As many rows per strip as the image has, so the whole image lies in strip 0 and one raw
        // read returns all of it.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
        for (uint32_t y = 0; y < height; ++y)
            TIFFWriteScanline(t, const_cast<uint8_t*>(rows.data() + size_t(y) * width), y, 0);
        TIFFClose(t);
        // The file is opened again to fetch the strip with TIFFReadRawStrip, which returns the
        // stored bytes without decoding them.
        t = TIFFOpen(path.c_str(), "r");
        EXPECT_TRUE(t);
        if (!t) return {};
        Bytes strip(size_t(TIFFRawStripSize(t, 0)));
        EXPECT_EQ(TIFFReadRawStrip(t, 0, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
        TIFFClose(t);
        return strip;
    }
};

// --- PCL images ------------------------------------------------------------------------------

TEST_F(AssembledTest, PclScanLinesArePaddedToTheAlignment) {
    // Rows are first rounded up to whole bytes and then to the alignment. Ten 1-bit pixels take 2
    // bytes, or 4 with alignment 4; one CMYK pixel takes 4 bytes, or 6 with alignment 3; nine
    // 2-bit pixels take 3 bytes, or 4 with alignment 2.
    const struct {
        uint8_t components, bpc, alignment;
        uint32_t width, size;
    } cases[] = {
        {1, 1, 4, 10, 4}, {1, 1, 1, 10, 2}, {1, 2, 1, 10, 3}, {1, 4, 1, 10, 5}, {1, 4, 4, 10, 8},
        {3, 8, 1, 10, 30}, {3, 8, 4, 10, 32}, {4, 8, 1, 10, 40}, {4, 8, 3, 1, 6}, {1, 2, 2, 9, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.components) << " x " << int(c.bpc) << " bits, " << c.width
                                          << " wide, alignment " << int(c.alignment));
        shared_ptr<IDOMColorSpace> space = c.components == 1 ? gray() : c.components == 3 ? rgb() : cmyk();
        shared_ptr<IImageFrame> frame =
            pcl(Bytes(c.size, 0x5a), c.width, 1, 0, c.bpc, c.alignment, space)->getImageFrame(f());
        EXPECT_EQ(frame->getRawBytesPerRow(), c.size);
        EXPECT_EQ(frame->getWidth(), c.width);
        EXPECT_EQ(frame->getBPC(), c.bpc);
        EXPECT_EQ(frame->getExtraChannelType(), 0);
        EXPECT_EQ(frame->getXResolution(), 96.0);
        EXPECT_EQ(frame->getYResolution(), 96.0);
        // The padding comes back with the pixels: the returned row is the stream's bytes at full
        // padded length.
        EXPECT_EQ(row(*frame), Bytes(c.size, 0x5a));
    }
}

TEST_F(AssembledTest, PclStoredRowsAndTheirEnd) {
    // Three rows of 5 bytes, so the fourth read must fail although the buffer is good.
    const Bytes data = pattern(15);
    shared_ptr<IImageFrame> frame = pcl(data, 5, 3, 0)->getImageFrame(f());
    EXPECT_TRUE(frame->isRandomAccess());
    EXPECT_EQ(readAllRows(*frame), data);
    Bytes r(5);
    expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);
    // A short last row fails; so does a buffer too small or none at all.
    frame = pcl(Bytes(data.begin(), data.end() - 1), 5, 3, 0)->getImageFrame(f());
    // The stream holds 14 bytes. Skipping two rows uses 10 and leaves 4 for a row of 5.
    frame->skipScanLines(2);
    expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);
    // On a frame whose last row has just failed, a bad buffer still gets its own error: 99 when it
    // is too small and 16 when it is null.
    expectError([&] { frame->readScanLine(r.data(), 4); }, 99,
                "Buffer passed to readScanLine is not large enough for the image data");
    expectError([&] { frame->readScanLine(nullptr, 5); }, 16);
}

TEST_F(AssembledTest, PclPackBitsFromLibtiffDecodesToTheSourceRows) {
    // Runs, literals and single bytes, rows long enough for runs of 128.
    const uint32_t width = 300, height = 5;
    // The pattern supplies the literal stretches. The loop lays flat blocks over it, 10 pixels
    // wide in row 0 and 130 wide in row 4, which is more than one PackBits run can hold.
    Bytes rows = pattern(size_t(width) * height, 7);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if ((x / (10 + 30 * y)) % 2 == 0) rows[size_t(y) * width + x] = uint8_t(y * 40);
    const Bytes strip = libtiffPackBits(rows, width, height);
    ASSERT_FALSE(strip.empty());
    // Makes sure that the encoder really compressed the data, so that runs are decoded and not
    // just literals.
    EXPECT_LT(strip.size(), rows.size());
    shared_ptr<IImageFrame> frame = pcl(strip, width, height, 1)->getImageFrame(f());
    EXPECT_FALSE(frame->isRandomAccess());
    EXPECT_EQ(readAllRows(*frame), rows);
}

TEST_F(AssembledTest, PclPackBitsRunsCrossRows) {
    // A control byte n up to 127 copies the next n + 1 bytes, and one above 128 repeats the next
    // byte 257 - n times. So 247 is a run of 10 and 251 a run of 6, which fills all three rows of
    // two pixels.
    const struct {
        const char* name;
        uint32_t width, height;
        Bytes data, rows;
    } cases[] = {
        // A run of 10 at the last 4 bytes: the other 6 open the next row.
        {"run", 8, 2, {3, 1, 2, 3, 4, 247, 0x55, 1, 9, 8},
         {1, 2, 3, 4, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 9, 8}},
        // Six literal bytes over rows of four.
        {"literal", 4, 2, {5, 1, 2, 3, 4, 5, 6, 1, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        // A run longer than two rows.
        {"long run", 2, 3, {251, 7}, {7, 7, 7, 7, 7, 7}},
        // 128 does nothing.
        {"no-op", 3, 1, {128, 128, 2, 4, 5, 6}, {4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAllRows(*pcl(c.data, c.width, c.height, 1)->getImageFrame(f())), c.rows);
    }
    // Data that ends inside a literal or before a run's byte fails the row.
    for (const Bytes& data : {Bytes{5, 1, 2}, Bytes{250}, Bytes{3}}) {
        // With rows of 4 bytes, the first input promises 6 literal bytes and has 2, the second
        // announces a run of 7 without its byte, and the third promises 4 literals and has none.
        shared_ptr<IImageFrame> frame = pcl(data, 4, 1, 1)->getImageFrame(f());
        Bytes r(4);
        expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);
    }
}

TEST_F(AssembledTest, PclDeltaRows) {
    const Bytes zero4(4, 0);
    // In the second case 3, 0 is the byte count and 0x21 replaces two bytes at offset 1. In the
    // fourth, 0x62 brings four bytes for position 2 of a 4-byte row: two are written and the
    // others are consumed, so the next row's count is still found.
    const struct {
        const char* name;
        uint32_t width, height;
        Bytes data, rows;
    } cases[] = {
        {"count 0 on the first row is zero bytes", 4, 1, {0, 0}, zero4},
        {"count 0 repeats the seed", 4, 2, {3, 0, 0x21, 7, 8, 0, 0}, {0, 7, 8, 0, 0, 7, 8, 0}},
        {"offsets run on from the last replacement", 6, 1, {4, 0, 0x00, 1, 0x01, 2}, {1, 0, 2, 0, 0, 0}},
        {"past the end writes what fits", 4, 2, {5, 0, 0x62, 0xa, 0xb, 0xc, 0xd, 0, 0}, {0, 0, 0xa, 0xb, 0, 0, 0xa, 0xb}},
        {"at the end writes nothing", 4, 1, {4, 0, 0x01, 9, 0x02, 5}, {0, 9, 0, 0}},
    };
    // The last case starts its second command at position 4, exactly the row's width, which is
    // accepted and changes nothing. The next test shows that a start at 5 is an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IImageFrame> frame = pcl(c.data, c.width, c.height, 3)->getImageFrame(f());
        EXPECT_EQ(readAllRows(*frame), c.rows);
    }
    // Offset 31, then 255 and 3: 289.
    Bytes want(300, 0);
    // The one changed byte sits at 31 + 255 + 3 = 289; every other byte keeps the zero seed.
    want[289] = 0xab;
    EXPECT_EQ(readAllRows(*pcl({4, 0, 0x1f, 255, 3, 0xab}, 300, 1, 3)->getImageFrame(f())), want);
}

TEST_F(AssembledTest, PclDeltaRowFailuresLeaveTheNextRowReadable) {
    // 0x05 starts at byte 5 of a 4-byte row, 0x1f with 255 needs one more offset byte, and 0x40
    // asks for three bytes where two are left. The byte count in front still tells where the next
    // row begins.
    const struct {
        const char* name;
        Bytes bad;
    } cases[] = {
        {"a start beyond the row", {2, 0, 0x05, 1}},
        {"an offset that runs out", {2, 0, 0x1f, 255}},
        {"fewer bytes than the count", {3, 0, 0x40, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IImageFrame> frame = pcl(c.bad + Bytes{2, 0, 0x00, 0x11, 0, 0}, 4, 2, 3)->getImageFrame(f());
        Bytes r(4);
        expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);
        // The bad row leaves the seed at zero, so this row has 0x11 alone. It also does not count
        // towards the height: two more rows can be read from an image of height 2.
        EXPECT_EQ(row(*frame), (Bytes{0x11, 0, 0, 0}));
        EXPECT_EQ(row(*frame), (Bytes{0x11, 0, 0, 0}));
        expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);
    }
    // A byte count with nothing after it fails too.
    shared_ptr<IImageFrame> frame = pcl({9, 0, 1}, 4, 1, 3)->getImageFrame(f());
    // The count promises 9 bytes and the stream holds one.
    Bytes r(4);
    expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);
}

TEST_F(AssembledTest, PclDeltaRowsRoundTripThroughAnEncoder) {
    // A fixed seed gives the same rows on every run.
    std::mt19937 random(52);
    for (uint32_t width : {1u, 7u, 40u, 333u}) {
        SCOPED_TRACE(width);
        std::vector<Bytes> rows;
        // Carried from row to row, so each row differs from the one before in a limited number of
        // places, as delta rows expect. It starts at zero, like the decoder's seed.
        Bytes current(width, 0);
        for (int y = 0; y < 12; ++y) {
            // Some rows change a few bytes, some many, one none.
            const uint32_t changes = y == 5 ? 0 : random() % (width + 1);
            for (uint32_t i = 0; i < changes; ++i) current[random() % width] = uint8_t(random());
            rows.push_back(current);
        }
        const Bytes data = deltaRows(rows, Bytes(width, 0));
        EXPECT_EQ(readAllRows(*pcl(data, width, uint32_t(rows.size()), 3)->getImageFrame(f())), joined(rows));
    }
}

TEST_F(AssembledTest, PclSkipsOfEveryCompression) {
    const uint32_t width = 6;
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < 4; ++y) rows.push_back(pattern(width, y + 1));
    rows[2] = Bytes(width, 0x33);
    Bytes packbits;
    // Each row becomes one literal: the control byte 5 announces 6 bytes.
    for (const Bytes& r : rows) packbits = packbits + Bytes{uint8_t(width - 1)} + r;
    const struct {
        int32_t compression;
        Bytes data;
    } cases[] = {{0, joined(rows)}, {1, packbits}, {3, deltaRows(rows, Bytes(width, 0))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compression);
        shared_ptr<IImageFrame> frame = pcl(c.data, width, 4, c.compression)->getImageFrame(f());
        EXPECT_EQ(frame->isRandomAccess(), c.compression == 0);
        frame->skipScanLines(0);
        // For delta data the skipped rows still have to be applied, since row 2 is encoded against
        // row 1; a skip that just moved the stream would give wrong bytes here.
        frame->skipScanLines(2);
        EXPECT_EQ(row(*frame), rows[2]);
        // One row is left, so skipping two is refused. The refusal must not move the frame, as the
        // next line still gets row 3.
        expectError([&] { frame->skipScanLines(2); }, 2602);
        EXPECT_EQ(row(*frame), rows[3]);
        expectError([&] { frame->skipScanLines(1); }, 2602);
    }
    // Skipped stored rows must be in the stream.
    shared_ptr<IImageFrame> frame = pcl(Bytes(10, 0), width, 4, 0)->getImageFrame(f());
    // Two rows need 12 bytes and the stream has 10, so the skip itself fails and not a later read.
    expectError([&] { frame->skipScanLines(2); }, 2602);
}

TEST_F(AssembledTest, PclRecordsThatMakeNoFrame) {
    IDOMPCLImage::Data good;
    good.colorSpace = cmyk();
    good.width = 4;
    good.height = 2;
    good.rowPadding = 1;
    good.bitsPerComponent = 8;
    // Shows that the unchanged record does make a frame: 4 CMYK pixels in 16 bytes. Each refusal
    // below is therefore due to the one thing its case changes.
    EXPECT_EQ(pclFrame(good, memoryInput(f(), Bytes(32, 1)))->getRawBytesPerRow(), 16u);
    const struct {
        const char* name;
        std::function<void(IDOMPCLImage::Data&)> change;
        bool stream;
    } cases[] = {
        {"alignment 0", [](IDOMPCLImage::Data& d) { d.rowPadding = 0; }, true},
        {"alignment 5", [](IDOMPCLImage::Data& d) { d.rowPadding = 5; }, true},
        {"depth 3", [](IDOMPCLImage::Data& d) { d.bitsPerComponent = 3; }, true},
        {"compression 2", [](IDOMPCLImage::Data& d) { d.compression = 2; }, true},
        {"no stream", [](IDOMPCLImage::Data&) {}, false},
        {"no space", [](IDOMPCLImage::Data& d) { d.colorSpace = nullptr; }, true},
        {"zero height", [](IDOMPCLImage::Data& d) { d.height = 0; }, true},
        // 16 GB rows: refused before anything is allocated.
        {"rows past 32 bits", [](IDOMPCLImage::Data& d) { d.width = 0xFFFFFFFFu; d.compression = 3; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for every case, so that changes do not add up.
        IDOMPCLImage::Data d = good;
        c.change(d);
        expectError([&] { pclFrame(d, c.stream ? memoryInput(f(), Bytes(32, 1)) : nullptr); }, 2602);
    }
    shared_ptr<IImageDecoder> decoder;
    CPclImageDecoder::create(decoder, f(), memoryInput(f(), Bytes(32, 1)), good, nullptr);
    EXPECT_EQ(decoder->getNumFrames(), 1u);
    shared_ptr<IImageFrame> frame;
    // The decoder has one frame, so index 1 is an argument error, 16, not a decoding error.
    expectError([&] { decoder->getFrame(frame, 1); }, 16);
}

// --- Composite images ------------------------------------------------------------------------

TEST_F(AssembledTest, CompositeRowsComeBandAfterBand) {
    // Bands of 3 and 5 rows of 4 bytes, from different patterns so that a row taken from the wrong
    // band is noticed.
    const Bytes top = pattern(12, 1), bottom = pattern(20, 2);
    shared_ptr<IImageFrame> frame = composite({pcl(top, 4, 3, 0), pcl(bottom, 4, 5, 0)});
    EXPECT_EQ(frame->getHeight(), 8u);
    EXPECT_EQ(frame->getWidth(), 4u);
    EXPECT_TRUE(frame->isRandomAccess());
    // Uses up the top band, so the next read has to cross into the second one.
    for (int i = 0; i < 3; ++i) row(*frame);
    EXPECT_EQ(row(*frame), Bytes(bottom.begin(), bottom.begin() + 4));  // the fourth row
    frame = composite({pcl(top, 4, 3, 0), pcl(bottom, 4, 5, 0)});
    EXPECT_EQ(readAllRows(*frame), top + bottom);
    Bytes r(4);
    expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);

    frame = composite({pcl(top, 4, 3, 0), pcl(bottom, 4, 5, 0)});
    // Covers the 3 rows of the top band and one of the bottom band, so the next row is the second
    // of the bottom band.
    frame->skipScanLines(4);
    EXPECT_EQ(row(*frame), Bytes(bottom.begin() + 4, bottom.begin() + 8));
    frame = composite({pcl(top, 4, 3, 0), pcl(bottom, 4, 5, 0)});
    // Nine rows of eight. The composite raises 99 here, where the PCL frame raises 2602 for a skip
    // past its end.
    expectError([&] { frame->skipScanLines(9); }, 99, "Attempt made to skip past the last scanline of an image");
}

TEST_F(AssembledTest, CompositeSourcesMustMatch) {
    // 64 bytes are more than any of the PCL images below needs, so a refusal comes from the
    // mismatch and not from a short stream.
    const Bytes data = pattern(64);
    const struct {
        const char* name;
        shared_ptr<IDOMImage> second;
    } cases[] = {
        {"another width", pcl(data, 5, 2, 0)},
        {"another depth", pcl(data, 4, 2, 0, 4)},
        {"an extra channel", raw(gray(), 4, 2, 8, eImageExtraChannelAlpha, Bytes(16, 0))},
        {"an unequal colour space", pcl(data, 4, 2, 0, 8, 1, rgb())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { composite({pcl(data, 4, 2, 0), c.second}); }, 2602);
    }
    shared_ptr<IImageDecoder> decoder;
    // A record without images still gives a decoder; frame 0 cannot be made from it, while index 1
    // is refused as an argument.
    CCompositeImageDecoder::create(decoder, f(), IDOMCompositeImage::Data(), nullptr);
    shared_ptr<IImageFrame> frame;
    expectError([&] { decoder->getFrame(frame, 0); }, 2602);
    expectError([&] { decoder->getFrame(frame, 1); }, 16);
}

TEST_F(AssembledTest, CompositeCarriesTheSeedRowAcrossDeltaBands) {
    const uint32_t width = 5;
    const std::vector<Bytes> first = {pattern(width, 1), pattern(width, 2), pattern(width, 3)};
    const Bytes firstData = deltaRows(first, Bytes(width, 0));
    // The second band's rows: a repeat of its seed, then a change against it.
    Bytes changed = first[2];
    changed[4] = 0xee;
    // 0, 0 repeats the seed and the second row is encoded against first[2]. Both come out right
    // only if the band starts from the last row of the band above; a zero seed would give a row of
    // zeros.
    const Bytes secondData = Bytes{0, 0} + deltaRow(first[2], changed);
    shared_ptr<IImageFrame> frame = composite({pcl(firstData, width, 3, 3), pcl(secondData, width, 2, 3)});
    EXPECT_FALSE(frame->isRandomAccess());
    EXPECT_EQ(readAllRows(*frame), joined(first) + first[2] + changed);

    // Through a skip over the whole first band.
    frame = composite({pcl(firstData, width, 3, 3), pcl(secondData, width, 2, 3)});
    // No row of the first band is handed out, yet its last row must still reach the second band as
    // the seed.
    frame->skipScanLines(3);
    EXPECT_EQ(row(*frame), first[2]);
    EXPECT_EQ(row(*frame), changed);

    // A stored band above a delta band seeds it too.
    frame = composite({pcl(joined(first), width, 3, 0), pcl(secondData, width, 2, 3)});
    EXPECT_EQ(readAllRows(*frame), joined(first) + first[2] + changed);
}

// --- Recombine images ------------------------------------------------------------------------

TEST_F(AssembledTest, RecombineInterleavesEightAndSixteenBitPlanes) {
    // Four values per plane make 2 x 2 pixels. The expected rows take one value from each plane in
    // turn: 1, 10, 100 and then the opacity 0.
    const Bytes r = {1, 2, 3, 4}, g = {10, 20, 30, 40}, b = {100, 110, 120, 130}, a = {0, 85, 170, 255};
    for (bool mask : {false, true}) {
        SCOPED_TRACE(mask);
        shared_ptr<IImageFrame> frame = recombine(
            rgb(), {raw(gray(), 2, 2, 8, 0, r), raw(gray(), 2, 2, 8, 0, g), raw(gray(), 2, 2, 8, 0, b)},
            raw(gray(), 2, 2, 8, 0, a), mask);
        // The extra-channel kind is 3 for a mask and 1 for opacity; the samples are the same
        // either way.
        EXPECT_EQ(frame->getExtraChannelType(), mask ? 3 : 1);
        EXPECT_EQ(frame->getRawBytesPerRow(), 8u);
        // Compares pointers: the frame hands back the very space object of the record, not an
        // equal one.
        EXPECT_EQ(frame->getColorSpace().get(), rgb().get());
        EXPECT_EQ(readAllRows(*frame),
                  (Bytes{1, 10, 100, 0, 2, 20, 110, 85, 3, 30, 120, 170, 4, 40, 130, 255}));
    }
    // 16-bit samples stay whole, high byte first.
    shared_ptr<IImageFrame> frame =
        recombine(rgb(), {raw(gray(), 2, 1, 16, 0, {0x11, 0x12, 0x13, 0x14}), raw(gray(), 2, 1, 16, 0, {0x21, 0x22, 0x23, 0x24}),
                          raw(gray(), 2, 1, 16, 0, {0x31, 0x32, 0x33, 0x34})});
    // Without an opacity image the frame has kind 0 and no sample is added to the pixels.
    EXPECT_EQ(frame->getExtraChannelType(), 0);
    EXPECT_EQ(readAllRows(*frame), (Bytes{0x11, 0x12, 0x21, 0x22, 0x31, 0x32, 0x13, 0x14, 0x23, 0x24, 0x33, 0x34}));
}

TEST_F(AssembledTest, RecombinePacksShallowPlanes) {
    // Four 1-bit CMYK planes of 10 pixels: 40 bits, 5 bytes, pixel by pixel.
    const Bytes c = {0xa5, 0x40}, m = {0x0f, 0xc0}, y = {0xff, 0x00}, k = {0x81, 0x80};
    shared_ptr<IImageFrame> frame = recombine(
        cmyk(), {raw(gray(), 10, 1, 1, 0, c), raw(gray(), 10, 1, 1, 0, m), raw(gray(), 10, 1, 1, 0, y),
                 raw(gray(), 10, 1, 1, 0, k)});
    ASSERT_EQ(frame->getRawBytesPerRow(), 5u);
    Bytes want(5, 0);
    const Bytes* planes[] = {&c, &m, &y, &k};
    // Works out the expected bits independently of the packed writer. Sample j of pixel x goes to
    // bit x * 4 + j, counted from the high bit; pixel 0 takes the top bits of the four planes, 1,
    // 0, 1, 1, so the row begins with 0xb.
    for (uint32_t x = 0; x < 10; ++x)
        for (uint32_t j = 0; j < 4; ++j) {
            const uint32_t bit = ((*planes[j])[x / 8] >> (7 - x % 8)) & 1;
            const uint32_t at = x * 4 + j;
            want[at / 8] |= uint8_t(bit << (7 - at % 8));
        }
    EXPECT_EQ(row(*frame), want);

    // 2-bit gray and alpha, 5 pixels: 20 bits in 3 bytes, the last nibble zero.
    frame = recombine(gray(), {raw(gray(), 5, 1, 2, 0, {0x1b, 0x40})}, raw(gray(), 5, 1, 2, 0, {0xe4, 0xc0}));
    // Five pixels of two 2-bit samples: 00 11 01 10, then 10 01 11 00, then 01 11 and four zero
    // bits.
    ASSERT_EQ(frame->getRawBytesPerRow(), 3u);
    // Gray 0,1,2,3,1 and alpha 3,2,1,0,3.
    EXPECT_EQ(row(*frame), (Bytes{0x36, 0x9c, 0x70}));
}

TEST_F(AssembledTest, RecombineRefusesMismatchedPlanes) {
    // Size, depth and content are fixed and just the vertical resolution can vary, so each case
    // differs from a valid set in one respect.
    auto plane = [&](double yres = 96) { return raw(gray(), 2, 2, 8, 0, Bytes(4, 9), 96, yres); };
    const struct {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        std::vector<shared_ptr<IDOMImage>> planes;
    } cases[] = {
        {"another Y resolution", rgb(), {plane(), plane(), plane(72)}},
        {"three images for CMYK", cmyk(), {plane(), plane(), plane()}},
        {"a two-channel plane", rgb(), {plane(), raw(gray(), 2, 2, 8, 1, Bytes(8, 9)), plane()}},
        {"another width", rgb(), {plane(), plane(), raw(gray(), 1, 2, 8, 0, Bytes(2, 9))}},
        {"another depth", rgb(), {plane(), raw(gray(), 2, 2, 16, 0, Bytes(8, 9)), plane()}},
    };
    // The two-channel plane is gray with opacity, 8 bytes for 4 pixels; it fails on its channel
    // count although its size and depth match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { recombine(c.space, c.planes); }, 2602);
    }
}

TEST_F(AssembledTest, RecombineSkipsReachEveryPlane) {
    // Stored PCL planes, random access; PackBits planes, not.
    const Bytes p0 = {1, 2, 3}, p1 = {4, 5, 6}, p2 = {7, 8, 9}, alpha = {10, 11, 12};
    for (int32_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        auto plane = [&](const Bytes& v) {
            if (compression == 0) return pcl(v, 1, 3, 0);
            Bytes packed;
            // Each byte becomes a literal of one: control byte 0 and then the value. The image is
            // one pixel wide, so each such pair is a row.
            for (uint8_t b : v) packed = packed + Bytes{0, b};
            return pcl(packed, 1, 3, 1);
        };
        shared_ptr<IImageFrame> frame = recombine(rgb(), {plane(p0), plane(p1), plane(p2)}, plane(alpha));
        EXPECT_EQ(frame->isRandomAccess(), compression == 0);
        frame->skipScanLines(2);
        // One value from the third row of all four planes; a plane that had not been skipped would
        // show its first value, such as 1 in place of 3.
        EXPECT_EQ(row(*frame), (Bytes{3, 6, 9, 12}));
        Bytes r(4);
        expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);
    }
}

// --- Recombine-alpha images ------------------------------------------------------------------

TEST_F(AssembledTest, RecombineAlphaAppendsTheOpacity) {
    shared_ptr<IImageFrame> frame =
        IDOMRecombineAlphaImage::create(f(), raw(rgb(), 2, 1, 8, 0, {1, 2, 3, 4, 5, 6}), raw(gray(), 2, 1, 8, 0, {7, 8}),
                                        false)
            ->getImageFrame(f());
    EXPECT_EQ(frame->getExtraChannelType(), 1);
    // Two pixels of three colour samples and one opacity sample.
    EXPECT_EQ(frame->getRawBytesPerRow(), 8u);
    EXPECT_EQ(readAllRows(*frame), (Bytes{1, 2, 3, 7, 4, 5, 6, 8}));

    // A 1-bit mask over 8-bit gray: scaled to 8 bits, kind 3.
    frame = IDOMRecombineAlphaImage::create(f(), raw(gray(), 3, 1, 8, 0, {10, 20, 30}), raw(gray(), 3, 1, 1, 0, {0xa0}),
                                            true)
                ->getImageFrame(f());
    // The deeper image sets the depth. The mask byte 0xa0 holds the bits 1, 0, 1, which become
    // 255, 0, 255 beside the gray values.
    EXPECT_EQ(frame->getBPC(), 8);
    EXPECT_EQ(frame->getExtraChannelType(), 3);
    EXPECT_EQ(readAllRows(*frame), (Bytes{10, 255, 20, 0, 30, 255}));

    // Indexed colours in their base space.
    frame = IDOMRecombineAlphaImage::create(f(), raw(indexed(rgb(), {0, 0, 0, 200, 100, 50}), 2, 1, 8, 0, {1, 0}),
                                            raw(gray(), 2, 1, 8, 0, {9, 99}), false)
                ->getImageFrame(f());
    // The palette has two RGB entries, and indexes 1 and 0 pick them in reverse order. The frame
    // reports the base space, not the Indexed one.
    EXPECT_EQ(frame->getColorSpace().get(), rgb().get());
    EXPECT_EQ(readAllRows(*frame), (Bytes{200, 100, 50, 9, 0, 0, 0, 99}));

    // 4-bit gray with 2-bit alpha: a 4-bit frame, 3 pixels in 3 bytes.
    frame = IDOMRecombineAlphaImage::create(f(), raw(gray(), 3, 1, 4, 0, {0x1f, 0x80}), raw(gray(), 3, 1, 2, 0, {0x6c}),
                                            false)
                ->getImageFrame(f());
    // The gray samples 1, 15 and 8 are already 4 bits deep and stay as they are; just the opacity
    // is scaled, by 15 / 3 = 5.
    EXPECT_EQ(frame->getBPC(), 4);
    ASSERT_EQ(frame->getRawBytesPerRow(), 3u);
    // Alpha 1, 2, 3 become 5, 10, 15.
    EXPECT_EQ(readAllRows(*frame), (Bytes{0x15, 0xfa, 0x8f}));
}

TEST_F(AssembledTest, RecombineAlphaSkipsBothImages) {
    // Stored PCL rows are random access; PackBits rows are not.
    for (int32_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        // Just the opacity image changes its compression; the colour image stays stored. A frame
        // that is no longer random access in the second pass shows that both sources are asked.
        const Bytes alpha = compression == 0 ? Bytes{7, 8, 9} : Bytes{0, 7, 0, 8, 0, 9};
        shared_ptr<IImageFrame> frame =
            IDOMRecombineAlphaImage::create(f(), pcl({1, 2, 3}, 1, 3, 0), pcl(alpha, 1, 3, compression), false)
                ->getImageFrame(f());
        EXPECT_EQ(frame->isRandomAccess(), compression == 0);
        frame->skipScanLines(2);
        // The third value of both images. Had one of them not been skipped, its first value, 1 or
        // 7, would appear here.
        EXPECT_EQ(row(*frame), (Bytes{3, 9}));
        Bytes r(2);
        expectError([&] { frame->readScanLine(r.data(), r.size()); }, 2602);
    }
}

TEST_F(AssembledTest, RecombineAlphaRefusesWhatCannotBeJoined) {
    // Each pair is sound apart from one property: width, an extra channel on the colour side,
    // vertical resolution, or three components on the opacity side.
    const struct {
        const char* name;
        shared_ptr<IDOMImage> colour, alpha;
    } cases[] = {
        {"an alpha image one pixel narrower", raw(gray(), 3, 1, 8, 0, Bytes(3, 1)), raw(gray(), 2, 1, 8, 0, Bytes(2, 1))},
        {"a colour image with an extra channel", raw(gray(), 2, 1, 8, 1, Bytes(4, 1)), raw(gray(), 2, 1, 8, 0, Bytes(2, 1))},
        {"unequal resolutions", raw(gray(), 2, 1, 8, 0, Bytes(2, 1)), raw(gray(), 2, 1, 8, 0, Bytes(2, 1), 96, 300)},
        {"a colour alpha image", raw(gray(), 2, 1, 8, 0, Bytes(2, 1)), raw(rgb(), 2, 1, 8, 0, Bytes(6, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Creation and frame are inside the same lambda, so the test asks for error 2602 without
        // saying which of the two calls raises it.
        expectError([&] { IDOMRecombineAlphaImage::create(f(), c.colour, c.alpha, false)->getImageFrame(f()); }, 2602);
    }
}

}  // namespace
}  // namespace KPL
