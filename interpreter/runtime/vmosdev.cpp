// The "%os%" device over POSIX files, kept inside its roots.
#include "vmosdev.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vmcore.h"

namespace {

struct OsState {
    std::vector<int> roots;  // directory descriptors; -1 for a folder that cannot be opened
    int32_t searchOrder = 2;
    uint32_t searchFlags = 0;  // bit 0: Searchable was set; bit 1: its value
    DIR* search = nullptr;
    std::string found;  // the name enumerate hands out
};

OsState* stateOf(IODevice* dev) { return dev ? static_cast<OsState*>(dev->state) : nullptr; }

bool isAbsoluteName(const char* n) {
    if (!n || !*n) return false;
    if (n[0] == '/' || n[0] == '\\') return true;
    return ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z')) && n[1] == ':';
}

bool wellFormedUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0) return false;
        uint32_t v = more == 0 ? c : more == 1 ? (c & 0x1F) : more == 2 ? (c & 0x0F) : (c & 0x07);
        ++i;
        for (; more > 0; --more, ++i) {
            if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
            v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        }
        if (v > 0x10FFFF) return false;
    }
    return true;
}

// The components of a name relative to a root; false for a name that would
// reach outside it (absolute, ".", "..", not UTF-8).
bool componentsOf(const char* name, std::vector<std::string>* out) {
    out->clear();
    if (!name || isAbsoluteName(name)) return false;
    const std::string_view n(fsSkipDevicePrefix(name));
    if (isAbsoluteName(n.data()) || !wellFormedUtf8(n)) return false;
    for (size_t at = 0; at <= n.size();) {
        size_t slash = n.find('/', at);
        if (slash == std::string_view::npos) slash = n.size();
        const std::string_view c = n.substr(at, slash - at);
        if (c == "." || c == "..") return false;
        if (!c.empty()) out->emplace_back(c);
        at = slash + 1;
    }
    return true;
}

int errnoCode(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG: return E_undefinedfilename;
    case ELOOP:  // a symbolic link on the way
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return E_invalidfileaccess;
    case ENOMEM: return E_VMerror;
    default: return E_ioerror;
    }
}

// The code of a failed host call on the named file; a failure that is
// neither a missing file nor a refused access is recorded in errorinfo as
// [name, the system's text] (strings in global VM).
int failure(VmContext* ctx, const char* name, int e) {
    const int code = errnoCode(e);
    if (code != E_ioerror || !ctx || !ctx->dollarError) return code;
    const uint32_t mode = ctx->allocMode;
    ctx->allocMode = 8;
    if (VmString* n = vmNewStringFromC(ctx, name ? name : "")) {
        vmSetErrorInfoText(ctx, vmVal(n), std::strerror(e));
        objRelease(ctx, vmVal(n));
    }
    ctx->allocMode = mode;
    return code;
}

// The directory holding the last component, opened below the root without
// following links; with `make`, missing directories are made on the way.
// Answers the descriptor or a negative errno.
int openParent(int root, const std::vector<std::string>& parts, bool make) {
    if (root < 0) return -ENOENT;
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -errno;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
                const int e = errno;
                ::close(fd);
                return -e;
            }
            next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        const int e = errno;
        ::close(fd);
        if (next < 0) return -e;
        fd = next;
    }
    return fd;
}

// The status of a name in one root, links not followed (a link is not there).
int statIn(int root, const std::vector<std::string>& parts, struct stat* st) {
    if (root < 0) return -ENOENT;
    if (parts.empty()) return ::fstat(root, st) == 0 ? 0 : -errno;
    const int dir = openParent(root, parts, false);
    if (dir < 0) return dir;
    const int r = ::fstatat(dir, parts.back().c_str(), st, AT_SYMLINK_NOFOLLOW);
    const int e = errno;
    ::close(dir);
    if (r != 0) return -e;
    if (S_ISLNK(st->st_mode)) return -ELOOP;
    return 0;
}

// The first root that holds the name, or -1.
int rootHolding(OsState* s, const std::vector<std::string>& parts) {
    struct stat st {};
    for (size_t i = 0; i < s->roots.size(); ++i)
        if (statIn(s->roots[i], parts, &st) == 0) return int(i);
    return -1;
}

// --- Files --------------------------------------------------------------------------------------

