// The image operators (image, imagemask, colorimage and the PDF image entry):
// operand and dictionary checks, Decode and mask set-up, the image-to-device
// matrix, and the "@image" continuation that reads the data sources a piece
// at a time, unpacks samples to 8 or 16 bits, builds mask rows and hands
// every row to the device chain.
#include "image.h"

#include <cmath>
#include <cstring>

#include "colourops.h"
#include "gfxprivate.h"
#include "pagedevice.h"
#include "vmcore.h"
#include "vmpar.h"

namespace {

constexpr int kMaxComponents = 32;
constexpr int64_t kMaxRowBytes = int64_t(1) << 28;

enum { SRC_STRING, SRC_FILE, SRC_PROC };

struct ImgSource {
    VmValue obj;     // counted
    int kind;
    int64_t pos;     // strings: the read position (wrapping)
    VmValue chunk;   // procedures: the last string produced, counted
    int64_t chunkPos;
    int awaiting;    // a procedure was started and its result is due
    int ended;
};

enum {
    ST_START, ST_SC_GSAVED, ST_SC_FILL, ST_SC_COLOUR2, ST_BEGIN, ST_BEGUN, ST_PLAN, ST_READ, ST_DELIVER, ST_END, ST_DONE,
};

struct ImageJob {
    ImageRecord rec;
    ColourRecord colour;
    bool hasColour;
    int type;        // 1, 3 or 4
    int interleave;  // type 3: 1, 2 or 3
    int ncomp;
    int bpc;
    int32_t dw, dh, mw, mh;
    bool stencil;    // imagemask, PDF ImageMask, or the 1-bit shortcut
    bool shortcut;
    bool paintOnes;  // stencils: the 1 samples are painted
    bool maskPaintOnes;
    bool multi;
    bool indexed;
    bool invertData;
    bool pdf;
    int nsrc;
    ImgSource src[kMaxComponents + 1];
    int firstData;   // index of the first data source (1 with InterleaveType 3)
    int64_t want[kMaxComponents + 1];
    int64_t have[kMaxComponents + 1];
    uint8_t* packed[kMaxComponents + 1];
    int64_t packedBytes[kMaxComponents + 1];
    int64_t dataSrcRowBytes;  // per data source row
    int64_t maskSrcRowBytes;
    uint8_t lut8[256];
    // Below 8 bits: a nibble (1 bit) or a byte (2, 4 bits) of packed samples
    // to their bytes, 4, 4 or 2 an entry, first sample first.
    uint8_t expansion[256 * 4];
    uint16_t* lut16;   // 12 bits: 4096 entries; 16 bits: none (inversion only)
    float* decode;
    int32_t key[kMaxComponents];
    int32_t keyRange[kMaxComponents];
    bool hasKey;
    bool keyRanges;
    uint8_t* dataRow;
    uint8_t* planar;        // several sources: per component a row of expanded samples
    int64_t planarBytes;    // each (the width rounded up to 8 samples)
    uint8_t* maskRows;  // one or more mask rows (InterleaveType 2 blocks)
    int64_t dataRowBytes;
    int64_t maskRowBytes;
    int64_t maskStride;  // from one mask row of the buffer to the next: the bytes rounded up to 4
    PathObj* outline;
    int state;
    int32_t dataDone, maskDone;
    // Row plan of the current unit.
    int planMask;   // mask rows read in this unit
    int planData;   // data rows read in this unit (0 or 1)
    int32_t counter;  // InterleaveType 3 alternation
    int32_t ratio;    // InterleaveType 2: rows of the taller per row of the shorter
    bool maskTaller;
    bool begun, gsaved, owe14004, deliver, prepared;
    VmValue held;
    float first, second;  // the shortcut's two colours
    int sub;              // deliveries of the current unit made so far
    int32_t colStart, colEnd, rowStart, rowEnd;  // the visible part (data and same-sized masks)
    bool cropped;
    int64_t work;  // source bytes read, for polling the host
    // Worker mode: each delivered row goes to a free image slot with its own
    // copy of the row, of the record and of the colour record.
    bool workers;
    int32_t slots;
    int64_t slotDataBytes, slotBytes;
    uint8_t* slotRows;
    ImageRecord* slotRec;
    ColourRecord* slotColour;
    int32_t sequence;
    int workerError;  // the first failure of a slot, once they are drained
    bool hasMask() const { return type == 3 || hasKey; }
};

struct ImageFrame {
    ImageJob* job;
};

inline int sampleAt(const uint8_t* row, int64_t index, int bpc) {
    switch (bpc) {
    case 1: return (row[index >> 3] >> (7 - (index & 7))) & 1;
    case 2: return (row[index >> 2] >> (6 - 2 * (index & 3))) & 3;
    case 4: return (row[index >> 1] >> (4 - 4 * (index & 1))) & 15;
    case 8: return row[index];
    case 12: {
        const int64_t bit = index * 12;
        const uint8_t* p = row + (bit >> 3);
        return (bit & 7) ? (((p[0] & 0x0f) << 8) | p[1]) : ((p[0] << 4) | (p[1] >> 4));
    }
    default: return (row[index * 2] << 8) | row[index * 2 + 1];
    }
}

// Waits until every slot is done with its row (they all end: a failure
// releases the rows waiting behind it) and leaves worker mode.
void drainWorkers(VmContext* ctx, ImageJob* j) {
    if (!j->workers) return;
    j->workers = false;
    if (osWaitEvents(ctx, 1, nullptr, nullptr) != 0 && !j->workerError) j->workerError = E_unregistered;
    ctx->workers->imageFlags &= ~1u;
    if (!j->workerError) j->workerError = parImageWorkerError(ctx);
    parImageWorkerClear(ctx);
}

void releaseJob(VmContext* ctx, ImageJob* j) {
    if (!j) return;
    drainWorkers(ctx, j);
    memFree(ctx, j->slotRows);
    memFree(ctx, j->slotRec);
    memFree(ctx, j->slotColour);
    for (int i = 0; i < j->nsrc; ++i) {
        objRelease(ctx, j->src[i].obj);
        objRelease(ctx, j->src[i].chunk);
        memFree(ctx, j->packed[i]);
    }
    objRelease(ctx, j->held);
    if (j->outline) pathRelease(ctx, j->outline);
    memFree(ctx, j->lut16);
    memFree(ctx, j->decode);
    memFree(ctx, j->dataRow);
    memFree(ctx, j->planar);
    memFree(ctx, j->maskRows);
    if (j->hasColour) colourRelease(ctx, &j->colour);
    memFree(ctx, j);
}

// --- Reading the sources ---------------------------------------------------------------------

enum { RD_DONE = 0, RD_END = 1 };

// Fills the current want of source i: RD_DONE, RD_END, C_input_wait, an error,
// or (in *run) a procedure to execute first.
int fill(VmContext* ctx, ImageJob* j, int i, VmValue* run) {
    ImgSource& s = j->src[i];
    uint8_t* dst = j->packed[i];
    while (j->have[i] < j->want[i]) {
        const int64_t need = j->want[i] - j->have[i];
        if (s.kind == SRC_STRING) {
            VmString* str = vmStr(s.obj);
            const int64_t len = str->h.length;
            if (len <= 0) return RD_END;
            const int64_t n = std::min(need, len - s.pos);
            std::memcpy(dst + j->have[i], str->chars + s.pos, size_t(n));
            j->have[i] += n;
            s.pos = (s.pos + n) % len;
            if (j->have[i] < j->want[i] && s.pos == 0) {
                // The rest repeats the string whole: copied from what is already
                // in place, doubling, rather than a short string at a time.
                const int64_t base = j->have[i];
                const int64_t first = std::min(j->want[i] - base, len);
                std::memcpy(dst + base, str->chars, size_t(first));
                j->have[i] += first;
                while (j->have[i] < j->want[i]) {
                    const int64_t m = std::min(j->want[i] - j->have[i], j->have[i] - base);
                    std::memcpy(dst + j->have[i], dst + base, size_t(m));
                    j->have[i] += m;
                }
                s.pos = (j->have[i] - base) % len;
            }
            continue;
        }
        if (s.kind == SRC_PROC) {
            if (s.awaiting) {
                s.awaiting = 0;
                objRelease(ctx, j->held);
                j->held = VM_NULL;
                if (!vmHas(ctx, 1)) return E_stackunderflow;
                const VmValue v = vmArg(ctx, 0);
                if (!vmIsType(v, VT_STRING)) return E_typecheck;
                objAddRef(v);
                vmPop(ctx, 1);
                objRelease(ctx, s.chunk);
                s.chunk = v;
                s.chunkPos = 0;
                if (vmStr(v)->h.length == 0) return RD_END;
            }
            if (s.chunk != VM_NULL && s.chunkPos < vmStr(s.chunk)->h.length) {
                VmString* str = vmStr(s.chunk);
                const int64_t n = std::min(need, str->h.length - s.chunkPos);
                std::memcpy(dst + j->have[i], str->chars + s.chunkPos, size_t(n));
                j->have[i] += n;
                s.chunkPos += n;
                continue;
            }
            s.awaiting = 1;
            objAddRef(s.obj);
            objRelease(ctx, j->held);
            j->held = s.obj;
            *run = s.obj;
            return 0;
        }
        VmFile* f = vmFileOf(s.obj);
        FileStream* st = f->stream;
        if (st->flags & FS_ERROR) return E_ioerror;
        if (st->avail <= 0) {
            const int r = fileFillBuffer(ctx, f);
            if (r == 0) return C_input_wait;
            if (r == -2 || (st->flags & FS_ERROR)) return E_ioerror;
            if (r < 0) return RD_END;
        }
        const int64_t n = std::min<int64_t>(need, st->avail);
        std::memcpy(dst + j->have[i], st->cur, size_t(n));
        st->cur += n;
        st->avail -= int32_t(n);
        j->have[i] += n;
    }
    return RD_DONE;
}

// --- Rows ----------------------------------------------------------------------------------------

// Packed samples below 8 bits to bytes through the expansion table, a whole
// packed byte (a nibble for 1 bit) at a time; 8-bit samples as they are.
// Up to 7 bytes beyond `samples` may be written (the rows have room).
void expandSamples(const ImageJob* j, const uint8_t* in, int64_t samples, uint8_t* out) {
    const uint8_t* t = j->expansion;
    switch (j->bpc) {
    case 1:
        for (int64_t k = 0, n = (samples + 7) / 8; k < n; ++k) {
            std::memcpy(out + 8 * k, t + 4 * (in[k] >> 4), 4);
            std::memcpy(out + 8 * k + 4, t + 4 * (in[k] & 15), 4);
        }
        break;
    case 2:
        for (int64_t k = 0, n = (samples + 3) / 4; k < n; ++k) std::memcpy(out + 4 * k, t + 4 * in[k], 4);
        break;
    case 4:
        for (int64_t k = 0, n = (samples + 1) / 2; k < n; ++k) std::memcpy(out + 2 * k, t + 2 * in[k], 2);
        break;
    default: std::memcpy(out, in, size_t(samples));
    }
}

// 12-bit packed samples through the 4096-entry table, 16-bit ones to native
// order, in place from the end of the row backwards: a sample's 16 bits lie at
// or after its packed bits, so nothing not yet read is overwritten.
void imageUnpackWide(const ImageJob* j, int bits, int64_t samples, uint8_t* row) {
    auto* out = reinterpret_cast<uint16_t*>(row);
    if (bits == 12) {
        for (int64_t k = samples - 1; k >= 0; --k) out[k] = j->lut16[sampleAt(row, k, 12)];
    } else {
        for (int64_t k = samples - 1; k >= 0; --k) out[k] = uint16_t((row[2 * k] << 8) | row[2 * k + 1]);
    }
}

// Expands the packed data row(s) into pixel-interleaved samples: one source
// straight into the data row, several each into its planar row and then
// interleaved (12 and 16-bit samples widened in place where they were read);
// 8 and 16-bit rows are inverted last when the Decode says so.
void unpackData(ImageJob* j) {
    const int n = j->ncomp;
    const bool wide = j->bpc > 8;
    uint8_t* out = j->dataRow;
    auto* out16 = reinterpret_cast<uint16_t*>(j->dataRow);
    if (j->type == 3 && j->interleave == 1) {
        // The mask sample leads each pixel: all are expanded, then the data
        // samples are moved together.
        const int cps = n + 1;
        const int64_t all = int64_t(j->dw) * cps;
        if (wide) {
            imageUnpackWide(j, j->bpc, all, j->packed[j->firstData]);
            const auto* p16 = reinterpret_cast<const uint16_t*>(j->packed[j->firstData]);
            for (int32_t x = 0; x < j->dw; ++x)
                std::memcpy(out16 + int64_t(x) * n, p16 + int64_t(x) * cps + 1, sizeof(uint16_t) * size_t(n));
        } else {
            expandSamples(j, j->packed[j->firstData], all, j->planar);
            for (int32_t x = 0; x < j->dw; ++x)
                std::memcpy(out + int64_t(x) * n, j->planar + int64_t(x) * cps + 1, size_t(n));
        }
        return;
    }
    if (!j->multi) {
        if (wide) {
            imageUnpackWide(j, j->bpc, int64_t(j->dw) * n, j->packed[j->firstData]);
            std::memcpy(out16, j->packed[j->firstData], sizeof(uint16_t) * size_t(int64_t(j->dw) * n));
        } else
            expandSamples(j, j->packed[j->firstData], int64_t(j->dw) * n, out);
    } else {
        for (int c = 0; c < n; ++c) {
            if (wide)
                imageUnpackWide(j, j->bpc, j->dw, j->packed[j->firstData + c]);
            else
                expandSamples(j, j->packed[j->firstData + c], j->dw, j->planar + size_t(c) * size_t(j->planarBytes));
        }
        for (int c = 0; c < n; ++c) {
            // Wide samples were widened where they were read.
            const uint8_t* p = wide ? j->packed[j->firstData + c] : j->planar + size_t(c) * size_t(j->planarBytes);
            if (wide) {
                const auto* p16 = reinterpret_cast<const uint16_t*>(p);
                for (int32_t x = 0; x < j->dw; ++x) out16[int64_t(x) * n + c] = p16[x];
            } else {
                for (int32_t x = 0; x < j->dw; ++x) out[int64_t(x) * n + c] = p[x];
            }
        }
    }
    if (j->invertData)
        for (int64_t k = 0; k < j->dataRowBytes; ++k) out[k] = uint8_t(~out[k]);
}

// The mask row of an InterleaveType 1 image: one bit per pixel from its first sample.
void interleavedMask(ImageJob* j) {
    const int cps = j->ncomp + 1;
    uint8_t* m = j->maskRows;
    std::memset(m, 0, size_t(j->maskRowBytes));
    for (int32_t x = 0; x < j->dw; ++x) {
        const int v = sampleAt(j->packed[0], int64_t(x) * cps, j->bpc);
        const bool paint = j->maskPaintOnes ? v != 0 : v == 0;
        if (paint) m[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
}

void imageColourKeyMask(ImageJob* j) {
    uint8_t* m = j->maskRows;
    std::memset(m, 0xff, size_t(j->maskRowBytes));
    const int n = j->ncomp;
    const bool wide = j->bpc > 8;
    const auto* d16 = reinterpret_cast<const uint16_t*>(j->dataRow);
    for (int32_t x = 0; x < j->dw; ++x) {
        bool keyed = true;
        for (int c = 0; c < n && keyed; ++c) {
            const int64_t o = int64_t(x) * n + c;
            const int32_t s = wide ? d16[o] : j->dataRow[o];
            keyed = s >= j->key[c] && s <= j->key[c] + j->keyRange[c];
        }
        if (keyed) m[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    }
    const int32_t spare = j->dw & 7;
    if (spare) m[j->dw >> 3] &= uint8_t(0xff << (8 - spare));
}

// A packed 1-bit row in the delivered sense (1 paints), trailing bits cleared.
void stencilRow(const uint8_t* in, uint8_t* out, int32_t width, bool paintOnes) {
    const int64_t bytes = (int64_t(width) + 7) / 8;
    for (int64_t i = 0; i < bytes; ++i) out[i] = paintOnes ? in[i] : uint8_t(~in[i]);
    const int32_t spare = width & 7;
    if (spare) out[bytes - 1] &= uint8_t(0xff << (8 - spare));
}

// Sets the shortcut's colour in the image's space: 0 or 2.
int shortcutColour(VmContext* ctx, ImageJob* j, float v) {
    GsState* gs = gsCurrent(ctx);
    ColourRecord* r = &gs->colour;
    const int op = (gs->sp.paintFlags & PF_OVERPRINT) ? 1 : 0;
    const int mode = (gs->sp.paintFlags & PF_OPMODE) ? 1 : 0;
    r->family |= FAM_FORCE;
    if (r->family & FAM_INDEXED) return colourSetIndex(ctx, r, int32_t(std::lround(v)), op, mode);
    if (r->family & FAM_SEPARATION) return colourSetTint(ctx, r, v, op, mode);
    if (r->family & FAM_DEVICEN) {
        if (r->tints && r->colorantCount) r->tints[0] = v;
        return colourSetDeviceNTints(ctx, r, DN_RECORD_TINTS, op);
    }
    (void)j;
    const float values[4] = {v, v, v, v};
    return colourStoreComponents(ctx, r, values, op, mode);
}

// Plans the rows of the next unit and the bytes each source must give; false when no row is left.
bool plan(ImageJob* j) {
    for (int i = 0; i < j->nsrc; ++i) j->want[i] = j->have[i] = 0;
    j->planMask = j->planData = 0;
    j->sub = 0;
    const bool dataLeft = j->dataDone < j->dh;
    const bool maskLeft = j->type == 3 && j->maskDone < j->mh;
    if (!dataLeft && !maskLeft) return false;
    if (j->type != 3 || j->interleave == 1) {
        j->planData = 1;
        for (int i = 0; i < j->nsrc; ++i) j->want[i] = j->dataSrcRowBytes;
        return true;
    }
    if (j->interleave == 3) {
        bool readMask, readData;
        if (j->mh == j->dh) {
            readMask = readData = true;
        } else {
            const int32_t H = std::max(j->mh, j->dh), L = std::min(j->mh, j->dh);
            const bool maskIsTall = j->mh > j->dh;
            const int32_t look = j->counter + L;
            bool tall = false, shortOne = false;
            if (look == H) {
                tall = shortOne = true;
                j->counter = 0;
            } else if (look < H) {
                tall = true;
                j->counter += L;
            } else {
                shortOne = true;
                j->counter -= H;
            }
            readMask = maskIsTall ? tall : shortOne;
            readData = maskIsTall ? shortOne : tall;
        }
        readMask = readMask && maskLeft;
        readData = readData && dataLeft;
        if (!readMask && !readData) {
            readMask = maskLeft;
            readData = dataLeft;
        }
        if (readMask) {
            j->planMask = 1;
            j->want[0] = j->maskSrcRowBytes;
        }
        if (readData) {
            j->planData = 1;
            for (int i = 1; i < j->nsrc; ++i) j->want[i] = j->dataSrcRowBytes;
        }
        return true;
    }
    // InterleaveType 2: one source, the mask rows before their data row.
    if (j->maskTaller) {
        j->planMask = std::min(j->ratio, j->mh - j->maskDone);
        j->planData = dataLeft ? 1 : 0;
    } else {
        j->planMask = (j->dataDone % j->ratio == 0 && maskLeft) ? 1 : 0;
        j->planData = dataLeft ? 1 : 0;
    }
    j->want[0] = j->planMask * j->maskSrcRowBytes + j->planData * j->dataSrcRowBytes;
    return true;
}

// Rows from strings outside the visible part are passed over unread: reading
// them has no effect, and a short string used again and again can make an
// image of any size. Rows of every unit must take the same bytes.
void skipUnseenRows(ImageJob* j) {
    if (!j->cropped || (j->type == 3 && j->interleave != 1)) return;
    for (int i = 0; i < j->nsrc; ++i)
        if (j->src[i].kind != SRC_STRING) return;
    int32_t to = j->dataDone;
    if (j->dataDone < j->rowStart)
        to = j->rowStart;
    else if (j->dataDone >= j->rowEnd)
        to = std::max(j->dataDone, j->dh);
    if (to == j->dataDone) return;
    const int64_t n = int64_t(to) - j->dataDone;
    for (int i = 0; i < j->nsrc; ++i) {
        ImgSource& s = j->src[i];
        const int64_t len = vmStr(s.obj)->h.length;
        if (len > 0) s.pos = (s.pos + (n % len) * (j->dataSrcRowBytes % len)) % len;
    }
    j->dataDone = to;
    if (j->type == 3) j->maskDone = int32_t(std::min<int64_t>(j->mh, j->maskDone + n));
}

// Source bytes read between two polls of the host.
constexpr int64_t kPollWork = int64_t(1) << 16;

// Worker mode for images wide and tall enough when the context has several
// image slots; stencils stay inline. Without memory for the slots the rows
// are delivered inline.
void startWorkers(VmContext* ctx, ImageJob* j) {
    int minColumns = 0, minRows = 0;
    parImageThresholds(&minColumns, &minRows);
    const int n = osWorkerCount(ctx);
    if (j->stencil || n <= 1 || j->colEnd - j->colStart < minColumns || j->rowEnd - j->rowStart < minRows) return;
    j->slots = n;
    j->slotDataBytes = (j->dataRowBytes + 15) & ~int64_t(15);
    j->slotBytes = j->slotDataBytes + ((j->maskRowBytes + 15) & ~int64_t(15));
    j->slotRows = static_cast<uint8_t*>(memAlloc(ctx, size_t(j->slotBytes * n)));
    j->slotRec = static_cast<ImageRecord*>(memAllocZero(ctx, sizeof(ImageRecord) * size_t(n)));
    j->slotColour = static_cast<ColourRecord*>(memAllocZero(ctx, sizeof(ColourRecord) * size_t(n)));
    if (!j->slotRows || !j->slotRec || !j->slotColour) return;
    // The sinks count this image's blocks from 0.
    parResetDeviceCounters(devHead(ctx));
    parImageWorkerClear(ctx);
    ctx->workers->imageFlags |= 1u;
    j->sequence = 0;
    j->workerError = 0;
    j->workers = true;
}

// Copies the delivery into a free slot and hands it to the chain: 0 or an error
// (a slot's failure included).
int deliverToSlot(VmContext* ctx, ImageJob* j) {
    const ImageRecord& r = j->rec;
    if (const int e = parImageWorkerError(ctx)) return e;
    int slot = -1;
    if (osWaitEvents(ctx, 0, &slot, nullptr) != 0 || slot < 0 || slot >= j->slots) return E_unregistered;
    if (const int e = parImageWorkerError(ctx)) return e;
    ImageRecord& s = j->slotRec[slot];
    s = r;
    uint8_t* base = j->slotRows + j->slotBytes * slot;
    if (r.data && r.rowBytes > 0) {
        std::memcpy(base, r.data, size_t(r.rowBytes));
        s.data = base;
    }
    if (r.maskData && r.maskRowBytes > 0) {
        std::memcpy(base + j->slotDataBytes, r.maskData, size_t(r.maskRowBytes));
        s.maskData = base + j->slotDataBytes;
    }
    if (r.colour) {
        j->slotColour[slot] = *r.colour;
        s.colour = &j->slotColour[slot];
    }
    s.workerIndex = slot;
    s.handoff = 0;
    s.owner = ctx;
    s.receiver = nullptr;
    s.sink = nullptr;
    s.sequence = j->sequence++;
    return devImageData(ctx, &s);
}

// Delivers the rows of the unit read: 0, 2, or an error.
int deliver(VmContext* ctx, ImageJob* j) {
    ImageRecord& r = j->rec;
    const int deliveries = std::max(1, j->planMask);
    while (j->sub < deliveries) {
        const int k = j->sub;
        const bool readData = k == 0 && j->planData;
        const bool readMask = k < j->planMask || (k == 0 && j->hasKey && readData) ||
                              (k == 0 && j->type == 3 && j->interleave == 1 && readData);
        // Rows outside the visible part are read but not delivered.
        const bool data = readData && j->dataDone >= j->rowStart && j->dataDone < j->rowEnd;
        const int32_t maskNumber = j->hasKey ? j->dataDone : j->maskDone;
        const bool mask = readMask && (!j->cropped || (maskNumber >= j->rowStart && maskNumber < j->rowEnd));
        r.hasData = data;
        r.hasMask = mask;
        const int64_t pixelBytes = j->stencil ? 0 : int64_t(j->ncomp) * (j->bpc > 8 ? 2 : 1);
        const int32_t cols = j->colEnd - j->colStart;
        r.data = data ? j->dataRow + (j->stencil ? j->colStart / 8 : j->colStart * pixelBytes) : nullptr;
        r.rowBytes = data ? int32_t(j->stencil ? (int64_t(cols) + 7) / 8 : cols * pixelBytes) : 0;
        r.firstRow = (data ? j->dataDone : maskNumber) - (j->cropped ? j->rowStart : 0);
        r.rowCount = data ? 1 : 0;
        const int64_t maskOffset = (j->hasKey || j->interleave == 1 ? 0 : int64_t(k) * j->maskStride) +
                                   (j->cropped ? j->colStart / 8 : 0);
        r.maskData = mask ? j->maskRows + maskOffset : nullptr;
        r.maskRowBytes = mask ? int32_t(j->cropped ? (int64_t(cols) + 7) / 8 : j->maskRowBytes) : 0;
        r.maskRow = mask ? maskNumber - (j->cropped ? j->rowStart : 0) : 0;
        ++j->sub;
        if (readData) ++j->dataDone;
        if (readMask && !j->hasKey) ++j->maskDone;
        if (j->deliver && (data || mask)) {
            const int e = j->workers ? deliverToSlot(ctx, j) : devImageData(ctx, &r);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e && e != VM_NOTHANDLED) return e;
        }
    }
    return 0;
}

// Turns the bytes read into the unit's rows.
void buildRows(ImageJob* j) {
    if (j->stencil) {
        stencilRow(j->packed[0], j->dataRow, j->dw, j->paintOnes);
        return;
    }
    if (j->type == 3 && j->interleave == 2) {
        for (int k = 0; k < j->planMask; ++k)
            stencilRow(j->packed[0] + k * j->maskSrcRowBytes, j->maskRows + k * j->maskStride, j->mw, j->maskPaintOnes);
        if (j->planData && j->planMask)
            std::memmove(j->packed[0], j->packed[0] + j->planMask * j->maskSrcRowBytes, size_t(j->dataSrcRowBytes));
    } else if (j->type == 3 && j->interleave == 3 && j->planMask) {
        stencilRow(j->packed[0], j->maskRows, j->mw, j->maskPaintOnes);
    }
    if (j->planData) {
        // The mask sample is read before wide samples are widened over it.
        if (j->type == 3 && j->interleave == 1) interleavedMask(j);
        unpackData(j);
        if (j->hasKey) imageColourKeyMask(j);
    }
}

// Decoding filters held only by this image whose chain needs its end of data
// read out (ASCIIHexDecode before any string or procedure source) are read to
// their end, so that the input below goes on after the image's data; the
// first source already at its end stops the draining.
void drainFilterSources(VmContext* ctx, ImageJob* j) {
    const VmValue current = currentFile(ctx);
    for (int i = 0; i < j->nsrc; ++i) {
        const ImgSource& src = j->src[i];
        if (src.kind != SRC_FILE || !vmIsType(src.obj, VT_FILE) || vmObj(src.obj)->refs != 1) continue;
        VmFile* f = vmFileOf(src.obj);
        if (!f->stream || !fileChainNeedsDrain(ctx, f)) continue;
        if (fileAtEnd(f)) break;
        int links = 0;
        for (VmFile* c = f; c && c->stream && links < 1000; ++links) {
            if (vmVal(c) == current) {
                vmSetHostState(ctx, 5);
                break;
            }
            c = vmIsType(c->stream->linked, VT_FILE) ? vmFileOf(c->stream->linked) : nullptr;
        }
        FileStream* s = f->stream;
        for (;;) {
            s->cur += s->avail;
            s->avail = 0;
            if (fileFillBuffer(ctx, f) < 1) break;
        }
        s->flags &= ~(FS_EOD | FS_ERROR);
    }
}

int finish(VmContext* ctx, ImageJob* j) {
    drainWorkers(ctx, j);
    int e = j->workerError;
    j->workerError = 0;
    if (j->begun) {
        j->begun = false;
        const int end = devImageEnd(ctx);
        if (!e && end != VM_NOTHANDLED) e = end;
    }
    drainFilterSources(ctx, j);
    if (j->owe14004) {
        j->owe14004 = false;
        const int c = devControl(ctx, 0x14004, nullptr, 0);
        if (!e && c && c != VM_NOTHANDLED) e = c;
    }
    if (j->gsaved) {
        j->gsaved = false;
        const int g = gsRestore(ctx);
        if (!e && g && g != VM_NOTHANDLED) e = g;
    }
    return e;
}

// Whether any of the image is left once the clip has cropped it.
bool visiblePart(const ImageJob* j) { return !j->cropped || (j->colEnd > j->colStart && j->rowEnd > j->rowStart); }

VmValue imageStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    ImageJob* j = vmFrameDataAs<ImageFrame>(f)->job;
    for (;;) {
        switch (j->state) {
        case ST_START:
            if (!j->prepared && j->hasColour && !j->shortcut) {
                // The chain sees the image's colour and the transfer tables are sampled first.
                j->prepared = true;
                const int e = colourPreparePaint(ctx, j->decode, 0, VM_NULL, &j->colour);
                if (e == VM_PUSHED) return VM_PUSHED;
                if (e) return VmValue(e);
            }
            if (j->shortcut) {
                devControl(ctx, 0x10803, nullptr, 0);
                j->rec.maskNotice = 1;
                j->state = ST_SC_GSAVED;
                const int e = gsSave(ctx);
                if (e != VM_NOTHANDLED && e != 0 && e != VM_PUSHED) return VmValue(e);
                j->gsaved = true;
                if (e == VM_PUSHED) return VM_PUSHED;
                continue;
            }
            j->state = ST_BEGIN;
            continue;
        case ST_SC_GSAVED: {
            int32_t block[3] = {-1, 0, 0};
            const int c = devControl(ctx, 0x14003, block, 12);
            if (c && c != VM_NOTHANDLED) return VmValue(c);
            j->owe14004 = true;
            GsState* gs = gsCurrent(ctx);
            if (int e = devSetColourSpace(ctx, j->colour.space, j->colour.family)) return VmValue(e);
            if (j->colour.family & FAM_SEPARATION) colourSetSeparationName(ctx, &gs->colour);
            if (j->colour.family & FAM_DEVICEN)
                if (int e = colourSetupColorants(ctx, &gs->colour)) return VmValue(e);
            j->state = ST_SC_FILL;
            const int e = shortcutColour(ctx, j, j->first);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e) return VmValue(e);
            continue;
        }
        case ST_SC_FILL: {
            j->state = ST_SC_COLOUR2;
            const int e = devFill(ctx, j->outline, 0);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e && e != VM_NOTHANDLED) return VmValue(e);
            continue;
        }
        case ST_SC_COLOUR2: {
            j->state = ST_BEGIN;
            const int e = shortcutColour(ctx, j, j->second);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e) return VmValue(e);
            continue;
        }
        case ST_BEGIN: {
            j->state = ST_PLAN;
            j->deliver = false;
            // An image the clip hides entirely reaches no device; its sources are still read.
            if (((j->dw > 0 && j->dh > 0) || (j->mw > 0 && j->mh > 0)) && visiblePart(j)) {
                if (!j->rec.paintsNothing) {
                    j->rec.declined = 0;
                    // Under overprint simulation the devices see the image's colour first.
                    if (j->rec.colour && upBool(ctx, UPB_SimulateOverprint) &&
                        !(j->rec.colour->family & FAM_OVERPRINT_CHANNELS)) {
                        struct {
                            ColourRecord colour;
                            uint64_t zero;
                        } notice{*j->rec.colour, 0};
                        notice.colour.tableBorrowed = 1;  // the devices must not free the image's tables
                        const int c = devControl(ctx, 0x10A0F, &notice, sizeof notice);
                        if (c && c != VM_NOTHANDLED) return VmValue(c);
                        // Told once: the converters below do not tell it again.
                        j->rec.colour->family |= FAM_OVERPRINT_CHANNELS;
                    }
                    const int e = devImageBegin(ctx, &j->rec);
                    if (e == VM_PUSHED) {
                        // A converter runs procedures first; it says when it is done.
                        j->state = ST_BEGUN;
                        return VM_PUSHED;
                    }
                    // A device that found nothing to paint marks the record and leaves.
                    if (e == 0 && !j->rec.declined && !j->rec.paintsNothing) {
                        j->begun = true;
                        j->deliver = true;
                        startWorkers(ctx, j);
                    } else if (e != 0 && e != VM_NOTHANDLED) {
                        return VmValue(e);
                    }
                }
            }
            continue;
        }
        case ST_BEGUN:
            // No device below took the image: the converters have left and nothing is delivered.
            j->state = ST_PLAN;
            if (!j->rec.declined && !j->rec.paintsNothing) {
                j->begun = true;
                j->deliver = true;
                startWorkers(ctx, j);
            }
            continue;
        case ST_PLAN:
            skipUnseenRows(j);
            if (!plan(j)) {
                j->state = ST_END;
                continue;
            }
            j->state = ST_READ;
            continue;
        case ST_READ: {
            for (int i = 0; i < j->nsrc; ++i) {
                if (j->have[i] >= j->want[i]) continue;
                VmValue run = 0;
                const int r = fill(ctx, j, i, &run);
                if (run) return run;
                if (r == RD_END) {
                    j->state = ST_END;
                    break;
                }
                if (r) return VmValue(r);
            }
            if (j->state == ST_END) continue;
            if (GfxGlobals* g = gfxGlobals(ctx)) ++g->imageRowsRead;
            {
                // A long image can be interrupted by the host.
                const int64_t before = j->work;
                for (int i = 0; i < j->nsrc; ++i) j->work += j->want[i];
                if (before / kPollWork != j->work / kPollWork)
                    if (const int e = vmPollInterrupt(ctx)) return VmValue(e);
            }
            buildRows(j);
            j->state = ST_DELIVER;
            continue;
        }
        case ST_DELIVER: {
            const int e = deliver(ctx, j);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e) return VmValue(e);
            j->state = ST_PLAN;
            continue;
        }
        case ST_END: {
            j->state = ST_DONE;
            const int e = finish(ctx, j);
            return VmValue(e);
        }
        default: return 0;
        }
    }
}

