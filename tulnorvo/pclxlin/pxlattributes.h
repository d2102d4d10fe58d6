// The attribute list that stands in front of every PCL XL operator: values,
// each followed by the identifier that names it, read up to the operator
// tag; typed getters for the operators; the check for what an operator left
// over; and the clearing (with its unread embedded data) before the next.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kplgeometry.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pxlstream.h"

namespace TulnOrvo {

// An item of the list: a value of a data type, or an attribute identifier.
class IPxlAttribute {
public:
    virtual ~IPxlAttribute() = default;
    // Reads the item's data for its tag (the tag already read).
    virtual void read(CPxlStream& stream, uint32_t tag) = 0;
    // The largest value of a number or array item's element type (1 for
    // real32); error 2 for other items.
    double getTypeMaximum() const;

    uint32_t dataType = 0;
};

class CPxlNumberAttribute : public IPxlAttribute {
public:
    void read(CPxlStream& stream, uint32_t tag) override;
    double value = 0;
};

class CPxlArrayAttribute : public IPxlAttribute {
public:
    void read(CPxlStream& stream, uint32_t tag) override;
    KPL::CKPLVector<double, 1> values;
};

class CPxlXYAttribute : public IPxlAttribute {
public:
    void read(CPxlStream& stream, uint32_t tag) override;
    double x = 0, y = 0;
};

class CPxlBoxAttribute : public IPxlAttribute {
public:
    void read(CPxlStream& stream, uint32_t tag) override;
    double values[4] = {};
};

class CPxlAttributeName : public IPxlAttribute {
public:
    void read(CPxlStream& stream, uint32_t tag) override;
    uint32_t identifier = 0;
};

// The caller's say over attributes an operator did not take: true lets the
// attribute be ignored.
class IPxlAttributeAcceptor {
public:
    virtual ~IPxlAttributeAcceptor() = default;
    virtual bool acceptAttribute(const char* operatorName, uint16_t attributeId) = 0;
};

class CPxlAttributeList {
public:
    // Reads items up to the operator tag (0x41 to 0xBF) and answers it; a UEL
    // answers EndSession (0x42) with the stream left on its ESC.
    uint32_t readOperator(CPxlStream& stream);
    void readAttribute(CPxlStream& stream, uint32_t tag);

    bool hasAttribute(uint32_t id) const;
    void eraseAttributes(int32_t first, int32_t last);
    void checkUnusedAttributes(const char* operatorName, CPxlStream& stream);
    // Empties the list and skips embedded data the operator left unread.
    void clearAttributes(CPxlStream& stream);

    // The getters; all but the last two consume the attribute they read.
    uint64_t getUIntAttribute(CPxlStream& stream, uint32_t id);
    int64_t getIntegerAttribute(CPxlStream& stream, uint32_t id);
    double getRealAttribute(CPxlStream& stream, uint32_t id);
    float getNormalizedNumberAttribute(CPxlStream& stream, uint32_t id);
    KPL::PointTmpl<double> getXYAttribute(CPxlStream& stream, uint32_t id);
    KPL::CKPLVector<double, 1> getBoxAttribute(CPxlStream& stream, uint32_t id);
    KPL::CKPLVector<double, 1> getArrayAttribute(CPxlStream& stream, uint32_t id);
    KPL::CKPLVector<unsigned int, 1> getUIntArrayAttribute(CPxlStream& stream, uint32_t id);
    KPL::CKPLVector<float, 1> getNormalizedArrayAttribute(CPxlStream& stream, uint32_t id);
    KPL::KPLSysString getStringAttribute(CPxlStream& stream, uint32_t id);
    KPL::KPLString getWideStringAttribute(CPxlStream& stream, uint32_t id);
    uint32_t getAttributeDataType(CPxlStream& stream, uint32_t id) const;
    double getAttributeTypeMaximum(CPxlStream& stream, uint32_t id) const;

    void setAttributeAcceptor(IPxlAttributeAcceptor* acceptor) { m_acceptor = acceptor; }
    size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    const IPxlAttribute& item(size_t index) const { return *m_items.at(index); }

private:
    // The index of the value item of the attribute, or -1 when it is missing.
    int64_t findValue(uint32_t id) const;
    const IPxlAttribute& valueOf(CPxlStream& stream, uint32_t id, int64_t& index) const;
    void consume(int64_t valueIndex);

    std::vector<std::unique_ptr<IPxlAttribute>> m_items;
    IPxlAttributeAcceptor* m_acceptor = nullptr;
};

}  // namespace TulnOrvo
