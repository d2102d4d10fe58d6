// Paint modes and the combine kernels: the slow path of every painter while
// the combine flag is set (plain stores otherwise).
#include <cstring>

#include "rasterprivate.h"

namespace {

// Blends one repeated source value into a run of destination memory, lane by lane, using a formula
// picked by the paint mode in the context's flags. The exported functions fetch the overprint lane
// mask where they work on packed words, then hand over to a shared loop that splits each word into
// 8 or 16-bit lanes and reassembles it. Runs of single values skip the lane mask. Each returns the
// position after the run, or its starting pointer when the count is not positive.
struct ScreenTable {
    uint8_t t[256][256];
    ScreenTable() {
        // The product is divided by 255 rounding up, so 0 leaves the other operand unchanged, 255
        // gives 255 and no entry leaves the byte range: 128 with 128 is 256 - 65 = 191.
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) t[a][b] = uint8_t(a + b - (a * b + 254) / 255);
    }
};
const ScreenTable kScreen;

inline int paintMode(VmContext* ctx) { return int((rasterPaintFlags(ctx) & PF_PAINTMODE_MASK) >> PF_PAINTMODE_SHIFT); }

// Mode 2: the union of two dot patterns plus one more dot.
inline uint32_t dotMerge(uint32_t d, uint32_t s, uint32_t full) {
    // Equal patterns gain no extra dot, so repainting the same one changes nothing.
    if (s == d || s == 0) return d;
    const uint32_t x = d | s;
    if (d == 0 || x == full) return x;
    // Sets the lowest clear bit: 0x05 with 0x02 gives 0x07, then 0x0F. The test for full above
    // guarantees a clear bit inside the lane, so nothing spills past its width.
    return x | (x + 1);
}

inline uint32_t combine16(int m, uint32_t d, uint32_t s) {
    switch (m) {
    // The shift divides by 65536, not 65535, so without the shortcut a zero source would turn 0
    // into 1. The largest product, 65535 * 65535, still fits 32 unsigned bits.
    case 0: return s == 0 ? d : 65535 - (((65535 - d) * (65535 - s)) >> 16);
    case 1: return s == 65535 ? d : (d * s) >> 16;
    case 2: return dotMerge(d, s, 65535);
    default: return s;
    }
}

inline uint32_t combine8(int m, uint32_t d, uint32_t s) {
    switch (m) {
    case 0: return s == 0 ? d : kScreen.t[s][d];
    // Without the shortcut a source of 255 would darken 255 to 254.
    case 1: return s == 255 ? d : (d * s) >> 8;
    case 2: return dotMerge(d, s, 255);
    default: return s;
    }
}

inline uint32_t combineByte(int m, uint32_t d, uint32_t s) {
    // Mode 0 on complemented operands amounts to a product rounded up: 128 with 128 looks up 127
    // with 127, which is 190, and yields 65. The other modes match the packed 8-bit lanes.
    if (m == 0) return s == 255 ? d : 255 - kScreen.t[255 - s][255 - d];
    return combine8(m, d, s);
}

// Combines the lanes of one word; lanes outside a non-zero lane mask take the source.
template <typename Word, int W>
inline Word combineWord(VmContext* ctx, Word d, Word s, uint64_t laneMaskAll, Word laneMask) {
    const int m = paintMode(ctx);
    const Word full = Word((uint64_t(1) << W) - 1);
    Word r = 0;
    for (int shift = 0; shift < int(sizeof(Word) * 8); shift += W) {
        const uint32_t dl = uint32_t((d >> shift) & full), sl = uint32_t((s >> shift) & full);
        uint32_t v;
        // laneMaskAll only switches masking on; laneMask selects the lanes, and one set bit
        // anywhere in a lane is enough to have it combined.
        if (laneMaskAll && !((laneMask >> shift) & full))
            v = sl;
        else
            v = W == 16 ? combine16(m, dl, sl) : combine8(m, dl, sl);
        // Widening before the shift keeps lanes above bit 31 of a 64-bit word.
        r |= Word(v) << shift;
    }
    return r;
}

template <typename Word, int W>
Word* lanes(VmContext* ctx, Word* words, Word source, int64_t count, uint64_t laneAll, Word laneMask) {
    for (int64_t i = 0; i < count; ++i) {
        Word d;
        std::memcpy(&d, &words[i], sizeof d);
        d = combineWord<Word, W>(ctx, d, source, laneAll, laneMask);
        std::memcpy(&words[i], &d, sizeof d);
    }
    return count > 0 ? words + count : words;
}

