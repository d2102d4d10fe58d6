// The display-list store: one recorded list's record stream, image and mask
// samples, image tiles and screen cells, kept in a memory arena while it has
// room and in spill files of the interpreter's file layer otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vmcore.h"

// Stream numbers (51 is the screen file, a plain file).
enum : uint8_t { DLS_RECORDS = 48, DLS_IMAGES = 49, DLS_MASKS = 50, DLS_SCREENS = 51, DLS_TILES = 52 };
enum { DL_STREAM_FILES = 20 };

// A position in a spill stream: the file and the offset inside it.
struct DlStreamPos {
    int32_t fileIndex;
    int32_t offset;
};

// One logical byte stream kept in up to 20 files of the file size each (the last one shorter).
struct DlSpillStream {
    uint8_t number;
    uint8_t open;
    int32_t fileIndex;
    int32_t offset;
    int32_t fileCount;
    int32_t endOffset;
    VmValue files[DL_STREAM_FILES];
};

struct DlScreenEntry {
    int32_t id;
    int32_t offset;
    int32_t size;
};

// Store flags of the store itself (the recorders' flags share the word).
enum : uint32_t {
    DLF_PAGEOPEN = 0x1,
    DLF_ARENARECORDS = 0x1000,
    DLF_ARENAIMAGE = 0x2000,
    DLF_REPLAYED = 0x4000,  // the image stream got its tail before the first replay
    DLF_ARENASCREENS = 0x40000,
    DLF_ARENATILEBUFFER = 0x200000,  // the tile column buffer lies in the arena (not freed)
};

// The image being recorded or played (sizes checked at image begin).
struct DlImageGeometry {
    int32_t dataRow, maskRow;
    int32_t width, rows, maskWidth, maskRows;
    int32_t components, sampleBytes;
    int32_t mode;
    uint64_t dataSize, maskSize;   // padded to 4
    int32_t rowBytes, maskRowBytes;
    int32_t delivered, maskDelivered;
    struct DlImagePlace* place;    // of the image being recorded
};

// Tile geometry of a mode-3 image.
struct DlTileState {
    int32_t columns, bands;
    int32_t largestColumn;
    int32_t currentBand;
    uint8_t* buffer;        // the band being recorded, at the end of the record window
    DlStreamPos start;
    uint8_t* playBuffer;    // one tile column at playback (allocated)
    uint64_t playBytes;
    const void* playPlace;  // the image whose column is held
    DlStreamPos playStart;  // and its tiles' start: players copy places, so one address may name several images
    int32_t playColumn;
};

struct DlStore {
    int32_t id;
    uint64_t generation;  // new at every start and reset: images recorded before are gone
    uint32_t flags;
    char* basePath;              // owned by the owner
    int32_t cellKey;
    uint64_t lentSize;           // arena size when lent, 0 when the store allocated its arena
    int32_t bufferSize;          // of every file open: 0 the default, -1 unbuffered
    uint64_t arenaSize;
    int32_t imageState;
    int64_t accountedSize;       // the owner's: bytes appended to the record stream
    int32_t recordCount;
    // Kept objects: one reference each until reset or destruction.
    int32_t keptCount, keptCapacity;
    VmValue* kept;
    // Arena.
    uint8_t* block;
    uint8_t* recordBase;
    uint8_t* writePos;
    uint8_t* imageTop;
    uint8_t* imageBottom;
    uint8_t* imageWrite;
    uint8_t* maskWrite;
    uint8_t* screenTop;
    uint8_t* screenBottom;
    uint64_t windowSize;
    uint64_t imageBytes;
    uint64_t screenBytes;
    int32_t pendingImages;
    // Streams.
    DlSpillStream records, images, masks, tiles;
    DlTileState tile;
    // Screens: the file and its index.
    VmValue screenFile;
    DlScreenEntry* screenIndex;
    int32_t screenCount;
    DlImageGeometry image;
    // The memory of a page at its show (dlStoreSplitForBands): the first
    // size (a lent arena's, 0 with an arena of the store's own), the second
    // size (the band memory of a list with its own arena), the reserve kept
    // at the arena's end, the least band memory worth keeping the records in
    // the arena for, and the 16384-byte tiles of the largest tile column.
    uint64_t firstSize;
    uint64_t secondSize;
    uint64_t reserve;
    uint64_t minBandMemory;
    int32_t tileCount;
};

// The spill-file size is 2^30; tests lower it (shift 10 to 30) so that a few
// kilobytes cross a file boundary. Answers the shift in force.
int dlStoreFileShift();
void dlStoreSetFileShiftForTests(int shift);

// Creation and destruction. The arena is lent (lentSize = its size) or
// allocated here (arenaBytes > 0, lent null); no arena at all means every
// record, image and cell goes to the spill files. Ids: dlStoreNextListId for
// "@dlist" stores, dlStoreClaimPageId / dlStoreReleasePageId for page lists.
int dlStoreInit(VmContext* ctx, DlStore* store, int32_t id, const char* basePath, void* lent, uint64_t arenaBytes,
                bool screensInArena);
