// HP-GL/2 configuration and scaling: IN, DF, IP, IR, IW, RO and SC, the
// default P1 and P2 from the picture frame, the plot-size factors and the
// user-to-plotter matrix (see hpgl2state.h).
#include <algorithm>
#include <cmath>

#include "hpgl2state.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Keeps the coordinate systems of HP-GL/2 and runs the instructions that change them. Points go
// from user units through m_userToPlotter to plotter units, then through m_working to PCL units
// and through m_pclToPage to the page. P1 and P2 tie the user scale to the plotter axes, so a
// change to them under scaling calls for computeScaling and then applyWindow, in that order. The
// picture frame and the soft window are two clips stacked on the painter, with the window on top.
// An instruction whose required parameters cannot be read returns 1 and leaves P1, P2 and the
// window as they were.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\hpgl2config";
// Equals 1016 / 7200, the inverse of the scale in setFrame, so a frame 7200 PCL units wide is 1016
// plotter units wide.
constexpr double kPageToPlotter = 0.1411111111111111;

Hpgl2Matrix inverseOf(const Hpgl2Matrix& m) {
    Hpgl2Matrix r;
    const double det = m.a * m.d - m.b * m.c;
    // A singular matrix has no inverse; the result is marked with kind 0 and zero factors instead
    // of dividing by zero.
    if (det == 0) {
        r.a = r.d = 0;
        r.kind = 0;
        return r;
    }
    r.a = m.d / det;
    r.b = -m.b / det;
    r.c = -m.c / det;
    r.d = m.a / det;
    // The offset is the old one sent through the inverted factors and negated, so that applying m
    // and then r returns the starting point.
    r.tx = -(r.a * m.tx + r.c * m.ty);
    r.ty = -(r.b * m.tx + r.d * m.ty);
    r.kind = m.kind;
    return r;
}

}  // namespace

void CHpgl2::setFrame(double anchorX, double anchorY, double width, double height, double plotWidth,
                      double plotHeight, const Matrix& pclToPage) {
    m_frameWidth = width;
    m_frameHeight = height;
    m_plotWidth = plotWidth;
    m_plotHeight = plotHeight;
    m_pclToPage = pclToPage;
    // The origin is the frame's lower left corner. The negative y factor turns the axis round,
    // since y grows upwards in plotter units and downwards in PCL units.
    m_base = Matrix(7200.0 / 1016, 0, 0, -7200.0 / 1016, anchorX, anchorY + height);
    applyRotation();
}

// Starts from m_base each time, so repeated calls do not add up. The turn is applied before
// m_base, and the shift then moves the origin to the corner from which both axes run into the
// frame: lower right for 90, upper right for 180, upper left for 270.
void CHpgl2::applyRotation() {
    switch (m_config.rotation) {
        case 0: m_working = m_base; break;
        case 90:
            m_working = Matrix::product(Matrix(0, 1, -1, 0, 0, 0), m_base);
            m_working.dx += m_frameWidth;
            break;
        case 180:
            m_working = Matrix::product(Matrix(-1, 0, 0, -1, 0, 0), m_base);
            m_working.dx += m_frameWidth;
            m_working.dy -= m_frameHeight;
            break;
        case 270:
            m_working = Matrix::product(Matrix(0, -1, 1, 0, 0, 0), m_base);
            m_working.dy -= m_frameHeight;
            break;
        default: fail(kPlace, "Bad HPGL2 rotation", __LINE__);
    }
    // This product depends on both the rotation and the PCL transformation, so it is rebuilt
    // whenever either one is set.
    m_plotterToPage = Matrix::product(m_working, m_pclToPage);
}

void CHpgl2::frameSizePlotter(double& w, double& h) const {
    w = m_frameWidth * kPageToPlotter;
    h = m_frameHeight * kPageToPlotter;
    // After a quarter turn the plotter x axis runs along the frame's height, so the two sizes
    // change places.
    switch (m_config.rotation) {
        case 0:
        case 180: break;
        case 90:
        case 270: std::swap(w, h); break;
        default: fail(kPlace, "Strange rotation for HPGL2", __LINE__);
    }
}

