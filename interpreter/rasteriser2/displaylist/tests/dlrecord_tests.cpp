// Records written by their writers and read back field by field, from the
// arena and from the spill stream.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dlrecord.h"
#include "fonttest.h"
#include "gfxtest.h"
#include "graphics.h"
#include "rastertest.h"

namespace {

struct Job : fonttest::FontJobDevices {
    gfxtest::TraceJob job{0, 7, 200, 200, options()};
    VmContext* ctx() { return job.ctx(); }
};

// A path of n line segments owned by the test.
struct TestPath {
    explicit TestPath(int n) : kinds(size_t(n), SEG_LINE), slots(size_t(n)) {
        path.h.type = VT_PATH;
        path.h.refs = 1;
        path.count = n;
        path.kinds = kinds.data();
        path.slots = slots.data();
        for (int i = 0; i < n; ++i) {
            slots[size_t(i)].p[0] = float(i);
            slots[size_t(i)].p[1] = float(2 * i);
        }
        if (n) kinds[0] = SEG_END;
        path.boundsState = PB_VALID;
        const float b[4] = {0, float(n), 0, float(2 * n)};
        std::memcpy(path.bounds, b, sizeof b);
    }
    std::vector<uint8_t> kinds;
    std::vector<PathSlot> slots;
    PathObj path{};
};

class DlRecordTest : public ::testing::TestWithParam<uint64_t> {};  // the arena size, 0 for none

TEST_P(DlRecordTest, EveryBuiltKindReadsBackAsWritten) {
    Job j;
    DlStore s;
    ASSERT_EQ(dlStoreInit(j.ctx(), &s, 31, nullptr, nullptr, GetParam(), false), 0);
    VmContext* c = j.ctx();
    const float flat = 0.25f, smooth = 0.5f;
    TestPath p4(4), p5(5), p0(0);
    rastertest::Shape shape({{3, {1, 5}}, {4, {2, 4, 6, 8}}}, 5);
    const uint8_t data3[3] = {7, 8, 9};
    ASSERT_EQ(dlRecWriteOverprint(c, &s, 0x101), 0);
    ASSERT_EQ(dlRecWriteFillScalars(c, &s, &flat, nullptr), 0);
    ASSERT_EQ(dlRecWriteFillScalars(c, &s, &flat, &smooth), 0);
    ASSERT_EQ(dlRecWriteDot(c, &s, 1.5f, -2.5f), 0);
    ASSERT_EQ(dlRecWriteLine(c, &s, 1, 2, 3, 2), 0);   // equal y: not below, swapped
    ASSERT_EQ(dlRecWriteLine(c, &s, 1, 9, 3, 4), 0);   // towards smaller y
    ASSERT_EQ(dlRecWriteLine(c, &s, 1, 4, 3, 9), 0);
    ASSERT_EQ(dlRecWriteClipRestore(c, &s, 3), 0);
    ASSERT_EQ(dlRecWriteClipRestore(c, &s, 0), 0);
    ASSERT_EQ(dlRecWriteSaveRestore(c, &s, DLR_SAVERESTORE, 77), 0);
    ASSERT_EQ(dlRecWriteControl(c, &s, 0x10A0F, data3, 3, 0), 0);
    ASSERT_EQ(dlRecWriteControl(c, &s, 0x10010, nullptr, 0, 0x123456789ull), 0);
    ASSERT_EQ(dlRecWriteRepeatPath(c, &s, DLOP_FILL, 1, 0), 0);
    ASSERT_EQ(dlRecWriteRepeatShape(c, &s, DLOP_CLIP, 1), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_STROKE, 0, 0, &p4.path, false), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_CLIP, 1, 1, &p5.path, false), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_CLIP, 0, 0, &p0.path, false), 0);
    ASSERT_EQ(dlRecWriteShape(c, &s, DLOP_FILL, 0, shape.get()), 0);
    EXPECT_EQ(s.recordCount, 18);
    EXPECT_EQ(s.records.open != 0, GetParam() == 0);

    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    auto next = [&](uint8_t kind) {
        const int e = dlRecNext(c, &r, &rec);
        EXPECT_EQ(e, 0);
        EXPECT_EQ(rec.kind, kind);
        return e == 0;
    };
    ASSERT_TRUE(next(DLR_OVERPRINT));
    EXPECT_EQ(rec.header, 0x10102u);
    ASSERT_TRUE(next(DLR_FILLSCALARS));
    EXPECT_TRUE(rec.hasFlatness);
    EXPECT_FALSE(rec.hasSmoothness);
    EXPECT_EQ(rec.f[0], 0.25f);
    ASSERT_TRUE(next(DLR_FILLSCALARS));
    EXPECT_EQ(rec.f[1], 0.5f);
    ASSERT_TRUE(next(DLR_DOT));
    EXPECT_EQ(rec.f[0], 1.5f);
    EXPECT_EQ(rec.f[1], -2.5f);
    const float lines[3][4] = {{1, 2, 3, 2}, {1, 9, 3, 4}, {1, 4, 3, 9}};
    const uint32_t lineHeaders[3] = {0x10E, 0x10E, 0x0E};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(next(DLR_LINE));
        EXPECT_EQ(rec.header, lineHeaders[i]);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(rec.f[k], lines[i][k]) << i << " " << k;
    }
    ASSERT_TRUE(next(DLR_CLIPRESTORE));
    EXPECT_EQ(rec.header, 0x30Fu);
    EXPECT_EQ(rec.operand, 3u);
    ASSERT_TRUE(next(DLR_CLIPRESTORE));
    EXPECT_EQ(rec.header, 0x0Fu);
    ASSERT_TRUE(next(DLR_SAVERESTORE));
    EXPECT_EQ(rec.operand, 77u);
    ASSERT_TRUE(next(DLR_CONTROL));
    EXPECT_EQ(rec.code, 0x10A0Fu);
    EXPECT_EQ(rec.size, 3u);
    EXPECT_EQ(std::memcmp(rec.data, data3, 3), 0);
    ASSERT_TRUE(next(DLR_CONTROL));
    EXPECT_EQ(rec.size, 0u);
    EXPECT_EQ(rec.word, 0x123456789ull);
    ASSERT_TRUE(next(DLR_REPEATPATH));
    EXPECT_EQ(rec.op, DLOP_FILL);
    EXPECT_EQ(rec.rule, 1);
    ASSERT_TRUE(next(DLR_REPEATSHAPE));
    EXPECT_EQ(rec.op, DLOP_CLIP);
    EXPECT_EQ(rec.extra, 1);
    // 4 segments carry no box, 5 carry it.
    for (TestPath* tp : {&p4, &p5}) {
        ASSERT_TRUE(next(DLR_PATH));
        const int n = tp->path.count;
        EXPECT_EQ(rec.segments, n);
        EXPECT_EQ(rec.op, n == 4 ? DLOP_STROKE : DLOP_CLIP);
        if (n > 4) {
            EXPECT_EQ(rec.bounds[1], 5.0f);
            EXPECT_EQ(rec.bounds[3], 10.0f);
        } else {
            EXPECT_EQ(rec.bounds[1], 0.0f);
        }
        EXPECT_EQ(std::memcmp(rec.segmentData, tp->slots.data(), 32 * size_t(n)), 0);
        EXPECT_EQ(std::memcmp(rec.segmentKinds, tp->kinds.data(), size_t(n)), 0);
        EXPECT_EQ(rec.references, 0);
    }
    ASSERT_TRUE(next(DLR_PATH));
    EXPECT_EQ(rec.segments, 0);
    ASSERT_TRUE(next(DLR_SHAPE));
    EXPECT_FALSE(rec.rectangle);
    EXPECT_EQ(rec.box[4], shape.get()->bandCount);
    int32_t words = 0;
    for (int32_t i = 0; i < rec.box[4]; ++i) {
        EXPECT_EQ(rec.rows[2 * i], shape.get()->bands[i].y);
        EXPECT_EQ(rec.rows[2 * i + 1], shape.get()->bands[i].count);
        for (int32_t k = 0; k < rec.rows[2 * i + 1]; ++k) EXPECT_EQ(rec.spans[words + k], shape.get()->bands[i].x[k]);
        words += rec.rows[2 * i + 1];
    }
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
}

// Glyph segments' heap words are kept by the store until it goes.
TEST(DlRecordKeep, GlyphSegmentObjectsAreKeptOnce) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 33, nullptr, nullptr, 0, false), 0);
    VmString* font = vmNewStringFrom(c, "font", 4, 1);
    ASSERT_NE(font, nullptr);
    TestPath p(2);
    p.kinds[1] = SEG_GLYPH;
    PathGlyphSlot* g = pathGlyph(&p.path, 1);
    g->font = vmVal(font);
    g->second = VM_NULL;
    const int32_t before = font->h.refs;
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &p.path, false), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &p.path, false), 0);
    EXPECT_EQ(font->h.refs, before + 1);
    EXPECT_EQ(s.keptCount, 1);
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.references, 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
    EXPECT_EQ(font->h.refs, before);
    objRelease(c, vmVal(font));
}

