// POSIX implementation of the platform layer.
#include "kplplatform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "kplerror.h"
#include "kpllock.h"

// --- Environment ------------------------------------------------------------

KPL::KPLSysString kplGetEnv(const char* name) {
    if (!name) return KPL::KPLSysString();
    const char* v = std::getenv(name);
    return v ? KPL::KPLSysString(v) : KPL::KPLSysString();
}

bool kplIsEnvSet(const char* name) { return name && std::getenv(name) != nullptr; }

bool kplGetEnvInt(const char* name, int& value) {
    if (!name) return false;
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end == v || *end != 0 || errno == ERANGE || n < INT_MIN || n > INT_MAX) return false;
    value = int(n);
    return true;
}

// --- Processors and time ------------------------------------------------------

int kplGetProcessorCount() noexcept {
    static const int count = [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? int(n) : 1;
    }();
    return count;
}

uint64_t kplGetPerformanceCounter() noexcept {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint64_t kplGetPerformanceFrequency() noexcept { return 1000000000ull; }

double kplGetElapsedSeconds(uint64_t start) noexcept {
    return double(kplGetPerformanceCounter() - start) / double(kplGetPerformanceFrequency());
}

void kplSleep(uint32_t ms) noexcept {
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
    return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool kplDirectoryExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool kplCreateDirectories(const char* path) {
    if (!path || !*path) return false;
    std::string p(path);
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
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
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            size_t k = out.rfind('/');
            out.erase(k == std::string::npos ? 0 : k);
        } else {
            out += '/';
            out += part;
        }
        i = j + 1;
    }
    if (out.empty()) out = "/";
    return KPL::KPLSysString(out.data(), out.size());
}

namespace {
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
    if (d.back() != '/') d += '/';
    return d;
}

bool kplDeleteFile(const char* path) { return path && unlink(path) == 0; }

// --- Dynamic libraries --------------------------------------------------------

KPLLibrary kplOpenLibrary(const char* name) noexcept {
    if (!name) return nullptr;
    if (!KPL::isValidUTF8(name, std::strlen(name)))
        KPL::reportWarning("kplOpenLibrary", "Could not convert UTF8 %s to wide string!\n", name);
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

bool kplCloseLibrary(KPLLibrary library) noexcept { return library && dlclose(library) == 0; }

void* kplGetProcAddress(KPLLibrary library, const char* symbol) noexcept {
    return library && symbol ? dlsym(library, symbol) : nullptr;
}

// --- Virtual memory ---------------------------------------------------------------

void* kplReserveMemory(size_t bytes) noexcept {
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool kplCommitMemory(void* address, size_t bytes) noexcept {
    return mprotect(address, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool kplDecommitMemory(void* address, size_t bytes) noexcept {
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
    uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return 0;
}

// --- Semaphores ------------------------------------------------------------------------

struct KPLSemaphoreRec {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable leftCv;
    int64_t count = 0;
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
    if (h->count >= 0x7FFFFFFF) return false;
    ++h->count;
    h->cv.notify_one();
    return true;
}

namespace {
// Called with the lock held; leaves the waiter count balanced.
void leaveWaiter(KPLSemaphore h) {
    if (--h->waiters == 0 && h->closing) h->leftCv.notify_all();
}
}  // namespace

bool kplWaitSemaphore(KPLSemaphore h) noexcept {
    if (!h) return false;
    std::unique_lock<std::mutex> l(h->m);
    ++h->waiters;
    h->cv.wait(l, [h] { return h->count > 0 || h->closing; });
    bool taken = false;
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
    handle = nullptr;
    {
        std::unique_lock<std::mutex> l(h->m);
        h->closing = true;
        h->cv.notify_all();
        h->leftCv.wait(l, [h] { return h->waiters == 0; });
    }
    delete h;
}

// --- Events -------------------------------------------------------------------------------

struct KPLEventRec {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable leftCv;
    bool manual = false;
    bool state = false;
    int waiters = 0;
    bool closing = false;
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
    if (h->manual)
        h->cv.notify_all();
    else
        h->cv.notify_one();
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
    if (h->closing) {
        result = -1;
    } else if (signalled) {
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
    return leaveEventWait(h, true) == 0;
}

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

// --- Threads and TLS ------------------------------------------------------------------------

struct KPLThreadRec {
    std::thread t;
};

bool kplCreateThread(KPLThread& handle, KPLThreadProc proc, void* arg) noexcept {
    handle = nullptr;
    if (!proc) return false;
    try {
        auto* rec = new KPLThreadRec;
        try {
            rec->t = std::thread([proc, arg] { proc(arg); });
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
    if (pthread_key_create(&k, nullptr) != 0) return false;
    key = KPLTlsKey(k);
    return true;
}

void* kplTlsGet(KPLTlsKey key) noexcept { return pthread_getspecific(pthread_key_t(key)); }

bool kplTlsSet(KPLTlsKey key, void* value) noexcept { return pthread_setspecific(pthread_key_t(key), value) == 0; }

bool kplTlsFree(KPLTlsKey key) noexcept { return pthread_key_delete(pthread_key_t(key)) == 0; }

// --- Locked whole-file access ------------------------------------------------------------------

bool kplReadFileLocked(const char* path, KPL::KPLSysString& content) {
    content.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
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
    if (!ok) content.clear();
    return ok;
}

bool kplWriteFileLocked(const char* path, const void* data, size_t length) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = flock(fd, LOCK_EX) == 0 && ftruncate(fd, 0) == 0;
    const char* p = static_cast<const char*>(data);
    while (ok && length) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else {
            p += n;
            length -= size_t(n);
        }
    }
    if (ok) ok = fsync(fd) == 0;
    flock(fd, LOCK_UN);
    if (close(fd) != 0) ok = false;
    return ok;
}
