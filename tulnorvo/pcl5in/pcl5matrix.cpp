// PCL5 matrices and transformations (see pcl5matrix.h).
#include "pcl5matrix.h"

#include <cmath>

#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// Affine matrix arithmetic on six values plus a term mask, and the chain of transformations that
// takes a PCL point to a device pixel. pcl5CtmBuild starts from the record's base matrix and
// prepends registration, orientation and print direction, and pcl5CtmToDevicePixel applies the
// result and rounds. A prepended step acts on a point before those already present, so a point
// meets the steps in the reverse of code order. pcl5CtmSnapBase needs the resolution that
// pcl5CtmBuild computes.
const char* const kMatrixPlace = "tulnorvo\\pcl5in\\dvrpcl5\\mrqextra\\matrix";
const char* const kCtmPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5ctm";

// These map (x, y) to (y, -x) and to (-y, x); opt 2 marks b and c alone.
const Pcl5Matrix kR90{0, -1, 1, 0, 0, 0, 2};
const Pcl5Matrix kR270{0, 1, -1, 0, 0, 0, 2};

struct Terms {
    double a, b, c, d;
};

// The linear terms as opt marks them.
Terms termsOf(const Pcl5Matrix& m, const char* message) {
    switch (m.opt) {
    case 0: return {0, 0, 0, 0};
    case 1: return {m.a, 0, 0, m.d};
    case 2: return {0, m.b, m.c, 0};
    case 3: return {m.a, m.b, m.c, m.d};
    default: pcl5Fail(message, kMatrixPlace, __LINE__);
    }
}

// M := A x M.
void premultiply(const Pcl5Matrix& a, Pcl5Matrix& m) { matrix_mult(a, m, m); }

}  // namespace

int32_t pcl5MatrixOpt(const Pcl5Matrix& m) { return (m.a != 0 || m.d != 0 ? 1 : 0) | (m.b != 0 || m.c != 0 ? 2 : 0); }

bool matrix_invert(const Pcl5Matrix& m, Pcl5Matrix& out) {
    switch (m.opt) {
    case 0: return false;
    case 1:
        if (m.a == 0 || m.d == 0) return false;
        out = Pcl5Matrix{1 / m.a, 0, 0, 1 / m.d, -m.tx / m.a, -m.ty / m.d, 1};
        return true;
    case 2:
        if (m.b == 0 || m.c == 0) return false;
        // Here x' = c y + tx and y' = b x + ty, so x = (y' - ty) / b: the reciprocals and the
        // offsets both trade places.
        out = Pcl5Matrix{0, 1 / m.c, 1 / m.b, 0, -m.ty / m.b, -m.tx / m.c, 2};
        return true;
    case 3: {
        const double det = m.a * m.d - m.b * m.c;
        if (det == 0) return false;
        out = Pcl5Matrix{m.d / det,  -m.b / det, -m.c / det, m.a / det, (m.c * m.ty - m.d * m.tx) / det,
                         (m.b * m.tx - m.a * m.ty) / det, 3};
        return true;
    }
    default: pcl5Fail("unknown matrix opt", kMatrixPlace, __LINE__);
    }
}

int32_t matrix_mult(const Pcl5Matrix& m1, const Pcl5Matrix& m2, Pcl5Matrix& out) {
    const Terms p = termsOf(m1, "unknown m1 opt flags");
    const Terms q = termsOf(m2, "unknown m2 opt flags");
    if (m1.opt == 0 || m2.opt == 0) {
        // A zero linear part: only a translation is left.
        const double tx = m1.opt == 0 ? m1.tx * q.a + m1.ty * q.c + m2.tx : m2.tx;
        const double ty = m1.opt == 0 ? m1.tx * q.b + m1.ty * q.d + m2.ty : m2.ty;
        out = Pcl5Matrix{0, 0, 0, 0, tx, ty, 0};
        return 0;
    }
    Pcl5Matrix r;
    r.a = p.a * q.a + p.b * q.c;
    r.b = p.a * q.b + p.b * q.d;
    r.c = p.c * q.a + p.d * q.c;
    r.d = p.c * q.b + p.d * q.d;
    r.tx = m1.tx * q.a + m1.ty * q.c + m2.tx;
    r.ty = m1.tx * q.b + m1.ty * q.d + m2.ty;
    // Recomputed from the values, since two quarter turns (opt 2 each) multiply to a diagonal
    // matrix with opt 1.
    r.opt = pcl5MatrixOpt(r);
    out = r;
    return r.opt;
}

// The scaling acts before m, so sx multiplies a and b, sy multiplies c and d, and the translation
// stays. A bit is dropped only once both its terms are zero.
void matrix_scale(const Pcl5Matrix& m, double sx, double sy, Pcl5Matrix& out) {
    Pcl5Matrix r = m;
    if (r.opt & 1) {
        r.a *= sx;
        r.d *= sy;
        if (r.a == 0 && r.d == 0) r.opt &= ~1;
    }
    if (r.opt & 2) {
        r.b *= sx;
        r.c *= sy;
        if (r.b == 0 && r.c == 0) r.opt &= ~2;
    }
    out = r;
}

void matrix_set_scale(Pcl5Matrix& m, double sx, double sy) {
    m = Pcl5Matrix{sx, 0, 0, sy, 0, 0, sx != 0 || sy != 0 ? 1 : 0};
}

void matrix_translate(const Pcl5Matrix& m, double tx, double ty, Pcl5Matrix& out) {
    Pcl5Matrix r = m;
    switch (m.opt) {
    case 1:
        r.tx += tx * m.a;
        r.ty += ty * m.d;
        break;
    case 2:
        r.tx += ty * m.c;
        r.ty += tx * m.b;
        break;
    default:
        r.tx += tx * m.a + ty * m.c;
        r.ty += tx * m.b + ty * m.d;
        break;
    }
    out = r;
}