int imageCleanup(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<ImageFrame>(f);
    if (code == 2) {
        // A restore may leave the image only when no data source is younger than the save.
        if (const ImageJob* j = d->job)
            for (int i = 0; i < j->nsrc; ++i)
                if (!vmPredatesSave(f->ctx, j->src[i].obj)) return 0;
        return 1;
    }
    if (d->job) {
        if (code == 0) finish(f->ctx, d->job);
        releaseJob(f->ctx, d->job);
        d->job = nullptr;
    }
    return 1;
}

// --- Set-up --------------------------------------------------------------------------------------

struct Params {
    int32_t width = 0, height = 0, bpc = 0;
    float matrix[6] = {1, 0, 0, 1, 0, 0};
    bool multi = false, interpolate = false;
};

int readNumberEntry(VmContext* ctx, VmDict* d, int sn, int32_t* out, bool required, bool* present) {
    const VmValue v = dictGetSysName(ctx, d, sn);
    *present = v != VM_EMPTY;
    if (!*present) return required ? E_typecheck : 0;
    if (!vmIsNumber(v) || !objGetIntRounded(v, out)) return E_typecheck;
    return 0;
}

int readBoolEntry(VmContext* ctx, VmDict* d, int sn, bool* out) {
    const VmValue v = dictGetSysName(ctx, d, sn);
    if (v == VM_EMPTY) return 0;
    if (!vmIsBool(v)) return E_typecheck;
    *out = vmLiteral(v) == VM_TRUE;
    return 0;
}

