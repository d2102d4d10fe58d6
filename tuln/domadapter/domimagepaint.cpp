// Image painting: an image or masked brush becomes one image (or stencil) for
// the device chain, fed a row at a time from the brush's frames by a staged
// step, the way the interpreter's own image operator feeds it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "colour.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "domimage.h"
#include "domimagedata.h"
#include "domimagepaint.h"
#include "dompassthrough.h"
#include "dompaint.h"
#include "domstroker.h"
#include "graphics.h"
#include "kplbitsamples.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "pdfcontentdetails.h"
#include "pdfobjects.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Rows of more bytes than this are refused: the chain's row fields are 32-bit.
constexpr uint64_t kMaxRowBytes = uint64_t(1) << 30;
// The slack for comparing boxes, in pixels for viewboxFitsFrame and in brush units for sameBox. A
// box that covers 100.0005 pixels fits a 100-pixel frame; one that covers 100.002 does not.
constexpr double kFit = 0.001;

// The step holds raw pointers detached from shared pointers, so their references are given back by
// hand. Clearing the pointer makes a second release harmless.
template <typename T>
void releaseRef(T*& p) {
    if (p) p->release();
    p = nullptr;
}

void freeBlock(VmContext* ctx, void* block) {
    if (block) memFree(ctx, block);
}

// The buffers, converters and the image record's own objects.
void releasePrepared(VmContext* ctx, DomImageStep* r) {
    freeBlock(ctx, r->scanLine);
    freeBlock(ctx, r->samples);
    freeBlock(ctx, r->maskSamples);
    freeBlock(ctx, r->imageRow);
    freeBlock(ctx, r->maskRow);
    // This function runs at the start of a preparation and again when the step ends, so the
    // pointers must not keep blocks already freed.
    r->scanLine = r->imageRow = r->maskRow = nullptr;
    r->samples = r->maskSamples = nullptr;
    releaseRef(r->imageReader);
    releaseRef(r->scaler);
    releaseRef(r->maskReader);
    if (r->args.outline) pathRelease(ctx, r->args.outline);
    r->args.outline = nullptr;
}

}  // namespace

// Reason 2 leaves everything with the step; any other reason releases it. The answer is 1 in both
// cases.
int domPaintImageCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    domReleaseImageStep(f->ctx, vmFrameDataAs<DomImageStep>(f));
    return 1;
}

// Gives back whatever the step holds, at whichever stage it stopped. An image still open on the
// device is ended first, while the rows, colour and decode array that the arguments point to still
// exist.
void domReleaseImageStep(VmContext* ctx, DomImageStep* r) {
    if (r->begun) {
        // Cleared before the call, so the image cannot be ended a second time from here.
        r->begun = 0;
        devImageEnd(ctx);
    }
    releasePrepared(ctx, r);
    // Decode and colour are not part of releasePrepared: stage 9 makes them before stage 10
    // prepares the arguments, and the preparation begins by calling releasePrepared.
    freeBlock(ctx, r->decode);
    r->decode = nullptr;
    if (r->colour) {
        colourRelease(ctx, r->colour);
        memFree(ctx, r->colour);
        r->colour = nullptr;
    }
    releaseRef(r->brush);
    releaseRef(r->imageFrame);
    releaseRef(r->maskFrame);
    releaseRef(r->fillBrush);
    releaseRef(r->softMaskBrush);
    releaseRef(r->alternatesBrush);
    releaseRef(r->optionalContent);
    releaseRef(r->imageDictionary);
    releaseRef(r->maskDictionary);
    freeBlock(ctx, r->alternates);
    r->alternates = nullptr;
}

// Stage 0 calls this for the alternate at alternateIndex. The alternate is painted as a nested
// image through domPaintImage, and stage 1 then collects the identifier the device gave it.
int domImageStepPaintAlternate(VmContext* ctx, DomImageStep* r) {
    if (!r->alternatesBrush || !r->alternates) return E_VMerror;
    shared_ptr<IDOMImageBrush> alternate;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            alternate = r->alternatesBrush->getAlternates()[r->alternateIndex]->getImageBrush();
            return 0;
        }))
        return e;
    return domPaintImage(ctx, alternate, true, false);
}

// Asks the device for the identifier of the alternate just painted and completes its record with
// the flags the PDF controls send later.
int domImageStepTakeAlternateId(VmContext* ctx, DomImageStep* r) {
    // Starts negative, so a device that does not take the control leaves a value the test below
    // refuses.
    int32_t id = -1;
    const int e = devControl(ctx, 0x20005, &id, sizeof id);
    if (e && e != VM_NOTHANDLED) return e;
    if (id < 0) return E_undefined;
    DomImageStep::AlternateRecord& a = r->alternates[r->alternateIndex];
    a.id = id;
    if (const int g = domGuard(ctx, E_typecheck, [&] {
            const auto alternate = r->alternatesBrush->getAlternates()[r->alternateIndex];
            a.defaultForPrinting = alternate->isDefaultForPrinting() ? 1 : 0;
            a.optionalContent = alternate->getOptionalContentDetails().get();
            return 0;
        }))
        return g;
    // Moves on only after the record is complete; stage 0 compares this index with the count to
    // decide whether another alternate follows.
    ++r->alternateIndex;
    return 0;
}

// Announces the soft mask to the device, then paints it as a nested image. The last argument makes
// domGetImageBrushKey use seed 1, so a picture that serves both as image and as mask has two keys.
int domImageStepPaintSoftMask(VmContext* ctx, DomImageStep* r) {
    const int c = devControl(ctx, 0x20008, nullptr, 0);
    // The mask has to be painted right after this control, so an answer that pushes other work
    // first cannot be honoured.
    if (c == VM_PUSHED) return E_undefinedresult;
    if (c && c != VM_NOTHANDLED) return c;
    return domPaintImage(ctx, shared_ptr<IDOMBrush>(r->softMaskBrush), true, true);
}

// Stage 4 runs this after the mask's own step has finished; the stored identifier is what
// domImageStepSendPdfControls passes on for the main image.
int domImageStepTakeSoftMaskId(VmContext* ctx, DomImageStep* r) {
    int32_t id = -1;
    const int e = devControl(ctx, 0x20005, &id, sizeof id);
    if (e && e != VM_NOTHANDLED) return e;
    if (id < 0) return E_undefined;
    r->softMaskId = id;
    return 0;
}

// Sends what belongs to the coming image: soft mask, alternates, optional content, dictionaries
// and the nested mark. Stage 10 calls it before devImageBegin, after the mask and alternates have
// received their identifiers. The first real error stops the sequence, while a control the device
// does not take counts as done.
int domImageStepSendPdfControls(VmContext* ctx, DomImageStep* r) {
    auto quiet = [ctx](int code, void* block, size_t size) {
        const int e = devControl(ctx, code, block, size);
        return e == VM_NOTHANDLED ? 0 : e;
    };
    if (r->softMaskBrush) {
        int32_t id = r->softMaskId;
        // A soft mask brush without an identifier means stage 4 did not complete, and the image
        // would be written without its mask.
        if (id < 0) return E_undefined;
        if (const int e = quiet(0x20006, &id, sizeof id)) return e;
    }
    if (r->alternateCount)
        if (const int e = quiet(0x20013, r->alternates, sizeof(DomImageStep::AlternateRecord) * r->alternateCount))
            return e;
    if (r->optionalContent)
        if (const int e = quiet(0x20012, r->optionalContent, sizeof(void*))) return e;
    if (r->imageDictionary)
        if (const int e = quiet(0x20009, r->imageDictionary, sizeof(void*))) return e;
    if (r->maskDictionary)
        if (const int e = quiet(0x2000a, r->maskDictionary, sizeof(void*))) return e;
    if (r->nested)
        if (const int e = quiet(0x20007, nullptr, 0)) return e;
    return 0;
}

