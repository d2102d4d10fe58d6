// Type 1 to CFF: each Type 1 charstring is interpreted into absolute path and
// hint events, which are written again as one Type 2 charstring.
#include <algorithm>
#include <cmath>
#include <map>

#include "cfffont.h"
#include "kplerror.h"
#include "pdfobjects.h"
#include "type1font.h"

using namespace KPL;
using namespace TulnOrvo;

namespace {

// Builds a CFF font out of a CType1Program. convertToCFF orders the glyphs and runs each
// charstring through a CType1Interpreter, which fills a CGlyphEvents; a CType2Writer turns those
// events into a Type 2 charstring. Going through absolute events lets the writer collect every
// stem before the first drawing operator, as Type 2 demands. The encoding, top dictionary and
// Private dictionary follow, with multiple-master values reduced to the one instance the
// WeightVector describes. Interpreter and writer keep state from their single run, so each glyph
// gets new ones.
constexpr const char* kPlace = "common/font/type1font";
constexpr int kMaxStack = 64;
constexpr int kMaxSubrDepth = 10;
// Used twice: as the limit on interpreter steps for a glyph and as the limit on its events. Nested
// subr calls can multiply work far beyond the size of the font.
constexpr uint64_t kGlyphBudget = 1u << 20;
constexpr size_t kMaxStems = 96;  // what a Type 2 hint mask can hold
constexpr size_t kMaxCharStringSize = 65535;

[[noreturn]] void bad(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }

struct CStem {
    double edge, width;
    // Sorts by edge, then width. Exact comparison of doubles is enough, since stemIndex looks up
    // the same event values that collectStems stored.
    bool operator<(const CStem& o) const { return edge < o.edge || (edge == o.edge && width < o.width); }
    bool operator==(const CStem& o) const { return edge == o.edge && width == o.width; }
};

// What one Type 1 charstring draws, in absolute coordinates.
struct CGlyphEvents {
    enum Kind { eMove, eLine, eCurve, eClose, eHStem, eVStem, eReplace };
    struct Event {
        Kind kind;
        // How many values count depends on the kind: two for a move or line (the point), six for a
        // curve (two control points and the end), two for a stem (edge and width), none for the
        // others, which leave zeros.
        double v[6];
    };
    std::vector<Event> events;
    double width = 0;
    bool seac = false;
    // Offset and StandardEncoding codes of an accented composite, meaningful only when seac is
    // set.
    double seacAdx = 0, seacAdy = 0;
    int32_t seacBase = 0, seacAccent = 0;
};

// The Type 1 charstring interpreter.
class CType1Interpreter {
public:
    // The three arguments are held by reference and must outlive the run.
    CType1Interpreter(const std::vector<std::string>& subrs, const std::vector<double>& weights, CGlyphEvents& out)
        : m_subrs(subrs), m_weights(weights), m_out(out) {}

