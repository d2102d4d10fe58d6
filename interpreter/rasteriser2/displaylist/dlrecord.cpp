/*
 * Encodes display-list records into a DlStore and decodes them through a DlRecReader. A writer
 * opens a RecordScope, appends a 32-bit header (kind in the low byte, flags and small fields above
 * it), then the body in a fixed order, and finishes by counting the record or taking its bytes
 * back. dlRecNext reads the same fields in the same order, so a writer and its case there must
 * change together. Variable-length data lands in one buffer the reader owns or is used in place,
 * so pointers in a DlRec last only until the next read. Open, call dlRecNext until it returns
 * nonzero, then close.
 */
#include "dlrecord.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "blendpaint.h"
#include "graphics.h"
#include "screen.h"
#include "vmtypes.h"

namespace {

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8. Writers pad with it and readers size
// their reads with it, so both sides agree on where the next field starts.
inline uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// One record whole: a failed chunk takes back the chunks before it.
struct RecordScope {
    VmContext* ctx;
    DlStore* store;
    DlRecMark mark;
    // The first failure sticks: later puts do nothing, so writers can append a whole body without
    // testing each step. Writers also assign results of keep-alive calls here directly, guarded by
    // a test so that an earlier error isn't overwritten.
    int error = 0;
    // The mark is taken before the first append, so it is the store size to which an abort
    // returns.
    RecordScope(VmContext* c, DlStore* s) : ctx(c), store(s), mark(dlRecBegin(s)) {}
    void put(const void* p, uint64_t n) {
        if (!error) error = dlRecPut(ctx, store, p, n);
    }
    void padded(const void* p, uint64_t n) {
        if (!error) error = dlRecPutPadded(ctx, store, p, n);
    }
    // Appends the raw bytes of v, so the argument's type decides how many bytes the reader must
    // take. That is why callers cast to uint32_t or int32_t explicitly.
    template <class T>
    void value(const T& v) {
        put(&v, sizeof v);
    }
    // Has to be the last call once anything was appended. There is no destructor to do it, and
    // bytes left without a commit or an abort would put the reader's record count out of step with
    // the stream.
    int finish() {
        if (error) {
            dlRecAbort(ctx, store, mark);
            return error;
        }
        dlRecCommit(store);
        return 0;
    }
};

// Window size handed to the stream when a reader is opened as shared.
constexpr uint64_t kSharedWindow = 64 * 1024;

int readInto(VmContext* ctx, DlRecReader* r, void* out, uint64_t n) { return dlRecordRead(ctx, &r->stream, out, n); }

// Room in the reader's buffer for n bytes, only once the stream is known to
// hold what is still to be read of them; the first `keep` bytes stay.
uint8_t* grow(VmContext* ctx, DlRecReader* r, uint64_t n, uint64_t keep, int* error);
// Here n is the total wanted, including the kept part: with 12 bytes kept and n = 40 the stream
// must still hold 28. Testing this before allocating means a damaged length ends in E_ioerror
// instead of a huge memory request. keep must not exceed n, since the subtraction is unsigned.
uint8_t* room(VmContext* ctx, DlRecReader* r, uint64_t n, uint64_t keep, int* error) {
    if (n - keep > dlRecordLeft(&r->stream)) {
        *error = E_ioerror;
        return nullptr;
    }
    return grow(ctx, r, n, keep, error);
}

// Room for n bytes whatever the stream holds (tables the reader builds).
uint8_t* grow(VmContext* ctx, DlRecReader* r, uint64_t n, uint64_t keep, int* error) {
    // A reader with no buffer yet gets one even for n = 0 (8 bytes are requested), so a null
    // result always means failure and callers need no special case for empty data.
    if (n > r->capacity || !r->buffer) {
        auto* grown = static_cast<uint8_t*>(memAlloc(ctx, size_t(n ? n : 8)));
        if (!grown) {
            *error = E_VMerror;
            return nullptr;
        }
        // The old block is freed after the copy, so any pointer into it is dead once the buffer
        // has grown. Callers set their pointers after the last growth, or move them as
        // rebaseColour does. If the allocation fails, the old buffer stays with the reader.
        if (keep) std::memcpy(grown, r->buffer, size_t(keep));
        memFree(ctx, r->buffer);
        r->buffer = grown;
        r->capacity = n;
    }
    return r->buffer;
}

}  // namespace

// Accepts 0 to 27 except 9, 12, 16, 22 and 23. Passing this test doesn't mean that dlRecNext can
// decode the kind: one without a case there still ends in E_ioerror.
bool dlRecKindKnown(uint32_t kind) {
    switch (kind) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 10: case 11: case 13: case 14:
    case 15: case 17: case 18: case 19: case 20: case 21: case 24: case 25: case 26: case 27:
        return true;
    default:
        return false;
    }
}

// A mark is just the accounted byte size, so marks have to be undone newest first; truncating to
// an older one also drops whatever was appended after it.
DlRecMark dlRecBegin(const DlStore* store) { return DlRecMark{store->accountedSize}; }

int dlRecPut(VmContext* ctx, DlStore* store, const void* bytes, uint64_t length) {
    return dlStoreAppend(ctx, store, bytes, length);
}

int dlRecPutPadded(VmContext* ctx, DlStore* store, const void* bytes, uint64_t length) {
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    // With length 0 nothing is appended, so bytes may be null then.
    int e = length ? dlStoreAppend(ctx, store, bytes, length) : 0;
    // Between 0 and 3 zero bytes: a length of 6 gets 2, a length of 8 gets none. The length itself
    // isn't stored here; the reader derives the padding from a count it already has.
    const uint64_t pad = pad4(length) - length;
    if (!e && pad) e = dlStoreAppend(ctx, store, zeros, pad);
    return e;
}

// dlRecReaderOpen takes this count as the number of records to read, so it may rise only when a
// record's bytes are complete.
void dlRecCommit(DlStore* store) { store->recordCount += 1; }

int dlRecAbort(VmContext* ctx, DlStore* store, DlRecMark mark) { return dlStoreTruncate(ctx, store, mark.bytes); }

int dlRecWriteOverprint(VmContext* ctx, DlStore* store, uint32_t gsFlags) {
    RecordScope r(ctx, store);
    // Bit 0 of the flags moves to bit 8 and bit 8 moves to bit 16, so 0x101 becomes 0x10100 above
    // the kind byte. There is no body; dlRecNext hands both bits back inside out->header.
    r.value(uint32_t(DLR_OVERPRINT) | ((gsFlags & 0x1) << 8) | ((gsFlags & 0x100) << 8));
    return r.finish();
}

// A null pointer means the value is absent. The two header bits tell the reader which floats
// follow, flatness first, so passing neither gives a record of just the header.
int dlRecWriteFillScalars(VmContext* ctx, DlStore* store, const float* flatness, const float* smoothness) {
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_FILLSCALARS) | (flatness ? 0x1000u : 0) | (smoothness ? 0x200000u : 0));
    if (flatness) r.value(*flatness);
    if (smoothness) r.value(*smoothness);
    return r.finish();
}

int dlRecWriteDot(VmContext* ctx, DlStore* store, float x, float y) {
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_DOT));
    r.value(x);
    r.value(y);
    return r.finish();
}

// The y values smaller first; bit 8 says they were swapped (equal counts as not below).
int dlRecWriteLine(VmContext* ctx, DlStore* store, float x0, float y0, float x1, float y1) {
    RecordScope r(ctx, store);
    // With y0 = 7 and y1 = 3 the body is x0, x1, 3, 7 and bit 8 is set; dlRecNext uses the bit to
    // give back 7 as f[1] and 3 as f[3], so the line keeps its direction.
    const bool swapped = !(y0 < y1);
    r.value(uint32_t(DLR_LINE) | (swapped ? 0x100u : 0));
    r.value(x0);
    r.value(x1);
    r.value(swapped ? y1 : y0);
    r.value(swapped ? y0 : y1);
    return r.finish();
}

int dlRecWriteMarker(VmContext* ctx, DlStore* store) {
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_NOP26));
    return r.finish();
}

int dlRecWriteClipRestore(VmContext* ctx, DlStore* store, uint32_t levels) {
    RecordScope r(ctx, store);
    // The level count shares the header with the kind and so has 24 bits.
    r.value(uint32_t(DLR_CLIPRESTORE) | (levels << 8));
    return r.finish();
}

int dlRecWriteSaveRestore(VmContext* ctx, DlStore* store, uint8_t kind, uint32_t operand) {
    if (kind != DLR_SAVERESTORE && kind != DLR_SAVERESTORE1) return E_rangecheck;
    // Kind 21 with a blend form's byte would read back as a blend.
    const uint8_t form = uint8_t(operand);
    // The operand's low byte lands in header bits 8 to 15, which dlRecNext tests first for this
    // kind. Higher operand bits don't matter to the test: 0x1200 | DLB_LINEAR is refused as well.
    if (kind == DLR_SAVERESTORE1 && (form == DLB_LINEAR || form == DLB_RADIAL)) return E_rangecheck;
    RecordScope r(ctx, store);
    r.value(uint32_t(kind) | (operand << 8));
    return r.finish();
}

