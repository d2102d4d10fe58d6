// Image rows into the separation bands: the device footprint of a source row
// (trapezoids) and nearest-sample placement under a general matrix (kinds 0
// and 3), rows along device rows (kind 1) and along device columns (kind 2).
// Samples are already the band's levels; nothing reads past the row's width.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <type_traits>
#include <vector>

#include "rasterprivate.h"

namespace {

// Fixed-point ordinates stay within +-2^42 (rows within +-2^30): far beyond
// any band, and centre() cannot overflow.
constexpr int64_t kFixLimit = int64_t(1) << 42;
// Clamping keeps a huge coordinate in order against the others instead of letting later sums wrap.
// The result carries 12 fraction bits, which rowOf drops.
int64_t fix(float v) { return std::clamp(mathFloatToInt64(v), -kFixLimit, kFixLimit); }
// Gives the first row centre at or after y, centres lying at k * 4096 + 2048: y = 2048 stays 2048,
// while y = 2049 goes on to 6144. Starts and ends both pass through here, so a row belongs to a
// piece when its centre lies in the half-open range between them.
int64_t centre(int64_t y) { return ((y + 2047) & ~int64_t(4095)) + 2048; }
// The arithmetic shift floors, so a centre at -2048 belongs to row -1. The result fits 32 bits for
// ordinates bounded by fix and for those built from a 32-bit row.
int32_t rowOf(int64_t c) { return int32_t(c >> 12); }

// Both ends of a row must lie strictly inside this for runPainter and columnPainter to work in
// fixed point with 14 fraction bits; other rows take their float branches.
constexpr float kCoordinateLimit = 2049870720.0f;
// A sample wider than 2^32 pixels covers any band all the same; the bound keeps
// the 14-bit sums from overflowing.
constexpr int64_t kStepLimit = int64_t(1) << 46;
// A NaN fails both comparisons and so counts as outside.
bool inside(float v) { return v > -kCoordinateLimit && v < kCoordinateLimit; }
// Saturates rather than wraps, so a position far off the band stays off it on the same side when
// it reaches the 32-bit band tests.
int32_t toInt32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN + 1, INT32_MAX)); }

// Bytes [0, bytes) at p set from the fill word, a word at a time; the bytes
// are whole pixels, so a short last word takes the word's first lanes.
inline void fillWords(uint8_t* p, size_t bytes, uint64_t word) {
    // Ten bytes, five 16-bit pixels, take one whole word and then its first two bytes. Copying
    // with memcpy puts no alignment demand on p.
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) std::memcpy(p + i, &word, 8);
    if (i < bytes) std::memcpy(p + i, &word, bytes - i);
}

struct Point {
    float x, y;
};
// False when the transformed point is infinite or NaN, so that callers drop the row before such a
// corner reaches the slopes.
bool apply(const float* m, float x, float y, Point* p) {
    gsMatrixTransform(m, x, y, &p->x, &p->y);
    return std::isfinite(p->x) && std::isfinite(p->y);
}

// How a sample becomes a pixel: Bytes per pixel, the sample type, and the write
// (plain or combined while the combine flag is set).
struct Sep8 {
    // Where kCombines is false, Painter ignores the combine paint flag for the format. kBytes is
    // the address step from pixel to pixel, and 0 marks a format written through a callback
    // instead of into the row's bytes.
    static constexpr bool kCombines = true;
    using Sample = uint8_t;
    static constexpr int kBytes = 1;
    // The sample is inverted before it is combined, so the combine routine receives the value as
    // the band stores it. The last argument is the write mask, which the separation formats do not
    // use.
    static void put(VmContext* ctx, const BandBuffer* b, bool combine, uint8_t* p, uint8_t s, uint64_t) {
        const uint8_t v = uint8_t(s ^ uint8_t(b->invertMask));
        if (combine)
            renderCombineBytes(ctx, p, v, 1);
        else
            *p = v;
    }
    static uint64_t word(const BandBuffer* b, uint8_t s) { return uint64_t(uint8_t(s ^ uint8_t(b->invertMask))) * 0x0101010101010101ull; }
};
struct Sep16From8 {
    static constexpr bool kCombines = true;
    using Sample = uint8_t;
    static constexpr int kBytes = 2;
    static void put(VmContext* ctx, const BandBuffer* b, bool combine, uint8_t* p, uint8_t s, uint64_t) {
        const uint8_t v = uint8_t(s ^ uint8_t(b->invertMask));
        if (combine) {
            renderCombineBytes(ctx, p, v, 2);
        } else {
            // The byte fills both halves of the 16-bit pixel, which multiplies it by 257: 0xAB
            // gives 0xABAB and 0xFF gives the full 0xFFFF.
            p[0] = v;
            p[1] = v;
        }
    }
    // Both bytes of a pixel are alike, so the same byte repeat that serves eight 8-bit pixels
    // serves four 16-bit ones.
    static uint64_t word(const BandBuffer* b, uint8_t s) { return uint64_t(uint8_t(s ^ uint8_t(b->invertMask))) * 0x0101010101010101ull; }
};
struct Sep16From16 {
    static constexpr bool kCombines = true;
    using Sample = uint16_t;
    static constexpr int kBytes = 2;
    static void put(VmContext* ctx, const BandBuffer* b, bool combine, uint8_t* p, uint16_t s, uint64_t) {
        const uint16_t v = uint16_t(s ^ uint16_t(b->invertMask));
        // Inversion has covered all 16 bits by now; the value is split low byte first for both the
        // plain store and the combine call.
        const uint8_t bytes[2] = {uint8_t(v), uint8_t(v >> 8)};
        if (combine) {
            uint16_t cur;
            // The pixel is combined in a local copy, since p is a byte pointer and promises no
            // 16-bit alignment.
            std::memcpy(&cur, p, 2);
            renderCombineValues16(ctx, &cur, bytes, 1);
            std::memcpy(p, &cur, 2);
        } else {
            p[0] = bytes[0];
            p[1] = bytes[1];
        }
    }
    // Four copies of the inverted value: 0x1234 gives 0x1234123412341234, in memory the same bytes
    // as four plain puts.
    static uint64_t word(const BandBuffer* b, uint16_t s) {
        return uint64_t(uint16_t(s ^ uint16_t(b->invertMask))) * 0x0001000100010001ull;
    }
};

// Screened pixels of the halftoned formats: the format's writer decides each
// pixel from the sample and the screen at that pixel.
thread_local HtPixelWrite tHtWrite = nullptr;
// Both callbacks are set for the length of one renderHtImagePlace call and then put back, one pair
// a thread. The painters reach them through static functions and so have no argument to carry
// them. The pixel writer is called without a null test; only the span writer may be absent.
thread_local HtSpanWrite tHtSpan = nullptr;
struct HtBit {
    static constexpr bool kCombines = false;
    using Sample = uint8_t;
    static constexpr int kBytes = 0;
    // Painter has cut the pixel to the band and added the band's origin to the column before this
    // call; y is passed on as it is.
    static void put(BandBuffer* b, int64_t column, int32_t y, uint8_t s) { tHtWrite(b, column, y, s); }
    static bool spans() { return tHtSpan != nullptr; }
    static constexpr int64_t kShortestSpan = 1;
    // A step of 1 takes one sample a pixel; a step of 0 repeats s[0] over all n pixels, which is
    // how block paints a flat area.
    static void span(BandBuffer* b, int64_t column, int32_t y, const uint8_t* s, int32_t n, int32_t step) {
        tHtSpan(b, column, y, s, n, step);
    }
};

thread_local HtPixelWrite32 tHtWrite32 = nullptr;
// The 32-bit pair is kept apart from the 8-bit one, so renderHtImagePlace32 and renderHtImagePlace
// do not disturb each other's callbacks.
thread_local HtSpanWrite32 tHtSpan32 = nullptr;
struct HtPix32 {
    static constexpr bool kCombines = false;
    using Sample = uint32_t;
    static constexpr int kBytes = 0;
    static void put(BandBuffer* b, int64_t column, int32_t y, uint32_t s) { tHtWrite32(b, column, y, s); }
    static bool spans() { return tHtSpan32 != nullptr; }
    // A run of four screens' thresholds pays off only when long.
    static constexpr int64_t kShortestSpan = 64;
    static void span(BandBuffer* b, int64_t column, int32_t y, const uint32_t* s, int32_t n, int32_t step) {
        tHtSpan32(b, column, y, s, n, step);
    }
};

// Whether a pixel format paints runs of pixels rather than one at a time.
template <class Px>
bool paintsSpans() {
    // The answer can change between calls for one format, since the span callback may be null. The
    // painters then fall back to single pixels, so both ways have to give the same picture.
    if constexpr (Px::kBytes == 0)
        return Px::spans();
    else
        return false;
}

// Whether kind 2 rows under a clip of one span a row group take the column
// walk: the pixel formats paint every span with the column painter.
template <class Px>
constexpr bool columnWalks();

// The shortest run of the general placement a format takes whole.
template <class Px>
constexpr int64_t shortestSpan() {
    // Only generalRun asks for this length; block and runPainter hand over runs of any length.
    // INT64_MAX turns whole runs off for the formats stored in the row's bytes.
    if constexpr (Px::kBytes == 0)
        return Px::kShortestSpan;
    else
        return INT64_MAX;
}

