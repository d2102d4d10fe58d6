// PCL raster through DOM PCL images joined as a composite. The first six
// bytes choose the geometry:
//   0: two bits a band, its compression (0 to 3: 2 is refused);
//   1: bits 0-1 the depth (1, 2, 4, 8), 2-3 the components (1, 3, 4, 1),
//      4-6 the row alignment (0 to 7: 0 and 5 to 7 are refused), bit 7 a
//      width past 32-bit rows (refused before anything is allocated);
//   2, 3: the width (1 to 2048, little-endian);
//   4: rows a band (1 to 64); 5: bits 0-1 the bands (1 to 4), the rest the
//   seed of the skips.
// The rest is split into the bands (odd bands read through a sequential
// stream). The first band alone and then the
// composite are read row by row, with skips of 0, 1, 2 rows and past the end
// among the reads; a failed row leaves the frame reading the next one.
#include <memory>
#include <vector>

#include "domcolorspace.h"
#include "domderivedimages.h"
#include "fuzzimage.h"

using namespace KPL;

namespace {

// Reads every row of the frame, skipping now and then; a frame that has
// delivered every row must refuse one more.
void readWithSkips(const shared_ptr<IImageFrame>& frame, fuzz::Choices& choices) {
    if (!frame) fuzz::finding("an image frame was null without an error");
    const uint32_t height = frame->getHeight();
    const uint32_t rowBytes = frame->getRawBytesPerRow();
    if (rowBytes == 0 || uint64_t(rowBytes) * height > 4 * fuzz::kMaxDecoded) return;
    std::vector<uint8_t> row(rowBytes);
    uint64_t delivered = 0;
    for (uint32_t step = 0; step < 2 * height + 8 && delivered < height; ++step) {
        try {
            const uint32_t choice = choices.next() % 8;
            if (choice == 0) {
                const uint32_t n = choices.next() % 3;
                frame->skipScanLines(n);
                delivered += n;
            } else if (choice == 1 && step % 4 == 3) {
                // Past the end: refused, after which the position is the frame's own business.
                bool refused = false;
                try {
                    frame->skipScanLines(uint32_t(height - delivered + 1));
                } catch (const IKPLError& e) {
                    if (isPanic(e)) throw;
                    refused = true;
                }
                if (!refused) fuzz::finding("a skip past the end of an image was accepted");
                return;
            } else {
                frame->readScanLine(row.data(), row.size());
                ++delivered;
            }
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
        }
    }
    if (delivered != height) return;
    try {
        frame->readScanLine(row.data(), row.size());
    } catch (const IKPLError&) {
        return;
    }
    fuzz::finding("a row past the end of an image was delivered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    IKPLClassFactory* factory = fuzz::domFactory();
    const uint8_t depths[] = {1, 2, 4, 8};
    const uint8_t bpc = depths[data[1] & 3];
    const uint8_t alignment = (data[1] >> 4) & 7;
    uint32_t width = 1 + ((data[2] | uint32_t(data[3]) << 8) % 2048);
    if (data[1] & 0x80) width = 0xFFFFFF00u | data[2];
    const uint32_t height = 1 + data[4] % 64;
    const uint32_t bands = 1 + (data[5] & 3);
    fuzz::Choices choices(data[5] >> 2);
    fuzz::guarded([&] {
        shared_ptr<IDOMColorSpace> space;
        switch ((data[1] >> 2) & 3) {
            case 1: space = IDOMColorSpaceDeviceRGB::create(factory); break;
            case 2: space = IDOMColorSpaceDeviceCMYK::create(factory); break;
            default: space = IDOMColorSpaceDeviceGray::create(factory); break;
        }
        const uint8_t* rest = data + 6;
        const size_t left = size - 6;
        std::vector<std::unique_ptr<fuzz::Sources>> sources;  // outlive the streams
        CKPLVector<shared_ptr<IDOMImage>> images;
        for (uint32_t i = 0; i < bands; ++i) {
            const size_t begin = left * i / bands, end = left * (i + 1) / bands;
            IDOMPCLImage::Data d;
            d.compression = (data[0] >> (2 * i)) & 3;
            d.colorSpace = space;
            // Odd bands come through a sequential stream, which skips by reading.
            sources.push_back(std::make_unique<fuzz::Sources>(rest + begin, end - begin));
            d.rasterStream = sources.back()->make(i % 2 ? fuzz::SourceKind::User : fuzz::SourceKind::Memory);
            d.bitsPerComponent = bpc;
            d.width = width;
            d.height = height;
            d.rowPadding = alignment;
            shared_ptr<IDOMPCLImage> image = createInstance<IDOMPCLImage>(factory, &d);
            if (!image) return;
            images.push_back(image);
        }
        fuzz::guarded([&] { readWithSkips(images[0]->getImageFrame(factory), choices); });
        fuzz::guarded([&] { readWithSkips(IDOMCompositeImage::create(factory, images)->getImageFrame(factory), choices); });
    });
    return 0;
}