// The body is a code, a size and then either the data or one 8-byte word. The size is stored
// unpadded so that the reader can report the true length.
int dlRecWriteControl(VmContext* ctx, DlStore* store, uint32_t code, const void* data, uint32_t size, uint64_t word) {
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_CONTROL));
    r.value(code);
    r.value(size);
    // Size 0 selects the word, and dlRecNext makes the same choice from the stored size. data
    // isn't looked at in that case.
    if (size) r.padded(data, size);
    else r.value(word);
    return r.finish();
}

// Carries no geometry, only how to use it. The rule has a full byte here, whereas a path record
// keeps just its low four bits.
int dlRecWriteRepeatPath(VmContext* ctx, DlStore* store, uint8_t op, uint8_t rule, uint8_t extra) {
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_REPEATPATH) | uint32_t(op) << 8 | uint32_t(rule) << 16 | uint32_t(extra) << 24);
    return r.finish();
}

int dlRecWriteRepeatShape(VmContext* ctx, DlStore* store, uint8_t op, uint8_t extra) {
    RecordScope r(ctx, store);
    // Bits 16 to 23, which hold the rule in a repeated path, stay zero.
    r.value(uint32_t(DLR_REPEATSHAPE) | uint32_t(op) << 8 | uint32_t(extra) << 24);
    return r.finish();
}

// Writes one of two forms, told apart by header bit 16: a rectangle as four words, or bands of
// spans as six words followed by the row pairs and the span words.
int dlRecWriteShape(VmContext* ctx, DlStore* store, uint8_t op, uint8_t extra, ShapeObj* s) {
    RecordScope r(ctx, store);
    const bool rect = (s->h.attrs & SH_RECT) != 0;
    uint32_t header = uint32_t(DLR_SHAPE) | uint32_t(op) << 8 | uint32_t(extra) << 24;
    if (rect) {
        r.value(header | 0x10000u);
        // The corner order differs between the forms: xmin, ymin, xmax, ymax here, but xmin, xmax,
        // ymin, ymax for spans. The reader copies the words into box unchanged, so users of box
        // must look at the rectangle flag first.
        const int32_t box[4] = {s->xmin, s->ymin, s->xmax, s->ymax};
        r.put(box, sizeof box);
        return r.finish();
    }
    // The seven bits kept of perType fill header bits 17 to 23, clear of the rectangle flag at bit
    // 16.
    r.value(header | (uint32_t(s->h.perType & 0x7F) << 17));
    int32_t words = 0;
    // The total of span words goes in the fixed part, so the reader can size or pass over the body
    // before looking at any row.
    for (int32_t i = 0; i < s->bandCount; ++i) words += s->bands[i].count;
    const int32_t head[6] = {s->xmin, s->xmax, s->ymin, s->ymax, s->bandCount, words};
    r.put(head, sizeof head);
    // All row pairs come before all span words. This lets dlRecReadShapeRows take the rows and
    // leave the spans in the stream. Two bands with 2 and 4 words give 16 bytes of pairs, then 24
    // bytes of spans.
    for (int32_t i = 0; i < s->bandCount; ++i) {
        const int32_t pair[2] = {s->bands[i].y, s->bands[i].count};
        r.put(pair, sizeof pair);
    }
    for (int32_t i = 0; i < s->bandCount; ++i)
        if (s->bands[i].count) r.put(s->bands[i].x, sizeof(int32_t) * uint64_t(s->bands[i].count));
    return r.finish();
}

int dlRecWriteTransfer(VmContext* ctx, DlStore* store, const VmValue* values, const uint16_t* indices, uint32_t n) {
    // The count sits in the upper 24 header bits, so a larger one can't be represented.
    if (n > 0xFFFFFF) return E_rangecheck;
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_TRANSFER) | n << 8);
    // The record holds the raw value words, so each value is first given to the store to keep
    // alive. A failure here undoes the header already appended, through finish.
    for (uint32_t i = 0; i < n && !r.error; ++i) r.error = dlKeepAlive(ctx, store, values[i]);
    if (n) {
        r.put(values, sizeof(VmValue) * uint64_t(n));
        // The 8-byte values go first and the 2-byte indices last, which leaves padding at the end
        // only: three entries take 24 + 6 + 2 = 32 bytes.
        r.padded(indices, sizeof(uint16_t) * uint64_t(n));
    }
    return r.finish();
}

int dlRecWriteGlyphs(VmContext* ctx, DlStore* store, int32_t y0, int32_t y1, const DlRecGlyph* entries, uint32_t g) {
    if (g > 0xFFFFFF) return E_rangecheck;
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_GLYPHS) | g << 8);
    // These two words come back in box[0] and box[1].
    const int32_t ys[2] = {y0, y1};
    r.put(ys, sizeof ys);
    if (g) r.put(entries, sizeof(DlRecGlyph) * uint64_t(g));
    return r.finish();
}

// c is both the header's payload and the list of what follows: each tested bit adds its field, in
// the order below. dlRecNext tests the same bits in the same order, so a field can be neither
// moved nor added on one side alone.
int dlRecWriteStrokeParams(VmContext* ctx, DlStore* store, uint32_t c, const GsStrokeParams* sp, const DashBlock* dash) {
    if (c > 0xFFFFFF) return E_rangecheck;
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_STROKEPARAMS) | c << 8);
    if (c & 0x400) r.put(sp->dm, sizeof sp->dm);
    // Any one of the four low bits brings the whole packed word; the reader restores all the
    // packed flags together.
    if (c & 0xF) {
        const uint32_t pf = sp->paintFlags;
        // Spreads the flags over the word's four bytes: bits 6-7 go to 8-9, bits 4-5 to 16-17 and
        // bit 2 to 24. Flags of 0x94 add 0x200, 0x10000 and 0x1000000, and the reader's reverse
        // shifts give 0x94 again. Paint flags outside these fields aren't recorded.
        r.value((pf & PF_OVERPRINT) | ((pf >> 6) & 3) << 8 | ((pf >> 4) & 3) << 16 | ((pf >> 2) & 1) << 24);
    }
    if (c & 0x10) r.value(sp->flatness);
    if (c & 0x2000) r.value(sp->smoothness);
    if (c & 0x20) r.value(sp->miterLimit);
    if (c & 0x40) r.value(sp->halfWidth);
    if (c & 0x100) {
        // No dash block is written as a count of 0. Offset and lengths are then left out, but the
        // serial still follows, so the reader must take it in both cases.
        const int32_t k = dash ? dash->count : 0;
        r.value(k);
        if (k > 0) {
            r.value(dash->offset);
            r.put(dash->lengths, sizeof(float) * uint64_t(k));
        }
        r.value(sp->dashSerial);
    }
    return r.finish();
}

// Writes header, segment count, a box for longer paths, the segments, their kinds and then the
// annotations. p isn't const because its bounding box may be computed on the way.
int dlRecWritePath(VmContext* ctx, DlStore* store, uint8_t op, uint8_t rule, uint8_t extra, PathObj* p, bool shared) {
    const int32_t n = p->count;
    RecordScope r(ctx, store);
    const uint32_t a = p->h.attrs;
    r.value(uint32_t(DLR_PATH) | uint32_t(op) << 8 | uint32_t(rule & 0xF) << 16 | ((a & 0x800) ? 0x100000u : 0) |
            ((a & 0x1000) ? 0x200000u : 0) | ((a & 0x8000) ? 0x400000u : 0) |
            ((p->boundsState & 0x1) ? 0x800000u : 0) | uint32_t(extra) << 24);
    r.value(n);
    // Paths of up to four segments go without their box; the reader then leaves bounds at zero, so
    // a user has to check the segment count before relying on them.
    if (n > 4) {
        if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
        r.put(p->bounds, sizeof p->bounds);
    }
    // Counts heap references, not glyphs: a glyph whose font and second value both lie on the heap
    // adds 2.
    int32_t refs = 0;
    if (n > 0) {
        // Glyph segments whose objects a restore may take are written as
        // segments that only mark their glyphs' places.
        const auto dropped = [&](int32_t i) { return p->kinds[i] == SEG_GLYPH && pathGlyphTransient(ctx, p, i); };
        bool drop = false;
        // Stops at the first glyph to drop. Without one, the slots can be appended as a single
        // block instead of one by one.
        for (int32_t i = 0; i < n && !drop; ++i) drop = dropped(i);
        if (!drop) {
            r.put(p->slots, sizeof(PathSlot) * uint64_t(n));
        } else {
            for (int32_t i = 0; i < n; ++i) {
                // The changes are made to a copy of the slot, so the live path keeps its
                // references.
                PathSlot slot = p->slots[i];
                if (dropped(i)) {
                    auto* g = reinterpret_cast<PathGlyphSlot*>(&slot);
                    // With null references the record names nothing that a restore could take
                    // away. The kind written below stays SEG_GLYPH, and the selector of -1 marks
                    // the slot as a bare place.
                    g->font = g->second = VM_NULL;
                    g->selector = -1;
                }
                r.put(&slot, sizeof slot);
            }
        }
        r.padded(p->kinds, uint64_t(n));
        for (int32_t i = 0; i < n && !r.error; ++i) {
            // Dropped glyphs were written without references, so they are neither kept alive nor
            // counted.
            if (p->kinds[i] != SEG_GLYPH || dropped(i)) continue;
            const PathGlyphSlot* g = pathGlyph(p, i);
            for (VmValue v : {g->font, g->second}) {
                if (!vmIsHeap(v)) continue;
                r.error = dlKeepAlive(ctx, store, v);
                ++refs;
            }
        }
    }
    // Contexts sharing one list take the auxiliary list whatever the path
    // holds; a single context only when glyph references come with it.
    if (!shared) r.value(refs);
    if (shared || refs) {
        // A missing annotation array is written as a count of 0, keeping the count word in place
        // for the reader.
        const int32_t m = p->annotations ? int32_t(p->annCount) : 0;
        r.value(m);
        if (m > 0) r.put(p->annotations, sizeof(uint64_t) * uint64_t(m));
    }
    return r.finish();
}


