// System parameters (currentsystemparams, setsystemparams), the parameter
// password check, and the operators of the runtime that the operator table
// does not list.
#include <cstring>
#include <initializer_list>

#include "vmprivate.h"

namespace {

// On success the dictionary keeps the reference to the new integer. If the put fails, it is
// dropped here, so callers have nothing to release. putText follows the same rule.
int putInt(VmContext* ctx, VmDict* d, int sysName, int64_t v) {
    VmValue w;
    if (int e = vmMakeInteger(ctx, v, &w)) return e;
    const int e = dictPutSysName(ctx, d, sysName, w);
    if (e) objRelease(ctx, w);
    return e;
}

int putText(VmContext* ctx, VmDict* d, int sysName, const void* bytes, size_t n) {
    VmString* s = vmNewStringFrom(ctx, bytes, n, vmAllocGlobal(ctx));
    if (!s) return E_VMerror;
    const int e = dictPutSysName(ctx, d, sysName, vmVal(s));
    if (e) objRelease(ctx, vmVal(s));
    return e;
}

int putCText(VmContext* ctx, VmDict* d, int sysName, const char* text) { return putText(ctx, d, sysName, text, std::strlen(text)); }

// Text of a password value: an integer's decimal form, a real's %g form, a string's bytes.
bool passwordBytes(VmContext* ctx, VmValue v, char* buf, size_t size, const uint8_t** p, size_t* n) {
    if (vmIsInt(v)) {
        if (osSnprintf(ctx, buf, size, "%d", vmIntOf(v))) return false;
    } else if (vmIsReal(v)) {
        if (osSnprintf(ctx, buf, size, "%g", double(vmRealOf(v)->f))) return false;
    } else if (vmIsType(v, VT_STRING)) {
        *p = vmStr(v)->chars;
        *n = size_t(vmObj(v)->length);
        return true;
    } else {
        return false;
    }
    *p = reinterpret_cast<const uint8_t*>(buf);
    *n = std::strlen(buf);
    return true;
}

int opCurrentsystemparams(VmContext* ctx, VmOperator*) {
    // Room for the result is made before anything is allocated, so the push at the end needs no
    // check and no cleanup.
    if (ctx->top >= ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    VmGlobals* g = ctx->g;
    VmConfig* c = g->config;
    // -1 stands for "no figure": either there is no configuration or it has no hook.
    const int64_t ram = c && c->ramSizeHook ? c->ramSizeHook(ctx, c, nullptr, nullptr) : -1;
    VmDict* d = vmNewDict(ctx, ram >= 0 ? 25 : 24, vmAllocGlobal(ctx));
    if (!d) return E_VMerror;
    int e = putCText(ctx, d, SN_TulnVersion, "4001.0");
    if (!e) e = dictPutSysName(ctx, d, SN_BuildTime, vmInt(0));
    if (!e) e = dictPutSysName(ctx, d, SN_ByteOrder, VM_TRUE);
    if (!e) e = putCText(ctx, d, SN_RealFormat, "IEEE");
    if (!e) {
        // A name of length 0 counts as unset. After PrinterName has been set to an empty string,
        // the configured product name is reported, or the built-in one.
        if (g->printerName && g->printerNameLength > 0)
            e = putText(ctx, d, SN_PrinterName, g->printerName, size_t(g->printerNameLength));
        else
            e = putCText(ctx, d, SN_PrinterName, c && c->productName ? c->productName : "Tuln");
    }
    if (!e) e = putCText(ctx, d, SN_KernelBuild, "deziroze");
    const struct {
        int name;
        int32_t value;
    } figures[] = {{SN_MaxFontCache, g->maxFontCache},       {SN_CurFontCache, g->curFontCache},
                   {SN_MaxUPathCache, g->maxUPathCache},     {SN_CurUPathCache, g->curUPathCache},
                   {SN_MaxFormCache, g->maxFormCache},       {SN_CurFormCache, g->curFormCache},
                   {SN_MaxPatternCache, g->maxPatternCache}, {SN_CurPatternCache, g->curPatternCache},
                   {SN_MaxScreenStorage, g->maxScreenStorage}, {SN_CurScreenStorage, g->curScreenStorage},
                   {SN_JobTimeout, g->jobTimeout},           {SN_WaitTimeout, g->waitTimeout}};
    // Once e is set, the remaining rows pass without a put, and the first error survives to the
    // check at the end.
    for (const auto& f : figures)
        if (!e) e = putInt(ctx, d, f.name, f.value);
    if (!e) e = putInt(ctx, d, SN_Revision, c ? c->revision : 1);
    // Precedence for the three resource texts: the value stored by setsystemparams, then the
    // configuration, then the literal. Only a null pointer falls through. A text set to the empty
    // string is a one-byte block and is reported as empty, unlike PrinterName.
    if (!e) e = putCText(ctx, d, SN_FontResourceDir, g->sysFontResourceDir ? g->sysFontResourceDir : (c && c->fontResourceDir ? c->fontResourceDir : "%font%"));
    if (!e) e = putCText(ctx, d, SN_GenericResourceDir, g->sysGenericResourceDir ? g->sysGenericResourceDir : (c && c->genericResourceDir ? c->genericResourceDir : "%resource%"));
    if (!e) e = putCText(ctx, d, SN_GenericResourcePathSep, g->sysGenericResourcePathSep ? g->sysGenericResourcePathSep : (c && c->genericResourcePathSep ? c->genericResourcePathSep : "/"));
    // A RAM figure of 0 or below leaves the entry out of the result.
    if (!e && ram >= 1) e = putInt(ctx, d, SN_RamSize, ram);
    // Any failure while filling is reported as E_VMerror, whatever code the put returned.
    // Releasing the dictionary also gives up the values already stored in it.
    if (e) {
        objRelease(ctx, vmVal(d));
        return E_VMerror;
    }
    *++ctx->top = vmVal(d);
    return 0;
}

// Stores the password as raw bytes with a separate length. The new copy is made before the old
// block is freed, so on a type or memory error the old password stays in force. An empty string
// gives a null block and length 0, which passwordCheckDict reads as "no password set".
int replacePassword(VmContext* ctx, VmValue v, uint8_t** block, int32_t* length) {
    char buf[256];
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (!passwordBytes(ctx, v, buf, sizeof buf, &p, &n)) return E_typecheck;
    uint8_t* copy = nullptr;
    if (n > 0 && !(copy = static_cast<uint8_t*>(memDup(ctx, p, n)))) return E_VMerror;
    memFree(ctx, *block);
    *block = copy;
    *length = int32_t(n);
    return 0;
}

int replaceText(VmContext* ctx, VmValue v, char** text) {
    if (!vmIsType(v, VT_STRING)) return E_typecheck;
    const size_t n = size_t(vmObj(v)->length);
    // One byte more than the string, for the terminator that putCText relies on when it measures
    // the text. It also makes the block non-null for an empty string.
    auto* copy = static_cast<char*>(memAlloc(ctx, n + 1));
    if (!copy) return E_VMerror;
    std::memcpy(copy, vmStr(v)->chars, n);
    copy[n] = 0;
    memFree(ctx, *text);
    *text = copy;
    return 0;
}

// The dictionary type, the restricted-mode test and the password are all checked before the first
// write. After that, entries are applied in storage order, and an error ends the walk at once:
// entries already applied keep their new values, and the operand stays on the stack.
int opSetsystemparams(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue dv = vmArg(ctx, 0);
    if (!vmIsType(dv, VT_DICT)) return E_typecheck;
    if (vmRestrictedRefusesHostWrite(ctx)) return E_invalidaccess;
    // Checked once, against the password in force on entry. A SystemParamsPassword entry in the
    // same dictionary replaces it only afterwards, in the loop.
    if (int e = passwordCheckDict(ctx, vmDictOf(dv))) return e;
    VmGlobals* g = ctx->g;
    VmDictStorage* st = vmDictOf(dv)->storage;
    // Runs over capacity, not count, because used slots can lie anywhere in the table.
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], v = st->values[i];
        if (k == VM_EMPTY || k == VM_NULL || !vmIsName(k)) continue;
        const int idx = nameSystemIndex(ctx, k);
        // Keys that are not system names are skipped, and system names without a case below reach
        // the default. Neither is an error, which also lets the Password entry through.
        if (idx < 0) continue;
        const int32_t n = objToIntRounded(v);
        // Used by the plain numeric parameters, where a negative request becomes 0.
        const int32_t m = n > 0 ? n : 0;
        int e = 0;
        switch (idx) {
        case SN_SystemParamsPassword: e = replacePassword(ctx, v, &g->systemParamsPassword, &g->systemParamsPasswordLength); break;
        case SN_StartJobPassword: e = replacePassword(ctx, v, &g->startJobPassword, &g->startJobPasswordLength); break;
        case SN_MaxFontCache: {
            // Rounds up to a multiple of 65536 and keeps the result between 65536 and 0x7FFF0000.
            // A request of 100000 becomes 131072, and 0 or a negative number becomes 65536. The
            // sum is done in 64 bits because adding 65535 to a number near the 32-bit maximum
            // would overflow.
            int64_t r = (int64_t(n) + 65535) & ~int64_t(65535);
            if (r < 65536) r = 65536;
            if (r > 0x7FFF0000) r = 0x7FFF0000;
            g->maxFontCache = int32_t(r);
            // The working limit must not exceed the maximum. It is lowered here when needed, but
            // raising the maximum leaves it alone.
            if (g->fontCacheLimit > g->maxFontCache) g->fontCacheLimit = g->maxFontCache;
            break;
        }
        case SN_MaxUPathCache: g->maxUPathCache = m; break;
        case SN_MaxFormCache: g->maxFormCache = m; break;
        case SN_MaxPatternCache: g->maxPatternCache = m; break;
        case SN_MaxScreenStorage: g->maxScreenStorage = m; break;
        case SN_JobTimeout: g->jobTimeout = m; break;
        case SN_WaitTimeout: g->waitTimeout = m; break;
        case SN_PrinterName: {
            if (!vmIsType(v, VT_STRING)) {
                e = E_typecheck;
                break;
            }
            uint8_t* copy = nullptr;
            const int32_t len = vmObj(v)->length;
            // Copied before the old name is freed, so a failed allocation keeps the old name. An
            // empty string skips the copy and stores null with length 0.
            if (len > 0 && !(copy = static_cast<uint8_t*>(memDup(ctx, vmStr(v)->chars, size_t(len))))) {
                e = E_VMerror;
                break;
            }
            memFree(ctx, g->printerName);
            g->printerName = copy;
            g->printerNameLength = len;
            break;
        }
        case SN_FontResourceDir: e = replaceText(ctx, v, &g->sysFontResourceDir); break;
        case SN_GenericResourceDir: e = replaceText(ctx, v, &g->sysGenericResourceDir); break;
        case SN_GenericResourcePathSep: e = replaceText(ctx, v, &g->sysGenericResourcePathSep); break;
        default: break;
        }
        if (e) return e;
    }
    vmPop(ctx, 1);
    return 0;
}

}  // namespace

