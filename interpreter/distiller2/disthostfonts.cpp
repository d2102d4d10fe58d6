// Host-font identification: what a converted font tells of the host font it
// came from. Every read stays inside the data it is given.
#include "disthostfonts.h"

#include <cstdio>
#include <cstring>

#include "distprivate.h"
#include "vmnames.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

int distReverseCMap(VmContext* ctx) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue map = vmArg(ctx, 0), array = vmArg(ctx, 1);
    if (!vmIsType(map, VT_DICT) || !vmIsType(array, VT_ARRAY)) return E_typecheck;
    VmString* out = vmNewString(ctx, 256, vmObjIsGlobal(map) ? 8 : 0);
    if (!out) return E_VMerror;
    std::memset(out->chars, 0, 256);
    VmArray* a = vmArr(array);
    const int64_t n = a->h.length < 256 ? a->h.length : 256;
    for (int32_t j = 1; j < 256; ++j) {
        const VmValue v = dictGet(ctx, vmDictOf(map), vmInt(j));
        if (v == VM_EMPTY) continue;
        for (int64_t i = 0; i < n; ++i)
            if (objArrayGet(a, i) == v) {
                out->chars[j] = uint8_t(i);
                break;
            }
    }
    vmPop(ctx, 2);
    const int e = vmPush(ctx, vmVal(out));
    if (e) objRelease(ctx, vmVal(out));
    return e;
}

int distTrueTypeSignatureOf(VmContext* ctx, const uint8_t* d, size_t n, uint64_t directory, VmValue* out) {
    *out = VM_EMPTY;
    if (!d || n <= 76) return 0;
    const uint64_t at = n >= 4 && std::memcmp(d, "ttcf", 4) == 0 ? directory : 0;
    if (at > n || n - at < 12) return 0;
    const uint32_t tables = uint32_t(d[at + 4]) << 8 | d[at + 5];
    if ((n - at - 12) / 16 < tables) return 0;
    const char* tags[4] = {"hmtx", "head", "hhea", "maxp"};
    const uint8_t* entry[4] = {nullptr, nullptr, nullptr, nullptr};
    for (uint32_t t = 0; t < tables; ++t) {
        const uint8_t* e = d + at + 12 + 16 * uint64_t(t);
        for (int k = 0; k < 4; ++k)
            if (std::memcmp(e, tags[k], 4) == 0) entry[k] = e;
    }
    for (const uint8_t* e : entry)
        if (!e) return 0;
    // head's checkSumAdjustment at byte 8 of the table, inside the data.
    const uint64_t head = be32(entry[1] + 8), headLength = be32(entry[1] + 12);
    if (head > n || headLength < 12 || n - head < headLength) return 0;
    char text[48];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x%08x", unsigned(be32(entry[0] + 4)), unsigned(be32(entry[1] + 4)),
                  unsigned(be32(entry[2] + 4)), unsigned(be32(entry[3] + 4)), unsigned(be32(d + head + 8)));
    const VmValue name = nameFromCString(ctx, text);
    if (vmIsCode(name)) return int(name);
    *out = name;
    return 10;
}

void distRemapEntry(const uint8_t* t, size_t n, int64_t index, uint32_t* value, int32_t* bytes) {
    *value = 0;
    *bytes = 0;
    if (!t || n < 4 || index < 0) return;
    const uint32_t size = t[3];
    // A table of entry size 0 has no entries.
    if (size == 0 || uint64_t(index) >= (n - 4) / size) return;
    const uint8_t* e = t + 4 + uint64_t(index) * size;
    uint32_t count = size, skip = 0;
    if (t[0] & 1) {
        // An entry's own length past its size gives no value.
        count = e[0];
        skip = 1;
        if (count > size - 1) count = 0;
    }
    uint32_t v = 0;
    for (uint32_t k = 0; k < count; ++k) v = v << 8 | e[skip + k];
    *value = v;
    *bytes = int32_t(count);
}
