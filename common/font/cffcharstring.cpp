// Type 2 charstrings: a bounded interpreter (outlines, widths, hint-free
// rewriting) and the conversion of a name-keyed font to a CID-keyed one.
#include <cmath>
#include <cstring>

#include "cfffont.h"
#include "kplerror.h"
#include "pdfobjects.h"

using namespace KPL;
using namespace TulnOrvo;

namespace {

constexpr const char* kPlace = "common/font/cfffont";
// The glyph's own charstring runs at depth 0, so ten calls may nest and an eleventh fails.
constexpr int kMaxSubrDepth = 10;
// Limits the operand stack when reading, and the operands gathered for one operator when writing:
// 24 lines or 8 curves fill a batch.
constexpr int kMaxStack = 48;
// Steps allowed for decoding one glyph. Each operand and operator costs one, also inside
// subroutines, which bounds short programs that call each other many times over.
constexpr uint64_t kGlyphBudget = 1u << 20;
constexpr size_t kMaxCharStringSize = 65535;

// Does not return, which the callers rely on: checks need no else branch, and functions may end
// with this call instead of a return value.
[[noreturn]] void bad(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }

// 16.16 fixed-point values, held wide so that sums do not wrap.
using Fixed = int64_t;
constexpr Fixed kOne = 65536;

// The bias added to a call's operand, chosen by the number of subroutines. With 1,000 of them it
// is 107, so operand -107 calls subroutine 0 and operand 0 calls subroutine 107.
int32_t subrBias(uint32_t count) { return count < 1240 ? 107 : count < 33900 ? 1131 : 32768; }

// Writes a hint-free charstring: rmoveto, rlineto and rrcurveto in batches.
class CEmitter {
public:
    // Writes a bare operand without an operator. It has to come before the first moveto or the
    // endchar, whose operator then takes it as the width.
    void width(Fixed w) { number(w); }
    // Callers pass absolute positions, and the difference from the last point is written. From the
    // origin, a move to (100, 200) and a line to (150, 200) give 100 200 rmoveto, then 50 0 for
    // the pending rlineto.
    void moveTo(Fixed x, Fixed y) {
        flush();
        number(x - m_x);
        number(y - m_y);
        op(21);
        m_x = x, m_y = y;
    }
    void lineTo(Fixed x, Fixed y) {
        // Operands are written at once but their operator only on flush, so neighbouring lines
        // share one rlineto. A change of kind, or a batch that would pass 48 operands, closes the
        // pending one first.
        if (m_kind != 5 || m_args + 2 > kMaxStack) flush();
        m_kind = 5;
        number(x - m_x);
        number(y - m_y);
        m_args += 2;
        m_x = x, m_y = y;
    }
    void curveTo(Fixed x1, Fixed y1, Fixed x2, Fixed y2, Fixed x3, Fixed y3) {
        if (m_kind != 8 || m_args + 6 > kMaxStack) flush();
        m_kind = 8;
        number(x1 - m_x);
        number(y1 - m_y);
        number(x2 - x1);
        number(y2 - y1);
        number(x3 - x2);
        number(y3 - y2);
        m_args += 6;
        m_x = x3, m_y = y3;
    }
    // Leaves the four operands on the stack for the endchar that must follow directly; no operator
    // is written here.
    void seac(Fixed adx, Fixed ady, Fixed base, Fixed accent) {
        flush();
        for (Fixed v : {adx, ady, base, accent}) number(v);
    }
    void endChar() {
        flush();
        op(14);
    }
    const std::string& bytes() const { return m_out; }

private:
    // Writes the operator the pending operands wait for. Kind 0 means none is pending, so a second
    // flush does nothing.
    void flush() {
        if (m_kind) op(m_kind);
        m_kind = 0;
        m_args = 0;
    }
    void op(uint8_t b) {
        m_out.push_back(char(b));
        if (m_out.size() > kMaxCharStringSize) bad(__LINE__);
    }
    void number(Fixed v) {
        // Whole numbers take the shortest of the integer forms. 1000 becomes 250 124, since 1000 -
        // 108 = 892 = 3 * 256 + 124; -200 becomes 251 92. Fractions, and whole numbers beyond 16
        // bits, go to the other branch.
        if ((v & 0xFFFF) == 0 && v >= -32768 * kOne && v <= 32767 * kOne) {
            const int32_t i = int32_t(v / kOne);
            if (i >= -107 && i <= 107) {
                m_out.push_back(char(i + 139));
            } else if (i >= 108 && i <= 1131) {
                m_out.push_back(char(247 + ((i - 108) >> 8)));
                m_out.push_back(char((i - 108) & 0xFF));
            } else if (i >= -1131 && i <= -108) {
                m_out.push_back(char(251 + ((-i - 108) >> 8)));
                m_out.push_back(char((-i - 108) & 0xFF));
            } else {
                m_out.push_back(char(28));
                m_out.push_back(char(uint16_t(i) >> 8));
                m_out.push_back(char(i & 0xFF));
            }
        } else {
            // A value no 16.16 number holds cannot be written back.
            if (v < INT32_MIN || v > INT32_MAX) bad(__LINE__);
            const uint32_t u = uint32_t(int32_t(v));
            // The prefix 255 is followed by the raw 16.16 value, high byte first: 0.5 is written
            // as 255 0 0 128 0.
            m_out.push_back(char(255));
            for (int s = 24; s >= 0; s -= 8) m_out.push_back(char(uint8_t(u >> s)));
        }
        if (m_out.size() > kMaxCharStringSize) bad(__LINE__);
    }

