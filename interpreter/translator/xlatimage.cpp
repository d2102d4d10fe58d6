// The translator's image writer: each image the page replays becomes a
// bracket "q ... Q" with its colour space, matrix and filter chain, and a
// data block whose encoded samples were gathered in a temporary file first,
// so that the block's byte count is known before it is written.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "colour.h"
#include "devices.h"
#include "filters.h"
#include "graphics.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatimage.h"
#include "xlatlayers.h"
#include "xlatpaint.h"
#include "xlatregister.h"

namespace {

// Larger images are refused before any buffer is made.
constexpr int64_t kMaxSide = int64_t(1) << 24;
constexpr int64_t kMaxRowBytes = int64_t(1) << 28;
// Samples of one inline image (a cell's or a form's) at most.
constexpr int64_t kMaxInlineBytes = int64_t(1) << 24;
// Rows above this many bytes at level 1 are written as row differences.
constexpr uint64_t kWholeRowsLimit = 4096;

// The unit square's matrix of an image of w x h samples: false for one that
// covers no area or is not finite (it paints nothing, and the printer could
// not invert it).
bool unitSquareMatrix(const float* m, int64_t w, int64_t h, float unit[6]) {
    const float u[6] = {float(m[0] * w), float(m[1] * w), float(m[2] * h), float(m[3] * h), m[4], m[5]};
    std::copy(u, u + 6, unit);
    const double det = double(u[0]) * u[3] - double(u[1]) * u[2];
    return det != 0 && std::isfinite(det) && std::isfinite(u[4]) && std::isfinite(u[5]);
}

int text(XlatDevice* dev, const char* s) { return xlatWriteText(dev->ctx, dev->pageFile, s, &dev->job->column); }

// The file the samples are written to: the top of the chain.
VmValue chainTop(const XlatDevice* dev) {
    for (int k = 1; k >= 0; --k)
        if (dev->imageChain[k]) return dev->imageChain[k];
    return dev->imageFile;
}
VmValue maskTop(const XlatDevice* dev) { return dev->maskChain ? dev->maskChain : dev->maskFile; }

void releaseValue(VmContext* ctx, VmValue* v) {
    if (!*v) return;
    fileClose(ctx, vmFileOf(*v), 0);
    objRelease(ctx, *v);
    *v = 0;
}

// Closes the encode filters top down (each writes its end), then the files.
int closeChains(XlatDevice* dev) {
    int err = 0;
    for (int k = 1; k >= 0; --k)
        if (dev->imageChain[k]) {
            const int e = fileClose(dev->ctx, vmFileOf(dev->imageChain[k]), 0);
            if (!err) err = e;
            objRelease(dev->ctx, dev->imageChain[k]);
            dev->imageChain[k] = 0;
        }
    if (dev->maskChain) {
        const int e = fileClose(dev->ctx, vmFileOf(dev->maskChain), 0);
        if (!err) err = e;
        objRelease(dev->ctx, dev->maskChain);
        dev->maskChain = 0;
    }
    return err;
}

// Everything an image holds, let go (also when it is abandoned).
void dropImage(XlatDevice* dev) {
    closeChains(dev);
    if (dev->imageFile) {
        releaseValue(dev->ctx, &dev->imageFile);
        xlatTempDelete(dev, dev->imageTag);
    }
    if (dev->maskFile) {
        releaseValue(dev->ctx, &dev->maskFile);
        xlatTempDelete(dev, "msk");
    }
    if (dev->image) xlatFreeImageState(dev->ctx, dev->image);
    dev->image = nullptr;
    memFree(dev->ctx, dev->previousRow);
    dev->previousRow = nullptr;
    memFree(dev->ctx, dev->maskExpansion);
    dev->maskExpansion = nullptr;
}

// The parameter dictionary of an encode filter (each pair a system name and
// an integer; QFactor a real; the sampling arrays when given).
struct EncodeParams {
    int names[6];
    int32_t values[6];
    int count;
    float qfactor;
    int sampling;  // component count of the HSamples and VSamples arrays, or 0
};

VmValue makeEncode(XlatDevice* dev, VmValue target, int filter, const EncodeParams& p) {
    VmContext* ctx = dev->ctx;
    if (p.count == 0 && !(p.qfactor > 0)) return filterCreateEncode(ctx, target, filter, VM_NULL);
    VmDict* d = vmNewDict(ctx, 10, 0);
    if (!d) return VmValue(E_VMerror);
    int e = 0;
    for (int k = 0; k < p.count && !e; ++k) {
        const VmValue v = p.names[k] == SN_BlackIs1 || p.names[k] == SN_EndOfBlock ? (p.values[k] ? VM_TRUE : VM_FALSE)
                                                                                  : vmInt(p.values[k]);
        e = dictPutSysName(ctx, d, p.names[k], v);
    }
    if (!e && p.qfactor > 0) {
        VmValue q = 0;
        e = vmMakeReal(ctx, p.qfactor, &q);
        if (!e) e = dictPutSysName(ctx, d, SN_QFactor, q);
    }
    for (int which = 0; !e && p.sampling && which < 2; ++which) {
        VmArray* a = vmNewArray(ctx, p.sampling, 0);
        if (!a) {
            e = E_VMerror;
            break;
        }
        for (int k = 0; k < p.sampling; ++k) a->elems[k] = vmInt(k == 0 || k == 3 ? 2 : 1);
        // The dictionary takes the array's reference; it is dropped only when not stored.
        e = dictPutSysName(ctx, d, which ? SN_VSamples : SN_HSamples, vmVal(a));
        if (e) objRelease(ctx, vmVal(a));
    }
    const VmValue f = e ? VmValue(e) : filterCreateEncode(ctx, target, filter, vmVal(d));
    objRelease(ctx, vmVal(d));
    return f;
}

// The compression of one chain: the decode text written and its encoder.
struct Compression {
    int filter = 0;  // encode filter, 0 none
    EncodeParams params{};
    char name[96] = "";
};

void predictorForm(Compression* c, int filter, bool predictor, int32_t columns, int32_t colours) {
    c->filter = filter;
    const char* decode = filter == SN_LZWEncode ? "/LZWDecode" : "/FlateDecode";
    if (predictor) {
        std::snprintf(c->name, sizeof c->name, "%s<</Predictor 2/Columns %d/Colors %d>>", decode, int(columns),
                      int(colours));
        c->params = {{SN_Predictor, SN_Columns, SN_Colors}, {2, columns, colours}, 3, 0, 0};
    } else {
        std::snprintf(c->name, sizeof c->name, "%s ", decode);
    }
}

void ccittForm(Compression* c, int32_t columns) {
    c->filter = SN_CCITTFaxEncode;
    std::snprintf(c->name, sizeof c->name, "/CCITTFaxDecode<</K -1/Columns %d/BlackIs1 true>>", int(columns));
    c->params = {{SN_K, SN_Columns, SN_EndOfBlock, SN_BlackIs1}, {-1, columns, 1, 1}, 4, 0, 0};
}

void fallbackForm(const XlatJob* job, Compression* c) {
    if (!job->rleFallback) return;
    c->filter = SN_RunLengthEncode;
    std::snprintf(c->name, sizeof c->name, "/RunLengthDecode ");
    c->params = {{SN_RecordSize}, {0}, 1, 0, 0};
}

void dctForm(const XlatJob* job, Compression* c, const XlatImageState* s, bool grey) {
    c->filter = SN_DCTEncode;
    std::snprintf(c->name, sizeof c->name, "/DCTDecode ");
    c->params = {{SN_Columns, SN_Rows, SN_Colors, SN_ColorTransform},
                 {s->outWidth, s->outHeight, s->components, 1},
                 4,
                 grey ? job->jpegFactorGray : job->jpegFactorColour,
                 0};
    const int32_t quality = grey ? job->jpegGray : job->jpegColour;
    if (s->components > 1 && quality < 3) c->params.sampling = s->components;
}

// The compression of an image's data by its class (one-bit rows, grey, colour).
Compression chooseCompression(const XlatDevice* dev, const XlatImageState* s, const ImageRecord* im, bool grey) {
    const XlatJob* job = dev->job;
    Compression c;
    const uint64_t n = uint64_t(s->outWidth) * uint64_t(s->outHeight) * uint64_t(s->components ? s->components : 1);
    const uint64_t m = uint64_t((s->outWidth + 7) / 8) * uint64_t(s->outHeight);
    const bool rendered = dev->renderedImage != 0;
    if (s->kind == 0 || s->components == 0) {
        int method = job->filterMono;
        if (im->preferredFilter > 0) method = im->preferredFilter;
        if (method == SN_CCITTFaxEncode) ccittForm(&c, s->outWidth);
        else if ((method == SN_LZWEncode || method == SN_FlateEncode) && m > 128)
            predictorForm(&c, method, job->predictorMono != 0, s->outWidth, 1);
        return c;
    }
    int method = grey ? (rendered ? job->filterRendered : job->filterGray)
                      : (rendered ? job->filterRendered : job->filterColour);
    if (im->preferredFilter > 0) method = im->preferredFilter;
    const bool predictor = grey ? job->predictorGray != 0 : job->predictorColour != 0;
    // DCT for the plain images of the class only; a masked image's rows
    // (spans or interleaved masks) must come back exactly.
    // (A duotone's samples are indices: never through a lossy filter.)
    if (method == SN_DCTEncode && s->kind == 1) {
        if (n > 32768 && s->components != 2 && s->components <= 4 && !s->duotoneInks) dctForm(job, &c, s, grey);
        else if (!grey || s->duotoneInks) fallbackForm(job, &c);
        return c;
    }
    if (method == SN_LZWEncode || (!grey && s->kind == 2 && !s->bmask) || (grey && s->kind == 2)) {
        if (n > 128) {
            predictorForm(&c, method == SN_FlateEncode ? SN_FlateEncode : SN_LZWEncode, predictor && !s->bmask,
                          s->outWidth, s->components);
            return c;
        }
        if (!grey) fallbackForm(job, &c);
        return c;
    }
    if (method == SN_FlateEncode) {
        if (n > 128) predictorForm(&c, SN_FlateEncode, predictor && !s->bmask, s->outWidth, s->components);
        else if (!grey) fallbackForm(job, &c);
        return c;
    }
    // CCITT takes one-bit rows only: grey and colour images go without it,
    // or through the run-length fallback.
    if (!grey || method == SN_CCITTFaxEncode) fallbackForm(job, &c);
    return c;
}

// The colour space of an image as the replay hands it: the component count
// of its device space, or of a Separation, CIE-based or DeviceN space the
// output writes as a Transspaces entry (*space its index); 0 when the output
// cannot take it.
int deviceComponents(XlatDevice* dev, const ImageRecord* im, int32_t* n, int32_t* space) {
    *n = 0;
    *space = -1;
    const int32_t count = im->components;
    const uint32_t f = im->colour ? im->colour->family : 0;
    const uint32_t o = dev->job->options;
    const bool special = f & (FAM_CIE | FAM_SEPARATION | FAM_DEVICEN);
    if (special && !(f & (FAM_INDEXED | FAM_PATTERN)) && !dev->separations && (o & XLAT_OPT_LEVEL2)) {
        const bool cie = (f & FAM_CIE) && !dev->job->noCie && ((o & XLAT_OPT_LEVEL3) || count != 4);
        const bool deviceN = (f & FAM_DEVICEN) && !dev->job->noDeviceN;
        if ((f & FAM_SEPARATION) || cie || deviceN) {
            const int e = xlatRegisterColourSpace(dev, im->colour, space);
            if (e && e != E_limitcheck) return e;
            if (e == 0) {
                XlatSpaceRecord& r = dev->job->spaces[*space];
                r.used = 1;
                dev->job->procsets |= 0x80;
                if (int e2 = xlatNoteSpaceInks(dev, r.object ? r.object : im->colour->space, f)) return e2;
                *n = count;
                return 0;
            }
            *space = -1;
        }
        // A DeviceN image the output cannot name has no device space either.
        if (f & FAM_DEVICEN) return 0;
    }
    // On a plate a DeviceN image gives the plate's colorant alone.
    if (dev->separations && (f & FAM_DEVICEN) && !(f & FAM_INDEXED) && count >= 1 && count <= 32) {
        *n = count;
        return 0;
    }
    if (count != 1 && count != 3 && count != 4) return 0;
    if (!special && !(f & (FAM_INDEXED | FAM_PATTERN)) && im->colour && int32_t(f & FAM_COUNT) != count) return 0;
    *n = count;
    return 0;
}

// Whether the image marks the current plate, and with which component of its
// space: 0-3 CMYK, 4 the grey of a DeviceGray image on the black plate, 8 + k
// the tint of colorant k of a Separation or DeviceN space (its own plate, or
// every plate for "All").
bool sameName(VmValue name, const char* text) {
    return vmIsName(name) && nameLength(name) == std::strlen(text) && !std::memcmp(nameText(name), text, nameLength(name));
}

bool marksPlate(const XlatDevice* dev, const ColourRecord* colour, int32_t components, int32_t* which) {
    const uint32_t f = colour ? colour->family : 0;
    const char* plate = dev->job->plateName;
    if ((f & FAM_SEPARATION) && !(f & FAM_INDEXED) && components == 1) {
        *which = 8;
        return sameName(colour->colorantName, "All") || sameName(colour->colorantName, plate);
    }
    if ((f & FAM_DEVICEN) && !(f & FAM_INDEXED)) {
        for (uint16_t k = 0; colour->names && k < colour->colorantCount && k < components; ++k)
            if (sameName(colour->names[k], plate)) {
                *which = 8 + k;
                return true;
            }
        return false;
    }
    const int32_t code = dev->plateCode;
    if (code < 4 || code > 7) return false;
    if (components == 1) {
        *which = 4;
        return code == 7;
    }
    *which = code - 4;
    return components == 3 || components == 4;
}

// One source row as the output takes it: 8-bit samples, the plate's light
// levels on a separations page, grey at level 1 without colorimage.
// The index of a duotone pixel: the entry with its inks, else the nearest one
// (the pixels met are kept, a bounded number of them).
using DuotoneIndex = std::unordered_map<uint64_t, uint8_t>;
constexpr int32_t kMaxDuotoneInks = 8;
constexpr size_t kMaxDuotonePixels = 1 << 16;

uint8_t duotoneIndexOf(XlatImageState* s, const uint8_t* p, int32_t n) {
    uint64_t key = 0;
    for (int32_t k = 0; k < n; ++k) key = key << 8 | p[k];
    auto* index = static_cast<DuotoneIndex*>(s->duotoneIndex);
    if (index) {
        const auto at = index->find(key);
        if (at != index->end()) return at->second;
    }
    int32_t best = 0, bestDistance = INT32_MAX;
    for (int32_t e = 0; e < s->duotoneEntries && bestDistance > 0; ++e) {
        const uint8_t* q = s->duotoneInks + size_t(e) * size_t(n);
        int32_t d = 0;
        for (int32_t k = 0; k < n; ++k) d += std::abs(int32_t(p[k]) - int32_t(q[k]));
        if (d < bestDistance) best = e, bestDistance = d;
    }
    if (index && index->size() < kMaxDuotonePixels) {
        try {
            index->emplace(key, uint8_t(best));
        } catch (const std::bad_alloc&) {
        }
    }
    return uint8_t(best);
}

// The transfers the output applies to an image's written samples: a plate's
// light levels through the plate's, grey (or the level 1 grey conversion)
// through gray's, RGB through red's to blue's, CMYK ink amounts through the
// complement of cyan's to black's. Indexed, HiFi, duotone and the spaces the
// output names (their values are the printer's to transfer) take none.
void setImageTransfers(XlatDevice* dev, XlatImageState* s, const ColourRecord* colour) {
    if (s->kind == 0 || s->hifi || s->duotoneInks) return;
    const uint32_t f = colour ? colour->family : 0;
    int32_t k = s->components;
    if (s->plateComponent < 0) {
        if (f & (FAM_INDEXED | FAM_PATTERN)) return;
        if (!s->greyConversion && (f & (FAM_CIE | FAM_SEPARATION | FAM_DEVICEN))) return;
        if (k != 1 && k != 3 && k != 4) return;
    } else {
        k = 1;
    }
    const uint8_t* tables[4];
    if (!xlatTransferTables(dev, k, tables)) return;
    for (int32_t c = 0; c < k; ++c)
        if (tables[c]) {
            std::memcpy(s->transfer[c], tables[c], 256);
            s->transferUsed[c] = 1;
        }
    s->transferSubtractive = s->plateComponent < 0 && k == 4 ? 1 : 0;
}

// A converted row through the image's transfers (into the row buffer).
const uint8_t* transferRow(XlatImageState* s, const uint8_t* row, int32_t width) {
    const int32_t k = s->components;
    if (k < 1 || k > 4 || !(s->transferUsed[0] | s->transferUsed[1] | s->transferUsed[2] | s->transferUsed[3])) return row;
    uint8_t* out = s->rowBuffer;
    const size_t count = size_t(width) * size_t(k);
    for (size_t i = 0; i < count; ++i) {
        const size_t c = i % size_t(k);
        const uint8_t v = row[i];
        if (!s->transferUsed[c]) {
            out[i] = v;
            continue;
        }
        out[i] = s->transferSubtractive ? uint8_t(255 - s->transfer[c][255 - v]) : s->transfer[c][v];
    }
    return out;
}

const uint8_t* convertPlain(XlatDevice* dev, const uint8_t* row, int32_t width) {
    XlatImageState* s = dev->image;
    const int32_t n = s->sourceComponents;
    uint8_t* out = s->rowBuffer;
    const uint8_t* src = row;
    if (s->sixteen) {
        // Host 16-bit words: their high byte.
        const size_t count = size_t(width) * size_t(n);
        for (size_t i = 0; i < count; ++i) {
            uint16_t w;
            std::memcpy(&w, row + 2 * i, 2);
            out[i] = uint8_t(w >> 8);
        }
        src = out;
    }
    if (s->duotoneInks) {
        for (int32_t x = 0; x < width; ++x) out[x] = duotoneIndexOf(s, src + size_t(x) * size_t(n), n);
        return out;
    }
    if (s->plateComponent >= 0) {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = src + size_t(x) * size_t(n);
            uint8_t v;
            if (s->plateComponent >= 8) {
                v = uint8_t(255 - p[s->plateComponent - 8]);
            } else if (s->plateComponent == 4) {
                v = p[0];
            } else if (n == 4) {
                v = uint8_t(255 - p[s->plateComponent]);
            } else {
                // RGB through CMYK with the black taken out.
                const int c = 255 - p[0], m = 255 - p[1], y = 255 - p[2];
                const int k = std::min(c, std::min(m, y));
                const int ink = s->plateComponent == 3 ? k : (s->plateComponent == 0 ? c : s->plateComponent == 1 ? m : y) - k;
                v = uint8_t(255 - ink);
            }
            out[x] = v;
        }
        return out;
    }
    if (s->hifi) {
        // hfimg's Decode is [1 0]: a sample of 0 is the full tint.
        for (int32_t x = 0; x < width; ++x) out[x] = uint8_t(255 - src[x]);
        return out;
    }
    if (s->greyConversion) {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = src + size_t(x) * size_t(n);
            int v;
            if (n == 3) v = (p[0] * 77 + p[1] * 151 + p[2] * 28) >> 8;
            else v = 255 - std::min(255, ((p[0] * 77 + p[1] * 151 + p[2] * 28) >> 8) + p[3]);
            out[x] = uint8_t(v);
        }
        return out;
    }
    return src;
}

