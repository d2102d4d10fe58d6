// HP-GL/2 labels: the label group and its commands, the label matrices that
// size, slant and turn characters about the pen, and LB and CP drawing with
// the stick and arc fonts (see hpgl2state.h). The label text is read up to
// the terminator so that its bytes are never taken as mnemonics, also while
// labels are suppressed.
#include <algorithm>
#include <cmath>

#include "fontlibrary.h"
#include "hpgl2state.h"
#include "kplerror.h"
#include "orvofontbitmap.h"
#include "orvofontintellifont.h"
#include "orvofontlineprinter.h"
#include "orvofonttruetype.h"
#include "orvofonttype3.h"
#include "pcl5fontsel.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\hpgl2fonts";
// There are 1016 plotter units to the inch and 72 points, so a 12 point em is 169.33 plotter
// units.
constexpr double kPointsToPlotter = 1016.0 / 72;
constexpr int32_t kBackspace = 8, kTab = 9, kLineFeed = 10, kReturn = 13, kShiftOut = 14, kShiftIn = 15;
constexpr size_t kChunk = 1024;

using Matrix = KPL::CTransformMatrix<double>;
using Point = KPL::PointTmpl<double>;

// The device lays characters in 1/7200 inch; the page transformation gives 1/96.
constexpr double kToUnits = 7200.0 / 96;

// Drops the translation, for matrices that are to size and turn vectors and not to place points.
Matrix linear(const Matrix& m) { return Matrix(m.xx, m.xy, m.yx, m.yy, 0, 0); }

// Vectors are rows multiplied from the left, so in Matrix::product(a, b) as used below a is
// applied first and b second.
Point linear(const Matrix& m, const Point& v) { return {v.x * m.xx + v.y * m.yx, v.x * m.xy + v.y * m.yy}; }

// The finite test also turns away NaN and infinity, which a comparison with 0 alone would let
// through.
bool invertible(const Matrix& m) {
    const double det = m.xx * m.yy - m.xy * m.yx;
    return std::isfinite(det) && det != 0;
}

// Divides by the determinant without testing it, so the matrix has to pass invertible() first.
Matrix inverseLinear(const Matrix& m) {
    const double det = m.xx * m.yy - m.xy * m.yx;
    return Matrix(m.yy / det, -m.xy / det, -m.yx / det, m.xx / det, 0, 0);
}

}  // namespace

void CHpgl2::labelDefaults() {
    m_label = Hpgl2Label();
}

// A different registry makes both fonts undecided again, since their selections came from the old
// one. The unit is held at 1 or more because charAdvance divides by it. The text state is kept as
// a plain pointer and may be null.
void CHpgl2::setFonts(const KPL::shared_ptr<CPcl5FontRegistry>& registry, int32_t pclUnit, bool twoByte,
                      Pcl5TextState* text) {
    if (registry.get() != m_registry.get())
        for (Hpgl2Label::Font& f : m_label.font) f.chosen = 0;
    m_registry = registry;
    m_text = text;
    m_pclUnit = std::max(1, pclUnit);
    m_twoByte = twoByte;
}

// Makes sure the active font is decided and, if it is a PCL font, installed in the graphics state.
// In Font::chosen 0 is undecided, 1 is the built-in stick or arc font and 2 is a PCL font from the
// registry; a selected.state of 2 means installed. Returns false if the registry finds no font.
bool CHpgl2::selectLabelFont() {
    Hpgl2Label::Font& f = m_label.font[m_label.active];
    if (f.chosen == 2) {
        // A font the emulation deleted since is chosen again by its characteristics.
        const KPL::shared_ptr<CPcl5Font> font = labelPclFont();
        const IPcl5UnderlyingFont* u = font ? font->underlying().get() : nullptr;
        auto among = [u](const std::vector<KPL::shared_ptr<IPcl5UnderlyingFont>>& fonts) {
            return std::any_of(fonts.begin(), fonts.end(), [u](const auto& x) { return x.get() == u; });
        };
        // The registry is reached only when u is set, and labelPclFont gives no font without a
        // registry, so a null m_registry is not followed here.
        if (!u || !(among(m_registry->residentFonts()) || among(m_registry->softFonts()))) f.chosen = 0;
    }
    if (!chooseLabel(f)) return false;
    // The stick and arc fonts are drawn here; a PCL font is installed in the graphics state unless it is.
    if (f.chosen == 2 && f.selected.state != 2) {
        const Pcl5SelectedFont& s = f.selected;
        m_device.painter().state().setFont(m_registry->getFont(s),
                                           Matrix(s.size * kPointsToPlotter, 0, 0, s.size * kPointsToPlotter, 0, 0));
    }
    recordInstalledLabelFont();
    return true;
}

// Decides between the built-in fonts and the registry, and leaves a decided record alone. On
// failure the record stays at 0, so the next label tries again.
bool CHpgl2::chooseLabel(Hpgl2Label::Font& f) {
    if (f.chosen != 0) return true;
    const bool typeface = f.typeface == 48 || f.typeface == 50 || f.strokeWeight >= 4;
    // The style test depends on the spacing: with spacing 0 only style 1 rules out the built-in
    // font, with spacing 1 any style but 0 does. Typeface 48 with spacing 0 and style 1 therefore
    // goes to the registry.
    const bool style = f.spacing == 0 ? f.style != 1 : f.spacing == 1 ? f.style == 0 : true;
    const bool set = f.symbolSet == 5 || f.symbolSet == 21 || f.symbolSet == 277 || f.symbolSet == 522;
    // Typeface, style and symbol set must all suit the built-in fonts. Typeface 4362 at weight 4
    // passes the weight test but is still sent to the registry. Without a registry the built-in
    // fonts serve for everything.
    if ((typeface && !(f.typeface == 4362 && f.strokeWeight == 4) && style && set) || !m_registry) {
        f.chosen = 1;
        return true;
    }
    if (!chooseLabelFont(f, f.selected)) return false;
    f.chosen = 2;
    // State 0 makes selectLabelFont install the new font even if the record's previous one was
    // installed.
    f.selected.state = 0;
    return true;
}

// Makes PCL fonts undecided again: those with the given serial, or all of them when serial is -2.
// The label group is a parameter, so a group other than m_label can be treated the same way.
// Records on the built-in fonts are left as they are.
void CHpgl2::dropLabelFonts(Hpgl2Label& label, int32_t serial) {
    for (Hpgl2Label::Font& f : label.font) {
        if (f.chosen != 2 || !(serial == -2 || f.selected.serial == serial)) continue;
        f.chosen = 0;
        f.selected.valid = f.selected.selectionKind = f.selected.state = 0;
    }
}

// The flag makes the next SD or AD drop the chosen font even if it changes no characteristic; see
// fontCommand.
void CHpgl2::unconfirmLabelFonts(Hpgl2Label& label) {
    for (Hpgl2Label::Font& f : label.font) f.unconfirmed = true;
}

bool CHpgl2::reselectLabelFonts() {
    // The active font first, as the store's change would have it.
    return chooseLabel(m_label.font[m_label.active]) && chooseLabel(m_label.font[m_label.active == 0 ? 1 : 0]);
}

// Keeps the installed marks in step with the graphics state, which holds one font at a time.
// Marking a PCL label font as installed takes the mark from the other label font and from both PCL
// text fonts, so none of them is wrongly believed to be in place.
void CHpgl2::recordInstalledLabelFont() {
    Hpgl2Label::Font& f = m_label.font[m_label.active];
    f.selected.state = 2;
    // The stick and arc fonts do not go into the graphics state, so the marks of the other fonts
    // stay true.
    if (f.chosen == 1) return;
    Hpgl2Label::Font& other = m_label.font[m_label.active == 0 ? 1 : 0];
    if (other.chosen != 1) other.selected.state = 0;
    if (!m_text) return;
    m_text->fonts[0].selectedFont.state = m_text->fonts[1].selectedFont.state = 0;
    Pcl5PsFontState& ps = m_text->psFont;
    // The length is cut to the size of the destination, which keeps the copy below inside ps.key.
    ps.keyLength = std::min<uint32_t>(f.selected.keyLength, sizeof ps.key);
    std::copy(f.selected.key, f.selected.key + ps.keyLength, ps.key);
    ps.size = f.selected.size;
    ps.xScale = ps.yScale = kPointsToPlotter;
}

