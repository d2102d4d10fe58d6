// The pending path, clip and painting operators, line parameters and the
// coordinate transforms of a content stream.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "distprivate.h"
#include "fonts.h"
#include "graphics.h"

namespace {

int put(VmContext* ctx, DistContent* content, const char* text) { return distWriteContentString(ctx, content, text); }

// True when b and c are zero or a and d are zero, so an upright rectangle stays upright after the
// transform and can be written with re.
bool keepsAxes(const float* m) { return (m[1] == 0 && m[2] == 0) || (m[0] == 0 && m[3] == 0); }
// The quarter-turn case of keepsAxes, where x and y change places. An all-zero matrix passes
// keepsAxes but not this test.
bool rotatedAxes(const float* m) { return !(m[1] == 0 && m[2] == 0) && m[0] == 0 && m[3] == 0; }

// At PDF/A level 0 the value passes unchanged. At any other level it is held to ±32767, so 40000
// becomes 32767. It works on values already in the content's space, after the transform.
float clampForPdfa(DistContent* content, float v) {
    if (!distPdfAMode(content->job)) return v;
    return v > 32767.0f ? 32767.0f : v < -32767.0f ? -32767.0f : v;
}

// Gives back the references held on the pending path and shape. Clearing the pointers makes a
// second call harmless. paintMode is left as it is.
void releasePending(VmContext* ctx, DistContent* content) {
    if (content->pendingPath) pathRelease(ctx, content->pendingPath);
    if (content->pendingShape) shapeReleaseRef(ctx, content->pendingShape);
    content->pendingPath = nullptr;
    content->pendingShape = nullptr;
}

bool dashInForce(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return gs && gs->dash && gs->dash->count > 0;
}

// Bands run from their own y to the y of the next one, so the last band only supplies an end.
// Within a band the x values are start and end pairs: y 0 with x 0, 10, 20, 30 followed by a band
// at y 5 gives the rectangles (0,0)-(10,5) and (20,0)-(30,5).
int writeShape(VmContext* ctx, DistContent* content, ShapeObj* s) {
    // re closes its own subpath, so the painting operator has nothing left to close.
    content->flags &= ~DIST_CONTENT_CLOSE_ON_PAINT;
    const int painting = content->paintMode & 3;
    // One rectangle of the bounds replaces the bands here, but not when a stroke is painted, since
    // a stroke would show the outline of that box.
    if (content->sameAsClip && (painting == 0 || painting == 3))
        return distWriteRect(ctx, content, float(s->xmin), float(s->ymin), float(s->xmax), float(s->ymax));
    for (int32_t r = 0; r + 1 < s->bandCount; ++r) {
        const ShapeBand& row = s->bands[r];
        const float y0 = float(row.y), y1 = float(s->bands[r + 1].y);
        for (int32_t k = 0; k + 1 < row.count; k += 2)
            if (int e = distWriteRect(ctx, content, float(row.x[k]), y0, float(row.x[k + 1]), y1)) return e;
    }
    return 0;
}

bool samePoint(float ax, float ay, float bx, float by) { return ax == bx && ay == by; }

int point(VmContext* ctx, DistContent* content, float x, float y, const char* op) {
    if (int e = distWritePoint(ctx, content, x, y)) return e;
    return put(ctx, content, op);
}

}  // namespace

// The transform comes first, so a failure there returns E_rangecheck before either number is
// written. Both coordinates are then clamped separately and written with four decimals.
int distWritePoint(VmContext* ctx, DistContent* content, float x, float y) {
    float ux = 0, uy = 0;
    if (!gsMatrixTransform(content->matrix, x, y, &ux, &uy)) return E_rangecheck;
    if (int e = distWriteNumber(ctx, content, double(clampForPdfa(content, ux)), 4)) return e;
    return distWriteNumber(ctx, content, double(clampForPdfa(content, uy)), 4);
}

