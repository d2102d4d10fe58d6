// HP-GL/2 pens and lines: SP, PW, WU, LA and LT, the pen width in plotter
// units and the stroke paint (see hpgl2state.h).
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "domcolor.h"
#include "domcolorspace.h"
#include "hpgl2state.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Turns the stored line, pen and fill settings into painter state: stroke width, caps, joins,
// dashes, colour and pattern paint. The op handlers parse one instruction's parameters into
// m_lineFill, the active palette's pen widths or the raster fill cache, and those that affect
// strokes then push the result to the painter through the apply methods. Lengths are worked out in
// plotter units and scaled to the page only when they reach the stroke parameters or a path.
// Hatched fills reuse the same stroke settings: the area becomes the clip, parallel lines are
// added to a fresh path, and that path is stroked. Values that the painter code cannot work with
// go to fail, while malformed instructions are dropped and the handler still returns 1.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\hpgl2linefill";

// Each table row's segments add up to 1, so multiplying by the pattern length gives real dash
// lengths. A drawn segment of 0 is a dot.
struct LinePattern {
    int32_t count;
    double segments[9];
};

// Fractions of the pattern length, drawn and blank alternating; types 1 to 8
// then -1 to -8.
const LinePattern kFixed[8] = {
    {2, {0, 1.0}},
    {2, {0.5, 0.5}},
    {2, {0.7, 0.3}},
    {4, {0.8, 0.1, 0, 0.1}},
    {4, {0.7, 0.1, 0.1, 0.1}},
    {6, {0.5, 0.1, 0.1, 0.1, 0.1, 0.1}},
    {6, {0.7, 0.1, 0, 0.1, 0, 0.1}},
    {8, {0.5, 0.1, 0, 0.1, 0.1, 0.1, 0, 0.1}},
};
// The counts are odd because the first dash of the fixed pattern is split in two halves, one at
// each end: type 2 is 0.5, 0.5 and type -2 is 0.25, 0.5, 0.25. A pattern laid this way both begins
// and ends drawn.
const LinePattern kAdaptive[8] = {
    {3, {0, 1.0, 0}},
    {3, {0.25, 0.5, 0.25}},
    {3, {0.35, 0.3, 0.35}},
    {5, {0.4, 0.1, 0, 0.1, 0.4}},
    {5, {0.35, 0.1, 0.1, 0.1, 0.35}},
    {7, {0.25, 0.1, 0.1, 0.1, 0.1, 0.1, 0.25}},
    {7, {0.35, 0.1, 0, 0.1, 0, 0.1, 0.35}},
    {9, {0.25, 0.1, 0, 0.1, 0.1, 0.1, 0, 0.1, 0.25}},
};

// Indexed directly by the line end, 1 to 4; entry 0 is filler. applyLineAttributes checks the
// range before it reads here.
constexpr uint8_t kCaps[5] = {0, 0, 2, 10, 1};

// The device's resolution: patterns are placed at it and RF's cells have it.
constexpr int32_t kDeviceResolution = 600;
// Indexed directly by the line join, 1 to 6, with entry 0 as filler, under the same range check as
// the line ends.
constexpr uint8_t kJoins[7] = {0, 10, 0, 11, 1, 2, 12};

}  // namespace

// Folds pens beyond the palette back onto pens 1 to n-1, so pen 0 is reached only by asking for
// it. With 8 pens, pen 8 gives 7 % 7 + 1 = 1 and pen 10 gives 9 % 7 + 1 = 3. With a single pen the
// number is returned unchanged, since n-1 would be a zero divisor.
int32_t CHpgl2::wrapPen(int32_t pen) const {
    if (pen < 0) fail(kPlace, "Bad pen value", __LINE__);
    const int32_t n = penCount();
    if (pen >= n && n > 1) return (pen - 1) % (n - 1) + 1;
    return pen;
}

// Converts the selected pen's palette width to plotter units. In mode 1 it is a percentage of the
// P1-P2 distance, so 0.1 at a distance of 10000 gives 10. In mode 0 it is in millimetres at 40
// units each, so 0.35 gives 14.
double CHpgl2::penWidthPlotter() const {
    const double w = penWidth(m_lineFill.pen);
    if (w == -1) fail(kPlace, "Invalid pen width", __LINE__);
    double r = 0;
    if (m_lineFill.widthUnits == 1) {
        r = w / 100 * p1p2Distance();
    } else if (m_lineFill.widthUnits != 0) {
        fail(kPlace, "Bad pen width mode", __LINE__);
    } else {
        r = w * 40;
        // Millimetre widths follow the plot size factors unless scaling of a type other than 2 is
        // on. The smaller factor is taken, so an uneven resize does not thicken lines beyond its
        // tighter direction.
        if (!m_config.scaled || m_config.scaleType == 2) {
            double fx = 1, fy = 1;
            plotSizeFactors(fx, fy);
            r *= std::min(fx, fy);
        }
    }
    if (r < 0) fail(kPlace, "Negative pen width", __LINE__);
    return r;
}

void CHpgl2::applyPenWidth() {
    // The square root of the determinant is the matrix's mean scale, because one width must serve
    // all directions: factors of 2 across and 0.5 down leave the width unchanged. The absolute
    // value covers mirrored axes.
    const Matrix& m = m_plotterToPage;
    // In the device's single-precision range, and never 0: a zero width strokes with the smallest positive width.
    const double w = penWidthPlotter() * std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    m_device.painter().state().getStrokeParams().lineWidth = std::clamp(w, double(FLT_MIN), double(FLT_MAX));
    m_penWidthPending = false;
}

