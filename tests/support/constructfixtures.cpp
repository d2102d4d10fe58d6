#include "constructfixtures.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Catalog, page tree and a page of the given size (the media box's upper
// right corner) with the given resources (object 3), its content being
// object 4.
PdfBuilder sizedPageOf(const std::string& size, const std::string& resources, const std::string& content) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + "] /Resources << " + resources +
                    " >> /Contents 4 0 R >>");
    b.stream(4, "", content);
    b.trailer = "/Root 1 0 R";
    return b;
}

// A page of 144 x 144 points (or letter).
PdfBuilder pageOf(const std::string& resources, const std::string& content, bool letter = false) {
    return sizedPageOf(letter ? "612 792" : "144 144", resources, content);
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

// TikZ's text fading: a luminosity soft mask (object 5, no /BC unless
// given) whose isolated gray group (object 6) draws "TikZ" at 0.8 gray in
// Helvetica-Bold (object 7), over a clipped axial shading (object 8); what
// the page paints before it comes first. Without a backdrop colour the mask
// is black outside the letters, whatever gray was painted last.
// Objects 5 to 8 of the text fading: the ExtGState, its group, the font
// and the shading.
void addTextFading(PdfBuilder& b, const std::string& backdrop) {
    b.object(5, "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R" + backdrop + " >> >>");
    b.stream(6,
             "/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Group << /S /Transparency /CS /DeviceGray >> "
             "/Resources << /Font << /F1 7 0 R >> >>",
             "1 0 0 1 0 60 cm 0.8 g BT /F1 60 Tf 10 20 Td (TikZ) Tj ET");
    b.object(7, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
    b.object(8, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 0 180 0] /Extend [true true] "
                "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.2 0.2 1] /C1 [0.1 0.1 0.2] /N 1 >> >>");
}

std::string textFading(const std::string& before, const std::string& backdrop = "") {
    PdfBuilder b = sizedPageOf("200 200", "/ExtGState << /GS1 5 0 R >> /Shading << /Sh 8 0 R >>",
                               before + " q /GS1 gs 20 60 160 80 re W n /Sh sh Q");
    addTextFading(b, backdrop);
    return b.build();
}

// A beamer title bar: a fill of 0.15 0.15 0.525 under a luminosity mask of a
// gray shading across its 2.658-point height, then an opaque axial RGB
// shading over its lower part (or, as variants, a plain fill instead of the
// shading, the first fill at alpha 0.5 or opaque, the shading apart from it,
// or both inside a form).
std::string shadingOverMaskedFill(const std::string& variant) {
    const std::string first = variant == "alpha"    ? "/GA gs"
                              : variant == "opaque" ? ""
                                                    : "/GS1 gs";
    const std::string fill = "q 0.15 0.15 0.525 rg 1 0 0 1 0 246.34 cm " + first + " 0 0 362.84 2.658 re f Q";
    const std::string shade = variant == "plain-fill"
                                  ? "q 1 0 0 1 0 245.868 cm 0.2 0.2 0.7 rg 0 0 362.835 2.658 re f Q"
                                  : std::string("q 1 0 0 1 0 ") + (variant == "apart" ? "200" : "245.868") +
                                        " cm 0 0 362.835 2.658 re W n /Sh sh Q";
    const std::string resources = "/ExtGState << /GS1 5 0 R /GA 9 0 R >> /Shading << /Sh 8 0 R >>";
    PdfBuilder b = variant == "form"
                       ? sizedPageOf("362.835 272.126", "/XObject << /Fm 10 0 R >>", "q /Fm Do Q")
                       : sizedPageOf("362.835 272.126", resources, fill + "\n" + shade);
    if (variant == "form")
        b.stream(10, "/Type /XObject /Subtype /Form /BBox [0 0 362.835 272.126] /Resources << " + resources + " >>",
                 fill + "\n" + shade);
    b.object(5, "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R >> >>");
    b.stream(6,
             "/Type /XObject /Subtype /Form /BBox [0 0 362.84 2.658] /Group << /S /Transparency /CS /DeviceGray >> "
             "/Resources << /Shading << /Sh0 7 0 R >> >>",
             "/Sh0 sh");
    b.object(7, "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 0 2.658] "
                "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>");
    b.object(8, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 0 2.658] "
                "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.2 0.2 0.7] /C1 [0.15 0.15 0.525] /N 1 >> >>");
    b.object(9, "<< /Type /ExtGState /ca 0.5 /CA 0.5 >>");
    return b.build();
}