    // Runs subr calls on an explicit stack of frames instead of by recursion. It ends at endchar
    // or seac at any call depth; running off the end of the code, even inside a subr, is an error.
    void run(std::string_view charString) {
        struct Frame {
            std::string_view code;
            size_t at;
        };
        std::vector<Frame> calls;
        std::string_view code = charString;
        size_t at = 0;
        for (;;) {
            if (++m_budget > kGlyphBudget) bad(__LINE__);
            if (at >= code.size()) bad(__LINE__);  // no endchar, no return
            const uint8_t b = uint8_t(code[at++]);
            if (b >= 32) {
                double v = 0;
                if (b <= 246) {
                    // One byte covers -107 to 107: 139 is 0 and 239 is 100.
                    v = int32_t(b) - 139;
                } else if (b <= 254) {
                    if (at >= code.size()) bad(__LINE__);
                    const int32_t w = uint8_t(code[at++]);
                    // Two bytes extend the range to 1131 either way: 247 0 is 108, 250 255 is 1131
                    // and 251 0 is -108.
                    v = b <= 250 ? (int32_t(b) - 247) * 256 + w + 108 : -(int32_t(b) - 251) * 256 - w - 108;
                } else {
                    if (code.size() - at < 4) bad(__LINE__);
                    const uint32_t u = uint32_t(uint8_t(code[at])) << 24 | uint32_t(uint8_t(code[at + 1])) << 16 |
                                       uint32_t(uint8_t(code[at + 2])) << 8 | uint32_t(uint8_t(code[at + 3]));
                    at += 4;
                    // In Type 1 the four bytes are a plain integer. In Type 2 the same prefix
                    // introduces a 16.16 number, so such operands cannot be copied across.
                    v = double(int32_t(u));
                }
                push(v);
                continue;
            }
            uint32_t op = b;
            if (b == 12) {
                if (at >= code.size()) bad(__LINE__);
                // Two-byte operators are numbered from 1200, clear of the single-byte ones below
                // 32: 12 followed by 16 becomes 1216.
                op = 1200 + uint8_t(code[at++]);
            }
            switch (op) {
                case 10: {  // callsubr
                    const double i = pop();
                    // The index must be whole and in range, and the negated form refuses NaN as
                    // well.
                    if (!(i >= 0 && i < double(m_subrs.size())) || i != std::floor(i)) bad(__LINE__);
                    if (calls.size() >= kMaxSubrDepth) bad(__LINE__);
                    // Saves the position behind the call, so that return goes on from there.
                    // Operands stay on the shared stack, which is how a subr receives and hands
                    // back values.
                    calls.push_back({code, at});
                    code = m_subrs[size_t(i)];
                    at = 0;
                    break;
                }
                case 11:  // return
                    if (calls.empty()) bad(__LINE__);
                    code = calls.back().code;
                    at = calls.back().at;
                    calls.pop_back();
                    break;
                case 14:  // endchar
                    m_n = 0;
                    return;
                case 1206:  // seac
                    // The operands are the accent's side bearing, the x and y offsets, and the
                    // codes of base and accent. With a side bearing of 50 for the glyph, 30 for
                    // the accent and an x offset of 200, seacAdx is 50 + 200 - 30 = 220.
                    need(5);
                    m_out.seac = true;
                    // The accent's side bearing goes where the base's would be (as the
                    // composite's own gives it), moved by the offset.
                    m_out.seacAdx = m_sbx + m_stack[1] - m_stack[0];
                    m_out.seacAdy = m_stack[2];
                    m_out.seacBase = standardCode(m_stack[3]);
                    m_out.seacAccent = standardCode(m_stack[4]);
                    m_n = 0;
                    return;
                default:
                    operate(op);
            }
        }
    }

private:
    static int32_t standardCode(double v) {
        if (!(v >= 0 && v <= 255) || v != std::floor(v)) bad(__LINE__);
        return int32_t(v);
    }
    void push(double v) {
        if (m_n >= kMaxStack) bad(__LINE__);
        m_stack[m_n++] = v;
    }
    double pop() {
        if (m_n <= 0) bad(__LINE__);
        return m_stack[--m_n];
    }
    // Asks for at least n operands. Most operators read from the bottom of the stack and then
    // clear it, so extra ones are ignored.
    void need(int n) const {
        if (m_n < n) bad(__LINE__);
    }
    void add(CGlyphEvents::Kind kind, std::initializer_list<double> v) {
        if (m_out.events.size() >= kGlyphBudget) bad(__LINE__);
        CGlyphEvents::Event e{kind, {0, 0, 0, 0, 0, 0}};
        std::copy(v.begin(), v.end(), e.v);
        m_out.events.push_back(e);
    }
    // During a flex the moves only shift the current point, which the following OtherSubr 2
    // records. An event here would break the contour into pieces.
    void moveBy(double dx, double dy) {
        m_x += dx, m_y += dy;
        if (!m_flex) add(CGlyphEvents::eMove, {m_x, m_y});
    }
    void lineBy(double dx, double dy) {
        m_x += dx, m_y += dy;
        add(CGlyphEvents::eLine, {m_x, m_y});
    }
    void curveBy(double a, double b, double c, double d, double e, double f) {
        const double x1 = m_x + a, y1 = m_y + b, x2 = x1 + c, y2 = y1 + d;
        m_x = x2 + e, m_y = y2 + f;
        add(CGlyphEvents::eCurve, {x1, y1, x2, y2, m_x, m_y});
    }

