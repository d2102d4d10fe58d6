// Render list items and the tile grid that gathers marks into them.
#include "rendererpriv.h"

#include <algorithm>
#include <list>
#include <thread>

#include "domnodesingle.h"
#include "kplerror.h"

namespace TulnOrvo {

using KPL::IDOMNode;
using KPL::shared_ptr;

CDeviceRect CDeviceRect::intersection(const CDeviceRect& o) const {
    // An empty operand keeps this rectangle's own origin, so the result still has a position
    // although it has no area.
    if (isEmpty() || o.isEmpty()) return CDeviceRect(x, y, -1, -1);
    int64_t l = std::max(x, o.x), t = std::max(y, o.y);
    int64_t r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    // A gap gives a negative extent; clamp so that it stays negative in 32 bits.
    int64_t w = std::max<int64_t>(r - l, -1), h = std::max<int64_t>(b - t, -1);
    return CDeviceRect(int32_t(l), int32_t(t), int32_t(w), int32_t(h));
}

bool CDeviceRect::intersects(const CDeviceRect& o) const { return !intersection(o).isEmpty(); }

// Because an empty operand is ignored, a default rectangle is a neutral start value for growing a
// box, as addTileToItem does with a new item.
CDeviceRect CDeviceRect::united(const CDeviceRect& o) const {
    if (o.isEmpty()) return *this;
    if (isEmpty()) return o;
    int64_t l = std::min(x, o.x), t = std::min(y, o.y);
    int64_t r = std::max(right(), o.right()), b = std::max(bottom(), o.bottom());
    // Two far corners can lie further apart than a 32-bit extent can tell: from -2,000,000,000 to
    // 2,000,000,000 is 4,000,000,000, which is cut to 2,147,483,647. The box then stops short of
    // the far edge instead of wrapping to a negative, empty extent.
    return CDeviceRect(int32_t(l), int32_t(t), int32_t(std::min<int64_t>(r - l, INT32_MAX)),
                       int32_t(std::min<int64_t>(b - t, INT32_MAX)));
}

// Gives null both for a node without flags and for flags of another implementation, because
// dynamic_cast passes a null pointer through.
static KPL::CDOMNodeFlags* standardFlags(const IDOMNode& node) {
    return dynamic_cast<KPL::CDOMNodeFlags*>(node.getFlags());
}

// A null node and foreign flags end in the same error. The place and line are the caller's, so the
// error points at the call and not at this helper.
void setNodeBit(const shared_ptr<IDOMNode>& node, uint32_t bit, bool on, const char* place, int line) {
    KPL::CDOMNodeFlags* flags = node ? standardFlags(*node) : nullptr;
    if (!flags) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, place, line);
    flags->setBit(bit, on);
}

// Unlike the setter this goes through the public interface and accepts any flags object; a node
// without flags reads as false.
bool getNodeBit(const IDOMNode& node, uint32_t bit) {
    KPL::IDOMNodeFlags* flags = node.getFlags();
    return flags && flags->getFlag(bit);
}

namespace {
class CRenderListItemObject : public CRenderListItem {};
}  // namespace

shared_ptr<CRenderListItem> CRenderListItem::create() { return KPL::makeObject<CRenderListItemObject>(); }

// Both sequence numbers are set to the same value, so a later merge can widen the range in either
// direction. The old marks must go before addMark, as the map would otherwise keep them beside the
// new one.
void CRenderListItem::initFromNode(const shared_ptr<IDOMNode>& node, const CDeviceRect& rect, bool backdrop,
                                   uint32_t sequence) {
    maxSequence = minSequence = sequence;
    nodes.clear();
    addMark(node);
    result = nullptr;
    pendingResults = false;
    bounds = rect;
    needsBackdrop = backdrop;
    topNode = node;
    singleMark = true;
    hashValid = false;
    hash = 0;
    tooFragmented = false;
}

