// The cmap table: subtable choice, formats 4 and 12, symbol fonts, writing
// back, and the OS/2 range bits.
#include <array>

#include "fonttesthelpers.h"
#include "kplbytes.h"
#include "otfcodepages.h"

namespace KPL::test {
namespace {

using namespace Font;

// Feeds hand-assembled cmap bytes to TTCmapTable and checks the code-to-glyph map that comes out.
// The helpers stack up: Writer emits big-endian numbers, format4 and format12 make one subtable
// each, and cmapOf puts the record directory in front, after which a test passes the bytes and
// their length to unpack. Later tests go the other way, filling codes directly and checking the
// packed bytes, the subtable builders and the OS/2 range bits. The last two cover the legacy code
// page tables.
struct Writer {
    Bytes b;
    void u16(uint32_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
    void u32(uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
};

// Format 4 with one segment (start, end, delta, rangeOffset 0) plus the final one.
Bytes format4(uint16_t start, uint16_t end, int16_t delta) {
    Writer w;
    // The length is 14 header bytes, 8 for each of the two segments and 2 of padding, 32 in all.
    // The segment count is stored doubled, hence 4, and the search fields 4, 1 and 0 follow from
    // two segments.
    w.u16(4), w.u16(32), w.u16(0), w.u16(4), w.u16(4), w.u16(1), w.u16(0);
    w.u16(end), w.u16(0xFFFF), w.u16(0), w.u16(start), w.u16(0xFFFF);
    // With a range offset of 0 the glyph is the code plus the delta modulo 65536, so the closing
    // segment's delta of 1 takes 0xFFFF to glyph 0.
    w.u16(uint16_t(delta)), w.u16(1), w.u16(0), w.u16(0);
    return w.b;
}

Bytes format12(uint32_t start, uint32_t end, uint32_t glyph) {
    Writer w;
    // The length 28 is the 16-byte header plus one 12-byte group.
    w.u16(12), w.u16(0), w.u32(28), w.u32(0), w.u32(1), w.u32(start), w.u32(end), w.u32(glyph);
    return w.b;
}

// A cmap whose records point at the given subtables in order.
Bytes cmapOf(std::vector<std::pair<std::pair<uint16_t, uint16_t>, Bytes>> subtables) {
    Writer w;
    w.u16(0), w.u16(uint16_t(subtables.size()));
    // Subtables start after the 4-byte header and 8 bytes per record, so with three of them the
    // first lies at 28.
    uint32_t offset = 4 + 8 * uint32_t(subtables.size());
    for (auto& [ids, bytes] : subtables) {
        w.u16(ids.first), w.u16(ids.second), w.u32(offset);
        offset += uint32_t(bytes.size());
    }
    // The bodies must follow in record order, since the offsets above were summed that way.
    for (auto& [ids, bytes] : subtables) w.b.insert(w.b.end(), bytes.begin(), bytes.end());
    return w.b;
}

TEST(Cmap, PreferenceOrderChoosesTheSubtable) {
    TTCmapTable t;
    // Each subtable sends 0x41 to a different glyph (0x42, 0x43 or 3), so the result alone tells
    // which one was read.
    Bytes c = cmapOf({{{1, 0}, format4(0x41, 0x41, 1)}, {{3, 1}, format4(0x41, 0x41, 2)},
                      {{3, 10}, format12(0x41, 0x41, 3)}});
    ASSERT_TRUE(t.unpack(0, c.data(), uint32_t(c.size())));
    EXPECT_EQ(t.codes[0x41], 3) << "(3, 10) wins";
    Bytes d = cmapOf({{{0, 3}, format4(0x41, 0x41, 1)}, {{3, 1}, format4(0x41, 0x41, 2)}});
    ASSERT_TRUE(t.unpack(0, d.data(), uint32_t(d.size())));
    EXPECT_EQ(t.codes[0x41], 0x43) << "(3, 1) before (0, 3)";
    CWarnings w;
    Bytes mac = cmapOf({{{1, 0}, format4(0x41, 0x41, 1)}});
    EXPECT_FALSE(t.unpack(0, mac.data(), uint32_t(mac.size())));
    EXPECT_TRUE(w.messages.empty()) << "no usable subtable fails silently";
}

TEST(Cmap, Format4DeltaAndLimit) {
    TTCmapTable t;
    // The delta turns 0x41, which is 65, into glyph 65 - 29 = 36.
    Bytes c = cmapOf({{{3, 1}, format4(0x41, 0x43, -29)}});
    ASSERT_TRUE(t.unpack(0, c.data(), uint32_t(c.size())));
    EXPECT_EQ(t.codes, (std::map<uint32_t, uint16_t>{{0x41, 36}, {0x42, 37}, {0x43, 38}}))
        << "the final 0xFFFF segment maps nothing";
    Bytes l = cmapOf({{{3, 1}, format4(0x10, 0x13, -7)}});  // glyphs 9, 10, 11, 12
    // The extra argument 10 is the highest glyph kept: codes 0x12 and 0x13 would land on glyphs 11
    // and 12 and are dropped. The comparison takes in the whole map, so the codes of the previous
    // unpack must be gone as well.
    ASSERT_TRUE(t.unpack(0, 10, l.data(), uint32_t(l.size())));
    EXPECT_EQ(t.codes, (std::map<uint32_t, uint16_t>{{0x10, 9}, {0x11, 10}}));
}

TEST(Cmap, Format12AndSymbolFonts) {
    TTCmapTable t;
    // A group counts glyphs up along with its codes, so the third code gets 100 + 2.
    Bytes c = cmapOf({{{3, 10}, format12(0x1F600, 0x1F602, 100)}});
    ASSERT_TRUE(t.unpack(0, c.data(), uint32_t(c.size())));
    EXPECT_EQ(t.codes, (std::map<uint32_t, uint16_t>{{0x1F600, 100}, {0x1F601, 101}, {0x1F602, 102}}));
    Writer two;  // a symbol subtable: F041 -> 5, F0FF -> 6
    Bytes s = cmapOf({{{3, 0}, format12(0xF041, 0xF041, 5)}});
    ASSERT_TRUE(t.unpack(0, s.data(), uint32_t(s.size())));
    // The symbol code 0xF041 must be reachable through its low byte.
    EXPECT_EQ(t.codes[0x41], 5);
    Bytes s2 = cmapOf({{{3, 0}, format12(0xF0FF, 0xF0FF, 6)}});
    ASSERT_TRUE(t.unpack(0, s2.data(), uint32_t(s2.size())));
    // count leaves the map alone, whereas operator[] would insert the entry it is asked about.
    EXPECT_EQ(t.codes.count(0xFF), 0u) << "U+F0FF is not copied";
}

TEST(Cmap, HostileTablesAreRefusedNotOverread) {
    CWarnings w;
    TTCmapTable t;
    Bytes c = cmapOf({{{3, 1}, format4(0x41, 0x43, -29)}});
    // The table is 4 + 8 + 32 = 44 bytes, and each shorter length from 0 to 43 must be refused,
    // even when just the last range offset is cut.
    for (size_t n = 0; n < c.size(); ++n)
        EXPECT_FALSE(t.unpack(0, c.data(), uint32_t(n))) << "cut at " << n;
    Bytes bad = c;
    // The first record's offset field occupies bytes 8 to 11, so byte 9 changes the offset from 12
    // to 0x00F0000C.
    bad[9 + 0] = 0xF0;  // record offset far past the table
    EXPECT_FALSE(t.unpack(0, bad.data(), uint32_t(bad.size())));
    // A format 12 group over the whole code space stops at U+10FFFF.
    Bytes huge = cmapOf({{{3, 10}, format12(0x10FFF0, 0xFFFFFFFF, 1)}});
    ASSERT_TRUE(t.unpack(0, huge.data(), uint32_t(huge.size())));
    // Codes 0x10FFF0 to 0x10FFFF make 16 entries.
    EXPECT_EQ(t.codes.size(), 16u);
    // The warning is looked for once, at the end, so this does not tell which input raised it.
    EXPECT_TRUE(w.has("Out of bounds read on a TTF/OTF table!"));
}

TEST(Cmap, OverlappingSegmentsAreWalkedOnce) {
    // 4,000 format 4 segments each claiming 0..0xFFFE, and 4,000 format 12
    // groups each claiming the whole code space: one pass each, first wins.
    const uint32_t n = 4000;
    Writer w;
    // The length is 16 + 8 * 4001 = 32024 and the doubled segment count 8002, both within 16 bits.
    // The three search fields stay 0, so the reader has to manage without them.
    w.u16(4), w.u16(16 + 8 * (n + 1)), w.u16(0), w.u16(2 * (n + 1)), w.u16(0), w.u16(0), w.u16(0);
    for (uint32_t i = 0; i < n; ++i) w.u16(0xFFFE);
    w.u16(0xFFFF), w.u16(0);
    for (uint32_t i = 0; i < n; ++i) w.u16(0);
    w.u16(0xFFFF);
    // Each segment has its own delta, which makes the winning segment visible in the glyph.
    for (uint32_t i = 0; i < n; ++i) w.u16(i + 1);
    w.u16(1);
    for (uint32_t i = 0; i <= n; ++i) w.u16(0);
    TTCmapTable t;
    Bytes c = cmapOf({{{3, 1}, w.b}});
    ASSERT_TRUE(t.unpack(0, c.data(), uint32_t(c.size())));
    // Codes 0 to 0xFFFE are 65535 entries; the closing segment adds none.
    EXPECT_EQ(t.codes.size(), 0xFFFFu);
    EXPECT_EQ(t.codes[0x41], 0x42) << "the first segment's delta";
    Writer g;
    g.u16(12), g.u16(0), g.u32(16 + 12 * n), g.u32(0), g.u32(n);
    for (uint32_t i = 0; i < n; ++i) g.u32(0), g.u32(0xFFFFFFFF), g.u32(i);
    Bytes d = cmapOf({{{3, 10}, g.b}});
    ASSERT_TRUE(t.unpack(0, d.data(), uint32_t(d.size())));
    // One entry for each code from 0 to 0x10FFFF.
    EXPECT_EQ(t.codes.size(), 0x110000u);
}

TEST(Cmap, PackWritesFormat4AndFormat12WhenNeeded) {
    TTCmapTable t;
    t.codes = {{0x41, 36}, {0x42, 37}, {0x50, 0}};
    const uint8_t* p = t.pack(0);
    ASSERT_TRUE(p);
    EXPECT_EQ(readUInt16(p + 2, 0), 1) << "one record";
    TTCmapTable back;
    // getSize gives the length of what pack has just produced, so it is read after the call.
    ASSERT_TRUE(back.unpack(0, p, uint32_t(t.getSize())));
    EXPECT_EQ(back.codes, (std::map<uint32_t, uint16_t>{{0x41, 36}, {0x42, 37}})) << "a lone code to glyph 0 is left out";
    t.codes[0x1F600] = 9;
    // The pointer is fetched anew because the codes changed. A code above 0xFFFF does not fit
    // format 4 and brings in a second record.
    p = t.pack(0);
    EXPECT_EQ(readUInt16(p + 2, 0), 2);
    // The second record starts at 4 + 8 = 12, with its platform there and its encoding at 14.
    EXPECT_EQ(readUInt16(p + 12, 0), 3);
    EXPECT_EQ(readUInt16(p + 14, 0), 10);
    ASSERT_TRUE(back.unpack(0, p, uint32_t(t.getSize())));
    EXPECT_EQ(back.codes[0x1F600], 9);
    EXPECT_EQ(back.codes[0x50], 0) << "format 12 keeps glyph 0 entries";
    TTCmapTable empty;
    EXPECT_EQ(errorCode([&] { empty.getData(); }), KPL_ERR_UNDEFINED);
}

TEST(Cmap, SubtableBuilders) {
    // Header fields read back from a built subtable; segCount is the real count, not the doubled
    // value in the bytes.
    struct Format4 {
        uint32_t segCount, length, searchRange, entrySelector, rangeShift;
        std::vector<std::array<int, 3>> segments;  // end, start, delta (the first few)
        bool truncated;
    };
    auto format4 = [](const std::map<uint32_t, uint16_t>& codes) {
        TTCmapTable t;
        t.codes = codes;
        std::vector<uint8_t> out;
        // Starts out true, so the builder has to clear it when nothing was cut.
        bool truncated = true;
        EXPECT_TRUE(t.buildFormat4Subtable(out, 0, truncated));
        Format4 f{};
        const uint8_t* p = out.data();
        EXPECT_EQ(readUInt16(p, 0), 4);
        f.length = readUInt16(p + 2, 0);
        EXPECT_EQ(f.length, out.size());
        f.segCount = readUInt16(p + 6, 0) / 2;
        f.searchRange = readUInt16(p + 8, 0), f.entrySelector = readUInt16(p + 10, 0), f.rangeShift = readUInt16(p + 12, 0);
        // With n segments the end codes start at 14, the start codes at 16 + 2n, the deltas at 16
        // + 4n and the range offsets at 16 + 6n.
        for (uint32_t i = 0; i < f.segCount && i < 3; ++i)
            f.segments.push_back({readUInt16(p + 14 + 2 * i, 0), readUInt16(p + 16 + 2 * f.segCount + 2 * i, 0),
                                  int16_t(readUInt16(p + 16 + 4 * f.segCount + 2 * i, 0))});
        const uint32_t last = f.segCount - 1;
        EXPECT_EQ(readUInt16(p + 14 + 2 * last, 0), 0xFFFF) << "the terminating segment";
        EXPECT_EQ(readUInt16(p + 16 + 6 * f.segCount - 2, 0), 1);
        // Zero range offsets mean that glyphs come from the deltas alone, with no glyph array
        // behind them.
        for (uint32_t i = 0; i < f.segCount; ++i) EXPECT_EQ(readUInt16(p + 16 + 6 * f.segCount + 2 * i, 0), 0);
        f.truncated = truncated;
        return f;
    };
    auto groups12 = [](const std::map<uint32_t, uint16_t>& codes, bool& needed) {
        TTCmapTable t;
        t.codes = codes;
        std::vector<uint8_t> out;
        EXPECT_TRUE(t.buildFormat12Subtable(out, 0, needed));
        EXPECT_EQ(readUInt16(out.data(), 0), 12);
        EXPECT_EQ(readUInt32(out.data() + 4, 0), out.size());
        const uint32_t n = readUInt32(out.data() + 12, 0);
        EXPECT_EQ(out.size(), 16 + 12 * n);
        return n;
    };
    bool needed = true;
    // An empty mapping: the terminating segment alone, and no group.
    Format4 e = format4({});
    EXPECT_EQ(e.segCount, 1u);
    EXPECT_EQ(e.length, 24u);
    EXPECT_EQ(e.searchRange, 2u);
    EXPECT_EQ(e.entrySelector, 0u);
    EXPECT_EQ(e.rangeShift, 0u);
    EXPECT_FALSE(e.truncated);
    EXPECT_EQ(groups12({}, needed), 0u);
    EXPECT_FALSE(needed);
    // A to Z on glyphs 36 to 61: one segment of delta -29, one group.
    std::map<uint32_t, uint16_t> az;
    for (uint32_t c = 0x41; c <= 0x5A; ++c) az[c] = uint16_t(36 + c - 0x41);
    Format4 a = format4(az);
    ASSERT_EQ(a.segCount, 2u);
    EXPECT_EQ(a.segments[0], (std::array<int, 3>{0x5A, 0x41, -29}));
    EXPECT_EQ(groups12(az, needed), 1u);
    // A lone code on glyph 0 is left to .notdef by format 4, not by format 12.
    EXPECT_EQ(format4({{0x20, 0}}).segCount, 1u);
    EXPECT_EQ(groups12({{0x20, 0}}, needed), 1u);
    // One run of two codes and the closing segment: the code on glyph 0 adds no segment of its
    // own.
    EXPECT_EQ(format4({{0x20, 0}, {0x21, 1}}).segCount, 2u);
    // Codes from 0xFFFF on: format 4 stops before them, format 12 asks to be written.
    EXPECT_EQ(format4({{0x41, 1}, {0xFFFF, 2}, {0x10000, 3}}).segCount, 2u);
    // 0x41 is one group; 0xFFFF and 0x10000 sit on glyphs 2 and 3 and join into another.
    EXPECT_EQ(groups12({{0x41, 1}, {0xFFFF, 2}, {0x10000, 3}}, needed), 2u);
    EXPECT_TRUE(needed);
    // Glyph indices do not wrap from 65535 to 0.
    EXPECT_EQ(format4({{0x41, 65535}, {0x42, 0}, {0x43, 1}}).segCount, 3u);
    EXPECT_EQ(groups12({{0x41, 65535}, {0x42, 0}}, needed), 2u);
    // 10,000 isolated codes: 10,001 segments cut to 8,189, the terminating one included.
    std::map<uint32_t, uint16_t> isolated;
    // Gaps between the codes stop them from merging, and glyphs start at 1 so that none is left
    // out as glyph 0.
    for (uint32_t i = 0; i < 10000; ++i) isolated[2 * i] = uint16_t(i + 1);
    Format4 big = format4(isolated);
    EXPECT_EQ(big.segCount, 8189u);
    // 16 + 8 * 8189 = 65528; one more segment would make 65536, which the 16-bit length cannot
    // hold.
    EXPECT_EQ(big.length, 65528u);
    EXPECT_TRUE(big.truncated);
    // The largest power of two not above 8189 is 4096 = 2^12, and searchRange is twice that.
    EXPECT_EQ(big.searchRange, 8192u);
    EXPECT_EQ(big.entrySelector, 12u);
    EXPECT_EQ(big.rangeShift, 2 * 8189u - 8192u);
}

TEST(Cmap, UnicodeAndCodePageRanges) {
    TTCmapTable t;
    uint32_t r1, r2, r3, r4, c1, c2;
    t.codes = {{0x41, 1}};
    t.computeUnicodeRanges(r1, r2, r3, r4);
    t.computeCodePageRanges(c1, c2);
    // Equality, not a mask: a lone Latin letter may set no other range bit.
    EXPECT_EQ(r1, 1u);
    EXPECT_EQ(c1 & 1u, 1u);
    t.codes = {{0x41, 1}, {0x400, 2}, {0x401, 3}};
    t.computeUnicodeRanges(r1, r2, r3, r4);
    EXPECT_TRUE(r1 & (1u << 9));
    EXPECT_FALSE(r1 & (1u << 7));
    t.codes = {{0x0E01, 1}};
    t.computeUnicodeRanges(r1, r2, r3, r4);
    t.computeCodePageRanges(c1, c2);
    EXPECT_TRUE(r1 & (1u << 24));
    EXPECT_TRUE(c1 & (1u << 16));
    t.codes = {{0x011E, 1}};
    t.computeCodePageRanges(c1, c2);
    EXPECT_TRUE(c1 & (1u << 4)) << "Turkish";
    t.codes = {{0x1F600, 1}};
    t.computeUnicodeRanges(r1, r2, r3, r4);
    // Bits 32 to 63 are in the second word, so bit 57 is its bit 25.
    EXPECT_TRUE(r2 & (1u << (57 - 32)));
}

TEST(CodePages, LegacyTablesHaveTheCodePagesRepertoires) {
    struct Case {
        LegacyCharMap map;
        size_t entries;
    } cases[] = {{LegacyCharMap::Wansung, 17176}, {LegacyCharMap::Big5, 13621}, {LegacyCharMap::PRC, 63488},
                 {LegacyCharMap::ShiftJIS, 7517}, {LegacyCharMap::MacRoman, 223}};
    for (const Case& c : cases) EXPECT_EQ(unicodeToLegacyCode(c.map).size(), c.entries) << int(c.map);
    auto code = [](LegacyCharMap m, uint32_t u) -> uint32_t {
        const auto& t = unicodeToLegacyCode(m);
        // Needs the table sorted by Unicode value, then by code. Pairing u with 0 lands on the
        // first entry for u, or on a later character when u has none, which the next line turns
        // into 0.
        auto it = std::lower_bound(t.begin(), t.end(), std::make_pair(u, 0u));
        return it != t.end() && it->first == u ? it->second : 0;
    };
    EXPECT_EQ(code(LegacyCharMap::Big5, 0x4E00), 0xA440u);
    EXPECT_EQ(code(LegacyCharMap::Big5, 0x2550), 0xF9F9u);
    EXPECT_EQ(code(LegacyCharMap::ShiftJIS, 0x3042), 0x82A0u);
    EXPECT_EQ(code(LegacyCharMap::ShiftJIS, 0x2116), 0xFA59u);
    EXPECT_EQ(code(LegacyCharMap::ShiftJIS, 0x00A5), 0u);
    EXPECT_EQ(code(LegacyCharMap::PRC, 0x0080), 0x81308130u);
    EXPECT_EQ(code(LegacyCharMap::PRC, 0x4E00), 0xD2BBu);
    EXPECT_EQ(code(LegacyCharMap::MacRoman, 0x00A0), 0xCAu);
}

TEST(CodePages, CJKCharactersMarkTheirCodePages) {
    // U+4E00 is listed twice because it has to set both bit 18 and bit 20.
    struct Case {
        uint32_t code, bit;
    } cases[] = {{0x3042, 17}, {0x4E00, 18}, {0xAC00, 19}, {0x4E00, 20}, {0x0416, 2}, {0x05D0, 5}};
    for (const Case& c : cases) {
        TTCmapTable t;
        t.codes = {{c.code, 1}};
        uint32_t r1, r2;
        t.computeCodePageRanges(r1, r2);
        EXPECT_TRUE(r1 & (1u << c.bit)) << std::hex << c.code << " bit " << std::dec << c.bit;
        EXPECT_FALSE(r1 & 1u) << "not Latin 1";
    }
}

}  // namespace
}  // namespace KPL::test
