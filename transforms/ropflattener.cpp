// The ROP flattener: each raster-operation group of a fixed page rendered into
// an image painted through its source's outline; the gray scanner that picks
// the colour space of the rendering.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "checktransparency.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domimage.h"
#include "dompage.h"
#include "dompath.h"
#include "kplbitsamples.h"
#include "kplimageframe.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "ropflattener-priv.h"
#include "tulnorvo.h"
#include "tulnpage.h"

namespace TulnOrvo {

using namespace KPL;
using Matrix = CTransformMatrix<double>;

namespace {

constexpr const char* kPlace = kRopFlattenerPlace;

// The default argument is evaluated where the function is called, so the error carries the
// caller's line and not this one. The same holds for failWith, which adds a text of its own to the
// general error code.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }
[[noreturn]] void failWith(const char* text, int line = __builtin_LINE()) {
    transformFail(KPL_ERR_GENERAL, kPlace, line, text);
}

constexpr const char* kClipStackEmpty = "Internal Error: Clip stack empty";

// Presence is what counts: the property must be there and not be empty, and its value is not
// looked at. The transparency flags and the paint and source markers are read this way.
bool hasProperty(const IDOMNode& node, std::string_view name) {
    PValue v;
    return node.getProperty(name, v) && !v.isEmpty();
}

struct CRopProperties {
    uint8_t code = 0;
    bool paintTransparent = false;
    bool sourceTransparent = false;
};

// Only an integer property sets the code, and just its low byte is kept, so 0x1F0 reads as 0xF0.
// Without one the code stays 0, which is itself a valid raster operation; callers therefore test
// isRopGroup first.
CRopProperties readRopProperties(const IDOMNode& group) {
    CRopProperties p;
    PValue v;
    if (group.getProperty(DOMNames::RopGroup, v) && v.getTag() == PValue::kInt) p.code = uint8_t(v.getInt() & 0xFF);
    p.paintTransparent = hasProperty(group, DOMNames::PaintTransparent);
    p.sourceTransparent = hasProperty(group, DOMNames::SourceTransparent);
    return p;
}

// Error 6 for a raster past the flattener's limit or a 32-bit buffer.
uint32_t rasterBytes(uint64_t width, uint64_t height, uint64_t components) {
    // The arithmetic is 64-bit and the height test divides instead of multiplying, so the product
    // cannot wrap before it is compared. A height of 0 is charged as one row: 100 pixels of 3
    // components give 300 bytes for height 0 or 1, and 15000 for height 50.
    const uint64_t perRow = width * components;
    if (width > kMaxFlattenerRaster || components > 4 || (height && perRow > kMaxFlattenerRaster / height) ||
        perRow > kMaxFlattenerRaster)
        fail(KPL_ERR_OUT_OF_MEMORY);
    return uint32_t(perRow * (height ? height : 1));
}

// White means 0xFF in each component, which fits both spaces the flattener renders in, DeviceGray
// and DeviceRGB. One component below 0xFF is enough to make a pixel count as not white.
bool allWhite(const uint8_t* p, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k)
        if (p[k] != 0xFF) return false;
    return true;
}

// Page units are 1/96 inch, so 300 dpi gives a factor of 3.125. Where a matrix already holds this
// scale, the shape calls pass 96 as their resolution so that it is not applied twice.
Matrix deviceScale(uint32_t resolution) {
    const double r = double(resolution) / 96.0;
    return Matrix(r, 0, 0, r, 0, 0);
}

// Pops the clip entry its walk pushed, also when the walk fails.
class CClipScope {
public:
    // A null group pushes nothing and leaves the scope inert, so callers can hand in the result of
    // a failed cast. The flag is set after pushClip returns; if that throws, the constructor fails
    // and the stack has not grown.
    CClipScope(CRopFlattenerTransform::CFlattenerInfo& info, const shared_ptr<IDOMGroup>& group) : m_info(info) {
        if (group) {
            info.pushClip(group);
            m_pushed = true;
        }
    }
    // A destructor must not throw, so it pops by hand after testing for an empty stack instead of
    // calling popClip, which fails on one. This path is taken when an exception ends the walk
    // before pop() was reached.
    ~CClipScope() {
        if (m_pushed && !m_info.clipStack.empty()) {
            m_info.clipStack.pop_back();
            --m_info.clipCount;
        }
    }
    // The flag is cleared before the pop, so the destructor does not remove a second entry
    // afterwards, even when popClip throws.
    void pop() {
        if (!m_pushed) return;
        m_pushed = false;
        m_info.popClip();
    }
    CClipScope(const CClipScope&) = delete;
    CClipScope& operator=(const CClipScope&) = delete;

private:
    CRopFlattenerTransform::CFlattenerInfo& m_info;
    bool m_pushed = false;
};

}  // namespace

// --- The gray scanner ----------------------------------------------------------------

shared_ptr<CFlattenerGrayScanner> CFlattenerGrayScanner::make(const shared_ptr<ITulnOrvo>& sdk,
                                                              const shared_ptr<IAbort>& abort) {
    if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CFlattenerGrayScanner> s = makeObject<CFlattenerGrayScanner>();
    s->init(shared_ptr<ISession>(sdk.get()), abort);
    s->foundColor = false;
    s->changesColorSpaces = true;
    s->dependsOnClip = s->dependsOnGroupColorSpace = s->dependsOnRenderingIntent = false;
    s->dependsOnScale = s->dependsOnTranslation = s->dependsOnBrushUsage = s->dependsOnEdgeMode = false;
    s->stateInCacheKey = false;
    s->updateIdentityHash();
    s->identitySeed = transformIdentitySeed("CFlattenerGrayScanner");
    s->updateIdentityHash();
    return s;
}

void CFlattenerGrayScanner::transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed,
                                      bool walkChildren, const CTransformState& state) {
    poll(kPlace);
    // The verdict is sticky: once one colour has been found the rest of the page cannot change it.
    // Further nodes are handed back unvisited, but still tick, so that the progress count goes on.
    if (foundColor) {
        if (changed) *changed = false;
        if (progressTick) progressTick->tick();
        out = node;
        return;
    }
    Base::transform(out, node, changed, walkChildren, state);
}

void CFlattenerGrayScanner::transformColorSpace(shared_ptr<IDOMColorSpace>& out,
                                                const shared_ptr<IDOMColorSpace>& space, const CTransformState&) {
    poll(kPlace);
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IDOMColorSpace> s = space;
    if (s->getColorSpaceType() == eDOMColorSpaceIndexed) {
        // One level only: the palette's own space decides.
        if (shared_ptr<IDOMColorSpaceIndexed> indexed = objectCast<IDOMColorSpaceIndexed>(s)) {
            if (shared_ptr<IDOMColorSpace> base = indexed->getBaseSpace()) s = base;
        }
    }
    // Anything other than DeviceGray counts as colour, whatever hues it would yield. An indexed
    // space without a base space is judged as itself and so counts as colour too. The caller gets
    // the space it passed in, not the palette's base.
    if (s->getColorSpaceType() != eDOMColorSpaceDeviceGray) foundColor = true;
    out = space;
}

void CFlattenerGrayScanner::transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                                           const CTransformState& state) {
    poll(kPlace);
    if (!color) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IDOMColorSpace> space = color->getColorSpace();
    if (!space) transformFail(2500, kPlace, __LINE__, "IDOMColor has no color space");
    // DeviceRGB is judged by value instead of by space, so that black text in an RGB document does
    // not force a colour rendering. Other spaces take the base class's route.
    if (space->getColorSpaceType() != eDOMColorSpaceDeviceRGB) {
        Base::transformColor(out, color, state);
        return;
    }
    const float r = color->getComponent(0), g = color->getComponent(1), b = color->getComponent(2);
    // The comparison is exact and accepts only the two extremes. RGB (0, 0, 0) and (1, 1, 1) leave
    // the page gray, while (0.5, 0.5, 0.5) already counts as colour although its components are
    // equal.
    const bool black = r == 0.0f && g == 0.0f && b == 0.0f;
    const bool white = r == 1.0f && g == 1.0f && b == 1.0f;
    if (!black && !white) foundColor = true;
    out = color;
}

void CFlattenerGrayScanner::transformShadingPatternBrush(shared_ptr<IDOMBrush>& out,
                                                         const shared_ptr<IDOMShadingPatternBrush>& brush,
                                                         const CTransformState& state) {
    poll(kPlace);
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
    // The shading's colour space alone decides, without a look at its colours: a DeviceRGB shading
    // from black to white makes the page a colour page. The space handed back is dropped, as the
    // brush is not to change.
    if (shared_ptr<IDOMColorSpace> space = brush->getColorSpace()) {
        shared_ptr<IDOMColorSpace> ignored;
        transformColorSpace(ignored, space, state);
    }
    out = brush;
}

// --- Operands ------------------------------------------------------------------------

const uint8_t* CRopFlattenerTransform::CRopOperand::row(uint32_t i) const {
    if (!ready || raster.empty()) return nullptr;
    // A stride of 0 is legal and means that the one stored row serves for each i, which is how
    // renderOperand keeps a solid colour. The offset is 64-bit so that row times stride cannot
    // wrap. Null stands for an operand that was not prepared or a row past the end, and
    // flattenRopGroup turns it into an error.
    const uint64_t offset = uint64_t(i) * bytesPerRow;
    if (offset >= raster.size()) return nullptr;
    return raster.data() + offset;
}

// --- The per-call record ----------------------------------------------------------------

