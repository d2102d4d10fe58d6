// The text showing operators: one glyph loop, carried by a continuation
// frame, that paints, measures or appends glyph outlines and runs the glyph
// procedures of Type 3 fonts and the procedures of kshow and cshow between
// glyphs.
#include <algorithm>
#include <cmath>

#include "fontprivate.h"

namespace {

enum Kind : int32_t { K_SHOW = 0, K_KSHOW = 1, K_CSHOW = 2, K_GLYPHSHOW = 3, K_STRINGWIDTH = 4 };
enum State : int32_t {
    ST_NEXT = 0,
    ST_T3_RAN = 1,       // the glyph procedure has run
    ST_PROC_RAN = 2,     // the kshow or cshow procedure has run
    ST_T3_RESTORED = 3,  // restored after the glyph procedure
    ST_DONE = 4,
    ST_PDF_RESTORED = 5,  // a PDF advance mode's save was undone: the current point is placed
};

struct ShowSelection {
    int32_t byte;       // the code byte; -1 none
    int32_t code;       // the glyph's code (its CID for a CID font)
    VmValue selector;   // its glyph name or index (not counted)
    int32_t part;       // the descendant of a composite font
    int32_t direct;     // a composite font's or CIDFont's glyph: the byte alone would not select it
};
constexpr ShowSelection kNoSelection{-1, 0, VM_NULL, 0, 0};

struct ShowData {
    VmValue text;  // the string, or the name or CID of glyphshow (counted)
    VmValue font;  // the current font when the show began (counted)
    VmValue proc;  // kshow and cshow (counted)
    float* numbers;
    int32_t numberCount;
    int32_t dispFlags;
    ShowAdjust adjust;
    int32_t hasAdjust;
    int32_t kind;
    int32_t mode;
    int32_t stroke;
    int32_t index;
    int32_t shown;  // characters taken from the string so far
    int32_t state;
    int32_t saved;  // stringwidth: the state saved around the measurement
    int32_t t3Saved;
    int32_t code;
    uint32_t rawCode;  // the bytes of a CMap code and their number
    int32_t rawLength;
    int32_t part;   // the descendant of a composite font over several the glyph is drawn with
    float w[2];     // the width a glyph procedure declared (glyph space)
    int32_t widthSet;
    float t3Origin[2];
    float t3Matrix[6];
    VmValue t3Selector;  // the glyph name of the procedure running (not counted)
    int32_t t3InPlace;   // the device was told a glyph procedure paints in place
    ShowGlyphHook hook;
    void* user;
    PathObj* capture;  // charpath under a glyph procedure: the outlines it painted
    VmValue t3Key;     // the glyph cache's selector of the procedure's glyph (not counted)
    int32_t t3Caching; // the procedure's marks go to the glyph cache too
    float t3Box[4];    // the box the procedure gave setcachedevice (glyph space)
    int32_t t3BoxSet;
    int32_t offered;   // the show was offered to a device that takes text runs
    int32_t textRun;   // that device took it: glyphs go to it as text masks
    TextGlyph* textGlyphs;
    int32_t textCount, textCapacity;
    int32_t t3Announced;  // the glyph procedure's metrics went to the device that took the run (0x10401)
    GlyphRecord t3Record;  // what it was told, sent again with 0x10402
    float t3GlyphBox[4];   // the box the procedure declared, cached or not
    int32_t t3GlyphBoxSet;
    // A CIDFontType 1 glyph written vertically advances by the metrics its procedure declares:
    // setcachedevice2's w1 (w1Set), else its only width w0.
    int32_t procMetrics;
    float w1[2];
    int32_t w1Set;
    // A composite font over procedure and outline descendants offers its text run by run: the
    // string index where the characters of the offered kind end (0: the offer holds for the string).
    int32_t offerEnd;
    // The device chain is told that text comes before the first glyph (no show ran below).
    int32_t tell;
    int32_t tellMode;  // the word it is told
    // An operator's show whose notice may wait for frames the devices push: the frame comes
    // first and its step does what the operator did before it (early set until then): 1, show
    // and ashow: the offer of the whole text, then the cached glyphs; 2, xshow: the cached
    // glyphs, then the glyph entries for `op`; 3, the PDF advance modes: the offer, then
    // their save (savePending).
    int32_t early;
    int32_t offer;
    int32_t savePending;
    VmOperator* op;
    // The operator's operands, left on the stack until then (an error there finds them).
    int32_t operands;
    // The glyph selection in force (from a cshow procedure around the show), and a cshow's own
    // while its procedure runs: a one-byte string of its code draws that glyph.
    ShowSelection sel;
    ShowSelection own;
    // cshow over a composite font: the font current before its procedure got the glyph's base font,
    // and that base font (with the descendant it was made for).
    VmValue procSaved;
    VmValue baseFont;
    int32_t basePart;
    // The PDF advance modes: the save around the show (glyph level), pending until its end.
    int32_t showSaved;
    // SHOW_PDF_ADVANCE or SHOW_PDF_CORRECTED (painting as SHOW_PAINT; 0 otherwise), with the
    // current point the show began at, the target displacement and the centring.
    int32_t pdfFinish;
    float startPoint[2];
    float endPoint[2];
    float target[2];
    int32_t centre;
};

GsState* gsOf(VmContext* ctx) { return gsCurrent(ctx); }

bool cidFont(const FontRec* f) { return f && (f->fontType == 9 || f->fontType == 11); }

bool hasPoint(VmContext* ctx) { return gsOf(ctx)->stateFlags & SF_CURPOINT; }

// The glyph-to-device matrix of a font: font matrix, device matrix, origin at (tx, ty).
// A composite font over a CIDFontType 1: each CID is drawn by the
// descendant's BuildGlyph, as a Type 3 glyph is.
bool procedureCid(const FontRec* f) { return f->fontType == 0 && f->data && f->data->type == 10; }

// The descendant a character of a composite font selects draws it by a procedure (as nextGlyph
// chooses the descendant: a base font's character is drawn by outlines).
bool procedurePart(const FontRec* root, int32_t part) {
    const FontData* fd = root->data;
    if (part >= 0 && size_t(part) < fd->baseFonts.size() && vmIsType(fd->baseFonts[size_t(part)], VT_DICT))
        return false;
    if (part <= 0 || size_t(part) > fd->parts.size() || !fd->parts[size_t(part - 1)]) return fd->type == 10;
    return fd->parts[size_t(part - 1)]->type == 10;
}

// A composite font whose CMap selects both CIDFontType 1 descendants and descendants of outlines.
bool mixedProcedures(const FontRec* f) {
    if (f->fontType != 0 || !f->data || !f->data->cmap || f->data->parts.empty()) return false;
    bool procedures = false, outlines = false;
    for (int32_t part = 0; part <= int32_t(f->data->parts.size()); ++part)
        (procedurePart(f, part) ? procedures : outlines) = true;
    return procedures && outlines;
}

void glyphMatrix(const FontRec* f, const GsState* gs, float tx, float ty, float* m) {
    if (f->data && f->data->hasInner) {
        float t[6];
        gsMatrixMultiplyLinear(t, f->data->inner, f->matrix);
        gsMatrixMultiplyLinear(m, t, gs->sp.dm);
    } else {
        gsMatrixMultiplyLinear(m, f->matrix, gs->sp.dm);
    }
    m[4] = tx;
    m[5] = ty;
}

// Builds the outline in device space into the current path (the path the caller put there).
int emitOutline(VmContext* ctx, const GlyphShape* g, const float* m) {
    GsState* gs = gsOf(ctx);
    const float* p = g->points.data();
    auto tx = [&](float x, float y) { return m[0] * x + m[2] * y + m[4]; };
    auto ty = [&](float x, float y) { return m[1] * x + m[3] * y + m[5]; };
    for (uint8_t op : g->ops) {
        int e = 0;
        switch (op) {
        case 'M': {
            const float x = tx(p[0], p[1]), y = ty(p[0], p[1]);
            if (!std::isfinite(x) || !std::isfinite(y)) return E_rangecheck;
            e = pathEndSubpath(ctx);
            gs = gsOf(ctx);
            gs->cp[0] = gs->start[0] = x;
            gs->cp[1] = gs->start[1] = y;
            gs->stateFlags |= SF_CURPOINT;
            p += 2;
            break;
        }
        case 'L':
            e = pathLineToDevice(ctx, tx(p[0], p[1]), ty(p[0], p[1]));
            p += 2;
            break;
        case 'C':
            e = pathCurveToDevice(ctx, tx(p[0], p[1]), ty(p[0], p[1]), tx(p[2], p[3]), ty(p[2], p[3]),
                                  tx(p[4], p[5]), ty(p[4], p[5]));
            p += 6;
            break;
        case 'Z':
            e = pathClosePath(ctx);
            break;
        default:
            break;
        }
        if (e) return e;
    }
    return 0;
}

}  // namespace

int fontGlyphPath(VmContext* ctx, const GlyphShape* g, const float* m, PathObj** out) {
    *out = nullptr;
    if (g->ops.empty()) return 0;
    GsState* gs = gsOf(ctx);
    PathObj* old = gs->path;
    const float cp[2] = {gs->cp[0], gs->cp[1]}, start[2] = {gs->start[0], gs->start[1]};
    const uint32_t flags = gs->stateFlags;
    PathObj* glyph = pathNew(ctx, 0);
    if (!glyph) return E_VMerror;
    gs->path = glyph;
    int e = emitOutline(ctx, g, m);
    gs = gsOf(ctx);
    glyph = gs->path;
    gs->path = old;
    gs->cp[0] = cp[0];
    gs->cp[1] = cp[1];
    gs->start[0] = start[0];
    gs->start[1] = start[1];
    gs->stateFlags = (gs->stateFlags & ~SF_CURPOINT) | (flags & SF_CURPOINT);
    if (e) {
        pathRelease(ctx, glyph);
        return e;
    }
    *out = glyph;
    return 0;
}

namespace {

// Paints the glyph as a filled path (a stroked one for PaintType 2).
int paintOutline(VmContext* ctx, FontRec* f, const GlyphShape* g, const float* m) {
    PathObj* glyph = nullptr;
    int e = fontGlyphPath(ctx, g, m, &glyph);
    if (e || !glyph) return e;
    if (f->paintType == 2) {
        e = devStroke(ctx, glyph);
    } else {
        // Filled by the glyph rule, as the cache would have made its mask:
        // a glyph gets the same pixels whether it was cached or not.
        glyph->h.attrs |= PATH_GLYPH;
        e = devFill(ctx, glyph, 0);
    }
    if (e == VM_NOTHANDLED) e = 0;
    pathRelease(ctx, glyph);
    return e;
}

// Control calls around a glyph procedure that paints in place: its marks are
// the glyph's, and the device keeps them together.
constexpr int kControlType3GlyphBegin = 56;
constexpr int kControlType3GlyphEnd = 57;
constexpr int kControlTextComing = 67080;

void endInPlace(VmContext* ctx, ShowData* d) {
    if (!d->t3InPlace) return;
    // The device reads the glyph's width and box while it is told.
    devControl(ctx, kControlType3GlyphEnd, nullptr, 0);
    d->t3InPlace = 0;
}

int glyphControl(VmContext* ctx, int code, GlyphRecord* r);

// Undoes the show's own save: the state as it was before the show, the current point where the
// glyphs took it.
int undoShowSave(VmContext* ctx, ShowData* d) {
    d->showSaved = 0;
    GsState* gs = gsOf(ctx);
    const float x = gs->cp[0], y = gs->cp[1];
    const bool defined = gs->stateFlags & SF_CURPOINT;
    int e = gsUnwindTo(ctx, nullptr, GSK_GLYPH);
    if (e == VM_NOTHANDLED || e == VM_PUSHED) e = 0;
    gs = gsOf(ctx);
    if (defined) {
        gs->cp[0] = gs->start[0] = x;
        gs->cp[1] = gs->start[1] = y;
        gs->stateFlags |= SF_CURPOINT;
    }
    return e;
}

// After a show in a PDF advance mode: the point its glyphs reached (SHOW_PDF_ADVANCE), or the
// start plus the target less what they measured, halved to centre (SHOW_PDF_CORRECTED).
int placeAfterPdfShow(VmContext* ctx, const ShowData* d) {
    float x = d->endPoint[0], y = d->endPoint[1];
    if (d->pdfFinish == SHOW_PDF_CORRECTED) {
        float dx = d->target[0] - (d->endPoint[0] - d->startPoint[0]);
        float dy = d->target[1] - (d->endPoint[1] - d->startPoint[1]);
        if (d->centre == 1) dx *= 0.5f, dy *= 0.5f;
        x = d->startPoint[0] + dx;
        y = d->startPoint[1] + dy;
    }
    if (!std::isfinite(x) || !std::isfinite(y)) return E_rangecheck;
    GsState* gs = gsOf(ctx);
    gs->cp[0] = gs->start[0] = x;
    gs->cp[1] = gs->start[1] = y;
    gs->stateFlags |= SF_CURPOINT;
    return 0;
}

// The save around a show in the PDF advance modes (glyph level): made before its frame is pushed.
int saveForShow(VmContext* ctx) {
    const int e = gsSave(ctx);
    if (e && e != VM_PUSHED) return e;
    if (auto* entry = static_cast<GsState*>(gsOf(ctx)->saved)) entry->saveKind = GSK_GLYPH;
    return 0;
}

int showControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<ShowData>(f);
    VmContext* ctx = f->ctx;
    if (code == 2) return vmPredatesSave(ctx, d->text) && vmPredatesSave(ctx, d->font) && vmPredatesSave(ctx, d->proc);
    if (code == 0 && d->t3Caching) {
        d->t3Caching = 0;
        if (FontRec* f = fontRecOf(d->font)) glyphCacheCaptureEnd(ctx, f, d->t3Key, d->code, d->t3Matrix, d->w, 0);
    }
    if (code == 0 && d->t3Announced) {
        // A procedure that did not reach its end: the device is told its glyph is over all the same,
        // inside the glyph's save level, so that what it began for the glyph ends while it is alive.
        d->t3Announced = 0;
        glyphControl(ctx, 0x10402, &d->t3Record);
    }
    if (code == 0 && d->t3Saved) {
        d->t3Saved = 0;
        gsUnwindTo(ctx, nullptr, GSK_GLYPH);
    }
    if (code == 0) endInPlace(ctx, d);
    if (code == 0 && d->showSaved) undoShowSave(ctx, d);
    if (code == 0 && d->saved) {
        d->saved = 0;
        gsUnwindTo(ctx, nullptr, GSK_GLYPH);
    }
    if (d->capture) pathRelease(ctx, d->capture);
    d->capture = nullptr;
    if (d->textGlyphs) memFree(ctx, d->textGlyphs);
    d->textGlyphs = nullptr;
    d->textCount = d->textCapacity = 0;
    if (code == 0 && d->font != VM_NULL && gsOf(ctx) && gsOf(ctx)->font != d->font) {
        // A procedure left another font current: the show's font comes back.
        GsState* gs = gsOf(ctx);
        objRelease(ctx, gs->font);
        gs->font = d->font;
        d->font = VM_NULL;
    }
    if (code == 0 && d->procSaved != VM_NULL && gsOf(ctx) && gsOf(ctx)->font != d->procSaved) {
        // Ended inside a cshow procedure: the font it was given goes.
        objAddRef(d->procSaved);
        fontSetCurrent(ctx, d->procSaved);
    }
    objRelease(ctx, d->procSaved);
    objRelease(ctx, d->baseFont);
    d->procSaved = d->baseFont = VM_NULL;
    objRelease(ctx, d->text);
    objRelease(ctx, d->font);
    objRelease(ctx, d->proc);
    d->text = d->font = d->proc = VM_NULL;
    if (d->numbers) memFree(ctx, d->numbers);
    d->numbers = nullptr;
    return 1;
}

