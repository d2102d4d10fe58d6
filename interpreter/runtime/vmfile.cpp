// File objects and buffered I/O: the stream record, device files, string
// files, and the generic fill, flush, close, read, write, seek and copy
// operations through the stream's procedures.
#include <cstring>

#include "vmpar.h"
#include "vmprivate.h"

namespace {

// I/O time accounting: with the switch on, each call of a device file's
// procedure adds its milliseconds to the job's read or write time. A context
// without a job to add them to is refused before the call (kRefused).
constexpr int kRefused = -0x40000000;
enum class IoTime { Read, Write };

template <class Call>
int timed(VmContext* ctx, const FileStream* s, IoTime kind, Call&& call) {
    int on = 0;
    if (s->kind != SK_DEVICE || parIoTiming(&on) || !on) return call();
    auto add = [&](int64_t ms) { return kind == IoTime::Read ? parAddReadTime(ctx, ms) : parAddWriteTime(ctx, ms); };
    if (add(0)) return kRefused;
    const uint32_t start = osTickCount();
    const int r = call();
    add(int64_t(uint32_t(osTickCount() - start)));
    return r;
}

inline FileStream* streamOf(VmValue f) { return vmFileOf(f)->stream; }
inline bool isFile(VmValue v) { return vmIsType(v, VT_FILE) && vmFileOf(v)->stream; }

int stringFill(VmContext*, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    if (buffer) {
        // Direct reads are served from the buffer.
        const int32_t n = count < s->avail ? count : s->avail;
        std::memcpy(buffer, s->cur, size_t(n > 0 ? n : 0));
        s->cur += n;
        s->avail -= n;
        return n == count ? n : -2;
    }
    if (s->flags & FS_CLOSED) return -1;
    if (s->priv) {
        // Repeating: serve the buffer again from its start.
        s->cur = s->base;
        s->avail = s->valid;
        return 1;
    }
    s->flags |= FS_EOD;
    return -1;
}

int stringClose(VmContext*, VmFile*, int) { return 1; }

// Strings read in place can be positioned anywhere in them.
int stringSeek(VmContext*, VmFile* f, int64_t position) {
    FileStream* s = f->stream;
    if (position < 0 || position > s->valid) return -1;
    s->cur = s->base + position;
    s->avail = int32_t(s->valid - position);
    s->flags &= ~(FS_EOD | FS_CRSEEN);
    return 0;
}

}  // namespace

VmValue fileNew(VmContext* ctx, const char* name, intptr_t handle, int mode, int bufferSize) {
    const size_t nameLen = name ? std::strlen(name) : 0;
    const size_t namePad = (nameLen + 8) & ~size_t(7);
    const bool buffered = (mode & (FM_READ | FM_WRITE | FM_APPEND)) && bufferSize > 0;
    const size_t bytes = sizeof(FileStream) + namePad + (buffered ? size_t(bufferSize) : 0);
    auto* s = static_cast<FileStream*>(memAllocZero(ctx, bytes));
    if (!s) return VmValue(E_VMerror);
    auto* f = static_cast<VmFile*>(memAlloc(ctx, sizeof(VmFile)));
    if (!f) {
        memFree(ctx, s);
        return VmValue(E_VMerror);
    }
    s->refs = 1;
    s->name = reinterpret_cast<char*>(s + 1);
    if (nameLen) std::memcpy(s->name, name, nameLen);
    s->name[nameLen] = 0;
    s->base = s->cur = buffered ? reinterpret_cast<uint8_t*>(s->name) + namePad : nullptr;
    s->size = buffered ? bufferSize : 0;
    s->handle = handle;
    s->kind = SK_DEVICE;
    s->filterName = SN_None;
    s->linked = VM_NULL;
    if (mode & FM_DELETE) s->flags |= FS_DELETE;
    uint32_t attrs = vmAllocGlobal(ctx) ? uint32_t(A_GLOBAL) : 0u;
    if (mode & FM_READ) attrs |= A_READ;
    if (mode & (FM_WRITE | FM_APPEND)) attrs |= A_WRITE;
    f->h = VmObject{1, attrs, VT_FILE, 0, 0, 0};
    f->stream = s;
    return vmVal(f);
}

