// The table-kind table, the bounded reader and the fixed and array tables.
#include <cstdio>
#include <cstring>

#include "font_opentype.h"
#include "kplbytes.h"
#include "kplerror.h"
#include "kplstream.h"

namespace KPL::Font {

namespace {

// Converts sfnt font tables between their file bytes and plain fields, and maps table kinds to
// tags and names. Unpacking goes through CEndianBoundedReader, whose out-of-range reads raise an
// error that the table parsers turn into a warning and false, letting panic errors through.
// Packing writes the fields at the same offsets into a buffer the table owns and returns a pointer
// into it. Checksums and stream output pack first and ask for the size afterwards, because a table
// may not know its size before then. Variable tables such as hmtx and loca take their element
// counts from the object and not from the bytes, so those counts must be right before unpacking.
constexpr const char* kReaderPlace = "common/export/font_opentype";

// One row for each table kind. The kind number is the index into kKinds, so the rows must stay in
// the order of the kind constants; moving one would silently change both tagOfKind and kindOfTag.
struct KindRow {
    const char* name;
    uint32_t tag;
};

// Read-only after start-up (constant-initialised).
constexpr KindRow kKinds[] = {
    {"0x10000", 0x00010000}, {"OTTO", makeTag("OTTO")}, {"ttcf", makeTag("ttcf")}, {"BASE", makeTag("BASE")},
    {"cmap", makeTag("cmap")}, {"GSUB", makeTag("GSUB")}, {"LTSH", makeTag("LTSH")}, {"OS/2", makeTag("OS/2")},
    {"head", makeTag("head")}, {"hhea", makeTag("hhea")}, {"vhea", makeTag("vhea")}, {"maxp", makeTag("maxp")},
    {"name", makeTag("name")}, {"cvt ", makeTag("cvt ")}, {"fpgm", makeTag("fpgm")}, {"gasp", makeTag("gasp")},
    {"gdir", makeTag("gdir")}, {"glyf", makeTag("glyf")}, {"loca", makeTag("loca")}, {"post", makeTag("post")},
    {"prep", makeTag("prep")}, {"mort", makeTag("mort")}, {"hmtx", makeTag("hmtx")}, {"vmtx", makeTag("vmtx")},
    {"VORG", makeTag("VORG")}, {"0x0", 0},
};

}  // namespace

// A kind outside the table gives 0 instead of reading past the rows, so a result of 0 does not
// tell a bad kind from the row whose tag is 0.
uint32_t tagOfKind(int32_t kind) noexcept { return kind >= 0 && kind <= kKindUnknown ? kKinds[kind].tag : 0; }

// Searches the rows in order and returns the index of the first match. A tag without a row gives
// -1, since 0 is itself a valid kind.
int32_t kindOfTag(uint32_t tag) noexcept {
    for (int32_t k = 0; k <= kKindUnknown; ++k)
        if (kKinds[k].tag == tag) return k;
    return -1;
}

// Known tags take the name from their row, which matters for 0x00010000: it has no printable
// characters and comes out as "0x10000".
std::string tagName(uint32_t tag) {
    const int32_t kind = kindOfTag(tag);
    if (kind >= 0) return kKinds[kind].name;
    // The tag's own characters (a thread-safe value, not a shared buffer).
    char text[5] = {char(tag >> 24), char(tag >> 16), char(tag >> 8), char(tag), 0};
    // The explicit length keeps four characters even when one of the tag's bytes is zero.
    return std::string(text, 4);
}

// Accepts kinds below kKindUnknown and looks up their tag; -1, the not-found result of kindOfTag,
// clears the tag. For other values the tag keeps its previous value and a warning is given.
void CFontSignature::set(int32_t tableKind) {
    kind = tableKind;
    if (tableKind >= 0 && tableKind < kKindUnknown)
        tag = kKinds[tableKind].tag;
    else if (tableKind == -1)
        tag = 0;
    else
        reportWarningMessage("KPL::IDOMFontOpenType::Signature::set",
                             "programming error: truetype signature entry not entered\n");
}

// Reads exactly four bytes, so text must hold at least that many; a terminating zero is not
// needed. The kind field is left as it was.
uint32_t CFontSignature::setFromTag(const char* text) {
    tag = readUInt32(reinterpret_cast<const unsigned char*>(text), 0);
    return tag;
}

// --- Bounded reader ----------------------------------------------------------

void CEndianBoundedReader::checkBounds(uint32_t position, uint32_t count) const {
    // Returning normally means the range may be read. Every accessor below calls this before it
    // touches m_data, so the error is raised before the memory access.
    if (inBounds(position, count)) return;
    reportWarningMessage("KPL::Font::CEndianBoundedReader::checkBounds", "Out of bounds read on a TTF/OTF table!");
    throwKPLError(KPL_ERR_READ, kReaderPlace, __LINE__);
}

uint8_t CEndianBoundedReader::u8(uint32_t p) const {
    checkBounds(p, 1);
    return m_data[p];
}
uint16_t CEndianBoundedReader::u16(uint32_t p) const {
    checkBounds(p, 2);
    return readUInt16(m_data + p, m_byteOrder);
}
uint32_t CEndianBoundedReader::u32(uint32_t p) const {
    checkBounds(p, 4);
    return readUInt32(m_data + p, m_byteOrder);
}
uint64_t CEndianBoundedReader::u64(uint32_t p) const {
    checkBounds(p, 8);
    return readUInt64(m_data + p, m_byteOrder);
}
void CEndianBoundedReader::bytes(uint32_t p, void* out, uint32_t count) const {
    checkBounds(p, count);
    // A count of zero skips the copy, because memcpy must not be given a null pointer even for no
    // bytes.
    if (count) std::memcpy(out, m_data + p, count);
}

// --- Table base ----------------------------------------------------------------

uint32_t sfntChecksum(const uint8_t* data, uint32_t size) noexcept {
    if (!data) return 0;
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 4 <= size; i += 4) sum += readUInt32(data + i, 0);
    if (i < size) {
        uint8_t last[4] = {0, 0, 0, 0};
        std::memcpy(last, data + i, size - i);
        sum += readUInt32(last, 0);
    }
    return sum;
}

