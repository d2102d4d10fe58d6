// Operators executed per second on a loop-heavy snippet, scanning throughput
// in MB per second, and the start-up of a PDF job.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/fakehost.h"
#include "../tests/harness.h"

namespace {

void BM_LoopHeavyOperators(benchmark::State& state) {
    vmtest::Job job;
    // Per iteration: for's step, pop, dup, mul, add, idiv, pop, add, sub (9 operators).
    job.run("/body { dup 3 mul 7 add 2 idiv pop 1 add 1 sub } def");
    const int iterations = 20000;
    for (auto _ : state) {
        job.run("0 1 1 " + std::to_string(iterations) + " { pop body } for pop");
        if (vmStackCount(job.ctx) != 0 || job.messages.find("Error: ") != job.messages.rfind("Error: undefinedfilename"))
            state.SkipWithError("the snippet failed");
        benchmark::DoNotOptimize(job.ctx->top);
    }
    state.counters["operators/s"] = benchmark::Counter(double(iterations) * 9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopHeavyOperators)->Unit(benchmark::kMillisecond);

// The same operators in a bound body: the loop runs the body's operators
// itself, without returning to the execution loop between iterations.
void BM_LoopOverBoundBody(benchmark::State& state) {
    vmtest::Job job;
    const int iterations = 20000;
    // Per iteration: the step, pop, dup, mul, add, idiv, pop, add, sub (9 operators).
    const std::string text =
        "0 1 1 " + std::to_string(iterations) + " { pop dup 3 mul 7 add 2 idiv pop 1 add 1 sub } bind for pop";
    for (auto _ : state) {
        job.run(text);
        if (vmStackCount(job.ctx) != 0) state.SkipWithError("the snippet failed");
        benchmark::DoNotOptimize(job.ctx->top);
    }
    state.counters["operators/s"] = benchmark::Counter(double(iterations) * 9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopOverBoundBody)->Unit(benchmark::kMillisecond);

// Short bound bodies (below nine elements) and a short procedure called by
// name: the steppers written out per count against the general one.
void BM_ShortBoundBodies(benchmark::State& state) {
    vmtest::Job job;
    const int iterations = 20000;
    job.run("/p { dup add pop } bind def");
    // Per iteration: the step, dup, 3, mul, pop, p (dup, add, pop): 8 operators.
    const std::string text = "0 1 1 " + std::to_string(iterations) + " { dup 3 mul pop p } bind for pop";
    for (auto _ : state) {
        job.run(text);
        if (vmStackCount(job.ctx) != 0) state.SkipWithError("the snippet failed");
        benchmark::DoNotOptimize(job.ctx->top);
    }
    state.counters["operators/s"] = benchmark::Counter(double(iterations) * 8 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShortBoundBodies)->Unit(benchmark::kMillisecond);

// begin and end over a deep dictionary stack, with a name looked up and
// defined in between: each push drops the key-cache entries of the stack.
void BM_BeginEndOnADeepStack(benchmark::State& state) {
    vmtest::Job job;
    job.run("/inner 4 dict def /names [ 30 { 4 dict dup begin } repeat ] def");
    const int iterations = 5000;
    const std::string text = std::to_string(iterations) + " { inner begin /x 1 def x pop end } repeat";
    for (auto _ : state) {
        job.run(text);
        if (vmStackCount(job.ctx) != 0) state.SkipWithError("the snippet failed");
        benchmark::DoNotOptimize(job.ctx->top);
    }
    state.counters["begins/s"] = benchmark::Counter(double(iterations) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BeginEndOnADeepStack)->Unit(benchmark::kMillisecond);

void BM_ScanningThroughput(benchmark::State& state) {
    vmtest::Job job;
    std::string text = "{";
    while (text.size() < (1u << 20)) text += " 12345 -6.75e2 /literalName executableName (a string \\(with\\) escapes) <48656c6c6f> [1 2 3]\n";
    text += "} pop";
    for (auto _ : state) {
        job.run(text);
        job.clearStack();
    }
    state.SetBytesProcessed(int64_t(text.size()) * int64_t(state.iterations()));
}
BENCHMARK(BM_ScanningThroughput)->Unit(benchmark::kMillisecond);

// From context creation to the end of a PDF job's start-up (the library run
// from the ROM images, the job waiting for input); the teardown is not timed.
void BM_PdfJobStartup(benchmark::State& state) {
    vmtest::FakeHost kpl;
    IODevice devices[kVmPdfJobDeviceCount];
    if (vmPdfJobDevices(devices, &kpl.record, nullptr) <= 0) {
        state.SkipWithError("no device table");
        return;
    }
    vmtest::JobOptions options;
    options.devices = devices;
    for (auto _ : state) {
        auto* job = new vmtest::Job(options);
        state.PauseTiming();
        if (!job->messages.empty() || !job->alive()) state.SkipWithError("the start-up failed");
        delete job;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PdfJobStartup)->Unit(benchmark::kMillisecond);

}  // namespace
