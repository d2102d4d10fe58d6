// Glyph objects of the mergeable font and the glyph index by hash.
#include "otfglyph.h"

#include <algorithm>
#include <cstring>

#include "font_opentype.h"
#include "kplerror.h"
#include "kplhash.h"
#include "pdfobjects.h"

namespace KPL {

namespace {

// Holds glyphs as outline bytes, metrics and an identity, and gives each a content hash so that
// equal glyphs can be found. A glyph is filled first, then hashed with computeHash, and then
// compared with isEqualTo, which relies on the stored hash; a change after hashing calls for
// another computeHash. The base class hashes and compares bytes and metrics, and the subclasses
// add their own name, CID or vertical origin. The index at the end maps a hash to candidate glyph
// IDs, among which isEqualTo can find the real match.
constexpr const char* kPlace = "common/font/otffont";

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

uint32_t hashBytes(const void* bytes, size_t n, uint32_t seed) { return hashLittle(bytes, n, seed); }

uint32_t hashLE16(uint16_t a, uint16_t b, uint32_t seed) {
    // The bytes are laid out low byte first by hand, so the hashed input is the same on hosts of
    // either byte order: 0x0102 goes in as 02 01.
    const uint8_t bytes[4] = {uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8)};
    return hashBytes(bytes, 4, seed);
}

uint32_t hashName(const shared_ptr<TulnOrvo::IPDFName>& name, uint32_t seed) {
    // A null name and an empty one both leave the seed unchanged and so hash alike; the isEqualTo
    // methods still keep the two apart.
    if (!name) return seed;
    const KPLSysString& text = name->getStringRef();
    return text.empty() ? seed : hashBytes(text.data(), text.size(), seed);
}

// Both names must be non-null, which the callers check first. The text is compared, so separate
// name objects with the same text match.
bool sameName(const shared_ptr<TulnOrvo::IPDFName>& a, const shared_ptr<TulnOrvo::IPDFName>& b) {
    return a->getStringRef() == b->getStringRef();
}


}  // namespace

// --- Common -------------------------------------------------------------------------

COTFGlyph::~COTFGlyph() = default;

uint32_t COTFGlyph::hashCommon() const {
    uint32_t h = 0;
    if (!data.empty()) h = hashBytes(data.data(), data.size(), h);
    h = hashLE16(advance, uint16_t(leftSideBearing), h);
    // Vertical metrics enter the hash just when hasVertical is set, as in commonEqual. Hash and
    // comparison must agree on the fields they cover, or equal glyphs could get different hashes
    // and not be found.
    if (hasVertical) h = hashLE16(advanceHeight, uint16_t(topSideBearing), h);
    return h;
}

uint32_t COTFGlyph::computeHash() {
    m_hash = hashCommon();
    return m_hash;
}

const std::vector<uint8_t>& COTFGlyph::getGlyphData() { return data; }

bool COTFGlyph::isEmpty() const { return data.empty(); }

bool COTFGlyph::commonEqual(const COTFGlyph* o) const {
    // The cheap tests come first: differing hashes or sizes settle most cases without touching the
    // bytes, and equal sizes are what lets memcmp below use one length.
    if (!o || o->m_hash != m_hash || o->data.size() != data.size()) return false;
    if (o->advance != advance || o->leftSideBearing != leftSideBearing || o->hasVertical != hasVertical) return false;
    if (hasVertical && (o->advanceHeight != advanceHeight || o->topSideBearing != topSideBearing)) return false;
    // The empty test keeps memcmp away from the pointer of an empty vector, which may be null.
    return data.empty() || std::memcmp(data.data(), o->data.data(), data.size()) == 0;
}

void COTFGlyph::copyCommon(const COTFGlyph& from) {
    advance = from.advance;
    leftSideBearing = from.leftSideBearing;
    hasVertical = from.hasVertical;
    advanceHeight = from.advanceHeight;
    topSideBearing = from.topSideBearing;
    data = from.data;
    // The stored hash is copied as it is, so a clone needs no computeHash of its own as long as
    // the subclass also copies the fields its hash covers.
    m_hash = from.m_hash;
}