    std::string m_out;
    Fixed m_x = 0, m_y = 0;
    uint8_t m_kind = 0;
    int m_args = 0;
};

// Interprets one glyph. run() starts exec(), which calls itself for subroutines and escape() for
// two-byte operators; the path operators end in moveTo, lineTo and curveTo, which pass absolute
// points to the sink, the emitter, both or neither. The operand stack, position, stem count and
// width state span subroutine calls and are not reset by run(), so each glyph needs its own
// runner. The budget belongs to the caller, who can share it among several runners.
class CRunner {
public:
    CRunner(const CCFFFont& font, uint8_t fd, CCFFOutlineSink* sink, CEmitter* emitter, uint64_t* budget)
        : m_font(font), m_fd(fd), m_sink(sink), m_emitter(emitter), m_budget(budget) {
        // A glyph whose FDSelect names a font DICT the font lacks is malformed.
        if (font.isCIDFont() ? fd >= font.getNumFontDicts() : fd != 0) bad(__LINE__);
        m_globalBias = subrBias(font.getNumGlobalSubrs());
        // Local subroutines depend on the glyph's font DICT, so their count and bias hold for this
        // fd only.
        m_localCount = font.getNumLocalSubrs(fd);
        m_localBias = subrBias(m_localCount);
    }

    CCFFGlyphInfo run(std::string_view cs, Fixed originX = 0, Fixed originY = 0) {
        m_x = originX;
        m_y = originY;
        exec(cs, 0);
        // A charstring that states no width has the font's default width.
        if (!m_info.hasWidth) m_info.width = m_font.getDefaultWidthX(m_fd);
        m_info.stemCount = m_stems;
        // A charstring may run out without an endchar; the rewritten one still gets its width and
        // its endchar here.
        if (m_emitter && !m_ended) finishEmit();
        return m_info;
    }

private:
    // Identifies a running subroutine. Global and local ones are numbered separately, so the index
    // alone would confuse the two.
    struct CallFrame {
        bool global;
        int32_t index;
    };

    void spend(uint64_t n) {
        // Compared before subtracting, because the unsigned budget would otherwise wrap to a huge
        // value.
        if (*m_budget < n) bad(__LINE__);
        *m_budget -= n;
    }
    void push(Fixed v) {
        if (m_n >= kMaxStack) bad(__LINE__);
        m_stack[m_n++] = v;
    }
    Fixed pop() {
        if (m_n <= 0) bad(__LINE__);
        return m_stack[--m_n];
    }
    void need(int n) const {
        if (m_n < n) bad(__LINE__);
    }
    // The first stack-clearing operator may carry the width before its arguments.
    void takeWidth(bool present) {
        if (m_widthDone) return;
        // Set even when no width was present: only the first such operator may carry one, and
        // surplus operands of later ones must not be taken for it.
        m_widthDone = true;
        if (!present) return;
        m_info.hasWidth = true;
        // The operand is the difference from the nominal width. With a nominal width of 600 and an
        // operand of -22 the glyph is 578 wide, while the emitter later writes -22 again, so the
        // nominal width must stay in the font.
        m_widthValue = m_stack[0];
        m_info.width = double(m_stack[0]) / kOne + m_font.getNominalWidthX(m_fd);
        // Shifts the remaining operands down, so the operator finds its first argument at index 0
        // whether or not a width came before it.
        std::memmove(m_stack, m_stack + 1, sizeof(Fixed) * size_t(m_n - 1));
        --m_n;
    }
    // Called before the first path operands and again before endchar, since a glyph without an
    // outline has no earlier chance to write its width. Without a width nothing is written, and
    // the default still applies when the result is read.
    void emitWidthOnce() {
        if (m_emitter && !m_widthEmitted) {
            m_widthEmitted = true;
            if (m_info.hasWidth) m_emitter->width(m_widthValue);
        }
    }
    void moveTo(Fixed dx, Fixed dy) {
        m_x += dx;
        m_y += dy;
        m_open = true;
        emitWidthOnce();
        if (m_sink) m_sink->moveTo(double(m_x) / kOne, double(m_y) / kOne);
        if (m_emitter) m_emitter->moveTo(m_x, m_y);
    }
    // The moveTo also makes the emitter write the width and an explicit rmoveto before the first
    // line or curve.
    void ensureOpen() {
        // Drawing before any moveto starts at the current point.
        if (!m_open) moveTo(0, 0);
    }
    void lineTo(Fixed dx, Fixed dy) {
        ensureOpen();
        m_x += dx;
        m_y += dy;
        if (m_sink) m_sink->lineTo(double(m_x) / kOne, double(m_y) / kOne);
        if (m_emitter) m_emitter->lineTo(m_x, m_y);
    }
    void curveTo(Fixed dx1, Fixed dy1, Fixed dx2, Fixed dy2, Fixed dx3, Fixed dy3) {
        ensureOpen();
        // Each delta is relative to the point before it, not to the start of the curve, so the
        // points are summed in a chain.
        const Fixed x1 = m_x + dx1, y1 = m_y + dy1;
        const Fixed x2 = x1 + dx2, y2 = y1 + dy2;
        m_x = x2 + dx3;
        m_y = y2 + dy3;
        if (m_sink)
            m_sink->curveTo(double(x1) / kOne, double(y1) / kOne, double(x2) / kOne, double(y2) / kOne,
                            double(m_x) / kOne, double(m_y) / kOne);
        if (m_emitter) m_emitter->curveTo(x1, y1, x2, y2, m_x, m_y);
    }
    // Each stem takes two operands, a position and a width. Their values are dropped, but the
    // count must be right because it sets the length of later hint masks.
    void countStems() {
        m_stems += uint32_t(m_n / 2);
        m_n = 0;
    }
    void finishEmit() {
        emitWidthOnce();
        m_emitter->endChar();
    }

