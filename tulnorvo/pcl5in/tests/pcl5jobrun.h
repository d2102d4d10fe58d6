// Helpers of the PCL5 tests: running a job held in memory, reading its images.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domcolorspace.h"
#include "dompage.h"
#include "kplimageframe.h"
#include "pcl5input.h"

namespace TulnOrvo::test {

// Runs the job to its end, collecting every page it completes; the job's
// bytes must outlive the interpreter returned.
inline std::unique_ptr<CPcl5Interpreter> runPcl5Job(KPL::IKPLClassFactory* f, const std::string& job,
                                                    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>>& pages) {
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f, job.data(), int32_t(job.size()), false, false);
    KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f, s, true);
    p->open();
    auto interpreter = std::make_unique<CPcl5Interpreter>(f, p, Pcl5JobDefaults());
    pages.clear();
    // The last pages may come with the end of the job.
    for (bool more = true; more;) {
        more = interpreter->parsePages() == 2;
        while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter->device().takeCompletedPage(nullptr))
            pages.push_back(page);
    }
    return interpreter;
}

inline // Colour samples of fewer than 8 bits given as 8-bit ones, as drawn.
std::vector<uint8_t> eightBitColour(const std::vector<uint8_t>& rows, const KPL::shared_ptr<KPL::IImageFrame>& frame) {
    const int32_t type = frame->getColorSpace()->getColorSpaceType();
    const uint32_t bits = frame->getBPC();
    if (bits >= 8 || (type != KPL::eDOMColorSpaceDeviceRGB && type != KPL::eDOMColorSpaceDeviceCMYK)) return rows;
    const uint32_t n = frame->getWidth() * frame->getColorSpace()->getNumComponents(),
                   stride = frame->getRawBytesPerRow(), top = (1u << bits) - 1;
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < frame->getHeight(); ++y)
        for (uint32_t k = 0; k < n; ++k) {
            const size_t bit = size_t(y) * stride * 8 + size_t(k) * bits;
            out.push_back(uint8_t(((rows[bit / 8] >> (8 - bits - bit % 8)) & top) * 255 / top));
        }
    return out;
}

}  // namespace TulnOrvo::test
