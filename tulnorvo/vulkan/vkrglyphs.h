// Glyph-run handlers of the scene build: a run becomes glyph shapes, each
// scan-converted once per glyph and matrix, kept in the renderer's shape
// cache and placed at whole device pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "domfont.h"
#include "domglyphs.h"
#include "domimage.h"
#include "domshape.h"
#include "kplbuffer.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "transformstate.h"
#include "vkrscene.h"

namespace KPL {
class IDOMMaskedBrush;
class IDOMType3Font;
}  // namespace KPL

namespace TulnOrvo {

class CVulkanRenderer;

inline constexpr const char* kVkRGlyphsPlace = "tulnorvo\\vulkan\\vkrscene-glyphs";

// A running 64-bit key of the glyph caches, extended through hashlittle2
// (the low word first).
struct CVkRGlyphKey {
    uint32_t low = 0, high = 0;
    explicit CVkRGlyphKey(uint64_t start = 0) : low(uint32_t(start)), high(uint32_t(start >> 32)) {}
    void add(const void* data, size_t size) { KPL::hashLittle2(data, size, &low, &high); }
    void add32(uint32_t v) { add(&v, 4); }
    void add64(uint64_t v) { add(&v, 8); }
    void addDouble(double v) { add(&v, 8); }
    uint64_t value() const { return (uint64_t(high) << 32) | low; }
};
// The glyph record's bounding box and name added to a key through hashData64.
uint64_t addGlyphBoxAndName(uint64_t key, const KPL::IDOMGlyph::Data& glyph);

// The glyphs of one run as placed shapes. A handler lives for one run.
class CVkRFontHandler {
public:
    // An empty factory reference is error 16.
    CVkRFontHandler(const KPL::shared_ptr<KPL::IKPLClassFactory>& factory, CVulkanRenderer& renderer);
    virtual ~CVkRFontHandler();
    CVkRFontHandler(const CVkRFontHandler&) = delete;
    CVkRFontHandler& operator=(const CVkRFontHandler&) = delete;

    // Clears `out` and appends the run's glyphs that cover pixels of the clip,
    // in run order. The matrix maps onto the whole page; shapes and offsets
    // are in tile pixels, the tile's corner being (originX, originY).
    virtual void renderGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, const CTransformState& transform,
                              const KPL::shared_ptr<KPL::IDOMShape>& clip, std::vector<CVkRPlacedShape>& out) = 0;
    void setOrigin(int32_t x, int32_t y) noexcept {
        m_originX = x;
        m_originY = y;
    }

protected:
    // Places a clone of the cached shape at page pixel (x, y) inside the clip;
    // nothing when no pixel is left.
    void place(const KPL::shared_ptr<KPL::IDOMShape>& cached, int64_t x, int64_t y,
               const KPL::shared_ptr<KPL::IDOMShape>& clip, std::vector<CVkRPlacedShape>& out) const;

    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    CVulkanRenderer& m_renderer;
    int32_t m_originX = 0;
    int32_t m_originY = 0;
};

// Fonts whose glyphs are outlines (TrueType, OpenType, CFF) through the font library.
class COpenTypeHandler : public CVkRFontHandler {
public:
    using CVkRFontHandler::CVkRFontHandler;
    void renderGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, const CTransformState& transform,
                      const KPL::shared_ptr<KPL::IDOMShape>& clip, std::vector<CVkRPlacedShape>& out) override;
    // CJK fonts are scan-converted in their own mode.
    bool isCJKFont(const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t faceIndex);
};

