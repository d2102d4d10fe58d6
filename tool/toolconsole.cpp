/*
 * Text goes out as raw bytes, and both refusals end in a throw; describeError later turns a caught
 * error back into text, including the parameter throwToolError stored.
 */
#include "toolconsole.h"

#include "kplerror.h"

void writeText(FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

void throwToolError(const char* place, int line, std::string_view text) {
    KPL::CKPLError error(KPL::KPL_ERR_GENERAL, place, line);
    error.setParameterUTF8(0, text);
    throw error;
}

void refuseUnsupported(FILE* err, const char* place, int line, std::string_view text) {
    writeText(err, text);
    writeText(err, "\n");
    throw KPL::CKPLError(KPL::KPL_ERR_UNSUPPORTED, place, line);
}

std::string describeError(const KPL::IKPLError& error) {
    const auto description = KPL::toUTF8SysString(error.getErrorDescription());
    std::string text(description.data(), description.size());
    const KPL::KPLString parameter = error.getParameter(0);
    // Parameter 0 belongs to the placeholder %1. A message that has %1 already shows it in the
    // description, so appending it would print it twice.
    if (!parameter.empty() && KPL::getKPLErrorMsg(error.getErrorCode()).find(u"%1") == KPL::KPLString::npos) {
        const auto extra = KPL::toUTF8SysString(parameter);
        text += ": ";
        text.append(extra.data(), extra.size());
    }
    return text;
}
