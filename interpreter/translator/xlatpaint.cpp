// The graphics-state mirror of the base layer: the state last written, the
// pending path and paint written together as one prolog procedure, the
// matrix, stroke-parameter and colour writers, and the stack of q levels
// the clips open.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "colour.h"
#include "kplplatform.h"
#include "graphics.h"
#include "pagedevice.h"
#include "xlatlayers.h"
#include "xlatpaint.h"
#include "xlatregister.h"
#include "xlatshading.h"
#include "xlattext.h"

struct XlatSaveRecord {
    XlatSaveRecord* below;
    XlatWritten state;  // the output's state when the q was written
    float lastWidth;
    PathObj* clip;      // the interpreter's clip this level holds (referenced)
    // The clip the level adds over the one below, written after its q: a
    // path or a span shape (referenced) and its rule; none once written.
    PathObj* addPath;
    ShapeObj* addShape;
    int32_t addRule;
    // The q written for the level: 0 while it is owed.
    int32_t qCount;
};

namespace {

constexpr int32_t kMaxSaveDepth = 4096;
constexpr int64_t kMaxShapeRects = 1 << 20;

int text(XlatDevice* dev, const char* s) { return xlatWriteText(dev->ctx, dev->pageFile, s, &dev->job->column); }

bool close(float a, float b) {
    const float d = a - b;
    const float ref = a != 0 ? a : b;
    return ref == 0 ? d == 0 : std::fabs(d / ref) <= 0.00001f;
}

bool conformal(const float* m) {
    auto eq = [](float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max({1.0f, std::fabs(a), std::fabs(b)}); };
    return (eq(m[0], m[3]) && eq(m[2], -m[1])) || (eq(m[3], -m[0]) && eq(m[2], m[1]));
}

bool invert(const float* m, float* out) {
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (det == 0 || !std::isfinite(det)) return false;
    const double r[6] = {m[3] / det,
                         -m[1] / det,
                         -m[2] / det,
                         m[0] / det,
                         (double(m[2]) * m[5] - double(m[3]) * m[4]) / det,
                         (double(m[1]) * m[4] - double(m[0]) * m[5]) / det};
    for (int k = 0; k < 6; ++k) {
        out[k] = float(r[k]);
        if (!std::isfinite(out[k])) return false;
    }
    return true;
}

// The value as the output reads it back: rounded as it is written.
float written(float v) {
    char b[64];
    return std::strtof(xlatFormatNumber(b, v, 3), nullptr);
}

bool whole(float v) { return v == std::floor(v); }

// The output's current point while a path is written.
struct Pen {
    float x = 0, y = 0;
};

int toOutput(const XlatDevice* dev, float x, float y, float* ox, float* oy) {
    const float* i = dev->written.inverse;
    *ox = x * i[0] + y * i[2] + i[4];
    *oy = x * i[1] + y * i[3] + i[5];
    return std::isfinite(*ox) && std::isfinite(*oy) ? 0 : E_rangecheck;
}

int numbers(XlatDevice* dev, const float* v, int n) {
    for (int k = 0; k < n; ++k)
        if (int e = xlatWriteNumberSpace(dev, v[k], 3)) return e;
    return 0;
}

// Absolute output points (already through the inverse), each rounded into
// the pen when it is the last.
int points(XlatDevice* dev, Pen* pen, const float* v, int n, const char* op) {
    if (int e = numbers(dev, v, n)) return e;
    pen->x = written(v[n - 2]);
    pen->y = written(v[n - 1]);
    return text(dev, op);
}

void lineAt(const PathSlot& s, float* x0, float* y0, float* x1, float* y1) {
    *x0 = s.p[0], *y0 = s.p[1], *x1 = s.p[2], *y1 = s.p[3];
}

int writeLine(XlatDevice* dev, Pen* pen, float x, float y) {
    float ux, uy;
    if (int e = toOutput(dev, x, y, &ux, &uy)) return e;
    const float dx = written(ux - pen->x), dy = written(uy - pen->y);
    if (dx != 0 && dy != 0) {
        if (!whole(dx) || !whole(dy)) {
            const float v[2] = {ux, uy};
            return points(dev, pen, v, 2, "l\n");
        }
        const float v[2] = {dx, dy};
        if (int e = numbers(dev, v, 2)) return e;
        pen->x += dx, pen->y += dy;
        return text(dev, "rl\n");
    }
    if (dx != 0) {
        if (int e = xlatWriteNumberSpace(dev, dx, 3)) return e;
        pen->x += dx;
        return text(dev, "h\n");
    }
    if (int e = xlatWriteNumberSpace(dev, dy, 3)) return e;
    pen->y += dy;
    return text(dev, "v\n");
}

int writeCurve(XlatDevice* dev, Pen* pen, const float* c) {
    float u[6];
    for (int k = 0; k < 3; ++k)
        if (int e = toOutput(dev, c[2 * k], c[2 * k + 1], &u[2 * k], &u[2 * k + 1])) return e;
    float d[6];
    for (int k = 0; k < 3; ++k) {
        d[2 * k] = written(u[2 * k] - pen->x);
        d[2 * k + 1] = written(u[2 * k + 1] - pen->y);
    }
    if (d[0] == 0 && d[1] == 0) return points(dev, pen, u + 2, 4, "x\n");
    if (d[2] == d[4] && d[3] == d[5]) {
        const float v[4] = {u[0], u[1], u[4], u[5]};
        return points(dev, pen, v, 4, "y\n");
    }
    const float x = pen->x, y = pen->y;
    if (d[1] == 0 && d[2] == d[4]) {
        const float v[4] = {d[0], d[2], d[3], d[5]};
        if (int e = numbers(dev, v, 4)) return e;
        pen->x = x + d[4], pen->y = y + d[5];
        return text(dev, "hv\n");
    }
    if (d[0] == 0 && d[3] == d[5]) {
        const float v[4] = {d[1], d[2], d[3], d[4]};
        if (int e = numbers(dev, v, 4)) return e;
        pen->x = x + d[4], pen->y = y + d[5];
        return text(dev, "vh\n");
    }
    if (!whole(d[4]) || !whole(d[5])) return points(dev, pen, u, 6, "c\n");
    if (int e = numbers(dev, d, 6)) return e;
    pen->x = x + d[4], pen->y = y + d[5];
    return text(dev, "rc\n");
}

int writeMove(XlatDevice* dev, Pen* pen, float x, float y) {
    float v[2];
    if (int e = toOutput(dev, x, y, &v[0], &v[1])) return e;
    return points(dev, pen, v, 2, "m\n");
}

// The painting procedures by paint flags, then 32 more for the even-odd rule.
const char* const kPaint[64] = {
    "n\n",  "f\n",  "s\n",  "b\n",   "W\n", "F\n",  "S\n",  "B\n",   "n\n", "+f\n",  "+s\n", "+b\n",  "W\n",
    "+F\n", "+S\n", "+B\n", "n\n",   "+f\n", "+s\n", "*b\n", "W\n",   "+F\n", "+S\n",  "*B\n", "n\n",   "+f\n",
    "+s\n", "^b\n", "W\n",  "+F\n",  "+S\n", "^B\n",
    "n\n",  "f*\n", "s\n",  "b*\n",  "W*\n", "F*\n", "S*\n", "B*\n",  "n\n", "+f*\n", "+s\n", "+b*\n", "W*\n",
    "+F*\n", "+S*\n", "+B*\n", "n\n", "+f*\n", "+s\n", "*b*\n", "W*\n", "+F*\n", "+S*\n", "*B*\n", "n\n", "+f*\n",
    "+s\n", "^b*\n", "W*\n", "+F*\n", "+S*\n", "^B*\n",
};

void setWidthRecord(XlatDevice* dev, float w) {
    dev->written.width = w;
    dev->lastWidth = w;
}

const float* dashElements(const XlatPen& p) { return p.longDash ? p.longDash->lengths : p.dash; }

// The dash text at scale s.
void dashText(const XlatPen& p, float s, char* out, size_t size) {
    const float* dash = dashElements(p);
    if (p.dashCount <= 0) {
        std::snprintf(out, size, "[]0 d ");
        return;
    }
    std::string t = "[";
    int held = 0;
    bool nonzero = false;
    char b[64];
    for (int32_t k = 0; k < p.dashCount; ++k) {
        const float v = dash[k] * s;
        if (!nonzero && v == 0) {
            ++held;
            continue;
        }
        for (; held > 0; --held) t += "0 ";
        nonzero = true;
        t += xlatFormatNumber(b, v, 3);
        t += ' ';
    }
    t += ']';
    if (nonzero) {
        t += xlatFormatNumber(b, p.dashOffset * s, 2);
        t += " d ";
    } else {
        t = "[]0 d ";
    }
    if (t.size() >= size) {
        out[0] = 0;  // too long to remember: written every time
        return;
    }
    std::memcpy(out, t.c_str(), t.size() + 1);
}

// Writes the pen's dash; remembers it only when it fits the record.
int writeDash(XlatDevice* dev, float s) {
    char t[sizeof dev->written.dash];
    dashText(dev->pen, s, t, sizeof t);
    if (t[0] && !std::strcmp(t, dev->written.dash)) return 0;
    if (t[0]) {
        std::memcpy(dev->written.dash, t, sizeof t);
        return text(dev, t);
    }
    // A long pattern: each element as it is.
    dev->written.dash[0] = 0;
    if (int e = text(dev, "[")) return e;
    const float* dash = dashElements(dev->pen);
    for (int32_t k = 0; k < dev->pen.dashCount; ++k)
        if (int e = xlatWriteNumberSpace(dev, dash[k] * s, 3)) return e;
    if (int e = text(dev, "]")) return e;
    if (int e = xlatWriteNumber(dev, dev->pen.dashOffset * s, 2)) return e;
    return text(dev, " d ");
}

bool pageClip(XlatDevice* dev, PathObj* clip) {
    if (!clip) return true;
    const GsState* gs = gsCurrent(dev->ctx);
    if (gs && gs->pd && clip == gs->pd->defaultClip) return true;
    if (!(clip->boundsState & PB_VALID)) pathComputeBBox(dev->ctx, clip);
    const PageDeviceRecord* pd = gs ? gs->pd : nullptr;
    if (!pd || !(clip->boundsState & PB_VALID)) return false;
    const bool rect = (clip->count > 0 && pathIsRectangle(clip)) ||
                      (clip->count == 0 && clip->shape && (clip->shape->h.attrs & SH_RECT));
    if (!rect) return false;
    return clip->bounds[0] <= float(pd->pageRect[0]) && clip->bounds[1] >= float(pd->pageRect[1]) &&
           clip->bounds[2] <= float(pd->pageRect[2]) && clip->bounds[3] >= float(pd->pageRect[3]);
}

int writeClipOf(XlatDevice* dev, PathObj* path, ShapeObj* shape, int rule) {
    if (path && path->count > 0) {
        if (int e = xlatWritePath(dev, path)) return e;
    } else if (shape || (path && path->shape)) {
        if (int e = xlatWriteClipShape(dev, shape ? shape : path->shape)) return e;
        rule = 0;
    }
    return text(dev, rule == 1 ? "W*\n" : "W\n");
}

// The clip a level adds, kept until its q is written.
void setAddedClip(XlatSaveRecord* r, PathObj* path, ShapeObj* shape, int rule) {
    if (path) pathRetain(path);
    if (shape) objAddRef(vmVal(shape));
    r->addPath = path;
    r->addShape = shape;
    r->addRule = rule;
}

}  // namespace