// Type 3 fonts: every glyph's content reduced to its coverage, in raster
// pixels of the glyph's snapped box.
class CType3Handler : public CVkRFontHandler {
public:
    CType3Handler(const KPL::shared_ptr<KPL::IKPLClassFactory>& factory, CVulkanRenderer& renderer);
    ~CType3Handler() override;
    void renderGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, const CTransformState& transform,
                      const KPL::shared_ptr<KPL::IDOMShape>& clip, std::vector<CVkRPlacedShape>& out) override;

    // An image frame as 8-bit samples in memory.
    class CUnpackedImage : public virtual KPL::IRCObject {
    public:
        static KPL::shared_ptr<CUnpackedImage> create(KPL::IKPLClassFactory* factory,
                                                      const KPL::shared_ptr<KPL::IImageFrame>& frame);
        void unpack(const KPL::shared_ptr<KPL::IImageFrame>& frame);

        KPL::IKPLClassFactory* factory = nullptr;
        KPL::CKPLBuffer samples;
        uint32_t width = 0;
        uint32_t height = 0;
        uint8_t channels = 0;
        uint32_t stride = 0;
        float xResolution = 0.0f;
        float yResolution = 0.0f;
    };

    // The box (glyph space of the FontMatrix) widened to whole units plus one on each side.
    static KPL::RectTmpl<double> snapGlyphBox(const KPL::RectTmpl<double>& box, const KPL::CTransformMatrix<double>& fm);
    KPL::shared_ptr<KPL::IDOMShape> uniteGlyphShapes(const std::vector<CVkRPlacedShape>& shapes);
    // The raster rows of a mask sampled at pixel centres (N: raster to image pixels).
    KPL::shared_ptr<KPL::IDOMShape> rasteriseImageMask(const KPL::shared_ptr<KPL::IDOMShape>& area,
                                                       const CUnpackedImage& image,
                                                       const KPL::CTransformMatrix<double>& inverse);
    // The covered (zero) bytes of a raster of the handler's size as a shape.
    // An 8-bit gray image over the raster's bytes (null past what an
    // in-memory image holds).
    KPL::shared_ptr<KPL::IDOMImage> makeRasterImage(const uint8_t* bytes, uint32_t width, uint32_t height,
                                                    uint8_t bitsPerComponent);
    KPL::shared_ptr<KPL::IDOMShape> makeShapeFromRaster(const KPL::shared_ptr<KPL::IDOMImage>& image);
    void setRasterSize(uint32_t width, uint32_t height) noexcept {
        m_rasterWidth = width;
        m_rasterHeight = height;
    }
    const KPL::shared_ptr<KPL::IDOMShape>& getAccumulated() const noexcept { return m_accumulated; }

private:
    void renderNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                    const KPL::shared_ptr<KPL::IDOMShape>& clip);
    void renderChildren(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                        const KPL::shared_ptr<KPL::IDOMShape>& clip);
    void renderCharPathGroup(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                             const KPL::shared_ptr<KPL::IDOMShape>& clip);
    void renderGlyphsNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                          const KPL::shared_ptr<KPL::IDOMShape>& clip);
    void renderPath(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                    const KPL::shared_ptr<KPL::IDOMShape>& clip);
    void addShape(const KPL::shared_ptr<KPL::IDOMShape>& shape);
    void fillShape(const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                   const KPL::CTransformMatrix<double>& matrix);
    void addImageMask(const KPL::shared_ptr<KPL::IDOMShape>& area, const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                      const KPL::CTransformMatrix<double>& matrix);
    KPL::shared_ptr<KPL::IDOMShape> narrowClip(const KPL::shared_ptr<KPL::IDOMPathGeometry>& clipGeometry,
                                               const KPL::CTransformMatrix<double>& matrix,
                                               const KPL::shared_ptr<KPL::IDOMShape>& clip);
    static bool isOutsideClip(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::CTransformMatrix<double>& matrix,
                              const KPL::shared_ptr<KPL::IDOMShape>& clip);

    KPL::shared_ptr<KPL::IDOMColorSpace> m_gray;
    uint32_t m_rasterWidth = 0;
    uint32_t m_rasterHeight = 0;
    KPL::shared_ptr<KPL::IDOMShape> m_accumulated;
    // How deep this handler sits in Type 3 runs shown by Type 3 glyphs.
    uint32_t m_depth = 0;

public:
    // Type 3 glyphs showing Type 3 runs nest at most this deep (error 16).
    static constexpr uint32_t kMaxDepth = 16;
};

}  // namespace TulnOrvo
