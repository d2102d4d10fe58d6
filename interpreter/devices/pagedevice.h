// The page device: option strings of the named output devices, output-device
// selection by name, the page device dictionary and record, setpagedevice,
// showpage, copypage and erasepage with BeginPage and EndPage, the raster
// writer dispatch, and the overprint analysis of the page device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices.h"

struct BandBuffer;

// --- Page device record ---------------------------------------------------------------------
// Flag bits of PageDeviceRecord::pageFlags (the page-device parameters).
enum : uint32_t {
    PDF_OUTPUT_TYPE = 0x1,
    PDF_OUTPUT_PAGE = 0x2,
    PDF_MANUAL_FEED = 0x4,
    PDF_KEEP_PAGE = 0x20,
    PDF_NO_MARGINS = 0x40,
    PDF_ROLL_FED = 0x80,
    PDF_LARGER_MEDIUM = 0x100,
    PDF_IGNORE_BBOX = 0x200,
    PDF_AUTO_BBOX = 0x400,
    PDF_MIRROR = 0x800,
    PDF_NEGATIVE = 0x1000,
    PDF_IDENTITY = 0x2000,
    PDF_SEPARATIONS = 0x4000,
    PDF_SEP_NAMES_HONOURED = 0x10000,
    PDF_SEP_ORDER_HONOURED = 0x20000,
    PDF_SEP_ORDER_ACCEPTED = 0x40000,
    PDF_MEDIA_OWNED = 0x80000,
    PDF_INPUT_KNOWN = 0x100000,
    PDF_INPUT_ALL = 0x200000,
    PDF_KNOWS_DUPLEX = 0x400000,
    PDF_DUPLEX = 0x800000,
    PDF_TUMBLE = 0x1000000,
    PDF_FIRST_SIDE = 0x4000000,
    PDF_SIGNATURE = 0x8000000,
    PDF_JOG = 0x10000000,  // set with signature mode from the request's Jog
    PDF_DEFERRED = 0x40000000,
    PDF_USE_CIE = 0x80000000,
};
inline constexpr int32_t kNoMediaPosition = int32_t(0x80000000u);

struct PageMedium {
    int32_t position;
    float width, height;
    int32_t margins[8];
    float resolution[2];
    VmValue colour, type, mediaClass;  // names, or 0
    float weight;
    uint8_t matchAll, insertSheet;
    int8_t leadingEdge;
    int32_t rank;
};

// The record of a page device dictionary (none when it has none).
PageDeviceRecord* pageRecordOf(VmValue dict);
// A new page device dictionary holding a new record: a page of the size in
// points at the resolution, one medium of that size, the colour models offered
// (bits 1 RGB, 2 gray, 4 CMYK, 16 DeviceN) composite and with separations.
VmValue pageNewDevice(VmContext* ctx, float width, float height, float xres, float yres, uint8_t compositeModels,
                      uint8_t separationModels);
int pageReadMediaRequest(VmContext* ctx, VmDict* dict, PageDeviceRecord* r);
// Step 7 of the media request: "Signature" and "SignatureDetails".
int pageReadSignature(VmContext* ctx, VmDict* dict, PageDeviceRecord* r);
// The default matrix again from the base and the device scale, adjusted for
// MirrorPrint, Margins and PageOffset, the side of a duplex sheet with its
// ImageShift, and the current signature position.
void pageAdjustMatrix(VmContext* ctx, PageDeviceRecord* r);
int pageReadOutputParams(VmContext* ctx, VmDict* dict, PageDeviceRecord* r);
int pageBuildMediaList(VmContext* ctx, VmDict* inputAttributes, PageDeviceRecord* r);
int pageMatchMedia(PageDeviceRecord* r, uint32_t ignore);
// The medium nearest the size in use by area, for PageSize policy 3 to 6 (4
// and 6 take only media at least as large, then 3 and 5 any): its size (turned
// to the request's orientation) and MediaPosition go into the record. False
// when no medium qualifies.
bool pageChooseNearestMedium(PageDeviceRecord* r, int32_t policy);
// The medium in use brings its own resolution, if it has one, to a record
// without one, or to one whose MediaPosition changed since the previous record.
void pageTakeMediumResolution(PageDeviceRecord* r, const PageDeviceRecord* previous);
void pageBuildDefaultMatrix(VmContext* ctx, PageDeviceRecord* r);
// The context's page information: a copy of the values of the record last
// published (setpagedevice, and a restore to another page device), with none
// of the record's own objects (paths, media, names); none before the first.
int pagePublishInfo(VmContext* ctx, const PageDeviceRecord* r);
const PageDeviceRecord* pageGlobalInfo(VmContext* ctx);
void pageComputeRegions(VmContext* ctx, PageDeviceRecord* r);
int pageSetClipToPage(VmContext* ctx, PageDeviceRecord* r);
int pageFillDeviceDefaults(VmContext* ctx, VmDict* dict, PageDeviceRecord* r);
// The keys of a request that are not standard page-device keys (a new dictionary, or an error code).
VmValue pageDeviceSpecificKeys(VmContext* ctx, VmDict* request, PageDeviceRecord* r);
void pageRecordDestroy(VmContext* ctx, VmObject* o);

