// PDF strings: literal with escapes or hexadecimal, whichever is shorter.
#include <cstdio>
#include <cstring>

#include "distprivate.h"

namespace {

// Equal counts are not enough, since a closing parenthesis may not come before its opening one:
// ")(" fails at its first byte. The answer decides for the whole string whether parentheses are
// escaped.
bool balanced(const uint8_t* s, size_t n) {
    int64_t depth = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '(') ++depth;
        else if (s[i] == ')') {
            if (depth == 0) return false;
            --depth;
        }
    }
    return depth == 0;
}

bool isControlEscape(uint8_t c) { return c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D; }

// Output through a small buffer so that long strings go out in few writes.
struct Out {
    VmContext* ctx;
    VmValue file;
    char buf[512] = {};
    size_t n = 0;
    int error = 0;
    // A piece must fit the 512 bytes of buf, as flush only makes room by emptying it; the callers
    // here pass at most 4. After an error nothing more is buffered, so the first error is the one
    // returned.
    void put(const char* s, size_t k) {
        if (error) return;
        if (n + k > sizeof buf) flush();
        std::memcpy(buf + n, s, k);
        n += k;
    }
    void flush() {
        if (!error && n) error = fileWriteBytes(ctx, file, reinterpret_cast<const uint8_t*>(buf), int32_t(n));
        n = 0;
    }
};

}  // namespace

int distWriteString(VmContext* ctx, DistContent* content, VmValue file, const uint8_t* s, size_t n) {
    // The limit applies to the unencoded byte count, and is skipped when no content is given.
    if (content && distPdfAMode(content->job) == 2 && n > 32767) {
        distSetMessage(ctx, "PDF/A: A PDF string would be too long");
        return E_limitcheck;
    }
    const bool even = balanced(s, n);
    size_t cost = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = s[i];
        if (c >= 0x20 && c <= 0x7E) cost += (c == '\\' || (!even && (c == '(' || c == ')'))) ? 2 : 1;
        else cost += isControlEscape(c) ? 2 : 4;
    }
    Out out{ctx, file};
    static const char kHex[] = "0123456789ABCDEF";
    // Both forms have two delimiters, so only the bodies are compared and a tie stays literal.
    // Bytes 00 41 cost 4 + 1 = 5 against 4 and become <0041>; an empty string becomes ().
    if (cost > 2 * n) {
        out.put("<", 1);
        for (size_t i = 0; i < n; ++i) {
            const char pair[2] = {kHex[s[i] >> 4], kHex[s[i] & 15]};
            out.put(pair, 2);
        }
        out.put(">", 1);
    } else {
        out.put("(", 1);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = s[i];
            if (c >= 0x20 && c <= 0x7E) {
                if (c == '\\' || (!even && (c == '(' || c == ')'))) out.put("\\", 1);
                const char ch = char(c);
                out.put(&ch, 1);
            } else if (isControlEscape(c)) {
                const char* e = c == 0x08 ? "\\b" : c == 0x09 ? "\\t" : c == 0x0A ? "\\n" : c == 0x0C ? "\\f" : "\\r";
                out.put(e, 2);
            } else {
                char octal[5];
                // Three digits keep a following digit apart: byte 1 before the character 2 gives
                // \0012.
                std::snprintf(octal, sizeof octal, "\\%03o", unsigned(c));
                out.put(octal, 4);
            }
        }
        out.put(")", 1);
    }
    out.flush();
    return out.error;
}