struct OsFile {
    int fd;
    // A file deleted on close: its folder and name (the display name need not
    // name it on any device of the table).
    int deleteDir = -1;
    std::string deleteName;
    // A file read through a read-only view of the whole file, and a view
    // handed out by `map`.
    void* view = nullptr;
    size_t viewBytes = 0;
    void* mapped = nullptr;
    size_t mappedBytes = 0;
    FsSeekProc bufferedSeek = nullptr;  // under the read-only table's seek
};
int fdOf(VmFile* f) { return static_cast<OsFile*>(f->stream->priv)->fd; }

// --- Buffered files -----------------------------------------------------------------------------
//
// The buffer holds the file's bytes at basePos; `valid` counts those that
// mirror the file (the larger of what was read into it and what was written
// into it); FS_DIRTY while some are not written yet. pread and pwrite carry
// the position, so there is no file pointer to keep in step.

int64_t logical(FileStream* s) { return s->basePos + (s->cur - s->base); }

// Bytes read at pos (0 at the end), or -errno.
int64_t readAt(int fd, int64_t pos, uint8_t* buf, int64_t n) {
    for (;;) {
        const ssize_t r = ::pread(fd, buf, size_t(n), off_t(pos));
        if (r >= 0) return int64_t(r);
        if (errno != EINTR) return -errno;
    }
}

// Bytes written at pos: all of them, or fewer when the host refused the rest (*error its errno).
int64_t writeAt(int fd, int64_t pos, const uint8_t* data, int64_t n, int* error) {
    int64_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, data + done, size_t(n - done), off_t(pos + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *error = w < 0 ? errno : ENOSPC;
            break;
        }
        done += w;
    }
    return done;
}

int streamFailed(VmContext* ctx, VmFile* f, int e) {
    f->stream->flags |= FS_ERROR;
    failure(ctx, f->stream->name, e);
    return -2;
}

// Writes the valid part of the buffer at basePos; bytes the host did not take
// move to the front of the buffer. 0, or -2 with the error recorded.
int writeOut(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    if (!(s->flags & FS_DIRTY)) return 0;
    const int32_t used = int32_t(s->cur - s->base);
    const int32_t n = s->valid > used ? s->valid : used;
    int e = 0;
    const int64_t done = n > 0 ? writeAt(fdOf(f), s->basePos, s->base, n, &e) : 0;
    if (done < n) {
        if (done > 0) {
            std::memmove(s->base, s->base + done, size_t(n - done));
            s->basePos += done;
            s->cur = s->base + (used > done ? used - done : 0);
            s->valid = int32_t(n - done);
            s->avail = s->valid - int32_t(s->cur - s->base);
        }
        return streamFailed(ctx, f, e);
    }
    s->flags &= ~FS_DIRTY;
    return 0;
}

// The buffer restarts empty at the logical position.
void restart(FileStream* s) {
    s->basePos = logical(s);
    s->cur = s->base;
    s->avail = s->valid = 0;
}

// The unread bytes move to the front and the free room is read behind them.
int refill(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    if (s->avail < 0) s->avail = 0;
    const int64_t pos = logical(s);
    if (s->avail > 0 && s->cur != s->base) std::memmove(s->base, s->cur, size_t(s->avail));
    s->basePos = pos;
    s->cur = s->base;
    s->valid = s->avail;
    const int32_t room = s->size - s->avail;
    if (room <= 0) return 1;
    const int64_t r = readAt(fdOf(f), pos + s->avail, s->base + s->avail, room);
    if (r < 0) return streamFailed(ctx, f, int(-r));
    s->valid += int32_t(r);
    s->avail = s->valid;
    // Unread bytes are still there to be read: the end comes after them.
    if (s->avail > 0) return 1;
    s->flags |= FS_EOD;
    return -1;
}

