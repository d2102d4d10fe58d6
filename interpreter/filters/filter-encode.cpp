// The encoding filters' framework: the filter file over a target, its flush
// and close, the kinds by name, the row predictors, and the in-house
// encoders ASCIIHexEncode, ASCII85Encode, RunLengthEncode and LZWEncode.
#include <cstdlib>
#include <cstring>

#include "encodeimpl.h"

namespace {

constexpr int kMaxChainDepth = 256;
constexpr int32_t kEncodeBuffer = 4096;

// The cast relies on FilterRec being the first part of EncodeRec, as the encoders' structs in turn
// begin with their EncodeRec.
EncodeRec* encOf(VmFile* f) { return reinterpret_cast<EncodeRec*>(filterRecOf(f)); }

// Raw bytes enter here. With a predictor they are gathered into rows, and predictRow passes the
// differenced rows to the same put.
int feed(VmContext* ctx, EncodeRec* r, const uint8_t* data, int32_t n) {
    if (n <= 0) return 0;
    return r->predictor ? encodePredictorPut(ctx, r, data, n) : r->eops->put(ctx, r, data, n);
}

// Runs at close and also serves as the record's release operation, so it may meet a record already
// released: the predictor pointer is cleared, and an encoder's release must likewise bear a second
// call.
void encRelease(VmContext* ctx, FilterRec* fr) {
    auto* r = reinterpret_cast<EncodeRec*>(fr);
    if (r->eops->release) r->eops->release(ctx, r);
    encodePredictorFree(ctx, r->predictor);
    r->predictor = nullptr;
}
const FilterOps kEncodeOps = {nullptr, encRelease};

// Encodes what the file's buffer holds, then the caller's data, in that order so the bytes keep
// their sequence. The encoded bytes may stay in r->out: a flush here does not drain them to the
// target. Once an error is flagged, later calls fail at once, since the encoder's state is no
// longer dependable.
int encFlush(VmContext* ctx, VmFile* f, const uint8_t* data, int32_t count) {
    FileStream* s = f->stream;
    EncodeRec* r = encOf(f);
    if (!r || r->ended || (s->flags & FS_ERROR)) return -2;
    const int32_t held = int32_t(s->cur - s->base);
    int e = feed(ctx, r, s->base, held);
    s->cur = s->base;
    s->basePos += held;
    if (!e && data && count > 0) {
        e = feed(ctx, r, data, count);
        s->basePos += count;
    }
    if (e) {
        s->flags |= FS_ERROR;
        return -2;
    }
    return 1;
}

// Closing finishes the encoded data (the end marker where the kind has one).
int encClose(VmContext* ctx, VmFile* f, int) {
    EncodeRec* r = encOf(f);
    if (!r) return 1;
    int ok = 1;
    if (!r->ended) {
        // The buffered bytes must be encoded before the end marker, and ended is set only
        // afterwards because encFlush refuses an ended record.
        if (encFlush(ctx, f, nullptr, 0) < 1) ok = -1;
        r->ended = 1;
        if (ok > 0) {
            // The predictor goes first: its last, partial row still has to pass through put before
            // end closes the encoded data.
            int e = r->predictor ? encodePredictorEnd(ctx, r) : 0;
            if (!e) e = r->eops->end(ctx, r);
            // What was encoded goes out also when the end failed (a JPEG short of rows is still whole).
            const int d = encodeDrain(ctx, r);
            if (e || d) ok = -1;
        }
    }
    encRelease(ctx, &r->base);
    return ok;
}

struct EncodeKind {
    int16_t name;
    VmValue (*make)(VmContext* ctx, VmValue target, VmDict* params);
};
// A new encoder is made available by name through an entry here; filterCreateEncode looks nowhere
// else.
const EncodeKind kEncodeKinds[] = {
    {SN_ASCIIHexEncode, encodeMakeASCIIHex}, {SN_ASCII85Encode, encodeMakeASCII85},
    {SN_RunLengthEncode, encodeMakeRunLength}, {SN_LZWEncode, encodeMakeLZW},
    {SN_FlateEncode, encodeMakeFlate},       {SN_CCITTFaxEncode, encodeMakeCCITT},
    {SN_DCTEncode, encodeMakeDCT},
};

}  // namespace

