// The translator's device layers, its page and document writers, the
// resource dictionaries and the document comments taken from the job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices.h"
#include "xlatdevice.h"

// --- Layers ------------------------------------------------------------------------------------
// Descriptor flag words.
inline constexpr uint32_t kXlatSepFlags = 0xc0002412u;
inline constexpr uint32_t kXlatFrontFlags = 0x40200400u;
inline constexpr uint32_t kXlatCaptureFlags = 0x40800400u;
// The top bit of the flag word marks the translator's writing layers.
inline constexpr uint32_t kXlatWriterBit = 0x80000000u;

const DeviceDescriptor* xlatSepDescriptor();
const DeviceDescriptor* xlatFrontDescriptor();
const DeviceDescriptor* xlatFormDescriptor();
const DeviceDescriptor* xlatPatternDescriptor();
// A capture layer's state: a copy of the layer's, with nothing pending and nothing owned.
XlatDevice* xlatNewCaptureState(VmContext* ctx, XlatDevice* from);
// The drawing procedures of the capture layers (the base layer's, writing
// into the node's own state) and their close.
DeviceDescriptor xlatCaptureDescriptor(const char* name);
int xlatCaptureClose(VmContext* ctx, DeviceNode* node);

// The device state of a translator node (none for other nodes).
XlatDevice* xlatDeviceOf(DeviceNode* node);
// The first node from the top whose descriptor flag word has its top bit set.
DeviceNode* xlatBaseNode(VmContext* ctx);
// The first node of the chain with the descriptor name, or none.
DeviceNode* xlatFindNode(VmContext* ctx, const char* name);

// The largest ";totalsize=" budget the page recorder takes (VMerror above it).
constexpr uint64_t kXlatMaxRecorderBytes = uint64_t(1) << 36;
// The page recorder opened again empty, its arena the job's ";totalsize="
// budget (else the recorder's own size).
int xlatResetRecorder(VmContext* ctx, XlatDevice* dev);

int xlatControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);
int xlatFrontControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);
// The request handler shared by the layers: 0, 10 (a named request performed), 2 or an error.
int xlatRequest(VmContext* ctx, XlatDevice* dev, int code, void* block, size_t size, DeviceNode* node);
int xlatClose(VmContext* ctx, DeviceNode* node);

// The decoding text of an inline image's data (in dev->scratch) and the
// encode filter's system-name index (0: none) for the image's data size.
struct XlatInlineFilter {
    int32_t filter;  // system-name index of the encode filter, 0 none
    int32_t predictor;
    int32_t columns, colours, rows;
    float quality;
};
int xlatInlineImageFilter(XlatDevice* dev, int32_t bits, int32_t components, int32_t columns, int32_t rows,
                          size_t bytes, int writeText, XlatInlineFilter* out);

// --- Page start, page end and the job's end ----------------------------------------------------
int xlatDeviceOpen(VmContext* ctx, DeviceNode* node);
int xlatBeginPage(VmContext* ctx, DeviceNode* node);
// The standard colour decoders' names the translator's layers take.
extern const char* const kXlatColourLayerNames[4];
// Registers the translator's colour layers (`xlatRegisterColourLayers`),
// one entry of the job's own under each name, noted in the job.
int xlatTakeColourLayers(VmContext* ctx, XlatDevice* dev);
// Gives the standard names back to the decoders they held before.
void xlatReleaseColourLayers(VmContext* ctx, XlatJob* job);
int xlatEndJob(VmContext* ctx, DeviceNode* node);
// The running translator jobs of a context: noted when one opens; a translator
// opening ends those it replaces (their documents written; the first error).
void xlatNoteLiveJob(VmContext* ctx, DeviceNode* node);
int xlatEndReplacedJobs(VmContext* ctx);
int xlatSkipMark(VmContext* ctx, XlatDevice* dev, DeviceNode* node);
int xlatEndPage(XlatDevice* dev, int32_t copies);
int xlatEndEpsFile(XlatDevice* dev);
int xlatDiscardPage(XlatDevice* dev);
// The page's marks box in default user space, rounded outwards (zeros when empty).
void xlatMarksToDefault(XlatDevice* dev, int32_t out[4]);
// The name of the per-page file of the page just finished: 0 or limitcheck.
int xlatPageFileName(XlatDevice* dev, char* out, size_t size);