// --- Named output devices -----------------------------------------------------------------------
// A constructor takes the whole option string and answers an error code,
// VM_TRUE (installed, no page device dictionary of its own), a page device
// dictionary holding a new record (pageNewDevice), or 0 to refuse the string.
typedef VmValue (*OutputDeviceCtor)(VmContext* ctx, const char* options);
// Gives a named output device its constructor (before jobs run); false when the table is full.
bool pageRegisterOutputDevice(const char* name, OutputDeviceCtor ctor);
int devSelectOutputDevice(VmContext* ctx, VmDict* request);
// The job's parallel-band state: whether the device just selected can have
// its bands played on several contexts (1 or 0, 250 when it cannot be read).
// The raster page device supplies the answer; without it every device says 0.
using PageParallelBandsQuery = int (*)(VmContext* ctx);
void pageSetParallelBandsQuery(PageParallelBandsQuery query);
int pageParallelBandState(VmContext* ctx);
// Pattern match with "*" (any run), "?" (any character) and "\" (escape).
bool pageNameMatches(const char* pattern, const char* name);

// --- Option strings ----------------------------------------------------------------------------
struct DevOptions {
    bool roll, ignoreBBox, autoBBox, palette, parallel, interleaved, cc, mask, eds, dn;
    double width, height;  // inches; negative: device pixels; 0: the default
    double dpi;
    int32_t bits;
    int32_t granularity;
    double writeWhite;
    uint64_t bandSize, bufSize, totalSize;
    bool hasBandSize, hasBufSize, hasTotalSize;
    char filename[256], format[256], temp[256];
    int32_t colourLow, colourHigh;
    int items;
    // After scanning:
    int32_t pixels[2];
    double points[2];
    int writer;  // raster writer index (0 tiff ... 7 orvoraw)
    // filebanddirect: the caller's buffer (an address to be checked against
    // the registered buffers), its row and pixel strides, component reversal.
    uintptr_t buffer;
    uint32_t stride, pixelStride, reverse;
    // antialiased: the supersample factor and the filter (0 box, 1 triangle);
    // filebandseparationaa: the anti-aliasing factor (0 when not given).
    int32_t supersample, filter, aaFactor;
};
// Reads an option string for one of newfiledn, filepage, fileband,
// filepageseparation, filebandseparation, filebanddirect, antialiased, dither
// and filebandseparationaa: 1 accepted, 0 refused, or an
// error of the raster-writer selection (rangecheck, configurationerror).
int devParseOptions(VmContext* ctx, const char* device, const char* string, DevOptions* out);
// The raster writer of a ";format=" text: its index, or rangecheck / configurationerror.
int rasterWriterIndex(const char* format, int* index);

// --- Raster writers -------------------------------------------------------------------------------
// A writer is a row of six procedures, any of which may be empty. The options
// record (made by open) starts with the writer number as an int32; the page
// record (made by beginPage) starts with int32 width, height and bits per
// pixel, which the dispatch writes after a successful begin.
struct RasterWriterProcs {
    // Builds the options record from the ";format=" value and the whole option string.
    int (*open)(VmContext* ctx, void** options, const char* format, const char* optionString);
    // Opens one output (a page, or a separation of one): the file-name
    // pattern, the page number, the separation name or null, the page size in
    // pixels, the band depth and the resolutions in pixels per inch.
    int (*beginPage)(VmContext* ctx, void** page, const char* fileTemplate, int32_t pageNumber, const char* colourant,
                     void* options, void* raster, int32_t width, int32_t height, int32_t bitsPerPixel, double xres,
                     double yres);
    // Writes lines first .. end - 1: rows points at line end - 1 (the top one)
    // and each lower line follows stride bytes on; line y is page row
    // height - 1 - y. The rows may be rewritten in place (packing).
    int (*writeRows)(VmContext* ctx, void* page, void* options, uint8_t* rows, int32_t first, int32_t end,
                     int32_t stride);
    int (*endPage)(VmContext* ctx, void** page, void* options);
    int (*abortPage)(VmContext* ctx, void** page, void* options);
    int (*release)(VmContext* ctx, void** options);
};
// The rasteriser gives the writers their procedures (rows 0 "tiff" ... 7 "orvoraw").
void rasterWriterSetProcs(int index, const RasterWriterProcs& procs);
// The writer row of a format name by prefix: "tiff" 0, "jfif" 1, "dummy" 2,
// "discard" 3, "libtiff" 5, "mem" 6, "orvoraw" 7, "pdfraster" 4, any other
// name (the empty one too) 0, whose open then refuses what it does not know.
int rasterWriterNumber(const char* format);
int rasterWriterSelect(VmContext* ctx, const char* format, const char* options, void** handle);
// Empty slots default: a bare page record; lines do nothing; end runs abort,
// or frees the record; abort frees the record; release frees the options. A
// null page record makes lines, end and abort succeed doing nothing.
int rasterWriterBeginPage(VmContext* ctx, void* writer, void** page, const char* fileTemplate, int32_t pageNumber,
                          const char* colourant, void* raster, int32_t width, int32_t height, int32_t bitsPerPixel,
                          double xres, double yres);
