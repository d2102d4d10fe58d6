// Glyph runs on the "@dist" layer: a show offered whole becomes the pending
// run (font record, bytes, text matrix, extra advances, displacements); its
// glyph masks decide whether it stays, and commit it, segment by segment.
#include <cmath>
#include <cstring>

#include "disttextrun.h"
#include "distprivate.h"
#include "fonts.h"
#include "graphics.h"
#include "vmnames.h"

namespace {

DistContent* contentOf(DeviceNode* node) { return static_cast<DistContent*>(node->priv); }

bool isNotdefName(VmValue v) {
    return vmIsName(v) && nameLength(v) == 7 && std::memcmp(nameText(v), ".notdef", 7) == 0;
}

// A glyph of the masks that the font marks as missing: named .notdef, or glyph index 0.
bool notdefGlyph(const GlyphPlacement& p) {
    // A mask without a glyph record is not taken for missing, so callers that look for a mark that
    // is not notdef count it as one.
    if (!p.glyph) return false;
    const auto* t = reinterpret_cast<const TextGlyph*>(p.glyph);
    if (vmIsName(t->selector)) return isNotdefName(t->selector);
    return vmIsInt(t->selector) && vmIntOf(t->selector) == 0;
}

// The clip in force covers nothing.
bool clipEmpty(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->clip) return false;
    PathObj* p = gs->clip;
    if (p->count > 0) {
        // The box is worked out lazily, so its validity bit has to be tested before the bounds are
        // read. They lie as xmin, xmax, ymin, ymax, and a box of zero width or height counts as
        // empty: 10, 10, 0, 50 covers nothing.
        if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
        return !(p->bounds[0] < p->bounds[1] && p->bounds[2] < p->bounds[3]);
    }
    // A clip without path elements is judged by its shape alone. One with neither elements nor
    // shape is not called empty here.
    return p->shape && p->shape->bandCount == 0;
}

// The glyphs' box meets the clip: 1, 0, or an error code when negative.
int meetsClip(VmContext* ctx, ShapeObj* box) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->clip) return 1;
    PathObj* p = gs->clip;
    // A clip held purely as a shape has no path box to compare with, so the answer comes from
    // intersecting the shapes. The result is a new reference, which is released before returning.
    if (p->shape && p->count == 0) {
        if (p->shape->bandCount == 0) return 0;
        const VmValue r = shapeIntersect(ctx, box, p->shape, 0);
        // The failure code is negated so that it cannot be confused with the answers 0 and 1;
        // commitOne turns it back.
        if (vmIsCode(r)) return -int(r);
        ShapeObj* s = shapeOf(r);
        const int meets = shapeIsEmpty(s) ? 0 : 1;
        shapeReleaseRef(ctx, s);
        return meets;
    }
    if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
    const float* b = p->bounds;
    // A clip that has both a path and a shape is tested against the shape, which is finer than the
    // path's bounding box. The box comparison at the end serves clips with no shape.
    if (p->shape) {
        const VmValue r = shapeIntersect(ctx, box, p->shape, 0);
        if (vmIsCode(r)) return -int(r);
        ShapeObj* s = shapeOf(r);
        const int meets = shapeIsEmpty(s) ? 0 : 1;
        shapeReleaseRef(ctx, s);
        return meets;
    }
    return float(box->xmax) > b[0] && float(box->xmin) < b[1] && float(box->ymax) > b[2] && float(box->ymin) < b[3];
}

// T = inverse(the font's defined matrix) x the current font matrix in device
// space (text space in ems); the pending matrix (translation at the current
// point) and its inverse.
int setRunMatrix(VmContext* ctx, DistTextRuns* R, FontRec* font) {
    // With an identity inner matrix, a font matrix scaled by 0.012 and a size matrix of 12 give a
    // base of 0.001, and T becomes 12 times the device matrix. Translations are cleared along the
    // way because the origin comes from the current point at the end.
    GsState* gs = gsCurrent(ctx);
    float F[6], base[6], inv[6], T[6], inner[6], M[6];
    // A composite font draws its glyphs through its descendant's matrix first.
    fontRecInnerMatrix(font, inner);
    gsMatrixMultiply(M, inner, fontRecMatrix(font));
    gsMatrixMultiply(F, M, gs->sp.dm);
    F[4] = F[5] = 0;
    if (!distFontBaseMatrix(font, base) || gsMatrixInvert(inv, base) != 1) return E_rangecheck;
    inv[4] = inv[5] = 0;
    gsMatrixMultiply(T, inv, F);
    T[4] = T[5] = 0;
    for (float v : T)
        if (!std::isfinite(v)) return E_rangecheck;
    // A singular matrix is refused here, since spacing and displacements both have to be taken
    // back through its inverse.
    if (double(T[0]) * T[3] - double(T[1]) * T[2] == 0) return E_rangecheck;
    // Entries below one ten-thousandth of the largest are treated as rounding noise. With a
    // largest entry of 12 the threshold is 0.0012, so 0.0005 becomes 0 and 0.002 stays.
    float h = 0;
    for (float v : T) h = std::fmax(h, std::fabs(v));
    float cleaned[6];
    std::memcpy(cleaned, T, sizeof T);
    for (float& v : cleaned)
        if (v != 0 && std::fabs(v) < h * 0.0001f) v = 0;
    // The cleaned matrix is used only if it can still be inverted; otherwise the uncleaned values
    // stand.
    if (double(cleaned[0]) * cleaned[3] - double(cleaned[1]) * cleaned[2] != 0) std::memcpy(T, cleaned, sizeof T);
    T[4] = gs->cp[0];
    T[5] = gs->cp[1];
    // The inverse is written before the matrix itself, so if inversion fails pendingMatrix still
    // has its former value.
    if (gsMatrixInvert(R->pendingInverse, T) != 1) return E_rangecheck;
    std::memcpy(R->pendingMatrix, T, sizeof T);
    return 0;
}

