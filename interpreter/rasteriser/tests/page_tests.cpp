// PostScript pages painted through the test page device into contone bands,
// against the peer renderer on the same programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bandpage.h"
#include "devices.h"
#include "devtransparency.h"
#include "forms.h"
#include "pdfread.h"

namespace {

using rastertest::BandPage;

constexpr float kDpi = 150;
constexpr int32_t kW = 300, kH = 300;  // two inches square

struct Page {
    const char* name;
    const char* program;
    double minBoxed;  // PSNR after the 4 x 4 box average
};

const Page kPages[] = {
    {"fills", "0.3 setgray 20 20 100 60 rectfill 0.6 setgray newpath 72 72 50 0 360 arc fill "
              "0 setgray newpath 10 130 moveto 130 140 lineto 60 10 lineto closepath fill", 30},
    {"even-odd and non-zero",
     "newpath 20 20 moveto 120 20 lineto 120 120 lineto 20 120 lineto closepath 40 40 moveto 100 40 lineto "
     "100 100 lineto 40 100 lineto closepath 0.2 setgray eofill "
     "newpath 20 20 moveto 70 130 lineto 130 40 lineto 10 80 lineto 130 100 lineto closepath 0.5 setgray fill", 30},
    {"clips", "newpath 72 72 60 0 360 arc clip 0.1 setgray 0 0 144 144 rectfill "
              "initclip newpath 10 10 40 40 rectclip 0.7 setgray newpath 0 0 moveto 144 144 lineto 0 144 lineto fill", 30},
    {"dashed strokes", "0 setgray 3 setlinewidth [12 6] 0 setdash newpath 10 10 moveto 130 130 lineto 130 20 lineto "
                       "stroke [] 0 setdash 1 setlinecap 6 setlinewidth newpath 20 120 moveto 120 60 lineto stroke",
     // Stroke plain scan-convert about a pixel narrower than the peer's on
     // diagonal pens (the outline and its scan conversion are the graphics
     // library's); 28.7 dB today.
     28},
    {"zero-width strokes",
     "0 setlinewidth 0 setgray newpath 10 10 moveto 130 20 lineto 20 130 lineto closepath stroke "
     "newpath 72 72 40 0 360 arc stroke newpath 5 70 moveto 140 70 lineto 72 5 moveto 72 140 lineto stroke "
     "newpath 30 30 90 90 rectclip newpath 0 0 moveto 144 100 lineto stroke", 30},
    // Axis-aligned (upright and flipped), quarter-turned and rotated rows, one under a clip.
    {"image masks",
     "/m <F0F00F0FAAAA5555FF00FF00C3C33C3C> def 0 setgray "
     "gsave 10 80 translate 60 40 scale 16 8 true [16 0 0 8 0 0] {m} imagemask grestore "
     "gsave 80 80 translate 50 50 scale 16 8 false [16 0 0 -8 0 8] {m} imagemask grestore "
     "gsave 60 10 translate 90 rotate 50 40 scale 0.4 setgray 16 8 true [16 0 0 8 0 0] {m} imagemask grestore "
     "gsave newpath 72 40 45 0 360 arc clip 90 20 translate 30 rotate 50 40 scale 0.6 setgray "
     "16 8 true [16 0 0 8 0 0] {m} imagemask grestore", 30},
    {"text", "/Times-Roman findfont 28 scalefont setfont 0 setgray 10 90 moveto (Bands) show "
             "/Helvetica-Bold findfont 20 scalefont setfont 10 40 moveto (ABC xyz) show", 25},
};

TEST(BandPages, EightBitGrayAgainstThePeer) {
    for (const Page& p : kPages) {
        SCOPED_TRACE(p.name);
        BandPage page(bandKey(8, BR_ONE) | 2, kW, kH, kDpi);
        ASSERT_EQ(page.run(p.program), "");
        const std::string peer = rastertest::peerRender(p.program, "pgmraw", kDpi, kW, kH);
        ASSERT_FALSE(peer.empty()) << "the peer (gs) did not render";
        const auto c = rastertest::compareImages(page.image(), peer);
        ASSERT_EQ(c.error, "");
        std::printf("%-24s psnr %.2f boxed %.2f unmatched %.4f%%\n", p.name, c.psnr, c.psnrBoxed, c.unmatched * 100);
        EXPECT_GE(c.psnrBoxed, p.minBoxed);
        EXPECT_LE(c.unmatched, 0.001);
    }
}

// Pages under screens of small cells (at most 8 pixels across at 150 dpi) into
// a 1-bit band, against the peer's bitmap of the same program: the dots differ,
// the gray they make does.
TEST(BandPages, HalftonedPagesAgainstThePeer) {
    const std::string content =
        " 0.1 setgray 10 10 60 60 rectfill 0.3 setgray 75 10 60 60 rectfill 0.5 setgray 10 75 60 60 rectfill"
        " 0.7 setgray 75 75 60 60 rectfill 0.9 setgray 10 140 125 20 rectfill"
        " gsave 10 100 translate 60 30 scale 8 1 8 [8 0 0 1 0 0] {<00204060a0c0e0ff>} image grestore"
        " 0 setgray 3 setlinewidth newpath 5 5 moveto 140 140 lineto stroke"
        " /Helvetica-Bold findfont 18 scalefont setfont 0.4 setgray 20 120 moveto (Dots) show";
    const std::string spot = "{dup mul exch dup mul add 1 exch sub}";
    // A dot with a smooth extremum at both ends.
    const std::string euclid = "{abs exch abs 2 copy add 1 gt {1 sub dup mul exch 1 sub dup mul add 1 sub} "
                               "{dup mul exch dup mul add 1 exch sub} ifelse}";
    const struct {
        const char* name;
        std::string setup;
    } screens[] = {
        {"setscreen", "30 45 " + spot + " setscreen"},
        {"setcolorscreen", "30 15 " + spot + " 30 75 " + spot + " 30 0 " + spot + " 30 45 " + spot + " setcolorscreen"},
        {"type 1", "<< /HalftoneType 1 /Frequency 40 /Angle 30 /SpotFunction " + spot + " >> sethalftone"},
        {"type 3", "<< /HalftoneType 3 /Width 4 /Height 4 /Thresholds <01c131f1819141b1219101d161e151a1> >> sethalftone"},
        {"type 6", "<< /HalftoneType 6 /Width 4 /Height 4 /Thresholds <10d030f090b050704010e020a060c080> 0 () "
                   "/SubFileDecode filter >> sethalftone"},
        {"type 16", "<< /HalftoneType 16 /Width 4 /Height 4 /Thresholds <0100c0003000f000800090004000b000"
                    "200091001000d0006000e0005000a000> 0 () /SubFileDecode filter >> sethalftone"},
        // Cells of 32 pixels made 2 x 2 supercells (the peer's own cell stays plain).
        {"supercell", "<< /MaxSuperScreen 1000 >> setuserparams 30 45 " + spot + " setscreen"},
        // Accurate screens: cells of real vectors at quarter-pixel thresholds.
        {"accurate", "<< /HalftoneType 1 /Frequency 30 /Angle 30 /AccurateScreens true /SpotFunction " + spot +
                         " >> sethalftone"},
        {"accurate 45", "<< /HalftoneType 1 /Frequency 25 /Angle 45 /AccurateScreens true /SpotFunction " + spot +
                            " >> sethalftone"},
        {"accurate 0", "<< /HalftoneType 1 /Frequency 30 /Angle 0 /AccurateScreens true /SpotFunction " + spot +
                           " >> sethalftone"},
        // Dots of about 62 pixels: the dot profiles hold the first and last eight levels.
        {"accurate dots", "<< /HalftoneType 1 /Frequency 19 /Angle 15 /AccurateScreens true /SpotFunction " +
                              euclid + " >> sethalftone"},
        // The peer has no stochastic screens: it keeps its default one.
        {"type 99", "{ << /HalftoneType 99 /DotSize 1 >> sethalftone } stopped pop"},
    };
    for (const auto& sc : screens) {
        SCOPED_TRACE(sc.name);
        // The peer's bitmaps carry a transfer of their own: both pages use none.
        const std::string program = "{} settransfer " + sc.setup + content;
        BandPage page(bandKey(1, BR_ONE) | 2, kW, kH, kDpi);
        ASSERT_EQ(page.run(program), "");
        ASSERT_EQ(page.flush(), 0);
        const std::string peer = rastertest::peerRender(program, "pbmraw", kDpi, kW, kH);
        ASSERT_FALSE(peer.empty()) << "the peer (gs) did not render";
        const auto c = rastertest::compareImages(page.image(), peer);
        ASSERT_EQ(c.error, "");
        std::printf("%-16s psnr %.2f boxed %.2f boxed16 %.2f\n", sc.name, c.psnr, c.psnrBoxed, c.psnrBoxed16);
        EXPECT_GE(c.psnrBoxed16, 25);
    }
}

// The same programs into a packed 4-bit band: after the 16 x 16 box average,
// every box where the 8-bit band of the page is flat lies within 3 % of it.
TEST(BandPages, PackedPagesAgreeWithEightBit) {
    const std::string spot = "{dup mul exch dup mul add 1 exch sub}";
    const std::string content =
        " 0.07 setgray 0 0 36 144 rectfill 0.33 setgray 36 0 36 144 rectfill 0.52 setgray 72 0 36 144 rectfill"
        " 0.86 setgray 108 0 36 144 rectfill 0 setgray 3 setlinewidth newpath 5 5 moveto 140 140 lineto stroke"
        " gsave 10 100 translate 100 30 scale 8 1 8 [8 0 0 1 0 0] {<00204060a0c0e0ff>} image grestore";
    const char* setups[] = {"", "30 45 {dup mul exch dup mul add 1 exch sub} setscreen",
                            "<< /HalftoneType 3 /Width 4 /Height 4 /Thresholds <01c131f1819141b1219101d161e151a1> >> sethalftone",
                            "<< /HalftoneType 99 /DotSize 1 >> sethalftone",
                            "<< /MaxSuperScreen 1000 >> setuserparams 30 45 {dup mul exch dup mul add 1 exch sub} setscreen",
                            "<< /HalftoneType 1 /Frequency 30 /Angle 30 /AccurateScreens true "
                            "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
                            "<< /HalftoneType 1 /Frequency 19 /Angle 15 /AccurateScreens true /SpotFunction "
                            "{abs exch abs 2 copy add 1 gt {1 sub dup mul exch 1 sub dup mul add 1 sub} "
                            "{dup mul exch dup mul add 1 exch sub} ifelse} >> sethalftone"};
    for (const char* setup : setups) {
        SCOPED_TRACE(setup);
        const std::string program = std::string(*setup ? setup : "30 0 " + spot + " setscreen") + content;
        BandPage packed(bandKey(4, BR_ONE) | 2, kW, kH, kDpi);
        BandPage contone(bandKey(8, BR_ONE) | 2, kW, kH, kDpi);
        ASSERT_EQ(packed.run(program), "");
        ASSERT_EQ(contone.run(program), "");
        ASSERT_EQ(packed.flush(), 0);
        const std::string a = packed.image(), b = contone.image();
        // Both are PGM of the same header; the pixels follow it.
        const size_t head = a.size() - size_t(kW) * kH;
        ASSERT_EQ(b.size(), a.size());
        int flat = 0;
        double worst = 0;
        for (int y = 0; y + 16 <= kH; y += 16)
            for (int x = 0; x + 16 <= kW; x += 16) {
                const uint8_t first = uint8_t(b[head + size_t(y) * kW + x]);
                bool uniform = true;
                double sa = 0, sb = 0;
                for (int j = 0; j < 16; ++j)
                    for (int i = 0; i < 16; ++i) {
                        const size_t at = head + size_t(y + j) * kW + size_t(x + i);
                        uniform = uniform && uint8_t(b[at]) == first;
                        sa += uint8_t(a[at]);
                        sb += uint8_t(b[at]);
                    }
                if (!uniform) continue;
                ++flat;
                worst = std::max(worst, std::abs(sa - sb) / 256.0 / 255.0);
            }
        std::printf("%-40.40s flat boxes %d, worst %.2f %%\n", setup, flat, worst * 100);
        EXPECT_GT(flat, 50);
        EXPECT_LE(worst, 0.03);
    }
}

// The same pages into a 16-bit separation band and an RGB palette band agree
// with the 8-bit band.
TEST(BandPages, DeepAndPaletteBandsAgreeWithEightBit) {
    for (const Page& p : kPages) {
        SCOPED_TRACE(p.name);
        BandPage g8(bandKey(8, BR_ONE) | 2, kW, kH, kDpi);
        BandPage g16(bandKey(16, BR_ONE) | 2, kW, kH, kDpi);
        BandPage pal(bandKey(16, BR_THREE) | 8, kW, kH, kDpi);
        ASSERT_EQ(g8.run(p.program), "");
        ASSERT_EQ(g16.run(p.program), "");
        ASSERT_EQ(pal.run(p.program), "");
        int worst16 = 0, worstPal = 0;
        for (int32_t y = 0; y < kH; ++y) {
            const uint8_t* a = bandRow(g8.band(), y);
            const uint8_t* b = bandRow(g16.band(), y);
            const uint8_t* q = bandRow(pal.band(), y);
            const auto* t = reinterpret_cast<const ColourIndexTable*>(pal.band()->shared);
            for (int32_t x = 0; x < kW; ++x) {
                worst16 = std::max(worst16, std::abs(int(b[2 * x + 1]) - int(a[x])));
                const uint8_t* col = t->entries[q[2 * x] | q[2 * x + 1] << 8].colour;
                for (int k = 0; k < 3; ++k) worstPal = std::max(worstPal, std::abs(int(col[k]) - int(a[x])));
            }
        }
        EXPECT_LE(worst16, 1);
        EXPECT_LE(worstPal, 1);
    }
}

// Gray images of every depth, with Decode arrays, under upright, flipped,
// quarter-turned, rotated and magnified matrices, and one under a clip.
const Page kImagePages[] = {
    {"8-bit upright and flipped",
     "/s 16 string def 0 1 15 {s exch dup 16 mul 7 add put} for "
     "gsave 10 80 translate 120 50 scale 16 4 8 [16 0 0 4 0 0] {s} image grestore "
     "gsave 10 10 translate 120 50 scale 16 4 8 [16 0 0 -4 0 4] {s} image grestore", 30},
    {"1, 2 and 4 bits with Decode",
     "gsave 10 100 translate 60 30 scale 8 2 1 [8 0 0 2 0 0] {<A55A>} image grestore "
     "gsave 80 100 translate 60 30 scale 8 2 2 [8 0 0 2 0 0] {<1BE4 E41B>} image grestore "
     "gsave 10 40 translate 60 40 scale << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 4 "
     "/Decode [1 0] /ImageMatrix [4 0 0 2 0 0] /DataSource <0369CF96> >> image grestore "
     "gsave 80 40 translate 60 40 scale 4 2 16 [4 0 0 2 0 0] {<0000 3000 6000 9000 C000 F000 FFFF 8000>} image grestore",
     30},
    {"quarter-turned, rotated and clipped",
     "/s 24 string def 0 1 23 {s exch dup 10 mul 10 add put} for "
     "gsave 130 10 translate 90 rotate 60 50 scale 6 4 8 [6 0 0 4 0 0] {s} image grestore "
     "gsave 80 70 translate 30 rotate 50 40 scale 6 4 8 [6 0 0 4 0 0] {s} image grestore "
     "gsave newpath 40 40 30 0 360 arc clip 10 10 translate 70 60 scale 6 4 8 [6 0 0 4 0 0] {s} image grestore", 30},
};

TEST(BandPages, GrayImagesAgainstThePeer) {
    for (const Page& p : kImagePages) {
        SCOPED_TRACE(p.name);
        const std::string peer = rastertest::peerRender(p.program, "pgmraw", kDpi, kW, kH);
        ASSERT_FALSE(peer.empty()) << "the peer (gs) did not render";
        for (uint32_t key : {bandKey(8, BR_ONE) | 2, bandKey(16, BR_ONE) | 2}) {
            BandPage page(key, kW, kH, kDpi);
            ASSERT_EQ(page.run(p.program), "");
            const auto c = rastertest::compareImages(page.image(), peer);
            ASSERT_EQ(c.error, "");
            std::printf("%-36s %2d-bit psnr %.2f boxed %.2f unmatched %.4f%%\n", p.name, page.band()->bitsPerPixel,
                        c.psnr, c.psnrBoxed, c.unmatched * 100);
            EXPECT_GE(c.psnrBoxed, p.minBoxed);
            EXPECT_LE(c.unmatched, 0.001);
        }
    }
}

// Colour images (RGB and CMYK, 1 to 16 bits, Decode arrays, image masks,
// upright, flipped, rotated, up- and downsampled) and colour vector art into
// the pixel formats, against the peer's RGB and CMYK rasters of the same programs.
const char* const kRgbSamples =
    "/s 48 string def 0 1 47 {s exch dup dup 3 mod 0 eq {9 mul} {dup 3 mod 1 eq {5 mul 40 add} {3 mul 90 add} ifelse} "
    "ifelse 255 and put} for ";
const char* const kCmykSamples = "/c 64 string def 0 1 63 {c exch dup dup 4 mod 3 eq {2 mul} {11 mul} ifelse 255 and put} for ";
const Page kRgbPages[] = {
    {"rgb upright, flipped and rotated",
     "gsave 10 90 translate 120 40 scale 16 1 8 [16 0 0 1 0 0] {s} false 3 colorimage grestore "
     "gsave 10 40 translate 60 40 scale 4 4 8 [4 0 0 -4 0 4] {s} false 3 colorimage grestore "
     "gsave 100 20 translate 30 rotate 40 30 scale 4 4 8 [4 0 0 4 0 0] {s} false 3 colorimage grestore", 30},
    {"rgb 1 bit", "gsave 10 110 translate 60 25 scale 8 2 1 [8 0 0 2 0 0] {<A55A 0FF0 33CC>} false 3 colorimage grestore", 30},
    {"rgb 4 bits", "gsave 80 110 translate 60 25 scale 4 2 4 [4 0 0 2 0 0] {<0369CF96 0369>} false 3 colorimage grestore", 30},
    {"rgb 8 bits with Decode",
     "gsave 80 60 translate 60 40 scale /DeviceRGB setcolorspace << /ImageType 1 /Width 4 /Height 2 "
     "/BitsPerComponent 8 /Decode [1 0 0 1 0.2 0.8] /ImageMatrix [4 0 0 2 0 0] /DataSource s >> image grestore", 30},
    {"rgb 16 bits",
     "gsave 10 60 translate 60 40 scale /DeviceRGB setcolorspace << /ImageType 1 /Width 2 /Height 2 "
     "/BitsPerComponent 16 /Decode [0 1 0 1 0 1] /ImageMatrix [2 0 0 2 0 0] "
     "/DataSource <0000 8000 FFFF 4000 C000 2000 1234 5678 9ABC DEF0 0F0F F0F0> >> image grestore", 30},
    {"rgb downsampled",
     "/d 1800 string def 0 1 1799 {d exch dup dup 3 mod 0 eq {5 idiv} {dup 3 mod 1 eq {7 idiv 60 add} {11 idiv 30 add} "
     "ifelse} ifelse 255 and put} for "
     "gsave 80 10 translate 60 40 scale 600 1 8 [600 0 0 1 0 0] {d} false 3 colorimage grestore", 30},
    {"rgb art and a colour image mask",
     "1 0 0 setrgbcolor 10 10 50 30 rectfill 0 0.5 1 setrgbcolor newpath 100 100 30 0 360 arc fill "
     "0.2 0.8 0.3 setrgbcolor gsave 20 60 translate 60 60 scale 8 8 true [8 0 0 8 0 0] "
     "{<FF81BDA5A5BD81FF>} imagemask grestore", 30},
};
const Page kCmykPages[] = {
    {"cmyk upright, flipped and rotated",
     "gsave 10 90 translate 120 40 scale 16 1 8 [16 0 0 1 0 0] {c} false 4 colorimage grestore "
     "gsave 10 40 translate 60 40 scale 4 4 8 [4 0 0 -4 0 4] {c} false 4 colorimage grestore "
     "gsave 100 20 translate 30 rotate 40 30 scale 4 4 8 [4 0 0 4 0 0] {c} false 4 colorimage grestore", 30},
    {"cmyk 2 bits", "gsave 10 100 translate 60 30 scale 4 2 2 [4 0 0 2 0 0] {<1BE4 E41B 5A5A A5A5>} false 4 colorimage grestore", 30},
    {"cmyk 4 bits with Decode",
     "gsave 10 40 translate 60 40 scale /DeviceCMYK setcolorspace << /ImageType 1 /Width 4 /Height 2 "
     "/BitsPerComponent 4 /Decode [0 1 1 0 0 1 0 0.5] /ImageMatrix [4 0 0 2 0 0] /DataSource c >> image grestore", 30},
    {"cmyk 16 bits",
     "gsave 80 100 translate 60 30 scale /DeviceCMYK setcolorspace << /ImageType 1 /Width 2 /Height 1 "
     "/BitsPerComponent 16 /Decode [0 1 0 1 0 1 0 1] /ImageMatrix [2 0 0 1 0 0] "
     "/DataSource <0000 8000 FFFF 4000 C000 2000 1234 5678> >> image grestore", 30},
    {"upsampled gray into cmyk", "gsave 10 10 translate 120 60 scale 3 2 8 [3 0 0 2 0 0] {<20 80 E0 50 B0 F0>} image grestore", 30},
    {"cmyk art and an image mask",
     "0.2 0.5 0 0.1 setcmykcolor 10 10 50 30 rectfill 0 0 0 1 setcmykcolor newpath 100 100 30 0 360 arc fill "
     "0.7 0 0.4 0 setcmykcolor gsave 20 60 translate 60 60 scale 8 8 true [8 0 0 8 0 0] "
     "{<FF81BDA5A5BD81FF>} imagemask grestore", 30},
};

TEST(BandPages, ColourImagesAndArtAgainstThePeer) {
    struct Target {
        const Page* pages;
        size_t count;
        const char* prelude;
        const char* device;
        uint32_t key;
    };
    const Target targets[] = {
        {kRgbPages, std::size(kRgbPages), kRgbSamples, "ppmraw", bandKey(24, BR_THREE) | 1},
        {kRgbPages, std::size(kRgbPages), kRgbSamples, "ppmraw", bandKey(48, BR_THREE) | 1},
        {kCmykPages, std::size(kCmykPages), kCmykSamples, "pamcmyk32", bandKey(32, BR_FOUR) | 4},
        {kCmykPages, std::size(kCmykPages), kCmykSamples, "pamcmyk32", bandKey(64, BR_FOUR) | 4},
    };
    for (const Target& t : targets)
        for (size_t i = 0; i < t.count; ++i) {
            const Page& p = t.pages[i];
            SCOPED_TRACE(p.name);
            const std::string program = std::string(t.prelude) + p.program;
            const std::string peer = rastertest::peerRender(program, t.device, kDpi, kW, kH);
            ASSERT_FALSE(peer.empty()) << "the peer (gs) did not render";
            BandPage page(t.key, kW, kH, kDpi);
            ASSERT_EQ(page.run(program), "");
            const auto c = rastertest::compareImages(page.image(), peer);
            ASSERT_EQ(c.error, "");
            std::printf("%-40s %2d-bit psnr %.2f boxed %.2f unmatched %.4f%%\n", p.name, page.band()->bitsPerPixel,
                        c.psnr, c.psnrBoxed, c.unmatched * 100);
            EXPECT_GE(c.psnrBoxed, p.minBoxed);
            EXPECT_LE(c.unmatched, 0.001);
        }
}

// The image files of the PDF suite through the PDF reader into the pixel
// bands, against the peer's rendering of the same first page.
// The options are the peer's own, put before the file.
std::string peerRenderPdfPage(const std::string& path, const char* device, float dpi, int page,
                              const char* options = "") {
    // A new directory each call for the peer's output (a name of pid and count can be left by a stopped run).
    char dirTemplate[] = "/tmp/bandpdf-XXXXXX";
    if (!mkdtemp(dirTemplate)) return "";
    const std::string dir = dirTemplate;
    const std::string out = dir + "/page.img";
    char cmd[2048];
    std::snprintf(cmd, sizeof cmd,
                  "gs -q -dSAFER -dBATCH -dNOPAUSE -r%g -dGraphicsAlphaBits=1 -dTextAlphaBits=1 -dFirstPage=%d "
                  "-dLastPage=%d %s -sDEVICE=%s -o %s %s >/dev/null 2>&1",
                  double(dpi), page, page, options, device, out.c_str(), path.c_str());
    std::string data;
    if (std::system(cmd) == 0) {
        std::ifstream f(out, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        data = ss.str();
    }
    std::remove(out.c_str());
    rmdir(dir.c_str());
    return data;
}

// The page through the third renderer of the comparisons (mutool, RGB, no
// anti-aliasing), or "" when it failed.
std::string thirdRendererPdfPage(const std::string& path, float dpi, int page) {
    char dirTemplate[] = "/tmp/bandpdf3-XXXXXX";
    if (!mkdtemp(dirTemplate)) return "";
    const std::string dir = dirTemplate;
    const std::string out = dir + "/page.ppm";
    char cmd[2048];
    std::snprintf(cmd, sizeof cmd, "mutool draw -q -r %g -A 0 -c rgb -o %s %s %d >/dev/null 2>&1", double(dpi),
                  out.c_str(), path.c_str(), page);
    std::string data;
    if (std::system(cmd) == 0) {
        std::ifstream f(out, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        data = ss.str();
    }
    std::remove(out.c_str());
    rmdir(dir.c_str());
    return data;
}

std::string peerRenderPdf(const std::string& path, const char* device, float dpi) {
    return peerRenderPdfPage(path, device, dpi, 1);
}

// A PPM's pixels [x0, x1) x [y0, y1) as a PPM of their own.
std::string cropPpm(const std::string& image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    std::istringstream in(image);
    std::string magic;
    int32_t w = 0, h = 0, maxval = 0;
    in >> magic >> std::ws;
    while (in.peek() == '#') in.ignore(1 << 20, '\n') >> std::ws;
    in >> w >> h >> maxval;
    in.get();
    const size_t start = size_t(in.tellg());
    if (magic != "P6" || maxval != 255 || x1 > w || y1 > h || image.size() < start + size_t(w) * size_t(h) * 3) return "";
    std::string out = "P6\n" + std::to_string(x1 - x0) + " " + std::to_string(y1 - y0) + "\n255\n";
    for (int32_t y = y0; y < y1; ++y) out += image.substr(start + (size_t(y) * size_t(w) + size_t(x0)) * 3, size_t(x1 - x0) * 3);
    return out;
}

// Width and height from a PPM or PAM header.
bool imageSize(const std::string& image, int32_t* w, int32_t* h) {
    std::istringstream in(image);
    std::string magic, key;
    in >> magic;
    if (magic == "P6") {
        in >> std::ws;
        while (in.peek() == '#') in.ignore(1 << 20, '\n') >> std::ws;  // comment lines
        return bool(in >> *w >> *h);
    }
    while (in >> key && key != "ENDHDR") {
        if (key == "WIDTH") in >> *w;
        if (key == "HEIGHT") in >> *h;
    }
    return *w > 0 && *h > 0;
}

TEST(BandPages, PdfImageFilesAgainstThePeer) {
    static std::once_flag once;
    std::call_once(once, [] {
        formsRegister();
        pdfReadInstall();
    });
    struct Region {
        int32_t x0, y0, x1, y1;
    };
    const struct {
        const char* file;
        const char* device;
        uint32_t key;
        // Compared where the images lie (none: the whole page). The text of
        // jpeg-two-images.pdf is placed apart from the peer's by the font
        // machinery, not by the image path; its page as a whole compares at 23 dB.
        std::vector<Region> regions;
    } cases[] = {
        {"jpeg-two-images.pdf", "ppmraw", bandKey(24, BR_THREE) | 1, {{8, 8, 123, 119}, {902, 34, 1046, 93}}},
        {"icc-indexed-image.pdf", "ppmraw", bandKey(24, BR_THREE) | 1, {}},
        {"cmyk-image-richmedia.pdf", "pamcmyk32", bandKey(32, BR_FOUR) | 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file;
        const std::string peer = peerRenderPdf(path, c.device, kDpi);
        ASSERT_FALSE(peer.empty()) << "the peer (gs) did not render";
        int32_t w = 0, h = 0;
        ASSERT_TRUE(imageSize(peer, &w, &h));
        BandPage page(c.key, w, h, kDpi);
        // The file's bytes as a hexadecimal string read through a string file.
        std::ifstream f(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty());
        std::string hex = "<";
        static const char digits[] = "0123456789abcdef";
        for (unsigned char ch : bytes) hex += digits[ch >> 4], hex += digits[ch & 15];
        hex += ">";
        gfxtest::defineStringFile(page.ctx());
        ASSERT_EQ(page.run(hex + " _strfile PDFfile 1 PDFpage"), "");
        const std::string ours = page.image();
        std::vector<std::pair<std::string, std::string>> parts;
        if (c.regions.empty()) parts.emplace_back(ours, peer);
        for (const Region& g : c.regions) {
            parts.emplace_back(cropPpm(ours, g.x0, g.y0, g.x1, g.y1), cropPpm(peer, g.x0, g.y0, g.x1, g.y1));
            ASSERT_FALSE(parts.back().first.empty() || parts.back().second.empty());
        }
        for (const auto& [a, b] : parts) {
            const auto r = rastertest::compareImages(a, b);
            ASSERT_EQ(r.error, "");
            std::printf("%-32s %2d-bit psnr %.2f boxed %.2f unmatched %.4f%%\n", c.file, page.band()->bitsPerPixel,
                        r.psnr, r.psnrBoxed, r.unmatched * 100);
            EXPECT_GE(r.psnrBoxed, 28);
        }
    }
}

// The file's bytes as a hexadecimal string, for a string file.
std::string hexOf(const std::string& bytes) {
    std::string hex = "<";
    static const char digits[] = "0123456789abcdef";
    for (unsigned char ch : bytes) hex += digits[ch >> 4], hex += digits[ch & 15];
    return hex + ">";
}

// The shading files of the PDF suite through the PDF reader (with the
// transparency devices a render job gives it), the pattern device and the
// shading painters into 24-bit RGB bands, every page against the peer's
// rendering of it. The page device is the PDF road's: setpagedevice gives it
// no fill adjustment (with the test device's 0.3 glyphs come out a pixel
// bolder than the peer's stems, 12 dB lost on text pages). Three peers:
// - the peer as it stands: its colour profiles convert DeviceCMYK otherwise
//   than the colour layer's formulas, which these pages' CMYK backgrounds,
//   frames and headers show;
// - the peer with its device formulas (-dUseFastColor), the conversion this
//   colour layer makes: each page reaches 28 dB against it, but one;
// - for page 5 of shading-type4-function.pdf the peer's older PDF reader as
//   well: its current reader leaves out the page's background shading, which
//   the older one (and the second reader of the comparison) paints as we do.
// smask-group-shading.pdf stays at 26 dB against the formulas: the peer
// widens the one-point strokes of its boxes to four pixels (two here, as the
// second reader paints them), and the third renderer of the comparison
// (mutool, whose CMYK conversion is the formulas too) agrees with neither to
// 28 dB: a measured exception, checked to hold. The floors are today's
// figures less a margin.
TEST(BandPages, PdfShadingFilesAgainstThePeer) {
    static std::once_flag once;
    std::call_once(once, [] {
        formsRegister();
        pdfReadInstall();
    });
    struct Floors {
        double peer, formulas;
        bool legacy;  // the peer's older reader also, against the formulas
    };
    const struct {
        const char* file;
        std::vector<Floors> pages;
    } cases[] = {{"radial-shading.pdf", {{39, 39, false}}},
                 {"shading-type4-function.pdf",
                  {{20.5, 38, false}, {28.5, 30, false}, {38.5, 38.5, false}, {29.5, 32, false}, {9, 9, true}}},
                 {"smask-group-shading.pdf", {{20, 25.5, false}}}};
    for (const auto& c : cases) {
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file;
        std::ifstream f(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty()) << path;
        const std::string hex = hexOf(bytes);
        for (size_t i = 0; i < c.pages.size(); ++i) {
            const int n = int(i) + 1;
            SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(n));
            const Floors& fl = c.pages[i];
            const std::string peer = peerRenderPdfPage(path, "ppmraw", kDpi, n);
            const std::string formulas = peerRenderPdfPage(path, "ppmraw", kDpi, n, "-dUseFastColor=true");
            ASSERT_FALSE(peer.empty() || formulas.empty()) << "the peer (gs) did not render";
            int32_t w = 0, h = 0;
            ASSERT_TRUE(imageSize(peer, &w, &h));
            BandPage page(bandKey(24, BR_THREE) | 1, w, h, kDpi);
            gsCurrent(page.ctx())->pd->fillAdjust = 0;
            gfxtest::defineStringFile(page.ctx());
            ASSERT_EQ(page.run(hex + " _strfile PDFfile " + std::to_string(n) + " PDFpage"), "");
            const std::string ours = page.image();
            const auto r = rastertest::compareImages(ours, peer), q = rastertest::compareImages(ours, formulas);
            ASSERT_EQ(r.error, "");
            ASSERT_EQ(q.error, "");
            std::printf("%-28s page %d boxed %.2f, against the device formulas %.2f", c.file, n, r.psnrBoxed,
                        q.psnrBoxed);
            EXPECT_GE(r.psnrBoxed, fl.peer);
            EXPECT_GE(q.psnrBoxed, fl.formulas);
            if (c.file != std::string("smask-group-shading.pdf")) {
                if (!fl.legacy) {
                    EXPECT_GE(q.psnrBoxed, 28);
                }
            } else {
                const std::string third = thirdRendererPdfPage(path, kDpi, n);
                ASSERT_FALSE(third.empty()) << "mutool did not render (scripts/install-deps.sh)";
                const auto a = rastertest::compareImages(ours, third), b = rastertest::compareImages(formulas, third);
                ASSERT_EQ(a.error, "");
                ASSERT_EQ(b.error, "");
                std::printf(", ours against mutool %.2f, the formulas against mutool %.2f", a.psnrBoxed, b.psnrBoxed);
                EXPECT_GE(a.psnrBoxed, 25.5);
                EXPECT_LT(std::max(a.psnrBoxed, b.psnrBoxed), 28) << "two renderers agree: no longer an exception";
            }
            if (fl.legacy) {
                const std::string older =
                    peerRenderPdfPage(path, "ppmraw", kDpi, n, "-dNEWPDF=false -dUseFastColor=true");
                ASSERT_FALSE(older.empty()) << "the peer's older reader did not render";
                const auto o = rastertest::compareImages(ours, older);
                ASSERT_EQ(o.error, "");
                std::printf(", the older reader %.2f", o.psnrBoxed);
                EXPECT_GE(o.psnrBoxed, 28);
            }
            std::printf("\n");
        }
    }
}

// The transparency devices composite in the model of the band the test page
// device paints (the page device's colour model, as setpagedevice sets it):
// in a model they took for CMYK, text and fills through them came out in
// wrong colours, text on a black box as black.
TEST(BandPages, PdfTransparencyCompositesInTheBandsModel) {
    static std::once_flag once;
    std::call_once(once, [] {
        formsRegister();
        pdfReadInstall();
    });
    // A 100 x 100 point page (one pixel a point at 72 dpi).
    auto pdf = [](const std::string& content) {
        const std::string objects[] = {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
            "/ExtGState << /H << /ca 0.5 >> >> >> /Group << /S /Transparency /CS /DeviceRGB >> >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
        std::string out = "%PDF-1.4\n";
        std::vector<size_t> offsets;
        for (size_t i = 0; i < std::size(objects); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const size_t xref = out.size();
        out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
        char line[32];
        for (size_t o : offsets) {
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
            out += line;
        }
        return out + "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
    };
    // Bold strokes of an I in gray on a black box, and half-transparent fills
    // over white and over another colour.
    const std::string content = "0 g 5 5 40 40 re f BT 0.5 g /F1 36 Tf 15 12 Td (I) Tj ET 0 0 1 rg 55 5 40 40 re f "
                                "q /H gs 1 0 0 rg 55 55 40 40 re f 60 10 30 30 re f Q";
    struct Want {
        int x, y;        // a pixel, rows from the top
        int rgb[3];      // in the RGB band
        int gray;        // in the gray band
    };
    const Want wants[] = {
        {20, 70, {128, 128, 128}, 128},  // the I's stem
        {8, 92, {0, 0, 0}, 0},           // the box beside it
        {75, 25, {255, 128, 128}, -1},   // half red over white
        {75, 75, {128, 0, 128}, -1},     // half red over blue
    };
    for (bool rgb : {true, false}) {
        SCOPED_TRACE(rgb ? "RGB" : "gray");
        BandPage page(rgb ? bandKey(24, BR_THREE) | 1 : bandKey(8, BR_ONE) | 2, 100, 100, 72);
        gfxtest::defineStringFile(page.ctx());
        ASSERT_EQ(page.run(hexOf(pdf(content)) + " _strfile PDFfile 1 PDFpage"), "");
        const std::string img = page.image();
        const size_t channels = rgb ? 3 : 1, start = img.size() - size_t(100 * 100) * channels;
        for (const Want& w : wants) {
            SCOPED_TRACE("pixel " + std::to_string(w.x) + ", " + std::to_string(w.y));
            const size_t at = start + (size_t(w.y) * 100 + size_t(w.x)) * channels;
            if (rgb) {
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(uint8_t(img[at + size_t(k)]), w.rgb[k], 2) << "channel " << k;
            } else if (w.gray >= 0) {
                EXPECT_NEAR(uint8_t(img[at]), w.gray, 2);
            }
        }
    }
}

// A paint paints only what was set for it since the last paint: a fill of an
// empty path (or of one carrying only a shape) after a clip must not reach the
// path of an earlier fill or clip (which the job has freed by then), and a
// path carrying a shape is filled as that shape. At 72 dpi one unit is a pixel.
TEST(BandPages, PaintsOnlyWhatWasSetForThePaint) {
    struct Case {
        const char* name;
        const char* program;
        // The black pixels x0, y0, x1, y1 (rows from the top; empty when x0 == x1): the
        // page's fill adjustment paints the pixels on a mark's edges too.
        int32_t box[4];
    };
    const Case cases[] = {
        {"fill of a shape after a clip", "0 setgray newpath 2 0 0 144 rectclip clip fill", {0, 0, 0, 0}},
        {"after an earlier fill", "0 setgray 10 10 20 20 rectfill initclip newpath 2 0 0 144 rectclip clip fill",
         {9, 33, 31, 55}},
        {"after a clip of a larger path",
         "0 setgray newpath 0 0 moveto 64 0 lineto 64 64 lineto closepath clip newpath fill", {0, 0, 0, 0}},
        {"an empty fill after a stroke", "0 setgray 4 setlinewidth newpath 0 0 moveto 0 0 lineto stroke fill",
         {0, 0, 0, 0}},
        {"the clip's shape filled", "newpath 8 16 24 20 rectclip clippath 0 setgray fill", {7, 27, 33, 49}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage page(bandKey(8, BR_ONE) | 2, 64, 64, 72);
        ASSERT_EQ(page.run(c.program), "");
        int wrong = 0;
        for (int32_t y = 0; y < 64; ++y) {
            const uint8_t* row = bandRow(page.band(), y);
            for (int32_t x = 0; x < 64; ++x) {
                const bool in = x >= c.box[0] && x < c.box[2] && y >= c.box[1] && y < c.box[3];
                wrong += row[x] != (in ? 0 : 255);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A gray band is the Gray plate (process index 3) as the page device makes
// it: colours of other spaces, Separations over RGB and CMYK among them, reach
// it as their gray, not as the level of Red. Cases: the fill, then a
// one-row image of the same colour (one flat fill of its region).
TEST(BandPages, GrayBandsTakeTheGrayOfOtherSpaces) {
    const struct {
        const char* name;
        const char* space;
        const char* colour;  // setcolor operands
        const char* samples; // a sample a component
        int fill, image;
    } cases[] = {
        // Filled: 1 - (0.3 c + 0.59 m + 0.11 y + k) = 0.68; the image's samples
        // (1 - (0.3 c + 0.59 m + 0.11 y)) (1 - k) = 0.704. Red would be 1 - (c + k) = 0.4.
        {"CMYK", "/DeviceCMYK", "0.4 0 0 0.2", "66000033", 173, 179},
        {"Separation over CMYK", "[/Separation /Spot /DeviceCMYK {0.4 mul 0 0 0.2}]", "1", "ff", 173, 179},
        // 0.3 r + 0.59 g + 0.11 b = 0.59; Red would be 0.
        {"Separation over RGB", "[/Separation /Spot /DeviceRGB {pop 0 1 0}]", "1", "ff", 150, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage page(bandKey(8, BR_ONE) | 2, 40, 20, 72);
        EXPECT_EQ(page.band()->colourantIndex[0], 3);
        const size_t n = std::strlen(c.samples) / 2;
        std::string decode;
        for (size_t i = 0; i < n; ++i) decode += "0 1 ";
        ASSERT_EQ(page.run(std::string(c.space) + " setcolorspace " + c.colour + " setcolor 0 0 20 20 rectfill "
                           "gsave 20 0 translate 20 20 scale << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 "
                           "/Decode [" + decode + "] /ImageMatrix [2 0 0 1 0 0] /DataSource <" + c.samples + c.samples +
                           "> >> image grestore"),
                  "");
        const uint8_t* row = bandRow(page.band(), 10);
        EXPECT_NEAR(row[10], c.fill, 1);
        EXPECT_NEAR(row[30], c.image, 1);
    }
}

// Through the device protocol: a shape set after a path replaces it, the
// caller may free its path once set, and a second fill paints nothing.
TEST(BandPages, ASetShapeReplacesTheSetPath) {
    BandPage page(bandKey(8, BR_ONE) | 2, 64, 64, 72);
    ASSERT_EQ(page.run("0 setgray"), "");
    VmContext* ctx = page.ctx();
    const VmValue p = pathNewRect(ctx, 2, 2, 20, 20);
    ASSERT_FALSE(vmIsCode(p));
    ASSERT_EQ(devForwardSetPath(ctx, pathOf(p), 0, devHead(ctx)), 0);
    pathRelease(ctx, pathOf(p));
    const VmValue r = shapeRect(ctx, 40, 40, 50, 44);
    ASSERT_FALSE(vmIsCode(r));
    ASSERT_EQ(devForwardSetShape(ctx, shapeOf(r), devHead(ctx)), 0);
    shapeReleaseRef(ctx, shapeOf(r));
    ASSERT_EQ(devForwardFill(ctx, devHead(ctx)), 0);
    ASSERT_EQ(page.run("1 setgray"), "");
    ASSERT_EQ(devForwardFill(ctx, devHead(ctx)), 0);
    int wrong = 0;
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            wrong += bandRow(page.band(), y)[x] != (x >= 40 && x < 50 && y >= 40 && y < 44 ? 0 : 255);
    EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// Large glyph masks kept as their runs paint what the same masks kept plain
// paint, also when a purge frees one and another takes its place before the
// next show (the painters keep the last one they unpacked).
TEST(BandPages, RunCodedGlyphMasksPaintAsPlainOnes) {
    struct Step {
        const char* program;
        bool purgeAfter;
    };
    static const Step steps[] = {
        {"0 setgray /Times-Roman findfont 110 scalefont setfont 40 125 at (g) show", true},
        {"150 125 at (S) show", false},
        {"/Times-Roman findfont 14 scalefont setfont 10 10 at (C) show 30 12 at (g) show", false},
        {"gsave 15 rotate /Helvetica findfont 120 scalefont setfont 30 30 at (Q) show 160 40 at (a) show grestore",
         false},
        {"1 setgray /Times-Roman findfont 110 scalefont setfont 40 125 at (S) show 150 125 at (g) show", false},
    };
    // Contone bands paint the runs themselves; 1-bit bands paint them unpacked.
    for (const uint32_t key : {bandKey(8, BR_ONE) | 2, bandKey(1, BR_ONE) | 2}) {
        SCOPED_TRACE(key);
        BandPage cached(key, kW, kH, kDpi);
        BandPage plain(key, kW, kH, kDpi);
        const char* at = "/at { itransform moveto } def 262144 setcachelimit "
                         "30 45 {dup mul exch dup mul add 1 exch sub} setscreen ";
        ASSERT_EQ(cached.run(std::string(at) + "<< /MinFontCompress 1250 >> setuserparams"), "");
        ASSERT_EQ(plain.run(std::string(at) + "<< /MinFontCompress 100000000 >> setuserparams"), "");
        for (const Step& s : steps) {
            ASSERT_EQ(cached.run(s.program), "") << s.program;
            ASSERT_EQ(plain.run(s.program), "");
            if (s.purgeAfter) {
                fontCachePurge(cached.ctx(), 4);
                fontCachePurge(plain.ctx(), 4);
            }
        }
        ASSERT_EQ(cached.flush(), 0);
        ASSERT_EQ(plain.flush(), 0);
        const std::string a = cached.image(), b = plain.image();
        ASSERT_EQ(a.size(), b.size());
        int differ = 0;
        for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
        EXPECT_EQ(differ, 0);
    }
}

// Tile passes on this road (the test page device on top, fillAdjust 0): the
// first area's pass cut the text of these pages to the area's box of tiles,
// so that every glyph outside it was lost. With passes the pages equal the
// one-pass render exactly.
TEST(BandPages, PdfShadingFilesTilePassesMatchOnePass) {
    static std::once_flag once;
    std::call_once(once, [] {
        formsRegister();
        pdfReadInstall();
    });
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/shading-type4-function.pdf";
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << path;
    const std::string hex = hexOf(bytes);
    constexpr int32_t kW = 886, kH = 709;  // the pages at 150 dpi
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        std::string img[2];
        for (int on = 0; on < 2; ++on) {
            trSetTilePasses(on == 1, 0);
            BandPage page(bandKey(24, BR_THREE) | 1, kW, kH, kDpi);
            gsCurrent(page.ctx())->pd->fillAdjust = 0;
            gfxtest::defineStringFile(page.ctx());
            const uint64_t begun = trTilePassesBegun();
            ASSERT_EQ(page.run(hex + " _strfile PDFfile " + std::to_string(n) + " PDFpage"), "");
            EXPECT_EQ(trTilePassesBegun() > begun, on == 1) << "tile passes " << on;
            img[on] = page.image();
        }
        ASSERT_EQ(img[0].size(), img[1].size());
        size_t differ = 0, first = img[0].size();
        for (size_t i = 0; i < img[0].size(); ++i)
            if (img[0][i] != img[1][i]) {
                ++differ;
                first = std::min(first, i);
            }
        EXPECT_EQ(differ, 0u) << "bytes differ, the first at " << first;
    }
}

}  // namespace
