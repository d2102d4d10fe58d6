// The tint transform of a DeviceN or Separation space written as a calculator function,
// taken from the procedure itself when it is one: numbers, booleans, the
// calculator's operators (bound, or by names that still mean them) and
// procedures that if and ifelse consume.
#include <cstdio>
#include <cstring>

#include "distiller2.h"
#include "distpaint.h"
#include "distshading.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

constexpr const char* kCalculatorOperators[] = {
    "abs",   "add",  "atan",  "ceiling", "cos",      "cvi", "cvr", "div",  "exp",     "floor", "idiv",
    "ln",    "log",  "mod",   "mul",     "neg",      "round", "sin", "sqrt", "sub",   "truncate",
    "and",   "bitshift", "eq", "false",  "ge",       "gt",  "le",  "lt",   "ne",      "not",   "or",
    "true",  "xor",  "if",    "ifelse",  "copy",     "dup", "exch", "index", "pop",   "roll",
};

// Procedures nest only inside if and ifelse; a program deeper or longer than this is sampled by others.
constexpr int kMaxNesting = 16;
constexpr size_t kMaxText = 65536;

bool isCalculatorName(const char* text, size_t n) {
    for (const char* op : kCalculatorOperators)
        if (std::strlen(op) == n && std::memcmp(op, text, n) == 0) return true;
    return false;
}

struct Text {
    VmContext* ctx;
    DistTextBuffer* out;
    bool tooLong = false;
    // What a failed put answers: a text too long is no program of ours, else memory ran out.
    int failure() const { return tooLong ? 1 : E_VMerror; }
    bool put(const char* s, size_t n) {
        if (out->length + n + 1 > kMaxText) {
            tooLong = true;
            return false;
        }
        return distAppendText(ctx, out, s, n);
    }
    bool put(const char* s) { return put(s, std::strlen(s)); }
};

// The operator name an element stands for, or null: an operator object, or an executable name that
// the dictionary stack still resolves to the operator of that name (true and false to their values).
const char* operatorName(VmContext* ctx, VmValue el, size_t* n) {
    VmValue name = 0;
    if (vmIsType(el, VT_OPERATOR)) {
        name = vmOpOf(el)->name;
    } else if (vmIsName(el) && (el & VmValue(VM_EXECBIT))) {
        name = vmLiteral(el);
        const VmValue meant = dictStackLookup(ctx, name);
        const bool boolean = meant == VM_TRUE || meant == VM_FALSE;
        if (!boolean && !(vmIsType(meant, VT_OPERATOR) && vmLiteral(vmOpOf(meant)->name) == name)) return nullptr;
    } else {
        return nullptr;
    }
    if (!vmIsName(vmLiteral(name))) return nullptr;
    name = vmLiteral(name);
    *n = nameLength(name);
    const char* text = nameText(name);
    return isCalculatorName(text, *n) ? text : nullptr;
}

bool isOperator(VmContext* ctx, VmValue el, const char* which) {
    size_t n = 0;
    const char* text = operatorName(ctx, el, &n);
    return text && n == std::strlen(which) && std::memcmp(text, which, n) == 0;
}