const uint8_t* convertRow(XlatDevice* dev, const uint8_t* row, int32_t width) {
    return transferRow(dev->image, convertPlain(dev, row, width), width);
}

int writeChain(XlatDevice* dev, const uint8_t* bytes, size_t length) {
    if (!length) return 0;
    return fileWriteBytes(dev->ctx, chainTop(dev), bytes, int32_t(length));
}

// The spans of a masked row: start and length (big-endian 16 bits), then
// the pixels; four zero bytes end the row.
int writeSpans(XlatDevice* dev, const uint8_t* row, const uint8_t* mask, int32_t width, int32_t n) {
    int32_t x = 0;
    while (x < width) {
        while (x < width && !(mask[x >> 3] & (0x80 >> (x & 7)))) ++x;
        if (x >= width) break;
        const int32_t start = x;
        while (x < width && (mask[x >> 3] & (0x80 >> (x & 7)))) ++x;
        const int32_t length = x - start;
        const uint8_t head[4] = {uint8_t(start >> 8), uint8_t(start), uint8_t(length >> 8), uint8_t(length)};
        if (int e = writeChain(dev, head, 4)) return e;
        if (int e = writeChain(dev, row + size_t(start) * size_t(n), size_t(length) * size_t(n))) return e;
    }
    static const uint8_t end[4] = {0, 0, 0, 0};
    return writeChain(dev, end, 4);
}

// One output row of the image (or stencil) to the data chain, while the
// declared bytes last.
int writeOutputRow(XlatDevice* dev, const uint8_t* row) {
    XlatImageState* s = dev->image;
    const size_t bytes = s->components ? size_t(s->outWidth) * size_t(s->components) : size_t(s->outWidth + 7) / 8;
    uint64_t& left = s->kind == 0 ? s->maskBytesLeft : s->bytesLeft;
    if (left < bytes) return 0;
    left -= bytes;
    return xlatWriteImageBytes(dev, row, bytes);
}

