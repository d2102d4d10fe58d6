// Image capture on the "@dist" layer: each sampled image becomes an inline
// image in the content stream or an image XObject placed with "/Im%d Do",
// with its encode filters chosen by the parameter groups (and by the
// smoothness of the samples under AutoFilter), masks as stencil XObjects,
// and equal images written once through a 64-bit content hash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "colour.h"
#include "devices.h"
#include "distforms.h"
#include "distiller2.h"
#include "distpaint.h"
#include "domadapter.h"
#include "dompassthrough.h"
#include "filters.h"
#include "graphics.h"
#include "kplhash.h"
#include "threadpool.h"
#include "vmdigest.h"
#include "vmnames.h"

namespace {

// Bits of DistImage::flags. A mask record carries IMG_HAS_MASK as well as IMG_IS_MASK, so code
// that tells a base image from its mask has to test IMG_IS_MASK first, as buildXObject does for
// Interpolate.
enum : uint32_t {
    IMG_STENCIL = 1u << 0,
    IMG_HAS_MASK = 1u << 1,
    IMG_IS_MASK = 1u << 2,
    // Set by newRecord on new records and cleared by distImageBegin when the next layer does not
    // handle the image or the image paints nothing. While it is set, the data and end calls are
    // forwarded after the capture has had them.
    IMG_PASS_DOWN = 1u << 4,
    IMG_WIDE = 1u << 6,  // 16-bit samples arrive; the high byte is kept
    IMG_CMYK_TO_RGB = 1u << 7,  // CMYK rows are written as RGB
    IMG_UNCAPTURED = 1u << 8,   // the layer blocked the capture: the image only passes down
};

// The values are array indices too: distChooseResampling uses them for its switch table, the
// downsample types and the target resolutions, so their order cannot change alone.
enum : int { GROUP_COLOR = 0, GROUP_GRAY = 1, GROUP_MONO = 2 };

}  // namespace

// One image being captured. newRecord makes it zeroed, setupRecord fixes its space, sizes and
// filter, allocRows gives it row buffers, writeRow and emitRow take the samples, and finishData
// completes them. Then either the inline data are closed or endXObject writes the object. It ends
// in freeRecord, or in failRecord when something it opened in the content must be closed. The
// counted values and buffers belong to the record.
struct DistImage {
    DistContent* owner;
    VmValue stream;  // the spill file, or (inline) the filters over the content stream; counted
    // The samples kept in memory in place of a spill file: its size, the bytes written and read back.
    uint8_t* held;
    // heldRead <= heldAt <= heldBytes holds throughout: emitRow refuses a row that would pass
    // heldBytes, and the readers refuse to go past heldAt. buildXObject sets heldRead back to 0
    // before reading.
    uint64_t heldBytes, heldAt, heldRead;
    // Counted in output bytes, that is after CMYK conversion and downsampling. emitRow drops a row
    // when fewer bytes than one row remain.
    uint64_t remaining;  // sample bytes still expected
    int32_t filter;      // system-name index of the encode filter, 0 none
    int32_t automatic;
    int32_t predictor;
    int32_t bits;
    int32_t group;
    uint32_t flags;
    int32_t components;  // 0 for a stencil mask
    VmValue space;       // the ColorSpace value (counted), 0 for a stencil
    VmValue decode;      // a /Decode array (counted) or 0
    uint32_t width, height;
    uint32_t rowBytes;
    // Output rows emitted so far. Source rows are counted apart in srcRows, because a resampler
    // makes fewer rows than it takes.
    uint32_t rows;
    uint8_t* row;
    DistImageStats stats;
    // Starts from the image's form (sizes, components, space, extra values), then runs on through
    // the samples row by row. Its final value, in hexadecimal, is the key under which an equal
    // image is found again.
    uint64_t hash;
    // Taken from the job's imageCounter for an XObject, 0 for an inline image and again once the
    // number is settled. While it is non-zero, failRecord may give the number back.
    int32_t number;
    // Has two meanings in turn. imageSpace sets it for a plain device space, and setupRecord reads
    // it as "samples are device colours" for the CMYK conversion and the resampling. beginCapture
    // then overwrites it with the real decision to write the image inline.
    int32_t inlined;
    int32_t interpolate;  // data flag * 2 + mask flag
    int32_t preferredFilter;
    int32_t twoValued;    // a gray image of two values: written at 1 bit
    int32_t captureOnly;  // made into an XObject, nothing written to the content
    int32_t softMask;     // the "Im%d" number of its soft mask, or -1
    VmValue extraKeys;    // a dictionary of further keys (counted), or 0
    VmValue oc;           // its /OC value (counted), or 0
    VmValue alternates;   // its /Alternates value (counted), or 0
    // Downsampling: the source size, its rows so far and the source row buffer.
    uint32_t srcWidth, srcHeight, srcRowBytes, srcRows;
    float scale;
    uint8_t* src;
    DistResampler* resampler;
    // The colour set of an XObject's samples, the image's colour-space record, and the palette decision.
    DistColourSet* set;
    int32_t setFull;  // the set could not grow: no palette
    // Not counted: freeRecord leaves it alone. It may be null for a device space whose record
    // could not be had, and then the image takes no part in the palette search.
    DistColourSpace* cs;
    DistColourSpace* indexedSpace;  // the Indexed space a conversion layer asked for, its rows base colours
    int32_t palette;  // the samples are written as indices
    int32_t open;     // 1: its "q" is written, 2: its inline header too; closed again when it fails
    // The stencil mask of a kind 2 image, owned by this record and freed with it. It has its own
    // sizes, filter, hash and samples.
    DistImage* mask;
};

namespace {

// Only heap values carry a reference count, so names and integers are just cleared. The slot is
// zeroed, which makes a second release of it do nothing.
void release(VmContext* ctx, VmValue* v) {
    if (*v && vmIsHeap(*v)) objRelease(ctx, *v);
    *v = 0;
}

void freeRecord(VmContext* ctx, DistImage* img);

// Frees the record of a failed image; what it opened in the content is closed, so that the rest of
// the page is not drawn inside the image's matrix.
void failRecord(VmContext* ctx, DistImage* img) {
    // The owner and the open state are read out first, because freeRecord frees the record they
    // live in and the closing operators are written after that.
    DistContent* c = img ? img->owner : nullptr;
    const int open = img ? img->open : 0;
    // An inline image with encoders has its own file over the content stream. It is closed before
    // EI is written, so that whatever closing it still puts out lands inside the image data.
    if (img && open == 2 && vmIsType(img->stream, VT_FILE) && img->stream != c->file)
        fileClose(ctx, vmFileOf(img->stream), 0);
    // The number goes back only when it is the last one given out. With number 7 and the counter
    // at 7, the counter returns to 6 and the next image is Im7; if the counter has moved on to 8,
    // number 7 stays unused.
    if (img && img->number && c->job->imageCounter == img->number) --c->job->imageCounter;
    freeRecord(ctx, img);
    // State 2 needs EI for the image data and Q for the q of writePlacement; state 1 has only the
    // q to balance.
    if (open == 2) distWriteContentString(ctx, c, "\nEI\nQ\n");
    else if (open == 1) distWriteContentString(ctx, c, "Q\n");
}

// Frees the mask record first, then the files, values and buffers. It writes nothing to the
// content and leaves imageCounter alone, which is failRecord's work. It accepts null and a
// half-built record, since newRecord zeroes the fields. The owner's image pointer is not cleared
// here: the caller does that.
void freeRecord(VmContext* ctx, DistImage* img) {
    if (!img) return;
    freeRecord(ctx, img->mask);
    // An inline image's stream may be the content stream itself, which stays open.
    if (vmIsType(img->stream, VT_FILE) && !(img->owner && img->stream == img->owner->file))
        fileClose(ctx, vmFileOf(img->stream), 0);
    release(ctx, &img->stream);
    release(ctx, &img->space);
    release(ctx, &img->decode);
    release(ctx, &img->extraKeys);
    release(ctx, &img->oc);
    release(ctx, &img->alternates);
    memFree(ctx, img->row);
    memFree(ctx, img->src);
    memFree(ctx, img->held);
    distResamplerFree(ctx, img->resampler);
    distColourSetFree(ctx, img->set);
    memFree(ctx, img->stats.above);
    memFree(ctx, img);
}

// The integer is made before the dictionary is touched, so a value that cannot be represented
// leaves the dictionary as it was and its error is returned.
int putInt(VmContext* ctx, VmDict* d, VmValue key, int64_t n) {
    VmValue v = 0;
    if (int e = vmMakeInteger(ctx, n, &v)) return e;
    return dictPut(ctx, d, key, v);
}
int putSysInt(VmContext* ctx, VmDict* d, int key, int64_t n) { return putInt(ctx, d, nameSystem(ctx, key), n); }

// The row and data sizes of an image of the given kind: limitcheck when they do not fit.
int sizes(int64_t width, int64_t height, int64_t components, bool stencil, uint32_t* rowBytes, uint64_t* total) {
    if (width <= 0 || height <= 0) return E_rangecheck;
    // A stencil has one bit a pixel, rounded up to whole bytes: 10 pixels take (10 + 7) / 8 = 2
    // bytes. Other images have one byte a component, so 10 RGB pixels take 30.
    const uint64_t row = stencil ? (uint64_t(width) + 7) / 8 : uint64_t(width) * uint64_t(components);
    // A non-stencil image of 0 components gives a row of 0 bytes and fails here, which also keeps
    // the division on the next line from dividing by zero.
    if (row == 0 || row > 0xFFFFFFFFull) return E_limitcheck;
    // Dividing instead of multiplying tests the product before it can overflow. The total
    // therefore fits a signed 64-bit number as well.
    if (uint64_t(height) > uint64_t(INT64_MAX) / row) return E_limitcheck;
    *rowBytes = uint32_t(row);
    *total = row * uint64_t(height);
    return 0;
}

// The record comes zeroed, so its pointers and values are null and freeRecord can take it at
// whatever stage setup stops. softMask starts at -1 because the later tests take 0 and up as an
// image number.
DistImage* newRecord(VmContext* ctx, DistContent* c, bool maskPart) {
    auto* img = static_cast<DistImage*>(memAllocZero(ctx, sizeof(DistImage)));
    if (!img) return nullptr;
    img->owner = c;
    img->bits = 8;
    img->softMask = -1;
    img->flags = IMG_PASS_DOWN;
    if (maskPart) img->flags |= IMG_STENCIL | IMG_HAS_MASK | IMG_IS_MASK;
    return img;
}

// The colour space of an image as the output names it, and its components.
int imageSpace(VmContext* ctx, DistContent* c, const ImageRecord* image, DistImage* img) {
    // Two roads lead out of here. A plain device space is used by its system name and leaves the
    // image a candidate for inlining. Other spaces, and device spaces under imageSpaceOverride, go
    // through a colour-space record whose value becomes ColorSpace.
    const ColourRecord* colour = image->colour;
    if (!colour) return E_typecheck;
    const uint32_t family = colour->family;
    const uint32_t device = family & 0xFF;
    const bool plain = !(family & (FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN)) && !c->imageSpaceOverride;
    if (plain && (device == FAM_GRAY || device == FAM_RGB || device == FAM_CMYK)) {
        const int want = device == FAM_GRAY ? 1 : device == FAM_RGB ? 3 : 4;
        // The row length is computed from the component count, so a count that disagrees with the
        // space is refused rather than letting rows be read at the wrong stride.
        if (image->components != want) return E_rangecheck;
        img->space = nameSystem(ctx, device == FAM_GRAY ? SN_DeviceGray : device == FAM_RGB ? SN_DeviceRGB : SN_DeviceCMYK);
        img->components = want;
        // The record of the space, for the palettes of written Indexed spaces over it.
        DistColourSpace* record = nullptr;
        // Failure to find or make the record is not an error here: the image can still be written
        // by the space's name, and cs stays null, which only keeps decidePalette from using an
        // Indexed space over it.
        if (distFindOrMakeColourSpace(ctx, c, device, nullptr, img->space, &record, 0) == 0) img->cs = record;
        img->group = device == FAM_GRAY ? GROUP_GRAY : GROUP_COLOR;
        img->inlined = 1;  // may be inline
        return 0;
    }
    DistColourSpace* cs = nullptr;
    if (int e = distColourSpaceForColour(ctx, c, colour, &cs, c->imageSpaceOverride)) return e;
    if (!cs) return E_undefined;
    // A spot colour by its CMYK values is a one-colorant Separation, whatever its operators write.
    const int components = cs->kind == DIST_CSKIND_SPOT_CMYK ? 1 : distColourSpaceComponents(cs);
    if (components != image->components) return E_rangecheck;
    img->cs = cs;
    const VmValue v = distColourSpaceValue(ctx, c, cs);
    if (vmIsCode(v)) return int(v);
    // The record holds a reference of its own, which freeRecord gives back.
    if (vmIsHeap(v)) objAddRef(v);
    img->space = v;
    img->components = image->components;
    // Spaces other than the plain device ones count as colour images whatever their component
    // count, so a one-component Separation gets the Color parameters too.
    img->group = GROUP_COLOR;
    return 0;
}

// A /Decode array from the operators' pairs (low, extent), or 0 for the default. The operators
// deliver the samples of other spaces decoded; an Indexed image's samples stay indices.
int imageDecode(VmContext* ctx, const ImageRecord* image, DistImage* img) {
    if (!image->decode || img->components == 0 || !image->colour || !(image->colour->family & FAM_INDEXED)) return 0;
    // The array is put into the record before it is filled, so that an error on the way leaves it
    // to be freed with the record.
    VmArray* a = vmNewArray(ctx, 2 * img->components, 8);
    if (!a) return E_VMerror;
    img->decode = vmVal(a);
    for (int k = 0; k < img->components; ++k) {
        // The pairs hold a low value and an extent, while /Decode wants low and high. The pair (0,
        // 255) becomes 0 255, and (255, -255) becomes 255 0, an inverted range.
        const double low = image->decode[2 * k], high = double(image->decode[2 * k]) + image->decode[2 * k + 1];
        // Both ends are checked as doubles, because a sum beyond the range of a float would become
        // infinite in the conversion below.
        if (!std::isfinite(low) || !std::isfinite(high) || std::fabs(high) > 1e30 || std::fabs(low) > 1e30)
            return E_rangecheck;
        if (int e = vmMakeReal(ctx, float(low), &a->elems[2 * k])) return e;
        if (int e = vmMakeReal(ctx, float(high), &a->elems[2 * k + 1])) return e;
    }
    return 0;
}

// Only the presence of the variable counts: it enables the preferred filter even when set to 0 or
// to nothing. It is read anew on each call.
bool envAllowsPreferredMono() { return std::getenv("ORVO_ALLOW_PREFERRED_FOR_MONO") != nullptr; }

// Exactly the encoders distAddImageFilters has a branch for. A filter index outside this list is
// treated as no encoder, so a new encoder has to be added in both places.
bool isEncoder(int f) {
    return f == SN_CCITTFaxEncode || f == SN_DCTEncode || f == SN_LZWEncode || f == SN_RunLengthEncode ||
           f == SN_FlateEncode;
}

// The dictionary parameter by name, or 0.
VmValue paramDict(VmContext* ctx, DistState* s, const char* key) {
    // The returned value is borrowed from the stored parameters and must not be released by the
    // caller. An absent entry and one that is not a dictionary both give 0.
    if (!s->storedParams) return 0;
    const VmValue v = dictGet(ctx, s->storedParams, nameFromCString(ctx, key));
    return vmIsType(v, VT_DICT) ? v : 0;
}

}  // namespace