int encodeDrain(VmContext* ctx, EncodeRec* r) {
    if (r->outLen == 0) return 0;
    const int32_t n = r->outLen;
    // Emptied before the write, so bytes of a failed write are not sent a second time by a later
    // drain.
    r->outLen = 0;
    return fileWriteBytes(ctx, r->base.file->stream->linked, r->out, n);
}

int encodeEmit(VmContext* ctx, EncodeRec* r, const uint8_t* data, int32_t n) {
    while (n > 0) {
        // Drains when a further byte needs room, not as soon as the buffer fills, so a full buffer
        // can wait here until the next call or the close.
        if (r->outLen == int32_t(sizeof r->out))
            if (const int e = encodeDrain(ctx, r)) return e;
        int32_t k = int32_t(sizeof r->out) - r->outLen;
        if (k > n) k = n;
        std::memcpy(r->out + r->outLen, data, size_t(k));
        r->outLen += k;
        data += k;
        n -= k;
    }
    return 0;
}

// size is that of the encoder's whole struct, of which the EncodeRec is the first member.
EncodeRec* encodeNewRec(VmContext* ctx, size_t size, const EncodeOps* ops) {
    auto* r = reinterpret_cast<EncodeRec*>(filterNewRec(ctx, size, &kEncodeOps));
    if (r) r->eops = ops;
    return r;
}

// Takes over r: on failure it is freed here, so callers must not free it again. A null r is
// accepted and becomes E_VMerror, which lets callers pass on a failed allocation unchecked.
VmValue encodeMakeFile(VmContext* ctx, VmValue target, int sysName, EncodeRec* r) {
    if (!r) return VmValue(E_VMerror);
    const VmValue fv = fileNew(ctx, "", -1, FM_WRITE, kEncodeBuffer);
    if (vmIsCode(fv)) {
        filterFreeRec(ctx, &r->base);
        return fv;
    }
    FileStream* s = vmFileOf(fv)->stream;
    s->kind = SK_FILTER;
    s->filterName = sysName;
    s->linkKind = LK_TARGET;
    // The filter file keeps its own reference to the target, so the target outlives the caller's
    // use of it.
    objAddRef(target);
    s->linked = target;
    s->flush = encFlush;
    s->close = encClose;
    s->priv = r;
    r->base.file = vmFileOf(fv);
    return fv;
}

VmValue filterCreateEncode(VmContext* ctx, VmValue target, int sysName, VmValue params) {
    const EncodeKind* kind = nullptr;
    for (const EncodeKind& k : kEncodeKinds)
        if (k.name == sysName) kind = &k;
    if (!kind) return VmValue(E_rangecheck);
    VmDict* d;
    if (const int e = filterParamDict(params, &d)) return VmValue(e);
    if (!vmIsType(target, VT_FILE) || !vmFileOf(target)->stream) return VmValue(E_typecheck);
    if (!(vmObj(target)->attrs & A_WRITE)) return VmValue(E_invalidaccess);
    int depth = 0;
    // Counts the files from the target down through the linked ones: 256 are accepted and 257 give
    // E_limitcheck. The bound in the loop also ends the walk should the links form a circle.
    for (VmValue v = target; vmIsType(v, VT_FILE) && vmFileOf(v)->stream && depth <= kMaxChainDepth; ++depth)
        v = vmFileOf(v)->stream->linked;
    if (depth > kMaxChainDepth) return VmValue(E_limitcheck);
    return kind->make(ctx, target, d);
}