// --- Matrices ----------------------------------------------------------------------------------

int xlatMatricesClose(const float a[6], const float b[6]) {
    for (int k = 0; k < 6; ++k)
        if (!close(a[k], b[k])) return 0;
    return 1;
}

int xlatNoteMatrix(XlatDevice* dev, const float m[6]) {
    if (xlatMatricesClose(m, dev->written.matrix)) return 0;
    float inv[6];
    if (!invert(m, inv)) return E_undefinedresult;
    std::memcpy(dev->written.matrix, m, sizeof dev->written.matrix);
    std::memcpy(dev->written.inverse, inv, sizeof inv);
    dev->written.flags = (dev->written.flags & ~XLAT_WS_CONFORMAL) | (conformal(m) ? uint32_t(XLAT_WS_CONFORMAL) : 0u);
    return 1;
}

int xlatSetMatrix(XlatDevice* dev, const float m[6]) {
    const int changed = xlatNoteMatrix(dev, m);
    if (changed != 1) return changed;
    float base[6], r[6];
    if (!invert(dev->defaultMatrix, base)) return E_undefinedresult;
    gsMatrixMultiply(r, m, base);
    for (float& v : r)
        if (std::fabs(v) < 1e-6f) v = 0;
    if (r[4] != 0 || r[5] != 0) {
        if (int e = xlatWriteMatrix(dev, r)) return e;
        return text(dev, "rm\n");
    }
    if (r[1] != 0 || r[2] != 0) {
        if (close(r[0], r[3]) && close(r[1], -r[2]) && std::fabs(r[0] * r[3] - r[1] * r[2] - 1) < 0.001f) {
            const float angle = float(std::atan2(double(r[1]), double(r[0])) * 180.0 / M_PI);
            if (int e = xlatWriteNumberSpace(dev, angle, 3)) return e;
            return text(dev, "rr\n");
        }
        if (int e = xlatWriteMatrix(dev, r)) return e;
        return text(dev, "rm\n");
    }
    if (r[0] != 1 || r[3] != 1) {
        if (int e = xlatWriteNumberSpace(dev, r[0], 5)) return e;
        if (r[3] != r[0]) {
            if (int e = xlatWriteNumberSpace(dev, r[3], 5)) return e;
        } else if (int e = text(dev, "_ ")) {
            return e;
        }
        return text(dev, "rs\n");
    }
    return text(dev, "ri\n");
}

void xlatResetState(XlatDevice* dev, float flatness, uint32_t paintFlags) {
    XlatWritten& w = dev->written;
    std::memset(&w, 0, sizeof w);
    std::memcpy(w.matrix, dev->defaultMatrix, sizeof w.matrix);
    if (!invert(w.matrix, w.inverse)) {
        const float identity[6] = {1, 0, 0, 1, 0, 0};
        std::memcpy(w.inverse, identity, sizeof identity);
    }
    if (conformal(w.matrix)) w.flags |= XLAT_WS_CONFORMAL;
    if (paintFlags & PF_OPMODE) w.flags |= XLAT_WS_OPMODE;
    w.flatness = flatness;
    w.miterLimit = 10;
    w.width = 1;
    dev->lastWidth = 1;
    std::snprintf(w.dash, sizeof w.dash, "[]0 d ");
    // A capture plays where the selections in force are already made.
    w.transfer = dev->transferIndex;
    w.halftone = dev->halftoneIndex;
}

// --- Points and paths --------------------------------------------------------------------------

namespace {

// The written matrix turned by an angle that is no multiple of 90 degrees (or
// skewed): a device rectangle is then no rectangle in the output's coordinates.
bool turned(const XlatDevice* dev) {
    const float* i = dev->written.inverse;
    return (i[1] != 0 || i[2] != 0) && (i[0] != 0 || i[3] != 0);
}

// A pending stroke whose pen is not conformal has made its own matrix the
// written one; when that one is turned, the default matrix cannot come back.
bool penHoldsTurnedMatrix(const XlatDevice* dev) {
    const bool stroking = dev->paintFlags & (XLAT_PAINT_STROKE | XLAT_PAINT_SECOND_STROKE);
    return stroking && !conformal(dev->pen.dm) && turned(dev);
}

// Rectangles are written in an output space whose axes are the device's.
int axesForRectangles(XlatDevice* dev) {
    if (!turned(dev)) return 0;
    const int e = xlatSetMatrix(dev, dev->defaultMatrix);
    return e == E_undefinedresult ? E_rangecheck : e;
}

int rectCorners(XlatDevice* dev, float x0, float y0, float x1, float y1) {
    float v[4];
    if (int e = toOutput(dev, x0, y0, &v[0], &v[1])) return e;
    if (int e = toOutput(dev, x1, y1, &v[2], &v[3])) return e;
    if (int e = numbers(dev, v, 4)) return e;
    return text(dev, "rea\n");
}

// The page rectangle, or more, as one band of one span.
bool coversPage(const XlatDevice* dev, const ShapeObj* s) {
    const GsState* gs = gsCurrent(dev->ctx);
    const PageDeviceRecord* pd = gs ? gs->pd : nullptr;
    if (!pd || s->bandCount != 2 || !s->bands || s->bands[0].count != 2 || !s->bands[0].x) return false;
    const int32_t* x = s->bands[0].x;
    return x[0] <= pd->pageRect[0] && x[1] >= pd->pageRect[1] && s->bands[0].y <= pd->pageRect[2] &&
           s->bands[1].y >= pd->pageRect[3];
}

}  // namespace

