// Lab values of a DOM Lab space to and from XYZ of the D50 connection space.
#include <cmath>
#include <memory>
#include <vector>

#include "cmmimpl.h"
#include "domcolorspace.h"
#include "kplerror.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libcmm\\cmm";

// f in single precision (the 16-bit tables); fWide in double (the float path).
double fWide(double t) { return t > 0.008856451679035631 ? std::pow(t, 0.3333333333333333) : 7.787037372589111 * t + 0.13793103396892548; }
float f(double t) { return t > 0.008856451679035631 ? float(std::pow(t, 0.3333333333333333)) : float(7.787037372589111 * t + 0.13793103396892548); }
// Undoes f and fWide. Above the join at about 0.2069 it cubes; below it follows the straight line,
// whose slope 0.12841855 is the reciprocal of 7.787037. The threshold, offset and slope belong
// together: changing one alone puts a step in dark colours.
double finv(double s) { return s >= 0.20689656 ? s * s * s : (s - 0.13793103) * 0.12841855; }

// Bradford matrix from XYZ to cone responses; kMinv leads back. kD50Cone is this matrix times the
// D50 white (0.9642, 1, 0.8249), for example 0.8951 * 0.9642 + 0.2664 - 0.1614 * 0.8249 = 0.9963,
// so the constants must change together.
const double kM[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
const double kMinv[3][3] = {
    {0.9869929, -0.1470543, 0.1599627}, {0.4323053, 0.5183603, 0.0492912}, {-0.0085287, 0.0400428, 0.9684867}};
const double kD50Cone[3] = {0.99631649, 1.02043104, 0.81832439};

// The result must go to another array than the input, since out[0] is written before in[0] is read
// for the later rows.
void mul(const double m[3][3], const double in[3], double out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2];
}

}  // namespace

CLabXyzConverter::CLabXyzConverter(const float white[3], float aMin, float aMax, float bMin, float bMax)
    : m_aMin(aMin), m_aMax(aMax), m_bMin(bMin), m_bMax(bMax) {
    for (int i = 0; i < 3; ++i) m_white[i] = white[i];
    // A white within 0.001 of D50 in each component counts as D50, which turns adaptation off for
    // every intent.
    m_d50 = std::fabs(white[0] - 0.9642) < 0.001 && std::fabs(white[1] - 1.0) < 0.001 &&
            std::fabs(white[2] - 0.8249) < 0.001;
    const double w[3] = {white[0], white[1], white[2]};
    mul(kM, w, m_whiteCone);
}

CLabXyzConverter::~CLabXyzConverter() = default;

