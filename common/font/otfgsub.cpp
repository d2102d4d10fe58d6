// The glyph substitution table: scripts, features and lookups, single
// substitutions as glyph maps.
#include <cstring>

#include "font_opentype.h"
#include "kplbytes.h"
#include "kplerror.h"

namespace KPL::Font {

namespace {

// Reads a GSUB table from bytes into scripts, features and lookups, and packs these back into
// bytes. Reading goes top down through offsets, with a shared budget on the elements produced;
// failures travel up as CReadFailure, gain a message at several levels and end as false in read.
// Packing first computes the size of each list, writes offsets from those sizes, then writes the
// tables and checks that the byte counts agree. The size formulas and the writing code therefore
// have to change together. m_buffer holds the packed bytes and also serves as input when unpack
// gets no data.
constexpr const char* kUnpack = "KPL::Font::TTGSUBTable::unpackCommon";
constexpr const char* kPack = "KPL::Font::TTGSUBTable::pack";

// A reading failure with its message; turned into false by the reader.
struct CReadFailure {};

// Logs first and throws afterwards, so nested catches that call it again leave a trail from the
// innermost cause to the outer table.
[[noreturn]] void fail(const char* function, const char* message) {
    reportWarningMessage(function, message);
    throw CReadFailure();
}

// Records may share their tables, so what a table can make others read is
// bounded by a count of elements proportional to its size.
struct CBudget {
    uint64_t left;
    void take(uint64_t n) {
        // The test comes before the subtraction, so the unsigned counter cannot wrap around.
        if (n > left) fail(kUnpack, "GSUB table too large!");
        left -= n;
    }
};

void readLangSys(const CEndianBoundedReader& r, uint32_t at, TTGSUBTable::CLangSys& out, CBudget& budget) {
    // Offset at + 0 holds a reserved field, which is skipped here and written as 0 by
    // writeLangSys.
    out.requiredFeatureIndex = r.u16(at + 2);
    const uint32_t n = r.u16(at + 4);
    r.checkBounds(at + 6, 2 * n);
    // The extra 1 charges for the table itself, so many records pointing to one empty table still
    // use up the budget.
    budget.take(n + 1);
    out.featureIndices.clear();
    out.featureIndices.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.featureIndices.push_back(r.u16(at + 6 + 2 * i));
}

void readScript(const CEndianBoundedReader& r, uint32_t record, uint32_t list, TTGSUBTable::CScript& out,
                CBudget& budget) {
    out.tag = r.u32(record);
    // The script offset counts from the start of the script list, while the language system
    // offsets below count from this script table.
    const uint32_t table = list + r.u16(record + 4);
    const uint32_t defaultOffset = r.u16(table);
    // Offset 0 means that the script has no default language system, not that one lies at the
    // start of the table.
    out.hasDefault = defaultOffset != 0;
    if (out.hasDefault) readLangSys(r, table + defaultOffset, out.defaultLangSys, budget);
    const uint32_t count = r.u16(table + 2);
    r.checkBounds(table + 4, 6 * count);
    budget.take(count);
    out.records.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = table + 4 + 6 * i;
        out.records[i].tag = r.u32(at);
        readLangSys(r, table + r.u16(at + 4), out.records[i].langSys, budget);
    }
}

void readFeature(const CEndianBoundedReader& r, uint32_t record, uint32_t list, TTGSUBTable::CFeature& out,
                 CBudget& budget) {
    out.tag = r.u32(record);
    const uint32_t table = list + r.u16(record + 4);
    // The first two bytes of the feature table, its parameters offset, are not kept; pack writes 0
    // there.
    const uint32_t n = r.u16(table + 2);
    r.checkBounds(table + 4, 2 * n);
    budget.take(n + 1);
    out.lookupIndices.clear();
    out.lookupIndices.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.lookupIndices.push_back(r.u16(table + 4 + 2 * i));
}

std::vector<uint16_t> readCoverage(const CEndianBoundedReader& r, uint32_t at, CBudget& budget) {
    constexpr const char* fn = "KPL::Font::TTGSUBTable::CCoverage::init";
    std::vector<uint16_t> glyphs;
    const uint16_t format = r.u16(at);
    if (format == 1) {
        const uint32_t n = r.u16(at + 2);
        r.checkBounds(at + 4, 2 * n);
        // The budget is charged before reserve, so a refused count allocates nothing.
        budget.take(n + 1);
        glyphs.reserve(n);
        for (uint32_t i = 0; i < n; ++i) glyphs.push_back(r.u16(at + 4 + 2 * i));
    } else if (format == 2) {
        const uint32_t n = r.u16(at + 2);
        r.checkBounds(at + 4, 6 * n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t start = r.u16(at + 4 + 6 * i), end = r.u16(at + 6 + 6 * i);
            const uint32_t index = r.u16(at + 8 + 6 * i);
            // The start index of a range must equal the number of glyphs read so far, so ranges
            // have to join up without gaps. Ranges 10-12 with index 0 and 20-21 with index 3 give
            // 10, 11, 12, 20, 21; an index of 4 on the second would fail.
            if (end < start || index != glyphs.size()) fail(fn, "Bad format 2 coverage data!");
            // Each range adds at most 65536 glyphs and a glyph ID repeats the
            // index check on the next range, so the list stays bounded.
            if (glyphs.size() + (end - start + 1) > 0x10000) fail(fn, "Bad format 2 coverage data!");
            budget.take(end - start + 1);
            // g is 32 bits wide so that a range ending at 65535 terminates; a 16-bit counter would
            // wrap to 0 and loop on.
            for (uint32_t g = start; g <= end; ++g) glyphs.push_back(uint16_t(g));
        }
    } else {
        fail(fn, "Bad coverage format!");
    }
    return glyphs;
}

void readSingleSubstitution(const CEndianBoundedReader& r, uint32_t at, TTGSUBTable::CSingleSubstitutionTable& out,
                            CBudget& budget) {
    constexpr const char* fn = "KPL::Font::TTGSUBTable::CSingleSubstitutionTable::init";
    out.clear();
    const uint16_t format = r.u16(at);
    std::vector<uint16_t> coverage;
    try {
        // The coverage offset counts from the start of this subtable. Position in the returned
        // list is the coverage index that format 2 uses below.
        coverage = readCoverage(r, at + r.u16(at + 2), budget);
    } catch (const CReadFailure&) {
        fail(fn, "Could not read coverage information!");
    }
    if (format == 1) {
        const uint16_t delta = r.u16(at + 4);
        // The sum is cut to 16 bits, so a delta of 0xFFFE acts as -2 and maps glyph 5 to glyph 3.
        for (uint16_t g : coverage) out[g] = uint16_t(g + delta);
    } else if (format == 2) {
        const uint32_t n = r.u16(at + 4);
        // Substitutes are paired with covered glyphs by position, so both lists must have the same
        // length before coverage[i] is indexed.
        if (n != coverage.size()) fail(fn, "Incorrect number of glyphs in format 2 SubstututionTable");
        r.checkBounds(at + 6, 2 * n);
        for (uint32_t i = 0; i < n; ++i) out[coverage[i]] = r.u16(at + 6 + 2 * i);
    } else {
        fail(fn, "Bad subst format!");
    }
}

void readLookup(const CEndianBoundedReader& r, uint32_t at, TTGSUBTable::CLookupTable& out, CBudget& budget) {
    constexpr const char* fn = "KPL::Font::TTGSUBTable::CLookupTable::init";
    out.lookupType = r.u16(at);
    out.lookupFlag = r.u16(at + 2);
    const uint32_t count = r.u16(at + 4);
    r.checkBounds(at + 6, 2 * count);
    budget.take(count + 1);
    out.subtables.clear();
    // Lookups of other types keep their type, flags and place in the list but get no subtables.
    // Keeping the place matters because features refer to lookups by index.
    if (out.lookupType == 1) {
        out.subtables.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t sub = at + r.u16(at + 6 + 2 * i);
            const uint16_t format = r.u16(sub);
            if (format != 1 && format != 2) fail(fn, "Unsupported lookup subtable!");
            TTGSUBTable::CSingleSubstitutionTable table;
            try {
                readSingleSubstitution(r, sub, table, budget);
            } catch (const CReadFailure&) {
                fail(fn, "Subtable init failed for singl substitution in GSUB");
            }
            out.subtables.push_back(std::move(table));
        }
    }
    // Flag bit 0x10 says that one more field follows the subtable offsets; with 3 offsets it sits
    // at at + 12. Without the bit no such field is there to read.
    out.markFilteringSet = (out.lookupFlag & 0x10) ? r.u16(at + 6 + 2 * count) : 0;
}

