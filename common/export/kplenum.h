// Reference-counted enumerators: a cursor over a set of values that hands them
// out one at a time.
#pragma once

#include <cstdint>

#include "kplrcobject.h"

namespace KPL {

template <class T>
class IInputEnumRC : public virtual IRCObject {
public:
    // Number of values in the set (the position does not matter).
    virtual uint32_t getCount() const = 0;
    // Back to the first value.
    virtual void reset() = 0;
    // Moves on by up to n values; true when exactly n were skipped (n = 0 is true).
    virtual bool skip(uint32_t n) = 0;
    // False at the end; otherwise copies the current value into *out (when out
    // is given), moves on and answers true.
    virtual bool getNext(T* out) = 0;
};

}  // namespace KPL