CRopFlattenerTransform::CFlattenerInfo::CFlattenerInfo(const shared_ptr<ITulnOrvo>& root, double pageWidth,
                                                       double pageHeight, uint32_t resolution, bool useColour,
                                                       const RectTmpl<double>& box, uint32_t lastRop,
                                                       uint32_t lastDestination)
    : sdk(root), colour(useColour ? 1 : 0), lastRopIndex(lastRop), lastDestinationIndex(lastDestination) {
    // The page sizes are tested as !(x >= 0) so that a NaN is refused together with negative
    // sizes.
    if (!sdk || !(pageWidth >= 0) || !(pageHeight >= 0) || resolution == 0) fail(KPL_ERR_BAD_ARGUMENTS);
    IKPLClassFactory* f = sdk.get();
    // Rounded up, so that a page ending inside a pixel still owns that pixel: 100 units at 150 dpi
    // are 156.25 pixels and become 157.
    const double wp = std::ceil(double(resolution) * pageWidth / 96.0);
    const double hp = std::ceil(double(resolution) * pageHeight / 96.0);
    // Device shapes are integer rectangles.
    if (!(wp <= double(INT32_MAX - 1)) || !(hp <= double(INT32_MAX - 1))) fail(KPL_ERR_OUT_OF_MEMORY);
    const uint64_t wpx = uint64_t(wp), hpx = uint64_t(hp);
    // The extra cell keeps both counts at 1 or more, even for a page smaller than one cell. It
    // also gives a place to nodes that end exactly on the right or bottom edge.
    const uint64_t cols = wpx / cellSize + 1, rowCount = hpx / cellSize + 1;
    if (cols * rowCount > kMaxFlattenerRaster / sizeof(std::list<NodeInfoPtr>)) fail(KPL_ERR_OUT_OF_MEMORY);
    columns = uint32_t(cols);
    rows = uint32_t(rowCount);
    grid.resize(uint32_t(cols * rowCount));

    const double r = double(resolution) / 96.0;
    // The bottom entry is the whole page in device pixels, with the page-to-pixel scale as its
    // matrix. Entries pushed above it multiply onto that matrix, so each shape and matrix on the
    // stack leads to device pixels, not to page units.
    clipStack.push_back({IDOMShape::create(f, 96.0f, RectTmpl<int>(0, 0, int(wpx), int(hpx))), Matrix(r, 0, 0, r, 0, 0)});
    clipCount = 1;

    // The box is unset when no group reads the destination. The backdrop then stays empty, and the
    // methods that would paint into it return at once.
    if (box.width > 0 && box.height > 0) {
        const RectTmpl<double> d = CRopRenderer::getDeviceRect(box, Matrix(), float(resolution));
        if (!(d.width >= 0 && d.height >= 0) || d.width > double(INT32_MAX) || d.height > double(INT32_MAX) ||
            std::fabs(d.x) > double(INT32_MAX) || std::fabs(d.y) > double(INT32_MAX))
            fail(KPL_ERR_OUT_OF_MEMORY);
        backdropRect = RectTmpl<int32_t>(int32_t(d.x), int32_t(d.y), int32_t(d.width), int32_t(d.height));
        // This must be the same choice of space that flattenRopGroup makes for its operands.
        // Destination rows are copied out of the backdrop as raw bytes and combined with the
        // pattern and source rows, so the component counts have to agree.
        backdropColorSpace = colour ? shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceRGB::create(f))
                                    : shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceGray::create(f));
        const uint32_t n = backdropColorSpace->getNumComponents();
        const uint32_t bytes = rasterBytes(uint64_t(backdropRect.width), uint64_t(backdropRect.height), n);
        if (bytes) {
            backdrop.resize(bytes);
            // The backdrop starts as blank white paper, since the page's marks are painted over it
            // in document order.
            std::memset(backdrop.data(), 0xFF, bytes);
            backdropFrame = {backdrop.data(), uint32_t(backdropRect.width), uint32_t(backdropRect.height),
                             uint32_t(backdropRect.width) * n, n};
            backdropRenderer.init(sdk);
        }
    }
}

// The entry is the group's transform followed by the parent's, with the clip narrowed to what both
// allow. An entry is pushed even when nothing remains visible, so that pushes and pops stay
// paired.
void CRopFlattenerTransform::CFlattenerInfo::pushClip(const shared_ptr<IDOMGroup>& group) {
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS);
    if (clipStack.empty()) failWith(kClipStackEmpty);
    const CClipEntry& top = clipStack.back();
    CClipEntry entry;
    // A null shape means that nothing can show. It is inherited as it is, because no descendant
    // can become visible again, and the matrix of such an entry is not kept up to date.
    if (!top.shape) {
        entry = top;
    } else {
        entry.matrix = Matrix::product(group->getTransform(), top.matrix);
        if (shared_ptr<IDOMPathGeometry> clip = group->getClip()) {
            shared_ptr<IDOMShape> shape = CRopRenderer::getGeometryShape(sdk, clip, entry.matrix, 96.0f);
            shape->intersect(top.shape);
            if (!shape->isEmpty()) entry.shape = shape;
        } else {
            // Without a clip of its own the group shares the parent's shape object. Shapes on the
            // stack must therefore not be modified in place; code that wants to move or cut one
            // clones it first.
            entry.shape = top.shape;
        }
    }
    // The entry is complete before it is pushed, since the push may move the entries and leave the
    // reference to the old top dangling.
    clipStack.push_back(std::move(entry));
    ++clipCount;
}

void CRopFlattenerTransform::CFlattenerInfo::popClip() {
    if (clipStack.empty()) failWith("Internal Error: Clip stack underflow");
    clipStack.pop_back();
    --clipCount;
}

// The reference holds until the next push or pop. An empty stack is an internal error here,
// whereas an entry with a null shape is a normal answer that callers must test for.
const CRopFlattenerTransform::CFlattenerInfo::CClipEntry& CRopFlattenerTransform::CFlattenerInfo::topEntry() const {
    if (clipStack.empty()) failWith(kClipStackEmpty);
    return clipStack.back();
}

const shared_ptr<IDOMShape>& CRopFlattenerTransform::CFlattenerInfo::topClip() const { return topEntry().shape; }

// Paints a node as if its parent were the group on top of the clip stack. Stack coordinates are
// page pixels and the frame begins at the backdrop's corner, so clip and matrix are both shifted:
// with the backdrop at x = 100, page pixel 150 is column 50.
void CRopFlattenerTransform::CFlattenerInfo::renderIntoBackdrop(const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    const CClipEntry& top = topEntry();
    if (!top.shape || backdrop.empty()) return;
    IKPLClassFactory* f = sdk.get();
    // offset and intersect work in place, and several stack entries may share this shape, so a
    // copy is cut to the backdrop.
    shared_ptr<IDOMShape> clip = cloneAs<IDOMShape>(top.shape, f);
    clip->offset(-backdropRect.x, -backdropRect.y);
    clip->intersect(IDOMShape::create(f, 96.0f, RectTmpl<int>(0, 0, backdropRect.width, backdropRect.height)));
    if (clip->isEmpty()) return;
    Matrix m = top.matrix;
    m.dx -= backdropRect.x;
    m.dy -= backdropRect.y;
    backdropRenderer.render(node, backdropFrame, backdropColorSpace, m, clip);
    ++backdropRenders;
}

// Turns bounds in device pixels into inclusive cell ranges. Positions outside the page are clamped
// to the border cells: with 10 columns, index 12 becomes 9 and -3 becomes 0. Registering and
// looking up both go through this method, so a node whose bounds lie within others falls into a
// subset of their cells.
bool CRopFlattenerTransform::CFlattenerInfo::cellRange(const RectTmpl<double>& b, uint32_t& c0, uint32_t& c1,
                                                       uint32_t& r0, uint32_t& r1) const {
    if (b.width < 0 || b.height < 0 || !columns || !rows) return false;
    auto cell = [&](double v, uint32_t count) {
        const double c = std::floor(v / cellSize);
        if (!(c > 0)) return uint32_t(0);  // NaN too
        return c >= double(count - 1) ? count - 1 : uint32_t(c);
    };
    c0 = cell(std::floor(b.x), columns);
    c1 = cell(std::ceil(b.x + b.width), columns);
    r0 = cell(std::floor(b.y), rows);
    r1 = cell(std::ceil(b.y + b.height), rows);
    return true;
}

void CRopFlattenerTransform::CFlattenerInfo::registerFlattenedNode(const shared_ptr<IDOMNode>& node,
                                                                   const shared_ptr<IDOMShape>& shape) {
    if (!node || !shape) fail(KPL_ERR_BAD_ARGUMENTS);
    const RectTmpl<double> b = shape->getBounds();
    uint32_t c0, c1, r0, r1;
    if (!cellRange(b, c0, c1, r0, r1)) return;
    // One record is shared by the cells it touches. takeCoveredNodes relies on that: it recognises
    // a record met again in another cell by its address.
    shared_ptr<CFlattenedNodeInfo> record = makeObject<CFlattenedNodeInfo>();
    record->node = node;
    record->bounds = b;
    record->shape = shape;
    for (uint32_t r = r0; r <= r1; ++r)
        for (uint32_t c = c0; c <= c1; ++c) grid[c + r * columns].push_back(record);
}

// Hands out the registered results that the shape hides completely and forgets them at the same
// time, so a node is replaced at most once. Partly covered nodes stay registered for a later
// group.
std::vector<shared_ptr<IDOMNode>> CRopFlattenerTransform::CFlattenerInfo::takeCoveredNodes(
    const shared_ptr<IDOMShape>& shape) {
    if (!shape) fail(KPL_ERR_BAD_ARGUMENTS);
    std::vector<shared_ptr<IDOMNode>> covered;
    const RectTmpl<double> b = shape->getBounds();
    uint32_t c0, c1, r0, r1;
    if (!cellRange(b, c0, c1, r0, r1)) return covered;
    std::vector<CFlattenedNodeInfo*> taken;
    for (uint32_t r = r0; r <= r1; ++r)
        for (uint32_t c = c0; c <= c1; ++c)
            for (const NodeInfoPtr& record : grid[c + r * columns]) {
                // A record spanning several cells turns up once per cell. Without this test its
                // node would be returned twice, and the caller would try to replace a node that
                // has already left the tree.
                if (std::find(taken.begin(), taken.end(), record.get()) != taken.end()) continue;
                // The cheap rectangle test comes before the comparison of the shapes. Records with
                // empty bounds are passed over, so they are never reported as covered.
                if (record->bounds.isEmpty() || !b.contains(record->bounds)) continue;
                if (!shape->contains(record->shape)) continue;
                covered.push_back(record->node);
                taken.push_back(record.get());
            }
    if (taken.empty()) return covered;
    // Out of every cell that holds them (their own range, which lies inside this one).
    for (uint32_t r = r0; r <= r1; ++r)
        for (uint32_t c = c0; c <= c1; ++c)
            grid[c + r * columns].remove_if([&](const NodeInfoPtr& record) {
                return std::find(taken.begin(), taken.end(), record.get()) != taken.end();
            });
    return covered;
}

