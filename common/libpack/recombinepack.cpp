// The recombine image decoder and its frame reader: a row of every plane,
// interleaved into pixels. 8- and 16-bit planes are copied sample by sample,
// other depths go through the packed-sample readers and writer.
#include "recombinepack.h"

#include <algorithm>
#include <vector>

#include "domcolorspace.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\recombinepack";

// Supplies this file's place name to Pack::fail; the callers add the error code and their own
// line.
[[noreturn]] void recombineFail(int code, int line, const char* text = nullptr) {
    Pack::fail(code, kPlace, line, text);
}

class CRecombineImageFrameReader : public IImageFrame {
public:
    CClassID getClassID() const override { return CClassID(0x6146fb4e, 0x06ac448a, 0xb801710a, 0x2cd6962b); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // Errors of the planes' frames while joining them refuse the frame too.
    bool init(const CClassParams& params) override {
        try {
            return setUp(params);
        } catch (const IKPLError& e) {
            // Panic errors are passed on unchanged, while other IKPLErrors end as a refused frame.
            if (isPanic(e)) throw;
            return false;
        }
    }

    uint32_t getWidth() const override {
        if (m_width == 0) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_width;
    }
    uint32_t getHeight() const override {
        if (m_height == 0) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_height;
    }
    uint8_t getBPC() const override {
        if (m_bpc == 0) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_bpc;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        if (!m_space) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_space;
    }
    int32_t getExtraChannelType() const override { return m_extra; }
    double getXResolution() const override {
        if (!(m_xres > 0)) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_xres;
    }
    double getYResolution() const override {
        if (!(m_yres > 0)) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_yres;
    }
    uint32_t getRawBytesPerRow() const override {
        // setUp assigns m_scanLine as its last step, so a non-zero value also means that the
        // planes, the row buffers and any readers and writer are in place.
        if (m_scanLine == 0)
            recombineFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Recombine frame has invalid states (bytes per row)");
        return m_scanLine;
    }
    bool isRandomAccess() const override {
        if (m_planes.empty()) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        // One sequential plane makes the whole frame sequential, because a row needs its part from
        // every plane. The loop stops at the first such plane.
        for (const shared_ptr<IImageFrame>& plane : m_planes) {
            if (!plane) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
            if (!plane->isRandomAccess()) return false;
        }
        return true;
    }
    void skipScanLines(uint32_t count) override {
        if (m_planes.empty()) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        for (const shared_ptr<IImageFrame>& plane : m_planes) {
            if (!plane) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
            // Every plane, the opacity plane included, skips the same number of rows; otherwise
            // the next output row would mix samples from different rows.
            plane->skipScanLines(count);
        }
    }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        // Going through getRawBytesPerRow, not the field, makes a frame that was not set up raise
        // its error here, before the readers and writer are touched.
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        if (m_planes.empty() || m_rows.size() != m_planes.size()) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        // Fetches the current row of all planes first; the interleaving below then works from
        // memory alone.
        for (size_t j = 0; j < m_planes.size(); ++j) {
            if (!m_planes[j]) recombineFail(KPL_ERR_IMAGE_DECODE, __LINE__);
            m_planes[j]->readScanLine(m_rows[j].data(), m_rows[j].length());
        }
        const size_t planes = m_planes.size();
        if (m_bpc == 8 || m_bpc == 16) {
            const size_t bytes = m_bpc / 8;
            // Works plane by plane, since whole-byte samples can be written at any offset. Plane j
            // starts at j * bytes and steps by one pixel: with three 16-bit planes, plane 1 writes
            // at bytes 2, 8, 14 and so on.
            for (size_t j = 0; j < planes; ++j) {
                const uint8_t* in = m_rows[j].data();
                uint8_t* out = buffer + j * bytes;
                for (uint32_t x = 0; x < m_width; ++x, in += bytes, out += planes * bytes) {
                    out[0] = in[0];
                    if (bytes == 2) out[1] = in[1];
                }
            }
            return;
        }
        for (size_t j = 0; j < planes; ++j) m_readers[j]->setBuffer(m_rows[j].data());
        m_writer->setBuffer(buffer);
        // Here the pixel loop is the outer one, because the writer packs samples strictly one
        // after another. Gray 0, 1, 2, 3, 1 with opacity 3, 2, 1, 0, 3 at 2 bits gives 0x36, 0x9c,
        // 0x70.
        for (uint32_t x = 0; x < m_width; ++x) {
            for (size_t j = 0; j < planes; ++j) {
                uint16_t v = 0;
                m_readers[j]->readSample(v);
                m_writer->writeSample(v);
            }
        }
        m_writer->flush();
    }

private:
    // Gathers one frame per plane, tests them against the first one and then allocates the row
    // buffers. Unlike the recombine-alpha reader it converts nothing: planes that differ are
    // refused, not scaled.
    bool setUp(const CClassParams& params) {
        const auto* p = dynamic_cast<const Pack::CRecordFrameParams<IDOMRecombineImage::Data>*>(&params);
        if (!p || !p->factory) return false;
        const IDOMRecombineImage::Data& r = p->record;
        m_factory = p->factory;
        m_space = r.colorSpace;
        // Counts the colour planes alone; the opacity image is held apart in the record. Three
        // images for a CMYK space are refused here.
        if (!m_space || m_space->getNumComponents() != r.channelImages.size()) return false;
        for (const shared_ptr<IDOMImage>& image : r.channelImages) {
            if (!image) return false;
            m_planes.push_back(image->getImageFrame(m_factory));
        }
        m_extra = eImageExtraChannelNone;
        if (r.extraImage) {
            m_extra = r.extraIsMask ? eImageExtraChannelMask : eImageExtraChannelAlpha;
            // Added last, so its sample comes after the colour samples of each pixel, and the loop
            // below checks it just like a colour plane.
            m_planes.push_back(r.extraImage->getImageFrame(m_factory));
        }
        uint32_t rowSize = 0;
        for (size_t i = 0; i < m_planes.size(); ++i) {
            const shared_ptr<IImageFrame>& plane = m_planes[i];
            // Catches an image that gave no frame, and a gray image with an extra channel of its
            // own, which counts as two channels.
            if (!plane || plane->getNumChannels() != 1) return false;
            // The first plane supplies depth, size and resolution for the whole frame, and each
            // later plane must equal it exactly.
            if (i == 0) {
                m_bpc = plane->getBPC();
                m_width = plane->getWidth();
                m_height = plane->getHeight();
                m_xres = plane->getXResolution();
                m_yres = plane->getYResolution();
            } else if (plane->getBPC() != m_bpc || plane->getWidth() != m_width || plane->getHeight() != m_height ||
                       plane->getXResolution() != m_xres || plane->getYResolution() != m_yres) {
                return false;
            }
            // The interleaving reads width samples from each plane's row.
            if (!Pack::sourceRowsFit(*plane, 1)) return false;
            // Planes may pad their rows differently. The longest row sizes all the buffers, so the
            // length passed to a plane can exceed what that plane needs.
            rowSize = std::max(rowSize, plane->getRawBytesPerRow());
        }
        const uint32_t planes = uint32_t(m_planes.size());
        // Tested before any row buffer is allocated. The plane count can be zero when the space
        // has no components and there is no opacity image.
        if (planes == 0 || m_width == 0 || !Pack::rowFits(m_width, planes, m_bpc)) return false;
        m_rows.resize(planes);
        for (CKPLBuffer& row : m_rows) {
            row = CKPLBuffer(rowSize);
            row.zero();
        }
        // readScanLine makes the same choice by depth and uses m_readers and m_writer without a
        // null test, so the two conditions have to change together.
        if (m_bpc != 8 && m_bpc != 16) {
            m_readers.resize(planes);
            for (shared_ptr<IBitSampleReader>& reader : m_readers)
                if (!IBitSampleReader::create(m_bpc, reader)) return false;
            if (!IBitSampleWriter::create(m_bpc, m_writer)) return false;
        }
        m_scanLine = uint32_t(imageScanLineSize(m_width, planes, m_bpc));
        return true;
    }