    // Returns false when endchar ended the glyph.
    bool exec(std::string_view cs, int depth) {
        const auto* p = reinterpret_cast<const uint8_t*>(cs.data());
        const uint8_t* end = p + cs.size();
        while (p < end) {
            // Charged for each operand as well as each operator, before anything is decoded.
            spend(1);
            const uint8_t b0 = *p++;
            if (b0 >= 32 || b0 == 28) {
                if (b0 == 28) {
                    if (end - p < 2) bad(__LINE__);
                    // Goes through int16_t so that the two bytes keep their sign: 255 255 is -1,
                    // not 65535.
                    push(Fixed(int16_t(uint16_t((p[0] << 8) | p[1]))) * kOne);
                    p += 2;
                } else if (b0 <= 246) {
                    push(Fixed(int32_t(b0) - 139) * kOne);
                } else if (b0 <= 250) {
                    if (end - p < 1) bad(__LINE__);
                    // The inverse of the emitter's two-byte form: 250 124 gives 3 * 256 + 124 +
                    // 108 = 1000.
                    push(Fixed((int32_t(b0) - 247) * 256 + *p++ + 108) * kOne);
                } else if (b0 <= 254) {
                    if (end - p < 1) bad(__LINE__);
                    push(Fixed(-(int32_t(b0) - 251) * 256 - *p++ - 108) * kOne);
                } else {
                    if (end - p < 4) bad(__LINE__);
                    // These four bytes are already a 16.16 value, so they are not multiplied by
                    // kOne as the integer forms are.
                    push(Fixed(int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3])));
                    p += 4;
                }
                continue;
            }
            switch (b0) {
                case 1:   // hstem
                case 3:   // vstem
                case 18:  // hstemhm
                case 23:  // vstemhm
                    // Stem operands come in pairs, so an odd count means that a width stands
                    // before them.
                    takeWidth(m_n % 2 == 1);
                    countStems();
                    break;
                case 19:  // hintmask
                case 20: {  // cntrmask
                    takeWidth(m_n % 2 == 1);
                    // Operands still on the stack before a mask are vertical stems whose operator
                    // was left out, and must be counted before the mask is measured.
                    countStems();
                    // One bit per stem, rounded up to bytes: 10 stems need 2. The mask is skipped,
                    // not interpreted; with a wrong length its bytes would be run as operators.
                    const uint32_t bytes = (m_stems + 7) / 8;
                    if (uint32_t(end - p) < bytes) bad(__LINE__);
                    p += bytes;
                    break;
                }
                case 21:  // rmoveto
                    // Two arguments are expected, so a third operand on the first such operator is
                    // the width. For the one-argument moves below, a second operand is.
                    takeWidth(m_n > 2);
                    need(2);
                    moveTo(m_stack[0], m_stack[1]);
                    m_n = 0;
                    break;
                case 22:  // hmoveto
                    takeWidth(m_n > 1);
                    need(1);
                    moveTo(m_stack[0], 0);
                    m_n = 0;
                    break;
                case 4:  // vmoveto
                    takeWidth(m_n > 1);
                    need(1);
                    moveTo(0, m_stack[0]);
                    m_n = 0;
                    break;
                case 5:  // rlineto
                    if (m_n < 2 || m_n % 2) bad(__LINE__);
                    for (int i = 0; i + 1 < m_n; i += 2) lineTo(m_stack[i], m_stack[i + 1]);
                    m_n = 0;
                    break;
                case 6:  // hlineto
                case 7: {  // vlineto
                    need(1);
                    bool horizontal = b0 == 6;
                    // Each operand is one line, with the direction switching every time: three
                    // operands of hlineto draw a horizontal, a vertical and a horizontal line.
                    for (int i = 0; i < m_n; ++i, horizontal = !horizontal)
                        horizontal ? lineTo(m_stack[i], 0) : lineTo(0, m_stack[i]);
                    m_n = 0;
                    break;
                }
                case 8:  // rrcurveto
                    if (m_n < 6 || m_n % 6) bad(__LINE__);
                    for (int i = 0; i + 5 < m_n; i += 6)
                        curveTo(m_stack[i], m_stack[i + 1], m_stack[i + 2], m_stack[i + 3], m_stack[i + 4],
                                m_stack[i + 5]);
                    m_n = 0;
                    break;
                case 24: {  // rcurveline
                    if (m_n < 8 || (m_n - 2) % 6) bad(__LINE__);
                    int i = 0;
                    // Stops while two operands remain for the closing line: 14 operands give
                    // curves at 0 and 6 and the line at 12.
                    for (; i + 6 < m_n; i += 6)
                        curveTo(m_stack[i], m_stack[i + 1], m_stack[i + 2], m_stack[i + 3], m_stack[i + 4],
                                m_stack[i + 5]);
                    lineTo(m_stack[i], m_stack[i + 1]);
                    m_n = 0;
                    break;
                }
                case 25: {  // rlinecurve
                    if (m_n < 8 || (m_n - 6) % 2) bad(__LINE__);
                    int i = 0;
                    // Stops while six operands remain for the closing curve: 10 operands give
                    // lines at 0 and 2 and the curve at 4.
                    for (; i + 6 < m_n; i += 2) lineTo(m_stack[i], m_stack[i + 1]);
                    curveTo(m_stack[i], m_stack[i + 1], m_stack[i + 2], m_stack[i + 3], m_stack[i + 4],
                            m_stack[i + 5]);
                    m_n = 0;
                    break;
                }
                case 26: {  // vvcurveto
                    if (m_n < 4) bad(__LINE__);
                    int i = 0;
                    Fixed dx1 = 0;
                    // An operand beyond the groups of four is the horizontal start delta of the
                    // first curve only, so it is zeroed after use. Nine operands are that delta
                    // and two curves.
                    if (m_n % 4) dx1 = m_stack[i++];
                    if ((m_n - i) % 4) bad(__LINE__);
                    for (; i + 3 < m_n; i += 4) {
                        curveTo(dx1, m_stack[i], m_stack[i + 1], m_stack[i + 2], 0, m_stack[i + 3]);
                        dx1 = 0;
                    }
                    m_n = 0;
                    break;
                }
                case 27: {  // hhcurveto
                    if (m_n < 4) bad(__LINE__);
                    int i = 0;
                    Fixed dy1 = 0;
                    // The mirrored case: here the extra operand is the first curve's vertical
                    // start delta.
                    if (m_n % 4) dy1 = m_stack[i++];
                    if ((m_n - i) % 4) bad(__LINE__);
                    for (; i + 3 < m_n; i += 4) {
                        curveTo(m_stack[i], dy1, m_stack[i + 1], m_stack[i + 2], m_stack[i + 3], 0);
                        dy1 = 0;
                    }
                    m_n = 0;
                    break;
                }
                case 30:    // vhcurveto
                case 31: {  // hvcurveto
                    if (m_n < 4) bad(__LINE__);
                    // Each curve takes four operands and the last may take a fifth, so only the
                    // remainders 0, 1, 4 and 5 can occur.
                    const int rest = m_n % 8;
                    if (rest != 0 && rest != 1 && rest != 4 && rest != 5) bad(__LINE__);
                    bool horizontal = b0 == 31;
                    int i = 0;
                    while (m_n - i >= 4) {
                        // With five operands left, the fifth is the end delta that is otherwise
                        // zero. Nine operands give one curve of four, then a last one of five.
                        const bool last = m_n - i == 5;
                        const Fixed df = last ? m_stack[i + 4] : 0;
                        if (horizontal)
                            curveTo(m_stack[i], 0, m_stack[i + 1], m_stack[i + 2], df, m_stack[i + 3]);
                        else
                            curveTo(0, m_stack[i], m_stack[i + 1], m_stack[i + 2], m_stack[i + 3], df);
                        i += last ? 5 : 4;
                        // The start tangent alternates between horizontal and vertical from curve
                        // to curve.
                        horizontal = !horizontal;
                    }
                    m_n = 0;
                    break;
                }
                case 10:    // callsubr
                case 29: {  // callgsubr
                    const bool global = b0 == 29;
                    const Fixed v = pop();
                    if (v % kOne) bad(__LINE__);
                    // The operand is stored with the bias subtracted, so the bias is added back
                    // before the range check.
                    const int64_t index = v / kOne + (global ? m_globalBias : m_localBias);
                    const uint32_t count = global ? m_font.getNumGlobalSubrs() : m_localCount;
                    if (index < 0 || index >= int64_t(count)) bad(__LINE__);
                    if (depth >= kMaxSubrDepth) bad(__LINE__);
                    // A subroutine that is still running may not be entered again, directly or
                    // through others. Once it has returned it can be called again.
                    for (const CallFrame& f : m_calls)
                        if (f.global == global && f.index == int32_t(index)) bad(__LINE__);
                    const std::string_view subr = global ? m_font.getGlobalSubr(int32_t(index))
                                                         : m_font.getLocalSubr(int32_t(index), m_fd);
                    m_calls.push_back({global, int32_t(index)});
                    // The subroutine works on the same stack and position, so operands may be left
                    // there before the call or by it. Running off its end counts as a return.
                    const bool more = exec(subr, depth + 1);
                    m_calls.pop_back();
                    // The endchar inside a subroutine ends the whole glyph, so the false result is
                    // passed up through every caller.
                    if (!more) return false;
                    break;
                }
                case 11:  // return
                    if (depth == 0) bad(__LINE__);
                    return true;
                case 14: {  // endchar
                    // One operand is a lone width, and five are a width before the four values of
                    // an accented glyph. Once the width is gone, only zero or four may remain.
                    takeWidth(m_n == 1 || m_n == 5);
                    if (m_n == 4) {
                        m_info.isSeac = true;
                        m_info.seacAdx = double(m_stack[0]) / kOne;
                        m_info.seacAdy = double(m_stack[1]) / kOne;
                        m_info.seacBase = int32_t(m_stack[2] / kOne);
                        m_info.seacAccent = int32_t(m_stack[3] / kOne);
                        if (m_emitter) {
                            emitWidthOnce();
                            // The raw operands are passed on unchanged, so the rewritten glyph
                            // remains an accented one that refers to its two parts.
                            m_emitter->seac(m_stack[0], m_stack[1], m_stack[2], m_stack[3]);
                        }
                    } else if (m_n != 0) {
                        bad(__LINE__);
                    }
                    m_n = 0;
                    // Tells run() that the emitter already has its endchar, so it does not write a
                    // second one.
                    m_ended = true;
                    if (m_emitter) finishEmit();
                    return false;
                }
                case 12: {
                    if (p >= end) bad(__LINE__);
                    escape(*p++);
                    break;
                }
                default:
                    bad(__LINE__);
            }
        }
        return true;
    }

    // The flex operators draw and clear the stack, while the arithmetic ones replace their
    // operands with a result for the next operator.
    void escape(uint8_t b1) {
        switch (b1) {
            case 0:  // dotsection
                m_n = 0;
                break;
            case 35: {  // flex
                // Twelve operands are the deltas of two curves. The thirteenth, the flex depth, is
                // not used: both curves are always drawn.
                if (m_n != 13) bad(__LINE__);
                const Fixed* s = m_stack;
                curveTo(s[0], s[1], s[2], s[3], s[4], s[5]);
                curveTo(s[6], s[7], s[8], s[9], s[10], s[11]);
                m_n = 0;
                break;
            }
            case 34: {  // hflex
                if (m_n != 7) bad(__LINE__);
                const Fixed* s = m_stack;
                curveTo(s[0], 0, s[1], s[2], s[3], 0);
                // The second curve undoes the first one's vertical delta with -s[2], so the flex
                // ends at the height where it began.
                curveTo(s[4], 0, s[5], -s[2], s[6], 0);
                m_n = 0;
                break;
            }
            case 36: {  // hflex1
                if (m_n != 9) bad(__LINE__);
                const Fixed* s = m_stack;
                curveTo(s[0], s[1], s[2], s[3], s[4], 0);
                // The final vertical delta cancels the three before it, which brings the end back
                // to the starting height.
                curveTo(s[5], 0, s[6], s[7], s[8], -(s[1] + s[3] + s[7]));
                m_n = 0;
                break;
            }
            case 37: {  // flex1
                if (m_n != 11) bad(__LINE__);
                const Fixed* s = m_stack;
                Fixed dx = 0, dy = 0;
                // Sums the first five deltas to find the main direction. The last operand runs
                // along the larger axis and the other returns to its start: sums of 100 and 5 make
                // the last delta (s[10], -5). Equal sums count as vertical.
                for (int i = 0; i < 10; i += 2) dx += s[i], dy += s[i + 1];
                curveTo(s[0], s[1], s[2], s[3], s[4], s[5]);
                if (std::llabs(dx) > std::llabs(dy))
                    curveTo(s[6], s[7], s[8], s[9], s[10], -dy);
                else
                    curveTo(s[6], s[7], s[8], s[9], -dx, s[10]);
                m_n = 0;
                break;
            }
            case 3: {  // and
                need(2);
                const Fixed b = pop(), a = pop();
                push((a && b) ? kOne : 0);
                break;
            }
            case 4: {  // or
                need(2);
                const Fixed b = pop(), a = pop();
                push((a || b) ? kOne : 0);
                break;
            }
            case 5:  // not
                push(pop() ? 0 : kOne);
                break;
            case 9:  // abs
                push(std::llabs(pop()));
                break;
            case 10: {  // add
                need(2);
                const Fixed b = pop(), a = pop();
                push(clampFixed(a + b));
                break;
            }
            case 11: {  // sub
                need(2);
                // The right operand is on top and is popped first; the initialisers run from left
                // to right, so the order of the two names matters.
                const Fixed b = pop(), a = pop();
                push(clampFixed(a - b));
                break;
            }
            case 12: {  // div
                need(2);
                const Fixed b = pop(), a = pop();
                if (b == 0) bad(__LINE__);
                // The scale is multiplied in before dividing to keep the fraction: 3 / 2 is 196608
                // * 65536 / 131072 = 98304, or 1.5. Stack values are at most 2^31 in size, so the
                // product fits in 64 bits.
                push(clampFixed(a * kOne / b));
                break;
            }
            case 14:  // neg
                push(-pop());
                break;
            case 15: {  // eq
                need(2);
                const Fixed b = pop(), a = pop();
                push(a == b ? kOne : 0);
                break;
            }
            case 18:  // drop
                pop();
                break;
            case 20: {  // put
                need(2);
                const Fixed i = pop() / kOne, v = pop();
                if (i < 0 || i >= 32) bad(__LINE__);
                m_transient[i] = v;
                break;
            }
            case 21: {  // get
                // A slot that was never stored reads as 0, since the array starts zeroed. The
                // slots are kept across subroutine calls, but not between runners.
                const Fixed i = pop() / kOne;
                if (i < 0 || i >= 32) bad(__LINE__);
                push(m_transient[i]);
                break;
            }
            case 22: {  // ifelse
                need(4);
                const Fixed v2 = pop(), v1 = pop(), s2 = pop(), s1 = pop();
                // The two compared values lie above the two results, and equal values select the
                // first result.
                push(v1 <= v2 ? s1 : s2);
                break;
            }
            case 23:  // random: a fixed value in (0, 1], so that output is reproducible
                push(kOne / 2);
                break;
            case 24: {  // mul
                need(2);
                const Fixed b = pop(), a = pop();
                push(clampFixed((a * b) / kOne));
                break;
            }
            case 26: {  // sqrt
                const Fixed a = pop();
                if (a < 0) bad(__LINE__);
                push(Fixed(std::sqrt(double(a) / kOne) * kOne));
                break;
            }
            case 27: {  // dup
                const Fixed a = pop();
                push(a);
                push(a);
                break;
            }
            case 28: {  // exch
                need(2);
                const Fixed b = pop(), a = pop();
                push(b);
                push(a);
                break;
            }
            case 29: {  // index
                need(1);
                Fixed i = pop() / kOne;
                // A negative index copies the top element. The index itself has already been
                // popped, so m_n counts only the elements it can reach.
                if (i < 0) i = 0;
                if (i >= m_n) bad(__LINE__);
                push(m_stack[m_n - 1 - i]);
                break;
            }
            case 30: {  // roll
                need(2);
                const Fixed j = pop() / kOne, n = pop() / kOne;
                if (n < 0 || n > m_n) bad(__LINE__);
                if (n > 0) {
                    Fixed* base = m_stack + (m_n - n);
                    // The remainder keeps the sign of j, so negative shifts are made positive. For
                    // a b c with n = 3, j = 1 gives c a b, and j = -1 becomes 2 and gives b c a.
                    int64_t shift = j % n;
                    if (shift < 0) shift += n;
                    Fixed copy[kMaxStack];
                    for (int64_t k = 0; k < n; ++k) copy[(k + shift) % n] = base[k];
                    std::memcpy(base, copy, sizeof(Fixed) * size_t(n));
                }
                break;
            }
            default:
                bad(__LINE__);
        }
    }

    // Values outside the 32-bit range of 16.16 fail the glyph; nothing is rounded to the limit.
    // This keeps the 64-bit products in mul and div from overflowing.
    static Fixed clampFixed(Fixed v) {
        if (v > INT32_MAX || v < INT32_MIN) bad(__LINE__);
        return v;
    }

    // Held by reference, like the sink, emitter and budget pointers: none is owned, and all must
    // outlive the runner.
    const CCFFFont& m_font;
    uint8_t m_fd;
    CCFFOutlineSink* m_sink;
    CEmitter* m_emitter;
    uint64_t* m_budget;
    int32_t m_globalBias = 0, m_localBias = 0;
    uint32_t m_localCount = 0;
    Fixed m_stack[kMaxStack] = {};
    int m_n = 0;
    Fixed m_transient[32] = {};
    Fixed m_x = 0, m_y = 0;
    bool m_open = false, m_widthDone = false, m_widthEmitted = false, m_ended = false;
    Fixed m_widthValue = 0;
    uint32_t m_stems = 0;
    std::vector<CallFrame> m_calls;
    CCFFGlyphInfo m_info;
};