int checkSource(VmValue v) {
    if (vmIsType(v, VT_STRING) || vmIsType(v, VT_FILE)) return 0;
    if (vmIsType(v, VT_ARRAY) && objIsProcedure(v)) return 0;
    return E_typecheck;
}

int addSource(ImageJob* j, VmValue v) {
    if (int e = checkSource(v)) return e;
    ImgSource& s = j->src[j->nsrc++];
    s = ImgSource{};
    objAddRef(v);
    s.obj = v;
    s.chunk = VM_NULL;
    s.kind = vmIsType(v, VT_STRING) ? SRC_STRING : vmIsType(v, VT_FILE) ? SRC_FILE : SRC_PROC;
    return 0;
}

int readDecode(VmValue v, float* out, int n) {
    if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
    if (vmArr(v)->h.length != n) return E_rangecheck;
    for (int i = 0; i < n; ++i)
        if (!objGetFloat(objArrayGet(vmArr(v), i), &out[i])) return E_typecheck;
    return 0;
}

// Builds the sample tables, the Decode table and the invert flag.
int setupDecode(VmContext* ctx, ImageJob* j, const float* dec, bool given) {
    const int n = j->ncomp;
    const int maxv = (1 << j->bpc) - 1;
    float d[2 * kMaxComponents];
    if (given) {
        std::memcpy(d, dec, sizeof(float) * size_t(2 * n));
    } else {
        for (int c = 0; c < n; ++c) {
            d[2 * c] = 0;
            d[2 * c + 1] = j->indexed ? float(maxv) : 1;
        }
        if (!j->indexed && (j->colour.family & 0xFF) == FAM_CIEABC && j->pdf) {
            const VmValue dict = colourGetCIEDict(ctx, j->colour.space, int32_t(j->colour.family));
            if (CieSpace* s = vmIsType(dict, VT_DICT) ? cieSpaceOf(dict) : nullptr)
                for (int c = 0; c < 3 && c < n; ++c) {
                    d[2 * c] = s->rangeABC[c].min;
                    d[2 * c + 1] = s->rangeABC[c].max;
                }
        }
    }
    // A CIE-based space without a Decode spreads the samples over its Range:
    // a given [0 1] (or [1 0]) is the identity only for the device spaces.
    const bool ranged = given && !j->indexed && (j->colour.family & FAM_CIE);
    bool identity = !ranged, inverse = !ranged;
    for (int c = 0; c < n; ++c) {
        identity = identity && d[2 * c] == 0 && d[2 * c + 1] == 1;
        inverse = inverse && d[2 * c] == 1 && d[2 * c + 1] == 0;
    }
    // ImageType 4 compares raw samples with its key, and InterleaveType 1
    // takes its mask from them: an inverse Decode stays a table.
    if (j->type == 4 || (j->type == 3 && j->interleave == 1)) inverse = false;
    j->invertData = inverse;
    if (!identity && !inverse) {
        j->decode = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(2 * n)));
        if (!j->decode) return E_VMerror;
        const float scale = j->indexed ? (j->bpc <= 8 ? 255.0f / float(maxv) : j->bpc == 12 ? 65535.0f / 4095 : 1.0f) : 1.0f;
        for (int c = 0; c < n; ++c) {
            j->decode[2 * c] = d[2 * c];
            j->decode[2 * c + 1] = (d[2 * c + 1] - d[2 * c]) * scale;
        }
    }
    j->rec.decode = j->decode;
    if (j->bpc <= 8) {
        for (int v = 0; v <= maxv; ++v) {
            int w = j->invertData ? maxv - v : v;
            if (!j->indexed) w = j->bpc == 1 ? w * 255 : j->bpc == 2 ? w * 85 : j->bpc == 4 ? w * 17 : w;
            j->lut8[v] = uint8_t(w);
        }
        uint8_t* t = j->expansion;
        if (j->bpc == 1)
            for (int b = 0; b < 16; ++b)
                for (int i = 0; i < 4; ++i) t[4 * b + i] = j->lut8[(b >> (3 - i)) & 1];
        else if (j->bpc == 2)
            for (int b = 0; b < 256; ++b)
                for (int i = 0; i < 4; ++i) t[4 * b + i] = j->lut8[(b >> (6 - 2 * i)) & 3];
        else if (j->bpc == 4)
            for (int b = 0; b < 256; ++b) {
                t[2 * b] = j->lut8[b >> 4];
                t[2 * b + 1] = j->lut8[b & 15];
            }
    } else if (j->bpc == 12) {
        j->lut16 = static_cast<uint16_t*>(memAlloc(ctx, sizeof(uint16_t) * 4096));
        if (!j->lut16) return E_VMerror;
        for (int v = 0; v < 4096; ++v) {
            const int w = j->invertData ? 4095 - v : v;
            j->lut16[v] = j->indexed ? uint16_t(w) : uint16_t(std::floor(w * 65535.0 / 4095.0 + 0.5));
        }
    }
    // Folded into the tables: only 8 and 16-bit rows are inverted as they come.
    if (j->bpc != 8 && j->bpc != 16) j->invertData = false;
    return 0;
}