// Chooses the parameter group and its encoder: mono for stencils and two-valued grays, then the
// rendered-image group when requested, then gray or colour. The call has effects beyond *out: it
// uses up request bits, sets the content's image flags and may set twoValued. The record's
// components, group and preferredFilter must be filled in before it.
void distChooseImageFilter(VmContext* ctx, DistContent* c, DistImage* img, DistImageFilterChoice* out) {
    DistState* s = c->job;
    *out = DistImageFilterChoice{};
    out->bits = 8;
    // A slot that is zero, negative or names something other than an encoder means the samples go
    // out unencoded.
    auto filterOf = [&](int slot) {
        const int32_t f = s->imageFilters[slot];
        return f > 0 && isEncoder(f) ? f : 0;
    };
    // Only a gray image takes the two-valued request. For another image the bit stays set here,
    // and distImageBegin clears it on its way out.
    const bool twoValued = (c->imageRequests & DIST_IMGREQ_TWO_VALUED) && img->group == GROUP_GRAY;
    if (img->components == 0 || twoValued) {
        if (twoValued) {
            img->twoValued = 1;
            c->imageRequests &= ~DIST_IMGREQ_TWO_VALUED;
        }
        out->group = GROUP_MONO;
        out->filter = (s->switches & DIST_SW_ENCODE_MONO) ? filterOf(2) : 0;
        out->predictor = (s->switches & DIST_SW_PREDICTOR_MONO) ? 1 : 0;
        out->dict = paramDict(ctx, s, "MonoImageDict");
        const int p = img->preferredFilter;
        if (p && envAllowsPreferredMono() &&
            (p == SN_CCITTFaxEncode || p == SN_LZWEncode || p == SN_RunLengthEncode || p == SN_FlateEncode)) {
            // The automatic flag goes along with the preferred filter, so that
            // distFinalImageFilter, given a measure, takes its preferred branch and arrives at the
            // same filter.
            out->filter = p;
            out->automatic = 1;
        }
        c->contentFlags |= DIST_CF_GRAY_IMAGES;
        return;
    }
    if (c->imageRequests & DIST_IMGREQ_RENDERED) {
        c->imageRequests &= ~DIST_IMGREQ_RENDERED;
        out->group = img->group;
        // Slot 3 holds the encoder for rendered images; slots 0, 1 and 2 are those of colour, gray
        // and mono images. The switches for encoding, AutoFilter and predictors are not consulted
        // on this road.
        out->filter = filterOf(3);
        out->dict = paramDict(ctx, s, "RenderedImageDict");
        c->contentFlags |= img->group == GROUP_GRAY ? DIST_CF_GRAY_IMAGES : DIST_CF_COLOUR_IMAGES;
        return;
    }
    const bool gray = img->group == GROUP_GRAY;
    out->group = gray ? GROUP_GRAY : GROUP_COLOR;
    c->contentFlags |= gray ? DIST_CF_GRAY_IMAGES : DIST_CF_COLOUR_IMAGES;
    const bool encode = s->switches & (gray ? DIST_SW_ENCODE_GRAY : DIST_SW_ENCODE_COLOR);
    out->filter = encode ? filterOf(gray ? 1 : 0) : 0;
    out->automatic = (s->switches & (gray ? DIST_SW_AUTOFILTER_GRAY : DIST_SW_AUTOFILTER_COLOR)) ? 1 : 0;
    out->predictor = (s->switches & (gray ? DIST_SW_PREDICTOR_GRAY : DIST_SW_PREDICTOR_COLOR)) ? 1 : 0;
    // A filter the image prefers replaces the configured one only under AutoFilter, even when
    // encoding is switched off for the group.
    if (out->automatic && img->preferredFilter && isEncoder(img->preferredFilter)) out->filter = img->preferredFilter;
    out->dict = paramDict(ctx, s, gray ? (out->automatic ? "GrayACSImageDict" : "GrayImageDict")
                                       : (out->automatic ? "ColorACSImageDict" : "ColorImageDict"));
}

namespace {

// The smoothness sums of one row, N components a pixel (0: n at run time).
// Twice each pixel's distance from the middle, so the sums stay whole numbers.
template <int N>
void smoothnessRow(DistImageStats* st, const uint8_t* row, const uint8_t* above, uint32_t width, int n, int64_t& large,
                   int64_t& small) {
    // With N known at compile time the component loops have a fixed length; only N = 0 uses the
    // run-time count.
    const int c = N ? N : n;
    uint32_t flat = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const size_t at = size_t(i) * size_t(c);
        // The first pixel has no left neighbour, so it stands in for its own left and the pixel
        // above it for the upper left. For i = 0 the test then only asks whether the pixel equals
        // the one above.
        const uint8_t* left = i ? row + at - size_t(c) : row + at;
        const uint8_t* upLeft = i ? above + at - size_t(c) : above + at;
        const uint8_t* cur = row + at;
        const uint8_t* up = above + at;
        // Most pixels of a page continue their neighbours: no arithmetic for them.
        bool same = true;
        // A pixel is flat when both diagonals of its 2 x 2 square match: upper left with current,
        // and left with up.
        for (int k = 0; k < c; ++k) same = same && upLeft[k] == cur[k] && left[k] == up[k];
        if (same) {
            ++flat;
            continue;
        }
        uint32_t activity = 0;
        for (int k = 0; k < c; ++k)
            activity |= uint32_t(std::abs(int(upLeft[k]) - int(cur[k])) + std::abs(int(left[k]) - int(up[k])));
        // Activity is the OR of the components' sums of two absolute differences, cut at 255. An
        // activity of 10 gives 20 - 255 = -235 and adds 235 to small; an activity of 200 gives 145
        // and adds that to large. The value is odd, so it cannot be 0 and fall between the two
        // sums.
        const int64_t v = 2 * int64_t(activity < 255 ? activity : 255) - 255;
        if (v >= 0) large += v;
        else small -= v;
    }
    st->flat += flat;
}

}  // namespace

// Adds one row to the running sums. Rows must come in order, because each is compared with the row
// kept in st->above, which is replaced at the end. For the first row, or when no previous row is
// kept, the row is compared with itself.
void distImageSmoothness(DistImageStats* st, const uint8_t* row, uint32_t width, int components, uint32_t rowsSoFar) {
    const uint8_t* above = rowsSoFar == 0 || !st->above ? row : st->above;
    int64_t large = 0, small = 0;
    const int n = components < 1 ? 1 : components;
    const size_t bytes = size_t(width) * size_t(n);
    // A row of one colour under an equal row is flat at every pixel (blank rows of a page).
    const bool equalAbove = above != row && std::memcmp(above, row, bytes) == 0;
    // Comparing the row with itself shifted by one pixel shows whether it has a single colour: for
    // three RGB pixels, bytes 0 to 5 are compared with bytes 3 to 8. The width test comes first,
    // since with no pixels the length bytes - n would wrap around.
    const bool flat = width > 0 && (above == row || equalAbove) && std::memcmp(row, row + n, bytes - size_t(n)) == 0;
    if (flat) st->flat += width;
    else switch (n) {
        case 1: smoothnessRow<1>(st, row, above, width, n, large, small); break;
        case 3: smoothnessRow<3>(st, row, above, width, n, large, small); break;
        case 4: smoothnessRow<4>(st, row, above, width, n, large, small); break;
        default: smoothnessRow<0>(st, row, above, width, n, large, small); break;
    }
    st->pixels += width;
    // Halving undoes the doubling in smoothnessRow, and 127.5 brings a pixel's share to at most 1.
    // A pixel with activity 255 adds 1 to large; one with activity 10 adds 235 / 2 / 127.5, about
    // 0.92, to small.
    st->large += double(large) / 2 / 127.5;
    st->small += double(small) / 2 / 127.5;
    // An equal row need not be copied, since the kept one already holds the same bytes.
    if (st->above && !equalAbove) std::memcpy(st->above, row, bytes);
}

// A high result speaks for Flate, a low one for DCT. Flat pixels count only beyond 90 percent: 950
// flat of 1000 pixels give (0.95 - 0.9) * 10 = 0.5. With large = 3 and small = 30 the ratio adds 3
// / 60 = 0.05, so the measure is 0.55. With small at 0, as in a wholly flat image, the ratio
// counts as 1.
double distImageMeasure(const DistImageStats* st) {
    const double f = st->pixels ? double(st->flat) / double(st->pixels) : 0;
    const double c = f > 0.9 ? (f - 0.9) * 10 : 0;
    const double b = st->small == 0 ? 1 : st->large / (2 * st->small);
    return b + c;
}

// The automatic choice comes first and the limits after it, so the limits also hold for configured
// and preferred filters. Without a measure, as for inline images, the given filter enters the
// limits unchanged.
int distFinalImageFilter(DistState* s, int32_t filter, int automatic, int32_t preferred, const double* measure,
                         uint64_t dataSize, int components, int bits, int palette, int fromDocumentModel) {
    int c = filter;
    if (measure && automatic) {
        const double threshold = fromDocumentModel ? 0.2 : 0.5;
        if (preferred) c = preferred;
        else c = *measure > threshold ? SN_FlateEncode : SN_DCTEncode;
    }
    if (dataSize <= 128) c = 0;
    // DCT takes 8-bit samples of at most four components, and palette indices would lose their
    // meaning in a lossy coding. Small data go to Flate as well: 384 bytes still do, 385 may stay
    // DCT.
    if (c == SN_DCTEncode && (components > 4 || bits != 8 || dataSize <= 384 || palette)) c = SN_FlateEncode;
    if (c == SN_LZWEncode && (distPdfAMode(s) || distPdfXMode(s))) c = SN_FlateEncode;
    return c;
}

// Bit depths outside 1, 2, 4 and 8 are refused before anything is entered in the dictionary.
// distAddImageFilters takes this limitcheck as "no predictor" and encodes plainly. A stencil's 0
// components are written as Colors 1.
int distPredictorParams(VmContext* ctx, VmDict* dict, int components, uint32_t columns, int bits) {
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return E_limitcheck;
    if (int e = putSysInt(ctx, dict, SN_Predictor, 2)) return e;
    if (int e = putSysInt(ctx, dict, SN_Columns, columns)) return e;
    if (int e = putSysInt(ctx, dict, SN_Colors, components > 0 ? components : 1)) return e;
    return putSysInt(ctx, dict, SN_BitsPerComponent, bits);
}

