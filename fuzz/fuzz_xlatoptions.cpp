// The translator's option strings: the input, cut at its first zero byte, is
// the whole string handed to the device; an odd first byte opens it with
// separations. The job state must come back whole or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzinterp.h"
#include "xlatjob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !fuzz::processReady()) return 0;
    const std::string options(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        XlatJob* job = nullptr;
        if (xlatParseOptions(ctx, options.c_str(), data[0] & 1, &job) != 0 || !job) return;
        // The paths stay within their limit and the derived settings hold.
        if (std::strlen(job->fileName) > XLAT_PATH_MAX || std::strlen(job->tempPrefix) > XLAT_PATH_MAX ||
            (job->epsDir && std::strlen(job->epsDir) > XLAT_PATH_MAX))
            std::abort();
        if (!(job->options & XLAT_OPT_LEVEL3) && job->outputMode == XLAT_MODE_STREAMED) std::abort();
        if (job->injectionCallback) std::abort();
        xlatFreeJob(ctx, job);
    });
    return 0;
}
