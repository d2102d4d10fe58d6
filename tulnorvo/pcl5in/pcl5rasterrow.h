// PCL5 raster row decoding: the unencoded, run-length, PackBits and delta
// row methods of one row, and the adaptive method's blocks of several rows.
// Decoders read only the bytes they are given and write only inside the
// row they are handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace TulnOrvo {

struct RasterGraphicsInfo;

// The read context of one raster image: one buffer per plane that doubles
// as its seed row, the merged row of the by-plane encodings, and the
// counters of the Y-offset, padding and adaptive modes. Its buffers are
// made once per image.
struct Pcl5RasterReader {
    enum Mode : int32_t {
        eParse = 0,         // rows come from the transfer commands
        eRowPending = 1,    // started by a row transfer whose data is still unread
        ePlanePending = 2,  // the same for a plane transfer
        eYOffset = 3,       // blank rows owed
        eEndPad = 4,        // blank rows owed up to a declared height
        eAdaptive = 5,      // inside an adaptive block
        eAdaptiveBlank = 6,
        eAdaptiveRepeat = 7,
        ePlanePad = 8,      // a partial row's missing planes are being supplied
        eEnd = 9,           // raster graphics are ending
    };
    static constexpr size_t kMaxPlanes = 8;
    int32_t blockSize = 0;
    int32_t mode = eParse;
    int32_t savedMode = -1;
    int32_t mergedRowBytes = 0, planeRowBytes = 0;
    int32_t planes = 0;  // configured
    std::vector<uint8_t> planeRows[kMaxPlanes];
    std::vector<uint8_t> mergedRow;  // indexed and direct by plane only
    int32_t producedBytes = 0;
    int32_t widestExtent = 0;  // bytes the widest row's data covered, 0 none yet
    int32_t rowsProduced = 0;
    const uint8_t* output = nullptr;
    int32_t outputBytes = 0;
    int32_t adaptiveCommand = -1, bytesLeft = 0, repeatCount = 0, currentPlane = 0;
    // Set by an explicit start, cleared by the first transfer with data.
    int32_t restoreCursor = 0;
};

// Makes the read context from the record's effective width, pixel format and
// stored seed rows (copied in when pending is 0 or the method is delta row).
// Error 124 "Invalid reader_mode when creating read context.", "Should have a
// valid source width by now", "Should have a valid source height by now",
// "corrupt bits per index", "corrupt ps bits per index"; 6 without memory.
std::unique_ptr<Pcl5RasterReader> raster_create_read_context(const RasterGraphicsInfo& info, int32_t readerMode,
                                                             int32_t pending);
// Saves the plane rows in the record's seed-row store and frees the context.
void raster_free_read_context(RasterGraphicsInfo& info, std::unique_ptr<Pcl5RasterReader>& reader);
// One blank row of mode 3 (Y offset) or 4 (end padding): the plane rows and
// the merged row become zero and the count goes down, back to mode 0 at 0.
// Error 124 "not executing a y offset", "not executing y pad", "repeat
// remaining is less than zero".
void raster_blank_row(Pcl5RasterReader& reader, int32_t mode);
// Merges plane row `plane` into the merged row of the by-plane encodings:
// direct by plane (2) gives 3-bit pixels, plane 0 the most significant bit;
// indexed by plane (0) gives indices of the packed depth, plane i bit i.
// Plane 0 first zeroes the row. A plane transfer takes planes 0 to 6 of an
// index, a row transfer 0 to 7. Error 124 "num_component has become
// corrupt", "bits_per_index has become corrupt", "Should never reach here.",
// "Seems we did not fill the merged data row correctly!".
void raster_merge_plane(Pcl5RasterReader& reader, int32_t encoding, int32_t components, int32_t bitsPerIndex,
                        int32_t packedDepth, int32_t plane, bool rowTransfer);
// A decoded plane row becomes the plane's seed row and widens the extent.
void raster_keep_plane_row(Pcl5RasterReader& reader, int32_t plane, const std::vector<uint8_t>& row, size_t extent);

// Decodes one row of method 0 to 3 into row, which is resized to rowBytes
// and for method 3 holds the seed row on entry. Returns the bytes the data
// covered (rowBytes when it filled or overran the row); other methods
// leave a zero row and return 0.
size_t pcl5DecodeRow(int32_t method, const uint8_t* data, size_t size, std::vector<uint8_t>& row, size_t rowBytes);

// Method 5: each entry a command byte and a 16-bit big-endian value;
// commands 0 to 3 decode a row from the next value bytes, 4 gives value
// blank rows, 5 repeats the current row value times, any other command
// clears the row and ends the block; an empty block is one blank row. row
// is the seed row and ends as the last row. Every row goes to emit, which
// returns false to stop the block (an image's height reached), with the
// bytes the block's data has covered so far. Returns that extent.
size_t pcl5DecodeAdaptive(const uint8_t* data, size_t size, std::vector<uint8_t>& row, size_t rowBytes,
                          const std::function<bool(const std::vector<uint8_t>& row, size_t extent)>& emit);

}  // namespace TulnOrvo
