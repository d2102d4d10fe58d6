// The file operators: opening, reading, writing, positioning and closing file
// objects, the line-edit files, run, and the small unpacking procedures.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>

#include "vmprivate.h"

namespace {

constexpr size_t kMaxFileName = 1024;

inline bool isFile(VmValue v) { return vmIsType(v, VT_FILE) && vmFileOf(v)->stream; }
inline FileStream* streamOf(VmValue v) { return vmFileOf(v)->stream; }
inline void clearResume(VmContext* ctx) { ctx->g->flags &= ~GF_RESUMED; }

int replaceTop(VmContext* ctx, int n, VmValue v) {
    for (int i = 0; i < n; ++i) objRelease(ctx, *ctx->top--);
    *++ctx->top = v;
    return 0;
}

int pushResult(VmContext* ctx, VmValue v) {
    const int e = vmPush(ctx, v);
    if (e) objRelease(ctx, v);
    return e;
}

int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies a string operand into a zero-terminated name; undefinedfilename when it is too long.
int nameOf(VmValue s, char* out) {
    const int32_t n = vmObj(s)->length;
    if (size_t(n) > kMaxFileName) return E_undefinedfilename;
    std::memcpy(out, vmStr(s)->chars, size_t(n));
    out[n] = 0;
    return 0;
}

int accessMode(VmValue a) {
    const uint8_t* p = vmStr(a)->chars;
    const int32_t n = vmObj(a)->length;
    if (n == 1) {
        if (p[0] == 'r') return FM_READ;
        if (p[0] == 'w') return 0x1A;
        if (p[0] == 'a') return 0x0C;
    } else if (n == 2 && p[1] == '+') {
        if (p[0] == 'r') return 0x03;
        if (p[0] == 'w') return 0x1B;
        if (p[0] == 'a') return 0x0F;
    }
    return -1;
}

// --- The line editor -------------------------------------------------------------------------

enum : uint32_t { LE_STATEMENT = 0x1, LE_BACKSLASH = 0x2, LE_CR = 0x4, LE_NEWBUF = 0x8 };

int echoFlush(VmContext* ctx) {
    if (!(ctx->g->flags & GF_ECHO) || !isFile(ctx->stdoutFile)) return 0;
    return fileMakeRoom(ctx, vmFileOf(ctx->stdoutFile), 0);
}

int echoBytes(VmContext* ctx, const char* text, int32_t n) {
    if (!(ctx->g->flags & GF_ECHO) || !isFile(ctx->stdoutFile)) return 0;
    return fileWriteBytes(ctx, ctx->stdoutFile, reinterpret_cast<const uint8_t*>(text), n);
}

void takeBackEcho(VmContext* ctx) {
    if (!(ctx->g->flags & GF_ECHO) || !isFile(ctx->stdoutFile)) return;
    FileStream* s = streamOf(ctx->stdoutFile);
    if (s->cur > s->base) s->cur--;
}

bool statementComplete(VmGlobals* g) {
    int paren = 0, brace = 0, angle = 0;
    for (int32_t i = 0; i < g->lineCount; ++i) {
        const uint8_t c = g->lineBuf[i];
        const bool escaped = i > 0 && g->lineBuf[i - 1] == '\\' && !(i > 1 && g->lineBuf[i - 2] == '\\');
        if (escaped) continue;
        if (c == '(') ++paren;
        else if (c == ')') { if (paren > 0) --paren; }
        else if (paren == 0) {
            if (c == '{') ++brace;
            else if (c == '}') { if (brace > 0) --brace; }
            else if (c == '<') ++angle;
            else if (c == '>') { if (angle > 0) --angle; }
        }
    }
    g->lineParen = paren;
    g->lineBrace = brace;
    g->lineAngle = angle;
    return paren == 0 && brace == 0 && angle == 0;
}

int storeLineByte(VmContext* ctx, uint8_t c) {
    VmGlobals* g = ctx->g;
    if (g->lineCount >= g->lineCap) {
        void* p = g->lineBuf;
        if (!memReallocPtr(ctx, &p, size_t(g->lineCap) + 80)) return E_VMerror;
        g->lineBuf = static_cast<uint8_t*>(p);
        g->lineCap += 80;
    }
    g->lineBuf[g->lineCount++] = c;
    return 0;
}

// Reads standard input into the line buffer until a line (or statement) is complete.
int lineEdit(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    if (!g->lineBuf) {
        g->lineBuf = static_cast<uint8_t*>(memAlloc(ctx, 80));
        if (!g->lineBuf) return E_VMerror;
        g->lineCap = 80;
        g->lineCount = 0;
        g->lineFlags = (g->lineFlags & LE_STATEMENT) | LE_NEWBUF;
    }
    if ((g->flags & GF_ECHO) && isFile(ctx->stdoutFile)) {
        FileStream* o = streamOf(ctx->stdoutFile);
        if (const int e = fileMakeRoom(ctx, vmFileOf(ctx->stdoutFile), o->size)) return e;
    }
    const VmValue in = ctx->stdinFile;
    if (!isFile(in)) return E_undefinedfilename;
    FileStream* s = streamOf(in);
    for (;;) {
        if (s->flags & FS_ERROR) return E_ioerror;
        if (s->avail <= 0) {
            const int r = fileFillBuffer(ctx, vmFileOf(in));
            if (r == 0) return C_input_wait;
            if (r == -2) return E_ioerror;
            if (r < 0) break;
        }
        const uint8_t c = *s->cur++;
        s->avail--;
        if (int e = echoBytes(ctx, reinterpret_cast<const char*>(&c), 1)) return e;
        bool complete = false;
        switch (c) {
        case 3:
            takeBackEcho(ctx);
            g->lineCount = 0;
            echoBytes(ctx, "^C\r\n", 4);
            g->lineFlags &= ~LE_BACKSLASH;
            complete = true;
            break;
        case 8:
        case 127:
            takeBackEcho(ctx);
            if (g->lineCount > 0) {
                g->lineCount--;
                echoBytes(ctx, "\b \b", 3);
            }
            g->lineFlags &= ~(LE_BACKSLASH | LE_CR);
            break;
        case 13:
        case 10:
            if (c == 13) {
                g->lineFlags |= LE_CR;
                if (g->lineFlags & LE_BACKSLASH) break;
            } else {
                g->lineFlags &= ~LE_CR;
            }
            if (g->lineFlags & LE_BACKSLASH) {
                g->lineFlags &= ~LE_BACKSLASH;
                break;
            }
            if (!(g->lineFlags & LE_STATEMENT) || statementComplete(g)) {
                complete = true;
                break;
            }
            if (int e = storeLineByte(ctx, c)) return e;
            break;
        case 18:
            takeBackEcho(ctx);
            echoBytes(ctx, "^R\r\n", 4);
            echoBytes(ctx, reinterpret_cast<const char*>(g->lineBuf), g->lineCount);
            break;
        case 21:
            takeBackEcho(ctx);
            for (int32_t i = 0; i < g->lineCount; ++i) echoBytes(ctx, "\b \b", 3);
            g->lineCount = 0;
            g->lineFlags &= ~(LE_BACKSLASH | LE_CR);
            break;
        case '\\':
            g->lineFlags |= LE_BACKSLASH;
            if (int e = storeLineByte(ctx, c)) return e;
            break;
        default:
            g->lineFlags &= ~(LE_BACKSLASH | LE_CR);
            if (int e = storeLineByte(ctx, c)) return e;
            break;
        }
        if (int e = echoFlush(ctx)) return e;
        if (complete) return 0;
    }
    if (g->lineFlags & LE_CR) {
        g->lineFlags &= ~LE_CR;
        if (!(g->lineFlags & LE_STATEMENT) || statementComplete(g)) return 0;
    }
    if (g->lineCount > 0 && (!(g->lineFlags & LE_STATEMENT) || statementComplete(g))) return 0;
    memFree(ctx, g->lineBuf);
    g->lineBuf = nullptr;
    g->lineCap = g->lineCount = 0;
    s->flags &= ~FS_EOD;
    return E_undefinedfilename;
}

// The completed line becomes a string file that owns the line: one block
// holds the string record and its bytes, freed with the file (link kind 7).
int lineEditFile(VmContext* ctx, VmValue* result) {
    VmGlobals* g = ctx->g;
    auto* line = static_cast<VmString*>(memAllocZero(ctx, sizeof(VmString) + size_t(g->lineCount) + 1));
    if (!line) return E_VMerror;
    line->h = VmObject{1, A_READ, VT_STRING, 0, 0, g->lineCount};
    line->chars = reinterpret_cast<uint8_t*>(line + 1);
    if (g->lineCount) std::memcpy(line->chars, g->lineBuf, size_t(g->lineCount));
    const VmValue f = fileOpenString(ctx, line, 0);
    if (vmIsCode(f)) {
        memFree(ctx, line);
        return int(f);
    }
    streamOf(f)->linkKind = 7;
    memFree(ctx, g->lineBuf);
    g->lineBuf = nullptr;
    g->lineCap = g->lineCount = 0;
    g->lineFlags &= ~LE_NEWBUF;
    *result = f;
    return 0;
}

// --- Operators ---------------------------------------------------------------------------------

int opFile(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    VmGlobals* g = ctx->g;
    const VmValue nm = vmArg(ctx, 1), acc = vmArg(ctx, 0);
    if (!vmIsType(nm, VT_STRING) || !vmIsType(acc, VT_STRING)) return E_typecheck;
    char name[kMaxFileName + 1];
    const bool resuming = (g->flags & GF_RESUMED) != 0;
    clearResume(ctx);
    // A parent reference is refused before access and length are looked at.
    if (fsHasParentRef(ctx, std::string(reinterpret_cast<const char*>(vmStr(nm)->chars), size_t(vmObj(nm)->length)).c_str()))
        return E_invalidfileaccess;
    if (!(vmObj(nm)->attrs & A_READ) || !(vmObj(acc)->attrs & A_READ)) return E_invalidaccess;
    const int mode = accessMode(acc);
    if (mode < 0) return E_invalidfileaccess;
    if (int e = nameOf(nm, name)) return e;
    VmValue f;
    const bool lineEditName = std::strcmp(name, "%lineedit") == 0;
    if (lineEditName || std::strcmp(name, "%statementedit") == 0) {
        if (mode != FM_READ) return E_invalidfileaccess;
        if (!resuming || !g->lineBuf) {
            if (lineEditName)
                g->lineFlags &= ~LE_STATEMENT;
            else
                g->lineFlags |= LE_STATEMENT;
        }
        if (int e = lineEdit(ctx)) return e;
        if (int e = lineEditFile(ctx, &f)) return e;
    } else {
        f = fsOpenFile(ctx, name, mode, 0666);
        if (vmIsCode(f)) return int(f);
    }
    return replaceTop(ctx, 2, f);
}

int opClosefile(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue f = vmArg(ctx, 0);
    if (!isFile(f)) return E_typecheck;
    clearResume(ctx);
    streamOf(f)->flags &= ~FS_NOIMPLICITCLOSE;
    if (int e = fileClose(ctx, vmFileOf(f), 0)) return e;
    vmPop(ctx, 1);
    return 0;
}

int opBytesavailable(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue f = vmArg(ctx, 0);
    if (!isFile(f)) return E_typecheck;
    if (!(vmObj(f)->attrs & A_READ)) return E_invalidaccess;
    FileStream* s = streamOf(f);
    int64_t n;
    if ((s->flags & FS_CLOSED) || (!s->seek && s->avail <= 0 && (s->flags & FS_EOD)))
        n = -1;
    else
        n = s->available ? s->available(ctx, vmFileOf(f)) : -1;
    VmValue r;
    if (int e = vmMakeInteger(ctx, n, &r)) return e;
    return replaceTop(ctx, 1, r);
}

int opCurrentfile(VmContext* ctx, VmOperator*) {
    VmFrame* fr = currentFileFrame(ctx);
    if (!fr) return E_VMerror;
    auto* d = vmFrameDataAs<VmFileExecData>(fr);
    const VmValue f = d->file;
    if (!(vmObj(f)->attrs & A_EXEC)) return vmPushRef(ctx, f);
    // A literal file object sharing the stream of the executed one, made once for the frame.
    if (!d->literal) {
        auto* copy = static_cast<VmFile*>(memAlloc(ctx, sizeof(VmFile)));
        if (!copy) return E_VMerror;
        copy->h = vmFileOf(f)->h;
        copy->h.refs = 1;
        copy->h.attrs &= ~uint32_t(A_EXEC);
        copy->stream = streamOf(f);
        __atomic_add_fetch(&copy->stream->refs, 1, __ATOMIC_ACQ_REL);
        d->literal = vmVal(copy);
    }
    return vmPushRef(ctx, d->literal);
}

int opEcho(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue b = vmArg(ctx, 0);
    if (!vmIsBool(b)) return E_typecheck;
    if (vmLiteral(b) == VM_TRUE)
        ctx->g->flags |= GF_ECHO;
    else
        ctx->g->flags &= ~GF_ECHO;
    vmPop(ctx, 1);
    return 0;
}

int opFileposition(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue f = vmArg(ctx, 0);
    if (!isFile(f)) return E_typecheck;
    clearResume(ctx);
    FileStream* s = streamOf(f);
    if (!s->seek || (s->flags & FS_CLOSED)) return E_ioerror;
    if (s->avail <= 0 && (s->flags & FS_CRSEEN)) {
        const int r = fileFillBuffer(ctx, vmFileOf(f));
        if (r == 0) return C_input_wait;
        if (r == -2) return E_ioerror;
    }
    VmValue r;
    if (int e = vmMakeInteger(ctx, fileTell(vmFileOf(f)), &r)) return e;
    return replaceTop(ctx, 1, r);
}

int opFlush(VmContext* ctx, VmOperator*) {
    clearResume(ctx);
    const VmValue o = ctx->stdoutFile;
    if (!isFile(o) || (streamOf(o)->flags & FS_CLOSED)) return 0;
    if (int e = fileMakeRoom(ctx, vmFileOf(o), 0)) return e;
    // A buffer with data goes out even when there is room left.
    if (int e = fileFlushBuffer(ctx, vmFileOf(o))) return e;
    if (streamOf(o)->linkKind == 2 && isFile(streamOf(o)->linked)) return fileFlushChain(ctx, vmFileOf(streamOf(o)->linked));
    return 0;
}

int opFlushfile(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue f = vmArg(ctx, 0);
    if (!isFile(f)) return E_typecheck;
    clearResume(ctx);
    FileStream* s = streamOf(f);
    VmFile* file = vmFileOf(f);
    if (s->flags & FS_CLOSED) {
        vmPop(ctx, 1);
        return 0;
    }
    if (vmObj(f)->attrs & A_WRITE) {
        while (s->cur > s->base) {
            const uint8_t* before = s->cur;
            if (int e = fileFlushBuffer(ctx, file)) return e;
            if (s->cur == before) break;
        }
    } else if (s->seek) {
        if (s->available) {
            const int64_t n = s->available(ctx, file);
            if (n > 0) {
                if (int e = fileSkip(ctx, file, n)) return e;
            }
        }
        s->flags |= FS_EOD;
    } else {
        if (s->flags & FS_STDIN) vmSetHostState(ctx, 5);
        for (;;) {
            if (s->flags & FS_ERROR) return E_ioerror;
            s->cur += s->avail > 0 ? s->avail : 0;
            s->avail = 0;
            const int r = fileFillBuffer(ctx, file);
            if (r == 0) return C_input_wait;
            if (r == -2) return E_ioerror;
            if (r < 0) break;
        }
        s->flags |= FS_EOD;
    }
    vmPop(ctx, 1);
    return 0;
}

int opRead(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue f = vmArg(ctx, 0);
    if (!isFile(f)) return E_typecheck;
    clearResume(ctx);
    if (!(vmObj(f)->attrs & A_READ)) return E_invalidaccess;
    FileStream* s = streamOf(f);
    if (s->flags & FS_ERROR) return E_ioerror;
    if ((s->flags & FS_CLOSED) || (s->avail <= 0 && (s->flags & FS_EOD))) return replaceTop(ctx, 1, VM_FALSE);
    if (s->avail <= 0) {
        const int r = fileFillBuffer(ctx, vmFileOf(f));
        if (r == 0) return C_input_wait;
        if (r == -2) return E_ioerror;
        if (r < 0) {
            if (int e = fileClose(ctx, vmFileOf(f), 0)) return e;
            return replaceTop(ctx, 1, VM_FALSE);
        }
    }
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    const uint8_t b = *s->cur++;
    s->avail--;
    replaceTop(ctx, 1, vmInt(b));
    *++ctx->top = VM_TRUE;
    return 0;
}

// Reads a line into [pos, pos + room): 10 at a line end, 0 at end of data, or an error code.
int fileReadLine(VmContext* ctx, VmFile* f, uint8_t* out, int32_t* got, int32_t room) {
    FileStream* s = f->stream;
    for (;;) {
        if (s->flags & FS_ERROR) return E_ioerror;
        if (s->avail <= 0) {
            if (s->flags & (FS_EOD | FS_CLOSED)) return 0;
            const int r = fileFillBuffer(ctx, f);
            if (r == 0) return C_input_wait;
            if (r == -2) return E_ioerror;
            if (r < 0) return 0;
            continue;
        }
        const uint8_t c = *s->cur;
        if (c == '\n' && (s->flags & FS_CRSEEN)) {
            s->flags &= ~FS_CRSEEN;
            s->cur++;
            s->avail--;
            continue;
        }
        s->flags &= ~FS_CRSEEN;
        if (c == '\n') {
            s->cur++;
            s->avail--;
            return 10;
        }
        if (c == '\r') {
            s->cur++;
            s->avail--;
            if (s->avail > 0) {
                if (*s->cur == '\n') {
                    s->cur++;
                    s->avail--;
                }
            } else {
                s->flags |= FS_CRSEEN;
            }
            return 10;
        }
        if (*got >= room) return E_rangecheck;
        out[(*got)++] = c;
        s->cur++;
        s->avail--;
    }
}

struct ReadData {
    VmValue file;
    VmValue string;
    int32_t pos;
    int32_t wanted;  // bytes, or digits for readhexstring
    int32_t mode;
    int32_t half;    // pending high digit + 1, 0 when none
};

int readControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<ReadData>(f);
    VmContext* ctx = f->ctx;
    if (code == 0 || code == 1) {
        objRelease(ctx, d->file);
        objRelease(ctx, d->string);
        d->file = d->string = 0;
        return 1;
    }
    if (code == 2) return vmPredatesSave(ctx, d->file) && vmPredatesSave(ctx, d->string);
    return 1;
}

