// Glyph programs: Type 1 charstrings (decryption, subroutines, flex and hint
// replacement of the standard OtherSubrs, seac accents) and sfnt glyphs
// through FreeType, each giving a glyph-space outline and advance.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <atomic>
#include <algorithm>
#include <cmath>

#include "fontprivate.h"

namespace {

// The next FontData identity, handed out by fontDataNew and passed to glyphCacheForgetIdentity
// when the data goes. The numbers have to be distinct but order nothing between threads, so a
// relaxed increment is enough; they repeat only after the 32-bit counter wraps.
std::atomic<uint32_t> gIdentity{1};

constexpr int kMaxOperands = 48;
constexpr int kMaxCallDepth = 10;
constexpr int kMaxFlexPoints = 16;
// A charstring program runs at most this many operators (a hostile subroutine
// loop, or a huge glyph, ends with invalidfont).
constexpr int kMaxSteps = 200000;

// The state of one glyph's run, shared by its program and the subroutines it calls: t1Run recurses
// with the same object, so operands, current point and flex points pass across callsubr and
// return. t1Seac works on copies instead, one for the base and one for the accent.
struct T1State {
    VmContext* ctx;
    FontData* data;
    GlyphShape* out;
    float stack[kMaxOperands];
    int sp = 0;
    float ps[kMaxOperands];  // the PostScript stack between callothersubr and pop
    int psp = 0;
    // The current point in the glyph's own coordinates. originX and originY are added as a segment
    // is put out, so relative moves do not add the offset again.
    float x = 0, y = 0;
    float originX = 0, originY = 0;  // the seac accent's offset
    bool open = false;               // a subpath has a pending or drawn start
    // An M has gone to the shape and its Z has not.
    bool drawn = false;
    float startX = 0, startY = 0;
    bool flexing = false;
    float flex[kMaxFlexPoints * 2];
    int flexCount = 0;
    // Makes the first hsbw or sbw the one that counts; seac clears it in its copies so that each
    // part sets its own side bearing.
    bool widthSet = false;
    // Set for the base as well as the accent: it keeps both from replacing the composite's width
    // and refuses a seac within them.
    bool seacAccent = false;
    float sbx = 0;
    // Counts numbers as well as operators, and goes on through subroutines and both seac parts, so
    // the limit covers the glyph as a whole.
    int steps = 0;
    // Lets an endchar inside a subroutine stop the programs that called it too, since each t1Run
    // loop tests it.
    bool ended = false;
};

// A subpath that drew nothing leaves no Z. The current point stays where it is, so a line right
// after closepath opens a new subpath from there.
void t1Close(T1State& s) {
    if (s.drawn) s.out->add('Z', {});
    s.drawn = false;
}

// Puts out no M: t1Start does so when the first segment comes, so movetos in a row leave no empty
// subpaths in the shape.
void t1MoveTo(T1State& s, float x, float y) {
    t1Close(s);
    s.x = x;
    s.y = y;
    s.open = true;
}

void t1Start(T1State& s) {
    if (!s.drawn) {
        s.out->add('M', {s.x + s.originX, s.y + s.originY});
        s.drawn = true;
    }
}

void t1LineTo(T1State& s, float x, float y) {
    // Must run before the point changes: the M it may put out takes the old current point.
    t1Start(s);
    s.x = x;
    s.y = y;
    s.out->add('L', {x + s.originX, y + s.originY});
}

void t1CurveTo(T1State& s, float x1, float y1, float x2, float y2, float x3, float y3) {
    t1Start(s);
    s.x = x3;
    s.y = y3;
    s.out->add('C', {x1 + s.originX, y1 + s.originY, x2 + s.originX, y2 + s.originY, x3 + s.originX, y3 + s.originY});
}

// Decrypts a charstring (key 4330) into buffer, dropping lenIV leading bytes.
bool t1Decrypt(const uint8_t* in, int32_t length, int lenIV, std::vector<uint8_t>& buffer) {
    buffer.clear();
    if (lenIV < 0) {
        buffer.assign(in, in + length);
        return true;
    }
    if (length < lenIV) return false;
    uint16_t r = 4330;
    buffer.reserve(size_t(length));
    // The key starts at 4330, whose high byte is 16, so a first byte of 16 decrypts to 0. Later
    // keys depend on the cipher bytes before them, so the leading bytes must be run through even
    // though they are not kept. With lenIV 4, a string of 4 bytes gives an empty program and one
    // of 3 is refused.
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t c = in[i];
        const uint8_t p = uint8_t(c ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
        if (i >= lenIV) buffer.push_back(p);
    }
    return true;
}

int t1Run(T1State& s, const uint8_t* code, int32_t length, int depth);

// The charstring of a glyph name in CharStrings, or none.
bool t1Charstring(T1State& s, VmValue name, const uint8_t** bytes, int32_t* length) {
    // The bytes handed back are the VM string's own, still as stored; t1RunGlyph decrypts them
    // into a buffer of its own before running them.
    if (!vmIsType(s.data->charStrings, VT_DICT)) return false;
    const VmValue v = dictGet(s.ctx, vmDictOf(s.data->charStrings), name);
    if (!vmIsType(v, VT_STRING)) return false;
    *bytes = vmStr(v)->chars;
    *length = vmStr(v)->h.length;
    return true;
}

int t1RunGlyph(T1State& s, VmValue name, int depth) {
    const uint8_t* bytes;
    int32_t length;
    if (!t1Charstring(s, name, &bytes, &length)) return E_invalidfont;
    std::vector<uint8_t> plain;
    if (!t1Decrypt(bytes, length, s.data->lenIV, plain)) return E_invalidfont;
    return t1Run(s, plain.data(), int32_t(plain.size()), depth);
}

// seac: the base glyph and the accent, both by their StandardEncoding codes.
int t1Seac(T1State& s, float asb, float adx, float ady, int bchar, int achar, int depth) {
    if (s.seacAccent) return E_invalidfont;  // no accent inside an accent
    VmContext* ctx = s.ctx;
    const VmValue enc = dictGetSysName(ctx, ctx->g->systemdict, SN_StandardEncoding);
    if (!vmIsType(enc, VT_ARRAY) || bchar < 0 || achar < 0 || bchar >= vmArr(enc)->h.length ||
        achar >= vmArr(enc)->h.length)
        return E_invalidfont;
    const VmValue base = vmArr(enc)->elems[bchar], accent = vmArr(enc)->elems[achar];
    const float w0 = s.out->w[0], w1 = s.out->w[1], sbx = s.sbx;
    t1Close(s);
    // Each part runs as a glyph of its own (its hsbw sets its side bearing),
    // the accent moved by the offset seac gives.
    auto part = [&](const T1State& from, VmValue name, float ox, float oy, T1State* out) {
        *out = from;
        // The copy carries over the step count and the target shape, but a part must start with
        // empty stacks, at 0,0 and with no subpath begun, as a glyph run by itself would.
        out->sp = out->psp = 0;
        out->x = out->y = 0;
        out->drawn = out->open = false;
        out->widthSet = false;
        out->seacAccent = true;
        out->ended = false;
        out->originX = ox;
        out->originY = oy;
        const int r = t1RunGlyph(*out, name, depth + 1);
        if (!r) t1Close(*out);
        return r;
    };
    T1State b, a;
    if (int e = part(s, base, 0, 0, &b)) return e;
    // The accent starts from b rather than s so that the base's steps stay counted. Its offset
    // takes out its own side bearing: with sbx 50, adx 120 and asb 30 it is 140, and an accent
    // whose hsbw begins at 30 starts at 170, which is 50 + 120.
    if (int e = part(b, accent, sbx + adx - asb, ady, &a)) return e;
    s.steps = a.steps;
    s.out->w[0] = w0;
    s.out->w[1] = w1;
    // The parts ended in their own copies; this stops the programs that led to the seac as well.
    s.ended = true;
    return 0;
}

int t1CallOtherSubr(T1State& s) {
    // On top of the stack lies the number of the OtherSubr, below it the argument count, then the
    // arguments. These stay in place while args points at them and are taken off after the switch.
    // Results go to ps, where pop fetches them; ps is emptied first and count is at most 48, so it
    // cannot overflow.
    if (s.sp < 2) return E_invalidfont;
    const int n = int(s.stack[--s.sp]);
    const int count = int(s.stack[--s.sp]);
    if (count < 0 || count > s.sp) return E_invalidfont;
    const float* args = &s.stack[s.sp - count];
    s.psp = 0;
    switch (n) {
    case 0: {  // end of flex: two curves through the seven points
        if (count != 3 || !s.flexing) return E_invalidfont;
        s.flexing = false;
        if (s.flexCount != 7) return E_invalidfont;
        const float* p = s.flex;
        s.x = p[0];
        s.y = p[1];
        t1CurveTo(s, p[2], p[3], p[4], p[5], p[6], p[7]);
        t1CurveTo(s, p[8], p[9], p[10], p[11], p[12], p[13]);
        // The point goes in with y first, so that two pops bring x and then y, the order in which
        // setcurrentpoint expects them.
        s.ps[s.psp++] = s.y;
        s.ps[s.psp++] = s.x;
        break;
    }
    case 1:  // start of flex
        s.flexing = true;
        s.flexCount = 0;
        break;
    case 2:  // a flex point
        if (!s.flexing) return E_invalidfont;
        if (s.flexCount >= kMaxFlexPoints) return E_invalidfont;
        s.flex[s.flexCount * 2] = s.x;
        s.flex[s.flexCount * 2 + 1] = s.y;
        s.flexCount++;
        break;
    case 14:
    case 15:
    case 16:
    case 17:
    case 18: {
        // Blends of a multiple-master program: r results from r x k
        // operands, the first master's values, then each result's deltas for
        // the other masters, weighted by the WeightVector.
        const std::vector<float>& w = s.data->weights;
        if (w.empty()) {
            for (int i = count - 1; i >= 0; --i) s.ps[s.psp++] = args[i];
            break;
        }
        // The numbers 14 to 18 give 1, 2, 3, 4 and 6 results. The count test makes the indexes
        // below fit: each result has one first value and k - 1 deltas.
        const int r = n == 18 ? 6 : n - 13, k = int(w.size());
        if (count != r * k) return E_invalidfont;
        for (int i = r - 1; i >= 0; --i) {
            // The first weight is not used, because the deltas are relative to the first master.
            // With weights 0.25 and 0.75 and the arguments 100 and 20, one result is 100 + 0.75 x
            // 20 = 115. Results go in from last to first, so the first is popped first.
            float v = args[i];
            for (int j = 1; j < k; ++j) v += w[size_t(j)] * args[r + i * (k - 1) + j - 1];
            if (!std::isfinite(v)) return E_invalidfont;
            s.ps[s.psp++] = v;
        }
        break;
    }
    // The arguments are put on in reverse, so that pops return them in their written order: 5 and
    // 9 come back as 5, then 9.
    default:
        // Hint replacement (3) gives its subroutine back; the others hand
        // their arguments back for the pops that follow.
        for (int i = count - 1; i >= 0; --i) s.ps[s.psp++] = args[i];
        break;
    }
    s.sp -= count;
    return 0;
}

// Runs one decrypted program over the shared state and returns 0 at its end, at a return or once
// the glyph has ended; errors from nested programs are passed up unchanged. An error may leave
// part of an outline in the shape, which fontDataGlyph clears.
int t1Run(T1State& s, const uint8_t* code, int32_t length, int depth) {
    if (depth > kMaxCallDepth) return E_invalidfont;
    int32_t i = 0;
    auto need = [&](int n) { return s.sp >= n; };
    while (i < length && !s.ended) {
        if (++s.steps > kMaxSteps) return E_invalidfont;
        const int v = code[i++];
        // Bytes from 32 up start a number. One byte covers -107 to 107 (139 is 0), two bytes cover
        // 108 to 1131 and -108 to -1131 (247 0 is 108, 254 255 is -1131), and 255 leads a signed
        // 32-bit integer with its high byte first.
        if (v >= 32) {
            if (s.sp >= kMaxOperands) return E_invalidfont;
            float num;
            if (v <= 246) {
                num = float(v - 139);
            } else if (v <= 250) {
                if (i >= length) return E_invalidfont;
                num = float((v - 247) * 256 + code[i++] + 108);
            } else if (v <= 254) {
                if (i >= length) return E_invalidfont;
                num = float(-(v - 251) * 256 - code[i++] - 108);
            } else {
                if (i + 4 > length) return E_invalidfont;
                const int32_t w = int32_t(uint32_t(code[i]) << 24 | uint32_t(code[i + 1]) << 16 |
                                          uint32_t(code[i + 2]) << 8 | code[i + 3]);
                i += 4;
                num = float(w);
            }
            s.stack[s.sp++] = num;
            continue;
        }
        // Operators that draw or move read from a[0], the bottom of the stack, and then clear it.
        // div, callsubr, callothersubr and pop work at the top and keep what lies below, such as
        // operands pushed before a call.
        float* a = s.stack;
        switch (v) {
        case 1:   // hstem
        case 3:   // vstem
            s.sp = 0;
            break;
        case 4:  // vmoveto
            if (!need(1)) return E_invalidfont;
            // While a flex is recorded a moveto just shifts the current point, for OtherSubr 2 to
            // store; going through t1MoveTo would close the subpath in the middle of the curve.
            if (s.flexing) s.y += a[0];
            else t1MoveTo(s, s.x, s.y + a[0]);
            s.sp = 0;
            break;
        case 5:
            if (!need(2)) return E_invalidfont;
            t1LineTo(s, s.x + a[0], s.y + a[1]);
            s.sp = 0;
            break;
        case 6:
            if (!need(1)) return E_invalidfont;
            t1LineTo(s, s.x + a[0], s.y);
            s.sp = 0;
            break;
        case 7:
            if (!need(1)) return E_invalidfont;
            t1LineTo(s, s.x, s.y + a[0]);
            s.sp = 0;
            break;
        case 8: {
            if (!need(6)) return E_invalidfont;
            const float x1 = s.x + a[0], y1 = s.y + a[1], x2 = x1 + a[2], y2 = y1 + a[3];
            t1CurveTo(s, x1, y1, x2, y2, x2 + a[4], y2 + a[5]);
            s.sp = 0;
            break;
        }
        case 9:  // closepath
            t1Close(s);
            s.sp = 0;
            break;
        case 10: {  // callsubr
            if (!need(1)) return E_invalidfont;
            // The subroutine number comes off first, so the subroutine sees the operands below it.
            // What it leaves on the stack is there for the caller after it returns.
            const int n = int(a[--s.sp]);
            // binarySubrs is set by cidType0Glyph for the time of one glyph; otherwise the
            // subroutines come from the Subrs array. Both kinds go through t1Decrypt anew at each
            // call.
            if (auto* bin = s.data->binarySubrs) {
                if (n < 0 || n >= int(bin->size())) return E_invalidfont;
                std::vector<uint8_t> plain;
                const std::vector<uint8_t>& sub = (*bin)[size_t(n)];
                if (!t1Decrypt(sub.data(), int32_t(sub.size()), s.data->lenIV, plain)) return E_invalidfont;
                if (int e = t1Run(s, plain.data(), int32_t(plain.size()), depth + 1)) return e;
                break;
            }
            if (!vmIsType(s.data->subrs, VT_ARRAY)) return E_invalidfont;
            VmArray* subrs = vmArr(s.data->subrs);
            if (n < 0 || n >= subrs->h.length) return E_invalidfont;
            const VmValue sv = subrs->elems[n];
            if (!vmIsType(sv, VT_STRING)) return E_invalidfont;
            std::vector<uint8_t> plain;
            if (!t1Decrypt(vmStr(sv)->chars, vmStr(sv)->h.length, s.data->lenIV, plain)) return E_invalidfont;
            if (int e = t1Run(s, plain.data(), int32_t(plain.size()), depth + 1)) return e;
            break;
        }
        case 11:  // return
            // Leaves this program alone; ended stays false, so the caller goes on after its
            // callsubr.
            return 0;
        case 13:  // hsbw
            if (!need(2)) return E_invalidfont;
            if (!s.widthSet) {
                // The side bearing becomes the current point from which the first moveto counts,
                // and seac needs it later in sbx.
                s.sbx = a[0];
                s.x = a[0];
                s.y = 0;
                if (!s.seacAccent) {
                    s.out->w[0] = a[1];
                    s.out->w[1] = 0;
                }
                s.widthSet = true;
            }
            s.sp = 0;
            break;
        case 14:  // endchar
            t1Close(s);
            s.ended = true;
            return 0;
        case 21:
            if (!need(2)) return E_invalidfont;
            if (s.flexing) {
                s.x += a[0];
                s.y += a[1];
            } else {
                t1MoveTo(s, s.x + a[0], s.y + a[1]);
            }
            s.sp = 0;
            break;
        case 22:
            if (!need(1)) return E_invalidfont;
            if (s.flexing) s.x += a[0];
            else t1MoveTo(s, s.x + a[0], s.y);
            s.sp = 0;
            break;
        case 30: {  // vhcurveto
            if (!need(4)) return E_invalidfont;
            // Starts vertical and ends horizontal. From (0,0) the operands 10 20 30 40 give the
            // points (0,10), (20,40) and (60,40); hvcurveto makes (10,0), (30,30) and (30,70) of
            // them.
            const float x1 = s.x, y1 = s.y + a[0], x2 = x1 + a[1], y2 = y1 + a[2];
            t1CurveTo(s, x1, y1, x2, y2, x2 + a[3], y2);
            s.sp = 0;
            break;
        }
        case 31: {  // hvcurveto
            if (!need(4)) return E_invalidfont;
            const float x1 = s.x + a[0], y1 = s.y, x2 = x1 + a[1], y2 = y1 + a[2];
            t1CurveTo(s, x1, y1, x2, y2, x2, y2 + a[3]);
            s.sp = 0;
            break;
        }
        case 12: {
            if (i >= length) return E_invalidfont;
            const int e2 = code[i++];
            switch (e2) {
            case 0:  // dotsection
            case 1:  // vstem3
            case 2:  // hstem3
                s.sp = 0;
                break;
            case 6:  // seac
                if (!need(5)) return E_invalidfont;
                return t1Seac(s, a[0], a[1], a[2], int(a[3]), int(a[4]), depth);
            case 7:  // sbw
                if (!need(4)) return E_invalidfont;
                if (!s.widthSet) {
                    s.sbx = a[0];
                    s.x = a[0];
                    s.y = a[1];
                    if (!s.seacAccent) {
                        s.out->w[0] = a[2];
                        s.out->w[1] = a[3];
                    }
                    s.widthSet = true;
                }
                s.sp = 0;
                break;
            case 12:  // div
                if (!need(2)) return E_invalidfont;
                // div gives fractions that charstring numbers cannot hold: 7 2 div leaves 3.5. A
                // zero divisor would put an infinity or a NaN among the operands, so it ends the
                // glyph.
                if (a[s.sp - 1] == 0) return E_invalidfont;
                a[s.sp - 2] = a[s.sp - 2] / a[s.sp - 1];
                s.sp--;
                break;
            case 16:
                if (int e = t1CallOtherSubr(s)) return e;
                break;
            case 17:  // pop
                if (s.sp >= kMaxOperands) return E_invalidfont;
                // A pop with nothing left from an OtherSubr gives 0 rather than an error.
                s.stack[s.sp++] = s.psp > 0 ? s.ps[--s.psp] : 0;
                break;
            case 33:  // setcurrentpoint
                if (!need(2)) return E_invalidfont;
                // Sets the point without closing the subpath, since after a flex the outline has
                // to go on from the last curve.
                s.x = a[s.sp - 2];
                s.y = a[s.sp - 1];
                s.sp = 0;
                break;
            default:
                return E_invalidfont;
            }
            break;
        }
        default:
            return E_invalidfont;
        }
    }
    return 0;
}

// FreeType's outline walk into a glyph shape, scaled.
struct SfntWalk {
    GlyphShape* out;
    float scale;
    // The scaled current point, which ftConic needs because FreeType passes a curve's control and
    // end points but not its start.
    float cx, cy;
    bool open;
};

int ftMove(const FT_Vector* to, void* user) {
    auto* w = static_cast<SfntWalk*>(user);
    // FreeType reports no end of a contour, so each new one closes the one before; sfntGlyphShape
    // closes the last.
    if (w->open) w->out->add('Z', {});
    w->cx = float(to->x) * w->scale;
    w->cy = float(to->y) * w->scale;
    w->out->add('M', {w->cx, w->cy});
    w->open = true;
    return 0;
}

int ftLine(const FT_Vector* to, void* user) {
    auto* w = static_cast<SfntWalk*>(user);
    w->cx = float(to->x) * w->scale;
    w->cy = float(to->y) * w->scale;
    w->out->add('L', {w->cx, w->cy});
    return 0;
}

int ftConic(const FT_Vector* c, const FT_Vector* to, void* user) {
    auto* w = static_cast<SfntWalk*>(user);
    const float qx = float(c->x) * w->scale, qy = float(c->y) * w->scale;
    const float x = float(to->x) * w->scale, y = float(to->y) * w->scale;
    // The quadratic is raised to a cubic: each control point lies two thirds of the way from its
    // end of the curve to q. From (0,0) with q at (30,60) to (90,0) the control points are (20,40)
    // and (50,40).
    w->out->add('C', {w->cx + (qx - w->cx) * 2 / 3, w->cy + (qy - w->cy) * 2 / 3, x + (qx - x) * 2 / 3,
                      y + (qy - y) * 2 / 3, x, y});
    w->cx = x;
    w->cy = y;
    return 0;
}

int ftCubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* w = static_cast<SfntWalk*>(user);
    w->cx = float(to->x) * w->scale;
    w->cy = float(to->y) * w->scale;
    w->out->add('C', {float(c1->x) * w->scale, float(c1->y) * w->scale, float(c2->x) * w->scale,
                      float(c2->y) * w->scale, w->cx, w->cy});
    return 0;
}

