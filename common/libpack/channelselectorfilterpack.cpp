// The channel selector: some channels of the source only. Selection 0 the
// extra channel as gray, 1 the extra channel as gray with itself as alpha, 2
// the colour channels without the extra channel, 3 one colour component,
// complemented, as gray (255 or the depth's maximum past the last component).
#include <vector>

#include "domcolorspace.h"
#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

// Delivers each source row reduced to the chosen channels, at the source's bit depth.
// createChannelSelectedImageFrame packs the choice into a record, setUp checks it against the
// source and sizes the buffers, and readScanLine then pulls one source row per call. Rows of 8-bit
// samples are copied byte by byte; other depths are unpacked into m_samples, rearranged in place
// and packed again. m_selection, m_components and m_extra together fix both row layouts, so they
// must not change after setUp.
constexpr const char* kPlace = "common\\libpack\\channelselectorfilterpack";

class CImageChannelSelectorFilterClassParams : public CImageFilterClassParams {
public:
    CImageChannelSelectorFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, int32_t sel, uint8_t ch)
        : CImageFilterClassParams(f, std::move(s)), selection(sel), channel(ch) {}
    int32_t selection = 0;
    uint8_t channel = 0;
};

class CImageChannelSelectorFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(0xd55c5a68, 0xd0b7447a, 0x8fb8177c, 0xf7a9ba6a); }

    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        source();
        return m_space;
    }
    // Selection 1 delivers two channels under a one-component gray space, so the second one has to
    // be declared here as alpha.
    int32_t getExtraChannelType() const override {
        source();
        return m_selection == 1 ? eImageExtraChannelAlpha : eImageExtraChannelNone;
    }
    // Counts delivered channels, not the source's: 100 pixels at 8 bits take 200 bytes for
    // selection 1, and 400 for selection 2 on CMYK with an extra channel.
    uint32_t getRawBytesPerRow() const override {
        return uint32_t(imageScanLineSize(getWidth(), deliveredChannels(), getBPC()));
    }
    // Rows are taken from the source in sequence, so random access is denied whatever the source
    // offers.
    bool isRandomAccess() const override {
        source();
        return false;
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!hasSource()) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        // Checked before the source is read, so a refused buffer does not use up a source row.
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        source()->readScanLine(m_row.data(), m_row.length());
        // n is the number of colour components and also the index of the extra channel, which
        // follows them; s is the step between pixels. With RGB and alpha, n = 3 and s = 4, so
        // pixel 2 has its alpha at 2 * 4 + 3 = 11.
        const uint32_t n = m_components;
        const uint32_t s = sourceChannels();
        const uint8_t* in = m_row.data();
        // At 8 bits a sample is a byte, so rows go straight from m_row to the caller's buffer
        // without the bit reader and writer.
        if (m_bits == 8) {
            switch (m_selection) {
                case 0:
                    for (uint32_t x = 0; x < m_width; ++x) buffer[x] = in[size_t(x) * s + n];
                    return;
                case 1:
                    for (uint32_t x = 0; x < m_width; ++x) buffer[2 * size_t(x)] = buffer[2 * size_t(x) + 1] = in[size_t(x) * s + n];
                    return;
                case 2:
                    for (uint32_t x = 0; x < m_width; ++x)
                        for (uint32_t c = 0; c < n; ++c) buffer[size_t(x) * n + c] = in[size_t(x) * s + c];
                    return;
                case 3:
                    // A sample of 200 becomes 55. The test is against the colour components, so
                    // channel 3 of RGB with alpha gives 255 and not the alpha.
                    for (uint32_t x = 0; x < m_width; ++x)
                        buffer[x] = m_channel < n ? uint8_t(255 - in[size_t(x) * s + m_channel]) : 255;
                    return;
                default: Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
            }
        }
        uint16_t* v = m_samples.data();
        m_reader->setBuffer(in);
        // Reads s samples a pixel, at most the m_components + 1 for which m_samples was sized.
        m_reader->readSamples(v, s * m_width);
        // The largest sample of the depth: 15 at 4 bits, 65535 at 16 bits.
        const uint16_t top = uint16_t((1u << m_bits) - 1);
        uint32_t count = 0;
        switch (m_selection) {
            case 0:
                // Working forward in place is sound because sample x * s + n never lies before x,
                // so nothing is overwritten before it is read.
                for (uint32_t x = 0; x < m_width; ++x) v[x] = v[size_t(x) * s + n];
                count = m_width;
                break;
            case 1:
                // Forward in place: pixel x's sample sits at or after where its pair goes.
                for (uint32_t x = 0; x < m_width; ++x) {
                    // Held in a variable because the pair may cover its own source: for gray with
                    // an extra channel, pixel 3 is read at 7 and written to 6 and 7, and the next
                    // read is at 9.
                    const uint16_t e = v[size_t(x) * s + n];
                    v[2 * size_t(x)] = v[2 * size_t(x) + 1] = e;
                }
                count = 2 * m_width;
                break;
            case 2:
                // Closes the gaps left by the extra channel: with RGB, pixel 2 moves from samples
                // 8..10 to 6..8. Going backwards would overwrite samples not yet read.
                for (uint32_t x = 0; x < m_width; ++x)
                    for (uint32_t c = 0; c < n; ++c) v[size_t(x) * n + c] = v[size_t(x) * s + c];
                count = n * m_width;
                break;
            case 3:
                for (uint32_t x = 0; x < m_width; ++x)
                    v[x] = m_channel < n ? uint16_t(top - v[size_t(x) * s + m_channel]) : top;
                count = m_width;
                break;
            default: Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        }
        m_writer->setBuffer(buffer);
        m_writer->writeSamples(v, count);
        // A packed row can end inside a byte, as 3 samples of 4 bits do, so each row is closed
        // before the next begins.
        m_writer->flush();
    }