// --- TrueType ---------------------------------------------------------------------

CTTFGlyph::CTTFGlyph() = default;
CTTFGlyph::~CTTFGlyph() = default;

shared_ptr<COTFGlyph> CTTFGlyph::clone() const {
    shared_ptr<CTTFGlyph> copy = makeObject<CTTFGlyph>();
    copy->copyCommon(*this);
    copy->isComposite = isComposite;
    copy->components = components;
    copy->m_name = m_name;
    copy->m_cid = m_cid;
    copy->m_rebuilt = m_rebuilt;
    return copy;
}

uint32_t CTTFGlyph::computeHash() {
    uint32_t h = hashCommon();
    h = hashName(m_name, h);
    // An unset CID of -1 becomes 0xFFFFFFFF here, which no 16-bit CID can produce, so "no CID" and
    // CID 65535 feed different bytes into the hash.
    const uint32_t cid = uint32_t(m_cid);
    const uint8_t bytes[4] = {uint8_t(cid), uint8_t(cid >> 8), uint8_t(cid >> 16), uint8_t(cid >> 24)};
    h = hashBytes(bytes, 4, h);
    m_hash = h;
    return h;
}

shared_ptr<TulnOrvo::IPDFName> CTTFGlyph::getGlyphName() const { return m_name; }
void CTTFGlyph::setGlyphName(const shared_ptr<TulnOrvo::IPDFName>& name) { m_name = name; }

void CTTFGlyph::setCID(uint16_t cid) {
    // Name and CID are alternative identities, so a named glyph refuses a CID. The hash is not
    // renewed by this call.
    if (m_name)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                 "Internal Error: Attempted to set a CID on a TrueType glyph that has a glyph name");
    m_cid = cid;
}

bool CTTFGlyph::isEqualTo(const COTFGlyph* other) const {
    // The type test has to come before the static_cast below, which does no check of its own.
    if (!other || other->getGlyphType() != eTrueType || !commonEqual(other)) return false;
    const auto* o = static_cast<const CTTFGlyph*>(other);
    if (bool(m_name) != bool(o->m_name)) return false;
    if (m_name && !sameName(m_name, o->m_name)) return false;
    return m_cid == o->m_cid;
}

void CTTFGlyph::setData(const uint8_t* bytes, uint32_t size) {
    // State from an earlier call is dropped first, so the same object can be filled again.
    components.clear();
    isComposite = false;
    if (size > 0 && !bytes) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // A header without contours (3 to 10 bytes, numberOfContours 0) is an empty glyph.
    if (size >= 3 && size <= 10 && bytes[0] == 0 && bytes[1] == 0) {
        data.clear();
    } else {
        data.assign(bytes, bytes + size);
    }
    // A set top bit makes numberOfContours negative, which marks a composite glyph. Its component
    // records start right after the 10-byte header.
    if (data.size() >= 2 && (data[0] & 0x80)) {
        isComposite = true;
        uint32_t at = 10;
        for (;;) {
            if (uint64_t(at) + 5 > data.size()) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
            const uint16_t flags = be16(data.data() + at);
            // The component ID moves to the list and its two bytes become zero, so the hash and
            // the byte comparison do not see it. For the first record, ID 0x0123 is read from
            // offsets 12 and 13, which then hold 0.
            components.push_back(be16(data.data() + at + 2));
            data[at + 2] = 0;
            data[at + 3] = 0;
            // Record length depends on the flags, so the next record can be found just by stepping
            // through them in order; bit 0x0020 says that another one follows.
            at += Font::compositeComponentSize(flags);
            if (!(flags & 0x0020)) break;
        }
    }
    computeHash();
}

