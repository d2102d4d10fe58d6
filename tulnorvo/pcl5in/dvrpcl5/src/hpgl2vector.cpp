// HP-GL/2 vector drawing: user-to-plotter conversion, the path of the
// painter's graphics state in plotter units, strokes under the ROP rule,
// PA, PR, PU, PD with the pending pen-down dot, MC and PP; the chord arcs
// of AA, AR and CI and the curves of BZ and BR (see hpgl2state.h).
#include <algorithm>
#include <cmath>
#include <new>

#include "domcolor.h"
#include "domcolorspace.h"
#include "hpgl2state.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\hpgl2vector";
constexpr double kRadians = 0.017453292519943295;
// Past this a pen position is lost.
constexpr double kLostLimit = 1e10;
// The most chords an arc is drawn with before its whole turns are folded.
constexpr double kMaxChords = 65536;

bool startsNumber(int32_t c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

}  // namespace

// Built anew on each call, so a change of the plotter matrix or of the painter's transform takes
// effect with the next point.
CHpgl2::Matrix CHpgl2::pathMatrix() const {
    return Matrix::product(m_plotterToPage, m_device.painter().state().getTransform());
}

// Gives an empty path a current point at the plotter origin, so relative moves and lines have
// something to start from. Fetch the path again after strokePath, which puts a new one in its
// place.
IPcl5Path& CHpgl2::path() {
    const KPL::shared_ptr<IPcl5Path> p = m_device.painter().state().getPath();
    if (!p->hasCurrentPoint()) p->moveTo({0, 0}, pathMatrix(), true);
    return *p;
}

CHpgl2::Point CHpgl2::currentPathPoint() const {
    // The const is cast away because path() may have to add the first move: asking for the
    // position can change the path.
    return const_cast<CHpgl2*>(this)->path().getCurrentPoint(pathMatrix());
}

CHpgl2::Point CHpgl2::currentPoint() const { return m_polygonMode ? bufferCurrentPoint() : currentPathPoint(); }

// Reads the path even in polygon mode, where currentPoint reads the polygon buffer instead.
CHpgl2::Point CHpgl2::penPosition() const { return currentPathPoint(); }

void CHpgl2::setPenPosition(const Point& p) {
    path().moveTo(p, pathMatrix(), true);
    m_carriageReturn = p;
}

void CHpgl2::setGray(double gray) {
    KPL::IKPLClassFactory* f = m_device.factory();
    m_device.painter().state().setColor(
        KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1.0, float(gray)));
}

// Applies the user matrix when scaling is on, and the plot-size factors when scaling is off or of
// type 2. A relative vector skips the offset: with kind 1, a 2, d 3, tx 100 and ty 50, (10, 10)
// becomes (120, 80) as a point but (20, 30) as a vector.
void CHpgl2::userToPlotter(Point& p, bool relative) const {
    if (m_config.scaled) {
        const Hpgl2Matrix& m = m_userToPlotter;
        const double x = p.x, y = p.y;
        if (m.kind == 1) {
            p = {m.a * x, m.d * y};
        } else if (m.kind == 2) {
            p = {m.c * y, m.b * x};
        } else {
            p = {m.a * x + m.c * y, m.b * x + m.d * y};
        }
        if (!relative) p.x += m.tx, p.y += m.ty;
    }
    if (!m_config.scaled || m_config.scaleType == 2) {
        double fx = 1, fy = 1;
        plotSizeFactors(fx, fy);
        p.x *= fx;
        p.y *= fy;
    }
}

// Undoes userToPlotter in the opposite order: the plot-size factors are divided out first, then
// the matrix back to user units is applied.
void CHpgl2::plotterToUser(Point& p, bool relative) const {
    if (!m_config.scaled || m_config.scaleType == 2) {
        double fx = 1, fy = 1;
        plotSizeFactors(fx, fy);
        p.x /= fx;
        p.y /= fy;
        if (!m_config.scaled) return;
    }
    const Hpgl2Matrix& m = m_plotterToUser;
    const double x = p.x, y = p.y;
    if (m.kind == 1) {
        p = {m.a * x, m.d * y};
    } else if (m.kind == 2) {
        p = {m.c * y, m.b * x};
    } else {
        p = {m.a * x + m.c * y, m.b * x + m.d * y};
    }
    if (!relative) p.x += m.tx, p.y += m.ty;
}

