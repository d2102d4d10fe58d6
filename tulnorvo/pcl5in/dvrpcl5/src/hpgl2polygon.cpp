// HP-GL/2 polygon mode: PM, EP and FP, the rectangles EA, ER, RA and RR
// and the wedges EW and WG, edged and filled from the polygon buffer (see
// hpgl2state.h).
#include <algorithm>
#include <cmath>
#include <functional>

#include "hpgl2state.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Collects polygon points in a shared buffer and then strokes or fills what the buffer holds. PM
// starts the buffer at the current point, closes subpolygons and ends polygon mode, and EP and FP
// paint the result later. The rectangles and wedges load the same buffer and paint it at once, so
// they replace a stored polygon, while RQ builds a path of its own. Painting borrows the painter's
// ROP, paint and transparency, which later drawing shares, so the order of setting and restoring
// them matters.
constexpr double kRadians = 0.017453292519943295;
// Fills report from the line and fill code.
const char* const kFillPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\hpgl2linefill";

// Looks at one character, so a leading sign or point is enough: "-5" and ".5" pass, a terminator
// or letter does not.
bool startsNumber(int32_t c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

}  // namespace

// Drops the previous polygon before storing the new starting point. The saved pen state is for PM
// 2; rectangles and wedges have already forced m_penDown to 1 here and restore their own copy
// instead.
void CHpgl2::polygonBegin(const Point& first) {
    m_polygonMode = true;
    bufferReset();
    bufferLineTo(first, true, false);
    m_polygonPen = m_penDown;
}

// Unlike PM 2, this discards the points, and it leaves m_penDown as it is.
void CHpgl2::polygonEnd() {
    m_polygonMode = false;
    bufferReset();
}

int32_t CHpgl2::opPM() {
    uint8_t t = 0;
    int32_t mode = 0;
    if (!scanTerminator(t)) {
        if (!scanInt(mode)) return 1;
        // Out-of-range modes act as the nearest valid one: 7 works as 2, -3 as 0.
        mode = std::clamp(mode, 0, 2);
    }
    if (!m_polygonMode) {
        if (mode == 0 && !m_lost) polygonBegin(currentPoint());
        return 1;
    }
    // A repeated PM 0 is ignored, so the points collected so far survive.
    if (mode == 0) return 1;
    // Modes 1 and 2 both close the current subpolygon; after 1 the mode stays on and more points
    // can follow.
    bufferClose();
    if (mode == 2) {
        m_polygonMode = false;
        m_penDown = m_polygonPen;
    }
    return 1;
}

bool CHpgl2::underlayWanted(int32_t type) const {
    const uint8_t rop = m_device.painter().getRop();
    return m_lineFill.transparency == 0 && (rop == 252 || rop == 240) &&
           (type == 1 || type == 2 || type == 21 || type == 22);
}

void CHpgl2::whiteUnderlay(const std::function<void()>& draw, bool fill) {
    // Opaque patterns cover what lies beneath with their white cells: the
    // area is painted plain white first, the pattern then over it transparent.
    COrvoPainter& painter = m_device.painter();
    const uint8_t rop = painter.getRop();
    painter.setSourceTransparent(false);
    painter.setPatternTransparent(false);
    painter.setRop(252);
    painter.state().setPaint(Pcl5PaintRecord());
    setGray(1);
    m_device.setFillMode(1);
    try {
        draw();
    } catch (...) {
        painter.setRop(rop);
        throw;
    }
    // White replaced the paint above, so the pattern's own paint must be set again before the
    // second pass.
    fill ? applyFillPaint() : applyStrokePaint();
    // Both flags stay on for the caller's second pass, so that the white just painted shows
    // through the pattern. The caller ends with applyTransparency() to set them from the current
    // state.
    painter.setSourceTransparent(true);
    painter.setPatternTransparent(true);
    painter.setRop(rop);
}