VmValue showStep(VmFrame* f);

// --- the charpath capture device -------------------------------------------------------------
// Installed at the head of the chain while a glyph of charpath is shown: the
// glyph's outline is set and filled (or stroked) through the chain, and the
// device appends it to the target's current path. The target is told by
// control 0x10201; controls 0x10401 and 0x10402 around the glyph (block: a
// CharpathGlyphStep) have it mark the glyph's start and end in that path.
// Under a glyph procedure a second one is installed in the glyph's save level
// with no target: what the procedure paints is gathered in the show's capture
// and handed to the outer one after the restore (the target's state is saved
// below the procedure's then).
struct CaptureRec {
    PathObj* kept;
    ShowData* show;
    GsState* target;
    float saved[2];  // the current point the glyph started at
    int32_t started;  // a start segment was appended for the glyph in hand
};

// The show operation's glyph as the capture device reads it with 0x10401 and 0x10402.
struct CharpathGlyphStep {
    VmValue font;      // the show's font (counted by the segment that takes it)
    VmValue selector;  // the glyph name, or a code (not counted)
    int32_t code;
    uint32_t rawCode;
    int32_t rawLength;
    int32_t nesting;   // charpath shows under way around this one, plus the device's passes
    float matrix[6];   // the device transformation translated to the glyph's position
    float advance[2];  // device space (for 0x10402)
};

int capOpen(VmContext* ctx, DeviceNode* n) {
    n->priv = memAllocZero(ctx, sizeof(CaptureRec));
    return n->priv ? 0 : E_VMerror;
}
int capClose(VmContext* ctx, DeviceNode* n) {
    if (auto* r = static_cast<CaptureRec*>(n->priv)) {
        if (r->kept) pathRelease(ctx, r->kept);
        memFree(ctx, r);
    }
    n->priv = nullptr;
    return 0;
}
int capSetPath(VmContext* ctx, PathObj* p, int, DeviceNode* n) {
    auto* r = static_cast<CaptureRec*>(n->priv);
    if (r->kept) pathRelease(ctx, r->kept);
    pathRetain(p);
    r->kept = p;
    return 0;
}
// The target's path, made its own (a copy when it is shared).
PathObj* capTargetPath(VmContext* ctx, GsState* target) {
    PathObj* p = target->path;
    if (p->h.refs == 1) return p;
    PathObj* c = pathCopy(ctx, p, 0);
    if (!c) return nullptr;
    c->boundsState &= ~PB_FIXED;
    target->path = c;
    pathRelease(ctx, p);
    return c;
}
int capAppend(VmContext* ctx, DeviceNode* n, int stroke) {
    auto* r = static_cast<CaptureRec*>(n->priv);
    if (!r->kept || (!r->target && !r->show)) return 0;
    PathObj* src = r->kept;
    r->kept = nullptr;
    PathObj* add = stroke ? strokePathOutline(ctx, src) : src;
    if (stroke) pathRelease(ctx, src);
    if (!add) return E_VMerror;
    int e;
    if (r->target) {
        PathObj* t = capTargetPath(ctx, r->target);
        // A glyph filled by the glyph rule makes a path of nothing else (its glyph segment) one too.
        const bool bare = t && t->count <= 1;
        e = t ? pathAppendPath(ctx, t, add) : E_VMerror;
        if (!e && bare && (add->h.attrs & PATH_GLYPH)) t->h.attrs |= PATH_GLYPH;
    } else {
        if (!r->show->capture) r->show->capture = pathNew(ctx, 0);
        e = r->show->capture ? pathAppendPath(ctx, r->show->capture, add) : E_VMerror;
    }
    pathRelease(ctx, add);
    return e;
}
// "@charpath" takes a stroked path as it is; "@charpathstroke" (`true
// charpath`) the outline of its stroke.
int capFill(VmContext* ctx, DeviceNode* n) { return capAppend(ctx, n, 0); }
int capStroke(VmContext* ctx, DeviceNode* n) { return capAppend(ctx, n, 1); }
int capClip(VmContext* ctx, int, DeviceNode* n) {
    auto* r = static_cast<CaptureRec*>(n->priv);
    if (r->kept) pathRelease(ctx, r->kept);
    r->kept = nullptr;
    return 0;
}
int capZero(VmContext*, int, DeviceNode*) { return 0; }
int capShapeUndefined(VmContext*, ShapeObj*, DeviceNode*) { return E_undefined; }
int capMasks(VmContext*, const void*, int, DeviceNode*) { return 0; }
int capGlyphs(VmContext*, GlyphRun*, DeviceNode*) { return 0; }
int capImage(VmContext*, ImageRecord*, DeviceNode*) { return VM_NOTHANDLED; }
// A radial blend paints nothing, as images do not: passed by, it would reach a
// page device below that paints blends itself.
int capRadial(VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, int, int64_t, DeviceNode*) {
    return 0;
}

// The segment that opens a glyph: at the target's current point, with the
// show's font, the code and the device matrix it is shown with.
int capGlyphStart(VmContext* ctx, CaptureRec* r, const CharpathGlyphStep& s) {
    GsState* gs = r->target;
    PathObj* p = capTargetPath(ctx, gs);
    if (!p) return E_VMerror;
    // A trailing subpath end goes: the glyph segment ends the subpath itself.
    if (p->count > 0 && p->kinds[p->count - 1] == SEG_END) --p->count;
    CharpathGlyphDetails info{};
    info.selector = vmIsHeap(s.selector) ? VM_NULL : s.selector;
    for (int i = 0; i < 4; ++i) info.dm[i] = gs->sp.dm[i];
    info.code = s.code;
    info.rawCode = s.rawCode;
    info.rawLength = s.rawLength;
    VmString* details = vmNewStringFrom(ctx, &info, sizeof info, 1);
    if (!details) return E_VMerror;
    auto* g = reinterpret_cast<PathGlyphSlot*>(pathAppendSegment(ctx, p, SEG_GLYPH));
    if (!g) {
        objRelease(ctx, vmVal(details));
        return E_VMerror;
    }
    g->x = r->saved[0] = gs->cp[0];
    g->y = r->saved[1] = gs->cp[1];
    g->font = s.font;
    objAddRef(s.font);
    g->second = vmVal(details);
    g->selector = s.code;
    r->started = 1;
    return 0;
}

// The segment that closes it: no font, at the advance from the saved point.
int capGlyphEnd(VmContext* ctx, CaptureRec* r, const CharpathGlyphStep& s) {
    if (!r->started) return 0;
    r->started = 0;
    PathObj* p = capTargetPath(ctx, r->target);
    if (!p) return E_VMerror;
    auto* g = reinterpret_cast<PathGlyphSlot*>(pathAppendSegment(ctx, p, SEG_GLYPH));
    if (!g) return E_VMerror;
    g->x = r->saved[0] + s.advance[0];
    g->y = r->saved[1] + s.advance[1];
    g->font = VM_NULL;
    g->second = VM_NULL;
    g->selector = -1;
    return 0;
}

int capControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    auto* r = static_cast<CaptureRec*>(n->priv);
    if (code == 0x10201) {
        r->target = static_cast<GsState*>(block);
        return 0;
    }
    if ((code == 0x10401 || code == 0x10402) && block && size == sizeof(CharpathGlyphStep)) {
        auto* s = static_cast<CharpathGlyphStep*>(block);
        // Only the outermost level of a nesting marks its glyphs.
        if (s->nesting <= 0 && r->target) {
            if (int e = code == 0x10401 ? capGlyphStart(ctx, r, *s) : capGlyphEnd(ctx, r, *s)) return e;
        }
        ++s->nesting;
        const int e = devForwardControl(ctx, code, block, size, n->next);
        --s->nesting;
        return e;
    }
    return devForwardControl(ctx, code, block, size, n->next);
}

DeviceDescriptor makeCapture(const char* name, int (*stroke)(VmContext*, DeviceNode*)) {
    DeviceDescriptor d{};
    d.name = name;
    // Not uncoloured, and the overprint, halftone and transfer calls go on
    // down: a glyph procedure may set them under charpath as when it paints.
    d.flags = DEV_BASE | DEV_GLYPHPATHS;
    d.setColour = capZero;
    d.setPath = capSetPath;
    d.setShape = capShapeUndefined;
    d.fill = capFill;
    d.stroke = stroke;
    d.clip = capClip;
    d.glyphMasks = capMasks;
    d.imageBegin = capImage;
    d.showGlyphs = capGlyphs;
    d.radialBlend = capRadial;
    d.open = capOpen;
    d.close = capClose;
    d.control = capControl;
    return d;
}
const DeviceDescriptor kCapture = makeCapture("@charpath", capFill);
const DeviceDescriptor kCaptureStroke = makeCapture("@charpathstroke", capStroke);

