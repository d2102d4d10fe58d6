// The page device "@page": the base device of a rasterising chain. Every mark
// is scan-converted on arrival and handed to the raster targets (band buffers
// of the rasteriser) that the output device declared with raster format
// records; the targets are built from those records, one per plane, over the
// page or over one band, and moved from band to band.
#pragma once

#include <cstddef>
#include <cstdint>

#include "band.h"
#include "colour.h"
#include "devices.h"
#include "pagedevice.h"

// A raster format record (control 0x10504 sends an array of them).
struct PageRasterFormat {
    uint32_t format;      // PRF_... bits, bits per pixel in 23-29, colourant code in 19-22
    uint32_t zero;
    VmValue colourant;    // name, or 0
    uint8_t* buffer;      // with PRF_SHARED: the memory of the record (and of its group)
    uint64_t rowBytes;    // 0: computed
    uint64_t bandBytes;   // 0: computed
};
static_assert(sizeof(PageRasterFormat) == 40, "format records are 40 bytes");

enum : uint32_t {
    PRF_MODEL_MASK = 0xf,
    PRF_GROUP = 0x10,
    PRF_ONE = 0x20,
    PRF_THREE = 0x40,
    PRF_FOUR = 0x80,
    PRF_INVERT = 0x400,
    PRF_NO_NEGATIVE = 0x800,
    PRF_PROVIDED = 0x1000,
    PRF_PER_PLANE = 0x8000,
    PRF_SHARED = 0x10000,
    PRF_OWN = 0x20000,
    PRF_INTERLEAVED = 0x40000,
    PRF_CODE_SHIFT = 19,
    PRF_CODE_MASK = 0x780000,
    PRF_BITS_SHIFT = 23,
};
inline constexpr uint32_t prfBits(uint32_t format) { return (format >> PRF_BITS_SHIFT) & 0x7f; }
inline constexpr uint32_t prfCode(uint32_t format) { return (format & PRF_CODE_MASK) >> PRF_CODE_SHIFT; }

// Page-device record flags the targets read.
enum : uint32_t {
    PAGE_PLANE_PER_BAND = 0xC000,     // both bits: one plane per separation in every band
    PAGE_NO_SEP_SWITCH = 0x8000,
    PAGE_HALFTONED = kPageHalftoned,
};

// The band description an output device gives with control 9 (this size; the
// band walk's own control 9 asks with a DisclistBandSize instead).
struct PageBandRecord {
    int32_t left, right, bottom, top;  // page box in device pixels
    uint64_t bandMemory;               // bytes available for the bands
    int32_t minBandHeight;             // 0: none
    // Written by the build:
    int32_t bandCount, bandHeight, columns, pageWidth;
    int32_t firstRow, lastRow, bandIndex;
    // Separation switching: the plane-list index of the current separation and the band position.
    int32_t separation;
    int32_t x, y;
};

struct PageOutput;
using PageMakeRecordProc = VmValue (*)(VmContext* ctx, PageOutput* out);
using PageBeginProc = int (*)(VmContext* ctx, PageOutput* out, int argument);
using PageOutputProc = int (*)(VmContext* ctx, PageOutput* out, int32_t copies, int clear, int32_t pageIndex);
using PageSixthProc = int (*)(VmContext* ctx, PageOutput* out);
using PageSetupProc = int (*)(VmContext* ctx, PageOutput* out, PageDeviceRecord* record, void* argument);
using PageCloseProc = int (*)(VmContext* ctx, PageOutput* out);
using PageBandLayoutProc = int (*)(VmContext* ctx, PageBandRecord* band, int32_t index, int32_t* rows,
                                   int32_t region[2]);

// The output interface of a page device (control 0x10503 answers its address).
struct PageOutput {
    void* client;  // freed (memFree) by the page device at close
    PageMakeRecordProc makeRecord;
    PageBeginProc beginPage;
    PageOutputProc output;
    PageSixthProc sixth;
    PageSetupProc pageSetup;
    PageCloseProc close;
    void* planeProcs[4];  // stored, never called by the page device
    PageBandLayoutProc bandLayout;
    // The page device's own fields, read by the output procedures.
    uint32_t selectionMask;
    int32_t formatCount;
    PageRasterFormat* formats;
    int32_t targetCount;
    BandBuffer** targets;
    uint8_t* selection;
    int32_t selectionCount;
    int32_t banded;
    int32_t passes;
    int32_t passCounter;
    DeviceNode* node;  // the "@page" node
};