// Gives the ratio of frame size to plot size along each plotter axis: a frame of 7200 for a plot
// of 14400 gives 0.5. A plot size of zero means no resizing, factor 1.
void CHpgl2::plotSizeFactors(double& fx, double& fy) const {
    if (m_config.scaled && m_config.scaleType != 2)
        fail(kPlace, "Plot size scaling factor does not apply in (an)isotropic scale mode", __LINE__);
    double w = m_frameWidth, h = m_frameHeight, pw = m_plotWidth, ph = m_plotHeight;
    fx = pw > 0 ? w / pw : 1;
    fy = ph > 0 ? h / ph : 1;
    if (m_config.rotation == 90 || m_config.rotation == 270) {
        fx = ph > 0 ? h / ph : 1;
        fy = pw > 0 ? w / pw : 1;
    }
}

double CHpgl2::p1p2Distance() const {
    return std::hypot(m_config.p2.x - m_config.p1.x, m_config.p2.y - m_config.p1.y);
}

// Spans the whole frame as seen along the rotated axes, so the frame and the rotation must be set
// before this is called.
void CHpgl2::defaultP1P2() {
    double w = 0, h = 0;
    frameSizePlotter(w, h);
    m_config.p1 = {0, 0};
    m_config.p2 = {w, h};
}

void CHpgl2::computeScaling() {
    const Hpgl2Config& c = m_config;
    const double p1x = c.p1.x, p1y = c.p1.y, p2x = c.p2.x, p2y = c.p2.y;
    double sx = 0, sy = 0, tx = 0, ty = 0;
    switch (c.scaleType) {
        case 0:
        case 1: {
            double xmin = c.scale[0], ymin = c.scale[1];
            const double xmax = c.scale[2], ymax = c.scale[3];
            // P1 maps to the minimum and P2 to the maximum. With P1 at (0, 0), P2 at (1000, 2000)
            // and both ranges 0 to 100, sx is 10 and sy is 20.
            sx = (p1x - p2x) / (xmin - xmax);
            sy = (p1y - p2y) / (ymin - ymax);
            if (c.scaleType == 1) {
                if (c.bottom < 0 || c.bottom > 100) fail(kPlace, "Bad bottom parameter", __LINE__);
                if (c.left < 0 || c.left > 100) fail(kPlace, "Bad top parameter", __LINE__);
            }
            // Type 1 wants equal scales, so the larger factor is cut to the smaller one and the
            // spare room on that axis is shared out by left or bottom.
            if (c.scaleType == 1 && std::fabs(sx) != std::fabs(sy)) {
                if (std::fabs(sx) < std::fabs(sy)) {
                    if (sx == 0) fail(kPlace, "Mismatched scales in y axis", __LINE__);
                    // copysign keeps the sign of sy, so an axis that was mirrored stays mirrored.
                    sy = std::copysign(std::fabs(sx), sy);
                    // The spare room in user units. In the example above sy drops to 10 and e is
                    // 2000 / 10 - 100 = 100; with bottom at 50, ymin becomes -50, ty becomes 500,
                    // and the range 0 to 100 lands centred on 500 to 1500.
                    const double e = std::fabs(p1y - p2y) / std::fabs(sx) - std::fabs(ymin - ymax);
                    ymin += (ymin < ymax ? -1 : 1) * e * c.bottom / 100;
                } else {
                    if (sy == 0) fail(kPlace, "Mismatched scales in y axis", __LINE__);
                    sx = std::copysign(std::fabs(sy), sx);
                    const double e = std::fabs(p1x - p2x) / std::fabs(sy) - std::fabs(xmin - xmax);
                    xmin += (xmin < xmax ? -1 : 1) * e * c.left / 100;
                }
            }
            tx = p1x - sx * xmin;
            ty = p1y - sy * ymin;
            break;
        }
        case 2:
            // For type 2 the last two values are plotter units per user unit, not maxima. Only P1
            // is used, as the place of the user point in scale[0] and scale[1]; P2 has no effect.
            sx = c.scale[2];
            sy = c.scale[3];
            tx = p1x - sx * c.scale[0];
            ty = p1y - sy * c.scale[1];
            break;
        default: fail(kPlace, "Unknown HPGL2 scale mode", __LINE__);
    }
    m_userToPlotter = Hpgl2Matrix{sx, 0, 0, sy, tx, ty, sx == 0 && sy == 0 ? 0 : 1};
    // Both directions are replaced together so that they stay inverses of each other.
    m_plotterToUser = inverseOf(m_userToPlotter);
}

