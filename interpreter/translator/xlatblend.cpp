// Smooth shades of the base layer.
#include "xlatblend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "blendpaint.h"
#include "colour.h"
#include "graphics.h"
#include "vmnames.h"
#include "vmcore.h"
#include "xlatpaint.h"
#include "xlatregister.h"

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

// The separations device's view of a blend colour.
enum class Plate { Ramp, White, KnockOut, Nothing };

bool sameName(VmValue name, const char* text) {
    return vmIsName(name) && nameLength(name) == std::strlen(text) &&
           !std::memcmp(nameText(name), text, nameLength(name));
}

// A Separation colorant the device has a plate for (true when it cannot tell).
bool deviceHasColorant(XlatDevice* dev, VmValue name) {
    const VmValue* plates = xlatPlateNames(xlatPageDevice(dev));
    if (!plates) return true;
    for (int i = 0; i < 256 && plates[i]; ++i)
        if (vmIsName(plates[i]) && vmIsName(name) && nameLength(plates[i]) == nameLength(name) &&
            !std::memcmp(nameText(plates[i]), nameText(name), nameLength(name)))
            return true;
    return false;
}

VmValue arrayItem(VmValue a, uint32_t i) {
    if (!vmIsType(a, VT_ARRAY) || uint32_t(vmArr(a)->h.length) <= i) return VM_NULL;
    return objArrayGet(vmArr(a), i);
}

// The CMYK equivalent the job's spot list holds for a Separation colour with
// a CMYK alternate (a colorant no plate prints goes to the process plates).
bool spotEquivalent(XlatDevice* dev, const ColourRecord* c, float cmyk[4]) {
    VmValue space = c->space;
    const VmValue head = arrayItem(space, 0);
    if (sameName(head, "Indexed") || sameName(head, "Pattern")) space = arrayItem(space, 1);
    const VmValue alternate = arrayItem(space, 2);
    if (!sameName(alternate, "DeviceCMYK") && !sameName(arrayItem(alternate, 0), "DeviceCMYK")) return false;
    const VmValue name = c->colorantName;
    if (!vmIsName(name)) return false;
    const XlatJob* job = dev->job;
    for (int32_t i = 0; i < job->spotCount; ++i) {
        const XlatSpotRecord& r = job->spots[i];
        if (r.nameLength != nameLength(name) || std::memcmp(r.name, nameText(name), r.nameLength)) continue;
        for (int j = 0; j < 4; ++j) cmyk[j] = std::isfinite(r.cmyk[j]) ? std::clamp(r.cmyk[j], 0.0f, 1.0f) : 0.0f;
        return true;
    }
    return false;
}

// CMYK of an RGB colour, black taken out of the three.
void rgbToCmyk(const float rgb[3], float cmyk[4]) {
    const float c = 1 - rgb[0], m = 1 - rgb[1], y = 1 - rgb[2];
    const float k = std::min(c, std::min(m, y));
    cmyk[0] = c - k, cmyk[1] = m - k, cmyk[2] = y - k, cmyk[3] = k;
}

