// Font selection, the font and symbol-set commands and text printing of the
// PCL5 emulation (see pcl5interp.h and pcl5fontsel.h).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>

#include "hpgl2state.h"
#include "kplerror.h"
#include "orvofontbitmap.h"
#include "orvofontintellifont.h"
#include "orvofontlineprinter.h"
#include "orvofonttype3.h"
#include "orvopaint.h"
#include "pcl5interp.h"
#include "pcl5path.h"
#include "tulnpjl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5fonts";

constexpr uint32_t K(char g, char p, char f) { return pcl5CommandKey(uint8_t(g), uint8_t(p), uint8_t(f)); }

// The printer's resolution, for bitmap fonts.
constexpr int32_t kResolution = 300;

void chooseByCharacteristics(CPcl5FontRegistry& registry, Pcl5FontCriteria& f);

[[noreturn]] void refuse(const char* message, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, kPlace, line);
    e.setParameterUTF8(0, message);
    e.setParameterInt64(1, 0);
    throw e;
}

}  // namespace

bool pcl5CharIsPrintable(uint32_t type, uint32_t code) {
    if (code >= 256) return true;
    switch (type) {
        case 0: return code >= 32 && code <= 127;
        case 1: return (code >= 32 && code <= 127) || code >= 160;
        case 2: return code != 0 && !(code >= 7 && code <= 15) && code != 27;
        case 3: return true;
        default: refuse("Invalid symbolset_type", __LINE__);
    }
}

// --- PJL font defaults ---------------------------------------------------------------

uint32_t pcl5PjlSymbolSet(std::string_view name) {
    static const struct {
        const char* name;
        uint32_t code;
    } kSets[] = {{"PC8", 341},    {"ROMAN8", 277},  {"ROMAN9", 245},  {"ISOL1", 14},    {"ISOL2", 78},
                 {"ISOL5", 174},  {"ISOL6", 206},   {"ISOL9", 302},   {"PC775", 853},   {"PC8DN", 373},
                 {"PC850", 405},  {"PC852", 565},   {"PC858", 437},   {"PC8TK", 308},   {"PC1004", 298},
                 {"WIN30", 309},  {"WINL1", 629},   {"WINL2", 293},   {"WINL5", 180},   {"WINBALT", 620},
                 {"DESKTOP", 234}, {"PSTEXT", 330}, {"LEGAL", 53},    {"ISO4", 37},     {"ISO6", 21},
                 {"ISO11", 19},   {"ISO15", 9},     {"ISO17", 83},    {"ISO21", 39},    {"ISO60", 4},
                 {"ISO69", 38},   {"MCTEXT", 394}};
    for (const auto& s : kSets)
        if (name == s.name) return s.code;
    return 0;
}

void pcl5PjlFontDefaults(const IPJLParser& pjl, Pcl5FontConfig& config) {
    auto last = [&](const char* name, std::string& value) {
        const IPJLParser::AttributeValues values = pjl.getAttributeValues("SET", name);
        if (values.empty()) return false;
        value = values.back().value.c_str();
        return true;
    };
    std::string v;
    unsigned u = 0;
    float x = 0;
    if (last("COURIER", v)) {
        std::string lower = v;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        config.courierDark = lower == "dark" ? 1 : 0;
    }
    if (last("FONTNUMBER", v) && std::sscanf(v.c_str(), "%u", &u) == 1) config.fontNumber = u;
    if (last("LINETERMINATION", v) && std::sscanf(v.c_str(), "%u", &u) == 1) config.lineTermination = u;
    if (last("PITCH", v) && std::sscanf(v.c_str(), "%f", &x) == 1) config.pitch = double(x);
    if (last("PTSIZE", v) && std::sscanf(v.c_str(), "%f", &x) == 1) config.pointSize = double(x);
    if (last("SYMSET", v)) {
        const uint32_t code = pcl5PjlSymbolSet(v);
        if (code != 0) config.symbolSet = code;
    }
}

// --- Font selection state ------------------------------------------------------------

void CPcl5Interpreter::initFonts() {
    m_text = Pcl5TextState();
    m_text.registry = CPcl5FontRegistry::create(m_factory, m_defaults.fontStore);
    m_text.registry->storeOrRestoreSymbolSets(0);
    m_text.registry->storeOrRestoreFonts(0);
    chooseDefaultFont();
    // From here on the registry reports every change of its fonts.
    m_text.registry->setFontsChangedCallback(this, &CPcl5Interpreter::fontsChanged);
}

void CPcl5Interpreter::chooseDefaultFont() {
    // The job's configured pitch, height and symbol set; the choice by characteristics is marked as
    // unconfirmed by any command, and the secondary font starts as a copy of it.
    const Pcl5FontConfig& config = m_defaults.font;
    Pcl5FontCriteria& primary = m_text.font(1);
    const double pitch = std::isfinite(config.pitch) ? config.pitch : 10.0;
    const double height = std::isfinite(config.pointSize) ? config.pointSize : 12.0;
    primary.pitch = pcl5_round_to_ndp(std::clamp(pitch, double(0.1f), 576.0), 2);
    primary.height = pcl5_round_to_ndp(std::clamp(height, 0.25, 999.75), 2);
    primary.symbolSet = config.symbolSet;
    selectActiveFont();
    primary.selectedFont.selectionKind = 0;
    m_text.font(2) = primary;
    // ESC ( 3 @ comes back to this choice.
    m_text.defaultFont = primary;
    m_text.hmiUnset = true;
}