// The cache key is the value itself, so a glyph asked for by name and by integer index is kept as
// two entries.
uint64_t selectorKey(VmValue selector) { return uint64_t(selector); }

}  // namespace

// Runs a charstring at depth 0 with a fresh state. out is added to and not cleared here, so the
// caller hands over an empty shape. The final close serves programs that stop without endchar.
int type1RunCharstring(VmContext* ctx, FontData* d, const uint8_t* bytes, int32_t length, GlyphShape* out) {
    T1State s;
    s.ctx = ctx;
    s.data = d;
    s.out = out;
    std::vector<uint8_t> plain;
    if (!t1Decrypt(bytes, length, d->lenIV, plain)) return E_invalidfont;
    const int e = t1Run(s, plain.data(), int32_t(plain.size()), 0);
    if (e) return e;
    t1Close(s);
    return 0;
}

namespace {

// sfnt under the header of a collection of the one font at sfntOffset, which FreeType reads as
// face 0 (table offsets already count from the start). False when the program's directory or a
// table lies in the header's 16 bytes.
bool makeFaceBytes(FontData* d) {
    const std::vector<uint8_t>& b = d->sfnt;
    const uint64_t at = d->sfntOffset;
    // An offset below 16 would put the table directory under the header that replaces those bytes.
    // The sums are made in 64 bits, so an offset near the 32-bit limit cannot wrap. The directory
    // takes 12 bytes and 16 for each table: 2 tables need 44.
    if (at < 16 || at + 12 > b.size()) return false;
    const uint32_t count = uint32_t(b[size_t(at) + 4]) << 8 | b[size_t(at) + 5];
    if (at + 12 + 16 * uint64_t(count) > b.size()) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = b.data() + at + 12 + 16 * i;
        const uint32_t offset = uint32_t(r[8]) << 24 | uint32_t(r[9]) << 16 | uint32_t(r[10]) << 8 | r[11];
        const uint32_t length = uint32_t(r[12]) << 24 | uint32_t(r[13]) << 16 | uint32_t(r[14]) << 8 | r[15];
        // A table without bytes has nothing for the header to overwrite, so its offset does not
        // matter.
        if (offset < 16 && length > 0) return false;
    }
    d->faceBytes = b;
    static const uint8_t kHeader[12] = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1};
    std::copy(std::begin(kHeader), std::end(kHeader), d->faceBytes.begin());
    // The one font offset follows the header, high byte first: 0x1234 becomes 0, 0, 0x12, 0x34.
    for (int k = 0; k < 4; ++k) d->faceBytes[size_t(12 + k)] = uint8_t(d->sfntOffset >> (24 - 8 * k));
    return true;
}

}  // namespace

