// The tiler: divides a render's output into tiles whose GPU images fit the
// memory budget and the largest image dimension. The nesting depth of
// transparency groups decides how much memory a tile needs, so the content is
// scanned first for the deepest nesting over a coarse grid of cells.
//
// Errors: place "tulnorvo\\vulkan\\vkrtiling"; 16 for bad arguments, 99 when no
// tile is small enough, 17 for a group outside the grid.
#pragma once

#include <cstdint>

#include "domnode.h"
#include "kplgeometry.h"
#include "kplvector.h"

namespace TulnOrvo {

inline constexpr const char* kVkRTilingPlace = "tulnorvo\\vulkan\\vkrtiling";
// The nodes one walk of a page (the tiler's scan, a scene build) may visit:
// forms placing the next form twice multiply without end, and a page past
// this is refused with error 99 instead of walked for hours.
inline constexpr uint64_t kVkRMaxContentVisits = uint64_t(1) << 23;
// The deepest nesting of groups, forms and char-path groups a page may hold
// (the tiler's scan and the scene build): the XPS input takes 1,000 levels
// of canvases, and the page and the inputs add a few levels around content.
inline constexpr int32_t kVkRMaxContentNesting = 1100;
// The bound in force (kVkRMaxContentVisits unless a test set a smaller one
// to reach it quickly); the setter returns the bound it replaced.
uint64_t vkrMaxContentVisits();
uint64_t setVkRMaxContentVisits(uint64_t visits);

class CRenderSpec;
class CTransformState;
class CVkRColourIntercepts;

struct CVkRRenderTile {
    // The content area (1/96 inch) the tile image shows.
    KPL::RectTmpl<double> area{0.0, 0.0, -1.0, -1.0};
    // The output pixel of the image's top-left corner.
    uint32_t x = 0;
    uint32_t y = 0;
    // The tile image in output pixels, and the part of it on the output.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t usedWidth = 0;
    uint32_t usedHeight = 0;
};

class CVkRTiler {
public:
    CVkRTiler() = default;
    virtual ~CVkRTiler() = default;
    CVkRTiler(const CVkRTiler&) = delete;
    CVkRTiler& operator=(const CVkRTiler&) = delete;

    // The largest tile side in place of maxTileDimension() (0: that one);
    // with `uniform` every tile takes the side that fits the deepest nesting,
    // so that the image sets of one render are all of one size.
    void setMaxDimension(uint32_t side, bool uniform = false) noexcept {
        m_maxDimension = side;
        m_uniform = uniform;
    }
    void createTiles(uint64_t budget, uint32_t deviceMaxDimension, const KPL::shared_ptr<KPL::IDOMNode>& content,
                     const KPL::RectTmpl<double>& source, uint32_t width, uint32_t height, uint8_t depth,
                     uint8_t factor, const CRenderSpec& spec, const CVkRColourIntercepts* intercepts);

    // The steps of createTiles: the grid of cells for the super-sampled
    // output, the group-depth scan, and the choice of tiles from the cells.
    void makeGrid(uint32_t width, uint32_t height, uint8_t depth, uint8_t factor);
    void scanContent(const KPL::shared_ptr<KPL::IDOMNode>& content, const KPL::RectTmpl<double>& source,
                     const CRenderSpec& spec, const CVkRColourIntercepts& intercepts);
    void chooseTiles(uint64_t budget, const KPL::RectTmpl<double>& source);
    // Raises the cells under mapped bounds (super-sampled pixels) to at least d.
    void raiseCells(const KPL::RectTmpl<double>& bounds, uint32_t d);

    void scanNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state, uint32_t d);
    void scanChildren(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state, uint32_t d);
    void scanSoftMask(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state, uint32_t d);

    const KPL::CKPLVector<CVkRRenderTile>& getTiles() const noexcept { return m_tiles; }
    uint32_t getCellSize() const noexcept { return m_cellSize; }
    uint32_t getCellsAcross() const noexcept { return m_cellsAcross; }
    uint32_t getCellsDown() const noexcept { return m_cellsDown; }
    KPL::CKPLVector<uint32_t>& getCellDepths() noexcept { return m_cellDepths; }

private:
    uint8_t m_depth = 8;
    uint32_t m_maxDimension = 0;
    bool m_uniform = false;
    KPL::CKPLVector<CVkRRenderTile> m_tiles;
    uint32_t m_cellSize = 512;
    uint32_t m_cellsAcross = 0;
    uint32_t m_cellsDown = 0;
    KPL::CKPLVector<uint32_t> m_cellDepths;
    // The super-sampled output size and factor of the grid.
    uint64_t m_superWidth = 0;
    uint64_t m_superHeight = 0;
    uint8_t m_factor = 1;
    // The scan's nesting and the nodes it visited, both bounded against hostile content.
    uint32_t m_scanDepth = 0;
    uint64_t m_scanVisits = 0;
};

// What the images of a page take, for a CPU device's cap (vkrcaches.h): the
// deepest nesting of the passes drawing may open (transparency groups and
// canvases, soft masks, masked and pattern brushes, which the tiler's own
// scan partly leaves out), and whether every mark is a fill or stroke of an
// opaque solid colour, which takes the colour target alone. Hostile nesting
// is bounded as in the tiler's scan.
struct CVkRPageImages {
    uint32_t nesting = 0;
    bool opaque = true;
};
CVkRPageImages estimatePageImages(const KPL::shared_ptr<KPL::IDOMNode>& content);

// The largest tile side, ORVO_VORN_MAX_IMAGE_DIMENSION or 4096.
uint32_t maxTileDimension();

}  // namespace TulnOrvo