// The glyph of a name-keyed font whose name is the StandardEncoding glyph of a code.
uint16_t glyphOfStandardCode(const CCFFFont& font, int32_t code) {
    // Goes from the code to a string ID, then to the standard name, and searches the glyph names
    // for it one by one. ID 0 counts as no glyph, and a name the font lacks fails the call.
    const uint16_t sid = CFFData::standardEncodingSID(code);
    const char* name = sid ? CFFData::standardString(sid) : nullptr;
    if (!name) bad(__LINE__);
    const auto& names = font.getGlyphNames();
    for (size_t g = 0; g < names.size(); ++g)
        if (names[g] && names[g]->getStringRef() == name) return uint16_t(g);
    bad(__LINE__);
}

// Passes an accent's outline on, moved by its offset.
class COffsetSink : public CCFFOutlineSink {
public:
    // Keeps only a pointer to the target sink, which must live as long as this object.
    COffsetSink(CCFFOutlineSink* to, double dx, double dy) : m_to(to), m_dx(dx), m_dy(dy) {}
    void moveTo(double x, double y) override { m_to->moveTo(x + m_dx, y + m_dy); }
    void lineTo(double x, double y) override { m_to->lineTo(x + m_dx, y + m_dy); }
    void curveTo(double x1, double y1, double x2, double y2, double x3, double y3) override {
        m_to->curveTo(x1 + m_dx, y1 + m_dy, x2 + m_dx, y2 + m_dy, x3 + m_dx, y3 + m_dy);
    }

private:
    CCFFOutlineSink* m_to;
    double m_dx, m_dy;
};

}  // namespace