// Lets an instruction store a negative width without ending the job on the spot, since
// applyPenWidth would fail on it. The pending flag records that the painter still holds the
// earlier width.
void CHpgl2::applyPenWidthWhenDrawn() {
    // A negative width is stored; the stroke that uses it fails.
    m_penWidthPending = penWidth(m_lineFill.pen) < 0;
    if (!m_penWidthPending) applyPenWidth();
}

// A pen outside the palette's width table has width 0, which applyPenWidth then raises to the
// smallest positive width.
double CHpgl2::penWidth(int32_t pen) const {
    const Pcl5Palette& p = m_color->active();
    return pen >= 0 && size_t(pen) < p.penWidths.size() ? p.penWidths[size_t(pen)] : 0;
}

// Keeps plain pointers to the caller's objects, so they must outlive their use here. Without a
// colour state the plot uses its own, and without built-in patterns the default set. The user
// patterns may stay null, which paintScreen checks for.
void CHpgl2::attachPcl5(CPcl5ColorState* color, const CPcl5PatternCache* userPatterns,
                        const Pcl5BuiltinPatterns* builtins) {
    m_color = color ? color : &m_ownColor;
    m_userPatterns = userPatterns;
    m_builtins = builtins ? builtins : &pcl5DefaultBuiltinPatterns();
}

void CHpgl2::setPenColor() {
    setColorOfPen(m_lineFill.pen);
}

// Builds the colour in the palette's own colour space, so grey and CMY entries do not pass through
// RGB on their way to the painter. The paint record is left alone; callers set it separately.
void CHpgl2::setColorOfPen(int32_t pen) {
    KPL::IKPLClassFactory* f = m_device.factory();
    IPcl5GraphicsState& s = m_device.painter().state();
    float rgb[3];
    m_color->entryRgb(pen, rgb);
    KPL::shared_ptr<KPL::IDOMColor> color;
    // Palette space 3 is painted as grey from the first component, space 1 as CMYK from the raw
    // entries, and the rest as RGB.
    const Pcl5Palette& palette = m_color->active();
    if (palette.space == 3) {
        color = KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1.0, rgb[0]);
    } else if (palette.space == 1) {
        // A CMY entry is a CMYK colour without black.
        const size_t at = size_t(pen < 0 ? 0 : pen) % palette.entryCount() * 3;
        color = KPL::IDOMColor::createWith4Components(f, KPL::IDOMColorSpaceDeviceCMYK::create(f), 1.0,
                                                      palette.entries[at] / 255.0, palette.entries[at + 1] / 255.0,
                                                      palette.entries[at + 2] / 255.0, 0.0);
    } else
        color = KPL::IDOMColor::createWith3Components(f, KPL::IDOMColorSpaceDeviceRGB::create(f), 1.0, rgb[0],
                                                      rgb[1], rgb[2]);
    if (!color) fail(kPlace, "Unable to create pen colour", __LINE__);
    s.setColor(color);
    // Mask images painted under a plot take the pen's colour.
    m_device.setFillMode(1);
}

