/*
 * Builds and throws the library's errors and passes warnings to one callback shared by the whole
 * process. An error keeps its code, place, line and text parameters; its what text is made at
 * construction, while descriptions are filled from a message template when asked for. The throwing
 * functions that take a message store it as parameter 0, which a template shows at %1. Warnings
 * never throw: without a callback they are dropped.
 */
#include "kplerror.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace KPL {

namespace {

const char* const kErrorPlace = "controller\\ckplerror";

// Places are written as source paths with backslashes; shown here, they
// separate with '/' as paths on this platform do.
std::string shownPlace(const char* place) {
    std::string s = place ? place : "";
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::string makeWhat(int code, const char* place, int line) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "(%d): %d", line, code);
    std::string s = "KPL error ";
    s += shownPlace(place);
    s += buf;
    return s;
}

std::atomic<KPLWarningCallback> g_warningCallback{nullptr};
std::atomic<void*> g_warningUser{nullptr};

}  // namespace

CKPLError::CKPLError(int code, const char* place, int line)
    : m_code(code), m_place(place ? place : ""), m_line(line), m_what(makeWhat(code, place, line)) {}

KPLString IKPLError::getErrorDescription() const { return getErrorDescription(getKPLErrorMsg(getErrorCode())); }

KPLString CKPLError::getDescription() const {
    return fillKPLErrorTemplate(getKPLErrorMsg(m_code), m_parameters, kMaxParameters);
}

KPLString CKPLError::getErrorDescription(std::u16string_view messageTemplate) const {
    char line[24];
    std::snprintf(line, sizeof(line), "(%d): ", m_line);
    KPLString out;
    // Places are ASCII source paths; anything else is shown byte for byte.
    for (unsigned char c : shownPlace(m_place.c_str())) out.push_back(char16_t(c));
    for (const char* p = line; *p; ++p) out.push_back(char16_t(*p));
    out += fillKPLErrorTemplate(messageTemplate, m_parameters, kMaxParameters);
    return out;
}

KPLString CKPLError::getParameter(int index) const {
    // A bad index reads as empty text, and the setters ignore it likewise, so a wrong number
    // cannot hide the error being reported.
    if (index < 0 || index >= kMaxParameters) return KPLString();
    return m_parameters[index];
}

CKPLError& CKPLError::setParameter(int index, std::u16string_view text) {
    if (index >= 0 && index < kMaxParameters) m_parameters[index].assign(text.data(), text.size());
    return *this;
}

CKPLError& CKPLError::setParameterUTF8(int index, std::string_view utf8) {
    if (index >= 0 && index < kMaxParameters) {
        // Converted into a local first, so the stored parameter changes only once the new text is
        // complete.
        KPLString w;
        if (!convertUTF8SysStringToKPLString(utf8, w)) {
            // Keep what can be shown: bytes as Latin-1.
            w.clear();
            for (unsigned char c : utf8) w.push_back(char16_t(c));
        }
        m_parameters[index] = std::move(w);
    }
    return *this;
}

CKPLError& CKPLError::setParameterInt(int index, int32_t value) {
    char buf[16];
    // The longest value, -2147483648, takes 11 characters and the terminator.
    std::snprintf(buf, sizeof(buf), "%d", value);
    return setParameterUTF8(index, buf);
}

CKPLError& CKPLError::setParameterInt64(int index, int64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%" PRId64, value);
    return setParameterUTF8(index, buf);
}

// Goes through the template once and does not scan inserted text again, so a "%1" inside a
// parameter stays as it is.
KPLString fillKPLErrorTemplate(std::u16string_view tmpl, const KPLString* parameters, int count) {
    KPLString out;
    out.reserve(tmpl.size());
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char16_t c = tmpl[i];
        if (c == u'%' && i + 1 < tmpl.size() && tmpl[i + 1] >= u'1' && tmpl[i + 1] <= u'6') {
            // The digit counts from one and the array from zero: "Page %2 of %1" with "9" and "4"
            // gives "Page 4 of 9". A marker without a parameter is removed, while "%7" or a lone
            // "%" is copied through.
            int index = tmpl[i + 1] - u'1';
            if (parameters && index < count) out += parameters[index];
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void throwKPLError(int code) { throw CKPLError(code, kErrorPlace, 0); }

void throwKPLError(int code, const char* place, int line) { throw CKPLError(code, place, line); }

void throwKPLErrorWithMessage(int code, std::u16string_view message) {
    CKPLError e(code, kErrorPlace, 0);
    e.setParameter(0, message);
    throw e;
}

void throwKPLErrorWithMessage(int code, const char* place, int line, std::string_view utf8Message) {
    CKPLError e(code, place, line);
    e.setParameterUTF8(0, utf8Message);
    throw e;
}

void throwVectorAccessError() { throw CKPLError(KPL_ERR_VECTOR_ACCESS, "controller\\ckplvector", 0); }

void throwOutOfMemory() { throw CKPLError(KPL_ERR_OUT_OF_MEMORY, kErrorPlace, 0); }

void setWarningCallback(KPLWarningCallback callback, void* user) {
    // Stored before the callback because reportWarningMessage loads them in the opposite order. A
    // thread that sees the new callback then cannot pick up the user pointer from before this
    // call.
    g_warningUser.store(user);
    g_warningCallback.store(callback);
}

int reportWarningMessage(const char* function, const char* message) noexcept {
    if (!function || !message) return 0;
    KPLWarningCallback cb = g_warningCallback.load();
    if (!cb) return 0;
    // The function is noexcept, so an exception leaving the callback would end the program. It is
    // swallowed and counts as 0, the same result as having no callback.
    try {
        return cb(g_warningUser.load(), function, message);
    } catch (...) {
        return 0;
    }
}

void reportWarning(const char* function, const char* format, ...) noexcept {
    // The callback is tested before formatting, so a warning nobody listens to costs almost
    // nothing. reportWarningMessage loads it again and copes if it has been removed meanwhile.
    if (!function || !format || !g_warningCallback.load()) return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to 1023 characters and still terminated.
    std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    reportWarningMessage(function, buf);
}

}  // namespace KPL