// Takes plotter units and reads the mode and the pen from m_relative and m_penDown, so callers set
// these first. Nothing is painted here: a drawn line only sets m_strokePending, and the stroke
// follows when the command finishes.
void CHpgl2::lineTo(const Point& p) {
    const bool absolute = m_relative == 0;
    if (m_polygonMode) {
        bufferLineTo(p, absolute, m_penDown != 0);
        return;
    }
    if (m_penDown) {
        path().lineTo(p, pathMatrix(), absolute, true);
        m_strokePending = true;
    } else {
        path().moveTo(p, pathMatrix(), absolute);
    }
    const Point c = currentPoint();
    // Written as a negated comparison so that a NaN coordinate counts as lost too.
    if (!(std::fabs(c.x) <= kLostLimit && std::fabs(c.y) <= kLostLimit)) m_lost = true;
    if (m_lineFill.symbol) {
        try {
            // The absolute position is kept, also for a relative move, until finishCommand draws
            // the symbols.
            m_symbolPoints.push_back(c);
        } catch (const std::bad_alloc&) {
            throw KPL::CKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
        }
    }
}

void CHpgl2::moveTo(const Point& p) {
    if (m_polygonMode) return bufferMoveTo(p, m_relative == 0);
    path().moveTo(p, pathMatrix(), m_relative == 0);
}

// The pen state is handed to the path with the curve, and only a drawn curve asks for a stroke.
// Unlike lineTo, this neither checks for a lost position nor collects symbol points.
void CHpgl2::curveTo(const Point& c1, const Point& c2, const Point& end) {
    if (m_polygonMode) return bufferCurveTo(c1, c2, end, m_relative == 0, m_penDown != 0);
    path().curveTo(c1, c2, end, pathMatrix(), m_relative == 0, m_penDown != 0);
    if (m_penDown) m_strokePending = true;
}

namespace {

// The dots of a dash pattern's zero-length dashes as a pattern of its own:
// each dot followed by the distance to the next, the offset turned to the
// first dot. False when the pattern has none.
bool dotPattern(const Pcl5StrokeParams& s, Pcl5StrokeParams& dots) {
    const std::vector<double>& d = s.dashArray;
    // The array must hold whole pairs of dash and gap.
    if (d.size() < 2 || d.size() % 2 != 0) return false;
    std::vector<double> at;
    double length = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        if (!(d[i] >= 0) || !std::isfinite(d[i])) return false;
        // Even entries are dashes; a zero one is a dot, noted by its distance from the start of
        // the pattern.
        if (i % 2 == 0 && d[i] == 0) at.push_back(length);
        length += d[i];
    }
    if (at.empty() || !(length > 0) || !std::isfinite(length)) return false;
    dots = s;
    dots.dashArray.clear();
    for (size_t k = 0; k < at.size(); ++k) {
        dots.dashArray.push_back(0);
        // The last gap runs over the end of the pattern to the first dot. For {0, 2, 5, 3, 0, 4}
        // the length is 14 and the dots lie at 0 and 10, which gives {0, 10, 0, 4}.
        dots.dashArray.push_back(k + 1 < at.size() ? at[k + 1] - at[k] : length - at[k] + at[0]);
    }
    // A pattern of one dot is one dash and one gap: the gap must not be 0.
    if (dots.dashArray.size() == 2 && !(dots.dashArray[1] > 0)) return false;
    // The new pattern starts at the first dot, so the offset moves back by that dot's distance,
    // and the second fmod brings it into the range from 0 up to the length. For {5, 2, 0, 2} with
    // offset 0 the length is 9 and the dot lies at 7: the offset becomes 2, and the next dot still
    // comes after 7.
    dots.dashOffset = std::fmod(std::fmod(s.dashOffset - at[0], length) + length, length);
    dots.startCap = dots.endCap = dots.dashCap = 1;
    return true;
}

// Line type 0: a dot of the pen's width at both ends of every drawn vector,
// each a short stroke along the plotter's x axis (step) with round ends.
KPL::shared_ptr<IPcl5Path> endDots(const IPcl5Path& p, const KPL::PointTmpl<double>& step,
                                   KPL::IKPLClassFactory* factory) {
    using Point = KPL::PointTmpl<double>;
    std::vector<Point> ends;
    // Vectors that join share an end point, so a point equal to the one just added is left out.
    const auto add = [&ends](const Point& q) {
        if (ends.empty() || ends.back().x != q.x || ends.back().y != q.y) ends.push_back(q);
    };
    const KPL::DOMPointsList& e = p.elements();
    Point current, start;
    int32_t curve = 0;
    for (const KPL::CDOMPointsListElement& el : e) {
        const Point q{el.x, el.y};
        if (el.type == KPL::eMoveTo) {
            current = start = q;
            continue;
        }
        // A curve is stored as three elements, two control points and the end. The first two are
        // skipped with current unchanged, so the third adds the curve's start and its end.
        if (el.type == KPL::eCurveTo && ++curve % 3 != 0) continue;
        add(current);
        // A close ends on its subpath's first dot.
        if (el.type != KPL::eClose) add(q);
        current = el.type == KPL::eClose ? start : q;
    }
    if (ends.empty()) return nullptr;
    KPL::shared_ptr<IPcl5Path> dots = IPcl5Path::create(factory);
    const KPL::CTransformMatrix<double> identity;
    for (const Point& q : ends) {
        // The points come from the path's own elements, already converted, so they go in through
        // the identity matrix.
        dots->moveTo(q, identity, true);
        dots->lineTo({q.x + step.x, q.y + step.y}, identity, true, true);
    }
    return dots;
}

}  // namespace