// Installs a pattern cell as the paint. With ownColors false the cell is only a mask for the
// colour already set, so the caller must choose that colour first.
void CHpgl2::setPatternPaint(const Pcl5PatternEntry* pattern, bool ownColors) {
    IPcl5GraphicsState& s = m_device.painter().state();
    // The paint is reset before the pattern is checked, so an early return leaves solid colour and
    // not the previous pattern.
    s.setPaint(Pcl5PaintRecord());
    // A pattern without cells paints the solid colour.
    if (!pattern || pattern->pixels.empty() || pattern->width <= 0 || pattern->height <= 0) return;
    const Pcl5PatternEntry* e = pattern;
    Pcl5PatternEntry mask;
    if (e->coloured && !ownColors) {
        // A coloured cell used as a mask: every pen but 0 is ink.
        mask.width = e->width, mask.height = e->height;
        mask.xResolution = e->xResolution, mask.yResolution = e->yResolution;
        // The mask packs one bit a pixel, high bit first, with rows padded to bytes. A cell 10
        // wide takes 2 bytes a row, and its pixel 9 sets 0x40 in the second byte.
        mask.bytesPerRow = (e->width + 7) / 8;
        mask.pixels.assign(size_t(mask.bytesPerRow) * size_t(e->height), 0);
        for (int32_t y = 0; y < e->height; ++y)
            for (int32_t x = 0; x < e->width; ++x) {
                // Coloured cells hold one byte a pixel. The size test lets a cell with fewer
                // pixels than its dimensions say read as blank at its end.
                const size_t at = size_t(y) * size_t(e->bytesPerRow) + size_t(x);
                if (at < e->pixels.size() && e->pixels[at])
                    mask.pixels[size_t(y) * size_t(mask.bytesPerRow) + size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
            }
        e = &mask;
    }
    Pcl5PaintRecord paint;
    paint.kind = 4;
    paint.deviceResolution = kDeviceResolution;
    paint.image = pcl5PatternImage(m_device, *e, *m_color, paint.bitsPerComponent);
    if (!paint.image) fail(kPlace, "Unable to create pattern image", __LINE__);
    paint.width = e->width;
    paint.height = e->height;
    paint.xResolution = e->xResolution;
    paint.yResolution = e->yResolution;
    // Cells start at the anchor corner and turn with the plot (RO and the orientation).
    const Matrix m = pathMatrix();
    const Point origin = m.transform(m_anchor);
    const Point axis = m.transformVector({1, 0});
    // The direction of the transformed x axis gives the rotation. It is rounded to whole degrees
    // and brought into 0 to 359, so -90 becomes 270.
    const int32_t degrees = int32_t(std::lround(std::atan2(axis.y, axis.x) * 180.0 / M_PI));
    paint.rotation = ((degrees % 360) + 360) % 360;
    // Adding a half before the floor rounds to the nearest whole position, also for negative
    // coordinates.
    paint.referenceX = std::floor(origin.x + 0.5);
    paint.referenceY = std::floor(origin.y + 0.5);
    s.setPaint(paint);
}

// Shared by strokes and fills: the caller passes the screen to use. It starts from the pen's solid
// colour, so a type or pattern that is not found still paints solid.
void CHpgl2::paintScreen(const Hpgl2LineFill::Screen& sc) {
    IPcl5GraphicsState& s = m_device.painter().state();
    setPenColor();
    s.setPaint(Pcl5PaintRecord());
    switch (sc.type) {
    case 1: {
        // A level that truncates to 0, such as 0.4, is painted as white and never looked up among
        // the shading patterns.
        if (std::trunc(sc.level) == 0) {
            Pcl5PaintRecord white;
            white.kind = 1;
            s.setPaint(white);
            return;
        }
        // Clamped while still a double, because converting a value outside the range of int32_t is
        // undefined in C++.
        const double level = std::clamp(std::trunc(sc.level), -1e6, 1e6);
        setPatternPaint(m_builtins->shadingOf(pcl5ShadingLevel(int32_t(level))), false);
        return;
    }
    case 2: {
        const Pcl5PatternEntry* e = m_rasterFills.find(sc.rasterFill);
        if (!e) return;
        // Finds the highest pen number in a coloured cell. If it holds nothing above pen 1, it is
        // treated as a plain mask like a one-bit cell and takes a single colour.
        uint8_t highest = 1;
        if (e->coloured)
            for (uint8_t v : e->pixels) highest = std::max(highest, v);
        if (e->coloured && highest > 1) return setPatternPaint(e, true);
        // With option 0 the mask is inked in pen 1, and with option 1 it keeps the selected pen's
        // colour set at the top.
        if (sc.rasterOption == 0) setColorOfPen(1);
        setPatternPaint(e, false);
        return;
    }
    case 21: setPatternPaint(m_builtins->crossHatchOf(sc.crossHatch), false); return;
    case 22: {
        const Pcl5PatternEntry* e = m_userPatterns ? m_userPatterns->find(sc.userPattern) : nullptr;
        setPatternPaint(e, e && e->coloured);
        return;
    }
    default: return;
    }
}

// The solid flag ignores the screen, which hatchFill needs when its lines merge into a filled
// area. The stored pen is folded again so that it fits the current number of pens.
void CHpgl2::applyStrokePaint(bool solid) {
    m_lineFill.pen = wrapPen(m_lineFill.pen);
    if (solid || m_lineFill.screen.type == 0) {
        setPenColor();
        m_device.painter().state().setPaint(Pcl5PaintRecord());
        return;
    }
    paintScreen(m_lineFill.screen);
}

void CHpgl2::applyFillPaint() {
    m_lineFill.pen = wrapPen(m_lineFill.pen);
    // Works on a copy, so choosing the screen type from the fill type does not alter the stored
    // fill parameters.
    Hpgl2LineFill::Screen sc = m_lineFill.fill;
    switch (m_lineFill.fillType) {
    // Hatched fills are made of strokes, so they take the line screen and not the fill screen.
    case 3:
    case 4: return applyStrokePaint();
    case 10: sc.type = 1; break;
    case 11: sc.type = 2; break;
    case 21:
    case 22: sc.type = m_lineFill.fillType; break;
    default: sc.type = 0; break;
    }
    paintScreen(sc);
}

void CHpgl2::applyTransparency() {
    COrvoPainter& painter = m_device.painter();
    painter.setSourceTransparent(m_lineFill.transparency == 1);
    painter.setPatternTransparent(m_lineFill.transparency == 1);
}

double CHpgl2::patternLengthPlotter() const {
    const Hpgl2LineFill& l = m_lineFill;
    const double length = l.patternMode == 1 ? l.patternLength * 40 : l.patternLength / 100 * p1p2Distance();
    // Written as a negated comparison so that NaN fails here as well as 0 and negative lengths.
    if (!(length > 0)) fail(kPlace, "Patterned line has pattern length of 0", __LINE__);
    return length;
}

// Rebuilds the whole set of stroke parameters from m_lineFill, so handlers may change one field
// and call this. It ends with the paint and transparency and can be repeated without adding up.
void CHpgl2::applyLineAttributes() {
    Pcl5StrokeParams& s = m_device.painter().state().getStrokeParams();
    const Hpgl2LineFill& l = m_lineFill;
    // These checks guard the table lookups below, which index by the stored values without any
    // further test.
    if (l.lineEnd < 1 || l.lineEnd > 4) fail(kPlace, "Unexpected HPGL2 line end", __LINE__);
    if (l.lineJoin < 1 || l.lineJoin > 6) fail(kPlace, "Unexpected HPGL2 line join", __LINE__);
    applyPenWidth();
    s.startCap = s.endCap = s.dashCap = kCaps[l.lineEnd];
    s.join = kJoins[l.lineJoin];
    s.miterLimit = float(l.miterLimit);
    s.dashArray.clear();
    s.dashOffset = 0;
    s.dashMode = 0;
    if (l.lineType == 0) {
        // Dot mode: the stroke draws dots at the vectors' ends only.
        s.dashArray = {0, 1};
        s.dashMode = 2;
    } else if (l.lineType != 999) {
        if (l.lineType < -8 || l.lineType > 8) fail(kPlace, "Unexpected HPGL2 line type pattern", __LINE__);
        LinePattern p = l.lineType > 0 ? kFixed[l.lineType - 1] : kAdaptive[-l.lineType - 1];
        // Types n and -n share one user definition. A count of 0 means none is set, and the
        // built-in pattern applies.
        const Hpgl2LineFill::UserLineType& u = l.user[std::abs(l.lineType) - 1];
        std::vector<double> user;
        if (u.count > 0) user.assign(u.segments, u.segments + u.count);
        double length = patternLengthPlotter();
        const Matrix& m = m_plotterToPage;
        length *= std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
        // Segments are fractions until here; from now on they are page lengths, already scaled by
        // the matrix.
        std::vector<double> segments = u.count > 0 ? user : std::vector<double>(p.segments, p.segments + p.count);
        for (double& d : segments) d *= length;
        // With a length of 100, type -2 gives 25, 50, 25. The last dash is joined to the first,
        // making 50, 50, with an offset of 25. The line then starts with 25 drawn, leaves 50 blank
        // and draws 25, as the odd list asked.
        if (segments.size() % 2 == 1) {
            // An odd pattern starts inside its first dash.
            s.dashOffset = float(segments.back());
            segments.front() += segments.back();
            segments.pop_back();
        }
        s.dashArray = segments;
        s.dashMode = l.lineType > 0 ? 0 : 1;
    }
    applyStrokePaint();
    applyTransparency();
}

// Puts the stored window, line, paint and transparency settings back on the painter. The raster
// operation is not held in this object, so it is read from the painter and set again.
void CHpgl2::applyState() {
    applyWindow();
    applyLineAttributes();
    m_device.painter().setRop(m_device.painter().getRop());
}

// Without a parameter the pen is 0. A negative number is dropped before wrapPen, which would fail
// on it.
int32_t CHpgl2::opSP() {
    uint8_t t = 0;
    int32_t pen = 0;
    if (!scanTerminator(t)) {
        if (!scanInt(pen)) return 1;
        scanTerminator(t);
    }
    if (pen < 0) return 1;
    m_lineFill.pen = wrapPen(pen);
    m_lineFill.dashOffset = 0;
    applyPenWidth();
    applyStrokePaint();
    return 1;
}

int32_t CHpgl2::opPW() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    std::vector<double>& widths = m_color->activeToChange().penWidths;
    if (scanTerminator(t)) {
        std::fill(widths.begin(), widths.end(), m_lineFill.widthUnits ? 0.1 : 0.35);
        // Widths may be stored negative, so the variant that postpones the failure is used here
        // and after an explicit width.
        applyPenWidthWhenDrawn();
        return 1;
    }
    double width = 0;
    if (!scanReal16(width)) return 1;
    int32_t pen = 0;
    bool onePen = false;
    if (scanSeparator()) {
        if (!scanInt(pen)) return 1;
        onePen = true;
    }
    scanTerminator(t);
    if (width < -32678.0 || width > 32677.0) return 1;
    if (!onePen) {
        std::fill(widths.begin(), widths.end(), width);
    } else if (pen >= 0 && size_t(pen) < widths.size()) {
        // A pen number given names one pen of the palette, never all.
        widths[size_t(pen)] = width;
    }
    applyPenWidthWhenDrawn();
    return 1;
}