namespace {

// The value block of a colour record: everything between its three heap
// words and its colorant arrays, copied at its own size.
constexpr size_t kColourValueStart = offsetof(ColourRecord, deviceValues);
// The block is defined by the layout of ColourRecord: a field placed between deviceValues and
// transferredTints is recorded by itself, one placed elsewhere needs its own write and read.
constexpr size_t kColourValueBytes = offsetof(ColourRecord, transferredTints) - kColourValueStart;
constexpr size_t kColourValuePadded = (kColourValueBytes + 7) & ~size_t(7);

// Values that don't lie on the heap need no keeping and count as success.
int keep(VmContext* ctx, DlStore* store, VmValue v) { return vmIsHeap(v) ? dlKeepAlive(ctx, store, v) : 0; }


// The fields of a colour from its family on (the colorant count n and the
// missing-colorant byte travel in the header that precedes them).
void putColourFields(VmContext* ctx, DlStore* store, RecordScope& r, const ColourRecord* c, uint32_t n) {
    r.value(c->family);
    // All four references are registered before the first is written; a failure makes the puts
    // below do nothing.
    for (VmValue v : {c->space, c->pattern, c->colorantName, c->attributes})
        if (!r.error) r.error = keep(ctx, store, v);
    r.value(c->space);
    r.value(c->pattern);
    // A heap pattern is followed by an extra null word. readColourFields applies the same heap
    // test to the pattern it has just read, so both sides agree on whether the word exists.
    if (vmIsHeap(c->pattern)) r.value(uint64_t(VM_NULL));
    // Zeroed first, so that the bytes added by rounding up to eight have a definite value in the
    // record.
    uint8_t block[kColourValuePadded] = {};
    std::memcpy(block, reinterpret_cast<const uint8_t*>(c) + kColourValueStart, kColourValueBytes);
    r.put(block, sizeof block);
    if (n) {
        for (uint32_t i = 0; i < n && !r.error; ++i) r.error = keep(ctx, store, c->names[i]);
        r.put(c->names, 8 * uint64_t(n));
        // The colorant arrays are optional on their own, so a word of bits says which follow: 1
        // for tints, 2 for tints16, 4 for transferredTints. Readers need it to find the length.
        const uint8_t present = uint8_t((c->tints ? 1 : 0) | (c->tints16 ? 2 : 0) | (c->transferredTints ? 4 : 0));
        r.value(uint32_t(present));
        if (c->tints) r.put(c->tints, 4 * uint64_t(n));
        if (c->tints16) r.padded(c->tints16, 2 * uint64_t(n));
        if (c->transferredTints) r.padded(c->transferredTints, 2 * uint64_t(n));
    }
    r.value(c->colorantName);
    r.value(c->attributes);
    r.value(c->profileIndex);
    r.value(c->conversionMarks);
}

// The colorant count of a colour as its record carries it: 0 unless DeviceN
// with colorants; -1 when there are more than a record holds.
int32_t colorantsOf(const ColourRecord* c) {
    // All three conditions must hold; a DeviceN family without names is recorded as having no
    // colorants.
    const bool deviceN = (c->family & FAM_DEVICEN) && c->colorantCount > 0 && c->names;
    if (!deviceN) return 0;
    // The colour record's header has eight bits for the count, hence 255. Callers turn -1 into
    // E_limitcheck before they append anything.
    return c->colorantCount > 255 ? -1 : int32_t(c->colorantCount);
}


// The fields putColourFields wrote, with n colorants (DeviceN arrays in the
// reader's buffer).
int readColourFields(VmContext* ctx, DlRecReader* r, uint32_t n, uint8_t missing, ColourRecord* out) {
    ColourRecord& c = *out;
    int e = 0;
    if ((e = readInto(ctx, r, &c.family, 4))) return e;
    if ((e = readInto(ctx, r, &c.space, 8))) return e;
    if ((e = readInto(ctx, r, &c.pattern, 8))) return e;
    // Passes over the extra word that goes with a heap pattern.
    if (vmIsHeap(c.pattern)) {
        uint64_t null;
        if ((e = readInto(ctx, r, &null, 8))) return e;
    }
    uint8_t block[kColourValuePadded];
    if ((e = readInto(ctx, r, block, sizeof block))) return e;
    // Copies the true size of the block, not its padded size, so the bytes after it in the
    // ColourRecord aren't touched.
    std::memcpy(reinterpret_cast<uint8_t*>(&c) + kColourValueStart, block, kColourValueBytes);
    // Null is how later code tells that an array is absent, colourBufferUse included, so all four
    // are cleared before those present are set.
    c.transferredTints = nullptr;
    c.tints16 = nullptr;
    c.tints = nullptr;
    c.names = nullptr;
    c.colorantCount = uint16_t(n);
    c.someColorantMissing = n ? missing : 0;
    if (n) {
        // Reads names and the presence word first, because the total size isn't known until that
        // word has been seen.
        uint8_t* b = room(ctx, r, 8 * uint64_t(n) + 4, 0, &e);
        if (!b) return e;
        if ((e = readInto(ctx, r, b, 8 * uint64_t(n) + 4))) return e;
        uint32_t present;
        std::memcpy(&present, b + 8 * uint64_t(n), 4);
        // For three colorants with all arrays present: 24 for names, 4 for the word, 12 for tints
        // and 8 for each padded 16-bit array, 56 in all.
        uint64_t need = 8 * uint64_t(n) + 4 + ((present & 1) ? 4 * uint64_t(n) : 0) +
                        ((present & 2) ? pad4(2 * uint64_t(n)) : 0) + ((present & 4) ? pad4(2 * uint64_t(n)) : 0);
        // This may move the buffer, so names and the array pointers are set only after it.
        b = room(ctx, r, need, 8 * uint64_t(n) + 4, &e);
        if (!b) return e;
        c.names = reinterpret_cast<VmValue*>(b);
        uint8_t* p = b + 8 * uint64_t(n) + 4;
        if (present & 1) {
            if ((e = readInto(ctx, r, p, 4 * uint64_t(n)))) return e;
            c.tints = reinterpret_cast<float*>(p);
            p += 4 * uint64_t(n);
        }
        if (present & 2) {
            if ((e = readInto(ctx, r, p, pad4(2 * uint64_t(n))))) return e;
            c.tints16 = reinterpret_cast<uint16_t*>(p);
            p += pad4(2 * uint64_t(n));
        }
        if (present & 4) {
            if ((e = readInto(ctx, r, p, pad4(2 * uint64_t(n))))) return e;
            c.transferredTints = reinterpret_cast<uint16_t*>(p);
        }
    }
    if ((e = readInto(ctx, r, &c.colorantName, 8))) return e;
    if ((e = readInto(ctx, r, &c.attributes, 8))) return e;
    if ((e = readInto(ctx, r, &c.profileIndex, 4))) return e;
    if ((e = readInto(ctx, r, &c.conversionMarks, 4))) return e;
    c.tableBorrowed = 0;
    return 0;
}

// The bytes of the reader's buffer a colour read by readColourFields uses.
uint64_t colourBufferUse(const ColourRecord& c) {
    // Must give the same figure as the size computed in readColourFields, since blend samples are
    // placed right behind it. Without colorants the colour uses none of the buffer.
    if (!c.names) return 0;
    const uint64_t n = c.colorantCount;
    return 8 * n + 4 + (c.tints ? 4 * n : 0) + (c.tints16 ? pad4(2 * n) : 0) + (c.transferredTints ? pad4(2 * n) : 0);
}

// The colour's arrays moved with the buffer from `from` to `to`.
void rebaseColour(ColourRecord* c, const uint8_t* from, uint8_t* to) {
    // Turns each pointer into its offset from the old start and applies that to the new one.
    // Nothing is read through the old pointers, as that block has been freed by then. Null
    // pointers stay null.
    auto move = [&](auto*& p) {
        if (p) p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(
                   to + (reinterpret_cast<const uint8_t*>(p) - from));
    };
    move(c->names);
    move(c->tints);
    move(c->tints16);
    move(c->transferredTints);
}

}  // namespace

