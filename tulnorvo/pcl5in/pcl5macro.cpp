// PCL5 macros with numeric ids: the recording of a definition through a
// filter on the input, the trimming of the stop sequence, execute, call and
// the overlay at the end of every page, replayed through the byte loop from
// a fresh stream each run, at most three runs deep; calls and the overlay
// run in print environments of their own (pcl5printenv.cpp).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kplerror.h"
#include "pcl5interp.h"

namespace TulnOrvo {

namespace {

constexpr uint32_t K(char g, char p, char f) { return pcl5CommandKey(uint8_t(g), uint8_t(p), uint8_t(f)); }
constexpr int32_t kMaxMacroDepth = 3;

}  // namespace

int CPcl5Interpreter::recordRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    auto* self = static_cast<CPcl5Interpreter*>(user);
    const int32_t got = self->m_recordSource->read(buffer, size);
    *produced = got > 0 ? uint32_t(got) : 0;
    *atEnd = got <= 0;
    // Everything the byte loop reads while a definition is open is the macro's, data included.
    if (got > 0 && self->m_defining) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        self->m_recorded.insert(self->m_recorded.end(), bytes, bytes + got);
    }
    return 0;
}

void CPcl5Interpreter::startDefinition() {
    if (!m_recordSource) {
        // The filter stays the input from here on: bytes it has pushed back are read again from it.
        m_recordSource = m_stream;
        KPL::shared_ptr<KPL::IInputStream> filter =
            KPL::IInputStream::createFromUserStream(m_factory, &CPcl5Interpreter::recordRead, this);
        KPL::shared_ptr<KPL::IInputPushbackStream> pushback =
            filter ? KPL::IInputPushbackStream::create(m_factory, filter, true) : nullptr;
        if (!pushback) fail("start_macro_definition: Unable to create pushback stream", __LINE__);
        pushback->open();
        m_stream = pushback;
    }
    m_defining = true;
    m_definingId = m_macroId;
    m_recorded.clear();
    // A definition replaces the macro of its id, as a temporary one.
    m_macros.erase(m_definingId);
}

void CPcl5Interpreter::stopDefinition() {
    if (!m_defining) return;
    std::vector<uint8_t> bytes = std::move(m_recorded);
    m_recorded.clear();
    // The stop sequence is cut off: back to its ESC, keeping the earlier groups of a combined sequence.
    bool one = false;
    while (!bytes.empty()) {
        const uint8_t b = bytes.back();
        if (one && b >= 0x60 && b <= 0x7E && b != 'f') break;
        bytes.pop_back();
        if (b == '1') one = true;
        if (b == 0x1B) break;
    }
    m_macros[m_definingId] = Macro{std::move(bytes), false};
    m_defining = false;
    m_definingId = -1;
}

bool CPcl5Interpreter::runMacro(int32_t id) {
    if (m_macroDepth >= kMaxMacroDepth) return true;
    auto it = m_macros.find(id);
    if (it == m_macros.end() || it->second.data.empty()) return true;
    // A fresh stream over the stored bytes: every run reads them all.
    const std::vector<uint8_t>& data = it->second.data;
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
        int32_t macroId;
    } saved{m_stream, m_combined, m_deferred, m_savedGroup, m_savedParameter, m_savedTermination, m_savedValue,
            m_macroId};
    m_stream = stream;
    m_combined = m_deferred = false;
    ++m_macroDepth;
    auto restore = [&] {
        --m_macroDepth;
        m_stream = saved.stream;
        m_combined = saved.combined;
        m_deferred = saved.deferred;
        m_savedGroup = saved.group;
        m_savedParameter = saved.parameter;
        m_savedTermination = saved.termination;
        m_savedValue = saved.value;
        m_macroId = saved.macroId;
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
    // The overlay prints in an environment of its own; the cursor is the page's again afterwards.
    const double x = m_x, y = m_y;
    const std::vector<KPL::PointTmpl<double>> stack = m_cursorStack;
    m_overlayRunning = true;
    const size_t depth = m_envs.depth();
    try {
        pushEnvironment(CPcl5PrintEnvironments::eOverlay);
        runMacro(m_overlayId);
        popEnvironment();
    } catch (...) {
        m_overlayRunning = false;
        dropEnvironments(depth);
        throw;
    }
    m_overlayRunning = false;
    m_x = x;
    m_y = y;
    m_cursorStack = stack;
    clampCursor();
}

void CPcl5Interpreter::resetMacros() {
    for (auto it = m_macros.begin(); it != m_macros.end();)
        it = it->second.permanent ? std::next(it) : m_macros.erase(it);
    m_macroId = 0;
    m_overlay = false;
    m_overlayId = 0;
}

bool CPcl5Interpreter::macroCommand(uint32_t key, const pcl5_value& v) {
    const int32_t i = v.integerPart;
    if (key == K('&', 'f', 'Y')) {
        // The low 16 bits as unsigned; above 32767 (every negative value) ignored.
        const uint32_t id = uint32_t(i) & 0xFFFF;
        if (id <= 32767) m_macroId = int32_t(id);
        return true;
    }
    if (key != K('&', 'f', 'X')) return false;
    const int32_t m = i == INT32_MIN ? -1 : std::abs(i);
    if (m_defining && m != 1) return true;
    if (m_macroDepth > 0 && m != 2 && m != 3) return true;
    switch (m) {
    case 0: startDefinition(); break;
    case 1: stopDefinition(); break;
    case 2: runMacro(m_macroId); break;
    case 3: {
        // A call runs in a copy of the environment, given back when it ends.
        const size_t depth = m_envs.depth();
        pushEnvironment(CPcl5PrintEnvironments::eMacroCall);
        try {
            runMacro(m_macroId);
            popEnvironment();
        } catch (...) {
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
    case 6: m_macros.clear(); break;
    case 7:
        for (auto it = m_macros.begin(); it != m_macros.end();)
            it = it->second.permanent ? std::next(it) : m_macros.erase(it);
        break;
    case 8: m_macros.erase(m_macroId); break;
    case 9:
    case 10: {
        auto it = m_macros.find(m_macroId);
        if (it != m_macros.end()) it->second.permanent = m == 10;
        break;
    }
    default: break;
    }
    return true;
}

}  // namespace TulnOrvo
