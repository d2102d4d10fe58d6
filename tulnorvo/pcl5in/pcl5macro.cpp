// PCL5 macros by number and by string id: the recording of a definition
// through a filter on the input, the trimming of the stop sequence, execute,
// call and the overlay at the end of every page, replayed through the byte
// loop from a fresh stream each run, at most three runs deep; calls and the
// overlay run in print environments of their own (pcl5printenv.cpp); the
// alphanumeric id command; permanent macros kept from one job to the next
// (see pcl5interp.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kplerror.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "pcl5interp.h"

namespace TulnOrvo {

namespace {

constexpr uint32_t K(char g, char p, char f) { return pcl5CommandKey(uint8_t(g), uint8_t(p), uint8_t(f)); }
constexpr int32_t kMaxMacroDepth = 3;
// The string bytes ESC & n # W reads at most, and the length from which they are skipped.
constexpr uint32_t kMaxAlphanumericCount = 512;
constexpr uint32_t kMaxStringId = 254;

bool loadStoredMacro(void* context, const Pcl5ResourceId& id, const Pcl5MacroData& macro, void*) {
    static_cast<CPcl5MacroCaches*>(context)->load(id, macro);
    return true;
}

}  // namespace

int CPcl5Interpreter::recordRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    auto* self = static_cast<CPcl5Interpreter*>(user);
    const int32_t got = self->m_recordSource->read(buffer, size);
    *produced = got > 0 ? uint32_t(got) : 0;
    *atEnd = got <= 0;
    // Everything the byte loop reads while a definition is open is the macro's, data included.
    if (got > 0 && self->m_defining && !self->m_recordingSuspended && self->m_recordWriter) {
        if (!self->m_recordWriter->completeWrite(buffer, uint32_t(got))) return -1;
        self->m_recordedLength += uint64_t(got);
    }
    return 0;
}

void CPcl5Interpreter::releaseRecording() {
    if (m_recordWriter) m_recordWriter->close();
    m_recordWriter = nullptr;
    m_recordReader = nullptr;
    m_recordedLength = 0;
}

void CPcl5Interpreter::startDefinition() {
    // The storage first: the recorded bytes go to a temporary object of the session's store.
    auto* session = dynamic_cast<KPL::ISession*>(m_factory);
    KPL::shared_ptr<KPL::IKPLTempStore> store = session ? session->getTempStore() : nullptr;
    KPL::shared_ptr<KPL::IRAInputStream> reader;
    KPL::shared_ptr<KPL::IOutputStream> writer;
    if (store) store->createTempStreams(reader, writer);
    if (!reader || !writer) fail("create_macro_storage: Unable to create temporary reader/writer pair", __LINE__);
    if (!m_recordSource) {
        // The filter stays the input from here on: bytes it has pushed back are read again from it.
        m_recordSource = m_stream;
        m_recordBase = m_stream->getPos();
        KPL::shared_ptr<KPL::IInputStream> filter =
            KPL::IInputStream::createFromUserStream(m_factory, &CPcl5Interpreter::recordRead, this);
        if (!filter) fail("start_macro_definition: Unable to create inputstream filter for macro", __LINE__);
        KPL::shared_ptr<KPL::IInputPushbackStream> pushback = KPL::IInputPushbackStream::create(m_factory, filter, true);
        if (!pushback) fail("start_macro_definition: Unable to create pushback stream", __LINE__);
        pushback->open();
        m_stream = pushback;
        m_recordFilter = pushback;
    }
    // A definition replaces the macro of its name, as a temporary one.
    m_definingEntry = m_macroCaches.define(m_macroId);
    if (!m_definingEntry) return;
    releaseRecording();
    writer->open();
    m_recordReader = reader;
    m_recordWriter = writer;
    m_defining = true;
    m_macroStartId = -1;
    // The sequence's later groups run, unrecorded.
    m_recordingSuspended = m_combined;
}

