// The cmap table: the preferred subtable read into one code map, the map
// written back as format 4 (and 12), and the OS/2 range bits derived from it.
#include <algorithm>
#include <cstring>

#include "font_opentype.h"
#include "kplbytes.h"
#include "kplerror.h"
#include "otfcodepages.h"

namespace KPL::Font {

namespace {

constexpr const char* kUnpack = "KPL::Font::TTCmapTable::unpack";

// One row of the ranking below. parse would take an encoding of 0xFFFF as matching any encoding of
// that platform.
struct Preference {
    uint16_t platform, encoding;
};
// Best choice first, and a row's index is its rank in parse. The Windows full-Unicode subtable (3,
// 10) beats the 16-bit one (3, 1), then comes the symbol one (3, 0), then the Unicode platform.
// Reordering rows changes which subtable a font is read from.
constexpr Preference kPreferences[] = {{3, 10}, {3, 1}, {3, 0}, {0, 4}, {0, 3}, {0, 2}, {0, 1}};
constexpr int kPreferenceCount = int(sizeof kPreferences / sizeof kPreferences[0]);

}  // namespace

// Only a null data gets past the check, so this overload just re-reads the table's own m_buffer.
bool TTCmapTable::unpack(int byteOrder, const uint8_t* data) {
    // Outside bytes are read only with their length: a cmap's offsets come
    // from the font and could point anywhere.
    if (data) {
        reportWarningMessage(kUnpack, "cmap data without a length is not read");
        return false;
    }
    // 0xFFFF is the highest 16-bit glyph number, so with it the glyph > limit test in
    // unpackFormat4 never holds.
    return unpack(byteOrder, 0xFFFF, nullptr, 0);
}

bool TTCmapTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    return unpack(byteOrder, 0xFFFF, data, size);
}

// Null data means that m_buffer is parsed again and left as it is. Outside data is parsed into
// codes and then packed, so m_buffer ends up holding a freshly written table and not a copy of the
// input. A false return can leave codes already changed, because the subtable readers clear and
// fill it as they go.
bool TTCmapTable::unpack(int byteOrder, uint16_t glyphLimit, const uint8_t* data, uint32_t size) {
    if (!data) {
        if (m_buffer.empty()) {
            reportWarningMessage(kUnpack, "Nothing to unpack!");
            return false;
        }
        return parse(byteOrder, glyphLimit, m_buffer.data(), uint32_t(m_buffer.size()));
    }
    if (!parse(byteOrder, glyphLimit, data, size)) return false;
    if (!pack(byteOrder)) {
        reportWarningMessage(kUnpack, "Could not repack cmap!");
        return false;
    }
    return true;
}

// Ranks the encoding records, then reads the one best subtable into codes. m_buffer is not touched
// here, so it may itself be the data being read.
bool TTCmapTable::parse(int byteOrder, uint16_t limit, const uint8_t* data, uint32_t size) {
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        const uint16_t version = r.u16(0), numTables = r.u16(2);
        if (version != 0 || numTables == 0) {
            reportWarningMessage(kUnpack, "Unknown CMap version!");
            return false;
        }
        // One past the last row stands for nothing found yet.
        int best = kPreferenceCount;
        uint32_t bestOffset = 0;
        for (uint32_t i = 0; i < numTables; ++i) {
            // Encoding records are 8 bytes each after the 4-byte header, so record 2 starts at 4 +
            // 16 = 20.
            const uint32_t at = 4 + 8 * i;
            const uint16_t platform = r.u16(at), encoding = r.u16(at + 2);
            // Only rows above the current best are tried, so a later record wins only if it ranks
            // strictly higher, and of two equal records the first is kept. After a (3, 1) match
            // best is 1, and only (3, 10) can still replace it.
            for (int row = 0; row < best; ++row) {
                const Preference& p = kPreferences[row];
                if (p.platform == platform && (p.encoding == 0xFFFF || p.encoding == encoding)) {
                    best = row;
                    bestOffset = r.u32(at + 4);
                    break;
                }
            }
        }
        if (best == kPreferenceCount) return false;
        if (!unpackSubTable(r, bestOffset, limit)) return false;
        if (kPreferences[best].platform == 3 && kPreferences[best].encoding == 0) {
            // Symbol fonts: make the one-byte codes usable.
            for (uint32_t c = 0xF000; c < 0xF0FF; ++c) {
                // A glyph at 0xF041 also becomes reachable as 0x41. A low code that is already
                // mapped keeps its glyph, and the 0xF000 entry stays as well.
                auto it = codes.find(c);
                if (it != codes.end() && codes.find(c - 0xF000) == codes.end()) codes[c - 0xF000] = it->second;
            }
        }
        return true;
    } catch (const IKPLError& e) {
        // Panics must reach the caller. Other library errors, such as one raised while reading a
        // damaged table, only make the unpacking fail.
        if (isPanic(e)) throw;
        reportWarningMessage(kUnpack, "Failed to unpack cmap table");
        return false;
    }
}

