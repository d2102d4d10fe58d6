// The masked image dilator: over an 8-bit frame with a mask channel, each
// masked-out pixel takes the colour of a painted neighbour in the source (or
// the fill colour), so colour bleeds one pixel outward from painted areas.
// Three rows are kept, each with a zero border pixel at both ends, so the
// neighbour search needs no edge tests.
#include <cstring>
#include <utility>

#include "imagefilterframes.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\maskeddilatorpack";
constexpr const char* kInitName = "KPL::CMaskedImageDilatorFilter::init";

[[noreturn]] void dilatorFail(int code, int line, const char* text = nullptr) { Pack::fail(code, kPlace, line, text); }

class CMaskedImageDilatorFilterClassParams : public CImageFilterClassParams {
public:
    using CImageFilterClassParams::CImageFilterClassParams;
};

class CMaskedImageDilatorFilter : public IImageFrame {
public:
    CClassID getClassID() const override { return CClassID(0x0b19da78, 0x6c504270, 0x858e4449, 0xa0d98286); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool init(const CClassParams& record) override {
        try {
            return setUp(record);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
    }

    uint32_t getWidth() const override { return source()->getWidth(); }
    uint32_t getHeight() const override { return source()->getHeight(); }
    uint8_t getBPC() const override { return source()->getBPC(); }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return source()->getColorSpace(); }
    int32_t getExtraChannelType() const override { return source()->getExtraChannelType(); }
    double getXResolution() const override { return source()->getXResolution(); }
    double getYResolution() const override { return source()->getYResolution(); }
    uint32_t getRawBytesPerRow() const override { return source()->getRawBytesPerRow(); }
    bool isRandomAccess() const override { return false; }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) dilatorFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_source) dilatorFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image frame has missing source");
        Pack::checkRowBuffer(buffer, size, m_rowBytes, kPlace, __LINE__);
        const uint32_t height = m_source->getHeight();
        if (m_next >= height) dilatorFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        if (m_next == 0) readRow(m_below);
        std::swap(m_above, m_current);  // above = old current
        std::swap(m_current, m_below);  // current = old below, below = old above
        if (m_next + 1 < height)
            readRow(m_below);
        else
            std::memset(m_below, 0, m_rowBytes);
        dilate(buffer);
        ++m_next;
    }

private:
    const shared_ptr<IImageFrame>& source() const {
        if (!m_source) dilatorFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Masked dilator frame has no source frame");
        return m_source;
    }

    bool setUp(const CClassParams& record) {
        const auto* p = dynamic_cast<const CMaskedImageDilatorFilterClassParams*>(&record);
        if (!p) return warn("No params! (or incorrect type)");
        const shared_ptr<IImageFrame>& s = p->source;
        if (!s) return warn("No source frame!");
        const int32_t kind = s->getExtraChannelType();
        // An inverted mask counts its non-zero samples as painted too.
        if (s->getBPC() != 8 || (kind != eImageExtraChannelMask && kind != eImageExtraChannelInvertedMask))
            return warn("Expected masked 8 bit image");
        m_width = s->getWidth();
        m_channels = s->getNumChannels();
        m_rowBytes = s->getRawBytesPerRow();
        // Each row is read whole into its buffer and walked as width pixels.
        if (m_channels == 0 || !Pack::sourceRowsFit(*s, m_channels) ||
            uint64_t(m_rowBytes) + 2ull * m_channels > Pack::kMaxFilterRowUnits)
            return false;
        const uint32_t bytes = m_rowBytes + 2 * m_channels;
        for (CKPLBuffer& b : m_buffers) {
            b = CKPLBuffer(bytes);
            if (b.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            b.zero();
        }
        m_above = m_buffers[0].data() + m_channels;
        m_current = m_buffers[1].data() + m_channels;
        m_below = m_buffers[2].data() + m_channels;
        m_fill = m_channels < 5 ? 255 : 0;
        m_next = 0;
        m_source = s;
        return true;
    }

    static bool warn(const char* message) {
        reportWarningMessage(kInitName, message);
        return false;
    }

    // Source padding past the pixels is cleared so it reads as the border.
    void readRow(uint8_t* row) {
        m_source->readScanLine(row, m_rowBytes);
        std::memset(row + size_t(m_width) * m_channels, 0, m_rowBytes - size_t(m_width) * m_channels + m_channels);
    }

    void dilate(uint8_t* out) const {
        const uint32_t ch = m_channels;
        const uint32_t m = ch - 1;
        const long step = long(ch);
        for (uint32_t x = 0; x < m_width; ++x, out += ch) {
            const uint8_t* pixel = m_current + size_t(x) * ch;
            if (pixel[m] != 0) {
                std::memcpy(out, pixel, ch);
                continue;
            }
            const uint8_t* above = m_above + size_t(x) * ch;
            const uint8_t* below = m_below + size_t(x) * ch;
            const uint8_t* order[8] = {pixel - step, above, pixel + step, below,
                                       above - step, above + step, below + step, below - step};
            const uint8_t* from = nullptr;
            for (const uint8_t* n : order)
                if (n[m] != 0) {
                    from = n;
                    break;
                }
            if (from)
                std::memcpy(out, from, m);
            else
                std::memset(out, m_fill, m);
            out[m] = 0;
        }
    }

    shared_ptr<IImageFrame> m_source;
    uint32_t m_channels = 0;
    uint32_t m_width = 0;
    uint8_t m_fill = 255;
    uint32_t m_next = 0;
    uint8_t* m_above = nullptr;
    uint8_t* m_current = nullptr;
    uint8_t* m_below = nullptr;
    CKPLBuffer m_buffers[3];
    uint32_t m_rowBytes = 0;
};

}  // namespace

bool createMaskedImageDilatedImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                        shared_ptr<IImageFrame>& out) {
    CMaskedImageDilatorFilterClassParams record(factory, source);
    shared_ptr<CMaskedImageDilatorFilter> frame = makeObject<CMaskedImageDilatorFilter>();
    out = frame;
    if (!frame->init(record)) {
        reportFrameCreationFailure("KPL::createMaskedImageDilatedImageFrame");
        return false;
    }
    return true;
}

}  // namespace KPL
