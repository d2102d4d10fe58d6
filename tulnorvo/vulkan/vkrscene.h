// The GPU scene: what the renderer draws for one tile, or for the inside of a
// transparency group or soft mask. A scene is an ordered list of items in one
// colour space with the matrix from device pixels to normalised device
// coordinates; finishing it gathers every item's vertices (nested scenes
// included) into at most five vertex buffers.
//
// A scene and its items belong to the one thread that builds and draws them.
// Errors: place "tulnorvo\\vulkan\\vkrscene"; 16 for bad arguments, 99 for
// broken internal rules, 2 for failed clones.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "domcolor.h"
#include "domnode.h"
#include "dompath.h"
#include "domcolorspace.h"
#include "domshape.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplvector.h"
#include "vkrbuildscenestate.h"
#include "vkrcaches.h"

namespace TulnOrvo {

inline constexpr const char* kVkRScenePlace = "tulnorvo\\vulkan\\vkrscene";

class CTransformState;
class CVkRColourIntercepts;
class CVkRCommandBuffer;
class CVkRVertexCache;
class CVkRImage;
class CVkRUploadedImage;
class CVkRScene;

// A draw or commit range: a vertex buffer, its first index and index count.
struct CVkRVertexInfo {
    KPL::shared_ptr<CVkRVertexBuffer> buffer;
    uint32_t firstIndex = 0;
    uint32_t indexCount = 0;
};

// The paint of a brush: the DOM's blend mode, the alpha-is-shape, overprint,
// overprint-mode and colour-management bytes, and the painting node's own
// opacity, which multiplies the brush's.
struct CVkRPaintParams {
    int32_t blendMode = 1;
    uint8_t alphaIsShape = 0;
    uint8_t overprint = 0;
    uint8_t overprintMode = 0;
    uint8_t colourManagement = 0;
    float opacity = 1.0f;
};

// A shape placed at whole-pixel offsets (the glyphs of a run).
struct CVkRPlacedShape {
    int32_t x = 0;
    int32_t y = 0;
    KPL::shared_ptr<KPL::IDOMShape> shape;
};

// Vertex slots of scene finishing: 2, 4, 3, 5 and 6 floats per vertex.
using CVkRVertexSlots = std::array<CVkRVertexStaging, 5>;
using CVkRVertexBuffers = std::array<KPL::shared_ptr<CVkRVertexBuffer>, 5>;
// Vertex key -> the range of the scene's item that writes those vertices.
using CVkRSharedVertexMap = std::map<uint64_t, CVkRVertexInfo>;

enum EVkRSceneItemType : int32_t {
    kVkRFlatItem = 0,
    kVkRGroupItem = 1,
    kVkRSoftMaskItem = 2,
    kVkRConstantSoftMaskItem = 3,
    kVkRImageItem = 4,
    kVkRShadeItem = 5,
    kVkRUpdateScratchItem = 6,
};

class CVkRSceneItem {
public:
    CVkRSceneItem();
    virtual ~CVkRSceneItem();
    CVkRSceneItem(const CVkRSceneItem&) = delete;
    CVkRSceneItem& operator=(const CVkRSceneItem&) = delete;

