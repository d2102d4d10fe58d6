// Buffered streams over a positioned store (the files of %ram% and of the
// devices the embedding implements): the stream buffer mirrors the bytes of
// the store at basePos; reads refill it, writes mark it dirty and go out on a
// flush, a seek or a close.
#pragma once

#include "vmprivate.h"

struct BufBacking {
    // Bytes read at pos into buf (fewer only at the end), 0 at the end, -3 when
    // no data is available yet, below 0 otherwise on error.
    int64_t (*read)(VmContext* ctx, VmFile* file, int64_t pos, uint8_t* buf, int64_t n);
    // Bytes written at pos (all of them), or below 0 on error.
    int64_t (*write)(VmContext* ctx, VmFile* file, int64_t pos, const uint8_t* data, int64_t n);
    // The store's length, or below 0 when it cannot tell.
    int64_t (*length)(VmContext* ctx, VmFile* file);
};

// The backing of a stream lives in its priv record, whose first word points to it.
inline const BufBacking* bufBackingOf(VmFile* f) { return *static_cast<const BufBacking* const*>(f->stream->priv); }

// Installs fill, flush (when writable), seek and available.
void bufInstall(VmFile* f, bool writable);
// Writes out the buffer when it holds unwritten data: 0 or -2.
int bufWriteOut(VmContext* ctx, VmFile* f);
inline int64_t bufPosition(VmFile* f) { return f->stream->basePos + (f->stream->cur - f->stream->base); }
