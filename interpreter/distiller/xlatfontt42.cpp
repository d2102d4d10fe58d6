// Type 42 fonts of the translator's output, the whole form: the TrueType
// tables a printer needs (never glyf and loca) in an sfnts array of hex
// strings, and the captured glyphs renumbered densely in a GlyphDirectory.
// The font data comes from the job: every table and glyph is read within it.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "filters.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"
#include "xlatdevice.h"
#include "xlatfonts.h"

namespace {

// One byte less than PostScript's string limit of 65535, which leaves room for the zero byte that
// HexStrings::close can append. It is also even, and writeCidMap relies on that.
constexpr size_t kMaxPiece = 65534;

constexpr auto& text = xlatFontText;
constexpr auto& format = xlatFontFormat;
std::string nameToken(const std::string& name) { return xlatFontNameToken(name); }

// TrueType numbers are big-endian. Only the low 16 bits are stored, and the caller provides the
// two bytes of room.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (24 - 8 * k));
}
void append32(std::vector<uint8_t>& v, uint32_t x) {
    uint8_t b[4];
    put32(b, x);
    v.insert(v.end(), b, b + 4);
}

// Sums the table as big-endian 32-bit words, wrapping on overflow. A last partial word is filled
// with zeros: of 54 bytes, the final two count as the high half of a word. The sum therefore
// equals that of the padded table which is written out.
uint32_t checksum(const std::vector<uint8_t>& t) {
    uint32_t sum = 0;
    for (size_t i = 0; i < t.size(); i += 4) {
        uint8_t w[4] = {0, 0, 0, 0};
        std::memcpy(w, t.data() + i, std::min<size_t>(4, t.size() - i));
        sum += fontReadU32BE(w);
    }
    return sum;
}

// Packs four characters in the order fontReadU32BE reads them, so a tag from the font's directory
// compares directly with a constant. The argument must have at least four characters.
constexpr uint32_t tag(const char* s) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}
// The order is part of the contract: the code below reaches head, hhea, hmtx and maxp as tables 2,
// 3, 4 and 5, and the tables are written in this order.
const uint32_t kTables[7] = {tag("cvt "), tag("fpgm"), tag("head"), tag("hhea"), tag("hmtx"), tag("maxp"), tag("prep")};

// Holds a copy of the table's bytes, so sfnts can patch head, hhea and maxp without changing the
// record's font data.
struct Table {
    bool present = false;
    std::vector<uint8_t> bytes;
};

// The seven tables of the font, each checked to lie within the data.
int readTables(const XlatFontRecord* r, Table tables[7]) {
    const std::vector<uint8_t>& d = r->sfnts;
    size_t at = 0;
    // In a TrueType collection the directory starts at the chosen font's offset, yet the table
    // offsets in it still count from the start of the data.
    if (d.size() >= 4 && std::memcmp(d.data(), "ttcf", 4) == 0) at = r->collectionOffset;
    // The first test must come before the subtraction, which would wrap around for an offset past
    // the end.
    if (at > d.size() || d.size() - at < 12) return E_invalidfont;
    // OTTO marks a font with CFF outlines, which has no TrueType glyphs to put in a
    // GlyphDirectory.
    if (std::memcmp(d.data() + at, "OTTO", 4) == 0) return E_invalidfont;
    const uint32_t count = fontReadU16BE(d.data() + at + 4);
    // Dividing the remaining space by the 16-byte entry size proves that each entry read below
    // lies within the data.
    if ((d.size() - at - 12) / 16 < count) return E_invalidfont;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = d.data() + at + 12 + 16 * size_t(i);
        const uint32_t t = fontReadU32BE(e), offset = fontReadU32BE(e + 8), length = fontReadU32BE(e + 12);
        for (int k = 0; k < 7; ++k) {
            // If the directory lists a tag twice, the first entry counts.
            if (kTables[k] != t || tables[k].present) continue;
            // Written as a subtraction because offset + length can wrap in 32 bits and pass a
            // plain comparison.
            if (offset > d.size() || length > d.size() - offset) return E_invalidfont;
            tables[k].present = true;
            tables[k].bytes.assign(d.begin() + offset, d.begin() + offset + length);
        }
    }
    // cvt, fpgm and prep may be absent; the font program cannot be rebuilt without the other four.
    if (!tables[2].present || !tables[3].present || !tables[4].present || !tables[5].present) return E_VMerror;
    // These lengths cover the fields used later: the loca format at head + 50, the long metric
    // count at hhea + 34 and the glyph count at maxp + 4. Code after readTables reads and patches
    // them without further checks.
    if (tables[2].bytes.size() < 54 || tables[3].bytes.size() < 36 || tables[5].bytes.size() < 6) return E_invalidfont;
    return 0;
}

// The long metric (advance, lsb) or the left side bearing of a source glyph.
void metricOf(const std::vector<uint8_t>& hmtx, uint32_t n, int32_t glyph, uint8_t out[4], bool longMetric) {
    // Whatever the table is too short to supply stays zero, so a truncated hmtx gives zero metrics
    // and not an error.
    std::memset(out, 0, 4);
    if (glyph < 0) return;
    const size_t g = size_t(glyph);
    // The first n glyphs have four-byte records holding both advance and bearing.
    if (g < n) {
        if (4 * g + 4 <= hmtx.size()) std::memcpy(out, hmtx.data() + 4 * g, 4);
        return;
    }
    // Later glyphs share the advance of the last long record, at 4 * (n - 1).
    if (longMetric) {
        if (n > 0 && 4 * size_t(n) <= hmtx.size()) std::memcpy(out, hmtx.data() + 4 * (size_t(n) - 1), 2);
    }
    // Their bearings follow the long records, two bytes each. With n = 100, glyph 250 has its
    // bearing at 400 + 300 = 700.
    const size_t at = 4 * size_t(n) + 2 * (g - n);
    if (at + 2 <= hmtx.size()) std::memcpy(out + (longMetric ? 2 : 0), hmtx.data() + at, 2);
}

