// The embedded program of a TrueType font (FontFile2): the glyph and hinting
// tables of its sfnt data, new OS/2, cmap and name tables (and post when it
// has none), the glyph data cut to the used glyphs for a subset, and every
// checksum recomputed. Every read of the sfnt data stays inside it and the
// table's own length.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "distfonts.h"
#include "distprivate.h"
#include "font_opentype.h"
#include "vmnames.h"

namespace {

using Bytes = std::vector<uint8_t>;


// TrueType data is big-endian, so values are assembled byte by byte, which also avoids unaligned
// loads. The reader does no bounds check: the caller has to prove that four bytes are there.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Only the low 16 bits are written, so a negative value cast to uint32_t comes out in two's
// complement form.
void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
// Overwrites bytes that already exist and never grows the buffer, so at + 1 must lie inside it.
void set16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void set32(Bytes& b, size_t at, uint32_t v) {
    set16(b, at, v >> 16);
    set16(b, at + 2, v & 0xFFFF);
}
uint32_t tagOf(const char* t) { return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]); }

// Adds the data up as big-endian 32-bit words modulo 2^32. A short last word is filled with zeros,
// so 01 02 03 04 05 gives 0x01020304 + 0x05000000 = 0x06020304, the same sum as for the table
// after it is padded in the file.
uint32_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint8_t w[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < 4 && i + k < n; ++k) w[k] = p[i + k];
        sum += be32(w);
    }
    return sum;
}

// A view of one source table. It owns nothing, so it is valid only as long as the font string it
// points into stays in place.
struct Table {
    const uint8_t* data = nullptr;  // inside the font data
    uint32_t length = 0;
    // The checksum as the source directory states it, not one computed here.
    uint32_t sum = 0;
    bool present = false;
};

// An opened font directory: base is where the chosen font's header starts, and count is its number
// of directory entries. openSfnt must succeed before find is called, because find reads the
// entries without checking them against size.
struct Sfnt {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t base = 0;
    uint16_t count = 0;
    // The table, when its directory entry and its bytes lie inside the data.
    int find(const char* tag, Table* t) const {
        *t = Table{};
        // An absent table is not an error: the result is 0 with present left false, and the caller
        // decides whether it needs the table. Only an entry whose bytes reach outside the data
        // fails. The first entry with the tag wins.
        const uint32_t want = tagOf(tag);
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* e = data + base + 12 + 16 * size_t(i);
            if (be32(e) != want) continue;
            const uint32_t offset = be32(e + 8), length = be32(e + 12);
            // Comparing length with size - offset, after offset is known to be no larger than
            // size, keeps the test free of the wraparound that offset + length could have in 32
            // bits.
            if (offset > size || length > size - offset) return E_invalidfont;
            *t = Table{data + offset, length, be32(e + 4), true};
            return 0;
        }
        return 0;
    }
};

// Finds the font header and checks that the whole directory fits. For a collection, ttcIndex
// selects the font and must be within the stated number of fonts; for a plain font it is ignored
// and the header is at 0.
int openSfnt(const uint8_t* d, size_t n, int32_t ttcIndex, Sfnt* s) {
    s->data = d;
    s->size = n;
    s->base = 0;
    if (n >= 12 && std::memcmp(d, "ttcf", 4) == 0) {
        const uint32_t fonts = be32(d + 8);
        if (ttcIndex < 0 || uint32_t(ttcIndex) >= fonts || 12 + 4 * size_t(ttcIndex) + 4 > n) return E_invalidfont;
        // Only the header moves to this offset. Table offsets in a collection count from the start
        // of the data, which is why find adds them to data and not to base.
        s->base = be32(d + 12 + 4 * size_t(ttcIndex));
    }
    if (s->base > n || n - s->base < 12) return E_invalidfont;
    // The OTTO signature marks a font with CFF outlines, which has no glyf and loca tables to work
    // on.
    if (std::memcmp(d + s->base, "OTTO", 4) == 0) return E_invalidfont;
    s->count = be16(d + s->base + 4);
    // Division avoids overflow and leaves count at a value for which every 16-byte entry lies
    // inside the data.
    if ((n - s->base - 12) / 16 < s->count) return E_invalidfont;
    return 0;
}