    virtual int32_t getType() const = 0;
    // 0 opaque, 1 transparent, 2 textured, 3 per-vertex colour, 4 overprint.
    virtual int32_t getPipelineType() const = 0;
    virtual int32_t getCommitPipelineType() const { return getPipelineType(); }
    // Adds the item's vertex and index counts to the slots it writes.
    virtual void countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) = 0;
    // Writes exactly what it counted and sets its ranges' first index and count.
    virtual void fillVertices(CVkRVertexSlots& slots) = 0;
    // Takes the buffers of the slots it wrote.
    virtual void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                                  CVkRSharedVertexMap& shared) = 0;
    // Error 99 "Internal Error: Null vertex information in scene item" without a buffer.
    virtual const CVkRVertexInfo& getVertexInfo() const;
    virtual const CVkRVertexInfo& getCommitVertexInfo() const;
    // The item colour, one float per component of the scene colour space.
    virtual void fillPushBufferWithColours(void* buffer, uint32_t size) const = 0;
    // tx, ty; the base writes 8 zero bytes.
    virtual void fillPushBufferWithOffset(void* buffer, uint32_t size) const;
    // The 32-byte fragment block.
    virtual void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const = 0;
    virtual bool needsCommit() const { return transparent != 0; }
    virtual const float* getOverprintMask() const { return overprintMask; }
    // Back to the state after construction (the matrix is kept).
    virtual void reset() = 0;
    // The colour space of the item's colour (flat and shade items): it must
    // be the scene's own after interception.
    virtual KPL::IDOMColorSpace* itemColourSpace() const { return nullptr; }

    // The fragment block of constant transparency: alpha, shape 1, alpha-is-shape, mask.
    void writeTransparency(void* buffer, uint32_t size) const;

    // Links of the scene's list and of the drawing code's uncommitted list.
    CVkRSceneItem* previous = nullptr;
    CVkRSceneItem* next = nullptr;
    CVkRSceneItem* nextUncommitted = nullptr;
    const CVkRScene* owner = nullptr;
    // Device pixels to normalised device coordinates.
    KPL::CTransformMatrix<double> matrix;
    uint8_t transparent = 0;
    float sourceAlpha = 1.0f;
    int32_t blendMode = 1;
    uint8_t alphaIsShape = 0;
    float overprintMask[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    KPL::RectTmpl<int32_t> bounds;
    KPL::shared_ptr<KPL::IDOMShape> shape;
    CVkRVertexInfo drawRange;
    CVkRVertexInfo commitRange;

protected:
    void resetCommon();
};

class CVulkanRenderer;

// Appends the quad (x0, y0) (x1, y0) (x1, y1) (x0, y1), mapped through the
// matrix, and its six indices at the slot's cursors.
void writeVkRQuad(CVkRVertexStaging& slot, const KPL::CTransformMatrix<double>& matrix, int32_t x0, int32_t y0,
                  int32_t x1, int32_t y1);

// Stroke adjustment of thin strokes. A stroke whose pen, under the matrix
// from the path's space to device pixels, is narrower than about 1.4 pixels
// (under a shear or unequal scales, narrower than 0.9 pixels along each axis)
// is drawn as a hairline: the one pixel per row or column its centre line
// crosses, as the interpreter paints adjusted strokes. A covering rule would
// give a 0.8-pixel rule that straddles a pixel edge two rows.
bool strokeIsThin(double thickness, const KPL::CTransformMatrix<double>& toDevice);
// The node to stroke in place of the path when it asks for stroke adjustment
// (the node's stroke-adjustment field) and is thin under the matrix from its
// parent's space to device pixels, or is a zero-width hairline (thickness 0
// with the zero-width hairline flag; stroked as it is, its pen would be a
// pixel wide): a copy with a hairline pen, whose dashes keep their lengths
// and whose centre line takes the pixel after an edge it lies on; null
// otherwise.
KPL::shared_ptr<KPL::IDOMPathNode> adjustedThinStroke(KPL::IKPLClassFactory* factory,
                                                      const KPL::shared_ptr<KPL::IDOMPathNode>& path,
                                                      const KPL::CTransformMatrix<double>& parentToDevice);