namespace {

// True if the viewbox covers the whole frame. Viewboxes count 96 units to the inch: a frame 300
// pixels wide at 150 pixels per inch needs a width of 192, since 192 * 150 / 96 = 300.
bool viewboxFitsFrame(const RectTmpl<double>& box, const IImageFrame* frame) {
    return box.x == 0 && box.y == 0 &&
           std::fabs(box.width * frame->getXResolution() / 96.0 - double(frame->getWidth())) <= kFit &&
           std::fabs(box.height * frame->getYResolution() / 96.0 - double(frame->getHeight())) <= kFit;
}

// The viewport after the brush transform. Comparing these lets a mask and its picture match even
// if one uses the viewport and the other the transform to reach the same place.
RectTmpl<double> placed(const IDOMImageBrush* b) {
    RectTmpl<double> r = b->getViewport();
    b->getBrushTransform().transformRect(r);
    return r;
}

bool sameBox(const RectTmpl<double>& a, const RectTmpl<double>& b) {
    return std::fabs(a.x - b.x) <= kFit && std::fabs(a.y - b.y) <= kFit && std::fabs(a.width - b.width) <= kFit &&
           std::fabs(a.height - b.height) <= kFit;
}

// Sends a control whose "not taken" answer is harmless.
int quietControl(VmContext* ctx, int code, void* block = nullptr, size_t size = 0) {
    const int e = devControl(ctx, code, block, size);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Pixels run from the high bit down: pixel 10 lies in byte 1 under the bit 0x80 >> 2 = 0x20. Bits
// are only added, so callers clear the row first.
void setBit(uint8_t* row, int32_t x) { row[x >> 3] |= uint8_t(0x80 >> (x & 7)); }

// Reads the next line of a frame into the scan-line buffer.
void readLine(DomImageStep* r, IImageFrame* frame) { frame->readScanLine(r->scanLine, r->scanLineSize); }

// Samples of the painted part of the line just read: channels x width.
void lineSamples(DomImageStep* r, IBitSampleReader* reader, uint32_t channels, int32_t width, int32_t firstColumn,
                 uint16_t* out) {
    reader->setBuffer(r->scanLine);
    // The reader starts at the line's first pixel, so columns left of the visible part are passed
    // over sample by sample: 5 columns of 3 channels skip 15 samples.
    if (firstColumn > 0) reader->skipSamples(uint32_t(firstColumn) * channels);
    reader->readSamples(out, uint32_t(width) * channels);
}

// Puts the first components of each pixel at the arguments' depth.
void storeImageSamples(DomImageStep* r, const uint16_t* in, uint32_t channels) {
    // Channels past the colour components are dropped. With 4 channels and 3 components, pixel 2
    // is read from samples 8 to 10 and written to places 6 to 8. In the 8-bit case the samples
    // must already fit a byte, which the scaler or the frame's own depth sees to.
    const int32_t n = r->components;
    if (r->bits == 16) {
        auto* out = reinterpret_cast<uint16_t*>(r->imageRow);
        for (int32_t x = 0; x < r->imageWidth; ++x)
            for (int32_t c = 0; c < n; ++c) out[int64_t(x) * n + c] = in[int64_t(x) * channels + c];
        return;
    }
    uint8_t* out = r->imageRow;
    for (int32_t x = 0; x < r->imageWidth; ++x)
        for (int32_t c = 0; c < n; ++c) out[int64_t(x) * n + c] = uint8_t(in[int64_t(x) * channels + c]);
}

// Describes the rows made ready in this turn and hands them to the device. The half that has no
// row is cleared, so nothing of the previous call remains in the arguments.
int deliver(VmContext* ctx, DomImageStep* r) {
    ImageRecord& a = r->args;
    a.hasData = r->imageRowReady;
    a.hasMask = r->maskRowReady;
    a.data = r->imageRowReady ? r->imageRow : nullptr;
    a.rowBytes = r->imageRowReady ? r->imageRowBytes : 0;
    a.rowCount = r->imageRowReady ? 1 : 0;
    // With a mask row alone, the row number is the mask's own.
    a.firstRow = r->imageRowReady ? r->imageRowsDone : r->maskRowsDone;
    a.maskData = r->maskRowReady ? r->maskRow : nullptr;
    a.maskRowBytes = r->maskRowReady ? r->maskRowBytes : 0;
    a.maskRow = r->maskRowReady ? r->maskRowsDone : 0;
    const int e = devImageData(ctx, &a);
    // VM_NOTHANDLED must not leave here, because the row functions use that value to say that no
    // rows are left.
    return e == VM_NOTHANDLED ? 0 : e;
}

// Style 0.
int writePlainRow(VmContext* ctx, DomImageStep* r) {
    // Tells stage 11 that the image is complete.
    if (r->imageRowsDone >= r->imageHeight) return VM_NOTHANDLED;
    IImageFrame* frame = r->imageFrame;
    const uint32_t channels = frame->getNumChannels();
    const uint8_t depth = frame->getBPC();
    readLine(r, frame);
    // Palette indexes must keep their values: the 1-bit shortcut below would turn index 1 into
    // 255.
    const bool indexed = r->colour && (r->colour->family & FAM_INDEXED);
    if (depth == 8 && r->bits == 8) {
        // At 8 bits a sample is one byte, so the visible part begins firstColumn * channels bytes
        // into the line and needs no unpacking.
        const uint8_t* in = r->scanLine + int64_t(r->firstColumn) * channels;
        if (channels == uint32_t(r->components)) {
            std::memcpy(r->imageRow, in, size_t(r->imageRowBytes));
        } else {
            for (int32_t x = 0; x < r->imageWidth; ++x)
                for (int32_t c = 0; c < r->components; ++c)
                    r->imageRow[int64_t(x) * r->components + c] = in[int64_t(x) * channels + c];
        }
    } else if (depth == 1 && r->bits == 8 && !indexed && r->firstColumn == 0 &&
               channels <= uint32_t(r->components)) {
        // Turns bits straight into full-range bytes: a line starting with 0xA0 gives 255, 0, 255,
        // 0 and then zeros. It reads from the first bit of the line, which is why the condition
        // asks for firstColumn to be 0.
        const int64_t count = int64_t(r->components) * r->imageWidth;
        for (int64_t i = 0; i < count; ++i)
            r->imageRow[i] = (r->scanLine[i >> 3] >> (7 - (i & 7))) & 1 ? 255 : 0;
    } else {
        // The general way for any depth: unpack to 16-bit samples, scale them in place if the
        // depth changes, then store the colour components. Indexed images have no scaler and pass
        // through with their numbers unchanged.
        lineSamples(r, r->imageReader, channels, r->imageWidth, r->firstColumn, r->samples);
        if (r->scaler) r->scaler->scale(r->samples, r->samples, uint32_t(r->imageWidth) * channels);
        storeImageSamples(r, r->samples, channels);
    }
    r->imageRowReady = 1;
    return deliver(ctx, r);
}

// Styles 1 and 2: stencil rows.
int writeStencilRow(VmContext* ctx, DomImageStep* r) {
    // Stencils count their rows in maskRowsDone alone; imageRowsDone stays at 0.
    if (r->maskRowsDone >= r->maskHeight) return VM_NOTHANDLED;
    IImageFrame* frame = r->maskFrame;
    readLine(r, frame);
    const uint32_t channels = frame->getNumChannels();
    // A one-channel, 1-bit line is already in the stencil's layout and can be copied, provided
    // that it starts at column 0. Other lines are unpacked and tested sample by sample.
    if (r->style == kImageStencil && frame->getBPC() == 1 && r->firstColumn == 0 && channels == 1) {
        std::memcpy(r->maskRow, r->scanLine, size_t(r->maskRowBytes));
    } else {
        lineSamples(r, r->maskReader, channels, r->maskWidth, r->firstColumn, r->maskSamples);
        std::memset(r->maskRow, 0, size_t(r->maskRowBytes));
        // The extra channel is the last of a pixel; without one, the first channel is the mask.
        // Any sample other than 0 sets the bit.
        const uint32_t which = r->style == kImageStencilExtra ? channels - 1 : 0;
        for (int32_t x = 0; x < r->maskWidth; ++x)
            if (r->maskSamples[int64_t(x) * channels + which]) setBit(r->maskRow, x);
    }
    // A stencil's bits travel as the image's data.
    ImageRecord& a = r->args;
    a.hasData = 1;
    a.hasMask = 0;
    a.data = r->maskRow;
    a.rowBytes = r->maskRowBytes;
    a.rowCount = 1;
    a.firstRow = r->maskRowsDone;
    a.maskData = nullptr;
    a.maskRowBytes = 0;
    // Set although the bits travel as image data: stage 12 advances maskRowsDone by this flag, and
    // without it would report a row that was not set up.
    r->maskRowReady = 1;
    const int e = devImageData(ctx, &a);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Style 3: the frame's extra channel is the mask; masked-out pixels get the
// fill sample 0 so that nothing of them shows through a device that ignores
// the mask.
int writeOwnMaskRow(VmContext* ctx, DomImageStep* r) {
    // Image and mask come from the same line here, so imageRowsDone alone tells when the image
    // ends.
    if (r->imageRowsDone >= r->imageHeight) return VM_NOTHANDLED;
    IImageFrame* frame = r->imageFrame;
    const uint32_t channels = frame->getNumChannels();
    readLine(r, frame);
    std::memset(r->maskRow, 0, size_t(r->maskRowBytes));
    const int32_t n = r->components;
    if (frame->getBPC() == 8 && r->bits == 8) {
        const uint8_t* in = r->scanLine + int64_t(r->firstColumn) * channels;
        for (int32_t x = 0; x < r->imageWidth; ++x) {
            const uint8_t* px = in + int64_t(x) * channels;
            std::memcpy(r->imageRow + int64_t(x) * n, px, size_t(n));
            // The last channel decides the mask bit; the colour components before it go into the
            // image row.
            if (px[channels - 1]) setBit(r->maskRow, x);
        }
    } else {
        lineSamples(r, r->imageReader, channels, r->imageWidth, r->firstColumn, r->samples);
        for (int32_t x = 0; x < r->imageWidth; ++x) {
            uint16_t* px = r->samples + int64_t(x) * channels;
            // Read before the scaling, which is applied to the n colour samples alone. The mask
            // sample keeps the frame's own depth, where any value but 0 means painted.
            const bool on = px[channels - 1] != 0;
            if (on) setBit(r->maskRow, x);
            if (r->scaler) r->scaler->scale(px, px, uint32_t(n));
            // Written over the scaled samples, so a masked-out pixel goes to the device as zeros
            // on this path.
            if (!on) std::fill(px, px + n, uint16_t(0));
        }
        storeImageSamples(r, r->samples, channels);
    }
    r->imageRowReady = 1;
    r->maskRowReady = 1;
    return deliver(ctx, r);
}

// Styles 4 and 5: an image and a mask of their own heights, interleaved.
int writeMaskedRow(VmContext* ctx, DomImageStep* r) {
    bool image = false, mask = false;
    // The pair is complete only when both have run out; the shorter one may finish first.
    if (r->imageRowsDone >= r->imageHeight && r->maskRowsDone >= r->maskHeight) return VM_NOTHANDLED;
    // Decides whether this turn sends an image row, a mask row or both, so that the two advance at
    // the same relative pace.
    if (!domMaskedRowPlan(r->imageHeight, r->maskHeight, r->imageRowsDone, r->maskRowsDone, &image, &mask))
        return E_rangecheck;
    // Both frames read into the same scan line buffer. The mask row is therefore packed into its
    // own row before the image line is read over it.
    if (mask) {
        IImageFrame* frame = r->maskFrame;
        readLine(r, frame);
        const uint32_t channels = frame->getNumChannels();
        if (r->style == kImageMasked && frame->getBPC() == 1 && channels == 1) {
            std::memcpy(r->maskRow, r->scanLine, size_t(r->maskRowBytes));
        } else {
            // Column 0 is right here, because the preparation refuses a separate mask unless the
            // whole frame is painted.
            lineSamples(r, r->maskReader, channels, r->maskWidth, 0, r->maskSamples);
            std::memset(r->maskRow, 0, size_t(r->maskRowBytes));
            const uint32_t which = r->style == kImageMaskedExtra ? channels - 1 : 0;
            for (int32_t x = 0; x < r->maskWidth; ++x)
                if (r->maskSamples[int64_t(x) * channels + which]) setBit(r->maskRow, x);
        }
        r->maskRowReady = 1;
    }
    if (image) {
        IImageFrame* frame = r->imageFrame;
        const uint32_t channels = frame->getNumChannels();
        readLine(r, frame);
        // A straight copy needs equal depth and no surplus channels; anything else is unpacked,
        // scaled and stored component by component.
        if (frame->getBPC() == 8 && r->bits == 8 && channels == uint32_t(r->components)) {
            std::memcpy(r->imageRow, r->scanLine, size_t(r->imageRowBytes));
        } else {
            lineSamples(r, r->imageReader, channels, r->imageWidth, 0, r->samples);
            if (r->scaler) r->scaler->scale(r->samples, r->samples, uint32_t(r->imageWidth) * channels);
            storeImageSamples(r, r->samples, channels);
        }
        r->imageRowReady = 1;
    }
    return deliver(ctx, r);
}

}  // namespace

// Chooses the rows of the next turn from the heights hi and hm and the rows already sent, ri and
// rm. The taller one advances each turn, the other once the taller has passed its position. With 2
// image rows and 4 mask rows, the turns send both, mask, both, mask: the image rows come with mask
// rows 0 and 2.
bool domMaskedRowPlan(int32_t hi, int32_t hm, int32_t ri, int32_t rm, bool* image, bool* mask) {
    *image = *mask = false;
    // Heights of zero or less are refused, as the comparisons below divide by them.
    if (hi <= 0 || hm <= 0) return false;
    if (hi == hm) {
        *image = ri < hi;
        *mask = rm < hm;
    } else if (hi < hm) {
        *mask = rm < hm;
        // Counts the mask row about to be sent. Once the mask has run out this is 0 and the test
        // reads 1 > ri / hi, so image rows left over are still chosen.
        const double m = *mask ? 1 : 0;
        *image = ri < hi && (double(rm) + m) / hm > double(ri) / hi;
    } else {
        *image = ri < hi;
        // The same rule with the roles exchanged: the image leads and the mask follows.
        const double i = *image ? 1 : 0;
        *mask = rm < hm && (double(ri) + i) / hi > double(rm) / hm;
    }
    if (!*image && !*mask) {
        reportWarningMessage("KPL::domPaintImageRowMaskedMulti", "Error in image maths! Working around it!");
        if (rm < hm) *mask = true;
        else if (ri < hi) *image = true;
        else {
            reportWarningMessage("KPL::domPaintImageRowMaskedMulti", "Bad advance calculations!");
            return false;
        }
    }
    return true;
}

// Sends the next row or pair of rows by the step's style. The answer 0 means a row was delivered
// and VM_NOTHANDLED that none are left; anything else is an error.
int domPaintImageRows(VmContext* ctx, DomImageStep* r) {
    // Cleared for each turn, because stage 12 advances the row counts by these flags.
    r->imageRowReady = r->maskRowReady = 0;
    return domGuard(ctx, E_typecheck, [&]() -> int {
        switch (r->style) {
        case kImagePlain: return writePlainRow(ctx, r);
        case kImageStencil:
        case kImageStencilExtra: return writeStencilRow(ctx, r);
        case kImageOwnMask: return writeOwnMaskRow(ctx, r);
        case kImageMasked:
        case kImageMaskedExtra: return writeMaskedRow(ctx, r);
        default:
            reportWarningMessage("KPL::domPaintImageFetch", "Bad image style!");
            return E_typecheck;
        }
    });
}

// Moves edges that fall close to the middle of a device pixel outward by 0.001, so that rounding
// does not decide their side by chance. It works on the rectangle x, y, w, h as the matrix places
// it, and then rebuilds the matrix from the moved corners.
void domNudgeImageMatrix(float m[6], double x, double y, double w, double h) {
    const bool straight = m[1] == 0 && m[2] == 0;
    const bool turned = m[0] == 0 && m[3] == 0;
    // Under rotation or skew a corner has no single x or y edge to move, and a width or height of
    // 0 could not be divided by below.
    if ((!straight && !turned) || w == 0 || h == 0) return;
    double x0 = m[0] * x + m[2] * y + m[4], y0 = m[1] * x + m[3] * y + m[5];
    double x1 = m[0] * (x + w) + m[2] * (y + h) + m[4], y1 = m[1] * (x + w) + m[3] * (y + h) + m[5];
    auto nearHalf = [](double v) {
        const double f = v - std::floor(v);
        // Accepts fractions from about 0.4985 to 0.5005: an edge at 10.5 is moved, one at 10.51 is
        // not.
        return std::fabs(f - 0.4995) <= 0.001;
    };
    bool moved = false;
    auto push = [&](double& v, double other) {
        if (!nearHalf(v)) return;
        // The smaller edge goes down and the larger up, so the rectangle grows. With edges 10.5
        // and 20.2, the first becomes 10.499.
        v += v < other ? -0.001 : 0.001;
        moved = true;
    };
    // The second edge of each pair is compared with the first one's original place, not with the
    // place it was just moved to.
    const double ox0 = x0, oy0 = y0;
    push(x0, x1);
    push(x1, ox0);
    push(y0, y1);
    push(y1, oy0);
    if (!moved) return;
    if (straight) {
        // Scale first, then offset, so that the rectangle's corners land on the moved edges. For x
        // = 0 and w = 10, edges 10.499 and 20.2 give a scale of 0.9701 and an offset of 10.499.
        m[0] = float((x1 - x0) / w);
        m[3] = float((y1 - y0) / h);
        m[4] = float(x0 - m[0] * x);
        m[5] = float(y0 - m[3] * y);
    } else {
        // In a quarter turn device x follows image y, so the x extent is divided by the height and
        // the y extent by the width.
        m[2] = float((x1 - x0) / h);
        m[1] = float((y1 - y0) / w);
        m[4] = float(x0 - m[2] * y);
        m[5] = float(y0 - m[1] * x);
    }
}

namespace {

CTransformMatrix<double> widenMatrix(const float* m) { return CTransformMatrix<double>(m[0], m[1], m[2], m[3], m[4], m[5]); }

// The renderer keeps only the part of a large image that the clip can show.
int cropToClip(VmContext* ctx, DomImageStep* r, RectTmpl<double>& viewbox, RectTmpl<double>& viewport,
               const CDOMBrushMatrix& transform) {
    // Shrinks viewbox and viewport to the part inside the clip's bounds. Both stay as they are if
    // there is no clip shape or the saving would be small; both become empty if nothing is
    // visible, which the caller answers by painting nothing.
    GsState* gs = gsCurrent(ctx);
    CTransformMatrix<double> t = CTransformMatrix<double>::product(transform, widenMatrix(gs->sp.dm));
    // The matrix is inverted below to bring the clip back into the viewport's space.
    if (t.determinant() == 0) return E_rangecheck;
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip) || clip == 0) return 0;
    ShapeObj* shape = shapeOf(clip);
    RectTmpl<double> visible = RectTmpl<double>::emptyRect();
    // An empty clip shape leaves the visible part empty, so the image is cropped to nothing.
    if (!shapeIsEmpty(shape)) {
        // Bounds are widened to whole device pixels, so a partly covered pixel still receives its
        // image data.
        visible = RectTmpl<double>(std::floor(double(shape->xmin)), std::floor(double(shape->ymin)), 0, 0);
        visible.width = std::ceil(double(shape->xmax)) - visible.x;
        visible.height = std::ceil(double(shape->ymax)) - visible.y;
        t.invert();
        t.transformRect(visible);
        visible.intersect(viewport);
    }
    if (visible == viewport) return 0;
    const CTransformMatrix<double> toBox = CTransformMatrix<double>::fromRects(viewport, viewbox);
    if (!visible.isEmpty()) toBox.transformRect(visible);
    const double area = visible.isEmpty() ? 0 : visible.width * visible.height;
    // Cropping has to drop more than a quarter of the area. Of a 100 by 100 viewbox, a visible 80
    // by 100 (8000 against 7500) keeps the image whole, while 60 by 100 (6000) crops it.
    if (area >= 0.75 * viewbox.width * viewbox.height) return 0;
    IImageFrame* frame = r->imageFrame;
    const double xres = frame->getXResolution(), yres = frame->getYResolution();
    RectTmpl<double> box = RectTmpl<double>::emptyRect();
    if (!visible.isEmpty()) {
        // The crop runs along whole frame pixels, rounded outward. At 192 pixels per inch a
        // visible edge at 10.3 is pixel 20.6, rounds down to 20 and returns as 10 units. Cutting
        // through a pixel would shift or resample the picture.
        const double x0 = std::floor(visible.x * xres / 96), x1 = std::ceil(visible.right() * xres / 96);
        const double y0 = std::floor(visible.y * yres / 96), y1 = std::ceil(visible.bottom() * yres / 96);
        box = RectTmpl<double>(x0 * 96 / xres, y0 * 96 / yres, (x1 - x0) * 96 / xres, (y1 - y0) * 96 / yres);
        box.intersect(viewbox);
    }
    RectTmpl<double> port = box;
    // Uses the mapping between the old boxes, so it must come before they are overwritten; the
    // remaining part keeps its place and scale.
    if (!box.isEmpty()) CTransformMatrix<double>::fromRects(viewbox, viewport).transformRect(port);
    viewbox = box;
    viewport = port;
    // Stage 10 drops the key of a cropped image, since an incomplete picture must not stand in for
    // the whole one elsewhere.
    r->cropped = 1;
    return 0;
}

int allocRow(VmContext* ctx, uint8_t** row, uint64_t bytes) {
    // The upper limit also means that an accepted size fits the 32-bit row size fields of the
    // step.
    if (bytes == 0 || bytes > kMaxRowBytes) return E_rangecheck;
    *row = static_cast<uint8_t*>(memAllocZero(ctx, size_t(bytes)));
    return *row ? 0 : E_VMerror;
}

}  // namespace

