// CFF DICT and INDEX objects: the DICT operator table, operand decoding and
// encoding, INDEX parsing, sizing and writing.
#include <clocale>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

#include "cfffont.h"
#include "cffprivate.h"
#include "kplerror.h"
#include "kplnumbers.h"
#include "kplstream.h"
#include "pdfobjects.h"

using namespace KPL;
using namespace TulnOrvo;

namespace CFFData {

// Table order is the order in which entries are sized and written.
const COperator kOperators[kOperatorCount] = {
    {"ROS", 12, 30, true},
    {"CIDFontVersion", 12, 31, false},
    {"CIDFontRevision", 12, 32, false},
    {"CIDFontType", 12, 33, false},
    {"CIDCount", 12, 34, false},
    {"UIDBase", 12, 35, false},
    {"FontName", 12, 38, false},
    {"version", 0, 0, false},
    {"Notice", 1, 0, false},
    {"Copyright", 12, 0, false},
    {"FullName", 2, 0, false},
    {"FamilyName", 3, 0, false},
    {"Weight", 4, 0, false},
    {"isFixedPitch", 12, 1, false},
    {"ItalicAngle", 12, 2, false},
    {"UnderlinePosition", 12, 3, false},
    {"UnderlineThickness", 12, 4, false},
    {"PaintType", 12, 5, false},
    {"CharstringType", 12, 6, false},
    {"UniqueID", 13, 0, false},
    {"FontBBox", 5, 0, true},
    {"FontMatrix", 12, 7, true},
    {"StrokeWidth", 12, 8, false},
    {"XUID", 14, 0, true},
    {"charset", 15, 0, false},
    {"Encoding", 16, 0, false},
    {"Private", 18, 0, true},
    {"CharStrings", 17, 0, false},
    {"SyntheticBase", 12, 20, false},
    {"PostScript", 12, 21, false},
    {"FDSelect", 12, 37, false},
    {"FDArray", 12, 36, false},
    {"BlueValues", 6, 0, true},
    {"OtherBlues", 7, 0, true},
    {"FamilyBlues", 8, 0, true},
    {"FamilyOtherBlues", 9, 0, true},
    {"BlueScale", 12, 9, false},
    {"BlueShift", 12, 10, false},
    {"BlueFuzz", 12, 11, false},
    {"StdHW", 10, 0, false},
    {"StdVW", 11, 0, false},
    {"StemSnapH", 12, 12, true},
    {"StemSnapV", 12, 13, true},
    {"ForceBold", 12, 14, false},
    {"LanguageGroup", 12, 17, false},
    {"ExpansionFactor", 12, 18, false},
    {"initialRandomSeed", 12, 19, false},
    {"defaultWidthX", 20, 0, false},
    {"nominalWidthX", 21, 0, false},
    {"Subrs", 19, 0, false},
};

// Scans the operator table for the entry with these bytes and returns a pointer into it, or null
// when there is none. Bytes 12 and 7 find FontMatrix.
const COperator* findOperator(uint8_t b0, uint8_t b1) noexcept {
    for (const COperator& op : kOperators) {
        if (op.b0 != b0) continue;
        // The second byte counts only after the escape byte 12. For a one-byte operator b1 is
        // ignored, so 15 finds charset whatever b1 holds.
        if (b0 != 12 || op.b1 == b1) return &op;
    }
    return nullptr;
}

}  // namespace CFFData

namespace {

constexpr const char* kPlace = "common/font/cfffont";

// Strings and names are treated alike here: in a DICT either is written as an SID, and in an INDEX
// either supplies the raw bytes of an element. A null object is neither.
bool isStringLike(const shared_ptr<IPDFObject>& o) {
    if (!o) return false;
    const EPDFObjectType t = o->getType();
    return t == ePDFString || t == ePDFName;
}

// The bytes as a double, read in the classic locale; 0 when they do not read.
double readRealText(const std::string& text) {
    if (text.empty()) return 0;
    std::istringstream in(text);
    // A stream starts with the global locale, where the decimal separator may be a comma; "0.5"
    // would then stop reading at the point.
    in.imbue(std::locale::classic());
    double v = 0;
    in >> v;
    // Text that is no number, or one too large for a double, sets the fail bit and counts as 0
    // instead of stopping the parse.
    if (in.fail()) return 0;
    return v;
}

}  // namespace

// --- DICT ------------------------------------------------------------------------

