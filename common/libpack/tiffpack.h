// The TIFF encoder and frame writer, decoder and frame reader (over libtiff),
// classic TIFF or BigTIFF.
//
// libtiff writes through client procedures over a random-access stream: the
// output stream itself when it can seek, else a temporary object of the
// session's temporary store, copied whole to the output stream once the file
// is complete (nothing reaches a non-seekable output before then).
//
// The encoder reads its settings from the image properties:
//   "writeICCProfile" (bool, default true), "compressionFormat" (a libtiff
//   compression name such as "COMPRESSION_LZW"; unknown or absent gives LZW),
//   "prediction" ("PREDICTOR_HORIZONTAL" gives horizontal differencing),
//   "bigTiff" (bool, default false).
// Errors name "common\libpack\tiffpack".
//
// Reading: one image file directory, gray and bilevel (1, 4, 8, 16 bits),
// palette (as 8-bit RGB), RGB, CIELAB (8 bits) and CMYK (8, 16 bits), with
// contiguous or planar samples (one libtiff handle per plane, each over its
// own clone of the stream), alpha and, when multi-channel is allowed, spot
// channels as a DeviceN space. Rows that need no change are read by libtiff
// straight into the caller's buffer. A stream that cannot seek is reopened
// and skipped forward when libtiff seeks back.
#pragma once

#include <cstdint>
#include <vector>

#include "domimageproperties.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"
#include "kplvector.h"
#include "packcommon.h"

struct tiff;  // libtiff's handle (TIFF)

namespace KPL {

// The objects handed to libtiff as client data; owned by the codec that made
// them (not reference counted). Errors raised by the stream are kept (pending)
// and the library sees a failure.
class TIFFCallback {
public:
    virtual ~TIFFCallback() = default;
    virtual int64_t streamRead(void* buffer, int64_t size) = 0;
    virtual int64_t streamWrite(const void* buffer, int64_t size) = 0;
    // whence 0 from the start, 1 from the position, 2 from the end; the new
    // position, or -1.
    virtual int64_t streamSeek(int64_t offset, int whence) = 0;
    virtual int streamClose() = 0;
    virtual int64_t streamGetSize() = 0;

    Pack::CPendingError& pending() { return m_pending; }

protected:
    Pack::CPendingError m_pending;
};

// Writes to a random-access stream; reads nothing; closing leaves the stream open.
class TIFFWriterCallback : public TIFFCallback {
public:
    explicit TIFFWriterCallback(shared_ptr<IRAOutputStream> stream) : m_stream(std::move(stream)) {}
    int64_t streamRead(void*, int64_t) override { return -1; }
    int64_t streamWrite(const void* buffer, int64_t size) override;
    int64_t streamSeek(int64_t offset, int whence) override;
    int streamClose() override { return 0; }
    int64_t streamGetSize() override;

private:
    shared_ptr<IRAOutputStream> m_stream;
};

// Reads an input stream: through random access when it can seek, else by
// reading forward, reopening it to go back. Writes nothing; closing leaves
// the stream open.
class TIFFReaderCallback : public TIFFCallback {
public:
    explicit TIFFReaderCallback(shared_ptr<IInputStream> stream);
    int64_t streamRead(void* buffer, int64_t size) override;
    int64_t streamWrite(const void*, int64_t) override { return 0; }
    int64_t streamSeek(int64_t offset, int whence) override;
    int streamClose() override { return 0; }
    // The length, cached; found by skipping to the end when the stream cannot seek.
    int64_t streamGetSize() override;

private:
    int64_t m_length = -1;
    shared_ptr<IInputStream> m_stream;
    shared_ptr<IRAInputStream> m_raStream;  // empty when the stream cannot seek
};

// Opens libtiff over a callback; mode as TIFFClientOpen takes it. libtiff's
// messages are kept from standard error; reading handles allocate at most
// 1 GiB at once.
tiff* openTIFFClient(TIFFCallback* callback, const char* mode);

// The libtiff compression code of a name ("COMPRESSION_LZW" ...), compared
// exactly; 5 (LZW) for any other text.
uint16_t tiffCompressionFromName(const KPLString& name);

class CTIFFImageEncoderClassParams : public CClassParams {
public:
    shared_ptr<IOutputStream> stream;
    shared_ptr<ISession> session;
    bool writeICCProfile = true;
    uint16_t compression = 5;
    uint16_t predictor = 1;
    bool bigTiff = false;
};

class CTIFFImageEncoder : public IImageEncoder {
public:
    static constexpr CClassID classID{0x088b6e28, 0xbef54c96, 0x860f5657, 0xdb0692e9};

    // Decodes the properties; error 2603 "Failed to create TIFF encoder" when
    // no file can be opened.
    static void create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                       const shared_ptr<IOutputStream>& stream, const shared_ptr<IDOMImageProperties>& properties);

    ~CTIFFImageEncoder() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    void createFrameWriter(shared_ptr<IImageFrameWriter>& out) override;

    // Completes the file once: libtiff writes the directory, the stream is
    // closed and a temporary is copied to the output stream.
    void closeTIFF();

    tiff* getHandle() const { return m_tiff; }
    const shared_ptr<ISession>& getSession() const { return m_session; }
    bool writesICCProfile() const { return m_writeICCProfile; }
    uint16_t getCompression() const { return m_compression; }
    uint16_t getPredictor() const { return m_predictor; }
    // Raises the stream error a failed libtiff call left behind, if any.
    void rethrowPending();

private:
    shared_ptr<ISession> m_session;
    shared_ptr<IOutputStream> m_stream;
    shared_ptr<IRAOutputStream> m_raStream;
    tiff* m_tiff = nullptr;
    TIFFWriterCallback* m_callback = nullptr;
    bool m_usesTemporary = false;  // m_raStream is a temporary object, not the output
    bool m_writeICCProfile = true;
    uint16_t m_compression = 5;
    uint16_t m_predictor = 1;
};

