// The text decoders of the foundation: UTF-8, UTF-16 and UTF-32 validation
// and conversion, UTF-16 bytes, PDF text strings, the legacy code pages and
// the narrow-string decoder with each fallback. The input is the text, read
// as bytes, as 16-bit units and as 32-bit values.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzcommon.h"
#include "kplcodepage.h"
#include "pdfdocencoding.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<char16_t> units(size / 2);
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
    std::vector<char32_t> values(size / 4);
    if (!values.empty()) std::memcpy(values.data(), data, values.size() * 4);
    const std::u16string_view wide(units.data(), units.size());
    const std::u32string_view u32(values.data(), values.size());

    KPLString w;
    KPLSysString n;
    U32String u;
    (void)isValidUTF8(bytes);
    (void)isValidUTF16(wide);
    (void)isValidU32String(u32);
    (void)convertUTF8BytesToKPLString(bytes.data(), uint32_t(size), w);
    (void)convertUTF8SysStringToKPLString(bytes, w);
    (void)convertUTF8ToU32String(bytes, u);
    (void)convertKPLStringToUTF8(wide, n);
    (void)convertKPLStringToU32String(wide, u);
    (void)convertU32StringToKPLString(u32, w);
    (void)convertU32StringToUTF8(u32, n);
    (void)convertUTF16BytesToKPLString(data, size, w);
    (void)toKPLString(bytes);
    (void)toUTF8SysString(wide);

    // The zero-terminated forms read up to the first zero byte.
    const std::string z(bytes);
    (void)convertUTF8ToKPLString(z.c_str(), w);
    for (size_t i = 0; i < z.size();) {
        uint32_t cp = 0;
        const int k = decodeUTF8CodePoint(cp, reinterpret_cast<const unsigned char*>(z.c_str()) + i);
        if (k < 1 || k > 4) fuzz::finding("decodeUTF8CodePoint consumed an impossible count");
        i += size_t(k);
    }

    (void)pdfTextStringToU16String(bytes, w, false);
    (void)pdfTextStringToU16String(bytes, w, true);
    (void)u16StringToPDFTextString(wide, n);

    fuzz::guarded([&] { (void)TulnOrvo::UTF8StringToU16String(bytes); });
    fuzz::guarded([&] { (void)TulnOrvo::UTF8StringToU32String(bytes); });
    fuzz::guarded([&] { (void)TulnOrvo::U16StringToUTF8String(wide); });
    fuzz::guarded([&] { (void)TulnOrvo::U16StringToU32String(wide); });
    fuzz::guarded([&] { (void)TulnOrvo::U32StringToU16String(u32); });
    fuzz::guarded([&] { (void)TulnOrvo::Windows1252StringToU16String(bytes); });
    fuzz::guarded([&] { (void)TulnOrvo::MacRomanStringToU16String(bytes); });
    fuzz::guarded([&] { (void)TulnOrvo::ShiftJISStringToU16String(bytes); });
    for (int encoding = 0; encoding <= 5; ++encoding)
        fuzz::guarded([&] { (void)TulnOrvo::NarrowStringToU16String(bytes, encoding); });
    return 0;
}
