// The PNG/TIFF predictor stream. The parameters come from an 8-byte header:
//   0  predictor: 1, 2, 10..15 by index (bit 7 set: the low bits as they are)
//   1  colours, 0..33
//   2  bits per component: 1, 2, 4, 8, 16 by index (bit 7 set: as they are)
//   3-4  columns - 1, little-endian
//   5  bits 0-1 the source kind, bit 7: columns from bytes 3, 4, 6, 7 as a
//      signed 32-bit value instead; the rest the read pattern
//   6-7  see 5
// Accepted parameters whose rows exceed 1 MiB are skipped: they only cost
// time at open.
// The remaining bytes are the predicted data.
#include "fuzzcommon.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    static const uint8_t kPredictors[] = {1, 2, 10, 11, 12, 13, 14, 15};
    static const uint8_t kBits[] = {1, 2, 4, 8, 16};
    const uint8_t predictor = data[0] & 0x80 ? uint8_t(data[0] & 0x7f) : kPredictors[data[0] % 8];
    const uint8_t colors = uint8_t(data[1] % 34);
    const uint8_t bits = data[2] & 0x80 ? uint8_t(data[2] & 0x7f) : kBits[data[2] % 5];
    const uint8_t control = data[5];
    int32_t columns = 1 + int32_t(data[3] | (data[4] << 8));
    if (control & 0x80)
        columns = int32_t(uint32_t(data[3]) | (uint32_t(data[4]) << 8) | (uint32_t(data[6]) << 16) |
                          (uint32_t(data[7]) << 24));
    // Rows beyond 1 MiB that the stream would accept only make every
    // iteration slow (their buffers are allocated at open); skip those.
    const uint64_t rowBits = uint64_t(colors) * bits * uint64_t(columns > 0 ? columns : 0);
    if (rowBits > (uint64_t(8) << 20) && rowBits <= (uint64_t(1) << 31)) return 0;
    fuzz::Sources sources(data + 8, size - 8);
    fuzz::guarded([&] {
        shared_ptr<IInputStream> s = CPredictInputStream::create(fuzz::factory(), sources.fromBits(control), predictor,
                                                                 colors, bits, columns);
        fuzz::exercise(s, control);
    });
    return 0;
}