// Colour key values widened like the samples: false drops the key.
bool setupColourKey(VmContext* ctx, ImageJob* j, VmValue arr, int* error) {
    const int n = j->ncomp;
    const int len = vmArr(arr)->h.length;
    if (len != n && len != 2 * n) {
        *error = E_rangecheck;
        return false;
    }
    const int maxv = (1 << j->bpc) - 1;
    auto widen = [&](int64_t v) -> int64_t {
        if (j->indexed || j->bpc == 8 || j->bpc == 16) return v;
        if (j->bpc == 12) return int64_t(std::floor(double(v) * 65535.0 / 4095.0 + 0.5));
        return j->bpc == 1 ? v * 255 : j->bpc == 2 ? v * 85 : v * 17;
    };
    j->keyRanges = len == 2 * n;
    for (int c = 0; c < n; ++c) {
        int32_t a, b;
        if (!objGetIntRounded(objArrayGet(vmArr(arr), j->keyRanges ? 2 * c : c), &a) ||
            (j->keyRanges && !objGetIntRounded(objArrayGet(vmArr(arr), 2 * c + 1), &b))) {
            *error = E_typecheck;
            return false;
        }
        if (!vmIsNumber(objArrayGet(vmArr(arr), j->keyRanges ? 2 * c : c))) {
            *error = E_typecheck;
            return false;
        }
        if (!j->keyRanges) {
            if (a < 0 || a > maxv) return false;
            j->key[c] = int32_t(widen(a));
            j->keyRange[c] = 0;
        } else {
            if ((a < 0 && b < 0) || (a > maxv && b > maxv)) return false;
            int64_t lo = std::max(0, std::min(a, b)), hi = std::min(maxv, std::max(a, b));
            j->key[c] = int32_t(widen(lo));
            j->keyRange[c] = int32_t(widen(hi) - widen(lo));
        }
    }
    (void)ctx;
    j->hasKey = true;
    return true;
}

