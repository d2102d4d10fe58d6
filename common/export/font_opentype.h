// The sfnt (OpenType / TrueType) table model: table kinds and tags, the
// bounded reader for table bytes, and the table objects that hold a table's
// fields with a packed copy of its bytes.
//
// Font data comes from documents and is hostile. Every parser here reads
// through CEndianBoundedReader: a read past the bytes it was given reports
// "Out of bounds read on a TTF/OTF table!" and raises error 7, which the
// parser turns into its own warning and false. Use the sized unpack
// (byteOrder, data, size) for bytes from a font; the two-argument form trusts
// the caller to pass a complete table (or null: re-parse the own buffer).
//
// Byte order: 1 is little-endian, any other value big-endian; the font code
// always passes 0. Table objects are not locked: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string>
#include <string_view>
#include <vector>

#include "kplrcobject.h"

namespace TulnOrvo {
class IPDFName;
// The Mac Roman bytes of UTF-8 text; characters without a Mac Roman code,
// and bytes that are no UTF-8, are dropped.
std::string convertUTF8ToMacRoman(std::string_view utf8);
// The code point at at (advanced past it); false for bytes that are no UTF-8.
bool nextCodePointOf(std::string_view text, size_t& at, uint32_t& code);
}

namespace KPL {

class IOutputStream;
class IKPLClassFactory;

namespace Font {

// 4-character tags as their big-endian 32-bit values ("head" is 0x68656164).
constexpr uint32_t makeTag(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// The kinds of the table-kind table, in order.
enum TableKind : int32_t {
    kKindTrueType = 0,  // sfnt version 0x00010000
    kKindOTTO = 1,
    kKindTTCF = 2,
    kKindBASE = 3,
    kKindCmap = 4,
    kKindGSUB = 5,
    kKindLTSH = 6,
    kKindOS2 = 7,
    kKindHead = 8,
    kKindHhea = 9,
    kKindVhea = 10,
    kKindMaxp = 11,
    kKindName = 12,
    kKindCvt = 13,
    kKindFpgm = 14,
    kKindGasp = 15,
    kKindGdir = 16,
    kKindGlyf = 17,
    kKindLoca = 18,
    kKindPost = 19,
    kKindPrep = 20,
    kKindMort = 21,
    kKindHmtx = 22,
    kKindVmtx = 23,
    kKindVORG = 24,
    kKindUnknown = 25,
};

// The tag of a kind; 0 for a kind outside 0..25.
uint32_t tagOfKind(int32_t kind) noexcept;
// The kind of a tag; -1 when the tag is not in the table.
int32_t kindOfTag(uint32_t tag) noexcept;
// The name text of a tag for messages: the table's name for a known tag,
// otherwise the tag's own four characters.
std::string tagName(uint32_t tag);

// A table's 4-byte tag with the table kind it stands for (-1 for none).
struct CFontSignature {
    uint32_t tag = 0;
    int32_t kind = -1;

    CFontSignature() = default;
    CFontSignature(uint32_t t, int32_t k) : tag(t), kind(k) {}
    // Kinds 0..24 take their tag, -1 gives tag 0; any other kind keeps the tag
    // and warns "programming error: truetype signature entry not entered\n".
    void set(int32_t tableKind);
    // The first four characters read big-endian (text of at least four
    // characters); the kind is kept. Returns the tag.
    uint32_t setFromTag(const char* text);
    std::string text() const { return tagName(tag); }
};

// Bounds-checked reads over table bytes.
class CEndianBoundedReader {
public:
    CEndianBoundedReader(const uint8_t* data, uint32_t size, int byteOrder, bool bounded = true) noexcept
        : m_data(data), m_size(size), m_byteOrder(byteOrder), m_bounded(bounded) {}

    // Reading count bytes at position is allowed when unbounded, or when the
    // range lies within the bytes (without overflow). Otherwise warns and
    // raises error 7 (place "common/export/font_opentype").
    void checkBounds(uint32_t position, uint32_t count) const;
    bool inBounds(uint32_t position, uint32_t count) const noexcept {
        return !m_bounded || (uint64_t(position) + count <= m_size && (count == 0 || position < m_size));
    }

    uint8_t u8(uint32_t p) const;
    uint16_t u16(uint32_t p) const;
    int16_t s16(uint32_t p) const { return int16_t(u16(p)); }
    uint32_t u32(uint32_t p) const;
    uint64_t u64(uint32_t p) const;
    // Copies count bytes at p into out.
    void bytes(uint32_t p, void* out, uint32_t count) const;

    const uint8_t* data() const noexcept { return m_data; }
    uint32_t size() const noexcept { return m_size; }
    int byteOrder() const noexcept { return m_byteOrder; }

private:
    const uint8_t* m_data;
    uint32_t m_size;
    int m_byteOrder;
    bool m_bounded;
};

// One sfnt table as an object: its fields in memory and a packed copy.
class TTTable {
public:
    TTTable() = default;
    TTTable(const TTTable&) = delete;
    TTTable& operator=(const TTTable&) = delete;
    virtual ~TTTable() = default;

    // Writes the fields into the own packed buffer; the packed bytes, or null.
    virtual const uint8_t* pack(int byteOrder) = 0;
    // Parses size bytes; false (with a warning) on data the kind refuses or a
    // read past the end. The base forwards to the two-argument form.
    virtual bool unpack(int byteOrder, const uint8_t* data, uint32_t size);
    // Parses a complete table; null data re-parses the own packed buffer.
    virtual bool unpack(int byteOrder, const uint8_t* data);
    virtual bool isValid() const = 0;
    virtual const uint8_t* getData() = 0;
    // Bytes of the packed table; negative when unknown.
    virtual int32_t getSize() const = 0;
    virtual bool getSignature(CFontSignature& signature) const = 0;
    virtual std::unique_ptr<TTTable> clone() const = 0;
    // The sfnt checksum of the table packed big-endian.
    virtual uint32_t getChecksum();
    // Zero bytes that bring the size to a multiple of 4, from its two low
    // bits (a size of -1, no data, gives 1).
    virtual int32_t getPaddingSize() const;
    // Resizes the packed buffer (only kinds of variable size do anything).
    virtual void setDataSize(uint32_t) {}

    uint32_t getTag() const {
        CFontSignature s;
        return getSignature(s) ? s.tag : 0;
    }
    // The packed table and its padding; false (with a warning) on failure.
    bool write(const shared_ptr<IOutputStream>& stream);
};

// The length of a composite glyph's component record from its flags: 6 bytes,
// 2 more for word arguments, then 2, 4 or 8 for a scale, an x and y scale or
// a two by two matrix.
constexpr uint32_t compositeComponentSize(uint16_t flags) {
    uint32_t size = (flags & 0x0001) ? 8 : 6;
    if (flags & 0x0008)
        size += 2;
    else if (flags & 0x0040)
        size += 4;
    else if (flags & 0x0080)
        size += 8;
    return size;
}

// The sfnt checksum of bytes: big-endian words added modulo 2^32, a last
// partial word padded with zeros.
uint32_t sfntChecksum(const uint8_t* data, uint32_t size) noexcept;

// A table carried as opaque bytes under its tag.
class TTBlobTable : public TTTable {
public:
    TTBlobTable(uint32_t tag, uint32_t size) : m_tag(tag), m_bytes(size, 0) {}
    using TTTable::unpack;
    const uint8_t* pack(int) override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    // Copies as many bytes as the table holds; null data fails.
    bool unpack(int byteOrder, const uint8_t* data) override;
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    bool isValid() const override { return !m_bytes.empty(); }
    const uint8_t* getData() override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    int32_t getSize() const override { return int32_t(m_bytes.size()); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = m_tag;
        return true;
    }
    std::unique_ptr<TTTable> clone() const override;
    uint8_t* data() { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    uint32_t size() const { return uint32_t(m_bytes.size()); }

private:
    uint32_t m_tag;
    std::vector<uint8_t> m_bytes;
};

// Base of the kinds with a fixed-size packed buffer.
class TTFixedTable : public TTTable {
public:
    using TTTable::unpack;
    bool unpack(int byteOrder, const uint8_t* data) override;
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    const uint8_t* getData() override { return m_buffer; }
    int32_t getSize() const override { return int32_t(packedSize()); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = tag();
        return true;
    }

protected:
    static constexpr uint32_t kMaxFixed = 100;
    virtual uint32_t tag() const = 0;
    virtual uint32_t packedSize() const = 0;
    // Bytes the data announces (by its version); 0 when it refuses them.
    virtual uint32_t sizeOfData(const CEndianBoundedReader&) const { return packedSize(); }
    virtual void read(const CEndianBoundedReader& r) = 0;
    virtual const char* parserName() const = 0;
    // Reads then copies the fields from another table of the same kind.
    template <class T>
    std::unique_ptr<TTTable> cloneFixed() const {
        auto copy = std::make_unique<T>();
        T& self = const_cast<T&>(static_cast<const T&>(*this));
        const uint8_t* bytes = self.pack(0);
        if (!bytes || !copy->unpack(0, bytes, uint32_t(self.getSize()))) return nullptr;
        return copy;
    }
    uint8_t m_buffer[kMaxFixed] = {};
};

class TTHeadTable : public TTFixedTable {
public:
    static constexpr uint32_t kMagic = 0x5F0F3CF5;
    const uint8_t* pack(int byteOrder) override;
    bool isValid() const override { return magicNumber == kMagic; }
    std::unique_ptr<TTTable> clone() const override { return cloneFixed<TTHeadTable>(); }
    // Taken with checkSumAdjustment as zero.
    uint32_t getChecksum() override;

    uint32_t version = 0, fontRevision = 0, checkSumAdjustment = 0, magicNumber = 0;
    uint16_t flags = 0, unitsPerEm = 0;
    uint64_t created = 0, modified = 0;
    int16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    uint16_t macStyle = 0, lowestRecPPEM = 0;
    int16_t fontDirectionHint = 0, indexToLocFormat = 0, glyphDataFormat = 0;

protected:
    uint32_t tag() const override { return makeTag("head"); }
    uint32_t packedSize() const override { return 54; }
    void read(const CEndianBoundedReader& r) override;
    const char* parserName() const override { return "KPL::Font::TTHeadTable::unpack"; }
};

// hhea and vhea share one layout (vertical names in vhea).
class TTHheaTable : public TTFixedTable {
public:
    const uint8_t* pack(int byteOrder) override;
    bool isValid() const override { return m_packed; }
    std::unique_ptr<TTTable> clone() const override { return cloneFixed<TTHheaTable>(); }

    uint32_t version = 0;
    int16_t ascender = 0, descender = 0, lineGap = 0;
    uint16_t advanceWidthMax = 0;
    int16_t minLeftSideBearing = 0, minRightSideBearing = 0, xMaxExtent = 0;
    int16_t caretSlopeRise = 0, caretSlopeRun = 0, caretOffset = 0;
    int16_t reserved[4] = {0, 0, 0, 0};
    int16_t metricDataFormat = 0;
    uint16_t numberOfHMetrics = 0;

protected:
    uint32_t tag() const override { return makeTag("hhea"); }
    uint32_t packedSize() const override { return 36; }
    void read(const CEndianBoundedReader& r) override;
    const char* parserName() const override { return "KPL::Font::TTHheaTable::unpack"; }
    bool m_packed = false;
};

class TTVheaTable : public TTHheaTable {
public:
    std::unique_ptr<TTTable> clone() const override { return cloneFixed<TTVheaTable>(); }

protected:
    uint32_t tag() const override { return makeTag("vhea"); }
    const char* parserName() const override { return "KPL::Font::TTVheaTable::unpack"; }
};

class TTMaxpTable : public TTFixedTable {
public:
    static constexpr uint32_t kVersion05 = 0x00005000, kVersion10 = 0x00010000;
    const uint8_t* pack(int byteOrder) override;
    bool isValid() const override { return m_valid; }
    std::unique_ptr<TTTable> clone() const override { return cloneFixed<TTMaxpTable>(); }
    // 6, 8 or 32.
    static bool isValidSize(uint32_t n) { return n == 6 || n == 8 || n == 32; }
    void setValid() { m_valid = true; }

    uint32_t version = 0;
    uint16_t numGlyphs = 0;
    uint16_t maxPoints = 0, maxContours = 0, maxCompositePoints = 0, maxCompositeContours = 0, maxZones = 0,
             maxTwilightPoints = 0, maxStorage = 0, maxFunctionDefs = 0, maxInstructionDefs = 0,
             maxStackElements = 0, maxSizeOfInstructions = 0, maxComponentElements = 0, maxComponentDepth = 0;

protected:
    uint32_t tag() const override { return makeTag("maxp"); }
    uint32_t packedSize() const override { return version == kVersion10 ? 32 : 6; }
    uint32_t sizeOfData(const CEndianBoundedReader& r) const override;
    void read(const CEndianBoundedReader& r) override;
    const char* parserName() const override { return "KPL::Font::TTMaxpTable::unpack"; }
    bool m_valid = false;
};

class TTOS2Table : public TTFixedTable {
public:
    const uint8_t* pack(int byteOrder) override;
    bool isValid() const override { return m_parsed; }
    // 78, 86, 96 or 100 by version; -1 while neither parsed nor packed.
    int32_t getSize() const override;
    std::unique_ptr<TTTable> clone() const override { return cloneFixed<TTOS2Table>(); }

    uint16_t version = 0;
    int16_t xAvgCharWidth = 0;
    uint16_t usWeightClass = 0, usWidthClass = 0, fsType = 0;
    int16_t ySubscriptXSize = 0, ySubscriptYSize = 0, ySubscriptXOffset = 0, ySubscriptYOffset = 0;
    int16_t ySuperscriptXSize = 0, ySuperscriptYSize = 0, ySuperscriptXOffset = 0, ySuperscriptYOffset = 0;
    int16_t yStrikeoutSize = 0, yStrikeoutPosition = 0, sFamilyClass = 0;
    uint8_t panose[10] = {};
    uint32_t ulUnicodeRange1 = 0, ulUnicodeRange2 = 0, ulUnicodeRange3 = 0, ulUnicodeRange4 = 0;
    uint8_t achVendID[4] = {};
    uint16_t fsSelection = 0, usFirstCharIndex = 0, usLastCharIndex = 0;
    int16_t sTypoAscender = 0, sTypoDescender = 0, sTypoLineGap = 0;
    uint16_t usWinAscent = 0, usWinDescent = 0;
    uint32_t ulCodePageRange1 = 0, ulCodePageRange2 = 0;
    int16_t sxHeight = 0, sCapHeight = 0;
    uint16_t usDefaultChar = 0, usBreakChar = 0, usMaxContext = 0;
    uint16_t usLowerOpticalPointSize = 0, usUpperOpticalPointSize = 0;

protected:
    uint32_t tag() const override { return makeTag("OS/2"); }
    uint32_t packedSize() const override { return sizeForVersion(version); }
    uint32_t sizeOfData(const CEndianBoundedReader& r) const override;
    void read(const CEndianBoundedReader& r) override;
    const char* parserName() const override { return "KPL::Font::TTOS2Table::unpack"; }
    static uint32_t sizeForVersion(uint32_t v) { return v == 0 ? 78 : v == 1 ? 86 : v < 5 ? 96 : 100; }
    bool m_parsed = false;
};

// hmtx (and vmtx): m long metrics and k further side bearings.
class TTHmtxTable : public TTTable {
public:
    struct LongMetric {
        uint16_t advance = 0;
        int16_t bearing = 0;
    };
    TTHmtxTable(uint32_t m, uint32_t k) : metrics(m), bearings(k), m_buffer(size_t(m) * 4 + size_t(k) * 2, 0) {}
    using TTTable::unpack;
    const uint8_t* pack(int byteOrder) override;
    bool unpack(int byteOrder, const uint8_t* data) override;
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    bool isValid() const override { return m_packed; }
    const uint8_t* getData() override;
    int32_t getSize() const override { return int32_t(m_buffer.size()); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = tag();
        return true;
    }
    std::unique_ptr<TTTable> clone() const override;

    std::vector<LongMetric> metrics;
    std::vector<int16_t> bearings;

protected:
    virtual uint32_t tag() const { return makeTag("hmtx"); }
    bool parse(int byteOrder, const uint8_t* data, uint32_t size);
    std::vector<uint8_t> m_buffer;
    bool m_packed = false;
};

class TTVmtxTable : public TTHmtxTable {
public:
    TTVmtxTable(uint32_t m, uint32_t k) : TTHmtxTable(m, k) {}
    std::unique_ptr<TTTable> clone() const override;

protected:
    uint32_t tag() const override { return makeTag("vmtx"); }
};

class TTLocaTable : public TTTable {
public:
    // format 0: 16-bit offsets (halved), 1: 32-bit offsets.
    TTLocaTable(uint16_t numGlyphs, int16_t format)
        : m_numGlyphs(numGlyphs), m_format(format), offsets(size_t(numGlyphs) + 1, 0),
          m_buffer((size_t(numGlyphs) + 1) * (format == 1 ? 4 : 2), 0) {}
    using TTTable::unpack;
    const uint8_t* pack(int byteOrder) override;
    bool unpack(int byteOrder, const uint8_t* data) override;
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    bool isValid() const override { return m_packed; }
    const uint8_t* getData() override { return m_buffer.data(); }
    int32_t getSize() const override { return int32_t(m_buffer.size()); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = makeTag("loca");
        return true;
    }
    std::unique_ptr<TTTable> clone() const override;
    uint16_t numGlyphs() const { return m_numGlyphs; }
    int16_t format() const { return m_format; }

private:
    bool parse(int byteOrder, const uint8_t* data, uint32_t size);
    uint16_t m_numGlyphs;
    int16_t m_format;

public:
    std::vector<uint32_t> offsets;

private:
    std::vector<uint8_t> m_buffer;
    bool m_packed = false;
};

class TTVORGTable : public TTTable {
public:
    using TTTable::unpack;
    const uint8_t* pack(int byteOrder) override;
    bool unpack(int byteOrder, const uint8_t* data) override;
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    bool isValid() const override { return m_packed; }
    const uint8_t* getData() override { return m_buffer.empty() ? nullptr : m_buffer.data(); }
    int32_t getSize() const override { return int32_t(m_buffer.size()); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = makeTag("VORG");
        return true;
    }
    std::unique_ptr<TTTable> clone() const override;

    uint32_t version = 0;
    int16_t defaultVertOriginY = 0;
    std::map<uint16_t, int16_t> origins;

private:
    bool parse(int byteOrder, const uint8_t* data, uint32_t size);
    std::vector<uint8_t> m_buffer;
    bool m_packed = false;
};

// The character map as one code-to-glyph map, read from the preferred
// subtable (formats 4 and 12) and written back as format 4 (+ 12 if needed).
class TTCmapTable : public TTTable {
public:
    using TTTable::unpack;
    // Only the own buffer (null data): outside bytes need their length.
    bool unpack(int byteOrder, const uint8_t* data) override;
    // With data: re-packs afterwards. No glyph limit (0xFFFF).
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    // Glyphs above limit end a format 4 segment (format 12 ignores it).
    bool unpack(int byteOrder, uint16_t glyphLimit, const uint8_t* data, uint32_t size);
    const uint8_t* pack(int byteOrder) override;
    bool isValid() const override { return m_packed; }
    // Error 2 when there are no packed bytes.
    const uint8_t* getData() override;
    int32_t getSize() const override { return int32_t(m_buffer.size()); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = makeTag("cmap");
        return true;
    }
    std::unique_ptr<TTTable> clone() const override;

    void computeCodePageRanges(uint32_t& range1, uint32_t& range2) const;
    void computeUnicodeRanges(uint32_t& r1, uint32_t& r2, uint32_t& r3, uint32_t& r4) const;

    // Subtable builders (the code map in ascending order).
    bool buildFormat4Subtable(std::vector<uint8_t>& out, int byteOrder, bool& truncated) const;
    bool buildFormat12Subtable(std::vector<uint8_t>& out, int byteOrder, bool& needed) const;

    std::map<uint32_t, uint16_t> codes;

private:
    bool parse(int byteOrder, uint16_t limit, const uint8_t* data, uint32_t size);
    bool unpackSubTable(const CEndianBoundedReader& r, uint32_t offset, uint16_t limit);
    bool unpackFormat4(const CEndianBoundedReader& r, uint32_t offset, uint16_t limit);
    bool unpackFormat12(const CEndianBoundedReader& r, uint32_t offset);
    std::vector<uint8_t> m_buffer;
    bool m_packed = false;
};

// The naming records of a font ('name', format 0 only). Records keep their
// string bytes as stored (UTF-16BE for Windows records). Packing sorts the
// records by platform, encoding, language and name ID.
class TTNameTable : public TTTable {
public:
    struct Record {
        uint16_t platformID = 0, encodingID = 0, languageID = 0, nameID = 0;
        std::vector<uint8_t> text;
    };
    using TTTable::unpack;
    // Only the own buffer (null data): outside bytes need their length.
    bool unpack(int byteOrder, const uint8_t* data) override;
    // Appends the records read (records already held stay).
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    // Error 2 ("Name table too large") when the strings or records do not fit
    // the 16-bit offsets.
    const uint8_t* pack(int byteOrder) override;
    bool isValid() const override { return m_packed; }
    const uint8_t* getData() override { return m_buffer.empty() ? nullptr : m_buffer.data(); }
    int32_t getSize() const override { return int32_t(m_size); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = makeTag("name");
        return true;
    }
    std::unique_ptr<TTTable> clone() const override;
    void setDataSize(uint32_t n) override { m_buffer.resize(n, 0); }
    // Two records of the name: Macintosh Roman (platform 1, encoding 0,
    // language 0) and Windows Unicode (3, 1, 0x409, code points below 0xFFFF
    // as big-endian units). Error 19 for empty text or text that is no
    // UTF-8, after the Macintosh record.
    void addNameRecords(uint16_t nameID, std::string_view utf8);

    std::vector<Record> records;

private:
    bool parse(int byteOrder, const uint8_t* data, uint32_t size);
    std::vector<uint8_t> m_buffer;
    uint32_t m_size = 0;
    bool m_packed = false;
};

// PostScript data and glyph names ('post' versions 2.0 and 3.0). Names are
// PDF names made through the class factory (interned when it has a name cache).
class TTPostTable : public TTTable {
public:
    static constexpr uint32_t kVersion2 = 0x00020000, kVersion3 = 0x00030000;
    explicit TTPostTable(IKPLClassFactory* factory = nullptr);
    ~TTPostTable() override;
    using TTTable::unpack;
    // Only the own buffer (null data): outside bytes need their length.
    bool unpack(int byteOrder, const uint8_t* data) override;
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    const uint8_t* pack(int byteOrder) override;
    bool isValid() const override { return m_packed; }
    const uint8_t* getData() override { return m_buffer.empty() ? nullptr : m_buffer.data(); }
    int32_t getSize() const override { return int32_t(m_buffer.size()); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = makeTag("post");
        return true;
    }
    std::unique_ptr<TTTable> clone() const override;
    IKPLClassFactory* factory() const { return m_factory; }

    uint32_t version = kVersion3;
    int32_t italicAngle = 0;
    int16_t underlinePosition = 0, underlineThickness = 0;
    uint32_t isFixedPitch = 0, minMemType42 = 0, maxMemType42 = 0, minMemType1 = 0, maxMemType1 = 0;
    // Version 2.0: one name per glyph, in glyph order.
    std::vector<shared_ptr<TulnOrvo::IPDFName>> glyphNames;

private:
    bool parse(int byteOrder, const uint8_t* data, uint32_t size);
    IKPLClassFactory* m_factory;
    std::vector<uint8_t> m_buffer;
    bool m_packed = false;
};

// The 258 standard Macintosh glyph names of 'post' (index 0 is ".notdef").
const char* macintoshGlyphName(uint32_t index) noexcept;

// The part of 'GSUB' that merging needs: scripts, language systems, features
// and lookups, single substitutions kept as glyph maps (other lookup types
// keep their type and flag only). Written back with every single
// substitution as format 2 over a format 1 coverage.
class TTGSUBTable : public TTTable {
public:
    struct CLangSys {
        uint16_t requiredFeatureIndex = 0xFFFF;
        std::vector<uint16_t> featureIndices;
    };
    struct CLangSysRecord {
        uint32_t tag = 0;
        CLangSys langSys;
    };
    struct CScript {
        uint32_t tag = 0;
        bool hasDefault = false;
        CLangSys defaultLangSys;
        std::vector<CLangSysRecord> records;
    };
    struct CFeature {
        uint32_t tag = 0;
        std::vector<uint16_t> lookupIndices;
    };
    using CSingleSubstitutionTable = std::map<uint16_t, uint16_t>;
    struct CLookupTable {
        uint16_t lookupType = 0, lookupFlag = 0, markFilteringSet = 0;
        std::vector<CSingleSubstitutionTable> subtables;
    };

    using TTTable::unpack;
    // Null data reads the own buffer; outside data without a length is refused.
    bool unpack(int byteOrder, const uint8_t* data) override;
    bool unpack(int byteOrder, const uint8_t* data, uint32_t size) override;
    const uint8_t* pack(int byteOrder) override;
    bool isValid() const override { return false; }
    const uint8_t* getData() override { return m_buffer.empty() ? nullptr : m_buffer.data(); }
    int32_t getSize() const override { return int32_t(m_buffer.size()); }
    bool getSignature(CFontSignature& s) const override {
        s.tag = makeTag("GSUB");
        return true;
    }
    std::unique_ptr<TTTable> clone() const override;

    uint32_t version = 0x00010000;
    std::vector<CScript> scripts;
    std::vector<CFeature> features;
    std::vector<CLookupTable> lookups;

private:
    bool read(int byteOrder, const uint8_t* data, uint32_t size);
    std::vector<uint8_t> m_buffer;
};

// Empty table objects by kind: 7 OS/2, 8 head, 9 hhea, 11 maxp (version =
// value, marked valid), 22 hmtx (counts.first glyphs, counts.second long
// metrics). Any other kind warns "Cannot make TTTable " and gives null.
class OpenTypeFactory {
public:
    using Counts = std::pair<uint16_t, uint16_t>;
    static std::unique_ptr<TTTable> makeTTTable(Counts counts, int32_t kind, uint32_t value);
    // By tag: makes nothing (warns the same).
    static std::unique_ptr<TTTable> makeTTTableByTag(Counts counts, uint32_t tag, uint32_t value);
};

}  // namespace Font
}  // namespace KPL
