// The PCL XL attribute list (see pxlattributes.h).
#include "pxlattributes.h"

#include <cmath>
#include <string>

#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Turns the tagged bytes ahead of an operator into items and hands them out by identifier.
// readOperator fills m_items in stream order, so a value sits directly before its name, and lookup
// finds the name and steps back one. A getter checks the type, copies the data out and then erases
// the pair. What stays is settled by checkUnusedAttributes, with the acceptor's say if one is set.
// clearAttributes belongs after the operator has read its own embedded data, because it skips a
// block that is still waiting.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlattributes";

// A macro, so that __LINE__ is the line of the refusal. Code after a use counts on raise throwing:
// otherwise CPxlArrayAttribute::read would loop on an unset length and valueOf would index with
// -1.
#define PXL_FAIL(stream, text) (stream).raise((text), __LINE__)

// Element types in tag order: ubyte, uint16, uint32, sint16, sint32, real32.
constexpr double kTypeMaximum[6] = {255.0, 65535.0, 4294967295.0, 32767.0, 2147483647.0, 1.0};

double readElement(CPxlStream& stream, uint32_t elementType) {
    switch (elementType) {
        case 0: return stream.readUByte();
        case 1: return stream.readUInt16();
        case 2: return stream.readUInt32();
        // The cast to the signed type of the same width restores the sign: 0xFFFE becomes -2, not
        // 65534.
        case 3: return int16_t(stream.readUInt16());
        case 4: return int32_t(stream.readUInt32());
        default: return stream.readReal32();
    }
}

// A tag of the six element types from base (base to base + 5), else -1.
int elementTypeOf(uint32_t tag, uint32_t base) { return tag >= base && tag <= base + 5 ? int(tag - base) : -1; }

bool isNumber(const IPxlAttribute& a) { return dynamic_cast<const CPxlNumberAttribute*>(&a) != nullptr; }
bool isArray(const IPxlAttribute& a) { return dynamic_cast<const CPxlArrayAttribute*>(&a) != nullptr; }
const CPxlAttributeName* nameOf(const IPxlAttribute& a) { return dynamic_cast<const CPxlAttributeName*>(&a); }

// A real32 element may hold anything; the integer forms of the string getters
// take it clamped (NaN as 0) rather than by an undefined conversion.
int64_t toInteger(double v) {
    // NaN is the one value unequal to itself. It fails both limit tests below, so without this
    // line it would reach the cast.
    if (!(v == v)) return 0;
    // 9.2e18 lies a little under 2^63, about 9.223e18, so what passes both tests fits int64_t.
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(v);
}

}  // namespace

