// The standard files: standard input over the host's queue of input chunks
// (read in place), standard output and standard error through the host hooks.
#include <cstring>

#include "vmprivate.h"

namespace {

constexpr int kConsoleBuffer = 16384;

// Unlinks the head chunk and returns the new head, or null when none is left. The data goes only
// if the chunk owns it; borrowed bytes stay with whoever queued them. A stream reading the head in
// place must take or copy its bytes first.
InputChunk* popChunk(VmContext* ctx) {
    InputChunk* c = ctx->g->stdinChunks;
    if (!c) return nullptr;
    ctx->g->stdinChunks = c->next;
    if (c->ownsData) memFree(ctx, const_cast<uint8_t*>(c->data));
    memFree(ctx, c);
    return ctx->g->stdinChunks;
}

// Takes the first n bytes of a chunk that stays queued.
void advanceChunk(InputChunk* c, int32_t n) {
    // An owned block must keep its start address, because popChunk hands c->data to memFree; so
    // the remaining bytes move down. For borrowed data the pointer can simply step forward.
    if (c->ownsData)
        std::memmove(const_cast<uint8_t*>(c->data), c->data + n, size_t(c->length - n));
    else
        c->data += n;
    c->length -= n;
}

// A refill with bytes still unread: they move to the start of the stream's
// own buffer and as much of the next chunk as fits is put behind them.
int stdinJoinNext(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    VmGlobals* g = ctx->g;
    // More unread bytes than the stream's own buffer can hold stay where they are, and the caller
    // goes on reading them.
    if (s->avail > s->size) return 1;
    // This copy must come before popChunk below, which may free the very block that cur points
    // into.
    if (s->cur != s->base) std::memmove(s->base, s->cur, size_t(s->avail));
    s->cur = s->base;
    InputChunk* next = g->stdinChunks;
    if (s->valid == 1 && next) next = popChunk(ctx);  // the bytes were read in place from this one
    s->valid = 0;
    while (next && next->length == 0) next = popChunk(ctx);
    if (!next) {
        g->waitingFile = vmVal(f);
        return 0;
    }
    // A negative length is a marker, not data: -1 ends the input, any other value is an error. The
    // result is still 1 because the joined bytes are unread; the next fill reports the flag set
    // here.
    if (next->length < 0) {
        s->flags |= next->length == -1 ? FS_EOD : FS_ERROR;
        return 1;
    }
    // With size 100, avail 30 and a next chunk of 200 bytes, room is 70: 70 bytes are copied,
    // avail becomes 100 and 130 bytes stay queued. A chunk of 50 bytes would be copied whole and
    // popped.
    const int32_t room = s->size - s->avail;
    const int32_t n = next->length < room ? next->length : room;
    std::memcpy(s->base + s->avail, next->data, size_t(n));
    s->avail += n;
    if (n == next->length)
        popChunk(ctx);
    else
        advanceChunk(next, n);
    return 1;
}

// valid == 1 while the stream reads the head chunk in place.
int stdinFill(VmContext* ctx, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    if (buffer) return count > 0 ? -2 : 0;
    if (s->flags & FS_EOD) return -1;
    if (s->flags & FS_ERROR) return -2;
    VmGlobals* g = ctx->g;
    if (s->avail > 0 && !(g->flags & GF_DROPINPUT)) return stdinJoinNext(ctx, f);
    // Carries out the freeing that stdinDropInput put off. The flag stays set, so further fills
    // keep waiting until stdinQueueInput clears it.
    if (g->flags & GF_DROPINPUT) {
        stdinFreeChunks(ctx);
        s->valid = 0;
        g->waitingFile = vmVal(f);
        return 0;
    }
    for (;;) {
        InputChunk* head = g->stdinChunks;
        // The head was read in place and is used up, so it goes now. With valid at 0 the head has
        // not been read yet and must stay; a marker is not popped either, so it remains at the
        // head.
        if (s->valid == 1 && head && head->length >= 0) {
            head = popChunk(ctx);
            s->valid = 0;
        }
        if (!head) {
            g->waitingFile = vmVal(f);
            return 0;
        }
        if (head->length < 0) {
            s->flags |= head->length == -1 ? FS_EOD : FS_ERROR;
            return head->length == -1 ? -1 : -2;
        }
        if (head->length == 0) {
            popChunk(ctx);
            continue;
        }
        s->cur = const_cast<uint8_t*>(head->data);
        s->avail = head->length;
        s->valid = 1;
        return 1;
    }
}

int stdinClose(VmContext* ctx, VmFile* f, int) {
    FileStream* s = f->stream;
    // Only the chunk being read is dropped; later chunks stay queued for the next standard input
    // file.
    if (s->valid == 1 && ctx->g->stdinChunks) popChunk(ctx);
    s->valid = 0;
    s->avail = 0;
    vmSetHostState(ctx, 1);
    // From here ctx->stdoutFile is the stderr file, with a reference of its own. stdOpenStdin and
    // stdOpenStdout go through makeStdoutLive, which puts a real output file back.
    if (ctx->stdoutFile != ctx->stderrFile) {
        objRelease(ctx, ctx->stdoutFile);
        ctx->stdoutFile = ctx->stderrFile;
        objAddRef(ctx->stdoutFile);
    }
    return 1;
}

int stdoutFlush(VmContext* ctx, VmFile* f, const uint8_t* data, int32_t count) {
    FileStream* s = f->stream;
    if (count < 0) return -2;
    // In loopState 1 output is discarded, yet the buffer is still emptied and the call succeeds,
    // so writers do not see an error.
    const bool drop = ctx->g->loopState == 1;
    // Buffered bytes go out before the new data, which keeps the order in which they were written.
    if (s->cur > s->base && !drop) osWriteMessage(ctx, reinterpret_cast<const char*>(s->base), int32_t(s->cur - s->base));
    s->cur = s->base;
    if (data && count && !drop) osWriteMessage(ctx, reinterpret_cast<const char*>(data), count);
    return 1;
}

int stdoutClose(VmContext* ctx, VmFile* f, int) {
    stdoutFlush(ctx, f, nullptr, 0);
    if (ctx->g->loopState != 1) osWriteMessage(ctx, nullptr, 0);
    return 1;
}

// Unlike stdoutFlush this ignores loopState, so error output still reaches the host then. A
// negative count writes only the buffer and is no error.
int stderrFlush(VmContext* ctx, VmFile* f, const uint8_t* data, int32_t count) {
    FileStream* s = f->stream;
    if (s->cur > s->base) osHostWriteOutput(ctx, reinterpret_cast<const char*>(s->base), int32_t(s->cur - s->base));
    s->cur = s->base;
    if (data && count > 0) osHostWriteOutput(ctx, reinterpret_cast<const char*>(data), count);
    return 1;
}

int stderrClose(VmContext* ctx, VmFile* f, int) {
    stderrFlush(ctx, f, nullptr, 0);
    return 1;
}

// The console files belong to the context, not to a save level: they live
// outside the VM pools and outlive every restore, so they are global objects
// (a filter over the job's input is made in either VM).
VmValue consoleFile(VmContext* ctx, const char* name, int mode, uint32_t flags) {
    const uint32_t saved = ctx->allocMode;
    ctx->allocMode = 8;
    const VmValue f = fileNew(ctx, name, -1, mode, kConsoleBuffer);
    // Restored before the error test, so a failed fileNew does not leave the context in mode 8.
    ctx->allocMode = saved;
    if (vmIsCode(f)) return f;
    FileStream* s = vmFileOf(f)->stream;
    s->kind = SK_STANDARD;
    s->flags |= flags;
    return f;
}

bool liveStdout(VmValue f) {
    // The type test must come first: the slot may hold something other than a file, which has no
    // stream to look at.
    if (!vmIsType(f, VT_FILE)) return false;
    const uint32_t fl = vmFileOf(f)->stream->flags;
    return (fl & FS_STDOUT) && !(fl & FS_CLOSED);
}

bool liveStdin(VmValue f) {
    if (!vmIsType(f, VT_FILE)) return false;
    const uint32_t fl = vmFileOf(f)->stream->flags;
    return (fl & FS_STDIN) && !(fl & FS_CLOSED);
}

int makeStdoutLive(VmContext* ctx) {
    if (liveStdout(ctx->stdoutFile)) return 0;
    const VmValue f = consoleFile(ctx, "%stdout", FM_WRITE, FS_STDOUT);
    if (vmIsCode(f)) return int(f);
    vmFileOf(f)->stream->flush = stdoutFlush;
    vmFileOf(f)->stream->close = stdoutClose;
    // The old file is released only once the new one exists, so a failure above leaves
    // ctx->stdoutFile as it was. The context keeps the new file's first reference; callers add
    // their own.
    objRelease(ctx, ctx->stdoutFile);
    ctx->stdoutFile = f;
    return 0;
}

VmValue openStderr(VmContext* ctx, IODevice*, const char*, const char*, int mode, int, int) {
    return stdOpenStderr(ctx, mode);
}
VmValue openStdout(VmContext* ctx, IODevice*, const char*, const char*, int mode, int, int) {
    return stdOpenStdout(ctx, mode);
}
VmValue openStdin(VmContext* ctx, IODevice*, const char*, const char*, int mode, int, int) {
    return stdOpenStdin(ctx, mode);
}
int noDelete(VmContext*, IODevice*, const char*) { return E_invalidfileaccess; }
int noRename(VmContext*, IODevice*, const char*, IODevice*, const char*) { return E_invalidfileaccess; }
int devGetParams(VmContext* ctx, IODevice*, VmDict* d) { return stdGetParams(ctx, d); }
int devSetParams(VmContext* ctx, IODevice*, VmDict* d) { return stdSetParams(ctx, d); }

const IODeviceProcs kStderrProcs = {nullptr, nullptr, openStderr, nullptr, noDelete, noRename, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const IODeviceProcs kStdinProcs = {nullptr, nullptr, openStdin, nullptr, noDelete, noRename, nullptr,
                                   devGetParams, devSetParams, nullptr, nullptr, nullptr, nullptr, nullptr};
const IODeviceProcs kStdoutProcs = {nullptr, nullptr, openStdout, nullptr, noDelete, noRename, nullptr,
                                    devGetParams, devSetParams, nullptr, nullptr, nullptr, nullptr, nullptr};
// This device has no open procedure and serves only for parameters; %stderr% is the reverse, with
// an open procedure and no parameters.
const IODeviceProcs kStdioProcs = {nullptr, nullptr, nullptr, nullptr, noDelete, noRename, nullptr,
                                   devGetParams, devSetParams, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// A const at namespace scope has internal linkage in C++ by default; extern makes the table
// visible to other source files.
extern const IODevice kVmStdFileDevices[4] = {
    {"%stderr%", nullptr, nullptr, nullptr, 0, -1, &kStderrProcs},
    {"%stdin%", nullptr, nullptr, nullptr, 0, -1, &kStdinProcs},
    {"%stdout%", nullptr, nullptr, nullptr, 0, -1, &kStdoutProcs},
    {"%stdio%", nullptr, nullptr, nullptr, 0, -1, &kStdioProcs},
};

extern const VmStdFileParams kVmStdFileParams[2] = {
    {"%stdio%", stdGetParams, stdSetParams},
    {nullptr, nullptr, nullptr},
};

VmValue stdOpenStderr(VmContext* ctx, int mode) {
    if ((mode & 3) != 2) return VmValue(E_invalidfileaccess);
    if (ctx->stderrFile) {
        objAddRef(ctx->stderrFile);
        return ctx->stderrFile;
    }
    VmValue f;
    if (ctx->g->config && ctx->g->config->stderrFileName) {
        f = fsOpenFile(ctx, ctx->g->config->stderrFileName, 0x0E, 0666);
        if (vmIsCode(f)) return f;
    } else {
        f = consoleFile(ctx, "%stderr", FM_WRITE, 0);
        if (vmIsCode(f)) return f;
        vmFileOf(f)->stream->flush = stderrFlush;
        vmFileOf(f)->stream->close = stderrClose;
    }
    ctx->stderrFile = f;
    // One reference stays with the context and this one goes to the caller, as in the early return
    // above.
    objAddRef(f);
    return f;
}

VmValue stdOpenStdout(VmContext* ctx, int mode) {
    if ((mode & 3) != 2) return VmValue(E_invalidfileaccess);
    const int e = makeStdoutLive(ctx);
    if (e) return VmValue(e);
    objAddRef(ctx->stdoutFile);
    return ctx->stdoutFile;
}

VmValue stdOpenStdin(VmContext* ctx, int mode) {
    if ((mode & 3) != 1) return VmValue(E_invalidfileaccess);
    if (!liveStdin(ctx->stdinFile)) {
        const VmValue f = consoleFile(ctx, "%stdin", FM_READ, FS_STDIN);
        if (vmIsCode(f)) return f;
        vmFileOf(f)->stream->fill = stdinFill;
        vmFileOf(f)->stream->close = stdinClose;
        // The slot names the new file before the old one is released, so ctx->stdinFile never
        // refers to a file already let go.
        const VmValue old = ctx->stdinFile;
        ctx->stdinFile = f;
        objRelease(ctx, old);
        const int e = makeStdoutLive(ctx);
        if (e) return VmValue(e);
    }
    objAddRef(ctx->stdinFile);
    return ctx->stdinFile;
}

int stdGetParams(VmContext* ctx, VmDict* d) {
    int e = dictPut(ctx, d, nameFromCString(ctx, "Type"), nameFromCString(ctx, "Communications"));
    if (e) return e;
    // Protocol is not stored as a value but worked out from the flag that stdSetParams sets, so
    // both must use the same two names.
    const bool binary = ctx->g->flags & GF_BINARYPROTOCOL;
    return dictPut(ctx, d, nameSystem(ctx, SN_Protocol), nameSystem(ctx, binary ? SN_Binary : SN_Normal));
}

// Without a Protocol key the flag keeps its value, and other keys are not looked at. A wrong type
// or an unknown name returns before any flag changes.
int stdSetParams(VmContext* ctx, VmDict* d) {
    const VmValue p = dictGetSysName(ctx, d, SN_Protocol);
    if (p != VM_EMPTY) {
        if (!vmIsName(p)) return E_typecheck;
        if (vmLiteral(p) == nameSystem(ctx, SN_Binary))
            ctx->g->flags |= GF_BINARYPROTOCOL;
        else if (vmLiteral(p) == nameSystem(ctx, SN_Normal))
            ctx->g->flags &= ~GF_BINARYPROTOCOL;
        else
            return E_rangecheck;
    }
    ctx->g->flags &= ~GF_STDPARAMS;
    return 0;
}

// The bytes are borrowed, not copied: they must stay valid until the chunk is popped or
// stdinRetainInput has copied them. A negative length queues a marker. Returns 0 only when memory
// for the chunk runs out.
int stdinQueueInput(VmContext* ctx, const uint8_t* data, int32_t length) {
    auto* c = static_cast<InputChunk*>(memAlloc(ctx, sizeof(InputChunk)));
    if (!c) return 0;
    *c = InputChunk{nullptr, length, data, 0};
    ctx->g->waitingFile = 0;
    // Left set, the flag would make the next stdinFill free the chunk queued here.
    ctx->g->flags &= ~GF_DROPINPUT;
    // Must be read before the chunk is linked in, since afterwards the queue is never empty.
    const bool first = !ctx->g->stdinChunks;
    InputChunk** p = &ctx->g->stdinChunks;
    while (*p) p = &(*p)->next;
    *p = c;
    // The first chunk of an empty queue becomes current at once.
    FileStream* s = vmIsType(ctx->stdinFile, VT_FILE) ? vmFileOf(ctx->stdinFile)->stream : nullptr;
    if (first && s && (s->flags & FS_STDIN) && !(s->flags & (FS_CLOSED | FS_EOD | FS_ERROR)) && s->avail <= 0) {
        if (length < 0) {
            s->flags |= length == -1 ? FS_EOD : FS_ERROR;
        } else {
            s->cur = const_cast<uint8_t*>(data);
            s->avail = length;
            s->valid = 1;
            // A line end may be split between two chunks. With FS_CRSEEN set and the chunk
            // "\nabc", cur starts at "a" and avail is 3, not 4. The flag goes whatever the first
            // byte is, but an empty chunk leaves it for the next one.
            if ((s->flags & FS_CRSEEN) && length > 0) {
                s->flags &= ~FS_CRSEEN;
                if (data[0] == '\n') {
                    s->cur++;
                    s->avail--;
                }
            }
        }
    }
    vmSetHostState(ctx, 6);
    return 1;
}

int stdinQueueEnd(VmContext* ctx) { return stdinQueueInput(ctx, nullptr, -1); }

// Makes the unread rest of the chunk being read independent of the host's memory; chunks queued
// behind it stay borrowed. Returns 0 only when the copy cannot be allocated, and then nothing has
// changed.
int stdinRetainInput(VmContext* ctx) {
    if (!vmIsType(ctx->stdinFile, VT_FILE)) return 1;
    FileStream* s = vmFileOf(ctx->stdinFile)->stream;
    if (!(s->flags & FS_STDIN) || s->valid != 1 || s->avail <= 0) return 1;
    InputChunk* head = ctx->g->stdinChunks;
    if (!head || head->ownsData) return 1;
    if (s->avail <= s->size) {
        std::memmove(s->base, s->cur, size_t(s->avail));
        s->cur = s->base;
        // The stream no longer reads from the queue. Were valid left at 1, the next fill would pop
        // the following chunk unread.
        s->valid = 0;
        popChunk(ctx);
        return 1;
    }
    auto* copy = static_cast<uint8_t*>(memDup(ctx, s->cur, size_t(s->avail)));
    if (!copy) return 0;
    // The head now starts at the first unread byte and owns its block, so popChunk frees the copy
    // later. valid stays 1 because the stream still reads this chunk in place.
    head->data = copy;
    head->length = s->avail;
    head->ownsData = 1;
    s->cur = copy;
    return 1;
}

// Streams are not touched: the caller must make sure that none goes on reading the head in place,
// as stdinFill does by clearing valid.
void stdinFreeChunks(VmContext* ctx) {
    while (ctx->g->stdinChunks) popChunk(ctx);
}

void stdinDropInput(VmContext* ctx) {
    if (!ctx || !ctx->g) return;
    ctx->g->flags |= GF_DROPINPUT;
    // The buffer is only marked empty: a reader in the middle of it keeps
    // memory that stays valid until the next fill frees the chunks.
    if (vmIsType(ctx->stdinFile, VT_FILE)) {
        FileStream* s = vmFileOf(ctx->stdinFile)->stream;
        if (s->flags & FS_STDIN) s->avail = 0;
    }
}
