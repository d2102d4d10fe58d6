// Legacy code pages: Windows-1252 and Mac OS Roman from tables, Shift-JIS
// through the ICU converter of Windows code page 932.
#include "kplcodepage.h"

#include <unicode/ucnv.h>

#include "kplerror.h"
#include "pdfdocencoding.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "common\\support\\kplcodepage";

// Bytes 0x80 to 0xFF; 0 marks a byte the code page leaves undefined.
const char16_t kWindows1252High[128] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};
// Bytes 0x80 to 0xFF; 0 marks a byte the code page leaves undefined.
const char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Bytes below 0x80 stand for themselves and the others index the table at c - 0x80, so 0x80 reads
// entry 0, which is 0x20AC for Windows-1252. The array reference accepts only tables of exactly
// 128 entries. Each byte gives one unit, so the reserved size is enough.
KPL::KPLString decodeSingleByte(std::string_view bytes, const char16_t (&high)[128]) {
    KPL::KPLString out;
    out.reserve(bytes.size());
    // Read as unsigned char, because a signed value would make bytes from 0x80 up negative and the
    // index wrong.
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(char16_t(c));
            continue;
        }
        const char16_t u = high[c - 0x80];
        // One undefined byte fails the whole string: 0x81 in Windows-1252 finds a zero and throws.
        // NarrowStringToU16String relies on this error code to try its next decoding.
        if (u == 0) KPL::throwKPLError(KPL::KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
        out.push_back(u);
    }
    return out;
}

// Closes the converter on every path.
struct CConverter {
    UConverter* c = nullptr;
    ~CConverter() {
        if (c) ucnv_close(c);
    }
};

}  // namespace

KPL::KPLString Windows1252StringToU16String(std::string_view bytes) { return decodeSingleByte(bytes, kWindows1252High); }

KPL::KPLString MacRomanStringToU16String(std::string_view bytes) { return decodeSingleByte(bytes, kMacRomanHigh); }

KPL::KPLString ShiftJISStringToU16String(std::string_view bytes) {
    if (bytes.empty()) return KPL::KPLString();
    // ICU takes lengths as int32_t. The limit keeps both the byte count and the output size, which
    // is one larger, within that range.
    if (bytes.size() > 0x3FFFFFFF) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    // The same status is passed through all the ICU calls below, which do nothing once it holds a
    // failure, so each stage is checked before its result is used.
    UErrorCode status = U_ZERO_ERROR;
    CConverter conv;
    conv.c = ucnv_open("windows-31j", &status);
    if (U_FAILURE(status) || !conv.c) KPL::throwKPLError(KPL::KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
    // Undefined or truncated codes stop the conversion instead of becoming U+FFFD.
    ucnv_setToUCallBack(conv.c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) KPL::throwKPLError(KPL::KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
    // At most one UTF-16 unit per byte.
    KPL::KPLString out(bytes.size() + 1, u'\0');
    // The extra unit in the output leaves room for the terminating zero that ICU writes. The
    // returned count leaves that zero out, and two-byte characters make it smaller than the byte
    // count.
    const int32_t n = ucnv_toUChars(conv.c, reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), bytes.data(),
                                    int32_t(bytes.size()), &status);
    if (U_FAILURE(status) || n < 0) KPL::throwKPLError(KPL::KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
    out.resize(size_t(n));
    return out;
}

// Tries UTF-8 first whatever the fallback is, then the chosen code page, and PDF text encoding
// last. When the UTF-8 attempt fails for "caf" followed by 0xE9, the Windows-1252 table turns that
// byte into U+00E9.
KPL::KPLString NarrowStringToU16String(std::string_view bytes, int fallbackEncoding) {
    KPL::KPLString out;
    if (KPL::convertUTF8SysStringToKPLString(bytes, out)) return out;
    try {
        switch (fallbackEncoding) {
            case kNarrowMacRoman:
                return MacRomanStringToU16String(bytes);
            case kNarrowShiftJIS:
                return ShiftJISStringToU16String(bytes);
            case kNarrowPDFText:
                // No code page is tried here; control goes straight to the PDF text step below the
                // switch.
                break;
            case kNarrowSystem:
            case kNarrowWindows1252:
            // Unknown values are read as Windows-1252 rather than refused.
            default:
                return Windows1252StringToU16String(bytes);
        }
    } catch (const KPL::IKPLError& e) {
        // Only undecodable text moves on to the last step. Other errors, such as a string too long
        // for ICU, go to the caller.
        if (e.getErrorCode() != KPL::KPL_ERR_INVALID_UNICODE) throw;
    }
    if (!KPL::pdfTextStringToU16String(bytes, out, true))
        KPL::throwKPLError(KPL::KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
    return out;
}

}  // namespace TulnOrvo
