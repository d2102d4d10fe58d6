// Internals shared by the files of the graphics subsystem.
#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "graphics.h"
#include "vmcore.h"

inline constexpr float kCoordLimit = 2049870720.0f;
inline constexpr double kKappa = 0.5522847498666668;

// --- Per-context data ---------------------------------------------------------------------------
// A gstate object whose record was copied under a save level (restore gives the old one back).
struct GstateCow {
    GstateObj* obj;
    GstateCow* next;
};
struct GfxGlobals {
    ShapeObj* empty;
    // The intersection temporary and its buffers (they only grow).
    ShapeObj temp;
    ShapeBand* tempBands;
    int32_t tempBandCap;
    int32_t* tempSpans;
    int32_t tempSpanCap;
    // The glyph-box temporary.
    ShapeObj glyphBox;
    ShapeBand glyphBoxBands[2];
    int32_t glyphBoxSpans[2];
    // The device band (rows), used when no clip shape limits a conversion.
    int32_t bandFirst, bandEnd;
    // The last setcmykcolor seen and its probe result.
    VmValue cmykProc;
    int32_t cmykProbe;
    // Gstate objects whose records were copied under a save level.
    GstateCow* cow;
    // Every gstate object of the context, newest first.
    GstateObj* live;
    // Option bits of the conversions (see scan.cpp).
    uint32_t options;
    // The user-path cache, most recently used first (bytes in use are the
    // runtime's CurUPathCache, the most it may hold MaxUPathCache).
    struct UCacheEntry* ucache;
    int32_t ucacheCount;
    // Work done, counted for tests and benchmarks: dash pieces made, edges
    // handed to scan conversion, and the active edges the span builders
    // stepped through (row by row), and image rows read from the sources.
    int64_t dashPieces, scanEdges, scanSteps, imageRowsRead;
    // The screen cache (screen.cpp), most recently used first.
    struct HalftoneScreen* screens;
    // The blend operator objects of the built-in procedures (blend.cpp), by
    // variant; operator records live as long as the VM.
    VmValue blendOps[4];
    // The fountain-fill operator objects made so far (fountain.cpp).
    struct {
        int32_t sysName, variant;
        VmValue op;
    } fountainOps[24];
    int32_t fountainOpCount;
    // The separation being rendered, plus one (0: composite output).
    int32_t separationPlate;
    // The radial ramp whose segments "_rdBlend_" is still collecting (fountain.cpp), or none.
    struct BlendRecord* pendingRamp;
};
// The user-path cache (ucache.cpp). Lookup answers 0 when nothing matches,
// else the cached shape moved to the path's translation (one reference).
void ucacheFlush(VmContext* ctx);
int32_t ucacheCount(VmContext* ctx);
void ucacheInsert(VmContext* ctx, PathObj* path, ShapeObj* shape);
VmValue ucacheLookup(VmContext* ctx, PathObj* path, int rule);
// The operator object "_rr_" (width height → –: the rectangle at the current point).
VmValue gsRectPathOperator(VmContext* ctx);
enum : uint32_t {
    GO_EMPTY_FILL_EMPTY = 0x8000,       // an empty fill gives the empty shape
    GO_THIN_STROKES = 0x8000000,        // thin-stroke test, curves flattened whole
    GO_FONT_DROPOUT = 0x100000,         // font-requested dropout control
    GO_DEGENERATE_RECTS_EMPTY = 0x800,  // degenerate rectangles cover no pixel
    GO_ROUND_RECTS = 0x1,               // rectangles of the plain conversion rounded with 0.4995
    GO_OVERPRINT_CHANNELS = 0x2,        // images and blends carry overprint channel masks
    GO_INSTANCE_4000 = 0x4,             // the instance's strict overprint flag
    GO_IGNORE_WHITE_OVERPRINT = 0x8,    // overprinting white counts as no overprint
    GO_PRIVATE_SHAPES = 0x10,           // translations always copy shapes
};

// --- Objects -----------------------------------------------------------------------------------
void pathDestroy(VmContext* ctx, VmObject* obj);
void shapeDestroy(VmContext* ctx, VmObject* obj);
void gstateObjDestroy(VmContext* ctx, VmObject* obj);
void gsReleaseObjectDevices(VmContext* ctx);
ShapeObj* shapeNewFrom(VmContext* ctx, const ShapeBand* bands, int32_t bandCount, const int32_t* spans,
                       int32_t spanWords, int32_t rule);
inline void shapeRetainRef(ShapeObj* s) { objAddRef(vmVal(s)); }
bool isTemporaryShape(VmContext* ctx, const ShapeObj* s);
PathObj* pathNewBlank(VmContext* ctx, int capacity, uint32_t attrs);
void pathSetCurrentPoint(GsState* gs, const float* p);
inline int64_t fx(float v) { return mathFloatToFixed12(v); }
// Edges reach the scan converter within this many device pixels of the origin
// (2^31 - 2^20: beyond every row a conversion takes, and small enough in
// fixed point that sums of edges stay far from overflow).
inline constexpr double kEdgeLimitPixels = 2146435072.0;

