// Resident and user-defined symbol sets (see orvofonts.h).
#include "kplerror.h"
#include "orvofonts.h"

namespace TulnOrvo {

namespace {

// Puts resident and user-defined symbol sets behind one interface. A resident set forwards its
// queries to the built-in set it wraps, while a user-defined one is parsed once, in create, from
// the bytes of its definition into a table. Because create checks the whole definition before it
// hands the object out, later lookups only compare the code with the stored range. Malformed input
// ends in an exception, not in a partly filled set.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvosymbolsets";

// Does not return, so the checks in create need no else branch after it.
[[noreturn]] void refuse(const char* message, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, kPlace, line);
    e.setParameterUTF8(0, message);
    e.setParameterInt64(1, 0);
    throw e;
}

// Big-endian reads that never pass the end of the definition.
struct Reader {
    const uint8_t* data;
    size_t size;
    uint32_t u16(size_t at) const {
        // The last byte read is at + 1, so with a size of 18, u16(16) works and u16(17) throws.
        if (at + 2 > size) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
        return uint32_t(data[at]) << 8 | data[at + 1];
    }
    uint8_t u8(size_t at) const {
        if (at + 1 > size) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
        return data[at];
    }
};

}  // namespace

KPL::shared_ptr<IPcl5SymbolSet> CPcl5BuiltInSymbolSet::create(const KPL::shared_ptr<IBuiltInSymbolSet>& set) {
    if (!set) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    return KPL::makeObject<CPcl5BuiltInSymbolSet>(set, set->getSymbolSetID());
}

// Presents the set under a code other than its own ID; getId then reports that code.
KPL::shared_ptr<IPcl5SymbolSet> CPcl5BuiltInSymbolSet::create(const KPL::shared_ptr<IBuiltInSymbolSet>& set,
                                                              uint32_t code) {
    if (!set) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    return KPL::makeObject<CPcl5BuiltInSymbolSet>(set, code);
}

const IBuiltInSymbolSet& CPcl5BuiltInSymbolSet::set() const {
    if (!m_set) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return *m_set;
}

void CPcl5BuiltInSymbolSet::setTemporary(bool temporary) {
    if (temporary) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
}

// The call to set() is made only for its throw on a null set; its result is not used.
uint32_t CPcl5BuiltInSymbolSet::getId() const {
    set();
    return m_code;
}
// The values are bits that match the kinds of mapCode: 1 for MSL and 2 for Unicode, so 3 means
// both.
uint32_t CPcl5BuiltInSymbolSet::getCodeKinds() const { return set().supportsMSL() ? 3 : 2; }
uint32_t CPcl5BuiltInSymbolSet::getSymbolSetType() const { return set().getSymbolSetType(); }

uint64_t CPcl5BuiltInSymbolSet::getCharacterRequirements(uint32_t kind) const {
    if (kind == 1) return set().getMSLCharacterRequirements();
    if (kind == 2) return set().getUnicodeCharacterRequirements();
    return 0;
}

// A kind other than 1 or 2 gives the code back unmapped.
uint16_t CPcl5BuiltInSymbolSet::mapCode(uint16_t code, uint32_t kind) const {
    if (kind == 1) return set().mapToMSL(code);
    if (kind == 2) return set().mapToUnicode(code);
    return code;
}

KPL::shared_ptr<IPcl5SymbolSet> CPcl5UserSymbolSet::create(const uint8_t* data, size_t size) {
    // A null pointer becomes size 0, so the first read throws instead of dereferencing it.
    const Reader r{data, data ? size : 0};
    KPL::shared_ptr<CPcl5UserSymbolSet> set = KPL::makeObject<CPcl5UserSymbolSet>();
    const uint32_t headerSize = r.u16(0);
    // The fixed fields end at byte 18, with the requirements in bytes 10 to 17. A longer header is
    // accepted, and its extra bytes are skipped because the mapping starts at headerSize.
    if (headerSize < 18) refuse("Invalid User Symbol Set header size", __LINE__);
    set->m_designator = r.u16(2);
    const uint8_t format = r.u8(4);
    if (format != 1 && format != 3) refuse("Invalid User Symbol Set character format", __LINE__);
    set->m_codeKind = format == 1 ? 1 : 2;
    set->m_type = r.u8(5);
    // Types beyond 3 name no printable range; a font selected through one could print nothing sound.
    if (set->m_type > 3) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    set->m_first = uint16_t(r.u16(6));
    set->m_last = uint16_t(r.u16(8));
    if (set->m_last < set->m_first) refuse("Invalid User Symbol Set first and last code", __LINE__);
    uint64_t requirements = 0;
    for (size_t k = 0; k < 8; ++k) requirements = requirements << 8 | r.u8(10 + k);
    set->m_requirements = requirements;
    // Counted in size_t because codes 0 to 65535 give 65536 entries, one more than uint16_t holds.
    // With an 18-byte header, codes 32 to 127 give 96 entries and need 18 + 192 = 210 bytes.
    const size_t count = size_t(set->m_last) - set->m_first + 1;
    // The whole mapping must be there before anything is sized from the header.
    if (headerSize + 2 * count > r.size) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
    set->m_mapping.resize(count);
    for (size_t k = 0; k < count; ++k) set->m_mapping[k] = uint16_t(r.u16(headerSize + 2 * k));
    return set;
}

uint16_t CPcl5UserSymbolSet::mapCode(uint16_t code, uint32_t) const {
    if (code < m_first || code > m_last) return 0;
    const uint16_t v = m_mapping[code - m_first];
    // An entry of 0xFFFF gives 0, the same answer as a code outside the range.
    return v == 0xFFFF ? 0 : v;
}

}  // namespace TulnOrvo
