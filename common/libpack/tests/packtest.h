// Helpers of the codec tests: a factory with a session and a temporary store,
// colour spaces that answer the codecs' questions, output streams that keep or
// refuse what they are given, and readers that decode written files with the
// codec libraries themselves.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "domcolorspace.h"
#include "domimageproperties.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"

namespace KPL::packtest {

using Bytes = std::vector<uint8_t>;

// A space that answers only its type and component count, for the tables of
// refused and accepted kinds.
class CTestSpace : public IDOMColorSpace {
public:
    CTestSpace(int32_t type, uint8_t components) : m_type(type), m_components(components) {}
    CClassID getClassID() const override { return CClassID(0x50414b54, 1, 2, uint32_t(m_type)); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool computeHash(uint64_t&) override { return false; }
    int32_t getColorSpaceType() const override { return m_type; }
    uint8_t getNumComponents() const override { return m_components; }
    bool hasDefaultRanges() const override { return true; }
    bool getComponentRange(uint8_t, float& lo, float& hi) const override {
        lo = 0;
        hi = 1;
        return true;
    }
    int32_t getRenderingIntent() const override { return 0; }
    KPLSysString getColorantName(uint8_t) const override { return KPLSysString(); }
    bool equals(const shared_ptr<IDOMColorSpace>& other, bool) override { return other.get() == this; }
    bool isEquivalent(const shared_ptr<IDOMColorSpace>& other, int32_t, uint32_t) override { return other.get() == this; }

private:
    int32_t m_type;
    uint8_t m_components;
};

shared_ptr<IDOMColorSpace> makeSpace(int32_t type, uint8_t components);

// ICC profiles made with lcms2: gray (gamma 2.2), sRGB, and a CMYK profile
// of the given size (padded with a private tag, for the JPEG segment split).
Bytes grayProfile();
Bytes srgbProfile();
Bytes cmykProfile(size_t minimumSize = 0);
// The built-in CMYK profile's bytes.
Bytes cmykBuiltIn();

// An encoder creation function of a pack.
using EncoderMaker = void (*)(shared_ptr<IImageEncoder>&, const shared_ptr<ISession>&,
                              const shared_ptr<IOutputStream>&, const shared_ptr<IDOMImageProperties>&);

// A class factory with the stream and DOM classes (so the colour spaces and
// the colour manager), a session over it with a temporary store in a private
// directory.
class PackTest : public ::testing::Test {
protected:
    PackTest();
    ~PackTest() override;
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IDOMColorSpace> gray() const;
    shared_ptr<IDOMColorSpace> rgb() const;
    shared_ptr<IDOMColorSpace> cmyk() const;
    shared_ptr<IDOMColorSpace> sgray() const;
    shared_ptr<IDOMColorSpace> srgb() const;
    // An ICC-based space over the profile's bytes.
    shared_ptr<IDOMColorSpace> iccSpace(const Bytes& profile) const;
    // The bytes of the colour manager's default profile for sGray or sRGB.
    Bytes defaultProfile(int32_t spaceType) const;
    // An Indexed space over base with a lookup table of base components, or
    // with an exponential lookup over the domain given (3 outputs).
    shared_ptr<IDOMColorSpace> indexed(const shared_ptr<IDOMColorSpace>& base, const Bytes& table) const;
    shared_ptr<IDOMColorSpace> indexedOverDomain(const shared_ptr<IDOMColorSpace>& base, float low, float high) const;

