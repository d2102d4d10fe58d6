// The tiler's grid and its choice of tiles.
#include "vkrtiling.h"

#include <algorithm>
#include <cmath>

#include "kplerror.h"
#include "kplplatform.h"
#include "renderspec.h"
#include "vkrcolour.h"
#include "vulkanif.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRTilingPlace;
// Cells are about this many super-sampled pixels wide; groups raise cells of exactly this size.
constexpr uint32_t kCell = 512;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// Bytes per super-sampled pixel at group depth d: the page's images and 9
// more for each level of nesting, twice that at 16 bits.
uint64_t bytesPerPixel(uint64_t d, uint8_t depth) { return (9 * d + 17) * depth / 8; }

}  // namespace

// A variable that is unset, unreadable as a number, zero or negative gives 4096.
uint32_t maxTileDimension() {
    int value = 0;
    return kplGetEnvInt("ORVO_VORN_MAX_IMAGE_DIMENSION", value) && value > 0 ? uint32_t(value) : 4096u;
}

// The three steps depend on each other in this order: the scan raises cells of the grid, and the
// choice of tiles reads their final depths. Writing the source tests as a negated comparison
// refuses NaN sizes along with zero and negative ones.
void CVkRTiler::createTiles(uint64_t budget, uint32_t deviceMaxDimension, const KPL::shared_ptr<KPL::IDOMNode>& content,
                            const KPL::RectTmpl<double>& source, uint32_t width, uint32_t height, uint8_t depth,
                            uint8_t factor, const CRenderSpec& spec, const CVkRColourIntercepts* intercepts) {
    if (budget == 0 || deviceMaxDimension < 512 || !content || !(source.width > 0) || !(source.height > 0) ||
        width == 0 || height == 0 || factor < 1 || factor > 4 || (depth != 8 && depth != 16) ||
        !spec.processColorSpace || !intercepts)
        badArguments();
    makeGrid(width, height, depth, factor);
    scanContent(content, source, spec, *intercepts);
    chooseTiles(budget, source);
}

void CVkRTiler::makeGrid(uint32_t width, uint32_t height, uint8_t depth, uint8_t factor) {
    if (width == 0 || height == 0 || factor < 1 || factor > 4 || (depth != 8 && depth != 16)) badArguments();
    m_tiles.clear();
    m_cellDepths.clear();
    m_depth = depth;
    m_factor = factor;
    m_superWidth = uint64_t(width) * factor;
    m_superHeight = uint64_t(height) * factor;
    // Rounded down to a multiple of the factor, so that tile edges divide into whole output
    // pixels: factor 3 gives 510, factors 1, 2 and 4 give 512.
    m_cellSize = kCell - kCell % factor;
    const uint64_t across = (m_superWidth + m_cellSize - 1) / m_cellSize;
    const uint64_t down = (m_superHeight + m_cellSize - 1) / m_cellSize;
    // Output sizes are 32-bit, so the grid stays far below 32-bit counts.
    if (across * down > UINT32_MAX) badArguments();
    m_cellsAcross = uint32_t(across);
    m_cellsDown = uint32_t(down);
    m_cellDepths.resize(m_cellsAcross * m_cellsDown);
}

// Raises each cell the bounds overlap to at least d; a deeper value stays, so the order of calls
// does not matter. Bounds from x 500 to 524 touch cells 0 and 1, while bounds ending exactly at
// 1024 stop at cell 1. The caller must have clipped them to the page.
void CVkRTiler::raiseCells(const KPL::RectTmpl<double>& bounds, uint32_t d) {
    if (bounds.isEmpty()) return;
    const double x0 = std::floor(bounds.x / kCell), y0 = std::floor(bounds.y / kCell);
    const double x1 = std::ceil((bounds.x + bounds.width) / kCell) - 1;
    const double y1 = std::ceil((bounds.y + bounds.height) / kCell) - 1;
    if (x0 < 0 || y0 < 0) KPL::throwVectorAccessError();
    for (double r = y0; r <= y1; ++r)
        for (double c = x0; c <= x1; ++c) {
            if (c >= m_cellsAcross || r >= m_cellsDown) KPL::throwVectorAccessError();
            uint32_t& cell = m_cellDepths[uint32_t(r) * m_cellsAcross + uint32_t(c)];
            cell = std::max(cell, d);
        }
}

