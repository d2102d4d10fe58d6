// Fax (CCITT) fixtures for the tests and the benchmark: bitmaps (runs of
// every code length class, rows of plain patterns, a 300 dpi text page of
// FreeType's glyphs) and their encodings by libtiff: through `tiffcp -c
// g3`, `g3:2d`, `g3:fill` or `g4` with the strips read raw, and the row codes
// of its G3 data laid out for every parameter set of the fax filters. The
// tools come from scripts/install-deps.sh; a missing one throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jbig2gen.h"

namespace KPL::test::fax {

// One byte a pixel, 1 black; packed() gives the rows with 1 for black,
// packedInverted() with 0 for black (the filter's default), the bits past
// the last column white either way.
using Bitmap = KPL::test::jbig2::Bitmap;

// Rows of alternating runs whose lengths cover every code class of both
// colours: 0 to 63, make-up runs to 1728 and the extended ones to 2560, each
// with remainders, and runs beyond 2560 (6,000 columns).
Bitmap runs();
// Rows of the width: all white, all black, alternating pixels (both
// phases), two-pixel checks, a pixel at each end, noise.
Bitmap patterns(uint32_t width);
// An A4 page of text at 300 dpi (2480 x 3508): glyphs of the URW base 35
// fonts rasterised by FreeType without anti-aliasing, and rules.
const Bitmap& textPage();
// The bitmap of a PBM file (P4).
Bitmap readPBM(const std::string& bytes);

// The bitmap's fax data for each entry text (the dictionary's entries
// without << >>, e.g. "/K -1 /EncodedByteAlign true": K, EndOfLine,
// EncodedByteAlign and EndOfBlock shape the data; Rows, BlackIs1 and
// DamagedRowsBeforeError are the decoder's and change nothing). The row
// codes are libtiff's (one run of tiffcp's G3 and two of its 2-D G3, split at
// their EOLs), laid out with the EOLs, tags, fill and RTC or EOFB the entries
// ask for. With "/BlackIs1 true" the data decode to packed() rows.
std::vector<std::string> libtiffEncode(const Bitmap& b, const std::vector<std::string>& entries);

struct Strip {
    std::string data;
    uint32_t rows = 0;
};
// The TIFF tiffcp makes of the bitmap with `-c scheme` (rowsPerStrip 0:
// tiffcp's default strips), and its strips' data read raw.
std::string libtiffFile(const Bitmap& b, const std::string& scheme, uint32_t rowsPerStrip = 0);
std::vector<Strip> libtiffStrips(const std::string& tiff);

}  // namespace KPL::test::fax