// The second fading case: a gray fill under a luminosity mask of a gray
// shading, then over the same rectangle the axial shading under the text
// fading.
std::string fadingOverMaskedFill() {
    PdfBuilder b = sizedPageOf("200 200", "/ExtGState << /GS1 5 0 R /GS2 9 0 R >> /Shading << /Sh 8 0 R >>",
                               "q /GS2 gs 0.5 g 20 60 160 80 re f Q q /GS1 gs 20 60 160 80 re W n /Sh sh Q");
    addTextFading(b, "");
    b.object(9, "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 10 0 R >> >>");
    b.stream(10,
             "/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Group << /S /Transparency /CS /DeviceGray >> "
             "/Resources << /Shading << /Sh0 11 0 R >> >>",
             "/Sh0 sh");
    b.object(11, "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 60 0 140] /Extend [true true] "
                 "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>");
    return b.build();
}

}  // namespace

std::vector<ConstructFixture> fadingFixtures() {
    return {{"fading-no-fill", textFading("")},
            {"fading-gray-elsewhere", textFading("q 0.8 g 20 150 30 30 re f Q")},
            {"fading-gray-over", textFading("q 0.5 g 20 60 160 80 re f Q")},
            {"fading-rgb-fill", textFading("q 0.8 0.8 0.8 rg 20 150 30 30 re f Q")},
            {"fading-backdrop", textFading("q 0.8 g 20 150 30 30 re f Q", " /BC [0.3]")},
            {"shading-over-masked-fill", shadingOverMaskedFill("")},
            {"shading-over-masked-fill-form", shadingOverMaskedFill("form")},
            {"plain-fill-over-masked-fill", shadingOverMaskedFill("plain-fill")},
            {"shading-over-alpha-fill", shadingOverMaskedFill("alpha")},
            {"shading-over-opaque-fill", shadingOverMaskedFill("opaque")},
            {"shading-apart-from-masked-fill", shadingOverMaskedFill("apart")},
            {"fading-over-masked-fill", fadingOverMaskedFill()}};
}

// A function-based shading (a 2 x 2 sampled function over the page) seen
// through a disc: its Domain covers the clip, whose edge is the one to smooth.
std::string functionShadingDisc() {
    PdfBuilder b = pageOf("/Shading << /Sh0 5 0 R >>",
                          "q 128 72 m 128 102.9 102.9 128 72 128 c 41.1 128 16 102.9 16 72 c "
                          "16 41.1 41.1 16 72 16 c 102.9 16 128 41.1 128 72 c h W n /Sh0 sh Q");
    b.object(5, "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [144 0 0 144 0 0] "
                "/Function 6 0 R >>");
    b.stream(6, "/FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Size [2 2] /BitsPerSample 8",
             std::string("\xe0\x30\x20\x20\xa0\x40\x30\x40\xd0\xf0\xe0\x40", 12));
    return b.build();
}