// base is line 0 of the band raster, lines above it lie stride bytes lower in
// memory each; lines firstRow .. firstRow + count - 1 are written.
int rasterWriterWriteRows(VmContext* ctx, void* writer, void* page, uint8_t* base, int32_t firstRow, int32_t count,
                          int32_t stride);
int rasterWriterEndPage(VmContext* ctx, void* writer, void** page);
int rasterWriterAbort(VmContext* ctx, void* writer, void** page);
int rasterWriterRelease(VmContext* ctx, void** writer);
// Every plane of a page through one writer: the job's handle array holds a
// page handle per plane (rasterHandlesAllocate). Begin gives each plane its
// raster's colourant name and depth and the job's page number; an error
// aborts that plane's page and ends the loop. Without a job record 250,
// without a page number 18. Write rows takes lines firstRow .. firstRow +
// count - 1 of each raster counted from its row pageBottom.
int rasterPlanesBeginPage(VmContext* ctx, void* writer, BandBuffer* const* planes, int32_t count,
                          const char* fileTemplate, double xres, double yres);
int rasterPlanesWriteRows(VmContext* ctx, void* writer, BandBuffer* const* planes, int32_t count, int32_t pageBottom,
                          int32_t firstRow, int32_t rowCount);
int rasterPlanesEndPage(VmContext* ctx, void* writer, int32_t count);
// The job's handle array, one slot per plane: made empty (250 when it cannot
// be, or without a job record) and freed; save takes the slots from the
// page's plane slots, restore gives them back.
int rasterHandlesAllocate(VmContext* ctx, int32_t planes);
void rasterHandlesRelease(VmContext* ctx);
int rasterHandlesSave(VmContext* ctx, void* const* slots, int32_t count);
int rasterHandlesRestore(VmContext* ctx, void** slots, int32_t count);
// Undoes rasterPackRows' in-place change (1- and 4-bit rows) on the raster's
// rows [firstRow, endRow), in one go when its rows hold no padding.
void rasterRestoreRowOrder(BandBuffer* raster, int32_t firstRow, int32_t endRow);
// Packs rows for writing: 24-bit pixels in 32-bit words to 3 bytes, 48 in 64 to 6 (into out, count
// pixels a row); without out, in place over count bytes a row: 1-bit rows bit-reversed per byte,
// 4-bit rows nibble-swapped.
uint8_t* rasterPackRows(uint8_t* rows, uint8_t* out, int32_t bitsPerPixel, int32_t count, int32_t rowCount);

// --- Page-device operators ------------------------------------------------------------------------
int opCurrentpagedevice(VmContext* ctx, VmOperator* op);
int opErasepage(VmContext* ctx, VmOperator* op);
int opNulldevice(VmContext* ctx, VmOperator* op);
int opSetpagedevice(VmContext* ctx, VmOperator* op);
int opShowpage(VmContext* ctx, VmOperator* op);  // showpage 0, copypage 1
// A restore to a state of another page device: EndPage (reason 2) and the
// transmission of the page, then cont(ctx, node, object) restores, then a
// fresh page of the restored device with its BeginPage. Installed as gsDeviceSwitch.
int pageDeviceSwitch(VmContext* ctx, GsState* target, int (*cont)(VmContext*, DeviceNode*, VmValue), VmValue object);
// 1 when A's page device has half a sheet pending (a duplex back side) that B does not continue.
int pageDeviceSheetPending(const GsState* a, const GsState* b);

// --- Overprint analysis ---------------------------------------------------------------------------
struct OverprintVerdict {
    bool white, black, clear;
};
void overprintCoverage(VmContext* ctx, const ColourRecord* colour, int fill, int overprint, int mode1, uint16_t* cmyk);
OverprintVerdict overprintClassify(VmContext* ctx, const ColourRecord* colour, int fill, int overprint, int mode1);
uint32_t overprintChannelMask(VmContext* ctx, ColourRecord* colour, int fill, int overprint, int mode1);
uint32_t devOverprintChannelMask(VmContext* ctx, ColourRecord* colour, int fill);
int overprintPaintsNothing(VmContext* ctx, ColourRecord* colour);
