// The flate input stream, zlib and raw deflate. The first byte chooses: bit 0
// raw deflate, bits 1-2 the source kind, the rest the read pattern; the
// remaining bytes are the compressed data.
#include "fuzzcommon.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    fuzz::Sources sources(data + 1, size - 1);
    fuzz::guarded([&] {
        shared_ptr<IInputStream> source = sources.fromBits(uint8_t(control >> 1));
        shared_ptr<IInputStream> s = IInputStream::createFromFlateCompressed(fuzz::factory(), source, control & 1);
        fuzz::exercise(s, control);
        if (CFlateInputStream* flate = dynamic_cast<CFlateInputStream*>(s.get())) {
            (void)flate->isRaw();
            fuzz::exercise(flate->getCompressedStream(fuzz::factory()), control);
        }
    });
    return 0;
}
