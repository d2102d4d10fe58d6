// Small PDF pages of the constructs that plotting and slide packages write:
// an image under an 8-bit soft-mask ramp, spot colours named after RGB
// colorants, a soft mask made by a luminosity group of a shading (also
// through a transfer function), that mask over text, a tiling pattern whose
// cell strokes at an alpha, a group of constant alpha over a shading, an
// image with a stencil mask at an alpha and a function-based shading seen
// through a disc. Each page is 144 x 144 points.
#pragma once

#include <string>
#include <vector>

namespace pdftest {

struct ConstructFixture {
    std::string name;  // also the file's stem
    std::string pdf;   // the whole file
};

std::vector<ConstructFixture> constructFixtures();

// Pages of soft-masked fills and fadings, of their own sizes: TikZ's text
// fading after a gray fill elsewhere, a gray fill under it, an RGB fill, a
// given backdrop and none before; a beamer title bar's shading over a
// luminosity-masked fill (inside a form too, with the variants that were
// right: a plain fill over it, the fill at an alpha or opaque, the shading
// apart); the text fading over a gray fill under a mask of a gray shading.
std::vector<ConstructFixture> fadingFixtures();

// The file of the named fixture ("" when there is none).
std::string constructFixture(const std::string& name);

// Letter pages for the benchmarks: three photographs (RGB images of 1200 x
// 900, 800 x 600 and 400 x 300 samples), and a page filled with a tiling
// pattern of 3-point cells each stroking a circle at alpha 0.5.
std::string imageHeavyPage();
std::string finePatternPage();

// A letter page of 55 rectangles, each filled with a tiling pattern of its
// own: coloured and uncoloured, the three tiling types, cells of 1 to 4
// points (some scaled or turned), squares, hatches, rings, checkers and
// squares at alpha 0.5; every third rectangle over a band at alpha 0.5, the
// next one under such a band.
std::string tilingPatternsPage();

// Pages of the kinds the render roads are timed on: a letter page of four
// photographs in an ICC-based RGB space (3,428 rows in all), a scanned page
// (an ICC-based gray image of 1501 x 2566), a 1-bit Indexed page of 4450 x
// 5948, and an A4 page of TikZ's hexagon fills (uncoloured tiling patterns
// turned 15 degrees, filled and stroked cells, a dozen large shapes) over a
// function-based shading. "" when a profile file is missing
// (icc-profiles-free, scripts/install-deps.sh).
std::string fourPhotographsPage();
std::string scannedGrayPage();
std::string indexedBitmapPage();
std::string hexagonPatternPage();
// A letter page of function-based shadings: one turned under an elliptic
// clip, one with a Background as a pattern fill, one under a luminosity soft
// mask, and two more over one rectangle (the second at 0.5 alpha).
std::string functionShadingsPage();
// A letter page of two images with stencil masks of other sizes than their
// own: an RGB image of 300 x 200 under a mask of 700 x 467, and a turned
// gray image of 400 x 300 under a mask of 90 x 61.
std::string stencilMaskedImagesPage();

}  // namespace pdftest