int xlatWriteRect(XlatDevice* dev, float x0, float y0, float x1, float y1) {
    if (int e = axesForRectangles(dev)) return e;
    return rectCorners(dev, x0, y0, x1, y1);
}

int xlatWriteClipShape(XlatDevice* dev, const ShapeObj* s) {
    if (!s || s->bandCount < 2 || !s->bands) return 0;
    if (coversPage(dev, s)) return text(dev, "cl\n");
    if (int e = axesForRectangles(dev)) return e;
    int64_t rects = 0;
    for (int32_t i = 0; i + 1 < s->bandCount; ++i) {
        const ShapeBand& b = s->bands[i];
        const float y0 = float(b.y), y1 = float(s->bands[i + 1].y);
        if (!b.x || b.count < 2 || y1 <= y0) continue;
        for (int32_t k = 0; k + 1 < b.count; k += 2) {
            if (++rects > kMaxShapeRects) return E_limitcheck;
            if (int e = rectCorners(dev, float(b.x[k]), y0, float(b.x[k + 1]), y1)) return e;
        }
    }
    return 0;
}

int xlatWritePoint(XlatDevice* dev, float x, float y) {
    float v[2];
    if (int e = toOutput(dev, x, y, &v[0], &v[1])) return e;
    return numbers(dev, v, 2);
}

namespace {

// Where the segments to write end: a fill closes every subpath itself, so its path's last close
// goes, and so does a line back to the last subpath's start just before that close or at the end.
// (The start compared is the subpath's: a line back to the path's first point from another subpath
// is part of the shape.)
int32_t filledPathEnd(const PathObj* p) {
    int32_t last = -1, prev = -1;
    bool open = false;
    float start[2] = {0, 0}, at[2] = {0, 0};
    for (int32_t i = 0; i < p->count; ++i) {
        const uint8_t kind = p->kinds[i];
        const PathSlot& s = p->slots[i];
        if (kind == SEG_END) {
            open = false;
        } else if (kind == SEG_LINE || kind == SEG_CURVE) {
            if (kind == SEG_CURVE && i + 1 >= p->count) break;
            if (!open || s.p[0] != at[0] || s.p[1] != at[1]) start[0] = s.p[0], start[1] = s.p[1];
            open = true;
            prev = last, last = i;
            if (kind == SEG_LINE) {
                at[0] = s.p[2], at[1] = s.p[3];
            } else {
                at[0] = p->slots[i + 1].p[2], at[1] = p->slots[i + 1].p[3];
                ++i;
            }
        } else if (kind == SEG_CLOSE) {
            prev = last, last = i;
            open = false;
        }
    }
    const auto backToStart = [&](int32_t k) {
        return k >= 0 && p->kinds[k] == SEG_LINE && p->slots[k].p[2] == start[0] && p->slots[k].p[3] == start[1];
    };
    if (last < 0) return p->count;
    if (p->kinds[last] == SEG_CLOSE) return backToStart(prev) ? prev : last;
    return backToStart(last) ? last : p->count;
}

}  // namespace

int xlatWritePath(XlatDevice* dev, PathObj* p, int fill, int force) {
    if (!p) return 0;
    if (p->count == 0) return p->shape ? xlatWriteClipShape(dev, p->shape) : 0;
    if (!pathAllFinite(p)) return E_rangecheck;
    // One rectangle closed by its paint or by itself, unless the stroke's pen
    // holds the output's matrix where "rea" would have to leave it.
    const bool closed = fill || p->kinds[p->count - 1] == SEG_CLOSE;
    if (!force && closed && pathIsRectangle(p) && !penHoldsTurnedMatrix(dev)) {
        if (!(p->boundsState & PB_VALID)) pathComputeBBox(dev->ctx, p);
        if (p->boundsState & PB_VALID) return xlatWriteRect(dev, p->bounds[0], p->bounds[2], p->bounds[1], p->bounds[3]);
    }
    Pen pen;
    bool open = false;
    float last[2] = {0, 0};
    const int32_t end = fill ? filledPathEnd(p) : p->count;
    for (int32_t i = 0; i < end; ++i) {
        const uint8_t kind = p->kinds[i];
        const PathSlot& s = p->slots[i];
        if (kind == SEG_END) {
            open = false;
            continue;
        }
        if (kind == SEG_LINE || kind == SEG_CURVE) {
            if (kind == SEG_CURVE && i + 1 >= p->count) break;
            if (!open || s.p[0] != last[0] || s.p[1] != last[1]) {
                if (int e = writeMove(dev, &pen, s.p[0], s.p[1])) return e;
                open = true;
            }
            if (kind == SEG_LINE) {
                float x0, y0, x1, y1;
                lineAt(s, &x0, &y0, &x1, &y1);
                if (int e = writeLine(dev, &pen, x1, y1)) return e;
                last[0] = x1, last[1] = y1;
                continue;
            }
            const PathSlot& t = p->slots[i + 1];
            const float c[6] = {s.p[2], s.p[3], t.p[0], t.p[1], t.p[2], t.p[3]};
            if (int e = writeCurve(dev, &pen, c)) return e;
            last[0] = t.p[2], last[1] = t.p[3];
            ++i;
            continue;
        }
        if (kind == SEG_CLOSE) {
            if (!open)
                if (int e = writeMove(dev, &pen, s.p[2], s.p[3])) return e;
            if (int e = text(dev, "C\n")) return e;
            open = false;
        }
        // Glyph references write nothing.
    }
    return 0;
}

// --- Stroke parameters -------------------------------------------------------------------------

void xlatReleasePen(XlatDevice* dev) {
    if (dev->pen.longDash) gsReleaseDash(dev->ctx, dev->pen.longDash);
    dev->pen.longDash = nullptr;
    dev->pen.dashCount = 0;
}

void xlatCapturePen(XlatDevice* dev, const GsState* gs) {
    xlatReleasePen(dev);
    XlatPen& p = dev->pen;
    p.paintFlags = gs->sp.paintFlags;
    p.flatness = gs->sp.flatness;
    p.miterLimit = gs->sp.miterLimit;
    p.halfWidth = gs->sp.halfWidth;
    std::memcpy(p.dm, gs->sp.dm, sizeof p.dm);
    p.dashCount = 0;
    p.dashOffset = 0;
    if (DashBlock* d = gs->dash; d && d->count > 0) {
        p.dashCount = d->count;
        p.dashOffset = d->offset;
        if (d->count > int32_t(sizeof p.dash / sizeof p.dash[0])) {
            kplAtomicIncrement(&d->refs);
            p.longDash = d;
        } else {
            std::memcpy(p.dash, d->lengths, sizeof(float) * size_t(d->count));
        }
    }
}

int xlatPrepareStroke(XlatDevice* dev) {
    if (conformal(dev->pen.dm)) {
        if (dev->written.flags & XLAT_WS_CONFORMAL) return 0;
        const int e = xlatSetMatrix(dev, dev->defaultMatrix);
        return e == E_undefinedresult ? 0 : e;
    }
    // A singular pen keeps the written matrix.
    const int e = xlatSetMatrix(dev, dev->pen.dm);
    return e == E_undefinedresult ? 0 : e;
}

