// Image and mask samples of a display-list store: sequential, transposed in
// the arena or at the end of the record window, or tiled through the tile stream.
#include <cmath>
#include <cstring>

#include "dlstore.h"
#include "vmtypes.h"

namespace {

// Keeps the samples of one image at a time in a display-list store and reads them back by stored
// row. dlStoreImageBegin chooses the storage mode, dlStoreImageData takes source rows in order,
// and dlStoreImageEnd pads what is missing and closes the image; s->image carries the state
// between these calls. Mode 0 keeps source order, while modes 1 (arena), 2 (record window) and 3
// (tiles) are transposed, so a stored row is a source column. The caller's place record describes
// the result, and the read functions take it with the store. Arena images can later move to the
// streams, which rewrites their places.
constexpr int32_t kTile = 128;
constexpr uint64_t kTileSamples = uint64_t(kTile) * kTile;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. Values near UINT64_MAX would wrap, so
// dlStoreImageBegin bounds the raw sizes before it calls this.
inline uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// a x b, or false when it does not fit 64 bits.
inline bool mul(uint64_t a, uint64_t b, uint64_t* out) {
    // Dividing first detects the overflow without causing it; a zero a skips the division and
    // gives 0.
    if (a && b > UINT64_MAX / a) return false;
    *out = a * b;
    return true;
}

uint64_t sampleBytesOf(const DlImagePlace* p) { return uint64_t(p->components) * uint64_t(p->sampleBytes); }

// One sample (all its components) of a row being transposed: the common
// sizes are copies of a fixed size, the others whole.
inline void copySample(uint8_t* to, const uint8_t* from, uint64_t sample) {
    switch (sample) {
    case 1: *to = *from; return;
    case 3: std::memcpy(to, from, 3); return;
    case 4: std::memcpy(to, from, 4); return;
    default: std::memcpy(to, from, size_t(sample)); return;
    }
}

// Writes the band buffer, one tile per tile column, to its slots in the tile stream. The file
// order is by tile column, then band, so that dlStoreImageReadRow gets a whole tile column with
// one read; a band is therefore scattered and needs a seek per tile. With 3 bands, the tile of
// band 1 in column 1 goes to slot 1 + 1 * 3 = 4.
int writeTileBand(VmContext* ctx, DlStore* s, int32_t band) {
    const DlImageGeometry& g = s->image;
    const uint64_t tileBytes = uint64_t(g.components) * uint64_t(g.sampleBytes) * kTileSamples;
    for (int32_t k = 0; k < s->tile.columns; ++k) {
        const DlStreamPos at = dlStreamAdvance(s->tile.start, (uint64_t(band) + uint64_t(k) * uint64_t(s->tile.bands)) * tileBytes);
        int e = dlStreamSeek(ctx, &s->tiles, at);
        if (!e) e = dlStreamWrite(ctx, s, &s->tiles, s->tile.buffer + uint64_t(k) * tileBytes, tileBytes);
        if (e) return e;
    }
    return 0;
}

// Stores one source row in the layout of g.mode. The row's index is g.delivered, which the caller
// advances after this returns, so rows have to arrive in source order.
int storeDataRow(VmContext* ctx, DlStore* s, const uint8_t* row) {
    DlImageGeometry& g = s->image;
    const uint64_t sample = uint64_t(g.components) * uint64_t(g.sampleBytes);
    const int32_t index = g.delivered;
    switch (g.mode) {
    case 0:
        if (s->flags & DLF_ARENAIMAGE) {
            std::memcpy(s->imageWrite, row, size_t(g.rowBytes));
            s->imageWrite += g.rowBytes;
            return 0;
        }
        return dlStreamWrite(ctx, s, &s->images, row, uint64_t(g.rowBytes));
    case 1:
    case 2: {
        // Source row i becomes stored row... column i: sample j lands in stored row j.
        const uint64_t stride = sample * uint64_t(g.rows);
        uint8_t* to = s->imageWrite;
        for (int32_t j = 0; j < g.width; ++j) copySample(to + uint64_t(j) * stride, row + uint64_t(j) * sample, sample);
        // The next source row lands one sample further right in every stored row.
        s->imageWrite += sample;
        return 0;
    }
    case 3: {
        const uint64_t tileBytes = sample * kTileSamples;
        // Each tile is transposed within itself. Source row 130, sample 300 has tileRow 2, k = 2
        // and jj = 44, so it goes to sample 44 * 128 + 2 = 5634 of the third tile.
        const int32_t tileRow = index % kTile;
        for (int32_t j = 0; j < g.width; ++j) {
            const int32_t k = j / kTile, jj = j % kTile;
            uint8_t* tile = s->tile.buffer + uint64_t(k) * tileBytes;
            copySample(tile + (uint64_t(jj) * kTile + uint64_t(tileRow)) * sample, row + uint64_t(j) * sample, sample);
        }
        // The buffer holds a single band, so it goes out on the band's last row, before the next
        // row overwrites it. A shorter last band is left to dlStoreImageEnd.
        if (tileRow == kTile - 1) return writeTileBand(ctx, s, index / kTile);
        return 0;
    }
    default:
        return E_ioerror;
    }
}

// Mask rows stay in source order in every case, because dlStoreImageBegin does not transpose an
// image that has a mask.
int storeMaskRow(VmContext* ctx, DlStore* s, const uint8_t* row) {
    DlImageGeometry& g = s->image;
    if (s->flags & DLF_ARENAIMAGE) {
        std::memcpy(s->maskWrite, row, size_t(g.maskRowBytes));
        s->maskWrite += g.maskRowBytes;
        return 0;
    }
    return dlStreamWrite(ctx, s, &s->masks, row, uint64_t(g.maskRowBytes));
}

// Bytes of one value to a stream, in chunks of at most 256.
int fillStream(VmContext* ctx, DlStore* s, DlSpillStream* stream, uint8_t value, uint64_t count) {
    uint8_t chunk[256];
    std::memset(chunk, value, sizeof chunk);
    while (count) {
        const uint64_t n = count < sizeof chunk ? count : sizeof chunk;
        const int e = dlStreamWrite(ctx, s, stream, chunk, n);
        if (e) return e;
        count -= n;
    }
    return 0;
}

}  // namespace