// By default the size is dropped and the unsized form is called. A table that wants its input
// length checked has to override this form.
bool TTTable::unpack(int byteOrder, const uint8_t* data, uint32_t) { return unpack(byteOrder, data); }
bool TTTable::unpack(int, const uint8_t*) { return false; }

uint32_t TTTable::getChecksum() {
    // Packing comes before getSize because some tables have no size until then; a fresh TTOS2Table
    // reports -1 before pack sets its flag.
    const uint8_t* bytes = pack(0);
    const int32_t size = getSize();
    if (size < 0 || !bytes) return 0;
    return sfntChecksum(bytes, uint32_t(size));
}

// Gives the zero bytes needed to reach a multiple of 4. A size of 54 leaves 2, so 4 - 2 = 2; a
// size of 36 leaves 0, and the outer remainder turns 4 into 0. An unknown size needs no padding.
int32_t TTTable::getPaddingSize() const {
    const int32_t size = getSize();
    return size < 0 ? 0 : (4 - size % 4) % 4;
}

// Writes the table in byte order 0 and then its padding. A table of size 0 succeeds without
// writing anything. After a failure part of the table may already be on the stream, as nothing is
// rolled back.
bool TTTable::write(const shared_ptr<IOutputStream>& stream) {
    constexpr const char* fn = "KPL::Font::TTTable::write";
    const uint8_t* bytes = pack(0);
    const int32_t size = getSize();
    if (size < 0) {
        reportWarningMessage(fn, "Could not get size for table");
        return false;
    }
    // A null result is an error only when there are bytes to write, since an empty table may have
    // no buffer.
    if (size > 0 && !bytes) {
        reportWarningMessage(fn, "Pack failed!");
        return false;
    }
    if (!stream) return false;
    uint32_t done = 0;
    while (done < uint32_t(size)) {
        // The stream may take fewer bytes than offered, so the loop goes on from what was
        // accepted. A result below 1 ends it, which also prevents an endless loop on a stream that
        // accepts nothing.
        const int32_t n = stream->write(bytes + done, uint32_t(size) - done);
        if (n < 1) return false;
        done += uint32_t(n);
    }
    const uint8_t zero = 0;
    for (int32_t i = getPaddingSize(); i > 0; --i) {
        if (stream->write(&zero, 1) < 1) {
            reportWarningMessage(fn, "Failed to pad table!");
            return false;
        }
    }
    return true;
}