int writeMaskRow(XlatDevice* dev, const uint8_t* mask) {
    XlatImageState* s = dev->image;
    const size_t packed = size_t(s->maskWidth + 7) / 8;
    if (s->maskBytesLeft < packed) return 0;
    s->maskBytesLeft -= packed;
    if (dev->maskExpansion) {
        for (int32_t x = 0; x < s->maskWidth; ++x)
            dev->maskExpansion[x] = (mask[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        return writeChain(dev, dev->maskExpansion, size_t(s->maskWidth));
    }
    if (dev->maskFile) return fileWriteBytes(dev->ctx, maskTop(dev), mask, int32_t(packed));
    return writeChain(dev, mask, packed);
}

// The rows a resampler still holds after the last source row.
int finishRows(XlatDevice* dev) {
    XlatImageState* s = dev->image;
    if (s->resampler == &xlatNoResampling) return 0;
    // The filter counts the rows it delivers.
    while (s->rowsProduced < s->outHeight && s->resampler->finish(dev->ctx, s, s->components) == 0)
        if (int e = writeOutputRow(dev, s->outRow)) return e;
    return 0;
}

// One source row: resampled, converted and written. Rows are counted as
// they come (a replay's first row index need not be 0).
int imageRow(XlatDevice* dev, const uint8_t* row) {
    XlatImageState* s = dev->image;
    if (s->rowsSeen >= s->srcHeight) return 0;
    const uint32_t index = uint32_t(s->rowsSeen++);
    const uint8_t* out = s->kind == 0 ? row : convertRow(dev, row, s->srcWidth);
    if (s->resampler != &xlatNoResampling) {
        const int r = s->resampler->row(dev->ctx, s, index, uint32_t(s->srcWidth), s->components, out);
        if (r == 1)
            if (int e = writeOutputRow(dev, s->outRow)) return e;
        return s->rowsSeen == s->srcHeight ? finishRows(dev) : 0;
    }
    return writeOutputRow(dev, out);
}

// An image whose rows did not all come is completed with zero rows, so that
// the data holds what the header declares (the printer would read into the
// text after it; an encoder of fixed size fails short).
int padRows(XlatDevice* dev) {
    XlatImageState* s = dev->image;
    if (int e = finishRows(dev)) return e;
    uint8_t zeros[256] = {};
    if (s->bmask) {
        for (; s->rowsSeen < s->srcHeight; ++s->rowsSeen)
            if (int e = writeChain(dev, zeros, 4)) return e;
        return 0;
    }
    const size_t rowBytes = s->components ? size_t(s->outWidth) * size_t(s->components) : size_t(s->outWidth + 7) / 8;
    const size_t maskBytes = size_t(s->maskWidth + 7) / 8;
    std::vector<uint8_t> row;
    try {
        // (A HiFi image's 255 is no ink.)
        row.assign(std::max(rowBytes, size_t(s->maskWidth) + 8), s->hifi ? 255 : 0);
    } catch (...) {
        return E_VMerror;
    }
    // Interleaved masks: a mask row before each image row.
    const bool interleaved = s->kind == 2 && !dev->maskFile;
    uint64_t& left = s->kind == 0 ? s->maskBytesLeft : s->bytesLeft;
    while (left >= rowBytes && rowBytes) {
        if (interleaved && s->maskBytesLeft >= maskBytes)
            if (int e = writeMaskRow(dev, row.data())) return e;
        if (int e = writeOutputRow(dev, row.data())) return e;
    }
    while (s->kind == 2 && s->maskBytesLeft >= maskBytes && maskBytes)
        if (int e = writeMaskRow(dev, row.data())) return e;
    return 0;
}

const char* spaceName(int32_t n) { return n == 1 ? "DeviceGray" : n == 3 ? "DeviceRGB" : "DeviceCMYK"; }

// A duotone the front layer described for the image's space (controls
// 0x12027 to 0x12029): a plain 8-bit image in the DeviceN space of the
// duotone's inks, painted in an Indexed space over it (the current space,
// whose lookup gives each index's inks), the alternate's lookup holding its
// m components for every index. Anything that does not hold together leaves
// the image to its DeviceN space.
struct Duotone {
    const VmValue* names;
    int32_t n, m, highest;
    const uint8_t* inks;
};

bool sameColorants(VmValue list, const VmValue* names, int32_t n) {
    if (!vmIsType(list, VT_ARRAY) || vmArr(list)->h.length != n) return false;
    for (int32_t k = 0; k < n; ++k) {
        const uint8_t *a, *b;
        size_t la, lb;
        if (!xlatBytesOf(objArrayGet(vmArr(list), k), &a, &la) || !xlatBytesOf(names[k], &b, &lb) || la != lb ||
            std::memcmp(a, b, la) != 0)
            return false;
    }
    return true;
}

bool duotoneOf(const XlatDevice* dev, const ImageRecord* im, const GsState* gs, Duotone* out) {
    const XlatJob* job = dev->job;
    if (!dev->indexedPending || job->noDeviceN || dev->separations || !(job->options & XLAT_OPT_LEVEL3)) return false;
    if (im->kind != 1 || im->bitsPerComponent != 8 || !im->colour || !gs || !dev->indexedAlt || dev->indexedAltSize < 2)
        return false;
    const ColourRecord* c = im->colour;
    if (!(c->family & FAM_DEVICEN) || (c->family & (FAM_INDEXED | FAM_PATTERN)) || !c->names) return false;
    const int32_t n = c->colorantCount, m = dev->indexedM;
    if (n < 1 || n > kMaxDuotoneInks || n != dev->indexedN || im->components != n || m < 1 || m > 4) return false;
    // The inks are the duotone's (the DeviceN space the job set before it).
    const VmValue test = dev->duotoneSpace;
    if (!vmIsType(test, VT_ARRAY) || vmArr(test)->h.length < 2 || !sameColorants(objArrayGet(vmArr(test), 1), c->names, n))
        return false;
    const VmValue space = gs->colour.space;
    if (!(gs->colour.family & FAM_INDEXED) || !vmIsType(space, VT_ARRAY) || vmArr(space)->h.length != 4) return false;
    const VmValue base = objArrayGet(vmArr(space), 1), lookup = objArrayGet(vmArr(space), 3);
    if (!vmIsType(base, VT_ARRAY) || vmArr(base)->h.length < 2 || !sameColorants(objArrayGet(vmArr(base), 1), c->names, n))
        return false;
    int32_t highest;
    if (!objGetIntRounded(objArrayGet(vmArr(space), 2), &highest) || highest < 0 || highest > 255) return false;
    const size_t entries = size_t(highest) + 1;
    if (!vmIsType(lookup, VT_STRING) || size_t(vmStr(lookup)->h.length) < entries * size_t(n)) return false;
    if (!dev->indexedLookup || dev->indexedLookupSize < entries * size_t(m)) return false;
    *out = Duotone{c->names, n, m, highest, vmStr(lookup)->chars};
    return true;
}

}  // namespace

void xlatFreeImageState(VmContext* ctx, XlatImageState* state) {
    if (!state) return;
    if (state->resampler && state->resampler->end) state->resampler->end(ctx, state);
    memFree(ctx, state->rowBuffer);
    memFree(ctx, state->outRow);
    memFree(ctx, state->duotoneInks);
    delete static_cast<DuotoneIndex*>(state->duotoneIndex);
    memFree(ctx, state);
}

int xlatWriteDecode(XlatDevice* dev, const float* decode, int32_t count) {
    char b[64];
    if (int e = text(dev, "[")) return e;
    for (int32_t k = 0; k < count; ++k) {
        const float base = decode && !dev->separations ? decode[2 * k] : 0;
        const float top = decode && !dev->separations ? decode[2 * k] + decode[2 * k + 1] : 1;
        if (int e = text(dev, xlatFormatNumber(b, base, 5))) return e;
        if (int e = text(dev, " ")) return e;
        if (int e = text(dev, xlatFormatNumber(b, top, 5))) return e;
        if (int e = text(dev, " ")) return e;
    }
    return text(dev, "8] ");
}

int xlatWriteIndexedDeviceN(XlatDevice* dev, const VmValue* names, int32_t n, int32_t m, const uint8_t* alternate,
                            size_t alternateLength, int32_t highest, const uint8_t* inks, const uint8_t* extra) {
    char b[64];
    if (int e = text(dev, "[/Indexed [/DeviceN [")) return e;
    for (int32_t k = 0; k < n; ++k) {
        const uint8_t* bytes;
        size_t length;
        if (!xlatBytesOf(names[k], &bytes, &length)) return E_typecheck;
        if (int e = xlatWriteString(dev, dev->pageFile, bytes, length, 0)) return e;
        if (int e = text(dev, " cvn ")) return e;
    }
    for (int32_t k = 0; k < m; ++k)
        if (int e = text(dev, "/None ")) return e;
    if (int e = text(dev, "] ")) return e;
    if (int e = xlatWriteBytes(dev->ctx, dev->pageFile, alternate, alternateLength, &dev->job->column)) return e;
    // The inks dropped: the alternate takes the components after them.
    std::snprintf(b, sizeof b, "{%d -%d roll ", int(n + m), int(n));
    if (int e = text(dev, b)) return e;
    for (int32_t k = 0; k < n; ++k)
        if (int e = text(dev, "pop ")) return e;
    std::snprintf(b, sizeof b, "}] %d <", int(highest));
    if (int e = text(dev, b)) return e;
    static const char hex[] = "0123456789abcdef";
    std::string line;
    for (int32_t i = 0; i <= highest; ++i) {
        for (int32_t k = 0; k < n + m; ++k) {
            const uint8_t v = k < n ? inks[size_t(i) * size_t(n) + size_t(k)] : extra[size_t(i) * size_t(m) + size_t(k - n)];
            line += hex[v >> 4];
            line += hex[v & 15];
        }
        // Lines of the table kept short.
        if (line.size() >= 64 || i == highest) {
            if (i < highest) line += '\n';
            if (int e = text(dev, line.c_str())) return e;
            line.clear();
        }
    }
    return text(dev, ">]\n");
}

int xlatWriteImageBytes(XlatDevice* dev, const uint8_t* bytes, size_t length) {
    XlatImageState* s = dev->image;
    if (s->wholeRows || !dev->previousRow) return writeChain(dev, bytes, length);
    // Row differences: the first and last byte that changed, then those bytes.
    size_t first = 0;
    while (first < length && bytes[first] == dev->previousRow[first]) ++first;
    uint8_t head[4] = {0, 0, 0, 0};
    if (first == length) return writeChain(dev, head, 4);
    size_t last = length - 1;
    while (last > first && bytes[last] == dev->previousRow[last]) --last;
    const size_t count = last - first + 1;
    head[0] = uint8_t(first >> 8), head[1] = uint8_t(first), head[2] = uint8_t(count >> 8), head[3] = uint8_t(count);
    std::memcpy(dev->previousRow + first, bytes + first, count);
    if (int e = writeChain(dev, head, 4)) return e;
    return writeChain(dev, bytes + first, count);
}

namespace {

// The Transhifis entry an image marked by "xlathifiimage" is painted in (-1
// none): level 2 and higher composite output, one 8- or 16-bit colorant of
// the HiFi colour's own DeviceN space, the default Decode.
int32_t hifiImage(const XlatDevice* dev, const ImageRecord* im) {
    const XlatJob* job = dev->job;
    const int32_t k = dev->hifiImageIndex;
    if (!dev->hifiImage || im->kind != 1 || !(job->options & XLAT_OPT_LEVEL2) || dev->separations || k < 0 ||
        k >= job->hifiCount || im->components != 1 || !im->colour)
        return -1;
    if (im->bitsPerComponent != 8 && im->bitsPerComponent != 16) return -1;
    if (im->decode && !(im->decode[0] == 0 && im->decode[1] == 1)) return -1;
    const uint32_t f = im->colour->family;
    if (!(f & FAM_DEVICEN) || (f & (FAM_INDEXED | FAM_PATTERN))) return -1;
    const uint8_t* name;
    size_t length;
    if (!xlatHifiName(im->colour, &name, &length)) return -1;
    const XlatHifiRecord& r = job->hifis[k];
    return r.nameLength == length && !std::memcmp(r.name, name, length) ? k : -1;
}

// The Transspots entry of an image of a custom colour (-1 none): the spot
// the front layer registered for it, of the colorant of the image's own
// Separation space, with the default Decode.
int32_t customImage(const XlatDevice* dev, const ImageRecord* im) {
    const XlatJob* job = dev->job;
    const int32_t k = dev->customImageIndex;
    if (!dev->customImage || im->kind != 1 || !(job->options & XLAT_OPT_LEVEL2) || dev->separations || k < 0 ||
        k >= job->spotCount || im->components != 1 || !im->colour)
        return -1;
    if (im->bitsPerComponent != 8 && im->bitsPerComponent != 16) return -1;
    if (im->decode && !(im->decode[0] == 0 && im->decode[1] == 1)) return -1;
    const uint32_t f = im->colour->family;
    if (!(f & FAM_SEPARATION) || !(f & FAM_STDTINT) || (f & (FAM_INDEXED | FAM_PATTERN))) return -1;
    const VmValue space = im->colour->space;
    if (!vmIsType(space, VT_ARRAY) || vmArr(space)->h.length < 2) return -1;
    const uint8_t* name;
    size_t length;
    if (!xlatBytesOf(objArrayGet(vmArr(space), 1), &name, &length)) return -1;
    const XlatSpotRecord& r = job->spots[k];
    return r.nameLength == length && !std::memcmp(r.name, name, length) ? k : -1;
}

const XlatImageRegistry* g_registry = nullptr;

// The list is kept in the order of identifiers (the job's image counts,
// which the pages' images take in turn, so a new one is usually the last).
XlatImageUse* lowerUse(XlatJob* job, int32_t id) {
    return std::lower_bound(job->imageUses, job->imageUses + job->imageUseCount, id,
                            [](const XlatImageUse& u, int32_t v) { return u.id < v; });
}
XlatImageUse* findUse(XlatJob* job, int32_t id) {
    if (id <= 0 || !job->imageUses) return nullptr;
    XlatImageUse* u = lowerUse(job, id);
    return u != job->imageUses + job->imageUseCount && u->id == id ? u : nullptr;
}

// The images kept at most: past it an image is written where it stands.
constexpr int32_t kMaxImageUses = 1 << 16;

const char* dataWord(uint8_t kind) {
    static const char* const kKinds[] = {"Binary", "Hex", "ASCII"};
    return kKinds[kind < 3 ? kind : 0];
}

// The operands after the filter chain (the Decode array written before
// when dflt is clear): kind 0 "ip w h", kind 1 " d ip w h n", kind 2 of
// the image's size " d ip mip mw mh n".
void operandText(XlatDevice* dev, int32_t kind, bool dflt, int ip, int mip, int32_t w, int32_t h, int32_t n) {
    if (kind == 0)
        std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d %d\n", mip, int(w), int(h));
    else if (kind == 1)
        std::snprintf(dev->scratch, sizeof dev->scratch, " %d %d %d %d %d\n", dflt ? 1 : 0, ip, int(w), int(h), int(n));
    else
        std::snprintf(dev->scratch, sizeof dev->scratch, " %d %d %d %d %d %d\n", dflt ? 1 : 0, ip, mip, int(w), int(h),
                      int(n));
}

// The stored data of a kept image (the registry's file object, which must
// be a file) copied to the output from its start.
int copyKept(XlatDevice* dev, const XlatImageUse* use, VmValue stored, VmValue out) {
    VmContext* ctx = dev->ctx;
    if (!vmIsType(stored, VT_FILE)) return E_typecheck;
    if (use->count < 0) return E_ioerror;
    char name[512];
    const VmValue f = fsOpenFile(ctx, xlatTempName(dev, name, use->tag), FM_READ, 0);
    if (vmIsCode(f)) return E_ioerror;
    int e = fileFlushBuffer(ctx, vmFileOf(out));
    if (!e) e = fileCopyToFile(ctx, vmFileOf(f), out);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    if (!e) dev->job->column = 0;
    return e;
}

// An injected image after its colour space and matrix: the reference of a
// reusable one, or the header of its stored data and that data, copied.
int injectedBody(XlatDevice* dev, const ImageRecord* im, XlatImageUse* use, bool reusable) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    const bool binary = job->options & XLAT_OPT_BINARY;
    const int32_t kind = use->kind;
    const bool dflt = !im->decode || kind == 0;
    const int ip = im->interpolate[0] ? 1 : 0, mip = im->interpolate[kind == 0 ? 0 : 1] ? 1 : 0;
    const int32_t decodeCount = std::max(1, im->components);
    if (reusable) {
        if (!dflt)
            if (int e = xlatWriteDecode(dev, im->decode, decodeCount)) return e;
        use->used = 1;
        if (kind == 1)
            std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d %d %d %d /Imd%d rimg\nQ\n", dflt ? 1 : 0, ip,
                          int(use->width), int(use->height), int(use->components), int(use->id));
        else
            std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d %d %d %d %d /Imd%d rbmask\nQ\n", dflt ? 1 : 0, ip,
                          mip, int(use->width), int(use->height), int(use->components), int(use->id));
        return text(dev, dev->scratch);
    }
    VmValue f = VM_NULL;
    if (!g_registry || g_registry->fetchData(ctx, uint32_t(use->id), &f)) return E_ioerror;
    if (!vmIsType(f, VT_FILE)) return E_typecheck;
    if (use->count < 0) return E_ioerror;
    int err = text(dev, "[");
    if (!err) err = text(dev, use->decodeText);
    if (!err) err = binary ? (use->filter ? text(dev, " ") : 0) : text(dev, "/ASCII85Decode ");
    if (!err && !dflt) err = xlatWriteDecode(dev, im->decode, decodeCount);
    if (!err) {
        operandText(dev, kind, dflt, ip, mip, use->width, use->height, use->components);
        err = text(dev, dev->scratch);
    }
    const bool comments = job->options & XLAT_OPT_COMMENTS;
    if (!err && comments) {
        std::snprintf(dev->scratch, sizeof dev->scratch, "%%%%BeginData: %lld %s Bytes\n",
                      static_cast<long long>(use->count), dataWord(binary ? 0 : 2));
        err = text(dev, dev->scratch);
    }
    if (!err) err = copyKept(dev, use, f, dev->pageFile);
    if (!err && comments) err = text(dev, "%%EndData\n");
    if (!err) err = text(dev, "Q\n");
    return err;
}

}  // namespace

