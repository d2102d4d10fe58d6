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

class CDomDvImageHandler : public virtual KPL::IRCObject {
public:
    void init(const KPL::shared_ptr<CDomDevice>& device, const KPL::CTransformMatrix<double>& inverseBase,
              const ImageRecord* image, bool expanded);
    int32_t addData(const ImageRecord* block);
    bool isImageMask() const { return m_mask; }
    // Error 99 when no row arrived.
    KPL::shared_ptr<KPL::IDOMBrush> getBrush();
    // From image sample space to the builder's content space.
    const KPL::CTransformMatrix<double>& getTransform() const { return m_transform; }

private:
    KPL::shared_ptr<CDomDevice> m_device;
    bool m_mask = false;
    KPL::shared_ptr<CDomDvImageDataReceiver> m_receiver;
    KPL::CTransformMatrix<double> m_transform;
    KPL::RectTmpl<double> m_rect;
};

}  // namespace TulnOrvo
