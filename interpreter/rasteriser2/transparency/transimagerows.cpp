// The blending spaces' image-row procedures: one row of an image's samples,
// from the region's first image column, as samples of the blending space
// (one, three or four colourants, or the same led by a coverage sample where
// the image's stencil mask paints).
#include <algorithm>
#include <cstring>

#include "band.h"
#include "colour.h"
#include "devices.h"
#include "graphics.h"
#include "transparency.h"

namespace {

// Turns one row of an image into blending-space samples of 8 or 16 bits. The entry points at the
// end fix the bit depth and colour set, and row() then picks either the direct sample renderers or
// a conversion request sent to the device below. Both ways size the row with rowPixels, find its
// first sample with rowStart and, in mask mode 2, finish in coverageRow. The state's scratch row
// and the image state's conversion buffer hold intermediate samples that later rows overwrite. A
// row with no pixels returns 0 and leaves the out row untouched.
constexpr int kRoleImageRgb = 4;    // 0x10A07
constexpr int kRoleMarkOther = 5;   // 0x10A08
constexpr int kRoleAdditive = 7;    // 0x10A0A
constexpr int kRoleSubtractive = 8; // 0x10A0B

enum RowSet { RS_GRAY, RS_RGB, RS_CMYK, RS_NCOLOUR };

// The chain is taken when the state has a positive index for the role, or when the image's own
// colour carries a profile. Any soft mask depth other than zero rules it out, whatever the
// profiles say.
bool rowTakesChain(const TransState* st, const ImageRecord* im, RowSet set) {
    if (st->softMaskDepth != 0) return false;
    const int32_t role = st->roleIndex[set == RS_RGB ? kRoleImageRgb : kRoleMarkOther];
    return role > 0 || (im->colour && im->colour->profileIndex > 0);
}

// The samples a pixel of the row holds, as the sample converters read them.
int32_t samplesPerPixel(const ImageRecord* im) {
    // The order of the tests matters: a DeviceN colour takes its count from colorantCount and a
    // Separation has one sample, so the count bits of family are read for the remaining families
    // alone. The result is at least 1, which lets rowPixels divide by it.
    const ColourRecord* c = im->colour;
    if (!c) return std::max(im->components, 1);
    if (c->family & FAM_DEVICEN) return std::max<int32_t>(c->colorantCount, 1);
    if (c->family & FAM_SEPARATION) return 1;
    return std::max<int32_t>(int32_t(c->family & FAM_COUNT), 1);
}

// The pixels of the row from the region's first image column: no more than
// the image is wide, nor than the row's bytes hold.
int32_t rowPixels(const TransState* st, const ImageRecord* im, const BlendImageState* is, int bits) {
    // A negative first column or an empty row gives no pixels, so rowStart is not reached with an
    // offset before the data.
    if (st->firstImageColumn < 0 || im->rowBytes <= 0) return 0;
    // Whole pixels the bytes can hold: 300 bytes of four 8-bit samples hold 75. With 100 pixels
    // wanted, a width of 80 and a first column of 10, the row is min(100, 80, 75) - 10 = 65
    // pixels.
    const int64_t held = int64_t(im->rowBytes) / (int64_t(samplesPerPixel(im)) * (bits / 8));
    const int64_t d = std::min({int64_t(is->pixels), int64_t(im->width[0]), held}) - st->firstImageColumn;
    return d > 0 ? int32_t(d) : 0;
}

// Skips whole pixels: column 10 of a four-sample, 16-bit image starts 10 * 4 * 2 = 80 bytes in.
// The caller must have had a positive count from rowPixels first, since neither the column nor the
// data pointer is checked here.
const uint8_t* rowStart(const TransState* st, const ImageRecord* im, int bits) {
    return im->data + size_t(st->firstImageColumn) * size_t(samplesPerPixel(im)) * size_t(bits / 8);
}

// The state's scratch row, grown to bytes; null without memory.
uint8_t* scratch(VmContext* ctx, TransState* st, size_t bytes) {
    // A row that is already large enough is reused as it is, with the last row's samples still in
    // it.
    if (st->scratchRow && st->scratchRowBytes >= bytes) return reinterpret_cast<uint8_t*>(st->scratchRow);
    auto* p = static_cast<uint16_t*>(memAlloc(ctx, std::max<size_t>(bytes, 2)));
    if (!p) return nullptr;
    // The old row is freed after the new one is obtained, so a failed allocation leaves the state
    // with a valid row and its true size. Old samples are not copied, and pointers from an earlier
    // call are invalid once the row grows.
    memFree(ctx, st->scratchRow);
    st->scratchRow = p;
    st->scratchRowBytes = std::max<size_t>(bytes, 2);
    return reinterpret_cast<uint8_t*>(p);
}

bool maskBit(const ImageRecord* im, int64_t m) {
    // Columns outside the mask's width or its row bytes count as not painted, as does an image
    // without mask data, so callers may pass any column.
    if (!im->maskData || m < 0 || m >= im->width[1] || m / 8 >= im->maskRowBytes) return false;
    // The leftmost pixel is the highest bit of its byte: column 10 is byte 1, shifted right by 7 -
    // 2 = 5.
    return (im->maskData[m / 8] >> (7 - m % 8)) & 1;
}

// Mask mode 2: each out pixel is full coverage and its samples where the
// stencil mask paints, else all zero. converted holds stride samples a pixel.
void coverageRow(const TransState* st, const ImageRecord* im, const uint8_t* converted, int32_t stride,
                 int32_t samples, int bits, int32_t count, void* out) {
    // Widths are raised to at least 1 because each may be the divisor below.
    const int64_t iw = std::max(im->width[0], 1), mw = std::max(im->width[1], 1);
    auto* o8 = static_cast<uint8_t*>(out);
    auto* o16 = static_cast<uint16_t*>(out);
    const auto* c16 = reinterpret_cast<const uint16_t*>(converted);
    // One coverage sample leads the colour samples, so four colourants take five samples a pixel
    // in the out row.
    const int32_t step = samples + 1;
    for (int32_t i = 0; i < count; ++i) {
        int64_t m = int64_t(i) + st->firstMaskColumn, from = i;
        // The coarser of image and mask is repeated to fit the other. With an image 100 wide and a
        // mask 50 wide, column 10 reads mask column 5; with the widths exchanged, out pixel 10
        // keeps its mask column and takes converted pixel 10 * 50 / 100 = 5. That index is held to
        // count - 1, the last pixel that was converted.
        if (mw < iw)
            m = m * mw / iw;
        else
            from = std::min<int64_t>(int64_t(i) * iw / mw, count - 1);
        const bool on = maskBit(im, m);
        const size_t at = size_t(i) * size_t(step);
        if (bits == 8) {
            o8[at] = on ? 255 : 0;
            // stride and samples differ for RGB, where the converted row has four samples a pixel
            // and three are copied.
            for (int32_t k = 0; k < samples; ++k) o8[at + 1 + k] = on ? converted[from * stride + k] : 0;
        } else {
            o16[at] = on ? 0xffff : 0;
            for (int32_t k = 0; k < samples; ++k) o16[at + 1 + k] = on ? c16[from * stride + k] : 0;
        }
    }
}

int grayRow(VmContext* ctx, TransState* st, const ImageRecord* im, const BlendImageState* is, void* out, int bits) {
    const int32_t d = rowPixels(st, im, is, bits);
    if (d == 0 || !im->data) return 0;
    const uint8_t* src = rowStart(st, im, bits);
    const size_t bytes = size_t(bits / 8);
    uint8_t* dst = static_cast<uint8_t*>(out);
    // In mask mode 1 the renderer writes straight to the out row. Otherwise the samples go to the
    // scratch row, because the coverage samples spread the pixels out and the two layouts cannot
    // share a buffer.
    if (st->maskMode != 1) {
        dst = scratch(ctx, st, size_t(d) * bytes);
        if (!dst) return E_VMerror;
    }
    const TransGroup* g = st->currentGroup;
    // A group that stands for one separation asks for that colourant by name; a null name is
    // passed when there is no such channel.
    const VmValue wanted = g && g->separationChannel >= 0 ? g->separationName : VM_NULL;
    GsState* gs = gsCurrent(ctx);
    const uint32_t paintFlags = gs ? gs->sp.paintFlags : 0;
    // Overprint is switched off in the graphics state for this one call. The saved flags go back
    // before the error test, so a failed conversion cannot leave them changed.
    if (gs) gs->sp.paintFlags &= ~uint32_t(PF_OVERPRINT);
    int32_t status = 0;
    const int e = renderSamplesToSeparation(ctx, &status, src, im->colour, d, dst, wanted, 2, bits);
    if (gs) gs->sp.paintFlags = paintFlags;
    if (e) return e;
    const uint8_t* converted = dst;
    if (status == 1) {
        // The samples are the colourant's already.
        if (st->maskMode == 2)
            converted = src;
        else
            std::memmove(dst, src, size_t(d) * bytes);
    }
    // A status of 1 has made converted point at the source row itself, which saves a copy here.
    // Stride and samples are both 1, giving two samples a pixel in the out row.
    if (st->maskMode == 2) coverageRow(st, im, converted, 1, 1, bits, d, out);
    return 0;
}

// True when the DeviceN colourants are exactly these names in this order; the same names in
// another order do not match. Lengths are compared before the bytes, so the comparison stays
// within both strings.
bool namesAre(const ColourRecord* c, const char* const* names, int n) {
    if (!c || !(c->family & FAM_DEVICEN) || c->colorantCount != n || !c->names) return false;
    for (int i = 0; i < n; ++i) {
        const VmValue v = c->names[i];
        if (!vmIsName(v) || nameLength(v) != std::strlen(names[i]) ||
            std::memcmp(nameText(v), names[i], nameLength(v)) != 0)
            return false;
    }
    return true;
}

int cmykRow(VmContext* ctx, TransState* st, const ImageRecord* im, const BlendImageState* is, void* out, int bits) {
    // Inside a group for a single separation the row has one colourant, not four, so the gray
    // procedure does the work.
    if (st->currentGroup && st->currentGroup->separationChannel >= 0) return grayRow(ctx, st, im, is, out, bits);
    const int32_t d = rowPixels(st, im, is, bits);
    if (d == 0 || !im->data) return 0;
    const size_t bytes = size_t(bits / 8);
    uint8_t* dst = static_cast<uint8_t*>(out);
    if (st->maskMode != 1) {
        // Four samples a pixel: 100 pixels at 16 bits need 800 bytes.
        dst = scratch(ctx, st, size_t(d) * 4 * bytes);
        if (!dst) return E_VMerror;
    }
    uint64_t painted = 0;
    const int e = renderSamplesToCMYK(ctx, rowStart(st, im, bits), im->colour, d, dst, nullptr, &painted, bits);
    if (e) return e;
    if (st->maskMode == 2) coverageRow(st, im, dst, 4, 4, bits, d, out);
    return 0;
}

int rgbRow(VmContext* ctx, TransState* st, const ImageRecord* im, const BlendImageState* is, void* out, int bits) {
    static const char* const kRgb[3] = {"Red", "Green", "Blue"};
    static const char* const kCmyk[4] = {"Cyan", "Magenta", "Yellow", "Black"};
    ColourRecord* c = im->colour;
    // The family is changed in the shared colour record, so it is kept here and put back at the
    // end. Nothing between the two may return early, which is why errors are gathered in e.
    const uint32_t family = c ? c->family : 0;
    // DeviceN images of exactly the process colourants are device images for the call.
    if (namesAre(c, kRgb, 3))
        c->family = (family & ~uint32_t(FAM_DEVICEN | FAM_COUNT)) | 3;
    else if (namesAre(c, kCmyk, 4))
        c->family = (family & ~uint32_t(FAM_DEVICEN | FAM_COUNT)) | 4;
    int e = 0;
    if (st->currentGroup && st->currentGroup->separationChannel >= 0) {
        e = grayRow(ctx, st, im, is, out, bits);
    } else if (const int32_t d = rowPixels(st, im, is, bits); d > 0 && im->data) {
        const size_t bytes = size_t(bits / 8);
        // The RGB renderer's output is read with four samples a pixel, so the scratch row is sized
        // for four and is needed in every mask mode, unlike in the gray and CMYK procedures.
        uint8_t* conv = scratch(ctx, st, size_t(d) * 4 * bytes);
        uint64_t painted = 0;
        e = conv ? renderSamplesToRGB(ctx, rowStart(st, im, bits), c, d, conv, nullptr, &painted, bits) : E_VMerror;
        if (!e && st->maskMode == 2) {
            coverageRow(st, im, conv, 4, 3, bits, d, out);
        } else if (!e) {
            auto* o = static_cast<uint8_t*>(out);
            // Packs four-sample pixels into three: at 8 bits, pixel 2 goes from byte 8 of the
            // scratch row to byte 6 of the out row.
            for (int32_t i = 0; i < d; ++i) std::memcpy(o + size_t(i) * 3 * bytes, conv + size_t(i) * 4 * bytes, 3 * bytes);
        }
    }
    if (c) c->family = family;
    return e;
}

// --- Through the chain -------------------------------------------------------------------------
int chainRow(VmContext* ctx, TransState* st, const ImageRecord* im, const BlendImageState* is, void* out, int bits) {
    ColourRecord* c = im->colour;
    if (!c || !im->data) return 0;
    const int32_t d = rowPixels(st, im, is, bits);
    if (d == 0) return 0;
    const size_t bytes = size_t(bits / 8);
    const int32_t outComponents = std::max(is->components, 1);
    const uint32_t family = c->family;
    const uint8_t* src = rowStart(st, im, bits);
    uint32_t sourceModel = family & 0x1f;
    int32_t sourceIndex = c->profileIndex;
    if (family & (FAM_SEPARATION | FAM_DEVICEN)) {
        // The tint shortcut is tried when the image's component count differs from the one wanted
        // and the scratch row is already big enough. The row is not grown here; if it is too
        // small, the ordinary conversion below runs on the original samples.
        if ((family & FAM_SEPARATION) && std::max(im->components, 1) != outComponents &&
            st->scratchRowBytes >= size_t(d) * bytes * size_t(outComponents)) {
            const int t = transTintRowShortcut(ctx, c->space, outComponents, bits, src, d, st->scratchRow);
            if (t == E_VMerror) return t;
            if (t == VM_NOTHANDLED) {
                src = reinterpret_cast<const uint8_t*>(st->scratchRow);
                c->family = uint32_t(outComponents);
            }
        }
        // The colour's own samples: to four colourants, or to three.
        const size_t need = size_t(d) * 4 * bytes;
        // Room for four samples a pixel is required even when three are wanted, since the RGB
        // renderer's row is packed in place afterwards. The colour's family is put back on this
        // way out too.
        if (!is->conversion || is->conversionBytes < need) {
            c->family = family;
            return E_VMerror;
        }
        uint64_t painted = 0;
        int e = 0;
        if (outComponents > 3) {
            e = renderSamplesToCMYK(ctx, src, c, d, is->conversion, nullptr, &painted, bits);
            sourceModel = 4;
            sourceIndex = st->roleIndex[kRoleSubtractive];
        } else {
            e = renderSamplesToRGB(ctx, src, c, d, is->conversion, nullptr, &painted, bits);
            // Packing runs from the front, so each write lands at or before samples already read.
            // Pixel 0 is in place; at 8 bits pixel 1 moves from byte 4 to byte 3, which overlaps
            // and so needs memmove.
            for (int32_t i = 1; i < d && !e; ++i)
                std::memmove(is->conversion + size_t(i) * 3 * bytes, is->conversion + size_t(i) * 4 * bytes, 3 * bytes);
            sourceModel = 3;
            sourceIndex = st->roleIndex[(family & 0x1f) == 4 ? kRoleSubtractive : kRoleAdditive];
        }
        // Put back before the error is returned, because the tint shortcut may have changed the
        // family in the shared record.
        c->family = family;
        if (e) return e;
        src = is->conversion;
    }
    // A converter index set in the image state wins; otherwise one is looked up for the number of
    // out components.
    const int32_t destIndex =
        is->converterIndex > 0 ? is->converterIndex : transConverterIndex(st, uint32_t(outComponents), 0);
    // Mask mode 1 converts into the out row, the others into the conversion buffer.
    uint8_t* dst = static_cast<uint8_t*>(out);
    if (st->maskMode != 1) {
        if (!is->conversion || is->conversionBytes < size_t(d) * size_t(outComponents) * bytes) return E_VMerror;
        dst = is->conversion;
    }
    int e = 0;
    // With the same positive index at both ends and the same number of components there is nothing
    // to convert, and the samples are copied at most. Two indexes of 0 do not count as equal.
    if (sourceIndex == destIndex && sourceIndex > 0 && int32_t(sourceModel & 0x1f) == outComponents) {
        const size_t n = size_t(d) * size_t(outComponents);
        if (src != dst) std::memmove(dst, src, n * bytes);
    } else {
        ChainConvertRequest req{};
        req.sourceModel = sourceModel;
        req.sourceIndex = sourceIndex;
        req.sourceSamples = src;
        req.sourceBits = uint32_t(bits);
        req.destinationModel = is->family ? is->family : uint32_t(outComponents);
        req.destinationIndex = destIndex;
        req.destinationSamples = dst;
        req.destinationBits = uint32_t(bits);
        req.flags = im->interpolate[0] ? 3 : 1;
        req.pixelCount = uint64_t(d);
        // The conversion is asked of the devices after this one in the chain; with none below, the
        // row fails with a configuration error.
        DeviceNode* below = st->node ? st->node->next : nullptr;
        e = below ? devForwardControl(ctx, kControlChainConvert, &req, sizeof req, below) : E_configurationerror;
        if (e) return e;
    }
    const size_t samples = size_t(d) * size_t(outComponents);
    // Runs after the copy as well as after the conversion, and for spaces of four or more
    // components. An 8-bit sample of 0x30 becomes 0xcf.
    if (outComponents >= 4) {
        // Back to ink values.
        if (bits == 8)
            for (size_t i = 0; i < samples; ++i) dst[i] = uint8_t(~dst[i]);
        else
            for (size_t i = 0; i < samples; ++i) reinterpret_cast<uint16_t*>(dst)[i] = uint16_t(~reinterpret_cast<uint16_t*>(dst)[i]);
        // The ink flags are touched just for four components, both low overprint bits set, blend
        // mode 0 and a total alpha of exactly 1.
        if (outComponents == 4 && upBool(ctx, UPB_SimulateOverprint) && (is->ink.overprintFlags & 0x3) == 0x3 &&
            st->alpha.blendMode == 0 && st->alpha.fillAlpha * st->cumulativeFill == 1.0f) {
            const uint32_t white = bits == 8 ? 0xff : 0xffff;
            bool ink = false;
            // Stops at the first sample that differs from the full value for the depth, 0xff or
            // 0xffff.
            for (size_t i = 0; i < samples && !ink; ++i)
                ink = (bits == 8 ? dst[i] : reinterpret_cast<uint16_t*>(dst)[i]) != white;
            if (ink) {
                // Bit 0x4 replaces 0x2 and lasts: the branch below sets 0x2 when neither bit is
                // set, so a later row cannot take 0x4 back.
                st->inkFlags = (st->inkFlags | 0x4) & ~0x2u;
            } else if (!(st->inkFlags & 0x6)) {
                st->inkFlags |= 0x2;
            }
        }
    }
    // dst is the conversion buffer here, so the spread-out pixels go to a different row from the
    // one they are read from.
    if (st->maskMode == 2) coverageRow(st, im, dst, outComponents, outComponents, bits, d, out);
    return 0;
}

int row(VmContext* ctx, TransState* st, BlendImageArgs* args, void* imageState, void* out, int bits, RowSet set) {
    // Missing arguments are not an error: the row is skipped with 0 and out is not written.
    if (!args || !args->image || !imageState || !out) return 0;
    const ImageRecord* im = args->image;
    const auto* is = static_cast<const BlendImageState*>(imageState);
    // The chain is tested before the colour set, so the direct procedures see just the rows it
    // does not take.
    if (rowTakesChain(st, im, set)) return chainRow(ctx, st, im, is, out, bits);
    switch (set) {
    case RS_GRAY: return grayRow(ctx, st, im, is, out, bits);
    case RS_RGB: return rgbRow(ctx, st, im, is, out, bits);
    default: return cmykRow(ctx, st, im, is, out, bits);
    }
}

}  // namespace

