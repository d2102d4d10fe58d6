// Reference-counted forward enumerators: callers walk a collection without
// copying it. An enumerator belongs to one caller; the collection must not
// change while it is walked.
#pragma once

#include <cstdint>

#include "kplrcobject.h"

namespace KPL {

template <class T>
class IInputEnumRC : public virtual IRCObject {
public:
    // The number of elements in the collection.
    virtual uint32_t getCount() const = 0;
    // Back to the first element.
    virtual void reset() = 0;
    // Moves forward up to n elements, stopping at the end; true when exactly
    // n were skipped (true at once for 0).
    virtual bool skip(uint32_t n) = 0;
    // False at the end; otherwise copies the current element into out (when
    // given), advances and answers true.
    virtual bool next(T* out) = 0;
    bool getNext(T* out) { return next(out); }
    bool next(T& out) { return next(&out); }
};

}  // namespace KPL
