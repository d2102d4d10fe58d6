/*
 * Reads the table directory of an sfnt program held in memory, copies the tables that lie inside
 * the data into objects of their own, and mends those objects so that they agree with one another.
 * The constructor drives it: it walks the directory, hands records to makeTable, fills m_tables
 * and runs the four repairs, which look tables up by tag and change or replace them. A caller can
 * ask listsTable about required tables first, then takes tables out through removeTable, which
 * passes ownership on. No repair runs after construction.
 */
#include "domdvfontsfnts.h"

#include <algorithm>

#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;
using namespace KPL::Font;

namespace {

constexpr const char* kPlace = "tuln\\domdv\\domdvfontsfnts";
constexpr uint32_t kHead = makeTag("head"), kMaxp = makeTag("maxp"), kHhea = makeTag("hhea"), kHmtx = makeTag("hmtx"),
                   kLoca = makeTag("loca"), kGlyf = makeTag("glyf");

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

uint16_t u16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The offset is tested first so that the subtraction cannot wrap. With size 100, offset 96 and
// length 8 the answer is no, since 8 exceeds the 4 bytes left.
bool inside(size_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

// The bytes of a table object (blobs, and the kinds that pack).
const uint8_t* bytesOf(TTTable& t, uint32_t& length) {
    const int32_t n = t.getSize();
    const uint8_t* p = n > 0 ? t.getData() : nullptr;
    length = p ? uint32_t(n) : 0;
    return p;
}

// The loca entries its length holds (short offsets for format 0, long for any other).
uint32_t locaEntries(TTTable& loca, const TTHeadTable& head) {
    const int32_t n = loca.getSize();
    return n <= 0 ? 0 : uint32_t(n) / (head.indexToLocFormat == 0 ? 2 : 4);
}

}  // namespace

uint32_t CDomDvUnpackedSfnts::tagValue(const char* tag) {
    if (!tag) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | (tag[i] ? uint8_t(tag[i]) : 0);
    return v;
}

uint32_t CDomDvUnpackedSfnts::firstFontOffset(const uint8_t* data, size_t size) {
    // Sixteen bytes cover the tag, the version, the font count at 8 and the first offset at 12.
    // That offset is returned unchecked; listsTable and the constructor test it.
    if (!data || size < 16 || u32(data) != makeTag("ttcf") || u32(data + 8) == 0) return 0;
    return u32(data + 12);
}

bool CDomDvUnpackedSfnts::listsTable(const uint8_t* data, size_t size, uint32_t start, uint32_t tag) {
    if (!data || !inside(size, start, 12)) return false;
    const uint16_t count = u16(data + start + 4);
    for (uint32_t i = 0; i < count; ++i) {
        // Records of 16 bytes follow a 12-byte header. The sum is 64-bit so that a start near the
        // top of the 32-bit range cannot wrap to the front of the data.
        const uint64_t at = uint64_t(start) + 12 + 16 * uint64_t(i);
        if (!inside(size, at, 16)) return false;
        if (u32(data + at) == tag) return true;
    }
    return false;
}

std::unique_ptr<TTTable> CDomDvUnpackedSfnts::makeTable(const uint8_t* data, size_t size, const TableRecord& record) {
    if (!data) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A table the data cannot hold is left out, as a damaged one would be.
    if (!inside(size, record.offset, record.length)) return nullptr;
    const uint8_t* bytes = data + record.offset;
    std::unique_ptr<TTTable> table;
    if (record.tag == kHead) table = std::make_unique<TTHeadTable>();
    else if (record.tag == kMaxp) table = std::make_unique<TTMaxpTable>();
    else if (record.tag == kHhea) table = std::make_unique<TTHheaTable>();
    if (table) {
        // A table that does not unpack keeps zero fields; the repairs and the measures judge them.
        table->unpack(0, bytes, record.length);
        return table;
    }
    auto blob = std::make_unique<TTBlobTable>(record.tag, record.length);
    // A record of length 0 still becomes a blob, which is how an empty glyf reaches fixEmptyGlyf.
    if (record.length > 0) blob->unpack(0, bytes, record.length);
    return blob;
}

CDomDvUnpackedSfnts::CDomDvUnpackedSfnts(const uint8_t* data, size_t size, uint32_t start) {
    if (!data) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!inside(size, start, 12)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const uint8_t* header = data + start;
    const uint32_t version = u32(header);
    if (version != 0x00010000 && version != makeTag("OTTO") && version != makeTag("true") &&
        version != tagValue("type1"))
        fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const uint16_t count = u16(header + 4);
    // Records may point at the same bytes many times over: what they copy is bounded by the program's size.
    uint64_t copied = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = uint64_t(start) + 12 + 16 * uint64_t(i);
        // Unlike in listsTable, a directory cut short is an error here, even when the tables
        // needed came earlier.
        if (!inside(size, at, 16)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
        const uint8_t* r = data + at;
        const TableRecord record{u32(r), u32(r + 4), u32(r + 8), u32(r + 12)};
        // A record over the limit is skipped, not fatal, and later smaller ones may still fit:
        // 1000 bytes of data allow 2000 bytes of copies. Only tables actually made count towards
        // the total.
        if (copied + record.length > 2 * uint64_t(size)) continue;
        if (std::unique_ptr<TTTable> t = makeTable(data, size, record)) {
            copied += record.length;
            m_tables.push_back(std::move(t));
        }
    }
    // The order matters. The glyph count comes first because the metrics and instruction repairs
    // both read it, and an empty glyf is filled before its glyphs are scanned. A font without
    // loca, as CFF fonts usually are, fails at the first repair.
    fixGlyphCount();
    fixHorizontalMetrics();
    fixEmptyGlyf();
    fixMaxInstructionSize();
}

CDomDvUnpackedSfnts::~CDomDvUnpackedSfnts() = default;

std::vector<TTTable*> CDomDvUnpackedSfnts::getTables() const {
    std::vector<TTTable*> out;
    for (const auto& t : m_tables) out.push_back(t.get());
    return out;
}

TTTable* CDomDvUnpackedSfnts::find(uint32_t tag) const {
    for (const auto& t : m_tables)
        if (t->getTag() == tag) return t.get();
    return nullptr;
}

std::unique_ptr<TTTable> CDomDvUnpackedSfnts::removeTable(uint32_t tag) {
    for (auto it = m_tables.begin(); it != m_tables.end(); ++it)
        if ((*it)->getTag() == tag) {
            std::unique_ptr<TTTable> t = std::move(*it);
            m_tables.erase(it);
            return t;
        }
    fail(KPL_ERR_UNDEFINED, __LINE__);
}

std::unique_ptr<TTTable> CDomDvUnpackedSfnts::removeTable(const TTTable* table) {
    for (auto it = m_tables.begin(); it != m_tables.end(); ++it)
        if (it->get() == table) {
            std::unique_ptr<TTTable> t = std::move(*it);
            m_tables.erase(it);
            return t;
        }
    fail(KPL_ERR_UNDEFINED, __LINE__);
}

// The tag must already be present, or removeTable throws. The old table is destroyed here, so
// pointers into its bytes die with it, and the new one goes to the end of the list.
void CDomDvUnpackedSfnts::replace(uint32_t tag, std::unique_ptr<TTTable> table) {
    removeTable(tag);
    m_tables.push_back(std::move(table));
}

void CDomDvUnpackedSfnts::fixGlyphCount() {
    TTTable* head = find(kHead);
    TTTable* maxp = find(kMaxp);
    TTTable* loca = find(kLoca);
    if (!head || !maxp || !loca) fail(KPL_ERR_UNDEFINED, __LINE__);
    auto* h = dynamic_cast<TTHeadTable*>(head);
    auto* m = dynamic_cast<TTMaxpTable*>(maxp);
    if (!h || !m || !dynamic_cast<TTBlobTable*>(loca)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    // Counted in 32 bits: a loca of 65536 entries or more holds every glyph a maxp can count.
    const uint32_t entries = locaEntries(*loca, *h);
    // Not even one offset: no glyph can be located.
    if (entries == 0) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    // Each glyph needs its own offset and the next one, so n entries locate n - 1 glyphs: with 10
    // entries a count of 12 becomes 9. Entries are at most 65535 in this branch, so the cast loses
    // nothing.
    if (entries < uint32_t(m->numGlyphs) + 1) m->numGlyphs = uint16_t(entries - 1);
}

void CDomDvUnpackedSfnts::fixHorizontalMetrics() {
    TTTable* hhea = find(kHhea);
    TTTable* hmtx = find(kHmtx);
    TTTable* maxp = find(kMaxp);
    if (!hhea || !hmtx || !maxp) fail(KPL_ERR_UNDEFINED, __LINE__);
    auto* hh = dynamic_cast<TTHheaTable*>(hhea);
    auto* m = dynamic_cast<TTMaxpTable*>(maxp);
    if (!hh || !m) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    uint32_t length = 0;
    const uint8_t* bytes = bytesOf(*hmtx, length);
    const int64_t lsbCount = (int64_t(length) - 4 * int64_t(hh->numberOfHMetrics)) / 2;
    if (lsbCount < 0) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const uint32_t glyphs = m->numGlyphs;
    const uint32_t longMetrics = std::min<uint32_t>(hh->numberOfHMetrics, glyphs);
    // With 5 long metrics, 8 glyphs and 22 bytes there is 1 bearing where 3 are needed, so the
    // table is rebuilt with that one and two zeros.
    if (longMetrics == hh->numberOfHMetrics && lsbCount >= int64_t(glyphs - longMetrics)) return;
    if (!bytes) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const uint32_t oldLongMetrics = hh->numberOfHMetrics;
    hh->numberOfHMetrics = uint16_t(longMetrics);
    // Side bearings only as far as the glyph count needs them; the missing ones are 0.
    const uint32_t bearings = glyphs - longMetrics;
    const uint32_t kept = uint32_t(std::min<int64_t>(lsbCount, bearings));
    auto rebuilt = std::make_unique<TTHmtxTable>(longMetrics, bearings);
    for (uint32_t i = 0; i < longMetrics; ++i)
        rebuilt->metrics[i] = {u16(bytes + 4 * i), int16_t(u16(bytes + 4 * i + 2))};
    const uint8_t* after = bytes + 4 * size_t(oldLongMetrics);
    for (uint32_t i = 0; i < kept; ++i) rebuilt->bearings[i] = int16_t(u16(after + 2 * i));
    rebuilt->pack(0);
    // Comes last because bytes still points into the old hmtx, which replace destroys.
    replace(kHmtx, std::move(rebuilt));
}

void CDomDvUnpackedSfnts::fixEmptyGlyf() {
    TTTable* glyf = find(kGlyf);
    if (!glyf) return;
    if (glyf->getSize() > 0) return;
    // One empty glyph header.
    replace(kGlyf, std::make_unique<TTBlobTable>(kGlyf, 10));
}

void CDomDvUnpackedSfnts::fixMaxInstructionSize() {
    TTTable* head = find(kHead);
    TTTable* maxp = find(kMaxp);
    TTTable* loca = find(kLoca);
    if (!head || !maxp || !loca) fail(KPL_ERR_UNDEFINED, __LINE__);
    TTTable* glyf = find(kGlyf);
    auto* h = dynamic_cast<TTHeadTable*>(head);
    auto* m = dynamic_cast<TTMaxpTable*>(maxp);
    if (!glyf || !h || !m || !dynamic_cast<TTBlobTable*>(loca)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    uint32_t locaLength = 0, glyfLength = 0;
    const uint8_t* offsets = bytesOf(*loca, locaLength);
    const uint8_t* glyphs = bytesOf(*glyf, glyfLength);
    const bool shortOffsets = h->indexToLocFormat == 0;
    const uint32_t count = std::min<uint32_t>(uint32_t(m->numGlyphs) + 1, locaEntries(*loca, *h));
    if (count < 2 || !offsets) return;
    auto offset = [&](uint32_t i) { return shortOffsets ? uint32_t(u16(offsets + 2 * i)) * 2 : u32(offsets + 4 * i); };
    uint32_t largest = 0;
    uint32_t current = offset(0);
    for (uint32_t i = 1; i < count; ++i) {
        const uint32_t next = offset(i);
        if (next != current) {
            // Offsets that run backwards or past glyf end the scan quietly; the largest value
            // found so far still counts.
            if (next < current || uint64_t(glyfLength) < uint64_t(current) + 2) break;
            const int16_t contours = int16_t(u16(glyphs + current));
            // Composite glyphs have a negative contour count and no instruction length at this
            // place, so they are passed over.
            if (contours > 0) {
                // The instruction length follows the 10-byte header and one 2-byte end point per
                // contour: a glyph at 100 with 2 contours has it at 114, and glyf must reach 116.
                const uint64_t at = uint64_t(current) + 10 + 2 * uint64_t(contours);
                if (uint64_t(glyfLength) < at + 2) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
                largest = std::max<uint32_t>(largest, u16(glyphs + at));
            }
        }
        current = next;
    }
    if (largest > m->maxSizeOfInstructions) m->maxSizeOfInstructions = uint16_t(largest);
}

}  // namespace TulnOrvo