std::vector<ConstructFixture> constructFixtures() {
    return {{"smask-ramp-image", smaskRamp()},
            {"rgb-named-spots", rgbNamedSpots()},
            {"luminosity-shading-mask", luminosityShadingMask()},
            {"luminosity-mask-transfer", luminosityMaskTransfer()},
            {"faded-text", fadedText()},
            {"stroke-alpha-pattern", strokeAlphaPattern()},
            {"group-alpha-shading", groupAlphaShading()},
            {"masked-image-alpha", maskedImageAlpha()},
            {"function-shading-disc", functionShadingDisc()}};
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

namespace {

// Smooth gradients with a little texture, so that Flate does not make them
// trivial: components samples a pixel.
std::string texturedSamples(int w, int h, int components, int seed) {
    std::string out;
    out.reserve(size_t(w) * size_t(h) * size_t(components));
    uint32_t noise = uint32_t(seed) * 2654435761u + 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int n = int(noise >> 28) - 8;
            const int v[3] = {x * 255 / w, y * 255 / h, 255 - (x + y) * 255 / (w + h)};
            for (int c = 0; c < components; ++c) out += char(std::clamp(v[c % 3] + n, 0, 255));
        }
    return out;
}

// An ICC-based colour space stream of the profile file (object n), or false
// when the file is missing (icc-profiles-free, scripts/install-deps.sh).
bool iccSpace(PdfBuilder& b, int n, const char* file, int components) {
    const std::string profile = readFile(file);
    if (profile.empty()) return false;
    b.stream(n, "/N " + std::to_string(components) + " /Filter /FlateDecode", deflate(profile));
    return true;
}

}  // namespace

std::string fourPhotographsPage() {
    // 3,428 rows in all.
    const int sizes[4][2] = {{1200, 1000}, {1000, 857}, {900, 800}, {1000, 771}};
    PdfBuilder b = pageOf("/XObject << /A 10 0 R /B 11 0 R /C 12 0 R /D 13 0 R >>",
                          "q 260 0 0 217 36 540 cm /A Do Q q 260 0 0 223 316 540 cm /B Do Q "
                          "q 260 0 0 231 36 270 cm /C Do Q q 260 0 0 200 316 300 cm /D Do Q",
                          true);
    if (!iccSpace(b, 5, "/usr/share/color/icc/sRGB.icc", 3)) return "";
    for (int i = 0; i < 4; ++i)
        b.stream(10 + i,
                 "/Type /XObject /Subtype /Image /Width " + std::to_string(sizes[i][0]) + " /Height " +
                     std::to_string(sizes[i][1]) + " /ColorSpace [/ICCBased 5 0 R] /BitsPerComponent 8 "
                     "/Filter /FlateDecode",
                 deflate(texturedSamples(sizes[i][0], sizes[i][1], 3, i)));
    return b.build();
}

std::string scannedGrayPage() {
    PdfBuilder b = pageOf("/XObject << /S 10 0 R >>", "q 612 0 0 792 0 0 cm /S Do Q", true);
    if (!iccSpace(b, 5, "/usr/share/color/icc/Gray.icc", 1)) return "";
    b.stream(10,
             "/Type /XObject /Subtype /Image /Width 1501 /Height 2566 /ColorSpace [/ICCBased 5 0 R] "
             "/BitsPerComponent 8 /Filter /FlateDecode",
             deflate(texturedSamples(1501, 2566, 1, 7)));
    return b.build();
}

std::string indexedBitmapPage() {
    // Lines of "text": runs of dark bits on light ground, 8 samples to a byte.
    const int w = 4450, h = 5948, rowBytes = (w + 7) / 8;
    std::string bits(size_t(rowBytes) * size_t(h), '\0');
    uint32_t noise = 12345;
    for (int y = 0; y < h; ++y) {
        if (y % 70 >= 40) continue;  // the gap between lines
        for (int x = 0; x < rowBytes; ++x) {
            noise = noise * 1103515245u + 12345u;
            if ((x / 9) % 7 != 6) bits[size_t(y) * size_t(rowBytes) + size_t(x)] = char((noise >> 20) & 0xff);
        }
    }
    PdfBuilder b = pageOf("/XObject << /I 10 0 R >>", "q 612 0 0 792 0 0 cm /I Do Q", true);
    b.stream(10,
             "/Type /XObject /Subtype /Image /Width 4450 /Height 5948 /ColorSpace [/Indexed /DeviceRGB 1 "
             "<fffff8 102040>] /BitsPerComponent 1 /Filter /FlateDecode",
             deflate(bits));
    return b.build();
}

