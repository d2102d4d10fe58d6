// Names: interning per context, the system-name records, error names.
#include <cstring>

#include "vmpar.h"
#include "vmprivate.h"

namespace {

// Indexed by the VT_ type number, so the entries must stay in the order of that enumeration;
// several internal types share one public name such as SN_dicttype.
const int16_t kTypeNames[VT_COUNT] = {
    SN_operatortype, SN_booleantype, SN_dicttype,     SN_fontIDtype,    SN_fonttype,         SN_integertype,
    SN_marktype,     SN_nametype,    SN_nulltype,     SN_realtype,      SN_savetype,         SN_gstatetype,
    SN_processtype,  SN_pathtype,    SN_shapetype,    SN_locktype,      SN_conditiontype,    SN_dicttype,
    SN_dicttype,     SN_dicttype,    SN_opaquetype,   SN_opaquetype,    SN_dicttype,         SN_dicttype,
    SN_dicttype,     SN_dicttype,    SN_dicttype,     SN_PDFfiletype,   SN_PDFreferencetype, SN_PDFstreamtype,
    SN_PDFfonttype,  SN_warptype,    SN_userdef1type, SN_userdef2type,  SN_stringtype,       SN_filetype,
    SN_arraytype,
};

// Tag 2 goes into the low bits of the address, and nameRecOf clears the low three bits again, so
// records must lie on 8-byte boundaries.
inline VmValue tagName(const VmNameRec* r) { return VmValue(uintptr_t(r)) | 2; }

bool recMatches(const VmNameRec* r, const uint8_t* bytes, size_t length) {
    // The empty name may come with no bytes at all (a null pointer).
    return r->length == length && (length == 0 || std::memcmp(vmNameRecText(r), bytes, length) == 0);
}

int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Takes the bytes in big-endian pairs, shifting each by the remaining length modulo 16 so that the
// same pair counts differently by position. For "ab", w = 0x6162 and k = 2 give 3 | 0x18588 =
// 0x1858B, and the low 14 bits are bucket 1419.
int nameHash(const uint8_t* bytes, size_t length) {
    uint32_t h = 0;
    size_t n = length;
    while (n >= 2) {
        const uint32_t w = (uint32_t(bytes[0]) << 8) | bytes[1];
        const uint32_t k = uint32_t(n % 16);
        h ^= (w >> (15 - k)) | (w << k);
        bytes += 2;
        n -= 2;
    }
    if (n == 1) h ^= bytes[0];
    h &= 0x3FFF;
    // The mask leaves at most 16383, so one subtraction of 13781 is enough to land in the bucket
    // range.
    if (h >= uint32_t(kVmNameBuckets)) h -= uint32_t(kVmNameBuckets);
    return int(h);
}

// Gives the tagged name or an E_ code in the same word, so callers must test the result. The
// search keeps a pointer to the link itself: when nothing matches, it stands at the end of the
// chain and the new record is appended there, the order nameTableTrim depends on.
VmValue nameIntern(VmContext* ctx, const void* text, size_t length) {
    // The record keeps its length in 16 bits.
    if (length > 65535) return E_limitcheck;
    VmGlobals* g = ctx->g;
    if (!g->nameBuckets) return E_VMerror;
    const auto* bytes = static_cast<const uint8_t*>(text);
    VmNameRec** link = &g->nameBuckets[nameHash(bytes, length)];
    for (; *link; link = &(*link)->next)
        if (recMatches(*link, bytes, length)) return tagName(*link);
    // A worker context reads the table of its master, which alone adds names.
    if (vmThreadMode() == 1 && parIsWorker(ctx)) return E_unregistered;
    auto* r = reinterpret_cast<VmNameRec*>(nameAreaAlloc(ctx, length));
    if (!r) return E_VMerror;
    r->next = nullptr;
    r->length = uint16_t(length);
    r->outOfLine = 0;
    // The text runs on past the eight bytes of the field, in the same block.
    char* inlineText = r->inlineText;
    if (length) std::memcpy(inlineText, bytes, length);
    // The closing zero is not part of the length, so nameText can serve as a C string; a text with
    // zero bytes inside must be read by nameLength.
    inlineText[length] = 0;
    *link = r;
    return tagName(r);
}

VmValue nameFromCString(VmContext* ctx, const char* text) { return nameIntern(ctx, text, text ? std::strlen(text) : 0); }

// Decodes the escapes into a scratch copy and interns that, so "A#42" and "AB" give the same name.
// Text without a number sign goes straight to nameIntern.
VmValue nameInternPdf(VmContext* ctx, const void* text, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(text);
    if (!std::memchr(bytes, '#', length)) return nameIntern(ctx, bytes, length);
    size_t escapes = 0;
    // Only a number sign before a hex digit is an escape; others stay as they are.
    for (size_t i = 0; i + 1 < length; ++i) escapes += bytes[i] == '#' && hexDigit(bytes[i + 1]) >= 0;
    if (escapes > 1024) return E_limitcheck;
    // Decoding never lengthens the text, so the input length is room enough.
    auto* copy = static_cast<uint8_t*>(memAlloc(ctx, length ? length : 1));
    if (!copy) return E_VMerror;
    size_t out = 0;
    for (size_t i = 0; i < length;) {
        if (bytes[i] == '#' && i + 1 < length && hexDigit(bytes[i + 1]) >= 0) {
            int v = hexDigit(bytes[i + 1]);
            i += 2;
            // An escape may have a single digit: "#4G" becomes the byte 4 followed by G.
            if (i < length && hexDigit(bytes[i]) >= 0) v = v * 16 + hexDigit(bytes[i++]);
            copy[out++] = uint8_t(v);
        } else {
            copy[out++] = bytes[i++];
        }
    }
    const VmValue v = nameIntern(ctx, copy, out);
    // nameIntern keeps its own copy of the text, so the scratch copy goes on success and on
    // failure alike.
    memFree(ctx, copy);
    return v;
}

// The index is not checked here; it must be within 0 to kVmSystemNameCount - 1, and the table must
// exist.
VmValue nameSystem(VmContext* ctx, int index) { return tagName(&ctx->g->systemNames[index]); }

const char* nameSystemString(int index) {
    return index >= 0 && index < kVmSystemNameCount ? kVmSystemNames[index] : nullptr;
}

int nameSystemIndex(VmContext* ctx, VmValue v) {
    if (!vmIsName(v)) return -1;
    const VmNameRec* r = nameRecOf(v);
    const VmNameRec* first = ctx->g->systemNames;
    // System records form one array, so the address alone tells a system name and its index; a
    // user name lies outside it and gives -1.
    if (r < first || r >= first + kVmSystemNameCount) return -1;
    return int(r - first);
}

VmValue nameFromBinaryToken(VmContext* ctx, int number) {
    if (number < 0 || number >= kVmBinaryTokenNameCount) return 0;
    const int idx = kVmBinaryTokenNames[number];
    // Entry 0 in the token table marks a number without a name.
    return idx ? nameSystem(ctx, idx) : 0;
}

VmValue objTypeName(VmContext* ctx, uint8_t type) {
    return type < VT_COUNT ? nameSystem(ctx, kTypeNames[type]) : VM_NULL;
}

VmValue nameOfError(VmContext* ctx, int code) {
    if (code <= 10) return nameSystem(ctx, SN_none);
    // Error codes run in steps of 8 with 2 in the low bits: 18 gives 1356 + 2 = 1358, and
    // errorFromName turns 1358 back into 8 * 2 + 2 = 18.
    return nameSystem(ctx, 1356 + (code - 2) / 8);
}

int errorFromName(VmContext* ctx, VmValue v) {
    const int idx = nameSystemIndex(ctx, vmLiteral(v));
    if (idx == SN_none) return 0;
    if (idx >= 1358 && idx <= 1395) return 8 * (idx - 1356) + 2;
    return E_undefined;
}

// A string key becomes the name with its text, so both find the same entry; other types pass
// unchanged. The result may be an error code from nameIntern.
VmValue nameFromKey(VmContext* ctx, VmValue key) {
    if (vmIsName(key)) return vmLiteral(key);
    if (vmIsType(key, VT_STRING)) {
        VmString* s = vmStr(key);
        return nameIntern(ctx, s->chars, size_t(s->h.length));
    }
    return key;
}

int nameTableCreate(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    auto* buckets = reinterpret_cast<VmNameRec**>(nameAreaAllocRecords(ctx, kVmNameBuckets, sizeof(VmNameRec*)));
    if (!buckets) return -1;
    auto* recs = reinterpret_cast<VmNameRec*>(nameAreaAllocRecords(ctx, kVmSystemNameCount, sizeof(VmNameRec)));
    if (!recs) return -1;
    std::memset(buckets, 0, sizeof(VmNameRec*) * kVmNameBuckets);
    for (int i = 0; i < kVmSystemNameCount; ++i) {
        VmNameRec* r = &recs[i];
        const char* text = kVmSystemNames[i];
        r->length = uint16_t(std::strlen(text));
        r->outOfLine = 1;
        // The record points at the static text instead of copying it, hence outOfLine.
        r->text = text;
        r->next = nullptr;
        if (r->length) {
            VmNameRec** b = &buckets[nameHash(reinterpret_cast<const uint8_t*>(text), r->length)];
            // System names are pushed at the front of their chains, while nameIntern appends user
            // names behind them.
            r->next = *b;
            *b = r;
        }
    }
    // The context gets the table once it is complete; a failed allocation leaves both pointers as
    // they were.
    g->nameBuckets = buckets;
    g->systemNames = recs;
    return 0;
}

int nameTableShare(VmContext* worker, const VmContext* master) {
    if (!worker || !master || !master->g->nameBuckets || !master->g->systemNames) return -1;
    worker->g->nameBuckets = master->g->nameBuckets;
    worker->g->systemNames = master->g->systemNames;
    return 0;
}

// Unlinks the names at or above address and frees nothing itself. The address must lie above the
// system records, or system names would be cut off too.
void nameTableTrim(VmContext* ctx, uint8_t* address) {
    VmGlobals* g = ctx->g;
    if (!g->nameBuckets) return;
    // The table of a worker context is its master's.
    if (vmThreadMode() == 1 && parIsWorker(ctx)) return;
    for (int i = 0; i < kVmNameBuckets; ++i) {
        VmNameRec** link = &g->nameBuckets[i];
        // Chains hold the system names first, then user names in creation
        // order at rising addresses: everything from the first late one goes.
        while (*link && reinterpret_cast<uint8_t*>(*link) < address) link = &(*link)->next;
        *link = nullptr;
    }
}
