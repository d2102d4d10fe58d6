// Type 2 charstrings converted to Type 1 charstrings: the operators are
// interpreted and their Type 1 equivalents written, hints replaced through
// the Subrs of the program record, flex as plain curves, seac by running the
// accent and then the base. The charstring comes from the job: every operand,
// call and transient-array index is kept within the interpreter state.
#include <cmath>
#include <cstring>
#include <new>

#include "cfffont.h"
#include "filters.h"
#include "vmtypes.h"
#include "xlatfonts.h"

namespace {

// run() gives 0 when a subroutine returns to its caller, kEnd when the glyph is complete, and an
// error otherwise. kEnd passes up through all nested calls like an error, and xlatConvertGlyph()
// turns it into 0.
constexpr int kEnd = 1;  // endchar reached: the conversion is over
// Operators interpreted for one glyph at most: subroutines calling each other
// many times at every level end here instead of running for ever.
constexpr int32_t kMaxOperators = 1 << 18;
// Stem hints of one glyph at most (the Type 2 format's limit).
constexpr size_t kMaxStems = 96;

// The standard Subrs in charstring bytes before encryption.
const uint8_t kSubr0[] = {142, 139, 12, 16, 12, 17, 12, 17, 12, 33, 11};
const uint8_t kSubr1[] = {139, 140, 12, 16, 11};
const uint8_t kSubr2[] = {139, 141, 12, 16, 11};
const uint8_t kSubr3[] = {11};
const uint8_t kSubr4[] = {140, 142, 12, 16, 12, 17, 10, 11};

// An absolute edge and a width, both 16.16 fixed point like the charstring operands.
struct Stem {
    int32_t edge, width;
};

// The state of one glyph's conversion. The record supplies the font dictionaries and receives the
// glyph, while the program record holds the Subrs; the two may be the same. The current point and
// the pending move are 16.16 sums, and the pending move is already part of the current point.
struct Conversion {
    XlatCharOut out;
    XlatFontRecord* record;
    XlatFontRecord* program;
    FontType2State* t2;
    const XlatCharStrings* charStrings;
    int32_t fd;
    int32_t callerWidth;
    int widthState = 0;  // 0 no hsbw yet, 1 written, 2 written for a seac's component
    int32_t cx = 0, cy = 0;
    int32_t pendDx = 0, pendDy = 0;
    bool pendFlag = false;
    bool pathOpen = false;
    std::vector<Stem> hstems, vstems;
    int32_t originX = 0, originY = 0;
    int seacPhase = 0;  // 0 none, 1 the accent running, 2 the base running
    int32_t seacBase = 0;
    int32_t operators = 0;
};

// Integer to 16.16 fixed point, so 3 becomes 196608. The shift is done unsigned to be defined for
// negative numbers and to drop high bits quietly.
int32_t fx(int32_t v) { return int32_t(uint32_t(v) << 16); }

// Charstring operands come from documents: sums and negations of them wrap
// rather than overflow (a nonsense glyph out of nonsense numbers).
int32_t add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t neg(int32_t a) { return int32_t(0u - uint32_t(a)); }

void put(XlatCharOut* out, uint8_t b) { out->bytes.push_back(b); }
// Codes from 32 up are escapes: kEsc + 16 is 48 and goes out as the bytes 12 16, while endchar
// goes out as the single byte 14.
void op(XlatCharOut* out, int code) {
    if (code >= 32) {
        put(out, 12);
        put(out, uint8_t(code - 32));
    } else {
        put(out, uint8_t(code));
    }
}
constexpr int kEsc = 32;  // escape operators are written as 32 + the second byte

// Type 1 number encoding of a whole number in its shortest form. 100 is the byte 239; 500 leaves
// 392 after taking off 108 and becomes 248 136; -500 becomes 252 136. The five-byte form behind
// 255 holds a plain 32-bit integer here, not the 16.16 number it holds in Type 2.
void emitInt(XlatCharOut* out, int32_t v) {
    if (v >= -107 && v <= 107) {
        put(out, uint8_t(v + 139));
    } else if (v >= 108 && v <= 1131) {
        put(out, uint8_t(247 + (v - 108) / 256));
        put(out, uint8_t((v - 108) % 256));
    } else if (v >= -1131 && v <= -108) {
        put(out, uint8_t(251 + (-v - 108) / 256));
        put(out, uint8_t((-v - 108) % 256));
    } else {
        put(out, 255);
        for (int k = 3; k >= 0; --k) put(out, uint8_t(uint32_t(v) >> (8 * k)));
    }
}

void emitOperands(Conversion& c, const int32_t* values, int count, int code) {
    for (int i = 0; i < count; ++i) xlatEmitNumber(&c.out, values[i]);
    op(&c.out, code);
}

// Writes the movement gathered by moveTo() as one operator. The flag tells a moveto of zero
// distance from no moveto at all: the first still goes out as 0 hmoveto, because it starts a
// subpath.
void flushMoveto(Conversion& c) {
    if (c.pendFlag || c.pendDx) {
        if (c.pendDy) {
            const int32_t v[2] = {c.pendDx, c.pendDy};
            emitOperands(c, v, 2, 21);
        } else {
            emitOperands(c, &c.pendDx, 1, 22);
        }
    } else if (c.pendDy) {
        // Reached when no moveto was seen and the pending move is a purely vertical accent offset
        // set by endchar().
        emitOperands(c, &c.pendDy, 1, 4);
    }
    c.pendDx = c.pendDy = 0;
    c.pendFlag = false;
}

// The width at the first operator that may carry one; an extra first operand is dropped.
void emitWidth(Conversion& c, int32_t*& args, int& count, bool extra) {
    // The caller's pointer and count are changed, so operands must be read after this call. A
    // caller's width of 0 or more wins. Otherwise an extra operand is added to the nominal width,
    // and without one the default width holds: nominal 500 and operand 100 write 0 600 hsbw. The
    // side bearing is 0, so path coordinates need no shift.
    if (c.widthState == 0) {
        const XlatFontDict* d = c.fd >= 0 && size_t(c.fd) < c.record->fds.size() ? &c.record->fds[size_t(c.fd)] : nullptr;
        int32_t w;
        if (c.callerWidth >= 0) w = fx(c.callerWidth);
        else if (!extra) w = d ? d->defaultWidthX : 0;
        else w = add(d ? d->nominalWidthX : 0, args[0]);
        put(&c.out, 139);
        emitInt(&c.out, int16_t(std::lround(double(w) / 65536.0)));
        put(&c.out, 13);
        c.widthState = 1;
    } else if (c.widthState == 2) {
        // A component of an accented character writes no hsbw of its own, but its width operand
        // must still be taken off below, or it would be read as a coordinate.
        c.widthState = 1;
    } else {
        return;
    }
    if (extra && count > 0) {
        ++args;
        --count;
    }
}

int standardSubrs(XlatFontRecord* p) {
    // Does nothing once there are Subrs, so it can be called before each use. Hint blocks follow
    // at index 5 and up.
    if (!p->subrs.empty()) return 0;
    const std::pair<const uint8_t*, size_t> subrs[] = {
        {kSubr0, sizeof kSubr0}, {kSubr1, sizeof kSubr1}, {kSubr2, sizeof kSubr2}, {kSubr3, sizeof kSubr3}, {kSubr4, sizeof kSubr4}};
    for (const auto& [bytes, n] : subrs) {
        std::vector<uint8_t> block(bytes, bytes + n);
        fontCharstringEncrypt(block.data(), block.data(), block.size());
        p->subrs.push_back(std::move(block));
    }
    return 0;
}

// Operands are pairs of a distance from the previous stem's far edge and a width. With origin 0,
// the operands 10 20 30 40 give edges 10 and 60, since 10 + 20 + 30 = 60. The origin carries the
// accent's offset.
void addStems(const int32_t* args, int count, std::vector<Stem>& into, int32_t origin) {
    int32_t edge = origin;
    if (into.size() > kMaxStems) return;
    for (int i = 0; i + 1 < count; i += 2) {
        edge = add(edge, args[i]);
        into.push_back({edge, args[i + 1]});
        edge = add(edge, args[i + 1]);
    }
}

void hintReplacement(Conversion& c, const uint8_t* mask) {
    XlatCharOut block;
    size_t bit = 0;
    // Mask bits run from the high bit down: stem 0 is bit 7 of the first byte and stem 9 is bit 6
    // of the second.
    auto set = [&](size_t k) { return (mask[k / 8] >> (7 - k % 8)) & 1; };
    for (const Stem& s : c.hstems) {
        // The bit is counted for unselected stems too. Horizontal stems come first in the mask and
        // vertical ones follow, so the two loops must keep this order.
        if (set(bit++)) {
            xlatEmitNumber(&block, s.edge);
            xlatEmitNumber(&block, s.width);
            op(&block, 1);
        }
    }
    for (const Stem& s : c.vstems) {
        if (set(bit++)) {
            xlatEmitNumber(&block, s.edge);
            xlatEmitNumber(&block, s.width);
            op(&block, 3);
        }
    }
    op(&block, 11);
    fontCharstringEncrypt(block.bytes.data(), block.bytes.data(), block.bytes.size());
    // Must come before the index is taken: in an empty program the new block would otherwise land
    // among the five standard entries.
    standardSubrs(c.program);
    auto& subrs = c.program->subrs;
    // Equal hint sets share one Subr; the index of the blocks after the standard five is
    // rebuilt when the Subrs changed behind it.
    auto& known = c.program->hintSubrs;
    // The map should hold one entry for each Subr after the fifth. After a rollback has emptied
    // it, or after Subrs were added elsewhere, the counts differ and it is filled again.
    if (known.size() + 5 != subrs.size()) {
        known.clear();
        for (size_t j = 5; j < subrs.size(); ++j) known.emplace(subrs[j], int32_t(j));
    }
    size_t index = subrs.size();
    const auto found = known.find(block.bytes);
    if (found != known.end()) {
        index = size_t(found->second);
    } else {
        // The map takes its copy first, because the next statement moves the bytes out of the
        // block.
        known.emplace(block.bytes, int32_t(index));
        subrs.push_back(std::move(block.bytes));
    }
    // Writes "index 1 3 callothersubr pop callsubr", the Type 1 way to replace hints. The bytes
    // 140 and 142 are the numbers 1 and 3, encoded as 139 plus the value.
    emitInt(&c.out, int32_t(index));
    put(&c.out, 140);
    put(&c.out, 142);
    op(&c.out, kEsc + 16);
    op(&c.out, kEsc + 17);
    put(&c.out, 10);
}

// The standard Type 2 subroutine bias: in an index of 300 entries the operand -107 calls entry 0
// and -100 calls entry 7.
int32_t bias(int32_t count) { return count < 1240 ? 107 : count < 33900 ? 1131 : 32768; }

// Clamps to the 32-bit range before rounding, as converting a larger double would be undefined.
int32_t roundFixed(double v) {
    if (v > 2147483647.0) return INT32_MAX;
    if (v < -2147483648.0) return INT32_MIN;
    return int32_t(std::lround(v));
}

// The charstring of a StandardEncoding code through the CharStrings of the font.
int componentCharstring(Conversion& c, int32_t code, const uint8_t** bytes, size_t* length) {
    static const uint8_t kEndchar[] = {14};
    if (code < 0 || code > 255) return E_invalidfont;
    const char* name = CFFData::standardString(CFFData::standardEncodingSID(code));
    const int32_t index = c.charStrings->indexOf ? c.charStrings->indexOf(c.charStrings->user, name) : -1;
    if (index >= 0) {
        if (!fontCffIndexEntry(&c.t2->charStrings, index, bytes, length)) return E_invalidfont;
        if (*length == 0) {
            *bytes = kEndchar;
            *length = 1;
        }
        return 0;
    }
    if (c.t2->fallback && c.t2->fallbackLength) {
        *bytes = c.t2->fallback;
        *length = c.t2->fallbackLength;
        return 0;
    }
    return E_invalidfont;
}

int run(Conversion& c, const uint8_t* p, size_t length, bool outermost);

// A glyph whose data ends without endchar: its width, the open path closed, endchar.
int endOfGlyph(Conversion& c, int32_t* st);

// Ends a glyph, or one part of an accented character. With four operands it runs the accent; the
// accent's own endchar comes back here in phase 1 and runs the base; the base's endchar in phase 2
// writes the one endchar of the result.
int endchar(Conversion& c, int32_t* args, int count) {
    FontType2State* t2 = c.t2;
    if (c.seacPhase == 1) {
        // The accent is done: back to the origin for the base.
        if (c.pathOpen) op(&c.out, 9);
        c.pathOpen = false;
        // Stems the accent declared must not stay active for the base. This calls Subr 4 with the
        // operand 3, so the standard Subrs have to exist first.
        if (!c.hstems.empty() || !c.vstems.empty()) {
            standardSubrs(c.program);
            put(&c.out, 142);
            put(&c.out, 143);
            put(&c.out, 10);
        }
        c.hstems.clear();
        c.vstems.clear();
        // The base stands at the glyph's origin, so its stems are no longer shifted.
        c.originX = c.originY = 0;
        c.widthState = 2;
        const int32_t back[2] = {-c.cx, -c.cy};
        emitOperands(c, back, 2, 21);
        c.cx = c.cy = 0;
        c.pendDx = c.pendDy = 0;
        c.pendFlag = false;
        c.seacPhase = 2;
        const uint8_t* bytes;
        size_t n;
        if (const int e = componentCharstring(c, c.seacBase, &bytes, &n)) return e;
        // The base starts with no operands and a fresh call depth. The depth is put back
        // afterwards because the calls that led here still count it down as they return.
        t2->depth = 0;
        const int32_t calls = t2->calls;
        t2->calls = 0;
        const int e = run(c, bytes, n, true);
        t2->calls = calls;
        if (e < 0 || (e > 0 && e != kEnd)) return e;
        return kEnd;
    }
    // Endchar takes no operands or four, so one or five means that a width leads.
    const bool extra = count == 1 || count == 5;
    emitWidth(c, args, count, extra);
    if (count >= 4) {
        if (c.seacPhase != 0) return E_invalidfont;  // an accented component of an accented glyph
        // The four operands are copied out now, since the accent's charstring uses the same
        // operand stack and overwrites them.
        const int32_t adx = args[0], ady = args[1];
        const int32_t bchar = args[2] >> 16, achar = args[3] >> 16;
        c.seacPhase = 1;
        c.seacBase = bchar;
        // The offset is held as a pending move and merges with the accent's first moveto: an
        // offset of 120 and a moveto of 30 give a single move of 150.
        c.cx = c.originX = c.pendDx = adx;
        c.cy = c.originY = c.pendDy = ady;
        c.pendFlag = false;
        c.widthState = 2;
        const uint8_t* bytes;
        size_t n;
        if (const int e = componentCharstring(c, achar, &bytes, &n)) return e;
        t2->depth = 0;
        const int32_t calls = t2->calls;
        t2->calls = 0;
        const int e = run(c, bytes, n, true);
        t2->calls = calls;
        // The accent reports kEnd after its endchar has run the base as well, so both parts are
        // written by then.
        if (e != kEnd) return e ? e : E_invalidfont;
        return kEnd;
    }
    if (c.pathOpen) op(&c.out, 9);
    c.pathOpen = false;
    op(&c.out, 14);
    return kEnd;
}

// Type 2 closes a subpath implicitly at a moveto, while Type 1 needs a closepath. The move itself
// waits for the next drawing operator, so movetos in a row merge: 10 0 and then 5 7 give 15 7. One
// with no drawing after it is not written.
void moveTo(Conversion& c, int32_t dx, int32_t dy) {
    if (c.pathOpen) op(&c.out, 9);
    c.pathOpen = false;
    c.cx = add(c.cx, dx);
    c.cy = add(c.cy, dy);
    c.pendDx = add(c.pendDx, dx);
    c.pendDy = add(c.pendDy, dy);
    c.pendFlag = true;
}

// Each drawing operator calls this first. When no move is pending it writes nothing and the
// subpath goes on.
void drawStart(Conversion& c) {
    flushMoveto(c);
    c.pathOpen = true;
}

void curve(Conversion& c, int32_t a, int32_t b, int32_t d, int32_t e, int32_t f, int32_t g) {
    const int32_t v[6] = {a, b, d, e, f, g};
    emitOperands(c, v, 6, 8);
    c.cx = add(c.cx, add(a, add(d, f)));
    c.cy = add(c.cy, add(b, add(e, g)));
}

void line(Conversion& c, int32_t dx, int32_t dy) {
    const int32_t v[2] = {dx, dy};
    emitOperands(c, v, 2, 5);
    c.cx = add(c.cx, dx);
    c.cy = add(c.cy, dy);
}

int endOfGlyph(Conversion& c, int32_t* st) {
    // An accent that ends without endchar must still lead to the base, so it takes the same way as
    // a real endchar.
    if (c.seacPhase == 1) return endchar(c, st, 0);
    int32_t* args = st;
    int count = 0;
    // Operands left on the stack are not taken for a width; without a caller's width the default
    // applies.
    emitWidth(c, args, count, false);
    if (c.pathOpen) op(&c.out, 9);
    c.pathOpen = false;
    op(&c.out, 14);
    return kEnd;
}

// Interprets one charstring or subroutine and calls itself for nested ones. Operand stack and
// depth live in the shared state, so a subroutine sees its caller's operands and can leave
// results. The outermost flag decides whether the end of the data ends the glyph or just returns.
int run(Conversion& c, const uint8_t* p, size_t length, bool outermost) {
    FontType2State* t2 = c.t2;
    int32_t* st = t2->stack;
    int32_t& n = t2->depth;
    size_t i = 0;
    auto push = [&](int32_t v) -> bool {
        if (n >= kFontType2Stack) return false;
        st[n++] = v;
        return true;
    };
    while (i < length) {
        const uint8_t b0 = p[i++];
        // A 16-bit signed integer in two bytes: 28 followed by 0xFF 0x38 is -200.
        if (b0 == 28) {
            // Written as a subtraction because i never passes length here, so it cannot wrap.
            if (length - i < 2) return E_invalidfont;
            if (!push(fx(int16_t((p[i] << 8) | p[i + 1])))) return E_invalidfont;
            i += 2;
            continue;
        }
        if (b0 >= 32) {
            int32_t v;
            if (b0 <= 246) {
                v = fx(b0 - 139);
            } else if (b0 <= 250) {
                if (i >= length) return E_invalidfont;
                v = fx((b0 - 247) * 256 + p[i++] + 108);
            } else if (b0 <= 254) {
                if (i >= length) return E_invalidfont;
                v = fx(-(b0 - 251) * 256 - p[i++] - 108);
            } else {
                if (length - i < 4) return E_invalidfont;
                // The four bytes are already a 16.16 number, so this is the one form that is not
                // shifted.
                v = int32_t(fontReadU32BE(p + i));
                i += 4;
            }
            if (!push(v)) return E_invalidfont;
            continue;
        }
        // Numbers are not counted. The count runs on through subroutines and through both parts of
        // an accented character.
        if (++c.operators > kMaxOperators) return E_invalidfont;
        // Hint and path operators read the whole stack from its bottom and then empty it.
        // Subroutine calls, blend and the escape operators clear the flag and look after the depth
        // themselves.
        int32_t* args = st;
        int count = n;
        bool clear = true;
        switch (b0) {
        case 1: case 3: case 18: case 23: {  // hstem vstem hstemhm vstemhm
            // Stem operands come in pairs, so an odd count means a width leads.
            emitWidth(c, args, count, count % 2 == 1);
            if (b0 == 1 || b0 == 3) {
                int32_t edge = 0;
                for (int k = 0; k + 1 < count; k += 2) {
                    edge = add(edge, args[k]);
                    const int32_t v[2] = {edge, args[k + 1]};
                    emitOperands(c, v, 2, b0);
                    edge = add(edge, args[k + 1]);
                }
                // Written already, and kept too: a later hintmask or cntrmask has a bit for each of them.
                addStems(args, count, b0 == 1 ? c.hstems : c.vstems, b0 == 1 ? c.originY : c.originX);
            } else if (b0 == 18) {
                addStems(args, count, c.hstems, c.originY);
            } else {
                addStems(args, count, c.vstems, c.originX);
            }
            if (c.hstems.size() + c.vstems.size() > kMaxStems) return E_invalidfont;
            break;
        }
        case 19: case 20: {  // hintmask cntrmask
            emitWidth(c, args, count, count % 2 == 1);
            // Operands left before a mask are vertical stems without an operator of their own.
            // They must be added before the mask is measured: 10 stems need (10 + 7) / 8 = 2
            // bytes, and a wrong length would make mask bytes run as operators.
            addStems(args, count, c.vstems, c.originX);
            if (c.hstems.size() + c.vstems.size() > kMaxStems) return E_invalidfont;
            const size_t bytes = (c.hstems.size() + c.vstems.size() + 7) / 8;
            if (length - i < bytes) return E_invalidfont;
            // A cntrmask writes nothing, but its mask bytes are skipped all the same.
            if (b0 == 19 && bytes) hintReplacement(c, p + i);
            i += bytes;
            break;
        }
        case 21: case 22: case 4: {  // rmoveto hmoveto vmoveto
            const int expected = b0 == 21 ? 2 : 1;
            // With 100 20 30 rmoveto the count 3 exceeds 2, so 100 is the width and the move is 20
            // 30. The count is tested again afterwards because it has changed.
            emitWidth(c, args, count, count > expected);
            if (count < expected) return E_invalidfont;
            if (b0 == 21) moveTo(c, args[0], args[1]);
            else if (b0 == 22) moveTo(c, args[0], 0);
            else moveTo(c, 0, args[0]);
            break;
        }
        case 5:  // rlineto
            drawStart(c);
            for (int k = 0; k + 1 < count; k += 2) line(c, args[k], args[k + 1]);
            break;
        case 6: case 7: {  // hlineto vlineto
            drawStart(c);
            bool horizontal = b0 == 6;
            // The Type 1 operators take one operand each, so the run is split up: 10 20 30 hlineto
            // becomes 10 hlineto 20 vlineto 30 hlineto.
            for (int k = 0; k < count; ++k, horizontal = !horizontal) {
                emitOperands(c, &args[k], 1, horizontal ? 6 : 7);
                int32_t& at = horizontal ? c.cx : c.cy;
                at = add(at, args[k]);
            }
            break;
        }
        case 8:  // rrcurveto
            drawStart(c);
            for (int k = 0; k + 5 < count; k += 6)
                curve(c, args[k], args[k + 1], args[k + 2], args[k + 3], args[k + 4], args[k + 5]);
            break;
        case 24: {  // rcurveline
            drawStart(c);
            int k = 0;
            // Stops while two operands are left for the line. With 14 operands the curves start at
            // 0 and 6, and the line takes 12 and 13.
            for (; k + 7 < count; k += 6)
                curve(c, args[k], args[k + 1], args[k + 2], args[k + 3], args[k + 4], args[k + 5]);
            if (k + 1 < count) line(c, args[k], args[k + 1]);
            break;
        }
        case 25: {  // rlinecurve
            drawStart(c);
            int k = 0;
            // Stops while six operands are left for the curve. With 10 operands the lines start at
            // 0 and 2, and the curve starts at 4.
            for (; k + 7 < count; k += 2) line(c, args[k], args[k + 1]);
            if (k + 5 < count) curve(c, args[k], args[k + 1], args[k + 2], args[k + 3], args[k + 4], args[k + 5]);
            break;
        }
        case 26: case 27: {  // vvcurveto hhcurveto
            drawStart(c);
            int k = 0;
            int32_t lead = 0;
            // An odd operand in front is the first curve's start delta across the main direction;
            // it is 0 for the curves after it. Nine operands are thus this one and two curves.
            if (count % 4 == 1) lead = args[k++];
            for (; k + 3 < count; k += 4, lead = 0) {
                if (b0 == 26) curve(c, lead, args[k], args[k + 1], args[k + 2], 0, args[k + 3]);
                else curve(c, args[k], lead, args[k + 1], args[k + 2], args[k + 3], 0);
            }
            break;
        }
        case 30: case 31: {  // vhcurveto hvcurveto
            drawStart(c);
            bool vertical = b0 == 30;
            for (int k = 0; k + 3 < count; k += 4, vertical = !vertical) {
                const int32_t* a = &args[k];
                // Five operands left mean that the last curve does not end along an axis, so it
                // needs the full six-operand form. With nine operands the first curve takes four
                // and the second takes five.
                if (count - k == 5) {
                    if (vertical) curve(c, 0, a[0], a[1], a[2], a[3], a[4]);
                    else curve(c, a[0], 0, a[1], a[2], a[4], a[3]);
                    break;
                }
                emitOperands(c, a, 4, vertical ? 30 : 31);
                if (vertical) {
                    c.cx = add(c.cx, add(a[1], a[3]));
                    c.cy = add(c.cy, add(a[0], a[2]));
                } else {
                    c.cx = add(c.cx, add(a[0], a[1]));
                    c.cy = add(c.cy, add(a[2], a[3]));
                }
            }
            break;
        }
        case 14:  // endchar
            return endchar(c, args, count);
        case 10: case 29: {  // callsubr callgsubr
            if (n < 1) return E_invalidfont;
            const FontCffIndex* subrs = b0 == 10 ? &t2->localSubrs : &t2->globalSubrs;
            // The index is not checked here; an entry that cannot be fetched ends the conversion
            // with invalidfont.
            const int32_t index = (st[n - 1] >> 16) + bias(subrs->count);
            --n;
            const uint8_t* bytes;
            size_t len;
            if (!fontCffIndexEntry(subrs, index, &bytes, &len)) return E_invalidfont;
            if (t2->calls >= kFontType2Calls) return E_invalidfont;
            ++t2->calls;
            const int e = run(c, bytes, len, false);
            --t2->calls;
            // This covers kEnd too: an endchar inside a subroutine ends the whole glyph and the
            // caller reads no further.
            if (e) return e;
            clear = false;
            break;
        }
        case 11:  // return
            // At the glyph's own level it ends the glyph as the end of its data does.
            if (outermost) return endOfGlyph(c, st);
            return 0;
        case 16: {  // blend
            if (n < 1) return E_invalidfont;
            const int32_t results = st[n - 1] >> 16;
            const int32_t masters = t2->masters;
            --n;
            // The product is formed in 64 bits because both factors can be large. Once it is known
            // to be at most the stack depth, the 32-bit product in the next line is in range.
            if (results < 0 || masters < 1 || int64_t(results) * masters > n) return E_invalidfont;
            const int32_t first = n - results * masters;
            for (int32_t r = 0; r < results; ++r) {
                double v = st[first + r];
                for (int32_t m = 1; m < masters; ++m) {
                    const float w = m < t2->registryLength[0] && m < kFontType2Registry ? t2->registry[0][m] : 0.0f;
                    // The default values come first, then the deltas grouped by result. With 2
                    // results and 3 masters, result 0 uses the deltas at offsets 2 and 3, and
                    // result 1 those at 4 and 5.
                    v += w * double(st[first + results + r * (masters - 1) + (m - 1)]);
                }
                // The blended value is rounded to a whole unit.
                st[first + r] = fx(int32_t(std::lround(v / 65536.0)));
            }
            n = first + results;
            clear = false;
            break;
        }
        case 12: {
            if (i >= length) return E_invalidfont;
            const uint8_t b1 = p[i++];
            clear = false;
            auto need = [&](int k) { return n >= k; };
            switch (b1) {
            case 3: case 4: case 10: case 11: case 12: case 15: case 24: {  // and or add sub div eq mul
                if (!need(2)) return E_invalidfont;
                const int32_t a = st[n - 2], bb = st[n - 1];
                int32_t r = 0;
                // Truth values are the fixed-point numbers 1.0 and 0. Products and quotients are
                // scaled back through double, and a division by zero gives 0.
                if (b1 == 3) r = fx(a && bb);
                else if (b1 == 4) r = fx(a || bb);
                else if (b1 == 10) r = int32_t(uint32_t(a) + uint32_t(bb));
                else if (b1 == 11) r = int32_t(uint32_t(a) - uint32_t(bb));
                else if (b1 == 12) r = bb == 0 ? 0 : roundFixed(double(a) * 65536.0 / double(bb));
                else if (b1 == 15) r = fx(a == bb);
                else r = roundFixed(double(a) * double(bb) / 65536.0);
                n -= 2;
                st[n++] = r;
                break;
            }
            case 5: case 9: case 14: case 26: case 18: case 27: {  // not abs neg sqrt drop dup
                if (!need(1)) return E_invalidfont;
                int32_t& a = st[n - 1];
                // Negating the smallest 32-bit number would overflow, so abs and neg give the
                // largest one instead. The root of a negative number is 0.
                if (b1 == 5) a = fx(a == 0);
                else if (b1 == 9) a = a == INT32_MIN ? INT32_MAX : std::abs(a);
                else if (b1 == 14) a = a == INT32_MIN ? INT32_MAX : -a;
                else if (b1 == 26) a = a <= 0 ? 0 : roundFixed(std::sqrt(double(a) / 65536.0) * 65536.0);
                else if (b1 == 18) --n;
                else if (!push(a)) return E_invalidfont;
                break;
            }
            case 28:  // exch
                if (!need(2)) return E_invalidfont;
                std::swap(st[n - 1], st[n - 2]);
                break;
            case 29: {  // index
                if (!need(1)) return E_invalidfont;
                int32_t k = st[n - 1] >> 16;
                // A negative index means the top element. With a b c 1 on the stack the index
                // operand is overwritten by b.
                if (k < 0) k = 0;
                if (k > n - 2) return E_invalidfont;
                st[n - 1] = st[n - 2 - k];
                break;
            }
            case 30: {  // roll
                if (!need(2)) return E_invalidfont;
                const int32_t count2 = st[n - 2] >> 16;
                int32_t j = st[n - 1] >> 16;
                n -= 2;
                if (count2 < 0 || count2 > n) return E_invalidfont;
                if (count2 > 0) {
                    j %= count2;
                    // The remainder keeps the sign of j, so a negative roll is turned into the
                    // equal positive one: for a b c, 3 1 roll gives c a b and 3 -1 roll gives b c
                    // a. The count is at most the stack depth, so the temporary array is large
                    // enough.
                    if (j < 0) j += count2;
                    int32_t* base = st + n - count2;
                    int32_t tmp[kFontType2Stack];
                    for (int32_t k = 0; k < count2; ++k) tmp[(k + j) % count2] = base[k];
                    std::memcpy(base, tmp, sizeof(int32_t) * size_t(count2));
                }
                break;
            }
            case 20: {  // put
                if (!need(2)) return E_invalidfont;
                const int32_t k = st[n - 1] >> 16;
                if (k < 0 || k >= kFontType2Transient) return E_invalidfont;
                t2->transient[k] = st[n - 2];
                n -= 2;
                break;
            }
            case 21: {  // get
                if (!need(1)) return E_invalidfont;
                const int32_t k = st[n - 1] >> 16;
                if (k < 0 || k >= kFontType2Transient) return E_invalidfont;
                st[n - 1] = t2->transient[k];
                break;
            }
            case 22: {  // ifelse
                if (!need(4)) return E_invalidfont;
                // The first value is kept when the third operand is at most the fourth, otherwise
                // the second.
                const int32_t r = st[n - 2] <= st[n - 1] ? st[n - 4] : st[n - 3];
                n -= 4;
                st[n++] = r;
                break;
            }
            case 23: {  // random
                t2->seed = int32_t(907633129u - uint32_t(t2->seed) * 1043968403u);
                // The low 16 bits plus 1 are a raw fixed-point value from 1 to 65536, so the
                // result is above 0 and at most 1.0.
                if (!push(int32_t((uint32_t(t2->seed) & 0xFFFF) + 1))) return E_invalidfont;
                break;
            }
            case 8: case 13: {  // store load
                const int k = b1 == 8 ? 4 : 3;
                if (!need(k)) return E_invalidfont;
                const int32_t reg = st[n - k] >> 16;
                const int32_t cnt = st[n - 1] >> 16;
                const int32_t j = b1 == 8 ? st[n - 3] >> 16 : 0;     // registry offset
                const int32_t ti = st[n - 2] >> 16;                    // transient index
                n -= k;
                // The limits are compared by subtraction so that huge operands cannot overflow a
                // sum. An index already past its array makes the right side negative and is
                // refused as well.
                if (reg < 0 || reg > 2 || cnt < 0 || j < 0 || ti < 0 || cnt > kFontType2Transient - ti ||
                    cnt > kFontType2Registry - j)
                    return E_invalidfont;
                for (int32_t q = 0; q < cnt; ++q) {
                    if (b1 == 8) t2->registry[reg][j + q] = float(t2->transient[ti + q] / 65536.0);
                    else t2->transient[ti + q] = roundFixed(double(t2->registry[reg][q]) * 65536.0);
                }
                // The length records how far the registry has been filled; blend treats weights
                // beyond it as 0.
                if (b1 == 8 && j + cnt > t2->registryLength[reg]) t2->registryLength[reg] = j + cnt;
                break;
            }
            // In Type 1 these codes are callothersubr, pop and setcurrentpoint, which Type 2 does
            // not have.
            case 16: case 17: case 33:
                return E_undefined;
            // The four forms are expanded into the twelve deltas of two curves. The thirteenth
            // operand of flex, the flex depth, is dropped.
            case 34: case 35: case 36: case 37: {  // hflex flex hflex1 flex1
                const int want = b1 == 34 ? 7 : b1 == 35 ? 13 : b1 == 36 ? 9 : 11;
                if (n < want) return E_invalidfont;
                const int32_t* a = st + n - want;
                int32_t v[12];
                if (b1 == 35) {
                    std::memcpy(v, a, sizeof v);
                } else if (b1 == 34) {
                    const int32_t w[12] = {a[0], 0, a[1], a[2], a[3], 0, a[4], 0, a[5], neg(a[2]), a[6], 0};
                    std::memcpy(v, w, sizeof v);
                } else if (b1 == 36) {
                    // The last delta brings the curve back to its starting height: with vertical
                    // deltas of 5, 20 and -18 it is -7.
                    const int32_t w[12] = {a[0], a[1], a[2], a[3], a[4], 0, a[5], 0, a[6], a[7], a[8], neg(add(a[1], add(a[3], a[7])))};
                    std::memcpy(v, w, sizeof v);
                } else {
                    int64_t sx = 0, sy = 0;
                    for (int k = 0; k < 10; k += 2) {
                        sx += a[k];
                        sy += a[k + 1];
                    }
                    std::memcpy(v, a, sizeof(int32_t) * 10);
                    // The single last operand belongs to the direction with the larger total, and
                    // the other coordinate returns to where the flex began.
                    if ((sx < 0 ? -sx : sx) > (sy < 0 ? -sy : sy)) {
                        v[10] = a[10];
                        v[11] = int32_t(-sy);
                    } else {
                        v[10] = int32_t(-sx);
                        v[11] = a[10];
                    }
                }
                drawStart(c);
                curve(c, v[0], v[1], v[2], v[3], v[4], v[5]);
                curve(c, v[6], v[7], v[8], v[9], v[10], v[11]);
                n = 0;
                break;
            }
            default:
                // An unknown escape drops its operands and the conversion goes on.
                n = 0;
                break;
            }
            break;
        }
        default:
            break;
        }
        if (clear) n = 0;
    }
    // The end of the data: a subroutine returns, a glyph ends.
    if (!outermost) return 0;
    return endOfGlyph(c, st);
}

}  // namespace

