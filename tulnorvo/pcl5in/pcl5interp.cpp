// The PCL5 emulation (see pcl5interp.h).
#include "pcl5interp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "domcolor.h"
#include "domimage.h"
#include "domderivedimages.h"
#include "domcolorspace.h"
#include "kplerror.h"
#include "pcl5rasterrow.h"
#include "hpgl2state.h"
#include "pcl5registry.h"
#include "progressmonitor.h"
#include "tulnorvo.h"
#include "tulnpjl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5ops";

constexpr uint8_t kEsc = 0x1B;

uint32_t key3(const char* name) {
    return name[2] ? pcl5CommandKey(uint8_t(name[0]), uint8_t(name[1]), uint8_t(name[2]))
                   : pcl5CommandKey(uint8_t(name[0]), 0, uint8_t(name[1]));
}

constexpr uint32_t K(char g, char p, char f) { return pcl5CommandKey(uint8_t(g), uint8_t(p), uint8_t(f)); }

double clampValue(double v) { return std::max(-32767.0, std::min(32767.0, v)); }

// The configured copies, taken as the copies command takes its value (1 for none).
int32_t configuredCopies(int32_t copies) {
    const int64_t n = std::abs(int64_t(copies));
    return n == 0 ? 1 : int32_t(std::min<int64_t>(n, 32767));
}

constexpr int32_t kMaxRasterSide = 65535;

// The resolution a unit-of-measure value names: the nearest by relative
// distance of those dividing 7200, ties to the lower.
int32_t pcl5UnitOfMeasure(double value) {
    static const int32_t kUnits[] = {96,  100, 120, 144, 150, 160, 180, 200,  225,  240,  288,  300,  360,
                                     400, 450, 480, 600, 720, 800, 900, 1200, 1440, 1800, 2400, 3600, 7200};
    if (!(value > 96)) return 96;
    if (value > 7200) return 7200;
    size_t k = 1;
    while (kUnits[k] < value) ++k;
    const double hi = kUnits[k], lo = kUnits[k - 1];
    return (hi - value) / hi >= (value - lo) / lo ? int32_t(lo) : int32_t(hi);
}

KPL::CTransformMatrix<double> toKpl(const Pcl5Matrix& p) {
    const bool diagonal = p.opt & 1, skew = p.opt & 2;
    return {diagonal ? p.a : 0, skew ? p.b : 0, skew ? p.c : 0, diagonal ? p.d : 0, p.tx, p.ty};
}

// The factory a parser is made with: the SDK's root, with a stream (error 16 before anything is made).
KPL::IKPLClassFactory* parserRoot(KPL::IKPLClassFactory* factory,
                                  const KPL::shared_ptr<KPL::IInputPushbackStream>& stream) {
    if (!dynamic_cast<ITulnOrvo*>(factory) || !stream)
        KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, "tulnorvo\\pcl5in\\pcl5parser");
    return factory;
}

}  // namespace

CPcl5Interpreter::CPcl5Interpreter(KPL::IKPLClassFactory* factory,
                                   const KPL::shared_ptr<KPL::IInputPushbackStream>& stream,
                                   const Pcl5JobDefaults& defaults,
                                   const KPL::shared_ptr<IProgressMonitor>& progressMonitor)
    : m_factory(parserRoot(factory, stream)),
      m_root(dynamic_cast<ITulnOrvo*>(factory)),
      m_progressMonitor(progressMonitor),
      m_abort(progressMonitor ? progressMonitor->getAbort() : nullptr),
      m_context(PCL5Context::create()),
      m_stream(stream),
      m_defaults(defaults),
      m_device(factory, progressMonitor) {
    if (defaults.passthroughKind < 0 || defaults.passthroughKind > 2) fail("Unexpected XL passthrough type", __LINE__);
    if (defaults.passthroughKind != 0)
        fail("PCL5 Passthrough needs a non-NULL PCLXL_TO_PCL5_PASSTHROUGH_STATE_INFO", __LINE__);
    m_parseMode = defaults.colourMode != 0 ? kPcl5ModeColour : kPcl5ModeMono;
    if (!pcl5RegisterBuiltinPatterns(m_builtinPatterns)) fail("Unable to create the pattern caches", __LINE__);
    // The set-up is emulation code: it finds the parser through the thread.
    CInterpreterMapKeeper keeper(this);
    buildTable();
    // The permanent macros first, then the permanent symbol sets and fonts.
    loadPermanentMacros();
    initFonts();
    m_copies = configuredCopies(defaults.copies);
    m_device.setPageSizeResolver(KPL::objectCast<IPcl5PageSizeResolver>(defaults.pageSizeResolver));
    // Duplex as the job's PJL asks; the environment reads it back from the device.
    m_device.setDuplex(defaults.duplex);
    char setup[96];
    std::snprintf(setup, sizeof setup, "<</PCL5PageSize %d/PCLOrientation %d>>setpagedevice", int(defaults.pageSize),
                  int(std::clamp(defaults.orientation, 0, 3)));
    m_device.setPageDevice(setup);
    m_page.orientation = m_device.orientation();
    readBackDevice(0);
    if (defaults.font.lineTermination <= 3) m_page.line_termination = int32_t(defaults.font.lineTermination);
    // What the job starts with is what ESC E and the overlay return to.
    saveEnvironment();
    m_envs.setDefaultsFromCurrent();
    home();
    m_cursorSet = false;
}

void CPcl5Interpreter::fail(const char* message, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, kPlace, line);
    e.setParameterUTF8(0, message);
    e.setParameterInt64(1, streamPosition());
    throw e;
}

int64_t CPcl5Interpreter::streamPosition() const {
    const int64_t position = m_stream->getPos();
    return m_recordFilter && m_stream == m_recordFilter ? m_recordBase + position : position;
}

bool CPcl5Interpreter::readByte(uint8_t& byte) { return m_stream->read(&byte, 1) == 1; }

void CPcl5Interpreter::unreadByte(uint8_t byte) {
    if (!m_stream->unreadByte(byte)) fail("Pushback failed", __LINE__);
}

CPcl5Interpreter::~CPcl5Interpreter() {
    // A job left before its end still hands its permanent resources on.
    if (m_context && !m_resourcesStored) {
        try {
            CInterpreterMapKeeper keeper(this);
            storePermanentMacros();
            storeFonts();
        } catch (const KPL::IKPLError&) {
        } catch (const std::bad_alloc&) {
        }
    }
    // The registry may outlive the parser.
    if (m_text.registry) m_text.registry->setFontsChangedCallback(nullptr, nullptr);
    // The tracked blocks go with the context; nothing else holds them.
    m_table = nullptr;
    m_context = nullptr;
}

void CPcl5Interpreter::buildTable() {
    void* block = pcl5_mem_alloc(pcl5CurrentAllocationList(), sizeof(Command) * kPcl5CommandBuckets);
    m_table = static_cast<Command*>(block);
    std::uninitialized_value_construct_n(m_table, kPcl5CommandBuckets);
    size_t count = 0;
    const Pcl5CommandRow* rows = pcl5CommandTable(count);
    for (size_t i = 0; i < count; ++i) {
        const char* n = rows[i].name;
        const uint32_t bucket = n[2] ? pcl5CommandBucket(uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2]))
                                     : pcl5CommandBucket(uint8_t(n[0]), 0, uint8_t(n[1]));
        if (m_table[bucket].used) fail("PCL5 operator hash clash not allowed.", __LINE__);
        m_table[bucket] = Command{key3(n), rows[i].flags, rows[i].kind, true};
    }
}

const CPcl5Interpreter::Command* CPcl5Interpreter::lookup(uint8_t g, uint8_t p, uint8_t f) const {
    const Command& c = m_table[pcl5CommandBucket(g, p, f)];
    if (!c.used || c.key != pcl5CommandKey(g, p, f)) return nullptr;
    return &c;
}

// --- Byte loop -------------------------------------------------------------------

int32_t CPcl5Interpreter::parsePages() {
    if (!m_context) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "tulnorvo\\pcl5in\\pcl5parser");
    KPL::CKPLLock lock(m_lock);
    CInterpreterMapKeeper keeper(this);
    try {
        const int32_t result = parseLoop();
        if (result == 2 && !m_device.hasCompletedPages())
            fail("Internal error: No pages available even though pages are complete", __LINE__);
        return result;
    } catch (KPL::CKPLError& e) {
        // The device's failures know no stream position.
        if (e.getErrorCode() == KPL::KPL_ERR_PCL5) e.setParameterInt64(1, streamPosition());
        throw;
    }
}

void CPcl5Interpreter::finishFonts() {
    if (!m_context || !m_text.registry) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "tulnorvo\\pcl5in\\pcl5parser");
    m_text.registry->finaliseFonts();
}

