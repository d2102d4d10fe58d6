// Buffered streams over a positioned store.
#include "vmbufstream.h"

#include <cstring>

namespace {

// Bytes of the buffer that mirror the store: the larger of what was read and written.
inline int32_t windowEnd(FileStream* s) {
    // The larger of the two also covers a cur that stands past valid: with valid 10 and cur at
    // base + 14 the window is 14 bytes.
    const int32_t used = int32_t(s->cur - s->base);
    return s->valid > used ? s->valid : used;
}

// Without a target buffer this tops up the stream buffer and returns 1 when bytes are ready, 0
// when the store has none yet, -1 at its end and -2 on error.
int bufFill(VmContext* ctx, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    const BufBacking* b = bufBackingOf(f);
    // Unwritten bytes go out first, since the steps below discard or move the buffer and read the
    // store, which would still hold the old bytes.
    if (bufWriteOut(ctx, f) < 0) return -2;
    if (buffer) {
        // Direct read: the buffered bytes first, the rest from the store; short only at the end.
        int32_t got = s->avail > 0 ? (s->avail < count ? s->avail : count) : 0;
        if (got > 0) {
            std::memcpy(buffer, s->cur, size_t(got));
            s->cur += got;
            s->avail -= got;
        }
        int64_t pos = bufPosition(f);
        while (got < count) {
            const int64_t r = b->read(ctx, f, pos, buffer + got, count - got);
            if (r == -3) continue;
            if (r < 0) {
                s->flags |= FS_ERROR;
                return -2;
            }
            if (r == 0) {
                s->flags |= FS_EOD;
                break;
            }
            got += int32_t(r);
            pos += r;
        }
        // The buffer restarts behind what was read.
        s->basePos = pos;
        s->cur = s->base;
        s->avail = s->valid = 0;
        return got == count ? 1 : -2;
    }
    if (s->avail < 0) s->avail = 0;
    // The logical position is taken before cur moves back to base. With basePos 100, cur at base +
    // 30 and 20 unread bytes, those 20 slide to the front, basePos becomes 130 and the store is
    // read from 150.
    const int64_t pos = bufPosition(f);
    if (s->avail > 0 && s->cur != s->base) std::memmove(s->base, s->cur, size_t(s->avail));
    s->basePos = pos;
    s->cur = s->base;
    s->valid = s->avail;
    if (s->size - s->valid <= 0) return 1;
    const int64_t r = b->read(ctx, f, pos + s->valid, s->base + s->valid, s->size - s->valid);
    if (r == -3) return s->avail > 0 ? 1 : 0;
    if (r < 0) {
        s->flags |= FS_ERROR;
        return -2;
    }
    s->valid += int32_t(r);
    s->avail = s->valid;
    if (s->avail == 0) {
        s->flags |= FS_EOD;
        return -1;
    }
    return 1;
}

int bufFlush(VmContext* ctx, VmFile* f, const uint8_t* data, int32_t count) {
    FileStream* s = f->stream;
    if (!data) {
        if (bufWriteOut(ctx, f) < 0) return -2;
        // The buffer restarts at the logical position.
        s->basePos = bufPosition(f);
        s->cur = s->base;
        s->valid = s->avail = 0;
        return 1;
    }
    while (count > 0) {
        const int32_t room = int32_t(s->base + s->size - s->cur);
        if (room <= 0) {
            if (bufFlush(ctx, f, nullptr, 0) < 0) return -2;
            // A stream without a buffer never has room, so its data goes straight to the store;
            // without this case the loop would not end.
            if (s->size == 0) {
                const int64_t w = bufBackingOf(f)->write(ctx, f, s->basePos, data, count);
                if (w < 0) {
                    s->flags |= FS_ERROR;
                    return -2;
                }
                s->basePos += count;
                return 1;
            }
            continue;
        }
        const int32_t n = count < room ? count : room;
        std::memcpy(s->cur, data, size_t(n));
        s->cur += n;
        data += n;
        count -= n;
        // Writing over bytes read earlier leaves valid alone until cur passes it, so the unread
        // rest of the buffer stays readable and is counted in avail.
        if (int32_t(s->cur - s->base) > s->valid) s->valid = int32_t(s->cur - s->base);
        s->avail = s->valid - int32_t(s->cur - s->base);
        s->flags |= FS_DIRTY;
    }
    return 1;
}

int bufSeek(VmContext* ctx, VmFile* f, int64_t position) {
    FileStream* s = f->stream;
    if (position < 0 || bufWriteOut(ctx, f) < 0) return -1;
    s->flags &= ~(FS_EOD | FS_CRSEEN);
    const int32_t end = windowEnd(s);
    // A target inside the buffered window, its end included, only moves cur. Anything else empties
    // the buffer and leaves the reading to the next fill.
    if (position >= s->basePos && position <= s->basePos + end) {
        s->cur = s->base + (position - s->basePos);
        s->avail = s->valid - int32_t(s->cur - s->base);
        if (s->avail < 0) s->avail = 0;
        return 0;
    }
    s->basePos = position;
    s->cur = s->base;
    s->valid = s->avail = 0;
    return 0;
}

int64_t bufAvailable(VmContext* ctx, VmFile* f) {
    const int64_t len = bufBackingOf(f)->length(ctx, f);
    if (len < 0) return -1;
    // Bytes still waiting in the buffer may reach past the store's own length, so the farther of
    // the two ends counts.
    const int64_t end = f->stream->basePos + windowEnd(f->stream);
    const int64_t total = len > end ? len : end;
    return total - bufPosition(f);
}

}  // namespace

int bufWriteOut(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    if (!(s->flags & FS_DIRTY)) return 0;
    const int32_t end = windowEnd(s);
    // The whole window is written from basePos, bytes that were only read included. On failure
    // FS_DIRTY stays set, so the data still counts as unwritten.
    if (end > 0 && bufBackingOf(f)->write(ctx, f, s->basePos, s->base, end) < 0) {
        s->flags |= FS_ERROR;
        return -2;
    }
    s->flags &= ~FS_DIRTY;
    return 0;
}

void bufInstall(VmFile* f, bool writable) {
    FileStream* s = f->stream;
    s->fill = bufFill;
    if (writable) s->flush = bufFlush;
    s->seek = bufSeek;
    s->available = bufAvailable;
}