const std::vector<uint8_t>& CTTFGlyph::getGlyphData() {
    // A simple glyph returns data itself, while a composite returns m_rebuilt, which the next call
    // overwrites. Callers should not hold the reference across calls or changes to the glyph.
    if (!isComposite || data.size() < 3) return data;
    m_rebuilt = data;
    if (!(m_rebuilt[0] & 0x80)) return m_rebuilt;
    uint32_t at = 10;
    size_t k = 0;
    // The subtraction is unsigned and wraps to a huge value once at has passed the end; the second
    // test is what stops the loop then.
    while (uint64_t(m_rebuilt.size()) - at > 4 && at < m_rebuilt.size()) {
        const uint16_t flags = be16(m_rebuilt.data() + at);
        if (k >= components.size()) {
            reportWarningMessage("KPL::CTTFGlyph::getGlyphData", "Incorrect number of composite glyphs!");
            break;
        }
        m_rebuilt[at + 2] = uint8_t(components[k] >> 8);
        m_rebuilt[at + 3] = uint8_t(components[k]);
        ++k;
        at += Font::compositeComponentSize(flags);
        // The last record is the one success exit of the loop. Running out of bytes or of stored
        // IDs leads to the code below instead.
        if (!(flags & 0x0020)) return m_rebuilt;
    }
    // The components could not all be restored: the glyph becomes empty.
    data.clear();
    m_rebuilt.clear();
    return data;
}

void CTTFGlyph::stripInstructions() {
    if (data.size() < 3) return;
    if (data[0] & 0x80) {
        // setData sets isComposite whenever the top bit is set, so a mismatch means that data was
        // filled in some other way.
        if (!isComposite) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid font data");
        uint32_t at = 10;
        bool lastHad = false;
        for (;;) {
            if (uint64_t(at) + 5 > data.size()) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
            uint16_t flags = be16(data.data() + at);
            // The instruction bit is noted before it is cleared, and after the loop lastHad holds
            // the value from the last record.
            lastHad = (flags & 0x0100) != 0;
            flags = uint16_t(flags & ~0x0100);
            data[at] = uint8_t(flags >> 8);
            data[at + 1] = uint8_t(flags);
            at += Font::compositeComponentSize(flags);
            if (!(flags & 0x0020)) break;
        }
        // Instructions of a composite follow its last record, so the size becomes that end rounded
        // up to a multiple of four: an end at 18 gives 20 bytes.
        if (lastHad && at <= data.size()) data.resize((size_t(at) + 3) & ~size_t(3), 0);
        return;
    }
    const uint32_t contours = be16(data.data());
    // After the header come two bytes per contour for the end points, then the instruction length:
    // with 2 contours it sits at offset 14.
    const uint64_t lengthAt = 10 + 2 * uint64_t(contours);
    if (lengthAt + 2 > data.size()) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    const uint32_t length = be16(data.data() + lengthAt);
    data[lengthAt] = 0;
    data[lengthAt + 1] = 0;
    if (length == 0) return;
    const uint64_t from = lengthAt + 2 + length;
    if (from >= data.size()) return;
    const size_t oldSize = data.size();
    std::memmove(data.data() + lengthAt + 2, data.data() + from, oldSize - from);
    // Clears the stale tail, so that padding kept by the resize is zero. With 1 contour, 5
    // instruction bytes and 30 bytes in all, 11 bytes move from 19 to 14, bytes 25 to 29 are
    // cleared and the size becomes 28. The hash is not renewed here.
    std::fill(data.begin() + std::ptrdiff_t(oldSize - length), data.end(), 0);
    data.resize((oldSize - length + 3) & ~size_t(3), 0);
}

// --- Name-keyed CFF ----------------------------------------------------------------

CCFFGlyph::CCFFGlyph() = default;
CCFFGlyph::~CCFFGlyph() = default;