// --- Blob ------------------------------------------------------------------------

bool TTBlobTable::unpack(int, const uint8_t* data) {
    if (!data) return false;
    if (!m_bytes.empty()) std::memcpy(m_bytes.data(), data, m_bytes.size());
    return true;
}

// Input longer than the blob is accepted and the excess ignored; shorter input is refused before
// anything is copied.
bool TTBlobTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    if (!data || size < m_bytes.size()) return false;
    return unpack(byteOrder, data);
}

std::unique_ptr<TTTable> TTBlobTable::clone() const {
    auto copy = std::make_unique<TTBlobTable>(m_tag, 0);
    copy->m_bytes = m_bytes;
    return copy;
}

// --- Fixed-layout tables --------------------------------------------------------

bool TTFixedTable::unpack(int byteOrder, const uint8_t* data) {
    // A complete table is trusted to hold what its version announces.
    return unpack(byteOrder, data ? data : m_buffer, data ? kMaxFixed : kMaxFixed);
}

// Unpacks from outside bytes, or parses m_buffer again when data is null or points to it. The
// table's leading bytes determine how long it is, through sizeOfData, and a length of 0 means the
// version is not supported. Outside bytes are then copied into m_buffer and the fields are read
// from there.
bool TTFixedTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    try {
        const bool own = data == nullptr || data == m_buffer;
        CEndianBoundedReader src(own ? m_buffer : data, own ? kMaxFixed : size, byteOrder);
        const uint32_t n = sizeOfData(src);
        if (n == 0) return false;
        if (!own) {
            // The whole announced length is checked before the buffer is cleared, so input that is
            // too short leaves the earlier bytes in place. A maxp that announces 32 bytes but
            // comes with 20 stops here.
            src.checkBounds(0, n);
            // Clearing first removes the tail of a longer table unpacked earlier. This must not
            // happen when data is m_buffer itself, as it would wipe the source.
            std::memset(m_buffer, 0, sizeof m_buffer);
            std::memcpy(m_buffer, data, n);
        }
        // The new reader ends at n, so read cannot take fields beyond the length that the version
        // announces.
        read(CEndianBoundedReader(m_buffer, n, byteOrder));
        return true;
    } catch (const IKPLError& e) {
        // Panic errors pass on to the caller; other errors mean only that this table is unusable.
        if (isPanic(e)) throw;
        reportWarningMessage(parserName(), "Failed to unpack table");
        return false;
    }
}

namespace {

// Writes fields at offsets of a packed buffer.
struct CFieldWriter {
    uint8_t* p;
    int order;
    void u16(uint32_t at, uint16_t v) const { writeUInt16(p + at, v, order); }
    void s16(uint32_t at, int16_t v) const { writeInt16(p + at, v, order); }
    void u32(uint32_t at, uint32_t v) const { writeUInt32(p + at, v, order); }
    void u64(uint32_t at, uint64_t v) const { writeUInt64(p + at, v, order); }
};

}  // namespace

// The offsets must match those in pack. The last field starts at 52 and takes 2 bytes, which gives
// the 54 bytes that getChecksum works on.
void TTHeadTable::read(const CEndianBoundedReader& r) {
    version = r.u32(0), fontRevision = r.u32(4), checkSumAdjustment = r.u32(8), magicNumber = r.u32(12);
    flags = r.u16(16), unitsPerEm = r.u16(18);
    created = r.u64(20), modified = r.u64(28);
    xMin = r.s16(36), yMin = r.s16(38), xMax = r.s16(40), yMax = r.s16(42);
    macStyle = r.u16(44), lowestRecPPEM = r.u16(46);
    fontDirectionHint = r.s16(48), indexToLocFormat = r.s16(50), glyphDataFormat = r.s16(52);
}