// Clearing the mark makes selectLabelFont install the PCL font again before the next label. With
// keepStick, records on a built-in font keep theirs.
void CHpgl2::clearInstalledLabelFonts(bool keepStick) {
    for (Hpgl2Label::Font& f : m_label.font)
        if (!(keepStick && f.chosen == 1)) f.selected.state = 0;
}

// Asks the registry for the font closest to the record's characteristics. The chosen selection is
// written only on success, so a failed search leaves the caller's old one intact; errors other
// than a missing symbol set go on to the caller.
bool CHpgl2::chooseLabelFont(const Hpgl2Label::Font& f, Pcl5SelectedFont& chosen) {
    Pcl5FontCriteria c;
    c.symbolSet = uint32_t(f.symbolSet);
    c.spacing = uint32_t(f.spacing);
    c.pitch = f.pitch;
    c.height = f.height;
    c.style = uint32_t(f.style);
    c.strokeWeight = f.strokeWeight;
    c.typeface = uint32_t(f.typeface);
    c.exclude_bitmap = f.excludeBitmap;
    try {
        m_registry->selectByCharacteristics(c, 300);
    } catch (const KPL::CKPLError& e) {
        if (e.getErrorCode() != KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND) throw;
        // A symbol set the printer lacks prints as Roman-8, as PCL text does.
        c.symbolSet = 277;
        m_registry->selectByCharacteristics(c, 300);
    }
    if (!c.selectedFont.valid) return false;
    chosen = c.selectedFont;
    return true;
}

// Returns null for a built-in or undecided font, without a registry, and for a font the registry
// no longer finds. Callers have to test the result even after a selection succeeded.
KPL::shared_ptr<CPcl5Font> CHpgl2::labelPclFont() {
    const Hpgl2Label::Font& f = m_label.font[m_label.active];
    if (f.chosen != 2 || !m_registry) return nullptr;
    try {
        return m_registry->getFont(f.selected);
    } catch (const KPL::CKPLError& e) {
        if (e.getErrorCode() != KPL::KPL_ERR_FONT_NOT_FOUND) throw;
        return nullptr;
    }
}

// True for the stick font; a font that is not a PCL one and has another spacing is drawn with the
// arc font.
bool CHpgl2::labelFixed() const {
    const Hpgl2Label::Font& f = m_label.font[m_label.active];
    return f.chosen != 2 && f.spacing == 0;
}

bool CHpgl2::labelBitmap() const {
    const Hpgl2Label::Font& f = m_label.font[m_label.active];
    return f.chosen == 2 && f.selected.bitmap != 0;
}

// The em size in points. The stick font is sized by its pitch: at 9 characters to the inch the em
// is 108 / 9 = 12 points, and its advance of two thirds of an em is 8 points, which is 1/9 inch. A
// pitch near 0 gives a huge size instead of a division by zero.
double CHpgl2::labelSizePoints() const {
    const Hpgl2Label::Font& f = m_label.font[m_label.active];
    if (f.chosen == 2) return f.selected.size;
    if (f.spacing != 0) return f.height;
    return f.pitch <= 1e-5 ? 2147483647.0 : 108 / f.pitch;
}

namespace {

// One measurement of the device with the label font in the graphics state,
// at s label units to the em (label space, y up); the installed font and its
// matrix come back after it.
template <class F>
void measureLabelFont(COrvoDevice& device, const KPL::shared_ptr<CPcl5Font>& font, double s, F&& measure) {
    IPcl5GraphicsState& state = device.painter().state();
    KPL::shared_ptr<CPcl5Font> installed;
    // The graphics state may hold no font yet; installed then stays null and nothing is put back
    // afterwards.
    try {
        installed = state.getFont();
    } catch (const KPL::CKPLError&) {
    }
    const KPL::CTransformMatrix<double> matrix = state.getFontMatrix();
    state.setFont(font, KPL::CTransformMatrix<double>(s, 0, 0, s, 0, 0));
    // The old font has to come back on an exception too, since the installed marks in the label
    // records would otherwise no longer match the graphics state.
    try {
        measure();
    } catch (...) {
        if (installed) state.setFont(installed, matrix);
        throw;
    }
    if (installed) state.setFont(installed, matrix);
}

}  // namespace

// The distance from one character to the next in plotter units, before the label matrices and the
// extra space of ES are applied.
double CHpgl2::charAdvance(int32_t code) const {
    const double s = labelSizePoints() * kPointsToPlotter;
    if (labelPcl()) {
        const Pcl5SelectedFont& sel = m_label.font[m_label.active].selected;
        double points = 0;
        // A fixed-pitch PCL font moves by its HMI for every code, so the device is not asked.
        if (!sel.proportional && sel.hmi > 0) {
            points = sel.hmi;
        } else {
            // The device's advance; a code the font lacks (built-in fonts lack
            // the space) by the font's HMI, as in PCL text: the device's 0 would
            // run a label's words together.
            float w = 0;
            bool found = false;
            try {
                found = code >= 0 && code <= 0xFFFF && m_registry->getCharacterWidth(sel, uint16_t(code), w);
            } catch (const KPL::CKPLError& e) {
                if (e.getErrorCode() != KPL::KPL_ERR_FONT_NOT_FOUND) throw;
            }
            // The HMI stands in first and is replaced only when the registry knows the code's
            // width and the font can be had.
            points = sel.hmi;
            const KPL::shared_ptr<CPcl5Font> font = found ? const_cast<CHpgl2&>(*this).labelPclFont() : nullptr;
            if (font) {
                double dx = 0, dy = 0;
                measureLabelFont(m_device, font, sel.size,
                                 [&] { m_device.getCharacterAdvance(uint16_t(code), dx, dy); });
                points = dx;
            }
        }
        // Rounded to the PCL unit as PCL text advances are.
        const double unit = m_pclUnit;
        // Points times 100 are 1/7200 inch, the measure m_pclUnit is in. With a unit of 24, 7.25
        // points become 725 / 24 = 30.2, rounded to 30, which is 7.2 points or 101.6 plotter
        // units.
        return std::round(points * 100 / unit) * unit / 100 * kPointsToPlotter;
    }
    if (labelFixed()) return s * 2 / 3;
    const uint8_t* data = nullptr;
    size_t length = 0;
    // A code the arc font lacks has no width, so the pen stays where it is.
    if (!stickarcCharacter(false, code, data, length) || length == 0) return 0;
    return data[0] * s / 48 * 0.885 * 0.7;
}

// The character's box relative to the pen, in plotter units with y up and before the label
// matrices. The built-in fonts use fixed proportions of the em, while PCL glyphs are measured on
// the device and cached.
CHpgl2::Cell CHpgl2::cell(int32_t code) const {
    const double s = labelSizePoints() * kPointsToPlotter;
    if (labelFixed()) return {0, 0, s * 4 / 9, s * 0.9605 * 2 / 3};
    // The arc font's cell is its advance by the capital height.
    if (!labelPcl()) return {0, 0, charAdvance(code), s * 36 / 48 * 0.885};
    const Pcl5SelectedFont& sel = m_label.font[m_label.active].selected;
    const std::string key = std::string(sel.key, std::min<size_t>(sel.keyLength, sizeof sel.key)) + "/" +
                            std::to_string(sel.size);
    // The cache holds boxes of one font at one size; a change of either empties it.
    if (key != m_cellFont) m_cellFont = key, m_cells.clear();
    for (const auto& [c, box] : m_cells)
        if (c == code) return box;
    // Used when the device reports no box, as for a space: as wide as the advance and without
    // height.
    Cell box{0, 0, charAdvance(code), 0};
    CHpgl2& self = const_cast<CHpgl2&>(*this);
    const KPL::shared_ptr<CPcl5Font> font = self.labelPclFont();
    // The device's glyph box at the label's size, taken from the current point.
    if (font && code >= 0 && code <= 0xFFFF) {
        // The lower limit for bitmap fonts matches pclShow, so the box measured is that of the
        // glyph shown.
        const double em = (labelBitmap() ? std::max(0.25, sel.size) : sel.size) * kPointsToPlotter;
        // The negative size marks a box the device did not fill in; it fails the test below and
        // the fallback stays.
        KPL::RectTmpl<double> b(0, 0, -1, -1);
        KPL::PointTmpl<double> at;
        measureLabelFont(m_device, font, em, [&] {
            IPcl5GraphicsState& state = m_device.painter().state();
            at = state.getPath()->getCurrentPoint(state.getTransform());
            m_device.getCharacterBounds(b, uint16_t(code));
        });
        // The device's box lies at the current point, so that point is subtracted to make the
        // cached box usable anywhere.
        if (b.width > 0 || b.height > 0) box = {b.x - at.x, b.y - at.y, b.x + b.width - at.x, b.y + b.height - at.y};
    }
    // A bounded cache: labels of many codes measure again.
    if (m_cells.size() < 512) m_cells.push_back({code, box});
    return box;
}