// The tag's offset from the base of its class picks the table entry: a number tagged 0xC1 and an
// array tagged 0xC9 both give 1, hence 65535. XY, box and name items leave type at -1 and are
// refused before the table is indexed.
double IPxlAttribute::getTypeMaximum() const {
    int type = -1;
    if (isNumber(*this)) type = elementTypeOf(dataType, 0xC0);
    if (isArray(*this)) type = elementTypeOf(dataType, 0xC8);
    if (type < 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return kTypeMaximum[type];
}

void CPxlNumberAttribute::read(CPxlStream& stream, uint32_t tag) {
    const int type = elementTypeOf(tag, 0xC0);
    if (type < 0) PXL_FAIL(stream, "Internal Logic Error");
    dataType = tag;
    value = readElement(stream, uint32_t(type));
}

// After the array tag comes a tagged length, then the bare elements. The bytes 0xC8 0xC0 0x02 0x41
// 0x42 give dataType 0xC8 and the values 65 and 66.
void CPxlArrayAttribute::read(CPxlStream& stream, uint32_t tag) {
    const int type = elementTypeOf(tag, 0xC8);
    if (type < 0) PXL_FAIL(stream, "Internal Logic Error");
    dataType = tag;
    const uint8_t lengthTag = stream.readUByte();
    uint32_t length;
    if (lengthTag == 0xC0) {
        length = stream.readUByte();
    } else if (lengthTag == 0xC1) {
        length = stream.readUInt16();
    } else if (lengthTag == 0xC2) {
        length = stream.readUInt32();
    } else {
        PXL_FAIL(stream, "IllegalTag");
    }
    // Elements are taken as they arrive: a declared length is not data.
    values.clear();
    for (uint32_t i = 0; i < length; ++i) values.push_back(readElement(stream, uint32_t(type)));
}

void CPxlXYAttribute::read(CPxlStream& stream, uint32_t tag) {
    const int type = elementTypeOf(tag, 0xD0);
    if (type < 0) PXL_FAIL(stream, "Internal Logic Error");
    dataType = tag;
    x = readElement(stream, uint32_t(type));
    y = readElement(stream, uint32_t(type));
}

void CPxlBoxAttribute::read(CPxlStream& stream, uint32_t tag) {
    const int type = elementTypeOf(tag, 0xE0);
    if (type < 0) PXL_FAIL(stream, "Internal Logic Error");
    dataType = tag;
    for (double& v : values) v = readElement(stream, uint32_t(type));
}

void CPxlAttributeName::read(CPxlStream& stream, uint32_t tag) {
    if (tag != 0xF8 && tag != 0xF9) PXL_FAIL(stream, "Internal Logic Error");
    dataType = tag;
    identifier = tag == 0xF8 ? stream.readUByte() : stream.readUInt16();
}

// --- Reading -------------------------------------------------------------------

uint32_t CPxlAttributeList::readOperator(CPxlStream& stream) {
    for (;;) {
        const uint8_t b = stream.readUByte();
        if (b == 0x00 || (b >= 0x09 && b <= 0x0D) || b == 0x20) continue;
        // A UEL is ESC followed by the eight bytes compared here. Any other ESC, or one cut short
        // by the end of the stream, is refused.
        if (b == 0x1B) {
            char rest[8];
            const int32_t n = stream.read(rest, 8);
            if (n == 8 && std::string(rest, 8) == "%-12345X") {
                // The byte put back last is the next one read, so the eight bytes go first and ESC
                // after them.
                stream.unread(rest, 8);
                stream.unreadByte(b);
                return 0x42;
            }
            PXL_FAIL(stream, "IllegalTag");
        }
        if (b >= 0x41 && b <= 0xBF) return b;
        // The range has gaps, 0xC6 and 0xD6 among them, which readAttribute refuses.
        if (b >= 0xC0 && b <= 0xFB) {
            readAttribute(stream, b);
            continue;
        }
        PXL_FAIL(stream, "IllegalTag");
    }
}

void CPxlAttributeList::readAttribute(CPxlStream& stream, uint32_t tag) {
    std::unique_ptr<IPxlAttribute> item;
    if (elementTypeOf(tag, 0xC0) >= 0) {
        item = std::make_unique<CPxlNumberAttribute>();
    } else if (elementTypeOf(tag, 0xC8) >= 0) {
        item = std::make_unique<CPxlArrayAttribute>();
    } else if (elementTypeOf(tag, 0xD0) >= 0) {
        item = std::make_unique<CPxlXYAttribute>();
    } else if (elementTypeOf(tag, 0xE0) >= 0) {
        item = std::make_unique<CPxlBoxAttribute>();
    } else if (tag == 0xF8 || tag == 0xF9) {
        item = std::make_unique<CPxlAttributeName>();
    } else if (tag == 0xFA || tag == 0xFB) {
        PXL_FAIL(stream, "IllegalTag: Non-consumed embedded data");
    } else {
        PXL_FAIL(stream, "IllegalTag");
    }
    // The item is read in full before the list changes, so a throw here frees it and leaves
    // m_items as it was.
    item->read(stream, tag);
    // The new name's own value is already at the back of the list, and an earlier pair with the
    // same identifier is taken out before it. With [v1, id 3, v2] and a new id 3, i is 1, items 0
    // and 1 go, and [v2] remains to receive the name. One removal is enough, since each insertion
    // leaves at most one name per identifier.
    if (const CPxlAttributeName* name = nameOf(*item)) {
        // The later occurrence of an attribute wins.
        for (size_t i = m_items.size(); i-- > 0;) {
            const CPxlAttributeName* earlier = nameOf(*m_items[i]);
            if (!earlier || earlier->identifier != name->identifier) continue;
            if (i == 0) PXL_FAIL(stream, "Out of range duplicate attribute found");
            eraseAttributes(int32_t(i - 1), int32_t(i));
            break;
        }
    }
    m_items.push_back(std::move(item));
}

// --- Lookup and removal --------------------------------------------------------

bool CPxlAttributeList::hasAttribute(uint32_t id) const {
    for (size_t i = m_items.size(); i-- > 0;) {
        const CPxlAttributeName* name = nameOf(*m_items[i]);
        if (name && name->identifier == id) return true;
    }
    return false;
}

// A name at index 3 has its value at 2. A name at index 0 has no value before it and counts as
// missing, like an absent one.
int64_t CPxlAttributeList::findValue(uint32_t id) const {
    for (size_t i = m_items.size(); i-- > 0;) {
        const CPxlAttributeName* name = nameOf(*m_items[i]);
        if (name && name->identifier == id) return i == 0 ? -1 : int64_t(i) - 1;
    }
    return -1;
}

// The reference points into m_items and dies with the item, so a getter copies what it needs
// before it calls consume. index goes back to the caller to mark the pair to erase.
const IPxlAttribute& CPxlAttributeList::valueOf(CPxlStream& stream, uint32_t id, int64_t& index) const {
    index = findValue(id);
    if (index < 0) PXL_FAIL(stream, "MissingAttribute");
    return *m_items[size_t(index)];
}

void CPxlAttributeList::consume(int64_t valueIndex) { eraseAttributes(int32_t(valueIndex), int32_t(valueIndex + 1)); }

// Both ends are included: first 2 and last 3 remove two items. On an empty list any range is
// refused.
void CPxlAttributeList::eraseAttributes(int32_t first, int32_t last) {
    if (first < 0 || last < first || size_t(last) >= m_items.size()) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    m_items.erase(m_items.begin() + first, m_items.begin() + last + 1);
}

// Without an acceptor any leftover is refused. With one, pairs are offered from the back until it
// declines one; the pairs accepted before that are gone, and what remains leads to the error.
void CPxlAttributeList::checkUnusedAttributes(const char* operatorName, CPxlStream& stream) {
    if (m_items.empty()) return;
    if (m_acceptor) {
        if (m_items.size() % 2 != 0) PXL_FAIL(stream, "MissingAttribute");
        // The whole list is verified as value and name pairs before the first is offered, since
        // the loop below dereferences nameOf without a test.
        for (size_t i = m_items.size(); i >= 2; i -= 2) {
            if (!nameOf(*m_items[i - 1]) || nameOf(*m_items[i - 2])) PXL_FAIL(stream, "IllegalAttributeDataType");
        }
        while (!m_items.empty()) {
            const uint16_t id = uint16_t(nameOf(*m_items.back())->identifier);
            if (!m_acceptor->acceptAttribute(operatorName, id)) break;
            eraseAttributes(int32_t(m_items.size() - 2), int32_t(m_items.size() - 1));
        }
        if (m_items.empty()) return;
    }
    const std::string text = std::string(operatorName ? operatorName : "") + ": IllegalAttribute";
    PXL_FAIL(stream, text.c_str());
}

void CPxlAttributeList::clearAttributes(CPxlStream& stream) {
    while (!m_items.empty()) m_items.pop_back();
    if (stream.atEnd()) return;
    // One byte is read to see whether data waits: 0xFB carries a one-byte length, 0xFA a four-byte
    // one. Any other byte belongs to the next item and is put back. A call skips one block at
    // most.
    const uint8_t b = stream.readUByte();
    if (b == 0xFB) {
        stream.skip(stream.readUByte());
    } else if (b == 0xFA) {
        stream.skip(stream.readUInt32());
    } else {
        stream.unreadByte(b);
    }
}

// --- Getters -------------------------------------------------------------------

uint64_t CPxlAttributeList::getUIntAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    // 0xC4 is sint32, the last integer tag, so real32 at 0xC5 is refused. Signed types pass as
    // long as the value is not negative.
    if (!isNumber(a) || a.dataType > 0xC4) PXL_FAIL(stream, "IllegalAttributeDataType");
    const double v = static_cast<const CPxlNumberAttribute&>(a).value;
    if (v < 0) PXL_FAIL(stream, "IllegalAttributeDataType");
    // consume destroys the item behind a, so v is copied first. It also follows the checks, so a
    // refused attribute stays in the list.
    consume(index);
    return uint64_t(v);
}

