// CCITTFaxDecode: Group 3 one-dimensional (K = 0), mixed one- and
// two-dimensional (K > 0) and Group 4 (K < 0) fax data, to rows of
// (Columns + 7) / 8 bytes, 0 for black unless /BlackIs1, the bits past the
// last column white.
//
// Rows are decoded one a fill, each from its changing elements against the
// row before it. Every state (the bits at hand, the row so far, the mode or
// run half done) stays in the record, so decoding resumes at any byte of a
// source that trickles. Whole bytes read ahead are handed back to the source
// at every return where its buffer still holds them, so that an inline
// image's EI after the data stays for the content reader.
//
// The data end after /Rows rows, at EOFB or RTC (two EOLs in a row) when
// /EndOfBlock is true, or at the end of the source; a row cut short by the
// end of the source is dropped. EOLs are always accepted. A row that cannot
// be decoded ends the data in an error, unless /EndOfLine is true and K >= 0:
// then up to /DamagedRowsBeforeError rows are skipped to the next EOL and
// replaced by the row before them, or by white when that one was replaced
// too. Without its own /DamagedRowsBeforeError a filter takes the user
// parameter CCITTDamagedRowsBeforeError.
//
// Data without EOLs and K > 0 carry no tag bits: a one-dimensional row is
// followed by K - 1 two-dimensional ones. With /EncodedByteAlign each row's
// data begin on a byte: EOLs, when there are any, end on one.
#include <cstring>
#include <initializer_list>

#include "faxcodes.h"
#include "filterimpl.h"

namespace {

constexpr int64_t kMaxColumns = 16777216;

// --- Decoding tables --------------------------------------------------------------------------

enum RunKind : uint8_t { kRunInvalid, kRunTerminating, kRunMakeup, kRunEol };

struct RunEntry {
    uint16_t run;
    uint8_t length;
    uint8_t kind;
};

constexpr int kWhiteBits = 12, kBlackBits = 13, kModeBits = 7;

struct ModeEntry {
    uint8_t mode;
    uint8_t length;  // 0: no mode starts so (seven zeros: an EOL, or damage)
    int8_t offset;   // a1 - b1 of a vertical mode
};

// Lookup tables indexed by the next bits of the data, filled from the code tables.
struct Tables {
    RunEntry run[2][1 << kBlackBits];  // white entries use the first 1 << kWhiteBits
    ModeEntry mode[1 << kModeBits];

    Tables() {
        std::memset(this, 0, sizeof *this);
        for (int c = 0; c < 2; ++c) {
            const int width = c == kFaxWhite ? kWhiteBits : kBlackBits;
            for (int i = 0; i < 64; ++i) put(run[c], width, kFaxTerminating[c][i], RunEntry{uint16_t(i), 0, kRunTerminating});
            for (int i = 0; i < 27; ++i)
                put(run[c], width, kFaxMakeup[c][i], RunEntry{uint16_t((i + 1) * 64), 0, kRunMakeup});
            for (int i = 0; i < 13; ++i)
                put(run[c], width, kFaxExtendedMakeup[i], RunEntry{uint16_t((i + 28) * 64), 0, kRunMakeup});
            put(run[c], width, kFaxEol, RunEntry{0, 0, kRunEol});
        }
        for (int m = 0; m < kFaxModeCount; ++m) {
            const FaxCode& code = kFaxModes[m];
            const int shift = kModeBits - code.length;
            for (int i = 0; i < (1 << shift); ++i)
                mode[(code.bits << shift) | i] = ModeEntry{uint8_t(m), code.length, int8_t(faxVerticalOffset(FaxMode(m)))};
        }
    }