double CHpgl2::cellWidth(int32_t code) const {
    const Cell c = cell(code);
    return c.x1 - c.x0;
}

double CHpgl2::cellHeight() const {
    // The capitals: 32 of the stick font's 48 units, 36 of the arc font's; the M of a PCL font.
    const Cell c = cell('M');
    return c.y1 - c.y0;
}

double CHpgl2::lineStep() const {
    const double s = labelSizePoints() * kPointsToPlotter;
    const bool across = m_label.textPath == 0 || m_label.textPath == 2;
    if (labelPcl()) return across ? s * 1.2 : s;
    if (labelFixed()) return across ? s * 0.9605 * 4 / 3 : s * 2 / 3 * 4 / 3;
    return across ? s * 1.33 : s;
}

// The step from one character to the next on the vertical text paths 1 and 3, where the
// character's own advance is not used.
double CHpgl2::charStep() const {
    const double s = labelSizePoints() * kPointsToPlotter;
    if (labelPcl()) return s * 0.9;
    return labelFixed() ? s * 0.9605 : s * 0.95;
}

// The extra space is a fraction of the advance: an extraChar of 0.5 makes a space one and a half
// times as wide. Tabs, backspaces and CP count in this width.
double CHpgl2::spaceWidth() const { return charAdvance(' ') * (1 + m_label.extraChar); }

// Works out three matrices from the label commands: glyph shapes the characters, advance moves the
// pen between them, and direction places the label, its lines and its tab stops. Size, slant,
// direction and plot size are multiplied in that order. It has to run before a label is drawn and
// again when the active font changes, as the size factors depend on the font's cell.
void CHpgl2::labelMatrices() {
    Hpgl2Label& l = m_label;
    if (!selectLabelFont()) {
        l.suppressed = true;
        return;
    }
    l.sizeFactor = 1;
    // The plot-size factors are for unscaled plots only: under SC they are an error.
    Matrix plotSize;
    if (!m_config.scaled) {
        double fx = 1, fy = 1;
        plotSizeFactors(fx, fy);
        plotSize = Matrix(fx, 0, 0, fy, 0, 0);
    }
    // Without a size, slant or direction command the plot-size factors are all there is.
    if (l.sizeMode == 0 && l.slant == 0 && l.directionMode == 0) {
        l.glyph = l.advance = l.direction = m_config.scaled ? Matrix() : plotSize;
        l.suppressed = !invertible(l.glyph);
        return;
    }
    const Point p = currentPathPoint();
    // Written as a negated test so that NaN fails it too. A point that far out marks the position
    // as lost, and opLB and opCP then draw nothing.
    if (!(std::fabs(p.x) <= 1e10 && std::fabs(p.y) <= 1e10)) {
        m_lost = true;
        return;
    }
    Matrix g, a, d;
    if (l.sizeMode != 0) {
        double w = l.width, h = l.height;
        // SR gives percentages of the P1 to P2 distance, turned here into centimetres: 0.01 / 400
        // is 2.5e-5. A width of 0.75 over 10000 units is 0.1875 cm, or 75 plotter units. If P2
        // lies left of or below P1 the size turns negative and mirrors the character.
        if (l.sizeMode == 2) {
            w *= (m_config.p2.x - m_config.p1.x) * 2.5e-5;
            h *= (m_config.p2.y - m_config.p1.y) * 2.5e-5;
        }
        const double ch = cellHeight();
        const double cw = labelFixed() ? cellWidth(' ') : ch * (labelPcl() ? 0.74 : 0.54);
        Matrix size;
        // A cell of almost no size cannot be scaled to the wanted one; the matrix then stays as
        // constructed and sizeFactor stays 1.
        if (cw >= 1e-5 && ch >= 1e-5) {
            // Sizes are in centimetres and a centimetre is 400 plotter units, so SI with a height
            // of 0.27 aims at capitals 108 units high.
            double sx = w * 400 / cw, sy = h * 400 / ch;
            // Fixed glyphs keep their proportions.
            if (fixedGlyphs()) sx = sy = labelFixed() ? std::fabs(sx) : std::fabs(sy);
            size = Matrix(sx, 0, 0, sy, 0, 0);
            // The smaller of the two scales goes into the stroke width of the stick and arc fonts
            // in printChunk.
            l.sizeFactor = std::min(std::fabs(size.xx), std::fabs(size.yy));
        }
        g = a = d = size;
    }
    const bool upright = fixedGlyphs();
    if (l.slant != 0 && !upright) {
        // Moves a point to the right by slant times its height: at a slant of 0.5 a point 100
        // units up moves 50. The direction matrix is left out, so line feeds and label origins are
        // not slanted.
        const Matrix shear(1, 0, l.slant, 1, 0, 0);
        g = Matrix::product(g, shear);
        a = Matrix::product(a, shear);
    }
    if (l.directionMode != 0) {
        double run = l.run, rise = l.rise;
        // DR gives run and rise as percentages of the P1 to P2 distances, so the angle follows the
        // shape of that frame.
        if (l.directionMode == 2) {
            run *= (m_config.p2.x - m_config.p1.x) * 0.01;
            rise *= (m_config.p2.y - m_config.p1.y) * 0.01;
        }
        double angle = std::atan2(rise, run) * 57.29577951308232;
        if (angle < 0) angle += 360;
        // Adding 360 to a tiny negative angle can round to exactly 360, which has to become 0 for
        // the tests below.
        if (angle >= 360) angle -= 360;
        double c = std::cos(angle * 0.017453292519943295), s = std::sin(angle * 0.017453292519943295);
        // Quarter turns get exact values, since the computed cosine of 90 degrees is not quite 0
        // and would leave the text slightly skewed.
        if (angle == 0) c = 1, s = 0;
        if (angle == 90) c = 0, s = 1;
        if (angle == 180) c = -1, s = 0;
        if (angle == 270) c = 0, s = -1;
        const Matrix turn(c, s, -s, c, 0, 0);
        g = Matrix::product(g, turn);
        a = Matrix::product(a, turn);
        d = Matrix::product(d, turn);
        // Fixed glyphs stay upright in quarter turns while the line follows the direction.
        const double nearest = std::round(angle / 90) * 90;
        if (upright && std::fabs(angle - nearest) > 1e-5) {
            // Turns the glyph alone back to the nearest quarter. At 30 degrees it goes back by 30
            // and stands upright; at 60 degrees it goes on by 30 and stands at 90. The advance and
            // direction matrices keep the true angle.
            const double back = (angle <= 45 || angle >= 315 ? -angle
                                 : angle <= 135             ? 90 - angle
                                 : angle <= 225             ? 180 - angle
                                                            : 270 - angle) *
                                0.017453292519943295;
            g = Matrix::product(g, Matrix(std::cos(back), std::sin(back), -std::sin(back), std::cos(back), 0, 0));
        }
    }
    if (!m_config.scaled) {
        g = Matrix::product(g, plotSize);
        a = Matrix::product(a, plotSize);
        d = Matrix::product(d, plotSize);
    }
    l.glyph = g, l.advance = a, l.direction = d;
    // A label that would collapse to a line or a point is not drawn. The test also protects
    // tabOrBackspace, which inverts the direction matrix.
    l.suppressed = !invertible(g) || !invertible(d);
}

// Moves the pen by a vector in label space; the false makes the move relative. A zero vector adds
// nothing to the path.
void CHpgl2::labelMove(const Point& v, const Matrix& m) {
    if (v.x == 0 && v.y == 0) return;
    path().moveTo(linear(m, v), pathMatrix(), false);
}

