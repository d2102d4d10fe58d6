// Ternary raster operations (ROP3) of PCL content, and the opaque painter
// that renders the operands they combine.
//
// Each of the 256 codes is one immutable object behind IRop; getRop3 hands
// it out. Bit b of result[i] is bit (p * 4 + s * 2 + d) of the code, where
// p, s and d are bit b of pattern[i], source[i] and destination[i]: the
// bytes P = 0xF0, S = 0xCC, D = 0xAA combine to the code itself. All eight
// bits of a byte are treated alike; what they mean is the caller's business.
//
// Threads: any, at any time (the objects and their table are constant
// initialised). Nothing here fails.
#pragma once

#include <cstdint>

#include "kplbuffer.h"
#include "kplgeometry.h"
#include "kplrcobject.h"

namespace KPL {
class TulnPool;
class IDOMBrush;
class IDOMCharPathGroup;
class IDOMColorSpace;
class IDOMFixedPage;
class IDOMGlyphs;
class IDOMGroup;
class IDOMImage;
class IDOMImageBrush;
class IDOMMaskedBrush;
class IDOMNode;
class IDOMPathGeometry;
class IDOMPathNode;
class IDOMShape;
class IDOMSolidColorBrush;
class IDOMTilingPatternBrush;
class IDOMVisualBrush;
class IImageFrame;
class ITulnUserToken;
}  // namespace KPL

namespace TulnOrvo {

class ITulnOrvo;

class IRop {
public:
    // Whether the result depends on the operand for some values of the other
    // two. An operand that is not used is never read: its row may be null.
    virtual bool usesPattern() const = 0;
    virtual bool usesSource() const = 0;
    virtual bool usesDestination() const = 0;
    // count bytes of each row; result may be the very row of an operand
    // (rows that overlap only partly are not supported).
    virtual void combine(uint32_t count, uint8_t* result, const uint8_t* pattern, const uint8_t* source,
                         const uint8_t* destination) const = 0;

protected:
    constexpr IRop() = default;
    // The objects live for the whole process and are never deleted through this.
    ~IRop() = default;
};

// The object of a code, never null; the same pointer on every call.
IRop* getRop3(uint8_t code) noexcept;

// Paints DOM content opaquely into 8-bit gray or RGB buffers (additive, 255
// white): every mark overwrites the whole pixels its shape covers with its
// colour or image samples; no blending, opacity, anti-aliasing or halftone.
// Accepts fixed pages, visual roots, groups, char-path groups, glyph runs and
// path nodes painted with solid, image, masked, visual and tiling brushes;
// tiling patterns and the glyph masks of Type 3 runs with other than solid
// fills go through a pooled interpreter instance.
//
// Matrices map the user space of a node's parent onto buffer pixels; every
// shape has the resolution 96 (one unit a pixel). The clip handed in must lie
// inside the buffer; no pixel outside the buffer is ever written (spans are
// cut at the width, a row at or past the height is refused).
//
// Threads: one thread at a time per renderer. Errors (KPL::CKPLError, places
// "common\\roprender\\roprender" and "common\\export\\roprender"): 16 null
// arguments and spans past the buffer, 15 after painting a node marked
// "RopRenderStop", 99 with a text for content it cannot paint, 2 a failed
// copy or a temporary buffer read past its end.
class CRopRenderer {
public:
    // The caller's pixels: pixel (x, y) starts at x * components + y * stride.
    struct CFrameBuffer {
        uint8_t* data = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t stride = 0;
        uint32_t components = 0;  // 1 gray, 3 red, green, blue
        // Error 16 when x > width or y > height (the end positions are valid addresses).
        uint8_t* getPixel(uint32_t x, uint32_t y) const;
    };

    // One image frame held in memory at 8 bits per sample.
    class CUnpackedImage : public virtual KPL::IRCObject {
    public:
        // Error 16 without root or frame; 99 "Unexpected raw bytes per row in
        // image" for rows shorter than the pixels need, before any is read.
        static KPL::shared_ptr<CUnpackedImage> create(const CRopRenderer& renderer,
                                                      KPL::shared_ptr<KPL::IImageFrame> frame);
        // Null outside the image.
        const uint8_t* getPixel(uint32_t u, uint32_t v) const;

        KPL::CKPLBuffer pixels;
        uint32_t width = 0;
        uint32_t height = 0;
        uint8_t samplesPerPixel = 0;
        uint32_t bytesPerRow = 0;
        float xResolution = 96.0f;
        float yResolution = 96.0f;

    private:
        void unpack(const CRopRenderer& renderer, KPL::shared_ptr<KPL::IImageFrame> frame);
    };

