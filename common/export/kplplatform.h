// The platform layer: the operating-system services the SDK uses, behind one
// set of functions (POSIX here).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplstring.h"

// --- Atomics on plain 32-bit counters (the interpreter's reference counts) ---
inline int32_t kplAtomicIncrement(int32_t* counter) noexcept { return __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL); }
inline int32_t kplAtomicDecrement(int32_t* counter) noexcept { return __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL); }
inline int32_t kplAtomicAdd(int32_t* counter, int32_t v) noexcept { return __atomic_add_fetch(counter, v, __ATOMIC_ACQ_REL); }
inline int32_t kplAtomicExchange(int32_t* target, int32_t v) noexcept { return __atomic_exchange_n(target, v, __ATOMIC_ACQ_REL); }
// Stores desired when *target equals expected; returns the value seen before.
inline int32_t kplAtomicCompareExchange(int32_t* target, int32_t desired, int32_t expected) noexcept {
    __atomic_compare_exchange_n(target, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return expected;
}
inline int64_t kplAtomicIncrement64(int64_t* counter) noexcept { return __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL); }
inline int64_t kplAtomicDecrement64(int64_t* counter) noexcept { return __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL); }

// --- Environment ----------------------------------------------------------
// The value, empty when unset. (Values are not length-limited here.)
KPL::KPLSysString kplGetEnv(const char* name);
// True when the variable is set, not empty and wholly a base-10 integer
// (leading white space and a sign allowed); the value is then stored.
bool kplGetEnvInt(const char* name, int& value);
// True when the variable is set (whatever its value).
bool kplIsEnvSet(const char* name);

// --- Processors and time --------------------------------------------------
int kplGetProcessorCount() noexcept;  // the CPUs the process may run on; computed once, kept
uint64_t kplGetPerformanceCounter() noexcept;  // monotonic
uint64_t kplGetPerformanceFrequency() noexcept;  // counts per second
double kplGetElapsedSeconds(uint64_t startCounter) noexcept;
void kplSleep(uint32_t milliseconds) noexcept;

// --- Files and directories (UTF-8 paths) ----------------------------------
bool kplFileExists(const char* path);
bool kplDirectoryExists(const char* path);
// Creates the directory and its parents; true when it exists afterwards.
bool kplCreateDirectories(const char* path);
// Absolute form; error 11 when it cannot be resolved; empty for an empty path.
KPL::KPLSysString kplGetFullPath(const char* path);
// TMPDIR, else /tmp; no trailing slash.
KPL::KPLSysString kplGetTempDirectory();
// XDG_CACHE_HOME, else $HOME/.cache; error 2 when neither can be found.
KPL::KPLSysString kplGetCacheDirectory();
// The per-user application-data directory: XDG_DATA_HOME, else $HOME/.local/share, with a
// trailing slash; error 2 when neither can be found.
KPL::KPLSysString kplGetAppDataDirectory();
bool kplDeleteFile(const char* path);

// --- Dynamic libraries ----------------------------------------------------
using KPLLibrary = void*;
KPLLibrary kplOpenLibrary(const char* name) noexcept;  // null when it cannot be loaded
bool kplCloseLibrary(KPLLibrary library) noexcept;
void* kplGetProcAddress(KPLLibrary library, const char* symbol) noexcept;

// --- Virtual memory -------------------------------------------------------
void* kplReserveMemory(size_t bytes) noexcept;  // address space only; null on failure
bool kplCommitMemory(void* address, size_t bytes) noexcept;
bool kplDecommitMemory(void* address, size_t bytes) noexcept;
bool kplReleaseMemory(void* address, size_t bytes) noexcept;
size_t kplGetPageSize() noexcept;

// --- Random numbers and UUIDs ---------------------------------------------
// Secure random bytes; false when the system source fails.
bool kplRandomBytes(void* buffer, size_t length) noexcept;
// A random 32-bit value; falls back to rand() after the warning "rand_s() failed!".
uint32_t kplRandom() noexcept;
// A version-4 UUID in memory order; 0 on success.
int kplCreateUuid(unsigned char uuid[16]) noexcept;

// --- Semaphores -----------------------------------------------------------
struct KPLSemaphoreRec;
using KPLSemaphore = KPLSemaphoreRec*;
// Initial count 0, maximum 2,147,483,647.
bool kplCreateSemaphore(KPLSemaphore& handle) noexcept;
bool kplSignalSemaphore(KPLSemaphore handle) noexcept;
bool kplWaitSemaphore(KPLSemaphore handle) noexcept;
// Waits at most the time-out; false when the wait fails, `signalled` set when a count was taken.
bool kplTimedWaitSemaphore(KPLSemaphore handle, uint32_t milliseconds, bool& signalled) noexcept;
// Wakes every waiter and waits for them to leave before freeing; nulls the
// handle. A thread that has not entered its wait yet must not wait afterwards.
void kplDestroySemaphore(KPLSemaphore& handle) noexcept;
// The number of threads inside a wait on the semaphore (for diagnostics).
int kplGetSemaphoreWaiterCount(KPLSemaphore handle) noexcept;

