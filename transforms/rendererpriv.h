// The renderer transform's private classes: device rectangles, render list
// items (clusters of overlapping marks rasterised as one unit), the tile grid
// that gathers the marks of one render list, item geometries, render stack
// entries and item shapes.
//
// Errors: place "transforms\\rendererpriv": 16 for a grid over an empty
// rectangle and for missing arguments, 2 for a tile added to an item it does
// not touch and for a copy that cannot be made, 99 for a grid of more tiles
// than a render list may allocate and for geometries or item shapes without
// a shape ("Internal Error: ...").
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "dividedshape.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "domnode.h"
#include "kplplatform.h"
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

class CItemGeometry;
// One rendered fragment waiting to be put back: its paint and the innermost
// link of its geometry chain.
struct CFragmentResult {
    KPL::shared_ptr<KPL::IDOMBrush> brush;
    KPL::shared_ptr<CItemGeometry> geometry;
};
using CFragmentResults = std::map<uint32_t, CFragmentResult>;


class CRenderListItem : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<CRenderListItem> create();

    // Holds exactly that mark.
    void initFromNode(const KPL::shared_ptr<KPL::IDOMNode>& node, const CDeviceRect& rect, bool needsBackdrop,
                      uint32_t sequence);
    bool holds(const KPL::IDOMNode* node) const { return nodes.count(node) != 0; }
    void addMark(const KPL::shared_ptr<KPL::IDOMNode>& node) { nodes.emplace(node.get(), node); }
    // The result once sub-items are finished and pending fragment results
    // are put into it.
    KPL::shared_ptr<KPL::IDOMNode> getResult();
    void setResult(const KPL::shared_ptr<KPL::IDOMNode>& node) { result = node; }
    // Records one rendered fragment, replacing an earlier result of the same
    // number; one that is not cacheable makes the item a single mark. Error
    // 16 without brush or geometry.
    void addFragmentResult(uint32_t fragmentNumber, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                           const KPL::shared_ptr<CItemGeometry>& geometry, bool cacheable, uint64_t hash);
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
    CFragmentResults fragmentResults;
    std::map<uint32_t, uint64_t> fragmentHashes;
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

// One link of a chain of clip geometries of a render item: a mark's own
// outline (a rectangle, a path geometry, a stroke or glyph runs), in device
// space, over its base (the enclosing clip). Its shape, at the shape
// resolution, is the outline cut by the base's shape. Immutable once made, so
// that work items read it concurrently; it holds copies, never the
// document's own objects.
class CItemGeometry : public virtual KPL::IRCObject {
public:
    enum EKind : int32_t {
        eInvalid = 0,
        eRectangle = 1,
        ePathGeometry = 2,
        eStroke = 3,
        eGlyphRuns = 4,
        eStrokedCharPath = 5
    };
    using CGlyphRuns = KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMGlyphs>, 1>;
    using CMatrix = KPL::CTransformMatrix<double>;

    // An integer device rectangle (a zero width or height is one pixel).
    static void createForRect(KPL::shared_ptr<CItemGeometry>& out, const KPL::shared_ptr<ITulnOrvo>& root,
                              int32_t x, int32_t y, int32_t width, int32_t height, float shapeResolution);
    static void createForPathGeometry(KPL::shared_ptr<CItemGeometry>& out, const KPL::shared_ptr<ITulnOrvo>& root,
                                      const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                      const KPL::shared_ptr<CItemGeometry>& base, const CMatrix& matrix,
                                      float shapeResolution);
    static void createForStroke(KPL::shared_ptr<CItemGeometry>& out, const KPL::shared_ptr<ITulnOrvo>& root,
                                const KPL::shared_ptr<KPL::IDOMPathNode>& path,
                                const KPL::shared_ptr<CItemGeometry>& base, const CMatrix& matrix,
                                float shapeResolution);
    static void createForGlyphs(KPL::shared_ptr<CItemGeometry>& out, const KPL::shared_ptr<ITulnOrvo>& root,
                                const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs,
                                const KPL::shared_ptr<CItemGeometry>& base, const CMatrix& matrix,
                                float shapeResolution, bool prepareFonts);
    // The glyph children of a clipping (type 1) char-path group.
    static void createForCharPathClip(KPL::shared_ptr<CItemGeometry>& out, const KPL::shared_ptr<ITulnOrvo>& root,
                                      const KPL::shared_ptr<KPL::IDOMCharPathGroup>& group,
                                      const KPL::shared_ptr<CItemGeometry>& base, const CMatrix& matrix,
                                      float shapeResolution, bool prepareFonts);
    // A stroking (type 0) char-path group; the matrix already holds the group's transform.
    static void createForCharPathStroke(KPL::shared_ptr<CItemGeometry>& out, const KPL::shared_ptr<ITulnOrvo>& root,
                                        const KPL::shared_ptr<KPL::IDOMCharPathGroup>& group,
                                        const KPL::shared_ptr<CItemGeometry>& base, const CMatrix& matrix,
                                        float shapeResolution, bool prepareFonts);