int64_t CPxlAttributeList::getIntegerAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    if (!isNumber(a) || a.dataType > 0xC4) PXL_FAIL(stream, "IllegalAttributeDataType");
    const double v = static_cast<const CPxlNumberAttribute&>(a).value;
    consume(index);
    return int64_t(v);
}

double CPxlAttributeList::getRealAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    if (!isNumber(a)) PXL_FAIL(stream, "IllegalAttributeDataType");
    const double v = static_cast<const CPxlNumberAttribute&>(a).value;
    consume(index);
    return v;
}

float CPxlAttributeList::getNormalizedNumberAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    if (!isNumber(a)) PXL_FAIL(stream, "IllegalAttributeDataType");
    // A ubyte of 255 gives 1 and one of 51 gives 0.2. A real32 is divided by 1, so its range is
    // not limited here, and negative values stay negative.
    const float v = float(static_cast<const CPxlNumberAttribute&>(a).value / a.getTypeMaximum());
    consume(index);
    return v;
}

KPL::PointTmpl<double> CPxlAttributeList::getXYAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    const CPxlXYAttribute* xy = dynamic_cast<const CPxlXYAttribute*>(&a);
    if (!xy) PXL_FAIL(stream, "IllegalAttributeDataType");
    const KPL::PointTmpl<double> p(xy->x, xy->y);
    consume(index);
    return p;
}

