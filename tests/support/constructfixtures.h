// Small PDF pages of the constructs that plotting and slide packages write:
// an image under an 8-bit soft-mask ramp, spot colours named after RGB
// colorants, a soft mask made by a luminosity group of a shading (also
// through a transfer function), that mask over text, a tiling pattern whose
// cell strokes at an alpha, a group of constant alpha over a shading and an
// image with a stencil mask at an alpha. Each page is 144 x 144 points.
#pragma once

#include <string>
#include <vector>

namespace pdftest {

struct ConstructFixture {
    std::string name;  // also the file's stem
    std::string pdf;   // the whole file
};

std::vector<ConstructFixture> constructFixtures();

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

}  // namespace pdftest
