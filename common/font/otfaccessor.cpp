/*
 * Reads OpenType tables through an accessor over a font package and takes TrueType glyphs out of
 * them. Table requests go to the package's output object, and the helpers build on them to read
 * the glyph count, the loca format and the character map. CFontTrueTypeGlyphData::init copies loca
 * and glyf and records where each glyph lies; CFontTrueTypeGlyphAccessor answers from that record,
 * so load must succeed before glyphs are requested. Some paths warn and return a marker value,
 * while the blob-based readers throw.
 */
#include <algorithm>
#include <cstring>

#include "kplbytes.h"
#include "kplerror.h"
#include "otfpackage.h"

namespace KPL {

namespace {

// Serves both as the failure result of size and copy calls and as the range end passed when the
// whole table is wanted.
constexpr uint32_t kAll = 0xFFFFFFFF;
constexpr const char* kDOMPlace = "dom\\domfontopentype";
constexpr const char* kAccessorPlace = "common/font/otfaccessor";

[[noreturn]] void badFont(const char* place, int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, place, line, text);
}

// copied is the result of the copy call, so kAll means that it failed. Failures give a warning and
// 0, which a caller cannot tell from a stored count of 0. The size is checked before unpack gets
// the bytes.
uint16_t maxpGlyphCount(const uint8_t* bytes, uint32_t copied, const char* fn) {
    if (copied == kAll || copied < 1) {
        reportWarningMessage(fn, "Could not load maxp table\n");
        return 0;
    }
    Font::TTMaxpTable maxp;
    if (!Font::TTMaxpTable::isValidSize(copied) || !maxp.unpack(0, bytes, copied)) {
        reportWarningMessage(fn, "maxp table incorrect size\n");
        return 0;
    }
    return maxp.numGlyphs;
}

}  // namespace

// --- Table accessor ---------------------------------------------------------------

bool CFontOpenTypeTableAccessor::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const {
    shared_ptr<COpenTypeFontPackage> copy;
    // The package is cloned along with the accessor instead of being passed on. Without a package
    // the copy is made over a null pointer.
    if (m_package) copy = m_package->clone();
    out = makeObject<CFontOpenTypeTableAccessor>(copy);
    return bool(out);
}

// Taken from the table's directory record, not computed from its bytes. An absent table gives 0,
// while an invalid accessor throws.
uint32_t CFontOpenTypeTableAccessor::getTableChecksum(uint32_t tag) const {
    if (!isValid())
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kAccessorPlace, __LINE__, "IFontOpenTypeTableAccessor is not valid");
    const COpenTypeFontPackage::TableRecord* rec = m_package->getTableEntry(tag);
    return rec ? rec->checkSum : 0;
}

uint32_t CFontOpenTypeTableAccessor::tableWrite(const shared_ptr<IOutputStream>& stream, uint32_t tag,
                                                uint32_t start, uint32_t end, bool pad) {
    if (!isValid()) {
        reportWarningMessage("KPL::CFontOpenTypeTableAccessor::tableWrite", "IFontOpenTypeTableAccessor is not valid\n");
        return kAll;
    }
    return m_package->output().writeTableFromPos(stream, tag, pad, start, end);
}

uint32_t CFontOpenTypeTableAccessor::tableCopy(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad) {
    if (!isValid()) {
        reportWarningMessage("KPL::CFontOpenTypeTableAccessor::tableCopy", "IFontOpenTypeTableAccessor is not valid\n");
        return kAll;
    }
    return m_package->output().copyTableFromPos(buffer, bufferSize, tag, pad, 0, kAll);
}

// --- Helpers -------------------------------------------------------------------------

uint16_t FontOpenTypeTableAccessorHelpers::getGlyphCntFromMaxpTable(IFontOpenTypeTableAccessor& tables) {
    uint8_t bytes[32] = {};
    const uint32_t n = tables.tableCopy(bytes, sizeof bytes, Font::makeTag("maxp"), true);
    return maxpGlyphCount(bytes, n, "KPL::FontOpenTypeTableAccessorHelpers::getGlyphCntFromMaxpTable");
}