// The samples of the pixels of one run, in column order (one buffer a thread).
template <class Sample>
Sample* runSamples(size_t n) {
    // The buffer only grows and keeps old samples, so a caller must write the entries it later
    // reads. Another request on the same thread for the same sample type returns the same memory
    // or moves it, so two runs of one type cannot be held at once.
    thread_local std::vector<Sample> buffer;
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

// Palette indices: stored as they are, never inverted or combined.
struct Pal16 {
    static constexpr bool kCombines = false;
    using Sample = uint16_t;
    static constexpr int kBytes = 2;
    // The context, band, combine flag and mask are accepted only to match the shape of the other
    // formats' put, which Painter::pixel calls in one way for all of them.
    static void put(VmContext*, const BandBuffer*, bool, uint8_t* p, uint16_t s, uint64_t) {
        p[0] = uint8_t(s);
        p[1] = uint8_t(s >> 8);
    }
    static uint64_t word(const BandBuffer*, uint16_t s) { return uint64_t(s) * 0x0001000100010001ull; }
};


// Pixel cells: the value of a sample and the row's write mask, written by the
// four rules (plain, masked, combined, combined under the mask).
inline uint64_t widen8(uint32_t v) {
    // Byte i becomes 16-bit lane i, multiplied by 257: 0x80 gives 0x8080 and 0xFF gives 0xFFFF.
    // The same widening therefore suits write masks, and a mask of 0xFFFFFFFF becomes the all-ones
    // 64-bit mask that put64 tests for.
    uint64_t r = 0;
    for (int i = 0; i < 4; ++i) r |= uint64_t((v >> (8 * i)) & 0xff) * 257 << (16 * i);
    return r;
}
// A pixel format's put is the cell value of the sample (made once for all the
// cells of one sample) and its store.
struct Pix32 {
    static constexpr bool kCombines = true;
    using Sample = uint32_t;
    using Cell = uint32_t;
    static constexpr int kBytes = 4;
    // Kept apart from store so that an enlarged sample is inverted once and then stored into many
    // cells.
    static Cell cellOf(const BandBuffer* b, uint32_t s) { return s ^ uint32_t(b->invertMask); }
    static void put(VmContext* ctx, const BandBuffer* b, bool combine, uint8_t* p, uint32_t s, uint64_t mask) {
        store(ctx, combine, p, cellOf(b, s), mask);
    }
    static void store(VmContext* ctx, bool combine, uint8_t* p, uint32_t v, uint64_t mask) {
        // A 32-bit cell uses only the low half of the mask, but the unmasked way is taken only
        // when all 64 bits are set. That is why pix32Mask turns a full 32-bit mask into a full
        // 64-bit one.
        const uint32_t w = uint32_t(mask);
        uint32_t cell;
        std::memcpy(&cell, p, 4);
        if (mask == ~uint64_t(0)) {
            if (combine)
                renderCombineWords32Lanes8(ctx, &cell, v, 1);
            else
                cell = v;
        } else if (combine) {
            // The value is cut to the mask before the call, so no bits outside the mask are handed
            // on.
            renderCombineWords32Lanes8Masked(ctx, &cell, w, v & w, 1);
        } else {
            // Bits outside the mask keep what the cell held: v = 0x11223344 under w = 0x0000FFFF
            // over 0xAABBCCDD leaves 0xAABB3344.
            cell = (v & w) | (cell & ~w);
        }
        std::memcpy(p, &cell, 4);
    }
};
// The shared store of both 64-bit formats. A full mask without combining writes the cell without
// reading it; all other cases read it, change it and write it back.
inline void put64(VmContext* ctx, bool combine, uint8_t* p, uint64_t v, uint64_t w) {
    uint64_t cell;
    if (w == ~uint64_t(0) && !combine) {
        std::memcpy(p, &v, 8);
        return;
    }
    std::memcpy(&cell, p, 8);
    // The cell is handled as two 32-bit halves of two 16-bit lanes each, low half first. The
    // combine routine is also given the number of the half, so the order here and the h passed
    // below must agree.
    uint32_t half[2] = {uint32_t(cell), uint32_t(cell >> 32)};
    for (int h = 0; h < 2; ++h) {
        const uint32_t vh = uint32_t(v >> (32 * h)), wh = uint32_t(w >> (32 * h));
        if (combine)
            renderCombineWords32Lanes16Masked(ctx, &half[h], wh, vh & wh, 1, h);
        else
            half[h] = (vh & wh) | (half[h] & ~wh);
    }
    cell = uint64_t(half[0]) | uint64_t(half[1]) << 32;
    std::memcpy(p, &cell, 8);
}
struct Pix64From8 {
    static constexpr bool kCombines = true;
    using Sample = uint32_t;
    using Cell = uint64_t;
    static constexpr int kBytes = 8;
    // Widening comes first and inversion second, so the band's invert mask acts on whole 16-bit
    // lanes and not on the 8-bit components.
    static Cell cellOf(const BandBuffer* b, uint32_t s) { return widen8(s) ^ b->invertMask; }
    // mask: the row's byte-per-component mask, already widened.
    static void put(VmContext* ctx, const BandBuffer* b, bool combine, uint8_t* p, uint32_t s, uint64_t mask) {
        put64(ctx, combine, p, cellOf(b, s), mask);
    }
    static void store(VmContext* ctx, bool combine, uint8_t* p, uint64_t v, uint64_t mask) {
        put64(ctx, combine, p, v, mask);
    }
};
struct Pix64From16 {
    static constexpr bool kCombines = true;
    using Sample = uint64_t;
    using Cell = uint64_t;
    static constexpr int kBytes = 8;
    // The sample is a complete cell already, four 16-bit lanes, so only the inversion remains.
    static Cell cellOf(const BandBuffer* b, uint64_t s) { return s ^ b->invertMask; }
    static void put(VmContext* ctx, const BandBuffer* b, bool combine, uint8_t* p, uint64_t s, uint64_t mask) {
        put64(ctx, combine, p, cellOf(b, s), mask);
    }
    static void store(VmContext* ctx, bool combine, uint8_t* p, uint64_t v, uint64_t mask) {
        put64(ctx, combine, p, v, mask);
    }
};

// Whether a format's pixels are cells whose value is made apart from its store.
template <class Px>
constexpr bool madeCells() {
    // The formats listed here must provide Cell, cellOf and store. Painter::cell, Painter::block,
    // generalRun and runPainter rely on those three when this is true.
    return std::is_same_v<Px, Pix32> || std::is_same_v<Px, Pix64From8> || std::is_same_v<Px, Pix64From16>;
}

template <class Px>
constexpr bool columnWalks() {
    return !std::is_same_v<Px, Pix32> && !std::is_same_v<Px, Pix64From8> && !std::is_same_v<Px, Pix64From16>;
}

// Whether a format's plain pixels repeat as a 64-bit fill word.
template <class Px>
constexpr bool hasFillWord() {
    // True where Px::word compiles for the format's own sample type, which holds for the
    // separation and palette formats. A new format gets the word fill in block simply by defining
    // word, so its word must produce the same bytes as its plain put.
    return requires(const BandBuffer* b, typename Px::Sample v) { Px::word(b, v); };
}

// Holds where and how one image row is written: band, write mask, combine flag and paintable
// cells, the last two read once in the constructor. It must not be kept across a change of the
// paint flags or the band's limits. Its methods cut to the band, so the painters may pass
// positions beyond it; code that writes into the row directly has to make that test itself.
template <class Px>
struct Painter {
    VmContext* ctx;
    BandBuffer* band;
    bool combine;
    uint64_t mask;               // the row's write mask (pixel formats)
    int32_t bx0, bx1, by0, by1;  // the band's paintable cells
    Painter(VmContext* c, BandBuffer* b, uint64_t m = ~uint64_t(0)) : ctx(c), band(b), mask(m) {
        // Formats that cannot combine fix this to false whatever the graphics state says, and the
        // state is not even read for them.
        combine = Px::kCombines && (gsCurrent(c)->sp.paintFlags & PF_COMBINE) != 0;
        bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    }
    void pixel(int32_t x, int32_t y, typename Px::Sample s) {
        // The limits are half-open: bx1 and by1 are the first column and row outside.
        if (x < bx0 || x >= bx1 || y < by0 || y >= by1) return;
        if constexpr (Px::kBytes == 0) {
            Px::put(band, int64_t(x) + band->originX, y, s);
        } else {
            // The column is widened before the origin is added, so neither that sum nor the byte
            // offset can overflow 32 bits.
            uint8_t* p = bandRow(band, y) + (int64_t(x) + band->originX) * Px::kBytes;
            Px::put(ctx, band, combine, p, s, mask);
        }
    }
    // A cell already made from its sample (the pixel formats).
    template <class Cell>
    void cell(int32_t x, int32_t y, Cell v) {
        // The same test as in pixel; store knows nothing of the band.
        if (x < bx0 || x >= bx1 || y < by0 || y >= by1) return;
        Px::store(ctx, combine, bandRow(band, y) + (int64_t(x) + band->originX) * Px::kBytes, v, mask);
    }
    // Pixels [x, x + n) of row y, pixel i taking s[i * step], cut to the band.
    void span(int64_t x, int32_t y, const typename Px::Sample* s, int64_t n, int32_t step) {
        if (y < by0 || y >= by1 || n <= 0) return;
        // The ends are compared in 64 bits so that x + n cannot wrap. Cutting on the left also
        // skips samples: with x = -3, n = 10, step 1 and bx0 = 0, painting starts at column 0 with
        // s[3].
        const int64_t x0 = std::max<int64_t>(x, bx0), x1 = std::min<int64_t>(x + n, bx1);
        if (x0 >= x1) return;
        if constexpr (Px::kBytes == 0) {
            if (Px::spans()) {
                Px::span(band, x0 + band->originX, y, s + (x0 - x) * step, int32_t(x1 - x0), step);
                return;
            }
        }
        // Without a span writer the pixels go one at a time through pixel, which repeats the band
        // test.
        for (int64_t c = x0; c < x1; ++c) pixel(int32_t(c), y, s[(c - x) * step]);
    }
    // Rows [y0, y1) of columns [x0, x1), cut to the band.
    void block(int32_t x0, int32_t x1, int32_t y0, int32_t y1, typename Px::Sample s) {
        // Cutting may leave x0 >= x1 or y0 >= y1; each way below then paints nothing, so no
        // separate test is needed.
        x0 = std::max(x0, bx0), x1 = std::min(x1, bx1), y0 = std::max(y0, by0), y1 = std::min(y1, by1);
        if (paintsSpans<Px>()) {
            // The one sample serves the whole row through step 0, so its address stays valid only
            // as long as the span call, which is enough.
            for (int32_t y = y1 - 1; y >= y0; --y) span(x0, y, &s, int64_t(x1) - x0, 0);
            return;
        }
        // Three or more plain pixels a row: whole words of the fill word.
        if constexpr (hasFillWord<Px>()) {
            // Combining depends on what each pixel already holds, so it rules out the fill word.
            // Blocks one or two pixels wide go to the loop at the end.
            if (!combine && x1 - x0 >= 3) {
                const uint64_t word = Px::word(band, s);
                const size_t bytes = size_t(x1 - x0) * Px::kBytes;
                for (int32_t y = y1 - 1; y >= y0; --y)
                    fillWords(bandRow(band, y) + (int64_t(x0) + band->originX) * Px::kBytes, bytes, word);
                return;
            }
        }
        if constexpr (madeCells<Px>()) {
            // One cell value for the block; plain cells stored straight.
            const typename Px::Cell v = Px::cellOf(band, s);
            for (int32_t y = y1 - 1; y >= y0; --y) {
                uint8_t* p = bandRow(band, y) + (int64_t(x0) + band->originX) * Px::kBytes;
                // With neither combining nor masking the old cell does not matter, so the value is
                // copied without reading the cell. The size of v equals kBytes for all three cell
                // formats.
                if (!combine && mask == ~uint64_t(0)) {
                    for (int32_t x = x0; x < x1; ++x, p += Px::kBytes) std::memcpy(p, &v, sizeof v);
                } else {
                    for (int32_t x = x0; x < x1; ++x, p += Px::kBytes) Px::store(ctx, combine, p, v, mask);
                }
            }
            return;
        }
        for (int32_t y = y1 - 1; y >= y0; --y)
            for (int32_t x = x0; x < x1; ++x) pixel(x, y, s);
    }
};

// One run of the general placement: columns [c0, c1) of row y. The step is
// the row's own slope, taken between the first pixel's centre and the centre
// one past the run: where that centre lies beyond the row's end (the run ends
// at the row's end), keeping it to the row would shorten every step of the
// run and shift its samples by up to a pixel. Positions past either end take
// the end sample.
template <class Px, bool Precise>
void generalRun(Painter<Px>& out, const float* inv, int32_t c0, int32_t c1, int32_t y,
                const typename Px::Sample* samples, int32_t w) {
    // Both ends of the run are carried through the inverse matrix. That matrix has had half a
    // pixel added to its offset by renderImageRowTrapezoids, so whole column and row numbers stand
    // for pixel centres here.
    const int64_t n = int64_t(c1) - c0;
    const float W = float(w);
    const float u0 = float(c0) * inv[0] + float(y) * inv[2] + inv[4];
    // The start is held 0.001 of a sample inside the row, so a run that begins a little outside
    // still starts in the first or last sample. The slope below uses the unclamped u0, or the
    // correction would be spread over the whole run.
    const float uStart = u0 < 0 ? 0.001f : std::min(W - 0.001f, u0);
    float slope = 0;
    // A run of one pixel needs no slope, and leaving it 0 avoids working out a position beyond the
    // run.
    if (n != 1) {
        const float u1 = float(c1) * inv[0] + float(y) * inv[2] + inv[4];
        slope = u1 - u0;
    }
    // Extreme matrices can overflow to infinity here even though their elements are finite; such a
    // run is left unpainted.
    if (!std::isfinite(uStart) || !std::isfinite(slope)) return;
    auto sampleAt = [&](int64_t index) { return samples[std::clamp<int64_t>(index, 0, w - 1)]; };
    int32_t x = c0;
    typename Px::Sample s{};
    // No real index is -1, so the first pixel always fetches its sample.
    int64_t last = -1;
    // A format painting runs takes the run's samples at once (a short run
    // costs less pixel by pixel).
    typename Px::Sample* run =
        paintsSpans<Px>() && n >= shortestSpan<Px>() ? runSamples<typename Px::Sample>(size_t(n)) : nullptr;
    // Pixels go either into the run buffer, indexed from c0, or straight to the band. The buffer
    // is painted only once the walk is over.
    auto put = [&](int32_t at, typename Px::Sample v) {
        if (run)
            run[at - c0] = v;
        else
            out.pixel(at, y, v);
    };
    // Positions in 1/4096 of a sample.
    if constexpr (Precise) {
        // The position is accumulated in double, so a long run gathers little rounding error. With
        // uStart = 0.5, slope = 3 and n = 2, the step is 6144 and the positions 2048 and 8192 pick
        // samples 0 and 2.
        double pos = double(uStart * 4096.0f);
        const double step = double(slope) / double(n) * 4096.0;
        for (int64_t i = 0; i < n; ++i, ++x, pos += step) {
            // The clamp allows a position equal to the row's width, whose index is w; sampleAt
            // brings that back to w - 1.
            const double p = std::clamp(pos, 0.0, double(W) * 4096.0);
            const int64_t index = int32_t(mathRoundToInt64(float(p)) >> 12);
            if (index != last) s = sampleAt(index), last = index;
            put(x, s);
        }
    } else {
        if constexpr (madeCells<Px>()) {
            // The cell value is made only when the walk reaches another sample.
            typename Px::Cell v{};
            // Here the index goes into samples without a clamp, so this relies on
            // renderGeneralWalk handing over only indices from 0 to w - 1.
            renderGeneralWalk(inv, c0, c1, y, w, [&](int64_t i, int64_t index) {
                if (index != last) v = Px::cellOf(out.band, samples[index]), last = index;
                out.cell(int32_t(c0 + i), y, v);
            });
        } else {
            renderGeneralWalk(inv, c0, c1, y, w, [&](int64_t i, int64_t index) {
                if (index != last) s = samples[index], last = index;
                put(int32_t(c0 + i), s);
            });
        }
    }
    // In run mode nothing has reached the band yet; this one call cuts the run and paints it.
    if (run) out.span(c0, y, run, n, 1);
}

// The palette's run: one step from the trapezoids for every run, each
// position kept to the row.
void paletteRun(Painter<Pal16>& out, const ImageRowTrapezoids& t, int32_t c0, int32_t c1, int32_t y,
                const uint16_t* indices, int32_t w) {
    // Only the starting position comes from this run; the step is the trapezoids' shared one,
    // unlike generalRun, which measures a slope for each run.
    const float* inv = t.inverse;
    const float u0 = float(c0) * inv[0] + float(y) * inv[2] + inv[4];
    // The position has 12 fraction bits. It starts within 32 bits but is added up in 64, so a long
    // run cannot wrap it.
    int64_t e = std::clamp<int64_t>(mathFloatToFixed12(u0), INT32_MIN, INT32_MAX);
    // Only the low 32 bits of the step are kept, read as a signed number.
    const int64_t step = int32_t(uint32_t(uint64_t(t.sourceStepX)));
    int64_t last = -1;
    uint16_t s = 0;
    for (int32_t x = c0; x < c1; ++x, e += step) {
        // A position outside the row takes the nearest end index. Starting at 1024 with a step of
        // 2048, the pixels take indices 0, 0, 1 and 1.
        const int64_t i = std::clamp<int64_t>(e >> 12, 0, w - 1);
        if (i != last) s = indices[i], last = i;
        out.pixel(x, y, s);
    }
}

// Places one source row under a general matrix: the row's footprint is cut into trapezoids, these
// are met with the clip into runs of columns, and each run picks its own samples. The palette uses
// paletteRun whatever Precise says.
template <class Px, bool Precise>
void placeGeneral(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                  const typename Px::Sample* samples, int32_t w, uint64_t mask) {
    // A row group lies between two neighbouring entries of bands, the last entry only closing the
    // one before it. Fewer than two entries therefore hold no rows.
    if (!clip || w <= 0 || clip->bandCount < 2) return;
    ImageRowTrapezoids t;
    renderImageRowTrapezoids(ctx, clip, r, m, w, &t);
    // A count of 0 means a matrix that cannot be inverted, a footprint without a row centre, or
    // one wholly before the shape's first row.
    if (t.count <= 0) return;
    Painter<Px> out(ctx, band, mask);
    // The band's limits are passed in so that the runs are already cut when they arrive. The slope
    // of generalRun thus depends on where the band and clip cut the run.
    renderGeneralRows(clip, t, out.bx0, out.bx1, out.by0, out.by1, [&](int32_t y, int32_t c0, int32_t c1) {
        if constexpr (std::is_same_v<Px, Pal16>)
            paletteRun(out, t, c0, c1, y, samples, w);
        else
            generalRun<Px, Precise>(out, t.inverse, c0, c1, y, samples, w);
    });
}

// The run painter's set-up in fixed point (1/16384 of a pixel): A and F the
// row's ends, g a sample's width; the first sample, the samples left, the
// cells and the accumulator, and the first column u (cells go right of it
// when g > 0, left of it otherwise). False when the span takes nothing.
bool fixedRunStart(int64_t g, int64_t A, int64_t F, int32_t x0, int32_t x1, int64_t* start, int64_t* avail,
                   int64_t* count, int64_t* acc, int64_t* first) {
    // The first column whose centre is at or right of A, centres lying at u * 16384 + 8192: A =
    // 8192 gives 0 and A = 8193 gives 1. B is found in the same way from the far end, so
    // neighbouring images share no column and leave none out.
    int64_t u = (A + 8191) >> 14;
    const int64_t B = (F + 8191) >> 14;
    if (g > 0) {
        if (u < x0) {
            const int64_t k = (int64_t(x0) * 16384 - A + 8192) / g;
            *avail -= k;
            // All samples end before the centre of column x0, so the span gets nothing.
            if (*avail <= 0) return false;
            // Whole samples are skipped, which keeps the phase. With A = 0, g = 8192 and x0 = 2, k
            // is 5: sample 5 begins at 40960, exactly the centre of column 2.
            A += k * g;
            *start = k;
            u = x0;
        }
        *count = std::min<int64_t>(B, x1) - u;
        // The accumulator set next is the distance from the first column's centre to the end of
        // the first sample, less one. It is negative exactly when that sample ends at or before
        // the centre, which is the walk's signal to move on.
        if (*count <= 0) return false;
        *acc = g - 8193 + A - u * 16384;
    } else {
        // For a mirrored row the cells run leftwards from u - 1, so it is the right edge of the
        // span that cuts samples off.
        if (u > x1) {
            // A sample width that rounds to 0 cannot be divided by; the start then stays at sample
            // 0 and only the column is cut.
            if (g != 0) {
                const int64_t k = -((A - int64_t(x1) * 16384 + 8192) / g);
                *avail -= k;
                // k counts whole samples and g is negative here, so this moves A left towards the
                // span's edge.
                A += k * g;
                *start = k;
            }
            if (*avail <= 0) return false;
            u = x1;
        }
        *count = u - std::max<int64_t>(B, x0);
        // The columns are those from max(B, x0) up to but not including u. The accumulator set
        // next measures leftwards, from the first cell's centre to the sample's left end.
        if (*count <= 0) return false;
        *acc = u * 16384 - A - g - 8191;
    }
    *first = u;
    // On success count and avail are both above 0, and start names the sample the accumulator
    // belongs to; the three have to be used together.
    return true;
}

// The column painter's set-up in fixed point: S0 the row's low end (+ 0.4995),
// g a sample's height, t = |g|; the samples to paint w, the top sample o, the
// rows [v, n) and the top boundary with its fraction. False when the rows
// [ys, ye) take nothing.
bool fixedColumnStart(int64_t g, int64_t t, int64_t S0, int32_t ys, int32_t ye, int64_t* w, int64_t* o, int64_t* v,
                      int64_t* n, int64_t* top, int64_t* frac) {
    // Needs t > 0, since it is a divisor below; the callers return beforehand when it is 0. On
    // entry w is the whole row's width and o the sample at the high end.
    int64_t low = g > 0 ? S0 : S0 + *w * g, high = g > 0 ? S0 + *w * g : S0;
    *v = low >> 14, *n = high >> 14;
    // Rows v to n - 1 are touched, so a column that ends exactly at ys or starts at ye takes
    // nothing.
    if (*v >= ye || *n <= ys) return false;
    if (*v < ys) {
        const int64_t k = (int64_t(ys) * 16384 - low) / t;
        *w -= k;
        // Samples wholly below ys are dropped from the low end only. The painters go from the high
        // end down, so o does not change here.
        low += k * t;
    }
    // With t = 8192, ten samples from 0 and ye = 3, the high end is 81920 and k is 4: it comes
    // down to 49152, o goes from 9 to 5, and w becomes 7.
    if (*n > ye) {
        const int64_t k = (high - int64_t(ye) * 16384) / t;
        // k is rounded down, so high stays at or above ye and the sample crossing the edge is
        // kept.
        high -= k * t;
        *n = ye;
        *o = g > 0 ? *o - k : *o + k;
        *w = (int64_t(ye) * 16384 - low) / t + 1;
    }
    *top = high >> 14;
    *frac = high & 16383;
    // top and frac together are the high boundary of sample o. The painters subtract t from them
    // once a sample, so they must be taken after high has been cut.
    return true;
}

// Kind 1: columns [x0, x1) of rows [ys, ye).
template <class Px>
void runPainter(Painter<Px>& out, int32_t x0, int32_t x1, int32_t ys, int32_t ye, const float* m,
                const typename Px::Sample* samples, int32_t w) {
    // g is the signed width of a sample in 1/16384 of a pixel; its sign gives the direction of
    // painting, and its size picks one of the three walks below.
    const int64_t g = std::clamp(mathRoundToInt64(m[0] * 16384.0f), -kStepLimit, kStepLimit);
    const float X1 = float(w) * m[0] + m[4];
    int64_t start = 0, count = 0, acc = 0, avail = w;
    int64_t u = 0;
    bool right = g > 0;
    // Both branches deliver the same five values: first sample, samples left, cells, accumulator
    // and first column. The fixed branch is used only when both ends are within the coordinate
    // limit.
    if (inside(m[4]) && inside(X1)) {
        if (!fixedRunStart(g, mathRoundToInt64(m[4] * 16384.0f), mathRoundToInt64(X1 * 16384.0f), x0, x1, &start,
                           &avail, &count, &acc, &u))
            return;
    } else {
        // Far-off ends are rounded in float and saturated to 32 bits, and whole samples are then
        // skipped as in fixedRunStart.
        u = toInt32(mathRoundToInt64(m[4]));
        const int64_t B = toInt32(mathRoundToInt64(X1));
        float tp = m[4];
        if (g > 0) {
            if (u < x0) {
                // Held to w - 1, so at least one sample is left however rough the float quotient
                // is at this distance.
                const int64_t k = std::clamp<int64_t>(mathFloorToInt64((float(x0) + 0.5f - tp) / m[0]), 0, w - 1);
                avail -= k;
                start = k;
                tp += float(k) * m[0];
                u = x0;
            }
            count = std::min<int64_t>(B, x1) - u;
            if (count <= 0) return;
            acc = mathRoundToInt64((tp - float(u)) * 16384.0f) + g - 8193;
        } else {
            if (u > x1) {
                // Both the distance and the divisor are positive here, because m[0] is not above 0
                // in this branch and u lies right of x1.
                const int64_t k = std::clamp<int64_t>(mathFloorToInt64((tp + 0.5f - float(x1)) / -m[0]), 0, w - 1);
                avail -= k;
                start = k;
                tp += float(k) * m[0];
                u = x1;
            }
            count = u - std::max<int64_t>(B, x0);
            if (count <= 0) return;
            acc = mathRoundToInt64((float(u) - tp) * 16384.0f) - g - 8193;
        }
    }
    // A start beyond the row would send the sample pointer out of the array, so this test has to
    // come before s is formed.
    if (start < 0 || start >= w || avail <= 0) return;
    avail = std::min<int64_t>(avail, w - start);
    // The cells are held to the span's width, which also bounds the buffer asked for below.
    count = std::min<int64_t>(count, int64_t(x1) - x0);
    const typename Px::Sample* s = samples + start;
    const int64_t G = g < 0 ? -g : g;
    // Leftward painting fills the cells before column u, so its first cell is u - 1.
    const int64_t first = right ? u : u - 1, dir = right ? 1 : -1;
    // Every device row of an image row takes the same pixels: where a pixel
    // is written whole, the first row painted is copied to the others.
    int32_t yEnd = ys;
    // yEnd is the highest row that can be painted, or ys when each row must be painted by itself.
    // Combined or masked pixels depend on what their own row held, so they cannot be copied from a
    // neighbour.
    if constexpr (Px::kBytes > 0)
        if (!out.combine && out.mask == ~uint64_t(0)) yEnd = std::max(ys, std::min(ye, out.by1) - 1);
    int64_t painted = 0;
    // The samples of the row's pixels, in the run's direction, to put.
    auto walk = [&](auto&& put) {
        // At one sample a pixel the accumulator would not change, so samples and cells simply go
        // in step.
        if (G == 16384) {
            for (int64_t j = 0; j < count && j < avail; ++j) put(s[j]);
        } else if (G < 16384) {
            // Reduction: each cell takes one sample, then samples ending before the next centre
            // are passed over. With G = 8192 and acc = 8191, a falls to -1 after s[0], so s[1] is
            // skipped and s[2] is next. The test on i also ends the inner loop when G is 0.
            int64_t a = acc, i = 0, done = 0;
            while (done < count && i < avail) {
                put(s[i]);
                ++done;
                ++i;
                a += G - 16384;
                while (a < 0 && i < avail) ++i, a += G;
            }
        } else {
            // Enlargement: D >> 14 is the number of cells a sample covers. With G = 40960 and acc
            // = 32767, D is 49151, so s[0] fills 2 cells; the remainder 16383 plus G gives 57343,
            // so s[1] fills 3.
            int64_t D = acc + 16384, E = count, i = 0;
            for (; i < avail && E > 0; ++i) {
                int64_t F = D >> 14;
                // Each sample reached gets at least one cell, even if rounding leaves it none.
                if (F <= 0) F = 1;
                const int64_t k = std::min(F, E);
                D &= 16383;
                E -= k;
                for (int64_t q = 0; q < k; ++q) put(s[i]);
                D += G;
            }
            // Rounding can use up the samples before the cells; the last sample then fills what
            // its remaining width allows.
            if (E > 0 && avail > 0) {
                const int64_t k = std::min((D >> 14) - 1, E);
                for (int64_t q = 0; q < k; ++q) put(s[avail - 1]);
            }
        }
    };
    if (paintsSpans<Px>()) {
        // Every device row of the image row takes the same samples: found
        // once, painted a row at a time.
        typename Px::Sample* run = runSamples<typename Px::Sample>(size_t(count));
        // The test on painted keeps the walk from writing past the count entries asked for.
        walk([&](typename Px::Sample v) {
            if (painted < count) run[painted++] = v;
        });
        if (painted <= 0) return;
        // The walk delivers cells in painting order, while span wants them by rising column. A
        // mirrored run is therefore turned round and its left end worked out from first.
        if (dir < 0) std::reverse(run, run + painted);
        const int64_t left = dir > 0 ? first : first - (painted - 1);
        for (int32_t y = ye - 1; y >= ys; --y) out.span(left, y, run, painted, 1);
        return;
    }
    // When copying is allowed this loop runs once, for row yEnd; otherwise it covers the rows from
    // ye - 1 down to ys.
    for (int32_t y = yEnd > ys ? yEnd : ye - 1; y >= yEnd; --y) {
        int64_t p = 0;
        if constexpr (std::is_same_v<Px, Pix32>) {
            // Whole cells of a run inside the band's columns: stored straight
            // into the row (the pixel painter's own rule for them).
            // (The walk puts at most count pixels.)
            const int64_t last = first + dir * (count - 1);
            // These stores skip Painter's own band test, so the row and both extreme columns have
            // to be inside before the address is formed.
            if (!out.combine && out.mask == ~uint64_t(0) && y >= out.by0 && y < out.by1 &&
                std::min(first, last) >= out.bx0 && std::max(first, last) < out.bx1) {
                uint8_t* at = bandRow(out.band, y) + (first + out.band->originX) * 4;
                const int64_t stride = dir * 4;
                const uint32_t invert = uint32_t(out.band->invertMask);
                // Needs both unit scale and rightward painting, since four neighbouring samples go
                // unturned into four neighbouring cells.
                if (G == 16384 && dir > 0) {
                    // A sample a pixel, left to right: the walk's stores in one loop.
                    p = std::min(count, avail);
                    int64_t j = 0;
                    // The invert mask is repeated over four cells, so the vector loop and the loop
                    // for the last 0 to 3 cells give the same values.
                    const __m128i flip = _mm_set1_epi32(int32_t(invert));
                    for (; j + 4 <= p; j += 4)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 4 * j),
                                         _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j)), flip));
                    for (; j < p; ++j) {
                        const uint32_t v = s[j] ^ invert;
                        std::memcpy(at + 4 * j, &v, 4);
                    }
                    // painted tells the copy below how many cells this row holds, so each way out
                    // of the loop body has to set it.
                    painted = p;
                    continue;
                }
                walk([&](uint32_t v) {
                    v ^= invert;
                    std::memcpy(at, &v, 4);
                    // The address moves one cell in the painting direction, to the left for a
                    // mirrored row.
                    at += stride;
                    ++p;
                });
                painted = p;
                continue;
            }
        }
        if constexpr (madeCells<Px>()) {
            // A sample covering several cells makes its cell value once.
            typename Px::Sample last{};
            // The first cell value is made from the zero sample that last starts with, so a row
            // beginning with zeros is right without a special case.
            typename Px::Cell cell = Px::cellOf(out.band, last);
            walk([&](typename Px::Sample v) {
                if (v != last) cell = Px::cellOf(out.band, v), last = v;
                // p counts cells in the painting direction, and the column is saturated so that
                // the 32-bit band test still rejects distant ones.
                out.cell(toInt32(first + dir * p), y, cell);
                painted = ++p;
            });
            continue;
        }
        walk([&](typename Px::Sample v) {
            // No cell value is kept here; the format's put turns the sample into a pixel each
            // time.
            out.pixel(toInt32(first + dir * p), y, v);
            painted = ++p;
        });
    }
    // Copies only when row yEnd was really painted: a row below by0 was rejected pixel by pixel
    // and holds nothing to copy.
    if (yEnd > ys && yEnd >= out.by0) {
        // The row painted spans the pixels put from `first` in the run's
        // direction, cut to the band's columns.
        if (painted <= 0) return;
        // a and b are the half-open columns of the painted cells. Leftwards from first = 9 with 4
        // painted they are 6 and 10.
        const int64_t a = dir > 0 ? first : first - (painted - 1), b = dir > 0 ? first + painted : first + 1;
        const int64_t x0 = std::max<int64_t>(a, out.bx0), x1 = std::min<int64_t>(b, out.bx1);
        if (x0 >= x1) return;
        const size_t bytes = size_t(x1 - x0) * Px::kBytes;
        const uint8_t* from = bandRow(out.band, yEnd) + (x0 + out.band->originX) * Px::kBytes;
        // The rows below are filled from yEnd. Distinct rows do not overlap, so memcpy is allowed.
        for (int32_t y = yEnd - 1; y >= std::max(ys, out.by0); --y)
            std::memcpy(bandRow(out.band, y) + (x0 + out.band->originX) * Px::kBytes, from, bytes);
    }
}