class CTIFFImageFrameWriterClassParams : public CClassParams {
public:
    shared_ptr<ISession> session;
    shared_ptr<CTIFFImageEncoder> encoder;
};

class CTIFFImageFrameWriter : public Pack::CFrameWriterBase {
public:
    static constexpr CClassID classID{0xdd82f993, 0x11434bd8, 0x945ac646, 0xd6339752};

    CTIFFImageFrameWriter();
    // Completes the file (closeTIFF) when it holds an encoder.
    ~CTIFFImageFrameWriter() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;

    // Accepts device, standard and ICC-based spaces of 1, 3 or 4 components.
    void setColorSpace(const shared_ptr<IDOMColorSpace>& space) override;
    void writeScanLine(const uint8_t* row) override;
    void beginWriting() override;
    void flush() override;

private:
    bool acceptsBPC(uint8_t bpc) const override { return bpc == 1 || bpc == 8 || bpc == 16; }
    void setField(bool ok, int line, const char* message);

    shared_ptr<CTIFFImageEncoder> m_encoder;
    shared_ptr<ISession> m_session;
    bool m_begun = false;
    bool m_invert = false;
    bool m_hasProfile = false;
    shared_ptr<IInputStream> m_profile;  // the data of the profile to embed
    CKPLBuffer m_rowBuffer;
    CKPLBuffer m_swapBuffer;  // 16-bit rows in the host's byte order
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    CKPLVector<uint16_t> m_samples;
};

// --- Decoder ---------------------------------------------------------------------

class CTIFFImageDecoderClassParams : public CClassParams {
public:
    shared_ptr<IInputStream> stream;
    IKPLClassFactory* factory = nullptr;  // not counted
    uint16_t directoryIndex = 0;
    // When false, an image may carry at most one extra sample, and it must be alpha.
    bool multiChannel = false;
};

class CTIFFImageDecoder : public IImageDecoder {
public:
    static constexpr CClassID classID{0x7d0421c9, 0xad934f09, 0xa1e5bc79, 0x0e4acd37};

    // Error 2602 when the file cannot be opened or has no such directory.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const shared_ptr<IInputStream>& stream, uint16_t directoryIndex, bool multiChannel);

    // Closes every handle, then the stream.
    ~CTIFFImageDecoder() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getNumFrames() const override { return 1; }
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override;

    // Handles 1 to n over clones of the stream, each at the decoder's
    // directory, for the further sample planes of a planar image.
    void openPlaneHandles(uint32_t n);
    // Handle i, or null.
    tiff* handle(size_t i) const { return i < m_handles.size() ? m_handles[i] : nullptr; }
    bool allowsMultiChannel() const { return m_multiChannel; }
    // Raises the panic error a failed libtiff call left behind, if any.
    void rethrowPending();

private:
    void closeHandles(size_t from);

    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IInputStream> m_stream;
    uint16_t m_directory = 0;
    bool m_multiChannel = false;
    std::vector<tiff*> m_handles;
    std::vector<TIFFCallback*> m_callbacks;
};

class CTIFFImageFrameReaderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    shared_ptr<CTIFFImageDecoder> decoder;
};

class CTIFFImageFrameReader : public IImageFrame {
public:
    static constexpr CClassID classID{0x67ff00b2, 0xadc943a7, 0x9c2905e2, 0xb2a44244};

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint32_t getWidth() const override;
    uint32_t getHeight() const override;
    uint8_t getBPC() const override;
    shared_ptr<IDOMColorSpace> getColorSpace() const override;
    int32_t getExtraChannelType() const override { return m_extraChannel; }
    double getXResolution() const override;
    double getYResolution() const override;
    uint32_t getRawBytesPerRow() const override { return m_rowBytes; }
    void readScanLine(uint8_t* buffer, uint64_t size) override;
    // Jumps to the start of the strip that holds the target row, then reads on.
    void skipScanLines(uint32_t count) override;
    // More than one strip.
    bool isRandomAccess() const override { return m_rowsPerStrip != 0 && m_rowsPerStrip < m_height; }

    bool isDirect() const { return m_direct; }
    uint32_t nextRow() const { return m_nextRow; }

private:
    bool initFromFile();
    void unpackRowToOutput(uint32_t plane, uint8_t* buffer);
    void unpackRowToScratch(bool scale);
    [[noreturn]] void refuse(int line) const;

    shared_ptr<CTIFFImageDecoder> m_decoder;
    IKPLClassFactory* m_factory = nullptr;
    uint8_t m_bpc = 0;
    uint8_t m_fileBits = 0;
    uint32_t m_components = 0;  // c
    bool m_direct = false;
    uint32_t m_fileSamples = 0;  // s
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_rowsPerStrip = 0;
    bool m_minIsWhite = false;
    bool m_planar = false;
    bool m_palette = false;
    const uint16_t* m_map[3] = {nullptr, nullptr, nullptr};
    uint32_t m_nextRow = 0;
    CKPLBuffer m_rowBuffer;
    CKPLBuffer m_scratch;
    shared_ptr<IDOMColorSpace> m_space;
    double m_xres = 96.0;
    double m_yres = 96.0;
    int32_t m_extraChannel = eImageExtraChannelNone;
    uint32_t m_rowBytes = 0;
};

}  // namespace KPL
