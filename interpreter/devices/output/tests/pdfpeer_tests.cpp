// The suite's pages with transparency through the PDF reader into
// filebanddirect at 24-bit RGB, against the peer renderer (gs) on the same
// pages at 36 dpi, compared after a 4 x 4 box average.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bandpage.h"
#include "colourc.h"
#include "devtransparency.h"
#include "disclist.h"
#include "dlist.h"
#include "fileoutput.h"
#include "filters.h"
#include "fonttest.h"
#include "forms.h"
#include "gfxtest.h"
#include "iccmodule.h"
#include "kplcolormanager.h"
#include "pageraster.h"
#include "pdfread.h"
#include "rasterout.h"
#include "transparency.h"
#include "vmcore.h"
#include "outputroad.h"

namespace {

using outputtest::pdfFile;

constexpr float kDpi = 36;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The peer's first page as a PPM (empty when it did not render).
std::string peerPage(const std::string& path, const std::string& options = "", const char* device = "ppmraw",
                     int page = 1, float dpi = kDpi, int alphaBits = 1) {
    // A new directory each call: a name of pid and count can be left over by a run that was stopped.
    char dirTemplate[] = "/tmp/pdfpeer-XXXXXX";
    if (!mkdtemp(dirTemplate)) return "";
    const std::string dir = dirTemplate;
    const std::string out = dir + "/page.ppm";
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -r" + std::to_string(int(dpi)) +
                            " -dGraphicsAlphaBits=" + std::to_string(alphaBits) + " -dTextAlphaBits=" +
                            std::to_string(alphaBits) + " " + options + " -dFirstPage=" + std::to_string(page) +
                            " -dLastPage=" + std::to_string(page) + " -sDEVICE=" + device + " -o " +
                            out + " " + path + " >/dev/null 2>&1";
    std::string data;
    if (std::system(cmd.c_str()) == 0) data = readFile(out);
    std::remove(out.c_str());
    rmdir(dir.c_str());
    return data;
}

bool ppmSize(const std::string& image, int32_t* w, int32_t* h) {
    std::istringstream in(image);
    std::string magic;
    in >> magic >> std::ws;
    while (in.peek() == '#') in.ignore(1 << 20, '\n') >> std::ws;
    return magic == "P6" && bool(in >> *w >> *h);
}

void putProfile(VmContext* ctx, const char* name, bool (*profile)(const uint8_t*&, uint32_t&));

// The peer's page and ours written as PPM files into $ORVO_PDFPEER_DUMP when
// it is set, to look at a page that differs.
void dumpPair(const std::string& name, const std::string& ours, const std::string& peer) {
    const char* dir = std::getenv("ORVO_PDFPEER_DUMP");
    if (!dir || !*dir) return;
    for (const auto& [suffix, image] : {std::pair{"ours", &ours}, std::pair{"peer", &peer}})
        if (FILE* f = std::fopen((std::string(dir) + "/" + name + "-" + suffix + ".ppm").c_str(), "wb")) {
            std::fwrite(image->data(), 1, image->size(), f);
            std::fclose(f);
        }
}

class PdfPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        outputtest::registerPdfRoad();
    }
    void SetUp() override {
        job = std::make_unique<fonttest::FontJob>();
        // As a render job does: the page runner installs them per page.
        ASSERT_EQ(outputtest::registerTransparencyDevices(ctx()), 0);
    }
    void TearDown() override {
        if (job) rasterOutUnregisterAll(ctx());
        job.reset();
    }
    VmContext* ctx() { return job->ctx(); }
    std::string run(const std::string& code) {
        job->run(code);
        return job->lastError();
    }
    // A 200 x 100 point page at 36 dpi: the PDF's first page through the reader
    // into 24-bit RGB memory, registered only while it paints.
    static constexpr int32_t kSmallWidth = 100, kSmallHeight = 50;
    void paintSmallPdfPage(const std::string& bytes, std::vector<uint8_t>& memory, int components = 3,
                           int sampleBytes = 1) {
        memory.assign(size_t(kSmallWidth) * kSmallHeight * size_t(components) * size_t(sampleBytes), 0);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const int pixelBytes = components * sampleBytes;
        const std::string options = "filebanddirect;bits=" + std::to_string(8 * pixelBytes) +
                                    ";pixelstride=" + std::to_string(pixelBytes) + ";stride=" +
                                    std::to_string(kSmallWidth * pixelBytes) + ";dpi=36;width=" +
                                    std::to_string(kSmallWidth) + "p;height=" + std::to_string(kSmallHeight) +
                                    "p;buffer=" + buffer;
        ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
        gfxtest::defineStringFile(ctx());
        ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
        rasterOutUnregisterAll(ctx());
    }
    // The page separated into three 16-bit planes, red, green and blue
    // (native order), through the memory writer, with 16-bit transparency on
    // or off; road holds further option items (";cc").
    void paintDeepPdfPage(const std::string& bytes, std::vector<uint16_t> (&planes)[3], bool deep,
                          const std::string& road = "") {
        std::string buffers, strides;
        for (auto& plane : planes) {
            plane.assign(size_t(kSmallWidth) * kSmallHeight, 0);
            ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), plane.data(), plane.size() * 2));
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(plane.data()));
            buffers += (buffers.empty() ? "" : ",") + std::string(buffer);
            strides += (strides.empty() ? "" : ",") + std::to_string(kSmallWidth * 2);
        }
        const std::string options = "filebandseparation" + road + ";bits=16;format=mem;buffers=" + buffers + ";strides=" +
                                    strides + ";inverts=0,0,0;dpi=36;width=" + std::to_string(kSmallWidth) +
                                    "p;height=" + std::to_string(kSmallHeight) + "p";
        ASSERT_EQ(run(std::string("<< /Enable16BitTransparency ") + (deep ? "true" : "false") + " >> setuserparams"),
                  "");
        ASSERT_EQ(run("<< /OutputDevice (" + options +
                      ") /SeparationColorNames [ ] /SeparationOrder [ /Red /Green /Blue ] /ProcessColorModel "
                      "/DeviceRGB /Separations true /EndPage {exch pop 2 ne} bind >> setpagedevice"),
                  "");
        gfxtest::defineStringFile(ctx());
        ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
        rasterOutUnregisterAll(ctx());
    }
    // The page separated into red, green and blue 8-bit planes of width x
    // height pixels through the memory writer, by device with further option
    // items.
    void paintPlanes(const std::string& bytes, const std::string& device, const std::string& items, int32_t width,
                     int32_t height, int dpi, std::string (&planes)[3]) {
        std::string buffers, strides;
        for (auto& plane : planes) {
            plane.assign(size_t(width) * size_t(height), '\0');
            ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), &plane[0], plane.size()));
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(&plane[0]));
            buffers += (buffers.empty() ? "" : ",") + std::string(buffer);
            strides += (strides.empty() ? "" : ",") + std::to_string(width);
        }
        const std::string options = device + items + ";bits=8;format=mem;buffers=" + buffers + ";strides=" + strides +
                                    ";inverts=0,0,0;dpi=" + std::to_string(dpi) + ";width=" + std::to_string(width) +
                                    "p;height=" + std::to_string(height) + "p";
        ASSERT_EQ(run("<< /OutputDevice (" + options +
                      ") /SeparationColorNames [ ] /SeparationOrder [ /Red /Green /Blue ] /ProcessColorModel "
                      "/DeviceRGB /Separations true /EndPage {exch pop 2 ne} bind >> setpagedevice"),
                  "");
        gfxtest::defineStringFile(ctx());
        ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
        rasterOutUnregisterAll(ctx());
    }
    // The first page into 24-bit RGB memory through filebanddirect; the error text, empty when it ran.
    std::string paintDirectPage(const std::string& bytes, int32_t w, int32_t h, float dpi,
                                std::vector<uint8_t>& memory) {
        memory.assign(size_t(w) * size_t(h) * 3, 0);
        EXPECT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=" + std::to_string(int(dpi)) + ";width=" + std::to_string(w) +
                                    "p;height=" + std::to_string(h) + "p;buffer=" + buffer;
        std::string error = run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
        if (error.empty()) {
            gfxtest::defineStringFile(ctx());
            error = run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage");
        }
        rasterOutUnregisterAll(ctx());
        return error;
    }
    std::unique_ptr<fonttest::FontJob> job;
};

}  // namespace

// The floors are the figures these pages reach today less a margin, below
// the 28 dB wanted, with the transparency devices installed by the page
// runner; truetype-text-cairo.pdf (35.6 dB) meets the 28 dB. At 36 dpi a
// pixel is two points, and what is left is the pixel rules, each page
// looked at in pictures beside the peer and pdftoppm:
// - smask-group-shading.pdf, 21.2 dB: the CMYK colours of its box headers,
//   which the peer converts through its profiles (with the peer's device
//   formulas, -dUseFastColor, 29.9 dB; with the colour manager 31.5 dB).
// - flate-rgb-smask.pdf, 25.7 dB: the glyphs' weight. The glyph rule keeps
//   every stem and bar of a glyph at least one pixel, so that the page has
//   2.5 times the ink of its outlines, the peer 1.7 and pdftoppm 1.6 times
//   (the peers agree at 30.8 dB); without the dropout pixels 23.9 dB.
// - truetype-vector-figure.pdf, 24.8 dB: the white 4.4-point captions on
//   the grey frame, two pixels high, which the peer leaves out and
//   pdftoppm draws as ours does.
// - poster-icc-cmyk-smask-rtl.pdf, 25.6 dB: the CMYK page colours (27.9 dB
//   with the colour manager); then the strokes, which stroke adjustment
//   makes a pixel thinner than the peer's unadjusted ones: the centre
//   snapped to the middle of its half pixel and the pen shrunk by half a
//   pixel, a 3.4-pixel box border covers 3 pixels wherever it lies, the
//   peer's 4 (the stroke width table of the scan tests); and the glyphs'
//   weight.
// Stroke adjustment is on here, as setpagedevice leaves it. The PDF job
// begins its pages with it off, and so does the second half of the test
// (figures without and with the colour manager): the poster 24.9 / 28.3
// dB, its 3.4-pixel borders 4 or 5 pixels as the peers' 4, and
// smask-group-shading 18.9 / 25.3 dB, whose 1-point rules (half a pixel)
// cover every pixel they touch, one or two, where the peer draws one. The
// other pages come out alike either way. The test log gives each page's ink
// beside the peer's: flate-rgb-smask.pdf has half as much again (the glyph
// rule), the others are within 15 %.
// The two peers (pdftoppm without anti-aliasing) are themselves below 28 dB
// apart on three of these pages at 36 dpi: truetype-vector-figure 16.9 dB,
// smask-group-shading 25.1, the poster 24.5; flate-rgb-smask 30.8.
// With ORVO_PDFPEER_DUMP naming a folder both pages of each comparison are
// written there.
TEST_F(PdfPeerTest, PagesWithTransparencyAgainstThePeer) {
    const struct {
        const char* file;
        double floor, managedFloor;
        // Begun as the PDF job begins its pages (without stroke adjustment).
        double jobFloor, jobManagedFloor;
    } cases[] = {
        {"smask-group-shading.pdf", 20.5, 31, 18.25, 24.75},
        {"flate-rgb-smask.pdf", 25, 25, 25, 25},
        {"truetype-vector-figure.pdf", 24.25, 24.25, 24, 24},
        {"poster-icc-cmyk-smask-rtl.pdf", 25, 27.25, 24.25, 27.75},
        {"truetype-text-cairo.pdf", 28, 28, 28, 28},
    };
    iccModulePointer = iccLittleCMSModule();
    putProfile(ctx(), "%ram%gray.icc", KPL::getBuiltInGrayProfile);
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    for (const bool asTheJob : {false, true})
    for (const bool managed : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (managed ? " with the colour manager" : "") +
                         (asTheJob ? ", stroke adjustment off" : ""));
            const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file;
            const std::string bytes = readFile(path);
            ASSERT_FALSE(bytes.empty()) << path;
            const std::string peer = peerPage(path);
            ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render " << path;
            int32_t w = 0, h = 0;
            ASSERT_TRUE(ppmSize(peer, &w, &h));
            std::vector<uint8_t> memory(size_t(w) * size_t(h) * 3, 0);
            ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
            const std::string options = std::string("filebanddirect") + (managed ? ";cc" : "") +
                                        ";bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                        ";dpi=" + std::to_string(int(kDpi)) + ";width=" + std::to_string(w) +
                                        "p;height=" + std::to_string(h) + "p;buffer=" + buffer;
            const std::string profiles =
                managed ? " /ProfileSetup (InputGrey=%ram%gray.icc;OutputGrey=%ram%gray.icc;InputRGB=%ram%srgb.icc;"
                          "OutputRGB=%ram%srgb.icc;InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc)"
                        : "";
            const std::string begin = asTheJob ? " /BeginPage { pop false setstrokeadjust } bind" : "";
            ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind" + begin + profiles +
                          " >> setpagedevice"),
                      "");
            gfxtest::defineStringFile(ctx());
            ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
            const std::string ours = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
                                     std::string(memory.begin(), memory.end());
            const rastertest::Comparison r = rastertest::compareImages(ours, peer);
            ASSERT_EQ(r.error, "");
            dumpPair(std::string(c.file).substr(0, std::strlen(c.file) - 4) + (managed ? "-cc" : "") +
                         (asTheJob ? "-sa0" : ""),
                     ours, peer);
            // Ink (the darkness summed over the page) against the peer's.
            auto ink = [](const std::string& ppm, size_t header) {
                double sum = 0;
                for (size_t i = header; i < ppm.size(); ++i) sum += 255 - uint8_t(ppm[i]);
                return sum;
            };
            const double peerInk = ink(peer, peer.size() - memory.size());
            std::printf("%-32s %-4s %-4s %dx%d psnr %.2f boxed %.2f unmatched %.4f%% ink %.2f of the peer's\n",
                        c.file, managed ? "cc" : "", asTheJob ? "sa0" : "", w, h, r.psnr, r.psnrBoxed,
                        r.unmatched * 100, peerInk > 0 ? ink(ours, ours.size() - memory.size()) / peerInk : 0.0);
            const double floor = asTheJob ? (managed ? c.jobManagedFloor : c.jobFloor) : (managed ? c.managedFloor : c.floor);
            EXPECT_GE(r.psnrBoxed, floor);
            rasterOutUnregisterAll(ctx());
        }
}

// A text page whose glyphs the cache does not take (no cache, as a PDF job
// sets up its pages) keeps the weight of the cached page: its outlines are
// filled by the glyph rule too (the pages differ where a cached glyph sits
// at its whole pixel: 27.7 dB apart). Filled as ordinary paths the glyphs
// of flate-rgb-smask.pdf at 36 dpi had two thirds more ink, the pages were
// 20.6 dB apart and the uncached page 18.0 dB from the peer's (now 25.2).
TEST_F(PdfPeerTest, AnUncachedTextPageKeepsTheCachedPagesWeight) {
    const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/flate-rgb-smask.pdf");
    ASSERT_FALSE(bytes.empty());
    constexpr int32_t w = 306, h = 396;
    std::vector<uint8_t> cached, uncached;
    ASSERT_EQ(paintDirectPage(bytes, w, h, kDpi, cached), "");
    ASSERT_EQ(run("0 setcachelimit"), "");
    ASSERT_EQ(paintDirectPage(bytes, w, h, kDpi, uncached), "");
    auto ink = [](const std::vector<uint8_t>& page) {
        double sum = 0;
        for (uint8_t v : page) sum += 255 - v;
        return sum / 255;
    };
    const rastertest::Comparison r =
        rastertest::compareImages(rastertest::ppmOf(w, h, uncached), rastertest::ppmOf(w, h, cached));
    ASSERT_EQ(r.error, "");
    std::printf("ink cached %.0f uncached %.0f, boxed %.2f dB apart\n", ink(cached), ink(uncached), r.psnrBoxed);
    EXPECT_NEAR(ink(uncached), ink(cached), ink(cached) * 0.05);
    EXPECT_GE(r.psnrBoxed, 26.0);
}

// A mark that meets a tall region of a group splits the region's rows away
// from it first. The split changes no pixel: the first page of every suite
// file at 150 dpi, and a page of text lines under a text object of overlapping glyphs at
// alpha 0.5 (which keep knocking each other out), come out byte for byte
// alike with and without it; the overlapping glyphs are compared with the
// peer as well (an overlap composited twice would be darker than one glyph).
// A direct-mode page the runner runs in tile passes: an analysis pass counts
// the marks into the tiles, then each pass paints one tile area under a clip
// of its rows. The areas change no pixel: the first page of every suite file
// at 150 dpi with every tile alone (a complexity limit of 1) and with the
// default limit, against the same page painted as one area (a limit no area
// reaches), and that one area against the page painted in one pass, which
// is the page whose list holds its blends as the images painted of them
// when they came (not as blend records, whose radial raster windows were
// cut to each area's clip, not the page's, 14757 samples off). A pass
// that left rows unpainted, painted rows twice, kept a flush's backdrop past
// its area, let the analysis pass's marks through to the page (its glyphs,
// filled as outlines, made text a pixel bolder) or recorded an area inside
// the one before it (the pages whose areas after the first came out blank)
// fails here, and so does a radial shading whose raster window ended one
// cell past an area's clip (the pixels along its edge came out a few levels
// off), and so does a curve or a wide round-joined stroke whose edges were
// converted within the area's rows otherwise than within the page's (the
// curves cut at the rows, the edges stepped from the first row: the
// wide strokes of shading-type4-function's first page moved a pixel here
// and there along their arcs with every tile alone). Tile passes are the road's
// default, and at the default limit each of these first pages is one area:
// their opaque marks cost an area nothing (counted, they cut a text page
// into one area per tile row and the suite ran at half the rate).
TEST_F(PdfPeerTest, TilePassesChangeNoPixel) {
    struct Restore {
        ~Restore() {
            trSetTilePasses(true, 0);
            dlistSetBlendRecords(true);
        }
    } restore;
    const auto paintPage = [&](const std::string& bytes, int32_t w, int32_t h, std::vector<uint8_t>& memory) {
        memory.assign(size_t(w) * size_t(h) * 3, 0);
        EXPECT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=150;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                    "p;buffer=" + buffer;
        std::string error = run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
        if (error.empty()) {
            gfxtest::defineStringFile(ctx());
            error = run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage");
        }
        rasterOutUnregisterAll(ctx());
        return error;
    };
    const char* const cases[] = {
        "cff-text-dvips.pdf",         "cjk-chinese-cid-truetype.pdf",  "cjk-japanese-cid-cff-spot.pdf",
        "cmyk-image-richmedia.pdf",   "flate-rgb-smask.pdf",           "icc-indexed-image.pdf",
        "incremental-linearized.pdf", "incremental-quartz.pdf",        "jpeg-linearized-unembedded-tt.pdf",
        "jpeg-two-images.pdf",        "poster-icc-cmyk-smask-rtl.pdf", "radial-shading.pdf",
        "shading-type4-function.pdf", "smask-group-shading.pdf",       "std14-helvetica-symbol.pdf",
        "std14-times-unembedded.pdf", "truetype-text-cairo.pdf",       "truetype-text-libreoffice.pdf",
        "truetype-vector-figure.pdf", "type1-text-objstm.pdf",
    };
    // Through the page's display list (its bands composited below it) each
    // band that holds marks is played in tile areas of its own: a page takes
    // a play at least for every such band, one for the whole page only when
    // it is played in one band.
    {
        // The road paints in tile passes unless told otherwise.
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + cases[0]);
        std::vector<uint8_t> page;
        const uint64_t before = trTilePassesBegun();
        ASSERT_EQ(paintPage(bytes, 1275, 1650, page), "");
        EXPECT_GE(trTilePassesBegun() - before, 1u);
    }
    uint64_t alone = 0;
    for (const char* file : cases) {
        SCOPED_TRACE(file);
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file);
        ASSERT_FALSE(bytes.empty()) << file;
        std::vector<uint8_t> single, whole;
        trSetTilePasses(false, 0);
        uint64_t before = trTilePassesBegun();
        ASSERT_EQ(paintPage(bytes, 1275, 1650, single), "");
        EXPECT_EQ(trTilePassesBegun() - before, 0u) << "tile passes off";
        {
            // Blends held in the page's list as the images painted of them
            // when they came: the same page.
            std::vector<uint8_t> asImages;
            dlistSetBlendRecords(false);
            const std::string error = paintPage(bytes, 1275, 1650, asImages);
            dlistSetBlendRecords(true);
            ASSERT_EQ(error, "");
            EXPECT_TRUE(asImages == single) << "blends recorded as images paint another page";
        }
        trSetTilePasses(true, 0xffffffffu);
        before = trTilePassesBegun();
        ASSERT_EQ(paintPage(bytes, 1275, 1650, whole), "");
        const uint64_t fewest = trTilePassesBegun() - before;
        EXPECT_GE(fewest, 1u) << "the largest areas";
        EXPECT_NE(whole, std::vector<uint8_t>(whole.size(), 0xff)) << "a blank page";
        size_t unlike = 0;
        for (size_t i = 0; i < whole.size(); ++i) unlike += whole[i] != single[i];
        EXPECT_EQ(unlike, 0u) << "samples of the page in passes unlike the page painted in one pass";
        uint64_t everyTile = 0;
        for (const uint32_t limit : {1u, 0u}) {
            SCOPED_TRACE(limit);
            trSetTilePasses(true, limit);
            before = trTilePassesBegun();
            std::vector<uint8_t> tiled;
            ASSERT_EQ(paintPage(bytes, 1275, 1650, tiled), "");
            const uint64_t passes = trTilePassesBegun() - before;
            if (limit == 1) {
                alone += passes;
                everyTile = passes;
                EXPECT_GE(passes, fewest) << "every tile alone";
            }
            // Under the default limit only marks that composite cost an area: these pages hold few.
            if (limit == 0) {
                EXPECT_GE(passes, 1u) << "areas at the default limit";
                EXPECT_LE(passes, everyTile) << "areas at the default limit";
            }
            size_t off = 0;
            int worst = 0;
            for (size_t i = 0; i < tiled.size(); ++i)
                if (tiled[i] != whole[i]) {
                    ++off;
                    worst = std::max(worst, std::abs(int(tiled[i]) - int(whole[i])));
                }
            std::printf("%-38s limit %u: %llu areas, %zu samples off, worst %d\n", file, limit,
                        static_cast<unsigned long long>(passes), off, worst);
            EXPECT_EQ(off, 0u) << "samples unlike the page painted as one area (" << passes << " areas)";
        }
    }
    // Every tile alone: most pages take several areas.
    EXPECT_GE(alone, 60u);
}

