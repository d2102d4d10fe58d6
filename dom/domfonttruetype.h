// The TrueType view of an OpenType font: generated tables laid over the
// source's package, the glyph collection and the TrueType font writer.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "domfont.h"
#include "font_opentype.h"
#include "kplrcobject.h"
#include "kplstream.h"
#include "otfpackage.h"

namespace KPL {

class IFontLibrary;
class IDOMPathGeometry;

// One generated table: its directory record and the table object it owns.
class OpenTypeTable {
public:
    explicit OpenTypeTable(std::unique_ptr<Font::TTTable> table);
    const COpenTypeFontPackage::TableRecord& record() const { return m_record; }
    Font::TTTable* table() const { return m_table.get(); }
    OpenTypeTableOutput& output() { return m_output; }

private:
    class TableOutput : public OpenTypeTableOutput {
    public:
        explicit TableOutput(OpenTypeTable* owner) : m_owner(owner) {}
        uint32_t copyTableFromPos(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad, uint32_t start,
                                  uint32_t end) override;
        uint32_t writeTableFromPos(const shared_ptr<IOutputStream>& stream, uint32_t tag, bool pad, uint32_t start,
                                   uint32_t end) override;

    private:
        OpenTypeTable* m_owner;
    };

    COpenTypeFontPackage::TableRecord m_record;
    std::unique_ptr<Font::TTTable> m_table;
    TableOutput m_output{this};
};

// Generated tables by tag (unsigned order); only grows.
class OpenTypeTableContainer {
public:
    // False without a table; a tag already held keeps the earlier table (true).
    bool add(std::unique_ptr<Font::TTTable> table);
    OpenTypeTable* find(uint32_t tag) const;
    bool has(uint32_t tag) const { return find(tag) != nullptr; }
    OpenTypeTableOutput& output() { return m_output; }

private:
    class TableOutput : public OpenTypeTableOutput {
    public:
        explicit TableOutput(OpenTypeTableContainer* owner) : m_owner(owner) {}
        uint32_t copyTableFromPos(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad, uint32_t start,
                                  uint32_t end) override;
        uint32_t writeTableFromPos(const shared_ptr<IOutputStream>& stream, uint32_t tag, bool pad, uint32_t start,
                                   uint32_t end) override;

    private:
        OpenTypeTableContainer* m_owner;
    };

    std::map<uint32_t, std::unique_ptr<OpenTypeTable>> m_tables;
    TableOutput m_output{this};
};

// The source package with generated tables over it: a generated table hides
// the source's table of its tag, every other tag reads through.
class CCustomisableOpenTypeFontPackage : public virtual IRCObject {
public:
    CCustomisableOpenTypeFontPackage() = default;
    CCustomisableOpenTypeFontPackage(const CCustomisableOpenTypeFontPackage&) = delete;
    CCustomisableOpenTypeFontPackage& operator=(const CCustomisableOpenTypeFontPackage&) = delete;

    const shared_ptr<COpenTypeFontPackage>& sourcePackage() const { return m_source; }
    bool isSourceValid() const { return m_source && m_source->isInitialised(); }
    OpenTypeTableContainer& container() { return m_container; }
    OpenTypeTableOutput& output() { return m_output; }

    bool addTable(std::unique_ptr<Font::TTTable> table) { return m_container.add(std::move(table)); }
    // The container's record, else the source's, else null.
    const COpenTypeFontPackage::TableRecord* findTableRecord(uint32_t tag) const;
    bool hasTable(uint32_t tag) const { return findTableRecord(tag) != nullptr; }

protected:
    shared_ptr<COpenTypeFontPackage> m_source;

private:
    class TableOutput : public OpenTypeTableOutput {
    public:
        explicit TableOutput(CCustomisableOpenTypeFontPackage* owner) : m_owner(owner) {}
        uint32_t copyTableFromPos(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad, uint32_t start,
                                  uint32_t end) override;
        uint32_t writeTableFromPos(const shared_ptr<IOutputStream>& stream, uint32_t tag, bool pad, uint32_t start,
                                   uint32_t end) override;

    private:
        CCustomisableOpenTypeFontPackage* m_owner;
    };

    OpenTypeTableContainer m_container;
    TableOutput m_output{this};
};

// Every glyph's TrueType glyf record, cut from the source's glyf by loca.
class TrueTypeGlyphCollection {
public:
    struct Entry {
        const uint8_t* data = nullptr;
        int32_t length = 0;
    };