// The device of a measurement: glyph procedures paint nothing.
int sinkPath(VmContext*, PathObj*, int, DeviceNode*) { return 0; }
int sinkPaint(VmContext*, DeviceNode*) { return 0; }
int sinkClip(VmContext*, int, DeviceNode*) { return 0; }
int sinkImageData(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
DeviceDescriptor makeSink() {
    DeviceDescriptor d{};
    d.name = "@measure";
    d.setPath = sinkPath;
    d.fill = sinkPaint;
    d.stroke = sinkPaint;
    d.clip = sinkClip;
    d.glyphMasks = capMasks;
    d.imageBegin = capImage;
    d.radialBlend = capRadial;
    d.imageData = sinkImageData;
    d.imageEnd = sinkPaint;
    return d;
}
const DeviceDescriptor kSink = makeSink();

// --- the glyph loop --------------------------------------------------------------------------

// The width a document gives a Type 3 font's code (text space, from its PDF record); false for
// none. A negative width is a width: the glyph advances backwards, as readers of the document draw it.
bool tableWidth(const FontRec* f, int code, float* out) {
    return f && f->data && !f->data->twoByte && pdfType3Advance(f, code, out);
}

// The advance of a glyph in device space after the adjustments.
void deviceAdvance(VmContext* ctx, ShowData* d, const FontRec* f, const float* w, int code, float* out) {
    GsState* gs = gsOf(ctx);
    float m[6];
    const FontData* fd = f->data;
    float tw = -1;  // a width the document gives, in text space
    bool given = false;
    // A Type 3 glyph's document width reaches it through d0 and d1 (and the width table below).
    PdfGlyphWidth pw;
    const bool recorded = f->fontType != 3 && pdfGlyphWidthForShow(f, code, fd && fd->vertical, &pw) == 0;
    if (fd && fd->vertical && d->procMetrics && procedureCid(f)) {
        const float* a = d->w1Set ? d->w1 : w;
        glyphMatrix(f, gs, 0, 0, m);
        out[0] = m[0] * a[0] + m[2] * a[1];
        out[1] = m[1] * a[0] + m[3] * a[1];
    } else if (fd && fd->vertical) {
        // Without the document's metrics the default vertical advance.
        const float w1 = recorded ? pw.vertical[0] : fd->dw2[1];
        gsMatrixMultiplyLinear(m, f->size, gs->sp.dm);
        out[0] = m[2] * w1;
        out[1] = m[3] * w1;
    } else if (recorded) {
        tw = pw.width;
        given = true;
    } else if (f->fontType == 3) {
        given = tableWidth(f, code, &tw);
    }
    if (fd && fd->vertical) {
    } else if (given) {
        gsMatrixMultiplyLinear(m, f->size, gs->sp.dm);
        out[0] = m[0] * tw;
        out[1] = m[1] * tw;
    } else {
        glyphMatrix(f, gs, 0, 0, m);
        out[0] = m[0] * w[0] + m[2] * w[1];
        out[1] = m[1] * w[0] + m[3] * w[1];
    }
    if (d->hasAdjust) {
        out[0] += d->adjust.ax;
        out[1] += d->adjust.ay;
        // Through a CMap the adjusted code is a one-byte code, not a CID.
        const bool cmapCode = fd && fd->cmap;
        if (d->adjust.code >= 0 && (cmapCode ? d->rawLength == 1 && int(d->rawCode) == d->adjust.code
                                             : code == d->adjust.code)) {
            out[0] += d->adjust.cx;
            out[1] += d->adjust.cy;
        }
    }
    if (d->numbers) {
        const int per = d->dispFlags == 3 ? 2 : 1;
        // One number (or pair) per character, whatever its code's length.
        const int i = d->shown - 1;
        float dx = 0, dy = 0;
        if (i >= 0 && (i + 1) * per <= d->numberCount) {
            if (d->dispFlags & 1) dx = d->numbers[i * per];
            if (d->dispFlags & 2) dy = d->numbers[i * per + (d->dispFlags == 3 ? 1 : 0)];
        }
        gsMatrixDTransform(gs->sp.dm, dx, dy, &out[0], &out[1]);
    }
}

// Vertical writing: the glyph's origin lies at the current point less its
// position vector (device space); zero otherwise.
void verticalOffset(VmContext* ctx, const FontRec* f, int code, float* ox, float* oy) {
    *ox = *oy = 0;
    const FontData* fd = f->data;
    if (!fd || !fd->vertical) return;
    float vx, vy;
    PdfGlyphWidth pw;
    if (f->fontType != 3 && pdfGlyphWidthForShow(f, code, 1, &pw) == 0) {
        vx = pw.vertical[1];
        vy = pw.vertical[2];
    } else {
        vx = fd->defaultWidth / 2;
        vy = fd->dw2[0];
    }
    float m[6];
    gsMatrixMultiplyLinear(m, f->size, gsOf(ctx)->sp.dm);
    *ox = m[0] * vx + m[2] * vy;
    *oy = m[1] * vx + m[3] * vy;
}

int moveBy(VmContext* ctx, float dx, float dy) {
    GsState* gs = gsOf(ctx);
    const float x = gs->cp[0] + dx, y = gs->cp[1] + dy;
    if (!std::isfinite(x) || !std::isfinite(y)) return E_rangecheck;
    gs->cp[0] = gs->start[0] = x;
    gs->cp[1] = gs->start[1] = y;
    gs->stateFlags |= SF_CURPOINT;
    return 0;
}

// Another charpath under way below this show: it marks the glyphs.
bool nestedInCharpath(VmContext* ctx, const ShowData* d) {
    for (VmFrame* f = ctx->topFrame; f; f = f->parent) {
        if (f->step != showStep) continue;
        const auto* o = vmFrameDataAs<ShowData>(f);
        if (o != d && o->mode == SHOW_CHARPATH) return true;
    }
    return false;
}

// One glyph of charpath through the capture device, installed at the head for
// it: the target told, the glyph's start, its outline (a glyph procedure's
// gathered paths, else the font's outline) painted through the chain, the
// subpath ended, and the glyph's end. The current point is left where it was.
int charpathGlyph(VmContext* ctx, ShowData* d, const FontRec* f, VmValue selector, int code, const float* w,
                  PathObj* outline, int strokeIt) {
    GsState* gs = gsOf(ctx);
    const float cp[2] = {gs->cp[0], gs->cp[1]};
    if (int e = devPush(ctx, d->stroke ? &kCaptureStroke : &kCapture)) return e;
    DeviceNode* head = devHead(ctx);
    CharpathGlyphStep step{};
    step.font = d->font;
    step.selector = selector;
    step.code = code;
    step.rawCode = d->rawCode;
    step.rawLength = d->rawLength;
    step.nesting = nestedInCharpath(ctx, d) ? 1 : 0;
    glyphMatrix(f, gs, cp[0], cp[1], step.matrix);
    int e = devControl(ctx, 0x10201, gsOf(ctx), sizeof(GsState));
    if (e == VM_NOTHANDLED) e = 0;
    if (!e) e = devControl(ctx, 0x10401, &step, sizeof step);
    if (!e && outline) {
        e = devForwardSetPath(ctx, outline, 0, head);
        if (!e || e == VM_NOTHANDLED) e = strokeIt ? devForwardStroke(ctx, head) : devForwardFill(ctx, head);
    }
    if (e == VM_NOTHANDLED) e = 0;
    gs = gsOf(ctx);
    gs->cp[0] = gs->start[0] = cp[0];
    gs->cp[1] = gs->start[1] = cp[1];
    gs->stateFlags |= SF_CURPOINT;
    if (!e) e = pathEndSubpath(ctx);
    if (!e) {
        deviceAdvance(ctx, d, f, w, code, step.advance);
        e = devControl(ctx, 0x10402, &step, sizeof step);
        if (e == VM_NOTHANDLED) e = 0;
    }
    const int p = devPop(ctx);
    gs = gsOf(ctx);
    gs->cp[0] = gs->start[0] = cp[0];
    gs->cp[1] = gs->start[1] = cp[1];
    gs->stateFlags |= SF_CURPOINT;
    return e ? e : p;
}

// The current point after a glyph, and an open subpath ended as after a moveto.
int finishGlyph(VmContext* ctx, ShowData* d, const FontRec* f, const float* w, int code) {
    float adv[2];
    deviceAdvance(ctx, d, f, w, code, adv);
    if (int e = moveBy(ctx, adv[0], adv[1])) return e;
    if (d->hook) return d->hook(ctx, d->user, code, adv[0], adv[1]);
    return 0;
}

// Offers the glyph to a device that draws text itself: 10 when it took it.
int offerGlyph(VmContext* ctx, ShowData* d, FontRec* f, VmValue selector, int code, const float* w) {
    if (f->paintType == 2 || !devHasShowGlyphs(ctx)) return 0;
    GsState* gs = gsOf(ctx);
    ShownGlyph shown{f, selector, code, {gs->cp[0], gs->cp[1]}, {0, 0}, d->mode == SHOW_INVISIBLE ? 1 : 0,
                     d->rawCode, d->rawLength};
    deviceAdvance(ctx, d, f, w, code, shown.advance);
    GlyphRun run{};
    run.glyphs = selector;
    run.charCode = code;
    run.pass[0] = int64_t(reinterpret_cast<intptr_t>(&shown));
    run.pass[1] = kShowGlyphOffer;
    return devForwardShowGlyphs(ctx, &run, devHead(ctx));
}

int32_t textLength(const ShowData* d) {
    return d->kind == K_GLYPHSHOW ? 1 : vmStr(d->text)->h.length;
}

// The end (string index) of the characters of one kind, procedure glyphs or glyphs of outlines,
// from the show's index on, their number and their kind.
int32_t stretchEnd(const ShowData* d, const FontRec* root, int32_t* count, bool* procedures) {
    const VmString* t = vmStr(d->text);
    const int32_t length = int32_t(t->h.length);
    int32_t at = d->index, n = 0;
    while (at < length) {
        int32_t next = at;
        uint32_t code;
        int codeLength;
        int32_t part = 0;
        CMapBaseChar base;
        cmapDecode(*root->data->cmap, t->chars, length, &next, &code, &codeLength, &part, &base);
        if (next <= at) break;
        const bool p = procedurePart(root, part);
        if (n == 0) *procedures = p;
        else if (p != *procedures) break;
        at = next;
        ++n;
    }
    *count = n;
    return at;
}

// The show offered to a device that takes text runs (see TextRunOffer): whole, or for a
// composite font over procedure and outline descendants each stretch of glyphs of outlines
// (offerEnd marks where it ends), the procedure glyphs between them painted where shown.
int offerTextRun(VmContext* ctx, ShowData* d, FontRec* f) {
    d->offered = 1;
    const bool byStretch = d->kind == K_SHOW && mixedProcedures(f);
    if (d->mode != SHOW_PAINT || (d->kind != K_SHOW && d->kind != K_GLYPHSHOW) || d->hook || (d->sel.byte >= 0 && d->sel.direct) ||
        (procedureCid(f) && !byStretch) || f->paintType == 2 || !devTakesTextRuns(ctx))
        return 0;
    VmValue text = d->text;
    int32_t glyphs = -1;  // all the string's
    if (byStretch) {
        bool procedures = false;
        d->offerEnd = stretchEnd(d, f, &glyphs, &procedures);
        if (procedures || glyphs <= 0) return 0;
        if (d->index > 0 || d->offerEnd < textLength(d)) {
            VmString* piece = vmNewStringFrom(ctx, vmStr(d->text)->chars + d->index, size_t(d->offerEnd - d->index),
                                              ctx->allocMode ? 1 : 0);
            if (!piece) return E_VMerror;
            text = vmVal(piece);
        }
    }
    GsState* gs = gsOf(ctx);
    float* positions = nullptr;
    int32_t n = d->kind == K_GLYPHSHOW ? 1 : 0;
    if (d->numbers) {
        // The displacements of the offered glyphs: from the first of them (the glyphs shown so far).
        const int per = d->dispFlags == 3 ? 2 : 1;
        const int32_t from = byStretch ? d->shown : 0;
        n = std::max<int32_t>(0, d->numberCount / per - from);
        if (glyphs >= 0) n = std::min(n, glyphs);
        positions = static_cast<float*>(memAlloc(ctx, sizeof(float) * 2 * size_t(n > 0 ? n : 1)));
        if (!positions) {
            if (text != d->text) objRelease(ctx, text);
            return E_VMerror;
        }
        float x = gs->cp[0], y = gs->cp[1];
        for (int32_t i = 0; i < n; ++i) {
            positions[2 * i] = x;
            positions[2 * i + 1] = y;
            float dx = 0, dy = 0, tx = 0, ty = 0;
            if (d->dispFlags & 1) dx = d->numbers[(from + i) * per];
            if (d->dispFlags & 2) dy = d->numbers[(from + i) * per + (d->dispFlags == 3 ? 1 : 0)];
            gsMatrixDTransform(gs->sp.dm, dx, dy, &tx, &ty);
            x += tx;
            y += ty;
        }
    }
    TextRunOffer offer{positions, n, d->kind == K_GLYPHSHOW ? d->text : VmValue(0), f, 0};
    GlyphRun run{};
    run.glyphs = d->kind == K_GLYPHSHOW ? VM_NULL : text;
    run.charCode = -1;
    if (d->hasAdjust) {
        run.charAdjust[0] = d->adjust.ax;
        run.charAdjust[1] = d->adjust.ay;
        run.charCode = d->adjust.code;
        run.glyphAdjust[0] = d->adjust.cx;
        run.glyphAdjust[1] = d->adjust.cy;
    }
    run.pass[0] = int64_t(reinterpret_cast<intptr_t>(&offer));
    run.pass[1] = kShowTextRun;
    int e = devForwardShowGlyphs(ctx, &run, devHead(ctx));
    memFree(ctx, positions);
    if (text != d->text) objRelease(ctx, text);
    if (e == VM_NOTHANDLED) e = 0;
    if (e) return e;
    d->textRun = offer.accepted ? 1 : 0;
    return 0;
}

int glyphControl(VmContext* ctx, int code, GlyphRecord* r) {
    const int e = devControl(ctx, code, r, sizeof *r);
    return e == VM_NOTHANDLED ? 0 : e;
}

int pushTextGlyph(VmContext* ctx, ShowData* d, const TextGlyph& t) {
    if (d->textCount == d->textCapacity) {
        // One entry a character of the string: the count is bounded by its length.
        const int32_t grown = d->textCapacity ? d->textCapacity * 2 : 16;
        auto* more = static_cast<TextGlyph*>(memAlloc(ctx, sizeof(TextGlyph) * size_t(grown)));
        if (!more) return E_VMerror;
        if (d->textCount) std::memcpy(more, d->textGlyphs, sizeof(TextGlyph) * size_t(d->textCount));
        memFree(ctx, d->textGlyphs);
        d->textGlyphs = more;
        d->textCapacity = grown;
    }
    d->textGlyphs[d->textCount++] = t;
    return 0;
}

// A glyph of a text run: built (announced by 0x10401 and 0x10402) and kept
// with its device box for the masks at the end of the show.
int textGlyph(VmContext* ctx, ShowData* d, FontRec* f, const GlyphShape* g, VmValue name, int code, const float* m,
              const float* w) {
    TextGlyph t{};
    deviceAdvance(ctx, d, f, w, code, t.advance);
    t.selector = name;
    t.code = code;
    t.origin[0] = m[4];
    t.origin[1] = m[5];
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    const std::vector<float>& p = g->points;
    for (size_t i = 0; i + 1 < p.size(); i += 2) {
        const double x = double(m[0]) * p[i] + double(m[2]) * p[i + 1] + m[4];
        const double y = double(m[1]) * p[i] + double(m[3]) * p[i + 1] + m[5];
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    const double origin[2] = {std::round(double(m[4])), std::round(double(m[5]))};
    int32_t box[4] = {0, 0, 0, 0};
    const double limit = 1e9;
    if (std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1) && x1 > x0 && y1 > y0 &&
        std::fabs(x0) < limit && std::fabs(x1) < limit && std::fabs(y0) < limit && std::fabs(y1) < limit &&
        std::fabs(origin[0]) < limit && std::fabs(origin[1]) < limit) {
        const double bx0 = std::floor(x0), by0 = std::floor(y0);
        const double bx1 = std::min(std::ceil(x1), bx0 + 65535), by1 = std::min(std::ceil(y1), by0 + 65535);
        t.mask.width = uint16_t(bx1 - bx0);
        t.mask.height = uint16_t(by1 - by0);
        t.place[0] = int32_t(bx0);
        t.place[1] = int32_t(by1);
        box[0] = int32_t(bx0 - origin[0]);
        box[1] = int32_t(by0 - origin[1]);
        box[2] = int32_t(bx1 - origin[0]);
        box[3] = int32_t(by1 - origin[1]);
    } else if (std::fabs(origin[0]) < limit && std::fabs(origin[1]) < limit) {
        t.place[0] = int32_t(origin[0]);
        t.place[1] = int32_t(origin[1]);
    }
    t.mask.kind = GLYPH_RUNS;
    t.mask.dataOffset = int32_t(sizeof(CachedGlyph));
    t.mask.dataSize = 0;
    GlyphRecord rec{};
    rec.font = f;
    rec.selector = code >= 0 ? vmInt(code) : name;
    rec.glyphName = vmIsName(name) ? name : VM_NULL;
    rec.vertical = uint8_t(f->data && f->data->vertical ? 1 : 0);
    rec.w0[0] = g->w[0];
    rec.w0[1] = g->w[1];
    if (rec.vertical) {
        // The vertical advance and position vector the show uses (text space).
        const FontData* fd = f->data;
        PdfGlyphWidth pw;
        if (f->fontType != 3 && pdfGlyphWidthForShow(f, code, 1, &pw) == 0) {
            rec.w1y = pw.vertical[0];
            rec.vx = pw.vertical[1];
            rec.vy = pw.vertical[2];
        } else {
            rec.w1y = fd->dw2[1];
            rec.vx = fd->defaultWidth / 2;
            rec.vy = fd->dw2[0];
        }
    }
    // The box setcachedevice would be given: the outline's bounds in glyph space.
    if (p.size() >= 2) {
        float gx0 = p[0], gy0 = p[1], gx1 = p[0], gy1 = p[1];
        for (size_t i = 0; i + 1 < p.size(); i += 2) {
            gx0 = std::min(gx0, p[i]);
            gx1 = std::max(gx1, p[i]);
            gy0 = std::min(gy0, p[i + 1]);
            gy1 = std::max(gy1, p[i + 1]);
        }
        rec.bbox[0] = gx0;
        rec.bbox[1] = gy0;
        rec.bbox[2] = gx1;
        rec.bbox[3] = gy1;
    }
    for (int i = 0; i < 4; ++i) {
        rec.matrix[i] = m[i];
        rec.box[i] = box[i];
    }
    rec.advance[0] = t.advance[0];
    rec.advance[1] = t.advance[1];
    glyphInfoFill(&rec, nullptr, 0);
    if (int e = glyphControl(ctx, 0x10401, &rec)) return e;
    if (int e = glyphControl(ctx, 0x10402, &rec)) return e;
    return pushTextGlyph(ctx, d, t);
}

// A glyph drawn by its procedure in a text run: its mask box is the box it gave setcachedevice (else the
// font's FontBBox) through the glyph matrix, at least one pixel, so that the run sees it marking.
int procedureTextGlyph(VmContext* ctx, ShowData* d, FontRec* f) {
    TextGlyph t{};
    deviceAdvance(ctx, d, f, d->w, d->code, t.advance);
    t.selector = d->t3Selector;
    t.code = d->code;
    t.origin[0] = d->t3Origin[0];
    t.origin[1] = d->t3Origin[1];
    float b[4] = {0, 0, 0, 0};
    if (d->t3GlyphBoxSet) {
        std::memcpy(b, d->t3GlyphBox, sizeof b);
    } else if (f->dict) {
        const VmValue box = dictGetSysName(ctx, f->dict, SN_FontBBox);
        if (!vmIsType(box, VT_ARRAY) || !objArrayToFloats(box, b, 4)) b[0] = b[1] = b[2] = b[3] = 0;
    }
    const float* m = d->t3Matrix;
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    for (int k = 0; k < 4; ++k) {
        const double gx = b[k & 1 ? 2 : 0], gy = b[k & 2 ? 3 : 1];
        const double x = double(m[0]) * gx + double(m[2]) * gy + m[4];
        const double y = double(m[1]) * gx + double(m[3]) * gy + m[5];
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    const double limit = 1e9;
    if (!(std::fabs(x0) < limit && std::fabs(x1) < limit && std::fabs(y0) < limit && std::fabs(y1) < limit))
        x0 = x1 = m[4], y0 = y1 = m[5];
    if (!(std::fabs(x0) < limit && std::fabs(y0) < limit)) return pushTextGlyph(ctx, d, t);
    const double bx0 = std::floor(x0), by0 = std::floor(y0);
    const double bx1 = std::min(std::max(std::ceil(x1), bx0 + 1), bx0 + 65535);
    const double by1 = std::min(std::max(std::ceil(y1), by0 + 1), by0 + 65535);
    t.mask.width = uint16_t(bx1 - bx0);
    t.mask.height = uint16_t(by1 - by0);
    t.place[0] = int32_t(bx0);
    t.place[1] = int32_t(by1);
    t.mask.kind = GLYPH_RUNS;
    t.mask.dataOffset = int32_t(sizeof(CachedGlyph));
    t.mask.dataSize = 0;
    return pushTextGlyph(ctx, d, t);
}

// A glyph procedure of a text run, or one painting in place, declares its metrics (setcachedevice or a PDF d1
// with the capture bit, setcharwidth or d0 without): the device chain is told inside the glyph's save level,
// so that a layer a device pushes for the glyph leaves with that level.
int announceProcedureGlyph(VmContext* ctx, ShowData* d, const float* box, int capture, const float* metrics, int count) {
    if (!(d->textRun || d->t3InPlace) || d->t3Announced || d->state != ST_T3_RAN || d->mode != SHOW_PAINT) return 0;
    FontRec* root = fontRecOf(d->font);
    FontRec* f = root ? fontRecPart(ctx, root, d->part) : nullptr;
    // A CIDFontType 1 glyph is told too when it paints in place.
    if (!f || (f->fontType != 3 && (d->textRun || !(f->fontType == 10 || procedureCid(f))))) return 0;
    GlyphRecord& rec = d->t3Record;
    rec = GlyphRecord{};
    rec.font = f;
    rec.selector = d->kind == K_GLYPHSHOW && vmIsName(d->text) ? d->text : vmInt(d->code);
    rec.glyphName = vmIsName(d->t3Selector) ? d->t3Selector : fontEncodingName(ctx, f, d->code);
    if (!vmIsName(rec.glyphName)) rec.glyphName = VM_NULL;
    rec.flags = (capture ? 1u : 0u) | (d->textRun ? 0u : kGlyphRecordInPlace);
    rec.w0[0] = d->w[0];
    rec.w0[1] = d->w[1];
    if (box)
        for (int k = 0; k < 4; ++k) rec.bbox[k] = box[k];
    for (int k = 0; k < 4; ++k) rec.matrix[k] = d->t3Matrix[k];
    deviceAdvance(ctx, d, f, d->w, d->code, rec.advance);
    glyphInfoFill(&rec, metrics, count);
    d->t3Announced = 1;
    return glyphControl(ctx, 0x10401, &rec);
}

// The glyphs of a text run go to the device as its masks.
int deliverTextGlyphs(VmContext* ctx, ShowData* d) {
    d->textRun = 0;
    const int32_t n = d->textCount;
    auto* placements = static_cast<GlyphPlacement*>(memAlloc(ctx, sizeof(GlyphPlacement) * size_t(n > 0 ? n : 1)));
    int e = E_VMerror;
    if (placements) {
        for (int32_t i = 0; i < n; ++i)
            placements[i] = GlyphPlacement{d->textGlyphs[i].place[0], d->textGlyphs[i].place[1], &d->textGlyphs[i].mask};
        e = devGlyphMasks(ctx, placements, n);
        if (e == VM_NOTHANDLED) e = 0;
        memFree(ctx, placements);
    }
    memFree(ctx, d->textGlyphs);
    d->textGlyphs = nullptr;
    d->textCount = d->textCapacity = 0;
    return e;
}

// Starts a Type 3 glyph: saves the state, sets the glyph matrix at the current
// point and answers the procedure to run (operands pushed), or an error code.
VmValue startType3(VmContext* ctx, ShowData* d, FontRec* f, int code, VmValue name) {
    VmDict* font = f->dict;
    if (procedureCid(f)) {
        // The descendant's procedure gets the descendant and the CID.
        const VmValue deps = dictGetSysName(ctx, f->dict, SN_FDepVector);
        const int32_t part = f->data ? f->data->part : 0;
        const VmValue desc =
            vmIsType(deps, VT_ARRAY) && part < vmArr(deps)->h.length ? objArrayGet(vmArr(deps), part) : VM_EMPTY;
        if (!vmIsType(desc, VT_DICT)) return VmValue(E_invalidfont);
        font = vmDictOf(desc);
        name = vmInt(code);
    }
    const VmValue bg = dictGetSysName(ctx, font, SN_BuildGlyph);
    const VmValue bc = procedureCid(f) ? VM_EMPTY : dictGetSysName(ctx, font, SN_BuildChar);
    VmValue selector;
    VmValue proc;
    if (objIsProcedure(bg) || (vmIsHeap(bg) && vmObj(bg)->type == VT_OPERATOR)) {
        proc = bg;
        selector = name;
    } else if (objIsProcedure(bc) || (vmIsHeap(bc) && vmObj(bc)->type == VT_OPERATOR)) {
        proc = bc;
        selector = vmInt(code);
    } else {
        return VmValue(E_invalidfont);
    }
    if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return VmValue(E_stackoverflow);
    GsState* gs = gsOf(ctx);
    d->t3Origin[0] = gs->cp[0];
    d->t3Origin[1] = gs->cp[1];
    glyphMatrix(f, gs, gs->cp[0], gs->cp[1], d->t3Matrix);
    d->widthSet = 0;
    d->t3BoxSet = 0;
    d->w[0] = d->w[1] = 0;
    d->procMetrics = d->w1Set = 0;
    d->t3Selector = vmIsHeap(name) ? VM_NULL : name;
    d->t3Announced = 0;
    d->t3GlyphBoxSet = 0;
    if (d->mode == SHOW_PAINT) {
        // Told before the glyph's own save, so that its restore leaves the notice standing.
        d->t3InPlace = 1;
        devControl(ctx, kControlType3GlyphBegin, nullptr, 0);
        gs = gsOf(ctx);
    }
    int e = gsSave(ctx);
    if (e && e != VM_PUSHED) return VmValue(e);
    gs = gsOf(ctx);
    if (auto* entry = static_cast<GsState*>(gs->saved)) entry->saveKind = GSK_GLYPH;
    d->t3Saved = 1;
    gsSetDeviceMatrix(ctx, d->t3Matrix);
    if ((e = gsNewPath(ctx))) return VmValue(e);
    if (d->mode == SHOW_CHARPATH) {
        if ((e = devPush(ctx, d->stroke ? &kCaptureStroke : &kCapture))) return VmValue(e);
        if (auto* r = static_cast<CaptureRec*>(gsOf(ctx)->chain->priv)) r->show = d;
    } else if (d->mode == SHOW_INVISIBLE || d->kind == K_CSHOW) {
        // Invisible text, and cshow's measure: the procedure runs for its width, its marks go nowhere.
        if ((e = devPush(ctx, &kSink))) return VmValue(e);
    }
    objAddRef(vmVal(font));
    vmPush(ctx, vmVal(font));
    vmPush(ctx, selector);
    d->state = ST_T3_RAN;
    return proc;
}

// The glyph cache's selector of a Type 3 glyph: the name BuildGlyph gets, else the code.
VmValue type3Key(VmContext* ctx, FontRec* f, int code, VmValue name) {
    const VmValue bg = dictGetSysName(ctx, f->dict, SN_BuildGlyph);
    if ((objIsProcedure(bg) || (vmIsHeap(bg) && vmObj(bg)->type == VT_OPERATOR)) && vmIsName(name)) return name;
    return vmInt(code);
}

// The first code a font's Encoding gives the name, else -1.
int encodingCode(VmContext*, const FontRec* f, VmValue name) {
    if (!vmIsType(f->encoding, VT_ARRAY)) return -1;
    const VmArray* enc = vmArr(f->encoding);
    for (int64_t i = 0; i < enc->h.length && i < 256; ++i)
        if (vmLiteral(enc->elems[i]) == vmLiteral(name)) return int(i);
    return -1;
}

// The glyph to show next: its code and selector (a name, or for glyphshow the operand).
void nextGlyph(VmContext* ctx, ShowData* d, FontRec* f, int* code, VmValue* name) {
    d->shown++;
    if (d->kind == K_GLYPHSHOW) {
        *code = -1;
        *name = d->text;
        if (cidFont(f) && vmIsInt(d->text) && f->data) {
            // The CID's glyph.
            const int64_t cid = vmIntOf(d->text);
            *code = cid >= 0 && cid <= 0xFFFFFF ? int(cid) : 0;
            const auto& map = f->data->cidToGlyph;
            if (!map.empty()) *name = vmInt(size_t(*code) < map.size() ? map[size_t(*code)] : 0);
        }
        if (f->fontType == 3 && !vmIsName(d->text)) *code = vmIsInt(d->text) ? vmIntOf(d->text) : 0;
        if (f->fontType == 3 && vmIsName(d->text) && vmIsType(f->encoding, VT_ARRAY)) {
            // BuildChar needs a code: the first the Encoding gives the name, else .notdef.
            *code = encodingCode(ctx, f, d->text);
            if (*code < 0) *code = encodingCode(ctx, f, vmLiteral(nameFromCString(ctx, ".notdef")));
            if (*code < 0) *code = 0;
        }
        d->index++;
        return;
    }
    const uint8_t* s = vmStr(d->text)->chars;
    const FontData* fd = f->data;
    if (d->sel.byte >= 0 && d->sel.direct && textLength(d) == 1 && s[0] == d->sel.byte) {
        // The one-byte code of the cshow procedure around the show: its glyph.
        d->index++;
        d->rawCode = uint32_t(s[0]);
        d->rawLength = 1;
        *code = d->sel.code;
        *name = d->sel.selector;
        if (cidFont(f) && fd) {
            const auto& map = fd->cidToGlyph;
            *name = vmInt(map.empty() ? d->sel.code : size_t(d->sel.code) < map.size() ? map[size_t(d->sel.code)] : 0);
        } else if (fd && fd->cmap) {
            d->part = d->sel.part;
        }
        return;
    }
    if (fd && fd->cmap) {
        // Codes through the CMap: the CID, then its glyph.
        int length;
        int32_t part = 0;
        CMapBaseChar base;
        const int cid =
            cmapDecode(*fd->cmap, s, vmStr(d->text)->h.length, &d->index, &d->rawCode, &length, &part, &base);
        d->rawLength = length;
        d->part = part > 0 && size_t(part) <= fd->parts.size() ? part : 0;
        if (size_t(part) < fd->baseFonts.size() && vmIsType(fd->baseFonts[size_t(part)], VT_DICT)) {
            // A base font's character: its code through the font's Encoding, or the name the CMap gives.
            d->part = part;
            FontRec* desc = fontRecOf(fd->baseFonts[size_t(part)]);
            *code = base.code >= 0 && base.code <= 255 ? base.code : 0;
            if (vmIsName(base.name)) *name = base.name;
            else if (desc && base.code >= 0 && base.code <= 255) *name = fontEncodingName(ctx, desc, base.code);
            else *name = nameFromCString(ctx, ".notdef");
            return;
        }
        if (d->part && !fd->parts[size_t(d->part - 1)]) d->part = 0;
        if (d->part) fd = fd->parts[size_t(d->part - 1)];
        *code = cid;
        int gid = cid;
        if (!fd->cidToGlyph.empty()) gid = cid < int(fd->cidToGlyph.size()) ? fd->cidToGlyph[size_t(cid)] : 0;
        *name = vmInt(gid);
        return;
    }
    if (fd && fd->twoByte) {
        // Two-byte codes: the CID, then its glyph.
        const int32_t len = vmStr(d->text)->h.length;
        int cid = s[d->index++];
        d->rawLength = 1;
        if (d->index < len) {
            cid = cid << 8 | s[d->index++];
            d->rawLength = 2;
        }
        d->rawCode = uint32_t(cid);
        *code = cid;
        int gid = cid;
        if (!fd->cidToGlyph.empty()) gid = cid < int(fd->cidToGlyph.size()) ? fd->cidToGlyph[size_t(cid)] : 0;
        *name = vmInt(gid);
        return;
    }
    *code = s[d->index++];
    d->rawCode = uint32_t(*code);
    d->rawLength = 1;
    if (fd && !fd->codeToGlyph.empty()) {
        *name = vmInt(fd->codeToGlyph[size_t(*code)] > 0 ? fd->codeToGlyph[size_t(*code)] : 0);
        return;
    }
    *name = fontEncodingName(ctx, f, *code);
}

int pushWidth(VmContext* ctx, float dx, float dy) {
    float wx, wy;
    if (!gsMatrixIDTransform(gsOf(ctx)->sp.dm, dx, dy, &wx, &wy)) return E_rangecheck;
    VmValue a, b;
    if (int e = vmMakeReal(ctx, wx, &a)) return e;
    if (int e = vmMakeReal(ctx, wy, &b)) {
        objRelease(ctx, a);
        return e;
    }
    if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) {
        objRelease(ctx, a);
        objRelease(ctx, b);
        return E_stackoverflow;
    }
    vmPush(ctx, a);
    vmPush(ctx, b);
    return 0;
}

int tellText(VmContext* ctx, int32_t* mode);

// cshow's procedure for a glyph: the glyph's base font made current (a composite font's descendant,
// under the composite's matrix), its selection kept for a show of its code inside, and the code (a
// composite's code byte; the character code otherwise) and the width (user space) pushed.
int startCshowProcedure(VmContext* ctx, ShowData* d, FontRec* root, VmValue selector, int code, const float* adv) {
    // A CID selects the glyph: the procedure gets the byte a one-byte string of it would hold.
    const int32_t byte = int32_t(d->rawCode & 0xFF);
    const bool composite = root->fontType == 0 && root->data && root->data->cmap;
    const int32_t pushed = composite || cidFont(root) ? byte : code;
    if (composite) {
        const FontData* fd = root->data;
        VmValue desc = VM_EMPTY;
        if (size_t(d->part) < fd->baseFonts.size() && vmIsType(fd->baseFonts[size_t(d->part)], VT_DICT)) {
            desc = fd->baseFonts[size_t(d->part)];
        } else {
            const VmValue deps = dictGetSysName(ctx, root->dict, SN_FDepVector);
            if (vmIsType(deps, VT_ARRAY) && d->part < vmArr(deps)->h.length) desc = objArrayGet(vmArr(deps), d->part);
        }
        if (fontRecOf(desc)) {
            if (d->baseFont == VM_NULL || d->basePart != d->part) {
                VmValue made;
                if (int e = fontMakeScaled(ctx, desc, root->matrix, &made)) return e;
                objRelease(ctx, d->baseFont);
                d->baseFont = made;
                d->basePart = d->part;
            }
            GsState* gs = gsOf(ctx);
            if (gs->font != d->baseFont) {
                objRelease(ctx, d->procSaved);
                d->procSaved = gs->font;
                objAddRef(d->procSaved);
                objAddRef(d->baseFont);
                if (int e = fontSetCurrent(ctx, d->baseFont)) return e;
            }
        }
    }
    d->own = ShowSelection{byte, code, selector, d->part, composite || cidFont(root) ? 1 : 0};
    if (int e = vmPush(ctx, vmInt(pushed))) return e;
    if (int e = pushWidth(ctx, adv[0], adv[1])) return e;
    d->state = ST_PROC_RAN;
    return 0;
}

// After cshow's procedure: the selection ends and the font it found comes back.
int endCshowProcedure(VmContext* ctx, ShowData* d) {
    d->own = kNoSelection;
    if (d->procSaved == VM_NULL) return 0;
    const VmValue saved = d->procSaved;
    d->procSaved = VM_NULL;
    return fontSetCurrent(ctx, saved);
}

bool earlyShow(VmContext* ctx, ShowData* d, int* result);

VmValue showStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    auto* d = vmFrameDataAs<ShowData>(frame);
    FontRec* root = fontRecOf(d->font);
    if (!root) return VmValue(E_invalidfont);
    // The glyph in hand is drawn with its descendant's record.
    FontRec* f = fontRecPart(ctx, root, d->part);
    if (!f) return VmValue(E_VMerror);
    if (d->tell) {
        d->tell = 0;
        if (int e = tellText(ctx, &d->tellMode)) return VmValue(e);
    }
    if (d->early) {
        int r = 0;
        const bool done = earlyShow(ctx, d, &r);
        d->early = 0;
        if (r && r != VM_PUSHED) return VmValue(r);
        // The operands go once nothing of the operator's part can fail; the frames a device
        // pushed leave the stack as they found it.
        if (d->operands > 0 && vmHas(ctx, d->operands) &&
            vmArg(ctx, d->offer == 2 ? 1 : 0) == d->text) vmPop(ctx, d->operands);
        d->operands = 0;
        if (done) {
            d->state = ST_DONE;
            return VmValue(r);
        }
    }
    for (;;) {
        switch (d->state) {
        case ST_T3_RAN: {
            // The glyph procedure is over: back to the show's state, then advance.
            if (d->mode == SHOW_CHARPATH) {
                // The capture device goes with the restore.
            }
            if (d->t3Caching) {
                d->t3Caching = 0;
                if (int e = glyphCacheCaptureEnd(ctx, f, d->t3Key, d->code, d->t3Matrix, d->w, 1)) return VmValue(e);
            }
            if (d->t3Announced) {
                // The procedure ran to its end: told inside its save level, before its layer leaves.
                d->t3Announced = 0;
                if (int e = glyphControl(ctx, 0x10402, &d->t3Record)) return VmValue(e);
            }
            d->t3Saved = 0;
            d->state = ST_T3_RESTORED;
            const int e = gsUnwindTo(ctx, nullptr, GSK_GLYPH);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e && e != VM_NOTHANDLED) return VmValue(e);
            continue;
        }
        case ST_T3_RESTORED: {
            d->state = ST_NEXT;
            endInPlace(ctx, d);
            GsState* gs = gsOf(ctx);
            gs->cp[0] = gs->start[0] = d->t3Origin[0];
            gs->cp[1] = gs->start[1] = d->t3Origin[1];
            gs->stateFlags |= SF_CURPOINT;
            if (d->mode == SHOW_CHARPATH) {
                // What the procedure painted goes to the path as the glyph's outline, as it is.
                PathObj* gathered = d->capture;
                d->capture = nullptr;
                const int e = charpathGlyph(ctx, d, f, d->t3Selector, d->code, d->w, gathered, 0);
                if (gathered) pathRelease(ctx, gathered);
                if (e) return VmValue(e);
            }
            if (d->kind == K_CSHOW) {
                // cshow measures only: the width goes to the procedure.
                float adv[2];
                deviceAdvance(ctx, d, f, d->w, d->code, adv);
                if (int e = startCshowProcedure(ctx, d, root, d->t3Selector, d->code, adv)) return VmValue(e);
                return d->proc;
            }
            if (d->textRun && d->mode == SHOW_PAINT && f->fontType == 3) {
                // The glyph is over (its layer left with the restore): the run gets its mask.
                if (int e = procedureTextGlyph(ctx, d, f)) return VmValue(e);
            }
            if (int e = finishGlyph(ctx, d, f, d->w, d->code)) return VmValue(e);
            if (d->kind == K_KSHOW && d->index < textLength(d)) {
                const uint8_t* s = vmStr(d->text)->chars;
                if (int e = vmPush(ctx, vmInt(s[d->index - 1]))) return VmValue(e);
                if (int e = vmPush(ctx, vmInt(s[d->index]))) return VmValue(e);
                d->state = ST_PROC_RAN;
                return d->proc;
            }
            continue;
        }
        case ST_PROC_RAN:
            d->state = ST_NEXT;
            if (d->kind == K_CSHOW)
                if (int e = endCshowProcedure(ctx, d)) return VmValue(e);
            root = fontRecOf(d->font);
            if (!root) return VmValue(E_invalidfont);
            f = fontRecPart(ctx, root, d->part);
            if (!f) return VmValue(E_VMerror);
            continue;
        case ST_DONE:
            return 0;
        case ST_PDF_RESTORED:
            d->state = ST_DONE;
            if (int e = placeAfterPdfShow(ctx, d)) return VmValue(e);
            return 0;
        default:
            break;
        }
        // ST_NEXT
        if (d->offerEnd > 0 && d->index >= d->offerEnd && d->index < textLength(d)) {
            // The offered stretch is over: its glyphs go to the device before the next stretch is offered.
            d->offerEnd = 0;
            d->offered = 0;
            if (d->textRun)
                if (int e = deliverTextGlyphs(ctx, d)) return VmValue(e);
        }
        if (!d->offered)
            if (int e = offerTextRun(ctx, d, root)) return VmValue(e);
        if (d->index >= textLength(d)) {
            if (d->textRun)
                if (int e = deliverTextGlyphs(ctx, d)) return VmValue(e);
            d->state = ST_DONE;
            // The save of the PDF advance modes is undone now, unless the state is being captured
            // (then at the pop).
            if (d->pdfFinish) {
                // The point the glyphs reached; the state saved for the show comes back (at the pop
                // while the state is captured), then the point is placed.
                const GsState* gs = gsOf(ctx);
                d->endPoint[0] = gs->cp[0];
                d->endPoint[1] = gs->cp[1];
                if (d->showSaved && gs->capture[1] != 1) {
                    d->showSaved = 0;
                    d->state = ST_PDF_RESTORED;
                    const int e = gsUnwindTo(ctx, nullptr, GSK_GLYPH);
                    if (e == VM_PUSHED) return VM_PUSHED;
                    if (e && e != VM_NOTHANDLED) return VmValue(e);
                }
                d->state = ST_DONE;
                if (int e = placeAfterPdfShow(ctx, d)) return VmValue(e);
                return 0;
            }
            if (d->kind != K_STRINGWIDTH && d->kind != K_CSHOW && d->mode != SHOW_CHARPATH) {
                // The show moved the current point as a moveto does: an open subpath ends.
                const GsState* gs = gsOf(ctx);
                if (gs->path && gs->path->count > 0)
                    if (int e = pathEndSubpath(ctx)) return VmValue(e);
            }
            if (d->kind == K_STRINGWIDTH) {
                GsState* gs = gsOf(ctx);
                const float dx = gs->cp[0], dy = gs->cp[1];
                d->saved = 0;
                int e = gsUnwindTo(ctx, nullptr, GSK_GLYPH);
                if (e == VM_NOTHANDLED) e = 0;
                if (e && e != VM_PUSHED) return VmValue(e);
                if (d->mode == SHOW_SB) {
                    // The width goes to the frame that asked for it, in user space.
                    float wx, wy;
                    if (!gsMatrixIDTransform(gsOf(ctx)->sp.dm, dx, dy, &wx, &wy)) return VmValue(E_rangecheck);
                    for (VmFrame* up = frame->parent; up; up = up->parent)
                        if (up->flags & kShowMeasuredFrame) {
                            *vmFrameDataAs<ShowMeasured>(up) = ShowMeasured{wx, wy};
                            break;
                        }
                } else if (int pe = pushWidth(ctx, dx, dy)) {
                    return VmValue(pe);
                }
                return e == VM_PUSHED ? VM_PUSHED : 0;
            }
            return 0;
        }
        int code;
        VmValue name;
        nextGlyph(ctx, d, root, &code, &name);
        d->code = code;
        f = fontRecPart(ctx, root, d->part);
        if (!f) return VmValue(E_VMerror);
        if (f->fontType == 3 || procedureCid(f)) {
            // A glyph whose width is known before its procedure runs (the
            // document's, or the one its capture declared) is offered
            // first: a device that captured the font places it.
            const FontData* fd = f->data;
            float known[2] = {0, 0};
            float tw;
            bool offered = tableWidth(f, code, &tw);
            if (!offered && fd && vmIsName(name)) {
                auto it = fd->capturedWidths.find(nameText(name));
                if (it != fd->capturedWidths.end()) {
                    known[0] = it->second;
                    offered = true;
                }
            }
            int r = 0;
            // In a text run the procedure runs at every show: the device keeps the first description.
            if (offered && d->kind != K_CSHOW && (d->mode == SHOW_PAINT || d->mode == SHOW_INVISIBLE) && !d->textRun)
                r = offerGlyph(ctx, d, f, name, code, known);
            if (r != VM_NOTHANDLED) {
                if (r) return VmValue(r);
                d->t3Key = type3Key(ctx, f, code, name);
                if (d->mode == SHOW_PAINT && d->kind != K_CSHOW && f->fontType == 3 && !d->textRun &&
                    glyphCacheUsable(ctx, f)) {
                    // A glyph its procedure cached before paints from the cache.
                    GsState* gs = gsOf(ctx);
                    float m[6], w0[2];
                    glyphMatrix(f, gs, gs->cp[0], gs->cp[1], m);
                    int painted = 0;
                    if (int e = glyphCacheType3Hit(ctx, f, d->t3Key, m, w0, &painted)) return VmValue(e);
                    if (painted) {
                        d->w[0] = w0[0];
                        d->w[1] = w0[1];
                        if (int e = finishGlyph(ctx, d, f, w0, code)) return VmValue(e);
                        if (d->kind == K_KSHOW && d->index < textLength(d)) {
                            const uint8_t* s = vmStr(d->text)->chars;
                            if (int e = vmPush(ctx, vmInt(s[d->index - 1]))) return VmValue(e);
                            if (int e = vmPush(ctx, vmInt(s[d->index]))) return VmValue(e);
                            d->state = ST_PROC_RAN;
                            return d->proc;
                        }
                        continue;
                    }
                }
                return startType3(ctx, d, f, code, name);
            }
            if (int e = finishGlyph(ctx, d, f, known, code)) return VmValue(e);
            if (d->kind == K_KSHOW && d->index < textLength(d)) {
                const uint8_t* s = vmStr(d->text)->chars;
                if (int e = vmPush(ctx, vmInt(s[d->index - 1]))) return VmValue(e);
                if (int e = vmPush(ctx, vmInt(s[d->index]))) return VmValue(e);
                d->state = ST_PROC_RAN;
                return d->proc;
            }
            continue;
        }
        const GlyphShape* g = fontDataGlyph(ctx, f->data, name);
        if (g->error) return VmValue(g->error);
        if (d->kind == K_CSHOW) {
            float adv[2];
            deviceAdvance(ctx, d, f, g->w, code, adv);
            if (int e = startCshowProcedure(ctx, d, root, name, code, adv)) return VmValue(e);
            return d->proc;
        }
        GsState* gs = gsOf(ctx);
        float m[6], ox, oy;
        verticalOffset(ctx, f, code, &ox, &oy);
        glyphMatrix(f, gs, gs->cp[0] - ox, gs->cp[1] - oy, m);
        const float w[2] = {g->w[0], g->w[1]};
        int r = 0;
        if (d->mode == SHOW_PAINT && d->textRun) {
            r = textGlyph(ctx, d, f, g, name, code, m, w);
        } else if (d->mode == SHOW_PAINT) {
            r = offerGlyph(ctx, d, f, name, code, w);
            if (r == VM_NOTHANDLED) {
                r = 0;
            } else if (r == 0) {
                // From the glyph cache when it takes the glyph, else as an outline.
                int painted = 0;
                if (glyphCacheUsable(ctx, f)) {
                    float adv[2];
                    deviceAdvance(ctx, d, f, w, code, adv);
                    r = glyphCachePaint(ctx, f, g, name, code, m, adv, f->data && f->data->vertical, &painted);
                }
                if (!r && !painted) r = paintOutline(ctx, f, g, m);
            }
        } else if (d->mode == SHOW_INVISIBLE) {
            r = offerGlyph(ctx, d, f, name, code, w);
            if (r == VM_NOTHANDLED) r = 0;
        } else if (d->mode == SHOW_CHARPATH) {
            // A glyph painted by stroking (PaintType 2) is stroked through the chain, so that only
            // "@charpathstroke" makes it the outline of its stroke; a filled glyph stays its outline,
            // flagged for the glyph rule as painting fills it.
            PathObj* glyph = nullptr;
            r = fontGlyphPath(ctx, g, m, &glyph);
            if (!r && glyph && f->paintType != 2) glyph->h.attrs |= PATH_GLYPH;
            if (!r) r = charpathGlyph(ctx, d, f, name, code, w, glyph, f->paintType == 2);
            if (glyph) pathRelease(ctx, glyph);
        }
        if (r && r != VM_PUSHED) return VmValue(r);
        if (int e = finishGlyph(ctx, d, f, w, code)) return VmValue(e);
        if (d->kind == K_KSHOW && d->index < textLength(d)) {
            const uint8_t* s = vmStr(d->text)->chars;
            if (int e = vmPush(ctx, vmInt(s[d->index - 1]))) return VmValue(e);
            if (int e = vmPush(ctx, vmInt(s[d->index]))) return VmValue(e);
            d->state = ST_PROC_RAN;
            if (r == VM_PUSHED) return VM_PUSHED;
            return d->proc;
        }
        if (r == VM_PUSHED) return VM_PUSHED;
    }
}