uint16_t OpenTypeFontPackageHelpers::getGlyphCntFromMaxpTable(COpenTypeFontPackage& package) {
    uint8_t bytes[32] = {};
    const uint32_t tag = Font::makeTag("maxp");
    const uint32_t size = package.getTableSize(tag, true);
    // A size of kAll skips the copy and is passed on as its result, so both failures end in the
    // same warning.
    const uint32_t n = size == kAll ? kAll : package.output().copyTableFromPos(bytes, sizeof bytes, tag, true, 0, kAll);
    return maxpGlyphCount(bytes, n, "KPL::OpenTypeFontPackageHelpers::getGlyphCntFromMaxpTable");
}

// False stands for short offsets but also for an unreadable head table; only the warning tells the
// two apart.
bool FontOpenTypeTableAccessorHelpers::getLocaUsesLong(IFontOpenTypeTableAccessor& tables) {
    constexpr const char* fn = "KPL::FontOpenTypeTableAccessorHelpers::getLocaUsesLong";
    uint8_t bytes[54];
    // A head table has 54 bytes. It is requested without padding, which would round it up to 56
    // and fail the comparison.
    if (tables.tableCopy(bytes, sizeof bytes, Font::makeTag("head"), false) != 54) {
        reportWarningMessage(fn, "CFontTrueTypeGlyphAccessor: Could not load head table\n");
        return false;
    }
    Font::TTHeadTable head;
    if (!head.unpack(0, bytes, 54) || !head.isValid()) {
        reportWarningMessage(fn, "opentype head table is not valid\n");
        return false;
    }
    return head.indexToLocFormat == 1;
}

// Null means only that the table is absent; an empty table or a failed copy throws. The blob has
// the unpadded size, and the copy must report exactly that many bytes.
std::unique_ptr<Font::TTBlobTable> readTableToBlob(const shared_ptr<IFontOpenTypeTableAccessor>& accessor,
                                                   uint32_t tag) {
    if (!accessor) throwKPLErrorWithMessage(KPL_ERR_BAD_ARGUMENTS, kDOMPlace, __LINE__, "No font table accessor");
    if (!accessor->hasTable(tag)) return nullptr;
    const uint32_t size = accessor->getTableSize(tag, false);
    if (size == kAll || size < 1) badFont(kDOMPlace, __LINE__, "Invalid font table size");
    auto blob = std::make_unique<Font::TTBlobTable>(tag, size);
    if (!blob->data()) badFont(kDOMPlace, __LINE__, "Failed to get font table");
    if (accessor->tableCopy(blob->data(), size, tag, false) != size)
        badFont(kDOMPlace, __LINE__, "Failed to copy font table data");
    return blob;
}

// The strict counterpart of getGlyphCntFromMaxpTable: a missing or unreadable table throws here,
// where that one warns and returns 0.
uint16_t getGlyphCountFromMaxp(const shared_ptr<IFontOpenTypeTableAccessor>& accessor) {
    std::unique_ptr<Font::TTBlobTable> blob = readTableToBlob(accessor, Font::makeTag("maxp"));
    if (!blob) badFont(kDOMPlace, __LINE__, "Failed to read maxp table");
    Font::TTMaxpTable maxp;
    if (!maxp.unpack(0, blob->data(), blob->size())) badFont(kDOMPlace, __LINE__, "Failed to unpack maxp table");
    return maxp.numGlyphs;
}

std::unique_ptr<Font::TTCmapTable> getCmapTable(const shared_ptr<IFontOpenTypeTableAccessor>& accessor,
                                                uint16_t glyphCount) {
    std::unique_ptr<Font::TTBlobTable> blob = readTableToBlob(accessor, Font::makeTag("cmap"));
    if (!blob) badFont(kDOMPlace, __LINE__, "Failed to read cmap table");
    auto cmap = std::make_unique<Font::TTCmapTable>();
    if (!cmap->unpack(0, glyphCount, blob->data(), blob->size()))
        badFont(kDOMPlace, __LINE__, "Failed to unpack cmap table");
    return cmap;
}

// --- Glyph data --------------------------------------------------------------------

