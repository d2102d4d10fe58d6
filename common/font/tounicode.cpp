/*
 * Scans a CMap program as plain tokens and turns its bfchar and bfrange sections into a sorted
 * table from character codes to UTF-16 text. CScanner cuts the bytes into tokens, parse collects
 * hex strings into operands until an entry is complete, and codeOf and textOf decode them. The
 * table is sorted only at the end of parse, and lookup's binary search depends on that order. A
 * code is identified by its value together with its byte length, so <41> and <0041> are different
 * keys.
 */
#include "tounicode.h"

#include <algorithm>

namespace FontSetUp {

namespace {

constexpr size_t kMaxEntries = 65536;
constexpr uint32_t kMaxRange = 65536;
constexpr size_t kMaxUnits = 256;

struct CToken {
    enum EKind { eEnd, eHex, eWord, eArrayOpen, eArrayClose, eOther } kind = eEnd;
    std::string bytes;  // hex: the decoded bytes; word: the text
};

class CScanner {
public:
    CScanner(const uint8_t* d, size_t n) : m_p(d), m_end(d + n) {}
    // Moves forward on every call until the data ends; from then on each call returns eEnd again,
    // so callers may keep asking.
    CToken next() {
        CToken t;
        for (;;) {
            while (m_p < m_end && isSpace(*m_p)) ++m_p;
            if (m_p < m_end && *m_p == '%') {
                while (m_p < m_end && *m_p != '\n' && *m_p != '\r') ++m_p;
                continue;
            }
            break;
        }
        if (m_p >= m_end) return t;
        const uint8_t c = *m_p;
        // Tested before the single '<', or a dictionary opening would be read as a hex string
        // running to the next '>'.
        if (c == '<' && m_p + 1 < m_end && m_p[1] == '<') {
            m_p += 2;
            t.kind = CToken::eOther;
            return t;
        }
        if (c == '<') {
            ++m_p;
            int nibble = -1;
            while (m_p < m_end && *m_p != '>') {
                const int v = hexValue(*m_p++);
                // Whitespace and other non-hex bytes inside the string are passed over without
                // breaking a digit pair.
                if (v < 0) continue;
                if (nibble < 0) nibble = v;
                else {
                    t.bytes.push_back(char(nibble << 4 | v));
                    nibble = -1;
                }
            }
            // An odd last digit counts as the high half of a byte: <414> gives 0x41 0x40.
            if (nibble >= 0) t.bytes.push_back(char(nibble << 4));
            if (m_p < m_end) ++m_p;
            t.kind = CToken::eHex;
            return t;
        }
        if (c == '[' || c == ']') {
            ++m_p;
            t.kind = c == '[' ? CToken::eArrayOpen : CToken::eArrayClose;
            return t;
        }
        if (c == '(') {  // strings are skipped, nested parentheses and escapes included
            int depth = 0;
            while (m_p < m_end) {
                const uint8_t s = *m_p++;
                // Steps over the escaped byte, so \( and \) leave the depth unchanged.
                if (s == '\\' && m_p < m_end) ++m_p;
                else if (s == '(') ++depth;
                else if (s == ')' && --depth == 0) break;
            }
            t.kind = CToken::eOther;
            return t;
        }
        const uint8_t* start = m_p;
        while (m_p < m_end && !isSpace(*m_p) && !isDelimiter(*m_p)) ++m_p;
        // Without this step the scanner would return empty words at the same byte forever.
        if (m_p == start) ++m_p;  // a lone delimiter
        t.kind = CToken::eWord;
        t.bytes.assign(reinterpret_cast<const char*>(start), size_t(m_p - start));
        return t;
    }

private:
    static bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
    static bool isDelimiter(uint8_t c) {
        return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == '/' || c == '%';
    }
    static int hexValue(uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    const uint8_t* m_p;
    const uint8_t* m_end;
};

// Big-endian: bytes 01 02 give code 0x0102 and length 2. Empty strings and those over four bytes
// are refused, as they would not fit the 32-bit code.
bool codeOf(const std::string& bytes, uint32_t& code, int& length) {
    if (bytes.empty() || bytes.size() > 4) return false;
    code = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended into the upper bits where
    // char is signed.
    for (char b : bytes) code = code << 8 | uint8_t(b);
    length = int(bytes.size());
    return true;
}

// Pairs of bytes become code units as they stand, so a surrogate pair stays two units. In longer
// strings an odd last byte is dropped.
std::u16string textOf(const std::string& bytes) {
    std::u16string s;
    for (size_t i = 0; i + 1 < bytes.size() && s.size() < kMaxUnits; i += 2)
        s.push_back(char16_t(uint8_t(bytes[i]) << 8 | uint8_t(bytes[i + 1])));
    if (bytes.size() == 1) s.push_back(char16_t(uint8_t(bytes[0])));  // a one-byte destination, as some writers give
    return s;
}

}  // namespace

bool CToUnicodeMap::parse(const uint8_t* data, size_t size) {
    m_ranges.clear();
    if (!data) return false;
    CScanner scan(data, size);
    enum { eNone, eChar, eRange } section = eNone;
    std::vector<CToken> pending;
    for (CToken t = scan.next(); t.kind != CToken::eEnd && m_ranges.size() < kMaxEntries; t = scan.next()) {
        if (t.kind == CToken::eWord) {
            if (t.bytes == "beginbfchar") section = eChar;
            else if (t.bytes == "beginbfrange") section = eRange;
            else if (t.bytes == "endbfchar" || t.bytes == "endbfrange") section = eNone;
            // Any word, numbers included, discards half-collected operands, so an entry never
            // spans a section boundary.
            pending.clear();
            continue;
        }
        if (section == eNone) continue;
        if (section == eChar) {
            if (t.kind != CToken::eHex) {
                pending.clear();
                continue;
            }
            pending.push_back(t);
            if (pending.size() < 2) continue;
            uint32_t code;
            int length;
            if (codeOf(pending[0].bytes, code, length))
                m_ranges.push_back({code, code, length, textOf(pending[1].bytes), {}});
            pending.clear();
            continue;
        }
        // bfrange: <low> <high> <base> or <low> <high> [<dst> ...]
        if (pending.size() < 2) {
            if (t.kind == CToken::eHex) pending.push_back(t);
            else pending.clear();
            continue;
        }
        uint32_t low = 0, high = 0;
        int length = 0, highLength = 0;
        // Both ends must have the same byte length. The order test comes before the subtraction,
        // which would wrap if high were below low.
        const bool valid = codeOf(pending[0].bytes, low, length) && codeOf(pending[1].bytes, high, highLength) &&
                           length == highLength && high >= low && high - low < kMaxRange;
        pending.clear();
        if (t.kind == CToken::eHex) {
            if (valid) m_ranges.push_back({low, high, length, textOf(t.bytes), {}});
        } else if (t.kind == CToken::eArrayOpen) {
            Range r{low, high, length, {}, {}};
            // The array is consumed even when the range is invalid; otherwise its strings would be
            // taken as the bounds of following entries. Strings beyond the range's size are
            // dropped.
            for (CToken e = scan.next(); e.kind == CToken::eHex; e = scan.next())
                if (r.each.size() <= high - low) r.each.push_back(textOf(e.bytes));
            if (valid && !r.each.empty()) {
                // A short array shortens the range: <01> <05> with three strings covers codes 1 to
                // 3.
                r.high = low + uint32_t(r.each.size()) - 1;
                m_ranges.push_back(std::move(r));
            }
        }
    }
    // Stability keeps entries with equal length and low in file order; lookup walks backwards, so
    // the later one wins.
    std::stable_sort(m_ranges.begin(), m_ranges.end(), [](const Range& a, const Range& b) {
        return a.length != b.length ? a.length < b.length : a.low < b.low;
    });
    return !m_ranges.empty();
}

bool CToUnicodeMap::lookup(uint32_t code, int length, std::u16string& text) const {
    // The last range starting at or below the code; ranges may overlap, so
    // a few earlier ones are tried too.
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), std::make_pair(length, code),
                               [](const std::pair<int, uint32_t>& k, const Range& r) {
                                   return k.first != r.length ? k.first < r.length : k.second < r.low;
                               });
    for (int tries = 0; it != m_ranges.begin() && tries < 16; ++tries) {
        --it;
        // Lengths are sorted first, so nothing further back can match either.
        if (it->length != length) return false;
        if (code < it->low || code > it->high) continue;
        const uint32_t offset = code - it->low;
        if (!it->each.empty()) {
            if (offset >= it->each.size()) return false;
            text = it->each[offset];
        } else {
            text = it->base;
            if (text.empty()) return false;
            // For <0041> <0043> <0061>, code 0x43 has offset 2 and yields 0x0063. Earlier units
            // stay unchanged, and the sum is cut to 16 bits without a carry.
            text.back() = char16_t(text.back() + offset);
        }
        return !text.empty();
    }
    return false;
}

}  // namespace FontSetUp
