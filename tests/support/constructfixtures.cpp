#include "constructfixtures.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>

#include "pdfbuilder.h"

namespace pdftest {

namespace {

// The font of the text page, from fonts-dejavu-core (scripts/install-deps.sh).
const char* const kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Catalog, page tree and a page of 144 x 144 points (or letter) with the
// given resources (object 3), its content being object 4.
PdfBuilder pageOf(const std::string& resources, const std::string& content, bool letter = false) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ") + (letter ? "612 792" : "144 144") +
                    "] /Resources << " + resources + " >> /Contents 4 0 R >>");
    b.stream(4, "", content);
    b.trailer = "/Root 1 0 R";
    return b;
}

// A luminosity soft mask whose group paints a gray shading from black at the
// left to white at the right (object n, its group n + 1, the shading n + 2).
void luminosityFade(PdfBuilder& b, int n) {
    b.object(n, "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G " + std::to_string(n + 1) + " 0 R >> >>");
    b.stream(n + 1,
             "/Type /XObject /Subtype /Form /BBox [0 0 144 144] /Group << /S /Transparency /CS /DeviceGray >> "
             "/Resources << /Shading << /Sh0 " + std::to_string(n + 2) + " 0 R >> >>",
             "/Sh0 sh");
    b.object(n + 2,
             "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [16 0 128 0] /Extend [true true] "
             "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>");
}

// A red-to-yellow image of 32 x 32 under a soft mask that ramps from 0 at
// the left to 255 at the right, over a page half white and half blue.
std::string smaskRamp() {
    std::string rgb, gray;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            rgb += char(255);
            rgb += char(y * 8);
            rgb += char(0);
            gray += char(x * 255 / 31);
        }
    PdfBuilder b = pageOf("/XObject << /Im0 5 0 R >>", "0 0.4 0.8 rg 0 0 144 72 re f q 124 0 0 124 10 10 cm /Im0 Do Q");
    b.stream(5,
             "/Type /XObject /Subtype /Image /Width 32 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
             "/SMask 6 0 R /Filter /FlateDecode",
             deflate(rgb));
    b.stream(6, "/Type /XObject /Subtype /Image /Width 32 /Height 32 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                "/Filter /FlateDecode",
             deflate(gray));
    return b.build();
}

// Separation /Green (olive), DeviceN [/Red] (navy) and Separation /Blue
// (orange), each at full and half tint.
std::string rgbNamedSpots() {
    PdfBuilder b = pageOf("/ColorSpace << /CG 5 0 R /CR 6 0 R /CB 7 0 R >>",
                          "/CG cs 1 scn 8 100 60 36 re f 0.5 scn 76 100 60 36 re f "
                          "/CR cs 1 scn 8 54 60 36 re f 0.5 scn 76 54 60 36 re f "
                          "/CB cs 1 scn 8 8 60 36 re f 0.5 scn 76 8 60 36 re f");
    b.object(5, "[/Separation /Green /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0.5 0.5 0] /N 1 >>]");
    b.object(6, "[/DeviceN [/Red] /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0 0 0.5] /N 1 >>]");
    b.object(7, "[/Separation /Blue /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [1 0.55 0] /N 1 >>]");
    return b.build();
}

// A red square over a green page faded by a luminosity group of a shading.
std::string luminosityShadingMask() {
    PdfBuilder b = pageOf("/ExtGState << /GS0 5 0 R >>",
                          "0 0.5 0 rg 0 0 144 144 re f q /GS0 gs 1 0 0 rg 16 16 112 112 re f Q");
    luminosityFade(b, 5);
    return b.build();
}