// A restore takes a save's local objects whatever references they have: a
// glyph segment whose font is one of them is written (and held by a
// recorder) as a segment that only marks its glyph's place, and nothing of
// it is kept; a global font in the same path is kept.
TEST(DlRecordKeep, GlyphSegmentsOfFontsARestoreMayTakeOnlyMarkTheirPlaces) {
    Job j;
    VmContext* c = j.ctx();
    j.job.run("save /s exch def");
    ASSERT_GT(c->saveLevel, 0);
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 35, nullptr, nullptr, 0, false), 0);
    VmString* local = vmNewStringFrom(c, "local", 5, 0);
    VmString* global = vmNewStringFrom(c, "global", 6, 1);
    ASSERT_TRUE(local && global);
    TestPath p(3);
    p.kinds[1] = p.kinds[2] = SEG_GLYPH;
    for (int i : {1, 2}) {
        PathGlyphSlot* g = pathGlyph(&p.path, i);
        g->font = vmVal(i == 1 ? local : global);
        g->second = VM_NULL;
        g->selector = 65;
    }
    EXPECT_TRUE(pathGlyphTransient(c, &p.path, 1));
    EXPECT_FALSE(pathGlyphTransient(c, &p.path, 2));
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &p.path, false), 0);
    EXPECT_EQ(local->h.refs, 1);
    EXPECT_EQ(global->h.refs, 2);
    EXPECT_EQ(s.keptCount, 1);
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.references, 1);
    ASSERT_EQ(rec.segments, 3);
    PathGlyphSlot read[3];
    std::memcpy(read, rec.segmentData, sizeof read);
    EXPECT_EQ(read[1].font, VM_NULL);
    EXPECT_EQ(read[1].selector, -1);
    EXPECT_EQ(read[2].font, vmVal(global));
    EXPECT_EQ(read[2].selector, 65);
    dlRecReaderClose(c, &r);
    // What a recorder holds is a copy so marked; the path itself is unchanged.
    PathObj* held = pathKeepPastRestore(c, &p.path);
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held, &p.path);
    EXPECT_EQ(pathGlyph(held, 1)->font, VM_NULL);
    EXPECT_EQ(pathGlyph(held, 2)->font, vmVal(global));
    EXPECT_EQ(pathGlyph(&p.path, 1)->font, vmVal(local));
    EXPECT_EQ(local->h.refs, 1);
    pathRelease(c, held);
    dlStoreDestroy(c, &s);
    EXPECT_EQ(global->h.refs, 1);
    objRelease(c, vmVal(local));
    objRelease(c, vmVal(global));
}

// Byte counts and contents of transfer and glyph records, from both places.
TEST_P(DlRecordTest, TransferAndGlyphRecords) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 43, nullptr, nullptr, GetParam(), false), 0);
    VmString* proc = vmNewStringFromC(c, "proc");
    ASSERT_NE(proc, nullptr);
    const VmValue values[3] = {vmVal(proc), vmInt(4), vmVal(proc)};
    const uint16_t indices[3] = {0, 1, 2};
    const DlRecGlyph glyphs[2] = {{10, -20, 0x1000}, {30, 40, 0x2000}};
    struct Step {
        int64_t bytes;
        int e;
    } steps[4];
    int64_t at = s.accountedSize;
    auto step = [&](int k, int e) {
        steps[k] = Step{s.accountedSize - at, e};
        at = s.accountedSize;
    };
    step(0, dlRecWriteTransfer(c, &s, nullptr, nullptr, 0));
    step(1, dlRecWriteTransfer(c, &s, values, indices, 3));
    step(2, dlRecWriteGlyphs(c, &s, 5, 9, glyphs, 2));
    step(3, dlRecWriteGlyphs(c, &s, 0, 0, nullptr, 0));
    const int64_t want[4] = {4, 4 + 24 + 8, 4 + 8 + 32, 4 + 8};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(steps[k].e, 0);
        EXPECT_EQ(steps[k].bytes, want[k]) << k;
    }
    EXPECT_EQ(s.keptCount, 1);
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.header, 4u);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(rec.operand, 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(rec.values[k], values[k]);
        EXPECT_EQ(rec.indices[k], indices[k]);
    }
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.kind, DLR_GLYPHS);
    ASSERT_EQ(rec.operand, 2u);
    EXPECT_EQ(rec.box[0], 5);
    EXPECT_EQ(rec.box[1], 9);
    EXPECT_EQ(rec.glyphs[1].x, 30);
    EXPECT_EQ(rec.glyphs[0].y, -20);
    EXPECT_EQ(rec.glyphs[1].glyph, 0x2000u);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.operand, 0u);
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
    objRelease(c, vmVal(proc));
}

// Only the fields the change mask names are written, and read back as they were.
TEST_P(DlRecordTest, StrokeParametersByChangeMask) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 47, nullptr, nullptr, GetParam(), false), 0);
    GsStrokeParams sp{};
    sp.paintFlags = PF_OVERPRINT | PF_STROKEADJUST | 0x20 | 0x80;  // cap 2, join 2
    sp.flatness = 0.75f;
    sp.smoothness = 0.125f;
    sp.miterLimit = 7;
    sp.halfWidth = 1.5f;
    sp.dashSerial = 42;
    const float dm[6] = {2, 0, 0, -2, 10, 20};
    std::memcpy(sp.dm, dm, sizeof dm);
    alignas(DashBlock) uint8_t dashBytes[sizeof(DashBlock) + sizeof(float)];
    auto* dash = reinterpret_cast<DashBlock*>(dashBytes);
    dash->count = 2;
    dash->offset = 0.5f;
    dash->lengths[0] = 3;
    (&dash->lengths[0])[1] = 4;
    struct Case {
        uint32_t changes;
        const DashBlock* dash;
        int64_t bytes;
    } cases[] = {
        {0x40, nullptr, 8},
        {0x100, nullptr, 12},                     // an empty dash: its count and word
        {0x400 | 0xF | 0x10 | 0x2000 | 0x20 | 0x40 | 0x100, dash, 4 + 24 + 4 + 16 + 20},
        {0x2, nullptr, 8},
    };
    for (const Case& k : cases) {
        const int64_t before = s.accountedSize;
        ASSERT_EQ(dlRecWriteStrokeParams(c, &s, k.changes, &sp, k.dash), 0);
        EXPECT_EQ(s.accountedSize - before, k.bytes) << std::hex << k.changes;
    }
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.changes);
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_EQ(rec.kind, DLR_STROKEPARAMS);
        const auto& st = rec.stroke;
        EXPECT_EQ(st.changes, k.changes);
        if (k.changes & 0x40) {
            // Half the line width travels, as the state holds it.
            EXPECT_EQ(st.halfWidth, 1.5f);
        }
        if (k.changes & 0xF) {
            EXPECT_EQ(st.paintFlags, sp.paintFlags);
        }
        if (k.changes & 0x100) {
            EXPECT_EQ(st.dashWord, 42);
            EXPECT_EQ(st.dashCount, k.dash ? 2 : 0);
        }
        if (k.dash) {
            EXPECT_EQ(st.dashOffset, 0.5f);
            EXPECT_EQ(st.dash[0], 3.0f);
            EXPECT_EQ(st.dash[1], 4.0f);
            EXPECT_EQ(std::memcmp(st.matrix, dm, sizeof dm), 0);
            EXPECT_EQ(st.flatness, 0.75f);
            EXPECT_EQ(st.smoothness, 0.125f);
            EXPECT_EQ(st.miterLimit, 7.0f);
        }
    }
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
}

// Path records: bit 23 of the header is bit 0 of the path's second flag
// word; a single context writes the auxiliary list only after a non-zero
// reference count, contexts sharing the list write it always and no count.
TEST_P(DlRecordTest, PathRecordsCarryTheirFlagAndAuxiliaryList) {
    Job j;
    VmContext* c = j.ctx();
    struct Case {
        bool shared;
        uint32_t boundsState;
        int32_t aux;
        int64_t bytes;
    } cases[] = {
        // header, count, 2 segments, 2 kind bytes padded, then the tail
        {false, PB_VALID, 0, 4 + 4 + 64 + 4 + 4},
        {false, PB_VALID | 1, 2, 4 + 4 + 64 + 4 + 4},   // no references: no list
        {true, PB_VALID, 0, 4 + 4 + 64 + 4 + 4},
        {true, PB_VALID | 1, 2, 4 + 4 + 64 + 4 + 4 + 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.shared << " " << k.boundsState << " " << k.aux);
        DlStore s;
        ASSERT_EQ(dlStoreInit(c, &s, 29, nullptr, nullptr, GetParam(), false), 0);
        TestPath tp(2);
        tp.path.boundsState = k.boundsState;
        std::vector<uint32_t> ann(size_t(2 * k.aux));
        for (size_t i = 0; i < ann.size(); ++i) ann[i] = uint32_t(0xA0 + i);
        if (k.aux) {
            tp.path.annotations = ann.data();
            tp.path.annCount = uint32_t(k.aux);
            tp.path.annCapacity = k.aux;
        }
        const int64_t before = s.accountedSize;
        ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 1, 0, &tp.path, k.shared), 0);
        EXPECT_EQ(s.accountedSize - before, k.bytes);
        ASSERT_EQ(dlRecWriteDot(c, &s, 4, 5), 0);  // the record after it is found where it starts
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(c, &s, &r, k.shared), 0);
        DlRec rec;
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_EQ(rec.kind, DLR_PATH);
        EXPECT_EQ((rec.header >> 23) & 1, k.boundsState & 1);
        EXPECT_EQ(rec.rule, 1);
        EXPECT_EQ(rec.references, k.shared ? -1 : 0);
        const int32_t listed = k.shared ? k.aux : 0;
        EXPECT_EQ(rec.auxCount, listed);
        if (listed) {
            ASSERT_NE(rec.aux, nullptr);
            EXPECT_EQ(std::memcmp(rec.aux, ann.data(), 8 * size_t(listed)), 0);
        }
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        EXPECT_EQ(rec.kind, DLR_DOT);
        EXPECT_EQ(rec.f[1], 5.0f);
        EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
        dlRecReaderClose(c, &r);
        dlStoreDestroy(c, &s);
    }
}