// Rounds halves away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3, where a bare
// floor(v + 0.5) would give -2.
int32_t roundAway(double v) { return int32_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// Builds a version 0 OS/2 table of 78 bytes. The fields are positional, so the puts must keep
// their order and widths. Sizes that the font description does not supply are plain fractions of
// the em: with 2048 units, e / 2 is 1024 and e / 20 is 102.
Bytes makeOS2(const DistFont* r, int32_t units, int32_t fsType) {
    const int32_t e = units;
    Bytes b;
    put16(b, 0);
    put16(b, uint32_t(e / 2));
    put16(b, (r->descriptorFlags & DIST_FD_FORCEBOLD) ? 700 : 500);
    put16(b, 5);
    put16(b, uint32_t(fsType));
    put16(b, uint32_t(e / 2));
    put16(b, uint32_t(e / 2));
    put16(b, 0);
    put16(b, uint32_t(e / 2));
    put16(b, uint32_t(e / 2));
    put16(b, uint32_t(e / 2));
    put16(b, 0);
    put16(b, uint32_t(e / 2));
    put16(b, uint32_t(e / 20));
    put16(b, uint32_t(e / 4));
    put16(b, 0);
    for (int k = 0; k < 10; ++k) b.push_back(1);
    for (int k = 0; k < 16; ++k) b.push_back(0);
    for (char c : {'?', '?', '?', '?'}) b.push_back(uint8_t(c));
    put16(b, 0x0040);
    const bool named = vmIsName(r->baseEncodingName);
    // Without a named base encoding the character range moves up by 0xF000, the place where
    // makeCmap puts the codes of a symbolic font. A last used code of 122 is then reported as
    // 0xF07A.
    const uint32_t base = named ? 0 : 0xF000;
    int32_t first = -1, last = -1;
    if (const DistEncodingBlock* eb = r->encodingBlock)
        for (int c = 0; c < 256; ++c)
            if (eb->used[c]) {
                if (first < 0) first = c;
                last = c;
            }
    put16(b, r->encodingBlock ? base + uint32_t(first < 0 ? 32 : std::min(first, 32)) : 32);
    put16(b, last < 0 ? base - 1 : base + uint32_t(last));
    put16(b, uint32_t(e));
    put16(b, uint32_t(e / 4));
    put16(b, uint32_t(e / 10));
    // Ascent and descent are in thousandths of the em and are scaled to font units: 905 at 2048
    // units gives 1853.44, written as 1853. The descent changes sign because this field counts
    // downward as positive, so -212 becomes 434.
    put16(b, uint32_t(roundAway(double(e) * r->ascent * 0.001)));
    put16(b, uint32_t(roundAway(double(e) * r->descent * -0.001)));
    return b;
}

// (Unicode value, glyph) pairs of codes whose names the glyph list gives values of 256 and more.
std::vector<std::pair<int32_t, int32_t>> unicodePairs(VmContext* ctx, const DistFont* r, const int32_t* gids) {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    const VmValue list = dictGetSysName(ctx, ctx->g->systemdict, SN_AdobeGlyphList);
    // With no glyph list or no encoding there are simply no extra pairs. That is not an error.
    if (!vmIsType(list, VT_DICT) || !r->encodingBlock) return pairs;
    for (int c = 0; c < 256; ++c) {
        if (!gids[c]) continue;
        const VmValue v = dictGet(ctx, vmDictOf(list), r->encodingBlock->encoding[c]);
        // Values below 256 are left out because makeCmap already covers that range with the codes
        // themselves; values above 0xFFFF do not fit its 16-bit segments.
        if (vmIsInt(v) && vmIntOf(v) >= 256 && vmIntOf(v) <= 0xFFFF) pairs.push_back({int32_t(vmIntOf(v)), gids[c]});
    }
    // The sort must come before unique, which only sees neighbours. Being stable, it keeps the
    // pair of the lowest code first when two codes lead to the same Unicode value, and that pair
    // survives.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    pairs.erase(std::unique(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                pairs.end());
    return pairs;
}

// Writes a Macintosh subtable that maps the 256 codes directly and, for some fonts, a Windows
// subtable in format 4. A zero in gids means the code has no glyph. The subtables are built first
// because the header needs the size of the first one to place the second.
Bytes makeCmap(VmContext* ctx, DistState* s, const DistFont* r, const int32_t* gids) {
    const bool symbolic = (r->descriptorFlags & DIST_FD_SYMBOLIC) != 0;
    // A symbolic font gets the Windows subtable unless bit 0x10000 is set. A nonsymbolic one gets
    // it only when its base encoding is exactly WinAnsiEncoding.
    const bool windows = symbolic ? !(s->offTulnOptimizations & 0x10000)
                                  : (vmIsName(r->baseEncodingName) && nameLength(r->baseEncodingName) == 15 &&
                                     std::memcmp(nameText(r->baseEncodingName), "WinAnsiEncoding", 15) == 0);
    Bytes mac;
    bool small = true;
    // Format 0 stores each glyph index in one byte, so a single index of 256 or more rules it out.
    // Its length is fixed at 6 + 256 = 262.
    for (int c = 0; c < 256; ++c) small = small && gids[c] < 256;
    if (small) {
        put16(mac, 0);
        put16(mac, 262);
        put16(mac, 0);
        for (int c = 0; c < 256; ++c) mac.push_back(uint8_t(gids[c]));
    } else {
        // Format 6 holds 16-bit indices for one run of codes. This branch is reached only when
        // some index is 256 or more, so both scans stop on a mapped code and count is at least 1.
        // Unmapped codes inside the run are written as 0.
        int first = 0, last = 255;
        while (first < 256 && !gids[first]) ++first;
        while (last > first && !gids[last]) --last;
        const int count = last - first + 1;
        put16(mac, 6);
        put16(mac, uint32_t(10 + 2 * count));
        put16(mac, 0);
        put16(mac, uint32_t(first));
        put16(mac, uint32_t(count));
        for (int c = first; c <= last; ++c) put16(mac, uint32_t(gids[c]));
    }
    Bytes win;
    if (windows) {
        struct Segment {
            uint32_t start, end;
            int32_t gid;
        };
        std::vector<Segment> segs;
        // Symbolic codes are placed at 0xF000 to 0xF0FF, so code 65 is looked up as 0xF041.
        const uint32_t shift = symbolic ? 0xF000 : 0;
        for (int c = 0; c < 256;) {
            if (!gids[c]) {
                ++c;
                continue;
            }
            // A segment grows while both the code and the glyph index rise by one, since format 4
            // then needs just one delta for all of it. Codes 65, 66, 67 with glyphs 36, 37, 38
            // become one segment; a gap or a jump in the glyphs starts another.
            int e = c;
            while (e + 1 < 256 && gids[e + 1] && gids[e + 1] == gids[e] + 1) ++e;
            segs.push_back({uint32_t(c) + shift, uint32_t(e) + shift, gids[c]});
            c = e + 1;
        }
        // These segments start at 256 or above, after every segment of the codes, and the pairs
        // come sorted. That keeps the list in ascending order, which format 4 lookup relies on.
        if (!symbolic) {
            const auto pairs = unicodePairs(ctx, r, gids);
            for (size_t i = 0; i < pairs.size();) {
                size_t e = i;
                while (e + 1 < pairs.size() && pairs[e + 1].first == pairs[e].first + 1 &&
                       pairs[e + 1].second == pairs[e].second + 1)
                    ++e;
                segs.push_back({uint32_t(pairs[i].first), uint32_t(pairs[e].first), pairs[i].second});
                i = e + 1;
            }
        }
        // Format 4 must end with a segment for 0xFFFF. The glyph value 0x10000 is only a marker,
        // as no 16-bit glyph index can equal it; the delta of 1 written for it turns 0xFFFF into
        // glyph 0.
        segs.push_back({0xFFFF, 0xFFFF, 0x10000});  // idDelta 1 below
        const uint32_t n = uint32_t(segs.size());
        // The search fields need the largest power of two not above n, and its logarithm. With n =
        // 5 the power is 4 and log is 2, so the three fields hold 8, 2 and 2.
        uint32_t power = 1, log = 0;
        while (power * 2 <= n) {
            power *= 2;
            ++log;
        }
        put16(win, 4);
        // The length is 14 bytes of header, 2 bytes of padding between the end and start codes,
        // and four 2-byte arrays of n entries: 16 + 8n.
        put16(win, 16 + 8 * n);
        put16(win, 0);
        put16(win, 2 * n);
        put16(win, 2 * power);
        put16(win, log);
        put16(win, 2 * n - 2 * power);
        for (const Segment& g : segs) put16(win, g.end);
        put16(win, 0);
        for (const Segment& g : segs) put16(win, g.start);
        // The delta is taken modulo 65536. Start 65 with glyph 36 gives -29, stored as 0xFFE3, and
        // 65 + 0xFFE3 wraps back to 36.
        for (const Segment& g : segs) put16(win, g.gid == 0x10000 ? 1 : uint32_t(g.gid - int32_t(g.start)) & 0xFFFF);
        // Zero range offsets tell the reader to use the delta alone, so no glyph array follows.
        for (size_t i = 0; i < segs.size(); ++i) put16(win, 0);
    }
    Bytes b;
    put16(b, 0);
    put16(b, windows ? 2 : 1);
    put16(b, 1);
    put16(b, 0);
    // The first subtable starts after 4 bytes of header and 8 bytes for each record: 12 with one
    // record, 20 with two.
    put32(b, windows ? 20 : 12);
    if (windows) {
        put16(b, 3);
        put16(b, symbolic ? 0 : 1);
        put32(b, uint32_t(20 + mac.size()));
    }
    b.insert(b.end(), mac.begin(), mac.end());
    b.insert(b.end(), win.begin(), win.end());
    return b;
}

// Builds the name table from the font name alone, with a null name treated as empty. Full, unique
// and PostScript names are the whole name; family and style are split from it where the part after
// the last hyphen looks like a style.
Bytes makeName(const char* fontName) {
    const std::string n = fontName ? fontName : "";
    std::string family = n, sub = "Regular";
    // A hyphen in first place is not a split, as it would leave the family empty.
    const size_t dash = n.size() > 1 ? n.find_last_of('-') : std::string::npos;
    if (dash != std::string::npos && dash > 0) {
        const std::string tail = n.substr(dash + 1);
        // The tail only has to begin with one of these words, and all of it becomes the style.
        // "Foo-BoldItalic" gives "Foo" and "BoldItalic", while "Foo-Roman" stays whole as the
        // family with the style "Regular".
        for (const char* w : {"Bold", "Italic", "Oblique", "Regular", "Semi", "Demi", "Light", "Book"})
            if (tail.compare(0, std::strlen(w), w) == 0) {
                family = n.substr(0, dash);
                sub = tail;
                break;
            }
    }
    // Each byte becomes one big-endian UTF-16 unit with a zero high byte, the form that Windows
    // name records use.
    auto utf16 = [](const std::string& t) {
        std::string u;
        for (char c : t) {
            u += '\0';
            u += c;
        }
        return u;
    };
    // Each entry holds platform, encoding, language and name ID, then the string. The records must
    // stay sorted by those four numbers. The count of 8 and the string offset of 102 = 6 + 8 * 12
    // written below depend on this list, so a new record means changing both.
    const std::vector<std::pair<std::array<uint16_t, 4>, std::string>> records = {
        {{1, 0, 0, 3}, n},           {{1, 0, 0, 4}, n},        {{1, 0, 0, 6}, n},
        {{3, 1, 0x409, 1}, utf16(family)}, {{3, 1, 0x409, 2}, utf16(sub)}, {{3, 1, 0x409, 3}, utf16(n)},
        {{3, 1, 0x409, 4}, utf16(n)}, {{3, 1, 0x409, 6}, utf16(n)}};
    Bytes b;
    put16(b, 0);
    put16(b, 8);
    put16(b, 102);
    std::string strings;
    for (const auto& [ids, text] : records) {
        for (uint16_t v : ids) put16(b, v);
        put16(b, uint32_t(text.size()));
        put16(b, uint32_t(strings.size()));
        strings += text;
    }
    b.insert(b.end(), strings.begin(), strings.end());
    return b;
}

// The glyph's index in the standard Macintosh order of 'post', or -1.
int macIndex(VmValue name) {
    if (!vmIsName(name)) return -1;
    for (uint32_t i = 0; i < 258; ++i) {
        const char* mac = KPL::Font::macintoshGlyphName(i);
        if (nameLength(name) == std::strlen(mac) && std::memcmp(nameText(name), mac, nameLength(name)) == 0)
            return int(i);
    }
    return -1;
}

// Builds a format 2.0 post table from the encoding, for a font that brings none. Only glyphs
// reached by a code get a name; the others keep index 0, which is .notdef.
Bytes makePost(const DistFont* r, uint32_t glyphs, const int32_t* gids) {
    Bytes b(32, 0);
    b[1] = 2;  // format 2.0
    put16(b, glyphs);
    std::vector<uint16_t> index(glyphs, 0);
    std::string names;
    // Indices 0 to 257 mean the standard Macintosh names, so the font's own names count from 258
    // in the order in which they are stored.
    uint32_t next = 258;
    for (int c = 0; c < 256 && r->encodingBlock; ++c) {
        const VmValue n = r->encodingBlock->encoding[c];
        if (!vmIsName(n) || (nameLength(n) == 7 && std::memcmp(nameText(n), ".notdef", 7) == 0)) continue;
        // A nonzero entry means an earlier code has already named the glyph, so the lowest code
        // wins. Without this test a second name would be stored and the first one orphaned.
        if (gids[c] <= 0 || uint32_t(gids[c]) >= glyphs || index[size_t(gids[c])]) continue;
        const int mac = macIndex(n);
        if (mac >= 0) {
            index[size_t(gids[c])] = uint16_t(mac);
        } else if (nameLength(n) <= 255 && next <= 0xFFFF) {
            index[size_t(gids[c])] = uint16_t(next++);
            // Names are stored with a single length byte in front, hence the limit of 255 above. A
            // longer name is dropped and its glyph stays at index 0.
            names += char(nameLength(n));
            names.append(nameText(n), nameLength(n));
        }
    }
    for (uint16_t v : index) put16(b, v);
    b.insert(b.end(), names.begin(), names.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}

bool isNotdef(VmValue v) { return vmIsName(v) && nameLength(v) == 7 && std::memcmp(nameText(v), ".notdef", 7) == 0; }

}  // namespace

// Fills gids with the glyph index for each of the 256 codes. Code without a name, .notdef, a glyph
// that is not found and an index of 0 or less all end as 0, the value that the cmap and post
// builders read as no glyph.
int distCodeGlyphIndices(VmContext*, DistContent* content, int32_t* gids, DistFont* r) {
    for (int c = 0; c < 256; ++c) {
        gids[c] = 0;
        if (!r->encodingBlock) continue;
        const VmValue name = r->encodingBlock->encoding[c];
        if (!vmIsName(name) || isNotdef(name)) continue;
        const DistGlyphNode* n = distFontFindGlyph(content, r, name, 0, 1);
        if (n && n->glyphIndex > 0) gids[c] = n->glyphIndex;
    }
    return 0;
}

// Returns 1 only when font data and an encoding exist and each used code other than .notdef has a
// glyph node with an index. Index 0 passes here, although distCodeGlyphIndices treats it as
// unmapped.
int distTrueTypeProgramComplete(DistContent* content, DistFont* r) {
    if (!vmIsType(r->programData, VT_STRING) || !r->encodingBlock) return 0;
    for (int c = 0; c < 256; ++c) {
        if (!r->encodingBlock->used[c] || isNotdef(r->encodingBlock->encoding[c])) continue;
        const DistGlyphNode* n = distFontFindGlyph(content, r, r->encodingBlock->encoding[c], 0, 1);
        if (!n || n->glyphIndex < 0) return 0;
    }
    return 1;
}

// Assembles the program for a simple font. Glyph indices do not change, even in a subset, which is
// why hhea, hmtx and maxp can be copied as they are. On success the caller owns the memAlloc
// buffer and must release it with memFree; on failure the outputs remain null and 0.
int distBuildTrueTypeProgram(VmContext* ctx, DistContent* content, DistFont* r, uint8_t** program, int32_t* length) {
    *program = nullptr;
    *length = 0;
    DistState* st = content->job;
    DistFont* root = distFontRoot(st, r);
    if (!vmIsType(r->programData, VT_STRING)) return E_invalidfont;
    const VmString* data = vmStr(r->programData);
    Sfnt sfnt;
    if (int e = openSfnt(data->chars, size_t(data->h.length), r->host ? r->host->ttcindex : 0, &sfnt)) return e;
    Table head, hhea, hmtx, maxp, glyf, loca, post, os2, cvt, fpgm, prep;
    for (auto [tag, t] : {std::pair{"head", &head}, {"hhea", &hhea}, {"hmtx", &hmtx}, {"maxp", &maxp},
                          {"glyf", &glyf}, {"loca", &loca}, {"post", &post}, {"OS/2", &os2}, {"cvt ", &cvt},
                          {"fpgm", &fpgm}, {"prep", &prep}})
        if (int e = sfnt.find(tag, t)) return e;
    if (!head.present || !hhea.present || !hmtx.present || !maxp.present || !glyf.present || !loca.present)
        return E_invalidfont;
    // 54 bytes cover the head fields read and patched below, up to the loca format at offset 50; 6
    // bytes cover the glyph count in maxp.
    if (head.length < 54 || maxp.length < 6) return E_invalidfont;
    const uint32_t glyphs = be16(maxp.data + 4);
    // A font that states 0 units per em is measured with 1000, so the OS/2 sizes do not collapse
    // to zero.
    const int32_t units = be16(head.data + 18) ? be16(head.data + 18) : 1000;
    int32_t gids[256];
    distCodeGlyphIndices(ctx, content, gids, r);
    // The embedding permissions of the source font are carried over into the new OS/2 table; 8 is
    // used when the source table is absent or too short to hold them.
    const int32_t fsType = os2.present && os2.length > 9 ? be16(os2.data + 8) : 8;
    // head is patched in a copy because the source bytes belong to the font string.
    Bytes headCopy(head.data, head.data + head.length);
    Bytes newGlyf, newLoca, newPost;
    // Either the font or its root can ask for a subset, but the used glyphs are collected from the
    // root's list.
    const bool subset = ((r->captureFlags | root->captureFlags) & DIST_FONT_SUBSET) != 0;
    if (subset) {
        std::vector<uint8_t> used(glyphs, 0);
        for (const DistGlyphNode* g = root->glyphs; g; g = g->next)
            if (g->glyphIndex >= 0 && uint32_t(g->glyphIndex) < glyphs) used[size_t(g->glyphIndex)] = 1;
        const bool longLoca = be16(head.data + 50) != 0;
        const uint32_t entry = longLoca ? 4 : 2;
        // loca has one entry more than there are glyphs, the last one giving the end of the final
        // glyph. The test lets offsetOf(g + 1) run without further checks.
        if (uint64_t(glyphs + 1) * entry > loca.length) return E_invalidfont;
        // The short form stores half of each offset, so an entry of 100 means byte 200.
        auto offsetOf = [&](uint32_t g) { return longLoca ? be32(loca.data + 4 * g) : uint32_t(be16(loca.data + 2 * g)) * 2; };
        for (uint32_t g = 0; g < glyphs; ++g) {
            const uint32_t a = offsetOf(g), z = offsetOf(g + 1);
            // Each glyph gets its offset before its data is added. An unused glyph adds nothing,
            // so its entry equals the next one, which marks an empty glyph while every other index
            // stays valid.
            if (longLoca) put32(newLoca, uint32_t(newGlyf.size()));
            else put16(newLoca, uint32_t(newGlyf.size() / 2));
            if (!used[g]) continue;
            // Checked for used glyphs only, so a bad entry of a glyph that is left out does not
            // fail the font.
            if (a > z || z > glyf.length) return E_invalidfont;
            newGlyf.insert(newGlyf.end(), glyf.data + a, glyf.data + z);
            // Halved offsets can only express even positions, so an odd glyph is padded. The test
            // on the next line keeps the halved size within 16 bits.
            if (!longLoca && newGlyf.size() % 2) newGlyf.push_back(0);
            if (!longLoca && newGlyf.size() / 2 > 0xFFFF) return E_invalidfont;
        }
        if (longLoca) put32(newLoca, uint32_t(newGlyf.size()));
        else put16(newLoca, uint32_t(newGlyf.size() / 2));
        // A format 2.0 post table is rewritten to drop the names of unused glyphs. In any other
        // format newPost stays empty and the source table is copied later.
        if (post.present && post.length >= 34 && be32(post.data) == 0x00020000) {
            const uint32_t count = be16(post.data + 32);
            if (34 + 2 * uint64_t(count) > post.length) return E_invalidfont;
            // The custom names in order, each read within the table.
            std::vector<std::pair<const uint8_t*, uint8_t>> names;
            for (size_t at = 34 + 2 * size_t(count); at < post.length;) {
                const uint8_t n = post.data[at];
                // A name cut off by the end of the table ends the list without an error; glyphs
                // that refer to it or to later ones get index 0.
                if (at + 1 + n > post.length) break;
                names.push_back({post.data + at + 1, n});
                at += 1 + size_t(n);
            }
            newPost.assign(post.data, post.data + 32);
            put16(newPost, glyphs);
            std::string strings;
            uint32_t next = 258;
            for (uint32_t g = 0; g < glyphs; ++g) {
                const uint32_t idx = g < count ? be16(post.data + 34 + 2 * g) : 0;
                if (!used[g] || idx == 0) {
                    put16(newPost, 0);
                } else if (idx < 258) {
                    put16(newPost, idx);
                } else if (idx - 258 < names.size()) {
                    // Custom names are renumbered in glyph order together with the strings. If
                    // glyph 3 has old index 260 and glyph 7 has 259, they get 258 and 259, and
                    // their strings are stored in that order.
                    put16(newPost, next++);
                    strings += char(names[idx - 258].second);
                    strings.append(reinterpret_cast<const char*>(names[idx - 258].first), names[idx - 258].second);
                } else {
                    put16(newPost, 0);
                }
            }
            newPost.insert(newPost.end(), strings.begin(), strings.end());
        }
        // Keeps the glyf table from having length 0 when no used glyph has data. The loca entries
        // were written before this, so no glyph refers to these ten bytes.
        if (newGlyf.empty()) newGlyf.assign(10, 0);
    }
    // The checkSumAdjustment field must be zero while the sums are taken; its real value is put in
    // once the file is complete.
    set32(headCopy, 8, 0);
    // Offset 44 is macStyle. It is cleared unless bit 0x40000 asks to keep the source's style.
    if (!(st->offTulnOptimizations & 0x40000)) set16(headCopy, 44, 0);
    // The tables in directory order.
    struct Out {
        const char* tag;
        Bytes made;
        const Table* copied;
    };
    std::vector<Out> out;
    out.push_back({"OS/2", makeOS2(r, units, fsType), nullptr});
    out.push_back({"cmap", makeCmap(ctx, st, r, gids), nullptr});
    if (cvt.present) out.push_back({"cvt ", {}, &cvt});
    if (fpgm.present) out.push_back({"fpgm", {}, &fpgm});
    out.push_back(subset ? Out{"glyf", newGlyf, nullptr} : Out{"glyf", {}, &glyf});
    out.push_back({"head", headCopy, nullptr});
    out.push_back({"hhea", {}, &hhea});
    out.push_back({"hmtx", {}, &hmtx});
    out.push_back(subset ? Out{"loca", newLoca, nullptr} : Out{"loca", {}, &loca});
    out.push_back({"maxp", {}, &maxp});
    out.push_back({"name", makeName(r->fontName ? r->fontName : r->baseFontName), nullptr});
    if (!newPost.empty()) out.push_back({"post", newPost, nullptr});
    else if (post.present) out.push_back({"post", {}, &post});
    else out.push_back({"post", makePost(r, glyphs, gids), nullptr});
    if (prep.present) out.push_back({"prep", {}, &prep});
    const uint32_t n = uint32_t(out.size());
    Bytes file;
    put32(file, 0x00010000);
    put16(file, n);
    // The search fields hold for 8 to 15 tables: 8 * 16 = 128 and log2(8) = 3. Ten tables are
    // always written and up to three more are optional, so n is 10 to 13; with 13 the last field
    // is 80.
    put16(file, 128);
    put16(file, 3);
    put16(file, 16 * n - 128);
    uint32_t offset = 12 + 16 * n;
    std::vector<uint32_t> sums;
    size_t headAt = 0;
    for (const Out& t : out) {
        const uint8_t* bytes = t.copied ? t.copied->data : t.made.data();
        const uint32_t len = t.copied ? t.copied->length : uint32_t(t.made.size());
        // A copied table keeps the sum from its source directory; a made one is summed here.
        uint32_t sum = t.copied ? t.copied->sum : checksum(bytes, len);
        if (std::strcmp(t.tag, "head") == 0) sum = checksum(bytes, len);  // over the table padded with zeros
        put32(file, tagOf(t.tag));
        put32(file, sum);
        put32(file, offset);
        put32(file, len);
        sums.push_back(sum);
        // Tables start on 4-byte boundaries while the directory states the unpadded length: a head
        // of 54 bytes moves the offset by 56. The loop that writes the data has to pad in the same
        // way and keep the same order, or the offsets no longer match.
        offset += (len + 3) & ~3u;
    }
    for (const Out& t : out) {
        const uint8_t* bytes = t.copied ? t.copied->data : t.made.data();
        const uint32_t len = t.copied ? t.copied->length : uint32_t(t.made.size());
        if (std::strcmp(t.tag, "head") == 0) headAt = file.size();
        file.insert(file.end(), bytes, bytes + len);
        while (file.size() % 4) file.push_back(0);
    }
    // checkSumAdjustment: the sum of the whole program becomes 0xB1B0AFBA.
    set32(file, headAt + 8, 0xB1B0AFBAu - checksum(file.data(), file.size()));
    if (file.size() > 0x7FFFFFFF) return E_limitcheck;
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, file.size()));
    if (!bytes) return E_VMerror;
    std::memcpy(bytes, file.data(), file.size());
    *program = bytes;
    *length = int32_t(file.size());
    return 0;
}