// Copies a rectangle given in page pixels out of the backdrop into tightly packed rows. It must
// lie wholly inside: with the backdrop at x = 100 and 50 wide, a rectangle at x = 120 may be 30
// wide but not 31. The sums are 64-bit so that an edge near the integer limit does not wrap and
// pass the test.
void CRopFlattenerTransform::CFlattenerInfo::copyFromBackdrop(const RectTmpl<int32_t>& rect,
                                                              CRopOperand& operand) const {
    const RectTmpl<int32_t>& b = backdropRect;
    const bool inside = rect.width >= 0 && rect.height >= 0 && b.width >= 0 && b.height >= 0 && !backdrop.empty() &&
                        int64_t(rect.x) >= b.x && int64_t(rect.y) >= b.y &&
                        int64_t(rect.x) + rect.width <= int64_t(b.x) + b.width &&
                        int64_t(rect.y) + rect.height <= int64_t(b.y) + b.height;
    if (!inside) failWith("Requesting from the backdrop an area which is not present");
    const uint32_t n = backdropFrame.components;
    const uint32_t rowBytes = uint32_t(rect.width) * n;
    operand.raster.resize(rasterBytes(uint64_t(rect.width), uint64_t(rect.height), n));
    for (int32_t i = 0; i < rect.height; ++i) {
        const uint8_t* from = backdropFrame.data + size_t(rect.y - b.y + i) * backdropFrame.stride +
                              size_t(rect.x - b.x) * n;
        std::memcpy(operand.raster.data() + size_t(i) * rowBytes, from, rowBytes);
    }
    operand.bytesPerRow = rowBytes;
    operand.colorSpace = backdropColorSpace;
    operand.matrix = Matrix();
    operand.ready = 1;
}

// --- The flattener ---------------------------------------------------------------------

CRopFlattenerTransform::CRopFlattenerTransform(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort)
    : m_sdk(sdk), m_abort(abort) {
    if (!m_sdk) fail(KPL_ERR_BAD_ARGUMENTS);
    m_factory = m_sdk.get();
    m_renderer.init(m_sdk);
    m_gray = IDOMColorSpaceDeviceGray::create(m_factory);
    m_rgb = IDOMColorSpaceDeviceRGB::create(m_factory);
}

CRopFlattenerTransform::~CRopFlattenerTransform() {
    m_abort.reset();
    m_monitor.reset();
}

void CRopFlattenerTransform::poll() const {
    if (m_abort && m_abort->isAborted()) fail(KPL_ERR_JOB_ABORTED);
}

// The monitor's abort object takes the place of the one given at creation, and a null monitor
// clears both. It is fetched before either member changes, so an exception there leaves the old
// settings in force.
void CRopFlattenerTransform::setProgressMonitor(const shared_ptr<IProgressMonitor>& monitor) {
    shared_ptr<IAbort> abort = monitor ? monitor->getAbort() : nullptr;
    m_monitor = monitor;
    m_abort = std::move(abort);
}

void CRopFlattenerTransform::setResolution(uint32_t dpi) {
    if (dpi == 0) fail(KPL_ERR_BAD_ARGUMENTS);
    m_resolution = dpi;
}

// This and the next three overrides return their argument untouched. The flattener replaces nodes
// in its own walk and has no wish to alter colours, images or brushes on the way.
void CRopFlattenerTransform::transformColorSpace(shared_ptr<IDOMColorSpace>& out,
                                                 const shared_ptr<IDOMColorSpace>& space, const CTransformState&) {
    poll();
    out = space;
}
void CRopFlattenerTransform::transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                                            const CTransformState&) {
    poll();
    out = color;
}
void CRopFlattenerTransform::transformImage(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                            const CTransformState&) {
    poll();
    out = image;
}
void CRopFlattenerTransform::transformBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMBrush>& brush, int32_t,
                                            const CTransformState&) {
    poll();
    out = brush;
}

// The node must be a plain group and the property an integer. A canvas or transparency group
// carrying the same property is not treated as a raster operation and is walked like other
// containers.
bool CRopFlattenerTransform::isRopGroup(const shared_ptr<IDOMNode>& node) {
    if (!node || node->getNodeType() != eDOMGroupNode) return false;
    PValue v;
    return node->getProperty(DOMNames::RopGroup, v) && v.getTag() == PValue::kInt;
}

// The state carries the address of the CFlattenerInfo that lives on transform's stack, and states
// made by enterNode pass it on. It is valid for the length of that call only, and a state that was
// never given one yields null.
CRopFlattenerTransform::CFlattenerInfo* CRopFlattenerTransform::infoOf(const CTransformState& state) const {
    return reinterpret_cast<CFlattenerInfo*>(uintptr_t(state.userValue));
}

// Stands in where a node has to go but nothing is to be drawn: replaceChild needs a replacement,
// and an empty group keeps the number of siblings as it was.
shared_ptr<IDOMNode> CRopFlattenerTransform::emptyGroup() const {
    return IDOMGroup::create(m_factory, Matrix(), nullptr);
}

// Works on a fixed page and returns other nodes as they came. Three walks follow one another: the
// gray scanner settles the colour space, scan finds the last raster operation and the area whose
// destination is read, and flattenChildren replaces the groups in place. The page that comes back
// is the one that went in.
void CRopFlattenerTransform::transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed,
                                       bool, const CTransformState&) {
    bool ignored = false;
    if (!changed) changed = &ignored;
    poll();
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!m_sdk) fail(KPL_ERR_UNDEFINED);
    *changed = false;
    // A local reference is taken before out is assigned, because a caller may pass the same
    // variable for both and the node must survive that.
    const shared_ptr<IDOMNode> n = node;
    out = n;
    shared_ptr<IDOMFixedPage> page = objectCast<IDOMFixedPage>(n);
    if (!page) return;
    m_stats = CStatistics();

    CTransformState pageState = CTransformState::forRootNode(n);
    {
        shared_ptr<CFlattenerGrayScanner> scanner = CFlattenerGrayScanner::make(m_sdk, m_abort);
        // The caller's progress tick counts the scanner's nodes.
        if (m_monitor) scanner->setProgressMonitor(m_monitor);
        shared_ptr<IDOMNode> scanned;
        bool scannerChanged = false;
        scanner->transform(scanned, n, &scannerChanged, true, pageState);
        if (!objectCast<IDOMFixedPage>(scanned)) fail(KPL_ERR_UNDEFINED);
        m_stats.colour = scanner->foundColor;
    }
    poll();
    const CTransformState scanState = CTransformState::forRootNode(n);
    uint32_t counter = 0, lastRop = 0, lastDestination = 0;
    RectTmpl<double> box(0, 0, -1, -1);
    m_depth = 0;
    scan(n, scanState, counter, box, lastRop, lastDestination);
    // The counter is raised before a node is looked at, so the first child has number 1 and 0 can
    // mean that no such group exists. Such a page is left untouched, without a grid or a backdrop
    // being built.
    if (lastRop == 0) return;

    CFlattenerInfo info(m_sdk, page->getWidth(), page->getHeight(), m_resolution, m_stats.colour, box, lastRop,
                        lastDestination);
    m_stats.gridColumns = info.columns;
    m_stats.gridRows = info.rows;
    m_stats.backdropPixels = info.backdrop.empty() ? 0
                                                   : uint64_t(info.backdropRect.width) * uint64_t(info.backdropRect.height);
    pageState.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
    // Both walks have to give each node the same number, as the last indexes found by scan are
    // compared with the counter of flattenChildren. A change to which nodes one of them counts or
    // enters must be made in the other as well.
    counter = 0;
    m_depth = 0;
    // Between calls the flattener keeps only its settings.
    struct CCallEnd {
        CRopFlattenerTransform& t;
        const CFlattenerInfo& info;
        ~CCallEnd() {
            t.m_stats.backdropRenders = info.backdropRenders;
            for (CKPLBuffer& b : t.m_scratch) b.clear();
            t.m_formUnpacker.reset();
            t.m_operandRenderer.reset();
        }
    } end{*this, info};
    flattenChildren(page, n, pageState, counter, changed);
    out = n;
}

// Numbers the nodes in document order and notes the last raster operation and the last one that
// reads the destination. A raster-operation group counts as a single node and is not entered. Box
// grows, in page units, by the visible part of those groups that read the destination, since no
// other part of the backdrop is copied out.
void CRopFlattenerTransform::scan(const shared_ptr<IDOMNode>& node, const CTransformState& state, uint32_t& counter,
                                  RectTmpl<double>& box, uint32_t& lastRop, uint32_t& lastDestination) {
    poll();
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    CWalkLevel level(m_depth);
    const double res = double(m_resolution);
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling()) {
        ++counter;
        if (isRopGroup(child)) {
            lastRop = counter;
            if (!getRop3(readRopProperties(*child).code)->usesDestination()) continue;
            lastDestination = counter;
            const RectTmpl<double> d =
                CRopRenderer::getDeviceRect(child->getBounds(true, true), state.transform, float(res));
            if (!state.hasClip) failWith("Internal Error: Missing clip region while scanning for ROPs");
            RectTmpl<double> c = CRopRenderer::getDeviceRect(state.clipRect, Matrix(), float(res));
            // One pixel of slack on each side absorbs differences between this rounded rectangle
            // and the bounds of the clip shape that flattenRopGroup works with. copyFromBackdrop
            // fails on a rectangle that leaves the backdrop, so the box must not come out too
            // small.
            if (!c.isEmpty()) c = RectTmpl<double>(c.x - 1, c.y - 1, c.width + 2, c.height + 2);
            RectTmpl<double> both(0, 0, -1, -1);
            if (!d.isEmpty() && !c.isEmpty()) {
                const double l = std::max(d.x, c.x), t = std::max(d.y, c.y);
                const double r = std::min(d.right(), c.right()), b = std::min(d.bottom(), c.bottom());
                // When the two rectangles do not meet, the width or height here is negative, and
                // the test below keeps the result out of the box.
                both = RectTmpl<double>(l, t, r - l, b - t);
            }
            // Back from pixels to page units, 0.32 per pixel at 300 dpi. The CFlattenerInfo
            // constructor takes the box in page units and converts it to pixels again.
            const double k = 96.0 / res;
            if (both.width >= 0 && both.height >= 0)
                box.unionRect(RectTmpl<double>(both.x * k, both.y * k, both.width * k, both.height * k));
        } else if (child->hasChildren()) {
            const CTransformState childState = CTransformState::enterNode(state, child, true, true, true, true);
            scan(child, childState, counter, box, lastRop, lastDestination);
        }
    }
}