// Checks the sizes, then tries the arena, and otherwise sets up the streams. The place is filled
// in here and its address is kept, in s->image until the end call and in the arena entry until
// that is spilled, so the record must stay where it is. A zero width or row count is accepted.
int dlStoreImageBegin(VmContext* ctx, DlStore* s, const DlImageDesc* desc, uint64_t reserve, DlImagePlace* place) {
    if (s->image.place) return E_undefined;  // one image at a time
    if (desc->width < 0 || desc->rows < 0 || desc->components < 1 || desc->components > 65535 || desc->maskWidth < 0 ||
        desc->maskRows < 0)
        return E_rangecheck;
    const int32_t sampleBytes = desc->bitsPerComponent == 16 ? 2 : 1;
    uint64_t rowBytes, dataRaw, maskRaw;
    // Mask rows hold one bit per pixel in whole bytes: a width of 9 takes 2 bytes.
    const uint64_t maskRowBytes = (uint64_t(desc->maskWidth) + 7) >> 3;
    if (!mul(uint64_t(desc->width), uint64_t(desc->components) * uint64_t(sampleBytes), &rowBytes) ||
        !mul(rowBytes, uint64_t(desc->rows), &dataRaw) || !mul(maskRowBytes, uint64_t(desc->maskRows), &maskRaw))
        return E_rangecheck;
    // Rows are written whole through the file layer's 32-bit counts.
    if (rowBytes > uint64_t(INT32_MAX) || maskRowBytes > uint64_t(INT32_MAX) || dataRaw > UINT64_MAX - 256 ||
        maskRaw > UINT64_MAX - 256)
        return E_rangecheck;
    const uint64_t dataSize = pad4(dataRaw), maskSize = pad4(maskRaw);
    if (dataSize + 128 < dataSize || dataSize + maskSize < dataSize) return E_rangecheck;
    // Nor more than a stream of 20 files can hold: the padding of missing rows
    // would otherwise write until the disk is full.
    const uint64_t capacity = (uint64_t(DL_STREAM_FILES) << dlStoreFileShift()) - 1;
    if (dataSize > capacity || maskSize > capacity) return E_rangecheck;

    DlImageGeometry& g = s->image;
    // Also clears the delivered counts, the mode and the place pointer, so the error returns
    // before g.place is set leave no image open.
    std::memset(&g, 0, sizeof g);
    g.width = desc->width;
    g.rows = desc->rows;
    g.maskWidth = desc->maskWidth;
    g.maskRows = desc->maskRows;
    g.components = desc->components;
    g.sampleBytes = sampleBytes;
    g.dataSize = dataSize;
    g.maskSize = maskSize;
    g.rowBytes = int32_t(rowBytes);
    g.maskRowBytes = int32_t(maskRowBytes);

    std::memset(place, 0, sizeof *place);
    place->components = desc->components;
    place->sampleBytes = sampleBytes;
    place->width = desc->width;
    place->rows = desc->rows;
    place->maskWidth = desc->maskWidth;
    place->maskRows = desc->maskRows;

    const bool hasMask = desc->maskWidth > 0 && desc->maskRows > 0;
    // Equal magnitudes keep source order; b = 1 with d = 0 transposes. A single row or an image
    // with a mask is not transposed.
    const bool transpose = !hasMask && desc->rows >= 2 && std::fabs(desc->b) > std::fabs(desc->d);
    const uint64_t total = dataSize + maskSize;

    // In the arena: an entry below the image region bottom, from its bottom the
    // place's address (8), the data, its size (4), the mask, its size (4).
    if ((s->flags & DLF_ARENARECORDS) && total < (uint64_t(1) << 32)) {
        // Images need the region the screens hold.
        if ((s->flags & DLF_ARENASCREENS) && s->screenTop && !s->screenFile) {
            const int e = dlStoreSpillScreens(ctx, s);
            if (e) return e;
        }
        // The 16 bytes are the place's address (8) and the two size fields (4 each).
        const uint64_t entry = total + 16;
        // What the record window must still hold: the records so far, the caller's reserve and 128
        // bytes of slack.
        const uint64_t used = uint64_t(s->writePos - s->recordBase) + reserve + 128;
        // Comparing with entry first keeps bottom from falling below recordBase.
        if (total < s->windowSize && s->imageBottom && uint64_t(s->imageBottom - s->recordBase) >= entry) {
            uint8_t* bottom = s->imageBottom - entry;
            if (bottom < s->recordBase + s->windowSize) {
                // Narrowed by the overlap taken up to whole 16 KB steps.
                const uint64_t overlap = uint64_t(s->recordBase + s->windowSize - bottom);
                // An overlap of 20000 bytes cuts 32768. If the narrowed window could not hold the
                // used part it stays as it is, the test below fails, and the image goes to a
                // stream.
                const uint64_t cut = (overlap + 16383) & ~uint64_t(16383);
                if (cut <= s->windowSize && s->windowSize - cut >= used) s->windowSize -= cut;
            }
            if (bottom >= s->recordBase + s->windowSize && uint64_t(bottom - s->recordBase) >= used) {
                // The address of the caller's record is stored, not its contents, so that
                // dlStoreSpillImages can update the record when the samples move. Entry sizes are
                // multiples of 4 only, so bottom may not be aligned for a pointer, hence memcpy.
                std::memcpy(bottom, &place, sizeof place);
                uint8_t* data = bottom + 8;
                const uint32_t ds = uint32_t(dataSize), ms = uint32_t(maskSize);
                std::memcpy(data + dataSize, &ds, 4);
                uint8_t* mask = data + dataSize + 4;
                std::memcpy(mask + maskSize, &ms, 4);
                // Entries grow downwards, so the newest is at the bottom; the spill relies on this
                // order.
                s->imageBottom = bottom;
                s->imageWrite = data;
                s->maskWrite = mask;
                s->imageBytes += entry;
                s->flags |= DLF_ARENAIMAGE;
                g.mode = transpose ? 1 : 0;
                place->mode = g.mode;
                place->inArena = true;
                place->data = data;
                place->mask = mask;
                if (transpose) {
                    // The place describes stored rows, so the two sizes change roles. Their
                    // product is the same, which keeps the size computed in dlStoreSpillImages
                    // right.
                    place->width = desc->rows;
                    place->rows = desc->width;
                }
                g.place = place;
                return 0;
            }
        }
        // The window is nearly full, so older images make room for records, while the new image
        // still goes to a stream. Whole entries are spilled, which may free more than budget; the
        // window grows by budget at most and stops at the new image bottom. A reserve of 1000 asks
        // for 1128 bytes.
        if (uint64_t(s->writePos - s->recordBase) + reserve + 128 >= s->windowSize && s->imageBytes) {
            const uint64_t need = reserve + 128;
            const uint64_t budget = s->imageBytes < need ? s->imageBytes : need;
            const int e = dlStoreSpillImages(ctx, s, budget);
            if (e) return e;
            const uint64_t room = uint64_t(s->imageBottom - s->recordBase);
            s->windowSize = s->windowSize + budget < room ? s->windowSize + budget : room;
        }
    }
    // From here on the rows go to streams, and the flag is what storeDataRow and storeMaskRow
    // test.
    s->flags &= ~DLF_ARENAIMAGE;
    if (dataSize && !s->images.open) {
        const int e = dlStreamOpen(ctx, s, &s->images, DLS_IMAGES, s->bufferSize);
        if (e) return e;
    }
    if (maskSize && !s->masks.open) {
        const int e = dlStreamOpen(ctx, s, &s->masks, DLS_MASKS, s->bufferSize);
        if (e) return e;
    }
    // Taken before any row is written: readers add row * rowBytes to this position, so the rows
    // have to follow it without a gap.
    if (s->images.open) place->dataPos = dlStreamTell(&s->images);
    if (s->masks.open) place->maskPos = dlStreamTell(&s->masks);
    g.place = place;
    g.mode = 0;
    if (!transpose || !(s->flags & DLF_ARENARECORDS)) return 0;

    uint8_t* windowEnd = s->recordBase + s->windowSize;
    const uint64_t free = uint64_t(windowEnd - s->writePos);
    const uint64_t sample = uint64_t(desc->components) * uint64_t(sampleBytes);
    // Mode 2 builds the transposed image at the end of the record window, and dlStoreImageEnd
    // writes it to the image stream in one piece. The window is not narrowed; the test leaves the
    // reserve and 128 bytes between the records and the block.
    if (total < (uint64_t(1) << 32) && free > dataSize + 128 + 4 + reserve) {
        const uint32_t ds = uint32_t(dataSize);
        std::memcpy(windowEnd - 4, &ds, 4);
        s->imageWrite = windowEnd - 4 - dataSize;
        g.mode = 2;
    } else {
        // Both counts round up: 300 samples by 200 rows give 3 columns and 2 bands. At 3 bytes a
        // sample a tile is 49152 bytes, a band 147456 and a tile column 98304.
        s->tile.columns = int32_t((uint64_t(desc->width) + kTile - 1) / kTile);
        const int32_t bands = int32_t((uint64_t(desc->rows) + kTile - 1) / kTile);
        const uint64_t tileBytes = sample * kTileSamples;
        const uint64_t bandBytes = uint64_t(s->tile.columns) * tileBytes;
        const uint64_t columnBytes = uint64_t(bands) * tileBytes;
        const int64_t buffer = s->bufferSize == 0 ? 16384 : s->bufferSize < 0 ? 0 : s->bufferSize;
        // A band has to fit in the window while recording, and a tile column in the lent memory
        // less the stream buffer. Otherwise the image stays in mode 0 with its sizes unswapped,
        // which is not an error; the same holds when the tile stream cannot be opened.
        if (free < bandBytes + 128 + reserve || int64_t(columnBytes) > int64_t(s->lentSize) - buffer) return 0;
        if (!s->tiles.open && dlStreamOpen(ctx, s, &s->tiles, DLS_TILES, s->bufferSize)) return 0;
        s->tile.bands = bands;
        // Kept in units of kTileSamples bytes: 2 bands of 3-byte samples give 6, and 6 * 16384 =
        // 98304 bytes. dlStorePrepareSharedReads sizes its buffer from it.
        if (bands * int32_t(sample) > s->tile.largestColumn) s->tile.largestColumn = bands * int32_t(sample);
        s->tileCount = s->tile.largestColumn;
        // The tiles of earlier images end where the stream ends.
        s->tile.start = DlStreamPos{s->tiles.fileCount - 1, s->tiles.endOffset};
        const DlStreamPos end = dlStreamAdvance(s->tile.start, uint64_t(bands) * bandBytes);
        if (end.fileIndex >= DL_STREAM_FILES) return E_VMerror;
        // The stream is extended to its full length first, since the bands write their tiles with
        // gaps between them.
        const int e = dlStreamSetEnd(ctx, s, &s->tiles, end);
        if (e) return e;
        s->tile.buffer = windowEnd - bandBytes;
        // Samples past the image width in the last tile column are never stored, so they keep this
        // value.
        std::memset(s->tile.buffer, 0xFF, size_t(bandBytes));
        // Replaces the image stream position set above, because mode 3 is read from the tile
        // stream.
        place->dataPos = s->tile.start;
        place->bands = bands;
        place->columns = s->tile.columns;
        g.mode = 3;
    }
    place->mode = g.mode;
    place->width = desc->rows;
    place->rows = desc->width;
    return 0;
}