// Sub-items are finished first, before this item's lock is taken. The flag is tested once without
// the lock, so that a call with nothing pending costs no locking, and again under it, because
// another thread may have done the assembly while this one waited.
shared_ptr<IDOMNode> CRenderListItem::getResult() {
    for (uint32_t i = 0; i < subItems.size(); ++i) subItems[i]->getResult();
    // Fragment results are assembled here, once, when vector fragments are rendered.
    if (pendingResults.load()) {
        uint32_t expected = 0;
        // A failed exchange writes the value it found into expected, so it must be reset to 0;
        // otherwise the next try would match a lock that is held. The lock is not recursive: code
        // run while it is held must not call getResult or addFragmentResult on the same item.
        while (!lock.compare_exchange_weak(expected, 1)) {
            expected = 0;
            std::this_thread::yield();
        }
        try {
            if (pendingResults.load() && result && !fragmentResults.empty()) {
                // Results added since an earlier assembly replace it whole, so
                // that a replaced fragment is not painted twice.
                while (shared_ptr<IDOMNode> c = result->getFirstChild()) result->extractChild(c);
                // The set starts empty because no clip encloses the top level of this item's tree.
                std::set<uint64_t> applied;
                buildClipTree(*this, result, applied, fragmentResults.begin(), fragmentResults.end());
            }
        } catch (...) {
            // The pending flag stays set on this path, so the next call assembles again from the
            // start; without the release that call would spin forever.
            lock.store(0);
            throw;
        }
        // Cleared before the lock is released. In the reverse order a fragment recorded in between
        // would have its pending mark wiped out and would not be assembled.
        pendingResults.store(false);
        lock.store(0);
    }
    return result;
}

// May be called from several threads. The arguments are checked before the lock is taken, so the
// error leaves nothing locked. The hash is ignored when the fragment is not cacheable.
void CRenderListItem::addFragmentResult(uint32_t fragmentNumber, const shared_ptr<KPL::IDOMBrush>& brush,
                                        const shared_ptr<CItemGeometry>& geometry, bool cacheable, uint64_t hash) {
    if (!brush || !geometry) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, __LINE__);
    uint32_t expected = 0;
    while (!lock.compare_exchange_weak(expected, 1)) {
        expected = 0;
        std::this_thread::yield();
    }
    fragmentResults[fragmentNumber] = CFragmentResult{brush, geometry};
    if (cacheable)
        fragmentHashes[fragmentNumber] = hash;
    else
        singleMark = true;
    // Set while the lock is held and after the maps are written, so an assembly that sees the flag
    // also finds the new entry.
    pendingResults.store(true);
    lock.store(0);
}

namespace {
// The tracker's constructor is protected; this derived class has a public one that makeObject can
// use.
class CFragmentWorkItemTrackerObject : public CFragmentWorkItemTracker {};
}  // namespace

shared_ptr<CFragmentWorkItemTracker> CFragmentWorkItemTracker::create() {
    shared_ptr<CFragmentWorkItemTracker> t = KPL::makeObject<CFragmentWorkItemTrackerObject>();
    if (!kplCreateSemaphore(t->m_semaphore)) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kRendererPrivPlace, __LINE__);
    return t;
}

// create makes the object before its semaphore, so the destructor can run without one.
CFragmentWorkItemTracker::~CFragmentWorkItemTracker() {
    if (m_semaphore) kplDestroySemaphore(m_semaphore);
}

// Must come before the item can finish and before the pass starts waiting: waitForItems holds this
// same lock until its waits are over, so an addItem made meanwhile blocks.
void CFragmentWorkItemTracker::addItem() {
    std::lock_guard<std::mutex> l(m_countLock);
    ++m_count;
}

// Failed and aborted items must report here too, since the waiting pass expects one signal per
// item added. The flags are written before the signal, so a pass that has been woken for this item
// already sees its outcome.
void CFragmentWorkItemTracker::itemDone(bool failed, bool aborted) {
    if (failed || aborted) {
        // Sticky: a later aborted item does not hide an earlier failure.
        std::lock_guard<std::mutex> l(m_flagLock);
        m_failed = m_failed || failed;
        m_aborted = m_aborted || aborted;
    }
    if (!kplSignalSemaphore(m_semaphore))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kRendererPrivPlace, __LINE__,
                                      "Failed to signal that a fragment item is done");
}