void CHpgl2::setScaling(bool on) { m_config.scaled = on; }

// Shared by IN, with full set, and DF. The DF form leaves rotation, P1 and P2, pen up or down,
// width units and colour range alone.
void CHpgl2::reset(bool full) {
    // IN puts the anchor corner at the origin, DF on P1.
    m_anchor = m_anchorGiven = full ? Point{0, 0} : m_config.p1;
    if (full) {
        m_strokePending = false;
        m_carriageReturn = {0, 0};
        m_lost = false;
    }
    m_pdDot = false;
    Hpgl2LineFill& l = m_lineFill;
    l.lineType = 999;
    l.patternLength = 4;
    l.patternMode = 0;
    l.dashOffset = 0;
    m_savedLineType = Hpgl2SavedLineType();
    for (Hpgl2LineFill::UserLineType& u : l.user) u.count = 0;
    l.fillType = 1;
    l.hatch[0] = l.hatch[1] = Hpgl2LineFill::Hatch();
    // The screens' levels, indexes and user pattern ids stay.
    l.fill.level = 50, l.fill.rasterFill = 1, l.fill.crossHatch = 1;
    l.screen.type = 0;
    l.transparency = 1;
    l.symbol = 0;
    m_symbolPoints.clear();
    m_rasterFills.removeAll(false);
    if (full) m_colorRange = Hpgl2ColorRange();
    l.lineEnd = l.lineJoin = 1;
    l.miterLimit = 5;
    if (full) l.widthUnits = 0;
    m_relative = 0;
    if (full) m_penDown = 0;
    m_config.windowKind = 0;
    setScaling(false);
    m_device.painter().setRop(252);
    if (full) {
        // The order matters: defaultP1P2 reads the rotation to decide which frame side is the
        // width, so the old rotation must be gone first.
        m_config.rotation = 0;
        applyRotation();
        defaultP1P2();
    }
    m_pixelPlacement = 0;
    m_labelTerminator = 3;
    m_terminatorMode = 1;
    labelDefaults();
    polygonEnd();
}

void CHpgl2::clipToFrame() {
    COrvoPainter& painter = m_device.painter();
    // The window was pushed after the frame, so it must be popped first. The flags record what is
    // on the painter's stack, so that no clip of another owner is popped.
    if (m_windowClipped) painter.popClipPath();
    if (m_frameClipped) painter.popClipPath();
    m_windowClipped = m_frameClipped = false;
    // The frame's corners in page units through the PCL transformation.
    const Matrix m = Matrix::product(m_pclToPage, painter.state().getTransform());
    // A transformation that cannot be inverted gives the frame no area: no frame clip then.
    Matrix inverse = m;
    if (!inverse.invert()) {
        applyWindow();
        return;
    }
    KPL::shared_ptr<IPcl5Path> frame = IPcl5Path::create(m_device.factory());
    // The corners come from m_base, not m_working, so the frame's clip does not turn with RO.
    // m_base.dy is the bottom edge, and subtracting the height gives the top.
    frame->moveTo({m_base.dx, m_base.dy - m_frameHeight}, m, true);
    frame->lineTo({m_base.dx + m_frameWidth, m_base.dy - m_frameHeight}, m, true, true);
    frame->lineTo({m_base.dx + m_frameWidth, m_base.dy}, m, true, true);
    frame->lineTo({m_base.dx, m_base.dy}, m, true, true);
    frame->closePath();
    painter.pushClipPath(frame);
    m_frameClipped = true;
    applyWindow();
}