// Either pointer may be null when only the other kind of row has come. Rows beyond the declared
// count are dropped without an error, and a row counts as delivered only once it is stored.
int dlStoreImageData(VmContext* ctx, DlStore* s, const uint8_t* dataRow, const uint8_t* maskRow) {
    DlImageGeometry& g = s->image;
    if (!g.place) return E_undefined;
    if (maskRow && g.maskDelivered < g.maskRows && g.maskRowBytes) {
        const int e = storeMaskRow(ctx, s, maskRow);
        if (e) return e;
        g.maskDelivered += 1;
    }
    if (dataRow && g.delivered < g.rows && g.rowBytes) {
        const int e = storeDataRow(ctx, s, dataRow);
        if (e) return e;
        g.delivered += 1;
    }
    return 0;
}

// Marks all rows as delivered without storing any, so later dlStoreImageData calls write nothing
// and dlStoreImageEnd adds no padding. False means the image is unchanged and its rows must still
// come through dlStoreImageData.
bool dlStoreImageRowsElsewhere(DlStore* s) {
    DlImageGeometry& g = s->image;
    DlImagePlace* place = g.place;
    // Only a sequential stream image none of whose rows came yet: nothing of
    // it is in the arena or in tiles to move or read back.
    if (!place || g.mode != 0 || place->mode != 0 || place->inArena || (s->flags & DLF_ARENAIMAGE) || g.delivered ||
        g.maskDelivered)
        return false;
    g.delivered = g.rows;
    g.maskDelivered = g.maskRows;
    return true;
}