void CHpgl2::strokeEndDots(const IPcl5Path& p) {
    COrvoPainter& painter = m_device.painter();
    // One plotter unit along x, converted as a vector so that the offset of the matrix does not
    // enter.
    KPL::shared_ptr<IPcl5Path> dots = endDots(p, pathMatrix().transformVector({1, 0}), m_device.factory());
    if (!dots) return;
    // The caps and the emptied dash array apply to the dots alone: the copy is put back on both
    // ways out, normal and by exception.
    const Pcl5StrokeParams saved = painter.state().getStrokeParams();
    Pcl5StrokeParams& s = painter.state().getStrokeParams();
    s.dashArray.clear();
    s.startCap = s.endCap = s.dashCap = 1;
    try {
        painter.strokePath(dots);
    } catch (...) {
        painter.state().getStrokeParams() = saved;
        throw;
    }
    painter.state().getStrokeParams() = saved;
}

// Strokes the current path and leaves an empty one in its place, which loses the pen position.
// Callers therefore read currentPoint before the call and move back to it afterwards. Clearing
// m_strokePending is left to them as well.
void CHpgl2::strokePath() {
    COrvoPainter& painter = m_device.painter();
    IPcl5Path& p = path();
    // The width and the paint are set before the stroke parameters are copied, so whatever they
    // change there outlasts the restore at the end.
    if (m_penWidthPending) applyPenWidth();
    applyStrokePaint();
    const Pcl5StrokeParams saved = painter.state().getStrokeParams();
    // Only types 1 to 8 take the running dash offset; it is added to the painter's parameters for
    // this stroke and goes away with the restore.
    if (m_lineFill.lineType >= 1 && m_lineFill.lineType <= 8)
        painter.state().getStrokeParams().dashOffset += float(m_lineFill.dashOffset);
    // A drawn path that came back to its start is closed, so it gets a join there instead of two
    // line ends. Line type 0 is left open.
    if (m_lineFill.lineType != 0 && m_penDown && p.isAtSubpathStart()) p.closePath();
    const uint8_t rop = painter.getRop();
    // Strokes keep the raster operations 0, 170, 250 and 255 and use 252 in place of any other.
    // With 168 set by MC, for example, the stroke is drawn with 252 and 168 is put back
    // afterwards.
    if (rop != 0 && rop != 170 && rop != 250 && rop != 255) painter.setRop(252);
    m_device.flushPendingText();
    try {
        // In this mode the dots replace the line itself. The branch returns early, so it does the
        // same restoring and path replacement as the end of the method.
        if (painter.state().getStrokeParams().dashMode == 2) {
            strokeEndDots(p);
            painter.setRop(rop);
            painter.state().getStrokeParams() = saved;
            painter.state().setPath(IPcl5Path::create(m_device.factory()));
            return;
        }
        // The current path must stay in place until the second pass for the dots is done, which is
        // why it is replaced only at the very end.
        painter.strokePath(nullptr);
        // Zero-length dashes are dots of the pen's width: butt caps leave
        // nothing of them, so they are stroked again alone, round.
        Pcl5StrokeParams dots;
        if (dotPattern(painter.state().getStrokeParams(), dots)) {
            painter.state().getStrokeParams() = dots;
            painter.strokePath(nullptr);
        }
    } catch (...) {
        painter.setRop(rop);
        painter.state().getStrokeParams() = saved;
        throw;
    }
    painter.setRop(rop);
    painter.state().getStrokeParams() = saved;
    painter.state().setPath(IPcl5Path::create(m_device.factory()));
}

// Strokes what the command drew and then draws its symbols. In polygon mode there is nothing to
// do, as the points went to the buffer. m_strokePending stays set until endCommand clears it, so
// the two are called as a pair.
bool CHpgl2::finishCommand() {
    if (m_polygonMode) return true;
    if (m_strokePending) {
        // Read before the stroke, because strokePath discards the path that holds the position.
        const Point c = currentPoint();
        strokePath();
        path().moveTo(c, pathMatrix(), true);
    }
    drawSymbols();
    return true;
}

void CHpgl2::finishDrawing() {
    finishCommand();
    endCommand();
}