// Big-endian (or little-endian) writing into a sized buffer.
class CWriter {
public:
    CWriter(std::vector<uint8_t>& out, int byteOrder) : m_out(out), m_order(byteOrder) {}
    void u16(uint32_t v) {
        uint8_t b[2];
        // The value is cut to its low 16 bits without notice, so range checks belong to the
        // callers.
        writeUInt16(b, uint16_t(v), m_order);
        m_out.insert(m_out.end(), b, b + 2);
    }
    void u32(uint32_t v) {
        uint8_t b[4];
        writeUInt32(b, v, m_order);
        m_out.insert(m_out.end(), b, b + 4);
    }
    // Overwrites two bytes written earlier and does not grow the buffer, so the position must
    // already exist. pack uses it for an offset it learns late.
    void put16(size_t at, uint32_t v) { writeUInt16(m_out.data() + at, uint16_t(v), m_order); }
    size_t size() const { return m_out.size(); }

private:
    std::vector<uint8_t>& m_out;
    int m_order;
};

// Must match what writeLangSys emits, since offsets are computed from it before anything is
// written: three fixed fields plus the indices, so 3 indices take 12 bytes.
uint32_t langSysSize(const TTGSUBTable::CLangSys& l) { return 6 + 2 * uint32_t(l.featureIndices.size()); }

