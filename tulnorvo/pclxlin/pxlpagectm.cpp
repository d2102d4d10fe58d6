// PCL XL page geometry (see pxlpagectm.h).
#include "pxlpagectm.h"

#include <cmath>

namespace TulnOrvo {

namespace {

// Units of the measure per inch.
bool perInch(int64_t measure, double& factor) {
    switch (measure) {
        case 0: factor = 1; return true;
        case 1: factor = 25.4; return true;
        case 2: factor = 254; return true;
        // factor stays unset here, so callers must test the result before they use it.
        default: return false;
    }
}

}  // namespace

bool pxlMeasureScale(int64_t measure, double& scale) {
    double f;
    if (!perInch(measure, f)) return false;
    scale = 96 / f;
    return true;
}

KPL::CTransformMatrix<double> pxlPageCtm(CPxlStream& stream, int32_t orientation, double pageWidth, double pageHeight,
                                         int64_t measure, double unitsX, double unitsY) {
    KPL::CTransformMatrix<double> ctm;
    // The half turn sends (0, 0) to (pageWidth, pageHeight). Orientation 1 needs no matrix, since
    // the page size comes in already oriented.
    if (orientation == 2 || orientation == 3) ctm = KPL::CTransformMatrix<double>(-1, 0, 0, -1, pageWidth, pageHeight);
    double s;
    if (!pxlMeasureScale(measure, s)) stream.raise("BeginPage: Invalid Measure", __LINE__);
    // Scaling comes before the half turn, so the turn's offset stays in page units. At 600 units
    // per inch, 1200 units become 1200 * 96 / 600 = 192.
    ctm.preMultiply(KPL::CTransformMatrix<double>(s / unitsX, 0, 0, s / unitsY, 0, 0));
    return ctm;
}

KPL::CTransformMatrix<double> pxlPageRotation(double degrees) {
    constexpr double kTwoPi = 2 * M_PI;
    // The sign is reversed: 90 degrees becomes -pi/2, is wrapped to 3pi/2 below, and ends as the
    // matrix (0, -1, 1, 0).
    double a = degrees / -180 * M_PI;
    // A remainder rather than repeated steps: a huge angle must not loop.
    if (!std::isfinite(a)) a = 0;
    a = std::fmod(a, kTwoPi);
    if (a < 0) a += kTwoPi;
    // Adding a full turn to a tiny negative angle can round to the full turn itself.
    if (a >= kTwoPi) a -= kTwoPi;
    double c = std::cos(a), s = std::sin(a);
    const double quarter = M_PI / 2;
    for (int q = 0; q < 4; ++q) {
        if (std::fabs(a - q * quarter) < 1e-6) {
            static constexpr double kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
            c = kCos[q];
            s = kSin[q];
        }
    }
    return KPL::CTransformMatrix<double>(c, s, -s, c, 0, 0);
}

bool pxlPageScale(int64_t measure, double unitsX, double unitsY, int64_t sessionMeasure, double sessionUnitsX,
                  double sessionUnitsY, double& sx, double& sy) {
    double given, session;
    // Both measures are resolved before sx or sy is written.
    if (!perInch(measure, given) || !perInch(sessionMeasure, session)) return false;
    // A session of 600 units per inch and a given 300 per inch make a factor of 2.
    sx = (sessionUnitsX * session) / (unitsX * given);
    sy = (sessionUnitsY * session) / (unitsY * given);
    return true;
}

}  // namespace TulnOrvo