// The replacing walk. Nodes ahead of the last destination reader are also painted into the
// backdrop as they are passed, so a group that reads it finds what the page shows beneath. The
// order of the walk is thus the order of painting, and must stay that of the document.
void CRopFlattenerTransform::flattenChildren(const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMNode>& node,
                                             const CTransformState& state, uint32_t& counter, bool* changed) {
    poll();
    if (!page || !node) fail(KPL_ERR_BAD_ARGUMENTS);
    CFlattenerInfo* info = infoOf(state);
    if (!info) fail(KPL_ERR_UNDEFINED);
    CWalkLevel level(m_depth);
    if (counter > info->lastRopIndex) return;
    shared_ptr<IDOMNode> child = node->getFirstChild();
    while (child) {
        // Nothing after the last ROP group needs the walk.
        if (counter >= info->lastRopIndex) break;
        // Fetched before the child is handled, because a replaced child is no longer linked to its
        // siblings.
        shared_ptr<IDOMNode> next = child->getNextSibling();
        ++counter;
        if (isRopGroup(child)) {
            shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(child);
            if (!group) fail(KPL_ERR_UNDEFINED);
            const CTransformState groupState = CTransformState::enterNode(state, child, true, false, false, false);
            shared_ptr<IDOMNode> replacement = flattenRopGroup(page, group, state, groupState, counter);
            shared_ptr<IDOMNode> parent = child->getParent();
            if (!parent) fail(KPL_ERR_UNDEFINED);
            parent->replaceChild(child, replacement);
            *changed = true;
        } else if (!child->hasChildren()) {
            // Past the last destination reader nobody looks at the backdrop again, so painting
            // stops there. While backdropHeld is above 0 an enclosing group will be drawn as one
            // piece later, and its marks must not go in singly beforehand.
            if (counter <= info->lastDestinationIndex && !info->backdropHeld) paintIntoBackdrop(*info, child);
        } else {
            // Decided before the child is entered, as the counter then still holds the child's own
            // number. An outer group that is already held takes its inner ones along, so only the
            // outermost one is drawn whole.
            const CTransformState childState = CTransformState::enterNode(state, child, true, true, true, true);
            // A group that shows transparency goes into the backdrop whole,
            // as the page draws it, once its own ROP groups are flattened.
            const bool whole = counter < info->lastDestinationIndex && !info->backdropHeld && !info->backdrop.empty() &&
                               drawnWhole(child);
            {
                CClipScope clip(*info, objectCast<IDOMGroup>(child));
                // Gives the hold back on each way out of the block, also when the walk below
                // throws. The destructor lowers the count only if this level raised it.
                struct CHeld {
                    uint32_t& held;
                    bool on;
                    ~CHeld() {
                        if (on) --held;
                    }
                } held{info->backdropHeld, whole};
                if (whole) ++info->backdropHeld;
                flattenChildren(page, child, childState, counter, changed);
                clip.pop();
            }
            // The block above had to close first: drawOverBackdrop takes the top clip entry as
            // that of the child's parent, so the child's own entry must be gone. The counter is
            // tested anew because the walk moved it. With the last reader at 12, a child numbered
            // 8 is drawn if its descendants ended at 11, but not if they ran to 15.
            if (whole && counter < info->lastDestinationIndex) drawOverBackdrop(*info, child);
        }
        child = std::move(next);
    }
}

// Brings one subtree into the backdrop. Marks that the simple renderer shows as the page would are
// painted directly, others go through drawOverBackdrop, form instances are unpacked first, and
// groups are entered child by child under their own clip entry. The node's parent is taken to be
// the group on top of the clip stack.
void CRopFlattenerTransform::paintIntoBackdrop(CFlattenerInfo& info, const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    if (info.backdrop.empty()) return;
    poll();
    CWalkLevel level(m_depth);
    switch (node->getNodeType()) {
        case eDOMPathNode:
        case eDOMGlyphsNode:
        case eDOMCharPathGroupNode: {
            if (info.clipStack.empty() || paintsAsThePage(node))
                info.renderIntoBackdrop(node);
            else
                drawOverBackdrop(info, node);
            return;
        }
        case eDOMFormInstanceNode: {
            if (!m_formUnpacker) m_formUnpacker = IFormUnpackerTransform::create(m_sdk, m_abort);
            shared_ptr<IDOMNode> unpacked;
            bool unpackedChanged = false;
            m_formUnpacker->transform(unpacked, node, &unpackedChanged, true, CTransformState());
            // An instance without form draws nothing; one left as it was is not entered again.
            if (unpacked && unpacked != node) paintIntoBackdrop(info, unpacked);
            return;
        }
        default:
            break;
    }
    shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(node);
    if (!group || !node->hasChildren()) return;
    // A transparent canvas or transparency group must be composited as a unit; painting its
    // children one after another would let each blend with the backdrop on its own.
    if (!info.clipStack.empty() && drawnWhole(node)) {
        drawOverBackdrop(info, node);
        return;
    }
    CClipScope clip(info, group);
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
        paintIntoBackdrop(info, child);
    clip.pop();
}

// Tells whether painting the node by itself, opaquely, gives the page's look. An opacity of 0.5,
// an opacity mask, another blend mode or a brush with transparency sends it to drawOverBackdrop,
// which blends it with the pixels beneath.
bool CRopFlattenerTransform::paintsAsThePage(const shared_ptr<IDOMNode>& node) const {
    if (!CRopRenderer::canPaint(node)) return false;
    // Fully transparent marks count too (the renderer would paint them); a
    // blend mode of 0 (compatible) paints as normal.
    auto opaque = [&](const auto& mark, const shared_ptr<IDOMBrush>& stroke) {
        const int32_t mode = mark->getBlendMode();
        if (mark->getOpacity() != 1.0f || mark->getOpacityMask() || (mode != 0 && mode != kDOMBlendModeNormal))
            return false;
        return !checkBrushForTransparency(m_factory, mark->getFill(), false) &&
               !checkBrushForTransparency(m_factory, stroke, false);
    };
    if (shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(node)) return opaque(path, path->getStroke());
    if (shared_ptr<IDOMGlyphs> glyphs = objectCast<IDOMGlyphs>(node)) return opaque(glyphs, nullptr);
    return !checkNodeForTransparency(m_factory, node, false);
}

// Plain groups are not drawn whole even if something inside them is transparent. Their children
// are visited one by one, and each decides for itself.
bool CRopFlattenerTransform::drawnWhole(const shared_ptr<IDOMNode>& node) const {
    const int32_t type = node->getNodeType();
    if (type != eDOMTransparencyGroupNode && type != eDOMCanvasNode) return false;
    return checkNodeForTransparency(m_factory, node, false);
}

// Draws a node that blends with what lies under it. The backdrop's pixels of the affected
// rectangle become an image, the renderer draws the node over that image, and the opaque outcome
// is painted back into the backdrop.
void CRopFlattenerTransform::drawOverBackdrop(CFlattenerInfo& info, const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    const CFlattenerInfo::CClipEntry& top = info.topEntry();
    if (!top.shape || info.backdrop.empty()) return;
    poll();
    // Where the node can show: its bounds in backdrop pixels, under the clip.
    RectTmpl<double> d = CRopRenderer::getDeviceRect(node->getBounds(true, true), top.matrix, 96.0f);
    const RectTmpl<int32_t>& b = info.backdropRect;
    d.intersect(RectTmpl<double>(b.x, b.y, b.width, b.height));
    d.intersect(top.shape->getBounds());
    if (!(d.width > 0 && d.height > 0)) return;
    const int32_t x = int32_t(d.x), y = int32_t(d.y), w = int32_t(d.width), h = int32_t(d.height);
    if (w <= 0 || h <= 0) return;

    // The backdrop's pixels there, as an image under the node.
    const uint32_t n = info.backdropFrame.components;
    shared_ptr<ISession> session(m_sdk.get());
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> pixels = IDOMRawImage::create(session, writer, info.backdropColorSpace, uint32_t(w),
                                                        uint32_t(h), 8, 96.0, 96.0, eImageExtraChannelNone, nullptr,
                                                        nullptr);
    if (!pixels || !writer) fail(KPL_ERR_UNDEFINED);
    // The pixels are copied out now, since the backdrop they come from is overwritten at the end
    // of this method.
    for (int32_t i = 0; i < h; ++i)
        writer->writeScanLine(info.backdropFrame.data + size_t(y - b.y + i) * info.backdropFrame.stride +
                              size_t(x - b.x) * n);
    writer->flush();
    // From pixels to page units: at 300 dpi, 100 pixels are 32 units. The area is made from whole
    // pixels, so one image sample falls on one backdrop pixel.
    const double k = 96.0 / double(m_resolution);
    const RectTmpl<double> area(x * k, y * k, w * k, h * k);
    shared_ptr<IDOMBrush> brush = IDOMImageBrush::create(m_factory, pixels, RectTmpl<double>(0, 0, -1, -1), area,
                                                         Matrix(), 1.0f, eDOMTileNone, {}, nullptr, nullptr);
    shared_ptr<IDOMPathNode> under = IDOMPathNode::createFilled(
        m_factory, IDOMPathGeometry::createFromRect(m_factory, area, true, Matrix()), brush, Matrix(), nullptr, 1.0f,
        kDOMBlendModeNormal, 0);
    if (!brush || !under) fail(KPL_ERR_UNDEFINED);
    // The clip matrix ends in pixels while the renderer draws in page units, so the scale is taken
    // off again by multiplying with k. For a node directly on a 300 dpi page, 3.125 times 0.32
    // leaves the identity, up to rounding. renderIntoBackdrop then applies the full matrix to the
    // returned node, which is in the node's outer coordinates.
    info.renderIntoBackdrop(rasteriseOperand(node, area, info.backdropColorSpace,
                                             Matrix::product(top.matrix, Matrix(k, 0, 0, k, 0, 0)), under));
    ++m_stats.operandsRasterised;
}

