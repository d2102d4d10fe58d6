// The tables of a TrueType program, unpacked into table objects so that a
// font can be packaged again around them, with four repairs that would
// otherwise leave the packaged font unusable: a glyph count beyond what loca
// locates, an hmtx shorter than the glyph count needs, an empty glyf, and a
// maxSizeOfInstructions below the glyphs' own instructions.
//
// The bytes come from a document: every read is bounded by the program's
// bytes and every table's by its own. Errors are SDK errors with the place
// "tuln\domdv\domdvfontsfnts": 16 without data, 2402 for unreadable headers,
// an unknown sfnt version, tables of the wrong kind or truncated glyphs, 2
// for a required table that is missing. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "font_opentype.h"

namespace TulnOrvo {

class CDomDvUnpackedSfnts {
public:
    struct TableRecord {
        uint32_t tag = 0, checkSum = 0, offset = 0, length = 0;
    };

    // The program's offset table starts at start; table offsets count from
    // the start of the data (as in collections). The data must outlive the
    // construction only.
    CDomDvUnpackedSfnts(const uint8_t* data, size_t size, uint32_t start);
    virtual ~CDomDvUnpackedSfnts();
    CDomDvUnpackedSfnts(const CDomDvUnpackedSfnts&) = delete;
    CDomDvUnpackedSfnts& operator=(const CDomDvUnpackedSfnts&) = delete;

    // The tables in order (directory order, then the repairs' replacements);
    // the list keeps owning them.
    std::vector<KPL::Font::TTTable*> getTables() const;
    // Unlinks the first table of the tag and hands it over; error 2 when there is none.
    std::unique_ptr<KPL::Font::TTTable> removeTable(uint32_t tag);
    std::unique_ptr<KPL::Font::TTTable> removeTable(const char* tag) { return removeTable(tagValue(tag)); }
    // Unlinks that table object; error 2 when the list does not hold it.
    std::unique_ptr<KPL::Font::TTTable> removeTable(const KPL::Font::TTTable* table);
    // The first four characters read big-endian; error 16 for null.
    static uint32_t tagValue(const char* tag);
    // The table object of one directory record: head, maxp and hhea as their
    // kinds, anything else as a blob; null when the record's bytes lie
    // outside the data.
    static std::unique_ptr<KPL::Font::TTTable> makeTable(const uint8_t* data, size_t size, const TableRecord& record);

    // Whether the directory at start lists the tag (false for unreadable data).
    static bool listsTable(const uint8_t* data, size_t size, uint32_t start, uint32_t tag);
    // The start of the first font of a collection ("ttcf"), else 0.
    static uint32_t firstFontOffset(const uint8_t* data, size_t size);

private:
    KPL::Font::TTTable* find(uint32_t tag) const;
    void replace(uint32_t tag, std::unique_ptr<KPL::Font::TTTable> table);
    void fixGlyphCount();
    void fixHorizontalMetrics();
    void fixEmptyGlyf();
    void fixMaxInstructionSize();

    std::list<std::unique_ptr<KPL::Font::TTTable>> m_tables;
};

}  // namespace TulnOrvo