// Converts the show's two adjustments into the pending text space, so setRunMatrix must have run
// first. charAdjust applies to every glyph, glyphAdjust to the glyphs of one code. With split
// true, the search of the pending bytes for that code is skipped.
void setRunSpacing(DistTextRuns* R, const GlyphRun* run, bool split) {
    DistRun& p = R->pending;
    float x, y;
    gsMatrixIDTransform(R->pendingMatrix, run->charAdjust[0], run->charAdjust[1], &x, &y);
    // Components that are not finite become 0, and so does a vertical one smaller than 0.001:
    // 0.0004 is dropped, 0.002 is kept.
    p.extra[0] = std::isfinite(x) ? x : 0;
    p.extra[1] = std::isfinite(y) && std::fabs(y) >= 0.001f ? y : 0;
    gsMatrixIDTransform(R->pendingMatrix, run->glyphAdjust[0], run->glyphAdjust[1], &x, &y);
    p.spaceExtra[0] = std::isfinite(x) ? x : 0;
    p.spaceExtra[1] = std::isfinite(y) && std::fabs(y) >= 0.001f ? y : 0;
    p.spaceCode = run->charCode >= 0 && run->charCode <= 255 ? run->charCode : -1;
    if (p.spaceCode == -1) return;
    // A space code whose extra advance is zero has no effect, so it is cleared and later tests of
    // spaceCode >= 0 fail at once.
    if (p.spaceExtra[0] == 0 && p.spaceExtra[1] == 0) {
        p.spaceCode = -1;
        return;
    }
    // A split string has its bytes in the segments and a composite run has entries, so there is
    // nothing in bytes or codes to search. The code and its extra advance stay set and are checked
    // glyph by glyph on replay.
    if (split) return;
    bool occurs = false;
    for (int32_t i = 0; i < p.length; ++i)
        if ((p.codes ? p.codes[i] : p.bytes[i]) == p.spaceCode) occurs = true;
    if (!occurs) {
        p.spaceCode = -1;
        p.spaceExtra[0] = p.spaceExtra[1] = 0;
    }
}

// The pending bytes of a shown string: the stretches of zero and non-zero bytes in
// notdef-separation mode, else one owned copy.
int splitShowString(VmContext* ctx, DistContent*, DistTextRuns* R, const VmString* s, int32_t font,
                    bool separateNotdef) {
    const int32_t n = int32_t(s->h.length);
    // An empty string leaves no bytes pending and is not an error; with nothing to commit,
    // commitOne answers 10.
    if (n <= 0) return 0;
    // Bytes are cut only where .notdef glyphs are to be seen alone: a string cut into a run a byte is
    // joined again by the run logic, except across its spaces and displacements.
    int32_t segments = 0;
    if (separateNotdef && n >= 2) {
        // One stretch is counted to begin with, and one more at each change between zero and
        // non-zero. The bytes 41 00 00 42 give three stretches, of lengths 1, 2 and 1. A string
        // with no change falls back to the single copy.
        segments = 1;
        for (int32_t i = 1; i < n; ++i)
            if ((s->chars[i] == 0) != (s->chars[i - 1] == 0)) ++segments;
        if (segments < 2) segments = 0;
    }
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, size_t(n) + 1));
    if (!bytes) return E_VMerror;
    std::memcpy(bytes, s->chars, size_t(n));
    bytes[n] = 0;
    if (!segments) {
        R->pending.bytes = bytes;
        R->pending.length = n;
        R->pending.ownBytes = 1;
        return 0;
    }
    // The segments point into the one copied block rather than owning copies. List and block are
    // therefore handed to the run state together, and replaySegments frees them together.
    auto* list = static_cast<DistSplitSegment*>(memAllocZero(ctx, sizeof(DistSplitSegment) * size_t(segments)));
    if (!list) {
        memFree(ctx, bytes);
        return E_VMerror;
    }
    int32_t k = 0;
    for (int32_t i = 0; i < n;) {
        // The scan uses the same zero or non-zero test as the count above, so k ends equal to
        // segments and the list cannot be overrun.
        int32_t j = i + 1;
        while (j < n && (bytes[j] == 0) == (bytes[i] == 0)) ++j;
        DistSplitSegment& g = list[k++];
        g.font = font;
        gsMatrixIdentity(g.matrix);
        g.count = j - i;
        g.bytes = bytes + i;
        i = j;
    }
    R->segments = list;
    R->segmentBytes = bytes;
    R->segmentCount = k;
    return 0;
}

// The displacements from the offered glyph origins, in the pending text space.
int setDisplacements(VmContext* ctx, DistTextRuns* R, const TextRunOffer* offer, int32_t glyphs) {
    // Without positions, with fewer than two glyphs, or when the offer counts glyphs differently
    // from the run, no displacements are set and the run advances by widths and extra advances.
    if (!offer->positions || glyphs < 2 || offer->count != glyphs) return 0;
    auto* d = static_cast<float*>(memAlloc(ctx, sizeof(float) * 2 * size_t(glyphs)));
    if (!d) return E_VMerror;
    for (int32_t i = 0; i + 1 < glyphs; ++i) {
        float x, y;
        // Entry i is the step from origin i to origin i + 1. With a matrix that scales by 12,
        // origins at x 100 and 112 give a displacement of 1.
        const float dx = offer->positions[2 * i + 2] - offer->positions[2 * i];
        const float dy = offer->positions[2 * i + 3] - offer->positions[2 * i + 1];
        if (!gsMatrixDTransform(R->pendingInverse, dx, dy, &x, &y)) x = y = 0;
        d[2 * i] = x;
        d[2 * i + 1] = y;
    }
    // The last glyph has no following origin to measure to, so its step is zero.
    d[2 * glyphs - 2] = d[2 * glyphs - 1] = 0;
    R->pending.disp = d;
    R->pending.ownDisp = 1;
    return 0;
}