void dlStoreDestroy(VmContext* ctx, DlStore* store);
// Tests: arenas larger than this many bytes cannot be had (0: no ceiling).
void dlStoreSetArenaCeilingForTests(uint64_t bytes);
int32_t dlStoreNextListId(VmContext* ctx);
int32_t dlStoreClaimPageId(VmContext* ctx);  // -1 when all 32 are taken
void dlStoreReleasePageId(VmContext* ctx, int32_t id);
// The name of a spill file (buffer of at least 256 bytes); false when it does not fit.
bool dlStoreFileName(VmContext* ctx, const DlStore* store, int streamNumber, int fileIndex, char* out, size_t size);

// Streams.
VmValue dlStoreOpenFile(VmContext* ctx, DlStore* store, int streamNumber, int fileIndex, int bufferSize);
int dlStreamOpen(VmContext* ctx, DlStore* store, DlSpillStream* stream, int streamNumber, int bufferSize);
int dlStreamWrite(VmContext* ctx, DlStore* store, DlSpillStream* stream, const void* bytes, uint64_t length);
int dlStreamRead(VmContext* ctx, DlSpillStream* stream, void* bytes, uint64_t length);
int dlStreamReadAligned(VmContext* ctx, DlSpillStream* stream, void* bytes, uint64_t length);
int dlStreamSkip(VmContext* ctx, DlSpillStream* stream, uint64_t count);
int dlStreamSeek(VmContext* ctx, DlSpillStream* stream, DlStreamPos pos);
int dlStreamRewind(VmContext* ctx, DlSpillStream* stream);
int dlStreamSetEnd(VmContext* ctx, DlStore* store, DlSpillStream* stream, DlStreamPos end);
// Releases every file of the stream and removes it from the file system.
void dlStreamClose(VmContext* ctx, DlStore* store, DlSpillStream* stream);
DlStreamPos dlStreamAdvance(DlStreamPos pos, uint64_t count);
DlStreamPos dlStreamTell(const DlSpillStream* stream);

// Records: one chunk of a record to the arena or the record stream.
int dlStoreAppend(VmContext* ctx, DlStore* store, const void* bytes, uint64_t length);
// The bytes recorded so far, read back in order (from the arena or the stream).
struct DlRecordReader {
    DlStore* store;
    uint64_t arenaOffset;  // records in the arena
    bool fromStream;
    // A windowed reader keeps its own position over the record stream and a
    // window of its bytes, so several players of one list read without
    // taking turns for every record: the shared stream is touched only to
    // refill the window, under `dlStoreSharedReads`.
    bool windowed;
    uint64_t position;      // of the next byte, from the stream's start
    uint64_t windowStart;   // stream position of window[0]
    uint64_t windowLength;
    uint64_t windowCapacity;
    uint8_t* window;
};
int dlRecordReaderStart(VmContext* ctx, DlStore* store, DlRecordReader* reader);
// As dlRecordReaderStart; a list spilled to its stream is read through a
// window of `windowBytes` (allocated, freed by dlRecordReaderEnd); starting
// leaves the shared stream where it stands.
int dlRecordReaderStartWindowed(VmContext* ctx, DlStore* store, DlRecordReader* reader, uint64_t windowBytes);
void dlRecordReaderEnd(VmContext* ctx, DlRecordReader* reader);
int dlRecordRead(VmContext* ctx, DlRecordReader* reader, void* bytes, uint64_t length);
// Bytes still to be read.
uint64_t dlRecordLeft(const DlRecordReader* reader);
// Records held in the arena are read in place: where the next n bytes lie
// (the reader moves past them); null when the records are in the stream or
// fewer than n are left (the reader then stays).
const uint8_t* dlRecordPeek(DlRecordReader* reader, uint64_t n);
// Takes the record stream back to its first `bytes` bytes (a record that
// could not be written whole).
int dlStoreTruncate(VmContext* ctx, DlStore* store, int64_t bytes);

// Kept objects: entered once, one reference (two for type-3 objects).
int dlKeepAlive(VmContext* ctx, DlStore* store, VmValue object);
void dlReleaseKeepAlive(VmContext* ctx, DlStore* store);

// Arena and screen management.
int dlStoreSpillImages(VmContext* ctx, DlStore* store, uint64_t budget);
int dlStoreSpillScreens(VmContext* ctx, DlStore* store);
int dlStoreAddScreen(VmContext* ctx, DlStore* store, int32_t id, const void* cell, uint32_t size);
int dlStoreReadScreen(VmContext* ctx, DlStore* store, int32_t id, void* out, uint32_t size);
// The screen file (number 51), opened when the store has none → 0 or the open's error.
int dlStoreOpenScreenFile(VmContext* ctx, DlStore* store);
// A built screen as a cell of the index (a 240-byte head, its threshold
// rows, a checksum of both): once per screen id → 0 or an error.
int dlStoreAddScreenOf(VmContext* ctx, DlStore* store, const struct HalftoneScreen* screen);
// The cell of a halftone record's component (its screen id) read back into
// the halftone cache, use count 1: VMerror when the index lacks it or memory
// is short, ioerror when the cell read back is not the one written (short,
// damaged, or sizes no screen has).
int dlLoadScreen(VmContext* ctx, DlStore* store, struct HtRecord* record, int entry);
void dlStoreDropScreens(VmContext* ctx, DlStore* store);
void dlStoreCloseDataStreams(VmContext* ctx, DlStore* store);

