// The JPEG decoder and frame reader. The first byte chooses: bits 0-1 the
// source kind, bit 2 an image property store, bit 3 the XPS flag in it, bits
// 4-7 how rows are read (skipped or read); the remaining bytes are the file.
#include <algorithm>
#include <vector>

#include "dombase.h"
#include "domcolorspace.h"
#include "domimageproperties.h"
#include "fuzzcommon.h"
#include "jpegpack.h"

using namespace KPL;

namespace {

// The factory with the DOM classes: the device spaces the decoder reports and
// the ICC profiles and spaces of embedded profiles.
IKPLClassFactory* domFactory() {
    static IKPLClassFactory* f = [] {
        IKPLClassFactory* factory = fuzz::factory();
        registerDOMClasses(factory);
        return factory;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    fuzz::Sources sources(data + 1, size - 1);
    fuzz::guarded([&] {
        IKPLClassFactory* f = domFactory();
        shared_ptr<IDOMImageProperties> props;
        if (control & 4) {
            CDOMImageProperties::create(props);
            if (control & 8) props->setBool(kplStr(u"XpsJpeg"), true);
        }
        shared_ptr<IImageDecoder> decoder;
        CJPEGImageDecoder::create(decoder, f, props, sources.fromBits(control));
        shared_ptr<IImageFrame> frame;
        decoder->getFrame(frame, 0);
        const uint32_t rowBytes = frame->getRawBytesPerRow();
        if (rowBytes < uint64_t(frame->getWidth()) * frame->getNumChannels())
            fuzz::finding("a JPEG row size smaller than its samples");
        // Bounded work per input: a few MB of rows.
        const uint64_t rows = std::min<uint64_t>(frame->getHeight(), fuzz::kMaxDecoded / rowBytes + 1);
        std::vector<uint8_t> row(rowBytes);
        fuzz::Choices c(control);
        for (uint64_t y = 0; y < rows; ++y) {
            if ((control >> 4) && c.next() % 16 < (control >> 4)) {
                frame->skipScanLines(1);
            } else {
                frame->readScanLine(row.data(), row.size());
            }
        }
        if (rows == frame->getHeight()) {
            try {
                frame->readScanLine(row.data(), row.size());
                fuzz::finding("a row past the end of a JPEG image was delivered");
            } catch (const IKPLError&) {
            }
        }
        shared_ptr<IImageFrame> second;
        decoder->getFrame(second, 0);  // refused: one reader per decoder
        fuzz::finding("a second JPEG frame reader was made");
    });
    return 0;
}