// Formats 4 and 12 are the ones read. For another format codes is left untouched, since clearing
// happens in the format readers.
bool TTCmapTable::unpackSubTable(const CEndianBoundedReader& r, uint32_t offset, uint16_t limit) {
    const uint16_t format = r.u16(offset);
    if (format == 4) return unpackFormat4(r, offset, limit);
    if (format == 12) return unpackFormat12(r, offset);
    reportWarningMessage("KPL::Font::TTCmapTable::unpackSubTable", "Cannot unpack cmap subtable of this format");
    return false;
}

bool TTCmapTable::unpackFormat4(const CEndianBoundedReader& table, uint32_t offset, uint16_t limit) {
    codes.clear();
    const uint16_t length = table.u16(offset + 2);
    // The subtable's own length bounds it, and so does the table.
    table.checkBounds(offset, length);
    // Offsets in this reader count from the start of the subtable, so the later reads are checked
    // against its declared length and not the whole table.
    const CEndianBoundedReader r(table.data() + offset, length, table.byteOrder());
    r.checkBounds(0, 8);
    const uint16_t segCountX2 = r.u16(6);
    // The field holds twice the segment count, so an odd value cannot be valid and would misplace
    // the arrays.
    if (segCountX2 & 1) {
        reportWarningMessage("KPL::Font::TTCmapTable::unpackFormat4", "odd segcountx2?");
        return false;
    }
    r.checkBounds(0, 16);
    const uint32_t segCount = segCountX2 / 2;
    // Four parallel arrays of 16-bit values, with 2 bytes of padding after the end codes. With two
    // segments segCountX2 is 4, which puts end codes at 14, start codes at 20, deltas at 24 and
    // range offsets at 28.
    const uint32_t endAt = 14, startAt = 16 + segCountX2, deltaAt = 16 + 2u * segCountX2,
                   rangeAt = 16 + 3u * segCountX2;
    // Segments come in ascending order; codes an earlier segment covered are
    // not walked again, so hostile overlapping segments cost no more than one
    // pass over the code range.
    uint32_t next = 0;
    for (uint32_t i = 0; i < segCount; ++i) {
        const uint16_t endCode = r.u16(endAt + 2 * i), startCode = r.u16(startAt + 2 * i);
        const uint16_t delta = r.u16(deltaAt + 2 * i), rangeOffset = r.u16(rangeAt + 2 * i);
        // If 0x20-0x7E is followed by 0x70-0x90, the second segment is walked from 0x7F. The glyph
        // lookup still counts from startCode, so the clipped start does not shift the glyphs.
        const uint32_t first = startCode > next ? startCode : next;
        if (uint32_t(endCode) + 1 > next) next = uint32_t(endCode) + 1;
        // c is 32 bits wide, so an endCode of 0xFFFF cannot wrap the loop. Code 0xFFFF itself is
        // left out, as it belongs to the closing segment.
        for (uint32_t c = first; c <= endCode && c < 0xFFFF; ++c) {
            uint16_t glyph;
            if (rangeOffset == 0) {
                // The sum is taken modulo 65536, which is how a delta can lower the number: 0x41 +
                // 0xFFE3 gives glyph 0x24.
                glyph = uint16_t(c + delta);
            } else {
                // The range offset counts bytes from its own slot in the array. For segment 0
                // starting at 0x41 with offset 4, code 0x43 is read at rangeAt + 4 + 4.
                const uint32_t at = rangeAt + 2 * i + rangeOffset + 2 * (c - startCode);
                glyph = r.u16(at);
                // Glyph 0 means missing and must stay 0, so the delta is not added to it.
                if (glyph != 0) glyph = uint16_t(glyph + delta);
            }
            // The rest of this segment is given up. next has already moved past it, so a later
            // segment does not fill those codes either.
            if (glyph > limit) break;
            codes[c] = glyph;
        }
    }
    return true;
}