// Sets all widths back to the new unit's default, even when the mode stays the same, because a
// number stored as millimetres would mean something else as a percentage.
int32_t CHpgl2::opWU() {
    uint8_t t = 0;
    int32_t mode = 0;
    m_lineFill.dashOffset = 0;
    if (!scanTerminator(t)) {
        if (!scanInt(mode)) return 1;
        scanTerminator(t);
    }
    if (mode != 0 && mode != 1) return 1;
    m_lineFill.widthUnits = mode;
    std::vector<double>& widths = m_color->activeToChange().penWidths;
    std::fill(widths.begin(), widths.end(), mode ? 0.1 : 0.35);
    applyPenWidth();
    return 1;
}

// Reads up to three pairs of kind and value. Each good pair is applied at once, so a bad one stops
// the reading but leaves the earlier pairs in force: 1,4,2,9 sets line end 4 and keeps the old
// join.
int32_t CHpgl2::opLA() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    if (scanTerminator(t)) {
        m_lineFill.lineEnd = m_lineFill.lineJoin = 1;
        m_lineFill.miterLimit = 5;
        applyLineAttributes();
        return 1;
    }
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && !scanSeparator()) break;
        int32_t kind = 0;
        if (!scanInt16(kind) || !scanSeparator()) break;
        if (kind == 1 || kind == 2) {
            int32_t v = 0;
            if (!scanInt16(v)) break;
            if (kind == 1 && v >= 1 && v <= 4) m_lineFill.lineEnd = uint8_t(v);
            else if (kind == 2 && v >= 1 && v <= 6) m_lineFill.lineJoin = uint8_t(v);
            else break;
        } else if (kind == 3) {
            double v = 0;
            if (!scanReal16(v)) break;
            // Miter limits below 1 are raised to 1, so 0.5 is stored as 1.
            m_lineFill.miterLimit = std::max(1.0, v);
        } else {
            break;
        }
        applyLineAttributes();
    }
    return 1;
}

