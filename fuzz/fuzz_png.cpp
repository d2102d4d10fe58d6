// The PNG decoder through a DOM PNG image; the whole input is the file.
#include "fuzzimage.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Sources sources(data, size);
    fuzz::guarded([&] {
        shared_ptr<IInputStream> stream = sources.make(fuzz::SourceKind::Memory);
        shared_ptr<IDOMPNGImage> image = IDOMPNGImage::createDefault(fuzz::domFactory(), stream);
        fuzz::readImage(image);
        // A second frame reads the verdicts the first stored in the properties.
        fuzz::readImage(image);
    });
    return 0;
}
