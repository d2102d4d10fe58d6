// User paths: arrays of numbers and operator names, and encoded user paths
// (a number string or array and an operator string), interpreted with the
// construction primitives into the current path or a separate path.
#include <cstring>

#include "gfxprivate.h"

namespace {

// Interprets user paths by driving the path primitives on the graphics state's current path.
// userPathToPath swaps in a new path or keeps the current one, rounds the translation, hands the
// array to the plain or the encoded interpreter, then restores or commits the state. Both
// interpreters insist on a bounding box before any construction operator and share runOperator.
// Number strings are decoded by a representation byte: its low seven bits select the element width
// and scale, its high bit the byte order.
int elementSize(int r) {
    r &= 127;
    if (r <= 31) return 4;
    if (r <= 47) return 2;
    if (r <= 49) return 4;
    return 0;
}

// Bytes 01 02 read as 0x0201 with low set and as 0x0102 without it.
uint32_t readWord(const uint8_t* p, int bytes, bool low) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(p[low ? i : bytes - 1 - i]) << (8 * i);
    return v;
}

// These values are also the bytes of an operator string, which interpretEncoded compares directly,
// and the indices of kOperands, so the order is fixed.
enum : int { UP_SETBBOX, UP_MOVETO, UP_RMOVETO, UP_LINETO, UP_RLINETO, UP_CURVETO, UP_RCURVETO, UP_ARC, UP_ARCN,
             UP_ARCT, UP_CLOSEPATH, UP_UCACHE };
const int kOperands[12] = {4, 2, 2, 2, 2, 6, 6, 5, 5, 5, 0, 0};

// The caller must have checked that v holds kOperands[code] values. The bounding box and cache
// operators are handled by the interpreters and do nothing here.
int runOperator(VmContext* ctx, int code, const float* v) {
    GsState* gs = gsCurrent(ctx);
    switch (code) {
    case UP_MOVETO: return pathMoveTo(ctx, v[0], v[1]);
    case UP_RMOVETO: return pathRMoveTo(ctx, v[0], v[1]);
    case UP_LINETO: {
        float d[2];
        if (!gsMatrixTransform(gs->sp.dm, v[0], v[1], &d[0], &d[1])) return E_rangecheck;
        return pathLineToDevice(ctx, d[0], d[1]);
    }
    case UP_RLINETO: return pathRLineTo(ctx, v[0], v[1]);
    case UP_CURVETO: return pathCurveTo(ctx, v[0], v[1], v[2], v[3], v[4], v[5]);
    case UP_RCURVETO: return pathRCurveTo(ctx, v[0], v[1], v[2], v[3], v[4], v[5]);
    case UP_ARC: return pathArc(ctx, v[0], v[1], v[2], v[3], v[4], 0);
    case UP_ARCN: return pathArc(ctx, v[0], v[1], v[2], v[3], v[4], 1);
    case UP_ARCT: {
        float t[4];
        return pathArcTo(ctx, v[0], v[1], v[2], v[3], v[4], t);
    }
    case UP_CLOSEPATH: {
        const int e = pathClosePath(ctx);
        // Relative operators after a close start from the subpath's first point.
        gs->cp[0] = gs->start[0];
        gs->cp[1] = gs->start[1];
        return e;
    }
    default: return 0;
    }
}

