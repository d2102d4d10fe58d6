// The embedding interface through which the interpreter bridge starts the
// interpreter, creates contexts, starts jobs, feeds them input and ends them.
#pragma once

#include "vmcontext.h"

// Once per process; 0, or 250 for a null record, a setting out of range or a second call.
int vmInitialise(const VmInitParams* params);
// Null when not initialised or when memory runs out.
VmContext* vmCreateContext(VmContext* parent, VmSetupCallback setup, void* userData);
VmConfig* vmDefaultConfig(VmSetupCallback setup, VmConfig* cfg, void* userData);
int vmAttachThread(VmContext* ctx);
// 0 when a job was started, -1 otherwise.
int vmStart(VmContext* ctx, const IODevice* devices);
void vmSendInput(VmContext* ctx, const char* text, int32_t length);
void vmEndInput(VmContext* ctx);
void vmSetInterrupt(VmContext* ctx, uint32_t code);
// Ends the job; destroys the context (the variable becomes null) or, with
// reset, rebuilds it and starts a new job with the device list.
int vmDestroyContext(VmContext** ctx, int reset, int release, const IODevice* devices);
int vmShutdown();
int vmJobRunning(VmContext* ctx);
void vmRunJob(VmContext* ctx);
// The job context: built for the start-up command (null on failure), entered
// before each run of the loop, destroyed when the job ends.
VmContext* vmCreateJobContext(VmContext* ctx, const char* command);
void vmEnterJob(VmContext* ctx);
void vmDestroyJobContext(VmContext* ctx);
void vmSetHostState(VmContext* ctx, int state);
int vmDefineHostOperator(VmContext* ctx, const char* name, int (*proc)(VmContext*, VmOperator*), VmValue attached);
int vmUndefineHostOperator(VmContext* ctx, const char* name);

// Host states reported through stateHook.
enum VmHostState : int { HS_STARTED = 0, HS_WAITING = 2, HS_RUNNING = 3, HS_ENDED = 7, HS_STOPPED = 8 };
// Loop states of a context.
enum VmLoopState : int { LS_RUNNING = 0, LS_NOJOB = 1, LS_FATAL = 2, LS_INPUT = 3, LS_PROCESS = 4 };

// Process-wide settings (thread mode stays 0 in this build).
int parWorkerCount();
int parPoolThreadCount();
int parBandCount();
int parSingleBandMode();
int parSetSingleBandMode(int value);
// Refused (250) in single-band mode.
int parSetBandCount(int n);
int parApplyProcessorCount(int processors);