int computeMatrix(VmContext* ctx, ImageJob* j, const float* imageMatrix) {
    float inv[6];
    if (!gsMatrixInvert(inv, imageMatrix)) return E_undefinedresult;
    float m[6];
    gsMatrixMultiply(m, inv, gsCurrent(ctx)->sp.dm);
    const int32_t w = j->dw > 0 ? j->dw : j->mw, h = j->dh > 0 ? j->dh : j->mh;
    auto snap = [](float& s, int32_t extent) {
        if (extent <= 0) return;
        const double e = std::fabs(double(s) * extent);
        const double up = std::ceil(e);
        if (up - e > 0 && up - e <= 0.05) s = float((s < 0 ? -up : up) / extent);
    };
    uint8_t cls = 0;
    if (m[1] == 0 && m[2] == 0) {
        cls = 1;
        snap(m[0], w);
        snap(m[3], h);
    } else if (m[0] == 0 && m[3] == 0) {
        cls = 2;
        snap(m[1], w);
        snap(m[2], h);
    }
    j->rec.orientation = cls;
    std::memcpy(j->rec.matrix, m, sizeof m);
    const VmValue p = pathNewTransformedRect(ctx, m, 0, 0, float(w), float(h));
    if (vmIsCode(p)) return int(p);
    j->outline = pathOf(p);
    j->rec.outline = j->outline;
    return 0;
}