// Completes the image and closes it even when a write fails, so the next dlStoreImageBegin is not
// refused. Without an open image it does nothing and returns 0.
int dlStoreImageEnd(VmContext* ctx, DlStore* s) {
    DlImageGeometry& g = s->image;
    DlImagePlace* place = g.place;
    if (!place) return 0;
    int e = 0;
    // Missing rows are white (0xFF), missing mask rows paint nothing (0x00).
    if (g.delivered < g.rows && g.rowBytes) {
        if (g.mode == 0 && !(s->flags & DLF_ARENAIMAGE)) {
            e = fillStream(ctx, s, &s->images, 0xFF, uint64_t(g.rows - g.delivered) * uint64_t(g.rowBytes));
            g.delivered = g.rows;
        } else if (g.mode == 0) {
            const uint64_t n = uint64_t(g.rows - g.delivered) * uint64_t(g.rowBytes);
            std::memset(s->imageWrite, 0xFF, size_t(n));
            s->imageWrite += n;
            g.delivered = g.rows;
        } else {
            // In the transposed modes a missing source row is a column scattered over the stored
            // rows, so a white row goes through storeDataRow like a delivered one. In mode 3 this
            // also writes each band that it fills.
            auto* row = static_cast<uint8_t*>(memAlloc(ctx, size_t(g.rowBytes)));
            if (!row) e = E_VMerror;
            else {
                std::memset(row, 0xFF, size_t(g.rowBytes));
                while (!e && g.delivered < g.rows) {
                    e = storeDataRow(ctx, s, row);
                    g.delivered += 1;
                }
                memFree(ctx, row);
            }
        }
    }
    if (!e && g.mode == 2) {
        // imageWrite has moved one sample per source row, so stepping back rows * sample finds the
        // start of the block: 600 bytes for 200 rows of 3 bytes.
        e = dlStreamWrite(ctx, s, &s->images, s->imageWrite - uint64_t(g.rows) * uint64_t(g.components) * uint64_t(g.sampleBytes),
                          g.dataSize);
    }
    // With 200 rows, band 0 went out at row 127 and the 72 rows of band 1 go out here. With 256
    // rows nothing is left to write.
    if (!e && g.mode == 3 && g.rows % kTile) e = writeTileBand(ctx, s, g.rows / kTile);
    if (!e && g.mode == 3) {
        // Later writes to the tile stream go past this image's tiles.
        e = dlStreamSeek(ctx, &s->tiles, DlStreamPos{s->tiles.fileCount - 1, s->tiles.endOffset});
    }
    if (!e && g.maskDelivered < g.maskRows && g.maskRowBytes) {
        const uint64_t n = uint64_t(g.maskRows - g.maskDelivered) * uint64_t(g.maskRowBytes);
        if (s->flags & DLF_ARENAIMAGE) {
            std::memset(s->maskWrite, 0, size_t(n));
            s->maskWrite += n;
        } else {
            e = fillStream(ctx, s, &s->masks, 0, n);
        }
        g.maskDelivered = g.maskRows;
    }
    // Only now may the entry be spilled: dlStoreSpillImages does nothing while the flag is set and
    // moves no more than pendingImages entries.
    if (s->flags & DLF_ARENAIMAGE) s->pendingImages += 1;
    s->flags &= ~DLF_ARENAIMAGE;
    g.place = nullptr;
    return e;
}