// Decides the fate of one pending run from its masks and commits it if it stays. A result of 10
// means that there was nothing to commit or that the run was dropped as invisible. Callers treat
// 10 as success, and any other non-zero result as an error.
int commitOne(VmContext* ctx, DistContent* c, const GlyphPlacement* masks, int count, DeviceNode* node,
              uint32_t paintFlags) {
    DistTextRuns* R = c->textRuns;
    DistRun& p = R->pending;
    if (!(p.bytes && p.length > 0) && !(p.entries && p.entryCount > 0)) return 10;
    // A code without a known width takes the width of a code of the same glyph.
    if (p.bytes)
        if (DistFont* f = distRunFont(c, p.font))
            if (DistEncodingBlock* b = f->encodingBlock)
                for (int32_t i = 0; i < p.length && i < count; ++i) {
                    const uint8_t code = p.bytes[i];
                    // Codes with a known width are left alone. If codes 65 and 200 name the same
                    // glyph and only 65 has a width, 200 takes that width and is marked as known,
                    // so later shows find it directly.
                    if (b->used[code]) continue;
                    for (int k = 0; k < 256; ++k)
                        if (b->used[k] && b->encoding[k] == b->encoding[code]) {
                            b->advanceX[code] = b->advanceX[k];
                            b->used[code] = 1;
                            break;
                        }
                }
    ShapeObj* box = glyphRunBBoxShape(ctx, masks, count);
    bool visible = box != nullptr;
    if (visible) {
        const int m = meetsClip(ctx, box);
        if (m < 0) return -m;
        visible = m != 0;
    }
    // With this option bit set, a run whose masks yield no box still counts as visible as soon as
    // one of its glyphs is not notdef.
    if (!box && (c->job->offTulnOptimizations & 0x10000000))
        for (int i = 0; i < count; ++i)
            if (!notdefGlyph(masks[i])) visible = true;
    const int32_t glyphs = p.bytes ? p.length : p.entryCount;
    // A single glyph shown while tjOn is set is kept even when it marks nothing. Other invisible
    // runs are dropped, and an open run is flushed so that later text does not continue across the
    // gap.
    if (!visible && !(R->tjOn && glyphs == 1)) {
        distDropPendingRun(ctx, c);
        if (c->inText)
            if (int e = distFlushRun(ctx, c)) return e;
        return 10;
    }
    // Under these modes one notdef glyph refuses the run. The test comes after the visibility
    // check, so a notdef in a run already dropped as invisible raises no error.
    if (distPdfXMode(c->job) == 4 || distPdfAMode(c->job) == 2 || (paintFlags & 0x400)) {
        for (int i = 0; i < count; ++i) {
            if (!notdefGlyph(masks[i])) continue;
            distDropPendingRun(ctx, c);
            if (c->inText)
                if (int e = distFlushRun(ctx, c)) return e;
            // The wording follows whichever mode is set, PDF/X before PDF/A. The plain text is
            // used when the paint flag alone led here.
            const char* text = distPdfXMode(c->job)   ? "PDF/X: Regular text references marking notdef glyph - blocking"
                               : distPdfAMode(c->job) ? "PDF/A: Regular text references marking notdef glyph - blocking"
                                                      : "Regular text references marking notdef glyph - blocking";
            distSetMessage(ctx, text);
            return E_invalidfont;
        }
    }
    distCountGlyphDirections(c, masks, count);
    // A path still waiting was painted before this text, so it goes out first to keep the painting
    // order.
    if (c->pendingPath)
        if (int e = distPaintPending(ctx, c, node)) return e;
    return distCommitRun(ctx, c);
}

int splitVerticalEntries(VmContext* ctx, DistContent* c, const GlyphPlacement* masks, int count, DeviceNode* node,
                         uint32_t paintFlags, bool* split);