namespace {

// Carries a plain function and its argument into the thread pool's interface. The argument is not
// owned: it has to stay valid until run has returned.
class CFlatePieceItem : public KPL::ITPWorkItem {
public:
    CFlatePieceItem(void (*run)(void*), void* arg) : m_run(run), m_arg(arg) {}
    void run() override { m_run(m_arg); }

private:
    void (*m_run)(void*);
    void* m_arg;
};

// Pieces of a large image's deflate run on the process thread pool.
bool runOnThreadPool(void (*run)(void*), void* arg) {
    // Answering false tells the filter that the piece was not queued. No pool, a pool of fewer
    // than two threads and an exception from the pool all end this way, so no exception passes
    // into the filter code that calls back here.
    try {
        KPL::shared_ptr<KPL::IThreadPool> pool = KPL::getThreadPool();
        if (!pool || pool->getThreadCount() < 2) return false;
        pool->queueWorkItem(KPL::makeObject<CFlatePieceItem>(run, arg), false);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Samples of this size and more are deflated in pieces of gDistFlatePieceBytes
// on the thread pool: a page image's deflate would otherwise hold up the job.
uint64_t gDistFlatePiecesFrom = uint64_t(2) << 20;
// At 512 KiB a piece, the smallest image deflated this way, 2 MiB of samples, makes four pieces.
uint32_t gDistFlatePieceBytes = uint32_t(512) << 10;

// Encoders are stacked from the file outwards: ASCII85 goes directly on the stream and the
// compressor on top of it, so samples are compressed first and turned into text last. *stream is
// replaced only after a new filter exists, so after an error it still holds a reference the caller
// has to release. The record's palette and bits must be final, since the filter and the predictor
// depend on them.
int distAddImageFilters(VmContext* ctx, DistContent* content, DistImage* img, VmValue* stream, VmDict* dict,
                        int inlineMode, const double* measure, uint64_t dataSize) {
    DistState* s = content->job;
    const int c = distFinalImageFilter(s, img->filter, img->automatic, img->preferredFilter, measure, dataSize,
                                       img->palette ? 1 : img->components, img->bits, img->palette,
                                       KPL::domAdapterActive(ctx) ? 1 : 0);
    // ASCII85 is put on even when the sample data get no compressor, for instance with 128 bytes
    // or fewer.
    const bool a85 = s->switches & DIST_SW_ASCII85_PAGES;
    if (!c && !a85) return 0;
    VmValue names[2];
    int count = 0;
    if (a85) {
        DistGlobalAlloc global(ctx);
        const VmValue f = filterCreateEncode(ctx, *stream, SN_ASCII85Encode, VM_NULL);
        if (vmIsCode(f)) return int(f);
        objRelease(ctx, *stream);
        *stream = f;
        // The names are listed in the order a reader applies them, so ASCII85Decode comes before
        // the compressor's name.
        names[count++] = nameSystem(ctx, SN_ASCII85Decode);
    }
    VmDict* params = nullptr;
    bool writeParams = false;
    int encode = 0, decodeName = 0;
    // Indices into a palette are one component, whatever the colours they stand for have; a
    // stencil counts as one too.
    const int components = img->components > 0 && !img->palette ? img->components : 1;
    int e = 0;
    // Makes a new parameter dictionary in params, giving up an earlier one. The local reference is
    // released at the end of the function; the written dictionary gets a reference of its own.
    auto fresh = [&](int n) {
        if (params) objRelease(ctx, vmVal(params));
        params = vmNewDict(ctx, n, 8);
        return params ? 0 : E_VMerror;
    };
    if (c == SN_CCITTFaxEncode) {
        encode = SN_CCITTFaxEncode, decodeName = SN_CCITTFaxDecode, writeParams = true;
        e = fresh(4);
        if (!e) e = putSysInt(ctx, params, SN_Columns, img->width);
        // A negative K selects pure two-dimensional (Group 4) coding. A reader needs K and Columns
        // to decode, so these parameters are written out as DecodeParms.
        if (!e) e = putSysInt(ctx, params, SN_K, -1);
    } else if (c == SN_DCTEncode) {
        encode = SN_DCTEncode, decodeName = SN_DCTDecode;
        const VmValue configured = img->group == GROUP_GRAY
                                       ? paramDict(ctx, s, img->automatic ? "GrayACSImageDict" : "GrayImageDict")
                                       : paramDict(ctx, s, img->automatic ? "ColorACSImageDict" : "ColorImageDict");
        e = fresh(configured ? int(vmDictOf(configured)->storage->count) + 5 : 4);
        // The configured entries are copied first and the image's own Columns, Rows and Colors are
        // put after them, so the real sizes win over same-named entries in the configuration.
        // These parameters serve the encoder only, as the encoded JPEG data state their own sizes.
        if (!e && configured) e = dictCopyInto(ctx, vmDictOf(configured), params);
        if (!e) e = putSysInt(ctx, params, SN_Columns, img->width);
        if (!e) e = putSysInt(ctx, params, SN_Rows, img->height);
        if (!e) e = putSysInt(ctx, params, SN_Colors, components);
    } else if (c == SN_FlateEncode || c == SN_LZWEncode) {
        encode = c, decodeName = c == SN_FlateEncode ? SN_FlateDecode : SN_LZWDecode, writeParams = true;
        if (img->predictor) {
            e = fresh(4);
            if (!e) {
                e = distPredictorParams(ctx, params, components, img->width, img->bits);
                if (e == E_limitcheck) {
                    // No predictor for these samples: plain encoding.
                    img->predictor = 0;
                    objRelease(ctx, vmVal(params));
                    params = nullptr;
                    e = 0;
                }
            }
        }
    } else if (c == SN_RunLengthEncode) {
        encode = SN_RunLengthEncode, decodeName = SN_RunLengthDecode;
        e = fresh(2);
        // The record size serves the encoder only; with 0 the data are one run of bytes, not cut
        // into records at row ends. No DecodeParms is written for it.
        if (!e) e = putSysInt(ctx, params, SN_RecordSize, 0);
    }
    if (!e && encode) {
        DistGlobalAlloc global(ctx);
        const VmValue f = filterCreateEncode(ctx, *stream, encode, params ? vmVal(params) : VM_NULL);
        // Only XObject data are deflated in pieces, not inline data. If switching the filter to
        // pieces fails, the new filter is released and *stream keeps the one it had.
        if (!vmIsCode(f) && encode == SN_FlateEncode && !inlineMode && dataSize >= gDistFlatePiecesFrom)
            e = filterFlateInPieces(f, runOnThreadPool, gDistFlatePieceBytes);
        if (vmIsCode(f)) e = int(f);
        else if (e) objRelease(ctx, f);
        else {
            objRelease(ctx, *stream);
            *stream = f;
            names[count++] = nameSystem(ctx, decodeName);
        }
    }
    const VmValue filterKey = inlineMode ? nameFromCString(ctx, "F") : nameSystem(ctx, SN_Filter);
    const VmValue parmsKey = inlineMode ? nameFromCString(ctx, "DP") : nameSystem(ctx, SN_DecodeParms);
    // One filter is written as a plain name; two need an array.
    if (!e && count == 1) {
        e = dictPut(ctx, dict, filterKey, names[0]);
    } else if (!e && count == 2) {
        VmArray* a = vmNewArray(ctx, 2, 8);
        if (!a) e = E_VMerror;
        if (!e) {
            a->elems[0] = names[0];
            a->elems[1] = names[1];
            e = dictPut(ctx, dict, filterKey, vmVal(a));
            if (e) objRelease(ctx, vmVal(a));
        }
    }
    if (!e && params && writeParams) {
        if (count == 2) {
            VmArray* a = vmNewArray(ctx, 2, 8);
            if (!a) e = E_VMerror;
            if (!e) {
                // With two filters DecodeParms runs parallel to the Filter array: null for
                // ASCII85Decode, then the compressor's dictionary.
                a->elems[0] = VM_NULL;
                a->elems[1] = vmVal(params);
                objAddRef(vmVal(params));
                e = dictPut(ctx, dict, parmsKey, vmVal(a));
                if (e) objRelease(ctx, vmVal(a));
            }
        } else {
            // The reference added here is the output dictionary's own and is taken back if the put
            // fails, as the local one is released below in either case.
            objAddRef(vmVal(params));
            e = dictPut(ctx, dict, parmsKey, vmVal(params));
            if (e) objRelease(ctx, vmVal(params));
        }
    }
    if (params) objRelease(ctx, vmVal(params));
    return e;
}

namespace {

// A null node gives null content, which the image slots take as "nothing to capture here" and
// forward.
DistContent* contentOf(DeviceNode* node) { return node ? static_cast<DistContent*>(node->priv) : nullptr; }

// The hash function takes a 32-bit length, so longer data go in pieces of at most 1 GiB, each
// continuing from the running value. The answer is 0 in every case, which is why callers do not
// look at it.
int feedHash(DistImage* img, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length) {
        const uint32_t n = uint32_t(length > 0x40000000u ? 0x40000000u : length);
        KPL::hashData64(p, n, &img->hash);
        p += n;
        length -= n;
    }
    return 0;
}

void hashWord(DistImage* img, uint32_t word) { KPL::hashValue64(word, &img->hash); }

// The samples feed the hash through a four-lane multiply-rotate hash (the
// XXH64 construction) seeded by the running value: lookup3's serial mixing
// takes several times as long over the rows of a page-sized image.
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull,
                   kP4 = 0x85EBCA77C2B2AE63ull, kP5 = 0x27D4EB2F165667C5ull;

// The count r must lie between 1 and 63, as a shift by the full 64 bits is undefined. The callers
// pass constants in that range.
inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Copying the bytes allows an unaligned address. The result depends on the machine's byte order,
// which does no harm, as the hash is compared only with others of the same job.
inline uint64_t read64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t laneRound(uint64_t acc, uint64_t input) { return rotl(acc + input * kP2, 31) * kP1; }

inline uint64_t mergeLane(uint64_t h, uint64_t lane) { return (h ^ laneRound(0, lane)) * kP1 + kP4; }

// Hashes one row, with the hash so far as the seed. Because rows are chained this way, the same
// bytes cut into rows of another length give another hash.
uint64_t sampleHash(const uint8_t* p, size_t n, uint64_t seed) {
    const uint8_t* const end = p + n;
    uint64_t h;
    // Blocks of 32 bytes go through four lanes; the rest goes in steps of 8, 4 and 1. A 45-byte
    // row is one block, then 8 bytes, then 4, then 1. Rows under 32 bytes skip the lanes and start
    // from the seed alone.
    if (n >= 32) {
        uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
        for (; end - p >= 32; p += 32) {
            v1 = laneRound(v1, read64(p));
            v2 = laneRound(v2, read64(p + 8));
            v3 = laneRound(v3, read64(p + 16));
            v4 = laneRound(v4, read64(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = mergeLane(mergeLane(mergeLane(mergeLane(h, v1), v2), v3), v4);
    } else {
        h = seed + kP5;
    }
    h += uint64_t(n);
    for (; end - p >= 8; p += 8) h = rotl(h ^ laneRound(0, read64(p)), 27) * kP1 + kP4;
    if (end - p >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        h = rotl(h ^ (uint64_t(w) * kP1), 23) * kP2 + kP3;
        p += 4;
    }
    for (; p < end; ++p) h = rotl(h ^ (uint64_t(*p) * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

// Values enter the hash by a digest of the object, so that two separately made but equal values
// count as equal. A failure to make the digest is reported as VMerror, whatever code came back.
int hashValueDigest(VmContext* ctx, DistImage* img, VmValue v) {
    const VmValue digest = distObjectDigest(ctx, v);
    if (digest == VM_NULL || vmIsCode(digest)) return E_VMerror;
    feedHash(img, vmStr(digest)->chars, size_t(vmStr(digest)->h.length));
    objRelease(ctx, digest);
    return 0;
}

// The Indexed space a conversion layer asked for: its rows arrive as base colours of the image's space
// and become indices again at the end. Such an image is neither inline nor resampled.
int indexedOverride(VmContext* ctx, DistContent* c, DistImage* img) {
    // Only running out of memory is an error. If the requested space cannot be used, the function
    // answers 0 with indexedSpace unset, and the image is written in its base space like an
    // ordinary one.
    DistColourSpace* cs = nullptr;
    const int e = distFindOrMakeColourSpace(ctx, c, c->colourSpaceOverrideFamily | FAM_INDEXED, nullptr,
                                            c->colourSpaceOverride, &cs, 0);
    if (e == E_VMerror) return e;
    if (e || !cs || cs->kind != DIST_CSKIND_INDEXED || !vmIsType(cs->lookup, VT_STRING)) return 0;
    const VmString* lookup = vmStr(cs->lookup);
    // The lookup string must consist of whole colours: 10 bytes over an RGB base leave a remainder
    // of 1 and the request is ignored.
    if (img->components <= 0 || lookup->h.length % img->components) return 0;
    img->indexedSpace = cs;
    // Clearing inlined also keeps setupRecord from converting CMYK to RGB and from resampling,
    // either of which could make colours the palette does not hold.
    img->inlined = 0;
    return 0;
}

// Sets up one record (the base or the mask part) from the arguments.
int setupRecord(VmContext* ctx, DistContent* c, const ImageRecord* image, DistImage* img, bool maskPart) {
    // Kind 0 is a stencil, and a mask part is handled as one. Index 0 of the sizes belongs to the
    // image and index 1 to its mask.
    const bool stencil = image->kind == 0 || maskPart;
    const int64_t w = maskPart ? image->width[1] : image->width[0];
    const int64_t h = maskPart ? image->rows[1] : image->rows[0];
    if (!stencil) {
        if (int e = imageSpace(ctx, c, image, img)) return e;
        if (c->colourSpaceOverride)
            if (int e = indexedOverride(ctx, c, img)) return e;
        if (int e = imageDecode(ctx, image, img)) return e;
        if (image->bitsPerComponent > 8) img->flags |= IMG_WIDE;
    } else {
        img->flags |= IMG_STENCIL;
        img->components = 0;
    }
    // remaining receives the total data size here. It is computed again below if conversion or
    // resampling changes the output.
    if (int e = sizes(w, h, img->components, stencil, &img->rowBytes, &img->remaining)) return e;
    img->width = uint32_t(w);
    img->height = uint32_t(h);
    // Must precede distChooseImageFilter, which reads it; the components and the group set by
    // imageSpace are needed there as well.
    img->preferredFilter = image->preferredFilter;
    DistImageFilterChoice choice;
    distChooseImageFilter(ctx, c, img, &choice);
    img->filter = choice.filter;
    img->automatic = choice.automatic;
    img->predictor = choice.predictor;
    img->bits = choice.bits;
    img->group = choice.group;
    // The source sizes are saved before the steps below change the output sizes. From here on
    // writeRow works with the src fields and emitRow with the others.
    img->srcWidth = img->width;
    img->srcHeight = img->height;
    img->srcRowBytes = img->rowBytes;
    img->scale = 1;
    // ConvertCMYKImagesToRGB; a masked image keeps its space, its rows being written as they come.
    if (!stencil && image->kind == 1 && img->inlined && img->components == 4 && (c->job->switches & DIST_SW_CMYK_TO_RGB)) {
        // Only the output side becomes RGB: 100 pixels still arrive as srcRowBytes = 400 bytes and
        // leave as rowBytes = 300. The old space was a system name, so it can be overwritten
        // without a release.
        img->flags |= IMG_CMYK_TO_RGB;
        img->space = nameSystem(ctx, SN_DeviceRGB);
        img->components = 3;
        img->rowBytes = img->width * 3;
        img->remaining = uint64_t(img->rowBytes) * img->height;
        DistColourSpace* record = nullptr;
        img->cs = distFindOrMakeColourSpace(ctx, c, FAM_RGB, nullptr, img->space, &record, 0) == 0 ? record : nullptr;
    }
    // No resampling of a mask part, nor of spaces whose samples are not plain device colours.
    const bool deviceSpace = stencil || img->inlined;
    if (!maskPart && deviceSpace) {
        GsState* gs = gsCurrent(ctx);
        // Without a page device that states a positive resolution, 72 dots per inch is assumed, so
        // the comparison with the target resolution stays defined.
        const float xres = gs && gs->pd && gs->pd->xres > 0 ? gs->pd->xres : 72;
        const float yres = gs && gs->pd && gs->pd->yres > 0 ? gs->pd->yres : 72;
        // A two-valued gray image is downsampled under the mono settings, in line with the filter
        // group it was given, although its rows still come as bytes.
        const int group = img->twoValued ? GROUP_MONO : img->group;
        uint32_t ow = 0, oh = 0;
        float scale = 1;
        const int method = distChooseResampling(c->job, group, image->matrix, xres, yres, img->srcWidth,
                                                img->srcHeight, &ow, &oh, &scale);
        if (method) {
            // The resampler is made with the component count after the CMYK conversion, so it
            // works on RGB rows; 0 components means packed 1-bit rows.
            img->resampler = distResamplerNew(ctx, method, img->srcWidth, img->srcHeight, ow, oh, img->components);
            if (!img->resampler) return E_VMerror;
            img->width = ow;
            img->height = oh;
            img->scale = scale;
            uint64_t total = 0;
            // The row length and the expected total are taken from the output size, since emitRow,
            // the memory buffer and the inline decision all go by the reduced image.
            if (int e = sizes(ow, oh, img->components, stencil, &img->rowBytes, &total)) return e;
            img->remaining = total;
        }
    }
    return 0;
}

// Needs the sizes settled by setupRecord. The previous-row buffer is made only under AutoFilter,
// as only the smoothness measure needs it. What was allocated before a failure stays in the record
// and is freed with it.
int allocRows(VmContext* ctx, DistImage* img) {
    img->row = static_cast<uint8_t*>(memAllocZero(ctx, img->rowBytes));
    if (!img->row) return E_VMerror;
    img->src = static_cast<uint8_t*>(memAllocZero(ctx, img->srcRowBytes));
    if (!img->src) return E_VMerror;
    if (img->automatic) {
        img->stats.above = static_cast<uint8_t*>(memAllocZero(ctx, img->rowBytes));
        if (!img->stats.above) return E_VMerror;
    }
    return 0;
}

// The placement: "q" and the matrix mapping the unit square to the image, first row at the top.
int writePlacement(VmContext* ctx, DistContent* c, const ImageRecord* image) {
    // The image matrix works in samples with the first row at its origin, while PDF draws an image
    // in the unit square with the first row at the top. With the identity matrix, 200 columns and
    // 100 rows this gives [200 0 0 -100 0 100]: the point (0, 1) maps to (0, 0), the first row,
    // and (0, 0) to (0, 100).
    const float* m = image->matrix;
    // An image other than a stencil whose own size is not positive takes the mask's size.
    const float w = float(image->kind == 0 || image->width[0] > 0 ? image->width[0] : image->width[1]);
    const float h = float(image->kind == 0 || image->rows[0] > 0 ? image->rows[0] : image->rows[1]);
    const float place[6] = {w * m[0], w * m[1], -h * m[2], -h * m[3], m[4] + h * m[2], m[5] + h * m[3]};
    float out[6];
    gsMatrixMultiply(out, place, c->matrix);
    // The q goes before the matrix, so that the Q after the image undoes the placement. Callers
    // record this in img->open to balance it after a failure.
    if (int e = distWriteContentString(ctx, c, "q\n")) return e;
    return distWriteConcat(ctx, c, out);
}

}  // namespace

// A spill file compresses every row and decompresses it again at the image's
// end; samples of this size and less stay in memory instead.
uint64_t gDistHeldSamplesLimit = uint64_t(256) << 20;

namespace {

int openSpill(VmContext* ctx, DistState* s, DistImage* img, int serial) {
    // remaining is the exact output size, so the buffer never has to grow. Failing to get the
    // memory is not an error: the image then goes to a spill file like one above the limit.
    if (img->remaining > 0 && img->remaining <= gDistHeldSamplesLimit) {
        img->held = static_cast<uint8_t*>(memAlloc(ctx, size_t(img->remaining)));
        if (img->held) {
            img->heldBytes = img->remaining;
            return 0;
        }
    }
    char name[48];
    // The serial is 0 for the image and 1 for its mask, so the two files of one image have
    // different names, such as imd70 and imd71.
    std::snprintf(name, sizeof name, "imd%d%d", s->imageCounter, serial);
    const VmValue f = distCreateTempFile(ctx, s, name);
    if (vmIsCode(f)) return int(f);
    img->stream = f;
    return 0;
}

int writeInlineHeader(VmContext* ctx, DistContent* c, DistImage* img, uint64_t dataSize) {
    // Writes BI, the abbreviated entries and ID, and leaves img->stream as the file the samples go
    // to: the content stream itself, or the encoders over it.
    VmDict* d = vmNewDict(ctx, 8, 8);
    if (!d) return E_VMerror;
    int e = putInt(ctx, d, nameFromCString(ctx, "W"), img->width);
    if (!e) e = putInt(ctx, d, nameFromCString(ctx, "H"), img->height);
    if (!e && img->components) {
        e = putInt(ctx, d, nameFromCString(ctx, "BPC"), 8);
        const int idx = nameSystemIndex(ctx, img->space);
        const char* abbrev = idx == SN_DeviceGray ? "G" : idx == SN_DeviceRGB ? "RGB" : idx == SN_DeviceCMYK ? "CMYK" : nullptr;
        // The three device spaces are written by their inline abbreviations. If the space is some
        // other heap value, the dictionary gets a reference of its own.
        if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "CS"), abbrev ? nameFromCString(ctx, abbrev) : img->space);
        if (!e && !abbrev && vmIsHeap(img->space)) objAddRef(img->space);
    } else if (!e) {
        e = putInt(ctx, d, nameFromCString(ctx, "BPC"), 1);
        if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "IM"), VM_TRUE);
        VmArray* a = e ? nullptr : vmNewArray(ctx, 2, 8);
        if (!e && !a) e = E_VMerror;
        if (!e) {
            // Decode [1 0] makes the 1 bits of a stencil paint; by default the 0 bits do.
            a->elems[0] = vmInt(1);
            a->elems[1] = vmInt(0);
            e = dictPut(ctx, d, nameFromCString(ctx, "D"), vmVal(a));
            if (e) objRelease(ctx, vmVal(a));
        }
    }
    if (!e && img->decode) {
        objAddRef(img->decode);
        e = dictPut(ctx, d, nameFromCString(ctx, "D"), img->decode);
    }
    // The record takes a counted reference to the content file. If no encoder is added, stream
    // stays equal to c->file, which is how freeRecord and distImageEnd know not to close it.
    objAddRef(c->file);
    img->stream = c->file;
    // The encoders are made before the header is written because the header has to name them. The
    // header text then goes directly to the content file, beneath the encoders. There is no
    // measure yet, as no sample has arrived, so AutoFilter cannot choose by smoothness here.
    if (!e) e = distAddImageFilters(ctx, c, img, &img->stream, d, 1, nullptr, dataSize);
    if (!e && img->interpolate) e = dictPut(ctx, d, nameFromCString(ctx, "I"), VM_TRUE);
    if (!e) e = distWriteContentString(ctx, c, "BI\n");
    if (!e) e = distWriteDictEntries(ctx, c, kDistNoEncryption, c->file, d, 1);
    if (!e) e = distWriteContentString(ctx, c, "ID\n");
    objRelease(ctx, vmVal(d));
    return e;
}

// Whether two pixels of N components (0: n at run time) are equal.
template <int N>
inline bool samePixel(const uint8_t* a, const uint8_t* b, int n) {
    // The loads match the pixel's size exactly. For three components it is two bytes and one: a
    // 4-byte load would read past the last pixel of the row.
    if constexpr (N == 1) {
        return *a == *b;
    } else if constexpr (N == 3) {
        uint16_t x, y;
        std::memcpy(&x, a, 2);
        std::memcpy(&y, b, 2);
        return x == y && a[2] == b[2];
    } else if constexpr (N == 4) {
        uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        return x == y;
    } else {
        return std::memcmp(a, b, size_t(n)) == 0;
    }
}

// The row's colours into the image's set, while it has room and 256 colours at most.
template <int N>
void addRowColours(VmContext* ctx, DistImage* img) {
    // The loop ends once the largest index passes 255: indices start at 0, so 256 colours still
    // fit, and the 257th ends the collecting. decidePalette then sees a largest index of 256 and
    // makes no palette.
    const int n = N ? N : img->components;
    // The largest index changes only when a colour is added.
    for (uint32_t i = 0, largest = distColourSetLargest(img->set); i < img->width && largest <= 255; ++i) {
        const uint8_t* pixel = img->row + size_t(i) * size_t(n);
        // A run of one colour is added once.
        if (i && samePixel<N>(pixel - n, pixel, n)) continue;
        if (!distColourSetAdd(ctx, img->set, pixel)) {
            // The set now lacks a colour of the image, so it can serve neither as a palette nor to
            // find smaller bit depths, and no later row is added to it.
            img->setFull = 1;
            break;
        }
        largest = distColourSetLargest(img->set);
    }
}

// One output row (in img->row) to the statistics, the hash and the stream.
int emitRow(VmContext* ctx, DistImage* img) {
    // Rows beyond the announced size are dropped without an error. This matters for a resampler,
    // whose flush may yield more rows than the output height.
    if (img->rows >= img->height || img->remaining < img->rowBytes) return 0;
    const size_t need = img->rowBytes;
    // Runs before rows is raised, because distImageSmoothness needs the count of rows that came
    // before this one. Stencils have no components and are not measured.
    if (img->automatic && img->components) distImageSmoothness(&img->stats, img->row, img->width, img->components, img->rows);
    img->remaining -= need;
    // Chained over the output rows, so equality is judged on converted and downsampled samples,
    // not on what the caller sent.
    img->hash = sampleHash(img->row, need, img->hash);
    ++img->rows;
    // A row equal to the one held before it has no colour the set lacks.
    const bool repeated =
        img->held && img->heldAt >= need && std::memcmp(img->held + img->heldAt - need, img->row, need) == 0;
    if (img->set && !img->setFull && !repeated) {
        switch (img->components) {
            case 1: addRowColours<1>(ctx, img); break;
            case 3: addRowColours<3>(ctx, img); break;
            case 4: addRowColours<4>(ctx, img); break;
            default: addRowColours<0>(ctx, img); break;
        }
    }
    if (img->held) {
        // Compared by subtraction, which cannot overflow since heldAt does not exceed heldBytes.
        if (img->heldBytes - img->heldAt < need) return E_rangecheck;
        std::memcpy(img->held + img->heldAt, img->row, need);
        img->heldAt += need;
        return 0;
    }
    return fileWriteBytes(ctx, img->stream, img->row, int32_t(need));
}

// The next bytes of the samples written so far, from memory or the spill file.
int readSamples(VmContext* ctx, DistImage* img, uint8_t* to, int32_t count) {
    // From a spill file this reads at the file's position, from memory at heldRead; buildXObject
    // sets both back to the start first. Asking for more than was written is an ioerror, not a
    // short read.
    if (!img->held) return fileReadBytes(ctx, img->stream, to, count);
    if (count < 0 || img->heldAt - img->heldRead < uint64_t(count)) return E_ioerror;
    std::memcpy(to, img->held + img->heldRead, size_t(count));
    img->heldRead += uint64_t(count);
    return 0;
}

// One source row into the record: dropped beyond the announced size, cut or padded to its length.
int writeRow(VmContext* ctx, DistImage* img, const uint8_t* data, int64_t length) {
    // Takes one source row through widening, CMYK conversion and the resampler as the record
    // requires, and hands output rows to emitRow. Null data stand for a row of zeros.
    if (img->srcRows >= img->srcHeight) return 0;
    const size_t need = img->srcRowBytes;
    const bool convert = img->flags & IMG_CMYK_TO_RGB;
    // The row goes directly into the output buffer unless a later step has to make the output row
    // from it.
    uint8_t* row = img->resampler || convert ? img->src : img->row;
    if (img->flags & IMG_WIDE) {
        // length is in bytes and each sample takes two, while srcRowBytes counts samples. A 16-bit
        // value is read in the machine's byte order and its high byte kept: 0xABCD becomes 0xAB.
        const int64_t samples = !data ? 0 : length / 2 < int64_t(need) ? length / 2 : int64_t(need);
        for (int64_t k = 0; k < samples; ++k) {
            uint16_t v;
            std::memcpy(&v, data + 2 * k, 2);
            row[k] = uint8_t(v >> 8);
        }
        if (samples < int64_t(need)) std::memset(row + samples, 0, need - size_t(samples));
    } else {
        const size_t have = !data || length < 0 ? 0 : size_t(length) < need ? size_t(length) : need;
        if (have) std::memcpy(row, data, have);
        if (have < need) std::memset(row + have, 0, need - have);
    }
    if (convert) {
        // R = 255 - K - C + C K / 255 to the nearest (halves away from zero), G and B likewise.
        uint8_t* to = img->resampler ? row : img->row;
        // With C = 100 and K = 50, R is 255 - 50 - 100 + (100 * 50 * 2 + 255) / 510 = 105 + 20 =
        // 125. Ahead of a resampler the conversion runs in place, which works because pixel i is
        // written at 3i and read at 4i, and K is read before the pixel's first write.
        for (uint32_t i = 0; i < img->srcWidth; ++i) {
            const int k = row[4 * i + 3];
            for (int ch = 0; ch < 3; ++ch) {
                const int cmy = row[4 * i + uint32_t(ch)];
                to[3 * i + uint32_t(ch)] = uint8_t(255 - k - cmy + (cmy * k * 2 + 255) / 510);
            }
        }
        row = to;
    }
    const uint32_t a = img->srcRows++;
    if (!img->resampler) return emitRow(ctx, img);
    int produced = 0;
    if (int e = distResamplerRow(ctx, img->resampler, a, row, img->row, &produced)) return e;
    if (produced)
        if (int e = emitRow(ctx, img)) return e;
    // After the last source row the resampler may still hold output rows; they are fetched until
    // it answers that none is left.
    if (img->srcRows == img->srcHeight)
        while (distResamplerFlush(ctx, img->resampler, img->row) == 0)
            if (int e = emitRow(ctx, img)) return e;
    return 0;
}

// Padding beyond this, and beyond the bytes that came, is refused: an image whose data end early
// would otherwise make the writer produce any amount of zeros.
constexpr uint64_t kMaxPadding = uint64_t(64) << 20;

// Pads the rows that did not come with zero rows.
int finishData(VmContext* ctx, DistImage* img) {
    if (!img) return 0;
    // Both amounts are measured in source bytes. For an image of 300 MiB of which 100 came, 200
    // are wanting, more than the limit and more than came, so it is refused. Had 160 come, the 140
    // wanting would be filled in.
    const uint64_t missing = uint64_t(img->srcHeight - img->srcRows) * img->srcRowBytes;
    const uint64_t came = uint64_t(img->srcRows) * img->srcRowBytes;
    if (missing > kMaxPadding && missing > came) return E_limitcheck;
    // The zero rows take the ordinary road through conversion and resampling, so a padded CMYK row
    // that is written as RGB comes out as 255, which is white.
    while (img->srcRows < img->srcHeight)
        if (int e = writeRow(ctx, img, nullptr, 0)) return e;
    // Output rows a resampler did not make are zero.
    std::memset(img->row, 0, img->rowBytes);
    // img->row was cleared just above, so each of these rows is zero in the output form itself.
    // emitRow raises rows each time, which ends the loop.
    while (img->rows < img->height)
        if (int e = emitRow(ctx, img)) return e;
    return finishData(ctx, img->mask);
}

struct IndexedMatch {
    DistImage* img;
    DistContent* content;
};

// An Indexed space written before over the image's own space whose palette holds every colour.
int matchIndexed(VmContext*, DistColourSpace* cs, void* argument) {
    const auto* m = static_cast<const IndexedMatch*>(argument);
    // The base is compared by identity with the image's colour-space record, so an image whose cs
    // is null cannot match a space that has a base record.
    if (cs->kind != DIST_CSKIND_INDEXED || !cs->valid || cs->base != m->img->cs || !vmIsType(cs->lookup, VT_STRING))
        return 0;
    const VmString* lookup = vmStr(cs->lookup);
    if (lookup->h.length % m->img->components) return 0;
    // A non-zero answer ends the search with this space. The palette may hold more colours than
    // the image uses.
    return distColourSetCovers(m->img->set, lookup->chars, size_t(lookup->h.length));
}

// Fixes the bits of the written samples and whether they become indices into an Indexed space.
int decidePalette(VmContext* ctx, DistContent* c, DistImage* img, VmDict* d, uint64_t* dataSize) {
    // Chooses between direct samples at 1, 4 or 8 bits and indices into an Indexed space: the one
    // the conversion layer asked for, one found in the job, or a new one. Direct samples only set
    // img->bits. Indices also set img->palette, replace ColorSpace in the dictionary and correct
    // *dataSize. It has to run before the filters are added, as they depend on these.
    DistState* s = c->job;
    DistColourSet* set = img->set;
    // An incomplete set says nothing reliable about the image, and a two-valued image already has
    // its 1 bit.
    if (img->setFull || img->twoValued) return 0;
    const bool device = img->cs && img->cs->kind == DIST_CSKIND_DEVICE;
    DistColourSpace* found = nullptr;
    const bool converted = img->flags & IMG_CMYK_TO_RGB;
    // The requested palette is dropped if the samples contain a colour it does not hold, since
    // that pixel would have no index.
    DistColourSpace* own = img->indexedSpace;
    if (own && !distColourSetCovers(set, vmStr(own->lookup)->chars, size_t(vmStr(own->lookup)->h.length)))
        own = nullptr;
    if (own) {
        found = own;
        // The set numbered its colours by first appearance; now they take their positions in the
        // existing palette, which are the indices that must be written.
        distColourSetAssignIndices(set, vmStr(own->lookup)->chars, size_t(vmStr(own->lookup)->h.length));
    } else if (!(s->offTulnOptimizations & 4) && img->cs && !converted) {
        IndexedMatch m{img, c};
        found = distFindColourSpaceIf(ctx, s, matchIndexed, &m);
        if (found) distColourSetAssignIndices(set, vmStr(found->lookup)->chars, size_t(vmStr(found->lookup)->h.length));
    }
    // Read only now, as matching an existing palette may have raised the indices: three colours at
    // positions 0, 5 and 200 have a largest index of 200 and need 8 bits, not 4.
    const uint32_t largest = distColourSetLargest(set);
    // A largest index of 0 or 1 needs 1 bit, 2 to 15 need 4 and 16 to 255 need 8. The value 0
    // stands for "no palette possible".
    const int indexBits = largest >= 256 ? 0 : largest <= 1 ? 1 : largest < 16 ? 4 : 8;
    const int direct = (s->offTulnOptimizations & 512) ? 8 : distPaletteBits(set, device);
    // The sizes are compared before compression. For 100 x 100 RGB pixels of 4 colours, the
    // largest index is 3: a new palette costs 3 * 3 + 54 = 63 bytes and the indices 100 * 50,
    // together 5063, against 30000 for direct 8-bit samples. A palette found in the job counts as
    // free.
    const uint64_t w = img->width, h = img->height, k = uint64_t(img->components);
    // An image asked to keep its Indexed space keeps it; others take a palette when it is smaller. A new
    // palette goes over a device space only: another space is named by its written object, from which no
    // colour space can be made again.
    const bool convert = indexBits && !converted && (own || found || device) &&
                         (own || (!(s->offTulnOptimizations & 2) &&
                                  (found ? 0 : uint64_t(largest) * k + 54) + h * ((uint64_t(indexBits) * w + 7) / 8) <
                                      h * ((w * k * uint64_t(direct) + 7) / 8)));
    if (!convert) {
        img->bits = direct;
        return 0;
    }
    DistColourSpace* space = found;
    if (!space) {
        // [/Indexed base hival lookup] as a colour-space resource of the job.
        VmArray* a = vmNewArray(ctx, 4, 8);
        if (!a) return E_VMerror;
        const VmValue lookup = distColourSetPalette(ctx, set);
        if (vmIsCode(lookup)) {
            // A failed palette string comes back as an error code in the value, so the half-made
            // array is given up and the code passed on.
            objRelease(ctx, vmVal(a));
            return int(lookup);
        }
        a->elems[0] = nameSystem(ctx, SN_Indexed);
        // The array holds its own reference to the base space, apart from the record's.
        a->elems[1] = img->space;
        if (vmIsHeap(img->space)) objAddRef(img->space);
        // The highest index, not the number of colours: 4 colours are written as 3.
        a->elems[2] = vmInt(int32_t(largest));
        a->elems[3] = lookup;
        const int e = distFindOrMakeColourSpace(ctx, c, FAM_INDEXED | (img->cs ? img->cs->family & 0xFF : 0), nullptr,
                                                vmVal(a), &space, 0);
        objRelease(ctx, vmVal(a));
        if (e) return e;
        if (!space) return E_undefined;
    }
    const VmValue v = distColourSpaceValue(ctx, c, space);
    if (vmIsCode(v)) return int(v);
    if (vmIsHeap(v)) objAddRef(v);
    // Replaces the base space that buildXObject had entered in the dictionary.
    if (int e = dictPutSysName(ctx, d, SN_ColorSpace, v)) return e;
    img->palette = 1;
    img->bits = indexBits;
    *dataSize = ((uint64_t(indexBits) * w + 7) / 8) * h;
    return 0;
}

// The XObject of a record from its spilled samples; not yet written.
// Samples packed MSB first into a row of whole bytes, the row written in one
// call: a byte at a time through the stream's filters costs more than the page.
struct RowPacker {
    // The caller provides room for a whole packed row, its bit count rounded up to bytes, because
    // put does not check the bounds.
    uint8_t* out;
    size_t at = 0;
    uint64_t pending = 0;
    int count = 0;  // bits held in pending, fewer than 8 between calls
    // Bits are added at the low end and taken off the high end in whole bytes: 0xA and then 0x5 at
    // 4 bits give the byte 0xA5. Fewer than 8 bits stay pending, so even a 32-bit value fits in
    // the 64.
    void put(uint32_t value, int bits) {
        pending = (pending << bits) | (uint64_t(value) & ((uint64_t(1) << bits) - 1));
        count += bits;
        while (count >= 8) {
            count -= 8;
            out[at++] = uint8_t(pending >> count);
        }
        pending &= (uint64_t(1) << count) - 1;
    }
    // Fills the last byte of a row with zero bits, as PDF starts each image row on a byte
    // boundary: the pending bits 101 become 10100000.
    void align() {
        if (count) out[at++] = uint8_t(pending << (8 - count));
        pending = 0;
        count = 0;
    }
};

// A row of pixels as indices into the image's colour set, looked up once a run.
template <int N>
void packIndices(RowPacker& p, const uint8_t* row, DistImage* img, int bits) {
    const int n = N ? N : img->components;
    int64_t index = 0;
    for (uint32_t i = 0; i < img->width; ++i) {
        const uint8_t* pixel = row + size_t(i) * size_t(n);
        // The index of a run is looked up once, at its first pixel. A colour absent from the set
        // would be written as index 0.
        if (!i || !samePixel<N>(pixel - n, pixel, n)) index = distColourSetIndexOf(img->set, pixel);
        p.put(uint32_t(index < 0 ? 0 : index), bits);
    }
}

// Makes the object, its dictionary and its encoded data, and leaves writing it to the caller. On
// an error the object is deleted and *out stays null. For a base image the mask object must exist
// already, as the dictionary refers to it.
int buildXObject(VmContext* ctx, DistContent* c, DistImage* img, DistObject* maskObject, DistObject** out) {
    DistState* s = c->job;
    *out = nullptr;
    DistObject* o = distNewObject(ctx, s);
    if (!o) return E_VMerror;
    o->flags |= DIST_OBJ_UNFILTERED;
    VmDict* d = distObjectDict(ctx, o, 16);
    int e = d ? 0 : E_VMerror;
    if (!e) e = dictPutSysName(ctx, d, SN_Type, nameSystem(ctx, SN_XObject));
    if (!e) e = dictPutSysName(ctx, d, SN_Subtype, nameSystem(ctx, SN_Image));
    if (!e) e = putSysInt(ctx, d, SN_Width, img->width);
    if (!e) e = putSysInt(ctx, d, SN_Height, img->height);
    if (!e && img->components == 0) {
        e = putSysInt(ctx, d, SN_BitsPerComponent, 1);
        if (!e) e = dictPutSysName(ctx, d, SN_ImageMask, VM_TRUE);
        VmArray* a = e ? nullptr : vmNewArray(ctx, 2, 8);
        if (!e && !a) e = E_VMerror;
        if (!e) {
            // As in the inline header, the 1 bits are the ones that paint.
            a->elems[0] = vmInt(1);
            a->elems[1] = vmInt(0);
            e = dictPutSysName(ctx, d, SN_Decode, vmVal(a));
            if (e) objRelease(ctx, vmVal(a));
        }
    } else if (!e) {
        // A first value only: if the samples are packed at another depth, the entry is replaced
        // after packing.
        e = putSysInt(ctx, d, SN_BitsPerComponent, 8);
        if (!e) {
            if (vmIsHeap(img->space)) objAddRef(img->space);
            e = dictPutSysName(ctx, d, SN_ColorSpace, img->space);
        }
        if (!e && img->decode) {
            objAddRef(img->decode);
            e = dictPutSysName(ctx, d, SN_Decode, img->decode);
        }
    }
    // Bit 1 of interpolate is the image's wish and bit 0 the mask's. With the value 2 the base
    // image gets Interpolate and its mask does not. An image without a mask takes either bit.
    const bool interpolate = (img->flags & IMG_IS_MASK) ? (img->interpolate & 1) : (img->flags & IMG_HAS_MASK)
                                                                                    ? (img->interpolate & 2)
                                                                                    : img->interpolate != 0;
    if (!e && interpolate) e = dictPutSysName(ctx, d, SN_Interpolate, VM_TRUE);
    if (!e && img->softMask >= 0) {
        char text[24];
        std::snprintf(text, sizeof text, "Im%d", img->softMask);
        const VmValue ref = nameFromCString(ctx, text);
        // An executable name as a value stands for a reference to the object of that name, so
        // SMask leads to the image written earlier under that number.
        if (vmIsCode(ref)) e = int(ref);
        else e = dictPutSysName(ctx, d, SN_SMask, ref | VM_EXECBIT);
    }
    if (!e && img->alternates) {
        objAddRef(img->alternates);
        e = dictPut(ctx, d, nameFromCString(ctx, "Alternates"), img->alternates);
    }
    if (!e && img->oc) {
        objAddRef(img->oc);
        e = dictPutSysName(ctx, d, SN_OC, img->oc);
    }
    // Further keys: every entry keyed by a name.
    if (!e && vmIsType(img->extraKeys, VT_DICT)) {
        // These entries come after the basic ones and replace those with the same key. The
        // explicit mask, a palette's ColorSpace, the filters and a changed bit depth are entered
        // later still and win over them.
        const VmDictStorage* st = vmDictOf(img->extraKeys)->storage;
        for (uint32_t k = 0; !e && st && k < st->capacity; ++k) {
            const VmValue key = st->keys[k], value = st->values[k];
            if (!vmIsName(key) || value == VM_EMPTY || vmLiteral(value) == VM_NULL) continue;
            objAddRef(value);
            e = dictPut(ctx, d, vmLiteral(key), value);
        }
    }
    if (!e && maskObject) {
        const VmValue ref = distObjectRefName(ctx, s, maskObject);
        if (vmIsCode(ref)) e = int(ref);
        else e = dictPutSysName(ctx, d, SN_Mask, ref);
    }
    // The object's data file has to exist before the encoders can be stacked on it.
    if (!e) e = distBeginStream(ctx, s, o);
    uint64_t dataSize = uint64_t(img->rowBytes) * img->height;
    // Set before the filters are added, as the predictor parameters take the bit depth from the
    // record.
    if (img->twoValued) img->bits = 1;
    if (!e && img->set) e = decidePalette(ctx, c, img, d, &dataSize);
    double measure = 0;
    if (!e && img->automatic) measure = distImageMeasure(&img->stats);
    if (!e) e = distAddImageFilters(ctx, c, img, &o->dataFile, d, 0, img->automatic ? &measure : nullptr, dataSize);
    // The spilled samples into the stream, as they are or at fewer bits a sample.
    if (!e) {
        // The samples were written front to back during capture and are now read again from the
        // start.
        if (img->held) img->heldRead = 0;
        else e = fileSeek(ctx, vmFileOf(img->stream), 0);
    }
    // Stencil rows are packed already and 8-bit samples need no change, so both take the plain
    // copy below. Packing is for indices and for samples of fewer bits.
    if (!e && (img->palette || (img->bits != 8 && img->components))) {
        const int bits = img->bits;
        const uint32_t top = (1u << bits) - 1;
        // Indices are one a pixel; direct samples are one a component, which is the row length in
        // bytes.
        const uint64_t samples = img->palette ? img->width : img->rowBytes;
        const uint64_t packedBytes = (samples * uint64_t(bits) + 7) / 8;
        uint8_t* packed = nullptr;
        if (bits < 1 || bits > 32 || packedBytes > uint64_t(INT32_MAX)) e = E_rangecheck;
        else if (!(packed = static_cast<uint8_t*>(memAlloc(ctx, packedBytes ? size_t(packedBytes) : 1)))) e = E_VMerror;
        const uint8_t* previous = nullptr;
        for (uint32_t y = 0; !e && y < img->height; ++y) {
            // Held rows are read where they lie.
            const uint8_t* row = img->row;
            if (!img->held) {
                e = readSamples(ctx, img, img->row, int32_t(img->rowBytes));
            } else if (img->heldAt - img->heldRead < img->rowBytes) {
                e = E_ioerror;
            } else {
                row = img->held + img->heldRead;
                img->heldRead += img->rowBytes;
            }
            if (e) break;
            // A row equal to the one before packs to the same bytes.
            if (!previous || std::memcmp(previous, row, img->rowBytes) != 0) {
                RowPacker p{packed};
                if (img->palette) {
                    switch (img->components) {
                        case 1: packIndices<1>(p, row, img, bits); break;
                        case 3: packIndices<3>(p, row, img, bits); break;
                        case 4: packIndices<4>(p, row, img, bits); break;
                        default: packIndices<0>(p, row, img, bits); break;
                    }
                } else {
                    // Scales 0..255 to 0..top, rounded to the nearest. At 4 bits, 136 gives (15 *
                    // 136 * 2 + 255) / 510 = 8. At 1 bit, 127 gives 0 and 128 gives 1.
                    for (uint32_t k = 0; k < img->rowBytes; ++k) p.put((top * row[k] * 2 + 255) / 510, bits);
                }
                p.align();
            }
            // Only held rows can be remembered by address. Rows read from a spill file share one
            // buffer, where the next read overwrites the one before.
            if (img->held) previous = row;
            // Written for a repeated row too: the packed buffer still has the bytes of the row
            // before.
            e = fileWriteBytes(ctx, o->dataFile, packed, int32_t(packedBytes));
        }
        memFree(ctx, packed);
        if (!e) e = putSysInt(ctx, d, SN_BitsPerComponent, bits);
    }
    uint8_t buffer[8192];
    // Runs only when the packing above did not; otherwise left starts at 0.
    for (uint64_t left = (img->bits == 8 && !img->palette) || !img->components ? dataSize : 0; !e && left > 0;) {
        // Held samples go to the stream from where they lie, in large pieces.
        const uint64_t piece = img->held ? uint64_t(1) << 24 : sizeof buffer;
        // The piece is 16 MiB from memory and the size of the local buffer from a spill file, so
        // the count fits a signed 32-bit number.
        const int32_t n = int32_t(left < piece ? left : piece);
        if (img->held) {
            if (img->heldAt - img->heldRead < uint64_t(n)) e = E_ioerror;
            else e = fileWriteBytes(ctx, o->dataFile, img->held + img->heldRead, n);
            img->heldRead += uint64_t(n);
        } else {
            e = fileReadBytes(ctx, img->stream, buffer, n);
            if (!e) e = fileWriteBytes(ctx, o->dataFile, buffer, n);
        }
        left -= uint64_t(n);
    }
    if (e) {
        distDeleteObject(ctx, s, o);
        return e;
    }
    *out = o;
    return 0;
}

void digestName(const DistImage* img, char* text, size_t size) {
    std::snprintf(text, size, "%llx", static_cast<unsigned long long>(img->hash));
}

// The reference of the image XObject of a resource name: the name itself, unless the image
// took another name (NI).
VmValue imageRef(VmContext* ctx, DistState* s, VmValue name) {
    const VmValue known = s->imageDigests ? dictGet(ctx, s->imageDigests, name) : VM_EMPTY;
    return vmIsName(vmLiteral(known)) ? known : name | VM_EXECBIT;
}

int keepImageRef(VmContext* ctx, DistState* s, VmValue name, DistObject* o) {
    // The dictionary may not exist yet, since endXObject makes it only when equal images are being
    // looked for.
    if (!s->imageDigests) {
        s->imageDigests = vmNewDict(ctx, 16, 8);
        if (!s->imageDigests) return E_VMerror;
    }
    const VmValue ref = distObjectRefName(ctx, s, o);
    if (vmIsCode(ref)) return int(ref);
    return dictPut(ctx, s->imageDigests, name, ref);
}

// Finishes an image as an XObject: completes the hash, looks for an equal image, writes the Do
// operator, then builds and writes the objects if the image is new, and enters the name in the
// content's resources.
int endXObject(VmContext* ctx, DistContent* c, DistImage* img) {
    DistState* s = c->job;
    char text[40];
    // The mask's hash goes into the image's, so the same samples under another mask count as
    // another image.
    if (img->mask) {
        digestName(img->mask, text, sizeof text);
        feedHash(img, text, std::strlen(text));
    }
    digestName(img, text, sizeof text);
    int32_t number = img->number;
    if (!(s->offOptimizations & 1)) {
        if (!s->imageDigests) {
            s->imageDigests = vmNewDict(ctx, 16, 8);
            if (!s->imageDigests) return E_VMerror;
        }
        const VmValue key = nameFromCString(ctx, text);
        if (vmIsCode(key)) return int(key);
        const VmValue known = dictGet(ctx, s->imageDigests, key);
        // An integer is the number of an equal image written before, which is then placed in place
        // of this one. Otherwise this image's own number is entered for later ones.
        if (vmIsInteger(known)) {
            number = int32_t(vmIntValue(known));
        } else if (known != VM_EMPTY) {
            return E_typecheck;
        } else {
            if (int e = putInt(ctx, s->imageDigests, key, img->number)) return e;
        }
    }
    char line[64];
    std::snprintf(line, sizeof line, "/Im%d Do\nQ\n", number);
    if (!img->captureOnly)
        if (int e = distWriteContentString(ctx, c, line)) return e;
    // The Q has been written, so a failure from here on must not write a second one.
    img->open = 0;
    const int32_t own = img->number;
    if (number != own) img->number = 0;  // its number is given back below, not by a failure
    s->currentImage = number;
    std::snprintf(line, sizeof line, "Im%d", number);
    const VmValue name = nameFromCString(ctx, line);
    if (vmIsCode(name)) return int(name);
    if (number == own) {
        DistObject* maskObject = nullptr;
        DistObject* base = nullptr;
        // The mask is built first because the base image's Mask entry refers to it. If the base
        // then fails, the mask object would be left over and is deleted.
        int e = img->mask ? buildXObject(ctx, c, img->mask, nullptr, &maskObject) : 0;
        if (!e) e = buildXObject(ctx, c, img, maskObject, &base);
        if (e && maskObject) distDeleteObject(ctx, s, maskObject);
        // An object has one name: the one an NI mark gave the image, else its resource name.
        if (!e && distPendingImageEntry(s)) {
            e = distTakePendingImage(ctx, c, base);
            if (!e) e = keepImageRef(ctx, s, name, base);
        } else if (!e) {
            e = distRegisterObjectName(ctx, s, base, 0, name);
        }
        if (!e && maskObject) e = distWriteObject(ctx, c, maskObject);
        if (!e) e = distWriteObject(ctx, c, base);
        if (e) return e;
    } else {
        // The unused number goes back: if this image was to be Im8 but equals Im3, the counter
        // returns to 7 and the next image becomes Im8.
        s->imageCounter = own - 1;
        // The equal image written before keeps its one name: the NI entry goes unused.
        if (distPendingImageEntry(s))
            if (int e = distTakePendingImageName(ctx, c, nullptr)) return e;
    }
    // The number now belongs to a written object, or was given back above, so failRecord must not
    // lower the counter if a later step fails.
    img->number = 0;
    if (!c->resources[DIST_RES_XOBJECT])
        if (int e = distResetResources(ctx, c)) return e;
    // Entered for reused images as well, since the content using the image now may not be the one
    // that used it first.
    return dictPut(ctx, c->resources[DIST_RES_XOBJECT], name, imageRef(ctx, s, name));
}

// The sizes of the image and its mask: refused before anything is made or written.
int checkSizes(const ImageRecord* image) {
    // Kind 0 is a stencil, 1 an image and 2 an image with a stencil mask; other kinds are refused
    // here.
    if (image->kind > 2) return E_rangecheck;
    uint32_t rb;
    uint64_t total;
    if (image->kind == 0) {
        if (int e = sizes(image->width[0], image->rows[0], 0, true, &rb, &total)) return e;
    } else if (int e = sizes(image->width[0], image->rows[0], image->components, false, &rb, &total)) {
        return e;
    }
    if (image->kind == 2)
        if (int e = sizes(image->width[1], image->rows[1], 0, true, &rb, &total)) return e;
    return 0;
}

// A stencil paints in the current colour (not the last fill's): written before its use.
static int writeStencilColour(VmContext* ctx, DistContent* c) {
    GsState* gs = gsCurrent(ctx);
    // With no graphics state or no colour records there is nothing to write, and that is not an
    // error.
    if (!gs || !c->colours) return 0;
    if (int e = distCaptureColour(ctx, c, &gs->colour)) return e;
    return distSetFillColour(ctx, c, &c->colours[DIST_COLOUR_CURRENT]);
}

// Writes what has to precede the image in the content, sets up the records and decides between
// inline image and XObject. The order matters: content and graphics state first, then sizes and
// space, then the placement, then the buffers. An error leaves the record half made for the caller
// to hand to failRecord.
int beginCapture(VmContext* ctx, DistContent* c, ImageRecord* image, DeviceNode* node, DistImage* img) {
    DistState* s = c->job;
    if (int e = distBeginContentMarked(ctx, c)) return e;
    if (int e = distSyncContent(ctx, c, node, 0)) return e;
    if (int e = distWritePendingSave(ctx, c)) return e;
    if (int e = distEmitGStateNow(ctx, c, nullptr, 0)) return e;
    // The image's flag becomes bit 1 and the mask's bit 0: an interpolated image with a plain mask
    // has the value 2.
    img->interpolate = (image->interpolate[0] ? 2 : 0) | (image->interpolate[1] ? 1 : 0);
    if (image->kind == 0) img->flags |= IMG_STENCIL;
    if (image->kind == 2) {
        img->flags |= IMG_HAS_MASK;
        img->mask = newRecord(ctx, c, true);
        if (!img->mask) return E_VMerror;
        img->mask->interpolate = img->interpolate;
    }
    if (int e = setupRecord(ctx, c, image, img, false)) return e;
    if (img->mask)
        if (int e = setupRecord(ctx, c, image, img->mask, true)) return e;
    // Written before the q of the placement, so the Q after the image does not undo the colour.
    if (image->kind == 0 && !img->captureOnly)
        if (int e = writeStencilColour(ctx, c)) return e;
    if (!img->captureOnly)
        if (int e = writePlacement(ctx, c, image)) return e;
    if (!img->captureOnly) img->open = 1;
    if (int e = allocRows(ctx, img)) return e;
    if (img->mask)
        if (int e = allocRows(ctx, img->mask)) return e;
    const uint64_t dataSize = img->remaining;
    // Read before the next statement gives inlined its second meaning.
    const bool deviceSpace = img->components == 0 || img->inlined;
    // With a threshold of 4096, an RGB image of 30 x 30 pixels has 2700 bytes and may be inline. A
    // masked image, one with a soft mask, optional content, alternates or a pending name, and a
    // capture-only image need an object of their own.
    img->inlined = s->inlineImageThreshold > 0 && dataSize < uint64_t(s->inlineImageThreshold) && !img->mask &&
                   deviceSpace && !c->imageSpaceOverride && !img->captureOnly &&
                   !(c->imageRequests & DIST_IMGREQ_SOFT_MASK) && !c->pendingOc && !c->pendingAlternates &&
                   !distPendingImageEntry(s);
    if (img->inlined) {
        const int e = writeInlineHeader(ctx, c, img, dataSize);
        if (!e) img->open = 2;
        return e;
    }
    // Only XObjects take a number, so inline images leave no gaps in the sequence.
    img->number = ++s->imageCounter;
    // The hash of the image's form, before its samples.
    img->hash = 0;
    // Image and mask each start their own hash with their form, so the same bytes as 2 x 8 and as
    // 4 x 4 pixels do not count as equal. The mask's hash joins the image's in endXObject.
    for (DistImage* r = img; r; r = r->mask) {
        if (r != img) r->hash = 0;
        hashWord(r, r->width);
        hashWord(r, r->height);
        hashWord(r, uint32_t(r->components));
        hashWord(r, uint32_t(img->interpolate));
        if (r->components)
            if (int e = hashValueDigest(ctx, r, r->space)) return e;
        if (r->decode)
            if (int e = hashValueDigest(ctx, r, r->decode)) return e;
        // The request keeps the image from being written with a palette, so it counts as part of
        // its form.
        hashWord(r, (c->imageRequests & DIST_IMGREQ_NO_COLOUR_SET) ? 1 : 0);
    }
    if (c->imageRequests & DIST_IMGREQ_SOFT_MASK) {
        // A soft mask cannot be combined with a stencil mask. Its number goes into the hash, so
        // the same samples under another soft mask become another object.
        if (img->mask) return E_typecheck;
        if (c->softMaskImage < 0) return E_rangecheck;
        hashWord(img, uint32_t(c->softMaskImage));
        img->softMask = c->softMaskImage;
        c->imageRequests &= ~DIST_IMGREQ_SOFT_MASK;
    }
    // The values held for this image: their digests feed the hash, and each is taken once.
    const struct {
        VmValue* slot;
        DistImage* record;
        VmValue DistImage::*field;
    } taken[] = {{&c->pendingAlternates, img, &DistImage::alternates},
                 {&c->pendingOc, img, &DistImage::oc},
                 {&c->pendingImageKeys, img, &DistImage::extraKeys},
                 {&c->pendingMaskKeys, img->mask, &DistImage::extraKeys}};
    // Ownership moves from the content's slot to the record and the slot is cleared, so the next
    // image does not get the value again. Keys for a mask stay in their slot when the image has no
    // mask.
    for (const auto& t : taken) {
        if (!*t.slot || !t.record) continue;
        if (int e = hashValueDigest(ctx, t.record, *t.slot)) return e;
        release(ctx, &(t.record->*t.field));
        t.record->*t.field = *t.slot;
        *t.slot = 0;
    }
    // A colour set is pointless for a stencil, and the two switch bits and the request turn it
    // off. Without a set buildXObject skips decidePalette.
    if (img->components && !(s->offTulnOptimizations & (1 | 512)) && !(c->imageRequests & DIST_IMGREQ_NO_COLOUR_SET)) {
        img->set = distColourSetNew(ctx, img->components);
        if (!img->set) return E_VMerror;
        // The palette goes in first, in its order, so that a colour repeated in it keeps its first index.
        if (const DistColourSpace* ind = img->indexedSpace) {
            // Stops at 256 distinct colours or at the last whole entry of the lookup string.
            // Unlike in addRowColours, a colour that cannot be added is an error here.
            const VmString* lookup = vmStr(ind->lookup);
            const size_t width = size_t(img->components);
            for (size_t at = 0; at + width <= size_t(lookup->h.length) && distColourSetCount(img->set) < 256;
                 at += width)
                if (!distColourSetAdd(ctx, img->set, lookup->chars + at)) return E_VMerror;
        }
    }
    if (int e = openSpill(ctx, s, img, 0)) return e;
    if (img->mask)
        if (int e = openSpill(ctx, s, img->mask, 1)) return e;
    return 0;
}

}  // namespace

// Opens the capture and then passes the image to the next layer. A failed capture ends the image
// before the layer below sees it. The answer is 0, VM_PUSHED when the layer below pushed
// something, or an error; an unhandled answer from below counts as success.
int distImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!c || !image) return devForwardImageBegin(ctx, image, node ? node->next : nullptr);
    // A conversion layer's space is for this image only, whether it is captured, refused or fails.
    // So is the two-valued request: the 1-bit path sends it before an image that may reach here
    // as a stencil, which does not take it.
    struct TakeOverride {
        // The destructor runs on each return after this point, so the override and the request are
        // dropped on the error paths too.
        VmContext* ctx;
        DistContent* c;
        ~TakeOverride() {
            distSetColourSpaceOverride(ctx, c, 0, 0);
            c->imageRequests &= ~DIST_IMGREQ_TWO_VALUED;
        }
    } take{ctx, c};
    // No image counts as current until this one has been finished.
    c->job->currentImage = -1;
    if (c->image) return E_limitcheck;
    if (int e = checkSizes(image)) return e;
    DistImage* img = newRecord(ctx, c, false);
    if (!img) return E_VMerror;
    img->captureOnly = (c->imageRequests & DIST_IMGREQ_CAPTURE_ONLY) ? 1 : 0;
    c->imageRequests &= ~DIST_IMGREQ_CAPTURE_ONLY;
    // A capture-only image is always captured; others not while the layer blocks capture.
    const bool blocked = c->captureBlocking[0] || c->captureBlocking[1] || (c->clipSuppressed && !c->job->clipOverride);
    if (blocked && !img->captureOnly) {
        // The record is kept even though nothing is captured, so that the data and end calls find
        // it and only pass the image on.
        img->flags |= IMG_UNCAPTURED;
    } else if (int e = beginCapture(ctx, c, image, node, img)) {
        failRecord(ctx, img);
        return e;
    }
    // Set before forwarding and cleared again below if the layer below refuses the image.
    c->image = img;
    const int r = devForwardImageBegin(ctx, image, node->next);
    if (r == VM_NOTHANDLED || image->paintsNothing) img->flags &= ~IMG_PASS_DOWN;
    if (r == VM_NOTHANDLED || r == 0 || r == VM_PUSHED) return r == VM_PUSHED ? r : 0;
    // The image ends here: no end will come for it.
    c->image = nullptr;
    failRecord(ctx, img);
    return r;
}

// Takes the rows of one call into the capture, then forwards the call if the layer below still
// takes part. A capture error ends the image here, and the layer below does not see that call.
int distImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    DistContent* c = contentOf(node);
    DistImage* img = c ? c->image : nullptr;
    if (img && image && !(img->flags & IMG_UNCAPTURED)) {
        // A count of 0 or less means one row. Rows lie rowBytes apart in the caller's buffer.
        const int count = image->rowCount > 1 ? image->rowCount : 1;
        int e = 0;
        if (img->mask) {
            if (image->hasData && image->data)
                for (int k = 0; !e && k < count; ++k)
                    e = writeRow(ctx, img, image->data + int64_t(k) * image->rowBytes, image->rowBytes);
            // One mask row at most comes with a call, while image rows may come several at a time.
            if (!e && image->hasMask && image->maskData)
                e = writeRow(ctx, img->mask, image->maskData, image->maskRowBytes);
        } else if (image->hasData && image->data) {
            for (int k = 0; !e && k < count; ++k)
                e = writeRow(ctx, img, image->data + int64_t(k) * image->rowBytes, image->rowBytes);
        } else if (image->hasMask && image->maskData) {
            // A stencil may bring its bits in the mask fields instead of the image fields; they go
            // into the same record.
            e = writeRow(ctx, img, image->maskData, image->maskRowBytes);
        }
        if (e) {
            // With the pointer cleared, a following end call finds no image and is just forwarded.
            c->image = nullptr;
            failRecord(ctx, img);
            return e;
        }
        if (!(img->flags & IMG_PASS_DOWN)) return 0;
    }
    const int r = devForwardImageData(ctx, image, node ? node->next : nullptr);
    return r == VM_NOTHANDLED && img ? 0 : r;
}

int distImageEnd(VmContext* ctx, DeviceNode* node) {
    DistContent* c = contentOf(node);
    DistImage* img = c ? c->image : nullptr;
    // This request covers one image and is dropped at its end, even when no image was open.
    if (c) c->imageRequests &= ~DIST_IMGREQ_NO_COLOUR_SET;
    if (!img) return devForwardImageEnd(ctx, node ? node->next : nullptr);
    c->job->currentImage = -1;
    // The content no longer points to the record while it is being finished, so no other function
    // can reach a record about to be freed.
    c->image = nullptr;
    int e = 0;
    if (!(img->flags & IMG_UNCAPTURED)) {
        e = finishData(ctx, img);
        if (!e && img->inlined) {
            // The encoders are closed before EI is written, as closing them puts out what they
            // still hold. An unfiltered image writes into the content file itself, which must stay
            // open.
            if (vmIsType(img->stream, VT_FILE) && img->stream != c->file) e = fileClose(ctx, vmFileOf(img->stream), 0);
            release(ctx, &img->stream);
            if (!e) e = distWriteContentString(ctx, c, "\nEI\nQ\n");
            if (!e) img->open = 0;
        } else if (!e) {
            e = endXObject(ctx, c, img);
        }
    }
    // Read before the record is freed on the next lines.
    const bool passDown = img->flags & IMG_PASS_DOWN;
    if (e) failRecord(ctx, img);
    else freeRecord(ctx, img);
    if (c->imageSpaceOverride && vmIsHeap(c->imageSpaceOverride)) objRelease(ctx, c->imageSpaceOverride);
    c->imageSpaceOverride = 0;
    distSetColourSpaceOverride(ctx, c, 0, 0);
    // The layer below gets its end call even when finishing the capture failed, since it had the
    // begin call. This layer's own error is then the one returned.
    const int r = passDown ? devForwardImageEnd(ctx, node->next) : 0;
    if (e) return e;
    return r == VM_NOTHANDLED ? 0 : r;
}

namespace {

// The JBIG2Globals stream of these bytes, one object for every image that names the same bytes.
VmValue shareJbig2Globals(VmContext* ctx, DistContent* c, const uint8_t* bytes, int32_t length) {
    // The bytes are hashed, and the hash in hexadecimal is the key to the stream's reference. The
    // first image with these globals writes the stream; later ones get the reference from the
    // dictionary. An error comes back as a code in the value.
    DistState* s = c->job;
    uint64_t h = 0;
    for (int32_t at = 0; at < length;) {
        const uint32_t n = uint32_t(length - at > 0x40000000 ? 0x40000000 : length - at);
        KPL::hashData64(bytes + at, n, &h);
        at += int32_t(n);
    }
    char text[40];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(h));
    const VmValue key = nameFromCString(ctx, text);
    if (vmIsCode(key)) return key;
    if (!s->jbig2Globals) {
        s->jbig2Globals = vmNewDict(ctx, 16, 8);
        if (!s->jbig2Globals) return VmValue(E_VMerror);
    }
    const VmValue known = dictGet(ctx, s->jbig2Globals, key);
    if (known != VM_EMPTY) return known;
    DistObject* o = distNewObject(ctx, s);
    if (!o) return VmValue(E_VMerror);
    o->flags |= DIST_OBJ_UNFILTERED;
    int e = distObjectDict(ctx, o, 4) ? distBeginStream(ctx, s, o) : E_VMerror;
    if (!e && length > 0) e = fileWriteBytes(ctx, o->dataFile, bytes, length);
    if (!e) e = distWriteObject(ctx, c, o);
    const VmValue ref = e ? VmValue(e) : distObjectRefName(ctx, s, o);
    if (vmIsCode(ref)) return ref;
    if ((e = dictPut(ctx, s->jbig2Globals, key, ref))) return VmValue(e);
    return ref;
}

// A copy of a DecodeParms entry (a dictionary or null) with JBIG2Globals set.
VmValue withGlobals(VmContext* ctx, VmValue parms, VmValue globals) {
    // The source's dictionary stays as it was, since other images may use it. The result is a new
    // reference the caller has to release or hand on.
    VmDict* d = vmNewDict(ctx, vmIsType(parms, VT_DICT) ? int64_t(vmDictOf(parms)->storage->count) + 2 : 2, 8);
    if (!d) return VmValue(E_VMerror);
    int e = vmIsType(parms, VT_DICT) ? dictCopyInto(ctx, vmDictOf(parms), d) : 0;
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "JBIG2Globals"), globals);
    if (e) {
        objRelease(ctx, vmVal(d));
        return VmValue(e);
    }
    return vmVal(d);
}