// --- Resources and temporary files -------------------------------------------------------------
char* xlatTempName(XlatDevice* dev, char buffer[512], const char* tag);
VmValue xlatTempOpen(XlatDevice* dev, const char* tag);
void xlatTempDelete(XlatDevice* dev, const char* tag);
int xlatOpenOutputFile(XlatDevice* dev);
void xlatResetFileResources(XlatDevice* dev);
void xlatCloseJob(XlatDevice* dev);
// Appends a form record unless one has the id (limitcheck past 65,536 forms).
int xlatRegisterForm(XlatDevice* dev, int32_t id, const float matrix[6], const float bbox[4]);
// The temporary-file tag of a form's definition: "fm%d", or "fm%d.%02x" for
// separation s from 1.
void xlatFormTag(int32_t form, int32_t separation, char tag[32]);
// The plates of a separations page (1 on composite output).
int32_t xlatSeparationCount(const XlatDevice* dev);
int xlatWriteTransforms(XlatDevice* dev, VmValue file);
int xlatWriteTranspatterns(XlatDevice* dev, VmValue file, int incremental);
int xlatWriteTransimages(XlatDevice* dev, VmValue file, int incremental);
// Whether the job holds a reusable image (Transimages is written then).
bool xlatHasReusableImages(const XlatJob* job);
// The page's marks box grows by an image's unit square.
void xlatGrowImageMarks(XlatDevice* dev, const ImageRecord* image);
int xlatWriteTransspaces(XlatDevice* dev, VmValue file, int header);
int xlatWriteTransfonts(XlatDevice* dev, VmValue file, int header);
int xlatWriteTransscreens(XlatDevice* dev, VmValue file);

// --- Document structure ------------------------------------------------------------------------
int xlatWriteHeader(XlatDevice* dev, VmValue file, int32_t pages, const float box[4]);
int xlatWriteSetup(XlatDevice* dev, VmValue file);
int xlatWritePage(XlatDevice* dev, VmValue file, int32_t page, int32_t index, const XlatPageRecord* record);
int xlatWritePageDocument(XlatDevice* dev, VmValue file);
int xlatWriteStreamHeader(XlatDevice* dev, VmValue file);
int xlatWriteStreamPage(XlatDevice* dev, VmValue file);
int xlatWriteTrailer(XlatDevice* dev, VmValue file);
// Formats into the scratch buffer (at most 255 characters) and writes it.
int xlatWritef(XlatDevice* dev, VmValue file, const char* format, ...) __attribute__((format(printf, 3, 4)));

// --- Document comments of the incoming job -----------------------------------------------------
struct XlatDsc {
    XlatDsc* parent;
    int32_t depth;
    char* title;
    char* forValue;
    int32_t hasPageBox, hasBox, hasHiResBox;
    float pageBox[4], box[4], hiResBox[4];
    PathObj* savedClip;
    PathObj* savedInitialClip;
};
int xlatDscMark(VmContext* ctx, XlatDevice* dev);
// The clip initclip restores while a declared box is in force (not counted), or none.
PathObj* xlatDscInitialClip(VmContext* ctx, const XlatDevice* dev);
int xlatDscSetBoundingBox(VmContext* ctx, XlatDevice* dev);
int xlatDscSetHiResBoundingBox(VmContext* ctx, XlatDevice* dev);
int xlatDscSetPageBoundingBox(VmContext* ctx, XlatDevice* dev);
void xlatDscClearPageBoundingBox(XlatDevice* dev);
int xlatDscPush(VmContext* ctx, XlatDevice* dev);
void xlatDscPop(VmContext* ctx, XlatDevice* dev);
void xlatDscReset(VmContext* ctx, XlatDsc* dsc);
void xlatDscFree(VmContext* ctx, XlatDsc* dsc);
const char* xlatDscTitle(const XlatDevice* dev);
const char* xlatDscFor(const XlatDevice* dev);
int xlatDscBoundingBox(const XlatDevice* dev, float box[4]);
int xlatDscHiResBoundingBox(const XlatDevice* dev, float box[4]);
int xlatDscPageBoundingBox(const XlatDevice* dev, float box[4]);