// Fills the image arguments and makes the buffers, readers and scaler that the row functions use.
// Stage 10 calls it once colour and decode exist. It answers 0 when ready and VM_NOTHANDLED when
// no pixel would be painted; after an error, what was already made stays with the step and is
// released with it.
int domPrepareIargsForImageBrush(VmContext* ctx, DomImageStep* r) {
    // Comes before the arguments are cleared, because the outline to be released is held in them.
    releasePrepared(ctx, r);
    std::memset(&r->args, 0, sizeof r->args);
    r->args.preferredFilter = r->preferredFilter;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    return domGuard(ctx, E_typecheck, [&]() -> int {
        GsState* gs = gsCurrent(ctx);
        RectTmpl<double> viewport = r->brush->getViewport();
        RectTmpl<double> viewbox = r->brush->getViewbox();
        const CDOMBrushMatrix transform = r->brush->getBrushTransform();
        float inverse[6];
        // A separate mask rules out cropping, since its rows are read from the start and must
        // cover the same whole picture. The inverse itself is not used; it just shows that the
        // current matrix can be inverted.
        if (s->grossClipImages && r->imageFrame && !r->maskFrame && gsMatrixInvert(inverse, gs->sp.dm) &&
            (gs->devFlags & DEV_CLIP_TEST) && gs->clip)
            if (const int e = cropToClip(ctx, r, viewbox, viewport, transform)) return e;
        // Geometry follows the image if there is one. A stencil has just its mask frame.
        IImageFrame* frame = r->imageFrame ? r->imageFrame : r->maskFrame;
        if (!frame) {
            reportWarningMessage("KPL::domPrepareIargsForImageBrush", "Neither image nor mask?");
            return E_typecheck;
        }
        if (viewbox.isEmpty() || viewport.isEmpty()) return VM_NOTHANDLED;
        const double xres = frame->getXResolution(), yres = frame->getYResolution();
        const int64_t W = frame->getWidth(), H = frame->getHeight();
        // The chain counts pixels and rows in 32 bits.
        constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
        // Tested in 64 bits before widths and heights are narrowed to 32-bit fields.
        if (W > kMaxSide || H > kMaxSide) return E_limitcheck;
        if (r->maskFrame && (int64_t(r->maskFrame->getWidth()) > kMaxSide || int64_t(r->maskFrame->getHeight()) > kMaxSide))
            return E_limitcheck;
        const double px = viewbox.x * xres / 96, py = viewbox.y * yres / 96;
        const double pw = viewbox.width * xres / 96, ph = viewbox.height * yres / 96;
        // Written as negated comparisons so that a size that is not a number is turned away too.
        if (!(pw > 0) || !(ph > 0) || !std::isfinite(px + pw) || !std::isfinite(py + ph)) return VM_NOTHANDLED;
        // Whole pixels of the visible part, held to the frame before they become integers.
        auto span = [](double start, double size, int64_t limit, int64_t* first) {
            // Yields the first pixel touched and the number of pixels. A start of 2.5 and a size
            // of 3 in a frame of 10 touch pixels 2 to 5: the first is 2, the end is 6 and the
            // count is 4. The clamps to 0 and to the limit come before the conversion, so a huge
            // box cannot overflow the integer.
            const double c0 = std::max(0.0, std::floor(start));
            const double end = std::min(double(limit), std::ceil(start + size));
            *first = c0 >= double(limit) ? limit : int64_t(c0);
            return end > c0 ? int64_t(end - c0) : 0;
        };
        int64_t c0 = 0, r0 = 0;
        const int64_t width = span(px, pw, W, &c0), height = span(py, ph, H, &r0);
        if (width < 1 || height < 1) return VM_NOTHANDLED;
        // writeMaskedRow reads both frames from their first row and column, so a pair can only be
        // painted whole.
        if (r->imageFrame && r->maskFrame && (c0 || r0 || width != W || height != H)) {
            reportWarningMessage("KPL::domPrepareIargsForImageBrush",
                                 "Bad logic in handling of images with separate mask and image");
            return E_typecheck;
        }
        r->firstColumn = int32_t(c0);
        r->firstRow = int32_t(r0);
        // How far the viewbox starts inside the first pixel read. The matrix sends this point to 0
        // and the point pw further to 1: with a start of 2.5 and a size of 3, positions 0.5 and
        // 3.5 of the pixels read become 0 and 1. Viewport, brush transform and current matrix are
        // then applied in that order.
        const double fx = px - double(c0), fy = py - double(r0);
        CTransformMatrix<double> m(1 / pw, 0, 0, 1 / ph, -fx / pw, -fy / ph);
        m.postMultiply(CTransformMatrix<double>(viewport.width, 0, 0, viewport.height, viewport.x, viewport.y));
        m.postMultiply(transform);
        m.postMultiply(widenMatrix(gs->sp.dm));
        float* am = r->args.matrix;
        for (int i = 0; i < 6; ++i) am[i] = float(m[i]);
        // A matrix that flattens the image or leaves the range of a float gives it no area to
        // fill.
        if (!std::isfinite(am[0] * am[3] - am[1] * am[2]) || am[0] * am[3] - am[1] * am[2] == 0) return E_rangecheck;
        const double rx = std::floor(fx + 0.5), ry = std::floor(fy + 0.5);
        const double rw = std::floor(pw + 0.5), rh = std::floor(ph + 0.5);
        // The PDF output keeps the exact matrix; for the others the edges are moved off pixel
        // middles before the outline is made from the same matrix.
        if (!(r->paintFlags & DOM_PAINT_PDFOUT)) domNudgeImageMatrix(am, rx, ry, rw, rh);
        auto clampInt = [](double v) {
            // Half the integer range for each value, so that position plus size still fits in 32
            // bits.
            return int32_t(std::clamp(v, double(std::numeric_limits<int32_t>::min() / 2),
                                      double(std::numeric_limits<int32_t>::max() / 2)));
        };
        r->args.outline = pathFromIntRectSnapMatrix(ctx, am, clampInt(rx), clampInt(ry), clampInt(rw), clampInt(rh));
        if (!r->args.outline) return E_VMerror;
        // 1 for an upright image, 2 for a quarter turn and 0 for any other placement.
        r->args.orientation = (am[1] == 0 && am[2] == 0) ? 1 : (am[0] == 0 && am[3] == 0) ? 2 : 0;
        r->args.intent = gs->intent;
        // The value for a plain image; the stencil styles below replace it with 0 and the masked
        // styles with 2.
        r->args.kind = 1;
        r->imageWidth = int32_t(width);
        r->imageHeight = int32_t(height);
        r->args.width[0] = r->imageWidth;
        r->args.rows[0] = r->imageHeight;
        // A reader may ask for more room than the packed row (its raw row).
        uint64_t scan = std::max<uint64_t>(imageScanLineSize(frame->getWidth(), frame->getNumChannels(), frame->getBPC()),
                                           frame->getRawBytesPerRow());
        // The largest number of samples in one line, counted over the whole frame so that one
        // buffer serves any visible part.
        uint64_t widest = uint64_t(frame->getNumChannels()) * frame->getWidth();
        switch (r->style) {
        case kImageStencil:
        case kImageStencilExtra:
            if (!r->maskFrame) {
                reportWarningMessage("KPL::domPrepareIargsForImageBrush", "No mask frame?!?");
                return E_typecheck;
            }
            r->maskWidth = r->imageWidth;
            r->maskHeight = r->imageHeight;
            r->args.kind = 0;
            r->args.bitsPerComponent = 1;
            r->args.components = 1;
            r->args.colour = nullptr;
            r->bits = 1;
            r->components = 0;
            // Whole bytes for one bit per pixel: 10 pixels take (10 + 7) / 8 = 2 bytes.
            r->maskRowBytes = int32_t((int64_t(r->maskWidth) + 7) / 8);
            break;
        case kImageOwnMask:
        case kImageMasked:
        case kImageMaskedExtra:
            r->args.kind = 2;
            if (r->style == kImageOwnMask) {
                // The mask is a channel of the image itself and so shares its size; a separate
                // mask brings its own below.
                r->maskWidth = r->imageWidth;
                r->maskHeight = r->imageHeight;
            } else {
                if (!r->maskFrame) {
                    reportWarningMessage("KPL::domPrepareIargsForImageBrush", "No mask frame?!?");
                    return E_typecheck;
                }
                r->maskWidth = int32_t(r->maskFrame->getWidth());
                r->maskHeight = int32_t(r->maskFrame->getHeight());
            }
            r->maskRowBytes = int32_t((int64_t(r->maskWidth) + 7) / 8);
            r->args.width[1] = r->maskWidth;
            r->args.rows[1] = r->maskHeight;
            break;
        case kImagePlain: break;
        default:
            reportWarningMessage("KPL::domPrepareIargsForImageBrush", "Bad image style!");
            return E_typecheck;
        }
        if (r->maskFrame) {
            IImageFrame* mf = r->maskFrame;
            // Both frames are read into one scan line buffer, which has to hold the longer line of
            // the two.
            scan = std::max(scan, imageScanLineSize(mf->getWidth(), mf->getNumChannels(), mf->getBPC()));
            scan = std::max<uint64_t>(scan, mf->getRawBytesPerRow());
            widest = std::max(widest, uint64_t(mf->getNumChannels()) * mf->getWidth());
            shared_ptr<IBitSampleReader> reader;
            if (!IBitSampleReader::create(mf->getBPC(), reader)) return E_VMerror;
            // From here the step owns the reader, and releasePrepared gives it back, also when a
            // later allocation fails.
            r->maskReader = reader.detach();
            if (const int e = allocRow(ctx, reinterpret_cast<uint8_t**>(&r->maskSamples),
                                       uint64_t(mf->getNumChannels()) * mf->getWidth() * 2))
                return e;
        }
        if (r->style != kImagePlain)
            if (const int e = allocRow(ctx, &r->maskRow, uint64_t(r->maskRowBytes))) return e;
        if (r->style != kImageStencil && r->style != kImageStencilExtra) {
            IImageFrame* img = r->imageFrame;
            if (!img) return E_typecheck;
            // Depths up to 8 bits go to the device as 8 and deeper ones as 16: a 4-bit image is
            // sent in bytes, a 12-bit one in 16-bit samples.
            r->bits = img->getBPC() > 8 ? 16 : 8;
            r->args.bitsPerComponent = r->bits;
            r->components = r->colour ? colourComponentCount(r->colour) : 0;
            // The extra channel carries a mask, not colour. Fewer components than channels are
            // allowed, as the surplus is skipped while storing; more would read into the next
            // pixel.
            const uint32_t colourChannels = img->getNumChannels() - (img->hasExtraChannel() ? 1 : 0);
            if (r->components < 1 || uint32_t(r->components) > colourChannels) {
                reportWarningMessage("KPL::domPrepareIargsForImageBrush",
                                     "Image components do not match the colour space!");
                return E_typecheck;
            }
            r->args.components = r->components;
            r->args.colour = r->colour;
            r->args.decode = r->decode;
            // For 3 components of 8 bits and 100 pixels this is 300 bytes.
            const uint64_t rowBytes = (uint64_t(r->components) * r->bits * uint64_t(r->imageWidth) + 7) / 8;
            if (const int e = allocRow(ctx, &r->imageRow, rowBytes)) return e;
            r->imageRowBytes = int32_t(rowBytes);
            shared_ptr<IBitSampleReader> reader;
            if (!IBitSampleReader::create(img->getBPC(), reader)) return E_VMerror;
            r->imageReader = reader.detach();
            const shared_ptr<IDOMColorSpace> space = img->getColorSpace();
            const bool indexed = space && space->getColorSpaceType() == eDOMColorSpaceIndexed;
            // Samples of an indexed image are palette positions, and scaling would make them name
            // other colours.
            if (!indexed && img->getBPC() != r->bits) {
                shared_ptr<IBitScaler> scaler;
                if (!IBitScaler::create(img->getBPC(), r->bits, scaler)) return E_VMerror;
                r->scaler = scaler.detach();
            }
        }
        if (const int e = allocRow(ctx, &r->scanLine, scan)) return e;
        r->scanLineSize = scan;
        // Two bytes for each sample, since the readers deliver 16-bit values at any depth.
        if (const int e = allocRow(ctx, reinterpret_cast<uint8_t**>(&r->samples), widest * 2)) return e;
        // Rows are counted within the visible part. The frame's rows above it are skipped by stage
        // 10 before the first one is read.
        r->imageRowsDone = r->maskRowsDone = 0;
        return 0;
    });
}