template <typename Word, int W>
Word* lanesMasked(VmContext* ctx, Word* words, Word mask, Word source, int64_t count, uint64_t laneAll,
                  Word laneMask) {
    if (count <= 0) return words;
    // An empty mask paints nothing but still advances, so the caller's position stays right.
    if (mask == 0) return words + count;
    const Word ms = source & mask;
    for (int64_t i = 0; i < count; ++i) {
        Word d;
        std::memcpy(&d, &words[i], sizeof d);
        const Word r = combineWord<Word, W>(ctx, Word(d & mask), ms, laneAll, laneMask);
        // A lane wholly outside the mask enters as 0 over 0, which every mode maps to 0, so OR-ing
        // the old bits back restores it exactly.
        d = r | (d & ~mask);
        std::memcpy(&words[i], &d, sizeof d);
    }
    return words + count;
}

inline uint64_t laneMaskOf(VmContext* ctx) { return gsCurrent(ctx)->overprintLaneMask; }
inline uint32_t halfOf(uint64_t m, int high) { return uint32_t(high ? m >> 32 : m); }

}  // namespace

// The table is filled by a constructor, so other files' static initialisers must not rely on its
// contents.
const uint8_t (&screenTable)[256][256] = kScreen.t;

uint64_t* renderCombineLanes16(VmContext* ctx, uint64_t* words, uint64_t source, int64_t count) {
    const uint64_t lm = laneMaskOf(ctx);
    return lanes<uint64_t, 16>(ctx, words, source, count, lm, lm);
}
uint64_t* renderCombineLanes16Masked(VmContext* ctx, uint64_t* words, uint64_t mask, uint64_t source, int64_t count) {
    const uint64_t lm = laneMaskOf(ctx);
    return lanesMasked<uint64_t, 16>(ctx, words, mask, source, count, lm, lm);
}
uint64_t* renderCombineLanes8(VmContext* ctx, uint64_t* words, uint64_t source, int64_t count) {
    const uint64_t lm = laneMaskOf(ctx);
    return lanes<uint64_t, 8>(ctx, words, source, count, lm, lm);
}
uint64_t* renderCombineLanes8Masked(VmContext* ctx, uint64_t* words, uint64_t mask, uint64_t source, int64_t count) {
    const uint64_t lm = laneMaskOf(ctx);
    return lanesMasked<uint64_t, 8>(ctx, words, mask, source, count, lm, lm);
}
uint32_t* renderCombineWords32Lanes8(VmContext* ctx, uint32_t* words, uint32_t source, int64_t count) {
    const uint64_t lm = laneMaskOf(ctx);
    return lanes<uint32_t, 8>(ctx, words, source, count, lm, uint32_t(lm));
}
uint32_t* renderCombineWords32Lanes8Masked(VmContext* ctx, uint32_t* words, uint32_t mask, uint32_t source,
                                           int64_t count) {
    const uint64_t lm = laneMaskOf(ctx);
    return lanesMasked<uint32_t, 8>(ctx, words, mask, source, count, lm, uint32_t(lm));
}
uint32_t* renderCombineWords32Lanes16(VmContext* ctx, uint32_t* words, uint32_t source, int64_t count, int high) {
    const uint64_t lm = laneMaskOf(ctx);
    // The whole 64-bit mask stays the switch: if only the other half has bits set, both lanes here
    // take the source instead of combining.
    return lanes<uint32_t, 16>(ctx, words, source, count, lm, halfOf(lm, high));
}
uint32_t* renderCombineWords32Lanes16Masked(VmContext* ctx, uint32_t* words, uint32_t mask, uint32_t source,
                                            int64_t count, int high) {
    const uint64_t lm = laneMaskOf(ctx);
    return lanesMasked<uint32_t, 16>(ctx, words, mask, source, count, lm, halfOf(lm, high));
}

uint16_t* renderCombineValues16(VmContext* ctx, uint16_t* values, const uint8_t* source, int64_t count) {
    if (count <= 0) return values;
    // The low byte comes first whatever the host order: 0x34, 0x12 reads as 0x1234. The count test
    // precedes this, so an empty run never touches source.
    const uint32_t s = uint32_t(source[0]) | uint32_t(source[1]) << 8;
    const int m = paintMode(ctx);
    for (int64_t i = 0; i < count; ++i) {
        uint16_t d;
        std::memcpy(&d, &values[i], 2);
        d = uint16_t(combine16(m, d, s));
        std::memcpy(&values[i], &d, 2);
    }
    return values + count;
}

uint16_t* renderCombineValues16Xor(VmContext* ctx, uint16_t* values, const uint8_t* a, const uint8_t* b,
                                   int64_t count) {
    if (count <= 0) return values;
    const uint8_t s[2] = {uint8_t(a[0] ^ b[0]), uint8_t(a[1] ^ b[1])};
    return renderCombineValues16(ctx, values, s, count);
}

uint8_t* renderCombineBytes(VmContext* ctx, uint8_t* bytes, uint8_t source, int64_t count) {
    if (count <= 0) return bytes;
    const int m = paintMode(ctx);
    for (int64_t i = 0; i < count; ++i) bytes[i] = uint8_t(combineByte(m, bytes[i], source));
    return bytes + count;
}