int32_t CPcl5Interpreter::parseLoop() {
    // The job ended with its input: a later call makes no page more.
    if (m_inputEnded) return 1;
    int32_t result = 1;
    for (;;) {
        if (m_device.hasCompletedPages()) return 2;
        if (m_combined || m_deferred) {
            if (!dispatchEscape(m_savedGroup)) fail("Generic PCL5 Parser error", __LINE__);
            // A deferred universal exit ends the job here, as it does when read directly.
            if (m_stop) {
                m_stop = false;
                result = 0;
                break;
            }
            continue;
        }
        // The sequence that started a definition has ended: recording begins.
        if (m_defining && m_macroStartId < 0) {
            m_macroStartId = m_macroId.id;
            m_recordingSuspended = false;
        }
        uint8_t b = 0;
        if (!readByte(b)) {
            if (m_parseMode == kPcl5ModeRaster) endRaster();
            m_inputEnded = true;
            result = 1;
            break;
        }
        if (!handleByte(b)) fail("Generic PCL5 Parser error", __LINE__);
        if (m_stop) {
            m_stop = false;
            result = 0;
            break;
        }
    }
    if (m_parseMode == kPcl5ModeRaster) endRaster();
    endPage(false, false);
    // The permanent macros, then the permanent symbol sets and fonts, go to the next job.
    storePermanentMacros();
    storeFonts();
    m_resourcesStored = true;
    return result;
}

bool CPcl5Interpreter::handleByte(uint8_t b) {
    // Text is only recorded while a macro is defined.
    if (b != kEsc) return m_defining ? true : textRunByte(b);
    uint8_t c = 0;
    if (!readByte(c)) return true;
    if (!(pcl5CharClass(c) & (kPcl5TwoChar | kPcl5Group))) {
        unreadByte(c);
        return true;
    }
    return dispatchEscape(c);
}

bool CPcl5Interpreter::dispatchEscape(uint8_t c) {
    if (pcl5CharClass(c) & kPcl5TwoChar) {
        m_deferred = false;
        return runTwoChar(c);
    }
    if (!(pcl5CharClass(c) & kPcl5Group)) return true;
    uint8_t parameter = m_savedParameter;
    pcl5_value value;
    uint8_t termination = 0;
    if (m_deferred) {
        value = m_savedValue;
        termination = m_savedTermination;
        m_deferred = false;
    } else {
        const int32_t n = scanParameterized(c, parameter, value, termination);
        if (n < 0) return false;
        if (n == 0) {
            m_combined = m_deferred = false;
            return true;
        }
    }
    for (;;) {
        if (termination == 0) {
            m_combined = false;
            return true;
        }
        if (!runParameterized(c, parameter, value, termination)) return false;
        if (m_deferred || !m_combined || m_stop) return true;
        c = m_savedGroup;
        parameter = m_savedParameter;
        termination = 0;
        const int32_t n = scanParameterized(c, parameter, value, termination);
        if (n < 0) return false;
        if (n == 0) {
            m_combined = m_deferred = false;
            return true;
        }
    }
}

int32_t CPcl5Interpreter::scanParameterized(uint8_t group, uint8_t& parameter, pcl5_value& value,
                                            uint8_t& termination) {
    int32_t count = 0;
    termination = 0;
    if (!m_combined) {
        parameter = 0;
        uint8_t b = 0;
        if (readByte(b)) {
            if (pcl5CharClass(b) & kPcl5Parameter) {
                parameter = b;
                count = 1;
            } else {
                unreadByte(b);
            }
        }
    }
    const int32_t n = pcl5_scan_value(*this, value);
    if (n == -1) {
        uint8_t t = 0;
        pcl5_scan_termination(*this, t);
        m_combined = false;
        return 0;
    }
    count += n;
    const int32_t t = pcl5_scan_termination(*this, termination);
    count += t;
    if (t == 1) {
        m_combined = false;
        return count;
    }
    uint8_t b = 0;
    if (readByte(b)) {
        if (pcl5CharClass(b) & kPcl5TermLetter) {
            termination = make_termination_char(b);
            m_combined = true;
            m_savedGroup = group;
            m_savedParameter = parameter;
            return count + 1;
        }
        unreadByte(b);
    }
    termination = 0;
    m_combined = false;
    return count;
}

bool CPcl5Interpreter::skipBytes(uint32_t count) {
    uint8_t buffer[4096];
    while (count > 0) {
        const uint32_t want = std::min<uint32_t>(count, sizeof buffer);
        const int32_t got = m_stream->read(buffer, want);
        if (got <= 0) return false;
        count -= uint32_t(got);
    }
    return true;
}

void CPcl5Interpreter::readData(uint32_t count, std::vector<uint8_t>& out, size_t keep) {
    out.clear();
    uint8_t buffer[4096];
    while (count > 0) {
        const uint32_t want = std::min<uint32_t>(count, sizeof buffer);
        const int32_t got = m_stream->read(buffer, want);
        if (got <= 0) return;
        const size_t room = keep > out.size() ? keep - out.size() : 0;
        out.insert(out.end(), buffer, buffer + std::min<size_t>(room, size_t(got)));
        count -= uint32_t(got);
    }
}

bool CPcl5Interpreter::runParameterized(uint8_t group, uint8_t parameter, const pcl5_value& value,
                                        uint8_t termination) {
    // Symbol-set designations belong to the font layer; a macro definition only records them.
    if ((group == '(' || group == ')') && parameter == 0 && termination != '@' && termination != 'X') {
        if (!m_defining || m_recordingSuspended) designateSymbolSet(group, value, termination);
        return true;
    }
    const Command* command = lookup(group, parameter, termination);
    if (!command) return true;
    // While a macro is defined only macro control and HP-GL/2 entry run; data is read past.
    if (m_defining && !m_recordingSuspended && command->key != K('&', 'f', 'X') && command->key != K('%', 0, 'B')) {
        if (command->kind == 2 && value.integerPart > 0) skipBytes(uint32_t(value.integerPart));
        return true;
    }
    const uint32_t flags = command->flags;
    const bool continuation = m_parseMode == kPcl5ModeCharContinuation;
    if (continuation && command->key != K('(', 's', 'W')) {
        // Every command but a further block ends a character's blocks, and then runs.
        m_savedGroup = group;
        m_savedParameter = parameter;
        m_savedTermination = termination;
        m_savedValue = value;
        m_deferred = true;
        m_text.leaveContinuation = true;
        return true;
    }
    if (m_parseMode == kPcl5ModeRaster && (flags & kPcl5FlagRasterOwn) && rasterMoveStays(command->key, value)) {
        // A move that leaves the cursor where the rows brought it keeps raster graphics on.
        m_cursorSet = true;
        return true;
    }
    // Raster commands in an explicitly started image are no implicit end: their handlers decide.
    const bool rasterOwn = (flags & kPcl5FlagRasterOwn) && m_rasterInProgress;
    if (m_parseMode == kPcl5ModeRaster && (flags & kPcl5FlagEndsRaster) && !(flags & kPcl5ModeRaster) &&
        (!rasterOwn || command->key == K('*', 'p', 'X') || command->key == K('*', 'p', 'Y'))) {
        // A cursor move asks for the end itself, like the implicit one.
        m_savedGroup = group;
        m_savedParameter = parameter;
        m_savedTermination = termination;
        m_savedValue = value;
        m_deferred = true;
        endRaster();
        return true;
    }
    if (!(flags & m_parseMode) && !continuation) {
        if (command->kind == 2 && value.integerPart > 0) skipBytes(uint32_t(value.integerPart));
        return true;
    }
    if (flags & (kPcl5FlagGeneration | kPcl5FlagGeneration2)) ++m_stateGeneration;
    return execute(command->key, command->kind, value);
}

bool CPcl5Interpreter::runTwoChar(uint8_t c) {
    if (m_defining) {
        // ESC E ends the definition, discards the macro and resets the printer.
        if (c != 'E') return true;
        discardDefinition();
    }
    if (c != 'E' && c != '9' && c != '=' && c != 'Y' && c != 'Z' && c != 'z') return true;
    if (m_parseMode == kPcl5ModeCharContinuation) {
        // It ends a character's blocks, and then runs.
        m_savedGroup = c;
        m_deferred = true;
        m_text.leaveContinuation = true;
        return true;
    }
    // The two-character commands of the table end raster graphics before they run, even those
    // that then do nothing here.
    if (m_parseMode == kPcl5ModeRaster) endRaster();
    // ESC E runs in the job's own modes only: a running macro ignores it.
    const uint32_t modes = c == 'E' ? kPcl5ModeColour | kPcl5ModeMono
                                    : kPcl5ModeColour | kPcl5ModeMono | kPcl5ModeMacroColour | kPcl5ModeMacroMono;
    if (!(m_parseMode & modes)) return true;
    if (c == 'E') {
        printerReset();
        return true;
    }
    if (c == 'Y') {
        displayFunctions();
        return true;
    }
    if (c == '9') {
        m_page.left_margin = 0;
        m_page.right_margin = m_page.logical_width;
        if (!m_cursorSet) setX(m_page.left_margin);
        updateCtm();
    } else if (c == '=') {
        lineFeed(m_page.vmi * 0.5f);
    }
    return true;
}

