// The ROP flattener's classes: the gray scanner that chooses gray or RGB
// rendering, the per-call record (grid of earlier results, clip stack,
// backdrop) and the operands of one group. Here for the tests' use.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "domshape.h"
#include "kplbuffer.h"
#include "kplvector.h"
#include "ropflattener.h"
#include "formunpacker.h"
#include "renderertransform.h"
#include "roprender.h"
#include "transformspriv.h"

namespace TulnOrvo {

inline constexpr const char* kRopFlattenerPlace = "transforms\\ropflattener";
// The largest raster (backdrop, operand, result row) the flattener makes.
inline constexpr uint64_t kMaxFlattenerRaster = uint64_t(1) << 30;

// Walks a page without changing it and notes whether any colour or colour
// space is other than gray; once one is met, nothing more is descended into.
class IFlattenerGrayScanner : public ITransform {};

class CFlattenerGrayScanner : public CTransformCommon<IFlattenerGrayScanner> {
    using Base = CTransformCommon<IFlattenerGrayScanner>;

public:
    // Initialised with its own result cache; error 16 without SDK object.
    static KPL::shared_ptr<CFlattenerGrayScanner> make(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                       const KPL::shared_ptr<IAbort>& abort);

    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                   bool walkChildren, const CTransformState& state) override;
    void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out,
                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const CTransformState& state) override;
    void transformColor(KPL::shared_ptr<KPL::IDOMColor>& out, const KPL::shared_ptr<KPL::IDOMColor>& color,
                        const CTransformState& state) override;
    // The shading's colour space decides, as an image's does: the template's
    // hook shows it to no one, and a page coloured only by a shading would
    // be flattened in gray.
    void transformShadingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                      const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                      const CTransformState& state) override;

    bool foundColor = false;
};

class CRopFlattenerTransform : public IRopFlattenerTransform {
public:
    // One input raster of an operation: bytes of one component each,
    // additive (255 white), in the operand's colour space.
    struct CRopOperand {
        uint32_t ready = 0;
        uint32_t bytesPerRow = 0;  // 0: a solid colour, its one row serving every row
        KPL::CKPLBuffer raster;
        KPL::shared_ptr<KPL::IDOMColorSpace> colorSpace;
        KPL::shared_ptr<KPL::IDOMBrush> brush;
        KPL::shared_ptr<KPL::IDOMNode> node;
        KPL::CTransformMatrix<double> matrix;
        // Row i, or null when the operand is not ready.
        const uint8_t* row(uint32_t i) const;
    };

    // What one transform call keeps; reached through the walk state's user value.
    class CFlattenerInfo {
    public:
        struct CFlattenedNodeInfo : public virtual KPL::IRCObject {
            KPL::shared_ptr<KPL::IDOMNode> node;
            KPL::RectTmpl<double> bounds;  // device pixels
            KPL::shared_ptr<KPL::IDOMShape> shape;
        };
        using NodeInfoPtr = KPL::shared_ptr<CFlattenedNodeInfo>;
        struct CClipEntry {
            KPL::shared_ptr<KPL::IDOMShape> shape;  // device pixels at 96; null when nothing is visible
            KPL::CTransformMatrix<double> matrix;   // the level's coordinates to device pixels
        };

        // Error 16 without SDK object or for a negative (or not a number)
        // page size; 6 when the device area, grid or backdrop cannot be had.
        CFlattenerInfo(const KPL::shared_ptr<ITulnOrvo>& sdk, double pageWidth, double pageHeight,
                       uint32_t resolution, bool colour, const KPL::RectTmpl<double>& box, uint32_t lastRopIndex,
                       uint32_t lastDestinationIndex);

        void pushClip(const KPL::shared_ptr<KPL::IDOMGroup>& group);
        void popClip();
        const KPL::shared_ptr<KPL::IDOMShape>& topClip() const;
        const CClipEntry& topEntry() const;
        void renderIntoBackdrop(const KPL::shared_ptr<KPL::IDOMNode>& node);
        void registerFlattenedNode(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                   const KPL::shared_ptr<KPL::IDOMShape>& shape);
        std::vector<KPL::shared_ptr<KPL::IDOMNode>> takeCoveredNodes(const KPL::shared_ptr<KPL::IDOMShape>& shape);
        void copyFromBackdrop(const KPL::RectTmpl<int32_t>& rect, CRopOperand& operand) const;