// Builds the program, writes it into a new stream object and hands back a reference to that
// object. ref stays 0 unless every step succeeds.
int distWriteTrueTypeFontFile(VmContext* ctx, DistContent* content, DistFont* r, VmValue metadata, VmValue* ref) {
    *ref = 0;
    uint8_t* program = nullptr;
    int32_t length = 0;
    if (int e = distBuildTrueTypeProgram(ctx, content, r, &program, &length)) return e;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    VmValue data = 0;
    int e = distNewStreamObject(ctx, content->job, &o, 2, &d, &data);
    if (!e) e = fileWriteBytes(ctx, data, program, length);
    // Released before e is looked at, so the buffer is freed when a step above has failed as well.
    memFree(ctx, program);
    // Length1 is the length of the font program before any stream filter, which PDF requires for
    // TrueType data.
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Length1"), vmInt(length));
    if (!e && metadata && distPdfAMode(content->job)) e = dictPut(ctx, d, nameFromCString(ctx, "Metadata"), metadata);
    if (e) return e;
    const VmValue name = distObjectRefName(ctx, content->job, o);
    // A value can carry an error code in place of a name, so it is tested before it is used as a
    // reference.
    if (vmIsCode(name)) return int(name);
    if (int w = distWriteObject(ctx, content, o)) return w;
    *ref = name;
    return 0;
}