VmValue readFinish(VmFrame* f, bool full, bool flag) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ReadData>(f);
    VmValue result;
    if (full) {
        objAddRef(d->string);
        result = d->string;
    } else {
        VmString* sub = vmNewSubstring(ctx, d->pos, vmStr(d->string), 0);
        if (!sub) return VmValue(E_VMerror);
        result = vmVal(sub);
    }
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) {
        objRelease(ctx, result);
        return VmValue(E_stackoverflow);
    }
    replaceTop(ctx, 2, result);
    *++ctx->top = vmBool(flag);
    return 0;
}

VmValue readStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ReadData>(f);
    VmFile* file = vmFileOf(d->file);
    FileStream* s = file->stream;
    uint8_t* out = vmStr(d->string)->chars;
    const int32_t len = vmObj(d->string)->length;
    clearResume(ctx);
    for (;;) {
        if (s->flags & FS_ERROR) return VmValue(E_ioerror);
        if (d->mode == 2) {
            const int r = fileReadLine(ctx, file, out, &d->pos, len);
            if (r == C_input_wait) return VmValue(r);
            if (r == 10) return readFinish(f, false, true);
            if (r == 0) {
                fileClose(ctx, file, 0);
                return readFinish(f, false, false);
            }
            return VmValue(r);
        }
        while (d->wanted > 0 && s->avail > 0) {
            if (d->mode == 0) {
                const int32_t n = d->wanted < s->avail ? d->wanted : s->avail;
                std::memcpy(out + d->pos, s->cur, size_t(n));
                s->cur += n;
                s->avail -= n;
                d->pos += n;
                d->wanted -= n;
            } else {
                const int v = hexDigit(*s->cur++);
                s->avail--;
                if (v < 0) continue;
                if (d->half) {
                    out[d->pos++] = uint8_t(((d->half - 1) << 4) | v);
                    d->half = 0;
                } else {
                    d->half = v + 1;
                }
                d->wanted--;
            }
        }
        if (d->wanted == 0) return readFinish(f, d->pos == len, true);
        if (s->flags & (FS_EOD | FS_CLOSED)) {
            fileClose(ctx, file, 0);
            return readFinish(f, false, false);
        }
        const int r = fileFillBuffer(ctx, file);
        if (r == 0) return VmValue(C_input_wait);
        if (r == -2) return VmValue(E_ioerror);
        if (r < 0) s->flags |= FS_EOD;
    }
}

