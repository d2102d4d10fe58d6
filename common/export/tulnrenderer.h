// What the GPU renderer shares with the CPU renderer's interface: the
// description of one output channel's memory, and the halftone screens of the
// screened renders of the interpreter bridge.
#pragma once

#include <cstdint>
#include <vector>

#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {
class IDOMColorSpace;
class IDOMImage;
class IDOMNode;
class ISession;
}  // namespace KPL

namespace TulnOrvo {

class IOptionalContent;
class IProgressMonitor;

// Renders DOM content through an interpreter instance of its own, made when
// first needed: every render copies the content within the source rectangle
// (a negative width or height: the whole page, or the node's bounds) onto a
// new page of the rectangle's size and forwards to the instance's render
// operation of the same name, under the renderer's lock. Errors (place
// "tulnorvo\\tulnrender"): those of the instance's operations, 2 without a
// node or session, 16 for missing arguments.
class ITulnRenderer : public virtual KPL::IRCObject {
public:
    // One channel's destination: the sample of pixel (x, y) lies at
    // buffer + byteOffset + y * rowStride + x * pixelStride (the sample size
    // when pixelStride is 0). Strides may be negative.
    struct CFrameBufferInfo {
        uint8_t* buffer = nullptr;
        uint32_t byteOffset = 0;
        int32_t rowStride = 0;
        int32_t pixelStride = 0;
    };

    // A halftone screen for a screened render; the kinds below.
    class IHalftone {
    public:
        virtual ~IHalftone() = default;
    };
    // The default spot function at the frequency (lines per inch), angle 45.
    class CSpotHalftone : public IHalftone {
    public:
        CSpotHalftone() = default;
        CSpotHalftone(float lpi, bool fullResolution)
            : frequency(lpi), useFullResolutionForImageFlattening(fullResolution) {}
        float frequency = 60.0f;
        bool useFullResolutionForImageFlattening = false;
    };
    // Spot screens of one frequency at an angle per colorant (3 or 4).
    class CColorSpotHalftone : public IHalftone {
    public:
        float frequency = 60.0f;
        std::vector<float> angles;
        bool useFullResolutionForImageFlattening = false;
    };
    // A threshold array of width x height bytes, row by row.
    class CThresholdArrayHalftone : public IHalftone {
    public:
        CThresholdArrayHalftone() = default;
        CThresholdArrayHalftone(uint32_t w, uint32_t h, const KPL::CKPLVector<unsigned char>& values)
            : width(w), height(h), thresholds(values.begin(), values.end()) {}
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> thresholds;
    };
    // A threshold array per colorant (3 or 4).
    class CColorThresholdArrayHalftone : public IHalftone {
    public:
        std::vector<CThresholdArrayHalftone> arrays;
    };
    // One level for every pixel.
    class CThresholdHalftone : public IHalftone {
    public:
        uint8_t level = 128;
    };
    // Error diffusion into drops of 1 to 8 sizes.
    class CEDSHalftone : public IHalftone {
    public:
        uint32_t dropSizes = 1;
        uint32_t weightRows = 0, weightColumns = 0, pixelColumn = 0;
        uint8_t weights[20] = {};
        uint32_t denominator = 1;
        bool serpentine = false;
        float perturbation = 0.0f;
    };

    using Names = KPL::CKPLVector<KPL::KPLSysString>;
    using Rect = KPL::RectTmpl<double>;
    using OptionalContent = KPL::shared_ptr<IOptionalContent>;

    // The separations recombined into one image (DeviceRGB by default).
    virtual void renderPageToImage(const KPL::shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                   KPL::shared_ptr<KPL::IDOMImage>& image,
                                   const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint32_t resolution,
                                   uint32_t bitsPerComponent, bool alphaPlane, const Names& retainedSpots,
                                   const Names& droppedSpots, const OptionalContent& optionalContent,
                                   int32_t optionalContentEvent) = 0;
    // One image a separation, at width x height pixels (DeviceRGB by default).
    virtual void renderSeparationsToImages(const KPL::shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                           KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImage>>& images,
                                           const KPL::shared_ptr<KPL::IDOMColorSpace>& space, bool alphaAsSpot,
                                           uint32_t width, uint32_t height, uint32_t bitsPerComponent,
                                           const Names& retainedSpots, const Names& droppedSpots,
                                           const OptionalContent& optionalContent, int32_t optionalContentEvent,
                                           const Names& processColorNames, uint64_t bandSize) = 0;
    virtual void renderSeparationsToFrameBuffers(const KPL::shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                                 const KPL::CKPLVector<CFrameBufferInfo>& frameBuffers,
                                                 const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                 uint32_t bitsPerComponent, bool byteSwap, uint8_t antiAliasFactor,
                                                 uint32_t width, uint32_t height, const Names& retainedSpots,
                                                 const Names& droppedSpots, const OptionalContent& optionalContent,
                                                 int32_t optionalContentEvent, const Names& processColorNames,
                                                 bool alphaAsSpot, uint64_t bandSize) = 0;
    // renderPageToBuffer with the pixel stride of the target's component
    // count (3 without a target), components in order.
    virtual void renderPageToFrameBuffer(const KPL::shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                         void* buffer, uint32_t stride,
                                         const KPL::shared_ptr<KPL::IDOMColorSpace>& target, uint32_t width,
                                         uint32_t height, const OptionalContent& optionalContent,
                                         int32_t optionalContentEvent) = 0;
    virtual void renderPageToBuffer(const KPL::shared_ptr<KPL::IDOMNode>& node, const Rect& source, void* buffer,
                                    uint32_t stride, uint32_t pixelStride, bool reverseComponents, uint32_t width,
                                    uint32_t height, const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                    const OptionalContent& optionalContent, int32_t optionalContentEvent) = 0;
    virtual void renderAntiAliasedPage(const KPL::shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                       KPL::shared_ptr<KPL::IDOMImage>& image, uint32_t resolution,
                                       uint8_t superSample) = 0;
    // Screened (DeviceGray by default).
    virtual void renderScreenedPage(const KPL::shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImage>>& images,
                                    const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint32_t resolution,
                                    const IHalftone* halftone, bool colorManaged,
                                    const OptionalContent& optionalContent, int32_t optionalContentEvent) = 0;
    virtual void renderScreenedPageToBuffers(const KPL::shared_ptr<KPL::IDOMNode>& node, const Rect& source,
                                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                             const KPL::CKPLVector<uint8_t*>& buffers,
                                             const KPL::CKPLVector<int32_t>& strides, uint32_t width,
                                             uint32_t height, const IHalftone* halftone, bool colorManaged,
                                             const OptionalContent& optionalContent,
                                             int32_t optionalContentEvent) = 0;
    // A new value makes the next render use a new instance.
    virtual void setTrueTypeNotDef(bool value) = 0;
    virtual void setCompressIntermediateData(bool value) = 0;
    // The pure-black switches for text and graphics.
    virtual void setColourManagementFlags(bool text, bool graphics) = 0;
    // The target's profile also stands for its family's input.
    virtual void setThirdRenderFlag(bool value) = 0;

    // Error 2 without a root; the monitor is handed to every render.
    static KPL::shared_ptr<ITulnRenderer> create(const KPL::shared_ptr<KPL::ISession>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& monitor);
};

}  // namespace TulnOrvo
