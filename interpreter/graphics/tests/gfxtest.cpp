/*
 * Drives an interpreter job whose graphics output goes to a recording device, so that tests can
 * compare text instead of pixels. A TraceJob installs the device with callbacks that receive the
 * job as their user pointer; the device writes its lines into trace, and control or save and
 * restore calls can be answered by hooks a test sets. Each run starts with an empty trace and
 * empty messages, so results must be read before the next run. The remaining helpers turn paths,
 * traces and bytes into text, build paths from text, and run pushed frames outside the normal
 * loop.
 */
#include "gfxtest.h"

#include <gtest/gtest.h>

#include "gfxprivate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace gfxtest {

void registerOnce() {
    // Registration is done once per process, however many jobs are created.
    static std::once_flag once;
    std::call_once(once, [] { gsRegister(); });
}

namespace {

void collect(void* user, const char* text, size_t length) { static_cast<TraceJob*>(user)->trace.append(text, length); }

std::string num(double v) { return devRecordNumber(v); }

}  // namespace

namespace {

int answerControl(VmContext* ctx, int code, void* block, size_t size, void* user) {
    auto* t = static_cast<TraceJob*>(user);
    // The test's hook is asked first, and a nonzero answer ends the call, so a hook can replace
    // the default clip. A 0 lets the call fall through.
    if (t->extraControl) {
        const int r = t->extraControl(t, code, block, size);
        if (r) return r;
    }
    // The size check makes sure that the block really has room for one path pointer before it is
    // written.
    if (code == 13 && t->page[0] > 0 && size == sizeof(PathObj*)) {
        const VmValue p = pathNewRect(ctx, 0, 0, t->page[0], t->page[1]);
        if (vmIsCode(p)) return int(p);
        *static_cast<PathObj**>(block) = pathOf(p);
        return 0;
    }
    return 0;
}

}  // namespace

TraceJob::TraceJob(uint32_t deviceFlags, uint8_t processModel, float pageWidth, float pageHeight,
                   const vmtest::JobOptions& jobOptions) {
    registerOnce();
    // The count is taken before the job exists, so the destructor compares only what this job left
    // behind.
    m_leakBase = vmLeakedBlocks();
    m_job = new vmtest::Job(jobOptions);
    page[0] = pageWidth;
    page[1] = pageHeight;
    options.flags = deviceFlags;
    options.processModel = processModel;
    options.write = collect;
    options.user = this;
    options.control = answerControl;
    // The callback is a plain function pointer, so the lambda captures nothing and finds the job
    // through user.
    options.saveRestore = [](VmContext*, int code, void* user) {
        auto* job = static_cast<TraceJob*>(user);
        return job->saveRestoreAnswer ? job->saveRestoreAnswer(code) : 0;
    };
    devRecordInstall(m_job->ctx, &options);
    m_job->run("initgraphics");
    // Drops the lines that the setup itself produced.
    trace.clear();
}

TraceJob::~TraceJob() {
    // The job must go first; counting earlier would report its live blocks as leaks.
    delete m_job;
    // Every block of the context is returned when it ends.
    const int64_t left = vmLeakedBlocks() - m_leakBase;
    if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
}

std::string TraceJob::run(const std::string& code) {
    trace.clear();
    m_job->messages.clear();
    m_job->run(code);
    return trace;
}

std::string TraceJob::eval(const std::string& code) {
    m_job->clearStack();
    run(code);
    const std::string s = m_job->stack();
    m_job->clearStack();
    return s;
}

// Each pass steps the top frame. A result of 0 ends that frame, an object is executed, and
// VM_PUSHED means a new frame is on top for the next pass. Any other code stops the loop, and the
// frames above base are then unwound.
int runFramesAbove(VmContext* ctx, VmFrame* base) {
    int failure = 0;
    while (ctx->topFrame && ctx->topFrame != base && !failure) {
        VmFrame* f = ctx->topFrame;
        const VmValue r = f->step(f);
        if (r == 0) {
            vmPopFrame(ctx);
        } else if (!vmIsCode(r)) {
            const int e = vmExecObject(ctx, r);
            if (e != 0 && e != VM_PUSHED) failure = e;
        } else if (int(r) != VM_PUSHED) {
            failure = int(r);
        }
    }
    while (failure && ctx->topFrame && ctx->topFrame != base) vmPopFrame(ctx);
    return failure;
}