VmValue fileOpenString(VmContext* ctx, VmString* str, int repeat) {
    if (!(str->h.attrs & A_READ)) return VmValue(E_invalidaccess);
    if (repeat && str->h.length == 0) return VmValue(E_rangecheck);
    int32_t bufSize = 0;
    if (repeat) {
        bufSize = str->h.length;
        while (bufSize < 512) bufSize += str->h.length;
    }
    VmValue fv = fileNew(ctx, "", -1, repeat ? FM_READ : 0, bufSize);
    if (vmIsCode(fv)) return fv;
    VmFile* f = vmFileOf(fv);
    FileStream* s = f->stream;
    f->h.attrs = A_READ | (str->h.attrs & A_GLOBAL);
    s->kind = SK_FILTER;
    s->linkKind = 3;
    objAddRef(vmVal(str));
    s->linked = vmVal(str);
    s->fill = stringFill;
    s->close = stringClose;
    if (repeat) {
        for (int32_t i = 0; i < bufSize; i += str->h.length)
            std::memcpy(s->base + i, str->chars, size_t(str->h.length));
        s->valid = bufSize;
        s->avail = bufSize;
        s->priv = s;  // marks the repeating kind
    } else {
        s->base = s->cur = str->chars;
        s->avail = s->valid = s->size = str->h.length;
        s->seek = stringSeek;
    }
    return fv;
}

void fileStreamRelease(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    if (__atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) > 0) return;
    s->flags &= ~FS_NOIMPLICITCLOSE;
    fileClose(ctx, f, 1);
    if (s->kind == SK_FILTER && s->filterName != SN_None) vmSubsystems().filterEnd(ctx, f);
    const VmValue linked = s->linked;
    s->linked = VM_NULL;
    if (s->linkKind == 7) {
        memFree(ctx, reinterpret_cast<void*>(uintptr_t(linked)));
    } else if (s->linkKind != 0) {
        objRelease(ctx, linked);
    }
    if (s->flags & FS_STDIN) stdinFreeChunks(ctx);
    memFree(ctx, s);
}

int fileFillBuffer(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    for (;;) {
        if (!s->fill) return -1;
        const int r = timed(ctx, s, IoTime::Read, [&] { return s->fill(ctx, f, nullptr, 0); });
        if (r == kRefused) return -2;
        if (r < 1) return r;
        if (s->avail > 0 && (s->flags & FS_CRSEEN)) {
            s->flags &= ~FS_CRSEEN;
            if (*s->cur == '\n') {
                s->cur++;
                s->avail--;
                if (s->avail == 0) continue;
            }
        }
        return 1;
    }
}

int fileFlushRaw(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    if (!s->flush) return -2;
    const int r = timed(ctx, s, IoTime::Write, [&] { return s->flush(ctx, f, nullptr, 0); });
    return r == kRefused ? -2 : r;
}

int fileMakeRoom(VmContext* ctx, VmFile* f, int32_t count) {
    FileStream* s = f->stream;
    int stalls = 0;
    while (s->cur + count > s->base + s->size) {
        uint8_t* before = s->cur;
        if (!s->flush) return E_ioerror;
        const int r = timed(ctx, s, IoTime::Write, [&] { return s->flush(ctx, f, nullptr, 0); });
        if (r == kRefused) return E_unregistered;
        if (r == 0 && s->kind == SK_FILTER) return C_process_wait;
        if (r < 1) return E_ioerror;
        if (s->cur == before && ++stalls >= 6) return C_timeup;
    }
    return 0;
}

int fileFlushBuffer(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    while (s->cur > s->base) {
        uint8_t* before = s->cur;
        if (!s->flush) return E_ioerror;
        const int r = timed(ctx, s, IoTime::Write, [&] { return s->flush(ctx, f, nullptr, 0); });
        if (r == kRefused) return E_unregistered;
        if (r == 0 && s->kind == SK_FILTER) return C_process_wait;
        if (r < 0) return E_ioerror;
        if (s->cur == before) return 0;
    }
    s->flags &= ~FS_DIRTY;
    return 0;
}