int allocRows(VmContext* ctx, ImageJob* j) {
    const int it1 = j->type == 3 && j->interleave == 1;
    const int cps = j->multi ? 1 : j->ncomp + it1;
    if (j->stencil) {
        j->dataSrcRowBytes = (int64_t(j->dw) + 7) / 8;
        j->dataRowBytes = j->dataSrcRowBytes;
    } else {
        j->dataSrcRowBytes = (int64_t(j->dw) * cps * j->bpc + 7) / 8;
        j->dataRowBytes = int64_t(j->dw) * j->ncomp * (j->bpc > 8 ? 2 : 1);
    }
    j->maskSrcRowBytes = (int64_t(j->mw) + 7) / 8;
    j->maskRowBytes = j->type == 3 ? j->maskSrcRowBytes : (int64_t(j->dw) + 7) / 8;
    if (j->dataRowBytes > kMaxRowBytes || j->dataSrcRowBytes > kMaxRowBytes || j->maskRowBytes > kMaxRowBytes)
        return E_limitcheck;
    const int maskRows = j->type == 3 && j->interleave == 2 && j->maskTaller ? j->ratio : 1;
    if (int64_t(maskRows) * j->maskSrcRowBytes > kMaxRowBytes) return E_limitcheck;
    j->dataRow = static_cast<uint8_t*>(memAllocZero(ctx, size_t(j->dataRowBytes + 8)));
    // The mask rows of a data row and one spare, each rounded up to 4 bytes.
    j->maskStride = (j->maskRowBytes + 3) & ~int64_t(3);
    j->maskRows = static_cast<uint8_t*>(memAllocZero(ctx, size_t((maskRows + 1) * j->maskStride + 8)));
    if (!j->dataRow || !j->maskRows) return E_VMerror;
    if ((j->multi || it1) && !j->stencil && j->bpc <= 8) {
        // Several sources: a planar row per component; InterleaveType 1: one
        // row of every sample, the mask's among them, before they are moved
        // together (wide samples are widened where they were read instead).
        j->planarBytes = (int64_t(j->dw) + 7) & ~int64_t(7);
        const int64_t rows = j->multi ? j->ncomp : j->ncomp + 1;
        if (j->planarBytes * rows > kMaxRowBytes) return E_limitcheck;
        j->planar = static_cast<uint8_t*>(memAllocZero(ctx, size_t(j->planarBytes * rows + 8)));
        if (!j->planar) return E_VMerror;
    }
    for (int i = 0; i < j->nsrc; ++i) {
        int64_t bytes = j->dataSrcRowBytes;
        if (j->type == 3 && j->interleave == 3 && i == 0) bytes = j->maskSrcRowBytes;
        if (j->type == 3 && j->interleave == 2) bytes = int64_t(maskRows) * j->maskSrcRowBytes + j->dataSrcRowBytes;
        j->packedBytes[i] = bytes;
        // Wide samples are widened in place: room for their 16-bit values.
        int64_t room = bytes;
        if (j->bpc > 8 && !j->stencil && i >= j->firstData) {
            const int64_t samples = int64_t(j->dw) * (j->multi ? 1 : it1 ? j->ncomp + 1 : j->ncomp);
            room = std::max(room, 2 * samples);
        }
        j->packed[i] = static_cast<uint8_t*>(memAllocZero(ctx, size_t(room + 8)));
        if (!j->packed[i]) return E_VMerror;
    }
    return 0;
}

int readParams(VmContext* ctx, VmDict* d, Params* p, bool pdf) {
    bool present;
    if (int e = readNumberEntry(ctx, d, SN_Width, &p->width, true, &present)) return e;
    if (int e = readNumberEntry(ctx, d, SN_Height, &p->height, true, &present)) return e;
    if (int e = readNumberEntry(ctx, d, SN_BitsPerComponent, &p->bpc, !pdf, &present)) return e;
    if (!present) p->bpc = 1;
    if (pdf) {
        gsMatrixSet(p->matrix, float(p->width), 0, 0, -float(p->height), 0, float(p->height));
    } else {
        const VmValue m = dictGetSysName(ctx, d, SN_ImageMatrix);
        if (!objArrayToFloats(m, p->matrix, 6)) return E_typecheck;
    }
    if (int e = readBoolEntry(ctx, d, SN_MultipleDataSources, &p->multi)) return e;
    return readBoolEntry(ctx, d, SN_Interpolate, &p->interpolate);
}

// The part of the image the clip leaves visible (devices that take cropped images).
void cropToClip(VmContext* ctx, ImageJob* j) {
    if (j->type == 3 && (j->mw != j->dw || j->mh != j->dh)) return;
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) return;
    const VmValue whole = shapeFromPath(ctx, j->outline, 0, kScanNoClip);
    if (vmIsCode(whole)) return;
    const VmValue vis = shapeIntersect(ctx, shapeOf(whole), shapeOf(clip), 0);
    objRelease(ctx, whole);
    if (vmIsCode(vis)) return;
    ShapeObj* v = shapeOf(vis);
    const int32_t w = j->colEnd, h = j->rowEnd;
    if (shapeIsEmpty(v)) {
        j->colEnd = j->rowEnd = 0;
    } else {
        float inv[6];
        if (gsMatrixInvert(inv, j->rec.matrix)) {
            float x0 = float(v->xmin), y0 = float(v->ymin), x1 = float(v->xmax), y1 = float(v->ymax);
            gsMatrixTransformBBox(inv, &x0, &y0, &x1, &y1);
            const int margin = (j->rec.interpolate[0] || j->rec.interpolate[1]) ? 2 : 1;
            // Sample positions far outside the image (a near-singular matrix) are held
            // to the image's own range before they become integers.
            auto sample = [](float v, int32_t limit) {
                if (!(v > -1.0f)) return -1;  // NaN too
                return v < float(limit) + 1.0f ? int32_t(v) : limit + 1;
            };
            j->colStart = std::max(0, sample(std::floor(x0), w) - margin);
            j->rowStart = std::max(0, sample(std::floor(y0), h) - margin);
            j->colEnd = std::min(w, margin + sample(std::ceil(x1), w));
            j->rowEnd = std::min(h, margin + sample(std::ceil(y1), h));
            if (j->stencil || j->hasKey || j->type == 3) j->colStart &= ~7;
            if (j->colEnd < j->colStart) j->colEnd = j->colStart;
            if (j->rowEnd < j->rowStart) j->rowEnd = j->rowStart;
        }
    }
    objRelease(ctx, vis);
    j->cropped = true;
    float* m = j->rec.matrix;
    m[4] += float(j->colStart) * m[0] + float(j->rowStart) * m[2];
    m[5] += float(j->colStart) * m[1] + float(j->rowStart) * m[3];
}

bool validBpc(int b) { return b == 1 || b == 2 || b == 4 || b == 8 || b == 12 || b == 16; }

}  // namespace

namespace {

// A 1-bit image the devices may take as gray ink: DeviceGray, a Separation or
// one-colorant DeviceN of "Black", or an Indexed space of high value 1 over one of these.
bool oneBitGrayLike(VmContext* ctx, const ColourRecord& c) {
    const uint32_t f = c.family;
    if (f & FAM_INDEXED) {
        VmValue space = c.space;
        if ((f & FAM_PATTERN) && vmIsType(space, VT_ARRAY) && vmObj(space)->length > 1) space = objArrayGet(vmArr(space), 1);
        int32_t hival = -1;
        if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length < 3 ||
            !objGetIntRounded(objArrayGet(vmArr(space), 2), &hival) || hival != 1)
            return false;
    }
    auto isBlack = [&](VmValue n) { return vmIsName(vmLiteral(n)) && nameSystemIndex(ctx, vmLiteral(n)) == SN_Black; };
    if (f & FAM_SEPARATION) return isBlack(c.colorantName);
    if (f & FAM_DEVICEN) return c.colorantCount == 1 && c.names && isBlack(c.names[0]);
    return (f & 0xFF) == FAM_GRAY && !(f & FAM_CIE);
}

}  // namespace