CCFFGlyphInfo CCFFFont::decodeCharString(std::string_view charString, uint8_t fd, CCFFOutlineSink* sink) const {
    // This form has no glyph to look up, so an accented glyph is only reported in the result and
    // its parts are not drawn.
    uint64_t budget = kGlyphBudget;
    CRunner runner(*this, fd, sink, nullptr, &budget);
    return runner.run(charString);
}

CCFFGlyphInfo CCFFFont::decodeCharString(uint16_t glyph, CCFFOutlineSink* sink) const {
    const uint8_t fd = getFDForGlyph(glyph);
    // The base and the accent draw on the same budget as the glyph itself, so all three together
    // stay within one limit.
    uint64_t budget = kGlyphBudget;
    CCFFGlyphInfo info = CRunner(*this, fd, sink, nullptr, &budget).run(getCharString(glyph));
    // The parts are found by glyph name, so this applies only to fonts without font DICTs. Without
    // a sink they are neither looked up nor run.
    if (info.isSeac && sink && m_fontDicts.empty()) {
        // The accented form: the base glyph, then the accent moved by (adx, ady)
        // (its side bearing is not applied: adx is relative to the base's origin).
        const uint16_t base = glyphOfStandardCode(*this, info.seacBase);
        const uint16_t accent = glyphOfStandardCode(*this, info.seacAccent);
        const CCFFGlyphInfo b = CRunner(*this, 0, sink, nullptr, &budget).run(getCharString(base));
        COffsetSink moved(sink, info.seacAdx, info.seacAdy);
        const CCFFGlyphInfo a = CRunner(*this, 0, &moved, nullptr, &budget).run(getCharString(accent));
        // The parts must be plain glyphs. The check comes after their runs, so the sink may
        // already have received points when it fails.
        if (b.isSeac || a.isSeac) bad(__LINE__);
    }
    return info;
}