int xlatWriteStrokeParams(XlatDevice* dev) {
    XlatWritten& w = dev->written;
    const XlatPen& p = dev->pen;
    float s = 1;
    if (w.flags & XLAT_WS_CONFORMAL) {
        float m[6];
        gsMatrixMultiplyLinear(m, p.dm, w.inverse);
        s = std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2]));
        if (!std::isfinite(s)) s = 1;
    }
    const uint32_t cap = (p.paintFlags & PF_CAPMASK) >> PF_CAPSHIFT;
    const uint32_t join = (p.paintFlags & PF_JOINMASK) >> PF_JOINSHIFT;
    const uint32_t wcap = (w.flags >> XLAT_WS_CAPSHIFT) & 3, wjoin = (w.flags >> XLAT_WS_JOINSHIFT) & 3;
    if (cap != wcap) {
        if (int e = xlatWritef(dev, dev->pageFile, "%u J ", cap)) return e;
        w.flags = (w.flags & ~(3u << XLAT_WS_CAPSHIFT)) | (cap << XLAT_WS_CAPSHIFT);
    }
    if (join != wjoin) {
        if (int e = xlatWritef(dev, dev->pageFile, "%u j ", join)) return e;
        w.flags = (w.flags & ~(3u << XLAT_WS_JOINSHIFT)) | (join << XLAT_WS_JOINSHIFT);
    }
    if (p.flatness != w.flatness && std::isfinite(p.flatness)) {
        if (int e = xlatWritef(dev, dev->pageFile, "%g i ", double(p.flatness))) return e;
        w.flatness = p.flatness;
    }
    if (p.miterLimit != w.miterLimit && std::isfinite(p.miterLimit)) {
        if (int e = xlatWritef(dev, dev->pageFile, "%g M ", double(p.miterLimit))) return e;
        w.miterLimit = p.miterLimit;
    }
    if (int e = writeDash(dev, s)) return e;
    float width = 2 * s * std::fabs(p.halfWidth);
    if (width == 0 && dev->job->inputIsPdf) {
        const float dpi = dev->job->dpi > 0 ? dev->job->dpi : 300;
        width = 36 / dpi * 2 * s;
    }
    if (!std::isfinite(width)) width = 0;
    char b[64];
    const char* t = xlatFormatNumber(b, width, 3);
    const float shown = std::strtof(t, nullptr);
    if (shown != dev->lastWidth) {
        if (int e = xlatWritef(dev, dev->pageFile, "%s w ", t)) return e;
        setWidthRecord(dev, shown);
    }
    return 0;
}

// --- Colours -----------------------------------------------------------------------------------

namespace {

int formatValues(char* out, size_t size, const float* v, int n, const char* op) {
    size_t at = 0;
    char b[64];
    for (int k = 0; k < n; ++k) {
        const int w = std::snprintf(out + at, size - at, "%s ", xlatFormatNumber(b, std::clamp(v[k], 0.0f, 1.0f), 3));
        if (w < 0 || size_t(w) >= size - at) return E_limitcheck;
        at += size_t(w);
    }
    const int w = std::snprintf(out + at, size - at, "%s", op);
    return w < 0 || size_t(w) >= size - at ? E_limitcheck : 0;
}

// A device colour as its operator: gray "g", RGB "r", CMYK "k" (RGB with
// equal components as gray; CMYK black alone as gray when the output is
// Level 3 and the job has default spaces), marking the process colours used.
int deviceColour(XlatDevice* dev, const GsState* gs, char* out, size_t size, const float* v, int n, bool overprint) {
    XlatJob* job = dev->job;
    if (n == 3 && v[0] == v[1] && v[1] == v[2]) n = 1;
    if (n == 1) {
        job->processColours |= 0x80;
        return formatValues(out, size, v, 1, "g");
    }
    if (n == 3) {
        job->processColours |= 0xf0;
        return formatValues(out, size, v, 3, "r");
    }
    const PageDeviceRecord* pd = gs ? gs->pd : nullptr;
    // A slot holds its device's name until the job gives a default space.
    const bool defaults =
        pd && (vmIsHeap(pd->defaultSpace[0]) || vmIsHeap(pd->defaultSpace[1]) || vmIsHeap(pd->defaultSpace[2]));
    if ((job->options & XLAT_OPT_LEVEL3) && defaults && !overprint && v[0] == 0 && v[1] == 0 && v[2] == 0) {
        if (v[3] > 0) job->processColours |= 0x80;
        const float g = 1 - std::clamp(v[3], 0.0f, 1.0f);
        return formatValues(out, size, &g, 1, "g");
    }
    for (int k = 0; k < 4; ++k)
        if (v[k] > 0) job->processColours |= 0x10u << k;
    return formatValues(out, size, v, 4, "k");
}

// Whether the colour's space holds the plate's colorant (code 4 to 7 the
// process plates, else the plate name).
bool holdsPlate(XlatDevice* dev, const ColourRecord& c) {
    const int32_t code = dev->plateCode;
    const uint32_t fam = c.family;
    if (fam & FAM_SEPARATION) {
        if (!vmIsName(c.colorantName)) return false;
        const size_t n = nameLength(c.colorantName);
        const char* name = nameText(c.colorantName);
        return (n == 3 && !std::memcmp(name, "All", 3)) ||
               (std::strlen(dev->job->plateName) == n && !std::memcmp(name, dev->job->plateName, n));
    }
    if (fam & FAM_DEVICEN) {
        for (uint16_t k = 0; c.names && k < c.colorantCount; ++k)
            if (vmIsName(c.names[k]) && nameLength(c.names[k]) == std::strlen(dev->job->plateName) &&
                !std::memcmp(nameText(c.names[k]), dev->job->plateName, nameLength(c.names[k])))
                return true;
        return false;
    }
    if (code < 4 || code > 7) return false;
    // Grey is the black plate's alone.
    return (fam & FAM_COUNT) != 1 || (fam & (FAM_CIE | FAM_INDEXED)) || code == 7;
}

// The plate's share of a colour on a separations page, 0 to 1 (the
// plate's tint), or -1 when the colour leaves the plate as it is.
float plateTint(XlatDevice* dev, const ColourRecord& c, bool overprint, bool mode1) {
    const int32_t code = dev->plateCode;
    const uint32_t fam = c.family;
    const bool holds = holdsPlate(dev, c);
    if (!holds) return overprint ? -1 : 0;
    if (fam & (FAM_SEPARATION | FAM_DEVICEN)) {
        if (fam & FAM_SEPARATION) return std::clamp(c.tint, 0.0f, 1.0f);
        for (uint16_t k = 0; c.tints && c.names && k < c.colorantCount; ++k)
            if (vmIsName(c.names[k]) && nameLength(c.names[k]) == std::strlen(dev->job->plateName) &&
                !std::memcmp(nameText(c.names[k]), dev->job->plateName, nameLength(c.names[k])))
                return std::clamp(c.tints[k], 0.0f, 1.0f);
        return 0;
    }
    const bool device = !(fam & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN));
    // Under a transfer the plate takes the device value it made.
    const bool transferred = xlatAppliesTransfers(dev, gsCurrent(dev->ctx));
    float t;
    if (transferred) t = std::clamp(1 - float(c.deviceValues[DV_CYAN + (code - 4)]) / 65534.0f, 0.0f, 1.0f);
    else if (device && (fam & FAM_COUNT) == 4) t = std::clamp(c.components[code - 4], 0.0f, 1.0f);
    else if (device && (fam & FAM_COUNT) == 1) t = std::clamp(1 - c.components[0], 0.0f, 1.0f);
    // Device values are light levels: no ink at 65534.
    else t = std::clamp(1 - float(c.deviceValues[DV_CYAN + (code - 4)]) / 65534.0f, 0.0f, 1.0f);
    // Overprint mode 1: a zero CMYK component leaves its plate.
    if (overprint && mode1 && device && (fam & FAM_COUNT) == 4 && t == 0) return -1;
    return t;
}

// The plate's ink from an uncoloured pattern's device colour (grey, RGB
// through CMYK with black taken out, or CMYK); onPlate when the space has
// this plate.
float underlyingPlateTint(const XlatDevice* dev, const float* v, int32_t n, bool* onPlate) {
    const int32_t code = dev->plateCode;
    *onPlate = n == 1 ? code == 7 : code >= 4 && code <= 7;
    if (!*onPlate) return 0;
    if (n == 1) return std::clamp(1 - v[0], 0.0f, 1.0f);
    if (n == 4) return std::clamp(v[code - 4], 0.0f, 1.0f);
    const float c = 1 - v[0], m = 1 - v[1], y = 1 - v[2], k = std::min(c, std::min(m, y));
    const float ink = code == 7 ? k : (code == 4 ? c : code == 5 ? m : y) - k;
    return std::clamp(ink, 0.0f, 1.0f);
}

}  // namespace