// Each segment of a split string committed as a pending run of its own; the segments of a
// vertical record glyph by glyph.
int replaySegments(VmContext* ctx, DistContent* c, const GlyphPlacement* masks, int count, DeviceNode* node,
                   uint32_t paintFlags) {
    DistTextRuns* R = c->textRuns;
    DistSplitSegment* list = R->segments;
    uint8_t* block = R->segmentBytes;
    const int32_t n = R->segmentCount;
    DistGlyphEntry* entryBlock = R->segmentEntries;
    const int32_t entryBlockCount = R->segmentEntryCount;
    // The list and blocks are detached from the run state before anything else runs. From here
    // this function is their sole owner, and a drop or release of the pending run cannot free them
    // while segments are in use.
    R->segments = nullptr;
    R->segmentBytes = nullptr;
    R->segmentCount = 0;
    R->segmentEntries = nullptr;
    R->segmentEntryCount = 0;
    float* disp = R->pending.disp;
    const bool ownDisp = R->pending.ownDisp;
    // The copy keeps the spacing and render mode for every segment. Displacements are unhooked
    // from the pending run before its release, because the loop still reads them.
    const DistRun saved = R->pending;
    R->pending.disp = nullptr;
    R->pending.ownDisp = 0;
    distReleaseRun(ctx, &R->pending);
    float M[6];
    // Each segment overwrites pendingMatrix and pendingStart, so the string's own matrix and start
    // are copied out first.
    std::memcpy(M, R->pendingMatrix, sizeof M);
    float start[2] = {R->pendingStart[0], R->pendingStart[1]};
    int e = 0;
    // Counts the glyphs of the segments already passed, and so indexes both the masks and the
    // displacement pairs.
    int32_t at = 0;
    for (int32_t k = 0; k < n && !e; ++k) {
        const DistSplitSegment& g = list[k];
        DistRun& p = R->pending;
        distReleaseRun(ctx, &p);
        // Entries and bytes are lent to the pending run: no own flag is set, since the block
        // behind them is freed once after the loop.
        if (g.flags & DIST_SEGMENT_ENTRIES) {
            p.entries = g.entries;
            p.entryCount = g.count;
        } else {
            p.bytes = g.bytes;
            p.length = g.count;
        }
        p.font = g.font;
        p.renderMode = saved.renderMode;
        p.extra[0] = saved.extra[0];
        p.extra[1] = saved.extra[1];
        p.spaceExtra[0] = saved.spaceExtra[0];
        p.spaceExtra[1] = saved.spaceExtra[1];
        p.spaceCode = saved.spaceCode;
        p.disp = disp ? disp + 2 * at : nullptr;
        float T[6];
        // The segment's matrix applies before the string's, and the translation is then replaced
        // by the running start point. An identity segment matrix leaves the string's scale and
        // slant unchanged.
        gsMatrixMultiply(T, g.matrix, M);
        T[4] = start[0];
        T[5] = start[1];
        if (gsMatrixInvert(R->pendingInverse, T) != 1) {
            e = E_rangecheck;
            break;
        }
        std::memcpy(R->pendingMatrix, T, sizeof T);
        R->pendingStart[0] = start[0];
        R->pendingStart[1] = start[1];
        // The segment's advance, through its matrix into device space.
        const DistFont* shows = distRunFont(c, g.font);
        const bool verticalSegment =
            (g.flags & DIST_SEGMENT_ENTRIES) && shows && (shows->captureFlags & DIST_FONT_VERTICAL);
        double ax = 0, ay = 0;
        // Displacements already include widths and extra advances, so they are summed as they are:
        // steps of 0.5 and 0.6 move the next segment by 1.1 in text space.
        if (p.disp) {
            for (int32_t i = 0; i < g.count; ++i) {
                ax += p.disp[2 * i];
                ay += p.disp[2 * i + 1];
            }
        } else if (g.flags & DIST_SEGMENT_ENTRIES) {
            // A descendant's glyphs advance by the widths their capture gave them, or down by
            // their vertical advances (1000 without one).
            DistFont* holder = distPickFontRecord(c, distRunFont(c, g.font));
            // A record without a glyph scale is taken to measure in thousandths, so an advance of
            // 500 becomes 0.5 and the default vertical advance becomes -1.
            const double scale = holder && holder->glyphScale != 0 ? double(holder->glyphScale) : 0.001;
            for (int32_t i = 0; i < g.count; ++i) {
                const DistGlyphNode* node = holder ? distFontFindGlyph(c, holder, g.entries[i].glyphKey, 0, 1) : nullptr;
                if (verticalSegment) {
                    const bool known = node && !distComponentGlyph(node) && node->verticalAdvance != 0;
                    ay += (known ? double(node->verticalAdvance) : -1000.0) * scale;
                } else {
                    ax += (node && !distComponentGlyph(node) ? double(node->advance) : 0) * scale;
                }
                ax += p.extra[0];
                ay += p.extra[1];
                // The extra space advance goes to one-byte codes. A two-byte code with the same
                // numeric value does not receive it.
                if (p.spaceCode >= 0 && g.entries[i].inputLength == 1 && g.entries[i].inputCode == p.spaceCode) {
                    ax += p.spaceExtra[0];
                    ay += p.spaceExtra[1];
                }
            }
        } else {
            DistFont* f = distRunFont(c, g.font);
            const double scale = f && f->glyphScale != 0 ? double(f->glyphScale) : 0.001;
            const DistEncodingBlock* b = f ? f->encodingBlock : nullptr;
            for (int32_t i = 0; i < g.count; ++i) {
                // With a width of 600, a scale of 0.001 and an extra advance of 0.05, the glyph
                // moves the pen by 0.65.
                ax += double(distSimpleGlyphWidth(ctx, c, f, g.bytes[i])) * scale + p.extra[0];
                ay += p.extra[1];
                if (b && b->used[g.bytes[i]]) ay += double(b->advanceY[g.bytes[i]]) * scale;
                if (p.spaceCode >= 0 && g.bytes[i] == p.spaceCode) {
                    ax += p.spaceExtra[0];
                    ay += p.spaceExtra[1];
                }
            }
        }
        float dx, dy;
        gsMatrixDTransform(T, float(ax), float(ay), &dx, &dy);
        // The start moves on before the segment is committed or skipped. The segment itself has
        // already taken its position from the old value.
        start[0] += dx;
        start[1] += dy;
        M[4] += dx;
        M[5] += dy;
        // Both values are clamped to the masks supplied. With 5 masks and segments of 3 and 4
        // glyphs, the first gets masks 0 to 2 and the second gets the remaining 2.
        const int first = at < count ? at : count;
        const int share = std::min<int>(g.count, count - first);
        at += g.count;
        // A skipped segment paints nothing but has already moved the start point and the glyph
        // index, so those after it stay in place.
        if (g.flags & DIST_SEGMENT_SKIP) continue;
        bool split = false;
        const int r = verticalSegment ? splitVerticalEntries(ctx, c, masks + first, share, node, paintFlags, &split)
                                      : commitOne(ctx, c, masks + first, share, node, paintFlags);
        // A 10 concerns this segment alone, so the loop goes on. A real error ends it, with
        // earlier segments already committed.
        if (r && r != 10) e = r;
    }
    // Nothing the state keeps may point into the segment block or the displacements.
    distReleaseRun(ctx, &R->pending);
    // This has to come before the blocks are freed, because committed text may still refer to
    // them. It is done after a failure too, and then the first error is the one returned.
    if (!e) e = distOwnRunBuffers(ctx, c);
    else if (int o = distOwnRunBuffers(ctx, c)) (void)o;
    if (ownDisp) memFree(ctx, disp);
    memFree(ctx, list);
    memFree(ctx, block);
    if (entryBlock) distFreeGlyphEntries(ctx, entryBlock, entryBlockCount);
    return e;
}

