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

bool utf8ToUTF16(const char* bytes, size_t length, KPLString& out) {
    out.clear();
    out.reserve(length);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        uint32_t cp;
        size_t n = decodeStrict(s + i, length - i, cp);
        if (!n) {
            out.clear();
            return false;
        }
        appendUTF16(out, cp);
        i += n;
    }
    return true;
}

}  // namespace

bool isValidUTF8(const char* bytes, size_t length) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        uint32_t cp;
        size_t n = decodeStrict(s + i, length - i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

bool isValidUTF16(const char16_t* units, size_t length) {
    size_t i = 0;
    while (i < length) {
        uint32_t cp;
        size_t n = decodeUTF16(units + i, length - i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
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
    out.clear();
    out.reserve(w.size());
    size_t i = 0;
    while (i < w.size()) {
        uint32_t cp;
        size_t n = decodeUTF16(w.data() + i, w.size() - i, cp);
        if (!n) {
            out.clear();
            return false;
        }
        appendUTF8(out, cp);
        i += n;
    }
    return true;
}

bool convertKPLStringToU32String(std::u16string_view w, U32String& out) {
    out.clear();
    out.reserve(w.size());
    size_t i = 0;
    while (i < w.size()) {
        uint32_t cp;
        size_t n = decodeUTF16(w.data() + i, w.size() - i, cp);
        if (!n) {
            out.clear();
            return false;
        }
        out.push_back(char32_t(cp));
        i += n;
    }
    return true;
}

bool convertU32StringToKPLString(std::u32string_view u, KPLString& out) {
    out.clear();
    out.reserve(u.size());
    for (char32_t c : u) {
        if (!isScalar(uint32_t(c))) {
            out.clear();
            return false;
        }
        appendUTF16(out, uint32_t(c));
    }
    return true;
}

bool convertU32StringToUTF8(std::u32string_view u, KPLSysString& out) {
    out.clear();
    for (char32_t c : u) {
        if (!isScalar(uint32_t(c))) {
            out.clear();
            return false;
        }
        appendUTF8(out, uint32_t(c));
    }
    return true;
}

bool convertUTF8ToU32String(std::string_view s, U32String& out) {
    out.clear();
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp;
        size_t n = decodeStrict(b + i, s.size() - i, cp);
        if (!n) {
            out.clear();
            return false;
        }
        out.push_back(char32_t(cp));
        i += n;
    }
    return true;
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
[[noreturn]] void invalidUnicode() { throwKPLError(KPL_ERR_INVALID_UNICODE, "common\\support\\kplunicode", __LINE__); }
}  // namespace

KPLSysString U16StringToUTF8String(std::u16string_view wide) {
    KPLSysString out;
    if (!convertKPLStringToUTF8(wide, out)) invalidUnicode();
    return out;
}
KPLString UTF8StringToU16String(std::string_view utf8) {
    KPLString out;
    if (!convertUTF8SysStringToKPLString(utf8, out)) invalidUnicode();
    return out;
}
U32String UTF8StringToU32String(std::string_view utf8) {
    U32String out;
    if (!convertUTF8ToU32String(utf8, out)) invalidUnicode();
    return out;
}
KPLString U32StringToU16String(std::u32string_view u32) {
    KPLString out;
    if (!convertU32StringToKPLString(u32, out)) invalidUnicode();
    return out;
}
U32String U16StringToU32String(std::u16string_view wide) {
    U32String out;
    if (!convertKPLStringToU32String(wide, out)) invalidUnicode();
    return out;
}

}  // namespace TulnOrvo