void CHpgl2::lineFeed(double lines) {
    const double f = (1 + m_label.extraLine) * lineStep() * (m_label.lineFeed == 0 ? -1 : 1) * lines;
    Point v;
    switch (m_label.textPath) {
        case 0: v = {0, f}; break;
        case 1: v = {f, 0}; break;
        case 2: v = {0, -f}; break;
        default: v = {-f, 0}; break;
    }
    v = linear(m_label.direction, v);
    // The carriage-return point moves along, so a later return goes to the start of the new line.
    m_carriageReturn.x += v.x;
    m_carriageReturn.y += v.y;
    path().moveTo(v, pathMatrix(), false);
}

// Works in label space measured from l.start, where printChunk began the text, so tab stops follow
// a turned label. The four text paths share one scheme with the axis or the sign changed. Relies
// on a direction matrix that can be inverted.
void CHpgl2::tabOrBackspace(bool tab) {
    const Hpgl2Label& l = m_label;
    const Point c = currentPathPoint();
    const Point q = linear(inverseLinear(l.direction), {c.x - l.start.x, c.y - l.start.y});
    const double sp = spaceWidth(), lx = (1 + l.extraChar) * lineStep();
    Point to = q;
    switch (l.textPath) {
        case 0:
            if (!tab) {
                // A backspace that would reach or pass the start of the text does nothing.
                if (q.x - sp > 0) to.x = q.x - sp;
            } else {
                // Stops lie 8 spaces apart. With a space of 100 and the pen at 250, trunc(250 /
                // 800) + 1 gives the stop at 800. The 1e-5 lets a pen that rounding left just
                // short of a stop go on to the next one. A space without width sends the tab to
                // the start and avoids a division by zero.
                to.x = q.x < 0 || sp <= 0 ? 0 : (std::trunc(q.x / (8 * sp) + 1e-5) + 1) * 8 * sp;
            }
            break;
        case 2:
            if (!tab) {
                if (q.x + sp < 0) to.x = q.x + sp;
            } else {
                to.x = q.x > 0 || sp <= 0 ? 0 : -(std::trunc(-q.x / (8 * sp) + 1e-5) + 1) * 8 * sp;
            }
            break;
        case 1:
            if (!tab) {
                if (q.y + lx < 0) to.y = q.y + lx;
            } else {
                to.y = q.y > 0 || lx <= 0 ? 0 : -(std::trunc(-q.y / (8 * lx) + 1e-5) + 1) * 8 * lx;
            }
            break;
        default:
            if (!tab) {
                if (q.y - lx > 0) to.y = q.y - lx;
            } else {
                to.y = q.y < 0 || lx <= 0 ? 0 : (std::trunc(q.y / (8 * lx) + 1e-5) + 1) * 8 * lx;
            }
            break;
    }
    labelMove({to.x - q.x, to.y - q.y}, l.direction);
}

// Reads the next part of the label: up to kChunk codes to print, or a lone carriage return or line
// feed. It clears continues at the terminator and at the end of input, and returns 0 only when the
// label has ended.
size_t CHpgl2::nextLabel(std::vector<int32_t>& codes, bool& continues, int32_t& pending) {
    codes.clear();
    const Hpgl2Label::Font& font = m_label.font[m_label.active];
    const int32_t symbolSet = font.symbolSet;
    const bool pcl = font.chosen == 2;
    const bool twoBytes = m_twoByte && (m_label.labelMode == 1 || m_label.labelMode == 3);
    while (codes.size() < kChunk) {
        // A return or line feed that ended the previous part was kept here and now comes out on
        // its own, so that opLB can handle it apart from the text.
        int32_t code = pending;
        if (code >= 0) {
            pending = -1;
        } else {
            if (m_la < 0) {
                continues = false;
                break;
            }
            code = m_la;
            advance();
            if (twoBytes) {
                // Input that ends in the middle of a two-byte code drops the half character.
                if (m_la < 0) {
                    continues = false;
                    break;
                }
                // The high byte comes first: 0x30 and 0x21 give 0x3021.
                code = code << 8 | m_la;
                advance();
            }
        }
        if (code > 254 && !m_twoByte) fail(kPlace, "chracter code out of range", __LINE__);
        if (code == m_labelTerminator) {
            // In mode 0 the terminator is printed as well as ending the label.
            if (m_terminatorMode == 0) codes.push_back(code);
            continues = false;
            break;
        }
        // The built-in fonts have their own code layout. Codes 128 to 159 are skipped, symbol set
        // 5 takes its lower half from the upper one, so 65 becomes 193, and codes from 160 up
        // become spaces in sets 5 and 21.
        if (code > 31 && !pcl) {
            if (code >= 128 && code <= 159) continue;
            if (symbolSet == 5 && code < 128) code += 128;
            else if ((symbolSet == 5 || symbolSet == 21) && code >= 160) code = 32;
        }
        // In transparent mode control codes are characters too, so returns, tabs and shifts are
        // not singled out here or in printChunk.
        if (m_label.transparent) {
            codes.push_back(code);
            continue;
        }
        if (code == kLineFeed || code == kReturn) {
            if (!codes.empty()) {
                pending = code;
            } else {
                codes.push_back(code);
            }
            break;
        }
        if (code == kBackspace || code == kTab || code == kShiftOut || code == kShiftIn) {
            codes.push_back(code);
        } else if (pcl ? pcl5CharIsPrintable(font.selected.symbolset_type, uint32_t(code)) : code >= 32) {
            codes.push_back(code);
        }
    }
    return codes.size();
}

// Collects the character's contours in plotter units from the pen, y up and before the glyph
// matrix. Returns false when there is no outline to be had, as for bitmap fonts, and true with no
// contours for a glyph that is blank; callers have to test for both.
bool CHpgl2::pclOutline(int32_t code, std::vector<std::vector<Point>>& contours) {
    contours.clear();
    const KPL::shared_ptr<CPcl5Font> font = labelPclFont();
    if (!font || code < 0 || code > 0xFFFF || labelBitmap()) return false;
    const double s = labelSizePoints() * kPointsToPlotter;
    if (auto* intellifont = dynamic_cast<CPcl5Intellifont*>(font->underlying().get())) {
        const CPcl5Intellifont::Outline* o = intellifont->outline(uint16_t(code));
        if (!o) return false;
        for (const auto& contour : o->contours) {
            contours.emplace_back();
            for (const Point& q : contour) contours.back().push_back({q.x * s, q.y * s});
        }
        return true;
    }
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    font->mapCharacter(uint16_t(code), text, glyph, approximate);
    // A downloaded TrueType font's program exists once it is finalised.
    if (glyph && dynamic_cast<const CPcl5TrueTypeFont*>(font->underlying().get())) font->finalise();
    const KPL::shared_ptr<KPL::IDOMFont> dom = glyph ? font->getDOMFont() : nullptr;
    if (!dom) return false;
    KPL::shared_ptr<KPL::IDOMPathNode> node;
    KPL::IFontLibrary::create(m_device.factory())->getGlyphOutline(node, dom->getFontSource(), 0, glyph);
    const KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = node ? node->getGeometry() : nullptr;
    if (!geometry) return true;
    // Em units, y upwards; curves flattened, enough for hatching, edges and cells.
    const Matrix t = geometry->getTransform();
    auto em = [&](const Point& q) {
        const Point u = t.transform(q);
        return Point{u.x * s, u.y * s};
    };
    constexpr int32_t kSteps = 8;
    for (const auto& figure : geometry->getFigures()) {
        if (!figure) continue;
        // The point at stays in the font's own coordinates because the curves are evaluated there;
        // em() converts what is stored.
        Point at = figure->getStartPoint();
        contours.emplace_back(1, em(at));
        std::vector<Point>& c = contours.back();
        for (const auto& segment : figure->getSegments()) {
            if (auto* line = dynamic_cast<const KPL::IDOMPolyLineSegment*>(segment.get())) {
                for (const auto& q : line->getPoints()) c.push_back(em(at = q));
            } else if (auto* cubic = dynamic_cast<const KPL::IDOMPolyBezierSegment*>(segment.get())) {
                const auto& q = cubic->getPoints();
                // Points come in threes, two controls and an end. The bound ignores an incomplete
                // group at the end of a segment instead of reading past it.
                for (size_t i = 0; i + 2 < q.size(); i += 3) {
                    for (int32_t k = 1; k <= kSteps; ++k) {
                        const double u = double(k) / kSteps, v = 1 - u;
                        c.push_back(em({v * v * v * at.x + 3 * v * v * u * q[i].x + 3 * v * u * u * q[i + 1].x +
                                            u * u * u * q[i + 2].x,
                                        v * v * v * at.y + 3 * v * v * u * q[i].y + 3 * v * u * u * q[i + 1].y +
                                            u * u * u * q[i + 2].y}));
                    }
                    // The end of this curve is the start of the next, so it is updated only after
                    // the steps have used the old one.
                    at = q[i + 2];
                }
            } else if (auto* quad = dynamic_cast<const KPL::IDOMPolyQuadraticBezierSegment*>(segment.get())) {
                const auto& q = quad->getPoints();
                for (size_t i = 0; i + 1 < q.size(); i += 2) {
                    for (int32_t k = 1; k <= kSteps; ++k) {
                        const double u = double(k) / kSteps, v = 1 - u;
                        c.push_back(em({v * v * at.x + 2 * v * u * q[i].x + u * u * q[i + 1].x,
                                        v * v * at.y + 2 * v * u * q[i].y + u * u * q[i + 1].y}));
                    }
                    at = q[i + 1];
                }
            }
        }
    }
    return true;
}