    // Every field but the base (the same shape object and hash).
    KPL::shared_ptr<CItemGeometry> clone() const;

    // DOM nodes back from the geometry, built from copies in device space.
    // A clip node: outer to insert, container whose content is painted only
    // inside the geometry (none for a rectangle).
    void makeClipNode(KPL::shared_ptr<KPL::IDOMNode>& outer, KPL::shared_ptr<KPL::IDOMNode>& container) const;
    // The brush painted exactly over the geometry; with wholeChain, nested in
    // the clips of every link below.
    void makePaintNode(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                       bool wholeChain) const;
    // The clips of the links below, outermost first, then this link's paint
    // node (or clip node without a brush) innermost.
    void makeNodeChain(KPL::shared_ptr<KPL::IDOMNode>& outer, KPL::shared_ptr<KPL::IDOMNode>& container,
                       const KPL::shared_ptr<KPL::IDOMBrush>& brush) const;
    // The glyph runs' outlines as one device-space geometry of lines and cubics.
    KPL::shared_ptr<KPL::IDOMPathGeometry> getSimplifiedGeometry() const;
    // The runs, split, as the glyph children of a char-path group.
    void addSplitGlyphs(const KPL::shared_ptr<KPL::IDOMCharPathGroup>& target) const;
    // Whether the chain, or a link below it, has the geometry's hash; 16 for
    // a null geometry.
    static bool chainContains(const KPL::shared_ptr<CItemGeometry>& chain,
                              const KPL::shared_ptr<CItemGeometry>& geometry);
    // Puts the geometry's chain, bottom first, on top of the accumulated
    // chain: each link not yet in it as a copy whose shape is cut by the
    // chain's head. The links given are never changed; 16 for a null geometry.
    static void accumulate(const KPL::shared_ptr<CItemGeometry>& geometry, KPL::shared_ptr<CItemGeometry>& chain);

    // Error 99 without a shape.
    const KPL::shared_ptr<KPL::IDOMShape>& getShape() const;
    bool isEmpty() const;
    // The shape's bounds in DOM units (1/96 inch).
    KPL::RectTmpl<double> getBounds() const;
    // True when below the first link that is not a rectangle only rectangles
    // follow; error 99 for a chain of rectangles only.
    bool isSingleGeometry() const;
    // Runs whose OpenType font may be embedded get a marked copy of it, one
    // copy per run.
    void prepareFonts();
    void computeHash();

    int32_t getKind() const { return m_kind; }
    const KPL::shared_ptr<CItemGeometry>& getBase() const { return m_base; }
    const KPL::RectTmpl<double>& getRectangle() const { return m_rectangle; }
    const KPL::shared_ptr<KPL::IDOMPathGeometry>& getPathGeometry() const { return m_pathGeometry; }
    const KPL::shared_ptr<KPL::IDOMPathNode>& getStrokePath() const { return m_strokePath; }
    const CGlyphRuns& getGlyphRuns() const { return m_glyphRuns; }
    uint64_t getGeometryHash() const { return m_hash; }

    ~CItemGeometry() override;

protected:
    CItemGeometry() = default;

private:
    void makeLinkNode(KPL::shared_ptr<KPL::IDOMNode>& node, KPL::shared_ptr<KPL::IDOMNode>& container,
                      const KPL::shared_ptr<KPL::IDOMBrush>& brush) const;
    void makePathClipNode(KPL::shared_ptr<KPL::IDOMNode>& outer, KPL::shared_ptr<KPL::IDOMNode>& container) const;
    void makeStrokeClipNode(KPL::shared_ptr<KPL::IDOMNode>& outer, KPL::shared_ptr<KPL::IDOMNode>& container) const;
    void makeGlyphsClipNode(KPL::shared_ptr<KPL::IDOMNode>& outer, KPL::shared_ptr<KPL::IDOMNode>& container) const;
    void makeCharPathStrokeClipNode(KPL::shared_ptr<KPL::IDOMNode>& outer,
                                    KPL::shared_ptr<KPL::IDOMNode>& container) const;
    KPL::shared_ptr<KPL::IDOMNode> makePathPaintNode(const KPL::shared_ptr<KPL::IDOMBrush>& brush) const;
    KPL::shared_ptr<KPL::IDOMPathNode> makeStrokePaintNode(const KPL::shared_ptr<KPL::IDOMBrush>& brush) const;
    KPL::shared_ptr<KPL::IDOMNode> makeGlyphsPaintNode(const KPL::shared_ptr<KPL::IDOMBrush>& brush) const;
    KPL::shared_ptr<KPL::IDOMNode> makeCharPathStrokePaintNode(const KPL::shared_ptr<KPL::IDOMBrush>& brush) const;
    // The stroke copy stroked with a visual brush, and the group inside it.
    KPL::shared_ptr<KPL::IDOMPathNode> strokeThroughVisual(KPL::shared_ptr<KPL::IDOMBrush>& visual,
                                                           KPL::shared_ptr<KPL::IDOMNode>& content) const;