void CHpgl2::edgeBuffer() {
    const Hpgl2SymbolOff symbolOff(m_lineFill.symbol);
    COrvoPainter& painter = m_device.painter();
    const uint8_t rop = painter.getRop();
    // Nothing is drawn under ROP 170 or without a path, yet the pen number is still wrapped.
    if (rop == 170 || !m_buffer || !m_buffer->hasCurrentPoint()) {
        m_lineFill.pen = wrapPen(m_lineFill.pen);
        return;
    }
    if (m_penWidthPending) applyPenWidth();
    // Copied after the pending width is applied, so that restoring does not undo it, and before
    // the dash offset is added, so that offsets do not pile up from one edge to the next.
    const Pcl5StrokeParams saved = painter.state().getStrokeParams();
    if (m_lineFill.lineType >= 1 && m_lineFill.lineType <= 8)
        painter.state().getStrokeParams().dashOffset += float(m_lineFill.dashOffset);
    applyStrokePaint();
    m_device.flushPendingText();
    const auto stroke = [&] {
        const uint8_t now = painter.getRop();
        // Outside the listed values the stroke runs under 252: with ROP 240 it is drawn as 252,
        // then 240 is put back.
        if (now != 0 && now != 170 && now != 250 && now != 255) painter.setRop(252);
        try {
            if (painter.state().getStrokeParams().dashMode == 2)
                strokeEndDots(*m_buffer);
            else
                painter.strokePath(m_buffer);
        } catch (...) {
            painter.setRop(now);
            throw;
        }
        painter.setRop(now);
    };
    try {
        if (underlayWanted(m_lineFill.screen.type)) whiteUnderlay(stroke, false);
        stroke();
    } catch (...) {
        painter.state().getStrokeParams() = saved;
        throw;
    }
    painter.state().getStrokeParams() = saved;
    applyTransparency();
}

void CHpgl2::fillBuffer(int32_t method) {
    if (method != 16 && method != 32) fail(kFillPlace, "Bad fill type", __LINE__);
    COrvoPainter& painter = m_device.painter();
    if (painter.getRop() == 170 || !m_buffer || !m_buffer->hasCurrentPoint()) {
        m_lineFill.pen = wrapPen(m_lineFill.pen);
        return;
    }
    m_device.flushPendingText();
    applyFillPaint();
    const int32_t type = m_lineFill.fillType;
    // Hatching goes its own way and gets no white underlay.
    if (type == 3 || type == 4) {
        hatchFill(m_buffer, method);
    } else {
        const auto fill = [&] { painter.fillPath(method == 16 ? 1 : 0, m_buffer); };
        // Fill types 10, 11, 21 and 22 are the screens 1, 2, 21 and 22.
        const int32_t screen = type == 10 ? 1 : type == 11 ? 2 : type == 21 || type == 22 ? type : 0;
        if (underlayWanted(screen)) whiteUnderlay(fill, true);
        fill();
    }
    applyTransparency();
    applyStrokePaint();
}

int32_t CHpgl2::opEP() {
    edgeBuffer();
    return 1;
}

int32_t CHpgl2::opFP() {
    int32_t method = 0;
    scanInt16(method);
    // FP 1 gives 16, which reaches fillPath as 1; zero and negative values give 32, passed as 0.
    fillBuffer(method > 0 ? 16 : 32);
    return 1;
}

int32_t CHpgl2::rectangle(bool relative, bool fill, bool edgeRequiresNumber) {
    if (edgeRequiresNumber && !startsNumber(m_la)) return 1;
    double x = 0, y = 0;
    if (!scanPair(x, y)) return 1;
    uint8_t t = 0;
    if (!scanTerminator(t)) return 1;
    const uint8_t pen = m_penDown, mode = m_relative;
    m_penDown = 1;
    const Point start = currentPoint();
    polygonBegin(start);
    Point corner{x, y};
    userToPlotter(corner, relative);
    // A relative corner is an offset in plotter units: start (100, 200) with offset (50, 30) gives
    // the opposite corner (150, 230).
    if (relative) corner = {start.x + corner.x, start.y + corner.y};
    m_relative = 0;
    bufferLineTo({corner.x, start.y}, true, true);
    bufferLineTo(corner, true, true);
    bufferLineTo({start.x, corner.y}, true, true);
    bufferClose();
    m_relative = mode;
    fill ? fillBuffer(32) : edgeBuffer();
    // The buffer is not reset, so a later EP or FP can still paint this rectangle.
    m_polygonMode = false;
    m_penDown = pen;
    return 1;
}