// Devices that keep deferred work (merged images) are told before text is painted, once for
// the outermost show: the block is the show's mode word.
bool textToBeTold(VmContext* ctx) {
    const GsState* gs = gsOf(ctx);
    if (!gs || !(gs->devFlags & DEV_IMAGEMERGE)) return false;
    for (VmFrame* f = ctx->topFrame; f; f = f->parent)
        if (f->step == showStep) return false;
    return true;
}

int tellText(VmContext* ctx, int32_t* mode) {
    const int r = devControl(ctx, kControlTextComing, mode, 0);
    return r == VM_NOTHANDLED ? 0 : r;
}

bool compositeFontBug(VmContext* ctx) {
    static const int slot = upBoolIndex("CompositeFontBug");
    return slot >= 0 && upBool(ctx, slot);
}

// The glyph selection a show starting now takes from the show it runs in: the glyph of a cshow
// whose procedure is running, else (CompositeFontBug) the selection that show took itself.
ShowSelection selectionInForce(VmContext* ctx) {
    for (VmFrame* f = ctx->topFrame; f; f = f->parent) {
        if (f->step != showStep) continue;
        const auto* d = vmFrameDataAs<ShowData>(f);
        // A show still doing its operator's part is not yet running.
        if (d->early) continue;
        if (d->kind == K_CSHOW && d->state == ST_PROC_RAN && d->own.byte >= 0) return d->own;
        return compositeFontBug(ctx) ? d->sel : kNoSelection;
    }
    return kNoSelection;
}

