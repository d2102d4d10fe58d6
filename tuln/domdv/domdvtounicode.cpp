/*
 * Builds and keeps the maps that turn a font's character codes into Unicode text.
 * registerToUnicode resolves a font's ToUnicode value, reads a stream or file into memory, and
 * either reuses the map stored under the same content hash or has a new one parsed. The parser
 * pulls tokens one at a time and acts on bfchar and bfrange blocks, whose handlers fill the
 * entries that lookup reads. A malformed CMap raises one error code, which registration turns into
 * a font without a map, while other failures reach the caller. Registration must come before
 * getToUnicode, which fails for a font that has no map.
 */
#include "domdvtounicode.h"

#include <cstring>

#include "domdvdevice.h"
#include "fonts.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplsession.h"
#include "pdfcontent.h"
#include "pdfobjectaccessor.h"
#include "pdfread.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmnames.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvtounicode";
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }
// Raises the one code that registerToUnicode swallows, so use it for faults in the CMap's content
// and plain fail for everything else.
[[noreturn]] void bad(int line) { fail(KPL_ERR_BAD_TOUNICODE_CMAP, line); }

bool isWhite(uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isOctal(uint8_t c) { return c >= '0' && c <= '7'; }
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Failures that are no SDK error (a failed allocation) make the map bad.
template <class F>
auto orBad(F&& work, int line) -> decltype(work()) {
    // The order of the handlers matters: SDK errors keep their own code, which handleBfRange and
    // parse inspect later, and only what is left becomes a bad map.
    try {
        return work();
    } catch (const IKPLError&) {
        throw;
    } catch (...) {
        bad(line);
    }
}

// The reader's accessor while it runs a file; outside one the accessor the
// job gave, else error 2 (as the device's accessor without a file).
IPdfObjectAccessor& accessorOf(CDomDevice& device) {
    if (device.hasObjectAccessor()) return device.getObjectAccessor();
    IPdfObjectAccessor* given = device.getGivenObjectAccessor().get();
    if (!given) fail(KPL_ERR_UNDEFINED, __LINE__);
    return *given;
}

// A null font and one without a record fail alike, so the device's tables are searched with valid
// identities only.
uint64_t identityOf(VmValue font) {
    FontRec* record = font ? fontRecOf(font) : nullptr;
    if (!record) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint64_t identity = fontRegistryKeyOf(record);
    if (!isValidFontIdentity(identity)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return identity;
}

// A file read from where it stands to its end; false when a read fails.
bool readAll(VmContext* ctx, VmFile* f, std::string& out) {
    for (;;) {
        // Taken afresh each round, so that a stream changed by the refill is seen.
        FileStream* s = f->stream;
        if (s->avail < 0) return false;
        if (s->avail > 0) {
            // Tested before the append, so the buffer stays within a signed 32-bit length.
            if (out.size() + size_t(s->avail) > 0x7FFFFFFFu) fail(KPL_ERR_UNDEFINED, __LINE__);
            out.append(reinterpret_cast<const char*>(s->cur), size_t(s->avail));
            s->cur += s->avail;
            s->avail = 0;
        }
        const int r = fileFillBuffer(ctx, f);
        // Go on after 1, or after 0 with bytes waiting. A 0 without bytes and -1 both mean the
        // end; other results are read failures.
        if (r == 1 || (r == 0 && f->stream->avail > 0)) continue;
        return r == -1 || r == 0;
    }
}

}  // namespace

uint64_t toUnicodeContentKey(uint64_t contentHash, uint32_t kind) {
    // The kind is written out low byte first, so the key doesn't depend on the machine's byte
    // order. The content hash seeds both halves, giving the same bytes a different key for each
    // kind.
    const uint8_t k[4] = {uint8_t(kind), uint8_t(kind >> 8), uint8_t(kind >> 16), uint8_t(kind >> 24)};
    uint32_t c = uint32_t(contentHash), b = uint32_t(contentHash >> 32);
    hashLittle2(k, sizeof k, &c, &b);
    return uint64_t(b) << 32 | c;
}

// --- Lookups ----------------------------------------------------------------------------------

const U32String& CDomDvToUnicode::lookup(uint32_t code) {
    auto it = m_entries.find(code);
    return it == m_entries.end() ? m_empty : it->second;
}

const U32String& CDomDvIdentityToUnicode::lookup(uint32_t code) {
    // The answer is a member that the next lookup overwrites, so a caller must copy it to keep it.
    // Surrogates and codes above 0x10FFFF give an empty string: 0x41 gives "A", 0xD800 nothing.
    m_answer.clear();
    if (code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) m_answer.push_back(char32_t(code));
    return m_answer;
}

// --- The CMap's tokens ------------------------------------------------------------------------

std::string CDomDvToUnicode::nextToken() {
    // Returns an empty string only at the end of the input; the callers rely on that as their end
    // mark.
    std::string t;
    // Doesn't check for the end: m_left must be above 0 at each call.
    auto take = [&] {
        const uint8_t c = *m_at++;
        --m_left;
        return c;
    };
    while (m_left > 0) {
        const uint8_t c = *m_at;
        if (isWhite(c)) {
            take();
            if (!t.empty()) return t;
            continue;
        }
        if (c == '(') {
            // A delimiter met after collected characters stays unread and starts the next token,
            // so beginbfchar<01><0041> splits into three tokens without any white space.
            if (!t.empty()) return t;
            // The opening parenthesis stays in the token and the closing one is dropped. Text
            // inside a string thus can't pass for an operator: (beginbfchar) comes back as
            // (beginbfchar without its end.
            t += char(take());
            while (m_left > 0) {
                const uint8_t d = take();
                if (d == ')') return t;
                t += char(d);
                // After a backslash only a listed character or three octal digits are accepted,
                // and they are kept as written, not decoded. Taking an escaped parenthesis here
                // keeps it from ending the string.
                if (d != '\\') continue;
                // strchr also finds the terminating zero of its list, so the second test is needed
                // to refuse a zero byte.
                if (m_left > 0 && std::strchr("()\\bfnrt", *m_at) && *m_at) {
                    t += char(take());
                } else if (m_left >= 3 && isOctal(m_at[0]) && isOctal(m_at[1]) && isOctal(m_at[2])) {
                    for (int i = 0; i < 3; ++i) t += char(take());
                } else {
                    bad(__LINE__);
                }
            }
            return t;
        }
        if (c == '<') {
            if (!t.empty()) return t;
            t += char(take());
            if (m_left > 0 && *m_at == '<') {
                t += char(take());
                return t;
            }
            // Hex strings keep both brackets. One cut off by the end of the input is returned
            // without its '>', by which parseCode and parseUnicode recognise and refuse it.
            while (m_left > 0) {
                const uint8_t d = take();
                t += char(d);
                if (d == '>') return t;
            }
            return t;
        }
        if (c == '>') {
            if (t.empty() && m_left > 1 && m_at[1] == '>') {
                take(), take();
                return ">>";
            }
            t += char(take());
            return t;
        }
        if (c == '/') {
            if (!t.empty()) return t;
            // The slash stays in the token, so a name such as /beginbfchar doesn't open a block.
            t += char(take());
            continue;
        }
        if (c == '[' || c == ']') {
            if (!t.empty()) return t;
            t += char(take());
            return t;
        }
        t += char(take());
    }
    return t;
}

// Reads a source code and its length in bytes: <0041> gives 0x41 with length 2, <41> the same code
// with length 1.
uint32_t CDomDvToUnicode::parseCode(const std::string& token, int& length) const {
    return orBad(
        [&] {
            if (token.empty() || token[0] != '<') bad(__LINE__);
            uint32_t code = 0;
            int digits = 0;
            size_t i = 1;
            for (; i < token.size() && token[i] != '>'; ++i) {
                const int v = hexValue(token[i]);
                // Refusing a fifth digit keeps codes at or below 0xFFFF, on which the range count
                // in handleBfRange depends.
                if (v < 0 || digits == 4) bad(__LINE__);
                code = code << 4 | uint32_t(v);
                ++digits;
            }
            if (i == token.size()) bad(__LINE__);  // not closed
            // A predefined map's codes are CIDs: no length of their own.
            length = 0;
            if (!m_predefined) {
                // Codes are whole bytes here, so an odd number of digits such as <041> is refused.
                if (token.size() < 2 || digits % 2) bad(__LINE__);
                length = digits / 2;
            }
            return code;
        },
        __LINE__);
}

// Reads UTF-16 units of exactly four digits and joins surrogate pairs: <D835DC00> becomes the
// single code point U+1D400. An empty <> gives an empty string, which callers must expect.
U32String CDomDvToUnicode::parseUnicode(const std::string& token) const {
    return orBad(
        [&] {
            if (token.empty() || token[0] != '<') bad(__LINE__);
            KPLString units;
            size_t i = 1;
            for (;;) {
                if (i >= token.size()) bad(__LINE__);
                if (token[i] == '>') break;
                uint32_t unit = 0;
                for (size_t k = 0; k < 4; ++k) {
                    const int v = i + k < token.size() ? hexValue(token[i + k]) : -1;
                    if (v < 0) bad(__LINE__);
                    unit = unit << 4 | uint32_t(v);
                }
                units.push_back(char16_t(unit));
                i += 4;
            }
            return U16StringToU32String(std::u16string_view(units.data(), units.size()));
        },
        __LINE__);
}

// --- Blocks -----------------------------------------------------------------------------------

void CDomDvToUnicode::handleBfChar() {
    for (;;) {
        const std::string source = nextToken();
        if (source == "endbfchar") return;
        // The input may not end inside this block; the map is bad without its endbfchar.
        if (source.empty()) bad(__LINE__);
        int length = 0;
        const uint32_t code = parseCode(source, length);
        const std::string destination = nextToken();
        if (destination.empty()) bad(__LINE__);
        if (length >= 2) {
            // Set before the simple-font test, so an ignored entry counts as well.
            m_singleByteOnly = false;
            if (m_simpleFont) {
                reportWarning("TulnOrvo::CDomDvToUnicode::handleBfChar",
                              "%d byte code %.*x invalid for a simple font! Ignoring.", length, 2 * length, code);
                // The destination has already been read, so the next token is again a source code.
                continue;
            }
        }
        const U32String text = parseUnicode(destination);
        // U+0000 may stand alone but not lead a longer text: <0000> passes, <00000041> makes the
        // map bad.
        if (text.size() >= 2 && text[0] == 0) bad(__LINE__);
        add(code, text);
    }
}

void CDomDvToUnicode::handleBfRange() {
    for (;;) {
        const std::string first = nextToken();
        // Unlike in handleBfChar, the end of the input closes the block quietly and the entries
        // read so far stay.
        if (first == "endbfrange" || first.empty()) return;
        int length = 0, endLength = 0;
        const uint32_t start = parseCode(first, length);
        const std::string last = nextToken();
        if (last.empty()) bad(__LINE__);
        const uint32_t end = parseCode(last, endLength);
        // Both ends must have the same length, so <00> <00FF> is refused just like a reversed
        // range.
        if (end < start || length != endLength) bad(__LINE__);
        bool skipped = false;
        if (length >= 2) {
            m_singleByteOnly = false;
            if (m_simpleFont) {
                reportWarning("TulnOrvo::CDomDvToUnicode::handleBfRange",
                              "%d byte start code %.*x invalid for a simple font! Ignoring.", length, 2 * length, start);
                if (endLength > 1)
                    reportWarning("TulnOrvo::CDomDvToUnicode::handleBfRange",
                                  "%d byte end code %.*x invalid for a simple font! Ignoring.", endLength,
                                  2 * endLength, end);
                // Only marked here: the destination, perhaps a whole array, must still be read to
                // keep the tokens in step.
                skipped = true;
            }
        }
        const std::string destination = nextToken();
        if (destination.empty()) bad(__LINE__);
        const uint32_t count = end - start + 1;  // at most 65536: codes have four digits
        if (destination == "[") {
            // The array needs one text for each code: <01> <03> takes exactly three before the
            // closing bracket.
            for (uint32_t i = 0; i < count; ++i) {
                const std::string each = nextToken();
                if (each.empty()) bad(__LINE__);
                if (!skipped) add(start + i, parseUnicode(each));
            }
            if (nextToken() != "]") bad(__LINE__);
            continue;
        }
        if (skipped) continue;
        U32String text;
        try {
            text = parseUnicode(destination);
        } catch (const IKPLError& e) {
            // Text that isn't valid Unicode costs only this range. The same error from an array
            // element or from handleBfChar goes up to parse and spoils the whole map.
            if (e.getErrorCode() != KPL_ERR_INVALID_UNICODE) throw;
            continue;  // this entry only
        }
        // The loop below changes the last code point, so there must be one.
        if (text.empty()) bad(__LINE__);
        for (uint32_t i = 0; i < count; ++i) {
            add(start + i, text);
            // Only the last code point counts up: <20> <22> <0041> maps 0x20 to A, 0x21 to B and
            // 0x22 to C. Working on code points rather than UTF-16 units spares any handling of
            // surrogate pairs here.
            ++text.back();
        }
    }
}

// The bytes are borrowed for the length of the call. Entries aren't cleared first, so a map is
// meant to be parsed once, as registerToUnicode does.
void CDomDvToUnicode::parse(const uint8_t* bytes, size_t length, bool predefined, bool simpleFont) {
    if (!bytes) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_predefined = predefined;
    m_simpleFont = simpleFont;
    m_singleByteOnly = true;
    m_at = bytes;
    m_left = length;
    try {
        // Tokens outside the two block kinds are skipped, including the entry count before each
        // begin operator.
        for (std::string t = nextToken(); !t.empty(); t = nextToken()) {
            if (t == "beginbfrange") handleBfRange();
            else if (t == "beginbfchar") handleBfChar();
        }
    } catch (const IKPLError& e) {
        m_at = nullptr;
        m_left = 0;
        // Turned into the bad-map code so that registerToUnicode has a single code to catch.
        if (e.getErrorCode() == KPL_ERR_INVALID_UNICODE) bad(__LINE__);
        throw;
    }
    m_at = nullptr;
    m_left = 0;
}

// --- The device's ToUnicode tables ------------------------------------------------------------

void CDomDevice::registerToUnicode(uint64_t identity, VmValue value, bool predefined, bool simpleFont) {
    if (!value) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    VmContext* ctx = m_ctx;
    if (!isValidFontIdentity(identity)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Tested before anything is resolved or read, so repeated registrations cost little.
    if (m_toUnicodes.count(identity)) return;  // the first registration wins
    IPdfObjectAccessor& accessor = accessorOf(*this);
    CTulnPtr<object> resolved = accessor.resolve(value);
    const VmValue v = resolved.get();
    // A null value is no error: the font simply stays without a map.
    if (!v || vmLiteral(v) == VM_NULL) return;
    if (!vmIsHeap(v)) {
        // Of the names only Identity-H gives a map; others leave the font without one.
        if (vmIsName(v) && std::strcmp(nameText(v), "Identity-H") == 0)
            m_toUnicodes[identity] = makeObject<CDomDvIdentityToUnicode>();
        return;
    }
    std::string bytes;
    if (vmIsType(v, VT_PDFSTREAM)) {
        const VmValue s = pdfReadStreamString(ctx, getPdfFile(), v, 0, 0);
        if (vmIsCode(s)) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (vmIsType(s, VT_STRING) && vmStr(s)->h.length > 0)
            bytes.assign(reinterpret_cast<const char*>(vmStr(s)->chars), size_t(vmStr(s)->h.length));
        // Released only after its characters have been copied into bytes.
        if (vmIsHeap(s)) objRelease(ctx, s);
    } else if (vmIsType(v, VT_FILE)) {
        if (!readAll(ctx, vmFileOf(v), bytes)) fail(KPL_ERR_UNDEFINED, __LINE__);
    } else {
        return;
    }
    if (bytes.empty()) return;
    // Also covers streams, which don't pass readAll's check, and keeps the cast to a 32-bit length
    // below exact.
    if (bytes.size() > 0x7FFFFFFFu) fail(KPL_ERR_UNDEFINED, __LINE__);
    uint64_t hash = 0;
    hashData64(bytes.data(), uint32_t(bytes.size()), &hash);
    shared_ptr<CDomDvToUnicode> map;
    // A map stored as kind 2 serves either sort of font. Kinds 0 and 1 are kept apart because
    // parsing for a simple font drops the multi-byte entries that other fonts keep.
    auto found = m_toUnicodeContent.find(toUnicodeContentKey(hash, 2));
    if (found == m_toUnicodeContent.end()) found = m_toUnicodeContent.find(toUnicodeContentKey(hash, simpleFont ? 0 : 1));
    if (found != m_toUnicodeContent.end()) {
        map = found->second;
    } else {
        map = makeObject<CDomDvToUnicode>();
        try {
            map->parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), predefined, simpleFont);
        } catch (const IKPLError& e) {
            // Neither table has been touched yet, so hasToUnicode stays false and a later
            // registration of this font may try again.
            if (e.getErrorCode() == KPL_ERR_BAD_TOUNICODE_CMAP) return;  // the font has no map
            throw;
        }
        // The kind is known only after parsing, so the key is built from the finished map.
        m_toUnicodeContent[toUnicodeContentKey(hash, uint32_t(map->getCodeKind()))] = map;
    }
    // Fonts with the same content share one map object.
    m_toUnicodes[identity] = map;
}

bool CDomDevice::hasToUnicode(VmValue font) const { return m_toUnicodes.count(identityOf(font)) != 0; }

shared_ptr<IDomDvToUnicode> CDomDevice::getToUnicode(VmValue font) const {
    auto it = m_toUnicodes.find(identityOf(font));
    // A missing map is an error here, so callers ask hasToUnicode first.
    if (it == m_toUnicodes.end() || !it->second) fail(KPL_ERR_UNDEFINED, __LINE__);
    return it->second;
}

}  // namespace TulnOrvo