void CPcl5Interpreter::stopDefinition() {
    if (!m_defining) return;
    // The stop names the macro being defined.
    const bool same = m_macroId.byString ? m_definingEntry->byString && m_definingEntry->string == m_macroId.string
                                         : !m_definingEntry->byString && (m_definingEntry->id == m_macroId.id ||
                                                                           int32_t(m_macroId.id) == m_macroStartId);
    if (!same) fail("macro_being_defined is invalid", __LINE__);
    // The recorded bytes are read back from the storage.
    std::vector<uint8_t> bytes;
    if (m_recordWriter && m_recordReader && m_recordedLength > 0) {
        m_recordWriter->close();
        bytes.resize(size_t(m_recordedLength));
        m_recordReader->open();
        size_t done = 0;
        while (done < bytes.size()) {
            const uint32_t want = uint32_t(std::min<size_t>(bytes.size() - done, size_t(1) << 30));
            const int32_t got = m_recordReader->read(bytes.data() + done, want);
            if (got <= 0) break;
            done += size_t(got);
        }
        bytes.resize(done);
    }
    releaseRecording();
    // The stop sequence is cut off: back to its ESC, keeping the earlier groups of a combined sequence.
    bool one = false;
    while (!bytes.empty()) {
        const uint8_t b = bytes.back();
        if (one && b >= 0x60 && b <= 0x7E && b != 'f') break;
        bytes.pop_back();
        if (b == '1') one = true;
        if (b == 0x1B) break;
    }
    m_definingEntry->data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    m_defining = false;
    m_recordingSuspended = false;
    m_macroStartId = -1;
    m_definingEntry = nullptr;
}

void CPcl5Interpreter::discardDefinition() {
    if (!m_defining) return;
    Pcl5CacheEntry* entry = m_definingEntry;
    m_defining = false;
    m_recordingSuspended = false;
    m_macroStartId = -1;
    m_definingEntry = nullptr;
    releaseRecording();
    m_macroCaches.removeEntry(entry);
}

bool CPcl5Interpreter::macroDefined(int32_t id) const {
    const Pcl5CacheEntry* e = m_macroCaches.ids().find(uint32_t(id));
    return e && e->data;
}

bool CPcl5Interpreter::macroDefined(const std::string& stringId) const {
    const Pcl5CacheEntry* e = m_macroCaches.strings().find(stringId);
    return e && e->data;
}

