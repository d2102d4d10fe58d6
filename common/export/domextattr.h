// Extension attributes: XML attributes of a foreign namespace kept with the
// content they came with (namespace URI, local name and value, fixed once
// made), and their ordered container. Not nodes; no lock: the owner guards
// a container it shares.
#pragma once

#include <cstdint>

#include "dombase.h"
#include "domclassids.h"
#include "kplcollection.h"
#include "kplobject.h"
#include "kplstring.h"

namespace KPL {

class IDOMExtAttr : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        KPLSysString nameSpace;
        KPLSysString name;
        KPLSysString value;
    };

    virtual KPLSysString getNamespace() const = 0;
    virtual KPLSysString getName() const = 0;
    virtual KPLSysString getValue() const = 0;
};

// Takes no record; a clone holds clones of the attributes, in order.
class IDOMExtAttrContainer : public virtual IKPLObject {
public:
    using Enumerator = IKPLCollectionEnum<shared_ptr<IDOMExtAttr>>;
    virtual shared_ptr<Enumerator> getEnumerator() = 0;
    virtual uint64_t getCount() const = 0;
    virtual void clear() = 0;
    // Appended at the end; false (nothing added) for null.
    virtual bool add(const shared_ptr<IDOMExtAttr>& attribute) = 0;
    // Removes the first attribute of the same namespace and name (the value
    // is not compared); false when there is none.
    virtual bool remove(const shared_ptr<IDOMExtAttr>& attribute) = 0;
};

template <>
struct DOMClassOf<IDOMExtAttr> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMExtAttr; }
};
template <>
struct DOMClassOf<IDOMExtAttrContainer> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMExtAttrContainer; }
};

}  // namespace KPL
