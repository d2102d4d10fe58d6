// Helpers shared by the paint classes: colour spaces, functions, brushes and
// ICC profile resources.
#pragma once

#include <cstring>
#include <string_view>

#include "domutil.h"
#include "kplcolormanager.h"
#include "kplhash.h"
#include "kplobject.h"

namespace KPL {

class IKPLClassFactory;

namespace paint {

inline constexpr const char* kColorSpacePlace = "dom\\domcolorspace";
inline constexpr const char* kFunctionPlace = "dom\\domfunction";
inline constexpr const char* kBrushPlace = "dom\\dombrush";
inline constexpr const char* kResourcesPlace = "dom\\domresources";
inline constexpr const char* kColorPlace = "dom\\domcolor";

inline void hashText(std::string_view text, uint64_t& state) {
    hashData64(text.data(), uint32_t(text.size()), &state);
}
template <class T>
inline void hashPod(const T& value, uint64_t& state) {
    hashData64(&value, uint32_t(sizeof(T)), &state);
}
// A float vector as its 64-bit count and then each element.
template <class V>
inline void hashFloats(const V& v, uint64_t& state) {
    const uint64_t n = v.size();
    hashPod(n, state);
    for (uint32_t i = 0; i < v.size(); ++i) hashPod(v[i], state);
}

// The object's own hash; false when it has none or it fails. Code 1 passes.
bool tryHashOf(IRCObject* object, uint64_t& hash);
// As tryHashOf, 0 for a null object.
bool tryHashOfOptional(IRCObject* object, uint64_t& hash);
// Error 99 "Hashing failure" when the hash cannot be computed.
uint64_t hashOrThrow(IRCObject* object, const char* place, int line);

// The factory's colour manager, or empty.
shared_ptr<IColorManager> findColorManager(IKPLClassFactory* factory);

// Runs fn; an SDK error other than code 1 becomes false.
template <class F>
bool falseOnError(F&& fn) {
    try {
        return fn();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
}

}  // namespace paint
}  // namespace KPL
