// The PCL5 download of a TrueType view: the font header of format 15 or 16
// laid out in blocks, the character descriptors and the checksums.
#include <algorithm>
#include <cstring>

#include "domfonttruetype.h"
#include "kplerror.h"

namespace KPL {

namespace {

// Returned by the table and glyph accessors in place of a size or byte count when there is none,
// so it has to be tested before any arithmetic on the value.
constexpr uint32_t kAll = 0xFFFFFFFF;

// Appends high byte first, the order used for every multi-byte field built in this file, whatever
// the host's byte order.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// Builds the fixed 72-byte descriptor that opens every block. Only the format, the font type and
// the symbol set vary; the other values are the same for every font. The first field states the
// length, and writeBlock counts on it too (72 plus a 2-byte trailer is 74), so a field added or
// removed here must change both.
std::vector<uint8_t> descriptor(int32_t format, uint16_t symbolSet) {
    std::vector<uint8_t> d;
    put16(d, 72);
    d.push_back(uint8_t(format));
    d.push_back(format == 16 ? 3 : 2);  // font type
    d.push_back(3), d.push_back(0);     // style MSB, reserved
    put16(d, 0), put16(d, 2404), put16(d, 2503);
    d.push_back(0), d.push_back(1);  // orientation, spacing
    put16(d, symbolSet), put16(d, 500), put16(d, 0), put16(d, 0);
    for (uint8_t v : {0x00, 0xE0, 0x00, 0xFE, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}) d.push_back(v);
    put16(d, 2449), put16(d, 572), put16(d, 0), put16(d, 255);
    d.push_back(0), d.push_back(0);
    put16(d, 1333), put32(d, 0);
    // The name field is exactly 16 bytes, six letters and ten spaces; another length would shift
    // the fields behind it.
    for (char c : std::string("TTFont          ")) d.push_back(uint8_t(c));
    // The double cast keeps the two's complement pattern of the negative value: -409 is sent as
    // 0xFE67.
    put16(d, 2048), put16(d, uint16_t(int16_t(-409))), put16(d, 102);
    d.push_back(1), d.push_back(0);
    return d;
}

}  // namespace

// Passes data through while adding up the bytes from position m_start onwards, modulo 256. The
// position runs on across calls, so the start may fall inside a buffer: with a start of 4 and a
// first write of 8 bytes, bytes 4 to 7 are summed.
int32_t ChecksummingOutputStream::write(const void* buffer, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i, ++m_count)
        if (int64_t(m_count) >= m_start) m_sum = uint8_t(m_sum + p[i]);
    return m_stream ? m_stream->write(buffer, length) : -1;
}

// Plans the whole download without writing any of it: it chooses the tables, then lays out every
// item as pieces in blocks. writeBlock later produces the bytes from that plan. A null accessor
// leaves the block list empty, so firstBlock returns false.
bool CFontPCL5WriteSegmentBlockEnumerator::initialise(const shared_ptr<IFontOpenTypeTableAccessor>& tables,
                                                      uint16_t symbolSet, int32_t format) {
    m_accessor = tables;
    m_symbolSet = symbolSet;
    m_format = format == 16 ? 16 : 15;
    // Format 15 has 16-bit segment sizes, so its payload is split at 65535 bytes. Format 16 has
    // 32-bit sizes and in practice stays in one block.
    m_capacity = m_format == 16 ? 2147483647 : 65535;
    m_tables.clear();
    m_blocks.clear();
    m_current = 0;
    if (!tables) return false;
    const uint32_t gdir = Font::makeTag("gdir"), hmtx = Font::makeTag("hmtx");
    // The tags are in ascending order, as a TrueType table directory requires. Keep that order
    // when adding one.
    for (uint32_t tag : {Font::makeTag("cvt "), Font::makeTag("fpgm"), gdir, Font::makeTag("head"),
                         Font::makeTag("hhea"), hmtx, Font::makeTag("maxp"), Font::makeTag("prep")}) {
        if (tag == gdir) {
            // The empty table gets a directory entry but no piece, because append places nothing
            // for size 0.
            m_tables.push_back({gdir, 0, 0});
        } else if (tag == hmtx) {
            // The font's own metrics are not sent. The checksum 0 is right for the substitute,
            // since a table of zero bytes sums to 0.
            m_tables.push_back({hmtx, 0, 514});  // one long metric and 255 bearings, all 0
        } else if (tables->hasTable(tag)) {
            const uint32_t length = tables->getTableSize(tag, true);
            if (length != kAll) m_tables.push_back({tag, tables->getTableChecksum(tag), length});
        }
    }
    // 12 bytes of directory header plus 16 per table: eight tables give 140. It must be computed
    // after the table list is complete.
    const int64_t directory = 12 + 16 * int64_t(m_tables.size());
    if (m_format == 16) {
        append(0, 1, 6), append(0, 2, 8), append(1, 4, 6);
    } else {
        append(1, 3, 4);
    }
    append(1, 5, directory);
    for (const TableEntry& t : m_tables) append(1, 6, t.length, t.tag);
    if (m_format == 16)
        append(3, 11, 6);
    else
        append(3, 10, 4);
    return true;
}

