// The four symbol-set kinds and their creation.
#include "pclfonts.h"

#include "kplerror.h"
#include "symbolsetdata.h"

namespace TulnOrvo {

namespace {

// Translates the character codes of a symbol set to Unicode and MSL values behind one interface.
// IBuiltInSymbolSet::create picks the implementation by number: four numbers lead to classes of
// their own, and the others are searched in kSets. A set from kSets reads its slices of the shared
// kCodes array, while the Hebrew and Latin/Greek sets have their own tables and throw on MSL
// requests.
constexpr const char* kPlace = "pclfonts\\pclfonts";

// Callers pass their own __LINE__ so that the error names their line and not this one. The
// noreturn mark lets overrides with a return value consist of this call alone.
[[noreturn]] void throwGeneral(int line, const char* text) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

constexpr const char* kNoMSLRequirements =
    "Internal Error: Attempted to get MSL character requirements from a symbol set that only supports Unicode";
constexpr const char* kNoMSLMap = "Internal Error: Attempted to map to MSL from a symbol set that only supports Unicode";

// A set number is the designation's number times 32 plus the letter's place in the alphabet: 12N
// is 12 * 32 + 14 = 398, and 15H is 15 * 32 + 8 = 488.
constexpr uint32_t kLatinGreek = 398;  // 12N
constexpr uint32_t kHebrew15H = 488;
constexpr uint32_t kHebrew15Q = 497;
constexpr uint32_t kIdentity = 590;  // 18N

}  // namespace

class CBuiltInSymbolSet : public IBuiltInSymbolSet {
public:
    // The record is copied, but the two pointers lead into the static kCodes array. Each points at
    // the value of its range's first code, not of code 0.
    explicit CBuiltInSymbolSet(const SymbolSetData::SetRecord& record)
        : m_record(record),
          m_unicode(SymbolSetData::kCodes + record.unicode.start),
          m_msl(SymbolSetData::kCodes + record.msl.start) {}

    uint32_t getSymbolSetID() const override { return m_record.value; }
    uint32_t getSymbolSetType() const override { return m_record.type; }
    // True even for a record without an MSL map; such a set answers 0 from mapToMSL and does not
    // throw.
    bool supportsMSL() const override { return true; }
    uint64_t getUnicodeCharacterRequirements() const override {
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
        return (uint64_t(m_record.unicodeHigh) << 32) | m_record.unicodeLow;
    }
    uint64_t getMSLCharacterRequirements() const override {
        return (uint64_t(m_record.mslHigh) << 32) | m_record.mslLow;
    }
    uint16_t mapToUnicode(uint16_t code) const override { return lookUp(m_record.unicode, m_unicode, code); }
    uint16_t mapToMSL(uint16_t code) const override {
        // A set without MSL map has first = last = 0: code 0 must not read another set's entry.
        if (m_record.msl.first == 0 && m_record.msl.last == 0 && m_record.msl.start == 0) return 0;
        return lookUp(m_record.msl, m_msl, code);
    }

private:
    uint16_t lookUp(const SymbolSetData::MapRange& range, const uint16_t* map, uint16_t code) const {
        if (!map) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        // Both ends belong to the range. In a set that starts at 32, code 0xA1 reads entry 161 -
        // 32 = 129.
        if (code < range.first || code > range.last) return 0;
        return map[code - range.first];
    }

    SymbolSetData::SetRecord m_record;
    const uint16_t* m_unicode;
    const uint16_t* m_msl;
};

class CHebrewSymbolSet : public IBuiltInSymbolSet {
public:
    explicit CHebrewSymbolSet(uint32_t value) : m_value(value) {}
    uint32_t getSymbolSetID() const override { return m_value; }
    uint32_t getSymbolSetType() const override { return 2; }
    bool supportsMSL() const override { return false; }
    uint64_t getUnicodeCharacterRequirements() const override { return ~uint64_t(0); }
    uint64_t getMSLCharacterRequirements() const override { throwGeneral(__LINE__, kNoMSLRequirements); }
    uint16_t mapToUnicode(uint16_t code) const override {
        if (m_value == 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        // The table has 256 entries, so larger codes are refused with an error, where the other
        // table sets return 0.
        if (code > 255) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
        return SymbolSetData::kHebrew[code];
    }
    uint16_t mapToMSL(uint16_t) const override { throwGeneral(__LINE__, kNoMSLMap); }

private:
    uint32_t m_value;
};

class CISOLatinGreekSymbolSet : public IBuiltInSymbolSet {
public:
    explicit CISOLatinGreekSymbolSet(uint32_t value) : m_value(value) {}
    uint32_t getSymbolSetID() const override { return kLatinGreek; }
    uint32_t getSymbolSetType() const override { return 1; }
    bool supportsMSL() const override { return false; }
    uint64_t getUnicodeCharacterRequirements() const override { return ~uint64_t(0); }
    uint64_t getMSLCharacterRequirements() const override { throwGeneral(__LINE__, kNoMSLRequirements); }
    uint16_t mapToUnicode(uint16_t code) const override {
        if (m_value == 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        // The lower bound must be tested before the subtraction: code 31 would give index -1.
        // Codes 32 to 255 use all 224 entries.
        if (code < 32 || code > 255) return 0;
        return SymbolSetData::kLatinGreek[code - 32];
    }
    uint16_t mapToMSL(uint16_t) const override { throwGeneral(__LINE__, kNoMSLMap); }

private:
    uint32_t m_value;
};

// The set reports number 0 although create makes it for 590, so its own number cannot be passed
// back to create.
class CIdentitySymbolSet : public IBuiltInSymbolSet {
public:
    uint32_t getSymbolSetID() const override { return 0; }
    uint32_t getSymbolSetType() const override { return 3; }
    bool supportsMSL() const override { return true; }
    uint64_t getUnicodeCharacterRequirements() const override { return 0; }
    uint64_t getMSLCharacterRequirements() const override { return 0; }
    uint16_t mapToUnicode(uint16_t code) const override { return code; }
    uint16_t mapToMSL(uint16_t code) const override { return code; }
};

void IBuiltInSymbolSet::create(KPL::shared_ptr<IBuiltInSymbolSet>& set, uint32_t value) {
    if (value == kLatinGreek) {
        set = KPL::makeObject<CISOLatinGreekSymbolSet>(value);
        return;
    }
    if (value == kHebrew15H || value == kHebrew15Q) {
        set = KPL::makeObject<CHebrewSymbolSet>(value);
        return;
    }
    if (value == kIdentity) {
        set = KPL::makeObject<CIdentitySymbolSet>();
        return;
    }
    // The special numbers have no record in this table and must be handled before the search.
    for (const SymbolSetData::SetRecord& record : SymbolSetData::kSets) {
        if (record.value == value) {
            set = KPL::makeObject<CBuiltInSymbolSet>(record);
            return;
        }
    }
    KPL_THROW(KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND, kPlace);
}

// Gives the same kind of set as create with 590, without needing the number.
void IBuiltInSymbolSet::createIdentity(KPL::shared_ptr<IBuiltInSymbolSet>& set) {
    set = KPL::makeObject<CIdentitySymbolSet>();
}

}  // namespace TulnOrvo