const std::vector<uint8_t>& sfntFaceBytes(const FontData* d) { return d->faceBytes.empty() ? d->sfnt : d->faceBytes; }

// Opens the face on first use and returns 0 at once afterwards. FT_New_Memory_Face keeps a pointer
// to the bytes instead of copying them, so sfnt and faceBytes must not change while the face is
// open; the loaders therefore call addGlyphDirectory, which replaces sfnt, before this.
int sfntOpenFace(FontData* d) {
    if (d->face) return 0;
    if (d->sfnt.empty()) return E_invalidfont;
    if (d->sfntOffset != 0 && d->faceBytes.empty() && !makeFaceBytes(d)) return E_invalidfont;
    if (!d->library && FT_Init_FreeType(&d->library)) return E_VMerror;
    const std::vector<uint8_t>& bytes = sfntFaceBytes(d);
    if (FT_New_Memory_Face(d->library, bytes.data(), FT_Long(bytes.size()), 0, &d->face)) {
        d->face = nullptr;
        return E_invalidfont;
    }
    // Callers divide by this value, so a face that reports 0 gets 1000 instead.
    d->unitsPerEm = d->face->units_per_EM ? float(d->face->units_per_EM) : 1000.0f;
    return 0;
}

// Gives -1 when the font has no code table or the code lies outside it, and 0 when the table holds
// a negative entry, so callers can tell no answer from glyph 0.
int32_t fontRecCodeGlyph(const FontRec* f, int32_t code) {
    const FontData* d = f ? f->data : nullptr;
    if (!d || d->codeToGlyph.empty() || code < 0 || size_t(code) >= d->codeToGlyph.size()) return -1;
    return std::max<int32_t>(d->codeToGlyph[size_t(code)], 0);
}

