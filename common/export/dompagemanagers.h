// The managers a fixed page keeps: the link manager (the 64-bit identifiers of
// the page's links) and the annotation manager (its annotations; the class
// comes with the annotation work).
#pragma once

#include <cstdint>

#include "dombase.h"
#include "kplenum.h"
#include "kplobject.h"

namespace KPL {

// Distinct 64-bit values in insertion order. Not locked: a page's managers are
// edited by the thread that builds the page.
class IDOMPageLinkManager : public virtual IKPLObject {
public:
    // An enumerator over the values; it keeps the manager alive.
    virtual shared_ptr<IInputEnumRC<uint64_t>> getValues() const = 0;
    virtual uint64_t getValueCount() const = 0;
    virtual void clearValues() = 0;
    virtual bool containsValue(uint64_t value) const = 0;
    // False when the value is present already; otherwise appended.
    virtual bool addValue(uint64_t value) = 0;
    // Removes the value; false when it was not present.
    virtual bool removeValue(uint64_t value) = 0;
};

class IDOMPageAnnotationManager : public virtual IKPLObject {};

}  // namespace KPL
