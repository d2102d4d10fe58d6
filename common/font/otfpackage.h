// The table-directory view of one font of an sfnt file or collection, and
// the table and TrueType glyph accessors over it.
//
// The package reads the offset table and directory once and copies single
// tables (or parts) on request; between copies its stream is closed. One
// package with its stream serves one thread at a time; concurrent readers
// use clones. Failures are false or 0xFFFFFFFF with a warning.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "domfont.h"
#include "kpllock.h"

namespace KPL {

// Copying a table's bytes (or a part) into a buffer or onto a stream.
class OpenTypeTableOutput {
public:
    virtual ~OpenTypeTableOutput() = default;
    // Bytes from start up to end (0xFFFFFFFF: the table's end), followed by
    // zero padding to a multiple of 4 when pad is set. The count delivered,
    // or 0xFFFFFFFF.
    virtual uint32_t copyTableFromPos(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad, uint32_t start,
                                      uint32_t end) {
        (void)buffer, (void)bufferSize, (void)tag, (void)pad, (void)start, (void)end;
        return 0xFFFFFFFF;
    }
    virtual uint32_t writeTableFromPos(const shared_ptr<IOutputStream>& stream, uint32_t tag, bool pad,
                                       uint32_t start, uint32_t end) {
        (void)stream, (void)tag, (void)pad, (void)start, (void)end;
        return 0xFFFFFFFF;
    }
};

// Stream routines of the table outputs.
namespace OpenTypeIOSupport {
// Seeks (forward by skipping, backward by reopening, on streams that cannot
// seek) and reads exactly count bytes; count or 0xFFFFFFFF.
uint32_t readDataFromPos(IInputStream& stream, uint64_t position, uint8_t* buffer, uint32_t count);
bool reopen(IInputStream& stream);
bool seek(IInputStream& stream, uint64_t position);
}  // namespace OpenTypeIOSupport

class COpenTypeFontPackage : public virtual IRCObject {
public:
    struct TableRecord {
        uint32_t tag = 0, checkSum = 0, offset = 0, length = 0;
        uint8_t bytes[16] = {};
    };
    struct OffsetTable {
        uint32_t sfntVersion = 0;
        uint16_t numTables = 0, searchRange = 0, entrySelector = 0, rangeShift = 0;
        uint8_t bytes[12] = {};
    };

    COpenTypeFontPackage();
    ~COpenTypeFontPackage() override = default;

    bool init(const shared_ptr<IDOMFontSource>& source, uint32_t fontNumber, IKPLClassFactory* factory);
    bool init(const shared_ptr<IDOMFont>& font, uint32_t fontNumber, IKPLClassFactory* factory);
    bool init(const shared_ptr<IInputStream>& stream, uint32_t fontNumber, IKPLClassFactory* factory);
    // A deep copy with its own source and stream objects; error 2 without a
    // class factory or when a clone fails.
    shared_ptr<COpenTypeFontPackage> clone() const;

    bool isInitialised() const { return m_initialised; }
    const OffsetTable* getOffsetTable() const { return &m_offsetTable; }
    const TableRecord* getTableEntry(uint32_t tag) const;
    bool hasTable(uint32_t tag) const { return getTableEntry(tag) != nullptr; }
    bool hasTables(const std::vector<uint32_t>& tags) const;
    uint32_t getTableSize(uint32_t tag, bool padded) const;
    // Appends every tag, then sorts and drops repeats.
    bool getTableTags(std::vector<uint32_t>& tags) const;
    uint64_t getDirectorySize() const { return m_directorySize; }

    // A table object of that kind filled from the font, or null.
    std::unique_ptr<Font::TTTable> makeTable(int32_t kind, bool pad, uint32_t value);
    std::unique_ptr<Font::TTTable> makeTableByTag(uint32_t tag, bool pad, uint32_t value);

    OpenTypeTableOutput& output() { return m_output; }
    void closeStream();
    bool isStreamOpen() const { return m_streamOpen; }

private:
    class TableOutput : public OpenTypeTableOutput {
    public:
        explicit TableOutput(COpenTypeFontPackage* owner) : m_owner(owner) {}
        uint32_t copyTableFromPos(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad, uint32_t start,
                                  uint32_t end) override;
        uint32_t writeTableFromPos(const shared_ptr<IOutputStream>& stream, uint32_t tag, bool pad, uint32_t start,
                                   uint32_t end) override;

    private:
        // The stream opened for a copy of count bytes at the record's start; false with a warning.
        bool prepare(const TableRecord& rec, bool pad, uint32_t start, uint32_t end, const char* fn,
                     const char* tooBig, uint32_t& count, uint32_t& padding);
        COpenTypeFontPackage* m_owner;
    };