// --- Commands ------------------------------------------------------------------------

bool CPcl5Interpreter::execute(uint32_t key, uint8_t kind, const pcl5_value& v) {
    const int32_t i = v.integerPart;
    const double r = pcl5RealOf(v);
    const bool relative = v.sign != 0;
    switch (key) {
        // Page control.
        case K('&', 'l', 'A'): {
            endPage(false, false);
            char setup[96];
            std::snprintf(setup, sizeof setup, "<</PCL5PageSize %d/PCLOrientation %d>>setpagedevice", int(i),
                          int(m_page.orientation));
            // The same size sends the environment's set-up again, when the device's differs.
            applySetup(i != m_page.page_size ? setup : nullptr, 3, true);
            if (m_device.pageSize() != i) fail("Unexpected value for last requested page size", __LINE__);
            pageFormatChanged();
            return true;
        }
        case K('&', 'l', 'O'): {
            if (i < 0 || i > 3 || i == m_page.orientation) return true;
            endPage(false, false);
            char setup[96];
            std::snprintf(setup, sizeof setup, "<</PCL5PageSize %d/PCLOrientation %d>>setpagedevice",
                          int(m_page.page_size), int(i));
            applySetup(setup, 4, true);
            m_page.orientation = i;
            // The HMI is the font's pitch again, an explicit one too.
            setHmiFromFont();
            m_page.vmi = m_envs.defaults().page.vmi;
            pageFormatChanged();
            return true;
        }
        case K('&', 'l', 'P'): {
            if (i < 5 || i > 128) return true;
            endPage(false, false);
            char setup[160];
            std::snprintf(setup, sizeof setup,
                          "<</PCL5PageLength %d/PCLOrientation %d/PCL5VMI %f/PCL5PageSize -1>>setpagedevice", int(i),
                          int(m_page.orientation), double(m_page.vmi) * 48 / 7200);
            applySetup(setup, 3, true);
            pageFormatChanged();
            return true;
        }
        // Paper source and custom sizes: a set-up sent only when the value changes.
        case K('&', 'l', 'H'):
        case K('&', 'f', 'I'):
        case K('&', 'f', 'J'): {
            endPage(false, false);
            int32_t& stored = key == K('&', 'l', 'H')   ? m_page.paper_source
                              : key == K('&', 'f', 'I') ? m_page.custom_page_width
                                                        : m_page.custom_page_height;
            const char* name = key == K('&', 'l', 'H')   ? "PCL5PaperSource"
                               : key == K('&', 'f', 'I') ? "PCL5CustomPageWidth"
                                                         : "PCL5CustomPageHeight";
            char setup[96];
            std::snprintf(setup, sizeof setup, "<</%s %d>>setpagedevice", name, int(i));
            // An unchanged value sends the environment's set-up again, when the device's differs.
            applySetup(i != stored ? setup : nullptr, 4);
            stored = i;
            pageSetupChanged();
            return true;
        }
        case K('&', 'l', 'G'): m_device.setOutputBin(i); return true;
        case K('&', 'l', 'E'): {
            const int64_t lines = int64_t(std::abs(std::clamp(i, -32767, 32767)));
            if (m_page.vmi != 0 && lines * m_page.vmi <= m_page.logical_length) {
                const Pcl5Matrix from = m_pageCtm.printDirectionCtm;
                m_page.top_margin = int32_t(lines * m_page.vmi);
                updateMaxTextLength();
                updateCtm();
                // The cursor and the reference point stay where they are on the sheet.
                carryPositions(from);
                if (!m_cursorSet) home();
            }
            setDefaultTextLength();
            return true;
        }
        case K('&', 'l', 'F'): {
            const int64_t lines = int64_t(std::abs(std::clamp(i, -32767, 32767)));
            if (m_page.vmi == 0 || lines * m_page.vmi > m_page.max_text_length) return true;
            if (lines == 0) {
                setDefaultTextLength();
            } else {
                m_page.text_length = int32_t(lines * m_page.vmi);
            }
            updateCtm();
            return true;
        }
        case K('&', 'l', 'C'): {
            const double value = std::fabs(pcl5_truncate_to_ndp(clampValue(r), 4));
            const double vmi = std::trunc(value * 150 + 0.5);
            if (vmi > m_page.logical_length) return true;
            m_page.vmi = int32_t(vmi);
            if (!m_cursorSet) setY(0.75f * float(m_page.vmi));
            return true;
        }
        case K('&', 'l', 'D'): {
            // The sign is dropped; a value not in the list changes nothing.
            const int64_t lpi = std::abs(int64_t(i));
            static const int32_t kAllowed[] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 48};
            if (std::find(std::begin(kAllowed), std::end(kAllowed), lpi) == std::end(kAllowed)) return true;
            const int32_t vmi = int32_t(7200 / (lpi == 0 ? 12 : lpi));
            if (vmi <= m_page.logical_length) m_page.vmi = vmi;
            return true;
        }
        case K('&', 'k', 'H'): {
            const double value = std::fabs(pcl5_truncate_to_ndp(clampValue(r), 4));
            // The font is selected first, so that its pitch does not replace this HMI later.
            if (m_text.hmiUnset) setHmiFromFont();
            m_page.hmi = int32_t(std::trunc(value * 60 + 0.5));
            m_text.hmiUnset = false;
            return true;
        }
        case K('&', 'a', 'L'): {
            if (m_text.hmiUnset) setHmiFromFont();
            const int64_t m = int64_t(std::abs(std::clamp(i, -32767, 32767))) * m_page.hmi;
            if (m >= m_page.right_margin) return true;
            m_page.left_margin = int32_t(m);
            if (m_x < m_page.left_margin || !m_cursorSet) setX(m_page.left_margin);
            updateCtm();
            return true;
        }
        case K('&', 'a', 'M'): {
            if (m_text.hmiUnset) setHmiFromFont();
            const int64_t m = std::min<int64_t>((int64_t(std::abs(std::clamp(i, -32767, 32767))) + 1) * m_page.hmi,
                                                m_page.logical_width);
            if (m_page.left_margin >= m) return true;
            m_page.right_margin = int32_t(m);
            if (m_x > m) m_x = double(m);
            updateCtm();
            return true;
        }
        case K('&', 'l', 'L'):
            if (i == 0 || i == 1) m_page.perforation_skip = i;
            return true;
        case K('&', 'a', 'P'):
            if ((i == 0 || i == 90 || i == 180 || i == 270) && i != m_page.print_direction) setPrintDirection(i);
            return true;
        case K('&', 'k', 'G'):
            if (i >= 0 && i <= 3) m_page.line_termination = i;
            return true;
        case K('&', 'u', 'D'): {
            // Units per inch, taken to the nearest resolution that divides 7200.
            m_page.pcl_unit = int32_t(7200 / pcl5UnitOfMeasure(r));
            setHmiFromFont();
            return true;
        }
        // Job control.
        case K('&', 'l', 'X'): {
            // The overlay prints one copy.
            const int64_t copies = std::abs(int64_t(i));
            if (copies != 0 && m_macroRunMode != 3) m_copies = int32_t(std::min<int64_t>(copies, 32767));
            return true;
        }
        case K('&', 'l', 'U'):
        case K('&', 'l', 'Z'): {
            // Registration in decipoints: the page image moves, mirrored on the backs of duplex sheets.
            if (!(r >= -32767 && r <= 32767)) return true;
            (key == K('&', 'l', 'U') ? m_job.left_registration : m_job.top_registration) = pcl5_round_to_ndp(r, 2) * 10;
            // The plot follows at its next entry, which makes its matrices again; its pen and P1, P2 stay.
            updateCtm();
            return true;
        }
        case K('&', 'l', 'S'): simplexDuplex(i); return true;
        case K('&', 'a', 'G'): duplexPageSide(i); return true;
        case K('%', 0, 'X'): universalExit(r); return true;
        // Data cut short stops the job.
        case K('&', 'b', 'W'): return skipBytes(std::min<uint32_t>(pcl5CountOf(v), 32767));
        case K('%', 0, 'B'): enterHpgl2(r); return true;
        case K('%', 0, 'A'): enterPcl(r); return true;
        case K('*', 'c', 'X'):
        case K('*', 'c', 'Y'):
        case K('*', 'c', 'K'):
        case K('*', 'c', 'L'):
        case K('*', 'c', 'T'): return pictureFrameCommand(key, r);
        // Cursor.
        case K('&', 'a', 'C'):
        case K('&', 'a', 'H'): {
            double d = 0;
            if (key == K('&', 'a', 'C')) {
                // Columns of the HMI, which follows the font until it is set.
                if (m_text.hmiUnset) setHmiFromFont();
                d = m_page.hmi * pcl5_round_to_ndp(clampValue(r), 4);
            } else {
                d = pcl5_round_to_ndp(clampValue(r), 2) * 10;
            }
            m_cursorSet = true;
            relative ? setX(m_x + d) : setX(d);
            // A move back starts the underline again from the new position.
            if (relative && r < 0) updateUnderline(true);
            return true;
        }
        case K('&', 'a', 'R'): {
            const double value = pcl5_round_to_ndp(clampValue(r), 4);
            m_cursorSet = true;
            relative ? setY(m_y + m_page.vmi * value) : setY(m_page.vmi * (value + 0.75));
            return true;
        }
        case K('&', 'a', 'V'): {
            const double d = pcl5_round_to_ndp(clampValue(r), 1) * 10;
            m_cursorSet = true;
            relative ? setY(m_y + d) : setY(d);
            return true;
        }
        case K('*', 'p', 'X'): {
            const double d = double(m_page.pcl_unit) * std::clamp(i, -32767, 32767);
            m_cursorSet = true;
            relative ? setX(m_x + d) : setX(d);
            if (relative && i < 0) updateUnderline(true);
            return true;
        }
        case K('*', 'p', 'Y'): {
            const double d = double(m_page.pcl_unit) * std::clamp(i, -32767, 32767);
            m_cursorSet = true;
            relative ? setY(m_y + d) : setY(d);
            return true;
        }
        case K('&', 'f', 'S'):
            if (i == 0 && m_cursorStack.size() < 20) m_cursorStack.push_back({m_x, m_y});
            if (i == 1 && !m_cursorStack.empty()) {
                m_x = m_cursorStack.back().x;
                m_y = m_cursorStack.back().y;
                m_cursorStack.pop_back();
                clampCursor();
            }
            if (i == 0 || i == 1) m_cursorSet = true;
            return true;
        // Rectangles.
        case K('*', 'c', 'A'): m_rectWidth = double(m_page.pcl_unit) * std::abs(std::clamp(i, -32767, 32767)); return true;
        case K('*', 'c', 'B'): m_rectHeight = double(m_page.pcl_unit) * std::abs(std::clamp(i, -32767, 32767)); return true;
        case K('*', 'c', 'H'): m_rectWidth = std::fabs(pcl5_truncate_to_ndp(clampValue(r), 4)) * 10; return true;
        case K('*', 'c', 'V'): m_rectHeight = std::fabs(pcl5_truncate_to_ndp(clampValue(r), 4)) * 10; return true;
        case K('*', 'c', 'P'): fillRectangle(i); return true;
        // Raster graphics.
        case K('*', 't', 'R'): {
            if (m_raster.active) return true;
            // Other values take the next resolution up; above 300, and below 0, 600.
            static const double kResolutions[] = {75, 100, 150, 200, 300};
            const double res = clampValue(r);
            m_raster.resolution = 600;
            if (res >= 0)
                for (double k : kResolutions)
                    if (res <= k) {
                        m_raster.resolution = int32_t(k);
                        break;
                    }
            return true;
        }
        case K('*', 'r', 'F'): {
            const double mode = std::trunc(clampValue(r));
            if (m_raster.active || (mode != 0 && mode != 3)) return true;
            m_raster.presentation = int32_t(mode);
            if (mode == 0 && m_defaults.colourMode == 0) {
                // Presentation 0 in monochrome mode forgets both source sides.
                m_raster.width = m_raster.height = Raster::kNotSet;
                m_raster.widthSet = m_raster.heightSet = 0;
                m_raster.effWidth = m_raster.effHeight = Raster::kNotComputed;
            } else if (mode == 0 && !(m_raster.width != Raster::kNotSet && m_raster.height != Raster::kNotSet)) {
                // In colour mode it drops a source height given without its width.
                m_raster.height = Raster::kNotSet;
                m_raster.heightSet = 0;
            }
            return true;
        }
        case K('*', 't', 'H'):
        case K('*', 't', 'V'): {
            const double value = clampValue(r);
            if (m_raster.active || value < 0) return true;
            const double units = std::min(value, 32767.0) * 10;
            if (key == K('*', 't', 'H')) {
                m_raster.destWidth = units;
                m_raster.destWidthSet = true;
            } else {
                m_raster.destHeight = units;
                m_raster.destHeightSet = true;
            }
            return true;
        }
        case K('*', 'r', 'S'):
        case K('*', 'r', 'T'): {
            if (m_raster.active) return true;
            const int32_t side = int32_t(std::min<int64_t>(std::abs(int64_t(i)), 32767));
            if (key == K('*', 'r', 'S')) {
                m_raster.width = side;
                m_raster.widthSet = 1;
                m_raster.effWidth = Raster::kNotComputed;
            } else {
                m_raster.height = side;
                m_raster.heightSet = 1;
                m_raster.effHeight = Raster::kNotComputed;
            }
            return true;
        }
        case K('*', 'r', 'A'):
            raster_free_seed_rows(m_raster);
            startRaster(i, true);
            return true;
        case K('*', 'r', 'B'):
        case K('*', 'r', 'C'):
            // The image ends here, also one left pending by an earlier end of raster graphics.
            endRaster();
            m_device.endImage();
            raster_free_seed_rows(m_raster);
            if (key == K('*', 'r', 'C')) {
                m_raster.leftMargin = 0;
                m_raster.compression = 0;
            }
            return true;
        case K('*', 'b', 'M'):
            if (i == 0 || i == 1 || i == 2 || i == 3 || i == 5) m_raster.compression = i;
            return true;
        case K('*', 'b', 'W'): {
            // At most 32767 bytes are the row's; the job goes on after them.
            const uint32_t n = std::min<uint32_t>(pcl5CountOf(v), 32767);
            std::vector<uint8_t> data;
            readData(n, data, 32767);
            if (m_parseMode != kPcl5ModeRaster) startRaster(0, false, 1, int32_t(n));
            rasterTransfer(n);
            // A row the end of the input cut short is no row: the image ends there.
            if (!m_rasterTrimming && (m_raster.empty || data.size() == n)) rasterRow(data);
            rasterImageComplete();
            return true;
        }
        case K('*', 'b', 'Y'): {
            const int32_t rows = i == INT32_MIN ? 0 : std::min(std::abs(i), 32767);
            if (rows == 0) return true;
            // Without an image being read the stored seed rows go, and the
            // blank rows start raster graphics as row transfers would.
            if (!m_raster.reader) raster_free_seed_rows(m_raster);
            if (m_parseMode != kPcl5ModeRaster) startRaster(0, false, 1, 0);
            // A row still waiting for planes comes first.
            finishPartialPlaneRow();
            // Blank rows, which zero the seed rows too.
            m_raster.seed.clear();
            m_raster.planeSeeds.clear();
            m_raster.lastMerged.clear();
            Pcl5RasterReader* reader = m_raster.reader;
            if (reader) {
                reader->mode = Pcl5RasterReader::eYOffset;
                reader->repeatCount = rows;
            }
            for (int32_t k = 0; k < rows && !m_rasterTrimming; ++k) {
                if (reader) raster_blank_row(*reader, Pcl5RasterReader::eYOffset);
                rasterRow(std::vector<uint8_t>());
                rasterImageComplete();
            }
            if (reader) reader->mode = Pcl5RasterReader::eParse, reader->repeatCount = 0;
            m_raster.seed.clear();
            return true;
        }
        case K('*', 'v', 'W'): {
            std::vector<uint8_t> data;
            readData(pcl5CountOf(v), data, 6);
            // Direct RGB by pixel with eight bits a primary; anything else prints in black and white.
            m_raster.rgb = data.size() >= 6 && data[0] <= 1 && data[1] == 3 && data[3] == 8 && data[4] == 8 &&
                           data[5] == 8;
            m_raster.cmy = m_raster.rgb && data[0] == 1;
            m_color.configureImageData(data);
            return true;
        }
        default:
            if (marksCommand(key, v) || macroCommand(key, v)) return true;
            break;
    }
    if (fontCommand(key, v)) return true;
    // Every other command with data has its bytes consumed.
    if (kind == 2) skipBytes(pcl5CountOf(v));
    return true;
}

