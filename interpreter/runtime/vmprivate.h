// Internal helpers shared by the files of the runtime (not for other subsystems).
#pragma once

#include <string>
#include <vector>

#include "vmcore.h"
#include "vmimage.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define VM_IS_POISONED(p, n) (__asan_region_is_poisoned((void*)(p), (n)) != nullptr)
#else
#define VM_IS_POISONED(p, n) false
#define VM_POISON(p, n) ((void)(p), (void)(n))
#define VM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

inline constexpr size_t kVmPage = 65536;
inline constexpr size_t kVmPageHeader = 32;

// The reservation a context allocates from (its own or its family's).
VmSegReservation* vmReservationOf(VmContext* ctx);
// The allocation lock of a context (none in the ordinary case).
VmLockRecord* vmAllocLockOf(VmContext* ctx);
// The lock of segment allocation: the first lock of the context's shared lock set.
VmLockRecord* vmSegLockOf(VmContext* ctx);
// A save's record of a pool; the live pool keeps only its free block at the frontier.
void vmSnapshotPool(VmContext* ctx, VmPool* live, VmPool* snapshot);
// Process-wide state.
struct VmProcess {
    int initialised;
    VmInitParams params;
    VmContext* processContext;
    VmLockRecord* processLock;
    VmLockRecord* contextListLock;
    VmLockRecord* deviceListLock;
    VmLockRecord* allocLock;
    VmContext* contexts;
    int32_t contextCount;
    int32_t contextCounter;
    int64_t leakedBlocks;
    // Single-context mode: the process copy of the first context's device list.
    IODevice* deviceList;
    // Single-context mode: the set-up callback and user data of the first
    // context, with which its worker contexts are made.
    VmContext* master;
    VmSetupCallback masterSetup;
    void* masterUserData;
};
// A worker context of the master: made with the master's set-up callback and
// user data in single-context mode.
VmContext* vmCreateWorkerContext(VmContext* master);
VmProcess& vmProcess();

// Calls into the subsystems built elsewhere (defaults do nothing).
#include "vmsubsystems.h"

// Operand-stack slot access
#define VM_NEED(ctx, n)                           \
    do {                                          \
        if (!vmHas((ctx), (n))) return E_stackunderflow; \
    } while (0)

// Operator-only bodies of loops (executable arrays flagged by bind): the loop
// step pushes one "@arrayexec" frame and runs the iterations itself, each by
// re-arming that frame over the body and calling its step, which answers 0
// when the body ran to its end.
bool vmIsOperatorBody(VmValue v);
VmFrame* vmPushOperatorBody(VmContext* ctx);
VmValue vmRunOperatorBody(VmFrame* bodyFrame, VmValue body);

// The data of a frame that executes a file (FR_FILE): the file, the scanner's
// state, the last token returned for execution, and the literal copy of an
// executable file that currentfile gives (made once, kept with the frame).
struct VmFileExecData {
    VmValue file;
    uint16_t procDepth;
    uint16_t spare;
    int32_t resume;
    VmValue kept;
    VmValue literal;
};
// The topmost frame executing a file, or null.
VmFrame* currentFileFrame(VmContext* ctx);

// Procedures of the internal unpacking operators: an operator object carries
// the key of its target string (unpack) or the target string (readsbline).
VmOpProc vmUnpackOperatorProc();
VmOpProc vmReadsblineOperatorProc();
// The operator objects themselves, made in the current VM (an error code in the
// word on failure): "_unpack_" over the key of its string, "Apply",
// "##_readsbline_##" owning its line string, and "_rdstr_", which makes n + 1
// line readers of (3w + 1) / 2 bytes from its operands w n.
VmValue vmUnpackOperator(VmContext* ctx, VmValue key);
VmValue vmApplyOperator(VmContext* ctx);
VmValue vmReadsblineOperator(VmContext* ctx, VmValue target);
VmValue vmRdstrOperator(VmContext* ctx);

// The job server's start-job password line ("\n<hex>", or "\n0" without a
// password) in the pieces it is sent in, none over 254 characters.
std::vector<std::string> vmJobServerPieces(const uint8_t* password, int32_t length);