bool isName(VmValue v) { return vmIsName(vmLiteral(v)); }

// The Filter and DecodeParms of a source into the dictionary, each element's digest into the hash.
// The whole-image block is the one the DOM adapter's passthrough painter sends.
static_assert(sizeof(DistWholeImageBlock) == sizeof(KPL::DomPassthroughBlock));
// The sender and this file declare the block separately and it passes between them as raw memory,
// so a field added or moved in one has to change in the other. These checks stop the build
// otherwise.
static_assert(offsetof(DistWholeImageBlock, smaskInData) == offsetof(KPL::DomPassthroughBlock, smaskInData));
static_assert(offsetof(DistWholeImageBlock, maskPolarity) == offsetof(KPL::DomPassthroughBlock, maskPolarity));
static_assert(offsetof(DistWholeImageBlock, data) == offsetof(KPL::DomPassthroughBlock, stream));
static_assert(offsetof(DistWholeImageBlock, mask) == offsetof(KPL::DomPassthroughBlock, mask));
static_assert(sizeof(DistEncodedSource) == sizeof(KPL::DomPassthroughStream));
static_assert(offsetof(DistEncodedSource, filters) == offsetof(KPL::DomPassthroughStream, filters));
static_assert(offsetof(DistEncodedSource, decodeParmsArray) == offsetof(KPL::DomPassthroughStream, parmsArray));
static_assert(offsetof(DistEncodedSource, file) == offsetof(KPL::DomPassthroughStream, file));
static_assert(offsetof(DistEncodedSource, jbig2Globals) == offsetof(KPL::DomPassthroughStream, globals));
static_assert(offsetof(DistEncodedSource, jbig2GlobalsLength) == offsetof(KPL::DomPassthroughStream, globalsLength));