// Returns 0 when no password is set, whatever the dictionary holds. Otherwise its Password entry
// must match byte for byte. A missing entry or one of an unusable type gives E_invalidaccess, the
// same answer as a wrong password, not E_typecheck.
int passwordCheckDict(VmContext* ctx, VmDict* d) {
    VmGlobals* g = ctx->g;
    if (!g->systemParamsPassword || g->systemParamsPasswordLength <= 0) return 0;
    const VmValue pw = dictGetSysName(ctx, d, SN_Password);
    char buf[256];
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (pw == VM_EMPTY || !passwordBytes(ctx, pw, buf, sizeof buf, &p, &n)) return E_invalidaccess;
    // The lengths are compared first, so memcmp reads no further than either block reaches.
    if (n != size_t(g->systemParamsPasswordLength) || std::memcmp(p, g->systemParamsPassword, n) != 0) return E_invalidaccess;
    return 0;
}

namespace {
// A copy of a configured byte block, or null (length 0) when there is none
// or the copy cannot be had.
uint8_t* copyBytes(VmContext* ctx, const uint8_t* p, uint32_t n, int32_t* len) {
    *len = 0;
    if (!p || !n) return nullptr;
    auto* q = static_cast<uint8_t*>(memDup(ctx, p, n));
    // The length is set only once the copy exists, so a failed copy reads as "none" and not as a
    // null block with a length.
    if (q) *len = int32_t(n);
    return q;
}
}  // namespace