// A direct read: the buffered bytes, then the largest multiple of the buffer
// size straight into the caller's memory, then the rest through the buffer
// (what the caller does not take stays buffered). 1 for the whole count;
// short at the end of the file: -2 with the end flag, since the callers take
// any other answer for the whole count.
int osFileFill(VmContext* ctx, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    // Bytes written and not yet out go first: a read must not drop them.
    if (writeOut(ctx, f) < 0) return -2;
    if (!buffer) return refill(ctx, f);
    if (count <= 0) return 1;
    int32_t got = s->avail > 0 ? (s->avail < count ? s->avail : count) : 0;
    if (got > 0) {
        std::memcpy(buffer, s->cur, size_t(got));
        s->cur += got;
        s->avail -= got;
    }
    if (got == count) return 1;
    restart(s);
    const int32_t size = s->size > 0 ? s->size : 1;
    while (count - got > size) {
        const int64_t want = int64_t((count - got) / size) * size;
        const int64_t r = readAt(fdOf(f), s->basePos, buffer + got, want);
        if (r < 0) return streamFailed(ctx, f, int(-r));
        if (r == 0) {
            s->flags |= FS_EOD;
            return -2;
        }
        got += int32_t(r);
        s->basePos += r;
    }
    while (got < count) {
        const int r = refill(ctx, f);
        if (r == -2) return -2;
        if (r == -1) return -2;  // the end flag is set
        const int32_t n = count - got < s->avail ? count - got : s->avail;
        std::memcpy(buffer + got, s->cur, size_t(n));
        s->cur += n;
        s->avail -= n;
        got += n;
    }
    return 1;
}

// Without data: the buffer goes out. With data: copied into the buffer while
// it fits; otherwise the buffer is filled and written whole, the largest
// multiple of the buffer size of the rest is written straight from the
// caller's memory, and the remainder stays in the buffer.
int osFileFlush(VmContext* ctx, VmFile* f, const uint8_t* data, int32_t count) {
    FileStream* s = f->stream;
    if (!data) {
        if (writeOut(ctx, f) < 0) return -2;
        restart(s);
        return 1;
    }
    if (count <= 0) return 1;
    const int32_t room = s->size - int32_t(s->cur - s->base);
    if (count <= room) {
        std::memcpy(s->cur, data, size_t(count));
        s->cur += count;
        if (int32_t(s->cur - s->base) > s->valid) s->valid = int32_t(s->cur - s->base);
        s->avail = s->valid - int32_t(s->cur - s->base);
        s->flags |= FS_DIRTY;
        return 1;
    }
    if (room > 0) {
        std::memcpy(s->cur, data, size_t(room));
        s->cur += room;
        s->valid = s->size;
        s->avail = 0;
        s->flags |= FS_DIRTY;
        data += room;
        count -= room;
    }
    if (writeOut(ctx, f) < 0) return -2;
    restart(s);
    const int32_t size = s->size > 0 ? s->size : 1;
    const int64_t direct = int64_t(count / size) * size;
    if (direct > 0) {
        int e = 0;
        const int64_t done = writeAt(fdOf(f), s->basePos, data, direct, &e);
        s->basePos += done;
        if (done < direct) return streamFailed(ctx, f, e);
        data += direct;
        count -= int32_t(direct);
    }
    if (count > 0) {
        std::memcpy(s->base, data, size_t(count));
        s->cur = s->base + count;
        s->valid = count;
        s->avail = 0;
        s->flags |= FS_DIRTY;
    }
    return 1;
}

// Unwritten bytes go out first. A position inside the buffered bytes moves
// `cur` only; otherwise a readable file reads the whole buffer from the
// position rounded down to the buffer size, and a file without read access
// empties its buffer there. 0, or -1 with the error recorded.
int osFileSeek(VmContext* ctx, VmFile* f, int64_t position) {
    FileStream* s = f->stream;
    if (position < 0) return -1;
    if (writeOut(ctx, f) < 0) return -1;
    s->flags &= ~(FS_EOD | FS_CRSEEN);
    if (s->avail < 0) s->avail = 0;
    if (position >= s->basePos && position <= logical(s) + s->avail) {
        s->cur = s->base + (position - s->basePos);
        const int32_t left = s->valid - int32_t(s->cur - s->base);
        s->avail = left > 0 ? left : 0;
        return 0;
    }
    if (!(f->h.attrs & A_READ) || s->size <= 0) {
        s->basePos = position;
        s->cur = s->base;
        s->avail = s->valid = 0;
        return 0;
    }
    const int64_t at = position - position % s->size;
    const int64_t r = readAt(fdOf(f), at, s->base, s->size);
    if (r < 0) {
        s->basePos = position;
        s->cur = s->base;
        s->avail = s->valid = 0;
        streamFailed(ctx, f, int(-r));
        return -1;
    }
    const int32_t rest = int32_t(position - at);
    s->basePos = at;
    s->valid = int32_t(r);
    s->cur = s->base + rest;
    s->avail = s->valid > rest ? s->valid - rest : 0;
    return 0;
}