// Takes the operands from one flat list, with at marking the next unused value; values left over
// at the end are not an error here.
int interpretEncoded(VmContext* ctx, VmValue data, VmValue ops) {
    const int olen = vmObj(ops)->length;
    const uint8_t* o = vmStr(ops)->chars;
    if (olen <= 3) return E_typecheck;
    int n = 0;
    if (vmIsType(data, VT_STRING)) {
        if (vmObj(data)->length < 1 || vmStr(data)->chars[0] != 149) return E_typecheck;
        n = numStringCount(data);
    } else {
        n = vmObj(data)->length;
        // Checking every element first lets the conversion below ignore its result.
        for (int i = 0; i < n; ++i)
            if (!vmIsNumber(objArrayGet(vmArr(data), i))) return E_typecheck;
    }
    float local[32];
    // Up to 32 values stay on the stack. From here on errors go through e instead of returning, so
    // that a heap buffer is freed at the end.
    float* vals = n <= 32 ? local : static_cast<float*>(memAlloc(ctx, size_t(n) * sizeof(float)));
    if (!vals) return E_VMerror;
    int e = 0;
    if (vmIsType(data, VT_STRING)) {
        // The count came from the string's own header; decoding refuses one that the string's
        // length cannot hold.
        if (n > 0 && !numStringDecode(data, vals, n)) e = E_typecheck;
    } else {
        for (int i = 0; i < n; ++i) objGetFloat(objArrayGet(vmArr(data), i), &vals[i]);
    }
    int at = 0;
    bool bbox = false;
    for (int i = 0; i < olen && !e; ++i) {
        int repeat = 1;
        int code = o[i];
        // A byte above 32 is a repeat count plus 32 for the operator after it: 35 then 3 runs
        // three linetos and uses six values. Byte 32 itself is no operator and fails the range
        // test below.
        if (code >= 33) {
            repeat = code - 32;
            if (++i >= olen) {
                e = E_typecheck;
                break;
            }
            code = o[i];
            if (code >= 33) {
                e = E_typecheck;
                break;
            }
        }
        if (code > UP_UCACHE) {
            e = E_typecheck;
            break;
        }
        for (int r = 0; r < repeat && !e; ++r) {
            if (code == UP_UCACHE) {
                // Only the very first byte qualifies, so a repeated ucache, whose code sits at
                // index 1 or later, is refused.
                if (i != 0 || olen < 2) {
                    e = E_typecheck;
                    break;
                }
                gsCurrent(ctx)->path->h.attrs |= PATH_UCACHE;
                continue;
            }
            if (code == UP_SETBBOX) {
                // Index 1 leaves room for a ucache in front.
                if (i > 1) {
                    e = E_typecheck;
                    break;
                }
                if (n - at < 4) {
                    e = E_rangecheck;
                    break;
                }
                e = pathSetBBox(ctx, vals[at], vals[at + 1], vals[at + 2], vals[at + 3]);
                at += 4;
                bbox = true;
                continue;
            }
            if (!bbox || n - at < kOperands[code]) {
                e = E_rangecheck;
                break;
            }
            e = runOperator(ctx, code, vals + at);
            at += kOperands[code];
        }
    }
    if (vals != local) memFree(ctx, vals);
    return e;
}

// Goes by the system name index and looks nothing up in dictionaries, so redefining a name does
// not change its meaning in a user path. Anything else gives -1.
int operatorCode(VmContext* ctx, VmValue v) {
    VmValue name = 0;
    if (vmIsName(vmLiteral(v)))
        name = vmLiteral(v);
    else if (vmIsType(v, VT_OPERATOR))
        name = vmLiteral(vmOpOf(v)->name);
    if (!name || !vmIsName(name)) return -1;
    switch (nameSystemIndex(ctx, name)) {
    case SN_ucache: return UP_UCACHE;
    case SN_setbbox: return UP_SETBBOX;
    case SN_moveto: return UP_MOVETO;
    case SN_rmoveto: return UP_RMOVETO;
    case SN_lineto: return UP_LINETO;
    case SN_rlineto: return UP_RLINETO;
    case SN_curveto: return UP_CURVETO;
    case SN_rcurveto: return UP_RCURVETO;
    case SN_closepath: return UP_CLOSEPATH;
    case SN_arc: return UP_ARC;
    case SN_arcn: return UP_ARCN;
    case SN_arct: return UP_ARCT;
    default: return -1;
    }
}

