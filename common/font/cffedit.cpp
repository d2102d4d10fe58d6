// CFF font queries and editing.
#include <cmath>

#include "cfffont.h"
#include "kplerror.h"
#include "kplnumbers.h"
#include "pdfobjects.h"

using namespace KPL;
using namespace TulnOrvo;

namespace {

constexpr const char* kPlace = "common/font/cfffont";
// A charstring holding just this Type 2 operator is a complete glyph that draws nothing, which is
// why it serves as filler for skipped glyphs and for glyphs dropped by keepOnlyFontDict.
constexpr uint8_t kEndChar = 14;
// The Type 2 return operator. A subroutine made of this byte alone hands control straight back to
// its caller, so it can fill unused slots in a subr index.
constexpr uint8_t kReturn = 11;

// The line is a parameter so that the error carries the __LINE__ of the failing check, not the
// line of this helper.
[[noreturn]] void bad(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }

// Gives null both for an empty pointer and for an object of another type, so callers need only one
// check before using the array.
IPDFArray* asArray(const shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFArray ? dynamic_cast<IPDFArray*>(o.get()) : nullptr;
}

// Six numbers of a FontMatrix entry; error 2402 when malformed.
void readMatrix(const shared_ptr<IPDFObject>& entry, double m[6]) {
    IPDFArray* a = asArray(entry);
    if (!a) bad(__LINE__);
    CKPLVector<double> values;
    // An array of any length other than six is refused, so m is written only once all six values
    // are known to be there.
    if (!a->getNumbers(values) || values.size() != 6) bad(__LINE__);
    for (int i = 0; i < 6; ++i) m[i] = values[uint32_t(i)];
}

}  // namespace

// --- Kind and counts ------------------------------------------------------------

bool CCFFFont::isCIDFont() const {
    // There is no separate flag for the kind of font: it counts as CID-keyed exactly while
    // m_fontDicts has entries. Code that fills or clears that vector therefore also switches which
    // branch the other methods take.
    requireInit(__LINE__);
    return !m_fontDicts.empty();
}

uint16_t CCFFFont::getNumGlyphs() const {
    requireInit(__LINE__);
    if (!m_charStrings) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint32_t n = m_charStrings->getCount();
    // Glyph indices are 16 bits wide throughout the class, so a larger count is an error rather
    // than being cut down by the cast. A count of 65536 would otherwise come back as 0.
    if (n > 0xFFFF) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return uint16_t(n);
}

