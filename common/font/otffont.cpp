/*
 * Collects table objects in tag order and writes them out as one sfnt font file. Adding a table
 * keeps the list sorted and free of repeated tags, so the write can walk it once for the directory
 * and once more for the data. Checksums, offsets and the head adjustment are worked out before the
 * stream is opened, since the directory precedes the data it describes. A filled directory marks
 * the packager as used and blocks another write.
 */
#include "otffont.h"

#include "kplbytes.h"
#include "kplerror.h"
#include "kplstream.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common/font/otffont";
}

void COTFPackager::addTable(std::unique_ptr<Font::TTTable> table) {
    if (!table) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    Font::CFontSignature sig;
    if (!table->getSignature(sig)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint32_t tag = sig.tag;
    if (tag == Font::makeTag("head")) {
        auto* head = dynamic_cast<Font::TTHeadTable*>(table.get());
        if (!head) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        head->checkSumAdjustment = 0;
    }
    // The default position is the end. As the list is sorted, a repeated tag is met before any
    // larger one, so stopping at the first larger tag misses no duplicate.
    size_t at = m_tables.size();
    for (size_t i = 0; i < m_tables.size(); ++i) {
        Font::CFontSignature other;
        if (!m_tables[i] || !m_tables[i]->getSignature(other)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        if (other.tag == tag) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        if (other.tag > tag) {
            at = i;
            break;
        }
    }
    if (tag == Font::makeTag("CFF ")) m_cff = true;
    m_tables.insert(m_tables.begin() + std::ptrdiff_t(at), std::move(table));
}

void COTFPackager::write(const shared_ptr<IOutputStream>& stream) {
    if (!stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!m_directory.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint16_t n = uint16_t(m_tables.size());
    // Finds the largest power of two not above n and its exponent: 10 tables give 8 and 3, hence
    // searchRange 128 and rangeShift 160 - 128 = 32.
    uint16_t power = 1, selector = 0;
    while (n > 0 && uint32_t(power) * 2 <= n) power = uint16_t(power * 2), ++selector;
    m_offsetTable.sfntVersion = m_cff ? 0x4F54544F : 0x00010000;
    m_offsetTable.numTables = n;
    m_offsetTable.searchRange = n ? uint16_t(16 * power) : 0;
    m_offsetTable.entrySelector = n ? selector : 0;
    m_offsetTable.rangeShift = uint16_t(n * 16 - m_offsetTable.searchRange);
    uint8_t* o = m_offsetTable.image;
    writeUInt32(o, m_offsetTable.sfntVersion, 0);
    writeUInt16(o + 4, n, 0);
    writeUInt16(o + 6, m_offsetTable.searchRange, 0);
    writeUInt16(o + 8, m_offsetTable.entrySelector, 0);
    writeUInt16(o + 10, m_offsetTable.rangeShift, 0);

    uint64_t offset = 12 + 16 * uint64_t(n);
    Font::TTHeadTable* head = nullptr;
    for (const auto& table : m_tables) {
        Font::CFontSignature sig;
        if (!table || !table->getSignature(sig)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        if (sig.tag == Font::makeTag("head")) {
            head = dynamic_cast<Font::TTHeadTable*>(table.get());
            if (!head) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
            // The sfnt format defines the checksum of head with this field at zero, so it is
            // cleared before getChecksum.
            head->checkSumAdjustment = 0;
        }
        DirectoryRecord rec;
        rec.tag = sig.tag;
        rec.checksum = table->getChecksum();
        const int32_t size = table->getSize();
        rec.length = size < 0 ? 0 : uint32_t(size);
        if (offset > 0xFFFFFFFFu) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        rec.offset = uint32_t(offset);
        // The record keeps the true length while the next offset is rounded up to 4: length 54
        // advances it by 56. No padding is written here, so the table's own write has to supply
        // it.
        offset += (uint64_t(rec.length) + 3) & ~uint64_t(3);
        writeUInt32(rec.image, rec.tag, 0);
        writeUInt32(rec.image + 4, rec.checksum, 0);
        writeUInt32(rec.image + 8, rec.offset, 0);
        writeUInt32(rec.image + 12, rec.length, 0);
        m_directory.push_back(rec);
    }
    if (head) {
        uint32_t sum = Font::sfntChecksum(m_offsetTable.image, 12);
        for (const DirectoryRecord& rec : m_directory) sum += Font::sfntChecksum(rec.image, 16) + rec.checksum;
        // The subtraction wraps modulo 2^32. The directory entry of head keeps the checksum taken
        // with a zero field.
        head->checkSumAdjustment = 0xB1B0AFBA - sum;
    }
    stream->open();
    if (!stream->completeWrite(m_offsetTable.image, 12)) throwKPLError(KPL_ERR_WRITE, kPlace, __LINE__);
    for (const DirectoryRecord& rec : m_directory)
        if (!stream->completeWrite(rec.image, 16)) throwKPLError(KPL_ERR_WRITE, kPlace, __LINE__);
    for (const auto& table : m_tables)
        if (!table->write(stream)) throwKPLError(KPL_ERR_WRITE, kPlace, __LINE__);
    stream->close();
}

}  // namespace KPL
