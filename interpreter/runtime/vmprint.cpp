// Printing of objects: = and print as text, printobject, writeobject and
// printerrorobject as binary object sequences. Writes resume after
// process_wait where they stopped (resume flag and resume count).
#include <cstring>

#include "vmprivate.h"

namespace {

inline bool isFile(VmValue v) { return vmIsType(v, VT_FILE) && vmFileOf(v)->stream; }
inline FileStream* streamOf(VmValue v) { return vmFileOf(v)->stream; }

bool stdoutClosed(VmContext* ctx) { return !isFile(ctx->stdoutFile) || (streamOf(ctx->stdoutFile)->flags & FS_CLOSED); }

int opEq(VmContext* ctx, VmOperator*) {
    if (stdoutClosed(ctx)) return E_ioerror;
    VM_NEED(ctx, 1);
    VmGlobals* g = ctx->g;
    VmFile* out = vmFileOf(ctx->stdoutFile);
    const bool resuming = (g->flags & GF_RESUMED) && g->eqPending;
    g->flags &= ~GF_RESUMED;
    if (!resuming) {
        if (!g->eqBuf && !(g->eqBuf = static_cast<uint8_t*>(memAlloc(ctx, 128)))) return E_VMerror;
        const VmValue v = vmArg(ctx, 0);
        const char* text = "--nostringval--";
        size_t n = std::strlen(text);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
        char* buf = reinterpret_cast<char*>(g->eqBuf);
        if (vmIsBool(v)) {
            text = vmLiteral(v) == VM_TRUE ? "true" : "false";
            bytes = reinterpret_cast<const uint8_t*>(text);
            n = std::strlen(text);
        } else if (vmIsInt(v)) {
            if (int e = osSnprintf(ctx, buf, 128, "%d", vmIntOf(v))) return e;
            bytes = g->eqBuf;
            n = std::strlen(buf);
        } else if (vmIsName(v)) {
            bytes = reinterpret_cast<const uint8_t*>(nameText(v));
            n = nameLength(v);
        } else if (vmIsHeap(v)) {
            VmObject* o = vmObj(v);
            if (o->type == VT_REAL) {
                const int e = (o->attrs & A_INT64) ? osSnprintf(ctx, buf, 128, "%lld", static_cast<long long>(vmRealOf(v)->i))
                                                   : osSnprintf(ctx, buf, 128, "%g", double(vmRealOf(v)->f));
                if (e) return e;
                bytes = g->eqBuf;
                n = std::strlen(buf);
            } else if (o->type == VT_STRING) {
                bytes = vmStr(v)->chars;
                n = size_t(o->length);
            } else if (o->type == VT_OPERATOR && vmIsName(vmOpOf(v)->name)) {
                const VmValue nm = vmOpOf(v)->name;
                if (nameLength(nm) + 5 > 128) return E_rangecheck;
                if (int e = osSnprintf(ctx, buf, 128, "--%.*s--", int(nameLength(nm)), nameText(nm))) return e;
                bytes = g->eqBuf;
                n = std::strlen(buf);
            }
        }
        g->eqPending = bytes;
        g->eqPendingLength = int32_t(n);
    }
    const uint8_t* p = g->eqPending;
    int32_t left = g->eqPendingLength;
    const int e = fileWriteBuffered(ctx, out, &p, &left);
    if (e) {
        if (e == C_process_wait) {
            g->eqPending = p;
            g->eqPendingLength = left;
        } else {
            g->eqPending = nullptr;
        }
        return e;
    }
    g->eqPending = p;
    g->eqPendingLength = 0;
    const int r = fileMakeRoom(ctx, out, 1);
    if (r) {
        if (r != C_process_wait) g->eqPending = nullptr;
        return r;
    }
    *out->stream->cur++ = '\n';
    out->stream->flags |= FS_DIRTY;
    g->eqPending = nullptr;
    vmPop(ctx, 1);
    // Standard output's flush runs once, so that the line reaches the host.
    return fileFlushRaw(ctx, out) < 0 ? E_ioerror : 0;
}

int opPrint(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (stdoutClosed(ctx)) return E_ioerror;
    if (!(vmObj(s)->attrs & A_READ)) return E_invalidaccess;
    VmGlobals* g = ctx->g;
    int32_t done = (g->flags & GF_RESUMED) ? g->resumeCount : 0;
    g->flags &= ~GF_RESUMED;
    const int32_t n = vmObj(s)->length;
    if (done > n) done = 0;
    const uint8_t* p = vmStr(s)->chars + done;
    int32_t left = n - done;
    VmFile* out = vmFileOf(ctx->stdoutFile);
    const int e = fileWriteBuffered(ctx, out, &p, &left);
    if (e) {
        g->resumeCount = e == C_process_wait ? int32_t(p - vmStr(s)->chars) : 0;
        return e;
    }
    g->resumeCount = 0;
    vmPop(ctx, 1);
    return fileMakeRoom(ctx, out, 0);
}

// --- Binary object sequences -----------------------------------------------------------------

struct Encoder {
    VmContext* ctx;
    uint8_t* base;
    bool low;  // low-order byte first
    size_t recordEnd;
    size_t textPos;
    void put16(size_t at, uint32_t v) {
        base[at + (low ? 0 : 1)] = uint8_t(v);
        base[at + (low ? 1 : 0)] = uint8_t(v >> 8);
    }
    void put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) base[at + size_t(low ? i : 3 - i)] = uint8_t(v >> (8 * i));
    }
};