// Places an item in the last block and splits it over new blocks when it doesn't fit. With 100
// bytes used in format 15, a table of 70000 bytes gives a piece of 65435 at offset 0 and one of
// 4565 at offset 65435 in the next block.
void CFontPCL5WriteSegmentBlockEnumerator::append(int32_t kind, int32_t type, int64_t size, uint32_t tag) {
    int64_t offset = 0;
    auto place = [&](int64_t n) {
        BlockEntry& block = m_blocks.back();
        auto group = std::find_if(block.groups.begin(), block.groups.end(), [&](const Group& g) { return g.kind == kind; });
        if (group == block.groups.end()) {
            block.groups.push_back(Group{kind, 0, 0, {}});
            // The push_back may have moved the storage, so the iterator is taken anew.
            group = block.groups.end() - 1;
        }
        group->pieces.push_back({type, int32_t(n), int32_t(offset), tag});
        group->bytes += n;
        if (type == 6) group->tableBytes += n;
        block.used += n;
        offset += n;
    };
    int64_t room = m_blocks.empty() ? 0 : m_blocks.back().capacity - m_blocks.back().used;
    while (room < size) {
        if (room > 0) {
            place(room);
            size -= room;
        } else {
            // Reached only when no block exists yet or the last is exactly full, so no empty block
            // is left behind.
            m_blocks.push_back(BlockEntry{0, m_capacity, {}});
        }
        room = m_blocks.back().capacity - m_blocks.back().used;
    }
    if (size > 0) place(size);
}

int32_t CFontPCL5WriteSegmentBlockEnumerator::getBlockSize() const {
    if (!isValid()) return -1;
    const int64_t size = m_blocks[m_current].used + 74;
    return size > 2147483647 ? -1 : int32_t(size);
}

bool CFontPCL5WriteSegmentBlockEnumerator::firstBlock() {
    m_current = 0;
    return !m_blocks.empty();
}

// Stops one past the last block and stays there, so repeated calls keep returning false until
// firstBlock rewinds.
bool CFontPCL5WriteSegmentBlockEnumerator::nextBlock() {
    if (m_current >= m_blocks.size()) return false;
    return ++m_current < m_blocks.size();
}

// Produces the bytes of one piece. Small items are built whole and then cut to the piece's offset
// and size, so a split needs no special case; other tables are streamed directly by range.
bool CFontPCL5WriteSegmentBlockEnumerator::writePiece(IOutputStream& out, const Group& group, const Piece& piece) {
    std::vector<uint8_t> bytes;
    switch (piece.type) {
        case 1: case 4: case 8: case 11: case 0: case 3: case 7: case 10: {
            static const uint16_t ids[4] = {0x4343, 0x4754, 0x4743, 0xFFFF};
            const bool wide = piece.type == 1 || piece.type == 4 || piece.type == 8 || piece.type == 11;
            const int64_t header = wide ? 6 : 4;
            // A segment's size leaves out its own header and counts only what this block holds of
            // the group. The closing null segment always states 0.
            const int64_t size = group.kind == 3 ? 0 : std::max<int64_t>(0, group.bytes - header);
            put16(bytes, ids[group.kind & 3]);
            if (wide)
                put32(bytes, uint32_t(size));
            else
                put16(bytes, uint16_t(size));
            break;
        }
        case 2:
            bytes = {0, 0, 0, 0, 0xC0, 0x40, 0x00, 0x06};
            break;
        case 9:
            bytes = {0, 0, 0xFF, 0xFF, 0, 0};
            break;
        case 5: {
            const uint32_t n = uint32_t(m_tables.size());
            // The directory's search fields use the largest power of two not above n. For six
            // tables power is 4 and log is 2, which gives 64, 2 and 32.
            uint32_t power = 1, log = 0;
            while (power * 2 <= n) power *= 2, ++log;
            put32(bytes, 0x00010000);
            put16(bytes, uint16_t(n)), put16(bytes, uint16_t(16 * power)), put16(bytes, uint16_t(log));
            put16(bytes, uint16_t(16 * n - 16 * power));
            uint32_t offset = 12 + 16 * n;
            for (const TableEntry& t : m_tables) {
                put32(bytes, t.tag), put32(bytes, t.checkSum), put32(bytes, offset), put32(bytes, t.length);
                offset += t.length;
            }
            break;
        }
        case 6: {
            const uint32_t hhea = Font::makeTag("hhea"), maxp = Font::makeTag("maxp");
            if (piece.tag == Font::makeTag("gdir")) return true;
            if (piece.tag == Font::makeTag("hmtx")) {
                bytes.assign(514, 0);
            } else if (piece.tag == hhea || piece.tag == maxp) {
                const uint32_t size = m_accessor->getTableSize(piece.tag, true);
                // The upper bound of 1 MiB keeps a bad table size from causing a huge allocation.
                if (size == kAll || size == 0 || size > (1u << 20)) return false;
                std::vector<uint8_t> raw(size);
                const uint32_t copied = m_accessor->tableCopy(raw.data(), size, piece.tag, true);
                if (copied == kAll) return false;
                if (piece.tag == hhea) {
                    Font::TTHheaTable table;
                    if (copied < 36 || !table.unpack(0, raw.data(), 36)) return false;
                    // Has to agree with the substitute hmtx, which holds one long metric.
                    table.numberOfHMetrics = 1;
                    const uint8_t* packed = table.pack(0);
                    if (!packed) return false;
                    bytes.assign(packed, packed + 36);
                } else {
                    Font::TTMaxpTable table;
                    if (!table.unpack(0, raw.data(), std::min<uint32_t>(copied, 32))) return false;
                    table.numGlyphs = 255;
                    const uint8_t* packed = table.pack(0);
                    const int32_t n = table.getSize();
                    if (!packed || n <= 0) return false;
                    bytes.assign(packed, packed + n);
                }
            } else {
                const uint32_t n = m_accessor->tableWrite(shared_ptr<IOutputStream>(&out), piece.tag,
                                                          uint32_t(piece.offset), uint32_t(piece.offset + piece.size), true);
                // A short count fails the block, since the sizes already written would no longer
                // match the data.
                return n == uint32_t(piece.size);
            }
            break;
        }
        default:
            return true;
    }
    // The piece's slice of the item, zero-filled up to its listed size.
    if (bytes.size() < size_t(piece.offset) + size_t(piece.size)) bytes.resize(size_t(piece.offset) + size_t(piece.size), 0);
    return out.completeWrite(bytes.data() + piece.offset, uint32_t(piece.size));
}