// Numbers gather in pending until an operator arrives, which must find exactly its operand count.
// In {0 0 100 100 setbbox 10 10 moveto}, setbbox at index 4 takes four and moveto takes two.
int interpretArray(VmContext* ctx, VmArray* a) {
    const int len = a->h.length;
    // Four numbers and setbbox are the least a user path can hold.
    if (len <= 4) return E_typecheck;
    // One more than the largest operand count, so a surplus number shows up as a wrong count; an
    // eighth is refused before it is stored.
    float pending[7];
    int np = 0;
    bool bbox = false;
    for (int i = 0; i < len; ++i) {
        const VmValue v = objArrayGet(a, i);
        float f;
        if (objGetFloat(v, &f) && vmIsNumber(v)) {
            if (np == 7) return E_typecheck;
            pending[np++] = f;
            continue;
        }
        const int code = operatorCode(ctx, v);
        if (code < 0) return E_typecheck;
        if (code == UP_UCACHE) {
            if (i != 0 || len < 6 || np != 0) return E_typecheck;
            gsCurrent(ctx)->path->h.attrs |= PATH_UCACHE;
        } else if (code == UP_SETBBOX) {
            // Index 4 without a leading ucache, index 5 with one.
            if ((i != 4 && i != 5) || np != 4 || bbox) return E_typecheck;
            if (pathSetBBox(ctx, pending[0], pending[1], pending[2], pending[3]) != 0) return E_typecheck;
            bbox = true;
        } else {
            if (!bbox || np != kOperands[code]) return E_typecheck;
            if (int e = runOperator(ctx, code, pending)) return e;
        }
        np = 0;
    }
    // Trailing numbers that no operator consumed are an error.
    return np ? E_typecheck : 0;
}

bool readable(VmValue v) { return (vmAccessOf(v) & A_READ) != 0; }

}  // namespace

// Reads only the header: bytes 149 32 0 6 give 6. Whether that many elements are present is
// checked by numStringDecode.
int numStringCount(VmValue s) {
    const int len = vmObj(s)->length;
    if (len < 4) return 0;
    const uint8_t* p = vmStr(s)->chars;
    return int(readWord(p + 2, 2, p[1] & 128));
}

// Returns 1 on success and 0 on refusal, in which case out is untouched. The caller provides room
// for count values.
int numStringDecode(VmValue s, float* out, int count) {
    const int len = vmObj(s)->length;
    if (len < 4 || count < 0) return 0;
    const uint8_t* p = vmStr(s)->chars;
    const int r = p[1];
    const int size = elementSize(r);
    if (!size) return 0;
    // Six two-byte elements need 4 + 12 = 16 bytes; the sum is done in 64 bits so that it cannot
    // wrap.
    if (int64_t(4) + int64_t(count) * size > len) return 0;
    const bool low = r & 128;
    const int rep = r & 127;
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = p + 4 + i * size;
        const uint32_t w = readWord(e, size, low);
        if (rep <= 31) {
            // Fixed point with rep fraction bits: word 0x00018000 at rep 16 is 98304 / 65536 =
            // 1.5. The 64-bit shift keeps the divisor positive at rep 31.
            out[i] = float(double(int32_t(w)) / double(int64_t(1) << rep));
        } else if (rep <= 47) {
            // The cast through int16_t brings back the sign: 0xFF00 at rep 40 is -256 / 256 = -1.
            out[i] = float(double(int16_t(uint16_t(w))) / double(1 << (rep - 32)));
        } else {
            float f;
            std::memcpy(&f, &w, 4);
            out[i] = f;
        }
    }
    return 1;
}

