// Thread mode 1 (the process's, hence a binary of its own): suite pages
// through the PDF reader into filebanddirect and fileband (TIFF), their bands
// played by 1, 2 and 4 of the pool's contexts and in bands of any height,
// come out byte for byte alike; a band that fails on its player fails the
// page.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "colourc.h"
#include "devtransparency.h"
#include "disclist.h"
#include "fileoutput.h"
#include "filters.h"
#include "fonttest.h"
#include "forms.h"
#include "gfxtest.h"
#include "harness.h"
#include "iccmodule.h"
#include "kplcolormanager.h"
#include "pdfread.h"
#include "rasterout.h"
#include "vmpar.h"
#include "outputroad.h"

namespace {

using outputtest::pdfFile;

const struct ThreadModeSetUp {
    ThreadModeSetUp() {
        VmInitParams p{};
        p.threadMode = 1;
        p.workerContexts = 4;
        p.threadModeWorkers = 4;
        vmtest::setInitParams(p);
    }
} kSetUp;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Bytes where two pages differ, and the first of them.
std::string differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    size_t n = 0, first = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && n++ == 0) first = i;
    return n ? std::to_string(n) + " bytes from " + std::to_string(first) : "";
}

std::string readRam(VmContext* ctx, const char* name) {
    int64_t bytes = -1;
    if (fsFileStatus(ctx, name, &bytes, nullptr, nullptr, nullptr, nullptr) != 0 || bytes < 0) return "";
    const VmValue f = fsOpenFile(ctx, name, FM_READ, 0);
    if (vmIsCode(f)) return "";
    std::string s(size_t(bytes), '\0');
    const int e = fileReadBytes(ctx, f, reinterpret_cast<uint8_t*>(s.data()), int32_t(bytes));
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    return e ? "" : s;
}

// A TIFF file decoded by libtiff: its size and rows (top row first).
struct Tiff {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rows;
};
Tiff decode(const std::string& file) {
    Tiff t;
    const std::string path = "/tmp/tulnoutput-workers-" + std::to_string(::getpid()) + ".tif";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    if (TIFF* tif = TIFFOpen(path.c_str(), "r")) {
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
        for (uint32_t y = 0; y < t.height && TIFFReadScanline(tif, row.data(), y, 0) >= 0; ++y)
            t.rows.insert(t.rows.end(), row.begin(), row.end());
        TIFFClose(tif);
    }
    std::remove(path.c_str());
    return t;
}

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

class OutputWorkersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        outputtest::registerPdfRoad();
    }
    void SetUp() override {
        job = std::make_unique<fonttest::FontJob>();
        ASSERT_EQ(outputtest::registerTransparencyDevices(ctx()), 0);
        iccModulePointer = iccLittleCMSModule();
    }
    void TearDown() override {
        fileOutputSetBandWorkers(0);
        fileOutputFailBandForTests(-1);
        if (job) rasterOutUnregisterAll(ctx());
        job.reset();
    }
    VmContext* ctx() { return job->ctx(); }
    std::string run(const std::string& code) {
        job->run(code);
        return job->lastError();
    }
    // The page into 24-bit RGB memory of w x h pixels at dpi, on `workers`
    // of the pool's contexts (0: on this context, the pool not started);
    // items: further option items. The error the page ended with.
    std::string paint(const std::string& program, int32_t w, int32_t h, int dpi, int workers, const std::string& items,
                      std::vector<uint8_t>& memory) {
        memory.assign(size_t(w) * size_t(h) * 3, 0);
        EXPECT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(memory.data()));
        const std::string options = "filebanddirect" + items + ";bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=" + std::to_string(dpi) + ";width=" + std::to_string(w) + "p;height=" +
                                    std::to_string(h) + "p;buffer=" + buffer;
        const bool cc = items.find(";cc") != std::string::npos;
        // The page's bands are laid out for the band threads when its targets
        // are built: one for a page this context plays alone.
        fileOutputSetBandWorkers(std::max(1, workers));
        std::string error = run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind " +
                                (cc ? "/ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) " : "") +
                                ">> setpagedevice");
        if (!error.empty()) return "setpagedevice: " + error;
        gfxtest::defineStringFile(ctx());
        if (workers) {
            parFreeAllSlots(ctx());
            parSetNextSequence(0);
            EXPECT_EQ(parStartWorkers(ctx()), 0);
        }
        error = run(program);
        if (workers) {
            parStopWorkers(ctx());
            fileOutputSetBandWorkers(0);
        }
        rasterOutUnregisterAll(ctx());
        return error;
    }
    // The page through fileband into a 24-bit TIFF of w x h pixels at dpi,
    // on `workers` of the pool's contexts (0: on this context); items:
    // further option items. The error the page ended with; the decoded file
    // (none when the page wrote none).
    std::string banded(const std::string& program, int32_t w, int32_t h, int dpi, int workers, const std::string& items,
                       Tiff& tiff) {
        tiff = Tiff{};
        run("(%ram%fb.tif) status {pop pop pop pop (%ram%fb.tif) deletefile} if");
        const std::string options = "fileband" + items + ";bits=24;dpi=" + std::to_string(dpi) + ";width=" +
                                    std::to_string(w) + "p;height=" + std::to_string(h) + "p;filename=%%ram%%fb.tif";
        // The page's bands are laid out for the band threads when its targets
        // are built: one for a page this context plays alone.
        fileOutputSetBandWorkers(std::max(1, workers));
        std::string error = run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
        if (!error.empty()) return "setpagedevice: " + error;
        gfxtest::defineStringFile(ctx());
        if (workers) {
            parFreeAllSlots(ctx());
            parSetNextSequence(0);
            EXPECT_EQ(parStartWorkers(ctx()), 0);
        }
        error = run(program);
        if (workers) {
            parStopWorkers(ctx());
            fileOutputSetBandWorkers(0);
        }
        const std::string file = readRam(ctx(), "%ram%fb.tif");
        if (!file.empty()) tiff = decode(file);
        return error;
    }
    // The page through a device writing files of the RAM device (template
    // `name`, its files `files`), on `workers` of the pool's contexts (0: on
    // this context); options: the device's option string up to its size and
    // file name; extra: further page-device keys. The error the page ended
    // with; the files' bytes (empty for a file the page did not write).
    std::string toFiles(const std::string& program, int32_t w, int32_t h, int dpi, int workers,
                        const std::string& options, const std::string& extra, const std::string& name,
                        const std::vector<std::string>& files, std::vector<std::string>& bytes) {
        bytes.assign(files.size(), "");
        for (const std::string& f : files) fsDeleteFile(ctx(), f.c_str());
        const std::string device = options + ";dpi=" + std::to_string(dpi) + ";width=" + std::to_string(w) + "p;height=" +
                                   std::to_string(h) + "p;filename=" + name;
        // The page's bands are laid out for the band threads when its targets
        // are built: one for a page this context plays alone.
        fileOutputSetBandWorkers(std::max(1, workers));
        std::string error =
            run("<< /OutputDevice (" + device + ") /EndPage {exch pop 2 ne} bind" + extra + " >> setpagedevice");
        if (!error.empty()) return "setpagedevice: " + error;
        gfxtest::defineStringFile(ctx());
        if (workers) {
            parFreeAllSlots(ctx());
            parSetNextSequence(0);
            EXPECT_EQ(parStartWorkers(ctx()), 0);
        }
        error = run(program);
        if (workers) {
            parStopWorkers(ctx());
            fileOutputSetBandWorkers(0);
        }
        for (size_t i = 0; i < files.size(); ++i) bytes[i] = readRam(ctx(), files[i].c_str());
        return error;
    }
    std::unique_ptr<fonttest::FontJob> job;
};

// Render polls of the pool's contexts: the n-th interrupts its player.
std::atomic<int> g_polls{0};
int g_interruptAt = 0;
VmContext* g_master = nullptr;
void interruptingPoll(VmContext* ctx, VmConfig*) {
    if (ctx != g_master && ++g_polls == g_interruptAt) ctx->interrupt = uint32_t(E_interrupt);
}