bool writeLangSys(CWriter& w, const TTGSUBTable::CLangSys& l) {
    if (l.featureIndices.size() > 0xFFFF) {
        reportWarningMessage("KPL::Font::TTGSUBTable::CLangSys::packTo", "Too many feature indexes!");
        return false;
    }
    w.u16(0);
    w.u16(l.requiredFeatureIndex);
    w.u16(uint32_t(l.featureIndices.size()));
    for (uint16_t f : l.featureIndices) w.u16(f);
    return true;
}

}  // namespace

bool TTGSUBTable::unpack(int byteOrder, const uint8_t* data) {
    // This overload has no length to bound a read by, so it refuses a pointer and works from
    // m_buffer alone.
    if (data) {
        reportWarningMessage(kUnpack, "GSUB data without a length is not read");
        return false;
    }
    if (m_buffer.empty()) {
        reportWarningMessage(kUnpack, "Nothing to unpack!");
        return false;
    }
    return read(byteOrder, m_buffer.data(), uint32_t(m_buffer.size()));
}

bool TTGSUBTable::unpack(int byteOrder, const uint8_t* data, uint32_t size) {
    // Null data selects the buffered bytes, whatever size says.
    if (!data) return unpack(byteOrder, nullptr);
    if (size == 0) {
        reportWarningMessage(kUnpack, "Nothing to unpack!");
        return false;
    }
    if (!read(byteOrder, data, size)) return false;
    // The bytes are kept after a successful read, and just when nothing is buffered yet; an
    // existing buffer stays as it is.
    if (m_buffer.empty()) m_buffer.assign(data, data + size);
    return true;
}

