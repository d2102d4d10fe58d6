// domGuard's body: the SDK error type is needed where it is used.
#pragma once

#include "kplerror.h"

namespace KPL {

template <typename F>
int domGuard(VmContext* ctx, int code, F&& body) {
    try {
        return body();
    } catch (const IKPLError& e) {
        return domConvertSdkError(ctx, e, code);
    }
}

}  // namespace KPL