const char* const kSuite[] = {
    "cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf", "cmyk-image-richmedia.pdf",
    "flate-rgb-smask.pdf", "icc-indexed-image.pdf", "incremental-linearized.pdf", "incremental-quartz.pdf",
    "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf",
    "radial-shading.pdf", "shading-type4-function.pdf", "smask-group-shading.pdf", "std14-helvetica-symbol.pdf",
    "std14-times-unembedded.pdf", "truetype-text-cairo.pdf", "truetype-text-libreoffice.pdf",
    "truetype-vector-figure.pdf", "type1-text-objstm.pdf",
};

// A synthetic page of h points: fills, strokes and an image down its whole height.
std::string tallPage(int32_t h) {
    return "0 20 " + std::to_string(h - 20) + " { dup 7 mod 7 div 1 index 13 mod 13 div 0.5 setrgbcolor "
           "dup 3 mod 10 mul 5 add exch 30 17 rectfill } for "
           "0 0 1 setrgbcolor 4 setlinewidth 10 10 moveto 100 " + std::to_string(h - 10) + " lineto 190 10 lineto stroke "
           "gsave 20 " + std::to_string(h / 3) + " translate 160 " + std::to_string(h / 3) + " scale "
           "8 8 8 [8 0 0 8 0 0] {<" + std::string(128, 'a') + std::string(64, '3') + std::string(64, 'f') + ">} "
           "false 3 colorimage grestore showpage";
}

}  // namespace

// fileband's bands played on 1, 2 and 4 contexts reach the TIFF writer in
// page order: the band rows are shared among the players (the page's 396
// rows: 1, 2 and 4 bands), and the decoded file of every suite file's first
// page is the one context's in bands of the players' height, row for row;
// every band was played by the pool.
// On several contexts a device that holds whole pages is refused when it is
// selected, with the message, and the device before it stays; banded devices
// are taken without a word.
std::string g_messages;
void (*g_nextHook)(VmContext*, const char*, int32_t, VmConfig*) = nullptr;
void keepMessage(VmContext* ctx, const char* text, int32_t length, VmConfig* config) {
    g_messages.append(text, size_t(length));
    if (g_nextHook) g_nextHook(ctx, text, length, config);
}

TEST_F(OutputWorkersTest, DevicesWithoutParallelBandsAreRefusedOnSeveralContexts) {
    ASSERT_EQ(vmThreadMode(), 1);
    VmConfig* config = ctx()->g->config;
    ASSERT_NE(config, nullptr);
    const auto saved = config->messageHook;
    g_nextHook = saved;
    config->messageHook = keepMessage;
    const std::string size = ";bits=8;dpi=72;width=20p;height=20p";
    auto select = [&](const std::string& options) {
        g_messages.clear();
        return run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
    };
    const std::string banded = "fileband" + size + ";filename=%%ram%%pb%d.tif";
    EXPECT_EQ(select(banded), "");
    EXPECT_EQ(g_messages, "");
    const void* before = job->gs()->pd;
    for (const std::string& whole : {"filepage" + size + ";filename=%%ram%%pp%d.tif",
                                     "filepageseparation" + size + ";filename=%%ram%%ps%d.%s"}) {
        SCOPED_TRACE(whole);
        EXPECT_EQ(select(whole), "configurationerror");
        EXPECT_EQ(g_messages.substr(0, g_messages.find('%')), "Parallel bands can't be enabled in this device.\n");
        EXPECT_EQ(job->gs()->pd, before);
    }
    for (const std::string& other : {"filebandseparation" + size + ";filename=%%ram%%pbs%d.%s",
                                     "antialiased" + size + ";supersample=2;filename=%%ram%%pa%d.tif", banded}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(select(other), "");
        EXPECT_EQ(g_messages, "");
    }
    // The banded device that stayed still writes its pages.
    EXPECT_EQ(run("0 setgray 0 0 10 10 rectfill showpage"), "");
    config->messageHook = saved;
    EXPECT_FALSE(readRam(ctx(), "%ram%pb1.tif").empty());
}

TEST_F(OutputWorkersTest, FilebandSuitePagesOnSeveralContextsWriteTheSameFile) {
    for (const char* file : kSuite) {
        SCOPED_TRACE(file);
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + file;
        const std::string bytes = readFile(path);
        ASSERT_FALSE(bytes.empty()) << path;
        const std::string program = outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage";
        for (int players : {1, 2, 4}) {
            SCOPED_TRACE(players);
            Tiff pool, single;
            ASSERT_EQ(banded(program, 306, 396, 36, players, "", pool), "");
            EXPECT_EQ(fileOutputWorkerBands(), players);
            // 306 pixels of 4 bytes a band row.
            ASSERT_EQ(banded(program, 306, 396, 36, 0, ";bandsize=" + std::to_string(306 * 4 * 396 / players), single), "");
            ASSERT_EQ(pool.width, 306u);
            ASSERT_EQ(pool.height, 396u);
            EXPECT_NE(pool.rows, std::vector<uint8_t>(pool.rows.size(), 0xff)) << "a blank page";
            EXPECT_EQ(differences(pool.rows, single.rows), "");
        }
    }
}

// Bands of the one context's height (16 rows or fewer are not split among
// the pool threads): a tall page and the suite's first pages in many small
// bands, taken out of order by four contexts, are the one context's file
// byte for byte.
TEST_F(OutputWorkersTest, FilebandInManySmallBandsIsTheOneContextFile) {
    struct Case {
        std::string program;
        int32_t width, height, bandSize, bands;
    };
    std::vector<Case> cases;
    // 200 x 4000 pixels of 800 bytes a band row: 8 rows a band.
    cases.push_back({tallPage(4000), 200, 4000, 6400, 500});
    // 306 x 396 pixels: 4 and 1 rows a band.
    for (const char* file : {"jpeg-two-images.pdf", "radial-shading.pdf", "truetype-vector-figure.pdf",
                             "cmyk-image-richmedia.pdf"}) {
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file);
        ASSERT_FALSE(bytes.empty()) << file;
        const std::string program = outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage";
        cases.push_back({program, 306, 396, 4 * 306 * 4, 99});
        cases.push_back({program, 306, 396, 306 * 4, 396});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " " + std::to_string(c.bandSize));
        const int dpi = c.width == 200 ? 72 : 36;
        const std::string items = ";bandsize=" + std::to_string(c.bandSize);
        Tiff single, four;
        ASSERT_EQ(banded(c.program, c.width, c.height, dpi, 0, items, single), "");
        ASSERT_EQ(banded(c.program, c.width, c.height, dpi, 4, items, four), "");
        EXPECT_EQ(fileOutputWorkerBands(), c.bands);
        ASSERT_GT(single.height, 0u);
        EXPECT_EQ(four.width, single.width);
        EXPECT_EQ(four.height, single.height);
        EXPECT_NE(single.rows, std::vector<uint8_t>(single.rows.size(), 0xff)) << "a blank page";
        EXPECT_EQ(differences(single.rows, four.rows), "");
    }
}

// In thread mode 1 the master shares its band rows among the band threads
// and publishes the layout: band memory for 40 rows over 4 threads gives
// bands of 16 rows (the least), 250 of them on a page of 4000 rows, which
// the players take and play; the band table holds every band.
TEST_F(OutputWorkersTest, TheMasterPublishesTheBandLayoutThePlayersTake) {
    const std::string items = ";bandsize=" + std::to_string(40 * 800);
    Tiff single, four;
    ASSERT_EQ(banded(tallPage(4000), 200, 4000, 72, 0, items, single), "");
    EXPECT_EQ(vmBandHeight(), 40);  // one band thread: the band rows whole
    EXPECT_EQ(vmBandCount(), 100);
    ASSERT_EQ(banded(tallPage(4000), 200, 4000, 72, 4, items, four), "");
    EXPECT_EQ(vmBandHeight(), 16);
    EXPECT_EQ(vmBandCount(), 250);
    EXPECT_GE(vmBandTableEntries(), 250);
    EXPECT_EQ(fileOutputWorkerBands(), 250);
    ASSERT_GT(single.height, 0u);
    EXPECT_EQ(differences(single.rows, four.rows), "");
    // Two band threads: 20 rows a band.
    ASSERT_EQ(banded(tallPage(4000), 200, 4000, 72, 2, items, four), "");
    EXPECT_EQ(vmBandHeight(), 20);
    EXPECT_EQ(vmBandCount(), 200);
    EXPECT_EQ(fileOutputWorkerBands(), 200);
    EXPECT_EQ(differences(single.rows, four.rows), "");
}