// Must come after finishCommand: it drops the symbol points and the stroke flag, so work not yet
// drawn would be lost. The point reached becomes the carriage return point.
void CHpgl2::endCommand() {
    m_symbolPoints.clear();
    m_strokePending = false;
    m_carriageReturn = currentPathPoint();
}

// Draws the dot as a line one plotter unit long in x and puts the pen back where it was. Symbols
// are held off and the type is set to 999 meanwhile, so the line collects no symbol and takes no
// dash offset.
void CHpgl2::drawPdDot() {
    const Hpgl2SymbolOff symbolOff(m_lineFill.symbol);
    const int32_t lineType = m_lineFill.lineType;
    m_lineFill.lineType = 999;
    const Point start = currentPoint();
    const uint8_t pen = m_penDown;
    m_penDown = 1;
    // In relative mode lineTo expects a distance, in absolute mode a position.
    lineTo(m_relative ? Point{1, 0} : Point{start.x + 1, start.y});
    strokePath();
    path().moveTo(start, pathMatrix(), true);
    m_strokePending = false;
    m_penDown = pen;
    m_lineFill.lineType = lineType;
}

// Draws the coordinate pairs of a plotting command with the mode and pen its handler has set, and
// returns how many there were. The count lets opPD tell a bare command from one with points.
int32_t CHpgl2::plotPoints() {
    int32_t count = 0;
    skipComma();
    if (startsNumber(m_la)) {
        for (;;) {
            double x = 0, y = 0;
            if (!scanNumber(x)) break;
            scanSeparator();
            // An x without its y is dropped: "10,20,30" plots the single point (10, 20).
            if (!scanNumber(y)) break;
            Point p{x, y};
            userToPlotter(p, m_relative != 0);
            lineTo(p);
            ++count;
            if (!scanSeparator()) break;
        }
    }
    finishCommand();
    endCommand();
    return count;
}

int32_t CHpgl2::opPA() {
    m_relative = 0;
    // Absolute coordinates do not depend on the lost position, so plotting can resume. PR has no
    // such reset.
    m_lost = false;
    plotPoints();
    return 1;
}

int32_t CHpgl2::opPR() {
    m_relative = 1;
    plotPoints();
    return 1;
}

int32_t CHpgl2::opPU() {
    m_penDown = 0;
    if (m_lost) {
        // A relative move from a lost position leads nowhere known, so the parameters are skipped;
        // in absolute mode the position is found again.
        if (m_relative) return skipParameters();
        m_lost = false;
    }
    plotPoints();
    // Lifting the pen starts the dash pattern afresh for the next line.
    if (!m_polygonMode) m_lineFill.dashOffset = 0;
    return 1;
}

int32_t CHpgl2::opPD() {
    const uint8_t before = m_penDown;
    m_penDown = 1;
    if (m_lost) {
        if (m_relative) return skipParameters();
        m_lost = false;
    }
    // A dot is noted when the pen comes down without any point. A second bare PD adds none,
    // because the pen was down before it.
    if (plotPoints() == 0 && !m_polygonMode && before == 0) m_pdDot = true;
    return 1;
}

int32_t CHpgl2::opMC() {
    uint8_t t = 0;
    if (scanTerminator(t)) return 1;
    int32_t mode = 0;
    if (!scanInt(mode)) return 1;
    if (mode == 0) {
        m_device.painter().setRop(252);
    } else if (mode == 1) {
        // Stands when the code is missing or unreadable: "MC1" sets 168 and "MC1,90" sets 90. A
        // code outside 0 to 255 throws, which keeps the cast to uint8_t exact.
        int32_t rop = 168;
        if (scanSeparator()) {
            if (!scanInt(rop)) rop = 168;
        }
        if (rop < 0 || rop > 255) fail(kPlace, "Invalid rop code.", __LINE__);
        m_device.painter().setRop(uint8_t(rop));
    }
    return 1;
}

int32_t CHpgl2::opPP() {
    uint8_t t = 0;
    if (scanTerminator(t)) {
        m_pixelPlacement = 0;
        return 1;
    }
    int32_t n = 0;
    // A value other than 0 or 1 leaves the setting as it was.
    if (scanInt(n) && (n == 0 || n == 1)) m_pixelPlacement = n;
    return 1;
}

// --- Polyline encoded -------------------------------------------------------------

namespace {

bool peFlag(int32_t c) {
    const int32_t b = c & 127;
    return c >= 0 && (b == 55 || b == 60 || b == 61 || b == 62);
}

}  // namespace