class CVkRScene : public virtual KPL::IRCObject {
public:
    // The finished scene of a tile of width x height device pixels whose
    // top-left corner lies at (originX, originY) of the page that
    // pageToDevice maps the content onto; up to four separation names.
    static KPL::shared_ptr<CVkRScene> build(CVulkanRenderer& renderer, const KPL::shared_ptr<KPL::IDOMNode>& content,
                                            const KPL::shared_ptr<KPL::IDOMColorSpace>& processSpace,
                                            const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                                            const KPL::CKPLVector<KPL::KPLSysString>& separationNames,
                                            const KPL::CKPLVector<KPL::KPLSysString>& colorantNames, uint32_t width,
                                            uint32_t height, const KPL::CTransformMatrix<double>& pageToDevice,
                                            int32_t originX, int32_t originY, uint8_t makeAlpha,
                                            const KPL::shared_ptr<IOptionalContent>& optionalContent,
                                            uint32_t optionalContentEvent, uint8_t antiAliasFactor = 1);
    // The same for the content's area `source` (1/96 inch) onto the tile alone.
    static KPL::shared_ptr<CVkRScene> build(CVulkanRenderer& renderer, const KPL::shared_ptr<KPL::IDOMNode>& content,
                                            const KPL::shared_ptr<KPL::IDOMColorSpace>& processSpace,
                                            const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                                            const KPL::CKPLVector<KPL::KPLSysString>& separationNames,
                                            const KPL::CKPLVector<KPL::KPLSysString>& colorantNames, uint32_t width,
                                            uint32_t height, const KPL::RectTmpl<double>& source, uint8_t makeAlpha,
                                            const KPL::shared_ptr<IOptionalContent>& optionalContent,
                                            uint32_t optionalContentEvent);

    // Error 16 without factory, colour space or intercepts.
    static KPL::shared_ptr<CVkRScene> create(KPL::IKPLClassFactory* factory, const CVulkanDevice* device,
                                             const KPL::shared_ptr<KPL::IDOMColorSpace>& colourSpace,
                                             int32_t renderingIntent, int32_t blackPoint,
                                             const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                                             const KPL::CTransformMatrix<double>& matrix);
    CVkRScene() = default;
    ~CVkRScene() override;
    CVkRScene(const CVkRScene&) = delete;
    CVkRScene& operator=(const CVkRScene&) = delete;

    // Appends the item; the scene owns it from then on.
    void addItem(std::unique_ptr<CVkRSceneItem> item);
    // Gathers, uploads (one submission) and hands out the vertex data of
    // every item, nested scenes included.
    void finalize(const KPL::shared_ptr<CVkRCommandBuffer>& commandBuffer, CVkRVertexCache* cache);

    KPL::shared_ptr<KPL::IDOMColorSpace> getColorSpace() const;
    bool hasColorSpace() const noexcept { return bool(m_colourSpace); }
    const KPL::CTransformMatrix<double>& getMatrix() const noexcept { return m_matrix; }
    // The intent and black-point value of colour conversions into the parent's space.
    int32_t getRenderingIntent() const noexcept { return m_renderingIntent; }
    int32_t getBlackPoint() const noexcept { return m_blackPoint; }
    const KPL::shared_ptr<CVkRColourIntercepts>& getIntercepts() const noexcept { return m_intercepts; }
    KPL::IKPLClassFactory* getFactory() const noexcept { return m_factory.get(); }
    const CVulkanDevice* getDevice() const noexcept { return m_device; }
    CVkRSceneItem* getFirstItem() const noexcept { return m_first; }
    bool isEmpty() const noexcept { return m_first == nullptr; }
    bool isFinalized() const noexcept { return m_finalized; }
    uint32_t getItemCount() const noexcept { return m_count; }
    // True when every item is a flat fill that writes the target straight
    // (opaque, overprinted or not): such a scene needs neither the alpha nor
    // the scratch nor the soft-mask targets.
    bool drawsOpaque() const noexcept;

    // Builders: each appends the items of one DOM node or brush to the build
    // state's scene. A null scene, clip or node is error 16.
    static void buildNode(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                          const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& node);
    static void buildGroup(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                           const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& node);
    static void buildCharPathGroup(CVulkanRenderer& renderer, CVkRBuildSceneState& state,
                                   const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                   const KPL::shared_ptr<KPL::IDOMNode>& node);
    static void buildFormInstance(CVulkanRenderer& renderer, CVkRBuildSceneState& state,
                                  const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                  const KPL::shared_ptr<KPL::IDOMNode>& node);
    static void buildPath(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                          const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& node);
    // Transparency groups and canvases; maskedBrush: the content of a masked brush.
    static void buildTransparencyGroup(CVulkanRenderer& renderer, CVkRBuildSceneState& state,
                                       const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                       const KPL::shared_ptr<KPL::IDOMNode>& node, bool maskedBrush);
    static void buildFixedPage(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                               const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& page);
    static void buildBrush(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                           const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                           const CVkRPaintParams& paint);
    static void buildShapeList(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                               const std::vector<CVkRPlacedShape>& shapes, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                               const CVkRPaintParams& paint);
    // The blend mode drawn with: with separations the non-separable and
    // difference modes (11 to 16) become Normal; other values are error 16.
    static int32_t effectiveBlendMode(const CVkRBuildSceneState& state, int32_t blendMode);

