// The cached image decoder and its frame reader.
#include "cachedpack.h"

#include "domcolorspace.h"
#include "packcommon.h"
#include "tulnimageservices.h"

namespace KPL {

namespace {

// Serves the rows of a cached image through a frame reader built from its record. init judges the
// record alone; the first row read, skip or random-access query goes through openSource, which
// opens the source and may also obtain a decoded copy. From then on m_source marks the reader as
// opened, and m_cached, when set, takes over the reading. m_next carries the row position that the
// decoded copy has to be told.
constexpr const char* kPlace = "common\\libpack\\cachedpack";

[[noreturn]] void cachedFail(int code, int line, const char* text = nullptr) { Pack::fail(code, kPlace, line, text); }

bool validDepth(uint8_t b) { return b == 1 || b == 2 || b == 4 || b == 8 || b == 12 || b == 16; }

class CCachedImageFrameReader : public IImageFrame {
public:
    CClassID getClassID() const override { return CClassID(0x12cde8cf, 0x906d4744, 0xaa56d03f, 0x6ab04e29); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // Refuses by returning false: a record of another type, a failed check and an ordinary
    // IKPLError all end that way, while a panic error passes through to the caller.
    bool init(const CClassParams& params) override {
        try {
            const auto* p = dynamic_cast<const Pack::CRecordFrameParams<IDOMCachedImage::Data>*>(&params);
            if (!p) return false;
            m_factory = p->factory;
            m_record = p->record;
            // Required even when the record has no cache key, so openSource can rely on the
            // factory having this interface.
            if (!dynamic_cast<TulnOrvo::IImageCacheProvider*>(m_factory)) return false;
            const IDOMCachedImage::Data& r = m_record;
            // Written as !(x > 0) so that a NaN resolution is refused as well as zero and negative
            // ones.
            if (r.width == 0 || r.height == 0 || r.bitsPerComponent == 0 || !r.colorSpace || r.rowBytes == 0 ||
                !r.source || !(r.xResolution > 0) || !(r.yResolution > 0))
                return false;
            const uint32_t channels = r.colorSpace->getNumComponents() + (r.extraChannel ? 1 : 0);
            // Rows may be longer than the samples need but not shorter: 10 pixels of RGB plus an
            // extra channel at 8 bits need at least 40 bytes. The depth is tested first, so the
            // size is worked out for a known depth.
            if (!validDepth(r.bitsPerComponent) || r.rowBytes < imageScanLineSize(r.width, channels, r.bitsPerComponent))
                return false;
            m_next = 0;
            return true;
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
    }

    uint32_t getWidth() const override { return nonZero(m_record.width, __LINE__); }
    uint32_t getHeight() const override { return nonZero(m_record.height, __LINE__); }
    uint8_t getBPC() const override { return uint8_t(nonZero(m_record.bitsPerComponent, __LINE__)); }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        if (!m_record.colorSpace) cachedFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_record.colorSpace;
    }
    int32_t getExtraChannelType() const override { return m_record.extraChannel; }
    double getXResolution() const override {
        if (!(m_record.xResolution > 0)) cachedFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_record.xResolution;
    }
    double getYResolution() const override {
        if (!(m_record.yResolution > 0)) cachedFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_record.yResolution;
    }
    uint32_t getRawBytesPerRow() const override { return m_record.rowBytes; }

    // The decoded copy is addressed by row number, whereas the source frame just gives its next
    // row. m_next moves on after the read, so a read that throws leaves it in place.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!m_source) openSource();
        if (!buffer) cachedFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (m_cached)
            m_cached->readScanLine(m_next, buffer, size);
        else
            m_source->readScanLine(buffer, size);
        ++m_next;
    }
    // With a decoded copy, moving m_next is the whole skip: after 2 rows, skipping 5 makes row 7,
    // counted from 0, the next one. The source frame keeps its own position and must be told.
    void skipScanLines(uint32_t count) override {
        if (!m_source) openSource();
        m_next += count;
        if (!m_cached) m_source->skipScanLines(count);
    }
    // The answer depends on whether there is a decoded copy, so this query may open the source,
    // and raise, despite being const.
    bool isRandomAccess() const override {
        auto* self = const_cast<CCachedImageFrameReader*>(this);
        if (!m_source) self->openSource();
        return m_cached ? true : m_source->isRandomAccess();
    }

private:
    static uint32_t nonZero(uint32_t v, int line) {
        if (v == 0) cachedFail(KPL_ERR_IMAGE_DECODE, line);
        return v;
    }

    void openSource() {
        if (m_source)
            cachedFail(KPL_ERR_IMAGE_DECODE, __LINE__,
                       "Attempting to get the source frame when the source frame is already present");
        if (!m_record.source) cachedFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Source image not present");
        shared_ptr<IImageFrame> frame = m_record.source->getImageFrame(m_factory);
        const IDOMCachedImage::Data& r = m_record;
        shared_ptr<IDOMColorSpace> space = frame ? frame->getColorSpace() : nullptr;
        // The null tests come first because the later terms use frame and space. Resolutions are
        // compared exactly, so the record must hold the same doubles the frame reports.
        if (!frame || frame->getWidth() != r.width || frame->getHeight() != r.height ||
            frame->getBPC() != r.bitsPerComponent || !space || !space->equals(r.colorSpace, false) ||
            frame->getXResolution() != r.xResolution || frame->getYResolution() != r.yResolution ||
            frame->getRawBytesPerRow() != r.rowBytes)
            cachedFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Source image details do not match cached details");
        // Key 0 means no lookup. A null result from the lookup is no error: rows then come from
        // the source frame.
        if (r.cacheKey != 0) {
            auto* services = dynamic_cast<TulnOrvo::IImageCacheProvider*>(m_factory);
            if (!services) cachedFail(KPL_ERR_IMAGE_DECODE, __LINE__);
            m_cached = services->getCachedImage(r.cacheKey, r.source, r.cacheImmediately);
        }
        // Set last, so a failure above leaves the reader unopened and the next call tries again.
        m_source = frame;
    }

    // A plain pointer that is not owned: the factory must outlive the reader, which uses it again
    // when the source is opened.
    IKPLClassFactory* m_factory = nullptr;
    IDOMCachedImage::Data m_record;
    shared_ptr<IImageFrame> m_source;
    shared_ptr<TulnOrvo::ICachedImage> m_cached;
    uint32_t m_next = 0;
};

}  // namespace

void CCachedImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                                 const IDOMCachedImage::Data& record,
                                 const shared_ptr<IDOMImageProperties>& properties) {
    using Decoder = Pack::CRecordFrameDecoder<IDOMCachedImage::Data, CCachedImageFrameReader>;
    Decoder::make(out, factory, record, properties, CClassID(0x743434d2, 0x92b14719, 0xb25c14dc, 0x7373086f), kPlace);
}

}  // namespace KPL