// An entry of `size` bytes counting up from `first`, put in slot i of a block.
void putEntry(VmContext* c, ParamBlock* b, int i, int32_t size, uint8_t first, bool masked) {
    auto* e = static_cast<ParamEntry*>(memAllocZero(c, offsetof(ParamEntry, data) + size_t(size)));
    ASSERT_NE(e, nullptr);
    e->h.refs = 1;
    e->h.type = 31;
    e->size = size;
    for (int32_t k = 0; k < size; ++k) paramEntryBytes(e)[k] = uint8_t(first + k);
    gsParamSlots(b)[i] = &e->h;
    if (masked) b->mask |= 1u << (i % 32);
}

// Slots written whole or from 12, only those present under the mask, each
// at its own size; read back slot by slot with the block's words (from the
// arena, where they lie).
TEST_P(DlRecordTest, ParameterBlockRecordsReadBackSlotBySlot) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 45, nullptr, nullptr, GetParam(), false), 0);
    ParamBlock* b = gsNewParamBlock(c, 3);
    ASSERT_NE(b, nullptr);
    b->keep = 0x5A5A;
    putEntry(c, b, 0, 5, 1, true);
    putEntry(c, b, 3, 8, 40, false);  // present, not under the mask: not written
    b->mask |= 1u << 7;                // under the mask, not present: not written
    putEntry(c, b, 11, 301, 7, true);
    putEntry(c, b, 12, 0, 0, true);
    putEntry(c, b, 25, 4, 200, true);  // an extra slot
    struct Slot {
        int32_t index, size;
        uint8_t first;
    };
    const std::vector<Slot> whole = {{0, 5, 1}, {11, 301, 7}, {12, 0, 0}, {25, 4, 200}};
    const std::vector<Slot> upper = {{12, 0, 0}, {25, 4, 200}};
    const uint32_t mask = b->mask;
    auto length = [](const std::vector<Slot>& v) {
        int64_t n = 12 + 4;
        for (const Slot& sl : v) n += 8 + ((sl.size + 3) & ~3);
        return n;
    };
    int64_t at = s.accountedSize;
    ASSERT_EQ(dlRecWriteParamBlock(c, &s, b, 0), 0);
    EXPECT_EQ(s.accountedSize - at, length(whole));
    at = s.accountedSize;
    ASSERT_EQ(dlRecWriteParamBlock(c, &s, b, 12), 0);
    EXPECT_EQ(s.accountedSize - at, length(upper));
    EXPECT_EQ(dlRecWriteParamBlock(c, &s, b, 5), E_rangecheck);
    EXPECT_EQ(s.recordCount, 2);
    gsReleaseParamBlock(c, b);

    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    for (const auto* want : {&whole, &upper}) {
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        EXPECT_EQ(rec.kind, DLR_PARAMBLOCK);
        EXPECT_EQ(rec.header, uint32_t(3 << 8 | DLR_PARAMBLOCK));
        EXPECT_EQ(rec.params.extra, 3);
        EXPECT_EQ(rec.params.mask, mask);
        EXPECT_EQ(rec.params.keep, 0x5A5Au);
        ASSERT_EQ(rec.params.count, int32_t(want->size()));
        for (size_t i = 0; i < want->size(); ++i) {
            const Slot& sl = (*want)[i];
            EXPECT_EQ(rec.params.slots[i].index, sl.index);
            ASSERT_EQ(rec.params.slots[i].size, sl.size);
            // Records in the arena are read where they lie.
            const uint8_t* at = rec.params.slots[i].bytes;
            if (GetParam() && sl.size) {
                EXPECT_TRUE(at >= s.recordBase && at < s.writePos) << sl.index;
            }
            for (int32_t k = 0; k < sl.size; ++k)
                ASSERT_EQ(rec.params.slots[i].bytes[k], uint8_t(sl.first + k)) << sl.index << " " << k;
        }
    }
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
}

// Parameter-block bodies that no writer makes stop the walk with ioerror:
// slots out of order or past the block, negative or oversized sizes, an
// extra count past the largest block, a body that ends early, row tables
// whose counts run past their size.
TEST(DlRecordKinds, MalformedParameterBlocksAreIoerror) {
    const std::vector<std::vector<int32_t>> bodies = {
        {18, 0, 0, 5, 0, 3, 0, -1},              // slot 3 after slot 5
        {18, 0, 0, 23, 0, -1},                   // slot 23 of a block of 23
        {18, 0, 0, 2, -4, -1},                   // negative size
        {18, 0, 0, 2, 1 << 25, -1},              // larger than an entry
        {18 | 5000 << 8, 0, 0, -1},              // extra count past the largest block
        {18, 0, 0, 2, 64, 0},                    // the data passes the end
        // Slot-10 row tables whose counts do not give their size, or name
        // more rows than any entry holds.
        {18, 0, 0, 10, 24, 1, 1, 1, 1, 1, 0, -1},
        {18, 0, 0, 10, 8, 1, 1, -1},
        {18, 0, 0, 10, 24, 1 << 24, 1 << 24, 1 << 24, 1 << 24, 1, 0, -1},
        {18, 0, 0, 10, 24, 0, 1, 1, 1, 3, 0, -1},
    };
    for (size_t k = 0; k < bodies.size(); ++k) {
        SCOPED_TRACE(k);
        Job j;
        VmContext* c = j.ctx();
        DlStore s;
        ASSERT_EQ(dlStoreInit(c, &s, 49, nullptr, nullptr, 1 << 12, false), 0);
        const std::vector<int32_t>& body = bodies[k];
        ASSERT_EQ(dlRecPut(c, &s, body.data(), 4 * body.size()), 0);
        dlRecCommit(&s);
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
        DlRec rec;
        EXPECT_EQ(dlRecNext(c, &r, &rec), E_ioerror);
        dlRecReaderClose(c, &r);
        dlStoreDestroy(c, &s);
    }
}

// A form record is the header, the list (kept) and the call's paint
// parameters at their own size; save-or-restore records of both kinds carry
// their operand.
TEST_P(DlRecordTest, FormAndSaveRestoreRecords) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 47, nullptr, nullptr, GetParam(), false), 0);
    VmString* form = vmNewStringFromC(c, "form");
    ASSERT_NE(form, nullptr);
    GsStrokeParams params{};
    params.paintFlags = 0x1D5;
    params.flatness = 0.75f;
    params.halfWidth = 2.5f;
    params.dashSerial = 17;
    params.paramSerial = -4;
    for (int k = 0; k < 6; ++k) params.dm[k] = float(k) + 0.5f;
    params.invDet = 0.125f;
    int64_t at = s.accountedSize;
    ASSERT_EQ(dlRecWriteForm(c, &s, vmVal(form), &params), 0);
    EXPECT_EQ(s.accountedSize - at, int64_t(4 + 8 + sizeof(GsStrokeParams)));
    EXPECT_EQ(s.keptCount, 1);
    EXPECT_EQ(dlRecWriteForm(c, &s, vmVal(form), nullptr), E_rangecheck);
    at = s.accountedSize;
    ASSERT_EQ(dlRecWriteSaveRestore(c, &s, DLR_SAVERESTORE1, 0x12345), 0);
    ASSERT_EQ(dlRecWriteSaveRestore(c, &s, DLR_SAVERESTORE, 3), 0);
    EXPECT_EQ(s.accountedSize - at, 8);
    EXPECT_EQ(dlRecWriteSaveRestore(c, &s, DLR_CONTROL, 3), E_rangecheck);
    EXPECT_EQ(s.recordCount, 3);

    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.header, uint32_t(DLR_FORM));
    EXPECT_EQ(rec.form, vmVal(form));
    ASSERT_NE(rec.formParams, nullptr);
    EXPECT_EQ(std::memcmp(rec.formParams, &params, sizeof params), 0);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.kind, DLR_SAVERESTORE1);
    EXPECT_EQ(rec.operand, 0x12345u);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.kind, DLR_SAVERESTORE);
    EXPECT_EQ(rec.operand, 3u);
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
    objRelease(c, vmVal(form));
}

INSTANTIATE_TEST_SUITE_P(ArenaAndStream, DlRecordTest, ::testing::Values(uint64_t(0), uint64_t(1) << 16));

// Kinds outside the table stop the walk with ioerror, whatever follows.
TEST(DlRecordKinds, UnknownKindsAreIoerror) {
    for (uint32_t kind : {9u, 12u, 16u, 22u, 23u, 28u, 200u}) {
        SCOPED_TRACE(kind);
        Job j;
        VmContext* c = j.ctx();
        DlStore s;
        ASSERT_EQ(dlStoreInit(c, &s, 35, nullptr, nullptr, 1 << 12, false), 0);
        ASSERT_EQ(dlRecWriteDot(c, &s, 1, 1), 0);
        DlRecMark m = dlRecBegin(&s);
        ASSERT_EQ(dlRecPut(c, &s, &kind, 4), 0);
        dlRecCommit(&s);
        (void)m;
        ASSERT_EQ(dlRecWriteDot(c, &s, 2, 2), 0);
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
        DlRec rec;
        EXPECT_EQ(dlRecNext(c, &r, &rec), 0);
        EXPECT_EQ(dlRecNext(c, &r, &rec), E_ioerror);
        dlRecReaderClose(c, &r);
        dlStoreDestroy(c, &s);
    }
}