// Adds the contours to the current path at the pen, shaped by the glyph matrix.
void CHpgl2::pclCharPath(const std::vector<std::vector<Point>>& contours) {
    // Taken once before the loop, since the moves and lines below change the current point.
    const Point p = currentPathPoint();
    const Matrix pm = pathMatrix();
    IPcl5Path& path = this->path();
    for (const auto& contour : contours) {
        // A single point encloses nothing and is left out.
        if (contour.size() < 2) continue;
        for (size_t i = 0; i < contour.size(); ++i) {
            const Point v = linear(m_label.glyph, contour[i]);
            const Point q{p.x + v.x, p.y + v.y};
            i == 0 ? path.moveTo(q, pm, true) : path.lineTo(q, pm, true, true);
        }
        path.closePath();
    }
}

void CHpgl2::pclShow(int32_t code, bool outline) {
    const KPL::shared_ptr<CPcl5Font> font = labelPclFont();
    if (!font || code < 0 || code > 0xFFFF) return;
    // The device shows the graphics state's font at the path's current point,
    // in the fill brush the label step chose, or adds its outline to the path.
    IPcl5GraphicsState& state = m_device.painter().state();
    const KPL::shared_ptr<CPcl5Font> installed = state.getFont();
    const Matrix fontMatrix = state.getFontMatrix();
    // The glyph matrix and the plot's scale to the page go into the font
    // matrix for this character, not into the transformation: the fill
    // brush is built from that, and its pattern must not follow the glyphs.
    const Matrix toUnits = Matrix::product(linear(state.getPageTransform()), Matrix(kToUnits, 0, 0, kToUnits, 0, 0));
    // A page transformation that cannot be inverted leaves nothing to show and would spoil the
    // font matrix. This returns before the font or its settings are touched, so there is nothing
    // to restore.
    if (!invertible(toUnits)) return;
    // A bitmap font's em is its height, at least a quarter point.
    const double s = (labelBitmap() ? std::max(0.25, labelSizePoints()) : labelSizePoints()) * kPointsToPlotter;
    // Read from the left: em to plotter units, label shaping, plot to page, and then the inverse
    // of the page transformation. The device applies that transformation itself, so it has to be
    // taken out here. Translations are left out because the position comes from the current point.
    const Matrix em = Matrix::product(
        Matrix::product(Matrix::product(Matrix(s, 0, 0, s, 0, 0), linear(m_label.glyph)), linear(m_plotterToPage)),
        inverseLinear(toUnits));
    // Label modes 2 and 3 turn both text-path switches on for the glyph, the
    // other modes off; the font's own settings come back after it.
    const int32_t wish = m_label.labelMode == 2 || m_label.labelMode == 3 ? 1 : 0;
    const int32_t savedRotation = font->getRotation(), savedVertical = font->getVertical();
    // Runs on the normal way out and on an exception, as the font object is shared and its
    // switches would otherwise stay changed for other text.
    auto restore = [&] {
        font->setRotation(savedRotation);
        font->setVertical(savedVertical);
        state.setFont(installed, fontMatrix);
    };
    font->setRotation(wish);
    font->setVertical(wish);
    state.setFont(font, em);
    double dx = 0, dy = 0;
    try {
        outline ? m_device.appendCharacterPath(uint16_t(code), dx, dy)
                : m_device.showCharacter(uint16_t(code), dx, dy, true);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// Draws one PCL character at the pen in two steps, first the fill and then the edge, and leaves
// the pen where it was. Line type, pen and stroke settings are changed on the way and given back,
// so the next character starts from the same state.
void CHpgl2::pclCharacter(int32_t code) {
    const Hpgl2Label& l = m_label;
    COrvoPainter& painter = m_device.painter();
    const bool upright = fixedGlyphs();
    const int32_t pen = m_lineFill.pen;
    // The fill: CF 1 fills only fixed glyphs; 2 and 3 take the fill type,
    // hatching the character's outline.
    bool fill = true;
    // Under CF 1 a scalable character gets no fill and only its edge is drawn.
    if (l.fillMode == 1) fill = upright && (l.edgePenGiven ? l.edgePen : pen) != 0;
    const bool hatched = l.fillMode >= 2 && !upright && (m_lineFill.fillType == 3 || m_lineFill.fillType == 4);
    std::vector<std::vector<Point>> contours;
    // The device gives no outline for a Type 3 font, the form Intellifont
    // fonts take: theirs come from the font's own contours.
    const KPL::shared_ptr<CPcl5Font> font = labelPclFont();
    const bool contoured = font && dynamic_cast<CPcl5Intellifont*>(font->underlying().get());
    auto outline = [&] { contoured ? pclCharPath(contours) : pclShow(code, true); };
    // Fixed glyphs fill with a solid line, given back after the character
    // unless it was line type 0; scalable ones in CF 0 and 3 leave line type 0 solid.
    bool restore = false;
    auto solid = [&] {
        // 999 is left as it is, with nothing to save and nothing to give back.
        if (m_lineFill.lineType == 999) return;
        restore = restore || m_lineFill.lineType != 0;
        saveAndSetSolid();
    };
    if (fill && upright) solid();
    if (fill && !upright && (l.fillMode == 0 || l.fillMode == 3) && m_lineFill.lineType == 0) saveAndSetSolid();
    if (fill && !hatched) {
        // Mode 1 fills with the edge pen when one was given; modes 2 and 3 with the fill type.
        if (l.fillMode == 1 && l.edgePenGiven && l.edgePen >= 0) m_lineFill.pen = l.edgePen;
        if (l.fillMode >= 2) applyFillPaint();
        else applyStrokePaint();
        try {
            pclShow(code);
        } catch (...) {
            // The member holds the edge pen for the moment; without this an exception would leave
            // it as the current pen.
            m_lineFill.pen = pen;
            applyStrokePaint();
            throw;
        }
        m_lineFill.pen = pen;
        applyStrokePaint();
    }
    if (fill && hatched && pclOutline(code, contours) && !contours.empty()) {
        const Point start = currentPathPoint();
        // A fresh path keeps earlier path parts out of the area to be hatched. Afterwards another
        // one starts at the same point, so the outline does not stay in the path and the pen is
        // back in place.
        painter.state().setPath(IPcl5Path::create(m_device.factory()));
        path().moveTo(start, pathMatrix(), true);
        outline();
        const KPL::shared_ptr<IPcl5Path> area = painter.state().getPath();
        hatchFill(area, 0);
        painter.state().setPath(IPcl5Path::create(m_device.factory()));
        path().moveTo(start, pathMatrix(), true);
    }
    // The edge, of scalable characters only.
    int32_t edge = 0;
    if (!upright) {
        // CF 0 edges only with a pen of its own, CF 1 and 3 fall back on the current pen, and CF 2
        // keeps edge at 0 and so has none.
        if (l.fillMode == 0 && l.edgePenGiven) edge = l.edgePen;
        if (l.fillMode == 1 || l.fillMode == 3) edge = l.edgePenGiven ? l.edgePen : pen;
    }
    // No edge is drawn for a pen of 0 or less, a pen that wraps to 0, or a character without
    // contours. The contours from hatching are used again if there are any.
    if (edge <= 0 || wrapPen(edge) == 0 || (contours.empty() && (!pclOutline(code, contours) || contours.empty()))) {
        if (restore) restoreLineType(false);
        return;
    }
    solid();
    const Point start = currentPathPoint();
    painter.state().setPath(IPcl5Path::create(m_device.factory()));
    path().moveTo(start, pathMatrix(), true);
    outline();
    const Pcl5StrokeParams saved = painter.state().getStrokeParams();
    Pcl5StrokeParams& s = painter.state().getStrokeParams();
    const Matrix& m = m_plotterToPage;
    // The width grows with the type: 12 points give 0.048 mm, and at 40 plotter units to the
    // millimetre that is 1.92 units. The root of the determinant is the mean scale from plot to
    // page.
    s.lineWidth = labelSizePoints() * 0.004 * 40 * std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    m_lineFill.pen = edge;
    applyStrokePaint();
    const uint8_t rop = painter.getRop();
    // Raster operations other than these four are replaced by 252 for the edge alone; the old one
    // is set again on both ways out.
    if (rop != 0 && rop != 170 && rop != 250 && rop != 255) painter.setRop(252);
    m_device.flushPendingText();
    try {
        painter.strokePath(nullptr);
    } catch (...) {
        painter.setRop(rop);
        painter.state().getStrokeParams() = saved;
        m_lineFill.pen = pen;
        throw;
    }
    painter.setRop(rop);
    painter.state().getStrokeParams() = saved;
    m_lineFill.pen = pen;
    applyStrokePaint();
    painter.state().setPath(IPcl5Path::create(m_device.factory()));
    path().moveTo(start, pathMatrix(), true);
    if (restore) restoreLineType(false);
}

// Prints one part of a label. It first measures the part to place it by the label origin, then
// draws each character and moves the pen, and at the end puts the pen where the origin and text
// path want it. With symbol set, characters are drawn at the current point without placing or
// advancing.
void CHpgl2::printChunk(const std::vector<int32_t>& codes, bool symbol) {
    Hpgl2Label& l = m_label;
    COrvoPainter& painter = m_device.painter();
    // A copy, since the widths set below are written into the painter's own record; it goes back
    // at the end.
    const Pcl5StrokeParams saved = painter.state().getStrokeParams();
    const int32_t lineType = m_lineFill.lineType;
    // CF 1 draws the characters with the edge pen when one was given; pen 0 draws none.
    const int32_t pen = m_lineFill.pen;
    bool draw = true;
    if (l.fillMode == 1 && !labelPcl()) {
        if (l.edgePenGiven && l.edgePen >= 0) m_lineFill.pen = l.edgePen;
        draw = m_lineFill.pen != 0;
    }
    // CF 2 and 3 stroke stick and arc characters in the fill type.
    auto applyPaint = [&] {
        if (l.fillMode >= 2 && !labelPcl())
            applyFillPaint();
        else
            applyStrokePaint();
    };
    applyPaint();
    auto applyWidth = [&] {
        const Hpgl2Label::Font& f = l.font[l.active];
        Pcl5StrokeParams& s = painter.state().getStrokeParams();
        // PCL fonts and weight 9999 keep the stroke width already in force.
        if (f.chosen == 2 || f.strokeWeight == 9999) return;
        const double h = labelSizePoints();
        // The stick font's stroke is a tenth of its cell height: 12 points give 0.271 mm, about
        // 10.8 plotter units. Each step of weight changes it by 13 percent, so weight 3 is 1.44
        // times as wide and weight -3 is 0.69 times.
        const double mm = (labelFixed() ? h * 0.9605 * 2 / 3 * 0.1 * 0.35277777777777775 : h * 0.019) *
                          std::pow(1.13, f.strokeWeight) * l.sizeFactor;
        const Matrix& m = m_plotterToPage;
        s.lineWidth = mm * 40 * std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    };
    applyWidth();
    const double ec = 1 + l.extraChar, cs = charStep();
    const size_t n = codes.size();
    Point reference, end;
    if (!symbol) {
        // The chunk's extent for the label origin.
        double w = 0, cw = 0;
        // The active font is switched only for measuring and set back below; the drawing loop
        // makes the same shifts again for good.
        const int32_t active = l.active;
        for (int32_t code : codes) {
            // Shift out and in measure the rest with the other font.
            if (!l.transparent && (code == kShiftOut || code == kShiftIn)) l.active = code == kShiftOut ? 1 : 0;
            const double sp = spaceWidth();
            if (code == kBackspace) {
                w -= w > sp ? sp : 0;
            } else if (code == kTab) {
                // Follows the same tab rule as tabOrBackspace, so that the measured width matches
                // what is drawn.
                w = w < 0 || sp <= 0 ? 0 : (std::trunc(w / (8 * sp) + 1e-5) + 1) * 8 * sp;
            } else if (code != kShiftOut && code != kShiftIn) {
                w += charAdvance(code) * ec;
                cw = std::max(cw, cellWidth(code));
            }
        }
        l.active = active;
        const bool across = l.textPath == 0 || l.textPath == 2;
        const int32_t o = l.origin;
        double W = w, H = o == 21 ? 0 : cellHeight();
        // On a vertical path the label is as wide as its widest cell and as high as its steps plus
        // one cell. Three characters make two steps.
        if (!across) W = cw, H = (double(n) - 1) * cs * ec + cellHeight();
        // The first character's left bearing and the last one's right gap.
        const int32_t first = n == 0 ? ' ' : l.textPath == 2 ? codes.back() : codes.front();
        const int32_t edge = n == 0 ? ' ' : l.textPath == 2 ? codes.front() : codes.back();
        const double g = first == ' ' || first < 32 ? 0 : cell(first).x0;
        const double r = edge == ' ' || edge < 32 ? 0 : charAdvance(edge) - cell(edge).x1;
        const double s = labelSizePoints() * kPointsToPlotter;
        const double c = labelFixed() ? s * 2 / 9 : s * 0.25;
        Point base;
        // The place of the first character in the label's box: at the top for path 1, at the right
        // end for path 2 and at the bottom for path 3, with the vertical paths centred in the
        // width.
        switch (l.textPath) {
            case 1: base = {W / 2, (double(n) - 1) * cs * ec}; break;
            case 2: base = {W, 0}; break;
            case 3: base = {W / 2, 0}; break;
            default: break;
        }
        const double e = W - r;
        Point off = base;
        if (o != 21) {
            // The last digit of the origin counts up the columns. Origin 8 gives column (8 - 1) /
            // 3 = 2 and row (8 - 1) % 3 = 1, so the label ends at the pen and is centred in
            // height. Origins 11 to 19 except 15 add the distance c from the point.
            const int32_t column = (o % 10 - 1) / 3, row = (o % 10 - 1) % 3;
            const bool half = o > 10 && o != 15;
            if (column == 0) off.x += (half ? c : 0) - g;
            if (column == 1) off.x -= e / 2;
            if (column == 2) off.x -= e + (half ? c : 0);
            if (row == 0) off.y += half ? c : 0;
            if (row == 1) off.y -= H / 2;
            if (row == 2) off.y -= H + (half ? c : 0);
        }
        reference = currentPathPoint();
        labelMove(off, l.direction);
        // tabOrBackspace measures from this point, so it has to be set before the characters are
        // drawn.
        l.start = currentPathPoint();
        auto among = [o](std::initializer_list<int32_t> list) {
            return std::find(list.begin(), list.end(), o) != list.end();
        };
        // For these origins the pen ends past the label, so a following one continues it. With the
        // others end stays zero and the pen returns to the reference point: origin 4 on path 0
        // centres the text and comes back.
        if (l.textPath == 0 && among({1, 2, 3, 11, 12, 13, 21})) end = {W, 0};
        if (l.textPath == 1 && among({3, 6, 9, 13, 16, 19})) end = {0, -double(n) * cs * ec};
        if (l.textPath == 2 && among({7, 8, 9, 17, 18, 19})) end = {-W, 0};
        if (l.textPath == 3 && among({1, 4, 7, 11, 14, 17, 21})) end = {0, double(n) * cs * ec};
        end = linear(l.direction, end);
    }

    for (int32_t code : codes) {
        if (!l.transparent && (code == kBackspace || code == kTab)) {
            tabOrBackspace(code == kTab);
            continue;
        }
        if (!l.transparent && (code == kShiftOut || code == kShiftIn)) {
            l.active = code == kShiftOut ? 1 : 0;
            // Size factors depend on the font's cell, so a shift needs new matrices and a new
            // stroke width. The font stays switched after the label.
            labelMatrices();
            applyWidth();
            continue;
        }
        const double advance = charAdvance(code) * (1 + l.extraChar);
        Point pre;
        if (!symbol) {
            // Vertical text is centred on the pen by moving left half a cell; right-to-left text
            // first steps back by the advance so that the character ends at the pen.
            if (l.textPath == 1 || l.textPath == 3) pre = {-cellWidth(code) / 2, 0};
            if (l.textPath == 2) pre = {-advance, 0};
            labelMove(pre, l.advance);
        }
        Point ignored;
        if (labelPcl()) {
            // Called without regard to draw, because pclCharacter works out for itself what pen 0
            // and the fill mode mean.
            pclCharacter(code);
        } else if (draw && code <= 255) {
            // Stick and arc strokes are solid; a line type other than 0 comes back after the character.
            const bool restore = m_lineFill.lineType != 999 && m_lineFill.lineType != 0;
            if (m_lineFill.lineType != 999) {
                saveAndSetSolid();
                applyPaint();
                applyWidth();
            }
            stickarcPlotChar(code, l.glyph, labelFixed(), kDoShow, labelSizePoints() * kPointsToPlotter, ignored);
            if (restore) restoreLineType(false);
        }
        if (symbol) continue;
        Point target;
        if (l.textPath == 0) target = {advance, 0};
        // Right to left the pen stays on the character's left: the next one goes before it.
        if (l.textPath == 2) target = {-advance, 0};
        if (l.textPath == 1) target = {0, -ec * charStep()};
        if (l.textPath == 3) target = {0, ec * charStep()};
        // Taking pre off again leaves a vertical column on its centre line. On path 2 both are the
        // same, so the pen does not move a second time.
        labelMove({target.x - pre.x, target.y - pre.y}, l.advance);
    }
    // An absolute move from the reference point, so rounding in the steps between characters does
    // not add up from label to label.
    if (!symbol) path().moveTo({reference.x + end.x, reference.y + end.y}, pathMatrix(), true);
    painter.state().getStrokeParams() = saved;
    m_lineFill.pen = pen;
    // Line type 0 stays solid after a character that needed a solid line.
    if (m_lineFill.lineType != lineType)
        applyLineAttributes();
    else
        applyStrokePaint();
}

// Without a parameter the terminator goes back to code 3, not printed. Otherwise the first usable
// byte is taken as it stands, so a comma can be the terminator, and a following 0 or 1 says
// whether it is printed: after "DT$,0" a $ ends the label and appears in it.
int32_t CHpgl2::opDT() {
    if (m_la == ';') {
        m_labelTerminator = 3;
        m_terminatorMode = 1;
        return 1;
    }
    // NUL, LF and ESC are no terminators.
    while (m_la == 0 || m_la == '\n' || m_la == 0x1B) advance();
    if (m_la < 0) return 1;
    m_labelTerminator = uint8_t(m_la);
    advance();
    if (scanSeparator()) {
        if (m_la == '0') m_terminatorMode = 0;
        if (m_la == '1') m_terminatorMode = 1;
        if (m_la >= 0) advance();
    }
    return 1;
}

// Sets up the matrices once and then takes the label part by part. A return goes to the
// carriage-return point and a line feed moves down a line, but in transparent mode both are
// printed as characters.
int32_t CHpgl2::opLB() {
    finishCommand();
    m_strokePending = false;
    labelMatrices();
    std::vector<int32_t> codes;
    codes.reserve(kChunk);
    bool continues = true;
    int32_t pending = -1;
    while (continues) {
        if (!nextLabel(codes, continues, pending)) break;
        // Suppressed labels are read and dropped.
        if (m_label.suppressed || m_lost) continue;
        if (!m_label.transparent && codes.size() == 1 && codes[0] == kReturn) {
            path().moveTo(m_carriageReturn, pathMatrix(), true);
        } else if (!m_label.transparent && codes.size() == 1 && codes[0] == kLineFeed) {
            lineFeed(1);
        } else {
            printChunk(codes);
        }
    }
    return 1;
}

int32_t CHpgl2::opCP() {
    labelMatrices();
    if (m_label.suppressed || m_lost) return 1;
    double spaces = 0, lines = 0;
    // CP without parameters is a carriage return and a line feed.
    if (!scanReal16(spaces)) {
        path().moveTo(m_carriageReturn, pathMatrix(), true);
        lineFeed(1);
        return 1;
    }
    scanSeparator();
    scanReal16(lines);
    // Positive lines go against the line feed, hence the sign: with the default settings CP0,1
    // moves up a line and CP0,-1 down. The carriage-return point moves as well.
    if (lines != 0) lineFeed(-lines);
    if (spaces != 0) {
        // On the vertical paths a space is one character step, since the width of a space says
        // nothing about the distance along the text.
        const double sp = spaceWidth(), step = (1 + m_label.extraChar) * charStep();
        Point v;
        switch (m_label.textPath) {
            case 0: v = {spaces * sp, 0}; break;
            case 2: v = {-spaces * sp, 0}; break;
            case 1: v = {0, -spaces * step}; break;
            default: v = {0, spaces * step}; break;
        }
        labelMove(v, m_label.direction);
    }
    return 1;
}

namespace {

// excludeBitmap is not compared: opSB changes it and drops the chosen font itself.
bool sameCharacteristics(const Hpgl2Label::Font& a, const Hpgl2Label::Font& b) {
    return a.symbolSet == b.symbolSet && a.spacing == b.spacing && a.style == b.style &&
           a.strokeWeight == b.strokeWeight && a.typeface == b.typeface && a.pitch == b.pitch &&
           a.height == b.height;
}

}  // namespace

int32_t CHpgl2::fontCommand(int32_t which) {
    Hpgl2Label::Font& f = m_label.font[which];
    // A full copy is needed because SD or AD without parameters replaces the whole record, and
    // with it the unconfirmed flag tested below.
    const Hpgl2Label::Font before = f;
    const int32_t result = fontPairs(f);
    // A changed characteristic drops the font chosen for the record, and so does any after a change
    // of the font store.
    if (!sameCharacteristics(before, f) || before.unconfirmed) f.chosen = 0;
    f.unconfirmed = false;
    return result;
}

// Reads up to seven pairs of kind and value. A value out of range or an unknown kind ends the
// command but keeps the pairs before it: "SD1,21,2,1,4,70000" sets the symbol set and the spacing
// and leaves the height alone.
int32_t CHpgl2::fontPairs(Hpgl2Label::Font& f) {
    int32_t kind = 0;
    if (!scanInt(kind)) {
        // A reset goes back to the default characteristics, but whether bitmap fonts are allowed
        // is SB's setting and is carried over.
        const uint32_t exclude = f.excludeBitmap;
        f = Hpgl2Label::Font();
        f.excludeBitmap = exclude;
        return 1;
    }
    for (int32_t pair = 0; pair < 7; ++pair) {
        if (pair > 0) {
            scanSeparator();
            if (!scanInt(kind)) return 1;
        }
        scanSeparator();
        double v = 0;
        if (!scanNumber(v)) return 1;
        switch (kind) {
            case 1:
                if (v < 0 || v > 32767) return 1;
                f.symbolSet = int32_t(v);
                break;
            case 2:
                if (v != 0 && v != 1) return 1;
                f.spacing = int32_t(v);
                break;
            case 3:
            case 4:
                if (v < 0 || v > 32767.9999) return 1;
                (kind == 3 ? f.pitch : f.height) = v;
                break;
            case 5:
                if (v < 0 || v > 2) return 1;
                f.style = int32_t(v);
                break;
            case 6:
                if ((v < -7 || v > 7) && v != 9999) return 1;
                f.strokeWeight = int32_t(v);
                break;
            case 7:
                if (v < 0 || v > 65535) return 1;
                f.typeface = int32_t(v);
                break;
            default: return 1;
        }
    }
    return 1;
}

int32_t CHpgl2::opSD() { return fontCommand(0); }
int32_t CHpgl2::opAD() { return fontCommand(1); }

// Chooses a font by its ID. The characteristics in the record are not changed, so a later SD or AD
// that alters one of them drops this font and searches by characteristics again.
int32_t CHpgl2::fontById(int32_t which) {
    int32_t id = 0;
    if (!scanInt(id) || id < 0 || id > 32767 || !m_registry) return 1;
    Hpgl2Label::Font& f = m_label.font[which];
    Pcl5FontCriteria c;
    try {
        m_registry->selectById(c, makePcl5ResourceId(std::string(), uint16_t(id)));
    } catch (const KPL::CKPLError& e) {
        // A font over a symbol set the printer lacks is taken as an unknown ID.
        if (e.getErrorCode() != KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND) throw;
        return 1;
    }
    // An unknown ID leaves the choice as it was.
    if (!c.selectedFont.valid) return 1;
    f.selected = c.selectedFont;
    f.chosen = 2;
    // A bitmap font chosen by ID switches both records to allowing bitmap fonts, as SB1 would;
    // otherwise the next search by characteristics would exclude them.
    if (f.selected.bitmap) {
        m_label.font[0].excludeBitmap = m_label.font[1].excludeBitmap = 0;
        m_label.bitmapMode = 1;
    }
    return 1;
}

int32_t CHpgl2::opFI() { return fontById(0); }
int32_t CHpgl2::opFN() { return fontById(1); }

int32_t CHpgl2::opLM() {
    int32_t mode = 0, row = 0;
    if (!scanInt(mode)) {
        m_label.labelMode = m_label.labelRow = 0;
        return 1;
    }
    // A row announced but unreadable makes the command do nothing.
    if (scanSeparator() && !scanInt(row)) return 1;
    // Label modes need two-byte support; the form without parameters above resets the mode even
    // without it.
    if (!m_twoByte || mode < 0 || mode > 3) return 1;
    if (row < 0 || row > 255) row = 0;
    m_lineFill.symbol = 0;
    m_label.labelMode = uint16_t(mode);
    // The row is kept in the high byte, so row 33 is stored as 8448. A row out of range counts as
    // 0.
    m_label.labelRow = uint16_t(row << 8);
    return 1;
}

// SS and SA only switch the record. The font is chosen and the matrices are worked out by the next
// LB or CP.
int32_t CHpgl2::opSS() {
    m_label.active = 0;
    return 1;
}

int32_t CHpgl2::opSA() {
    m_label.active = 1;
    return 1;
}

int32_t CHpgl2::opTD() {
    uint8_t t = 0;
    if (scanTerminator(t)) {
        m_label.transparent = 0;
        return 1;
    }
    // One byte is the mode: "TD1.5" is 1, "TD+1" leaves it.
    if (m_la == '0') m_label.transparent = 0;
    if (m_la == '1') m_label.transparent = 1;
    advance();
    return 1;
}

int32_t CHpgl2::opLO() {
    // The carriage-return point is set before the parameter is read, so an origin that is refused
    // still moves it.
    m_carriageReturn = currentPoint();
    int32_t n = 0;
    if (!scanInt(n)) {
        m_label.origin = 1;
        return 1;
    }
    // 10 and 20 are refused along with other numbers outside the ranges; printChunk takes the
    // column and row from a last digit of 1 to 9. A refused number keeps the old origin.
    if ((n >= 1 && n <= 9) || (n >= 11 && n <= 19) || n == 21) m_label.origin = uint8_t(n);
    return 1;
}

// Sets the text path and the side on which line feeds go. Without parameters both return to 0,
// while DV1 alone changes the path and keeps the line feed as it was.
int32_t CHpgl2::opDV() {
    m_carriageReturn = currentPoint();
    int32_t n = 0;
    if (!scanInt(n)) {
        m_label.textPath = m_label.lineFeed = 0;
        return 1;
    }
    if (n >= 0 && n <= 3) m_label.textPath = uint8_t(n);
    scanSeparator();
    int32_t m = 0;
    if (scanInt(m) && (m == 0 || m == 1)) m_label.lineFeed = uint8_t(m);
    return 1;
}

// Mode 1 takes run and rise as they are, mode 2 as percentages of the P1 to P2 distances. A run
// without a rise changes the mode but keeps the old pair. If both are 0, labelMatrices gets angle
// 0 from atan2.
int32_t CHpgl2::directionCommand(uint8_t mode) {
    m_carriageReturn = currentPoint();
    m_label.directionMode = mode;
    double run = 0, rise = 0;
    if (!scanReal16(run)) {
        m_label.run = 1, m_label.rise = 0;
        return 1;
    }
    scanSeparator();
    if (scanReal16(rise)) m_label.run = run, m_label.rise = rise;
    return 1;
}

int32_t CHpgl2::opDI() { return directionCommand(1); }
int32_t CHpgl2::opDR() { return directionCommand(2); }

// Width and height in centimetres. Without parameters the size comes from the font again; a width
// alone turns the mode on but leaves the stored sizes as they were.
int32_t CHpgl2::opSI() {
    double w = 0, h = 0;
    if (!scanReal16(w)) {
        m_label.sizeMode = 0;
        return 1;
    }
    m_label.sizeMode = 1;
    scanSeparator();
    if (scanReal16(h)) m_label.width = w, m_label.height = h;
    return 1;
}

int32_t CHpgl2::opSR() {
    m_label.sizeMode = 2;
    double w = 0, h = 0;
    if (!scanReal16(w)) {
        // The defaults are percentages of the P1 to P2 distances, 0.75 of the width and 1.5 of the
        // height.
        m_label.width = 0.75, m_label.height = 1.5;
        return 1;
    }
    scanSeparator();
    if (scanReal16(h)) m_label.width = w, m_label.height = h;
    return 1;
}

int32_t CHpgl2::opSL() {
    double v = 0;
    // A missing number leaves v at 0, which takes the slant away.
    scanReal16(v);
    m_label.slant = v;
    return 1;
}

// Extra space is a fraction of the character advance and of the line step; values not given become
// 0, so ES alone removes both.
int32_t CHpgl2::opES() {
    double a = 0, b = 0;
    if (scanReal16(a)) {
        scanSeparator();
        scanReal16(b);
    }
    m_label.extraChar = a, m_label.extraLine = b;
    return 1;
}

int32_t CHpgl2::opSB() {
    int32_t n = 0;
    if (!scanInt(n)) n = 0;
    if (n != 0 && n != 1) return 1;
    m_label.bitmapMode = uint8_t(n);
    // Mode 0 keeps the choice to scalable fonts.
    for (Hpgl2Label::Font& f : m_label.font) {
        // Only a record whose setting changes loses its PCL font, so repeating the same SB does
        // not force a new search.
        if (f.excludeBitmap != uint32_t(n == 0) && f.chosen == 2) f.chosen = 0;
        f.excludeBitmap = n == 0;
    }
    return 1;
}

int32_t CHpgl2::opCF() {
    Hpgl2Label& l = m_label;
    int32_t mode = 0;
    if (!scanInt(mode)) {
        // Pen 0 counts as given here, which keeps pclCharacter from drawing an edge.
        l.fillMode = 0, l.edgePen = 0, l.edgePenGiven = 1;
        return 1;
    }
    // Cleared before the mode is read further, so CF1 without a pen uses the current pen and not
    // one from an earlier CF.
    l.edgePenGiven = 0;
    if (mode < 0 || mode > 3) return 1;
    l.fillMode = uint8_t(mode);
    scanSeparator();
    int32_t pen = 0;
    if (scanInt(pen) && pen >= -1073741823 && pen <= 1073741822) l.edgePen = pen, l.edgePenGiven = 1;
    return 1;
}

}  // namespace TulnOrvo