// Changes the line type and remembers the pattern it replaces, for restoreLineType. The checks
// keep the type inside the pattern tables.
void CHpgl2::setLineType(int32_t type, double length, int32_t mode, double offset) {
    if (type == 99) fail(kPlace, "Incorrect line type", __LINE__);
    if (type != 999 && (type < -8 || type > 8)) fail(kPlace, "Invalid line type", __LINE__);
    Hpgl2LineFill& l = m_lineFill;
    // A solid line is not remembered, so going solid twice in a row still leaves the last pattern
    // to return to.
    if (l.lineType != 999) m_savedLineType = {true, l.lineType, l.patternLength, l.patternMode, l.dashOffset};
    l.lineType = type, l.patternLength = length, l.patternMode = mode, l.dashOffset = offset;
    applyLineAttributes();
}

// Goes solid with the default length of 4 percent; restoreLineType brings the pattern back.
void CHpgl2::saveAndSetSolid() {
    setLineType(999, 4, 0, 0);
}

// Does nothing unless the line is solid now and a pattern was saved. With absolute set, an
// adaptive type returns as its fixed twin, so -3 becomes 3. The saved entry stays valid and can be
// restored again later.
void CHpgl2::restoreLineType(bool absolute) {
    Hpgl2LineFill& l = m_lineFill;
    if (l.lineType != 999 || !m_savedLineType.saved) return;
    const Hpgl2SavedLineType& t = m_savedLineType;
    l.lineType = absolute && t.type < 0 ? -t.type : t.type;
    l.patternLength = t.length, l.patternMode = t.mode, l.dashOffset = t.offset;
    applyLineAttributes();
}

int32_t CHpgl2::opLT() {
    uint8_t t = 0;
    Hpgl2LineFill& l = m_lineFill;
    if (scanTerminator(t)) {
        // The type kept for LT99 starts its pattern afresh.
        if (l.lineType != 999) m_savedLineType = {true, l.lineType, l.patternLength, l.patternMode, 0};
        l.lineType = 999, l.patternLength = 4, l.patternMode = 0, l.dashOffset = 0;
        applyLineAttributes();
        return 1;
    }
    int32_t type = 0;
    if (!scanInt16(type)) return 1;
    // Tested ahead of the range check, which would otherwise reject 99.
    if (type == 99) {
        scanTerminator(t);
        restoreLineType(true);
        return 1;
    }
    if (type < -8 || type > 8) return 1;
    // Length and mode start from the current values, so an instruction with only a type keeps
    // them. They are read into locals, and a rejected instruction leaves the line as it was.
    double length = l.patternLength;
    int32_t mode = l.patternMode;
    if (scanSeparator()) {
        if (!scanReal16(length) || length < 0) return 1;
        if (scanSeparator()) {
            if (!scanInt16(mode)) return 1;
            if (!((mode == 0 && length <= 100) || mode == 1)) return 1;
        }
    }
    scanTerminator(t);
    // A pattern length of 0 ends the job where the dashes are made.
    setLineType(type, length, mode, 0);
    return 1;
}

// Defines the segments of one line type from up to 20 values. Without parameters all user
// definitions are cleared, and with an index alone just that one.
int32_t CHpgl2::opUL() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    if (scanTerminator(t)) {
        for (Hpgl2LineFill::UserLineType& u : m_lineFill.user) u.count = 0;
        return 1;
    }
    int32_t index = 0;
    if (!scanInt16(index)) return 1;
    index = std::abs(index);
    if (index < 1 || index > 8) return 1;
    Hpgl2LineFill::UserLineType& u = m_lineFill.user[index - 1];
    double values[20];
    int32_t n = 0;
    while (n < 20 && scanSeparator()) {
        if (!scanReal16(values[n])) break;
        if (values[n] < 0) return 1;
        ++n;
    }
    if (n == 0) {
        u.count = 0;
        return 1;
    }
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += values[i];
    // A sum of 0 cannot be turned into fractions. The terminator is also required before anything
    // is stored, so a list with a 21st value leaves the old definition untouched.
    if (sum == 0 || !scanTerminator(t)) return 1;
    u.count = n;
    // Stores shares of the total, matching the built-in tables: 10, 30 becomes 0.25, 0.75.
    for (int32_t i = 0; i < n; ++i) u.segments[i] = values[i] / sum;
    // The painter holds a copy of the dashes, so a pattern in use has to be applied again to show
    // the change.
    if (std::abs(m_lineFill.lineType) == index) applyLineAttributes();
    return 1;
}

// Keeps the anchor twice: as given, for recomputeAnchor, and in plotter units for patterns and
// hatching. Without parameters it goes to the user origin when scaling is on, otherwise to the
// plotter origin.
int32_t CHpgl2::opAC() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    if (scanTerminator(t)) {
        m_anchorGiven = {0, 0};
        m_anchor = {0, 0};
        if (m_config.scaled) userToPlotter(m_anchor, false);
        return 1;
    }
    double x = 0, y = 0;
    if (!scanNumber(x) || !scanSeparator() || !scanNumber(y)) return 1;
    scanTerminator(t);
    m_anchorGiven = {x, y};
    m_anchor = {x, y};
    userToPlotter(m_anchor, false);
    return 1;
}

// Converts again from the coordinates as given and not from the last result, so repeated calls do
// not compound.
void CHpgl2::recomputeAnchor() {
    m_anchor = m_anchorGiven;
    userToPlotter(m_anchor, false);
}

