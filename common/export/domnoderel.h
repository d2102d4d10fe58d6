// A node relation: two UTF-8 texts and a 64-bit value, kept for whoever set
// them (the DOM does not interpret them). Not a node; no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "dombase.h"
#include "domclassids.h"
#include "kplcollection.h"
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

// An ordered list of node relations. Takes no record and cannot be cloned
// (init and clone answer false).
class IDOMNodeRelContainer : public virtual IKPLObject {
public:
    using Enumerator = IKPLCollectionEnum<shared_ptr<IDOMNodeRel>>;
    virtual shared_ptr<Enumerator> getEnumerator() = 0;
    virtual uint64_t getCount() const = 0;
    virtual void clear() = 0;
    // Appended at the end; false (nothing added) for null.
    virtual bool add(const shared_ptr<IDOMNodeRel>& relation) = 0;
};

template <>
struct DOMClassOf<IDOMNodeRelContainer> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMNodeRelContainer; }
};

}  // namespace KPL
