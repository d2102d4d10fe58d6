// Reading Type 1 font files: the clear-text part and the decrypted eexec
// part scanned as PostScript tokens for the font's dictionary entries, the
// Subrs and the CharStrings. Nothing is executed.
#include <cctype>
#include <cmath>
#include <cstring>

#include "kplerror.h"
#include "type1font.h"

using namespace KPL;

namespace {

// Turns the bytes of a Type 1 font, PFB or plain, into a CType1Program. parseFont splits the input
// into clear text and encrypted data, gives the first to readClearText and, once decrypted, the
// second to readPrivate. Both pull tokens from a CScanner, act on the literal names they know and
// pass over the rest. Charstrings and subrs are gathered as views during the scan and get their
// own decryption at its end, when lenIV is settled. Broken structure throws through bad, while
// many values of an unexpected kind just leave the program's field as it was.
constexpr const char* kPlace = "common/font/type1font";
// Bounds both the declared Subrs count, which sizes an allocation, and the number of charstrings
// collected.
constexpr size_t kMaxEntries = 65535;

[[noreturn]] void bad(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
bool isDelimiter(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}

// PostScript tokens over bytes; strings and procedures are skipped whole.
class CScanner {
public:
    // Keeps a view, not a copy: the bytes must outlive the scanner and the text of every token
    // taken from it.
    explicit CScanner(std::string_view data) : m_data(data) {}

    enum Kind { eEnd, eName, eLiteral, eNumber, eString, eOpen, eClose, eOther };
    struct Token {
        Kind kind = eEnd;
        std::string_view text;  // without the slash or the parentheses
        double number = 0;
    };

    // Chooses the token kind from the first byte after white space and comments. It leaves m_at
    // directly behind the token, which binary relies on. At the end of the data it returns eEnd
    // however often it is called, so loops can test for that alone.
    Token next() {
        skipSpace();
        Token t;
        if (m_at >= m_data.size()) return t;
        const size_t start = m_at;
        const uint8_t c = uint8_t(m_data[m_at]);
        if (c == '/') {
            ++m_at;
            t.kind = eLiteral;
            t.text = word();
            return t;
        }
        if (c == '(') {
            t.kind = eString;
            t.text = string();
            return t;
        }
        if (c == '[' || c == '{') {
            ++m_at;
            t.kind = eOpen;
            t.text = m_data.substr(start, 1);
            return t;
        }
        if (c == ']' || c == '}') {
            ++m_at;
            t.kind = eClose;
            t.text = m_data.substr(start, 1);
            return t;
        }
        if (c == '<' || c == '>') {
            // Hex strings and dictionary brackets: skipped as one token.
            ++m_at;
            // A single '<' starts a hex string and runs through its '>', or to the end of the
            // data. Doubled brackets, "<<" and ">>", take two bytes, and a lone '>' takes one.
            if (c == '<' && m_at < m_data.size() && m_data[m_at] != '<') {
                while (m_at < m_data.size() && m_data[m_at] != '>') ++m_at;
                if (m_at < m_data.size()) ++m_at;
            } else if (m_at < m_data.size() && m_data[m_at] == c) {
                ++m_at;
            }
            t.kind = eOther;
            t.text = m_data.substr(start, m_at - start);
            return t;
        }
        t.text = word();
        // word stops at once on a delimiter that no branch above took, such as ')'. Stepping over
        // it here is what keeps the scan moving; otherwise next would return the same place
        // forever.
        if (t.text.empty()) {
            ++m_at;  // a stray delimiter
            t.kind = eOther;
            t.text = m_data.substr(start, 1);
            return t;
        }
        t.kind = parseNumber(t.text, t.number) ? eNumber : eName;
        return t;
    }

    // The `count` bytes after the single space that follows an RD token.
    std::string_view binary(double count) {
        // Written as a negated comparison so that NaN is refused too. The upper bound keeps the
        // cast to size_t within range.
        if (!(count >= 0) || count > double(m_data.size())) bad(__LINE__);
        const size_t n = size_t(count);
        if (m_at >= m_data.size()) bad(__LINE__);
        // Exactly one byte is skipped, whatever it is. Skipping white space instead would eat
        // leading data bytes that happen to look like spaces or '%'.
        ++m_at;
        if (n > m_data.size() - m_at) bad(__LINE__);
        std::string_view out = m_data.substr(m_at, n);
        m_at += n;
        return out;
    }

    size_t position() const { return m_at; }
    // Takes a value from position to undo a lookahead; anything past the end is clamped to the
    // end.
    void seek(size_t at) { m_at = std::min(at, m_data.size()); }

private:
    void skipSpace() {
        while (m_at < m_data.size()) {
            const uint8_t c = uint8_t(m_data[m_at]);
            if (c == '%') {
                while (m_at < m_data.size() && m_data[m_at] != '\n' && m_data[m_at] != '\r') ++m_at;
            } else if (isSpace(c)) {
                ++m_at;
            } else {
                break;
            }
        }
    }
    std::string_view word() {
        const size_t start = m_at;
        while (m_at < m_data.size() && !isSpace(uint8_t(m_data[m_at])) && !isDelimiter(uint8_t(m_data[m_at]))) ++m_at;
        return m_data.substr(start, m_at - start);
    }
    // Returns the text between the outer parentheses with its escapes untouched; unescape resolves
    // them later. Nested pairs are counted, so "(a(b)c)" gives "a(b)c". Without a closing
    // parenthesis the rest of the data is the string.
    std::string_view string() {
        ++m_at;
        const size_t start = m_at;
        int depth = 1;
        while (m_at < m_data.size()) {
            const char c = m_data[m_at++];
            if (c == '\\') {
                // The escaped byte is stepped over so that "\(" and "\)" do not change the depth.
                // After a backslash in last place m_at is one past the end, which the assignment
                // behind the loop corrects.
                ++m_at;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return m_data.substr(start, m_at - 1 - start);
            }
        }
        m_at = m_data.size();
        return m_data.substr(start);
    }
    // Accepts a token only if all of it is a number; next turns the others into names. The view
    // has no terminator, so it is copied into the buffer for the C functions, and the limit of 40
    // characters keeps that copy within 48 bytes.
    static bool parseNumber(std::string_view text, double& out) {
        if (text.empty() || text.size() > 40) return false;
        char buffer[48];
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = 0;
        const char* hash = std::strchr(buffer, '#');
        // The digits before '#' give the base, so "16#FF" is 255 and "8#17" is 15. Both parts must
        // be used up entirely.
        if (hash) {  // radix numbers
            char* end = nullptr;
            const long base = std::strtol(buffer, &end, 10);
            if (end != hash || base < 2 || base > 36) return false;
            const unsigned long v = std::strtoul(hash + 1, &end, int(base));
            if (*end || end == hash + 1) return false;
            out = double(v);
            return true;
        }
        char* end = nullptr;
        out = std::strtod(buffer, &end);
        // The test of the first character refuses words that strtod would take as numbers, such as
        // "inf" and "nan"; isfinite refuses the signed forms and values that overflow.
        return *end == 0 && end != buffer && std::isfinite(out) &&
               (std::isdigit(uint8_t(buffer[0])) || buffer[0] == '-' || buffer[0] == '+' || buffer[0] == '.');
    }

    std::string_view m_data;
    size_t m_at = 0;
};

// The numbers of an array or procedure whose opening token was just read.
std::vector<double> numbersUntilClose(CScanner& s) {
    // Tokens that are not numbers are dropped, and the end of the data counts as a close. Nesting
    // is not tracked, so the first closing token ends the list; callers that expect rows ask
    // rowsFollow first.
    std::vector<double> out;
    // After 4096 tokens without a close the font is refused, which bounds the work on a runaway
    // array.
    for (int guard = 0; guard < 4096; ++guard) {
        const CScanner::Token t = s.next();
        if (t.kind == CScanner::eEnd || t.kind == CScanner::eClose) return out;
        if (t.kind == CScanner::eNumber) out.push_back(t.number);
    }
    bad(__LINE__);
}

// The rows of an array of arrays whose opening token and the first row's
// were just read: the numbers of each row.
std::vector<std::vector<double>> rowsUntilClose(CScanner& s) {
    std::vector<std::vector<double>> rows = {numbersUntilClose(s)};
    for (int guard = 0; guard < 4096; ++guard) {
        const CScanner::Token t = s.next();
        if (t.kind == CScanner::eEnd || t.kind == CScanner::eClose) return rows;
        if (t.kind == CScanner::eOpen) rows.push_back(numbersUntilClose(s));
    }
    bad(__LINE__);
}

// After an opening token: true (and the next row opened) when an array of arrays follows.
bool rowsFollow(CScanner& s) {
    // When the next token opens nothing the position is put back, so numbersUntilClose still sees
    // the first number of a flat array.
    const size_t at = s.position();
    if (s.next().kind == CScanner::eOpen) return true;
    s.seek(at);
    return false;
}

// Resolves the escapes that CScanner::string left in place. A backslash in last place is kept as
// it is, and one before an unlisted character just disappears.
std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case '\r':
                // A backslash before a line end joins the lines, and CR LF counts as one line end.
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                break;
            case '\n': break;
            default:
                if (c >= '0' && c <= '7') {
                    // Up to three octal digits form one byte: "\101" gives 65, 'A'. Larger values
                    // keep their low eight bits.
                    int v = 0, n = 0;
                    while (n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') v = v * 8 + (text[i++] - '0'), ++n;
                    // The digit loop stops one past the last digit, and the outer loop advances
                    // again, so one step back is needed or the next character would be lost.
                    --i;
                    out += char(v & 0xFF);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

bool isRD(std::string_view t) { return t == "RD" || t == "-|"; }

// An integer key's number outside the 32-bit range is refused like any other bad value.
bool fitsInt32(double v) { return v >= -2147483648.0 && v <= 2147483647.0; }

// The font dictionary entries of the clear-text part.
void readClearText(std::string_view text, CType1Program& p) {
    // Scans flat, without tracking dictionaries: a known key is recognised wherever it stands, and
    // a later occurrence replaces an earlier value.
    CScanner s(text);
    for (;;) {
        const CScanner::Token t = s.next();
        if (t.kind == CScanner::eEnd) return;
        // parseFont keeps the word eexec at the end of the clear text of a plain file, so this is
        // the usual way out there.
        if (t.kind == CScanner::eName && t.text == "eexec") return;
        if (t.kind != CScanner::eLiteral) continue;
        const std::string_view key = t.text;
        if (key == "FontName") {
            const CScanner::Token v = s.next();
            if (v.kind == CScanner::eLiteral) p.fontName = std::string(v.text);
        } else if (key == "FontMatrix" || key == "FontBBox") {
            if (s.next().kind != CScanner::eOpen) continue;
            const std::vector<double> v = numbersUntilClose(s);
            // An array of another length is ignored, so the two fixed-size fields are never half
            // filled or overrun.
            if (key == "FontMatrix" && v.size() == 6) std::copy(v.begin(), v.end(), p.fontMatrix);
            if (key == "FontBBox" && v.size() == 4) std::copy(v.begin(), v.end(), p.fontBBox);
        } else if (key == "PaintType" || key == "StrokeWidth" || key == "ItalicAngle" ||
                   key == "UnderlinePosition" || key == "UnderlineThickness") {
            const CScanner::Token v = s.next();
            if (v.kind != CScanner::eNumber) continue;
            if (key == "PaintType" && fitsInt32(v.number)) p.paintType = int32_t(v.number);
            if (key == "StrokeWidth") p.strokeWidth = v.number;
            if (key == "ItalicAngle") p.italicAngle = v.number;
            if (key == "UnderlinePosition") p.underlinePosition = v.number;
            if (key == "UnderlineThickness") p.underlineThickness = v.number;
        } else if (key == "WeightVector") {
            if (s.next().kind == CScanner::eOpen) p.weightVector = numbersUntilClose(s);
        } else if (key == "BlendDesignPositions") {
            // Each row is the position of one master, so the row count is the number of masters.
            // It overrides a count guessed from BlendAxisTypes.
            if (s.next().kind == CScanner::eOpen && rowsFollow(s)) p.masters = int32_t(rowsUntilClose(s).size());
        } else if (key == "BlendAxisTypes") {
            if (s.next().kind != CScanner::eOpen) continue;
            int32_t axes = 0;
            for (CScanner::Token a = s.next(); a.kind == CScanner::eLiteral && axes < 16; a = s.next()) ++axes;
            // With a master at each corner of the design space, 2 axes give 1 << 2 = 4 masters.
            // Five or more axes give 32, which is above the 16 that instanceWeights accepts.
            if (p.masters == 0 && axes > 0) p.masters = axes < 5 ? 1 << axes : 32;
        } else if (key == "isFixedPitch") {
            const CScanner::Token v = s.next();
            p.isFixedPitch = v.kind == CScanner::eName && v.text == "true";
        } else if (key == "version" || key == "Notice" || key == "Copyright" || key == "FullName" ||
                   key == "FamilyName" || key == "Weight") {
            const CScanner::Token v = s.next();
            if (v.kind != CScanner::eString) continue;
            const std::string value = unescape(v.text);
            if (key == "version") p.version = value;
            if (key == "Notice") p.notice = value;
            if (key == "Copyright") p.copyright = value;
            if (key == "FullName") p.fullName = value;
            if (key == "FamilyName") p.familyName = value;
            if (key == "Weight") p.weight = value;
        } else if (key == "Encoding") {
            const CScanner::Token v = s.next();
            if (v.kind == CScanner::eName && v.text == "StandardEncoding") {
                p.standardEncoding = true;
                continue;
            }
            if (v.kind != CScanner::eNumber) continue;
            // 256 array 0 1 255 {1 index exch /.notdef put} for dup c /name put ... readonly def
            p.standardEncoding = false;
            // Codes without an entry stay empty strings, which convertToCFF passes over.
            p.encoding.fill(std::string());
            // last[0]: the number just read, last[1]: 1 while it is the token before.
            double last[2] = {-1, -1};
            for (;;) {
                const size_t at = s.position();
                const CScanner::Token e = s.next();
                if (e.kind == CScanner::eEnd) return;
                if (e.kind == CScanner::eName && (e.text == "def" || e.text == "readonly")) break;
                if (e.kind == CScanner::eNumber) {
                    last[0] = e.number;
                    last[1] = 1;
                    continue;
                }
                // A name counts only directly after a number. In "dup 65 /A put" the 65 is still
                // fresh, so entry 65 becomes "A". In "{1 index exch /.notdef put}" the word index
                // has cleared the flag, so nothing is stored.
                if (e.kind == CScanner::eLiteral && last[1] == 1) {
                    const CScanner::Token put = s.next();
                    if (put.kind == CScanner::eName && put.text == "put" && last[0] >= 0 && last[0] <= 255 &&
                        last[0] == std::floor(last[0]))
                        p.encoding[size_t(last[0])] = std::string(e.text);
                    last[1] = 0;
                    continue;
                }
                if (e.kind == CScanner::eLiteral && e.text != ".notdef") {
                    // Another key: the encoding ended without def.
                    s.seek(at);
                    break;
                }
                last[1] = 0;
            }
        }
    }
}

// Subrs, CharStrings and the Private values of the decrypted part.
void readPrivate(std::string_view text, CType1Program& p) {
    CScanner s(text);
    // The value used when the font gives none. It applies to all charstrings and subrs, wherever
    // the entry stands, because they are decrypted after the scan.
    int32_t lenIV = 4;
    std::vector<std::pair<std::string, std::string_view>> charStrings;
    std::vector<std::string_view> subrs;
    bool haveCharStrings = false;
    for (;;) {
        const CScanner::Token t = s.next();
        if (t.kind == CScanner::eEnd) break;
        if (t.kind != CScanner::eLiteral) continue;
        const std::string_view key = t.text;
        if (key == "lenIV") {
            const CScanner::Token v = s.next();
            // -1 means the charstrings are not encrypted at all; decrypt returns its input
            // unchanged for a negative count.
            if (v.kind == CScanner::eNumber && v.number >= -1 && v.number <= 64) lenIV = int32_t(v.number);
        } else if (key == "BlueValues" || key == "OtherBlues" || key == "FamilyBlues" || key == "FamilyOtherBlues" ||
                   key == "StemSnapH" || key == "StemSnapV" || key == "StdHW" || key == "StdVW") {
            if (s.next().kind != CScanner::eOpen) continue;
            if (rowsFollow(s)) {
                // A multiple-master program's Blend: one row of master values per element.
                std::vector<std::vector<double>> rows = rowsUntilClose(s);
                if (rows.size() > 96) rows.resize(96);
                p.blendArrays[std::string(key)] = std::move(rows);
                continue;
            }
            std::vector<double> v = numbersUntilClose(s);
            // Long arrays are cut to 96 values rather than refused, as the rows of a Blend are
            // above.
            if (v.size() > 96) v.resize(96);
            if (key == "BlueValues") p.blueValues = v;
            if (key == "OtherBlues") p.otherBlues = v;
            if (key == "FamilyBlues") p.familyBlues = v;
            if (key == "FamilyOtherBlues") p.familyOtherBlues = v;
            if (key == "StemSnapH") p.stemSnapH = v;
            if (key == "StemSnapV") p.stemSnapV = v;
            if (key == "StdHW" && !v.empty()) p.stdHW = v[0];
            if (key == "StdVW" && !v.empty()) p.stdVW = v[0];
        } else if (key == "BlueScale" || key == "BlueShift" || key == "BlueFuzz" || key == "ExpansionFactor" ||
                   key == "LanguageGroup") {
            const CScanner::Token v = s.next();
            // An array here holds one value per master. It goes to blendNumbers, and blendedNumber
            // later weights it.
            if (v.kind == CScanner::eOpen && key != "LanguageGroup") {
                std::vector<double> masters = numbersUntilClose(s);
                if (masters.size() <= 16) p.blendNumbers[std::string(key)] = std::move(masters);
                continue;
            }
            if (v.kind != CScanner::eNumber) continue;
            if (key == "BlueScale") p.blueScale = v.number;
            if (key == "BlueShift") p.blueShift = v.number;
            if (key == "BlueFuzz") p.blueFuzz = v.number;
            if (key == "ExpansionFactor") p.expansionFactor = v.number;
            if (key == "LanguageGroup" && fitsInt32(v.number)) p.languageGroup = int32_t(v.number);
        } else if (key == "ForceBold") {
            const CScanner::Token v = s.next();
            p.forceBold = v.kind == CScanner::eName && v.text == "true";
        } else if (key == "Subrs" && subrs.empty()) {
            const CScanner::Token count = s.next();
            if (count.kind != CScanner::eNumber) continue;
            if (!(count.number >= 0 && count.number <= double(kMaxEntries))) bad(__LINE__);
            subrs.assign(size_t(count.number), std::string_view());
            // dup i n RD <bytes> NP, until something else.
            for (;;) {
                // Remembers where the token starts, so that the one ending the list, perhaps the
                // next key, goes back to the outer loop.
                const size_t at = s.position();
                CScanner::Token d = s.next();
                if (d.kind == CScanner::eName && (d.text == "array" || d.text == "NP" || d.text == "|" ||
                                                  d.text == "noaccess" || d.text == "put" || d.text == "readonly"))
                    continue;
                if (d.kind != CScanner::eName || d.text != "dup") {
                    s.seek(at);
                    break;
                }
                // Declarators are evaluated from left to right, so the three tokens come in file
                // order. As arguments of one call they would have no such guarantee.
                const CScanner::Token i = s.next(), n = s.next(), rd = s.next();
                if (i.kind != CScanner::eNumber || n.kind != CScanner::eNumber || !isRD(rd.text)) bad(__LINE__);
                const std::string_view bytes = s.binary(n.number);
                // The bytes have been consumed even when the index lies outside the declared
                // count, so the scan stays in step. For a repeated index the last entry wins, and
                // unset slots stay empty.
                if (i.number >= 0 && i.number < double(subrs.size())) subrs[size_t(i.number)] = bytes;
            }
        } else if (key == "CharStrings" && !haveCharStrings) {
            const CScanner::Token count = s.next();
            if (count.kind != CScanner::eNumber) continue;
            // The count only has to be a number; its value is not used, as the list runs to "end"
            // or the end of the data.
            haveCharStrings = true;
            // /name n RD <bytes> ND, until end.
            for (;;) {
                const size_t at = s.position();
                const CScanner::Token name = s.next();
                if (name.kind == CScanner::eEnd) break;
                if (name.kind == CScanner::eName && name.text == "end") break;
                if (name.kind != CScanner::eLiteral) continue;
                const CScanner::Token n = s.next();
                const CScanner::Token rd = s.next();
                if (n.kind != CScanner::eNumber || !isRD(rd.text)) {
                    // Not a glyph entry: go back and step over the name alone. In "/x /A 10 RD"
                    // the first try reads /x, /A and 10; the retry then starts at /A and finds a
                    // proper entry.
                    s.seek(at);
                    s.next();
                    continue;
                }
                if (charStrings.size() >= kMaxEntries) bad(__LINE__);
                charStrings.emplace_back(std::string(name.text), s.binary(n.number));
            }
        }
    }
    // A font without Subrs is fine, but one without any glyph is refused.
    if (!haveCharStrings || charStrings.empty()) bad(__LINE__);
    for (const std::string_view sub : subrs) p.subrs.push_back(Type1::decrypt(sub, 4330, lenIV));
    for (auto& [name, bytes] : charStrings) p.charStrings.emplace_back(std::move(name), Type1::decrypt(bytes, 4330, lenIV));
}

// Returns -1 for anything that is not a hex digit, which parseFont uses both to detect hex data
// and to find its end.
int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace Type1 {

// The Type 1 cipher, used with key 55665 for the eexec part and 4330 for charstrings. The first
// skip bytes of the result are filler and are dropped; input no longer than that gives an empty
// string.
std::string decrypt(std::string_view bytes, uint16_t key, int32_t skip) {
    if (skip < 0) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    uint16_t r = key;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t c = uint8_t(bytes[i]);
        const uint8_t p = uint8_t(c ^ (r >> 8));
        // The key moves on with the encrypted byte, not the plain one. From 4330 a first byte of
        // 16 decrypts to 0 and the key becomes 48945. The unsigned constants matter, as the
        // product can exceed the range of int.
        r = uint16_t((c + r) * 52845u + 22719u);
        // Dropped bytes still go through the step above, since the key for each byte depends on
        // those before it.
        if (i >= size_t(skip)) out += char(p);
    }
    return out;
}

// Throws on input it cannot split. The result owns its strings, so data may be released
// afterwards.
CType1Program parseFont(const uint8_t* data, size_t size) {
    if (!data || size < 2) bad(__LINE__);
    std::string clear, encrypted;
    if (data[0] == 0x80) {
        // PFB: segments of clear text (1) and binary (2) up to the end marker (3).
        size_t at = 0;
        // The end marker has no length field, so the loop asks for two bytes here and for the full
        // six-byte header inside.
        while (at + 2 <= size && data[at] == 0x80 && data[at + 1] != 3) {
            if (at + 6 > size) bad(__LINE__);
            const uint8_t type = data[at + 1];
            const uint32_t length = uint32_t(data[at + 2]) | uint32_t(data[at + 3]) << 8 |
                                    uint32_t(data[at + 4]) << 16 | uint32_t(data[at + 5]) << 24;
            at += 6;
            if (length > size - at) bad(__LINE__);
            const std::string_view segment(reinterpret_cast<const char*>(data + at), length);
            // Clear text counts only while no encrypted data has been seen. The trailer after it,
            // also type 1, is appended to the encrypted data, so its words are not read as font
            // entries.
            if (type == 1 && encrypted.empty())
                clear.append(segment);
            else if (type == 2 || type == 1)
                encrypted.append(segment);
            else
                bad(__LINE__);
            at += length;
        }
    } else {
        const std::string_view all(reinterpret_cast<const char*>(data), size);
        const size_t e = all.find("eexec");
        if (e == std::string_view::npos) bad(__LINE__);
        clear = std::string(all.substr(0, e + 5));
        size_t at = e + 5;
        while (at < size && isSpace(data[at])) ++at;
        // In binary form at least one of the first four encrypted bytes must not be a hex digit,
        // so four hex digits in a row mean hex text.
        bool hex = at + 4 <= size;
        for (size_t i = at; hex && i < at + 4; ++i) hex = hexValue(data[i]) >= 0;
        if (hex) {
            int high = -1;
            for (size_t i = at; i < size; ++i) {
                const int v = hexValue(data[i]);
                if (v < 0) {
                    if (isSpace(data[i])) continue;
                    break;
                }
                // Pairs digits across line breaks: "4" and "1" give 0x41. A single digit left at
                // the end is dropped.
                if (high < 0) {
                    high = v;
                } else {
                    encrypted += char(high << 4 | v);
                    high = -1;
                }
            }
        } else {
            // Binary data may start with a byte that looks like a space: one
            // end of line only.
            at = e + 5;
            if (at + 1 < size && data[at] == '\r' && data[at + 1] == '\n')
                at += 2;
            else if (at < size && isSpace(data[at]))
                ++at;
            encrypted.assign(all.substr(at));
        }
    }
    // The eexec part starts with four filler bytes, so anything shorter cannot be one.
    if (clear.empty() || encrypted.size() < 4) bad(__LINE__);
    CType1Program p;
    readClearText(clear, p);
    // The decrypted text is a temporary that lives until the call returns. readPrivate keeps views
    // into it only while it runs.
    readPrivate(decrypt(encrypted, 55665, 4), p);
    return p;
}

}  // namespace Type1