// The file's size less the logical position; bytes buffered beyond the size
// (written, not yet out) count as the file's.
int64_t osFileAvailable(VmContext*, VmFile* f) {
    FileStream* s = f->stream;
    struct stat st {};
    if (::fstat(fdOf(f), &st) != 0) return -1;
    const int32_t used = int32_t(s->cur - s->base);
    const int64_t end = s->basePos + (s->valid > used ? s->valid : used);
    const int64_t size = int64_t(st.st_size) > end ? int64_t(st.st_size) : end;
    return size - logical(s);
}

// The file goes when the stream still says so at its close.
void deleteIfAsked(OsFile* o, const FileStream* s) {
    if (o->deleteDir >= 0) {
        if (s->flags & FS_DELETE) ::unlinkat(o->deleteDir, o->deleteName.c_str(), 0);
        ::close(o->deleteDir);
    }
}

// A writable file's buffer goes out first; when that fails the file stays
// open (-2), unless this is the final close.
int osFileClose(VmContext* ctx, VmFile* f, int final) {
    auto* o = static_cast<OsFile*>(f->stream->priv);
    if (!o) return 1;
    if ((f->h.attrs & A_WRITE) && writeOut(ctx, f) < 0 && !final) return -2;
    if (o->mapped) ::munmap(o->mapped, o->mappedBytes);
    ::close(o->fd);
    deleteIfAsked(o, f->stream);
    delete o;
    f->stream->priv = nullptr;
    return 1;
}

int osFileSetLength(VmContext* ctx, VmFile* f, int64_t length) {
    if (length < 0 || writeOut(ctx, f) < 0) return -1;
    return ::ftruncate(fdOf(f), off_t(length)) == 0 ? 0 : -1;
}

// A read-only view of the whole file, kept until it is unmapped or the file closes.
intptr_t osFileMap(VmContext*, VmFile* f) {
    auto* o = static_cast<OsFile*>(f->stream->priv);
    if (!o) return -1;
    if (o->mapped) return reinterpret_cast<intptr_t>(o->mapped);
    struct stat st {};
    if (::fstat(o->fd, &st) != 0 || st.st_size <= 0) return -1;
    void* v = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, o->fd, 0);
    if (v == MAP_FAILED) return -1;
    o->mapped = v;
    o->mappedBytes = size_t(st.st_size);
    return reinterpret_cast<intptr_t>(v);
}

void osFileUnmap(VmContext*, VmFile* f, intptr_t address) {
    auto* o = static_cast<OsFile*>(f->stream->priv);
    if (!o || !o->mapped || reinterpret_cast<void*>(address) != o->mapped) return;
    ::munmap(o->mapped, o->mappedBytes);
    o->mapped = nullptr;
    o->mappedBytes = 0;
}

// --- Files read through their view: the view is the buffer ---------------------------------------

int osMappedFill(VmContext*, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    if (!buffer) {
        s->flags |= FS_EOD;
        return -1;
    }
    const int32_t n = s->avail < count ? (s->avail > 0 ? s->avail : 0) : count;
    if (n > 0) std::memcpy(buffer, s->cur, size_t(n));
    s->cur += n;
    s->avail -= n;
    if (n == count) return 1;
    // Fewer bytes than asked for: the end of the data, not a whole read.
    s->flags |= FS_EOD;
    return -2;
}

int osMappedSeek(VmContext*, VmFile* f, int64_t position) {
    FileStream* s = f->stream;
    auto* o = static_cast<OsFile*>(s->priv);
    const int64_t size = o ? int64_t(o->viewBytes) : 0;
    const int64_t at = position < 0 ? 0 : (position > size ? size : position);
    s->flags &= ~(FS_EOD | FS_CRSEEN);
    s->cur = s->base + at;
    s->avail = int32_t(size - at);
    return 0;
}

int64_t osMappedAvailable(VmContext*, VmFile* f) { return f->stream->avail; }

int osMappedClose(VmContext*, VmFile* f, int) {
    auto* o = static_cast<OsFile*>(f->stream->priv);
    if (!o) return 1;
    if (o->view) ::munmap(o->view, o->viewBytes);
    if (o->mapped) ::munmap(o->mapped, o->mappedBytes);
    ::close(o->fd);
    deleteIfAsked(o, f->stream);
    delete o;
    FileStream* s = f->stream;
    s->priv = nullptr;
    s->base = s->cur = nullptr;
    s->avail = 0;
    return 1;
}