// A PDF page with transparency (alpha, blend modes, a knockout group, a
// luminosity soft mask, an image under its /SMask, an interpolated image,
// knockout text) has "@transparency" below its list: one, two and four
// players, each compositing into a copy of its own under the master's user
// parameters, write the one context's file in the same bands of 3 and 16
// rows byte for byte, and the pool played every band.
TEST_F(OutputWorkersTest, ATransparencyPageOnSeveralContextsIsTheOneContextPage) {
    const outputtest::ImageSinkOn sink;
    const std::string bytes = outputtest::transparencyPage("Players", true);
    const std::string program = outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage";
    const int32_t w = 200, h = 100;
    for (int32_t bandRows : {3, 16}) {
        SCOPED_TRACE(bandRows);
        // 200 pixels of 4 bytes a band row.
        const std::string items = ";bandsize=" + std::to_string(w * 4 * bandRows);
        Tiff single;
        ASSERT_EQ(banded(program, w, h, 72, 0, items, single), "");
        ASSERT_EQ(single.height, uint32_t(h));
        EXPECT_NE(single.rows, std::vector<uint8_t>(single.rows.size(), 0xff)) << "a blank page";
        for (int players : {1, 2, 4}) {
            SCOPED_TRACE(players);
            Tiff pool;
            ASSERT_EQ(banded(program, w, h, 72, players, items, pool), "");
            EXPECT_EQ(fileOutputWorkerBands(), (h + bandRows - 1) / bandRows);
            EXPECT_EQ(differences(pool.rows, single.rows), "");
        }
    }
}

// Marks that cross many bands, each band drawing only the subpaths and
// segments of strokes that reach it and skipping the records outside it:
// the page in bands of 8 rows taken by four players in any order is the
// one context's page in the same bands, byte for byte. The strokes: zigzags of
// sharp mitred joins, round and square ends and curves over the whole page,
// closed stars whose close lies beyond some bands and within others, a
// dashed path of many subpaths, rings of circles, stroke adjustment on and
// off; then fills of many subpaths under both rules, a clip, and images
// crossing the bands.
TEST_F(OutputWorkersTest, MarksCrossingManyBandsOnFourPlayersAreTheOneContextPage) {
    const std::string program =
        "initgraphics false setstrokeadjust 0 setlinecap "
        "/zig { moveto 0 1 38 { 2 mod 0 eq { 15 } { -15 } ifelse 15 rlineto } for } def "
        "0 0 1 setrgbcolor 7 setlinewidth 0 setlinejoin 10 setmiterlimit 10 60 250 { 10 zig } for stroke "
        "0 0 0 setrgbcolor 8 5 zig stroke "
        "1 0 0 setrgbcolor 5 setlinewidth 1 setlinejoin 1 setlinecap 20 20 moveto 0 1 28 { pop "
        "60 0 -60 20 0 20 rcurveto } for stroke "
        "0 0.6 0 setrgbcolor 3 setlinewidth 2 setlinecap 0 setlinejoin 150 10 moveto 0 1 30 { 2 mod 0 eq "
        "{ 40 19 rlineto } { -40 0 rlineto 0 0 rmoveto } ifelse } for stroke "
        "0.5 0 0.5 setrgbcolor 4 setlinewidth 0 setlinecap "
        "150 580 moveto 290 20 lineto 20 300 lineto 280 300 lineto 10 20 lineto closepath "
        "230 590 moveto 280 590 lineto 280 10 lineto closepath stroke "
        "60 400 moveto 100 560 lineto 140 400 lineto 100 240 lineto closepath 0 0 1 setrgbcolor stroke "
        "true setstrokeadjust 0.3 0.3 0.3 setrgbcolor 2.5 setlinewidth [9 4 2 4] 3 setdash "
        "0 30 570 { dup 40 exch moveto 200 exch 25 add lineto } for stroke [] 0 setdash "
        "1 0.5 0 setrgbcolor 1.5 setlinewidth 10 36 580 { /yy exch def 0 1 5 { 45 mul 30 add dup 12 add yy "
        "moveto yy 12 0 360 arc closepath } for } for stroke false setstrokeadjust "
        "0 0.7 0.7 setrgbcolor 10 40 590 { /yy exch def 280 yy moveto 250 yy 30 0 360 arc closepath } for fill "
        "0.8 0.8 0 setrgbcolor 250 20 moveto 295 300 lineto 205 580 lineto 295 580 lineto 205 20 lineto "
        "closepath 260 100 moveto 280 100 lineto 280 500 lineto 260 500 lineto closepath eofill "
        "gsave 100 100 moveto 200 300 lineto 100 500 lineto closepath clip 0 0 0.5 setrgbcolor 6 setlinewidth "
        "0 10 600 { 0 exch moveto 300 0 rlineto } for stroke grestore "
        "gsave 60 30 translate 40 540 scale 4 16 8 [4 0 0 16 0 0] {<" + std::string(64, '5') + std::string(64, 'c') +
        ">} false 3 colorimage grestore "
        "gsave 290 10 translate 90 rotate 580 6 scale 8 2 8 [8 0 0 2 0 0] {<" + std::string(48, '9') +
        ">} false 3 colorimage grestore showpage";
    Tiff bands, four;
    // 300 x 600 pixels of 1200 bytes a band row: 8 rows a band.
    ASSERT_EQ(banded(program, 300, 600, 72, 0, ";bandsize=" + std::to_string(8 * 1200), bands), "");
    ASSERT_EQ(banded(program, 300, 600, 72, 4, ";bandsize=" + std::to_string(8 * 1200), four), "");
    EXPECT_EQ(fileOutputWorkerBands(), 75);
    ASSERT_EQ(bands.height, 600u);
    EXPECT_NE(bands.rows, std::vector<uint8_t>(bands.rows.size(), 0xff)) << "a blank page";
    EXPECT_EQ(four.height, bands.height);
    EXPECT_EQ(differences(bands.rows, four.rows), "");
}

// A fileband band that fails on its player fails the page with its error
// and leaves no file, while the players after it stop; the next page is whole.
TEST_F(OutputWorkersTest, AFilebandBandThatFailsLeavesNoFile) {
    const std::string program = tallPage(4000);
    const std::string items = ";bandsize=6400";
    Tiff want, failed, again;
    ASSERT_EQ(banded(program, 200, 4000, 72, 4, items, want), "");
    ASSERT_EQ(want.height, 4000u);
    for (int32_t row : {0, 1999, 3999}) {
        SCOPED_TRACE(row);
        fileOutputFailBandForTests(row);
        EXPECT_EQ(banded(program, 200, 4000, 72, 4, items, failed), "ioerror");
        EXPECT_EQ(failed.height, 0u);
        EXPECT_EQ(readRam(ctx(), "%ram%fb.tif"), "");
        fileOutputFailBandForTests(-1);
        ASSERT_EQ(banded(program, 200, 4000, 72, 4, items, again), "");
        EXPECT_EQ(fileOutputWorkerBands(), 500);
        EXPECT_EQ(differences(again.rows, want.rows), "");
    }
}