    // The item walks of finishing, for the items that hold nested scenes.
    void countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared);
    void fillVertices(CVkRVertexSlots& slots);
    void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache, CVkRSharedVertexMap& shared);

private:
    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    const CVulkanDevice* m_device = nullptr;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_colourSpace;
    int32_t m_renderingIntent = 1;
    int32_t m_blackPoint = 0;
    KPL::shared_ptr<CVkRColourIntercepts> m_intercepts;
    bool m_finalized = false;
    KPL::CTransformMatrix<double> m_matrix;
    CVkRSceneItem* m_first = nullptr;
    CVkRSceneItem* m_last = nullptr;
    uint32_t m_count = 0;
};

// One shape in one solid colour: its span quads, with colour, opacity and
// overprint mask as push constants.
class CVkRSceneFlatItem : public CVkRSceneItem {
public:
    // The shape must not be empty, the colour given, the opacity 0 to 1 (else error 16).
    static std::unique_ptr<CVkRSceneFlatItem> create(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                     const KPL::CTransformMatrix<double>& transform,
                                                     const KPL::shared_ptr<KPL::IDOMColor>& colour, float opacity,
                                                     int32_t blendMode, bool alphaIsShape, bool softMaskInEffect,
                                                     bool transparencySeen, const float* overprintMask,
                                                     int32_t offsetX, int32_t offsetY);
    void init(const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::CTransformMatrix<double>& transform,
              const KPL::shared_ptr<KPL::IDOMColor>& colour, float opacity, int32_t blendMode, bool alphaIsShape,
              bool softMaskInEffect, bool transparencySeen, const float* overprintMask, int32_t offsetX,
              int32_t offsetY);

    int32_t getType() const override { return kVkRFlatItem; }
    int32_t getPipelineType() const override { return m_pipelineType; }
    void countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) override;
    void fillVertices(CVkRVertexSlots& slots) override;
    void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                          CVkRSharedVertexMap& shared) override;
    // Four-component colours are pushed as 1 - value: the images hold 1 - ink.
    void fillPushBufferWithColours(void* buffer, uint32_t size) const override;
    void fillPushBufferWithOffset(void* buffer, uint32_t size) const override;
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override;
    bool needsCommit() const override { return m_pipelineType == 1; }
    void reset() override;
    KPL::IDOMColorSpace* itemColourSpace() const override { return m_colourSpace.get(); }

    KPL::shared_ptr<KPL::IDOMColorSpace> getColorSpace() const;
    // The offset in clip coordinates: the integer offset through the matrix.
    void placedOffset(float offset[2]) const;
    uint32_t getQuadCount() const noexcept { return m_quadCount; }
    bool sharesVertices() const noexcept { return m_sharesVertices; }
    // The item writes its quads already moved by its offset into the scene's
    // own vertices (never shared or cached) and pushes a zero offset, so that
    // placed glyphs of one colour follow one another and draw as one. The
    // moved positions are the float sums the vertex stage would make.
    void setPlacesVertices() noexcept { m_placesVertices = true; }
    bool placesVertices() const noexcept { return m_placesVertices; }

private:
    bool m_sharesVertices = false;
    bool m_placesVertices = false;
    int32_t m_pipelineType = 0;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_colourSpace;
    float m_colour[32] = {};
    uint32_t m_quadCount = 0;
    int32_t m_offsetX = 0;
    int32_t m_offsetY = 0;
};

