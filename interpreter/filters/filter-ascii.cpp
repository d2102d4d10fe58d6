// ASCIIHexDecode and ASCII85Decode.
#include "filterimpl.h"

namespace {

// --- ASCIIHexDecode --------------------------------------------------------------------------

struct HexRec {
    // Must stay the first member: hexDecode casts the FilterRec pointer it is given to HexRec.
    FilterRec base;
    int high;  // a first digit waiting for its second, or -1
};

// Decodes until room bytes are out or the source has nothing at hand. A digit pair may be split
// between two windows or two calls, so the first digit waits in the record, not in a local.
int hexDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<HexRec*>(fr);
    int32_t n = 0;
    while (n < room) {
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, fr, &p);
        if (got <= 0) {
            *produced = n;
            // Without ">" the source's end ends the data; a lone digit counts as if followed by 0.
            if (got == -1 && r->high >= 0) {
                out[n++] = uint8_t(r->high << 4);
                r->high = -1;
                *produced = n;
            }
            // A waiting source is reported only when no byte was decoded; with n > 0 the caller
            // gets its bytes first. End and error statuses go out at once, together with those
            // bytes.
            return n > 0 && got == 0 ? FD_MORE : filterSourceStatus(got);
        }
        int32_t i = 0;
        for (; i < got && n < room; ++i) {
            const uint8_t c = p[i];
            const int v = filterHexDigit(c);
            if (v >= 0) {
                if (r->high < 0) {
                    r->high = v;
                } else {
                    out[n++] = uint8_t(r->high << 4 | v);
                    r->high = -1;
                }
            } else if (c == '>') {
                // Takes the input through ">" and no further, so what follows stays in the source.
                filterSourceTake(fr, i + 1);
                // The loop condition guarantees room for this byte. "7>" gives 0x70.
                if (r->high >= 0) out[n++] = uint8_t(r->high << 4);
                r->high = -1;
                *produced = n;
                return FD_END;
            } else if (!filterIsWhite(c)) {
                filterSourceTake(fr, i + 1);
                *produced = n;
                return FD_ERROR;
            }
        }
        filterSourceTake(fr, i);
    }
    *produced = n;
    return FD_MORE;
}

const FilterOps kHexOps = {hexDecode, nullptr};

// --- ASCII85Decode -----------------------------------------------------------------------------

struct A85Rec {
    FilterRec base;
    uint32_t group;
    // 0 to 4 between characters; the fifth digit empties the group at once.
    int count;   // digits of the group so far
    int tilde;   // "~" seen: ">" must follow
    int ending;  // the end is reached once the pending bytes are out
    int strict;  // the source's end before "~>" is an error
    uint8_t pend[4];
    int pendPos, pendLen;
};

// True once nothing is pending. Bytes that find no room stay in the record for the next call.
inline bool flushPending(A85Rec* r, uint8_t* out, int32_t room, int32_t* n) {
    while (r->pendPos < r->pendLen && *n < room) out[(*n)++] = r->pend[r->pendPos++];
    return r->pendPos == r->pendLen;
}

// Stores the top bytes of g, most significant first. It overwrites pend, so the pending bytes must
// be out already.
inline void pendGroup(A85Rec* r, uint32_t g, int bytes) {
    for (int k = 0; k < bytes; ++k) r->pend[k] = uint8_t(g >> (24 - 8 * k));
    r->pendPos = 0;
    r->pendLen = bytes;
}

// The bytes of a final group of 2 to 4 digits (as if padded with "u"): false
// for a lone digit or a value past 32 bits.
bool finishGroup(A85Rec* r) {
    if (r->count == 0) return true;
    if (r->count == 1) return false;
    uint64_t g = r->group;
    // "/c" has digits 14 and 66, so g is 1256; three paddings of 84 make it 771955124, or 0x2E03…,
    // and the one byte kept is 0x2E.
    for (int k = r->count; k < 5; ++k) g = g * 85 + 84;
    if (g > 0xFFFFFFFFull) return false;
    pendGroup(r, uint32_t(g), r->count - 1);
    r->count = 0;
    r->group = 0;
    return true;
}

