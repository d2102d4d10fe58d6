// SubFileDecode (a byte count, or an end text found as it streams by with
// the partial match held back) and the decryption layer the PDF reader
// stacks on it for encrypted streams.
#include <cstring>

#include "filterimpl.h"

namespace {

struct SubRec {
    FilterRec base;
    int64_t count;      // bytes left (no text), or occurrences still to pass
    int32_t textLen;
    int32_t matched;    // bytes of the text matched and held back
    int32_t emitPos;    // held text bytes being given out after a mismatch
    int32_t emitLen;
    int32_t ending;     // the text was found: the end follows what is held
    int32_t all;        // no text and no count: everything to the source's end
    int32_t* fail;      // the text's failure function
    uint8_t* text;
};

int subDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<SubRec*>(fr);
    int32_t n = 0;
    int status = FD_MORE;
    while (n < room) {
        if (r->emitPos < r->emitLen) {
            int32_t k = r->emitLen - r->emitPos;
            if (k > room - n) k = room - n;
            std::memcpy(out + n, r->text + r->emitPos, size_t(k));
            r->emitPos += k;
            n += k;
            continue;
        }
        if (r->ending) {
            status = FD_END;
            break;
        }
        if (r->textLen == 0 && !r->all && r->count == 0) {
            status = FD_END;
            break;
        }
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, fr, &p);
        if (got <= 0) {
            if (got == -1 && r->matched > 0) {
                // The source ended inside a partial match: those bytes are data.
                r->emitPos = 0;
                r->emitLen = r->matched;
                r->matched = 0;
                r->ending = 1;
                continue;
            }
            status = filterSourceStatus(got);
            break;
        }
        if (r->textLen == 0) {
            int64_t k = got < room - n ? got : room - n;
            if (!r->all && k > r->count) k = r->count;
            std::memcpy(out + n, p, size_t(k));
            n += int32_t(k);
            if (!r->all) r->count -= k;
            filterSourceTake(fr, int32_t(k));
            continue;
        }
        int32_t i = 0;
        while (i < got && n < room && r->emitPos == r->emitLen) {
            const uint8_t c = p[i];
            if (c == r->text[r->matched]) {
                ++i;
                if (++r->matched < r->textLen) continue;
                r->matched = 0;
                if (r->count > 0) {
                    r->count--;  // an occurrence that passes as data
                    r->emitPos = 0;
                    r->emitLen = r->textLen;
                } else {
                    r->ending = 1;
                }
                break;
            }
            if (r->matched == 0) {
                out[n++] = c;
                ++i;
                continue;
            }
            // Mismatch: the held bytes that can no longer start a match go out.
            const int32_t keep = r->fail[r->matched];
            r->emitPos = 0;
            r->emitLen = r->matched - keep;
            // The held text is its own prefix: what stays matched is text[0..keep),
            // which the emitted bytes are followed by, so they are text[0..emitLen).
            r->matched = keep;
        }
        filterSourceTake(fr, i);
        if (r->ending && r->emitPos == r->emitLen) {
            status = FD_END;
            break;
        }
    }
    *produced = n;
    if (n > 0 && status == FD_WAIT) return FD_MORE;
    return status;
}

void subFinish(VmContext* ctx, FilterRec* fr) {
    auto* r = reinterpret_cast<SubRec*>(fr);
    memFree(ctx, r->fail);
    memFree(ctx, r->text);
    r->fail = nullptr;
    r->text = nullptr;
    r->textLen = 0;
    r->count = 0;
    r->all = 0;
    r->emitLen = r->emitPos = 0;
}

const FilterOps kSubOps = {subDecode, subFinish};

// --- The decryption layer --------------------------------------------------------------

constexpr int32_t kRawChunk = 4096 - 64;  // leaves the handler room for a block and held bytes

struct CryptRec {
    FilterRec base;
    VmStreamRequest req;
    int32_t started;   // the handler has been called
    int32_t rawEnded;  // the subfile's data are all handed over
    int32_t finished;  // the handler has had its last call
    int32_t rawLen;
    uint8_t raw[kRawChunk];
};

int callHandler(VmContext* ctx, CryptRec* r, const uint8_t* in, int32_t inCount, uint8_t* out, int32_t room, int more) {
    r->req.kind = 29;
    r->req.in = in;
    r->req.inCount = inCount;
    r->req.out = out;
    r->req.outRoom = room;
    r->req.more = more;
    r->req.written = 0;
    r->started = 1;
    const int e = osHostOpenRequest(ctx, &r->req);
    if (e) return -1;
    if (r->req.written < 0 || r->req.written > room) return -1;
    return r->req.written;
}

int cryptDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<CryptRec*>(fr);
    *produced = 0;
    if (r->finished) return FD_END;
    if (!r->rawEnded && !r->req.held) {
        // Gather what the subfile has, then hand it over.
        r->rawLen = 0;
        while (r->rawLen < kRawChunk) {
            const uint8_t* p;
            const int32_t got = filterSourcePeek(ctx, fr, &p);
            if (got <= 0) {
                if (got == -2) return FD_ERROR;
                if (got == -1) r->rawEnded = 1;
                break;
            }
            const int32_t k = got < kRawChunk - r->rawLen ? got : kRawChunk - r->rawLen;
            std::memcpy(r->raw + r->rawLen, p, size_t(k));
            r->rawLen += k;
            filterSourceTake(fr, k);
        }
        if (r->rawLen == 0 && !r->rawEnded) return FD_WAIT;
    } else {
        r->rawLen = 0;  // held output only
    }
    const int written = callHandler(ctx, r, r->raw, r->rawLen, out, room, !r->rawEnded);
    if (written < 0) return FD_ERROR;
    *produced = written;
    if (r->rawEnded && !r->req.held) {
        r->finished = 1;
        return FD_END;
    }
    return FD_MORE;
}

void cryptFinish(VmContext* ctx, FilterRec* fr) {
    auto* r = reinterpret_cast<CryptRec*>(fr);
    // A layer closed early still gives the handler its last call, so that it
    // frees its state for the object.
    uint8_t sink[64];
    for (int i = 0; i < 8 && r->started && r->req.state && !r->finished; ++i) {
        r->rawEnded = 1;
        if (callHandler(ctx, r, nullptr, 0, sink, int32_t(sizeof sink), 0) < 0 || !r->req.held) break;
    }
    r->finished = 1;
}

const FilterOps kCryptOps = {cryptDecode, cryptFinish};

}  // namespace

VmValue filterSubFileOver(VmContext* ctx, VmValue src, const uint8_t* endText, int32_t endLength, int64_t count,
                          int closeSource) {
    if (count < 0 || endLength < 0) {
        objRelease(ctx, src);
        return VmValue(E_rangecheck);
    }
    auto* r = reinterpret_cast<SubRec*>(filterNewRec(ctx, sizeof(SubRec), &kSubOps));
    if (r && endLength > 0) {
        r->text = static_cast<uint8_t*>(memDup(ctx, endText, size_t(endLength)));
        r->fail = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * (size_t(endLength) + 1)));
        if (!r->text || !r->fail) {
            filterFreeRec(ctx, &r->base);
            r = nullptr;
        } else {
            r->textLen = endLength;
            // fail[m]: the longest proper prefix of text[0..m) that is also its suffix.
            r->fail[0] = r->fail[1] = 0;
            for (int32_t m = 2, k = 0; m <= endLength; ++m) {
                while (k > 0 && endText[m - 1] != endText[k]) k = r->fail[k];
                if (endText[m - 1] == endText[k]) ++k;
                r->fail[m] = k;
            }
        }
    }
    if (r) {
        r->count = count;
        r->all = endLength == 0 && count == 0;
    }
    return filterMakeFile(ctx, src, SN_SubFileDecode, closeSource, r ? &r->base : nullptr, 4096);
}

VmValue filterMakeSubFile(VmContext* ctx, VmValue src, VmDict* params, int closeSource, int) {
    int64_t count;
    if (const int e = filterParamInt(ctx, params, SN_EODCount, 0, 0, INT64_MAX, &count)) {
        objRelease(ctx, src);
        return VmValue(e);
    }
    const VmValue text = params ? dictGetSysName(ctx, params, SN_EODString) : VM_EMPTY;
    if (text != VM_EMPTY && !vmIsType(text, VT_STRING)) {
        objRelease(ctx, src);
        return VmValue(E_typecheck);
    }
    const bool has = text != VM_EMPTY;
    return filterSubFileOver(ctx, src, has ? vmStr(text)->chars : nullptr, has ? vmObj(text)->length : 0, count,
                             closeSource);
}

VmValue filterOpenSubFile(VmContext* ctx, VmValue source, const uint8_t* endText, int32_t endLength, int64_t count,
                          void* security, int32_t objNum, int32_t gen) {
    const VmValue src = filterSourceFile(ctx, source);
    if (vmIsCode(src)) return src;
    const VmValue sub = filterSubFileOver(ctx, src, endText, endText ? endLength : 0, count, 0);
    if (vmIsCode(sub) || !security) return sub;
    auto* r = reinterpret_cast<CryptRec*>(filterNewRec(ctx, sizeof(CryptRec), &kCryptOps));
    if (r) {
        r->req.security = security;
        r->req.objNum = objNum;
        r->req.gen = gen;
    }
    return filterMakeFile(ctx, sub, SN_Crypt, 1, r ? &r->base : nullptr, 4096);
}

int filterSetCryptFilterName(VmValue file, VmValue name) {
    if (!vmIsType(file, VT_FILE) || !vmFileOf(file)->stream) return 0;
    if (name && vmLiteral(name) != VM_NULL && !vmIsName(name)) return 0;
    FilterRec* fr = filterRecOf(vmFileOf(file));
    if (!fr || fr->ops != &kCryptOps) return 0;
    auto* r = reinterpret_cast<CryptRec*>(fr);
    if (r->started) return 0;
    r->req.cryptName = name;
    return 1;
}