    static void put(RunEntry* table, int width, const FaxCode& code, RunEntry e) {
        e.length = code.length;
        const int shift = width - code.length;
        for (int i = 0; i < (1 << shift); ++i) table[(code.bits << shift) | i] = e;
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// --- The filter ------------------------------------------------------------------------------

enum Phase : int32_t {
    kRowStart,   // before a row: the Rows limit, alignment, EOLs
    kEolZeros,   // inside an EOL known by its first eleven zeros
    kTag,        // the tag bit after an EOL (K > 0)
    kRowData,    // decoding the row's codes
    kSeekEol,    // skipping a damaged row to the next EOL
    kDone,
};

struct CcittRec {
    FilterRec base;
    // Parameters.
    int64_t k;
    int64_t rows;
    int64_t damagedLimit;
    int32_t columns;
    int32_t rowBytes;
    uint8_t endOfLine, byteAlign, endOfBlock, blackIs1;
    // Bits taken from the source and not used yet, the next one the top bit.
    uint64_t acc;
    int32_t nbits;
    int32_t ended;  // the source has ended
    // The source's bytes at hand during a decode call.
    const uint8_t* p;
    const uint8_t* e;
    const uint8_t* start;
    // Rows.
    Phase phase;
    int64_t rowsDone;
    int64_t damaged;     // rows replaced so far
    int64_t since1D;     // two-dimensional rows since the last one-dimensional one
    int32_t prevDamaged; // the row before was a replacement
    int32_t eols;        // EOLs met before this row
    int32_t tag;         // the tag bit of the last of them
    int32_t aligned;     // this row's start was aligned
    int32_t twoD;
    // The row being decoded: a0, its colour, the reference index, a
    // horizontal mode's progress (0 none, 1 or 2 its run) and the run so far.
    int32_t a0, colour, bi, horizontal, run, a1;
    // Changing elements, strictly increasing positions below Columns: the
    // reference row's (followed by three Columns sentinels) and this row's.
    int32_t* ref;
    int32_t* cur;
    int32_t refCount, curCount, cap;
    uint8_t* row;       // the row delivered
    int32_t rowPos;     // bytes of it delivered; rowBytes when none is pending
    const Tables* t;
};

inline CcittRec* rec(FilterRec* r) { return reinterpret_cast<CcittRec*>(r); }

// Hands back to the source the whole bytes read ahead, as far as its buffer
// still holds them (the newest first, so that the order stays).
void giveBack(CcittRec* r) {
    FileStream* s = filterSourceOf(&r->base)->stream;
    int32_t j = r->nbits / 8;
    const int64_t held = s->cur - s->base;
    if (j > held) j = int32_t(held);
    if (j <= 0) return;
    s->cur -= j;
    s->avail += j;
    r->nbits -= 8 * j;
    r->acc = r->nbits == 0 ? 0 : r->acc & (~uint64_t(0) << (64 - r->nbits));
    r->ended = 0;
}

// Takes the bytes loaded from the window from the source.
inline void takeWindow(CcittRec* r) {
    if (r->p != r->start) filterSourceTake(&r->base, int32_t(r->p - r->start));
    r->start = r->p;
}

// Makes `want` bits (at most 57) available: FD_MORE when they are, FD_END
// when the source ended with fewer, else its wait or error.
int needMore(VmContext* ctx, CcittRec* r, int want) {
    for (;;) {
        while (r->nbits <= 56 && r->p < r->e) {
            r->acc |= uint64_t(*r->p++) << (56 - r->nbits);
            r->nbits += 8;
        }
        if (r->nbits >= want) return FD_MORE;
        if (r->ended) return FD_END;
        takeWindow(r);
        const uint8_t* q;
        const int32_t got = filterSourcePeek(ctx, &r->base, &q);
        if (got > 0) {
            r->p = r->start = q;
            r->e = q + got;
            continue;
        }
        if (got == -1) {
            r->ended = 1;
            return FD_END;
        }
        return got == 0 ? FD_WAIT : FD_ERROR;
    }
}

inline int need(VmContext* ctx, CcittRec* r, int want) {
    return r->nbits >= want ? int(FD_MORE) : needMore(ctx, r, want);
}

inline uint32_t peek(const CcittRec* r, int n) { return uint32_t(r->acc >> (64 - n)); }
inline void consume(CcittRec* r, int n) {
    r->acc = n < 64 ? r->acc << n : 0;
    r->nbits -= n;
}
inline void alignToByte(CcittRec* r) { consume(r, r->nbits % 8); }

// Room for one more changing element in both lists (and the sentinels).
bool grow(VmContext* ctx, CcittRec* r) {
    int64_t cap = int64_t(r->cap) * 2;
    if (cap > int64_t(r->columns) + 4) cap = int64_t(r->columns) + 4;
    if (cap <= r->cap) return false;
    for (int32_t** list : {&r->ref, &r->cur}) {
        auto* n = static_cast<int32_t*>(memRealloc(ctx, *list, size_t(cap) * sizeof(int32_t)));
        if (!n) return false;
        *list = n;
    }
    r->cap = int32_t(cap);
    return true;
}

// A change of colour at pos on this row; one at the position of the last
// cancels it (a run of no pixels), one at Columns is implied.
inline bool addChange(VmContext* ctx, CcittRec* r, int32_t pos) {
    if (pos >= r->columns) return true;
    if (r->curCount > 0 && r->cur[r->curCount - 1] == pos) {
        r->curCount--;
        return true;
    }
    if (r->curCount + 4 > r->cap && !grow(ctx, r)) return false;
    r->cur[r->curCount++] = pos;
    return true;
}

void setSentinels(CcittRec* r) {
    for (int i = 0; i < 3; ++i) r->ref[r->refCount + i] = r->columns;
}

// Bits [s, e) of the row to 1 (set) or 0.
void setRun(uint8_t* row, int32_t s, int32_t e, bool set) {
    if (s >= e) return;
    const int32_t first = s >> 3, last = (e - 1) >> 3;
    const uint8_t head = uint8_t(0xFF >> (s & 7)), tail = uint8_t(0xFF << (7 - ((e - 1) & 7)));
    if (first == last) {
        const uint8_t m = head & tail;
        row[first] = set ? row[first] | m : row[first] & uint8_t(~m);
        return;
    }
    row[first] = set ? row[first] | head : row[first] & uint8_t(~head);
    if (last > first + 1) std::memset(row + first + 1, set ? 0xFF : 0x00, size_t(last - first - 1));
    row[last] = set ? row[last] | tail : row[last] & uint8_t(~tail);
}

// The reference row's pixels into the delivered row.
void paintRow(CcittRec* r) {
    const bool black1 = r->blackIs1;
    std::memset(r->row, black1 ? 0x00 : 0xFF, size_t(r->rowBytes));
    for (int32_t i = 0; i < r->refCount; i += 2) {
        const int32_t end = i + 1 < r->refCount ? r->ref[i + 1] : r->columns;
        setRun(r->row, r->ref[i], end, black1);
    }
    r->rowPos = 0;
}

// This row becomes the reference and is delivered.
void finishRow(CcittRec* r) {
    int32_t* t = r->ref;
    r->ref = r->cur;
    r->cur = t;
    r->refCount = r->curCount;
    r->curCount = 0;
    setSentinels(r);
    paintRow(r);
    r->rowsDone++;
    r->prevDamaged = 0;
    r->since1D = r->twoD ? r->since1D + 1 : 0;
    r->phase = kRowStart;
}

// A damaged row: skipped to the next EOL while the tolerance lasts, else the error.
int damagedRow(CcittRec* r) {
    if (r->endOfLine && r->k >= 0 && r->damaged < r->damagedLimit) {
        r->damaged++;
        r->phase = kSeekEol;
        return FD_MORE;
    }
    r->phase = kDone;
    return FD_ERROR;
}

// The first changing element of the reference row right of a0 and of the
// other colour than a0's (b1), by its index. Elements before bi - 1 are all
// at or left of a0 (see the callers), so the search starts there.
inline int32_t findB1(CcittRec* r) {
    int32_t j = r->bi > 0 ? r->bi - 1 : 0;
    if ((j & 1) != r->colour) ++j;
    while (r->ref[j] <= r->a0 && j < r->refCount) j += 2;
    r->bi = j;
    return j;
}

// One run code of the colour: FD_MORE with *done set at its terminating
// code (the run in r->run), else a status; kRunInvalid as a damaged row.
int runCode(VmContext* ctx, CcittRec* r, int colour, int32_t limit, bool* done) {
    *done = false;
    const int width = colour == kFaxWhite ? kWhiteBits : kBlackBits;
    const int st = need(ctx, r, width);
    if (st == FD_WAIT || st == FD_ERROR) return st;
    if (r->nbits == 0) return FD_END;
    const RunEntry& e = r->t->run[colour][peek(r, width)];
    if (e.kind == kRunInvalid || e.kind == kRunEol || e.length > r->nbits) {
        // Cut short by the end of the data, or damaged.
        if (st == FD_END) return FD_END;
        return damagedRow(r);
    }
    consume(r, e.length);
    r->run += e.run;
    if (r->run > limit) return damagedRow(r);
    *done = e.kind == kRunTerminating;
    return FD_MORE;
}

int decodeRow1D(VmContext* ctx, CcittRec* r) {
    while (r->a0 < r->columns) {
        bool done;
        const int st = runCode(ctx, r, r->colour, r->columns - r->a0, &done);
        if (st != FD_MORE || r->phase != kRowData) return st;
        if (!done) continue;
        r->a0 += r->run;
        r->run = 0;
        if (!addChange(ctx, r, r->a0)) return FD_ERROR;
        r->colour ^= 1;
    }
    finishRow(r);
    return FD_MORE;
}

int decodeRow2D(VmContext* ctx, CcittRec* r) {
    const Tables& t = *r->t;
    for (;;) {
        if (r->horizontal) {
            const int32_t from = r->horizontal == 1 ? (r->a0 < 0 ? 0 : r->a0) : r->a1;
            const int colour = r->horizontal == 1 ? r->colour : r->colour ^ 1;
            bool done;
            const int st = runCode(ctx, r, colour, r->columns - from, &done);
            if (st != FD_MORE || r->phase != kRowData) return st;
            if (!done) continue;
            const int32_t pos = from + r->run;
            r->run = 0;
            if (!addChange(ctx, r, pos)) return FD_ERROR;
            if (r->horizontal == 1) {
                r->a1 = pos;
                r->horizontal = 2;
            } else {
                r->a0 = pos;
                r->horizontal = 0;
            }
            continue;
        }
        if (r->a0 >= r->columns) break;
        const int st = need(ctx, r, kModeBits);
        if (st == FD_WAIT || st == FD_ERROR) return st;
        if (r->nbits == 0) return FD_END;
        const ModeEntry m = t.mode[peek(r, kModeBits)];
        if (m.length == 0 || m.length > r->nbits || m.mode == kFaxExtension) {
            if (st == FD_END) return FD_END;
            return damagedRow(r);
        }
        switch (m.mode) {
        case kFaxPass: {
            const int32_t j = findB1(r);
            consume(r, m.length);
            r->a0 = r->ref[j + 1];
            break;
        }
        case kFaxHorizontal:
            consume(r, m.length);
            r->horizontal = 1;
            r->run = 0;
            break;
        default: {
            const int32_t j = findB1(r);
            const int32_t a1 = r->ref[j] + m.offset;
            if (a1 < (r->a0 < 0 ? 0 : r->a0) || a1 > r->columns) return damagedRow(r);
            consume(r, m.length);
            if (!addChange(ctx, r, a1)) return FD_ERROR;
            r->a0 = a1;
            r->colour ^= 1;
            break;
        }
        }
    }
    finishRow(r);
    return FD_MORE;
}

// Whether the bits left after the end of the source are all zero (padding).
// (The accumulator's bits past nbits are always zero.)
inline bool restIsZero(const CcittRec* r) { return r->acc == 0; }

// Before a row: the Rows limit, alignment and any EOLs (with their tags);
// two EOLs in a row end the data when /EndOfBlock is true.
int rowStart(VmContext* ctx, CcittRec* r) {
    for (;;) {
        if (r->phase == kEolZeros) {
            // The EOL's zeros (with any fill before it), then its 1.
            for (;;) {
                const int st = need(ctx, r, 1);
                if (st != FD_MORE) return st;
                if (r->acc == 0) {
                    consume(r, r->nbits);
                    continue;
                }
                const int z = __builtin_clzll(r->acc);
                consume(r, z + 1);
                break;
            }
            r->eols++;
            if (r->endOfBlock && r->eols >= 2) {
                r->phase = kDone;
                return FD_END;
            }
            r->phase = r->k > 0 ? kTag : kRowStart;
            continue;
        }
        if (r->phase == kTag) {
            const int st = need(ctx, r, 1);
            if (st != FD_MORE) return st;
            r->tag = int32_t(peek(r, 1));
            consume(r, 1);
            r->phase = kRowStart;
            continue;
        }
        // kRowStart.
        if (r->rows > 0 && r->rowsDone >= r->rows) {
            r->phase = kDone;
            return FD_END;
        }
        // Without EOLs aligned rows start on a byte; an EOL's fill comes before it.
        if (r->byteAlign && !r->endOfLine && !r->aligned && r->eols == 0) {
            alignToByte(r);
            r->aligned = 1;
        }
        const int st = need(ctx, r, 12);
        if (st == FD_WAIT || st == FD_ERROR) return st;
        if (st == FD_END && restIsZero(r)) {
            r->phase = kDone;
            return FD_END;
        }
        if (peek(r, 11) == 0) {
            r->phase = kEolZeros;
            continue;
        }
        if (r->byteAlign && !r->aligned && r->eols == 0) alignToByte(r);
        break;
    }
    if (r->k < 0) r->twoD = 1;
    else if (r->k == 0) r->twoD = 0;
    else if (r->eols > 0) r->twoD = r->tag == 0;
    else r->twoD = r->rowsDone > 0 && r->since1D < r->k - 1;
    r->eols = 0;
    r->aligned = 0;
    r->a0 = r->twoD ? -1 : 0;
    r->colour = kFaxWhite;
    r->bi = 0;
    r->horizontal = 0;
    r->run = 0;
    r->curCount = 0;
    r->phase = kRowData;
    return FD_MORE;
}

// Skips a damaged row's bits to the next EOL (left for the next row) and
// delivers its replacement.
int seekEol(VmContext* ctx, CcittRec* r) {
    for (;;) {
        const int st = need(ctx, r, 12);
        if (st == FD_WAIT || st == FD_ERROR) return st;
        if (st == FD_END && r->nbits < 12) {
            r->phase = kDone;
            return FD_END;
        }
        if (peek(r, 11) == 0) break;
        // Past the first 1 among the next eleven bits: no EOL can start before it.
        const int z = __builtin_clzll(r->acc);
        consume(r, z + 1);
    }
    if (r->prevDamaged || r->rowsDone == 0) r->refCount = 0;
    setSentinels(r);
    paintRow(r);
    r->rowsDone++;
    r->prevDamaged = 1;
    r->eols = 0;
    r->aligned = 0;
    r->phase = kRowStart;
    return FD_MORE;
}

// Decodes until a row is ready, the data end or the source waits.
int step(VmContext* ctx, CcittRec* r) {
    for (;;) {
        int st;
        switch (r->phase) {
        case kRowStart:
        case kEolZeros:
        case kTag: st = rowStart(ctx, r); break;
        case kRowData: st = r->twoD ? decodeRow2D(ctx, r) : decodeRow1D(ctx, r); break;
        case kSeekEol: st = seekEol(ctx, r); break;
        default: return r->base.status == FD_ERROR ? FD_ERROR : FD_END;
        }
        if (st == FD_END) r->phase = kDone;
        if (st != FD_MORE) return st;
        if (r->rowPos < r->rowBytes) return FD_MORE;
    }
}

int ccittDecode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    CcittRec* r = rec(fr);
    *produced = 0;
    int st = FD_MORE;
    if (r->rowPos >= r->rowBytes) {
        r->p = r->e = r->start = nullptr;
        st = step(ctx, r);
        takeWindow(r);
        giveBack(r);
        r->p = r->e = r->start = nullptr;
    }
    if (r->rowPos < r->rowBytes) {
        int32_t n = r->rowBytes - r->rowPos;
        if (n > room) n = room;
        std::memcpy(out, r->row + r->rowPos, size_t(n));
        r->rowPos += n;
        *produced = n;
        return FD_MORE;
    }
    return st;
}

void ccittFinish(VmContext* ctx, FilterRec* fr) {
    CcittRec* r = rec(fr);
    for (void** block : {reinterpret_cast<void**>(&r->ref), reinterpret_cast<void**>(&r->cur),
                         reinterpret_cast<void**>(&r->row)}) {
        if (*block) memFree(ctx, *block);
        *block = nullptr;
    }
}

const FilterOps kCcittOps = {ccittDecode, ccittFinish};

}  // namespace

VmValue filterMakeCCITT(VmContext* ctx, VmValue src, VmDict* params, int closeSource, int name) {
    int64_t k, columns, rows, damaged;
    bool endOfLine, byteAlign, endOfBlock, blackIs1;
    int64_t user = upInt(ctx, UPI_CCITTDamagedRowsBeforeError);
    if (user < 0) user = 0;
    int e = filterParamInt(ctx, params, SN_K, 0, INT64_MIN, INT64_MAX, &k);
    if (!e) e = filterParamBool(ctx, params, SN_EndOfLine, false, &endOfLine);
    if (!e) e = filterParamBool(ctx, params, SN_EncodedByteAlign, false, &byteAlign);
    if (!e) e = filterParamInt(ctx, params, SN_Columns, 1728, 1, kMaxColumns, &columns);
    if (!e) e = filterParamInt(ctx, params, SN_Rows, 0, 0, INT64_MAX, &rows);
    if (!e) e = filterParamBool(ctx, params, SN_EndOfBlock, true, &endOfBlock);
    if (!e) e = filterParamBool(ctx, params, SN_BlackIs1, false, &blackIs1);
    if (!e) e = filterParamInt(ctx, params, SN_DamagedRowsBeforeError, user, 0, INT64_MAX, &damaged);
    if (e) {
        objRelease(ctx, src);
        return VmValue(e);
    }
    auto* r = rec(filterNewRec(ctx, sizeof(CcittRec), &kCcittOps));
    if (r) {
        r->k = k;
        r->rows = rows;
        r->damagedLimit = damaged;
        r->columns = int32_t(columns);
        r->rowBytes = int32_t((columns + 7) / 8);
        r->rowPos = r->rowBytes;
        r->endOfLine = endOfLine;
        r->byteAlign = byteAlign;
        r->endOfBlock = endOfBlock;
        r->blackIs1 = blackIs1;
        r->t = &tables();
        r->cap = int32_t(columns + 4 < 1024 ? columns + 4 : 1024);
        r->ref = static_cast<int32_t*>(memAlloc(ctx, size_t(r->cap) * sizeof(int32_t)));
        r->cur = static_cast<int32_t*>(memAlloc(ctx, size_t(r->cap) * sizeof(int32_t)));
        r->row = static_cast<uint8_t*>(memAlloc(ctx, size_t(r->rowBytes)));
        if (!r->ref || !r->cur || !r->row) {
            filterFreeRec(ctx, &r->base);
            r = nullptr;
        } else {
            setSentinels(r);
        }
    }
    return filterMakeFile(ctx, src, name, closeSource, r ? &r->base : nullptr, 4096);
}