// --- Events ---------------------------------------------------------------
struct KPLEventRec;
using KPLEvent = KPLEventRec*;
bool kplCreateEvent(KPLEvent& handle, bool manualReset, bool initialState) noexcept;
bool kplSetEvent(KPLEvent handle) noexcept;
bool kplResetEvent(KPLEvent handle) noexcept;
// False when the wait fails (the event is destroyed meanwhile).
bool kplWaitEvent(KPLEvent handle) noexcept;
// Returns 0 when signalled, 1 on time-out, -1 on failure.
int kplTimedWaitEvent(KPLEvent handle, uint32_t milliseconds) noexcept;
// Wakes every waiter (their waits fail) and waits for them to leave before
// freeing; nulls the handle. A thread that has not entered its wait yet must
// not wait afterwards.
void kplDestroyEvent(KPLEvent& handle) noexcept;
// The number of threads inside a wait on the event (for diagnostics).
int kplGetEventWaiterCount(KPLEvent handle) noexcept;
inline constexpr uint32_t kKplWaitForever = 0xFFFFFFFFu;
// Waits until any (all false) or every (all true) event of the array is
// signalled, at most the time-out (kKplWaitForever: no limit). Auto-reset
// events that satisfy the wait are reset; for "any" the index of the one
// taken is stored (the lowest signalled). 0 satisfied, 1 time-out, -1 failure.
// The events must not be destroyed while a wait on them runs.
int kplWaitEvents(KPLEvent* events, int count, bool all, uint32_t milliseconds, int* index) noexcept;

// --- Threads and thread-local storage ---------------------------------------
struct KPLThreadRec;
using KPLThread = KPLThreadRec*;
using KPLThreadProc = void (*)(void* arg);
bool kplCreateThread(KPLThread& handle, KPLThreadProc proc, void* arg) noexcept;
bool kplJoinThread(KPLThread& handle) noexcept;  // waits and frees; nulls the handle
// A thread whose routine returns its exit code (0 for kplCreateThread threads).
using KPLThreadProcRC = int (*)(void* arg);
bool kplCreateThreadRC(KPLThread& handle, KPLThreadProcRC proc, void* arg) noexcept;
// Waits for the thread, stores its exit code, frees the handle and nulls it.
bool kplJoinThreadRC(KPLThread& handle, int& exitCode) noexcept;
// Ends the calling thread with the exit code. Only for threads made by
// kplCreateThread or kplCreateThreadRC, from code that lets exceptions pass.
[[noreturn]] void kplExitThread(int exitCode);
// Lets the thread run on by itself and frees the handle; nulls it.
bool kplDetachThread(KPLThread& handle) noexcept;
// True when the handle is the calling thread's own.
bool kplIsCurrentThread(KPLThread handle) noexcept;
uint64_t kplGetCurrentThreadId() noexcept;

using KPLTlsKey = uint32_t;
bool kplTlsAlloc(KPLTlsKey& key) noexcept;
void* kplTlsGet(KPLTlsKey key) noexcept;
bool kplTlsSet(KPLTlsKey key, void* value) noexcept;
bool kplTlsFree(KPLTlsKey key) noexcept;

// --- Per-thread message queues ---------------------------------------------
// A thread owns at most one queue; messages are a code and a pointer.
bool kplCreateMessageQueue() noexcept;   // for the calling thread (true when it has one)
void kplDestroyMessageQueue() noexcept;  // the calling thread's; pending messages are dropped
// False when the thread has no queue.
bool kplPostThreadMessage(uint64_t threadId, uint32_t code, void* param) noexcept;
// Waits for the oldest message whose code lies in [low, high]; false when the
// calling thread has no queue.
bool kplGetThreadMessage(uint32_t low, uint32_t high, uint32_t& code, void*& param) noexcept;

// --- Process times ------------------------------------------------------------
// User and system processor time of the process, in microseconds.
bool kplGetProcessTimes(uint64_t& userMicroseconds, uint64_t& systemMicroseconds) noexcept;

// --- Locked whole-file access -------------------------------------------------
// Read or write a whole file under an exclusive lock (waits for the lock).
bool kplReadFileLocked(const char* path, KPL::KPLSysString& content);
bool kplWriteFileLocked(const char* path, const void* data, size_t length);