    // Carries out everything that does not change the flow of control. Path and hint operators
    // break out of the switch and clear the stack; div, callothersubr and pop return early because
    // the operands below them are still needed.
    void operate(uint32_t op) {
        const double* s = m_stack;
        switch (op) {
            case 13:  // hsbw
                need(2);
                // The side bearing becomes the current point, and later stem edges are relative to
                // it.
                m_sbx = s[0], m_sby = 0;
                m_out.width = s[1];
                m_x = m_sbx, m_y = 0;
                break;
            case 1207:  // sbw
                need(4);
                m_sbx = s[0], m_sby = s[1];
                m_out.width = s[2];
                m_x = m_sbx, m_y = m_sby;
                break;
            case 1:  // hstem
                need(2);
                // Edges become absolute here, so the writer does not need the side bearing.
                add(CGlyphEvents::eHStem, {s[0] + m_sby, s[1]});
                break;
            case 3:  // vstem
                need(2);
                add(CGlyphEvents::eVStem, {s[0] + m_sbx, s[1]});
                break;
            case 1202:  // hstem3
                need(6);
                for (int i = 0; i < 6; i += 2) add(CGlyphEvents::eHStem, {s[i] + m_sby, s[i + 1]});
                break;
            case 1201:  // vstem3
                need(6);
                for (int i = 0; i < 6; i += 2) add(CGlyphEvents::eVStem, {s[i] + m_sbx, s[i + 1]});
                break;
            case 21: need(2); moveBy(s[0], s[1]); break;
            case 22: need(1); moveBy(s[0], 0); break;
            case 4: need(1); moveBy(0, s[0]); break;
            case 5: need(2); lineBy(s[0], s[1]); break;
            case 6: need(1); lineBy(s[0], 0); break;
            case 7: need(1); lineBy(0, s[0]); break;
            case 8: need(6); curveBy(s[0], s[1], s[2], s[3], s[4], s[5]); break;
            case 30: need(4); curveBy(0, s[0], s[1], s[2], s[3], 0); break;
            case 31: need(4); curveBy(s[0], 0, s[1], s[2], 0, s[3]); break;
            case 9: add(CGlyphEvents::eClose, {}); break;
            case 1200: break;  // dotsection
            case 1212: {  // div keeps the stack below
                need(2);
                if (s[m_n - 1] == 0) bad(__LINE__);
                m_stack[m_n - 2] /= m_stack[m_n - 1];
                --m_n;
                return;
            }
            case 1216: callOtherSubr(); return;
            case 1217:  // pop
                // Results come back first one first, so a run of pops rebuilds them on the stack
                // in the order they were stored.
                if (m_results.empty()) bad(__LINE__);
                push(m_results.front());
                m_results.erase(m_results.begin());
                return;
            case 1233:  // setcurrentpoint
                need(2);
                // Moves the point without an event. After a flex it repeats the end point already
                // set there.
                m_x = s[0], m_y = s[1];
                break;
            default:
                bad(__LINE__);
        }
        m_n = 0;
    }

    // Imitates the standard OtherSubrs directly, as there is no PostScript interpreter. The
    // arguments are copied to m_results at first, so an unknown routine hands them back through
    // pop; the known ones replace that where their result differs.
    void callOtherSubr() {
        const double which = pop(), count = pop();
        if (!(count >= 0 && count <= m_n) || count != std::floor(count)) bad(__LINE__);
        const int n = int(count);
        m_n -= n;
        // Points at operands that have just been popped. They stay intact because nothing is
        // pushed until this method returns.
        const double* args = m_stack + m_n;
        m_results.assign(args, args + n);
        if (which == 1) {  // flex begins
            if (n != 0) bad(__LINE__);
            m_flex = true;
            m_flexPoints.clear();
        } else if (which == 2) {  // a flex point
            // Seven points of two coordinates fill the 14 values; an eighth is refused.
            if (!m_flex || n != 0 || m_flexPoints.size() >= 14) bad(__LINE__);
            m_flexPoints.push_back(m_x);
            m_flexPoints.push_back(m_y);
        } else if (which == 0) {  // flex ends: two curves through points 1 to 6
            if (!m_flex || n != 3 || m_flexPoints.size() != 14) bad(__LINE__);
            m_flex = false;
            const double* p = m_flexPoints.data();
            // Point 0, in p[0] and p[1], is only the reference point that the first moves are
            // measured from, so the curves skip it. The flex height among the three arguments is
            // not used: the flex is always drawn as curves.
            add(CGlyphEvents::eCurve, {p[2], p[3], p[4], p[5], p[6], p[7]});
            add(CGlyphEvents::eCurve, {p[8], p[9], p[10], p[11], p[12], p[13]});
            m_x = p[12], m_y = p[13];
            // The charstring normally follows with two pops and setcurrentpoint, which get x and
            // then y.
            m_results = {m_x, m_y};
        } else if (which == 3) {  // hint replacement: the result is the subr of new hints
            if (n != 1) bad(__LINE__);
            // The argument is already in m_results, so the pop and callsubr that follow run the
            // subr declaring the new stems.
            add(CGlyphEvents::eReplace, {});
        } else if (which >= 14 && which <= 18 && !m_weights.empty()) {
            // 14 to 17 blend one to four results, and 18 blends six.
            blend(which == 18 ? 6 : int(which) - 13, args, n);
        }
        // Others (counter control, the blends of a program of one master) give back their arguments.
    }