bool CPcl5Interpreter::textByte(uint8_t b) {
    if (m_parseMode == kPcl5ModeRaster) {
        if ((b >= 0x02 && b <= 0x07) || (b >= 0x10 && b <= 0x1E)) return true;
        endRaster();
    }
    switch (b) {
        case 0x00: case 0x07: case 0x0B: return true;
        case 0x0E: switchActiveFont(2); return true;
        case 0x0F: switchActiveFont(1); return true;
        case 0x0D:
            m_cursorSet = true;
            carriageReturn();
            if (m_page.line_termination == 1 || m_page.line_termination == 3) lineFeed(m_page.vmi);
            return true;
        case 0x0A:
            if (m_page.line_termination >= 2) carriageReturn();
            lineFeed(m_page.vmi);
            return true;
        case 0x0C:
            m_cursorSet = true;
            if (m_page.line_termination >= 2) carriageReturn();
            endPage(true, true);
            return true;
        case 0x08:
            backspaceText();
            return true;
        case 0x09: {
            if (m_page.hmi == 0) return true;
            m_cursorSet = true;
            if (m_x < m_page.left_margin) {
                carriageReturn();
                return true;
            }
            // Tab stops every 8 columns of the HMI, which follows the font until it is set.
            if (m_text.hmiUnset) setHmiFromFont();
            const double t = 8.0 * m_page.hmi;
            const double next = (std::trunc((m_x - m_page.left_margin) / t) + 1) * t + m_page.left_margin;
            if (m_x <= m_page.right_margin && m_page.right_margin < next) {
                m_x = m_page.right_margin;
            } else {
                setX(next);
            }
            return true;
        }
        case '!':
            // Printer jobs carry "!R!" command blocks, which print nothing. Under text parsing
            // method 21 the "!" starts a two-byte character instead, which is printed.
            if (m_defaults.skipCommandBlocks && !(m_text.twoByte && m_text.parsingMethod == 21)) {
                unreadByte(b);
                if (CPjlParser::skipPrescribe(m_stream.get())) return true;
                if (!readByte(b)) return false;
            }
            printText(b);
            return true;
        default:
            printText(b);
            return true;
    }
}

