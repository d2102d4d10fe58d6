// Writing a whole sfnt font file from a set of table objects.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "font_opentype.h"

namespace KPL {

class IOutputStream;

// One font file being written: tables in ascending tag order, each tag once.
// Written once. Errors are raised with the place "common/font/otffont".
class COTFPackager {
public:
    struct DirectoryRecord {
        uint32_t tag = 0, checksum = 0, offset = 0, length = 0;
        uint8_t image[16] = {};
    };
    struct OffsetTable {
        uint32_t sfntVersion = 0;
        uint16_t numTables = 0, searchRange = 0, entrySelector = 0, rangeShift = 0;
        uint8_t image[12] = {};
    };

    COTFPackager() = default;
    COTFPackager(const COTFPackager&) = delete;
    COTFPackager& operator=(const COTFPackager&) = delete;

    // Takes ownership. Error 16 for null, 2 for an unreadable or repeated tag
    // or a "head" that is no TTHeadTable.
    void addTable(std::unique_ptr<Font::TTTable> table);
    // The whole font: offset table, directory, tables padded to 4 bytes, with
    // head's checkSumAdjustment set. Errors 2 (second write), 2402, 10.
    void write(const shared_ptr<IOutputStream>& stream);

    bool isCFFBased() const { return m_cff; }
    const OffsetTable& offsetTable() const { return m_offsetTable; }
    const std::vector<DirectoryRecord>& directory() const { return m_directory; }

private:
    bool m_cff = false;
    std::vector<std::unique_ptr<Font::TTTable>> m_tables;
    std::vector<DirectoryRecord> m_directory;
    OffsetTable m_offsetTable;
};

}  // namespace KPL