    // A blend of r results over k masters takes r x k operands: the first
    // master's values, then for each result the deltas of the other masters;
    // each result is its value plus the deltas weighted by the WeightVector.
    void blend(int r, const double* args, int n) {
        const size_t k = m_weights.size();
        if (size_t(n) != size_t(r) * k) bad(__LINE__);
        m_results.assign(size_t(r), 0);
        for (int i = 0; i < r; ++i) {
            double v = args[i];
            // The first master has weight only through its full value in v, as the rest are
            // differences from it. For two results, weights 0.4 and 0.6 and operands 100 200 10
            // 20, the results are 106 and 212.
            for (size_t j = 1; j < k; ++j) v += m_weights[j] * args[size_t(r) + size_t(i) * (k - 1) + j - 1];
            if (!std::isfinite(v)) bad(__LINE__);
            m_results[size_t(i)] = v;
        }
    }

    const std::vector<std::string>& m_subrs;
    const std::vector<double>& m_weights;  // empty for a program of one master
    CGlyphEvents& m_out;
    double m_stack[kMaxStack] = {};
    int m_n = 0;
    // Stands for the PostScript stack between callothersubr and pop; each callothersubr overwrites
    // what was left.
    std::vector<double> m_results;
    double m_x = 0, m_y = 0, m_sbx = 0, m_sby = 0;
    bool m_flex = false;
    std::vector<double> m_flexPoints;
    uint64_t m_budget = 0;
};

// Writes one Type 2 charstring; coordinates are kept in 16.16 so that the
// relative moves add up to the absolute points exactly.
class CType2Writer {
public:
    // Writes width, stems, path and endchar in that order. Moves and hint masks are held back
    // until something is drawn, so repeated moves collapse into the last one and masks that change
    // nothing are left out.
    std::string write(const CGlyphEvents& g) {
        collectStems(g);
        // The width is an extra operand ahead of the first operator that clears the stack. Type 2
        // reads it as the difference from nominalWidthX, so it is right only while that is 0, its
        // default.
        number(toFixed(g.width));
        if (!m_h.empty() || !m_v.empty()) {
            // With masks in use the stems need the operators 18 and 23 in place of 1 and 3.
            // Horizontal stems go first, and the mask bits follow the same order.
            stems(m_h, m_masks ? 18 : 1);
            stems(m_v, m_masks ? 23 : 3);
        }
        if (m_masks) m_current.assign(m_h.size() + m_v.size(), false);
        // group gathers the stems in force for the coming drawing, while m_current is the set last
        // written to the charstring.
        std::vector<bool> group = m_current;
        bool pendingMove = true, drawn = false;
        int64_t moveX = 0, moveY = 0, startX = 0, startY = 0;
        bool closed = false;
        for (const CGlyphEvents::Event& e : g.events) {
            switch (e.kind) {
                case CGlyphEvents::eHStem:
                case CGlyphEvents::eVStem:
                    if (m_masks) group[stemIndex(e)] = true;
                    break;
                case CGlyphEvents::eReplace:
                    if (m_masks) group.assign(group.size(), false);
                    break;
                case CGlyphEvents::eMove:
                    moveX = toFixed(e.v[0]), moveY = toFixed(e.v[1]);
                    pendingMove = true;
                    break;
                case CGlyphEvents::eClose:
                    // Type 2 has no closepath: a contour is closed by the next move or by endchar.
                    // The flag just notes that further drawing needs a move.
                    if (drawn) closed = true;
                    break;
                case CGlyphEvents::eLine:
                case CGlyphEvents::eCurve: {
                    // The mask has to go out before any coordinates, because operands in front of
                    // a mask operator are read as further vertical stems. The test of
                    // m_maskWritten makes sure the first drawing has a mask even when its set of
                    // stems is empty.
                    if (m_masks && (group != m_current || !m_maskWritten)) {
                        hintMask(group);
                        m_current = group;
                    }
                    if (pendingMove || closed) {
                        // Drawing on after closepath starts where the closed contour
                        // started (as FreeType reads Type 1).
                        if (!pendingMove) moveX = startX, moveY = startY;
                        // Differences of rounded absolute points, so rounding errors do not add up
                        // along the contour.
                        number(moveX - m_x);
                        number(moveY - m_y);
                        op(21);
                        m_x = startX = moveX, m_y = startY = moveY;
                        pendingMove = closed = false;
                    }
                    const int points = e.kind == CGlyphEvents::eLine ? 1 : 3;
                    for (int i = 0; i < points; ++i) {
                        const int64_t x = toFixed(e.v[2 * i]), y = toFixed(e.v[2 * i + 1]);
                        number(x - m_x);
                        number(y - m_y);
                        m_x = x, m_y = y;
                    }
                    op(e.kind == CGlyphEvents::eLine ? 5 : 8);
                    drawn = true;
                    break;
                }
            }
        }
        // The old four-operand form of endchar draws a composite. Codes are whole numbers, shifted
        // by 16 because number expects 16.16.
        if (g.seac) {
            number(toFixed(g.seacAdx));
            number(toFixed(g.seacAdy));
            number(int64_t(g.seacBase) << 16);
            number(int64_t(g.seacAccent) << 16);
        }
        op(14);
        if (m_out.size() > kMaxCharStringSize) bad(__LINE__);
        return m_out;
    }

private:
    // 10.5 becomes 688128. NaN and anything from 32767 up in size are refused, so the product
    // always fits.
    static int64_t toFixed(double v) {
        if (!(std::fabs(v) < 32767.0)) bad(__LINE__);
        return int64_t(std::llround(v * 65536.0));
    }

