// The PCL XL download of a TrueType view: the font header items and the
// character records.
#include <cstring>

#include "domfonttruetype.h"
#include "kplerror.h"

namespace KPL {

namespace {

// 65532 is a multiple of 4, so every piece of a split table starts at a 4-byte boundary within it.
constexpr uint32_t kPieceLimit = 0xFFFC;
constexpr uint32_t kAll = 0xFFFFFFFF;

// Only this 16-bit form has a byte order choice, because just two fields of the font header follow
// the stream's order. The 32-bit form below is always big-endian.
void put16(uint8_t* p, uint16_t v, bool little) {
    p[little ? 1 : 0] = uint8_t(v >> 8);
    p[little ? 0 : 1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Header bytes of character class 0, 1 and 2.
int32_t headerSize(int32_t charClass) { return charClass == 1 ? 10 : charClass == 2 ? 12 : 6; }

}  // namespace

// Collects the tables and the glyph count and cuts the data into items, which are written one per
// block. Unlike the PCL5 header, this one sends the font's own hmtx, hhea and maxp unchanged.
bool CFontHeaderWriteSegmentBlockEnumerator::initialise(const shared_ptr<IFontOpenTypeTableAccessor>& tables) {
    static const char* fn = "KPL::CFontHeaderWriteSegmentBlockEnumerator::init";
    m_accessor = tables;
    m_tables.clear();
    m_items.clear();
    m_totalLength = 0;
    // Stays in force on every early return, so a failed enumerator reports size -1 and writes
    // nothing.
    m_state = kFinished;
    if (!tables) return false;
    const uint32_t gdir = Font::makeTag("gdir");
    for (uint32_t tag : {Font::makeTag("cvt "), Font::makeTag("fpgm"), gdir, Font::makeTag("head"),
                         Font::makeTag("hhea"), Font::makeTag("hmtx"), Font::makeTag("maxp"), Font::makeTag("prep")}) {
        if (tag == gdir) {
            // Listed in the directory with length 0; the item loop below then produces no data
            // block for it.
            m_tables.push_back({gdir, 0, 0, 0});
            continue;
        }
        if (!tables->hasTable(tag)) continue;
        const uint32_t length = tables->getTableSize(tag, true);
        if (length == kAll) continue;
        m_tables.push_back({tag, tables->getTableChecksum(tag), 0, length});
        m_totalLength += length;
    }
    if (m_tables.empty()) {
        reportWarningMessage(fn, "FontHeaderWriteSegmentBlockEnumerator: no tables to enumerate over\n)");
        return false;
    }
    // The directory's offsets and the segment size are 32-bit.
    if (m_totalLength + 12 + 16 * m_tables.size() > 0xFFFFFFFFull) return false;
    // 32 bytes is the size of a version 1.0 maxp table. A shorter copy is unpacked with its real
    // length.
    uint8_t maxp[32] = {};
    const uint32_t copied = tables->hasTable(Font::makeTag("maxp"))
                                ? tables->tableCopy(maxp, sizeof maxp, Font::makeTag("maxp"), true)
                                : kAll;
    Font::TTMaxpTable table;
    if (copied == kAll || copied == 0 || !table.unpack(0, maxp, std::min<uint32_t>(copied, 32))) {
        reportWarningMessage(fn, "FontHeaderWriteSegmentBlockEnumerator: Could not load maxp table\n");
        return false;
    }
    m_numGlyphs = table.numGlyphs;
    // The first item is the header block, marked by offset -1: 8 bytes of font header, 6 of
    // segment header and 12 of directory header make 26, plus 16 per table. With eight tables it
    // is 154 bytes.
    m_items.push_back({int32_t(26 + 16 * m_tables.size()), -1, 0});
    for (size_t t = 0; t < m_tables.size(); ++t) {
        // A table of 70000 bytes becomes two items, 65532 bytes at offset 0 and 4468 at offset
        // 65532.
        for (uint32_t at = 0; at < m_tables[t].length; at += kPieceLimit)
            m_items.push_back({int32_t(std::min(kPieceLimit, m_tables[t].length - at)), int32_t(at), t});
    }
    m_state = kGT;
    m_item = 0;
    return true;
}

int32_t CFontHeaderWriteSegmentBlockEnumerator::getBlockSize() const {
    switch (m_state) {
        case kGT: return m_item < m_items.size() ? m_items[m_item].size : -1;
        case kGC: return 12;
        case kNull: return 6;
        default: return -1;
    }
}

// Writes the current block without moving on, so getBlockSize, writeBlock and nextBlock are meant
// to be called in that order for each block. The result is the byte count, 0 once finished and -1
// on failure.
int32_t CFontHeaderWriteSegmentBlockEnumerator::writeBlock(const shared_ptr<IOutputStream>& stream,
                                                           int32_t byteOrder) {
    if (m_state == kFinished) return 0;
    if (!stream) return -1;
    // Any value other than 1 means big-endian.
    const bool little = byteOrder == 1;
    if (m_state == kGC) {
        const uint8_t gc[12] = {'G', 'C', 0, 0, 0, 6, 0, 0, 0xFF, 0xFF, 0, 0};
        return stream->completeWrite(gc, 12) ? 12 : -1;
    }
    if (m_state == kNull) {
        const uint8_t null[6] = {0xFF, 0xFF, 0, 0, 0, 0};
        return stream->completeWrite(null, 6) ? 6 : -1;
    }
    if (m_item >= m_items.size()) return -1;
    const GTSegmentBlockItem& item = m_items[m_item];
    // Table data is copied as it stands; the byte order never applies to it.
    if (item.offset >= 0) {
        const TableEntry& t = m_tables[item.table];
        const uint32_t n = m_accessor->tableWrite(stream, t.tag, uint32_t(item.offset),
                                                  uint32_t(item.offset) + uint32_t(item.size), true);
        return n == kAll ? -1 : int32_t(n);
    }
    const uint32_t n = uint32_t(m_tables.size());
    uint8_t header[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    put16(header + 2, 0, little);
    put16(header + 6, m_numGlyphs, little);
    if (!stream->completeWrite(header, 8)) return -1;
    uint8_t segment[18] = {'G', 'T'};
    // The size covers the directory and all table data, although the data follows in later blocks.
    // The GT segment therefore spans blocks, and leaving one out would make this size wrong.
    put32(segment + 2, uint32_t(12 + 16 * n + m_totalLength));
    uint32_t power = 1, log = 0;
    while (power * 2 <= n) power *= 2, ++log;
    put32(segment + 6, 0x00010000);
    put16(segment + 10, uint16_t(n), false);
    put16(segment + 12, uint16_t(16 * power), false);
    put16(segment + 14, uint16_t(log), false);
    put16(segment + 16, uint16_t(16 * n - 16 * power), false);
    if (!stream->completeWrite(segment, 18)) return -1;
    // Offsets count from the start of the directory, and each table follows the one before without
    // padding, just as the items are sent. With eight tables the first offset is 140.
    uint32_t offset = 12 + 16 * n;
    for (const TableEntry& t : m_tables) {
        uint8_t record[16];
        put32(record, t.tag);
        put32(record + 4, t.checkSum);
        put32(record + 8, offset);
        put32(record + 12, t.length);
        if (!stream->completeWrite(record, 16)) return -1;
        offset += t.length;
    }
    // Must equal the size given to the first item in initialise.
    return int32_t(26 + 16 * n);
}

// Steps through the table items, then the GC segment, then the null segment. The false returned on
// leaving the null segment ends the loop.
bool CFontHeaderWriteSegmentBlockEnumerator::nextBlock() {
    switch (m_state) {
        case kGT:
            if (++m_item >= m_items.size()) {
                m_state = kGC;
                m_item = 0;
            }
            return true;
        case kGC:
            m_state = kNull;
            return true;
        case kNull:
            m_state = kFinished;
            return false;
        default:
            return true;
    }
}

// Gives the full record size for a character class. 100 bytes of glyph data take 106 bytes in
// class 0, 110 in class 1 and 112 in class 2.
int32_t CFontPCLXLTrueTypeGlyphAccessor::getCharDataSize(uint16_t glyph, int32_t charClass) const {
    if (!m_valid) return -1;
    const uint32_t length = m_glyphs->getGlyphDataSize(glyph);
    const int32_t header = headerSize(charClass);
    if (length == kAll) return header - 1;
    // The size field counts the glyph and all but the first two header bytes.
    if (uint64_t(length) + uint64_t(header - 2) > 0xFFFF) return -1;
    return header + int32_t(length);
}

// The unnamed parameter is ignored: character records are big-endian whatever the caller passes
// there.
int32_t CFontPCLXLTrueTypeGlyphAccessor::writeChar(const shared_ptr<IOutputStream>& stream, uint16_t glyph, int32_t,
                                                   int32_t charClass) {
    if (!m_valid || !stream) return -1;
    const uint32_t length = m_glyphs->getGlyphDataSize(glyph);
    const int32_t header = headerSize(charClass);
    if (length == kAll) return 0;
    if (uint64_t(length) + uint64_t(header - 2) > 0xFFFF) return -1;
    // An unknown class is written as 0, in line with headerSize, which gives it the 6-byte header.
    uint8_t bytes[12] = {1, uint8_t(charClass == 1 || charClass == 2 ? charClass : 0)};
    uint8_t* p = bytes + 2;
    if (charClass == 1 || charClass == 2) {
        // These metrics are constants, the same for every glyph, and are not read from the font.
        put16(p, 48, false), p += 2;   // left side bearing
        put16(p, 128, false), p += 2;  // advance width
        if (charClass == 2) put16(p, 10, false), p += 2;
    }
    // p now stands behind the optional metrics, at byte 2, 6 or 8 for class 0, 1 or 2. For 100
    // bytes of glyph data in class 2 the field holds 110.
    put16(p, uint16_t(length + uint32_t(header - 2)), false);
    put16(p + 2, glyph, false);
    if (!stream->completeWrite(bytes, uint32_t(header))) return -1;
    const uint32_t written = m_glyphs->glyphDataWrite(stream, glyph);
    if (written == kAll || (written == 0 && length != 0)) return 0;
    return header + int32_t(written);
}

bool CFontPCLXLTrueTypeGlyphAccessor::getComponentGlyphs(uint16_t glyph, shared_ptr<IDOMGlyphIDEnumerator>& out) const {
    if (!m_valid) return false;
    try {
        out = m_glyphs->getComponentGlyphs(glyph);
    } catch (const IKPLError& e) {
        // A panic must reach the caller; other library errors only mean that no component list is
        // available.
        if (isPanic(e)) throw;
        return false;
    }
    return bool(out);
}

}  // namespace KPL
