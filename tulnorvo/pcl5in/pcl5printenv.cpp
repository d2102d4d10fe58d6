// The emulation's print environments around macro calls and the overlay
// (see pcl5interp.h and pcl5env.h). Page control, job control, the print
// model, the area-fill size and the foreground colour live in the top
// environment itself; the font state (in the text state), the raster
// settings and the picture frame are copied into the environment when one
// is pushed, and back when one is popped.
#include <memory>

#include "hpgl2state.h"
#include "kplerror.h"
#include "pcl5interp.h"

namespace TulnOrvo {

Pcl5RasterSettings CPcl5Interpreter::rasterSettings() const {
    RasterGraphicsInfo s = m_raster;
    // The image under way stays the interpreter's.
    s.reader = nullptr;
    return s;
}

void CPcl5Interpreter::saveEnvironment() {
    m_envs.current().pictureFrame = std::make_shared<const Pcl5PictureFrame>(m_frame);
    m_envs.current().hpgl2 = m_hpgl2 ? std::make_shared<const Hpgl2Environment>(m_hpgl2->environment()) : nullptr;
    m_envs.current().raster = rasterSettings();
    Pcl5FontEnvironment& f = m_envs.current().font;
    f.which = m_text.which;
    f.fonts[0] = m_text.fonts[0];
    f.fonts[1] = m_text.fonts[1];
    f.fontId = m_text.fontId;
    f.stringId = m_text.stringId;
    f.characterCode = m_text.characterCode;
    f.symbolSetId = m_text.symbolSetId;
    f.parsingMethod = m_text.parsingMethod;
    f.lastCharWidth = m_text.lastCharWidth;
    f.wrap = m_text.wrap;
    f.hmiUnset = m_text.hmiUnset;
}

void CPcl5Interpreter::loadEnvironment() {
    const std::shared_ptr<const Hpgl2Environment>& hpgl2 = m_envs.current().hpgl2;
    if (const std::shared_ptr<const Pcl5PictureFrame>& frame = m_envs.current().pictureFrame) {
        m_frame = *frame;
        // With the plot's own groups back, P1 and P2 belong to this frame
        // already; otherwise the plot starts on the frame's defaults.
        if (!hpgl2 || !m_hpgl2) m_frame.changed = true;
    }
    if (m_hpgl2) {
        // An environment pushed before the first plot gives the plot its initial groups.
        m_hpgl2->setEnvironment(hpgl2 ? *hpgl2 : Hpgl2Environment());
        if (!hpgl2) m_frame.changed = true;
    }
    const Pcl5RasterSettings& r = m_envs.current().raster;
    if (!m_raster.active) {
        Raster& to = m_raster;
        to.resolution = r.resolution;
        // Sizes worked out for other source sides are worked out again.
        if (to.width != r.width) to.effWidth = Raster::kNotComputed;
        if (to.height != r.height) to.effHeight = Raster::kNotComputed;
        raster_copy_dimensions(&to, &r, true);
        to.compression = r.compression;
        to.presentation = r.presentation;
        to.leftMargin = r.leftMargin;
    }
    const Pcl5FontEnvironment& f = m_envs.current().font;
    m_text.which = f.which;
    m_text.fonts[0] = f.fonts[0];
    m_text.fonts[1] = f.fonts[1];
    m_text.fontId = f.fontId;
    m_text.stringId = f.stringId;
    m_text.characterCode = f.characterCode;
    m_text.symbolSetId = f.symbolSetId;
    m_text.parsingMethod = f.parsingMethod;
    m_text.lastCharWidth = f.lastCharWidth;
    m_text.wrap = f.wrap;
    m_text.hmiUnset = f.hmiUnset;
    // A font the macro deleted is chosen again from the criteria.
    for (uint32_t which = 1; which <= 2; ++which) {
        const Pcl5SelectedFont& s = m_text.font(which).selectedFont;
        if (!s.valid) continue;
        try {
            m_text.registry->getFont(s);
        } catch (const KPL::CKPLError&) {
            invalidateFont(which);
        }
    }
}

void CPcl5Interpreter::pushEnvironment(int32_t reason) {
    saveEnvironment();
    const Pcl5Matrix from = m_pageCtm.printDirectionCtm;
    auto palette = std::make_shared<const Pcl5Palette>(m_color.active());
    m_envs.push(reason);
    m_envs.current().savedPalette = std::move(palette);
    if (reason != CPcl5PrintEnvironments::eOverlay) return;
    // The overlay: the default environment on the page as it is set up now, with the caller's plot
    // configuration, lines and fills (the labels, vectors, colour range and pixel placement are the
    // default's).
    loadEnvironment();
    const std::shared_ptr<const Hpgl2Environment>& caller = m_envs.below().hpgl2;
    if (m_hpgl2 && caller) {
        Hpgl2Environment groups = m_hpgl2->environment();
        CHpgl2::copyPartially(groups, *caller);
        m_hpgl2->setEnvironment(groups);
    }
    reevaluateFonts();
    ++m_stateGeneration;
    resetMargins(false);
    updateCtm();
    carryPositions(from);
    home();
    defaultPictureFrame();
    // The frame's reset keeps the copied P1, P2, window and pen.
    if (m_hpgl2 && caller) m_frame.changed = false;
    m_color.selectPalette(0);
    // Without a palette 0 the caller's active palette stays stored under its id.
    if (m_color.active().id != 0) m_color.activateCopy(0);
    // The simple K palette (the value 1 of the simple colour command).
    m_color.simpleColor(1);
}

void CPcl5Interpreter::popEnvironment() {
    const CPcl5PrintEnvironments::PopResult r = m_envs.popResult();
    const PageCtrlInfo& p = m_envs.below().page;
    if (m_parseMode == kPcl5ModeRaster &&
        (p.orientation != m_page.orientation || p.print_direction != m_page.print_direction))
        endRaster();
    if (r.pageChanged) {
        // The page the macro set up ends with it.
        endPage(false, false);
    } else if (r.topMarginChanged) {
        // The caller's top margin while the macro's environment is current: positions stay on the sheet.
        const Pcl5Matrix from = m_pageCtm.printDirectionCtm;
        m_page.top_margin = p.top_margin;
        updateMaxTextLength();
        updateCtm();
        carryPositions(from);
    }
    std::shared_ptr<const Pcl5Palette> palette = m_envs.current().savedPalette;
    if (!palette) fail("Saved palette is NULL", __LINE__);
    const Pcl5Matrix from = m_pageCtm.printDirectionCtm;
    m_envs.pop();
    m_color.restoreSaved(*palette);
    if (r.pageChanged) {
        loadEnvironment();
        reevaluateFonts();
        // The caller's set-up goes back to the device.
        if (pcl5SendEnvironmentToDevice(m_device, m_envs.current())) {
            const Pcl5DeviceReadBack back = pcl5SetEnvironmentFromDevice(m_device, m_envs.current(), 4, false);
            if (back.logicalPage) {
                computeLogicalPage();
                resetMargins(false);
            }
            updateCtm();
            readBaseMatrix(4);
            defaultPictureFrame();
        }
        ++m_stateGeneration;
        pageSetupChanged();
        return;
    }
    updateCtm();
    carryPositions(from);
    // The caller's own picture frame, font state and raster settings; its fonts' install states
    // are the macro's no longer.
    loadEnvironment();
    reevaluateFonts();
    ++m_stateGeneration;
}

void CPcl5Interpreter::dropEnvironments(size_t depth) {
    if (m_envs.depth() <= depth) return;
    while (m_envs.depth() > depth) {
        std::shared_ptr<const Pcl5Palette> palette = m_envs.current().savedPalette;
        m_envs.pop();
        if (palette) m_color.restoreSaved(*palette);
    }
    loadEnvironment();
    reevaluateFonts();
    updateCtm();
}

}  // namespace TulnOrvo