// Writes the pieces as hex strings of less than 65,535 bytes, each ending in a zero byte.
struct HexStrings {
    XlatFontOutput* out;
    // Zero means there is no encoder: write and close then do nothing, and the destructor has
    // nothing to release.
    VmValue filter = 0;
    size_t size = 0;
    bool opened = false;
    int write(const uint8_t* bytes, size_t n) {
        return filter && n ? fileWriteBytes(out->ctx, filter, bytes, int32_t(n)) : 0;
    }
    int open() {
        // Set even when no file exists, so that piece counts sizes and applies its limits in the
        // same way with or without output.
        opened = true;
        size = 0;
        if (!out->file) return 0;  // an output that keeps nothing
        if (int e = text(out, "<")) return e;
        filter = filterCreateEncode(out->ctx, out->file, SN_ASCIIHexEncode, VM_NULL);
        if (vmIsCode(filter)) {
            const int e = int(filter);
            // The value is an error code and not a filter, so it must be cleared before the
            // destructor could try to close it.
            filter = 0;
            return e;
        }
        size = 0;
        return 0;
    }
    // Ends the string (with a zero byte when asked) and its ">".
    int close(bool zero = true) {
        opened = false;
        if (!filter) return 0;
        const uint8_t z = 0;
        int e = zero ? write(&z, 1) : 0;
        // The encoder is closed even if the zero byte failed, because it must be released in any
        // case. The first error is the one returned.
        const int closed = fileClose(out->ctx, vmFileOf(filter), 0);
        objRelease(out->ctx, filter);
        filter = 0;
        *out->column = 1;  // the encoder's ">"
        return e ? e : closed;
    }
    // Appends one piece without ever splitting it between strings. A string holding 65000 bytes
    // cannot take 600 more, since 65600 reaches 65535, so it is closed and the piece starts a new
    // one. The limit stays one short of the maximum to leave room for the closing zero byte.
    int piece(const std::vector<uint8_t>& bytes) {
        if (bytes.size() > kMaxPiece) return E_limitcheck;
        if (opened && size + bytes.size() >= 65535) {
            if (int e = close()) return e;
            if (int e = text(out, "\n")) return e;
        }
        if (!opened)
            if (int e = open()) return e;
        size += bytes.size();
        return write(bytes.data(), bytes.size());
    }
    // Covers the early error returns, where close was not reached. The result of fileClose is
    // dropped because the caller is already returning an error.
    ~HexStrings() {
        if (filter) {
            fileClose(out->ctx, vmFileOf(filter), 0);
            objRelease(out->ctx, filter);
        }
    }
};