// --- The read-only table's files --------------------------------------------------------------

int roSetLength(VmContext*, VmFile*, int64_t) { return -1; }
int roFlush(VmContext*, VmFile* f, const uint8_t*, int32_t) {
    f->stream->flags |= FS_ERROR;
    return -2;
}
int roClose(VmContext* ctx, VmFile* f, int final) {
    if ((f->h.attrs & A_WRITE) || (f->stream->flags & FS_DELETE)) return -2;
    return osFileClose(ctx, f, final);
}
int roSeek(VmContext* ctx, VmFile* f, int64_t position) {
    if (f->stream->flags & FS_DIRTY) {
        f->stream->flags |= FS_ERROR;
        return -1;
    }
    auto* o = static_cast<OsFile*>(f->stream->priv);
    return o && o->bufferedSeek ? o->bufferedSeek(ctx, f, position) : -1;
}

// Opens the last component in `dir`; a regular file only.
int openLeaf(int dir, const std::string& leaf, int mode, int* out) {
    const bool writes = mode & (FM_WRITE | FM_APPEND);
    const bool reads = (mode & (FM_READ | FM_APPEND)) || !writes;
    int flags = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (writes && (mode & FM_CREATE)) flags |= O_CREAT;
    if (writes && (mode & FM_TRUNCATE)) flags |= O_CREAT | O_TRUNC;
    // Non-blocking so that a FIFO cannot hold the open; refused below.
    const int fd = ::openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EACCES;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *out = fd;
    return 0;
}

// Whether an open reads through a view of the whole file: asked for (a
// reading mode with 0x40), or a file opened only to be read that is not
// empty and smaller than two buffers. A view is the stream's buffer, whose
// counts are 32-bit.
bool mapsWhole(int mode, int64_t size, int bufferSize) {
    const bool writes = mode & (FM_WRITE | FM_APPEND);
    if (size <= 0 || size > INT32_MAX) return false;
    if (mode & FM_MAP) return (mode & (FM_READ | FM_WRITE)) == FM_READ;
    return !writes && size < 2 * int64_t(bufferSize > 0 ? bufferSize : 16384);
}

VmValue newFile(VmContext* ctx, int fd, const char* display, int mode, int bufferSize, int dir = -1,
                const std::string& leaf = std::string()) {
    const bool writable = mode & (FM_WRITE | FM_APPEND);
    struct stat st {};
    const int64_t size = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
    const bool whole = mapsWhole(mode, size, bufferSize);
    const VmValue fv = fileNew(ctx, display, -1, mode, whole ? 0 : (bufferSize > 0 ? bufferSize : 16384));
    if (vmIsCode(fv)) {
        ::close(fd);
        return fv;
    }
    auto* o = new (std::nothrow) OsFile{fd};
    // DEBUGTEMPFILES keeps temporary files for inspection.
    if (o && (mode & FM_DELETE) && !std::getenv("DEBUGTEMPFILES") && dir >= 0) {
        o->deleteDir = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        o->deleteName = leaf;
    }
    if (!o) {
        ::close(fd);
        fileClose(ctx, vmFileOf(fv), 1);
        objRelease(ctx, fv);
        return VmValue(E_VMerror);
    }
    FileStream* s = vmFileOf(fv)->stream;
    if ((mode & FM_DELETE) && std::getenv("DEBUGTEMPFILES")) s->flags &= ~uint32_t(FS_DELETE);
    s->priv = o;
    s->setLength = osFileSetLength;
    s->map = osFileMap;
    s->unmap = osFileUnmap;
    if (whole) {
        vmFileOf(fv)->h.attrs |= A_READ;
        s->close = osMappedClose;
        void* v = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (v == MAP_FAILED) {
            const int e = errno;
            fileClose(ctx, vmFileOf(fv), 1);
            objRelease(ctx, fv);
            failure(ctx, display, e);
            return VmValue(E_ioerror);
        }
        o->view = v;
        o->viewBytes = size_t(size);
        s->flags |= FS_MAPPED;
        s->base = s->cur = static_cast<uint8_t*>(v);
        s->avail = int32_t(size);
        s->flush = nullptr;
        s->fill = osMappedFill;
        s->seek = osMappedSeek;
        s->available = osMappedAvailable;
        return fv;
    }
    // Appending reads too.
    if (mode & (FM_READ | FM_APPEND)) {
        vmFileOf(fv)->h.attrs |= A_READ;
        s->fill = osFileFill;
    }
    if (writable) s->flush = osFileFlush;
    s->seek = osFileSeek;
    s->available = osFileAvailable;
    s->close = osFileClose;
    if ((mode & FM_APPEND) && size > 0 && fileSeek(ctx, vmFileOf(fv), size)) {
        fileClose(ctx, vmFileOf(fv), 1);
        objRelease(ctx, fv);
        return VmValue(E_ioerror);
    }
    return fv;
}

