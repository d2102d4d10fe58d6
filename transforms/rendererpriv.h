// The renderer transform's private classes: device rectangles, render list
// items (clusters of overlapping marks rasterised as one unit) and the tile
// grid that gathers the marks of one render list.
//
// Errors: place "transforms\\rendererpriv": 16 for a grid over an empty
// rectangle, 2 for a tile added to an item it does not touch, 99 for a grid of
// more tiles than a render list may allocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "dividedshape.h"
#include "domcolorspace.h"
#include "domnode.h"
#include "kplrcobject.h"
#include "kplvector.h"

namespace TulnOrvo {

inline constexpr const char* kRendererPrivPlace = "transforms\\rendererpriv";

// A rectangle of device pixels; empty when its width or height is negative.
// Rectangles that only share an edge or a corner intersect.
struct CDeviceRect {
    int32_t x = 0, y = 0, width = -1, height = -1;

    constexpr CDeviceRect() = default;
    constexpr CDeviceRect(int32_t px, int32_t py, int32_t w, int32_t h) : x(px), y(py), width(w), height(h) {}
    constexpr bool isEmpty() const { return width < 0 || height < 0; }
    constexpr int64_t right() const { return int64_t(x) + width; }
    constexpr int64_t bottom() const { return int64_t(y) + height; }
    constexpr bool operator==(const CDeviceRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    // The common part; its width or height is negative when they are apart.
    CDeviceRect intersection(const CDeviceRect& o) const;
    bool intersects(const CDeviceRect& o) const;
    // The bounding box; an empty operand leaves the other.
    CDeviceRect united(const CDeviceRect& o) const;
    uint64_t area() const { return isEmpty() ? 0 : uint64_t(width) * uint64_t(height); }
};

// Node flag bits the renderer sets in the node's own flag word.
inline constexpr uint32_t kRenderedBit = 1;
inline constexpr uint32_t kContainsRenderedBit = 2;
inline constexpr uint32_t kRenderRequestBit = 8;
inline constexpr uint32_t kMemberBit = 11;
// Set and read bits below 8 too (the public setter ignores them); error 2
// when the node's flags are not the DOM's own.
void setNodeBit(const KPL::shared_ptr<KPL::IDOMNode>& node, uint32_t bit, bool on, const char* place, int line);
bool getNodeBit(const KPL::IDOMNode& node, uint32_t bit);

using CColorantList = KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1>;

class CRenderListItem : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<CRenderListItem> create();

    // Holds exactly that mark.
    void initFromNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const CDeviceRect& rect, bool needsBackdrop,
                      uint32_t sequence);
    bool holds(const KPL::IDOMNode* node) const { return nodes.count(node) != 0; }
    void addMark(const KPL::shared_ptr<KPL::IDOMNode>& node) { nodes.emplace(node.get(), node); }
    // The result once sub-items are finished.
    KPL::shared_ptr<KPL::IDOMNode> getResult();
    // Rows of at most `rows` of the item, each a new item with its marks.
    KPL::CKPLVector<KPL::shared_ptr<CRenderListItem>, 1> splitIntoBands(uint32_t rows) const;

    std::map<const KPL::IDOMNode*, KPL::shared_ptr<KPL::IDOMNode>> nodes;
    CDeviceRect bounds;
    uint32_t maxSequence = 0;
    uint32_t minSequence = 0xFFFFFFFFu;
    bool needsBackdrop = false;
    bool tooFragmented = false;
    KPL::shared_ptr<KPL::IDOMNode> topNode;
    std::atomic<uint32_t> lock{0};
    KPL::shared_ptr<KPL::IDOMNode> result;
    std::atomic<bool> pendingResults{false};
    bool singleMark = false;
    bool hashValid = false;
    uint64_t hash = 0;
    KPL::CKPLVector<KPL::shared_ptr<CRenderListItem>, 1> subItems;
    std::shared_ptr<const CColorantList> colorants;
};

using CRenderList = KPL::CKPLVector<KPL::shared_ptr<CRenderListItem>, 1>;

struct CRenderTile {
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMNode>, 1> nodes;
    int32_t sequenceNumber = 0;
    CDeviceRect bounds;
    bool needsBackdrop = false;
    bool isPending() const { return !nodes.empty() && !bounds.isEmpty(); }
};

// One render list's grid of square tiles over the render rectangle.
class CRenderTileGrid {
public:
    // Tiles a render list may allocate: a page 4,096 tiles (inches) square.
    static constexpr uint64_t kMaxTiles = 4096ull * 4096ull;

    CRenderTileGrid(const CDeviceRect& bounds, int32_t tileSize, CRenderList& renderList);

    void addNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const CDeviceRect& rect, bool needsBackdrop,
                 uint32_t sequence);
    void addNodeAsItem(const KPL::shared_ptr<KPL::IDOMNode>& node, const CDeviceRect& rect, bool needsBackdrop,
                       uint32_t sequence);
    void flushRect(const CDeviceRect& rect);
    void flushTiles(int32_t firstColumn, int32_t firstRow, int32_t lastColumn, int32_t lastRow);
    bool overlaps(const CDeviceRect& rect) const;
    // True until a mark is added: nothing can overlap then.
    bool isUntouched() const { return !m_touched; }

    int32_t getColumns() const { return m_columns; }
    int32_t getRows() const { return m_rows; }
    const CDeviceRect& getBounds() const { return m_bounds; }
    const CRenderTile& tileAt(int32_t column, int32_t row) const { return m_tiles[size_t(row) * m_columns + column]; }

private:
    // The tile range of a rectangle inside the grid.
    void tileRange(const CDeviceRect& c, int32_t& c0, int32_t& r0, int32_t& c1, int32_t& r1) const;
    void appendOwnItem(const KPL::shared_ptr<KPL::IDOMNode>& node, const CDeviceRect& rect, bool needsBackdrop,
                       uint32_t sequence);

    CDeviceRect m_bounds;
    int32_t m_columns = 0;
    int32_t m_rows = 0;
    int32_t m_tileSize = 1;
    KPL::CKPLVector<CRenderTile, 1> m_tiles;
    CRenderList& m_renderList;
    bool m_touched = false;
};

// One portion of an item's area after shape division: the region that the
// same stack entries cover. A value: copies share the regions.
class CItemShape {
public:
    // Error 16 for a null shape.
    CItemShape(const std::shared_ptr<CDividedShape>& shape, const std::set<uint64_t>& entryIDs,
               uint32_t sequenceNumber, bool unassigned);
    CItemShape(const CItemShape&) = default;
    CItemShape& operator=(const CItemShape&) = default;
    virtual ~CItemShape() = default;

    const std::shared_ptr<CDividedShape>& getDividedShape() const;
    void setDividedShape(const std::shared_ptr<CDividedShape>& shape);
    // The render region, the region itself while none was set.
    const std::shared_ptr<CDividedShape>& getRenderShape() const;
    void setRenderShape(const std::shared_ptr<CDividedShape>& shape);
    // The region's box in DOM units (1/96 inch); empty for an empty region.
    void updateBounds();

    std::shared_ptr<CDividedShape> shape;
    KPL::RectTmpl<double> bounds;
    std::shared_ptr<CDividedShape> renderShape;
    std::set<uint64_t> entryIDs;
    uint32_t sequenceNumber = 0;
    bool unassigned = true;
};

// Adds a tile's marks to an item and empties the tile.
void addTileToItem(CRenderListItem& item, CRenderTile& tile);
// Overlapping items merged, in the order of their first item; empty items last.
void mergeOverlappingItems(CRenderList& renderList);

}  // namespace TulnOrvo