bool enclosingSelection(VmContext* ctx) { return selectionInForce(ctx).byte >= 0; }

// A show starting now whose one-byte string selects the glyph of the selection in force.
bool selectsDirectly(VmContext* ctx) {
    const ShowSelection sel = selectionInForce(ctx);
    return sel.byte >= 0 && sel.direct;
}

int checkString(VmValue s) {
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (!(vmAccessOf(s) & A_READ)) return E_invalidaccess;
    return 0;
}

// Pushes the show frame; takes over the text reference on success. The frame
// carries the operator's name, so an error of a later glyph names the operator
// the job ran (no operator: the internal name, which the PDF reader replaces).
int pushShow(VmContext* ctx, VmOperator* op, VmValue text, int kind, int mode, const ShowAdjust* adjust,
             ShowData** out, bool told = false) {
    GsState* gs = gsOf(ctx);
    FontRec* f = fontRecOf(gs->font);
    if (!f) return E_invalidfont;
    if (kind != K_STRINGWIDTH && kind != K_CSHOW && !hasPoint(ctx)) return E_nocurrentpoint;
    // Composite fonts are shown through their CMap.
    if (f->fontType == 0 && !(f->data && f->data->cmap)) return E_invalidfont;
    // CIDFonts are shown through composite fonts; glyphshow selects a CID of one itself, and a
    // show inside a cshow procedure the glyph of its code.
    const ShowSelection sel = kind == K_GLYPHSHOW ? kNoSelection : selectionInForce(ctx);
    if (cidFont(f) && kind != K_GLYPHSHOW &&
        (sel.byte < 0 || !vmIsType(text, VT_STRING) || vmStr(text)->h.length != 1 || vmStr(text)->chars[0] != sel.byte))
        return E_rangecheck;
    const VmValue name = op && vmIsName(op->name) ? vmLiteral(op->name) : nameSystem(ctx, SN_at_show);
    const bool tell = !told && textToBeTold(ctx);
    VmFrame* fr = vmPushFrameValue(ctx, showStep, showControl, 0, name, sizeof(ShowData));
    if (vmFrameFailed(fr)) return vmFrameCode(fr);
    auto* d = vmFrameDataAs<ShowData>(fr);
    std::memset(d, 0, sizeof *d);
    d->text = text;
    d->font = gs->font;
    objAddRef(d->font);
    d->proc = VM_NULL;
    d->kind = kind;
    d->mode = mode;
    d->tell = tell;
    d->tellMode = mode;
    d->sel = sel;
    d->own = kNoSelection;
    d->procSaved = d->baseFont = VM_NULL;
    if (adjust) {
        d->adjust = *adjust;
        d->hasAdjust = 1;
    }
    *out = d;
    return 0;
}