// Removes its own earlier clip before pushing another, so repeated calls do not pile up windows.
// With windowKind 0 it only removes.
void CHpgl2::applyWindow() {
    COrvoPainter& painter = m_device.painter();
    if (m_windowClipped) painter.popClipPath();
    m_windowClipped = false;
    if (m_config.windowKind == 0) return;
    if (m_config.windowKind != 1 && m_config.windowKind != 2) fail(kPlace, "Bad soft clip type", __LINE__);
    Point a{m_config.window[0], m_config.window[1]}, b{m_config.window[2], m_config.window[3]};
    // Kind 1 holds user units and is converted at each call, so it follows a new scale; kind 2
    // already holds plotter units. The matrix from computeScaling must therefore be current here.
    if (m_config.windowKind == 1) userToPlotter(a, false), userToPlotter(b, false);
    const Matrix m = pathMatrix();
    KPL::shared_ptr<IPcl5Path> window = IPcl5Path::create(m_device.factory());
    window->moveTo(a, m, true);
    window->lineTo({b.x, a.y}, m, true, true);
    window->lineTo(b, m, true, true);
    window->lineTo({a.x, b.y}, m, true, true);
    window->closePath();
    painter.pushClipPath(window);
    m_windowClipped = true;
}

// Takes a snapshot for setEnvironment to put back. The frame and the matrices built from it are
// left out, so a restored environment works within the current frame.
Hpgl2Environment CHpgl2::environment() const {
    Hpgl2Environment e;
    e.config = m_config;
    e.label = m_label;
    e.lineFill = m_lineFill;
    e.savedLineType = m_savedLineType;
    e.anchor = m_anchor, e.anchorGiven = m_anchorGiven;
    e.relative = m_relative, e.penDown = m_penDown;
    e.colorRange = m_colorRange;
    e.pixelPlacement = m_pixelPlacement;
    e.userToPlotter = m_userToPlotter, e.plotterToUser = m_plotterToUser;
    return e;
}

// The label settings, relative mode, pen state, colour range and pixel placement of the target are
// kept.
void CHpgl2::copyPartially(Hpgl2Environment& target, const Hpgl2Environment& source) {
    target.config = source.config;
    target.lineFill = source.lineFill;
    target.savedLineType = source.savedLineType;
    target.anchor = source.anchor, target.anchorGiven = source.anchorGiven;
    target.userToPlotter = source.userToPlotter, target.plotterToUser = source.plotterToUser;
}

void CHpgl2::setEnvironment(const Hpgl2Environment& e) {
    // A rotation the record cannot hold would make every later matrix fail.
    if (e.config.rotation != 0 && e.config.rotation != 90 && e.config.rotation != 180 && e.config.rotation != 270)
        fail(kPlace, "Bad HPGL2 rotation", __LINE__);
    m_config = e.config;
    m_label = e.label;
    m_lineFill = e.lineFill;
    m_savedLineType = e.savedLineType;
    m_anchor = e.anchor, m_anchorGiven = e.anchorGiven;
    m_relative = e.relative, m_penDown = e.penDown;
    m_colorRange = e.colorRange;
    m_pixelPlacement = e.pixelPlacement;
    m_userToPlotter = e.userToPlotter, m_plotterToUser = e.plotterToUser;
    m_symbolPoints.clear();
    // The PCL fonts of the labels are looked up again when next used.
    m_cellFont.clear();
    m_cells.clear();
    // The rotation has just been replaced, and m_working and m_plotterToPage are not part of the
    // record, so they are rebuilt from it and the current frame.
    applyRotation();
}

// To be called once setFrame has stored the new size, because defaultP1P2 measures the frame from
// the members.
void CHpgl2::pictureFrameChanged() {
    defaultP1P2();
    m_config.windowKind = 0;
    polygonEnd();
    setPenPosition({0, 0});
    m_carriageReturn.x = 0;
}

int32_t CHpgl2::opIN() {
    uint8_t t = 0;
    scanTerminator(t);
    reset(true);
    if (m_colourMode) {
        // Eight pens of the default colours and widths.
        m_color->makeHpgl2Palette(3, 0.35);
        // The selected pen may have no place in the new palette, so it is wrapped after the
        // palette is made.
        m_lineFill.pen = wrapPen(m_lineFill.pen);
    } else {
        // Outside colour mode the palette keeps its pens, and only their widths return to 0.35.
        std::vector<double>& widths = m_color->activeToChange().penWidths;
        std::fill(widths.begin(), widths.end(), 0.35);
    }
    // The pen goes back to the plotter's origin.
    setPenPosition({0, 0});
    applyState();
    return 1;
}

