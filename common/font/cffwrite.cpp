// CFF font writing: charsets, the String INDEX, the two layouts and the
// sections in their order.
#include <cstdio>

#include "cfffont.h"
#include "kplerror.h"
#include "kplstream.h"
#include "pdfobjects.h"

using namespace KPL;
using namespace TulnOrvo;

namespace {

constexpr const char* kPlace = "common/font/cfffont";

// DICT integers are signed 32-bit, so 0x7FFFFFFF is the largest offset accepted. The layouts add
// sizes in 64 bits and convert here, so a sum cannot wrap before it is tested.
int32_t checkedOffset(uint64_t v) {
    if (v > 0x7FFFFFFF) throwKPLErrorWithMessage(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__, "CFF font too large");
    return int32_t(v);
}

void setPrivateEntry(CCFFDict& dict, uint64_t size, uint64_t offset) {
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    a->append(IPDFInteger::create(checkedOffset(size)));
    a->append(IPDFInteger::create(checkedOffset(offset)));
    dict.setValue("Private", a);
}

// The Top DICT INDEX as written: count, offSize, two offsets and the DICT.
uint64_t topIndexSize(uint64_t t) { return 3 + 2 * uint64_t(CCFFFont::offSizeFor(t + 1)) + t; }

}  // namespace

// INDEX offsets count from 1, so callers pass the data size plus 1: 254 bytes of data give 255 and
// one-byte offsets, 255 bytes give 256 and two-byte ones.
int CCFFFont::offSizeFor(uint64_t last) {
    if (last <= 0xFF) return 1;
    if (last <= 0xFFFF) return 2;
    if (last <= 0xFFFFFF) return 3;
    return 4;
}