// --- Page and job control ----------------------------------------------------------

void CPcl5Interpreter::applySetup(const char* setup, int32_t reason, bool resetDirection) {
    if (m_device.pageMarked()) return;
    m_device.painter().resetGraphicsState();
    if (setup)
        m_device.setPageDevice(setup);
    else
        pcl5SendEnvironmentToDevice(m_device, m_envs.current());
    // Page size, orientation and page length start the new page in print direction 0.
    if (resetDirection && m_page.print_direction != 0) setPrintDirection(0);
    readBackDevice(reason);
    reevaluateFonts();
    ++m_stateGeneration;
    // The device's new page draws in colour unless the print mode is monochrome.
    applyPrintMode();
}

void CPcl5Interpreter::readBackDevice(int32_t reason) {
    const Pcl5DeviceReadBack r = pcl5SetEnvironmentFromDevice(m_device, m_envs.current(), reason, false);
    if (r.logicalPage) {
        computeLogicalPage();
        resetMargins(r.logicalPageFull);
    } else if (r.resetMargins) {
        resetMargins(false);
    }
    updateCtm();
    readBaseMatrix(reason);
    defaultPictureFrame();
}

void CPcl5Interpreter::readBaseMatrix(int32_t reason) {
    // A passthrough job's start keeps the base it has.
    if (reason == 1) return;
    const KPL::CTransformMatrix<double>& g = m_device.painter().state().getTransform();
    m_ctmRecord.baseMatrix = pcl5Matrix(g.xx, g.xy, g.yx, g.yy, g.dx, g.dy);
    updateCtm();
    if (pcl5CtmSnapBase(m_ctmRecord)) updateCtm();
    const Pcl5DeviceAxes axes = pcl5CtmDeviceAxes(m_ctmRecord.baseMatrix);
    m_deviceAxes = axes.axes;
    if (reason == 0 || reason == 2) {
        m_deviceDpiX = axes.dpiX;
        m_deviceDpiY = axes.dpiY;
    }
}

void CPcl5Interpreter::installCtm() {
    IPcl5GraphicsState& state = m_device.painter().state();
    Pcl5Matrix r = m_ctmRecord.printDirectionCtm;
    r.tx += 0.5;
    r.ty += 0.5;
    const KPL::CTransformMatrix<double>& t = state.getTransform();
    const Pcl5Matrix g = pcl5Matrix(t.xx, t.xy, t.yx, t.yy, t.dx, t.dy);
    const bool same = g.opt == r.opt && (!(r.opt & 1) || (g.a == r.a && g.d == r.d)) &&
                      (!(r.opt & 2) || (g.b == r.b && g.c == r.c)) && g.tx == r.tx && g.ty == r.ty;
    if (!same) state.setTransform(toKpl(r));
}

void CPcl5Interpreter::computeLogicalPage() {
    const int32_t a = int32_t(std::lround(m_device.offsetA() * 100));
    const int32_t b = int32_t(std::lround(m_device.offsetB() * 100));
    const int32_t s = a + b, h = s / 2;
    PageCtrlInfo& p = m_page;
    if (p.orientation == 0 || p.orientation == 2) {
        p.portrait_offset = p.physical_width < s ? (p.physical_width / 2) & ~1 : h;
        p.logical_length = p.physical_length;
        p.logical_width = p.physical_width - 2 * p.portrait_offset;
    } else {
        p.landscape_offset = p.physical_length < s ? (p.physical_length / 2) & ~1 : h;
        p.logical_length = p.physical_width;
        p.logical_width = p.physical_length - 2 * p.landscape_offset;
    }
}

int32_t CPcl5Interpreter::pageTextHeight() const {
    // The text area's height in the orientation's frame: across the margins when the direction turns a quarter.
    const int32_t d = m_page.print_direction;
    return d == 90 || d == 270 ? m_page.right_margin - m_page.left_margin : m_page.text_length;
}

double CPcl5Interpreter::roundToPclUnits(double length) {
    const double unit = m_page.pcl_unit;
    if (unit == 0) fail("zero pcl unit size", __LINE__);
    const double size = std::trunc(std::trunc(std::fabs(length) / unit + 0.5) * unit);
    return length < 0 ? -size : size;
}

void CPcl5Interpreter::updateMaxTextLength() {
    if (m_page.top_margin > m_page.logical_length) fail("Top margin is in unexpected position", __LINE__);
    m_page.max_text_length = m_page.logical_length - m_page.top_margin;
}

void CPcl5Interpreter::setDefaultTextLength() {
    m_page.text_length = m_page.max_text_length > 3599 ? m_page.max_text_length - 3600 : m_page.max_text_length;
    updateCtm();
}

void CPcl5Interpreter::resetMargins(bool full) {
    PageCtrlInfo& p = m_page;
    const PageCtrlInfo& d = m_envs.defaults().page;
    if (full) {
        p.top_margin = p.logical_length < 3600 ? 0 : 3600;
        updateMaxTextLength();
        setDefaultTextLength();
        p.left_margin = 0;
        p.right_margin = p.logical_width;
        return;
    }
    p.top_margin = p.logical_length < 3600 ? 0 : std::min(d.top_margin, p.logical_length);
    updateMaxTextLength();
    setDefaultTextLength();
    p.left_margin = std::max(0, d.left_margin < p.logical_width ? d.left_margin : p.logical_width - 1);
    p.right_margin = std::max(p.left_margin + 1, p.logical_width + (d.right_margin - d.logical_width));
}

void CPcl5Interpreter::updateCtm() {
    // The base matrix is the identity: the device takes page units.
    pcl5CtmBuild(m_ctmRecord, m_page, m_job, m_sideCount);
    pcl5CtmBuild(m_pageCtm, m_page, m_job, m_sideCount);
    m_ctm = toKpl(m_pageCtm.printDirectionCtm);
    m_ctmChanged = true;
}

KPL::CTransformMatrix<double> CPcl5Interpreter::orientationToPage() const {
    return toKpl(m_pageCtm.orientationCtm);
}

KPL::PointTmpl<double> CPcl5Interpreter::pclToOrientation(KPL::PointTmpl<double> p, bool forward) const {
    if (m_page.print_direction == 0) return p;
    const Pcl5Matrix& from = forward ? m_pageCtm.printDirectionCtm : m_pageCtm.orientationCtm;
    const Pcl5Matrix& to = forward ? m_pageCtm.orientationCtm : m_pageCtm.printDirectionCtm;
    Pcl5Matrix inverse, m;
    if (!matrix_invert(to, inverse)) return p;
    matrix_mult(from, inverse, m);
    return pcl5Transform(m, p.x, p.y);
}