void CPcl5Interpreter::resetFonts() {
    if (m_text.inTextRun) endTextRun();
    updateUnderline(true);
    KPL::shared_ptr<CPcl5FontRegistry> registry = m_text.registry;
    registry->fontControl(1, Pcl5ResourceId());
    registry->symbolSetControl(1, 0);
    registry->clearSelectionCache();
    m_text = Pcl5TextState();
    m_text.registry = registry;
    chooseDefaultFont();
}

void CPcl5Interpreter::storeFonts() {
    // The end of the part: permanent fonts and symbol sets pass to the next document.
    KPL::shared_ptr<CPcl5FontRegistry>& r = m_text.registry;
    // The part is over: the fonts it gives up change no choice any more.
    r->setFontsChangedCallback(nullptr, nullptr);
    r->storeOrRestoreSymbolSets(1);
    r->storeOrRestoreFonts(1);
    r->symbolSetControl(0, 0);
    r->fontControl(0, Pcl5ResourceId());
    invalidateFont(1);
    invalidateFont(2);
}

void CPcl5Interpreter::invalidateFont(uint32_t which) {
    Pcl5FontCriteria& f = m_text.font(which);
    f.selectedFont.valid = 0;
    f.selectedFont.state = 0;
    if (which == m_text.which) m_text.hmiUnset = true;
}

void CPcl5Interpreter::fontsChanged(void* self, int32_t id) {
    static_cast<CPcl5Interpreter*>(self)->fontStoreChanged(id);
}

void CPcl5Interpreter::fontStoreChanged(int32_t id) {
    if (id < -1 || id > 32767) refuse("Unexpected font id", __LINE__);
    m_text.registry->clearSelectionCache();
    if (id >= 0) {
        invalidateFontsById(id);
        return;
    }
    // A failed choice is no error here: font control 6 reports it.
    if (!reselectInvalidFonts()) m_fontReselectionFailed = true;
    resetFontStability();
}

void CPcl5Interpreter::invalidateFontsById(int32_t id) {
    if (id < -2 || id == -1 || id > 32767) refuse("Unexpected font id", __LINE__);
    auto drop = [id](Pcl5FontCriteria& f) {
        Pcl5SelectedFont& s = f.selectedFont;
        if (id == -2 || s.serial == id) s.valid = s.selectionKind = s.state = 0;
    };
    bool top = true;
    m_envs.forEachAboveDefault([&](Pcl5EnvironmentLink& link) {
        if (link.linkType < 3) refuse("Unexpected mpe_type", __LINE__);
        // The top environment's fonts and plot groups are the live ones.
        if (top) {
            top = false;
            drop(m_text.fonts[0]);
            drop(m_text.fonts[1]);
            m_text.hmiUnset = true;
            if (m_hpgl2) m_hpgl2->dropLabelFonts(id);
            return;
        }
        Pcl5FontEnvironment& f = link.env.font;
        drop(f.fonts[0]);
        drop(f.fonts[1]);
        f.hmiUnset = true;
        if (link.env.hpgl2) {
            auto copy = std::make_shared<Hpgl2Environment>(*link.env.hpgl2);
            CHpgl2::dropLabelFonts(copy->label, id);
            link.env.hpgl2 = std::move(copy);
        }
    });
}

bool CPcl5Interpreter::reselectInvalidFonts() {
    for (uint32_t which = 1; which <= 2; ++which) {
        Pcl5FontCriteria& f = m_text.font(which);
        if (f.selectedFont.valid) continue;
        if (which == m_text.which) {
            if (!selectActiveFont()) return false;
        } else {
            chooseByCharacteristics(*m_text.registry, f);
            f.selectedFont.state = 0;
        }
    }
    return !m_hpgl2 || m_hpgl2->reselectLabelFonts();
}

void CPcl5Interpreter::resetFontStability() {
    bool top = true;
    m_envs.forEachAboveDefault([&](Pcl5EnvironmentLink& link) {
        if (link.linkType < 3) refuse("Unexpected mpe_type", __LINE__);
        Pcl5FontCriteria* fonts = top ? m_text.fonts : link.env.font.fonts;
        // The choices stay valid: a characteristic command chooses again.
        fonts[0].selectedFont.selectionKind = fonts[1].selectedFont.selectionKind = 0;
        if (top) {
            top = false;
            if (m_hpgl2) m_hpgl2->unconfirmLabelFonts();
        } else if (link.env.hpgl2) {
            auto copy = std::make_shared<Hpgl2Environment>(*link.env.hpgl2);
            CHpgl2::unconfirmLabelFonts(copy->label);
            link.env.hpgl2 = std::move(copy);
        }
    });
}

void CPcl5Interpreter::fontCharacteristicRepeated(uint32_t which) {
    Pcl5FontCriteria& f = m_text.font(which);
    if (f.selectedFont.selectionKind == 2) {
        f.selectedFont.valid = 0;
        if (f.selectedFont.state != 0) f.selectedFont.state = 1;
    } else if (f.selectedFont.selectionKind != 1) {
        refuse("Unexpected font stability", __LINE__);
    }
    if (which == m_text.which) m_text.hmiUnset = true;
}