bool CFontTrueTypeGlyphData::init(IFontOpenTypeTableAccessor& tables, bool strip) {
    constexpr const char* fn = "KPL::CFontTrueTypeGlyphData::init";
    // The loca format and the glyph count come first, because the entry size and the number of
    // entries to read follow from them.
    const bool longLoca = FontOpenTypeTableAccessorHelpers::getLocaUsesLong(tables);
    m_glyphCount = FontOpenTypeTableAccessorHelpers::getGlyphCntFromMaxpTable(tables);
    m_stripped = strip;

    const uint32_t locaTag = Font::makeTag("loca"), glyfTag = Font::makeTag("glyf");
    const uint32_t locaSize = tables.getTableSize(locaTag, true);
    if (locaSize == kAll) {
        reportWarningMessage(fn, "CFontTrueTypeGlyphAccessor: Could not load loca table\n");
        return false;
    }
    std::vector<uint8_t> loca(locaSize);
    if (tables.tableCopy(loca.data(), locaSize, locaTag, true) != locaSize) {
        reportWarningMessage(fn, "CFontTrueTypeGlyphAccessor: Could not load loca table\n");
        return false;
    }
    const uint32_t glyfSize = tables.getTableSize(glyfTag, true);
    if (glyfSize == kAll) {
        reportWarningMessage(fn, "CFontTrueTypeGlyphAccessor: Could not load glyf table\n");
        return false;
    }
    m_glyf.assign(glyfSize, 0);
    if (tables.tableCopy(m_glyf.data(), glyfSize, glyfTag, true) != glyfSize) {
        reportWarningMessage(fn, "CFontTrueTypeGlyphAccessor: Could not load glyf table\n");
        return false;
    }
    const uint32_t entrySize = longLoca ? 4 : 2;
    // Glyphs whose loca entries are missing or point outside glyf are left out.
    for (uint32_t i = 0; i < m_glyphCount; ++i) {
        // Glyph i needs the entries i and i + 1, so i + 2 entries must be present: in 10 bytes of
        // short loca, glyph 3 is the last one that fits.
        if (uint64_t(i + 2) * entrySize > loca.size()) break;
        // Short entries store half the offset: 50 stands for byte 100.
        const uint32_t offset = longLoca ? readUInt32(&loca[4 * i], 0) : uint32_t(readUInt16(&loca[2 * i], 0)) * 2;
        const uint32_t next =
            longLoca ? readUInt32(&loca[4 * (i + 1)], 0) : uint32_t(readUInt16(&loca[2 * (i + 1)], 0)) * 2;
        // Equal offsets mark a glyph without an outline, such as a space. It gets no entry, so
        // glyph() returns null for it just as for an index outside the font.
        if (next <= offset || next > m_glyf.size()) continue;
        uint32_t length = next - offset;
        uint8_t* g = &m_glyf[offset];
        if (strip && length > 2) {
            // Composite glyphs have a negative contour count and are left as they are. In a simple
            // glyph the instruction length follows the 10-byte header and one 16-bit end point per
            // contour: with 2 contours it is at byte 14.
            const int16_t contours = int16_t(readUInt16(g, 0));
            const uint64_t lenAt = 10 + 2ull * uint32_t(contours > 0 ? contours : 0);
            if (contours > 0 && lenAt + 2 <= length) {
                const uint32_t instructions = readUInt16(g + lenAt, 0);
                writeUInt16(g + lenAt, 0, 0);
                const uint64_t instrEnd = lenAt + 2 + instructions;
                if (instructions != 0 && instrEnd < length) {
                    // With 2 contours, 5 instruction bytes and a length of 40, bytes 21 to 39 move
                    // down to 16, bytes 35 to 39 are cleared, and the length becomes 36, which is
                    // 35 rounded up to a multiple of 4. The glyph keeps its offset, so the other
                    // glyphs stay where they are.
                    std::memmove(g + lenAt + 2, g + instrEnd, size_t(length - instrEnd));
                    std::memset(g + length - instructions, 0, instructions);
                    // Rounding up never reaches past the glyf bytes.
                    length = std::min<uint32_t>(((length - instructions) + 3) & ~3u, uint32_t(m_glyf.size()) - offset);
                }
            }
        }
        m_glyphs[uint16_t(i)] = {offset, length};
    }
    // Set last, so the early returns above do not mark the object as initialised.
    m_initialised = true;
    return true;
}

// The result points into m_glyf and is not a copy, so it lasts only as long as this object and its
// buffer.
const uint8_t* CFontTrueTypeGlyphData::glyph(uint16_t index, uint32_t& length) const {
    auto it = m_glyphs.find(index);
    if (it == m_glyphs.end()) {
        length = 0;
        return nullptr;
    }
    length = it->second.second;
    return m_glyf.data() + it->second.first;
}

// --- Glyph accessor -------------------------------------------------------------------