void CPcl5Interpreter::carryPositions(const Pcl5Matrix& from) {
    Pcl5Matrix inverse, m;
    if (!matrix_invert(m_pageCtm.printDirectionCtm, inverse)) return;
    matrix_mult(from, inverse, m);
    auto carry = [&](double& x, double& y) {
        const KPL::PointTmpl<double> q = pcl5Transform(m, x, y);
        x = q.x;
        y = q.y;
    };
    carry(m_text.startX, m_text.startY);
    carry(m_text.endX, m_text.endY);
    carry(m_x, m_y);
    clampCursor();
    for (KPL::PointTmpl<double>& c : m_cursorStack) carry(c.x, c.y);
    if (m_printModel.referenceSet) carry(m_printModel.referenceX, m_printModel.referenceY);
    // The frame keeps its place on the sheet; the plot's matrices follow it at the next entry.
    carry(m_frame.anchorX, m_frame.anchorY);
}

void CPcl5Interpreter::setPrintDirection(int32_t degrees) {
    PageCtrlInfo& p = m_page;
    if (degrees == p.print_direction) fail("Zero change in print direction", __LINE__);
    const int32_t delta = (((degrees - p.print_direction) % 360) + 360) % 360;
    if (delta != 90 && delta != 180 && delta != 270) fail("Unexpected print direction", __LINE__);
    // An image started in the old direction is finished in it.
    if (m_parseMode == kPcl5ModeRaster) endRaster();
    updateUnderline(true);
    const Pcl5Matrix from = m_pageCtm.printDirectionCtm;
    // The margins describe the same area of the sheet in the new frame.
    pcl5PageInfoRotate(p, degrees);
    p.print_direction = degrees;
    updateCtm();
    carryPositions(from);
}

void CPcl5Interpreter::carriageReturn() {
    // Unclamped; the underline starts again at the margin.
    m_x = m_page.left_margin;
    updateUnderline(true);
}

void CPcl5Interpreter::home() {
    m_x = m_page.left_margin;
    m_y = 0.75f * float(m_page.vmi);
    clampCursor();
}

void CPcl5Interpreter::pageSetupChanged() {
    updateCtm();
    home();
    reevaluateFonts();
    refreshColour();
}

void CPcl5Interpreter::pageFormatChanged() {
    // The pattern reference point returns to the top of the logical page, and the overlay is off.
    m_printModel.referenceSet = false;
    m_printModel.referenceX = m_printModel.referenceY = 0;
    m_overlay = false;
    pageSetupChanged();
}

void CPcl5Interpreter::clampCursor() {
    m_x = std::clamp(m_x, 0.0, double(m_page.logical_width));
    m_y = std::clamp(m_y, -double(m_page.top_margin), double(m_page.max_text_length));
}

void CPcl5Interpreter::lineFeed(double step) {
    m_cursorSet = true;
    if (m_page.perforation_skip) {
        if (m_y + step > m_page.text_length) {
            endPage(true, true);
            return;
        }
        m_y += step;
        clampCursor();
        return;
    }
    if (m_y + step > m_page.max_text_length) {
        const double x = m_x, y = m_y + step - m_page.max_text_length - m_page.top_margin;
        endPage(true, true);
        m_x = x;
        m_y = y;
        clampCursor();
        return;
    }
    m_y += step;
    clampCursor();
}

void CPcl5Interpreter::endPage(bool refresh, bool force) {
    if (m_text.inTextRun) endTextRun();
    updateUnderline(true);
    const bool eject = force || m_device.pageMarked();
    if (eject) {
        // Macros run from macros, and the overlay's own page ends, can make pages out of all
        // proportion to the input; each is held until its document ends.
        if (m_pageCount >= kPcl5MaxPages) fail("Too many pages in the job", __LINE__);
        runOverlay();
        m_device.painter().resetGraphicsState();
        if (m_copies == 0) fail("Invalid copy count", __LINE__);
        // The page's ticket carries the job's copies and sides.
        m_device.setCopies(m_copies);
        m_device.setDuplex(m_job.duplex_requested != 0);
        m_device.finishPage();
        // The next page takes the environment's set-up (a macro may have left the device another).
        if (pcl5SendEnvironmentToDevice(m_device, m_envs.current())) readBackDevice(4);
        reevaluateFonts();
        ++m_pageCount;
        ++m_stateGeneration;
        m_sideCount += m_job.duplex_requested ? 1 : 2;
        // The registration of the next side.
        updateCtm();
    }
    if (refresh) {
        const double x = m_x;
        pageSetupChanged();
        if (force) m_x = x;
    }
}

void CPcl5Interpreter::duplexPageSide(int32_t side) {
    if (side < 0 || side > 2) return;
    if (m_job.duplex == 0 || side == 0) {
        endPage(true, false);
        return;
    }
    // An odd side count: the next page is a front side.
    const int32_t before = m_sideCount;
    const bool onThatSide = (side == 1) == ((before & 1) != 0);
    if (onThatSide) {
        // A printed page leaves the other side current: a blank one brings the requested side back.
        endPage(true, false);
        if (m_sideCount != before) endPage(true, true);
    } else {
        // The current side is printed, blank or not.
        endPage(false, true);
        pageSetupChanged();
    }
}

void CPcl5Interpreter::simplexDuplex(int32_t value) {
    // The sheet is finished first, so that the next page starts on a front side.
    if (m_job.duplex == 0) {
        endPage(false, false);
    } else if (m_sideCount & 1) {
        const int32_t before = m_sideCount;
        endPage(false, false);
        if ((m_sideCount & 1) != (before & 1)) endPage(false, true);
    } else {
        endPage(false, true);
    }
    const char* duplex = nullptr;
    const char* tumble = nullptr;
    int32_t& d = m_job.duplex_requested;
    int32_t& b = m_job.binding_requested;
    if (value == 0) {
        if (d != 0 || b != 0) d = b = 0, duplex = tumble = "false";
    } else if (value == 1) {
        if (d != 1 || b != 1) d = b = 1, duplex = "true", tumble = "false";
    } else if (value == 2) {
        if (d != 1 || b != 2) d = 1, b = 2, duplex = tumble = "true";
    } else {
        return;
    }
    char setup[64];
    if (duplex) std::snprintf(setup, sizeof setup, "<</Duplex %s/Tumble %s>>setpagedevice", duplex, tumble);
    applySetup(duplex ? setup : nullptr, 4);
    pageSetupChanged();
}

void CPcl5Interpreter::universalExit(double value) {
    // A macro cannot end the job.
    if (m_macroDepth > 0 || value != -12345) return;
    printerReset();
    m_stop = true;
}

void CPcl5Interpreter::printerReset() {
    endPage(false, false);
    resetFonts();
    // Refused inside a called macro or the overlay.
    m_envs.reset();
    m_parseMode = m_defaults.colourMode != 0 ? kPcl5ModeColour : kPcl5ModeMono;
    // The restored environment's set-up goes to the device when it differs, with the default print
    // mode (a passthrough of the second kind keeps the set-up of the job around it).
    if (!m_device.pageMarked() && m_defaults.passthroughKind != 2) {
        // A page set-up starts from a fresh graphics state, as the others do.
        m_device.painter().resetGraphicsState();
        if (pcl5SendEnvironmentToDevice(m_device, m_envs.current())) readBackDevice(4);
        m_printMode = m_defaultPrintMode;
        applyPrintMode();
    }
    m_page = m_envs.defaults().page;
    updateCtm();
    defaultPictureFrame();
    m_frame.plotWidth = m_frame.plotHeight = 0;
    if (m_hpgl2) m_hpgl2->reset(true);
    m_cursorStack.clear();
    m_rectWidth = m_rectHeight = 0;
    m_raster = Raster();
    m_rasterTrimming = false;
    resetMarks();
    m_copies = configuredCopies(m_defaults.copies);
    home();
    m_cursorSet = false;
    m_stateGeneration = 1;
}

// --- Drawing --------------------------------------------------------------------------

bool CPcl5Interpreter::rasterFollowsLogicalPage() const {
    const bool turned = (m_page.orientation % 2 == 1) != (m_page.print_direction == 90 || m_page.print_direction == 270);
    return !(m_raster.presentation == 3 && turned);
}

KPL::CTransformMatrix<double> CPcl5Interpreter::rasterTransform() const {
    if (m_raster.follows) return m_ctm;
    // Across the rows is the logical y axis, their advance the logical x axis backwards.
    return KPL::CTransformMatrix<double>::product(KPL::CTransformMatrix<double>(0, 1, -1, 0, 0, 0), m_ctm);
}

