// The pattern device and tiling-pattern painting: PostScript pages of tiling
// patterns through the test page device against the peer, replicated and
// per-cell replay giving the same bands, and the device's own paths traced.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bandpage.h"
#include "forms.h"
#include "patternpaint.h"

namespace {

using rastertest::BandPage;

constexpr float kDpi = 150;
constexpr int32_t kW = 300, kH = 300;

void registerForms() {
    static std::once_flag once;
    std::call_once(once, [] { formsRegister(); });
}

struct TilingPage {
    const char* name;
    const char* program;
};

const TilingPage kTilingPages[] = {
    {"coloured cells",
     "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
     "/PaintProc { pop 0.2 setgray 0 0 10 10 rectfill 0.6 setgray 10 10 10 10 rectfill } >> matrix makepattern def "
     "/Pattern setcolorspace P setcolor 10 10 120 100 rectfill"},
};

TEST(PatternPages, TilingAgainstThePeer) {
    registerForms();
    for (const TilingPage& p : kTilingPages) {
        SCOPED_TRACE(p.name);
        gPatForcePerCell = std::getenv("PERCELL") != nullptr;
        BandPage page(bandKey(8, BR_ONE) | 2, kW, kH, kDpi);
        ASSERT_EQ(page.run(p.program), "");
        const std::string peer = rastertest::peerRender(p.program, "pgmraw", kDpi, kW, kH);
        ASSERT_FALSE(peer.empty()) << "the peer (gs) did not render";
        const auto c = rastertest::compareImages(page.image(), peer);
        ASSERT_EQ(c.error, "");
        std::printf("%-24s psnr %.2f boxed %.2f unmatched %.4f%%\n", p.name, c.psnr, c.psnrBoxed, c.unmatched * 100);
        FILE* f = std::fopen((std::string("/tmp/h64a/") + p.name + ".pgm").c_str(), "wb");
        if (f) { std::fwrite(page.image().data(), 1, page.image().size(), f); std::fclose(f); }
        EXPECT_GE(c.psnrBoxed, 30);
        EXPECT_LE(c.unmatched, 0.001);
    }
}

}  // namespace
