/*
 * Runs filters over the same bytes supplied in different ways and collects what comes out. decode
 * makes one whole string and several trickle files, decodeFrom builds a filter over each, and
 * drain pulls that filter to its end. A trickle file keeps its Trickle in the stream's priv
 * pointer, which both trickleFill and trickleRest read. hex and describe turn results into text
 * that can be compared.
 */
#include "filtertest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ftest {

namespace {

struct Trickle {
    Bytes bytes;
    // Counts bytes copied into the stream buffer, not bytes the reader has consumed.
    size_t pos = 0;
    int piece = 1;
    bool waits = false;
    bool waitNext = false;
};

// The trickle states live as long as the test process.
std::vector<std::unique_ptr<Trickle>>& trickles() {
    static std::vector<std::unique_ptr<Trickle>> all;
    return all;
}

int trickleFill(VmContext*, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    auto* t = static_cast<Trickle*>(s->priv);
    // Serves buffer refills only; a request to read straight into a caller's buffer is an error
    // unless it asks for nothing.
    if (buffer) return count > 0 ? -2 : 0;
    if (t->pos >= t->bytes.size()) {
        s->flags |= FS_EOD;
        return -1;
    }
    // The end is tested first and waitNext starts false, so waits fall only between pieces: "abc"
    // with piece 1 answers 1, 0, 1, 0, 1, -1.
    if (t->waits && t->waitNext) {
        t->waitNext = false;
        return 0;
    }
    const size_t n = std::min(size_t(t->piece), t->bytes.size() - t->pos);
    std::memcpy(s->base, t->bytes.data() + t->pos, n);
    t->pos += n;
    // Must come before valid is overwritten, since it moves the base past the previous piece.
    s->basePos += s->valid;
    s->cur = s->base;
    s->avail = s->valid = int32_t(n);
    t->waitNext = true;
    return 1;
}

// Frees nothing, because trickles() owns the state.
int trickleClose(VmContext*, VmFile*, int) { return 1; }

}  // namespace

// The comma expression runs filterInstall() while the base's argument is evaluated, hence before
// the Job constructor.
FilterJob::FilterJob() : vmtest::Job((filterInstall(), vmtest::JobOptions{})) {}

FilterJob::~FilterJob() {
    // Comparing with the count taken here keeps blocks leaked by earlier contexts out of this
    // check.
    const int64_t before = vmLeakedBlocks();
    destroy();
    EXPECT_EQ(vmLeakedBlocks(), before) << "blocks still held when the context ended";
}

VmValue FilterJob::eval(const std::string& text) {
    clearStack();
    run(text);
    if (vmStackCount(ctx) < 1) return 0;
    const VmValue v = *ctx->top;
    // Taken before the stack is cleared, which drops the stack's own reference; the caller must
    // release this one.
    objAddRef(v);
    clearStack();
    return v;
}

VmValue FilterJob::string(const Bytes& bytes) {
    return vmVal(vmNewStringFrom(ctx, bytes.data(), bytes.size(), 0));
}

VmValue trickleFile(VmContext* ctx, const Bytes& bytes, int piece, bool waits) {
    auto t = std::make_unique<Trickle>();
    t->bytes = bytes;
    // trickleFill copies a whole piece to the buffer, so a piece may not exceed the 64 given to
    // fileNew, and below 1 it would make no progress.
    t->piece = piece < 1 ? 1 : piece > 64 ? 64 : piece;
    t->waits = waits;
    const VmValue f = fileNew(ctx, "", -1, FM_READ, 64);
    FileStream* s = vmFileOf(f)->stream;
    s->kind = SK_FILTER;
    s->fill = trickleFill;
    s->close = trickleClose;
    s->priv = t.get();
    trickles().push_back(std::move(t));
    return f;
}

Bytes trickleRest(VmValue file) {
    FileStream* s = vmFileOf(file)->stream;
    auto* t = static_cast<Trickle*>(s->priv);
    // With "abcdef" in pieces of 4 and one byte consumed, this joins "bcd" from the buffer to "ef"
    // from the state.
    return Bytes(reinterpret_cast<const char*>(s->cur), size_t(s->avail > 0 ? s->avail : 0)) + t->bytes.substr(t->pos);
}

