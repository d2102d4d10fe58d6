// The composite image decoder and its frame reader: the sources' frames read
// one after another, the seed row carried across delta-row PCL bands.
#include "compositepack.h"

#include <algorithm>
#include <cstring>

#include "domcolorspace.h"
#include "kplbuffer.h"
#include "kplvector.h"
#include "packcommon.h"
#include "pclpack.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\compositepack";

[[noreturn]] void compositeFail(int code, int line, const char* text = nullptr) {
    Pack::fail(code, kPlace, line, text);
}

// Keeps a cursor over the sources: m_current is the band being read and m_row the next row inside
// it. The cursor moves forward only, and nothing here rewinds a source frame.
class CCompositeImageFrameReader : public IImageFrame {
public:
    class CSourceImageDetails {
    public:
        // The height is the one init() checked and summed, so the band boundaries in readScanLine
        // and skipScanLines agree with m_height.
        shared_ptr<IImageFrame> frame;
        uint32_t height = 0;
    };

    CClassID getClassID() const override { return CClassID(0xf2064c88, 0x695e4659, 0x942c40a6, 0xd29882ec); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool init(const CClassParams& params) override {
        const auto* p = dynamic_cast<const Pack::CRecordFrameParams<IDOMCompositeImage::Data>*>(&params);
        if (!p || !p->factory || p->record.images.empty()) return false;
        m_factory = p->factory;
        m_xres = m_yres = 96.0;
        m_height = 0;
        m_seedRowPresent = false;
        uint64_t total = 0;
        bool first = true;
        // Each source frame is made here and kept in m_sources for the life of this reader. A
        // source that does not fit makes init fail as a whole.
        for (const shared_ptr<IDOMImage>& image : p->record.images) {
            if (!image) return false;
            shared_ptr<IImageFrame> frame = image->getImageFrame(m_factory);
            if (!frame) return false;
            const uint32_t height = frame->getHeight();
            if (height < 1) return false;
            const uint32_t width = frame->getWidth();
            const uint8_t bpc = frame->getBPC();
            const int32_t extra = frame->getExtraChannelType();
            const uint32_t scanLine = frame->getRawBytesPerRow();
            shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
            if (!space) return false;
            const auto* pcl = dynamic_cast<const CPclImageFrameReader*>(frame.get());
            // One delta-row source is enough to make the whole composite sequential, even when it
            // is the first band.
            if (pcl && pcl->isDeltaRowCompressed()) m_seedRowPresent = true;
            if (first) {
                m_width = width;
                m_bpc = bpc;
                m_extra = extra;
                m_space = space;
                m_scanLine = scanLine;
                first = false;
            } else {
                if (width != m_width || bpc != m_bpc || extra != m_extra || !m_space->equals(space, false)) return false;
                // Sources may report different row sizes. The largest is kept, so a caller's
                // buffer of getRawBytesPerRow() bytes is long enough for a row of each source.
                m_scanLine = std::max(m_scanLine, scanLine);
            }
            total += height;
            CSourceImageDetails details;
            details.frame = frame;
            details.height = height;
            m_sources.push_back(details);
        }
        // Every row must hold the samples the frame reports.
        const uint32_t channels = m_space->getNumComponents() + (m_extra != eImageExtraChannelNone ? 1 : 0);
        // The total is kept in 64 bits for this test: two heights of 0x80000000 give 0x100000000
        // and are refused, where a 32-bit sum would have wrapped to 0. rowFits comes before
        // imageScanLineSize, so the size is computed only for a row that passed it.
        if (total > 0xFFFFFFFFu || m_scanLine == 0 || m_scanLine > Pack::kMaxFilterRowUnits ||
            !Pack::rowFits(m_width, channels, m_bpc) || imageScanLineSize(m_width, channels, m_bpc) > m_scanLine)
            return false;
        m_height = uint32_t(total);
        m_current = 0;
        m_row = 0;
        // The seed row is made with the first row read: a record may claim
        // rows of gigabytes that nobody reads.
        m_seed = CKPLBuffer();
        return true;
    }

    uint32_t getWidth() const override {
        if (m_width == 0) compositeFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Composite frame has zero width");
        return m_width;
    }
    uint32_t getHeight() const override {
        if (m_height == 0) compositeFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Composite frame has zero height");
        return m_height;
    }
    uint8_t getBPC() const override {
        if (m_bpc == 0) compositeFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Composite frame has zero bits per component");
        return m_bpc;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        if (!m_space)
            compositeFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Composite image frame has no colour space information");
        return m_space;
    }
    int32_t getExtraChannelType() const override { return m_extra; }
    double getXResolution() const override {
        // The negated comparison also refuses a NaN, which a test for "not above zero" written as
        // <= would let through.
        if (!(m_xres > 0)) compositeFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Composite frame has zero X resolution");
        return m_xres;
    }
    double getYResolution() const override {
        if (!(m_yres > 0)) compositeFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Composite frame has zero Y resolution");
        return m_yres;
    }
    uint32_t getRawBytesPerRow() const override { return m_scanLine; }
    bool isRandomAccess() const override { return !m_seedRowPresent; }

    // Reads one row from the current source and then moves the cursor. With heights 2 and 3 the
    // second call brings m_row to 2, so m_current becomes 1 and m_row 0, and the third call reads
    // the next source. Once m_current reaches the number of sources, a further call fails.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        Pack::checkRowBuffer(buffer, size, m_scanLine, kPlace, __LINE__);
        if (m_current >= m_sources.size()) compositeFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        CSourceImageDetails& source = m_sources[m_current];
        source.frame->readScanLine(buffer, size);
        ++m_row;
        if (m_seedRowPresent) {
            // The buffer is made for the first row and reused for later ones, as m_scanLine does
            // not change after init().
            if (m_seed.length() != m_scanLine) m_seed = CKPLBuffer(m_scanLine);
            std::memcpy(m_seed.data(), buffer, m_scanLine);
        }
        if (m_row >= source.height) {
            ++m_current;
            m_row = 0;
            // The hand-over must come before the next band's first read, because that row is coded
            // as differences from the seed. The last row of a band of another kind is handed on
            // just the same.
            if (m_seedRowPresent && m_current < m_sources.size()) {
                auto* next = dynamic_cast<CPclImageFrameReader*>(m_sources[m_current].frame.get());
                if (next && next->isDeltaRowCompressed()) next->setSeedRow(m_seed);
            }
        }
    }