const uint8_t* TTHeadTable::pack(int byteOrder) {
    const CFieldWriter w{m_buffer, byteOrder};
    w.u32(0, version), w.u32(4, fontRevision), w.u32(8, checkSumAdjustment), w.u32(12, magicNumber);
    w.u16(16, flags), w.u16(18, unitsPerEm), w.u64(20, created), w.u64(28, modified);
    w.s16(36, xMin), w.s16(38, yMin), w.s16(40, xMax), w.s16(42, yMax);
    w.u16(44, macStyle), w.u16(46, lowestRecPPEM);
    w.s16(48, fontDirectionHint), w.s16(50, indexToLocFormat), w.s16(52, glyphDataFormat);
    return m_buffer;
}

// The sum is taken with checkSumAdjustment, bytes 8 to 11, set to zero, because that field is
// itself computed from the font's checksums. Zeroing a copy keeps the real value in m_buffer.
uint32_t TTHeadTable::getChecksum() {
    pack(0);
    uint8_t copy[54];
    std::memcpy(copy, m_buffer, 54);
    std::memset(copy + 8, 0, 4);
    return sfntChecksum(copy, 54);
}

void TTHheaTable::read(const CEndianBoundedReader& r) {
    version = r.u32(0);
    ascender = r.s16(4), descender = r.s16(6), lineGap = r.s16(8);
    advanceWidthMax = r.u16(10);
    minLeftSideBearing = r.s16(12), minRightSideBearing = r.s16(14), xMaxExtent = r.s16(16);
    caretSlopeRise = r.s16(18), caretSlopeRun = r.s16(20), caretOffset = r.s16(22);
    // The four reserved values sit at 24, 26, 28 and 30. They are kept so that packing returns
    // what was read.
    for (int i = 0; i < 4; ++i) reserved[i] = r.s16(24 + 2 * i);
    metricDataFormat = r.s16(32);
    numberOfHMetrics = r.u16(34);
}

const uint8_t* TTHheaTable::pack(int byteOrder) {
    const CFieldWriter w{m_buffer, byteOrder};
    w.u32(0, version);
    w.s16(4, ascender), w.s16(6, descender), w.s16(8, lineGap), w.u16(10, advanceWidthMax);
    w.s16(12, minLeftSideBearing), w.s16(14, minRightSideBearing), w.s16(16, xMaxExtent);
    w.s16(18, caretSlopeRise), w.s16(20, caretSlopeRun), w.s16(22, caretOffset);
    for (int i = 0; i < 4; ++i) w.s16(24 + 2 * i, reserved[i]);
    w.s16(32, metricDataFormat), w.u16(34, numberOfHMetrics);
    m_packed = true;
    return m_buffer;
}

// The length follows from the version: 6 bytes for the version and glyph count, plus 13 maxima of
// 2 bytes each in version 1.0, which makes 32.
uint32_t TTMaxpTable::sizeOfData(const CEndianBoundedReader& r) const {
    const uint32_t v = r.u32(0);
    if (v == kVersion10) return 32;
    if (v == kVersion05) return 6;
    reportWarningMessage("KPL::Font::TTMaxpTable::unpack", "Bad data in Maxp source!");
    return 0;
}

void TTMaxpTable::read(const CEndianBoundedReader& r) {
    version = r.u32(0);
    numGlyphs = r.u16(4);
    // The shorter version ends after the glyph count, and reading on would run past the 6-byte
    // reader. The maxima keep their earlier values.
    if (version != kVersion10) return;
    // The pointers stand in file order, which pack repeats in its own list. Both lists must change
    // together, or values would move to other fields on a round trip.
    uint16_t* const maxima[] = {&maxPoints,          &maxContours,          &maxCompositePoints, &maxCompositeContours,
                                &maxZones,           &maxTwilightPoints,    &maxStorage,         &maxFunctionDefs,
                                &maxInstructionDefs, &maxStackElements,     &maxSizeOfInstructions,
                                &maxComponentElements, &maxComponentDepth};
    // Entry i lies at 6 + 2 * i, so the last one, i = 12, is at 30 and ends exactly at byte 32.
    for (uint32_t i = 0; i < 13; ++i) *maxima[i] = r.u16(6 + 2 * i);
}