std::string stencilMaskedImagesPage() {
    // A stencil mask of rings, 1 bit a sample, rows padded to bytes.
    auto rings = [](int w, int h) {
        const int rowBytes = (w + 7) / 8;
        std::string bits(size_t(rowBytes) * size_t(h), '\0');
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int dx = x - w / 2, dy = y - h / 2;
                if (((dx * dx * 64 / (w * w) + dy * dy * 64 / (h * h)) & 1) == 0)
                    bits[size_t(y) * size_t(rowBytes) + size_t(x / 8)] |= char(0x80 >> (x & 7));
            }
        return bits;
    };
    PdfBuilder b = pageOf("/XObject << /A 10 0 R /B 12 0 R >>",
                          "q 540 0 0 360 36 420 cm /A Do Q q 0 300 -540 0 576 60 cm /B Do Q", true);
    // Image n of w x h samples in the space, its mask (object n + 1) of mw x mh.
    auto masked = [&](int n, int w, int h, bool rgb, int mw, int mh) {
        const auto size = [](int x, int y) { return "/Width " + std::to_string(x) + " /Height " + std::to_string(y); };
        b.stream(n,
                 "/Type /XObject /Subtype /Image " + size(w, h) + " /ColorSpace /Device" + (rgb ? "RGB" : "Gray") +
                     " /BitsPerComponent 8 /Mask " + std::to_string(n + 1) + " 0 R /Filter /FlateDecode",
                 deflate(texturedSamples(w, h, rgb ? 3 : 1, n)));
        b.stream(n + 1, "/Type /XObject /Subtype /Image " + size(mw, mh) + " /ImageMask true /Filter /FlateDecode",
                 deflate(rings(mw, mh)));
    };
    masked(10, 300, 200, true, 700, 467);
    masked(12, 400, 300, false, 90, 61);
    return b.build();
}

std::string hexagonPatternPage() {
    // TikZ's hexagon fills: uncoloured patterns turned 15 degrees, a filled
    // cell and two stroked ones, a dozen large shapes painted with them, and a
    // function-based shading behind.
    const std::string dict = "/PatternType 1 /PaintType 2 /TilingType 1 /BBox [-12.67 -14.57 12.67 28.75] "
                             "/XStep 24.549 /YStep 42.520 /Matrix [0.96593 0.25882 -0.25882 0.96593 0 0] "
                             "/Resources << >>";
    const std::string hexagon = "0 11.339 m -9.820 5.669 l -9.820 -5.669 l 0 -11.339 l 9.820 -5.669 l 9.820 5.669 l h";
    std::string content = "q 36 36 523 770 re W n /Sh sh Q\n/pgfprgb cs\n";
    const char* const colours[] = {"0.2 0.4 0.8", "0.8 0.3 0.2", "0.1 0.6 0.3", "0.5 0.2 0.6"};
    for (int i = 0; i < 12; ++i) {
        const int col = i % 3, row = i / 3;
        const double x = 40 + col * 175, y = 50 + row * 195;
        char shape[256];
        if (i % 2 == 0)
            std::snprintf(shape, sizeof shape, "%.1f %.1f 165 185 re f\n", x, y);
        else  // an ellipse of Bezier quarters
            std::snprintf(shape, sizeof shape,
                          "%.1f %.1f m %.1f %.1f %.1f %.1f %.1f %.1f c %.1f %.1f %.1f %.1f %.1f %.1f c "
                          "%.1f %.1f %.1f %.1f %.1f %.1f c %.1f %.1f %.1f %.1f %.1f %.1f c h f\n",
                          x + 165, y + 92.5, x + 165, y + 143.6, x + 128.1, y + 185, x + 82.5, y + 185, x + 36.9,
                          y + 185, x, y + 143.6, x, y + 92.5, x, y + 41.4, x + 36.9, y, x + 82.5, y, x + 128.1, y,
                          x + 165, y + 41.4, x + 165, y + 92.5);
        content += std::string(colours[i % 4]) + " /P" + std::to_string(i % 3) + " scn " + shape;
    }
    PdfBuilder b = sizedPageOf("595.28 841.89",
                               "/Pattern << /P0 5 0 R /P1 6 0 R /P2 7 0 R >> /Shading << /Sh 8 0 R >> "
                               "/ColorSpace << /pgfprgb [/Pattern /DeviceRGB] >>",
                               content);
    b.stream(5, dict, "q " + hexagon + " f Q");
    b.stream(6, dict, "q 0.3985 w " + hexagon + " S Q");
    b.stream(7, dict, "q 2.83467 w " + hexagon + " S Q");
    b.object(8, "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 595 0 842] /Function 9 0 R >>");
    b.stream(9, "/FunctionType 4 /Domain [0 595 0 842] /Range [0 1 0 1 0 1]",
             "{ 842 div exch 595 div 2 copy add 2 div 0.5 mul 0.5 add 3 1 roll 0.3 mul 0.7 add exch 0.2 mul 0.8 add "
             "exch }");
    return b.build();
}