KPL::PointTmpl<double> pcl5Transform(const Pcl5Matrix& m, double x, double y) {
    const Terms t = termsOf(m, "unknown matrix opt");
    return {t.a * x + t.c * y + m.tx, t.b * x + t.d * y + m.ty};
}

// Pairs with the translation pcl5CtmBuild adds for the same direction, so that the margin cancels:
// at 90, (logical_width - right_margin) + (right_margin - x) = logical_width - x. Change both
// together.
double pcl5CtmTopOffset(const PageCtrlInfo& page) {
    switch (page.print_direction) {
    case 0: return page.top_margin;
    case 90: return page.logical_width - page.right_margin;
    case 180: return page.max_text_length - page.text_length;
    case 270: return page.left_margin;
    default: pcl5Fail("Unknown print direction", kCtmPlace, __LINE__);
    }
}

void pcl5CtmBuild(Pcl5CtmRecord& record, const PageCtrlInfo& page, const JobCtrlInfo& job, int32_t side) {
    const double top = pcl5CtmTopOffset(page);
    double ox = job.left_registration, oy = job.top_registration;
    // Back sides mirror the registration across the binding.
    if (job.duplex && (side & 1) == 0) {
        if (job.binding == 1)
            ox = -ox;
        else
            oy = -oy;
    }
    Pcl5Matrix o;
    matrix_translate(record.baseMatrix, ox, oy, o);
    switch (page.orientation) {
    case 0: matrix_translate(o, page.portrait_offset, top, o); break;
    case 1:
        matrix_translate(o, top, double(page.physical_length - page.landscape_offset), o);
        // The turn meets the point first, so (x, y) lands at (top + y, physical_length -
        // landscape_offset - x) on the page.
        premultiply(kR90, o);
        break;
    case 2:
        matrix_translate(o, double(page.physical_width - page.portrait_offset), page.physical_length - top, o);
        matrix_scale(o, -1, -1, o);
        break;
    case 3:
        matrix_translate(o, page.physical_width - top, page.landscape_offset, o);
        premultiply(kR270, o);
        break;
    default: pcl5Fail("Unknown orientation", kCtmPlace, __LINE__);
    }
    record.orientationCtm = o;
    Pcl5Matrix p = o;
    switch (page.print_direction) {
    case 0: break;
    case 90:
        premultiply(kR90, p);
        matrix_translate(p, -page.right_margin, page.top_margin, p);
        break;
    case 180:
        matrix_scale(p, -1, -1, p);
        matrix_translate(p, -page.logical_width, -page.text_length, p);
        break;
    case 270:
        premultiply(kR270, p);
        matrix_translate(p, -page.left_margin, -page.max_text_length, p);
        break;
    default: pcl5Fail("Unknown print direction", kCtmPlace, __LINE__);
    }
    record.printDirectionCtm = p;
    const Pcl5Matrix& m = record.baseMatrix;
    const double a = m.opt & 1 ? m.a : 0, b = m.opt & 2 ? m.b : 0;
    // The length of one page x unit on the device, so turns and flips count alike: a = 0, b =
    // -1/12 gives 600.
    record.resolution = int32_t(7200 * std::sqrt(a * a + b * b) + 0.5);
}

// Alters the base only; the two CTMs keep the old terms until pcl5CtmBuild runs again.
bool pcl5CtmSnapBase(Pcl5CtmRecord& record) {
    const double r = record.resolution;
    bool changed = false;
    for (double* v : {&record.baseMatrix.a, &record.baseMatrix.b, &record.baseMatrix.c, &record.baseMatrix.d}) {
        const double x = std::fabs(*v);
        // With resolution 600, a term of 0.083333334 gives 600.0000048 and becomes 600 / 7200. The
        // 1e-5 floor keeps zero terms from matching a resolution of 0.
        if (x > 1e-5 && std::fabs(r - x * 7200) < 1e-4 && x != r / 7200) {
            *v = std::copysign(r / 7200, *v);
            changed = true;
        }
    }
    return changed;
}

Pcl5DeviceAxes pcl5CtmDeviceAxes(const Pcl5Matrix& base) {
    const Terms t = termsOf(base, "unknown matrix opt");
    const double vx = 7200 * (t.a + t.c), vy = 7200 * (t.b + t.d);
    Pcl5DeviceAxes axes;
    axes.dpiX = int32_t(std::fabs(vx) + 0.5);
    axes.dpiY = int32_t(std::fabs(vy) + 0.5);
    // Quadrant of the image of the page diagonal: a = 1/12, d = -1/12 gives vx 600, vy -600 and
    // code 1.
    axes.axes = vx > 0 ? (vy > 0 ? 0 : 1) : (vy < 0 ? 2 : 3);
    return axes;
}

KPL::PointTmpl<int32_t> pcl5CtmToDevicePixel(const Pcl5CtmRecord& record, double x, double y) {
    Pcl5Matrix r = record.printDirectionCtm;
    r.tx += 0.5;
    r.ty += 0.5;
    const KPL::PointTmpl<double> p = pcl5Transform(r, x, y);
    // Lifts values a hair under a pixel boundary: 10.49999 becomes 10.99999 with the half, and the
    // 2^-14 carries it to pixel 11. Floor, unlike a cast, also rounds negative coordinates
    // downwards.
    const double e = std::ldexp(1.0, -14);
    return {int32_t(std::floor(p.x + e)), int32_t(std::floor(p.y + e))};
}

}  // namespace TulnOrvo