// Every suite file's first page at 36 dpi, with and without ";cc", on a
// letter page (the page's 396 rows in one band of the 2 MB of band memory,
// shared by the players: 396, 198 and 99 rows) and on a page 2000 pixels
// wide (the band memory holds 250 rows: 250, 125 and 62 rows, the lowest
// band short): one, two and four players write the bytes of the one
// context's play, though two and four play lower bands (a page's pixels do
// not depend on where its bands are cut), and the players wrote every band.
TEST_F(OutputWorkersTest, SuitePagesPlayedByOneTwoAndFourContextsAreTheSameBytes) {
    const char* const files[] = {
        "cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf", "cmyk-image-richmedia.pdf",
        "flate-rgb-smask.pdf", "icc-indexed-image.pdf", "incremental-linearized.pdf", "incremental-quartz.pdf",
        "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf",
        "radial-shading.pdf", "shading-type4-function.pdf", "smask-group-shading.pdf", "std14-helvetica-symbol.pdf",
        "std14-times-unembedded.pdf", "truetype-text-cairo.pdf", "truetype-text-libreoffice.pdf",
        "truetype-vector-figure.pdf", "type1-text-objstm.pdf",
    };
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    const struct {
        const char* items;
        int32_t width, rows;  // the band rows of one context
    } roads[] = {{"", 306, 396}, {";cc", 306, 396}, {"", 2000, 250}};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + file;
        const std::string bytes = readFile(path);
        ASSERT_FALSE(bytes.empty()) << path;
        const std::string program = outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage";
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(road.items) + " " + std::to_string(road.width));
            const int32_t w = road.width, h = 396;
            std::vector<uint8_t> single;
            ASSERT_EQ(paint(program, w, h, 36, 0, road.items, single), "");
            EXPECT_NE(single, std::vector<uint8_t>(single.size(), 0xff)) << "a blank page";
            for (int players : {1, 2, 4}) {
                SCOPED_TRACE(players);
                const int32_t rows = road.rows / players;
                std::vector<uint8_t> pool;
                ASSERT_EQ(paint(program, w, h, 36, players, road.items, pool), "");
                EXPECT_EQ(fileOutputWorkerBands(), (h + rows - 1) / rows);
                EXPECT_EQ(differences(pool, single), "");
            }
        }
    }
}

// A band that fails on its player fails the page with the band's error; the
// next page plays whole.
TEST_F(OutputWorkersTest, ABandThatFailsOnItsPlayerFailsThePage) {
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    const std::string program = "0.2 setgray 10 10 200 300 rectfill 1 0 0 setrgbcolor 50 50 moveto 250 350 lineto "
                                "5 setlinewidth stroke showpage";
    const int32_t w = 306, h = 396;
    std::vector<uint8_t> want, failed, again;
    ASSERT_EQ(paint(program, w, h, 36, 4, "", want), "");
    for (int32_t row : {0, 150, h - 1}) {
        SCOPED_TRACE(row);
        fileOutputFailBandForTests(row);
        EXPECT_EQ(paint(program, w, h, 36, 4, "", failed), "ioerror");
        EXPECT_LT(fileOutputWorkerBands(), 4);
        fileOutputFailBandForTests(-1);
        ASSERT_EQ(paint(program, w, h, 36, 4, "", again), "");
        EXPECT_EQ(fileOutputWorkerBands(), 4);
        EXPECT_EQ(differences(again, want), "");
    }
}

// An interrupt on a player while fileband's bands are being played stops
// every player: the page ends with interrupt and leaves no file, nothing
// is left pending, and the next page is whole.
TEST_F(OutputWorkersTest, AnInterruptDuringFilebandBandsLeavesNoFile) {
    const std::string program = tallPage(4000);
    const std::string items = ";bandsize=6400";
    Tiff want, stopped, again;
    ASSERT_EQ(banded(program, 200, 4000, 72, 4, items, want), "");
    for (int at : {1, 40, 400}) {
        SCOPED_TRACE(at);
        VmConfig* config = ctx()->g->config;
        auto* saved = config->renderPollHook;
        config->renderPollHook = interruptingPoll;
        g_master = ctx();
        g_polls = 0;
        g_interruptAt = at;
        EXPECT_EQ(banded(program, 200, 4000, 72, 4, items, stopped), "interrupt");
        config->renderPollHook = saved;
        EXPECT_GE(g_polls.load(), at);
        EXPECT_LT(fileOutputWorkerBands(), 500);
        EXPECT_EQ(stopped.height, 0u);
        EXPECT_EQ(readRam(ctx(), "%ram%fb.tif"), "");
        EXPECT_EQ(ctx()->interrupt, 0u);
        ASSERT_EQ(banded(program, 200, 4000, 72, 4, items, again), "");
        EXPECT_EQ(differences(again.rows, want.rows), "");
    }
}

namespace {

// Where two files differ: for TIFF files the rows, else the bytes ("": the same bytes).
std::string fileDifference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    const Tiff ta = decode(a), tb = decode(b);
    if (ta.width != tb.width || ta.height != tb.height || ta.rows.size() != tb.rows.size() || ta.height == 0)
        return "files of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " bytes";
    const size_t row = ta.rows.size() / ta.height;
    int first = -1, last = -1, count = 0;
    for (uint32_t y = 0; y < ta.height; ++y)
        if (std::memcmp(ta.rows.data() + y * row, tb.rows.data() + y * row, row) != 0) {
            if (first < 0) first = int(y);
            last = int(y);
            ++count;
        }
    return count ? std::to_string(count) + " rows differ, from " + std::to_string(first) + " to " + std::to_string(last)
                 : "the same rows in other bytes";
}

// Every page of the suite.
const struct {
    const char* file;
    int pages;
} kSuitePages[] = {
    {"cff-text-dvips.pdf", 3}, {"cjk-chinese-cid-truetype.pdf", 18}, {"cjk-japanese-cid-cff-spot.pdf", 6},
    {"cmyk-image-richmedia.pdf", 1}, {"flate-rgb-smask.pdf", 3}, {"icc-indexed-image.pdf", 1},
    {"incremental-linearized.pdf", 5}, {"incremental-quartz.pdf", 10}, {"jpeg-linearized-unembedded-tt.pdf", 1},
    {"jpeg-two-images.pdf", 1}, {"poster-icc-cmyk-smask-rtl.pdf", 1}, {"radial-shading.pdf", 1},
    {"shading-type4-function.pdf", 5}, {"smask-group-shading.pdf", 1}, {"std14-helvetica-symbol.pdf", 1},
    {"std14-times-unembedded.pdf", 1}, {"truetype-text-cairo.pdf", 1}, {"truetype-text-libreoffice.pdf", 3},
    {"truetype-vector-figure.pdf", 1}, {"type1-text-objstm.pdf", 3},
};

const char* const kSeparations =
    " /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black]"
    " /SeparationOrder [/Cyan /Magenta /Yellow /Black]";

const char* const kSixColours =
    " /Separations true /ProcessColorModel /DeviceN"
    " /SeparationColorNames [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]"
    " /SeparationOrder [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]";

// A device of the table below on a page of w x h pixels at 36 dpi: its
// option string and page-device keys, its files, and the band memory that
// gives the players bands of `rows` sample rows (the master's band rows are
// four times theirs: the four pool threads share them).
struct FileRoad {
    const char* name;
    std::string options, extra, tmpl;
    std::vector<std::string> files;
    int32_t factor;  // sample rows per output row
    int32_t passes;
    uint64_t rowBytes;  // bytes of one band row of the targets of a pass
};

uint64_t words(uint64_t bytes) { return (bytes + 7) & ~uint64_t(7); }

// The band rows the master lays out for `rows` a thread: the antialiased
// device's band layout keeps whole output rows, less the filter's reach into
// the neighbouring bands (none for the box).
int32_t layoutRows(const FileRoad& road, int32_t rows) {
    if (road.options.rfind("antialiased", 0) != 0) return rows;
    const int32_t f = road.factor, m = road.options.find("filter=box") != std::string::npos ? 0 : (f + 1) / 2;
    return std::max(1, (rows - 2 * m) / f) * f;
}

