// Smooth shades of the base layer.
#include "xlatblend.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "colour.h"
#include "vmcore.h"
#include "xlatpaint.h"

namespace {

const char* const kKindNames[] = {"linear", "log", "piecewise", "hsb", "piecewisehsb", "hsbcounter",
                                  "piecewisehsbcounter", "double", "custom"};

int text(XlatDevice* dev, const char* s) { return xlatWriteText(dev->ctx, dev->pageFile, s, &dev->job->column); }

// A grey value in 0 to 65534, half away from zero.
int32_t greyValue(double x) {
    if (!(x > 0)) return 0;
    return x >= 65534 ? 65534 : int32_t(x + 0.5);
}

// The unit square under the matrix filled with grey (65534 is white).
int fillFlat(XlatDevice* dev, const float m[6], int32_t value) {
    const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        const float u = corners[i][0], v = corners[i][1];
        if (int e = xlatWritePoint(dev, m[0] * u + m[2] * v + m[4], m[1] * u + m[3] * v + m[5])) return e;
        if (int e = text(dev, i == 0 ? "m\n" : "l\n")) return e;
    }
    if (int e = text(dev, "C\n")) return e;
    XlatColour grey{};
    char b[64];
    std::snprintf(grey.text, sizeof grey.text, "%s g", xlatFormatNumber(b, float(value) / 65534.0f, 3));
    if (int e = xlatSetColour(dev, &grey, 0)) return e;
    return text(dev, "f\n");
}

// The number of components of a blend's colour.
int32_t componentsOf(const ColourRecord* c) {
    if (c->family & FAM_SEPARATION) return 1;
    if (c->family & FAM_DEVICEN) return c->colorantCount;
    return int32_t(c->family & FAM_COUNT);
}

}  // namespace

const char* xlatBlendShapeName(int shape) {
    return shape == 0 ? "radial" : shape == 1 ? "square" : shape == 2 ? "diamond" : "unknown_blend_shape";
}

std::string xlatPackBlendSamples(const uint8_t* s, size_t count, size_t k) {
    std::string out;
    auto same = [&](size_t a, size_t b) { return !std::memcmp(s + a * k, s + b * k, k); };
    size_t i = 0;
    while (i < count) {
        size_t run = 1;
        while (i + run < count && run < 128 && same(i, i + run)) ++run;
        if (run >= 3) {
            out += char(uint8_t(257 - run));
            out.append(reinterpret_cast<const char*>(s + i * k), k);
            i += run;
            continue;
        }
        // Literals up to the next run of three.
        size_t lit = 0;
        while (i + lit < count && lit < 128) {
            if (i + lit + 2 < count && same(i + lit, i + lit + 1) && same(i + lit, i + lit + 2)) break;
            ++lit;
        }
        out += char(uint8_t(lit - 1));
        out.append(reinterpret_cast<const char*>(s + i * k), lit * k);
        i += lit;
    }
    return out;
}

int xlatEmitBlend(XlatDevice* dev, const void* colours, int64_t steps, int32_t kind, const ColourRecord* colour,
                  int32_t split, const float matrix[6], const char* shapeName, int64_t leadIn) {
    if (!dev->job || !colours || !colour || !matrix) return 0;
    int32_t k = componentsOf(colour);
    if (steps < 1 || steps > INT32_MAX || leadIn < 0 || leadIn > INT32_MAX || k < 1 || steps * k > INT32_MAX)
        return 0;
    // Separations and colours of other families keep the painting they had.
    if (dev->separations || (colour->family & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN)))
        return 0;
    if (k != 1 && k != 3 && k != 4) return 0;
    const size_t n = size_t(steps);
    const bool sampled = kind == 8;
    std::vector<uint8_t> leadSamples;
    const uint8_t* samples = static_cast<const uint8_t*>(colours);
    if (sampled && leadIn > 0) {
        const size_t m = std::min<size_t>(size_t(leadIn), n);
        try {
            leadSamples.resize(n * size_t(k));
        } catch (...) {
            return E_VMerror;
        }
        for (size_t i = 0; i < m; ++i) std::memcpy(&leadSamples[i * size_t(k)], samples, size_t(k));
        std::memcpy(&leadSamples[m * size_t(k)], samples, (n - m) * size_t(k));
        samples = leadSamples.data();
    }
    if (int e = xlatFlushPending(dev, 0)) return e;
    if (!dev->pageFile) return 0;
    if (int e = xlatSelectHalftone(dev)) return e;
    if (int e = xlatSelectTransfer(dev)) return e;
    XlatJob* job = dev->job;
    job->processColours |= k == 1 ? 0x80u : 0xf0u;
    char b[64];
    if (!sampled) {
        const float* p = static_cast<const float*>(colours);
        if (k == 1 && p[1] == 0) return fillFlat(dev, matrix, greyValue(double(p[0]) * 65534));
    } else {
        bool flat = true;
        for (size_t i = 1; i < n && flat; ++i) flat = !std::memcmp(samples, samples + i * size_t(k), size_t(k));
        if (flat && k == 1) return fillFlat(dev, matrix, greyValue(double(samples[0]) * 65534 / 255));
    }
    job->procsets |= 0x8;
    if (job->options & XLAT_OPT_LEVEL3) job->level3Used = 1;
    const char* kindName = kind >= 0 && kind <= 8 ? kKindNames[kind] : "";
    if (!sampled) {
        const float* p = static_cast<const float*>(colours);
        if (int e = text(dev, "[")) return e;
        for (int32_t i = 0; i < 2 * k; ++i) {
            if (int e = text(dev, xlatFormatNumber(b, p[i], i < k ? 5 : 7))) return e;
            if (i + 1 < 2 * k)
                if (int e = text(dev, " ")) return e;
        }
        if (int e = text(dev, "]\n")) return e;
    } else {
        // The samples as the job gave them, so that the printer's own blend
        // operator reads them as the job's did.
        const size_t raw = n * size_t(k);
        std::string packed;
        try {
            packed = xlatPackBlendSamples(samples, n, size_t(k));
        } catch (...) {
            return E_VMerror;
        }
        const bool usePacked = packed.size() < raw;
        if (usePacked) kindName = "custom2";
        if (job->options & XLAT_OPT_LEVEL2) job->level2Used = 1;
        const int e = usePacked ? xlatWriteStringData(dev, dev->pageFile,
                                                      reinterpret_cast<const uint8_t*>(packed.data()), packed.size())
                                : xlatWriteStringData(dev, dev->pageFile, samples, raw);
        if (e) return e;
        if (int e2 = text(dev, "\n")) return e2;
    }
    if (k == 4) job->cmykUsed = 1;
    const char* colourText = k == 1 ? " 0 g " : k == 3 ? " 0 0 0 r " : " 0 0 0 1 k ";
    if (int e = text(dev, colourText)) return e;
    // The procset's colour setting leaves the written colour unknown.
    dev->written.colour[0] = 0;
    std::snprintf(dev->scratch, sizeof dev->scratch, "%d /%s %d %d ", int(steps), kindName, int(k), int(split));
    if (int e = text(dev, dev->scratch)) return e;
    if (int e = xlatWriteMatrixRelative(dev, matrix)) return e;
    std::snprintf(dev->scratch, sizeof dev->scratch, "/%s blnd\n", shapeName ? shapeName : "linear");
    return text(dev, dev->scratch);
}
