// A job of the interpreter with the recording device as its chain: PostScript
// in, the device trace out.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devrecord.h"
#include "graphics.h"
#include "harness.h"

namespace gfxtest {

// Registers the graphics, colour and device procedures (before the first job).
void registerOnce();

// With a page size, control call 13 answers a default clip of (0, 0, width, height).
class TraceJob {
public:
    explicit TraceJob(uint32_t deviceFlags = 0, uint8_t processModel = 7, float pageWidth = 200, float pageHeight = 200,
                      const vmtest::JobOptions& jobOptions = {});
    ~TraceJob();
    // Runs the code; the trace lines it produced.
    std::string run(const std::string& code);
    // Runs the code and answers the operand stack (clearing it).
    std::string eval(const std::string& code);
    std::string lastError() const;
    VmContext* ctx() const { return m_job->ctx; }
    vmtest::Job& job() { return *m_job; }
    GsState* gs() const { return gsCurrent(m_job->ctx); }
    std::string trace;
    DevRecordOptions options{};
    float page[2];
    // Answers control calls after the default clip (0 when it does not answer).
    int (*extraControl)(TraceJob* job, int code, void* block, size_t size) = nullptr;
    std::string controls;  // codes answered, for tests
    // Answers saveRestore calls (0 when not set).
    int (*saveRestoreAnswer)(int code) = nullptr;

private:
    vmtest::Job* m_job;
    int64_t m_leakBase = 0;
};

// A fixture whose tests share one job (made for the suite, checked for
// blocks left when it ends).
class SharedJobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { job = new TraceJob(); }
    static void TearDownTestSuite() {
        delete job;
        job = nullptr;
    }
    VmContext* ctx() { return job->ctx(); }
    static TraceJob* job;
};

// Runs the frames pushed above `base` as the exec loop would (a device or
// procedure answered 2), until the stack is back at it: 0, or the first
// error, after which the frames above `base` are popped.
int runFramesAbove(VmContext* ctx, VmFrame* base);
// A device call as the exec loop sees it through: its answer, or, when it
// pushed frames (2), the result of running them.
template <typename Call>
int settled(VmContext* ctx, Call call) {
    VmFrame* base = ctx->topFrame;
    const int r = call();
    return r == VM_PUSHED ? runFramesAbove(ctx, base) : r;
}

// Defines "_strfile": (string) _strfile -> a seekable file reading the string.
void defineStringFile(VmContext* ctx);

// A device-space path from "M x y L x y C x1 y1 x2 y2 x3 y3 Z" (Z closes onto the last M).
PathObj* parsePath(VmContext* ctx, const char* text, uint32_t attrs = 0);
// Span rows of a shape: "y0-y1:x0..x1,x2..x3 ..." or "empty".
std::string rows(const ShapeObj* s);
// The path in device space: "M x y L x y C ... Z".
std::string pathText(const PathObj* p);
// The lines of a trace that start with `kind`, joined by "|".
std::string traceLines(const std::string& trace, const char* kind);
// Bytes as lower-case hex pairs, as the trace writes image rows.
std::string hexBytes(const std::vector<uint8_t>& bytes);

}  // namespace gfxtest