const uint8_t* TTMaxpTable::pack(int byteOrder) {
    const CFieldWriter w{m_buffer, byteOrder};
    w.u32(0, version), w.u16(4, numGlyphs);
    if (version == kVersion10) {
        const uint16_t maxima[] = {maxPoints,          maxContours,      maxCompositePoints,   maxCompositeContours,
                                   maxZones,           maxTwilightPoints, maxStorage,          maxFunctionDefs,
                                   maxInstructionDefs, maxStackElements, maxSizeOfInstructions, maxComponentElements,
                                   maxComponentDepth};
        for (uint32_t i = 0; i < 13; ++i) w.u16(6 + 2 * i, maxima[i]);
    }
    m_valid = true;
    return m_buffer;
}

// The size is -1 until read or pack has run. Callers that need the size of a newly filled table
// must therefore pack it first.
int32_t TTOS2Table::getSize() const { return m_parsed ? int32_t(sizeForVersion(version)) : -1; }

uint32_t TTOS2Table::sizeOfData(const CEndianBoundedReader& r) const {
    const uint16_t v = r.u16(0);
    // A later version is only warned about and still parsed, with the fields known for version 5.
    if (v > 5)
        reportWarningMessage("KPL::Font::TTOS2Table::unpack",
                             "TrueType OS2 table has version > 5. Needs audit of unpacker code.");
    return sizeForVersion(v);
}

void TTOS2Table::read(const CEndianBoundedReader& r) {
    version = r.u16(0);
    xAvgCharWidth = r.s16(2), usWeightClass = r.u16(4), usWidthClass = r.u16(6), fsType = r.u16(8);
    ySubscriptXSize = r.s16(10), ySubscriptYSize = r.s16(12), ySubscriptXOffset = r.s16(14);
    ySubscriptYOffset = r.s16(16), ySuperscriptXSize = r.s16(18), ySuperscriptYSize = r.s16(20);
    ySuperscriptXOffset = r.s16(22), ySuperscriptYOffset = r.s16(24), yStrikeoutSize = r.s16(26);
    yStrikeoutPosition = r.s16(28), sFamilyClass = r.s16(30);
    r.bytes(32, panose, 10);
    ulUnicodeRange1 = r.u32(42), ulUnicodeRange2 = r.u32(46), ulUnicodeRange3 = r.u32(50), ulUnicodeRange4 = r.u32(54);
    r.bytes(58, achVendID, 4);
    fsSelection = r.u16(62), usFirstCharIndex = r.u16(64), usLastCharIndex = r.u16(66);
    sTypoAscender = r.s16(68), sTypoDescender = r.s16(70), sTypoLineGap = r.s16(72);
    usWinAscent = r.u16(74), usWinDescent = r.u16(76);
    // Later versions append fields, so each group is read only if the version includes it: 78
    // bytes in version 0, 86 in version 1, 96 from version 2 and 100 from version 5. Fields of a
    // group that is skipped keep their earlier values.
    if (version >= 1) ulCodePageRange1 = r.u32(78), ulCodePageRange2 = r.u32(82);
    if (version >= 2) {
        sxHeight = r.s16(86), sCapHeight = r.s16(88);
        usDefaultChar = r.u16(90), usBreakChar = r.u16(92), usMaxContext = r.u16(94);
    }
    if (version >= 5) usLowerOpticalPointSize = r.u16(96), usUpperOpticalPointSize = r.u16(98);
    m_parsed = true;
}