bool isExecutable(VmValue v) {
    if (vmIsHeap(v)) return (vmObj(v)->attrs & (A_EXEC | A_XARRAY)) != 0;
    return !vmIsInt(v) && (v & VM_EXECBIT) != 0;
}

// Bytes the records and texts of v need; typecheck for objects that have no encoding.
int sizeOf(VmValue v, size_t* records, size_t* text, int depth) {
    if (depth > 64) return E_limitcheck;
    *records += 8;
    if (vmIsInt(v) || vmIsSpecial(v) || vmIsBool(v)) return 0;
    if (vmIsName(v)) {
        *text += nameLength(v);
        return 0;
    }
    if (!vmIsHeap(v)) return E_typecheck;
    VmObject* o = vmObj(v);
    switch (o->type) {
    case VT_REAL: return 0;
    case VT_STRING: *text += size_t(o->length); return 0;
    case VT_OPERATOR:
        if (vmIsName(vmOpOf(v)->name)) *text += nameLength(vmOpOf(v)->name);
        return 0;
    case VT_ARRAY:
        for (int32_t i = 0; i < o->length; ++i)
            if (int e = sizeOf(objArrayGet(vmArr(v), i), records, text, depth + 1)) return e;
        return 0;
    default: return E_typecheck;
    }
}

void encodeText(Encoder& en, size_t at, uint8_t type, const uint8_t* p, size_t n) {
    en.base[at] = type;
    en.base[at + 1] = 0;
    en.put16(at + 2, uint32_t(n));
    en.put32(at + 4, uint32_t(en.textPos - 8));
    std::memcpy(en.base + en.textPos, p, n);
    en.textPos += n;
}

void encode(Encoder& en, size_t at, VmValue v) {
    const uint8_t x = isExecutable(v) ? 128 : 0;
    std::memset(en.base + at, 0, 8);
    if (vmIsInt(v)) {
        en.base[at] = 1;
        en.put32(at + 4, uint32_t(vmIntOf(v)));
    } else if (vmIsBool(v)) {
        en.base[at] = 4;
        en.put32(at + 4, vmLiteral(v) == VM_TRUE ? 1 : 0);
    } else if (vmLiteral(v) == VM_NULL) {
        en.base[at] = 0;
    } else if (vmIsName(v)) {
        encodeText(en, at, uint8_t(3 | x), reinterpret_cast<const uint8_t*>(nameText(v)), nameLength(v));
    } else if (!vmIsHeap(v)) {
        en.base[at] = uint8_t(10 | x);
    } else {
        VmObject* o = vmObj(v);
        switch (o->type) {
        case VT_REAL:
            if (o->attrs & A_INT64) {
                en.base[at] = 1;
                en.put32(at + 4, uint32_t(vmRealOf(v)->i));
            } else {
                uint32_t bits;
                std::memcpy(&bits, &vmRealOf(v)->f, 4);
                en.base[at] = 2;
                en.put32(at + 4, bits);
            }
            break;
        case VT_STRING: encodeText(en, at, uint8_t(5 | x), vmStr(v)->chars, size_t(o->length)); break;
        case VT_OPERATOR: {
            // Operators travel as executable names.
            const VmValue nm = vmOpOf(v)->name;
            if (vmIsName(nm))
                encodeText(en, at, 131, reinterpret_cast<const uint8_t*>(nameText(nm)), nameLength(nm));
            else
                en.base[at] = 0;
            break;
        }
        case VT_ARRAY: {
            const size_t elems = en.recordEnd;
            en.base[at] = uint8_t(9 | x);
            en.put16(at + 2, uint32_t(o->length));
            en.put32(at + 4, uint32_t(elems - 8));
            en.recordEnd += size_t(o->length) * 8;
            for (int32_t i = 0; i < o->length; ++i) encode(en, elems + size_t(i) * 8, objArrayGet(vmArr(v), i));
            break;
        }
        default: break;
        }
    }
}