// Returns a path or an error code. Without append the path is new and belongs to the caller; with
// append it is the current path, with no reference added. u must already be an array.
VmValue userPathToPath(VmContext* ctx, VmValue u, int append) {
    if (!readable(u)) return VmValue(E_invalidaccess);
    GsState* gs = gsCurrent(ctx);
    PathObj* aside = nullptr;
    if (append) {
        if (!pathCurrentForWrite(ctx)) return VmValue(E_VMerror);
    } else {
        PathObj* fresh = pathNew(ctx, 20);
        if (!fresh) return VmValue(E_VMerror);
        // The primitives build into gs->path, so the real current path is set aside until the end.
        aside = gs->path;
        gs->path = fresh;
    }
    const float cp[2] = {gs->cp[0], gs->cp[1]}, start[2] = {gs->start[0], gs->start[1]};
    const uint32_t flags = gs->stateFlags;
    // With the flag cleared, the user path cannot continue from an earlier point, and the flag
    // afterwards tells whether it set one of its own.
    gs->stateFlags &= ~SF_CURPOINT;
    const float tx = gs->sp.dm[4], ty = gs->sp.dm[5];
    // Whole-pixel translations let a cached shape be reused by moving it: 10.4 becomes 10 and 10.5
    // becomes 11. The exact values are put back below, on failure too.
    gs->sp.dm[4] = std::floor(tx + 0.5f);
    gs->sp.dm[5] = std::floor(ty + 0.5f);
    PathObj* p = gs->path;
    // Taken before anything is appended, so that a failed append can be rolled back.
    const uint32_t bstate = p->boundsState, attrs = p->h.attrs;
    const int count = p->count;
    const float bounds[4] = {p->bounds[0], p->bounds[1], p->bounds[2], p->bounds[3]};
    int e = 0;
    VmArray* a = vmArr(u);
    // Two elements mean data and operators; a plain user path needs at least five, so the forms
    // cannot be confused.
    if (a->h.length == 2) {
        const VmValue d = objArrayGet(a, 0), o = objArrayGet(a, 1);
        if (!vmIsType(o, VT_STRING) || !(vmIsType(d, VT_STRING) || vmIsType(d, VT_ARRAY)))
            e = E_typecheck;
        else if (!readable(d) || !readable(o))
            e = E_invalidaccess;
        else
            e = interpretEncoded(ctx, d, o);
    } else {
        e = interpretArray(ctx, a);
    }
    p = gs->path;
    if (!e) {
        // The final current point is recorded in the path.
        const float x = gs->cp[0], y = gs->cp[1];
        // Appends a slot with the final point in both coordinate pairs, then marks it SEG_END
        // whatever kind it was opened with.
        auto endSlot = [&](uint8_t firstKind) {
            PathSlot* s = pathAppendSegment(ctx, p, firstKind);
            if (!s) return false;
            s->p[0] = s->p[2] = x;
            s->p[1] = s->p[3] = y;
            p->kinds[p->count - 1] = SEG_END;
            return true;
        };
        if (gs->stateFlags & SF_CURPOINT) {
            if (p->boundsState & PB_PENDING) {
                if (!endSlot(p->count == 0 ? SEG_LINE : SEG_END)) e = E_VMerror;
            } else if (p->count > 0 && p->kinds[p->count - 1] == SEG_END) {
                // An end slot already in last place is updated instead of adding a second.
                PathSlot& s = p->slots[p->count - 1];
                s.p[0] = s.p[2] = x;
                s.p[1] = s.p[3] = y;
            } else if (p->count > 0) {
                // The last pair of the last slot is where the path ends; a slot is added only if
                // the current point lies elsewhere.
                const float* end = &p->slots[p->count - 1].p[2];
                if ((end[0] != x || end[1] != y) && !endSlot(SEG_END)) e = E_VMerror;
            }
        }
    }
    gs->sp.dm[4] = tx;
    gs->sp.dm[5] = ty;
    // Only a successful append leaves its current point behind.
    if (!append || e) {
        gs->cp[0] = cp[0];
        gs->cp[1] = cp[1];
        gs->start[0] = start[0];
        gs->start[1] = start[1];
        gs->stateFlags = (gs->stateFlags & ~SF_CURPOINT) | (flags & SF_CURPOINT);
    }
    if (!append) {
        PathObj* made = gs->path;
        gs->path = aside;
        if (e) {
            pathRelease(ctx, made);
            return VmValue(e);
        }
        return vmVal(made);
    }
    if (e) {
        // Glyph slots hold references to their font and second object, which must be released
        // before the count is cut back and the slots are forgotten.
        for (int i = count; i < p->count; ++i) {
            if (p->kinds[i] != SEG_GLYPH) continue;
            objRelease(ctx, pathGlyph(p, i)->font);
            objRelease(ctx, pathGlyph(p, i)->second);
        }
        p->count = count;
        p->h.attrs = attrs;
        p->boundsState = bstate;
        std::memcpy(p->bounds, bounds, sizeof bounds);
        // A shape kept with the path might not match the slots that remain.
        pathDropShape(ctx, p);
        return VmValue(e);
    }
    // The fixed-bounds bit goes back to its earlier value, whatever the user path's operators did
    // to it.
    p->boundsState = (p->boundsState & ~PB_FIXED) | (bstate & PB_FIXED);
    // A ucache in the appended part must not mark segments that were there before; a path that was
    // empty keeps the mark.
    if (count > 0) p->h.attrs = attrs;
    return vmVal(p);
}