namespace {

int makeDecode(VmContext* ctx, DomImageStep* r, const shared_ptr<IDOMColorSpace>& space, int components) {
    freeBlock(ctx, r->decode);
    r->decode = nullptr;
    return domMakeImageDecode(ctx, space, components, &r->decode);
}

}  // namespace

// Makes a pair of floats for each component: the low end of its range and the distance to the high
// end, not the high end itself. A range of -100 to 100 becomes -100 and 200. A null result with
// answer 0 means that no array is needed. The caller owns the array.
int domMakeImageDecode(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space, int components, float** out) {
    *out = nullptr;
    if (!space || components <= 0) return 0;
    const int32_t type = space->getColorSpaceType();
    // These two kinds of space get no decode array at all.
    if (type == eDOMColorSpaceIndexed || type == eDOMColorSpaceICCBased) return 0;
    auto* d = static_cast<float*>(memAlloc(ctx, sizeof(float) * 2 * size_t(components)));
    if (!d) return E_VMerror;
    bool plain = true;
    for (int c = 0; c < components; ++c) {
        float lo = 0, hi = 1;
        // Without a stated range the usual 0 to 1 applies; both values are set again in case the
        // call changed one of them.
        if (!space->getComponentRange(uint8_t(c), lo, hi)) lo = 0, hi = 1;
        d[2 * c] = lo;
        d[2 * c + 1] = hi - lo;
        plain = plain && lo == 0 && hi == 1;
    }
    // If all ranges are 0 to 1 the array would change nothing, so it is freed and null is
    // returned.
    if (plain) {
        memFree(ctx, d);
        return 0;
    }
    *out = d;
    return 0;
}

