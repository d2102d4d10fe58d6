// The HD Photo decoder through a DOM HD Photo image; the whole input is the
// file.
#include "fuzzimage.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Sources sources(data, size);
    fuzz::guarded([&] {
        IDOMImage::Data d;
        d.stream = sources.make(fuzz::SourceKind::Memory);
        fuzz::readImage(createInstance<IDOMWMPImage>(fuzz::domFactory(), &d));
    });
    return 0;
}
