// Render requests: what a renderer is to make of one page's content
// (size, depth, colour set-up, the page area, anti-aliasing, alpha, extra
// colorant channels, tone curves, overprint colorants, optional content) and
// where the pixels go. The caller owns the record and fills its fields; the
// renderer reads it during one call and, for the image kinds, sets the
// result fields. Not shared between threads while a call runs.
//
// Output channels, in this order for every kind: one per component of the
// final colour space (or of the process colour space without one), one per
// spot colorant, then alpha when asked for. Every sample has `depth` bits.
#pragma once

#include <cstdint>

#include "domcolorspace.h"
#include "domimage.h"
#include "kplgeometry.h"
#include "kplstring.h"
#include "kplvector.h"
#include "optionalcontent.h"
#include "tulnrenderer.h"

namespace TulnOrvo {

class CRenderSpec {
public:
    CRenderSpec() = default;
    CRenderSpec(const CRenderSpec&) = default;
    CRenderSpec& operator=(const CRenderSpec&) = default;
    virtual ~CRenderSpec() = default;

    // The space the page is composited in (required).
    KPL::shared_ptr<KPL::IDOMColorSpace> processColorSpace;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t depth = 8;  // 8 or 16
    // The content area (1/96 inch) mapped onto width x height; the default is
    // empty and must be replaced.
    KPL::RectTmpl<double> sourceRect{0.0, 0.0, -1.0, -1.0};
    uint8_t antiAliasFactor = 1;  // 1 to 4 per axis
    bool alpha = false;
    // When set, the result is converted into it and gives the colour channels.
    KPL::shared_ptr<KPL::IDOMColorSpace> finalColorSpace;
    // Spot colorants with channels of their own (UTF-8 names).
    KPL::CKPLVector<KPL::KPLSysString> spotColorants;
    // Further colorants known to the render, without channels.
    KPL::CKPLVector<KPL::KPLSysString> extraColorants;
    // One curve per process component, then one per spot colorant; each at
    // most 4096 values.
    KPL::CKPLVector<KPL::CKPLVector<float>> toneCurves;
    // Spot colorants simulated by overprinting, with their colour values.
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> overprintColorants;
    // Merge overprint colorants in the process space (true) or after the
    // conversion to the final space (false).
    bool mergeInProcessSpace = false;
    KPL::shared_ptr<IOptionalContent> optionalContent;
    uint32_t optionalContentEvent = 0;  // 0 none, 1 view, 2 print, 3 export
};

// Every channel interleaved into one buffer: pixel (x, y) begins at
// buffer + y * rowStride + x * channels * depth / 8.
class CFrameBufferRenderSpec : public CRenderSpec {
public:
    uint8_t* buffer = nullptr;  // row 0: the top edge of sourceRect
    int32_t rowStride = 0;      // negative for bottom-up buffers
    // 16-bit samples in the machine's order (true) or high byte first.
    bool hostByteOrder = true;
};

// Each channel through its own description, in channel order.
class CFrameBuffersRenderSpec : public CRenderSpec {
public:
    KPL::CKPLVector<ITulnRenderer::CFrameBufferInfo> frameBuffers;
    bool hostByteOrder = true;
};

// One DOM image of every channel, set by the renderer.
class CImageRenderSpec : public CRenderSpec {
public:
    KPL::shared_ptr<KPL::IDOMImage> image;
    // Keep each channel LZ4-compressed in the temporary store.
    bool compressChannels = true;
};

// One single-channel DeviceGray image per channel, alpha last, set by the renderer.
class CImagesRenderSpec : public CRenderSpec {
public:
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImage>> images;
    bool compressChannels = true;
};

}  // namespace TulnOrvo
