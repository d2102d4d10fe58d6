// One decoded image in progress: the handler holds its placement and makes
// its brush; the receiver writes its rows into a raw image.
#pragma once

#include <cstdint>
#include <vector>

#include "dombrush.h"
#include "domimage.h"
#include "kplgeometry.h"
#include "kplimageframe.h"
#include "kplrcobject.h"

struct ImageRecord;

namespace TulnOrvo {

class CDomDevice;

class CDomDvImageDataReceiver : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<CDomDvImageDataReceiver> create(const KPL::shared_ptr<CDomDevice>& device,
                                                           const ImageRecord* image, bool mask, bool expanded);
    void init(const KPL::shared_ptr<CDomDevice>& device, const ImageRecord* image, bool mask, bool expanded);
    // Writes the block's rows that come after the last one written; the last row index.
    int32_t addData(const ImageRecord* block);
    // Pads the missing rows, closes the image and shares it through the device's cache.
    KPL::shared_ptr<KPL::IDOMImage> finish();
    int32_t getRowsWritten() const { return m_lastRow + 1; }

private:
    void writeBlankRow();

    KPL::shared_ptr<CDomDevice> m_device;
    bool m_mask = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_repack = false;
    std::vector<uint8_t> m_repackBuffer;
    std::vector<uint8_t> m_blank;
    KPL::shared_ptr<KPL::IDOMImage> m_image;
    KPL::shared_ptr<KPL::IImageFrameWriter> m_writer;
    int32_t m_lastRow = -1;
};

// What the builder asks of the image in progress.
class IDomDvImageHandler : public virtual KPL::IRCObject {
public:
    // The last row index written.
    virtual int32_t addData(const ImageRecord* block) = 0;
    virtual bool isImageMask() const = 0;
    virtual KPL::shared_ptr<KPL::IDOMBrush> getBrush() = 0;
    // a, b, c, d, e, f: from image sample space to the builder's content space.
    virtual void getTransform(double out[6]) const = 0;
};

class CDomDvImageHandler : public IDomDvImageHandler {
public:
    void init(const KPL::shared_ptr<CDomDevice>& device, const KPL::CTransformMatrix<double>& inverseBase,
              const ImageRecord* image, bool expanded);
    int32_t addData(const ImageRecord* block) override;
    bool isImageMask() const override { return m_mask; }
    // Error 99 when no row arrived.
    KPL::shared_ptr<KPL::IDOMBrush> getBrush() override;
    void getTransform(double out[6]) const override {
        const double m[6] = {m_transform.xx, m_transform.xy, m_transform.yx,
                             m_transform.yy, m_transform.dx, m_transform.dy};
        for (int i = 0; i < 6; ++i) out[i] = m[i];
    }

private:
    KPL::shared_ptr<CDomDevice> m_device;
    bool m_mask = false;
    KPL::shared_ptr<CDomDvImageDataReceiver> m_receiver;
    KPL::CTransformMatrix<double> m_transform;
    KPL::RectTmpl<double> m_rect;
};

}  // namespace TulnOrvo