bool CPcl5Interpreter::runMacro(const Pcl5MacroId& id) {
    if (m_macroDepth >= kMaxMacroDepth) return true;
    // The run holds the bytes: a macro deleted while it runs reads on to its end.
    const Pcl5MacroData macro = m_macroCaches.open(id);
    if (!macro) return true;
    // A fresh stream over the stored bytes: every run reads them all.
    const std::vector<uint8_t>& data = *macro;
    KPL::shared_ptr<KPL::IInputStream> memory =
        KPL::IInputStream::createFromMemory(m_factory, data.data(), int32_t(data.size()), true, false);
    KPL::shared_ptr<KPL::IInputPushbackStream> stream =
        memory ? KPL::IInputPushbackStream::create(m_factory, memory, true) : nullptr;
    if (!stream) fail("Unable to open macro", __LINE__);
    stream->open();

    struct Saved {
        KPL::shared_ptr<KPL::IInputPushbackStream> stream;
        bool combined, deferred;
        uint8_t group, parameter, termination;
        pcl5_value value;
        Pcl5MacroInfo macro;
        uint32_t parseMode;
    } saved{m_stream, m_combined, m_deferred, m_savedGroup, m_savedParameter, m_savedTermination, m_savedValue,
            m_envs.current().macro, m_parseMode};
    m_stream = stream;
    m_combined = m_deferred = false;
    ++m_macroDepth;
    // The table's mode flags decide what a macro may run: ESC E, for one, is not among them.
    m_parseMode = m_defaults.colourMode != 0 ? kPcl5ModeMacroColour : kPcl5ModeMacroMono;
    auto restore = [&] {
        --m_macroDepth;
        m_parseMode = saved.parseMode;
        m_stream = saved.stream;
        m_combined = saved.combined;
        m_deferred = saved.deferred;
        m_savedGroup = saved.group;
        m_savedParameter = saved.parameter;
        m_savedTermination = saved.termination;
        m_savedValue = saved.value;
        // The macro ids of the environment the run started in, whatever the run set.
        m_envs.current().macro = saved.macro;
    };
    try {
        for (;;) {
            if (m_combined || m_deferred) {
                if (!dispatchEscape(m_savedGroup)) fail("Generic PCL5 Parser error", __LINE__);
                continue;
            }
            uint8_t b = 0;
            if (!readByte(b)) break;
            if (!handleByte(b)) fail("Generic PCL5 Parser error", __LINE__);
            if (m_stop) break;
        }
        if (m_parseMode == kPcl5ModeRaster) endRaster();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return !m_stop;
}

void CPcl5Interpreter::runOverlay() {
    if (!m_overlay || m_overlayRunning || m_defining) return;
    // The overlay prints in an environment of its own; the cursor and the underline are the page's
    // again afterwards (an underline the overlay left pending would mark the next page, whose end
    // runs the overlay again, page after page).
    const double x = m_x, y = m_y;
    const std::vector<KPL::PointTmpl<double>> stack = m_cursorStack;
    struct Underline {
        int32_t mode;
        double startX, startY, endX, endY, maxDistance, maxThickness;
    };
    const Underline underline = {m_text.underlineMode, m_text.startX,      m_text.startY,      m_text.endX,
                                 m_text.endY,          m_text.maxDistance, m_text.maxThickness};
    const auto restoreUnderline = [&] {
        m_text.underlineMode = underline.mode;
        m_text.startX = underline.startX;
        m_text.startY = underline.startY;
        m_text.endX = underline.endX;
        m_text.endY = underline.endY;
        m_text.maxDistance = underline.maxDistance;
        m_text.maxThickness = underline.maxThickness;
    };
    m_overlayRunning = true;
    const size_t depth = m_envs.depth();
    const Pcl5MacroId overlay = m_overlayId;
    const int32_t mode = m_macroRunMode;
    try {
        pushEnvironment(CPcl5PrintEnvironments::eOverlay);
        m_macroRunMode = 3;
        runMacro(overlay);
        m_macroRunMode = mode;
        popEnvironment();
    } catch (...) {
        m_macroRunMode = mode;
        m_overlayRunning = false;
        restoreUnderline();
        dropEnvironments(depth);
        throw;
    }
    m_overlayRunning = false;
    restoreUnderline();
    m_x = x;
    m_y = y;
    m_cursorStack = stack;
    clampCursor();
}

void CPcl5Interpreter::resetMacros() {
    // A reset reached from a plot inside a definition ends the definition too.
    discardDefinition();
    m_macroCaches.removeAll(false);
    m_macroId = Pcl5MacroId();
    m_overlay = false;
    m_overlayId = Pcl5MacroId();
}

void CPcl5Interpreter::loadPermanentMacros() {
    // A passthrough of the second kind keeps the store for the job around it.
    if (m_defaults.passthroughKind == 2) return;
    auto* store = dynamic_cast<CPcl5MacroResourceCache*>(m_defaults.macroStore.get());
    if (store) store->enumerateAndClear(&m_macroCaches, &loadStoredMacro, nullptr);
}

void CPcl5Interpreter::storePermanentMacros() {
    auto* store = dynamic_cast<CPcl5MacroResourceCache*>(m_defaults.macroStore.get());
    if (!store) return;
    // A job that ends inside a definition drops it, as ESC E would.
    discardDefinition();
    // Numbers first. A string macro keeps the number it was associated with
    // (0xFFFF for none), so that the next job links them again.
    for (const Pcl5CacheEntry* e : m_macroCaches.ids().entries())
        if (e->permanent && e->data) store->storeMacro(makePcl5ResourceId(std::string(), e->id), e->data);
    for (const Pcl5CacheEntry* e : m_macroCaches.strings().entries()) {
        if (!e->permanent || !e->data) continue;
        Pcl5ResourceId id = makePcl5ResourceId(e->string, 0);
        id.number = e->id;
        store->storeMacro(id, e->data);
    }
}

bool CPcl5Interpreter::alphanumericId(uint32_t count) {
    if (count == 0) return true;
    count = std::min(count, kMaxAlphanumericCount);
    // Data cut short stops the job.
    uint8_t operation = 0;
    if (!readByte(operation)) return false;
    const uint32_t length = count - 1;
    if (length >= kMaxStringId) return skipBytes(length);
    std::vector<uint8_t> bytes;
    readData(length, bytes, length);
    if (bytes.size() < length) return false;
    const std::string string(bytes.begin(), bytes.end());
    if (string.empty() && operation != 20 && operation != 21 && operation != 100) return true;
    switch (operation) {
    case 0:
        // The font key of later font commands.
        m_text.stringId = string;
        break;
    case 1: associateFontStringId(string); break;
    case 20: deleteFontAssociation(); break;
    case 2: selectFontByString(1, string); break;
    case 3: selectFontByString(2, string); break;
    case 4:
        m_macroId.byString = true;
        m_macroId.string = string;
        break;
    case 5: m_macroCaches.associate(m_macroId, string); break;
    case 21: m_macroCaches.deleteAssociation(m_macroId); break;
    case 100: {
        endPage(false, false);
        // The name is the job's: its parentheses and backslashes are escaped so that it stays one
        // string of the set-up and adds no keys of its own.
        std::string name;
        for (const char c : string) {
            if (c == '(' || c == ')' || c == '\\') name += '\\';
            name += c;
        }
        const std::string setup = string.empty() ? std::string("<</PCL5MediaType 0>>setpagedevice")
                                                 : "<</PCL5MediaType(" + name + ")>>setpagedevice";
        // No name selects media type 0; when that is the current type the environment's set-up is
        // sent again instead, if the device's differs.
        applySetup(!string.empty() || m_page.media_type != 0 ? setup.c_str() : nullptr, 4);
        pageSetupChanged();
        break;
    }
    default: break;
    }
    return true;
}

bool CPcl5Interpreter::macroCommand(uint32_t key, const pcl5_value& v) {
    const int32_t i = v.integerPart;
    if (key == K('&', 'n', 'W')) {
        if (!alphanumericId(pcl5CountOf(v))) fail("Generic PCL5 Parser error", __LINE__);
        return true;
    }
    if (key == K('&', 'f', 'Y')) {
        // The low 16 bits as unsigned; above 32767 (every negative value) ignored.
        const uint32_t id = uint32_t(i) & 0xFFFF;
        if (id <= 32767) {
            m_macroId.byString = false;
            m_macroId.id = uint16_t(id);
        }
        return true;
    }
    if (key != K('&', 'f', 'X')) return false;
    const int32_t m = i == INT32_MIN ? -1 : std::abs(i);
    if (m_defining && m != 1) return true;
    if (m_macroDepth > 0 && m != 2 && m != 3) return true;
    if ((m == 8 || m == 9 || m == 10) && m_macroId.byString) {
        // A string that only names another macro is left to that one's commands.
        const Pcl5CacheEntry* s = m_macroCaches.strings().find(m_macroId.string);
        if (s && (!s->data || s->id != kPcl5NoMacroId)) return true;
    }
    switch (m) {
    case 0: startDefinition(); break;
    case 1: stopDefinition(); break;
    case 2: {
        const int32_t mode = m_macroRunMode;
        m_macroRunMode = 2;
        try {
            runMacro(m_macroId);
        } catch (...) {
            m_macroRunMode = mode;
            throw;
        }
        m_macroRunMode = mode;
        break;
    }
    case 3: {
        // A call runs in a copy of the environment, given back when it ends.
        const size_t depth = m_envs.depth();
        pushEnvironment(CPcl5PrintEnvironments::eMacroCall);
        // The caller's underline and run mode come back; its underline goes on from the cursor.
        struct Underline {
            int32_t mode;
            double startX, startY, endX, endY, maxDistance, maxThickness;
        };
        const Underline underline = {m_text.underlineMode, m_text.startX,      m_text.startY,      m_text.endX,
                                     m_text.endY,          m_text.maxDistance, m_text.maxThickness};
        const int32_t mode = m_macroRunMode;
        const auto restore = [&] {
            m_macroRunMode = mode;
            m_text.underlineMode = underline.mode;
            m_text.startX = underline.startX;
            m_text.startY = underline.startY;
            m_text.endX = underline.endX;
            m_text.endY = underline.endY;
            m_text.maxDistance = underline.maxDistance;
            m_text.maxThickness = underline.maxThickness;
        };
        m_macroRunMode = 1;
        try {
            runMacro(m_macroId);
            popEnvironment();
            // The caller's run so far is drawn, so that restarting at the cursor loses none of it.
            restore();
            if (m_text.underlineMode != -1 && !m_text.underlineBusy) {
                if (m_text.startX != m_text.endX) drawUnderline();
                startUnderline();
            }
        } catch (...) {
            restore();
            dropEnvironments(depth);
            throw;
        }
        break;
    }
    case 4:
        m_overlayId = m_macroId;
        m_overlay = true;
        break;
    case 5: m_overlay = false; break;
    case 6: m_macroCaches.removeAll(true); break;
    case 7: m_macroCaches.removeAll(false); break;
    case 8: m_macroCaches.remove(m_macroId); break;
    case 9:
    case 10: m_macroCaches.setPermanent(m_macroId, m == 10); break;
    default: break;
    }
    return true;
}

}  // namespace TulnOrvo