// A record whose chunks cannot all be written is taken back: not counted, not read.
TEST(DlRecordWhole, HalfWrittenRecordIsNeverCounted) {
    dlStoreSetFileShiftForTests(10);
    {
        Job j;
        VmContext* c = j.ctx();
        DlStore s;
        ASSERT_EQ(dlStoreInit(c, &s, 37, nullptr, nullptr, 0, false), 0);
        std::vector<uint8_t> big(19 * 1024);
        ASSERT_EQ(dlRecWriteControl(c, &s, 1, big.data(), uint32_t(big.size()), 0), 0);
        const int64_t held = s.accountedSize;
        // The header and sizes fit, the data passes the 20th file.
        EXPECT_EQ(dlRecWriteControl(c, &s, 2, big.data(), 2048, 0), E_VMerror);
        EXPECT_EQ(s.recordCount, 1);
        EXPECT_EQ(s.accountedSize, held);
        ASSERT_EQ(dlRecWriteDot(c, &s, 4, 5), 0);
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
        DlRec rec;
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        EXPECT_EQ(rec.code, 1u);
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        EXPECT_EQ(rec.kind, DLR_DOT);
        EXPECT_EQ(rec.f[1], 5.0f);
        EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
        dlRecReaderClose(c, &r);
        dlStoreDestroy(c, &s);
    }
    dlStoreSetFileShiftForTests(30);
}

// A record count larger than what the stream holds (a store whose count was
// raised) ends in ioerror, never a read past the data.
TEST(DlRecordWhole, CountPastTheDataIsIoerror) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 39, nullptr, nullptr, 0, false), 0);
    ASSERT_EQ(dlRecWriteControl(c, &s, 1, nullptr, 0, 5), 0);
    s.recordCount = 3;
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(dlRecNext(c, &r, &rec), E_ioerror);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
}

}  // namespace

namespace {

TEST_P(DlRecordTest, ColourRecordsReadBackFieldByField) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 51, nullptr, nullptr, GetParam(), false), 0);
    ColourRecord rgb{};
    rgb.family = 0x3;
    rgb.space = VM_NULL;
    rgb.pattern = VM_NULL;
    rgb.colorantName = VM_NULL;
    rgb.attributes = VM_NULL;
    rgb.profileIndex = -1;
    for (int i = 0; i < 8; ++i) rgb.deviceValues[i] = uint16_t(1000 * i + 7);
    rgb.components[0] = 0.25f;
    rgb.components[2] = 0.75f;
    // DeviceN: two colorants with their tints and levels.
    VmValue names[2] = {VM_NULL, VM_TRUE};
    float tints[2] = {0.5f, 1.0f};
    uint16_t levels[2] = {0x7FFF, 0xFFFE};
    ColourRecord dn = rgb;
    dn.family = FAM_DEVICEN | 0x3;
    dn.colorantCount = 2;
    dn.names = names;
    dn.tints = tints;
    dn.tints16 = levels;
    dn.someColorantMissing = 1;
    ASSERT_EQ(dlRecWriteColour(c, &s, DLR_COLOUR, &rgb, 1), 0);
    ASSERT_EQ(dlRecWriteColour(c, &s, DLR_COLOUR, &dn, 0), 0);  // a fill colour ends with 1 whatever is asked
    ASSERT_EQ(dlRecWriteColour(c, &s, DLR_PAINTCOLOUR, nullptr, 0), 0);
    ASSERT_EQ(dlRecWriteColour(c, &s, DLR_PAINTCOLOUR, &rgb, 5), 0);
    // A kind-1 record needs a colour; other kinds are not colour records.
    EXPECT_EQ(dlRecWriteColour(c, &s, DLR_COLOUR, nullptr, 0), E_rangecheck);
    EXPECT_EQ(dlRecWriteColour(c, &s, DLR_PATH, &rgb, 0), E_rangecheck);
    EXPECT_EQ(s.recordCount, 4);
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.kind, DLR_COLOUR);
    EXPECT_TRUE(rec.hasColour);
    EXPECT_EQ(rec.colour.family, 0x3u);
    EXPECT_EQ(std::memcmp(rec.colour.deviceValues, rgb.deviceValues, sizeof rgb.deviceValues), 0);
    EXPECT_EQ(rec.colour.components[2], 0.75f);
    EXPECT_EQ(rec.colour.colorantCount, 0);
    EXPECT_EQ(rec.argument, 1u);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.header >> 16 & 0xFF, 2u);
    ASSERT_EQ(rec.colour.colorantCount, 2);
    EXPECT_EQ(rec.colour.names[1], VM_TRUE);
    EXPECT_EQ(rec.colour.tints[0], 0.5f);
    EXPECT_EQ(rec.colour.tints16[1], 0xFFFE);
    EXPECT_EQ(rec.colour.transferredTints, nullptr);
    EXPECT_EQ(rec.colour.someColorantMissing, 1);
    EXPECT_EQ(rec.argument, 1u);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.kind, DLR_PAINTCOLOUR);
    EXPECT_FALSE(rec.hasColour);
    EXPECT_EQ(rec.header, uint32_t(DLR_PAINTCOLOUR));
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_TRUE(rec.hasColour);
    EXPECT_EQ(rec.argument, 5u);
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
}

}  // namespace

namespace {

TEST_P(DlRecordTest, ImageAndHalftoneRecordsReadBackFieldByField) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 53, nullptr, nullptr, GetParam(), false), 0);
    ColourRecord gray{};
    gray.family = 0x1;
    gray.space = gray.pattern = gray.colorantName = gray.attributes = VM_NULL;
    const float decode[2] = {1, 0};
    ImageRecord im{};
    im.kind = 2;
    im.orientation = 1;
    im.interpolate[0] = 1;
    im.bitsPerComponent = 16;
    im.components = 1;
    im.width[0] = 3;
    im.rows[0] = 2;
    im.width[1] = 6;
    im.rows[1] = 4;
    im.decode = decode;
    im.colour = &gray;
    im.intent = VM_NULL;
    for (int i = 0; i < 6; ++i) im.matrix[i] = float(i + 1);
    DlImagePlace place{};
    place.mode = 0;
    place.width = 3;
    place.rows = 2;
    place.components = 1;
    place.sampleBytes = 2;
    place.maskWidth = 6;
    place.maskRows = 4;
    place.dataPos = {1, 40};
    place.maskPos = {0, 8};
    DlImagePlace arena = place;
    arena.inArena = true;
    ASSERT_EQ(dlRecWriteImage(c, &s, &im, &place), 0);
    ASSERT_EQ(dlRecWriteImage(c, &s, &im, &arena), 0);
    ASSERT_EQ(dlRecWriteHalftone(c, &s, VM_NULL, VM_TRUE), 0);
    // Colour keys with their ranges, and an image whose rows came with a
    // palette (the rows hold its colours: nothing of it is written).
    ImageRecord keyed = im;
    keyed.decode = nullptr;
    keyed.components = 3;
    keyed.bitsPerComponent = 8;
    const int32_t key[3] = {3, 70000, -1}, range[3] = {0, 5, 9};
    keyed.colourKey = key;
    keyed.colourKeyRange = range;
    ASSERT_EQ(dlRecWriteImage(c, &s, &keyed, &place), 0);
    ImageRecord paletted = keyed;
    paletted.kind = 1;
    paletted.colourKey = nullptr;
    paletted.colourKeyRange = nullptr;
    const uint8_t palette[4 + 6] = {2, 0, 0, 0, 255, 0, 0, 0, 0, 255};
    paletted.lookup = palette;
    const int32_t keptBefore = s.keptCount;
    ASSERT_EQ(dlRecWriteImage(c, &s, &paletted, &place), 0);
    EXPECT_EQ(s.keptCount, keptBefore);
    // Keys of more than 32 components are refused and write nothing.
    ImageRecord wide = keyed;
    wide.components = 33;
    EXPECT_EQ(dlRecWriteImage(c, &s, &wide, &place), E_rangecheck);
    EXPECT_EQ(s.recordCount, 5);
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_EQ(rec.kind, DLR_IMAGE);
        EXPECT_EQ(rec.image.kind, 2);
        EXPECT_EQ(rec.image.orientation, 1);
        EXPECT_EQ(rec.image.interpolate[0], 1);
        EXPECT_EQ(rec.image.interpolate[1], 0);
        EXPECT_EQ(rec.image.bitsPerComponent, 16);
        EXPECT_EQ(rec.image.width[1], 6);
        EXPECT_EQ(rec.image.rows[1], 4);
        EXPECT_EQ(rec.image.matrix[5], 6.0f);
        EXPECT_EQ(rec.image.decodeCount, 2);
        EXPECT_EQ(rec.image.decode[0], 1.0f);
        EXPECT_EQ(rec.image.place.dataPos.fileIndex, 1);
        EXPECT_EQ(rec.image.place.dataPos.offset, 40);
        EXPECT_EQ(rec.image.place.maskRows, 4);
        EXPECT_TRUE(rec.hasColour);
        EXPECT_EQ(rec.colour.family, 0x1u);
        // The arena image is found through its place.
        EXPECT_EQ(rec.image.arenaPlace, k ? &arena : nullptr);
    }
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.kind, DLR_HALFTONE);
    // No halftone record: no screens; a dictionary that is no object is not written.
    EXPECT_EQ(rec.halftone.head.count, 0);
    EXPECT_EQ(rec.halftone.head.objectType, VT_HALFTONE);
    EXPECT_EQ(rec.halftone.dict, VmValue(VM_NULL));
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(rec.kind, DLR_IMAGE);
    EXPECT_EQ(rec.image.components, 3);
    EXPECT_EQ(rec.image.decodeCount, 0);
    ASSERT_TRUE(rec.image.hasKey);
    ASSERT_TRUE(rec.image.hasKeyRange);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.image.key[i], key[i]);
        EXPECT_EQ(rec.image.keyRange[i], range[i]);
    }
    EXPECT_TRUE(rec.hasColour);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(rec.kind, DLR_IMAGE);
    EXPECT_EQ(rec.image.kind, 1);
    EXPECT_FALSE(rec.image.hasKey);
    EXPECT_FALSE(rec.image.hasKeyRange);
    EXPECT_EQ(rec.image.components, 3);
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
}

}  // namespace