// The corner is transformed as a point but the size as a distance, so the matrix's translation
// does not enter width and height. Either may come out negative, which re accepts; distWritePath
// relies on that for rectangles of a quarter-turned matrix.
int distWriteRect(VmContext* ctx, DistContent* content, float x0, float y0, float x1, float y1) {
    if (int e = distWritePoint(ctx, content, x0, y0)) return e;
    float w = 0, h = 0;
    if (!gsMatrixDTransform(content->matrix, x1 - x0, y1 - y0, &w, &h)) return E_rangecheck;
    if (int e = distWriteNumber(ctx, content, double(clampForPdfa(content, w)), 4)) return e;
    if (int e = distWriteNumber(ctx, content, double(clampForPdfa(content, h)), 4)) return e;
    return put(ctx, content, "re\n");
}

int distWriteClipShape(VmContext* ctx, DistContent* content) {
    ShapeObj* s = content->pendingShape;
    return s ? writeShape(ctx, content, s) : 0;
}

// Looks for three or four joined lines followed by a close, starting at first. Returns 10 and
// fills the outputs on a match, else 0 with the outputs untouched. Lines (0,0)-(10,0),
// (10,0)-(10,5), (10,5)-(0,5) and a close give x 0, y 0, w 10, h 5 and used 4.
int distFindPathRect(VmContext* ctx, DistContent* content, PathObj* path, int first, float* x, float* y, float* w, float* h,
                     int* used) {
    const float* m = content->matrix;
    if (!keepsAxes(m)) return 0;
    // Four lines have five end points. The fifth must equal the first, which is checked once the
    // close has been found.
    float P[5][2];
    int lines = 0, k = first;
    for (; k < path->count && path->kinds[k] == SEG_LINE; ++k) {
        const PathSlot& s = path->slots[k];
        if (lines == 4) return 0;
        if (lines > 0 && !samePoint(s.p[0], s.p[1], P[lines][0], P[lines][1])) return 0;
        P[lines][0] = s.p[0];
        P[lines][1] = s.p[1];
        P[lines + 1][0] = s.p[2];
        P[lines + 1][1] = s.p[3];
        ++lines;
    }
    // Three lines are enough because the close draws the fourth side.
    if (k >= path->count || path->kinds[k] != SEG_CLOSE || lines < 3) return 0;
    if (lines == 4 && !samePoint(P[4][0], P[4][1], P[0][0], P[0][1])) return 0;
    float rx, ry, rw, rh;
    if (P[0][1] == P[1][1]) {
        if (P[2][1] != P[3][1] || P[3][0] != P[0][0] || P[2][0] != P[1][0]) return 0;
        rx = P[0][0];
        ry = P[0][1];
        rw = P[1][0] - P[0][0];
        rh = P[2][1] - P[0][1];
    } else if (P[0][0] == P[1][0]) {
        if (P[2][0] != P[3][0] || P[3][1] != P[0][1] || P[2][1] != P[1][1]) return 0;
        const int painting = content->paintMode & 3;
        // When the first side is vertical the rectangle starts at the second corner instead of the
        // first. A dash pattern would then begin somewhere else, so a dashed stroke keeps its
        // lines.
        if ((painting == 1 || painting == 2) && dashInForce(ctx)) return 0;
        // For corners (0,5), (0,0), (10,0), (10,5) this gives x 0, y 0, w 10, h 5: another
        // starting corner, but the same direction round.
        rx = P[1][0];
        ry = P[1][1];
        rw = P[2][0] - P[1][0];
        rh = P[0][1] - P[1][1];
    } else {
        return 0;
    }
    // re draws its first side along the content's x axis, which is user y under a quarter turn,
    // and that would reverse the direction round the rectangle. Starting from the other side with
    // a negative width restores it: x 0, w 10 becomes x 10, w -10. Direction matters to a nonzero
    // winding fill.
    if (rotatedAxes(m)) {
        rx += rw;
        rw = -rw;
    }
    *x = rx;
    *y = ry;
    *w = rw;
    *h = rh;
    *used = lines + 1;
    return 10;
}

