// A node relation: two UTF-8 texts and a 64-bit value, kept for whoever set
// them (the DOM does not interpret them). Not a node; no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "dombase.h"
#include "kplobject.h"
#include "kplstring.h"

namespace KPL {

class IDOMNodeRel : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        KPLSysString first;
        KPLSysString second;
        uint64_t value = 0;
    };

    // The stored texts, valid until the relation is set again.
    virtual const KPLSysString& getRelationFirst() const = 0;
    virtual const KPLSysString& getRelationSecond() const = 0;
    virtual uint64_t getRelationValue() const = 0;
    virtual void setRelation(std::string_view first, std::string_view second, uint64_t value) = 0;
};

}  // namespace KPL