const uint8_t* TTOS2Table::pack(int byteOrder) {
    const CFieldWriter w{m_buffer, byteOrder};
    // The written version is capped at 5, the newest layout known here, so the number in the bytes
    // matches the fields that follow. The version member itself is not changed.
    const uint16_t v = version < 5 ? version : 5;
    w.u16(0, v);
    w.s16(2, xAvgCharWidth), w.u16(4, usWeightClass), w.u16(6, usWidthClass), w.u16(8, fsType);
    w.s16(10, ySubscriptXSize), w.s16(12, ySubscriptYSize), w.s16(14, ySubscriptXOffset);
    w.s16(16, ySubscriptYOffset), w.s16(18, ySuperscriptXSize), w.s16(20, ySuperscriptYSize);
    w.s16(22, ySuperscriptXOffset), w.s16(24, ySuperscriptYOffset), w.s16(26, yStrikeoutSize);
    w.s16(28, yStrikeoutPosition), w.s16(30, sFamilyClass);
    std::memcpy(m_buffer + 32, panose, 10);
    w.u32(42, ulUnicodeRange1), w.u32(46, ulUnicodeRange2), w.u32(50, ulUnicodeRange3), w.u32(54, ulUnicodeRange4);
    std::memcpy(m_buffer + 58, achVendID, 4);
    w.u16(62, fsSelection), w.u16(64, usFirstCharIndex), w.u16(66, usLastCharIndex);
    w.s16(68, sTypoAscender), w.s16(70, sTypoDescender), w.s16(72, sTypoLineGap);
    w.u16(74, usWinAscent), w.u16(76, usWinDescent);
    if (v >= 1) w.u32(78, ulCodePageRange1), w.u32(82, ulCodePageRange2);
    if (v >= 2) {
        w.s16(86, sxHeight), w.s16(88, sCapHeight);
        w.u16(90, usDefaultChar), w.u16(92, usBreakChar), w.u16(94, usMaxContext);
    }
    if (v >= 5) w.u16(96, usLowerOpticalPointSize), w.u16(98, usUpperOpticalPointSize);
    // From here on getSize can answer, also for a table that was filled by hand and never
    // unpacked.
    m_parsed = true;
    return m_buffer;
}

// --- hmtx and vmtx ---------------------------------------------------------------

bool TTHmtxTable::parse(int byteOrder, const uint8_t* data, uint32_t size) {
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        uint32_t at = 0;
        for (LongMetric& m : metrics) {
            m.advance = r.u16(at);
            m.bearing = r.s16(at + 2);
            at += 4;
        }
        for (int16_t& b : bearings) {
            b = r.s16(at);
            at += 2;
        }
        return true;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        reportWarningMessage("KPL::Font::TTHmtxTable::unpack", "Failed to unpack metrics table");
        return false;
    }
}

// Null data parses the bytes already in m_buffer. Otherwise exactly m_buffer.size() bytes are
// copied in, and the caller must vouch for that length; the sized form checks it first.
bool TTHmtxTable::unpack(int byteOrder, const uint8_t* data) {
    if (!data) return parse(byteOrder, m_buffer.data(), uint32_t(m_buffer.size()));
    const uint32_t n = uint32_t(m_buffer.size());
    if (n) std::memcpy(m_buffer.data(), data, n);
    return parse(byteOrder, m_buffer.data(), n);
}

bool TTHmtxTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    if (!data) return unpack(byteOrder, nullptr);
    const uint32_t n = uint32_t(m_buffer.size());
    if (size < n) {
        reportWarningMessage("KPL::Font::TTHmtxTable::unpack", "Out of bounds read on a TTF/OTF table!");
        return false;
    }
    return unpack(byteOrder, data);
}

const uint8_t* TTHmtxTable::getData() {
    const size_t want = metrics.size() * 4 + bearings.size() * 2;
    // Brings the buffer to the length that the current vectors need, for example 14 bytes for 2
    // metrics and 3 bearings. Growing keeps the existing bytes and adds zeros. It may also move
    // the buffer, so pointers obtained earlier become invalid.
    if (m_buffer.size() != want) m_buffer.resize(want, 0);
    return m_buffer.data();
}

