/*
 * Formats class identifiers as text, raises the clone error and hands out process-wide unique
 * numbers.
 */
#include "kplobject.h"

#include <cstdio>
#include <cstring>

#include "kplerror.h"
#include "kpllock.h"

namespace KPL {

KPLSysString CClassID::toString() const {
    unsigned char bytes[16];
    // The bytes are printed in memory order, so the text depends on the host's byte order.
    std::memcpy(bytes, w, 16);
    char buf[64];
    formatBytes(bytes, buf, sizeof(buf), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x");
    return KPLSysString(buf);
}

bool CClassID::formatBytes(const unsigned char b[16], char* buffer, size_t size, const char* format) {
    if (!buffer || !format || size == 0) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buffer, size, format, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                          b[11], b[12], b[13], b[14], b[15]);
#pragma GCC diagnostic pop
    // False also when the text was cut off; the buffer is then still terminated.
    return n >= 0 && size_t(n) < size;
}

// The bare error: the foundation's own place, not the caller's.
void throwCloneFailed() { throwKPLError(KPL_ERR_UNDEFINED); }

uint64_t generateUniqueID() noexcept {
    static CKPLSpinLock lock;
    static uint64_t counter = 0;
    // Threads share one counter, so the step needs the lock. The first number is 1.
    CKPLSpinLockGuard g(lock);
    return ++counter;
}

}  // namespace KPL