shared_ptr<IXyzConverter> CLabXyzConverter::create(const shared_ptr<IDOMColorSpaceLAB>& space) {
    if (!space) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    float aMin, aMax, bMin, bMax, white[3];
    space->getRange(aMin, aMax, bMin, bMax);
    space->getWhitePoint(white[0], white[1], white[2]);
    // Both 16-bit directions scale by the width of the range, and xyzToLab divides by it, so equal
    // ends must be stopped here; the constructor does not check them.
    if (aMin == aMax || bMin == bMax)
        throwKPLErrorWithMessage(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Invalid A or B component range in LAB color space");
    return makeObject<CLabXyzConverter>(white, aMin, aMax, bMin, bMax);
}

void CLabXyzConverter::labToXYZ(const uint16_t* in, uint16_t* out, int32_t count, int32_t intent, bool extra) {
    const int stride = extra ? 4 : 3;
    for (int32_t p = 0; p < count; ++p, in += stride, out += stride) {
        const double L = in[0] / 65535.0 * 100.0;
        // 0 to 65535 spans the space's own range. With -128 to 127, the value 32896 gives 32896 /
        // 65535 * 255 - 128 = 0.
        const double a = in[1] / 65535.0 * (m_aMax - m_aMin) + m_aMin;
        const double b = in[2] / 65535.0 * (m_bMax - m_bMin) + m_bMin;
        double xyz[3];
        toXYZ(L, a, b, intent, xyz);
        // A Y of zero or less makes the whole pixel black, so that no X or Z remains without
        // luminance. The loop header still advances both pointers, and a fourth channel is left
        // unwritten.
        if (xyz[1] <= 0.0) {
            out[0] = out[1] = out[2] = 0;
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            // 1.0 is stored as 32768, and the upper limit is 65535 / 32768, so the largest result
            // is exactly 65535.
            double v = std::min(std::max(xyz[i], 0.0), 1.999969482421875) * 32768.0;
            v = std::floor(v + 0.5);
            out[i] = uint16_t(std::min(std::max(v, 0.0), 65535.0));
        }
    }
}

void CLabXyzConverter::labToXYZ(const float* in, float* out, int32_t count, int32_t intent, bool extra) {
    const int stride = extra ? 4 : 3;
    for (int32_t p = 0; p < count; ++p, in += stride, out += stride) {
        const double L = std::min(std::max(double(in[0]), 0.0), 100.0);
        const double a = std::min(std::max(double(in[1]), double(m_aMin)), double(m_aMax));
        const double b = std::min(std::max(double(in[2]), double(m_bMin)), double(m_bMax));
        double xyz[3];
        toXYZ(L, a, b, intent, xyz);
        // Float XYZ is stored halved, so that 0 to 2 fits 0 to 1: a Y of 1.0 becomes 0.5. The
        // float xyzToLab doubles it again.
        for (int i = 0; i < 3; ++i) out[i] = float(std::min(std::max(xyz[i], 0.0), 2.0) / 2.0);
    }
}

void CLabXyzConverter::xyzToLab(const uint16_t* in, uint16_t* out, int32_t count, int32_t intent, bool extra) {
    makeTables();
    const int stride = extra ? 4 : 3;
    for (int32_t p = 0; p < count; ++p, in += stride, out += stride) {
        uint32_t idx[3] = {in[0], in[1], in[2]};
        if (!skipAdaptation(intent)) {
            double xyz[3] = {in[0] / 65535.0 * 2.0, in[1] / 65535.0 * 2.0, in[2] / 65535.0 * 2.0};
            adapt(xyz, false);
            // The clamp keeps the index inside the 65536 table entries, with 2.0 landing on the
            // last one, 65535. Without adaptation the sample itself is the index.
            for (int i = 0; i < 3; ++i) idx[i] = uint32_t(std::min(std::max(xyz[i], 0.0), 2.0) * 0.5 * 65535.0);
        }
        const double fx = m_tables[0][idx[0]], fy = m_tables[1][idx[1]], fz = m_tables[2][idx[2]];
        const double v[3] = {(116.0 * fy - 16.0) * 655.35, (500.0 * (fx - fy) - m_aMin) * 65535.0 / (m_aMax - m_aMin),
                             (200.0 * (fy - fz) - m_bMin) * 65535.0 / (m_bMax - m_bMin)};
        // Clamping comes before the rounding half is added: 65535.5 still truncates to 65535,
        // where a larger value would not fit the type.
        for (int i = 0; i < 3; ++i) out[i] = uint16_t(std::min(std::max(v[i], 0.0), 65535.0) + 0.5);
    }
}

void CLabXyzConverter::xyzToLab(const float* in, float* out, int32_t count, int32_t intent, bool extra) {
    const int stride = extra ? 4 : 3;
    for (int32_t p = 0; p < count; ++p, in += stride, out += stride) {
        double xyz[3] = {in[0] * 2.0, in[1] * 2.0, in[2] * 2.0};
        if (!skipAdaptation(intent)) {
            adapt(xyz, false);
            for (double& v : xyz) v = std::min(std::max(v, 0.0), 2.0);
        }
        const double fx = fWide(xyz[0] / m_white[0]), fy = fWide(xyz[1] / m_white[1]), fz = fWide(xyz[2] / m_white[2]);
        out[0] = float(std::min(std::max(116.0 * fy - 16.0, 0.0), 100.0));
        out[1] = float(std::min(std::max(500.0 * (fx - fy), double(m_aMin)), double(m_aMax)));
        out[2] = float(std::min(std::max(200.0 * (fy - fz), double(m_bMin)), double(m_bMax)));
    }
}

// Intent 3 keeps XYZ relative to the space's own white. Both directions ask here, so a round trip
// with one intent treats the white alike.
bool CLabXyzConverter::skipAdaptation(int32_t intent) const { return m_d50 || intent == 3; }

void CLabXyzConverter::toXYZ(double L, double a, double b, int32_t intent, double xyz[3]) const {
    const double fy = (L + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
    xyz[0] = m_white[0] * finv(fx);
    xyz[1] = m_white[1] * finv(fy);
    xyz[2] = m_white[2] * finv(fz);
    if (!skipAdaptation(intent)) adapt(xyz, true);
}

// Bradford: from the space's white to D50, or back.
void CLabXyzConverter::adapt(double xyz[3], bool toD50) const {
    // Scales each cone response by the ratio of the two whites. The space's own white has the
    // response m_whiteCone, becomes kD50Cone and so comes out as D50; the other direction swaps
    // the ratio.
    double cone[3], scaled[3];
    mul(kM, xyz, cone);
    for (int i = 0; i < 3; ++i)
        scaled[i] = toD50 ? cone[i] * kD50Cone[i] / m_whiteCone[i] : cone[i] * m_whiteCone[i] / kD50Cone[i];
    mul(kMinv, scaled, xyz);
}

void CLabXyzConverter::makeTables() {
    CKPLLock lock(m_lock);
    // The first table stands for all three, as they are filled under one lock. After a failed
    // allocation all are reset; otherwise a filled first table would make the next call return
    // with the others still null.
    if (m_tables[0]) return;
    try {
        for (int c = 0; c < 3; ++c) {
            std::unique_ptr<float[]> t(new float[65536]);
            for (uint32_t i = 0; i < 65536; ++i) t[i] = f((i / 32768.0) / m_white[c]);
            m_tables[c] = std::move(t);
        }
    } catch (const std::bad_alloc&) {
        for (auto& t : m_tables) t.reset();
        throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    }
}

}  // namespace KPL