    // Must run before anything is written: it decides whether masks are used and fixes the stem
    // order that stems and stemIndex share.
    void collectStems(const CGlyphEvents& g) {
        for (const CGlyphEvents::Event& e : g.events) {
            if (e.kind == CGlyphEvents::eReplace) m_masks = true;
            if (e.kind == CGlyphEvents::eHStem) m_h.push_back({e.v[0], e.v[1]});
            if (e.kind == CGlyphEvents::eVStem) m_v.push_back({e.v[0], e.v[1]});
        }
        for (std::vector<CStem>* list : {&m_h, &m_v}) {
            std::sort(list->begin(), list->end());
            // Hint replacement tends to declare the same stem again; each is kept once. unique
            // only merges neighbours, so the sort has to come first.
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
        if (m_h.size() + m_v.size() > kMaxStems) {  // beyond a mask: the glyph goes unhinted
            m_h.clear(), m_v.clear();
            m_masks = false;
        }
        if (m_h.empty() && m_v.empty()) m_masks = false;
    }

    // Gives the bit number of a stem, horizontal ones first. The search is exact because
    // collectStems put each stem event's values into these sorted lists. Valid only while m_masks
    // is set, as the lists may otherwise have been cleared.
    size_t stemIndex(const CGlyphEvents::Event& e) const {
        const bool h = e.kind == CGlyphEvents::eHStem;
        const std::vector<CStem>& list = h ? m_h : m_v;
        const CStem s{e.v[0], e.v[1]};
        const size_t i = size_t(std::lower_bound(list.begin(), list.end(), s) - list.begin());
        return h ? i : m_h.size() + i;
    }

    // Each edge is written relative to the end of the stem before it: stems 100 wide 50 and 200
    // wide 20 give 100 50 50 20. An empty list writes nothing.
    void stems(const std::vector<CStem>& list, uint8_t opcode) {
        int64_t last = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const int64_t edge = toFixed(list[i].edge), width = toFixed(list[i].width);
            number(edge - last);
            number(width);
            last = edge + width;
            // At most 24 pairs per operator (and the width before the first).
            if ((i + 1) % 20 == 0 || i + 1 == list.size()) op(opcode);
        }
    }

    // One bit per stem, highest bit first, with zeros filling the last byte. Ten stems take two
    // bytes, and stem 9 is 0x40 in the second. A reader derives the byte count from the stems
    // declared, so group must cover them all.
    void hintMask(const std::vector<bool>& group) {
        op(19);
        for (size_t i = 0; i < group.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t j = 0; j < 8 && i + j < group.size(); ++j)
                if (group[i + j]) byte |= uint8_t(0x80 >> j);
            m_out += char(byte);
        }
        m_maskWritten = true;
    }