void CPcl5Interpreter::startRaster(int32_t mode, bool explicitStart, int32_t readerMode, int32_t pending) {
    if (m_parseMode == kPcl5ModeRaster) return;
    mode = mode == INT32_MIN ? 0 : std::abs(mode);
    if (mode > 3) mode = 0;
    Raster& r = m_raster;
    if (m_rasterTrimming) rasterFail("We shouldn't be starting graphics while trimming", __LINE__);
    if (r.reader) rasterFail("It should be impossible to already have a raster reader.", __LINE__);
    if (!r.heightSet && r.height != Raster::kNotSet) rasterFail("Source height not set and not invalid", __LINE__);
    if (!r.widthSet && r.width != Raster::kNotSet) rasterFail("Source width not set and not invalid", __LINE__);
    r.active = true;
    r.imageStarted = 1;
    r.rowsDone = 0;
    r.scaleX = r.scaleY = 1;
    r.scalingOn = 0;
    r.startX = r.currentStartX = m_x;
    r.startY = r.currentStartY = m_y;
    r.follows = rasterFollowsLogicalPage();
    r.strip.clear();
    r.rowCount = r.storedRows = r.skippedRows = 0;
    r.image.reset();
    r.seed.clear();
    r.rowWidth = 0;
    indexedRaster();
    m_savedMode = m_parseMode;
    m_parseMode = kPcl5ModeRaster;
    m_rasterInProgress = explicitStart;
    // Rows advance from the cursor.
    r.y = r.follows ? m_y : -m_x;
    // A source side of 0 leaves no area, and the margin as it was.
    r.empty = r.width == 0 || r.height == 0;
    if (r.empty) return;
    // The margin: at the cursor for explicit starts in modes 1 and 3, else at
    // the margin position (the logical page's edge, or 1200 units in across
    // the sheet); an implicit start keeps the last one that is not 0.
    const double kept = r.leftMargin;
    if (explicitStart || r.leftMargin == 0) {
        const bool cursor = explicitStart && (mode == 1 || mode == 3);
        r.leftMargin = r.follows ? (cursor ? m_x : 0) : (cursor ? m_page.top_margin + m_y : 1200);
    }
    r.x = r.follows ? r.leftMargin : r.leftMargin - m_page.top_margin;
    // Start modes 2 and 3 scale an image of declared size; others, and those
    // without one, are drawn unscaled within the room left on the page.
    if ((mode == 2 || mode == 3) && r.width != Raster::kNotSet && r.height != Raster::kNotSet) {
        r.effWidth = r.width;
        r.effHeight = r.height;
        r.scalingOn = 1;
        rasterScaling();
    } else {
        fitRasterArea(explicitStart);
    }
    if (r.effWidth == 0 || r.effHeight == 0 || !(r.scaleX > 0) || !(r.scaleY > 0)) {
        r.leftMargin = kept;
        r.empty = true;
        return;
    }
    rasterPixelFormat();
    r.readContext = raster_create_read_context(r, readerMode, pending);
    r.reader = r.readContext.get();
    // A simple palette's pixel format is monochrome, yet its rows are drawn
    // as indices by plane: the read context keeps and merges all its planes.
    Pcl5RasterReader& reader = *r.reader;
    if (r.planes > reader.planes && r.planes <= int32_t(Pcl5RasterReader::kMaxPlanes)) {
        for (int32_t k = reader.planes; k < r.planes; ++k) reader.planeRows[k].assign(size_t(reader.planeRowBytes), 0);
        reader.planes = r.planes;
        reader.mergedRowBytes = int32_t((size_t(r.effWidth) * (r.planeDirect ? 3 : r.indexDepth) + 7) / 8);
        reader.mergedRow.assign(size_t(reader.mergedRowBytes), 0);
        reader.output = reader.mergedRow.data();
        reader.outputBytes = reader.mergedRowBytes;
    }
    // The cursor moves to where the image starts: across to the margin.
    r.reader->restoreCursor = explicitStart;
    r.cursorAcross = r.follows ? m_x : m_y;
    if (r.follows)
        m_x = r.x;
    else
        m_y = r.x;
    clampCursor();
    r.currentStartX = m_x;
    r.currentStartY = m_y;
}

void CPcl5Interpreter::rasterFail(const char* message, int line) const {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5raster", line);
    e.setParameterUTF8(0, message);
    e.setParameterInt64(1, 0);
    throw e;
}

void CPcl5Interpreter::rasterPixelFormat() {
    Raster& r = m_raster;
    const Pcl5Palette& p = m_color.active();
    auto set = [&](uint8_t encoding, uint8_t components, uint8_t bits, uint8_t depth, uint8_t planes) {
        r.pixelEncoding = encoding;
        r.components = components;
        r.bitsPerIndex = bits;
        r.packedDepth = depth;
        r.planeCount = planes;
    };
    if (m_defaults.colourMode == 0) {
        if (p.type != 0) rasterFail("Incorrect palette installed for PCL 5e mode.", __LINE__);
        r.pixelSpace = p.space;
        return set(4, 1, 1, 1, 1);
    }
    r.pixelSpace = p.space;
    if (p.type != 2) return set(4, 1, 1, 1, 1);
    const uint8_t b = p.bitsPerIndex;
    // Indices pack into 1, 2, 4 or 8 bits.
    const uint8_t packed = b == 3 ? 4 : b > 4 && b < 8 ? 8 : b;
    switch (p.encoding) {
        case 0: return set(0, 1, b, packed, b);
        case 1: return set(1, 1, b, packed, 1);
        case 2: return set(2, 3, 1, 1, 3);
        case 3: return set(3, 3, 8, 8, 1);
        default: return set(4, 1, 1, 1, 1);
    }
}

void CPcl5Interpreter::rasterTransfer(uint32_t count) {
    Pcl5RasterReader* reader = m_raster.reader;
    if (!reader) return;
    // A transfer takes at most 32767 bytes.
    reader->bytesLeft = int32_t(std::min<uint32_t>(count, 32767));
    if (count > 0) reader->restoreCursor = 0;
    // The pending data is being consumed.
    if (reader->mode == Pcl5RasterReader::eRowPending || reader->mode == Pcl5RasterReader::ePlanePending)
        reader->mode = Pcl5RasterReader::eParse;
}

void CPcl5Interpreter::rasterImageComplete() {
    const Raster& r = m_raster;
    if (r.active && !r.empty && r.heightSet && r.rowCount >= r.effHeight) m_rasterTrimming = true;
}

void CPcl5Interpreter::rasterRoom(double& width, double& height) const {
    const Raster& r = m_raster;
    if (r.follows) {
        width = double(m_page.logical_width) - r.leftMargin;
        height = double(m_page.max_text_length) - m_y;
    } else {
        // The page is turned a quarter against the sheet: its length runs along the sheet's width.
        width = double(m_page.physical_width) - r.leftMargin;
        height = m_x;
    }
}

namespace {

// PCL units to whole raster pixels; a room that is not positive holds none.
int32_t rasterPixels(double units, int32_t resolution) {
    const double pixels = std::trunc(units * resolution / 7200);
    return pixels > 0 ? int32_t(std::min(pixels, double(kMaxRasterSide))) : 0;
}

}  // namespace

void CPcl5Interpreter::physicalWidthHeight(int32_t& width, int32_t& height) const {
    const Raster& r = m_raster;
    const KPL::PointTmpl<double> p = rasterTransform().transform(KPL::PointTmpl<double>{r.x, r.y});
    // How the rows lie on the sheet; presentation 3 keeps them along its width.
    int32_t q = (m_page.print_direction / 90 + m_page.orientation) % 4;
    if (r.presentation == 3) q &= 2;
    const double w = m_page.physical_width, h = m_page.physical_length;
    double across = 0, down = 0;
    switch (q) {
        case 0: across = w - p.x, down = h - p.y; break;
        case 1: across = p.y, down = w - p.x; break;
        case 2: across = p.x, down = p.y; break;
        default: across = h - p.y, down = p.x; break;
    }
    width = rasterPixels(across, r.resolution);
    height = rasterPixels(down, r.resolution);
}

void CPcl5Interpreter::fitRasterArea(bool explicitStart) {
    Raster& r = m_raster;
    double roomWidth = 0, roomHeight = 0;
    rasterRoom(roomWidth, roomHeight);
    int32_t sheetWidth = 0, sheetHeight = 0;
    physicalWidthHeight(sheetWidth, sheetHeight);
    // A side not given takes the room to the sheet's edge; a given one is
    // clipped to the page's, and keeps the clipping for later images. An
    // implicit start keeps the side an earlier start worked out.
    auto fit = [&](int32_t& source, int32_t& effective, int32_t room, int32_t sheet) {
        if (source == Raster::kNotSet) {
            effective = std::max(room, sheet);
            return;
        }
        if (!explicitStart && effective != Raster::kNotComputed && effective != 0) return;
        source = std::min(source, room);
        effective = source;
    };
    fit(r.width, r.effWidth, rasterPixels(roomWidth, r.resolution), sheetWidth);
    fit(r.height, r.effHeight, rasterPixels(roomHeight, r.resolution), sheetHeight);
}