namespace {

ColourRecord blendColour(uint32_t family) {
    ColourRecord c{};
    c.family = family;
    c.space = c.pattern = c.colorantName = c.attributes = VM_NULL;
    c.profileIndex = -1;
    c.deviceValues[1] = 0x1234;
    return c;
}

// The record bytes written so far (the arena's or the stream's).
std::vector<uint8_t> recordBytes(VmContext* c, DlStore* s) {
    DlRecordReader rr;
    EXPECT_EQ(dlRecordReaderStart(c, s, &rr), 0);
    std::vector<uint8_t> bytes(size_t(dlRecordLeft(&rr)));
    EXPECT_EQ(dlRecordRead(c, &rr, bytes.data(), bytes.size()), 0);
    dlRecordReaderEnd(c, &rr);
    return bytes;
}

// Blend records (kind 21, forms 22 and 23) read back with the call's
// arguments and samples: packed samples of 8 and 16 bits, start and
// increment pairs, a DeviceN colour's arrays beside the samples; kind 21
// without a blend form stays a save or restore.
TEST_P(DlRecordTest, BlendRecordsReadBackAsTheirCalls) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 53, nullptr, nullptr, GetParam(), false), 0);
    const ColourRecord rgb = blendColour(0x3);
    VmValue names[2] = {VM_NULL, VM_TRUE};
    float tints[2] = {0.5f, 1.0f};
    ColourRecord dn = blendColour(FAM_DEVICEN | 0x2);
    dn.colorantCount = 2;
    dn.names = names;
    dn.tints = tints;
    dn.someColorantMissing = 1;
    std::vector<uint8_t> packed(7 * 3);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 37 + 1);
    std::vector<uint16_t> wide(5 * 2);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint16_t(i * 6007 + 3);
    const float pairs[4] = {0.0f, 0.1f, 1.0f, -0.25f};
    const float m[6] = {20, 0, 0, 10, 3.5f, -4};
    const DlRecBlendArgs calls[] = {
        {DLB_LINEAR, packed.data(), 7, 8, 0, 8, &rgb, m, 0, 0},
        {DLB_RADIAL, wide.data(), 5, 8, 1, 16, &dn, m, 2, 3},
        {DLB_LINEAR, pairs, 11, 2, 0, 16, &dn, m, 0, 0},
        {DLB_RADIAL, pairs, 4, 0, 2, 8, &dn, m, 1, 0},
    };
    const uint64_t sizes[] = {packed.size(), 2 * wide.size(), sizeof pairs, sizeof pairs};
    for (const auto& b : calls) ASSERT_EQ(dlRecWriteBlend(c, &s, &b), 0);
    ASSERT_EQ(dlRecWriteSaveRestore(c, &s, DLR_SAVERESTORE1, 0x301), 0);
    // A save or restore whose operand reads as a blend form is refused, as are calls no painter takes.
    EXPECT_EQ(dlRecWriteSaveRestore(c, &s, DLR_SAVERESTORE1, DLB_RADIAL), E_rangecheck);
    const DlRecBlendArgs refused[] = {
        {DLB_LINEAR, packed.data(), 0, 8, 0, 8, &rgb, m, 0, 0},      // no samples
        {DLB_LINEAR, packed.data(), 7, 9, 0, 8, &rgb, m, 0, 0},      // no such kind
        {DLB_LINEAR, packed.data(), 7, 8, 0, 12, &rgb, m, 0, 0},     // packed 12-bit samples
        {DLB_RADIAL, packed.data(), 7, 8, 0, 8, &rgb, m, 256, 0},    // shape past a byte
        {DLB_RADIAL, packed.data(), 7, 8, 0, 8, &rgb, m, 0, int64_t(1) << 33},
        {DLR_SAVERESTORE1, packed.data(), 7, 8, 0, 8, &rgb, m, 0, 0},  // no blend form
        {DLB_LINEAR, nullptr, 7, 8, 0, 8, &rgb, m, 0, 0},
    };
    for (const auto& b : refused) EXPECT_EQ(dlRecWriteBlend(c, &s, &b), E_rangecheck);
    EXPECT_EQ(s.recordCount, 5);

    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const DlRecBlendArgs& b = calls[k];
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        EXPECT_EQ(rec.kind, DLR_SAVERESTORE1);
        EXPECT_EQ(rec.blend.form, b.form);
        EXPECT_EQ(rec.blend.count, b.count);
        EXPECT_EQ(rec.blend.kind, b.kind);
        EXPECT_EQ(rec.blend.pad, b.pad);
        EXPECT_EQ(rec.blend.bits, b.bits);
        EXPECT_EQ(rec.blend.shape, b.form == DLB_RADIAL ? b.shape : 0);
        EXPECT_EQ(rec.blend.skip, int32_t(b.skip));
        EXPECT_EQ(std::memcmp(rec.blend.matrix, m, sizeof m), 0);
        ASSERT_EQ(rec.blend.bytes, sizes[k]);
        EXPECT_EQ(std::memcmp(rec.blend.data, b.data, size_t(sizes[k])), 0);
        EXPECT_TRUE(rec.hasColour);
        EXPECT_EQ(rec.colour.family, b.colour->family);
        EXPECT_EQ(rec.colour.deviceValues[1], 0x1234);
        ASSERT_EQ(rec.colour.colorantCount, b.colour->colorantCount);
        if (b.colour->colorantCount) {
            EXPECT_EQ(rec.colour.names[1], VM_TRUE);
            EXPECT_EQ(rec.colour.tints[0], 0.5f);
            EXPECT_EQ(rec.colour.someColorantMissing, 1);
        }
    }
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_EQ(rec.blend.form, 0);
    EXPECT_EQ(rec.operand, 0x301u);
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
}

// A blend record whose counts run past what the store holds, or name
// samples no call makes, ends the walk with ioerror and reads nothing past
// the record bytes.
TEST(DlRecordKinds, HostileBlendRecordsAreIoerror) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 55, nullptr, nullptr, 1 << 12, false), 0);
    const ColourRecord rgb = blendColour(0x3);
    const uint8_t samples[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const float m[6] = {1, 0, 0, 1, 0, 0};
    const DlRecBlendArgs b{DLB_LINEAR, samples, 4, 8, 0, 8, &rgb, m, 0, 0};
    ASSERT_EQ(dlRecWriteBlend(c, &s, &b), 0);
    const std::vector<uint8_t> good = recordBytes(c, &s);
    dlStoreDestroy(c, &s);
    // From the end: 12 sample bytes, bits, the matrix, then pad and count.
    const size_t bitsAt = good.size() - 12 - 4, countAt = bitsAt - 24 - 8;
    struct Case {
        const char* what;
        size_t at;
        int32_t value;
        bool truncate;
    } cases[] = {
        {"count past the store", countAt, 1 << 20, false},
        {"count past any buffer", countAt, INT32_MAX, false},
        {"no samples", countAt, 0, false},
        {"negative count", countAt, -5, false},
        {"packed samples of 12 bits", bitsAt, 12, false},
        {"colorants past a byte", 4, 300, false},
        {"samples cut short", 0, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> bytes = good;
        if (k.truncate) bytes.resize(bytes.size() - 4);
        else std::memcpy(bytes.data() + k.at, &k.value, 4);
        DlStore t;
        ASSERT_EQ(dlStoreInit(c, &t, 57, nullptr, nullptr, 1 << 12, false), 0);
        ASSERT_EQ(dlRecPut(c, &t, bytes.data(), bytes.size()), 0);
        dlRecCommit(&t);
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(c, &t, &r, false), 0);
        DlRec rec;
        EXPECT_EQ(dlRecNext(c, &r, &rec), E_ioerror);
        dlRecReaderClose(c, &r);
        dlStoreDestroy(c, &t);
    }
}

}  // namespace

