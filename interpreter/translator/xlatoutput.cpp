// The translator's output primitives: counted writes, the number formatter,
// name literals, the injection hook and typed dictionary reads.
#include <cmath>
#include <cstring>

#include "devices.h"
#include "graphics.h"
#include "vmnames.h"
#include "xlatdevice.h"

// *column counts the bytes since the last line end: "ab\ncd" sets it to 5 - 2 - 1 = 2, while "cd"
// alone adds 2. Without a file the call succeeds and leaves the column alone.
int xlatWriteBytes(VmContext* ctx, VmValue file, const uint8_t* bytes, size_t length, int32_t* column) {
    if (!file) return 0;
    // The length is passed on as int32_t, so a longer block is refused rather than cut.
    if (length > size_t(INT32_MAX)) return E_limitcheck;
    size_t last = length;
    for (size_t i = length; i-- > 0;)
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            last = i;
            break;
        }
    if (last == length) *column += int32_t(length);
    else *column = int32_t(length - last - 1);
    return length ? fileWriteBytes(ctx, file, bytes, int32_t(length)) : 0;
}

int xlatWriteByte(VmContext* ctx, VmValue file, uint8_t byte, int32_t* column) {
    if (!file) return 0;
    *column = byte == '\r' || byte == '\n' ? 0 : *column + 1;
    return fileWriteByte(ctx, file, byte);
}

int xlatWriteText(VmContext* ctx, VmValue file, const char* text, int32_t* column) {
    return xlatWriteBytes(ctx, file, reinterpret_cast<const uint8_t*>(text), std::strlen(text), column);
}

namespace {
// Places beyond these would overflow the scaled fraction; no emitter asks for them.
constexpr int kMaxDecimals = 12;

float powerOfTen(int n) {
    float result = 1.0f, base = 10.0f;
    // Walks the bits of n while squaring the base: for 5, binary 101, it multiplies 10 by 10000.
    for (unsigned e = unsigned(n); e; e >>= 1) {
        if (e & 1) result *= base;
        base *= base;
    }
    return result;
}
}  // namespace

// Digits are written backwards from the end of the buffer, so the result points somewhere inside
// it, or at a constant "0". Use the returned pointer and not the buffer's start. Trailing zeros of
// the fraction are left out.
const char* xlatFormatNumber(char buffer[64], float value, int decimals) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    if (bits == 0xffc00000u) value = -2147483648.0f;
    else if (bits == 0x00400000u) value = 2147483648.0f;
    else if (std::isnan(value)) return "0";
    const bool negative = value < 0;
    const float m = std::fabs(value);
    int n = decimals < 0 ? 0 : decimals > kMaxDecimals ? kMaxDecimals : decimals;
    uint32_t i;
    float f;
    if (m > 2147483008.0f) {
        i = 2147483647u;
        f = 0;
    } else {
        const float whole = std::floor(m);
        i = uint32_t(whole);
        f = m - whole;
        // Small fractions get two more places: 0.001 with 2 decimals would round to "0", but with
        // 4 it gives "0.001".
        if (i == 0 && f != 0 && f < 0.1f) n = n + 2 > kMaxDecimals ? kMaxDecimals : n + 2;
    }
    const double scaled = double(f * powerOfTen(n));
    const int64_t e = int64_t(std::floor(scaled + 0.5));
    // Returning here also keeps a tiny negative value from becoming "-0".
    if (i == 0 && e == 0) return "0";
    char* p = buffer + 63;
    *p = 0;
    bool wrote = false;
    int64_t rest = e;
    for (int k = 0; k < n; ++k) {
        const int d = int(rest % 10);
        rest /= 10;
        if (d != 0 || wrote) {
            *--p = char('0' + d);
            wrote = true;
        }
    }
    if (wrote) *--p = '.';
    // For 2.999 with 2 decimals, 99.9 rounds to 100; its two zeros are dropped, the remaining 1
    // raises i to 3, and the text is "3".
    if (rest > 0 && i < 0xffffffffu) ++i;  // the rounding carried past the places
    if (n <= 0 && e != 0 && rest == 0 && i < 0xffffffffu) ++i;
    do {
        *--p = char('0' + i % 10);
        i /= 10;
    } while (i);
    if (negative) *--p = '-';
    return p;
}

// Four places, plus one for each factor of ten needed to lift the value to 1 or more: 0.05 gives
// 6. xlatFormatNumber cuts larger answers to kMaxDecimals.
int xlatMatrixDecimals(float value) {
    float a = std::fabs(value);
    if (a == 0) return 0;
    int d = 4;
    while (a < 1.0f && d < 64) {
        a *= 10.0f;
        ++d;
    }
    return d;
}

namespace {
bool regularByte(uint8_t c) {
    // The range test also keeps a zero byte from strchr, which would find it as the terminator of
    // the list.
    if (c < 33 || c > 126) return false;
    return !std::strchr("()<>[]{}/%", c);
}
}  // namespace