int opReadstring(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 2);
    const VmValue f = vmArg(ctx, 1), str = vmArg(ctx, 0);
    if (!vmIsType(str, VT_STRING)) return E_typecheck;
    if (!(vmObj(str)->attrs & A_WRITE)) return E_invalidaccess;
    if (vmObj(str)->length == 0) return E_rangecheck;
    if (!isFile(f)) return E_typecheck;
    if (!(vmObj(f)->attrs & A_READ)) return E_invalidaccess;
    if (streamOf(f)->flags & FS_ERROR) return E_ioerror;
    static const int kNames[] = {SN_readstring, SN_readhexstring, SN_readline};
    const int mode = op ? op->h.length : 0;
    VmFrame* fr = vmPushFrameNamed(ctx, readStep, readControl, 0, kNames[mode < 0 || mode > 2 ? 0 : mode], sizeof(ReadData));
    if (vmFrameFailed(fr)) return vmFrameCode(fr);
    auto* d = vmFrameDataAs<ReadData>(fr);
    objAddRef(f);
    objAddRef(str);
    d->file = f;
    d->string = str;
    d->mode = mode;
    d->wanted = mode == 1 ? vmObj(str)->length * 2 : vmObj(str)->length;
    return VM_PUSHED;
}

int opResetfile(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue f = vmArg(ctx, 0);
    if (!isFile(f)) return E_typecheck;
    FileStream* s = streamOf(f);
    if (s->seek) {
        if (int e = fileSeek(ctx, vmFileOf(f), 0)) return e;
    } else if (!(s->flags & FS_STDIN) || s->valid != 1) {
        s->cur = s->base;
        s->avail = 0;
    } else {
        s->cur += s->avail;
        s->avail = 0;
    }
    vmPop(ctx, 1);
    return 0;
}