// Writes only the path construction operators; the painting operator is the caller's. Lines and
// curves carry their own start point, so a move is written when no subpath is open. Whether the
// last subpath is closed is reported through DIST_CONTENT_CLOSE_ON_PAINT, which the caller may
// also set beforehand.
int distWritePath(VmContext* ctx, DistContent* content) {
    PathObj* p = content->pendingPath;
    if (!p) return 0;
    const int n = p->count;
    if (n == 0 && p->shape) return writeShape(ctx, content, p->shape);
    if (n > 0 && p->kinds[n - 1] == SEG_CLOSE) content->flags |= DIST_CONTENT_CLOSE_ON_PAINT;
    const bool closing = content->flags & DIST_CONTENT_CLOSE_ON_PAINT;
    // The bounds are stored as xmin, xmax, ymin, ymax and no longer tell at which corner the path
    // began, so a dash rules this shortcut out.
    if (closing && pathIsRectangle(p) && !dashInForce(ctx) && keepsAxes(content->matrix))
        return distWriteRect(ctx, content, p->bounds[0], p->bounds[2], p->bounds[1], p->bounds[3]);
    if (n == 1 && p->kinds[0] == SEG_CLOSE) return point(ctx, content, p->slots[0].p[2], p->slots[0].p[3], "m\n");
    int end = n;  // segments written: [0, end)
    if (closing && n > 0 && p->kinds[n - 1] == SEG_CLOSE) {
        end = n - 1;
        // A last line back to the subpath's start is the closing operator's too.
        const PathSlot& close = p->slots[n - 1];
        // A triangle of lines A-B, B-C, C-A and a close has n 4. The close brings end to 3 and
        // this test to 2, leaving a move to A and lines to B and C; the painting operator draws
        // the last side.
        if (end > 0 && p->kinds[end - 1] == SEG_LINE && samePoint(p->slots[end - 1].p[2], p->slots[end - 1].p[3], close.p[2], close.p[3]))
            --end;
    }
    bool open = false, wrote = false;
    float last[2] = {0, 0};
    const bool adapter = KPL::domAdapterActive(ctx);
    for (int i = 0; i < end; ++i) {
        const uint8_t kind = p->kinds[i];
        const PathSlot& s = p->slots[i];
        if (kind == SEG_END) {
            open = false;
            continue;
        }
        if (kind == SEG_LINE || kind == SEG_CURVE) {
            if (kind == SEG_CURVE && i + 1 >= n) break;  // a truncated curve
            // Within an open subpath, a segment that does not start at the last point is joined to
            // it by a line, not a move. Only SEG_END, SEG_CLOSE or a rectangle written whole leads
            // to a new move.
            if (open && !samePoint(s.p[0], s.p[1], last[0], last[1])) {
                if (int e = point(ctx, content, s.p[0], s.p[1], "l\n")) return e;
            } else if (!open) {
                float rx, ry, rw, rh;
                int used = 0;
                if (kind == SEG_LINE && adapter && distFindPathRect(ctx, content, p, i, &rx, &ry, &rw, &rh, &used) == 10) {
                    if (int e = distWriteRect(ctx, content, rx, ry, rx + rw, ry + rh)) return e;
                    wrote = true;
                    // The loop's own increment steps over the last of the used segments. The
                    // search reads up to the path's count, so it can match a close that was cut
                    // off above and leave i past end, which ends the loop.
                    i += used - 1;
                    continue;
                }
                if (int e = point(ctx, content, s.p[0], s.p[1], "m\n")) return e;
            }
            wrote = true;
            open = true;
            if (kind == SEG_LINE) {
                if (int e = point(ctx, content, s.p[2], s.p[3], "l\n")) return e;
                last[0] = s.p[2];
                last[1] = s.p[3];
                continue;
            }
            // A curve takes two slots: the first holds the start and first control point, the
            // second holds the second control point and the end. The extra increment below skips
            // the second slot.
            const PathSlot& t = p->slots[i + 1];
            int e;
            // v leaves out a first control point equal to the current point, and y a second one
            // equal to the end point. Other curves need all three points of c.
            if (samePoint(s.p[2], s.p[3], s.p[0], s.p[1])) {
                e = distWritePoint(ctx, content, t.p[0], t.p[1]);
                if (!e) e = point(ctx, content, t.p[2], t.p[3], "v\n");
            } else if (samePoint(t.p[0], t.p[1], t.p[2], t.p[3])) {
                e = distWritePoint(ctx, content, s.p[2], s.p[3]);
                if (!e) e = point(ctx, content, t.p[2], t.p[3], "y\n");
            } else {
                e = distWritePoint(ctx, content, s.p[2], s.p[3]);
                if (!e) e = distWritePoint(ctx, content, t.p[0], t.p[1]);
                if (!e) e = point(ctx, content, t.p[2], t.p[3], "c\n");
            }
            if (e) return e;
            last[0] = t.p[2];
            last[1] = t.p[3];
            ++i;
            continue;
        }
        if (kind == SEG_CLOSE) {
            if (!open) {
                if (int e = point(ctx, content, s.p[2], s.p[3], "m\n")) return e;
            }
            wrote = true;
            // If this is the last segment to be written, as when a path ends in two closes, h is
            // left to the painting operator, since the flag is already set.
            open = false;
            if (i != end - 1)
                if (int e = put(ctx, content, "h\n")) return e;
            continue;
        }
        // Glyph markers write nothing.
    }
    // The painting or clipping operator that follows needs a path, so an empty one becomes a
    // zero-size rectangle, at the first segment's start if there is one, else at the origin.
    if (!wrote) {
        float x = 0, y = 0;
        if (n > 0 && p->kinds[0] != SEG_END && p->kinds[0] != SEG_GLYPH) {
            x = p->slots[0].p[0];
            y = p->slots[0].p[1];
        }
        return distWriteRect(ctx, content, x, y, x, y);
    }
    return 0;
}