// The ramp of the current plate as one grey component: (start, change) of
// the plate's light level for analytic ramps, grey samples for sampled ones.
Plate plateRamp(XlatDevice* dev, const ColourRecord* colour, int32_t k, const float* p, const uint8_t* samples,
                size_t n, float ramp[2], std::vector<uint8_t>* grey) {
    const uint32_t fam = colour->family;
    const int32_t code = dev->plateCode;
    const bool process = code >= 4 && code <= 7;
    if (fam & FAM_SEPARATION) {
        const VmValue name = colour->colorantName;
        const bool own = sameName(name, "All") || sameName(name, dev->job->plateName);
        float equivalent[4];
        if (!own && !deviceHasColorant(dev, name) && spotEquivalent(dev, colour, equivalent)) {
            // The tint ramp times the equivalent is a CMYK ramp: the plate keeps its share.
            if (!process) return Plate::KnockOut;
            const float ink = equivalent[code - 4];
            if (p) {
                ramp[0] = 1 - ink * p[0], ramp[1] = -ink * p[1];
            } else {
                grey->resize(n);
                for (size_t i = 0; i < n; ++i) (*grey)[i] = uint8_t(std::lround(255 - ink * float(samples[i])));
            }
            return Plate::Ramp;
        }
        if (!own) return deviceHasColorant(dev, name) ? Plate::KnockOut : Plate::Nothing;
        if (p) {
            ramp[0] = 1 - p[0], ramp[1] = -p[1];
        } else {
            grey->resize(n);
            for (size_t i = 0; i < n; ++i) (*grey)[i] = uint8_t(255 - samples[i]);
        }
        return Plate::Ramp;
    }
    if (fam & (FAM_CIE | FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN)) return Plate::Nothing;
    if (k == 1) {
        // Grey is the black plate's alone.
        if (code != 7) return Plate::White;
        if (p) {
            ramp[0] = p[0], ramp[1] = p[1];
        } else {
            grey->assign(samples, samples + n);
        }
        return Plate::Ramp;
    }
    if (!process) return Plate::KnockOut;
    const int plate = code - 4;
    if (p) {
        float start[4], end[4];
        if (k == 3) {
            const float s3[3] = {p[0], p[1], p[2]}, e3[3] = {p[0] + p[3], p[1] + p[4], p[2] + p[5]};
            rgbToCmyk(s3, start);
            rgbToCmyk(e3, end);
        } else {
            for (int j = 0; j < 4; ++j) start[j] = p[j], end[j] = p[j] + p[4 + j];
        }
        ramp[0] = 1 - start[plate], ramp[1] = -(end[plate] - start[plate]);
        return Plate::Ramp;
    }
    grey->resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* s = samples + i * size_t(k);
        float ink;
        if (k == 3) {
            const float rgb[3] = {s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f};
            float cmyk[4];
            rgbToCmyk(rgb, cmyk);
            ink = cmyk[plate];
        } else {
            ink = s[plate] / 255.0f;
        }
        (*grey)[i] = uint8_t(std::lround(255 * (1 - std::clamp(ink, 0.0f, 1.0f))));
    }
    return Plate::Ramp;
}


// The resource a Separation blend on composite output is painted in: the
// spot of Transspots for a custom colour or "All", else, at level 2 and
// above, the colour's space as a Transspaces entry (a Separation whose tint
// transform is a plain multiple of its CMYK equivalent becomes a spot too).
// The blend's registration leaves the fill colour's indices as they were.
int separationResource(XlatDevice* dev, const ColourRecord* c, int32_t* spot, int32_t* space) {
    *spot = *space = -1;
    int32_t saved[3];
    std::memcpy(saved, dev->fillIndex, sizeof saved);
    dev->fillIndex[0] = dev->fillIndex[1] = dev->fillIndex[2] = -1;
    int e = 0;
    if ((c->family & FAM_STDTINT) || sameName(c->colorantName, "All")) {
        e = xlatRegisterSpotFromSpace(dev, c, nullptr);
        if (e == VM_NOTHANDLED) e = 0;
    } else if ((dev->job->options & (XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3)) && xlatIsCustomColour(dev, c) == 10) {
        e = xlatRegisterSpaceFromColour(dev, c, nullptr);
        if (e == E_limitcheck) e = 0;
    }
    if (!e) *spot = dev->fillIndex[0], *space = dev->fillIndex[2];
    std::memcpy(dev->fillIndex, saved, sizeof saved);
    return e;
}

// Writes a Separation blend on composite output: the tint ramp ("[start
// change]" or the tint samples) and cblnd with the spot's key, or rblnd with
// the space's key; a ramp of one tint is the unit square filled in that colour.
// A sampled ramp's data (n samples of k components) and its line end, packed
// when that is shorter (the kind then "custom2").
int writeSampledRamp(XlatDevice* dev, const uint8_t* samples, size_t n, size_t k, const char** kindName) {
    XlatJob* job = dev->job;
    const size_t raw = n * k;
    std::string packed;
    try {
        packed = xlatPackBlendSamples(samples, n, k);
    } catch (...) {
        return E_VMerror;
    }
    const bool usePacked = packed.size() < raw;
    if (usePacked) *kindName = "custom2";
    if (job->options & XLAT_OPT_LEVEL2) job->level2Used = 1;
    const int e = usePacked ? xlatWriteStringData(dev, dev->pageFile,
                                                  reinterpret_cast<const uint8_t*>(packed.data()), packed.size())
                            : xlatWriteStringData(dev, dev->pageFile, samples, raw);
    if (e) return e;
    return text(dev, "\n");
}