int opSetfileposition(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue f = vmArg(ctx, 1), p = vmArg(ctx, 0);
    if (!isFile(f) || !vmIsInteger(p)) return E_typecheck;
    const int64_t pos = vmIntValue(p);
    if (pos < 0) return E_rangecheck;
    if (int e = fileSeek(ctx, vmFileOf(f), pos)) return e;
    vmPop(ctx, 2);
    return 0;
}

int checkWritable(VmValue f) {
    if (!isFile(f)) return E_typecheck;
    if (streamOf(f)->flags & FS_CLOSED) return E_ioerror;
    if (!(vmObj(f)->attrs & A_WRITE)) return E_invalidaccess;
    return 0;
}

int opWrite(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue f = vmArg(ctx, 1), v = vmArg(ctx, 0);
    clearResume(ctx);
    int64_t n;
    if (vmIsInteger(v)) {
        n = vmIntValue(v);
    } else if (vmIsReal(v)) {
        const double d = vmRealOf(v)->f;
        const double r = std::nearbyint(d);
        if (!(std::fabs(d - r) <= 0.001)) return E_typecheck;
        n = int64_t(r);
    } else {
        return E_typecheck;
    }
    if (int e = checkWritable(f)) return e;
    const uint8_t b = uint8_t(n & 0xFF);
    if (int e = fileWriteBytes(ctx, f, &b, 1)) return e;
    vmPop(ctx, 2);
    return 0;
}