        KPL::shared_ptr<ITulnOrvo> sdk;
        uint32_t colour = 0;
        uint32_t lastRopIndex = 0;
        uint32_t lastDestinationIndex = 0;
        uint32_t cellSize = 100;
        uint32_t columns = 0;
        uint32_t rows = 0;
        KPL::CKPLVector<std::list<NodeInfoPtr>, 1> grid;
        std::list<CClipEntry> clipStack;
        uint32_t clipCount = 0;
        KPL::RectTmpl<int32_t> backdropRect{0, 0, -1, -1};
        KPL::CKPLBuffer backdrop;
        CRopRenderer::CFrameBuffer backdropFrame;
        CRopRenderer backdropRenderer;
        KPL::shared_ptr<KPL::IDOMColorSpace> backdropColorSpace;
        // Nodes rendered into the backdrop.
        uint64_t backdropRenders = 0;
        // Above 0 while the walk is inside a container that is drawn into
        // the backdrop whole once it is left: its own marks go in with it.
        uint32_t backdropHeld = 0;

    private:
        // The cell range of a device rectangle, cut to the grid; false when empty.
        bool cellRange(const KPL::RectTmpl<double>& b, uint32_t& c0, uint32_t& c1, uint32_t& r0,
                       uint32_t& r1) const;
    };

    // What the last transform call did, for the tests and the benchmark.
    struct CStatistics {
        uint64_t backdropPixels = 0;
        uint64_t backdropRenders = 0;
        uint32_t gridColumns = 0;
        uint32_t gridRows = 0;
        uint32_t groups = 0;
        uint32_t patternsRendered = 0;
        uint32_t sourcesRendered = 0;
        uint32_t destinationsCopied = 0;
        uint32_t coveredRemoved = 0;
        uint32_t directBackdropWrites = 0;  // results written from their rows
        uint32_t operandsRasterised = 0;    // operands the renderer transform drew first
        bool colour = false;
    };

    CRopFlattenerTransform(const KPL::shared_ptr<ITulnOrvo>& sdk, const KPL::shared_ptr<IAbort>& abort);
    ~CRopFlattenerTransform() override;

