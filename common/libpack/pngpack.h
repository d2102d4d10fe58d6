// The PNG encoder and frame writer, decoder and frame reader (over libpng).
//
// The file: signature, IHDR, then pHYs (unless 96 x 96 pixels per inch), PLTE
// (Indexed spaces), sRGB (sRGB spaces) or iCCP (sGray and ICC-based spaces),
// the rows without interlacing at zlib level 6 with libpng's own row filters, IEND.
// Errors name "common\libpack\pngpack"; libpng's own become error 5 with its
// text, a failed stream write the stream's error.
//
// Reading: 8-bit gray or RGB samples (16-bit ones keep their high byte,
// palettes and low depths are expanded, tRNS becomes alpha); a 1-bit gray
// image or a black-white palette is delivered as 1-bit gray when it is not
// interlaced and has no transparency. An alpha channel is analysed once per
// image (below 7,000,000 pixels): all 255 drops it, only 0 and 255 makes it a
// mask (inverted when it flips often), and the verdict is kept in the image
// properties. Interlaced and analysed images are held whole in memory, at
// most 1 GiB (error 6 above).
#pragma once

#include <memory>
#include <vector>

#include "domimageproperties.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"
#include "packcommon.h"

namespace KPL {

class CPNGImageEncoderClassParams : public Pack::CEncoderClassParams {};  // the properties are not used

class CPNGImageEncoder : public Pack::CStreamEncoder<CPNGImageEncoderClassParams> {
public:
    static constexpr CClassID classID{0x7132af48, 0x02c742d7, 0xac176894, 0x80af3f59};

    // Error 6 when it cannot be allocated; 2603 "Failed to create PNG image encoder".
    static void create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                       const shared_ptr<IOutputStream>& stream, const shared_ptr<IDOMImageProperties>& properties);

    CClassID getClassID() const override { return classID; }
    void createFrameWriter(shared_ptr<IImageFrameWriter>& out) override;
};

class CPNGImageFrameWriterClassParams : public CClassParams {
public:
    shared_ptr<ISession> session;
    shared_ptr<CPNGImageEncoder> encoder;
};

struct CPNGWriteState;

class CPNGImageFrameWriter : public Pack::CFrameWriterBase {
public:
    static constexpr CClassID classID{0xa34f99cc, 0x9e2e4777, 0xb502a187, 0xe29883d3};

    CPNGImageFrameWriter();
    // Closes the encoder's stream and frees libpng's state.
    ~CPNGImageFrameWriter() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;

    void writeScanLine(const uint8_t* row) override;
    void beginWriting() override;
    void flush() override;

private:
    bool acceptsBPC(uint8_t) const override { return true; }  // checked by beginWriting

    shared_ptr<CPNGImageEncoder> m_encoder;
    shared_ptr<ISession> m_session;
    std::unique_ptr<CPNGWriteState> m_png;
    uint32_t m_rowBytes = 0;
    bool m_finished = false;
};

// --- Decoder ---------------------------------------------------------------------

class CPNGImageDecoderClassParams : public CClassParams {
public:
    shared_ptr<IInputStream> stream;
    IKPLClassFactory* factory = nullptr;  // not counted
    shared_ptr<IDOMImageProperties> properties;  // may be empty
};

struct CPNGReadState;

// Owns libpng's read state over the stream; every frame reader shares it, so
// only one of them is read.
class CPNGImageDecoder : public IImageDecoder {
public:
    static constexpr CClassID classID{0x9f493512, 0x36d24b5e, 0x9f5b200b, 0x226d4f61};

    // Error 6 when it cannot be allocated, 5 when libpng refuses the header,
    // 2602 when init refuses.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const shared_ptr<IInputStream>& stream, const shared_ptr<IDOMImageProperties>& properties);

    CPNGImageDecoder();
    // Closes the stream and frees libpng's state.
    ~CPNGImageDecoder() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getNumFrames() const override;
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override;

    CPNGReadState* state() const { return m_png.get(); }
    IKPLClassFactory* getFactory() const { return m_factory; }
    const shared_ptr<IDOMImageProperties>& getProperties() const { return m_properties; }

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IInputStream> m_stream;
    shared_ptr<IDOMImageProperties> m_properties;
    std::unique_ptr<CPNGReadState> m_png;
};

class CPNGImageFrameReaderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    shared_ptr<CPNGImageDecoder> decoder;
};

class CPNGImageFrameReader : public IImageFrame {
public:
    static constexpr CClassID classID{0x1ed8792a, 0x4c4b43ea, 0x8ce7694e, 0xaab86654};

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint32_t getWidth() const override;
    uint32_t getHeight() const override;
    uint8_t getBPC() const override;
    shared_ptr<IDOMColorSpace> getColorSpace() const override;
    // Runs a pending alpha analysis first.
    int32_t getExtraChannelType() const override;
    double getXResolution() const override;
    double getYResolution() const override;
    uint32_t getRawBytesPerRow() const override;
    void readScanLine(uint8_t* buffer, uint64_t size) override;

    // Whether the whole image is held in memory (interlaced or analysed).
    bool holdsWholeImage() const { return m_wholeRequired; }
    bool opaqueAlpha() const { return m_opaqueAlpha; }

private:
    bool initFromFile();
    void loadWholeImage();
    void analyseAlpha();

    shared_ptr<CPNGImageDecoder> m_decoder;
    IKPLClassFactory* m_factory = nullptr;
    std::vector<uint8_t> m_image;     // whole-image rows, m_imageStride apart
    uint64_t m_imageStride = 0;
    std::vector<uint8_t> m_rowBuffer;  // one row for streaming without the alpha
    uint32_t m_nextRow = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint8_t m_bpc = 0;
    uint8_t m_channels = 0;
    double m_xres = 96.0;
    double m_yres = 96.0;
    int32_t m_extraChannel = eImageExtraChannelNone;
    bool m_opaqueAlpha = false;
    uint32_t m_rowBytes = 0;
    bool m_allRead = false;
    bool m_wholeRequired = false;
    bool m_analysisPending = false;
    bool m_loaded = false;
    shared_ptr<IDOMColorSpace> m_space;
};

}  // namespace KPL
