// The scanner and the execution of scanned text: the input is PostScript fed
// to a job as standard input, in pieces, under two stopped contexts, with
// bounded stacks, a bounded memory reservation and a bounded count of
// procedure entries and loop steps (past it every step raises interrupt).
// The first byte chooses the piece size. fuzz_psgraphics.cpp builds the same
// driver with the graphics operators and a device to paint on.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vmcore.h"
#include "vmembed.h"

// What a variant of this driver adds before the interpreter starts and once a context has started.
#ifndef PSEXEC_BEFORE_INITIALISE
#define PSEXEC_BEFORE_INITIALISE() ((void)0)
#define PSEXEC_AFTER_START(ctx) 0
#define PSEXEC_PRELUDE ""
#endif
#ifndef PSEXEC_BEFORE_END
#define PSEXEC_BEFORE_END(ctx) ((void)0)
#endif
// A variant may run every input more than once (a job each), told which run
// begins, and may give standard input an operator of its own.
#ifndef PSEXEC_RUNS
#define PSEXEC_RUNS 1
#define PSEXEC_BEGIN_RUN(run) ((void)(run))
#endif
#ifndef PSEXEC_STDIN_LOOP
#define PSEXEC_STDIN_LOOP opStdinLoop
#endif
// A variant may give the job devices (the table ends with a null name) and
// clear what they hold once each job has ended.
#ifndef PSEXEC_DEVICES
#define PSEXEC_DEVICES() kNoDevices
#define PSEXEC_AFTER_JOB() ((void)0)
#endif

namespace {

constexpr int kPollBudget = 20000;

struct State {
    int polls = 0;
};

void poll(VmContext* ctx, VmConfig* cfg) {
    auto* s = static_cast<State*>(cfg->userData);
    if (++s->polls > kPollBudget) vmSetInterrupt(ctx, E_interrupt);
}

void quiet(VmContext*, const char*, int32_t, VmConfig*) {}

void reserve(int64_t* size, void*, void*, void*) { *size = int64_t(1) << 28; }

// A panic (the allocator finding a freed block freed again, say) is a
// finding: abort, so that the fuzzer keeps the input.
void panicked(VmContext*) { std::abort(); }

VmConfig* setup(VmConfig* cfg, void* user) {
    cfg->userData = user;
    cfg->panicHook = panicked;
    cfg->messageHook = quiet;
    cfg->outputHook = quiet;
    cfg->pollHook = poll;
    cfg->memoryReserveHook = reserve;
    return cfg;
}

const IODevice kNoDevices[] = {{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

// Runs standard input in an executive of its own inside the caller's stopped:
// the input always runs under two stopped contexts, where interrupts land.
[[maybe_unused]] int opStdinLoop(VmContext* ctx, VmOperator*) { return vmPushExecutive(ctx); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        PSEXEC_BEFORE_INITIALISE();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    if (!ready || size < 1) return 0;
    for (int run = 0; run < PSEXEC_RUNS; ++run) {
        PSEXEC_BEGIN_RUN(run);
        State state;
        VmContext* ctx = vmCreateContext(nullptr, setup, &state);
        if (!ctx) return 0;
        if (vmStart(ctx, PSEXEC_DEVICES()) != 0) {
            vmDestroyContext(&ctx, 0, 1, nullptr);
            return 0;
        }
        if (vmDefineHostOperator(ctx, "fuzzstdin", PSEXEC_STDIN_LOOP, 0) != 0 || PSEXEC_AFTER_START(ctx) != 0) {
            vmDestroyContext(&ctx, 0, 1, nullptr);
            return 0;
        }
        std::string job =
            "<< /MaxOpStack 20000 /MaxDictStack 500 /MaxExecStack 400 >> setuserparams " PSEXEC_PRELUDE
            "{ fuzzstdin } stopped\n";
        job.append(reinterpret_cast<const char*>(data) + 1, size - 1);
        const size_t piece = 1 + data[0] % 64;
        for (size_t at = 0; at < job.size() && vmJobRunning(ctx); at += piece) {
            const size_t n = job.size() - at < piece ? job.size() - at : piece;
            vmSendInput(ctx, job.data() + at, int32_t(n));
        }
        vmEndInput(ctx);
        PSEXEC_BEFORE_END(ctx);
        vmDestroyContext(&ctx, 0, 1, nullptr);
        PSEXEC_AFTER_JOB();
        if (vmLeakedBlocks() != 0) {
            std::fprintf(stderr, "blocks left after a job\n");
            std::abort();
        }
    }
    return 0;
}