namespace {

// The bytes as a string literal ("(...)", with escapes), or "" when too long for a colour text.
std::string literalOf(const uint8_t* b, size_t n) {
    if (n > 64) return "";
    std::string t = "(";
    char o[8];
    for (size_t k = 0; k < n; ++k) {
        const uint8_t ch = b[k];
        if (ch == '(' || ch == ')' || ch == '\\') {
            t += '\\';
            t += char(ch);
        } else if (ch < 32 || ch > 126) {
            std::snprintf(o, sizeof o, "\\%03o", unsigned(ch));
            t += o;
        } else {
            t += char(ch);
        }
    }
    return t + ")";
}

int noteColorantName(XlatDevice* dev, VmValue name) {
    if (vmIsName(name)) return xlatNoteDocumentColorant(dev, reinterpret_cast<const uint8_t*>(nameText(name)), nameLength(name));
    if (vmIsType(name, VT_STRING)) return xlatNoteDocumentColorant(dev, vmStr(name)->chars, size_t(vmStr(name)->h.length));
    return 0;
}

// The colour as the front layer decided it: a spot of Transspots, a space
// of Transspaces, or (1) as the interpreter converted it.
int decidedColour(XlatDevice* dev, const ColourRecord& c, XlatColour* out) {
    XlatJob* job = dev->job;
    const uint32_t fam = c.family;
    const int32_t spot = dev->fillIndex[0], space = dev->fillIndex[2];
    char b[64];
    // A decision is taken only for the colour it was made for (a paint the
    // replay drops leaves its decision to no other colour).
    const uint8_t* nb = nullptr;
    size_t nl = 0;
    if (vmIsName(c.colorantName)) nb = reinterpret_cast<const uint8_t*>(nameText(c.colorantName)), nl = nameLength(c.colorantName);
    if (spot >= 0 && spot < job->spotCount && (fam & FAM_SEPARATION) && nb && job->spots[spot].nameLength == nl &&
        !std::memcmp(job->spots[spot].name, nb, nl)) {
        XlatSpotRecord& r = job->spots[spot];
        const std::string key = literalOf(r.key, r.keyLength);
        std::string t = xlatFormatNumber(b, std::clamp(c.tint, 0.0f, 1.0f), 3);
        t += key + "cc";
        if (key.empty() || t.size() >= sizeof out->text) return 1;
        std::memcpy(out->text, t.c_str(), t.size() + 1);
        r.used = 1;
        job->procsets |= 0x80;
        if (int e = xlatNoteDocumentColorant(dev, r.name, r.nameLength)) return e;
        return 0;
    }
    // A HiFi colour of Transhifis: its name, then the tint the front layer sent.
    const int32_t hifi = dev->fillIndex[1];
    const uint8_t* hn;
    size_t hl;
    if (hifi >= 0 && hifi < job->hifiCount && (fam & FAM_DEVICEN) && xlatHifiName(&c, &hn, &hl) &&
        job->hifis[hifi].nameLength == hl && !std::memcmp(job->hifis[hifi].name, hn, hl)) {
        XlatHifiRecord& r = job->hifis[hifi];
        const std::string name = literalOf(r.name, r.nameLength);
        std::string t = name + xlatFormatNumber(b, std::clamp(float(dev->fillHifiTint) / 65534.0f, 0.0f, 1.0f), 3);
        t += " hfc";
        if (name.empty() || t.size() >= sizeof out->text) return 1;
        std::memcpy(out->text, t.c_str(), t.size() + 1);
        r.used = 1;
        job->procsets |= 0x1000;
        job->hifiUsed = 1;
        return 0;
    }
    bool ours = false;
    if (space >= 0 && space < job->spaceCount) {
        // (The replay's colour holds a copy of the space: the same kind,
        // colorants and components say it is the one registered.)
        const VmValue object = job->spaces[space].object;
        const int32_t f = object ? colourSpaceFamily(dev->ctx, object) : -1;
        const uint32_t kinds = FAM_SEPARATION | FAM_DEVICEN | FAM_CIE | FAM_INDEXED;
        if (f < 0) {
            ours = false;
        } else if (fam & kinds) {
            // (A space registered in the page device's default spaces has a CIE-based base or alternate.)
            const uint32_t g = uint32_t(f) & kinds;
            ours = (g & ~FAM_CIE) == (fam & kinds & ~FAM_CIE) && ((g & FAM_CIE) || !(fam & FAM_CIE)) &&
                   (uint32_t(f) & FAM_COUNT) == (fam & FAM_COUNT);
            const VmValue names = vmIsType(object, VT_ARRAY) && vmArr(object)->h.length > 1 ? objArrayGet(vmArr(object), 1) : 0;
            if (ours && (fam & FAM_DEVICEN))
                ours = vmIsType(names, VT_ARRAY) && vmArr(names)->h.length == int32_t(c.colorantCount);
            if (ours && (fam & FAM_SEPARATION) && !(fam & FAM_INDEXED))
                ours = vmIsName(names) ? vmLiteral(names) == vmLiteral(c.colorantName)
                                       : vmIsType(names, VT_STRING) && nb && size_t(vmStr(names)->h.length) == nl &&
                                             !std::memcmp(vmStr(names)->chars, nb, nl);
        } else {
            // A device colour in the default space of its kind.
            ours = (f & FAM_CIE) && (uint32_t(f) & FAM_COUNT) == (fam & FAM_COUNT);
        }
    }
    if (ours) {
        std::string t = "/S" + std::to_string(space) + " tsscs ";
        if (fam & FAM_SEPARATION) {
            t += xlatFormatNumber(b, std::clamp(c.tint, 0.0f, 1.0f), 3);
            t += ' ';
        } else if (fam & FAM_DEVICEN) {
            for (uint16_t k = 0; c.tints && k < c.colorantCount; ++k) {
                t += xlatFormatNumber(b, std::clamp(c.tints[k], 0.0f, 1.0f), 3);
                t += ' ';
            }
        } else if (fam & FAM_INDEXED) {
            // An Indexed space takes its index, not the base's values it looks up.
            t += std::to_string(c.index);
            t += ' ';
        } else {
            const int n = std::min(int(fam & FAM_COUNT), 4);
            for (int k = 0; k < n; ++k) {
                t += xlatFormatNumber(b, c.components[k], 3);
                t += ' ';
            }
        }
        t += "setcolor";
        if (t.size() >= sizeof out->text) return 1;
        std::memcpy(out->text, t.c_str(), t.size() + 1);
        job->spaces[space].used = 1;
        job->procsets |= 0x80;
        if (fam & FAM_SEPARATION)
            if (int e = noteColorantName(dev, c.colorantName)) return e;
        for (uint16_t k = 0; (fam & FAM_DEVICEN) && c.names && k < c.colorantCount; ++k)
            if (int e = noteColorantName(dev, c.names[k])) return e;
        if (!(fam & (FAM_SEPARATION | FAM_DEVICEN)))
            if (int e = xlatNoteSpaceInks(dev, job->spaces[space].object, fam)) return e;
        return 0;
    }
    return 1;
}

}  // namespace