// Runs the step pushed by domPaintImage as a chain of stages. Stages 0 and 1 paint the alternates,
// 3 and 4 the soft mask, 8 sets the fill, 5 and 6 send image settings, 7 and 9 prepare the colour,
// 10 begins the image, 11 and 12 send rows, 13 ends it and 14 records its identifier. A stage
// names its successor before it works, so that after a VM_PUSHED return the next call goes on
// behind the finished work.
VmValue domPaintImageFetch(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<DomImageStep>(f);
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 0: {
            // Stages 0 and 1 alternate until the alternates are used up; with none, the first
            // visit goes straight to stage 3.
            if (r->alternateIndex >= r->alternateCount) {
                r->stage = 3;
                break;
            }
            r->stage = 1;
            if (const int e = domImageStepPaintAlternate(ctx, r)) return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 0;
            if (const int e = domImageStepTakeAlternateId(ctx, r)) return VmValue(e);
            break;
        }
        case 3: {
            // Without a soft mask there is no identifier to collect, so stage 4 is passed over.
            r->stage = r->softMaskBrush ? 4 : 8;
            if (!r->softMaskBrush) break;
            if (const int e = domImageStepPaintSoftMask(ctx, r)) return VmValue(e);
            break;
        }
        case 4: {
            r->stage = 8;
            if (const int e = domImageStepTakeSoftMaskId(ctx, r)) return VmValue(e);
            break;
        }
        case 8:
            r->stage = 5;
            // Stencils are painted through this brush. For an image with its own colours it is
            // null, and the stage does nothing.
            if (r->fillBrush) {
                const double none[4] = {0, 0, -1, -1};
                const int e = domSetBrush(ctx, shared_ptr<IDOMBrush>(r->fillBrush), false, none);
                if (e && e != VM_NOTHANDLED) return VmValue(e);
                if (e == VM_PUSHED) return VM_PUSHED;
            }
            break;
        case 5:
            r->stage = 6;
            if (const int e = quietControl(ctx, r->rendered ? 0x10804 : 0x10805)) return VmValue(e);
            break;
        case 6: {
            // A stencil takes its colour from the current brush, so the colour space stages 7 and
            // 9 are left out.
            r->stage = (r->style == kImageStencil || r->style == kImageStencilExtra) ? 10 : 7;
            bool inverted = false;
            const bool masked = r->imageFrame && r->imageFrame->hasMask(inverted);
            if (const int e = quietControl(ctx, masked && inverted ? 0x10806 : 0x10807)) return VmValue(e);
            break;
        }
        case 7: {
            r->stage = 9;
            shared_ptr<IDOMColorSpace> space;
            if (const int e = domGuard(ctx, E_typecheck, [&] { space = r->imageFrame->getColorSpace(); return 0; }))
                return VmValue(e);
            const int e = domSetColourSpace(ctx, space, false);
            if (e == VM_NOTHANDLED) return 0;
            if (e) return VmValue(e);
            break;
        }
        case 9: {
            // The image's own copy of the current colour, prepared for images.
            r->stage = 10;
            GsState* gs = gsCurrent(ctx);
            // A pattern cannot interpret image samples, so the image stops here if one is still
            // the current colour.
            if (gs->colour.family & FAM_PATTERN) return VmValue(E_undefined);
            r->colour = static_cast<ColourRecord*>(memAllocZero(ctx, sizeof(ColourRecord)));
            if (!r->colour) return VmValue(E_VMerror);
            if (const int e = colourCopy(ctx, r->colour, 0, &gs->colour)) {
                memFree(ctx, r->colour);
                // Cleared so that the step's cleanup does not release a colour that was not fully
                // copied.
                r->colour = nullptr;
                return VmValue(e);
            }
            shared_ptr<IDOMColorSpace> space;
            if (const int e = domGuard(ctx, E_typecheck, [&] { space = r->imageFrame->getColorSpace(); return 0; }))
                return VmValue(e);
            // Needs the colour copied above, whose component count sets the length of the array.
            if (const int e = makeDecode(ctx, r, space, colourComponentCount(r->colour))) return VmValue(e);
            const int e = colourPreparePaint(ctx, r->decode, 0, VM_NULL, r->colour);
            if (e && e != VM_PUSHED) return VmValue(e);
            if (e == VM_PUSHED) return VM_PUSHED;
            break;
        }
        case 10: {
            r->stage = 11;
            // Sent before the image begins, so that the device has the mask, alternates and
            // dictionaries when it starts writing.
            if (r->paintFlags & DOM_PAINT_PDFOUT)
                if (const int e = domImageStepSendPdfControls(ctx, r)) return VmValue(e);
            const int p = domPrepareIargsForImageBrush(ctx, r);
            if (p == VM_NOTHANDLED) {
                // Nothing emitted: no identifier is recorded for the key.
                r->key = 0;
                r->stage = 14;
                break;
            }
            if (p) return VmValue(p);
            // The key describes the whole picture, but only part of it is about to be sent.
            if (r->cropped) r->key = 0;
            // Bit 0: the translator may keep the image with its own mask channel as it stands.
            uint32_t flags = 0;
            // First tries to reuse an image already sent. If the key has an identifier and the
            // device accepts it, no rows are read at all; otherwise the image is painted in full
            // below.
            if (r->key) {
                if ((r->paintFlags & DOM_PAINT_PSOUT) && r->imageFrame && r->rendered && r->style == kImageOwnMask)
                    if (const int e = domGuard(ctx, E_typecheck, [&] {
                            bool inverted = false;
                            if (r->imageFrame->hasMask(inverted) && !inverted) flags = 1;
                            return 0;
                        }))
                        return VmValue(e);
                const int64_t id = domJobFindImageResourceId(ctx, r->key);
                if (id >= 0) {
                    struct {
                        uint32_t flags;
                        int32_t id;
                        ImageRecord* args;
                    } block{flags, int32_t(id), &r->args};
                    const int e = devControl(ctx, 0x20014, &block, sizeof block);
                    if (e == 0) {
                        // The identifier is already recorded, so stage 14 has nothing to store.
                        r->key = 0;
                        r->stage = 14;
                        break;
                    }
                    if (e == VM_PUSHED) return VmValue(E_undefinedresult);
                    if (e != VM_NOTHANDLED) return VmValue(e);
                    // The device does not take the reuse; this image is painted in full, and the
                    // identifier recorded earlier stays as it is.
                    r->key = 0;
                }
            }
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    if (r->firstRow > 0) {
                        // Readers deliver lines in order, so rows above the visible part have to
                        // be passed over before the first is read.
                        if (r->imageFrame) r->imageFrame->skipScanLines(uint32_t(r->firstRow));
                        if (r->maskFrame) r->maskFrame->skipScanLines(uint32_t(r->firstRow));
                    }
                    return 0;
                }))
                return VmValue(e);
            // The PostScript output keeps an image for reuse only while
            // the job's image data stay below their budget.
            if (r->key && (r->paintFlags & DOM_PAINT_PSOUT)) {
                const DomAdapterState* s = domAdapterStateOf(ctx);
                // At exactly the budget, an image is no longer kept. The key is then dropped,
                // because an image the device does not hold could not be replayed.
                if (s && s->imageDataTotal < s->imageDataBudget) {
                    struct {
                        uint32_t flags;
                        int32_t zero;
                        ImageRecord* args;
                    } keep{flags, 0, &r->args};
                    const int e = devControl(ctx, 0x20019, &keep, sizeof keep);
                    if (e == VM_PUSHED) return VmValue(E_undefinedresult);
                    if (e == VM_NOTHANDLED) r->key = 0;
                    else if (e) return VmValue(e);
                } else {
                    r->key = 0;
                }
            }
            r->args.declined = 0;
            const int e = devImageBegin(ctx, &r->args);
            if (e == VM_NOTHANDLED || r->args.declined || r->args.paintsNothing) {
                // The device emitted nothing: the identifier it reports is another image's.
                r->key = 0;
                r->stage = 14;
                break;
            }
            if (e && e != VM_PUSHED) return VmValue(e);
            // Set for a VM_PUSHED answer too: if the work pushed by the device fails, the cleanup
            // still ends the image.
            r->begun = 1;
            if (e == VM_PUSHED) return VM_PUSHED;
            break;
        }
        case 11: {
            r->stage = 12;
            // Tested again because stage 10 may have returned with VM_PUSHED, and the device holds
            // a pointer to these arguments.
            if (r->args.paintsNothing || r->args.declined) {
                r->stage = 13;
                break;
            }
            const int e = domPaintImageRows(ctx, r);
            // All rows have been delivered.
            if (e == VM_NOTHANDLED) {
                r->stage = 13;
                break;
            }
            if (e) {
                reportWarningMessage("KPL::domPaintImageFetch", "Error writing image row!");
                return VmValue(e);
            }
            // Rows of a long image give the host a chance to interrupt.
            if (const int p = vmPollInterrupt(ctx)) return VmValue(p);
            break;
        }
        case 12:
            r->stage = 11;
            // If neither count moved, stages 11 and 12 would follow each other for ever.
            if (!r->imageRowReady && !r->maskRowReady) {
                reportWarningMessage("KPL::domPaintImageFetch", "iargs not setup correctly!");
                return VmValue(E_rangecheck);
            }
            // Counted only after the delivery, since the arguments name the row by the number
            // already done. As stage 12 was set beforehand, a return in between does not lose or
            // repeat a row.
            if (r->imageRowReady) ++r->imageRowsDone;
            if (r->maskRowReady) ++r->maskRowsDone;
            break;
        case 13: {
            r->stage = 14;
            if (r->begun) {
                // Cleared first, so that an error from the device does not make the cleanup end
                // the image again.
                r->begun = 0;
                const int e = devImageEnd(ctx);
                if (e && e != VM_NOTHANDLED) return VmValue(e);
            }
            break;
        }
        case 14: {
            r->stage = 15;
            // Records the device's identifier under the key, so that stage 10 can find it for a
            // later use of the same picture. The key is 0 by now if the image was reused, cropped,
            // declined or not kept.
            if (!r->cropped && r->key && r->args.outline) {
                // Stays negative if the device gives no identifier, and nothing is recorded then.
                int32_t id = -2;
                const int e = devControl(ctx, 0x20005, &id, sizeof id);
                if (e == VM_PUSHED) return VmValue(E_undefinedresult);
                if (e && e != VM_NOTHANDLED) return VmValue(e);
                if (e == 0 && id >= 0 && !domJobSetImageResourceId(ctx, r->key, id)) return VmValue(E_undefined);
            }
            // Every image ends its settings, painted or not, so that none carry over.
            return VmValue(quietControl(ctx, 0x2000b));
        }
        default: domUnknownStage("KPL::domPaintImageFetch", 3544, "Unknown stage!\n");
        }
    }
}

