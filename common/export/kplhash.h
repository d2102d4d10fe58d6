// Hashing: the published lookup3 functions and the SDK's running 64-bit hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplvector.h"

namespace KPL {

// lookup3 hashlittle: one 32-bit result from an initial value.
uint32_t hashLittle(const void* data, size_t length, uint32_t initval) noexcept;
// lookup3 hashlittle2: pc and pb are the seeds on entry and the results on return.
void hashLittle2(const void* data, size_t length, uint32_t* pc, uint32_t* pb) noexcept;
// Adds bytes to a running hash: hashLittle2 over the whole 4-byte words (also
// when there are none), then over the 1 to 3 remaining bytes padded with zeros;
// low half c, high half b.
void hashData64(const void* data, uint32_t length, uint64_t* state) noexcept;
template <class T>
inline void hashValue64(const T& value, uint64_t* state) noexcept {
    hashData64(&value, uint32_t(sizeof(T)), state);
}
// Adds the six values of a matrix, in order.
void hashMatrix(const CTransformMatrix<double>& m, uint64_t* state) noexcept;
// Adds x, y, width and height, one item each.
void hashRect(const RectTmpl<double>& r, uint64_t* state) noexcept;
// Adds the count (as 64 bits), then every element as one 4-byte item.
void hashFloatVector(const CKPLVector<float>& values, uint64_t* state) noexcept;

// The SDK's 32-bit byte hash (equal byte strings give equal hashes).
uint32_t hashBytes(const void* data, uint32_t count) noexcept;
inline uint32_t hashString(std::string_view s) noexcept { return hashBytes(s.data(), uint32_t(s.size())); }

// Structural hashing of resources, geometries, colours, functions and streams,
// for render caches.
class IDOMHashable : public virtual IRCObject {
public:
    // False when no hash can be made.
    virtual bool computeHash(uint64_t& hash) = 0;
    // computeHash from 0; error 99 "Hashing failure" when it answers false.
    virtual uint64_t getHash();
};

// Adds the object's hash as one 8-byte item; false (state untouched) when it
// cannot hash. Error 16 for null.
bool hashHashable(IDOMHashable* hashable, uint64_t* state);

}  // namespace KPL

namespace TulnOrvo {

// The hashing of the brushes that hold DOM content: they add a kind tag, their
// own attributes and their content to the caller's running state.
class IInternalHashable {
public:
    virtual ~IInternalHashable() = default;
    // False when some part cannot be hashed (the state is then partial).
    virtual bool addToHash(uint64_t* state) = 0;
};

}  // namespace TulnOrvo