// Large text faded by the same mask, over a pale band.
std::string fadedText() {
    const std::string font = readFile(kFontFile);
    if (font.empty()) return "";
    std::string widths;
    for (int c = 65; c <= 90; ++c) widths += " 700";
    PdfBuilder b = pageOf("/ExtGState << /GS0 5 0 R >> /Font << /F0 8 0 R >>",
                          "1 0.9 0.6 rg 0 40 144 64 re f q /GS0 gs 0 0 0.6 rg BT /F0 40 Tf 6 56 Td (FADE) Tj ET Q");
    luminosityFade(b, 5);
    b.object(8, "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans-Bold /FirstChar 65 /LastChar 90 /Widths [" +
                    widths + " ] /Encoding /WinAnsiEncoding /FontDescriptor 9 0 R >>");
    b.object(9, "<< /Type /FontDescriptor /FontName /DejaVuSans-Bold /Flags 32 /FontBBox [-1069 -415 1975 1174] "
                "/ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 120 /FontFile2 10 0 R >>");
    b.stream(10, "/Length1 " + std::to_string(font.size()) + " /Filter /FlateDecode", deflate(font));
    return b.build();
}

// A tiling pattern of hexagons, each stroked at alpha 0.5 in its cell, over a
// page with a dark band.
std::string strokeAlphaPattern() {
    PdfBuilder b = pageOf("/Pattern << /P0 5 0 R >>",
                          "0.2 0.2 0.2 rg 0 60 144 24 re f /Pattern cs /P0 scn 8 8 128 128 re f");
    b.stream(5,
             "/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 20.78] /XStep 24 /YStep 20.78 "
             "/Resources << /ExtGState << /A 6 0 R >> >>",
             "/A gs 0 0 0.8 RG 1.5 w 6 0 m 18 0 l 24 10.39 l 18 20.78 l 6 20.78 l 0 10.39 l h S");
    b.object(6, "<< /Type /ExtGState /CA 0.5 >>");
    return b.build();
}

// Yellow and black bars, their edges between pixels, for what is painted at
// an alpha over them.
std::string bars() {
    std::string out = "1 0.85 0 rg 0 0 144 144 re f 0 0 0 rg";
    for (int i = 0; i < 6; ++i) out += " " + std::to_string(i * 24 + 3.3) + " 0 12 144 re";
    return out + " f ";
}

// A radial shading clipped to a disc in a transparency group painted at
// constant alpha 0.6 over the bars.
std::string groupAlphaShading() {
    PdfBuilder b = pageOf("/ExtGState << /GA 5 0 R >> /XObject << /Fm0 6 0 R >>", bars() + "q /GA gs /Fm0 Do Q");
    b.object(5, "<< /Type /ExtGState /ca 0.6 /CA 0.6 >>");
    // The disc of radius 56 at (72, 72), drawn with four Bezier quarters.
    const std::string disc = "128 72 m 128 102.9 102.9 128 72 128 c 41.1 128 16 102.9 16 72 c "
                             "16 41.1 41.1 16 72 16 c 102.9 16 128 41.1 128 72 c h W n /Sh0 sh";
    b.stream(6,
             "/Type /XObject /Subtype /Form /BBox [0 0 144 144] /Group << /S /Transparency /CS /DeviceRGB >> "
             "/Resources << /Shading << /Sh0 7 0 R >> >>",
             disc);
    b.object(7, "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [52 92 4 72 72 56] /Extend [false true] "
                "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0.1 0.2 0.7] /N 1 >> >>");
    return b.build();
}

// An image of 2 x 2 samples with a stencil /Mask, painted at alpha 0.6 over
// the bars.
std::string maskedImageAlpha() {
    PdfBuilder b = pageOf("/ExtGState << /GA 5 0 R >> /XObject << /Im0 6 0 R >>",
                          bars() + "q /GA gs 112 0 0 112 16 16 cm /Im0 Do Q");
    b.object(5, "<< /Type /ExtGState /ca 0.6 /CA 0.6 >>");
    b.stream(6, "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask 7 0 R",
             std::string("\x20\x40\xc0\xff\xff\xff\xff\xff\xff\x20\x40\xc0", 12));
    b.stream(7, "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ImageMask true /Decode [1 0]",
             std::string("\x80\xc0", 2));
    return b.build();
}