namespace {

bool frameHasAlpha(const IImageFrame* f) { return f->hasAlpha(); }

// The preparation's answer when the passthrough step was pushed instead.
constexpr int kPassedThrough = -2;

}  // namespace

// Decides how a brush is painted and pushes the step that does it. Frames, masks and dictionaries
// are sorted out under one guard while shared pointers own them; their references pass to the step
// only after that. Answers VM_PUSHED if a step was pushed, 0 if there is nothing to paint and an
// error code otherwise.
int domPaintImage(VmContext* ctx, const shared_ptr<IDOMBrush>& brushIn, bool nested, bool asSoftMask) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) return E_undefined;
    const uint32_t flags = s->paintFlags;
    const bool pdf = (flags & DOM_PAINT_PDFOUT) != 0;
    shared_ptr<IDOMImageBrush> brush;
    shared_ptr<IImageFrame> imageFrame, maskFrame;
    shared_ptr<IDOMBrush> fill;
    shared_ptr<IDOMImageBrush> softMask, alternatesBrush;
    shared_ptr<TulnOrvo::IOptionalContentDetails> optionalContent;
    shared_ptr<TulnOrvo::IPDFDictionary> imageDictionary, maskDictionary;
    uint32_t style = kImagePlain;
    uint64_t key = 0;
    uint8_t rendered = 0;
    int32_t preferred = 0;
    int result = 0;
    const int e = domGuard(ctx, E_typecheck, [&]() -> int {
        brush = objectCast<IDOMImageBrush>(brushIn);
        if (!brush) return E_typecheck;
        // An invisible image is dropped, which the code after the guard turns into 0. With a
        // knockout in effect it still has to be painted.
        if (brush->getOpacity() == 0.0f && !s->knockoutInEffect) return 1;
        // Alternates and soft masks, the nested images painted from here, are made for the PDF
        // output alone.
        if (!pdf && nested) return E_configurationerror;
        if (pdf) {
            // The encoded data go to the output unchanged where they may.
            const int d = domImageBrushCanBePassedThrough(ctx, brush, nested);
            // VM_NOTHANDLED means the image must be decoded and goes on below; 0 lets the encoded
            // data through, and other answers are errors.
            if (d != 0 && d != VM_NOTHANDLED) return d;
            if (d == 0)
                if (const int p = domPaintPassthroughImage(ctx, brush, nested)) return p == VM_PUSHED ? kPassedThrough : p;
        }
        // The renderer takes no keys, so it neither looks up nor records images.
        if (!(flags & DOM_PAINT_RENDER)) key = domGetImageBrushKey(factory, brush, asSoftMask ? 1 : 0);
        // With a use table only images the pre-pass saw twice are kept for reuse.
        if (key && !domImageKeyMayBeReused(ctx, key)) key = 0;
        if (pdf) {
            optionalContent = brush->getOptionalContentDetails();
            imageDictionary = brush->getImageDictionary();
            // Taken from the brush as given, because the alpha and mask handling below may put
            // another one in its place.
            if (!brush->getAlternates().empty()) alternatesBrush = brush;
        }
        shared_ptr<IDOMImage> image = brush->getImageSource();
        // May replace image with a cached one, which is then also the content examined at the end.
        imageFrame = domOpenImageFrame(ctx, image);
        if (!imageFrame) return E_typecheck;
        if (imageFrame->hasAlpha() && pdf) {
            // The PDF output takes the alpha as a soft mask of its own.
            if (dynamic_cast<IDOMMaskedBrush*>(brush.get()) || brush->getTileMode() != eDOMTileNone)
                return E_configurationerror;
            // The rebuilt brush is a masked one whose source is the alpha channel and whose
            // sub-brush holds the colours. Its frame is opened anew, and the soft mask branch
            // below then meets it like any other masked brush.
            shared_ptr<IDOMImageBrush> rebuilt =
                objectCast<IDOMImageBrush>(domSplitAlphaImageBrush(factory, brush, imageFrame));
            if (!rebuilt) return E_VMerror;
            brush = rebuilt;
            image = brush->getImageSource();
            imageFrame = domOpenImageFrame(ctx, image);
            if (!imageFrame) return E_typecheck;
        }
        shared_ptr<IDOMImage> content = image;
        if (auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get()); masked && pdf && masked->hasSoftMask(factory)) {
            if (!domMaskedBrushCanBeProcessedAsSMaskedImage(ctx, brush)) return E_typecheck;
            // The mask becomes an image brush of its own, painted ahead by stages 3 and 4. It is
            // built before brush is reassigned, as masked points into the brush held there.
            softMask = IDOMImageBrush::create(factory, image, masked->getViewbox(), masked->getViewport(),
                                              masked->getBrushTransform(), 1, eDOMTileNone, {}, nullptr,
                                              masked->getImageDictionary());
            if (!softMask) return E_rangecheck;
            brush = objectCast<IDOMImageBrush>(masked->getSubBrush());
            if (!brush || dynamic_cast<IDOMMaskedBrush*>(brush.get())) return E_typecheck;
            imageDictionary = brush->getImageDictionary();
            content = brush->getImageSource();
            imageFrame = domOpenImageFrame(ctx, content);
            if (!imageFrame) return E_typecheck;
            // The colours are painted as a plain image; the mask is attached through its
            // identifier.
            style = kImagePlain;
        } else if (auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get())) {
            // The source image of a masked brush is its mask, so the frame opened above changes
            // its role and the sub-brush supplies what shows through.
            maskFrame = imageFrame;
            imageFrame = nullptr;
            fill = masked->getSubBrush();
            // A mask uses its extra channel if it has one, or else its single channel. Several
            // channels without an extra one leave no way to tell which is the mask.
            const uint32_t channels = maskFrame->getNumChannels();
            if (maskFrame->hasExtraChannel()) style = kImageStencilExtra;
            else if (channels == 1) style = kImageStencil;
            else {
                reportWarningMessage("KPL::domPaintImage", "Too many channels in image mask!");
                return E_typecheck;
            }
            // A picture under the mask can travel with it as one masked image if both cover their
            // whole frames and land on the same box. If not, the picture stays the fill brush and
            // the mask is painted as a stencil through it.
            auto* sub = dynamic_cast<IDOMImageBrush*>(fill.get());
            if (sub && !dynamic_cast<IDOMMaskedBrush*>(fill.get())) {
                shared_ptr<IDOMImage> subImage = sub->getImageSource();
                shared_ptr<IImageFrame> subFrame = domOpenImageFrame(ctx, subImage);
                if (!subFrame) {
                    reportWarningMessage("KPL::domPaintImage", "Could not get frame for masked image!");
                    return E_typecheck;
                }
                if (subFrame->hasExtraChannel()) {
                    reportWarningMessage("KPL::domPaintImage",
                                         "Nested masked images. Forced to paint as a normal brush case");
                } else if (viewboxFitsFrame(masked->getViewbox(), maskFrame.get()) &&
                           viewboxFitsFrame(sub->getViewbox(), subFrame.get()) &&
                           sameBox(placed(masked), placed(sub))) {
                    style = style == kImageStencil ? kImageMasked : kImageMaskedExtra;
                    if (pdf) {
                        // Until here imageDictionary is the masked brush's own, so it moves to the
                        // mask before the picture's takes its place.
                        maskDictionary = imageDictionary;
                        imageDictionary = sub->getImageDictionary();
                    }
                    // The sub-brush places the pair; the mask follows it pixel for pixel.
                    brush = objectCast<IDOMImageBrush>(fill);
                    imageFrame = subFrame;
                    content = subImage;
                    // The colours now come from the image rows, so stage 8 must not set a brush.
                    fill = nullptr;
                }
            }
        } else if (!softMask) {
            // Alpha that the PDF branch did not split off is refused here.
            if (frameHasAlpha(imageFrame.get())) return E_typecheck;
            bool inverted = false;
            // An extra channel that is a mask goes out together with the image rows.
            style = imageFrame->hasMask(inverted) ? kImageOwnMask : kImagePlain;
        }
        if (imageFrame) {
            const shared_ptr<IDOMColorSpace> space = imageFrame->getColorSpace();
            const uint8_t n = space ? space->getNumComponents() : 0;
            if (space && space->getColorSpaceType() == eDOMColorSpaceICCBased && n != 1 && n != 3 && n != 4) {
                // Spaces of other counts reach the chain as RGB. This runs once
                // the masked pairs are sorted out, on the frame that is painted:
                // converting the brush's own frame before that would look at a
                // masked brush's mask and leave its picture (the sub-brush, or
                // the colours split from an alpha image) in its n channels.
                if (const int c = domConvertImageBrushToRGB(ctx, brush)) return c;
                content = brush->getImageSource();
                imageFrame = domOpenImageFrame(ctx, content);
                if (!imageFrame) return E_typecheck;
            }
        }
        // Stencils are sent anew each time; their keys are neither looked up nor recorded.
        if (style == kImageStencil || style == kImageStencilExtra) key = 0;
        rendered = content && content->isRawImage() ? 1 : 0;
        preferred = domPreferredFilter(content.get(), imageFrame.get());
        return 0;
    });
    // The guard's way of saying that an invisible image needs no painting.
    if (e == 1) return 0;
    if (e == kPassedThrough) return VM_PUSHED;
    if (e) return e;
    uint32_t alternateCount = 0;
    if (alternatesBrush)
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                alternateCount = alternatesBrush->getAlternates().size();
                return 0;
            }))
            return e;
    // Done while shared pointers still own the dictionaries, so a replaced one gives up its
    // reference by itself.
    domStripOPI(ctx, imageDictionary);
    domStripOPI(ctx, maskDictionary);
    auto* r = static_cast<DomImageStep*>(
        domPushStep(ctx, domPaintImageFetch, domPaintImageCleanup, sizeof(DomImageStep), &result));
    if (!r) return result;
    if (alternateCount) {
        r->alternates = static_cast<DomImageStep::AlternateRecord*>(
            memAllocZero(ctx, sizeof(DomImageStep::AlternateRecord) * alternateCount));
        if (!r->alternates) return E_VMerror;
        // Handed over together with its array, since the alternate stages need both.
        r->alternatesBrush = alternatesBrush.detach();
        r->alternateCount = alternateCount;
    }
    // From here on the references belong to the step, and domReleaseImageStep gives them back.
    r->optionalContent = optionalContent.detach();
    r->imageDictionary = imageDictionary.detach();
    r->maskDictionary = maskDictionary.detach();
    r->brush = brush.detach();
    r->imageFrame = imageFrame.detach();
    r->maskFrame = maskFrame.detach();
    r->fillBrush = fill.detach();
    r->softMaskBrush = softMask.detach();
    r->preferredFilter = preferred;
    r->style = style;
    r->key = key;
    r->nested = nested;
    r->rendered = rendered;
    r->paintFlags = flags;
    // The PDF output begins with alternates and soft mask. Elsewhere there are neither, so a
    // stencil begins with its fill and any other image with its settings.
    r->stage = pdf ? 0 : (style == kImageStencil || style == kImageStencilExtra) ? 8 : 5;
    return VM_PUSHED;
}