int xlatCaptureColour(XlatDevice* dev, const GsState* gs, XlatColour* out) {
    std::memset(out, 0, sizeof *out);
    const ColourRecord& c = gs->colour;
    // The front layer's decision goes with the one paint it was made for.
    const bool decided = dev->colourDecided != 0;
    dev->colourDecided = 0;
    out->overprint = (gs->sp.paintFlags & PF_OVERPRINT) ? 1 : 0;
    out->overprintMode = (gs->sp.paintFlags & PF_OPMODE) ? 1 : 0;
    // A mark the replay paints with a pattern of Transpatterns (whatever
    // colour the recording left in the state).
    // On separations a coloured cell with a body for the plate, or an
    // uncoloured one in the plate's share of its colour.
    const XlatPatternRecord* pr = dev->paintPattern >= 0 && dev->paintPattern < dev->job->patternCount
                                      ? &dev->job->patterns[dev->paintPattern]
                                      : nullptr;
    const bool uncolouredOnPlate = pr && dev->separations && pr->kind == 2 && pr->plates == 0 && dev->paintPatternCount;
    if (pr && (!dev->separations || dev->plateIndex < pr->plates || uncolouredOnPlate)) {
        if (uncolouredOnPlate) {
            bool onPlate = false;
            const float t = underlyingPlateTint(dev, dev->paintPatternValues, dev->paintPatternCount, &onPlate);
            // Under overprint a plate the colour has no ink for keeps what is below.
            if (out->overprint && !onPlate) {
                out->skip = 1;
                return 0;
            }
            const float g = 1 - t;
            if (int e = formatValues(out->text, sizeof out->text, &g, 1, "g")) return e;
        } else {
            std::snprintf(out->text, sizeof out->text, "%s", dev->paintPatternColour);
        }
        out->hasPattern = 1;
        out->pattern = dev->paintPattern;
        std::memcpy(out->patternMatrix, dev->paintPatternMatrix, sizeof out->patternMatrix);
        // Each plate's page of a file per page defines the records its file selects.
        xlatUsePattern(dev->job, dev->paintPattern);
        return 0;
    }
    // An uncoloured cell takes the colour its pattern is painted with.
    if (dev->cellCapture == 2) return 0;
    // The erase colour paints the page white, which the output's page already is;
    // patterns the interpreter paints come as the marks of their cells.
    if (c.colorantName == VM_EMPTY || (c.family & FAM_PATTERN)) {
        out->skip = 1;
        return 0;
    }
    if (dev->separations) {
        const float t = plateTint(dev, c, out->overprint != 0, out->overprintMode != 0);
        if (t < 0) {
            out->skip = 1;
            return 0;
        }
        const float g = 1 - t;
        return formatValues(out->text, sizeof out->text, &g, 1, "g");
    }
    const uint32_t fam = c.family;
    const int n = int(fam & FAM_COUNT);
    const bool op = out->overprint != 0;
    bool convert = false;
    if (decided && !(fam & FAM_PATTERN)) {
        const int r = decidedColour(dev, c, out);
        if (r <= 0) return r;
        convert = true;
    }
    if (!(fam & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN)) && (n == 1 || n == 3 || n == 4)) {
        // Transfers the output does not carry: the colour as the state's
        // transfers made it (device values count light; grey's is black's,
        // RGB's red's to blue's, which the front layer asks the colour
        // set-up to apply as well).
        if (xlatAppliesTransfers(dev, gs)) {
            float v[4];
            if (n == 1) v[0] = float(c.deviceValues[DV_BLACK]) / 65534.0f;
            for (int k = 0; n == 3 && k < 3; ++k) v[k] = float(c.deviceValues[DV_RED + k]) / 65534.0f;
            for (int k = 0; n == 4 && k < 4; ++k) v[k] = 1 - float(c.deviceValues[DV_CYAN + k]) / 65534.0f;
            return deviceColour(dev, gs, out->text, sizeof out->text, v, n, op);
        }
        return deviceColour(dev, gs, out->text, sizeof out->text, c.components, n, op);
    }
    // Separation and CIE-based spaces the output can take: a Transspaces entry.
    const bool cieAllowed = !dev->job->noCie && ((dev->job->options & XLAT_OPT_LEVEL3) ||
                                                 ((dev->job->options & XLAT_OPT_LEVEL2) && n != 4));
    if (!convert && !(fam & (FAM_INDEXED | FAM_DEVICEN)) &&
        ((fam & FAM_SEPARATION) || ((fam & FAM_CIE) && cieAllowed && n >= 1 && n <= 4))) {
        int32_t index = -1;
        const int e = xlatRegisterColourSpace(dev, &c, &index);
        if (e && e != E_limitcheck) return e;
        if (e == 0) {
            dev->job->spaces[index].used = 1;
            dev->job->procsets |= 0x80;
            if ((fam & FAM_SEPARATION) && vmIsType(c.space, VT_ARRAY) && vmArr(c.space)->h.length > 1) {
                const VmValue name = objArrayGet(vmArr(c.space), 1);
                const uint8_t* bytes = nullptr;
                size_t length = 0;
                if (vmIsName(name)) {
                    bytes = reinterpret_cast<const uint8_t*>(nameText(name));
                    length = nameLength(name);
                } else if (vmIsType(name, VT_STRING)) {
                    bytes = vmStr(name)->chars;
                    length = size_t(vmStr(name)->h.length);
                }
                if (bytes)
                    if (int e2 = xlatNoteDocumentColorant(dev, bytes, length)) return e2;
            } else if (int e2 = xlatNoteSpaceInks(dev, dev->job->spaces[index].object, fam)) {
                return e2;
            }
            std::string t = "/S" + std::to_string(index) + " tsscs ";
            char b[64];
            if (fam & FAM_SEPARATION) {
                t += xlatFormatNumber(b, std::clamp(c.tint, 0.0f, 1.0f), 3);
                t += ' ';
            } else {
                for (int k = 0; k < n; ++k) {
                    t += xlatFormatNumber(b, c.components[k], 3);
                    t += ' ';
                }
            }
            t += "setcolor";
            if (t.size() >= sizeof out->text) return E_limitcheck;
            std::memcpy(out->text, t.c_str(), t.size() + 1);
            return 0;
        }
    }
    // Any other space: the colour as the interpreter converted it, in the
    // preferred space (device values are 0 to 65534; CMYK ones count light).
    float v[4];
    const int32_t pref = dev->job->prefSpace;
    if (pref == 1) {
        v[0] = float(c.deviceValues[DV_GRAY]) / 65534.0f;
        return deviceColour(dev, gs, out->text, sizeof out->text, v, 1, op);
    }
    if (pref == 3) {
        for (int k = 0; k < 3; ++k) v[k] = float(c.deviceValues[DV_RED + k]) / 65534.0f;
        return deviceColour(dev, gs, out->text, sizeof out->text, v, 3, op);
    }
    for (int k = 0; k < 4; ++k) v[k] = 1 - float(c.deviceValues[DV_CYAN + k]) / 65534.0f;
    return deviceColour(dev, gs, out->text, sizeof out->text, v, 4, op);
}

int xlatColoursEqual(const XlatColour* a, const XlatColour* b) {
    if (a->hasPattern != b->hasPattern) return 0;
    if (a->hasPattern &&
        (a->pattern != b->pattern || std::memcmp(a->patternMatrix, b->patternMatrix, sizeof a->patternMatrix)))
        return 0;
    return a->overprint == b->overprint && a->overprintMode == b->overprintMode && a->skip == b->skip &&
           !std::strcmp(a->text, b->text);
}

int xlatPatternColourText(XlatDevice* dev, const XlatColour* c, char* out, size_t size) {
    // The pattern space relative to the written user space: makepattern
    // puts it under the output's current matrix.
    float m[6];
    gsMatrixMultiply(m, c->patternMatrix, dev->written.inverse);
    std::string t = "[";
    char b[64];
    for (int k = 0; k < 6; ++k) {
        if (!std::isfinite(m[k])) return E_undefinedresult;
        if (std::fabs(m[k]) < 1e-6f) m[k] = 0;
        t += xlatFormatNumber(b, m[k], 5);
        if (k < 5) t += ' ';
    }
    t += "] /P" + std::to_string(c->pattern);
    // A separated page's plate body of the cell.
    if (dev->separations && c->pattern < dev->job->patternCount && dev->job->patterns[c->pattern].plates > 0) {
        char key[16];
        std::snprintf(key, sizeof key, "-%02x", unsigned(dev->plateIndex + 1));
        t += key;
    }
    XlatJob* job = dev->job;
    const bool l2 = job->options & XLAT_OPT_LEVEL2;
    if (!l2 && c->text[0]) {
        // Level 1: msp2 takes the values and the name of their operator ("0 0.6 0 /r").
        std::string values = c->text;
        const size_t op = values.find_last_of(' ');
        if (op == std::string::npos) return E_limitcheck;
        values.insert(op + 1, "/");
        t = values + " " + t + " msp2 ";
    } else {
        t += c->text[0] ? " msp3 " : " msp1 ";
        // msp3 takes the values of the colour set in front of it.
        if (c->text[0]) t = std::string(c->text) + " currentcolor " + t;
    }
    if (t.size() >= size) return E_limitcheck;
    std::memcpy(out, t.c_str(), t.size() + 1);
    job->procsets |= 0x20;
    if (l2) job->level2Used = 1;
    return 0;
}

namespace {

// "O "/"o " and "om1 "/"om0 " where they differ from the written state.
int overprintChanges(XlatDevice* dev, const XlatColour* c, bool record) {
    XlatWritten& w = dev->written;
    if (c->overprint != ((w.flags & XLAT_WS_OVERPRINT) ? 1 : 0)) {
        if (int e = text(dev, c->overprint ? "O " : "o ")) return e;
        if (record) w.flags ^= XLAT_WS_OVERPRINT;
    }
    if (c->overprintMode != ((w.flags & XLAT_WS_OPMODE) ? 1 : 0)) {
        if (int e = text(dev, c->overprintMode ? "om1 " : "om0 ")) return e;
        if (record) w.flags ^= XLAT_WS_OPMODE;
    }
    return 0;
}

}  // namespace