bool TTGSUBTable::read(int byteOrder, const uint8_t* data, uint32_t size) {
    // Names the part being read, so that the CReadFailure handler can report it; it stays null
    // while the header is read.
    const char* stage = nullptr;
    try {
        const CEndianBoundedReader r(data, size, byteOrder);
        // Allows 16 elements per input byte plus a fixed 1048576, so a table of 1000 bytes may
        // yield 1064576. The 64-bit factor keeps the product from overflowing for large sizes.
        CBudget budget{16ull * size + (1u << 20)};
        const uint32_t v = r.u32(0);
        if (v != 0x00010000 && v != 0x00001000) {
            reportWarning(kUnpack, "Unsupported GSUB table version :%x", v);
            return false;
        }
        version = v;
        const uint32_t scriptList = r.u16(4), featureList = r.u16(6), lookupList = r.u16(8);

        stage = "Could not read script list!";
        scripts.clear();
        // A zero offset means that the list is absent, which leaves scripts empty and is not an
        // error. The feature and lookup lists follow the same rule.
        if (scriptList) {
            const uint32_t n = r.u16(scriptList);
            r.checkBounds(scriptList + 2, 6 * n);
            scripts.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                try {
                    readScript(r, scriptList + 2 + 6 * i, scriptList, scripts[i], budget);
                } catch (const CReadFailure&) {
                    // Failing again adds the script level to the log, and the outer handler then
                    // adds the stage message.
                    fail("KPL::Font::TTGSUBTable::slurpScriptList", "Failed to read script!");
                }
            }
        }
        stage = "Could not read feature list!";
        features.clear();
        if (featureList) {
            const uint32_t n = r.u16(featureList);
            r.checkBounds(featureList + 2, 6 * n);
            features.resize(n);
            for (uint32_t i = 0; i < n; ++i)
                readFeature(r, featureList + 2 + 6 * i, featureList, features[i], budget);
        }
        stage = "Could not read lookup list!";
        lookups.clear();
        if (lookupList) {
            const uint32_t n = r.u16(lookupList);
            r.checkBounds(lookupList + 2, 2 * n);
            lookups.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                try {
                    readLookup(r, lookupList + r.u16(lookupList + 2 + 2 * i), lookups[i], budget);
                } catch (const CReadFailure&) {
                    fail("KPL::Font::TTGSUBTable::slurpLookupList", "Failed to read lookup!");
                }
            }
        }
        return true;
    } catch (const CReadFailure&) {
        if (stage) reportWarningMessage(kUnpack, stage);
        // Lists are filled in place, so after false they may hold part of the new table and should
        // not be used.
        return false;
    } catch (const IKPLError& e) {
        // Panic errors go on to the caller; other library errors become a plain false.
        if (isPanic(e)) throw;
        reportWarningMessage(kUnpack, "Exception reading GSUB table!");
        return false;
    }
}