// Both 0 and the null object mean "not given" in the block.
bool isSet(VmValue v) { return v && v != VM_NULL; }

// The source has an encoded stream (a mask source without one: the image has no mask).
bool hasSource(const DistEncodedSource& src) { return isSet(src.file); }

// Enters Filter and DecodeParms from the source and feeds both to the hash. A single filter is
// preferred to the list, while a list of parameters is preferred to the single dictionary. A shape
// that does not fit ends in E_undefined.
int copyFilterKeys(VmContext* ctx, DistContent* c, DistImage* img, const DistEncodedSource* src, VmDict* d) {
    VmValue filter = isSet(src->filter) ? src->filter : src->filters;
    VmValue parms = isSet(src->decodeParmsArray) ? src->decodeParmsArray : src->decodeParms;
    // A list of one filter is written as its name, with its one dictionary.
    if (vmIsType(filter, VT_ARRAY) && vmArr(filter)->h.length == 1 && isName(vmArr(filter)->elems[0])) {
        filter = vmArr(filter)->elems[0];
        if (vmIsType(parms, VT_ARRAY) && vmArr(parms)->h.length == 1) parms = vmArr(parms)->elems[0];
    }
    const bool single = isName(filter);
    if (!single && !vmIsType(filter, VT_ARRAY)) return E_undefined;
    const int32_t n = single ? 1 : int32_t(vmArr(filter)->h.length);
    if (n < 1 || n > 64) return E_undefined;
    if (parms && parms != VM_NULL && !vmIsType(parms, VT_DICT) && !vmIsType(parms, VT_ARRAY)) return E_undefined;
    // The two lists are read in step, so their lengths must agree.
    if (vmIsType(parms, VT_ARRAY) && int32_t(vmArr(parms)->h.length) != n) return E_undefined;
    VmValue globals = 0;
    VmArray* list = single ? nullptr : vmNewArray(ctx, n, 8);
    // A list is needed when parameters come as a list or when several filters share one
    // dictionary; that dictionary then goes to the first filter and the others get null.
    VmArray* plist = vmIsType(parms, VT_ARRAY) || (!single && parms && parms != VM_NULL) ? vmNewArray(ctx, n, 8) : nullptr;
    int e = (!single && !list) ? E_VMerror : 0;
    VmValue one = 0;  // the single DecodeParms
    for (int32_t k = 0; !e && k < n; ++k) {
        const VmValue f = single ? filter : vmArr(filter)->elems[k];
        if (!isName(f)) {
            e = E_undefined;
            break;
        }
        VmValue p = vmIsType(parms, VT_ARRAY) ? vmArr(parms)->elems[k] : (k == 0 ? parms : VM_NULL);
        if (!p) p = VM_NULL;
        if (p != VM_NULL && !vmIsType(p, VT_DICT)) {
            e = E_undefined;
            break;
        }
        if (src->jbig2Globals && src->jbig2GlobalsLength > 0 && nameSystemIndex(ctx, vmLiteral(f)) == SN_JBIG2Decode) {
            // Shared at most once for the source, even if the list names the JBIG2 filter more
            // than once.
            if (!globals) globals = shareJbig2Globals(ctx, c, src->jbig2Globals, src->jbig2GlobalsLength);
            if (vmIsCode(globals)) {
                e = int(globals);
                break;
            }
            // The copy arrives with a reference of its own, whereas the source's dictionary below
            // needs one added. From here on p is owned in both cases.
            p = withGlobals(ctx, p, globals);
            if (vmIsCode(p)) {
                e = int(p);
                break;
            }
        } else if (vmIsHeap(p)) {
            objAddRef(p);
        }
        if ((e = hashValueDigest(ctx, img, vmLiteral(f)))) {
            if (vmIsHeap(p)) objRelease(ctx, p);
            break;
        }
        if (p != VM_NULL) e = hashValueDigest(ctx, img, p);
        // The reference to p passes to the parameter list, or to one for a single filter, or is
        // released. After the loop the lists are put into the dictionary or released.
        if (list) list->elems[k] = vmLiteral(f);
        if (plist) plist->elems[k] = p;
        else if (k == 0) one = p;
        else if (vmIsHeap(p)) objRelease(ctx, p);
    }
    if (!e) e = dictPutSysName(ctx, d, SN_Filter, single ? vmLiteral(filter) : vmVal(list));
    else if (list) objRelease(ctx, vmVal(list));
    if (!e && plist) {
        e = dictPutSysName(ctx, d, SN_DecodeParms, vmVal(plist));
        plist = nullptr;
    } else if (!e && one && one != VM_NULL) {
        e = dictPutSysName(ctx, d, SN_DecodeParms, one);
        one = 0;
    }
    if (plist) objRelease(ctx, vmVal(plist));
    if (one && vmIsHeap(one)) objRelease(ctx, one);
    return e;
}