// Decodes one digit of an encoded number. The byte range carries the end mark: the higher half of
// the digits closes the number.
bool CHpgl2::peDigit(int32_t c, bool sevenBit, int32_t& value, bool& last) const {
    if (c < 0) return false;
    if (sevenBit) {
        const int32_t b = c & 127;
        if (b < 63 || b > 126) return false;
        // 63 to 94 are digits with more to follow, 95 to 126 the last digit. Byte 100 gives 37,
        // whose low five bits are 5, and ends the number.
        value = (b - 63) & 31;
        last = b >= 95;
        return true;
    }
    if (!((c >= 63 && c <= 126) || (c >= 191 && c <= 254))) return false;
    // 63 to 126 go on and 191 to 254 end the number; byte 196 gives 133, whose low six bits are 5.
    value = (c - 63) & 63;
    last = c >= 191;
    return true;
}

// Puts a number together from digits with the lowest first; its lowest bit is the sign. In 8-bit
// form the bytes 71 and 194 are the digits 8 and 3, so 8 + 3 * 64 = 200, which means 100. The
// single byte 202 is 11, which means -5.
bool CHpgl2::peNumber(bool sevenBit, int32_t& out) {
    uint32_t accumulator = 0;
    int32_t shift = 0, free = 32;
    const int32_t bits = sevenBit ? 5 : 6;
    const int32_t mask = sevenBit ? 127 : 255;
    for (;;) {
        int32_t v = 0;
        bool last = false;
        if (!peDigit(m_la, sevenBit, v, last)) {
            // Back in step at the next flag, terminator digit or end of the command.
            for (;;) {
                if (m_la < 0 || (m_la & mask) == ';' || peFlag(m_la)) return false;
                int32_t d = 0;
                bool t = false;
                if (peDigit(m_la, sevenBit, d, t) && t) return false;
                advance();
            }
        }
        int32_t high = -1;
        for (int32_t b = 0; b < 6; ++b)
            if (v & (1 << b)) high = b;
        // The highest set bit of the digit has to fit in the bits still free. In 8-bit form two
        // are left after five digits, so the sixth may be 3 at most.
        if (high >= free) fail(kPlace, "PE value overflow - please report to core group", __LINE__);
        accumulator |= uint32_t(v) << shift;
        shift += bits;
        free -= bits;
        advance();
        if (last) {
            const int64_t magnitude = int64_t(accumulator >> 1);
            out = int32_t(accumulator & 1 ? -magnitude : magnitude);
            return true;
        }
    }
}

int32_t CHpgl2::opPE() {
    // Each pair sets m_relative for itself, so the mode of PA or PR is kept here and put back at
    // the end. The pen state is not: it stays as the last pair or flag left it.
    const uint8_t mode = m_relative;
    m_relative = 1;
    bool sevenBit = false, absolute = false, penUp = false;
    int32_t fraction = 0;
    for (;;) {
        const int32_t c = m_la;
        if (c < 0) break;
        // 7-bit data may come with bit 7 set: ';' and ':' are then read masked too.
        const int32_t m = sevenBit ? c & 127 : c;
        if (m == ';') {
            finishCommand();
            endCommand();
            break;
        }
        const int32_t b = c & 127;
        if (b == 55) {
            // Holds for the rest of the command; there is no flag back to 8-bit data.
            sevenBit = true;
            advance();
            continue;
        }
        if (m == ':') {
            advance();
            int32_t pen = 0;
            if (!peNumber(sevenBit, pen)) break;
            // Inside a polygon the pen number is read, to stay in step with the data, but not
            // used.
            if (m_polygonMode) continue;
            // Lines drawn so far are stroked with the old pen before the new one is selected.
            finishCommand();
            endCommand();
            if (pen < 0) fail(kPlace, "Bad pen value.", __LINE__);
            m_lineFill.pen = wrapPen(pen);
            m_lineFill.dashOffset = 0;
            applyPenWidth();
            applyStrokePaint();
            continue;
        }
        if (b == 60) {
            // The pen is up from the flag on, also when no pair follows it.
            penUp = true;
            m_penDown = 0;
            advance();
            continue;
        }
        if (b == 61) {
            absolute = true;
            m_lost = false;
            advance();
            continue;
        }
        if (b == 62) {
            advance();
            if (!peNumber(sevenBit, fraction)) break;
            // The bound keeps the shift by this count inside an int32_t. The count stays in force
            // for the following pairs until another flag changes it.
            if (std::abs(fraction) > 26) fail(kPlace, "fraction bit count too large", __LINE__);
            continue;
        }
        if (c == 0 || (c >= 7 && c <= 13) || c == 27 || c == 32 || c == 255 || (c >= 128 && c <= 160)) {
            advance();
            continue;
        }
        int32_t x = 0, y = 0;
        if (!peNumber(sevenBit, x) || !peNumber(sevenBit, y)) break;
        // A positive count divides and a negative one multiplies: with 3 the value 20 becomes 2.5,
        // with -2 it becomes 80.
        const double scale = fraction > 0 ? 1.0 / double(1 << fraction) : double(1 << -fraction);
        Point p{x * scale, y * scale};
        m_relative = absolute ? 0 : 1;
        m_penDown = penUp ? 0 : 1;
        userToPlotter(p, !absolute);
        lineTo(p);
        // Both flags cover a single pair; the next one is relative and drawn again unless flagged
        // anew.
        absolute = penUp = false;
    }
    m_relative = mode;
    return 1;
}

