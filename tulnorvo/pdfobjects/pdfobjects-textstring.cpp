// PDF text strings: UTF-16 with a byte-order mark, UTF-8 with a mark where
// permitted, else single-byte PDFDocEncoding.
//
// Until the foundation's PDFDocEncoding tables are available, single bytes are
// decoded only where PDFDocEncoding agrees with Unicode (tab, line feed,
// carriage return, 0x20..0x7E, 0xA1..0xFF but 0xAD) and other bytes are
// refused; text with any other character is encoded as UTF-16BE.
#include "pdfobjectsimpl.h"

namespace TulnOrvo {
namespace pdfimpl {

namespace {

bool isIdentityPDFDocCode(uint32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFF && c != 0xAD);
}

}  // namespace

bool decodePDFTextString(std::string_view bytes, bool utf8Permitted, KPL::KPLString& out) {
    out.clear();
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    if (n >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) {
        return KPL::convertUTF16BytesToKPLString(b, n, out) && KPL::isValidUTF16(out);
    }
    if (utf8Permitted && n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        return KPL::convertUTF8SysStringToKPLString(bytes.substr(3), out);
    }
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (!isIdentityPDFDocCode(b[i])) {
            out.clear();
            return false;
        }
        out.push_back(char16_t(b[i]));
    }
    return true;
}

bool encodePDFTextString(std::u16string_view text, KPL::KPLSysString& out) {
    out.clear();
    if (!KPL::isValidUTF16(text)) return false;
    bool single = true;
    for (char16_t c : text) single = single && isIdentityPDFDocCode(c);
    if (single) {
        for (char16_t c : text) out.push_back(char(c));
        return true;
    }
    out.reserve(2 + text.size() * 2);
    out.push_back(char(0xFE));
    out.push_back(char(0xFF));
    for (char16_t c : text) {
        out.push_back(char(c >> 8));
        out.push_back(char(c & 0xFF));
    }
    return true;
}

}  // namespace pdfimpl
}  // namespace TulnOrvo