// Counts the nesting of the build's walk on this thread while a builder of
// nested content runs; error 99 past a bound (content that nests without end).
class CVkRBuildNesting {
public:
    CVkRBuildNesting();
    ~CVkRBuildNesting();
    CVkRBuildNesting(const CVkRBuildNesting&) = delete;
    CVkRBuildNesting& operator=(const CVkRBuildNesting&) = delete;
};

// The key under which the vertex cache holds a shape's quads under a transform.
uint64_t shapeVertexKey(const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::CTransformMatrix<double>& transform);

// A transparency group: a nested scene composited over the group rectangle.
class CVkRSceneGroupItem : public CVkRSceneItem {
public:
    // The shape must be a rectangle and the opacity 0 to 1 (else error 16).
    static std::unique_ptr<CVkRSceneGroupItem> create(const KPL::shared_ptr<CVkRScene>& scene,
                                                      const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                      const KPL::CTransformMatrix<double>& matrix, float opacity,
                                                      int32_t blendMode, bool alphaIsShape, bool isolated,
                                                      bool knockout);
    // A group over the rectangle with an empty nested scene in the current
    // scene's space: opacity 1, the blend mode, not isolated, not knockout.
    static std::unique_ptr<CVkRSceneGroupItem> createForRect(const CVkRBuildSceneState& state,
                                                             const KPL::RectTmpl<int32_t>& rect, int32_t blendMode);

    int32_t getType() const override { return kVkRGroupItem; }
    int32_t getPipelineType() const override { return 1; }
    void countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) override;
    void fillVertices(CVkRVertexSlots& slots) override;
    void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                          CVkRSharedVertexMap& shared) override;
    void fillPushBufferWithColours(void* buffer, uint32_t size) const override;
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override;
    void reset() override;

    KPL::shared_ptr<CVkRScene> getGroupScene() const;
    bool isIsolated() const noexcept { return m_isolated != 0; }
    bool isKnockout() const noexcept { return m_knockout != 0; }

private:
    KPL::shared_ptr<CVkRScene> m_scene;
    uint8_t m_isolated = 0;
    uint8_t m_knockout = 0;
};

// A soft mask: the mask value of every later item of the pass, computed from
// the mask group's luminosity or alpha through a transfer function.
class CVkRSceneSoftMaskItem : public CVkRSceneItem {
public:
    // The mask group's scene over `bounds`, which holds the rectangle `rect`;
    // opacity and backdrop in 0 to 1 (else error 16).
    void init(const KPL::shared_ptr<CVkRScene>& scene, const KPL::shared_ptr<KPL::IDOMShape>& rect,
              const KPL::CTransformMatrix<double>& matrix, const KPL::RectTmpl<int32_t>& bounds, float opacity,
              int32_t maskType, const KPL::shared_ptr<CVkRUploadedImage>& transfer, float backdrop);
    int32_t getType() const override { return kVkRSoftMaskItem; }
    int32_t getPipelineType() const override { return 2; }
    // A textured quad in vertex slot 1, then the mask group's items.
    void countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) override;
    void fillVertices(CVkRVertexSlots& slots) override;
    void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                          CVkRSharedVertexMap& shared) override;
    void reset() override;
    void fillPushBufferWithColours(void* buffer, uint32_t size) const override;
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override;

    // Error 99 "Internal Error: Soft mask group scene is null" without one.
    KPL::shared_ptr<CVkRScene> getGroupScene() const;
    // 1 luminosity, otherwise alpha.
    int32_t getSubtype() const noexcept { return subtype; }
    int32_t getMaskType() const noexcept { return subtype; }
    float getBackdropValue() const noexcept { return backdropValue; }
    // The transfer function as a lookup image, waited for; error 99
    // "Internal Error: Missing transfer function image" without one.
    virtual KPL::shared_ptr<CVkRImage> getTransferFunctionImage() const;

    KPL::shared_ptr<CVkRScene> groupScene;
    KPL::RectTmpl<int32_t> shapeBounds;
    int32_t subtype = 1;
    KPL::shared_ptr<CVkRUploadedImage> transferImage;
    float backdropValue = 0.0f;
};

