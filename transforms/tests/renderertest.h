// Helpers of the renderer transform tests: a transform on the test root, the
// class behind it, and what an SDK error said (code, place, line, text).
#pragma once

#include <functional>
#include <string>

#include "renderertransform-priv.h"
#include "transformtest.h"

namespace TulnOrvo::test {

struct CRendererError {
    int code = 0;
    std::string place;
    int line = 0;
    std::string text;
};

inline CRendererError rendererError(const std::function<void()>& fn) {
    CRendererError e;
    try {
        fn();
    } catch (const KPL::IKPLError& x) {
        e.code = x.getErrorCode();
        e.place = x.getPlace();
        e.line = x.getLine();
        e.text = KPL::toUTF8SysString(x.getParameter(0)).c_str();
    }
    return e;
}

inline shared_ptr<CRendererTransform> renderer(const shared_ptr<IAbort>& abort = nullptr) {
    shared_ptr<IRendererTransform> t = IRendererTransform::create(root(), abort);
    return KPL::objectCast<CRendererTransform>(std::move(t));
}

}  // namespace TulnOrvo::test