CCFFDict::CCFFDict(CCFFFont* font) : m_factory(nullptr), m_font(font) {
    // setValue and appendValue call back into the font for SIDs, so a dictionary without a font is
    // refused at once.
    if (!font) {
        reportWarningMessage("CCFFDict::CCFFDict", "No generator?");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    m_factory = font->getFactory();
    if (!m_factory) {
        reportWarningMessage("CCFFDict::CCFFDict", "No factory?");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    m_dictionary = IPDFDictionary::create(m_factory, 8);
}

CCFFDict::~CCFFDict() = default;

// Reads DICT data, in which operands come before their operator. Operands pile up until an
// operator arrives, then become the value stored under its key. The bytes 28, 1, 44, 17 push 1 *
// 256 + 44 = 300 and store it as CharStrings. Entries already in the dictionary are not cleared
// first, and operands left over at the end without an operator are dropped.
void CCFFDict::parse(const uint8_t* bytes, uint32_t length) {
    std::vector<shared_ptr<IPDFObject>> operands;
    uint32_t p = 0;
    // n counts from the byte at p, so it includes the leading byte itself. The sum is made in 64
    // bits because p + n could wrap in 32 and pass the test.
    const auto need = [&](uint32_t n) {
        if (uint64_t(p) + n > length) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    };
    while (p < length) {
        const uint8_t b0 = bytes[p];
        // One byte holds -107 to 107: 32 gives -107, 139 gives 0 and 246 gives 107.
        if (b0 >= 32 && b0 <= 246) {
            operands.push_back(IPDFInteger::create(int32_t(b0) - 139));
            p += 1;
        } else if (b0 >= 247 && b0 <= 250) {
            need(2);
            // Two bytes hold 108 to 1131. The pair 250, 124 gives 3 * 256 + 124 + 108 = 1000.
            operands.push_back(IPDFInteger::create((int32_t(b0) - 247) * 256 + bytes[p + 1] + 108));
            p += 2;
        } else if (b0 >= 251 && b0 <= 254) {
            need(2);
            // The mirror image for -108 to -1131: the pair 254, 124 gives -768 - 124 - 108 =
            // -1000.
            operands.push_back(IPDFInteger::create(-(int32_t(b0) - 251) * 256 - bytes[p + 1] - 108));
            p += 2;
        } else if (b0 == 28) {
            need(3);
            // The passage through int16_t brings back the sign: bytes F8 30 form 63536, which
            // becomes -2000.
            operands.push_back(IPDFInteger::create(int16_t(uint16_t((bytes[p + 1] << 8) | bytes[p + 2]))));
            p += 3;
        } else if (b0 == 29) {
            need(5);
            // Each byte is widened to unsigned before shifting, since a first byte of 128 or more
            // shifted by 24 would not fit a signed int.
            const uint32_t v = (uint32_t(bytes[p + 1]) << 24) | (uint32_t(bytes[p + 2]) << 16) |
                               (uint32_t(bytes[p + 3]) << 8) | bytes[p + 4];
            operands.push_back(IPDFInteger::create(int32_t(v)));
            p += 5;
        } else if (b0 == 30) {
            // A real is packed as decimal text, two nibbles to a byte, ending at nibble F. The
            // bytes 1A 5C 2F after the 30 spell "1.5E-2", which reads as 0.015.
            std::string text;
            bool ended = false;
            ++p;
            while (!ended) {
                // The length is not known beforehand, so the bound is tested for each byte; data
                // that ends before the F nibble is an error.
                if (p >= length) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
                const uint8_t b = bytes[p++];
                // The high nibble comes first. If it is the end mark, the low nibble is padding
                // and the loop leaves it unread. Nibble D matches no branch and adds nothing.
                for (int shift = 4; shift >= 0 && !ended; shift -= 4) {
                    const uint8_t n = (b >> shift) & 0x0F;
                    if (n <= 9)
                        text.push_back(char('0' + n));
                    else if (n == 0xA)
                        text.push_back('.');
                    else if (n == 0xB)
                        text.push_back('E');
                    else if (n == 0xC)
                        text += "E-";
                    else if (n == 0xE)
                        text.push_back('-');
                    else if (n == 0xF)
                        ended = true;
                }
            }
            operands.push_back(IPDFReal::create(readRealText(text)));
        } else if ((b0 >= 22 && b0 <= 27) || b0 == 31 || b0 == 255) {
            // These byte values are neither operands nor operators in a DICT. They are stepped
            // over, and operands collected so far remain for the next operator.
            p += 1;
        } else {
            // An operator (0 to 21, 12 escaping a second byte).
            uint8_t b1 = 0;
            if (b0 == 12) {
                // An escape byte at the very end has no second byte and is refused.
                need(2);
                b1 = bytes[p + 1];
                p += 2;
            } else {
                p += 1;
            }
            const CFFData::COperator* op = CFFData::findOperator(b0, b1);
            if (!op) {
                // The operands of an unknown operator go with it; otherwise they would be taken as
                // operands of the next one.
                operands.clear();
                continue;
            }
            shared_ptr<IPDFObject> value;
            // Array operators keep an array even for one operand or none, so readers of these keys
            // can expect the same type each time.
            if (op->array) {
                shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
                for (const auto& o : operands) array->append(o);
                value = array;
            } else {
                // Any other operator must have exactly one operand. None and several are both
                // refused, with different error codes.
                if (operands.empty()) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
                if (operands.size() > 1) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                value = operands[0];
            }
            m_dictionary->put(op->key, value);
            // The next operator must start with an empty operand list.
            operands.clear();
        }
    }
}

// Wraps the key in a name object and leaves the remaining checks to the other overload.
void CCFFDict::setValue(const char* key, const shared_ptr<IPDFObject>& value) {
    if (!key) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    setValue(IPDFName::create(m_factory, key), value);
}

// Stores a value after asking the font for the SID of each string in it. The font is asked before
// the entry is put in place, so if that fails, the dictionary is unchanged.
void CCFFDict::setValue(const shared_ptr<IPDFName>& key, const shared_ptr<IPDFObject>& value) {
    if (!key || !value) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!m_dictionary) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (key->getType() != ePDFName) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (isStringLike(value)) {
        // The returned SID is not kept. appendValue asks again when the entry is encoded, so the
        // dictionary goes on holding the string object itself.
        m_font->getSIDForString(value);
    } else if (value->getType() == ePDFArray) {
        auto* array = dynamic_cast<IPDFArray*>(value.get());
        // Only the direct elements are looked at. Nested arrays need no descent, as appendValue
        // refuses them.
        for (uint32_t i = 0; array && i < array->getSize(); ++i) {
            shared_ptr<IPDFObject> e = array->get(i);
            if (isStringLike(e)) m_font->getSIDForString(e);
        }
    }
    m_dictionary->put(key, value);
}

void CCFFDict::setInteger(const char* key, int32_t value) { setValue(key, IPDFInteger::create(value)); }

shared_ptr<IPDFObject> CCFFDict::get(const char* key) const { return m_dictionary->get(key); }
bool CCFFDict::has(const char* key) const { return bool(m_dictionary->get(key)); }
void CCFFDict::remove(const char* key) { m_dictionary->remove(key); }

// Gives the number of bytes appendInteger writes for v, so the ranges of the two must be changed
// together. The tests run from narrow to wide: 100 takes 1 byte, 1000 takes 2, 2000 takes 3 and
// 40000 takes 5.
int CCFFDict::encodedIntegerSize(int32_t v) {
    if (v >= -107 && v <= 107) return 1;
    if (v >= -1131 && v <= 1131) return 2;
    if (v >= -32768 && v <= 32767) return 3;
    return 5;
}

// Writes v in the shortest DICT form, the inverse of the integer branches in parse.
void CCFFDict::appendInteger(int32_t v, std::vector<uint8_t>& out) {
    if (v >= -107 && v <= 107) {
        out.push_back(uint8_t(v + 139));
    } else if (v >= 108 && v <= 1131) {
        // w runs from 0 to 1023; its top two bits choose the first byte, 247 to 250. For 1000, w
        // is 892, giving 250 and 124.
        const int32_t w = v - 108;
        out.push_back(uint8_t(247 + (w >> 8)));
        out.push_back(uint8_t(w & 0xFF));
    } else if (v >= -1131 && v <= -108) {
        // Negating first makes w run from 0 to 1023 here as well, with first bytes 251 to 254. For
        // -1000 the bytes are 254 and 124.
        const int32_t w = -v - 108;
        out.push_back(uint8_t(251 + (w >> 8)));
        out.push_back(uint8_t(w & 0xFF));
    } else if (v >= -32768 && v <= 32767) {
        out.push_back(28);
        // The cast gives the 16-bit two's complement pattern, so -2000 is written as F8 30.
        out.push_back(uint8_t(uint16_t(v) >> 8));
        out.push_back(uint8_t(v & 0xFF));
    } else {
        const uint32_t u = uint32_t(v);
        out.push_back(29);
        out.push_back(uint8_t(u >> 24));
        out.push_back(uint8_t(u >> 16));
        out.push_back(uint8_t(u >> 8));
        out.push_back(uint8_t(u));
    }
}

// Writes a real as packed decimal nibbles, taken from its printed scientific form. Six decimals
// are printed, so about seven significant digits survive. For 0.015 the text is 1.500000e-02 and
// the result is byte 30 followed by 1A 50 00 00 C2 FF.
void CCFFDict::appendReal(double value, std::vector<uint8_t>& out) {
    char text[64];
    kplSnprintf(text, sizeof text, "%10e", value);
    std::vector<uint8_t> nibbles;
    const char* p = text;
    while (*p == ' ') ++p;
    const char* e = std::strchr(p, 'e');
    // Infinity and NaN print without an exponent, so they are refused here.
    if (!e) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    for (const char* c = p; c < e; ++c) {
        // Both separators are accepted because printf-style output follows the locale, while the
        // encoded form has just one nibble for the decimal point.
        if (*c >= '0' && *c <= '9')
            nibbles.push_back(uint8_t(*c - '0'));
        else if (*c == '.' || *c == ',')
            nibbles.push_back(0xA);
        else if (*c == '-')
            nibbles.push_back(0xE);
        else
            throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    const char* x = e + 1;
    if (*x == '-') {
        // Nibble C stands for "E-" as a whole, so no separate minus sign is written.
        nibbles.push_back(0xC);
        ++x;
    } else {
        nibbles.push_back(0xB);
        // There is no nibble for a plus sign; B alone means a positive exponent.
        if (*x == '+') ++x;
    }
    while (*x == '0') ++x;
    // Leading zeros of the exponent have been skipped, which leaves nothing at all for "00".
    bool digits = false;
    for (; *x; ++x) {
        if (*x < '0' || *x > '9') throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        nibbles.push_back(uint8_t(*x - '0'));
        digits = true;
    }
    // An exponent mark needs digits after it, so a zero exponent, as in 1.000000e+00, is written
    // as 00.
    if (!digits) {
        nibbles.push_back(0);
        nibbles.push_back(0);
    }
    nibbles.push_back(0xF);
    // Nibbles go out in pairs. An odd count gets a second F, which parse ignores since it stops at
    // the first.
    if (nibbles.size() % 2) nibbles.push_back(0xF);
    out.push_back(30);
    for (size_t i = 0; i < nibbles.size(); i += 2) out.push_back(uint8_t((nibbles[i] << 4) | nibbles[i + 1]));
}

// Appends only the operand bytes of a value; encode adds the operator. An array is written by
// calling this again for each element, one after another without any count.
void CCFFDict::appendValue(const shared_ptr<IPDFObject>& value, std::vector<uint8_t>& out) {
    if (!value) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    switch (value->getType()) {
        case ePDFInteger: {
            int32_t v = 0;
            value->getInt(v);
            appendInteger(v, out);
            return;
        }
        case ePDFBoolean:
            // 139 and 140 are the one-byte forms of the integers 0 and 1, so parse reads a boolean
            // back as an integer.
            out.push_back(dynamic_cast<IPDFBoolean*>(value.get())->getValue() ? 140 : 139);
            return;
        case ePDFReal: {
            double d = 0;
            value->getDouble(d);
            appendReal(d, out);
            return;
        }
        case ePDFString:
        case ePDFName:
            // The text itself is not written into the DICT, only its SID as an ordinary integer.
            appendInteger(m_font->getSIDForString(value), out);
            return;
        case ePDFArray: {
            auto* array = dynamic_cast<IPDFArray*>(value.get());
            for (uint32_t i = 0; i < array->getSize(); ++i) {
                shared_ptr<IPDFObject> e = array->get(i);
                const EPDFObjectType t = e ? e->getType() : ePDFNull;
                // Elements must be numbers, strings or names. A nested array would lose its
                // boundaries in the flat operand list, and null has no encoded form.
                if (t != ePDFInteger && t != ePDFReal && t != ePDFString && t != ePDFName)
                    throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                appendValue(e, out);
            }
            return;
        }
        default:
            reportWarningMessage("CCFFDict::appendValue", "Unsupported value type for CFF encoding!");
            throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
}

// Rebuilds the byte form of the whole dictionary, discarding what out held. It walks the operator
// table and not the dictionary, so ROS comes first whatever the order of insertion, and a key
// absent from the table is not written.
void CCFFDict::encode(std::vector<uint8_t>& out) {
    out.clear();
    for (const CFFData::COperator& op : CFFData::kOperators) {
        shared_ptr<IPDFObject> value = m_dictionary->get(op.key);
        if (!value || value->getType() == ePDFNull) continue;
        // An empty array would leave its operator without operands, so the entry is left out.
        if (value->getType() == ePDFArray && dynamic_cast<IPDFArray*>(value.get())->getSize() == 0) continue;
        // Operands must precede their operator, as parse expects.
        appendValue(value, out);
        out.push_back(op.b0);
        if (op.b0 == 12) out.push_back(op.b1);
    }
}

// Measures by encoding in full, so the answer holds only for the current values. Changing an
// offset from 1000 to 2000 lengthens the DICT by one byte, so code that lays out a font must ask
// again after such a change.
uint32_t CCFFDict::getEncodedSize() {
    std::vector<uint8_t> bytes;
    encode(bytes);
    return uint32_t(bytes.size());
}

// Encodes afresh, so the output has the length from getEncodedSize only if no entry changed in
// between.
void CCFFDict::write(const shared_ptr<IOutputStream>& stream) {
    std::vector<uint8_t> bytes;
    encode(bytes);
    CCFFFont::writeBytes(stream, bytes.data(), uint32_t(bytes.size()));
}

// --- INDEX -----------------------------------------------------------------------

CCFFIndex::CCFFIndex(CCFFFont* font) : m_factory(nullptr), m_font(font) {
    if (!font) {
        reportWarningMessage("CCFFIndex::CCFFIndex", "No generator?");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    m_factory = font->getFactory();
    if (!m_factory) {
        reportWarningMessage("CCFFIndex::CCFFIndex", "No factory?");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    // Elements are held in this array in INDEX order; parse and append both add to its end.
    m_array = IPDFArray::create(0, false);
}

CCFFIndex::~CCFFIndex() = default;

// Reads count, offset size, count + 1 offsets and then the data, and reports the bytes used. For
// 00 02 01 01 03 06 and five data bytes, the data starts at 3 + 3 * 1 = 6, the elements cover
// bytes 6 to 7 and 8 to 10, and consumed is 11. Elements read before an error stay in the array.
void CCFFIndex::parse(const uint8_t* bytes, uint32_t available, uint32_t& consumed) {
    if (available < 2) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    const uint32_t count = (uint32_t(bytes[0]) << 8) | bytes[1];
    // An empty INDEX is the count alone, with no offset size or offsets after it.
    if (count == 0) {
        consumed = 2;
        return;
    }
    if (available < 3) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    const uint32_t offSize = bytes[2];
    if (offSize < 1 || offSize > 4) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    // There is one offset more than there are elements, the last marking the end of the data.
    const uint64_t dataStart = 3 + uint64_t(count + 1) * offSize;
    // This check covers the entire offset array, so offsetAt can read without checks of its own
    // for j up to count.
    if (dataStart > available) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    const auto offsetAt = [&](uint32_t j) {
        const uint8_t* o = bytes + 3 + size_t(j) * offSize;
        uint32_t v = 0;
        for (uint32_t k = 0; k < offSize; ++k) v = (v << 8) | o[k];
        return v;
    };
    uint32_t previous = offsetAt(0);
    // Offsets count from 1; 0 would point into the offset array.
    if (previous == 0) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t next = offsetAt(j + 1);
        // Offsets may not run backwards, or the length would go negative. Two equal offsets are
        // allowed and give an empty element.
        if (next < previous) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
        // Offsets are relative to the byte before the data, hence the -1. In 64 bits a large
        // offset cannot wrap round and pass the next check.
        const uint64_t start = dataStart + previous - 1, end = dataStart + next - 1;
        if (end > available) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
        m_array->append(IPDFString::create(
            std::string_view(reinterpret_cast<const char*>(bytes + start), size_t(end - start)), false, false));
        previous = next;
    }
    // previous now holds the final offset, so this is the position just after the last data byte,
    // where the caller can continue reading.
    consumed = uint32_t(dataStart + previous - 1);
}

uint32_t CCFFIndex::getCount() const { return m_array ? m_array->getSize() : 0; }

// Never returns null: a bad index or a null element is an error, so callers can use the result
// directly.
shared_ptr<IPDFObject> CCFFIndex::get(int32_t i) const {
    if (!m_array || i < 0 || uint32_t(i) >= m_array->getSize()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IPDFObject> o = m_array->get(uint32_t(i));
    if (!o || o->getType() == ePDFNull) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return o;
}

// Gives a view of an element's bytes without copying them. Use it before the element is replaced
// through set.
std::string_view CCFFIndex::bytesAt(uint32_t i) const {
    if (!m_array || i >= m_array->getSize()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const shared_ptr<IPDFObject> o = m_array->get(i);
    if (!isStringLike(o)) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    // The array holds the object, so its bytes outlive this reference.
    return CCFFFont::getObjectBytes(o);
}

void CCFFIndex::set(int32_t i, const shared_ptr<IPDFObject>& object) {
    if (!object) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!m_array) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // Only existing elements can be replaced; append is the way to grow the INDEX.
    if (i < 0 || uint32_t(i) >= m_array->getSize()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!isStringLike(object)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_array->set(uint32_t(i), object);
}

void CCFFIndex::append(const shared_ptr<IPDFObject>& object) {
    if (!object || !m_array) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // Checking the type on entry keeps out elements that bytesAt would later refuse in the middle
    // of sizing or writing.
    if (!isStringLike(object)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_array->append(object);
}

void CCFFIndex::appendBytes(std::string_view bytes) { append(IPDFString::create(bytes, false, false)); }

// Computes the exact length write will produce, and refuses an INDEX that the format cannot hold.
uint32_t CCFFIndex::getEncodedSize() const {
    const uint32_t count = getCount();
    if (count == 0) return 2;
    // The count is stored in two bytes.
    if (count > 0xFFFF) throwKPLErrorWithMessage(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__, "Too many INDEX entries");
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += bytesAt(i).size();
    // Offsets start at 1, so the last and largest is sum + 1, and it must fit in the four bytes an
    // offset can have.
    if (sum + 1 > 0xFFFFFFFFull) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    // The 3 covers count and offset size. Two elements of 2 and 3 bytes with one-byte offsets take
    // 1 * 3 + 5 + 3 = 11.
    const uint64_t size = uint64_t(CCFFFont::offSizeFor(sum + 1)) * (count + 1) + sum + 3;
    if (size > 0xFFFFFFFFull) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    return uint32_t(size);
}

void CCFFIndex::write(const shared_ptr<IOutputStream>& stream) const {
    if (!stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!m_array || !m_font) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint32_t count = getCount();
    if (count == 0) {
        // Two zero bytes are the whole of an empty INDEX, matching the size of 2 given by
        // getEncodedSize.
        CCFFFont::writeCard16(stream, 0);
        return;
    }
    getEncodedSize();  // refuses what cannot be written
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += bytesAt(i).size();
    // The same expression as in getEncodedSize; if the two differed, offsets computed from the
    // size would point to the wrong places.
    const int offSize = CCFFFont::offSizeFor(sum + 1);
    // Count, offSize and offsets in one buffer, then the element bytes.
    std::vector<uint8_t> head;
    head.reserve(3 + size_t(count + 1) * offSize);
    head.push_back(uint8_t(count >> 8));
    head.push_back(uint8_t(count));
    head.push_back(uint8_t(offSize));
    // The first offset is 1, and each later one adds the length of the element before it. Lengths
    // 2 and 3 give 1, 3 and 6.
    uint32_t offset = 1;
    for (uint32_t i = 0; i <= count; ++i) {
        // High byte first, the order in which offsetAt puts the bytes together.
        for (int k = offSize - 1; k >= 0; --k) head.push_back(uint8_t(offset >> (8 * k)));
        // The loop runs once more than there are elements, to write the end offset; that last pass
        // has no element to add.
        if (i < count) offset += uint32_t(bytesAt(i).size());
    }
    CCFFFont::writeBytes(stream, head.data(), uint32_t(head.size()));
    // The data must follow in the order used for the offsets, without padding.
    for (uint32_t i = 0; i < count; ++i) {
        const std::string_view b = bytesAt(i);
        CCFFFont::writeBytes(stream, b.data(), uint32_t(b.size()));
    }
}