// Sets or clears the bits from (included) to to (excluded), the leftmost pixel being the high bit
// of its byte. For 3 to 13 the first byte gets the mask 0x1f and the second 0xf8. A null row or
// empty range does nothing.
void maskSetBitRange(uint8_t* row, int32_t from, int32_t to, int set) {
    if (!row || from >= to) return;
    for (int32_t x = from; x < to;) {
        uint8_t* b = row + (x >> 3);
        const int bit = x & 7;
        // Whole bytes are filled in one go once x stands on a byte boundary; the masks below
        // handle the ragged ends.
        if (bit == 0 && to - x >= 8) {
            const int32_t whole = (to - x) >> 3;
            std::memset(b, set ? 0xff : 0, size_t(whole));
            x += whole << 3;
            continue;
        }
        const int n = to - x < 8 - bit ? to - x : 8 - bit;
        // The left term drops the bits before the range and the right term those after it: bit 2
        // and n 3 give 0x3f & 0xf8 = 0x38.
        const uint8_t m = uint8_t((0xff >> bit) & (0xff << (8 - bit - n)));
        *b = set ? uint8_t(*b | m) : uint8_t(*b & ~m);
        x += n;
    }
}

// --- Row predictors ---------------------------------------------------------------------------

struct RowPredictor {
    int predictor;  // 2, or 10 to 15
    int colors, bpc;
    int32_t rowBytes, bpp, have;
    uint8_t* row;   // the row being gathered
    uint8_t* prev;  // the row before (zero before the first)
    uint8_t* out;   // the differenced row, with its PNG tag
};

// Returns 0 with a null predictor when none is wanted, so callers must test the pointer as well as
// the code. The other parameters are checked even then.
int encodePredictorNew(VmContext* ctx, VmDict* d, RowPredictor** out) {
    *out = nullptr;
    constexpr int64_t kMaxRowBytes = int64_t(1) << 24;
    int64_t predictor, colors, bpc, columns;
    if (int e = filterParamInt(ctx, d, SN_Predictor, 1, 1, 15, &predictor)) return e;
    if (predictor != 1 && predictor != 2 && predictor < 10) return E_rangecheck;
    if (int e = filterParamInt(ctx, d, SN_Colors, 1, 1, 256, &colors)) return e;
    if (int e = filterParamInt(ctx, d, SN_BitsPerComponent, 8, 1, 16, &bpc)) return e;
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return E_rangecheck;
    if (int e = filterParamInt(ctx, d, SN_Columns, 1, 1, kMaxRowBytes * 8, &columns)) return e;
    // Computed in 64 bits: the largest accepted values multiply to 2^39, far beyond an int32_t.
    // After this check the row size fits the 32-bit fields.
    if ((colors * bpc * columns + 7) / 8 > kMaxRowBytes) return E_rangecheck;
    if (predictor == 1) return 0;
    auto* p = static_cast<RowPredictor*>(memAllocZero(ctx, sizeof(RowPredictor)));
    if (!p) return E_VMerror;
    p->predictor = int(predictor);
    p->colors = int(colors);
    p->bpc = int(bpc);
    p->rowBytes = int32_t((colors * bpc * columns + 7) / 8);
    // The distance in bytes to the matching byte of the pixel on the left, rounded up: three 8-bit
    // colours give 3, and a single 1-bit sample gives 1.
    p->bpp = int32_t((colors * bpc + 7) / 8);
    p->row = static_cast<uint8_t*>(memAllocZero(ctx, size_t(p->rowBytes)));
    p->prev = static_cast<uint8_t*>(memAllocZero(ctx, size_t(p->rowBytes)));
    p->out = static_cast<uint8_t*>(memAllocZero(ctx, size_t(p->rowBytes) + 1));
    if (!p->row || !p->prev || !p->out) {
        // The record was allocated zeroed, and p is handed out only when complete, so a half-built
        // one is freed here.
        encodePredictorFree(ctx, p);
        return E_VMerror;
    }
    *out = p;
    return 0;
}

void encodePredictorFree(VmContext* ctx, RowPredictor* p) {
    if (!p) return;
    memFree(ctx, p->row);
    memFree(ctx, p->prev);
    memFree(ctx, p->out);
    memFree(ctx, p);
}