    using Matrix = KPL::CTransformMatrix<double>;
    using ShapePtr = KPL::shared_ptr<KPL::IDOMShape>;
    using SpacePtr = KPL::shared_ptr<KPL::IDOMColorSpace>;

    CRopRenderer();
    ~CRopRenderer();
    CRopRenderer(const CRopRenderer&) = delete;
    CRopRenderer& operator=(const CRopRenderer&) = delete;

    // Binds the renderer to the root (error 16 without it); may be called again.
    void init(const KPL::shared_ptr<ITulnOrvo>& root);

    // Paints the node and its subtree.
    void renderNode(const KPL::shared_ptr<KPL::IDOMNode>& node, CFrameBuffer& frame, const SpacePtr& space,
                    const Matrix& matrix, const ShapePtr& clip);
    void render(const KPL::shared_ptr<KPL::IDOMNode>& node, CFrameBuffer& frame, const SpacePtr& space,
                const Matrix& matrix, const ShapePtr& clip) {
        renderNode(node, frame, space, matrix, clip);
    }

    // The pixels a geometry covers under the matrix; an axis-aligned
    // rectangle becomes the whole-pixel rectangle of its snapped edges.
    static ShapePtr shapeFromGeometry(const KPL::shared_ptr<ITulnOrvo>& root,
                                      const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry, const Matrix& matrix,
                                      float resolution);
    static ShapePtr getGeometryShape(const KPL::shared_ptr<ITulnOrvo>& root,
                                     const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry, const Matrix& matrix,
                                     float resolution);
    // The whole-pixel box of a rectangle under the matrix and the scale
    // resolution / 96; {0, 0, -1, -1} for an empty rectangle.
    static KPL::RectTmpl<double> getDeviceBounds(const KPL::RectTmpl<double>& rect, const Matrix& matrix,
                                                 float resolution);
    static KPL::RectTmpl<double> getDeviceRect(const KPL::RectTmpl<double>& rect, const Matrix& matrix,
                                               float resolution) {
        return getDeviceBounds(rect, matrix, resolution);
    }
    // v rounded to the nearest whole number when within tolerance of it.
    static double snapToInteger(double v, double tolerance);
    // False when the node or a brush it paints with holds what the walk
    // refuses (gradients, shadings and other brushes, transparency groups,
    // forms and other node kinds); content nested past the walk's bound is
    // left to the walk, which refuses it with its own message.
    static bool canPaint(const KPL::shared_ptr<KPL::IDOMNode>& node);

    void fillShape(const ShapePtr& shape, const KPL::shared_ptr<KPL::IDOMBrush>& brush, const SpacePtr& space,
                   int32_t intent, const Matrix& matrix, CFrameBuffer& frame);

