// The table and glyph accessors of the TrueType view.
#include "domfonttruetype.h"
#include "kplerror.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domfonttruetype";
// Plays two parts. As a result it means a missing table or glyph, or a failed write; as the end
// position in tableCopy it sets no lower limit on the range.
constexpr uint32_t kAll = 0xFFFFFFFF;
// The size, write and copy methods all leave this table unpadded and must agree on that, or a
// buffer sized by one would not fit another.
constexpr uint32_t kHeadTag = Font::makeTag("head");

// Never returns, so callers can use a pointer right after the null check that leads here.
[[noreturn]] void general(int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, line, text);
}

}  // namespace

bool CFontOpenTypeTTTableAccessor::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const {
    // The new accessor shares the package, so no table data is duplicated.
    out = makeObject<CFontOpenTypeTTTableAccessor>(m_package);
    return true;
}

// Logs a warning and throws, so the methods that call it first go on to use m_package without a
// check of their own. hasTable does not call it and answers false when there is no package.
void CFontOpenTypeTTTableAccessor::checkIsValid(const char* text) const {
    if (isValid()) return;
    reportWarningMessage("KPL::CFontOpenTypeTTTableAccessor::checkIsValid", "IFontOpenTypeTableAccessor is not valid\n");
    general(__LINE__, text);
}

bool CFontOpenTypeTTTableAccessor::hasTable(uint32_t tag) const { return m_package && m_package->hasTable(tag); }

uint32_t CFontOpenTypeTTTableAccessor::getTableSize(uint32_t tag, bool padded) const {
    checkIsValid("Attempting to get table size from an invalid OpenType table accessor");
    const COpenTypeFontPackage::TableRecord* rec = m_package->findTableRecord(tag);
    if (!rec) return kAll;
    if (!padded || tag == kHeadTag) return rec->length;
    // Rounds up to a multiple of four: a length of 54 gives 57, and clearing the low two bits
    // leaves 56. The sum is made in 64 bits because a length near the 32-bit limit would otherwise
    // wrap to a small number.
    const uint64_t p = (uint64_t(rec->length) + 3) & ~uint64_t(3);
    return p >= kAll ? kAll : uint32_t(p);
}

uint32_t CFontOpenTypeTTTableAccessor::getTableChecksum(uint32_t tag) const {
    checkIsValid("Attempting to get table checksum from an invalid OpenType table accessor");
    const COpenTypeFontPackage::TableRecord* rec = m_package->findTableRecord(tag);
    // A missing table throws here, while getTableSize reports it as kAll; any 32-bit value could
    // be a real checksum.
    if (!rec) general(__LINE__, "Attempting to get the checksum of a non-existant table");
    return rec->checkSum;
}

uint32_t CFontOpenTypeTTTableAccessor::tableWrite(const shared_ptr<IOutputStream>& stream, uint32_t tag,
                                                  uint32_t start, uint32_t end, bool pad) {
    checkIsValid("Attempting to copy table data from an invalid OpenType table accessor");
    if (!m_package->hasTable(tag)) return kAll;
    return m_package->output().writeTableFromPos(stream, tag, pad && tag != kHeadTag, start, end);
}

uint32_t CFontOpenTypeTTTableAccessor::tableCopy(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad) {
    checkIsValid("Attempting to copy table data from an invalid OpenType table accessor");
    if (!m_package->hasTable(tag)) return kAll;
    // Copies from the table's start; bufferSize goes along so that the package knows the room
    // available.
    return m_package->output().copyTableFromPos(buffer, bufferSize, tag, pad && tag != kHeadTag, 0, kAll);
}

bool CDOMFontOpenTypeTTGlyphAccessor::initialise(const shared_ptr<CTrueTypeFontTablePackage>& package,
                                                 bool stripInstructions) {
    m_package = package;
    m_strip = stripInstructions;
    // The glyphs are collected before the source is judged. A false result can leave m_package
    // set, so callers must go by the return value.
    if (!m_package || !m_package->collectGlyphs(stripInstructions)) return false;
    return m_package->isSourceValid();
}

bool CDOMFontOpenTypeTTGlyphAccessor::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const {
    shared_ptr<CDOMFontOpenTypeTTGlyphAccessor> copy = makeObject<CDOMFontOpenTypeTTGlyphAccessor>();
    // Collects the glyphs again from the shared package with the same strip setting; out stays
    // untouched if that fails.
    if (!copy->initialise(m_package, m_strip)) return false;
    out = copy;
    return true;
}

// An invalid accessor and an unknown glyph both give null, so callers that must tell them apart
// test isValid first.
const TrueTypeGlyphCollection::Entry* CDOMFontOpenTypeTTGlyphAccessor::entry(uint16_t glyph) const {
    return isValid() ? m_package->glyphs().find(glyph) : nullptr;
}

bool CDOMFontOpenTypeTTGlyphAccessor::hasGlyph(uint16_t glyph) const { return entry(glyph) != nullptr; }

uint32_t CDOMFontOpenTypeTTGlyphAccessor::getGlyphDataSize(uint16_t glyph) const {
    const TrueTypeGlyphCollection::Entry* e = entry(glyph);
    // Zero is a real size, that of a glyph without data; only kAll means that the glyph is
    // missing.
    return e ? uint32_t(e->length) : kAll;
}

uint32_t CDOMFontOpenTypeTTGlyphAccessor::glyphDataWrite(const shared_ptr<IOutputStream>& stream, uint16_t glyph) {
    const TrueTypeGlyphCollection::Entry* e = entry(glyph);
    if (!e) return kAll;
    // An empty glyph succeeds before the stream is looked at, so even a null stream is fine here.
    if (e->length == 0) return 0;
    if (!stream || !stream->completeWrite(e->data, uint32_t(e->length))) return kAll;
    return uint32_t(e->length);
}

// Throws for an invalid accessor or an unknown glyph. A glyph that is not composite gives null,
// and a composite one gives its direct components only, without following nested ones.
shared_ptr<IDOMGlyphIDEnumerator> CDOMFontOpenTypeTTGlyphAccessor::getComponentGlyphs(uint16_t glyph) const {
    if (!isValid()) throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, __LINE__, "Truetype accessor is not valid");
    const TrueTypeGlyphCollection::Entry* e = entry(glyph);
    if (!e) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (e->length < 10) return nullptr;
    const uint8_t* p = e->data;
    const uint32_t length = uint32_t(e->length);
    // The first two bytes are the big-endian contour count; FF FF reads as -1, which marks a
    // composite glyph.
    if (int16_t((p[0] << 8) | p[1]) != -1) return nullptr;
    shared_ptr<CDOMGlyphIDEnumerator> components = makeObject<CDOMGlyphIDEnumerator>();
    // The walk stops at the glyph's last byte.
    uint32_t at = 10;
    for (;;) {
        // Flags and glyph index take four bytes. With a length of 12 the first check is 14 > 12,
        // so the result is an empty list, not null.
        if (at + 4 > length) break;
        const uint16_t flags = uint16_t((p[at] << 8) | p[at + 1]);
        components->append(uint16_t((p[at + 2] << 8) | p[at + 3]));
        // The flags decide how many bytes the component takes, so the step differs from one to the
        // next. Bit 0x0020 says that another component follows.
        at += Font::compositeComponentSize(flags);
        if (!(flags & 0x0020)) break;
    }
    return components;
}

}  // namespace KPL