// Overwrites the pointers without freeing them, so the globals must not own any of these blocks
// yet. Without a configuration, the printer name, the passwords and the timeouts are not touched
// and keep what the globals already hold.
void sysParamsInit(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    VmConfig* c = g->config;
    if (c) {
        g->printerName = copyBytes(ctx, c->printerName, c->printerNameLength, &g->printerNameLength);
        g->startJobPassword = copyBytes(ctx, c->startJobPassword, c->startJobPasswordLength, &g->startJobPasswordLength);
        g->systemParamsPassword =
            copyBytes(ctx, c->systemParamsPassword, c->systemParamsPasswordLength, &g->systemParamsPasswordLength);
        g->jobTimeout = int32_t(c->jobTimeout);
        g->waitTimeout = int32_t(c->waitTimeout);
    }
    g->maxFontCache = int32_t(c ? c->maxFontCache : 1048576);
    // Starts equal to the maximum, which setsystemparams then keeps as its upper bound.
    g->fontCacheLimit = g->maxFontCache;
    g->maxUPathCache = int32_t(c ? c->maxUPathCache : 262144);
    g->maxFormCache = int32_t(c ? c->maxFormCache : 1048576);
    g->maxPatternCache = int32_t(c ? c->maxPatternCache : 1048576);
    g->maxScreenStorage = int32_t(c ? c->maxScreenStorage : 1048576);
    // Null makes currentsystemparams report the configured or built-in texts until a program sets
    // its own.
    g->sysFontResourceDir = g->sysGenericResourceDir = g->sysGenericResourcePathSep = nullptr;
}