// A constant soft mask over the whole pass.
class CVkRSceneConstantSoftMaskItem : public CVkRSceneItem {
public:
    // A value outside 0 to 1 is error 16.
    static std::unique_ptr<CVkRSceneConstantSoftMaskItem> create(float value);
    int32_t getType() const override { return kVkRConstantSoftMaskItem; }
    int32_t getPipelineType() const override { return 0; }
    void countVertices(CVkRVertexSlots&, CVkRVertexCache*, CVkRSharedVertexMap&) override {}
    void fillVertices(CVkRVertexSlots&) override {}
    void setVertexBuffers(const CVkRVertexBuffers&, CVkRVertexCache*, CVkRSharedVertexMap&) override {}
    void fillPushBufferWithColours(void* buffer, uint32_t size) const override;
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override;
    void reset() override {
        resetCommon();
        value = 1.0f;
    }
    float getValue() const noexcept { return value; }

    float value = 1.0f;
};

// An image drawn through a shape: every covered pixel samples the image
// texture and the alpha-and-shape texture, each through its own matrix from
// tile pixels to texture pixels.
class CVkRSceneImageItem : public CVkRSceneItem {
public:
    // A non-empty shape, both textures and an opacity of 0 to 1 are required (else error 16).
    static std::unique_ptr<CVkRSceneImageItem> create(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                      const KPL::CTransformMatrix<double>& matrix,
                                                      const KPL::shared_ptr<CVkRUploadedImage>& image,
                                                      const KPL::shared_ptr<CVkRUploadedImage>& mask,
                                                      const KPL::CTransformMatrix<double>& imageMatrix,
                                                      const KPL::CTransformMatrix<double>& maskMatrix, float opacity,
                                                      int32_t blendMode, bool alphaIsShape, const float* overprintMask);
    int32_t getType() const override { return kVkRImageItem; }
    int32_t getPipelineType() const override { return 2; }
    void countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) override;
    void fillVertices(CVkRVertexSlots& slots) override;
    void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                          CVkRSharedVertexMap& shared) override;
    void fillPushBufferWithColours(void* buffer, uint32_t size) const override;
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override;
    void reset() override;
    // The textures, waited for (errors 99 "Internal Error: Missing image",
    // "Internal Error: Missing image alpha" without one).
    KPL::shared_ptr<CVkRImage> getImage() const;
    KPL::shared_ptr<CVkRImage> getMask() const;
    // The 64 bytes of image parameters (waits for both textures).
    void fillPushBufferWithImageParams(void* buffer, uint32_t size) const;
    const KPL::shared_ptr<CVkRUploadedImage>& getUploadedImage() const noexcept { return m_image; }
    const KPL::shared_ptr<CVkRUploadedImage>& getUploadedMask() const noexcept { return m_mask; }
    const KPL::CTransformMatrix<double>& getImageMatrix() const noexcept { return m_imageMatrix; }
    const KPL::CTransformMatrix<double>& getMaskMatrix() const noexcept { return m_maskMatrix; }

private:
    KPL::shared_ptr<CVkRUploadedImage> m_image;
    KPL::shared_ptr<CVkRUploadedImage> m_mask;
    KPL::CTransformMatrix<double> m_imageMatrix;
    KPL::CTransformMatrix<double> m_maskMatrix;
    uint32_t m_quadCount = 0;
};

