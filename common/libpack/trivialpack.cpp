// The trivial image decoder and its frame reader: rows copied from a sample
// buffer the decoder keeps (a copy of the image's).
#include "trivialpack.h"

#include <cstring>

#include "domcolorspace.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Serves an image held as plain rows as a single frame. CTrivialImageDecoder::create packs the
// image record into a params object, and the decoder takes its own copy without checking it.
// getFrame then makes a reader that shares ownership of the decoder; the checks on depth, size,
// colour space and buffer length sit in the reader's init. From there the reader looks image
// values up through the decoder's record and keeps a row counter of its own, which readScanLine
// and skipScanLines move forward.
constexpr const char* kPlace = "common\\libpack\\trivialpack";

// Does not return, so code after a guard that calls it may rely on the guard's check.
[[noreturn]] void trivialFail(int code, int line, const char* text = nullptr) {
    Pack::fail(code, kPlace, line, text);
}

class CTrivialImageDecoderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    IDOMTrivialImage::Data record;
    shared_ptr<IDOMImageProperties> properties;
};

class CTrivialImageDecoderImpl;

class CTrivialImageFrameReaderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    shared_ptr<CTrivialImageDecoderImpl> decoder;
};

class CTrivialImageDecoderImpl : public IImageDecoder {
public:
    CClassID getClassID() const override { return CClassID(0x9d91aced, 0x12774c2a, 0x9ac750ef, 0x43e9bde8); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    // The cast rejects parameters of another class. The record is accepted unexamined: a bad image
    // gets a decoder here and is refused when its frame is made.
    bool init(const CClassParams& params) override {
        const auto* p = dynamic_cast<const CTrivialImageDecoderClassParams*>(&params);
        if (!p) return false;
        m_factory = p->factory;
        m_record = p->record;
        return true;
    }
    uint32_t getNumFrames() const override { return 1; }
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override;

    const IDOMTrivialImage::Data& record() const { return m_record; }

private:
    IKPLClassFactory* m_factory = nullptr;
    IDOMTrivialImage::Data m_record;
};

class CTrivialImageFrameReader : public IImageFrame {
public:
    CClassID getClassID() const override { return CClassID(0xde619ae9, 0xfac740d0, 0x8990f524, 0x2562fc7d); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool init(const CClassParams& params) override {
        const auto* p = dynamic_cast<const CTrivialImageFrameReaderClassParams*>(&params);
        if (!p || !p->factory || !p->decoder) return false;
        const IDOMTrivialImage::Data& r = p->decoder->record();
        const uint8_t b = r.bitsPerComponent;
        if (!(b == 1 || b == 2 || b == 4 || b == 8 || b == 12 || b == 16) || r.width == 0 || r.height == 0 ||
            !r.colorSpace)
            return false;
        // A nonzero extra channel type adds one channel, whatever its value.
        const uint32_t channels = r.colorSpace->getNumComponents() + (r.extraChannel ? 1 : 0);
        // Rows may be longer than the pixels need, but the buffer must match exactly: 40 bytes a
        // row and 5 rows demand 200 bytes. The product is taken in 64 bits because 65536 x 65536
        // would wrap to zero in 32.
        if (r.rowBytes < imageScanLineSize(r.width, channels, b) ||
            uint64_t(r.rowBytes) * r.height != r.samples.length())
            return false;
        m_decoder = p->decoder;
        m_factory = p->factory;
        m_row = 0;
        return true;
    }

    uint32_t getWidth() const override {
        if (record().width == 0) trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Image has zero width");
        return record().width;
    }
    uint32_t getHeight() const override {
        if (record().height == 0) trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Image has zero height");
        return record().height;
    }
    uint8_t getBPC() const override {
        if (record().bitsPerComponent == 0)
            trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Image has zero bits per component");
        return record().bitsPerComponent;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        if (!record().colorSpace) trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Missing image color space");
        return record().colorSpace;
    }
    int32_t getExtraChannelType() const override { return record().extraChannel; }
    double getXResolution() const override { return 96.0; }
    double getYResolution() const override { return 96.0; }
    uint32_t getRawBytesPerRow() const override {
        if (record().rowBytes == 0) trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Zero image stride");
        return record().rowBytes;
    }
    bool isRandomAccess() const override {
        // Called for its check alone: it fails when no decoder is set.
        record();
        return true;
    }

    // Copies the row at m_row, padding included, then steps on. The checks come first, so a
    // refused read leaves the position where it was. Bytes of the buffer past rowBytes are left
    // untouched.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) trivialFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_decoder) trivialFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image decoder not initialized");
        const IDOMTrivialImage::Data& r = m_decoder->record();
        if (r.rowBytes == 0) trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Zero image stride");
        if (m_row >= r.height)
            trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Attempted to read a scanline beyond the end of an image");
        if (size < r.rowBytes)
            trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Buffer passed to readScanLine is not large enough for the image data");
        // m_row is below height here, so m_row + 1 cannot wrap. The product is where this row
        // ends, for instance 120 for the third row of 40 bytes.
        if (r.samples.length() < uint64_t(r.rowBytes) * (m_row + 1))
            trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Source image buffer is not large enough to service the read");
        std::memcpy(buffer, r.samples.data() + size_t(r.rowBytes) * m_row, r.rowBytes);
        ++m_row;
    }
    void skipScanLines(uint32_t count) override {
        if (!m_decoder) trivialFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Internal Error: Image decoder not initialized");
        // Adds in 64 bits and caps the sum, so a huge count cannot wrap to a small row number and
        // pass the check below. Landing exactly on height is allowed and leaves no row to read.
        m_row = uint32_t(std::min<uint64_t>(uint64_t(m_row) + count, 0xFFFFFFFFu));
        if (m_row > m_decoder->record().height)
            trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Attempted to skip beyond the end of an image");
    }

private:
    const IDOMTrivialImage::Data& record() const {
        if (!m_decoder) trivialFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Image decoder not initialized");
        return m_decoder->record();
    }

    shared_ptr<CTrivialImageDecoderImpl> m_decoder;
    IKPLClassFactory* m_factory = nullptr;
    // Index of the next row to copy, from 0; equals height once the last row is read.
    uint32_t m_row = 0;
};

// Each call asks for a new reader that starts at row 0, so frames of one decoder keep separate
// positions.
void CTrivialImageDecoderImpl::getFrame(shared_ptr<IImageFrame>& out, uint32_t index) {
    if (index != 0) trivialFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CTrivialImageFrameReaderClassParams record;
    record.factory = m_factory;
    record.decoder = shared_ptr<CTrivialImageDecoderImpl>(this);
    Pack::createObject<CTrivialImageFrameReader>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

}  // namespace

void CTrivialImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                                  const IDOMTrivialImage::Data& record,
                                  const shared_ptr<IDOMImageProperties>& properties) {
    (void)properties;  // not used
    CTrivialImageDecoderClassParams params;
    params.factory = factory;
    params.record = record;
    Pack::createObject<CTrivialImageDecoderImpl>(out, params, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

}  // namespace KPL