// --- Arcs, circles and curves ------------------------------------------------------

void CHpgl2::arc(Point centre, double chord, double sweep, bool close, bool stroke, int32_t policy) {
    // Chord ends go through lineTo, which would otherwise note a symbol at each of them.
    const Hpgl2SymbolOff symbolOff(m_lineFill.symbol);
    // Works in user units. In relative mode the start is taken as the origin and the centre is
    // given from there; in absolute mode the start is the current point converted back.
    Point start{0, 0};
    if (!m_relative) {
        start = currentPoint();
        plotterToUser(start, false);
    }
    double a = std::fabs(sweep);
    if (a < 1e-5) return;
    // A sweep of very many turns would ask for that many chords: past the
    // limit the whole turns but one are dropped, so the arc still ends where
    // the full sweep ends.
    if (a / chord > kMaxChords) a = std::fmod(a, 360.0) + 360;
    int64_t n = 0;
    double step = 0;
    const int64_t k = int64_t(a / chord);
    // A sweep smaller than one chord angle is drawn as a single chord.
    if (k == 0) {
        n = 1, step = a;
    } else if (a == double(k) * chord) {
        n = k, step = chord;
    } else {
        const double s0 = a / double(k);
        const double excess = (s0 - chord) / chord;
        // When the chord does not divide the sweep, policy 0 adds a chord: 92 degrees at 5 gives
        // 19 chords of about 4.84. Policies 1 and 2 keep the lower count if the chords grow by no
        // more than about 1/119: under policy 2 a circle at 2.99 becomes 120 chords of 3 degrees.
        const bool keep = policy == 1 ? excess <= 1.0 / 119 : policy == 2 ? excess < 1.0 / 119 : false;
        if (keep) {
            n = k, step = s0;
        } else {
            n = k + 1, step = a / double(k + 1);
        }
    }
    // The step was worked out from the size of the sweep; its sign, and so the direction, comes
    // back here.
    const double angle = std::copysign(step, sweep) * kRadians;
    const double cs = std::cos(angle), sn = std::sin(angle);
    Point v{start.x - centre.x, start.y - centre.y};
    for (int64_t i = 0; i < n; ++i) {
        const Point w{v.x * cs - v.y * sn, v.x * sn + v.y * cs};
        // The radius vector is turned in user units and each point converted on its own, so
        // unequal scaling makes an ellipse. In relative mode the difference between two vectors is
        // the move.
        Point p = m_relative ? Point{w.x - v.x, w.y - v.y} : Point{centre.x + w.x, centre.y + w.y};
        userToPlotter(p, m_relative != 0);
        lineTo(p);
        v = w;
    }
    if (close) m_polygonMode ? bufferClose() : path().closePath();
    if (stroke && !m_polygonMode && m_strokePending) {
        // The stroke replaces the path, so the end point is carried over to the new one.
        const Point c = currentPoint();
        strokePath();
        m_strokePending = false;
        path().moveTo(c, pathMatrix(), true);
    }
}

int32_t CHpgl2::arcCommand(bool relative) {
    double cx = 0, cy = 0, sweep = 0, chord = 5;
    // Without a full centre and a sweep nothing is drawn. The chord is optional and stays 5 when
    // absent.
    if (!scanPair(cx, cy)) return 1;
    if (!scanSeparator() || !scanNumber(sweep)) return 1;
    if (scanSeparator()) {
        if (!scanNumber(chord)) return 1;
    }
    // The lower bound also keeps arc from dividing by zero.
    chord = std::clamp(chord, 0.5, 180.0);
    const uint8_t mode = m_relative;
    // arc and lineTo read the mode from the member, so it is switched for this command and put
    // back afterwards.
    m_relative = relative ? 1 : 0;
    arc({cx, cy}, chord, sweep, false, true, 0);
    m_relative = mode;
    m_carriageReturn = currentPathPoint();
    return 1;
}

int32_t CHpgl2::opAA() { return arcCommand(false); }
int32_t CHpgl2::opAR() { return arcCommand(true); }