// Error diffusion over two rows, serpentine, perturbed, three drop sizes
// (4-bit drops of 8-bit bands).
const char* const kDiffusion =
    "<< /EDSParams << /WeightRows 2 /WeightColumns 3 /PixelColumn 1 /Denominator 16 "
    "/Weights [0 0 7 3 5 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0] /UseSerpentine 1 /Perturbation 0.3 "
    "/DropSizes 3 >> >> setuserparams";

std::vector<FileRoad> fileRoads(int32_t w) {
    const std::vector<std::string> cmyk = {"Cyan", "Magenta", "Yellow", "Black"};
    const std::vector<std::string> six = {"Black", "Cyan", "Magenta", "Yellow", "LightCyan", "LightMagenta"};
    auto planes = [&](const std::string& stem, const std::vector<std::string>& names) {
        std::vector<std::string> f;
        for (const std::string& n : names) f.push_back("%ram%" + stem + "." + n);
        return f;
    };
    return {
        // Box filter at 4 and the tent at 3, whose windows reach 2 rows into the neighbouring bands.
        {"antialiased box 4", "antialiased;bits=24;filter=box;supersample=4", "", "%%ram%%aa.tif", {"%ram%aa.tif"}, 4, 1,
         words(uint64_t(w) * 4 * 4)},
        {"antialiased triangle 3", "antialiased;bits=8;supersample=3", "", "%%ram%%at.tif", {"%ram%at.tif"}, 3, 1,
         words(uint64_t(w) * 3)},
        {"filebandseparation in passes", "filebandseparation;bits=8", kSeparations, "%%ram%%sp.%s", planes("sp", cmyk), 1, 4,
         words(uint64_t(w))},
        {"filebandseparation parallel", "filebandseparation;bits=8;parallel", kSeparations, "%%ram%%sq.%s", planes("sq", cmyk),
         1, 1, words(uint64_t(w)) * 4},
        {"filebandseparationaa 2", "filebandseparationaa;bits=8;aafactor=2", kSeparations, "%%ram%%sa.%s", planes("sa", cmyk),
         2, 4, words(uint64_t(w) * 2)},
        // "@newfdn" on every player, its six inks from the page's colours.
        {"newfiledn in passes", "newfiledn;bits=8", kSixColours, "%%ram%%nf.%s", planes("nf", six), 1, 6,
         words(uint64_t(w))},
        {"newfiledn parallel", "newfiledn;bits=8;parallel", kSixColours, "%%ram%%ng.%s", planes("ng", six), 1, 1,
         words(uint64_t(w)) * 6},
    };
}

// The display list's record index and its image-row culling leave a page's
// bytes alone: every suite page at 72 dpi, cut into bands of heights spread
// over 1 to 99 rows (three a page, turning through the heights from page to
// page) and played by one, two and four contexts, is the page one context
// writes in one band playing every record and reading every image row.
TEST_F(OutputWorkersTest, SuitePagesInBandsOfOneTo99RowsAreThePageOfEveryRecordPlayed) {
    const int32_t w = 612, h = 792;
    int turn = 0;
    for (const auto& entry : kSuitePages) {
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + entry.file);
        ASSERT_FALSE(bytes.empty()) << entry.file;
        for (int page = 1; page <= entry.pages; ++page, ++turn) {
            SCOPED_TRACE(std::string(entry.file) + " page " + std::to_string(page));
            const std::string program =
                outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(page) + " PDFpage showpage";
            Tiff whole;
            dlistSetIndexUsed(false);
            const std::string error = banded(program, w, h, 72, 0, ";bandsize=" + std::to_string(w * 4 * h), whole);
            dlistSetIndexUsed(true);
            ASSERT_EQ(error, "");
            ASSERT_EQ(whole.height, uint32_t(h));
            const int players[] = {1, 2, 4};
            for (int k = 0; k < 3; ++k) {
                const int rows = 1 + (turn * 37 + k * 33) % 99;
                SCOPED_TRACE(rows);
                Tiff cut;
                ASSERT_EQ(banded(program, w, h, 72, players[k], ";bandsize=" + std::to_string(w * 4 * rows), cut), "");
                EXPECT_EQ(cut.height, whole.height);
                EXPECT_EQ(differences(cut.rows, whole.rows), "") << players[k] << " players";
            }
        }
    }
    dlistSetIndexUsed(true);
}

// A suite file through one device of the table: one case each, so that
// CTest spreads them.
struct SuiteRoadCase {
    int file;  // in kSuitePages
    int road;  // in fileRoads()
};
constexpr int32_t kRoadWidth = 306, kRoadHeight = 396;
std::vector<SuiteRoadCase> suiteRoadCases() {
    std::vector<SuiteRoadCase> cases;
    const int roads = int(fileRoads(kRoadWidth).size());
    for (int f = 0; f < int(std::size(kSuitePages)); ++f)
        for (int r = 0; r < roads; ++r) cases.push_back({f, r});
    return cases;
}
void PrintTo(const SuiteRoadCase& c, std::ostream* os) {
    *os << kSuitePages[c.file].file << " through " << fileRoads(kRoadWidth)[size_t(c.road)].name;
}
std::string suiteRoadCaseName(const ::testing::TestParamInfo<SuiteRoadCase>& info) {
    std::string n = std::string(kSuitePages[info.param.file].file) + "_" + fileRoads(kRoadWidth)[size_t(info.param.road)].name;
    for (char& ch : n)
        if (!std::isalnum(uint8_t(ch))) ch = '_';
    return n;
}

class OutputWorkersSuiteTest : public OutputWorkersTest, public ::testing::WithParamInterface<SuiteRoadCase> {};

}  // namespace

// The cases take every suite file through every device of the table once.
TEST(OutputWorkersSuiteTable, EveryFileThroughEveryDeviceOnce) {
    const std::vector<SuiteRoadCase> cases = suiteRoadCases();
    const size_t roads = fileRoads(kRoadWidth).size();
    EXPECT_EQ(roads, 7u);
    ASSERT_EQ(cases.size(), std::size(kSuitePages) * roads);
    std::vector<int> seen(cases.size(), 0);
    int pages = 0;
    for (const SuiteRoadCase& c : cases) {
        ++seen[size_t(c.file) * roads + size_t(c.road)];
        pages += kSuitePages[c.file].pages;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(seen.size()));
    EXPECT_EQ(pages, 67 * int(roads));
}

