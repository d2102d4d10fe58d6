// The scan lines of BeginScan: the ScanLineRel operators up to EndScan, each
// with its block of lines (a start x, a y and pairs of gap and length),
// read into runs in user units with their extent.
#pragma once

#include <cstdint>
#include <vector>

#include "kplgeometry.h"
#include "pxlattributes.h"
#include "pxlstream.h"

namespace TulnOrvo {

struct CScanlineRun {
    int64_t x = 0;
    int64_t y = 0;
    uint16_t length = 0;
};

// Reads ScanLineRel operators and their data until EndScan, appending runs
// and growing the extent (empty: width and height -1) over each run's
// [x, x + length] by [y, y + 1]. The data is read in the data source's byte
// order; the reader's own is restored, also on failure.
void readPxlScanLines(CPxlAttributeList& attributes, CPxlStream& stream, bool dataLowByteFirst,
                      std::vector<CScanlineRun>& runs, KPL::RectTmpl<double>& extent);

}  // namespace TulnOrvo