    bool readDirectory(uint32_t fontNumber);

    TableOutput m_output;
    bool m_initialised = false;
    uint64_t m_directorySize = 0;
    OffsetTable m_offsetTable;
    std::map<uint32_t, TableRecord> m_records;
    shared_ptr<IDOMFontSource> m_source;
    shared_ptr<IInputStream> m_stream;
    bool m_streamOpen = false;
    IKPLClassFactory* m_factory = nullptr;
    CKPLSpinLock m_initLock;
};

// --- Accessors -----------------------------------------------------------------

class CFontOpenTypeTableAccessor : public IFontOpenTypeTableAccessor {
public:
    explicit CFontOpenTypeTableAccessor(const shared_ptr<COpenTypeFontPackage>& package) : m_package(package) {}
    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    bool hasTable(uint32_t tag) const override { return m_package && m_package->hasTable(tag); }
    uint32_t getTableSize(uint32_t tag, bool padded) const override {
        return m_package ? m_package->getTableSize(tag, padded) : 0xFFFFFFFF;
    }
    uint32_t getTableChecksum(uint32_t tag) const override;
    uint32_t tableWrite(const shared_ptr<IOutputStream>& stream, uint32_t tag, uint32_t start, uint32_t end,
                        bool pad) override;
    uint32_t tableCopy(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad) override;
    bool isValid() const override { return m_package && m_package->isInitialised(); }
    const shared_ptr<COpenTypeFontPackage>& package() const { return m_package; }

private:
    shared_ptr<COpenTypeFontPackage> m_package;
};

// Loaded once, immutable afterwards, shared by the clones of an accessor.
class CFontTrueTypeGlyphData : public virtual IRCObject {
public:
    bool init(IFontOpenTypeTableAccessor& tables, bool stripInstructions);
    bool isInitialised() const { return m_initialised; }
    bool instructionsStripped() const { return m_stripped; }
    uint16_t glyphCount() const { return m_glyphCount; }
    // The glyph's bytes, or null for a glyph without data.
    const uint8_t* glyph(uint16_t index, uint32_t& length) const;

private:
    bool m_initialised = false;
    bool m_stripped = false;
    uint16_t m_glyphCount = 0;
    std::vector<uint8_t> m_glyf;
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> m_glyphs;  // offset, length
};

class CFontTrueTypeGlyphAccessor : public IFontTrueTypeGlyphAccessor {
public:
    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    bool hasGlyph(uint16_t glyph) const override;
    uint32_t getGlyphDataSize(uint16_t glyph) const override;
    uint32_t glyphDataWrite(const shared_ptr<IOutputStream>& stream, uint16_t glyph) override;
    shared_ptr<IDOMGlyphIDEnumerator> getComponentGlyphs(uint16_t glyph) const override;
    bool isValid() const override { return m_valid && m_data && m_data->isInitialised(); }

    // Loads the glyph data through the table accessor; false when it cannot.
    bool load(const shared_ptr<IFontOpenTypeTableAccessor>& tables, bool stripInstructions);
    const CFontTrueTypeGlyphData* data() const { return m_data.get(); }

private:
    bool m_valid = false;
    shared_ptr<IFontOpenTypeTableAccessor> m_tables;
    shared_ptr<CFontTrueTypeGlyphData> m_data;
};

class CDOMGlyphIDEnumerator : public IDOMGlyphIDEnumerator {
public:
    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    void append(uint16_t glyph) override { m_glyphs.push_back(glyph); }
    uint16_t current() const override { return m_cursor < m_glyphs.size() ? m_glyphs[m_cursor] : 0; }
    bool reset() override {
        m_cursor = 0;
        return true;
    }
    bool atEnd() const override { return m_cursor >= m_glyphs.size(); }
    bool next() override {
        if (atEnd()) return false;
        ++m_cursor;
        return true;
    }
    uint32_t getCount() const override { return uint32_t(m_glyphs.size()); }

private:
    std::vector<uint16_t> m_glyphs;
    size_t m_cursor = 0;
};

namespace FontOpenTypeTableAccessorHelpers {
uint16_t getGlyphCntFromMaxpTable(IFontOpenTypeTableAccessor& tables);
bool getLocaUsesLong(IFontOpenTypeTableAccessor& tables);
}  // namespace FontOpenTypeTableAccessorHelpers
namespace OpenTypeFontPackageHelpers {
uint16_t getGlyphCntFromMaxpTable(COpenTypeFontPackage& package);
}  // namespace OpenTypeFontPackageHelpers

}  // namespace KPL