// Rewrites the metrics for the captured glyphs alone and writes the tables. As a side effect each
// glyph's outIndex becomes its dense number, with the TrueType index kept in sourceIndex. The
// CIDMap, CharStrings and glyphDirectory need the dense numbers, so callers put the old ones back
// only after writing those.
int sfnts(XlatFontOutput* out, XlatFontRecord* r) {
    Table tables[7];
    if (int e = readTables(r, tables)) return e;
    std::vector<uint8_t>& head = tables[2].bytes;
    std::vector<uint8_t>& hhea = tables[3].bytes;
    const std::vector<uint8_t> oldHmtx = tables[4].bytes;
    std::vector<uint8_t>& maxp = tables[5].bytes;
    if (r->glyphDirectory) {
        uint64_t sum = 0;
        // Each glyph counts at its even length, as glyphs are aligned for short offsets: 35 bytes
        // count as 36.
        for (const XlatGlyph& g : r->glyphs)
            if (g.length >= 0) sum += (uint64_t(g.length) + 1) & ~uint64_t(1);
        // Chooses the loca format. Short offsets are stored halved in 16 bits and reach 2 * 65535
        // = 131070; above 131000 the long format is declared.
        put16(head.data() + 50, sum > 131000 ? 1 : 0);
    }
    // Dense numbering: glyph 0 first when captured, the glyphs with long metrics, a filler
    // carrying the last advance, then the glyphs of side bearings only.
    const uint32_t n = fontReadU16BE(hhea.data() + 34);
    std::vector<XlatGlyph*> withData;
    for (XlatGlyph& g : r->glyphs) {
        // Saves the TrueType index before renumbering. Later code looks up metrics and components
        // by sourceIndex.
        g.sourceIndex = g.outIndex;
        if (g.length >= 0) withData.push_back(&g);
    }
    std::vector<uint8_t> hmtx;
    int32_t next = 0;
    uint8_t m[4];
    for (XlatGlyph* g : withData)
        if (g->sourceIndex == 0) {
            metricOf(oldHmtx, n, 0, m, true);
            hmtx.insert(hmtx.end(), m, m + 4);
            g->outIndex = next++;
            break;
        }
    // Is 1 when glyph 0 was captured and 0 otherwise.
    const int32_t start = next;
    int32_t below = 0;
    for (XlatGlyph* g : withData) {
        // Glyph 0 already has its record from the loop above.
        if (g->sourceIndex == 0 && start == 1) continue;
        if (g->sourceIndex >= 0 && uint32_t(g->sourceIndex) < n) {
            metricOf(oldHmtx, n, g->sourceIndex, m, true);
            hmtx.insert(hmtx.end(), m, m + 4);
            g->outIndex = next++;
            ++below;
        }
    }
    below += start;
    // The filler has no glyph data. It exists because glyphs without a long record take the
    // advance of the last one, so that last one must carry the source font's shared advance.
    metricOf(oldHmtx, n, int32_t(n) - 1, m, true);
    hmtx.insert(hmtx.end(), m, m + 4);
    ++next;
    for (XlatGlyph* g : withData) {
        if (g->sourceIndex >= 0 && uint32_t(g->sourceIndex) < n) continue;
        metricOf(oldHmtx, n, g->sourceIndex, m, false);
        hmtx.insert(hmtx.end(), m, m + 2);
        g->outIndex = next++;
    }
    // Example with n = 100 and captured glyphs 0, 36 and 250: they become 0, 1 and 3, and the
    // filler is 2. Then below is 2, hhea declares 3 long metrics, maxp declares 4 glyphs, and hmtx
    // has 3 * 4 + 2 = 14 bytes.
    put16(hhea.data() + 34, uint32_t(below + 1));
    put16(maxp.data() + 4, uint32_t(withData.size() + 1));
    tables[4].bytes = hmtx;
    if (hmtx.size() > kMaxPiece) return E_limitcheck;
    // The adjustment field must be zero while the checksums are taken; the real value goes in once
    // the total is known.
    put32(head.data() + 8, 0);

    // The offset table and the directory.
    std::vector<uint32_t> tags;
    std::vector<const std::vector<uint8_t>*> bodies;
    for (int k = 0; k < 7; ++k)
        if (tables[k].present) {
            tags.push_back(kTables[k]);
            bodies.push_back(&tables[k].bytes);
        }
    // One more than the tables written, for the gdir entry that stands for the GlyphDirectory.
    const uint32_t count = uint32_t(tags.size()) + 1;
    uint32_t range = 1, selector = 0;
    // Finds the greatest power of two not above count, and its logarithm, for the header's search
    // fields. With count = 7, range is 4 and selector 2, giving 64, 2 and 7 * 16 - 64 = 48.
    while (range * 2 <= count) {
        range *= 2;
        ++selector;
    }
    std::vector<uint8_t> offsetTable;
    append32(offsetTable, 0x00010000);
    offsetTable.insert(offsetTable.end(), {uint8_t(count >> 8), uint8_t(count), uint8_t((range * 16) >> 8), uint8_t(range * 16),
                                           uint8_t(selector >> 8), uint8_t(selector), uint8_t((count * 16 - range * 16) >> 8),
                                           uint8_t(count * 16 - range * 16)});
    std::vector<uint8_t> directory;
    // Table data begins after the 12-byte header and the 16-byte entries: at 124 for seven
    // entries.
    uint32_t offset = 12 + 16 * count;
    uint32_t total = checksum(offsetTable);
    for (size_t k = 0; k < tags.size(); ++k) {
        const uint32_t sum = checksum(*bodies[k]);
        append32(directory, tags[k]);
        append32(directory, sum);
        append32(directory, offset);
        append32(directory, uint32_t(bodies[k]->size()));
        // The entry keeps the true length, but the next offset is rounded up to a multiple of
        // four: 54 bytes take up 56. The padding added when the bodies are written must follow the
        // same rule or the offsets would be wrong.
        offset += (uint32_t(bodies[k]->size()) + 3) & ~3u;
        total += sum;
    }
    // The gdir entry has zero checksum, offset and length, as no table data belongs to it.
    append32(directory, tag("gdir"));
    append32(directory, 0);
    append32(directory, 0);
    append32(directory, 0);
    total += checksum(directory);
    // Makes the sum over the whole font come to the constant TrueType prescribes. bodies points
    // into tables, so the change reaches the head that is written, while its directory entry keeps
    // the checksum taken with a zero field.
    put32(head.data() + 8, 0xB1B0AFBAu - total);

    if (int e = text(out, "/sfnts[\n")) return e;
    HexStrings strings{out};
    if (int e = strings.piece(offsetTable)) return e;
    if (int e = strings.piece(directory)) return e;
    for (const std::vector<uint8_t>* body : bodies) {
        std::vector<uint8_t> padded = *body;
        // Padding goes into a copy, leaving the stored table at its true length.
        padded.resize((padded.size() + 3) & ~size_t(3), 0);
        if (int e = strings.piece(padded)) return e;
    }
    if (strings.opened)
        if (int e = strings.close()) return e;
    return text(out, "];\n");
}

// A composite glyph's component indices replaced by their new ones.
std::vector<uint8_t> remapped(const XlatGlyph& g, const std::map<int32_t, int32_t>& renumbered) {
    std::vector<uint8_t> d = g.data;
    // A contour count of -1, read here as 0xFFFF, marks a composite glyph. Simple glyphs, and data
    // too short for the 10-byte header, are returned unchanged.
    if (d.size() < 10 || fontReadU16BE(d.data()) != 0xFFFF) return d;
    size_t at = 10;
    for (int guard = 0; guard < 65536 && d.size() - at >= 4; ++guard) {
        const uint32_t flags = fontReadU16BE(d.data() + at);
        const auto it = renumbered.find(int32_t(fontReadU16BE(d.data() + at + 2)));
        // A component that was not captured has no new number and keeps its old index.
        if (it != renumbered.end()) put16(d.data() + at + 2, uint32_t(it->second));
        // Steps over flags and index, the arguments (words or bytes) and an optional scale of one,
        // two or four values. Flags 0x2B mean word arguments, one scale value and a further
        // record: 4 + 4 + 2 = 10 bytes.
        at += 4 + ((flags & 1) ? 4 : 2);
        if (flags & 8) at += 2;
        else if (flags & 0x40) at += 4;
        else if (flags & 0x80) at += 8;
        // Stops after the last record, or when the step has left the data; the unsigned
        // subtraction in the loop condition would otherwise wrap.
        if (!(flags & 0x20) || at > d.size()) break;
    }
    return d;
}