// A string of a simple font whose glyphs (but the last) advance vertically
// too cannot be one PDF string: it is cut after each such glyph, and each
// stretch is committed from where the one before it ended (*split set), with
// the result of the commits.
int splitAtVerticalAdvance(VmContext* ctx, DistContent* c, const GlyphPlacement* masks, int count, DeviceNode* node,
                           uint32_t paintFlags, bool* split) {
    *split = false;
    DistTextRuns* R = c->textRuns;
    DistRun& p = R->pending;
    // Displacements already carry vertical movement, so a run that has them needs no cutting. Runs
    // with codes are left whole as well.
    if (!p.bytes || p.length < 2 || p.disp || p.codes) return 0;
    DistFont* f = distRunFont(c, p.font);
    const DistEncodingBlock* b = f ? f->encodingBlock : nullptr;
    if (!b) return 0;
    // The last glyph never causes a cut, since nothing follows it. In four bytes where just the
    // second advances vertically, the stretches are bytes 0 to 1 and 2 to 3.
    auto cutAfter = [&](int32_t i) { return i + 1 < p.length && b->used[p.bytes[i]] && b->advanceY[p.bytes[i]] != 0; };
    int32_t stretches = 1;
    for (int32_t i = 0; i < p.length; ++i)
        if (cutAfter(i)) ++stretches;
    if (stretches == 1) return 0;
    auto* list = static_cast<DistSplitSegment*>(memAllocZero(ctx, sizeof(DistSplitSegment) * size_t(stretches)));
    if (!list) return E_VMerror;
    // The segment block owns the bytes from now on.
    uint8_t* bytes = p.bytes;
    // replaySegments frees the block, so borrowed bytes are copied first while owned ones simply
    // change hands. If this allocation fails, the pending run is still intact.
    if (!p.ownBytes) {
        bytes = static_cast<uint8_t*>(memAlloc(ctx, size_t(p.length) + 1));
        if (!bytes) {
            memFree(ctx, list);
            return E_VMerror;
        }
        std::memcpy(bytes, p.bytes, size_t(p.length));
        bytes[p.length] = 0;
    }
    int32_t k = 0, start = 0;
    for (int32_t i = 0; i < p.length; ++i) {
        // A stretch closes at a cut or at the end of the string, which makes as many segments as
        // were counted for the list.
        if (!cutAfter(i) && i + 1 < p.length) continue;
        DistSplitSegment& g = list[k++];
        g.font = p.font;
        gsMatrixIdentity(g.matrix);
        g.count = i + 1 - start;
        g.bytes = bytes + start;
        start = i + 1;
    }
    // The pending run must let go of the bytes here. replaySegments releases it at the start and
    // would otherwise free the block that its segments point into.
    p.bytes = nullptr;
    p.length = 0;
    p.ownBytes = 0;
    R->segments = list;
    R->segmentBytes = bytes;
    R->segmentCount = k;
    *split = true;
    return replaySegments(ctx, c, masks, count, node, paintFlags);
}

// A composite run of a vertical record: each glyph is committed alone from the pen, shifted so that the
// reader's default position vector (half the width, 880) puts its origin where the show put it (its own
// vector), the pen moving by the glyph's vertical advance (*split set), with the result of the commits.
int splitVerticalEntries(VmContext* ctx, DistContent* c, const GlyphPlacement* masks, int count, DeviceNode* node,
                         uint32_t paintFlags, bool* split) {
    *split = false;
    DistTextRuns* R = c->textRuns;
    DistRun& p = R->pending;
    DistFont* runFont = distRunFont(c, p.font);
    // Leaving with split false and result 0 tells the caller that this case does not apply and
    // that the run is untouched.
    if (!p.entries || p.entryCount < 1 || !runFont || !(runFont->captureFlags & DIST_FONT_VERTICAL)) return 0;
    DistFont* holder = distPickFontRecord(c, runFont);
    DistGlyphEntry* entries = p.entries;
    const int32_t n = p.entryCount;
    // Ownership is noted before the fields are cleared. Entries lent by replaySegments are not
    // flagged as owned, so they are not freed below.
    const bool ownEntries = p.ownEntries;
    float* disp = p.disp;
    const bool ownDisp = p.ownDisp;
    const DistRun saved = p;
    p.entries = nullptr;
    p.entryCount = 0;
    p.ownEntries = 0;
    p.disp = nullptr;
    p.ownDisp = 0;
    distReleaseRun(ctx, &p);
    *split = true;
    float M[6];
    std::memcpy(M, R->pendingMatrix, sizeof M);
    // The pen follows the show's own positions. The shift for the origin vector is added to each
    // glyph's matrix and never to the pen, so it cannot build up along the run.
    float pen[2] = {R->pendingStart[0], R->pendingStart[1]};
    const double scale = holder && holder->glyphScale != 0 ? double(holder->glyphScale) : 0.001;
    int e = 0;
    for (int32_t i = 0; i < n && !e; ++i) {
        DistRun& q = R->pending;
        distReleaseRun(ctx, &q);
        q.entries = entries + i;
        q.entryCount = 1;
        q.font = saved.font;
        q.renderMode = saved.renderMode;
        q.extra[0] = saved.extra[0];
        q.extra[1] = saved.extra[1];
        q.spaceExtra[0] = saved.spaceExtra[0];
        q.spaceExtra[1] = saved.spaceExtra[1];
        q.spaceCode = saved.spaceCode;
        const DistGlyphNode* g = distFontFindGlyph(c, holder, entries[i].glyphKey, 0, 1);
        double sx = 0, sy = 0, advance = -1000;
        if (g && !distComponentGlyph(g)) {
            // A glyph of advance 600 with its origin at (250, 800) is shifted by (300 - 250, 880 -
            // 800), which is (0.05, 0.08) at a scale of 0.001. Advance 1000 with origin (500, 880)
            // needs no shift.
            sx = (double(g->advance) / 2 - g->verticalOrigin[0]) * scale;
            sy = (880.0 - g->verticalOrigin[1]) * scale;
            if (g->verticalAdvance != 0) advance = g->verticalAdvance;
        }
        float dx, dy;
        gsMatrixDTransform(M, float(sx), float(sy), &dx, &dy);
        float T[6];
        std::memcpy(T, M, sizeof T);
        T[4] = pen[0] + dx;
        T[5] = pen[1] + dy;
        if (gsMatrixInvert(R->pendingInverse, T) != 1) {
            e = E_rangecheck;
            break;
        }
        std::memcpy(R->pendingMatrix, T, sizeof T);
        R->pendingStart[0] = T[4];
        R->pendingStart[1] = T[5];
        // The pen moves by the displacement, else by the vertical advance and the extra advances.
        double ax, ay;
        if (disp) {
            ax = disp[2 * i];
            ay = disp[2 * i + 1];
        } else {
            ax = q.extra[0];
            ay = advance * scale + q.extra[1];
            if (q.spaceCode >= 0 && entries[i].inputCode == q.spaceCode) {
                ax += q.spaceExtra[0];
                ay += q.spaceExtra[1];
            }
        }
        // The movement goes through the run's matrix M, not T, though the two differ only in
        // translation, which a distance ignores.
        gsMatrixDTransform(M, float(ax), float(ay), &dx, &dy);
        pen[0] += dx;
        pen[1] += dy;
        const int first = i < count ? i : count;
        const int r = commitOne(ctx, c, masks + first, count > i ? 1 : 0, node, paintFlags);
        if (r && r != 10) e = r;
    }
    // Nothing the state keeps may point into the entries or the displacements.
    distReleaseRun(ctx, &R->pending);
    // Called whether or not the loop failed, because the entries and displacements are freed next;
    // an earlier error takes precedence over one from here.
    const int o = distOwnRunBuffers(ctx, c);
    if (!e) e = o;
    if (ownEntries) distFreeGlyphEntries(ctx, entries, n);
    if (ownDisp) memFree(ctx, disp);
    return e;
}

}  // namespace