namespace {

// A slot-10 row table whose rows live in their own buffers, as a live
// table's may: `a` groups (subtype 1) or one group (subtype 3).
struct RowTable {
    RowTable(int32_t subtype, int32_t a, int32_t b, int32_t c, int32_t d) {
        DlRowTable t{};
        t.a = a, t.b = b, t.c = c, t.d = d, t.subtype = subtype;
        uint64_t rows, bytes;
        ok = dlRowTableSizes(&t, &head, &rows, &bytes);
        rowBytes = bytes;
        data.resize(rows);
        for (uint64_t k = 0; k < rows; ++k) {
            data[k].resize(bytes);
            for (uint64_t i = 0; i < bytes; ++i) data[k][i] = uint8_t(k * 31 + i * 7 + 1);
        }
        std::memcpy(headBytes(), &t, offsetof(DlRowTable, rows));
    }
    // The entry (head and pointers only), its pointers at the rows.
    ParamEntry* entry(VmContext* c) {
        auto* e = static_cast<ParamEntry*>(memAllocZero(c, offsetof(ParamEntry, data) + size_t(head)));
        e->h.refs = 1;
        e->h.type = 31;
        e->size = int32_t(head);
        std::memcpy(paramEntryBytes(e), headBytes(), offsetof(DlRowTable, rows));
        auto* t = reinterpret_cast<DlRowTable*>(paramEntryBytes(e));
        const uint64_t per = t->subtype == 3 ? uint64_t(t->a) : uint64_t(t->b);
        for (uint64_t k = 0; k < data.size(); ++k) {
            t->rows[(k / per) * (per + 1) + k % per] = data[k].data();
            if (k % per == per - 1) t->rows[(k / per) * (per + 1) + per] = data[k].data();
        }
        return e;
    }
    uint8_t* headBytes() { return reinterpret_cast<uint8_t*>(fixed); }
    bool ok = false;
    uint64_t head = 0, rowBytes = 0;
    int32_t fixed[6] = {};
    std::vector<std::vector<uint8_t>> data;
};

// Row k of a table as its pointers give it.
const uint8_t* rowOf(const DlRowTable* t, uint64_t k) {
    const uint64_t per = t->subtype == 3 ? uint64_t(t->a) : uint64_t(t->b);
    return t->rows[(k / per) * (per + 1) + k % per];
}

// A row table in slot 10 is recorded with its rows, its size word counting
// them; played back, the slot holds head and rows and its pointers (every
// group's copy of its last too) reach the rows inside it; a copy wanted
// gets pointers of its own.
TEST_P(DlRecordTest, RowTablesTravelWithTheirRows) {
    for (const auto& shape : {std::vector<int32_t>{1, 3, 2, 5, 4}, std::vector<int32_t>{3, 4, 3, 2, 0}}) {
        SCOPED_TRACE(shape[0]);
        Job j;
        VmContext* c = j.ctx();
        DlStore s;
        ASSERT_EQ(dlStoreInit(c, &s, 59, nullptr, nullptr, GetParam(), false), 0);
        RowTable table(shape[0], shape[1], shape[2], shape[3], shape[4]);
        ASSERT_TRUE(table.ok);
        ParamBlock* b = gsNewParamBlock(c, 0);
        ASSERT_NE(b, nullptr);
        gsParamSlots(b)[DL_ROWTABLE_SLOT] = &table.entry(c)->h;
        b->mask |= 1u << DL_ROWTABLE_SLOT;
        ASSERT_EQ(dlRecWriteParamBlock(c, &s, b, 0), 0);
        gsReleaseParamBlock(c, b);
        const uint64_t whole = table.head + table.data.size() * table.rowBytes;
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
        DlRec rec;
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_EQ(rec.params.count, 1);
        ASSERT_EQ(rec.params.slots[0].size, int32_t(whole));
        // The slot as the playback installs it.
        auto* e = static_cast<ParamEntry*>(memAllocZero(c, offsetof(ParamEntry, data) + size_t(whole)));
        ASSERT_NE(e, nullptr);
        e->h.refs = 1;
        e->h.type = 31;
        e->size = int32_t(whole);
        std::memcpy(paramEntryBytes(e), rec.params.slots[0].bytes, size_t(whole));
        dlRecReaderClose(c, &r);
        ParamEntry* fixed = e;
        ASSERT_EQ(dlParamBlockFixRows(c, &fixed, false), 0);
        EXPECT_EQ(fixed, e);
        ParamEntry* copy = e;
        ASSERT_EQ(dlParamBlockFixRows(c, &copy, true), 0);
        ASSERT_NE(copy, e);
        for (ParamEntry* x : {e, copy}) {
            const auto* t = reinterpret_cast<const DlRowTable*>(paramEntryBytes(x));
            const uint8_t* lo = paramEntryBytes(x) + table.head;
            const uint64_t per = t->subtype == 3 ? uint64_t(t->a) : uint64_t(t->b);
            for (uint64_t k = 0; k < table.data.size(); ++k) {
                const uint8_t* row = rowOf(t, k);
                ASSERT_EQ(row, lo + k * table.rowBytes) << k;
                EXPECT_EQ(std::memcmp(row, table.data[k].data(), size_t(table.rowBytes)), 0) << k;
                if (k % per == per - 1) {
                    EXPECT_EQ(t->rows[(k / per) * (per + 1) + per], row);
                }
            }
        }
        // An entry that does not hold its rows is not a table to fix.
        e->size -= 4;
        ParamEntry* shorter = e;
        EXPECT_EQ(dlParamBlockFixRows(c, &shorter, false), E_ioerror);
        objRelease(c, vmVal(&copy->h));
        objRelease(c, vmVal(&e->h));
        dlStoreDestroy(c, &s);
    }
}

}  // namespace

namespace {

// Paths and span shapes of arena records are read in place: the holder's
// arrays are the record's, a glyph segment's font counted while the holder
// has it. A holder held elsewhere when released keeps private copies (and
// the next read makes a fresh holder); held only by the playback, it is
// reused. Records in the stream, or a segment kind no path has, are not
// read in place.
TEST(DlMemRead, HoldersPointIntoTheRecordUntilReleased) {
    Job j;
    VmContext* c = j.ctx();
    VmString* font = vmNewStringFrom(c, "font", 4, 1);
    ASSERT_NE(font, nullptr);
    TestPath p(6);
    p.kinds[3] = SEG_GLYPH;
    PathGlyphSlot* g = pathGlyph(&p.path, 3);
    g->font = vmVal(font);
    g->second = VM_NULL;
    TestPath lines(7);
    rastertest::Shape shape({{3, {1, 5}}, {4, {2, 4, 6, 8}}}, 5);
    for (uint64_t arena : {uint64_t(1) << 16, uint64_t(0)}) {
        SCOPED_TRACE(arena);
        DlStore s;
        ASSERT_EQ(dlStoreInit(c, &s, 63, nullptr, nullptr, arena, false), 0);
        ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &p.path, false), 0);
        ASSERT_EQ(dlRecWriteShape(c, &s, DLOP_FILL, 0, shape.get()), 0);
        // Without glyph segments a path is read in place on any 4-byte boundary.
        ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &lines.path, false), 0);
        ASSERT_EQ(dlRecWriteShape(c, &s, DLOP_FILL, 0, shape.get()), 0);
        const int32_t kept = font->h.refs;
        DlHolders h{};
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
        DlRec rec;
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        PathObj* path = nullptr;
        if (!arena) {
            EXPECT_FALSE(rec.inPlace);
            EXPECT_EQ(dlMemReadPath(c, &h, rec, nullptr, &path), VM_NOTHANDLED);
            ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
            ShapeObj* sh = nullptr;
            EXPECT_FALSE(rec.inPlace);
            EXPECT_EQ(dlMemReadShape(c, &h, rec, &sh), VM_NOTHANDLED);
            dlRecReaderClose(c, &r);
            dlHoldersFree(c, &h);
            dlStoreDestroy(c, &s);
            continue;
        }
        ASSERT_TRUE(rec.inPlace);
        ASSERT_EQ(dlMemReadPath(c, &h, rec, rec.bounds, &path), 0);
        ASSERT_EQ(path, h.path);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(path->slots), rec.segmentData);
        EXPECT_EQ(path->count, 6);
        EXPECT_EQ(std::memcmp(path->slots, p.slots.data(), 32 * 6), 0);
        EXPECT_EQ(font->h.refs, kept + 1);
        // Held elsewhere: released, it keeps copies of its segments and its font.
        pathRetain(path);
        ASSERT_EQ(dlReleasePathHolder(c, &h), 1);
        EXPECT_EQ(h.path, nullptr);
        EXPECT_NE(reinterpret_cast<const uint8_t*>(path->slots), rec.segmentData);
        EXPECT_EQ(std::memcmp(path->slots, p.slots.data(), 32 * 6), 0);
        EXPECT_EQ(path->kinds[3], SEG_GLYPH);
        EXPECT_EQ(font->h.refs, kept + 1);
        pathRelease(c, path);
        EXPECT_EQ(font->h.refs, kept);

        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_TRUE(rec.inPlace);
        ShapeObj* sh = nullptr;
        ASSERT_EQ(dlMemReadShape(c, &h, rec, &sh), 0);
        EXPECT_EQ(sh->spans, rec.spans);
        ASSERT_EQ(sh->bandCount, shape.get()->bandCount);
        for (int32_t i = 0; i < sh->bandCount; ++i) {
            EXPECT_EQ(sh->bands[i].y, shape.get()->bands[i].y);
            ASSERT_EQ(sh->bands[i].count, shape.get()->bands[i].count);
            for (int32_t k = 0; k < sh->bands[i].count; ++k) EXPECT_EQ(sh->bands[i].x[k], shape.get()->bands[i].x[k]);
        }
        objAddRef(vmVal(sh));
        ASSERT_EQ(dlReleaseShapeHolder(c, &h), 1);
        EXPECT_EQ(h.shape, nullptr);
        EXPECT_NE(sh->spans, rec.spans);
        EXPECT_EQ(sh->bands[1].x[3], 8);
        objRelease(c, vmVal(sh));

        // Held only here: the holders are reused, their references let go.
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_EQ(dlMemReadPath(c, &h, rec, nullptr, &path), 0);
        PathObj* first = h.path;
        ASSERT_EQ(dlReleasePathHolder(c, &h), 1);
        EXPECT_EQ(h.path, first);
        EXPECT_EQ(first->count, 0);
        EXPECT_EQ(font->h.refs, kept);
        // A segment kind past the glyph is no path's.
        DlRec bad = rec;
        std::vector<uint8_t> kinds(rec.segmentKinds, rec.segmentKinds + 7);
        kinds[2] = SEG_GLYPH + 1;
        bad.segmentKinds = kinds.data();
        EXPECT_EQ(dlMemReadPath(c, &h, bad, nullptr, &path), E_ioerror);
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_EQ(dlMemReadShape(c, &h, rec, &sh), 0);
        ShapeObj* firstShape = h.shape;
        ASSERT_EQ(dlMemReadShape(c, &h, rec, &sh), 0);
        EXPECT_EQ(h.shape, firstShape);
        ShapeObj* rect = nullptr;
        ASSERT_EQ(dlMemReadShapeRect(c, &h, 1, 2, 3, 4, &rect), 0);
        ShapeObj* again = nullptr;
        ASSERT_EQ(dlMemReadShapeRect(c, &h, 1, 2, 3, 4, &again), 0);
        EXPECT_EQ(again, rect);
        EXPECT_EQ(rect->ymax, 4);
        dlRecReaderClose(c, &r);
        dlHoldersFree(c, &h);
        dlStoreDestroy(c, &s);
    }
    objRelease(c, vmVal(font));
}