namespace {

// A valid scalable font chosen by ID takes a new size without the registry: x is a height in points, or
// for a fixed-pitch font a pitch.
void resizeScalableFont(Pcl5FontCriteria& f, double x) {
    Pcl5SelectedFont& s = f.selectedFont;
    if (!s.valid) refuse("Resizing an invalid font", __LINE__);
    if (s.bitmap) refuse("Cannot resize a bitmapped font.", __LINE__);
    const double ratio = s.hmi / s.size;
    if (!s.proportional) {
        f.sizeFromPitch = 1;
        x = 72.0 / (ratio * x);
    }
    s.state = 0;
    x = std::clamp(x, 0.25, 999.75);
    const double old = s.size;
    s.size = double(float(std::trunc(float(x * 4 + 0.5)) * 0.25f));
    s.hmi = ratio * x;
    // The underline's distance and thickness were scaled by the size when the font was chosen: they
    // follow it to the new one.
    if (old > 0) {
        s.underlinePosition *= s.size / old;
        s.underlineThickness *= s.size / old;
    }
    if (s.size < 0) refuse("Negative font size", __LINE__);
    if (s.hmi < 0) refuse("Negative HMI", __LINE__);
    if (s.symbolset_type > 3) refuse("Unexpected symbolset_type", __LINE__);
    if (s.proportional > 1) refuse("Bad spacing flag", __LINE__);
    if (s.bitmap > 1) refuse("Bad bitmap flag", __LINE__);
}

void chooseByCharacteristics(CPcl5FontRegistry& registry, Pcl5FontCriteria& f) {
    try {
        registry.selectByCharacteristics(f, kResolution);
    } catch (const KPL::CKPLError& e) {
        if (e.getErrorCode() != KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND) throw;
        // A symbol set the printer does not have prints as Roman-8 rather than ending the job.
        Pcl5FontCriteria roman8 = f;
        roman8.symbolSet = 277;
        registry.selectByCharacteristics(roman8, kResolution);
        f.selectedFont = roman8.selectedFont;
    }
}

}  // namespace

bool CPcl5Interpreter::selectActiveFont() {
    Pcl5FontCriteria& f = m_text.active();
    if (f.selectedFont.valid) return true;
    chooseByCharacteristics(*m_text.registry, f);
    // The HMI was marked unset when the choice was dropped; choosing again keeps an HMI given since.
    f.selectedFont.state = 0;
    return f.selectedFont.valid != 0;
}

void CPcl5Interpreter::reevaluateFonts() {
    // The choices stand, by characteristics or by ID: the graphics state was reset, so each font is
    // installed again before its next character, and a font chosen by ID again asks the registry.
    m_text.font(1).selectedFont.state = 0;
    m_text.font(2).selectedFont.state = 0;
    if (m_hpgl2) m_hpgl2->clearInstalledLabelFonts(false);
    Pcl5PsFontState& ps = m_text.psFont;
    ps.keyLength = 0;
    ps.size = ps.xScale = ps.yScale = 0;
}

void CPcl5Interpreter::installFont() {
    const Pcl5SelectedFont& s = m_text.active().selectedFont;
    if (!s.valid) refuse("font is invalid", __LINE__);
    if (s.state == 2) refuse("PS font is already valid", __LINE__);
    const KPL::shared_ptr<CPcl5Font> font = m_text.registry->getFont(s);
    // Points to page units, y down the page; a bitmap font's em is its height, at least a quarter point.
    const double size = s.bitmap ? std::max(0.25, s.size) : s.size;
    m_device.painter().state().setFont(font, IPcl5GraphicsState::Matrix(size * 100, 0, 0, size * -100, 0, 0));
    recordInstalledFont();
}

void CPcl5Interpreter::recordInstalledFont() {
    Pcl5SelectedFont& s = m_text.active().selectedFont;
    if (!s.valid) refuse("Expected a valid font", __LINE__);
    s.state = 2;
    m_text.font(m_text.which == 2 ? 1 : 2).selectedFont.state = 0;
    // The stick font is drawn by HP-GL/2 itself and keeps its state.
    if (m_hpgl2) m_hpgl2->clearInstalledLabelFonts(true);
    Pcl5PsFontState& ps = m_text.psFont;
    ps.keyLength = std::min<uint32_t>(s.keyLength, sizeof ps.key);
    std::copy(s.key, s.key + ps.keyLength, ps.key);
    ps.size = s.size;
    ps.xScale = 100;
    ps.yScale = -100;
}

void CPcl5Interpreter::setHmiFromFont() {
    if (!selectActiveFont()) return;
    const double hmi = m_text.active().selectedFont.hmi * 100;
    if (hmi < 0) fail("font_hmi is negative", __LINE__);
    m_page.hmi = int32_t(roundToPclUnits(hmi));
    m_text.hmiUnset = false;
}

void CPcl5Interpreter::switchActiveFont(uint32_t which) {
    if (which == m_text.which) return;
    m_text.which = which;
    if (m_text.active().selectedFont.valid) {
        m_text.hmiUnset = false;
        m_page.hmi = int32_t(roundToPclUnits(m_text.active().selectedFont.hmi * 100));
    } else {
        m_text.hmiUnset = true;
    }
}

void CPcl5Interpreter::designateSymbolSet(uint8_t group, const pcl5_value& v, uint8_t termination) {
    // A point, decimal places, a sign or a value past 1023 make no designation (a "-" value would
    // give a negative code, which names no symbol set).
    if (v.hasPoint || v.decimalPlaces != 0 || v.sign != 0 || v.integerPart < 0 || v.integerPart >= 1024) return;
    // Every upper-case terminator but "@" and "X" (which are commands) ends a designation.
    if (termination < '@' || termination > '^' || termination == '@' || termination == 'X') return;
    const uint32_t which = group == ')' ? 2 : 1;
    const uint32_t code = uint32_t(v.integerPart) * 32 + (termination - 64);
    Pcl5FontCriteria& f = m_text.font(which);
    if (f.selectedFont.selectionKind != 0 && f.symbolSet == code) {
        fontCharacteristicRepeated(which);
        return;
    }
    f.symbolSet = code;
    f.changed = 1;
    invalidateFont(which);
}