// Moves finished arena images to the streams, newest first, until at least budget bytes are free
// or no finished image is left. Entries move whole: with a budget of 1000 and entries of 600 and
// 700 bytes, both go and 1300 bytes are freed. Modes stay as they were, since modes 0 to 2 are
// read alike from the image stream.
int dlStoreSpillImages(VmContext* ctx, DlStore* s, uint64_t budget) {
    if (budget > s->imageBytes) budget = s->imageBytes;
    // The image being recorded into the arena is the newest entry, at the
    // bottom: nothing moves until it is complete.
    if (!budget || !s->imageBottom || (s->flags & DLF_ARENAIMAGE)) return 0;
    uint64_t moved = 0;
    uint8_t* at = s->imageBottom;
    while (s->pendingImages > 0 && moved < budget) {
        DlImagePlace* place;
        std::memcpy(&place, at, sizeof place);
        const uint64_t sample = sampleBytesOf(place);
        // The sizes are worked out again from the place and must match those of dlStoreImageBegin,
        // because they also give the step to the next entry.
        const uint64_t dataSize = pad4(uint64_t(place->width) * uint64_t(place->rows) * sample);
        const uint64_t maskSize = pad4(((uint64_t(place->maskWidth) + 7) >> 3) * uint64_t(place->maskRows));
        if (dataSize) {
            if (!s->images.open) {
                const int e = dlStreamOpen(ctx, s, &s->images, DLS_IMAGES, s->bufferSize);
                if (e) return e;
            }
            place->dataPos = dlStreamTell(&s->images);
            const int e = dlStreamWrite(ctx, s, &s->images, place->data, dataSize);
            if (e) return e;
        }
        if (maskSize) {
            if (!s->masks.open) {
                const int e = dlStreamOpen(ctx, s, &s->masks, DLS_MASKS, s->bufferSize);
                if (e) return e;
            }
            place->maskPos = dlStreamTell(&s->masks);
            const int e = dlStreamWrite(ctx, s, &s->masks, place->mask, maskSize);
            if (e) return e;
        }
        // The place now leads readers to the streams; the old pointers would refer to memory that
        // is free for reuse.
        place->inArena = false;
        place->data = place->mask = nullptr;
        s->pendingImages -= 1;
        const uint64_t entry = dataSize + maskSize + 16;
        moved += entry;
        at += entry;
    }
    s->imageBottom += moved;
    s->imageBytes -= moved;
    s->imageWrite = s->imageBottom + 8;
    return 0;
}