// Replaces the caller's brush with a copy whose source converts to DeviceRGB as it is read. The
// original brush object is not changed, and the reference is moved only when the copy is complete,
// so a failure leaves the caller with the brush it had.
int domConvertImageBrushToRGB(VmContext* ctx, shared_ptr<IDOMImageBrush>& brush) {
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) return E_undefined;
    shared_ptr<IDOMImageBrush> copy;
    shared_ptr<IDOMImage> source;
    // Reading the brush is reading the image: an error there is the image's.
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            const IKPLObject* original = dynamic_cast<const IKPLObject*>(brush.get());
            shared_ptr<IKPLObject> made;
            if (original && original->clone(made, factory)) copy = objectCast<IDOMImageBrush>(std::move(made));
            if (copy) source = brush->getImageSource();
            return 0;
        }))
        return e;
    if (!copy) return E_VMerror;
    // Errors while building the filter are reported as E_undefined, apart from the E_typecheck
    // given for the image itself above.
    return domGuard(ctx, E_undefined, [&] {
        auto filter = IDOMImageColorConverterFilter::create(factory, IDOMColorSpaceDeviceRGB::create(factory), 0, 0);
        shared_ptr<IDOMImage> rgb = filter ? IDOMFilteredImage::createWithFilter(factory, source, filter) : nullptr;
        if (!rgb) return int(E_undefined);
        copy->setImageSource(rgb);
        brush = std::move(copy);
        return 0;
    });
}