bool fontRecGlyphName(const FontRec* f, int32_t glyph, char* out, size_t size) {
    FontData* d = f ? f->data : nullptr;
    // A size below 2 has no room for a character and its terminator. The lookup may open the face,
    // which is why d is not const here.
    if (!out || size < 2 || !d || glyph < 0 || sfntOpenFace(d) != 0) return false;
    FT_Face face = d->face;
    if (!FT_HAS_GLYPH_NAMES(face) || glyph >= face->num_glyphs) return false;
    if (FT_Get_Glyph_Name(face, FT_UInt(glyph), out, FT_UInt(size)) != 0) return false;
    out[size - 1] = '\0';
    return out[0] != '\0';
}

// The face goes before its library, since FT_Done_FreeType destroys the faces that still belong to
// it. Both pointers are cleared, so a second call does nothing and sfntOpenFace can open the font
// again.
void sfntCloseFace(FontData* d) {
    if (d->face) FT_Done_Face(d->face);
    d->face = nullptr;
    if (d->library) FT_Done_FreeType(d->library);
    d->library = nullptr;
}

int sfntGlyphShape(FontData* d, uint32_t glyph, float scale, GlyphShape* out) {
    if (int e = sfntOpenFace(d)) return e;
    if (glyph >= uint32_t(d->face->num_glyphs)) glyph = 0;
    if (FT_Load_Glyph(d->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return E_invalidfont;
    FT_GlyphSlot slot = d->face->glyph;
    // FT_LOAD_NO_SCALE leaves metrics and points in font units: with 2048 units per em and a scale
    // of 1/2048, an advance of 1024 becomes 0.5. It is set before the format test, so a glyph
    // without an outline still has its width.
    out->w[0] = float(slot->metrics.horiAdvance) * scale;
    out->w[1] = 0;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return 0;
    FT_Outline_Funcs funcs{};
    funcs.move_to = ftMove;
    funcs.line_to = ftLine;
    funcs.conic_to = ftConic;
    funcs.cubic_to = ftCubic;
    SfntWalk w{out, scale, 0, 0, false};
    if (FT_Outline_Decompose(&slot->outline, &funcs, &w)) return E_invalidfont;
    if (w.open) out->add('Z', {});
    return 0;
}

FontData* fontDataNew(VmContext*, int type) {
    auto* d = new (std::nothrow) FontData;
    if (!d) return nullptr;
    d->type = type;
    d->identity = gIdentity.fetch_add(1, std::memory_order_relaxed);
    return d;
}

void fontDataRelease(VmContext* ctx, FontData* d) {
    // The last reference gone, the rest runs. Null is accepted because parts holds null entries in
    // the places of base fonts.
    if (!d || --d->refs > 0) return;
    if (vmIsHeap(d->pdfRecord)) objRelease(ctx, d->pdfRecord);
    for (FontData* part : d->parts) fontDataRelease(ctx, part);
    for (VmValue font : d->baseFonts) objRelease(ctx, font);
    glyphCacheForgetIdentity(ctx, d->identity);
    // The face reads bytes that d owns, so it is closed before the delete.
    sfntCloseFace(d);
    delete d;
}

namespace {

// The sfnts strings of a font dictionary (or those of another key) as one program.
int loadSfnts(VmContext* ctx, FontData* d, VmDict* font, int key = SN_sfnts) {
    const VmValue sfnts = dictGetSysName(ctx, font, key);
    if (!vmIsType(sfnts, VT_ARRAY)) return E_invalidfont;
    VmArray* a = vmArr(sfnts);
    // Each string of odd length carries one byte of padding at its end.
    for (int64_t i = 0; i < a->h.length; ++i) {
        const VmValue s = a->elems[i];
        if (!vmIsType(s, VT_STRING)) return E_invalidfont;
        int32_t n = vmStr(s)->h.length;
        if (n & 1) --n;
        d->sfnt.insert(d->sfnt.end(), vmStr(s)->chars, vmStr(s)->chars + n);
        if (d->sfnt.size() > (size_t(1) << 31)) return E_limitcheck;
    }
    if (key != SN_sfnts) return 0;
    // A program of a collection, or after other bytes, starts where sfntfileoffset says; a value
    // that is no integer is no offset (the program starts at 0), one outside the data is no font.
    const VmValue offset = dictGetSysName(ctx, font, SN_sfntfileoffset);
    if (!vmIsInt(offset) || vmIntOf(offset) == 0) return 0;
    // The 12 bytes are the fixed head of an sfnt table directory, the least that must follow the
    // offset.
    if (vmIntOf(offset) < 0 || uint64_t(vmIntOf(offset)) + 12 > d->sfnt.size()) return E_invalidfont;
    d->sfntOffset = uint32_t(vmIntOf(offset));
    return 0;
}

constexpr int64_t kMaxCids = 65536;

// CIDMap of a CID font of TrueType outlines: an offset added to the CID, or
// strings of GDBytes-byte glyph indices by CID.
int loadCidMap(VmContext* ctx, FontData* d, VmDict* font) {
    const VmValue count = dictGetSysName(ctx, font, SN_CIDCount);
    const VmValue gdBytes = dictGetSysName(ctx, font, SN_GDBytes);
    const VmValue map = dictGetSysName(ctx, font, SN_CIDMap);
    if (!vmIsInt(count) || vmIntOf(count) < 1) return E_invalidfont;
    const int64_t cids = std::min<int64_t>(vmIntOf(count), kMaxCids);
    if (vmIsInt(map)) {
        const int64_t offset = vmIntOf(map);
        if (offset == 0) return 0;
        d->cidToGlyph.resize(size_t(cids));
        // Results are held within 16 bits: with an offset of -10, CID 12 gives glyph 2 and CID 5
        // gives 0.
        for (int64_t c = 0; c < cids; ++c) d->cidToGlyph[size_t(c)] = uint16_t(std::clamp<int64_t>(c + offset, 0, 65535));
        return 0;
    }
    if (!vmIsInt(gdBytes) || vmIntOf(gdBytes) < 1 || vmIntOf(gdBytes) > 4) return E_invalidfont;
    const int per = vmIntOf(gdBytes);
    std::vector<uint8_t> bytes;
    auto add = [&](VmValue s) {
        if (!vmIsType(s, VT_STRING)) return false;
        bytes.insert(bytes.end(), vmStr(s)->chars, vmStr(s)->chars + vmStr(s)->h.length);
        return bytes.size() <= size_t(kMaxCids * 4);
    };
    if (vmIsType(map, VT_ARRAY)) {
        for (int64_t i = 0; i < vmArr(map)->h.length; ++i)
            if (!add(objArrayGet(vmArr(map), i))) return E_invalidfont;
    } else if (!add(map)) {
        return E_invalidfont;
    }
    // A map shorter than CIDCount covers fewer CIDs, and a trailing part of an entry is dropped: 5
    // bytes with GDBytes 2 make 2 entries. The strings are joined first, so an entry may cross
    // from one to the next.
    const int64_t n = std::min<int64_t>(cids, int64_t(bytes.size()) / per);
    d->cidToGlyph.assign(size_t(n), 0);
    for (int64_t c = 0; c < n; ++c) {
        uint32_t g = 0;
        for (int k = 0; k < per; ++k) g = g << 8 | bytes[size_t(c * per + k)];
        d->cidToGlyph[size_t(c)] = uint16_t(std::min<uint32_t>(g, 65535));
    }
    return 0;
}

}  // namespace

namespace {

// An unsigned big-endian number of n bytes at the offset, or false past the data.
bool readNumber(const std::vector<uint8_t>& b, int64_t at, int n, uint32_t* out) {
    // n may be 0, which reads as 0: with FDBytes 0 each glyph uses FD 0. at is 64 bits wide so
    // that offsets computed from font data do not overflow before this test.
    if (at < 0 || n < 0 || n > 4 || at + n > int64_t(b.size())) return false;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[size_t(at + i)];
    *out = v;
    return true;
}

void putNumber(std::vector<uint8_t>& b, size_t at, int n, uint32_t v) {
    // Writes the low n bytes of v from the last to the first and checks no bounds; the caller
    // sizes b beforehand.
    for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + size_t(i)] = uint8_t(v);
}

constexpr uint32_t tagOf(const char (&t)[5]) {
    // "glyf" gives 0x676C7966, the form in which readNumber returns a tag, so the two compare as
    // integers.
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

// A TrueType program whose glyph descriptions are in GlyphDirectory (by glyph
// index, a dictionary or an array of strings) instead of its glyf table: the
// glyf and loca tables are built from the directory (long offsets), so that
// its outlines read as any other program's. Glyphs the directory lacks, or
// past the program's glyph count, are empty.
int addGlyphDirectory(VmContext* ctx, FontData* d, VmDict* font) {
    const VmValue dir = dictGetSysName(ctx, font, SN_GlyphDirectory);
    if (dir == VM_EMPTY) return 0;
    const bool isArray = vmIsType(dir, VT_ARRAY);
    if (!isArray && !vmIsType(dir, VT_DICT)) return E_invalidfont;
    // The Table entries hold pointers into this vector, and later into glyf, loca and headCopy.
    // None of these may be resized while its entry is in use, so sfnt is replaced last, once the
    // tables have been copied to out.
    const std::vector<uint8_t>& in = d->sfnt;
    const int64_t start = d->sfntOffset;
    uint32_t version = 0, tableCount = 0;
    if (!readNumber(in, start, 4, &version) || !readNumber(in, start + 4, 2, &tableCount) || tableCount > 256)
        return E_invalidfont;
    struct Table {
        uint32_t tag;
        const uint8_t* data;
        uint32_t length;
    };
    std::vector<Table> tables;
    int64_t head = -1, maxp = -1;
    for (uint32_t i = 0; i < tableCount; ++i) {
        uint32_t tag, offset, length;
        const int64_t at = start + 12 + 16 * int64_t(i);
        if (!readNumber(in, at, 4, &tag) || !readNumber(in, at + 8, 4, &offset) || !readNumber(in, at + 12, 4, &length))
            return E_invalidfont;
        if (uint64_t(offset) + length > in.size()) return E_invalidfont;
        if (tag == tagOf("glyf") || tag == tagOf("loca")) continue;
        // Kept as indexes, since pointers to the entries would break as tables grows. The sort
        // below moves the entries, so head is used before it. The least lengths cover the fields
        // used later: bytes 50 and 51 of head, 4 and 5 of maxp.
        if (tag == tagOf("head") && length >= 54) head = int64_t(tables.size());
        if (tag == tagOf("maxp") && length >= 6) maxp = int64_t(tables.size());
        tables.push_back({tag, in.data() + offset, length});
    }
    if (head < 0 || maxp < 0) return E_invalidfont;
    const uint32_t glyphs = uint32_t(tables[size_t(maxp)].data[4]) << 8 | tables[size_t(maxp)].data[5];
    // loca has one entry more than there are glyphs: a glyph runs from its own offset to the next,
    // so two equal offsets make an empty one.
    std::vector<uint8_t> glyf, loca(4 * (size_t(glyphs) + 1));
    for (uint32_t g = 0; g < glyphs; ++g) {
        // The offset is written before the description is added. Padding to 4 bytes keeps the next
        // offset aligned: 13 bytes take up 16.
        putNumber(loca, 4 * size_t(g), 4, uint32_t(glyf.size()));
        VmValue v = VM_EMPTY;
        if (isArray) v = g < uint32_t(vmArr(dir)->h.length) ? objArrayGet(vmArr(dir), g) : VM_EMPTY;
        else v = dictGet(ctx, vmDictOf(dir), vmInt(int32_t(g)));
        if (!vmIsType(v, VT_STRING)) continue;
        glyf.insert(glyf.end(), vmStr(v)->chars, vmStr(v)->chars + vmStr(v)->h.length);
        while (glyf.size() & 3) glyf.push_back(0);
        if (glyf.size() > (size_t(1) << 30)) return E_limitcheck;
    }
    putNumber(loca, 4 * size_t(glyphs), 4, uint32_t(glyf.size()));
    tables.push_back({tagOf("glyf"), glyf.data(), uint32_t(glyf.size())});
    tables.push_back({tagOf("loca"), loca.data(), uint32_t(loca.size())});
    std::vector<uint8_t> headCopy(tables[size_t(head)].data, tables[size_t(head)].data + tables[size_t(head)].length);
    putNumber(headCopy, 50, 2, 1);  // indexToLocFormat: long offsets
    tables[size_t(head)].data = headCopy.data();
    // The directory is kept in tag order because readers may look tables up by binary search; the
    // fields written below describe that search.
    std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.tag < b.tag; });
    const uint32_t count = uint32_t(tables.size());
    // power is the largest power of two within count. For 10 tables it is 8 and log2 is 3, so the
    // three search fields become 128, 3 and 32.
    uint32_t power = 1, log2 = 0;
    while (power * 2 <= count) power *= 2, ++log2;
    size_t size = 12 + 16 * size_t(count);
    for (const Table& t : tables) size += (size_t(t.length) + 3) & ~size_t(3);
    std::vector<uint8_t> out(size, 0);
    putNumber(out, 0, 4, version);
    putNumber(out, 4, 2, count);
    putNumber(out, 6, 2, power * 16);
    putNumber(out, 8, 2, log2);
    putNumber(out, 10, 2, count * 16 - power * 16);
    size_t at = 12 + 16 * size_t(count);
    for (uint32_t i = 0; i < count; ++i) {
        const Table& t = tables[i];
        uint32_t sum = 0;
        // Sums the table as big-endian 32-bit words; bytes missing from the last word count as
        // zero, without a read past the table.
        for (uint32_t k = 0; k < t.length; ++k) sum += uint32_t(t.data[k]) << (24 - 8 * (k & 3));
        putNumber(out, 12 + 16 * size_t(i), 4, t.tag);
        putNumber(out, 16 + 16 * size_t(i), 4, sum);
        putNumber(out, 20 + 16 * size_t(i), 4, uint32_t(at));
        putNumber(out, 24 + 16 * size_t(i), 4, t.length);
        std::copy(t.data, t.data + t.length, out.begin() + std::ptrdiff_t(at));
        at += (size_t(t.length) + 3) & ~size_t(3);
    }
    // The program made anew starts at 0.
    d->sfnt = std::move(out);
    d->sfntOffset = 0;
    return 0;
}

int dictInt(VmContext* ctx, VmDict* d, int sysName, int lo, int hi, int32_t* out) {
    const VmValue v = dictGetSysName(ctx, d, sysName);
    if (!vmIsInt(v) || vmIntOf(v) < lo || vmIntOf(v) > hi) return E_invalidfont;
    *out = vmIntOf(v);
    return 0;
}

// The charstrings of a CID font's GlyphDirectory (by CID, a dictionary or an
// array of strings, each the FDBytes of its FD index and then the charstring)
// laid after its GlyphData as a CID map of 4-byte offsets and the charstrings,
// so that its glyphs read as those of a font whose GlyphData holds them.
int addCidGlyphDirectory(VmContext* ctx, FontData* d, VmValue dir) {
    const bool isArray = vmIsType(dir, VT_ARRAY);
    if (!isArray && !vmIsType(dir, VT_DICT)) return E_invalidfont;
    // These stand in for GDBytes and CIDMapOffset, which loadCidType0 does not read when there is
    // a directory. The map and strings are appended, so offsets into the earlier data stay valid.
    d->gdBytes = 4;
    d->cidMapOffset = int32_t(d->glyphData.size());
    const size_t entry = size_t(d->fdBytes) + 4;
    std::vector<uint8_t> map((size_t(d->cidCount) + 1) * entry, 0);
    std::vector<uint8_t> strings;
    const size_t base = d->glyphData.size() + map.size();
    for (int32_t cid = 0; cid <= d->cidCount; ++cid) {
        // Offsets count from the start of the joined data. With 100 bytes of GlyphData, FDBytes 1
        // and 2 CIDs the map is 15 bytes, so the charstrings begin at 115. If CID 0 has 10 bytes
        // and CID 1 none, the entries are 115, 125 and 125, which cidType0Glyph reads as an empty
        // CID 1. The last entry just marks the end.
        putNumber(map, size_t(cid) * entry + size_t(d->fdBytes), 4, uint32_t(base + strings.size()));
        if (cid == d->cidCount) break;
        VmValue v = VM_EMPTY;
        if (isArray) v = cid < vmArr(dir)->h.length ? objArrayGet(vmArr(dir), cid) : VM_EMPTY;
        else v = dictGet(ctx, vmDictOf(dir), vmInt(cid));
        if (!vmIsType(v, VT_STRING)) continue;  // no glyph
        const VmString* g = vmStr(v);
        if (g->h.length < d->fdBytes) return E_invalidfont;
        std::copy(g->chars, g->chars + d->fdBytes, map.begin() + std::ptrdiff_t(size_t(cid) * entry));
        strings.insert(strings.end(), g->chars + d->fdBytes, g->chars + g->h.length);
        if (base + strings.size() > (size_t(1) << 30)) return E_limitcheck;
    }
    d->glyphData.insert(d->glyphData.end(), map.begin(), map.end());
    d->glyphData.insert(d->glyphData.end(), strings.begin(), strings.end());
    return 0;
}

// A CID font of a CFF program (CFF, the strings of a CID-keyed program, or of a name-keyed one
// whose glyph positions are its CIDs): FreeType reads its glyphs by CID, through the charset.
int loadCidCff(VmContext* ctx, FontData* d, VmDict* font) {
    if (int e = dictInt(ctx, font, SN_CIDCount, 1, int(kMaxCids), &d->cidCount)) return e;
    if (int e = loadSfnts(ctx, d, font, SN_CFF)) return e;
    // A CFF program begins with its major version, 1. From here on a filled sfnt is the mark by
    // which cidType0Glyph and loadCompositePart tell a CFF font from one with GlyphData.
    if (d->sfnt.size() < 4 || d->sfnt[0] != 1) return E_invalidfont;
    return sfntOpenFace(d);
}

// A CID font of Type 1 charstrings: its GlyphData string(s), or the Subrs'
// data section beside a GlyphDirectory, and its FDArray.
int loadCidType0(VmContext* ctx, FontData* d, VmDict* font) {
    if (dictGetSysName(ctx, font, SN_CFF) != VM_EMPTY) return loadCidCff(ctx, d, font);
    if (int e = dictInt(ctx, font, SN_CIDCount, 1, int(kMaxCids), &d->cidCount)) return e;
    if (int e = dictInt(ctx, font, SN_FDBytes, 0, 4, &d->fdBytes)) return e;
    const VmValue dir = dictGetSysName(ctx, font, SN_GlyphDirectory);
    if (dir == VM_EMPTY) {
        if (int e = dictInt(ctx, font, SN_GDBytes, 1, 4, &d->gdBytes)) return e;
        if (int e = dictInt(ctx, font, SN_CIDMapOffset, 0, INT32_MAX, &d->cidMapOffset)) return e;
    }
    const VmValue gd = dictGetSysName(ctx, font, SN_GlyphData);
    auto add = [&](VmValue s) {
        if (!vmIsType(s, VT_STRING)) return false;
        d->glyphData.insert(d->glyphData.end(), vmStr(s)->chars, vmStr(s)->chars + vmStr(s)->h.length);
        return d->glyphData.size() <= (size_t(1) << 30);
    };
    if (vmIsType(gd, VT_ARRAY)) {
        for (int64_t i = 0; i < vmArr(gd)->h.length; ++i)
            if (!add(objArrayGet(vmArr(gd), i))) return E_invalidfont;
    } else if (!add(gd) && !(dir != VM_EMPTY && (gd == VM_EMPTY || vmIsInt(gd)))) {
        return E_invalidfont;  // beside a GlyphDirectory, GlyphData may be a count, or absent
    }
    const VmValue fda = dictGetSysName(ctx, font, SN_FDArray);
    if (!vmIsType(fda, VT_ARRAY) || vmArr(fda)->h.length < 1 || vmArr(fda)->h.length > 256) return E_invalidfont;
    for (int64_t i = 0; i < vmArr(fda)->h.length; ++i) {
        const VmValue fd = objArrayGet(vmArr(fda), i);
        if (!vmIsType(fd, VT_DICT)) return E_invalidfont;
        FontData::CidFd out;
        const VmValue fm = dictGetSysName(ctx, vmDictOf(fd), SN_FontMatrix);
        if (fm != VM_EMPTY && !objArrayToFloats(fm, out.matrix, 6)) return E_invalidfont;
        const VmValue priv = dictGetSysName(ctx, vmDictOf(fd), SN_Private);
        if (!vmIsType(priv, VT_DICT)) return E_invalidfont;
        VmDict* p = vmDictOf(priv);
        const VmValue leniv = dictGetSysName(ctx, p, SN_lenIV);
        // A negative lenIV becomes -1, which t1Decrypt takes as unencrypted, and values above 64
        // are cut to 64; for a Type 1 font fontDataLoad refuses those instead.
        if (vmIsInt(leniv)) out.lenIV = vmIntOf(leniv) < 0 ? -1 : std::min(vmIntOf(leniv), 64);
        int32_t subrCount = 0, sdBytes = 0, subrMap = 0;
        if (dictGetSysName(ctx, p, SN_SubrCount) != VM_EMPTY) {
            if (int e = dictInt(ctx, p, SN_SubrCount, 0, 65536, &subrCount)) return e;
            if (int e = dictInt(ctx, p, SN_SDBytes, 1, 4, &sdBytes)) return e;
            if (int e = dictInt(ctx, p, SN_SubrMapOffset, 0, INT32_MAX, &subrMap)) return e;
        }
        for (int32_t k = 0; k < subrCount; ++k) {
            uint32_t a, b;
            // Subroutine k runs from offset k to offset k + 1, so the map has one entry more than
            // SubrCount. The bytes are copied as stored and decrypted when called.
            if (!readNumber(d->glyphData, int64_t(subrMap) + int64_t(k) * sdBytes, sdBytes, &a) ||
                !readNumber(d->glyphData, int64_t(subrMap) + int64_t(k + 1) * sdBytes, sdBytes, &b) || b < a ||
                b > d->glyphData.size())
                return E_invalidfont;
            out.subrs.emplace_back(d->glyphData.begin() + a, d->glyphData.begin() + b);
        }
        d->fds.push_back(std::move(out));
    }
    if (dir != VM_EMPTY)
        if (int e = addCidGlyphDirectory(ctx, d, dir)) return e;
    // The CID map must lie within the data.
    const int64_t entry = d->fdBytes + d->gdBytes;
    // One entry more than CIDCount is needed, since the end of a glyph is read from the entry
    // after its own. The sum is 64 bits wide, so large offsets do not wrap.
    if (int64_t(d->cidMapOffset) + (int64_t(d->cidCount) + 1) * entry > int64_t(d->glyphData.size()))
        return E_invalidfont;
    return 0;
}

// The outline of a CID of a CID font of Type 1 charstrings, in the CID font's glyph space.
int cidType0Glyph(VmContext* ctx, FontData* d, int64_t cid, GlyphShape* g) {
    if (cid < 0 || cid >= d->cidCount) cid = 0;
    if (!d->sfnt.empty()) {
        // A CFF program: a CID its charset lacks (FreeType refuses it) is drawn as CID 0.
        const float scale = 1.0f / d->unitsPerEm;
        if (sfntGlyphShape(d, uint32_t(cid), scale, g) == 0) return 0;
        g->clear();
        return cid ? sfntGlyphShape(d, 0, scale, g) : E_invalidfont;
    }
    const int64_t entry = d->fdBytes + d->gdBytes;
    const int64_t at = d->cidMapOffset + cid * entry;
    uint32_t fd = 0, start, end;
    if (!readNumber(d->glyphData, at, d->fdBytes, &fd) ||
        !readNumber(d->glyphData, at + d->fdBytes, d->gdBytes, &start) ||
        !readNumber(d->glyphData, at + entry + d->fdBytes, d->gdBytes, &end))
        return E_invalidfont;
    if (end <= start) return 0;  // no glyph
    if (fd >= d->fds.size() || end > d->glyphData.size()) return E_invalidfont;
    FontData::CidFd& f = d->fds[fd];
    // t1Run finds subroutines and lenIV in d, so those of the FD are lent to it for this one run.
    // Both are put back before the error is looked at; otherwise a failed glyph would leave d with
    // this FD's values. fds must not grow meanwhile, as binarySubrs points into it.
    d->binarySubrs = &f.subrs;
    const int32_t lenIV = d->lenIV;
    d->lenIV = f.lenIV;
    const int e = type1RunCharstring(ctx, d, d->glyphData.data() + start, int32_t(end - start), g);
    d->lenIV = lenIV;
    d->binarySubrs = nullptr;
    if (e) return e;
    const float* m = f.matrix;
    // The points are a flat list of x, y pairs, so the operators need not be looked at. With the
    // matrix 0.001 0 0 0.001 0 0 the point (500,700) becomes (0.5,0.7).
    for (size_t i = 0; i + 1 < g->points.size(); i += 2) {
        const float x = g->points[i], y = g->points[i + 1];
        g->points[i] = m[0] * x + m[2] * y + m[4];
        g->points[i + 1] = m[1] * x + m[3] * y + m[5];
    }
    const float wx = g->w[0], wy = g->w[1];
    // A width is a distance, so the translation of the matrix is left out.
    g->w[0] = m[0] * wx + m[2] * wy;
    g->w[1] = m[1] * wx + m[3] * wy;
    return 0;
}

}  // namespace