int dlRecWriteColour(VmContext* ctx, DlStore* store, uint8_t kind, const ColourRecord* c, uint32_t argument) {
    if (kind != DLR_COLOUR && kind != DLR_PAINTCOLOUR) return E_rangecheck;
    // Only the paint form has a way to record that there is no colour.
    if (!c && kind == DLR_COLOUR) return E_rangecheck;
    RecordScope r(ctx, store);
    // No colour is written as a header holding nothing but the kind, then -1 and 0. dlRecNext
    // recognises it by that bare header.
    if (!c) {
        r.value(uint32_t(kind));
        r.value(int32_t(-1));
        r.value(int32_t(0));
        return r.finish();
    }
    const int32_t n = colorantsOf(c);
    // Leaving without finish is right at this point: nothing has been appended yet.
    if (n < 0) return E_limitcheck;
    // For DLR_COLOUR the caller's argument is replaced by 1.
    if (kind == DLR_COLOUR) argument = 1;
    // The five bits 0x1F00 are set on each colour written, and dlRecNext refuses a header without
    // them. With 3 colorants and a missing byte of 1 the header is 0x01031F00 plus the kind.
    uint32_t header = uint32_t(kind) | 0x100u | 0x200u | 0x400u | 0x800u | 0x1000u | uint32_t(n) << 16;
    if (n) header |= uint32_t(c->someColorantMissing) << 24;
    r.value(header);
    putColourFields(ctx, store, r, c, uint32_t(n));
    r.value(argument);
    return r.finish();
}

int dlRecWriteHalftone(VmContext* ctx, DlStore* store, VmValue halftone, VmValue dict) {
    // A value that isn't a halftone still gives a record, with zeros for type, count and identity
    // and no entries. The object type is set either way because the reader checks it.
    const HtRecord* ht = vmIsType(halftone, VT_HALFTONE) ? reinterpret_cast<const HtRecord*>(vmObj(halftone)) : nullptr;
    DlHalftoneHead head{};
    head.objectType = VT_HALFTONE;
    if (ht) {
        head.halftoneType = ht->type;
        head.count = ht->count;
        head.identity = ht->identity;
    }
    // The cells first: a record names only screens the store holds.
    int32_t ids[256];
    for (int i = 0; i < head.count; ++i) {
        // Stays in place when the screen isn't cached or is still being filled; the record then
        // carries INT32_MIN for that component.
        ids[i] = INT32_MIN;
        // A PDF halftone's UniqueID is its screens' number, negative; INT32_MIN is no screen.
        const int32_t id = ht->comps[i].screenId;
        const HalftoneScreen* sc = id != INT32_MIN ? htCacheFindId(ctx, id) : nullptr;
        if (!sc || (sc->flags & HS_FILLING)) continue;
        // Runs before the scope opens, so the record's mark lies behind whatever the screens
        // added, and aborting the record doesn't cut into them.
        if (const int e = dlStoreAddScreenOf(ctx, store, sc)) return e;
        ids[i] = sc->screenId;
    }
    const bool withDict = vmIsHeap(dict);
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_HALFTONE) | (withDict ? 0x100u : 0));
    r.value(head);
    for (int i = 0; i < head.count; ++i) {
        const HtComponent& c = ht->comps[i];
        DlHalftoneEntry en{};
        en.screenId = ids[i];
        en.kind = c.kind;
        en.accurate = c.accurate;
        en.supercell = c.supercell;
        en.quadrant = c.quadrant;
        en.colorant = c.colorant;
        en.transfer = c.transfer;
        en.spot = c.spot;
        en.actualFrequency = c.actualFrequency;
        en.actualAngle = c.actualAngle;
        en.requestedFrequency = c.requestedFrequency;
        en.requestedAngle = c.requestedAngle;
        en.offset45 = c.offset45;
        en.width = c.width;
        en.height = c.height;
        en.width2 = c.width2;
        en.height2 = c.height2;
        en.fits = c.fits;
        en.flush = c.flush;
        // The entry carries these three values as raw words, so they are kept alive before it is
        // appended.
        for (VmValue v : {en.colorant, en.transfer, en.spot})
            if (!r.error) r.error = keep(ctx, store, v);
        r.value(en);
    }
    // The dictionary comes last, behind a variable number of entries; header bit 8 tells the
    // reader whether to expect it.
    if (withDict) {
        if (!r.error) r.error = keep(ctx, store, dict);
        r.value(dict);
    }
    return r.finish();
}

int dlRecWriteImage(VmContext* ctx, DlStore* store, const ImageRecord* im, const DlImagePlace* place, bool unculled) {
    // An image of kind 0 is recorded without a colour and counts as one component, whatever its
    // record says.
    const ColourRecord* c = im->kind != 0 ? im->colour : nullptr;
    const int32_t n = c ? colorantsOf(c) : 0;
    if (n < 0) return E_limitcheck;
    const int32_t comps = im->kind == 0 ? 1 : im->components;
    const int32_t decodeCount = im->decode ? 2 * comps : 0;
    // Decode takes two values per component: 3 components give 6, and the limit of 64 is reached
    // at 32. The reader refuses a longer array too.
    if (comps < 1 || decodeCount > 64) return E_rangecheck;
    // A range counts only together with a key, and the reader refuses a header with the range bit
    // alone.
    const bool key = im->kind != 0 && im->colourKey, keyRange = key && im->colourKeyRange;
    if (key && comps > 32) return E_rangecheck;
    RecordScope r(ctx, store);
    // The place's mode goes into header bits 20 to 23 and again, whole, into the place words.
    // dlRecNext compares the two to detect a record read out of step.
    r.value(uint32_t(DLR_IMAGE) | (unculled ? 0x200u : 0) | (im->interpolate[0] ? 0x400u : 0) |
            (im->interpolate[1] ? 0x8000000u : 0) |
            uint32_t(im->kind & 31) << 11 | (c ? 0x10000u : 0) | (decodeCount ? 0x40000u : 0) |
            uint32_t(place->mode & 15) << 20 | (place->inArena ? 0x100u : 0) | (key ? 0x2000000u : 0) |
            (keyRange ? 0x4000000u : 0));
    const int32_t head[8] = {im->orientation, im->bitsPerComponent, im->components, im->width[0],
                             im->rows[0],     im->width[1],         im->rows[1],     im->maskNotice};
    r.put(head, sizeof head);
    r.put(im->matrix, sizeof im->matrix);
    if (!r.error) r.error = keep(ctx, store, im->intent);
    r.value(im->intent);
    // The reader picks these thirteen words by index, so their order here is part of the format.
    const int32_t where[13] = {place->mode,  place->width,    place->rows,           place->components,
                               place->sampleBytes, place->maskWidth, place->maskRows, place->dataPos.fileIndex,
                               place->dataPos.offset, place->maskPos.fileIndex, place->maskPos.offset,
                               place->bands, place->columns};
    r.put(where, sizeof where);
    // An image in the arena is found through its place, which the store
    // rewrites when it moves the image out; the place lives as long as the store.
    if (place->inArena) r.value(uint64_t(reinterpret_cast<uintptr_t>(place)));
    if (decodeCount) {
        r.value(decodeCount);
        r.put(im->decode, 4 * uint64_t(decodeCount));
    }
    if (c) {
        // The image header has no room left for the colorant count and missing byte, so they get
        // their own word: 4 colorants with a missing byte of 1 give 0x104.
        r.value(uint32_t(n) | (n ? uint32_t(c->someColorantMissing) << 8 : 0));
        putColourFields(ctx, store, r, c, uint32_t(n));
    }
    // No length is written for the key arrays; the reader takes it from the component count in the
    // fixed words.
    if (key) r.put(im->colourKey, 4 * uint64_t(comps));
    if (keyRange) r.put(im->colourKeyRange, 4 * uint64_t(comps));
    return r.finish();
}

namespace {
// More blend samples than this are not a call any painter takes.
constexpr int64_t kBlendMaxBytes = int64_t(1) << 30;
}  // namespace

// The blend record doesn't store its sample length. Writer and reader both derive it here from the
// colour and the stored counts, so a change alters how existing records are read. Returns -1 for
// arguments that describe no valid blend.
int64_t dlRecBlendBytes(const ColourRecord* c, int32_t count, int32_t kind, int32_t bits) {
    if (!c || count < 1 || kind < 0 || kind > BLEND_PACKED) return -1;
    const int64_t comps = colourBlendComponents(c);
    // Unpacked kinds hold eight bytes per component whatever count and bits say.
    if (kind != BLEND_PACKED) return comps * 8;
    if (bits != 8 && bits != 16) return -1;
    // 256 packed samples of 4 components at 16 bits take 256 * 4 * 2 = 2048 bytes. The product is
    // formed in 64 bits and then held to the limit.
    const int64_t bytes = int64_t(count) * comps * (bits / 8);
    return bytes > kBlendMaxBytes ? -1 : bytes;
}