// One XObject from encoded bytes: the dictionary, the filters as given and the bytes copied.
int copyEncoded(VmContext* ctx, DistContent* c, DistImage* img, const DistWholeImageBlock* b, bool mask,
                DistObject* maskObject, DistObject** out, VmValue extraKeys) {
    // Image and mask both feed img->hash, the mask first, so one hash covers the pair. The
    // dictionary is filled, then the filters, then the stream is begun and the bytes are copied
    // without decoding.
    DistState* s = c->job;
    const DistEncodedSource* src = mask ? &b->mask : &b->data;
    const ImageRecord& r = b->image;
    *out = nullptr;
    DistObject* o = distNewObject(ctx, s);
    if (!o) return E_VMerror;
    o->flags |= DIST_OBJ_UNFILTERED;
    VmDict* d = distObjectDict(ctx, o, 16);
    int e = d ? 0 : E_VMerror;
    const uint32_t w = uint32_t(mask ? r.width[1] : r.width[0]), h = uint32_t(mask ? r.rows[1] : r.rows[0]);
    hashWord(img, mask ? 0u : uint32_t(img->components));
    hashWord(img, w);
    hashWord(img, h);
    if (!e) e = dictPutSysName(ctx, d, SN_Type, nameSystem(ctx, SN_XObject));
    if (!e) e = dictPutSysName(ctx, d, SN_Subtype, nameSystem(ctx, SN_Image));
    if (!e) e = putSysInt(ctx, d, SN_Width, w);
    if (!e) e = putSysInt(ctx, d, SN_Height, h);
    const bool interpolate = mask ? r.interpolate[1] : r.interpolate[0];
    hashWord(img, interpolate ? 1 : 0);
    if (!e && interpolate) e = dictPutSysName(ctx, d, SN_Interpolate, VM_TRUE);
    auto realArray = [&](int count, auto value) -> VmValue {
        VmArray* a = vmNewArray(ctx, count, 8);
        if (!a) return VmValue(E_VMerror);
        for (int k = 0; k < count; ++k)
            if (int x = vmMakeReal(ctx, float(value(k)), &a->elems[k])) {
                objRelease(ctx, vmVal(a));
                return VmValue(x);
            }
        return vmVal(a);
    };
    // Takes over the array: the dictionary has it on success, and it is released on failure. An
    // error code in place of an array is passed on.
    auto putArray = [&](int key, VmValue a) {
        if (vmIsCode(a)) return int(a);
        int x = hashValueDigest(ctx, img, a);
        if (!x) x = dictPutSysName(ctx, d, key, a);
        if (x) objRelease(ctx, a);
        return x;
    };
    if (mask) {
        if (!e) e = putSysInt(ctx, d, SN_BitsPerComponent, 1);
        if (!e) e = dictPutSysName(ctx, d, SN_ImageMask, VM_TRUE);
        hashWord(img, uint32_t(b->maskPolarity));
        // Without the polarity flag no Decode is written, and the mask keeps the default reading
        // of its bits.
        if (!e && b->maskPolarity) e = putArray(SN_Decode, realArray(2, [](int k) { return k == 0 ? 1.0 : 0.0; }));
    } else {
        if (!e && img->space) {
            if (vmIsHeap(img->space)) objAddRef(img->space);
            e = dictPutSysName(ctx, d, SN_ColorSpace, img->space);
            if (!e) e = hashValueDigest(ctx, img, img->space);
        }
        // With 0 the entry is left out and the encoded data state the depth themselves.
        if (!e && r.bitsPerComponent > 0) {
            hashWord(img, uint32_t(r.bitsPerComponent));
            e = putSysInt(ctx, d, SN_BitsPerComponent, r.bitsPerComponent);
        }
        const int n = img->components;
        if (!e && r.decode && n > 0) {
            // The values here are the finished low and high ends and are written as they come,
            // unlike the pairs of low and extent in imageDecode.
            for (int k = 0; k < 2 * n && !e; ++k)
                if (!std::isfinite(r.decode[k])) e = E_rangecheck;
            if (!e) e = putArray(SN_Decode, realArray(2 * n, [&](int k) { return double(r.decode[k]); }));
        }
        if (!e && r.colourKey && n > 0) {
            const int32_t* key = r.colourKey;
            const int32_t* range = r.colourKeyRange;
            VmArray* a = vmNewArray(ctx, 2 * n, 8);
            if (!a) e = E_VMerror;
            for (int k = 0; !e && k < n; ++k) {
                // PDF wants a lowest and a highest value for each component: key 10 with range 5
                // is written as 10 15. Without ranges both are the key itself, so only the exact
                // colour is masked.
                a->elems[2 * k] = vmInt(key[k]);
                a->elems[2 * k + 1] = vmInt(key[k] + (range ? range[k] : 0));
            }
            if (!e) e = putArray(SN_Mask, vmVal(a));
        }
        if (!e && b->smaskInData > 0) {
            hashWord(img, uint32_t(b->smaskInData));
            e = putInt(ctx, d, nameFromCString(ctx, "SMaskInData"), b->smaskInData);
        }
        if (!e && img->softMask >= 0) {
            char text[24];
            std::snprintf(text, sizeof text, "Im%d", img->softMask);
            const VmValue ref = nameFromCString(ctx, text);
            e = vmIsCode(ref) ? int(ref) : dictPutSysName(ctx, d, SN_SMask, ref | VM_EXECBIT);
        }
        // Entered after the colour key, so an explicit mask takes the place of a colour-key mask.
        if (!e && maskObject) {
            const VmValue ref = distObjectRefName(ctx, s, maskObject);
            e = vmIsCode(ref) ? int(ref) : dictPutSysName(ctx, d, SN_Mask, ref);
        }
    }
    if (!e && vmIsType(extraKeys, VT_DICT)) {
        const VmDictStorage* st = vmDictOf(extraKeys)->storage;
        for (uint32_t k = 0; !e && st && k < st->capacity; ++k) {
            const VmValue key = st->keys[k], value = st->values[k];
            if (!vmIsName(key) || value == VM_EMPTY || vmLiteral(value) == VM_NULL) continue;
            objAddRef(value);
            e = dictPut(ctx, d, vmLiteral(key), value);
        }
    }
    if (!e) e = copyFilterKeys(ctx, c, img, src, d);
    if (!e) e = distBeginStream(ctx, s, o);
    // The bytes, to the source's end.
    if (!e && !vmIsType(src->file, VT_FILE)) e = E_undefined;
    uint8_t buffer[4096];
    // Bytes are gathered into pieces of 4096 and the last, shorter piece is written at the
    // source's end. An empty source writes nothing and is no error.
    for (int32_t n = 0; !e;) {
        const int ch = fileGetc(ctx, vmFileOf(src->file));
        if (ch >= 0) buffer[n++] = uint8_t(ch);
        if (n == int32_t(sizeof buffer) || (ch < 0 && n)) {
            feedHash(img, buffer, size_t(n));
            e = fileWriteBytes(ctx, o->dataFile, buffer, n);
            n = 0;
        }
        if (ch < 0) break;
    }
    if (e) {
        distDeleteObject(ctx, s, o);
        // Errors other than VMerror and rangecheck, such as a failing file, are reported as
        // undefined.
        return e == E_VMerror || e == E_rangecheck ? e : E_undefined;
    }
    *out = o;
    return 0;
}

}  // namespace