int32_t CFontPCL5WriteSegmentBlockEnumerator::writeBlock(const shared_ptr<IOutputStream>& stream, int32_t) {
    if (!isValid() || !stream) return -1;
    const BlockEntry& block = m_blocks[m_current];
    if (block.used + 74 > 2147483647) return -1;
    shared_ptr<ChecksummingOutputStream> sum = makeObject<ChecksummingOutputStream>();
    // The sum starts at byte 64, so it covers the last 8 bytes of the descriptor and all segment
    // data.
    sum->setStream(stream, 64);
    const std::vector<uint8_t> d = descriptor(m_format, m_symbolSet);
    if (!sum->completeWrite(d.data(), uint32_t(d.size()))) return -1;
    for (const Group& group : block.groups)
        for (const Piece& piece : group.pieces)
            if (!writePiece(*sum, group, piece)) return -1;
    const uint8_t trailer[2] = {0, sum->getChecksum()};
    // Written to the stream itself, past the summing wrapper, as the checksum doesn't cover
    // itself.
    if (!stream->completeWrite(trailer, 2)) return -1;
    return int32_t(block.used + 74);
}

int32_t CFontPCL5TrueTypeGlyphAccessor::getCharDataSize(uint16_t glyph) const {
    if (!m_valid) return -1;
    const uint32_t length = m_glyphs->getGlyphDataSize(glyph);
    if (length == kAll) return 9;
    // The character data size field holds the glyph and 4 bytes.
    if (uint64_t(length) + 4 > 0xFFFF) return -1;
    // 8 header bytes and a 2-byte trailer surround the glyph, so 100 bytes of glyph data make 110.
    return int32_t(length) + 10;
}

int32_t CFontPCL5TrueTypeGlyphAccessor::writeChar(const shared_ptr<IOutputStream>& stream, uint16_t glyph) {
    if (!m_valid || !stream) return -1;
    const uint32_t length = m_glyphs->getGlyphDataSize(glyph);
    if (length == kAll) return 0;
    if (uint64_t(length) + 4 > 0xFFFF) return -1;
    shared_ptr<ChecksummingOutputStream> sum = makeObject<ChecksummingOutputStream>();
    // The sum starts at byte 4, the size field, leaving out the four descriptor bytes before it.
    sum->setStream(stream, 4);
    const uint8_t header[8] = {0x0F, 0x00, 0x02, 0x0F, uint8_t((length + 4) >> 8), uint8_t(length + 4),
                               uint8_t(glyph >> 8), uint8_t(glyph)};
    if (!sum->completeWrite(header, 8)) return -1;
    const uint32_t written = m_glyphs->glyphDataWrite(sum, glyph);
    // The header has already promised length bytes, so a different count ends the character
    // without a trailer.
    if (written == kAll || written != length) return 0;
    const uint8_t trailer[2] = {0, sum->getChecksum()};
    if (!stream->completeWrite(trailer, 2)) return -1;
    return int32_t(length) + 10;
}

bool CFontPCL5TrueTypeGlyphAccessor::getComponentGlyphs(uint16_t glyph, shared_ptr<IDOMGlyphIDEnumerator>& out) const {
    if (!m_valid) return false;
    try {
        out = m_glyphs->getComponentGlyphs(glyph);
    } catch (const IKPLError& e) {
        // Ordinary library errors become a false result, but a panic is passed on to the caller.
        if (isPanic(e)) throw;
        return false;
    }
    return bool(out);
}

}  // namespace KPL