// The device offer of a plain show: a device that takes the text (10 from its
// showGlyphs) paints it itself; 0 leaves the glyphs to the loop.
int offerText(VmContext* ctx, VmValue string, const ShowAdjust* adjust) {
    // Procedure glyphs are painted in place, glyph by glyph.
    // So are the glyphs of a composite font over several descendants.
    if (const FontRec* f = fontRecOf(gsOf(ctx)->font);
        f && (procedureCid(f) || (f->data && (!f->data->parts.empty() || !f->data->baseFonts.empty()))))
        return 0;
    // So is the glyph a cshow procedure shows by its code.
    if (selectsDirectly(ctx)) return 0;
    float a[5] = {0, 0, -1, 0, 0};
    if (adjust) {
        a[0] = adjust->ax;
        a[1] = adjust->ay;
        a[2] = float(adjust->code);
        a[3] = adjust->cx;
        a[4] = adjust->cy;
    }
    return devShowGlyphs(ctx, string, adjust ? a : nullptr, 0, 0);
}

// A painting show whose glyphs all have cached masks at the current matrix (on a chain that takes
// no text runs): placed and painted by one glyph-mask call, with no frame, no save and no
// glyph-by-glyph offers. True when it was shown, *result its result (a device may answer 2); false
// to take the glyph loop.
bool cachedShow(VmContext* ctx, VmValue s, const ShowAdjust* adjust, float* numbers, int32_t numberCount,
                int32_t dispFlags, bool told, int* result) {
    *result = 0;
    GsState* gs = gsOf(ctx);
    FontRec* f = fontRecOf(gs->font);
    if (!f || f->fontType == 0 || f->fontType == 3 || cidFont(f) || !hasPoint(ctx)) return false;
    if (!glyphCacheUsable(ctx, f) || devTakesTextRuns(ctx) || selectsDirectly(ctx))
        return false;
    const int32_t n = int32_t(vmStr(s)->h.length);
    constexpr int32_t kLocal = 128;
    CachedGlyphRef localRefs[kLocal];
    GlyphPlacement localPlaces[kLocal];
    CachedGlyphRef* refs = localRefs;
    GlyphPlacement* places = localPlaces;
    if (n > kLocal) {
        refs = static_cast<CachedGlyphRef*>(memAlloc(ctx, sizeof(CachedGlyphRef) * size_t(n)));
        places = static_cast<GlyphPlacement*>(memAlloc(ctx, sizeof(GlyphPlacement) * size_t(n)));
    }
    auto done = [&](bool shown, int r) {
        if (refs != localRefs) memFree(ctx, refs);
        if (places != localPlaces) memFree(ctx, places);
        *result = r;
        return shown;
    };
    if (!refs || !places) return done(true, E_VMerror);
    if (fontStringToGlyphs(ctx, f, s, refs) != 10) return done(false, 0);
    ShowData d{};
    if (adjust) {
        d.adjust = *adjust;
        d.hasAdjust = 1;
    }
    d.numbers = numbers;
    d.numberCount = numberCount;
    d.dispFlags = dispFlags;
    d.kind = K_SHOW;
    d.mode = SHOW_PAINT;
    const uint8_t* chars = vmStr(s)->chars;
    float x = gs->cp[0], y = gs->cp[1];
    int32_t placed = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Positions the glyph loop would refuse or paint as outlines: the loop decides.
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e9f || std::fabs(y) > 1e9f)
            return done(false, 0);
        const CachedGlyph* g = refs[i].mask;
        if (g->width && g->height)
            places[placed++] = GlyphPlacement{int32_t(std::round(double(x))) + g->offsetX,
                                              int32_t(std::round(double(y))) + g->offsetY, g};
        d.shown = i + 1;
        d.rawCode = chars[i];
        d.rawLength = 1;
        float adv[2];
        deviceAdvance(ctx, &d, f, refs[i].w0, chars[i], adv);
        x += adv[0];
        y += adv[1];
    }
    if (!std::isfinite(x) || !std::isfinite(y)) return done(false, 0);
    if (!told && textToBeTold(ctx)) {
        int32_t mode = SHOW_PAINT;
        if (int e = tellText(ctx, &mode)) return done(true, e);
    }
    int r = 0;
    if (placed) {
        r = devGlyphMasks(ctx, places, placed);
        if (r == VM_NOTHANDLED) r = 0;
        if (r && r != VM_PUSHED) return done(true, r);
    }
    gs = gsOf(ctx);
    gs->cp[0] = gs->start[0] = x;
    gs->cp[1] = gs->start[1] = y;
    gs->stateFlags |= SF_CURPOINT;
    if (gs->path && gs->path->count > 0)
        if (int e = pathEndSubpath(ctx)) return done(true, e);
    return done(true, r);
}

int transformAdjust(VmContext* ctx, float x, float y, float* out) {
    if (!gsMatrixDTransform(gsOf(ctx)->sp.dm, x, y, &out[0], &out[1])) return E_rangecheck;
    if (!std::isfinite(out[0]) || !std::isfinite(out[1])) return E_rangecheck;
    return 0;
}

int readNumber(VmValue v, float* out) { return vmIsNumber(v) && objGetFloat(v, out) ? 0 : E_typecheck; }

// Common tail of show, ashow, widthshow and awidthshow.
int showWith(VmContext* ctx, VmOperator* op, int operands, const ShowAdjust* adjust, bool told = false) {
    const VmValue s = vmArg(ctx, 0);
    if (int e = checkString(s)) return e;
    if (vmStr(s)->h.length == 0) {
        vmPop(ctx, operands);
        return 0;
    }
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    if (!fontRecOf(gsOf(ctx)->font)) return E_invalidfont;
    if (int r; cachedShow(ctx, s, adjust, nullptr, 0, 0, told, &r)) {
        if (r && r != VM_PUSHED) return r;
        vmPop(ctx, operands);
        return r;
    }
    ShowData* d;
    objAddRef(s);
    if (int e = pushShow(ctx, op, s, K_SHOW, SHOW_PAINT, adjust, &d, told)) {
        objRelease(ctx, s);
        return e;
    }
    vmPop(ctx, operands);
    return VM_PUSHED;
}

// A show whose devices are to be told that text comes: its frame goes first and sends the
// notice, which may wait for frames the devices push; the step then offers the text as the
// operator would (`offer`, see ShowData).
int showTold(VmContext* ctx, VmOperator* op, int operands, const ShowAdjust* adjust, int offer) {
    const VmValue s = vmArg(ctx, 0);
    ShowData* d;
    objAddRef(s);
    if (int e = pushShow(ctx, op, s, K_SHOW, SHOW_PAINT, adjust, &d)) {
        objRelease(ctx, s);
        return e;
    }
    d->early = 1;
    d->offer = offer;
    d->op = op;
    d->operands = operands;
    return VM_PUSHED;
}

}  // namespace

// --- entry points ---------------------------------------------------------------------------

bool charpathGlyphDetails(VmValue second, CharpathGlyphDetails* out) {
    if (!vmIsType(second, VT_STRING)) return false;
    const VmString* s = vmStr(second);
    if (s->h.length != int64_t(sizeof *out)) return false;
    std::memcpy(out, s->chars, sizeof *out);
    return true;
}

namespace {
int showStringWith(VmContext* ctx, VmValue string, const ShowAdjust* adjust, int mode, int strokeOutlines,
                   ShowGlyphHook hook, void* user, const float* target, int centre);
}

int showString(VmContext* ctx, VmValue string, const ShowAdjust* adjust, int mode, int strokeOutlines,
               ShowGlyphHook hook, void* user) {
    // Mode SHOW_PDF_CORRECTED without the document's target: a target of none.
    return showStringWith(ctx, string, adjust, mode, strokeOutlines, hook, user, nullptr, 0);
}

int showStringCorrected(VmContext* ctx, VmValue string, const ShowAdjust* adjust, const float* target, int centre) {
    return showStringWith(ctx, string, adjust, SHOW_PDF_CORRECTED, 0, nullptr, nullptr, target, centre);
}

namespace {
int showStringWith(VmContext* ctx, VmValue string, const ShowAdjust* adjust, int mode, int strokeOutlines,
                   ShowGlyphHook hook, void* user, const float* target, int centre) {
    if (int e = checkString(string)) return e;
    if (vmStr(string)->h.length == 0) return 0;
    const int pdfFinish = mode == SHOW_PDF_ADVANCE || mode == SHOW_PDF_CORRECTED ? mode : 0;
    // The PDF advance modes paint under a save their end undoes.
    const bool save = pdfFinish != 0;
    // A document's painted string goes whole to a device that takes show requests, as a show does.
    const bool offered = pdfFinish || (mode == SHOW_PAINT && !hook && devTakesShowRequests(ctx));
    const bool offerable = offered && hasPoint(ctx) && fontRecOf(gsOf(ctx)->font);
    // Told before the show's save and before the device is offered the text, from the show's
    // frame (the notice may wait): the step then offers the text and saves.
    const bool told = (save || offerable) && textToBeTold(ctx);
    if (!told && offerable) {
        // Offered to the device whole first, as a show is.
        const int r = offerText(ctx, string, adjust);
        if (r == VM_NOTHANDLED) return 0;
        if (r) return r;
    }
    const GsState* gs = gsOf(ctx);
    const float start[2] = {gs->cp[0], gs->cp[1]};
    if (save && !told)
        if (int e = saveForShow(ctx)) return e;
    ShowData* d;
    objAddRef(string);
    if (int e = pushShow(ctx, nullptr, string, K_SHOW, pdfFinish ? SHOW_PAINT : mode, adjust, &d)) {
        objRelease(ctx, string);
        if (save && !told) gsUnwindTo(ctx, nullptr, GSK_GLYPH);
        return e;
    }
    d->showSaved = save && !told ? 1 : 0;
    if (told) {
        d->tellMode = mode;
        d->early = 1;
        d->offer = offerable ? 3 : 0;
        d->savePending = save ? 1 : 0;
    }
    d->stroke = strokeOutlines;
    d->hook = hook;
    d->user = user;
    d->pdfFinish = pdfFinish;
    d->startPoint[0] = start[0];
    d->startPoint[1] = start[1];
    if (target) {
        d->target[0] = target[0];
        d->target[1] = target[1];
    }
    d->centre = centre;
    return VM_PUSHED;
}
}  // namespace