namespace {

// A Type 0 font whose codes select descendants by its FMapType: the library's
// show procedures decode the text and show each run in its descendant, so
// the font needs no glyph data of its own. Encoding numbers descendants of
// FDepVector, each a defined font; the escape and shift codes are bytes.
int checkMappedComposite(VmContext* ctx, VmDict* font) {
    const VmValue enc = dictGetSysName(ctx, font, SN_Encoding);
    const VmValue deps = dictGetSysName(ctx, font, SN_FDepVector);
    if (!vmIsType(enc, VT_ARRAY) || !vmIsType(deps, VT_ARRAY)) return E_invalidfont;
    const int64_t count = vmArr(deps)->h.length;
    if (count < 1) return E_invalidfont;
    for (int64_t i = 0; i < count; ++i)
        if (!fontRecOf(objArrayGet(vmArr(deps), i))) return E_invalidfont;
    VmArray* e = vmArr(enc);
    for (int64_t i = 0; i < e->h.length; ++i) {
        const VmValue v = objArrayGet(e, i);
        if (!vmIsInt(v) || vmIntOf(v) < 0 || vmIntOf(v) >= count) return E_invalidfont;
    }
    for (const int key : {SN_EscChar, SN_ShiftIn, SN_ShiftOut}) {
        const VmValue v = dictGetSysName(ctx, font, key);
        if (v != VM_EMPTY && (!vmIsInt(v) || vmIntOf(v) < 0 || vmIntOf(v) > 255)) return E_invalidfont;
    }
    // SubsVector: the code width less one (codes of 1 to 4 bytes), then
    // whole range sizes of that width.
    const VmValue fmap = dictGetSysName(ctx, font, SN_FMapType);
    if (vmIsInt(fmap) && vmIntOf(fmap) == 6) {
        const VmValue sv = dictGetSysName(ctx, font, SN_SubsVector);
        if (!vmIsType(sv, VT_STRING) || vmStr(sv)->h.length < 1) return E_invalidfont;
        const VmString* t = vmStr(sv);
        // A first byte of 1 means codes of 2 bytes, and the bytes after it must then be even in
        // number.
        const int64_t width = int64_t(t->chars[0]) + 1;
        if (width > 4 || (t->h.length - 1) % width != 0) return E_invalidfont;
    }
    return 0;
}

}  // namespace

