// The interpreter's decoding filters over hostile data. The input is
//   kind, mode, four parameter bytes, then the data
// kind chooses the filter (or a chain, the decryption layer, a reusable
// stream); mode the source: a string, or a file serving 1 to 64 bytes a
// refill with "no data yet" between refills; the parameter bytes the
// predictor, colours, bits, columns, EarlyChange and ColorTransform, or the
// length of SubFileDecode's end text (the first bytes of the data, which are
// also read) and its count. Everything is read to its end (bounded),
// then released; the context must end with no block still held.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filters.h"
#include "fuzzfilters.h"
#include "vmcore.h"
#include "vmembed.h"

namespace {

constexpr size_t kMaxOut = size_t(4) << 20;

void quiet(VmContext*, const char*, int32_t, VmConfig*) {}
void reserve(int64_t* size, void*, void*, void*) { *size = int64_t(1) << 28; }

// The decryption handler: XOR, with the last byte of every call held until the end.
int xorHandler(VmContext*, void* request) {
    auto* q = static_cast<VmStreamRequest*>(request);
    auto* held = static_cast<int*>(q->state);
    if (!held) {
        held = static_cast<int*>(std::malloc(sizeof(int)));
        *held = -1;
        q->state = held;
    }
    int32_t w = 0;
    if (*held >= 0 && w < q->outRoom) {
        q->out[w++] = uint8_t(*held);
        *held = -1;
    }
    for (int32_t i = 0; i < q->inCount; ++i) {
        const uint8_t b = q->in[i] ^ 0xA5;
        if (i == q->inCount - 1 && q->more) {
            *held = b;
        } else if (w < q->outRoom) {
            q->out[w++] = b;
        } else {
            return E_rangecheck;
        }
    }
    q->written = w;
    q->held = 0;
    if (!q->more) {
        std::free(held);
        q->state = nullptr;
    }
    return 0;
}

VmConfig* setup(VmConfig* cfg, void*) {
    cfg->messageHook = quiet;
    cfg->outputHook = quiet;
    cfg->memoryReserveHook = reserve;
    cfg->streamRequestHook = xorHandler;
    return cfg;
}

const IODevice kNoDevices[] = {{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

VmDict* params(VmContext* ctx, int kind, const uint8_t* p, uint8_t mode) {
    VmDict* d = vmNewDict(ctx, 8, 0);
    if (!d) return nullptr;
    static const int bits[] = {1, 2, 4, 8, 16};
    if (p[0]) dictPutSysName(ctx, d, SN_Predictor, vmInt(p[0] == 1 ? 2 : 9 + p[0] % 7));
    dictPutSysName(ctx, d, SN_Colors, vmInt(1 + p[1] % 4));
    dictPutSysName(ctx, d, SN_BitsPerComponent, vmInt(bits[p[2] % 5]));
    dictPutSysName(ctx, d, SN_Columns, vmInt(1 + p[3]));
    if (kind == 2) dictPutSysName(ctx, d, SN_EarlyChange, vmInt(mode >> 7));
    return d;
}

// Reads the file to its end (bounded), moving about when it can seek.
void drain(VmContext* ctx, VmValue fv, uint8_t mode) {
    VmFile* f = vmFileOf(fv);
    FileStream* s = f->stream;
    size_t total = 0;
    int idle = 0, seeks = 0;
    for (;;) {
        if (s->avail > 0) {
            total += size_t(s->avail);
            s->cur += s->avail;
            s->avail = 0;
            idle = 0;
            if (total > kMaxOut) return;
        }
        const int r = fileFillBuffer(ctx, f);
        if (r == 1) continue;
        if (r == 0 && ++idle < 100000) continue;
        if (r == -1 && s->seek && seeks < 2) {
            fileSeek(ctx, f, int64_t(mode) * 37 * ++seeks);
            continue;
        }
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::filtersReady() || size < 6) return 0;
    VmContext* ctx = vmCreateContext(nullptr, setup, nullptr);
    if (!ctx) return 0;
    if (vmStart(ctx, kNoDevices) != 0) {
        vmDestroyContext(&ctx, 0, 1, nullptr);
        return 0;
    }
    const int kind = data[0] % 14;
    const uint8_t mode = data[1];
    const uint8_t* p = data + 2;
    fuzz::Trickle t{data + 6, size - 6, 0, 1, false, false};
    const VmValue src = fuzz::trickleSource(ctx, &t, mode);
    VmDict* d = params(ctx, kind, p, mode);
    const VmValue pv = d ? vmVal(d) : VM_NULL;
    VmValue f = 0;
    if (!vmIsCode(src)) {
        static const int names[] = {SN_ASCIIHexDecode, SN_ASCII85Decode, SN_LZWDecode, SN_FlateDecode, SN_RunLengthDecode,
                                    SN_DCTDecode,      SN_PFBDecode,     SN_ReusableStreamDecode};
        switch (kind) {
        case 8: f = filterNewASCII85Decode(ctx, src, VM_NULL); break;
        case 9: f = filterNewEexecDecode(ctx, src); break;
        case 10:
        case 11: {
            // SubFileDecode: an end text of up to 8 bytes from the start of the data, a count from two parameters.
            const int32_t len = int32_t(p[0] % 9 < t.size ? p[0] % 9 : t.size);
            f = filterOpenSubFile(ctx, src, t.data, len, int64_t(p[1]) * 256 + p[2], kind == 11 ? &t : nullptr, p[3], 0);
            if (kind == 11 && !vmIsCode(f)) filterSetCryptFilterName(f, nameSystem(ctx, SN_StdCF));
            break;
        }
        case 12:
        case 13: {
            // A chain, the later filters with their defaults.
            VmArray* a = vmNewArray(ctx, 2, 0);
            VmArray* ps = vmNewArray(ctx, 1, 0);
            if (a && ps) {
                a->elems[0] = nameSystem(ctx, kind == 12 ? SN_A85 : SN_AHx);
                a->elems[1] = nameSystem(ctx, p[1] & 1 ? SN_Fl : SN_LZW);
                ps->elems[0] = VM_NULL;
                f = filterApplyChain(ctx, src, vmVal(a), vmVal(ps), nullptr);
            }
            if (a) objRelease(ctx, vmVal(a));
            if (ps) objRelease(ctx, vmVal(ps));
            break;
        }
        default:
            if (names[kind] == SN_ReusableStreamDecode && d) {
                dictPutSysName(ctx, d, SN_Filter, nameSystem(ctx, p[1] & 1 ? SN_AHx : SN_RL));
            }
            if (names[kind] == SN_DCTDecode && d) {
                dictUndef(ctx, d, nameSystem(ctx, SN_Predictor));
                if (p[0] % 3) dictPutSysName(ctx, d, SN_ColorTransform, vmInt(p[0] % 3 - 1));
            }
            f = filterCreate(ctx, src, names[kind], pv);
            break;
        }
    }
    if (f && !vmIsCode(f)) {
        drain(ctx, f, mode);
        objRelease(ctx, f);
    }
    objRelease(ctx, pv);
    objRelease(ctx, src);
    vmDestroyContext(&ctx, 0, 1, nullptr);
    if (vmLeakedBlocks() != 0) {
        std::fprintf(stderr, "blocks left after the filters\n");
        std::abort();
    }
    return 0;
}