bool CFontTrueTypeGlyphAccessor::load(const shared_ptr<IFontOpenTypeTableAccessor>& tables, bool strip) {
    if (!tables) return false;
    // The glyphs are read into a fresh object that is stored only on success, so a failed load
    // leaves the accessor with what it had before.
    shared_ptr<CFontTrueTypeGlyphData> data = makeObject<CFontTrueTypeGlyphData>();
    if (!data->init(*tables, strip)) return false;
    m_tables = tables;
    m_data = data;
    m_valid = true;
    return true;
}

// The tables are cloned, but the glyph data is shared, which works because the accessor only reads
// it once it is loaded. out is set only on success.
bool CFontTrueTypeGlyphAccessor::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!m_data || !m_tables) return false;
    shared_ptr<IKPLObject> tablesCopy;
    if (!m_tables->clone(tablesCopy, factory)) return false;
    auto tables = objectCast<IFontOpenTypeTableAccessor>(std::move(tablesCopy));
    if (!tables) return false;
    shared_ptr<CFontTrueTypeGlyphAccessor> copy = makeObject<CFontTrueTypeGlyphAccessor>();
    copy->m_tables = tables;
    copy->m_data = m_data;  // loaded glyphs are shared, not re-read
    copy->m_valid = true;
    out = copy;
    return true;
}

bool CFontTrueTypeGlyphAccessor::hasGlyph(uint16_t glyph) const {
    if (!isValid()) {
        reportWarningMessage("KPL::CFontTrueTypeGlyphAccessor::hasGlyph", "CFontTrueTypeGlyphAccessor is not valid\n");
        return false;
    }
    uint32_t length = 0;
    return m_data->glyph(glyph, length) != nullptr;
}

// Gives 0 for a glyph without data and kAll for an accessor that is not valid.
uint32_t CFontTrueTypeGlyphAccessor::getGlyphDataSize(uint16_t glyph) const {
    if (!isValid()) {
        reportWarningMessage("KPL::CFontTrueTypeGlyphAccessor::getGlyphDataSize",
                             "CFontTrueTypeGlyphAccessor is not valid\n");
        return kAll;
    }
    uint32_t length = 0;
    m_data->glyph(glyph, length);
    return length;
}

uint32_t CFontTrueTypeGlyphAccessor::glyphDataWrite(const shared_ptr<IOutputStream>& stream, uint16_t glyph) {
    if (!isValid()) {
        reportWarningMessage("KPL::CFontTrueTypeGlyphAccessor::glyphDataWrite",
                             "CFontTrueTypeGlyphAccessor is not valid.\n");
        return kAll;
    }
    uint32_t length = 0;
    const uint8_t* bytes = m_data->glyph(glyph, length);
    // A glyph without data counts as written with 0 bytes. This test comes first, so it holds even
    // when there is no stream.
    if (!bytes) return 0;
    if (!stream) return kAll;
    return stream->write(bytes, length) == int32_t(length) ? length : kAll;
}

// Returns null for a simple glyph and throws for one without data, which hasGlyph can rule out
// beforehand. Only direct components are listed, in record order and with repeats; a component
// that is itself composite is not expanded.
shared_ptr<IDOMGlyphIDEnumerator> CFontTrueTypeGlyphAccessor::getComponentGlyphs(uint16_t glyph) const {
    if (!isValid()) badFont(kAccessorPlace, __LINE__, "TrueType accessor is invalid");
    uint32_t length = 0;
    const uint8_t* g = m_data->glyph(glyph, length);
    if (!g) badFont(kAccessorPlace, __LINE__, "Requesting non-existent glyph");
    if (length < 10) badFont(kAccessorPlace, __LINE__, "Invalid glyf table encountered");
    const int16_t contours = int16_t(readUInt16(g, 0));
    if (contours > 0) return nullptr;
    // Past the test above, a contour count of 0 or below -1 is refused.
    if (contours != -1) badFont(kAccessorPlace, __LINE__, "Invalid glyf table encountered");
    shared_ptr<CDOMGlyphIDEnumerator> list = makeObject<CDOMGlyphIDEnumerator>();
    // The component list ends early where a record would run past the glyph.
    for (uint32_t at = 10; at + 4 <= length;) {
        const uint16_t flags = readUInt16(g + at, 0);
        list->append(readUInt16(g + at + 2, 0));
        // Bit 0x0020 says that another component follows. Records vary in length with their flags,
        // so the step to the next one is computed from them.
        if (!(flags & 0x0020)) break;
        at += Font::compositeComponentSize(flags);
    }
    return list;
}

}  // namespace KPL
