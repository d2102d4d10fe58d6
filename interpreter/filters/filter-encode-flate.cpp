// FlateEncode over zlib (a zlib stream, as FlateDecode reads it), with the
// row predictors in front when the parameters ask for them.
//
// Switched to pieces, the data is cut into pieces of a fixed size, each
// deflated apart (primed with the 32 KiB before it, ended on a byte boundary
// by a sync flush, the last one finished) by a runner on other threads, and
// the results joined in order under one zlib header and the combined Adler-32.
// The cuts depend on the size alone, so the bytes do not depend on the threads.
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "encodeimpl.h"
#include "filters.h"

namespace {

constexpr size_t kWindow = 32768;

// One piece: its input and the window before it, then its output.
struct FlatePiece {
    std::vector<uint8_t> in, dict, out;
    uLong adler = 1;
    bool last = false;
    std::atomic<int> state{0};  // 0 queued, 1 taken, 2 done
    int error = 0;
    std::mutex lock;
    std::condition_variable doneSignal;
};

void deflatePiece(FlatePiece& p) {
    z_stream z{};
    int e = 0;
    try {
        p.adler = adler32(1, p.in.data(), uInt(p.in.size()));
        p.out.resize(deflateBound(&z, uLong(p.in.size())) + 64);
    } catch (...) {
        e = E_VMerror;
    }
    if (!e && deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) e = E_VMerror;
    if (!e) {
        if (!p.dict.empty()) deflateSetDictionary(&z, p.dict.data(), uInt(p.dict.size()));
        z.next_in = p.in.data();
        z.avail_in = uInt(p.in.size());
        const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            z.next_out = p.out.data() + z.total_out;
            z.avail_out = uInt(p.out.size() - z.total_out);
            const int r = deflate(&z, flush);
            if (r == Z_STREAM_ERROR) {
                e = E_ioerror;
                break;
            }
            if (p.last ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
            try {
                p.out.resize(p.out.size() * 2);
            } catch (...) {
                e = E_VMerror;
                break;
            }
        }
        p.out.resize(z.total_out);
        deflateEnd(&z);
    }
    std::lock_guard<std::mutex> g(p.lock);
    p.error = e;
    p.state.store(2);
    p.doneSignal.notify_all();
}

// Runs the piece unless another thread has taken it.
void runPiece(FlatePiece& p) {
    int queued = 0;
    if (p.state.compare_exchange_strong(queued, 1)) deflatePiece(p);
}

// What a runner is handed: a piece kept alive until the task has run.
struct FlateTask {
    std::shared_ptr<FlatePiece> piece;
};

void runTask(void* arg) {
    std::unique_ptr<FlateTask> task(static_cast<FlateTask*>(arg));
    runPiece(*task->piece);
}

struct FlatePieces {
    FlatePieceRunner runner = nullptr;
    size_t pieceBytes = 0;
    std::vector<uint8_t> pending, window;
    std::deque<std::shared_ptr<FlatePiece>> queued;
    uLong adler = 1;
    bool headerWritten = false;
};

struct FlateEnc {
    EncodeRec e;
    z_stream z;
    int live;
    FlatePieces* pieces;
};

// Waits for the oldest piece (running it here when no thread has taken it:
// a waiting thread never depends on a free worker) and writes it out.
int emitOldest(VmContext* ctx, FlateEnc* r) {
    FlatePieces& ps = *r->pieces;
    std::shared_ptr<FlatePiece> p = ps.queued.front();
    ps.queued.pop_front();
    runPiece(*p);
    {
        std::unique_lock<std::mutex> g(p->lock);
        p->doneSignal.wait(g, [&] { return p->state.load() == 2; });
    }
    if (p->error) return p->error;
    if (!ps.headerWritten) {
        static const uint8_t kHeader[2] = {0x78, 0x9C};
        if (int e = encodeEmit(ctx, &r->e, kHeader, 2)) return e;
        ps.headerWritten = true;
    }
    ps.adler = adler32_combine(ps.adler, p->adler, z_off_t(p->in.size()));
    if (!p->out.empty())
        if (int e = encodeEmit(ctx, &r->e, p->out.data(), int32_t(p->out.size()))) return e;
    return 0;
}

// Queues the pending bytes as a piece, keeping at most a few pieces a thread in memory.
int queuePiece(VmContext* ctx, FlateEnc* r, bool last) {
    FlatePieces& ps = *r->pieces;
    std::shared_ptr<FlatePiece> p;
    try {
        p = std::make_shared<FlatePiece>();
        p->in.swap(ps.pending);
        p->dict = ps.window;
        if (p->in.size() >= kWindow) {
            ps.window.assign(p->in.end() - ptrdiff_t(kWindow), p->in.end());
        } else {
            ps.window.insert(ps.window.end(), p->in.begin(), p->in.end());
            if (ps.window.size() > kWindow) ps.window.erase(ps.window.begin(), ps.window.end() - ptrdiff_t(kWindow));
        }
        p->last = last;
        ps.queued.push_back(p);
        ps.pending.reserve(ps.pieceBytes);
    } catch (...) {
        return E_VMerror;
    }
    auto* task = new (std::nothrow) FlateTask{p};
    if (!task || !ps.runner(runTask, task)) {
        delete task;
        runPiece(*p);
    }
    while (ps.queued.size() > 16)
        if (int e = emitOldest(ctx, r)) return e;
    return 0;
}

int piecesPut(VmContext* ctx, FlateEnc* r, const uint8_t* data, int32_t n) {
    FlatePieces& ps = *r->pieces;
    while (n > 0) {
        const size_t room = ps.pieceBytes - ps.pending.size();
        const size_t k = size_t(n) < room ? size_t(n) : room;
        try {
            ps.pending.insert(ps.pending.end(), data, data + k);
        } catch (...) {
            return E_VMerror;
        }
        data += k;
        n -= int32_t(k);
        if (ps.pending.size() == ps.pieceBytes)
            if (int e = queuePiece(ctx, r, false)) return e;
    }
    return 0;
}

int piecesEnd(VmContext* ctx, FlateEnc* r) {
    FlatePieces& ps = *r->pieces;
    if (int e = queuePiece(ctx, r, true)) return e;
    while (!ps.queued.empty())
        if (int e = emitOldest(ctx, r)) return e;
    const uint8_t trailer[4] = {uint8_t(ps.adler >> 24), uint8_t(ps.adler >> 16), uint8_t(ps.adler >> 8),
                                uint8_t(ps.adler)};
    return encodeEmit(ctx, &r->e, trailer, 4);
}

// A piece still queued or running is kept alive by its task, not by the record.
void piecesRelease(FlateEnc* r) {
    delete r->pieces;
    r->pieces = nullptr;
}

int deflateSome(VmContext* ctx, FlateEnc* r, int flush) {
    uint8_t chunk[4096];
    for (;;) {
        r->z.next_out = chunk;
        r->z.avail_out = sizeof chunk;
        const int z = deflate(&r->z, flush);
        if (z == Z_STREAM_ERROR) return E_ioerror;
        const int32_t made = int32_t(sizeof chunk - r->z.avail_out);
        if (made > 0)
            if (int e = encodeEmit(ctx, &r->e, chunk, made)) return e;
        if (flush == Z_FINISH ? z == Z_STREAM_END : r->z.avail_out != 0) return 0;
    }
}

int flatePut(VmContext* ctx, EncodeRec* er, const uint8_t* data, int32_t n) {
    auto* r = reinterpret_cast<FlateEnc*>(er);
    if (r->pieces) return piecesPut(ctx, r, data, n);
    r->z.next_in = const_cast<uint8_t*>(data);
    r->z.avail_in = uInt(n);
    const int e = deflateSome(ctx, r, Z_NO_FLUSH);
    r->z.avail_in = 0;
    return e;
}

int flateEnd(VmContext* ctx, EncodeRec* er) {
    auto* r = reinterpret_cast<FlateEnc*>(er);
    if (r->pieces) return piecesEnd(ctx, r);
    r->z.next_in = nullptr;
    r->z.avail_in = 0;
    return deflateSome(ctx, r, Z_FINISH);
}

void flateRelease(VmContext*, EncodeRec* er) {
    auto* r = reinterpret_cast<FlateEnc*>(er);
    piecesRelease(r);
    if (r->live) deflateEnd(&r->z);
    r->live = 0;
}

const EncodeOps kFlateOps = {flatePut, flateEnd, flateRelease};

}  // namespace