// --- Path walking (stroke and fill) -------------------------------------------------------------
struct PathWalker;
typedef int (*WalkBeginProc)(PathWalker* w, int slot);
typedef int (*WalkSegProc)(PathWalker* w, const float* snapped, const float* unsnapped);
typedef int (*WalkCurveProc)(PathWalker* w, const float* first, const float* second);
typedef int (*WalkEdgeProc)(PathWalker* w, const int64_t* edge);
typedef int (*WalkEndProc)(PathWalker* w);

struct PathWalker {
    WalkBeginProc begin;
    WalkSegProc line;
    WalkCurveProc curve;
    WalkSegProc piece;
    WalkSegProc close;
    WalkEdgeProc edge;
    WalkSegProc dashPiece;
    WalkEndProc dashEnd;
    uint8_t fillMode, curveClip, edgeMode, firstPiece, singleLine, nothingPending, fresh, strokeAdjust, roundJoins,
        nudge, subpathByte, subpathClosed, dashOn, dashFirstPending, startValid, roundJoinNext;
    int32_t walkMarker;
    VmContext* ctx;
    GsState* gs;
    void* scan;  // the scan converter (edge mode)
    PathObj* outline;
    PathObj* second;
    float prevPiece[8];
    float sideB[8], sideA[8];
    float firstPieceSeg[8];
    float startA[8], startB[8];
    float firstSeg[8], lastSeg[8];
    float prevU[8], firstU[8];
    float prevStart[2];
    int64_t edgeShift[2];
    float sm[6], ism[6];
    float hw;
    float turn;
    float dashConsumed;
    int32_t dashIndex;
    float firstDash[8];
    int32_t hasFirstDash;
    const DashBlock* dash;
    // Dashes: with a reach box (device x0, y0, x1, y1), the parts of segments
    // whose pen reaches no part of it are not dashed, the pattern only moving
    // on over them (dashSkipped records that it happened).
    uint8_t dashReach, dashSkipped;
    float reach[4];
    // Edge mode: outline curves wholly beyond this box (x0, y0, x1, y1) are
    // not flattened: above or below it they add nothing to its pixels, beside
    // it their chord adds the same winding.
    uint8_t hasCurveBox;
    float curveBox[4];
    // Outline mode: the path's curves whose points all lie above or below
    // these rows (device y, widened by the stroke's reach) are stroked as
    // their control polygons. The outline changes only beyond the rows: a
    // band strokes the curves it cannot show without flattening them.
    uint8_t hasStrokeRows;
    float strokeRows[2];
    // The code of an abandoned walk (0: out of memory).
    int32_t error;
    // Curve flattening
    float flatness;
    uint8_t banded;
    uint8_t fixedCurves;  // curves go to the edge handler in fixed point
    float curveBand[2];   // rows of the curve band (float)
    float curvePath[2];   // the path's own rows and 50 beyond: how a curve is cut up for flattening
    void* user;
};

int pathWalkStroke(PathWalker* w, PathObj* p);
int pathWalkFill(PathWalker* w, PathObj* p);
void strokeSetupMatrix(PathWalker* w);
void strokeInstallHandlers(PathWalker* w);
int strokeFinishSubpath(PathWalker* w);
// What a stroke into edges may leave out (device boxes x0, y0, x1, y1, or
// none): dashes whose pen reaches no part of `reach`, and outline curves
// wholly beyond `curves` (see PathWalker).
struct StrokeEdgeLimits {
    const float* reach;
    const float* curves;
    const float* clip;  // the box whose pixels are converted (with reach)
};
// Strokes the path into the scan converter's edge handler (edge mode). 0, or
// the error code (VMerror, limitcheck); *skipped tells whether dashes were
// left out beyond the reach box.
int strokeToEdges(VmContext* ctx, PathObj* p, void* scan, WalkEdgeProc edge, int glyph, int adjust,
                  const StrokeEdgeLimits& limits, bool* skipped);

// --- Flattening ------------------------------------------------------------------------------
// Flattens a curve (four points) into lines: to the piece handler in floats,
// or, with fixed set, to the edge handler in fixed point.
int pathFlattenCurve(PathWalker* w, const float* c, int fixed);
int scanCurveClamped(PathWalker* w, const float* c);
// The parts of a curve crossing the rows [lo, hi] (pixels) as fixed-point
// edges, for curves far larger than the rows.
int scanCurveRows(PathWalker* w, const float* c, float lo, float hi);
int curveFlattenBanded(PathWalker* w, const float* c);
// pathClipToBox that, with closeOpen, also closes open subpaths (for fills).
VmValue pathClipToBoxMode(VmContext* ctx, PathObj* p, float x0, float x1, float y0, float y1, int clampRows,
                          int closeOpen);
int scanEmitLine(PathWalker* w, const float* a, const float* b);
int scanEmitLines2(PathWalker* w, const float* a, const float* b, const float* c);

// --- Numbers ------------------------------------------------------------------------------------
inline bool finite2(float a, float b) { return std::isfinite(a) && std::isfinite(b); }
int gsRoundHalfAway(double v);