int xlatSetColour(XlatDevice* dev, const XlatColour* c, int procedure) {
    XlatWritten& w = dev->written;
    char pattern[sizeof w.colour];
    const char* colourText = c->text;
    if (c->hasPattern) {
        if (int e = xlatPatternColourText(dev, c, pattern, sizeof pattern)) return e;
        colourText = pattern;
    }
    if (procedure) {
        if (int e = text(dev, "{")) return e;
        if (int e = overprintChanges(dev, c, false)) return e;
        if (int e = text(dev, colourText)) return e;
        return text(dev, "}");
    }
    if (int e = overprintChanges(dev, c, true)) return e;
    if (!std::strcmp(colourText, w.colour)) return 0;
    if (int e = text(dev, colourText)) return e;
    std::snprintf(w.colour, sizeof w.colour, "%s", colourText);
    return text(dev, "\n");
}

// --- Painting ----------------------------------------------------------------------------------

namespace {

// A level 1 cell is shown as glyphs of a Type 3 font, whose drawing takes the
// colour of the show: a paint in another colour ends the glyph and begins the
// next one with that colour ("mr}]\n[{colour}{ms ... cd "), before its path
// is written. A second paint through a colour procedure, a pattern inside
// the cell or more glyphs than a font's codes cannot be written so: the cell
// is refused (10) and left to the interpreter. A fill and a stroke of two
// colours come here one at a time.
int cellColour(XlatDevice* dev, uint32_t flags) {
    const bool stroking = flags & (XLAT_PAINT_STROKE | XLAT_PAINT_SECOND_STROKE);
    const bool filling = flags & (XLAT_PAINT_FILL | XLAT_PAINT_SECOND_FILL);
    if ((flags & (XLAT_PAINT_SECOND_FILL | XLAT_PAINT_SECOND_STROKE)) ||
        (filling && stroking && !xlatColoursEqual(&dev->fillColour, &dev->strokeColour))) {
        dev->cellRefused = 1;
        return VM_NOTHANDLED;
    }
    return xlatCellGlyphColour(dev, filling ? &dev->fillColour : &dev->strokeColour);
}

}  // namespace

int xlatCellGlyphColour(XlatDevice* dev, const XlatColour* colour) {
    const XlatColour& c = *colour;
    if (c.hasPattern) {
        dev->cellRefused = 1;
        return VM_NOTHANDLED;
    }
    if (dev->cellCapture != 1 || !std::strcmp(c.text, dev->written.colour)) return 0;
    if (dev->cellGlyphs >= 255) {
        dev->cellRefused = 1;
        return VM_NOTHANDLED;
    }
    ++dev->cellGlyphs;
    // The clip levels end with the glyph: the next one writes the clip in
    // effect (the innermost level's) in a level of its own.
    PathObj* clip = dev->saves ? dev->saves->clip : nullptr;
    if (clip) pathRetain(clip);
    int err = 0;
    while (dev->saves && !err) err = xlatPopSave(dev);
    if (!err) err = text(dev, "mr}]\n[{");
    if (!err) err = text(dev, c.text);
    if (!err) err = text(dev, "}{ms ");
    if (!err) err = text(dev, dev->cellGlyph);
    if (!err) err = text(dev, "cd ");
    if (!err) {
        // Each glyph starts from the state the show gives it.
        xlatResetState(dev, dev->written.flatness, 0);
        std::snprintf(dev->written.colour, sizeof dev->written.colour, "%s", c.text);
        if (clip && !pageClip(dev, clip)) {
            const GsState* gs = gsCurrent(dev->ctx);
            err = xlatPushSave(dev, clip);
            if (!err) setAddedClip(dev->saves, clip, nullptr, gs && (gs->stateFlags & SF_EOCLIP) ? 1 : 0);
        }
    }
    if (clip) pathRelease(dev->ctx, clip);
    return err;
}

int xlatFlushPath(XlatDevice* dev, int keepPath) {
    // Text shown before the path is written before it.
    if (int e = xlatFlushText(dev)) return e;
    uint32_t flags = dev->paintFlags & 0x1f;
    int err = 0;
    if (flags && dev->pageFile && (dev->path || dev->shape) && dev->level1Cell) {
        // A fill and a stroke of two colours: each in a glyph of its colour.
        if ((flags & XLAT_PAINT_FILL) && (flags & XLAT_PAINT_STROKE) &&
            !(flags & (XLAT_PAINT_SECOND_FILL | XLAT_PAINT_SECOND_STROKE)) &&
            !xlatColoursEqual(&dev->fillColour, &dev->strokeColour)) {
            const uint32_t rest = dev->paintFlags & ~uint32_t(0x1f);
            dev->paintFlags = rest | XLAT_PAINT_FILL;
            if (int e = xlatFlushPath(dev, 1)) return e;
            dev->paintFlags = rest | XLAT_PAINT_STROKE;
            flags = XLAT_PAINT_STROKE;
        }
        err = cellColour(dev, flags);
        if (err == VM_NOTHANDLED) flags = 0, err = 0;
        if (err) return err;
    }
    if (flags && dev->pageFile && (dev->path || dev->shape)) {
        if (int e = xlatWriteOwedQ(dev)) return e;
        if (int e = xlatSelectHalftone(dev)) return e;
        if (int e = xlatSelectTransfer(dev)) return e;
        const bool stroking = flags & (XLAT_PAINT_STROKE | XLAT_PAINT_SECOND_STROKE);
        const bool filling = flags & (XLAT_PAINT_FILL | XLAT_PAINT_SECOND_FILL);
        const bool clipping = flags & XLAT_PAINT_CLIP_AFTER;
        if (stroking) err = xlatPrepareStroke(dev);
        // A dash starts where the path starts: a dashed stroke keeps the path's own segments.
        const bool dashed = stroking && dev->pen.dashCount > 0;
        if (!err)
            err = dev->path ? xlatWritePath(dev, dev->path, filling && !stroking, dashed)
                            : xlatWriteClipShape(dev, dev->shape);
        if (!err && stroking) err = xlatWriteStrokeParams(dev);
        bool same = false;
        if (!err && filling && stroking) {
            // The twice bits' procedures have no "=" form.
            same = xlatColoursEqual(&dev->fillColour, &dev->strokeColour) &&
                   !(flags & (XLAT_PAINT_SECOND_FILL | XLAT_PAINT_SECOND_STROKE));
            err = xlatSetColour(dev, &dev->fillColour, 0);
            if (!err && !same) err = xlatSetColour(dev, &dev->strokeColour, 1);
            if (!err && !same && !clipping) {
                // The stroke colour is the output's when the procedure ends.
                std::snprintf(dev->written.colour, sizeof dev->written.colour, "%s", dev->strokeColour.text);
                dev->written.flags &= ~(XLAT_WS_OVERPRINT | XLAT_WS_OPMODE);
                if (dev->strokeColour.overprint) dev->written.flags |= XLAT_WS_OVERPRINT;
                if (dev->strokeColour.overprintMode) dev->written.flags |= XLAT_WS_OPMODE;
            }
            if (!err && same) err = text(dev, "=");
        } else if (!err && filling) {
            err = xlatSetColour(dev, &dev->fillColour, 0);
        } else if (!err && stroking) {
            err = xlatSetColour(dev, &dev->strokeColour, 0);
        }
        const int rule = clipping ? dev->pathRule : dev->fillRule;
        if (!err) err = text(dev, kPaint[flags + (rule == 1 ? 32 : 0)]);
    }
    if (err) return err;
    dev->paintFlags = 0;
    if (!keepPath) {
        if (dev->path) pathRelease(dev->ctx, dev->path);
        if (dev->shape) objRelease(dev->ctx, vmVal(dev->shape));
        dev->path = nullptr;
        dev->shape = nullptr;
    }
    return 0;
}

int xlatFlushPending(XlatDevice* dev, int keepOwedQ) {
    if (int e = xlatFlushPath(dev, 0)) return e;
    // What the caller writes next is painted under the levels' clips.
    return keepOwedQ ? 0 : xlatWriteOwedQ(dev);
}