void CFragmentWorkItemTracker::waitForItems() {
    // Items finishing take only the flag lock, so holding this one across the waits blocks none of them.
    std::lock_guard<std::mutex> l(m_countLock);
    // One wait per added item, whatever order they finish in: three items mean three waits, and
    // signals given before the wait began are kept by the semaphore. The count ends at 0, so the
    // tracker can take further items afterwards.
    while (m_count != 0) {
        --m_count;
        if (!kplWaitSemaphore(m_semaphore))
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kRendererPrivPlace, __LINE__,
                                          "Failed to wait for fragment items to complete");
    }
}

bool CFragmentWorkItemTracker::hasFailed() const {
    std::lock_guard<std::mutex> l(m_flagLock);
    return m_failed;
}

bool CFragmentWorkItemTracker::wasAborted() const {
    std::lock_guard<std::mutex> l(m_flagLock);
    return m_aborted;
}

// With y = 10, height 25 and rows = 10 the bands start at 10, 20 and 30 and are 10, 10 and 5 high.
// The bands share the mark pointers and the sequence range of the item, but carry no results. Zero
// rows must return early, as the loop would never advance.
KPL::CKPLVector<shared_ptr<CRenderListItem>, 1> CRenderListItem::splitIntoBands(uint32_t rows) const {
    KPL::CKPLVector<shared_ptr<CRenderListItem>, 1> bands;
    if (rows == 0 || bounds.isEmpty()) return bands;
    const int64_t end = bounds.bottom();
    for (int64_t start = bounds.y; start < end;) {
        int64_t bandEnd = std::min<int64_t>(start + rows, end);
        shared_ptr<CRenderListItem> band = create();
        band->nodes = nodes;
        // A band's bottom equals the next band's y, so neighbouring bands count as intersecting
        // under the inclusive edge rule.
        band->bounds = CDeviceRect(bounds.x, int32_t(start), bounds.width, int32_t(bandEnd - start));
        band->maxSequence = maxSequence;
        band->minSequence = minSequence;
        band->needsBackdrop = needsBackdrop;
        band->tooFragmented = tooFragmented;
        band->topNode = topNode;
        bands.push_back(band);
        start = bandEnd;
    }
    return bands;
}

// The render list is held by reference and must outlive the grid.
CRenderTileGrid::CRenderTileGrid(const CDeviceRect& bounds, int32_t tileSize, CRenderList& renderList)
    : m_bounds(bounds), m_renderList(renderList) {
    if (bounds.isEmpty()) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, 1828);
    if (tileSize < 1) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, __LINE__);
    m_tileSize = tileSize;
    // Rounded up, plus one column for the exclusive right edge: a width of 96 with tiles of 96
    // gives 1 + 1 = 2 columns, as the edge at 96 falls into column 1; a width of 100 gives 2 + 1 =
    // 3. The sum is made in 64 bits because a width near the 32-bit limit would overflow.
    int64_t columns = (int64_t(bounds.width) + tileSize - 1) / tileSize + 1;
    int64_t rows = (int64_t(bounds.height) + tileSize - 1) / tileSize + 1;
    // Checked before anything is allocated and before the counts are narrowed to 32 bits.
    if (uint64_t(columns) * uint64_t(rows) > kMaxTiles)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kRendererPrivPlace, __LINE__,
                                      "Internal Error: Render rectangle needs too many tiles");
    m_columns = int32_t(columns);
    m_rows = int32_t(rows);
    m_tiles.resize(uint32_t(columns * rows));
}

