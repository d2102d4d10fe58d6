// The suite's pages with transparency through the PDF reader into
// filebanddirect at 24-bit RGB, against the peer renderer (gs) on the same
// pages at 36 dpi, compared after a 4 x 4 box average.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
#include "fileoutput.h"
#include "filters.h"
#include "fonttest.h"
#include "forms.h"
#include "gfxtest.h"
#include "pdfread.h"
#include "rasterout.h"
#include "vmcore.h"

namespace {

constexpr float kDpi = 36;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The peer's first page as a PPM (empty when it did not render).
std::string peerPage(const std::string& path) {
    static int serial = 0;
    const std::string dir = "/tmp/pdfpeer-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    if (mkdir(dir.c_str(), 0700) != 0) return "";
    const std::string out = dir + "/page.ppm";
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -r" + std::to_string(int(kDpi)) +
                            " -dGraphicsAlphaBits=1 -dTextAlphaBits=1 -dFirstPage=1 -dLastPage=1 -sDEVICE=ppmraw -o " +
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

class PdfPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool once = [] {
            gfxtest::registerOnce();
            colourConverterRegister();
            filterInstall();
            formsRegister();
            disclistRegister();
            pageRasterRegister();
            rasterOutRegister();
            fileOutputRegister();
            pdfReadInstall();
            return true;
        }();
        (void)once;
    }
    void SetUp() override {
        job = std::make_unique<fonttest::FontJob>();
        // As a render job does: the page runner installs them per page.
        ASSERT_EQ(devRegisterDescriptor(ctx(), "@transparencyfront", &kDevTransparencyFront), 0);
        ASSERT_EQ(devRegisterDescriptor(ctx(), "@transparencyfront2", &kDevTransparencyFront2), 0);
        ASSERT_EQ(devRegisterDescriptor(ctx(), "@transparency", &kDevTransparency), 0);
    }
    void TearDown() override {
        rasterOutUnregisterAll(ctx());
        job.reset();
    }
    VmContext* ctx() { return job->ctx(); }
    std::string run(const std::string& code) {
        job->run(code);
        return job->lastError();
    }
    std::unique_ptr<fonttest::FontJob> job;
};

}  // namespace

// The floors are the figures these pages reach today less a margin, below
// the 28 dB wanted, with the transparency devices installed by the page
// runner: the compositor takes no images, soft-masked images or pattern fills
// of its own yet (smask-group-shading.pdf 21.0 dB: its soft-masked shadings;
// flate-rgb-smask.pdf 25.7 dB: the image's soft mask;
// truetype-vector-figure.pdf 24.8 dB: the glyphs' edges;
// poster-icc-cmyk-smask-rtl.pdf 20.7 dB: its soft-masked images and the CMYK
// page colours).
TEST_F(PdfPeerTest, PagesWithTransparencyAgainstThePeer) {
    const struct {
        const char* file;
        double floor;
    } cases[] = {
        {"smask-group-shading.pdf", 20.5},
        {"flate-rgb-smask.pdf", 25},
        {"truetype-vector-figure.pdf", 24.25},
        {"poster-icc-cmyk-smask-rtl.pdf", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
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
        const std::string options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(w * 3) +
                                    ";dpi=" + std::to_string(int(kDpi)) + ";width=" + std::to_string(w) +
                                    "p;height=" + std::to_string(h) + "p;buffer=" + buffer;
        ASSERT_EQ(run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice"), "");
        gfxtest::defineStringFile(ctx());
        std::string hex = "<";
        static const char digits[] = "0123456789abcdef";
        for (unsigned char ch : bytes) hex += digits[ch >> 4], hex += digits[ch & 15];
        hex += ">";
        ASSERT_EQ(run(hex + " _strfile PDFfile 1 PDFpage showpage"), "");
        const std::string ours =
            "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(memory.begin(), memory.end());
        const rastertest::Comparison r = rastertest::compareImages(ours, peer);
        ASSERT_EQ(r.error, "");
        std::printf("%-32s %dx%d psnr %.2f boxed %.2f unmatched %.4f%%\n", c.file, w, h, r.psnr, r.psnrBoxed,
                    r.unmatched * 100);
        EXPECT_GE(r.psnrBoxed, c.floor);
        rasterOutUnregisterAll(ctx());
    }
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
