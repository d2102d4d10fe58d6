// The HD Photo (JPEG XR) decoder and frame reader, over jxrlib.
//
// The SDK reads the container's first image file directory itself for an
// embedded ICC profile; jxrlib parses the container and decodes the
// codestream (and a planar alpha plane) into one buffer at the first row
// request, at most 1 GiB (2602 above). Rows leave that buffer as 1-, 8- or
// 16-bit samples, high byte first: fixed-point, half, float, RGBE, 5-5-5,
// 5-6-5 and 10-10-10 pixels are converted, BGR order exchanged. A short read
// or a failed seek of the stream is a file error for jxrlib, so the decode
// fails (2602) instead of using stale bytes.
// Errors name "common\libpack\hdphotopack".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domimageproperties.h"
#include "domresources.h"
#include "kplimageframe.h"
#include "kplstream.h"
#include "packcommon.h"

namespace KPL {

// Reads the first image file directory of an HD Photo container: false when
// the header is not "II", 0xBC and a version below 2, or the directory or a
// profile it names cannot be read; profile holds the embedded ICC profile,
// or stays empty.
bool readHDPhotoTIFFInfo(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                         shared_ptr<IDOMICCProfile>& profile);

class CWMPImageDecoderClassParams : public CClassParams {
public:
    shared_ptr<IInputStream> stream;
    IKPLClassFactory* factory = nullptr;  // not counted
    shared_ptr<IDOMImageProperties> properties;  // held, not read
};

struct CWMPDecodeState;
struct CWMPReaderState;

class CWMPImageDecoder : public IImageDecoder {
public:
    static constexpr CClassID classID{0xa698bb81, 0x235e4658, 0xad0e3c30, 0xe68dac82};

    // Error 2602 when the container cannot be read.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const shared_ptr<IDOMImageProperties>& properties, const shared_ptr<IInputStream>& stream);

    CWMPImageDecoder();
    // Releases jxrlib's decoder, then closes the stream.
    ~CWMPImageDecoder() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getNumFrames() const override { return 1; }
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override;

    CWMPDecodeState& state() { return *m_state; }
    const shared_ptr<IDOMICCProfile>& getProfile() const { return m_profile; }
    IKPLClassFactory* getFactory() const { return m_factory; }

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IInputStream> m_stream;
    shared_ptr<IDOMImageProperties> m_properties;
    shared_ptr<IDOMICCProfile> m_profile;
    std::unique_ptr<CWMPDecodeState> m_state;
};

class CWMPImageFrameReaderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    shared_ptr<CWMPImageDecoder> decoder;
};

class CWMPImageFrameReader : public IImageFrame {
public:
    static constexpr CClassID classID{0xa170d7d2, 0xd3fd4651, 0xb366981a, 0xdcf2e2d9};

    CWMPImageFrameReader();
    // Ends the codestream decoding and frees the image buffer.
    ~CWMPImageFrameReader() override;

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

    bool isDirect() const { return m_direct; }

private:
    bool initFromFile();
    void decode();
    void convertRow(const uint8_t* source, uint8_t*& row);

    shared_ptr<CWMPImageDecoder> m_decoder;
    IKPLClassFactory* m_factory = nullptr;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint8_t m_bpc = 0;
    uint32_t m_rowBytes = 0;
    uint32_t m_nextRow = 0;
    uint8_t m_components = 0;
    uint8_t m_channels = 0;
    double m_xres = 96.0;
    double m_yres = 96.0;
    int32_t m_extraChannel = eImageExtraChannelNone;
    shared_ptr<IDOMColorSpace> m_space;
    bool m_decoded = false;
    std::vector<uint8_t> m_conversion;
    uint64_t m_stride = 0;
    bool m_direct = false;
    std::unique_ptr<CWMPReaderState> m_jxr;  // the codestream decoding and the image buffer
};

}  // namespace KPL