int emitSeparationBlend(XlatDevice* dev, const ColourRecord* colour, const void* colours, const uint8_t* samples,
                        size_t n, int32_t kind, int32_t split, const float matrix[6], const char* shapeName) {
    XlatJob* job = dev->job;
    int32_t spot, space;
    if (int e = separationResource(dev, colour, &spot, &space)) return e;
    if (spot < 0 && space < 0) return 0;
    if (int e = xlatFlushPending(dev, 0)) return e;
    if (!dev->pageFile) return 0;
    if (int e = xlatSelectHalftone(dev)) return e;
    if (int e = xlatSelectTransfer(dev)) return e;
    job->procsets |= 0x80;
    const uint8_t* name;
    size_t nameLength;
    // The colour's key, and the colorant the document's comments list.
    const uint8_t* key;
    size_t keyLength;
    if (spot >= 0) {
        XlatSpotRecord& r = job->spots[spot];
        r.used = 1;
        key = r.key, keyLength = r.keyLength;
        name = r.name, nameLength = r.nameLength;
    } else {
        job->spaces[space].used = 1;
        key = nullptr, keyLength = 0;
        if (!xlatBytesOf(colour->colorantName, &name, &nameLength)) name = nullptr, nameLength = 0;
    }
    if (name)
        if (int e = xlatNoteDocumentColorant(dev, name, nameLength)) return e;
    const bool sampled = kind == 8;
    bool flat;
    float tint = 0;
    if (sampled) {
        flat = true;
        for (size_t i = 1; i < n && flat; ++i) flat = samples[i] == samples[0];
        tint = float(samples[0]) / 255;
    } else {
        const float* p = static_cast<const float*>(colours);
        flat = p[1] == 0;
        tint = p[0];
    }
    char b[64];
    const auto writeKey = [&]() -> int {
        if (spot >= 0) return xlatWriteString(dev, dev->pageFile, key, keyLength, 0);
        std::snprintf(dev->scratch, sizeof dev->scratch, " /S%d ", int(space));
        return text(dev, dev->scratch);
    };
    // The written colour is unknown after either form.
    dev->written.colour[0] = 0;
    if (flat) {
        const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (int i = 0; i < 4; ++i) {
            const float u = corners[i][0], v = corners[i][1];
            if (int e = xlatWritePoint(dev, matrix[0] * u + matrix[2] * v + matrix[4], matrix[1] * u + matrix[3] * v + matrix[5]))
                return e;
            if (int e = text(dev, i == 0 ? "m\n" : "l\n")) return e;
        }
        if (int e = text(dev, "C\n")) return e;
        const char* t = xlatFormatNumber(b, std::isfinite(tint) ? std::clamp(tint, 0.0f, 1.0f) : 0.0f, 3);
        if (spot >= 0) {
            if (int e = text(dev, t)) return e;
            if (int e = writeKey()) return e;
            return text(dev, "cc\nf\n");
        }
        std::snprintf(dev->scratch, sizeof dev->scratch, "/S%d tsscs %s setcolor\nf\n", int(space), t);
        return text(dev, dev->scratch);
    }
    job->procsets |= 0x8;
    if (job->options & XLAT_OPT_LEVEL3) job->level3Used = 1;
    const char* kindName = kind >= 0 && kind <= 8 ? kKindNames[kind] : "";
    if (!sampled) {
        const float* p = static_cast<const float*>(colours);
        if (int e = text(dev, "[")) return e;
        if (int e = text(dev, xlatFormatNumber(b, p[0], 5))) return e;
        if (int e = text(dev, " ")) return e;
        if (int e = text(dev, xlatFormatNumber(b, p[1], 7))) return e;
        if (int e = text(dev, "]\n")) return e;
    } else {
        if (int e = writeSampledRamp(dev, samples, n, 1, &kindName)) return e;
    }
    std::snprintf(dev->scratch, sizeof dev->scratch, "%d /%s", int(n), kindName);
    if (int e = text(dev, dev->scratch)) return e;
    if (int e = writeKey()) return e;
    std::snprintf(dev->scratch, sizeof dev->scratch, "%d ", int(split));
    if (int e = text(dev, dev->scratch)) return e;
    if (int e = xlatWriteMatrixRelative(dev, matrix)) return e;
    std::snprintf(dev->scratch, sizeof dev->scratch, "/%s %s\n", shapeName ? shapeName : "linear",
                  spot >= 0 ? "cblnd" : "rblnd");
    return text(dev, dev->scratch);
}

}  // namespace