namespace {

// The data of a composite font's glyphs of one descendant, a CID font, under the CMap.
int loadCompositePart(FontData* d, const FontRec* desc, const std::shared_ptr<const CMapTable>& table) {
    if (!desc || !desc->data || (desc->fontType != 11 && desc->fontType != 9 && desc->fontType != 10))
        return E_invalidfont;
    d->vertical = table->wmode;
    d->cmap = table;
    d->hasInner = 1;
    std::memcpy(d->inner, desc->matrix, sizeof d->inner);
    // CIDFontType 1: the show runs the descendant's BuildGlyph for each CID,
    // as a Type 3 font's procedure; there is no program to read.
    if (desc->fontType == 10) {
        d->type = 10;
        return 0;
    }
    if (desc->fontType == 9) {
        // The charstrings and their maps are the descendant's.
        const FontData* s = desc->data;
        d->type = 9;
        if (!s->sfnt.empty()) {
            // The program is copied and a face of its own opened, so this face does not read the
            // descendant's bytes. There is no sfntOffset to take over, because loadSfnts returns
            // before reading sfntfileoffset when the key is CFF.
            d->sfnt = s->sfnt;
            d->cidCount = s->cidCount;
            return sfntOpenFace(d);
        }
        d->glyphData = s->glyphData;
        d->cidMapOffset = s->cidMapOffset;
        d->fdBytes = s->fdBytes;
        d->gdBytes = s->gdBytes;
        d->cidCount = s->cidCount;
        d->fds = s->fds;
        return 0;
    }
    if (desc->data->sfnt.empty()) return E_invalidfont;
    d->sfnt = desc->data->sfnt;
    // faceBytes is not copied: sfntOpenFace builds it again when the offset is not 0.
    d->sfntOffset = desc->data->sfntOffset;
    d->cidToGlyph = desc->data->cidToGlyph;
    return sfntOpenFace(d);
}

}  // namespace