// An opaque stroke at the page goes down to the devices below as it comes,
// and the engine cuts what it holds under it (text of a text object, not
// yet sent down) by the stroke's pixels. A stroke that is not drawn as thin
// lines is painted below as its outline filled by the non-zero rule; cut by
// the stroke's own shape, which holds a pixel more here and there along the
// outline, the text under a dashed stroke lost pixels the stroke never
// painted (std14-times-unembedded's one pixel, shown once an area's clip
// hid the image whose begin sends the text down first). A stroke the page
// device draws as thin lines (a hairline, or a thin one under stroke
// adjustment) is a line walk there, one pixel a row or a column: cut by the
// stroke's shape instead, the text under the curves kept or lost 116
// pixels. Text lines under a dozen thin curves, dashed and solid without
// stroke adjustment, drawn as thin lines, and in a pattern colour (painted
// through the outline even where a flat colour's stroke is drawn as thin
// lines), come out byte for byte as the same page painted without
// transparency, in one pass and with every tile alone.
TEST_F(PdfPeerTest, TextUnderAStrokeKeepsThePixelsTheStrokeLeaves) {
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    const struct {
        const char* name;
        const char* stroke;
    } cases[] = {
        {"dashed, 0.3 wide", "0.3 w [4] 0 d"},
        {"dashed hairline", "0 w [4] 0 d"},
        {"dashed, 1.5 wide, a phase", "1.5 w [3 2] 1 d"},
        {"solid, 0.3 wide", "0.3 w []0 d"},
        // Drawn as thin lines below: a line walk, one pixel a row or a column.
        {"solid hairline", "0 w []0 d"},
        {"solid, 0.3 wide, adjusted", "/Adjust gs 0.3 w []0 d"},
        // Thin enough for thin lines, but a pattern stroke is painted through its outline.
        {"a pattern's, 0.3 wide, adjusted", "/Adjust gs /Pattern CS /P0 SCN 0.3 w []0 d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = "/NoAdjust gs BT /F1 30 Tf 8 40 Td (Hamburgefonts) Tj 0 -30 Td (jumped quickly) Tj ET "
                              "0 0 1 RG " + std::string(c.stroke);
        for (int k = 0; k < 12; ++k) {
            char curve[160];
            std::snprintf(curve, sizeof curve, " %.3f %.3f m %.3f %.3f %.3f %.3f %.3f %.3f c S", 3.0 + 7.1 * k,
                          5.0 + 3.3 * k, 40.0 + 11.7 * k, 90.0 - 2.9 * k, 120.0 + 5.3 * k, 10.0 + 4.1 * k,
                          196.0 - 3.7 * k, 60.0 + 2.3 * k);
            content += curve;
        }
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << "
            "/NoAdjust << /SA false >> /Adjust << /SA true >> >> /Pattern << /P0 5 0 R >> "
            "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
            "/Resources << >> /Length 21 >>\nstream\n0 0 1 rg 0 0 4 4 re f\nendstream",
        });
        constexpr int32_t w = 417, h = 208;  // 200 x 100 points at 150 dpi
        std::vector<uint8_t> plain, single, tiled;
        trSetTilePasses(false, 0);
        ASSERT_EQ(run("<< /Transparency false >> setuserparams"), "");
        const std::string error = paintDirectPage(bytes, w, h, 150, plain);
        ASSERT_EQ(run("<< /Transparency true >> setuserparams"), "");
        ASSERT_EQ(error, "");
        ASSERT_EQ(paintDirectPage(bytes, w, h, 150, single), "");
        trSetTilePasses(true, 1);
        ASSERT_EQ(paintDirectPage(bytes, w, h, 150, tiled), "");
        size_t text = 0, stroke = 0, offSingle = 0, offTiled = 0;
        for (size_t i = 0; i + 2 < plain.size(); i += 3) {
            text += plain[i] == 0 && plain[i + 2] == 0;
            stroke += plain[i] == 0 && plain[i + 2] == 255;
            offSingle += std::memcmp(&plain[i], &single[i], 3) != 0;
            offTiled += std::memcmp(&plain[i], &tiled[i], 3) != 0;
        }
        EXPECT_GT(text, 2000u) << "black text pixels";
        EXPECT_GT(stroke, 1000u) << "blue stroke pixels";
        EXPECT_EQ(offSingle, 0u) << "pixels in one pass unlike the page without transparency";
        EXPECT_EQ(offTiled, 0u) << "pixels with every tile alone unlike the page without transparency";
    }
}

// Every page of the suite (at most twelve a file, the first 8.5 x 11 inches
// of each at 150 dpi) in tile passes at the default limit against the page
// painted in one pass. Pages 2 and 3 of flate-rgb-smask (three areas) came
// out otherwise in three rows of the figure composited across the edge of
// two areas, while its composite took the phase of the rows the area's clip
// kept of the raster.
TEST_F(PdfPeerTest, TilePassesAtTheDefaultLimitOnEveryPage) {
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    const char* files[] = {
        "cff-text-dvips.pdf",         "cjk-chinese-cid-truetype.pdf",  "cjk-japanese-cid-cff-spot.pdf",
        "cmyk-image-richmedia.pdf",   "flate-rgb-smask.pdf",           "icc-indexed-image.pdf",
        "incremental-linearized.pdf", "incremental-quartz.pdf",        "jpeg-linearized-unembedded-tt.pdf",
        "jpeg-two-images.pdf",        "poster-icc-cmyk-smask-rtl.pdf", "radial-shading.pdf",
        "shading-type4-function.pdf", "smask-group-shading.pdf",       "std14-helvetica-symbol.pdf",
        "std14-times-unembedded.pdf", "truetype-text-cairo.pdf",       "truetype-text-libreoffice.pdf",
        "truetype-vector-figure.pdf", "type1-text-objstm.pdf",
    };
    const int32_t w = 1275, h = 1650;
    int pages = 0;
    for (const char* file : files) {
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file);
        ASSERT_FALSE(bytes.empty()) << file;
        for (int page = 1; page <= 12; ++page) {
            SCOPED_TRACE(std::string(file) + " page " + std::to_string(page));
            std::vector<uint8_t> painted[2];
            bool ran = true;
            for (int tiles = 0; tiles < 2 && ran; ++tiles) {
                trSetTilePasses(tiles == 1, 0);
                painted[tiles].assign(size_t(w) * size_t(h) * 3, 0);
                EXPECT_TRUE(rasterOutRegisterBuffer(ctx(), painted[tiles].data(), painted[tiles].size()));
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(painted[tiles].data()));
                const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                            ";dpi=150;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                            "p;buffer=" + buffer;
                ran = run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice").empty();
                if (ran) {
                    gfxtest::defineStringFile(ctx());
                    // A page past the file's last is an error: the file's pages are done.
                    ran = run(outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(page) + " PDFpage showpage")
                              .empty();
                }
                rasterOutUnregisterAll(ctx());
            }
            if (!ran) {
                EXPECT_GT(page, 1) << "the first page did not paint";
                break;
            }
            ++pages;
            size_t off = 0;
            for (size_t i = 0; i < painted[0].size(); ++i) off += painted[0][i] != painted[1][i];
            EXPECT_EQ(off, 0u) << "samples in tile passes unlike the page painted in one pass";
        }
    }
    EXPECT_GE(pages, 60);
}

// The suite files with transparency at 150 dpi against the peer on the same
// pages (4 x 4 box PSNR), painted in one pass and in tile passes (the
// road's default): both come to the same figures (within 0.1 dB; the poster's
// areas flush its regions at other moments).
TEST_F(PdfPeerTest, TilePassesAgainstThePeerAt150Dpi) {
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    struct Case {
        const char* file;
        double floor;
    } cases[] = {
        {"smask-group-shading.pdf", 20.25}, {"flate-rgb-smask.pdf", 38.5}, {"truetype-vector-figure.pdf", 28.75},
        {"truetype-text-cairo.pdf", 38.5}, {"poster-icc-cmyk-smask-rtl.pdf", 25.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file;
        const std::string bytes = readFile(path);
        ASSERT_FALSE(bytes.empty()) << path;
        const std::string peer = peerPage(path, "", "ppmraw", 1, 150);
        ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render " << path;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(ppmSize(peer, &w, &h));
        double boxed[2] = {0, 0};
        for (const bool tiles : {false, true}) {
            trSetTilePasses(tiles, 0);
            std::vector<uint8_t> memory(size_t(w) * size_t(h) * 3, 0);
            ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
            const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                        ";dpi=150;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                        "p;buffer=" + buffer;
            ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
            gfxtest::defineStringFile(ctx());
            ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
            rasterOutUnregisterAll(ctx());
            const std::string ours = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
                                     std::string(memory.begin(), memory.end());
            const rastertest::Comparison r = rastertest::compareImages(ours, peer);
            ASSERT_EQ(r.error, "");
            boxed[tiles] = r.psnrBoxed;
        }
        std::printf("%-32s %dx%d one pass boxed %.2f, tile passes boxed %.2f\n", c.file, w, h, boxed[0], boxed[1]);
        EXPECT_GE(boxed[0], c.floor);
        EXPECT_NEAR(boxed[1], boxed[0], 0.1) << "tile passes against one pass";
    }
}

// The soft-masked figures of flate-rgb-smask's pages 2 and 3 against the
// peer at 150 dpi (4 x 4 box PSNR): the composite of their rasters lies on
// the device's pixels. On a grid of the raster's own phase the figure was
// resampled half a pixel off (35.76 and 37.76 dB; now 37.82 and 39.25).
TEST_F(PdfPeerTest, ASoftMaskedFigureCompositesOnTheDevicesPixels) {
    const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/flate-rgb-smask.pdf";
    const std::string bytes = readFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    const struct {
        int page;
        double floor;
    } cases[] = {{2, 37.5}, {3, 39.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const std::string peer = peerPage(path, "", "ppmraw", c.page, 150);
        ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render " << path;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(ppmSize(peer, &w, &h));
        std::vector<uint8_t> memory(size_t(w) * size_t(h) * 3, 0);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=150;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                    "p;buffer=" + buffer;
        ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
        gfxtest::defineStringFile(ctx());
        ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(c.page) + " PDFpage showpage"), "");
        rasterOutUnregisterAll(ctx());
        const std::string ours = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
                                 std::string(memory.begin(), memory.end());
        const rastertest::Comparison r = rastertest::compareImages(ours, peer);
        ASSERT_EQ(r.error, "");
        EXPECT_GE(r.psnrBoxed, c.floor);
    }
}

TEST_F(PdfPeerTest, SplittingTallRegionsChangesNoPixel) {
    const auto paintPage = [&](const std::string& bytes, int32_t w, int32_t h, float dpi,
                               std::vector<uint8_t>& memory) -> std::string {
        memory.assign(size_t(w) * size_t(h) * 3, 0);
        EXPECT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=" + std::to_string(int(dpi)) + ";width=" + std::to_string(w) +
                                    "p;height=" + std::to_string(h) + "p;buffer=" + buffer;
        std::string error = run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
        if (error.empty()) {
            gfxtest::defineStringFile(ctx());
            error = run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage");
        }
        rasterOutUnregisterAll(ctx());
        return error;
    };
    const auto bothWays = [&](const std::string& bytes, int32_t w, int32_t h, float dpi, std::vector<uint8_t>& split) {
        std::vector<uint8_t> whole;
        transSplitTallRegions = false;
        const std::string e = paintPage(bytes, w, h, dpi, whole);
        transSplitTallRegions = true;
        ASSERT_EQ(e, "");
        ASSERT_EQ(paintPage(bytes, w, h, dpi, split), "");
        size_t off = 0;
        for (size_t i = 0; i < split.size(); ++i) off += split[i] != whole[i];
        EXPECT_EQ(off, 0u) << "bytes unlike the page cut without splits";
        EXPECT_NE(split, std::vector<uint8_t>(split.size(), 0xff)) << "a blank page";
    };
    const char* const files[] = {
        "cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf", "cmyk-image-richmedia.pdf",
        "flate-rgb-smask.pdf", "icc-indexed-image.pdf", "incremental-linearized.pdf", "incremental-quartz.pdf",
        "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf",
        "radial-shading.pdf", "shading-type4-function.pdf", "smask-group-shading.pdf", "std14-helvetica-symbol.pdf",
        "std14-times-unembedded.pdf", "truetype-text-cairo.pdf", "truetype-text-libreoffice.pdf",
        "truetype-vector-figure.pdf", "type1-text-objstm.pdf",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file);
        ASSERT_FALSE(bytes.empty()) << file;
        std::vector<uint8_t> page;
        bothWays(bytes, 1275, 1650, 150, page);  // letter at 150 dpi, as the suite benchmark renders
    }

    // Green at 0.5 over the page, lines of opaque text over it (the region
    // of the green fills with holes), then one text object whose glyphs
    // overlap at alpha 0.5.
    std::string content = "q /GS0 gs 0 1 0 rg 0 0 400 600 re f Q 0 0 1 rg BT /F1 9 Tf 20 560 Td 11 TL ";
    for (int line = 0; line < 25; ++line) content += "(Lines of opaque text over the page, line " + std::to_string(line) + ") ' ";
    content += "ET /GS0 gs 1 0 0 rg BT /F1 120 Tf 30 120 Td (WW) Tj 40 -30 Td (WW) Tj ET";
    const std::string bytes = pdfFile({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 600] /Contents 4 0 R /Resources << /ExtGState << /GS0 << "
        "/ca 0.5 /CA 0.5 >> >> /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> "
        "/Group << /S /Transparency /CS /DeviceRGB >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    });
    const std::string path = "/tmp/pdfpeer-knockout-" + std::to_string(getpid()) + ".pdf";
    {
        std::ofstream f(path, std::ios::binary);
        f << bytes;
    }
    const std::string peer = peerPage(path, "", "ppmraw", 1, 72);
    std::remove(path.c_str());
    ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the page";
    int32_t w = 0, h = 0;
    ASSERT_TRUE(ppmSize(peer, &w, &h));
    std::vector<uint8_t> ours;
    bothWays(bytes, w, h, 72, ours);
    // Red at 0.5 over the green is green 128 where the glyphs are; twice over it would be 64.
    const uint8_t* peerPixels = reinterpret_cast<const uint8_t*>(peer.data()) + (peer.size() - ours.size());
    int oursMin = 255, peerMin = 255, oursHalf = 0;
    for (int32_t y = 0; y < h * 5 / 12; ++y)  // below the lines of text
        for (int32_t x = 0; x < w; ++x) {
            const size_t at = (size_t(h - 1 - y) * size_t(w) + size_t(x)) * 3;
            oursMin = std::min<int>(oursMin, ours[at + 1]);
            peerMin = std::min<int>(peerMin, peerPixels[at + 1]);
            oursHalf += ours[at] > 150 && std::abs(ours[at + 1] - 128) <= 2;
        }
    EXPECT_GT(oursHalf, 1000) << "the glyphs at 0.5";
    EXPECT_GE(oursMin, 120);
    EXPECT_GE(peerMin, 120);
    const rastertest::Comparison r = rastertest::compareImages(
        "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(ours.begin(), ours.end()), peer);
    ASSERT_EQ(r.error, "");
    std::printf("overlapping glyphs at 0.5 %dx%d psnr %.2f boxed %.2f\n", w, h, r.psnr, r.psnrBoxed);
    EXPECT_GE(r.psnrBoxed, 28);
}

// The row index of a group's regions only spares the walks the regions a
// mark cannot meet: the first page of every suite file at 150 dpi, and a
// page of many overlapping half-transparent marks (fills, text, a knockout
// text object and transparency groups over them), come out byte for byte
// alike with the index on and off.
TEST_F(PdfPeerTest, TheRegionRowIndexChangesNoPixel) {
    const auto bothWays = [&](const std::string& bytes, int32_t w, int32_t h, float dpi) {
        std::vector<uint8_t> walked, indexed;
        transRegionIndexOn = false;
        const std::string e = paintDirectPage(bytes, w, h, dpi, walked);
        transRegionIndexOn = true;
        ASSERT_EQ(e, "");
        ASSERT_EQ(paintDirectPage(bytes, w, h, dpi, indexed), "");
        size_t off = 0;
        for (size_t i = 0; i < indexed.size(); ++i) off += indexed[i] != walked[i];
        EXPECT_EQ(off, 0u) << "bytes unlike the page painted without the index";
        EXPECT_NE(indexed, std::vector<uint8_t>(indexed.size(), 0xff)) << "a blank page";
    };
    const char* const files[] = {
        "cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf", "cmyk-image-richmedia.pdf",
        "flate-rgb-smask.pdf", "icc-indexed-image.pdf", "incremental-linearized.pdf", "incremental-quartz.pdf",
        "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf",
        "radial-shading.pdf", "shading-type4-function.pdf", "smask-group-shading.pdf", "std14-helvetica-symbol.pdf",
        "std14-times-unembedded.pdf", "truetype-text-cairo.pdf", "truetype-text-libreoffice.pdf",
        "truetype-vector-figure.pdf", "type1-text-objstm.pdf",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file);
        ASSERT_FALSE(bytes.empty()) << file;
        bothWays(bytes, 1275, 1650, 150);
    }

    // Rows of half-transparent squares, each over the last, text over them,
    // a text object of overlapping glyphs at 0.5, and groups across it all.
    std::string content = "/GS0 gs ";
    for (int k = 0; k < 160; ++k) {
        const int x = 10 + (k * 37) % 360, y = 20 + (k * 53) % 540;
        content += std::to_string((k % 5) / 4.0) + " " + std::to_string((k % 3) / 2.0) + " " +
                   std::to_string((k % 7) / 6.0) + " rg " + std::to_string(x) + " " + std::to_string(y) + " 30 " +
                   std::to_string(10 + k % 40) + " re f ";
    }
    content += "0 0 1 rg BT /F1 9 Tf 20 560 Td 11 TL ";
    for (int line = 0; line < 30; ++line) content += "(Lines of text over the squares, line " + std::to_string(line) + ") ' ";
    content += "ET 1 0 0 rg BT /F1 100 Tf 20 300 Td (WW) Tj 30 -40 Td (MM) Tj ET /X0 Do /X1 Do";
    const std::string group = "/Group << /S /Transparency /CS /DeviceRGB >> ";
    const std::string x0 = "0 1 0 rg 50 50 300 200 re f 0 0 0 rg BT /F1 30 Tf 60 120 Td (Group) Tj ET";
    const std::string x1 = "/GS0 gs 1 0 1 rg 100 150 250 400 re f 0 1 1 rg 120 420 200 20 re f";
    const std::string bytes = pdfFile({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 600] /Contents 4 0 R /Resources << /ExtGState << /GS0 << "
        "/ca 0.5 /CA 0.5 >> >> /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
        "/XObject << /X0 5 0 R /X1 6 0 R >> >> " + group + ">>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 400 600] " + group +
            "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Length " +
            std::to_string(x0.size()) + " >>\nstream\n" + x0 + "\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 400 600] /Group << /S /Transparency /K true >> "
        "/Resources << /ExtGState << /GS0 << /ca 0.5 /BM /Multiply >> >> >> /Length " +
            std::to_string(x1.size()) + " >>\nstream\n" + x1 + "\nendstream",
    });
    bothWays(bytes, 400 * 150 / 72, 600 * 150 / 72, 150);
}

// A mark over many regions loses their parts at the end of its walk, all at
// once, instead of region by region: a page of small tiling cells (squares
// and hatches, some at alpha 0.5 inside the cell) under a veil at 0.5 and
// over a band at 0.5 comes out byte for byte alike both ways, and with the
// row index off.
TEST_F(PdfPeerTest, CuttingAMarkOnceChangesNoPixel) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
    std::string names, content = "q /GS0 gs 0.2 0.7 0.9 rg 0 60 200 40 re f Q\n";
    const int kPatterns = 8;
    for (int i = 0; i < kPatterns; ++i) {
        const double step = 1 + 0.5 * (i % 4), half = step / 2;
        const std::string s = std::to_string(step), h = std::to_string(half);
        const std::string cell = std::string(i % 2 ? "/GS0 gs " : "") + (i % 3 ? "0.8 0.1 0.1" : "0.1 0.2 0.8") +
                                 " rg 0 0 " + h + " " + h + " re f 0 0 0 RG 0.2 w 0 0 m " + s + " " + s + " l S";
        objects.push_back("<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType " + std::to_string(1 + i % 3) +
                          " /BBox [0 0 " + s + " " + s + "] /XStep " + s + " /YStep " + s +
                          " /Resources << /ExtGState << /GS0 << /ca 0.5 /CA 0.5 >> >> >> /Length " +
                          std::to_string(cell.size()) + " >>\nstream\n" + cell + "\nendstream");
        names += "/P" + std::to_string(i) + " " + std::to_string(5 + i) + " 0 R ";
        content += "/Pattern cs /P" + std::to_string(i) + " scn " + std::to_string(4 + (i % 4) * 49) + " " +
                   std::to_string(4 + (i / 4) * 98) + " 45 94 re f\n";
    }
    content += "q /GS0 gs 0.95 0.9 0.6 rg 0 0 200 200 re f Q";
    objects.insert(objects.begin() + 2,
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Pattern << " +
                       names + ">> /ExtGState << /GS0 << /ca 0.5 /CA 0.5 >> >> >> >>");
    objects.insert(objects.begin() + 3,
                   "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    const std::string bytes = pdfFile(objects);
    const int32_t w = 200 * 150 / 72, h = 200 * 150 / 72;
    std::vector<uint8_t> once, each, walked;
    ASSERT_EQ(paintDirectPage(bytes, w, h, 150, once), "");
    transCutPiecesAtOnce = false;
    const std::string e = paintDirectPage(bytes, w, h, 150, each);
    transCutPiecesAtOnce = true;
    ASSERT_EQ(e, "");
    transRegionIndexOn = false;
    const std::string e2 = paintDirectPage(bytes, w, h, 150, walked);
    transRegionIndexOn = true;
    ASSERT_EQ(e2, "");
    size_t off = 0, offWalked = 0;
    for (size_t i = 0; i < once.size(); ++i) {
        off += once[i] != each[i];
        offWalked += once[i] != walked[i];
    }
    EXPECT_EQ(off, 0u) << "bytes unlike the page cut region by region";
    EXPECT_EQ(offWalked, 0u) << "bytes unlike the page painted without the index";
    // The veil over everything: no pixel left white, and the cells drawn under it.
    size_t white = 0, dark = 0;
    for (size_t i = 0; i + 2 < once.size(); i += 3) {
        white += once[i] == 255 && once[i + 1] == 255 && once[i + 2] == 255;
        dark += once[i] < 160;
    }
    EXPECT_EQ(white, 0u) << "the veil over the whole page";
    EXPECT_GT(dark, once.size() / 3 / 10) << "the cells under the veil";
}

