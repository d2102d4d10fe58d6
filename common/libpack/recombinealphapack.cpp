// The recombine-alpha image decoder and its frame reader: a row of the colour
// image and a row of the opacity image joined into pixels with an extra
// channel. An Indexed colour image is de-indexed and the shallower frame
// scaled up before they are joined.
#include "recombinealphapack.h"

#include <algorithm>

#include "domcolorspace.h"
#include "domimagefilters.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\recombinealphapack";

// Binds this file's place name to Pack::fail, so a caller passes just the error code and its own
// __LINE__. Being [[noreturn]], it lets the getters below fall through to their return without an
// else branch.
[[noreturn]] void recombineFail(int code, int line, const char* text = nullptr) {
    Pack::fail(code, kPlace, line, text);
}

class CRecombineAlphaImageFrameReader : public IImageFrame {
public:
    CClassID getClassID() const override { return CClassID(0x32a45ac8, 0x40d9463e, 0x8fc61327, 0xabb1c269); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool init(const CClassParams& params) override {
        try {
            return setUp(params);
        } catch (const IKPLError& e) {
            // A panic error goes on to the caller; another IKPLError, such as one raised by a
            // source frame while the two are joined, turns into a plain false.
            if (isPanic(e)) throw;
            return false;
        }
    }

    uint32_t getWidth() const override {
        // Zero marks a frame that has no size yet, so asking before setUp has filled it in raises
        // an error and does not hand out 0.
        if (m_width == 0) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_width;
    }
    uint32_t getHeight() const override {
        if (m_height == 0) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_height;
    }
    uint8_t getBPC() const override {
        if (m_bpc == 0) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_bpc;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        if (!m_space) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_space;
    }
    int32_t getExtraChannelType() const override { return m_extra; }
    double getXResolution() const override {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // values; m_xres <= 0 would let NaN through.
        if (!(m_xres > 0)) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_xres;
    }
    double getYResolution() const override {
        if (!(m_yres > 0)) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_yres;
    }
    uint32_t getRawBytesPerRow() const override { return m_scanLine; }
    bool isRandomAccess() const override {
        if (!m_colour || !m_alpha) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_colour->isRandomAccess() && m_alpha->isRandomAccess();
    }
    void skipScanLines(uint32_t count) override {
        if (!m_colour || !m_alpha) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        // Both sources move by the same count. Row y of the colour image is joined with row y of
        // the opacity image purely because the two frames are kept at the same row.
        m_colour->skipScanLines(count);
        m_alpha->skipScanLines(count);
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        // Checked before either source is read, so a refused buffer does not use up a row.
        Pack::checkRowBuffer(buffer, size, m_scanLine, kPlace, __LINE__);
        if (!m_colour || !m_alpha || m_scanLine == 0) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        m_colour->readScanLine(m_colourRow.data(), m_colourRow.length());
        m_alpha->readScanLine(m_alphaRow.data(), m_alphaRow.length());
        const uint32_t n = m_components;
        // Samples of 8 and 16 bits fill whole bytes and are copied bytewise, which keeps the byte
        // order of 16-bit samples. RGB pixels 1 2 3 and 4 5 6 with opacity 7 and 8 become 1 2 3 7
        // 4 5 6 8.
        if (m_bpc == 8 || m_bpc == 16) {
            const size_t bytes = m_bpc / 8;
            const uint8_t* colour = m_colourRow.data();
            const uint8_t* alpha = m_alphaRow.data();
            uint8_t* out = buffer;
            for (uint32_t x = 0; x < m_width; ++x) {
                for (size_t k = 0; k < n * bytes; ++k) *out++ = *colour++;
                for (size_t k = 0; k < bytes; ++k) *out++ = *alpha++;
            }
            return;
        }
        // The readers and the writer keep their own position from sample to sample, so they are
        // pointed at the start of the row buffers again for every row.
        m_colourReader->setBuffer(m_colourRow.data());
        m_alphaReader->setBuffer(m_alphaRow.data());
        m_writer->setBuffer(buffer);
        for (uint32_t x = 0; x < m_width; ++x) {
            uint16_t v = 0;
            for (uint32_t c = 0; c < n; ++c) {
                m_colourReader->readSample(v);
                m_writer->writeSample(v);
            }
            m_alphaReader->readSample(v);
            m_writer->writeSample(v);
        }
        // A row can end inside a byte: 3 pixels of 1-bit gray plus opacity are 6 bits. The flush
        // closes the row after its last sample.
        m_writer->flush();
    }

private:
    // Checks and converts the two frames in local variables and stores them in m_colour and
    // m_alpha as the last step. After a false return those two are still null, though depth, size
    // and resolution may already be set.
    bool setUp(const CClassParams& params) {
        const auto* p = dynamic_cast<const Pack::CRecordFrameParams<IDOMRecombineAlphaImage::Data>*>(&params);
        if (!p || !p->factory || !p->record.colorImage || !p->record.alphaImage) return false;
        IKPLClassFactory* factory = p->factory;
        m_factory = factory;
        shared_ptr<IImageFrame> colour = p->record.colorImage->getImageFrame(factory);
        shared_ptr<IImageFrame> alpha = p->record.alphaImage->getImageFrame(factory);
        if (!colour || !alpha) return false;
        shared_ptr<IDOMColorSpace> space = colour->getColorSpace();
        if (!space) return false;
        // De-indexing comes before the depths are compared, because palette indexes are not colour
        // values and scaling them would point at other entries. Depth and component count are then
        // taken from the de-indexed frame.
        if (space->getColorSpaceType() == eDOMColorSpaceIndexed) {
            colour = IDOMImageDeindexerFilter::create(factory)->createFrame(factory, colour);
            space = colour ? colour->getColorSpace() : nullptr;
            if (!space || space->getColorSpaceType() == eDOMColorSpaceIndexed) return false;
        }
        // The deeper frame sets the depth and the other is scaled up to it. With 8-bit gray and a
        // 1-bit mask, mask samples 1, 0, 1 become 255, 0, 255.
        m_bpc = std::max(colour->getBPC(), alpha->getBPC());
        if (colour->getBPC() < m_bpc) colour = IDOMImageBitScalerFilter::create(factory, m_bpc)->createFrame(factory, colour);
        if (alpha->getBPC() < m_bpc) alpha = IDOMImageBitScalerFilter::create(factory, m_bpc)->createFrame(factory, alpha);
        // Covers a filter that returned no frame as well as one whose result still has another
        // depth; the joining loop reads both rows at m_bpc.
        if (!colour || !alpha || colour->getBPC() != m_bpc || alpha->getBPC() != m_bpc) return false;
        // Just one channel is appended to a pixel. An opacity image with an extra channel of its
        // own counts as two channels and is refused, as is a colour image that already carries
        // one.
        if (alpha->getNumChannels() != 1 || colour->getExtraChannelType() != eImageExtraChannelNone) return false;
        m_extra = p->record.alphaIsMask ? eImageExtraChannelMask : eImageExtraChannelAlpha;
        m_width = colour->getWidth();
        m_height = colour->getHeight();
        if (m_width == 0 || m_height == 0 || alpha->getWidth() != m_width || alpha->getHeight() != m_height) return false;
        m_xres = colour->getXResolution();
        m_yres = colour->getYResolution();
        // The resolutions are compared exactly, with no tolerance; an opacity image at 300 beside
        // a colour image at 96 is refused.
        if (alpha->getXResolution() != m_xres || alpha->getYResolution() != m_yres) return false;
        m_space = space;
        m_components = space->getNumComponents();
        // Rows are unpacked as width pixels of each frame: both must hold them.
        if (!Pack::sourceRowsFit(*colour, m_components) || !Pack::sourceRowsFit(*alpha, 1) ||
            !Pack::rowFits(m_width, m_components + 1, m_bpc))
            return false;
        // The extra channel adds one sample per pixel: 3 pixels of 4-bit gray with opacity are 3 *
        // 2 * 4 = 24 bits, or 3 bytes. The narrowing cast follows the rowFits test on the same
        // three values.
        m_scanLine = uint32_t(imageScanLineSize(m_width, m_components + 1, m_bpc));
        // Sized by the source frame's own row length, which may include padding beyond the pixels,
        // since readScanLine asks the source for a whole row.
        m_colourRow = CKPLBuffer(colour->getRawBytesPerRow());
        m_colourRow.zero();
        m_alphaRow = CKPLBuffer(alpha->getRawBytesPerRow());
        m_alphaRow.zero();
        // This condition must stay the opposite of the one in readScanLine: at the other depths
        // that method uses the readers and the writer without testing them for null.
        if (m_bpc != 8 && m_bpc != 16) {
            if (!IBitSampleReader::create(m_bpc, m_colourReader) || !IBitSampleReader::create(m_bpc, m_alphaReader) ||
                !IBitSampleWriter::create(m_bpc, m_writer))
                return false;
        }
        m_colour = colour;
        m_alpha = alpha;
        return true;
    }

    IKPLClassFactory* m_factory = nullptr;
    uint32_t m_width = 0, m_height = 0;
    uint8_t m_bpc = 0;
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_components = 0;
    uint32_t m_scanLine = 0;
    double m_xres = 0, m_yres = 0;
    int32_t m_extra = eImageExtraChannelAlpha;
    shared_ptr<IImageFrame> m_colour, m_alpha;
    shared_ptr<IBitSampleReader> m_colourReader, m_alphaReader;
    shared_ptr<IBitSampleWriter> m_writer;
    // Reused for every row; readScanLine overwrites them before it joins the samples.
    CKPLBuffer m_colourRow, m_alphaRow;
};

}  // namespace

void CRecombineAlphaImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                                         const IDOMRecombineAlphaImage::Data& record,
                                         const shared_ptr<IDOMImageProperties>& properties) {
    using Decoder = Pack::CRecordFrameDecoder<IDOMRecombineAlphaImage::Data, CRecombineAlphaImageFrameReader>;
    // Names the frame reader above as the class for the image's one frame. When its init returns
    // false, the caller sees that as error 2602 from getFrame.
    Decoder::make(out, factory, record, properties, CClassID(0x1c8dfc6c, 0x22124b2d, 0xa8e4e95f, 0x12530558), kPlace);
}

}  // namespace KPL
