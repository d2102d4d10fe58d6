// Records per second written into a display-list store and read back, with
// the records in the arena and in the spill stream.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "dlrecord.h"
#include "fonttest.h"
#include "gfxtest.h"
#include "graphics.h"

namespace {

struct Job : fonttest::FontJobDevices {
    gfxtest::TraceJob job{0, 7, 200, 200, options()};
};

// A page's worth of mixed records: lines, dots, short paths and clip restores.
int writeRecords(VmContext* c, DlStore* s, PathObj* path, int n) {
    for (int i = 0; i < n; ++i) {
        int e = 0;
        switch (i & 3) {
        case 0: e = dlRecWriteLine(c, s, float(i), 1, float(i + 5), 20); break;
        case 1: e = dlRecWriteDot(c, s, float(i), 3); break;
        case 2: e = dlRecWritePath(c, s, DLOP_FILL, 0, 0, path, false); break;
        default: e = dlRecWriteClipRestore(c, s, 1); break;
        }
        if (e) return e;
    }
    return 0;
}

void recordAndPlay(benchmark::State& state) {
    Job j;
    VmContext* c = j.job.ctx();
    const uint64_t arena = uint64_t(state.range(0));
    std::vector<uint8_t> kinds(6, SEG_LINE);
    std::vector<PathSlot> slots(6);
    kinds[0] = SEG_END;
    PathObj path{};
    path.h.type = VT_PATH;
    path.count = 6;
    path.kinds = kinds.data();
    path.slots = slots.data();
    path.boundsState = PB_VALID;
    constexpr int kRecords = 10000;
    std::vector<uint8_t> lent(arena ? arena : 1);
    int64_t records = 0;
    for (auto _ : state) {
        DlStore s;
        if (dlStoreInit(c, &s, 45, nullptr, arena ? lent.data() : nullptr, arena, false) ||
            writeRecords(c, &s, &path, kRecords)) {
            state.SkipWithError("recording failed");
            break;
        }
        DlRecReader r;
        DlRec rec;
        dlRecReaderOpen(c, &s, &r, false);
        int played = 0;
        while (dlRecNext(c, &r, &rec) == 0) ++played;
        dlRecReaderClose(c, &r);
        dlStoreDestroy(c, &s);
        if (played != kRecords) {
            state.SkipWithError("playback stopped early");
            break;
        }
        records += kRecords;
    }
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(recordAndPlay)->Arg(0)->Arg(16 << 20)->ArgNames({"arena"})->Unit(benchmark::kMillisecond);

// Path and shape records read back from the spill stream two ways: the
// record reader takes each record and the readers decode it (as the playback
// does), or the readers take their fields from the stream themselves (a
// path's segments and kinds in one read into a buffer kept from record to
// record, a shape's row pairs into that buffer and its span words straight
// into the shape). Both ways give the same paths and shapes (checked record
// by record before the timing); the figure is records per second.

// A path of `n` line segments, or a shape of `n` rows of two spans each.
struct Figures {
    std::vector<uint8_t> kinds;
    std::vector<PathSlot> slots;
    PathObj path{};
    std::vector<ShapeBand> bands;
    std::vector<int32_t> spans;
    ShapeObj shape{};
    explicit Figures(int n) : kinds(size_t(n), SEG_LINE), slots(size_t(n)), bands(size_t(n) + 1), spans(size_t(n) * 4) {
        kinds[size_t(n) - 1] = SEG_CLOSE;
        for (int i = 0; i < n; ++i) {
            auto* f = reinterpret_cast<float*>(&slots[size_t(i)]);
            f[0] = float(i * 3 % 97);
            f[1] = float(i * 7 % 89);
        }
        path.h.type = VT_PATH;
        path.count = n;
        path.kinds = kinds.data();
        path.slots = slots.data();
        path.boundsState = 0;
        for (int i = 0; i < n; ++i) {
            int32_t* x = &spans[size_t(i) * 4];
            x[0] = i % 13;
            x[1] = x[0] + 20;
            x[2] = x[1] + 5;
            x[3] = x[2] + 9;
            bands[size_t(i)] = ShapeBand{i, 4, x};
        }
        bands[size_t(n)] = ShapeBand{n, 0, nullptr};
        shape.h.type = VT_SHAPE;
        shape.xmin = 0;
        shape.xmax = 60;
        shape.ymin = 0;
        shape.ymax = n;
        shape.bandCount = n + 1;
        shape.bands = bands.data();
        shape.spanWords = n * 4;
        shape.spans = spans.data();
    }
};

constexpr int kFigureRecords = 4000;

bool writeFigures(VmContext* c, DlStore* s, Figures& f, bool shapes) {
    if (dlStoreInit(c, s, 45, nullptr, nullptr, 0, false)) return false;
    for (int i = 0; i < kFigureRecords; ++i)
        if (shapes ? dlRecWriteShape(c, s, DLOP_FILL, 0, &f.shape) : dlRecWritePath(c, s, DLOP_FILL, 0, 0, &f.path, false))
            return false;
    return true;
}

// The readers' own reads: the record's fields from the stream, the arrays
// into a buffer reused while large enough, then decoded as from the record.
struct StreamReaders {
    DlRecordReader stream{};
    std::vector<uint8_t> buffer;
    uint8_t* room(uint64_t n) {
        if (buffer.size() < n) buffer.resize(size_t(n));
        return buffer.data();
    }
    int path(VmContext* c, DlReadState* st, uint32_t header) {
        DlRec rec{};
        rec.header = header;
        rec.kind = DLR_PATH;
        int e = dlRecordRead(c, &stream, &rec.segments, 4);
        const int32_t n = rec.segments;
        if (e || n < 0) return e ? e : E_ioerror;
        if (n > 4 && (e = dlRecordRead(c, &stream, rec.bounds, 16))) return e;
        const uint64_t segBytes = uint64_t(n) * 32, all = segBytes + ((uint64_t(n) + 3) & ~uint64_t(3));
        if (all > dlRecordLeft(&stream)) return E_ioerror;
        uint8_t* b = room(all);
        if (n && (e = dlRecordRead(c, &stream, b, all))) return e;
        if ((e = dlRecordRead(c, &stream, &rec.references, 4))) return e;
        if (rec.references) return E_ioerror;  // these figures have no glyphs
        rec.segmentData = n ? b : nullptr;
        rec.segmentKinds = n ? b + segBytes : nullptr;
        return dlReadPath(c, st, rec);
    }
    int shape(VmContext* c, DlReadState* st, uint32_t header) {
        DlRec rec{};
        rec.header = header;
        rec.kind = DLR_SHAPE;
        int e = dlRecordRead(c, &stream, rec.box, 24);
        const int32_t rows = rec.box[4], words = rec.box[5];
        if (e || rows < 0 || words < 0) return e ? e : E_ioerror;
        if (uint64_t(rows) * 8 + uint64_t(words) * 4 > dlRecordLeft(&stream)) return E_ioerror;
        auto* pairs = reinterpret_cast<int32_t*>(room(uint64_t(rows) * 8));
        if (rows && (e = dlRecordRead(c, &stream, pairs, uint64_t(rows) * 8))) return e;
        int64_t sum = 0;
        for (int32_t i = 0; i < rows; ++i) {
            if (pairs[2 * i + 1] < 0) return E_ioerror;
            sum += pairs[2 * i + 1];
        }
        if (sum != words) return E_ioerror;
        if (st->shape) objRelease(c, vmVal(st->shape));
        st->shape = nullptr;
        pathRelease(c, st->path);
        st->path = nullptr;
        ShapeObj* s = shapeAlloc(c, rows, words);
        if (!s) return E_VMerror;
        if (words && (e = dlRecordRead(c, &stream, s->spans, uint64_t(words) * 4))) {
            objRelease(c, vmVal(s));
            return e;
        }
        rec.rows = pairs;
        dlRecFillShape(s, rec);
        if (rows) s->bands[rows - 1] = ShapeBand{s->bands[rows - 1].y, 0, nullptr};
        s->spanWords = words;
        st->shape = s;
        return 0;
    }
};

// What a read made, as bytes: a path's count, box, kinds, segments and
// attributes, or a shape's box, kind value, rows (their words' places) and spans.
std::string pathBytes(const PathObj* p) {
    std::string b(reinterpret_cast<const char*>(&p->count), 4);
    b.append(reinterpret_cast<const char*>(p->bounds), sizeof p->bounds);
    b.append(reinterpret_cast<const char*>(p->kinds), size_t(p->count));
    b.append(reinterpret_cast<const char*>(p->slots), sizeof(PathSlot) * size_t(p->count));
    b.append(reinterpret_cast<const char*>(&p->h.attrs), sizeof p->h.attrs);
    return b;
}
std::string shapeBytes(const ShapeObj* s) {
    const int32_t head[7] = {s->xmin, s->xmax, s->ymin, s->ymax, s->bandCount, s->spanWords, s->h.perType};
    std::string b(reinterpret_cast<const char*>(head), sizeof head);
    for (int32_t i = 0; i < s->bandCount; ++i) {
        const ShapeBand& x = s->bands[i];
        const int64_t row[3] = {x.y, x.count, x.x ? x.x - s->spans : -1};
        b.append(reinterpret_cast<const char*>(row), sizeof row);
    }
    b.append(reinterpret_cast<const char*>(s->spans), sizeof(int32_t) * size_t(s->spanWords));
    return b;
}

// Every record read both ways: null when each gives the same, else what differs.
const char* compareRoads(VmContext* c, DlStore* s, bool shapes) {
    std::vector<std::string> made[3];
    for (int own = 0; own < 3; ++own) {
        DlReadState st{};
        st.lastRow = INT32_MAX;
        int e = 0;
        if (own == 1) {
            StreamReaders r;
            dlRecordReaderStart(c, s, &r.stream);
            for (int i = 0; i < kFigureRecords && !e; ++i) {
                uint32_t header = 0;
                e = dlRecordRead(c, &r.stream, &header, 4);
                if (!e) e = shapes ? r.shape(c, &st, header) : r.path(c, &st, header);
                if (!e) made[own].push_back(shapes ? shapeBytes(st.shape) : pathBytes(st.path));
            }
            dlRecordReaderEnd(c, &r.stream);
        } else {
            DlRecReader r;
            DlRec rec;
            dlRecReaderOpen(c, s, &r, false);
            r.leaveBodies = own == 2;
            for (int i = 0; i < kFigureRecords && !e; ++i) {
                e = dlRecNext(c, &r, &rec);
                if (!e) e = shapes ? dlReadShape(c, &st, rec, &r) : dlReadPath(c, &st, rec, &r);
                if (!e) made[own].push_back(shapes ? shapeBytes(st.shape) : pathBytes(st.path));
            }
            dlRecReaderClose(c, &r);
        }
        dlReadStateFree(c, &st);
        if (e) return "a read failed";
    }
    return made[0] == made[1] && made[0] == made[2] ? nullptr : shapes ? "the shapes differ" : "the paths differ";
}

// range(0): segments or rows a record; range(1): 0 shapes; range(2): 1 the
// readers read the stream themselves, 0 the record reader takes the record,
// 2 the record reader stops after the count and box and the readers read on.
void figuresReadBack(benchmark::State& state) {
    Job j;
    VmContext* c = j.job.ctx();
    Figures f(int(state.range(0)));
    const bool shapes = state.range(1) == 0;
    const int64_t own = state.range(2);
    DlStore s;
    if (!writeFigures(c, &s, f, shapes)) {
        state.SkipWithError("recording failed");
        return;
    }
    if (const char* what = compareRoads(c, &s, shapes)) {
        dlStoreDestroy(c, &s);
        state.SkipWithError(what);
        return;
    }
    int64_t records = 0;
    for (auto _ : state) {
        DlReadState st{};
        st.lastRow = INT32_MAX;
        int e = 0;
        if (own == 1) {
            StreamReaders r;
            dlRecordReaderStart(c, &s, &r.stream);
            for (int i = 0; i < kFigureRecords && !e; ++i) {
                uint32_t header = 0;
                e = dlRecordRead(c, &r.stream, &header, 4);
                if (!e) e = shapes ? r.shape(c, &st, header) : r.path(c, &st, header);
            }
            dlRecordReaderEnd(c, &r.stream);
        } else {
            DlRecReader r;
            DlRec rec;
            dlRecReaderOpen(c, &s, &r, false);
            r.leaveBodies = own == 2;
            for (int i = 0; i < kFigureRecords && !e; ++i) {
                e = dlRecNext(c, &r, &rec);
                if (!e) e = shapes ? dlReadShape(c, &st, rec, &r) : dlReadPath(c, &st, rec, &r);
            }
            dlRecReaderClose(c, &r);
        }
        dlReadStateFree(c, &st);
        if (e) {
            state.SkipWithError("a read failed");
            break;
        }
        records += kFigureRecords;
    }
    dlStoreDestroy(c, &s);
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(figuresReadBack)
    ->ArgsProduct({{6, 60}, {1, 0}, {0, 1, 2}})
    ->ArgNames({"figure", "path", "own"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