namespace {

// Picks whichever of left, above and upper left lies nearest to a + b - c. For 10, 20 and 12 that
// is 18, so b wins with a distance of 2. Ties must go to a, then b, then c, or a PNG decoder would
// predict differently.
inline int paethOf(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// One PNG filter type (0 to 4) of the first n bytes of row into out.
void pngFilter(const RowPredictor* p, int type, int32_t n, uint8_t* out) {
    const uint8_t* r = p->row;
    const uint8_t* u = p->prev;
    const int32_t bpp = p->bpp;
    for (int32_t i = 0; i < n; ++i) {
        // Neighbours left of the row count as zero. Both rows hold original bytes, not
        // differences, as the decoder will have restored them by then.
        const int a = i >= bpp ? r[i - bpp] : 0, b = u[i], c = i >= bpp ? u[i - bpp] : 0;
        int pred = 0;
        switch (type) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) >> 1; break;
            case 4: pred = paethOf(a, b, c); break;
            default: break;
        }
        // The difference wraps modulo 256: 5 less a prediction of 10 is stored as 251.
        out[i] = uint8_t(r[i] - pred);
    }
}

// TIFF horizontal differencing of the first n bytes of the row into out.
void tiffDifference(const RowPredictor* p, int32_t n, uint8_t* out) {
    const uint8_t* r = p->row;
    const int colors = p->colors;
    if (p->bpc == 8) {
        for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(i >= colors ? r[i] - r[i - colors] : r[i]);
    } else if (p->bpc == 16) {
        std::memcpy(out, r, size_t(n));
        // Samples are pairs of bytes, high byte first, and are subtracted as 16-bit numbers so
        // that a borrow reaches the high byte: 0x0100 less 0x00ff gives 00 01.
        for (int32_t i = 2 * colors; i + 1 < n; i += 2) {
            const int v = (r[i] << 8 | r[i + 1]) - (r[i - 2 * colors] << 8 | r[i - 2 * colors + 1]);
            out[i] = uint8_t(v >> 8);
            out[i + 1] = uint8_t(v);
        }
    } else {
        const int bpc = p->bpc, mask = (1 << bpc) - 1;
        const int64_t samples = int64_t(n) * 8 / bpc;
        // Needed because the loop below only ORs bits in.
        std::memset(out, 0, size_t(n));
        auto get = [&](int64_t k) { return (r[k * bpc >> 3] >> (8 - bpc - (k * bpc & 7))) & mask; };
        for (int64_t k = 0; k < samples; ++k) {
            // The difference wraps within the sample's own width: the 4-bit samples 9 and 3 of one
            // colour become 9 and (3 - 9) & 15 = 10, so the byte 0x93 turns into 0x9a.
            const int v = (k >= colors ? get(k) - get(k - colors) : get(k)) & mask;
            out[k * bpc >> 3] |= uint8_t(v << (8 - bpc - (k * bpc & 7)));
        }
    }
}

// Differences a whole row and passes its first n bytes on: a row cut short
// is taken as completed with zeros, as the decoder completes it.
int predictRow(VmContext* ctx, EncodeRec* r, int32_t n) {
    RowPredictor* p = r->predictor;
    std::memset(p->row + p->have, 0, size_t(p->rowBytes - p->have));
    const int32_t full = p->rowBytes;
    int e;
    if (p->predictor == 2) {
        tiffDifference(p, full, p->out);
        // A lone high byte at the end is read back with a zero low byte: its
        // difference is taken without the borrow of the low byte.
        const int32_t back = 2 * p->colors;
        // n is odd for 16-bit samples only when the row was cut short. With one colour, 0x0105
        // followed by a lone 0x03, the full difference 0x0300 - 0x0105 has the high byte 1, while
        // 3 - 1 = 2 is stored.
        if (p->bpc == 16 && (n & 1) && n - 1 >= back) p->out[n - 1] = uint8_t(p->row[n - 1] - p->row[n - 1 - back]);
        e = r->eops->put(ctx, r, p->out, n);
    } else {
        // Predictors 10 to 14 name the PNG types 0 to 4 directly; 15 chooses a type for each row.
        int type = p->predictor - 10;
        if (p->predictor == 15) {
            // The type whose differences are smallest, as PNG writers choose.
            int64_t best = -1;
            for (int t = 0; t < 5; ++t) {
                pngFilter(p, t, full, p->out + 1);
                int64_t sum = 0;
                // Bytes are weighed as signed, so 251 counts as 5. Only the n bytes that will be
                // sent are summed.
                for (int32_t i = 0; i < n; ++i) sum += std::abs(int(int8_t(p->out[1 + i])));
                // The strict comparison keeps the lowest type on a tie.
                if (best < 0 || sum < best) {
                    best = sum;
                    type = t;
                }
            }
        }
        // Run again because the trials share one buffer, which now holds type 4 whatever was
        // chosen.
        pngFilter(p, type, full, p->out + 1);
        p->out[0] = uint8_t(type);
        e = r->eops->put(ctx, r, p->out, n + 1);
    }
    // The original row, not the differenced one, becomes the row above for the next call.
    std::memcpy(p->prev, p->row, size_t(full));
    p->have = 0;
    return e;
}

}  // namespace