int fileFlushChain(VmContext* ctx, VmFile* f) {
    for (int guard = 0; f && guard < 1000; ++guard) {
        FileStream* s = f->stream;
        if (!s || (s->flags & FS_CLOSED)) return 0;
        const int e = fileFlushBuffer(ctx, f);
        if (e) return e;
        if (s->linkKind != 2 || !isFile(s->linked)) return 0;
        VmFile* next = vmFileOf(s->linked);
        if (next->stream->flags & FS_CLOSED || next->stream->linkKind == 4) return 0;
        f = next;
    }
    return 0;
}

int fileClose(VmContext* ctx, VmFile* f, int final) {
    for (int guard = 0; f && guard < 1000; ++guard) {
        FileStream* s = f->stream;
        if (!s || (s->flags & FS_NOIMPLICITCLOSE)) return 0;
        if (!(s->flags & FS_CLOSED)) {
            if (!s->close) return E_ioerror;
            const int r = timed(ctx, s, IoTime::Write, [&] { return s->close(ctx, f, final); });
            if (r == kRefused) return E_unregistered;
            if (r == 0) return s->kind == SK_DEVICE ? E_ioerror : C_process_wait;
            if (r < 0) return E_ioerror;
            if (!(s->flags & FS_STDOUT)) s->flags |= FS_CLOSED;
        }
        if (s->kind != SK_FILTER) return 0;
        if (s->linkKind == 2 && isFile(s->linked) && streamOf(s->linked)->linkKind != 4) fileFlushChain(ctx, vmFileOf(s->linked));
        if (s->linkKind == 0 || !s->closeLinked || !isFile(s->linked)) return 0;
        f = vmFileOf(s->linked);
    }
    return 0;
}

int fileReadBytes(VmContext* ctx, VmValue fv, uint8_t* buffer, int32_t count) {
    if (!isFile(fv)) return E_typecheck;
    VmFile* f = vmFileOf(fv);
    FileStream* s = f->stream;
    if (s->kind == SK_DEVICE && s->fill) {
        const int r = timed(ctx, s, IoTime::Read, [&] { return s->fill(ctx, f, buffer, count); });
        return r == kRefused ? E_unregistered : r == -2 ? E_ioerror : 0;
    }
    while (count > 0) {
        // A source with no data yet cannot be waited for here: the bytes
        // already taken could not be given back.
        for (int tries = 0; s->avail <= 0; ++tries) {
            if (tries == 64 || fileFillBuffer(ctx, f) < 1) return E_ioerror;
        }
        const int32_t n = count < s->avail ? count : s->avail;
        std::memcpy(buffer, s->cur, size_t(n));
        buffer += n;
        count -= n;
        s->cur += n;
        s->avail -= n;
    }
    return 0;
}

int fileGetc(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    if (s->avail > 0) {
        s->avail--;
        return *s->cur++;
    }
    uint8_t b;
    return fileReadBytes(ctx, vmVal(f), &b, 1) == 0 ? b : -1;
}

int fileWriteBytes(VmContext* ctx, VmValue fv, const uint8_t* data, int32_t count) {
    if (!isFile(fv)) return E_typecheck;
    VmFile* f = vmFileOf(fv);
    FileStream* s = f->stream;
    if (s->kind == SK_DEVICE) {
        if (!s->flush) return E_ioerror;
        const int r = timed(ctx, s, IoTime::Write, [&] { return s->flush(ctx, f, data, count); });
        return r == kRefused ? E_unregistered : r == -2 ? E_ioerror : 0;
    }
    while (count > 0) {
        const int32_t room = int32_t(s->base + s->size - s->cur);
        if (room >= count) break;
        if (room > 0) {
            std::memcpy(s->cur, data, size_t(room));
            s->cur += room;
            data += room;
            count -= room;
        }
        s->flags |= FS_DIRTY;
        const int e = fileMakeRoom(ctx, f, 0 + 1);
        if (e) return e;
    }
    if (count > 0) {
        std::memcpy(s->cur, data, size_t(count));
        s->cur += count;
    }
    s->flags |= FS_DIRTY;
    return 0;
}

int fileWriteByte(VmContext* ctx, VmValue fv, uint8_t b) { return fileWriteBytes(ctx, fv, &b, 1); }

int fileWriteString(VmContext* ctx, VmValue fv, const char* text) {
    return fileWriteBytes(ctx, fv, reinterpret_cast<const uint8_t*>(text), int32_t(std::strlen(text)));
}