// Looks at direct children and returns the first one marked. A missing mark is an error and not a
// null result, so callers use the node without testing it.
shared_ptr<IDOMNode> CRopFlattenerTransform::findMarkedChild(const shared_ptr<IDOMNode>& group, std::string_view name) {
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS);
    for (shared_ptr<IDOMNode> child = group->getFirstChild(); child; child = child->getNextSibling())
        if (hasProperty(*child, name)) return child;
    fail(KPL_ERR_UNDEFINED);
}

// Returns the node that is to take the group's place, and does not replace the group itself. An
// operand pair is rendered at device resolution over the visible part of the source, combined row
// by row, and wrapped as an image in the source's outline. When nothing can show, the answer is an
// empty group.
shared_ptr<IDOMNode> CRopFlattenerTransform::flattenRopGroup(const shared_ptr<IDOMFixedPage>& page,
                                                             const shared_ptr<IDOMGroup>& group,
                                                             const CTransformState& parentState,
                                                             const CTransformState& groupState, uint32_t index) {
    poll();
    if (!page || !group) fail(KPL_ERR_BAD_ARGUMENTS);
    const CRopProperties props = readRopProperties(*group);
    CFlattenerInfo* info = infoOf(groupState);
    if (!info) fail(KPL_ERR_UNDEFINED);
    ++m_stats.groups;
    const bool transparent = props.paintTransparent || props.sourceTransparent;
    const Matrix placement = group->getTransform();
    // The group's own clip stays with what replaces it, in a group of the
    // group's transform and clip.
    const shared_ptr<IDOMPathGeometry> ownClip = group->getClip();

    // For this code the result is the paint alone, so no raster is needed and the paint child
    // itself moves into the group's place. With a transparency flag this shortcut is not open,
    // because the mask depends on the pixels of the operands.
    if (props.code == 0xF0 && !transparent) {
        shared_ptr<IDOMNode> paint = findMarkedChild(group, DOMNames::RopPaint);
        shared_ptr<IDOMNode> taken = group->extractChild(paint);
        if (!taken) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMNode> replacement = taken;
        if (!placement.isIdentity() || ownClip) {
            // The group's transform goes with the paint it held.
            shared_ptr<IDOMGroup> holder = IDOMGroup::create(m_factory, placement, ownClip);
            holder->appendChild(taken);
            replacement = holder;
        }
        // A later group that reads the destination sees the paint.
        if (index < info->lastDestinationIndex && !info->backdropHeld) paintIntoBackdrop(*info, replacement);
        return replacement;
    }

    const shared_ptr<IDOMNode> source = findMarkedChild(group, DOMNames::RopSource);
    RectTmpl<double> bounds = source->getBounds(true, true);
    // The source's bounds are in the group's coordinates and the group's state includes its own
    // transform, so the rectangle ends in page units.
    groupState.transform.transformRect(bounds);
    if (!(bounds.width > 0 && bounds.height > 0)) return emptyGroup();
    RectTmpl<double> d = CRopRenderer::getDeviceRect(bounds, Matrix(), float(m_resolution));
    if (info->clipStack.empty()) failWith(kClipStackEmpty);
    // flattenChildren pushes no clip entry for a raster-operation group, so the top entry belongs
    // to the parent. A clip of the group itself has to be intersected here, with the group's
    // transform put in front of the parent's matrix.
    const shared_ptr<IDOMShape>& top = info->topClip();
    shared_ptr<IDOMShape> visibleClip = top;
    if (top && ownClip) {
        visibleClip = CRopRenderer::getGeometryShape(m_sdk, ownClip, Matrix::product(placement, info->topEntry().matrix),
                                                     96.0f);
        visibleClip->intersect(top);
    }
    d.intersect(visibleClip ? visibleClip->getBounds() : RectTmpl<double>(0, 0, -1, -1));
    // The clip's bounds are whole pixels of a page that fits 32 bits.
    if (!(d.width > 0 && d.height > 0)) return emptyGroup();
    const int32_t x = int32_t(d.x), y = int32_t(d.y), w = int32_t(d.width), h = int32_t(d.height);
    const double k = 96.0 / double(m_resolution);
    // The pixel rectangle in page units, so that the image's samples coincide with device pixels.
    // At 300 dpi x = 25 and w = 50 give an area starting at 8 and 16 wide.
    const RectTmpl<double> area(x * k, y * k, w * k, h * k);
    if (!(area.width > 0 && area.height > 0)) return emptyGroup();

    const IRop* rop = getRop3(props.code);
    // A transparency flag needs the operand's pixels for the mask even when the operation itself
    // ignores that operand. Such an operand is rendered, yet handed to combine as null.
    const bool needPattern = rop->usesPattern() || props.paintTransparent;
    const bool needSource = rop->usesSource() || props.sourceTransparent;
    const bool needDestination = rop->usesDestination();
    const shared_ptr<IDOMColorSpace>& space = info->colour ? m_rgb : m_gray;
    const uint32_t n = space->getNumComponents();
    const uint32_t rowBytes = rasterBytes(uint64_t(w), 1, n);

    // The rasters of the last group are reused: groups of one page are often
    // of one size, and fresh blocks of that size cost a page fault a page.
    CRopOperand pattern, src, destination;
    pattern.raster = std::move(m_scratch[0]);
    src.raster = std::move(m_scratch[1]);
    destination.raster = std::move(m_scratch[2]);
    // Moves the buffers back into the scratch slots on each way out, including exceptions. Their
    // old contents survive from group to group, so whatever fills an operand must write its whole
    // raster.
    struct CGiveBack {
        CKPLBuffer* to;
        CRopOperand &a, &b, &c;
        ~CGiveBack() {
            to[0] = std::move(a.raster);
            to[1] = std::move(b.raster);
            to[2] = std::move(c.raster);
        }
    } giveBack{m_scratch, pattern, src, destination};
    if (needPattern) prepareOperand(pattern, group, DOMNames::RopPaint);
    if (needSource) prepareOperand(src, group, DOMNames::RopSource);
    const double pageWidth = page->getWidth(), pageHeight = page->getHeight();
    if (needPattern) {
        // renderOperand refuses an operand without a colour space, so it is set first. Both
        // operands get the page-wide space, which makes their rows the same length as the
        // result's.
        pattern.colorSpace = space;
        renderOperand(pattern, pageWidth, pageHeight, groupState.transform, area, w, h);
        ++m_stats.patternsRendered;
    }
    if (needSource) {
        src.colorSpace = space;
        renderOperand(src, pageWidth, pageHeight, groupState.transform, area, w, h);
        ++m_stats.sourcesRendered;
    }
    if (needDestination) {
        info->copyFromBackdrop(RectTmpl<int32_t>(x, y, w, h), destination);
        ++m_stats.destinationsCopied;
    }

    shared_ptr<ISession> session(m_sdk.get());
    shared_ptr<IKPLTempStore> store = session->getTempStore();
    if (!store) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    shared_ptr<IOutputStream> out = IOutputStream::createToLz4Compressed(m_factory, writer, true);
    if (!out) fail(KPL_ERR_UNDEFINED);
    out->open();
    shared_ptr<IInputStream> in = IInputStream::createFromLz4Compressed(m_factory, reader);
    shared_ptr<IImageFrameWriter> frameWriter;
    shared_ptr<IDOMImage> image = IDOMRawImage::create(session, frameWriter, space, uint32_t(w), uint32_t(h), 8, 96.0,
                                                       96.0, eImageExtraChannelNone, in, out);
    if (!image || !frameWriter) fail(KPL_ERR_UNDEFINED);

    shared_ptr<IDOMImage> mask;
    shared_ptr<IImageFrameWriter> maskWriter;
    shared_ptr<IOutputStream> maskOut;
    shared_ptr<IBitSampleWriter> packer;
    CKPLBuffer maskRow;
    if (transparent) {
        shared_ptr<IRAInputStream> maskReader;
        shared_ptr<IOutputStream> maskTarget;
        store->createTempStreams(maskReader, maskTarget);
        maskOut = IOutputStream::createToFlateCompressed(m_factory, maskTarget, 1, false);
        if (!maskOut) fail(KPL_ERR_UNDEFINED);
        maskOut->open();
        shared_ptr<IInputStream> maskIn = IInputStream::createFromFlateCompressed(m_factory, maskReader);
        mask = IDOMRawImage::create(session, maskWriter, m_gray, uint32_t(w), uint32_t(h), 1, 96.0, 96.0,
                                    eImageExtraChannelNone, maskIn, maskOut);
        if (!mask || !maskWriter) fail(KPL_ERR_UNDEFINED);
        if (!IBitSampleWriter::create(1, packer) || !packer) fail(KPL_ERR_UNDEFINED);
        // One bit per pixel, rounded up to whole bytes: 10 pixels take 2 bytes.
        maskRow.resize((uint32_t(w) + 7) / 8);
    }

    CKPLBuffer outRow(rowBytes);
    // An opaque result that a later group reads is kept to be written into
    // the backdrop as it stands, without decoding its image again.
    const bool keepResult = directResultWrites && !transparent && !ownClip && index < info->lastDestinationIndex;
    CKPLBuffer& kept = m_scratch[3];
    if (keepResult) kept.resize(rasterBytes(uint64_t(w), uint64_t(h), n));
    bool anyTransparent = false;
    for (uint32_t i = 0; i < uint32_t(h); ++i) {
        if ((i & 63) == 0) poll();
        const uint8_t* p = needPattern ? pattern.row(i) : nullptr;
        const uint8_t* s = needSource ? src.row(i) : nullptr;
        const uint8_t* dst = needDestination ? destination.row(i) : nullptr;
        // A needed row that is absent means that the operand was not prepared or its raster is too
        // short. That must end in an error, since combine would otherwise take null for an operand
        // the operation does not use.
        if ((needPattern && !p) || (needSource && !s) || (needDestination && !dst)) fail(KPL_ERR_UNDEFINED);
        rop->combine(rowBytes, outRow.data(), rop->usesPattern() ? p : nullptr, rop->usesSource() ? s : nullptr,
                     dst);
        frameWriter->writeScanLine(outRow.data());
        if (keepResult) std::memcpy(kept.data() + size_t(i) * rowBytes, outRow.data(), rowBytes);
        if (!mask) continue;
        packer->setBuffer(maskRow.data());
        for (uint32_t j = 0; j < uint32_t(w); ++j) {
            const uint8_t* sp = s ? s + size_t(j) * n : nullptr;
            const uint8_t* pp = p ? p + size_t(j) * n : nullptr;
            bool clear = false;
            // A white source pixel is left out if the source is transparent. A white paint pixel
            // is left out if the paint is transparent and the source there is not white. So white
            // paint over a black source leaves a hole, while white paint over a white source is
            // painted when only the paint flag is set.
            if (props.sourceTransparent && sp && allWhite(sp, n))
                clear = true;
            else if (props.paintTransparent && pp && allWhite(pp, n) && sp && !allWhite(sp, n))
                clear = true;
            anyTransparent |= clear;
            // The packer takes 16-bit samples and stores one bit: 0 leaves the pixel out, full
            // scale keeps it.
            packer->writeSample(clear ? 0 : 0xFFFF);
        }
        packer->flush();
        maskWriter->writeScanLine(maskRow.data());
    }
    // The frame writer is flushed before its stream is closed, since rows it may still hold have
    // to reach the stream first. The mask below follows the same order.
    frameWriter->flush();
    out->close();
    if (mask) {
        maskWriter->flush();
        maskOut->close();
        // A mask that hides nothing is dropped, so the result gets a plain image brush. That
        // matters further down: getResultCoverage accepts image brushes only, and this result can
        // then be registered and removed when a later one covers it.
        if (!anyTransparent) mask = nullptr;
    }

    const CTransformState sourceState = CTransformState::enterNode(groupState, source, true, false, false, false);
    shared_ptr<IDOMNode> replacement, result;
    shared_ptr<IDOMShape> coverage;
    // With a clip of its own, the group's transform stays on the holder and the result gets the
    // identity as placement. Otherwise the placement is merged into the result's transform. The
    // coverage is accordingly measured in the group's state in one case and in the parent's in the
    // other; mixing them up would apply the transform twice or not at all.
    if (ownClip) {
        result = makeRopResultNode(source, sourceState, Matrix(), area, image, mask);
        shared_ptr<IDOMGroup> holder = IDOMGroup::create(m_factory, placement, ownClip);
        holder->appendChild(result);
        replacement = holder;
        coverage = getResultCoverage(result, groupState);
    } else {
        result = replacement = makeRopResultNode(source, sourceState, placement, area, image, mask);
        coverage = getResultCoverage(replacement, parentState);
    }

    if (coverage) {
        const shared_ptr<IDOMShape>& clip = visibleClip;
        if (clip) {
            coverage->intersect(clip);
            if (!coverage->isEmpty()) {
                if (!transparent) {
                    // The covered nodes are taken before this result is registered; the other way
                    // round it would find itself covered and be emptied. Results with a
                    // transparency flag hide nothing, but are registered below and may be hidden
                    // by later ones.
                    for (const shared_ptr<IDOMNode>& hidden : info->takeCoveredNodes(coverage)) {
                        shared_ptr<IDOMNode> parent = hidden->getParent();
                        if (!parent) fail(KPL_ERR_UNDEFINED);
                        parent->replaceChild(hidden, emptyGroup());
                        ++m_stats.coveredRemoved;
                    }
                }
                info->registerFlattenedNode(replacement, coverage);
            }
        }
    }
    // The kept raster is tried first. If writeResultIntoBackdrop declines, the replacement is
    // painted like other nodes. The index is below the last reader here, so a later group does
    // look at these pixels.
    if (index < info->lastDestinationIndex && !info->backdropHeld &&
        !(keepResult && writeResultIntoBackdrop(*info, replacement, kept, uint32_t(w), uint32_t(h))))
        paintIntoBackdrop(*info, replacement);
    return replacement;
}