// Shadings through the page's display list onto the page: the list records no
// pattern colours, so the pattern device must stand in front of it (a shading
// fill painted nothing); radial shadings go through the default blend painter
// ("@page" answered unimplemented and the page failed).
TEST_F(PdfPeerTest, ShadingsReachThePageThroughTheDisplayList) {
    const struct {
        const char* name;
        const char* shading;
        int leftRed, rightBlue;  // pixel (5, 25) red above this, pixel (95, 25) blue above this
    } cases[] = {
        {"axial", "/ShadingType 2 /Coords [0 0 200 0]", 200, 200},
        {"radial", "/ShadingType 3 /Coords [0 50 0 0 50 200]", 200, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int32_t w = 100, h = 50;  // 200 x 100 points at 36 dpi
        std::vector<uint8_t> memory(size_t(w) * h * 3, 0);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=36;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                    "p;buffer=" + buffer;
        ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
        ASSERT_EQ(run(std::string("<< ") + c.shading +
                      " /ColorSpace /DeviceRGB /Extend [true true] /Function << /FunctionType 2 /Domain [0 1]"
                      " /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill showpage"),
                  "");
        const uint8_t* left = &memory[(25 * size_t(w) + 5) * 3];
        const uint8_t* right = &memory[(25 * size_t(w) + 95) * 3];
        EXPECT_GT(left[0], c.leftRed);
        EXPECT_LT(left[2], 255 - c.leftRed);
        EXPECT_GT(right[2], c.rightBlue);
        EXPECT_LT(right[0], 255 - c.rightBlue);
        EXPECT_EQ(left[1], 0);
        rasterOutUnregisterAll(ctx());
    }
}

// A Type 3 glyph that paints a radial shading, measured or taken as a path,
// leaves the page as it was; shown, it paints. (The page device paints radial
// blends itself: the measuring and outline devices above it must not pass
// them by.)
TEST_F(PdfPeerTest, MeasuredOrOutlinedGlyphsPaintNoRadialBlend) {
    ASSERT_EQ(run("<< /OutputDevice (filepage;bits=8;dpi=72;width=100p;height=100p;filename=%%ram%%t3blend.tif) "
                  ">> setpagedevice"),
              "");
    ASSERT_EQ(run("8 dict begin /FontType 3 def /FontMatrix [0.01 0 0 0.01 0 0] def /FontBBox [0 0 100 100] def "
                  "/Encoding 256 array def 0 1 255 { Encoding exch /a put } for /BuildChar { pop pop "
                  "100 0 0 0 100 100 setcachedevice << /ShadingType 3 /ColorSpace /DeviceGray "
                  "/Coords [50 50 0 50 50 50] /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [0.5] /N 1 >> "
                  ">> shfill } def currentdict end /T3 exch definefont pop /T3 findfont 80 scalefont setfont"),
              "");
    const struct {
        const char* op;
        bool paints;
    } cases[] = {{"stringwidth pop pop", false}, {"false charpath newpath", false}, {"true charpath newpath", false},
                 {"show", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        ASSERT_EQ(run(std::string("erasepage 10 10 moveto (a) ") + c.op), "");
        const PageState* s = pageStateOf(ctx());
        ASSERT_TRUE(s && s->out.targetCount);
        EXPECT_EQ(bandRow(s->out.targets[0], 50)[50] < 200, c.paints);
    }
}

// A shading pattern fill after a mark the engine holds paints over it, and
// beside it, page after page: the page's display list must keep neither the
// pattern nor its shading past the restore that reclaims the page's objects
// (the job's block count catches what it frees twice).
TEST_F(PdfPeerTest, APatternFillAfterHeldMarksPaintsOverThem) {
    const std::string content =
        "q /GS0 gs 1 0 0 rg 0 0 100 100 re f Q /Pattern cs /P0 scn 100 0 100 100 re f "
        "/Pattern cs /P0 scn 20 20 20 20 re f";
    const std::string bytes = pdfFile({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /GS0 << "
        "/ca 0.5 >> >> /Pattern << /P0 << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB "
        "/Coords [0 0 200 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 1] /C1 [0 1 0] /N 1 >> >> >> >> "
        ">> /Group << /S /Transparency /CS /DeviceRGB >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    });
    constexpr int32_t w = 100, h = 50;  // 200 x 100 points at 36 dpi
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        std::vector<uint8_t> memory(size_t(w) * h * 3, 0);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=36;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                    "p;buffer=" + buffer;
        ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
        gfxtest::defineStringFile(ctx());
        ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
        const uint8_t* held = &memory[(25 * size_t(w) + 5) * 3];     // the half-opaque red
        const uint8_t* over = &memory[(35 * size_t(w) + 15) * 3];    // the pattern over it
        const uint8_t* beside = &memory[(25 * size_t(w) + 95) * 3];  // the pattern alone
        EXPECT_GT(held[0], 200);
        EXPECT_NEAR(held[1], 128, 20);
        EXPECT_LT(over[0], 40);
        EXPECT_GT(over[2], 150);
        EXPECT_GT(beside[1], 200);
        EXPECT_LT(beside[0], 40);
        rasterOutUnregisterAll(ctx());
    }
}

// Pattern fills and 16-bit images that composite: a blue page masked by a
// luminosity soft mask whose group fills the page with a gray shading
// pattern (black on the left to white on the right) or a tiling pattern
// whose one cell is black on its left half and white on its right; a
// shading and a tiling pattern filled at alpha 0.5, and glyphs (squares of
// a Type 3 font, and text) and an image mask painted with the tiling pattern
// at 0.5; 16-bit gray and RGB
// images at alpha 0.5 in the RGB page group. Each column's colour against
// the formula, and the page against the peer. (The masks' patterns came out
// as one flat mark, so the page was masked out whole; the pattern fills at
// 0.5 did not composite as one object at 0.5; the gray image in the RGB
// group was left out.)
TEST_F(PdfPeerTest, PatternFillsAndDeepImagesComposite) {
    enum Want { kMaskRamp, kMaskHalves, kHalfRamp, kHalfHalves, kHalfQuarterGray, kHalfRgb, kTextHalves };
    const struct {
        const char* name;
        const char* content;
        Want want;
    } cases[] = {
        {"a luminosity mask of a shading pattern fill", "q /SM0 gs 0 0 1 rg 0 0 200 100 re f Q", kMaskRamp},
        {"a luminosity mask of a tiling pattern fill", "q /SM1 gs 0 0 1 rg 0 0 200 100 re f Q", kMaskHalves},
        {"a shading pattern fill at 0.5", "q /H gs /Pattern cs /P0 scn 0 0 200 100 re f Q", kHalfRamp},
        {"a tiling pattern fill at 0.5", "q /H gs /Pattern cs /P1 scn 0 0 200 100 re f Q", kHalfHalves},
        {"glyphs of a tiling pattern at 0.5", "q /H gs /Pattern cs /P1 scn BT /F1 50 Tf 0 25 Td (AAAA) Tj ET Q",
         kHalfHalves},
        {"text of a tiling pattern at 0.5", "q /H gs /Pattern cs /P1 scn BT /F2 40 Tf 4 30 Td (MMMMMM) Tj ET Q",
         kTextHalves},
        {"an image mask of a tiling pattern at 0.5", "q /H gs /Pattern cs /P1 scn 200 0 0 100 0 0 cm /Im2 Do Q",
         kHalfHalves},
        {"a 16-bit gray image at 0.5", "q /H gs 200 0 0 100 0 0 cm /Im0 Do Q", kHalfQuarterGray},
        {"a 16-bit RGB image at 0.5", "q /H gs 200 0 0 100 0 0 cm /Im1 Do Q", kHalfRgb},
    };
    const std::string cell = "0 g 0 0 100 100 re f 1 g 100 0 100 100 re f";
    const std::string glyph = "1000 0 0 0 1000 1000 d1 0 0 1000 1000 re f";
    const std::string maskShading = "/Pattern cs /P0 scn 0 0 200 100 re f";
    const std::string maskTiling = "/Pattern cs /P1 scn 0 0 200 100 re f";
    const std::string gray16("\x40\x00\x40\x00\x40\x00\x40\x00", 8);
    std::string rgb16;
    for (int i = 0; i < 4; ++i) rgb16 += std::string("\x40\x00\x80\x00\xc0\x00", 6);
    const std::string patterns =
        "/Pattern << /P0 << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 200 0] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> /P1 9 0 R >>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.content;
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /H "
            "<< /ca 0.5 >> /SM0 << /SMask << /Type /Mask /S /Luminosity /G 5 0 R >> >> /SM1 << /SMask << /Type "
            "/Mask /S /Luminosity /G 6 0 R >> >> >> " + patterns +
                " /XObject << /Im0 7 0 R /Im1 8 0 R /Im2 12 0 R >> /Font << /F1 10 0 R /F2 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >> >> >> /Group << /S /Transparency /CS "
                "/DeviceRGB >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /CS /DeviceGray >> "
            "/Resources << " + patterns + " >> /Length " + std::to_string(maskShading.size()) + " >>\nstream\n" +
                maskShading + "\nendstream",
            "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /CS /DeviceGray >> "
            "/Resources << " + patterns + " >> /Length " + std::to_string(maskTiling.size()) + " >>\nstream\n" +
                maskTiling + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 4 /Height 1 /BitsPerComponent 16 /ColorSpace /DeviceGray "
            "/Length 8 >>\nstream\n" + gray16 + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 4 /Height 1 /BitsPerComponent 16 /ColorSpace /DeviceRGB "
            "/Length 24 >>\nstream\n" + rgb16 + "\nendstream",
            "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 200 100] /XStep 200 /YStep 100 /Resources "
            "<< >> /Length " + std::to_string(cell.size()) + " >>\nstream\n" + cell + "\nendstream",
            // A square glyph the size of the font for "A".
            "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
            "/CharProcs << /sq 11 0 R >> /Encoding << /Type /Encoding /Differences [65 /sq] >> /FirstChar 65 "
            "/LastChar 65 /Widths [1000] /Resources << >> >>",
            "<< /Length " + std::to_string(glyph.size()) + " >>\nstream\n" + glyph + "\nendstream",
            // A mask painting every sample.
            "<< /Type /XObject /Subtype /Image /Width 8 /Height 2 /ImageMask true /Length 2 >>\nstream\n" +
                std::string(2, '\0') + "\nendstream",
        });
        std::vector<uint8_t> memory;
        ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory));
        if (c.want == kTextHalves) {
            // The glyphs' pixels: black at 0.5 on the left half, nothing on the right.
            int painted = 0;
            for (int32_t y = 0; y < kSmallHeight; ++y)
                for (int32_t x = 0; x < kSmallWidth; ++x) {
                    const uint8_t* p = &memory[(size_t(y) * kSmallWidth + size_t(x)) * 3];
                    if (p[0] == 255 && p[1] == 255 && p[2] == 255) continue;
                    EXPECT_LT(x, 50) << "a glyph pixel on the right half at " << x << ", " << y;
                    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], 127.5, 3) << x << ", " << y << " channel " << k;
                    ++painted;
                }
            EXPECT_GT(painted, 100);
        }
        for (int x : {4, 20, 40, 49, 50, 60, 80, 95}) {
            if (c.want == kTextHalves) break;
            // The column's centre in points, and the gray level of the shading there.
            const double t = (2.0 * x + 1) / 200.0;
            const double half = x < 50 ? 0.0 : 1.0;
            double want[3] = {0, 0, 0};
            auto over = [&](double alpha, double r, double g, double b) {
                want[0] = 255 * (1 - alpha + alpha * r);
                want[1] = 255 * (1 - alpha + alpha * g);
                want[2] = 255 * (1 - alpha + alpha * b);
            };
            switch (c.want) {
            case kMaskRamp: over(t, 0, 0, 1); break;
            case kMaskHalves: over(half, 0, 0, 1); break;
            case kHalfRamp: over(0.5, t, t, t); break;
            case kHalfHalves: over(0.5, half, half, half); break;
            case kHalfQuarterGray: over(0.5, 0.25, 0.25, 0.25); break;
            case kHalfRgb: over(0.5, 0.25, 0.5, 0.75); break;
            case kTextHalves: break;
            }
            // A ramp is painted in steps of a few levels.
            const double tolerance = c.want == kMaskRamp || c.want == kHalfRamp ? 8 : 3;
            const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + size_t(x)) * 3];
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], tolerance) << "column " << x << " channel " << k;
        }
        char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        const std::string peer = peerPage(path);
        std::remove(path);
        ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
        const std::string ours = "P6\n" + std::to_string(kSmallWidth) + " " + std::to_string(kSmallHeight) +
                                 "\n255\n" + std::string(memory.begin(), memory.end());
        const rastertest::Comparison r = rastertest::compareImages(ours, peer);
        ASSERT_EQ(r.error, "");
        std::printf("%-44s psnr %.2f boxed %.2f\n", c.name, r.psnr, r.psnrBoxed);
        EXPECT_GE(r.psnrBoxed, 30.0);
        rasterOutUnregisterAll(ctx());
    }
}

// Local colour spaces of a page (ICC-based, indexed, separation and DeviceN
// with their lookups and tint functions) in fills, images, shadings and
// forms, inside q/Q, with and without transparency, page after page: the
// page's display list keeps the colours of its marks past the restore that
// reclaims the page's objects, so it must own what it keeps. The job's block
// count catches what it frees twice or never.
TEST_F(PdfPeerTest, LocalColourSpacesOutliveThePageRestore) {
    const std::string icc(128, '\0');  // no usable profile: the alternate stands in
    const std::string image = std::string("\x00\x01\x02\x01", 4);
    const std::string form = "q /CS2 cs 0.5 sc 0 0 50 50 re f Q q 50 0 50 50 re W n /Sh1 sh Q";
    const struct {
        const char* name;
        const char* content;
        int x, y;             // a pixel of the first mark, left to right, rows top down
        int r, g, b;          // its colour, within 40; -1: painted, not the paper
    } cases[] = {
        {"iccbased fill", "q /CS0 cs 0.2 0.4 0.6 sc 0 0 50 50 re f Q", 10, 40, 51, 102, 153},
        {"indexed fill", "q /CS1 cs 1 sc 0 0 50 50 re f Q", 10, 40, 0, 255, 0},
        {"separation fill", "q /CS2 cs 1 sc 0 0 50 50 re f Q", 10, 40, 255, 0, 0},
        {"devicen fill", "q /CS3 cs 1 0 sc 0 0 50 50 re f Q", 10, 40, -1, -1, -1},
        {"indexed image", "q 50 0 0 50 0 0 cm /Im0 Do Q", 5, 45, 0, 0, 255},
        {"form", "q /Fm0 Do Q", 10, 40, 255, 128, 128},
        {"devicen shading", "q 0 0 200 100 re W n /Sh0 sh Q", 2, 25, 255, 255, 255},
        {"under alpha", "q /GS0 gs /CS2 cs 1 sc 0 0 50 50 re f /CS1 cs 2 sc 50 0 50 50 re f /Im0 Do Q", 10, 40,
         255, 128, 128},
    };
    const std::string resources =
        "/Resources << /ExtGState << /GS0 << /ca 0.5 >> >> /ColorSpace << /CS0 [/ICCBased 5 0 R] "
        "/CS1 [/Indexed /DeviceRGB 2 <ff000000ff000000ff>] "
        "/CS2 [/Separation /Spot /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [1 0 0] /N 1 >>] "
        "/CS3 [/DeviceN [/A /B] /DeviceRGB 9 0 R << /Colorants << >> >>] >> "
        "/XObject << /Im0 6 0 R /Fm0 7 0 R >> "
        "/Shading << /Sh0 << /ShadingType 2 /ColorSpace [/DeviceN [/A] /DeviceRGB << /FunctionType 2 /Domain [0 1] "
        "/C0 [1 1 1] /C1 [0 0 0] /N 1 >>] /Coords [0 0 200 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0] "
        "/C1 [1] /N 1 >> >> /Sh1 << /ShadingType 2 /ColorSpace [/Separation /Spot2 /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0 1 0] /N 1 >>] "
        "/Coords [50 0 100 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> >>";
    const std::string imageObject = "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 "
                                    "/ColorSpace [/Indexed /DeviceRGB 2 <ff000000ff000000ff>] /Length 4 >>\nstream\n" +
                                    image + "\nendstream";
    const std::string formObject = "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] " + resources +
                                   " /Length " + std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream";
    const int64_t base = vmLeakedBlocks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* group : {"", "/Group << /S /Transparency /CS /DeviceRGB >>"}) {
            SCOPED_TRACE(group);
            const std::string content = c.content;
            const std::string bytes = pdfFile({
                "<< /Type /Catalog /Pages 2 0 R >>",
                "<< /Type /Pages /Kids [3 0 R 8 0 R] /Count 2 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R " + resources + " " + group +
                    " >>",
                "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                "<< /N 3 /Alternate /DeviceRGB /Length " + std::to_string(icc.size()) + " >>\nstream\n" + icc +
                    "\nendstream",
                imageObject,
                formObject,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R " + resources + " " + group +
                    " >>",
                "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Length 17 >>\nstream\n{ pop pop 0 0 1 }"
                "\nendstream",
            });
            constexpr int32_t w = 100, h = 50;  // 200 x 100 points at 36 dpi
            gfxtest::defineStringFile(ctx());
            for (int page = 1; page <= 2; ++page) {
                SCOPED_TRACE(page);
                std::vector<uint8_t> memory(size_t(w) * h * 3, 0);
                ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
                const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                            ";dpi=36;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                            "p;buffer=" + buffer;
                ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"),
                          "");
                ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(page) + " PDFpage showpage"),
                          "");
                const uint8_t* p = &memory[(size_t(c.y) * w + size_t(c.x)) * 3];
                if (c.r < 0) {
                    EXPECT_LT(p[0] + p[1] + p[2], 600);
                } else {
                    EXPECT_NEAR(p[0], c.r, 40);
                    EXPECT_NEAR(p[1], c.g, 40);
                    EXPECT_NEAR(p[2], c.b, 40);
                }
                rasterOutUnregisterAll(ctx());
            }
        }
    }
    job.reset();
    EXPECT_EQ(vmLeakedBlocks(), base);
}

// The same in PostScript: a colour space made after a save, its marks
// recorded, the save restored and its memory handed out again to objects
// that stay alive before the page is played; then the job's block count.
TEST_F(PdfPeerTest, LocalColourSpacesOutliveARestoreBeforeThePage) {
    const struct {
        const char* name;
        const char* space;
        const char* colour;
        int r, g, b;  // -1: painted, not the paper
    } cases[] = {
        {"devicen with attributes",
         "[/DeviceN [/A /B] /DeviceRGB {pop pop 0 0 1} << /Subtype /NChannel /Colorants << >> >>]", "1 0", -1, -1, -1},
        {"devicen", "[/DeviceN [/A /B] /DeviceRGB {pop pop 0 0 1}]", "1 0", -1, -1, -1},
        {"indexed", "[/Indexed /DeviceRGB 1 <00ff00ff0000>]", "1", 255, 0, 0},
        {"separation", "[/Separation /Spot /DeviceRGB {dup dup 1 exch sub exch pop 0}]", "1", 255, 0, 0},
    };
    const int64_t base = vmLeakedBlocks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int32_t w = 100, h = 50;
        std::vector<uint8_t> memory(size_t(w) * h * 3, 0);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=36;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                    "p;buffer=" + buffer;
        ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
        ASSERT_EQ(run(std::string("save ") + c.space + " setcolorspace " + c.colour +
                      " setcolor 0 0 100 100 rectfill restore "
                      "/kept [0 1 200 { pop << /Subtype /NChannel /Colorants << >> >> } for] def showpage"),
                  "");
        const uint8_t* p = &memory[(25 * size_t(w) + 25) * 3];
        if (c.r < 0) {
            EXPECT_LT(p[0] + p[1] + p[2], 600);
        } else {
            EXPECT_NEAR(p[0], c.r, 40);
            EXPECT_NEAR(p[1], c.g, 40);
            EXPECT_NEAR(p[2], c.b, 40);
        }
        rasterOutUnregisterAll(ctx());
    }
    job.reset();
    EXPECT_EQ(vmLeakedBlocks(), base);
}

// Images that can show through go into the compositor, not down unblended
// or lost: under alpha and under their own soft mask; and marks after a
// gray soft mask, which must not turn the page's blending space gray.
TEST_F(PdfPeerTest, ImagesUnderAlphaAndSoftMasksComposite) {
    const std::string red(12, '\0');
    std::string redRows;
    for (int i = 0; i < 4; ++i) redRows += std::string("\xff\x00\x00", 3);
    const std::string gray(4, '\x80');
    std::string deepRows;
    for (int i = 0; i < 4; ++i) deepRows += std::string("\xff\xff\x00\x00\x00\x00", 6);
    const struct {
        const char* name;
        const char* content;
        int r, g, b;  // the pixel at (25, 25), within 24
    } cases[] = {
        {"image under alpha", "q /GS0 gs 100 0 0 100 0 0 cm /Im0 Do Q", 255, 128, 128},
        {"16-bit image under alpha", "q /GS0 gs 100 0 0 100 0 0 cm /Im2 Do Q", 255, 128, 128},
        {"soft-masked image", "q 100 0 0 100 0 0 cm /Im1 Do Q", 255, 127, 127},
        {"soft-masked image under alpha", "q /GS0 gs 100 0 0 100 0 0 cm /Im1 Do Q", 255, 191, 191},
        {"fill after a gray soft mask", "q 1 0 0 1 150 0 cm 50 0 0 50 0 0 cm /Im1 Do Q q /GS0 gs 1 0 0 rg 0 0 100 100 re f Q",
         255, 128, 128},
    };
    const std::string resources =
        "/Resources << /ExtGState << /GS0 << /ca 0.5 >> >> /XObject << /Im0 5 0 R /Im1 6 0 R /Im2 8 0 R >> >>";
    const std::string image = "/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.content;
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R " + resources +
                " /Group << /S /Transparency /CS /DeviceRGB >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< " + image + " /Length 12 >>\nstream\n" + redRows + "\nendstream",
            "<< " + image + " /SMask 7 0 R /Length 12 >>\nstream\n" + redRows + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray "
            "/Length 4 >>\nstream\n" + gray + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 16 /ColorSpace /DeviceRGB "
            "/Length 24 >>\nstream\n" + deepRows + "\nendstream",
        });
        constexpr int32_t w = kSmallWidth;
        std::vector<uint8_t> memory;
        ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory));
        const uint8_t* p = &memory[(25 * size_t(w) + 25) * 3];
        EXPECT_NEAR(p[0], c.r, 24);
        EXPECT_NEAR(p[1], c.g, 24);
        EXPECT_NEAR(p[2], c.b, 24);
        rasterOutUnregisterAll(ctx());
    }
}

// A group XObject of neither /I nor /K under a luminosity soft mask whose
// group draws a gray ramp image (a mask of four levels across the page):
// the group's two overlapping fills composite as one and go through the
// mask's samples, in each quarter the group's own colour at alpha x level
// over white (opaque fills came out unmasked).
TEST_F(PdfPeerTest, APlainGroupUnderAnImageSoftMaskCompositesThroughItsSamples) {
    const struct {
        const char* name;
        const char* group;
        double alpha;  // of each fill inside the group
    } cases[] = {
        {"opaque fills", "0 0 1 rg 0 0 200 100 re f 1 0 0 rg 50 0 100 100 re f", 1.0},
        {"fills at 0.5", "/H gs 0 0 1 rg 0 0 200 100 re f 1 0 0 rg 50 0 100 100 re f", 0.5},
    };
    const std::string ramp("\x00\x55\xaa\xff", 4);
    const std::string maskContent = "q 200 0 0 100 0 0 cm /Im0 Do Q";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = "q /SM gs /Fm0 Do Q";
        const std::string group = c.group;
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /SM "
            "<< /SMask << /Type /Mask /S /Luminosity /G 6 0 R >> >> >> /XObject << /Fm0 5 0 R >> >> /Group << /S "
            "/Transparency /CS /DeviceRGB >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency >> /Resources << "
            "/ExtGState << /H << /ca 0.5 >> >> >> /Length " +
                std::to_string(group.size()) + " >>\nstream\n" + group + "\nendstream",
            "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /CS /DeviceGray >> "
            "/Resources << /XObject << /Im0 7 0 R >> >> /Length " +
                std::to_string(maskContent.size()) + " >>\nstream\n" + maskContent + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 4 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray "
            "/Length 4 >>\nstream\n" + ramp + "\nendstream",
        });
        std::vector<uint8_t> memory;
        ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory));
        for (int quarter = 0; quarter < 4; ++quarter) {
            const int x = quarter * 25 + 12;
            const double level = double(static_cast<uint8_t>(ramp[size_t(quarter)])) / 255.0;
            // The group alone: blue over the page, red over its middle half.
            const bool red = quarter == 1 || quarter == 2;
            double cr = 0, cg = 0, cb = c.alpha, a = c.alpha;  // premultiplied, after the blue fill
            if (red) {
                cr = c.alpha + cr * (1 - c.alpha);
                cg = cg * (1 - c.alpha);
                cb = cb * (1 - c.alpha);
                a = c.alpha + a * (1 - c.alpha);
            }
            const double f = a * level;
            const double want[3] = {255 * (1 - f + cr / a * f), 255 * (1 - f + cg / a * f), 255 * (1 - f + cb / a * f)};
            const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + size_t(x)) * 3];
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], 12) << "quarter " << quarter << " channel " << k;
        }
        rasterOutUnregisterAll(ctx());
    }
}

// An alpha soft mask takes its content's opacity, whatever its colour: black
// marks let the fill through (read as luminosity they would hide it).
TEST_F(PdfPeerTest, AnAlphaSoftMaskTakesItsContentsOpacity) {
    const std::string content = "q /SM gs 0 0 1 rg 0 0 200 100 re f Q";
    const std::string maskContent = "0 g 0 0 100 100 re f /H gs 150 0 50 100 re f";
    const std::string bytes = pdfFile({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /SM "
        "<< /SMask << /Type /Mask /S /Alpha /G 5 0 R >> >> >> >> /Group << /S /Transparency /CS /DeviceRGB >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency >> /Resources << "
        "/ExtGState << /H << /ca 0.5 >> >> >> /Length " +
            std::to_string(maskContent.size()) + " >>\nstream\n" + maskContent + "\nendstream",
    });
    std::vector<uint8_t> memory;
    ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory));
    // Quarters: opaque, opaque, nothing painted, half opaque.
    const double alpha[4] = {1, 1, 0, 0.5};
    for (int quarter = 0; quarter < 4; ++quarter) {
        const int x = quarter * 25 + 12;
        const double a = alpha[quarter];
        const double want[3] = {255 * (1 - a), 255 * (1 - a), 255};
        const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + size_t(x)) * 3];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], 12) << "quarter " << quarter << " channel " << k;
    }
    rasterOutUnregisterAll(ctx());
}