std::string CCFFFont::makeHintFreeCharString(std::string_view charString, uint8_t fd) const {
    uint64_t budget = kGlyphBudget;
    CEmitter emitter;
    // Subroutines are run in place, so the result contains no calls and can be read without the
    // font's subroutines.
    CRunner(*this, fd, nullptr, &emitter, &budget).run(charString);
    return emitter.bytes();
}

void CCFFFont::stripHints() {
    requireInit(__LINE__);
    const uint32_t n = getNumGlyphs();
    // One budget for the font, in proportion to its programs.
    uint64_t bytes = 0;
    for (uint32_t g = 0; g < n; ++g) bytes += m_charStrings->bytesAt(g).size();
    std::vector<std::string> rewritten(n);
    // 16,777,216 steps plus 64 for each charstring byte: 100,000 bytes allow 23,177,216. Shared by
    // all glyphs, so the total work is bounded, not just that of each glyph.
    uint64_t budget = (16u << 20) + 64 * bytes;
    for (uint32_t g = 0; g < n; ++g) {
        CEmitter emitter;
        CRunner(*this, getFDForGlyph(uint16_t(g)), nullptr, &emitter, &budget).run(getCharString(uint16_t(g)));
        rewritten[g] = emitter.bytes();
    }
    // Stored only after every glyph has been rewritten, so a malformed one fails the call with the
    // font's charstrings unchanged.
    for (uint32_t g = 0; g < n; ++g) m_charStrings->set(int32_t(g), IPDFString::create(rewritten[g], false, false));
    // Has to follow the rewriting, which still runs the subroutines; the new charstrings no longer
    // call them.
    removeAllSubrs();
    // The default and nominal widths are not in this list, because the rewritten charstrings still
    // depend on them.
    static constexpr const char* kHintKeys[] = {"BlueValues", "OtherBlues", "FamilyBlues", "FamilyOtherBlues",
                                                "BlueScale",  "BlueShift",  "BlueFuzz",    "StdHW",
                                                "StdVW",      "StemSnapH",  "StemSnapV",   "ForceBold"};
    std::vector<CCFFDict*> privates;
    if (m_fontDicts.empty())
        privates.push_back(m_privateDict.get());
    else
        for (auto& p : m_fontPrivates) privates.push_back(p.get());
    for (CCFFDict* p : privates)
        if (p)
            for (const char* key : kHintKeys) p->remove(key);
}