// Copies the combined raster straight into the backdrop. True means the matter is settled, also
// when nothing was visible; false means that no pixel was touched and the caller must paint the
// node the general way.
bool CRopFlattenerTransform::writeResultIntoBackdrop(CFlattenerInfo& info, const shared_ptr<IDOMNode>& node,
                                                     const CKPLBuffer& raster, uint32_t w, uint32_t h) {
    // Only what the renderer would paint as one unscaled image copy: a
    // filled path without clip of its own, an untiled image brush.
    shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(node);
    if (!path || path->getStroke() || !path->getFill() || path->getClip() || !path->getGeometry()) return false;
    if (hasProperty(*path, "RopRenderStop")) return false;
    shared_ptr<IDOMImageBrush> brush = objectCast<IDOMImageBrush>(path->getFill());
    if (!brush || brush->getBrushType() != eDOMImageBrush || brush->getTileMode() != eDOMTileNone) return false;
    const CFlattenerInfo::CClipEntry& top = info.topEntry();
    if (!top.shape || info.backdrop.empty()) return true;
    const uint32_t n = info.backdropFrame.components;
    // The raster must match the given size in the backdrop's component count, as the copy below
    // addresses it with exactly these strides.
    if (uint64_t(w) * h * n != raster.size()) return false;

    shared_ptr<IDOMShape> clip = cloneAs<IDOMShape>(top.shape, m_factory);
    clip->offset(-info.backdropRect.x, -info.backdropRect.y);
    clip->intersect(
        IDOMShape::create(m_factory, 96.0f, RectTmpl<int>(0, 0, info.backdropRect.width, info.backdropRect.height)));
    if (clip->isEmpty()) return true;
    Matrix parent = top.matrix;
    parent.dx -= info.backdropRect.x;
    parent.dy -= info.backdropRect.y;
    if (CRopRenderer::isClippedOut(path, parent, clip)) {
        // Counted as a backdrop render although nothing is copied, because renderIntoBackdrop
        // would count this case too. The earlier returns for an absent or empty clip go uncounted
        // in both methods.
        ++info.backdropRenders;
        return true;
    }
    const Matrix m = Matrix::product(path->getTransform(), parent);
    const Matrix m1 = Matrix::product(brush->getBrushTransform(), m);
    // The viewbox, in pixels of the 96 dpi image, onto the viewport.
    const RectTmpl<double>& box = brush->getViewbox();
    const RectTmpl<double>& port = brush->getViewport();
    Matrix mapping;
    if (box.width > 0 && port.width > 0 && box.height > 0 && port.height > 0) {
        // A viewbox 50 wide at 0 and a viewport 16 wide at 8 give kx = 0.32 and an offset of 8, so
        // sample 50 lands at 24, the viewport's right edge.
        const double kx = port.width / box.width, ky = port.height / box.height;
        mapping = Matrix(kx, 0, 0, ky, port.x - kx * box.x, port.y - ky * box.y);
    }
    // Inverted, the matrix leads from a backdrop pixel to an image sample, the direction in which
    // the copy loop asks. A matrix without an inverse squeezes the image to nothing, so there is
    // nothing to paint.
    Matrix toImage = Matrix::product(mapping, m1);
    if (!toImage.invert()) {
        ++info.backdropRenders;
        return true;
    }
    if (CRopRenderer::chooseBlit(toImage) != 0) return false;

    // What gets written is the path's outline under the clip, cut once more to the brush's
    // viewport, because an untiled image paints nothing outside it.
    shared_ptr<IDOMShape> shape = CRopRenderer::getGeometryShape(m_sdk, path->getGeometry(), m, 96.0f);
    shape->intersect(clip);
    shared_ptr<IDOMShape> visible = CRopRenderer::getGeometryShape(
        m_sdk, IDOMPathGeometry::createFromRect(m_factory, port, true, Matrix()), m1, 96.0f);
    visible->intersect(shape);
    ++info.backdropRenders;
    ++m_stats.directBackdropWrites;
    if (visible->isEmpty()) return true;

    // Pixel centres to image samples as the renderer's unscaled copy takes them.
    auto sample = [](double v) -> int64_t {
        v = CRopRenderer::snapToInteger(v, 1e-6);
        if (!(v == v)) return 0;
        return int64_t(std::clamp(v, -double(1 << 30), double(1 << 30)));
    };
    // Forgives a miss by one sample at either border and refuses the rest. With a limit of 50,
    // index -1 becomes 0 and 50 becomes 49, while 51 makes the row be skipped.
    auto edge = [](int64_t& value, int64_t limit) {
        if (value == -1) value = 0;
        else if (value == limit) value = limit - 1;
        return value >= 0 && value < limit;
    };
    const CRopRenderer::CFrameBuffer& frame = info.backdropFrame;
    const int64_t iw = w, ih = h;
    int32_t count = 0;
    const TulnShapeBand* bands = visible->getSpans(count);
    // A band reaches from its own y down to the y of the next one, so the last entry only closes
    // the one before it and is never drawn.
    for (int32_t k = 0; bands && k + 1 < count; ++k) {
        const TulnShapeBand& band = bands[k];
        if (!band.x) continue;
        for (int64_t y = band.y; y < int64_t(bands[k + 1].y); ++y) {
            if (y < 0 || y >= int64_t(frame.height)) continue;
            int64_t v = sample((double(y) + 0.5) * toImage.yy + toImage.dy);
            if (!edge(v, ih)) continue;
            // The x values come in pairs, start included and end excluded, and each pair is one
            // run of pixels in the row.
            for (int32_t j = 0; j + 1 < band.n; j += 2) {
                const int64_t x0 = band.x[j], x1 = std::min<int64_t>(band.x[j + 1], frame.width);
                if (x0 < 0 || x1 <= x0) continue;
                const int64_t u0 = sample((double(x0) + 0.5) * toImage.xx + (double(y) + 0.5) * toImage.yx + toImage.dx);
                // A run that begins left of the image is shifted to where the image starts. With
                // x0 = 10 and u0 = -3, copying begins at pixel 13 with sample 0.
                const int64_t column = u0 < 0 ? 0 : u0, start = u0 < 0 ? x0 - u0 : x0;
                // One pixel takes one sample, so the run ends at the latest where the image does:
                // from column 5 of a 20 pixel wide image at most 15 pixels are copied.
                const int64_t end = std::min(x1, start + iw - column);
                if (end <= start || start >= x1) continue;
                std::memcpy(frame.data + size_t(y) * frame.stride + size_t(start) * n,
                            raster.data() + size_t(v) * w * n + size_t(column) * n, size_t(end - start) * n);
            }
        }
    }
    return true;
}