// A half-opaque fill the engine holds, then an opaque image under a clip
// that forces the flush: the held fill must come out whole, outside the
// image's clip as well as inside it (outside it was lost).
TEST_F(PdfPeerTest, HeldMarksFlushedByAClippedImageKeepTheirWholeShape) {
    std::string blueRows;
    for (int i = 0; i < 4; ++i) blueRows += std::string("\x00\x00\xff", 3);
    const struct {
        const char* name;
        const char* content;
    } cases[] = {
        {"image without a clip", "q /GS0 gs 1 0 0 rg 0 0 200 100 re f Q q 50 0 0 50 150 0 cm /Im0 Do Q"},
        {"image under a clip of the whole page",
         "q /GS0 gs 1 0 0 rg 0 0 200 100 re f Q q 0 0 200 100 re W n 50 0 0 50 150 0 cm /Im0 Do Q"},
        {"image under a clip of the right half",
         "q /GS0 gs 1 0 0 rg 0 0 200 100 re f Q q 100 0 100 100 re W n 50 0 0 50 150 0 cm /Im0 Do Q"},
        {"image under a clip of its own square",
         "q /GS0 gs 1 0 0 rg 0 0 200 100 re f Q q 150 0 50 50 re W n 50 0 0 50 150 0 cm /Im0 Do Q"},
        {"image under a triangular clip",
         "q /GS0 gs 1 0 0 rg 0 0 200 100 re f Q q 100 0 m 200 0 l 200 100 l h W n 50 0 0 50 150 0 cm /Im0 Do Q"},
    };
    const std::string resources =
        "/Resources << /ExtGState << /GS0 << /ca 0.5 >> >> /XObject << /Im0 5 0 R >> >>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.content;
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R " + resources +
                " /Group << /S /Transparency /CS /DeviceRGB >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
            "/Length 12 >>\nstream\n" + blueRows + "\nendstream",
        });
        constexpr int32_t w = kSmallWidth;
        std::vector<uint8_t> memory;
        ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory));
        const struct {
            const char* where;
            int x, y;  // pixel, from the top left
            int r, g, b;
        } probes[] = {
            {"left of every clip", 25, 25, 255, 128, 128},
            {"top left corner", 2, 2, 255, 128, 128},
            {"inside the half clip, above the image", 60, 10, 255, 128, 128},
            {"right of the image's square, above it", 90, 10, 255, 128, 128},
            {"the image", 90, 40, 0, 0, 255},
            {"bottom left corner", 5, 45, 255, 128, 128},
        };
        for (const auto& p : probes) {
            SCOPED_TRACE(p.where);
            const uint8_t* px = &memory[(size_t(p.y) * size_t(w) + size_t(p.x)) * 3];
            EXPECT_NEAR(px[0], p.r, 24);
            EXPECT_NEAR(px[1], p.g, 24);
            EXPECT_NEAR(px[2], p.b, 24);
        }
        rasterOutUnregisterAll(ctx());
    }
}

// A half-opaque mark after a flush (forced by an opaque image) blends over
// what the flush painted, not over white; where nothing was painted it still
// blends over white, and a second flush keeps the blend. A half-opaque mark
// over an opaque image that went down blends over the image, after flushes
// too (the image was dropped by the flush and the mark blended over white).
TEST_F(PdfPeerTest, MarksAfterAFlushBlendOverWhatItPainted) {
    std::string blueRows;
    for (int i = 0; i < 4; ++i) blueRows += std::string("\x00\x00\xff", 3);
    const char* halfRed = "q /GS0 gs 1 0 0 rg 0 0 200 100 re f Q ";
    const char* image = "q 50 0 0 50 150 0 cm /Im0 Do Q ";
    const struct Probe {
        int x, y;  // pixel, from the top left; x < 0 ends the list
        int r, g, b;
    } none = {-1, 0, 0, 0, 0};
    const struct {
        const char* name;
        std::string content;
        Probe probes[3];
    } cases[] = {
        {"half blue over the flushed half red",
         std::string(halfRed) + image + "q /GS0 gs 0 0 1 rg 0 0 20 20 re f Q",
         {{5, 45, 128, 64, 191}, {25, 25, 255, 128, 128}, {90, 40, 0, 0, 255}}},
        {"half blue over untouched white",
         std::string("q /GS0 gs 1 0 0 rg 0 50 200 50 re f Q ") + image + "q /GS0 gs 0 0 1 rg 0 0 20 20 re f Q",
         {{5, 45, 127, 127, 255}, {25, 10, 255, 128, 128}, none}},
        {"half blue under a clip",
         std::string(halfRed) + image + "q 0 0 10 10 re W n /GS0 gs 0 0 1 rg 0 0 20 20 re f Q",
         {{2, 47, 128, 64, 191}, {7, 41, 255, 128, 128}, none}},
        {"half blue multiplied over the flushed half red",
         std::string(halfRed) + image + "q /GS1 gs 0 0 1 rg 0 0 20 20 re f Q",
         {{5, 45, 128, 64, 128}, {25, 25, 255, 128, 128}, none}},
        {"a second flush keeps the blend",
         std::string(halfRed) + image + "q /GS0 gs 0 0 1 rg 0 0 20 20 re f Q q 20 0 0 20 150 80 cm /Im0 Do Q",
         {{5, 45, 128, 64, 191}, {25, 25, 255, 128, 128}, {80, 5, 0, 0, 255}}},
        // The opaque image went down as it came; the engine kept it to blend over (it blended over white).
        {"half red over the image gone down",
         std::string(image) + "q /GS0 gs 1 0 0 rg 120 0 80 50 re f Q",
         {{90, 40, 128, 0, 128}, {65, 40, 255, 128, 128}, {90, 10, 255, 255, 255}}},
        {"half red over the image gone down, flushed by another",
         std::string(image) + "q /GS0 gs 1 0 0 rg 120 0 80 50 re f Q q 20 0 0 20 0 80 cm /Im0 Do Q",
         {{90, 40, 128, 0, 128}, {65, 40, 255, 128, 128}, {5, 5, 0, 0, 255}}},
        // A flush between the image and the mark (forced by a second image
        // over held marks): the kept image is still what the mark blends over.
        {"half red over the image gone down, after a flush",
         std::string(image) + "q /GS0 gs 0 0 1 rg 0 50 50 50 re f Q q 20 0 0 20 0 0 cm /Im0 Do Q " +
             "q /GS0 gs 1 0 0 rg 120 0 80 50 re f Q",
         {{90, 40, 128, 0, 128}, {65, 40, 255, 128, 128}, {5, 45, 0, 0, 255}}},
        {"half red over the image gone down, after two flushes",
         std::string(image) + "q /GS0 gs 0 0 1 rg 0 50 50 50 re f Q q 20 0 0 20 0 0 cm /Im0 Do Q " +
             "q /GS0 gs 0 0 1 rg 50 50 50 50 re f Q q 20 0 0 20 60 0 cm /Im0 Do Q " +
             "q /GS0 gs 1 0 0 rg 120 0 80 50 re f Q",
         {{90, 40, 128, 0, 128}, {65, 40, 255, 128, 128}, {35, 45, 0, 0, 255}}},
    };
    const std::string resources =
        "/Resources << /ExtGState << /GS0 << /ca 0.5 >> /GS1 << /ca 0.5 /BM /Multiply >> >> "
        "/XObject << /Im0 5 0 R >> >>";
    const int64_t base = vmLeakedBlocks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R " + resources +
                " /Group << /S /Transparency /CS /DeviceRGB >> >>",
            "<< /Length " + std::to_string(c.content.size()) + " >>\nstream\n" + c.content + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
            "/Length 12 >>\nstream\n" + blueRows + "\nendstream",
        });
        constexpr int32_t w = kSmallWidth;
        std::vector<uint8_t> memory;
        ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory));
        for (const Probe& p : c.probes) {
            if (p.x < 0) continue;
            SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
            const uint8_t* px = &memory[(size_t(p.y) * size_t(w) + size_t(p.x)) * 3];
            EXPECT_NEAR(px[0], p.r, 8);
            EXPECT_NEAR(px[1], p.g, 8);
            EXPECT_NEAR(px[2], p.b, 8);
        }
        rasterOutUnregisterAll(ctx());
    }
    // The images kept past the flushes go with the page.
    job.reset();
    EXPECT_EQ(vmLeakedBlocks(), base);
}

// Images of another colour model than their group's, shadings inside soft
// masks and groups, pattern fills and strokes under alpha and opaque images
// in isolated groups, each checked column by column against the
// transparency formula (colours converted with the colour layer's formulas:
// k = 1 - max(r, g, b), c = 1 - r - k and r = (1 - c)(1 - k)) and against
// the peer (with its device formulas where CMYK is involved). CMYK images in
// gray and RGB groups came out opaque, a radial shading inside a luminosity
// mask was painted past the mask onto the page, and an opaque image inside
// an isolated group was lost.
TEST_F(PdfPeerTest, ImagesOfOtherModelsAndShadingsComposite) {
    enum Want { kRedBlue, kRedBlueHalf, kQuarterGrayHalf, kMaskHalves, kMaskRamp, kHalfRamp, kHalfHalves, kPeerOnly };
    const struct {
        const char* name;
        const char* content;
        Want want;
        const char* page = "DeviceRGB";  // the page group's space
    } cases[] = {
        {"an RGB image at 0.5 in a CMYK group", "/FmRgb Do", kRedBlueHalf},
        {"a gray image at 0.5 in a CMYK group", "/FmGray Do", kQuarterGrayHalf},
        {"a CMYK image at 0.5 in the RGB page group", "q /H gs 200 0 0 100 0 0 cm /ImCmyk Do Q", kRedBlueHalf},
        {"a 16-bit CMYK image at 0.5 in the RGB page group", "q /H gs 200 0 0 100 0 0 cm /ImCmyk16 Do Q",
         kRedBlueHalf},
        {"a CMYK image at 0.5 in a gray group", "/FmCmykGray Do", kQuarterGrayHalf},
        {"a luminosity mask of a CMYK image", "q /SMCmyk gs 0 0 1 rg 0 0 200 100 re f Q", kMaskHalves},
        {"a luminosity mask of an axial shading", "q /SMAxial gs 0 0 1 rg 0 0 200 100 re f Q", kMaskRamp},
        {"a luminosity mask of a radial shading", "q /SMRadial gs 0 0 1 rg 0 0 200 100 re f Q", kPeerOnly},
        {"an axial shading at 0.5 in an isolated group", "/FmAxial Do", kHalfRamp},
        {"a tiling pattern stroke at 0.5", "q /H gs /Pattern CS /P1 SCN 30 w 0 50 m 200 50 l S Q", kHalfHalves},
        {"a tiling pattern fill at 0.5 in an isolated group", "/FmTiling Do", kHalfHalves},
        {"a radial shading at 0.5", "q /H gs /ShRadial sh Q", kPeerOnly},
        {"an opaque RGB image in an isolated group", "/FmIso2 Do", kRedBlue},
        {"an opaque CMYK image in an isolated group", "/FmIso Do", kRedBlue},
        {"a CMYK image at 0.5 in the CMYK page group", "q /H gs 200 0 0 100 0 0 cm /ImCmyk Do Q", kRedBlueHalf,
         "DeviceCMYK"},
        {"a CMYK image at 0.5 in the gray page group", "q /H gs 200 0 0 100 0 0 cm /ImCmykGray Do Q",
         kQuarterGrayHalf, "DeviceGray"},
    };
    const std::string rgb("\xff\x00\x00\x00\x00\xff", 6);
    const std::string rgb16("\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff", 12);
    const std::string gray("\x40\xff", 2);
    const std::string cmyk("\x00\xff\xff\x00\xff\xff\x00\x00", 8);
    const std::string cmyk16("\x00\x00\xff\xff\xff\xff\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00", 16);
    // Gray 0.25 on the left, white on the right, in CMYK.
    const std::string cmykGray("\x00\x00\x00\xbf\x00\x00\x00\x00", 8);
    const std::string cmykMask("\x00\x00\x00\xff\x00\x00\x00\x00", 8);
    const std::string axial =
        "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 200 0] /Extend [true true] /Function << "
        "/FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>";
    const std::string radial =
        "<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [100 50 0 100 50 80] /Extend [true true] /Function << "
        "/FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >> >>";
    const std::string cell = "0 g 0 0 100 100 re f 1 g 100 0 100 100 re f";
    auto image = [](const char* space, int bits, const std::string& data) {
        return "<< /Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent " + std::to_string(bits) +
               " /ColorSpace /" + space + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
               "\nendstream";
    };
    auto form = [](const char* space, const std::string& content, const char* more = "") {
        return "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /CS /" +
               std::string(space) + std::string(more) + " >> /Resources 20 0 R /Length " +
               std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
    };
    auto draw = [](const char* name) { return std::string("/H gs 200 0 0 100 0 0 cm /") + name + " Do"; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.content;
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources 20 0 R /Group << /S "
            "/Transparency /CS /" + std::string(c.page) + " >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            image("DeviceRGB", 8, rgb),                                                         // 5
            image("DeviceRGB", 16, rgb16),                                                      // 6
            image("DeviceGray", 8, gray),                                                       // 7
            image("DeviceCMYK", 8, cmyk),                                                       // 8
            image("DeviceCMYK", 16, cmyk16),                                                    // 9
            image("DeviceCMYK", 8, cmykGray),                                                   // 10
            image("DeviceCMYK", 8, cmykMask),                                                   // 11
            form("DeviceCMYK", draw("ImRgb")),                                                  // 12
            form("DeviceCMYK", draw("ImGray")),                                                 // 13
            form("DeviceCMYK", draw("ImRgb16")),                                                // 14
            form("DeviceGray", draw("ImCmykGray")),                                             // 15
            form("DeviceGray", "200 0 0 100 0 0 cm /ImCmykMask Do"),                            // 16
            form("DeviceGray", "/ShAxial sh"),                                                  // 17
            form("DeviceGray", "/ShRadial sh"),                                                 // 18
            form("DeviceRGB", "/H gs /ShAxial sh", " /I true"),                                 // 19
            "<< /ExtGState << /H << /ca 0.5 /CA 0.5 >> /SMCmyk << /SMask << /Type /Mask /S /Luminosity /G 16 0 R >> >> "
            "/SMAxial << /SMask << /Type /Mask /S /Luminosity /G 17 0 R >> >> /SMRadial << /SMask << /Type /Mask /S "
            "/Luminosity /G 18 0 R >> >> >> /Shading << /ShAxial " + axial + " /ShRadial " + radial +
                " >> /Pattern << /P1 21 0 R >> /XObject << /ImRgb 5 0 R /ImRgb16 6 0 R /ImGray 7 0 R /ImCmyk 8 0 R "
                "/ImCmyk16 9 0 R /ImCmykGray 10 0 R /ImCmykMask 11 0 R /FmRgb 12 0 R /FmGray 13 0 R /FmRgb16 14 0 R "
                "/FmCmykGray 15 0 R /FmAxial 19 0 R /FmTiling 22 0 R /FmIso 23 0 R /FmIso2 24 0 R >> >>",  // 20
            "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 200 100] /XStep 200 /YStep 100 /Resources "
            "<< >> /Length " + std::to_string(cell.size()) + " >>\nstream\n" + cell + "\nendstream",  // 21
            form("DeviceRGB", "/H gs /Pattern cs /P1 scn 0 0 200 100 re f", " /I true"),            // 22
            form("DeviceRGB", "200 0 0 100 0 0 cm /ImCmyk Do", " /I true"),                     // 23
            form("DeviceRGB", "200 0 0 100 0 0 cm /ImRgb Do", " /I true"),                      // 24
        });
        std::vector<uint8_t> memory;
        ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory));
        for (int x : {4, 20, 40, 49, 50, 60, 80, 95}) {
            if (c.want == kPeerOnly) break;
            const double t = (2.0 * x + 1) / 200.0;
            const bool left = x < 50;
            double want[3] = {0, 0, 0};
            auto over = [&](double alpha, double r, double g, double b) {
                want[0] = 255 * (1 - alpha + alpha * r);
                want[1] = 255 * (1 - alpha + alpha * g);
                want[2] = 255 * (1 - alpha + alpha * b);
            };
            switch (c.want) {
            case kRedBlue: left ? over(1, 1, 0, 0) : over(1, 0, 0, 1); break;
            case kRedBlueHalf: left ? over(0.5, 1, 0, 0) : over(0.5, 0, 0, 1); break;
            case kQuarterGrayHalf: left ? over(0.5, 0.25, 0.25, 0.25) : over(0.5, 1, 1, 1); break;
            case kMaskHalves: over(left ? 0.0 : 1.0, 0, 0, 1); break;
            case kMaskRamp: over(t, 0, 0, 1); break;
            case kHalfRamp: over(0.5, t, t, t); break;
            case kHalfHalves: over(0.5, left ? 0 : 1, left ? 0 : 1, left ? 0 : 1); break;
            case kPeerOnly: break;
            }
            const double tolerance = c.want == kMaskRamp || c.want == kHalfRamp ? 8 : 3;
            const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + size_t(x)) * 3];
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], tolerance) << "column " << x << " channel " << k;
        }
        char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        // CMYK colours against the peer's device formulas, not its profiles.
        const bool cmyk = std::string(c.name).find("CMYK") != std::string::npos;
        const std::string peer = peerPage(path, cmyk ? "-dUseFastColor" : "");
        std::remove(path);
        ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
        const std::string ours = "P6\n" + std::to_string(kSmallWidth) + " " + std::to_string(kSmallHeight) +
                                 "\n255\n" + std::string(memory.begin(), memory.end());
        const rastertest::Comparison r = rastertest::compareImages(ours, peer);
        ASSERT_EQ(r.error, "");
        std::printf("%-52s psnr %.2f boxed %.2f\n", c.name, r.psnr, r.psnrBoxed);
        EXPECT_GE(r.psnrBoxed, 30.0);
        rasterOutUnregisterAll(ctx());
    }
}

// Gray, RGB and CMYK images at 0.5 on a CMYK page group rendered into a
// 32-bit CMYK band: the engine blends in CMYK, so gray and RGB rows are
// converted to it (k = 1 - max(r, g, b), c = 1 - r - k; gray is K = 1 - g),
// 16-bit rows as well; the inks against the formula and against the peer's
// CMYK output with its device formulas. (Gray and RGB images were painted
// opaque, past the alpha.)
TEST_F(PdfPeerTest, ImagesOfOtherModelsCompositeIntoACmykBand) {
    const struct {
        const char* name;
        const char* image;
        uint8_t left[4], right[4];  // the inks at 0.5 on each half
    } cases[] = {
        {"an RGB image", "ImRgb", {0, 128, 128, 0}, {128, 128, 0, 0}},
        {"a 16-bit RGB image", "ImRgb16", {0, 128, 128, 0}, {128, 128, 0, 0}},
        {"a gray image", "ImGray", {0, 0, 0, 96}, {0, 0, 0, 0}},
        {"a CMYK image", "ImCmyk", {0, 128, 128, 0}, {128, 128, 0, 0}},
    };
    const std::string rgb("\xff\x00\x00\x00\x00\xff", 6);
    const std::string rgb16("\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff", 12);
    const std::string gray("\x40\xff", 2);
    const std::string cmyk("\x00\xff\xff\x00\xff\xff\x00\x00", 8);
    auto image = [](const char* space, int bits, const std::string& data) {
        return "<< /Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent " + std::to_string(bits) +
               " /ColorSpace /" + space + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
               "\nendstream";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string("q /H gs 200 0 0 100 0 0 cm /") + c.image + " Do Q";
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /H "
            "<< /ca 0.5 >> >> /XObject << /ImRgb 5 0 R /ImRgb16 6 0 R /ImGray 7 0 R /ImCmyk 8 0 R >> >> /Group << "
            "/S /Transparency /CS /DeviceCMYK >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            image("DeviceRGB", 8, rgb),
            image("DeviceRGB", 16, rgb16),
            image("DeviceGray", 8, gray),
            image("DeviceCMYK", 8, cmyk),
        });
        std::vector<uint8_t> memory;
        ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory, 4));
        for (int x : {4, 25, 45, 55, 75, 95}) {
            const uint8_t* want = x < 50 ? c.left : c.right;
            const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + size_t(x)) * 4];
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], want[k], 3) << "column " << x << " ink " << k;
        }
        char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        const std::string peer = peerPage(path, "-dUseFastColor", "pamcmyk32");
        std::remove(path);
        ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
        const std::string ours = "P7\nWIDTH " + std::to_string(kSmallWidth) + "\nHEIGHT " +
                                 std::to_string(kSmallHeight) + "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n" +
                                 std::string(memory.begin(), memory.end());
        const rastertest::Comparison r = rastertest::compareImages(ours, peer);
        ASSERT_EQ(r.error, "");
        std::printf("%-20s psnr %.2f boxed %.2f\n", c.name, r.psnr, r.psnrBoxed);
        EXPECT_GE(r.psnrBoxed, 30.0);
        rasterOutUnregisterAll(ctx());
    }
}

// An isolated CMYK group on the RGB page group blends in CMYK and is
// converted into RGB at its end, directly on the page as inside an RGB
// group (directly on the page it switched the page group's space, whose
// backdrop then lacked its K word: everything came out black). The values
// by the colour layer's formulas: gray 0.5 is K 0.5, red M = Y = 1.
TEST_F(PdfPeerTest, AnIsolatedCmykGroupBlendsInCmyk) {
    const struct {
        const char* name;
        const char* content;
        int r, g, b;
    } cases[] = {
        {"half red over gray", "0.5 g 0 0 200 100 re f /H gs 1 0 0 rg 0 0 200 100 re f", 191, 96, 96},
        {"opaque red", "1 0 0 rg 0 0 200 100 re f", 255, 0, 0},
        {"half magenta-yellow", "/H gs 0 1 1 0 k 0 0 200 100 re f", 255, 128, 128},
        {"gray", "0.5 g 0 0 200 100 re f", 128, 128, 128},
    };
    for (const auto& c : cases)
        for (const char* where : {"/Fm Do", "/Fo Do"}) {
            SCOPED_TRACE(std::string(c.name) + " " + where);
            const std::string form = c.content, outer = "/Fm Do", content = where;
            const std::string bytes = pdfFile({
                "<< /Type /Catalog /Pages 2 0 R >>",
                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /XObject << "
                "/Fm 5 0 R /Fo 6 0 R >> >> /Group << /S /Transparency /CS /DeviceRGB >> >>",
                "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /I true /CS "
                "/DeviceCMYK >> /Resources << /ExtGState << /H << /ca 0.5 >> >> >> /Length " +
                    std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream",
                "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /I true /CS "
                "/DeviceRGB >> /Resources << /XObject << /Fm 5 0 R >> >> /Length " +
                    std::to_string(outer.size()) + " >>\nstream\n" + outer + "\nendstream",
            });
            std::vector<uint8_t> memory;
            ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory));
            const uint8_t* px = &memory[(size_t(25) * kSmallWidth + 50) * 3];
            EXPECT_NEAR(px[0], c.r, 3);
            EXPECT_NEAR(px[1], c.g, 3);
            EXPECT_NEAR(px[2], c.b, 3);
        }
}


