// The emulation's matrices and the transformations of a print environment.
//
// A matrix {a, b, c, d, tx, ty} maps (x, y) to (a x + c y + tx, b x + d y +
// ty); opt marks the terms present (bit 0: a or d, bit 1: b or c), and the
// operations read only the terms it marks, so the axis-aligned matrices of
// most pages take the diagonal alone. The CTM record holds the base matrix
// (page space to device space, from the device's graphics state), the
// orientation transformation of the logical page and the print-direction
// transformation (PCL space, where the cursor lives, to device space).
//
// Errors: 124 (place "tulnorvo\\pcl5in\\dvrpcl5\\mrqextra\\matrix" and
// "...\\src\\pcl5ctm") "unknown matrix opt", "unknown m1 opt flags",
// "unknown m2 opt flags", "Unknown print direction", "Unknown orientation".
#pragma once

#include <cstdint>

#include "kplgeometry.h"
#include "pcl5env.h"

namespace TulnOrvo {

struct Pcl5Matrix {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    int32_t opt = 1;
};

// The opt the values call for.
int32_t pcl5MatrixOpt(const Pcl5Matrix& m);
inline Pcl5Matrix pcl5Matrix(double a, double b, double c, double d, double tx, double ty) {
    Pcl5Matrix m{a, b, c, d, tx, ty, 0};
    m.opt = pcl5MatrixOpt(m);
    return m;
}

// False (out unchanged) when there is no inverse.
bool matrix_invert(const Pcl5Matrix& m, Pcl5Matrix& out);
// m1 followed by m2; the result's opt.
int32_t matrix_mult(const Pcl5Matrix& m1, const Pcl5Matrix& m2, Pcl5Matrix& out);
// Scaling by (sx, sy) followed by m.
void matrix_scale(const Pcl5Matrix& m, double sx, double sy, Pcl5Matrix& out);
void matrix_set_scale(Pcl5Matrix& m, double sx, double sy);
// Translation by (tx, ty) followed by m.
void matrix_translate(const Pcl5Matrix& m, double tx, double ty, Pcl5Matrix& out);
KPL::PointTmpl<double> pcl5Transform(const Pcl5Matrix& m, double x, double y);

struct Pcl5CtmRecord {
    Pcl5Matrix baseMatrix;
    // Device units per inch along page x.
    int32_t resolution = 0;
    Pcl5Matrix orientationCtm;
    Pcl5Matrix printDirectionCtm;
};

// The top of PCL space in the orientation's frame.
double pcl5CtmTopOffset(const PageCtrlInfo& page);
// Builds the orientation and print-direction transformations from the base
// matrix and the resolution; side is the side count (odd: a front side).
void pcl5CtmBuild(Pcl5CtmRecord& record, const PageCtrlInfo& page, const JobCtrlInfo& job, int32_t side);
// Base terms within 1e-4 of the resolution are made exact; true when one changed.
bool pcl5CtmSnapBase(Pcl5CtmRecord& record);
struct Pcl5DeviceAxes {
    int32_t dpiX = 0, dpiY = 0;
    // Quadrant code 0 to 3.
    int32_t axes = 0;
};
Pcl5DeviceAxes pcl5CtmDeviceAxes(const Pcl5Matrix& base);
// The device pixel of a PCL point.
KPL::PointTmpl<int32_t> pcl5CtmToDevicePixel(const Pcl5CtmRecord& record, double x, double y);

}  // namespace TulnOrvo