int transGrayImageRow8(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    return row(ctx, st, args, is, out, 8, RS_GRAY);
}
int transGrayImageRow16(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    return row(ctx, st, args, is, out, 16, RS_GRAY);
}
int transRgbImageRow8(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    return row(ctx, st, args, is, out, 8, RS_RGB);
}
int transRgbImageRow16(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    return row(ctx, st, args, is, out, 16, RS_RGB);
}
int transCmykImageRow8(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    return row(ctx, st, args, is, out, 8, RS_CMYK);
}
int transCmykImageRow16(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    return row(ctx, st, args, is, out, 16, RS_CMYK);
}
// The N-colour set has no direct procedure of its own; when the chain is not taken, row() sends it
// to the CMYK one.
int transNColourImageRow8(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    return row(ctx, st, args, is, out, 8, RS_NCOLOUR);
}
int transNColourImageRow16(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    return row(ctx, st, args, is, out, 16, RS_NCOLOUR);
}
// Goes straight to the chain without asking rowTakesChain, so a soft mask does not turn it aside.
// The argument checks of row() are repeated here because chainRow reads the image at once.
int transChainImageRow8(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    if (!args || !args->image || !is || !out) return 0;
    return chainRow(ctx, st, args->image, static_cast<const BlendImageState*>(is), out, 8);
}
int transChainImageRow16(VmContext* ctx, TransState* st, BlendImageArgs* args, void* is, void* out) {
    if (!args || !args->image || !is || !out) return 0;
    return chainRow(ctx, st, args->image, static_cast<const BlendImageState*>(is), out, 16);
}
