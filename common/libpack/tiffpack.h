// The TIFF encoder and frame writer (over libtiff), classic TIFF or BigTIFF.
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
#pragma once

#include <cstdint>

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

// Opens libtiff over a callback; mode as TIFFClientOpen takes it. libtiff's
// messages are kept from standard error.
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
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    CKPLVector<uint16_t> m_samples;
};

}  // namespace KPL