int dlRecWriteBlend(VmContext* ctx, DlStore* store, const DlRecBlendArgs* b) {
    if (!b || (b->form != DLB_LINEAR && b->form != DLB_RADIAL) || !b->data || !b->matrix) return E_rangecheck;
    const int64_t bytes = dlRecBlendBytes(b->colour, b->count, b->kind, b->bits);
    const bool radial = b->form == DLB_RADIAL;
    // Shape has only the top header byte, and skip is narrowed to 32 bits when written, so both
    // are checked for the radial form that uses them.
    if (bytes < 0 || (radial && (b->shape < 0 || b->shape > 255 || b->skip < INT32_MIN || b->skip > INT32_MAX)))
        return E_rangecheck;
    const ColourRecord* c = b->colour;
    const int32_t n = colorantsOf(c);
    if (n < 0) return E_limitcheck;
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_SAVERESTORE1) | uint32_t(b->form) << 8 | uint32_t(b->kind) << 16 |
            (radial ? uint32_t(b->shape) << 24 : 0));
    // The colorant count and the two colorant flag bytes, a word each.
    const uint32_t counts[3] = {uint32_t(n), n ? uint32_t(c->someColorantMissing) : 0, uint32_t(c->allProcess)};
    r.put(counts, sizeof counts);
    putColourFields(ctx, store, r, c, uint32_t(n));
    const int32_t words[3] = {b->count, b->pad, b->bits};
    // Appends only the first two words; the third, bits, goes behind the matrix, where the reader
    // expects it.
    r.put(words, 8);
    r.put(b->matrix, 6 * sizeof(float));
    r.value(words[2]);
    if (radial) r.value(int32_t(b->skip));
    r.padded(b->data, uint64_t(bytes));
    return r.finish();
}


namespace {

// Subtype 3 is a single group of a rows; other subtypes have a groups of b rows each.
uint64_t rowTableGroups(const DlRowTable* t) { return t->subtype == 3 ? 1 : uint64_t(t->a); }
uint64_t rowTableGroupRows(const DlRowTable* t) { return t->subtype == 3 ? uint64_t(t->a) : uint64_t(t->b); }

// Where row k's pointer lies: each group holds its rows' pointers and a copy of the last.
uint8_t* const* rowPointerAt(const DlRowTable* t, uint64_t k) {
    // A group takes one pointer more than it has rows. With 4 rows to a group, row 5 is the second
    // row of the second group and its pointer is at index 1 * 5 + 1 = 6; index 4 holds the copy of
    // row 3.
    const uint64_t per = rowTableGroupRows(t);
    return &t->rows[(k / per) * (per + 1) + k % per];
}
const uint8_t* rowPointer(const DlRowTable* t, uint64_t k) { return *rowPointerAt(t, k); }

}  // namespace

// Computes the packed size of a row table and refuses impossible or oversized dimensions. The
// outputs are meaningful only when it returns true, as some may be set before a late refusal.
bool dlRowTableSizes(const DlRowTable* t, uint64_t* headBytes, uint64_t* rowCount, uint64_t* rowBytes) {
    // d may be 0 for subtype 3 only, where the row length comes from b and c instead.
    if (t->a < 1 || t->b < 1 || t->c < 1 || t->d < 0 || (t->subtype != 3 && t->d < 1)) return false;
    // Every product below stays under 2^62 with counts of at most 2^24.
    constexpr int32_t kMax = kParamMaxSize;
    if (t->a > kMax || t->b > kMax || t->c > kMax || t->d > kMax) return false;
    const uint64_t groups = rowTableGroups(t), per = rowTableGroupRows(t);
    const uint64_t pointers = groups * (per + 1);
    // Each entry takes three bytes. For a = 2, b = 3, c = 4, d = 5 outside subtype 3 there are 6
    // rows of 20 entries, 60 bytes each, and 8 pointers. With subtype 3 the same a, b and c give 2
    // rows of 12 entries, 36 bytes each, and 3 pointers.
    const uint64_t entries = uint64_t(t->subtype == 3 ? t->b : t->d) * uint64_t(t->c);
    const uint64_t bytes = pad4(entries * 3);
    *headBytes = offsetof(DlRowTable, rows) + sizeof(uint8_t*) * pointers;
    *rowCount = groups * per;
    *rowBytes = bytes;
    if (pointers > uint64_t(kMax) || entries > uint64_t(kMax) || *rowCount > uint64_t(kMax)) return false;
    return *headBytes + *rowCount * bytes <= uint64_t(kMax);
}

// Points a row table's pointers at the rows packed behind its head, as they come out of a recorded
// block. The entry must have exactly the size its dimensions call for. With copy set the work is
// done on a duplicate and *slot is switched to it on success; the entry that was there isn't
// released.
int dlParamBlockFixRows(VmContext* ctx, ParamEntry** slot, bool copy) {
    ParamEntry* e = *slot;
    if (!e || e->size < int32_t(offsetof(DlRowTable, rows))) return E_ioerror;
    uint64_t head, rows, rowBytes;
    if (!dlRowTableSizes(reinterpret_cast<const DlRowTable*>(paramEntryBytes(e)), &head, &rows, &rowBytes) ||
        head + rows * rowBytes != uint64_t(e->size))
        return E_ioerror;
    if (copy) {
        const size_t bytes = offsetof(ParamEntry, data) + size_t(e->size);
        auto* dup = static_cast<ParamEntry*>(memAlloc(ctx, bytes));
        if (!dup) return E_VMerror;
        std::memcpy(dup, e, bytes);
        // The duplicate takes over the header by memcpy, so its reference count has to start anew
        // at one.
        dup->h.refs = 1;
        e = dup;
    }
    auto* t = reinterpret_cast<DlRowTable*>(paramEntryBytes(e));
    uint8_t* at = paramEntryBytes(e) + head;
    const uint64_t per = rowTableGroupRows(t);
    for (uint64_t k = 0; k < rows; ++k, at += rowBytes) {
        *const_cast<uint8_t**>(rowPointerAt(t, k)) = at;
        // With 3 rows to a group, rows 2 and 5 also fill the pointers at index 3 and 7.
        if (k % per == per - 1) *const_cast<uint8_t**>(rowPointerAt(t, k) + 1) = at;  // the group's copy of its last
    }
    *slot = e;
    return 0;
}

int dlRecWriteParamBlock(VmContext* ctx, DlStore* store, const ParamBlock* b, int from) {
    // from is the first slot considered: 12 leaves out slots 0 to 11.
    if (!b || b->extra < 0 || b->extra > kParamMaxExtra || (from != 0 && from != 12)) return E_rangecheck;
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_PARAMBLOCK) | uint32_t(b->extra) << 8);
    r.value(b->mask);
    r.value(b->keep);
    VmObject* const* slots = gsParamSlots(b);
    for (int32_t i = from; i < kParamFixedSlots + b->extra && !r.error; ++i) {
        const VmObject* o = slots[i];
        // A slot is passed over, without an error, when it is empty, of another type or not set in
        // the mask. The mask bit repeats every 32 slots, so slot 35 is governed by bit 3.
        if (!o || o->type != kParamEntryType || !(b->mask & (1u << (i % 32)))) continue;
        const auto* e = reinterpret_cast<const ParamEntry*>(o);
        if (e->size < 0 || e->size > kParamMaxSize) continue;
        if (i == DL_ROWTABLE_SLOT) {
            // The head and pointers, then the rows wherever they lie.
            const auto* t = reinterpret_cast<const DlRowTable*>(paramEntryBytes(e));
            uint64_t head, rows, rowBytes;
            if (uint64_t(e->size) < offsetof(DlRowTable, rows) || !dlRowTableSizes(t, &head, &rows, &rowBytes) ||
                head > uint64_t(e->size))
                continue;
            bool whole = true;
            // The rows may be anywhere in memory, so each is reached through its pointer; a table
            // with a null row is left out as a whole, before anything of it is written.
            for (uint64_t k = 0; k < rows && whole; ++k) whole = rowPointer(t, k) != nullptr;
            if (!whole) continue;
            r.value(i);
            // The recorded size is that of the packed form, which needn't equal e->size. The
            // pointers stored with the head are stale once read back, until dlParamBlockFixRows
            // sets them.
            r.value(int32_t(head + rows * rowBytes));
            r.put(t, head);
            for (uint64_t k = 0; k < rows; ++k) r.put(rowPointer(t, k), rowBytes);
            continue;
        }
        r.value(i);
        r.value(e->size);
        r.padded(paramEntryBytes(e), uint64_t(e->size));
    }
    // The number of slots written isn't known when the header goes out, so a negative index ends
    // the list.
    r.value(int32_t(-1));
    return r.finish();
}

int dlRecWriteForm(VmContext* ctx, DlStore* store, VmValue form, const GsStrokeParams* params) {
    if (!params) return E_rangecheck;
    static_assert(sizeof(GsStrokeParams) % 4 == 0, "the form record's parameters are whole words");
    RecordScope r(ctx, store);
    r.value(uint32_t(DLR_FORM));
    if (!r.error) r.error = keep(ctx, store, form);
    r.value(form);
    // The parameters are recorded as the struct's raw bytes, so the record's length follows the
    // layout of GsStrokeParams.
    r.put(params, sizeof *params);
    return r.finish();
}

// --- Reading --------------------------------------------------------------------------------------

