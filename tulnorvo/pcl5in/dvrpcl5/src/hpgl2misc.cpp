// HP-GL/2 pens in the PCL5 palette: NP, PC, CR and the colour range
// (see hpgl2state.h).
#include <algorithm>
#include <cmath>

#include "hpgl2state.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\hpgl2misc";

}  // namespace

void CHpgl2::mapColor(const double in[3], double out[3]) const {
    for (int i = 0; i < 3; ++i) {
        const double black = m_colorRange.black[i], white = m_colorRange.white[i];
        const double v = std::min(std::max(in[i], black), white);
        out[i] = 255 * (v - black) / (white - black);
        // Equal references give no number in range.
        if (!(out[i] >= 0 && out[i] <= 255)) fail(kPlace, "Bad color component", __LINE__);
    }
}

int32_t CHpgl2::opNP() {
    uint8_t t = 0;
    int32_t count = 8;
    if (!scanTerminator(t)) {
        if (!scanInt16(count)) return 1;
        scanTerminator(t);
    }
    const Pcl5Palette& p = m_color->active();
    if (!m_colourMode || p.type != 2 || count <= 1) return 1;
    uint8_t bits = 1;
    while (bits < 8 && (int32_t(1) << bits) < count) ++bits;
    if (p.entryCount() == (size_t(1) << bits)) return 1;
    m_color->resizeHpgl2Palette(bits, m_lineFill.widthUnits ? 0.1 : 0.35);
    m_lineFill.pen = wrapPen(m_lineFill.pen);
    applyPenWidth();
    applyStrokePaint();
    return 1;
}

int32_t CHpgl2::opPC() {
    uint8_t t = 0;
    if (scanTerminator(t)) {
        m_color->defaultPenColors(-1);
        applyStrokePaint();
        return 1;
    }
    int32_t pen = 0;
    if (!scanInt(pen)) return 1;
    const Pcl5Palette& p = m_color->active();
    const bool inside = pen >= 0 && size_t(pen) < p.entryCount();
    if (scanTerminator(t)) {
        if (!inside || !m_colourMode) return 1;
        m_color->defaultPenColors(pen);
        if (pen == m_lineFill.pen) applyStrokePaint();
        return 1;
    }
    double rgb[3];
    for (double& c : rgb)
        if (!scanSeparator() || !scanNumber(c)) return 1;
    scanTerminator(t);
    if (!inside || !m_colourMode || p.type != 2) return 1;
    double mapped[3];
    mapColor(rgb, mapped);
    Pcl5Palette& q = m_color->activeToChange();
    const size_t k = q.componentsPerEntry();
    for (size_t i = 0; i < k; ++i) {
        const uint8_t v = uint8_t(std::trunc(mapped[i] + 0.5));
        // A CMY palette stores the complement.
        q.entries[size_t(pen) * k + i] = q.space == 1 ? uint8_t(255 - v) : v;
    }
    if (pen == m_lineFill.pen) applyStrokePaint();
    return 1;
}

int32_t CHpgl2::opCR() {
    uint8_t t = 0;
    scanSeparator();
    if (scanTerminator(t)) {
        m_colorRange = Hpgl2ColorRange();
        return 1;
    }
    double v[6];
    for (int i = 0; i < 6; ++i)
        if ((i > 0 && !scanSeparator()) || !scanReal16(v[i])) return 1;
    scanTerminator(t);
    for (int i = 0; i < 3; ++i) {
        m_colorRange.black[i] = v[2 * i];
        m_colorRange.white[i] = v[2 * i + 1];
    }
    return 1;
}

int32_t CHpgl2::opSM() {
    if (!m_symbolPoints.empty()) fail(kPlace, "Should not have any SM points stored", __LINE__);
    if (m_la < 0) return 1;
    int32_t c = m_la;
    if (m_twoByte) {
        // Two-byte label modes take the next byte as the code's low byte.
        if (m_label.labelMode == 1 || m_label.labelMode == 3) {
            advance();
            if (m_la >= 0) c = c * 256 + m_la;
        }
        advance();
        m_lineFill.symbol = c == ';' || c == 0 || c == 5 || c == 27 ? 0 : c;
        return 1;
    }
    const bool symbol = (c >= 33 && c <= 58) || (c >= 60 && c <= 126) || c == 161 || c == 254;
    m_lineFill.symbol = symbol ? c : 0;
    advance();
    return 1;
}

void CHpgl2::drawSymbols() {
    if (!m_lineFill.symbol || m_symbolPoints.empty()) return;
    // The pen stays where the command left it, not at the last symbol drawn.
    const Point after = currentPathPoint();
    for (auto it = m_symbolPoints.rbegin(); it != m_symbolPoints.rend(); ++it) {
        path().moveTo(*it, pathMatrix(), true);
        drawSymbol(m_lineFill.symbol);
    }
    m_symbolPoints.clear();
    path().moveTo(after, pathMatrix(), true);
}

void CHpgl2::drawSymbol(int32_t code) {
    labelMatrices();
    Hpgl2Label& l = m_label;
    if (l.suppressed || m_lost) return;
    // Centred on the point through the glyph matrix: across by the cell's
    // middle, up by half its top; bitmap cells (and bitmap mode) stand 1.2
    // reference cells high on the point.
    const Cell box = cell(code);
    const double top = labelBitmap() || l.bitmapMode == 1 ? 1.2 * cellHeight() : box.y1;
    const Point v{-(box.x0 + box.x1) / 2, -top / 2};
    path().moveTo({v.x * l.glyph.xx + v.y * l.glyph.yx, v.x * l.glyph.xy + v.y * l.glyph.yy}, pathMatrix(), false);
    // Drawn as a label's character is: its pen, fill mode, width and solid line.
    printChunk({code}, true);
}

}  // namespace TulnOrvo