// Must run after sfnts, while outIndex still holds the dense numbers that the rewritten hmtx is
// laid out for.
int glyphDirectory(XlatFontOutput* out, XlatFontRecord* r) {
    if (int e = text(out, "\n/GlyphDirectory 10 dict begin\n")) return e;
    std::map<int32_t, int32_t> renumbered;
    for (const XlatGlyph& g : r->glyphs)
        if (g.length >= 0 && g.sourceIndex >= 0) renumbered.emplace(g.sourceIndex, g.outIndex);
    for (const XlatGlyph& g : r->glyphs) {
        if (g.length < 0) continue;
        if (g.data.size() > kMaxPiece) return E_limitcheck;
        if (int e = text(out, format("%d \n", g.outIndex))) return e;
        HexStrings s{out};
        if (int e = s.open()) return e;
        const std::vector<uint8_t> d = remapped(g, renumbered);
        if (int e = s.write(d.data(), d.size())) return e;
        // Glyph data is stored without the trailing zero byte that the sfnts strings carry.
        if (int e = s.close(false)) return e;
        if (int e = text(out, "def\n")) return e;
    }
    return text(out, "currentdict end def\n");
}

// The directory of the tables as they lie in the font data, checkSumAdjustment recomputed there.
// The glyphs of the record still to be written.
std::vector<XlatGlyph*> freshGlyphs(XlatFontRecord* r) {
    std::vector<XlatGlyph*> fresh;
    for (XlatGlyph& g : r->glyphs)
        if (g.length >= 0 && !g.written) fresh.push_back(&g);
    return fresh;
}

// Each glyph as a GlyphDirectory entry: its index, its data as hexadecimal
// strings, then the ending that stores it.
int writeGlyphEntries(XlatFontOutput* out, const std::vector<XlatGlyph*>& glyphs, const char* ending) {
    // Uses the font's own indices and leaves composite glyphs as they are: the incremental forms
    // never renumber, so component references stay valid when glyphs arrive in later calls.
    for (const XlatGlyph* g : glyphs) {
        if (g->data.size() > kMaxPiece) return E_limitcheck;
        if (int e = text(out, format("%d \n", g->sourceIndex))) return e;
        HexStrings h{out};
        if (int e = h.open()) return e;
        if (int e = h.write(g->data.data(), g->data.size())) return e;
        if (int e = h.close(false)) return e;
        if (int e = text(out, ending)) return e;
    }
    return 0;
}

// Writes the tables with the source font's metrics and glyph numbering unchanged, so that glyphs
// can be added to the printed font later. glyphCount receives the count from maxp, which callers
// use to size dictionaries and the CIDMap.
int sfntsIncremental(XlatFontOutput* out, XlatFontRecord* r, int32_t* glyphCount) {
    Table tables[7];
    if (int e = readTables(r, tables)) return e;
    *glyphCount = int32_t(fontReadU16BE(tables[5].bytes.data() + 4));
    std::vector<uint32_t> tags;
    std::vector<std::vector<uint8_t>*> bodies;
    for (int k = 0; k < 7; ++k)
        if (tables[k].present) {
            tags.push_back(kTables[k]);
            bodies.push_back(&tables[k].bytes);
        }
    std::vector<uint8_t>& head = tables[2].bytes;
    // As in sfnts, the field is zero while the checksums are taken.
    put32(head.data() + 8, 0);
    const uint32_t count = uint32_t(tags.size()) + 1;
    uint32_t range = 1, selector = 0;
    while (range * 2 <= count) {
        range *= 2;
        ++selector;
    }
    std::vector<uint8_t> offsetTable;
    append32(offsetTable, 0x00010000);
    offsetTable.insert(offsetTable.end(), {uint8_t(count >> 8), uint8_t(count), uint8_t((range * 16) >> 8), uint8_t(range * 16),
                                           uint8_t(selector >> 8), uint8_t(selector), uint8_t((count * 16 - range * 16) >> 8),
                                           uint8_t(count * 16 - range * 16)});
    std::vector<uint8_t> directory;
    uint32_t offset = 12 + 16 * count, total = checksum(offsetTable);
    for (size_t k = 0; k < tags.size(); ++k) {
        const uint32_t sum = checksum(*bodies[k]);
        append32(directory, tags[k]);
        append32(directory, sum);
        append32(directory, offset);
        append32(directory, uint32_t(bodies[k]->size()));
        offset += (uint32_t(bodies[k]->size()) + 3) & ~3u;
        total += sum;
    }
    for (int k = 0; k < 4; ++k) append32(directory, k == 0 ? tag("gdir") : 0);
    total += checksum(directory);
    const uint32_t adjustment = 0xB1B0AFBAu - total;
    put32(head.data() + 8, adjustment);
    // The same value in the record's font data, where the head table lies.
    {
        const std::vector<uint8_t>& d = r->sfnts;
        // These reads have no bounds checks of their own. They depend on readTables having
        // accepted the same directory at the top of this method.
        size_t at = d.size() >= 4 && std::memcmp(d.data(), "ttcf", 4) == 0 ? r->collectionOffset : 0;
        const uint32_t n = fontReadU16BE(d.data() + at + 4);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = d.data() + at + 12 + 16 * size_t(i);
            if (fontReadU32BE(e) == tag("head")) {
                // readTables also took the first head entry and required at least 54 bytes, so the
                // four bytes at offset 8 lie within the data.
                put32(r->sfnts.data() + fontReadU32BE(e + 8) + 8, adjustment);
                break;
            }
        }
    }
    if (int e = text(out, "/sfnts[\n")) return e;
    HexStrings strings{out};
    if (int e = strings.piece(offsetTable)) return e;
    if (int e = strings.piece(directory)) return e;
    for (std::vector<uint8_t>* body : bodies) {
        // Pads the local copy in place. The directory with the true lengths has already been
        // built, so this must not move above it.
        body->resize((body->size() + 3) & ~size_t(3), 0);
        if (int e = strings.piece(*body)) return e;
    }
    if (strings.opened)
        if (int e = strings.close()) return e;
    return text(out, "\n];\n");
}