// Kind 2: columns [c0, c1) of rows [ys, ye).
template <class Px>
void columnPainter(Painter<Px>& out, int32_t c0, int32_t c1, int32_t ys, int32_t ye, const float* m,
                   const typename Px::Sample* samples, int32_t width) {
    // g is the signed height of a sample and t its size, both in 1/16384 of a pixel.
    const int64_t g = std::clamp(mathRoundToInt64(m[1] * 16384.0f), -kStepLimit, kStepLimit), t = g < 0 ? -g : g;
    // Painting goes from high rows to low ones, so it begins with the last sample when samples
    // rise with y, and with sample 0 otherwise.
    int64_t w = width, o = g > 0 ? width - 1 : 0;
    // With 0.4995 added, taking the floor puts a boundary between rows close to their centres: 2.6
    // becomes 3.0995 and row 3, 2.5 becomes 2.9995 and row 2.
    const float Yt = m[5] + 0.4995f, Y1 = float(width) * m[1] + Yt;
    int64_t v, n, top, frac;
    if (t == 0) return;  // a row thinner than a pixel's 1/16384
    if (inside(Yt) && inside(Y1)) {
        if (!fixedColumnStart(g, t, mathRoundToInt64(Yt * 16384.0f), ys, ye, &w, &o, &v, &n, &top, &frac)) return;
    } else {
        // The same cutting as in fixedColumnStart, done in float for ends beyond the coordinate
        // limit; bL and bH are the low and high ends.
        float bL = g > 0 ? Yt : Y1, bH = g > 0 ? Y1 : Yt;
        const float B = std::fabs(m[1]);
        v = mathFloorToInt(bL), n = mathFloorToInt(bH);
        if (v >= ye || n <= ys) return;
        if (v < ys) {
            // Only whole samples below ys are taken off, so the one crossing the edge remains.
            const int64_t k = mathFloorToInt64((float(ys) - bL) / B);
            w -= k;
            bL += float(k) * B;
        }
        if (n > ye) {
            const int64_t k = mathFloorToInt64((bH - float(ye)) / B);
            o = g > 0 ? o - k : o + k;
            bH -= float(k) * B;
            // The number of samples left is worked out afresh from the cut ends, with one added
            // for the part sample at the top.
            w = int64_t(toInt32(mathRoundToInt64((float(ye) - bL) / B))) + 1;
            n = ye;
        }
        top = mathFloorToInt(bH);
        // top and its fraction are split as in the fixed branch, so the loop below does not need
        // to know which branch ran.
        frac = mathRoundToInt64((bH - float(top)) * 16384.0f);
    }
    if (v >= n) return;
    const int64_t dir = g > 0 ? -1 : 1;
    // Each round lowers the boundary by one sample and paints the rows between the old boundary
    // and the new one.
    for (int64_t i = 0, limit = std::max<int64_t>(w, 1); i < limit; ++i, o += dir) {
        // Stops at the end of the row or once the rows down to ys are done, whichever comes first;
        // w may allow more rounds than there are samples.
        if (o < 0 || o >= width || n <= ys) return;
        const typename Px::Sample s = samples[o];
        frac -= t;
        // frac may be negative here; the arithmetic shift borrows whole rows from top and the mask
        // restores the fraction. From frac = 0 with t = 8192, top drops by 1 and frac becomes
        // 8192.
        top += frac >> 14;
        frac &= 16383;
        const int64_t bottom = std::max<int64_t>(top, ys);
        // Samples thinner than a pixel may reach no new row; they are passed over without
        // painting.
        if (bottom < n) out.block(c0, c1, toInt32(bottom), toInt32(n), s);
        // The next sample's rows end where this one's began, so no row is painted twice, which
        // matters when combining.
        n = bottom;
    }
}