// 0 with the procedure's text appended, 1 when it is no calculator program, or an error.
int program(VmContext* ctx, DistContent* content, VmValue proc, Text* t, int depth) {
    if (depth > kMaxNesting || !vmIsType(proc, VT_ARRAY) || !objIsProcedure(proc)) return 1;
    if (!t->put("{")) return t->failure();
    VmArray* a = vmArr(proc);
    const int64_t count = a->h.length;
    for (int64_t i = 0; i < count; ++i) {
        const VmValue el = objArrayGet(a, i);
        if (!t->put(" ")) return t->failure();
        char local[kDistNumberBuffer];
        if (vmIsInt(el)) {
            std::snprintf(local, sizeof local, "%d", vmIntOf(el));
            if (!t->put(local)) return t->failure();
        } else if (vmIsReal(el)) {
            char* first = nullptr;
            if (int e = distFormatNumber(ctx, content, double(vmRealOf(el)->f), 6, local, sizeof local, &first))
                return e == E_VMerror ? e : 1;
            size_t n = std::strlen(first);
            if (n && first[n - 1] == ' ') --n;
            if (!t->put(first, n)) return t->failure();
        } else if (vmLiteral(el) == VM_TRUE || vmLiteral(el) == VM_FALSE) {
            if (!t->put(vmLiteral(el) == VM_TRUE ? "true" : "false")) return t->failure();
        } else if (vmIsType(el, VT_ARRAY) && objIsProcedure(el)) {
            // {..} if, or {..} {..} ifelse: nothing else takes a procedure.
            const VmValue next = i + 1 < count ? objArrayGet(a, i + 1) : 0;
            const VmValue after = i + 2 < count ? objArrayGet(a, i + 2) : 0;
            if (next && isOperator(ctx, next, "if")) {
                if (int r = program(ctx, content, el, t, depth + 1)) return r;
            } else if (next && after && vmIsType(next, VT_ARRAY) && objIsProcedure(next) &&
                       isOperator(ctx, after, "ifelse")) {
                if (int r = program(ctx, content, el, t, depth + 1)) return r;
                if (!t->put(" ")) return t->failure();
                if (int r = program(ctx, content, next, t, depth + 1)) return r;
                ++i;
            } else {
                return 1;
            }
        } else {
            size_t n = 0;
            const char* text = operatorName(ctx, el, &n);
            if (!text) return 1;
            // A lone if or ifelse has no procedure before it.
            if ((n == 2 && std::memcmp(text, "if", 2) == 0) || (n == 6 && std::memcmp(text, "ifelse", 6) == 0)) {
                const VmValue before = i > 0 ? objArrayGet(a, i - 1) : 0;
                if (!before || !vmIsType(before, VT_ARRAY) || !objIsProcedure(before)) return 1;
            }
            if (!t->put(text, n)) return t->failure();
        }
    }
    return t->put(" }") ? 0 : t->failure();
}

VmValue element(VmValue array, int64_t i) {
    if (!vmIsType(array, VT_ARRAY) || vmObj(array)->length <= i) return VM_NULL;
    return objArrayGet(vmArr(array), i);
}

}  // namespace

int distCalculatorProgram(VmContext* ctx, DistContent* content, VmValue procedure, DistTextBuffer* out) {
    Text t{ctx, out};
    const int r = program(ctx, content, procedure, &t, 0);
    if (r) distFreeTextBuffer(ctx, out);
    return r;
}

int distCaptureTintTransform(VmContext* ctx, DistContent* content, VmValue space) {
    const VmValue names = element(space, 1), alternate = element(space, 2), tint = element(space, 3);
    // A Separation's one colorant is a name (or a string), a DeviceN's an array of them.
    const bool one = vmIsName(vmLiteral(names)) || vmIsType(names, VT_STRING);
    if (!one && !vmIsType(names, VT_ARRAY)) return 1;
    const int64_t n = one ? 1 : vmObj(names)->length;
    // The alternate is a device space: its components run over [0 1], the Range the function needs.
    const int32_t family = colourSpaceFamily(ctx, alternate);
    const int m = family == FAM_GRAY ? 1 : family == FAM_RGB ? 3 : family == FAM_CMYK ? 4 : 0;
    if (n < 1 || n > 32 || m == 0) return 1;
    DistTextBuffer text{};
    if (int r = distCalculatorProgram(ctx, content, tint, &text)) return r;
    float domain[64], range[8];
    for (int64_t i = 0; i < n; ++i) domain[2 * i] = 0, domain[2 * i + 1] = 1;
    for (int i = 0; i < m; ++i) range[2 * i] = 0, range[2 * i + 1] = 1;
    const DistFunctionSpec fdesc{4, domain, int32_t(2 * n), range, 2 * m, nullptr, 0};
    VmValue ref = VM_NULL;
    const int e = distMakeFunction(ctx, content, &fdesc, reinterpret_cast<const uint8_t*>(text.bytes), text.length,
                                   space, &ref);
    distFreeTextBuffer(ctx, &text);
    return e;
}