// antialiased, filebandseparation (in passes and in parallel),
// filebandseparationaa and newfiledn (its "@newfdn" on every player, in
// passes and in parallel) on every page of the suite: the players' bands of
// 39 sample rows (odd, so that the reductions carry rows from band to band,
// and the lowest band short; two and four players share the band memory of
// 78 and 156 rows; the antialiased device's band layout keeps whole output
// rows of them) handed to the writers in page order give the files that one
// context writes in bands of 39 rows, byte for byte, on one, two and four
// players; the pool played every band of every pass. One case a file and
// device.
TEST_P(OutputWorkersSuiteTest, SeparationAndAntialiasedSuitePagesOnSeveralContextsAreTheOneContextFiles) {
    const int32_t w = kRoadWidth, h = kRoadHeight, rows = 39;
    const auto& entry = kSuitePages[GetParam().file];
    const FileRoad road = fileRoads(w)[size_t(GetParam().road)];
    const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + entry.file);
    ASSERT_FALSE(bytes.empty()) << entry.file;
    for (int page = 1; page <= entry.pages; ++page) {
        SCOPED_TRACE(std::string(entry.file) + " page " + std::to_string(page));
        const std::string program =
            outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(page) + " PDFpage showpage";
        SCOPED_TRACE(road.name);
        const int32_t sampleRows = h * road.factor;
        const int32_t played = layoutRows(road, rows);
        const int32_t bands = (sampleRows + played - 1) / played * road.passes;
        const std::string single = road.options + ";bandsize=" + std::to_string(road.rowBytes * rows);
        const std::string shared = road.options + ";bandsize=" + std::to_string(road.rowBytes * rows * 4);
        const std::string pair = road.options + ";bandsize=" + std::to_string(road.rowBytes * rows * 2);
        std::vector<std::string> want, one, two, four;
        ASSERT_EQ(toFiles(program, w, h, 36, 0, single, road.extra, road.tmpl, road.files, want), "");
        ASSERT_EQ(toFiles(program, w, h, 36, 1, single, road.extra, road.tmpl, road.files, one), "");
        EXPECT_EQ(fileOutputWorkerBands(), bands);
        ASSERT_EQ(toFiles(program, w, h, 36, 2, pair, road.extra, road.tmpl, road.files, two), "");
        EXPECT_EQ(fileOutputWorkerBands(), bands);
        ASSERT_EQ(toFiles(program, w, h, 36, 4, shared, road.extra, road.tmpl, road.files, four), "");
        EXPECT_EQ(fileOutputWorkerBands(), bands);
        for (size_t i = 0; i < road.files.size(); ++i) {
            SCOPED_TRACE(road.files[i]);
            ASSERT_FALSE(want[i].empty());
            EXPECT_EQ(fileDifference(one[i], want[i]), "");
            EXPECT_EQ(fileDifference(two[i], want[i]), "");
            EXPECT_EQ(fileDifference(four[i], want[i]), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Each, OutputWorkersSuiteTest, ::testing::ValuesIn(suiteRoadCases()), suiteRoadCaseName);

// Error rows run from band to band: where contexts share pages, ";eds" is
// refused when the device is selected (configurationerror), with "EDSParams"
// set or not, and the devices without it still write their pages on the pool.
TEST_F(OutputWorkersTest, DiffusionIsRefusedWhereContextsSharePages) {
    const int32_t w = 200, h = 300;
    const std::string program = tallPage(h);
    for (bool params : {false, true}) {
        SCOPED_TRACE(params);
        if (params) { ASSERT_EQ(run(kDiffusion), ""); }
        const struct {
            const char* options;
            const char* extra;
            const char* tmpl;
            std::vector<std::string> files;
        } cases[] = {
            {"fileband;bits=1", "", "%%ram%%ed.tif", {"%ram%ed.tif"}},
            {"fileband;bits=8", "", "%%ram%%ed.tif", {"%ram%ed.tif"}},
            {"fileband;bits=24", "", "%%ram%%ed.tif", {"%ram%ed.tif"}},
            {"filebandseparation;bits=8", kSeparations, "%%ram%%se.%s", {"%ram%se.Cyan", "%ram%se.Black"}},
            {"filebandseparation;bits=8;parallel", kSeparations, "%%ram%%se.%s", {"%ram%se.Cyan", "%ram%se.Black"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.options);
            std::vector<std::string> files;
            EXPECT_EQ(toFiles(program, w, h, 72, 4, std::string(c.options) + ";eds", c.extra, c.tmpl, c.files, files),
                      "setpagedevice: configurationerror");
            for (const std::string& f : files) EXPECT_TRUE(f.empty());
            ASSERT_EQ(toFiles(program, w, h, 72, 4, c.options, c.extra, c.tmpl, c.files, files), "");
            EXPECT_GT(fileOutputWorkerBands(), 0);
            for (const std::string& f : files) EXPECT_FALSE(f.empty());
        }
    }
}

// dither stays on the context with the pool started (its images' error rows
// run from band to band while the bands are rendered): the pool plays none of
// its bands, and its file is the one written with no pool.
TEST_F(OutputWorkersTest, DitherPagesPlayOnTheContext) {
    const int32_t w = 200, h = 300;
    std::vector<std::string> alone, pooled;
    const std::vector<std::string> files = {"%ram%dt.tif"};
    ASSERT_EQ(toFiles(tallPage(h), w, h, 72, 0, "dither;bandsize=4000", "", "%%ram%%dt.tif", files, alone), "");
    ASSERT_EQ(toFiles(tallPage(h), w, h, 72, 4, "dither;bandsize=4000", "", "%%ram%%dt.tif", files, pooled), "");
    EXPECT_EQ(fileOutputWorkerBands(), 0);
    ASSERT_FALSE(alone[0].empty());
    EXPECT_EQ(fileDifference(pooled[0], alone[0]), "");
}

// Separated pages limited to their marks (";autobbox"): the walk plays only
// the marks' rows, its last band ends each pass, and the files hold those
// rows (the pass waited for the page's bottom row before, so the later
// separations never came, and the first was a page's header over the marks'
// rows). On one, two and four players the files are the one context's, and
// the players played the marks' bands only.
TEST_F(OutputWorkersTest, PagesLimitedToTheirMarksOnSeveralContextsAreTheOneContextFiles) {
    const int32_t w = 200, h = 300;
    // Marks from row 100 to 190 of 300 (points from the bottom), in gray and in cyan.
    const std::string marks = "0 setgray 20 110 60 50 rectfill 1 0 0 0 setcmykcolor 100 120 50 60 rectfill showpage";
    const struct {
        const char* options;
        const char* extra;
        std::vector<std::string> names;
        int32_t passes;
        uint64_t rowBytes;
    } cases[] = {
        {"filebandseparation;bits=8;autobbox", kSeparations, {"Cyan", "Magenta", "Yellow", "Black"}, 4, words(w)},
        {"filebandseparation;bits=8;autobbox;parallel", kSeparations, {"Cyan", "Magenta", "Yellow", "Black"}, 1,
         words(w) * 4},
        {"newfiledn;bits=8;autobbox", kSixColours, {"Black", "Cyan", "Magenta", "Yellow", "LightCyan", "LightMagenta"},
         6, words(w)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        std::vector<std::string> files;
        for (const std::string& n : c.names) files.push_back("%ram%ml." + n);
        const std::string single = std::string(c.options) + ";bandsize=" + std::to_string(c.rowBytes * 16);
        std::vector<std::string> want;
        ASSERT_EQ(toFiles(marks, w, h, 72, 0, single, c.extra, "%%ram%%ml.%s", files, want), "");
        // Every separation holds the marks' rows, 109 to 180 (a row beyond
        // the marks' box on either side), top row first.
        const int32_t rows = 72, top = 181;
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i]);
            const Tiff t = decode(want[i]);
            EXPECT_EQ(t.width, uint32_t(w));
            EXPECT_EQ(t.height, uint32_t(rows));
            EXPECT_EQ(t.rows.size(), size_t(w) * rows);
        }
        // Black and cyan are inked where their marks are, and not beside them.
        const size_t black = size_t(std::find(c.names.begin(), c.names.end(), "Black") - c.names.begin());
        const size_t cyan = size_t(std::find(c.names.begin(), c.names.end(), "Cyan") - c.names.begin());
        const Tiff k = decode(want[black]), cy = decode(want[cyan]);
        ASSERT_EQ(k.rows.size(), size_t(w) * rows);
        ASSERT_EQ(cy.rows.size(), size_t(w) * rows);
        auto at = [&](const Tiff& t, int x, int y) { return t.rows[size_t(top - 1 - y) * size_t(w) + size_t(x)]; };
        EXPECT_NE(at(k, 50, 130), at(k, 10, 130));
        EXPECT_EQ(at(k, 10, 130), at(k, 10, 175));
        EXPECT_NE(at(cy, 120, 170), at(cy, 10, 170));
        EXPECT_EQ(at(cy, 10, 170), at(cy, 10, 115));
        for (int players : {1, 2, 4}) {
            SCOPED_TRACE(players);
            const std::string options = std::string(c.options) + ";bandsize=" + std::to_string(c.rowBytes * 16 * players);
            std::vector<std::string> got;
            ASSERT_EQ(toFiles(marks, w, h, 72, players, options, c.extra, "%%ram%%ml.%s", files, got), "");
            // The marks' rows (about 70 a pass) in bands of 16: far fewer than the page's 19 a pass.
            EXPECT_GT(fileOutputWorkerBands(), 0);
            EXPECT_LE(fileOutputWorkerBands(), 6 * c.passes);
            for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(fileDifference(got[i], want[i]), "") << files[i];
        }
    }
    // Reduced by 2: the marks' 142 sample rows (219 to 360) give 71 output
    // rows, their blocks counted from the marks' top row, a row carried from
    // band to band in bands of 15 rows.
    std::vector<std::string> files;
    for (const char* n : {"Cyan", "Magenta", "Yellow", "Black"}) files.push_back(std::string("%ram%ma.") + n);
    const char* const reduced = "filebandseparationaa;bits=8;aafactor=2;autobbox";
    const uint64_t rowBytes = words(uint64_t(w) * 2);
    std::vector<std::string> want;
    ASSERT_EQ(toFiles(marks, w, h, 72, 0, std::string(reduced) + ";bandsize=" + std::to_string(rowBytes * 15),
                      kSeparations, "%%ram%%ma.%s", files, want),
              "");
    for (size_t i = 0; i < files.size(); ++i) {
        const Tiff t = decode(want[i]);
        EXPECT_EQ(t.width, uint32_t(w)) << files[i];
        EXPECT_EQ(t.height, 71u) << files[i];
        EXPECT_EQ(t.rows.size(), size_t(w) * 71) << files[i];
    }
    for (int players : {1, 2, 4}) {
        SCOPED_TRACE(players);
        std::vector<std::string> got;
        ASSERT_EQ(toFiles(marks, w, h, 72, players,
                          std::string(reduced) + ";bandsize=" + std::to_string(rowBytes * 15 * uint64_t(players)),
                          kSeparations, "%%ram%%ma.%s", files, got),
                  "");
        EXPECT_GT(fileOutputWorkerBands(), 0);
        for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(fileDifference(got[i], want[i]), "") << files[i];
    }
}

// Anti-aliased pages limited to their marks: on the pool's contexts the
// same file as on one, the output rows the marks' windows meet.
TEST_F(OutputWorkersTest, AntialiasedPagesLimitedToTheirMarksAreTheOneContextFile) {
    const std::string marks = "0 setgray 20 110 60 50 rectfill showpage";
    for (const char* filter : {"box", "triangle"}) {
        SCOPED_TRACE(filter);
        const std::string options = std::string("antialiased;autobbox;bits=8;supersample=2;bandsize=20000;filter=") + filter;
        const std::vector<std::string> files = {"%ram%aal.tif"};
        std::vector<std::string> alone, pooled;
        ASSERT_EQ(toFiles(marks, 200, 300, 72, 0, options, "", "%%ram%%aal.tif", files, alone), "");
        const Tiff t = decode(alone[0]);
        EXPECT_EQ(t.width, 200u);
        // Sample rows 279 to 380 from the top (the marks and a row on either side): output rows 139 to 190.
        EXPECT_EQ(t.height, 52u);
        ASSERT_EQ(toFiles(marks, 200, 300, 72, 2, options, "", "%%ram%%aal.tif", files, pooled), "");
        EXPECT_EQ(fileDifference(pooled[0], alone[0]), "");
    }
}

// A band of these devices that fails on its player, at the page's top,
// middle or bottom, fails the page with its error and leaves no file (no
// separation of it), as does an interrupt on a player; nothing is left
// pending and the next page writes the same files.
TEST_F(OutputWorkersTest, ASeparationOrAntialiasedBandThatFailsLeavesNoFile) {
    const int32_t w = 200, h = 1000;
    const std::string program = tallPage(h);
    for (const FileRoad& road : fileRoads(w)) {
        SCOPED_TRACE(road.name);
        const std::string options = road.options + ";bandsize=" + std::to_string(road.rowBytes * 64);
        std::vector<std::string> want, failed, again;
        ASSERT_EQ(toFiles(program, w, h, 72, 4, options, road.extra, road.tmpl, road.files, want), "");
        for (const std::string& f : want) ASSERT_FALSE(f.empty());
        // The master's 64 rows a band shared by the four pool threads: 16 rows a band.
        const int32_t sampleRows = h * road.factor, played = layoutRows(road, 16);
        EXPECT_EQ(vmBandHeight(), played);
        EXPECT_EQ(fileOutputWorkerBands(), (sampleRows + played - 1) / played * road.passes);
        auto noFiles = [&] {
            for (size_t i = 0; i < road.files.size(); ++i) EXPECT_TRUE(failed[i].empty()) << road.files[i];
        };
        auto whole = [&] {
            ASSERT_EQ(toFiles(program, w, h, 72, 4, options, road.extra, road.tmpl, road.files, again), "");
            for (size_t i = 0; i < road.files.size(); ++i) EXPECT_TRUE(again[i] == want[i]) << road.files[i];
        };
        for (int32_t row : {0, sampleRows / 2, sampleRows - 1}) {
            SCOPED_TRACE(row);
            fileOutputFailBandForTests(row);
            EXPECT_EQ(toFiles(program, w, h, 72, 4, options, road.extra, road.tmpl, road.files, failed), "ioerror");
            fileOutputFailBandForTests(-1);
            noFiles();
            whole();
        }
        for (int at : {1, 40, 400}) {
            SCOPED_TRACE(at);
            VmConfig* config = ctx()->g->config;
            auto* saved = config->renderPollHook;
            config->renderPollHook = interruptingPoll;
            g_master = ctx();
            g_polls = 0;
            g_interruptAt = at;
            EXPECT_EQ(toFiles(program, w, h, 72, 4, options, road.extra, road.tmpl, road.files, failed), "interrupt");
            config->renderPollHook = saved;
            EXPECT_GE(g_polls.load(), at);
            EXPECT_EQ(ctx()->interrupt, 0u);
            noFiles();
            whole();
        }
    }
}

// A page's pixels do not depend on how it is cut into bands: every suite
// page at 72 dpi played by four contexts in bands of 3 rows (612 pixels of
// 4 bytes a band row; bands of 16 rows or fewer are not split among the
// players) is the page the one context writes in one band, byte for byte.
// Fills converted within a band's rows forced the caps at the vertex of an
// edge the band cut away, a pixel wider there (a logo's letters, shading
// patches, the rims of a radial shading).
TEST_F(OutputWorkersTest, SuitePagesInBandsOfThreeRowsAreTheOneBandPage) {
    const int32_t w = 612, h = 792;
    for (const auto& entry : kSuitePages) {
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + entry.file);
        ASSERT_FALSE(bytes.empty()) << entry.file;
        for (int page = 1; page <= entry.pages; ++page) {
            SCOPED_TRACE(std::string(entry.file) + " page " + std::to_string(page));
            const std::string program =
                outputtest::hexString(bytes) + " _strfile PDFfile " + std::to_string(page) + " PDFpage showpage";
            Tiff whole, cut;
            ASSERT_EQ(banded(program, w, h, 72, 0, ";bandsize=" + std::to_string(w * 4 * h), whole), "");
            ASSERT_EQ(banded(program, w, h, 72, 4, ";bandsize=" + std::to_string(w * 4 * 3), cut), "");
            EXPECT_EQ(fileOutputWorkerBands(), h / 3);
            ASSERT_EQ(whole.height, uint32_t(h));
            EXPECT_EQ(cut.height, whole.height);
            EXPECT_EQ(differences(cut.rows, whole.rows), "");
        }
    }
}