int encodePredictorPut(VmContext* ctx, EncodeRec* r, const uint8_t* data, int32_t n) {
    RowPredictor* p = r->predictor;
    while (n > 0) {
        int32_t k = p->rowBytes - p->have;
        if (k > n) k = n;
        std::memcpy(p->row + p->have, data, size_t(k));
        p->have += k;
        data += k;
        n -= k;
        if (p->have == p->rowBytes)
            if (const int e = predictRow(ctx, r, p->rowBytes)) return e;
    }
    return 0;
}

// Data that ended on a row boundary, or was empty, leaves nothing to send.
int encodePredictorEnd(VmContext* ctx, EncodeRec* r) {
    return r->predictor->have > 0 ? predictRow(ctx, r, r->predictor->have) : 0;
}

// --- ASCIIHexEncode and ASCII85Encode -------------------------------------------------------------

namespace {

constexpr int kLineLength = 64;

// column counts the characters since the last line break; have counts the bytes waiting in group
// and is below 4 between calls.
struct TextEnc {
    EncodeRec e;
    bool eod;
    int column;
    int have;
    uint8_t group[4];
};

// Breaks the line right after every 64th character, so the break may fall inside a pair of hex
// digits or a group of five.
int textChar(VmContext* ctx, TextEnc* t, uint8_t c) {
    if (const int e = encodeByte(ctx, &t->e, c)) return e;
    if (++t->column < kLineLength) return 0;
    t->column = 0;
    return encodeByte(ctx, &t->e, '\n');
}

int hexPut(VmContext* ctx, EncodeRec* r, const uint8_t* data, int32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    auto* t = reinterpret_cast<TextEnc*>(r);
    for (int32_t i = 0; i < n; ++i) {
        if (int e = textChar(ctx, t, uint8_t(kDigits[data[i] >> 4]))) return e;
        if (int e = textChar(ctx, t, uint8_t(kDigits[data[i] & 15]))) return e;
    }
    return 0;
}

int hexEnd(VmContext* ctx, EncodeRec* r) {
    return reinterpret_cast<TextEnc*>(r)->eod ? encodeByte(ctx, r, '>') : 0;
}

// The five digits of a group, of which the first count are written.
int a85Group(VmContext* ctx, TextEnc* t, int count) {
    uint32_t v = uint32_t(t->group[0]) << 24 | uint32_t(t->group[1]) << 16 | uint32_t(t->group[2]) << 8 | t->group[3];
    // z stands for four zero bytes, so a short final group of zeros must be spelled out in !
    // digits.
    if (v == 0 && count == 5) return textChar(ctx, t, 'z');
    uint8_t digits[5];
    // Divides out base 85 digits from the last to the first, so all five are worked out even when
    // fewer are written.
    for (int i = 4; i >= 0; --i) {
        digits[i] = uint8_t('!' + v % 85);
        v /= 85;
    }
    for (int i = 0; i < count; ++i)
        if (int e = textChar(ctx, t, digits[i])) return e;
    return 0;
}

int a85Put(VmContext* ctx, EncodeRec* r, const uint8_t* data, int32_t n) {
    auto* t = reinterpret_cast<TextEnc*>(r);
    for (int32_t i = 0; i < n; ++i) {
        t->group[t->have++] = data[i];
        if (t->have == 4) {
            t->have = 0;
            if (int e = a85Group(ctx, t, 5)) return e;
        }
    }
    return 0;
}

int a85End(VmContext* ctx, EncodeRec* r) {
    auto* t = reinterpret_cast<TextEnc*>(r);
    if (t->have > 0) {
        for (int i = t->have; i < 4; ++i) t->group[i] = 0;
        // A rest of k bytes is padded with zeros and written as k + 1 digits: a single 0xff gives
        // the value 0xff000000 and the digits rr.
        if (int e = a85Group(ctx, t, t->have + 1)) return e;
        t->have = 0;
    }
    if (!t->eod) return 0;
    // The marker bypasses textChar, so no line break can come between its two characters.
    if (int e = encodeByte(ctx, r, '~')) return e;
    return encodeByte(ctx, r, '>');
}

const EncodeOps kHexOps = {hexPut, hexEnd, nullptr};
const EncodeOps kA85Ops = {a85Put, a85End, nullptr};

VmValue makeText(VmContext* ctx, VmValue target, VmDict* params, int sysName, const EncodeOps* ops) {
    bool eod;
    if (const int e = filterParamBool(ctx, params, SN_EOD, true, &eod)) return VmValue(e);
    auto* t = reinterpret_cast<TextEnc*>(encodeNewRec(ctx, sizeof(TextEnc), ops));
    if (t) t->eod = eod;
    return encodeMakeFile(ctx, target, sysName, t ? &t->e : nullptr);
}

}  // namespace