const uint8_t* TTGSUBTable::pack(int byteOrder) {
    // Sizes of the three lists, so that their offsets are known up front.
    uint32_t scriptSize = scripts.empty() ? 0 : 2 + 6 * uint32_t(scripts.size());
    // A script costs 4 fixed bytes plus its language systems, and each record adds 6 bytes for its
    // tag and offset.
    for (const CScript& s : scripts) {
        scriptSize += 4 + (s.hasDefault ? langSysSize(s.defaultLangSys) : 0);
        for (const CLangSysRecord& rec : s.records) scriptSize += 6 + langSysSize(rec.langSys);
    }
    uint32_t featureSize = features.empty() ? 0 : 2 + 6 * uint32_t(features.size());
    for (const CFeature& f : features) featureSize += 4 + 2 * uint32_t(f.lookupIndices.size());
    uint32_t lookupSize = lookups.empty() ? 0 : 2 + 2 * uint32_t(lookups.size());
    for (const CLookupTable& l : lookups) {
        lookupSize += 6 + 2 * uint32_t(l.subtables.size()) + ((l.lookupFlag & 0x10) ? 2 : 0);
        // A subtable with n substitutions takes 6 + 2n bytes for the substitution part and 4 + 2n
        // for its coverage, hence 10 + 4n: 3 substitutions need 22 bytes.
        for (const CSingleSubstitutionTable& t : l.subtables) lookupSize += 10 + 4 * uint32_t(t.size());
    }
    // A failed pack also empties m_buffer, so bytes of an earlier pack are not mistaken for the
    // result. A null message means that the caller has already reported.
    const auto failed = [this](const char* message) -> const uint8_t* {
        if (message) reportWarningMessage(kPack, message);
        m_buffer.clear();
        return nullptr;
    };
    if (scripts.size() > 0xFFFF) return failed("Too many scripts!");
    if (features.size() > 0xFFFF) return failed("Too many features!");
    if (lookups.size() > 0xFFFF) return failed("Too many lookups!");
    const uint64_t total = 10ull + scriptSize + featureSize + lookupSize;
    // Offsets inside the table are 16-bit.
    if (10ull + scriptSize + featureSize > 0xFFFF || total > 0xFFFFFF) return failed("GSUB table too large!");

    std::vector<uint8_t> out;
    out.reserve(size_t(total));
    CWriter w(out, byteOrder);
    w.u32(0x00010000);
    // Lists follow the 10-byte header in the order scripts, features, lookups. With 30 bytes of
    // scripts and 14 of features they start at 10, 40 and 54; an empty list gets offset 0, which
    // read takes as absent.
    w.u16(scripts.empty() ? 0 : 10);
    w.u16(features.empty() ? 0 : 10 + scriptSize);
    w.u16(lookups.empty() ? 0 : 10 + scriptSize + featureSize);

    if (!scripts.empty()) {
        const size_t list = w.size();
        w.u16(uint32_t(scripts.size()));
        // Offsets count from the start of the script list, and the first script table comes right
        // after the records: with 2 scripts at starts at 14. The advance has to equal what the
        // loop below writes for each script.
        uint32_t at = 2 + 6 * uint32_t(scripts.size());
        for (const CScript& s : scripts) {
            w.u32(s.tag);
            w.u16(at);
            at += 4 + (s.hasDefault ? langSysSize(s.defaultLangSys) : 0);
            for (const CLangSysRecord& rec : s.records) at += 6 + langSysSize(rec.langSys);
        }
        for (const CScript& s : scripts) {
            if (s.records.size() > 0xFFFF) return failed("Could not pack script!");
            const size_t table = w.size();
            // The first language system lies behind the record array, so with 2 records next
            // starts at 16.
            uint32_t next = 4 + 6 * uint32_t(s.records.size());
            w.u16(0);  // default offset, filled below
            w.u16(uint32_t(s.records.size()));
            for (const CLangSysRecord& rec : s.records) {
                w.u32(rec.tag);
                w.u16(next);
                next += langSysSize(rec.langSys);
            }
            for (const CLangSysRecord& rec : s.records) {
                if (!writeLangSys(w, rec.langSys)) {
                    reportWarningMessage("KPL::Font::TTGSUBTable::CScript::packTo", "Could not pack lang sys record!");
                    return failed("Could not pack script!");
                }
            }
            if (s.hasDefault) {
                // The default system is written after those of the records, so its offset is known
                // just now and replaces the 0 written at the start of the table.
                w.put16(table, uint32_t(w.size() - table));
                if (!writeLangSys(w, s.defaultLangSys)) {
                    reportWarningMessage("KPL::Font::TTGSUBTable::CScript::packTo",
                                         "Could not pack default language system!");
                    return failed("Could not pack script!");
                }
            }
        }
        // The header already holds offsets derived from scriptSize, so any difference would make
        // the later lists start at the wrong place.
        if (w.size() - list != scriptSize) {
            reportWarning(kPack, "Expected to write %d for scripts, wrote %d", int(scriptSize), int(w.size() - list));
            return failed(nullptr);
        }
    }
    if (!features.empty()) {
        const size_t list = w.size();
        w.u16(uint32_t(features.size()));
        uint32_t at = 2 + 6 * uint32_t(features.size());
        for (const CFeature& f : features) {
            w.u32(f.tag);
            w.u16(at);
            at += 4 + 2 * uint32_t(f.lookupIndices.size());
        }
        for (const CFeature& f : features) {
            if (f.lookupIndices.size() > 0xFFFF) return failed("Too many lookup indexes!");
            // No feature parameters are written, so their offset is 0.
            w.u16(0);
            w.u16(uint32_t(f.lookupIndices.size()));
            for (uint16_t l : f.lookupIndices) w.u16(l);
        }
        if (w.size() - list != featureSize) {
            reportWarning(kPack, "Expected to write %d for features, wrote %d", int(featureSize), int(w.size() - list));
            return failed(nullptr);
        }
    }
    if (!lookups.empty()) {
        const size_t list = w.size();
        w.u16(uint32_t(lookups.size()));
        uint32_t at = 2 + 2 * uint32_t(lookups.size());
        for (const CLookupTable& l : lookups) {
            // The header check bounds where the lookup list starts, not how long it is, so each
            // lookup offset needs its own test before it is cut to 16 bits.
            if (at > 0xFFFF) return failed("GSUB table too large!");
            w.u16(at);
            at += 6 + 2 * uint32_t(l.subtables.size()) + ((l.lookupFlag & 0x10) ? 2 : 0);
            for (const CSingleSubstitutionTable& t : l.subtables) at += 10 + 4 * uint32_t(t.size());
        }
        for (const CLookupTable& l : lookups) {
            if (l.subtables.size() > 0xFFFF) return failed("Too many subtables!");
            w.u16(l.lookupType);
            w.u16(l.lookupFlag);
            w.u16(uint32_t(l.subtables.size()));
            // Subtable offsets count from the start of the lookup, past the offset array and the
            // optional filtering set: 2 subtables with bit 0x10 set put the first at 12.
            uint32_t sub = 6 + 2 * uint32_t(l.subtables.size()) + ((l.lookupFlag & 0x10) ? 2 : 0);
            for (const CSingleSubstitutionTable& t : l.subtables) {
                if (sub > 0xFFFF || t.size() > 0xFFFF) return failed("GSUB table too large!");
                w.u16(sub);
                sub += 10 + 4 * uint32_t(t.size());
            }
            // Must come after all the offsets and before the subtables, which is where readLookup
            // expects it.
            if (l.lookupFlag & 0x10) w.u16(l.markFilteringSet);
            for (const CSingleSubstitutionTable& t : l.subtables) {
                const uint32_t n = uint32_t(t.size());
                // Substitutions are written in format 2 with a format 1 coverage, also when they
                // were read from a delta or from ranges.
                w.u16(2);
                // The coverage follows the substitute array, so with 3 substitutions it starts 12
                // bytes into the subtable.
                w.u16(6 + 2 * n);
                w.u16(n);
                for (const auto& e : t) w.u16(e.second);
                w.u16(1);
                w.u16(n);
                // Both loops walk the same unchanged container, so the covered glyph at position i
                // belongs to the substitute at position i.
                for (const auto& e : t) w.u16(e.first);
            }
        }
        if (w.size() - list != lookupSize) {
            reportWarning(kPack, "Expected to write %d for lookups, wrote %d", int(lookupSize), int(w.size() - list));
            return failed(nullptr);
        }
    }
    if (out.size() != total) {
        reportWarning(kPack, "Wanted to write %d, wrote %d", int(total), int(out.size()));
        return failed(nullptr);
    }
    // m_buffer is replaced after the checks have passed. The returned pointer belongs to this
    // object and holds until the buffer is next changed, for example by another pack.
    m_buffer = std::move(out);
    return m_buffer.data();
}

std::unique_ptr<TTTable> TTGSUBTable::clone() const {
    auto copy = std::make_unique<TTGSUBTable>();
    copy->version = version;
    copy->scripts = scripts;
    copy->features = features;
    copy->lookups = lookups;
    // The packed bytes go along too, so the copy can unpack from its own buffer.
    copy->m_buffer = m_buffer;
    return copy;
}

}  // namespace KPL::Font