Drained drain(VmContext* ctx, VmValue file, size_t limit) {
    Drained d;
    VmFile* f = vmFileOf(file);
    FileStream* s = f->stream;
    int idle = 0;
    for (;;) {
        if (s->avail > 0) {
            d.bytes.append(reinterpret_cast<const char*>(s->cur), size_t(s->avail));
            s->cur += s->avail;
            s->avail = 0;
            idle = 0;
            // Checked after the append, so the result can pass the limit; end then stays 0.
            if (d.bytes.size() > limit) break;
        }
        const int r = fileFillBuffer(ctx, f);
        if (r == 1) continue;
        if (r == 0) {
            d.waits++;
            if (++idle > 100000) break;  // no progress: a hang, reported as end 0
            continue;
        }
        d.end = r;
        break;
    }
    return d;
}

Drained decodeFrom(FilterJob& job, VmValue source, const char* name, const std::string& params) {
    VmContext* ctx = job.ctx;
    const VmValue p = params.empty() ? VM_NULL : job.eval(params);
    const int idx = nameSystemIndex(ctx, nameFromCString(ctx, name));
    const VmValue f = filterCreate(ctx, source, idx, p);
    // Released before the result is tested, so the failure path drops it too.
    objRelease(ctx, p);
    Drained d;
    if (vmIsCode(f)) {
        ADD_FAILURE() << name << " " << params << ": filterCreate gave " << int(f);
        d.end = -3;
        return d;
    }
    d = drain(ctx, f);
    objRelease(ctx, f);
    return d;
}

Drained decode(FilterJob& job, const char* name, const Bytes& data, const std::string& params) {
    VmContext* ctx = job.ctx;
    const VmValue str = job.string(data);
    const Drained whole = decodeFrom(job, str, name, params);
    objRelease(ctx, str);
    struct Way {
        int piece;
        bool waits;
    };
    // The wait counts are not compared, as they depend on the source.
    for (const Way w : {Way{1, true}, Way{3, true}, Way{7, false}, Way{64, true}}) {
        const VmValue t = trickleFile(ctx, data, w.piece, w.waits);
        const Drained d = decodeFrom(job, t, name, params);
        objRelease(ctx, t);
        EXPECT_EQ(hex(d.bytes), hex(whole.bytes)) << name << " read " << w.piece << " bytes at a time";
        EXPECT_EQ(d.end, whole.end) << name << " read " << w.piece << " bytes at a time";
    }
    return whole;
}

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // Unsigned, so that bytes from 0x80 up do not give a negative index.
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string describe(VmContext* ctx, VmValue v, int depth) {
    // Also ends the recursion for a container that holds itself.
    if (depth > 8) return "...";
    if (vmIsType(v, VT_STRING)) return "(" + std::string(size_t(vmObj(v)->length), '?') + ")";
    if (vmIsReal(v)) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", double(vmRealOf(v)->f));
        return b;
    }
    if (vmIsType(v, VT_ARRAY) && !(vmObj(v)->attrs & A_EXEC)) {
        std::string s = "[";
        for (int32_t i = 0; i < vmObj(v)->length; ++i) s += (i ? " " : "") + describe(ctx, objArrayGet(vmArr(v), i), depth + 1);
        return s + "]";
    }
    if (vmIsType(v, VT_DICT)) {
        std::vector<std::pair<std::string, std::string>> entries;
        const VmDictStorage* st = vmDictOf(v)->storage;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            const VmValue k = st->keys[i];
            if (k == VM_EMPTY || k == VM_NULL) continue;
            entries.emplace_back(vmtest::show(ctx, k), describe(ctx, st->values[i], depth + 1));
        }
        // Storage order is slot order, so sorting makes the text independent of it.
        std::sort(entries.begin(), entries.end());
        std::string s = "<<";
        for (const auto& [key, value] : entries) s += " " + key + " " + value;
        return s + " >>";
    }
    return vmtest::show(ctx, v);
}

}  // namespace ftest