// Reduces the marked child to a brush and the matrix that brings the brush into the group's
// coordinates. The child's outline is not used here: the operand fills its whole raster, and the
// outline is applied later by makeRopResultNode.
void CRopFlattenerTransform::prepareOperand(CRopOperand& operand, const shared_ptr<IDOMNode>& group,
                                            std::string_view name) {
    if (!group || name.empty()) fail(KPL_ERR_BAD_ARGUMENTS);
    operand.node = findMarkedChild(group, name);
    switch (operand.node->getNodeType()) {
        case eDOMPathNode: {
            shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(operand.node);
            if (!path) fail(KPL_ERR_UNDEFINED);
            shared_ptr<IDOMBrush> fill = path->getFill(), stroke = path->getStroke();
            // Exactly one of fill and stroke must be present. With both, or with neither, there is
            // no single paint to serve as the operand.
            if (bool(fill) == bool(stroke)) fail(KPL_ERR_UNDEFINED);
            operand.brush = fill ? fill : stroke;
            operand.matrix = path->getTransform();
            break;
        }
        case eDOMGlyphsNode: {
            shared_ptr<IDOMGlyphs> glyphs = objectCast<IDOMGlyphs>(operand.node);
            if (!glyphs) fail(KPL_ERR_UNDEFINED);
            operand.brush = glyphs->getFill();
            if (!operand.brush) fail(KPL_ERR_UNDEFINED);
            operand.matrix = glyphs->getTransform();
            break;
        }
        case eDOMGroupNode: {
            shared_ptr<IDOMGroup> marked = objectCast<IDOMGroup>(operand.node);
            if (!marked) fail(KPL_ERR_UNDEFINED);
            shared_ptr<IDOMPathGeometry> clip = marked->getClip();
            // A marked group stands for a picture bounded by its clip, so the clip is required:
            // its bounds become the viewbox and viewport of a visual brush.
            if (!clip) fail(KPL_ERR_UNDEFINED);
            RectTmpl<double> box;
            clip->getBounds(box, true);
            marked->getTransform().transformRect(box);
            // A clip without extent would give a brush with an empty viewbox, so each such side is
            // widened to one unit. The negated test includes NaN.
            if (!(box.width > 0)) box.width = 1;
            if (!(box.height > 0)) box.height = 1;
            // The copies keep the marked group's transform, so that they lie
            // where the viewbox (in the group's outer coordinates) looks.
            shared_ptr<IDOMGroup> visual = IDOMGroup::create(m_factory, marked->getTransform(), nullptr);
            // The children are cloned because the marked group stays in the tree; the source is
            // still needed for the outline of the result. The matrix is the identity, as the
            // visual already holds the group's transform.
            for (shared_ptr<IDOMNode> child = marked->getFirstChild(); child; child = child->getNextSibling())
                child->cloneDeepInto(m_factory, visual);
            operand.brush = IDOMVisualBrush::create(m_factory, visual, box, box, Matrix(), 1.0f, eDOMTileNone);
            operand.matrix = Matrix();
            break;
        }
        default: fail(KPL_ERR_UNDEFINED);
    }
}

void CRopFlattenerTransform::renderOperand(CRopOperand& operand, double pageWidth, double pageHeight,
                                           const Matrix& stateMatrix, const RectTmpl<double>& area, int32_t w,
                                           int32_t h) {
    poll();
    if (!operand.brush || !operand.colorSpace || w <= 0 || h <= 0) fail(KPL_ERR_BAD_ARGUMENTS);
    const uint32_t n = operand.colorSpace->getNumComponents();
    if (n > 4 || n == 0) fail(KPL_ERR_UNDEFINED);
    // A solid colour needs no rendering. One row is filled and the stride set to 0, which makes
    // CRopOperand::row return that row for each line of the result.
    if (operand.brush->getBrushType() == eDOMSolidColorBrush) {
        shared_ptr<IDOMSolidColorBrush> solid = objectCast<IDOMSolidColorBrush>(operand.brush);
        if (!solid || !solid->getColor()) fail(KPL_ERR_UNDEFINED);
        // The conversion changes the colour object in place, and the original belongs to a brush
        // of the page, so a copy is converted.
        shared_ptr<IDOMColor> colour = cloneAs<IDOMColor>(solid->getColor(), m_factory);
        int32_t intent = -1;
        if (shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(operand.node))
            intent = path->getRenderingIntent();
        else if (shared_ptr<IDOMGlyphs> glyphs = objectCast<IDOMGlyphs>(operand.node))
            intent = glyphs->getRenderingIntent();
        // The node's own rendering intent goes first, then that of the colour's space, and 1 if
        // the colour has no space.
        if (intent < 0) {
            shared_ptr<IDOMColorSpace> own = colour->getColorSpace();
            intent = own ? own->getRenderingIntent() : 1;
        }
        shared_ptr<IDOMColorSpace> own = colour->getColorSpace();
        if (!own || !own->equals(operand.colorSpace, false))
            colour->convertToColorSpace(operand.colorSpace, 0, uint32_t(std::max(intent, 0)), m_factory);
        uint8_t bytes[4] = {};
        for (uint32_t c = 0; c < n; ++c) {
            float v = colour->getComponent(uint8_t(c));
            // Components are clamped to 0 to 1 and rounded to the nearest byte: 0.5 gives 127.5 +
            // 0.5 = 128, and 1.0 gives 255.
            if (!(v > 0.0f)) v = 0.0f;  // NaN too
            if (v > 1.0f) v = 1.0f;
            bytes[c] = uint8_t(int(v * 255.0 + 0.5) & 0xFF);
        }
        operand.raster.resize(rasterBytes(uint64_t(w), 1, n));
        if (n == 1) {
            std::memset(operand.raster.data(), bytes[0], operand.raster.size());
        } else {
            for (uint32_t j = 0; j < uint32_t(w); ++j) std::memcpy(operand.raster.data() + size_t(j) * n, bytes, n);
        }
        operand.bytesPerRow = 0;
        operand.ready = 1;
        return;
    }
    shared_ptr<IDOMBrush> brush = cloneAs<IDOMBrush>(operand.brush, m_factory);
    if (shared_ptr<IDOMTransformableBrush> t = objectCast<IDOMTransformableBrush>(brush)) {
        const Matrix own = t->getBrushTransform();
        // The brush moves from its node onto a path with no transform, so the node's matrix and
        // the group's state are appended to the brush's own transform. Left out, the pattern would
        // be placed as if the node sat at the page's origin. The clone keeps the page's brush
        // unchanged.
        t->setBrushTransform(Matrix::product(Matrix::product(own, operand.matrix), stateMatrix));
    }
    // The path is the whole page, which contains the visible area, so the brush reaches the full
    // raster whatever shape the operand had.
    shared_ptr<IDOMPathGeometry> pageRect =
        IDOMPathGeometry::createFromRect(m_factory, RectTmpl<double>(0, 0, pageWidth, pageHeight), true, Matrix());
    shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(m_factory, pageRect, brush, Matrix(), nullptr, 1.0f,
                                                               kDOMBlendModeNormal, 0);
    if (!path) fail(KPL_ERR_UNDEFINED);
    int32_t intent = -1;
    if (shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(operand.node))
        intent = p->getRenderingIntent();
    else if (shared_ptr<IDOMGlyphs> g = objectCast<IDOMGlyphs>(operand.node))
        intent = g->getRenderingIntent();
    if (intent >= 0) path->setRenderingIntent(intent);
    renderOperandNode(operand, path, area, w, h);
}

void CRopFlattenerTransform::renderOperandNode(CRopOperand& operand, const shared_ptr<IDOMNode>& node,
                                               const RectTmpl<double>& area, int32_t w, int32_t h) {
    if (!node || w <= 0 || h <= 0 || !operand.colorSpace) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!m_sdk) fail(KPL_ERR_UNDEFINED);
    const uint32_t n = operand.colorSpace->getNumComponents();
    const uint32_t bytes = rasterBytes(uint64_t(w), uint64_t(h), n);
    operand.raster.resize(bytes);
    // The raster may come from an earlier group and must be cleared. White is the value for places
    // the brush leaves unpainted, and it is also what the transparency tests look for.
    std::memset(operand.raster.data(), 0xFF, bytes);
    operand.bytesPerRow = uint32_t(w) * n;
    shared_ptr<IDOMShape> clip = IDOMShape::create(m_factory, 96.0f, RectTmpl<int>(0, 0, w, h));
    Matrix m;
    if (area.width > 0 && area.height > 0)
        m = Matrix(w / area.width, 0, 0, h / area.height, -area.x * w / area.width, -area.y * h / area.height);
    CRopRenderer::CFrameBuffer frame{operand.raster.data(), uint32_t(w), uint32_t(h), operand.bytesPerRow, n};
    shared_ptr<IDOMNode> paint = node;
    // What the simple renderer cannot paint is first drawn by the full renderer over the same
    // area, and the outcome is then painted here like an ordinary node.
    if (!CRopRenderer::canPaint(node)) {
        paint = rasteriseOperand(node, area, operand.colorSpace);
        ++m_stats.operandsRasterised;
    }
    m_renderer.render(paint, frame, operand.colorSpace, m, clip);
    operand.ready = 1;
}