void CPcl5Interpreter::selectFontByKey(uint32_t which, const Pcl5ResourceId& key, int32_t id) {
    Pcl5FontCriteria& f = m_text.font(which);
    if (id != -2 && f.selectedFont.selectionKind == 2 && f.selectedFont.state != 0 && f.lastFontId == id) {
        // The same ID while its font is still installed: the earlier choice holds, rescaled or not.
        f.selectedFont.valid = 1;
        f.selectedFont.state = 2;
        if (which == m_text.which) m_text.hmiUnset = true;
        return;
    }
    const Pcl5FontCriteria saved = f;
    f.selectedFont.valid = 0;
    try {
        m_text.registry->selectById(f, key);
    } catch (const KPL::CKPLError& e) {
        // A symbol set the printer lacks leaves the font as an unknown ID would.
        if (e.getErrorCode() != KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND) throw;
        f = saved;
        return;
    }
    if (!f.selectedFont.valid) {
        // An unknown ID leaves the choice as it was.
        f = saved;
        return;
    }
    f.lastFontId = id;
    f.selectedFont.state = 0;
    if (which == m_text.which) m_text.hmiUnset = true;
}

void CPcl5Interpreter::selectFontByString(uint32_t which, const std::string& stringId) {
    if (stringId.empty()) return;
    const auto alias = m_text.stringAliases.find(stringId);
    selectFontByKey(which, makePcl5ResourceId(alias != m_text.stringAliases.end() ? alias->second : stringId, 0), -2);
}

void CPcl5Interpreter::associateFontStringId(const std::string& target) {
    if (target.empty()) return;
    // The target's entry is made afresh: an alias it had itself is gone.
    m_text.stringAliases.erase(target);
    if (!m_text.stringId.empty())
        m_text.stringAliases[m_text.stringId] = target;
    else
        m_text.idAliases[uint16_t(m_text.fontId)] = target;
}

void CPcl5Interpreter::deleteFontAssociation() {
    if (!m_text.stringId.empty())
        m_text.stringAliases.erase(m_text.stringId);
    else
        m_text.idAliases.erase(uint16_t(m_text.fontId));
}

void CPcl5Interpreter::setFontPitch(uint32_t which, double pitch) {
    if (!(pitch >= 0 && pitch <= 32768)) refuse("Unexpected pitch", __LINE__);
    Pcl5FontCriteria& f = m_text.font(which);
    const bool stable = f.selectedFont.selectionKind != 0;
    if (stable && pitch == f.pitch) {
        if (!(f.selectedFont.selectionKind == 2 && !f.selectedFont.bitmap)) fontCharacteristicRepeated(which);
        return;
    }
    f.pitch = pitch;
    f.changed = 1;
    if (!f.selectedFont.valid || f.selectedFont.selectionKind != 2 || f.selectedFont.bitmap) {
        invalidateFont(which);
    } else if (!f.selectedFont.proportional) {
        // A fixed-pitch scalable font chosen by ID takes its size from the new pitch.
        resizeScalableFont(f, pitch);
        if (which == m_text.which) m_text.hmiUnset = true;
    }
}

