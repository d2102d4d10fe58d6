// The picture frame (ESC * c # X Y K L T) and the switches between PCL and
// HP-GL/2 (ESC % # B, ESC % # A) of the PCL5 emulation.
#include <cmath>

#include "hpgl2state.h"
#include "kplerror.h"
#include "pcl5interp.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

constexpr uint32_t K(char g, char p, char f) { return pcl5CommandKey(uint8_t(g), uint8_t(p), uint8_t(f)); }

bool isOdd(double v) { return std::fmod(std::trunc(v), 2.0) == 1.0; }

// The graphics-state tags of the two modes.
constexpr int32_t kPclMode = 1, kHpgl2Mode = 2;

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pictureframe";

}  // namespace

// A frame of no size leaves a plot no room.
double CPcl5Interpreter::defaultPictureFrameWidth() const {
    if (m_page.logical_width <= 0) pcl5Fail("-ve logical page width", kPlace, __LINE__);
    return m_page.logical_width;
}

double CPcl5Interpreter::defaultPictureFrameHeight() const {
    const int32_t height = pageTextHeight();
    if (height <= 0) pcl5Fail("-ve text_length", kPlace, __LINE__);
    return height;
}

void CPcl5Interpreter::defaultPictureFrame() {
    m_frame.height = defaultPictureFrameHeight();
    m_frame.width = defaultPictureFrameWidth();
    m_frame.anchorX = m_frame.anchorY = 0;
    m_frame.changed = true;
}

bool CPcl5Interpreter::pictureFrameCommand(uint32_t key, double value) {
    if (!std::isfinite(value)) return true;
    switch (key) {
        case K('*', 'c', 'X'):
            if (value < 0) return true;
            m_frame.width = value == 0 ? defaultPictureFrameWidth() : value * 10;
            break;
        case K('*', 'c', 'Y'):
            if (value < 0) return true;
            m_frame.height = value == 0 ? defaultPictureFrameHeight() : value * 10;
            break;
        // The plot size scales later IP values only: the pen and P1, P2 stay
        // (the plot's matrices are made again at every entry).
        case K('*', 'c', 'K'):
            if (value >= 0) m_frame.plotWidth = value * 7200;
            return true;
        case K('*', 'c', 'L'):
            if (value >= 0) m_frame.plotHeight = value * 7200;
            return true;
        default:
            if (value != 0) return true;
            m_frame.anchorX = m_x;
            m_frame.anchorY = m_y;
            break;
    }
    m_frame.changed = true;
    return true;
}

void CPcl5Interpreter::enterHpgl2(double value) {
    if (m_defining) {
        // A plot inside a macro definition is recorded, not run: a scanner of its own reads to the
        // escape that ends it, leaving the plot, the pen and the page alone. That escape (a return
        // to PCL, a reset or the UEL) is recorded with the plot and runs when the macro does.
        CHpgl2 scanner(m_device);
        scanner.macroDefining = true;
        scanner.processStream(*this);
        return;
    }
    COrvoPainter& painter = m_device.painter();
    bool fresh = false;
    if (!m_hpgl2) {
        m_hpgl2 = std::make_shared<CHpgl2>(m_device);
        fresh = true;
    }
    // The HP-GL/2 graphics state saved by the last plot comes back; the PCL
    // one waits under it.
    if (!painter.exchangeGraphicsState(kHpgl2Mode, kPclMode)) {
        painter.saveGraphicsState(kPclMode);
        painter.state().setMode(kHpgl2Mode);
        fresh = true;
    }
    // Plots reach the page through their own matrices over the device's plain scale: a copy of the
    // PCL state must not bring the last PCL mark's transformation (the logical page's offset again).
    painter.state().setTransform(IPcl5GraphicsState::kTransformation);
    CHpgl2& h = *m_hpgl2;
    h.setFonts(m_text.registry, m_page.pcl_unit, m_text.twoByte, &m_text);
    // Plots keep to the orientation's frame whatever the print direction: the anchor is taken there.
    const KPL::CTransformMatrix<double> orientation = orientationToPage();
    const KPL::PointTmpl<double> anchor = pclToOrientation({m_frame.anchorX, m_frame.anchorY}, true);
    if (fresh || m_frame.changed) {
        h.setFrame(anchor.x, anchor.y, m_frame.width, m_frame.height, m_frame.plotWidth, m_frame.plotHeight,
                   orientation);
        h.pictureFrameChanged();
        m_frame.changed = false;
    } else {
        // The page transformation may have moved with the margins.
        h.setFrame(anchor.x, anchor.y, m_frame.width, m_frame.height, m_frame.plotWidth, m_frame.plotHeight,
                   orientation);
    }
    h.attachPcl5(&m_color, &m_userPatterns, &m_builtinPatterns);
    h.setColourMode(m_defaults.colourMode != 0);
    // The frame may have changed the scaling the anchor corner was given in.
    h.recomputeAnchor();
    // HP-GL/2's transparency mode is its own; PCL's marks keep theirs.
    const bool sourceTransparent = painter.getSourceTransparent(), patternTransparent = painter.getPatternTransparent();
    h.clipToFrame();
    if (isOdd(value)) {
        KPL::CTransformMatrix<double> inverse = h.working();
        if (inverse.invert()) h.setPenPosition(inverse.transform(pclToOrientation({m_x, m_y}, true)));
    }
    h.applyState();
    m_hpgl2Running = true;
    int32_t result = 0;
    try {
        result = h.processStream(*this);
    } catch (...) {
        m_hpgl2Running = false;
        painter.setSourceTransparent(sourceTransparent);
        painter.setPatternTransparent(patternTransparent);
        painter.exchangeGraphicsState(kPclMode, kHpgl2Mode);
        throw;
    }
    m_hpgl2Running = false;
    painter.setSourceTransparent(sourceTransparent);
    painter.setPatternTransparent(patternTransparent);
    m_hpgl2Pen = h.penPosition();
    if (!painter.exchangeGraphicsState(kPclMode, kHpgl2Mode)) {
        h.clearPendingExit();
        fail("Failed to switch back to PCL", __LINE__);
    }
    const Hpgl2Exit exit = h.pendingExit();
    const double argument = h.pendingArgument();
    h.clearPendingExit();
    if (!result) return;
    switch (exit) {
        case Hpgl2Exit::EnterPcl:
            m_hpgl2Running = true;
            enterPcl(argument);
            m_hpgl2Running = false;
            break;
        case Hpgl2Exit::Reset: printerReset(); break;
        case Hpgl2Exit::UniversalExit: universalExit(argument); break;
        case Hpgl2Exit::None: break;
    }
}

void CPcl5Interpreter::enterPcl(double value) {
    // Met in PCL mode it does nothing.
    if (!m_hpgl2Running || !m_hpgl2 || !isOdd(value)) return;
    const CHpgl2& h = *m_hpgl2;
    const KPL::PointTmpl<double> p = pclToOrientation(h.working().transform(m_hpgl2Pen), false);
    m_cursorSet = true;
    setX(p.x);
    setY(p.y);
}

}  // namespace TulnOrvo