int xlatTakesSeparationBlend(XlatDevice* dev, const ColourRecord* c, int32_t kind) {
    if (!dev->job || dev->separations || (dev->job->options & XLAT_OPT_SEPARATIONS)) return 0;
    if (!(c->family & FAM_SEPARATION) || (c->family & (FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN))) return 0;
    if (kind != 0 && kind != 8) return 0;
    int32_t spot, space;
    if (separationResource(dev, c, &spot, &space)) return 0;
    return spot >= 0 || space >= 0 ? 1 : 0;
}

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
    const size_t n = size_t(steps);
    // Colours of other families keep the painting they had; so do the HSB
    // kinds of a spot, which has no hue.
    const bool separationBlend = !dev->separations && (colour->family & FAM_SEPARATION) &&
                                 !(colour->family & (FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN));
    if (separationBlend && kind >= 3 && kind <= 6) return 0;
    // On a plate the HSB kinds go as their samples: the plate takes its share of each.
    struct Owned {
        VmContext* ctx;
        uint8_t* p = nullptr;
        ~Owned() {
            if (p) memFree(ctx, p);
        }
    } hsbSamples{dev->ctx};
    if (dev->separations && kind >= 3 && kind <= 6) {
        if (k != 1 && k != 3 && k != 4) return 0;
        const uint8_t* out = nullptr;
        const int e = colourBlendBytes(dev->ctx, colours, int(steps), kind, colour, split, 8, k, &out, &hsbSamples.p);
        if (e == E_VMerror) return e;
        if (e || !out) return 0;
        colours = out;
        kind = 8;
    }
    const bool sampled = kind == 8;
    if (!dev->separations && !separationBlend &&
        (colour->family & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN)))
        return 0;
    if (!(colour->family & FAM_SEPARATION) && k != 1 && k != 3 && k != 4) return 0;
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
    if (separationBlend)
        return emitSeparationBlend(dev, colour, colours, samples, n, kind, split, matrix, shapeName);
    // On a plate the ramp becomes that plate's light levels, one component.
    float plateValues[2];
    std::vector<uint8_t> plateSamples;
    Plate plate = Plate::Ramp;
    if (dev->separations) {
        try {
            plate = plateRamp(dev, colour, k, sampled ? nullptr : static_cast<const float*>(colours), samples, n,
                              plateValues, &plateSamples);
        } catch (...) {
            return E_VMerror;
        }
        if (plate == Plate::Nothing) return 0;
        if (plate == Plate::Ramp) {
            k = 1;
            if (sampled) samples = plateSamples.data();
            else colours = plateValues;
        }
    }
    if (int e = xlatFlushPending(dev, 0)) return e;
    if (!dev->pageFile) return 0;
    if (int e = xlatSelectHalftone(dev)) return e;
    if (int e = xlatSelectTransfer(dev)) return e;
    XlatJob* job = dev->job;
    if (plate == Plate::White) return fillFlat(dev, matrix, 65534);
    if (plate == Plate::KnockOut) {
        const GsState* gs = gsCurrent(dev->ctx);
        if (gs && (gs->sp.paintFlags & PF_OVERPRINT)) return 0;
        dev->written.colour[0] = 0;
        return text(dev, "1 g cl f\n");
    }
    job->processColours |= k == 1 ? 0x80u : 0xf0u;
    // The transfers of the components: on a plate the plate's (its light
    // levels), else gray's, red's to blue's, or cyan's to black's (CMYK
    // through the complement). The ramp's ends go through them.
    const uint8_t* tables[4];
    // (Only the process counts take tables: other ramps are written as they come.)
    const bool anyTable = k <= 4 && xlatTransferTables(dev, k, tables);
    const bool subtractive = !dev->separations && k == 4;
    float mapped[8];
    std::vector<uint8_t> mappedSamples;
    if (anyTable && !sampled) {
        const float* p = static_cast<const float*>(colours);
        for (int32_t c = 0; c < k; ++c) {
            mapped[c] = p[c], mapped[k + c] = p[k + c];
            if (!tables[c]) continue;
            const float start = xlatThroughTransfer(tables[c], p[c] * 255, subtractive);
            const float end = xlatThroughTransfer(tables[c], (p[c] + p[k + c]) * 255, subtractive);
            mapped[c] = start / 255, mapped[k + c] = (end - start) / 255;
        }
        colours = mapped;
    } else if (anyTable) {
        try {
            mappedSamples.assign(samples, samples + n * size_t(k));
        } catch (...) {
            return E_VMerror;
        }
        for (size_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < k; ++c)
                if (tables[c]) {
                    uint8_t& v = mappedSamples[i * size_t(k) + size_t(c)];
                    v = uint8_t(std::lround(xlatThroughTransfer(tables[c], v, subtractive)));
                }
        samples = mappedSamples.data();
    }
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
        if (int e = writeSampledRamp(dev, samples, n, size_t(k), &kindName)) return e;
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
