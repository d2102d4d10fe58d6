/*
 * Reads and writes a raster as a 48-byte little-endian header followed by its rows, whose bytes
 * are copied as they are. For reading, a decoder opens the stream and makes a frame reader, which
 * takes the header in init and then hands out rows from top to bottom. For writing, an encoder
 * makes a frame writer, which puts the same header in beginWriting and then appends rows. Decoder
 * and frame, or encoder and writer, work on one stream and nothing here seeks back, so the
 * stream's position is shared state and the calls must come in that order.
 */
#include "rawpack.h"

#include <cstring>

#include "domcolorspace.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\rawpack";
constexpr uint32_t kSignature = 0x0A7C0A7C;
// The header is read in two parts of this size. The signature is the last field of the first part
// (bytes 20 to 23), so a foreign stream is refused before the second part is read.
constexpr uint32_t kHeaderHalf = 24;

// Callers go straight on to use the value they have just checked, so this must not return; the
// attribute also spares the getters a dummy return.
[[noreturn]] void rawFail(int code, int line, const char* text = nullptr) { Pack::fail(code, kPlace, line, text); }

// Assembles the value byte by byte, so neither host byte order nor alignment matters: 7C 0A 7C 0A
// gives 0x0A7C0A7C. Each byte is widened before its shift, because a top byte of 0x80 or more
// would not fit a signed int after shifting by 24.
uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// The low word comes first. A resolution of 96.0 is stored as the words 0x00000000 and 0x40580000;
// memcpy then moves the bits into the double without breaking aliasing rules.
double readDouble(const uint8_t* p) {
    const uint64_t bits = uint64_t(readU32(p)) | (uint64_t(readU32(p + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Exact inverse of readDouble; the two must keep the same word order.
void putDouble(uint8_t* p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putU32(p, uint32_t(bits));
    putU32(p + 4, uint32_t(bits >> 32));
}

class CRAWImageDecoderClassParams : public CClassParams {
public:
    shared_ptr<IInputStream> stream;
    IKPLClassFactory* factory = nullptr;
    shared_ptr<IDOMColorSpace> space;
    shared_ptr<IDOMImageProperties> properties;
};

class CRAWImageDecoderImpl : public IImageDecoder {
public:
    CClassID getClassID() const override { return CClassID(0xbbfd45cc, 0x3f8f477f, 0x94cf04c5, 0x9ec2d4fc); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    // Only opens the stream. The header is left for the frame reader, so a stream with a bad
    // signature still gets a decoder and is refused when a frame is asked for.
    bool init(const CClassParams& params) override {
        const auto* p = dynamic_cast<const CRAWImageDecoderClassParams*>(&params);
        if (!p) return false;
        m_factory = p->factory;
        m_stream = p->stream;
        m_space = p->space;
        m_properties = p->properties;
        return m_stream && m_stream->tryOpen();
    }
    uint32_t getNumFrames() const override { return 1; }
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override;

    const shared_ptr<IInputStream>& stream() const { return m_stream; }

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IInputStream> m_stream;
    shared_ptr<IDOMColorSpace> m_space;
    shared_ptr<IDOMImageProperties> m_properties;
};

class CRAWImageFrameReaderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    shared_ptr<CRAWImageDecoderImpl> decoder;
    shared_ptr<IDOMColorSpace> space;
};

class CRAWImageFrameReader : public IImageFrame {
public:
    CClassID getClassID() const override { return CClassID(0xf21b1032, 0xbaba4ed6, 0x827c5a4b, 0xee12c747); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // Consumes the 48 header bytes from the stream's current position and leaves it at the first
    // row. The fields are at offsets 0 and 8 (resolutions), 16 (component count), 20 (signature),
    // 24 (width), 28 (height), 32 (component count again), 36 (bits), 40 (extra channel) and 44
    // (zero).
    bool init(const CClassParams& params) override {
        constexpr const char* kName = "KPL::CRAWImageFrameReader::init";
        const auto* p = dynamic_cast<const CRAWImageFrameReaderClassParams*>(&params);
        if (!p || !p->decoder || !p->decoder->stream()) return false;
        m_factory = p->factory;
        m_decoder = p->decoder;
        m_space = p->space;
        m_stream = p->decoder->stream();
        uint8_t header[2 * kHeaderHalf];
        if (!m_stream->completeRead(header, kHeaderHalf)) {
            reportWarningMessage(kName, "domrenderer: could not read image pre-header from raster stream!");
            return false;
        }
        if (readU32(header + 20) != kSignature) {
            reportWarningMessage(kName, "Rawpack: Bad image header signature on raw stream!");
            return false;
        }
        if (!m_stream->completeRead(header + kHeaderHalf, kHeaderHalf)) {
            reportWarningMessage(kName, "Rawpack: Failed to read image header raw stream!");
            return false;
        }
        m_xres = readDouble(header);
        m_yres = readDouble(header + 8);
        m_width = readU32(header + 24);
        m_height = readU32(header + 28);
        // The count is taken from offset 32; the copy at offset 16 is not looked at.
        const uint8_t components = uint8_t(readU32(header + 32));
        m_bpc = uint8_t(readU32(header + 36));
        m_extra = int32_t(readU32(header + 40));
        // The writer always puts zero in the last word, and any other value refuses the frame.
        if (readU32(header + 44) != 0) return false;
        // Consumers unpack the space's components from each row: the rows
        // must hold exactly that many.
        if (m_space && m_space->getNumComponents() != components) return false;
        // The extra channel is interleaved with the colour and counts as one more: 3 components
        // with alpha give 4 channels, 1 component without gives 1.
        m_channels = uint8_t(components + (m_extra != eImageExtraChannelNone ? 1 : 0));
        const uint64_t row = imageScanLineSize(m_width, m_channels, m_bpc);
        // Compared while still 64 bits wide. Narrowed first, a row of 4294967300 bytes would turn
        // into 4 and pass.
        if (row > Pack::kMaxFilterRowUnits) return false;
        m_rowBytes = uint32_t(row);
        m_next = 0;
        return true;
    }

    uint32_t getWidth() const override {
        // init accepts a zero here, so an unusable header value surfaces when it is asked for,
        // with a message naming it. The other getters work the same way.
        if (m_width == 0) rawFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero width");
        return m_width;
    }
    uint32_t getHeight() const override {
        if (m_height == 0) rawFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero height");
        return m_height;
    }
    uint8_t getBPC() const override {
        if (m_bpc == 0) rawFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero bits per component");
        return m_bpc;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        if (!m_space) rawFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Missing image color space");
        return m_space;
    }
    int32_t getExtraChannelType() const override { return m_extra; }
    double getXResolution() const override {
        // Written as a negated comparison so that NaN, which the header's eight bytes can encode,
        // is refused along with zero and negative values.
        if (!(m_xres > 0)) rawFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Zero or negative X resolution");
        return m_xres;
    }
    double getYResolution() const override {
        if (!(m_yres > 0)) rawFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Zero or negative Y resolution");
        return m_yres;
    }
    uint32_t getRawBytesPerRow() const override {
        if (m_rowBytes == 0) rawFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_rowBytes;
    }
    bool isRandomAccess() const override {
        if (!m_stream) rawFail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Image source missing");
        return bool(dynamicCast<IRAInputStream>(m_stream));
    }

    // A rejected call leaves the row index where it was.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) rawFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (m_next >= m_height)
            rawFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Attempted to read a scanline beyond the end of an image");
        // A larger buffer is accepted, but only the first m_rowBytes bytes are filled.
        if (size < m_rowBytes)
            rawFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Buffer passed to readScanLine is not large enough for the image data");
        // The row counts as consumed before the read. If the stream then fails, the index has
        // already moved on and the same row cannot be asked for again.
        ++m_next;
        if (!m_stream->completeRead(buffer, m_rowBytes)) rawFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    }
    void skipScanLines(uint32_t count) override {
        // Added in 64 bits so that a huge count cannot wrap round and pass the height test.
        // Skipping exactly to the end is allowed: at row 2 of 10, a count of 8 passes and 9 fails.
        const uint64_t next = uint64_t(m_next) + count;
        if (next > m_height) rawFail(KPL_ERR_IMAGE_DECODE, __LINE__, "Attempted to skip beyond the end of an image");
        m_next = uint32_t(next);
        // The product can exceed 32 bits: 3,000,000 rows of 2,000 bytes are 6,000,000,000 bytes.
        const int64_t bytes = int64_t(count) * m_rowBytes;
        // A short skip has to be an error, since every later row would start at the wrong byte.
        if (bytes > 0 && m_stream->skip(bytes) != bytes) rawFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    }

private:
    IKPLClassFactory* m_factory = nullptr;
    // Held so that the decoder lives at least as long as its frame.
    shared_ptr<CRAWImageDecoderImpl> m_decoder;
    shared_ptr<IInputStream> m_stream;
    uint32_t m_width = 0, m_height = 0;
    double m_xres = 0, m_yres = 0;
    int32_t m_extra = 0;
    uint32_t m_next = 0;
    uint8_t m_bpc = 0;
    shared_ptr<IDOMColorSpace> m_space;
    uint8_t m_channels = 0;
    uint32_t m_rowBytes = 0;
};

// Each call builds a new reader on the same stream, and its init reads the header from wherever
// the stream stands. The stream must therefore be at the start of the header, and two frames would
// move each other's position.
void CRAWImageDecoderImpl::getFrame(shared_ptr<IImageFrame>& out, uint32_t index) {
    if (!m_stream) rawFail(KPL_ERR_INVALID_IMAGE, __LINE__, "No image source");
    if (index != 0) rawFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CRAWImageFrameReaderClassParams record;
    record.factory = m_factory;
    record.decoder = shared_ptr<CRAWImageDecoderImpl>(this);
    record.space = m_space;
    Pack::createObject<CRAWImageFrameReader>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Writing ---------------------------------------------------------------------------

class CRAWImageEncoderClassParams : public Pack::CEncoderClassParams {};  // the properties stay empty

class CRAWImageEncoderImpl : public Pack::CStreamEncoder<CRAWImageEncoderClassParams> {
public:
    CClassID getClassID() const override { return CClassID(0xe906dcf1, 0xda8c4449, 0xaadb2868, 0xbb6dfa48); }
    void createFrameWriter(shared_ptr<IImageFrameWriter>& out) override;

    static void make(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                     const shared_ptr<IOutputStream>& stream) {
        CStreamEncoder::make<CRAWImageEncoderImpl>(out, session, stream, nullptr, kPlace, __LINE__,
                                                   "Failed to create Raw encoder");
    }
};

class CRAWImageFrameWriterClassParams : public CClassParams {
public:
    shared_ptr<ISession> session;
    shared_ptr<CRAWImageEncoderImpl> encoder;
};

class CRAWImageFrameWriter : public Pack::CFrameWriterBase {
public:
    CRAWImageFrameWriter() : CFrameWriterBase(kPlace, 0, 0, 96.0) {}
    CClassID getClassID() const override { return CClassID(0x2205f5d7, 0x74174bdf, 0xaf26f933, 0x80528ab2); }
    // The raw writer's own wording for the vertical resolution.
    double getYResolution() const override {
        if (!(m_yres > 0)) raise(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has invalid resolution");
        return m_yres;
    }

    // Opens the stream but writes nothing, which leaves time to set the image's properties before
    // beginWriting puts them in the header.
    bool init(const CClassParams& record) override {
        const auto* p = dynamic_cast<const CRAWImageFrameWriterClassParams*>(&record);
        if (!p || !p->encoder) return false;
        m_session = p->session;
        m_encoder = p->encoder;
        const shared_ptr<IOutputStream>& stream = m_encoder->getStream();
        return stream && stream->tryOpen();
    }

    void beginWriting() override {
        // The properties are fetched through the getters before any output, so an error raised by
        // one of them leaves no partial header in the stream. The colour space is only asked for,
        // not stored: the file keeps just the component count.
        const uint32_t width = getWidth(), height = getHeight();
        const uint8_t bpc = getBPC();
        getColorSpace();
        const uint32_t rowBytes = checkedRowBytes(__LINE__);
        shared_ptr<IOutputStream> stream = m_encoder->getStream();
        if (!stream) raise(KPL_ERR_WRITE, __LINE__);
        uint8_t header[2 * kHeaderHalf] = {};
        putDouble(header, m_xres);
        putDouble(header + 8, m_yres);
        // The component count goes out twice, here and at offset 32, which is the one the frame
        // reader uses.
        putU32(header + 16, m_components);
        putU32(header + 20, kSignature);
        putU32(header + 24, width);
        putU32(header + 28, height);
        putU32(header + 32, m_components);
        putU32(header + 36, bpc);
        putU32(header + 40, uint32_t(m_extraChannel));
        putU32(header + 44, 0);
        // The ten fields, each written whole.
        static constexpr uint8_t kFieldSizes[10] = {8, 8, 4, 4, 4, 4, 4, 4, 4, 4};
        const uint8_t* p = header;
        for (uint8_t n : kFieldSizes) {
            if (!stream->completeWrite(p, n)) raise(KPL_ERR_WRITE, __LINE__);
            p += n;
        }
        // Set only once the whole header is out, so after a first attempt that failed
        // writeScanLine still refuses rows.
        m_rowBytes = rowBytes;
        m_rowsWritten = 0;
        m_begun = true;
    }

    // There is no size argument: the caller must supply at least the row size computed in
    // beginWriting.
    void writeScanLine(const uint8_t* row) override {
        if (!row) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_begun) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Rows written before beginWriting");
        if (m_rowsWritten >= m_height) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "More rows written than the image height");
        if (!m_encoder->getStream()->completeWrite(row, m_rowBytes))
            raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Failed to write a raw image row");
        // Counted after the write succeeds, so flush does not take a failed row for a written one.
        ++m_rowsWritten;
    }

    void flush() override {
        // The header has already promised the height, so an image of 3 rows with only 2 written is
        // an error. Before beginWriting there is no promise and the stream is simply flushed.
        if (m_begun && m_rowsWritten < m_height)
            raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Fewer rows written than the image height");
        m_encoder->getStream()->flush();
    }

private:
    // The depths this writer takes: 12 bits is accepted, 32 is not.
    bool acceptsBPC(uint8_t bits) const override {
        return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 12 || bits == 16;
    }

    shared_ptr<ISession> m_session;
    shared_ptr<CRAWImageEncoderImpl> m_encoder;
    // Meaningful only after beginWriting, which writeScanLine checks through m_begun.
    uint32_t m_rowBytes = 0;
    bool m_begun = false;
};

void CRAWImageEncoderImpl::createFrameWriter(shared_ptr<IImageFrameWriter>& out) {
    CRAWImageFrameWriterClassParams record;
    record.session = m_session;
    record.encoder = shared_ptr<CRAWImageEncoderImpl>(this);
    Pack::createObject<CRAWImageFrameWriter>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

}  // namespace

// The colour space must come from the caller, because the header can confirm its number of
// components but not say which space it is.
void CRAWImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                              const shared_ptr<IInputStream>& stream, const shared_ptr<IDOMColorSpace>& space,
                              const shared_ptr<IDOMImageProperties>& properties) {
    CRAWImageDecoderClassParams record;
    record.stream = stream;
    record.factory = factory;
    record.space = space;
    record.properties = properties;
    Pack::createObject<CRAWImageDecoderImpl>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

void CRAWImageEncoder::create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                              const shared_ptr<IOutputStream>& stream) {
    CRAWImageEncoderImpl::make(out, session, stream);
}

}  // namespace KPL