VmValue encodeMakeASCIIHex(VmContext* ctx, VmValue target, VmDict* params) {
    return makeText(ctx, target, params, SN_ASCIIHexEncode, &kHexOps);
}
VmValue encodeMakeASCII85(VmContext* ctx, VmValue target, VmDict* params) {
    return makeText(ctx, target, params, SN_ASCII85Encode, &kA85Ops);
}

// --- RunLengthEncode --------------------------------------------------------------------------------
// Runs of two or more equal bytes become repeats (a run of two inside a
// literal stays literal); with /RecordSize n no run or literal crosses a
// multiple of n bytes, as TIFF PackBits rows need.

namespace {

// lit holds the pending bytes, at most 128 of them. When n equals rep and both are 2 or more they
// form a run; otherwise they are a literal that ends in rep equal bytes.
struct RunEnc {
    EncodeRec e;
    int64_t record, inRecord;
    int32_t n, rep;  // bytes pending, and how many of them at the end are equal
    uint8_t lit[130];
};

int runFlush(VmContext* ctx, RunEnc* r) {
    if (r->n == 0) return 0;
    int e;
    if (r->n == r->rep && r->rep >= 2) {
        // A repeat is coded as 257 less its length, so 2 gives 255 and 128 gives 129; a literal is
        // coded as its length less 1, from 0 to 127. That leaves 128 free for the end marker.
        const uint8_t code[2] = {uint8_t(257 - r->rep), r->lit[0]};
        e = encodeEmit(ctx, &r->e, code, 2);
    } else {
        e = encodeByte(ctx, &r->e, uint8_t(r->n - 1));
        if (!e) e = encodeEmit(ctx, &r->e, r->lit, r->n);
    }
    r->n = r->rep = 0;
    return e;
}

int runPut(VmContext* ctx, EncodeRec* er, const uint8_t* data, int32_t count) {
    auto* r = reinterpret_cast<RunEnc*>(er);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = data[i];
        bool placed = false;
        // A pending run either grows by this byte or is flushed, after which the byte starts
        // afresh below. For aab the run of two goes out as 255, a, and b stays pending.
        if (r->n > 0 && r->n == r->rep && r->rep >= 2) {
            if (b == r->lit[0] && r->rep < 128) {
                r->lit[r->n++] = b;
                r->rep++;
                placed = true;
            } else if (int e = runFlush(ctx, r)) {
                return e;
            }
        }
        if (!placed) {
            r->rep = r->n > 0 && r->lit[r->n - 1] == b ? r->rep + 1 : 1;
            r->lit[r->n++] = b;
            // For abbb the third b makes n 4 and rep 3: the literal a goes out alone as 0, a, and
            // the three b stay as a run.
            if (r->rep == 3 && r->n > 3) {
                // The literal before the run goes out; the three equal bytes start a run.
                const int32_t keep = r->n - 3;
                if (int e = encodeByte(ctx, er, uint8_t(keep - 1))) return e;
                if (int e = encodeEmit(ctx, er, r->lit, keep)) return e;
                r->lit[0] = r->lit[1] = r->lit[2] = b;
                r->n = r->rep = 3;
            } else if (r->n == 128) {
                if (int e = runFlush(ctx, r)) return e;
            }
        }
        // inRecord counts input bytes, not flushes, so a run or literal sent early does not shift
        // the record boundary.
        if (r->record > 0 && ++r->inRecord == r->record) {
            r->inRecord = 0;
            if (int e = runFlush(ctx, r)) return e;
        }
    }
    return 0;
}