namespace {

// The first pixel of row y, column x of an uncompressed 16-bit RGB TIFF as
// the peer writes it (tiff48nc); false when it is not one.
bool tiffPixel16(const std::string& t, int32_t x, int32_t y, uint16_t out[3]) {
    if (t.size() < 8 || (t.compare(0, 4, std::string("II*\0", 4)) != 0 && t.compare(0, 4, "MM\0*") != 0))
        return false;
    const bool little = t[0] == 'I';
    auto at = [&](size_t o, int bytes) -> uint32_t {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            const uint32_t b = uint8_t(t[o + size_t(little ? i : bytes - 1 - i)]);
            v |= b << (8 * i);
        }
        return v;
    };
    const size_t ifd = at(4, 4);
    if (ifd + 2 > t.size()) return false;
    const uint32_t count = at(ifd, 2);
    if (ifd + 2 + size_t(count) * 12 > t.size()) return false;
    uint32_t width = 0, rowsPerStrip = 0, strips = 0, stripsAt = 0, bits = 0, stripType = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + size_t(i) * 12;
        const uint32_t tag = at(e, 2), type = at(e + 2, 2), n = at(e + 4, 4);
        const uint32_t value = type == 3 ? at(e + 8, 2) : at(e + 8, 4);
        if (tag == 256) width = value;
        else if (tag == 258) bits = n == 1 ? value : at(value, 2);
        else if (tag == 278) rowsPerStrip = value;
        else if (tag == 273) strips = n, stripsAt = n == 1 ? e + 8 : value, stripType = type;
    }
    if (bits != 16 || !width || !rowsPerStrip || !strips || int64_t(x) >= int64_t(width)) return false;
    const uint32_t strip = uint32_t(y) / rowsPerStrip;
    if (strip >= strips) return false;
    const int size = stripType == 3 ? 2 : 4;
    const size_t base = at(stripsAt + size_t(strip) * size_t(size), size);
    const size_t pixel = base + (size_t(uint32_t(y) % rowsPerStrip) * width + size_t(x)) * 6;
    if (pixel + 6 > t.size()) return false;
    for (int k = 0; k < 3; ++k) out[k] = uint16_t(at(pixel + size_t(2 * k), 2));
    return true;
}

std::string readRam(VmContext* ctx, const std::string& name) {
    int64_t bytes = -1;
    if (fsFileStatus(ctx, name.c_str(), &bytes, nullptr, nullptr, nullptr, nullptr) != 0 || bytes < 0) return "";
    const VmValue f = fsOpenFile(ctx, name.c_str(), FM_READ, 0);
    if (vmIsCode(f)) return "";
    std::string s(size_t(bytes), '\0');
    const int e = fileReadBytes(ctx, f, reinterpret_cast<uint8_t*>(s.data()), int32_t(bytes));
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    return e ? "" : s;
}

// An 8-bit gray or RGB TIFF file decoded by libtiff as a PGM or PPM, with
// its samples inverted when asked ("" when unreadable).
std::string tiffAsPnm(const std::string& path, bool invert = false) {
    std::string pnm;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return pnm;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (bits == 8 && (samples == 1 || samples == 3) && w > 0 && h > 0 && size_t(TIFFScanlineSize(tif)) == size_t(w) * samples) {
        std::string rows(size_t(w) * samples * h, '\0');
        bool ok = true;
        for (uint32_t y = 0; y < h && ok; ++y) ok = TIFFReadScanline(tif, rows.data() + size_t(y) * w * samples, y, 0) >= 0;
        if (invert)
            for (char& c : rows) c = char(255 - uint8_t(c));
        if (ok) pnm = std::string(samples == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + rows;
    }
    TIFFClose(tif);
    return pnm;
}

// A built-in profile of the colour manager into a "%ram%" file.
void putProfile(VmContext* ctx, const char* name, bool (*profile)(const uint8_t*&, uint32_t&)) {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(profile(bytes, size));
    VmValue f = fsOpenFile(ctx, name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(f));
    ASSERT_EQ(fileWriteBytes(ctx, f, bytes, int32_t(size)), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
}

// A file written to the RAM device decoded as above.
std::string ramTiffAsPnm(VmContext* ctx, const std::string& name, bool invert = false) {
    const std::string bytes = readRam(ctx, name);
    if (bytes.empty()) return "";
    const std::string path = "/tmp/pdfpeer-" + std::to_string(getpid()) + "-ram.tif";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const std::string pnm = tiffAsPnm(path, invert);
    std::remove(path.c_str());
    return pnm;
}

}  // namespace

// 16-bit images into a 16-bit output with "Enable16BitTransparency" on keep
// their 16 bits through the compositor: opaque, at alpha 0.5, as gray in the
// RGB page group, in an isolated group at 0.5 and under a 16-bit soft mask,
// each pixel against the formula computed at 16 bits and against the peer's
// 16-bit rendering (tiff48nc). Samples cut to 8 bits anywhere on the road
// come out as multiples of 257, up to 128 levels away. With the switch off
// the same image composites from its high bytes.
TEST_F(PdfPeerTest, DeepImagesCompositeAtSixteenBits) {
    auto sample = [](const char* s, int k) { return double(uint8_t(s[2 * k]) * 256 + uint8_t(s[2 * k + 1])); };
    const char* rgb = "\x12\xf0\x80\x7f\xc0\x40";
    const char* gray = "\x53\x9c";
    const char* mask = "\x40\x31";
    const struct {
        const char* name;
        const char* content;
        double alpha;    // of the image over white
        bool grayImage;  // Im1 rather than Im0
    } cases[] = {
        {"an opaque 16-bit RGB image", "q 200 0 0 100 0 0 cm /Im0 Do Q", 1.0, false},
        {"a 16-bit RGB image at 0.5", "q /H gs 200 0 0 100 0 0 cm /Im0 Do Q", 0.5, false},
        {"a 16-bit gray image at 0.5 in the RGB page group", "q /H gs 200 0 0 100 0 0 cm /Im1 Do Q", 0.5, true},
        {"a 16-bit RGB image in an isolated group at 0.5", "q /H gs /Fm0 Do Q", 0.5, false},
        {"a 16-bit RGB image under its 16-bit soft mask", "q 200 0 0 100 0 0 cm /Im2 Do Q",
         sample(mask, 0) / 65535.0, false},
    };
    const std::string rows = std::string(rgb, 6) + std::string(rgb, 6);
    const std::string grayRows = std::string(gray, 2) + std::string(gray, 2);
    const std::string maskRows = std::string(mask, 2) + std::string(mask, 2);
    const std::string form = "q 200 0 0 100 0 0 cm /Im0 Do Q";
    const std::string image = "/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 16 ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.content;
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /H "
            "<< /ca 0.5 >> >> /XObject << /Im0 5 0 R /Im1 6 0 R /Im2 7 0 R /Fm0 9 0 R >> >> /Group << /S "
            "/Transparency /CS /DeviceRGB >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< " + image + "/ColorSpace /DeviceRGB /Length 12 >>\nstream\n" + rows + "\nendstream",
            "<< " + image + "/ColorSpace /DeviceGray /Length 4 >>\nstream\n" + grayRows + "\nendstream",
            "<< " + image + "/ColorSpace /DeviceRGB /SMask 8 0 R /Length 12 >>\nstream\n" + rows + "\nendstream",
            "<< " + image + "/ColorSpace /DeviceGray /Length 4 >>\nstream\n" + maskRows + "\nendstream",
            "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /I true >> "
            "/Resources << /XObject << /Im0 5 0 R >> >> /Length " + std::to_string(form.size()) +
                " >>\nstream\n" + form + "\nendstream",
        });
        double want[3];
        for (int k = 0; k < 3; ++k)
            want[k] = 65535 * (1 - c.alpha) + c.alpha * (c.grayImage ? sample(gray, 0) : sample(rgb, k));
        const size_t at = 25 * size_t(kSmallWidth) + 25;
        for (const char* road : {"", ";cc"}) {
            SCOPED_TRACE(road);
            std::vector<uint16_t> planes[3];
            ASSERT_NO_FATAL_FAILURE(paintDeepPdfPage(bytes, planes, true, road));
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(planes[k][at], want[k], 6) << "channel " << k;
        }
        if (!c.grayImage) {
            // Off, the samples are their high bytes: within half an 8-bit level of the 8-bit formula.
            std::vector<uint16_t> planes[3];
            ASSERT_NO_FATAL_FAILURE(paintDeepPdfPage(bytes, planes, false));
            for (int k = 0; k < 3; ++k) {
                const double high = std::floor(sample(rgb, k) / 256);
                EXPECT_NEAR(planes[k][at] / 257.0, 255 * (1 - c.alpha) + c.alpha * high, 1.0) << "channel " << k;
            }
        }
        char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        const std::string peer = peerPage(path, "", "tiff48nc");
        std::remove(path);
        ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
        uint16_t theirs[3];
        ASSERT_TRUE(tiffPixel16(peer, 25, 25, theirs));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(theirs[k], want[k], 6) << "the peer, channel " << k;
    }
}

namespace {

// The blend functions of the PDF transparency model on additive colours
// (components 0..1, n of them), backdrop b and source s. A CMYK colour takes
// part as its complement: the first three as RGB for the non-separable
// modes, the fourth from the source (Luminosity) or the backdrop.
struct Colour {
    double c[4];
};

double lum(const Colour& x) { return 0.3 * x.c[0] + 0.59 * x.c[1] + 0.11 * x.c[2]; }

Colour clipColour(Colour x) {
    const double l = lum(x);
    const double n = std::min({x.c[0], x.c[1], x.c[2]}), m = std::max({x.c[0], x.c[1], x.c[2]});
    for (int k = 0; k < 3; ++k) {
        double& v = x.c[k];
        if (n < 0) v = l + (v - l) * l / (l - n);
        if (m > 1) v = l + (v - l) * (1 - l) / (m - l);
    }
    return x;
}

Colour setLum(Colour x, double l) {
    const double d = l - lum(x);
    for (int k = 0; k < 3; ++k) x.c[k] += d;
    return clipColour(x);
}

double sat(const Colour& x) { return std::max({x.c[0], x.c[1], x.c[2]}) - std::min({x.c[0], x.c[1], x.c[2]}); }

Colour setSat(Colour x, double s) {
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return x.c[a] < x.c[b]; });
    double& lo = x.c[order[0]];
    double& mid = x.c[order[1]];
    double& hi = x.c[order[2]];
    if (hi > lo) {
        mid = (mid - lo) * s / (hi - lo);
        hi = s;
    } else {
        mid = hi = 0;
    }
    lo = 0;
    return x;
}

double separable(const std::string& mode, double b, double s) {
    if (mode == "Multiply") return b * s;
    if (mode == "Screen") return b + s - b * s;
    auto hardLight = [](double b, double s) { return s <= 0.5 ? b * 2 * s : b + (2 * s - 1) - b * (2 * s - 1); };
    if (mode == "Overlay") return hardLight(s, b);
    if (mode == "HardLight") return hardLight(b, s);
    if (mode == "Darken") return std::min(b, s);
    if (mode == "Lighten") return std::max(b, s);
    if (mode == "ColorDodge") return b == 0 ? 0 : b >= 1 - s ? 1 : b / (1 - s);
    if (mode == "ColorBurn") return b == 1 ? 1 : 1 - b >= s ? 0 : 1 - (1 - b) / s;
    // Soft light here is the backdrop raised to a power, 2 (1 - s) up to one
    // half and 1.5 - s above: it meets the model's curve at s = 0, 0.5 and 1
    // and lies within a few levels of it between.
    if (mode == "SoftLight") return std::pow(b, s <= 0.5 ? 2 * (1 - s) : 1.5 - s);
    if (mode == "Difference") return std::abs(b - s);
    if (mode == "Exclusion") return b + s - 2 * b * s;
    return s;  // Normal
}

Colour blend(const std::string& mode, const Colour& b, const Colour& s, int n) {
    Colour r = b;
    if (mode == "Hue") r = setLum(setSat(s, sat(b)), lum(b));
    else if (mode == "Saturation") r = setLum(setSat(b, sat(s)), lum(b));
    else if (mode == "Color") r = setLum(s, lum(b));
    else if (mode == "Luminosity") r = setLum(b, lum(s));
    else
        for (int k = 0; k < n; ++k) r.c[k] = separable(mode, b.c[k], s.c[k]);
    if (n == 4 && mode == "Luminosity") r.c[3] = s.c[3];
    else if (n == 4 && (mode == "Hue" || mode == "Saturation" || mode == "Color")) r.c[3] = b.c[3];
    return r;
}

// One element of alpha a, colour s and blend mode over (c, alpha), by the
// model's compositing formula; alpha becomes their union.
void compositeElement(const std::string& mode, Colour& c, double& alpha, const Colour& s, double a, int n) {
    const double union_ = 1 - (1 - alpha) * (1 - a);
    const Colour mixed = blend(mode, c, s, n);
    for (int k = 0; k < n; ++k)
        c.c[k] = (1 - a / union_) * c.c[k] + a / union_ * ((1 - alpha) * s.c[k] + alpha * mixed.c[k]);
    alpha = union_;
}

// A group of the given elements over an opaque backdrop, isolated or not,
// knockout or not, composited Normal at alpha 1 onto the backdrop.
Colour groupOverBackdrop(const std::string& mode, const Colour& backdrop, const std::vector<Colour>& elements,
                         double a, bool isolated, bool knockout, int n) {
    const Colour c0 = backdrop;
    const double alpha0 = isolated ? 0 : 1;
    Colour c = c0;
    double alpha = alpha0, groupAlpha = 0;
    for (const Colour& s : elements) {
        if (knockout) {
            c = c0;
            alpha = alpha0;
            groupAlpha = 0;
        }
        compositeElement(mode, c, alpha, s, a, n);
        groupAlpha = 1 - (1 - groupAlpha) * (1 - a);
    }
    // The backdrop's share taken out again.
    if (!isolated)
        for (int k = 0; k < n; ++k) c.c[k] += (c.c[k] - c0.c[k]) * (alpha0 / groupAlpha - alpha0);
    Colour out{};
    for (int k = 0; k < n; ++k) out.c[k] = (1 - groupAlpha) * backdrop.c[k] + groupAlpha * c.c[k];
    return out;
}

}  // namespace

// Every blend mode over a colourful backdrop, in isolated, non-isolated and
// knockout groups, in an RGB page group into a 24-bit RGB band and in a CMYK
// page group into a 32-bit CMYK band: each patch a backdrop fill and a group
// of two fills at 0.6 in the mode, the second over the patch's right half.
// The centre of each half against the formulas computed here, and the page
// against the peer.
TEST_F(PdfPeerTest, EveryBlendModeInIsolatedNonIsolatedAndKnockoutGroups) {
    const char* modes[] = {"Normal",     "Multiply",  "Screen",     "Overlay", "Darken",     "Lighten",
                           "ColorDodge", "ColorBurn", "HardLight",  "SoftLight", "Difference", "Exclusion",
                           "Hue",        "Saturation", "Color",     "Luminosity"};
    constexpr double kAlpha = 0.6;
    const struct {
        const char* name;
        const char* group;
        bool isolated, knockout;
    } kinds[] = {
        {"non-isolated groups", "/S /Transparency", false, false},
        {"isolated groups", "/S /Transparency /I true", true, false},
        {"knockout groups", "/S /Transparency /K true", false, true},
    };
    // The colours as the content gives them (RGB, or CMYK inks).
    const struct {
        const char* name;
        int n;
        Colour backdrop, first, second;
    } spaces[] = {
        {"RGB", 3, {{0.8, 0.35, 0.15}}, {{0.2, 0.6, 0.9}}, {{0.9, 0.8, 0.2}}},
        {"CMYK", 4, {{0.1, 0.6, 0.8, 0.05}}, {{0.7, 0.25, 0.05, 0.1}}, {{0.05, 0.2, 0.75, 0.3}}},
    };
    for (const auto& space : spaces) {
        SCOPED_TRACE(space.name);
        const int n = space.n;
        auto fillText = [&](const Colour& x) {
            char t[96];
            if (n == 3) std::snprintf(t, sizeof t, "%g %g %g rg", x.c[0], x.c[1], x.c[2]);
            else std::snprintf(t, sizeof t, "%g %g %g %g k", x.c[0], x.c[1], x.c[2], x.c[3]);
            return std::string(t);
        };
        // The model works on additive values: inks are complemented.
        auto additive = [&](Colour x) {
            if (n == 4)
                for (double& v : x.c) v = 1 - v;
            return x;
        };
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.name);
            std::string content, xobjects;
            std::vector<std::string> forms;
            for (int i = 0; i < 16; ++i) {
                const int x0 = 25 * (i % 8), y0 = i < 8 ? 50 : 0;
                content += "q " + fillText(space.backdrop) + " " + std::to_string(x0) + " " + std::to_string(y0) +
                           " 25 50 re f 1 0 0 1 " + std::to_string(x0) + " " + std::to_string(y0) + " cm /Fm" +
                           std::to_string(i) + " Do Q\n";
                xobjects += "/Fm" + std::to_string(i) + " " + std::to_string(5 + i) + " 0 R ";
                const std::string body = "/G gs " + fillText(space.first) + " 0 0 25 50 re f " +
                                         fillText(space.second) + " 12.5 0 12.5 50 re f";
                forms.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 25 50] /Group << " +
                                std::string(kind.group) + " >> /Resources << /ExtGState << /G << /ca 0.6 /BM /" +
                                modes[i] + " >> >> >> /Length " + std::to_string(body.size()) + " >>\nstream\n" +
                                body + "\nendstream");
            }
            std::vector<std::string> bodies = {
                "<< /Type /Catalog /Pages 2 0 R >>",
                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /XObject << " +
                    xobjects + ">> >> /Group << /S /Transparency /CS /Device" + space.name + " >> >>",
                "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            };
            bodies.insert(bodies.end(), forms.begin(), forms.end());
            const std::string bytes = pdfFile(bodies);
            std::vector<uint8_t> memory;
            ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory, n));
            for (int i = 0; i < 16; ++i) {
                const double x0 = 25 * (i % 8), y0 = i < 8 ? 50 : 0;
                const Colour b = additive(space.backdrop), s1 = additive(space.first), s2 = additive(space.second);
                const Colour left = groupOverBackdrop(modes[i], b, {s1}, kAlpha, kind.isolated, kind.knockout, n);
                const Colour right =
                    groupOverBackdrop(modes[i], b, {s1, s2}, kAlpha, kind.isolated, kind.knockout, n);
                const int32_t y = int32_t((100 - (y0 + 25)) / 2);
                for (const auto& [xPoints, want] : {std::pair{x0 + 6.25, left}, std::pair{x0 + 18.75, right}}) {
                    const int32_t x = int32_t(xPoints / 2);
                    const uint8_t* p = &memory[(size_t(y) * kSmallWidth + size_t(x)) * size_t(n)];
                    for (int k = 0; k < n; ++k) {
                        const double v = std::clamp(want.c[k], 0.0, 1.0);
                        EXPECT_NEAR(p[k], 255 * (n == 4 ? 1 - v : v), 3)
                            << modes[i] << (xPoints - x0 < 12.5 ? " left" : " right") << " component " << k;
                    }
                }
            }
            char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
            const int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(fd);
            const std::string peer = n == 4 ? peerPage(path, "-dUseFastColor", "pamcmyk32") : peerPage(path);
            std::remove(path);
            ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
            const std::string ours =
                (n == 4 ? "P7\nWIDTH " + std::to_string(kSmallWidth) + "\nHEIGHT " + std::to_string(kSmallHeight) +
                              "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"
                        : "P6\n" + std::to_string(kSmallWidth) + " " + std::to_string(kSmallHeight) + "\n255\n") +
                std::string(memory.begin(), memory.end());
            const rastertest::Comparison r = rastertest::compareImages(ours, peer);
            ASSERT_EQ(r.error, "");
            std::printf("%-5s %-20s psnr %.2f boxed %.2f\n", space.name, kind.name, r.psnr, r.psnrBoxed);
            EXPECT_GE(r.psnrBoxed, 30.0);
            rasterOutUnregisterAll(ctx());
        }
    }
}

// A page of transparent vector marks, text and groups played from the
// display list in one band and in bands of 64 rows gives the same pixels;
// with images, within 2 levels (the composited regions are cut by every
// band they cross). So does the list taking the page's images, with
// "@transparency" below it compositing each band (its page begun within the
// band's rows, its regions flushed after the band's play).
TEST_F(PdfPeerTest, APageInOneBandAndIn64RowBandsAgrees) {
    const outputtest::ImageSinkOn sink;
    const std::string vector =
        "0.9 0.6 0.1 rg 10 10 180 80 re f "
        "q /A gs 0.1 0.3 0.9 rg 40 20 100 70 re f Q "
        "q /M gs 0.8 0.1 0.5 rg 120 5 70 60 re f Q "
        "q /A gs 0 0.5 0 RG 4 w 5 95 m 195 5 l S Q "
        "q /SM gs 0.2 0.7 0.7 rg 0 0 200 100 re f Q "
        "q /Fm0 Do Q "
        "q /A gs BT /F1 28 Tf 12 40 Td 0.1 0.1 0.1 rg (Bands agree) Tj ET Q "
        "q /K gs BT /F1 20 Tf 20 12 Td 0.7 0 0 rg (Knockout text) Tj ET Q";
    std::string rows;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) rows += char(x * 32), rows += char(y * 32), rows += char(128);
    std::string maskRows;
    for (int x = 0; x < 8; ++x) maskRows += char(255 - x * 30);
    const std::string group = "/B gs 0.9 0.9 0 rg 60 30 80 40 re f 0 0.8 0.8 rg 100 50 80 40 re f";
    const std::string maskGroup = "0.3 g 0 0 100 100 re f 1 g 100 0 100 100 re f";
    const struct {
        const char* name;
        std::string content;
        int tolerance;
    } cases[] = {
        {"vector marks and text", vector, 0},
        {"with images", vector + " q /A gs 30 0 0 60 150 20 cm /Im0 Do Q q 40 0 0 40 20 50 cm /Im1 Do Q", 2},
        // Nothing opaque below: every mark composites over the page's background.
        {"over the bare page",
         "q /A gs BT /F1 30 Tf 8 60 Td 0.2 0.2 0.8 rg (Alpha text) Tj ET Q q /Fm0 Do Q "
         "q 50 0 0 50 140 2 cm /Im1 Do Q q /SM gs 0.9 0.2 0.1 rg 0 0 200 30 re f Q "
         "q /M gs 0.1 0.6 0.3 rg 5 2 60 96 re f Q",
         2},
        // The list holds what the pattern painters made of each paint: the
        // paint's group takes its alpha, its marks paint plainly inside.
        {"patterns and shadings at alpha",
         "0.9 0.6 0.1 rg 10 10 180 80 re f q /A gs /Pattern cs /P1 scn 20 20 160 60 re f Q "
         "q /A gs /Pattern cs /P0 scn 0 0 100 50 re f Q q /A gs 100 50 100 50 re W n /Sh0 sh Q "
         "q /A gs /Pattern cs /P1 scn BT /F1 30 Tf 10 60 Td (Pattern) Tj ET Q",
         2},
        // A gray image in the RGB group, a masked image (the engine leaves
        // it to the devices below), and an opaque image over a held fill.
        {"images of other models, masked, and over held marks",
         vector + " q /A gs 40 0 0 40 10 10 cm /Im2 Do Q q /A gs 40 0 0 40 60 50 cm /Im3 Do Q "
                  "q /A gs 0.2 0.8 0.2 rg 100 0 100 60 re f Q q 50 0 0 50 120 5 cm /Im0 Do Q",
         2},
        // Image masks at alpha over an opaque fill and over the bare page,
        // at the page and inside a group: composited as fills on both roads.
        {"image masks at alpha",
         "0.9 0.6 0.1 rg 10 10 180 80 re f q /A gs 0.1 0.2 0.9 rg 60 0 0 60 20 20 cm /Im4 Do Q "
         "q /A gs 0.8 0.1 0.1 rg 40 0 0 40 150 55 cm /Im4 Do Q q /Fm0 Do Q "
         "q /M gs 0.1 0.7 0.2 rg 50 0 0 50 90 5 cm /Im4 Do Q",
         2},
        // Image masks filled with a pattern at alpha: each delivery of rows
        // is a pattern paint clipped to its rows' pixels (through the list
        // the clip was converted again and neighbouring deliveries shared a
        // row: a seam at every one).
        {"pattern-filled image masks at alpha",
         "0.9 0.6 0.1 rg 10 10 180 80 re f q /A gs /Pattern cs /P1 scn 60 0 0 60 20 20 cm /Im4 Do Q "
         "q /A gs /Pattern cs /P1 scn 37 0 0 53 120 31 cm /Im4 Do Q",
         2},
    };
    std::string grayRows;
    for (int i = 0; i < 64; ++i) grayRows += char(i * 4);
    const std::string stencil("\xf0\xf0\xf0\xf0\x0f\x0f\x0f\x0f", 8);
    const std::string cell = "0 0 1 rg 0 0 10 10 re f 1 0 0 rg 10 10 10 10 re f";
    const std::string axial =
        "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] /Function << /FunctionType 2 /Domain [0 1] "
        "/C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /A "
            "<< /ca 0.5 /CA 0.5 >> /M << /ca 0.7 /BM /Multiply >> /K << /ca 0.6 /TK true >> /SM << /SMask << "
            "/Type /Mask /S /Luminosity /G 6 0 R >> >> >> /XObject << /Fm0 5 0 R /Im0 7 0 R /Im1 8 0 R /Im2 11 0 R "
            "/Im3 12 0 R /Im4 13 0 R >> /Pattern << /P1 10 0 R /P0 << /PatternType 2 /Shading " + axial + " >> >> /Shading << "
            "/Sh0 " + axial + " >> /Font << "
            "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Group << /S /Transparency /CS "
            "/DeviceRGB >> >>",
            "<< /Length " + std::to_string(c.content.size()) + " >>\nstream\n" + c.content + "\nendstream",
            "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /K true >> /Resources "
            "<< /ExtGState << /B << /ca 0.6 /BM /Difference >> >> >> /Length " +
                std::to_string(group.size()) + " >>\nstream\n" + group + "\nendstream",
            "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /CS /DeviceGray >> "
            "/Length " + std::to_string(maskGroup.size()) + " >>\nstream\n" + maskGroup + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
            "/Length 192 >>\nstream\n" + rows + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
            "/SMask 9 0 R /Length 192 >>\nstream\n" + rows + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 8 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray "
            "/Length 8 >>\nstream\n" + maskRows + "\nendstream",
            "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 /Resources << >> "
            "/Length " + std::to_string(cell.size()) + " >>\nstream\n" + cell + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceGray "
            "/Length 64 >>\nstream\n" + grayRows + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
            "/Mask 13 0 R /Length 192 >>\nstream\n" + rows + "\nendstream",
            "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true /Length 8 >>\nstream\n" + stencil +
                "\nendstream",
        });
        // 417 x 208 pixels at 150 dpi; 64 rows of three 8-bit planes (each row padded to 424 bytes) a band.
        constexpr int32_t w = 417, h = 208;
        const std::string bands = ";parallel;bandsize=" + std::to_string(64 * 3 * 424);
        std::string whole[3], banded[3], below[3];
        // "@transparency" above the list: the page composited as it is run.
        disclistSetImageSink(false);
        paintPlanes(bytes, "filebandseparation", ";parallel", w, h, 150, whole);
        if (!HasFatalFailure()) paintPlanes(bytes, "filebandseparation", bands, w, h, 150, banded);
        // The list taking the page's images (the default): "@transparency"
        // below it composites band by band (images kept at their resolution).
        disclistSetImageSink(true);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(run("<< /EnableDownsampling false >> setuserparams"), "");
        ASSERT_NO_FATAL_FAILURE(paintPlanes(bytes, "filebandseparation", bands, w, h, 150, below));
        for (const auto& [road, planes] : {std::pair{"transparency above the list", &banded},
                                           std::pair{"transparency below the list", &below}}) {
            int painted = 0, differing = 0, worst = 0;
            for (int k = 0; k < 3; ++k)
                for (size_t i = 0; i < whole[k].size(); ++i) {
                    const int a = uint8_t(whole[k][i]), b = uint8_t((*planes)[k][i]);
                    painted += a != uint8_t(whole[k][0]);
                    differing += a != b;
                    worst = std::max(worst, std::abs(a - b));
                }
            std::printf("%-24s %-28s %d samples painted, %d differ, by at most %d\n", c.name, road, painted,
                        differing, worst);
            EXPECT_GT(painted, w * h / 2) << road;  // marks over the page's background
            EXPECT_LE(worst, c.tolerance) << road;
        }
    }
}