int xlatEmitImage(XlatDevice* dev, ImageRecord* im) {
    XlatJob* job = dev->job;
    if (!job) return 0;
    // The SDK identifier the front layer sent down with this image (control
    // 0x12030): it names this image alone.
    int32_t id = dev->imageId;
    dev->imageId = 0;
    const bool injected = dev->injectedOpen != 0;
    if (dev->image) return E_limitcheck;
    if (dev->clipEmpty || !dev->pageFile || im->kind > 2) return 0;
    VmContext* ctx = dev->ctx;
    const uint32_t o = job->options;
    const bool l2 = o & XLAT_OPT_LEVEL2, l3 = o & XLAT_OPT_LEVEL3, binary = o & XLAT_OPT_BINARY;
    const int32_t kind = im->kind;
    const int64_t w = im->width[0], h = im->rows[0];
    const int64_t mw = kind == 2 ? im->width[1] : 0, mh = kind == 2 ? im->rows[1] : 0;
    if (w < 1 || h < 1 || (kind == 2 && (mw < 1 || mh < 1))) return 0;
    if (w > kMaxSide || h > kMaxSide || mw > kMaxSide || mh > kMaxSide) return E_limitcheck;
    int32_t n = 1, space = -1;
    // An image the job marked with "xlathifiimage": its one colorant painted by hfimg in the HiFi colour.
    const int32_t hifi = hifiImage(dev, im);
    const int32_t custom = hifi < 0 ? customImage(dev, im) : -1;
    dev->hifiImage = 0;
    dev->customImage = 0;
    if (kind != 0 && (hifi >= 0 || custom >= 0)) {
        n = 1;
    } else if (kind != 0) {
        if (im->bitsPerComponent != 8 && im->bitsPerComponent != 16) return 0;
        if (int e = deviceComponents(dev, im, &n, &space)) return e;
        if (n < 1 || n > 32) return 0;
    } else if (im->bitsPerComponent != 1) {
        return 0;
    }
    if (int64_t(w) * n * 2 > kMaxRowBytes) return E_limitcheck;
    float unit[6];
    if (!unitSquareMatrix(im->matrix, w, h, unit)) return 0;
    const GsState* gs = gsCurrent(ctx);
    const bool overprint = gs && (gs->sp.paintFlags & PF_OVERPRINT);
    Duotone duo{};
    const bool duotone = hifi < 0 && custom < 0 && !injected && duotoneOf(dev, im, gs, &duo);

    // What the image paints with: a stencil the fill colour, an image its
    // space, or on a plate its share of ink.
    XlatColour colour{};
    int32_t plateWhich = -1;
    if (kind == 0) {
        if (int e = xlatCaptureColour(dev, gs, &colour)) return e;
        if (colour.skip) return 0;
    } else if (dev->separations && !marksPlate(dev, im->colour, n, &plateWhich)) {
        if (overprint) return 0;
        plateWhich = -2;
    }

    // Masked images need level 2; a mask of its own size needs level 3.
    const bool bmask = kind == 2 && job->useBitmapMask && !dev->painterProperty && im->bitsPerComponent == 8 && w < 65535 &&
                       w == mw && h == mh;
    const bool ownMask = kind == 2 && !bmask && (mw != w || mh != h);
    if ((kind == 2 && !l2) || (ownMask && !l3)) return 0;

    // Images kept for the registry: level 2 and higher, one data file, not
    // a plate's share, neither HiFi nor custom colour.
    const XlatImageRegistry* registry = xlatImageRegistry();
    XlatImageUse* use = nullptr;
    if (injected) {
        if (!l3 || (kind == 2 && (!bmask || !dev->renderedImage))) return E_typecheck;
        use = findUse(job, id);
        // Its first painting wrote nothing: neither does this one.
        if (!use || use->kind != kind || !registry) return 0;
    } else if (id <= 0 || !registry || !l2 || ownMask || dev->separations || hifi >= 0 || custom >= 0 || duotone ||
               (job->imageUseCount >= kMaxImageUses && !findUse(job, id))) {
        id = 0;
    }
    const bool reusable = injected ? use->reusable && job->reusableImages
                                   : id > 0 && job->reusableImages && l3 && !binary && !dev->oneBitBlack &&
                                         ((kind == 1 && !dev->renderedImage && im->bitsPerComponent > 1) ||
                                          (kind == 2 && dev->renderedImage && bmask));

    if (int e = xlatFlushPending(dev, 0)) return e;
    if (int e = xlatSelectHalftone(dev)) return e;
    if (int e = xlatSelectTransfer(dev)) return e;
    dev->imageWritten = dev->written;
    if (plateWhich == -2) {
        // A white knock-out where the image would have been.
        int e = text(dev, "q\n");
        if (!e) e = xlatWriteMatrixRelative(dev, unit);
        if (!e) e = text(dev, "rm\n0 0 1 1 re 1 g f\nQ\n");
        dev->written = dev->imageWritten;
        return e;
    }

    if (id > 0 && !injected)
        if (registry->registerImage(ctx, uint32_t(id), im, VM_NULL, 0)) return E_ioerror;

    job->procsets |= 0x4;
    if (binary) job->binaryUsed = 1;
    if (l2) job->level2Used = 1;
    if (kind == 2) {
        job->maskedImageUsed = 1;
        if (l3) job->level3Used = 1;
    }

    int err = text(dev, "q\n");
    if (kind == 0) {
        if (!err) err = xlatSetColour(dev, &colour, 0);
    } else if (plateWhich >= 0) {
        if (!err && l2) err = text(dev, "/DeviceGray setcolorspace\n");
    } else if (hifi >= 0) {
        // hfimg sets the space of its colour.
        job->hifis[hifi].used = 1;
        job->procsets |= 0x1000 | 0x2000;
        job->hifiUsed = job->hifiImageUsed = 1;
    } else if (custom >= 0) {
        // As ccimg does.
        job->spots[custom].used = 1;
        job->procsets |= 0x80 | 0x100;
        if (!err) err = xlatNoteDocumentColorant(dev, job->spots[custom].name, job->spots[custom].nameLength);
    } else if (duotone) {
        const size_t altLength = strnlen(reinterpret_cast<const char*>(dev->indexedAlt), dev->indexedAltSize);
        if (!err)
            err = xlatWriteIndexedDeviceN(dev, duo.names, duo.n, duo.m, dev->indexedAlt, altLength, duo.highest, duo.inks,
                                          dev->indexedLookup);
        if (!err) err = text(dev, "setcolorspace\n");
        job->level3Used = 1;
        // The description serves this image.
        memFree(ctx, dev->indexedAlt);
        memFree(ctx, dev->indexedLookup);
        dev->indexedAlt = dev->indexedLookup = nullptr;
        dev->indexedAltSize = dev->indexedLookupSize = 0;
        dev->indexedPending = 0;
    } else if (space >= 0) {
        std::snprintf(dev->scratch, sizeof dev->scratch, "/S%d tsscs\n", int(space));
        if (!err) err = text(dev, dev->scratch);
    } else if (l2) {
        bool defaults = false;
        if (!err) err = xlatUseDefaultSpaces(dev, &defaults);
        if (defaults) {
            std::snprintf(dev->scratch, sizeof dev->scratch, "/%s tsscs ", xlatDefaultSpaceKey(n));
            job->procsets |= 0x80;
        } else {
            std::snprintf(dev->scratch, sizeof dev->scratch, "/%s setcolorspace\n", spaceName(n));
        }
        if (!err) err = text(dev, dev->scratch);
        job->processColours |= n == 1 ? 0x80u : 0xf0u;
        if (n == 4) job->cmykUsed = 1;
    }
    if (!err) err = xlatWriteMatrixRelative(dev, unit);
    if (!err) err = text(dev, "rm\n");
    if (!err && kind != 0 && overprint != ((dev->written.flags & XLAT_WS_OVERPRINT) != 0)) {
        err = text(dev, overprint ? "O " : "o ");
        dev->written.flags ^= XLAT_WS_OVERPRINT;
    }
    if (!err && injected) err = injectedBody(dev, im, use, reusable);
    if (err || injected) {
        dev->written = dev->imageWritten;
        return err;
    }

    // The state, its rows and the downsampling.
    auto* s = static_cast<XlatImageState*>(memAllocZero(ctx, sizeof(XlatImageState)));
    if (!s) return E_VMerror;
    dev->image = s;
    s->device = dev;
    s->kind = uint8_t(kind);
    s->bmask = bmask;
    s->sixteen = kind != 0 && im->bitsPerComponent == 16;
    s->sourceComponents = n;
    s->notPlainImage = kind != 1;
    s->plateComponent = plateWhich;
    s->preserveTransfers = job->preserveTransfers;
    s->hifi = (hifi >= 0 || custom >= 0) && kind == 1;
    s->sdkId = id;
    s->reusable = reusable;
    s->maskWidth = int32_t(mw);
    s->greyConversion = !l2 && kind != 0 && n > 1 && !(o & XLAT_OPT_COLORIMAGE) && plateWhich < 0;
    s->components = kind == 0 ? 0 : (plateWhich >= 0 || s->greyConversion || duotone) ? 1 : n;
    if (duotone) {
        // Each index's inks, and the pixels found so far by theirs (an entry's own first).
        const size_t bytes = (size_t(duo.highest) + 1) * size_t(duo.n);
        s->duotoneInks = static_cast<uint8_t*>(memAlloc(ctx, bytes));
        auto* index = new (std::nothrow) DuotoneIndex;
        s->duotoneIndex = index;
        if (!s->duotoneInks || !index) {
            dropImage(dev);
            dev->written = dev->imageWritten;
            return E_VMerror;
        }
        std::memcpy(s->duotoneInks, duo.inks, bytes);
        s->duotoneEntries = duo.highest + 1;
        try {
            for (int32_t e = 0; e < s->duotoneEntries; ++e) {
                uint64_t key = 0;
                for (int32_t k = 0; k < duo.n; ++k) key = key << 8 | duo.inks[size_t(e) * size_t(duo.n) + size_t(k)];
                index->emplace(key, uint8_t(e));
            }
        } catch (const std::bad_alloc&) {
        }
    }
    setImageTransfers(dev, s, im->colour);
    XlatDownsampleInput in{};
    in.imageClass = xlatImageClass(kind == 0, dev->oneBitBlack, s->components == 1, dev->separations);
    in.rendered = dev->renderedImage;
    in.maskWidth = int32_t(mw);
    std::memcpy(in.matrix, im->matrix, sizeof in.matrix);
    if (const PageDeviceRecord* pd = xlatPageDevice(dev)) in.dpiX = pd->xres, in.dpiY = pd->yres;
    in.width = int32_t(w);
    in.height = int32_t(h);
    xlatSetupDownsampling(job, &in, s);
    // Indices are taken, never mixed.
    if (s->duotoneInks && s->resampler != &xlatNoResampling) s->resampler = &xlatSubsampler;
    const bool grey = dev->separations || s->components == 1;
    const size_t srcRow = s->components ? size_t(w) * size_t(std::max(n, 1)) : size_t((w + 7) / 8);
    const size_t outRow = s->components ? size_t(s->outWidth) * size_t(s->components) : size_t(s->outWidth + 7) / 8;
    s->rowBuffer = static_cast<uint8_t*>(memAlloc(ctx, srcRow));
    s->outRow = static_cast<uint8_t*>(memAlloc(ctx, outRow));
    if (!s->rowBuffer || !s->outRow) {
        dropImage(dev);
        dev->written = dev->imageWritten;
        return E_VMerror;
    }
    if (s->resampler != &xlatNoResampling) {
        const uint32_t rowBytes = uint32_t(s->components ? size_t(w) * size_t(s->components) : size_t((w + 7) / 8));
        if (int e = s->resampler->begin(ctx, s, s->components, rowBytes)) {
            s->resampler = &xlatNoResampling;
            dropImage(dev);
            dev->written = dev->imageWritten;
            return e;
        }
    }
    s->bytesLeft = uint64_t(s->outHeight) * outRow;
    if (kind == 0) s->maskBytesLeft = s->bytesLeft;
    else if (kind == 2) s->maskBytesLeft = uint64_t(mh) * uint64_t((mw + 7) / 8);
    if (bmask) s->bytesLeft = UINT64_MAX;

    // The data file: the operator, then the encoded samples.
    std::snprintf(dev->imageTag, sizeof dev->imageTag, "img_%d", int(dev->imageNumber++));
    const VmValue file = xlatTempOpen(dev, dev->imageTag);
    if (vmIsCode(file)) {
        dropImage(dev);
        dev->written = dev->imageWritten;
        return int(file);
    }
    dev->imageFile = file;
    auto fail = [&](int e) {
        dropImage(dev);
        dev->written = dev->imageWritten;
        return e;
    };
    auto fileText = [&](VmValue f, const char* t) { return fileWriteBytes(ctx, f, reinterpret_cast<const uint8_t*>(t), int32_t(std::strlen(t))); };

    if (!l2) {
        // Level 1: the reader procedure on the page, the operator in the data.
        s->wholeRows = s->bytesLeft <= kWholeRowsLimit;
        if (!s->wholeRows) {
            dev->previousRow = static_cast<uint8_t*>(memAllocZero(ctx, outRow));
            if (!dev->previousRow) return fail(E_VMerror);
        }
        if (!binary) {
            VmDict* d = vmNewDict(ctx, 2, 0);
            if (!d) return fail(E_VMerror);
            int e = dictPutSysName(ctx, d, SN_EOD, VM_FALSE);
            const VmValue hex = e ? VmValue(e) : filterCreateEncode(ctx, file, SN_ASCIIHexEncode, vmVal(d));
            objRelease(ctx, vmVal(d));
            if (vmIsCode(hex)) return fail(int(hex));
            dev->imageChain[0] = hex;
            s->dataKind = 1;
            s->hex = 1;
        }
        const char* rd = s->hex ? "h" : "";
        const char* enc = s->wholeRows ? "" : "enc";
        const bool colourImage = kind == 1 && s->components > 1;
        if (kind == 1)
            std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d %d /rd%s%s\n", int(s->outWidth), int(s->outHeight),
                          colourImage ? int(s->components) : 8, rd, enc);
        else
            std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d /rd%s%s\n", int(s->outWidth), int(s->outHeight), rd,
                          enc);
        if (int e = text(dev, dev->scratch)) return fail(e);
        if (colourImage) job->colourLevel1Used = 1;
        if (int e = fileText(file, kind == 0 ? "msk1\n" : colourImage ? "cimg1\n" : "img1\n")) return fail(e);
        return 0;
    }

    // Level 2 and higher.
    s->wholeRows = 1;
    const char* op = reusable ? nullptr : kind == 0 ? "msk\n" : kind == 1 ? (hifi >= 0 ? "hfimg\n" : custom >= 0 ? "ccimg\n" : "img\n") : bmask ? "bmask\n" : ownMask ? nullptr : l3 ? "mskimg2\n" : "mskimg\n";
    if (op)
        if (int e = fileText(file, op)) return fail(e);
    // A reusable image's header is its Transimages entry's: the page gets
    // the reference alone.
    if (!reusable)
        if (int e = text(dev, "[")) return fail(e);
    VmValue base = file;
    if (!binary) {
        const VmValue a85 = filterCreateEncode(ctx, file, SN_ASCII85Encode, VM_NULL);
        if (vmIsCode(a85)) return fail(int(a85));
        dev->imageChain[0] = base = a85;
        s->dataKind = 2;
    }
    const Compression c = chooseCompression(dev, s, im, grey);
    s->filter = c.filter;
    s->predictor = c.params.count == 3 && c.params.names[0] == SN_Predictor;
    std::snprintf(s->decodeText, sizeof s->decodeText, "%s", c.name);
    if (c.filter) {
        const VmValue f = makeEncode(dev, base, c.filter, c.params);
        if (vmIsCode(f)) return fail(int(f));
        dev->imageChain[1] = f;
        if (!reusable)
            if (int e = text(dev, c.name)) return fail(e);
    }
    dev->oneBitBlack = 0;
    if (!reusable && !binary) {
        if (int e = text(dev, "/ASCII85Decode ")) return fail(e);
    } else if (!reusable && c.filter) {
        if (int e = text(dev, " ")) return fail(e);
    }
    if (ownMask) {
        // The mask in a file of its own, copied before the image's data.
        const VmValue mf = xlatTempOpen(dev, "msk");
        if (vmIsCode(mf)) return fail(int(mf));
        dev->maskFile = mf;
        if (int e = fileText(mf, "mskimg3\n")) return fail(e);
        const uint64_t maskBytes = s->maskBytesLeft;
        Compression mc;
        const int method = job->filterMono;
        if (method == SN_CCITTFaxEncode) ccittForm(&mc, int32_t(mw));
        else if ((method == SN_LZWEncode || method == SN_FlateEncode) && maskBytes > 128)
            predictorForm(&mc, method, job->predictorMono != 0, int32_t(mw), 1);
        if (mc.filter) {
            const VmValue f = makeEncode(dev, mf, mc.filter, mc.params);
            if (vmIsCode(f)) return fail(int(f));
            dev->maskChain = f;
            std::snprintf(dev->scratch, sizeof dev->scratch, "[%s", mc.name);
        } else {
            std::snprintf(dev->scratch, sizeof dev->scratch, "[/SubFileDecode<</EODString()/EODCount %llu>>",
                          static_cast<unsigned long long>(maskBytes));
        }
        if (int e = text(dev, dev->scratch)) return fail(e);
    }
    // The operand line.
    // (A duotone's samples are its indices, 0 to 255.)
    const bool dflt = !s->duotoneInks && (!im->decode || dev->separations || kind == 0 || s->hifi);
    if (s->duotoneInks) {
        if (int e = text(dev, "[0 255 8] ")) return fail(e);
    } else if (!dflt) {
        if (int e = xlatWriteDecode(dev, im->decode, s->sourceComponents)) return fail(e);
    }
    const int ip = im->interpolate[0] ? 1 : 0, mip = im->interpolate[kind == 0 ? 0 : 1] ? 1 : 0;
    if (reusable && kind == 1)
        std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d %d %d %d /Imd%d rimg\n", dflt ? 1 : 0, ip,
                      int(s->outWidth), int(s->outHeight), int(s->components), int(id));
    else if (reusable)
        std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d %d %d %d %d /Imd%d rbmask\n", dflt ? 1 : 0, ip, mip,
                      int(mw), int(mh), int(s->components), int(id));
    else if (kind == 0)
        std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d %d\n", mip, int(s->outWidth), int(s->outHeight));
    else if (kind == 1 && s->hifi)
        std::snprintf(dev->scratch, sizeof dev->scratch, " 1 %d %d %d", ip, int(s->outWidth), int(s->outHeight));
    else if (kind == 1)
        std::snprintf(dev->scratch, sizeof dev->scratch, " %d %d %d %d %d\n", dflt ? 1 : 0, ip, int(s->outWidth),
                      int(s->outHeight), int(s->components));
    else if (!ownMask)
        std::snprintf(dev->scratch, sizeof dev->scratch, " %d %d %d %d %d %d\n", dflt ? 1 : 0, ip, mip, int(mw),
                      int(mh), int(s->components));
    else
        std::snprintf(dev->scratch, sizeof dev->scratch, " %d %d %d %d %d %d %d %d\n", dflt ? 1 : 0, ip, mip,
                      int(s->outWidth), int(s->outHeight), int(mw), int(mh), int(s->components));
    if (int e = text(dev, dev->scratch)) return fail(e);
    if (kind == 1 && s->hifi) {
        // The colour's key last: hfimg and ccimg take its Transhifis or Transspots entry.
        int e = hifi >= 0 ? xlatWriteString(dev, dev->pageFile, job->hifis[hifi].name, job->hifis[hifi].nameLength, 0)
                          : xlatWriteString(dev, dev->pageFile, job->spots[custom].key, job->spots[custom].keyLength, 0);
        if (!e) e = text(dev, "\n");
        if (e) return fail(e);
    }
    if (kind == 2 && !l3 && !bmask) {
        dev->maskExpansion = static_cast<uint8_t*>(memAlloc(ctx, size_t(mw) + 7));
        if (!dev->maskExpansion) return fail(E_VMerror);
    }
    return 0;
}