    IKPLClassFactory* m_factory = nullptr;
    uint32_t m_width = 0, m_height = 0;
    // Starting values that the first plane's resolution replaces in setUp.
    double m_xres = 96.0, m_yres = 96.0;
    uint8_t m_bpc = 0;
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_scanLine = 0;
    int32_t m_extra = eImageExtraChannelNone;
    // Colour planes in component order, then the opacity plane if there is one. m_rows, and
    // m_readers where they are used, run parallel to it by index.
    std::vector<shared_ptr<IImageFrame>> m_planes;
    std::vector<shared_ptr<IBitSampleReader>> m_readers;
    shared_ptr<IBitSampleWriter> m_writer;
    std::vector<CKPLBuffer> m_rows;
};

}  // namespace

void CRecombineImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                                    const IDOMRecombineImage::Data& record,
                                    const shared_ptr<IDOMImageProperties>& properties) {
    using Decoder = Pack::CRecordFrameDecoder<IDOMRecombineImage::Data, CRecombineImageFrameReader>;
    // Ties the record type to the frame reader above; planes that its init refuses surface as
    // error 2602 from getFrame.
    Decoder::make(out, factory, record, properties, CClassID(0x503d9722, 0x7bc84530, 0x9e10e45f, 0x99fbdbb4), kPlace);
}

}  // namespace KPL