    struct Metric {
        int16_t advance = 0;
        int16_t lsb = 0;
    };
    struct Box {
        int32_t x = 0, y = 0, width = -1, height = -1;
        bool isEmpty() const { return width < 0 || height < 0; }
        void add(int32_t px, int32_t py);
        void unite(const Box& o);
    };

    bool collectGlyphsFromTrueTypeFont(CCustomisableOpenTypeFontPackage& package, bool stripInstructions);
    // Converts the outlines the font library gives for the source onto a 1024-unit grid.
    bool collectGlyphsFromCFFFont(CCustomisableOpenTypeFontPackage& package,
                                  const shared_ptr<IDOMFontSource>& fontSource, IKPLClassFactory* factory);
    bool collectFontMetrics(IFontLibrary& library, const shared_ptr<IDOMFontSource>& fontSource, bool scaleTo1024);
    bool collectGlyphsFromCFFCharStringsTable(IFontLibrary& library, const shared_ptr<IDOMFontSource>& fontSource,
                                              IKPLClassFactory* factory);
    // One converted glyph record; false for a path that cannot be a TrueType glyph.
    bool convertGlyph(uint16_t glyph, const shared_ptr<IDOMPathGeometry>& geometry);
    std::unique_ptr<Font::TTBlobTable> generateGlyfsTable() const;

    const std::vector<Metric>& metrics() const { return m_metrics; }
    const Box& fontBox() const { return m_box; }
    int32_t unitsPerEm() const { return m_unitsPerEm; }
    int32_t maxPoints() const { return m_maxPoints; }
    int32_t maxContours() const { return m_maxContours; }

    bool hasError() const { return m_error; }
    bool isCollected() const { return m_collected; }
    void setError() { m_error = true; }
    const Entry* find(uint16_t glyph) const {
        auto it = m_glyphs.find(glyph);
        return it == m_glyphs.end() ? nullptr : &it->second;
    }
    size_t glyphCount() const { return m_glyphs.size(); }
    int64_t totalGlyfSize() const { return m_total; }

private:
    bool fail(const char* message, const char* fn = nullptr);
    bool glyphCountOf(CCustomisableOpenTypeFontPackage& package, uint32_t& count);

    bool m_error = false;
    bool m_collected = false;
    std::map<uint16_t, Entry> m_glyphs;
    std::vector<uint8_t> m_glyf;
    std::vector<std::unique_ptr<uint8_t[]>> m_records;
    int64_t m_total = 0;
    uint32_t m_count = 0;
    Box m_box;
    int32_t m_unitsPerEm = 0;
    std::vector<Metric> m_metrics;
    int32_t m_maxPoints = 0, m_maxContours = 0;
};

// The TrueType table set of a DOM OpenType font and its writer.
class CTrueTypeFontTablePackage : public CCustomisableOpenTypeFontPackage {
public:
    enum Mode { kModeNone = 0, kModeTrueType = 1, kModeCFF = 2 };

    // Type 1 (TrueType) and 3 (collection) write the source's tables, 2 (CFF) converts.
    bool init(int32_t openTypeFontType, const shared_ptr<COpenTypeFontPackage>& sourcePackage);
    // The DOM font's source and factory, which the font library converts CFF outlines from.
    void setFontSource(const shared_ptr<IDOMFontSource>& source, IKPLClassFactory* factory) {
        m_fontSource = source;
        m_factory = factory;
    }
    bool collectGlyphs(bool stripInstructions);
    // 1 written, 0 a step failed, -1 no usable mode.
    int32_t writeFont(const shared_ptr<IOutputStream>& stream);
    int32_t writeTTFont(const shared_ptr<IOutputStream>& stream);
    int32_t writeCFFFontAsTT(const shared_ptr<IOutputStream>& stream);
    // The bytes written (12 + 16 per table), -1 on failure.
    int32_t writeDirectory(const shared_ptr<IOutputStream>& stream, uint32_t sfntVersion,
                           const std::vector<uint32_t>& tags);

    int32_t mode() const { return m_mode; }
    TrueTypeGlyphCollection& glyphs() { return m_glyphs; }

private:
    bool writeTables(const shared_ptr<IOutputStream>& stream, const std::vector<uint32_t>& tags, const char* fn);

    bool addGeneratedTables();

    TrueTypeGlyphCollection m_glyphs;
    int32_t m_mode = kModeNone;
    shared_ptr<IDOMFontSource> m_fontSource;
    IKPLClassFactory* m_factory = nullptr;
};

}  // namespace KPL