// Gives the font's matrix with its size taken out: a matrix scaled by 0.012 with a size of 12
// yields 0.001. Returns 1 on success, and 0 when the size cannot be inverted or a result is not
// finite; setRunMatrix reports that as a rangecheck.
int distFontBaseMatrix(FontRec* font, float* out) {
    // A composite font's matrices have no place in the PDF font: its text space is the glyph space.
    if (fontRecType(font) == 0) {
        gsMatrixIdentity(out);
        return 1;
    }
    float inv[6];
    if (gsMatrixInvert(inv, fontRecSize(font)) != 1) return 0;
    gsMatrixMultiply(out, fontRecMatrix(font), inv);
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(out[k])) return 0;
    return 1;
}

// Tallies glyphs by the axis of their advance: index 0 for positive x, 1 for positive y, 2 for
// negative x, 3 for negative y. Diagonal and zero advances are not counted.
void distCountGlyphDirections(DistContent* content, const GlyphPlacement* masks, int count) {
    DistState* s = content->job;
    if (!s) return;
    for (int i = 0; i < count; ++i) {
        if (!masks[i].glyph) continue;
        const auto* t = reinterpret_cast<const TextGlyph*>(masks[i].glyph);
        const float x = t->advance[0], y = t->advance[1];
        if (x != 0 && y == 0) ++s->pages.textDirections[x > 0 ? 0 : 2];
        else if (x == 0 && y != 0) ++s->pages.textDirections[y > 0 ? 1 : 3];
    }
}

// Finds a code for a glyph name, or assigns one. The font argument works both ways: when the
// record has no room it is changed to a sibling, so the caller must read the record's index after
// this call.
int distCodeForGlyphName(VmContext* ctx, DistContent* content, VmValue name, DistFont** font, int32_t* code) {
    DistFont* f = *font;
    DistEncodingBlock* b = f ? f->encodingBlock : nullptr;
    if (!b) return E_invalidfont;
    const VmValue wanted = vmLiteral(name);
    const VmValue notdef = nameSystem(ctx, 0);
    // Code 0 is offered to .notdef alone; the search for any other name starts at 1, even if slot
    // 0 happens to hold it.
    for (int k = isNotdefName(wanted) ? 0 : 1; k < 256; ++k)
        if (b->encoding[k] == wanted) {
            *code = k;
            return 0;
        }
    // A slot is free when both the current and the base encoding have .notdef there, so a code
    // whose base meaning was something else is not reused.
    auto freeSlot = [&](DistEncodingBlock* e, int k) { return e->encoding[k] == notdef && e->base[k] == notdef; };
    int slot = -1;
    // Codes from 33 up are handed out first. The space code 32 and the control codes below it are
    // the last resort.
    for (int k = 33; k < 256 && slot < 0; ++k)
        if (freeSlot(b, k)) slot = k;
    for (int k = 1; k < 33 && slot < 0; ++k)
        if (freeSlot(b, k)) slot = k;
    if (slot < 0) {
        // A sibling record with room for the name.
        GsState* gs = gsCurrent(ctx);
        DistInterpFont view;
        if (int e = distFontView(ctx, gs->font, &view)) return e;
        int32_t index = -1;
        if (int e = distFontForGlyph(ctx, content, &view, f, wanted, &index)) return e;
        f = distRunFont(content, index);
        if (!f || !f->encodingBlock) return E_invalidfont;
        b = f->encodingBlock;
        for (int k = 1; k < 256 && slot < 0; ++k)
            if (b->encoding[k] == wanted) {
                *font = f;
                *code = k;
                return 0;
            }
        for (int k = 33; k < 256 && slot < 0; ++k)
            if (b->encoding[k] == notdef) slot = k;
        for (int k = 1; k < 33 && slot < 0; ++k)
            if (b->encoding[k] == notdef) slot = k;
        if (slot < 0) return E_limitcheck;
    }
    // Both tables are written so that the slot no longer passes as free. The base encoding name is
    // cleared because a name has been added that it does not cover.
    b->encoding[slot] = b->base[slot] = wanted;
    f->baseEncodingName = VM_NULL;
    *font = f;
    *code = slot;
    return 0;
}