std::string functionShadingsPage() {
    const std::string content =
        "q 0.866 0.5 -0.5 0.866 250 60 cm 100 0 m 100 55 55 100 0 100 c -55 100 -100 55 -100 0 c "
        "-100 -55 -55 -100 0 -100 c 55 -100 100 -55 100 0 c h W n /ShA sh Q\n"
        "q /Pattern cs /P0 scn 330 300 240 200 re f Q\n"
        "q /GM gs 40 300 240 200 re W n /ShB sh Q\n"
        "q 60 560 480 180 re W n /ShA sh /GA gs /ShB sh Q\n";
    PdfBuilder b = sizedPageOf("612 792",
                               "/Shading << /ShA 5 0 R /ShB 6 0 R >> /Pattern << /P0 7 0 R >> "
                               "/ExtGState << /GA 8 0 R /GM 10 0 R >>",
                               content);
    // A Domain of its own over the page, and a function of two inputs that is not linear.
    b.object(5, "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [600 0 0 780 0 0] "
                "/Function 9 0 R >>");
    b.object(6, "<< /ShadingType 1 /ColorSpace /DeviceGray /Domain [0 612 0 792] /Function 13 0 R >>");
    b.stream(13, "/FunctionType 4 /Domain [0 612 0 792] /Range [0 1]", "{ 792 div exch 612 div add 2 div }");
    b.object(7, "<< /PatternType 2 /Matrix [1 0 0 1 330 300] /Shading << /ShadingType 1 /ColorSpace /DeviceRGB "
                "/Background [0.9 0.9 0.2] /Domain [0 1 0 1] /Matrix [120 0 0 100 60 50] /Function 9 0 R >> >>");
    b.object(8, "<< /Type /ExtGState /ca 0.5 /CA 0.5 >>");
    b.stream(9, "/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1]",
             "{ 2 copy mul 3 1 roll exch dup mul exch 0.5 add 2 div }");
    b.object(10, "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 11 0 R >> >>");
    b.stream(11,
             "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency /CS /DeviceGray >> "
             "/Resources << /Shading << /Sh0 12 0 R >> >>",
             "/Sh0 sh");
    b.object(12,
             "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [40 0 280 0] /Extend [true true] "
             "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>");
    return b.build();
}

std::string constructFixture(const std::string& name) {
    for (const ConstructFixture& f : constructFixtures())
        if (f.name == name) return f.pdf;
    for (const ConstructFixture& f : fadingFixtures())
        if (f.name == name) return f.pdf;
    return "";
}

}  // namespace pdftest