// The rectangle must already be cut to the grid's bounds, which keeps the offsets from going
// negative. With tiles of 96, a span from 90 to 200 past the grid's left edge covers columns 0 to
// 2. Both ends of the range are inclusive.
void CRenderTileGrid::tileRange(const CDeviceRect& c, int32_t& c0, int32_t& r0, int32_t& c1, int32_t& r1) const {
    c0 = int32_t((int64_t(c.x) - m_bounds.x) / m_tileSize);
    c1 = int32_t((c.right() - m_bounds.x) / m_tileSize);
    r0 = int32_t((int64_t(c.y) - m_bounds.y) / m_tileSize);
    r1 = int32_t((c.bottom() - m_bounds.y) / m_tileSize);
    // The extra column and row hold the exclusive edges; never step past them.
    c1 = std::min(c1, m_columns - 1);
    r1 = std::min(r1, m_rows - 1);
}

void CRenderTileGrid::appendOwnItem(const shared_ptr<IDOMNode>& node, const CDeviceRect& rect, bool needsBackdrop,
                                    uint32_t sequence) {
    shared_ptr<CRenderListItem> item = CRenderListItem::create();
    item->initFromNode(node, rect, needsBackdrop, sequence);
    m_renderList.push_back(item);
}

// Marks with no area inside the grid cannot be put into a tile, so they go straight to the render
// list as items with empty bounds; such items overlap nothing but are not lost. Other marks stay
// in the tiles until a flush.
void CRenderTileGrid::addNode(const shared_ptr<IDOMNode>& node, const CDeviceRect& rect, bool needsBackdrop,
                              uint32_t sequence) {
    m_touched = true;
    if (rect.isEmpty() || m_bounds.isEmpty()) {
        appendOwnItem(node, CDeviceRect(rect.x, rect.y, -1, -1), needsBackdrop, sequence);
        return;
    }
    CDeviceRect c = rect.intersection(m_bounds);
    if (c.isEmpty()) {
        appendOwnItem(node, c, needsBackdrop, sequence);
        return;
    }
    int32_t c0, r0, c1, r1;
    tileRange(c, c0, r0, c1, r1);
    for (int32_t r = r0; r <= r1; ++r) {
        for (int32_t col = c0; col <= c1; ++col) {
            CRenderTile& tile = m_tiles[uint32_t(r) * uint32_t(m_columns) + uint32_t(col)];
            // The tile takes the mark's whole clipped rectangle, not just the part inside the
            // tile. A tile's bounds can therefore reach far beyond its own square, and flushTiles
            // relies on this to find connected tiles.
            tile.bounds = tile.bounds.isEmpty() ? c : tile.bounds.united(c);
            // The tile remembers the sequence number of its latest mark, which is also the last
            // one in its node list; addTileToItem pairs the two.
            tile.sequenceNumber = int32_t(sequence);
            tile.nodes.push_back(node);
            tile.needsBackdrop |= needsBackdrop;
        }
    }
}

// Bypasses the tiles. Marks still pending there are not flushed, so they come after this item in
// the list unless the caller flushes them first.
void CRenderTileGrid::addNodeAsItem(const shared_ptr<IDOMNode>& node, const CDeviceRect& rect, bool needsBackdrop,
                                    uint32_t sequence) {
    m_touched = true;
    CDeviceRect bounds = (rect.isEmpty() || m_bounds.isEmpty()) ? CDeviceRect(rect.x, rect.y, -1, -1)
                                                                  : rect.intersection(m_bounds);
    appendOwnItem(node, bounds, needsBackdrop, sequence);
}