namespace {

// The rows and spans of a span-form shape record, after its six words.
int readShapeBody(VmContext* ctx, DlRecReader* r, DlRec* out) {
    int e = 0;
    const int32_t rows = out->box[4], words = out->box[5];
    // Computed in 64 bits; dlRecNext has already refused negative counts, which would turn into
    // enormous sizes here.
    const uint64_t bytes = uint64_t(rows) * 8 + uint64_t(words) * 4;
    // A successful peek also moves the stream past these bytes, as nothing reads them again. A
    // null result means they must be copied into the reader's buffer.
    const uint8_t* b = bytes ? dlRecordPeek(&r->stream, bytes) : nullptr;
    out->inPlace = b != nullptr;
    if (!b) {
        uint8_t* copy = room(ctx, r, bytes, 0, &e);
        if (!copy) return e;
        if ((e = readInto(ctx, r, copy, bytes))) return e;
        b = copy;
    }
    out->rows = reinterpret_cast<const int32_t*>(b);
    // The spans start right after the two words of each row.
    out->spans = out->rows + 2 * uint64_t(rows);
    // Every row's words lie inside the span words.
    int64_t sum = 0;
    // Users step through the spans by these counts, so they must add up exactly: rows with 2 and 4
    // words need a total of 6. A negative count is refused by itself because it could hide behind
    // a larger one in the sum.
    for (int32_t i = 0; i < rows; ++i) {
        if (out->rows[2 * i + 1] < 0) return E_ioerror;
        sum += out->rows[2 * i + 1];
    }
    return sum == words ? 0 : E_ioerror;
}

// The segments, kinds, reference count and annotation words of a path
// record, after its count and box.
int readPathBody(VmContext* ctx, DlRecReader* r, DlRec* out) {
    int e = 0;
    const int32_t n = out->segments;
    // Each segment takes 32 bytes and its kind one, padded at the end: 5 segments need 160 + 8
    // bytes.
    const uint64_t segBytes = uint64_t(n) * 32, kindBytes = pad4(uint64_t(n));
    // Records in the arena are read where they lie.
    const uint8_t* at = n ? dlRecordPeek(&r->stream, segBytes + kindBytes) : nullptr;
    out->inPlace = at != nullptr;
    uint8_t* b = at ? nullptr : room(ctx, r, segBytes + kindBytes, 0, &e);
    if (!at && !b && n) return e;
    if (n && !at && (e = readInto(ctx, r, b, segBytes + kindBytes))) return e;
    // Stands for "not recorded" in shared lists; a count that was read is never negative.
    out->references = -1;
    if (!r->shared) {
        if ((e = readInto(ctx, r, &out->references, 4))) return e;
        if (out->references < 0) return E_ioerror;
    }
    {
        // The same condition the path writer uses for appending annotations.
        if (r->shared || out->references) {
            if ((e = readInto(ctx, r, &out->auxCount, 4))) return e;
            if (out->auxCount < 0) return E_ioerror;
            const uint64_t auxBytes = uint64_t(out->auxCount) * 8;
            // Segments read in place leave the buffer free, so the annotations start at 0. Copied
            // segments have to be kept, and the annotations go behind them: at byte 168 for 5
            // segments.
            const uint64_t keep = at ? 0 : segBytes + kindBytes;
            uint8_t* grown = room(ctx, r, keep + auxBytes, keep, &e);
            if (!grown) return e;
            // The buffer may have moved, so the segment pointers are formed from the new address
            // at the end.
            if (!at) b = grown;
            if ((e = readInto(ctx, r, grown + keep, auxBytes))) return e;
            out->aux = reinterpret_cast<const uint64_t*>(grown + keep);
        }
    }
    const uint8_t* segs = at ? at : b;
    out->segmentData = n ? segs : nullptr;
    out->segmentKinds = n ? segs + segBytes : nullptr;
    return 0;
}

int readBody(VmContext* ctx, DlRecReader* r, DlRec* out) {
    return out->kind == DLR_PATH ? readPathBody(ctx, r, out) : readShapeBody(ctx, r, out);
}

// A path's or span shape's body now, or, for a reader that leaves bodies,
// once the caller asks for it (dlRecReadBody) or the next record is read.
int bodyOrLater(VmContext* ctx, DlRecReader* r, DlRec* out) {
    if (!r->leaveBodies) return readBody(ctx, r, out);
    out->bodyLeft = true;
    // The counts needed to get past the body are saved in the reader, since dlRecNext can't count
    // on the caller's record being unchanged.
    r->unread = DlRecReader::Unread{out->kind, out->segments, out->box[4], out->box[5]};
    return 0;
}

}  // namespace

// Fetches a postponed body. It has to run before the next dlRecNext, which would pass the body
// over. Calling it for a body already read does nothing and returns 0.
int dlRecReadBody(VmContext* ctx, DlRecReader* r, DlRec* rec) {
    if (!rec->bodyLeft) return 0;
    rec->bodyLeft = false;
    // Cleared before reading, or dlRecNext would try to pass over bytes that are already consumed.
    r->unread.kind = 0;
    return readBody(ctx, r, rec);
}

// Reads the row pairs of a postponed shape and leaves its span words in the stream. The caller
// must then consume words * 4 bytes itself before calling dlRecNext, because the reader no longer
// counts the body as unread. spans stays null.
int dlRecReadShapeRows(VmContext* ctx, DlRecReader* r, DlRec* rec) {
    if (!rec->bodyLeft || rec->kind != DLR_SHAPE) return E_ioerror;
    rec->bodyLeft = false;
    r->unread.kind = 0;
    int e = 0;
    const int32_t rows = rec->box[4], words = rec->box[5];
    const uint64_t bytes = uint64_t(rows) * 8;
    uint8_t* b = room(ctx, r, bytes, 0, &e);
    if (!b) return e;
    if (bytes && (e = readInto(ctx, r, b, bytes))) return e;
    rec->rows = reinterpret_cast<const int32_t*>(b);
    int64_t sum = 0;
    for (int32_t i = 0; i < rows; ++i) {
        if (rec->rows[2 * i + 1] < 0) return E_ioerror;
        sum += rec->rows[2 * i + 1];
    }
    // Besides the total, makes sure the stream still holds the span words the caller is about to
    // take.
    if (sum != words || uint64_t(words) * 4 > dlRecordLeft(&r->stream)) return E_ioerror;
    return 0;
}

int dlRecReaderOpen(VmContext* ctx, DlStore* store, DlRecReader* r, bool shared) {
    // Wipes the reader without freeing anything, so one that is still open must be closed first.
    std::memset(r, 0, sizeof *r);
    r->shared = shared;
    r->left = store->recordCount;
    // An empty store starts no stream; dlRecNext then reports the end at once because left is 0.
    if (!store->recordCount) return 0;
    // Readers of a list other contexts may play at the same time keep their own window.
    return shared ? dlRecordReaderStartWindowed(ctx, store, &r->stream, kSharedWindow)
                  : dlRecordReaderStart(ctx, store, &r->stream);
}

// Frees the buffer, so records read through this reader lose their arrays, glyphs and samples.
void dlRecReaderClose(VmContext* ctx, DlRecReader* r) {
    dlRecordReaderEnd(ctx, &r->stream);
    memFree(ctx, r->buffer);
    r->buffer = nullptr;
    r->capacity = 0;
}

namespace {

// A record cleared for the next read, but for an image's decode and colour
// key arrays: read only as far as their counts say, and the most of a record
// (every record of every band is read into one).
void clearRecord(DlRec* out) {
    auto* at = reinterpret_cast<uint8_t*>(out);
    auto* decode = reinterpret_cast<uint8_t*>(out->image.decode);
    auto* key = reinterpret_cast<uint8_t*>(out->image.key);
    auto* past = reinterpret_cast<uint8_t*>(out->image.keyRange) + sizeof out->image.keyRange;
    // Clears the stretch before decode, the gap between decode and key, and everything after
    // keyRange. This depends on the members being declared in that order, and on nothing that
    // needs clearing lying between key and keyRange.
    std::memset(at, 0, size_t(decode - at));
    std::memset(decode + sizeof out->image.decode, 0, size_t(key - decode) - sizeof out->image.decode);
    std::memset(past, 0, size_t(at + sizeof *out - past));
}

}  // namespace