void CCFFFont::convertToCIDKeyed(std::string_view registry, std::string_view ordering, int32_t supplement) {
    requireInit(__LINE__);
    // A font that already has font DICTs is CID-keyed, and converting it again fails before
    // anything is changed.
    if (!m_fontDicts.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint32_t n = getNumGlyphs();
    if (n == 0) bad(__LINE__);
    shared_ptr<IPDFArray> ros = IPDFArray::create(0, false);
    ros->append(IPDFString::create(registry, false, false));
    ros->append(IPDFString::create(ordering, false, false));
    ros->append(IPDFInteger::create(supplement));
    auto fontDict = std::make_unique<CCFFDict>(this);
    // The font DICT gets its own copy before the Top DICT's entry is removed below.
    if (shared_ptr<IPDFObject> priv = m_topDict->get("Private")) fontDict->setValue("Private", priv->clone());
    fontDict->setValue("FontName", getFontName());
    // The font DICT keeps the glyph space; the Top DICT's matrix becomes the identity.
    if (shared_ptr<IPDFObject> matrix = m_topDict->get("FontMatrix")) fontDict->setValue("FontMatrix", matrix);
    m_topDict->remove("Private");
    m_topDict->remove("Encoding");
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    // Done only when the font DICT took over a matrix. With the old matrix in both DICTs, the
    // glyph scale would be applied twice.
    if (fontDict->has("FontMatrix")) m_topDict->setValue("FontMatrix", makeMatrixArray(identity));
    m_topDict->setValue("ROS", ros);
    m_topDict->setInteger("CIDCount", int32_t(n));
    m_topDict->setInteger("FDArray", 0);
    m_topDict->setInteger("FDSelect", 0);
    m_fontDicts.clear();
    m_fontPrivates.clear();
    m_fontSubrs.clear();
    // Font DICTs, private DICTs and local subroutines are parallel lists indexed by fd, so each
    // gets exactly one entry, at index 0.
    m_fontDicts.push_back(std::move(fontDict));
    if (!m_privateDict) m_privateDict = std::make_unique<CCFFDict>(this);
    // Ownership moves to the list and m_privateDict becomes null; from here the private data is
    // reached through fd 0.
    m_fontPrivates.push_back(std::move(m_privateDict));
    m_fontSubrs.push_back(std::move(m_localSubrs));
    m_encoding.clear();
    m_glyphNames.clear();
    m_gidToCid.clear();
    // Each glyph's CID equals its index, so the glyph order and the charstrings need no change.
    for (uint32_t g = 0; g < n; ++g) m_gidToCid[uint16_t(g)] = uint16_t(g);
    // Every glyph selects font DICT 0, the only one, which satisfies the fd check made when a
    // glyph is run.
    m_fdSelect.assign(n, 0);
}
