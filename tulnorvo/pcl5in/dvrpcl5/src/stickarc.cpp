// The HP-GL/2 stick and arc fonts: characters as short programs of moves,
// lines and curves in constant tables (written by scripts/make_stickarc.py),
// measured, drawn or outlined with the current pen (see hpgl2state.h).
#include "hpgl2state.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\stickarc";

#include "stickarc_tables.inc"

int8_t signedByte(uint8_t b) { return int8_t(b); }

}  // namespace

// The table opens with 256 little-endian 16-bit end offsets, and the programs follow at byte 512.
// A program starts where the one before it ends: code 65 takes its end from bytes 130 and 131 and
// its start from 128 and 129. Equal offsets give length 0 and still succeed.
bool stickarcCharacter(bool fixed, int32_t code, const uint8_t*& data, size_t& length) {
    const uint8_t* table = fixed ? kStickTable : kArcTable;
    const size_t size = fixed ? sizeof kStickTable : sizeof kArcTable;
    if (code < 0 || code > 255) return false;
    const size_t end = size_t(table[2 * code] | table[2 * code + 1] << 8);
    const size_t start = code == 0 ? 0 : size_t(table[2 * code - 2] | table[2 * code - 1] << 8);
    if (end < start || 512 + end > size) return false;
    data = table + 512 + start;
    length = end - start;
    return true;
}

// Returns 1 when the character is measured or stroked, 0 when its program ends at a header of kind
// 3, which leaves the outline in the current path.
int32_t CHpgl2::stickarcPlotChar(int32_t code, const Matrix& glyph, bool fixed, int32_t mode, double size,
                                 Point& advance) {
    if (mode != kDoShow && mode != kDoStringWidth && mode != kDoCharPath)
        fail(kPlace, "stickarc_plotchar supports DOSHOW, DOCHARPATH and DOSTRINGWIDTH only", __LINE__);
    advance = {0, 0};
    if (code < 0 || code > 255) return 1;
    // Programs are drawn on a 48-unit body. At size 48 a fixed character advances 48 * 2/3 = 32
    // units before the glyph matrix.
    const double u = size / 48;
    const double sx = fixed ? u * 2 / 3 : u * 0.885 * 0.7, sy = fixed ? u * 0.9605 : u * 0.885;
    const Matrix m = Matrix::product(Matrix(sx, 0, 0, sy, 0, 0), glyph);
    // The matrix's translation is left out because every coordinate is an offset from the current
    // point.
    auto linear = [&](double x, double y) { return Point{x * m.xx + y * m.yx, x * m.xy + y * m.yy}; };
    const uint8_t* data = nullptr;
    size_t length = 0;
    if (!stickarcCharacter(fixed, code, data, length)) fail(kPlace, "Invalid length", __LINE__);
    double width = 48;
    // An arc character's first byte is its unsigned width, taken off before the program is read.
    if (!fixed) {
        width = length ? data[0] : 0;
        if (length) ++data, --length;
    }
    advance = linear(width, 0);
    if (mode == kDoStringWidth || length == 0) return 1;

    COrvoPainter& painter = m_device.painter();
    const Pcl5StrokeParams saved = painter.state().getStrokeParams();
    Pcl5StrokeParams& s = painter.state().getStrokeParams();
    s.startCap = s.endCap = s.dashCap = 1;
    s.join = 1;
    const Point start = currentPathPoint();
    const Matrix pm = pathMatrix();
    IPcl5Path& p = path();
    size_t at = 0;
    // The program begins without a header: its first pair is a single move.
    int32_t kind = 0, count = 1;
    int32_t result = 1;
    for (;;) {
        for (int32_t i = 0; i < count; ++i) {
            if (kind == 2) {
                if (at + 6 > length) fail(kPlace, "Expected six coordinates", __LINE__);
                Point q[3];
                for (int32_t k = 0; k < 3; ++k)
                    q[k] = linear(signedByte(data[at + 2 * k]), signedByte(data[at + 2 * k + 1]));
                p.curveTo(q[0], q[1], q[2], pm, false, true);
                at += 6;
            } else {
                if (at + 2 > length) fail(kPlace, "Expected two coordinates", __LINE__);
                const Point q = linear(signedByte(data[at]), signedByte(data[at + 1]));
                kind == 0 ? p.moveTo(q, pm, false) : p.lineTo(q, pm, false, true);
                at += 2;
            }
        }
        if (at >= length) break;
        const uint8_t header = data[at++];
        // The low two bits give the kind, the rest the count: 13 means kind 1 three times, three
        // lines from six bytes.
        kind = header & 3;
        count = header >> 2;
        if (kind == 3) {
            result = 0;
            break;
        }
    }
    // An outline is stroked as the character is: the strokes are its shape.
    if (result) {
        const uint8_t rop = painter.getRop();
        if (rop != 0 && rop != 170 && rop != 250 && rop != 255) painter.setRop(252);
        m_device.flushPendingText();
        painter.strokePath(nullptr);
        painter.setRop(rop);
        // The stroked path is dropped and a new one opened at the starting point, so the strokes
        // do not shift the current point.
        painter.state().setPath(IPcl5Path::create(m_device.factory()));
        path().moveTo(start, pathMatrix(), true);
    }
    painter.state().getStrokeParams() = saved;
    return result;
}

}  // namespace TulnOrvo