bool TTCmapTable::unpackFormat12(const CEndianBoundedReader& table, uint32_t offset) {
    codes.clear();
    const uint32_t length = table.u32(offset + 4);
    table.checkBounds(offset, length);
    const CEndianBoundedReader r(table.data() + offset, length, table.byteOrder());
    r.checkBounds(0, 16);
    const uint32_t groups = r.u32(12);
    uint64_t next = 0;  // as for format 4: each code is walked once at most
    for (uint32_t g = 0; g < groups; ++g) {
        // The group count comes from the font. In 32 bits 12 * g could wrap and pass the length
        // check below, so the position is worked out in 64.
        const uint64_t at64 = 16 + 12ull * g;
        if (at64 + 12 > length) return false;  // the groups read so far stay
        const uint32_t at = uint32_t(at64);
        const uint32_t start = r.u32(at), end = r.u32(at + 4), glyph = r.u32(at + 8);
        if (start > end) continue;
        // A group may not map more codes than Unicode has: a hostile range of
        // four billion codes would otherwise fill the map without end.
        const uint32_t last = std::min<uint32_t>(end, 0x10FFFF);
        // The glyph is counted from start even when the walk begins later at next. A group from
        // 0x1F600 to 0x1F602 with glyph 500 gives 500, 501 and 502.
        for (uint64_t c = std::max<uint64_t>(start, next); c <= last; ++c)
            codes[uint32_t(c)] = uint16_t(glyph + uint32_t(c - start));
        next = std::max<uint64_t>(next, uint64_t(last) + 1);
    }
    return true;
}