// Kind 2 under a clip of one span a row group, samples taller than a pixel:
// one pass down the column, following the samples and the row groups
// together, painting blocks of rows that share one sample and one span.
template <class Px>
void columnWalk(Painter<Px>& out, const ShapeObj* clip, int32_t lo, int32_t hi, const float* m,
                const typename Px::Sample* samples, int32_t w) {
    // Here the boundary positions are set up without cutting to the clip or the band; the loops
    // below pass over what lies outside.
    const int64_t h = std::clamp(mathRoundToInt64(m[1] * 16384.0f), -kStepLimit, kStepLimit);
    const float Yt = m[5] + 0.4995f, Y1 = float(w) * m[1] + Yt;
    int64_t top, frac, low, i, di;
    if (h > 0) {
        // The walk starts at the high end: top is the first row not covered, and low is the lowest
        // row covered.
        top = mathFloorToInt(Y1);
        frac = mathRoundToInt64((Y1 - float(top)) * 16384.0f);
        low = mathFloorToInt(Yt);
        i = int64_t(w) - 1, di = -1;
    } else {
        top = mathFloorToInt(Yt);
        frac = mathRoundToInt64((Yt - float(top)) * 16384.0f);
        low = mathFloorToInt(Y1);
        i = 0, di = 1;
    }
    // The step is negative in both cases, since the walk goes down whichever way the samples run.
    const int64_t step = h > 0 ? -h : h;
    if (step == 0) return;
    // sampleBottom is the lowest row of sample i, and next keeps it so for each later sample.
    int64_t sampleBottom = top + ((frac + step) >> 14);
    frac = (frac + step) & 16383;
    // False when the samples have run out, which ends the walk.
    auto next = [&]() {
        i += di;
        if (i < 0 || i >= w) return false;
        frac += step;
        sampleBottom += frac >> 14;
        frac &= 16383;
        return true;
    };
    // Group g covers the rows from bands[g].y up to but not including bands[g + 1].y.
    const int32_t groups = clip->bandCount - 1;
    const int64_t y0 = clip->bands[0].y, y1 = clip->bands[groups].y;
    if (low >= y1 || top <= y0) return;
    // R is the highest row that both the samples and the clip can have; g is then lowered to the
    // group containing it.
    int64_t R = top <= y1 ? top - 1 : y1 - 1;
    int32_t g = groups - 1;
    while (g > 0 && clip->bands[g].y > R) --g;
    int32_t A = 0, B = 0;
    // Only the first span of the group is read, which is why the clip must have one span a group.
    // A group without a span gives A = B = 0 and counts as empty.
    auto cut = [&]() {
        const ShapeBand& band = clip->bands[g];
        A = band.count >= 2 ? std::max(band.x[0], lo) : 0;
        B = band.count >= 2 ? std::min(band.x[1], hi) : 0;
    };
    cut();
    // Empty groups are passed over from the top, R moving to the last row of the next group down.
    while (A >= B) {
        if (g == 0) return;
        R = clip->bands[g].y - 1;
        --g;
        cut();
    }
    while (R < sampleBottom)
        if (!next()) return;
    // cur is the first row already done, so each block covers the rows from bottom up to but not
    // including cur.
    int64_t cur = R + 1;
    for (;;) {
        // A block ends at the nearer of the two edges. With cur = 12, group bottom 8 and sample
        // bottom 6, rows 8 to 11 are painted first, then rows 6 and 7 with the same sample and the
        // next group's span.
        const int64_t bottom = std::max<int64_t>(sampleBottom, clip->bands[g].y);
        if (bottom < cur) out.block(A, B, toInt32(bottom), toInt32(cur), samples[i]);
        cur = bottom;
        if (cur <= low) return;
        // Both edges may fall on the same row, so the sample is moved on first and the group is
        // then tested separately.
        if (cur == sampleBottom && !next()) return;
        if (cur == clip->bands[g].y) {
            if (g == 0) return;
            --g;
            cut();
            while (A >= B) {
                if (g == 0) return;
                // Rows of an empty group are skipped by lowering cur; the samples are brought
                // level with it afterwards.
                cur = clip->bands[g].y;
                --g;
                cut();
            }
            while (cur - 1 < sampleBottom)
                if (!next()) return;
        }
    }
}