// Has the full renderer draw a node within the area and returns the drawn node in the coordinates
// the original had. The toPage matrix leads from those coordinates to page units, and under, if
// given, is drawn first, as the ground the node blends with.
shared_ptr<IDOMNode> CRopFlattenerTransform::rasteriseOperand(const shared_ptr<IDOMNode>& node,
                                                              const RectTmpl<double>& area,
                                                              const shared_ptr<IDOMColorSpace>& space,
                                                              const Matrix& toPage, const shared_ptr<IDOMNode>& under) {
    if (!node || !space) fail(KPL_ERR_BAD_ARGUMENTS);
    poll();
    if (!m_operandRenderer) {
        m_operandRenderer = IRendererTransform::create(m_sdk, m_abort);
        if (!m_operandRenderer) fail(KPL_ERR_UNDEFINED);
        // Everything it is given is drawn, opaque over white as the operand's raster starts.
        m_operandRenderer->setRenderCallback([](void*, const shared_ptr<IDOMNode>&) { return true; }, nullptr);
        m_operandRenderer->setRenderAlpha(false);
        m_operandRenderer->setUseThreadPool(false);
    }
    // Set on each use, because the renderer is kept for the whole page call and is shared by
    // operands and backdrop drawing.
    m_operandRenderer->setResolution(m_resolution);
    m_operandRenderer->setColorSpace(space);
    Matrix fromPage = toPage;
    // A matrix without an inverse flattens the node to a line or a point, so nothing is drawn and
    // there would be no way back to the node's coordinates.
    if (!fromPage.invert()) return emptyGroup();
    // Drawn in page units, and only over the area: an operand's paint covers the page.
    shared_ptr<IDOMGroup> holder =
        IDOMGroup::create(m_factory, Matrix(), IDOMPathGeometry::createFromRect(m_factory, area, true, Matrix()));
    if (under) holder->appendChild(under);
    // A node still in the page is copied, so that it does not leave its place when it is appended
    // to the holder. One without a parent is used directly.
    shared_ptr<IDOMNode> copy = node->getParent() ? node->cloneDeep(m_factory) : node;
    if (toPage.isIdentity()) {
        holder->appendChild(copy);
    } else {
        shared_ptr<IDOMGroup> placed = IDOMGroup::create(m_factory, toPage, nullptr);
        placed->appendChild(copy);
        holder->appendChild(placed);
    }
    CTransformState state;
    state.clipRect = area;
    state.hasClip = true;
    shared_ptr<IDOMNode> drawn;
    bool changed = false;
    m_operandRenderer->transform(drawn, holder, &changed, true, state);
    if (!drawn) fail(KPL_ERR_UNDEFINED);
    if (toPage.isIdentity()) return drawn;
    // Back in the node's coordinates, where the caller paints it.
    shared_ptr<IDOMGroup> back = IDOMGroup::create(m_factory, fromPage, nullptr);
    back->appendChild(drawn->getParent() ? drawn->cloneDeep(m_factory) : drawn);
    return back;
}

// Builds the node that shows the combined image: the source's outline and transform with the image
// as its only paint. Strokes stay strokes and glyphs stay glyphs, so the edges are those of the
// source; a source group becomes a path filled from its clip.
shared_ptr<IDOMNode> CRopFlattenerTransform::makeRopResultNode(const shared_ptr<IDOMNode>& source,
                                                               const CTransformState& sourceState,
                                                               const Matrix& placement, const RectTmpl<double>& area,
                                                               const shared_ptr<IDOMImage>& image,
                                                               const shared_ptr<IDOMImage>& mask) {
    poll();
    if (!source || !image) fail(KPL_ERR_BAD_ARGUMENTS);
    const int32_t type = source->getNodeType();
    if (type != eDOMPathNode && type != eDOMGlyphsNode && type != eDOMGroupNode) fail(KPL_ERR_UNSUPPORTED);
    shared_ptr<IDOMPathNode> sourcePath = objectCast<IDOMPathNode>(source);
    if (type == eDOMPathNode && (!sourcePath || (sourcePath->getFill() && sourcePath->getStroke())))
        fail(KPL_ERR_UNDEFINED);
    const Matrix& m = sourceState.transform;
    // A source whose transform has collapsed covers no area, and a brush on it could not be placed
    // either, so it is replaced by an empty group.
    const double det = m.determinant();
    if (det == 0 || !std::isfinite(det)) return emptyGroup();
    // The image area is in page units, but a brush is placed in the coordinates of its node. The
    // inverse undoes the source's full transform: if that doubles and then shifts by 10, page
    // position 30 is local 10, and the transform brings it back to 30.
    Matrix inverse = m;
    if (!inverse.invert()) return emptyGroup();
    const RectTmpl<double> unset(0, 0, -1, -1);
    shared_ptr<IDOMBrush> brush = IDOMImageBrush::create(m_factory, image, unset, area, inverse, 1.0f, eDOMTileNone,
                                                         {}, nullptr, nullptr);
    if (mask)
        brush = IDOMMaskedBrush::create(m_factory, mask, brush, unset, area, inverse, 1.0f, {}, nullptr, nullptr);

    // The result replaces the group in its parent: the group's transform
    // follows the source's own, so that it paints where the source did.
    shared_ptr<IDOMNode> result;
    if (type == eDOMPathNode) {
        // The source is cloned and stays as it is; its paint alone is exchanged, on the side, fill
        // or stroke, that the source used.
        shared_ptr<IDOMPathNode> copy = cloneAs<IDOMPathNode>(sourcePath, m_factory);
        if (sourcePath->getStroke())
            copy->setStroke(brush);
        else
            copy->setFill(brush);
        copy->setTransform(Matrix::product(copy->getTransform(), placement));
        result = copy;
    } else if (type == eDOMGlyphsNode) {
        shared_ptr<IDOMGlyphs> copy = cloneAs<IDOMGlyphs>(source, m_factory);
        copy->setFill(brush);
        copy->setTransform(Matrix::product(copy->getTransform(), placement));
        result = copy;
    } else {
        shared_ptr<IDOMGroup> g = objectCast<IDOMGroup>(source);
        if (!g || !g->getClip()) fail(KPL_ERR_UNDEFINED);
        result = IDOMPathNode::createFilled(m_factory, g->getClip(), brush,
                                            Matrix::product(g->getTransform(), placement), nullptr, 1.0f,
                                            kDOMBlendModeNormal, 0);
        if (!result) fail(KPL_ERR_UNDEFINED);
    }
    result->setProperty("RopResult", PValue(true));
    return result;
}

// Gives the device pixels that the result fills, or null when that cannot be said. Null merely
// means that the result neither hides earlier ones nor is registered, so doubtful cases may return
// it freely. The state passed in must be that of the node's parent.
shared_ptr<IDOMShape> CRopFlattenerTransform::getResultCoverage(const shared_ptr<IDOMNode>& node,
                                                                const CTransformState& state) {
    if (!node) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMPathNode> path;
    if (shared_ptr<IDOMGlyphs> glyphs = objectCast<IDOMGlyphs>(node)) {
        try {
            path = glyphs->toPathNode();
        } catch (const CKPLError& e) {
            // Glyphs that cannot be turned into a path just have no coverage, as the result itself
            // can still be shown. A panic is not to be swallowed and goes on to the caller.
            if (e.getErrorCode() == KPL_ERR_PANIC) throw;
            return nullptr;
        }
    } else {
        path = objectCast<IDOMPathNode>(node);
    }
    if (!path) return nullptr;
    // Only opaque image paint without a clip of its own counts: results
    // painted through a mask never hide anything.
    if (path->getClip()) return nullptr;
    shared_ptr<IDOMBrush> fill = path->getFill(), stroke = path->getStroke();
    if (bool(fill) == bool(stroke)) return nullptr;
    shared_ptr<IDOMImageBrush> brush = objectCast<IDOMImageBrush>(fill ? fill : stroke);
    if (!brush || brush->getBrushType() != eDOMImageBrush) return nullptr;
    const Matrix scale = deviceScale(m_resolution);
    const Matrix device = Matrix::product(state.transform, scale);
    shared_ptr<IDOMShape> shape;
    path->getShape(shape, device, 96.0f, m_factory);
    if (!shape) return nullptr;
    const CTransformState pathState = CTransformState::enterNode(state, path, true, true, true, true);
    // The brush's viewport is in the brush's own coordinates, so it passes through the brush
    // transform, the path's full transform and the resolution to reach the same pixels as the
    // outline.
    const Matrix toDevice =
        Matrix::product(Matrix::product(brush->getBrushTransform(), pathState.transform), scale);
    shared_ptr<IDOMPathGeometry> port =
        IDOMPathGeometry::createFromRect(m_factory, brush->getViewport(), true, Matrix());
    // The image is not repeated, so parts of the outline beyond the viewport stay unpainted and
    // must not count as covering anything.
    shape->intersect(CRopRenderer::getGeometryShape(m_sdk, port, toDevice, 96.0f));
    return shape;
}

void CRopFlattenerTransform::transformPage(const shared_ptr<IPage>& page, bool content, bool) {
    poll();
    if (!page) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!content) return;
    // Asked before edit() is called, since that call may itself make the page count as edited.
    const bool wasEdited = page->isEdited();
    shared_ptr<IDOMFixedPage> root = page->edit();
    if (!root) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMNode> result;
    bool changed = false;
    transform(result, root, &changed, true, CTransformState());
    if (result.get() != static_cast<IDOMNode*>(root.get())) fail(KPL_ERR_UNDEFINED);
    // An unchanged page goes back to its earlier state only if it had no edits before; reverting
    // otherwise would throw away the changes of someone else.
    if (!changed && !wasEdited) page->revert();
}

shared_ptr<IRopFlattenerTransform> IRopFlattenerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                  const shared_ptr<IAbort>& abort) {
    if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
    // The abort object is kept; the monitor stays empty until one is set.
    return makeObject<CRopFlattenerTransform>(sdk, abort);
}

}  // namespace TulnOrvo