// Tells whether sfntsIncremental can work on this font. HexStrings::piece refuses to split a
// table, so one above kMaxPiece rules the incremental form out, as does a font readTables rejects.
bool canIncremental(const XlatFontRecord* r, int32_t mode) {
    if (mode != 2) return false;
    Table tables[7];
    if (readTables(r, tables)) return false;
    for (const Table& t : tables)
        if (t.present && t.bytes.size() > kMaxPiece) return false;
    return true;
}

// Lists name and glyph index pairs, with sourceIndex choosing the TrueType index over outIndex.
// Glyphs without a key, such as components added only for a composite, have no name to list.
std::string charStringEntries(const std::vector<const XlatGlyph*>& glyphs, bool sourceIndex) {
    std::string cs;
    int32_t col = 0;
    for (const XlatGlyph* g : glyphs) {
        if (g->key.kind == XlatGlyphKey::None || g->length < 0) continue;
        const int32_t index = sourceIndex ? (g->sourceIndex >= 0 ? g->sourceIndex : g->outIndex) : g->outIndex;
        const std::string entry = g->key.kind == XlatGlyphKey::Integer ? format("/g%02x %d ;", g->key.value, index)
                                                                        : nameToken(g->key.text) + format(" %d ;", index);
        // Breaks before an entry that would pass column 76. With 70 columns used, the nine
        // characters of "/g41 12 ;" start a new line.
        if (col + int32_t(entry.size()) > 76) {
            cs += "\n";
            col = 0;
        }
        cs += entry;
        col += int32_t(entry.size());
    }
    return cs;
}

// The first call defines the font with empty dictionaries; later calls find it by name and add to
// it. Both then write only the glyphs not yet marked as written.
int incremental(XlatFontOutput* out, XlatFontRecord* r) {
    if (!r->dirty) return 0;
    const bool first = !r->writtenOnce;
    // Entries are written under sourceIndex, so glyphs that have none yet take their present
    // index, which in this form is the TrueType index.
    for (XlatGlyph& g : r->glyphs)
        if (g.sourceIndex < 0) g.sourceIndex = g.outIndex;
    if (first) {
        std::string s = format("%%%%BeginFont: %s\n%%!PS-TrueTypeFont-1-1-1\n14 dict begin\n", r->outputName.c_str());
        s += "/FontName " + nameToken(r->outputName) + " ;\n";
        s += format("/FontType 42 ;\n/PaintType %d ;\n", r->paintType);
        const float* m = r->fontMatrix;
        s += format("/FontMatrix[%g %g %g %g %g %g]R ;\n", m[0], m[1], m[2], m[3], m[4], m[5]);
        s += format("/FontBBox{%g %g %g %g}R ;\n", r->fontBBox[0], r->fontBBox[1], r->fontBBox[2], r->fontBBox[3]);
        if (int e = text(out, s)) return e;
        if (int e = xlatWriteEncoding(out, r, false)) return e;
        int32_t n = 0;
        if (int e = sfntsIncremental(out, r, &n)) return e;
        // Both dictionaries are sized for the font's whole glyph count, since glyphs from later
        // calls go into the same ones.
        if (int e = text(out, format("/CharStrings %d dict def\n/GlyphDirectory %d dict def\n", n, n))) return e;
    } else {
        if (int e = text(out, nameToken(r->outputName) + " findfont begin\n")) return e;
        if (int e = xlatWriteEncoding(out, r, true)) return e;
    }
    const std::vector<XlatGlyph*> fresh = freshGlyphs(r);
    if (int e = text(out, "GlyphDirectory begin\n")) return e;
    if (int e = writeGlyphEntries(out, fresh, ";\n")) return e;
    const std::vector<const XlatGlyph*> keyed(fresh.begin(), fresh.end());
    if (int e = text(out, "end\nCharStrings begin\n" + charStringEntries(keyed, true) + "\nend\n")) return e;
    if (int e = text(out, first ? "currentdict end _/FontName get $ definefont p\n%%EndFont\n" : "end\n")) return e;
    // Marked only after all the text went out. An earlier error leaves the glyphs fresh and the
    // record dirty, so the next call writes them again.
    for (XlatGlyph* g : fresh) g->written = true;
    if (first) r->writtenOnce = true;
    r->dirty = false;
    return 0;
}

// Writes the whole font anew on each call with a dirty record. sfnts has to come before
// CharStrings and GlyphDirectory, because both refer to the dense numbers it assigns.
int type42(XlatFontOutput* out, XlatFontRecord* r) {
    if (!r->dirty) return 0;
    std::string s = format("%%%%BeginFont: %s\n%%!PS-TrueTypeFont-1-1-1\n14 dict begin\n", r->outputName.c_str());
    s += "/FontName " + nameToken(r->outputName) + " ;\n";
    s += format("/FontType 42 ;\n/PaintType %d ;\n", r->paintType);
    if (r->paintType == 2 && r->strokeWidth != 0) s += format("/StrokeWidth %g ;\n", double(r->strokeWidth));
    const float* m = r->fontMatrix;
    s += format("/FontMatrix[%g %g %g %g %g %g]R ;\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    s += format("/FontBBox{%g %g %g %g}R ;\n", r->fontBBox[0], r->fontBBox[1], r->fontBBox[2], r->fontBBox[3]);
    if (r->vertical) s += "/WMode 1 ;\n";
    if (int e = text(out, s)) return e;
    int e = xlatWriteFontInfo(out, r, int32_t(r->glyphs.size()));
    if (!e) e = xlatWriteEncoding(out, r, false);
    if (!e) e = xlatWriteMetrics(out, r, 1.0f);
    if (!e) e = sfnts(out, r);
    if (!e) {
        std::string cs = format("/CharStrings %d ^\n", int(r->glyphs.size()));
        int32_t col = 0;
        for (const XlatGlyph& g : r->glyphs) {
            if (g.key.kind == XlatGlyphKey::None || g.length < 0) continue;
            const std::string entry = g.key.kind == XlatGlyphKey::Integer ? format("/g%02x %d ;", g.key.value, g.outIndex)
                                                                           : nameToken(g.key.text) + format(" %d ;", g.outIndex);
            if (col + int32_t(entry.size()) > 76) {
                cs += "\n";
                col = 0;
            }
            cs += entry;
            col += int32_t(entry.size());
        }
        // The last line of entries has no line break of its own, so one is added before "end".
        e = text(out, cs + "\nend");
    }
    if (!e) e = glyphDirectory(out, r);
    if (!e) e = text(out, "\ncurrentdict end _/FontName get $ definefont p\n%%EndFont\n");
    // Runs on failure too, hence before the test of e. Between writes outIndex must hold the
    // TrueType index: the search for composite components compares it with indices from the font,
    // and the next sfnts call reads it as the source.
    for (XlatGlyph& g : r->glyphs)
        if (g.sourceIndex >= 0) g.outIndex = g.sourceIndex;
    if (e) return e;
    r->dirty = false;
    r->keyDefined = false;
    r->writtenOnce = true;
    return 0;
}

}  // namespace