namespace {
int setGlyphWidth(VmContext* ctx, float wx, float wy, bool announce);
void procedureVerticalMetrics(VmContext* ctx, const float* v, int n);
}  // namespace

int showSetGlyphWidth(VmContext* ctx, float wx, float wy) {
    const float v[2] = {wx, wy};
    procedureVerticalMetrics(ctx, v, 2);
    return setGlyphWidth(ctx, wx, wy, true);
}

namespace {

int setGlyphWidth(VmContext* ctx, float wx, float wy, bool announce) {
    for (VmFrame* f = ctx->topFrame; f; f = f->parent) {
        if (f->step != showStep) continue;
        auto* d = vmFrameDataAs<ShowData>(f);
        if (d->state != ST_T3_RAN) return E_undefined;
        // A document's width for the code wins over the procedure's.
        const FontRec* font = fontRecOf(d->font);
        PdfGlyphWidth pw;
        if (font && font->fontType == 3 && font->data && !font->data->twoByte && d->code >= 0 &&
            pdfGlyphWidthForShow(font, d->code, 0, &pw) == 0 && std::isfinite(pw.width))
            wx = pw.width;
        d->w[0] = wx;
        d->w[1] = wy;
        d->widthSet = 1;
        return announce ? announceProcedureGlyph(ctx, d, nullptr, 0, d->w, 2) : 0;
    }
    return E_undefined;
}

}  // namespace

bool showBuildingProcedureGlyph(VmContext* ctx) {
    for (VmFrame* fr = ctx->topFrame; fr; fr = fr->parent)
        if (fr->step == showStep) return vmFrameDataAs<ShowData>(fr)->state == ST_T3_RAN;
    return false;
}

bool showBuildingGlyphCode(VmContext* ctx, int32_t* code) {
    for (VmFrame* fr = ctx->topFrame; fr; fr = fr->parent)
        if (fr->step == showStep) {
            const auto* d = vmFrameDataAs<ShowData>(fr);
            if (d->state != ST_T3_RAN) return false;
            *code = d->code;
            return true;
        }
    return false;
}

bool showType3Glyph(VmContext* ctx, Type3GlyphState* out) {
    for (VmFrame* fr = ctx->topFrame; fr; fr = fr->parent) {
        if (fr->step != showStep) continue;
        const auto* d = vmFrameDataAs<ShowData>(fr);
        const FontRec* f = fontRecOf(d->font);
        if (!f || f->fontType != 3 || !d->t3InPlace || d->mode != SHOW_PAINT) return false;
        *out = Type3GlyphState{};
        out->font = d->font;
        out->name = d->t3Selector;
        out->code = d->code;
        for (int k = 0; k < 2; ++k) out->origin[k] = d->t3Origin[k], out->w[k] = d->w[k];
        for (int k = 0; k < 6; ++k) out->matrix[k] = d->t3Matrix[k];
        out->widthSet = d->widthSet;
        out->finished = d->state == ST_NEXT || d->state == ST_T3_RESTORED;
        out->boxSet = d->t3BoxSet;
        for (int k = 0; k < 4; ++k) out->box[k] = d->t3Box[k];
        return true;
    }
    return false;
}

int32_t showInnermostFontType(VmContext* ctx) {
    for (VmFrame* fr = ctx->topFrame; fr; fr = fr->parent) {
        if (fr->step != showStep) continue;
        const FontRec* f = fontRecOf(vmFrameDataAs<ShowData>(fr)->font);
        return f ? f->fontType : 255;
    }
    return 255;
}

bool showOtherThanOneType3Font(VmContext* ctx) {
    VmValue first = 0;
    for (VmFrame* fr = ctx->topFrame; fr; fr = fr->parent) {
        if (fr->step != showStep) continue;
        const VmValue font = vmFrameDataAs<ShowData>(fr)->font;
        if (!first) {
            const FontRec* f = fontRecOf(font);
            if (!f || f->fontType != 3) return true;
            first = font;
        } else if (font != first) {
            return true;
        }
    }
    return false;
}

namespace {

// The vertical metrics a glyph procedure declares (setcachedevice2: w1 and the position vector v;
// setcharwidth and setcachedevice: none, the glyph advancing by w0 from its origin). A CIDFontType 1
// glyph written vertically then has its origin at the current point less v: the procedure paints from
// there.
void procedureVerticalMetrics(VmContext* ctx, const float* v, int n) {
    for (VmFrame* fr = ctx->topFrame; fr; fr = fr->parent) {
        if (fr->step != showStep) continue;
        auto* d = vmFrameDataAs<ShowData>(fr);
        if (d->state != ST_T3_RAN) return;
        d->procMetrics = 1;
        if (n < 10) return;
        d->w1[0] = v[6];
        d->w1[1] = v[7];
        d->w1Set = 1;
        FontRec* root = fontRecOf(d->font);
        const FontRec* f = root ? fontRecPart(ctx, root, d->part) : nullptr;
        if (!f || !procedureCid(f) || !f->data->vertical || !std::isfinite(v[8]) || !std::isfinite(v[9])) return;
        GsState* gs = gsCurrent(ctx);
        float* u = gs->um;
        u[4] -= v[8] * u[0] + v[9] * u[2];
        u[5] -= v[8] * u[1] + v[9] * u[3];
        gsUserMatrixChanged(ctx);
        return;
    }
}

int setProcedureMetrics(VmContext* ctx, const float* v, int n, bool cache) {
    procedureVerticalMetrics(ctx, v, n);
    if (int e = setGlyphWidth(ctx, v[0], v[1], n < 6)) return e;
    if (n < 6) return 0;
    for (VmFrame* fr = ctx->topFrame; fr; fr = fr->parent) {
        if (fr->step != showStep) continue;
        auto* d = vmFrameDataAs<ShowData>(fr);
        for (int k = 0; k < 4; ++k) d->t3GlyphBox[k] = v[2 + k];
        d->t3GlyphBoxSet = 1;
        // The operands as the glyph information gives them, with the width the show kept.
        float metrics[10] = {};
        const int count = n >= 10 ? 10 : 6;
        for (int k = 0; k < count; ++k) metrics[k] = v[k];
        metrics[0] = d->w[0];
        metrics[1] = d->w[1];
        // A glyph the cache takes is announced by the cache's own build notice.
        const bool run = d->textRun;
        auto announce = [&] { return run ? 0 : announceProcedureGlyph(ctx, d, v + 2, 1, metrics, count); };
        if (run)
            if (int e = announceProcedureGlyph(ctx, d, v + 2, 1, metrics, count)) return e;
        if (!cache) return announce();
        for (int k = 0; k < 4; ++k) d->t3Box[k] = v[2 + k];
        d->t3BoxSet = 1;
        FontRec* font = fontRecOf(d->font);
        // Only the glyph of a painting show whose procedure paints in place is cached.
        if (!font || font->fontType != 3 || d->mode != SHOW_PAINT || !d->t3InPlace || d->t3Caching ||
            d->kind == K_CSHOW)
            return announce();
        int pushed = 0;
        if (int e = glyphCacheCaptureBegin(ctx, font, d->t3Key, d->code, d->t3Matrix, d->w, v + 2, &pushed, metrics, count))
            return e;
        d->t3Caching = pushed;
        return pushed ? 0 : announce();
    }
    return 0;
}

}  // namespace

int showSetCacheDevice(VmContext* ctx, const float* v, int n) { return setProcedureMetrics(ctx, v, n, true); }

int showSetGlyphBox(VmContext* ctx, const float* v) { return setProcedureMetrics(ctx, v, 6, false); }

namespace {

// A composite font whose FMapType selects descendants (no CMap) is shown by
// the library's procedure of the operator (".fmapstuff" in systemdict, from
// fmapshow.ps): it shows each run of the text with its descendant through
// these operators again. 1 when that procedure was started.
int mappedCompositeShow(VmContext* ctx, VmOperator* op, const char* name, int* result) {
    const FontRec* f = fontRecOf(gsOf(ctx)->font);
    if (!f || f->fontType != 0 || (f->data && f->data->cmap)) return 0;
    const VmValue stuff = dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, ".fmapstuff"));
    const VmValue proc = vmIsType(stuff, VT_DICT) ? dictGet(ctx, vmDictOf(stuff), nameFromCString(ctx, name)) : VM_EMPTY;
    if (!vmIsType(proc, VT_ARRAY)) {
        *result = E_invalidfont;
        return 1;
    }
    objAddRef(proc);
    if (int e = vmPush(ctx, proc)) {
        objRelease(ctx, proc);
        *result = e;
        return 1;
    }
    *result = opExec(ctx, op);
    return 1;
}

}  // namespace

int opShow(VmContext* ctx, VmOperator* op) {
    FONT_NEED(ctx, 1);
    if (int r; mappedCompositeShow(ctx, op, "fmapshow", &r)) return r;
    const VmValue s = vmArg(ctx, 0);
    if (int e = checkString(s)) return e;
    if (vmStr(s)->h.length > 0 && hasPoint(ctx) && fontRecOf(gsOf(ctx)->font)) {
        // Told before the device is offered the text.
        if (textToBeTold(ctx)) return showTold(ctx, op, 1, nullptr, 1);
        const int r = offerText(ctx, s, nullptr);
        if (r == VM_NOTHANDLED) {
            vmPop(ctx, 1);
            return 0;
        }
        if (r) return r;
    }
    return showWith(ctx, op, 1, nullptr);
}

// ashow (ax ay string), widthshow (cx cy code string), awidthshow (cx cy code ax ay string).
namespace {
int adjustedShow(VmContext* ctx, VmOperator* op, int v) {  // 0 ashow, 1 widthshow, 2 awidthshow
    const int n = v == 0 ? 3 : v == 1 ? 4 : 6;
    FONT_NEED(ctx, n);
    if (int e = checkString(vmArg(ctx, 0))) return e;
    float a[5] = {0, 0, 0, 0, 0};
    ShowAdjust adj{0, 0, -1, 0, 0};
    if (v == 0) {
        if (readNumber(vmArg(ctx, 2), &a[0]) || readNumber(vmArg(ctx, 1), &a[1])) return E_typecheck;
        float t[2];
        if (int e = transformAdjust(ctx, a[0], a[1], t)) return e;
        adj.ax = t[0];
        adj.ay = t[1];
    } else {
        const int base = v == 1 ? 3 : 5;
        if (readNumber(vmArg(ctx, base), &a[0]) || readNumber(vmArg(ctx, base - 1), &a[1])) return E_typecheck;
        if (!vmIsInteger(vmArg(ctx, base - 2))) return E_typecheck;
        const int64_t code = vmIntValue(vmArg(ctx, base - 2));
        if (v == 2 && (readNumber(vmArg(ctx, 2), &a[3]) || readNumber(vmArg(ctx, 1), &a[4]))) return E_typecheck;
        float t[2];
        if (int e = transformAdjust(ctx, a[0], a[1], t)) return e;
        adj.cx = t[0];
        adj.cy = t[1];
        adj.code = code >= 0 && code <= 255 ? int32_t(code) : -1;
        if (v == 2) {
            if (int e = transformAdjust(ctx, a[3], a[4], t)) return e;
            adj.ax = t[0];
            adj.ay = t[1];
        }
    }
    const VmValue s = vmArg(ctx, 0);
    if (vmStr(s)->h.length > 0 && hasPoint(ctx) && fontRecOf(gsOf(ctx)->font)) {
        if (textToBeTold(ctx)) return showTold(ctx, op, n, &adj, 1);
        const int r = offerText(ctx, s, &adj);
        if (r == VM_NOTHANDLED) {
            vmPop(ctx, n);
            return 0;
        }
        if (r) return r;
    }
    return showWith(ctx, op, n, &adj);
}
}  // namespace

int opAshow(VmContext* ctx, VmOperator* op) {
    if (int r; mappedCompositeShow(ctx, op, "fmapashow", &r)) return r;
    return adjustedShow(ctx, op, 0);
}
int opWidthshow(VmContext* ctx, VmOperator* op) {
    if (int r; mappedCompositeShow(ctx, op, "fmapwidthshow", &r)) return r;
    return adjustedShow(ctx, op, 1);
}
int opAwidthshow(VmContext* ctx, VmOperator* op) {
    if (int r; mappedCompositeShow(ctx, op, "fmapawidthshow", &r)) return r;
    return adjustedShow(ctx, op, 2);
}

// xshow (1), xyshow (3), yshow (2): string numbers.
namespace {

// The characters of a string in the current font: its codes through a CMap
// or of two bytes, one per byte otherwise.
int32_t characterCount(VmContext* ctx, VmValue s) {
    const int32_t len = vmStr(s)->h.length;
    const FontRec* f = fontRecOf(gsCurrent(ctx)->font);
    const FontData* fd = f ? f->data : nullptr;
    if (!fd) return len;
    if (fd->cmap) {
        int32_t count = 0, pos = 0;
        while (pos < len) {
            uint32_t raw = 0;
            int length = 0;
            const int32_t before = pos;
            cmapDecode(*fd->cmap, vmStr(s)->chars, len, &pos, &raw, &length);
            if (pos <= before) break;
            ++count;
        }
        return count;
    }
    if (fd->twoByte) return (len + 1) / 2;
    return len;
}

}  // namespace

namespace {

// A mapped composite font's xshow, yshow and xyshow hand each run its share
// of the numbers: an encoded number string becomes an array of them first.
int numbersAsArray(VmContext* ctx) {
    const FontRec* f = fontRecOf(gsOf(ctx)->font);
    const VmValue nums = vmArg(ctx, 0);
    if (!f || f->fontType != 0 || (f->data && f->data->cmap) || !vmIsType(nums, VT_STRING)) return 0;
    if (!(vmAccessOf(nums) & A_READ)) return E_invalidaccess;
    const int c = numStringCount(nums);
    if (c < 0) return E_typecheck;
    std::vector<float> values(size_t(c ? c : 1));
    if (c && !numStringDecode(nums, values.data(), c)) return E_typecheck;
    VmArray* a = vmNewArray(ctx, c, vmAllocGlobal(ctx));
    if (!a) return E_VMerror;
    for (int i = 0; i < c; ++i)
        if (int e = vmMakeReal(ctx, values[size_t(i)], &a->elems[i])) {
            objRelease(ctx, vmVal(a));
            return e;
        }
    objRelease(ctx, nums);
    *ctx->top = vmVal(a);
    return 0;
}

}  // namespace

