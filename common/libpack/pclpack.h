// The PCL raster pack: the decoder of DOM PCL images, whose one frame
// decodes rows stored plainly (compression 0), PackBits runs that may cross
// rows (1) or delta rows against the previous row (3), at 96 pixels per inch.
// Errors name "common\libpack\pclpack".
#pragma once

#include "domimage.h"
#include "domimageproperties.h"
#include "kplbuffer.h"
#include "kplimageframe.h"
#include "kplstream.h"

namespace KPL {

class CPclImageDecoderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    shared_ptr<IInputStream> stream;
    shared_ptr<IDOMImageProperties> properties;
    IDOMPCLImage::Data record;
};

class CPclImageDecoder : public IImageDecoder {
public:
    // Error 2602 when no decoder is made.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                       const shared_ptr<IInputStream>& stream, const IDOMPCLImage::Data& record,
                       const shared_ptr<IDOMImageProperties>& properties);

    CClassID getClassID() const override;
    bool init(const CClassParams& params) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getNumFrames() const override { return 1; }
    // Error 16 for an index other than 0, 2602 when the record cannot make a
    // frame (size 0, alignment outside 1 to 4, depth, compression, no space
    // or stream, rows that do not fit 31 bits, a stream that cannot open).
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override;

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IInputStream> m_stream;
    shared_ptr<IDOMImageProperties> m_properties;
    IDOMPCLImage::Data m_record;
};

class CPclImageFrameReaderClassParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    IDOMPCLImage::Data record;
    shared_ptr<IInputStream> stream;
};

// Every failed row is 2602 and keeps nothing failed: the next call decodes
// the bytes that follow. No row is delivered past the height.
class CPclImageFrameReader : public IImageFrame {
public:
    CClassID getClassID() const override;
    bool init(const CClassParams& params) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint32_t getWidth() const override;
    uint32_t getHeight() const override;
    uint8_t getBPC() const override;
    shared_ptr<IDOMColorSpace> getColorSpace() const override;
    int32_t getExtraChannelType() const override { return eImageExtraChannelNone; }
    double getXResolution() const override { return m_xres; }
    double getYResolution() const override { return m_yres; }
    uint32_t getRawBytesPerRow() const override;
    void readScanLine(uint8_t* buffer, uint64_t size) override;
    void skipScanLines(uint32_t count) override;
    bool isRandomAccess() const override { return m_compression == 0; }

    // For a composite of bands: whether rows are delta rows, and the previous
    // band's last row as the seed of this one (only for delta rows; copied,
    // cut or zero-padded to this frame's scan line).
    bool isDeltaRowCompressed() const { return m_compression == 3; }
    void setSeedRow(const CKPLBuffer& row);

private:
    bool decodePlain(uint8_t* row);
    bool decodePackBits(uint8_t* row);
    bool decodeDeltaRow(uint8_t* row);
    void growSeed(uint32_t need);
    bool readFully(uint8_t* to, uint32_t n);

    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IInputStream> m_stream;
    uint32_t m_width = 0, m_height = 0;
    uint32_t m_rowsDelivered = 0;
    double m_xres = 96.0, m_yres = 96.0;
    uint8_t m_bpc = 0;
    shared_ptr<IDOMColorSpace> m_space;
    uint8_t m_components = 0;
    uint32_t m_scanLine = 0;
    uint8_t m_alignment = 0;
    int32_t m_compression = 0;
    CKPLBuffer m_seed;
    CKPLBuffer m_work;
    CKPLBuffer m_carry;
    uint32_t m_carryPos = 0;
};

}  // namespace KPL