// Encodes the array's elements as the top-level objects of a sequence.
int encodeSequence(VmContext* ctx, const VmValue* objects, int count, int tag, uint8_t** out, int32_t* length) {
    size_t records = 0, text = 0;
    for (int i = 0; i < count; ++i)
        if (int e = sizeOf(objects[i], &records, &text, 0)) return e;
    if (records + text > 65536) return E_limitcheck;
    const size_t total = 8 + records + text;
    auto* block = static_cast<uint8_t*>(memAllocZero(ctx, total));
    if (!block) return E_VMerror;
    int format = int(ctx->g->flags & GF_OBJFORMAT);
    if (format == 0) format = 1;
    Encoder en{ctx, block, format == 2 || format == 4, 8 + size_t(count) * 8, 8 + records};
    for (int i = 0; i < count; ++i) encode(en, 8 + size_t(i) * 8, objects[i]);
    block[9] = uint8_t(tag);
    block[0] = uint8_t(127 + format);
    block[1] = 0;
    en.put16(2, uint32_t(count));
    en.put32(4, uint32_t(total));
    *out = block;
    *length = int32_t(total);
    return 0;
}

int writePending(VmContext* ctx, VmFile* f, int operands) {
    VmGlobals* g = ctx->g;
    int32_t done = (g->flags & GF_RESUMED) ? g->resumeCount : 0;
    g->flags &= ~GF_RESUMED;
    if (done > g->bosPendingLength) done = 0;
    const uint8_t* p = g->bosPending + done;
    int32_t left = g->bosPendingLength - done;
    const int e = fileWriteBuffered(ctx, f, &p, &left);
    if (e) {
        if (e == C_process_wait) {
            g->resumeCount = int32_t(p - g->bosPending);
        } else {
            memFree(ctx, g->bosPending);
            g->bosPending = nullptr;
            g->resumeCount = 0;
        }
        return e;
    }
    memFree(ctx, g->bosPending);
    g->bosPending = nullptr;
    g->bosPendingLength = 0;
    g->resumeCount = 0;
    vmPop(ctx, operands);
    if (vmVal(f) == ctx->stdoutFile && fileFlushRaw(ctx, f) < 0) return E_ioerror;
    return 0;
}

int objectSequence(VmContext* ctx, VmFile* out, VmValue object, VmValue tag, int operands) {
    VmGlobals* g = ctx->g;
    if (!((g->flags & GF_RESUMED) && g->bosPending)) {
        memFree(ctx, g->bosPending);
        g->bosPending = nullptr;
        if ((g->flags & GF_OBJFORMAT) == 0) return E_undefined;
        if (!vmIsInt(tag)) return E_typecheck;
        if (vmIntOf(tag) < 0 || vmIntOf(tag) > 255) return E_rangecheck;
        if (int e = encodeSequence(ctx, &object, 1, vmIntOf(tag), &g->bosPending, &g->bosPendingLength)) return e;
        g->flags &= ~GF_RESUMED;
    }
    return writePending(ctx, out, operands);
}

int opPrintobject(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    if (stdoutClosed(ctx)) return E_ioerror;
    return objectSequence(ctx, vmFileOf(ctx->stdoutFile), vmArg(ctx, 1), vmArg(ctx, 0), 2);
}

int opWriteobject(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    const VmValue f = vmArg(ctx, 2);
    if (!isFile(f)) return E_typecheck;
    if (streamOf(f)->flags & FS_CLOSED) return E_ioerror;
    if (!(vmObj(f)->attrs & A_WRITE)) return E_invalidaccess;
    return objectSequence(ctx, vmFileOf(f), vmArg(ctx, 1), vmArg(ctx, 0), 3);
}

int opPrinterrorobject(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 4);
    if (stdoutClosed(ctx)) return E_ioerror;
    VmGlobals* g = ctx->g;
    if (!((g->flags & GF_RESUMED) && g->bosPending)) {
        memFree(ctx, g->bosPending);
        g->bosPending = nullptr;
        const int e = encodeSequence(ctx, ctx->top - 3, 4, 250, &g->bosPending, &g->bosPendingLength);
        if (e) return e;
        g->flags &= ~GF_RESUMED;
    }
    return writePending(ctx, vmFileOf(ctx->stdoutFile), 4);
}

}  // namespace

extern const VmOperatorDef kVmPrintOperators[] = {
    {opEq, SN_sym_equal, 0},
    {opPrint, SN_print, 0},
    {opPrintobject, SN_printobject, 0},
    {opWriteobject, SN_writeobject, 0},
    {opPrinterrorobject, SN_printerrorobject, 0},
    {nullptr, 0, 0},
};