// The buffer must hold 4 * length + 6 bytes, for the case where every byte becomes a backslash and
// three octal digits. Irregular names are written as a string that cvn turns into a name: "A B"
// gives "(A B)cvn".
char* xlatBytesNameLiteral(VmContext*, char* buffer, const uint8_t* bytes, size_t length) {
    bool plain = true;
    for (size_t i = 0; i < length && plain; ++i) plain = regularByte(bytes[i]);
    char* p = buffer;
    if (plain) {
        *p++ = '/';
        std::memcpy(p, bytes, length);
        p[length] = 0;
        return buffer;
    }
    *p++ = '(';
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        // '(' is 40, octal 50, so it is written as "\050".
        if (c == '(' || c == ')' || c == '\\' || c < 32 || c > 126) {
            *p++ = '\\';
            *p++ = char('0' + (c >> 6));
            *p++ = char('0' + ((c >> 3) & 7));
            *p++ = char('0' + (c & 7));
        } else {
            *p++ = char(c);
        }
    }
    std::memcpy(p, ")cvn", 5);
    return buffer;
}

char* xlatNameLiteral(VmContext* ctx, char* buffer, VmValue name) {
    return xlatBytesNameLiteral(ctx, buffer, reinterpret_cast<const uint8_t*>(nameText(name)), nameLength(name));
}

// The injection hook's way to write. It goes through xlatWriteBytes so that the job's column stays
// right; a negative length answers -1 and a failed write -2.
int xlatHookWrite(XlatWriterContext* writer, const uint8_t* bytes, int32_t length) {
    if (length < 0) return -1;
    if (length == 0) return 0;
    return xlatWriteBytes(writer->ctx, writer->file, bytes, size_t(length), writer->column) == 0 ? 0 : -2;
}

int xlatCallInjectionHook(XlatDevice* dev, int32_t event, int32_t page, VmValue file) {
    XlatJob* job = dev->job;
    if (!job || !job->injectionCallback) return 0;
    // The writer lives on this stack frame, so the hook must not keep it after it returns.
    XlatWriterContext writer{dev->ctx, file, &job->column};
    return job->injectionCallback(job->injectionUser, event, page, &writer, xlatHookWrite) != 0 ? E_ioerror : 0;
}

namespace {
VmValue lookUp(VmContext* ctx, VmDict* dict, int sysName) {
    const VmValue v = dictGetSysName(ctx, dict, sysName);
    return v == VM_EMPTY || v == 0 ? 0 : v;
}

double numberOf(VmValue v, bool* ok) {
    *ok = true;
    if (vmIsInt(v)) return vmIntOf(v);
    if (vmIsBoxedInt(v)) return double(vmRealOf(v)->i);
    if (vmIsReal(v)) return vmRealOf(v)->f;
    *ok = false;
    return 0;
}
}  // namespace

// The bytes of a name or string.
bool xlatBytesOf(VmValue v, const uint8_t** bytes, size_t* length) {
    if (vmIsName(v)) {
        *bytes = reinterpret_cast<const uint8_t*>(nameText(v));
        *length = nameLength(v);
        return true;
    }
    if (vmIsType(v, VT_STRING)) {
        *bytes = vmStr(v)->chars;
        *length = size_t(vmStr(v)->h.length);
        return true;
    }
    return false;
}

// *out is set to 0 before the checks, so a failure leaves 0 there and not an old value.
int xlatDictGetFloat(VmContext* ctx, VmDict* dict, int sysName, float* out) {
    const VmValue v = lookUp(ctx, dict, sysName);
    *out = 0;
    if (!v) return E_undefined;
    bool ok;
    const double d = numberOf(v, &ok);
    if (!ok) return E_typecheck;
    *out = float(d);
    return 0;
}

int xlatDictGetInt(VmContext* ctx, VmDict* dict, int sysName, int32_t* out) {
    const VmValue v = lookUp(ctx, dict, sysName);
    *out = 0;
    if (!v) return E_undefined;
    bool ok;
    double d = numberOf(v, &ok);
    if (!ok) return E_typecheck;
    d = d < 0 ? -std::floor(-d + 0.5) : std::floor(d + 0.5);
    // Written as a negated range so that a NaN fails it too.
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) return E_rangecheck;
    *out = int32_t(d);
    return 0;
}

int xlatDictGetObject(VmContext* ctx, VmDict* dict, int sysName, VmValue* out) {
    const VmValue v = lookUp(ctx, dict, sysName);
    *out = v;
    return v ? 0 : E_undefined;
}

int xlatNotInPdf(VmContext* ctx) {
    // The executable bit is masked off on both sides, so a frame matches whether or not its name
    // carries it.
    const VmValue pdf = nameSystem(ctx, SN_at_PDFfileexec) & ~VmValue(VM_EXECBIT);
    for (const VmFrame* f = ctx->topFrame; f; f = f->parent)
        if ((f->name & ~VmValue(VM_EXECBIT)) == pdf) return 0;
    return 1;
}

int xlatChainHasMarkedDevice(VmContext* ctx) {
    const GsState* gs = gsCurrent(ctx);
    for (const DeviceNode* n = gs ? gs->chain : nullptr; n; n = n->next)
        if (n->desc && (n->desc->flags & 0x2000000u)) return 1;
    return 0;
}