int fileWriteBuffered(VmContext* ctx, VmFile* f, const uint8_t** data, int32_t* count) {
    FileStream* s = f->stream;
    if (s->kind == SK_DEVICE) {
        const int e = fileWriteBytes(ctx, vmVal(f), *data, *count);
        if (!e) {
            *data += *count;
            *count = 0;
        }
        return e;
    }
    // A range the buffer can hold goes in at once; a larger one in pieces of 256 bytes.
    const bool pieces = *count > s->size;
    while (*count > 0) {
        int32_t want = pieces ? (*count < 256 ? *count : 256) : *count;
        if (want > s->size) want = s->size;
        if (want <= 0) return E_ioerror;  // a buffered file without a buffer
        int32_t room = int32_t(s->base + s->size - s->cur);
        if (room < want) {
            const int e = fileMakeRoom(ctx, f, want);
            if (e == C_timeup) {
                const int w = s->flush ? timed(ctx, s, IoTime::Write, [&] { return s->flush(ctx, f, *data, *count); }) : -2;
                if (w == kRefused) return E_unregistered;
                if (w == -2) return E_ioerror;
                *data += *count;
                *count = 0;
                return 0;
            }
            if (e) return e;
            room = int32_t(s->base + s->size - s->cur);
        }
        const int32_t n = want < room ? want : room;
        std::memcpy(s->cur, *data, size_t(n));
        s->cur += n;
        *data += n;
        *count -= n;
        s->flags |= FS_DIRTY;
    }
    return 0;
}

int fileSeek(VmContext* ctx, VmFile* f, int64_t pos) {
    FileStream* s = f->stream;
    if (!s->seek || (s->flags & FS_CLOSED)) return E_ioerror;
    const int r = timed(ctx, s, IoTime::Read, [&] { return s->seek(ctx, f, pos); });
    return r == kRefused ? E_unregistered : r < 0 ? E_ioerror : 0;
}

int fileRewind(VmContext* ctx, VmFile* f) { return fileSeek(ctx, f, 0); }

int fileSeekRead(VmContext* ctx, VmFile* f, int64_t pos, uint8_t* buffer, int32_t count) {
    const int e = fileSeek(ctx, f, pos);
    return e ? e : fileReadBytes(ctx, vmVal(f), buffer, count);
}

int64_t fileTell(VmFile* f) { return f->stream->basePos + (f->stream->cur - f->stream->base); }

int fileSkip(VmContext* ctx, VmFile* f, int64_t count) {
    FileStream* s = f->stream;
    if (count <= s->avail) {
        s->cur += count;
        s->avail -= int32_t(count);
        return 0;
    }
    return fileSeek(ctx, f, fileTell(f) + count);
}

int64_t fileBytesAvailable(VmContext* ctx, VmFile* f) {
    return f->stream->available ? f->stream->available(ctx, f) : -1;
}

int fileCopyToFile(VmContext* ctx, VmFile* in, VmValue out) {
    FileStream* s = in->stream;
    for (;;) {
        if (s->avail > 0) {
            const int e = fileWriteBytes(ctx, out, s->cur, s->avail);
            if (e) return e;
            s->cur += s->avail;
            s->avail = 0;
        }
        const int r = fileFillBuffer(ctx, in);
        if (r == -1) return 0;
        if (r < 1) return E_ioerror;  // an error, or a source with no data yet
    }
}

int fileTruncate(VmContext* ctx, VmFile* f, int64_t length) {
    if (fileRewind(ctx, f)) return -1;
    FileStream* s = f->stream;
    const int r = s->setLength ? s->setLength(ctx, f, length) : -1;
    // The buffer's window may hold bytes past the new end: later reads would still find them.
    if (r >= 0 && s->base && !(s->flags & FS_DIRTY) && s->basePos + s->valid > length) {
        s->basePos = 0;
        s->cur = s->base;
        s->valid = s->avail = 0;
    }
    return r;
}

int fileAtEnd(VmFile* f) {
    for (int guard = 0; f && guard < 1000; ++guard) {
        FileStream* s = f->stream;
        if (!s || (s->flags & FS_CLOSED)) return 0;
        if (s->flags & FS_EOD) return 1;
        if (!isFile(s->linked)) return 0;
        f = vmFileOf(s->linked);
    }
    return 0;
}