namespace KPL {

// Whole tables of the TrueType view (generated tables over the source's).
class CFontOpenTypeTTTableAccessor : public IFontOpenTypeTableAccessor {
public:
    explicit CFontOpenTypeTTTableAccessor(const shared_ptr<CTrueTypeFontTablePackage>& package) : m_package(package) {}
    CClassID getClassID() const override { return IFontOpenTypeTableAccessor::classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    bool hasTable(uint32_t tag) const override;
    // The head table is never padded.
    uint32_t getTableSize(uint32_t tag, bool padded) const override;
    // Error 99 on an invalid accessor or a table it lacks.
    uint32_t getTableChecksum(uint32_t tag) const override;
    uint32_t tableWrite(const shared_ptr<IOutputStream>& stream, uint32_t tag, uint32_t start, uint32_t end,
                        bool pad) override;
    uint32_t tableCopy(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad) override;
    bool isValid() const override { return m_package && m_package->isSourceValid(); }

private:
    void checkIsValid(const char* text) const;
    shared_ptr<CTrueTypeFontTablePackage> m_package;
};

// Single glyph records of the TrueType view's glyph collection.
class CDOMFontOpenTypeTTGlyphAccessor : public IFontTrueTypeGlyphAccessor {
public:
    CClassID getClassID() const override { return IFontTrueTypeGlyphAccessor::classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    // Collects the glyphs; false when they cannot be had.
    bool initialise(const shared_ptr<CTrueTypeFontTablePackage>& package, bool stripInstructions);
    bool hasGlyph(uint16_t glyph) const override;
    uint32_t getGlyphDataSize(uint16_t glyph) const override;
    uint32_t glyphDataWrite(const shared_ptr<IOutputStream>& stream, uint16_t glyph) override;
    // Error 511 on an invalid accessor, 16 for a glyph without entry.
    shared_ptr<IDOMGlyphIDEnumerator> getComponentGlyphs(uint16_t glyph) const override;
    bool isValid() const override { return m_package && !m_package->glyphs().hasError(); }
    bool stripsInstructions() const { return m_strip; }

private:
    const TrueTypeGlyphCollection::Entry* entry(uint16_t glyph) const;
    shared_ptr<CTrueTypeFontTablePackage> m_package;
    bool m_strip = false;
};

}  // namespace KPL

namespace KPL {

// The PCL XL font header of a TrueType view.
class CFontHeaderWriteSegmentBlockEnumerator : public IFontHeaderWriteSegmentBlockEnumerator {
public:
    enum State { kGT = 0, kGC = 1, kNull = 2, kFinished = 3 };
    struct TableEntry {
        uint32_t tag = 0, checkSum = 0, offset = 0, length = 0;
    };
    struct GTSegmentBlockItem {
        int32_t size = 0;
        int32_t offset = -1;  // within its table; -1 for the header item
        size_t table = 0;
    };

