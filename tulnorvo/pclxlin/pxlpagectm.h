// The page geometry of PCL XL sessions: the scale of a session's measure,
// the CTM a page starts with (the half turn of the reverse orientations and
// the session's units), and the matrices of SetPageRotation and SetPageScale.
#pragma once

#include <cstdint>

#include "kplgeometry.h"
#include "pxlstream.h"

namespace TulnOrvo {

// Page units (1/96 inch) per measure unit: 96 (inch), 96/25.4 (millimetre),
// 96/254 (tenth of a millimetre); false for another measure.
bool pxlMeasureScale(int64_t measure, double& scale);
// The CTM of a new page of the DOM size (already oriented) in a session of
// the measure and units per measure: the half turn about the page centre for
// reverse orientations, the units' scale applied first. "BeginPage: Invalid
// Measure" for an unknown measure.
KPL::CTransformMatrix<double> pxlPageCtm(CPxlStream& stream, int32_t orientation, double pageWidth, double pageHeight,
                                         int64_t measure, double unitsX, double unitsY);
// The rotation of SetPageRotation (degrees, turning the page clockwise as
// PCL XL counts it), quarter turns exact.
KPL::CTransformMatrix<double> pxlPageRotation(double degrees);
// SetPageScale's factors from a measure and units per measure against the
// session's; false (nothing set) when a measure is unknown.
bool pxlPageScale(int64_t measure, double unitsX, double unitsY, int64_t sessionMeasure, double sessionUnitsX,
                  double sessionUnitsY, double& sx, double& sy);

}  // namespace TulnOrvo