int32_t CHpgl2::opDF() {
    uint8_t t = 0;
    scanTerminator(t);
    reset(false);
    applyState();
    return 1;
}

int32_t CHpgl2::opIP() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    if (scanTerminator(t)) {
        defaultP1P2();
    } else {
        int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        if (!scanInt(x1)) return 1;
        scanSeparator();
        if (!scanInt(y1)) return 1;
        if (scanTerminator(t)) {
            // With one point given, P2 moves along and keeps its distance: from P1 (0, 0) and P2
            // (1000, 2000), IP100,200 puts P2 at (1100, 2200).
            const Point d{m_config.p2.x - m_config.p1.x, m_config.p2.y - m_config.p1.y};
            m_config.p1 = {double(x1), double(y1)};
            m_config.p2 = {x1 + d.x, y1 + d.y};
        } else {
            if (!scanSeparator() || !scanInt(x2)) return 1;
            scanSeparator();
            if (!scanInt(y2)) return 1;
            scanTerminator(t);
            double a = x1, b = y1, c = x2, d = y2;
            // Plot resizing applies only to unscaled coordinates. The results are cut to whole
            // plotter units, so 1001 at a factor of 0.5 becomes 500.
            if (!m_config.scaled) {
                double fx = 1, fy = 1;
                plotSizeFactors(fx, fy);
                a = std::trunc(a * fx), b = std::trunc(b * fy), c = std::trunc(c * fx), d = std::trunc(d * fy);
            }
            // Equal coordinates would give that axis a scale of zero in computeScaling, so P2 is
            // pushed one unit away. The test follows the resizing, which can itself make two
            // values equal.
            if (c == a) c = a + 1;
            if (d == b) d = b + 1;
            m_config.p1 = {a, b};
            m_config.p2 = {c, d};
        }
    }
    // The user scale hangs on P1 and P2, so it is worked out anew, and then the window, which may
    // be in user units, goes through the new matrix.
    if (m_config.scaled) {
        computeScaling();
        applyWindow();
    }
    return 1;
}

int32_t CHpgl2::opIR() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    if (scanTerminator(t)) {
        defaultP1P2();
    } else {
        double r1x = 0, r1y = 0;
        if (!scanReal16(r1x)) return 1;
        scanSeparator();
        if (!scanReal16(r1y)) return 1;
        double w = 0, h = 0;
        frameSizePlotter(w, h);
        // Percentages of the rotated frame, limited to 0 to 100 and turned into plotter units at
        // once. In a frame of 1016 by 2032 units, IR25,50 gives P1 (254, 1016).
        const Point p1{std::clamp(r1x, 0.0, 100.0) / 100 * w, std::clamp(r1y, 0.0, 100.0) / 100 * h};
        if (scanTerminator(t)) {
            const Point d{m_config.p2.x - m_config.p1.x, m_config.p2.y - m_config.p1.y};
            m_config.p1 = p1;
            // P2 keeps its distance from P1 and is not limited to the frame, so it can fall
            // outside.
            m_config.p2 = {p1.x + d.x, p1.y + d.y};
        } else {
            double r2x = 0, r2y = 0;
            if (!scanSeparator() || !scanReal16(r2x)) return 1;
            scanSeparator();
            if (!scanReal16(r2y)) return 1;
            scanTerminator(t);
            Point p2{std::clamp(r2x, 0.0, 100.0) / 100 * w, std::clamp(r2y, 0.0, 100.0) / 100 * h};
            // The tolerance catches points that differ only by rounding; without the step the
            // scale of that axis would be zero or close to it.
            if (std::fabs(p2.x - p1.x) < 1e-5) p2.x += 1;
            if (std::fabs(p2.y - p1.y) < 1e-5) p2.y += 1;
            m_config.p1 = p1;
            m_config.p2 = p2;
        }
    }
    if (m_config.scaled) {
        computeScaling();
        applyWindow();
    }
    return 1;
}