// Stores the fill type and its parameters without touching the painter; applyFillPaint and
// hatchFill read them later. Parameters left out keep their earlier values.
int32_t CHpgl2::opFT() {
    uint8_t t = 0;
    Hpgl2LineFill& l = m_lineFill;
    if (scanTerminator(t)) {
        l.fillType = 1;
        return 1;
    }
    int32_t type = 0;
    if (!scanInt16(type)) return 1;
    double v = 0;
    if (type == 1 || type == 2) {
        // Types 1 and 2 use no parameters; up to two are read past and discarded.
        if (scanSeparator() && scanNumber(v) && scanSeparator()) scanNumber(v);
    } else if (type == 3 || type == 4) {
        // Types 3 and 4 keep separate spacing and angle. Kind 0 means the default of 1 percent of
        // the P1-P2 distance, kind 1 a spacing in user units and kind 2 one in plotter units.
        Hpgl2LineFill::Hatch& h = l.hatch[type - 3];
        double spacing = 0;
        if (scanSeparator() && scanNumber(spacing)) {
            if (spacing < 0) return 1;
            if (spacing == 0) {
                h.kind = m_config.scaled ? 0 : 2;
                h.spacing = m_config.scaled ? 0 : p1p2Distance() / 100;
            } else if (m_config.scaled) {
                h.kind = 1;
                h.spacing = spacing;
            } else {
                double fx = 1, fy = 1;
                plotSizeFactors(fx, fy);
                h.kind = 2;
                h.spacing = spacing * fx;
            }
            double angle = 0;
            if (scanSeparator() && scanNumber(angle)) {
                if (angle < 0) return 1;
                // Whole turns are removed and degrees turned into radians: 405 becomes 45, stored
                // as about 0.785.
                h.angle = std::fmod(angle, 360.0) * 0.017453292519943295;
            }
        } else if (h.kind != 0) {
            if (h.spacing <= 0) fail(kPlace, "Illegal hatch spacing", __LINE__);
            h.kind = m_config.scaled ? 1 : 2;
        }
    } else if (type == 10 || type == 11 || type == 21 || type == 22) {
        Hpgl2LineFill::Screen& f = l.fill;
        double first = 0, second = 0;
        const bool hasFirst = scanSeparator() && scanNumber(first);
        const bool hasSecond = hasFirst && scanSeparator() && scanNumber(second);
        // Clamping first keeps the conversion to int32_t defined for any number scanned.
        const int32_t a = int32_t(std::clamp(std::trunc(first), -1e9, 1e9));
        const int32_t b = int32_t(std::clamp(std::trunc(second), -1e9, 1e9));
        if (type == 10 && hasFirst) f.level = first;
        if (type == 11) {
            // An index outside 1 to 8 is ignored, but the fill type still changes and uses the
            // index stored earlier.
            if (hasFirst && a >= 1 && a <= 8) f.rasterFill = a;
            if (hasSecond && (b == 0 || b == 1)) f.rasterOption = b;
        }
        if (type == 21 && hasFirst) f.crossHatch = a;
        if (type == 22 && hasFirst) f.userPattern = a;
    } else {
        return 1;
    }
    scanTerminator(t);
    // Set last, so an instruction given up before this point leaves the fill type in force.
    l.fillType = type;
    return 1;
}

int32_t CHpgl2::opTR() {
    uint8_t t = 0;
    int32_t mode = 1;
    m_lineFill.dashOffset = 0;
    if (!scanTerminator(t)) {
        if (!scanInt(mode)) return 1;
        scanTerminator(t);
    }
    if (mode != 0 && mode != 1) return 1;
    m_lineFill.transparency = mode;
    applyTransparency();
    return 1;
}

// Works like the fill screens of opFT but for strokes, and takes effect at once. Without
// parameters the screen is type 0, which is solid.
int32_t CHpgl2::opSV() {
    uint8_t t = 0;
    Hpgl2LineFill::Screen& sc = m_lineFill.screen;
    int32_t type = 0;
    if (!scanTerminator(t)) {
        if (!scanInt16(type)) return 1;
        int32_t a = 0, b = 0;
        const bool hasA = scanSeparator() && scanInt16(a);
        const bool hasB = hasA && scanSeparator() && scanInt16(b);
        switch (type) {
        case 0: break;
        case 1:
            if (hasA) sc.level = a;
            break;
        case 2:
            if (hasA && a >= 1 && a <= 8) sc.rasterFill = a;
            if (hasB && (b == 0 || b == 1)) sc.rasterOption = b;
            break;
        case 21:
            if (hasA) sc.crossHatch = a;
            break;
        case 22:
            if (hasA) sc.userPattern = a;
            break;
        // An unknown type leaves before sc.type is written, so the current screen stays.
        default: return 1;
        }
        scanTerminator(t);
    }
    sc.type = type;
    applyStrokePaint();
    return 1;
}