// A blank page limited to its marks has no rows: it writes no file (a file
// of no rows is no image) and is done under its number. The pages after it,
// and after a page the pool played, write every separation under their own
// numbers, on one context as on four players. (The page device lets go of
// the band record after an output that ends before showpage goes on: the
// next page's separations in passes all went to its first, and the blank
// page's passes wrote files of no rows.)
TEST_F(OutputWorkersTest, ABlankPageLimitedToItsMarksWritesNoFile) {
    const int32_t w = 200, h = 300;
    const std::string marks = "0 setgray 20 110 60 50 rectfill 1 0 0 0 setcmykcolor 100 120 50 30 rectfill showpage ";
    const std::string pages = "showpage " + marks + marks;
    const char* const names[] = {"Cyan", "Magenta", "Yellow", "Black"};
    for (const char* parallel : {"", ";parallel"}) {
        std::vector<std::string> files;
        for (int page : {1, 2, 3})
            for (const char* n : names) files.push_back("%ram%bl" + std::to_string(page) + "." + n);
        std::vector<std::string> want;
        for (int players : {0, 4}) {
            SCOPED_TRACE(std::string(parallel) + " " + std::to_string(players));
            std::vector<std::string> got;
            ASSERT_EQ(toFiles(pages, w, h, 72, players, std::string("filebandseparation;bits=8;autobbox") + parallel,
                              kSeparations, "%%ram%%bl%d.%s", files, got),
                      "");
            for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(got[i].empty()) << files[i];
            for (size_t i = 4; i < 12; ++i) {
                const Tiff t = decode(got[i]);
                EXPECT_EQ(t.width, uint32_t(w)) << files[i];
                EXPECT_EQ(t.height, 52u) << files[i];  // rows 109 to 160
                EXPECT_EQ(got[i], got[i < 8 ? i + 4 : i - 4]) << files[i];
            }
            // Cyan and black are inked where their marks are, magenta and yellow nowhere.
            const Tiff c = decode(got[4]), m = decode(got[5]), k = decode(got[7]);
            ASSERT_EQ(c.rows.size(), size_t(w) * 52);
            ASSERT_EQ(k.rows.size(), size_t(w) * 52);
            auto at = [&](const Tiff& t, int x, int y) { return t.rows[size_t(161 - 1 - y) * size_t(w) + size_t(x)]; };
            EXPECT_NE(at(k, 50, 130), at(k, 150, 130));
            EXPECT_NE(at(c, 120, 130), at(c, 50, 130));
            EXPECT_EQ(std::count(m.rows.begin(), m.rows.end(), m.rows[0]), long(m.rows.size()));
            if (players == 0) want = got;
            else
                for (size_t i = 4; i < 12; ++i) EXPECT_EQ(fileDifference(got[i], want[i]), "") << files[i];
        }
    }
}