// The low two bits of paintMode select fill (0), stroke (1), both (2) or neither (3), and bit 4
// adds a clip. Thus 3 means nothing is owed, while 7 is a clip without painting. The order is
// fixed by PDF: the owed save first, then the end of the text object and the colours, because
// neither may come between a path and its painting operator.
int distPaintPending(VmContext* ctx, DistContent* content, DeviceNode* node) {
    if (content->paintMode == 3) {
        releasePending(ctx, content);
        return 0;
    }
    if (int e = distWritePendingSave(ctx, content)) return e;
    const int shown = distPaintGlyphPath(ctx, content, node);
    // 10 means the glyphs were shown as text and the pending path has been released, so no outline
    // follows.
    if (shown == 10) return 0;
    if (shown) return shown;
    if (int e = distEndText(ctx, content)) return e;
    const int painting = content->paintMode & 3;
    if (painting == 0 || painting == 2)
        if (int e = distWriteFillColour(ctx, content, nullptr)) return e;
    if (painting == 1 || painting == 2)
        if (int e = distWriteStrokeColour(ctx, content, nullptr)) return e;
    content->flags &= ~DIST_CONTENT_CLOSE_ON_PAINT;
    int e = 0;
    if (content->pendingPath) {
        // A fill closes open subpaths by itself, so the path may be treated as closed from the
        // start. That lets distWritePath use re for a rectangle without a final close.
        if (painting == 0) content->flags |= DIST_CONTENT_CLOSE_ON_PAINT;
        e = distWritePath(ctx, content);
    } else if (content->pendingShape) {
        e = distWriteClipShape(ctx, content);
    } else {
        content->paintMode = 3;
        return 0;
    }
    releasePending(ctx, content);
    if (e) return e;
    // W must stand between the path and its painting operator, and the new clip takes effect after
    // that operator.
    if (content->paintMode & 4)
        if (int e2 = put(ctx, content, content->clipRule == 1 ? "W* " : "W ")) return e2;
    const bool close = content->flags & DIST_CONTENT_CLOSE_ON_PAINT;
    const bool evenOdd = content->fillRule == 1;
    // Indexed by closing, even-odd rule and painting. A closed path with the even-odd rule and
    // painting 2 gives b*. The fill and n columns do not change with closing, as neither needs an
    // explicit close.
    static const char* const kOps[2][2][4] = {{{"f\n", "S\n", "B\n", "n\n"}, {"f*\n", "S\n", "B*\n", "n\n"}},
                                              {{"f\n", "s\n", "b\n", "n\n"}, {"f*\n", "s\n", "b*\n", "n\n"}}};
    e = put(ctx, content, kOps[close][evenOdd][painting]);
    content->fillRule = 0;
    content->paintMode = 3;
    return e;
}