    // --- ITransform ---
    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                   bool walkChildren, const CTransformState& state) override;
    void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out,
                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const CTransformState& state) override;
    void transformColor(KPL::shared_ptr<KPL::IDOMColor>& out, const KPL::shared_ptr<KPL::IDOMColor>& color,
                        const CTransformState& state) override;
    void transformImage(KPL::shared_ptr<KPL::IDOMImage>& out, const KPL::shared_ptr<KPL::IDOMImage>& image,
                        const CTransformState& state) override;
    void transformBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                        int32_t usage, const CTransformState& state) override;
    void transformPage(const KPL::shared_ptr<IPage>& page, bool content, bool annotations) override;
    void flushCaches() override {}
    void setProgressMonitor(const KPL::shared_ptr<IProgressMonitor>& monitor) override;
    void setResolution(uint32_t dpi) override;

    // --- The steps, public for the tests ---
    // The replacement of one ROP group; groupState is the group's (its
    // transform applied), parentState that of the container holding it.
    KPL::shared_ptr<KPL::IDOMNode> flattenRopGroup(const KPL::shared_ptr<KPL::IDOMFixedPage>& page,
                                                   const KPL::shared_ptr<KPL::IDOMGroup>& group,
                                                   const CTransformState& parentState,
                                                   const CTransformState& groupState, uint32_t index);
    void prepareOperand(CRopOperand& operand, const KPL::shared_ptr<KPL::IDOMNode>& group, std::string_view name);
    void renderOperand(CRopOperand& operand, double pageWidth, double pageHeight,
                       const KPL::CTransformMatrix<double>& stateMatrix, const KPL::RectTmpl<double>& area,
                       int32_t w, int32_t h);
    void renderOperandNode(CRopOperand& operand, const KPL::shared_ptr<KPL::IDOMNode>& node,
                           const KPL::RectTmpl<double>& area, int32_t w, int32_t h);
    // A node the raster-operation renderer cannot paint (a gradient, a
    // transparency group, a form), drawn over the area (page units) by the
    // renderer transform at the flattener's resolution into opaque images
    // that it paints; toPage maps the node's coordinates to page units.
    // With under (a node in page units), the node is drawn over it instead of over white.
    KPL::shared_ptr<KPL::IDOMNode> rasteriseOperand(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                                    const KPL::RectTmpl<double>& area,
                                                    const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                    const KPL::CTransformMatrix<double>& toPage = {},
                                                    const KPL::shared_ptr<KPL::IDOMNode>& under = nullptr);
    KPL::shared_ptr<KPL::IDOMNode> makeRopResultNode(const KPL::shared_ptr<KPL::IDOMNode>& source,
                                                     const CTransformState& sourceState,
                                                     const KPL::CTransformMatrix<double>& placement,
                                                     const KPL::RectTmpl<double>& area,
                                                     const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                     const KPL::shared_ptr<KPL::IDOMImage>& mask);
    KPL::shared_ptr<KPL::IDOMShape> getResultCoverage(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                                      const CTransformState& state);
    static KPL::shared_ptr<KPL::IDOMNode> findMarkedChild(const KPL::shared_ptr<KPL::IDOMNode>& group,
                                                          std::string_view name);

    // An opaque result written into the backdrop from its rows, as the
    // renderer would paint it; false when the renderer has to.
    bool writeResultIntoBackdrop(CFlattenerInfo& info, const KPL::shared_ptr<KPL::IDOMNode>& node,
                                 const KPL::CKPLBuffer& raster, uint32_t w, uint32_t h);
    // Off: every result goes through the renderer (the tests compare both).
    bool directResultWrites = true;

    // A node the walk renders into the backdrop as the page draws it. The
    // raster-operation renderer paints the opaque paths, glyphs and char-path
    // groups of brushes it takes; other marks, and transparency groups and
    // canvases that show transparency, are drawn whole over the backdrop
    // (`drawOverBackdrop`); other containers are entered under their clip as
    // the walk enters them, a form instance through its unpacked copy (the
    // page keeps the instance); anything else paints nothing there.
    void paintIntoBackdrop(CFlattenerInfo& info, const KPL::shared_ptr<KPL::IDOMNode>& node);
    // The node drawn by the renderer transform over the backdrop's own pixels
    // where it lies, and the result put back under the top clip: its
    // opacity, masks and blend modes work on what is already there.
    void drawOverBackdrop(CFlattenerInfo& info, const KPL::shared_ptr<KPL::IDOMNode>& node);
    // Whether the raster-operation renderer paints a leaf as the page does:
    // a brush it takes, no opacity, mask or blend mode.
    bool paintsAsThePage(const KPL::shared_ptr<KPL::IDOMNode>& node) const;
    // A transparency group or canvas whose drawing shows transparency.
    bool drawnWhole(const KPL::shared_ptr<KPL::IDOMNode>& node) const;

    // A plain group marked "RopGroup" with an integer value.
    static bool isRopGroup(const KPL::shared_ptr<KPL::IDOMNode>& node);

    uint32_t getResolution() const { return m_resolution; }
    const CStatistics& getStatistics() const { return m_stats; }

private:
    void poll() const;
    void scan(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state, uint32_t& counter,
              KPL::RectTmpl<double>& box, uint32_t& lastRop, uint32_t& lastDestination);
    void flattenChildren(const KPL::shared_ptr<KPL::IDOMFixedPage>& page, const KPL::shared_ptr<KPL::IDOMNode>& node,
                         const CTransformState& state, uint32_t& counter, bool* changed);
    CFlattenerInfo* infoOf(const CTransformState& state) const;
    // An empty group of identity transform and no clip.
    KPL::shared_ptr<KPL::IDOMNode> emptyGroup() const;

    KPL::shared_ptr<ITulnOrvo> m_sdk;
    KPL::IKPLClassFactory* m_factory = nullptr;  // the SDK object's; lives as long
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    KPL::shared_ptr<IAbort> m_abort;
    uint32_t m_resolution = 600;
    CRopRenderer m_renderer;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_gray;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_rgb;
    // Made at the first form instance the backdrop shows in a call, dropped
    // with the call.
    KPL::shared_ptr<IFormUnpackerTransform> m_formUnpacker;
    // Made at the first operand it draws in a call, dropped with the call.
    KPL::shared_ptr<IRendererTransform> m_operandRenderer;
    int32_t m_depth = 0;  // levels of the scan and the walk
    // Operand rasters kept from one group to the next within a call.
    KPL::CKPLBuffer m_scratch[4];
    CStatistics m_stats;
};

}  // namespace TulnOrvo