void CPcl5Interpreter::rasterScaling() {
    Raster& r = m_raster;
    // Whole dots of the device's resolution, kept from the page transformation's base.
    const double kDevice = m_deviceDpiX > 0 ? m_deviceDpiX : 600;
    const double R = r.resolution;
    const double W = r.effWidth, H = r.effHeight;
    const double wu = W * 7200 / R, hu = H * 7200 / R;
    if (!(wu > 0)) fail("Unexpected image_x_size", __LINE__);
    if (!(hu > 0)) fail("Unexpected image_y_size", __LINE__);
    if (r.destWidthSet && r.destWidth == 0) fail("Zero destination width", __LINE__);
    if (r.destHeightSet && r.destHeight == 0) fail("Zero destination height", __LINE__);
    auto round = [](double x) { return std::trunc(x + 0.5); };
    // The other axis takes the same scale in whole device dots.
    auto other = [&](double s) {
        const double q = s * kDevice / R;
        if (q >= 1) return R * round(q) / kDevice;
        const double n = round(1 / q);
        return n > 0 ? R / (n * kDevice) : 0.0;
    };
    if (r.destWidthSet && r.destHeightSet) {
        r.scaleX = r.destWidth / wu;
        r.scaleY = r.destHeight / hu;
    } else if (r.destWidthSet) {
        r.scaleX = r.destWidth / wu;
        r.scaleY = other(r.scaleX);
    } else if (r.destHeightSet) {
        r.scaleY = r.destHeight / hu;
        r.scaleX = other(r.scaleY);
    } else {
        // The largest whole-dot magnification that fits the room left on the page.
        double maxWidth = 0, maxHeight = 0;
        rasterRoom(maxWidth, maxHeight);
        const double kx = round(kDevice * std::max(0.0, maxWidth) / (W * 7200)),
                     ky = round(kDevice * std::max(0.0, maxHeight) / (H * 7200));
        r.scaleX = r.scaleY = std::min(kx, ky) * R / kDevice;
    }
    if (!std::isfinite(r.scaleX) || !std::isfinite(r.scaleY) || r.scaleX < 0 || r.scaleY < 0 || r.scaleX > 1e6 ||
        r.scaleY > 1e6)
        r.scaleX = r.scaleY = 0;
    // The device keeps the factors in single precision: rows are placed by the same values.
    r.scaleX = double(float(r.scaleX));
    r.scaleY = double(float(r.scaleY));
}

void CPcl5Interpreter::rasterRow(const std::vector<uint8_t>& data) {
    Raster& r = m_raster;
    if (r.empty) return skipRasterRow();
    if (r.planes > 1) return planeTransfer(data, true);
    const size_t bits = r.rgb ? 24 : r.indexBits > 0 ? r.indexBits : 1;
    // Rows are cut to the effective width, in whole bytes when no width was given.
    const size_t maxBytes = (size_t(r.effWidth) * bits + 7) / 8;
    if (r.rowCount >= r.effHeight) return;
    if (r.rowCount >= kMaxRasterSide) return;
    // Rows without a declared width keep the bytes their data covered.
    // A copy of the covered bytes only: a row kept at its decoding size would hold the whole width.
    const bool declared = r.width != Raster::kNotSet;
    auto keep = [&](const std::vector<uint8_t>& decoded, size_t extent) {
        std::vector<uint8_t> row(decoded.begin(), decoded.begin() + long(!declared ? std::min(decoded.size(), extent)
                                                                                   : decoded.size()));
        r.seed = row;
        if (r.reader) {
            raster_keep_plane_row(*r.reader, 0, decoded, extent);
            ++r.reader->rowsProduced;
        }
        const int32_t pixels = int32_t(std::min<size_t>(row.size() * 8 / bits, size_t(kMaxRasterSide)));
        return keepRasterRow(std::move(row), pixels);
    };
    std::vector<uint8_t> row = r.seed;
    const size_t seedBytes = row.size();
    if (r.compression == 5) {
        pcl5DecodeAdaptive(data.data(), data.size(), row, maxBytes, [&](const std::vector<uint8_t>& out, size_t extent) {
            return keep(out, std::max(extent, seedBytes));
        });
        // A block ended by an unknown command leaves a blank row: the seed of what follows.
        if (std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0; })) r.seed.clear();
        return;
    }
    const size_t extent = pcl5DecodeRow(r.compression, data.data(), data.size(), row, maxBytes);
    keep(row, r.compression == 3 ? std::max(extent, seedBytes) : extent);
}

void CPcl5Interpreter::endRaster() {
    if (m_parseMode != kPcl5ModeRaster) return;
    m_parseMode = m_savedMode ? m_savedMode : m_defaults.colourMode != 0 ? kPcl5ModeColour : kPcl5ModeMono;
    m_savedMode = 0;
    m_rasterInProgress = false;
    Raster& r = m_raster;
    r.active = false;
    finishPartialPlaneRow();
    padRasterRows();
    storeRasterStrip();
    r.rowsDone = r.rowCount;
    if (r.rowsDone != 0 && r.empty) rasterFail("Unexpected number of image rows", __LINE__);
    const double advance = r.y + (r.rowCount + r.skippedRows) * (7200.0 * r.scaleY / r.resolution);
    if (r.reader) {
        r.reader->mode = Pcl5RasterReader::eEnd;
        if (r.reader->restoreCursor) (r.follows ? m_x : m_y) = r.cursorAcross;
    }
    // The plane rows stay as the seed rows, until the end of raster graphics frees them below.
    raster_free_read_context(r, r.readContext);
    if (r.follows)
        m_y = advance;
    else
        m_x = -advance;
    clampCursor();
    r.strip.clear();
    r.seed.clear();
    r.rowCount = r.storedRows = r.skippedRows = 0;
    r.image.reset();
    r.imageStarted = r.rowsDone = 0;
    // Surplus rows were skipped up to here.
    m_rasterTrimming = false;
    raster_free_seed_rows(r);
}

bool CPcl5Interpreter::rasterMoveStays(uint32_t key, const pcl5_value& v) const {
    if (key != K('*', 'p', 'X') && key != K('*', 'p', 'Y')) return false;
    // The cursor as the end of raster graphics would leave it.
    const Raster& r = m_raster;
    double x = m_x, y = m_y;
    // The end pads an image of declared height to it.
    const int32_t rows = !r.empty && r.height != Raster::kNotSet ? std::max(r.rowCount, r.effHeight) : r.rowCount;
    const double advance = r.y + (rows + r.skippedRows) * (7200.0 * r.scaleY / r.resolution);
    if (r.reader && r.reader->restoreCursor) (r.follows ? x : y) = r.cursorAcross;
    (r.follows ? y : x) = r.follows ? advance : -advance;
    const double width = m_page.logical_width, top = -double(m_page.top_margin), bottom = m_page.max_text_length;
    x = std::clamp(x, 0.0, width);
    y = std::clamp(y, top, bottom);
    const bool across = key == K('*', 'p', 'X');
    const double from = across ? x : y;
    const double d = double(m_page.pcl_unit) * std::clamp(v.integerPart, -32767, 32767);
    const double to = v.sign != 0 ? from + d : d;
    return (across ? std::clamp(to, 0.0, width) : std::clamp(to, top, bottom)) == from;
}

void CPcl5Interpreter::padRasterRows() {
    Raster& r = m_raster;
    if (r.empty || r.height == Raster::kNotSet) return;
    // An image of declared height whose data stopped early ends in blank rows.
    const int32_t compression = r.compression;
    r.compression = 0;
    Pcl5RasterReader* reader = r.reader;
    if (reader && r.rowCount < r.effHeight) {
        reader->mode = Pcl5RasterReader::eEndPad;
        reader->repeatCount = r.effHeight - r.rowCount;
    }
    while (r.rowCount < r.effHeight) {
        const int32_t before = r.rowCount;
        if (reader) raster_blank_row(*reader, Pcl5RasterReader::eEndPad);
        r.seed.clear();
        r.planeSeeds.clear();
        r.lastMerged.clear();
        rasterRow(std::vector<uint8_t>());
        if (r.rowCount == before) break;  // the image's limits
    }
    if (reader) reader->mode = Pcl5RasterReader::eParse, reader->repeatCount = 0;
    r.compression = compression;
}

void CPcl5Interpreter::skipRasterRow() {
    Raster& r = m_raster;
    if (r.reader) rasterFail("Unexpected raster reader", __LINE__);
    // A row of an empty area moves the cursor a row, unless nothing can fit down the page.
    if (r.height != 0 && r.effHeight != 0 && r.scaleY > 0 && r.skippedRows < kMaxRasterSide) ++r.skippedRows;
}

}  // namespace TulnOrvo