const uint8_t* TTHmtxTable::pack(int byteOrder) {
    // Must come before the writer is made, since the writer keeps the buffer's address and a
    // resize could move it.
    getData();  // sized for m and k
    const CFieldWriter w{m_buffer.data(), byteOrder};
    uint32_t at = 0;
    for (const LongMetric& m : metrics) {
        w.u16(at, m.advance), w.s16(at + 2, m.bearing);
        at += 4;
    }
    for (int16_t b : bearings) {
        w.s16(at, b);
        at += 2;
    }
    m_packed = true;
    return m_buffer.data();
}

std::unique_ptr<TTTable> TTHmtxTable::clone() const {
    auto copy = std::make_unique<TTHmtxTable>(uint32_t(metrics.size()), uint32_t(bearings.size()));
    // Only the field values are carried over; the bytes in m_buffer are not, so pack the copy
    // before relying on its bytes.
    copy->metrics = metrics;
    copy->bearings = bearings;
    return copy;
}

std::unique_ptr<TTTable> TTVmtxTable::clone() const {
    // Creates a TTVmtxTable so that the copy keeps its own type, although the values are the same
    // as in hmtx.
    auto copy = std::make_unique<TTVmtxTable>(uint32_t(metrics.size()), uint32_t(bearings.size()));
    copy->metrics = metrics;
    copy->bearings = bearings;
    return copy;
}

// --- loca ----------------------------------------------------------------------------

bool TTLocaTable::parse(int byteOrder, const uint8_t* data, uint32_t size) {
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        // There is one offset more than there are glyphs: glyph i occupies offsets[i] up to
        // offsets[i + 1], and the extra one ends the last glyph. Equal neighbours mean a glyph
        // without data. The old offsets are gone from this point, even if a later read fails.
        offsets.assign(size_t(m_numGlyphs) + 1, 0);
        for (uint32_t i = 0; i <= m_numGlyphs; ++i)
            offsets[i] = m_format == 1 ? r.u32(4 * i) : uint32_t(r.u16(2 * i)) * 2;
        return true;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        reportWarningMessage("KPL::Font::TTLocaTable::unpack", "Failed to unpack loca table");
        return false;
    }
}

bool TTLocaTable::unpack(int byteOrder, const uint8_t* data) {
    if (data && !m_buffer.empty()) std::memcpy(m_buffer.data(), data, m_buffer.size());
    return parse(byteOrder, m_buffer.data(), uint32_t(m_buffer.size()));
}

bool TTLocaTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    // Checked against the buffer's length because the unsized form copies that many bytes without
    // looking at the input size.
    if (data && size < m_buffer.size()) {
        reportWarningMessage("KPL::Font::TTLocaTable::unpack", "Out of bounds read on a TTF/OTF table!");
        return false;
    }
    return unpack(byteOrder, data);
}

const uint8_t* TTLocaTable::pack(int byteOrder) {
    // The length follows from offsets and the format, so a changed offset list is packed in full:
    // 101 offsets take 404 bytes in format 1 and 202 otherwise.
    m_buffer.assign(offsets.size() * (m_format == 1 ? 4 : 2), 0);
    const CFieldWriter w{m_buffer.data(), byteOrder};
    for (size_t i = 0; i < offsets.size(); ++i) {
        // The short format stores half the offset, so 100 is written as 50 and doubled again by
        // parse. This requires even offsets no greater than 131070; an odd one would lose its
        // lowest bit.
        if (m_format == 1)
            w.u32(uint32_t(4 * i), offsets[i]);
        else
            w.u16(uint32_t(2 * i), uint16_t(offsets[i] >> 1));
    }
    m_packed = true;
    return m_buffer.data();
}

std::unique_ptr<TTTable> TTLocaTable::clone() const {
    auto copy = std::make_unique<TTLocaTable>(m_numGlyphs, m_format);
    copy->offsets = offsets;
    return copy;
}

// --- VORG --------------------------------------------------------------------------------