namespace {

// The tolerance absorbs the rounding of points converted from plotter to user units.
bool samePoint(const KPL::PointTmpl<double>& a, const KPL::PointTmpl<double>& b) {
    return std::fabs(a.x - b.x) < 1e-5 && std::fabs(a.y - b.y) < 1e-5;
}

// The signed angle (degrees, -180 to 180) from p to q, both of one length.
double signedAngle(const KPL::PointTmpl<double>& p, const KPL::PointTmpl<double>& q) {
    // The sum of two vectors of one length halves the angle between them. The cross product gives
    // the sine of that half, which is then doubled: for (1, 0) and (0, 1) the sum is (1, 1), the
    // half 45 and the result 90.
    const KPL::PointTmpl<double> s{p.x + q.x, p.y + q.y};
    const double ls = std::hypot(s.x, s.y), lp = std::hypot(p.x, p.y);
    // Opposite within the tolerance of equal points: the points carry the
    // error of their conversions, and the direction of so short a sum is noise.
    if ((std::fabs(s.x) < 1e-5 && std::fabs(s.y) < 1e-5) || lp < 1e-12) return 180;
    const double cross = p.x * s.y - p.y * s.x;
    return 2 * std::asin(std::clamp(cross / (ls * lp), -1.0, 1.0)) / kRadians;
}

}  // namespace

// Stands in for an arc whose three points determine no circle, with the same stroke and return to
// the end point as arc.
void CHpgl2::straightTo(const Point& end) {
    const Hpgl2SymbolOff symbolOff(m_lineFill.symbol);
    Point p = end;
    userToPlotter(p, m_relative != 0);
    lineTo(p);
    if (!m_polygonMode && m_strokePending) {
        const Point c = currentPoint();
        strokePath();
        m_strokePending = false;
        path().moveTo(c, pathMatrix(), true);
    }
}

// Finds the centre where the perpendicular bisectors of the two chords, start to intermediate and
// intermediate to end, meet. It then passes arc the sweep that runs through the intermediate
// point.
void CHpgl2::arcThreePoint(const Point& inter, const Point& end, double chord) {
    const Hpgl2SymbolOff symbolOff(m_lineFill.symbol);
    Point s{0, 0};
    if (!m_relative) {
        s = currentPoint();
        plotterToUser(s, false);
    }
    // In relative mode both points are from the start.
    const Point i = m_relative ? Point{s.x + inter.x, s.y + inter.y} : inter;
    const Point e = m_relative ? Point{s.x + end.x, s.y + end.y} : end;
    if (samePoint(i, s) || samePoint(i, e)) return straightTo(end);
    if (samePoint(s, e)) {
        // Start and end coincide, so the intermediate point is taken as the opposite end of a
        // diameter and a full closed circle is drawn.
        const Point c{(s.x + i.x) / 2, (s.y + i.y) / 2};
        return arc(m_relative ? Point{c.x - s.x, c.y - s.y} : c, chord, 360, true, !m_polygonMode, 0);
    }
    // Level and upright chords are sorted out first, as the slope formulas further down would
    // divide by zero for them.
    const bool h1 = std::fabs(s.y - i.y) < 1e-5, v1 = std::fabs(s.x - i.x) < 1e-5;
    const bool h2 = std::fabs(i.y - e.y) < 1e-5, v2 = std::fabs(i.x - e.x) < 1e-5;
    Point c;
    if ((h1 && h2) || (v1 && v2)) return straightTo(end);
    if (h1 || h2 || v1 || v2) {
        bool fixedX = false, fixedY = false;
        // The bisector of a level chord is upright and fixes x, that of an upright chord fixes y.
        // The points (0, 0), (10, 0) and (10, 10) give the centre (5, 5) at once.
        if (h1) c.x = (s.x + i.x) / 2, fixedX = true;
        if (h2) c.x = (i.x + e.x) / 2, fixedX = true;
        if (v1) c.y = (s.y + i.y) / 2, fixedY = true;
        if (v2) c.y = (i.y + e.y) / 2, fixedY = true;
        if (!(fixedX && fixedY)) {
            // The other coordinate from the bisector of the chord that fixed nothing.
            const bool firstFree = fixedX ? !h1 : !v1;
            const Point a = firstFree ? s : i, b = firstFree ? i : e;
            const double mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
            // This chord is neither level nor upright, otherwise it would have fixed a coordinate
            // itself, so both differences are non-zero.
            const double r = (b.x - a.x) / (b.y - a.y);
            if (fixedX) {
                c.y = my - r * (c.x - mx);
            } else {
                c.x = mx - (c.y - my) / r;
            }
        }
    } else {
        const double l1 = (i.y - s.y) / (i.x - s.x), l2 = (e.y - i.y) / (e.x - i.x);
        // Equal slopes mean that the three points lie on a line and the bisectors do not meet.
        if (std::fabs(l1 - l2) < 1e-5) return straightTo(end);
        c.x = (l1 * l2 * (s.y - e.y) + l2 * (s.x + i.x) - l1 * (i.x + e.x)) / (2 * (l2 - l1));
        // The bisector of the first chord has the slope -1/l1 and passes through that chord's
        // midpoint.
        c.y = -(c.x - (s.x + i.x) / 2) / l1 + (s.y + i.y) / 2;
    }
    const Point ps{s.x - c.x, s.y - c.y};
    double v = signedAngle(ps, {e.x - c.x, e.y - c.y});
    const double m = signedAngle(ps, {i.x - c.x, i.y - c.y});
    const bool onArc = v >= 0 ? (m >= 0 && m <= v) : (m >= v && m < 0);
    // The shorter way round missed the intermediate point, so the arc goes the other way: an end
    // at 90 with the intermediate point at -135 gives a sweep of -270.
    if (!onArc) v = v > 0 ? v - 360 : v + 360;
    arc(m_relative ? Point{c.x - s.x, c.y - s.y} : c, chord, v, false, !m_polygonMode, 0);
}