int xlatImageData(XlatDevice* dev, const ImageRecord* im) {
    XlatImageState* s = dev->image;
    if (!s || dev->clipEmpty) return 0;
    const int32_t rows = std::max(1, im->rowCount);
    for (int32_t i = 0; i < rows; ++i) {
        const uint8_t* row = im->hasData && im->data ? im->data + int64_t(i) * im->rowBytes : nullptr;
        const uint8_t* mask = im->hasMask && im->maskData ? im->maskData + int64_t(i) * im->maskRowBytes : nullptr;
        const int64_t srcRow = s->sixteen ? int64_t(s->srcWidth) * s->sourceComponents * 2
                               : s->kind == 0 ? (int64_t(s->srcWidth) + 7) / 8
                                              : int64_t(s->srcWidth) * s->sourceComponents;
        if (row && im->rowBytes < srcRow) return E_rangecheck;
        if (mask && im->maskRowBytes < (int64_t(s->maskWidth) + 7) / 8) return E_rangecheck;
        if (s->kind == 2 && s->bmask) {
            if (!row || !mask) return E_typecheck;
            if (s->rowsSeen >= s->srcHeight) continue;
            ++s->rowsSeen;
            if (int e = writeSpans(dev, convertRow(dev, row, s->srcWidth), mask, s->srcWidth, s->components)) return e;
            continue;
        }
        if (s->kind == 2 && mask)
            if (int e = writeMaskRow(dev, mask)) return e;
        if (!row) continue;
        if (int e = imageRow(dev, row)) return e;
    }
    return 0;
}