int imageSetup(VmContext* ctx, int variant, VmValue pdfDict, ColourRecord* colour, int callerSoftMask) {
    GsState* gs = gsCurrent(ctx);
    const bool pdf = pdfDict != VM_NULL && pdfDict != 0;
    if (!pdf && !vmHas(ctx, 1)) return E_stackunderflow;
    auto* j = static_cast<ImageJob*>(memAllocZero(ctx, sizeof(ImageJob)));
    if (!j) return E_VMerror;
    j->held = VM_NULL;
    j->pdf = pdf;
    j->type = 1;
    int pops = 0;
    int e = 0;
    float decode[2 * kMaxComponents + 2];
    bool decodeGiven = false;
    float imageMatrix[6];
    VmValue keyArray = 0;
    const VmValue top = pdf ? pdfDict : vmArg(ctx, 0);
    const bool dictForm = pdf || (variant != 2 && vmIsType(top, VT_DICT));
    bool maskDecodeInverted = false;
    auto fail = [&](int code) {
        releaseJob(ctx, j);
        return code;
    };
    auto setDeviceColour = [&](int n) {
        std::memset(&j->colour, 0, sizeof j->colour);
        j->colour.space = nameSystem(ctx, n == 1 ? SN_DeviceGray : n == 3 ? SN_DeviceRGB : SN_DeviceCMYK);
        j->colour.family = uint32_t(n);
        j->colour.profileIndex = -1;
        j->colour.colorantName = j->colour.pattern = j->colour.attributes = VM_NULL;
        j->hasColour = true;
    };
    if (!dictForm) {
        // Operand forms.
        int ncomp = 1;
        bool multi = false;
        int first = 0;  // depth of the width operand
        if (variant == 2) {
            if (!vmHas(ctx, 7)) return fail(E_stackunderflow);
            if (!vmIsInt(vmArg(ctx, 0))) return fail(E_typecheck);
            ncomp = vmIntOf(vmArg(ctx, 0));
            if (ncomp != 1 && ncomp != 3 && ncomp != 4) return fail(E_rangecheck);
            if (!vmIsBool(vmArg(ctx, 1))) return fail(E_typecheck);
            multi = vmLiteral(vmArg(ctx, 1)) == VM_TRUE;
            const int sources = multi ? ncomp : 1;
            pops = sources + 6;
            if (!vmHas(ctx, pops)) return fail(E_stackunderflow);
            first = pops - 1;
            for (int s = 0; s < sources; ++s)
                if (int er = addSource(j, vmArg(ctx, 1 + sources - s))) return fail(er);
        } else {
            pops = 5;
            if (!vmHas(ctx, 5)) return fail(E_stackunderflow);
            first = 4;
            if (int er = addSource(j, vmArg(ctx, 0))) return fail(er);
        }
        int32_t w, h, b = 1;
        if (!vmIsNumber(vmArg(ctx, first)) || !objGetIntRounded(vmArg(ctx, first), &w)) return fail(E_typecheck);
        if (!vmIsNumber(vmArg(ctx, first - 1)) || !objGetIntRounded(vmArg(ctx, first - 1), &h)) return fail(E_typecheck);
        if (variant == 1) {
            if (!vmIsBool(vmArg(ctx, first - 2))) return fail(E_typecheck);
            j->paintOnes = vmLiteral(vmArg(ctx, first - 2)) == VM_TRUE;
            j->stencil = true;
        } else if (!vmIsNumber(vmArg(ctx, first - 2)) || !objGetIntRounded(vmArg(ctx, first - 2), &b)) {
            return fail(E_typecheck);
        }
        if (!objArrayToFloats(vmArg(ctx, first - 3), imageMatrix, 6)) return fail(E_typecheck);
        j->dw = w;
        j->dh = h;
        j->bpc = b;
        j->multi = multi;
        j->ncomp = ncomp;
        if (!j->stencil) setDeviceColour(ncomp);
    } else {
        VmDict* d = vmDictOf(top);
        if (!(vmAccessOf(top) & A_READ)) return fail(E_invalidaccess);
        if (!pdf) pops = 1;
        bool isMask = variant == 1;
        if (pdf) {
            bool m = false;
            if (int er = readBoolEntry(ctx, d, SN_ImageMask, &m)) return fail(er);
            isMask = m;
            const VmValue intent = dictGetSysName(ctx, d, SN_Intent);
            j->rec.intent = vmIsName(vmLiteral(intent)) ? vmLiteral(intent) : gs->intent;
        } else {
            j->rec.intent = gs->intent;
        }
        j->stencil = isMask;
        if (!isMask) {
            const ColourRecord* src = colour ? colour : &gs->colour;
            if (src->family & FAM_PATTERN) return fail(E_undefined);
            if (int er = colourCopy(ctx, &j->colour, 0, src)) return fail(er);
            // Under overprint simulation the copy carries the channels it leaves.
            if (upBool(ctx, UPB_SimulateOverprint)) j->colour.family |= devOverprintChannelMask(ctx, &j->colour, 1);
            j->hasColour = true;
            j->ncomp = colourComponentCount(&j->colour);
            j->indexed = (j->colour.family & FAM_INDEXED) != 0;
        } else {
            j->ncomp = 1;
        }
        if (j->ncomp > kMaxComponents) return fail(E_limitcheck);
        // The image type.
        int32_t type = 1;
        VmValue maskDict = 0;
        if (pdf) {
            const VmValue mask = dictGetSysName(ctx, d, SN_Mask);
            const bool softMask = dictGetSysName(ctx, d, SN_SMask) != VM_EMPTY;
            if (callerSoftMask && softMask) type = 1;
            else if (vmIsType(mask, VT_ARRAY)) type = 4;
            else if (mask != VM_EMPTY && mask != VM_NULL && !isMask) type = 3;
            if (type == 4) keyArray = mask;
            if (type == 3) maskDict = vmIsType(mask, VT_PDFSTREAM) ? mask : mask;
        } else {
            const VmValue t = dictGetSysName(ctx, d, SN_ImageType);
            if (!vmIsInt(t)) return fail(E_typecheck);
            type = vmIntOf(t);
        }
        if (type == 2) return fail(E_limitcheck);
        if (type != 1 && type != 3 && type != 4) {
            if (isMask) return fail(E_typecheck);
            if (pops) vmPop(ctx, pops);
            releaseJob(ctx, j);
            return VM_PUSHED;  // an empty image
        }
        j->type = type;
        Params data, mask;
        VmDict* dataDict = d;
        VmDict* mdict = nullptr;
        if (type == 3) {
            if (pdf) {
                j->interleave = 3;
                mdict = vmIsType(maskDict, VT_DICT) ? vmDictOf(maskDict) : nullptr;
                if (!mdict) return fail(E_typecheck);
            } else {
                const VmValue it = dictGetSysName(ctx, d, SN_InterleaveType);
                if (!vmIsInt(it)) return fail(E_typecheck);
                j->interleave = vmIntOf(it);
                if (j->interleave < 1 || j->interleave > 3) return fail(E_rangecheck);
                const VmValue md = dictGetSysName(ctx, d, SN_MaskDict);
                const VmValue dd = dictGetSysName(ctx, d, SN_DataDict);
                if (!vmIsType(md, VT_DICT) || !vmIsType(dd, VT_DICT)) return fail(E_typecheck);
                mdict = vmDictOf(md);
                dataDict = vmDictOf(dd);
                for (VmDict* x : {mdict, dataDict}) {
                    const VmValue t = dictGetSysName(ctx, x, SN_ImageType);
                    if (!vmIsInt(t) || vmIntOf(t) != 1) return fail(E_typecheck);
                }
            }
            if (int er = readParams(ctx, mdict, &mask, pdf)) return fail(er);
            if (mask.multi) return fail(E_typecheck);
        }
        if (int er = readParams(ctx, dataDict, &data, pdf)) return fail(er);
        j->dw = data.width;
        j->dh = data.height;
        j->bpc = data.bpc;
        j->multi = data.multi;
        std::memcpy(imageMatrix, data.matrix, sizeof imageMatrix);
        j->rec.interpolate[0] = data.interpolate;
        if (type == 3) {
            j->mw = mask.width;
            j->mh = mask.height;
            j->rec.interpolate[1] = mask.interpolate;
            const bool dataEmpty = int64_t(j->dw) * j->dh == 0, maskEmpty = int64_t(j->mw) * j->mh == 0;
            if (dataEmpty != maskEmpty) return fail(E_rangecheck);
            if (j->multi && j->interleave != 3) return fail(E_typecheck);
            const VmValue md = dictGetSysName(ctx, mdict, SN_Decode);
            if (md != VM_EMPTY || !pdf) {
                float mdv[2];
                if (!vmIsType(md, VT_ARRAY) || vmArr(md)->h.length != 2 || !objArrayToFloats(md, mdv, 2))
                    return fail(E_typecheck);
                maskDecodeInverted = mdv[0] == 1 && mdv[1] == 0;
            }
            if (j->interleave == 1) {
                if (mask.bpc != data.bpc || j->mw != j->dw || j->mh != j->dh) return fail(E_typecheck);
            } else if (mask.bpc != 1) {
                return fail(E_typecheck);
            }
            if (j->interleave == 2 && j->mh > 0 && j->dh > 0) {
                if (j->mh >= j->dh && j->mh % j->dh == 0) {
                    j->maskTaller = true;
                    j->ratio = j->mh / j->dh;
                } else if (j->dh > j->mh && j->dh % j->mh == 0) {
                    j->maskTaller = false;
                    j->ratio = j->dh / j->mh;
                } else {
                    return fail(E_typecheck);
                }
            }
            if (j->interleave == 3) {
                const VmValue ms = dictGetSysName(ctx, mdict, SN_DataSource);
                if (ms == VM_EMPTY) return fail(E_typecheck);
                if (int er = addSource(j, ms)) return fail(er);
            }
            j->firstData = j->interleave == 3 ? 1 : 0;
            j->counter = std::max(j->mh, j->dh) - std::min(j->mh, j->dh);
        }
        if (j->stencil) {
            if (j->bpc != 1) return fail(E_typecheck);
        }
        // Data sources.
        const VmValue ds = dictGetSysName(ctx, dataDict, SN_DataSource);
        if (ds == VM_EMPTY) return fail(E_typecheck);
        const VmValue dv = dictGetSysName(ctx, dataDict, SN_Decode);
        if (j->multi) {
            const int expect = j->stencil ? 1 : j->ncomp;
            if (dv != VM_EMPTY && vmIsType(dv, VT_ARRAY) && vmArr(dv)->h.length != 2 * expect) return fail(E_rangecheck);
            if (!vmIsType(ds, VT_ARRAY) || objIsProcedure(ds) || vmArr(ds)->h.length != expect) return fail(E_typecheck);
            for (int s = 0; s < expect; ++s)
                if (int er = addSource(j, objArrayGet(vmArr(ds), s))) return fail(er);
        } else {
            if (int er = addSource(j, ds)) return fail(er);
        }
        if (j->stencil) {
            float sd[2] = {0, 1};
            if (dv != VM_EMPTY) {
                if (!vmIsType(dv, VT_ARRAY) || vmArr(dv)->h.length < 2 || !objArrayToFloats(dv, sd, -vmArr(dv)->h.length))
                    if (!(vmIsType(dv, VT_ARRAY) && vmArr(dv)->h.length >= 2 &&
                          objGetFloat(objArrayGet(vmArr(dv), 0), &sd[0]) && objGetFloat(objArrayGet(vmArr(dv), 1), &sd[1])))
                        return fail(E_typecheck);
            } else if (!pdf) {
                return fail(E_typecheck);
            }
            if (sd[0] <= 0 && sd[1] >= 1) j->paintOnes = false;
            else if (sd[0] >= 1 && sd[1] <= 0) j->paintOnes = true;
            else return fail(E_typecheck);
        } else if (dv != VM_EMPTY) {
            if (int er = readDecode(dv, decode, 2 * j->ncomp)) return fail(er);
            decodeGiven = true;
        } else if (!pdf) {
            return fail(E_typecheck);
        }
        if (type == 4 && !pdf) {
            keyArray = dictGetSysName(ctx, d, SN_MaskColor);
            if (!vmIsType(keyArray, VT_ARRAY)) return fail(E_typecheck);
        }
    }
    // Checks common to all forms.
    if (j->dw < 0 || j->dh < 0 || j->mw < 0 || j->mh < 0) return fail(E_rangecheck);
    if (!j->stencil && !validBpc(j->bpc)) return fail(E_rangecheck);
    if (!j->stencil && j->ncomp > kMaxComponents) return fail(E_limitcheck);
    if (int64_t(j->dw) * j->dh == 0 && int64_t(j->mw) * j->mh == 0) {
        if (pops) vmPop(ctx, pops);
        releaseJob(ctx, j);
        return VM_PUSHED;
    }
    if (!j->stencil && !decodeGiven && !dictForm) {
        for (int c = 0; c < j->ncomp; ++c) {
            decode[2 * c] = 0;
            decode[2 * c + 1] = 1;
        }
        decodeGiven = true;
    }
    if (keyArray) {
        e = 0;
        if (!setupColourKey(ctx, j, keyArray, &e)) {
            if (e) return fail(e);
            j->type = 1;  // an out-of-range key: painted unmasked
        }
    }
    // The 1-bit shortcut.
    const bool oneBit = !j->stencil && j->type == 1 && j->ncomp == 1 && j->bpc == 1;
    if (oneBit && !(gs->sp.paintFlags & PF_OVERPRINT) && !callerSoftMask &&
        !upBool(ctx, upBoolIndex("disable1BitImagetoImageMaskOptimization")) && upBool(ctx, upBoolIndex("FastImagemasks"))) {
        // A white (or Decode minimum) fill of the outline, then a stencil of the other samples.
        const bool identity = !decodeGiven || (decode[0] == 0 && decode[1] == 1);
        const bool inverse = decodeGiven && decode[0] == 1 && decode[1] == 0;
        const bool table = !identity && !inverse;
        j->shortcut = true;
        j->stencil = true;
        j->first = table ? decode[0] : 1.0f;
        j->second = table ? decode[1] : 0.0f;
        j->paintOnes = !identity;
    }
    if (!j->stencil) {
        if (int er = setupDecode(ctx, j, decode, decodeGiven)) return fail(er);
        if (j->type == 3) j->maskPaintOnes = maskDecodeInverted;
    }
    if (int er = computeMatrix(ctx, j, imageMatrix)) return fail(er);
    j->colStart = 0;
    j->colEnd = j->dw > 0 ? j->dw : j->mw;
    j->rowStart = 0;
    j->rowEnd = j->dh > 0 ? j->dh : j->mh;
    if (gs->devFlags & DEV_CLIP_TEST) cropToClip(ctx, j);
    if (int er = allocRows(ctx, j)) return fail(er);
    ImageRecord& r = j->rec;
    r.kind = j->stencil ? 0 : (j->type == 3 || j->hasKey) ? 2 : 1;
    r.bitsPerComponent = j->stencil ? 1 : j->bpc <= 8 ? 8 : 16;
    const bool same = j->cropped;
    r.width[0] = same && j->dw ? j->colEnd - j->colStart : j->dw;
    r.rows[0] = same && j->dh ? j->rowEnd - j->rowStart : j->dh;
    r.width[1] = j->type == 3 || j->hasKey ? (same ? j->colEnd - j->colStart : (j->type == 3 ? j->mw : j->dw)) : 0;
    r.rows[1] = j->type == 3 || j->hasKey ? (same ? j->rowEnd - j->rowStart : (j->type == 3 ? j->mh : j->dh)) : 0;
    r.colour = j->stencil ? nullptr : &j->colour;
    r.components = j->stencil ? 1 : j->ncomp;
    r.colourKey = j->hasKey ? j->key : nullptr;
    r.colourKeyRange = j->hasKey && j->keyRanges ? j->keyRange : nullptr;
    if (!r.intent) r.intent = gs->intent;
    // A stencil in a colour that changes no channel under overprint simulation
    // reads its data and delivers nothing.
    if (j->stencil && !j->shortcut && upBool(ctx, UPB_SimulateOverprint) && overprintPaintsNothing(ctx, &gs->colour) == 1)
        r.paintsNothing = 1;
    if (!j->stencil && !j->shortcut && j->bpc == 1 && j->ncomp == 1) {
        int32_t bits = 1;
        if (oneBitGrayLike(ctx, j->colour)) {
            devControl(ctx, 0x10803, &bits, sizeof bits);
            r.maskNotice = 1;
        }
    }
    VmFrame* f = vmPushFrameNamed(ctx, imageStep, imageCleanup, 0, SN_at_image, sizeof(ImageFrame));
    if (vmFrameFailed(f)) return fail(vmFrameCode(f));
    vmFrameDataAs<ImageFrame>(f)->job = j;
    if (pops) vmPop(ctx, pops);
    return VM_PUSHED;
}

int opImage(VmContext* ctx, VmOperator* op) { return imageSetup(ctx, op ? op->h.length : 0, VM_NULL, nullptr, 0); }