int32_t CHpgl2::threePointCommand(bool relative) {
    double ix = 0, iy = 0, ex = 0, ey = 0, chord = 5;
    if (!scanPair(ix, iy)) return 1;
    // Both points must be complete, otherwise the command draws nothing.
    if (!scanSeparator() || !scanPair(ex, ey)) return 1;
    if (scanSeparator()) {
        if (!scanNumber(chord)) return 1;
    }
    chord = std::clamp(chord, 0.5, 180.0);
    const uint8_t mode = m_relative;
    m_relative = relative ? 1 : 0;
    arcThreePoint({ix, iy}, {ex, ey}, chord);
    m_relative = mode;
    m_carriageReturn = currentPathPoint();
    return 1;
}

int32_t CHpgl2::opAT() { return threePointCommand(false); }
int32_t CHpgl2::opRT() { return threePointCommand(true); }

int32_t CHpgl2::opCI() {
    const Hpgl2SymbolOff symbolOff(m_lineFill.symbol);
    double radius = 0, chord = 5;
    scanNumber(radius);
    if (scanSeparator()) {
        if (!scanNumber(chord)) chord = 0;
    }
    chord = std::clamp(chord, 0.5, 180.0);
    // A circle is drawn with the pen down and in absolute mode whatever the current state is; both
    // are put back at the end.
    const uint8_t mode = m_relative, pen = m_penDown;
    m_relative = 0;
    m_penDown = 1;
    const Point centrePlotter = currentPoint();
    Point centre = centrePlotter;
    plotterToUser(centre, false);
    // Ends the subpath open in the polygon buffer, so that the circle becomes one of its own.
    if (m_polygonMode) bufferClose();
    // The circle starts to the right of the centre; a negative radius starts it on the left.
    Point start{centre.x + radius, centre.y};
    userToPlotter(start, false);
    m_polygonMode ? bufferMoveTo(start, true) : path().moveTo(start, pathMatrix(), true);
    arc(centre, chord, 360, true, true, 2);
    // The pen returns to the centre through a plain move, which leaves no line.
    m_polygonMode ? bufferMoveTo(centrePlotter, true) : path().moveTo(centrePlotter, pathMatrix(), true);
    m_relative = mode;
    m_penDown = pen;
    return 1;
}

int32_t CHpgl2::bezier(bool relative) {
    const uint8_t mode = m_relative;
    m_relative = relative ? 1 : 0;
    int32_t segments = 0;
    for (;;) {
        Point q[3];
        bool complete = true;
        for (int i = 0; i < 3 && complete; ++i) {
            if (i > 0 && !scanSeparator()) complete = false;
            else if (!scanPair(q[i].x, q[i].y)) complete = false;
        }
        // An incomplete set of three points is dropped, while the curves before it stay in the
        // path.
        if (!complete) break;
        for (Point& p : q) userToPlotter(p, relative);
        curveTo(q[0], q[1], q[2]);
        ++segments;
        if (!scanSeparator()) break;
    }
    // Only drawn curves outside polygon mode move the carriage return.
    if (segments > 0 && !m_polygonMode) {
        // Taken before the stroke, which replaces the path, and then used as the start of the new
        // one.
        const Point c = currentPoint();
        if (m_strokePending) strokePath();
        path().moveTo(c, pathMatrix(), true);
        m_carriageReturn = c;
    }
    m_strokePending = false;
    m_relative = mode;
    return 1;
}

int32_t CHpgl2::opBZ() { return bezier(false); }
int32_t CHpgl2::opBR() { return bezier(true); }

}  // namespace TulnOrvo