bool CPcl5Interpreter::fontCommand(uint32_t key, const pcl5_value& v) {
    const int32_t i = v.integerPart;
    const double r = pcl5RealOf(v);
    const uint8_t group = uint8_t(key > 0xFFFF ? key >> 16 : key >> 8);
    const uint32_t which = group == ')' ? 2 : 1;
    Pcl5FontCriteria& f = m_text.font(which);
    const bool stable = f.selectedFont.selectionKind != 0;
    // Spacing, style, weight and typeface: a repeated value keeps a font chosen by characteristics.
    auto setWord = [&](uint32_t& field, uint32_t value) {
        if (stable && field == value) {
            fontCharacteristicRepeated(which);
            return;
        }
        field = value;
        f.changed = 1;
        invalidateFont(which);
    };
    switch (key) {
        case K('(', 's', 'P'):
        case K(')', 's', 'P'): {
            const int32_t a = std::abs(std::clamp(i, -32767, 32767));
            if (a <= 1) setWord(f.spacing, uint32_t(a));
            return true;
        }
        case K('(', 's', 'S'):
        case K(')', 's', 'S'): {
            const uint32_t style = uint32_t(std::min(std::abs(std::clamp(i, -32767, 32767)), 32767));
            if (style > 32767) refuse("Unexpected style", __LINE__);
            setWord(f.style, style);
            return true;
        }
        case K('(', 's', 'T'):
        case K(')', 's', 'T'): {
            const uint32_t typeface = uint32_t(std::min(std::abs(std::clamp(i, -65535, 65535)), 65535));
            if (typeface > 65535) refuse("Unexpected typeface", __LINE__);
            setWord(f.typeface, typeface);
            return true;
        }
        case K('(', 's', 'B'):
        case K(')', 's', 'B'): {
            const int32_t weight = std::clamp(i, -7, 7);
            if ((weight < -7 || weight > 7) && weight != 9999) refuse("Unexpected weight", __LINE__);
            uint32_t w = uint32_t(weight);
            uint32_t current = uint32_t(f.strokeWeight);
            setWord(current, w);
            f.strokeWeight = int32_t(current);
            return true;
        }
        case K('(', 's', 'H'):
        case K(')', 's', 'H'): setFontPitch(which, pcl5_round_to_ndp(std::clamp(r, double(0.1f), 576.0), 2)); return true;
        case K('&', 'k', 'S'): {
            // Pitch mode: 10, 16.66 (as a float) or 12 characters per inch for both fonts.
            const double pitch = i == 0 ? 10.0 : i == 2 ? double(16.66f) : i == 4 ? 12.0 : 0.0;
            if (pitch == 0) return true;
            setFontPitch(1, pitch);
            setFontPitch(2, pitch);
            return true;
        }
        case K('(', 's', 'V'):
        case K(')', 's', 'V'): {
            const double height = pcl5_round_to_ndp(std::clamp(r, 0.25, 999.75), 2);
            if (!(height >= 0 && height <= 32768)) refuse("Unexpected height", __LINE__);
            if (stable && height == f.height && !f.sizeFromPitch) {
                if (!(f.selectedFont.selectionKind == 2 && !f.selectedFont.bitmap)) fontCharacteristicRepeated(which);
                f.sizeFromPitch = 0;
                return true;
            }
            f.height = height;
            f.changed = 1;
            if (!f.selectedFont.valid || f.selectedFont.selectionKind != 2 || f.selectedFont.bitmap) {
                invalidateFont(which);
            } else if (f.selectedFont.proportional) {
                resizeScalableFont(f, height);
                if (which == m_text.which) m_text.hmiUnset = true;
            }
            f.sizeFromPitch = 0;
            return true;
        }
        case K('(', 0, 'X'):
        case K(')', 0, 'X'): {
            const int32_t id = std::abs(i);
            if (id > 32767) return true;
            const auto alias = m_text.idAliases.find(uint16_t(id));
            if (alias != m_text.idAliases.end())
                selectFontByKey(which, makePcl5ResourceId(alias->second, 0), -2);
            else
                selectFontByKey(which, makePcl5ResourceId(std::string(), uint16_t(id)), id);
            return true;
        }
        case K('(', 0, '@'):
        case K(')', 0, '@'):
            if (i == 3) {
                // The start-up choice, kept valid and never installed; only the last ID stays.
                const Pcl5FontCriteria& defaults = m_text.defaultFont;
                if (!defaults.selectedFont.valid) refuse("Expected valid default font", __LINE__);
                const int32_t last = f.lastFontId;
                f = defaults;
                f.lastFontId = last;
                if (which == m_text.which) m_text.hmiUnset = true;
                if (f.selectedFont.state != 0) refuse("Unexpected PS font", __LINE__);
                if (f.selectedFont.selectionKind != 0) refuse("Unexpected stable font", __LINE__);
            }
            return true;
        // Font management.
        // The IDs are taken without sign: a negative value is past every limit and ignored.
        case K('*', 'c', 'D'):
            if (uint32_t(i) <= 32767) {
                m_text.fontId = uint32_t(i);
                m_text.stringId.clear();
            }
            return true;
        case K('*', 'c', 'E'):
            if (uint32_t(i) <= 65535) m_text.characterCode = uint32_t(i);
            return true;
        case K('*', 'c', 'R'):
            if (uint32_t(i) <= 32767) m_text.symbolSetId = uint32_t(i);
            return true;
        case K('*', 'c', 'F'): {
            const Pcl5ResourceId id = m_text.fontKey();
            switch (i) {
                case 4: case 5:
                    // Temporary or permanent: the store keeps the same fonts, so the choices stand.
                    m_text.registry->fontControl(uint32_t(i), id);
                    return true;
                case 0: case 1: case 2:
                    m_text.registry->fontControl(uint32_t(i), id);
                    break;
                case 3: m_text.registry->deleteCharacter(uint16_t(m_text.characterCode), id); break;
                case 6:
                    m_fontReselectionFailed = false;
                    if (selectActiveFont()) m_text.registry->copyFontAsSoftFont(m_text.active().selectedFont, id);
                    // The copy's report could not choose the fonts again: the command stops there.
                    if (m_fontReselectionFailed) {
                        m_fontReselectionFailed = false;
                        return true;
                    }
                    break;
                default: refuse("Invalid font control command", __LINE__);
            }
            // The registry reported what changed: choices of a deleted font are dropped, the others
            // stay until a characteristic command.
            m_text.registry->clearSelectionCache();
            return true;
        }
        case K('*', 'c', 'S'):
            // Symbol-set control of the current symbol-set ID; 3 and values past 5 do nothing.
            if (i < 0 || i > 5 || i == 3) return true;
            if (i <= 2) {
                // Deleting symbol sets drops every choice first, in every working environment: a deleted
                // set chosen stays in no font.
                m_text.registry->clearSelectionCache();
                invalidateFontsById(-2);
            }
            m_text.registry->symbolSetControl(uint32_t(i), m_text.symbolSetId);
            return true;
        case K('(', 'f', 'W'): {
            const uint32_t n = std::min<uint32_t>(pcl5CountOf(v), 32767);
            if (n == 0) return true;
            std::vector<uint8_t> data;
            readData(n, data, n);
            if (n <= 17 || data.size() < n) return true;
            m_text.registry->defineSymbolSet(m_text.symbolSetId, data.data(), data.size());
            invalidateFontsById(-2);
            return true;
        }
        case K(')', 's', 'W'): {
            const uint32_t n = pcl5CountOf(v);
            if (n == 0) return true;
            // Too short for any font header: skipped, and the font of the ID stays.
            if (n < 64) {
                skipBytes(n);
                return true;
            }
            std::vector<uint8_t> data;
            readData(n, data, n);
            if (data.size() < n) return true;
            // The registry reports the font replaced and the new one.
            m_text.registry->downloadFont(m_text.fontKey(), data.data(), data.size());
            m_text.registry->clearSelectionCache();
            return true;
        }
        case K('(', 's', 'W'):
            downloadCharacterBlocks(std::min<uint32_t>(pcl5CountOf(v), m_text.twoByte ? 65535 : 32767));
            return true;
        // Text.
        case K('&', 's', 'C'):
            // The sign is dropped.
            if (i == 0 || i == 1 || i == -1) m_text.wrap = i == 0;
            return true;
        case K('&', 't', 'P'):
            if (i == 0 || i == 1 || i == 21 || i == 31 || i == 38) m_text.parsingMethod = i;
            return true;
        case K('&', 'c', 'T'):
            // -1 vertical, 0 horizontal; the characters that follow take it.
            if ((r == -1 || r == 0) && m_text.textPath != (r == -1 ? 1 : 0)) {
                m_text.textPath = r == -1 ? 1 : 0;
                // The next run takes it.
                ++m_stateGeneration;
                m_text.textPathChanged = true;
            }
            return true;
        case K('&', 'p', 'X'):
            transparentData(std::min<uint32_t>(pcl5CountOf(v), 32767));
            return true;
        case K('&', 'd', 'D'):
            updateUnderline(true);
            m_text.underlineMode = i == 3 ? 3 : 0;
            startUnderline();
            return true;
        case K('&', 'd', '@'):
            updateUnderline(true);
            m_text.underlineMode = -1;
            m_text.maxDistance = m_text.maxThickness = 0;
            m_text.startX = m_text.startY = m_text.endX = m_text.endY = 0;
            return true;
        default: return false;
    }
}

