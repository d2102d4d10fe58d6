// SDK strings: UTF-16 wide strings, narrow (UTF-8 or byte) strings and UTF-32
// strings, all on the SDK allocator, with the conversions between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kplallocator.h"

namespace KPL {

using KPLString = std::basic_string<char16_t, std::char_traits<char16_t>, CKPLStringAllocator<char16_t>>;
using KPLSysString = std::basic_string<char, std::char_traits<char>, CKPLStringAllocator<char>>;
using U32String = std::basic_string<char32_t, std::char_traits<char32_t>, CKPLStringAllocator<char32_t>>;

// --- Validation -------------------------------------------------------------
bool isValidUTF8(const char* bytes, size_t length);
inline bool isValidUTF8(std::string_view s) { return isValidUTF8(s.data(), s.size()); }
bool isValidUTF16(const char16_t* units, size_t length);
inline bool isValidUTF16(std::u16string_view s) { return isValidUTF16(s.data(), s.size()); }
// True when every value is a Unicode scalar value (no surrogate, at most U+10FFFF).
bool isValidU32String(std::u32string_view s);

// Decodes one code point at bytes (which must hold at least one byte, and be
// zero-terminated or long enough for the sequence its lead byte announces).
// Returns the bytes consumed (1 to 4). Overlong forms are accepted; a stray
// continuation byte, a lead byte of 0xF8 or above or a missing continuation
// byte gives U+0080 and 1.
int decodeUTF8CodePoint(uint32_t& codePoint, const unsigned char* bytes);

// --- Conversions answering false on invalid input (output then emptied) -----
bool convertUTF8ToKPLString(const char* zeroTerminated, KPLString& out);
bool convertUTF8BytesToKPLString(const char* bytes, uint32_t length, KPLString& out);
bool convertUTF8SysStringToKPLString(std::string_view utf8, KPLString& out);
bool convertKPLStringToUTF8(std::u16string_view wide, KPLSysString& out);
bool convertKPLStringToU32String(std::u16string_view wide, U32String& out);
bool convertU32StringToKPLString(std::u32string_view u32, KPLString& out);
bool convertU32StringToUTF8(std::u32string_view u32, KPLSysString& out);
bool convertUTF8ToU32String(std::string_view utf8, U32String& out);
// UTF-16 bytes such as a font name record: big-endian unless they start with
// the byte-order mark FF FE; a leading FE FF is dropped. False for an odd length.
bool convertUTF16BytesToKPLString(const unsigned char* bytes, size_t length, KPLString& out);

// --- Conversions answering an empty string on invalid input -----------------
KPLString toKPLString(std::string_view utf8);
KPLSysString toUTF8SysString(std::u16string_view wide);

// Lower-cases the ASCII letters of a narrow string in place.
void toLowerInPlace(KPLSysString& s);

// Literal helpers for tests and constants.
inline KPLString kplStr(std::u16string_view s) { return KPLString(s.data(), s.size()); }
inline KPLSysString sysStr(std::string_view s) { return KPLSysString(s.data(), s.size()); }

}  // namespace KPL

namespace TulnOrvo {
// Conversions raising error 19 ("An invalid Unicode string was encountered").
KPL::KPLSysString U16StringToUTF8String(std::u16string_view wide);
KPL::KPLString UTF8StringToU16String(std::string_view utf8);
KPL::U32String UTF8StringToU32String(std::string_view utf8);
KPL::KPLString U32StringToU16String(std::u32string_view u32);
KPL::U32String U16StringToU32String(std::u16string_view wide);
}  // namespace TulnOrvo