// Allocates the tile column buffer ahead of the reads, large enough for the largest column
// recorded so far, so that dlStoreImageReadRow need not replace it. Without tiled images the need
// is 0 and nothing is allocated.
int dlStorePrepareSharedReads(VmContext* ctx, DlStore* s) {
    const uint64_t need = uint64_t(std::max(0, s->tile.largestColumn)) * kTileSamples;
    if (need <= s->tile.playBytes && (s->tile.playBuffer || !need)) return 0;
    dlStoreDropTileBuffer(ctx, s);
    s->tile.playBuffer = static_cast<uint8_t*>(memAlloc(ctx, size_t(need)));
    s->tile.playBytes = s->tile.playBuffer ? need : 0;
    return s->tile.playBuffer ? 0 : E_VMerror;
}

// The key changes when an image is spilled, as its arena address gives way to a stream position.
// The mask's place is not part of it.
uint64_t dlStoreImageKey(const DlStore* s, const DlImagePlace* p) {
    // FNV-1a over what places the rows: the store and its generation, the
    // storage mode, the arena address or stream position, and the sizes.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t v) {
        // Takes the eight bytes of v from the lowest up.
        for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ (v & 0xff)) * 1099511628211ull;
    };
    mix(uint64_t(reinterpret_cast<uintptr_t>(s)));
    mix(s->generation);
    mix(uint64_t(uint32_t(p->mode)) << 32 | uint32_t(p->inArena));
    mix(uint64_t(reinterpret_cast<uintptr_t>(p->data)));
    // Combined with xor because a large offset can reach into the upper half that holds the file
    // index.
    mix(uint64_t(uint32_t(p->dataPos.fileIndex)) << 32 ^ uint64_t(p->dataPos.offset));
    mix(uint64_t(uint32_t(p->width)) << 32 | uint32_t(p->rows));
    mix(uint64_t(uint32_t(p->components)) << 32 | uint32_t(p->sampleBytes));
    // The result is never 0.
    return h ? h : 1;
}

