// The inverter: every bit of every row complemented, so each sample v of
// every channel (the extra one included) becomes 2^bits - 1 - v. The pad bits
// after the last sample stay 0, as every row's do.
#include "imagefilterframes.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Complements rows in place: the source reads straight into the caller's buffer, and the bytes are
// flipped there. The creation function wraps factory and source in a record, which the shared init
// accepts by its type. The filter keeps no row buffer or position of its own, so the source alone
// tracks the current row.
constexpr const char* kPlace = "common\\libpack\\imageinverterfilterpack";

// Adds no data; its distinct type is what castRecord tests, so another filter's record is refused.
class CImageInverterFilterClassParams : public CImageFilterClassParams {
public:
    using CImageFilterClassParams::CImageFilterClassParams;
};

class CImageInverterFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0x2c804af0, 0x28814b11, 0xbb939577, 0xa7f519bc); }

    // No row depends on an earlier one, so the skip can go to the source without reading here.
    void skipScanLines(uint32_t count) override { source()->skipScanLines(count); }
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image frame has missing source");
        const shared_ptr<IImageFrame>& s = source();
        const uint32_t n = s->getRawBytesPerRow();
        Pack::checkRowBuffer(buffer, size, n, kPlace, __LINE__);
        s->readScanLine(buffer, size);
        // Only the n bytes of the row are flipped; the rest of a larger buffer must not be
        // touched.
        for (uint32_t i = 0; i < n; ++i) buffer[i] = uint8_t(~buffer[i]);
        const uint64_t bits = uint64_t(s->getWidth()) * s->getNumChannels() * s->getBPC();
        // Flipping turned the pad bits to 1, so they are cleared again. Ten 1-bit samples fill 2
        // bytes with 10 % 8 = 2 bits used in the last, and 0xFF << 6 cut to 8 bits is 0xC0, which
        // keeps just those two.
        if (n > 0 && bits % 8 != 0 && (bits + 7) / 8 == n) buffer[n - 1] &= uint8_t(0xFF << (8 - bits % 8));
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageInverterFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams&) override { return true; }
    const char* initName() const override { return "KPL::CImageInverterFilter::init"; }
    const char* noSourceText() const override { return "Image inverter frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }
};

}  // namespace

bool createImageInverterImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                   shared_ptr<IImageFrame>& out, const IDOMImageInverterFilter::Data&) {
    CImageInverterFilterClassParams record(factory, source);
    return createFilterFrame<CImageInverterFilter>("KPL::createImageInverterImageFrame", record, out);
}

}  // namespace KPL