int fontDataLoadComposite(VmContext* ctx, FontData* d, VmDict* font, int fontType) {
    if (fontType == 9) return loadCidType0(ctx, d, font);
    if (fontType == 11) {
        if (int e = loadSfnts(ctx, d, font)) return e;
        if (int e = addGlyphDirectory(ctx, d, font)) return e;
        if (int e = loadCidMap(ctx, d, font)) return e;
        return sfntOpenFace(d);
    }
    // Type 0: a CMap over CID fonts, whose ranges select among them (usefont).
    const VmValue fmap = dictGetSysName(ctx, font, SN_FMapType);
    if (!vmIsInt(fmap)) return E_invalidfont;
    const int32_t mapping = vmIntOf(fmap);
    if (mapping >= 2 && mapping <= 8) return checkMappedComposite(ctx, font);
    if (mapping != 9) return E_invalidfont;
    const VmValue cmap = dictGetSysName(ctx, font, SN_CMap);
    const VmValue deps = dictGetSysName(ctx, font, SN_FDepVector);
    if (!vmIsType(cmap, VT_DICT) || !vmIsType(deps, VT_ARRAY) || vmArr(deps)->h.length < 1) return E_invalidfont;
    std::shared_ptr<CMapTable> table;
    if (int e = cmapTableBuild(ctx, vmDictOf(cmap), &table)) return e;
    // Every font number the CMap selects names a descendant.
    const int64_t count = vmArr(deps)->h.length;
    if (table->maxFont >= count) return E_invalidfont;
    std::shared_ptr<const CMapTable> shared = std::move(table);
    d->vertical = shared->wmode;
    d->cmap = shared;
    // Descendant 0 loads into d itself and descendant i, from 1 on, into parts[i - 1].
    for (int32_t i = 0; i <= shared->maxFont; ++i) {
        const VmValue entry = objArrayGet(vmArr(deps), i);
        FontRec* desc = fontRecOf(entry);
        // A base font of outlines: its characters (bf mappings) are drawn with its own record;
        // CIDs the CMap would give it are no characters of it.
        if (desc && (desc->fontType == 1 || desc->fontType == 42)) {
            for (const CMapLayer& layer : shared->layers)
                for (const CMapRange& r : layer.cids)
                    if (r.font == i) return E_invalidfont;
            // baseFonts is indexed by font number and grows as i rises; the numbers skipped hold
            // null. The reference added next is given back by fontDataRelease.
            d->baseFonts.resize(size_t(i) + 1, VM_NULL);
            objAddRef(entry);
            d->baseFonts[size_t(i)] = entry;
            // The null keeps later parts in their places: with a Type 1 font as number 1 and a CID
            // font as number 2, the latter is still parts[1].
            if (i > 0) d->parts.push_back(nullptr);
            continue;
        }
        FontData* part = d;
        if (i > 0) {
            // 42 stands for a descendant of type 11; loadCompositePart changes it for types 9 and
            // 10.
            part = fontDataNew(ctx, 42);
            if (!part) return E_VMerror;
            d->parts.push_back(part);  // released with the root's data
        }
        part->part = i;
        if (int e = loadCompositePart(part, desc, shared)) return e;
    }
    return 0;
}