// Finds E, the tile edge that fits the budget even at the deepest nesting, then tries larger
// blocks where the content is shallower and keeps the layout with the fewest tiles.
void CVkRTiler::chooseTiles(uint64_t budget, const KPL::RectTmpl<double>& source) {
    m_tiles.clear();
    const uint64_t W = m_superWidth, H = m_superHeight, C = m_cellSize;
    uint64_t M = m_maxDimension ? m_maxDimension : maxTileDimension();
    uint32_t deepest = 0;
    for (uint32_t d : m_cellDepths) deepest = std::max(deepest, d);
    const uint64_t B = bytesPerPixel(deepest, m_depth);
    uint64_t E = M - M % C;
    if (E == 0) internal("Maximum Vulkan image dimension is too small to use");
    // Shrinks E one cell at a time. With M 4096, cells of 512, 17 bytes a pixel and a budget of
    // 100,000,000, an edge of 2560 needs 111,411,200 bytes and 2048 needs 71,303,168, so E becomes
    // 2048.
    if (M * M * B > budget) {
        do {
            if (E == 0) break;
            E -= C;
        } while (E * E * B > budget);
    }
    if (E < C) internal("Unable to create a tile small enough to render for group depth");
    // Leaves a single pass with P equal to E, so that all tiles get the same size.
    if (m_uniform) M = E;

    const double kx = W > 0 && source.width > 0 ? source.width / double(W) : 1.0;
    const double ky = H > 0 && source.height > 0 ? source.height / double(H) : 1.0;
    const double ox = W > 0 && source.width > 0 ? source.x : 0.0;
    const double oy = H > 0 && source.height > 0 ? source.y : 0.0;
    const uint64_t a = m_factor;
    // Takes super-sampled pixels and gives output pixels. A tile keeps its full size past the page
    // edge, and only the used size is cut: with W 5000, factor 2, x 4096 and T 2048, the width is
    // 1024 and the used width 452.
    auto makeTile = [&](uint64_t T, uint64_t x, uint64_t y) {
        CVkRRenderTile t;
        t.area = KPL::RectTmpl<double>(ox + double(x) * kx, oy + double(y) * ky, double(T) * kx, double(T) * ky);
        t.x = uint32_t(x / a);
        t.y = uint32_t(y / a);
        t.width = t.height = uint32_t(T / a);
        t.usedWidth = uint32_t(std::min(T, W - x) / a);
        t.usedHeight = uint32_t(std::min(T, H - y) / a);
        return t;
    };
    // The whole page fits, so one tile takes its exact size without padding to whole cells.
    if (E >= W && E >= H) {
        CVkRRenderTile t;
        t.area = source;
        t.width = t.usedWidth = uint32_t(W / a);
        t.height = t.usedHeight = uint32_t(H / a);
        m_tiles.push_back(t);
        return;
    }

    // Block sizes are multiples of E, so a block splits evenly into tiles of edge E. With M 4096
    // and E 1536 the passes use 3072 and then 1536.
    const uint64_t P1 = M - M % E;
    const uint32_t across = m_cellsAcross, down = m_cellsDown;
    std::vector<uint8_t> used(size_t(across) * down);
    bool first = true;
    for (uint64_t P = P1; P >= E; P = (P - 1) - (P - 1) % E) {
        std::fill(used.begin(), used.end(), 0);
        KPL::CKPLVector<CVkRRenderTile> pass;
        const uint64_t N = P / C, S = E / C;
        for (uint32_t r = 0; r < down; ++r)
            for (uint32_t c = 0; c < across; ++c) {
                if (used[size_t(r) * across + c]) continue;
                const uint32_t r1 = uint32_t(std::min<uint64_t>(r + N, down));
                const uint32_t c1 = uint32_t(std::min<uint64_t>(c + N, across));
                uint32_t f = 0;
                for (uint32_t rr = r; rr < r1; ++rr)
                    for (uint32_t cc = c; cc < c1; ++cc) {
                        if (used[size_t(rr) * across + cc]) internal("Internal Error: Subtile detection has bad internal state");
                        f = std::max(f, m_cellDepths[rr * across + cc]);
                    }
                // The deepest cell of the block decides, measured at edge M, which is at least P.
                // A block over the budget is cut into tiles of edge E, leaving out those that
                // would start beyond the grid; otherwise one tile covers it.
                if (bytesPerPixel(f, m_depth) * M * M > budget) {
                    for (uint64_t rr = r; rr < down && rr - r < N; rr += S)
                        for (uint64_t cc = c; cc < across && cc - c < N; cc += S)
                            pass.push_back(makeTile(E, cc * C, rr * C));
                } else {
                    pass.push_back(makeTile(P, uint64_t(c) * C, uint64_t(r) * C));
                }
                for (uint32_t rr = r; rr < r1; ++rr)
                    for (uint32_t cc = c; cc < c1; ++cc) used[size_t(rr) * across + cc] = 1;
            }
        // The strict comparison keeps the earlier pass, with its larger blocks, when the counts
        // are equal.
        if (first || pass.size() < m_tiles.size()) m_tiles = pass;
        first = false;
        if (P == 0) break;
    }
}

}  // namespace TulnOrvo