int xlatAddPaint(XlatDevice* dev, const GsState* gs, uint32_t flag) {
    XlatColour colour;
    if (int e = xlatCaptureColour(dev, gs, &colour)) return e;
    if (colour.skip) return 0;
    const uint32_t pending = dev->paintFlags;
    if (flag == XLAT_PAINT_STROKE && pending == XLAT_PAINT_FILL) {
        dev->strokeColour = colour;
        xlatCapturePen(dev, gs);
        dev->paintFlags |= XLAT_PAINT_STROKE;
        return 0;
    }
    if (pending)
        if (int e = xlatFlushPath(dev, 1)) return e;
    if (flag == XLAT_PAINT_FILL) {
        dev->fillColour = colour;
        dev->fillRule = dev->pathRule;
    } else {
        dev->strokeColour = colour;
        xlatCapturePen(dev, gs);
    }
    dev->paintFlags = flag;
    return 0;
}

int xlatNewPath(XlatDevice* dev, PathObj* path, ShapeObj* shape, int rule) {
    if (dev->paintFlags) {
        // A stroke's path comes with the stroke rule (2): the fill rule stays.
        const bool same = path ? dev->path && (dev->path == path || pathEqual(dev->path, path)) &&
                                     (rule == dev->pathRule || rule == 2)
                               : dev->shape && (dev->shape == shape || shapeEqual(dev->shape, shape));
        if (same) return 1;
        if (int e = xlatFlushPath(dev, 0)) return e;
    }
    return 0;
}

// --- The q levels ------------------------------------------------------------------------------
//
// A level is pushed when the interpreter's clip gains one, but its "q" and
// its clip are owed until something is painted under it: a level popped
// with nothing painted writes nothing.

int xlatPushSave(XlatDevice* dev, PathObj* clip) {
    if (dev->saveDepth >= kMaxSaveDepth) return E_limitcheck;
    auto* r = static_cast<XlatSaveRecord*>(memAllocZero(dev->ctx, sizeof(XlatSaveRecord)));
    if (!r) return E_VMerror;
    r->state = dev->written;
    r->lastWidth = dev->lastWidth;
    r->clip = clip;
    if (clip) pathRetain(clip);
    r->below = dev->saves;
    dev->saves = r;
    ++dev->saveDepth;
    return 0;
}

void xlatFreeClipChain(XlatDevice* dev, XlatSaveRecord* r) {
    if (r->clip) pathRelease(dev->ctx, r->clip);
    if (r->addPath) pathRelease(dev->ctx, r->addPath);
    if (r->addShape) objRelease(dev->ctx, vmVal(r->addShape));
    r->clip = r->addPath = nullptr;
    r->addShape = nullptr;
}

void xlatFreeSaveRecord(XlatDevice* dev, XlatSaveRecord* r) {
    if (!r) return;
    xlatFreeClipChain(dev, r);
    memFree(dev->ctx, r);
}

int xlatReplayState(XlatDevice* dev, XlatSaveRecord* r) {
    if (!r || r->qCount) return 0;
    // The levels below are written first: this q saves what they set.
    if (int e = xlatReplayState(dev, r->below)) return e;
    if (!dev->pageFile) return 0;
    r->state = dev->written;
    r->lastWidth = dev->lastWidth;
    if (int e = text(dev, "q\n")) return e;
    r->qCount = 1;
    if (r->addPath || r->addShape) {
        if (int e = writeClipOf(dev, r->addPath, r->addShape, r->addRule)) return e;
        if (r->addPath) pathRelease(dev->ctx, r->addPath);
        if (r->addShape) objRelease(dev->ctx, vmVal(r->addShape));
        r->addPath = nullptr;
        r->addShape = nullptr;
    }
    return 0;
}

int xlatWriteOwedQ(XlatDevice* dev) { return xlatReplayState(dev, dev->saves); }

int xlatPopSaveQuiet(XlatDevice* dev) {
    XlatSaveRecord* r = dev->saves;
    if (!r || r->qCount) return 0;
    // Nothing was written inside: the output's state is the level below's.
    dev->saves = r->below;
    --dev->saveDepth;
    xlatFreeSaveRecord(dev, r);
    return 0;
}

int xlatPopSave(XlatDevice* dev) {
    XlatSaveRecord* r = dev->saves;
    if (!r) return 0;
    // Text pending inside the level is drawn before the level ends.
    if (int e = xlatFlushText(dev)) return e;
    if (!r->qCount) return xlatPopSaveQuiet(dev);
    if (int e = text(dev, "Q\n")) return e;
    dev->written = r->state;
    dev->lastWidth = r->lastWidth;
    dev->saves = r->below;
    --dev->saveDepth;
    xlatFreeSaveRecord(dev, r);
    return 0;
}

int xlatRestoreToSave(XlatDevice* dev, XlatSaveRecord* to) {
    while (dev->saves && dev->saves != to)
        if (int e = xlatPopSave(dev)) return e;
    return 0;
}

int xlatUnwindToSave(XlatDevice* dev, XlatSaveRecord* to) {
    if (int e = xlatRestoreToSave(dev, to)) return e;
    return dev->saves ? xlatPopSave(dev) : 0;
}

void xlatReleaseMirror(XlatDevice* dev) {
    xlatFreeSaves(dev);
    xlatReleasePen(dev);
    xlatForgetTransfer(dev);
    xlatForgetHalftone(dev);
    xlatForgetPatternColour(dev);
}

void xlatForgetPatternColour(XlatDevice* dev) {
    ColourRecord& r = dev->patternColour;
    colourRelease(dev->ctx, &r);
    r = ColourRecord{};
    r.space = r.colorantName = r.pattern = r.attributes = VM_NULL;
}

void xlatFreeSaves(XlatDevice* dev) {
    while (XlatSaveRecord* r = dev->saves) {
        dev->saves = r->below;
        xlatFreeSaveRecord(dev, r);
    }
    dev->saveDepth = 0;
    dev->opiLevels = 0;
    dev->opiOwed = 0;
}

int xlatCloseSaves(XlatDevice* dev) {
    if (int e = xlatFlushPath(dev, 0)) return e;
    while (dev->saves)
        if (int e = xlatPopSave(dev)) return e;
    return 0;
}

int xlatSyncSaves(XlatDevice* dev, PathObj* clip) {
    if (int e = xlatFlushPath(dev, 0)) return e;
    XlatSaveRecord* found = nullptr;
    for (XlatSaveRecord* r = dev->saves; r; r = r->below)
        if (r->clip == clip) {
            found = r;
            break;
        }
    if (int e = xlatRestoreToSave(dev, found)) return e;
    if (found || pageClip(dev, clip)) return 0;
    // A clip the levels do not hold: owed whole in a level of its own.
    if (int e = xlatPushSave(dev, clip)) return e;
    const GsState* gs = gsCurrent(dev->ctx);
    setAddedClip(dev->saves, clip, nullptr, (gs->stateFlags & SF_EOCLIP) ? 1 : 0);
    return 0;
}

int xlatClipPath(XlatDevice* dev, int kind) {
    const GsState* gs = gsCurrent(dev->ctx);
    PathObj* now = gs->clip;
    // Text shown before the clip is drawn under the clip it was shown in.
    if (kind == 0 || kind == 2)
        if (int e = xlatFlushText(dev)) return e;
    if (kind == 0) {
        if (!dev->path && !dev->shape) return 0;
        if (dev->paintFlags)
            if (int e = xlatFlushPath(dev, 1)) return e;
        if (pageClip(dev, dev->path) && !dev->shape) return 0;
        if (int e = xlatPushSave(dev, now)) return e;
        setAddedClip(dev->saves, dev->path, dev->shape, dev->pathRule);
        return 0;
    }
    if (kind == 2) {
        if (dev->paintFlags)
            if (int e = xlatFlushPath(dev, 1)) return e;
        PathObj* path = dev->path;
        ShapeObj* shape = dev->shape;
        if (path) pathRetain(path);
        if (shape) objAddRef(vmVal(shape));
        int err = xlatRestoreToSave(dev, nullptr);
        if (!err && !((path && pageClip(dev, path)) || (!path && !shape))) {
            err = xlatPushSave(dev, now);
            if (!err) setAddedClip(dev->saves, path, shape, dev->pathRule);
        }
        if (path) pathRelease(dev->ctx, path);
        if (shape) objRelease(dev->ctx, vmVal(shape));
        return err;
    }
    return xlatSyncSaves(dev, now);
}