    // Skipping 0 rows succeeds even at the end of the image. Skipping exactly to the end is
    // allowed too; one row more is an error.
    void skipScanLines(uint32_t count) override {
        if (count == 0) return;
        // A delta row builds on the row before it, so rows cannot be jumped over: each one is read
        // into a scratch buffer, which also keeps m_seed and the hand-over to the next band right.
        if (m_seedRowPresent) {
            CKPLBuffer scratch(m_scanLine);
            for (uint32_t i = 0; i < count; ++i) readScanLine(scratch.data(), scratch.length());
            return;
        }
        while (count > 0) {
            if (m_current >= m_sources.size())
                compositeFail(KPL_ERR_GENERAL, __LINE__, "Attempt made to skip past the last scanline of an image");
            CSourceImageDetails& source = m_sources[m_current];
            // Heights 2 and 3 with m_row at 1 and a count of 3: one row is left, so the cursor
            // goes to the second source and the count drops to 2. That is below 3, so that frame
            // skips 2 rows and m_row becomes 2.
            const uint32_t left = source.height - m_row;
            if (count < left) {
                source.frame->skipScanLines(count);
                m_row += count;
                return;
            }
            // The rest of this band is dropped without telling its frame, which is not read again.
            ++m_current;
            m_row = 0;
            count -= left;
        }
    }

private:
    // A borrowed pointer: the factory must live as long as init() needs it.
    IKPLClassFactory* m_factory = nullptr;
    uint32_t m_width = 0, m_height = 0;
    uint8_t m_bpc = 0;
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_scanLine = 0;
    int32_t m_extra = eImageExtraChannelNone;
    double m_xres = 96.0, m_yres = 96.0;
    CKPLVector<CSourceImageDetails, 1> m_sources;
    uint32_t m_row = 0;
    // While m_current names a source, m_row is below that source's height; at the end of the image
    // m_current equals the number of sources and m_row is 0.
    uint32_t m_current = 0;
    bool m_seedRowPresent = false;
    CKPLBuffer m_seed;
};

}  // namespace

void CCompositeImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                                    const IDOMCompositeImage::Data& record,
                                    const shared_ptr<IDOMImageProperties>& properties) {
    using Decoder = Pack::CRecordFrameDecoder<IDOMCompositeImage::Data, CCompositeImageFrameReader>;
    Decoder::make(out, factory, record, properties, CClassID(0x41cd6652, 0xd43c4ef4, 0x84a272a2, 0x32fbb6c4), kPlace);
}

}  // namespace KPL