int32_t CHpgl2::opIW() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    if (scanTerminator(t)) {
        m_config.windowKind = 0;
        applyWindow();
        return 1;
    }
    double w[4] = {0, 0, 0, 0};
    if (!scanPair(w[0], w[1])) return 1;
    if (!scanSeparator() || !scanPair(w[2], w[3]) || !scanTerminator(t)) return 1;
    std::copy(w, w + 4, m_config.window);
    // The units are fixed by the mode in force now: user units under scaling, else plotter units.
    // SC without parameters later converts a user-unit window.
    m_config.windowKind = m_config.scaled ? 1 : 2;
    applyWindow();
    return 1;
}

int32_t CHpgl2::opRO() {
    int32_t angle = 0;
    // With no parameter the angle stays 0, so a bare RO returns to no rotation. Other angles than
    // the four quarter turns are read past and change nothing.
    scanInt16(angle);
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270) {
        uint8_t t = 0;
        scanTerminator(t);
        return 1;
    }
    // The path is kept on the page, so the pen stays where it is; so is the anchor corner.
    const Point page = m_working.transform(m_anchor);
    m_config.rotation = angle;
    applyRotation();
    Matrix inverse = m_working;
    if (inverse.invert()) m_anchor = inverse.transform(page);
    // The window keeps its numbers but the axes have turned, so its clip must be built again.
    applyWindow();
    m_carriageReturn = currentPoint();
    return 1;
}

int32_t CHpgl2::opSC() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    if (scanTerminator(t)) {
        // A window in user units would lose its meaning without a scale, so its corners are
        // converted while the old matrix still applies. It covers the same area as before, so the
        // clip on the painter can stay.
        if (m_config.windowKind == 1) {
            if (!m_config.scaled) fail(kPlace, "Scalable soft clip window found while in non-scaled mode", __LINE__);
            for (int i = 0; i < 4; i += 2) {
                Point p{m_config.window[i], m_config.window[i + 1]};
                userToPlotter(p, false);
                m_config.window[i] = p.x, m_config.window[i + 1] = p.y;
            }
            m_config.windowKind = 2;
        }
        // Called while scaling is still on, before the switch below.
        freezeHatchSpacing();
        setScaling(false);
        return 1;
    }
    double p[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) scanSeparator();
        if (!scanNumber(p[i])) return 1;
    }
    int32_t type = 0;
    // By default half of the spare room goes to each side, which centres the drawing.
    double left = 50, bottom = 50;
    if (scanSeparator()) {
        if (!scanInt(type)) return 1;
        // Values outside the range take the nearest type: 7 acts as 2 and -1 as 0.
        type = std::clamp(type, 0, 2);
        if (type == 1 && scanSeparator()) {
            if (!scanNumber(left)) return 1;
            scanSeparator();
            if (!scanNumber(bottom)) return 1;
            left = std::clamp(left, 0.0, 100.0);
            bottom = std::clamp(bottom, 0.0, 100.0);
        }
    }
    scanTerminator(t);
    if (type != 2) {
        // An empty range would make computeScaling divide by zero, so the instruction is dropped
        // and the earlier scale stays in force.
        if (std::fabs(p[0] - p[1]) < 1e-5 || std::fabs(p[2] - p[3]) < 1e-5) return 1;
        m_config.scaleType = type;
        // The parameters come as x pair, then y pair, but are stored as minimum point, then
        // maximum point: SC0,100,0,200 becomes 0, 0, 100, 200.
        m_config.scale[0] = p[0], m_config.scale[1] = p[2], m_config.scale[2] = p[1], m_config.scale[3] = p[3];
        if (type == 1) m_config.left = left, m_config.bottom = bottom;
    } else {
        m_config.scaleType = 2;
        m_config.scale[0] = p[0], m_config.scale[1] = p[2], m_config.scale[2] = p[1], m_config.scale[3] = p[3];
        if (std::fabs(p[1]) < 1e-5 || std::fabs(p[3]) < 1e-5) return 1;
    }
    // The matrix has to be ready before applyWindow, which sends a window in user units through
    // it.
    computeScaling();
    setScaling(true);
    applyWindow();
    return 1;
}

}  // namespace TulnOrvo
