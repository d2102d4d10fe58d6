// Span shapes: areas of device pixels held as horizontal bands of pixel spans,
// with an interlocked reference count; the shape paths that the scan
// converter turns into them; and the block pool all of it lives in.
//
// A band record {y, n, x} covers the rows y up to the next record's y with the
// n/2 spans [x[2k], x[2k+1]); the last record (n 0, x null) closes the shape.
// A band with n 0 and a non-null x is an empty band: a gap inside the shape.
//
// Threads: a shape is never changed once it has more than one reference, so
// made shapes may be shared freely; the pool locks per size class.
//
// Errors: place "common\\support\\tulnshapes"; operations report memory
// exhaustion by a null result and raise only for an inconsistent pool (99, 1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplgeometry.h"

namespace KPL {

// Shape flags.
inline constexpr uint32_t kTulnShapeRectangle = 0x200;   // one band holding one span (the empty shape too)
inline constexpr uint32_t kTulnShapeAntiAliased = 0x800; // made by the centre scan mode
inline constexpr uint32_t kTulnShapeOneSpan = 0x1000;    // every band holds exactly one span
inline constexpr uint32_t kTulnShapeOneBlock = 0x2000;   // header, bands and values in one block

// What shapes and paths share: the count (changed only interlocked, through
// retainShapeRef and releaseShapeRef) and the kind (0 shape, 1 path).
struct TulnShapeHeader {
    int32_t refs = 1;
    uint32_t flags = 0;
    uint8_t kind = 0;
};

struct TulnShapeBand {
    int32_t y;
    int32_t n;   // x values of the band (even)
    int32_t* x;  // null for the closing record
};

struct TulnShape : TulnShapeHeader {
    int32_t xMin = 0, xMax = 0;  // smallest first x, largest last x (exclusive)
    int32_t yMin = 0, yMax = 0;  // first band's y, closing record's y
    int32_t origin = 0;          // 0 non-zero, 1 even-odd (scan), 3 set operations
    void* other = nullptr;       // always null
    int32_t bandCount = 0;       // records with the closing one; 0 when empty
    TulnShapeBand* bands = nullptr;
    int32_t valueCount = 0;
    int32_t* values = nullptr;
};

// A shape path: float line and cubic slots in device pixels. Slot kinds: 1 a
// line (x0 y0 x1 y1); 2 a cubic over two slots (start, control 1; control 2,
// end); 3 the start of a new figure (never the first slot).
struct TulnPath : TulnShapeHeader {
    bool boundsValid = false;
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    int32_t count = 0;
    int32_t capacity = 0;
    uint8_t* kinds = nullptr;
    float* points = nullptr;  // four per slot
};

inline constexpr uint32_t kTulnPathAntiAliased = 0x800;

// --- Reference counting and fixed shapes --------------------------------------
void retainShapeRef(TulnShapeHeader* shape) noexcept;
// Frees the shape or path at zero (null allowed).
void releaseShapeRef(TulnShapeHeader* shape) noexcept;
bool isTulnShapeEmpty(const TulnShape* shape) noexcept;
// The shared empty shape with one more reference (null when it cannot be made).
TulnShape* getEmptyTulnShape();
// The pixels x0 <= x < x1, y0 <= y < y1 (the caller ensures x0 < x1, y0 < y1).
TulnShape* makeRectTulnShape(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// {x, y, width, height} in pixels; the empty shape for a width or height <= 0.
TulnShape* makeShapeFromRect(const RectTmpl<int32_t>& rect);
void computeTulnShapeBounds(TulnShape* shape);
// The shape in exact-size blocks (the header may move); null when a trim
// fails, the shape then freed.
TulnShape* compactTulnShape(TulnShape* shape);
// {xMin, yMin, xMax - xMin, yMax - yMin}; the empty rectangle for an empty shape.
RectTmpl<int32_t> getTulnShapeBounds(const TulnShape* shape) noexcept;

// --- Set operations: new references, null when memory runs out --------------
TulnShape* uniteTulnShapes(TulnShape* a, TulnShape* b);
TulnShape* intersectTulnShapes(TulnShape* a, TulnShape* b);
TulnShape* subtractTulnShapes(TulnShape* a, TulnShape* b);
bool tulnShapeContains(TulnShape* a, TulnShape* b);
bool tulnShapesOverlap(TulnShape* a, TulnShape* b);
bool tulnShapesEqual(const TulnShape* a, const TulnShape* b) noexcept;
// Moves the shape by whole pixels; the caller's reference passes to the result
// (a shape held elsewhere is copied first). Null, the caller keeping its
// reference, when the copy cannot be made.
TulnShape* offsetTulnShape(TulnShape* shape, int32_t dx, int32_t dy);

// --- Workspaces of the set operations --------------------------------------------
// Scan settings: the flatness (0.5; 0.3 in the anti-aliased modes) and a
// block of fixed stroke settings the fill scans do not read.
struct ScanParams {
    float flatness = 0.5f;
    float stroke[16] = {1, 1, 1.0f, 1.0f, 0, 0, 1.0f, 0, 0, 0.5f, 2.0f, 2.0f, 0, 0, 0, 0};
};

struct ShapeWorkspace;
// Gives both scratch blocks back to the pool.
void releaseShapeWorkspace(ShapeWorkspace& workspace) noexcept;

// The work record of one shape operation, on the caller's stack: pooled
// scratch for the result's band records and x values, and the temporary
// shape an in-workspace result is written into (valid until the workspace
// is used again or released). Not copyable: parameters points into it.
struct ShapeWorkspace {
    TulnShapeBand* bands = nullptr;
    size_t bandCapacity = 0;
    int32_t* values = nullptr;
    size_t valueCapacity = 0;
    TulnShape temporary;
    ScanParams* parameters = &scan;
    ScanParams scan;
    int32_t mode = 0;

    ShapeWorkspace() { temporary.refs = 0; }
    ShapeWorkspace(const ShapeWorkspace&) = delete;
    ShapeWorkspace& operator=(const ShapeWorkspace&) = delete;
    ~ShapeWorkspace() { releaseShapeWorkspace(*this); }
};

// Scratch for a result over that many rows: rows + 4 band records (in steps
// of 256) and twice as many values; false when it cannot be had.
bool reserveShapeWorkspace(ShapeWorkspace& workspace, int64_t rows);
// Failure code of the workspace operations (memory ran out); never a shape.
inline TulnShape* const kShapeOutOfMemory = reinterpret_cast<TulnShape*>(uintptr_t(1));
// The result of `values` x values and `records` band records written into
// the scratch: a new shape, or (inWorkspace) the temporary shape; the shared
// empty shape (or the empty temporary one) without values.
TulnShape* finishWorkspaceShape(ShapeWorkspace& workspace, size_t values, size_t records, bool inWorkspace);
// The set operations over a workspace: a new reference (an operand that is
// the result gains one), or with inWorkspace a result that takes none;
// kShapeOutOfMemory when memory runs out.
TulnShape* unionInWorkspace(ShapeWorkspace& workspace, TulnShape* a, TulnShape* b, bool inWorkspace);
TulnShape* intersectInWorkspace(ShapeWorkspace& workspace, TulnShape* a, TulnShape* b, bool inWorkspace);
TulnShape* differenceInWorkspace(ShapeWorkspace& workspace, TulnShape* a, TulnShape* b, bool inWorkspace);
// The intersection when `simple` holds one span in every band (flag 0x1000).
TulnShape* intersectSimpleInWorkspace(ShapeWorkspace& workspace, TulnShape* simple, TulnShape* other,
                                      bool inWorkspace);

// --- Shape paths and scan conversion --------------------------------------------
// A new empty path (count 1), null when memory runs out.
TulnPath* makeTulnPath();
// Room for a slot of the kind (two slots for kind 2): the address of its
// floats; null when the block cannot grow. Kind 3 on an empty path appends
// nothing and answers a marker that must not be written through.
float* appendTulnPathSegment(TulnPath* path, uint8_t kind);
void computeTulnPathBounds(TulnPath* path);

// Scan mode: 0 inclusive (the outline's own pixels belong to the shape), 1 and
// 2 pixel centres with dropout control (2 keeps thinner features).
// fillRule: 0 non-zero, 1 even-odd. A new shape reference, or null when
// memory runs out.
TulnShape* scanConvertTulnPath(TulnPath* path, int32_t fillRule, int32_t mode);

// --- The block pool ---------------------------------------------------------------
void* shapePoolAlloc(size_t size);
void* shapePoolAllocZeroed(size_t size);
void* shapeHeapAllocZeroed(size_t size);
void* shapePoolResize(void* block, size_t size);
// Error 16 for null.
void* shapePoolTrim(void* block);
void shapePoolFree(void* block) noexcept;
// Error 99 for an index outside 0 to 13.
size_t shapePoolBinSize(int index);
void flushShapePool();
// Bytes held idle in the pool.
uint64_t shapePoolIdleBytes() noexcept;
// The capacity of a block (bytes usable).
size_t shapePoolCapacity(const void* block) noexcept;

}  // namespace KPL
