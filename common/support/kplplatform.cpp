// POSIX implementation of the platform layer.
#include "kplplatform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "kplerror.h"
#include "kpllock.h"

// --- Environment ------------------------------------------------------------

KPL::KPLSysString kplGetEnv(const char* name) {
    // A null name, an unset variable and an empty one all give an empty string; kplIsEnvSet tells
    // unset from empty.
    if (!name) return KPL::KPLSysString();
    const char* v = std::getenv(name);
    return v ? KPL::KPLSysString(v) : KPL::KPLSysString();
}

bool kplIsEnvSet(const char* name) { return name && std::getenv(name) != nullptr; }

// value is written on success alone, so a caller can preload its default.
bool kplGetEnvInt(const char* name, int& value) {
    if (!name) return false;
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for a new one.
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a number that fits an int: "12" passes, "12x" and "3000000000" do
    // not.
    if (end == v || *end != 0 || errno == ERANGE || n < INT_MIN || n > INT_MAX) return false;
    value = int(n);
    return true;
}

// --- Processors and time ------------------------------------------------------

int kplGetProcessorCount() noexcept {
    // The CPUs this process may run on: a process pinned to a few of the
    // machine's cores sizes its pools to them, not to the machine.
    static const int count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            const int n = CPU_COUNT(&set);
            if (n > 0) return n;
        }
        // Used when the affinity call fails or reports no CPUs; the result is at least 1.
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? int(n) : 1;
    }();
    // Counted once, on the first call; a later change of affinity is not seen.
    return count;
}

