// The JPEG pack (over libjpeg-turbo): the encoder and frame writer of 8-bit
// gray, RGB and CMYK baseline files, the decoder and frame reader, and the
// parsers of the resolution markers.
//
// libjpeg reports errors by jumping to a recovery point kept in the codec
// object and set by every operation that calls the library; the library is
// called only from frames that hold no object with a destructor, and SDK
// errors raised by the stream callbacks wait until control is back.
//
// CMYK files are written with an Adobe APP14 marker (transform 0) and the
// samples as given; on reading, CMYK samples are inverted only for XPS images
// and for YCCK files (transform 2) that carry an APP13 marker.
// Errors name "common\libpack\jpegpack".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domcolorspace.h"
#include "domimageproperties.h"
#include "domresources.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"
#include "packcommon.h"

namespace KPL {

// --- Encoder ---------------------------------------------------------------------

class CJPEGImageEncoderClassParams : public Pack::CEncoderClassParams {};

// Reads "jpegQuality" (clamped to 0..100; 75 when absent).
class CJPEGImageEncoder : public Pack::CStreamEncoder<CJPEGImageEncoderClassParams> {
public:
    static constexpr CClassID classID{0x9e995ddf, 0x20d249b3, 0x92b2d2c6, 0x0fc194fe};

    // Error 2603 "Could not create JPEG encoder" when init refuses.
    static void create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                       const shared_ptr<IOutputStream>& stream, const shared_ptr<IDOMImageProperties>& properties);

    CClassID getClassID() const override { return classID; }
    void createFrameWriter(shared_ptr<IImageFrameWriter>& out) override;
};

class CJPEGImageFrameWriterClassParams : public CClassParams {
public:
    shared_ptr<ISession> session;
    shared_ptr<CJPEGImageEncoder> encoder;
};

struct CJPEGCompressState;

class CJPEGImageFrameWriter : public Pack::CFrameWriterBase {
public:
    static constexpr CClassID classID{0x1a50d464, 0x569c4a64, 0x91570234, 0x26064842};

    CJPEGImageFrameWriter();
    ~CJPEGImageFrameWriter() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;

    int32_t getExtraChannelType() const override { return eImageExtraChannelNone; }
    // Only kind 0: any other is error 2600.
    void setExtraChannelType(int32_t kind) override;
    // Device and standard gray, RGB and CMYK spaces, ICC-based ones of 1, 3 or 4 components.
    void setColorSpace(const shared_ptr<IDOMColorSpace>& space) override;
    double getXResolution() const override { return m_xres; }
    double getYResolution() const override { return m_yres; }
    void writeScanLine(const uint8_t* row) override;
    void beginWriting() override;
    void flush() override;

private:
    bool acceptsBPC(uint8_t bpc) const override { return bpc == 8; }
    void destroyCompressor() noexcept;

    shared_ptr<CJPEGImageEncoder> m_encoder;
    shared_ptr<ISession> m_session;
    std::unique_ptr<CJPEGCompressState> m_jpeg;
    bool m_finished = false;
};

// The APP1 segment the writer adds for a fractional resolution: an Exif TIFF
// directory with XResolution, YResolution and ResolutionUnit (inches), 74 bytes.
std::vector<uint8_t> makeExifResolutionSegment(double xResolution, double yResolution);
// A resolution as the rational the segment stores (denominator a power of ten).
void resolutionToRational(double value, uint32_t& numerator, uint32_t& denominator);

// --- Resolution markers ------------------------------------------------------------

// A marker the decoder kept: its code (0xE1 APP1, 0xE2 APP2, 0xED APP13) and data.
struct CJPEGMarker {
    uint8_t code = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// The resolution of an Exif APP1 segment: true with x and y (pixels per inch).
// Strict checks unless "ORVO_JPEG_RELAXED_EXIF_VALIDATION" is set (non-empty);
// never reads outside the segment.
bool readExifResolution(const uint8_t* data, int32_t length, double& x, double& y);
// The resolution information (0x03ED) of the first Photoshop APP13 segment
// that has one: true with x and y.
bool readPhotoshopResolution(const std::vector<CJPEGMarker>& markers, double& x, double& y);
// The resolution of a file from its JFIF density (unit 0 none, 1 per inch, 2
// per centimetre) and its markers in file order, and whether an APP13 marker
// was met before a valid Exif resolution ended the walk.
void settleJPEGResolution(int densityUnit, uint16_t xDensity, uint16_t yDensity,
                          const std::vector<CJPEGMarker>& markers, double& x, double& y, bool& sawApp13);

// --- Decoder ---------------------------------------------------------------------

class CJPEGImageDecoderClassParams : public CClassParams {
public:
    shared_ptr<IInputStream> stream;
    IKPLClassFactory* factory = nullptr;  // not counted
    shared_ptr<IDOMImageProperties> properties;  // may be empty
};

struct CJPEGDecompressState;

// Owns the library's decompression object and the source manager that feeds it
// from the stream; a decoder yields one usable frame reader.
class CJPEGImageDecoder : public IImageDecoder {
public:
    static constexpr CClassID classID{0xede4ee33, 0x0acd4d97, 0xb22589cd, 0xb72b7ca5};

    // Error 2602 when init refuses.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const shared_ptr<IDOMImageProperties>& properties, const shared_ptr<IInputStream>& stream);

    CJPEGImageDecoder();
    ~CJPEGImageDecoder() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getNumFrames() const override { return 1; }
    // Error 2602 when the reader cannot be made (also for a second reader).
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override;

    CJPEGDecompressState& state() { return *m_jpeg; }
    IKPLClassFactory* getFactory() const { return m_factory; }
    const shared_ptr<IDOMImageProperties>& getProperties() const { return m_properties; }

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IInputStream> m_stream;
    shared_ptr<IDOMImageProperties> m_properties;
    std::unique_ptr<CJPEGDecompressState> m_jpeg;
};

class CJPEGImageFrameReaderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    shared_ptr<CJPEGImageDecoder> decoder;
};

class CJPEGImageFrameReader : public IImageFrame {
public:
    static constexpr CClassID classID{0x1ed8792a, 0x4c4b43ea, 0x8ce7694e, 0xaab86654};

    CClassID getClassID() const override { return classID; }
    // Reads the header, the embedded profile and the resolution, records what
    // it found in the image properties and starts decompression.
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint32_t getWidth() const override { return m_width; }
    uint32_t getHeight() const override { return m_height; }
    uint8_t getBPC() const override { return 8; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override { return eImageExtraChannelNone; }
    double getXResolution() const override { return m_xres; }
    double getYResolution() const override { return m_yres; }
    // components x width + 3.
    uint32_t getRawBytesPerRow() const override { return uint32_t((8ull * m_components * m_width + 31) / 8); }
    void readScanLine(uint8_t* buffer, uint64_t size) override;

    bool sawApp13() const { return m_app13; }
    const shared_ptr<IDOMICCProfile>& getEmbeddedProfile() const { return m_profile; }

private:
    bool initFromFile();

    shared_ptr<CJPEGImageDecoder> m_decoder;
    IKPLClassFactory* m_factory = nullptr;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    int32_t m_components = 0;
    double m_xres = 96.0;
    double m_yres = 96.0;
    shared_ptr<IDOMColorSpace> m_space;
    shared_ptr<IDOMICCProfile> m_profile;  // embedded in the file, or empty
    bool m_app13 = false;
    bool m_xps = false;
    bool m_invertCMYK = false;
};

}  // namespace KPL
