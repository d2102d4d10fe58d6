// Small helpers shared by the DOM classes.
#pragma once

#include "kplerror.h"
#include "kplgeometry.h"

namespace KPL {

// Raises an SDK error; a message becomes parameter 0 (the table's %1).
[[noreturn]] inline void domFail(int code, const char* place, int line, const char* message = nullptr) {
    if (message) throwKPLErrorWithMessage(code, place, line, message);
    throwKPLError(code, place, line);
}

// 0 to 1; a value that is not a number is refused.
inline bool isUnitInterval(float v) { return v >= 0.0f && v <= 1.0f; }

// Any empty rectangle as {0, 0, -1, -1}.
inline RectTmpl<double> normalizedRect(const RectTmpl<double>& r) {
    return r.isEmpty() ? RectTmpl<double>::emptyRect() : r;
}

// Accessors of a class whose state is guarded by its critical section m_lock:
// the getter returns `expr`, the setter assigns its argument to `field`.
#define KPL_LOCKED_GET(Class, Type, Name, expr) \
    Type Class::Name() const {                   \
        CKPLLock lock(m_lock);                   \
        return expr;                             \
    }
#define KPL_LOCKED_SET(Class, ParamType, Name, field) \
    void Class::Name(ParamType value) {                \
        CKPLLock lock(m_lock);                         \
        field = value;                                 \
    }

}  // namespace KPL