// Writes [data, data + n) from the resume count on; process_wait keeps the progress.
int writeResumable(VmContext* ctx, VmValue f, const uint8_t* data, int32_t n) {
    VmGlobals* g = ctx->g;
    int32_t done = (g->flags & GF_RESUMED) ? g->resumeCount : 0;
    clearResume(ctx);
    if (done > n) done = 0;
    const uint8_t* p = data + done;
    int32_t left = n - done;
    const int e = fileWriteBuffered(ctx, vmFileOf(f), &p, &left);
    g->resumeCount = e == C_process_wait ? int32_t(p - data) : 0;
    return e;
}

int opWritestring(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue f = vmArg(ctx, 1), s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (int e = checkWritable(f)) return e;
    if (!(vmObj(s)->attrs & A_READ)) return E_invalidaccess;
    if (int e = writeResumable(ctx, f, vmStr(s)->chars, vmObj(s)->length)) return e;
    vmPop(ctx, 2);
    return 0;
}

int opWritehexstring(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue f = vmArg(ctx, 1), s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (int e = checkWritable(f)) return e;
    if (!(vmObj(s)->attrs & A_READ)) return E_invalidaccess;
    VmGlobals* g = ctx->g;
    static const char kHex[] = "0123456789abcdef";
    const int64_t digits = int64_t(vmObj(s)->length) * 2;
    int64_t done = (g->flags & GF_RESUMED) ? g->resumeCount : 0;
    clearResume(ctx);
    if (done > digits) done = 0;
    const uint8_t* bytes = vmStr(s)->chars;
    uint8_t buf[4096];
    while (done < digits) {
        int32_t n = 0;
        for (int64_t i = done; i < digits && n < int32_t(sizeof buf); ++i) {
            const uint8_t b = bytes[i / 2];
            buf[n++] = uint8_t(kHex[(i & 1) ? (b & 15) : (b >> 4)]);
        }
        const uint8_t* p = buf;
        int32_t left = n;
        const int e = fileWriteBuffered(ctx, vmFileOf(f), &p, &left);
        done += p - buf;
        if (e) {
            g->resumeCount = e == C_process_wait ? int32_t(done) : 0;
            return e;
        }
    }
    g->resumeCount = 0;
    vmPop(ctx, 2);
    return 0;
}