bool TTVORGTable::parse(int byteOrder, const uint8_t* data, uint32_t size) {
    constexpr const char* fn = "KPL::Font::TTVORGTable::unpack";
    // The fixed header takes 8 bytes, so shorter input is refused with its own warning before the
    // reader is used.
    if (size < 8) {
        reportWarningMessage(fn, "Bad size for packed VORG data!");
        return false;
    }
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        if (r.u32(0) != 0x00010000) {
            reportWarningMessage(fn, "Unsupported VORG table version!");
            return false;
        }
        version = 0x00010000;
        defaultVertOriginY = r.s16(4);
        const uint16_t count = r.u16(6);
        // Cleared only after the header has been accepted, so an unsupported version leaves the
        // old origins intact. A record that runs past the end fails later and leaves those read so
        // far.
        origins.clear();
        // Each record is 4 bytes after the header, glyph first and then its y value; record 1 is
        // at 12 and 14. If a glyph occurs twice, the later record wins, and pack then writes one
        // fewer.
        for (uint32_t i = 0; i < count; ++i) origins[r.u16(8 + 4 * i)] = r.s16(10 + 4 * i);
        return true;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        reportWarningMessage(fn, "Failed to unpack VORG table");
        return false;
    }
}

bool TTVORGTable::unpack(int byteOrder, const uint8_t* data) {
    if (!data) return parse(byteOrder, m_buffer.data(), uint32_t(m_buffer.size()));
    return false;  // no length: only the sized form reads outside bytes
}

bool TTVORGTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    if (!data) return unpack(byteOrder, nullptr);
    return parse(byteOrder, data, size);
}

const uint8_t* TTVORGTable::pack(int byteOrder) {
    constexpr const char* fn = "KPL::Font::TTVORGTable::pack";
    if (version != 0x00010000) {
        reportWarningMessage(fn, "Unsupported VORG Table version!");
        return nullptr;
    }
    // The record count is a 16-bit field, so 65535 is the highest number that can be stored.
    if (origins.size() >= 65536) {
        reportWarningMessage(fn, "Too many vertical origins metrics!");
        return nullptr;
    }
    m_buffer.assign(8 + origins.size() * 4, 0);
    const CFieldWriter w{m_buffer.data(), byteOrder};
    w.u32(0, version), w.s16(4, defaultVertOriginY), w.u16(6, uint16_t(origins.size()));
    uint32_t at = 8;
    for (const auto& [glyph, y] : origins) {
        w.u16(at, glyph), w.s16(at + 2, y);
        at += 4;
    }
    m_packed = true;
    return m_buffer.data();
}

std::unique_ptr<TTTable> TTVORGTable::clone() const {
    auto copy = std::make_unique<TTVORGTable>();
    copy->version = version;
    copy->defaultVertOriginY = defaultVertOriginY;
    copy->origins = origins;
    return copy;
}

// --- Factory ------------------------------------------------------------------------------

std::unique_ptr<TTTable> OpenTypeFactory::makeTTTable(Counts counts, int32_t kind, uint32_t value) {
    switch (kind) {
        case kKindOS2: return std::make_unique<TTOS2Table>();
        case kKindHead: return std::make_unique<TTHeadTable>();
        case kKindHhea: return std::make_unique<TTHheaTable>();
        case kKindName: return std::make_unique<TTNameTable>();
        case kKindMaxp: {
            auto maxp = std::make_unique<TTMaxpTable>();
            // For maxp, value is the table version, which decides how many bytes pack writes.
            maxp->version = value;
            maxp->setValid();
            return maxp;
        }
        case kKindHmtx: {
            // The metric count is limited to the glyph count, because g - m is unsigned and would
            // wrap around otherwise. With 100 glyphs and 40 metrics there are 60 bare bearings;
            // with 120 metrics, m becomes 100 and none remain.
            const uint32_t g = counts.first, m = counts.second <= g ? counts.second : g;
            return std::make_unique<TTHmtxTable>(m, g - m);
        }
        default: break;
    }
    reportWarningMessage("KPL::Font::OpenTypeFactory::makeTTTable", "Cannot make TTTable ");
    return nullptr;
}

std::unique_ptr<TTTable> OpenTypeFactory::makeTTTableByTag(Counts, uint32_t, uint32_t) {
    reportWarningMessage("KPL::Font::OpenTypeFactory::makeTTTable", "Cannot make TTTable ");
    return nullptr;
}

}  // namespace KPL::Font