// --- The device procedures ----------------------------------------------------------------------

int osInit(VmContext*, IODevice* dev) {
    auto* s = new (std::nothrow) OsState;
    if (!s) return E_VMerror;
    s->searchOrder = dev->searchOrder < 0 ? 2 : dev->searchOrder;
    s->searchFlags = (dev->searchFlags & 1) ? 2u : 0u;
    const std::string text = dev->data ? dev->data : "";
    // An empty text names no folder: the device then holds nothing.
    for (size_t at = 0; !text.empty() && at <= text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string root = text.substr(at, comma - at);
        s->roots.push_back(root.empty() ? -1 : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        at = comma + 1;
    }
    dev->state = s;
    return 0;
}

int osTerm(VmContext*, IODevice* dev) {
    OsState* s = stateOf(dev);
    if (!s) return 0;
    if (s->search) ::closedir(s->search);
    for (int fd : s->roots)
        if (fd >= 0) ::close(fd);
    delete s;
    dev->state = nullptr;
    return 0;
}

VmValue osOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int,
               int bufferSize) {
    OsState* s = stateOf(dev);
    std::vector<std::string> parts;
    if (!s || !componentsOf(name, &parts) || parts.empty()) return VmValue(E_undefinedfilename);
    const bool writes = mode & (FM_WRITE | FM_APPEND);
    const bool creates = writes && (mode & (FM_CREATE | FM_TRUNCATE));
    // A truncating open makes the file in the first root; any other looks in each root first.
    int root = (writes && (mode & FM_TRUNCATE)) ? (s->roots.empty() ? -1 : 0) : rootHolding(s, parts);
    if (root < 0 && creates && !s->roots.empty()) root = 0;
    if (root < 0) return VmValue(E_undefinedfilename);
    const int dir = openParent(s->roots[size_t(root)], parts, creates);
    if (dir < 0) return VmValue(failure(ctx, name, -dir));
    int fd = -1;
    const int r = openLeaf(dir, parts.back(), mode, &fd);
    if (r < 0) {
        ::close(dir);
        return VmValue(failure(ctx, name, -r));
    }
    const VmValue file = newFile(ctx, fd, display ? display : name, mode, bufferSize, dir, parts.back());
    ::close(dir);
    return file;
}

VmValue osOpenReadOnly(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode,
                       int permissions, int bufferSize) {
    if (mode & (FM_WRITE | FM_APPEND | FM_CREATE | FM_TRUNCATE | FM_DELETE)) return VmValue(E_undefinedfilename);
    const VmValue file = osOpen(ctx, dev, name, display, mode, permissions, bufferSize);
    if (vmIsCode(file)) return file;
    FileStream* s = vmFileOf(file)->stream;
    if (!(s->flags & FS_MAPPED)) {
        static_cast<OsFile*>(s->priv)->bufferedSeek = s->seek;
        s->close = roClose;
        s->seek = roSeek;
    }
    s->setLength = roSetLength;
    if (s->flush) s->flush = roFlush;
    return file;
}

int osStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
             int64_t* created, int* isDirectory) {
    OsState* s = stateOf(dev);
    std::vector<std::string> parts;
    if (!s || !componentsOf(name, &parts)) return E_undefinedfilename;
    struct stat st {};
    bool found = false;
    for (int root : s->roots)
        if (statIn(root, parts, &st) == 0) {
            found = true;
            break;
        }
    if (!found || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return E_undefinedfilename;
    const bool directory = S_ISDIR(st.st_mode);
    const int64_t size = directory ? 0 : int64_t(st.st_size);
    if (bytes) *bytes = size;
    if (pages) *pages = (size + 511) / 512;
    if (referenced) *referenced = directory ? 0 : osDeviceTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    if (created) *created = directory ? 0 : osDeviceTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (isDirectory) *isDirectory = directory ? 1 : 0;
    return 0;
}

int osDelete(VmContext* ctx, IODevice* dev, const char* name) {
    OsState* s = stateOf(dev);
    std::vector<std::string> parts;
    if (!s || !componentsOf(name, &parts) || parts.empty()) return E_undefinedfilename;
    const int root = rootHolding(s, parts);
    if (root < 0) return E_undefinedfilename;
    const int dir = openParent(s->roots[size_t(root)], parts, false);
    if (dir < 0) return failure(ctx, name, -dir);
    const int r = ::unlinkat(dir, parts.back().c_str(), 0);
    const int e = errno;
    ::close(dir);
    return r == 0 ? 0 : failure(ctx, name, e);
}

int osDeleteReadOnly(VmContext*, IODevice*, const char*) { return E_undefinedfilename; }

// Copies the regular file `from` in `a` over `to` in `b`, then deletes it → 0 or an errno.
int copyThenDelete(int a, const std::string& from, int b, const std::string& to) {
    const int in = ::openat(a, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return EISDIR;
    }
    const int out = ::openat(b, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    int e = 0;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) e = errno;
            break;
        }
        for (ssize_t done = 0; done < n && !e;) {
            const ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) e = w < 0 ? errno : EIO;
            else done += w;
        }
        if (e) break;
    }
    ::close(in);
    if (::close(out) != 0 && !e) e = errno;
    if (e) {
        ::unlinkat(b, to.c_str(), 0);
        return e;
    }
    return ::unlinkat(a, from.c_str(), 0) == 0 ? 0 : errno;
}

int osRename(VmContext* ctx, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName) {
    OsState* s = stateOf(dev);
    std::vector<std::string> from, to;
    if (!s || !componentsOf(oldName, &from) || !componentsOf(newName, &to) || from.empty() || to.empty())
        return E_undefinedfilename;
    const int root = rootHolding(s, from);
    if (root < 0) return E_undefinedfilename;
    // A target device puts the new name in its first root; without one it
    // stays in the root where the old file was found.
    int target = s->roots[size_t(root)];
    if (newDev) {
        OsState* t = newDev->procs == dev->procs ? stateOf(newDev) : nullptr;
        if (!t || t->roots.empty()) return E_undefinedfilename;
        target = t->roots[0];
    }
    const int a = openParent(s->roots[size_t(root)], from, false);
    if (a < 0) return failure(ctx, oldName, -a);
    const int b = openParent(target, to, false);
    if (b < 0) {
        ::close(a);
        return failure(ctx, newName, -b);
    }
    int e = ::renameat(a, from.back().c_str(), b, to.back().c_str()) == 0 ? 0 : errno;
    // A move the system cannot make (another file system): the file is copied, then deleted.
    if (e == EXDEV && copyThenDelete(a, from.back(), b, to.back()) == 0) e = 0;
    ::close(a);
    ::close(b);
    // Moved: the caller has nothing left to do. Any other answer makes it copy.
    return e == 0 ? VM_NOTHANDLED : failure(ctx, oldName, e);
}

intptr_t osEnumerate(VmContext* ctx, IODevice* dev, int root, const char* directory, const char* tmpl,
                     int tmplLength) {
    OsState* s = stateOf(dev);
    if (!s) return 0;
    if (root < 0) {
        if (s->search) ::closedir(s->search);
        s->search = nullptr;
        return intptr_t(vmInt(int32_t(s->roots.size())));
    }
    if (!s->search) {
        std::vector<std::string> parts;
        if (size_t(root) >= s->roots.size() || !componentsOf(directory ? directory : "", &parts)) return 0;
        parts.emplace_back(".");  // the directory itself is opened as the parent of its entries
        const int dir = openParent(s->roots[size_t(root)], parts, false);
        if (dir < 0) return 0;
        s->search = ::fdopendir(dir);
        if (!s->search) {
            ::close(dir);
            return 0;
        }
        // A duplicate of the root's descriptor shares its position.
        ::rewinddir(s->search);
    }
    while (const dirent* e = ::readdir(s->search)) {
        if (e->d_name[0] == '.' || e->d_type == DT_LNK) continue;
        const size_t n = std::strlen(e->d_name);
        if (fsMatchTemplate(ctx, dev, tmpl, tmpl + tmplLength, e->d_name, e->d_name + n)) {
            s->found.assign(e->d_name, n);
            return reinterpret_cast<intptr_t>(s->found.c_str());
        }
    }
    ::closedir(s->search);
    s->search = nullptr;
    return 0;
}