std::string TraceJob::lastError() const {
    const std::string& m = m_job->messages;
    const size_t at = m.find("Error: ");
    if (at == std::string::npos) return "";
    const size_t end = m.find(';', at);
    // The 7 skips the length of "Error: ", so "Error: typecheck; ..." gives "typecheck". Without a
    // semicolon the rest of the messages is returned.
    return m.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

namespace {

int opStringFile(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1) || !vmIsType(vmArg(ctx, 0), VT_STRING)) return E_typecheck;
    const VmValue f = fileOpenString(ctx, vmStr(vmArg(ctx, 0)), 0);
    if (vmIsCode(f)) return int(f);
    // The string is popped only after the file has opened, so a failure leaves the operand in
    // place.
    vmPop(ctx, 1);
    return vmPush(ctx, f);
}

}  // namespace

void defineStringFile(VmContext* ctx) { vmDefineHostOperator(ctx, "_strfile", opStringFile, 0); }

PathObj* parsePath(VmContext* ctx, const char* text, uint32_t attrs) {
    PathObj* p = pathNewBlank(ctx, 8, A_READ | attrs);
    float cur[2] = {0, 0}, start[2] = {0, 0};
    bool afterMove = false;
    const char* s = text;
    // strtof moves s past the number it reads, which is how the loop advances through the
    // coordinates.
    auto next = [&]() { return std::strtof(s, const_cast<char**>(&s)); };
    while (*s) {
        while (*s == ' ') ++s;
        if (!*s) break;
        const char op = *s++;
        switch (op) {
        case 'M':
            // A new M ends a subpath that is still open; after a close or an end there is nothing
            // to finish.
            if (p->count > 0 && p->kinds[p->count - 1] != SEG_CLOSE && p->kinds[p->count - 1] != SEG_END)
                pathAppendSegment(ctx, p, SEG_END);
            cur[0] = start[0] = next();
            cur[1] = start[1] = next();
            afterMove = true;
            break;
        case 'L': {
            // Every segment stores its own start point, taken from cur, so cur must be updated
            // after each one.
            PathSlot* q = pathAppendSegment(ctx, p, SEG_LINE);
            q->p[0] = cur[0];
            q->p[1] = cur[1];
            cur[0] = q->p[2] = next();
            cur[1] = q->p[3] = next();
            break;
        }
        case 'C': {
            // A curve fills two slots: the start and first control point, then the second control
            // point and the end.
            PathSlot* q = pathAppendSegment(ctx, p, SEG_CURVE);
            q[0].p[0] = cur[0];
            q[0].p[1] = cur[1];
            q[0].p[2] = next();
            q[0].p[3] = next();
            q[1].p[0] = next();
            q[1].p[1] = next();
            cur[0] = q[1].p[2] = next();
            cur[1] = q[1].p[3] = next();
            break;
        }
        case 'Z': {
            PathSlot* q = pathAppendSegment(ctx, p, SEG_CLOSE);
            q->p[0] = cur[0];
            q->p[1] = cur[1];
            q->p[2] = start[0];
            q->p[3] = start[1];
            cur[0] = start[0];
            cur[1] = start[1];
            break;
        }
        default: break;
        }
    }
    (void)afterMove;
    // The box is computed last because it depends on all the segments.
    pathComputeBBox(ctx, p);
    return p;
}

TraceJob* SharedJobTest::job = nullptr;

std::string rows(const ShapeObj* s) { return devRecordShapeText(s); }

std::string traceLines(const std::string& trace, const char* kind) {
    std::string out;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        // A position of 0 from rfind limits the match to the start of the line.
        if (line.rfind(kind, 0) == 0) out += (out.empty() ? "" : "|") + line;
        at = end + 1;
    }
    return out;
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string h;
    for (uint8_t b : bytes) {
        // The high half of the byte comes first, so 0x4f becomes "4f".
        h += kHex[b >> 4];
        h += kHex[b & 15];
    }
    return h;
}

std::string pathText(const PathObj* p) {
    std::string s;
    for (int i = 0; i < p->count; ++i) {
        const float* q = p->slots[i].p;
        switch (p->kinds[i]) {
        case SEG_LINE: s += " L " + num(q[0]) + " " + num(q[1]) + " " + num(q[2]) + " " + num(q[3]); break;
        case SEG_CLOSE: s += " Z " + num(q[0]) + " " + num(q[1]) + " " + num(q[2]) + " " + num(q[3]); break;
        case SEG_END: s += " E"; break;
        case SEG_GLYPH: s += " G"; break;
        case SEG_CURVE: {
            const float* t = p->slots[i + 1].p;
            s += " C " + num(q[0]) + " " + num(q[1]) + " " + num(q[2]) + " " + num(q[3]) + " " + num(t[0]) + " " +
                 num(t[1]) + " " + num(t[2]) + " " + num(t[3]);
            // Steps over the second slot of the curve, which would otherwise be read as a segment
            // of its own.
            ++i;
            break;
        }
        default: break;
        }
    }
    // Each piece begins with a space, so the first one is cut off.
    return s.empty() ? s : s.substr(1);
}

}  // namespace gfxtest