namespace {

// A one-page PDF 1.3 file of 612 x 792 points: the content, with /Sh the shading.
std::string shadingPage(const std::string& content, const std::string& shading) {
    return outputtest::pdfFile(
        {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Shading << /Sh 5 0 R >> >> "
            "/Contents 4 0 R >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            shading,
        },
        "1.3");
}

}  // namespace

// A shading's pixels do not depend on the band height. Shadings under a
// scale of no whole numbers, with and without a clip, on a page without
// transparency, through the page list (which takes the page's images) in
// bands of 3, 7 and 64 rows is byte for byte the page in one band. The
// samples kept of a shading's image were those a band's rows can show, and
// the grid the compositor resampled them on started at the first kept
// sample: it moved with the band.
TEST_F(OutputWorkersTest, ShadingsInBandsOfThreeSevenAnd64RowsAreTheOneBandPage) {
    const outputtest::ImageSinkOn sink;
    const int32_t w = 612, h = 792;
    const std::string ramp = " /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>";
    const std::string concentric =
        "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [50 50 0 50 50 50] /Extend [true false]" + ramp;
    const std::string twoCircles =
        "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [30 40 5 60 55 45] /Extend [false true]" + ramp;
    const std::string axial = "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [10 20 90 70] /Extend [true true]" + ramp;
    const char* const unclipped = "q 1 0 0 1 100 100 cm 0.40268 0 0 0.34874 0 0 cm /Sh sh Q";
    const char* const triangle = "q 100 100 m 400 100 l 250 500 l h W n 1 0 0 1 100 100 cm 4.0268 0 0 3.4874 0 0 cm /Sh sh Q";
    const struct {
        const char* name;
        std::string shading;
        const char* content;
    } cases[] = {
        {"concentric circles", concentric, unclipped},
        {"concentric circles under a triangle", concentric, triangle},
        {"two circles under a triangle", twoCircles, triangle},
        {"axial", axial, unclipped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program =
            outputtest::hexString(shadingPage(c.content, c.shading)) + " _strfile PDFfile 1 PDFpage showpage";
        Tiff whole;
        ASSERT_EQ(banded(program, w, h, 72, 0, ";bandsize=" + std::to_string(w * 4 * h), whole), "");
        ASSERT_EQ(whole.height, uint32_t(h));
        for (int rows : {3, 7, 64}) {
            SCOPED_TRACE(rows);
            Tiff cut;
            ASSERT_EQ(banded(program, w, h, 72, 0, ";bandsize=" + std::to_string(w * 4 * rows), cut), "");
            EXPECT_EQ(cut.height, whole.height);
            EXPECT_EQ(differences(cut.rows, whole.rows), "");
        }
    }
}

// The suite's shading pages, in one band and in bands of 3, 7 and 64 rows
// on this context, are byte for byte the same page.
TEST_F(OutputWorkersTest, SuiteShadingPagesInBandsOfThreeSevenAnd64RowsAreTheOneBandPage) {
    const outputtest::ImageSinkOn sink;
    const int32_t w = 612, h = 792;
    for (const char* file : {"radial-shading.pdf", "smask-group-shading.pdf", "shading-type4-function.pdf"}) {
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file);
        ASSERT_FALSE(bytes.empty()) << file;
        SCOPED_TRACE(file);
        const std::string program = outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage";
        Tiff whole;
        ASSERT_EQ(banded(program, w, h, 72, 0, ";bandsize=" + std::to_string(w * 4 * h), whole), "");
        ASSERT_EQ(whole.height, uint32_t(h));
        for (int rows : {3, 7, 64}) {
            SCOPED_TRACE(rows);
            Tiff cut;
            ASSERT_EQ(banded(program, w, h, 72, 0, ";bandsize=" + std::to_string(w * 4 * rows), cut), "");
            EXPECT_EQ(cut.height, whole.height);
            EXPECT_EQ(differences(cut.rows, whole.rows), "");
        }
    }
}

// Once a page played by the pool is out, showpage stops the pool threads;
// the page still ends as every page does, so the next one, played on this
// context alone, writes its own file, the same as the first.
TEST_F(OutputWorkersTest, ShowpageStopsThePoolOnceItsPageIsOut) {
    const std::string marks = "0 setgray 20 110 60 50 rectfill 0 0 1 setrgbcolor 100 120 50 60 rectfill ";
    for (const char* f : {"%ram%sp1.tif", "%ram%sp2.tif"}) fsDeleteFile(ctx(), f);
    fileOutputSetBandWorkers(4);
    ASSERT_EQ(run("<< /OutputDevice (fileband;bits=24;dpi=72;width=200p;height=300p;filename=%%ram%%sp%d.tif) "
                  "/EndPage {exch pop 2 ne} bind >> setpagedevice"),
              "");
    parFreeAllSlots(ctx());
    parSetNextSequence(0);
    ASSERT_EQ(parStartWorkers(ctx()), 0);
    ASSERT_EQ(parWorkersStarted(ctx()), 1);
    EXPECT_EQ(run(marks + "showpage"), "");
    EXPECT_EQ(fileOutputWorkerBands(), 4);
    EXPECT_EQ(parWorkersStarted(ctx()), 0);
    EXPECT_EQ(parPoolSize(), 0);
    EXPECT_EQ(run(marks + "showpage"), "");
    fileOutputSetBandWorkers(0);
    const std::string first = readRam(ctx(), "%ram%sp1.tif"), second = readRam(ctx(), "%ram%sp2.tif");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const Tiff a = decode(first), b = decode(second);
    EXPECT_EQ(a.height, 300u);
    EXPECT_NE(a.rows, std::vector<uint8_t>(a.rows.size(), 0xff)) << "a blank page";
    EXPECT_EQ(differences(a.rows, b.rows), "");
}