// Triangles with colours per vertex, composited into the scratch pair and
// committed over the clip shape's span rectangles.
class CVkRSceneShadeItem : public CVkRSceneItem {
public:
    // Error 16 for a missing or empty shape, no vertices, no colour space or
    // an opacity outside 0 to 1; 99 for a colour space of other than 1, 3 or
    // 4 components.
    static std::unique_ptr<CVkRSceneShadeItem> create(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                      const KPL::CTransformMatrix<double>& matrix,
                                                      const CVkRShadeVertices& vertices,
                                                      const KPL::shared_ptr<KPL::IDOMColorSpace>& colourSpace,
                                                      float opacity, int32_t blendMode, bool alphaIsShape,
                                                      const float* overprintMask);
    void init(const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::CTransformMatrix<double>& matrix,
              const CVkRShadeVertices& vertices, const KPL::shared_ptr<KPL::IDOMColorSpace>& colourSpace,
              float opacity, int32_t blendMode, bool alphaIsShape, const float* overprintMask);
    int32_t getType() const override { return kVkRShadeItem; }
    int32_t getPipelineType() const override { return 3; }
    int32_t getCommitPipelineType() const override { return 1; }
    void countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) override;
    void fillVertices(CVkRVertexSlots& slots) override;
    void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                          CVkRSharedVertexMap& shared) override;
    void fillPushBufferWithColours(void* buffer, uint32_t size) const override;
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override;
    void reset() override;
    KPL::IDOMColorSpace* itemColourSpace() const override { return m_colourSpace.get(); }

    // Error 99 "Internal Error: Missing color space" without one.
    KPL::shared_ptr<KPL::IDOMColorSpace> getColorSpace() const;
    bool verticesFromCache() const noexcept { return m_verticesFromCache; }
    bool spansFromCache() const noexcept { return m_spansFromCache; }
    uint32_t getSpanRectangleCount() const noexcept { return m_spanRectangles; }
    const CVkRShadeVertices& getVertices() const noexcept { return m_vertices; }

private:
    bool m_verticesFromCache = false;
    bool m_spansFromCache = false;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_colourSpace;
    CVkRShadeVertices m_vertices;
    int32_t m_slot = 5;
    uint32_t m_spanRectangles = 0;
};

// Copies the target pair into the scratch pair under its shape's spans, so
// that a commit over the shape leaves what a shade did not draw unchanged.
class CVkRSceneUpdateScratchItem : public CVkRSceneItem {
public:
    // Error 16 for a missing or empty shape.
    static std::unique_ptr<CVkRSceneUpdateScratchItem> create(const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                              const KPL::CTransformMatrix<double>& matrix);
    int32_t getType() const override { return kVkRUpdateScratchItem; }
    int32_t getPipelineType() const override;
    void countVertices(CVkRVertexSlots& slots, CVkRVertexCache* cache, CVkRSharedVertexMap& shared) override;
    void fillVertices(CVkRVertexSlots& slots) override;
    void setVertexBuffers(const CVkRVertexBuffers& buffers, CVkRVertexCache* cache,
                          CVkRSharedVertexMap& shared) override;
    void fillPushBufferWithColours(void* buffer, uint32_t size) const override;
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override;
    void reset() override;
    bool sharesVertices() const noexcept { return m_sharesVertices; }

private:
    bool m_sharesVertices = false;
    uint32_t m_quadCount = 0;
};

// Writes the shape's span quads, mapped through the matrix, at slot 0's
// cursors (error 99 "Internal Error: Invalid shape found" for fewer than 2 rows).
void writeVkRSpanQuads(CVkRVertexStaging& slot, const KPL::shared_ptr<KPL::IDOMShape>& shape,
                       const KPL::CTransformMatrix<double>& matrix);
// The number of span quads of a shape.
uint32_t countVkRSpanQuads(const KPL::shared_ptr<KPL::IDOMShape>& shape);

}  // namespace TulnOrvo

namespace TulnOrvo {

// The flattening test of one build: whether a group needs no transparency,
// so that its content can be drawn straight into the current scene.
class CheckIfOpaque {
public:
    explicit CheckIfOpaque(KPL::IKPLClassFactory* factory) noexcept : m_factory(factory) {}
    bool check(const KPL::shared_ptr<KPL::IDOMNode>& node) const;
    void disable() noexcept { ++m_disableCount; }
    void enable() noexcept { --m_disableCount; }
    int32_t depth = 0;
    int32_t getDisableCount() const noexcept { return m_disableCount; }

private:
    KPL::IKPLClassFactory* m_factory;
    int32_t m_disableCount = 0;
};

}  // namespace TulnOrvo