KPL::CKPLVector<double, 1> CPxlAttributeList::getBoxAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    const CPxlBoxAttribute* box = dynamic_cast<const CPxlBoxAttribute*>(&a);
    if (!box) PXL_FAIL(stream, "IllegalAttributeDataType");
    KPL::CKPLVector<double, 1> out;
    for (double v : box->values) out.push_back(v);
    consume(index);
    return out;
}

KPL::CKPLVector<double, 1> CPxlAttributeList::getArrayAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    if (!isArray(a)) PXL_FAIL(stream, "IllegalAttributeDataType");
    KPL::CKPLVector<double, 1> out = static_cast<const CPxlArrayAttribute&>(a).values;
    consume(index);
    return out;
}

KPL::CKPLVector<unsigned int, 1> CPxlAttributeList::getUIntArrayAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    if (!isArray(a) || a.dataType > 0xCC) PXL_FAIL(stream, "IllegalAttributeDataType");
    KPL::CKPLVector<unsigned int, 1> out;
    for (double v : static_cast<const CPxlArrayAttribute&>(a).values) {
        // One negative element refuses the whole array, and the attribute stays in the list.
        if (v < 0) PXL_FAIL(stream, "IllegalAttributeDataType");
        out.push_back(static_cast<unsigned int>(v));
    }
    consume(index);
    return out;
}

KPL::CKPLVector<float, 1> CPxlAttributeList::getNormalizedArrayAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    if (!isArray(a)) PXL_FAIL(stream, "IllegalAttributeDataType");
    const double maximum = a.getTypeMaximum();
    KPL::CKPLVector<float, 1> out;
    for (double v : static_cast<const CPxlArrayAttribute&>(a).values) out.push_back(float(v / maximum));
    consume(index);
    return out;
}

KPL::KPLSysString CPxlAttributeList::getStringAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    if (!isArray(a)) PXL_FAIL(stream, "IllegalAttributeDataType");
    KPL::KPLSysString out;
    // Just the low byte counts: 0x141 gives 0x41 and -1 gives 0xFF, so arrays of wider elements
    // serve as strings too.
    for (double v : static_cast<const CPxlArrayAttribute&>(a).values) out += char(uint8_t(toInteger(v) & 0xFF));
    consume(index);
    return out;
}

KPL::KPLString CPxlAttributeList::getWideStringAttribute(CPxlStream& stream, uint32_t id) {
    int64_t index;
    const IPxlAttribute& a = valueOf(stream, id, index);
    if (!isArray(a)) PXL_FAIL(stream, "IllegalAttributeDataType");
    KPL::KPLString out;
    // Each element becomes one UTF-16 unit: 0x10041 is cut to 0x0041, not split into a surrogate
    // pair.
    for (double v : static_cast<const CPxlArrayAttribute&>(a).values) out += char16_t(uint16_t(toInteger(v) & 0xFFFF));
    consume(index);
    return out;
}

uint32_t CPxlAttributeList::getAttributeDataType(CPxlStream& stream, uint32_t id) const {
    // The index is dropped because nothing is consumed: an operator can ask for the type and still
    // call a getter afterwards.
    int64_t index;
    return valueOf(stream, id, index).dataType;
}

double CPxlAttributeList::getAttributeTypeMaximum(CPxlStream& stream, uint32_t id) const {
    int64_t index;
    return valueOf(stream, id, index).getTypeMaximum();
}

}  // namespace TulnOrvo