// A path record of three segments carries no box: read back, its box is
// worked out from its segments; one of seven carries its box, which the
// read path takes as it was written (here wider than the segments').
TEST(DlMemRead, APathOfFewSegmentsWorksOutItsBoxAndALongerOneTakesTheStoredOne) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 63, nullptr, nullptr, uint64_t(1) << 16, false), 0);
    TestPath three(3), seven(7);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &three.path, false), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &seven.path, false), 0);
    DlHolders h{};
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    for (const int n : {3, 7}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_EQ(rec.segments, n);
        PathObj* path = nullptr;
        ASSERT_EQ(dlMemReadPath(c, &h, rec, n > 4 ? rec.bounds : nullptr, &path), 0);
        if (!(path->boundsState & PB_VALID)) pathComputeBBox(c, path);
        // The segments run from (0, 0) to (n - 1, 2 (n - 1)); the written box is (0, n, 0, 2 n).
        const float want[4] = {0, float(n > 4 ? n : n - 1), 0, float(n > 4 ? 2 * n : 2 * (n - 1))};
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(path->bounds[k], want[k]) << k;
        ASSERT_EQ(dlReleasePathHolder(c, &h), 1);
    }
    dlRecReaderClose(c, &r);
    dlHoldersFree(c, &h);
    dlStoreDestroy(c, &s);
}

// A parameter-block record read in place: a block of the same extra count
// held only by the graphics state and with an empty mask is reused with a
// new serial; one with a mask, or of another extra count, is replaced. The
// slots are copied out of the record; an Indexed table (slot 1) has its
// positions worked out from its head, and one asking for more than it holds
// is ioerror.
TEST(DlMemRead, AParameterBlockIsReusedOnlyWhenEmptyOfTheSameCountAndHeldOnce) {
    Job j;
    VmContext* c = j.ctx();
    GsState* gs = gsCurrent(c);
    ParamBlock* const saved = gs->params;
    gs->params = nullptr;
    // An Indexed table of 2 components and hival 1 (4 entries), with a range,
    // its positions damaged.
    std::vector<uint8_t> table(40 + 4 + 16, 0);
    const int32_t head[10] = {0x200, 1, 2, 999, 12345, 16, 4, 0, 0, 0};
    std::memcpy(table.data(), head, sizeof head);
    for (int i = 0; i < 4; ++i) table[40 + size_t(i)] = uint8_t(10 * (i + 1));
    const uint8_t other[4] = {1, 2, 3, 4};
    DlRecParamSlot slots[2] = {{1, int32_t(table.size()), table.data()}, {5, 4, other}};
    DlRec rec{};
    rec.kind = DLR_PARAMBLOCK;
    rec.params.extra = 3;
    rec.params.mask = 0x22;
    rec.params.keep = 7;
    rec.params.count = 2;
    rec.params.slots = slots;
    struct Case {
        const char* what;
        int32_t extra;
        uint32_t mask;
        bool heldElsewhere, reused;
    } cases[] = {
        {"empty, the same count, held once", 3, 0, false, true},
        {"a mask", 3, 0x4, false, false},
        {"another count", 2, 0, false, false},
        {"held elsewhere", 3, 0, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ParamBlock* b = gsNewParamBlock(c, k.extra);
        ASSERT_NE(b, nullptr);
        b->mask = k.mask;
        if (gs->params) gsReleaseParamBlock(c, gs->params);
        gs->params = b;
        if (k.heldElsewhere) ++b->refs;
        const uint32_t serial = b->serial;
        ASSERT_EQ(dlMemReadParamBlock(c, rec), 0);
        EXPECT_EQ(gs->params == b, k.reused);
        if (k.reused) EXPECT_NE(gs->params->serial, serial) << "a new serial";
        EXPECT_EQ(gs->sp.paramSerial, gs->params->serial);
        EXPECT_EQ(gs->params->mask, 0x22u);
        EXPECT_EQ(gs->params->keep, 7u);
        ParamEntry* t = gsParamEntry(gs->params, 1);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(paramEntryBytes(t), table.data()) << "copied out of the record";
        int32_t got[8];
        std::memcpy(got, paramEntryBytes(t), sizeof got);
        EXPECT_EQ(got[3], 40) << "the table right after the head";
        EXPECT_EQ(got[4], 44) << "the range after the table";
        EXPECT_EQ(got[6], 4);
        EXPECT_EQ(paramEntryBytes(t)[41], 20);
        ASSERT_NE(gsParamEntry(gs->params, 5), nullptr);
        EXPECT_EQ(paramEntryBytes(gsParamEntry(gs->params, 5))[3], 4);
        if (k.heldElsewhere) gsReleaseParamBlock(c, b);
    }
    // A table whose head asks for more than its bytes.
    const int32_t greedy[10] = {0x200, 4095, 2, 40, 0, 16, 8192, 0, 0, 0};
    std::memcpy(table.data(), greedy, sizeof greedy);
    EXPECT_EQ(dlMemReadParamBlock(c, rec), E_ioerror);
    gsReleaseParamBlock(c, gs->params);
    gs->params = saved;
}


// Records read from the stream (a store without an arena). A path of three
// segments carries no box and gets its own worked out; one of seven takes
// the written box (here wider than its segments'). The current path is
// refilled while only the playback holds it, and replaced when something
// else holds it; a glyph segment's font is counted once, whichever.
TEST(DlStreamRead, APathOfFewSegmentsWorksOutItsBoxAndALongerOneTakesTheStoredOne) {
    Job j;
    VmContext* c = j.ctx();
    VmString* font = vmNewStringFrom(c, "font", 4, 1);
    ASSERT_NE(font, nullptr);
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 63, nullptr, nullptr, 0, false), 0);
    TestPath three(3), seven(7);
    seven.kinds[4] = SEG_GLYPH;
    pathGlyph(&seven.path, 4)->font = vmVal(font);
    pathGlyph(&seven.path, 4)->second = VM_NULL;
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &three.path, false), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &seven.path, false), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &three.path, false), 0);
    const int32_t kept = font->h.refs;
    DlReadState st{};
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    DlRec rec;
    PathObj* first = nullptr;
    for (const int n : {3, 7}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_FALSE(rec.inPlace);
        ASSERT_EQ(rec.segments, n);
        ASSERT_EQ(dlReadPath(c, &st, rec), 0);
        PathObj* path = st.path;
        ASSERT_NE(path, nullptr);
        if (!first) first = path;
        EXPECT_EQ(path, first) << "held only here: the same object refilled";
        EXPECT_EQ(path->count, n);
        EXPECT_TRUE(path->boundsState & PB_VALID);
        // The segments run from (0, 0) to (n - 1, 2 (n - 1)); the written box is (0, n, 0, 2 n).
        const float want[4] = {0, float(n > 4 ? n : n - 1), 0, float(n > 4 ? 2 * n : 2 * (n - 1))};
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(path->bounds[k], want[k]) << k;
        EXPECT_EQ(font->h.refs, kept + (n == 7 ? 1 : 0));
    }
    EXPECT_EQ(st.pendingRefs, 1);
    // Held elsewhere, the path keeps its segments and the next record gets a new one.
    pathRetain(first);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(dlReadPath(c, &st, rec), 0);
    EXPECT_NE(st.path, first);
    EXPECT_EQ(st.path->count, 3);
    EXPECT_EQ(first->count, 7);
    EXPECT_EQ(font->h.refs, kept + 1);
    pathRelease(c, first);
    EXPECT_EQ(font->h.refs, kept);
    // A segment kind past the glyph is no path's.
    DlRec bad = rec;
    const uint8_t kinds[3] = {SEG_END, SEG_GLYPH + 1, SEG_LINE};
    bad.segmentKinds = kinds;
    EXPECT_EQ(dlReadPath(c, &st, bad), E_ioerror);
    dlRecReaderClose(c, &r);
    dlReadStateFree(c, &st);
    EXPECT_EQ(st.path, nullptr);
    dlStoreDestroy(c, &s);
    objRelease(c, vmVal(font));
}