namespace {

// One glyph to be written, under its old index. data points into the font or into a node's own
// storage and is not owned; the glyph 0 that is added when none came has null data and length 0.
struct CidGlyph {
    int32_t index;
    const uint8_t* data;
    uint32_t length;
};

// The glyphs of the program in walk order: the root's nodes of a subset (their data, else the font's
// glyph), else every glyph of the font.
int cidGlyphs(DistFont* r, DistFont* root, const Table& glyf, const Table& loca, bool longLoca, uint32_t count,
              std::vector<CidGlyph>* out) {
    const uint32_t entry = longLoca ? 4 : 2;
    // Without complete glyf and loca tables the font can still be built from data kept in the
    // glyph nodes, so this is a flag and not an error.
    const bool haveGlyf = glyf.present && loca.present && uint64_t(count + 1) * entry <= loca.length;
    auto glyphAt = [&](uint32_t g, CidGlyph* cg) -> int {
        const uint32_t a = longLoca ? be32(loca.data + 4 * g) : uint32_t(be16(loca.data + 2 * g)) * 2;
        const uint32_t z = longLoca ? be32(loca.data + 4 * g + 4) : uint32_t(be16(loca.data + 2 * g + 2)) * 2;
        if (a > z || z > glyf.length) return E_invalidfont;
        *cg = CidGlyph{int32_t(g), glyf.data + a, z - a};
        return 0;
    };
    const bool directory = (root->captureFlags & DIST_FONT_GLYPHDIR) != 0;
    if (((r->captureFlags | root->captureFlags) & DIST_FONT_SUBSET) || directory) {
        for (const DistGlyphNode* g = root->glyphs; g; g = g->next) {
            if (g->glyphIndex < 0) continue;
            // Data held by the node takes precedence over the font's glyf table. With the glyph
            // directory flag set it is the only source, and nodes without data are skipped.
            if (g->charstringLength > 0) {
                out->push_back({g->glyphIndex, distGlyphCharstring(const_cast<DistGlyphNode*>(g)),
                                uint32_t(g->charstringLength)});
            } else if (!directory && haveGlyf && uint32_t(g->glyphIndex) < count) {
                CidGlyph cg;
                if (int e = glyphAt(uint32_t(g->glyphIndex), &cg)) return e;
                // In a subset, empty glyphs are left out here, and their old indices later map to
                // glyph 0. The full walk below keeps them, so a whole font retains its blank
                // glyphs.
                if (cg.length > 0) out->push_back(cg);
            }
        }
        return 0;
    }
    if (!haveGlyf) return 0;
    for (uint32_t g = 0; g < count; ++g) {
        CidGlyph cg;
        if (int e = glyphAt(g, &cg)) return e;
        out->push_back(cg);
    }
    return 0;
}

// The component records of a composite glyph renumbered through the map, within the glyph's bytes.
void remapComponents(uint8_t* p, size_t n, const std::vector<int32_t>& map) {
    if (n < 10 || be16(p) != 0xFFFF) return;
    for (size_t at = 10; at + 4 <= n;) {
        const uint16_t flags = be16(p + at);
        const uint16_t old = be16(p + at + 2);
        // A component that was not copied is redirected to glyph 0, so no index points beyond the
        // new glyph count.
        const int32_t fresh = old < map.size() && map[old] >= 0 ? map[old] : 0;
        p[at + 2] = uint8_t(fresh >> 8);
        p[at + 3] = uint8_t(fresh);
        // Steps over one record: 4 bytes of flags and index, then arguments of 4 bytes when bit 0
        // is set or else 2, then a scale of 2, 4 or 8 bytes. Flags 0x0009 thus give 4 + 4 + 2 =
        // 10. Bit 0x20 says that another component follows.
        at += 4 + ((flags & 1) ? 4 : 2);
        if (flags & 0x8) at += 2;
        else if (flags & 0x40) at += 4;
        else if (flags & 0x80) at += 8;
        if (!(flags & 0x20)) break;
    }
}

}  // namespace

