// The TIFF decoder through a DOM TIFF image: bit 0 of the first byte is the
// directory (0 or 1), bit 1 the multi-channel flag; the rest is the file.
#include "fuzzimage.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::Sources sources(data + 1, size - 1);
    fuzz::guarded([&] {
        shared_ptr<IInputStream> stream = sources.make(fuzz::SourceKind::Memory);
        fuzz::readImage(IDOMTIFFImage::create(fuzz::domFactory(), stream, data[0] & 1, (data[0] >> 1) & 1));
    });
    return 0;
}