namespace {

// The data file of an identified image, handed to the registry and kept
// for the job (the temporary file then stays until the job's end).
int keepUse(XlatDevice* dev, const XlatImageState* s, int64_t count, bool* kept) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    *kept = false;
    XlatImageUse* use = findUse(job, s->sdkId);
    if (!use) {
        // Past the limit an image is written where it stands (a reusable
        // one has no page data: its begin keeps it within the limit).
        if (job->imageUseCount >= kMaxImageUses) return 0;
        if (job->imageUseCount == job->imageUseCapacity) {
            const int32_t cap = job->imageUseCapacity ? job->imageUseCapacity * 2 : 8;
            auto* grown = static_cast<XlatImageUse*>(memAllocZero(ctx, sizeof(XlatImageUse) * size_t(cap)));
            if (!grown) return E_VMerror;
            if (job->imageUses) std::memcpy(grown, job->imageUses, sizeof(XlatImageUse) * size_t(job->imageUseCount));
            memFree(ctx, job->imageUses);
            job->imageUses = grown;
            job->imageUseCapacity = cap;
        }
        use = lowerUse(job, s->sdkId);
        const size_t after = size_t(job->imageUses + job->imageUseCount - use);
        if (after) std::memmove(use + 1, use, after * sizeof(XlatImageUse));
        ++job->imageUseCount;
        *use = XlatImageUse{};
    } else {
        // The identifier names another image now: the old data goes.
        if (use->file) objRelease(ctx, use->file);
        use->file = 0;
        if (std::strcmp(use->tag, dev->imageTag) != 0) xlatTempDelete(dev, use->tag);
    }
    use->id = s->sdkId;
    std::snprintf(use->tag, sizeof use->tag, "%s", dev->imageTag);
    *kept = true;
    char name[512];
    const VmValue f = fsOpenFile(ctx, xlatTempName(dev, name, use->tag), FM_READ, 0);
    if (vmIsCode(f)) return int(f);
    use->file = f;
    use->count = count;
    use->reusable = s->reusable ? 1 : 0;
    use->used = use->reusable;
    use->written = 0;
    use->rendered = dev->renderedImage;
    use->kind = s->kind;
    use->components = s->components;
    use->width = s->outWidth;
    use->height = s->outHeight;
    use->filter = s->filter;
    use->predictor = s->predictor;
    std::snprintf(use->decodeText, sizeof use->decodeText, "%s", s->decodeText);
    const int e = g_registry && g_registry->registerImage(ctx, uint32_t(use->id), nullptr, f, uint64_t(count)) == 0
                      ? 0
                      : E_ioerror;
    // The data is read again by its name when it is needed: a job of many
    // images holds no open file for each.
    fileClose(ctx, vmFileOf(f), 0);
    return e;
}

}  // namespace

int xlatImageEnd(XlatDevice* dev) {
    XlatImageState* s = dev->image;
    if (!s) return 0;
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    int err = padRows(dev);
    if (int e = closeChains(dev); !err) err = e;
    int64_t maskCount = 0, count = 0;
    if (!err && dev->maskFile) {
        fileFlushChain(ctx, vmFileOf(dev->maskFile));
        maskCount = fileTell(vmFileOf(dev->maskFile));
        releaseValue(ctx, &dev->maskFile);
    }
    if (!err) err = fileWriteBytes(ctx, dev->imageFile, reinterpret_cast<const uint8_t*>("\n"), 1);
    if (!err) err = fileFlushChain(ctx, vmFileOf(dev->imageFile));
    if (!err) count = fileTell(vmFileOf(dev->imageFile));
    releaseValue(ctx, &dev->imageFile);
    if (!err && (count < 0 || maskCount < 0)) err = E_ioerror;
    const bool comments = job->options & XLAT_OPT_COMMENTS;
    bool kept = false;
    if (s->reusable) {
        // Its data is its Transimages entry: the page has its reference.
        if (!err) err = keepUse(dev, s, count, &kept);
        if (!err) err = text(dev, "Q\n");
        if (!kept) xlatTempDelete(dev, dev->imageTag);
        dropImage(dev);
        dev->written = dev->imageWritten;
        return err;
    }
    if (!err && comments) {
        std::snprintf(dev->scratch, sizeof dev->scratch, "%%%%BeginData: %lld %s Bytes\n",
                      static_cast<long long>(count + maskCount), dataWord(s->dataKind));
        err = text(dev, dev->scratch);
    }
    auto copy = [&](const char* tag) {
        char name[512];
        const VmValue f = fsOpenFile(ctx, xlatTempName(dev, name, tag), FM_READ, 0);
        if (vmIsCode(f)) return int(f);
        // The page's buffered text goes first.
        int e = fileFlushBuffer(ctx, vmFileOf(dev->pageFile));
        if (!e) e = fileCopyToFile(ctx, vmFileOf(f), dev->pageFile);
        fileClose(ctx, vmFileOf(f), 0);
        objRelease(ctx, f);
        return e;
    };
    if (!err && maskCount) err = copy("msk");
    if (!err) err = copy(dev->imageTag);
    // The data ended with a line feed.
    if (!err) job->column = 0;
    if (!err && comments) err = text(dev, "%%EndData\n");
    if (!err) err = text(dev, "Q\n");
    if (maskCount || s->kind == 2) xlatTempDelete(dev, "msk");
    // An identified image's data stays for the registry.
    if (!err && s->sdkId > 0 && !maskCount) err = keepUse(dev, s, count, &kept);
    if (!kept) xlatTempDelete(dev, dev->imageTag);
    dropImage(dev);
    dev->written = dev->imageWritten;
    return err;
}