// Each turn flushes first, then reads at most one group, because pend holds just one. The end is
// reported only after the flush, so the last bytes are never lost.
int a85Decode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<A85Rec*>(fr);
    int32_t n = 0;
    int status = FD_MORE;
    for (;;) {
        if (!flushPending(r, out, room, &n)) break;
        if (r->ending) {
            status = FD_END;
            break;
        }
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, fr, &p);
        if (got == 0) {
            status = n > 0 ? FD_MORE : FD_WAIT;
            break;
        }
        if (got < 0) {
            // finishGroup comes last because it changes the record. A "~" without its ">" is an
            // error even when not strict.
            if (got == -2 || r->strict || r->tilde || !finishGroup(r)) {
                status = FD_ERROR;
                break;
            }
            r->ending = 1;
            continue;
        }
        int32_t i = 0;
        bool bad = false;
        while (i < got) {
            const uint8_t c = p[i++];
            // Tested before white space is skipped, so ">" must follow "~" directly, though it may
            // arrive in a later window.
            if (r->tilde) {
                if (c == '>' && finishGroup(r))
                    r->ending = 1;
                else
                    bad = true;
                break;
            }
            if (filterIsWhite(c)) continue;
            if (c == '~') {
                r->tilde = 1;
                continue;
            }
            // Inside a group "z" falls through to the range check, where it is an error.
            if (c == 'z' && r->count == 0) {
                pendGroup(r, 0, 4);
                break;
            }
            if (c < '!' || c > 'u') {
                bad = true;
                break;
            }
            // Needs 64 bits: "uuuuu" would be 4437053124, above the limit of 4294967295.
            const uint64_t g = uint64_t(r->group) * 85 + uint64_t(c - '!');
            if (g > 0xFFFFFFFFull) {
                bad = true;
                break;
            }
            r->group = uint32_t(g);
            if (++r->count == 5) {
                pendGroup(r, r->group, 4);
                r->count = 0;
                r->group = 0;
                break;
            }
        }
        // Only the characters examined are taken; those after a full group or "~>" remain in the
        // source.
        filterSourceTake(fr, i);
        if (bad) {
            status = FD_ERROR;
            break;
        }
    }
    *produced = n;
    return status;
}

const FilterOps kA85Ops = {a85Decode, nullptr};

VmValue makeA85(VmContext* ctx, VmValue src, int closeSource, int strict) {
    auto* r = reinterpret_cast<A85Rec*>(filterNewRec(ctx, sizeof(A85Rec), &kA85Ops));
    if (r) r->strict = strict;
    return filterMakeFile(ctx, src, SN_ASCII85Decode, closeSource, r ? &r->base : nullptr, 4096);
}

}  // namespace

VmValue filterMakeASCIIHex(VmContext* ctx, VmValue src, VmDict*, int closeSource, int name) {
    auto* r = reinterpret_cast<HexRec*>(filterNewRec(ctx, sizeof(HexRec), &kHexOps));
    // 0 is a valid digit, so "none waiting" has to be set explicitly.
    if (r) r->high = -1;
    const VmValue f = filterMakeFile(ctx, src, name, closeSource, r ? &r->base : nullptr, 4096);
    if (!vmIsCode(f)) vmFileOf(f)->stream->flags |= FS_NEEDSDRAIN;
    return f;
}

// Not strict: data that end without "~>" are accepted.
VmValue filterMakeASCII85(VmContext* ctx, VmValue src, VmDict*, int closeSource, int) {
    return makeA85(ctx, src, closeSource, 0);
}

VmValue filterNewASCII85Strict(VmContext* ctx, VmValue source) {
    uint32_t mode;
    const VmValue src = filterPrivateSource(ctx, source, &mode);
    if (vmIsCode(src)) return src;
    const VmValue f = makeA85(ctx, src, 0, 1);
    // Put back whether or not makeA85 succeeded, and only after it has allocated.
    ctx->allocMode = mode;
    return f;
}

// The parameters are only checked; no entry of the dictionary is used.
VmValue filterNewASCII85Decode(VmContext* ctx, VmValue source, VmValue params) {
    VmDict* d;
    if (const int e = filterParamDict(params, &d)) return VmValue(e);
    return filterNewASCII85Strict(ctx, source);
}
