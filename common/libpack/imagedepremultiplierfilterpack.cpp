// The de-premultiplier: straight alpha from premultiplied alpha, each colour
// sample divided by its pixel's alpha, in place in the caller's row.
#include <vector>

#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Divides the colour samples of each pixel by its alpha, which is the pixel's last sample.
// createDePremultiplyImageFrame wraps only sources that report premultiplied alpha and hands
// others back unchanged. readScanLine lets the source fill the caller's buffer and then rewrites
// it there, directly on the bytes at 8 and 16 bits, and through unpacked 16-bit samples at other
// depths. Only that last path uses the reader, writer, scalers and sample buffer, and setUp
// creates them only for it.
constexpr const char* kPlace = "common\\libpack\\imagedepremultiplierfilterpack";

class CImageDePremultiplierFilterClassParams : public CImageFilterClassParams {
public:
    using CImageFilterClassParams::CImageFilterClassParams;
};

class CImageDePremultiplierFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0xd2bcf07f, 0x59e34561, 0xb077e651, 0xe8cf9f83); }

    // Replaces the source's premultiplied type, so that code further on does not divide by alpha
    // again.
    int32_t getExtraChannelType() const override { return eImageExtraChannelAlpha; }
    void skipScanLines(uint32_t count) override {
        if (!hasSource())
            Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image depremultiplier filter frame has no source frame");
        source()->skipScanLines(count);
    }
    // Rows depend on nothing but their own source row, so the source's answer holds for this frame
    // as well.
    bool isRandomAccess() const override {
        if (!hasSource())
            Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image depremultiplier filter frame has no source frame");
        return source()->isRandomAccess();
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image frame has missing source");
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        // The layout does not change, so the source can write where the result will stand and no
        // row buffer is needed.
        source()->readScanLine(buffer, size);
        const uint32_t n = m_channels;
        if (m_bits == 8) {
            for (uint32_t x = 0; x < m_width; ++x) {
                uint8_t* p = buffer + size_t(x) * n;
                const uint32_t a = p[n - 1];
                // With alpha 0 there is nothing to divide by; the pixel keeps the samples it came
                // with.
                if (a == 0) continue;
                // The loop stops before the alpha sample, which is left as it is. Colour 64 with
                // alpha 128 gives 64 * 255 / 128 = 127, rounded down. A colour above its alpha,
                // such as 200 with 100, would give 510 and is held at 255; without the limit the
                // cast would wrap it.
                for (uint32_t c = 0; c + 1 < n; ++c) p[c] = uint8_t(std::min<uint32_t>(255, p[c] * 255u / a));
            }
        } else if (m_bits == 16) {
            for (uint32_t x = 0; x < m_width; ++x) {
                uint8_t* p = buffer + size_t(x) * n * 2;
                // 16-bit samples are stored high byte first, so they are put together by hand and
                // do not depend on the machine's byte order.
                const uint32_t a = uint32_t(p[(n - 1) * 2]) << 8 | p[(n - 1) * 2 + 1];
                if (a == 0) continue;
                for (uint32_t c = 0; c + 1 < n; ++c) {
                    const uint32_t v = uint32_t(p[c * 2]) << 8 | p[c * 2 + 1];
                    // The largest product, 65535 * 65535 = 4294836225, still fits an unsigned
                    // 32-bit number. Colour 16384 with alpha 32768 gives 32767.
                    const uint32_t r = std::min<uint32_t>(65535, v * 65535u / a);
                    p[c * 2] = uint8_t(r >> 8);
                    p[c * 2 + 1] = uint8_t(r);
                }
            }
        } else {
            if (!m_reader) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
            if (m_samples.empty()) throwKPLError(KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
            m_reader->setBuffer(buffer);
            m_reader->readSamples(m_samples.data(), uint32_t(m_samples.size()));
            // Brought up to 16 bits before dividing, so that the quotient is taken with fine steps
            // and reduced to the few levels of the source depth only at the end.
            m_up->scale(m_samples.data(), m_samples.data(), uint32_t(m_samples.size()));
            for (uint32_t x = 0; x < m_width; ++x) {
                uint16_t* p = m_samples.data() + size_t(x) * n;
                const uint32_t a = p[n - 1];
                if (a == 0) continue;
                for (uint32_t c = 0; c + 1 < n; ++c) p[c] = uint16_t(std::min<uint32_t>(65535, p[c] * 65535u / a));
            }
            // Alpha goes up and down with the colours, as the scalers work on the whole row.
            m_down->scale(m_samples.data(), m_samples.data(), uint32_t(m_samples.size()));
            // The buffer just read now takes the result. This works because all samples were
            // unpacked before the first one is written.
            m_writer->setBuffer(buffer);
            m_writer->writeSamples(m_samples.data(), uint32_t(m_samples.size()));
            m_writer->flush();
        }
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageDePremultiplierFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& record) override {
        const shared_ptr<IImageFrame>& s = record.source;
        m_bits = s->getBPC();
        m_width = s->getWidth();
        m_channels = s->getNumChannels();
        // A pixel needs at least one colour sample besides its alpha.
        if (m_channels < 2 || m_width == 0) return reportFailure("Empty image?");
        // 8 and 16 bits are handled on the row's bytes, so for them the reader, writer and scalers
        // stay null and m_samples stays empty.
        if (m_bits != 8 && m_bits != 16) {
            const uint64_t count = uint64_t(m_width) * m_channels;
            if (count > Pack::kMaxFilterRowUnits) return reportFailure("Empty image?");
            if (!IBitSampleReader::create(m_bits, m_reader) || !IBitSampleWriter::create(m_bits, m_writer) ||
                !IBitScaler::create(m_bits, 16, m_up) || !IBitScaler::create(16, m_bits, m_down))
                return reportFailure("Cold not make bit manipulators");
            m_samples.assign(size_t(count), 0);
        }
        return true;
    }
    const char* initName() const override { return "KPL::CImageDePremultiplierFilter::init"; }
    const char* noSourceText() const override { return "Image depremultiplier frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    uint8_t m_bits = 8;
    uint32_t m_width = 0;
    uint32_t m_channels = 0;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    // m_up goes from the source depth to 16 bits, m_down back again.
    shared_ptr<IBitScaler> m_up, m_down;
    std::vector<uint16_t> m_samples;
};

}  // namespace

bool createDePremultiplyImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                   shared_ptr<IImageFrame>& out, const IDOMDePremultiplierFilter::Data&) {
    if (!source) {
        reportFrameCreationFailure("KPL::createDePremultiplyImageFrame");
        return false;
    }
    // Straight alpha, a mask or no extra channel at all needs no division; the caller then gets
    // the source frame itself.
    if (source->getExtraChannelType() != eImageExtraChannelPremultipliedAlpha) {
        out = source;
        return true;
    }
    CImageDePremultiplierFilterClassParams record(factory, source);
    return createFilterFrame<CImageDePremultiplierFilter>("KPL::createDePremultiplyImageFrame", record, out);
}

}  // namespace KPL