    CClassID getClassID() const override { return IFontHeaderWriteSegmentBlockEnumerator::classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool initialise(const shared_ptr<IFontOpenTypeTableAccessor>& tables);
    int32_t getSegmentState() const override { return m_state; }
    int32_t getSegmentKind() const override { return m_state; }
    int32_t getBlockSize() const override;
    int32_t writeBlock(const shared_ptr<IOutputStream>& stream, int32_t byteOrder) override;
    bool isValid() const override { return m_state != kFinished; }
    bool nextBlock() override;

    const std::vector<TableEntry>& tables() const { return m_tables; }

private:
    int32_t m_state = kFinished;
    size_t m_item = 0;
    std::vector<GTSegmentBlockItem> m_items;
    shared_ptr<IFontOpenTypeTableAccessor> m_accessor;
    std::vector<TableEntry> m_tables;
    uint16_t m_numGlyphs = 0;
    uint64_t m_totalLength = 0;
};

class CFontPCLXLTrueTypeGlyphAccessor : public IFontPCLXLTrueTypeGlyphAccessor {
public:
    CClassID getClassID() const override { return IFontPCLXLTrueTypeGlyphAccessor::classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void setGlyphAccessor(const shared_ptr<IFontTrueTypeGlyphAccessor>& glyphs) {
        m_glyphs = glyphs;
        m_valid = bool(glyphs);
    }
    bool hasGlyph(uint16_t glyph) const override { return m_valid && m_glyphs->hasGlyph(glyph); }
    int32_t getCharDataSize(uint16_t glyph, int32_t charClass) const override;
    int32_t writeChar(const shared_ptr<IOutputStream>& stream, uint16_t glyph, int32_t byteOrder,
                      int32_t charClass) override;
    bool getComponentGlyphs(uint16_t glyph, shared_ptr<IDOMGlyphIDEnumerator>& out) const override;
    uint16_t mapCharCode(uint16_t code) const override { return code; }
    uint16_t mapGlyphID(uint16_t glyph) const override { return glyph; }
    bool isValid() const override { return m_valid; }

private:
    bool m_valid = false;
    shared_ptr<IFontTrueTypeGlyphAccessor> m_glyphs;
};

}  // namespace KPL

namespace KPL {

// Sums the bytes that pass from the start offset on, for PCL5 checksums.
class ChecksummingOutputStream : public IOutputStream {
public:
    static constexpr CClassID classID{0x9906BF04, 0x936C40C3, 0x913EA533, 0x6FBCBD46};
    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void setStream(const shared_ptr<IOutputStream>& stream, int32_t startOffset) {
        m_stream = stream;
        m_start = startOffset;
    }
    int32_t write(const void* buffer, uint32_t length) override;
    void flush() override {
        if (m_stream) m_stream->flush();
    }
    void open() override {
        if (m_stream) m_stream->open();
    }
    void close() override {
        if (m_stream) m_stream->close();
    }
    bool isOpen() const override { return m_stream && m_stream->isOpen(); }
    int64_t getPos() const override { return m_stream ? m_stream->getPos() : 0; }
    // (256 - sum) mod 256.
    uint8_t getChecksum() const { return uint8_t(256 - m_sum); }

private:
    shared_ptr<IOutputStream> m_stream;
    int32_t m_start = 0;
    uint32_t m_count = 0;
    uint8_t m_sum = 0;
};

class CFontPCL5WriteSegmentBlockEnumerator : public IFontPCL5WriteSegmentBlockEnumerator {
public:
    struct Piece {
        int32_t type = 0, size = 0, offset = 0;
        uint32_t tag = 0;
    };
    struct Group {
        int32_t kind = 0;  // 0 CC, 1 GT, 2 GC, 3 null
        int64_t bytes = 0, tableBytes = 0;
        std::vector<Piece> pieces;
    };
    struct BlockEntry {
        int64_t used = 0, capacity = 0;
        std::vector<Group> groups;
    };
    struct TableEntry {
        uint32_t tag = 0, checkSum = 0, length = 0;
    };

    CClassID getClassID() const override { return IFontPCL5WriteSegmentBlockEnumerator::classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // Lays the header of format 15 or 16 out; false without tables.
    bool initialise(const shared_ptr<IFontOpenTypeTableAccessor>& tables, uint16_t symbolSet, int32_t format);
    int32_t getBlockCount() const override { return int32_t(m_blocks.size()); }
    int32_t getBlockSize() const override;
    int32_t writeBlock(const shared_ptr<IOutputStream>& stream, int32_t byteOrder) override;
    bool isValid() const override { return m_current < m_blocks.size(); }
    bool nextBlock() override;
    bool firstBlock() override;

    const std::vector<BlockEntry>& blocks() const { return m_blocks; }

private:
    void append(int32_t kind, int32_t type, int64_t size, uint32_t tag = 0);
    bool writePiece(IOutputStream& out, const Group& group, const Piece& piece);

    uint16_t m_symbolSet = 0;
    int32_t m_format = 15;
    int64_t m_capacity = 65535;
    shared_ptr<IFontOpenTypeTableAccessor> m_accessor;
    std::vector<TableEntry> m_tables;
    std::vector<BlockEntry> m_blocks;
    size_t m_current = 0;
};

class CFontPCL5TrueTypeGlyphAccessor : public IFontPCL5TrueTypeGlyphAccessor {
public:
    CClassID getClassID() const override { return IFontPCL5TrueTypeGlyphAccessor::classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void setGlyphAccessor(const shared_ptr<IFontTrueTypeGlyphAccessor>& glyphs) {
        m_glyphs = glyphs;
        m_valid = bool(glyphs);
    }
    bool hasGlyph(uint16_t glyph) const override { return m_valid && m_glyphs->hasGlyph(glyph); }
    int32_t getCharDataSize(uint16_t glyph) const override;
    int32_t writeChar(const shared_ptr<IOutputStream>& stream, uint16_t glyph) override;
    bool getComponentGlyphs(uint16_t glyph, shared_ptr<IDOMGlyphIDEnumerator>& out) const override;
    uint16_t mapCharCode(uint16_t code) const override { return code; }
    uint16_t mapGlyphID(uint16_t glyph) const override { return glyph; }
    bool isValid() const override { return m_valid; }

private:
    bool m_valid = false;
    shared_ptr<IFontTrueTypeGlyphAccessor> m_glyphs;
};

}  // namespace KPL
