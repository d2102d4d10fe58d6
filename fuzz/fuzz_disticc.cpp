// The distiller's ICC profile lookup by description: the input is one profile
// file in "/icc_profiles/" of "%ram%", searched for descriptions of each
// colour space and for the text of its first bytes.
#include <cstddef>
#include <cstdint>

#include "distshading.h"
#include "fuzzinterp.h"
#include "vmdevicekinds.h"

namespace {

const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

void lookUp(VmContext* ctx, const uint8_t* text, int32_t n, uint32_t space) {
    int32_t length = 0;
    uint16_t* wanted = distTextToUtf16(ctx, text, n, &length);
    if (!wanted) return;
    char path[520];
    int found = 0;
    distFindIccProfile(ctx, wanted, length, space, path, sizeof path, &found);
    memFree(ctx, wanted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22) || !fuzz::processReady()) return 0;
    fuzz::interpreterJobOn(kDevices, nullptr, [&](VmContext* ctx) {
        const char* name = "%ram%/icc_profiles/fuzz.icc";
        const VmValue f = fsOpenFile(ctx, name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        if (vmIsCode(f)) return;
        fileWriteBytes(ctx, f, data, int32_t(size));
        fileClose(ctx, vmFileOf(f), 0);
        objRelease(ctx, f);
        static const struct {
            const char* text;
            uint32_t space;
        } kWanted[] = {{"sRGB", 0x52474220}, {"Gray", 0x47524159}, {"(ECI) U.S. Web Coated (SWOP)", 0x434D594B},
                       {"Press English", 0x434D594B}};
        for (const auto& w : kWanted) {
            int32_t n = 0;
            while (w.text[n]) ++n;
            lookUp(ctx, reinterpret_cast<const uint8_t*>(w.text), n, w.space);
        }
        // The first bytes as a description, under the colour space of the header.
        const uint32_t space = size >= 20 ? uint32_t(data[16]) << 24 | uint32_t(data[17]) << 16 |
                                                uint32_t(data[18]) << 8 | uint32_t(data[19])
                                          : 0x52474220u;
        lookUp(ctx, data, int32_t(size < 32 ? size : 32), space);
        fsDeleteFile(ctx, name);
    });
    return 0;
}