// --- Inline images of the capture layers ---------------------------------------------------------

namespace {

// The encoders of one string: ASCII85 over the layer's output, and the
// string's compression over it (rows: the rows this string holds).
int openInlineString(XlatDevice* dev, int32_t rows) {
    XlatImageState* s = dev->image;
    // Level 1: hexadecimal strings, uncompressed.
    if (!(dev->job->options & XLAT_OPT_LEVEL2)) {
        const VmValue hex = filterCreateEncode(dev->ctx, dev->pageFile, SN_ASCIIHexEncode, VM_NULL);
        if (vmIsCode(hex)) return int(hex);
        dev->imageChain[0] = hex;
        s->rowsInString = 0;
        return 0;
    }
    const VmValue a85 = filterCreateEncode(dev->ctx, dev->pageFile, SN_ASCII85Encode, VM_NULL);
    if (vmIsCode(a85)) return int(a85);
    dev->imageChain[0] = a85;
    s->rowsInString = 0;
    if (!s->inlineFilter) return 0;
    EncodeParams p{};
    const int32_t columns = s->srcWidth;
    switch (s->inlineFilter) {
    case SN_DCTEncode: p = {{SN_Columns, SN_Rows, SN_Colors}, {columns, rows, s->inlineColours}, 3, s->inlineQuality, 0}; break;
    case SN_CCITTFaxEncode: p = {{SN_K, SN_Columns, SN_BlackIs1}, {-1, columns, 1}, 3, 0, 0}; break;
    default:
        if (s->inlinePredictor) p = {{SN_Predictor, SN_Columns, SN_Colors}, {2, columns, s->inlineColours}, 3, 0, 0};
        break;
    }
    const VmValue f = makeEncode(dev, a85, s->inlineFilter, p);
    if (vmIsCode(f)) return int(f);
    dev->imageChain[1] = f;
    return 0;
}

// The next string of ilarray: the last one ended (its encoders write their ends and "~>").
int nextInlineString(XlatDevice* dev) {
    XlatImageState* s = dev->image;
    if (int e = closeChains(dev)) return e;
    if (int e = text(dev, (dev->job->options & XLAT_OPT_LEVEL2) ? "\n<~" : "\n<")) return e;
    return openInlineString(dev, std::min(s->rowsPerString, s->srcHeight - s->rowsSeen + 1));
}

// One row (a source row, or with converted an output row) into the current string.
int inlineRow(XlatDevice* dev, const uint8_t* row, bool converted) {
    XlatImageState* s = dev->image;
    if (s->rowsSeen >= s->srcHeight) return 0;
    ++s->rowsSeen;
    if (s->rowsInString == s->rowsPerString)
        if (int e = nextInlineString(dev)) return e;
    ++s->rowsInString;
    const uint8_t* out = s->kind == 0 || converted ? row : convertRow(dev, row, s->srcWidth);
    const size_t bytes = s->kind == 0 ? size_t(s->srcWidth + 7) / 8 : size_t(s->srcWidth) * size_t(s->components);
    return writeChain(dev, out, bytes);
}

}  // namespace

int xlatInlineImageOperator(XlatDevice* dev, int32_t kind) {
    // Level 1 (stencils only): the operand form; ilcmsk takes a dictionary.
    if (!(dev->job->options & XLAT_OPT_LEVEL2)) return text(dev, "}ilmsk\n");
    // The dictionary forms of image (of any component count) and imagemask.
    return text(dev, kind == 0 ? " >>ilcmsk\n" : " >>ilimg Q\n");
}

int xlatInlineImageBegin(XlatDevice* dev, ImageRecord* im) {
    XlatJob* job = dev->job;
    if (!job) return 0;
    if (dev->image) return E_limitcheck;
    // An image the SDK identified cannot be inline: its data is the registry's.
    if (dev->imageId > 1) return E_typecheck;
    if (dev->clipEmpty || !dev->pageFile || im->kind > 1) {
        im->paintsNothing = 1;
        return 0;
    }
    VmContext* ctx = dev->ctx;
    const int32_t kind = im->kind;
    const int64_t w = im->width[0], h = im->rows[0];
    if (w < 1 || h < 1) return 0;
    if (w > kMaxSide || h > kMaxSide) return E_limitcheck;
    int32_t n = 1, space = -1;
    if (kind != 0) {
        if (im->bitsPerComponent != 8 && im->bitsPerComponent != 16) return 0;
        if (int e = deviceComponents(dev, im, &n, &space)) return e;
        if (n < 1 || n > 32) return 0;
    } else if (im->bitsPerComponent != 1) {
        return 0;
    }
    float unit[6];
    if (!unitSquareMatrix(im->matrix, w, h, unit)) return 0;
    const GsState* gs = gsCurrent(ctx);
    const bool overprint = gs && (gs->sp.paintFlags & PF_OVERPRINT);
    XlatColour colour{};
    int32_t plateWhich = -1;
    if (kind == 0) {
        if (int e = xlatCaptureColour(dev, gs, &colour)) return e;
        if (colour.skip) return 0;
    } else if (dev->separations && !marksPlate(dev, im->colour, n, &plateWhich)) {
        // Not on this plate: its knock-out, or nothing under overprint.
        if (overprint) return 0;
        if (int e = xlatFlushPending(dev, 0)) return e;
        const XlatWritten before = dev->written;
        int e = text(dev, "q\n");
        if (!e) e = xlatWriteMatrixRelative(dev, unit);
        if (!e) e = text(dev, "rm\n0 0 1 1 re 1 g f\nQ\n");
        dev->written = before;
        return e;
    }
    const int32_t components = kind == 0 ? 1 : plateWhich >= 0 ? 1 : n;
    // Level 1 (stencils in a level 1 cell's glyphs): hexadecimal strings of
    // at most 32,763 bytes. A cell's glyph is cached, where only imagemask
    // may paint, and level 1 has no forms: no other image comes here.
    const bool l1 = !(job->options & XLAT_OPT_LEVEL2);
    if (l1 && kind != 0) return E_limitcheck;
    const int64_t stringBytes = l1 ? kXlatInlineStringBytesLevel1 : kXlatInlineStringBytes;
    if (w * components > stringBytes) return E_limitcheck;
    // A cell's text is kept whole in its record: its images are bounded.
    if (w * h * components > kMaxInlineBytes) return E_limitcheck;

    if (int e = xlatFlushPending(dev, 0)) return e;
    if (int e = xlatSelectHalftone(dev)) return e;
    if (int e = xlatSelectTransfer(dev)) return e;
    auto* s = static_cast<XlatImageState*>(memAllocZero(ctx, sizeof(XlatImageState)));
    if (!s) return E_VMerror;
    s->device = dev;
    s->inlineImage = 1;
    s->kind = uint8_t(kind);
    s->sixteen = kind != 0 && im->bitsPerComponent == 16;
    s->sourceComponents = n;
    s->notPlainImage = kind != 1;
    s->plateComponent = plateWhich;
    s->components = kind == 0 ? 0 : components;
    setImageTransfers(dev, s, im->colour);
    s->resampler = &xlatNoResampling;
    s->srcWidth = s->outWidth = int32_t(w);
    s->srcHeight = s->outHeight = int32_t(h);
    s->rowsPerString = int32_t(stringBytes / (w * components));
    s->rowBuffer = static_cast<uint8_t*>(memAlloc(ctx, size_t(w) * size_t(std::max(n, 1))));
    dev->image = s;
    if (!s->rowBuffer) {
        dropImage(dev);
        return E_VMerror;
    }
    // The header goes to a file of its own: it follows the strings.
    std::snprintf(dev->imageTag, sizeof dev->imageTag, "ild_%d", int(job->imageCounter));
    const VmValue dict = xlatTempOpen(dev, dev->imageTag);
    if (vmIsCode(dict)) {
        dropImage(dev);
        return int(dict);
    }
    dev->imageFile = dict;
    const VmValue layer = dev->pageFile;
    dev->pageFile = dict;
    const int32_t column = job->column;
    job->column = 0;
    int err = 0;
    // A level 1 cell's stencil is painted in its glyph's colour.
    if (kind == 0 && dev->level1Cell) {
        dev->pageFile = layer;
        err = xlatCellGlyphColour(dev, &colour);
        dev->pageFile = dict;
        if (err == VM_NOTHANDLED) {
            job->column = column;
            dev->pageFile = layer;
            dropImage(dev);
            im->paintsNothing = 1;
            return 0;
        }
    }
    if (kind == 0 && !err) err = xlatSetColour(dev, &colour, 0);
    dev->imageWritten = dev->written;
    if (!err) err = xlatWriteMatrixRelative(dev, unit);
    if (!err && kind != 0) {
        err = text(dev, "\nq ");
        if (!err && overprint != ((dev->written.flags & XLAT_WS_OVERPRINT) != 0)) {
            err = text(dev, overprint ? "O " : "o ");
            dev->written.flags ^= XLAT_WS_OVERPRINT;
        }
        if (!err) {
            if (dev->separations) {
                std::snprintf(dev->scratch, sizeof dev->scratch, "0 g q");
            } else if (space >= 0) {
                std::snprintf(dev->scratch, sizeof dev->scratch, "/S%d tsscs\nq ", int(space));
            } else {
                bool defaults = false;
                err = xlatUseDefaultSpaces(dev, &defaults);
                if (defaults) {
                    std::snprintf(dev->scratch, sizeof dev->scratch, "/%s tsscs\nq ", xlatDefaultSpaceKey(n));
                    job->procsets |= 0x80;
                } else {
                    std::snprintf(dev->scratch, sizeof dev->scratch, "/%s setcolorspace\nq ", spaceName(n));
                }
                job->processColours |= n == 1 ? 0x80u : 0xf0u;
                if (n == 4) job->cmykUsed = 1;
            }
            if (!err) err = text(dev, dev->scratch);
        }
    }
    if (!err) err = text(dev, "/ilindex 0 ;\n");
    if (!err && l1) {
        std::snprintf(dev->scratch, sizeof dev->scratch, "%d %d[%d 0 0 %d 0 -%d]", int(w), int(h), int(w), int(h), 0);
        err = text(dev, dev->scratch);
        if (!err) err = text(dev, "{ilarray ilindex get ilindex 1 add /ilindex ~");
        if (!err) err = xlatInlineImageOperator(dev, kind);
    } else if (!err && kind == 0) {
        std::snprintf(dev->scratch, sizeof dev->scratch,
                      "<< /ImageType 1/Width %d/Height %d/BitsPerComponent 1/Decode [1 0]\n/ImageMatrix [%d 0 0 %d 0 0]/DataSource\n",
                      int(w), int(h), int(w), int(h));
        err = text(dev, dev->scratch);
    } else if (!err) {
        std::snprintf(dev->scratch, sizeof dev->scratch,
                      components == 1 ? "<< /ImageType 1/Width %d/Height %d/BitsPerComponent 8/Decode [ "
                                      : "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent 8 /Decode [",
                      int(w), int(h));
        err = text(dev, dev->scratch);
        const bool dflt = !im->decode || dev->separations || plateWhich >= 0;
        char b[2][64];
        for (int32_t k = 0; k < components && !err; ++k) {
            const float base = dflt ? 0 : im->decode[2 * k], top = dflt ? 1 : im->decode[2 * k] + im->decode[2 * k + 1];
            std::snprintf(dev->scratch, sizeof dev->scratch, "%s %s ", xlatFormatNumber(b[0], base, 5),
                          xlatFormatNumber(b[1], top, 5));
            err = text(dev, dev->scratch);
        }
        if (!err) {
            std::snprintf(dev->scratch, sizeof dev->scratch,
                          components == 1 ? "]/ImageMatrix [%d 0 0 %d 0 0]/DataSource\n"
                                          : "]\n/ImageMatrix [%d 0 0 %d 0 0] /DataSource \n",
                          int(w), int(h));
            err = text(dev, dev->scratch);
        }
    }
    // The compression of the strings (chosen for the first one) decodes each in the data source.
    XlatInlineFilter f{};
    const int32_t firstRows = std::min<int32_t>(s->rowsPerString, int32_t(h));
    const size_t rowBytes = kind == 0 ? size_t(w + 7) / 8 : size_t(w) * size_t(components);
    if (!err && !l1)
        err = xlatInlineImageFilter(dev, kind == 0 ? 1 : 8, components, int32_t(w), firstRows,
                                    size_t(firstRows) * rowBytes, 1, &f);
    // Packed one-bit rows never go through the lossy DCT.
    if (kind == 0 && f.filter == SN_DCTEncode) {
        f = XlatInlineFilter{};
        dev->scratch[0] = 0;
    }
    if (!err && !l1) {
        s->inlineFilter = f.filter;
        s->inlinePredictor = f.predictor;
        s->inlineColours = f.colours;
        s->inlineQuality = f.quality;
        std::string source = "{ilarray ilindex get ";
        if (f.filter) source += dev->scratch;
        source += "ilindex 1 add /ilindex ~} bind";
        err = text(dev, source.c_str());
    }
    if (!err && !l1) err = xlatInlineImageOperator(dev, kind);
    job->column = column;
    dev->pageFile = layer;
    if (!err) err = text(dev, l1 ? "[<" : "[<~");
    if (!err) err = openInlineString(dev, firstRows);
    if (err) {
        dropImage(dev);
        if (kind != 0) dev->written = dev->imageWritten;
        return err;
    }
    job->procsets |= 0x4;
    if (!l1) job->level2Used = 1;
    return 0;
}