// A rectangle or span record whose rows lie wholly outside the rows the
// playback paints (or read under an empty clip) marks the shape as painting
// nothing; one that reaches them does not. Reading a shape lets the current
// path go, and a path lets the shape go.
TEST(DlStreamRead, AShapeOutsideThePlayedRowsIsMarkedAsPaintingNothing) {
    Job j;
    VmContext* c = j.ctx();
    struct Case {
        const char* what;
        int32_t y0, y1;
        bool emptyClip, nothing;
    } cases[] = {
        {"inside", 120, 130, false, false},
        {"across the first row", 90, 110, false, false},
        {"wholly below the first row", 40, 99, false, true},
        {"wholly above the last row", 201, 260, false, true},
        {"inside, under an empty clip", 120, 130, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DlReadState st{};
        st.firstRow = 100;
        st.lastRow = 200;
        st.flags = k.emptyClip ? uint32_t(DLRS_EMPTYCLIP) : 0u;
        ASSERT_EQ(dlReadShapeRect(c, &st, 5, k.y0, 9, k.y1), 0);
        ASSERT_NE(st.shape, nullptr);
        EXPECT_EQ(st.shape->ymin, k.y0);
        EXPECT_EQ((st.flags & DLRS_SHAPENOTHING) != 0, k.nothing);
        // The span form, through a record of the same rows.
        DlRec rec{};
        rec.kind = DLR_SHAPE;
        const int32_t rows[4] = {0, 2, 2, 0};
        const int32_t spans[2] = {5, 9};
        rec.box[0] = 5, rec.box[1] = 9, rec.box[2] = k.y0, rec.box[3] = k.y1, rec.box[4] = 2, rec.box[5] = 2;
        rec.rows = rows;
        rec.spans = spans;
        ASSERT_EQ(dlReadShape(c, &st, rec), 0);
        EXPECT_EQ(st.shape->bands[0].x[1], 9);
        EXPECT_EQ(st.shape->bands[1].x, nullptr) << "the end row names no spans";
        EXPECT_EQ(st.shape->bands[1].y, 2);
        EXPECT_EQ((st.flags & DLRS_SHAPENOTHING) != 0, k.nothing);
        dlReadStateFree(c, &st);
    }
    // Rows naming more span words than the record holds.
    DlReadState st{};
    st.lastRow = 10;
    DlRec rec{};
    const int32_t rows[4] = {0, 4, 4, 0};
    const int32_t spans[2] = {5, 9};
    rec.box[3] = 1, rec.box[4] = 2, rec.box[5] = 2;
    rec.rows = rows;
    rec.spans = spans;
    EXPECT_EQ(dlReadShape(c, &st, rec), E_ioerror);
    EXPECT_EQ(st.shape, nullptr);
    TestPath three(3);
    DlRec path{};
    path.segments = 3;
    path.segmentData = reinterpret_cast<const uint8_t*>(three.slots.data());
    path.segmentKinds = three.kinds.data();
    path.references = 0;
    ASSERT_EQ(dlReadShapeRect(c, &st, 0, 0, 4, 4), 0);
    ASSERT_EQ(dlReadPath(c, &st, path), 0);
    EXPECT_EQ(st.shape, nullptr) << "a path lets the shape go";
    ASSERT_EQ(dlReadShapeRect(c, &st, 0, 0, 4, 4), 0);
    EXPECT_EQ(st.path, nullptr) << "a shape lets the path go";
    dlReadStateFree(c, &st);
}

// A parameter-block record read from the stream: a block of the same extra
// count held only by the graphics state and with an empty mask is reused
// with a new serial; one with a mask, of another count or held elsewhere is
// replaced.
TEST(DlStreamRead, AParameterBlockIsReusedOnlyWhenEmptyOfTheSameCountAndHeldOnce) {
    Job j;
    VmContext* c = j.ctx();
    GsState* gs = gsCurrent(c);
    ParamBlock* const saved = gs->params;
    gs->params = nullptr;
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 63, nullptr, nullptr, 0, false), 0);
    ParamBlock* source = gsNewParamBlock(c, 3);
    ASSERT_NE(source, nullptr);
    auto* entry = static_cast<ParamEntry*>(memAllocZero(c, offsetof(ParamEntry, data) + 4));
    ASSERT_NE(entry, nullptr);
    entry->h.refs = 1;
    entry->h.type = kParamEntryType;
    entry->size = 4;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    std::memcpy(paramEntryBytes(entry), bytes, 4);
    gsParamSlots(source)[5] = &entry->h;
    source->mask = 0x20;
    source->keep = 7;
    ASSERT_EQ(dlRecWriteParamBlock(c, &s, source, 0), 0);
    gsReleaseParamBlock(c, source);
    struct Case {
        const char* what;
        int32_t extra;
        uint32_t mask;
        bool heldElsewhere, reused;
    } cases[] = {
        {"empty, the same count, held once", 3, 0, false, true},
        {"a mask", 3, 0x4, false, false},
        {"another count", 2, 0, false, false},
        {"held elsewhere", 3, 0, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ParamBlock* b = gsNewParamBlock(c, k.extra);
        ASSERT_NE(b, nullptr);
        b->mask = k.mask;
        if (gs->params) gsReleaseParamBlock(c, gs->params);
        gs->params = b;
        if (k.heldElsewhere) ++b->refs;
        EXPECT_EQ(dlParamBlockReuse(b, 3), k.reused);
        const int32_t serial = b->serial;
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
        DlRec rec;
        ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
        ASSERT_EQ(rec.kind, DLR_PARAMBLOCK);
        ASSERT_EQ(dlReadParamBlock(c, rec), 0);
        dlRecReaderClose(c, &r);
        EXPECT_EQ(gs->params == b, k.reused);
        if (k.reused) {
            EXPECT_NE(gs->params->serial, serial) << "a new serial";
        }
        EXPECT_EQ(gs->sp.paramSerial, gs->params->serial);
        EXPECT_EQ(gs->params->mask, 0x20u);
        EXPECT_EQ(gs->params->keep, 7u);
        ParamEntry* got = gsParamEntry(gs->params, 5);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(paramEntryBytes(got)[3], 4);
        if (k.heldElsewhere) gsReleaseParamBlock(c, b);
    }
    gsReleaseParamBlock(c, gs->params);
    gs->params = saved;
    dlStoreDestroy(c, &s);
}

}  // namespace

// A reader that leaves bodies stops a path record after its count and box
// and a span shape after its six words; the rest is read when asked for (a
// path reader reads it on), and a body nobody asked for is passed over.
TEST_P(DlRecordTest, LeftBodiesAreReadWhenAskedForOrPassedOver) {
    Job j;
    VmContext* c = j.ctx();
    DlStore s;
    ASSERT_EQ(dlStoreInit(c, &s, 37, nullptr, nullptr, GetParam(), false), 0);
    TestPath seven(7), three(3);
    rastertest::Shape shape({{3, {1, 5}}, {4, {2, 4, 6, 8}}}, 5);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &seven.path, false), 0);
    ASSERT_EQ(dlRecWriteShape(c, &s, DLOP_FILL, 0, shape.get()), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_STROKE, 0, 0, &three.path, false), 0);
    ASSERT_EQ(dlRecWriteShape(c, &s, DLOP_FILL, 0, shape.get()), 0);
    ASSERT_EQ(dlRecWriteDot(c, &s, 1.5f, -2.5f), 0);
    ASSERT_EQ(dlRecWritePath(c, &s, DLOP_FILL, 0, 0, &seven.path, false), 0);
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &s, &r, false), 0);
    r.leaveBodies = true;
    DlRec rec;
    // The box is there before the segments.
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(rec.kind, DLR_PATH);
    EXPECT_TRUE(rec.bodyLeft);
    EXPECT_EQ(rec.segments, 7);
    EXPECT_EQ(rec.segmentData, nullptr);
    const float box[4] = {0, 7, 0, 14};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(rec.bounds[k], box[k]) << k;
    ASSERT_EQ(dlRecReadBody(c, &r, &rec), 0);
    EXPECT_FALSE(rec.bodyLeft);
    ASSERT_NE(rec.segmentData, nullptr);
    EXPECT_EQ(rec.inPlace, GetParam() != 0);
    EXPECT_EQ(rec.segmentKinds[0], SEG_END);
    EXPECT_EQ(rec.segmentKinds[6], SEG_LINE);
    EXPECT_EQ(std::memcmp(rec.segmentData, seven.slots.data(), 7 * sizeof(PathSlot)), 0);
    EXPECT_EQ(rec.references, 0);
    EXPECT_EQ(dlRecReadBody(c, &r, &rec), 0) << "nothing left: nothing read";
    // The six words, then the shape's rows left unread.
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(rec.kind, DLR_SHAPE);
    EXPECT_TRUE(rec.bodyLeft);
    EXPECT_EQ(rec.rows, nullptr);
    EXPECT_EQ(rec.box[4], shape.get()->bandCount);
    EXPECT_EQ(rec.box[5], 6);
    // Passed over: the next record is the three-segment path, read on by the path reader.
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(rec.kind, DLR_PATH);
    ASSERT_TRUE(rec.bodyLeft);
    EXPECT_EQ(rec.op, DLOP_STROKE);
    DlReadState st{};
    st.lastRow = INT32_MAX;
    EXPECT_EQ(dlReadPath(c, &st, rec), E_ioerror) << "a left body needs its reader";
    ASSERT_EQ(dlReadPath(c, &st, rec, &r), 0);
    ASSERT_NE(st.path, nullptr);
    EXPECT_EQ(st.path->count, 3);
    const float worked[4] = {0, 2, 0, 4};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(st.path->bounds[k], worked[k]) << k;
    // The shape reader reads its rows and spans on likewise.
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(rec.kind, DLR_SHAPE);
    ASSERT_TRUE(rec.bodyLeft);
    ASSERT_EQ(dlReadShape(c, &st, rec, &r), 0);
    ASSERT_NE(st.shape, nullptr);
    EXPECT_EQ(st.shape->spanWords, 6);
    EXPECT_EQ(st.shape->bands[0].x[1], 5);
    EXPECT_EQ(st.path, nullptr);
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    ASSERT_EQ(rec.kind, DLR_DOT);
    EXPECT_FLOAT_EQ(rec.f[1], -2.5f);
    // A last body left unread ends the records as any other.
    ASSERT_EQ(dlRecNext(c, &r, &rec), 0);
    EXPECT_TRUE(rec.bodyLeft);
    EXPECT_EQ(dlRecNext(c, &r, &rec), 1);
    dlReadStateFree(c, &st);
    dlRecReaderClose(c, &r);
    dlStoreDestroy(c, &s);
}
