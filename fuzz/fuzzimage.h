// What the image file targets share: the factory with the DOM classes, and
// a DOM image's frame made and its rows read, as the renderers read them.
#pragma once

#include <algorithm>
#include <vector>

#include "dombase.h"
#include "domimage.h"
#include "fuzzcommon.h"
#include "kplimageframe.h"

namespace fuzz {

inline KPL::IKPLClassFactory* domFactory() {
    static KPL::IKPLClassFactory* f = [] {
        KPL::IKPLClassFactory* factory = fuzz::factory();
        KPL::registerDOMClasses(factory);
        return factory;
    }();
    return f;
}

// The image's frame, every row read (a few MB at most), then one past the end,
// which must be refused.
inline void readImage(const KPL::shared_ptr<KPL::IDOMImage>& image) {
    KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(domFactory());
    if (!frame) finding("an image frame was null without an error");
    const uint32_t rowBytes = frame->getRawBytesPerRow();
    const uint64_t packed = (uint64_t(frame->getWidth()) * frame->getNumChannels() * frame->getBPC() + 7) / 8;
    if (rowBytes < packed) finding("a row size smaller than the row's samples");
    // A row larger than the read budget is the harness's cost, not the
    // decoder's: the frame's answers above are what is checked.
    if (rowBytes == 0 || rowBytes > kMaxDecoded) return;
    const uint64_t rows = std::min<uint64_t>(frame->getHeight(), kMaxDecoded / rowBytes + 1);
    std::vector<uint8_t> row(rowBytes);
    for (uint64_t y = 0; y < rows; ++y) frame->readScanLine(row.data(), row.size());
    if (rows == frame->getHeight()) {
        try {
            frame->readScanLine(row.data(), row.size());
        } catch (const KPL::IKPLError&) {
            return;
        }
        finding("a row past the end of an image was delivered");
    }
}

}  // namespace fuzz