int opRunImpl(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (!(vmObj(s)->attrs & A_READ)) return E_invalidaccess;
    char name[kMaxFileName + 1];
    if (int e = nameOf(s, name)) return e;
    VmValue f = fsOpenFile(ctx, name, FM_READ, 0);
    if (vmIsCode(f)) {
        if (f == VmValue(E_undefinedfilename)) vmSetErrorInfoText(ctx, s, "file not found");
        return int(f);
    }
    if (f == ctx->stdinFile) {
        // Standard input itself stays literal: an executable twin shares its stream.
        auto* copy = static_cast<VmFile*>(memAlloc(ctx, sizeof(VmFile)));
        if (!copy) {
            objRelease(ctx, f);
            return E_VMerror;
        }
        copy->h = vmFileOf(f)->h;
        copy->h.refs = 1;
        copy->stream = streamOf(f);
        __atomic_add_fetch(&copy->stream->refs, 1, __ATOMIC_ACQ_REL);
        objRelease(ctx, f);
        f = vmVal(copy);
    }
    vmObj(f)->attrs |= A_EXEC;
    const int r = vmExecFile(ctx, f, SN_at_run, FR_FILE | FR_NOEXIT | FR_CLOSEFILE);
    objRelease(ctx, f);
    if (r != VM_PUSHED) return r;
    vmPop(ctx, 1);
    return VM_PUSHED;
}

// --- Unpacking procedures ---------------------------------------------------------------------