// Places a row under a right-angle matrix. The source row's own extent gives device rows for kind
// 1 and device columns for the other kinds; the samples run along the other axis and are handled
// by runPainter, columnPainter or columnWalk.
template <class Px>
void placeAxis(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m, int kind,
               const typename Px::Sample* samples, int32_t w, uint64_t mask) {
    // The painters divide by sample sizes and index the row from its width, so an empty row or
    // clip stops here.
    if (!clip || w <= 0 || clip->bandCount < 2) return;
    Painter<Px> out(ctx, band, mask);
    const bool rows = kind == 1;
    const float scale = rows ? m[3] : m[2], offset = rows ? m[5] : m[4];
    // The far edge of row r and the near edge of row r + 1 come from the same expression, so
    // neighbouring rows meet without gap or overlap. With scale 2.5 and offset 0, row 0 covers 0
    // to 1 and row 1 covers 2 to 4.
    const int32_t a0 = mathFloorToInt(float(r) * scale + offset + 0.4995f);
    // r is widened before 1 is added, so the largest row number does not overflow.
    const int32_t a1 = mathFloorToInt(float(int64_t(r) + 1) * scale + offset + 0.4995f);
    // A negative scale turns the edges round; a reduced row may cover nothing at all, and is
    // dropped next.
    const int32_t lo = scale > 0 ? a0 : a1, hi = scale > 0 ? a1 : a0;
    if (lo >= hi) return;
    // Not one rectangle but one span a row group, and samples taller than a
    // pixel: the walk down the column.
    if constexpr (columnWalks<Px>()) {
        // A sample size of exactly one pixel does not count as taller, so it stays with
        // columnPainter.
        if (!rows && !(clip->h.attrs & SH_RECT) && (clip->h.attrs & SH_ONESPAN) && (m[1] > 1.0f || m[1] < -1.0f)) {
            columnWalk(out, clip, lo, hi, m, samples, w);
            return;
        }
    }
    // Groups are visited from the highest rows down, as the painters go within a group.
    for (int32_t gi = clip->bandCount - 2; gi >= 0; --gi) {
        const ShapeBand& g = clip->bands[gi];
        const int32_t gy1 = std::min(clip->bands[gi + 1].y, out.by1), gy0 = std::max(g.y, out.by0);
        // x holds pairs of start and end columns; an odd last entry has no partner and is not
        // used.
        for (int32_t i = 0; i + 1 < g.count; i += 2) {
            const int32_t s0 = std::max(g.x[i], out.bx0), s1 = std::min(g.x[i + 1], out.bx1);
            if (rows) {
                const int32_t ys = std::max(gy0, lo), ye = std::min(gy1, hi);
                // For kind 1 the rows are cut to the source row's extent, and the samples run
                // along the span.
                if (ys < ye && s0 < s1) runPainter(out, s0, s1, ys, ye, m, samples, w);
            } else {
                // For the other kinds the columns are cut instead, and the samples run through the
                // group's rows.
                const int32_t c0 = std::max(s0, lo), c1 = std::min(s1, hi);
                if (c0 < c1 && gy0 < gy1) columnPainter(out, c0, c1, gy0, gy1, m, samples, w);
            }
        }
    }
}