// Builds the program for a CID font. Unlike distBuildTrueTypeProgram it packs the glyphs under new
// consecutive indices, so loca, hmtx, the glyph count and composite references are all rewritten,
// and cidToGid receives the matching map. The tables cmap, name and post are not written. The
// caller frees program with memFree.
int distBuildCidTrueTypeProgram(VmContext* ctx, DistContent* content, DistFont* r, uint8_t** program,
                                int32_t* length, std::vector<uint8_t>* cidToGid) {
    *program = nullptr;
    *length = 0;
    DistState* st = content->job;
    DistFont* root = distFontRoot(st, r);
    if (!vmIsType(r->programData, VT_STRING)) return E_invalidfont;
    const VmString* data = vmStr(r->programData);
    Sfnt sfnt;
    if (int e = openSfnt(data->chars, size_t(data->h.length), r->host ? r->host->ttcindex : 0, &sfnt)) return e;
    Table head, hhea, hmtx, maxp, glyf, loca, os2, cvt, fpgm, prep;
    for (auto [tag, t] : {std::pair{"head", &head}, {"hhea", &hhea}, {"hmtx", &hmtx}, {"maxp", &maxp},
                          {"glyf", &glyf}, {"loca", &loca}, {"OS/2", &os2}, {"cvt ", &cvt}, {"fpgm", &fpgm},
                          {"prep", &prep}})
        if (int e = sfnt.find(tag, t)) return e;
    if (!head.present || head.length < 54 || !maxp.present || maxp.length < 6 || !hhea.present || hhea.length < 36 ||
        !hmtx.present)
        return E_invalidfont;
    const uint32_t count = be16(maxp.data + 4);
    // Glyph 0 is always written: a program of no glyphs has none to give.
    if (count == 0) return E_invalidfont;
    const bool longSource = be16(head.data + 50) != 0;
    std::vector<CidGlyph> walk;
    if (int e = cidGlyphs(r, root, glyf, loca, longSource, count, &walk)) return e;
    // The count: glyph 0 first when it comes, each old index once.
    bool zeroSeen = false;
    uint64_t total = 0;
    std::vector<uint8_t> seen(count, 0);
    std::vector<CidGlyph> copies;
    for (const CidGlyph& g : walk) {
        if (g.index < 0 || uint32_t(g.index) >= count) return E_invalidfont;
        // The first occurrence of an index wins; a repeated node would otherwise take a second
        // slot and overwrite the first one's place in map.
        if (seen[size_t(g.index)]) continue;
        seen[size_t(g.index)] = 1;
        if (g.index == 0) {
            zeroSeen = true;
            // Glyph 0 is moved to the front wherever it appears in the walk, because new index 0
            // must stay the missing-glyph shape that unmapped CIDs fall back to.
            copies.insert(copies.begin(), g);
        } else {
            copies.push_back(g);
        }
        // Counts each glyph at its padded, even size, since that is what the copy loop writes. The
        // loca format has to be known before the first entry goes out.
        total += (g.length + 1) & ~1u;
    }
    if (!zeroSeen) copies.insert(copies.begin(), CidGlyph{0, nullptr, 0});
    const bool longLoca = total > 120000;
    if (!longLoca && total / 2 > 0xFFFF) return E_invalidfont;
    std::vector<int32_t> map(count, -1);
    Bytes newGlyf, newLoca;
    bool composite = false;
    std::vector<size_t> starts;
    for (size_t i = 0; i < copies.size(); ++i) {
        const CidGlyph& g = copies[i];
        if (longLoca) put32(newLoca, uint32_t(newGlyf.size()));
        else put16(newLoca, uint32_t(newGlyf.size() / 2));
        // The position in copies is the new index: old indices 0, 17 and 40 become 0, 1 and 2.
        // Entries that stay -1 were not copied.
        map[size_t(g.index)] = int32_t(i);
        starts.push_back(newGlyf.size());
        if (g.length > 1 && g.data && be16(g.data) == 0xFFFF) composite = true;
        if (g.data) newGlyf.insert(newGlyf.end(), g.data, g.data + g.length);
        if (newGlyf.size() % 2) newGlyf.push_back(0);
    }
    if (longLoca) put32(newLoca, uint32_t(newGlyf.size()));
    else put16(newLoca, uint32_t(newGlyf.size() / 2));
    // Done after all glyphs are copied, since a component may come later in the order than the
    // glyph that uses it and map must be complete. The edit works on newGlyf and leaves the source
    // data alone.
    if (composite)
        for (size_t i = 0; i < copies.size(); ++i)
            if (copies[i].data) remapComponents(newGlyf.data() + starts[i], copies[i].length, map);
    // hmtx: one long metric a glyph, the final run of equal advances folded.
    const uint32_t metrics = be16(hhea.data + 34);
    if (metrics == 0 || uint64_t(metrics) * 4 > hmtx.length) return E_invalidfont;
    std::vector<std::pair<uint16_t, uint16_t>> m;
    for (const CidGlyph& g : copies) {
        const uint32_t a = uint32_t(g.index);
        if (a < metrics) {
            m.push_back({be16(hmtx.data + 4 * a), be16(hmtx.data + 4 * a + 2)});
        } else {
            // Glyphs past the long metrics store only a side bearing and share the last advance.
            // With 3 long metrics, glyph 5 has its bearing at 3 * 4 + 2 * 2 = 16.
            const uint64_t at = uint64_t(metrics) * 4 + 2 * uint64_t(a - metrics);
            if (at + 2 > hmtx.length) return E_invalidfont;
            m.push_back({be16(hmtx.data + 4 * (metrics - 1)), be16(hmtx.data + at)});
        }
    }
    // copies always contains glyph 0, so m is not empty and this cannot wrap. Advances 500, 600,
    // 600, 600 move last back to 1: two full metrics are written, then two bare side bearings, 12
    // bytes in place of 16.
    size_t last = m.size() - 1;
    while (last > 0 && m[last - 1].first == m[last].first) --last;
    Bytes newHmtx;
    for (size_t i = 0; i < m.size(); ++i) {
        if (i <= last) put16(newHmtx, m[i].first);
        put16(newHmtx, m[i].second);
    }
    Bytes newHead(head.data, head.data + 54), newHhea(hhea.data, hhea.data + 36),
        newMaxp(maxp.data, maxp.data + std::min<uint32_t>(maxp.length, 32));
    // These three fields must agree with the tables just built: the number of long metrics, the
    // number of glyphs and the loca format.
    set16(newHhea, 34, uint32_t(last + 1));
    set16(newMaxp, 4, uint32_t(copies.size()));
    set16(newHead, 50, longLoca ? 1 : 0);
    set32(newHead, 8, 0);
    if (!(st->offTulnOptimizations & 0x40000)) set16(newHead, 44, 0);
    struct Out {
        const char* tag;
        const uint8_t* bytes;
        uint32_t length;
    };
    // An absent optional table still takes its directory entry, with null bytes, sum 0 and length
    // 0. The directory therefore always has ten entries.
    auto copied = [](const Table& t) { return std::pair{t.present ? t.data : nullptr, t.present ? t.length : 0u}; };
    const Out tables[10] = {{"OS/2", copied(os2).first, copied(os2).second},
                            {"cvt ", copied(cvt).first, copied(cvt).second},
                            {"fpgm", copied(fpgm).first, copied(fpgm).second},
                            {"glyf", newGlyf.data(), uint32_t(newGlyf.size())},
                            {"head", newHead.data(), uint32_t(newHead.size())},
                            {"hhea", newHhea.data(), uint32_t(newHhea.size())},
                            {"hmtx", newHmtx.data(), uint32_t(newHmtx.size())},
                            {"loca", newLoca.data(), uint32_t(newLoca.size())},
                            {"maxp", newMaxp.data(), uint32_t(newMaxp.size())},
                            {"prep", copied(prep).first, copied(prep).second}};
    Bytes file;
    put32(file, 0x00010000);
    put16(file, 10);
    put16(file, 128);
    put16(file, 3);
    // With the fixed ten tables the last search field is 160 - 128 = 32.
    put16(file, 32);
    uint32_t offset = 12 + 16 * 10;
    for (const Out& t : tables) {
        put32(file, tagOf(t.tag));
        put32(file, t.bytes ? checksum(t.bytes, t.length) : 0);
        put32(file, offset);
        put32(file, t.length);
        offset += (t.length + 3) & ~3u;
    }
    size_t headAt = 0;
    for (const Out& t : tables) {
        if (std::strcmp(t.tag, "head") == 0) headAt = file.size();
        if (t.bytes) file.insert(file.end(), t.bytes, t.bytes + t.length);
        while (file.size() % 4) file.push_back(0);
    }
    // Must come last: it needs the finished directory and data, and the field itself has to be
    // zero while the sum is taken.
    set32(file, headAt + 8, 0xB1B0AFBAu - checksum(file.data(), file.size()));
    // The CID-to-glyph map of the new indices.
    cidToGid->clear();
    const VmString* cidMap = vmIsType(r->cidToGidMap, VT_STRING) ? vmStr(r->cidToGidMap) : nullptr;
    // With a map in the font there is one entry for every two bytes of it; without one, CID and
    // old glyph index are the same and the glyph count sets the size.
    const size_t cids = cidMap ? size_t(cidMap->h.length / 2) : count;
    for (size_t cid = 0; cid < cids; ++cid) {
        uint32_t old = cidMap ? be16(cidMap->chars + 2 * cid) : uint32_t(cid);
        // Out-of-range indices and glyphs that were not copied both lead to glyph 0, so each CID
        // still gets its two bytes and the later entries stay at position 2 * CID.
        if (old >= count) old = 0;
        const int32_t fresh = map[old] < 0 ? 0 : map[old];
        cidToGid->push_back(uint8_t(fresh >> 8));
        cidToGid->push_back(uint8_t(fresh));
    }
    if (file.size() > 0x7FFFFFFF) return E_limitcheck;
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, file.size()));
    if (!bytes) return E_VMerror;
    std::memcpy(bytes, file.data(), file.size());
    *program = bytes;
    *length = int32_t(file.size());
    return 0;
}