// Paints what is pending and ends the text object, so that other content can follow. With
// saveAside the owed save is hidden from distPaintPending and put back afterwards, even on an
// error. The clip bit is dropped for good: 7 becomes 3, and the path is then released unpainted.
int distSyncContent(VmContext* ctx, DistContent* content, DeviceNode* node, int saveAside) {
    const uint32_t saved = content->flags & DIST_CONTENT_SAVE_PENDING;
    if (saveAside) {
        content->flags &= ~DIST_CONTENT_SAVE_PENDING;
        content->paintMode &= ~4;
    }
    int e = 0;
    if (content->pendingPath) e = distPaintPending(ctx, content, node);
    if (!e) e = distEndText(ctx, content);
    if (saveAside) content->flags |= saved;
    return e;
}

double distLineScale(const DistContent* content, const GsState* gs, bool* keepsAngles) {
    // User space to the content's user space: a width has one length there only when this keeps
    // angles (within what the written numbers and the inverses round away).
    float r[6];
    gsMatrixMultiply(r, gs->sp.dm, content->matrix);
    const double a = r[0], b = r[1], c = r[2], d = r[3];
    const double size = std::fabs(a) + std::fabs(b) + std::fabs(c) + std::fabs(d);
    const double tolerance = 1e-4 * size;
    // The first case is a rotation with even scaling (a = d, b = -c), the second the same with a
    // reflection (a = -d, b = c). A matrix of zeros counts as neither.
    const bool conformal = size > 0 && ((std::fabs(a - d) <= tolerance && std::fabs(b + c) <= tolerance) ||
                                        (std::fabs(a + d) <= tolerance && std::fabs(b - c) <= tolerance));
    if (keepsAngles) *keepsAngles = conformal;
    const double det = std::fabs(a * d - b * c);
    // The root of the determinant is the mean scale: 2 across and 8 up gives 4. A matrix that
    // flattens everything has determinant 0, so a mean of the coefficients stands in and the width
    // does not vanish.
    const double s = det > 0 ? std::sqrt(det) : std::sqrt((a * a + b * b + c * c + d * d) / 2);
    return double(content->lineWidthScale) * s;
}

// Writes the parameters whose bits are set in changed and records each in the content's written
// fields. Dash and width are multiplied by the line scale, while cap, join, flatness and miter
// limit go out unscaled.
int distWriteLineState(VmContext* ctx, DistContent* content, uint32_t changed) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return E_undefined;
    const double s = distLineScale(content, gs, nullptr);
    bool any = false;
    char* line = content->line;
    auto number = [&](double v, int decimals, const char* op) {
        if (int e = distWriteNumber(ctx, content, v, decimals)) return e;
        any = true;
        return put(ctx, content, op);
    };
    if (changed & DIST_LINE_CAP) {
        content->writtenCap = gsCap(gs);
        std::snprintf(line, sizeof content->line, "%d J ", content->writtenCap);
        if (int e = put(ctx, content, line)) return e;
        any = true;
    }
    if (changed & DIST_LINE_JOIN) {
        content->writtenJoin = gsJoin(gs);
        std::snprintf(line, sizeof content->line, "%d j ", content->writtenJoin);
        if (int e = put(ctx, content, line)) return e;
        any = true;
    }
    if (changed & DIST_LINE_FLATNESS) {
        content->writtenFlatness = gs->sp.flatness;
        if (int e = number(double(gs->sp.flatness), 4, "i ")) return e;
    }
    if (changed & DIST_LINE_MITER) {
        content->writtenMiterLimit = gs->sp.miterLimit;
        if (int e = number(double(gs->sp.miterLimit), 4, "M ")) return e;
    }
    if (changed & (DIST_LINE_DASH | DIST_LINE_ALL)) {
        content->writtenDash = gs->sp.dashSerial;
        const DashBlock* d = gs->dash;
        if (d && d->count > 0) {
            if (int e = put(ctx, content, "[")) return e;
            for (int32_t k = 0; k < d->count; ++k) {
                double v = std::floor(double(d->lengths[k]) * s * 10000 + 0.5) / 10000;
                // PDF does not allow a dash array of zeros only. A length of 0.00004 after scaling
                // rounds to 0 at four decimals and is written as 0.0001.
                if (v == 0) v = 0.0001;
                if (int e = distWriteNumber(ctx, content, v, 4)) return e;
            }
            if (int e = put(ctx, content, "]")) return e;
            if (int e = number(double(d->offset) * s, 2, "d ")) return e;
        } else if (changed & DIST_LINE_DASH) {
            if (int e = put(ctx, content, "[]0 d ")) return e;
            any = true;
        }
    }
    if (changed & (DIST_LINE_WIDTH | DIST_LINE_ALL)) {
        // The graphics state holds half the width: 0.5 at scale 2 is written as 2. The recorded
        // value is the scaled one.
        const double w = 2 * s * double(gs->sp.halfWidth);
        content->writtenLineWidth = float(w);
        if (int e = number(w, 4, "w ")) return e;
    }
    return any ? put(ctx, content, "\n") : 0;
}