    // The steps of the walk and the paints, public for the flattener's and
    // the tests' use.
    void renderChildren(const KPL::shared_ptr<KPL::IDOMNode>& node, CFrameBuffer& frame, const SpacePtr& space,
                        const Matrix& matrix, const ShapePtr& clip);
    void renderCharPathGroup(const KPL::shared_ptr<KPL::IDOMCharPathGroup>& group, CFrameBuffer& frame,
                             const SpacePtr& space, const Matrix& matrix, const ShapePtr& clip);
    void renderGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, CFrameBuffer& frame, const SpacePtr& space,
                      const Matrix& matrix, const ShapePtr& clip);
    void renderType3Glyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, CFrameBuffer& frame,
                           const SpacePtr& space, const Matrix& matrix, const ShapePtr& clip);
    void renderPath(const KPL::shared_ptr<KPL::IDOMPathNode>& path, CFrameBuffer& frame, const SpacePtr& space,
                    const Matrix& matrix, const ShapePtr& clip);
    // The clip intersected with the node's own clip geometry under the
    // matrix (the clip itself when the node has none).
    ShapePtr applyNodeClip(const KPL::shared_ptr<KPL::IDOMGroup>& node, const Matrix& matrix,
                           const ShapePtr& clip) const;
    ShapePtr applyNodeClip(const KPL::shared_ptr<KPL::IDOMGlyphs>& node, const Matrix& matrix,
                           const ShapePtr& clip) const;
    ShapePtr applyNodeClip(const KPL::shared_ptr<KPL::IDOMPathNode>& node, const Matrix& matrix,
                           const ShapePtr& clip) const;
    static bool isClippedOut(const KPL::shared_ptr<KPL::IDOMNode>& node, const Matrix& matrix, const ShapePtr& clip);

    void fillSolid(const ShapePtr& shape, const KPL::shared_ptr<KPL::IDOMSolidColorBrush>& brush,
                   const SpacePtr& space, int32_t intent, CFrameBuffer& frame);
    void fillImageBrush(const ShapePtr& shape, const KPL::shared_ptr<KPL::IDOMImageBrush>& brush,
                        const SpacePtr& space, int32_t intent, const Matrix& matrix, CFrameBuffer& frame);
    void fillMaskedBrush(const ShapePtr& shape, const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                         const SpacePtr& space, int32_t intent, const Matrix& matrix, CFrameBuffer& frame);
    void fillSolidThroughMask(const ShapePtr& shape, const CUnpackedImage& mask,
                              const KPL::shared_ptr<KPL::IDOMSolidColorBrush>& brush, const SpacePtr& space,
                              int32_t intent, const Matrix& deviceToMask, CFrameBuffer& frame);
    void fillBrushThroughMask(const ShapePtr& shape, const CUnpackedImage& mask,
                              const KPL::shared_ptr<KPL::IDOMBrush>& brush, const SpacePtr& space, int32_t intent,
                              const Matrix& matrix, const Matrix& deviceToMask, CFrameBuffer& frame);
    void fillVisualBrush(const ShapePtr& shape, const KPL::shared_ptr<KPL::IDOMVisualBrush>& brush,
                         const SpacePtr& space, const Matrix& matrix, CFrameBuffer& frame);
    void fillTilingPatternBrush(const ShapePtr& shape, const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& brush,
                                const SpacePtr& space, const Matrix& matrix, CFrameBuffer& frame);

    // Nearest-sample copies of an image into the shape's pixels, N mapping
    // pixel centres to image coordinates: a translation copies runs, an
    // axis-aligned scale steps per row and column, a quarter turn swaps them,
    // anything else maps every pixel.
    static void blitImageUnscaled(const ShapePtr& shape, const CUnpackedImage* image, const Matrix& n,
                                  CFrameBuffer& frame);
    static void blitImageScaled(const ShapePtr& shape, const CUnpackedImage* image, const Matrix& n,
                                CFrameBuffer& frame);
    static void blitImageSwapped(const ShapePtr& shape, const CUnpackedImage* image, const Matrix& n,
                                 CFrameBuffer& frame);
    static void blitImageTransformed(const ShapePtr& shape, const CUnpackedImage* image, const Matrix& n,
                                     CFrameBuffer& frame);
    // Which of the four a device-to-image matrix takes: 0 unscaled, 1 scaled,
    // 2 swapped, 3 transformed.
    static int chooseBlit(const Matrix& n);

    const KPL::shared_ptr<ITulnOrvo>& getRoot() const { return sdk; }

    // What renders the small pages of tiling patterns and glyph masks:
    // width x height pixels of the space's components, rows width *
    // components bytes apart. By default a pooled interpreter instance.
    class IPageRasteriser {
    public:
        virtual ~IPageRasteriser() = default;
        virtual void renderPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page, const SpacePtr& space,
                                uint8_t* buffer, uint32_t width, uint32_t height, uint32_t components) = 0;
        // The page's separations at the resolution recombined into one
        // 8-bit image of the space, without alpha or spots (glyph masks).
        virtual KPL::shared_ptr<KPL::IDOMImage> renderRecombinedPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page,
                                                                     const SpacePtr& space, uint32_t resolution) = 0;
    };
    // Not owned; null for the pool.
    void setPageRasteriser(IPageRasteriser* rasteriser) { pageRasteriser = rasteriser; }
    // Through the pool, with this renderer's token; the instance goes back
    // also when the rendering fails.
    void renderPageThroughPool(const KPL::shared_ptr<KPL::IDOMFixedPage>& page, const SpacePtr& space,
                               uint8_t* buffer, uint32_t width, uint32_t height, uint32_t components);
    KPL::shared_ptr<KPL::IDOMImage> renderRecombinedPageThroughPool(const KPL::shared_ptr<KPL::IDOMFixedPage>& page,
                                                                    const SpacePtr& space, uint32_t resolution);

private:
    // A new buffer of the page rendered at one pixel per unit.
    KPL::CKPLBuffer renderThroughInterpreter(const KPL::shared_ptr<KPL::IDOMFixedPage>& page,
                                             const SpacePtr& space, uint32_t width, uint32_t height,
                                             uint32_t components);
    ShapePtr nodeClip(const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry, const Matrix& matrix,
                      const ShapePtr& clip) const;

    KPL::shared_ptr<ITulnOrvo> sdk;
    KPL::TulnPool* tulnPool = nullptr;
    KPL::shared_ptr<KPL::ITulnUserToken> userToken;
    KPL::shared_ptr<KPL::IDOMColorSpace> grayColorSpace;
    KPL::shared_ptr<KPL::IDOMSolidColorBrush> blackBrush;
    IPageRasteriser* pageRasteriser = nullptr;
    uint32_t depth = 0;  // nesting of the walk, bounded against hostile content
};

}  // namespace TulnOrvo