uint32_t CCFFFont::getNumFontDicts() const {
    if (!m_initialised || m_fontDicts.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return uint32_t(m_fontDicts.size());
}

uint32_t CCFFFont::getNumGlobalSubrs() const {
    // Unlike the other counts, this one warns and returns 0 before initialisation instead of
    // throwing. A missing index also counts as 0.
    if (!m_initialised) {
        reportWarningMessage("CCFFFont::getNumGlobalSubrs", "Not initialised!");
        return 0;
    }
    return m_globalSubrs ? m_globalSubrs->getCount() : 0;
}

// Shared range check for font dict numbers. A name-keyed font accepts only 0, which stands for its
// single Private DICT and local subrs; a font with three font dicts accepts 0 to 2.
void CCFFFont::checkFD(uint8_t fd) const {
    requireInit(__LINE__);
    if (m_fontDicts.empty()) {
        if (fd != 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    } else if (fd >= m_fontDicts.size()) {
        throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    }
}

// The result may be null when the font or font dict has no local subrs. m_fontDicts,
// m_fontPrivates and m_fontSubrs run in parallel, so the index checked against the first is also
// used on the others; a change to one must be made to all three.
CCFFIndex* CCFFFont::getLocalSubrs(uint8_t fd) const {
    checkFD(fd);
    return m_fontDicts.empty() ? m_localSubrs.get() : m_fontSubrs[fd].get();
}

uint32_t CCFFFont::getNumLocalSubrs(uint8_t fd) const {
    const CCFFIndex* index = getLocalSubrs(fd);
    return index ? index->getCount() : 0;
}

// On a name-keyed font the vector is empty, so every index is refused here, 0 included. This
// differs from checkFD, which lets 0 through.
CCFFDict* CCFFFont::getFontDict(uint32_t i) const {
    requireInit(__LINE__);
    if (i >= m_fontDicts.size()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return m_fontDicts[i].get();
}

CCFFDict* CCFFFont::getPrivateDict(uint8_t fd) const {
    checkFD(fd);
    return m_fontDicts.empty() ? m_privateDict.get() : m_fontPrivates[fd].get();
}

// Turns the signed index used by the FontBBox and FontMatrix methods into a dictionary: -1 is the
// Top DICT and 0 upwards are font dicts. Other negative values, such as -2, are refused.
CCFFDict* CCFFFont::dictFor(int16_t dictIndex) const {
    requireInit(__LINE__);
    if (dictIndex == -1) return m_topDict.get();
    if (dictIndex < 0 || size_t(dictIndex) >= m_fontDicts.size()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return m_fontDicts[size_t(dictIndex)].get();
}

// --- Names and ROS ----------------------------------------------------------------

shared_ptr<IPDFObject> CCFFFont::getFontName() const {
    if (!m_nameIndex || m_nameIndex->getCount() == 0) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // Only the first entry of the name index is used.
    return m_nameIndex->get(0);
}

void CCFFFont::setFontName(const shared_ptr<IPDFObject>& name) {
    if (!name) return;
    // The whole index is replaced, so the font ends up with one name however many it had before. A
    // null name leaves the old index in place.
    auto index = std::make_unique<CCFFIndex>(this);
    index->append(name);
    m_nameIndex = std::move(index);
}

void CCFFFont::setPostScriptString(const shared_ptr<IPDFString>& text) {
    requireInit(__LINE__);
    m_topDict->setValue("PostScript", text);
}

// ROS holds three elements in order: Registry, Ordering and Supplement. The size is checked here,
// so the three getters below need to check only the type of their own element.
shared_ptr<IPDFArray> CCFFFont::getROS() const {
    if (!isCIDFont()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IPDFObject> ros = m_topDict->get("ROS");
    IPDFArray* a = asArray(ros);
    if (!a || a->getSize() != 3) bad(__LINE__);
    return shared_ptr<IPDFArray>(a);
}

std::string CCFFFont::getRegistry() {
    shared_ptr<IPDFArray> ros = getROS();
    if (ros->getElementType(0) != ePDFInteger) bad(__LINE__);
    // Registry and Ordering are stored as string identifiers (SIDs), not as text, so the number
    // has to be looked up. Supplement is a plain integer and is returned as it stands.
    return std::string(getNameForSID(uint16_t(ros->getIntegerAt(0)))->getStringRef());
}

std::string CCFFFont::getOrdering() {
    shared_ptr<IPDFArray> ros = getROS();
    if (ros->getElementType(1) != ePDFInteger) bad(__LINE__);
    return std::string(getNameForSID(uint16_t(ros->getIntegerAt(1)))->getStringRef());
}

int32_t CCFFFont::getSupplement() const {
    shared_ptr<IPDFArray> ros = getROS();
    if (ros->getElementType(2) != ePDFInteger) bad(__LINE__);
    return ros->getIntegerAt(2);
}

// --- Glyphs -------------------------------------------------------------------------

std::string_view CCFFFont::getCharString(uint16_t glyph) const {
    requireInit(__LINE__);
    if (!m_charStrings || glyph >= m_charStrings->getCount()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The entry is fetched first only to check its type; the bytes are then read through bytesAt.
    // The result is a view that owns nothing, so a caller that needs the data for longer must copy
    // it, as getGlyphDetails does.
    shared_ptr<IPDFObject> o = m_charStrings->get(glyph);
    if (o->getType() != ePDFString && o->getType() != ePDFName) {
        reportWarningMessage("CCFFFont::getGlyphDetails", "Unexpected type for charstring!");
        bad(__LINE__);
    }
    return m_charStrings->bytesAt(glyph);
}

// CID-keyed form. A glyph needs a charstring, an m_fdSelect entry and a CID, and the outputs are
// written only after all three have been found, so a throw from these checks leaves them
// untouched.
void CCFFFont::getGlyphDetails(uint16_t glyph, std::vector<uint8_t>& charString, uint16_t& cid, uint8_t& fd) const {
    if (!m_initialised || m_fontDicts.empty() || !m_charStrings) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (glyph >= m_charStrings->getCount() || glyph >= m_fdSelect.size())
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    auto it = m_gidToCid.find(glyph);
    if (it == m_gidToCid.end()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const std::string_view bytes = getCharString(glyph);
    charString.assign(bytes.begin(), bytes.end());
    cid = it->second;
    fd = m_fdSelect[glyph];
}

// Name-keyed form, which refuses a font that has font dicts. Its own checks raise the font
// processing error, while the CID form above raises KPL_ERR_UNDEFINED for a missing glyph, so a
// caller cannot test for one code in both cases.
void CCFFFont::getGlyphDetails(uint16_t glyph, std::vector<uint8_t>& charString, shared_ptr<IPDFName>& name) const {
    if (!m_initialised || !m_fontDicts.empty() || !m_charStrings || m_glyphNames.empty()) bad(__LINE__);
    if (glyph >= m_glyphNames.size() || glyph >= m_charStrings->getCount()) bad(__LINE__);
    shared_ptr<IPDFObject> o = m_charStrings->get(glyph);
    if (o->getType() != ePDFString && o->getType() != ePDFName) {
        reportWarningMessage("CCFFFont::getGlyphDetails", "Unexpected type for charstring!");
        bad(__LINE__);
    }
    const std::string_view bytes = m_charStrings->bytesAt(glyph);
    charString.assign(bytes.begin(), bytes.end());
    name = m_glyphNames[glyph];
}

uint8_t CCFFFont::getFDForGlyph(uint16_t glyph) const {
    requireInit(__LINE__);
    // A name-keyed font has no FD selection, and 0 is the one number that checkFD accepts for it.
    // The result can thus be passed to getPrivateDict or getLocalSubrs for either kind of font.
    if (m_fontDicts.empty()) return 0;
    if (glyph >= m_fdSelect.size()) bad(__LINE__);
    return m_fdSelect[glyph];
}

void CCFFFont::addGlyph(uint16_t glyph, std::string_view charString, const shared_ptr<IPDFName>& name) {
    if (!m_initialised || !m_fontDicts.empty() || !m_charStrings) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // Glyphs can only be appended, and names and charstrings must already be equally long. With
    // three glyphs present, only index 3 is accepted.
    if (glyph != m_charStrings->getCount() || glyph != m_glyphNames.size())
        throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!name) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_glyphNames.push_back(name);
    setCharString(glyph, charString);
}

void CCFFFont::addCIDGlyph(uint16_t glyph, std::string_view charString, uint16_t cid, uint8_t fd) {
    // The FD table must be in step with the charstrings: the new glyph index has to equal the
    // length of both. After clearGlyphs the next index is 0.
    if (!m_initialised || m_fontDicts.empty() || !m_charStrings || m_fdSelect.size() != glyph) bad(__LINE__);
    if (glyph != m_charStrings->getCount()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_fdSelect.push_back(fd);
    m_gidToCid[glyph] = cid;
    setCharString(glyph, charString);
}

// Replaces an existing charstring or appends a new one. Only the charstring index grows here;
// names, FD numbers and CIDs are kept in step by addGlyph and addCIDGlyph, which call this last.
void CCFFFont::setCharString(uint16_t glyph, std::string_view bytes) {
    requireInit(__LINE__);
    if (!m_charStrings) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // Indices skipped on the way to glyph are filled with empty glyphs, since an index cannot have
    // holes. With two charstrings and glyph 5, slots 2, 3 and 4 get endchar and the new bytes land
    // in slot 5.
    const std::string_view endchar(reinterpret_cast<const char*>(&kEndChar), 1);
    while (m_charStrings->getCount() < glyph) m_charStrings->appendBytes(endchar);
    if (glyph == m_charStrings->getCount())
        m_charStrings->appendBytes(bytes);
    else
        m_charStrings->set(glyph, IPDFString::create(bytes, false, false));
}

// Takes a raw CFF encoding block for a name-keyed font. An empty vector drops both the stored
// bytes and the Encoding entry; a malformed block throws before anything is changed.
void CCFFFont::setEncodingBytes(const std::vector<uint8_t>& bytes) {
    requireInit(__LINE__);
    if (!m_fontDicts.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (bytes.empty()) {
        m_encoding.clear();
        m_topDict->remove("Encoding");
        return;
    }
    // The block must have exactly the length its counts give.
    const uint8_t format = bytes[0] & 0x7F;
    // The low seven bits give the format. Only 0 (one byte per code) and 1 (two bytes per range)
    // are accepted, and the count in byte 1 must be present.
    if (format > 1 || bytes.size() < 2) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    size_t size = 2 + size_t(bytes[1]) * (format == 0 ? 1 : 2);
    // The high bit announces supplements after the main table: a count byte, then three bytes for
    // each. For 81 01 41 22 00 C8 00 05 in hex, the main part is 2 + 1 * 2 = 4 bytes, byte 4 gives
    // one supplement, and 4 + 1 + 3 = 8 matches the length. The size check must come first because
    // bytes[size] is read next.
    if (bytes[0] & 0x80) {
        if (bytes.size() <= size) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        size += 1 + 3 * size_t(bytes[size]);
    }
    if (size != bytes.size()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_encoding = bytes;
    // The dictionary entry gets only the number 0; the block itself is kept in m_encoding.
    m_topDict->setInteger("Encoding", 0);
}

void CCFFFont::clearGlyphs() {
    if (!m_initialised || !m_charStrings) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    m_glyphNames.clear();
    m_fdSelect.clear();
    m_gidToCid.clear();
    m_charStrings = std::make_unique<CCFFIndex>(this);
    // The old codes referred to glyphs that are now gone, so a custom encoding shrinks to format 1
    // with zero ranges. An empty m_encoding stays empty, which keeps a font without a custom block
    // that way.
    if (!m_encoding.empty()) m_encoding = {1, 0};
}

void CCFFFont::getCIDToGlyphMap(std::map<uint16_t, uint16_t>& out) const {
    if (!isCIDFont()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The map handed out is keyed by glyph index, with the CID as the value.
    out = m_gidToCid;
}

void CCFFFont::makeGIDGlyphNames() {
    // Names are appended, so m_glyphNames must be empty on entry. Glyph 0 gets .notdef and the
    // rest are numbered by index: three charstrings give .notdef, gid1 and gid2.
    m_glyphNames.push_back(IPDFName::create(m_factory, ".notdef"));
    const uint32_t n = m_charStrings ? m_charStrings->getCount() : 0;
    for (uint32_t g = 1; g < n; ++g) {
        char name[128];
        kplSnprintf(name, sizeof name, "gid%u", g);
        m_glyphNames.push_back(IPDFName::create(m_factory, name));
    }
}

// --- Subrs ------------------------------------------------------------------------

std::string_view CCFFFont::subrFromIndex(const CCFFIndex* index, int32_t i) {
    // i is the plain position in the index. The bias that applies to subr numbers in Type 2
    // charstrings is not added here. A negative position is a bad argument, while one past the
    // end, or a missing index, is reported as undefined.
    if (i < 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!index || uint32_t(i) >= index->getCount()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IPDFObject> o = index->get(i);
    if (o->getType() != ePDFString && o->getType() != ePDFName) {
        reportWarningMessage("CCFFFont::getSubrFromIndex", "Subr not in the right form!");
        bad(__LINE__);
    }
    return index->bytesAt(uint32_t(i));
}

std::string_view CCFFFont::getGlobalSubr(int32_t i) const { return subrFromIndex(m_globalSubrs.get(), i); }

std::string_view CCFFFont::getLocalSubr(int32_t i, uint8_t fd) const { return subrFromIndex(getLocalSubrs(fd), i); }

void CCFFFont::setSubr(CCFFIndex& index, int32_t i, std::string_view bytes) {
    if (i < 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // Works like setCharString, but the filler is a return. Setting subr 2 in an empty index first
    // puts a return in slots 0 and 1, then appends the bytes as slot 2.
    const std::string_view ret(reinterpret_cast<const char*>(&kReturn), 1);
    while (index.getCount() < uint32_t(i)) index.appendBytes(ret);
    if (uint32_t(i) == index.getCount())
        index.appendBytes(bytes);
    else
        index.set(i, IPDFString::create(bytes, false, false));
}

void CCFFFont::addGlobalSubr(int32_t i, std::string_view bytes) {
    requireInit(__LINE__);
    if (!m_globalSubrs) m_globalSubrs = std::make_unique<CCFFIndex>(this);
    setSubr(*m_globalSubrs, i, bytes);
}

void CCFFFont::addLocalSubr(int32_t i, std::string_view bytes, uint8_t fd) {
    requireInit(__LINE__);
    if (m_fontDicts.empty() && fd != 0) {
        reportWarningMessage("CCFFFont::addLocalSubr", "Bad subfont index!");
        throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    }
    checkFD(fd);
    // This must be a reference to the owning pointer, so that an index created on the next line is
    // stored in the font. Name-keyed fonts use the single slot, CID-keyed ones the slot of their
    // font dict.
    std::unique_ptr<CCFFIndex>& index = m_fontDicts.empty() ? m_localSubrs : m_fontSubrs[fd];
    if (!index) index = std::make_unique<CCFFIndex>(this);
    setSubr(*index, i, bytes);
}

void CCFFFont::removeAllSubrs() {
    requireInit(__LINE__);
    // Global subrs become an empty index while local ones become null; the count methods give 0
    // for a null index.
    m_globalSubrs = std::make_unique<CCFFIndex>(this);
    m_localSubrs.reset();
    // The Subrs entry of a Private DICT is the offset of the local subr index, so it has to go
    // along with the index it points to.
    if (m_privateDict) m_privateDict->remove("Subrs");
    for (auto& subrs : m_fontSubrs) subrs.reset();
    for (auto& priv : m_fontPrivates)
        if (priv) priv->remove("Subrs");
}

// --- Restructuring -------------------------------------------------------------------

void CCFFFont::convertToNameKeyed(uint8_t fd) {
    requireInit(__LINE__);
    if (fd >= m_fontDicts.size()) bad(__LINE__);
    // Runs first because the Top DICT matrix must be combined into the font dicts while they still
    // exist. The chosen font dict then holds the full matrix, which is moved up below.
    pushFontMatrixToFontDicts();
    // ROS is what marks a CFF font as CID-keyed, so it and the font dict tables must not stay in
    // the Top DICT.
    for (const char* key : {"ROS", "CIDFontVersion", "CIDFontType", "CIDCount", "UIDBase", "FDArray", "FDSelect",
                            "FontName"})
        m_topDict->remove(key);
    shared_ptr<IPDFObject> priv = m_fontDicts[fd]->get("Private");
    if (!priv) bad(__LINE__);
    // The entry is cloned, so the Top DICT does not share the object with the font dict that is
    // discarded at the end.
    m_topDict->setValue("Private", priv->clone());
    m_topDict->remove("FontMatrix");
    // With no matrix in the chosen font dict, the Top DICT is left without one too, and
    // getFontMatrix then gives the 0.001 default.
    if (shared_ptr<IPDFObject> matrix = m_fontDicts[fd]->get("FontMatrix")) m_topDict->setValue("FontMatrix", matrix);
    m_privateDict = std::move(m_fontPrivates[fd]);
    if (!m_privateDict) m_privateDict = std::make_unique<CCFFDict>(this);
    // Format 1 with zero ranges: the converted font starts with no codes assigned to glyphs.
    m_encoding = {1, 0};
    m_topDict->setInteger("Encoding", 0);
    // makeGIDGlyphNames only appends, so the old names have to be cleared beforehand.
    m_glyphNames.clear();
    makeGIDGlyphNames();
    m_localSubrs = std::move(m_fontSubrs[fd]);
    // Comes last, since the steps above still read the entries for fd. From here on isCIDFont
    // returns false.
    m_fontDicts.clear();
    m_fontPrivates.clear();
    m_fontSubrs.clear();
}

void CCFFFont::keepOnlyFontDict(uint8_t fd) {
    requireInit(__LINE__);
    if (fd >= m_fontDicts.size()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // The three kept parts are moved out before the vectors are cleared, as clearing destroys
    // whatever they still own. They go back as entry 0 of each vector.
    std::unique_ptr<CCFFDict> dict = std::move(m_fontDicts[fd]);
    std::unique_ptr<CCFFDict> priv = std::move(m_fontPrivates[fd]);
    std::unique_ptr<CCFFIndex> subrs = std::move(m_fontSubrs[fd]);
    m_fontDicts.clear();
    m_fontPrivates.clear();
    m_fontSubrs.clear();
    m_fontDicts.push_back(std::move(dict));
    m_fontPrivates.push_back(std::move(priv));
    m_fontSubrs.push_back(std::move(subrs));
    const std::string_view endchar(reinterpret_cast<const char*>(&kEndChar), 1);
    const uint32_t n = m_charStrings ? m_charStrings->getCount() : 0;
    for (uint32_t g = 0; g < m_fdSelect.size(); ++g) {
        // Glyphs of other font dicts are blanked, not removed, so glyph indices and CIDs stay
        // valid. Every glyph is then assigned to font dict 0, the only one left. Keeping dict 1
        // with FD numbers 0, 1, 1 blanks glyph 0 and leaves all three numbers at 0.
        if (m_fdSelect[g] != fd && g < n) m_charStrings->set(int32_t(g), IPDFString::create(endchar, false, false));
        m_fdSelect[g] = 0;
    }
}

// Folds the Top DICT matrix into each font dict without changing the combined scaling. Returns
// false, with nothing changed, when the Top DICT has no matrix.
bool CCFFFont::pushFontMatrixToFontDicts() {
    requireInit(__LINE__);
    shared_ptr<IPDFObject> top = m_topDict->get("FontMatrix");
    if (!top) return false;
    double t[6];
    readMatrix(top, t);
    for (auto& dict : m_fontDicts) {
        // A font dict without a matrix of its own simply takes over the top one.
        double r[6] = {t[0], t[1], t[2], t[3], t[4], t[5]};
        if (shared_ptr<IPDFObject> own = dict->get("FontMatrix")) {
            double f[6];
            readMatrix(own, f);
            // The product applies the font dict matrix first and the top matrix second, and the
            // order matters for the offsets. With own matrix [0.5 0 0 0.5 5 0] and top matrix [2 0
            // 0 2 10 0], the scale is 0.5 * 2 = 1 and the x offset is 5 * 2 + 10 = 20.
            r[0] = f[0] * t[0] + f[1] * t[2];
            r[1] = f[0] * t[1] + f[1] * t[3];
            r[2] = f[2] * t[0] + f[3] * t[2];
            r[3] = f[2] * t[1] + f[3] * t[3];
            r[4] = f[4] * t[0] + f[5] * t[2] + t[4];
            r[5] = f[4] * t[1] + f[5] * t[3] + t[5];
        }
        dict->setValue("FontMatrix", makeMatrixArray(r));
    }
    // The top matrix now lives in the font dicts; leaving it here would apply it twice.
    m_topDict->remove("FontMatrix");
    return true;
}

// --- Top DICT values -----------------------------------------------------------------

void CCFFFont::getFontBBox(int16_t dictIndex, double& x, double& y, double& width, double& height) const {
    CCFFDict* dict = dictFor(dictIndex);
    // The outputs are cleared first, so a missing FontBBox reads as a box of zeros and not as an
    // error.
    x = y = width = height = 0;
    shared_ptr<IPDFObject> entry = dict->get("FontBBox");
    if (!entry) return;
    IPDFArray* a = asArray(entry);
    if (!a || a->getSize() != 4) bad(__LINE__);
    double v[4];
    for (uint32_t i = 0; i < 4; ++i) {
        shared_ptr<IPDFObject> e = a->get(i);
        double d = 0;
        if (!e || !e->getDouble(d)) bad(__LINE__);
        // Values are rounded to float precision before the sizes are worked out.
        v[i] = double(float(d));
    }
    x = v[0];
    y = v[1];
    // The entry stores two corners, while callers get an origin and a size. [-50 -200 1000 900]
    // gives x -50, y -200, width 1050 and height 1100.
    width = v[2] - x;
    height = v[3] - y;
}

void CCFFFont::setFontBBox(double x, double y, double width, double height) {
    requireInit(__LINE__);
    shared_ptr<IPDFArray> box = IPDFArray::create(0, false);
    // Goes back from origin and size to the two corners that the entry stores.
    for (double v : {x, y, x + width, y + height}) box->append(createPDFNumber(v));
    m_topDict->setValue("FontBBox", box);
}

void CCFFFont::getFontMatrix(int16_t dictIndex, double m[6]) const {
    CCFFDict* dict = dictFor(dictIndex);
    shared_ptr<IPDFObject> entry = dict->get("FontMatrix");
    if (!entry) {
        // The CFF default matrix, for 1000 units to the em. Use hasFontMatrix to tell it from a
        // stored matrix.
        const double d[6] = {0.001, 0, 0, 0.001, 0, 0};
        for (int i = 0; i < 6; ++i) m[i] = d[i];
        return;
    }
    readMatrix(entry, m);
}

shared_ptr<IPDFArray> CCFFFont::makeMatrixArray(const double m[6]) const {
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    for (int i = 0; i < 6; ++i) a->append(IPDFReal::create(m[i]));
    if (a->getSize() != 6) bad(__LINE__);
    return a;
}

void CCFFFont::setFontMatrix(const double m[6], int16_t dictIndex) { dictFor(dictIndex)->setValue("FontMatrix", makeMatrixArray(m)); }

bool CCFFFont::hasFontMatrix(int16_t dictIndex) const { return dictFor(dictIndex)->has("FontMatrix"); }

void CCFFFont::removeFontMatrix(int16_t dictIndex) { dictFor(dictIndex)->remove("FontMatrix"); }

bool CCFFFont::sanitiseTopDict(bool dropFontMatrix) {
    bool changed = false;
    if (dropFontMatrix && m_topDict->has("FontMatrix")) {
        m_topDict->remove("FontMatrix");
        changed = true;
    }
    // Set on every call and not counted in the result, which reports only changes to FontMatrix
    // and FontBBox.
    m_topDict->setInteger("charset", 0);
    double x, y, w, h;
    getFontBBox(-1, x, y, w, h);
    if (m_topDict->has("FontBBox")) {
        const double urx = x + w, ury = y + h;
        // Drops a box that is inverted or lies wholly beyond 2000 units on one side. A box that is
        // merely large stays: [-3000 -3000 3000 3000] has positive sizes and reaches across the
        // origin.
        if (w < 0 || h < 0 || urx < -2000 || ury < -2000 || x > 2000 || y > 2000) {
            m_topDict->remove("FontBBox");
            changed = true;
        }
    }
    // Also catches the box removed just above, so the Top DICT ends up with a FontBBox in any
    // case, all zeros if need be.
    if (!m_topDict->has("FontBBox")) {
        shared_ptr<IPDFArray> box = IPDFArray::create(0, false);
        for (int i = 0; i < 4; ++i) box->append(IPDFInteger::create(0));
        m_topDict->setValue("FontBBox", box);
        changed = true;
    }
    return changed;
}

// --- Private DICT values -------------------------------------------------------------

bool CCFFFont::getNumberFromDict(uint8_t fd, eDictSelect which, const char* key, double& out) const {
    if (!key) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    checkFD(fd);
    // For a name-keyed font the Top DICT takes the place of the font dict. The Private DICT may be
    // null, hence the check that follows.
    const CCFFDict* dict = which == ePrivateDict ? getPrivateDict(fd) : (m_fontDicts.empty() ? m_topDict.get() : m_fontDicts[fd].get());
    if (!dict) {
        reportWarningMessage("CCFFFont::getNumberFromDict", "No dictionary found!");
        return false;
    }
    shared_ptr<IPDFObject> entry = dict->get(key);
    // A missing key is a normal result and gives false without a warning, so callers can supply
    // their own default.
    if (!entry) return false;
    return entry->getDouble(out);
}

namespace {
// Uses the fallback when the dictionary or key is missing or the value is not a number. An fd out
// of range still throws.
double numberOr(const CCFFFont& font, uint8_t fd, const char* key, double fallback) {
    double v = 0;
    return font.getNumberFromDict(fd, CCFFFont::ePrivateDict, key, v) ? v : fallback;
}
}  // namespace

// The fallbacks here and below are the defaults that CFF defines for these Private DICT entries.
// StdHW and StdVW have none, so their getters report absence through the return value.
double CCFFFont::getBlueScale(uint8_t fd) const { return numberOr(*this, fd, "BlueScale", 0.039625); }
double CCFFFont::getBlueShift(uint8_t fd) const { return numberOr(*this, fd, "BlueShift", 7); }
double CCFFFont::getBlueFuzz(uint8_t fd) const { return numberOr(*this, fd, "BlueFuzz", 1); }
double CCFFFont::getExpansionFactor(uint8_t fd) const { return numberOr(*this, fd, "ExpansionFactor", 0.06); }
double CCFFFont::getDefaultWidthX(uint8_t fd) const { return numberOr(*this, fd, "defaultWidthX", 0); }
double CCFFFont::getNominalWidthX(uint8_t fd) const { return numberOr(*this, fd, "nominalWidthX", 0); }
double CCFFFont::getInitialRandomSeed(uint8_t fd) const { return numberOr(*this, fd, "initialRandomSeed", 0); }
bool CCFFFont::usesLanguageGroup(uint8_t fd) const { return numberOr(*this, fd, "LanguageGroup", 0) == 1; }
bool CCFFFont::getStdHW(uint8_t fd, double& out) const { return getNumberFromDict(fd, ePrivateDict, "StdHW", out); }
bool CCFFFont::getStdVW(uint8_t fd, double& out) const { return getNumberFromDict(fd, ePrivateDict, "StdVW", out); }

void CCFFFont::getNumberArray(uint8_t fd, const char* key, shared_ptr<IPDFArray>& out) const {
    // Cleared first, so a missing dictionary or key leaves out null and not an array from an
    // earlier call. An entry that is not an array throws. The paired getters below rely on this:
    // either of their results may be null on its own.
    out.reset();
    const CCFFDict* dict = getPrivateDict(fd);
    if (!dict) return;
    shared_ptr<IPDFObject> entry = dict->get(key);
    if (!entry) return;
    IPDFArray* a = asArray(entry);
    if (!a) bad(__LINE__);
    out = shared_ptr<IPDFArray>(a);
}

void CCFFFont::getBlueValues(uint8_t fd, shared_ptr<IPDFArray>& blues, shared_ptr<IPDFArray>& familyBlues) const {
    requireInit(__LINE__);
    getNumberArray(fd, "BlueValues", blues);
    getNumberArray(fd, "FamilyBlues", familyBlues);
}

void CCFFFont::getOtherBlues(uint8_t fd, shared_ptr<IPDFArray>& other, shared_ptr<IPDFArray>& familyOther) const {
    requireInit(__LINE__);
    getNumberArray(fd, "OtherBlues", other);
    getNumberArray(fd, "FamilyOtherBlues", familyOther);
}

void CCFFFont::getStemSnaps(uint8_t fd, shared_ptr<IPDFArray>& h, shared_ptr<IPDFArray>& v) const {
    requireInit(__LINE__);
    getNumberArray(fd, "StemSnapH", h);
    getNumberArray(fd, "StemSnapV", v);
}