int32_t CHpgl2::opEA() { return rectangle(false, false, true); }
int32_t CHpgl2::opER() { return rectangle(true, false, false); }
int32_t CHpgl2::opRA() { return rectangle(false, true, false); }
int32_t CHpgl2::opRR() { return rectangle(true, true, false); }

int32_t CHpgl2::opRQ() {
    double x = 0, y = 0;
    if (!scanPair(x, y)) return 1;
    uint8_t t = 0;
    // The operands are read before the polygon mode test, so an ignored RQ still consumes its
    // text.
    if (!scanTerminator(t) || m_polygonMode) return 1;
    const uint8_t pen = m_penDown, mode = m_relative;
    m_relative = 0;
    m_penDown = 1;
    const Point start = currentPathPoint();
    Point corner{x, y};
    userToPlotter(corner, true);
    corner = {start.x + corner.x, start.y + corner.y};
    COrvoPainter& painter = m_device.painter();
    KPL::shared_ptr<IPcl5Path> area = IPcl5Path::create(m_device.factory());
    const Matrix m = pathMatrix();
    area->moveTo(start, m, true);
    area->lineTo({corner.x, start.y}, m, true, true);
    area->lineTo(corner, m, true, true);
    area->lineTo({start.x, corner.y}, m, true, true);
    area->closePath();
    // The fill of the current fill type, under any ROP: the device keeps
    // the page under 170.
    m_device.flushPendingText();
    applyFillPaint();
    if (m_lineFill.fillType == 3 || m_lineFill.fillType == 4)
        hatchFill(area, 32);
    else
        painter.fillPath(0, area);
    applyStrokePaint();
    path().moveTo(start, pathMatrix(), true);
    m_relative = mode;
    m_penDown = pen;
    return 1;
}

int32_t CHpgl2::wedge(bool fill) {
    const Hpgl2SymbolOff symbolOff(m_lineFill.symbol);
    double radius = 0, start = 0, sweep = 0, chord = 5;
    if (!scanNumber(radius)) return 1;
    if (!scanSeparator() || !scanNumber(start)) return 1;
    if (!scanSeparator() || !scanNumber(sweep)) return 1;
    if (scanSeparator()) {
        if (!scanNumber(chord)) return 1;
    }
    sweep = std::clamp(sweep, -360.0, 360.0);
    chord = std::clamp(chord, 0.5, 180.0);
    // fmod keeps the sign: 450 becomes 90 and -450 becomes -90, while exactly 360 is left alone.
    if (std::fabs(start) > 360) start = std::fmod(start, 360.0);
    const Point centrePlotter = currentPoint();
    const uint8_t pen = m_penDown, mode = m_relative;
    m_penDown = 1;
    m_relative = 0;
    polygonBegin(centrePlotter);
    // A negative radius points the opposite way: -10 at 30 degrees becomes 10 at 210.
    if (radius < 0) {
        radius = -radius;
        start += 180;
        if (std::fabs(start) > 360) start = std::fmod(start, 360.0);
    }
    Point centre = centrePlotter;
    // The first arc point is worked out in user units and converted back, so user scaling applies
    // to the radius too.
    plotterToUser(centre, false);
    Point first{centre.x + radius * std::cos(start * kRadians), centre.y + radius * std::sin(start * kRadians)};
    userToPlotter(first, false);
    // A full circle starts with a move, so its edge shows no line from the centre. The exact
    // comparison works because the clamp turns a sweep of 400 into exactly 360.
    if (std::fabs(sweep) != 360) {
        bufferLineTo(first, true, true);
    } else {
        bufferMoveTo(first, true);
    }
    arc(centre, chord, sweep, true, false, 1);
    fill ? fillBuffer(32) : edgeBuffer();
    m_polygonMode = false;
    m_penDown = pen;
    m_relative = mode;
    return 1;
}

int32_t CHpgl2::opEW() { return wedge(false); }
int32_t CHpgl2::opWG() { return wedge(true); }

}  // namespace TulnOrvo