int xlatInlineImageData(XlatDevice* dev, const ImageRecord* im) {
    XlatImageState* s = dev->image;
    if (!s || !s->inlineImage) return 0;
    const int32_t rows = std::max(1, im->rowCount);
    const int64_t srcRow = s->sixteen ? int64_t(s->srcWidth) * s->sourceComponents * 2
                           : s->kind == 0 ? (int64_t(s->srcWidth) + 7) / 8
                                          : int64_t(s->srcWidth) * s->sourceComponents;
    for (int32_t i = 0; i < rows; ++i) {
        const uint8_t* row = im->hasData && im->data ? im->data + int64_t(i) * im->rowBytes : nullptr;
        if (!row) continue;
        if (im->rowBytes < srcRow) return E_rangecheck;
        if (int e = inlineRow(dev, row, false)) return e;
    }
    return 0;
}

int xlatInlineImageEnd(XlatDevice* dev) {
    XlatImageState* s = dev->image;
    if (!s || !s->inlineImage) return 0;
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    // Rows that did not come are zeros: the header reads every string.
    int err = 0;
    if (s->rowsSeen < s->srcHeight) {
        std::vector<uint8_t> zeros;
        try {
            zeros.assign(size_t(s->srcWidth) * size_t(std::max<int32_t>(s->components, 1)), 0);
        } catch (...) {
            err = E_VMerror;
        }
        while (!err && s->rowsSeen < s->srcHeight) err = inlineRow(dev, zeros.data(), true);
    }
    if (int e = closeChains(dev); !err) err = e;
    if (!err) err = fileFlushChain(ctx, vmFileOf(dev->imageFile));
    releaseValue(ctx, &dev->imageFile);
    if (!err) err = text(dev, "] /ilarray ~ ");
    if (!err) {
        char name[512];
        const VmValue f = fsOpenFile(ctx, xlatTempName(dev, name, dev->imageTag), FM_READ, 0);
        if (vmIsCode(f)) {
            err = int(f);
        } else {
            err = fileFlushBuffer(ctx, vmFileOf(dev->pageFile));
            if (!err) err = fileCopyToFile(ctx, vmFileOf(f), dev->pageFile);
            fileClose(ctx, vmFileOf(f), 0);
            objRelease(ctx, f);
        }
    }
    if (!err) job->column = 0;
    if (!err && s->kind != 0) err = text(dev, " Q ");
    const bool stencil = s->kind == 0;
    xlatTempDelete(dev, dev->imageTag);
    dropImage(dev);
    if (!stencil) dev->written = dev->imageWritten;
    return err;
}

void xlatAbandonImage(XlatDevice* dev) {
    if (dev->image || dev->imageFile) {
        dropImage(dev);
        dev->written = dev->imageWritten;
    }
}

void xlatSetImageRegistry(const XlatImageRegistry* registry) { g_registry = registry; }
const XlatImageRegistry* xlatImageRegistry() { return g_registry; }

int xlatInjectImage(XlatDevice* dev, const XlatInjectedImage* block) {
    VmContext* ctx = dev->ctx;
    if (!dev->job || block->id <= 0) return E_typecheck;
    if (dev->injectedOpen) return E_limitcheck;
    if (!g_registry) return E_ioerror;
    // Never painted by this job (its first painting wrote nothing, or the
    // registry knows the identifier from elsewhere): nothing to repeat.
    const XlatImageUse* use = findUse(dev->job, block->id);
    if (!use) return 0;
    ImageRecord im{};
    if (g_registry->fetchDescription(ctx, uint32_t(block->id), &im)) return E_ioerror;
    for (float v : block->matrix)
        if (!std::isfinite(v)) return E_rangecheck;
    std::memcpy(im.matrix, block->matrix, sizeof im.matrix);
    xlatGrowImageMarks(dev, &im);
    im.data = im.maskData = nullptr;
    im.hasData = im.hasMask = 0;
    im.rowCount = 0;
    dev->injectedOpen = 1;
    dev->imageId = block->id;
    int e = xlatEmitImage(dev, &im);
    // The image's state, should one have been made, ends with it.
    if (dev->image) {
        const int r = xlatImageEnd(dev);
        if (!e) e = r;
    }
    dev->injectedOpen = 0;
    dev->imageId = 0;
    return e;
}

int xlatWriteReusableImage(XlatDevice* dev, XlatImageUse* entry, VmValue file) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    const uint32_t o = job->options;
    if ((o & XLAT_OPT_SEPARATIONS) || (o & XLAT_OPT_BINARY) || !(o & XLAT_OPT_LEVEL3)) return E_typecheck;
    if (entry->kind != 1 && !(entry->kind == 2 && entry->rendered)) return E_typecheck;
    char b[256];
    std::snprintf(b, sizeof b, "/Imd%d ", int(entry->id));
    int err = xlatWriteText(ctx, file, b, &job->column);
    const char* name = entry->filter == SN_CCITTFaxEncode ? "/CCITTFaxDecode"
                       : entry->filter == SN_DCTEncode     ? "/DCTDecode"
                       : entry->filter == SN_LZWEncode     ? "/LZWDecode"
                       : entry->filter == SN_RunLengthEncode ? "/RunLengthDecode"
                       : entry->filter == SN_FlateEncode   ? "/FlateDecode"
                                                           : nullptr;
    if (!name)
        std::snprintf(b, sizeof b, "[/ASCII85Decode] [null]\n");
    else if (entry->filter == SN_CCITTFaxEncode)
        std::snprintf(b, sizeof b, "[/ASCII85Decode %s] [null <</K -1/Columns %d/BlackIs1 true>>]\n", name,
                      int(entry->width));
    else if (entry->predictor)
        std::snprintf(b, sizeof b, "[/ASCII85Decode %s] [null <</Predictor 2/Columns %d/Colors %d>>]\n", name,
                      int(entry->width), int(entry->components));
    else
        std::snprintf(b, sizeof b, "[/ASCII85Decode %s] [null null]\n", name);
    if (!err) err = xlatWriteText(ctx, file, b, &job->column);
    if (err) return err;
    if (!vmIsType(entry->file, VT_FILE)) return E_typecheck;
    if (entry->count < 0) return E_ioerror;
    const bool comments = o & XLAT_OPT_COMMENTS;
    if (comments) {
        std::snprintf(b, sizeof b, "%%%%BeginData: %lld ASCII Bytes\n", static_cast<long long>(entry->count + 6));
        err = xlatWriteText(ctx, file, b, &job->column);
    }
    if (!err) err = xlatWriteText(ctx, file, "rimgd\n", &job->column);
    if (!err) err = copyKept(dev, entry, entry->file, file);
    if (!err && comments) err = xlatWriteText(ctx, file, "%%EndData\n", &job->column);
    if (!err) err = xlatWriteText(ctx, file, ";\n", &job->column);
    return err;
}

void xlatFreeImageUses(XlatDevice* dev) {
    XlatJob* job = dev->job;
    if (!job) return;
    for (int32_t k = 0; k < job->imageUseCount; ++k) {
        XlatImageUse& u = job->imageUses[k];
        if (u.file) objRelease(dev->ctx, u.file);
        xlatTempDelete(dev, u.tag);
    }
    memFree(dev->ctx, job->imageUses);
    job->imageUses = nullptr;
    job->imageUseCount = job->imageUseCapacity = 0;
}
