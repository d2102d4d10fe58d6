// The LZ4 frame input stream. The first byte chooses the source kind (bits
// 0-1) and the read pattern; the remaining bytes are the compressed data.
#include "fuzzcommon.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    fuzz::Sources sources(data + 1, size - 1);
    fuzz::guarded([&] {
        shared_ptr<IInputStream> s = IInputStream::createFromLz4Compressed(fuzz::factory(), sources.fromBits(control));
        fuzz::exercise(s, control);
    });
    return 0;
}