// The red square faded by a luminosity mask whose transfer function turns it
// about (/TR 1 - x): opaque at the left, clear at the right.
std::string luminosityMaskTransfer() {
    PdfBuilder b = pageOf("/ExtGState << /GS0 5 0 R >>",
                          "0 0.5 0 rg 0 0 144 144 re f q /GS0 gs 1 0 0 rg 16 16 112 112 re f Q");
    luminosityFade(b, 5);
    b.object(5, "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R "
                "/TR << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >> >> >>");
    return b.build();
}

}  // namespace

std::vector<ConstructFixture> constructFixtures() {
    return {{"smask-ramp-image", smaskRamp()},
            {"rgb-named-spots", rgbNamedSpots()},
            {"luminosity-shading-mask", luminosityShadingMask()},
            {"luminosity-mask-transfer", luminosityMaskTransfer()},
            {"faded-text", fadedText()},
            {"stroke-alpha-pattern", strokeAlphaPattern()},
            {"group-alpha-shading", groupAlphaShading()},
            {"masked-image-alpha", maskedImageAlpha()}};
}

std::string imageHeavyPage() {
    // Smooth gradients with a little texture, so that Flate does not make them trivial.
    auto photo = [](int w, int h, int seed) {
        std::string rgb;
        rgb.reserve(size_t(w) * h * 3);
        uint32_t noise = uint32_t(seed) * 2654435761u + 1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                noise = noise * 1103515245u + 12345u;
                const int n = int(noise >> 28) - 8;
                rgb += char(std::clamp(x * 255 / w + n, 0, 255));
                rgb += char(std::clamp(y * 255 / h + n, 0, 255));
                rgb += char(std::clamp(255 - (x + y) * 255 / (w + h) + n, 0, 255));
            }
        return rgb;
    };
    PdfBuilder b = pageOf("/XObject << /A 5 0 R /B 6 0 R /C 7 0 R >>",
                          "q 540 0 0 405 36 351 cm /A Do Q q 300 0 0 225 36 90 cm /B Do Q q 200 0 0 150 370 120 cm /C Do Q",
                          true);
    const int sizes[3][2] = {{1200, 900}, {800, 600}, {400, 300}};
    for (int i = 0; i < 3; ++i)
        b.stream(5 + i,
                 "/Type /XObject /Subtype /Image /Width " + std::to_string(sizes[i][0]) + " /Height " +
                     std::to_string(sizes[i][1]) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                 deflate(photo(sizes[i][0], sizes[i][1], i)));
    return b.build();
}

std::string finePatternPage() {
    PdfBuilder b = pageOf("/Pattern << /P 5 0 R >>", "/Pattern cs /P scn 36 36 540 720 re f", true);
    b.stream(5,
             "/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 3 3] /XStep 3 /YStep 3 "
             "/Resources << /ExtGState << /A 6 0 R >> >>",
             "/A gs 0 0.3 0.7 RG 0.4 w 2.5 1.5 m 2.5 2.05 2.05 2.5 1.5 2.5 c 0.95 2.5 0.5 2.05 0.5 1.5 c "
             "0.5 0.95 0.95 0.5 1.5 0.5 c 2.05 0.5 2.5 0.95 2.5 1.5 c h S");
    b.object(6, "<< /Type /ExtGState /CA 0.5 >>");
    return b.build();
}