    // Picks the shortest form for a 16.16 value. Whole numbers take one, two or three bytes: 100
    // is 239, 1000 is 250 124 and 2000 is 28 7 208. Fractions take five: 10.5 is 255 0 10 128 0.
    void number(int64_t fixed) {
        if (fixed % 65536 == 0) {
            const int64_t v = fixed / 65536;
            if (v >= -107 && v <= 107) {
                m_out += char(v + 139);
            } else if (v >= 108 && v <= 1131) {
                const int64_t w = v - 108;
                m_out += char(247 + (w >> 8));
                m_out += char(w & 0xFF);
            } else if (v >= -1131 && v <= -108) {
                const int64_t w = -v - 108;
                m_out += char(251 + (w >> 8));
                m_out += char(w & 0xFF);
            } else if (v >= -32768 && v <= 32767) {
                m_out += char(28);
                m_out += char((v >> 8) & 0xFF);
                m_out += char(v & 0xFF);
            } else {
                // Two points that each pass toFixed can still lie more than 32767 apart, and such
                // a step cannot be written as one number.
                bad(__LINE__);
            }
            return;
        }
        if (fixed < INT32_MIN || fixed > INT32_MAX) bad(__LINE__);
        const uint32_t u = uint32_t(int32_t(fixed));
        m_out += char(255);
        for (int shift = 24; shift >= 0; shift -= 8) m_out += char((u >> shift) & 0xFF);
    }
    void op(uint8_t b) { m_out += char(b); }

    std::string m_out;
    std::vector<CStem> m_h, m_v;
    bool m_masks = false, m_maskWritten = false;
    std::vector<bool> m_current;
    int64_t m_x = 0, m_y = 0;
};

// With delta set, each value after the first is the difference from the one before, as CFF stores
// blue zones and stem snaps: -15 0 700 715 becomes -15 15 700 15.
shared_ptr<IPDFArray> numberArray(const std::vector<double>& values, bool delta) {
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    double last = 0;
    for (const double v : values) {
        const double d = delta ? v - last : v;
        last = v;
        a->append(createPDFNumber(d));
    }
    return a;
}

constexpr size_t kMaxMasters = 16;

// The weights of the instance a multiple-master program names; empty for a
// program of one master.
std::vector<double> instanceWeights(const CType1Program& p) {
    // An empty result tells the interpreter and the blended helpers that there is nothing to
    // blend.
    if (p.masters == 0 && p.weightVector.empty()) return {};
    const size_t masters = p.masters ? size_t(p.masters) : p.weightVector.size();
    // A named master count and the WeightVector must agree, since every blend uses one weight per
    // master.
    if (masters > kMaxMasters || p.weightVector.size() != masters) bad(__LINE__);
    for (const double w : p.weightVector)
        if (!std::isfinite(w)) bad(__LINE__);
    return p.weightVector;
}

// The instance's values of a Private entry that Blend gives per master;
// the program's own where it does not, or where a row has not one value per master.
std::vector<double> blendedArray(const CType1Program& p, const std::vector<double>& weights, const char* key,
                                 const std::vector<double>& own) {
    const auto it = p.blendArrays.find(key);
    if (weights.empty() || it == p.blendArrays.end()) return own;
    std::vector<double> out;
    for (const std::vector<double>& row : it->second) {
        // One bad row discards the whole blended array, because a mix of blended and plain
        // elements would not belong together. A good row is a weighted sum: weights 0.25 and 0.75
        // over 100 and 200 give 175.
        if (row.size() != weights.size()) return own;
        double v = 0;
        for (size_t j = 0; j < row.size(); ++j) v += weights[j] * row[j];
        if (!std::isfinite(v)) return own;
        out.push_back(v);
    }
    return out;
}

double blendedNumber(const CType1Program& p, const std::vector<double>& weights, const char* key, double own) {
    const auto it = p.blendNumbers.find(key);
    if (weights.empty() || it == p.blendNumbers.end() || it->second.size() != weights.size()) return own;
    double v = 0;
    for (size_t j = 0; j < weights.size(); ++j) v += weights[j] * it->second[j];
    return std::isfinite(v) ? v : own;
}

// The Type 1 StandardEncoding name of a code, null for none.
const char* standardName(int32_t code) {
    const uint16_t sid = CFFData::standardEncodingSID(code);
    return sid ? CFFData::standardString(sid) : nullptr;
}

}  // namespace