namespace {

// xshow, yshow and xyshow offer their glyphs to a chain with a showGlyphs procedure before any is
// painted, each at the position the displacements give it: 10 when a device took the text.
int offerGlyphEntries(VmContext* ctx, VmOperator* op, VmValue s, const float* values, int32_t count, int flags) {
    if (!devHasShowGlyphs(ctx)) return 0;
    GsState* gs = gsOf(ctx);
    FontRec* root = fontRecOf(gs->font);
    // Fonts the loop refuses are not offered.
    if (!root || (cidFont(root) && !selectsDirectly(ctx))) return 0;
    const int32_t n = characterCount(ctx, s);
    auto* entries = static_cast<ShowGlyphEntry*>(memAlloc(ctx, sizeof(ShowGlyphEntry) * size_t(n > 0 ? n : 1)));
    if (!entries) return E_VMerror;
    ShowData d{};
    d.text = s;
    d.kind = K_SHOW;
    d.sel = selectionInForce(ctx);
    const int per = flags == 3 ? 2 : 1;
    float x = gs->cp[0], y = gs->cp[1];
    int32_t k = 0;
    while (k < n && d.index < int32_t(vmStr(s)->h.length)) {
        int code;
        VmValue name = VM_NULL;
        const int32_t before = d.index;
        nextGlyph(ctx, &d, root, &code, &name);
        if (d.index <= before) break;
        FontRec* f = fontRecPart(ctx, root, d.part);
        entries[k] = ShowGlyphEntry{x, y, f ? f : root, 0, name};
        float dx = 0, dy = 0, tx = 0, ty = 0;
        if ((k + 1) * per <= count) {
            if (flags & 1) dx = values[k * per];
            if (flags & 2) dy = values[k * per + (flags == 3 ? 1 : 0)];
        }
        gsMatrixDTransform(gs->sp.dm, dx, dy, &tx, &ty);
        x += tx;
        y += ty;
        ++k;
    }
    ShowGlyphEntries offer{entries, k};
    GlyphRun run{};
    run.glyphs = s;
    run.charCode = -1;
    run.pass[0] = int64_t(reinterpret_cast<intptr_t>(&offer));
    run.pass[1] = kShowGlyphEntries;
    (void)op;
    const int r = devForwardShowGlyphs(ctx, &run, devHead(ctx));
    memFree(ctx, entries);
    return r;
}

// The operator's part of a show whose frame came first, after the notice: true when it ended
// the show (*result its answer, 2 when a device pushed frames), false to go on with the glyph
// loop (*result an error or 0).
bool earlyShow(VmContext* ctx, ShowData* d, int* result) {
    *result = 0;
    const ShowAdjust* adjust = d->hasAdjust ? &d->adjust : nullptr;
    auto cached = [&] {
        return cachedShow(ctx, d->text, adjust, d->numbers, d->numberCount, d->dispFlags, true, result);
    };
    if (d->offer == 1 || d->offer == 3) {
        const int r = offerText(ctx, d->text, adjust);
        if (r == VM_NOTHANDLED) return true;
        *result = r;
        if (r) return false;
        if (d->offer == 1 && cached()) return true;
    } else if (d->offer == 2) {
        if (cached()) return true;
        const int r = offerGlyphEntries(ctx, d->op, d->text, d->numbers, d->numberCount, d->dispFlags);
        if (r == VM_NOTHANDLED) return true;
        *result = r;
        if (r) return false;
    }
    if (d->savePending) {
        d->savePending = 0;
        if (int e = saveForShow(ctx)) {
            *result = e;
            return false;
        }
        d->showSaved = 1;
    }
    return false;
}

}  // namespace

int opXshow(VmContext* ctx, VmOperator* op) {
    FONT_NEED(ctx, 2);
    const int flags = op->h.length ? op->h.length : 1;
    if (int e = numbersAsArray(ctx)) return e;
    if (int r; mappedCompositeShow(ctx, op, flags == 3 ? "fmapxyshow" : flags == 2 ? "fmapyshow" : "fmapxshow", &r))
        return r;
    const VmValue s = vmArg(ctx, 1), nums = vmArg(ctx, 0);
    if (int e = checkString(s)) return e;
    const int32_t len = vmStr(s)->h.length;
    const int per = flags == 3 ? 2 : 1;
    const int64_t need = int64_t(characterCount(ctx, s)) * per;
    float* values = nullptr;
    int32_t count = 0;
    if (vmIsType(nums, VT_ARRAY)) {
        if (!(vmAccessOf(nums) & A_READ)) return E_invalidaccess;
        VmArray* a = vmArr(nums);
        if (a->h.length < need) return E_rangecheck;
        count = int32_t(need);
        values = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(count ? count : 1)));
        if (!values) return E_VMerror;
        for (int32_t i = 0; i < count; ++i)
            if (readNumber(objArrayGet(a, i), &values[i])) {
                memFree(ctx, values);
                return E_typecheck;
            }
    } else if (vmIsType(nums, VT_STRING)) {
        if (!(vmAccessOf(nums) & A_READ)) return E_invalidaccess;
        const int c = numStringCount(nums);
        if (c < 0) return E_typecheck;
        if (c < need) return E_rangecheck;
        values = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(c ? c : 1)));
        if (!values) return E_VMerror;
        // The decoder answers 1 when every number was in the string.
        if (c && !numStringDecode(nums, values, c)) {
            memFree(ctx, values);
            return E_typecheck;
        }
        count = int32_t(need);
    } else {
        return E_typecheck;
    }
    if (len == 0) {
        memFree(ctx, values);
        vmPop(ctx, 2);
        return 0;
    }
    if (!hasPoint(ctx)) {
        memFree(ctx, values);
        return E_nocurrentpoint;
    }
    // Told first, from the show's frame (the notice may wait): the step then paints the cached
    // glyphs or offers the entries.
    const bool told = textToBeTold(ctx);
    if (!told && fontRecOf(gsOf(ctx)->font))
        if (int r; cachedShow(ctx, s, nullptr, values, count, flags, false, &r)) {
            memFree(ctx, values);
            if (r && r != VM_PUSHED) return r;
            vmPop(ctx, 2);
            return r;
        }
    if (!told)
        if (const int r = offerGlyphEntries(ctx, op, s, values, count, flags); r) {
            memFree(ctx, values);
            if (r != VM_NOTHANDLED) return r;
            vmPop(ctx, 2);
            return 0;
        }
    ShowData* d;
    objAddRef(s);
    if (int e = pushShow(ctx, op, s, K_SHOW, SHOW_PAINT, nullptr, &d)) {
        objRelease(ctx, s);
        memFree(ctx, values);
        return e;
    }
    d->numbers = values;
    d->numberCount = count;
    d->dispFlags = flags;
    if (told) {
        d->early = 1;
        d->offer = 2;
        d->op = op;
        d->operands = 2;
        return VM_PUSHED;
    }
    vmPop(ctx, 2);
    return VM_PUSHED;
}

namespace {

// The tail of kshow and cshow: the string and the procedure go into the frame.
int procedureShow(VmContext* ctx, VmOperator* op, VmValue proc, VmValue s, int kind) {
    if (!vmIsHeap(proc) || !(objIsProcedure(proc) || vmObj(proc)->type == VT_OPERATOR)) return E_typecheck;
    if (vmStr(s)->h.length == 0) {
        vmPop(ctx, 2);
        return 0;
    }
    ShowData* d;
    objAddRef(s);
    if (int e = pushShow(ctx, op, s, kind, kind == K_CSHOW ? SHOW_MEASURE : SHOW_PAINT, nullptr, &d)) {
        objRelease(ctx, s);
        return e;
    }
    objAddRef(proc);
    d->proc = proc;
    vmPop(ctx, 2);
    return VM_PUSHED;
}

}  // namespace

int opKshow(VmContext* ctx, VmOperator* op) {
    FONT_NEED(ctx, 2);
    const VmValue proc = vmArg(ctx, 1), s = vmArg(ctx, 0);
    if (!fontRecOf(gsOf(ctx)->font)) return E_invalidfont;
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    if (int e = checkString(s)) return e;
    if (fontRecType(fontRecOf(gsOf(ctx)->font)) == 0 && !enclosingSelection(ctx)) return E_invalidfont;
    return procedureShow(ctx, op, proc, s, K_KSHOW);
}

// The string and the procedure in either order.
int opCshow(VmContext* ctx, VmOperator* op) {
    if (cidFont(fontRecOf(gsOf(ctx)->font)) && !enclosingSelection(ctx)) return E_invalidfont;
    FONT_NEED(ctx, 2);
    if (int r; mappedCompositeShow(ctx, op, "fmapcshow", &r)) return r;
    if (gsOf(ctx)->sp.invDet == 0) return E_undefinedresult;
    VmValue proc = vmArg(ctx, 1), s = vmArg(ctx, 0);
    if (vmIsType(proc, VT_STRING)) std::swap(proc, s);
    if (!fontRecOf(gsOf(ctx)->font)) return E_invalidfont;
    if (int e = checkString(s)) return e;
    return procedureShow(ctx, op, proc, s, K_CSHOW);
}

int opGlyphshow(VmContext* ctx, VmOperator* op) {
    FONT_NEED(ctx, 1);
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    FontRec* f = fontRecOf(gsOf(ctx)->font);
    if (!f) return E_invalidfont;
    const VmValue g = vmArg(ctx, 0);
    // A CIDFont selects by CID, other fonts by name.
    if (cidFont(f) ? !vmIsInt(g) : !vmIsName(g)) return E_typecheck;
    if (f->fontType == 3) {
        // A font that draws by code (BuildChar alone) selects through its
        // Encoding: the name, else .notdef.
        const VmValue bg = dictGetSysName(ctx, f->dict, SN_BuildGlyph);
        if (!objIsProcedure(bg) && !(vmIsHeap(bg) && vmObj(bg)->type == VT_OPERATOR)) {
            if (!vmIsType(f->encoding, VT_ARRAY)) return E_typecheck;
            if (encodingCode(ctx, f, g) < 0 && encodingCode(ctx, f, nameFromCString(ctx, ".notdef")) < 0)
                return E_invalidfont;
        }
    }
    ShowData* d;
    if (int e = pushShow(ctx, op, g, K_GLYPHSHOW, SHOW_PAINT, nullptr, &d)) return e;
    ctx->top--;  // the operand's reference moves into the frame
    return VM_PUSHED;
}

int opCharpath(VmContext* ctx, VmOperator* op) {
    FONT_NEED(ctx, 2);
    if (int r; mappedCompositeShow(ctx, op, "fmapcharpath", &r)) return r;
    const VmValue s = vmArg(ctx, 1), b = vmArg(ctx, 0);
    if (int e = checkString(s)) return e;
    if (!vmIsBool(b)) return E_typecheck;
    if (!hasPoint(ctx)) return E_nocurrentpoint;
    if (!fontRecOf(gsOf(ctx)->font)) return E_invalidfont;
    if (vmStr(s)->h.length == 0) {
        vmPop(ctx, 2);
        return 0;
    }
    if (!pathCurrentForWrite(ctx)) return E_VMerror;
    ShowData* d;
    objAddRef(s);
    if (int e = pushShow(ctx, op, s, K_SHOW, SHOW_CHARPATH, nullptr, &d)) {
        objRelease(ctx, s);
        return e;
    }
    d->stroke = vmLiteral(b) == VM_TRUE;
    vmPop(ctx, 2);
    return VM_PUSHED;
}

namespace {
int measureString(VmContext* ctx, VmOperator* op, VmValue s, int mode);
}

int opStringwidth(VmContext* ctx, VmOperator* op) {
    FONT_NEED(ctx, 1);
    if (int r; mappedCompositeShow(ctx, op, "fmapstringwidth", &r)) return r;
    const VmValue s = vmArg(ctx, 0);
    if (int e = checkString(s)) return e;
    if (gsOf(ctx)->sp.invDet == 0) return E_undefinedresult;
    if (vmStr(s)->h.length == 0) {
        if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return E_stackoverflow;
        vmPop(ctx, 1);
        vmPush(ctx, vmInt(0));
        vmPush(ctx, vmInt(0));
        return 0;
    }
    if (!fontRecOf(gsOf(ctx)->font)) return E_invalidfont;
    if (int e = measureString(ctx, op, s, SHOW_MEASURE)) return e;
    vmPop(ctx, 1);
    return VM_PUSHED;
}

int showMeasureForSb(VmContext* ctx, VmValue s) {
    if (int e = checkString(s)) return e;
    if (vmStr(s)->h.length == 0) {
        for (VmFrame* up = ctx->topFrame; up; up = up->parent)
            if (up->flags & kShowMeasuredFrame) {
                *vmFrameDataAs<ShowMeasured>(up) = ShowMeasured{0, 0};
                break;
            }
        return 0;
    }
    if (gsOf(ctx)->sp.invDet == 0) return E_undefinedresult;
    if (!fontRecOf(gsOf(ctx)->font)) return E_invalidfont;
    if (int e = measureString(ctx, nullptr, s, SHOW_SB)) return e;
    return VM_PUSHED;
}

namespace {
// Measured under a saved state on the null device from the origin; the
// chain below is told of the text all the same.
int measureString(VmContext* ctx, VmOperator* op, VmValue s, int mode) {
    const bool tell = textToBeTold(ctx);
    int e = gsSave(ctx);
    if (e && e != VM_PUSHED) return e;
    if (auto* entry = static_cast<GsState*>(gsOf(ctx)->saved)) entry->saveKind = GSK_GLYPH;
    e = devPush(ctx, &kSink);
    GsState* gs = gsOf(ctx);
    gs->cp[0] = gs->cp[1] = gs->start[0] = gs->start[1] = 0;
    gs->stateFlags |= SF_CURPOINT;
    ShowData* d = nullptr;
    objAddRef(s);
    if (!e) e = pushShow(ctx, op, s, K_STRINGWIDTH, mode, nullptr, &d);
    if (e) {
        objRelease(ctx, s);
        gsUnwindTo(ctx, nullptr, GSK_GLYPH);
        return e;
    }
    d->saved = 1;
    d->tell = tell;
    return 0;
}
}  // namespace