std::string tilingPatternsPage() {
    // 5 columns of 11 rectangles, each filled with a pattern of its own.
    std::string names, content;
    PdfBuilder b;
    const char* const colours[] = {"0.8 0.1 0.1", "0.1 0.5 0.2", "0.1 0.2 0.8", "0.9 0.6 0", "0.5 0.1 0.6"};
    for (int i = 0; i < 55; ++i) {
        const int n = 10 + i, kind = i % 5;
        const bool uncoloured = i % 4 == 3;
        const double step = 1 + (i % 7) * 0.5, half = step / 2;
        const std::string s = std::to_string(step), h = std::to_string(half);
        const std::string colour = uncoloured ? "" : std::string(colours[(i / 5) % 5]);
        std::string cell;
        switch (kind) {
            case 0:  // a square in the cell's corner
                cell = (uncoloured ? "" : colour + " rg ") + "0 0 " + h + " " + h + " re f";
                break;
            case 1:  // a diagonal hatch
                cell = (uncoloured ? "" : colour + " RG ") + "0.6 w 0 0 m " + s + " " + s + " l S";
                break;
            case 2: {  // a ring
                const double r = half * 0.6, k = r * 0.5523;
                auto pt = [&](double x, double y) { return std::to_string(half + x) + " " + std::to_string(half + y) + " "; };
                cell = (uncoloured ? "" : colour + " RG ") + "0.5 w " + pt(r, 0) + "m " + pt(r, k) + pt(k, r) + pt(0, r) +
                       "c " + pt(-k, r) + pt(-r, k) + pt(-r, 0) + "c " + pt(-r, -k) + pt(-k, -r) + pt(0, -r) + "c " +
                       pt(k, -r) + pt(r, -k) + pt(r, 0) + "c h S";
                break;
            }
            case 3:  // a checker of two squares
                cell = uncoloured ? "0 0 " + h + " " + h + " re " + h + " " + h + " " + h + " " + h + " re f"
                                  : colour + " rg 0 0 " + h + " " + h + " re f 1 1 0.5 rg " + h + " " + h + " " + h +
                                        " " + h + " re f";
                break;
            default:  // a dot at half opacity
                cell = "/A gs " + (uncoloured ? std::string() : colour + " rg ") + "0 0 " + h + " " + h + " re f";
                break;
        }
        std::string matrix;
        if (i % 6 == 4) matrix = " /Matrix [1.5 0 0 1.5 0 0]";
        if (i % 6 == 5) matrix = " /Matrix [0.866 0.5 -0.5 0.866 0 0]";
        b.stream(n,
                 "/Type /Pattern /PatternType 1 /PaintType " + std::string(uncoloured ? "2" : "1") + " /TilingType " +
                     std::to_string(1 + i % 3) + " /BBox [0 0 " + s + " " + s + "] /XStep " + s + " /YStep " + s +
                     matrix + " /Resources << /ExtGState << /A 6 0 R >> >>",
                 cell);
        names += "/P" + std::to_string(i) + " " + std::to_string(n) + " 0 R ";
        const int col = i % 5, row = i / 5;
        const std::string rect = std::to_string(18 + col * 118) + " " + std::to_string(18 + row * 70) + " 108 64 re";
        // Every third rectangle lies over a translucent band.
        if (i % 3 == 0)
            content += "q /A gs 0.2 0.7 0.9 rg " + std::to_string(10 + col * 118) + " " + std::to_string(30 + row * 70) +
                       " 124 40 re f Q\n";
        content += uncoloured ? "/CSp cs " + std::string(colours[row % 5]) + " /P" + std::to_string(i) + " scn "
                              : "/Pattern cs /P" + std::to_string(i) + " scn ";
        content += rect + " f\n";
        // And every third but one under a band at alpha 0.5.
        if (i % 3 == 1)
            content += "q /A gs 0.9 0.3 0.6 rg " + std::to_string(10 + col * 118) + " " + std::to_string(30 + row * 70) +
                       " 124 40 re f Q\n";
    }
    // A veil at alpha 0.5 over the whole page: every cell lies under it.
    content += "q /A gs 0.95 0.9 0.6 rg 0 0 612 792 re f Q\n";
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Pattern << " + names +
                    ">> /ExtGState << /A 6 0 R >> /ColorSpace << /CSp [/Pattern /DeviceRGB] >> >> /Contents 4 0 R >>");
    b.stream(4, "", content);
    b.object(6, "<< /Type /ExtGState /ca 0.5 /CA 0.5 >>");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

std::string constructFixture(const std::string& name) {
    for (const ConstructFixture& f : constructFixtures())
        if (f.name == name) return f.pdf;
    return "";
}

}  // namespace pdftest
