// Pieces the filter targets share: the interpreter set up once with the
// filters installed, a source serving its data in small pieces (with "no data
// yet" between them when asked), and a bounded read of a filter to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filters.h"
#include "vmcore.h"
#include "vmembed.h"

namespace fuzz {

inline bool filtersReady() {
    static const bool ready = [] {
        filterInstall();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    return ready;
}

struct Trickle {
    const uint8_t* data;
    size_t size, pos;
    int piece;
    bool waits, waitNext;
};

inline int trickleFill(VmContext*, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    auto* t = static_cast<Trickle*>(s->priv);
    if (buffer) return count > 0 ? -2 : 0;
    if (t->pos >= t->size) {
        s->flags |= FS_EOD;
        return -1;
    }
    if (t->waits && t->waitNext) {
        t->waitNext = false;
        return 0;
    }
    const size_t n = t->size - t->pos < size_t(t->piece) ? t->size - t->pos : size_t(t->piece);
    std::memcpy(s->base, t->data + t->pos, n);
    t->pos += n;
    s->basePos += s->valid;
    s->cur = s->base;
    s->avail = s->valid = int32_t(n);
    t->waitNext = true;
    return 1;
}

inline int trickleClose(VmContext*, VmFile*, int) { return 1; }

// A string when the mode's top two bits are set, else a file serving 1 to 64
// bytes a refill (the low six bits), waiting between refills when bit 6 is set.
inline VmValue trickleSource(VmContext* ctx, Trickle* t, uint8_t mode) {
    if ((mode & 0xC0) == 0xC0) return vmVal(vmNewStringFrom(ctx, t->data, t->size, 0));
    t->piece = 1 + (mode & 63);
    t->waits = mode & 64;
    const VmValue f = fileNew(ctx, "", -1, FM_READ, 64);
    if (vmIsCode(f)) return f;
    FileStream* s = vmFileOf(f)->stream;
    s->kind = SK_FILTER;
    s->fill = trickleFill;
    s->close = trickleClose;
    s->priv = t;
    return f;
}

// Reads a filter to its end, an error, `maxOut` bytes or `idleLimit` refills
// in a row that gave nothing.
inline void drainFilter(VmContext* ctx, VmValue fv, size_t maxOut, int idleLimit) {
    FileStream* s = vmFileOf(fv)->stream;
    size_t total = 0;
    for (int idle = 0; idle < idleLimit;) {
        if (s->avail > 0) {
            total += size_t(s->avail);
            s->cur += s->avail;
            s->avail = 0;
            idle = 0;
            if (total > maxOut) return;
        }
        const int r = fileFillBuffer(ctx, vmFileOf(fv));
        if (r == 1) continue;
        if (r != 0) return;
        ++idle;
    }
}

}  // namespace fuzz