// Writes out what the files of each open stream (records, images, masks,
// tiles) and the screen file hold buffered, in that order, stopping at the
// first error. Positions stay: the recording goes on where it was.
int dlStoreFlush(VmContext* ctx, DlStore* store);
int dlStoreReset(VmContext* ctx, DlStore* store, bool closeRecordStream);
int dlStoreResume(VmContext* ctx, DlStore* store, bool reset, bool closeRecordStream);
int dlStoreCopyStreamState(VmContext* ctx, DlStore* source, DlSpillStream* from, DlStore* target, DlSpillStream* to);
// The screen destination: the target's cells become the source's, each read
// from the source (arena or screen file) into the target's own screen file
// under a duplicate of the index; the target keeps nothing of the source's
// memory → 0, VMerror when the index or the file cannot be had, or a read or
// write error.
int dlStoreCopyStreamState(VmContext* ctx, DlStore* source, DlStore* target);

// Image data. A description of the image being recorded: its sizes, matrix
// coefficients b and d (for the transposition test) and whether it has a mask.
struct DlImageDesc {
    int32_t width, rows;           // samples per row, rows
    int32_t components, bitsPerComponent;
    int32_t maskWidth, maskRows;   // 0 without a mask
    float b, d;
};
// The record of an image in the store: where its data and mask lie.
struct DlImagePlace {
    int32_t mode;
    bool inArena;
    int32_t width, rows, components, sampleBytes;  // of the stored rows
    int32_t maskWidth, maskRows;
    uint8_t* data;                 // arena images
    uint8_t* mask;
    DlStreamPos dataPos, maskPos;  // stream images (mode 3: the tile start)
    int32_t bands, columns;        // mode 3
};
// Chooses the storage mode, prepares the space and fills the place; the
// record bytes the image record needs beyond 128 are `reserve`. The place
// stays the caller's and must live until the store is reset: moving an
// image's data out of the arena rewrites it.
int dlStoreImageBegin(VmContext* ctx, DlStore* store, const DlImageDesc* desc, uint64_t reserve, DlImagePlace* place);
// A number no store had before (stores take one at their start and reset).
uint64_t dlStoreNewGeneration();
// What names the stored image at `place` for players: the same image at every
// playback, another one for any other image or after the store's reset.
uint64_t dlStoreImageKey(const DlStore* store, const DlImagePlace* place);
// The next data row and/or the next mask row (null when absent). Rows past
// the image's count are dropped.
int dlStoreImageData(VmContext* ctx, DlStore* store, const uint8_t* dataRow, const uint8_t* maskRow);
// The rows of the image being recorded are kept by its owner, not here: a
// sequential stream image that has had no row yet takes no bytes of the
// streams and is never read back (false, nothing changed, for any other).
bool dlStoreImageRowsElsewhere(DlStore* store);
// Completes the image: missing data rows are 0xFF, missing mask rows 0x00.
int dlStoreImageEnd(VmContext* ctx, DlStore* store);
// Playback: stored row `row` (of place->rows) into out (place->width x
// components x sample bytes); mask row likewise ((maskWidth + 7) >> 3 bytes).
int dlStoreImageReadRow(VmContext* ctx, DlStore* store, const DlImagePlace* place, int32_t row, uint8_t* out);
int dlStoreImageReadMaskRow(VmContext* ctx, DlStore* store, const DlImagePlace* place, int32_t row, uint8_t* out);
// Before other contexts read the store: the mode-3 tile column buffer is made
// at its largest by the store's own context (readers never grow it, so no
// reader's memory is left in the store) → 0 or VMerror.
int dlStorePrepareSharedReads(VmContext* ctx, DlStore* store);

// A page is shown: how much of the store's memory is left for the band
// buffers (*bandMemory), with the records either kept in the arena or moved
// to the record stream (rewound), the images moved out as the split needs,
// and the tile column buffer made (in the arena below the reserve with a
// first size, else allocated: VMerror when it cannot be). Without a first
// size a spilled list that the arena can hold is read back into it. With
// `shared` (several contexts on one list) only the band memory is worked
// out → 0 or an error.
int dlStoreSplitForBands(VmContext* ctx, DlStore* store, bool shared, uint64_t* bandMemory);
// The page's bands are done: a tile buffer in the arena is given up (the
// records may grow over it again).
void dlStoreEndBands(DlStore* store);
// Frees the tile column buffer (one in the arena is only given up).
void dlStoreDropTileBuffer(VmContext* ctx, DlStore* store);
// The records held in the arena go to the record stream, and the store
// records there from now on → 0 or an error.
int dlStoreRecordsToStream(VmContext* ctx, DlStore* store);

// Several contexts reading one store's streams (thread mode 1) take turns
// through this lock; a windowed record reader takes it once a window.
std::mutex& dlStoreSharedReads();
