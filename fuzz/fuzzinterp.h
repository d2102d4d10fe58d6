// A fresh interpreter context for one fuzz input: messages and output
// discarded, a 256 MB reservation, the configuration completed by the
// target; after the body, no block may be left.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vmcore.h"
#include "vmembed.h"

namespace fuzz {

// The interpreter's process set-up, once, for targets that need nothing
// registered before it (the others make their own).
inline bool processReady() {
    static const bool ready = [] {
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    return ready;
}

// A job over a device table (a PDF job's brings the start-up library and its
// resources).
template <typename Body>
void interpreterJobOn(const IODevice* devices, void (*configure)(VmConfig*), Body&& body) {
    static void (*configureHook)(VmConfig*) = nullptr;
    configureHook = configure;
    auto setup = [](VmConfig* cfg, void*) -> VmConfig* {
        cfg->messageHook = [](VmContext*, const char*, int32_t, VmConfig*) {};
        cfg->outputHook = [](VmContext*, const char*, int32_t, VmConfig*) {};
        cfg->memoryReserveHook = [](int64_t* size, void*, void*, void*) { *size = int64_t(1) << 28; };
        if (configureHook) configureHook(cfg);
        return cfg;
    };
    VmContext* ctx = vmCreateContext(nullptr, setup, nullptr);
    if (!ctx) {
        // Without a process set-up every input would test nothing.
        std::fprintf(stderr, "no interpreter context (is the process set up?)\n");
        std::abort();
    }
    if (vmStart(ctx, devices) == 0) {
        vmSendInput(ctx, "", 0);
        body(ctx);
    }
    vmDestroyContext(&ctx, 0, 1, nullptr);
    if (vmLeakedBlocks() != 0) {
        std::fprintf(stderr, "blocks left after a job\n");
        std::abort();
    }
}

// A job without devices.
template <typename Body>
void interpreterJob(void (*configure)(VmConfig*), Body&& body) {
    static const IODevice kNoDevices[] = {{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    interpreterJobOn(kNoDevices, configure, static_cast<Body&&>(body));
}

}  // namespace fuzz