// Writes two stream objects, the font program and the CID-to-glyph map, and links the map into
// cidFont itself. The program's reference goes back through ref for the caller to place. The two
// belong together, as the map refers to the new glyph numbers.
int distWriteCidTrueTypeFontFile(VmContext* ctx, DistContent* content, DistFont* r, VmDict* cidFont, VmValue metadata,
                                 VmValue* ref) {
    *ref = 0;
    uint8_t* program = nullptr;
    int32_t length = 0;
    std::vector<uint8_t> map;
    if (int e = distBuildCidTrueTypeProgram(ctx, content, r, &program, &length, &map)) return e;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    VmValue data = 0;
    int e = distNewStreamObject(ctx, content->job, &o, 4, &d, &data);
    if (!e) e = fileWriteBytes(ctx, data, program, length);
    memFree(ctx, program);
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Length1"), vmInt(length));
    if (!e && metadata && distPdfAMode(content->job)) e = dictPut(ctx, d, nameFromCString(ctx, "Metadata"), metadata);
    DistObject* m = nullptr;
    VmDict* md = nullptr;
    VmValue mdata = 0;
    if (!e) e = distNewStreamObject(ctx, content->job, &m, 1, &md, &mdata);
    if (!e && !map.empty()) e = fileWriteBytes(ctx, mdata, map.data(), int32_t(map.size()));
    if (e) return e;
    const VmValue mapRef = distObjectRefName(ctx, content->job, m);
    if (vmIsCode(mapRef)) return int(mapRef);
    if (int w = distWriteObject(ctx, content, m)) return w;
    // The map is linked only after its object has been written, so a failed write leaves cidFont
    // without the entry.
    if (int w = dictPut(ctx, cidFont, nameFromCString(ctx, "CIDToGIDMap"), mapRef)) return w;
    const VmValue name = distObjectRefName(ctx, content->job, o);
    if (vmIsCode(name)) return int(name);
    if (int w = distWriteObject(ctx, content, o)) return w;
    *ref = name;
    return 0;
}
