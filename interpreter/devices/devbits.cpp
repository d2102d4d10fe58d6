// Bit-run helpers of the image devices.
#include "devbits.h"

#include <cstdint>
#include <cstring>

namespace {

// The run finder's byte tables: the leading zero bits of a byte (8 for 0),
// and one past the position of its last set bit from the most significant
// bit (0 for 0).
struct RunTables {
    uint8_t leadingZeros[256];
    uint8_t lastSetEnd[256];
    RunTables() {
        for (int i = 0; i < 256; ++i) {
            int lz = 8, end = 0;
            for (int k = 0; k < 8; ++k)
                if (i & (0x80 >> k)) {
                    if (lz == 8) lz = k;
                    end = k + 1;
                }
            leadingZeros[i] = uint8_t(lz);
            lastSetEnd[i] = uint8_t(end);
        }
    }
};
const RunTables kRuns;

// The first position at or after from (below limit) whose bit is set, with
// the bytes read through flip (0: as they are, 0xFF: inverted); limit when
// none. Whole bytes with no such bit are skipped, eight at a time where they can be.
int32_t firstSet(const uint8_t* row, int32_t from, int32_t limit, uint8_t flip) {
    if (from >= limit) return limit;
    const int32_t bytes = (limit + 7) >> 3;
    int32_t i = from >> 3;
    uint8_t b = uint8_t((row[i] ^ flip) & (0xFFu >> (from & 7)));
    const uint64_t skipWord = flip ? ~uint64_t(0) : 0;
    while (!b) {
        if (++i >= bytes) return limit;
        uint64_t w;
        while (i + 8 <= bytes && (std::memcpy(&w, row + i, 8), w == skipWord)) i += 8;
        if (i >= bytes) return limit;
        b = uint8_t(row[i] ^ flip);
    }
    const int32_t at = i * 8 + kRuns.leadingZeros[b];
    return at < limit ? at : limit;
}

// One past the last position before end whose bit is set (bytes read
// through flip); 0 when none.
int32_t lastSetEnd(const uint8_t* row, int32_t end, uint8_t flip) {
    if (end <= 0) return 0;
    int32_t i = (end - 1) >> 3;
    uint8_t b = uint8_t((row[i] ^ flip) & (0xFFu << (7 - ((end - 1) & 7))));
    while (!b) {
        if (--i < 0) return 0;
        b = uint8_t(row[i] ^ flip);
    }
    return i * 8 + kRuns.lastSetEnd[b];
}

}  // namespace

int maskFindNextRun(const uint8_t* row, int32_t* edge, int32_t* position, int forward, int32_t width) {
    if (!row || width <= 0) return 0;
    int32_t p = *position;
    if (forward > 0) {
        if (p < 0) p = 0;
        const int32_t s = firstSet(row, p, width, 0);
        if (s >= width) {
            *position = width;
            return 0;
        }
        *edge = s;
        *position = firstSet(row, s + 1, width, 0xFF);
        return 1;
    }
    // Backward: the run ending last below p; its edge is one past its last bit.
    if (p > width) p = width;
    const int32_t e = lastSetEnd(row, p, 0);
    if (e == 0) {
        *position = 0;
        return 0;
    }
    *edge = e;
    const int32_t start = lastSetEnd(row, e - 1, 0xFF);
    *position = start > 0 ? start : 0;
    return 1;
}

void bitsSetRun(uint8_t* row, int32_t start, int32_t end, int set) {
    if (!row || start >= end) return;
    if (start < 0) start = 0;
    for (int32_t i = start; i < end;) {
        const int32_t byte = i >> 3, bit = i & 7;
        const int32_t n = end - i < 8 - bit ? end - i : 8 - bit;
        const auto bits = uint8_t((0xFFu >> bit) & ~(0xFFu >> (bit + n)));
        if (set)
            row[byte] |= bits;
        else
            row[byte] &= uint8_t(~bits);
        i += n;
    }
}