int fileChainNeedsDrain(VmContext*, VmFile* f) {
    for (int guard = 0; f && guard < 1000; ++guard) {
        FileStream* s = f->stream;
        if (!s) return 0;
        if (s->flags & FS_NEEDSDRAIN) return 1;
        if (s->linkKind == LK_STRING || s->linkKind == LK_PROCEDURE || !isFile(s->linked)) return 0;
        f = vmFileOf(s->linked);
    }
    return 0;
}

VmFrame* currentFileFrame(VmContext* ctx) {
    for (VmFrame* fr = ctx->topFrame; fr; fr = fr->parent)
        if ((fr->flags & FR_FILE) && isFile(vmFrameDataAs<VmFileExecData>(fr)->file)) return fr;
    return nullptr;
}

VmValue currentFile(VmContext* ctx) {
    VmFrame* fr = currentFileFrame(ctx);
    return fr ? vmFrameDataAs<VmFileExecData>(fr)->file : 0;
}

VmValue fontDataRange(VmContext* ctx, VmValue source, int64_t offset, int64_t length, int skipPad, const uint8_t** out) {
    if (length < 0 || offset < 0) return VmValue(E_invalidfont);
    if (vmIsType(source, VT_STRING)) {
        if (offset + length > vmObj(source)->length) return VmValue(E_invalidfont);
        *out = vmStr(source)->chars + offset;
        return 0;
    }
    VmGlobals* g = ctx->g;
    if (g->fontScratchSize < size_t(length) || !g->fontScratch) {
        void* p = g->fontScratch;
        if (!memReallocPtr(ctx, &p, size_t(length ? length : 1))) return VmValue(E_VMerror);
        g->fontScratch = static_cast<uint8_t*>(p);
        g->fontScratchSize = size_t(length ? length : 1);
    }
    if (isFile(source)) {
        const int e = fileSeekRead(ctx, vmFileOf(source), offset, g->fontScratch, int32_t(length));
        if (e) return VmValue(e);
        *out = g->fontScratch;
        return 0;
    }
    if (!vmIsType(source, VT_ARRAY)) return VmValue(E_invalidfont);
    VmArray* a = vmArr(source);
    int64_t copied = 0;
    for (int32_t i = 0; i < a->h.length && copied < length; ++i) {
        const VmValue sv = objArrayGet(a, i);
        if (!vmIsType(sv, VT_STRING)) return VmValue(E_invalidfont);
        int64_t len = vmObj(sv)->length;
        if (skipPad) len &= ~int64_t(1);
        if (copied == 0 && offset >= len) {
            offset -= len;
            continue;
        }
        const uint8_t* p = vmStr(sv)->chars + (copied == 0 ? offset : 0);
        const int64_t avail = len - (copied == 0 ? offset : 0);
        if (copied == 0 && avail >= length) {
            *out = p;
            return 0;
        }
        const int64_t n = avail < length - copied ? avail : length - copied;
        std::memcpy(g->fontScratch + copied, p, size_t(n));
        copied += n;
    }
    if (copied < length) return VmValue(E_invalidfont);
    *out = g->fontScratch;
    return 0;
}

VmValue fontDataCopyRange(VmContext* ctx, VmValue source, int64_t offset, int64_t length, const uint8_t** out) {
    const uint8_t* p = nullptr;
    if (const VmValue e = fontDataRange(ctx, source, offset, length, 1, &p)) return e;
    if (p == ctx->g->fontScratch) {
        p = static_cast<const uint8_t*>(memDup(ctx, p, size_t(length ? length : 1)));
        if (!p) return VmValue(E_VMerror);
    }
    *out = p;
    return 0;
}

void fontDataFreeRange(VmContext* ctx, VmValue source, const uint8_t* block) {
    if (vmIsType(source, VT_STRING)) return;
    if (!isFile(source)) {
        if (!block) return;
        if (vmIsType(source, VT_ARRAY)) {
            VmArray* a = vmArr(source);
            for (int32_t i = 0; i < a->h.length; ++i) {
                const VmValue sv = objArrayGet(a, i);
                if (!vmIsType(sv, VT_STRING)) continue;
                const uint8_t* chars = vmStr(sv)->chars;
                if (block >= chars && block < chars + vmObj(sv)->length) return;
            }
        }
    }
    memFree(ctx, const_cast<uint8_t*>(block));
}