// A page with transparency recorded into "@disclist" and played in bands of
// 8 rows through "@transparency" below it, with the n-th allocation of the
// play failing, for every n until the page completes: each play answers
// VMerror or completes, and the completed page is the page painted without
// failures; when the job ends no block is left (the sanitizer flavour also
// sees nothing freed touched).
TEST_F(PdfPeerTest, EveryAllocationFailureOfABandedTransparencyPageAnswersVMerrorAndLeaksNothing) {
    const outputtest::ImageSinkOn sink;
    const std::string bytes = outputtest::transparencyPage("Bands", false);
    disclistSetImageSink(true);
    gfxtest::defineStringFile(ctx());
    // Three 8-bit planes through the memory writer, 8 rows a band (rows
    // padded to 104 bytes): 7 bands.
    std::vector<uint8_t> memory(size_t(kSmallWidth) * kSmallHeight * 3);
    std::string buffers, strides;
    for (int k = 0; k < 3; ++k) {
        uint8_t* plane = memory.data() + size_t(k) * kSmallWidth * kSmallHeight;
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), plane, size_t(kSmallWidth) * kSmallHeight));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(plane));
        buffers += (buffers.empty() ? "" : ",") + std::string(buffer);
        strides += (strides.empty() ? "" : ",") + std::to_string(kSmallWidth);
    }
    const std::string select = "<< /OutputDevice (filebandseparation;parallel;bandsize=" + std::to_string(8 * 3 * 104) +
                               ";bits=8;format=mem;buffers=" + buffers + ";strides=" + strides +
                               ";inverts=0,0,0;dpi=36;width=" + std::to_string(kSmallWidth) + "p;height=" +
                               std::to_string(kSmallHeight) +
                               "p) /SeparationColorNames [ ] /SeparationOrder [ /Red /Green /Blue ] "
                               "/ProcessColorModel /DeviceRGB /Separations true /EndPage {exch pop 2 ne} bind >> "
                               "setpagedevice";
    // The glyphs a page list used stay held once their font is gone (the
    // store's reset does not let them go): room for those of every run here,
    // so that no run paints its text as outlines for want of cache.
    ASSERT_EQ(run("<< /MaxFontCache 33554432 >> setsystemparams "
                  "currentcacheparams 3 -1 roll pop 33554432 3 1 roll setcacheparams"),
              "");
    const std::string record = outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage";
    auto page = [&](int fail, std::string& error) {
        std::fill(memory.begin(), memory.end(), uint8_t(0));
        ASSERT_EQ(run(select), "");
        ASSERT_EQ(run(record), "");
        // The page lies in the list with the compositor below it.
        DeviceNode* list = devHead(ctx());
        while (list && std::strcmp(list->desc->name, "@disclist") != 0) list = list->next;
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list->next, nullptr);
        ASSERT_STREQ(list->next->desc->name, "@transparency");
        gMemFailAfter = fail;
        error = run("showpage");
    };
    const int64_t base = vmLeakedBlocks();
    std::string error;
    ASSERT_NO_FATAL_FAILURE(page(-1, error));
    ASSERT_EQ(error, "");
    const std::vector<uint8_t> want = memory;
    ASSERT_NE(want, std::vector<uint8_t>(want.size(), 0xff)) << "a blank page";
    bool finished = false;
    int failed = 0;
    for (int fail = 0; fail < 20000 && !finished; ++fail) {
        ASSERT_NO_FATAL_FAILURE(page(fail, error));
        finished = gMemFailAfter >= 0 && error.empty();
        gMemFailAfter = -1;
        if (!error.empty()) ++failed;
        ASSERT_TRUE(error.empty() || error == "VMerror") << "allocation " << fail << ": " << error;
        if (finished) {
            EXPECT_EQ(memory, want) << "the page completed at allocation " << fail;
        }
    }
    EXPECT_TRUE(finished) << "the page completes once no allocation fails";
    EXPECT_GT(failed, 50) << "the play allocates";
    // The page after them all is whole.
    ASSERT_NO_FATAL_FAILURE(page(-1, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(memory, want);
    rasterOutUnregisterAll(ctx());
    job.reset();
    EXPECT_EQ(vmLeakedBlocks(), base);
}

// The bands of a page list with "@transparency" below it are played once per
// tile area: a page of transparent vector marks and text in 64-row bands,
// every tile alone (a limit of 1), at the default limit and without tile
// areas, gives the pixels of the page composited directly (the device above
// the list); every tile alone takes more plays than the bands.
TEST_F(PdfPeerTest, BandsPlayedInTileAreasAreTheDirectRender) {
    struct Restore {
        ~Restore() {
            trSetTilePasses(true, 0);
            disclistSetImageSink(false);
        }
    } restore;
    const std::string content =
        "0.9 0.6 0.1 rg 10 10 180 80 re f "
        "q /A gs 0.1 0.3 0.9 rg 40 20 100 70 re f Q "
        "q /M gs 0.8 0.1 0.5 rg 120 5 70 60 re f Q "
        "q /A gs 0 0.5 0 RG 4 w 5 95 m 195 5 l S Q "
        "0 0 0.6 RG 1.5 w 3 3 194 94 re S "
        "q /A gs BT /F1 28 Tf 12 40 Td 0.1 0.1 0.1 rg (Tile areas) Tj ET Q "
        "BT /F1 14 Tf 120 80 Td 0.5 0 0 rg (Opaque) Tj ET";
    const std::string bytes = pdfFile({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /A "
        "<< /ca 0.5 /CA 0.5 >> /M << /ca 0.7 /BM /Multiply >> >> /Font << /F1 << /Type /Font /Subtype /Type1 "
        "/BaseFont /Helvetica >> >> >> /Group << /S /Transparency /CS /DeviceRGB >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    });
    // 417 x 208 pixels at 150 dpi (tiles of 256: two columns, one row); 64
    // rows of three 8-bit planes (each row padded to 424 bytes) a band.
    constexpr int32_t w = 417, h = 208;
    const std::string bands = ";parallel;bandsize=" + std::to_string(64 * 3 * 424);
    std::string direct[3];
    disclistSetImageSink(false);
    trSetTilePasses(false, 0);
    ASSERT_NO_FATAL_FAILURE(paintPlanes(bytes, "filebandseparation", bands, w, h, 150, direct));
    disclistSetImageSink(true);
    int painted = 0;
    for (const std::string& plane : direct)
        for (const char v : plane) painted += uint8_t(v) != 0xff;
    EXPECT_GT(painted, w * h) << "the page is painted";
    uint64_t plays[2] = {0, 0};
    const struct {
        bool on;
        uint32_t limit;
    } roads[] = {{true, 1}, {true, 0}, {false, 0}};
    for (const auto& road : roads) {
        SCOPED_TRACE(std::string(road.on ? "tile areas, limit " + std::to_string(road.limit) : "no tile areas"));
        trSetTilePasses(road.on, road.limit);
        const uint64_t before = trTilePassesBegun();
        std::string planes[3];
        ASSERT_NO_FATAL_FAILURE(paintPlanes(bytes, "filebandseparation", bands, w, h, 150, planes));
        const uint64_t begun = trTilePassesBegun() - before;
        if (road.on) plays[road.limit == 1 ? 0 : 1] = begun;
        else EXPECT_EQ(begun, 0u);
        int differing = 0;
        for (int k = 0; k < 3; ++k)
            for (size_t i = 0; i < direct[k].size(); ++i) differing += direct[k][i] != planes[k][i];
        std::printf("%s limit %u: %llu plays of areas, %d samples unlike the direct render\n",
                    road.on ? "areas" : "no areas", road.limit, static_cast<unsigned long long>(begun), differing);
        EXPECT_EQ(differing, 0);
    }
    // Four bands, each holding marks in both tiles of its row.
    EXPECT_EQ(plays[0], 8u) << "every tile alone: two plays a band";
    EXPECT_EQ(plays[1], 4u) << "the default limit: one play a band";
}

// Image masks through the list taking the page's images, with
// "@transparency" below it: a Type 3 font whose glyphs are inline image masks,
// upright, quarter-turned and turned (drawn inside the text object, so not at
// the page group: the glyph images
// went into the engine and were never composited there, and the text was
// missing), an opaque image mask at the page, and an image mask and a
// glyph's image at alpha 0.5, which the engine composites as the fill of
// their set samples (blue at half over white) on both roads (the device
// above the list sent them down opaque). The page is the page painted
// directly, the marks at alpha within 2 levels.
TEST_F(PdfPeerTest, ImageMasksThroughTheListAreComposited) {
    const outputtest::ImageSinkOn sink;
    std::string halves(8, '\0');
    for (int y = 0; y < 8; ++y) halves[size_t(y)] = char(y < 4 ? 0xF0 : 0x0F);
    const std::string glyph = "1000 0 0 0 1000 1000 d1 q 1000 0 0 1000 0 0 cm BI /W 8 /H 8 /IM true /BPC 1 /D [1 0] ID " +
                              halves + " EI Q";
    // Upright, quarter-turned and turned by 30 degrees.
    const std::string content = "1 0 0 rg BT /F1 40 Tf 20 30 Td (AA) Tj ET "
                                "BT /F1 1 Tf 0 25 -25 0 45 2 Tm (A) Tj 17.32 10 -10 17.32 100 2 Tm (A) Tj ET "
                                "q 40 0 0 40 150 10 cm BI /W 8 /H 8 /IM true /BPC 1 ID " + halves + " EI Q "
                                "q /T gs 0 0 1 rg 40 0 0 40 110 60 cm BI /W 8 /H 8 /IM true /BPC 1 ID " + halves +
                                " EI Q q /T gs 0 0 1 rg BT /F1 30 Tf 160 65 Td (A) Tj ET Q";
    const std::string bytes = pdfFile({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << "
        "/T << /ca 0.5 >> >> /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /sq 6 0 R >> /Encoding << /Type /Encoding /Differences [65 /sq] >> /FirstChar 65 "
        "/LastChar 65 /Widths [1000] /Resources << >> >>",
        "<< /Length " + std::to_string(glyph.size()) + " >>\nstream\n" + glyph + "\nendstream",
    });
    std::vector<uint8_t> direct, banded;
    disclistSetImageSink(false);
    paintSmallPdfPage(bytes, direct);
    disclistSetImageSink(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, banded));
    // The mask and the glyph at alpha: columns 55 to 100, rows 0 to 20.
    auto underAlpha = [](int32_t x, int32_t y) { return x >= 55 && y < 20; };
    int glyphRed = 0, quarterRed = 0, turnedRed = 0, differing = 0, worst = 0;
    for (int32_t y = 0; y < kSmallHeight; ++y)
        for (int32_t x = 0; x < kSmallWidth; ++x) {
            const uint8_t* a = &direct[(size_t(y) * kSmallWidth + size_t(x)) * 3];
            const uint8_t* b = &banded[(size_t(y) * kSmallWidth + size_t(x)) * 3];
            const bool red = b[0] == 255 && b[1] == 0 && b[2] == 0;
            if (red && x < 50 && y < 35) ++glyphRed;
            if (red && x < 25 && y >= 36) ++quarterRed;
            if (red && x >= 44 && x < 60 && y >= 36) ++turnedRed;
            if (!underAlpha(x, y)) differing += std::memcmp(a, b, 3) != 0;
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(a[k]) - int(b[k])));
        }
    EXPECT_GT(glyphRed, 100) << "the glyphs' images";
    EXPECT_GT(quarterRed, 20) << "the quarter-turned glyph's image";
    EXPECT_GT(turnedRed, 20) << "the turned glyph's image";
    EXPECT_EQ(differing, 0) << "pixels unlike the page painted directly";
    EXPECT_LE(worst, 2);
    // The mask's and the glyph's painted halves.
    for (const auto& [road, page] : {std::pair{"direct", &direct}, std::pair{"through the list", &banded}})
        for (const auto& [name, x] : {std::pair{"mask", 70}, std::pair{"glyph", 83}}) {
            SCOPED_TRACE(std::string(road) + ", " + name);
            const uint8_t* centre = &(*page)[(5 * size_t(kSmallWidth) + size_t(x)) * 3];
            EXPECT_NEAR(centre[0], 127.5, 3);
            EXPECT_NEAR(centre[1], 127.5, 3);
            EXPECT_EQ(centre[2], 255);
        }
}

// Images inside a transparency group (so not at the page group), among them
// one the engine takes no raster of: an image with a stencil /Mask, one with
// a Decode array and one masked by a colour key (samples with a mask, which
// through the list taking the page's images went into the engine as an
// object it never painted); in an RGB page group into an RGB band and in a
// CMYK one into a CMYK band (where the device kept a copy of the samples of
// an image going down, with no converter to the group's model: typecheck).
// They go down or composite as on the direct road, within 2 levels of it.
TEST_F(PdfPeerTest, ImagesTheEngineCannotTakeThroughTheList) {
    const outputtest::ImageSinkOn sink;
    std::string rows;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) rows += char(x * 32), rows += char(y * 32), rows += char(200);
    std::string mask(8, '\0');  // of the first image
    for (int y = 0; y < 8; ++y) mask[size_t(y)] = char(y < 4 ? 0x0F : 0xF0);
    const std::string content = "0.9 0.9 0.2 rg 0 0 200 100 re f /Fm0 Do";
    for (const int n : {3, 4}) {
    SCOPED_TRACE(n == 3 ? "RGB" : "CMYK");
    // In the CMYK group the masked image alone, larger.
    const std::string group =
        n == 3 ? "q 40 0 0 40 10 10 cm /Im0 Do Q q 40 0 0 40 60 10 cm /Im1 Do Q q 40 0 0 40 110 10 cm /Im2 Do Q"
               : "q 80 0 0 80 60 10 cm /Im2 Do Q";
    const std::string bytes = pdfFile({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /XObject << /Fm0 5 0 R "
        ">> >> /Group << /S /Transparency /CS /Device" + std::string(n == 3 ? "RGB" : "CMYK") + " >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /I true >> /Resources << "
        "/XObject << /Im0 6 0 R /Im1 7 0 R /Im2 9 0 R >> >> /Length " + std::to_string(group.size()) +
            " >>\nstream\n" + group + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Mask 8 0 R "
        "/Length 192 >>\nstream\n" + rows + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Decode [1 0 "
        "1 0 1 0] /Length 192 >>\nstream\n" + rows + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true /Length 8 >>\nstream\n" + mask +
            "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Mask [0 100 "
        "0 100 0 255] /Length 192 >>\nstream\n" + rows + "\nendstream",
    });
    std::vector<uint8_t> direct, banded;
    disclistSetImageSink(false);
    paintSmallPdfPage(bytes, direct, n);
    disclistSetImageSink(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, banded, n));
    const uint8_t* backdrop = &direct[0];
    int painted = 0, worst = 0;
    for (size_t i = 0; i < direct.size(); i += size_t(n)) {
        painted += std::memcmp(&direct[i], backdrop, size_t(n)) != 0;
        for (size_t k = 0; k < size_t(n); ++k)
            worst = std::max(worst, std::abs(int(direct[i + k]) - int(banded[i + k])));
    }
    // The first image paints through its stencil /Mask: half its area.
    EXPECT_GT(painted, 800) << "the images over the backdrop";
    EXPECT_LE(worst, 2);
    }
}

// Text at alpha 0.5 whose two square glyphs overlap (a Type 3 font): without
// text knockout the overlap holds both glyphs, with it only the later one
// (the knockout group's alpha counted twice before: 0.25), and a fill after
// the text paints at 0.5 again; in an RGB page group into an RGB band and in
// a CMYK one into a CMYK band. Each part against the formula, and the page
// against the peer.
TEST_F(PdfPeerTest, TextAtAlphaAndTextKnockout) {
    const struct {
        const char* name;
        const char* knockout;
        int layers;  // in the overlap
    } cases[] = {
        {"text at alpha 0.5", "false", 2},
        {"text knockout at alpha 0.5", "true", 1},
    };
    const std::string glyph = "1000 0 0 0 1000 1000 d1 0 0 1000 1000 re f";
    for (const int n : {3, 4}) {
        SCOPED_TRACE(n == 3 ? "RGB" : "CMYK");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Red over white, or magenta ink over none.
            const std::string content = std::string("q /T gs ") + (n == 3 ? "1 0 0 rg" : "0 1 0 0 k") +
                                        " BT /F1 40 Tf 20 30 Td [(A) 500 (A)] TJ ET " +
                                        (n == 3 ? "0 0 1 rg" : "1 0 0 0 k") + " 120 30 40 40 re f Q";
            const std::string bytes = pdfFile({
                "<< /Type /Catalog /Pages 2 0 R >>",
                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << "
                "/T << /ca 0.5 /CA 0.5 /TK " + std::string(c.knockout) + " >> >> /Font << /F1 5 0 R >> >> /Group << /S "
                "/Transparency /CS /Device" + (n == 3 ? "RGB" : "CMYK") + " >> >>",
                "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                "/CharProcs << /sq 6 0 R >> /Encoding << /Type /Encoding /Differences [65 /sq] >> /FirstChar 65 "
                "/LastChar 65 /Widths [1000] /Resources << >> >>",
                "<< /Length " + std::to_string(glyph.size()) + " >>\nstream\n" + glyph + "\nendstream",
            });
            std::vector<uint8_t> memory;
            ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory, n));
            // The first glyph alone (x 20 to 40), the overlap (40 to 60), the second alone (60 to 80), outside.
            const struct {
                int32_t x;
                int layers;
            } parts[] = {{15, 1}, {25, c.layers}, {35, 1}, {45, 0}};
            // The fill after the text object paints at the text's alpha again: blue, or cyan ink.
            const uint8_t* fill = &memory[(25 * size_t(kSmallWidth) + 70) * size_t(n)];
            for (int k = 0; k < n; ++k)
                EXPECT_NEAR(fill[k], n == 3 ? (k == 2 ? 255 : 127.5) : (k == 0 ? 127.5 : 0), 3) << "fill component " << k;
            for (const auto& part : parts) {
                const double rest = std::pow(0.5, part.layers);  // of the white left
                const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + size_t(part.x)) * size_t(n)];
                for (int k = 0; k < n; ++k) {
                    const double want = n == 3 ? (k == 0 ? 255 : 255 * rest) : (k == 1 ? 255 * (1 - rest) : 0);
                    EXPECT_NEAR(p[k], want, 3) << "column " << part.x << " component " << k;
                }
            }
            char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
            const int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(fd);
            const std::string peer = n == 4 ? peerPage(path, "-dUseFastColor", "pamcmyk32") : peerPage(path);
            std::remove(path);
            ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
            const std::string ours =
                (n == 4 ? "P7\nWIDTH " + std::to_string(kSmallWidth) + "\nHEIGHT " + std::to_string(kSmallHeight) +
                              "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"
                        : "P6\n" + std::to_string(kSmallWidth) + " " + std::to_string(kSmallHeight) + "\n255\n") +
                std::string(memory.begin(), memory.end());
            const rastertest::Comparison r = rastertest::compareImages(ours, peer);
            ASSERT_EQ(r.error, "");
            std::printf("%-5s %-28s psnr %.2f boxed %.2f\n", n == 3 ? "RGB" : "CMYK", c.name, r.psnr, r.psnrBoxed);
            EXPECT_GE(r.psnrBoxed, 30.0);
            rasterOutUnregisterAll(ctx());
        }
    }
}

