// A page painted by PostScript into an 8-bit contone band buffer (the test
// page device of the first rasteriser half) and written through the writers.
// The other depths' band formats do not paint yet: the writer tests make
// their rows themselves.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bandpage.h"
#include "rasterout.h"

namespace {

std::string readRam(VmContext* ctx, const char* name) {
    int64_t bytes = -1;
    if (fsFileStatus(ctx, name, &bytes, nullptr, nullptr, nullptr, nullptr) != 0 || bytes < 0) return "<none>";
    const VmValue f = fsOpenFile(ctx, name, FM_READ, 0);
    if (vmIsCode(f)) return "<none>";
    std::string s(size_t(bytes), '\0');
    const int e = fileReadBytes(ctx, f, reinterpret_cast<uint8_t*>(s.data()), int32_t(bytes));
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    return e ? "<unread>" : s;
}

std::string tiffRows(const std::string& file) {
    const std::string path = "/tmp/rasterout-painted-" + std::to_string(::getpid()) + ".tif";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    std::string rows;
    if (TIFF* t = TIFFOpen(path.c_str(), "r")) {
        uint32_t h = 0;
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        std::string row(size_t(TIFFScanlineSize(t)), '\0');
        for (uint32_t y = 0; y < h && TIFFReadScanline(t, row.data(), y, 0) >= 0; ++y) rows += row;
        TIFFClose(t);
    }
    std::remove(path.c_str());
    return rows;
}

TEST(PaintedBands, EightBitPagesWriteWhatWasPainted) {
    constexpr int32_t kW = 96, kH = 64;
    rastertest::BandPage page(bandKey(8, BR_ONE) | 2, kW, kH, 72);
    ASSERT_EQ(page.run("0.25 setgray 8 40 40 16 rectfill 0.6 setgray 50 4 30 50 rectfill "
                       "0 setgray 4 setlinewidth 60 30 moveto 90 60 lineto stroke"),
              "");
    const std::string pgm = page.image();
    const std::string pixels = pgm.substr(pgm.size() - size_t(kW * kH));
    // The test device's matrix puts the top of the page at device line 0 (its
    // images are top first, like the peer's); the writers take line 0 as the
    // bottom, as the page device's y-up matrix gives it. So the file holds
    // the test page upside down.
    std::string flipped;
    for (int32_t y = kH - 1; y >= 0; --y) flipped += pixels.substr(size_t(y * kW), size_t(kW));
    ASSERT_NE(pixels.find(char(0x40)), std::string::npos) << "nothing painted";

    rasterOutRegister();
    VmContext* ctx = page.ctx();
    BandBuffer* b = page.band();
    // Writers may rewrite the rows they are given (packing, libtiff's predictor): each gets the painted band.
    std::vector<uint8_t> saved(bandRow(b, kH - 1), bandRow(b, 0) + b->stride);
    for (const char* format : {"tiff", "tifflzw", "tiffpackbits", "libtiff=cl:2", "orvoraw"}) {
        SCOPED_TRACE(format);
        std::copy(saved.begin(), saved.end(), bandRow(b, kH - 1));
        void* w = nullptr;
        ASSERT_EQ(rasterWriterSelect(ctx, format, "", &w), 0);
        void* p = nullptr;
        ASSERT_EQ(rasterWriterBeginPage(ctx, w, &p, "%%ram%%painted", 1, nullptr, nullptr, kW, kH, 8, 72, 72), 0);
        // Two bands, the upper one first.
        uint8_t* line0 = bandRow(b, 0);
        ASSERT_EQ(rasterWriterWriteRows(ctx, w, p, line0, 40, kH - 40, int32_t(b->stride)), 0);
        ASSERT_EQ(rasterWriterWriteRows(ctx, w, p, line0, 0, 40, int32_t(b->stride)), 0);
        ASSERT_EQ(rasterWriterEndPage(ctx, w, &p), 0);
        rasterWriterRelease(ctx, &w);
        const std::string file = readRam(ctx, "%ram%painted");
        const std::string rows = std::string(format) == "orvoraw" ? file.substr(48) : tiffRows(file);
        EXPECT_TRUE(rows == flipped);
    }
}

}  // namespace