// The tile must be pending, since its last node is read by index. An item without marks accepts
// any tile; after that a tile has to touch the item's bounds, or the cluster would no longer be
// connected.
void addTileToItem(CRenderListItem& item, CRenderTile& tile) {
    if (!item.nodes.empty() && !tile.bounds.intersects(item.bounds))
        KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kRendererPrivPlace, 2009);
    const uint32_t sequence = uint32_t(tile.sequenceNumber);
    if (sequence > item.maxSequence) {
        item.maxSequence = sequence;
        item.topNode = tile.nodes[tile.nodes.size() - 1];
    }
    if (sequence < item.minSequence) item.minSequence = sequence;
    item.bounds = item.bounds.united(tile.bounds);
    item.needsBackdrop |= tile.needsBackdrop;
    // A mark that spans several tiles arrives here several times; the item's map is keyed by node
    // and keeps it once.
    for (uint32_t i = 0; i < tile.nodes.size(); ++i) item.addMark(tile.nodes[i]);
    // Emptying the tile makes isPending false, which lets the growing loop in flushTiles end and
    // keeps the tile out of a second item.
    tile.nodes.clear();
    tile.sequenceNumber = 0;
    tile.bounds = CDeviceRect();
    tile.needsBackdrop = false;
}

// The range, clamped to the grid, chooses just where clusters start. Each pending tile found there
// becomes a new item, which then draws in pending tiles from the whole grid, including those
// outside the range.
void CRenderTileGrid::flushTiles(int32_t firstColumn, int32_t firstRow, int32_t lastColumn, int32_t lastRow) {
    firstColumn = std::max(firstColumn, 0);
    firstRow = std::max(firstRow, 0);
    lastColumn = std::min(lastColumn, m_columns - 1);
    lastRow = std::min(lastRow, m_rows - 1);
    for (int32_t r = firstRow; r <= lastRow; ++r) {
        for (int32_t c = firstColumn; c <= lastColumn; ++c) {
            CRenderTile& first = m_tiles[uint32_t(r) * uint32_t(m_columns) + uint32_t(c)];
            if (!first.isPending()) continue;
            shared_ptr<CRenderListItem> item = CRenderListItem::create();
            addTileToItem(*item, first);
            m_renderList.push_back(item);
            // Taking in a tile can enlarge the item's bounds so that they reach a tile already
            // passed over, so the scan repeats until a full pass adds nothing.
            for (bool grew = true; grew;) {
                grew = false;
                for (uint32_t i = 0; i < m_tiles.size(); ++i) {
                    CRenderTile& tile = m_tiles[i];
                    if (tile.isPending() && tile.bounds.intersects(item->bounds)) {
                        addTileToItem(*item, tile);
                        grew = true;
                    }
                }
            }
        }
    }
}

void CRenderTileGrid::flushRect(const CDeviceRect& rect) {
    if (rect.isEmpty() || m_bounds.isEmpty()) return;
    CDeviceRect c = rect.intersection(m_bounds);
    if (c.isEmpty()) return;
    int32_t c0, r0, c1, r1;
    tileRange(c, c0, r0, c1, r1);
    flushTiles(c0, r0, c1, r1);
}

// Looks at pending tiles and at items already in the render list, since a flushed mark has left
// its tile. The test uses bounding boxes, so it can answer true where the box of several marks
// covers a spot that none of them paints.
bool CRenderTileGrid::overlaps(const CDeviceRect& rect) const {
    if (rect.isEmpty() || m_bounds.isEmpty()) return false;
    CDeviceRect c = rect.intersection(m_bounds);
    if (c.isEmpty()) return false;
    int32_t c0, r0, c1, r1;
    tileRange(c, c0, r0, c1, r1);
    for (int32_t r = r0; r <= r1; ++r)
        for (int32_t col = c0; col <= c1; ++col) {
            const CRenderTile& tile = tileAt(col, r);
            if (tile.isPending() && tile.bounds.intersects(c)) return true;
        }
    for (uint32_t i = 0; i < m_renderList.size(); ++i) {
        const CRenderListItem& item = *m_renderList[i];
        if (!item.bounds.isEmpty() && item.bounds.intersects(c)) return true;
    }
    return false;
}

