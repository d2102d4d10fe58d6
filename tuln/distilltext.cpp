// The distill job's set-up texts.
#include "distilltext.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "kplerror.h"
#include "pdfdocencoding.h"

namespace KPL {

namespace {

const char* const kPlace = "tuln\\distilltext";

}  // namespace

KPLSysString hexPdfTextString(std::string_view utf8) {
    KPLString wide;
    if (!convertUTF8SysStringToKPLString(utf8, wide)) throwKPLError(KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
    std::string bytes;
    bool pdfDoc = true;
    for (char16_t unit : wide) {
        unsigned char b = 0;
        if (!pdfDocEncodingByte(unit, b)) {
            pdfDoc = false;
            break;
        }
        bytes += char(b);
    }
    // Bytes that would read as a byte-order mark take the UTF-16 form.
    if (pdfDoc && (bytes.rfind("\xFE\xFF", 0) == 0 || bytes.rfind("\xEF\xBB\xBF", 0) == 0)) pdfDoc = false;
    if (!pdfDoc) {
        bytes = "\xFE\xFF";
        for (char16_t unit : wide) {
            bytes += char(unit >> 8);
            bytes += char(unit & 0xFF);
        }
    }
    static const char kHex[] = "0123456789abcdef";
    KPLSysString out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

KPLSysString jpegImageDictText(int32_t quality, double qFactor) {
    KPLSysString text = "<<\n";
    switch (quality) {
    case 0: text += "    /QFactor 0.1\n    /HSamples[1 1 1 1]\n    /VSamples[1 1 1 1]\n"; break;
    case 1: text += "    /QFactor 0.5\n    /HSamples[2 1 1 2]\n    /VSamples[2 1 1 2]\n"; break;
    case 2: text += "    /QFactor 1.3\n    /HSamples[2 1 1 2]\n    /VSamples[2 1 1 2]\n"; break;
    case 3: {
        // The value is the caller's: a number PostScript cannot read is refused.
        if (!std::isfinite(qFactor)) throwKPLError(KPL_ERR_CONFIGURATION, kPlace, __LINE__);
        char line[64];
        std::snprintf(line, sizeof line, "/QFactor %f\n", qFactor);
        text += line;
        break;
    }
    default: throwKPLError(KPL_ERR_CONFIGURATION, kPlace, __LINE__);
    }
    text += " /Blend 1\n>>\n";
    return text;
}

}  // namespace KPL