int xlatWriteType42Font(XlatFontOutput* out, XlatFontRecord* record) {
    try {
        return type42(out, record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatWriteSfnts(XlatFontOutput* out, XlatFontRecord* record) {
    try {
        const int e = sfnts(out, record);
        // The indices are restored whether or not the write succeeded, as in type42.
        for (XlatGlyph& g : record->glyphs)
            if (g.sourceIndex >= 0) g.outIndex = g.sourceIndex;
        return e;
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatWriteGlyphDirectory(XlatFontOutput* out, XlatFontRecord* record) {
    try {
        return glyphDirectory(out, record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatWriteType42Incremental(XlatFontOutput* out, XlatFontRecord* record) {
    try {
        return incremental(out, record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

bool xlatCanWriteIncrementally(const XlatFontRecord* record, int32_t mode) {
    // Running out of memory while copying the tables counts as a no, since the result has no room
    // for an error code.
    try {
        return canIncremental(record, mode);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// The component glyph indices of a composite glyph; false when its records run past the data.
bool componentsOf(const uint8_t* d, size_t n, std::vector<int32_t>* out) {
    out->clear();
    // A simple glyph, or data too short for a header, has no components; that is not an error.
    if (n < 10 || fontReadU16BE(d) != 0xFFFF) return true;
    for (size_t at = 10;;) {
        // at never exceeds n here, so the subtraction cannot wrap: the loop starts with n at least
        // 10, and the test at its end covers each later round.
        if (n - at < 4) return false;
        const uint32_t flags = fontReadU16BE(d + at);
        out->push_back(int32_t(fontReadU16BE(d + at + 2)));
        // The same record layout as in remapped. Flags 0x21 give 4 + 4 = 8 bytes and announce
        // another record.
        at += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0);
        if (!(flags & 0x20)) return true;
        if (at > n) return false;
    }
}

// A table of the record's font data: its offset and length, within the data.
bool findTable(const XlatFontRecord* r, uint32_t t, size_t* offset, size_t* length) {
    const std::vector<uint8_t>& d = r->sfnts;
    const size_t at = d.size() >= 4 && std::memcmp(d.data(), "ttcf", 4) == 0 ? r->collectionOffset : 0;
    if (at > d.size() || d.size() - at < 12) return false;
    const uint32_t count = fontReadU16BE(d.data() + at + 4);
    if ((d.size() - at - 12) / 16 < count) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = d.data() + at + 12 + 16 * size_t(i);
        if (fontReadU32BE(e) != t) continue;
        const size_t o = fontReadU32BE(e + 8), l = fontReadU32BE(e + 12);
        // The first entry with the tag decides: if it lies outside the data the table counts as
        // missing, even if a later entry has the same tag.
        if (o > d.size() || l > d.size() - o) return false;
        *offset = o;
        *length = l;
        return true;
    }
    return false;
}

// Adds the glyphs a composite refers to, directly or through other composites, by reading them
// from the font's own glyf table. Without them the written font would refer to glyphs it does not
// contain. Glyphs added before an error stay in the record.
int components(XlatFontRecord* r, const uint8_t* glyph, size_t length) {
    std::vector<int32_t> pending;
    if (!componentsOf(glyph, length, &pending)) return E_invalidfont;
    if (pending.empty()) return 0;
    size_t headAt, headLength, locaAt, locaLength, glyfAt, glyfLength;
    if (!findTable(r, tag("head"), &headAt, &headLength) || headLength < 54 || !findTable(r, tag("loca"), &locaAt, &locaLength) ||
        !findTable(r, tag("glyf"), &glyfAt, &glyfLength))
        return E_invalidfont;
    const uint8_t* d = r->sfnts.data();
    // head + 50 tells how loca stores its offsets: 1 means 32-bit byte offsets, anything else is
    // treated as 16-bit halves.
    const bool longOffsets = fontReadU16BE(d + headAt + 50) == 1;
    int32_t count = r->glyphCount;
    size_t maxpAt, maxpLength;
    // The record's glyph count may be unset; maxp then supplies it. If neither gives a positive
    // count, every component index is rejected below.
    if (count <= 0 && findTable(r, tag("maxp"), &maxpAt, &maxpLength) && maxpLength >= 6) count = fontReadU16BE(d + maxpAt + 4);
    // A worklist in place of recursion, so deep nesting cannot exhaust the stack. It ends even if
    // composites refer to each other, because each glyph is added to the record before its
    // components are looked at and is then skipped.
    while (!pending.empty()) {
        const int32_t c = pending.back();
        pending.pop_back();
        if (c < 0 || c >= count) return E_invalidfont;
        bool have = false;
        // Compares TrueType indices, so outIndex must not hold dense numbers at this point.
        for (const XlatGlyph& g : r->glyphs) have = have || (g.length >= 0 && g.outIndex == c);
        if (have) continue;
        size_t a, b;
        const size_t k = size_t(c);
        if (longOffsets) {
            // A glyph's end is the start of the next, so entries k and k + 1 must both exist:
            // glyph 36 needs 152 bytes of long offsets, or 76 of short ones.
            if (locaLength < 4 * k + 8) return E_invalidfont;
            a = fontReadU32BE(d + locaAt + 4 * k);
            b = fontReadU32BE(d + locaAt + 4 * k + 4);
        } else {
            if (locaLength < 2 * k + 4) return E_invalidfont;
            a = 2 * size_t(fontReadU16BE(d + locaAt + 2 * k));
            b = 2 * size_t(fontReadU16BE(d + locaAt + 2 * k + 2));
        }
        // Equal offsets are allowed and give a glyph with empty data. Its length is 0, not
        // negative, so it still counts as captured.
        if (b < a || b > glyfLength) return E_invalidfont;
        XlatGlyph g;
        g.outIndex = c;
        // Marks the TrueType index as not yet saved; the writers fill it in from outIndex.
        g.sourceIndex = -1;
        g.data.assign(d + glyfAt + a, d + glyfAt + b);
        g.length = int32_t(g.data.size());
        std::vector<int32_t> more;
        if (!componentsOf(g.data.data(), g.data.size(), &more)) return E_invalidfont;
        r->glyphs.push_front(std::move(g));
        pending.insert(pending.end(), more.begin(), more.end());
    }
    return 0;
}

}  // namespace

int xlatAddCompositeComponents(XlatFontRecord* record, const uint8_t* glyph, size_t length) {
    try {
        return components(record, glyph, length);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

namespace {

// Builds a PostScript string for registry and ordering names. Delimiters are escaped and other
// unprintable bytes written in octal, so byte 200 becomes \310.
std::string cidLiteral(const std::string& b) {
    std::string t = "(";
    for (unsigned char c : b) {
        if (c == '(' || c == ')' || c == '\\') t += std::string("\\") + char(c);
        else if (c < 32 || c > 126) t += format("\\%03o", c);
        else t += char(c);
    }
    return t + ")";
}

// The start both CIDFontType 2 forms share, up to the FontBBox.
std::string cid2Start(const XlatFontRecord* r, bool strokeWidth) {
    // Doubled percent signs come out of the formatter as single ones, so the text starts with
    // "%%BeginFont:". The two dictionaries opened here, CIDInit and the font's own, are closed by
    // the "end end" the callers write.
    std::string s = format("%%%%BeginFont: %s\n%%!PS-Adobe-3.0 Resource-CIDFont\n/CIDInit/ProcSet findresource begin\n30 dict begin\n",
                           r->outputName.c_str());
    s += "/CIDFontName " + nameToken(r->outputName) + " ;\n";
    s += format("/CIDFontType 2 ;/FontType 42 ;\n/PaintType %d ;\n", r->paintType);
    if (strokeWidth && r->paintType == 2 && r->strokeWidth != 0) s += format("/StrokeWidth %g ;\n", double(r->strokeWidth));
    const float* m = r->fontMatrix;
    s += format("/FontMatrix[%g %g %g %g %g %g]R ;\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    s += format("/FontBBox{%g %g %g %g}R ;\n", r->fontBBox[0], r->fontBBox[1], r->fontBBox[2], r->fontBBox[3]);
    return s;
}

// The CIDMap: binary in one string when allowed and it fits, else hex strings of at most 65,534 bytes.
int writeCidMap(XlatFontOutput* out, const std::vector<uint8_t>& map) {
    int e = 0;
    // A single PostScript string holds at most 65535 bytes. At two bytes for each CID, that is a
    // map of up to 32767 CIDs.
    if (out->binary && map.size() <= 65535) {
        // Tells the owner of the output that raw bytes went into it; the pointer may be null.
        if (out->binaryWritten) *out->binaryWritten = 1;
        // RD reads exactly the stated number of bytes from the file, starting after the one space
        // that follows its name. Nothing else may be written between this text and the map.
        e = text(out, format("/RD{string currentfile $ readstring p}executeonly ;\n/CIDMap %d RD ", int(map.size())));
        if (!e && out->file) e = xlatWriteBytes(out->ctx, out->file, map.data(), map.size(), out->column);
        if (!e) e = text(out, " ;\n");
        return e;
    }
    e = text(out, "/CIDMap[\n");
    // Since kMaxPiece is even, no two-byte entry is divided between two strings.
    for (size_t at = 0; !e && at < map.size(); at += kMaxPiece) {
        HexStrings h{out};
        e = h.open();
        if (!e) e = h.write(map.data() + at, std::min(kMaxPiece, map.size() - at));
        if (!e) e = h.close(false);
        if (!e) e = text(out, "\n");
    }
    return e ? e : text(out, "];\n");
}

// The incremental form defines each glyph under its TrueType index behind an identity CIDMap and
// carries no Metrics, so it holds only fonts whose CIDs are their glyph indices and whose glyphs
// need no metrics entry.
bool incrementalHolds(const XlatFontRecord* r) {
    // The incremental form would lose these metrics, so any of them requires the whole form.
    if (!r->cidMetrics.empty()) return false;
    for (const XlatGlyph& g : r->glyphs) {
        if (g.length < 0 || g.key.kind != XlatGlyphKey::Integer) continue;
        // CID 36 stored as glyph 36 can be held, but CID 36 stored as glyph 90 cannot, because the
        // identity map would lead to glyph 36.
        if (g.key.value != (g.sourceIndex >= 0 ? g.sourceIndex : g.outIndex)) return false;
    }
    return true;
}

// Defines the font once with an empty GlyphDirectory, then adds fresh glyphs to it, in the first
// call as well as in later ones.
int cid2Incremental(XlatFontOutput* out, XlatFontRecord* r) {
    if (!r->dirty) return 0;
    for (XlatGlyph& g : r->glyphs)
        if (g.sourceIndex < 0) g.sourceIndex = g.outIndex;
    if (!r->writtenOnce) {
        std::string s = cid2Start(r, false) + "/CIDSystemInfo 3 ^\n";
        if (!r->registry.empty()) s += "/Registry" + cidLiteral(r->registry) + ";\n";
        if (!r->ordering.empty()) s += "/Ordering" + cidLiteral(r->ordering) + ";\n";
        if (r->supplement >= 0) s += format("/Supplement %d ;\n", r->supplement);
        if (int e = text(out, s + "end\n")) return e;
        int32_t n = 0;
        if (int e = sfntsIncremental(out, r, &n)) return e;
        // The glyph count is used as the CID count, so a font without glyphs would have an empty
        // map.
        if (n <= 0) return E_invalidfont;
        if (int e = text(out, format("/CIDCount %d ;\n/GDBytes 2 ;\n/Encoding[/.notdef];\n/CharStrings 1 ^ /.notdef 0 ; end\n", n)))
            return e;
        std::vector<uint8_t> map(2 * size_t(n));
        // The identity map: each CID selects the glyph of the same number, two bytes each to agree
        // with GDBytes 2. It covers the whole font at once, so later calls need only add glyphs.
        for (int32_t k = 0; k < n; ++k) put16(map.data() + 2 * size_t(k), uint32_t(k));
        if (int e = writeCidMap(out, map)) return e;
        if (int e = text(out, "/GlyphDirectory 10 dict def\n"
                              "currentdict end end _/CIDFontName get $/CIDFont defineresource p\n%%EndFont\n"))
            return e;
        // Set as soon as the definition is out. If a glyph entry fails after this, the next call
        // finds the font already defined and does not define it twice.
        r->writtenOnce = true;
    }
    const std::vector<XlatGlyph*> fresh = freshGlyphs(r);
    if (int e = text(out, nameToken(r->outputName) + " /CIDFont findresource\n/GlyphDirectory get begin\n")) return e;
    if (int e = writeGlyphEntries(out, fresh, "def\n")) return e;
    if (int e = text(out, "end\n")) return e;
    for (XlatGlyph* g : fresh) g->written = true;
    r->dirty = false;
    return 0;
}

// Chooses between the two forms. The whole form writes the map and the glyph data from the numbers
// sfnts assigns, so sfnts, writeCidMap and glyphDirectory must stay in this order.
int cid2(XlatFontOutput* out, XlatFontRecord* r) {
    if (!r->dirty) return 0;
    // A glyph the incremental form cannot hold: the font is written whole from now on, its key made again.
    if (r->incremental && !incrementalHolds(r)) r->incremental = false;
    if (r->incremental) return cid2Incremental(out, r);
    std::string s = cid2Start(r, true);
    auto literal = cidLiteral;
    s += "/CIDSystemInfo 3 ^\n/Registry" + literal(r->registry.empty() ? "Adobe" : r->registry) + ";\n/Ordering" +
         literal(r->ordering.empty() ? "Japan1" : r->ordering) + format(";\n/Supplement %d ;\nend\n", r->supplement);
    // The map must reach the highest captured CID, whatever the gaps: a single glyph at CID 20000
    // needs 20001 entries, or 40002 bytes. With no integer keys it stays -1 and the count is 0.
    int32_t maxCid = -1;
    for (const XlatGlyph& g : r->glyphs)
        if (g.length >= 0 && g.key.kind == XlatGlyphKey::Integer && g.key.value > maxCid) maxCid = g.key.value;
    if (maxCid > 0x7FFFFFF) return E_limitcheck;
    s += format("/CIDCount %d ;\n/GDBytes 2 ;\n/Encoding[/.notdef];\n/CharStrings 1 ^ /.notdef 0 ; end\n", maxCid + 1);
    if (int e = text(out, s)) return e;
    int e = xlatWriteFontInfo(out, r, int32_t(r->glyphs.size()));
    if (!e) e = xlatWriteMetrics(out, r, r->scale != 0 ? r->scale : 1.0f);
    if (!e) e = sfnts(out, r);  // renumbers
    if (!e) {
        // CIDs that were not captured keep the zero entry and so select glyph 0.
        std::vector<uint8_t> map(2 * size_t(maxCid + 1), 0);
        for (const XlatGlyph& g : r->glyphs)
            if (g.length >= 0 && g.key.kind == XlatGlyphKey::Integer && g.key.value >= 0)
                put16(map.data() + 2 * size_t(g.key.value), uint32_t(g.outIndex));
        e = writeCidMap(out, map);
    }
    if (!e) e = glyphDirectory(out, r);
    if (!e) e = text(out, "currentdict end end _/CIDFontName get $/CIDFont defineresource p\n%%EndFont\n");
    // Puts the TrueType indices back before the error test, so that a failed write does not leave
    // dense numbers in the record.
    for (XlatGlyph& g : r->glyphs)
        if (g.sourceIndex >= 0) g.outIndex = g.sourceIndex;
    if (e) return e;
    for (XlatGlyph& g : r->glyphs)
        if (g.length >= 0) g.written = true;
    r->writtenOnce = true;
    return 0;
}

}  // namespace

int xlatWriteCIDFontType2(XlatFontOutput* out, XlatFontRecord* record) {
    try {
        return cid2(out, record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}