// The node's private block.
struct PageState {
    PathObj* path;  // pending path and its rule
    int32_t rule;
    ShapeObj* shape;  // pending shape
    ShapeObj* imageClip;
    ShapeObj* imageRegion;
    uint8_t* rowBuffer;
    size_t rowBufferSize;
    uint8_t imageSampled;
    ShapeObj* strokeBox;  // the box of the thin-line stroke in progress
    ShapeObj* pageRegion;  // none: the page rectangle of the page device record
    int32_t dirty;
    PageBandRecord* band;
    uint32_t deviceFlags;  // bit 0 flush suppressed, bit 1 mark flag 0x1000 during fills
    PageOutput out;
    ColourRecord overrideColour;  // family 0: none
    uint8_t* indexBuffer;  // converted samples of the image row in progress
    size_t indexBufferSize;
    float threshold;
    int32_t highPrecision;
    // Memory the page device provides for the targets.
    uint8_t* memory;
    uint64_t memorySize;
    uint8_t memoryInArena;  // `memory` is the band memory, registered for rebasing
    uint64_t rowTotal;  // bytes of one row of every provided target, times the passes
    uint64_t* passStrides;
    int32_t bandRows;
    int32_t pageRows;
    uint8_t threaded;  // tests switch the threaded band split on for one page
    int32_t threadCount, threadIndex;
    ImageRecord* image;
    uint8_t* roles;  // per target, for the image in progress
};

// Gives back the memory the page device provided its targets (the band
// memory is only unregistered; it stays with the context).
void pageReleaseMemory(VmContext* ctx, PageState* s);

// "@page".
const DeviceDescriptor* pageDescriptor();
// Adds "@page" to the built-in device table (before vmInitialise).
void pageRasterRegister();
// The state of the first "@page" node of the current chain, or none.
PageState* pageStateOf(VmContext* ctx);

// The second half of control 14, for other devices: asks the display-list
// playback in progress to play its band again (on not 0) or not; 10 when
// none is playing.
int pageSetPlaybackFlag(VmContext* ctx, int on);
// Makes "@page" the base of a new chain and fills its output interface: 0 or an
// error (the client data is then not taken).
int pageInstallOutput(VmContext* ctx, void* client, PageCloseProc close, PageMakeRecordProc makeRecord,
                      PageBeginProc beginPage, PageOutputProc output, PageSixthProc sixth, PageSetupProc setup);
struct DlCreateParams;
// The twelve values a banded output hands its page device, in the order of
// the output interface.
struct PageHostValues {
    void* client;
    PageMakeRecordProc makeRecord;
    PageBeginProc beginPage;
    PageOutputProc output;
    PageSixthProc sixth;
    PageSetupProc pageSetup;
    PageCloseProc close;
    void* planeProcs[4];
    PageBandLayoutProc bandLayout;
};
// Installs a banded output: "@page" the base of a new chain, the extra
// devices (null-terminated; the first ends directly under the page list),
// "@disclist" on top with a list made from `params` (null: the one its open
// makes), and the host values in the output interface, marked banded with one
// pass. 0 or an error (the client data is then not taken).
int dlInstall(VmContext* ctx, const PageHostValues* host, const DeviceDescriptor* const* extraDevices,
              const DlCreateParams* params);
// Builds the raster targets from the format records: 0 or an error (the
// previous targets then stay).
int pageBuildTargets(VmContext* ctx, PageState* s);
// Moves every target and the page region by (dx, dy) device pixels, after a
// flush; with several passes, steps the pass memory first.
int pageShiftBands(VmContext* ctx, PageState* s, int32_t dx, int32_t dy);
// Moves the targets to the band record's band and gives them its separation.
int pageBandFromRecord(VmContext* ctx, PageState* s);
// The band record's separation named on the targets, which stay where they are.
int pageBandSeparation(VmContext* ctx, PageState* s);
// The targets' caches released and what their layer lists hold painted
// (before a band or page is written); 0 or the first error.
int pageFlushTargets(VmContext* ctx, PageState* s);
// What a raster target receives of an image or blend in the image's colour:
// 0 nothing, 1 a knockout in the erase colour, 2 its separation extracted, 3
// the samples of its own separation, 4 packed composite colour.
int pageTargetRole(VmContext* ctx, const BandBuffer* b, const ImageRecord* image);
// Whether the rows of the sampled image begun through the page device `n`
// reach its one target as 8-bit RGB put into cells as they are (no Decode,
// no tables, a composite RGB target): `order` gives the byte of each
// component in a cell (order[3] the alpha, 255).
bool pageTakesCells(VmContext* ctx, DeviceNode* n, int8_t* order);
// Row `row` of that image, width cells made so, placed as the page device
// places a converted row of the image at `matrix`.
int pagePlaceCells(VmContext* ctx, DeviceNode* n, int32_t row, const float* matrix, const uint32_t* cells,
                   int32_t width);
// Paints every target in the erase colour (white in every colourant).
void pageEraseTargets(VmContext* ctx, PageState* s);
// Bytes of one row of a provided target of the format record over width pixels
// (24 and 48 bits taken as 32 and 64, rounded up to 8 bytes); 0 when the width
// is negative or the result would not fit 62 bits.
uint64_t pageRowBytes(const PageRasterFormat* record, int64_t width);
// Rows a band of band memory holds for the row total, rounded down to the band
// multiple when that leaves some (0 when not one row fits).
int32_t pageBandRows(uint64_t bandMemory, uint64_t rowTotal, int32_t bandMultiple, int32_t pageRows);