int runEnd(VmContext* ctx, EncodeRec* er) {
    auto* r = reinterpret_cast<RunEnc*>(er);
    if (int e = runFlush(ctx, r)) return e;
    return encodeByte(ctx, er, 128);
}

const EncodeOps kRunOps = {runPut, runEnd, nullptr};

}  // namespace

VmValue encodeMakeRunLength(VmContext* ctx, VmValue target, VmDict* params) {
    int64_t record;
    if (const int e = filterParamInt(ctx, params, SN_RecordSize, 0, 0, INT32_MAX, &record)) return VmValue(e);
    auto* r = reinterpret_cast<RunEnc*>(encodeNewRec(ctx, sizeof(RunEnc), &kRunOps));
    if (r) r->record = record;
    return encodeMakeFile(ctx, target, SN_RunLengthEncode, r ? &r->e : nullptr);
}

// --- LZWEncode ------------------------------------------------------------------------------------
// Codes of 9 to 12 bits, most significant bit first, opening with a clear
// code and ending with 257; the width grows as the decoder's does (one code
// early with /EarlyChange 1, the default and TIFF's), and a clear code goes
// out before the table would pass 4093 entries.

namespace {

constexpr int kLzwHash = 9973;  // a prime above twice the table
constexpr int kLzwLimit = 4094;

// keys and codes form one open-addressed table from a prefix code and a byte to the code of the
// longer string. bits holds fewer than 8 unwritten bits between calls, nbits of them.
struct LzwEnc {
    EncodeRec e;
    int early;
    int width;
    int next;
    int cur;          // the code of the string matched so far, or -1
    int sinceClear;   // codes written since the last clear
    uint32_t bits;
    int nbits;
    int32_t keys[kLzwHash];  // prefix << 8 | byte, or -1
    uint16_t codes[kLzwHash];
};

// Clears the table without touching cur or the waiting bits, so the code stream continues
// unbroken. Codes from 258 up are free, as 256 is the clear code and 257 the end code.
void lzwReset(LzwEnc* r) {
    for (int32_t& k : r->keys) k = -1;
    r->next = 258;
    r->width = 9;
    r->sinceClear = 0;
}

int lzwCode(VmContext* ctx, LzwEnc* r, int code) {
    // At most 7 bits wait from before and a code adds at most 12, so 32 bits suffice. From an
    // empty state the 9-bit code 256 writes 0x80 and leaves one zero bit.
    r->bits = r->bits << r->width | uint32_t(code);
    r->nbits += r->width;
    while (r->nbits >= 8) {
        r->nbits -= 8;
        if (int e = encodeByte(ctx, &r->e, uint8_t(r->bits >> r->nbits))) return e;
    }
    r->bits &= (1u << r->nbits) - 1;
    return 0;
}

// The width the decoder reads the next code with, once it holds next - 1 entries.
void lzwGrow(LzwEnc* r) {
    // The decoder is one entry behind the encoder, hence next - 1. With early 1 the width becomes
    // 10 when next reaches 512, with early 0 when it reaches 513. Both sides must switch at the
    // same code or the rest is misread.
    if (r->next - 1 + r->early >= (1 << r->width) && r->width < 12) r->width++;
}

// Extends the matched string while the table knows it; otherwise writes its code, adds the longer
// string, and starts again from the new byte. Four bytes of 97 give the codes 97, 258 and, at the
// end, 97. cur carries an unfinished match over to the next call.
int lzwPut(VmContext* ctx, EncodeRec* er, const uint8_t* data, int32_t n) {
    auto* r = reinterpret_cast<LzwEnc*>(er);
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (r->cur < 0) {
            r->cur = b;
            continue;
        }
        const int32_t key = r->cur << 8 | b;
        // Linear probing ends at the key or a free slot, and h then serves for the insertion
        // below. The table is cleared long before its 9973 slots could fill, so a free slot
        // exists.
        int h = int(uint32_t(key) * 2654435761u % kLzwHash);
        while (r->keys[h] >= 0 && r->keys[h] != key) h = h + 1 == kLzwHash ? 0 : h + 1;
        if (r->keys[h] == key) {
            r->cur = r->codes[h];
            continue;
        }
        if (int e = lzwCode(ctx, r, r->cur)) return e;
        r->sinceClear++;
        r->keys[h] = key;
        r->codes[h] = uint16_t(r->next++);
        lzwGrow(r);
        // The clear code is written before the reset because the decoder still reads it at the old
        // width.
        if (r->next >= kLzwLimit) {
            if (int e = lzwCode(ctx, r, 256)) return e;
            lzwReset(r);
        }
        r->cur = b;
    }
    return 0;
}