namespace {

// A string of a composite font that selects a CIDFontType 1 descendant for one of its glyphs.
bool showsProcedureGlyph(VmContext* ctx, FontRec* font, const DistInterpFont& view, const VmString* s) {
    const int32_t n = int32_t(s->h.length);
    if (n <= 0) return false;
    // The buffer has one place per byte, which suffices because each glyph uses up at least one
    // byte. A negative count from the conversion leaves the loop unentered, and the answer is
    // false.
    auto* glyphs = static_cast<FontStringGlyph*>(memAlloc(ctx, sizeof(FontStringGlyph) * size_t(n)));
    if (!glyphs) return true;  // not taken: the show paints it
    const int32_t count = fontStringToGlyphs(font, s->chars, n, glyphs, n);
    bool found = false;
    for (int32_t k = 0; k < count && !found; ++k)
        found = glyphs[k].font >= 0 && size_t(glyphs[k].font) < view.descendants.size() &&
                view.descendants[size_t(glyphs[k].font)].fontType == 10;
    memFree(ctx, glyphs);
    return found;
}

}  // namespace

// Answers an offered show. Returning 0 without setting accepted declines it, and the glyphs are
// painted instead; accepted together with pendingSet means that the run waits for its masks in
// distGlyphMasks. Shows that carry no offer go to the next layer.
int distShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!c || run->pass[1] != kShowTextRun || !run->pass[0] || c->passThrough || c->glyphNesting > 0)
        return devForwardShowGlyphs(ctx, run, node->next);
    auto* offer = reinterpret_cast<TextRunOffer*>(intptr_t(run->pass[0]));
    GsState* gs = gsCurrent(ctx);
    FontRec* fr = gs ? fontRecOf(gs->font) : nullptr;
    if (!fr || !offer->font) return 0;
    DistInterpFont view;
    if (distFontView(ctx, gs->font, &view) != 0) return 0;
    // Simple fonts with outlines and composite fonts over a CIDFont of outlines are taken as text;
    // the others are painted. The glyphs of a CIDFontType 1 descendant are painted where shown: a
    // composite font over one and CIDFonts of outlines is taken for strings of the others' glyphs.
    auto outlines = [](const DistInterpFont& d) { return d.fontType == 9 || d.fontType == 11; };
    const int32_t descendants = fontRecDescendantCount(fr);
    const bool composite = view.fontType == 0 && !view.descendants.empty() &&
                           (outlines(view.descendants[0]) || (view.descendants[0].fontType == 10 && descendants > 1));
    // Type 3 glyphs become the descriptions of a Type 3 font ("@distt3").
    if (view.fontType != 2 && view.fontType != 3 && view.fontType != 42 && !composite) return 0;
    // A document's font of two-byte or CMap codes behind a simple font dictionary has codes past a
    // simple record's 256: its glyphs are painted.
    if (!composite && fontStringToGlyphs(fr, nullptr, 0, nullptr, 0) >= 0) return 0;
    const bool byString = vmIsType(run->glyphs, VT_STRING);
    if (!byString && !(composite ? vmIsInt(offer->selector) : vmIsName(offer->selector))) return 0;
    DistTextRuns* R = distTextRuns(ctx, c);
    if (!R) return E_VMerror;
    distDropPendingRun(ctx, c);
    R->suppressed = 0;
    // Nothing can be seen through an empty clip, so the show is accepted and marked suppressed
    // before any content or font is written. distGlyphMasks then swallows its masks.
    if (clipEmpty(ctx)) {
        offer->accepted = 1;
        R->pendingSet = 1;
        R->suppressed = 1;
        return 0;
    }
    if (int e = distBeginContentMarked(ctx, c)) return e;
    if (int e = distEmitGState(ctx, c, nullptr, 1, 1)) return e;
    int32_t index = -1;
    if (int e = distUseFont(ctx, c, &view, 0, &index)) return e;
    DistFont* record = distRunFont(c, index);
    if (!record) return E_invalidfont;
    R->instanceFont = index;
    if (DistFont* parent = record->parentIndex >= 0 ? distRunFont(c, record->parentIndex) : nullptr) {
        // The run's codes are the parent's: the names the font's encoding gained since the parent was
        // made (a record of another size made after them) reach its encoding too.
        record = parent;
        if (record->encodingBlock && !(record->fontKindFlags & DIST_FONTKIND_CID))
            distEncodingCompatible(ctx, c, &view, record);
    }
    if (record->fontType == 3 && distCapturesType3Font(c, record)) return 0;
    R->glyphshowCode = -1;
    if (composite) {
        // If the pick returns the composite record itself, there is no separate record to hold the
        // glyphs, and the show is declined.
        if (distPickFontRecord(c, record) == record) return 0;
        // Over several descendants: each is shown by a record of its own, of outlines.
        const int32_t parts = descendants;
        if (parts > 1) {
            if (!record->descendants || record->descendantCount < parts || int32_t(view.descendants.size()) < parts)
                return 0;
            for (int32_t k = 0; k < parts; ++k)
                if (record->descendants[k].shownBy < 0 ||
                    (!outlines(view.descendants[size_t(k)]) && view.descendants[size_t(k)].fontType != 10))
                    return 0;
            if (!byString && !outlines(view.descendants[0])) return 0;
            if (byString && showsProcedureGlyph(ctx, fr, view, vmStr(run->glyphs))) return 0;
        }
        // The matrix comes before spacing and displacements, which are both computed through it or
        // its inverse.
        if (int e = setRunMatrix(ctx, R, fr)) return e;
        DistRun& p = R->pending;
        p.font = record->index;
        if (int e = distPendingCompositeRun(ctx, c, R, fr, &view, record, byString ? run->glyphs : VM_NULL,
                                            offer->selector))
            return e;
        setRunSpacing(R, run, true);
        if (int e = setDisplacements(ctx, R, offer, p.entryCount)) return e;
        R->pendingStart[0] = gs->cp[0];
        R->pendingStart[1] = gs->cp[1];
        // A render mode outside 0 to 7 is replaced by 0.
        p.renderMode = c->textRenderMode >= 0 && c->textRenderMode <= 7 ? c->textRenderMode : 0;
        if (int e = distCaptureColour(ctx, c, &gs->colour)) return e;
        distCopyColour(ctx, &c->colours[DIST_COLOUR_CURRENT], &R->pendingFill);
        distCopyColour(ctx, &c->colours[DIST_COLOUR_CURRENT], &R->pendingStroke);
        // Set last, once every step that can fail has succeeded, so an error leaves the offer
        // unaccepted.
        offer->accepted = 1;
        R->pendingSet = 1;
        return 0;
    }
    if (!byString) {
        int32_t code = -1;
        // This may replace record with a sibling, so the run's font index is taken from it
        // afterwards.
        if (int e = distCodeForGlyphName(ctx, c, offer->selector, &record, &code)) return e;
        R->glyphshowCode = code;
    }
    if (int e = setRunMatrix(ctx, R, fr)) return e;
    DistRun& p = R->pending;
    p.font = record->index;
    uint32_t paintFlags = 0;
    if (KPL::domJobGetPaintFlags(ctx, &paintFlags) != 0) paintFlags = 0;
    // The same condition under which commitOne refuses notdef glyphs. Cutting the string there
    // lets the stretches before a refused one be committed first.
    const bool separate = distPdfXMode(c->job) == 4 || distPdfAMode(c->job) == 2 || (paintFlags & 0x400);
    int32_t glyphs = 1;
    if (byString) {
        if (int e = splitShowString(ctx, c, R, vmStr(run->glyphs), record->index, separate)) return e;
        glyphs = int32_t(vmStr(run->glyphs)->h.length);
    } else {
        p.bytes = static_cast<uint8_t*>(memAlloc(ctx, 2));
        if (!p.bytes) return E_VMerror;
        p.bytes[0] = uint8_t(R->glyphshowCode);
        p.bytes[1] = 0;
        p.length = 1;
        p.ownBytes = 1;
    }
    setRunSpacing(R, run, R->segmentCount > 0);
    if (int e = setDisplacements(ctx, R, offer, glyphs)) return e;
    R->pendingStart[0] = gs->cp[0];
    R->pendingStart[1] = gs->cp[1];
    p.renderMode = c->textRenderMode >= 0 && c->textRenderMode <= 7 ? c->textRenderMode : 0;
    if (int e = distCaptureColour(ctx, c, &gs->colour)) return e;
    distCopyColour(ctx, &c->colours[DIST_COLOUR_CURRENT], &R->pendingFill);
    distCopyColour(ctx, &c->colours[DIST_COLOUR_CURRENT], &R->pendingStroke);
    offer->accepted = 1;
    R->pendingSet = 1;
    return 0;
}