VmValue encodeMakeFlate(VmContext* ctx, VmValue target, VmDict* params) {
    RowPredictor* pred;
    if (const int e = encodePredictorNew(ctx, params, &pred)) return VmValue(e);
    auto* r = reinterpret_cast<FlateEnc*>(encodeNewRec(ctx, sizeof(FlateEnc), &kFlateOps));
    if (!r) {
        encodePredictorFree(ctx, pred);
        return VmValue(E_VMerror);
    }
    r->e.predictor = pred;
    if (deflateInit(&r->z, Z_DEFAULT_COMPRESSION) != Z_OK) {
        filterFreeRec(ctx, &r->e.base);
        return VmValue(E_VMerror);
    }
    r->live = 1;
    return encodeMakeFile(ctx, target, SN_FlateEncode, &r->e);
}

int filterFlateInPieces(VmValue file, FlatePieceRunner runner, uint32_t pieceBytes) {
    if (!runner || pieceBytes < kWindow || !vmIsType(file, VT_FILE)) return E_rangecheck;
    FileStream* s = vmFileOf(file)->stream;
    if (!s || s->kind != SK_FILTER || s->filterName != SN_FlateEncode || !s->priv) return E_typecheck;
    auto* r = static_cast<FlateEnc*>(s->priv);
    if (r->pieces) return 0;
    if (r->z.total_in || s->cur != s->base || s->basePos) return E_invalidaccess;
    r->pieces = new (std::nothrow) FlatePieces;
    if (!r->pieces) return E_VMerror;
    r->pieces->runner = runner;
    r->pieces->pieceBytes = pieceBytes;
    return 0;
}