// Decodes in place: a byte of 64 or more copies the next (byte - 63) bytes, a smaller one stands for byte - 32.
int32_t applyDecode(uint8_t* p, int32_t n) {
    int32_t in = 0, out = 0;
    while (in < n) {
        const uint8_t c = p[in++];
        if (c >= 64) {
            int32_t k = c - 63;
            if (k > n - in) k = n - in;
            std::memmove(p + out, p + in, size_t(k));
            out += k;
            in += k;
        } else {
            p[out++] = uint8_t(c - 32);
        }
    }
    return out;
}

int opApply(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    const int32_t n = applyDecode(vmStr(s)->chars, vmObj(s)->length);
    VmString* sub = vmNewSubstring(ctx, n, vmStr(s), 0);
    if (!sub) return E_VMerror;
    return replaceTop(ctx, 1, vmVal(sub));
}

int opReadsbline(VmContext* ctx, VmOperator* op) {
    const VmValue f = currentFile(ctx);
    if (!f || !vmIsType(op->arg, VT_STRING)) return E_VMerror;
    VmString* target = vmStr(op->arg);
    int32_t got = 0;
    if (!(streamOf(f)->flags & FS_CLOSED)) {
        const int r = fileReadLine(ctx, vmFileOf(f), target->chars, &got, target->h.length);
        if (r != 0 && r != 10) return r;
    }
    const int32_t n = applyDecode(target->chars, got);
    VmString* sub = vmNewSubstring(ctx, n, target, 0);
    if (!sub) return E_VMerror;
    return pushResult(ctx, vmVal(sub));
}

struct UnpackData {
    VmValue file;
    VmValue string;
    int32_t pos;
    int32_t run;     // literal bytes still to copy, or repeats still to write
    int32_t state;   // 0 count byte, 1 literal bytes, 2 repeated byte
    int32_t half;    // pending high digit + 1
};

int unpackControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<UnpackData>(f);
    if (code == 0 || code == 1) {
        objRelease(f->ctx, d->file);
        objRelease(f->ctx, d->string);
        d->file = d->string = 0;
    }
    return 1;
}

VmValue unpackStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<UnpackData>(f);
    VmFile* file = vmFileOf(d->file);
    FileStream* s = file->stream;
    uint8_t* out = vmStr(d->string)->chars;
    const int32_t len = vmObj(d->string)->length;
    while (d->pos < len) {
        if (s->avail <= 0) {
            if (s->flags & (FS_EOD | FS_CLOSED)) break;
            const int r = fileFillBuffer(ctx, file);
            if (r == 0) return VmValue(C_input_wait);
            if (r == -2) return VmValue(E_ioerror);
            if (r < 0) break;
            continue;
        }
        const int v = hexDigit(*s->cur++);
        s->avail--;
        if (v < 0) continue;
        if (!d->half) {
            d->half = v + 1;
            continue;
        }
        const uint8_t b = uint8_t(((d->half - 1) << 4) | v);
        d->half = 0;
        if (d->state == 0) {
            if (b < 128) {
                d->state = 1;
                d->run = b + 1;
            } else {
                d->state = 2;
                d->run = 257 - b;
            }
        } else if (d->state == 1) {
            out[d->pos++] = b;
            if (--d->run == 0) d->state = 0;
        } else {
            while (d->run > 0 && d->pos < len) {
                out[d->pos++] = b;
                d->run--;
            }
            d->state = 0;
        }
    }
    objAddRef(d->string);
    if (const int e = vmPush(ctx, d->string)) {
        objRelease(ctx, d->string);
        return VmValue(e);
    }
    return 0;
}

int opUnpack(VmContext* ctx, VmOperator* op) {
    const VmValue s = dictStackLookup(ctx, vmLiteral(op->arg));
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    const VmValue f = currentFile(ctx);
    if (!f) return E_VMerror;
    VmFrame* fr = vmPushFrameNamed(ctx, unpackStep, unpackControl, 0, SN_at_unpack, sizeof(UnpackData));
    if (vmFrameFailed(fr)) return vmFrameCode(fr);
    auto* d = vmFrameDataAs<UnpackData>(fr);
    objAddRef(f);
    objAddRef(s);
    d->file = f;
    d->string = s;
    return VM_PUSHED;
}

// An internal operator object in the current VM; a heap argument is held (flag 2) and released with it.
VmValue makeUnpackingOperator(VmContext* ctx, VmOpProc proc, VmValue name, VmValue arg) {
    const int global = int(ctx->allocMode & A_GLOBAL);
    auto* op = static_cast<VmOperator*>(vmAllocBlock(ctx, sizeof(VmOperator), global));
    if (!op) return VmValue(E_VMerror);
    op->h = VmObject{1, uint32_t(A_XOPER | A_READ | A_EXEC | uint32_t(global)), VT_OPERATOR, 0, 0, 0};
    op->proc = proc;
    op->name = vmLiteral(name);
    op->arg = arg;
    if (vmIsHeap(arg)) {
        objAddRef(arg);
        op->h.perType = 2;
    }
    return vmVal(op);
}

