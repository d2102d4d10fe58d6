// One CJK face stands in for the unembedded CID fonts of every ordering. For
// an ordering with a CID-to-Unicode map of its own in %tounicode% (the Adobe
// Japan1, GB1, CNS1, Korea1 and KR orderings), each CID reaches a glyph of
// the face through its Unicode value; the reader builds the map of other
// orderings from the document's own ToUnicode map. The face, its character
// map and the ordering maps are read once per process.
#include "pdfcjkface.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vmdevicekinds.h"

// Reads a system font into memory with a sorted character list, and parses ToUnicode text into
// callbacks. pdfCjkFaceFor drives the first part: it loads the font under a once flag, then asks
// orderingMap for the tables of the named ordering. orderingMap passes a ROM file through
// pdfToUnicodeEach and turns each Unicode value into a glyph with pdfCjkGlyphOf, so the character
// list must be complete before a map is built. The parser shares no state with the font and can be
// used alone. Callers get pointers into tables kept by faces(), not copies.
const char* const kPdfCjkFacePath = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

namespace {

// CIDs run from 0 to 65535 here; this is both the working size of the tables and the bound checked
// before a slot is written.
constexpr uint32_t kCids = 65536;
constexpr uint32_t kMaxCodes = 1u << 20;
constexpr uint32_t kMaxRange = 65536;
constexpr size_t kMaxText = 64;  // bytes of a destination kept as text

// The bytes of a file of the %tounicode% ROM, or null.
const uint8_t* romFile(const char* name, size_t* size) {
    // Only the entries directly under the first root are searched. Whenever null is returned,
    // *size has not been written.
    const VmRomImage* im = vmRomImage(ROM_TOUNICODE);
    if (!im || !im->roots[0]) return nullptr;
    const RomDir* dir = im->roots[0];
    for (int64_t i = 0; i < dir->count; ++i) {
        RomEntry& e = dir->entries[i];
        if (e.isDirectory || std::strcmp(e.name, name) != 0) continue;
        // A deflated entry has two lengths: the one that belongs to the returned bytes is rawSize,
        // not the stored size.
        const uint8_t* data =
            e.deflated ? vmRomInflate(&e) : static_cast<const uint8_t*>(e.data);
        if (!data) return nullptr;
        *size = size_t(e.deflated ? e.rawSize : e.size);
        return data;
    }
    return nullptr;
}

// The first code point of UTF-16BE bytes; 0 for none.
uint32_t firstCodePoint(const std::string& b) {
    if (b.size() < 2) return 0;
    const uint32_t a = uint32_t(uint8_t(b[0])) << 8 | uint8_t(b[1]);
    // A high surrogate needs a low one after it: D840 DC0B gives 0x10000 + (0x40 << 10) + 0x0B =
    // 0x2000B. A lone or mismatched surrogate gives 0, as does input shorter than two bytes.
    if (a >= 0xD800 && a < 0xDC00) {
        if (b.size() < 4) return 0;
        const uint32_t c = uint32_t(uint8_t(b[2])) << 8 | uint8_t(b[3]);
        return c >= 0xDC00 && c < 0xE000 ? 0x10000 + ((a - 0xD800) << 10) + (c - 0xDC00) : 0;
    }
    return a >= 0xDC00 && a < 0xE000 ? 0 : a;
}

// A destination of more than one code point as its bytes; empty for one code point.
std::string textOf(const std::string& b) {
    const uint32_t first = firstCodePoint(b);
    // The first code point takes 4 bytes above 0xFFFF, otherwise 2, and only longer input counts
    // as text. So 0066 0069 is kept, while the single pair D840 DC0B gives an empty string. Odd
    // lengths are refused too.
    if (!first || b.size() <= (first > 0xFFFF ? 4u : 2u) || b.size() % 2 || b.size() > kMaxText) return std::string();
    return b;
}

// A default Token is End, which is what next() returns once the input is used up.
struct Token {
    enum Kind { End, Hex, Word, Open, Close, Other } kind = End;
    std::string text;  // hex: the bytes; word: the word
};

// Splits map text into the few tokens the parser needs, without copying the input, so the buffer
// must outlive the scanner. Numbers are not parsed: outside a word each digit comes back as its
// own Other token, and a name such as /CMapName as Other followed by a Word.
class Scanner {
public:
    Scanner(const uint8_t* p, size_t n) : m_p(p), m_end(p + n) {}
    Token next() {
        Token t;
        while (m_p < m_end) {
            const uint8_t c = *m_p;
            if (c == '%') {
                while (m_p < m_end && *m_p != '\n' && *m_p != '\r') ++m_p;
            } else if (c == '<' && m_p + 1 < m_end && m_p[1] == '<') {
                // Taken as one token, so that the second bracket of a dictionary does not open a
                // hex string.
                m_p += 2;
                t.kind = Token::Other;
                return t;
            } else if (c == '<') {
                ++m_p;
                int nibble = -1;
                while (m_p < m_end && *m_p != '>') {
                    const int v = digit(*m_p++);
                    // Anything that is not a hex digit, such as white space or a line break, is
                    // passed over inside the string.
                    if (v < 0) continue;
                    if (nibble < 0) nibble = v;
                    else t.text.push_back(char(nibble << 4 | v)), nibble = -1;
                }
                // An odd final digit is padded with a zero: <123> becomes the bytes 12 30.
                if (nibble >= 0) t.text.push_back(char(nibble << 4));
                if (m_p < m_end) ++m_p;
                t.kind = Token::Hex;
                return t;
            } else if (c == '[' || c == ']') {
                ++m_p;
                t.kind = c == '[' ? Token::Open : Token::Close;
                return t;
            } else if (std::isalpha(c)) {
                const uint8_t* start = m_p;
                while (m_p < m_end && std::isalnum(*m_p)) ++m_p;
                t.kind = Token::Word;
                t.text.assign(reinterpret_cast<const char*>(start), size_t(m_p - start));
                return t;
            } else {
                ++m_p;
                if (!std::isspace(c)) {
                    t.kind = Token::Other;
                    return t;
                }
            }
        }
        return t;
    }

private:
    static int digit(uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    const uint8_t* m_p;
    const uint8_t* m_end;
};

bool codeOf(const std::string& bytes, uint32_t* code) {
    // Four bytes are the most that fit in the 32-bit result; <0102> gives 0x0102 = 258.
    if (bytes.empty() || bytes.size() > 4) return false;
    uint32_t v = 0;
    for (char b : bytes) v = v << 8 | uint8_t(b);
    *code = v;
    return true;
}

// Both vectors are indexed by CID and have the same length.
struct OrderingMap {
    std::vector<uint16_t> glyphs;
    std::vector<uint32_t> unicodes;
};

// sfnt, characters and faceOk are written only under faceOnce and are read without a lock
// afterwards. maps is guarded by mapLock; its entries are never removed, so pointers to them stay
// good after the lock is released.
struct Faces {
    std::once_flag faceOnce;
    std::vector<uint8_t> sfnt;
    std::vector<std::pair<uint32_t, uint16_t>> characters;  // Unicode to glyph, sorted
    bool faceOk = false;
    std::mutex mapLock;
    std::map<std::string, std::unique_ptr<OrderingMap>> maps;  // only orderings %tounicode% has
};

Faces& faces() {
    static Faces* all = new Faces();  // for the process: fonts may outlive static destruction
    return *all;
}

// Each early return leaves faceOk false. The once flag counts such a run as done, so a failed load
// is not tried again.
void readFace(Faces& f) {
    std::ifstream in(kPdfCjkFacePath, std::ios::binary);
    if (!in) return;
    f.sfnt.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (f.sfnt.empty()) return;
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) return;
    FT_Face face;
    // FreeType reads from this buffer without copying it, so sfnt must not change while the face
    // is open. Index 0 picks the first face of the collection.
    if (FT_New_Memory_Face(lib, f.sfnt.data(), FT_Long(f.sfnt.size()), 0, &face) == 0) {
        if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0) {
            FT_UInt g = 0;
            for (FT_ULong c = FT_Get_First_Char(face, &g); g != 0; c = FT_Get_Next_Char(face, c, &g))
                if (g <= 0xFFFF) f.characters.emplace_back(uint32_t(c), uint16_t(g));
            // The binary search in pdfCjkGlyphOf depends on this order.
            std::sort(f.characters.begin(), f.characters.end());
            f.faceOk = true;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
}

// The ordering's map from its CID-to-Unicode map; null when %tounicode% has none.
const OrderingMap* orderingMap(Faces& f, const std::string& ordering) {
    // Held while the map is built as well, so two threads cannot build the same ordering twice.
    std::lock_guard<std::mutex> l(f.mapLock);
    auto known = f.maps.find(ordering);
    if (known != f.maps.end()) return known->second.get();
    size_t size = 0;
    const uint8_t* text = romFile(("Adobe-" + ordering + "-UCS2").c_str(), &size);
    // A missing map is not recorded, so the ROM is searched again at the next request for that
    // ordering.
    if (!text) return nullptr;
    auto map = std::make_unique<OrderingMap>();
    map->unicodes.assign(kCids, 0);
    pdfToUnicodeEach(text, size, [&](uint32_t cid, int length, uint32_t u) {
        // The first nonzero value for a CID wins; later duplicates are ignored.
        if (length <= 2 && cid < kCids && !map->unicodes[cid]) map->unicodes[cid] = u;
    });
    map->glyphs.assign(kCids, 0);
    size_t last = 0;
    // A CID whose character the face lacks keeps its Unicode value with glyph 0, but does not move
    // last. If the highest CID with a glyph is 500, both tables are cut to 501 entries; if no CID
    // has one, a single entry remains.
    for (uint32_t cid = 0; cid < kCids; ++cid)
        if (map->unicodes[cid] && (map->glyphs[cid] = pdfCjkGlyphOf(map->unicodes[cid]))) last = cid;
    map->glyphs.resize(last + 1);
    map->unicodes.resize(last + 1);
    return f.maps.emplace(ordering, std::move(map)).first->second.get();
}

}  // namespace

void pdfToUnicodeEach(const uint8_t* data, size_t size,
                      const std::function<void(uint32_t code, int length, uint32_t unicode)>& each) {
    pdfToUnicodeTextEach(data, size, [&](uint32_t code, int length, uint32_t unicode, const std::string&) {
        each(code, length, unicode);
    });
}

void pdfToUnicodeTextEach(
    const uint8_t* data, size_t size,
    const std::function<void(uint32_t code, int length, uint32_t unicode, const std::string& text)>& each) {
    if (!data) return;
    Scanner s(data, size);
    enum { None, Chars, Ranges } mode = None;
    std::vector<std::string> operands;
    uint32_t total = 0;
    for (Token t = s.next(); t.kind != Token::End && total < kMaxCodes; t = s.next()) {
        if (t.kind == Token::Word) {
            if (t.text == "beginbfchar") mode = Chars;
            else if (t.text == "beginbfrange") mode = Ranges;
            else if (t.text == "endbfchar" || t.text == "endbfrange") mode = None;
            // Operands never carry over a word, so an incomplete pair or triple is dropped at the
            // end of its section.
            operands.clear();
            continue;
        }
        if (mode == None) continue;
        if (t.kind == Token::Hex) {
            operands.push_back(t.text);
            uint32_t code = 0, high = 0;
            if (mode == Chars && operands.size() == 2) {
                if (codeOf(operands[0], &code)) {
                    each(code, int(operands[0].size()), firstCodePoint(operands[1]), textOf(operands[1]));
                    ++total;
                }
                operands.clear();
            } else if (mode == Ranges && operands.size() == 3) {
                const uint32_t base = firstCodePoint(operands[2]);
                std::string text = textOf(operands[2]);
                // A range is skipped whole if its destination has no code point, its ends differ
                // in byte count or run backwards, or it spans too many codes.
                if (base && codeOf(operands[0], &code) && codeOf(operands[1], &high) &&
                    operands[0].size() == operands[1].size() && code <= high && high - code < kMaxRange)
                    for (uint32_t c = code; c <= high && total < kMaxCodes && base + (c - code) <= 0x10FFFF; ++c, ++total) {
                        // A text of several code points steps its last byte, and ends where that byte would wrap.
                        if (!text.empty() && c > code && uint8_t(text.back()) == 0xFF) break;
                        if (!text.empty() && c > code) text.back() = char(uint8_t(text.back()) + 1);
                        // <01> <03> <4E00> reports 4E00, 4E01 and 4E02. With the destination
                        // <00660069> the texts end in 69, 6A and 6B, while the code point stays at
                        // 0066.
                        each(c, int(operands[0].size()), text.empty() ? base + (c - code) : base, text);
                    }
                operands.clear();
            }
        } else if (t.kind == Token::Open && mode == Ranges && operands.size() == 2) {
            uint32_t code = 0, high = 0;
            const bool ok = codeOf(operands[0], &code) && codeOf(operands[1], &high) &&
                            operands[0].size() == operands[1].size() && code <= high && high - code < kMaxRange;
            const int length = int(operands[0].size());
            operands.clear();
            uint32_t c = code;
            // Strings are consumed even when the range is invalid or already full, so that
            // scanning resumes behind them. For <05> <06> [<0041> <0042> <0043>], code 5 gets
            // 0041, code 6 gets 0042, and the third string is dropped.
            for (t = s.next(); t.kind == Token::Hex; t = s.next(), ++c)
                if (ok && c <= high && total < kMaxCodes) {
                    each(c, length, firstCodePoint(t.text), textOf(t.text));
                    ++total;
                }
            if (t.kind == Token::End) break;
            // An array cut short by the section's end.
            if (t.kind == Token::Word && (t.text == "endbfrange" || t.text == "endbfchar")) mode = None;
        } else {
            operands.clear();
        }
    }
}

uint16_t pdfCjkGlyphOf(uint32_t unicode) {
    const Faces& f = faces();
    // Glyph 0 makes the key sort no later than any entry of the same character, so the search
    // lands on that character's first entry if there is one.
    auto it = std::lower_bound(f.characters.begin(), f.characters.end(), std::make_pair(unicode, uint16_t(0)));
    return it != f.characters.end() && it->first == unicode ? it->second : 0;
}

bool pdfCjkFaceFor(const char* ordering, PdfCjkFace* out) {
    Faces& f = faces();
    // Must come before orderingMap, which looks up glyphs in the character list filled here.
    std::call_once(f.faceOnce, [&f] { readFace(f); });
    if (!f.faceOk) return false;
    out->sfnt = &f.sfnt;
    out->cidToGlyph = nullptr;
    out->cidUnicodes = nullptr;
    std::string name = ordering ? ordering : "";
    // The name becomes part of a ROM file name, so only 1 to 16 alphanumeric characters are
    // accepted. Any other name, or a null one, still succeeds, with the face but null tables.
    const bool plain = !name.empty() && name.size() <= 16 &&
                       std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(uint8_t(c)); });
    if (const OrderingMap* map = plain ? orderingMap(f, name) : nullptr) {
        out->cidToGlyph = &map->glyphs;
        out->cidUnicodes = &map->unicodes;
    }
    return true;
}