    // A frame writer of the encoder that make creates over stream.
    shared_ptr<IImageFrameWriter> makeWriter(EncoderMaker make, const shared_ptr<IOutputStream>& stream,
                                             const shared_ptr<IDOMImageProperties>& props = nullptr) const;

    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<ISession> m_session;
    std::string m_dir;
};

// A random-access memory output whose bytes the test reads.
class CMemoryOutput {
public:
    explicit CMemoryOutput(IKPLClassFactory* f);
    shared_ptr<IOutputStream> stream() const;
    Bytes bytes() const;

private:
    shared_ptr<IOutputStream> m_stream;
};

// A stream that cannot seek: it keeps what it is given, or refuses every write
// after failAfter bytes.
class CSinkOutput {
public:
    CSinkOutput(IKPLClassFactory* f, size_t failAfter = SIZE_MAX);
    shared_ptr<IOutputStream> stream() const { return m_stream; }
    Bytes bytes;
    size_t failAfter;
    int writes = 0;

private:
    shared_ptr<IOutputStream> m_stream;
};

// A frame over packed rows held in memory; counts the rows it delivers.
class CMemoryFrame : public IImageFrame {
public:
    CMemoryFrame(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t height, uint8_t bpc, int32_t extra,
                 Bytes rows, double resolution = 96);
    CClassID getClassID() const override { return CClassID(0x4d454d46, 1, 2, 3); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return m_width; }
    uint32_t getHeight() const override { return m_height; }
    uint8_t getBPC() const override { return m_bpc; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override { return m_extra; }
    double getXResolution() const override { return m_resolution; }
    double getYResolution() const override { return m_resolution; }
    uint32_t getRawBytesPerRow() const override;
    // Error 2602 past the last row.
    void readScanLine(uint8_t* buffer, uint64_t size) override;

    uint32_t rowsRead = 0;

private:
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_width, m_height;
    uint8_t m_bpc;
    int32_t m_extra;
    Bytes m_rows;
    double m_resolution;
};

// Every row of a frame, packed rows one after another.
Bytes readAllRows(IImageFrame& frame);

shared_ptr<IInputStream> memoryInput(IKPLClassFactory* f, const Bytes& bytes);
shared_ptr<IDOMImageProperties> properties(const std::map<std::u16string, std::u16string>& values = {});

// Rows of pseudo-random bytes.
Bytes pattern(size_t n, uint32_t seed = 1);

// Sets the geometry in the order of the frame model and begins.
void setUp(IImageFrameWriter& w, uint32_t width, uint32_t height, uint8_t bpc, int32_t extra, double xres, double yres,
           const shared_ptr<IDOMColorSpace>& space);
// Writes height rows of rowBytes from data and flushes.
void writeRows(IImageFrameWriter& w, const Bytes& data, uint32_t rowBytes, uint32_t height);

// Runs fn, expects an SDK error with the code (and parameter 0 when given).
void expectError(const std::function<void()>& fn, int code, const char* parameter = nullptr);

// Collects the warnings reported while it lives.
class CWarnings {
public:
    CWarnings();
    ~CWarnings();
    bool has(const std::string& function, const std::string& message) const;
    std::vector<std::pair<std::string, std::string>> list;
};

// --- Decoding with the libraries ---------------------------------------------------

struct PNGInfo {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = -1;
    bool hasPHYs = false;
    uint32_t xppm = 0, yppm = 0;
    int physUnit = -1;
    bool hasSRGB = false;
    int srgbIntent = -1;
    bool hasICC = false;
    std::string iccName;
    Bytes icc;
    std::vector<std::array<uint8_t, 3>> palette;
    Bytes rows;  // as stored, row after row
    std::string error;
};
PNGInfo readPNG(const Bytes& file);

struct TIFFInfo {
    bool bigTiff = false;
    uint32_t width = 0, height = 0;
    uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, planar = 0;
    bool hasPredictor = false;
    uint16_t predictor = 0;
    std::vector<uint16_t> extraSamples;
    float xres = 0, yres = 0;
    uint16_t resUnit = 0;
    bool hasICC = false;
    Bytes icc;
    uint32_t rowsPerStrip = 0;
    Bytes rows;  // scan lines as libtiff gives them (16-bit samples in host order)
    std::string error;
};
TIFFInfo readTIFF(const Bytes& file, const std::string& dir);

struct JPEGInfo {
    uint32_t width = 0, height = 0;
    int components = 0;
    int jpegColorSpace = 0, outColorSpace = 0;
    bool jfif = false;
    int densityUnit = 0;
    uint16_t xDensity = 0, yDensity = 0;
    bool adobe = false;
    int adobeTransform = -1;
    std::vector<std::pair<int, Bytes>> markers;  // APPn markers kept, in file order
    bool hasICC = false;
    Bytes icc;
    uint16_t quant0 = 0;  // first value of quantisation table 0
    bool progressive = false;
    Bytes rows;
    std::string error;
};
// Decodes with libjpeg-turbo's memory source and its default settings.
JPEGInfo readJPEG(const Bytes& file);

// Encodes with libjpeg-turbo directly: components 1, 3 or 4 (gray, RGB, CMYK
// input), stored as jpegSpace (a J_COLOR_SPACE value), with the markers given
// after the header, and an ICC profile when one is given.
struct JPEGMaker {
    uint32_t width = 8, height = 8;
    int components = 3;
    int jpegSpace = -1;  // the library's default for the input
    int quality = 90;
    bool progressive = false;
    bool jfif = true;
    uint16_t xDensity = 0, yDensity = 0;
    int densityUnit = 0;
    std::vector<std::pair<int, Bytes>> markers;
    Bytes icc;
    Bytes encode(const Bytes& pixels) const;
};

double psnr(const Bytes& a, const Bytes& b);

}  // namespace KPL::packtest