// A number operand as an integer rounded half away from zero; false for anything else.
bool roundedInteger(VmValue v, int64_t* out) {
    if (vmIsInteger(v)) {
        *out = vmIntValue(v);
    } else if (vmIsReal(v)) {
        const double d = std::round(double(vmRealOf(v)->f));
        if (!(std::fabs(d) < 9.0e18)) return false;
        *out = int64_t(d);
    } else {
        return false;
    }
    return true;
}

// w n -> n + 1 line readers, each owning a string of (3w + 1) / 2 bytes.
int opRdstr(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    int64_t w = 0, n = 0;
    if (!roundedInteger(vmArg(ctx, 1), &w) || !roundedInteger(vmArg(ctx, 0), &n)) return E_typecheck;
    const int64_t bytes = (3 * w + 1) / 2;
    if (w < 0 || bytes > int64_t(INT32_MAX)) return E_VMerror;
    const VmValue operands[2] = {vmArg(ctx, 1), vmArg(ctx, 0)};
    ctx->top -= 2;  // kept referenced in operands until the readers are made
    int64_t made = 0;
    int e = 0;
    for (; made <= n; ++made) {
        VmString* s = vmNewString(ctx, bytes, int(ctx->allocMode & A_GLOBAL));
        if (!s) {
            e = E_VMerror;
            break;
        }
        const VmValue op = makeUnpackingOperator(ctx, opReadsbline, nameFromCString(ctx, "##_readsbline_##"), vmVal(s));
        objRelease(ctx, vmVal(s));
        if (vmIsCode(op)) {
            e = int(op);
            break;
        }
        if ((e = pushResult(ctx, op)) != 0) break;
    }
    if (e) {
        for (; made > 0; --made) objRelease(ctx, *ctx->top--);
        *++ctx->top = operands[0];
        *++ctx->top = operands[1];
        return e;
    }
    objRelease(ctx, operands[0]);
    objRelease(ctx, operands[1]);
    return 0;
}

}  // namespace

int opRun(VmContext* ctx, VmOperator* op) { return opRunImpl(ctx, op); }

VmValue vmUnpackOperator(VmContext* ctx, VmValue key) {
    if (!vmIsName(key)) return VmValue(E_typecheck);
    return makeUnpackingOperator(ctx, opUnpack, nameSystem(ctx, SN__unpack_), vmLiteral(key));
}
VmValue vmApplyOperator(VmContext* ctx) { return makeUnpackingOperator(ctx, opApply, nameSystem(ctx, SN_Apply), VM_NULL); }
VmValue vmReadsblineOperator(VmContext* ctx, VmValue target) {
    if (!vmIsType(target, VT_STRING)) return VmValue(E_typecheck);
    return makeUnpackingOperator(ctx, opReadsbline, nameFromCString(ctx, "##_readsbline_##"), target);
}
VmValue vmRdstrOperator(VmContext* ctx) { return makeUnpackingOperator(ctx, opRdstr, nameSystem(ctx, SN__rdstr_), VM_NULL); }

VmOpProc vmUnpackOperatorProc() { return opUnpack; }
VmOpProc vmReadsblineOperatorProc() { return opReadsbline; }

void vmFileOpsRelease(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    memFree(ctx, g->lineBuf);
    memFree(ctx, g->eqBuf);
    memFree(ctx, g->bosPending);
    g->lineBuf = g->eqBuf = g->bosPending = nullptr;
    g->eqPending = nullptr;
    g->lineCap = g->lineCount = g->eqPendingLength = g->bosPendingLength = 0;
    g->lineFlags = 0;
}

extern const VmOperatorDef kVmFileOperators[] = {
    {opRunImpl, SN_run, 0},
    {opFile, SN_file, 0},
    {opClosefile, SN_closefile, 0},
    {opBytesavailable, SN_bytesavailable, 0},
    {opCurrentfile, SN_currentfile, 0},
    {opEcho, SN_echo, 0},
    {opFileposition, SN_fileposition, 0},
    {opFlush, SN_flush, 0},
    {opFlushfile, SN_flushfile, 0},
    {opRead, SN_read, 0},
    {opReadstring, SN_readstring, 0},
    {opReadstring, SN_readhexstring, 1},
    {opReadstring, SN_readline, 2},
    {opResetfile, SN_resetfile, 0},
    {opSetfileposition, SN_setfileposition, 0},
    {opWrite, SN_write, 0},
    {opWritestring, SN_writestring, 0},
    {opWritehexstring, SN_writehexstring, 0},
    {nullptr, 0, 0},
};