// Nanoseconds from a clock that does not jump when the system time is set. The starting point is
// arbitrary, so differences are what count.
uint64_t kplGetPerformanceCounter() noexcept {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint64_t kplGetPerformanceFrequency() noexcept { return 1000000000ull; }

double kplGetElapsedSeconds(uint64_t start) noexcept {
    // start must come from kplGetPerformanceCounter: a difference of 2500000000 gives 2.5.
    return double(kplGetPerformanceCounter() - start) / double(kplGetPerformanceFrequency());
}

void kplSleep(uint32_t ms) noexcept {
    // Zero gives up the rest of the time slice instead of sleeping.
    if (ms == 0)
        sched_yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace KPL {
void kplYield() noexcept { sched_yield(); }
}  // namespace KPL

// --- Files and directories ------------------------------------------------------

bool kplFileExists(const char* path) {
    struct stat st;
    // Anything that exists and is not a directory counts, devices included. stat follows symbolic
    // links, so a dangling link gives false.
    return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool kplDirectoryExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool kplCreateDirectories(const char* path) {
    if (!path || !*path) return false;
    std::string p(path);
    // Starts at 1 so that a leading slash is not taken for an empty part. "/a/b" creates "/a" and
    // then "/a/b".
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            // A part that already exists is fine, also when another process has just made it. New
            // directories are open to the owner alone.
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST is also reported when a plain file has that name, so the result is checked once more.
    return kplDirectoryExists(path);
}

KPL::KPLSysString kplGetFullPath(const char* path) {
    if (!path || !*path) return KPL::KPLSysString();
    if (!KPL::isValidUTF8(path, std::strlen(path)))
        KPL::throwKPLError(KPL::KPL_ERR_INVALID_UNICODE, "common\\support\\kplplatform", __LINE__);
    std::string abs;
    if (path[0] == '/') {
        abs = path;
    } else {
        char cwd[PATH_MAX];
        // A relative path depends on the current directory at the time of the call.
        if (!getcwd(cwd, sizeof(cwd))) KPL::throwKPLError(KPL::KPL_ERR_IO, "common\\support\\kplplatform", __LINE__);
        abs = cwd;
        abs += '/';
        abs += path;
    }
    // Normalise "." and ".." lexically (the file need not exist).
    std::string out;
    size_t i = 0;
    while (i < abs.size()) {
        size_t j = abs.find('/', i);
        if (j == std::string::npos) j = abs.size();
        std::string part = abs.substr(i, j - i);
        // Empty parts come from doubled or trailing slashes and are dropped like ".".
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // Cuts the last part off: "/a/b/../c" becomes "/a/c". At the root there is nothing to
            // cut, so ".." stays there.
            size_t k = out.rfind('/');
            out.erase(k == std::string::npos ? 0 : k);
        } else {
            out += '/';
            out += part;
        }
        i = j + 1;
    }
    // Each part is written with its slash in front, so the root alone leaves nothing.
    if (out.empty()) out = "/";
    return KPL::KPLSysString(out.data(), out.size());
}

namespace {
// Keeps a lone "/", which would otherwise become an empty path.
KPL::KPLSysString trimSlash(KPL::KPLSysString s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

KPL::KPLSysString kplGetTempDirectory() {
    KPL::KPLSysString t = kplGetEnv("TMPDIR");
    if (t.empty()) t = "/tmp";
    return trimSlash(t);
}

KPL::KPLSysString kplGetCacheDirectory() {
    KPL::KPLSysString c = kplGetEnv("XDG_CACHE_HOME");
    // XDG_CACHE_HOME is used as it is; "/.cache" is added to HOME alone. With neither set there is
    // no fallback and an error is raised.
    if (!c.empty()) return trimSlash(c);
    KPL::KPLSysString h = kplGetEnv("HOME");
    if (h.empty()) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "common\\support\\kplplatform", __LINE__);
    return trimSlash(h) + "/.cache";
}

KPL::KPLSysString kplGetAppDataDirectory() {
    KPL::KPLSysString d = kplGetEnv("XDG_DATA_HOME");
    if (d.empty()) {
        KPL::KPLSysString h = kplGetEnv("HOME");
        if (h.empty()) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "common\\support\\kplplatform", __LINE__);
        d = trimSlash(h) + "/.local/share";
    }
    // This path ends in a slash, unlike the temp and cache paths, so callers can append a name
    // directly.
    if (d.back() != '/') d += '/';
    return d;
}

bool kplDeleteFile(const char* path) { return path && unlink(path) == 0; }

// --- Dynamic libraries --------------------------------------------------------

KPLLibrary kplOpenLibrary(const char* name) noexcept {
    if (!name) return nullptr;
    if (!KPL::isValidUTF8(name, std::strlen(name)))
        KPL::reportWarning("kplOpenLibrary", "Could not convert UTF8 %s to wide string!\n", name);
    // RTLD_NOW makes a library with unresolved symbols fail here rather than at a later call.
    // RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

bool kplCloseLibrary(KPLLibrary library) noexcept { return library && dlclose(library) == 0; }

void* kplGetProcAddress(KPLLibrary library, const char* symbol) noexcept {
    return library && symbol ? dlsym(library, symbol) : nullptr;
}

// --- Virtual memory ---------------------------------------------------------------

void* kplReserveMemory(size_t bytes) noexcept {
    // Claims address space alone: touching it faults until kplCommitMemory opens the pages.
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool kplCommitMemory(void* address, size_t bytes) noexcept {
    // The address must lie on a page boundary; see kplGetPageSize.
    return mprotect(address, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool kplDecommitMemory(void* address, size_t bytes) noexcept {
    // Drops the contents first and then closes the pages. A range from kplReserveMemory reads as
    // zeros when it is committed again.
    return madvise(address, bytes, MADV_DONTNEED) == 0 && mprotect(address, bytes, PROT_NONE) == 0;
}

bool kplReleaseMemory(void* address, size_t bytes) noexcept { return munmap(address, bytes) == 0; }

size_t kplGetPageSize() noexcept {
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

// --- Random numbers and UUIDs -------------------------------------------------------

bool kplRandomBytes(void* buffer, size_t length) noexcept {
    unsigned char* p = static_cast<unsigned char*>(buffer);
    while (length) {
        // May return fewer bytes than asked for, hence the loop; an interrupted call is simply
        // repeated.
        ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return true;
}

uint32_t kplRandom() noexcept {
    uint32_t v;
    if (kplRandomBytes(&v, sizeof(v))) return v;
    KPL::reportWarningMessage("kplRandom", "rand_s() failed!");
    return uint32_t(std::rand());
}

int kplCreateUuid(unsigned char uuid[16]) noexcept {
    if (!kplRandomBytes(uuid, 16)) return -1;
    // Keeps the low four bits and sets the high four to 4: 0xAB becomes 0x4B.
    uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x40);  // version 4
    // Sets the top two bits to binary 10: 0xFF becomes 0xBF.
    uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return 0;
}

// --- Semaphores ------------------------------------------------------------------------

struct KPLSemaphoreRec {
    std::mutex m;
    // Wakes threads that wait for a count or for the closing flag.
    std::condition_variable cv;
    // Wakes the destroyer once the last waiter has left.
    std::condition_variable leftCv;
    int64_t count = 0;
    // Threads inside a wait call. The record must not be deleted while this is above zero.
    int waiters = 0;
    bool closing = false;
};

bool kplCreateSemaphore(KPLSemaphore& handle) noexcept {
    handle = new (std::nothrow) KPLSemaphoreRec;
    return handle != nullptr;
}

bool kplSignalSemaphore(KPLSemaphore h) noexcept {
    if (!h) return false;
    std::lock_guard<std::mutex> g(h->m);
    // Refuses to count past the largest 32-bit signed value and reports failure instead.
    if (h->count >= 0x7FFFFFFF) return false;
    ++h->count;
    h->cv.notify_one();
    return true;
}

namespace {
// Called with the lock held; leaves the waiter count balanced.
void leaveWaiter(KPLSemaphore h) {
    // The last waiter out of a closing semaphore lets kplDestroySemaphore go on.
    if (--h->waiters == 0 && h->closing) h->leftCv.notify_all();
}
}  // namespace

bool kplWaitSemaphore(KPLSemaphore h) noexcept {
    if (!h) return false;
    std::unique_lock<std::mutex> l(h->m);
    ++h->waiters;
    // The condition is checked again after each wake-up, so a spurious one does no harm.
    h->cv.wait(l, [h] { return h->count > 0 || h->closing; });
    bool taken = false;
    // A count still there is taken even while closing; false means that the semaphore closed with
    // none left.
    if (h->count > 0) {
        --h->count;
        taken = true;
    }
    leaveWaiter(h);
    return taken;
}

bool kplTimedWaitSemaphore(KPLSemaphore h, uint32_t ms, bool& signalled) noexcept {
    signalled = false;
    if (!h) return false;
    std::unique_lock<std::mutex> l(h->m);
    ++h->waiters;
    h->cv.wait_for(l, std::chrono::milliseconds(ms), [h] { return h->count > 0 || h->closing; });
    if (h->count > 0) {
        --h->count;
        signalled = true;
    }
    bool closing = h->closing;
    leaveWaiter(h);
    // A time-out is not a failure: it returns true with signalled false. False means a null
    // handle, or closing with no count taken.
    return !closing || signalled;
}

int kplGetSemaphoreWaiterCount(KPLSemaphore h) noexcept {
    if (!h) return 0;
    std::lock_guard<std::mutex> g(h->m);
    return h->waiters;
}

void kplDestroySemaphore(KPLSemaphore& handle) noexcept {
    KPLSemaphore h = handle;
    if (!h) return;
    // Clears the caller's handle before waiting. This does not protect copies of the handle, which
    // must not be used for new calls from here on.
    handle = nullptr;
    {
        std::unique_lock<std::mutex> l(h->m);
        h->closing = true;
        h->cv.notify_all();
        // Waiting releases the lock, which lets the woken threads get out of their wait calls.
        h->leftCv.wait(l, [h] { return h->waiters == 0; });
    }
    // Comes after the inner block, so the mutex is unlocked before it is destroyed.
    delete h;
}

// --- Events -------------------------------------------------------------------------------

namespace {
// A wait on several events: the events it watches wake it through this.
struct KPLEventWatcher {
    std::mutex m;
    std::condition_variable cv;
    // Goes up by one for each set of a watched event. A waiter compares it with the value it saw
    // earlier, so a set between its check and its sleep is not lost.
    uint64_t generation = 0;
};
}  // namespace

struct KPLEventRec {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable leftCv;
    // A manual event stays set until kplResetEvent; otherwise a successful wait clears it.
    bool manual = false;
    bool state = false;
    int waiters = 0;
    bool closing = false;
    // Borrowed pointers to watchers on the stacks of threads in kplWaitEvents, guarded by m.
    std::vector<KPLEventWatcher*> watchers;
};

bool kplCreateEvent(KPLEvent& handle, bool manualReset, bool initialState) noexcept {
    handle = new (std::nothrow) KPLEventRec;
    if (!handle) return false;
    handle->manual = manualReset;
    handle->state = initialState;
    return true;
}

bool kplSetEvent(KPLEvent h) noexcept {
    if (!h) return false;
    std::lock_guard<std::mutex> g(h->m);
    h->state = true;
    // A manual event lets all waiters through. An automatic one lets a single waiter through, so
    // waking more would be wasted.
    if (h->manual)
        h->cv.notify_all();
    else
        h->cv.notify_one();
    for (KPLEventWatcher* w : h->watchers) {
        // The event's lock is held while the watcher's is taken. kplWaitEvents does not take an
        // event's lock while holding its watcher's, which rules out a deadlock between the two.
        std::lock_guard<std::mutex> wg(w->m);
        ++w->generation;
        w->cv.notify_all();
    }
    return true;
}

bool kplResetEvent(KPLEvent h) noexcept {
    if (!h) return false;
    std::lock_guard<std::mutex> g(h->m);
    h->state = false;
    return true;
}

namespace {
// Called with the lock held: 0 when the event was taken, 1 on time-out, -1
// when the event is being destroyed.
int leaveEventWait(KPLEvent h, bool signalled) {
    int result = 1;
    // Closing wins over a set event, unlike the semaphore, where a count left over is still handed
    // out.
    if (h->closing) {
        result = -1;
    } else if (signalled) {
        // An automatic event is used up here, under the same lock, so one set satisfies one
        // waiter.
        if (!h->manual) h->state = false;
        result = 0;
    }
    if (--h->waiters == 0 && h->closing) h->leftCv.notify_all();
    return result;
}
}  // namespace

bool kplWaitEvent(KPLEvent h) noexcept {
    if (!h) return false;
    std::unique_lock<std::mutex> l(h->m);
    ++h->waiters;
    h->cv.wait(l, [h] { return h->state || h->closing; });
    // There is no time-out here, so the wait ended by a set or by closing; leaveEventWait tells
    // them apart.
    return leaveEventWait(h, true) == 0;
}

// Returns 0 when the event was taken, 1 on time-out, and -1 for a null handle or an event being
// destroyed.
int kplTimedWaitEvent(KPLEvent h, uint32_t ms) noexcept {
    if (!h) return -1;
    std::unique_lock<std::mutex> l(h->m);
    ++h->waiters;
    const bool woken = h->cv.wait_for(l, std::chrono::milliseconds(ms), [h] { return h->state || h->closing; });
    return leaveEventWait(h, woken);
}

int kplGetEventWaiterCount(KPLEvent h) noexcept {
    if (!h) return 0;
    std::lock_guard<std::mutex> g(h->m);
    return h->waiters;
}

void kplDestroyEvent(KPLEvent& handle) noexcept {
    KPLEvent h = handle;
    if (!h) return;
    handle = nullptr;
    {
        std::unique_lock<std::mutex> l(h->m);
        h->closing = true;
        h->cv.notify_all();
        h->leftCv.wait(l, [h] { return h->waiters == 0; });
    }
    delete h;
}

namespace {
// Takes the wait when it is satisfied now; events are locked in address order.
bool takeEvents(KPLEvent* events, int count, bool all, int* index) {
    if (!all) {
        // With several events set, the lowest index wins and the others stay set.
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> g(events[i]->m);
            if (events[i]->state) {
                if (!events[i]->manual) events[i]->state = false;
                if (index) *index = i;
                return true;
            }
        }
        return false;
    }
    std::vector<KPLEvent> order(events, events + count);
    std::sort(order.begin(), order.end());
    // The same event may be listed twice, and locking its mutex twice from one thread is
    // undefined.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    // A common order keeps two threads waiting on overlapping sets from blocking each other. All
    // locks are held at once so that the check and the reset below act as one step.
    for (KPLEvent e : order) e->m.lock();
    bool ok = true;
    // Nothing is reset unless all events are set, so a failed try uses up no event. index is not
    // written in this mode.
    for (KPLEvent e : order) ok = ok && e->state;
    if (ok)
        for (KPLEvent e : order)
            if (!e->manual) e->state = false;
    for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->m.unlock();
    return ok;
}
}  // namespace

// Returns 0 when satisfied, 1 on time-out and -1 on bad arguments or an exception. With all false,
// index receives the position of the event taken.
int kplWaitEvents(KPLEvent* events, int count, bool all, uint32_t ms, int* index) noexcept {
    if (!events || count <= 0) return -1;
    for (int i = 0; i < count; ++i)
        if (!events[i]) return -1;
    try {
        KPLEventWatcher w;
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> g(events[i]->m);
            // The watcher is registered before the first check, so a set that comes after the
            // check is noticed.
            events[i]->watchers.push_back(&w);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int result = 1;
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard<std::mutex> g(w.m);
                // Read before the events are tested. If one is set after the test, the generation
                // differs from this value and the wait below returns at once.
                seen = w.generation;
            }
            // A wake-up is just a hint: another thread may have taken the event first, and then
            // the loop waits again.
            if (takeEvents(events, count, all, index)) {
                result = 0;
                break;
            }
            std::unique_lock<std::mutex> l(w.m);
            auto changed = [&] { return w.generation != seen; };
            // The deadline is fixed before the loop, so repeated wake-ups do not lengthen the
            // total wait.
            if (ms == kKplWaitForever)
                w.cv.wait(l, changed);
            else if (!w.cv.wait_until(l, deadline, changed))
                break;
        }
        // The watcher lives on this stack and must be off each list before returning. An event
        // listed twice was registered twice, and each pass removes one entry.
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> g(events[i]->m);
            auto& v = events[i]->watchers;
            auto it = std::find(v.begin(), v.end(), &w);
            if (it != v.end()) v.erase(it);
        }
        return result;
    } catch (...) {
        return -1;
    }
}

// --- Threads and TLS ------------------------------------------------------------------------

struct KPLThreadRec {
    std::thread t;
    // Shared with the thread's routine: a detached thread may outlive the record.
    std::shared_ptr<int> exitCode;
};

namespace {
// Thrown by kplExitThread and caught in startThread, which stores the code as the thread's result.
struct KPLThreadExitSignal {
    int code;
};

// Runs body on a new thread and keeps its result for kplJoinThreadRC. On failure the handle is
// null and no thread runs.
template <typename Body>
bool startThread(KPLThread& handle, Body body) noexcept {
    handle = nullptr;
    try {
        auto* rec = new KPLThreadRec;
        try {
            rec->exitCode = std::make_shared<int>(0);
            std::shared_ptr<int> code = rec->exitCode;
            // The lambda holds its own reference to the exit code, so it does not touch the
            // record. An exception other than the exit signal ends the process, as with any
            // std::thread.
            rec->t = std::thread([code, body] {
                try {
                    *code = body();
                } catch (const KPLThreadExitSignal& e) {
                    *code = e.code;
                }
            });
        } catch (...) {
            delete rec;
            return false;
        }
        handle = rec;
        return true;
    } catch (...) {
        return false;
    }
}
}  // namespace

bool kplCreateThread(KPLThread& handle, KPLThreadProc proc, void* arg) noexcept {
    handle = nullptr;
    if (!proc) return false;
    // Wraps a routine without a result so that its exit code is 0 unless kplExitThread sets
    // another.
    return startThread(handle, [proc, arg] {
        proc(arg);
        return 0;
    });
}

bool kplCreateThreadRC(KPLThread& handle, KPLThreadProcRC proc, void* arg) noexcept {
    handle = nullptr;
    if (!proc) return false;
    return startThread(handle, [proc, arg] { return proc(arg); });
}

bool kplJoinThreadRC(KPLThread& handle, int& exitCode) noexcept {
    if (!handle) return false;
    if (handle->t.joinable()) {
        try {
            handle->t.join();
        } catch (...) {
            // The handle stays valid when the join fails, for example when a thread tries to join
            // itself.
            return false;
        }
    }
    // Read after the join, when the thread can no longer write it, and before the record is
    // deleted.
    exitCode = handle->exitCode ? *handle->exitCode : 0;
    delete handle;
    handle = nullptr;
    return true;
}

// Leaves by an exception, so destructors on the thread's stack run. Use it just on threads started
// here, and let the signal pass through any catch-all handler on the way.
void kplExitThread(int exitCode) { throw KPLThreadExitSignal{exitCode}; }

bool kplJoinThread(KPLThread& handle) noexcept {
    if (!handle) return false;
    if (handle->t.joinable()) {
        try {
            handle->t.join();
        } catch (...) {
            return false;
        }
    }
    delete handle;
    handle = nullptr;
    return true;
}

bool kplDetachThread(KPLThread& handle) noexcept {
    if (!handle) return false;
    bool ok = true;
    if (handle->t.joinable()) {
        try {
            handle->t.detach();
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) return false;
    // The thread runs on without the record; its exit code can no longer be fetched.
    delete handle;
    handle = nullptr;
    return true;
}

bool kplIsCurrentThread(KPLThread handle) noexcept {
    return handle && handle->t.get_id() == std::this_thread::get_id();
}

uint64_t kplGetCurrentThreadId() noexcept { return uint64_t(pthread_self()); }

bool kplTlsAlloc(KPLTlsKey& key) noexcept {
    pthread_key_t k;
    // No destructor is registered, so a value still set when its thread ends is not freed.
    if (pthread_key_create(&k, nullptr) != 0) return false;
    key = KPLTlsKey(k);
    return true;
}

void* kplTlsGet(KPLTlsKey key) noexcept { return pthread_getspecific(pthread_key_t(key)); }

bool kplTlsSet(KPLTlsKey key, void* value) noexcept { return pthread_setspecific(pthread_key_t(key), value) == 0; }

bool kplTlsFree(KPLTlsKey key) noexcept { return pthread_key_delete(pthread_key_t(key)) == 0; }

// --- Per-thread message queues ----------------------------------------------------------------

namespace {
struct KPLMessageQueue {
    std::mutex m;
    std::condition_variable cv;
    // Pairs of code and parameter, oldest first.
    std::deque<std::pair<uint32_t, void*>> messages;
};

// Queues by thread id; posting and creation are rare, so one lock serves.
std::mutex& queueRegistryLock() {
    static std::mutex m;
    return m;
}
std::unordered_map<uint64_t, KPLMessageQueue*>& queueRegistry() {
    static std::unordered_map<uint64_t, KPLMessageQueue*> map;
    return map;
}
// The calling thread's own queue, which lets it read messages without going through the registry.
thread_local KPLMessageQueue* t_queue = nullptr;
}  // namespace

bool kplCreateMessageQueue() noexcept {
    // A second call on the same thread keeps the queue and its messages.
    if (t_queue) return true;
    try {
        auto* q = new KPLMessageQueue;
        std::lock_guard<std::mutex> g(queueRegistryLock());
        queueRegistry()[kplGetCurrentThreadId()] = q;
        t_queue = q;
        return true;
    } catch (...) {
        return false;
    }
}

void kplDestroyMessageQueue() noexcept {
    if (!t_queue) return;
    {
        std::lock_guard<std::mutex> g(queueRegistryLock());
        // Taken out of the registry before it is deleted. Posters hold the registry lock while
        // they use a queue, so none can still be in it afterwards.
        queueRegistry().erase(kplGetCurrentThreadId());
    }
    delete t_queue;
    t_queue = nullptr;
}

bool kplPostThreadMessage(uint64_t threadId, uint32_t code, void* param) noexcept {
    try {
        std::lock_guard<std::mutex> g(queueRegistryLock());
        auto it = queueRegistry().find(threadId);
        // The target thread must have created its queue first; otherwise the message is not kept
        // and false is returned.
        if (it == queueRegistry().end()) return false;
        KPLMessageQueue* q = it->second;
        std::lock_guard<std::mutex> qg(q->m);
        q->messages.emplace_back(code, param);
        q->cv.notify_all();
        return true;
    } catch (...) {
        return false;
    }
}

// Takes the oldest message whose code lies in the range, both ends included, and leaves the rest
// in order. With codes 5, 12, 7 queued and the range 10 to 20, it returns 12 and keeps 5 and 7. It
// blocks until one matches; false means that the thread has no queue.
bool kplGetThreadMessage(uint32_t low, uint32_t high, uint32_t& code, void*& param) noexcept {
    KPLMessageQueue* q = t_queue;
    if (!q) return false;
    std::unique_lock<std::mutex> l(q->m);
    for (;;) {
        for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
            if (it->first >= low && it->first <= high) {
                code = it->first;
                param = it->second;
                q->messages.erase(it);
                return true;
            }
        }
        // Any new message or spurious wake-up leads to a full new scan.
        q->cv.wait(l);
    }
}

// --- Process times ------------------------------------------------------------------------

bool kplGetProcessTimes(uint64_t& user, uint64_t& system) noexcept {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return false;
    // Microseconds: 2 s and 500000 us give 2500000.
    user = uint64_t(ru.ru_utime.tv_sec) * 1000000u + uint64_t(ru.ru_utime.tv_usec);
    system = uint64_t(ru.ru_stime.tv_sec) * 1000000u + uint64_t(ru.ru_stime.tv_usec);
    return true;
}

// --- Locked whole-file access ------------------------------------------------------------------

bool kplReadFileLocked(const char* path, KPL::KPLSysString& content) {
    content.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Waits for other holders of the lock. It is advisory, so it holds off just those who also
    // call flock.
    bool ok = flock(fd, LOCK_EX) == 0;
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            content.append(buf, size_t(n));
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    // Drops a partly read file, so on failure the caller does not see half the content.
    if (!ok) content.clear();
    return ok;
}

bool kplWriteFileLocked(const char* path, const void* data, size_t length) {
    // Opened without O_TRUNC on purpose: that would empty the file before the lock is held, while
    // another process may be reading it.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Truncates once the lock is held.
    bool ok = flock(fd, LOCK_EX) == 0 && ftruncate(fd, 0) == 0;
    const char* p = static_cast<const char*>(data);
    while (ok && length) {
        // May write fewer bytes than asked for, so the loop goes on from where it stopped.
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else {
            p += n;
            length -= size_t(n);
        }
    }
    // Forces the data out before the lock is released, so a failed write to the device is
    // reported.
    if (ok) ok = fsync(fd) == 0;
    flock(fd, LOCK_UN);
    // Closing can also report a late write error, so it counts towards the result.
    if (close(fd) != 0) ok = false;
    return ok;
}