// With all at 0, only the three resource texts go, and reports fall back to the configuration.
// Otherwise the passwords and the printer name go too. Each pointer is cleared after its block is
// freed, so a second call does not free it again.
void sysParamsRelease(VmContext* ctx, int all) {
    VmGlobals* g = ctx->g;
    for (char** t : {&g->sysFontResourceDir, &g->sysGenericResourceDir, &g->sysGenericResourcePathSep}) {
        memFree(ctx, *t);
        *t = nullptr;
    }
    if (!all) return;
    for (uint8_t** b : {&g->systemParamsPassword, &g->startJobPassword, &g->printerName}) {
        memFree(ctx, *b);
        *b = nullptr;
    }
    g->systemParamsPasswordLength = g->startJobPasswordLength = g->printerNameLength = 0;
}

// Operators outside the operator table.
int vmDefineRuntimeExtras(VmContext* ctx) {
    if (int e = vmDefineRestrictedOperator(ctx)) return e;
    if (int e = vmDefineJobRestorableOperator(ctx)) return e;
    return 0;
}

// The extern is needed because a const object at namespace scope otherwise has internal linkage
// and could not be reached from other sources. The null row ends the table.
extern const VmOperatorDef kVmSysParamOperators[] = {
    {opCurrentsystemparams, SN_currentsystemparams, 0},
    {opSetsystemparams, SN_setsystemparams, 0},
    {nullptr, 0, 0},
};
