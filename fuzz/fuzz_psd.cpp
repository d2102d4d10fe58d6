// The PSD decoder through a DOM PSD image: the first byte modulo 3 is the
// layer (0 the merged image, 1 or 2 a layer); the rest is the file.
#include "fuzzimage.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::Sources sources(data + 1, size - 1);
    fuzz::guarded([&] {
        IDOMPSDImage::Data d;
        d.stream = sources.make(fuzz::SourceKind::Memory);
        d.layerIndex = int16_t(data[0] % 3);
        fuzz::readImage(createInstance<IDOMPSDImage>(fuzz::domFactory(), &d));
    });
    return 0;
}