protected:
    // Gives null for any other record type; setUp casts statically and depends on that.
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageChannelSelectorFilterClassParams*>(&record);
    }
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageChannelSelectorFilterClassParams&>(params);
        const shared_ptr<IImageFrame>& s = record.source;
        shared_ptr<IDOMColorSpace> space = s->getColorSpace();
        if (!space) return false;
        m_extra = s->getExtraChannelType();
        m_selection = record.selection;
        // Only selection 3 can do without an extra channel; in exchange it accepts just the four
        // colour spaces named here.
        if (m_selection == 3) {
            const int32_t type = space->getColorSpaceType();
            if (type != eDOMColorSpaceDeviceRGB && type != eDOMColorSpaceDeviceGray && type != eDOMColorSpaceDeviceCMYK &&
                type != eDOMColorSpaceDeviceN)
                return reportFailure("Channel selector filter operating on image with unsupported color space!");
            m_channel = record.channel;
        } else {
            if (m_extra == eImageExtraChannelNone)
                return reportFailure("Channel selector filter operating on image with no extra channels!");
            m_channel = 0;
        }
        // With all colour channels kept, the source's space still describes the row; the other
        // selections deliver gray.
        if (m_selection == 2) {
            m_space = space;
        } else {
            m_space = createInstance<IDOMColorSpaceDeviceGray>(record.factory, DOMClassID::CDOMColorSpaceDeviceGray);
            if (!m_space) return reportFailure("Could not create colour space!");
        }
        m_components = space->getNumComponents();
        m_width = s->getWidth();
        m_bits = s->getBPC();
        // Depends on m_components, m_selection and m_extra, so it comes after they are set.
        const uint32_t channels = sourceChannels();
        // Tests the row with one channel more than the colour components, which covers the source
        // layout and each delivered one, including the gray and alpha pair.
        if (m_width == 0 || !Pack::sourceRowsFit(*s, channels) || !Pack::rowFits(m_width, m_components + 1, m_bits))
            return false;
        // Takes the source's own row size, which may exceed what the samples need, since the
        // source writes a whole row here.
        m_row.resize(s->getRawBytesPerRow());
        m_row.zero();
        m_samples.assign(size_t(m_components + 1) * m_width, 0);
        if (!IBitSampleReader::create(m_bits, m_reader) || !IBitSampleWriter::create(m_bits, m_writer))
            return reportFailure("Could not create bit readers/writers");
        return true;
    }
    const char* initName() const override { return "KPL::CImageChannelSelectorFilter::init"; }
    const char* noSourceText() const override { return "Channel selector frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    uint32_t deliveredChannels() const {
        switch (m_selection) {
            case 0:
            case 3: return 1;
            case 1: return 2;
            default: return m_components;
        }
    }
    // The source's channels per pixel.
    uint32_t sourceChannels() const {
        // setUp guarantees an extra channel for selections 0 to 2, so it is counted outright;
        // selection 3 counts it only if present. RGB gives a step of 3 without one and 4 with one,
        // and a wrong step would shift every pixel after the first.
        return m_components + (m_selection != 3 || m_extra != eImageExtraChannelNone ? 1 : 0);
    }

    int32_t m_extra = 0;
    int32_t m_selection = 0;
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_width = 0;
    uint32_t m_components = 0;
    uint8_t m_channel = 0;
    uint8_t m_bits = 8;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    CKPLBuffer m_row;
    std::vector<uint16_t> m_samples;
};

}  // namespace

// The record lives only for this call, so setUp copies the selection and channel that later rows
// need.
bool createChannelSelectedImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                     int32_t selection, uint8_t channel, shared_ptr<IImageFrame>& out) {
    CImageChannelSelectorFilterClassParams record(factory, source, selection, channel);
    return createFilterFrame<CImageChannelSelectorFilter>("KPL::createChannelSelectedImageFrame", record, out);
}

}  // namespace KPL