shared_ptr<COTFGlyph> CCFFGlyph::clone() const {
    shared_ptr<CCFFGlyph> copy = makeObject<CCFFGlyph>();
    copy->copyCommon(*this);
    copy->m_name = m_name;
    copy->accentFlag = accentFlag;
    copy->vertOriginY = vertOriginY;
    return copy;
}

uint32_t CCFFGlyph::computeHash() {
    uint32_t h = hashName(m_name, hashCommon());
    const uint16_t v = uint16_t(vertOriginY);
    const uint8_t bytes[2] = {uint8_t(v), uint8_t(v >> 8)};
    m_hash = hashBytes(bytes, 2, h);
    return m_hash;
}

shared_ptr<TulnOrvo::IPDFName> CCFFGlyph::getGlyphName() const { return m_name; }
void CCFFGlyph::setGlyphName(const shared_ptr<TulnOrvo::IPDFName>& name) { m_name = name; }

void CCFFGlyph::setCID(uint16_t) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                             "Internal Error: Attempted to set a CID on a non-CID font type");
}

bool CCFFGlyph::isEqualTo(const COTFGlyph* other) const {
    const auto* o = dynamic_cast<const CCFFGlyph*>(other);
    if (!o || !commonEqual(other) || o->vertOriginY != vertOriginY) return false;
    // Without a name there is no identity to compare, so even two nameless glyphs with the same
    // bytes count as different.
    if (!m_name || !o->m_name) {
        reportWarningMessage("KPL::CCFFGlyph::isEqualTo", "Missing glyph name!");
        return false;
    }
    return sameName(m_name, o->m_name);
}

// 14 is the endchar operator; a charstring of that single byte draws nothing.
bool CCFFGlyph::isEmpty() const { return data.empty() || (data.size() == 1 && data[0] == 14); }

bool CCFFGlyph::charStringHasAccent(const uint8_t* bytes, uint32_t size) {
    enum Kind { kCall, kEnd, kOp, kNumber };
    // Only the last three tokens matter.
    Kind last[3] = {kOp, kOp, kOp};
    uint32_t count = 0;
    // Walks the charstring token by token, since an operand byte may equal an operator code. Just
    // the first byte of a token is read, so a token cut off at the end causes no read past size.
    for (uint32_t p = 0; p < size;) {
        const uint8_t b = bytes[p];
        Kind k;
        if (b == 10) {
            k = kCall, p += 1;
        } else if (b == 14) {
            k = kEnd, p += 1;
        } else if (b == 12) {
            k = kOp, p += 2;
        } else if (b == 28) {
            k = kNumber, p += 3;
        } else if (b >= 247 && b <= 254) {
            k = kNumber, p += 2;
        } else if (b == 255) {
            k = kNumber, p += 5;
        } else if (b >= 32) {
            k = kNumber, p += 1;
        } else {
            k = kOp, p += 1;
        }
        last[0] = last[1];
        last[1] = last[2];
        last[2] = k;
        ++count;
    }
    if (count == 0) return false;
    // Answers true when in doubt: without a final endchar, or with a subroutine call just before
    // it, the operands of endchar cannot be seen here.
    if (last[2] != kEnd) return true;
    if (count >= 2 && last[1] == kCall) return true;
    // A single number before endchar may be the glyph width, so the bytes 139 14 give false, while
    // 139 139 14 has three tokens and gives true.
    return count > 2 && last[1] == kNumber;
}

void CCFFGlyph::setCharString(const uint8_t* bytes, uint32_t size) {
    data.assign(bytes, bytes + size);
    // Unlike CTTFGlyph::setData this does not hash, so the caller has to run computeHash before
    // comparing.
    accentFlag = charStringHasAccent(bytes, size) ? 1 : 0;
}

// --- CID-keyed CFF -----------------------------------------------------------------

shared_ptr<COTFGlyph> CCFFCIDGlyph::clone() const {
    shared_ptr<CCFFCIDGlyph> copy = makeObject<CCFFCIDGlyph>();
    copy->copyCommon(*this);
    copy->fdIndex = fdIndex;
    copy->identityOrdering = identityOrdering;
    copy->cid = cid;
    copy->vertOriginY = vertOriginY;
    return copy;
}

