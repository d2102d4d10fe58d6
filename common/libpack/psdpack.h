// The PSD decoder and frame reader: a Photoshop document's merged image or
// one of its layers as 8-bit interleaved rows.
//
// The document is read straight from a random-access stream by a reader of
// our own: the header (version 1 only), the colour-mode data (the palette of
// Indexed documents), the ICC profile of the image resources (1039), the
// layer records with their channels (raw, RLE, ZIP, ZIP with prediction) and
// the merged image data (raw or RLE). The decoder parses the structure when it
// is made; each frame decodes only the planes it delivers. Gray, RGB, CMYK
// (complemented), Lab and Indexed documents of 8, 16 (high bytes) and 32
// (floats clamped to 0..1) bits are read; others, damaged structure and a
// stream that cannot seek make frames fail with 2602. Planes are checked
// against the bytes that encode them before they are allocated, 1 GiB at most.
// Errors name "common\libpack\psdpack".
#pragma once

#include <cstdint>
#include <vector>

#include "domcolorspace.h"
#include "kplimageframe.h"
#include "kplstream.h"
#include "packcommon.h"

namespace KPL {

// What the reader found in a document; offsets are from the start of the file.
struct CPSDChannel {
    int16_t type = 0;  // 0 to 3 colour in mode order, -1 transparency, -2 user mask
    uint16_t compression = 0;  // 0 raw, 1 RLE, 2 ZIP, 3 ZIP with prediction
    uint64_t offset = 0;       // of the data after the compression code
    uint64_t length = 0;
};

struct CPSDLayer {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<CPSDChannel> channels;
    uint64_t width() const { return right > left ? uint64_t(int64_t(right) - left) : 0; }
    uint64_t height() const { return bottom > top ? uint64_t(int64_t(bottom) - top) : 0; }
};

struct CPSDDocument {
    uint16_t channels = 0;
    uint32_t height = 0, width = 0;
    uint16_t depth = 0;
    uint16_t mode = 0;
    uint64_t modeDataOffset = 0, modeDataLength = 0;
    uint64_t profileOffset = 0, profileLength = 0;  // 0 length: no profile
    bool hasLayers = false;
    std::vector<CPSDLayer> layers;
    bool hasMerged = false;
    uint16_t mergedCompression = 0;
    uint64_t mergedOffset = 0, mergedLength = 0;  // after the compression code, to the end of the file
};

// Parses the structure of a document from the stream; false when it is not a
// version 1 document or its sections do not fit the file.
bool readPSDDocument(const shared_ptr<IRAInputStream>& stream, CPSDDocument& document);

class CPSDImageDecoderClassParams : public CClassParams {
public:
    shared_ptr<IInputStream> stream;
    IKPLClassFactory* factory = nullptr;  // not counted
    int16_t layerIndex = 0;  // 0 the merged image, n layer n
};

class CPSDImageDecoder : public IImageDecoder {
public:
    static constexpr CClassID classID{0x330505d6, 0xd663425e, 0xbbefffce, 0x6bb8e68d};

    // Error 2602 when init refuses (it refuses only a record of another kind).
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const shared_ptr<IInputStream>& stream, int16_t layerIndex);

    ~CPSDImageDecoder() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getNumFrames() const override { return 1; }
    // Error 2602 when the frame cannot be made.
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override;

    // Null when the stream held no document that could be read.
    const CPSDDocument* document() const { return m_hasDocument ? &m_document : nullptr; }
    int16_t getLayerIndex() const { return m_layerIndex; }
    // Exactly length bytes at offset; false when they are not in the file.
    bool readAt(uint64_t offset, void* buffer, uint64_t length);

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IInputStream> m_stream;
    shared_ptr<IRAInputStream> m_raStream;
    int16_t m_layerIndex = 0;
    CPSDDocument m_document;
    bool m_hasDocument = false;
};

class CPSDImageFrameReaderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    shared_ptr<CPSDImageDecoder> decoder;
};

class CPSDImageFrameReader : public IImageFrame {
public:
    static constexpr CClassID classID{0xf33c730d, 0xac844f01, 0xb53651d0, 0xfa5f2789};

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint32_t getWidth() const override { return m_width; }
    uint32_t getHeight() const override { return m_height; }
    uint8_t getBPC() const override { return 8; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override {
        return m_alpha ? eImageExtraChannelAlpha : eImageExtraChannelNone;
    }
    double getXResolution() const override { return 96.0; }
    double getYResolution() const override { return 96.0; }
    uint32_t getRawBytesPerRow() const override { return m_rowBytes; }
    // Copies as much of the next row as the buffer holds; error 2 past the last row.
    void readScanLine(uint8_t* buffer, uint64_t size) override;
    void skipScanLines(uint32_t count) override;

private:
    void build();
    void makeColorSpace();

    shared_ptr<CPSDImageDecoder> m_decoder;
    IKPLClassFactory* m_factory = nullptr;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    shared_ptr<IDOMColorSpace> m_space;
    bool m_alpha = false;
    bool m_cmyk = false;
    uint32_t m_rowBytes = 0;
    uint64_t m_nextRow = 0;
    std::vector<uint8_t> m_pixels;
};

}  // namespace KPL