// Sets the frame's colour space as stage 7 does, for a caller that has a frame but no step. The
// space is read under a guard, since asking the frame can raise an error.
int domSetImageColourSpace(VmContext* ctx, const shared_ptr<IImageFrame>& frame) {
    if (!frame) return E_undefined;
    shared_ptr<IDOMColorSpace> space;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            space = frame->getColorSpace();
            return 0;
        }))
        return e;
    return domSetColourSpace(ctx, space, false);
}

// Suggests an encoding from the one the source image came in, and 0 if there is no preference. The
// step stores the answer and the preparation copies it into the arguments.
int32_t domPreferredFilter(const IDOMImage* content, const IImageFrame* frame) {
    if (!content) return 0;
    switch (content->getImageType()) {
    case eDITDCT:
    // JPEG 2000 data also ask for the DCT filter, as there is no filter of their own in this
    // choice.
    case eDITJPX: return SN_DCTEncode;
    case eDITJBIG2:
    case eDITCCITTFax:
        // Fax coding suits one channel of one bit. A stencil has no image frame, so a null frame
        // is accepted.
        return !frame || (frame->getBPC() == 1 && frame->getNumChannels() == 1) ? SN_CCITTFaxEncode : 0;
    case eDITPNG:
    case eDITFlate: return SN_FlateEncode;
    // Flate stands in unless the variable exists; its value does not matter, and even an empty one
    // counts.
    case eDITLZW: return std::getenv("ORVO_ALLOW_LZW_PREFERRED") ? SN_LZWEncode : SN_FlateEncode;
    case eDITRunLength: return std::getenv("ORVO_ALLOW_RLE_PREFERRED") ? SN_RunLengthEncode : SN_FlateEncode;
    default: return 0;
    }
}

// Removes the OPI entry for PDF/X and PDF/A output and leaves the dictionary alone in any other
// case.
void domStripOPI(VmContext* ctx, shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (!dictionary || !s || !(s->paintFlags & (DOM_PAINT_PDFX | DOM_PAINT_PDFA))) return;
    if (!dictionary->get("OPI")) return;
    uint32_t entries = 0;
    for (uint32_t i = 0; i < dictionary->getLength(); ++i)
        if (dictionary->getKey(i)) ++entries;
    // With OPI as its one entry the dictionary would be left empty, so it is dropped altogether.
    if (entries <= 1) {
        dictionary = nullptr;
        return;
    }
    // A copy: the brush's own dictionary stays whole.
    shared_ptr<TulnOrvo::IPDFDictionary> copy = objectCast<TulnOrvo::IPDFDictionary>(dictionary->clone());
    if (!copy) return;
    copy->remove("OPI");
    dictionary = copy;
}

// Turns an image with alpha into a masked brush: the alpha becomes the mask and the colours an
// image brush beneath it. Both get the same viewbox, viewport and transform, so they still cover
// each other exactly. Opacity and alternates go to the outer brush, optional content and the
// dictionary to the inner one, so that nothing is applied twice.
shared_ptr<IDOMBrush> domSplitAlphaImageBrush(IKPLClassFactory* factory, const shared_ptr<IDOMImageBrush>& brush,
                                              const shared_ptr<IImageFrame>& frame) {
    shared_ptr<IDOMImage> image = brush->getImageSource();
    CKPLVector<shared_ptr<IDOMImageFilter>> colourFilters;
    // Comes first in the chain, because undoing the multiplication needs the alpha channel that
    // the selector after it takes away.
    if (frame->getExtraChannelType() == eImageExtraChannelPremultipliedAlpha)
        colourFilters.push_back(IDOMDePremultiplierFilter::create(factory));
    colourFilters.push_back(IDOMImageChannelSelectorFilter::create(factory, 2, 0));
    shared_ptr<IDOMImage> colours = IDOMFilteredImage::create(factory, image, colourFilters);
    shared_ptr<IDOMImage> alpha =
        IDOMFilteredImage::createWithFilter(factory, image, IDOMImageChannelSelectorFilter::create(factory, 0, 0));
    shared_ptr<IDOMImageBrush> content =
        IDOMImageBrush::create(factory, colours, brush->getViewbox(), brush->getViewport(), brush->getBrushTransform(),
                               1, eDOMTileNone, {}, brush->getOptionalContentDetails(), brush->getImageDictionary());
    return IDOMMaskedBrush::create(factory, alpha, content, brush->getViewbox(), brush->getViewport(),
                                   brush->getBrushTransform(), brush->getOpacity(), brush->getAlternates(), nullptr,
                                   nullptr);
}

// Tells whether a masked brush can be written as an image with a soft mask: the picture must be an
// untiled image brush, both frames must be covered whole and both must land on the same box. An
// error while looking counts as no.
bool domMaskedBrushCanBeProcessedAsSMaskedImage(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!s || !(s->paintFlags & DOM_PAINT_PDFOUT) || !factory || !brush) return false;
    bool ok = false;
    const int e = domGuard(ctx, 1, [&] {
        auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get());
        if (!masked || !masked->hasSoftMask(factory)) return 0;
        shared_ptr<IDOMBrush> subBrush = masked->getSubBrush();
        auto* sub = dynamic_cast<IDOMImageBrush*>(subBrush.get());
        if (!sub || dynamic_cast<IDOMMaskedBrush*>(sub) || sub->getTileMode() != eDOMTileNone) return 0;
        shared_ptr<IImageFrame> maskFrame = masked->getImageSource()->getImageFrame(factory);
        shared_ptr<IImageFrame> contentFrame = sub->getImageSource()->getImageFrame(factory);
        if (!maskFrame || !contentFrame) return 0;
        if (!viewboxFitsFrame(masked->getViewbox(), maskFrame.get()) ||
            !viewboxFitsFrame(sub->getViewbox(), contentFrame.get()) || !sameBox(placed(masked), placed(sub)))
            return 0;
        // A picture with a mask or alpha channel of its own would need two masks at once.
        if (contentFrame->hasExtraChannel()) {
            reportWarningMessage("KPL::domMaskedBrushCanBeProcessedAsSMaskedImage",
                                 "Nested masked images. Forced to paint as a normal brush case");
            return 0;
        }
        ok = true;
        return 0;
    });
    // The guard returns 0 for a plain refusal as well, so the flag is needed to tell the two
    // apart.
    return e == 0 && ok;
}

}  // namespace KPL