// Defines, removes or clears raster fill patterns. No parameters removes all of them, and an index
// alone removes that one.
int32_t CHpgl2::opRF() {
    uint8_t t = 0;
    m_lineFill.dashOffset = 0;
    if (scanTerminator(t)) {
        m_rasterFills.removeAll(false);
        return 1;
    }
    scanSeparator();
    int32_t index = 0;
    if (!scanInt16(index) || index < 1 || index > 8) return 1;
    if (scanTerminator(t)) {
        m_rasterFills.remove(index);
        return 1;
    }
    int32_t width = 0, height = 0;
    if (!scanSeparator() || !scanInt16(width) || !scanSeparator() || !scanInt16(height)) return 1;
    if (width < 1 || width > 255) fail(kPlace, "RF width out of range. ", __LINE__);
    if (height < 1 || height > 255) fail(kPlace, "RF height out of range. ", __LINE__);
    // Colour mode: a pen number a pixel; otherwise a bit, rows padded to bytes.
    Pcl5PatternEntry& e = m_rasterFills.insert(index);
    e.id = index;
    e.width = width;
    e.height = height;
    e.xResolution = e.yResolution = kDeviceResolution;
    e.coloured = m_colourMode;
    e.bitsPerPixel = m_colourMode ? 8 : 1;
    e.bytesPerRow = m_colourMode ? width : (width + 7) / 8;
    // All pixels start at 0 because data that ends early relies on the rest being blank.
    e.pixels.assign(size_t(pcl5PatternDataSize(width, height, e.bitsPerPixel)), 0);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t bits = 0;
        for (int32_t x = 0; x < width; ++x) {
            int32_t v = 0;
            if (!scanSeparator() || !scanInt(v)) {
                // Cut short at a terminator the rest stays 0 (a byte of bits
                // not all read included); otherwise the pattern is dropped.
                if (!scanTerminator(t)) {
                    // The entry was inserted before its pixels were read, so it has to be taken
                    // out again. The reference e must not be used after this.
                    m_rasterFills.remove(index);
                    return 1;
                }
                // A pattern that counts as solid loses its pixels, and setPatternPaint paints an
                // entry without pixels in plain colour.
                if (pcl5PatternIsSolid(e)) e.pixels.clear();
                return 1;
            }
            uint8_t* row = e.pixels.data() + size_t(y) * size_t(e.bytesPerRow);
            if (m_colourMode) {
                row[x] = uint8_t(v);
                continue;
            }
            if (v != 0) bits |= uint8_t(0x80 >> (x & 7));
            // The bits are written after the eighth pixel or at the end of the row. For a width of
            // 10 that is at x = 7 and x = 9, the last byte keeping its low six bits 0.
            if ((x & 7) == 7 || x + 1 == width) {
                row[x >> 3] = bits;
                bits = 0;
            }
        }
    }
    scanTerminator(t);
    if (pcl5PatternIsSolid(e)) e.pixels.clear();
    return 1;
}

// Turns user-unit and default spacings into plotter units, so later changes to the scale or to P1
// and P2 no longer move them. It has to run while the scale that the spacing was given in is still
// in force.
void CHpgl2::freezeHatchSpacing() {
    for (Hpgl2LineFill::Hatch& h : m_lineFill.hatch) {
        if (h.kind == 1) {
            if (!m_config.scaled) fail(kPlace, "Scalable hatch space found while in non-scaled mode", __LINE__);
            Point p{h.spacing, 0};
            userToPlotter(p, true);
            h.spacing = std::fabs(p.x);
            h.kind = 2;
        } else if (h.spacing == 0) {
            h.spacing = p1p2Distance() / 100;
            h.kind = 2;
        }
    }
}

// Adds parallel lines at m_hatchAngle covering a box in plotter units to the current path, without
// stroking them. Returns 1 when done or when the box is too narrow to need lines, 2 when the
// spacing is below the pen width, and 3 when there would be too many lines.
int32_t CHpgl2::hatchBox(const Point& lo, const Point& hi) {
    if (m_lineFill.fillType != 3 && m_lineFill.fillType != 4)
        fail(kPlace, "do hatch called, but not in hatching mode", __LINE__);
    const Hpgl2LineFill::Hatch& h = m_lineFill.hatch[m_lineFill.fillType == 4 ? 1 : 0];
    m_lineFill.dashOffset = 0;
    if (hi.x - lo.x <= 1e-5) return 1;
    double s = 0;
    if (h.kind == 0) {
        s = p1p2Distance() / 100;
    } else if (h.kind == 1) {
        if (!m_config.scaled) fail(kPlace, "Hatch spacing is user units, but HPGL2 state not scaled", __LINE__);
        Point p{h.spacing, 0};
        userToPlotter(p, true);
        s = std::fabs(p.x);
    } else {
        s = h.spacing;
    }
    if (!(s > 0)) fail(kPlace, "Hatch step must be > 0", __LINE__);
    if (s < penWidthPlotter()) return 2;
    const double cs = std::cos(m_hatchAngle), sn = std::sin(m_hatchAngle);
    // Corners turned by minus the angle: lines run along the first axis.
    double a0 = 1e300, a1 = -1e300, c0 = 1e300, c1 = -1e300;
    for (const Point& q : {lo, hi, Point{lo.x, hi.y}, Point{hi.x, lo.y}}) {
        // At 90 degrees this gives a = y and c = -x: a runs along the lines and c across them.
        const double a = q.x * cs + q.y * sn, c = -q.x * sn + q.y * cs;
        a0 = std::min(a0, a), a1 = std::max(a1, a), c0 = std::min(c0, c), c1 = std::max(c1, c);
    }
    // Lines start on the anchor corner's grid, and a patterned line's
    // pattern starts on it along the lines.
    const double aa = m_anchor.x * cs + m_anchor.y * sn, ca = -m_anchor.x * sn + m_anchor.y * cs;
    if (m_lineFill.lineType != 0 && m_lineFill.lineType != 999) {
        // Both ends move outward to whole pattern lengths from the anchor. With a length of 100
        // and the anchor at 0, a start of 30 moves to 0 and one of -30 to -100. The overshoot is
        // cut off by the clip that hatchFill sets.
        const double L = patternLengthPlotter();
        if (a0 < aa) {
            a0 = a0 + std::fmod(aa - a0, L) - L;
        } else if (a0 > aa) {
            a0 = a0 - std::fmod(a0 - aa, L);
        }
        a1 = a1 - std::fmod(a1 - a0, L) + 1.5 * L;
    }
    // The first line snaps to an even number of steps from the anchor, at or before the box edge.
    // With a spacing of 10 and the anchor at 0, an edge of 35 starts at 20 and one of -5 at -20.
    const double period = 2 * s;
    if (c0 < ca) {
        c0 = c0 + std::fmod(ca - c0, period) - period;
    } else if (c0 > ca) {
        c0 = c0 - std::fmod(c0 - ca, period);
    }
    // The two extra lines make up for the rounding. From 20 to 95 in steps of 10 this gives 8 + 2
    // = 10 lines, the last at 110, beyond the edge.
    const double count = std::trunc(std::fabs(c1 - c0) / s + 0.5) + 2;
    // Past this the lines would be finer than any page shows.
    if (!(count <= 100000)) return 3;
    IPcl5Path& p = path();
    const Matrix m = pathMatrix();
    for (int64_t k = 0; k < int64_t(count); ++k) {
        const double c = c0 + double(k) * s;
        // Turns the end points back by the hatch angle, undoing the rotation used for the corners.
        p.moveTo({a0 * cs - c * sn, a0 * sn + c * cs}, m, true);
        p.lineTo({a1 * cs - c * sn, a1 * sn + c * cs}, m, true, true);
    }
    return 1;
}