// The cuts are tried in order: segments prepared at show time, then vertical composite entries,
// then simple glyphs with vertical advances. Whatever none of them takes is committed whole.
int distCommitGlyphMasks(VmContext* ctx, DistContent* content, const GlyphPlacement* masks, int count,
                         DeviceNode* node) {
    uint32_t paintFlags = 0;
    if (KPL::domJobGetPaintFlags(ctx, &paintFlags) != 0) paintFlags = 0;
    DistTextRuns* R = content->textRuns;
    if (!R) return 10;
    if (R->segments && R->segmentCount > 0) return replaySegments(ctx, content, masks, count, node, paintFlags);
    bool split = false;
    int r = splitVerticalEntries(ctx, content, masks, count, node, paintFlags, &split);
    // A split has already committed everything, even when the result is 0. Without one, a non-zero
    // result is a failure that happened before any commit.
    if (split || r) return r;
    r = splitAtVerticalAdvance(ctx, content, masks, count, node, paintFlags, &split);
    if (split || r) return r;
    return commitOne(ctx, content, masks, count, node, paintFlags);
}

// Second half of a show: uses up the pending run left by distShowGlyphs. Masks that arrive with no
// run pending are passed on unchanged.
int distGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    DistContent* c = contentOf(node);
    DistTextRuns* R = c ? c->textRuns : nullptr;
    if (!c || c->passThrough || !R || !R->pendingSet) return devForwardGlyphMasks(ctx, glyphs, count, node->next);
    // Cleared before the commit, so a failed run cannot be taken up again by the next masks.
    R->pendingSet = 0;
    if (R->suppressed) {
        R->suppressed = 0;
        distDropPendingRun(ctx, c);
        return 0;
    }
    const int e = distCommitGlyphMasks(ctx, c, static_cast<const GlyphPlacement*>(glyphs), count < 0 ? 0 : count, node);
    // A 10 is not an error: the run was empty or invisible. The masks go on to the next layer in
    // that case as they do after a commit.
    if (e && e != 10) return e;
    return devForwardGlyphMasks(ctx, glyphs, count, node->next);
}