namespace {

// All six numbers are tested before the first is written, so a bad matrix leaves no stray operands
// in the stream. PDF has no notation for infinity or NaN.
int writeMatrix(VmContext* ctx, DistContent* content, const float* m, const char* op) {
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(m[k])) return E_rangecheck;
    if (int e = distWriteMatrix(ctx, content, m)) return e;
    return put(ctx, content, op);
}

}  // namespace

int distWriteConcat(VmContext* ctx, DistContent* content, const float* matrix) {
    // cm is not allowed inside a text object.
    if (int e = distEndText(ctx, content)) return e;
    // This has to come before the loop, because an infinite coefficient stays infinite however
    // often it is divided by 8.
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(matrix[k])) return E_rangecheck;
    float m[6];
    for (int k = 0; k < 6; ++k) m[k] = matrix[k];
    // Each split divides by 8, so finite coefficients need at most a few dozen rounds.
    int splits = 0;
    for (;;) {
        bool big = false, tiny = false;
        for (int k = 0; k < 4; ++k) {
            const float a = std::fabs(m[k]);
            big = big || a >= 32767.0f;
            tiny = tiny || (a != 0 && a < 0.01f);
        }
        // Splitting stops once a nonzero coefficient is below 0.01, even if another is still too
        // big, so that small ones keep their digits. With 100000 and 0.05, one round gives 12500
        // and 0.00625 and ends there.
        if (!big || tiny) break;
        // The translation is not divided. The scalings by 8 written afterwards apply ahead of this
        // matrix and have no offset of their own, so they restore the first four numbers and leave
        // the last two alone.
        for (int k = 0; k < 4; ++k) m[k] /= 8;
        ++splits;
    }
    if (int e = writeMatrix(ctx, content, m, "cm\n")) return e;
    static const float kEight[6] = {8, 0, 0, 8, 0, 0};
    for (int k = 0; k < splits; ++k)
        if (int e = writeMatrix(ctx, content, kEight, "cm\n")) return e;
    return 0;
}

// Tm replaces the text matrix instead of multiplying it, so a large matrix cannot be split in
// steps as in distWriteConcat.
int distWriteTextMatrix(VmContext* ctx, DistContent* content, const float* matrix) {
    return writeMatrix(ctx, content, matrix, "Tm\n");
}

// --- Glyph outlines shown again as text -----------------------------------------------------

namespace {

// A .notdef glyph: named so, glyph index 0, or code 0 of a glyph without a selector (a CID).
bool isNotdef(const CharpathGlyphDetails& d) {
    if (vmIsName(d.selector)) return nameLength(d.selector) == 7 && std::memcmp(nameText(d.selector), ".notdef", 7) == 0;
    if (vmIsInt(d.selector)) return vmIntOf(d.selector) == 0;
    return d.selector == VM_NULL && d.code == 0;
}

}  // namespace

