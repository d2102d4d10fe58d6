// UTF-8, UTF-16 and UTF-32 validation and conversion.
#include <cctype>

#include "kplerror.h"
#include "kplstring.h"

namespace KPL {

namespace {

inline bool isSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool isScalar(uint32_t c) { return c <= 0x10FFFF && !isSurrogate(c); }

// Strict decoder: rejects overlong forms, surrogates, values above U+10FFFF
// and truncated sequences. Returns the length, 0 on error.
size_t decodeStrict(const unsigned char* s, size_t avail, uint32_t& cp) {
    unsigned char b0 = s[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t n;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (avail < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || !isScalar(cp)) return 0;
    return n;
}

template <class Out>
void appendUTF8(Out& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

void appendUTF16(KPLString& out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(char16_t(cp));
    } else {
        cp -= 0x10000;
        out.push_back(char16_t(0xD800 + (cp >> 10)));
        out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    }
}

// Reads one code point of UTF-16; 0 on an unpaired surrogate.
size_t decodeUTF16(const char16_t* s, size_t avail, uint32_t& cp) {
    uint32_t u = s[0];
    if (u < 0xD800 || u > 0xDFFF) {
        cp = u;
        return 1;
    }
    if (u >= 0xDC00 || avail < 2) return 0;
    uint32_t l = s[1];
    if (l < 0xDC00 || l > 0xDFFF) return 0;
    cp = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
    return 2;
}

// One UTF-32 value; 0 when it is no scalar value.
size_t decodeUTF32(const char32_t* s, size_t, uint32_t& cp) {
    cp = uint32_t(s[0]);
    return isScalar(cp) ? 1 : 0;
}

// The code points of s[0, n) with decode (length of one code point, 0 when
// invalid) handed to sink; false at the first invalid one.
template <class Unit, class Decode, class Sink>
bool forEachCodePoint(const Unit* s, size_t n, Decode decode, Sink sink) {
    size_t i = 0;
    while (i < n) {
        uint32_t cp;
        size_t k = decode(s + i, n - i, cp);
        if (!k) return false;
        sink(cp);
        i += k;
    }
    return true;
}

size_t decodeUTF8(const char* s, size_t avail, uint32_t& cp) {
    return decodeStrict(reinterpret_cast<const unsigned char*>(s), avail, cp);
}

void appendUTF32(U32String& out, uint32_t cp) { out.push_back(char32_t(cp)); }

// Rewrites s[0, n) into out in another encoding; out is left empty on invalid input.
template <class Out, class Unit, class Decode, class Append>
bool convertInto(const Unit* s, size_t n, Out& out, Decode decode, Append append) {
    out.clear();
    out.reserve(n);
    if (forEachCodePoint(s, n, decode, [&](uint32_t cp) { append(out, cp); })) return true;
    out.clear();
    return false;
}

bool utf8ToUTF16(const char* bytes, size_t length, KPLString& out) {
    return convertInto(bytes, length, out, decodeUTF8, appendUTF16);
}

}  // namespace

bool isValidUTF8(const char* bytes, size_t length) {
    return forEachCodePoint(bytes, length, decodeUTF8, [](uint32_t) {});
}

bool isValidUTF16(const char16_t* units, size_t length) {
    return forEachCodePoint(units, length, decodeUTF16, [](uint32_t) {});
}

bool isValidU32String(std::u32string_view s) {
    for (char32_t c : s)
        if (!isScalar(uint32_t(c))) return false;
    return true;
}

int decodeUTF8CodePoint(uint32_t& cp, const unsigned char* s) {
    unsigned char b0 = s[0];
    int n;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07;
    } else {
        cp = 0x80;
        return 1;
    }
    for (int i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            cp = 0x80;
            return 1;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    return n;
}

bool convertUTF8ToKPLString(const char* z, KPLString& out) {
    if (!z) {
        out.clear();
        return false;
    }
    return utf8ToUTF16(z, std::char_traits<char>::length(z), out);
}

bool convertUTF8BytesToKPLString(const char* bytes, uint32_t length, KPLString& out) {
    if (!bytes && length) {
        out.clear();
        return false;
    }
    return utf8ToUTF16(bytes, length, out);
}

bool convertUTF8SysStringToKPLString(std::string_view s, KPLString& out) { return utf8ToUTF16(s.data(), s.size(), out); }

bool convertKPLStringToUTF8(std::u16string_view w, KPLSysString& out) {
    return convertInto(w.data(), w.size(), out, decodeUTF16, appendUTF8<KPLSysString>);
}

bool convertKPLStringToU32String(std::u16string_view w, U32String& out) {
    return convertInto(w.data(), w.size(), out, decodeUTF16, appendUTF32);
}

bool convertU32StringToKPLString(std::u32string_view u, KPLString& out) {
    return convertInto(u.data(), u.size(), out, decodeUTF32, appendUTF16);
}

bool convertU32StringToUTF8(std::u32string_view u, KPLSysString& out) {
    return convertInto(u.data(), u.size(), out, decodeUTF32, appendUTF8<KPLSysString>);
}

bool convertUTF8ToU32String(std::string_view s, U32String& out) {
    return convertInto(s.data(), s.size(), out, decodeUTF8, appendUTF32);
}

bool convertUTF16BytesToKPLString(const unsigned char* bytes, size_t length, KPLString& out) {
    out.clear();
    if (length % 2) return false;
    bool little = false;
    size_t i = 0;
    if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        little = true;
        i = 2;
    } else if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        i = 2;
    }
    out.reserve((length - i) / 2);
    for (; i < length; i += 2)
        out.push_back(little ? char16_t(bytes[i] | (bytes[i + 1] << 8)) : char16_t((bytes[i] << 8) | bytes[i + 1]));
    return true;
}

KPLString toKPLString(std::string_view utf8) {
    KPLString out;
    utf8ToUTF16(utf8.data(), utf8.size(), out);
    return out;
}

KPLSysString toUTF8SysString(std::u16string_view wide) {
    KPLSysString out;
    convertKPLStringToUTF8(wide, out);
    return out;
}

void toLowerInPlace(KPLSysString& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
}

}  // namespace KPL

namespace TulnOrvo {

using namespace KPL;

namespace {
// The converted text; error 19 when the input is not valid in its encoding.
template <class Out, class In>
Out convertOrThrow(In in, bool (*convert)(In, Out&)) {
    Out out;
    if (!convert(in, out)) throwKPLError(KPL_ERR_INVALID_UNICODE, "common\\support\\kplunicode", __LINE__);
    return out;
}
}  // namespace

KPLSysString U16StringToUTF8String(std::u16string_view wide) { return convertOrThrow(wide, convertKPLStringToUTF8); }
KPLString UTF8StringToU16String(std::string_view utf8) { return convertOrThrow(utf8, convertUTF8SysStringToKPLString); }
U32String UTF8StringToU32String(std::string_view utf8) { return convertOrThrow(utf8, convertUTF8ToU32String); }
KPLString U32StringToU16String(std::u32string_view u32) { return convertOrThrow(u32, convertU32StringToKPLString); }
U32String U16StringToU32String(std::u16string_view wide) { return convertOrThrow(wide, convertKPLStringToU32String); }

}  // namespace TulnOrvo