// Handles an image whose encoded data are at hand, in one call and without a row capture. The hash
// is known only after the data have been copied, so the objects are built first and deleted again
// if an equal image turns out to be written already. Every error after the record is made passes
// through failRecord at the end.
int distWholeImage(VmContext* ctx, DistContent* c, DistWholeImageBlock* b, DeviceNode* node) {
    if (c->image) return E_limitcheck;
    DistState* s = c->job;
    s->currentImage = -1;
    ImageRecord& r = b->image;
    DistImage* img = newRecord(ctx, c, false);
    if (!img) return E_VMerror;
    img->captureOnly = (c->imageRequests & DIST_IMGREQ_CAPTURE_ONLY) ? 1 : 0;
    c->imageRequests &= ~(DIST_IMGREQ_CAPTURE_ONLY | DIST_IMGREQ_TWO_VALUED);
    const bool hasMask = hasSource(b->mask);
    uint32_t rb;
    uint64_t total;
    // One component is enough here: the check is that the sizes are positive and do not overflow,
    // while the real data size depends on the filter.
    int e = sizes(r.width[0], r.rows[0], 1, r.kind == 0, &rb, &total);
    if (!e && hasMask) e = sizes(r.width[1], r.rows[1], 1, true, &rb, &total);
    if (!e) e = distBeginContentMarked(ctx, c);
    if (!e) e = distSyncContent(ctx, c, node, 0);
    if (!e) e = distWritePendingSave(ctx, c);
    if (!e) e = distEmitGStateNow(ctx, c, nullptr, 0);
    // An image without a colour is allowed: it gets no ColorSpace entry and has 0 components, so
    // Decode and colour key are left out too.
    if (!e && r.kind != 0 && r.colour) e = imageSpace(ctx, c, &r, img);
    if (!e && r.kind == 0) img->flags |= IMG_STENCIL;
    img->width = uint32_t(r.width[0]);
    img->height = uint32_t(r.rows[0]);
    if (!e && r.kind == 0 && !img->captureOnly) e = writeStencilColour(ctx, c);
    if (!e && !img->captureOnly) {
        e = writePlacement(ctx, c, &r);
        img->open = 1;
    }
    DistObject* maskObject = nullptr;
    DistObject* base = nullptr;
    if (!e) {
        img->number = ++s->imageCounter;
        img->hash = 0;
        if (c->imageRequests & DIST_IMGREQ_SOFT_MASK) {
            if (hasMask) e = E_typecheck;
            else if (c->softMaskImage < 0) e = E_rangecheck;
            else {
                hashWord(img, uint32_t(c->softMaskImage));
                img->softMask = c->softMaskImage;
                c->imageRequests &= ~DIST_IMGREQ_SOFT_MASK;
            }
        }
    }
    // Further keys of the image (a soft mask's /Matte among them) and of its
    // mask go with the copied data as with decoded samples.
    VmValue maskKeys = 0;
    if (!e && c->pendingImageKeys) {
        e = hashValueDigest(ctx, img, c->pendingImageKeys);
        release(ctx, &img->extraKeys);
        img->extraKeys = c->pendingImageKeys;
        c->pendingImageKeys = 0;
    }
    if (!e && c->pendingMaskKeys && hasMask) {
        e = hashValueDigest(ctx, img, c->pendingMaskKeys);
        maskKeys = c->pendingMaskKeys;
        c->pendingMaskKeys = 0;
    }
    // The mask goes first, because the image's dictionary refers to its object.
    if (!e && hasMask) e = copyEncoded(ctx, c, img, b, true, nullptr, &maskObject, maskKeys);
    release(ctx, &maskKeys);
    if (!e) e = copyEncoded(ctx, c, img, b, false, maskObject, &base, img->extraKeys);
    int32_t number = img->number;
    char text[40];
    if (!e) {
        digestName(img, text, sizeof text);
        if (!(s->offOptimizations & 1)) {
            if (!s->imageDigests) s->imageDigests = vmNewDict(ctx, 16, 8);
            const VmValue key = nameFromCString(ctx, text);
            if (!s->imageDigests) e = E_VMerror;
            else if (vmIsCode(key)) e = int(key);
            else {
                const VmValue known = dictGet(ctx, s->imageDigests, key);
                // As in endXObject, an equal image's number replaces this one's. The hash covers
                // the encoded bytes and filters, so equal pictures encoded differently count as
                // different images.
                if (vmIsInteger(known)) number = int32_t(vmIntValue(known));
                else if (known != VM_EMPTY) e = E_typecheck;
                else e = putInt(ctx, s->imageDigests, key, img->number);
            }
        }
    }
    if (!e && !img->captureOnly) {
        std::snprintf(text, sizeof text, "/Im%d Do\nQ\n", number);
        e = distWriteContentString(ctx, c, text);
        if (!e) img->open = 0;
    }
    VmValue name = 0;
    if (!e) {
        std::snprintf(text, sizeof text, "Im%d", number);
        name = nameFromCString(ctx, text);
        if (vmIsCode(name)) e = int(name);
    }
    if (!e && number == img->number) {
        e = distRegisterObjectName(ctx, s, base, 0, name);
        if (!e && maskObject) e = distWriteObject(ctx, c, maskObject);
        if (!e) e = distWriteObject(ctx, c, base);
        // Both objects have been handed over for writing, so the deletions below must not touch
        // them.
        maskObject = base = nullptr;
    } else if (!e) {
        // The equal image is used, the number is given back, and the objects just built are
        // deleted below.
        s->imageCounter = img->number - 1;
        img->number = 0;
    }
    if (maskObject) distDeleteObject(ctx, s, maskObject);
    if (base) distDeleteObject(ctx, s, base);
    if (!e) {
        // Set only after success; after a failure it keeps the -1 from the start of the call.
        s->currentImage = number;
        if (!c->resources[DIST_RES_XOBJECT]) e = distResetResources(ctx, c);
        if (!e) e = dictPut(ctx, c->resources[DIST_RES_XOBJECT], name, imageRef(ctx, s, name));
    }
    if (e) failRecord(ctx, img);
    else freeRecord(ctx, img);
    return e;
}

