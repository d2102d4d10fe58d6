// CFF font model: construction, reading and strings.
#include "cfffont.h"

#include <algorithm>
#include <set>

#include "kplerror.h"
#include "kplnumbers.h"
#include "pdfobjects.h"

using namespace KPL;
using namespace TulnOrvo;

namespace {

constexpr const char* kPlace = "common/font/cfffont";

// Reports malformed font data with the caller's line number. It does not return, so the code after
// a failed check may rely on the checked condition.
[[noreturn]] void bad(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }

// An offset or size from a DICT as an unsigned quantity: negative values
// become huge and so fail every range check.
uint64_t unsignedOf(int32_t v) { return v < 0 ? ~uint64_t(0) : uint64_t(v); }

// A missing entry and one of another type both fail here, with the line of the caller's lookup.
// The value may still be negative, so callers pass it through unsignedOf before comparing it with
// the data length.
int32_t integerEntry(CCFFDict* dict, const char* key, int line) {
    shared_ptr<IPDFObject> o = dict->get(key);
    if (!o || o->getType() != ePDFInteger) bad(line);
    int32_t v = 0;
    o->getInt(v);
    return v;
}

// Reads two bytes, high byte first: 0x01 0x87 gives 391. There is no bounds check, so callers must
// know that p[0] and p[1] lie inside the data.
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

// The factory is kept as a plain pointer that the destructor does not release. getNameForSID and
// the glyph renaming use it later, so it must outlive the font.
CCFFFont::CCFFFont(IKPLClassFactory* factory) : m_factory(factory) {
    if (!factory) {
        reportWarningMessage("CCFFFont::CCFFFont", "No factory?");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
}

CCFFFont::~CCFFFont() { clear(); }

// Runs before each load and on destruction. Dropping m_initialised here means that a load which
// throws halfway leaves the font marked as unusable.
void CCFFFont::clear() {
    m_nameIndex.reset();
    m_topDict.reset();
    m_stringIndex.reset();
    m_globalSubrs.reset();
    m_charStrings.reset();
    m_localSubrs.reset();
    m_privateDict.reset();
    m_encoding.clear();
    m_charset.clear();
    m_strings.clear();
    m_stringSIDs.clear();
    m_fontDicts.clear();
    m_fontPrivates.clear();
    m_fontSubrs.clear();
    m_initialised = false;
}

void CCFFFont::init(const shared_ptr<IPDFString>& data) {
    if (!data) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    clear();
    const KPLSysString& bytes = data->getStringRef();
    // Lengths are 32-bit throughout the reader, so longer input is cut at 0xFFFFFFFF bytes instead
    // of having its size wrap to a small number.
    unpackCFF(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(std::min<size_t>(bytes.size(), 0xFFFFFFFFu)));
    // Set last, so the flag stays false when unpackCFF throws.
    m_initialised = true;
}

void CCFFFont::initEmpty(std::string_view fontName) {
    clear();
    m_nameIndex = std::make_unique<CCFFIndex>(this);
    m_nameIndex->append(IPDFString::create(fontName, false, false));
    m_topDict = std::make_unique<CCFFDict>(this);
    m_globalSubrs = std::make_unique<CCFFIndex>(this);
    m_charStrings = std::make_unique<CCFFIndex>(this);
    m_privateDict = std::make_unique<CCFFDict>(this);
    // The placeholders match what reading a font leaves behind: CharStrings as 0 and Private as a
    // two-element array of size and offset, both 0.
    m_topDict->setInteger("CharStrings", 0);
    shared_ptr<IPDFArray> priv = IPDFArray::create(0, false);
    priv->append(IPDFInteger::create(0));
    priv->append(IPDFInteger::create(0));
    m_topDict->setValue("Private", priv);
    // clear() does not touch these three glyph tables, so they are emptied here; otherwise a
    // reused object would start with the glyphs of its former font.
    m_glyphNames.clear();
    m_gidToCid.clear();
    m_fdSelect.clear();
    m_initialised = true;
}

// The caller passes its own line, so the error points to the method that was used too early.
void CCFFFont::requireInit(int line) const {
    if (!m_initialised) throwKPLError(KPL_ERR_UNDEFINED, kPlace, line);
}

// --- Reading ---------------------------------------------------------------------

void CCFFFont::unpackCFF(const uint8_t* data, uint32_t len) {
    // The name, Top DICT, string and global subr INDEXes lie one after another, so at steps over
    // them by the length each parse reports. Later parts are found through offsets in the Top
    // DICT. The order matters: the strings must be loaded before the charset can name glyphs, and
    // the charstrings parsed before the charset, because they give the glyph count.
    if (len < 4) bad(__LINE__);
    const uint32_t hdrSize = data[2];
    const uint32_t offSize = data[3];
    if (offSize < 1 || offSize > 4) bad(__LINE__);
    // The first INDEX starts at hdrSize, not at a fixed position, so a longer header is skipped.
    // At least one byte must follow it.
    if (hdrSize >= len) bad(__LINE__);

    uint32_t at = hdrSize, used = 0;
    m_nameIndex = std::make_unique<CCFFIndex>(this);
    m_nameIndex->parse(data + at, len - at, used);
    if (m_nameIndex->getCount() > 1) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    at += used;
    if (at >= len) bad(__LINE__);

    {
        CCFFIndex topIndex(this);
        topIndex.parse(data + at, len - at, used);
        at += used;
        if (topIndex.getCount() < 1) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<IPDFObject> element = topIndex.get(0);
        if (element->getType() != ePDFString) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        // The view points into the bytes of element, which has to stay alive until the parse below
        // is done.
        const std::string_view top = getObjectBytes(element);
        if (top.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        m_topDict = std::make_unique<CCFFDict>(this);
        m_topDict->parse(reinterpret_cast<const uint8_t*>(top.data()), uint32_t(top.size()));
    }
    // ROS marks a CID-keyed font. The flag decides below whether the encoding and one Private DICT
    // are read, or FDArray and FDSelect.
    const bool cid = m_topDict->has("ROS");
    if (cid) {
        // Registry, Ordering, Supplement: anything else would not even be written back.
        shared_ptr<IPDFObject> ros = m_topDict->get("ROS");
        auto* array = dynamic_cast<IPDFArray*>(ros.get());
        if (!array || array->getSize() != 3) bad(__LINE__);
    }

    if (at >= len) bad(__LINE__);
    m_stringIndex = std::make_unique<CCFFIndex>(this);
    m_stringIndex->parse(data + at, len - at, used);
    at += used;
    loadStrings();
    // The strings now live in m_strings and m_stringSIDs, so the INDEX is no longer needed.
    m_stringIndex.reset();

    m_globalSubrs = std::make_unique<CCFFIndex>(this);
    // A broken global subr INDEX is tolerated because nothing read later depends on at. Panic
    // errors are still passed on.
    try {
        if (at >= len) bad(__LINE__);
        m_globalSubrs->parse(data + at, len - at, used);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        reportWarningMessage("CCFFFont::unpackCFF",
                             "WARNING! CFF Font appears to have bad/non-existant global subrs index. Attempting to "
                             "ignore.");
        // A fresh INDEX replaces the old one, since the failed parse may already have appended
        // some elements.
        m_globalSubrs = std::make_unique<CCFFIndex>(this);
    }

    const uint64_t charStrings = unsignedOf(integerEntry(m_topDict.get(), "CharStrings", __LINE__));
    if (charStrings >= len) bad(__LINE__);
    m_charStrings = std::make_unique<CCFFIndex>(this);
    m_charStrings->parse(data + charStrings, len - uint32_t(charStrings), used);
    m_topDict->setInteger("CharStrings", 0);

    if (!cid) readEncoding(data, len);
    // readCharSet takes the last valid index rather than the length, hence len - 1. The length
    // check at the top keeps this from going below zero.
    readCharSet(data, cid, len - 1);
    if (!cid) {
        readPrivate(data, len, m_topDict.get(), m_privateDict, m_localSubrs);
    } else {
        readFDArray(data, len);
        readFDSelect(data, len);
    }
}

void CCFFFont::loadStrings() {
    m_strings.clear();
    m_stringSIDs.clear();
    const uint32_t n = m_stringIndex->getCount();
    // The limit is 65535 - 391 + 1 = 65145 strings, which gives the last one SID 391 + 65144 =
    // 65535, the largest that fits in 16 bits.
    if (n > 0xFFFFu - CFFData::kStandardStringCount + 1) bad(__LINE__);
    m_strings.reserve(n);
    for (uint32_t k = 0; k < n; ++k) {
        shared_ptr<IPDFObject> o = m_stringIndex->get(int32_t(k));
        if (o->getType() != ePDFString && o->getType() != ePDFName) bad(__LINE__);
        std::string s(getObjectBytes(o));
        // If the same text occurs twice, the map keeps the later SID, while both entries stay in
        // m_strings so that each stored SID still resolves.
        m_stringSIDs[s] = uint16_t(CFFData::kStandardStringCount + k);
        m_strings.push_back(std::move(s));
    }
}

void CCFFFont::readEncoding(const uint8_t* data, uint32_t len) {
    m_encoding.clear();
    shared_ptr<IPDFObject> entry = m_topDict->get("Encoding");
    if (!entry) return;
    if (entry->getType() != ePDFInteger) bad(__LINE__);
    int32_t value = 0;
    entry->getInt(value);
    // Small values name a predefined encoding and are no offsets. They stay in the Top DICT, and
    // m_encoding stays empty.
    if (value >= 0 && value <= 2) return;
    const uint64_t o = unsignedOf(value);
    m_topDict->setInteger("Encoding", 0);
    if (o >= len) bad(__LINE__);
    // The low seven bits hold the format; the top bit says that supplements follow the main table.
    const uint8_t format = data[o] & 0x7F;
    uint64_t size = 0;
    if (format == 0) {
        if (o + 2 > len) bad(__LINE__);
        size = 2 + uint64_t(data[o + 1]);
    } else if (format == 1) {
        if (o + 2 > len) bad(__LINE__);
        // Format 1 has a format byte, a count byte and two bytes per range, so 3 ranges take 2 + 2
        // * 3 = 8 bytes.
        size = 2 + 2 * uint64_t(data[o + 1]);
    } else {
        reportWarningMessage("CCFFFont::readEncoding", "Encoding format out of range!");
        bad(__LINE__);
    }
    if (data[o] & 0x80) {
        if (o + size >= len) bad(__LINE__);
        // The right side is evaluated with the old size, so data[o + size] is the supplement count
        // just after the main table. With a main table of 8 bytes and 2 supplements, the size
        // becomes 8 + 1 + 6 = 15.
        size += 1 + 3 * uint64_t(data[o + size]);
    }
    if (o + size > len) bad(__LINE__);
    // The bytes are kept undecoded; only their extent has been worked out and checked.
    m_encoding.assign(data + o, data + o + size);
}

// Fills m_gidToCid for a CID-keyed font and m_glyphNames for a name-keyed one. A missing charset
// entry counts as 0, the first predefined charset.
void CCFFFont::readCharSet(const uint8_t* data, bool cid, uint32_t lastIndex) {
    const uint64_t len = uint64_t(lastIndex) + 1;
    int32_t value = 0;
    shared_ptr<IPDFObject> entry = m_topDict->get("charset");
    if (entry) {
        if (entry->getType() != ePDFInteger) bad(__LINE__);
        entry->getInt(value);
    }
    const uint32_t n = m_charStrings->getCount();
    m_glyphNames.clear();
    m_gidToCid.clear();
    m_charset.clear();

    if (value >= 0 && value <= 2) {
        // The predefined charsets list glyph names by SID, which a CID-keyed font cannot use, so
        // it must bring its own table.
        if (cid) bad(__LINE__);
        const uint32_t covers = value == 0 ? 229 : value == 1 ? 166 : 87;
        // These are the glyph counts of the three predefined charsets. More glyphs would read past
        // the end of the Expert tables, or give names outside the first charset.
        if (n > covers) bad(__LINE__);
        m_glyphNames.reserve(n);
        for (uint32_t g = 0; g < n; ++g) {
            const uint16_t sid = value == 0   ? uint16_t(g)
                                 : value == 1 ? CFFData::kExpertCharset[g]
                                              : CFFData::kExpertSubsetCharset[g];
            m_glyphNames.push_back(getNameForSID(sid));
        }
    } else {
        const uint64_t o = unsignedOf(value);
        if (o >= len) bad(__LINE__);
        // Glyph values in glyph order (glyph 0 is .notdef / CID 0).
        std::vector<uint16_t> values;
        values.reserve(n);
        // Glyph 0 is not stored in the table, so its value is supplied here and the data starts
        // with glyph 1.
        if (n > 0) values.push_back(0);
        const uint8_t format = data[o];
        if (format == 0) {
            // The table takes one format byte and two bytes for each glyph after the first, 2n - 1
            // in all: 3 glyphs need 5 bytes.
            if (n > 0 && o + 2 * uint64_t(n) - 1 > len) bad(__LINE__);
            for (uint32_t g = 1; g < n; ++g) values.push_back(be16(data + o + 1 + 2 * (g - 1)));
        } else if (format == 1 || format == 2) {
            const uint32_t rangeSize = format == 1 ? 3 : 4;
            uint64_t p = o + 1;
            // Ends when each glyph has a value or when no whole range is left in the data. A range
            // covers nLeft + 1 glyphs, the first one included.
            while (values.size() < n && p + rangeSize <= len) {
                const uint32_t first = be16(data + p);
                uint32_t nLeft = format == 1 ? data[p + 2] : be16(data + p + 2);
                const uint32_t remaining = n - uint32_t(values.size());
                if (nLeft + 1 > remaining) {
                    if (format == 1) bad(__LINE__);
                    reportWarningMessage("CCFFFont::readCharSet", "Badly formatted format 2 charsets!");
                    // A format 2 range that is exactly one glyph too long is accepted and trimmed.
                    // With 9 glyphs remaining, nLeft = 9 would give 10 values, so it becomes 8 and
                    // gives 9. A larger excess is an error.
                    if (nLeft != remaining) bad(__LINE__);
                    reportWarningMessage("CCFFFont::readCharSet", "Attempting to continue.");
                    nLeft = remaining - 1;
                }
                for (uint32_t k = 0; k <= nLeft; ++k) values.push_back(uint16_t(first + k));
                p += rangeSize;
            }
            // A short table only causes a warning, so the name list or CID map may cover fewer
            // glyphs than there are charstrings.
            if (values.size() < n)
                reportWarningMessage("CCFFFont::readCharSet",
                                     format == 1 ? "Format 1 CharSet incomplete!" : "Format 2 CharSet incomplete!");
        } else {
            reportWarningMessage("CCFFFont::readCharSet", "Unknown charsets!");
            bad(__LINE__);
        }
        if (cid) {
            for (uint32_t g = 0; g < values.size(); ++g) m_gidToCid[uint16_t(g)] = values[g];
        } else {
            std::set<std::string, std::less<>> seen;
            std::vector<uint16_t> noted;
            m_glyphNames.reserve(values.size());
            for (uint32_t g = 0; g < values.size(); ++g) {
                shared_ptr<IPDFName> name = getNameForSID(values[g]);
                // The first glyph with a name keeps it; later ones with the same name are noted
                // and renamed once the list is complete.
                if (!seen.insert(std::string(name->getStringRef())).second) noted.push_back(uint16_t(g));
                m_glyphNames.push_back(std::move(name));
            }
            if (!noted.empty()) renameDuplicateGlyphs(noted);
        }
    }
    // Predefined values 1 and 2 are also set to 0, because the glyph names now carry that
    // information. An absent entry is not created.
    if (entry) m_topDict->setInteger("charset", 0);
}

// Gives each noted glyph its old name plus the first free number. For .notdef, A, A, A0 the noted
// glyph is 2: A0 is taken, so it becomes A1.
void CCFFFont::renameDuplicateGlyphs(const std::vector<uint16_t>& noted) {
    std::set<std::string, std::less<>> used;
    // Names of all glyphs go in first, so a new name cannot clash with one that appears later in
    // the font.
    for (const auto& name : m_glyphNames) used.insert(std::string(name->getStringRef()));
    // Per name the next number to try: a candidate once taken stays taken, so
    // resuming there finds the same first free candidate.
    std::map<std::string, uint32_t, std::less<>> next;
    const uint32_t limit = uint32_t(m_glyphNames.size());
    for (uint16_t g : noted) {
        if (g >= m_glyphNames.size() || !m_glyphNames[g])
            throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                     "Internal error: failed to replace duplicate glyph name!");
        const std::string base(m_glyphNames[g]->getStringRef());
        uint32_t& i = next[base];
        bool found = false;
        for (; i < limit; ++i) {
            std::string candidate = base;
            char digits[16];
            kplSnprintf(digits, sizeof digits, "%u", i);
            candidate += digits;
            if (used.insert(candidate).second) {
                m_glyphNames[g] = IPDFName::create(m_factory, candidate);
                // The break skips the loop's own increment. i refers to the map entry, so the next
                // duplicate of this name starts one number further on.
                ++i;
                found = true;
                break;
            }
        }
        if (!found)
            throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Failed to create glyph name!");
    }
}

void CCFFFont::readPrivate(const uint8_t* data, uint32_t len, CCFFDict* dict, std::unique_ptr<CCFFDict>& priv,
                           std::unique_ptr<CCFFIndex>& subrs) {
    if (!dict) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<IPDFObject> entry = dict->get("Private");
    auto* array = entry && entry->getType() == ePDFArray ? dynamic_cast<IPDFArray*>(entry.get()) : nullptr;
    if (!array || array->getSize() != 2) bad(__LINE__);
    if (array->getElementType(0) != ePDFInteger || array->getElementType(1) != ePDFInteger) bad(__LINE__);
    // The array holds the size first, then the offset.
    int32_t s = 0, o = 0;
    array->get(0)->getInt(s);
    array->get(1)->getInt(o);
    const uint64_t size = unsignedOf(s), offset = unsignedOf(o);
    // Each value is checked alone before the sum. A negative one has become the largest 64-bit
    // number, and adding to it could wrap round to a small result that passes.
    if (size > len || offset > len || offset + size > len) bad(__LINE__);
    array->set(0, IPDFInteger::create(0));
    array->set(1, IPDFInteger::create(0));
    priv = std::make_unique<CCFFDict>(this);
    // A null pointer here stands for no local subrs, which is how it stays when the Private DICT
    // has no Subrs entry.
    subrs.reset();
    // A size of 0 is allowed and leaves an empty Private DICT.
    if (size > 0) priv->parse(data + offset, uint32_t(size));
    shared_ptr<IPDFObject> subrEntry = priv->get("Subrs");
    if (!subrEntry) return;
    if (subrEntry->getType() != ePDFInteger) bad(__LINE__);
    int32_t r = 0;
    subrEntry->getInt(r);
    // Subrs counts from the start of the Private DICT, not from the start of the data: a DICT at
    // 1000 with Subrs 40 gives 1040. Signed 64-bit arithmetic lets a negative result be seen and
    // refused.
    const int64_t at = int64_t(offset) + r;
    if (at < 0 || at >= int64_t(len)) bad(__LINE__);
    priv->setInteger("Subrs", 0);
    subrs = std::make_unique<CCFFIndex>(this);
    uint32_t used = 0;
    subrs->parse(data + at, len - uint32_t(at), used);
}

void CCFFFont::readFDArray(const uint8_t* data, uint32_t len) {
    const uint64_t o = unsignedOf(integerEntry(m_topDict.get(), "FDArray", __LINE__));
    if (o >= len) bad(__LINE__);
    m_topDict->setInteger("FDArray", 0);
    CCFFIndex fdArray(this);
    uint32_t used = 0;
    fdArray.parse(data + o, len - uint32_t(o), used);
    const uint32_t count = fdArray.getCount();
    // A CID-keyed font needs a font DICT; FDSelect values are 8-bit.
    if (count == 0 || count > 256) bad(__LINE__);
    // The three lists run in parallel: index i is the same font DICT in each.
    m_fontDicts.resize(count);
    m_fontPrivates.resize(count);
    m_fontSubrs.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        shared_ptr<IPDFObject> element = fdArray.get(int32_t(i));
        if (element->getType() != ePDFString) bad(__LINE__);
        const std::string_view bytes = getObjectBytes(element);
        if (bytes.empty()) bad(__LINE__);
        m_fontDicts[i] = std::make_unique<CCFFDict>(this);
        m_fontDicts[i]->parse(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
        // The Private offset in a font DICT counts from the start of the whole font, so the full
        // data is passed on, not the bytes of the DICT.
        readPrivate(data, len, m_fontDicts[i].get(), m_fontPrivates[i], m_fontSubrs[i]);
    }
}

void CCFFFont::readFDSelect(const uint8_t* data, uint32_t len) {
    const uint32_t n = m_charStrings->getCount();
    if (n == 0) bad(__LINE__);
    const uint64_t o = unsignedOf(integerEntry(m_topDict.get(), "FDSelect", __LINE__));
    m_topDict->setInteger("FDSelect", 0);
    // Starts each glyph at font DICT 0, which glyphs outside the format 3 ranges below keep.
    m_fdSelect.assign(n, 0);
    if (o >= len) bad(__LINE__);
    const uint8_t format = data[o];
    if (format == 0) {
        if (o + 1 + n > len) bad(__LINE__);
        std::copy(data + o + 1, data + o + 1 + n, m_fdSelect.begin());
    } else if (format == 3) {
        if (o + 5 > len) bad(__LINE__);
        const uint32_t nRanges = be16(data + o + 1);
        for (uint32_t r = 0; r < nRanges; ++r) {
            const uint64_t p = o + 3 + 3 * uint64_t(r);
            // A range is three bytes, first glyph and font DICT, and ends where the next one
            // starts. The two extra bytes checked are that next start, or the end marker after the
            // last range. Starts 0 and 10 with end marker 25 cover glyphs 0 to 9 and 10 to 24.
            if (p + 5 > len) bad(__LINE__);
            const uint32_t first = be16(data + p), end = be16(data + p + 3);
            const uint8_t fd = data[p + 2];
            // Empty and backward ranges are skipped, as a fill needs its start before its end.
            if (end <= first) continue;
            // The end is exclusive, so it may equal the glyph count but not exceed it, or the fill
            // would write past the vector.
            if (end > n) throwKPLError(KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
            std::fill(m_fdSelect.begin() + first, m_fdSelect.begin() + end, fd);
        }
    } else {
        reportWarningMessage("CCFFFont::readFDSelect", "Unknown FDSelect format!");
        bad(__LINE__);
    }
}

// --- Strings ---------------------------------------------------------------------

std::string_view CCFFFont::getObjectBytes(const shared_ptr<IPDFObject>& object) {
    // The view returned below points into the object's own string and is valid only while that
    // object lives unchanged.
    if (!object) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (object->getType() == ePDFString) {
        const KPLSysString& s = dynamic_cast<IPDFString*>(object.get())->getStringRef();
        return std::string_view(s.data(), s.size());
    }
    if (object->getType() == ePDFName) {
        const KPLSysString& s = dynamic_cast<IPDFName*>(object.get())->getStringRef();
        return std::string_view(s.data(), s.size());
    }
    throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
}

uint16_t CCFFFont::getSIDForString(const shared_ptr<IPDFObject>& object) {
    return getSIDForBytes(getObjectBytes(object));
}

uint16_t CCFFFont::getSIDForBytes(std::string_view bytes) {
    uint16_t sid = 0;
    // Standard strings are tried first, so text that matches one gets its SID below 391 even when
    // the font carries its own copy.
    if (CFFData::standardSID(bytes, sid)) return sid;
    auto it = m_stringSIDs.find(bytes);
    if (it != m_stringSIDs.end()) return it->second;
    if (CFFData::kStandardStringCount + m_strings.size() > 0xFFFF)
        throwKPLErrorWithMessage(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__, "Too many CFF strings");
    // New strings go only at the end, so SIDs already handed out keep their meaning. The check
    // above allows 65535 as the last SID.
    sid = uint16_t(CFFData::kStandardStringCount + m_strings.size());
    m_strings.emplace_back(bytes);
    m_stringSIDs.emplace(std::string(bytes), sid);
    return sid;
}

bool CCFFFont::getStringForSID(uint16_t sid, std::string& out) const {
    if (sid < CFFData::kStandardStringCount) {
        out = CFFData::standardString(sid);
        return true;
    }
    const uint32_t k = sid - CFFData::kStandardStringCount;
    // An unknown SID returns false and leaves out unchanged, whereas getNameForSID throws for it.
    if (k >= m_strings.size()) return false;
    out = m_strings[k];
    return true;
}

shared_ptr<IPDFName> CCFFFont::getNameForSID(uint16_t sid) {
    if (!m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (sid < CFFData::kStandardStringCount) return IPDFName::create(m_factory, CFFData::standardString(sid));
    // Own strings start at SID 391, so SID 393 is m_strings[2].
    const uint32_t k = sid - CFFData::kStandardStringCount;
    if (k >= m_strings.size()) {
        reportWarningMessage("CCFFFont::getNameForSID", "No STRINGS index entry for non-standard SID!");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    return IPDFName::create(m_factory, m_strings[k]);
}