int putParams(VmContext* ctx, OsState* s, VmDict* dict, bool writeable) {
    const bool searchable = !(s->searchFlags & 1) || (s->searchFlags & 2);
    struct Entry {
        const char* key;
        VmValue value;
    };
    const Entry entries[] = {{"HasNames", VM_TRUE},
                             {"Mounted", VM_TRUE},
                             {"Searchable", vmBool(searchable)},
                             {"SearchOrder", vmInt(s->searchOrder)},
                             {"InitializeAction", vmInt(0)},
                             {"Removable", VM_FALSE},
                             {"Writeable", vmBool(writeable)},
                             {"BlockSize", vmInt(1024)},
                             {"Free", vmInt(100000)},
                             {"PhysicalSize", vmInt(100000)},
                             {"LogicalSize", vmInt(100000)}};
    if (int e = dictPut(ctx, dict, nameFromCString(ctx, "Type"), vmLiteral(nameFromCString(ctx, "FileSystem"))))
        return e;
    for (const Entry& e : entries)
        if (int err = dictPut(ctx, dict, nameFromCString(ctx, e.key), e.value)) return err;
    return 0;
}

int osGetParams(VmContext* ctx, IODevice* dev, VmDict* dict) {
    OsState* s = stateOf(dev);
    return s ? putParams(ctx, s, dict, true) : E_undefinedfilename;
}
int osGetParamsReadOnly(VmContext* ctx, IODevice* dev, VmDict* dict) {
    OsState* s = stateOf(dev);
    return s ? putParams(ctx, s, dict, false) : E_undefinedfilename;
}

int osSetParams(VmContext* ctx, IODevice* dev, VmDict* dict) {
    OsState* s = stateOf(dev);
    if (!s) return E_undefinedfilename;
    const VmValue o = dictGet(ctx, dict, nameFromCString(ctx, "SearchOrder"));
    const VmValue b = dictGet(ctx, dict, nameFromCString(ctx, "Searchable"));
    if ((o != VM_EMPTY && !vmIsInt(o)) || (b != VM_EMPTY && !vmIsBool(b))) return E_typecheck;
    if (o != VM_EMPTY) s->searchOrder = vmIntOf(o);
    if (b != VM_EMPTY) s->searchFlags = 1u | (b == VM_TRUE ? 2u : 0u);
    return 0;
}

int osIsAbsolute(VmContext*, IODevice*, const char* name) { return isAbsoluteName(name) ? 1 : 0; }

int osCharClass(VmContext*, IODevice*, const char* c) {
    switch (*c) {
    case '*': return 4;
    case '/':
    case '\\': return 5;
    case '?': return 3;
    default: return 1;
    }
}

const char* osNextChar(VmContext*, IODevice*, const char* c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (!b) return c;
    const int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3
                                : (b & 0xFC) == 0xF8 ? 4 : -1;
    if (more <= 0) return c + 1;
    for (int i = 1; i <= more; ++i)
        if ((static_cast<unsigned char>(c[i]) & 0xC0) != 0x80) return c + 1;
    return c + 1 + more;
}

}  // namespace

int64_t osDeviceTime(int64_t seconds, int64_t nanoseconds) {
    // The origin in POSIX seconds: 28,500,000 × 2^32 × 100 ns after 1601, less 1601 to 1970.
    constexpr double kOrigin = 596183193.6;
    const double t = std::round(double(seconds) + double(nanoseconds) / 1e9 - kOrigin);
    if (t > 2147483647.0) return 2147483647;
    if (t < -2147483648.0) return -2147483648LL;
    return int64_t(t);
}

const IODeviceProcs osDeviceProcs = {osInit,      osTerm,      osOpen,       osStatus,    osDelete,
                                     osRename,    osEnumerate, osGetParams,  osSetParams, osIsAbsolute,
                                     osCharClass, osNextChar,  nullptr,      nullptr};
const IODeviceProcs osReadOnlyDeviceProcs = {osInit,         osTerm,       osOpenReadOnly,      osStatus,
                                             osDeleteReadOnly, nullptr,    osEnumerate,         osGetParamsReadOnly,
                                             osSetParams,    osIsAbsolute, osCharClass,         osNextChar,
                                             nullptr,        nullptr};