// Common entry of the formats: the tests here let the painters assume a finite matrix, a sample
// pointer and a positive width. Kind 0 takes the general placement, kind 3 its precise form, and
// other kinds go to placeAxis, which treats all but 1 as columns.
template <class Px>
void placeRowAt(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t r, const float* m, int kind,
                const typename Px::Sample* samples, int32_t w, uint64_t mask = ~uint64_t(0)) {
    if (!m || !samples || w <= 0) return;
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(m[i])) return;
    if (kind == 0)
        placeGeneral<Px, false>(ctx, band, clip, r, m, samples, w, mask);
    else if (kind == 3)
        placeGeneral<Px, true>(ctx, band, clip, r, m, samples, w, mask);
    else
        placeAxis<Px>(ctx, band, clip, r, m, kind, samples, w, mask);
}

// The row number comes through an untyped pointer to a 32-bit integer; a null pointer paints
// nothing.
template <class Px>
void placeRow(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* m, int kind,
              const typename Px::Sample* samples, int32_t w) {
    if (row) placeRowAt<Px>(ctx, band, clip, *static_cast<const int32_t*>(row), m, kind, samples, w);
}

}  // namespace

// Floors by taking the float's bits apart, so the result does not depend on the rounding mode and
// out-of-range input is defined: from 2^63 up, infinities and NaN included, it gives plus or minus
// INT64_MAX according to the sign bit.
int64_t mathFloorToInt64(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int e = int((bits >> 23) & 0xff);
    const bool negative = (bits >> 31) != 0;
    if (189 - e < 0) return negative ? -INT64_MAX : INT64_MAX;
    // The significand with its hidden bit is placed at bit 62, so the shift back to an integer is
    // 62 - (e - 127), which is 189 - e.
    int64_t m = int64_t((uint64_t(bits & 0x7fffff) << 39) | (uint64_t(1) << 62));
    // Negating before the arithmetic shift makes it round down: -1.5 gives -2. Minus zero is left
    // out, or it would come out as -1.
    if (negative && (bits & 0x7fffffff)) m = -m;
    // The shift is held to 63, since a wider shift of a 64-bit value is undefined; tiny numbers so
    // give 0 or -1.
    return m >> std::min(189 - e, 63);
}

// Cuts the footprint of one source row, a parallelogram, into at most three trapezoids stacked by
// device row. They are kept at the end of the three-entry array, so a count of 1 uses only entry
// 2. Each holds its first row, then position and slope of the left side and of the right; a piece
// ends where the next begins, the last at endRow.
void renderImageRowTrapezoids(VmContext*, const ShapeObj* shape, int32_t row, const float* m, int32_t width,
                              ImageRowTrapezoids* t) {
    t->capacity = 3;
    // Set before the first test, so each early return leaves an empty result.
    t->count = 0;
    if (!shape || shape->bandCount < 1 || !m) return;
    const float W = float(width), r = float(row);
    // Chooses the corners with the least and greatest device y from the signs of m[1] and m[3].
    // Top here means the least y.
    const float xTop = m[1] >= 0 ? 0 : W, xBottom = m[1] >= 0 ? W : 0;
    // The row is taken 1.05 source rows high, so it reaches slightly into the next one and
    // rounding leaves no gap between neighbours.
    const float yTop = m[3] >= 0 ? r : r + 1.05f, yBottom = m[3] >= 0 ? r + 1.05f : r;
    float* inv = t->inverse;
    if (!gsMatrixInvert(inv, m)) return;
    // Adds half a pixel in x and y beforehand, so the painters get the sample position of a
    // pixel's centre from its whole column and row numbers.
    inv[4] = (inv[0] + inv[2]) * 0.5f + inv[4];
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(inv[i])) return;
    Point p0, p1;
    if (!apply(m, xTop, yTop, &p0) || !apply(m, xBottom, yBottom, &p1)) return;
    // Equal heights would later give a division by zero.
    if (p0.y == p1.y) return;
    t->sourceStepX = mathFloatToInt64(inv[0]);
    // V is the centre of the clip's first row; pieces starting before it are moved up to it.
    const int64_t V = int64_t(shape->bands[0].y) * 4096 + 2048;
    const int64_t E = centre(fix(p1.y));
    if (E <= V) return;
    t->endRow = rowOf(E);
    const int64_t top0 = fix(p0.y);
    // One axis of the source runs along device rows, so both sloping sides are parallel and a
    // single trapezoid is enough.
    if (m[1] == 0 || m[3] == 0) {
        const bool flat = m[1] == 0;
        const float s = flat ? m[2] / m[3] : m[0] / m[1];
        // q is the other end of the horizontal edge through p0, and the sign of k tells which of
        // the two is on the left.
        Point q;
        if (!apply(m, flat ? xBottom : xTop, flat ? yTop : yBottom, &q) || !std::isfinite(s)) return;
        const float k = flat ? m[0] : m[2];
        const float left = k < 0 ? q.x : p0.x, right = k < 0 ? p0.x : q.x;
        const int64_t C = std::max(centre(top0), V);
        if (rowOf(C) == t->endRow) return;
        // The sides are given at the first row's centre, not at the corner, so x is moved along
        // the slope by that distance; 1/4096 takes the fixed-point height back to pixels.
        const float d = float(C - top0) * s * (1.0f / 4096.0f);
        t->trapezoids[2] = ImageRowTrapezoid{rowOf(C), left + d, s, right + d, s};
        t->count = 1;
        return;
    }
    // Change of x for one row down, along the two edge directions of the parallelogram.
    const float sab = m[0] / m[1], scd = m[2] / m[3];
    const float sMin = sab <= scd ? sab : scd, sMax = sab <= scd ? scd : sab;
    if (!std::isfinite(sMin) || !std::isfinite(sMax)) return;
    Point r1, r2;
    if (!apply(m, xBottom, yTop, &r1) || !apply(m, xTop, yBottom, &r2)) return;
    // r1 and r2 are the two middle corners in order of height. They cut the footprint into an
    // opening part, a part with parallel sides and a closing part.
    if (r1.y > r2.y) std::swap(r1, r2);
    const float q = 1.0f / 4096.0f;
    ImageRowTrapezoid* z = t->trapezoids;
    int count = 1;
    const int64_t C2 = std::max(centre(fix(r2.y)), V);
    {
        const float d = float(fix(p1.y) - C2);
        // The closing part is measured back from p1, where its sides meet, so the left side has
        // the greater slope.
        z[2] = ImageRowTrapezoid{rowOf(C2), p1.x - d * sMax * q, sMax, p1.x - d * sMin * q, sMin};
    }
    // If the last part already starts at the clip's first row, the parts before it lie outside and
    // are not made; the same holds for C1 below.
    if (C2 != V) {
        count = 2;
        // Tells on which side of the line from p0 to p1 the later middle corner lies, which
        // decides the slope both parallel sides have and which corner each starts from.
        const bool r2Right = r2.x > (r2.y - p0.y) * (p1.x - p0.x) / (p1.y - p0.y) + p0.x;
        const float s = r2Right ? sMax : sMin;
        const int64_t C1 = std::max(centre(fix(r1.y)), V);
        const float u = float(C1 - fix(r1.y)) * s * q, w = float(C1 - top0) * s * q;
        z[1] = r2Right ? ImageRowTrapezoid{rowOf(C1), r1.x + u, s, p0.x + w, s}
                       : ImageRowTrapezoid{rowOf(C1), p0.x + w, s, r1.x + u, s};
        if (C1 != V) {
            count = 3;
            const int64_t C0 = std::max(centre(top0), V);
            const float d = float(C0 - top0);
            // The opening part spreads from p0, so here the left side has the smaller slope.
            z[0] = ImageRowTrapezoid{rowOf(C0), p0.x + d * sMin * q, sMin, p0.x + d * sMax * q, sMax};
        }
    }
    // A count of 1 or 2 keeps its entries at the end already.
    while (count > 0 && z[2].firstRow == t->endRow) {
        // A last part that starts at endRow has no rows; the others move along so that the used
        // entries still end at index 2.
        z[2] = z[1];
        z[1] = z[0];
        --count;
    }
    while (count > 1 && z[1].firstRow == z[2].firstRow) {
        // Parts starting on the same row mean the earlier one is empty. Equal first rows must not
        // remain, since a piece's extent is taken from the next one's start.
        z[1] = z[0];
        --count;
    }
    // Entry 0 is dropped simply by lowering the count, because the entries are counted from the
    // end.
    if (count > 2 && z[0].firstRow == z[1].firstRow) --count;
    t->count = count;
}

int renderSepImageRow8(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                       const uint8_t* samples, int32_t width) {
    // The samples are 8-bit either way; only the width of the band's pixels decides whether each
    // is doubled to 16 bits. Any depth other than 16 is written as one byte a pixel.
    if (band->bitsPerPixel == 16)
        placeRow<Sep16From8>(ctx, band, clip, row, matrix, kind, samples, width);
    else
        placeRow<Sep8>(ctx, band, clip, row, matrix, kind, samples, width);
    return 0;
}

void renderHtImagePlace(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                        const uint8_t* samples, int32_t width, HtPixelWrite write, HtSpanWrite span) {
    // The former callbacks are put back at the end, so a call made while another is painting on
    // the same thread leaves the outer one its writers.
    HtPixelWrite saved = tHtWrite;
    HtSpanWrite savedSpan = tHtSpan;
    tHtWrite = write;
    tHtSpan = span;
    placeRowAt<HtBit>(ctx, band, clip, row, matrix, kind, samples, width);
    tHtWrite = saved;
    tHtSpan = savedSpan;
}

void renderHtImagePlace32(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                          const uint32_t* samples, int32_t width, HtPixelWrite32 write, HtSpanWrite32 span) {
    // Saved and put back in the same way as the 8-bit pair; a null span makes the painters use
    // write for each pixel.
    HtPixelWrite32 saved = tHtWrite32;
    HtSpanWrite32 savedSpan = tHtSpan32;
    tHtWrite32 = write;
    tHtSpan32 = span;
    placeRowAt<HtPix32>(ctx, band, clip, row, matrix, kind, samples, width);
    tHtWrite32 = saved;
    tHtSpan32 = savedSpan;
}

int renderSepImageRow16(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                        const uint16_t* samples, int32_t width) {
    placeRow<Sep16From16>(ctx, band, clip, row, matrix, kind, samples, width);
    return 0;
}

