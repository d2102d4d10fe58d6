// The pattern device and the painters of tiling and shading patterns: shared
// between their files and the tests.
#pragma once

#include "formsprivate.h"
#include "shadeprocs.h"

// "@pattern": stands in the chain while the colour is a pattern and paints
// the pattern clipped to every fill, stroke, glyph run and image mask.
extern const DeviceDescriptor kDevPattern;

// Control codes of the pattern device and its painters.
enum : int {
    PAT_SET_PATTERN = 0x10301,
    PAT_SET_NESTED = 0x10302,
    PAT_SET_TARGET = 0x10303,
    PAT_CLIP_BOUNDS = 0x10304,  // block: int32 x0, y0, x1, y1 a device below may narrow
    PAT_IMAGES_BEGIN = 0x10307,
    PAT_IMAGES_END = 0x10308,
    PAT_STROKE_NOTICE = 0x1400D,
    PAT_FILL_NOTICE = 0x1400E,
    PAT_BEGIN = 0x14003,  // block: int32 {k, -1, kind}
    PAT_END = 0x14004,
    // block: int32 a device below sets to 1 when it takes the shading's
    // samples through the state's transfer tables (sampled for it then)
    PAT_TRANSFER_TABLES = 0x10A13,
    PAT_CELL_NOTICE = 0x1000D,
    PAT_LIST_QUERY = 0x10009,
    PAT_LIST_ANSWER = 0x1000A,
};

// The save kind of a pattern paint: every painter returns to it before it ends.
inline constexpr uint32_t kPatternSaveKind = GSK_REPLAY2;

// The private state of one installed "@pattern" node.
struct PatDevState {
    VmValue pattern;  // a pattern record (counted), VM_NULL (paints nothing) or 0
    PathObj* path;    // counted, kept until the next paint
    int32_t rule;
    ShapeObj* shape;  // counted, kept until the next paint
    int32_t nested;
    uint8_t passThrough;
    DeviceNode* target;
};

// What the painters of one pattern paint share (a copy in each frame).
struct PatPaint {
    VmValue pattern;  // counted by the frame that holds the copy
    DeviceNode* target;
    int32_t nested;
};

// Painting a tiling pattern over the current clip (the paint step's clip):
// 0 nothing to paint, 2 the cell painter was pushed, or an error.
int patTilingBegin(VmContext* ctx, const PatPaint* paint);
// Tests force per-cell replay of patterns that could be replicated.
extern bool gPatForcePerCell;

// The shading step of a shading pattern: pushes "@painttype2pattern";
// 2, or an error. bounds (may be null) limits the shaded box.
int patShadingPush(VmContext* ctx, const PatPaint* paint, PathObj* bounds, int depth);
// The procedure table the shading step calls (tests put their own in).
extern const ShadingProc* gPatShadingProcs;
// The overprint channel mask of a Background colour, corrected for
// tint transforms that leave colorants at zero.
uint32_t shadeBackgroundOverprintMask(VmContext* ctx, ColourRecord* colour);

// Releases a pattern value held by a painter.
inline void patReleasePattern(VmContext* ctx, VmValue* p) {
    if (vmIsHeap(*p)) objRelease(ctx, *p);
    *p = 0;
}
// 10 is success for the calls of the painters.
inline int patOk(int r) { return r == VM_NOTHANDLED ? 0 : r; }
// The integer box of the current clip: the shape's box, else the path's float box truncated.
int patClipBox(VmContext* ctx, int32_t box[4]);