// Reads one stored row, which is a source column in the transposed modes; out must hold width *
// sample bytes. For tiles it keeps the last tile column in memory, so 128 neighbouring rows cost
// one read, but the call changes the store's buffer and stream position.
int dlStoreImageReadRow(VmContext* ctx, DlStore* s, const DlImagePlace* p, int32_t row, uint8_t* out) {
    if (row < 0 || row >= p->rows) return E_rangecheck;
    const uint64_t sample = sampleBytesOf(p);
    const uint64_t rowBytes = uint64_t(p->width) * sample;
    if (p->mode <= 2) {
        if (p->inArena) {
            std::memcpy(out, p->data + uint64_t(row) * rowBytes, size_t(rowBytes));
            return 0;
        }
        const int e = dlStreamSeek(ctx, &s->images, dlStreamAdvance(p->dataPos, uint64_t(row) * rowBytes));
        return e ? e : dlStreamRead(ctx, &s->images, out, rowBytes);
    }
    if (p->mode != 3) return E_ioerror;
    // Stored row R is source column R: the tiles of its tile column, one per band.
    const uint64_t tileBytes = sample * kTileSamples;
    const int32_t column = row / kTile;
    const uint64_t columnBytes = uint64_t(p->bands) * tileBytes;
    // The start position is compared as well as the address, since a place record may be used
    // again for another image.
    if (s->tile.playPlace != p || s->tile.playColumn != column || !s->tile.playBuffer ||
        s->tile.playStart.fileIndex != p->dataPos.fileIndex || s->tile.playStart.offset != p->dataPos.offset) {
        if (s->tile.playBytes < columnBytes) {
            dlStoreDropTileBuffer(ctx, s);
            s->tile.playBuffer = static_cast<uint8_t*>(memAlloc(ctx, size_t(columnBytes)));
            s->tile.playBytes = s->tile.playBuffer ? columnBytes : 0;
            if (!s->tile.playBuffer) return E_VMerror;
        }
        int e = dlStreamSeek(ctx, &s->tiles, dlStreamAdvance(p->dataPos, uint64_t(column) * columnBytes));
        if (!e) e = dlStreamRead(ctx, &s->tiles, s->tile.playBuffer, columnBytes);
        if (e) {
            // A failed read may have overwritten part of the buffer, so the cached column must not
            // match again.
            s->tile.playPlace = nullptr;
            return e;
        }
        s->tile.playPlace = p;
        s->tile.playColumn = column;
        s->tile.playStart = p->dataPos;
    }
    const int32_t tileRow = row % kTile;
    // Each band supplies up to 128 samples of the row. For a stored width of 200 the two bands
    // give 128 and 72, which leaves out the unused end of the last tile.
    for (int32_t b = 0; b < p->bands; ++b) {
        const int32_t n = p->width - b * kTile < kTile ? p->width - b * kTile : kTile;
        std::memcpy(out + uint64_t(b) * kTile * sample, s->tile.playBuffer + uint64_t(b) * tileBytes + uint64_t(tileRow) * kTile * sample,
                    size_t(uint64_t(n) * sample));
    }
    return 0;
}

// The row is a source mask row whatever the mode, one bit per pixel in whole bytes, and the tile
// buffer plays no part.
int dlStoreImageReadMaskRow(VmContext* ctx, DlStore* s, const DlImagePlace* p, int32_t row, uint8_t* out) {
    if (row < 0 || row >= p->maskRows) return E_rangecheck;
    const uint64_t rowBytes = (uint64_t(p->maskWidth) + 7) >> 3;
    if (p->inArena) {
        std::memcpy(out, p->mask + uint64_t(row) * rowBytes, size_t(rowBytes));
        return 0;
    }
    const int e = dlStreamSeek(ctx, &s->masks, dlStreamAdvance(p->maskPos, uint64_t(row) * rowBytes));
    return e ? e : dlStreamRead(ctx, &s->masks, out, rowBytes);
}