// Returns 0 with a record in out, 1 when there are no more, or an error code. After an error the
// stream may stand in the middle of a record, so reading can't go on.
int dlRecNext(VmContext* ctx, DlRecReader* r, DlRec* out) {
    if (r->unread.kind) {
        // The last record's body, which its caller did not want, is passed over.
        DlRec skipped{};
        skipped.kind = r->unread.kind;
        skipped.segments = r->unread.segments;
        skipped.box[4] = r->unread.rows;
        skipped.box[5] = r->unread.words;
        r->unread.kind = 0;
        // Goes through the normal body reader, so a skipped body is checked as strictly as one
        // that is used, and its annotations are passed over too.
        if (const int e = readBody(ctx, r, &skipped)) return e;
    }
    if (r->left <= 0) return 1;
    clearRecord(out);
    int e = readInto(ctx, r, &out->header, 4);
    if (e) return e;
    r->left -= 1;
    const uint32_t h = out->header;
    out->kind = uint8_t(h & 0xFF);
    // Records don't carry their total length, so there is no way to step over a kind that isn't
    // understood.
    if (!dlRecKindKnown(out->kind)) return E_ioerror;
    switch (out->kind) {
    case DLR_OVERPRINT:
    case DLR_NOP:
    case DLR_NOP26:
        return 0;
    case DLR_FILLSCALARS:
        out->hasFlatness = (h & 0x1000) != 0;
        out->hasSmoothness = (h & 0x200000) != 0;
        if (out->hasFlatness && (e = readInto(ctx, r, &out->f[0], 4))) return e;
        if (out->hasSmoothness && (e = readInto(ctx, r, &out->f[1], 4))) return e;
        return 0;
    case DLR_DOT:
        return readInto(ctx, r, out->f, 8);
    case DLR_LINE: {
        float v[4];
        if ((e = readInto(ctx, r, v, sizeof v))) return e;
        const bool swapped = (h & 0x100) != 0;
        out->f[0] = v[0];
        out->f[2] = v[1];
        // Undoes the ordering by y: stored values 3 and 7 with the bit set come back as 7 for the
        // first point and 3 for the second.
        out->f[1] = swapped ? v[3] : v[2];
        out->f[3] = swapped ? v[2] : v[3];
        return 0;
    }
    case DLR_SAVERESTORE1: {
        const uint8_t form = uint8_t(h >> 8);
        // One kind serves two records. If the second byte isn't a blend form, the header is all
        // there is and its upper 24 bits are the operand.
        if (form != DLB_LINEAR && form != DLB_RADIAL) {
            out->operand = h >> 8;
            return 0;
        }
        auto& bl = out->blend;
        bl.form = form;
        bl.kind = int32_t((h >> 16) & 0xFF);
        bl.shape = form == DLB_RADIAL ? int32_t(h >> 24) : 0;
        uint32_t counts[3];
        if ((e = readInto(ctx, r, counts, sizeof counts))) return e;
        if (counts[0] > 255) return E_ioerror;
        out->hasColour = true;
        if ((e = readColourFields(ctx, r, counts[0], uint8_t(counts[1]), &out->colour))) return e;
        int32_t words[2];
        if ((e = readInto(ctx, r, words, sizeof words))) return e;
        bl.count = words[0];
        bl.pad = words[1];
        if ((e = readInto(ctx, r, bl.matrix, sizeof bl.matrix))) return e;
        if ((e = readInto(ctx, r, &bl.bits, 4))) return e;
        if (form == DLB_RADIAL && (e = readInto(ctx, r, &bl.skip, 4))) return e;
        // The length is derived again from the fields just read; -1 means they can't belong to a
        // blend the writer accepted.
        const int64_t bytes = dlRecBlendBytes(&out->colour, bl.count, bl.kind, bl.bits);
        if (bytes < 0) return E_ioerror;
        // The samples go behind the colour's DeviceN arrays in the buffer.
        const uint64_t used = colourBufferUse(out->colour), padded = pad4(uint64_t(bytes));
        const uint8_t* before = r->buffer;
        uint8_t* b = room(ctx, r, used + padded, used, &e);
        if (!b) return e;
        // Growing for the samples may have moved the colour's arrays, whose pointers were set
        // before that.
        if (b != before && used) rebaseColour(&out->colour, before, b);
        if ((e = readInto(ctx, r, b + used, padded))) return e;
        bl.data = b + used;
        bl.bytes = uint64_t(bytes);
        return 0;
    }
    case DLR_CLIPRESTORE:
    case DLR_SAVERESTORE:
        out->operand = h >> 8;
        return 0;
    case DLR_REPEATPATH:
        out->op = uint8_t(h >> 8);
        out->rule = uint8_t(h >> 16);
        out->extra = uint8_t(h >> 24);
        return 0;
    case DLR_REPEATSHAPE:
        out->op = uint8_t(h >> 8);
        out->extra = uint8_t(h >> 24);
        return 0;
    case DLR_CONTROL: {
        uint32_t cs[2];
        if ((e = readInto(ctx, r, cs, 8))) return e;
        out->code = cs[0];
        out->size = cs[1];
        if (!out->size) return readInto(ctx, r, &out->word, 8);
        // Reads the padding along with the data, while out->size keeps the unpadded length.
        uint8_t* b = room(ctx, r, pad4(out->size), 0, &e);
        if (!b) return e;
        if ((e = readInto(ctx, r, b, pad4(out->size)))) return e;
        out->data = b;
        return 0;
    }
    case DLR_STROKEPARAMS: {
        const uint32_t c = h >> 8;
        auto& st = out->stroke;
        st.changes = c;
        if ((c & 0x400) && (e = readInto(ctx, r, st.matrix, sizeof st.matrix))) return e;
        if (c & 0xF) {
            uint32_t packed;
            if ((e = readInto(ctx, r, &packed, 4))) return e;
            // The reverse of the packing in dlRecWriteStrokeParams.
            st.paintFlags = (packed & 1) | ((packed >> 8) & 3) << 6 | ((packed >> 16) & 3) << 4 | ((packed >> 24) & 1) << 2;
        }
        if ((c & 0x10) && (e = readInto(ctx, r, &st.flatness, 4))) return e;
        if ((c & 0x2000) && (e = readInto(ctx, r, &st.smoothness, 4))) return e;
        if ((c & 0x20) && (e = readInto(ctx, r, &st.miterLimit, 4))) return e;
        if ((c & 0x40) && (e = readInto(ctx, r, &st.halfWidth, 4))) return e;
        if (c & 0x100) {
            if ((e = readInto(ctx, r, &st.dashCount, 4))) return e;
            // Checked before the count is turned into an unsigned byte length.
            if (st.dashCount < 0) return E_ioerror;
            if (st.dashCount > 0) {
                if ((e = readInto(ctx, r, &st.dashOffset, 4))) return e;
                const uint64_t bytes = uint64_t(st.dashCount) * 4;
                uint8_t* b = room(ctx, r, bytes, 0, &e);
                if (!b) return e;
                if ((e = readInto(ctx, r, b, bytes))) return e;
                st.dash = reinterpret_cast<const float*>(b);
            }
            if ((e = readInto(ctx, r, &st.dashWord, 4))) return e;
        }
        return 0;
    }
    case DLR_TRANSFER: {
        const uint32_t n = h >> 8;
        out->operand = n;
        if (!n) return 0;
        const uint64_t bytes = uint64_t(n) * 8 + pad4(uint64_t(n) * 2);
        uint8_t* b = room(ctx, r, bytes, 0, &e);
        if (!b) return e;
        if ((e = readInto(ctx, r, b, bytes))) return e;
        out->values = reinterpret_cast<const uint64_t*>(b);
        out->indices = reinterpret_cast<const uint16_t*>(b + uint64_t(n) * 8);
        return 0;
    }
    case DLR_GLYPHS: {
        const uint32_t g = h >> 8;
        out->operand = g;
        if ((e = readInto(ctx, r, out->box, 8))) return e;
        const uint64_t bytes = uint64_t(g) * sizeof(DlRecGlyph);
        uint8_t* b = room(ctx, r, bytes, 0, &e);
        if (!b) return e;
        if (g && (e = readInto(ctx, r, b, bytes))) return e;
        out->glyphs = reinterpret_cast<const DlRecGlyph*>(b);
        return 0;
    }
    case DLR_SHAPE: {
        out->op = uint8_t(h >> 8);
        out->extra = uint8_t(h >> 24);
        out->rectangle = (h & 0x10000) != 0;
        // Fills the first four box words as xmin, ymin, xmax, ymax; the last two stay zero.
        if (out->rectangle) return readInto(ctx, r, out->box, 16);
        if ((e = readInto(ctx, r, out->box, 24))) return e;
        if (out->box[4] < 0 || out->box[5] < 0) return E_ioerror;
        return bodyOrLater(ctx, r, out);
    }
    case DLR_PATH: {
        out->op = uint8_t(h >> 8);
        out->rule = uint8_t((h >> 16) & 0xF);
        out->extra = uint8_t(h >> 24);
        if ((e = readInto(ctx, r, &out->segments, 4))) return e;
        if (out->segments < 0) return E_ioerror;
        if (out->segments > 4 && (e = readInto(ctx, r, out->bounds, 16))) return e;
        return bodyOrLater(ctx, r, out);
    }
    case DLR_COLOUR:
    case DLR_PAINTCOLOUR: {
        // The whole header is compared, not just its kind: a bare kind means that no colour was
        // recorded. The first word of the tail is the -1 and the second is the argument.
        if (h == DLR_PAINTCOLOUR) {
            int32_t tail[2];
            if ((e = readInto(ctx, r, tail, 8))) return e;
            out->argument = uint32_t(tail[1]);
            return 0;
        }
        // Every field is written by this recorder; a header without them is not one of its records.
        if ((h & 0x1F00) != 0x1F00) return E_ioerror;
        out->hasColour = true;
        if ((e = readColourFields(ctx, r, (h >> 16) & 0xFF, uint8_t(h >> 24), &out->colour))) return e;
        return readInto(ctx, r, &out->argument, 4);
    }
    case DLR_HALFTONE: {
        // Only the kind byte and the dictionary flag are ever set in this header.
        if (h & ~uint32_t(0x1FF)) return E_ioerror;
        auto& ht = out->halftone;
        if ((e = readInto(ctx, r, &ht.head, sizeof ht.head))) return e;
        if (ht.head.objectType != VT_HALFTONE) return E_ioerror;
        const uint64_t bytes = uint64_t(ht.head.count) * sizeof(DlHalftoneEntry);
        uint8_t* b = room(ctx, r, bytes, 0, &e);
        if (!b) return e;
        if (bytes && (e = readInto(ctx, r, b, bytes))) return e;
        ht.entries = reinterpret_cast<const DlHalftoneEntry*>(b);
        // Set explicitly, so a record without a dictionary gives the VM's null value.
        ht.dict = VM_NULL;
        return (h & 0x100) ? readInto(ctx, r, &ht.dict, 8) : 0;
    }
    case DLR_IMAGE: {
        auto& im = out->image;
        int32_t head[8];
        if ((e = readInto(ctx, r, head, sizeof head))) return e;
        im.kind = uint8_t((h >> 11) & 31);
        im.unculled = (h & 0x200) != 0;
        im.interpolate[1] = (h & 0x8000000) ? 1 : 0;
        im.interpolate[0] = (h & 0x400) ? 1 : 0;
        im.orientation = uint8_t(head[0]);
        im.bitsPerComponent = head[1];
        im.components = head[2];
        im.width[0] = head[3];
        im.rows[0] = head[4];
        im.width[1] = head[5];
        im.rows[1] = head[6];
        im.maskNotice = uint8_t(head[7]);
        if ((e = readInto(ctx, r, im.matrix, sizeof im.matrix))) return e;
        if ((e = readInto(ctx, r, &im.intent, 8))) return e;
        int32_t where[13];
        if ((e = readInto(ctx, r, where, sizeof where))) return e;
        DlImagePlace& p = im.place;
        p.mode = where[0];
        // Concerns this copy of the place. An image in the arena is reported through arenaPlace,
        // which holds the address of the store's own entry.
        p.inArena = false;
        p.width = where[1];
        p.rows = where[2];
        p.components = where[3];
        p.sampleBytes = where[4];
        p.maskWidth = where[5];
        p.maskRows = where[6];
        p.dataPos = {where[7], where[8]};
        p.maskPos = {where[9], where[10]};
        p.bands = where[11];
        p.columns = where[12];
        if (h & 0x100) {
            uint64_t at;
            if ((e = readInto(ctx, r, &at, 8))) return e;
            im.arenaPlace = reinterpret_cast<const DlImagePlace*>(uintptr_t(at));
            if (!im.arenaPlace) return E_ioerror;
        }
        // The mode stored twice has to agree, and the dimensions are checked before any user
        // multiplies them.
        if (p.mode != int32_t((h >> 20) & 15) || p.width < 0 || p.rows < 0 || p.components < 1 || p.maskWidth < 0 ||
            p.maskRows < 0 || (p.sampleBytes != 1 && p.sampleBytes != 2))
            return E_ioerror;
        if (h & 0x40000) {
            if ((e = readInto(ctx, r, &im.decodeCount, 4))) return e;
            // The count is tested before the read because decode is a fixed array inside the
            // record.
            if (im.decodeCount < 0 || im.decodeCount > 64) return E_ioerror;
            if ((e = readInto(ctx, r, im.decode, 4 * uint64_t(im.decodeCount)))) return e;
        }
        if (h & 0x10000) {
            uint32_t ch;
            if ((e = readInto(ctx, r, &ch, 4))) return e;
            out->hasColour = true;
            if ((e = readColourFields(ctx, r, ch & 0xFF, uint8_t(ch >> 8), &out->colour))) return e;
        }
        // The key arrays are read by component count into fixed arrays, so the count must be 1 to
        // 32 before either is read. Kind 0 is written without a key.
        if ((h & 0x6000000) && (im.kind == 0 || im.components < 1 || im.components > 32)) return E_ioerror;
        im.hasKey = (h & 0x2000000) != 0;
        im.hasKeyRange = (h & 0x4000000) != 0;
        if (im.hasKeyRange && !im.hasKey) return E_ioerror;
        if (im.hasKey && (e = readInto(ctx, r, im.key, 4 * uint64_t(im.components)))) return e;
        if (im.hasKeyRange && (e = readInto(ctx, r, im.keyRange, 4 * uint64_t(im.components)))) return e;
        return 0;
    }
    case DLR_PARAMBLOCK: {
        auto& pb = out->params;
        pb.extra = int32_t(h >> 8);
        if (pb.extra > kParamMaxExtra) return E_ioerror;
        uint32_t words[2];
        if ((e = readInto(ctx, r, words, 8))) return e;
        pb.mask = words[0];
        pb.keep = words[1];
        // The slots ({index, size, where} and, unless the bytes are read
        // where they lie in the arena, the bytes padded), then their table.
        uint64_t used = 0;
        int32_t last = -1;
        for (;;) {
            int32_t index;
            if ((e = readInto(ctx, r, &index, 4))) return e;
            if (index < 0) break;
            // The writer goes through the slots in ascending order, so an index that repeats or
            // goes back is a damaged record. This also limits how many slots can be collected.
            if (index <= last || index >= kParamFixedSlots + pb.extra) return E_ioerror;
            last = index;
            int32_t size;
            if ((e = readInto(ctx, r, &size, 4))) return e;
            if (size < 0 || size > kParamMaxSize) return E_ioerror;
            const uint64_t bytes = pad4(uint64_t(size));
            const uint8_t* at = bytes ? dlRecordPeek(&r->stream, bytes) : nullptr;
            // Copied bytes are rounded up to eight, keeping the next slot's header aligned: a size
            // of 10 is padded to 12 in the stream and takes 16 here, 32 with the slot's header.
            const uint64_t copied = at ? 0 : (bytes + 7) & ~uint64_t(7);
            // Uses grow rather than room because these 16 bytes are made up here and don't come
            // from the stream.
            uint8_t* b = grow(ctx, r, used + 16, used, &e);
            if (!b) return e;
            // Zero means that the bytes follow in the buffer; anything else is the address where
            // they lie in place. The second pass below tells the two apart by this.
            const uint64_t where = at ? uint64_t(reinterpret_cast<uintptr_t>(at)) : 0;
            std::memcpy(b + used, &index, 4);
            std::memcpy(b + used + 4, &size, 4);
            std::memcpy(b + used + 8, &where, 8);
            if (!at) {
                if (!(b = room(ctx, r, used + 16 + copied, used + 16, &e))) return e;
                if ((e = readInto(ctx, r, b + used + 16, bytes))) return e;
            }
            const uint8_t* data = at ? at : b + used + 16;
            if (index == DL_ROWTABLE_SLOT) {
                // A row table holds exactly its head and its rows.
                DlRowTable t;
                uint64_t head, rows, rowBytes;
                if (uint64_t(size) < offsetof(DlRowTable, rows)) return E_ioerror;
                // Only the part before the pointers is copied, which is all that dlRowTableSizes
                // looks at.
                std::memcpy(&t, data, offsetof(DlRowTable, rows));
                if (!dlRowTableSizes(&t, &head, &rows, &rowBytes) || head + rows * rowBytes != uint64_t(size))
                    return E_ioerror;
            }
            used += 16 + copied;
            pb.count += 1;
        }
        const uint64_t table = (used + 7) & ~uint64_t(7);
        // The table is built in a second pass because the buffer can move while slots are being
        // collected. Pointers into it are formed only after this last growth.
        uint8_t* b = grow(ctx, r, table + sizeof(DlRecParamSlot) * uint64_t(pb.count), used, &e);
        if (!b) return e;
        auto* slots = reinterpret_cast<DlRecParamSlot*>(b + table);
        uint64_t at = 0;
        for (int32_t i = 0; i < pb.count; ++i) {
            uint64_t where;
            std::memcpy(&slots[i].index, b + at, 4);
            std::memcpy(&slots[i].size, b + at + 4, 4);
            std::memcpy(&where, b + at + 8, 8);
            slots[i].bytes = where ? reinterpret_cast<const uint8_t*>(uintptr_t(where)) : b + at + 16;
            // Has to advance exactly as the first pass did: 16 bytes, plus the rounded data when
            // it was copied.
            at += 16 + (where ? 0 : (pad4(uint64_t(slots[i].size)) + 7) & ~uint64_t(7));
        }
        pb.slots = slots;
        return 0;
    }
    case DLR_FORM: {
        if ((e = readInto(ctx, r, &out->form, 8))) return e;
        uint8_t* b = room(ctx, r, sizeof(GsStrokeParams), 0, &e);
        if (!b) return e;
        if ((e = readInto(ctx, r, b, sizeof(GsStrokeParams)))) return e;
        out->formParams = reinterpret_cast<const GsStrokeParams*>(b);
        return 0;
    }
    default:
        // Reached by kinds that dlRecKindKnown accepts but that have no case above.
        return E_ioerror;
    }
}