// An empty buffer throws instead of giving null, so a table whose codes were filled by hand needs
// pack first.
const uint8_t* TTCmapTable::getData() {
    if (m_buffer.empty()) throwKPLError(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
    return m_buffer.data();
}

// Only the code map is copied. The packed bytes are not, so the copy has to be packed before
// getData is used on it.
std::unique_ptr<TTTable> TTCmapTable::clone() const {
    auto copy = std::make_unique<TTCmapTable>();
    copy->codes = codes;
    return copy;
}

// Joins neighbouring codes whose glyphs also rise by one into groups. needed becomes true once a
// group reaches beyond 0xFFFF, which format 4 cannot express.
bool TTCmapTable::buildFormat12Subtable(std::vector<uint8_t>& out, int byteOrder, bool& needed) const {
    needed = false;
    struct Group {
        uint32_t start, end, glyph;
    };
    std::vector<Group> groups;
    for (const auto& [code, glyph] : codes) {
        if (!groups.empty()) {
            Group& g = groups.back();
            // Both code and glyph must continue the group. 0x41 to 36, 0x42 to 37 and 0x43 to 50
            // give one group for 0x41-0x42 and another for 0x43.
            if (code == g.end + 1 && uint32_t(glyph) == g.glyph + (g.end - g.start) + 1) {
                g.end = code;
                continue;
            }
        }
        groups.push_back({code, code, glyph});
    }
    // The zero fill also supplies the reserved and language fields, which are not written below.
    out.assign(16 + 12 * groups.size(), 0);
    uint8_t* p = out.data();
    writeUInt16(p, 12, byteOrder);
    writeUInt32(p + 4, uint32_t(out.size()), byteOrder);
    writeUInt32(p + 12, uint32_t(groups.size()), byteOrder);
    uint32_t at = 16;
    for (const Group& g : groups) {
        if (g.end > 0xFFFF) needed = true;
        writeUInt32(p + at, g.start, byteOrder);
        writeUInt32(p + at + 4, g.end, byteOrder);
        writeUInt32(p + at + 8, g.glyph, byteOrder);
        at += 12;
    }
    return true;
}

// Turns codes below 0xFFFF into runs described by a delta alone, so no glyph index array is
// written. If the result would not fit its 16-bit length field, the highest segments are dropped
// and truncated tells pack to add format 12, which holds the full map.
bool TTCmapTable::buildFormat4Subtable(std::vector<uint8_t>& out, int byteOrder, bool& truncated) const {
    truncated = false;
    struct Segment {
        uint16_t end, start, delta;
    };
    std::vector<Segment> segments;
    uint32_t runStart = 0, runEnd = 0, runGlyph = 0;
    bool inRun = false;
    auto flush = [&] {
        if (!inRun) return;
        // A lone code mapped to glyph 0 is the same as an unmapped one and needs no segment.
        if (!(runStart == runEnd && runGlyph == 0))
            segments.push_back({uint16_t(runEnd), uint16_t(runStart), uint16_t(runGlyph - runStart)});
        inRun = false;
    };
    for (const auto& [code, glyph] : codes) {
        // The map is walked in ascending order, so everything from here on is out of reach for
        // this format.
        if (code >= 0xFFFF) break;
        if (inRun && code == runEnd + 1 && code <= 0xFFFE && uint32_t(glyph) == runGlyph + (code - runStart)) {
            runEnd = code;
            continue;
        }
        flush();
        runStart = runEnd = code;
        runGlyph = glyph;
        inRun = true;
    }
    flush();
    // Format 4 requires a last segment ending at 0xFFFF. Delta 1 wraps 0xFFFF to glyph 0.
    segments.push_back({0xFFFF, 0xFFFF, 1});
    uint32_t length = 16 + 8 * uint32_t(segments.size());
    if (length > 0xFFFF) {
        // With 8192 segments length is 65552, so 3 are dropped and the remaining 8189 take 65528
        // bytes, the largest multiple of 8 that fits.
        const uint32_t drop = (length - 0xFFF8) / 8;
        segments.resize(segments.size() - std::min<size_t>(drop, segments.size() - 1));
        // The resize cut off the closing segment, so the last one kept is overwritten to close the
        // table again.
        segments.back() = {0xFFFF, 0xFFFF, 1};
        length = 16 + 8 * uint32_t(segments.size());
        truncated = true;
        if (length > 0xFFFF) {
            reportWarningMessage("KPL::Font::TTCmapTable::buildFormat4Subtable", "Subtable too big!!!");
            return false;
        }
    }
    const uint32_t segCount = uint32_t(segments.size());
    // Values for the binary search fields: the largest power of two not above segCount, and its
    // exponent. Five segments give power 4 and selector 2, and the fields become 8, 2 and 2.
    uint32_t power = 1, selector = 0;
    while (power * 2 <= segCount) power *= 2, ++selector;
    out.assign(length, 0);
    uint8_t* p = out.data();
    writeUInt16(p, 4, byteOrder);
    writeUInt16(p + 2, uint16_t(length), byteOrder);
    writeUInt16(p + 6, uint16_t(2 * segCount), byteOrder);
    writeUInt16(p + 8, uint16_t(2 * power), byteOrder);
    writeUInt16(p + 10, uint16_t(selector), byteOrder);
    writeUInt16(p + 12, uint16_t(2 * segCount - 2 * power), byteOrder);
    for (uint32_t i = 0; i < segCount; ++i) {
        writeUInt16(p + 14 + 2 * i, segments[i].end, byteOrder);
        writeUInt16(p + 16 + 2 * segCount + 2 * i, segments[i].start, byteOrder);
        writeUInt16(p + 16 + 4 * segCount + 2 * i, segments[i].delta, byteOrder);
    }
    return true;
}

// Format 12 is built each time, because building it shows whether it is needed. m_buffer is
// replaced only after both builds succeed, so a failure keeps the old bytes. The returned pointer
// is into m_buffer and goes stale at the next pack.
const uint8_t* TTCmapTable::pack(int byteOrder) {
    constexpr const char* fn = "KPL::Font::TTCmapTable::pack";
    std::vector<uint8_t> f12, f4;
    bool needed = false, truncated = false;
    if (!buildFormat12Subtable(f12, byteOrder, needed)) {
        reportWarningMessage(fn, "Failed to build format 12 subtable!");
        return nullptr;
    }
    if (!buildFormat4Subtable(f4, byteOrder, truncated)) {
        reportWarningMessage(fn, "Failed to build format 4 subtable!");
        return nullptr;
    }
    const bool both = needed || truncated;
    // The header takes 4 bytes plus 8 for each encoding record. Records must be sorted by platform
    // and encoding, so (3, 1) is written before (3, 10).
    const uint32_t header = both ? 20 : 12;
    std::vector<uint8_t> out(header + f4.size() + (both ? f12.size() : 0), 0);
    uint8_t* p = out.data();
    writeUInt16(p + 2, uint16_t(both ? 2 : 1), byteOrder);
    writeUInt16(p + 4, 3, byteOrder);
    writeUInt16(p + 6, 1, byteOrder);
    writeUInt32(p + 8, header, byteOrder);
    if (both) {
        writeUInt16(p + 12, 3, byteOrder);
        writeUInt16(p + 14, 10, byteOrder);
        writeUInt32(p + 16, header + uint32_t(f4.size()), byteOrder);
    }
    std::memcpy(p + header, f4.data(), f4.size());
    if (both) std::memcpy(p + header + f4.size(), f12.data(), f12.size());
    m_buffer = std::move(out);
    m_packed = true;
    return m_buffer.data();
}

void TTCmapTable::computeCodePageRanges(uint32_t& range1, uint32_t& range2) const {
    range1 = range2 = 0;
    for (uint32_t bit = 0; bit < 64; ++bit) {
        const std::vector<CodeRange>* ranges = codePageMarkers(bit);
        if (!ranges) continue;
        bool hit = false;
        for (const CodeRange& range : *ranges) {
            // Finds the first mapped code at or after the start of the range. It is a hit if that
            // code is not past the end, so one mapped character is enough to set the bit.
            auto it = codes.lower_bound(range.first);
            if (it != codes.end() && it->first <= range.last) {
                hit = true;
                break;
            }
        }
        // Bit 17 lands in range1 as 0x20000, bit 33 in range2 as 0x2.
        if (hit) (bit < 32 ? range1 : range2) |= 1u << (bit & 31);
    }
}

// Walks codes and blocks side by side, both ascending. current is the next block that may still be
// marked; once a block is marked it moves on, so further codes of the same block fall below the
// next start and are skipped.
void TTCmapTable::computeUnicodeRanges(uint32_t& r1, uint32_t& r2, uint32_t& r3, uint32_t& r4) const {
    uint32_t words[4] = {0, 0, 0, 0};
    const std::vector<UnicodeBlock>& blocks = unicodeBlocks();
    size_t current = 0;
    for (const auto& [code, glyph] : codes) {
        (void)glyph;
        if (current >= blocks.size()) break;
        if (code < blocks[current].first) continue;
        while (current + 1 < blocks.size() && blocks[current + 1].first <= code) ++current;
        // A -1 marks no bit. Bit 57 goes to word 1 as its bit 25.
        for (int b : blocks[current].bits)
            if (b >= 0) words[b / 32] |= 1u << (b % 32);
        if (current + 1 == blocks.size()) break;
        ++current;
    }
    r1 = words[0], r2 = words[1], r3 = words[2], r4 = words[3];
}

}  // namespace KPL::Font
