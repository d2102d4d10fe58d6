// The staged-step convention, SDK-error conversion and the marked-node signals.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices.h"
#include "domadapter.h"
#include "domnode.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

// Pushes a step as an interpreter frame and returns its record filled with zero bytes, so a record
// type must be plain data that is valid when all zero. A failed push gives null and stores the
// frame's code in error if the caller passed one. The other helpers share no state with it: they
// end the process, turn an SDK exception into a return code, or test and signal marked nodes.
void* domPushStep(VmContext* ctx, VmStepProc step, VmControlProc cleanup, size_t recordSize, int* error) {
    VmFrame* f = vmPushFrameNamed(ctx, step, cleanup, 0, SN_OrvoDOMPage, recordSize);
    if (vmFrameFailed(f)) {
        if (error) *error = vmFrameCode(f);
        return nullptr;
    }
    void* record = vmFrameData(f);
    std::memset(record, 0, recordSize);
    if (error) *error = 0;
    return record;
}

void domUnknownStage(const char* function, int line, const char* text) {
    std::fprintf(stderr, "%s:%d - %s\n", function, line, text);
    std::fflush(stderr);
    std::exit(-1);
}

int domConvertSdkError(VmContext* ctx, const IKPLError& error, int code) {
    // Rethrows the exception being handled, so this function must run inside a catch block; with
    // none active, throw ends the program.
    if (isPanic(error)) throw;  // the bridge's caller handles the panic
    const char* text = error.what();
    if (text) osWriteMessage(ctx, text, int32_t(std::strlen(text)));
    osWriteMessage(ctx, "\n", 1);
    return code;
}

bool domNodeHasDeviceMarkFlag(IDOMNode* node) {
    if (!node) return false;
    IDOMNodeFlags* flags = node->getFlags();
    // A node without a flags object counts as unmarked, like a null node.
    return flags && flags->getFlag(11);
}

int domBeginMarkedNode(VmContext* ctx) { return devControl(ctx, 0x20001, nullptr, 0); }

int domEndMarkedNode(VmContext* ctx) { return devControl(ctx, 0x20002, nullptr, 0); }

}  // namespace KPL