uint32_t CCFFCIDGlyph::computeHash() {
    uint32_t h = hashCommon();
    h = hashBytes(&fdIndex, 1, h);
    const uint16_t v = uint16_t(vertOriginY);
    const uint8_t origin[2] = {uint8_t(v), uint8_t(v >> 8)};
    h = hashBytes(origin, 2, h);
    // With identity ordering the CID stays out of the hash, and isEqualTo skips it as well, so
    // glyphs that differ just in CID can match.
    if (!identityOrdering) {
        const uint8_t c[2] = {uint8_t(cid), uint8_t(cid >> 8)};
        h = hashBytes(c, 2, h);
    }
    m_hash = h;
    return h;
}

shared_ptr<TulnOrvo::IPDFName> CCFFCIDGlyph::getGlyphName() const { return shared_ptr<TulnOrvo::IPDFName>(); }

void CCFFCIDGlyph::setGlyphName(const shared_ptr<TulnOrvo::IPDFName>&) {
    throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
}

bool CCFFCIDGlyph::isEqualTo(const COTFGlyph* other) const {
    const auto* o = dynamic_cast<const CCFFCIDGlyph*>(other);
    if (!o || !commonEqual(other) || o->fdIndex != fdIndex) return false;
    if (!identityOrdering && o->cid != cid) return false;
    return o->vertOriginY == vertOriginY;
}

bool CCFFCIDGlyph::isEmpty() const { return data.empty() || (data.size() == 1 && data[0] == 14); }

// --- Glyph index -----------------------------------------------------------------------

COTFGlyphIndexesByHash::COTFGlyphIndexesByHash() : m_buckets(1024, nullptr) {}

COTFGlyphIndexesByHash::~COTFGlyphIndexesByHash() { clear(); }

void COTFGlyphIndexesByHash::clear() {
    // head is a reference to the bucket slot, so each slot ends as null and the index can be
    // filled again after clear.
    for (CGlyphIndexHashEntry*& head : m_buckets) {
        while (head) {
            CGlyphIndexHashEntry* next = head->next;
            delete head;
            head = next;
        }
    }
}

// The low 10 bits pick the bucket, so 0x12345 goes to bucket 0x345; the full hash is then compared
// along the chain.
void COTFGlyphIndexesByHash::addGlyphIndex(uint32_t hash, uint16_t glyph) {
    CGlyphIndexHashEntry*& head = m_buckets[hash & 0x3FF];
    for (CGlyphIndexHashEntry* e = head; e; e = e->next) {
        if (e->hash != hash) continue;
        // Glyphs mostly arrive in ascending order; then no search is needed.
        if (e->ascending && glyph > e->glyphs.back()) {
            e->glyphs.push_back(glyph);
        } else if (std::find(e->glyphs.begin(), e->glyphs.end(), glyph) == e->glyphs.end()) {
            e->glyphs.push_back(glyph);
            // Once a smaller ID is appended, back() is no longer the maximum and later additions
            // must search. Adding 3, 7, 5 clears the flag at 5; repeating 7 before that changes
            // nothing.
            e->ascending = false;
        }
        return;
    }
    // The old head is read into next before the assignment replaces it, which puts the new entry
    // in front.
    head = new CGlyphIndexHashEntry{hash, {glyph}, head, true};
}

// The reference points into the index: clear ends its life, and adding to the same hash can change
// the list. Equal hashes do not prove equal glyphs, so candidates still need isEqualTo.
const std::vector<uint16_t>& COTFGlyphIndexesByHash::getGlyphIndexes(uint32_t hash) const {
    for (CGlyphIndexHashEntry* e = m_buckets[hash & 0x3FF]; e; e = e->next)
        if (e->hash == hash) return e->glyphs;
    return m_empty;
}

}  // namespace KPL