void CPcl5Interpreter::downloadCharacterBlocks(uint32_t count) {
    if (count == 0) return;
    if (m_parseMode == kPcl5ModeCharContinuation) {
        continueCharacter(count);
        return;
    }
    std::vector<uint8_t> data;
    readData(count, data, count);
    if (data.size() < count) return;
    // The blocks that continue the character: a nested parse in which any text, and every command
    // but a further block, ends them (the command then runs); escapes the table lacks are passed over.
    const uint32_t mode = m_parseMode;
    m_parseMode = kPcl5ModeCharContinuation;
    m_text.characterBlocks = &data;
    m_text.leaveContinuation = false;
    auto restore = [&] {
        m_parseMode = mode;
        m_text.characterBlocks = nullptr;
        m_text.leaveContinuation = false;
    };
    try {
        while (!m_text.leaveContinuation) {
            uint8_t b = 0;
            if (!readByte(b)) break;
            if (b != 0x1B) {
                unreadByte(b);
                break;
            }
            if (!handleByte(b)) fail("Generic PCL5 Parser error", __LINE__);
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
    if (data.empty()) return;
    // The font keeps its serial: the choices that use it stand and see the new character.
    m_text.registry->downloadCharacter(m_text.fontKey(), uint16_t(m_text.characterCode), data.data(), data.size());
}

void CPcl5Interpreter::continueCharacter(uint32_t count) {
    std::vector<uint8_t>& data = *m_text.characterBlocks;
    // The block's format and continuation bytes are dropped; a block cut short before them adds nothing.
    uint8_t format = 0, continuation = 0;
    if (!readByte(format) || count < 2 || !readByte(continuation)) return;
    if (continuation != 1) refuse("We were expecting a character continuation block.", __LINE__);
    const uint32_t n = count - 2;
    std::vector<uint8_t> block;
    readData(n, block, n);
    // Data cut short loses the character.
    if (block.size() < n) {
        data.clear();
        return;
    }
    data.insert(data.end(), block.begin(), block.end());
}

// --- Text printing -------------------------------------------------------------------------

namespace {

// Whether the byte starts a two-byte character of the text parsing method.
bool twoByteLead(int32_t method, uint8_t b) {
    switch (method) {
        case 21: return b >= 0x21;
        case 31: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        case 38: return b >= 0x80;
        default: return false;
    }
}

}  // namespace

void CPcl5Interpreter::printText(uint8_t byte) {
    uint16_t code = byte;
    if (m_text.twoByte && twoByteLead(m_text.parsingMethod, byte)) {
        uint8_t next = 0;
        if (!readByte(next)) return;
        code = uint16_t(byte << 8 | next);
    }
    printCharacter(code);
}

namespace {

// Ends the text run a command opened, however the command ends.
struct TextRunEnd {
    Pcl5TextState& text;
    std::function<void()> end;
    ~TextRunEnd() {
        if (text.inTextRun) end();
    }
};

}  // namespace

void CPcl5Interpreter::transparentData(uint32_t count) {
    if (count == 0) return;
    // The data is one run; without a font for it the data is not read.
    if (!m_text.inTextRun && !startTextRun()) return;
    const TextRunEnd end{m_text, [this] { endTextRun(); }};
    m_text.transparent = true;
    uint32_t left = count;
    while (left > 0) {
        uint8_t b = 0;
        if (!readByte(b)) break;
        --left;
        uint16_t code = b;
        if (m_text.twoByte && twoByteLead(m_text.parsingMethod, b)) {
            // The second byte counts against the data.
            uint8_t next = 0;
            if (left == 0 || !readByte(next)) break;
            --left;
            code = uint16_t(b << 8 | next);
        }
        printCharacter(code);
    }
    m_text.transparent = false;
}

void CPcl5Interpreter::displayFunctions() {
    // Every byte prints, control codes and escapes too, up to and with ESC Z.
    const KPL::shared_ptr<KPL::IInputPushbackStream> stream = m_stream;
    const uint32_t mode = m_parseMode;
    const int32_t termination = m_page.line_termination;
    m_parseMode = kPcl5ModeDisplay;
    // The bytes are one run, a page's end apart.
    if (!m_text.inTextRun) startTextRun();
    const TextRunEnd end{m_text, [this] { endTextRun(); }};
    // CR, LF and FF all take CR and LF while the mode lasts.
    m_page.line_termination = 3;
    const bool transparent = m_text.transparent;
    auto restore = [&] {
        m_text.transparent = transparent;
        m_parseMode = mode;
        m_page.line_termination = termination;
    };
    try {
        for (;;) {
            uint8_t b = 0;
            if (stream->read(&b, 1) != 1) {
                // The data ended in the mode: the printer is reset.
                m_text.transparent = transparent;
                printerReset();
                break;
            }
            m_text.transparent = true;
            printCharacter(b);
            if (b == 0x0D) {
                m_text.transparent = transparent;
                textByte(b);
                continue;
            }
            if (b != 0x1B) continue;
            if (stream->read(&b, 1) != 1) {
                // The data ended in the mode: the printer is reset.
                m_text.transparent = transparent;
                printerReset();
                break;
            }
            printCharacter(b);
            if (b == 'Z') break;
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void CPcl5Interpreter::backspaceText() {
    m_cursorSet = true;
    updateUnderline(true);
    if (m_text.hmiUnset) setHmiFromFont();
    const Pcl5FontCriteria& f = m_text.active();
    const bool proportional = f.selectedFont.valid && f.selectedFont.proportional;
    const double step = proportional ? m_text.lastCharWidth : m_page.hmi;
    if (step < 0) fail("negative distance", __LINE__);
    if (m_x >= m_page.left_margin && m_x - step <= m_page.left_margin) {
        carriageReturn();
    } else {
        setX(m_x - step);
    }
    // The underline goes on from where the cursor went back to.
    if (m_text.underlineMode != -1) {
        m_text.startX = m_text.endX = m_x;
        m_text.startY = m_text.endY = m_y;
    }
    if (proportional) m_text.pendingBackspace = true;
}

bool CPcl5Interpreter::textRunByte(uint8_t byte) {
    if (!m_text.inTextRun && !startTextRun()) return false;
    const bool result = textByte(byte);
    if (!m_text.inTextRun) return result;
    // The run ends with the stretch: at an escape or the end of the data.
    uint8_t next = 0;
    bool ends = !result || !readByte(next);
    if (!ends) {
        unreadByte(next);
        ends = next == 0x1B;
    }
    if (ends) endTextRun();
    return result;
}

bool CPcl5Interpreter::startTextRun() {
    if (m_defining) return true;
    if (m_text.inTextRun) refuse("within text run already", __LINE__);
    if (!selectActiveFont()) return false;
    if (m_text.hmiUnset) setHmiFromFont();
    if (m_text.active().selectedFont.state != 2) installFont();
    // A changed text path reaches the font's glyph queries (vertical substitutes, full-width glyphs
    // turned) for the run; the font's own switches come back at its end, for the labels that share it.
    if (m_text.textPathChanged && m_stateGeneration != 0) {
        const KPL::shared_ptr<CPcl5Font> font = m_text.registry->getFont(m_text.active().selectedFont);
        m_text.savedSwitches[0] = font->getRotation();
        m_text.savedSwitches[1] = font->getVertical();
        font->setRotation(m_text.textPath != 0 ? 1 : 0);
        font->setVertical(m_text.textPath != 0 ? 1 : 0);
        m_text.switchedFont = font;
        m_text.restoreSwitches = true;
    }
    m_text.inTextRun = true;
    return true;
}

void CPcl5Interpreter::endTextRun() {
    m_text.inTextRun = false;
    if (!m_text.restoreSwitches) return;
    m_text.restoreSwitches = false;
    ++m_stateGeneration;
    if (const KPL::shared_ptr<CPcl5Font> font = std::move(m_text.switchedFont)) {
        font->setRotation(m_text.savedSwitches[0]);
        font->setVertical(m_text.savedSwitches[1]);
    }
}

void CPcl5Interpreter::printCharacter(uint16_t code) {
    // A character outside a run is a run of its own.
    if (!m_text.inTextRun && !m_defining) {
        if (!startTextRun()) return;
        struct End {
            CPcl5Interpreter& self;
            ~End() {
                if (self.m_text.inTextRun) self.endTextRun();
            }
        } end{*this};
        printCharacter(code);
        return;
    }
    // A font command in the run (SI or SO) leaves the run's font: the run starts again with the new one.
    if (m_text.active().selectedFont.state != 2) {
        endTextRun();
        if (!startTextRun()) return;
    }
    if (!selectActiveFont()) return;
    if (m_text.hmiUnset) setHmiFromFont();
    if (m_text.active().selectedFont.state != 2) installFont();
    Pcl5FontCriteria& font = m_text.active();
    const Pcl5SelectedFont& s = font.selectedFont;
    if (!m_text.transparent && !pcl5CharIsPrintable(s.symbolset_type, code)) return;
    float points = 0;
    const bool found = m_text.registry->getCharacterWidth(s, code, points);
    const bool missing = !found;
    int32_t width = m_page.hmi;
    if (found && s.proportional) width = int32_t(roundToPclUnits(points * 100));
    m_cursorSet = true;
    const bool overstrike = m_text.pendingBackspace && s.proportional;
    const double right = m_page.right_margin, edge = m_page.logical_width;
    int c = -1;
    double base = m_x;
    if (m_text.wrap) {
        // A character that does not fit before the right margin starts the next line.
        const double needed = overstrike ? m_text.lastCharWidth : width;
        const bool within = m_x >= m_page.left_margin && m_x <= right;
        if ((within && m_x + needed > right) || (m_x >= right && m_x + needed > edge)) {
            carriageReturn();
            lineFeed(m_page.vmi);
            // A line feed past the page's end closed the run: the character opens the next.
            if (!m_text.inTextRun && !m_defining && !startTextRun()) return;
        }
        base = m_x;
    } else {
        c = m_x < right ? 0 : (m_x == right ? 1 : 2);
        // Dropped: a backspace before it is still pending for the next character.
        if (c == 1 || m_x >= edge) return;
    }
    if (overstrike && c >= 0) {
        const double limit = c == 0 ? right : edge;
        if (base + m_text.lastCharWidth <= limit) {
            m_x += (m_text.lastCharWidth - width) / 2;
            if (m_x > limit) refuse("Cursor is beyond right margin or right edge of logical page", __LINE__);
        }
    }
    updateUnderline(false);
    if (!missing) drawCharacter(code);
    if (m_text.underlineMode == 3) {
        m_text.maxDistance = std::max(m_text.maxDistance, s.underlinePosition);
        m_text.maxThickness = std::max(m_text.maxThickness, s.underlineThickness);
    }
    setX(overstrike ? base + m_text.lastCharWidth : m_x + width);
    if (m_x < 0 || m_x > edge) refuse("Expected cursor to be on the logical page", __LINE__);
    updateUnderline(false);
    if (!overstrike) m_text.lastCharWidth = width;
    m_text.pendingBackspace = false;
    if (c == 0 && m_x > right) {
        m_x = right;
        updateUnderline(false);
    }
}

void CPcl5Interpreter::drawCharacter(uint16_t code) {
    const Pcl5SelectedFont& s = m_text.active().selectedFont;
    KPL::shared_ptr<CPcl5Font> f = m_text.registry->getFont(s);
    if (m_stateGeneration != 0 || m_ctmChanged) {
        // Characters print within the logical page, as the other marks do; the clip follows the
        // transformation, so it is set again only when that may have changed.
        const KPL::PointTmpl<double> a = m_ctm.transform({0, -double(m_page.top_margin)});
        const KPL::PointTmpl<double> b =
            m_ctm.transform({double(m_page.logical_width), double(m_page.logical_length - m_page.top_margin)});
        constexpr double kPage = 96.0 / 7200.0;
        m_device.setTextClip(KPL::RectTmpl<double>(std::min(a.x, b.x) * kPage, std::min(a.y, b.y) * kPage,
                                                   std::fabs(b.x - a.x) * kPage, std::fabs(b.y - a.y) * kPage));
        m_stateGeneration = 0;
        m_ctmChanged = false;
    }
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    int32_t rotation = 0, shift = 0;
    float offset = 0;
    f->mapCharacter(code, text, glyph, approximate, rotation, shift, offset);
    if (glyph == 0) return;
    // The device shows the graphics state's font at its current point, in its
    // fill brush: the transformation is the print direction's (half a device
    // dot added), the point the cursor, the brush the text's own, laid in page
    // units and handed over in the state's user space.
    const KPL::shared_ptr<KPL::IDOMBrush> brush = textBrush();
    installCtm();
    IPcl5GraphicsState& state = m_device.painter().state();
    // A state that lost the font (reset under a run) takes it again.
    if (state.getFont().get() != f.get()) {
        m_text.active().selectedFont.state = 0;
        installFont();
    }
    state.getPath()->moveTo({m_x, m_y}, state.getTransform(), true);
    state.setFillBrush(m_device.brushInSpace(brush, state.getPageTransform()));
    struct Unpin {
        IPcl5GraphicsState& state;
        ~Unpin() { state.setFillBrush(nullptr); }
    } unpin{state};
    double dx = 0, dy = 0;
    m_device.showCharacter(code, dx, dy, false);
}

// --- Underline ------------------------------------------------------------------------------

void CPcl5Interpreter::startUnderline() {
    if (!selectActiveFont()) return;
    m_text.startX = m_text.endX = m_x;
    m_text.startY = m_text.endY = m_y;
    m_text.maxDistance = m_text.active().selectedFont.underlinePosition;
    m_text.maxThickness = m_text.active().selectedFont.underlineThickness;
}

void CPcl5Interpreter::updateUnderline(bool forced) {
    if (m_text.underlineBusy || m_text.underlineMode == -1) return;
    m_text.underlineBusy = true;
    if (m_y == m_text.endY && !forced) {
        m_text.endX = std::max(m_text.endX, m_x);
    } else {
        if (m_text.startX != m_text.endX) drawUnderline();
        startUnderline();
    }
    m_text.underlineBusy = false;
}

void CPcl5Interpreter::drawUnderline() {
    // A 0.01 inch line, below the baseline by the fonts' largest distance (floating) or a fixed 168 units,
    // stroked in the current colour and pattern as the other marks are.
    const double offset = m_text.underlineMode == 3 ? m_text.maxDistance + 48 : 168;
    const double x = m_x, y = m_y;
    prepareRasterPaint();
    IPcl5GraphicsState& state = m_device.painter().state();
    const IPcl5GraphicsState::Matrix m = state.getTransform();
    Pcl5StrokeParams& stroke = state.getStrokeParams();
    // A plot's line type and ends are its own: the underline is solid with plain ends, and the plot
    // finds its stroke as it left it.
    const Pcl5StrokeParams saved = stroke;
    // In the units of the path's points before the transformation, as the rules' are.
    stroke.lineWidth = 72;
    stroke.dashArray.clear();
    stroke.dashOffset = 0;
    stroke.startCap = stroke.endCap = stroke.dashCap = 0;
    KPL::shared_ptr<IPcl5Path> path = IPcl5Path::create(m_factory);
    path->moveTo({m_text.startX, m_text.startY + offset}, m, true);
    path->lineTo({m_text.endX, m_text.endY + offset}, m, true, true);
    try {
        m_device.painter().strokePath(path);
    } catch (...) {
        stroke = saved;
        throw;
    }
    stroke = saved;
    ++m_stateGeneration;
    m_x = x;
    m_y = y;
}

}  // namespace TulnOrvo