namespace Type1 {

// Converts a single charstring outside a whole font. An empty weights vector means one master. The
// components of a composite are not looked up here, unlike in convertToCFF.
std::string convertCharString(std::string_view charString, const std::vector<std::string>& subrs,
                              const std::vector<double>& weights) {
    if (subrs.size() > 65536 || weights.size() > kMaxMasters) bad(__LINE__);
    for (const double w : weights)
        if (!std::isfinite(w)) bad(__LINE__);
    CGlyphEvents events;
    CType1Interpreter(subrs, weights, events).run(charString);
    return CType2Writer().write(events);
}

// Fills out step by step and throws on the first error, so after a failure out may hold only part
// of the font.
void convertToCFF(const CType1Program& p, CCFFFont& out) {
    if (p.charStrings.empty() || p.charStrings.size() > 65535) bad(__LINE__);
    if (p.subrs.size() > 65536) bad(__LINE__);
    for (const double m : p.fontMatrix)
        if (!std::isfinite(m)) bad(__LINE__);
    const std::vector<double> weights = instanceWeights(p);
    IKPLClassFactory* factory = out.getFactory();
    out.initEmpty(p.fontName.empty() ? "Untitled" : p.fontName);

    // Glyph order: .notdef, encoded glyphs by code, the rest as given.
    std::map<std::string_view, size_t> byName;
    // The keys are views of the names in p, which must stay unchanged meanwhile. For a repeated
    // name the lookup finds the first glyph; the others still become glyphs in the last pass.
    for (size_t i = 0; i < p.charStrings.size(); ++i) byName.emplace(p.charStrings[i].first, i);
    std::vector<size_t> order;
    std::vector<bool> placed(p.charStrings.size(), false);
    const auto place = [&](size_t i) {
        // Placing a glyph again has no effect, so one reached by several codes keeps the position
        // of its lowest code.
        if (!placed[i]) placed[i] = true, order.push_back(i);
    };
    const auto notdef = byName.find(".notdef");
    if (notdef != byName.end()) place(notdef->second);
    std::vector<std::pair<int32_t, size_t>> codes;  // code, glyph program index
    for (int32_t c = 0; c < 256; ++c) {
        const char* name = p.standardEncoding ? standardName(c) : p.encoding[size_t(c)].c_str();
        if (!name || !*name) continue;
        const auto it = byName.find(name);
        // .notdef stays out of the list, as it is always glyph 0 and a CFF encoding does not cover
        // it.
        if (it == byName.end() || it->first == ".notdef") continue;
        place(it->second);
        codes.emplace_back(c, it->second);
    }
    for (size_t i = 0; i < p.charStrings.size(); ++i) place(i);

    uint16_t glyph = 0;
    if (notdef == byName.end()) {
        // Glyph 0 of a CFF font has to be .notdef. The two bytes are the number 0, taken as the
        // width, and endchar.
        out.addGlyph(glyph++, std::string_view("\x8b\x0e", 2), IPDFName::create(factory, ".notdef"));
        // The added glyph takes one id, and glyph, which ends up as the count, must not wrap its
        // 16 bits.
        if (p.charStrings.size() >= 65535) bad(__LINE__);
    }
    // Maps the index of a charstring in p to its glyph id, which the encoding needs further down.
    std::vector<uint16_t> glyphOf(p.charStrings.size(), 0);
    for (const size_t i : order) {
        CGlyphEvents events;
        CType1Interpreter(p.subrs, weights, events).run(p.charStrings[i].second);
        if (events.seac) {
            // The components are named by their StandardEncoding codes.
            for (const int32_t c : {events.seacBase, events.seacAccent}) {
                const char* name = standardName(c);
                if (!name || byName.find(name) == byName.end()) bad(__LINE__);
            }
        }
        glyphOf[i] = glyph;
        out.addGlyph(glyph++, CType2Writer().write(events), IPDFName::create(factory, p.charStrings[i].first.c_str()));
    }

    // A custom encoding: format 0 over the encoded glyphs (which come first),
    // supplements for further codes of the same glyph.
    if (!p.standardEncoding) {
        std::vector<uint8_t> firstCodes;
        std::vector<std::pair<uint8_t, uint16_t>> supplements;
        std::vector<bool> coded(glyph, false);
        for (const auto& [c, i] : codes) {
            const uint16_t g = glyphOf[i];
            // Format 0 lists one code for each glyph from 1 upwards, without gaps. If 65 and 67
            // both mean A and 66 means B, A is glyph 1 and B glyph 2: the list is 65 66, and 67
            // becomes a supplement.
            if (!coded[g] && g == firstCodes.size() + 1) {
                coded[g] = true;
                firstCodes.push_back(uint8_t(c));
            } else {
                supplements.emplace_back(uint8_t(c), out.getSIDForBytes(p.charStrings[i].first));
            }
        }
        // The top bit of the format byte announces supplements, which come after the code list as
        // a count and then a code and a two-byte name id for each.
        std::vector<uint8_t> bytes = {uint8_t(supplements.empty() ? 0 : 0x80), uint8_t(firstCodes.size())};
        bytes.insert(bytes.end(), firstCodes.begin(), firstCodes.end());
        if (!supplements.empty()) {
            if (supplements.size() > 255) bad(__LINE__);
            bytes.push_back(uint8_t(supplements.size()));
            for (const auto& [c, sid] : supplements) {
                bytes.push_back(c);
                bytes.push_back(uint8_t(sid >> 8));
                bytes.push_back(uint8_t(sid));
            }
        }
        out.setEncodingBytes(bytes);
    }

    CCFFDict* top = out.getTopDict();
    // Empty strings are not written, so the font has no such entry at all.
    const auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) top->setValue(key, IPDFString::create(value, false, false));
    };
    text("version", p.version);
    text("Notice", p.notice);
    text("Copyright", p.copyright);
    text("FullName", p.fullName);
    text("FamilyName", p.familyName);
    text("Weight", p.weight);
    if (p.isFixedPitch) top->setValue("isFixedPitch", IPDFBoolean::create(true));
    if (p.italicAngle != 0) top->setValue("ItalicAngle", createPDFNumber(p.italicAngle));
    // -100 here and 50 below are the CFF defaults, which a reader assumes for a missing entry.
    if (p.underlinePosition != -100) top->setValue("UnderlinePosition", createPDFNumber(p.underlinePosition));
    if (p.underlineThickness != 50) top->setValue("UnderlineThickness", createPDFNumber(p.underlineThickness));
    if (p.paintType != 0) top->setValue("PaintType", createPDFNumber(p.paintType));
    if (p.strokeWidth != 0) top->setValue("StrokeWidth", createPDFNumber(p.strokeWidth));
    top->setValue("FontBBox", numberArray({p.fontBBox[0], p.fontBBox[1], p.fontBBox[2], p.fontBBox[3]}, false));
    const double standardMatrix[6] = {0.001, 0, 0, 0.001, 0, 0};
    // The standard matrix is the default too. The comparison is exact, so a matrix that differs
    // even slightly is written out.
    if (!std::equal(p.fontMatrix, p.fontMatrix + 6, standardMatrix))
        top->setValue("FontMatrix", numberArray(std::vector<double>(p.fontMatrix, p.fontMatrix + 6), false));

    // The instance's Private values: Blend's per master, weighted, over the program's own.
    CCFFDict* priv = out.getPrivateDict(0);
    // Weights the values first and takes differences afterwards in numberArray. An empty array
    // writes no entry.
    const auto blues = [&](const char* key, const std::vector<double>& own) {
        const std::vector<double> v = blendedArray(p, weights, key, own);
        if (!v.empty()) priv->setValue(key, numberArray(v, true));
    };
    blues("BlueValues", p.blueValues);
    blues("OtherBlues", p.otherBlues);
    blues("FamilyBlues", p.familyBlues);
    blues("FamilyOtherBlues", p.familyOtherBlues);
    blues("StemSnapH", p.stemSnapH);
    blues("StemSnapV", p.stemSnapV);
    const auto value = [&](const char* key, double own) {
        const double v = blendedNumber(p, weights, key, own);
        // A negative value is not written, which leaves the reader to its default.
        if (v >= 0) priv->setValue(key, createPDFNumber(v));
    };
    const auto stem = [&](const char* key, double own) {
        // Wraps the single number in an array, as StdHW and StdVW are arrays in a Type 1 font and
        // their blended form arrives as rows. Only the first element is used.
        const std::vector<double> v = blendedArray(p, weights, key, {own});
        if (!v.empty() && v[0] >= 0) priv->setValue(key, createPDFNumber(v[0]));
    };
    value("BlueScale", p.blueScale);
    value("BlueShift", p.blueShift);
    value("BlueFuzz", p.blueFuzz);
    stem("StdHW", p.stdHW);
    stem("StdVW", p.stdVW);
    value("ExpansionFactor", p.expansionFactor);
    if (p.forceBold) priv->setValue("ForceBold", IPDFBoolean::create(true));
    if (p.languageGroup != 0) priv->setValue("LanguageGroup", createPDFNumber(p.languageGroup));
}

}  // namespace Type1