// A count of 0 writes nothing, so the data() of an empty vector may be passed; a missing stream
// throws even then.
void CCFFFont::writeBytes(const shared_ptr<IOutputStream>& stream, const void* bytes, uint32_t count) {
    if (!stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (count && !stream->completeWrite(bytes, count)) throwKPLError(KPL_ERR_WRITE, kPlace, __LINE__);
}

void CCFFFont::writeCard8(const shared_ptr<IOutputStream>& stream, uint8_t value) { writeBytes(stream, &value, 1); }

void CCFFFont::writeCard16(const shared_ptr<IOutputStream>& stream, uint16_t value) {
    const uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
    writeBytes(stream, b, 2);
}

// Big-endian in exactly size bytes: 0x1234 in 3 bytes gives 00 12 34. Higher bytes are dropped
// silently, so size has to suit the largest offset of the INDEX.
void CCFFFont::writeOffset(const shared_ptr<IOutputStream>& stream, uint32_t value, int size) {
    if (size < 1 || size > 4) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    uint8_t b[4];
    for (int i = 0; i < size; ++i) b[i] = uint8_t(value >> (8 * (size - 1 - i)));
    writeBytes(stream, b, uint32_t(size));
}

// Builds a format 1 charset: the format byte, then ranges of a two-byte first SID and a one-byte
// count of the glyphs after it. Looking up a name can add to m_strings, so this runs before the
// String INDEX is made.
void CCFFFont::buildCharsets() {
    m_charset.assign(1, 1);
    if (m_glyphNames.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The charset must cover every glyph (its end is known only from the
    // glyph count): glyphs an incomplete charset left unnamed get gid names.
    const uint32_t count = m_charStrings->getCount();
    for (uint32_t g = uint32_t(m_glyphNames.size()); g < count; ++g) {
        char name[24];
        std::snprintf(name, sizeof name, "gid%u", g);
        m_glyphNames.push_back(IPDFName::create(m_factory, name));
    }
    const KPLSysString& first = m_glyphNames[0]->getStringRef();
    if (first != ".notdef")
        reportWarning("CCFFFont::buildCharsets",
                      "Expected the first glyphs to be .notdef, but it isn't - it's %s. Ignoring.", first.c_str());
    // Glyph 0 is left out because a CFF charset takes it to be .notdef, whatever its name is here.
    size_t g = 1;
    while (g < m_glyphNames.size()) {
        const uint16_t start = getSIDForString(m_glyphNames[g]);
        uint32_t nLeft = 0;
        uint16_t last = start;
        ++g;
        // SIDs 34, 35, 36, 50 give the ranges (34, 2) and (50, 0), stored as 00 22 02 00 32 00.
        // The count byte holds at most 255, so a longer run continues in a new range.
        while (g < m_glyphNames.size() && nLeft < 255) {
            const uint16_t sid = getSIDForString(m_glyphNames[g]);
            // Compared in 32 bits, so 0xFFFF is not taken to be followed by 0. The glyph that
            // breaks the run starts the next range.
            if (sid != uint32_t(last) + 1) break;
            last = sid;
            ++nLeft;
            ++g;
        }
        m_charset.push_back(uint8_t(start >> 8));
        m_charset.push_back(uint8_t(start));
        m_charset.push_back(uint8_t(nLeft));
    }
}

// Format 2 differs from format 1 in its two-byte count. A glyph that m_gidToCid lacks keeps CID 0.
void CCFFFont::buildCIDCharset() {
    m_charset.assign(1, 2);
    const uint32_t n = m_charStrings->getCount();
    std::vector<uint16_t> cids(n, 0);
    for (const auto& [gid, cid] : m_gidToCid) {
        if (gid >= n) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        cids[gid] = cid;
    }
    uint32_t g = 1;
    // CIDs 0, 1, 2, 3, 10 for five glyphs give the ranges (1, 2) and (10, 0).
    while (g < n) {
        const uint16_t start = cids[g];
        uint32_t nLeft = 0;
        ++g;
        while (g < n && nLeft < 0xFFFF && cids[g] == uint32_t(cids[g - 1]) + 1) {
            ++nLeft;
            ++g;
        }
        for (uint16_t v : {start, uint16_t(nLeft)}) {
            m_charset.push_back(uint8_t(v >> 8));
            m_charset.push_back(uint8_t(v));
        }
    }
}

// Settles two circular sizes: the Private DICT stores its own size as the Subrs offset, and the
// Top DICT's length depends on offsets that it pushes back itself. The charset and the String
// INDEX must be complete beforehand, since their sizes enter the sums.
void CCFFFont::layoutNameKeyed() {
    if (!m_privateDict) m_privateDict = std::make_unique<CCFFDict>(this);
    // The Private DICT's size, with its Subrs offset (the size itself) settled.
    uint32_t p = 0;
    if (m_localSubrs) {
        m_privateDict->setInteger("Subrs", 0);
        p = m_privateDict->getEncodedSize();
        // The operand grows with the value it holds; a few rounds settle it.
        for (int round = 0;; ++round) {
            // A DICT integer takes one byte up to 107 and two up to 1131. If the DICT measures 108
            // bytes with a 0 here, storing 108 makes it 109, and storing 109 leaves it at 109,
            // which ends the loop.
            m_privateDict->setInteger("Subrs", int32_t(p));
            const uint32_t measured = m_privateDict->getEncodedSize();
            if (measured == p) break;
            if (round > 8) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            p = measured;
        }
    } else {
        m_privateDict->remove("Subrs");
        p = m_privateDict->getEncodedSize();
    }
    const uint64_t names = m_nameIndex->getEncodedSize(), strings = m_stringIndex->getEncodedSize(),
                   globals = m_globalSubrs->getEncodedSize(), charStrings = m_charStrings->getEncodedSize();
    // Reserve room for the Top DICT INDEX; when its offsets grow past the
    // reserve, lay out again with a larger one.
    uint64_t reserve = uint64_t(m_topDict->getEncodedSize()) + 27;
    for (int round = 0;; ++round) {
        // c runs through the file from its start, beginning with the 4 header bytes. An offset is
        // stored before its section's size is added, in the order in which write emits the
        // sections.
        uint64_t c = 4 + names + reserve + strings + globals;
        if (!m_encoding.empty()) {
            m_topDict->setInteger("Encoding", checkedOffset(c));
            c += m_encoding.size();
        }
        m_topDict->setInteger("charset", checkedOffset(c));
        c += m_charset.size();
        m_topDict->setInteger("CharStrings", checkedOffset(c));
        setPrivateEntry(*m_topDict, p, c + charStrings);
        const uint64_t written = topIndexSize(m_topDict->getEncodedSize());
        if (written <= reserve) {
            // The unused reserve becomes padding: 60 reserved and 52 written leave 8 bytes. write
            // puts them after the Global Subr INDEX, not straight after the Top DICT; the offsets
            // still hold, because only sections behind the padding are addressed by offset.
            m_padCount = int32_t(reserve - written);
            return;
        }
        if (round > 8) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        reserve = written + 16;
    }
}

// The CID layout estimates one byte per operand at first, so values kept from an earlier write
// would make the measured DICT sizes disagree with that estimate.
void CCFFFont::resetOffsetPlaceholders() {
    for (const char* key : {"Encoding", "CharStrings", "charset", "FDArray", "FDSelect"})
        if (m_topDict->has(key)) m_topDict->setInteger(key, 0);
    for (auto& dict : m_fontDicts) setPrivateEntry(*dict, 0, 0);
    for (size_t i = 0; i < m_fontPrivates.size(); ++i) {
        // Each slot gets a Private DICT, empty if need be, since the layout and write use these
        // pointers without a test. m_fontSubrs is read with the same index.
        if (!m_fontPrivates[i]) m_fontPrivates[i] = std::make_unique<CCFFDict>(this);
        if (m_fontSubrs[i])
            m_fontPrivates[i]->setInteger("Subrs", 0);
        else
            m_fontPrivates[i]->remove("Subrs");
    }
}

void CCFFFont::layoutCIDKeyed() {
    // Every offset operand starts as a one-byte 0; the DICTs are measured once
    // and their sizes then corrected by how much each operand grows, pass after
    // pass, until the end of the font stops moving.
    resetOffsetPlaceholders();
    // The four offsets are stored whatever the Top DICT held: measured with them.
    for (const char* key : {"charset", "CharStrings", "FDArray", "FDSelect"}) m_topDict->setInteger(key, 0);
    const size_t fds = m_fontDicts.size();
    const uint64_t names = m_nameIndex->getEncodedSize(), strings = m_stringIndex->getEncodedSize(),
                   globals = m_globalSubrs->getEncodedSize(), charStrings = m_charStrings->getEncodedSize();
    const uint64_t charset = m_charset.size(), fdSelect = uint64_t(m_charStrings->getCount()) + 1;
    uint64_t top = m_topDict->getEncodedSize();
    std::vector<uint64_t> dictSize(fds), privateSize(fds), subrSize(fds, 0);
    for (size_t i = 0; i < fds; ++i) {
        dictSize[i] = m_fontDicts[i]->getEncodedSize();
        privateSize[i] = m_fontPrivates[i]->getEncodedSize();
        if (m_fontSubrs[i]) subrSize[i] = m_fontSubrs[i]->getEncodedSize();
    }
    // The estimated size of each offset operand.
    int charsetOp = 1, charStringsOp = 1, fdArrayOp = 1, fdSelectOp = 1;
    std::vector<int> privateSizeOp(fds, 1), privateAtOp(fds, 1), subrsOp(fds, 1);
    std::vector<uint64_t> privateAt(fds), subrsAt(fds);
    // Offsets from the file start: c charset, u FDSelect, t CharStrings, o FDArray.
    uint64_t c = 0, u = 0, t = 0, o = 0, previousEnd = 0;
    // Returns by how many bytes an operand's encoding changes and records the new size, so it is
    // called once per operand and pass. For a charset offset of 1000 the estimate goes from 1 to 2
    // and the result is 1.
    const auto grow = [](int& estimate, uint64_t value) {
        const int size = CCFFDict::encodedIntegerSize(checkedOffset(value));
        const int growth = size - estimate;
        estimate = size;
        return int64_t(growth);
    };
    for (int pass = 0;; ++pass) {
        if (pass > 64) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        uint64_t dictSum = 0;
        for (uint64_t d : dictSize) dictSum += d;
        c = 4 + names + topIndexSize(top) + strings + globals;
        u = c + charset;
        t = u + fdSelect;
        o = t + charStrings;
        // The FDArray INDEX has 3 leading bytes, one offset more than there are DICTs, and the
        // data: two DICTs of 20 bytes take 3 + 3 + 40 = 46.
        uint64_t at = o + uint64_t(offSizeFor(dictSum + 1)) * (fds + 1) + dictSum + 3;
        for (size_t i = 0; i < fds; ++i) {
            privateAt[i] = at;
            at += privateSize[i];
        }
        for (size_t i = 0; i < fds; ++i) {
            if (!m_fontSubrs[i]) continue;
            subrsAt[i] = at;
            at += subrSize[i];
        }
        // An unchanged end is taken to mean that positions and sizes agree, which the comparison
        // at the end of the method confirms. Leaving before the sizes are adjusted keeps the two
        // in step.
        if (at == previousEnd) break;
        previousEnd = at;
        top = uint64_t(int64_t(top) + grow(charsetOp, c) + grow(charStringsOp, t) + grow(fdArrayOp, o) +
                       grow(fdSelectOp, u));
        for (size_t i = 0; i < fds; ++i) {
            // Read before the Subrs operand changes it; the Private entry catches up in the next
            // pass.
            const uint64_t size = privateSize[i];
            dictSize[i] = uint64_t(int64_t(dictSize[i]) + grow(privateSizeOp[i], size) + grow(privateAtOp[i], privateAt[i]));
            if (m_fontSubrs[i])
                privateSize[i] = uint64_t(int64_t(privateSize[i]) + grow(subrsOp[i], subrsAt[i] - privateAt[i]));
        }
    }
    m_topDict->setInteger("charset", checkedOffset(c));
    m_topDict->setInteger("CharStrings", checkedOffset(t));
    m_topDict->setInteger("FDArray", checkedOffset(o));
    m_topDict->setInteger("FDSelect", checkedOffset(u));
    for (size_t i = 0; i < fds; ++i) {
        setPrivateEntry(*m_fontDicts[i], privateSize[i], privateAt[i]);
        // Subrs counts from the start of its Private DICT, not of the file.
        if (m_fontSubrs[i]) m_fontPrivates[i]->setInteger("Subrs", checkedOffset(subrsAt[i] - privateAt[i]));
    }
    // The estimates are the sizes the values encode to.
    bool same = top == m_topDict->getEncodedSize();
    for (size_t i = 0; i < fds && same; ++i)
        same = dictSize[i] == m_fontDicts[i]->getEncodedSize() && privateSize[i] == m_fontPrivates[i]->getEncodedSize();
    // A wrong size would move later sections away from their stored offsets, so this throws before
    // write has put out any byte.
    if (!same) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
}

void CCFFFont::writePad(const shared_ptr<IOutputStream>& stream) {
    const uint8_t zero = 0;
    for (int32_t i = 0; i < m_padCount; ++i)
        if (stream->write(&zero, 1) != 1) reportWarningMessage("writePad", "Failed to write pad!");
}

// The DICTs are encoded up front because the offsets precede the data. Sizes 20 and 22 give the
// offsets 1, 21 and 43, the last marking the end.
void CCFFFont::writeFDArray(const shared_ptr<IOutputStream>& stream) {
    std::vector<std::vector<uint8_t>> dicts(m_fontDicts.size());
    uint64_t sum = 0;
    for (size_t i = 0; i < m_fontDicts.size(); ++i) {
        m_fontDicts[i]->encode(dicts[i]);
        sum += dicts[i].size();
    }
    const int offSize = offSizeFor(sum + 1);
    writeCard16(stream, uint16_t(m_fontDicts.size()));
    writeCard8(stream, uint8_t(offSize));
    uint32_t offset = 1;
    writeOffset(stream, offset, offSize);
    for (const auto& d : dicts) {
        offset += uint32_t(d.size());
        writeOffset(stream, offset, offSize);
    }
    for (const auto& d : dicts) writeBytes(stream, d.data(), uint32_t(d.size()));
}

void CCFFFont::writeFDSubrs(const shared_ptr<IOutputStream>& stream) {
    for (const auto& subrs : m_fontSubrs)
        if (subrs) subrs->write(stream);
}

// Charset, String INDEX, layout and output follow in this order, since each step uses sizes or
// strings settled before it. A missing Global Subr INDEX is replaced by an empty one, because the
// format has one in every font. A single font DICT is enough to select the CID-keyed path.
void CCFFFont::write(const shared_ptr<IOutputStream>& stream) {
    requireInit(__LINE__);
    if (!stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!m_nameIndex || !m_topDict || !m_charStrings) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!m_globalSubrs) m_globalSubrs = std::make_unique<CCFFIndex>(this);
    stream->open();
    const bool cid = !m_fontDicts.empty();
    if (cid)
        buildCIDCharset();
    else
        buildCharsets();
    // Glyph names and strings set through CCFFDict::setValue are registered by
    // now; a string put into a DICT directly is registered while the layout
    // encodes it, and then the String INDEX is made again.
    for (int round = 0;; ++round) {
        m_stringIndex = std::make_unique<CCFFIndex>(this);
        for (const std::string& s : m_strings) m_stringIndex->appendBytes(s);
        if (cid)
            layoutCIDKeyed();
        else
            layoutNameKeyed();
        // The INDEX was filled before the layout, so a lower count shows that the layout
        // registered more strings, whose bytes would shift the offsets just computed.
        if (m_stringIndex->getCount() == m_strings.size()) break;
        if (round > 2) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }

    const uint8_t header[4] = {1, 0, 4, 4};
    writeBytes(stream, header, 4);
    m_nameIndex->write(stream);
    std::vector<uint8_t> top;
    m_topDict->encode(top);
    const int offSize = offSizeFor(uint64_t(top.size()) + 1);
    writeCard16(stream, 1);
    writeCard8(stream, uint8_t(offSize));
    writeOffset(stream, 1, offSize);
    writeOffset(stream, uint32_t(top.size()) + 1, offSize);
    writeBytes(stream, top.data(), uint32_t(top.size()));
    m_stringIndex->write(stream);
    m_globalSubrs->write(stream);
    if (!cid) {
        writePad(stream);
        if (!m_encoding.empty()) writeBytes(stream, m_encoding.data(), uint32_t(m_encoding.size()));
        writeBytes(stream, m_charset.data(), uint32_t(m_charset.size()));
        m_charStrings->write(stream);
        // The local subroutines must follow directly: their stored offset is the size of this
        // Private DICT.
        m_privateDict->write(stream);
        if (m_localSubrs) m_localSubrs->write(stream);
    } else {
        writeBytes(stream, m_charset.data(), uint32_t(m_charset.size()));
        if (m_fdSelect.empty()) throwKPLError(KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
        // Format 0, one byte per glyph (the layout counted glyph count + 1).
        std::vector<uint8_t> fdSelect(size_t(m_charStrings->getCount()) + 1, 0);
        // Glyph g goes to byte g + 1, behind the format byte. Glyphs beyond the end of m_fdSelect
        // keep 0, the first font DICT, and surplus entries are ignored.
        for (size_t g = 0; g + 1 < fdSelect.size() && g < m_fdSelect.size(); ++g) fdSelect[g + 1] = m_fdSelect[g];
        writeBytes(stream, fdSelect.data(), uint32_t(fdSelect.size()));
        m_charStrings->write(stream);
        writeFDArray(stream);
        for (const auto& priv : m_fontPrivates) priv->write(stream);
        writeFDSubrs(stream);
    }
    stream->close();
}