// Compares the image's effective resolution with the group's target and answers a method only when
// the image is finer. The outputs are preset to the source size and scale 1, so each return of 0
// leaves them usable.
int distChooseResampling(DistState* s, int group, const float* m, float xres, float yres, uint32_t srcWidth,
                         uint32_t srcHeight, uint32_t* outWidth, uint32_t* outHeight, float* scale) {
    *outWidth = srcWidth;
    *outHeight = srcHeight;
    *scale = 1;
    static const uint32_t kActive[3] = {DIST_SW_DOWNSAMPLE_COLOR, DIST_SW_DOWNSAMPLE_GRAY, DIST_SW_DOWNSAMPLE_MONO};
    if (group < 0 || group > 2 || !(s->switches & kActive[group])) return 0;
    int method = s->downsampleTypes[group];
    // The resampler has no Bicubic for 1-bit rows, so mono images are averaged instead.
    if (group == GROUP_MONO && method == 3) method = 2;
    const int32_t target = s->imageResolutions[group];
    if (method < 1 || method > 3 || target <= 0 || !(xres > 0) || !(yres > 0)) return 0;
    float dx = 0, dy = 0;
    gsMatrixDTransform(m, 1, 1, &dx, &dy);
    // The diagonal of one sample must move in both directions. If one of them is 0, as for some
    // rotated images, the image is left as it is.
    if (dx == 0 || dy == 0 || !std::isfinite(dx) || !std::isfinite(dy)) return 0;
    // Length of one sample's diagonal in inches. At 600 dots per inch and 2 device units a sample,
    // both legs are 2 / 600 and l is about 0.00471, so 1.4142 / l gives 300 samples per inch. With
    // a target of 150 the scale is 2, and 1000 x 800 samples become 500 x 400.
    const double l = std::sqrt(double(dx / xres) * double(dx / xres) + double(dy / yres) * double(dy / yres));
    const float effective = float(double(1.4142f) / l);
    const float sc = effective / float(target);
    if (!(sc > 1) || !std::isfinite(sc)) return 0;
    auto nearest = [](double x) { return int64_t(std::floor(x + 0.5)); };
    const int64_t ow = nearest(double(srcWidth) / sc), oh = nearest(double(srcHeight) / sc);
    // A very thin image may round to no columns or no rows; it then keeps its source size.
    if (ow <= 0 || oh <= 0) return 0;
    *outWidth = uint32_t(ow);
    *outHeight = uint32_t(oh);
    *scale = sc;
    return method;
}

// Places an image already written, without new samples. The content is prepared as for a new
// image, and the number is trusted to name an existing image beyond the check that it is not
// negative. In capture-only mode nothing is written and the image only becomes the current one.
int distPlaceImageAgain(VmContext* ctx, DistContent* c, int32_t number, const ImageRecord* image, DeviceNode* node) {
    if (c->image) return E_limitcheck;
    const bool captureOnly = c->imageRequests & DIST_IMGREQ_CAPTURE_ONLY;
    c->imageRequests &= ~DIST_IMGREQ_CAPTURE_ONLY;
    if (number < 0 || !image) return E_rangecheck;
    if (!captureOnly) {
        if (int e = distBeginContentMarked(ctx, c)) return e;
        if (int e = distSyncContent(ctx, c, node, 0)) return e;
        if (int e = distWritePendingSave(ctx, c)) return e;
        if (int e = distEmitGStateNow(ctx, c, nullptr, 0)) return e;
        ImageRecord sized = *image;
        // A stencil may carry its size in the mask fields. The sizes are moved in a copy, so the
        // caller's record is not changed.
        if (sized.kind == 0 && sized.width[1] > 0) {
            sized.width[0] = sized.width[1];
            sized.rows[0] = sized.rows[1];
        }
        if (sized.kind == 0)
            if (int e = writeStencilColour(ctx, c)) return e;
        if (int e = writePlacement(ctx, c, &sized)) return e;
        char text[48];
        std::snprintf(text, sizeof text, "Im%d", number);
        const VmValue name = nameFromCString(ctx, text);
        if (vmIsCode(name)) return int(name);
        if (!c->resources[DIST_RES_XOBJECT])
            if (int e = distResetResources(ctx, c)) return e;
        // The resource entry leads through imageRef, so an image that took another name is still
        // found.
        if (int e = dictPut(ctx, c->resources[DIST_RES_XOBJECT], name, imageRef(ctx, c->job, name))) return e;
        std::snprintf(text, sizeof text, "/Im%d Do\nQ\n", number);
        if (int e = distWriteContentString(ctx, c, text)) return e;
    }
    c->job->currentImage = number;
    return 0;
}

// Frees the open image when its layer closes. No closing operators are written and the image
// number is not given back, unlike in failRecord.
void distFreeImageRecord(VmContext* ctx, DistContent* content) {
    if (!content || !content->image) return;
    freeRecord(ctx, content->image);
    content->image = nullptr;
}

// Digests and counter have to be reset together: with the counter back at 0 the next document
// starts at Im1, and an old digest would lead to a number that now belongs to another image.
void distFreeImageDigests(VmContext* ctx, DistState* state) {
    if (state->imageDigests) objRelease(ctx, vmVal(state->imageDigests));
    state->imageDigests = nullptr;
    if (state->jbig2Globals) objRelease(ctx, vmVal(state->jbig2Globals));
    state->jbig2Globals = nullptr;
    state->imageCounter = 0;
    state->currentImage = -1;
}

void distClearImageRequests(VmContext* ctx, DistContent* c) {
    if (!c) return;
    c->imageRequests = 0;
    // The slots are zeroed as they are released, so calling this twice does no harm.
    for (VmValue* v : {&c->pendingImageKeys, &c->pendingMaskKeys, &c->pendingOc, &c->pendingAlternates}) release(ctx, v);
}