// Fills an area, given in the path's transformed coordinates, with one or two sets of lines. It
// replaces the painter's path, paint and clip while it works, so the order of the steps matters.
void CHpgl2::hatchFill(const KPL::shared_ptr<IPcl5Path>& area, int32_t method) {
    if (m_lineFill.fillType != 3 && m_lineFill.fillType != 4)
        fail(kPlace, "hatchfill invoked, but HPGL2 state is not doing hatched fills", __LINE__);
    if (!area) fail(kPlace, "Null path to hatch fill", __LINE__);
    COrvoPainter& painter = m_device.painter();
    const KPL::RectTmpl<double> box = area->getBounds(true);
    if (box.width <= 0) return;
    Matrix inverse = pathMatrix();
    if (!inverse.invert()) fail(kPlace, "Can't calculate CTM inverse", __LINE__);
    Point lo{1e300, 1e300}, hi{-1e300, -1e300};
    // All four corners go back through the inverse, since under a rotated plot any of them may be
    // the extreme one.
    for (const Point& q : {Point{box.x, box.y}, Point{box.x + box.width, box.y}, Point{box.x, box.y + box.height},
                           Point{box.x + box.width, box.y + box.height}}) {
        const Point u = inverse.transform(q);
        lo = {std::min(lo.x, u.x), std::min(lo.y, u.y)};
        hi = {std::max(hi.x, u.x), std::max(hi.y, u.y)};
    }
    // Taken before the path is replaced, so the current point can be put back afterwards.
    const Point before = currentPathPoint();
    const int32_t rule = method == 16 ? 1 : 0;
    // The area is cleared to plain white under its lines.
    KPL::IKPLClassFactory* f = m_device.factory();
    painter.state().setPaint(Pcl5PaintRecord());
    painter.state().setColor(
        KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1.0, 1.0));
    painter.fillPath(rule, area);
    // Replaces the white used for clearing with the pen's colour and screen before the lines are
    // drawn.
    applyStrokePaint();
    painter.pushClipPath(area);
    // Starts an empty path so that only hatch lines are stroked, and not what had been gathered
    // before.
    painter.state().setPath(IPcl5Path::create(f));
    path().moveTo(before, pathMatrix(), true);
    const uint8_t rop = painter.getRop();
    painter.setRop(252);
    try {
        m_hatchAngle = m_lineFill.hatch[m_lineFill.fillType == 4 ? 1 : 0].angle;
        int32_t r = hatchBox(lo, hi);
        if (r == 3 && m_lineFill.fillType == 4) fail(kPlace, "Cross hatching should not be degenerate", __LINE__);
        // Lines closer than the pen is wide would cover the area anyway, so it is filled once
        // instead.
        if (r == 2 || r == 3) {
            // Solid in the selected pen's colour, whatever screen the lines had.
            applyStrokePaint(true);
            painter.fillPath(rule, area);
            applyStrokePaint();
        } else {
            if (m_lineFill.fillType == 4) {
                // Type 4 adds a second set at a right angle to the same path, so both sets are
                // drawn by one stroke.
                m_hatchAngle = std::fmod(m_hatchAngle + M_PI / 2, 2 * M_PI);
                if (hatchBox(lo, hi) != 1) fail(kPlace, "Cross hatching should not be degenerate", __LINE__);
            }
            const uint8_t pen = m_penDown;
            // The pen counts as down for this stroke, whatever the plot's own pen state, which is
            // put back right after.
            m_penDown = 1;
            strokePath();
            m_penDown = pen;
        }
    } catch (...) {
        // Rethrows only after restoring the raster operation and popping the clip, so that a
        // failure leaves no extra clip on the painter.
        painter.setRop(rop);
        painter.popClipPath();
        throw;
    }
    painter.setRop(rop);
    painter.popClipPath();
    // Drops the hatch lines, so later drawing goes on from the old current point with a clean
    // path.
    painter.state().setPath(IPcl5Path::create(f));
    path().moveTo(before, pathMatrix(), true);
}

}  // namespace TulnOrvo