// The first pass only checks: a segment drawn inside a .notdef glyph, or outside any glyph, fails
// with E_invalidfont before anything is shown. A .notdef glyph without an outline is tolerated,
// and the second pass removes it from a copy, so the caller's path stays whole.
int distBlockNotdefGlyphs(VmContext* ctx, PathObj* path, DistContent* content, DeviceNode* node) {
    bool inGlyph = false, inNotdef = false, found = false;
    for (int i = 0; i < path->count; ++i) {
        const uint8_t k = path->kinds[i];
        if (k == SEG_GLYPH) {
            const PathGlyphSlot* g = pathGlyph(path, i);
            // Glyph markers come in pairs, and the closing one has a null font.
            if (g->font == VM_NULL) {  // closing
                inGlyph = inNotdef = false;
                continue;
            }
            CharpathGlyphDetails d;
            if (!charpathGlyphDetails(g->second, &d)) return E_typecheck;
            inGlyph = true;
            inNotdef = isNotdef(d);
            found = found || inNotdef;
            continue;
        }
        if (k == SEG_END) continue;
        if (inNotdef) {
            distSetMessage(ctx, distPdfXMode(content->job)   ? "PDF/X: Regular text references marking notdef glyph - blocking"
                                : distPdfAMode(content->job) ? "PDF/A: Regular text references marking notdef glyph - blocking"
                                                             : "Regular text references marking notdef glyph - blocking");
            return E_invalidfont;
        }
        if (!inGlyph) return E_invalidfont;
    }
    if (!found) return devShowPathGlyphs(ctx, path, node);
    // The path without its .notdef glyphs, from opening to closing segment.
    PathObj* kept = pathCopy(ctx, path, 0);
    if (!kept) return E_VMerror;
    int to = 0;
    bool drop = false;
    for (int i = 0; i < kept->count; ++i) {
        const uint8_t k = kept->kinds[i];
        bool closing = false;
        if (k == SEG_GLYPH) {
            PathGlyphSlot* g = pathGlyph(kept, i);
            CharpathGlyphDetails d;
            if (g->font != VM_NULL) drop = charpathGlyphDetails(g->second, &d) && isNotdef(d);
            else closing = true;
            if (drop) {
                // A dropped slot is overwritten or falls beyond the new count, where pathRelease
                // no longer reaches it, so its references are given back here.
                objRelease(ctx, g->font);
                objRelease(ctx, g->second);
            }
        }
        if (!drop) {
            kept->kinds[to] = k;
            kept->slots[to] = kept->slots[i];
            ++to;
        }
        // Reset only after the closing marker has been handled, so that both markers of a dropped
        // glyph go.
        if (closing) drop = false;
    }
    kept->count = to;
    kept->annCount = 0;
    const int e = devShowPathGlyphs(ctx, kept, node);
    pathRelease(ctx, kept);
    return e;
}

namespace {

// Whether a device below the node has a showGlyphs procedure to take the
// glyphs of a char path again as text ("@null" takes them only to drop them).
bool glyphsTakenBelow(VmContext* ctx, DeviceNode* node) {
    // The search starts under the node, so the layer does not find itself. Without a node it
    // starts at the head of the chain.
    for (DeviceNode* n = node ? node->next : devHead(ctx); n; n = n->next) {
        if (n->desc && (n->desc->flags & DEV_NULL)) return false;
        if (n->desc && n->desc->showGlyphs) return true;
    }
    return false;
}

}  // namespace

// Returns 0 when the outlines are still to be painted, 10 when the glyphs were shown, or an error.
// In the last two cases the pending path has been used up.
int distPaintGlyphPath(VmContext* ctx, DistContent* content, DeviceNode* node) {
    PathObj* p = content->pendingPath;
    if (!p || (content->flags & DIST_CONTENT_GLYPHS_AS_PATH) || distGlyphOutlineCount(ctx, p) == 0) return 0;
    // Shown to nothing, the glyphs would be lost: their outlines are painted.
    if (!glyphsTakenBelow(ctx, node)) return 0;
    content->savedPaintMode = content->paintMode;
    content->flags |= DIST_CONTENT_GLYPH_REPLAY;
    // Showing the glyphs runs the device chain. With the path taken out and paintMode at 3, a
    // nested paint of this content finds nothing pending and cannot paint or release the path a
    // second time; the local pointer now holds the reference.
    content->pendingPath = nullptr;
    content->paintMode = 3;
    uint32_t paintFlags = 0;
    // If the flags cannot be read, none count as set, and the PDF/X and PDF/A levels alone decide.
    if (KPL::domJobGetPaintFlags(ctx, &paintFlags) != 0) paintFlags = 0;
    const bool block = distPdfXMode(content->job) == 4 || distPdfAMode(content->job) == 2 || (paintFlags & 0x400);
    const int e = block ? distBlockNotdefGlyphs(ctx, p, content, node) : devShowPathGlyphs(ctx, p, node);
    pathRelease(ctx, p);
    content->flags &= ~DIST_CONTENT_GLYPH_REPLAY;
    content->savedPaintMode = 0;
    return e ? e : 10;
}