int lzwEnd(VmContext* ctx, EncodeRec* er) {
    auto* r = reinterpret_cast<LzwEnc*>(er);
    if (r->cur >= 0) {
        if (int e = lzwCode(ctx, r, r->cur)) return e;
        // Reading that code the decoder adds an entry (unless it is the first
        // after a clear), which may widen the end code.
        if (r->sinceClear++ > 0) {
            r->next++;
            lzwGrow(r);
        }
        r->cur = -1;
    }
    if (int e = lzwCode(ctx, r, 257)) return e;
    if (r->nbits > 0) {
        // Pads the last byte with zero bits on the right. Empty input gives the codes 256 and 257,
        // hence the bytes 80 40 40 in hex.
        if (int e = encodeByte(ctx, er, uint8_t(r->bits << (8 - r->nbits)))) return e;
        r->nbits = 0;
    }
    return 0;
}

const EncodeOps kLzwOps = {lzwPut, lzwEnd, nullptr};

}  // namespace

VmValue encodeMakeLZW(VmContext* ctx, VmValue target, VmDict* params) {
    int64_t early;
    if (const int e = filterParamInt(ctx, params, SN_EarlyChange, 1, 0, 1, &early)) return VmValue(e);
    RowPredictor* pred;
    if (const int e = encodePredictorNew(ctx, params, &pred)) return VmValue(e);
    auto* r = reinterpret_cast<LzwEnc*>(encodeNewRec(ctx, sizeof(LzwEnc), &kLzwOps));
    if (!r) {
        // No record owns the predictor yet, so it is freed by hand; once stored in r->e.predictor,
        // encRelease sees to it.
        encodePredictorFree(ctx, pred);
        return VmValue(E_VMerror);
    }
    r->e.predictor = pred;
    r->early = int(early);
    r->cur = -1;
    // Must come before the first code is written, since lzwCode needs the width of 9 that it sets.
    lzwReset(r);
    lzwCode(ctx, r, 256);  // into the empty output buffer: cannot fail
    return encodeMakeFile(ctx, target, SN_LZWEncode, &r->e);
}