    static KPL::shared_ptr<CItemGeometry> make(const KPL::shared_ptr<ITulnOrvo>& root, int32_t kind,
                                               const KPL::shared_ptr<CItemGeometry>& base);
    KPL::IKPLClassFactory* factory() const;
    void cutByBase();
    void finish(bool fonts);

    KPL::shared_ptr<ITulnOrvo> m_root;
    int32_t m_kind = eInvalid;
    KPL::shared_ptr<CItemGeometry> m_base;
    KPL::shared_ptr<KPL::IDOMShape> m_shape;
    KPL::RectTmpl<double> m_rectangle = KPL::RectTmpl<double>::emptyRect();
    KPL::shared_ptr<KPL::IDOMPathGeometry> m_pathGeometry;
    KPL::shared_ptr<KPL::IDOMPathNode> m_strokePath;
    CGlyphRuns m_glyphRuns;
    uint64_t m_hash = 0;
};

// Error 16 for a null node.
void clearGlyphsOverprint(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs);
void clearPathOverprint(const KPL::shared_ptr<KPL::IDOMPathNode>& path);

// Adds a brush to a running hash with its brush transform's offset taken
// relative to the origin (to 0.001, halves away from zero), so that equal
// content at different places hashes alike. The brush is never changed. A
// null brush adds nothing; false when the brush cannot be hashed.
bool hashBrushAtOrigin(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                       double originX, double originY, uint64_t& hash);

// One entry of a render stack: the marks of an item and its transparency
// groups, flat and in painting order, in device space.
class IRenderStackEntry : public virtual KPL::IRCObject {
public:
    enum EType : int32_t { ePushGroup = 0, ePopGroup = 1, eItem = 2 };

    virtual int32_t getEntryType() const = 0;
    // Hides whatever lies below it.
    virtual bool isOpaque() const = 0;
    // Its paint is a single colour.
    virtual bool isScalar() const = 0;
    // The map from the pixels of its image paint to device pixels.
    virtual bool getImageMatrix(KPL::CTransformMatrix<double>& matrix) const = 0;
    // Adds the entry to a running hash with brush offsets taken from the
    // origin; false when it cannot be hashed.
    virtual bool hash(uint64_t& hash, double originX, double originY) const = 0;
    // 0 for group entries.
    virtual int32_t getSequenceNumber() const = 0;
};

// A painted mark.
class CItemStackEntry : public IRenderStackEntry {
public:
    enum EGeometryKind : int32_t { eFilledPath = 0, eStrokedPath = 1, eGlyphOutlines = 2 };

    // Error 16 without root object or geometry.
    static KPL::shared_ptr<CItemStackEntry> create(
        const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<CItemGeometry>& geometry,
        const KPL::shared_ptr<KPL::IDOMBrush>& brush, float opacity, const KPL::shared_ptr<KPL::IDOMBrush>& opacityMask,
        int32_t blendMode, bool overprint, bool overprintMode, bool strokeAdjust, int32_t renderingIntent, bool opaque,
        bool isMember, int32_t geometryKind, int32_t sequenceNumber);

    int32_t getEntryType() const override { return eItem; }
    bool isOpaque() const override { return opaque; }
    bool isScalar() const override { return scalar; }
    bool getImageMatrix(KPL::CTransformMatrix<double>& matrix) const override;
    bool hash(uint64_t& hash, double originX, double originY) const override;
    int32_t getSequenceNumber() const override { return sequenceNumber; }
    // A rectangle over the fragment filled with the entry's paint.
    KPL::shared_ptr<KPL::IDOMPathNode> createRenderNode(const KPL::RectTmpl<double>& fragmentRect) const;