namespace {

constexpr int64_t kMaxMasters = 16;

// The WeightVector of a multiple-master program: one finite weight per
// master (BlendDesignPositions, else 2 to the count of BlendAxisTypes);
// invalidfont otherwise.
int loadWeights(VmContext* ctx, FontData* d, VmDict* font) {
    const VmValue wv = dictGetSysName(ctx, font, SN_WeightVector);
    const VmValue positions = dictGetSysName(ctx, font, SN_BlendDesignPositions);
    const VmValue axes = dictGetSysName(ctx, font, SN_BlendAxisTypes);
    int64_t masters = 0;
    if (vmIsType(positions, VT_ARRAY)) masters = vmArr(positions)->h.length;
    else if (vmIsType(axes, VT_ARRAY)) masters = vmArr(axes)->h.length < 5 ? int64_t(1) << vmArr(axes)->h.length : 32;
    if (wv == VM_EMPTY && masters == 0) return 0;
    if (!vmIsType(wv, VT_ARRAY)) return E_invalidfont;
    VmArray* a = vmArr(wv);
    if (masters == 0) masters = a->h.length;
    if (masters < 1 || masters > kMaxMasters || a->h.length != masters) return E_invalidfont;
    d->weights.resize(size_t(masters));
    for (int64_t i = 0; i < masters; ++i) {
        const VmValue e = objArrayGet(a, i);
        if (!vmIsNumber(e) || !objGetFloat(e, &d->weights[size_t(i)]) || !std::isfinite(d->weights[size_t(i)]))
            return E_invalidfont;
    }
    return 0;
}

}  // namespace

// Fills d according to its type; types other than 1 and 42 load nothing here and return 0.
// CharStrings and Subrs are kept as values without objAddRef, and fontDataRelease does not release
// them.
int fontDataLoad(VmContext* ctx, FontData* d, VmDict* font) {
    if (d->type == 1) {
        const VmValue cs = dictGetSysName(ctx, font, SN_CharStrings);
        const VmValue priv = dictGetSysName(ctx, font, SN_Private);
        if (!vmIsType(cs, VT_DICT) || !vmIsType(priv, VT_DICT)) return E_invalidfont;
        d->charStrings = cs;
        const VmValue subrs = dictGetSysName(ctx, vmDictOf(priv), SN_Subrs);
        d->subrs = vmIsType(subrs, VT_ARRAY) ? subrs : VM_NULL;
        const VmValue leniv = dictGetSysName(ctx, vmDictOf(priv), SN_lenIV);
        if (vmIsInt(leniv)) {
            const int n = vmIntOf(leniv);
            if (n > 64) return E_invalidfont;
            d->lenIV = n < 0 ? -1 : n;
        }
        return loadWeights(ctx, d, font);
    }
    if (d->type == 42) {
        if (int e = loadSfnts(ctx, d, font)) return e;
        if (int e = addGlyphDirectory(ctx, d, font)) return e;
        const VmValue cs = dictGetSysName(ctx, font, SN_CharStrings);
        if (!vmIsType(cs, VT_DICT)) return E_invalidfont;
        d->charStrings = cs;
        return sfntOpenFace(d);
    }
    return 0;
}

// Returns a pointer into d->cache. A failed glyph is stored too, with its code in error, so it is
// not run again while it stays cached, and callers must look at error before they use the shape.
const GlyphShape* fontDataGlyph(VmContext* ctx, FontData* d, VmValue selector) {
    const uint64_t key = selectorKey(selector);
    auto it = d->cache.find(key);
    if (it != d->cache.end()) return &it->second;
    // At the limit the whole cache is emptied, which destroys the shapes that earlier calls
    // returned, so a pointer must not be kept across another lookup in the same font.
    if (d->cache.size() >= size_t(kFontCacheLimit)) d->cache.clear();
    GlyphShape& g = d->cache[key];
    g.clear();
    int e = 0;
    if (d->type == 1) {
        const uint8_t* bytes = nullptr;
        int32_t length = 0;
        VmValue cs = vmIsType(d->charStrings, VT_DICT) ? dictGet(ctx, vmDictOf(d->charStrings), selector) : VM_EMPTY;
        // A selector without a charstring is drawn as .notdef; if that is missing as well, the
        // glyph is an error.
        if (!vmIsType(cs, VT_STRING))
            cs = vmIsType(d->charStrings, VT_DICT)
                     ? dictGet(ctx, vmDictOf(d->charStrings), nameFromCString(ctx, ".notdef"))
                     : VM_EMPTY;
        if (vmIsType(cs, VT_STRING)) {
            bytes = vmStr(cs)->chars;
            length = vmStr(cs)->h.length;
            e = type1RunCharstring(ctx, d, bytes, length, &g);
        } else {
            e = E_invalidfont;
        }
    } else if (d->type == 42) {
        int64_t glyph = 0;
        if (vmIsInt(selector)) {
            glyph = vmIntOf(selector);
        } else if (vmIsType(d->charStrings, VT_DICT)) {
            // Here CharStrings gives glyph indexes, not programs. A name it lacks falls back to
            // .notdef and then to glyph 0, so an unknown name is no error.
            VmValue gi = dictGet(ctx, vmDictOf(d->charStrings), selector);
            if (!vmIsInt(gi)) gi = dictGet(ctx, vmDictOf(d->charStrings), nameFromCString(ctx, ".notdef"));
            glyph = vmIsInt(gi) ? vmIntOf(gi) : 0;
        }
        if (glyph < 0 || glyph > 65535) glyph = 0;
        if (int oe = sfntOpenFace(d)) e = oe;
        else e = sfntGlyphShape(d, uint32_t(glyph), 1.0f / d->unitsPerEm, &g);
    } else if (d->type == 9) {
        e = cidType0Glyph(ctx, d, vmIsInt(selector) ? vmIntOf(selector) : 0, &g);
    } else if (d->type != 0) {
        e = E_invalidfont;
    }  // type 0: a font without glyph programs (its glyphs are empty)
    if (e) {
        // An error partway leaves segments behind; they are dropped so that a failed glyph has an
        // empty outline.
        g.ops.clear();
        g.points.clear();
        g.error = e;
    }
    return &g;
}