// The family one procedure at a time (the row entries above choose among them).
namespace {

// Also false for a null matrix, so one test covers both conditions for the functions below.
bool finiteMatrix(const float* m) {
    if (!m) return false;
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

template <class Px, bool Precise>
void sepGeneral(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                const typename Px::Sample* samples, int32_t w) {
    // Passes the all-ones mask, which the separation formats ignore.
    if (finiteMatrix(m) && samples) placeGeneral<Px, Precise>(ctx, band, clip, r, m, samples, w, ~uint64_t(0));
}

template <class Px>
void sepAxis(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m, int kind,
             const typename Px::Sample* samples, int32_t w) {
    // Anything but kind 1 is taken as columns, so a general kind passed here does not reach the
    // general placement.
    if (finiteMatrix(m) && samples) placeAxis<Px>(ctx, band, clip, r, m, kind == 1 ? 1 : 2, samples, w, ~uint64_t(0));
}

// The run painter (rows) or the column painter of columns [x0, x1), rows [ys, ye).
template <class Px, bool Rows>
void sepBlock(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye, const float* m,
              const typename Px::Sample* samples, int32_t w) {
    // There is no clip in this form: the caller's columns and rows are the area, and Painter cuts
    // them to the band.
    if (!finiteMatrix(m) || !samples || w <= 0) return;
    Painter<Px> out(ctx, band, ~uint64_t(0));
    if constexpr (Rows)
        runPainter(out, x0, x1, ys, ye, m, samples, w);
    else
        columnPainter(out, x0, x1, ys, ye, m, samples, w);
}

template <class Px>
void sepColumnWalk(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t lo, int32_t hi, const float* m,
                   const typename Px::Sample* samples, int32_t w) {
    // Whether the clip has one span a group is not tested here. columnWalk would paint only the
    // first span of each group, so the caller has to see to that.
    if (!finiteMatrix(m) || !samples || w <= 0 || !clip || clip->bandCount < 2) return;
    Painter<Px> out(ctx, band, ~uint64_t(0));
    columnWalk(out, clip, lo, hi, m, samples, w);
}

}  // namespace

// Unlike renderSepImageRow8, this and the functions after it take the row by value, and the format
// is fixed by the function called rather than by the band's depth.
void renderSep8ImageGeneral(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                            const uint8_t* samples, int32_t w) {
    sepGeneral<Sep8, false>(ctx, band, clip, r, m, samples, w);
}
// Differs from the plain general form only in how positions are stepped along a run: in double,
// from a clamped start, instead of through renderGeneralWalk.
void renderSep8ImageGeneralPrecise(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                                   const uint8_t* samples, int32_t w) {
    sepGeneral<Sep8, true>(ctx, band, clip, r, m, samples, w);
}
void renderSep8ImageAxis(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m, int kind,
                         const uint8_t* samples, int32_t w) {
    sepAxis<Sep8>(ctx, band, clip, r, m, kind, samples, w);
}
void renderSep8ImageRun(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye,
                        const float* m, const uint8_t* samples, int32_t w) {
    sepBlock<Sep8, true>(ctx, band, x0, x1, ys, ye, m, samples, w);
}
void renderSep8ImageColumn(VmContext* ctx, BandBuffer* band, int32_t c0, int32_t c1, int32_t ys, int32_t ye,
                           const float* m, const uint8_t* samples, int32_t w) {
    sepBlock<Sep8, false>(ctx, band, c0, c1, ys, ye, m, samples, w);
}
void renderSep8ImageColumnWalk(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t lo, int32_t hi,
                               const float* m, const uint8_t* samples, int32_t w) {
    sepColumnWalk<Sep8>(ctx, band, clip, lo, hi, m, samples, w);
}
// For bands of 16 bits a pixel fed with 8-bit samples; each byte is doubled as it is written.
void renderSep16ImageGeneral8(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                              const uint8_t* samples, int32_t w) {
    sepGeneral<Sep16From8, false>(ctx, band, clip, r, m, samples, w);
}
void renderSep16ImageGeneralPrecise8(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r,
                                     const float* m, const uint8_t* samples, int32_t w) {
    sepGeneral<Sep16From8, true>(ctx, band, clip, r, m, samples, w);
}
void renderSep16ImageAxis8(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                           int kind, const uint8_t* samples, int32_t w) {
    sepAxis<Sep16From8>(ctx, band, clip, r, m, kind, samples, w);
}
void renderSep16ImageRun8(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye,
                          const float* m, const uint8_t* samples, int32_t w) {
    sepBlock<Sep16From8, true>(ctx, band, x0, x1, ys, ye, m, samples, w);
}
void renderSep16ImageColumn8(VmContext* ctx, BandBuffer* band, int32_t c0, int32_t c1, int32_t ys, int32_t ye,
                             const float* m, const uint8_t* samples, int32_t w) {
    sepBlock<Sep16From8, false>(ctx, band, c0, c1, ys, ye, m, samples, w);
}
void renderSep16ImageColumnWalk8(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t lo, int32_t hi,
                                 const float* m, const uint8_t* samples, int32_t w) {
    sepColumnWalk<Sep16From8>(ctx, band, clip, lo, hi, m, samples, w);
}
// Samples here are full 16-bit values and are written without doubling.
void renderSep16ImageGeneral16(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                               const uint16_t* samples, int32_t w) {
    sepGeneral<Sep16From16, false>(ctx, band, clip, r, m, samples, w);
}
void renderSep16ImageGeneralPrecise16(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r,
                                      const float* m, const uint16_t* samples, int32_t w) {
    sepGeneral<Sep16From16, true>(ctx, band, clip, r, m, samples, w);
}
void renderSep16ImageAxis16(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                            int kind, const uint16_t* samples, int32_t w) {
    sepAxis<Sep16From16>(ctx, band, clip, r, m, kind, samples, w);
}
void renderSep16ImageRun16(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye,
                           const float* m, const uint16_t* samples, int32_t w) {
    sepBlock<Sep16From16, true>(ctx, band, x0, x1, ys, ye, m, samples, w);
}
void renderSep16ImageColumn16(VmContext* ctx, BandBuffer* band, int32_t c0, int32_t c1, int32_t ys, int32_t ye,
                              const float* m, const uint16_t* samples, int32_t w) {
    sepBlock<Sep16From16, false>(ctx, band, c0, c1, ys, ye, m, samples, w);
}
void renderSep16ImageColumnWalk16(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t lo, int32_t hi,
                                  const float* m, const uint16_t* samples, int32_t w) {
    sepColumnWalk<Sep16From16>(ctx, band, clip, lo, hi, m, samples, w);
}

namespace {

// Fixed-point device positions of the palette's painters, kept where 64-bit
// sums of them cannot overflow (far beyond any band's 32-bit columns).
constexpr int64_t kPalFixLimit = int64_t(1) << 50;
// The bound is wider than kFixLimit because these painters have no float branch: far coordinates
// must go through the fixed-point set-up as well.
int64_t palFix14(float v) { return std::clamp(mathRoundToInt64(v * 16384.0f), -kPalFixLimit, kPalFixLimit); }

}  // namespace

// The run's step comes from the trapezoids here, so the indices picked may differ slightly from
// the samples a cell format would pick under the same matrix.
void renderPal16ImageGeneral(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                             const uint16_t* indices, int32_t w) {
    if (!m || !indices || w <= 0 || !finiteMatrix(m)) return;
    placeGeneral<Pal16, false>(ctx, band, clip, r, m, indices, w, ~uint64_t(0));
}

// Kind 1: one loop for reduction, identity and enlargement alike; positions in
// 1/16384 of a pixel for every coordinate.
void renderPal16ImageRun(BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye, const float* m,
                         const uint16_t* indices, int32_t w) {
    // An empty area is turned away at once; the set-up below counts on x0 < x1.
    if (!band || !m || !indices || w <= 0 || x0 >= x1 || ys >= ye) return;
    const int64_t g = std::clamp(mathRoundToInt64(m[0] * 16384.0f), -kStepLimit, kStepLimit);
    int64_t start = 0, avail = w, count = 0, acc = 0, u = 0;
    const bool right = g > 0;
    if (!fixedRunStart(g, palFix14(m[4]), palFix14(float(w) * m[0] + m[4]), x0, x1, &start, &avail, &count, &acc, &u))
        return;
    // Tested before the index pointer is moved, as in runPainter.
    if (start < 0 || start >= w) return;
    avail = std::min<int64_t>(avail, w - start);
    count = std::min<int64_t>(count, int64_t(x1) - x0);
    const uint16_t* s = indices + start;
    const int64_t G = g < 0 ? -g : g, first = right ? u : u - 1, dir = right ? 1 : -1;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(band, &bx0, &bx1, &by0, &by1);
    for (int32_t y = std::min(ye, by1) - 1; y >= std::max(ys, by0); --y) {
        uint8_t* row = bandRow(band, y);
        // Each device row repeats the walk from the same start, so all rows of the block get the
        // same pixels.
        int64_t i = 0, a = acc;
        for (int64_t j = 0; j < count; ++j) {
            if (j > 0) {
                // One pixel is taken off the accumulator for each cell, and samples are added
                // until it is no longer negative. With G = 40960 and acc = 32767, the first sample
                // covers 2 cells and the second 3. When the samples run out, the last one is
                // repeated.
                a -= 16384;
                while (a < 0 && i + 1 < avail) ++i, a += G;
            }
            const int64_t x = first + dir * j;
            // A cell outside the band is skipped only after the accumulator has moved, so the
            // cells inside keep their phase.
            if (x < bx0 || x >= bx1) continue;
            uint8_t* q = row + (x + band->originX) * 2;
            q[0] = uint8_t(s[i]);
            q[1] = uint8_t(s[i] >> 8);
        }
    }
}

// Kind 2: blocks of rows that share a sample, over columns [c0, c1); positions
// in 1/16384 of a pixel for every coordinate.
void renderPal16ImageColumn(BandBuffer* band, int32_t c0, int32_t c1, int32_t ys, int32_t ye, const float* m,
                            const uint16_t* indices, int32_t width) {
    // The tests come before any arithmetic, since width and t are used as a bound and a divisor.
    if (!band || !m || !indices || width <= 0 || c0 >= c1 || ys >= ye) return;
    const int64_t g = std::clamp(mathRoundToInt64(m[1] * 16384.0f), -kStepLimit, kStepLimit), t = g < 0 ? -g : g;
    if (t == 0) return;  // a row thinner than a pixel's 1/16384
    int64_t w = width, o = g > 0 ? width - 1 : 0;
    const float Yt = m[5] + 0.4995f;
    int64_t v = 0, n = 0, top = 0, frac = 0;
    // Works from the clip's rows, not the band's; the band cuts only the rows and columns actually
    // written.
    if (!fixedColumnStart(g, t, palFix14(Yt), ys, ye, &w, &o, &v, &n, &top, &frac)) return;
    if (v >= n) return;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(band, &bx0, &bx1, &by0, &by1);
    // Only the columns are cut once for all; the rows are cut anew for each sample in the loop.
    const int32_t x0 = std::max(c0, bx0), x1 = std::min(c1, bx1);
    const int64_t dir = g > 0 ? -1 : 1;
    for (int64_t i = 0, limit = std::max<int64_t>(w, 1); i < limit; ++i, o += dir) {
        if (o < 0 || o >= width || n <= ys) return;
        const uint16_t s = indices[o];
        // The boundary falls by one sample height, with the same borrow from top as in
        // columnPainter.
        frac -= t;
        top += frac >> 14;
        frac &= 16383;
        const int64_t bottom = std::max<int64_t>(top, ys);
        const uint64_t word = Pal16::word(band, s);
        for (int64_t y = std::min<int64_t>(n, by1) - 1; y >= std::max<int64_t>(bottom, by0); --y) {
            uint8_t* q = bandRow(band, int32_t(y)) + (int64_t(x0) + band->originX) * 2;
            // Three or more pixels are copied from the fill word; for fewer, including none after
            // cutting, the loop below serves.
            if (x1 - x0 >= 3) {
                fillWords(q, size_t(x1 - x0) * 2, word);
                continue;
            }
            for (int32_t x = x0; x < x1; ++x, q += 2) {
                q[0] = uint8_t(s);
                q[1] = uint8_t(s >> 8);
            }
        }
        // Set even when the sample had no row, so the next sample joins on without gap or overlap.
        n = bottom;
    }
}

// Kinds 1 and 2: the row's device rows (kind 1) or columns over the clip's
// spans, from the last row group down; no column walk.
void renderPal16ImageAxis(BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m, int kind,
                          const uint16_t* indices, int32_t w) {
    if (!band || !clip || !m || !indices || w <= 0 || clip->bandCount < 2 || !finiteMatrix(m)) return;
    const bool rows = kind == 1;
    const float scale = rows ? m[3] : m[2], offset = rows ? m[5] : m[4];
    // The same edge expression as in placeAxis, so palette rows also meet exactly.
    const int32_t a0 = mathFloorToInt(float(r) * scale + offset + 0.4995f);
    const int32_t a1 = mathFloorToInt(float(int64_t(r) + 1) * scale + offset + 0.4995f);
    const int32_t lo = scale > 0 ? a0 : a1, hi = scale > 0 ? a1 : a0;
    if (lo >= hi) return;
    for (int32_t gi = clip->bandCount - 2; gi >= 0; --gi) {
        const ShapeBand& g = clip->bands[gi];
        const int32_t gy0 = g.y, gy1 = clip->bands[gi + 1].y;
        for (int32_t i = 0; i + 1 < g.count; i += 2) {
            if (rows) {
                const int32_t ys = std::max(gy0, lo), ye = std::min(gy1, hi);
                // The span goes on uncut by the band; renderPal16ImageRun tests each column
                // itself.
                if (ys < ye) renderPal16ImageRun(band, g.x[i], g.x[i + 1], ys, ye, m, indices, w);
            } else {
                const int32_t c0 = std::max(g.x[i], lo), c1 = std::min(g.x[i + 1], hi);
                if (c0 < c1) renderPal16ImageColumn(band, c0, c1, gy0, gy1, m, indices, w);
            }
        }
    }
}

// Turns a row of four-byte colours into palette indices in a buffer kept with the band, then
// places the indices. The whole row is converted before anything is painted.
int renderPal16ImageRow(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                        const uint8_t* pixels, int32_t width) {
    auto* p = static_cast<Pal16Private*>(band->priv);
    if (!p || !pixels || width <= 0) return 0;
    // The buffer is kept from row to row and replaced only when the width changes, so rows of one
    // image share a single allocation. It belongs to the band's private data and is not freed here
    // at the end.
    if (width != p->cachedWidth || !p->indexRow) {
        memFree(ctx, p->indexRow);
        p->indexRow = static_cast<uint16_t*>(memAlloc(ctx, size_t(width) * 2));
        if (!p->indexRow) {
            // With the width at -1 and the pointer null, the next call tries the allocation again
            // instead of using a missing buffer.
            p->cachedWidth = -1;
            return E_VMerror;
        }
        p->cachedWidth = width;
    }
    uint16_t* index = p->indexRow;
    // Four slots hold the current pixel and the three before it: at i = 5 the current colour goes
    // into slot 1 and is compared with slots 0, 3 and 2.
    uint32_t colour[4] = {};  // the last three pixels (slot i % 4)
    for (int32_t i = 0; i < width; ++i) {
        uint32_t c;
        // The colour is compared as one 32-bit word; the byte order does not matter, since only
        // equality is tested.
        std::memcpy(&c, pixels + 4 * size_t(i), 4);
        colour[i & 3] = c;
        int32_t found = -1;
        // The test back <= i keeps the first pixels from matching the zeros the slots start with.
        for (int32_t back = 1; back <= 3 && back <= i && found < 0; ++back)
            if (colour[(i - back) & 3] == c) found = index[i - back];
        if (found < 0) {
            const uint8_t* q = pixels + 4 * size_t(i);
            // Only colours not seen in the last three pixels need the palette search, so flat
            // areas search once.
            found = renderPaletteIndex(ctx, band, q[0], q[1], q[2], q[3]);
            if (found < 0) return 0;  // a colour the palette cannot take drops the row
        }
        index[i] = uint16_t(found);
    }
    // Without a row number the indices are still made and kept, but nothing is painted.
    if (!row) return 0;
    const int32_t r = *static_cast<const int32_t*>(row);
    if (kind == 0)
        renderPal16ImageGeneral(ctx, band, clip, r, matrix, index, width);
    else
        renderPal16ImageAxis(band, clip, r, matrix, kind, index, width);
    return 0;
}

namespace {
// The 32-bit cells' write mask as the painters take it (all ones: full).
uint64_t pix32Mask(uint32_t writeMask) { return writeMask == ~0u ? ~uint64_t(0) : uint64_t(writeMask) * 0x100000001ull; }
}  // namespace

// The pixel formats: kind 0 (and kind 3, which a general matrix must not be
// placed as a right-angle one) takes the general placement, kind 1 rows,
// every other kind columns.
void renderPix32ImageGeneral(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix,
                             const uint32_t* samples, int32_t width, uint64_t writeMask) {
    // The mask goes through unchanged, so the caller must give 64 one bits for a full write; a
    // 32-bit mask of ones would take the masked way in store.
    placeRowAt<Pix32>(ctx, band, clip, row, matrix, 0, samples, width, writeMask);
}
void renderPix32ImageAxis(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                          const uint32_t* samples, int32_t width, uint32_t writeMask) {
    // Here the mask arrives in 32 bits, and pix32Mask widens it to the form store tests.
    placeRowAt<Pix32>(ctx, band, clip, row, matrix, kind == 1 ? 1 : 2, samples, width, pix32Mask(writeMask));
}
void renderPix64ImageGeneral8(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix,
                              const uint32_t* samples, int32_t width, uint32_t writeMask) {
    // The byte mask is widened as the samples are: 0x0000FF00 becomes 0x00000000FFFF0000, which
    // opens only the second 16-bit lane.
    placeRowAt<Pix64From8>(ctx, band, clip, row, matrix, 0, samples, width, widen8(writeMask));
}
void renderPix64ImageGeneral16(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix,
                               const uint64_t* samples, int32_t width, uint32_t writeMask) {
    // The samples are 16 bits a component, but the write mask still has one byte a component and
    // is widened.
    placeRowAt<Pix64From16>(ctx, band, clip, row, matrix, 0, samples, width, widen8(writeMask));
}
void renderPix64ImageAxis8(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                           const uint32_t* samples, int32_t width, uint32_t writeMask) {
    placeRowAt<Pix64From8>(ctx, band, clip, row, matrix, kind == 1 ? 1 : 2, samples, width, widen8(writeMask));
}
void renderPix64ImageAxis16(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix,
                            int kind, const uint64_t* samples, int32_t width, uint32_t writeMask) {
    placeRowAt<Pix64From16>(ctx, band, clip, row, matrix, kind == 1 ? 1 : 2, samples, width, widen8(writeMask));
}

namespace {

// One clip span of a kind 1 row (rows [y0, y1), columns [x0, x1)), or one
// run of a row group of a kind 2 row, cut to the band.
template <class Px, bool Rows>
void pixBlock(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1, const float* m,
              const typename Px::Sample* samples, int32_t w, uint64_t mask) {
    // Checks here what placeRowAt checks for whole rows, since these blocks reach the painters
    // directly.
    if (!band || !m || !samples || w <= 0 || !finiteMatrix(m)) return;
    Painter<Px> out(ctx, band, mask);
    // Cutting to the band before the set-up means the painters skip the samples outside it by
    // division instead of stepping through them.
    x0 = std::max(x0, out.bx0), x1 = std::min(x1, out.bx1), y0 = std::max(y0, out.by0), y1 = std::min(y1, out.by1);
    if (x0 >= x1 || y0 >= y1) return;
    if (Rows)
        runPainter(out, x0, x1, y0, y1, m, samples, w);
    else
        columnPainter(out, x0, x1, y0, y1, m, samples, w);
}

}  // namespace

void renderPix32ImageRun(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                         const float* matrix, const uint32_t* samples, int32_t width, uint32_t writeMask) {
    // Both the rows and the columns are half-open, and the matrix is the whole image row's, so
    // blocks of one row painted separately use the same sample grid.
    pixBlock<Pix32, true>(ctx, band, x0, x1, y0, y1, matrix, samples, width, pix32Mask(writeMask));
}
void renderPix32ImageColumn(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                            const float* matrix, const uint32_t* samples, int32_t width, uint32_t writeMask) {
    pixBlock<Pix32, false>(ctx, band, x0, x1, y0, y1, matrix, samples, width, pix32Mask(writeMask));
}
void renderPix64ImageRun8(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                          const float* matrix, const uint32_t* samples, int32_t width, uint32_t writeMask) {
    pixBlock<Pix64From8, true>(ctx, band, x0, x1, y0, y1, matrix, samples, width, widen8(writeMask));
}
void renderPix64ImageColumn8(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                             const float* matrix, const uint32_t* samples, int32_t width, uint32_t writeMask) {
    // The column form takes the samples along device rows: x0 and x1 only bound how wide each
    // sample is painted.
    pixBlock<Pix64From8, false>(ctx, band, x0, x1, y0, y1, matrix, samples, width, widen8(writeMask));
}
void renderPix64ImageRun16(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                           const float* matrix, const uint64_t* samples, int32_t width, uint32_t writeMask) {
    pixBlock<Pix64From16, true>(ctx, band, x0, x1, y0, y1, matrix, samples, width, widen8(writeMask));
}
void renderPix64ImageColumn16(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                              const float* matrix, const uint64_t* samples, int32_t width, uint32_t writeMask) {
    pixBlock<Pix64From16, false>(ctx, band, x0, x1, y0, y1, matrix, samples, width, widen8(writeMask));
}