    KPL::shared_ptr<ITulnOrvo> rootObject;
    uint64_t id = 0;
    KPL::shared_ptr<CItemGeometry> geometry;
    KPL::shared_ptr<KPL::IDOMBrush> brush;
    float opacity = 1.0f;
    KPL::shared_ptr<KPL::IDOMBrush> opacityMask;
    int32_t blendMode = 1;
    int32_t renderingIntent = 1;
    bool opaque = false;
    bool isMember = false;
    bool scalar = true;
    bool hasImageMatrix = false;
    KPL::CTransformMatrix<double> imageMatrix;
    bool overprint = false;
    bool overprintMode = false;
    bool strokeAdjust = false;
    int32_t geometryKind = eFilledPath;
    int32_t sequenceNumber = 0;
};

// The start of a transparency group's content.
class CPushGroupStackEntry : public IRenderStackEntry {
public:
    // Error 16 without root object.
    static KPL::shared_ptr<CPushGroupStackEntry> create(const KPL::shared_ptr<ITulnOrvo>& root, float opacity,
                                                        const KPL::shared_ptr<KPL::IDOMBrush>& softMask,
                                                        int32_t blendMode,
                                                        const KPL::shared_ptr<KPL::IDOMColorSpace>& colorSpace,
                                                        bool isolated, bool knockout, bool opaque);

    int32_t getEntryType() const override { return ePushGroup; }
    bool isOpaque() const override { return opaque; }
    bool isScalar() const override { return scalar; }
    bool getImageMatrix(KPL::CTransformMatrix<double>&) const override { return false; }
    bool hash(uint64_t& hash, double originX, double originY) const override;
    int32_t getSequenceNumber() const override { return 0; }

    KPL::shared_ptr<ITulnOrvo> rootObject;
    float opacity = 1.0f;
    KPL::shared_ptr<KPL::IDOMBrush> softMask;
    int32_t blendMode = 1;
    KPL::shared_ptr<KPL::IDOMColorSpace> colorSpace;
    bool isolated = false;
    bool knockout = false;
    bool opaque = false;
    bool scalar = true;
};

// The end of a transparency group's content.
class CPopGroupStackEntry : public IRenderStackEntry {
public:
    static KPL::shared_ptr<CPopGroupStackEntry> create(bool opaque);

    int32_t getEntryType() const override { return ePopGroup; }
    bool isOpaque() const override { return opaque; }
    bool isScalar() const override { return true; }
    bool getImageMatrix(KPL::CTransformMatrix<double>&) const override { return false; }
    bool hash(uint64_t& hash, double originX, double originY) const override;
    int32_t getSequenceNumber() const override { return 0; }

    bool opaque = false;
};

using CRenderStack = KPL::CKPLVector<KPL::shared_ptr<IRenderStackEntry>, 1>;

// The map from the pixels of an image brush's image to the brush's space
// (viewbox to viewport, then the brush transform); error 16 for no brush.
KPL::CTransformMatrix<double> imageBrushMatrix(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<KPL::IDOMImageBrush>& brush);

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

// Appends the results [first, end) of the item to the container, each painted
// through its geometry chain; consecutive results that share a clip get one
// clip node around them. applied holds the hashes of the clips enclosing
// levels made and is left as found. Error 16 for a null container.
void buildClipTree(const CRenderListItem& item, const KPL::shared_ptr<KPL::IDOMNode>& container,
                   std::set<uint64_t>& applied,
                   CFragmentResults::const_iterator first, CFragmentResults::const_iterator end);

// Counts the fragment work items of one render pass and collects their
// outcome; the pass waits on its semaphore, never on the pool.
class CFragmentWorkItemTracker : public virtual KPL::IRCObject {
public:
    // Error 2 when the semaphore cannot be made.
    static KPL::shared_ptr<CFragmentWorkItemTracker> create();
    ~CFragmentWorkItemTracker() override;

    // Before a fragment item is queued or run.
    void addItem();
    // Once at the end of every fragment item; error 99 when it cannot signal.
    void itemDone(bool failed, bool aborted);
    // Until every item added so far has signalled; error 99 when a wait fails.
    void waitForItems();
    bool hasFailed() const;
    bool wasAborted() const;

protected:
    CFragmentWorkItemTracker() = default;

private:
    std::mutex m_countLock;
    uint32_t m_count = 0;
    KPLSemaphore m_semaphore = nullptr;
    mutable std::mutex m_flagLock;
    bool m_failed = false;
    bool m_aborted = false;
};

// Adds a tile's marks to an item and empties the tile.
void addTileToItem(CRenderListItem& item, CRenderTile& tile);
// Overlapping items merged, in the order of their first item; empty items last.
void mergeOverlappingItems(CRenderList& renderList);

}  // namespace TulnOrvo