// Merges in place: the earlier item absorbs the later one and keeps its position. Bounds, sequence
// range, top node, the two flags and the marks are carried over, but not results, fragment data or
// sub-items, so merging belongs before the items are rendered.
void mergeOverlappingItems(CRenderList& renderList) {
    CRenderList empties;
    std::list<shared_ptr<CRenderListItem>> pending;
    for (uint32_t i = 0; i < renderList.size(); ++i) {
        if (renderList[i]->bounds.isEmpty())
            empties.push_back(renderList[i]);
        else
            pending.push_back(renderList[i]);
    }
    CRenderList merged;
    while (!pending.empty()) {
        shared_ptr<CRenderListItem> r = pending.front();
        pending.pop_front();
        // Repeated for the same reason as in flushTiles. With spans 0..10, 30..40 and 8..32, the
        // first pass skips the second span and takes the third, giving 0..40; the second pass then
        // takes the one it skipped.
        for (bool grew = true; grew;) {
            grew = false;
            for (auto it = pending.begin(); it != pending.end();) {
                CRenderListItem& p = **it;
                if (!p.bounds.intersects(r->bounds)) {
                    ++it;
                    continue;
                }
                r->bounds = r->bounds.united(p.bounds);
                // The top node follows the highest sequence number, so it must be replaced
                // together with it; on a tie the earlier item's node stays.
                if (p.maxSequence > r->maxSequence) {
                    r->maxSequence = p.maxSequence;
                    r->topNode = p.topNode;
                }
                if (p.minSequence < r->minSequence) r->minSequence = p.minSequence;
                r->needsBackdrop |= p.needsBackdrop;
                r->tooFragmented |= p.tooFragmented;
                for (const auto& mark : p.nodes) r->nodes.emplace(mark.first, mark.second);
                // erase returns the following element, so the iterator must not be advanced again
                // here.
                it = pending.erase(it);
                grew = true;
            }
        }
        merged.push_back(r);
    }
    for (uint32_t i = 0; i < empties.size(); ++i) merged.push_back(empties[i]);
    renderList = merged;
}

CItemShape::CItemShape(const std::shared_ptr<CDividedShape>& region, const std::set<uint64_t>& ids, uint32_t sequence,
                       bool isUnassigned)
    : bounds(KPL::RectTmpl<double>::emptyRect()), entryIDs(ids), sequenceNumber(sequence), unassigned(isUnassigned) {
    if (!region) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, __LINE__);
    shape = region;
    updateBounds();
}

static constexpr const char* kNoItemShape = "Internal Error: Item shape has not shape.";

const std::shared_ptr<CDividedShape>& CItemShape::getDividedShape() const {
    if (!shape) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kRendererPrivPlace, __LINE__, kNoItemShape);
    return shape;
}

// Leaves the bounds and any render region as they were; a caller that needs the box of the new
// region calls updateBounds afterwards.
void CItemShape::setDividedShape(const std::shared_ptr<CDividedShape>& region) {
    if (!region) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, __LINE__);
    shape = region;
}

// The divided shape is required even when a render region has been set.
const std::shared_ptr<CDividedShape>& CItemShape::getRenderShape() const {
    if (!shape) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kRendererPrivPlace, __LINE__, kNoItemShape);
    return renderShape ? renderShape : shape;
}

void CItemShape::setRenderShape(const std::shared_ptr<CDividedShape>& region) {
    if (!region) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, __LINE__);
    renderShape = region;
}

// Refreshes the region's own box first, then scales it from the shape's resolution to 96 units per
// inch: at a resolution of 600, a width of 300 becomes 300 * 96 / 600 = 48.
void CItemShape::updateBounds() {
    if (!shape)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kRendererPrivPlace, __LINE__,
                                      "Internal Error: Item geometry has no shape");
    shape->updateBounds();
    const KPL::RectTmpl<int>& b = shape->getBounds();
    const double r = double(shape->getResolution());
    // Written as a negated comparison so that a NaN resolution is refused along with zero and
    // negative ones, before it is used as a divisor.
    if (!(r > 0.0))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kRendererPrivPlace, __LINE__,
                                      "Internal Error: Item geometry shape has zero resolution");
    const double s = 96.0 / r;
    bounds = KPL::RectTmpl<double>(b.x * s, b.y * s, b.width * s, b.height * s);
}

}  // namespace TulnOrvo