void xlatEmitNumber(XlatCharOut* out, int32_t value) {
    // A fraction is written as twice the value, then 2 div, so steps of one half survive: 1.5
    // gives 3 2 div, while 1.75 also gives 3 and comes out as 1.5.
    if (value & 0xFFFF) {
        emitInt(out, value >> 15);  // twice the value, rounded down
        put(out, 141);
        put(out, 12);
        put(out, 12);
    } else {
        emitInt(out, value >> 16);
    }
}

int xlatStandardSubrs(XlatFontRecord* program) {
    try {
        return standardSubrs(program);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatConvertGlyph(XlatFontRecord* record, XlatFontRecord* program, int32_t code, const XlatGlyphKey& key,
                     const uint8_t* charstring, size_t length, int32_t width, FontType2State* t2,
                     const XlatCharStrings& charStrings, int32_t fd, bool convertOnly) {
    if (!program) program = record;
    // Hint replacement adds Subrs as the glyph runs, so the old count is kept to take them away
    // again if the conversion fails.
    const size_t subrsBefore = program->subrs.size();
    try {
        Conversion c;
        c.record = record;
        c.program = program;
        c.t2 = t2;
        c.charStrings = &charStrings;
        c.fd = fd;
        c.callerWidth = width;
        c.out.bytes.reserve(56);
        // The state is reused from glyph to glyph, and a failed one may have left operands behind.
        t2->depth = 0;
        t2->calls = 0;
        t2->fd = fd;
        int e = run(c, charstring, length, true);
        if (e == kEnd) e = 0;
        if (e) {
            program->subrs.resize(subrsBefore);
            // The map may name Subrs that were just removed. Emptying it makes hintReplacement()
            // rebuild it from those that are left.
            program->hintSubrs.clear();
            return e;
        }
        fontCharstringEncrypt(c.out.bytes.data(), c.out.bytes.data(), c.out.bytes.size());
        // The Subrs the glyph needed stay in the program, but no glyph is added to the record.
        if (convertOnly) return 0;
        XlatGlyph g;
        g.key = key;
        g.code = code;
        g.sourceIndex = -1;
        const int32_t fdBytes = record->fdBytes;
        g.data.reserve(size_t(fdBytes) + c.out.bytes.size());
        // The font dictionary index goes in front of the encrypted bytes, unencrypted and high
        // byte first: index 258 in two bytes is 1 2. With a size of 0 nothing is added.
        for (int32_t k = fdBytes - 1; k >= 0; --k) g.data.push_back(uint8_t(uint32_t(fd) >> (8 * k)));
        g.data.insert(g.data.end(), c.out.bytes.begin(), c.out.bytes.end());
        g.length = int32_t(g.data.size());
        record->glyphs.push_front(std::move(g));
        return 0;
    } catch (const std::bad_alloc&) {
        if (program->subrs.size() > subrsBefore) program->subrs.resize(subrsBefore);
        program->hintSubrs.clear();
        return E_VMerror;
    }
}

int xlatConvertCffGlyph(XlatFontRecord* record, XlatFontRecord* program, int32_t code, const XlatGlyphKey& key,
                        int32_t index, int32_t width, FontType2State* t2, const XlatCharStrings& charStrings,
                        int32_t fd, bool convertOnly) {
    static const uint8_t kEndchar[] = {14};
    const uint8_t* bytes;
    size_t length;
    if (!fontCffIndexEntry(&t2->charStrings, index, &bytes, &length)) return E_invalidfont;
    // An empty entry becomes a lone endchar and so gives a blank glyph that still has its width.
    if (length == 0) {
        bytes = kEndchar;
        length = 1;
    }
    return xlatConvertGlyph(record, program, code, key, bytes, length, width, t2, charStrings, fd, convertOnly);
}