// Every page of the suite through the PDF reader into filebanddirect (24-bit
// RGB, ";cc" with the built-in profiles) and antialiased (box filter, factor
// 4), against the peer on the same page at 72 dpi (the poster at 18, and
// at 72 in ThePosterThroughAntialiasedAt72Dpi); each
// page's figures go to the log. filebanddirect is held against the peer without anti-aliasing and
// antialiased against the peer's 4-bit alpha. The floors are each file's
// lowest page today less half a decibel: the peer darkens pixels a glyph
// touches where the row rasteriser takes those whose centre it covers (text
// pages through filebanddirect), CMYK pages go through other conversions, and
// the shading and transparency pages are those of the other peer tests.
TEST_F(PdfPeerTest, EverySuitePageThroughFilebanddirectAndAntialiased) {
    const struct {
        const char* file;
        int pages;
        double directFloor, smoothFloor;  // dB, the lowest page of the file
        float dpi = 72;
    } files[] = {
        {"cff-text-dvips.pdf", 3, 29.5, 35.0},
        {"cjk-chinese-cid-truetype.pdf", 18, 31.5, 35.0},
        {"cjk-japanese-cid-cff-spot.pdf", 6, 17.0, 17.0},
        {"cmyk-image-richmedia.pdf", 1, 58.0, 73.0},
        {"flate-rgb-smask.pdf", 3, 27.0, 33.5},
        {"icc-indexed-image.pdf", 1, 28.5, 29.5},
        {"incremental-linearized.pdf", 5, 21.5, 26.0},
        {"incremental-quartz.pdf", 10, 18.0, 27.5},
        {"jpeg-linearized-unembedded-tt.pdf", 1, 45.5, 52.5},
        {"jpeg-two-images.pdf", 1, 19.0, 28.5},
        {"poster-icc-cmyk-smask-rtl.pdf", 1, 19.0, 24.0, 18},
        {"radial-shading.pdf", 1, 26.5, 32.5},
        {"shading-type4-function.pdf", 5, 9.0, 8.5},
        {"smask-group-shading.pdf", 1, 20.0, 20.5},
        {"std14-helvetica-symbol.pdf", 1, 25.5, 27.0},
        {"std14-times-unembedded.pdf", 1, 22.0, 31.0},
        {"truetype-text-cairo.pdf", 1, 28.5, 39.0},
        {"truetype-text-libreoffice.pdf", 3, 17.5, 28.5},
        {"truetype-vector-figure.pdf", 1, 20.5, 23.0},
        {"type1-text-objstm.pdf", 3, 21.5, 30.5},
    };
    iccModulePointer = iccLittleCMSModule();
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    int pages = 0;
    for (const auto& f : files) {
        const float dpi = f.dpi;
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + f.file;
        const std::string bytes = readFile(path);
        ASSERT_FALSE(bytes.empty()) << path;
        for (int page = 1; page <= f.pages; ++page) {
            SCOPED_TRACE(std::string(f.file) + " page " + std::to_string(page));
            const std::string peer = peerPage(path, "", "ppmraw", page, dpi);
            const std::string peerSmooth = peerPage(path, "", "ppmraw", page, dpi, 4);
            ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render " << path;
            ASSERT_FALSE(peerSmooth.empty());
            int32_t w = 0, h = 0;
            ASSERT_TRUE(ppmSize(peer, &w, &h));
            const std::string size = ";dpi=" + std::to_string(int(dpi)) + ";width=" + std::to_string(w) +
                                     "p;height=" + std::to_string(h) + "p";
            const std::string program = outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(page) + " PDFpage showpage";
            gfxtest::defineStringFile(ctx());

            std::vector<uint8_t> memory(size_t(w) * size_t(h) * 3, 0);
            ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
            ASSERT_EQ(run("<< /OutputDevice (filebanddirect;cc;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                          size + ";buffer=" + buffer + ") /EndPage {exch pop 2 ne} bind "
                          "/ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >> setpagedevice"),
                      "");
            ASSERT_EQ(run(program), "");
            rasterOutUnregisterAll(ctx());
            const rastertest::Comparison direct =
                rastertest::compareImages(rastertest::ppmOf(uint32_t(w), uint32_t(h), memory), peer);
            ASSERT_EQ(direct.error, "");

            ASSERT_EQ(run("<< /OutputDevice (antialiased;bits=24;filter=box;supersample=4" + size +
                          ";filename=%%ram%%suiteaa%d.tif) /EndPage {exch pop 2 ne} bind >> setpagedevice"),
                      "");
            ASSERT_EQ(run(program), "");
            const std::string aa = ramTiffAsPnm(ctx(), "%ram%suiteaa1.tif");
            ASSERT_EQ(run("(%ram%suiteaa1.tif) deletefile"), "");
            int32_t aw = 0, ah = 0;
            ASSERT_TRUE(ppmSize(aa, &aw, &ah));
            EXPECT_EQ(aw, w);
            EXPECT_EQ(ah, h);
            const rastertest::Comparison smooth = rastertest::compareImages(aa, peerSmooth);
            ASSERT_EQ(smooth.error, "");
            std::printf("%-38s p%-2d %4dx%-4d filebanddirect boxed %6.2f  antialiased boxed %6.2f\n", f.file, page, w, h,
                        direct.psnrBoxed, smooth.psnrBoxed);
            EXPECT_GE(direct.psnrBoxed, f.directFloor);
            EXPECT_GE(smooth.psnrBoxed, f.smoothFloor);
            ++pages;
        }
    }
    EXPECT_EQ(pages, 67);
}

// The poster (59 x 38 inches) through antialiased at 72 dpi: 17121 x 10828
// samples at 288 dpi, reduced to 4280 x 2707 pixels, against the peer with
// 4-bit alpha at 72 dpi. Its transparency groups ended in VMerror: every
// group end built a map of the page group holding a pointer per sample
// (1.5 GB here) over the whole page.
TEST_F(PdfPeerTest, ThePosterThroughAntialiasedAt72Dpi) {
    const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/poster-icc-cmyk-smask-rtl.pdf";
    const std::string bytes = readFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    const std::string peer = peerPage(path, "", "ppmraw", 1, 72, 4);
    ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render " << path;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(ppmSize(peer, &w, &h));
    gfxtest::defineStringFile(ctx());
    ASSERT_EQ(run("<< /OutputDevice (antialiased;bits=24;filter=box;supersample=4;dpi=72;width=" + std::to_string(w) +
                  "p;height=" + std::to_string(h) +
                  "p;filename=%%ram%%posteraa%d.tif) /EndPage {exch pop 2 ne} bind >> setpagedevice"),
              "");
    ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
    const std::string aa = ramTiffAsPnm(ctx(), "%ram%posteraa1.tif");
    ASSERT_EQ(run("(%ram%posteraa1.tif) deletefile"), "");
    int32_t aw = 0, ah = 0;
    ASSERT_TRUE(ppmSize(aa, &aw, &ah));
    EXPECT_EQ(aw, w);
    EXPECT_EQ(ah, h);
    const rastertest::Comparison r = rastertest::compareImages(aa, peer);
    ASSERT_EQ(r.error, "");
    std::printf("poster at 72 dpi %dx%d antialiased boxed %6.2f\n", w, h, r.psnrBoxed);
    EXPECT_GE(r.psnrBoxed, 24.0);
}

// The CMYK planes of the suite's CMYK pages through filebandseparation, one
// file per colourant, against the peer's separation files (255 no ink in
// both), each plane's figure logged. RGB pages are left out: the peer
// separates RGB through its profiles (a neutral gray inks all four plates),
// the language's formula puts it on black alone.
TEST_F(PdfPeerTest, CmykPlanesThroughFilebandseparationAgainstThePeer) {
    const struct {
        const char* file;
        int page, dpi;
        unsigned inked;  // bit i: plane i carries ink
        double floor;
    } cases[] = {
        {"cmyk-image-richmedia.pdf", 1, 72, 8, 28},  // a white image under black text
        {"cmyk-image-richmedia.pdf", 1, 150, 8, 28},
        {"poster-icc-cmyk-smask-rtl.pdf", 1, 18, 15, 22.5},  // yellow 23.8, black 23.2: the CMYK page colours
    };
    const char* const names[] = {"Cyan", "Magenta", "Yellow", "Black"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file;
        const std::string bytes = readFile(path);
        ASSERT_FALSE(bytes.empty()) << path;
        char dirTemplate[] = "/tmp/pdfpeer-tiffsep-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        const std::string dir = dirTemplate;
        const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -r" + std::to_string(c.dpi) +
                                " -dGraphicsAlphaBits=1 -dTextAlphaBits=1 -dFirstPage=" + std::to_string(c.page) +
                                " -dLastPage=" + std::to_string(c.page) + " -sDEVICE=tiffsep -o " + dir + "/page.tif " +
                                path + " >/dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        std::string peers[4];
        for (int i = 0; i < 4; ++i) {
            const std::string file = dir + "/page(" + names[i] + ").tif";
            peers[i] = tiffAsPnm(file);
            std::remove(file.c_str());
        }
        std::remove((dir + "/page.tif").c_str());
        rmdir(dir.c_str());
        ASSERT_EQ(status, 0) << "the peer renderer (gs, scripts/install-deps.sh) did not render " << path;
        ASSERT_FALSE(peers[0].empty());
        int32_t w = 0, h = 0;
        ASSERT_TRUE(ppmSize("P6" + peers[0].substr(2), &w, &h));
        ASSERT_EQ(run("<< /OutputDevice (filebandseparation;bits=8;dpi=" + std::to_string(c.dpi) + ";width=" +
                      std::to_string(w) + "p;height=" + std::to_string(h) +
                      "p;filename=%%ram%%richsep%d.%s) /EndPage {exch pop 2 ne} bind /Separations true "
                      "/ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black] "
                      "/SeparationOrder [/Cyan /Magenta /Yellow /Black] >> setpagedevice"),
                  "");
        gfxtest::defineStringFile(ctx());
        ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(c.page) + " PDFpage showpage"), "");
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(names[i]);
            ASSERT_FALSE(peers[i].empty());
            const std::string ours = ramTiffAsPnm(ctx(), std::string("%ram%richsep1.") + names[i]);
            ASSERT_EQ(ours.size(), peers[i].size());
            const size_t header = peers[i].size() - size_t(w) * size_t(h);
            const bool inked = (c.inked >> i) & 1;
            EXPECT_EQ(ours.find_first_not_of('\xff', header) != std::string::npos, inked);
            EXPECT_EQ(peers[i].find_first_not_of('\xff', header) != std::string::npos, inked);
            const rastertest::Comparison r = rastertest::compareImages(ours, peers[i]);
            ASSERT_EQ(r.error, "");
            std::printf("%-30s %-8s %dx%d psnr %.2f boxed %.2f\n", c.file, names[i], w, h, r.psnr, r.psnrBoxed);
            EXPECT_GE(r.psnrBoxed, c.floor);
            ASSERT_EQ(run(std::string("(%ram%richsep1.") + names[i] + ") deletefile"), "");
        }
    }
}

// Overprint set by an ExtGState reaches the graphics state and the devices:
// cyan 0.6 under a magenta 0.7 fill with /OP and /op on. In mode 1 a
// DeviceCMYK zero leaves its ink alone (153 179 0 0); in mode 0 it paints
// (0 179 0 0); a Separation of a process ink paints that ink only, in either
// mode; a spot the page has no plate for is painted through its alternate,
// all four inks (without "SimulateOverprint"). Outside any group, on a page
// group and inside an isolated group, against the peer's CMYK output.
TEST_F(PdfPeerTest, OverprintFromTheGraphicsStateReachesTheDevices) {
    const struct {
        const char* name;
        const char* paint;
        int opm;
        uint8_t want[4];
        bool simulated = true;  // also with "SimulateOverprint"
    } cases[] = {
        {"process colour, mode 1", "0 0.7 0 0 k", 1, {153, 179, 0, 0}},
        {"process colour, mode 0", "0 0.7 0 0 k", 0, {0, 179, 0, 0}},
        {"a Separation of magenta, mode 1", "/Sp cs 0.7 scn", 1, {153, 179, 0, 0}},
        {"a Separation of magenta, mode 0", "/Sp cs 0.7 scn", 0, {153, 179, 0, 0}},
        {"process colour, overprint off", "0 0.7 0 0 k", -1, {0, 179, 0, 0}},
        {"a spot Separation, mode 0", "/Spot cs 0.7 scn", 0, {0, 179, 0, 0}, false},
    };
    const struct {
        const char* name;
        const char* pageGroup;
        bool form;
    } places[] = {
        {"outside any group", "", false},
        {"on the page group", " /Group << /S /Transparency /CS /DeviceCMYK >>", false},
        {"in an isolated group", " /Group << /S /Transparency /CS /DeviceCMYK >>", true},
    };
    for (const bool simulate : {false, true}) {
        ASSERT_EQ(run(std::string("<< /SimulateOverprint ") + (simulate ? "true" : "false") + " >> setuserparams"),
                  "");
        for (const auto& c : cases)
            for (const auto& where : places) {
                if (simulate && !c.simulated) continue;
                SCOPED_TRACE(std::string(c.name) + ", " + where.name + (simulate ? ", simulated" : ""));
                const std::string marks = std::string("0.6 0 0 0 k 0 0 200 100 re f ") + (c.opm < 0 ? "" : "/OP gs ") +
                                          c.paint + " 0 0 200 100 re f";
                const std::string content = where.form ? "/Fm Do" : marks;
                const std::string resources =
                    "/ExtGState << /OP << /OP true /op true /OPM " + std::to_string(std::max(c.opm, 0)) +
                    " >> >> /ColorSpace << /Sp [/Separation /Magenta /DeviceCMYK << /FunctionType 2 /Domain [0 1] "
                    "/C0 [0 0 0 0] /C1 [0 1 0 0] /N 1 >>] /Spot [/Separation /Spot /DeviceCMYK << /FunctionType 2 /Domain [0 1] "
                    "/C0 [0 0 0 0] /C1 [0 1 0 0] /N 1 >>] >>";
                const std::string bytes = pdfFile({
                    "<< /Type /Catalog /Pages 2 0 R >>",
                    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << " +
                        resources + " /XObject << /Fm 5 0 R >> >>" + where.pageGroup + " >>",
                    "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                    "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /I true /CS "
                    "/DeviceCMYK >> /Resources << " +
                        resources + " >> /Length " + std::to_string(marks.size()) + " >>\nstream\n" + marks +
                        "\nendstream",
                });
                std::vector<uint8_t> memory;
                ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory, 4));
                const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + 50) * 4];
                char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
                const int fd = mkstemp(path);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
                close(fd);
                const std::string peer = peerPage(path, "", "pamcmyk32");
                std::remove(path);
                ASSERT_GT(peer.size(), size_t(kSmallWidth) * kSmallHeight * 4)
                    << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
                const uint8_t* q = reinterpret_cast<const uint8_t*>(peer.data()) + peer.size() -
                                   size_t(kSmallWidth) * kSmallHeight * 4 + (25 * size_t(kSmallWidth) + 50) * 4;
                std::printf("%-40s %-22s %d: ours %3d %3d %3d %3d peer %3d %3d %3d %3d\n", c.name, where.name,
                            simulate, p[0], p[1], p[2], p[3], q[0], q[1], q[2], q[3]);
                for (int k = 0; k < 4; ++k) {
                    EXPECT_NEAR(p[k], c.want[k], 2) << "ink " << k;
                    EXPECT_NEAR(q[k], c.want[k], 2) << "the peer, ink " << k;
                }
            }
    }
    ASSERT_EQ(run("<< /SimulateOverprint false >> setuserparams"), "");
}
// The same through the PostScript operators straight into a 32-bit CMYK
// band: a process colour under overprint mode 1 leaves the inks it has no
// value for (the band wrote all four), in either order of the operators.
TEST_F(PdfPeerTest, OverprintModeOneKeepsTheInksOfAProcessColourInTheBand) {
    const struct {
        const char* code;
        uint8_t want[4];
    } cases[] = {
        {"true setoverprintmode true setoverprint 0 0.7 0 0 setcmykcolor", {153, 179, 0, 0}},
        {"0 0.7 0 0 setcmykcolor true setoverprintmode true setoverprint", {153, 179, 0, 0}},
        {"true setoverprint 0 0.7 0 0 setcmykcolor", {0, 179, 0, 0}},
        {"true setoverprintmode 0 0.7 0 0 setcmykcolor", {0, 179, 0, 0}},
        {"true setoverprint [/Separation /Magenta /DeviceCMYK {pop 0 0 0 0}] setcolorspace 0.7 setcolor",
         {153, 179, 0, 0}},
        {"true setoverprint [/Separation /Spot /DeviceCMYK {0 exch 0 0}] setcolorspace 0.7 setcolor", {0, 179, 0, 0}},
        {"[/Separation /Spot /DeviceCMYK {0 exch 0 0}] setcolorspace 0.7 setcolor true setoverprint", {0, 179, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<uint8_t> memory(size_t(kSmallWidth) * kSmallHeight * 4);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options =
            "filebanddirect;bits=32;pixelstride=4;stride=400;dpi=36;width=100p;height=50p;buffer=" + std::string(buffer);
        ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
        ASSERT_EQ(run(std::string("gsave 0.6 0 0 0 setcmykcolor 0 0 200 100 rectfill ") + c.code +
                      " 50 20 100 60 rectfill grestore showpage"),
                  "");
        rasterOutUnregisterAll(ctx());
        const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + 50) * 4];
        const uint8_t* outside = &memory[(25 * size_t(kSmallWidth) + 5) * 4];
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(p[k], c.want[k], 2) << "ink " << k;
            EXPECT_NEAR(outside[k], k == 0 ? 153 : 0, 2) << "outside the mark, ink " << k;
        }
    }
}

// A spot colour the CMYK page has no plate for, painted under /OP and /op
// with "SimulateOverprint" on: its alternate multiplies into what lies
// below, keeping the inks the alternate leaves at zero. Outside any group,
// on a CMYK page group and inside an isolated group, in either overprint
// mode, over flat colour and over an image, against the peer simulating
// overprint into its CMYK output. The band wrote white outside groups in
// mode 0; in an isolated group the spot knocked the cyan out; over an image
// it was painted again as an opaque mark, knocking the image out.
TEST_F(PdfPeerTest, SimulatedOverprintOfASpotColourKeepsTheInksItsAlternateLeaves) {
    const struct {
        const char* name;
        const char* under;  // the backdrop's marks
        const char* paint;
        uint8_t want[4];
    } cases[] = {
        {"a spot over cyan", "0.6 0 0 0 k", "/Spot cs 0.7 scn", {153, 179, 0, 0}},
        {"a spot over cyan and black", "0.6 0 0 0.2 k", "/Spot cs 0.7 scn", {153, 179, 0, 51}},
        {"a spot with a cyan and yellow alternate over magenta", "0 0.5 0 0 k", "/Spot2 cs 1 scn", {255, 128, 102, 0}},
        {"a spot at tint 0 over cyan", "0.6 0 0 0 k", "/Spot cs 0 scn", {153, 0, 0, 0}},
        {"a spot over a cyan image", "", "/Spot cs 0.7 scn", {153, 179, 0, 0}},
    };
    const struct {
        const char* name;
        const char* pageGroup;
        bool form;
    } places[] = {
        {"outside any group", "", false},
        {"on the page group", " /Group << /S /Transparency /CS /DeviceCMYK >>", false},
        {"in an isolated group", " /Group << /S /Transparency /CS /DeviceCMYK >>", true},
    };
    ASSERT_EQ(run("<< /SimulateOverprint true >> setuserparams"), "");
    for (const auto& c : cases)
        for (const auto& where : places)
            for (const int opm : {0, 1}) {
                SCOPED_TRACE(std::string(c.name) + ", " + where.name + ", mode " + std::to_string(opm));
                // Without marks of its own the backdrop is an image of cyan 0.6.
                const std::string under = *c.under ? std::string(c.under) + " 0 0 200 100 re f"
                                                   : std::string("q 200 0 0 100 0 0 cm BI /W 2 /H 1 /CS /CMYK /BPC 8 ID ") +
                                                         std::string("\x99\0\0\0\x99\0\0\0", 8) + " EI Q";
                const std::string marks = under + " /OP gs " + c.paint + " 0 0 200 100 re f";
                const std::string content = where.form ? "/Fm Do" : marks;
                const std::string resources =
                    "/ExtGState << /OP << /OP true /op true /OPM " + std::to_string(opm) +
                    " >> >> /ColorSpace << /Spot [/Separation /Spot /DeviceCMYK << /FunctionType 2 /Domain [0 1] "
                    "/C0 [0 0 0 0] /C1 [0 1 0 0] /N 1 >>] /Spot2 [/Separation /Spot2 /DeviceCMYK << /FunctionType 2 "
                    "/Domain [0 1] /C0 [0 0 0 0] /C1 [1 0 0.4 0] /N 1 >>] >>";
                const std::string bytes = pdfFile({
                    "<< /Type /Catalog /Pages 2 0 R >>",
                    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << " +
                        resources + " /XObject << /Fm 5 0 R >> >>" + where.pageGroup + " >>",
                    "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                    "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /I true /CS "
                    "/DeviceCMYK >> /Resources << " +
                        resources + " >> /Length " + std::to_string(marks.size()) + " >>\nstream\n" + marks +
                        "\nendstream",
                });
                std::vector<uint8_t> memory;
                ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory, 4));
                const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + 50) * 4];
                char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
                const int fd = mkstemp(path);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
                close(fd);
                const std::string peer = peerPage(path, "-dOverprint=/simulate", "pamcmyk32");
                std::remove(path);
                ASSERT_GT(peer.size(), size_t(kSmallWidth) * kSmallHeight * 4)
                    << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
                const uint8_t* q = reinterpret_cast<const uint8_t*>(peer.data()) + peer.size() -
                                   size_t(kSmallWidth) * kSmallHeight * 4 + (25 * size_t(kSmallWidth) + 50) * 4;
                std::printf("%-52s %-20s %d: ours %3d %3d %3d %3d peer %3d %3d %3d %3d\n", c.name, where.name, opm,
                            p[0], p[1], p[2], p[3], q[0], q[1], q[2], q[3]);
                for (int k = 0; k < 4; ++k) {
                    EXPECT_NEAR(p[k], c.want[k], 2) << "ink " << k;
                    EXPECT_NEAR(q[k], c.want[k], 2) << "the peer, ink " << k;
                }
            }
    ASSERT_EQ(run("<< /SimulateOverprint false >> setuserparams"), "");
}

// The same straight from the PostScript operators, with no transparency
// device in the chain, into the contone CMYK bands: 32-bit pixels and
// 8-bit planes, inverted or not. The combining write screened
// levels that these bands hold with the full value as no ink, so the spot
// came out white together with the cyan under it.
TEST_F(PdfPeerTest, SimulatedOverprintCombinesIntoContoneCmykBands) {
    const struct {
        const char* name;
        int bits;     // 32: a pixel band; 8: planes
        bool invert;  // planes: written inverted
    } bands[] = {
        {"32-bit pixels", 32, false},
        {"8-bit planes", 8, false},
        {"8-bit planes, inverted", 8, true},
    };
    const struct {
        const char* code;
        uint8_t want[4];
    } cases[] = {
        {"true setoverprint [/Separation /Spot /DeviceCMYK {0 exch 0 0}] setcolorspace 0.7 setcolor", {153, 179, 0, 0}},
        {"true setoverprintmode true setoverprint [/Separation /Spot /DeviceCMYK {0 exch 0 0}] setcolorspace 0.7 "
         "setcolor",
         {153, 179, 0, 0}},
        {"true setoverprint [/Separation /Spot /DeviceCMYK {0 exch dup 0 exch}] setcolorspace 0.5 setcolor", {153, 128, 0, 128}},
        {"true setoverprint [/Separation /Magenta /DeviceCMYK {pop 0 0 0 0}] setcolorspace 0.7 setcolor",
         {153, 179, 0, 0}},
        {"true setoverprintmode true setoverprint 0 0.7 0 0 setcmykcolor", {153, 179, 0, 0}},
    };
    ASSERT_EQ(run("<< /SimulateOverprint true >> setuserparams"), "");
    for (const auto& band : bands)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(band.name) + ": " + c.code);
            const size_t pixels = size_t(kSmallWidth) * kSmallHeight;
            std::vector<uint8_t> memory;
            std::vector<std::vector<uint8_t>> planes(band.bits == 8 ? 4 : 0);
            std::string options;
            char buffer[64];
            if (band.bits == 8) {
                std::string buffers, strides;
                for (auto& plane : planes) {
                    plane.assign(pixels, 0);
                    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), plane.data(), plane.size()));
                    std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(plane.data()));
                    buffers += (buffers.empty() ? "" : ",") + std::string(buffer);
                    strides += (strides.empty() ? "" : ",") + std::to_string(kSmallWidth);
                }
                const char* inverts = band.invert ? "1,1,1,1" : "0,0,0,0";
                options = "filebandseparation;bits=8;format=mem;buffers=" + buffers + ";strides=" + strides +
                          ";inverts=" + inverts + ";dpi=36;width=100p;height=50p";
                ASSERT_EQ(run("<< /OutputDevice (" + options +
                              ") /SeparationColorNames [/Cyan /Magenta /Yellow /Black] /SeparationOrder [/Cyan "
                              "/Magenta /Yellow /Black] /ProcessColorModel /DeviceCMYK /Separations true /EndPage "
                              "{exch pop 2 ne} bind >> setpagedevice"),
                          "");
            } else {
                const int bytes = band.bits / 8;
                memory.assign(pixels * size_t(bytes), 0);
                ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
                std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
                options = "filebanddirect;bits=" + std::to_string(band.bits) + ";pixelstride=" + std::to_string(bytes) +
                          ";stride=" + std::to_string(kSmallWidth * bytes) +
                          ";dpi=36;width=100p;height=50p;buffer=" + buffer;
                ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
            }
            ASSERT_EQ(run(std::string("gsave 0.6 0 0 0 setcmykcolor 0 0 200 100 rectfill ") + c.code +
                          " 50 20 100 60 rectfill grestore showpage"),
                      "");
            rasterOutUnregisterAll(ctx());
            const size_t at = 25 * size_t(kSmallWidth) + 50, outside = 25 * size_t(kSmallWidth) + 5;
            auto ink = [&](size_t pixel, int k) -> int {
                // Uninverted planes hold levels, full for no ink.
                if (band.bits == 8) return band.invert ? planes[size_t(k)][pixel] : 255 - planes[size_t(k)][pixel];
                return memory[pixel * 4 + size_t(k)];
            };
            std::printf("%-24s %.60s: %3d %3d %3d %3d\n", band.name, c.code, ink(at, 0), ink(at, 1), ink(at, 2),
                        ink(at, 3));
            for (int k = 0; k < 4; ++k) {
                EXPECT_NEAR(ink(at, k), c.want[k], 2) << "ink " << k;
                EXPECT_NEAR(ink(outside, k), k == 0 ? 153 : 0, 2) << "outside the mark, ink " << k;
            }
        }
    ASSERT_EQ(run("<< /SimulateOverprint false >> setuserparams"), "");
}

// The front device counts a real page's marks into the engine's tile grid,
// the device's own grid: every counted tile holds its marks' bounds inside
// its cell and no more covered area than its marks' boxes can cover, glyph
// runs flag the tiles they land in (0x20), and the next page starts from an
// empty grid (the same page twice gives the same statistics). Nothing fed
// the engine's statistics before.
TEST_F(PdfPeerTest, TheFrontDeviceCountsASuitePagesMarksIntoTheEnginesTiles) {
    const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/truetype-vector-figure.pdf";
    const std::string bytes = readFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    const int32_t w = 306, h = 396;  // a letter page at 36 dpi
    std::vector<std::vector<TransTileRecord>> pages;
    int32_t columns = 0, rows = 0, width = 0, height = 0, originX = 0, originY = 0;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint8_t> memory(size_t(w) * size_t(h) * 3, 0);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=36;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                                    "p;buffer=" + buffer;
        ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
        gfxtest::defineStringFile(ctx());
        ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
        rasterOutUnregisterAll(ctx());
        const TransparencyState* st = trFindState(ctx());
        ASSERT_NE(st, nullptr);
        ASSERT_NE(st->engine, nullptr);
        const TransTileGrid& g = st->engine->tiles;
        ASSERT_NE(g.tiles, nullptr);
        ASSERT_GT(g.columns, 0);
        ASSERT_GT(g.rows, 0);
        // The device's grid, over the whole page.
        EXPECT_EQ(g.columns, st->columns);
        EXPECT_EQ(g.rows, st->rows);
        EXPECT_EQ(g.width, st->tileWidth);
        EXPECT_EQ(g.height, st->tileHeight);
        EXPECT_EQ(g.originX, st->originX);
        EXPECT_EQ(g.originY, st->originY);
        EXPECT_GE(int64_t(g.columns) * g.width, w);
        EXPECT_GE(int64_t(g.rows) * g.height, h);
        columns = g.columns, rows = g.rows, width = g.width, height = g.height, originX = g.originX, originY = g.originY;
        pages.emplace_back(g.tiles, g.tiles + size_t(g.columns) * size_t(g.rows));
    }
    const std::vector<TransTileRecord>& tiles = pages[0];
    int counted = 0, glyphTiles = 0, untouched = 0;
    int64_t weight = 0;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            SCOPED_TRACE("tile " + std::to_string(c) + "," + std::to_string(r));
            const TransTileRecord& t = tiles[size_t(r) * size_t(columns) + size_t(c)];
            untouched += t.untouched != 0;
            if (t.markFlags & 0x20) ++glyphTiles;
            if (t.markWeight == 0) {
                EXPECT_EQ(t.coveredArea, 0);
                continue;
            }
            ++counted;
            weight += t.markWeight;
            const int32_t x0 = originX + c * width, y0 = originY + r * height;
            EXPECT_GE(t.minX, x0);
            EXPECT_LE(t.maxX, x0 + width);
            EXPECT_GE(t.minY, y0);
            EXPECT_LE(t.maxY, y0 + height);
            EXPECT_LT(t.minX, t.maxX);
            EXPECT_LT(t.minY, t.maxY);
            EXPECT_GT(t.coveredArea, 0);
            EXPECT_LE(t.coveredArea, int64_t(t.markWeight) * width * height);
        }
    std::printf("%d x %d tiles of %d x %d: %d counted (mark weight %lld), %d with glyphs, %d untouched\n", columns,
                rows, width, height, counted, static_cast<long long>(weight), glyphTiles, untouched);
    EXPECT_GT(counted, 0);
    EXPECT_GT(glyphTiles, 0);
    EXPECT_GT(untouched, 0);  // the page's margins
    ASSERT_EQ(pages[1].size(), tiles.size());
    for (size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(pages[1][i].markWeight, tiles[i].markWeight) << "tile " << i;
        EXPECT_EQ(pages[1][i].coveredArea, tiles[i].coveredArea) << "tile " << i;
    }
}

// A DeviceN colour with a spot on a composite CMYK band: the band has no
// plate for the spot, so the tint transform makes the inks (magenta from the
// spot's tint here), with or without overprint, as the peer paints them.
// The band took the process tint as it stood and dropped the spot.
TEST_F(PdfPeerTest, ADeviceNSpotOnACompositeBandPaintsThroughItsTintTransform) {
    const struct {
        const char* name;
        const char* state;
    } cases[] = {
        {"without overprint", ""},
        {"under overprint", "/OP gs "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string(c.state) + "/N cs 0.3 0.8 scn 0 0 200 100 re f";
        const std::string bytes = pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /OP "
            "<< /OP true /op true >> >> /ColorSpace << /N [/DeviceN [/Magenta /Spot] /DeviceCMYK 5 0 R] >> >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1] /Length 23 >>\nstream\n"
            "{exch pop 0 exch 0 0}\n\nendstream",
        });
        std::vector<uint8_t> memory;
        ASSERT_NO_FATAL_FAILURE(paintSmallPdfPage(bytes, memory, 4));
        char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        const std::string peer = peerPage(path, "", "pamcmyk32");
        std::remove(path);
        ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
        const uint8_t want[4] = {0, 204, 0, 0};
        const uint8_t* p = &memory[(25 * size_t(kSmallWidth) + 50) * 4];
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], want[k], 2) << "ink " << k;
        // The peer's CMYK page: a header, then four bytes a pixel.
        const size_t body = peer.find("ENDHDR\n");
        ASSERT_NE(body, std::string::npos);
        ASSERT_EQ(peer.size() - body - 7, size_t(kSmallWidth) * kSmallHeight * 4);
        const uint8_t* q = reinterpret_cast<const uint8_t*>(peer.data()) + body + 7 + (25 * size_t(kSmallWidth) + 50) * 4;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], q[k], 2) << "against the peer, ink " << k;
        rasterOutUnregisterAll(ctx());
    }
}

namespace {

// Sample k of pixel (x, y) of an 8-bit contiguous TIFF as the peer writes it
// (tiff24nc, tiff32nc); -1 when it is not one.
int tiffSample8(const std::string& bytes, int32_t x, int32_t y, int k) {
    const std::string path = "/tmp/pdfpeer-" + std::to_string(getpid()) + "-sample.tif";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    int value = -1;
    if (TIFF* tif = TIFFOpen(path.c_str(), "r")) {
        uint32_t w = 0, h = 0;
        uint16_t bits = 0, samples = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        if (bits == 8 && k < samples && uint32_t(x) < w && uint32_t(y) < h) {
            std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
            if (TIFFReadScanline(tif, row.data(), uint32_t(y), 0) >= 0) value = row[size_t(x) * samples + size_t(k)];
        }
        TIFFClose(tif);
    }
    std::remove(path.c_str());
    return value;
}

// A built-in profile of the colour manager as a file the peer reads.
std::string profileFile(const char* name, bool (*profile)(const uint8_t*&, uint32_t&)) {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (!profile(bytes, size)) return "";
    const std::string path = "/tmp/pdfpeer-" + std::to_string(getpid()) + "-" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "";
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);
    return path;
}

}  // namespace

// With the colour manager in the chain (";cc") the compositor blends in its
// profiles: an isolated RGB, gray and CMYK group, each an opaque fill of its
// own space with a fill of another colour at 0.5 over its right half, on an
// RGB page into a 24-bit band and on a CMYK page into a 32-bit band. The
// centre of each half equals (within 2) the page without transparency that
// paints the same colours opaque (the second half's the mix computed here),
// and stands as close to the peer (tiff24nc, tiff32nc, given the same
// profiles) as that opaque page does, within 3 (the two colour managers
// differ by up to 13 on some colours; the peer paints opaque gray on CMYK
// as black ink alone). Without the profiles the
// compositor converted between its groups by formula: a CMYK group's cyan came
// out 0 255 255 on the RGB page, an RGB group's blue 255 255 0 0 on the CMYK
// page; with a group record naming a profile by its component count, a group
// blended in whatever profile sat at that index.
TEST_F(PdfPeerTest, IsolatedGroupsOfEachSpaceBlendInTheirProfiles) {
    const struct {
        const char* name;
        const char* space;
        const char* first;
        const char* second;
        const char* mix;  // the second at 0.5 over the first
    } groups[] = {
        {"RGB", "/DeviceRGB", "0 0 1 rg", "1 0.5 0 rg", "0.5 0.25 0.5 rg"},
        {"gray", "/DeviceGray", "0.3 g", "0.9 g", "0.6 g"},
        {"CMYK", "/DeviceCMYK", "1 0 0 0 k", "0 1 0.2 0 k", "0.5 0.5 0.1 0 k"},
    };
    const struct {
        const char* name;
        const char* space;
        int components;
        const char* peerDevice;
    } pages[] = {
        {"RGB page", "/DeviceRGB", 3, "tiff24nc"},
        {"CMYK page", "/DeviceCMYK", 4, "tiff32nc"},
    };
    iccModulePointer = iccLittleCMSModule();
    putProfile(ctx(), "%ram%gray.icc", KPL::getBuiltInGrayProfile);
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    const std::string gray = profileFile("gray.icc", KPL::getBuiltInGrayProfile);
    const std::string srgb = profileFile("srgb.icc", KPL::getBuiltInsRGBProfile);
    const std::string cmyk = profileFile("cmyk.icc", KPL::getBuiltInCMYKProfile);
    ASSERT_FALSE(gray.empty());
    ASSERT_FALSE(srgb.empty());
    ASSERT_FALSE(cmyk.empty());
    // A page of the content, with the page group when there is one.
    auto file = [](const std::string& content, const std::string& group, const std::string& form) {
        return pdfFile({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /XObject << /Fm "
            "5 0 R >> >> " + group + ">>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            form,
        });
    };
    auto ours = [&](const std::string& bytes, int components, std::vector<uint8_t>& memory) {
        const size_t n = size_t(components);
        memory.assign(size_t(kSmallWidth) * kSmallHeight * n, 0);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect;cc;bits=" + std::to_string(8 * n) + ";pixelstride=" +
                                    std::to_string(n) + ";stride=" + std::to_string(kSmallWidth * n) +
                                    ";dpi=36;width=100p;height=50p;buffer=" + buffer;
        ASSERT_EQ(run("<< /OutputDevice (" + options +
                      ") /EndPage {exch pop 2 ne} bind /ProfileSetup "
                      "(InputGrey=%ram%gray.icc;OutputGrey=%ram%gray.icc;InputRGB=%ram%srgb.icc;OutputRGB=%ram%srgb.icc;"
                      "InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc) >> setpagedevice"),
                  "");
        gfxtest::defineStringFile(ctx());
        ASSERT_EQ(run(outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage"), "");
        rasterOutUnregisterAll(ctx());
    };
    auto peer = [&](const std::string& bytes, int components, const char* device, std::string& out) {
        char path[] = "/tmp/pdfpeer-fixture-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        out = peerPage(path,
                       "-sDefaultGrayProfile=" + gray + " -sDefaultRGBProfile=" + srgb + " -sDefaultCMYKProfile=" +
                           cmyk + " -sOutputICCProfile=" + (components == 4 ? cmyk : srgb),
                       device);
        std::remove(path);
        ASSERT_FALSE(out.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the fixture";
    };
    for (const auto& page : pages)
        for (const auto& g : groups) {
            SCOPED_TRACE(std::string(g.name) + " group on the " + page.name);
            const std::string form = std::string(g.first) + " 0 0 200 100 re f /H gs " + g.second + " 100 0 100 100 re f";
            const std::string grouped = file(
                "/Fm Do", std::string("/Group << /S /Transparency /CS ") + page.space + " >> ",
                std::string("<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /I true "
                            "/CS ") +
                    g.space + " >> /Resources << /ExtGState << /H << /ca 0.5 >> >> >> /Length " +
                    std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream");
            const std::string plain =
                file(std::string(g.first) + " 0 0 100 100 re f " + g.mix + " 100 0 100 100 re f", "", "<< >>");
            std::vector<uint8_t> ourGroup, ourPlain;
            std::string peerGroup, peerPlain;
            ASSERT_NO_FATAL_FAILURE(ours(grouped, page.components, ourGroup));
            ASSERT_NO_FATAL_FAILURE(ours(plain, page.components, ourPlain));
            ASSERT_NO_FATAL_FAILURE(peer(grouped, page.components, page.peerDevice, peerGroup));
            ASSERT_NO_FATAL_FAILURE(peer(plain, page.components, page.peerDevice, peerPlain));
            const size_t n = size_t(page.components);
            for (const int32_t x : {25, 75}) {
                const size_t at = (size_t(25) * kSmallWidth + size_t(x)) * n;
                std::printf("%-4s group on the %-9s x %2d: ours", g.name, page.name, x);
                for (size_t k = 0; k < n; ++k) std::printf(" %3d", ourGroup[at + k]);
                std::printf("  opaque");
                for (size_t k = 0; k < n; ++k) std::printf(" %3d", ourPlain[at + k]);
                std::printf("  peer");
                for (size_t k = 0; k < n; ++k) std::printf(" %3d", tiffSample8(peerGroup, x, 25, int(k)));
                std::printf("  opaque");
                for (size_t k = 0; k < n; ++k) std::printf(" %3d", tiffSample8(peerPlain, x, 25, int(k)));
                std::printf("\n");
                for (size_t k = 0; k < n; ++k) {
                    SCOPED_TRACE("x " + std::to_string(x) + ", sample " + std::to_string(k));
                    EXPECT_NEAR(ourGroup[at + k], ourPlain[at + k], 2);
                    const int theirs = tiffSample8(peerGroup, x, 25, int(k));
                    const int theirsPlain = tiffSample8(peerPlain, x, 25, int(k));
                    ASSERT_GE(theirs, 0);
                    ASSERT_GE(theirsPlain, 0);
                    EXPECT_LE(std::abs(ourGroup[at + k] - theirs),
                              std::min(std::abs(ourPlain[at + k] - theirsPlain), 13) + 3);
                }
            }
        }
    std::remove(gray.c_str());
    std::remove(srgb.c_str());
    std::remove(cmyk.c_str());
}

namespace {

// The suite's files, each page of them compared at 150 dpi (one test a file).
struct SuiteFile {
    const char* file;
    int pages;
};
const SuiteFile kSuiteFiles[] = {
    {"cff-text-dvips.pdf", 3},
    {"cjk-chinese-cid-truetype.pdf", 18},
    {"cjk-japanese-cid-cff-spot.pdf", 6},
    {"cmyk-image-richmedia.pdf", 1},
    {"flate-rgb-smask.pdf", 3},
    {"icc-indexed-image.pdf", 1},
    {"incremental-linearized.pdf", 5},
    {"incremental-quartz.pdf", 10},
    {"jpeg-linearized-unembedded-tt.pdf", 1},
    {"jpeg-two-images.pdf", 1},
    {"poster-icc-cmyk-smask-rtl.pdf", 1},
    {"radial-shading.pdf", 1},
    {"shading-type4-function.pdf", 5},
    {"smask-group-shading.pdf", 1},
    {"std14-helvetica-symbol.pdf", 1},
    {"std14-times-unembedded.pdf", 1},
    {"truetype-text-cairo.pdf", 1},
    {"truetype-text-libreoffice.pdf", 3},
    {"truetype-vector-figure.pdf", 1},
    {"type1-text-objstm.pdf", 3},
};

// Pages below 28 dB whose cause is a difference from the peer that is not a
// fault of ours, each looked at in pictures of both pages: the floor is the
// measured figure less half a decibel.
struct SuiteException {
    const char* file;
    int page;
    bool smooth;  // antialiased, else filebanddirect
    double floor;
    const char* cause;
};
const SuiteException kSuiteExceptions[] = {
    // 9.50 and 9.49 dB. The page's resource dictionary holds /Shading three
    // times, the first two empty: the peer takes the first, so the page's
    // background shading (and the white text over it) is missing from its
    // page; ours takes the last, as pdftoppm does (ours against pdftoppm
    // 39.96 dB).
    {"shading-type4-function.pdf", 5, false, 9.0, "the peer reads the first of three /Shading keys"},
    {"shading-type4-function.pdf", 5, true, 9.0, "the peer reads the first of three /Shading keys"},
    // 27.76 dB (29.04 with stroke adjustment on). The hatching is of
    // 0.1-point lines, 0.21 pixels wide: unadjusted (as the PDF job sets up
    // its pages) every pixel a line touches is painted, one or two a row at
    // full weight, where the peer paints lighter lines of one pixel.
    {"truetype-vector-figure.pdf", 1, false, 27.25, "unadjusted hairlines cover every pixel they touch"},
};

void PrintTo(const SuiteFile& f, std::ostream* os) { *os << f.file; }

// The PDF job's page set-up: every page starts with stroke adjustment off,
// whatever the page device's default (the page's own ExtGState may turn it
// on), and its stroked paths keep that setting on the raster road. The
// job's flatness is not taken: it flattens nothing on the way (paths keep
// their curves), the raster road flattens at its own.
const char* const kPdfJobBeginPage = " /BeginPage { pop false setstrokeadjust }";

class SuiteAt150Dpi : public PdfPeerTest, public ::testing::WithParamInterface<SuiteFile> {};

}  // namespace

// Every page of the suite through the PDF reader at 150 dpi into
// filebanddirect (24-bit RGB, ";cc" with the built-in profiles, as a render
// job binds them) against the peer without anti-aliasing, and into
// antialiased (box filter, factor 4, the same profiles) against the peer
// with 4-bit alpha: at least 28 dB after a 4 x 4 box average on every page
// but the measured exceptions above, each page's figures in the log. One
// render a page a device, one test a file; with ORVO_PDFPEER_DUMP naming a
// folder both pages of each comparison are written there.
TEST_P(SuiteAt150Dpi, EveryPageAgainstThePeer) {
    const SuiteFile& f = GetParam();
    constexpr int kDpi150 = 150;
    iccModulePointer = iccLittleCMSModule();
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    putProfile(ctx(), "%ram%gray.icc", KPL::getBuiltInGrayProfile);
    const std::string profiles =
        " /ProfileSetup (InputGrey=%ram%gray.icc;OutputGrey=%ram%gray.icc;InputRGB=%ram%srgb.icc;"
        "OutputRGB=%ram%srgb.icc;InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc)";
    const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + f.file;
    const std::string bytes = readFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    for (int page = 1; page <= f.pages; ++page) {
        SCOPED_TRACE(std::string(f.file) + " page " + std::to_string(page));
        // Each page's images are let go once compared (the poster's are 150 MB each).
        std::string peer = peerPage(path, "", "ppmraw", page, kDpi150);
        ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render " << path;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(ppmSize(peer, &w, &h));
        const std::string size = ";dpi=" + std::to_string(kDpi150) + ";width=" + std::to_string(w) +
                                 "p;height=" + std::to_string(h) + "p";
        const std::string program = outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(page) + " PDFpage showpage";
        gfxtest::defineStringFile(ctx());

        std::vector<uint8_t> memory(size_t(w) * size_t(h) * 3, 0);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        ASSERT_EQ(run("<< /OutputDevice (filebanddirect;cc;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                      size + ";buffer=" + buffer + ") /EndPage {exch pop 2 ne} bind" + kPdfJobBeginPage + profiles +
                      " >> setpagedevice"),
                  "");
        ASSERT_EQ(run(program), "");
        rasterOutUnregisterAll(ctx());
        std::string ours = rastertest::ppmOf(uint32_t(w), uint32_t(h), memory);
        memory = {};
        const rastertest::Comparison direct = rastertest::compareImages(ours, peer);
        ASSERT_EQ(direct.error, "");
        const std::string name = std::string(f.file).substr(0, std::strlen(f.file) - 4) + "-p" + std::to_string(page);
        dumpPair(name + "-direct", ours, peer);
        ours = {};
        peer = {};

        ASSERT_EQ(run("<< /OutputDevice (antialiased;cc;bits=24;filter=box;supersample=4" + size +
                      ";filename=%%ram%%suite150aa%d.tif) /EndPage {exch pop 2 ne} bind" + kPdfJobBeginPage + profiles +
                      " >> setpagedevice"),
                  "");
        ASSERT_EQ(run(program), "");
        std::string aa = ramTiffAsPnm(ctx(), "%ram%suite150aa1.tif");
        ASSERT_EQ(run("(%ram%suite150aa1.tif) deletefile"), "");
        int32_t aw = 0, ah = 0;
        ASSERT_TRUE(ppmSize(aa, &aw, &ah));
        EXPECT_EQ(aw, w);
        EXPECT_EQ(ah, h);
        const std::string peerSmooth = peerPage(path, "", "ppmraw", page, kDpi150, 4);
        ASSERT_FALSE(peerSmooth.empty()) << "the peer renderer did not render " << path << " with alpha bits";
        const rastertest::Comparison smooth = rastertest::compareImages(aa, peerSmooth);
        ASSERT_EQ(smooth.error, "");
        dumpPair(name + "-aa", aa, peerSmooth);
        aa = {};

        std::printf("%-38s p%-2d %4dx%-4d filebanddirect boxed %6.2f  antialiased boxed %6.2f\n", f.file, page, w, h,
                    direct.psnrBoxed, smooth.psnrBoxed);
        double floors[2] = {28, 28};
        const char* causes[2] = {"", ""};
        for (const SuiteException& e : kSuiteExceptions)
            if (std::string(e.file) == f.file && e.page == page) floors[e.smooth] = e.floor, causes[e.smooth] = e.cause;
        EXPECT_GE(direct.psnrBoxed, floors[0]) << "filebanddirect " << causes[0];
        EXPECT_GE(smooth.psnrBoxed, floors[1]) << "antialiased " << causes[1];
    }
}

INSTANTIATE_TEST_SUITE_P(PdfSuite, SuiteAt150Dpi, ::testing::ValuesIn(kSuiteFiles),
                         [](const ::testing::TestParamInfo<SuiteFile>& info) {
                             std::string name = info.param.file;
                             name.resize(name.size() - 4);
                             for (char& ch : name)
                                 if (!std::isalnum(uint8_t(ch))) ch = '_';
                             return name;
                         });
