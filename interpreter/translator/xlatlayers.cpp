// The translator's layers: the base "@xlatsep" that receives the replayed
// page, the front "@xlatsepfront" above the page recorder, the form and
// pattern capture layers, their control procedures, the request handler
// with the translator's operators, and the page replay.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "colour.h"
#include "disclist.h"
#include "dlist.h"
#include "fonts.h"
#include "graphics.h"
#include "pagedevice.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatimage.h"
#include "xlatlayers.h"
#include "xlattext.h"
#include "xlatblend.h"
#include "xlatcolorants.h"
#include "xlatopi.h"
#include "xlatopivalues.h"
#include "xlatpaint.h"
#include "xlatregister.h"
#include "xlatshading.h"
#include "forms.h"

namespace {

bool named(const DeviceNode* n, const char* name) { return n && n->desc && n->desc->name && !std::strcmp(n->desc->name, name); }

bool isTranslatorNode(const DeviceNode* n) {
    return n && n->desc && n->desc->name && std::strncmp(n->desc->name, "@xlat", 5) == 0;
}

int passOn(int r) { return r == VM_NOTHANDLED ? 0 : r; }

// A block's first 32-bit word, when the block holds one.
bool firstWord(const void* block, size_t size, int32_t* out) {
    if (!block || size < sizeof(int32_t)) return false;
    std::memcpy(out, block, sizeof *out);
    return true;
}

int writeBytes(XlatDevice* dev, const void* block, size_t size) {
    if (!block || size > 0x7fffffff) return E_rangecheck;
    return xlatWriteBytes(dev->ctx, dev->pageFile, static_cast<const uint8_t*>(block), size, &dev->job->column);
}

// Keeps a copy of the block in *into (size 0 clears it).
int keepCopy(VmContext* ctx, const void* block, size_t size, uint8_t** into, size_t* kept) {
    memFree(ctx, *into);
    *into = nullptr;
    *kept = 0;
    if (size == 0) return 0;
    if (!block || size > (size_t(1) << 30)) return E_rangecheck;
    *into = static_cast<uint8_t*>(memAlloc(ctx, size));
    if (!*into) return E_VMerror;
    std::memcpy(*into, block, size);
    *kept = size;
    return 0;
}

// --- The page replay ----------------------------------------------------------------------------

void setPlate(XlatDevice* dev, int32_t index) {
    XlatJob* job = dev->job;
    dev->plateIndex = index;
    job->plateName[0] = 0;
    dev->plateCode = -1;
    if (!dev->separations) return;
    const VmValue* names = xlatPlateNames(xlatPageDevice(dev));
    int32_t n = 0;
    while (names && names[n] && n <= index) ++n;
    if (!names || index >= n || !vmIsName(names[index])) return;
    const VmValue name = names[index];
    std::snprintf(job->plateName, sizeof job->plateName, "%.*s", int(std::min<size_t>(nameLength(name), 127)),
                  nameText(name));
    static const struct {
        const char* name;
        int32_t code;
    } kCodes[] = {{"Black", 7}, {"Cyan", 4}, {"Magenta", 5}, {"Yellow", 6}};
    for (const auto& c : kCodes)
        if (!std::strcmp(job->plateName, c.name)) dev->plateCode = c.code;
}

int32_t plateCountOf(XlatDevice* dev) {
    if (!dev->separations) return 1;
    const VmValue* names = xlatPlateNames(xlatPageDevice(dev));
    int32_t n = 0;
    while (names && names[n] && n < 4096) ++n;
    return std::max(1, n);
}

}  // namespace

int xlatResetRecorder(VmContext* ctx, XlatDevice* dev) {
    DeviceNode* n = xlatFindNode(ctx, "@disclist");
    if (!n) return 0;
    // The arena is taken whole when the list opens: a budget no machine can
    // give is refused before anything is allocated.
    const uint64_t budget = dev && dev->job ? dev->job->totalSize : 0;
    if (budget > kXlatMaxRecorderBytes) return E_VMerror;
    DlList* l = nullptr;
    if (int e = devForwardControl(ctx, 0x10002, &l, sizeof l, n); e && e != VM_NOTHANDLED) return e;
    if (l) objRelease(ctx, vmVal(l));
    n->priv = nullptr;
    return budget ? dlistOpenPage(ctx, n, budget) : disclistDescriptor()->open(ctx, n);
}

namespace {

// A new page: the recorder empty and every layer's begin page.
int startPage(VmContext* ctx, XlatDevice* dev) {
    dev->plateCount = plateCountOf(dev);
    setPlate(dev, 0);
    if (int e = xlatResetRecorder(ctx, dev)) return e;
    return passOn(devForwardBeginPage(ctx, devHead(ctx)));
}

bool inCurrentChain(VmContext* ctx, const DeviceNode* node) {
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n == node) return true;
    return false;
}

// After each replay: the plate's page is written and counted; the next plate
// starts its page, or, after the last, the next page begins (when the
// layers are still the current chain's: a device switch may have replaced them).
int replayStep(VmContext* ctx, XlatDevice* dev, DeviceNode* base) {
    if (!dev->job) return 0;
    if (int e = xlatControl(ctx, 0x12012, nullptr, 0, base)) return e;
    if (int e = xlatControl(ctx, 0x12013, nullptr, 0, base)) return e;
    dev->firstReplay = 0;
    if (dev->plateIndex + 1 < dev->plateCount) {
        setPlate(dev, dev->plateIndex + 1);
        return xlatBeginPage(ctx, base);
    }
    ++dev->job->currentPage;
    if (!inCurrentChain(ctx, base)) return 0;
    // copypage keeps the page's marks for the next page: only a new body begins.
    const PageDeviceRecord* pd = xlatPageDevice(dev);
    if (pd && (pd->pageFlags & PDF_KEEP_PAGE)) {
        setPlate(dev, 0);
        return xlatBeginPage(ctx, base);
    }
    return startPage(ctx, dev);
}

// Pattern devices are inserted and removed in the chain while the page is
// played: a node's device moves into a new node below it and back, and the
// node that held it is freed whatever its count. The frame therefore keeps
// the chain's head (whose node stays) and the translator's state, and finds
// the nodes that hold the recorder and the base again at each step.
struct ReplayFrame {
    int32_t stage;
    int32_t pass, passes;
    DeviceNode* head;  // retained: it keeps the recorder and the base below it while the page is played
    XlatDevice* dev;
    DlList* list;  // counted
};

DeviceNode* nodeOfDevice(DeviceNode* from, const XlatDevice* dev) {
    for (DeviceNode* n = from; n; n = n->next)
        if (n->desc && (n->desc->flags & kXlatWriterBit) && n->priv == dev) return n;
    return nullptr;
}

// The recorder nearest above the base.
DeviceNode* recorderAbove(DeviceNode* from, const DeviceNode* base) {
    DeviceNode* found = nullptr;
    for (DeviceNode* n = from; n && n != base; n = n->next)
        if (named(n, "@disclist")) found = n;
    return found;
}

int replayCleanup(VmFrame* f, int code) {
    if (code == VM_PUSHED) return 1;
    auto* d = vmFrameDataAs<ReplayFrame>(f);
    if (d->list) objRelease(f->ctx, vmVal(d->list));
    d->list = nullptr;
    if (XlatDevice* dev = d->dev; dev && nodeOfDevice(d->head, dev)) {
        dev->playedPd = nullptr;
        if (dev->playedPageDevice) objRelease(f->ctx, dev->playedPageDevice);
        dev->playedPageDevice = 0;
    }
    d->dev = nullptr;
    DeviceNode* n = d->head;
    d->head = nullptr;
    if (n) devRelease(f->ctx, n);
    return 1;
}

// One replay of the recorded page into the base layer per plate; after
// each, the plate's page is ended.
VmValue replayFrameStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ReplayFrame>(f);
    for (;;) {
        DeviceNode* base = nodeOfDevice(d->head, d->dev);
        if (!base) return VmValue(0);
        XlatDevice* dev = d->dev;
        if (d->stage == 1) {
            d->stage = 0;
            if (int e = replayStep(ctx, dev, base)) return VmValue(e);
            ++d->pass;
            continue;
        }
        if (d->pass >= d->passes) return VmValue(0);
            DeviceNode* recorder = recorderAbove(d->head, base);
        if (!recorder) return VmValue(E_unregistered);
        DlList* l = d->list;
        d->stage = 1;
        const int r = l->replay(ctx, l, &l->base, &l->base, nullptr, recorder->next);
        if (r == VM_PUSHED) return VmValue(VM_PUSHED);
        if (r && r != VM_NOTHANDLED) return VmValue(r);
    }
}

int replayPage(VmContext* ctx, XlatDevice* dev, DeviceNode* base) {
    DeviceNode* recorder = recorderAbove(devHead(ctx), base);
    // The page keeps the page device it was shown on, whatever the replay's states hold.
    GsState* gs = gsCurrent(ctx);
    if (dev->playedPageDevice) objRelease(ctx, dev->playedPageDevice);
    dev->playedPageDevice = 0;
    dev->playedPd = gs->pd;
    dev->plateCount = plateCountOf(dev);
    setPlate(dev, 0);
    dev->firstReplay = 1;
    if (!recorder || !recorder->priv || nodeOfDevice(recorder, dev) != base) {
        // Nothing recorded: each plate's page is written as it stands.
        int err = 0;
        for (int32_t k = 0; k < dev->plateCount && !err; ++k) err = replayStep(ctx, dev, base);
        dev->playedPd = nullptr;
        return err;
    }
    DlList* list = &static_cast<DlistObject*>(recorder->priv)->list;
    VmFrame* f = vmPushFrameValue(ctx, replayFrameStep, replayCleanup, 0, nameFromCString(ctx, "@xlatreplay"),
                                  sizeof(ReplayFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<ReplayFrame>(f);
    if (vmIsHeap(gs->pageDevice)) {
        objAddRef(gs->pageDevice);
        dev->playedPageDevice = gs->pageDevice;
    } else {
        dev->playedPd = nullptr;
    }
    d->stage = 0;
    d->pass = 0;
    d->passes = dev->plateCount;
    DeviceNode* head = devHead(ctx);
    devRetain(head);
    d->head = head;
    d->dev = dev;
    objAddRef(vmVal(list));
    d->list = list;
    return VM_PUSHED;
}

// --- The page-device record of control 8 --------------------------------------------------------

// The colour bytes are the offered separation and composite models, the
// chosen model and the blend code. The composite device's chosen model stays
// the record's own: here 7 would name DeviceN, which it does not offer.
void fillRecord(const XlatDevice* dev, PageDeviceRecord* r) {
    r->flags = 0xd4180;
    // A roll-fed medium of any larger size: the page takes the size the job
    // asks for (else the media match gives every page the option's square).
    r->pageFlags |= PDF_ROLL_FED | PDF_LARGER_MEDIUM;
    if (dev->separations) {
        r->separationModels = 6, r->compositeModels = 0, r->chosenModel = 4, r->blendModel = 39, r->blendFixed = 1;
        r->pageFlags |= PDF_SEP_ORDER_ACCEPTED | PDF_SEP_NAMES_HONOURED;
    } else {
        r->separationModels = 0, r->compositeModels = 7, r->blendModel = 39, r->blendFixed = 1;
    }
}

int makeRecord(XlatDevice* dev, VmValue* block) {
    XlatJob* job = dev->job;
    const float dpi = job->dpi > 0 ? job->dpi : 300;
    const float w = job->widthInPixels ? float(job->width) * 72 / dpi : float(job->width);
    const float h = job->heightInPixels ? float(job->height) * 72 / dpi : float(job->height);
    const VmValue d = pageNewDevice(dev->ctx, w, h, dpi, dpi, dev->separations ? 4 : 7, dev->separations ? 6 : 0);
    if (vmIsCode(d)) return int(d);
    PageDeviceRecord* r = pageRecordOf(d);
    if (!r) {
        objRelease(dev->ctx, d);
        return E_VMerror;
    }
    fillRecord(dev, r);
    block[0] = d;
    block[1] = vmVal(r);
    return 0;
}

// --- Base layer procedures -----------------------------------------------------------------------

XlatDevice* devOf(DeviceNode* node) { return static_cast<XlatDevice*>(node->priv); }

void growMarks(XlatDevice* dev, float x0, float y0, float x1, float y1) {
    if (!(x0 <= x1 && y0 <= y1) || !std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) ||
        !std::isfinite(y1))
        return;
    // A mark shows only inside the clip: the box is cut to the clip's.
    if (const GsState* gs = dev->ctx ? gsCurrent(dev->ctx) : nullptr; gs && gs->clip) {
        PathObj* clip = gs->clip;
        if (!(clip->boundsState & PB_VALID)) pathComputeBBox(dev->ctx, clip);
        if (clip->boundsState & PB_VALID) {
            x0 = std::max(x0, clip->bounds[0]), x1 = std::min(x1, clip->bounds[1]);
            y0 = std::max(y0, clip->bounds[2]), y1 = std::min(y1, clip->bounds[3]);
            if (!(x0 <= x1 && y0 <= y1)) return;
        }
    }
    x0 = std::floor(x0), y0 = std::floor(y0), x1 = std::ceil(x1), y1 = std::ceil(y1);
    if (!dev->hasMarks) {
        dev->marks[0] = x0, dev->marks[1] = y0, dev->marks[2] = x1, dev->marks[3] = y1;
        dev->hasMarks = 1;
        return;
    }
    dev->marks[0] = std::min(dev->marks[0], x0);
    dev->marks[1] = std::min(dev->marks[1], y0);
    dev->marks[2] = std::max(dev->marks[2], x1);
    dev->marks[3] = std::max(dev->marks[3], y1);
}

void growByPending(VmContext* ctx, XlatDevice* dev, float widen) {
    if (dev->path) {
        PathObj* p = dev->path;
        if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
        if (p->boundsState & PB_VALID)
            growMarks(dev, p->bounds[0] - widen, p->bounds[2] - widen, p->bounds[1] + widen, p->bounds[3] + widen);
    }
}

int baseSetColour(VmContext*, int, DeviceNode*) { return 0; }

// The page's patterns reach the base as marks already: cells the output
// writes are selected by control 0x12031, the others were tiled by the
// pattern device above the recorder. A pattern space sent here (the restore
// ending each plate's replay sends the job's) must not put a pattern device
// in front of the base, or the next plate's marks would be tiled with that
// pattern's cell.
int baseSetColourSpace(VmContext* ctx, int, VmValue space, DeviceNode* node) {
    if (vmIsHeap(space) && vmIsType(space, VT_PATTERN)) return 0;
    return devSetPatternDevice(ctx, space, 0, node);
}


int baseSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev) return 0;
    // Four sides wind at most once round any point, so both rules fill and
    // clip one rectangle alike: it takes the nonzero one.
    if (path && pathIsRectangle(path)) rule = 0;
    // The path of the pending paint again: the paints may combine.
    const int same = dev->job ? xlatNewPath(dev, path, nullptr, rule) : 0;
    if (same == 1) return 0;
    if (same) return same;
    if (dev->path) pathRelease(ctx, dev->path);
    if (dev->shape) objRelease(ctx, vmVal(dev->shape));
    dev->shape = nullptr;
    dev->path = path;
    pathRetain(path);
    dev->pathRule = rule;
    return 0;
}

int baseSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev) return 0;
    const int same = dev->job ? xlatNewPath(dev, nullptr, shape, 0) : 0;
    if (same == 1) return 0;
    if (same) return same;
    if (dev->path) pathRelease(ctx, dev->path);
    dev->path = nullptr;
    if (dev->shape) objRelease(ctx, vmVal(dev->shape));
    dev->shape = shape;
    if (shape) objAddRef(vmVal(shape));
    dev->pathRule = 0;
    return 0;
}

int basePaint(VmContext* ctx, DeviceNode* node, uint32_t flag) {
    XlatDevice* dev = devOf(node);
    if (!dev) return 0;
    float widen = 0;
    if (flag == XLAT_PAINT_STROKE) {
        const GsState* gs = gsCurrent(ctx);
        const float* m = gs->sp.dm;
        const float scale = std::max(std::hypot(m[0], m[1]), std::hypot(m[2], m[3]));
        widen = std::ceil(std::fabs(gs->sp.halfWidth) * scale + 1);
        if (!std::isfinite(widen)) widen = 0;
    }
    growByPending(ctx, dev, widen);
    if (!dev->job) {
        dev->paintFlags |= flag;
        if (flag == XLAT_PAINT_FILL) dev->fillRule = dev->pathRule;
        return 0;
    }
    return xlatAddPaint(dev, gsCurrent(ctx), flag);
}

int baseFill(VmContext* ctx, DeviceNode* node) { return basePaint(ctx, node, XLAT_PAINT_FILL); }
int baseStroke(VmContext* ctx, DeviceNode* node) { return basePaint(ctx, node, XLAT_PAINT_STROKE); }

int baseClip(VmContext* ctx, int kind, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev) return 0;
    const GsState* gs = gsCurrent(ctx);
    if (kind == 0) dev->clipIsPage = gs->pd && dev->path && dev->path == gs->pd->defaultClip;
    return dev->job ? xlatClipPath(dev, kind) : 0;
}

int baseGlyphMasks(VmContext*, const void*, int, DeviceNode*) { return 0; }
}  // namespace

void xlatGrowImageMarks(XlatDevice* dev, const ImageRecord* image) {
    const float* m = image->matrix;
    const float w = float(image->width[0]), h = float(image->rows[0]);
    const float u[6] = {m[0] * w, m[1] * w, m[2] * h, m[3] * h, m[4], m[5]};
    const float xs[4] = {u[4], u[4] + u[0], u[4] + u[2], u[4] + u[0] + u[2]};
    const float ys[4] = {u[5], u[5] + u[1], u[5] + u[3], u[5] + u[1] + u[3]};
    growMarks(dev, *std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
              *std::max_element(ys, ys + 4));
}

namespace {

// An image marks its unit square.
int baseImageBegin(VmContext*, ImageRecord* image, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev) return 0;
    xlatGrowImageMarks(dev, image);
    // A pattern cell or a form is replayed from its procedure: image data
    // cannot follow the operator there, so images are written inline. Masked
    // images, images in uncoloured cells (which set no colour) and images
    // other than stencils in level 1 cells (glyphs) keep the interpreter's painting.
    if (dev->cellCapture) {
        const bool inlineOk = dev->job &&
                              (dev->level1Cell ? image->kind == 0
                                               : (dev->job->options & XLAT_OPT_LEVEL2) && image->kind <= 1 &&
                                                     !(dev->cellCapture == 2 && image->kind != 0));
        if (!inlineOk) {
            dev->cellRefused = 1;
            image->paintsNothing = 1;
            return 0;
        }
        return xlatInlineImageBegin(dev, image);
    }
    return dev->job ? xlatEmitImage(dev, image) : 0;
}
int baseImageEnd(VmContext*, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev || !dev->job) return 0;
    return dev->cellCapture ? xlatInlineImageEnd(dev) : xlatImageEnd(dev);
}
int baseImageData(VmContext*, ImageRecord* image, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev || !dev->job) return 0;
    return dev->cellCapture ? xlatInlineImageData(dev, image) : xlatImageData(dev, image);
}
// Blends mark the page within the clip they are painted in.
int baseBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
              const void* geometry, const char* shape, int64_t leadIn, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev) return 0;
    if (PathObj* clip = gsCurrent(ctx)->clip) {
        if (!(clip->boundsState & PB_VALID)) pathComputeBBox(ctx, clip);
        if (clip->boundsState & PB_VALID) growMarks(dev, clip->bounds[0], clip->bounds[2], clip->bounds[1], clip->bounds[3]);
    }
    if (!dev->job) return 0;
    // A level 1 cell's glyphs take one colour each: a blend cannot be one.
    if (dev->level1Cell) {
        dev->cellRefused = 1;
        return 0;
    }
    return xlatEmitBlend(dev, data, count, format, colour, pad, static_cast<const float*>(geometry), shape, leadIn);
}

int baseLinear(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
               const void* geometry, int, DeviceNode* node) {
    return baseBlend(ctx, data, count, format, colour, pad, geometry, "linear", 0, node);
}
int baseRadial(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
               const void* geometry, int shape, int, int64_t skip, DeviceNode* node) {
    return baseBlend(ctx, data, count, format, colour, pad, geometry, xlatBlendShapeName(shape), skip, node);
}

// --- Form and pattern layers ----------------------------------------------------------------------

int captureOpen(VmContext* ctx, DeviceNode* node) {
    node->flags &= ~DEV_CLIP_TEST;
    DeviceNode* base = xlatBaseNode(ctx);
    XlatDevice* from = nullptr;
    if (base) {
        const int r = devForwardControl(ctx, 0x12006, &from, sizeof from, base);
        if (r && r != VM_NOTHANDLED) return r;
    }
    if (!from) return E_configurationerror;
    XlatDevice* dev = xlatNewCaptureState(ctx, from);
    if (!dev) return E_VMerror;
    node->priv = dev;
    return 0;
}

}  // namespace

XlatDevice* xlatNewCaptureState(VmContext* ctx, XlatDevice* from) {
    auto* dev = static_cast<XlatDevice*>(memAlloc(ctx, sizeof(XlatDevice)));
    if (!dev) return nullptr;
    *dev = *from;
    dev->parent = from;
    dev->path = nullptr;
    dev->shape = nullptr;
    dev->paintFlags = 0;
    dev->pageFile = 0;
    dev->pageOpen = 0;
    dev->runBlock = dev->indexedAlt = dev->indexedLookup = nullptr;
    dev->runBlockSize = dev->indexedAltSize = dev->indexedLookupSize = 0;
    dev->duotoneSpace = 0;
    dev->duotoneFile = 0;
    dev->patternColour = ColourRecord{};
    dev->patternColour.space = dev->patternColour.colorantName = dev->patternColour.pattern = VM_NULL;
    dev->epsName = nullptr;
    dev->saves = nullptr;
    dev->saveDepth = 0;
    dev->pen.longDash = nullptr;
    dev->image = nullptr;
    dev->imageFile = dev->imageChain[0] = dev->imageChain[1] = dev->maskFile = dev->maskChain = 0;
    dev->previousRow = dev->maskExpansion = nullptr;
    for (VmValue& v : dev->seenTransfer) v = 0;
    dev->transferSeen = 0;
    dev->seenHalftone = 0;
    dev->halftoneSeen = 0;
    for (int k = 0; k < 3; ++k) dev->fillIndex[k] = dev->strokeIndex[k] = -1;
    dev->paintPattern = -1;
    dev->shadingPainted = -1;
    dev->stencilPattern = 0;
    dev->cellCapture = dev->cellRefused = 0;
    dev->level1Cell = 0;
    dev->cellGlyphs = 0;
    dev->textRun = nullptr;
    dev->opiEntries = nullptr;
    return dev;
}

namespace {

int captureClose(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev) return 0;
    xlatAbandonImage(dev);
    if (dev->path) pathRelease(ctx, dev->path);
    if (dev->shape) objRelease(ctx, vmVal(dev->shape));
    xlatReleaseMirror(dev);
    memFree(ctx, dev->runBlock);
    memFree(ctx, dev->indexedAlt);
    memFree(ctx, dev->indexedLookup);
    dev->path = nullptr;
    dev->shape = nullptr;
    dev->runBlock = dev->indexedAlt = dev->indexedLookup = nullptr;
    return 0;
}

int captureControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == 0x10802) {
        if (!block || size < sizeof(DeviceNode*)) return E_rangecheck;
        *static_cast<DeviceNode**>(block) = node;
        return 0;
    }
    XlatDevice* dev = devOf(node);
    if (!dev || !dev->job) return 0;
    return xlatRequest(ctx, dev, code, block, size, node);
}

int nothing(VmContext*, int, DeviceNode*) { return 0; }

// --- Front layer --------------------------------------------------------------------------------

XlatDevice* frontDev(DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    return dev && dev->job ? dev : nullptr;
}

int frontOpen(VmContext* ctx, DeviceNode* node) {
    DeviceNode* base = xlatBaseNode(ctx);
    if (!base || !base->priv) return E_configurationerror;
    node->priv = base->priv;
    return 0;
}

int frontClose(VmContext*, DeviceNode* node) {
    // The state is the base layer's.
    node->priv = nullptr;
    return 0;
}

int frontSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && xlatSkipMark(ctx, dev, node)) {
        dev->skipOnce = 1;
        return 0;
    }
    if (dev) dev->paintSuppressed = 0;
    return devForwardSetPath(ctx, path, rule, node->next);
}

int frontSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && xlatSkipMark(ctx, dev, node)) {
        dev->skipOnce = 1;
        return 0;
    }
    if (dev) dev->paintSuppressed = 0;
    return devForwardSetShape(ctx, shape, node->next);
}

// --- Shading patterns written as Transpatterns records ------------------------------------------

// The page recorder is directly below the front layer and nothing above it
// records (a pattern cell's or a form's display list): only then does the
// replay play the marks into the base.
bool recordsForBase(VmContext* ctx, DeviceNode* front) {
    // A page being flattened keeps its patterns and forms with the interpreter.
    const XlatDevice* dev = front ? frontDev(front) : nullptr;
    if (!dev || dev->job->flattening) return false;
    DeviceNode* next = front->next;
    if (!next || !named(next, "@disclist")) return false;
    for (DeviceNode* n = devHead(ctx); n && n != front; n = n->next)
        if (n->flags & (DEV_DISPLAY_LIST | DEV_PATTERNS)) return false;
    return true;
}

// The record of the state's pattern colour when the job writes it, else -1.
int32_t writtenPattern(VmContext* ctx, XlatDevice* dev, DeviceNode* front, float matrix[6]) {
    const GsState* gs = gsCurrent(ctx);
    if (!gs || !(gs->colour.family & FAM_PATTERN) || !vmIsHeap(gs->colour.pattern) ||
        !vmIsType(gs->colour.pattern, VT_PATTERN))
        return -1;
    const PatternRecord* p = patternOf(gs->colour.pattern);
    if (!p || !recordsForBase(ctx, front)) return -1;
    // A shading set for the interpreter to paint (the output applies a transfer to it).
    if (p->shading && p->id == dev->shadingPainted) return -1;
    const int32_t index = xlatFindPattern(dev->job, p->id, p->shading ? 0 : p->tiling.paintType);
    if (index < 0 || dev->job->patterns[index].length == 0) return -1;
    // A separated page selects its plate's body of a coloured cell, or the one body of an uncoloured one.
    if (dev->separations && dev->job->patterns[index].plates != (p->tiling.paintType == 1 ? plateCountOf(dev) : 0))
        return -1;
    std::memcpy(matrix, p->shading ? p->shading->deviceMatrix : p->tiling.params.dm, 6 * sizeof(float));
    return index;
}

// The device family under an uncoloured pattern's space ([/Pattern /DeviceRGB]
// and the like): its component count, else 0.
int underlyingComponents(VmValue space) {
    if (!vmIsType(space, VT_ARRAY) || vmArr(space)->h.length != 2) return 0;
    const VmValue base = vmLiteral(objArrayGet(vmArr(space), 1));
    if (!vmIsName(base)) return 0;
    const char* n = nameText(base);
    const size_t length = nameLength(base);
    auto is = [&](const char* t) { return length == std::strlen(t) && !std::memcmp(n, t, length); };
    return is("DeviceGray") ? 1 : is("DeviceRGB") ? 3 : is("DeviceCMYK") ? 4 : 0;
}

struct PatternPaintBlock {
    int32_t index;
    float matrix[6];
    char underlying[96];  // an uncoloured pattern's colour setting, else ""
    int32_t count;        // its device colour's components (0 none)
    float values[4];
};

// The pattern goes down with the marks (control 0x12031), so that the replay
// paints the next marks with it; index -1 ends it.
int sendPatternPaint(VmContext* ctx, DeviceNode* front, int32_t index, const float* matrix) {
    PatternPaintBlock b{};
    b.index = index;
    if (matrix) std::memcpy(b.matrix, matrix, sizeof b.matrix);
    const GsState* gs = gsCurrent(ctx);
    const XlatDevice* dev = devOf(front);
    const int n = index >= 0 && gs && dev && dev->job->patterns[index].kind == 2 ? underlyingComponents(gs->colour.space) : 0;
    if (n) {
        std::string t;
        char v[64];
        for (int k = 0; k < n; ++k) {
            t += xlatFormatNumber(v, std::clamp(gs->colour.components[k], 0.0f, 1.0f), 4);
            t += ' ';
        }
        t += n == 1 ? "g" : n == 3 ? "r" : "k";
        std::snprintf(b.underlying, sizeof b.underlying, "%s", t.c_str());
        b.count = n;
        for (int k = 0; k < n; ++k) b.values[k] = std::clamp(gs->colour.components[k], 0.0f, 1.0f);
    }
    const int r = devForwardControl(ctx, 0x12031, &b, sizeof b, front->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

// A mark in the state's colour: when that is a written pattern, the mark
// is bracketed by its selection.
template <class Paint>
int paintWithPattern(VmContext* ctx, XlatDevice* dev, DeviceNode* node, Paint&& paint) {
    float m[6];
    const int32_t index = dev ? writtenPattern(ctx, dev, node, m) : -1;
    if (index < 0) return paint();
    xlatUsePattern(dev->job, index);
    if (int e = sendPatternPaint(ctx, node, index, m)) return e;
    const int r = paint();
    if (int e = sendPatternPaint(ctx, node, -1, nullptr)) return r && r != VM_NOTHANDLED ? r : e;
    return r;
}

// A coloured tiling pattern's cell, captured once: its recorded marks are
// played into a pattern layer of its own whose written text, in pattern
// space, is the PaintProc of the pattern's Transpatterns record.
struct CellCapture {
    VmContext* ctx;
    XlatDevice* cap;
    const PatternRecord* pattern;
    int err;
};

int writeCell(VmValue file, void* user) {
    auto* c = static_cast<CellCapture*>(user);
    VmContext* ctx = c->ctx;
    XlatDevice* cap = c->cap;
    const PatternRecord* p = c->pattern;
    const PatternTiling& t = p->tiling;
    char b[5][64];
    char line[320];
    const bool l2 = cap->job->options & XLAT_OPT_LEVEL2;
    if (l2) {
        std::snprintf(line, sizeof line, "<</PatternType 1/PaintType %d/TilingType %d\n/XStep %g/YStep %g/BBox[%s %s %s %s]\n",
                      int(t.paintType), int(t.tilingType), double(t.xstep), double(t.ystep),
                      xlatFormatNumber(b[0], p->bbox[0], 4), xlatFormatNumber(b[1], p->bbox[1], 4),
                      xlatFormatNumber(b[2], p->bbox[2], 4), xlatFormatNumber(b[3], p->bbox[3], 4));
        if (int e = xlatWriteText(ctx, file, line, &cap->job->column)) return e;
        if (int e = xlatWriteText(ctx, file, "/Transdict Transdict/PaintProc{/Transdict get begin ms\n", &cap->job->column))
            return e;
    } else {
        // Level 1: the pattern's dictionary, whose Paint the prolog's tiling
        // shows as the glyphs of a Type 3 font (Translator_pattern_level1):
        // a coloured cell an array of [{colour}{glyph}] pairs, an uncoloured
        // one a glyph painted in the colour of its fill.
        std::snprintf(line, sizeof line,
                      " 8 ^\n/PaintType %d ;/XStep %g ;/YStep %g ;/Font null ;\n/BBox[%g %g %g %g];\n%s",
                      int(t.paintType), double(t.xstep), double(t.ystep), double(p->bbox[0]), double(p->bbox[1]),
                      double(p->bbox[2]), double(p->bbox[3]), t.paintType == 1 ? "/Paint[\n[{0 g}{ms " : "/Paint{ms ");
        if (int e = xlatWriteText(ctx, file, line, &cap->job->column)) return e;
        std::snprintf(cap->cellGlyph, sizeof cap->cellGlyph, "%s 0 %s %s %s %s ", xlatFormatNumber(b[4], t.xstep, 3),
                      xlatFormatNumber(b[0], p->bbox[0], 3), xlatFormatNumber(b[1], p->bbox[1], 3),
                      xlatFormatNumber(b[2], p->bbox[2], 3), xlatFormatNumber(b[3], p->bbox[3], 3));
        if (int e = xlatWriteText(ctx, file, cap->cellGlyph, &cap->job->column)) return e;
        if (int e = xlatWriteText(ctx, file, "cd ", &cap->job->column)) return e;
        cap->level1Cell = 1;
        cap->cellGlyphs = 1;
        // The first glyph's colour.
        if (t.paintType == 1) std::snprintf(cap->written.colour, sizeof cap->written.colour, "0 g");
    }
    cap->pageFile = file;
    DeviceDescriptor desc = *xlatPatternDescriptor();
    // The cell's marks come with their colours; the restore at the replay's
    // end sends the pattern space again, which stays the page's.
    desc.setColourSpace = [](VmContext*, int, VmValue, DeviceNode*) { return 0; };
    DeviceNode node{};
    node.refs = 1;
    node.desc = &desc;
    node.flags = desc.flags;
    node.priv = cap;
    int err = dlRecReplayNow(ctx, t.list, p->bboxPath, &node);
    if (!err) err = xlatCloseSaves(cap);
    captureClose(ctx, &node);
    cap->pageFile = 0;
    if (err) return err;
    if (cap->cellRefused) return E_limitcheck;
    if (!l2) return xlatWriteText(ctx, file, t.paintType == 1 ? "mr}]\n]; end\n" : "mr}\n; end\n", &cap->job->column);
    return xlatWriteText(ctx, file, "mr end\n}>>;\n", &cap->job->column);
}

// The cell's text for one plate (-1: the composite page).
int captureCellText(VmContext* ctx, XlatDevice* dev, const PatternRecord* p, int32_t plate, uint8_t** text,
                    size_t* length) {
    const PatternTiling& t = p->tiling;
    XlatDevice* cap = xlatNewCaptureState(ctx, dev);
    if (!cap) return E_VMerror;
    cap->cellCapture = t.paintType;
    cap->separations = plate >= 0 ? dev->separations : 0;
    if (plate >= 0) setPlate(cap, plate);
    std::memcpy(cap->defaultMatrix, t.params.dm, sizeof cap->defaultMatrix);
    std::memcpy(cap->writtenMatrix, t.params.dm, sizeof cap->writtenMatrix);
    xlatResetState(cap, t.params.flatness, 0);
    CellCapture c{ctx, cap, p, 0};
    const int e = xlatCaptureRecordText(dev, "ptc", writeCell, &c, text, length);
    memFree(ctx, cap);
    return e;
}

// The most text a cell's record keeps for all its plates.
constexpr size_t kMaxCellText = size_t(1) << 26;

// A coloured cell on separations, once per plate: the plates' bodies one
// after the other, with their lengths.
int captureCellPlates(VmContext* ctx, XlatDevice* dev, const PatternRecord* p, int32_t plates, uint8_t** text,
                      size_t* length, size_t** lengths) {
    *text = nullptr;
    *length = 0;
    *lengths = static_cast<size_t*>(memAllocZero(ctx, sizeof(size_t) * size_t(plates)));
    if (!*lengths) return E_VMerror;
    // The plate name is the job's: the page's own comes back after the cells.
    char plateName[sizeof dev->job->plateName];
    std::memcpy(plateName, dev->job->plateName, sizeof plateName);
    std::string all;
    int e = 0;
    for (int32_t k = 0; k < plates && !e; ++k) {
        uint8_t* one = nullptr;
        size_t n = 0;
        e = captureCellText(ctx, dev, p, k, &one, &n);
        if (!e && n == 0) e = E_limitcheck;
        // The plates' bodies are kept whole in the record.
        if (!e && all.size() + n > kMaxCellText) e = E_limitcheck;
        if (!e) {
            all.append(reinterpret_cast<const char*>(one), n);
            (*lengths)[k] = n;
        }
        memFree(ctx, one);
    }
    std::memcpy(dev->job->plateName, plateName, sizeof plateName);
    if (!e) {
        *text = static_cast<uint8_t*>(memAlloc(ctx, all.size()));
        if (!*text) e = E_VMerror;
        else std::memcpy(*text, all.data(), all.size());
        *length = all.size();
    }
    if (e) {
        memFree(ctx, *text);
        memFree(ctx, *lengths);
        *text = nullptr;
        *length = 0;
        *lengths = nullptr;
    }
    return e;
}

// The most plates a cell is captured for.
constexpr int32_t kMaxCellPlates = 64;

// 0 with the record's index, 10 when the interpreter paints the pattern, or an error.
int captureTilingPattern(VmContext* ctx, XlatDevice* dev, const PatternRecord* p, int32_t* index) {
    const PatternTiling& t = p->tiling;
    if ((t.paintType != 1 && t.paintType != 2) || !t.list || !p->bboxPath) return VM_NOTHANDLED;
    // An uncoloured pattern is written over a device space of its colour.
    if (t.paintType == 2 && !underlyingComponents(gsCurrent(ctx)->colour.space)) return VM_NOTHANDLED;
    // The level 1 tiling shows a glyph a cell: cells under a device pixel
    // apart would be more glyphs than a printer's loops should take.
    if (!(dev->job->options & XLAT_OPT_LEVEL2)) {
        const float* m = t.params.dm;
        const double sx = std::hypot(m[0], m[1]) * std::fabs(t.xstep), sy = std::hypot(m[2], m[3]) * std::fabs(t.ystep);
        if (!(sx >= 1 && sy >= 1) || !std::isfinite(sx) || !std::isfinite(sy)) return VM_NOTHANDLED;
    }
    // On separations a coloured cell has a body for each plate; an
    // uncoloured one sets no colour, so one body serves every plate.
    const int32_t plates = dev->separations && t.paintType == 1 ? plateCountOf(dev) : 0;
    if (plates > kMaxCellPlates) return VM_NOTHANDLED;
    const int32_t found = xlatFindPattern(dev->job, p->id, t.paintType);
    if (found >= 0) {
        *index = found;
        const XlatPatternRecord& r = dev->job->patterns[found];
        return r.length && r.plates == plates ? 0 : VM_NOTHANDLED;
    }
    uint8_t* text = nullptr;
    size_t length = 0;
    size_t* lengths = nullptr;
    const int e = plates ? captureCellPlates(ctx, dev, p, plates, &text, &length, &lengths)
                         : captureCellText(ctx, dev, p, -1, &text, &length);
    // A cell the output cannot carry keeps an empty record, so that it is not captured again.
    if (e == E_VMerror) return e;
    if (e) {
        memFree(ctx, text);
        text = nullptr;
        length = 0;
    }
    // An equal earlier cell is selected in its place.
    int32_t same = -1;
    for (int32_t k = 0; k < dev->job->patternCount && same < 0 && text; ++k) {
        const XlatPatternRecord& o = dev->job->patterns[k];
        if (o.sameAs < 0 && o.kind == t.paintType && o.plates == plates && o.length == length &&
            !std::memcmp(o.text, text, length) &&
            (!plates || !std::memcmp(o.plateLengths, lengths, sizeof(size_t) * size_t(plates))))
            same = k;
    }
    if (same >= 0) {
        memFree(ctx, text);
        text = nullptr;
        length = 0;
    }
    if (e || same >= 0) {
        memFree(ctx, lengths);
        lengths = nullptr;
    }
    if (int e2 = xlatAddPatternRecord(dev, p->id, t.paintType, p->matrix, text, length, index)) {
        memFree(ctx, lengths);
        return e2;
    }
    if (lengths) {
        dev->job->patterns[*index].plates = plates;
        dev->job->patterns[*index].plateLengths = lengths;
    }
    if (e) return VM_NOTHANDLED;
    if (same >= 0) {
        dev->job->patterns[*index].sameAs = same;
        dev->job->patterns[*index].plates = plates;
        *index = same;
    }
    dev->job->procsets |= 0x20;
    if (dev->job->options & XLAT_OPT_LEVEL2) dev->job->level2Used = 1;
    return 0;
}

// --- Forms written once as Transforms entries ---------------------------------------------------

// The form's recorded marks played into a form layer writing form space
// (the recording's base matrix), as the definition "fm%d":
// "/FormType 1 ;/Matrix[...];/BBox[...];" and the PaintProc.
struct FormCapture {
    VmContext* ctx;
    XlatDevice* cap;
    DlList* list;
};

// The large-matrix adjustment: a form space scaling user space by 1000 or
// more (in x or y) is written 10^n times larger, n the scale's whole
// digits past the first (at most 6), with /Matrix scaling it back, so its
// coordinates of a few thousandths keep their places in the written
// numbers. 1 when the scale is smaller.
float formLargeScale(const float page[6], const float dm[6]) {
    const double unit = std::max(std::hypot(page[0], page[1]), std::hypot(page[2], page[3]));
    const double s = std::max(std::hypot(dm[0], dm[1]), std::hypot(dm[2], dm[3])) / unit;
    // Single-precision matrices: a scale of 1000 may come out a little short.
    if (!(unit > 0) || !std::isfinite(s) || s < 999.99) return 1;
    return float(std::pow(10.0, std::min(6.0, std::floor(std::log10(s) + 1e-9))));
}

// The written form space: the recording's base matrix, divided by the
// large-matrix adjustment's factor.
void formSpace(const float page[6], const float dm[6], float out[6], float* factor) {
    *factor = formLargeScale(page, dm);
    for (int k = 0; k < 4; ++k) out[k] = dm[k] / *factor;
    out[4] = dm[4], out[5] = dm[5];
}

// The PaintProc from the form's content file. At level 3 the content is
// kept as a reusable stream of the form's dictionary and run from its start
// at each use: no procedure to hold however many tokens the form has.
int writeFormPaintProc(VmContext* ctx, XlatDevice* cap, VmValue file, const char* contentTag, const char* suffix,
                       int64_t length) {
    XlatJob* job = cap->job;
    const bool l3 = (job->options & XLAT_OPT_LEVEL3) != 0;
    char line[200];
    if (l3)
        std::snprintf(line, sizeof line,
                      "/fm-d currentfile <</EODString()/EODCount %ld>> /SubFileDecode filter <</Intent 2 >> "
                      "/ReusableStreamDecode filter\n",
                      long(length));
    if (int e = xlatWriteText(ctx, file, l3 ? line : "/PaintProc { ", &job->column)) return e;
    char name[512];
    const VmValue content = fsOpenFile(ctx, xlatTempName(cap, name, contentTag), FM_READ, 0);
    if (vmIsCode(content)) return int(content);
    int err = fileFlushBuffer(ctx, vmFileOf(file));
    if (!err) err = fileCopyToFile(ctx, vmFileOf(content), file);
    fileClose(ctx, vmFileOf(content), 0);
    objRelease(ctx, content);
    if (err) return err;
    job->column = 0;
    if (!l3) return xlatWriteText(ctx, file, "} bind def\n", &job->column);
    std::snprintf(line, sizeof line,
                  "cvx def\n/PaintProc { Transforms /F%s get /fm-d get dup 0 setfileposition cvx exec } bind def\n", suffix);
    return xlatWriteText(ctx, file, line, &job->column);
}

int writeFormDefinition(VmContext* ctx, XlatDevice* cap, DlList* list, VmValue file, float factor, const char* suffix) {
    // The box in form space: the clip the recording began with (the form's
    // BBox in device space), else the marks' box.
    float inv[6];
    if (!gsMatrixInvert(inv, cap->defaultMatrix)) return E_undefinedresult;
    float box[4] = {0, 0, 0, 0};
    bool boxed = false;
    if (PathObj* c = list->recClip) {
        float b0[4] = {1e30f, 1e30f, -1e30f, -1e30f};
        for (int32_t i = 0; i < c->count && i < 64; ++i) {
            if (c->kinds[i] != SEG_LINE) continue;
            for (int k = 0; k < 4; k += 2) {
                const float x = c->slots[i].p[k], y = c->slots[i].p[k + 1];
                const float u = x * inv[0] + y * inv[2] + inv[4], v = x * inv[1] + y * inv[3] + inv[5];
                b0[0] = std::min(b0[0], u), b0[1] = std::min(b0[1], v);
                b0[2] = std::max(b0[2], u), b0[3] = std::max(b0[3], v);
                boxed = true;
            }
        }
        if (boxed) std::memcpy(box, b0, sizeof box);
    }
    if (!boxed && list->bbox[0] <= list->bbox[2] && list->bbox[1] <= list->bbox[3]) {
        box[0] = box[1] = 1e30f;
        box[2] = box[3] = -1e30f;
        for (int k = 0; k < 4; ++k) {
            const float x = list->bbox[(k & 1) ? 2 : 0], y = list->bbox[(k & 2) ? 3 : 1];
            const float u = x * inv[0] + y * inv[2] + inv[4], v = x * inv[1] + y * inv[3] + inv[5];
            box[0] = std::min(box[0], u), box[1] = std::min(box[1], v);
            box[2] = std::max(box[2], u), box[3] = std::max(box[3], v);
        }
        // A pixel's margin: the box in device space holds whole pixels.
        const float margin = std::max(std::hypot(inv[0], inv[1]), std::hypot(inv[2], inv[3]));
        box[0] -= margin, box[1] -= margin, box[2] += margin, box[3] += margin;
    }
    for (float v : box)
        if (!std::isfinite(v)) return E_undefinedresult;
    char b[5][64];
    char line[400];
    const char* unit = xlatFormatNumber(b[4], 1 / factor, 6);
    std::snprintf(line, sizeof line, "/FormType 1 ;/Matrix[%s 0 0 %s 0 0];/BBox[%s %s %s %s];\n", unit, unit,
                  xlatFormatNumber(b[0], box[0], 3), xlatFormatNumber(b[1], box[1], 3),
                  xlatFormatNumber(b[2], box[2], 3), xlatFormatNumber(b[3], box[3], 3));
    if (int e = xlatWriteText(ctx, file, line, &cap->job->column)) return e;
    // The marks go to a content file of their own, copied into the PaintProc.
    char contentTag[48];
    std::snprintf(contentTag, sizeof contentTag, "fm-d%s", suffix);
    const VmValue content = xlatTempOpen(cap, contentTag);
    if (vmIsCode(content)) return int(content);
    int err = xlatWriteText(ctx, content, "\np ms\n", &cap->job->column);
    cap->pageFile = content;
    DeviceDescriptor desc = *xlatFormDescriptor();
    desc.setColourSpace = [](VmContext*, int, VmValue, DeviceNode*) { return 0; };
    DeviceNode node{};
    node.refs = 1;
    node.desc = &desc;
    node.flags = desc.flags;
    node.priv = cap;
    if (!err) err = dlRecReplayNow(ctx, list, nullptr, &node);
    if (!err) err = xlatCloseSaves(cap);
    captureClose(ctx, &node);
    cap->pageFile = 0;
    if (!err && cap->cellRefused) err = E_limitcheck;
    if (!err) err = xlatWriteText(ctx, content, "mr\n", &cap->job->column);
    if (!err) err = fileFlushBuffer(ctx, vmFileOf(content));
    const int64_t length = fileTell(vmFileOf(content));
    fileClose(ctx, vmFileOf(content), 0);
    objRelease(ctx, content);
    if (!err) err = writeFormPaintProc(ctx, cap, file, contentTag, suffix, length);
    xlatTempDelete(cap, contentTag);
    return err;
}

// One definition of the form: for a plate (its tag "fm%d.%02x"), or with
// plate -1 the composite page's ("fm%d").
int captureFormPlate(VmContext* ctx, XlatDevice* dev, DlList* list, int32_t at, int32_t plate) {
    XlatJob* job = dev->job;
    XlatDevice* cap = xlatNewCaptureState(ctx, dev);
    if (!cap) return E_VMerror;
    cap->cellCapture = 1;
    cap->separations = plate >= 0 ? dev->separations : 0;
    if (plate >= 0) setPlate(cap, plate);
    float factor = 1;
    formSpace(dev->defaultMatrix, list->base.dm, cap->defaultMatrix, &factor);
    std::memcpy(cap->writtenMatrix, cap->defaultMatrix, sizeof cap->writtenMatrix);
    xlatResetState(cap, list->base.flatness, 0);
    char tag[32];
    xlatFormTag(at, plate >= 0 ? plate + 1 : 0, tag);
    const VmValue file = xlatTempOpen(dev, tag);
    if (vmIsCode(file)) {
        memFree(ctx, cap);
        return int(file);
    }
    const int32_t column = job->column;
    job->column = 0;
    char suffix[32];
    if (plate >= 0) std::snprintf(suffix, sizeof suffix, "%d-%02x", int(at), unsigned(plate + 1));
    else std::snprintf(suffix, sizeof suffix, "%d", int(at));
    int err = writeFormDefinition(ctx, cap, list, file, factor, suffix);
    job->column = column;
    memFree(ctx, cap);
    if (!err) err = fileFlushBuffer(ctx, vmFileOf(file));
    fileClose(ctx, vmFileOf(file), 0);
    objRelease(ctx, file);
    if (err) xlatTempDelete(dev, tag);
    return err;
}

// 0 with the form's record index, 10 when its marks are painted where it stands, or an error.
int captureForm(VmContext* ctx, XlatDevice* dev, DlList* list, int32_t* index) {
    XlatJob* job = dev->job;
    const int32_t id = dlRecFormId(list);
    if (id < 0) return VM_NOTHANDLED;
    // On separations a definition for each plate ("/F%d-%02x").
    const int32_t plates = dev->separations ? plateCountOf(dev) : 0;
    if (plates > 64) return VM_NOTHANDLED;
    const uint64_t full = plates == 0 ? 1 : plates == 64 ? ~uint64_t(0) : (uint64_t(1) << plates) - 1;
    int32_t at = -1;
    for (int32_t k = 0; k < job->formCount && at < 0; ++k)
        if (job->forms[k].id == id) at = k;
    if (at >= 0 && (job->forms[at].refused || job->forms[at].separationMask)) {
        *index = at;
        return job->forms[at].refused || job->forms[at].separationMask != full ? VM_NOTHANDLED : 0;
    }
    if (at < 0) {
        const float identity[6] = {1, 0, 0, 1, 0, 0};
        if (int e = xlatRegisterForm(dev, id, identity, list->bbox)) return e == E_limitcheck ? VM_NOTHANDLED : e;
        at = job->formCount - 1;
    }
    int err = 0;
    if (plates == 0) {
        err = captureFormPlate(ctx, dev, list, at, -1);
    } else {
        // The plate name is the job's: the page's own comes back after the definitions.
        char plateName[sizeof job->plateName];
        std::memcpy(plateName, job->plateName, sizeof plateName);
        int32_t k = 0;
        for (; k < plates && !err; ++k) err = captureFormPlate(ctx, dev, list, at, k);
        std::memcpy(job->plateName, plateName, sizeof plateName);
        // A plate that failed: the others' definitions go too.
        for (int32_t j = 0; err && j < k - 1; ++j) {
            char tag[32];
            xlatFormTag(at, j + 1, tag);
            xlatTempDelete(dev, tag);
        }
    }
    if (err == E_VMerror) return err;
    if (err) {
        job->forms[at].refused = 1;
        return VM_NOTHANDLED;
    }
    job->forms[at].separationMask = full;
    *index = at;
    return 0;
}

struct FormPaintBlock {
    int32_t index;
    float matrix[6];  // form space to device space at this placement
    float box[4];     // the form's marks at this placement in device space (x0 y0 x1 y1), within the clip
    int32_t hasBox;
};

// The device box of a form's marks at a placement: its recorded box taken
// from the base placement to this one, cut to the clip. False when the form
// records no marks or the matrices give no box.
bool formPlacedBox(const DlList* list, const float pm[6], const PathObj* clip, float out[4]) {
    const float* bm = list->base.dm;
    if (!(list->bbox[0] <= list->bbox[2] && list->bbox[1] <= list->bbox[3])) return false;
    const double det = double(bm[0]) * bm[3] - double(bm[1]) * bm[2];
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int k = 0; k < 4; ++k) {
        // Device at the base placement, back to form space, then to device at this one.
        const double dx = ((k & 1) ? list->bbox[2] : list->bbox[0]) - bm[4];
        const double dy = ((k & 2) ? list->bbox[3] : list->bbox[1]) - bm[5];
        const double u = (dx * bm[3] - dy * bm[2]) / det, v = (dy * bm[0] - dx * bm[1]) / det;
        const double x = u * pm[0] + v * pm[2] + pm[4], y = u * pm[1] + v * pm[3] + pm[5];
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    if (clip && (clip->boundsState & PB_VALID)) {
        x0 = std::max(x0, double(clip->bounds[0])), x1 = std::min(x1, double(clip->bounds[1]));
        y0 = std::max(y0, double(clip->bounds[2])), y1 = std::min(y1, double(clip->bounds[3]));
    }
    if (!(x0 <= x1 && y0 <= y1) || !std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return false;
    out[0] = float(x0), out[1] = float(y0), out[2] = float(x1), out[3] = float(y1);
    return true;
}

// Form procedure of the front layer: a registered form is written once
// into Transforms and referred to in its place on the page ("/F%d ef",
// control 0x12032 through the recorder); its marks are not played.
int frontForm(VmContext* ctx, void* form, void* base, void* placement, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    auto* list = static_cast<DlList*>(form);
    if (dev && list && list->h.type == VT_DLIST && placement && !dev->epsSubFile &&
        (dev->job->options & XLAT_OPT_LEVEL2) && !dev->paintSuppressed && recordsForBase(ctx, node) &&
        !(gsCurrent(ctx)->colour.family & FAM_PATTERN)) {
        // A form placed wholly outside the clip paints nothing: no reference, no definition.
        const float* pm = static_cast<GsStrokeParams*>(placement)->dm;
        const float dx = std::round(pm[4] - list->base.dm[4]), dy = std::round(pm[5] - list->base.dm[5]);
        if (PathObj* clip = gsCurrent(ctx)->clip; clip && list->bbox[0] <= list->bbox[2] && list->bbox[1] <= list->bbox[3]) {
            if (!(clip->boundsState & PB_VALID)) pathComputeBBox(ctx, clip);
            if ((clip->boundsState & PB_VALID) &&
                (list->bbox[2] + dx < clip->bounds[0] || list->bbox[0] + dx > clip->bounds[1] ||
                 list->bbox[3] + dy < clip->bounds[2] || list->bbox[1] + dy > clip->bounds[3]))
                return VM_NOTHANDLED;
        }
        int32_t index = -1;
        const int e = captureForm(ctx, dev, list, &index);
        if (e == 0) {
            FormPaintBlock b{};
            b.index = index;
            std::memcpy(b.matrix, static_cast<GsStrokeParams*>(placement)->dm, sizeof b.matrix);
            b.hasBox = formPlacedBox(list, pm, gsCurrent(ctx)->clip, b.box) ? 1 : 0;
            const int r = devForwardControl(ctx, 0x12032, &b, sizeof b, node->next);
            if (r && r != VM_NOTHANDLED) return r;
            return VM_NOTHANDLED;
        }
        if (e != VM_NOTHANDLED) return e;
    }
    (void)base;
    return 0;
}

// Set-colour-space of the front layer: a shading pattern the output can
// carry becomes a Transpatterns record and is not handed to the pattern
// device (its fills carry it down); every other space and pattern goes on.
int frontSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    // Tiling cells are written at every level (level 1 through the prolog's tiling).
    if (dev && vmIsHeap(space) && vmIsType(space, VT_PATTERN) && !dev->epsSubFile && recordsForBase(ctx, node)) {
        const PatternRecord* p = patternOf(space);
        if (p && !p->shading) {
            int32_t index = -1;
            const int e = captureTilingPattern(ctx, dev, p, &index);
            if (e == 0) return 0;
            if (e != VM_NOTHANDLED) return e;
        }
        // A written shading cannot carry a transfer the output applies itself:
        // the interpreter paints it then, its samples through the transfer.
        const bool transferred = p && p->shading && xlatAppliesTransfers(dev, gsCurrent(ctx));
        dev->shadingPainted = transferred ? p->id : -1;
        if (p && p->shading && !transferred && !dev->separations && (dev->job->options & XLAT_OPT_LEVEL3)) {
            if (xlatFindShadingPattern(dev->job, p->id) >= 0) return 0;
            int32_t index = -1;
            const int e = xlatEmitShadingPattern(dev, p, &index);
            if (e == 0) return 0;
            // A space or data the output cannot take: the interpreter paints it.
            if (e != E_limitcheck && e != E_rangecheck && e != E_typecheck) return e;
        }
    }
    return devForwardSetColourSpace(ctx, change, space, node->next);
}

// A halftone the job sets: from here on the paints carry the halftone in
// force; the interpreter's own, set while the default device was made, is
// left to the printer's.
int frontSetHalftone(VmContext* ctx, int change, DeviceNode* node) {
    if (XlatDevice* dev = frontDev(node))
        if (ctx->userdict &&
            vmLiteral(dictGet(ctx, ctx->userdict, nameFromCString(ctx, "xlatsetupdefaultdevice"))) == VM_TRUE)
            dev->jobHalftone = 1;
    return devForwardSetHalftone(ctx, change, node->next);
}

int frontFill(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && (xlatSkipMark(ctx, dev, node) || dev->paintSuppressed)) return 0;
    if (dev) {
        if (int e = xlatCaptureHalftone(dev, gsCurrent(ctx), node)) return e;
        if (int e = xlatCaptureTransfer(dev, gsCurrent(ctx), node)) return e;
        if (int e = xlatRegisterColour(ctx, dev, 0, 0, &gsCurrent(ctx)->colour, node)) return e;
    }
    return paintWithPattern(ctx, dev, node, [&] { return devForwardFill(ctx, node->next); });
}

int frontStroke(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && (xlatSkipMark(ctx, dev, node) || dev->paintSuppressed)) return 0;
    if (dev) {
        if (int e = xlatCaptureHalftone(dev, gsCurrent(ctx), node)) return e;
        if (int e = xlatCaptureTransfer(dev, gsCurrent(ctx), node)) return e;
        if (int e = xlatRegisterColour(ctx, dev, 0, 0, &gsCurrent(ctx)->colour, node)) return e;
    }
    return paintWithPattern(ctx, dev, node, [&] { return devForwardStroke(ctx, node->next); });
}

int frontClip(VmContext* ctx, int kind, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev) {
        if (dev->textCapture && kind >= 0 && kind <= 4) {
            const GsState* gs = gsCurrent(ctx);
            bool empty = false;
            if (PathObj* c = gs->clip) {
                // A clip held as spans is empty without them, whatever its path's box.
                if (c->shape) {
                    empty = shapeIsEmpty(c->shape);
                } else {
                    if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
                    empty = (c->boundsState & PB_VALID) && !(c->bounds[0] < c->bounds[1] && c->bounds[2] < c->bounds[3]);
                }
            }
            dev->clipEmpty = empty ? 1 : 0;
        }
        dev->skipOnce = 0;
    }
    return devForwardClip(ctx, kind, node->next);
}

int frontGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && xlatSkipMark(ctx, dev, node)) return 0;
    return devForwardGlyphMasks(ctx, glyphs, count, node->next);
}

// Whether an image may be kept for reuse or painted again from what was
// kept: a registry to keep it in, level 3 composite output, the bitmap mask
// option, no painter property, overprint off, the page recorder directly
// below (not a glyph, form or pattern capture) and, for a masked image, a
// mask of the image's size at most 65,534 samples wide and 8 bits, which
// the painter renders with its own mask (flag 1: the base takes only those
// masked images again).
bool frontMayKeepImage(VmContext* ctx, const XlatDevice* dev, const DeviceNode* node, const ImageRecord* im,
                       uint32_t flags) {
    const XlatJob* job = dev->job;
    if (!im || !xlatImageRegistry() || !job->useBitmapMask || !(job->options & XLAT_OPT_LEVEL3) || dev->separations ||
        dev->painterProperty || dev->inGlyph > 0)
        return false;
    const GsState* gs = gsCurrent(ctx);
    if (!gs || (gs->sp.paintFlags & PF_OVERPRINT)) return false;
    if (!named(node->next, "@disclist")) return false;
    // The base writes HiFi and custom-colour images by their colour's
    // procedures, which it does not keep.
    const uint32_t f = im->colour ? im->colour->family : 0;
    if (dev->hifiImage || ((f & FAM_SEPARATION) && (f & FAM_STDTINT) && !(f & (FAM_INDEXED | FAM_PATTERN))))
        return false;
    for (const char* layer : {"@xlatt3", "@xlatform", "@xlatpattern"})
        if (xlatFindNode(ctx, layer)) return false;
    if (im->kind == 1) return im->bitsPerComponent == 8 || im->bitsPerComponent == 16;
    return im->kind == 2 && (flags & 1) && im->bitsPerComponent == 8 && im->width[0] == im->width[1] && im->rows[0] == im->rows[1] &&
           im->width[0] > 0 && im->width[0] <= 65534;
}

// The identifiers sent down with kept images, in order (the image count
// grows); at most as many as the base keeps.
int noteKeptId(VmContext* ctx, XlatJob* job, int32_t id) {
    if (job->keptIdCount && job->keptIds[job->keptIdCount - 1] >= id) return E_limitcheck;
    if (job->keptIdCount >= (1 << 16)) return E_limitcheck;
    if (job->keptIdCount == job->keptIdCapacity) {
        const int32_t cap = job->keptIdCapacity ? job->keptIdCapacity * 2 : 16;
        auto* grown = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (job->keptIds) std::memcpy(grown, job->keptIds, sizeof(int32_t) * size_t(job->keptIdCount));
        memFree(ctx, job->keptIds);
        job->keptIds = grown;
        job->keptIdCapacity = cap;
    }
    job->keptIds[job->keptIdCount++] = id;
    return 0;
}

bool wasKept(const XlatJob* job, int32_t id) {
    return job->keptIds && std::binary_search(job->keptIds, job->keptIds + job->keptIdCount, id);
}

int frontImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev) {
        if (dev->imageId > 1) return E_typecheck;
        ++dev->job->imageCounter;
        const bool keep = dev->keepNextImage && image && image->kind != 0;
        dev->keepNextImage = 0;
        if (xlatSkipMark(ctx, dev, node)) {
            image->paintsNothing = 1;
            dev->imageSkipped = 1;
            return 0;
        }
        dev->imageSkipped = 0;
        // The identifier of an image that may be kept: the job's image count.
        int32_t id = keep ? dev->job->imageCounter : 0;
        if (id > 0)
            if (int e = noteKeptId(ctx, dev->job, id)) {
                if (e != E_limitcheck) return e;
                id = 0;
            }
        if (const int r = devForwardControl(ctx, 0x12030, const_cast<int32_t*>(&id), sizeof id, node->next);
            r && r != VM_NOTHANDLED)
            return r == VM_PUSHED ? E_undefinedresult : r;
        // A stencil painted with a written pattern: the selection stays until its end.
        float m[6];
        const int32_t index = image && image->kind == 0 ? writtenPattern(ctx, dev, node, m) : -1;
        if (index >= 0) {
            xlatUsePattern(dev->job, index);
            if (int e = sendPatternPaint(ctx, node, index, m)) return e;
            dev->stencilPattern = 1;
        } else if (image && image->kind == 0) {
            // A stencil paints the current colour: decided as a fill's.
            if (int e = xlatRegisterColour(ctx, dev, 0, 0, &gsCurrent(ctx)->colour, node)) return e;
        }
        // An image of a custom colour: its spot, for ccimg below.
        if (image && image->kind == 1 && image->colour && (dev->job->options & XLAT_OPT_LEVEL2) && !dev->separations) {
            const uint32_t f = image->colour->family;
            if ((f & FAM_SEPARATION) && (f & FAM_STDTINT) && !(f & (FAM_INDEXED | FAM_PATTERN))) {
                int32_t saved[3];
                std::memcpy(saved, dev->fillIndex, sizeof saved);
                const int e = xlatRegisterSpotFromSpace(dev, image->colour, nullptr);
                const int32_t spot = dev->fillIndex[0];
                std::memcpy(dev->fillIndex, saved, sizeof saved);
                if (e && e != VM_NOTHANDLED) return e;
                if (e == 0 && spot >= 0) {
                    const int32_t block[2] = {spot, 1};
                    const int r = devForwardControl(ctx, 0x12016, const_cast<int32_t*>(block), sizeof block, node->next);
                    if (r && r != VM_NOTHANDLED) return r;
                }
            }
        }
        // The HiFi-image mark goes down with the one image it was given for.
        if (dev->hifiImage && image && image->kind == 1) {
            const int32_t block[3] = {dev->hifiImageIndex, 65534, 1};
            const int r = devForwardControl(ctx, 0x12015, const_cast<int32_t*>(block), sizeof block, node->next);
            if (r && r != VM_NOTHANDLED) return r;
        }
        dev->hifiImage = 0;
    }
    return devForwardImageBegin(ctx, image, node->next);
}

int frontImageEnd(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && dev->imageSkipped) {
        dev->imageSkipped = 0;
        return 0;
    }
    const int r = devForwardImageEnd(ctx, node->next);
    if (dev && dev->stencilPattern) {
        dev->stencilPattern = 0;
        if (int e = sendPatternPaint(ctx, node, -1, nullptr)) return r && r != VM_NOTHANDLED ? r : e;
    }
    return r;
}

int frontBeginPage(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev) {
        // The front procedures come back, whatever the last page changed.
        DeviceDescriptor* d = node->desc;
        const DeviceDescriptor* f = xlatFrontDescriptor();
        d->setColour = f->setColour, d->setColourSpace = f->setColourSpace;
        d->setPath = f->setPath, d->setShape = f->setShape, d->fill = f->fill, d->stroke = f->stroke;
        d->glyphMasks = f->glyphMasks, d->imageBegin = f->imageBegin, d->imageEnd = f->imageEnd;
        d->showGlyphs = f->showGlyphs, d->linearBlend = f->linearBlend, d->radialBlend = f->radialBlend;
        d->control = f->control;
        dev->frontPageDone = 0;
    }
    return devForwardBeginPage(ctx, node->next);
}

int frontShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && xlatSkipMark(ctx, dev, node)) return 0;
    if (dev) dev->paintSuppressed = 0;
    // A glyph whose font the translator writes is shown as text (the show paints no outline).
    float pm[6];
    if (dev && run && run->pass[1] == kShowGlyphOffer && run->pass[0] && writtenPattern(ctx, dev, node, pm) < 0) {
        bool taken = false;
        if (int e = xlatFrontGlyph(dev, node, *reinterpret_cast<const ShownGlyph*>(intptr_t(run->pass[0])), &taken)) return e;
        if (taken) return VM_NOTHANDLED;
    }
    return devForwardShowGlyphs(ctx, run, node->next);
}

// A blend the base writes in its Separation colour goes past the page
// recorder whole, as a control it plays back where the blend stood (the
// recorder would paint it as images). The interpreter's linear ramp is a
// start and a step; the base takes the start and the change over the ramp.
// VM_NOTHANDLED: the blend goes on as it is.
int frontWholeBlend(VmContext* ctx, XlatDevice* dev, const void* data, int count, int kind, ColourRecord* colour,
                    int pad, const void* geometry, int shape, int bits, int64_t leadIn, DeviceNode* node) {
    if (!dev || !data || !colour || !geometry || count < 1 || bits != 8 || !named(node->next, "@disclist"))
        return VM_NOTHANDLED;
    if (!xlatTakesSeparationBlend(dev, colour, kind)) return VM_NOTHANDLED;
    const size_t bytes = kind == 8 ? size_t(count) : 2 * sizeof(float);
    std::vector<uint8_t> block(sizeof(XlatBlendBlock) + bytes);
    XlatBlendBlock b{};
    b.count = count, b.kind = kind, b.pad = pad, b.shape = shape, b.leadIn = leadIn;
    std::memcpy(b.matrix, geometry, sizeof b.matrix);
    b.bytes = uint32_t(bytes);
    std::memcpy(block.data(), &b, sizeof b);
    if (kind == 8) {
        std::memcpy(block.data() + sizeof b, data, bytes);
    } else {
        const float* p = static_cast<const float*>(data);
        const float ramp[2] = {p[0], p[1] * float(count > 1 ? count - 1 : 1)};
        std::memcpy(block.data() + sizeof b, ramp, sizeof ramp);
    }
    const int r = devForwardControl(ctx, 0x12033, block.data(), block.size(), node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

int frontLinear(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                const void* geometry, int bits, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && xlatSkipMark(ctx, dev, node)) return 0;
    const int r = frontWholeBlend(ctx, dev, data, count, format, colour, pad, geometry, -1, bits, 0, node);
    if (r != VM_NOTHANDLED) return r;
    return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
}

int frontRadial(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (dev && xlatSkipMark(ctx, dev, node)) return 0;
    const int r = frontWholeBlend(ctx, dev, data, count, format, colour, pad, geometry, a, b, c, node);
    if (r != VM_NOTHANDLED) return r;
    return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node->next);
}

// --- Named requests of the front layer -------------------------------------------------------------

int pushBool(VmContext* ctx, bool v) { return vmPush(ctx, v ? VM_TRUE : VM_FALSE); }

// The dictionary an image request reads: ImageType 1 and 4 themselves,
// ImageType 3 its DataDict; other types answer their type in *type.
int imageDict(VmContext* ctx, VmValue dict, VmDict** out, int32_t* type) {
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    const VmValue t = dictGetSysName(ctx, vmDictOf(dict), SN_ImageType);
    if (!vmIsInt(t)) return E_typecheck;
    *type = vmIntOf(t);
    *out = vmDictOf(dict);
    if (*type == 3) {
        const VmValue data = dictGetSysName(ctx, vmDictOf(dict), SN_DataDict);
        if (!vmIsType(data, VT_DICT)) return E_typecheck;
        *out = vmDictOf(data);
    }
    return 0;
}

int bitsOf(VmContext* ctx, VmDict* d, int32_t* bits) {
    const VmValue b = dictGetSysName(ctx, d, SN_BitsPerComponent);
    if (!vmIsInt(b)) return E_typecheck;
    *bits = vmIntOf(b);
    return 0;
}

int requestDecodeBpc(VmContext* ctx, XlatDevice* dev) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    VmDict* d = nullptr;
    int32_t type = 0;
    if (int e = imageDict(ctx, vmArg(ctx, 0), &d, &type)) return e;
    if (type == 2) return E_limitcheck;
    if (type != 1 && type != 3 && type != 4) return E_rangecheck;
    int32_t bits = 0;
    if (int e = bitsOf(ctx, d, &bits)) return e;
    const VmValue decode = dictGetSysName(ctx, d, SN_Decode);
    if (!vmIsType(decode, VT_ARRAY)) return E_typecheck;
    const int32_t n = vmArr(decode)->h.length;
    if (n == 0 || (n & 1) || n > 64) return E_rangecheck;
    float values[64];
    for (int32_t k = 0; k < n; ++k) {
        const VmValue v = objArrayGet(vmArr(decode), k);
        if (!vmIsNumber(v) || !objGetFloat(v, &values[k])) return E_typecheck;
    }
    dev->imageBpc = bits;
    std::memcpy(dev->imageDecode, values, sizeof(float) * size_t(n));
    dev->imageDecodeCount = n;
    vmPop(ctx, 1);
    return VM_NOTHANDLED;
}

int requestIs12Bit(VmContext* ctx) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    VmDict* d = nullptr;
    int32_t type = 0;
    if (int e = imageDict(ctx, vmArg(ctx, 0), &d, &type)) return e;
    if (type == 2) return E_limitcheck;
    int32_t bits = 1;
    if (type == 1 || type == 3 || type == 4)
        if (int e = bitsOf(ctx, d, &bits)) return e;
    vmPop(ctx, 1);
    if (int e = pushBool(ctx, bits == 12)) return e;
    return VM_NOTHANDLED;
}

// The component count of the duotone alternate's family.
uint8_t alternateComponents(VmContext* ctx, VmValue space) {
    VmValue family = space;
    if (vmIsType(space, VT_ARRAY) && vmArr(space)->h.length > 0) family = objArrayGet(vmArr(space), 0);
    if (!vmIsName(family)) return 0;
    switch (nameSystemIndex(ctx, family)) {
    case SN_CIEBasedA: case SN_DeviceGray: return 1;
    case SN_CIEBasedABC: case SN_CIEBasedDEF: case SN_DeviceRGB: return 3;
    case SN_CIEBasedDEFG: case SN_DeviceCMYK: return 4;
    case SN_DeviceN:
        if (vmIsType(space, VT_ARRAY) && vmArr(space)->h.length > 1) {
            const VmValue names = objArrayGet(vmArr(space), 1);
            if (vmIsType(names, VT_ARRAY)) return uint8_t(std::min<int32_t>(255, vmArr(names)->h.length));
        }
        return 0;
    default: return 0;
    }
}

int requestDuotoneAlternate(VmContext* ctx, XlatDevice* dev, DeviceNode* node) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue a = vmArg(ctx, 0);
    if (vmLiteral(a) == VM_NULL) {
        dev->duotone = 0;
        objRelease(ctx, dev->duotoneSpace);
        dev->duotoneSpace = 0;
        vmPop(ctx, 1);
        return VM_NOTHANDLED;
    }
    if (!vmIsType(a, VT_ARRAY) || vmArr(a)->h.length == 0) return E_typecheck;
    VmArray* arr = vmArr(a);
    // The records go to the base layer: the recorder between would keep them for the replay.
    DeviceNode* below = xlatFindNode(ctx, "@xlatsep");
    if (!below) below = node->next;
    // The space's text through the job's "duo" file, kept open and rewound each time.
    if (!dev->duotoneFile) {
        const VmValue f = xlatTempOpen(dev, "duo");
        if (vmIsCode(f)) return int(f);
        dev->duotoneFile = f;
    }
    // The alternate of an Indexed pair is its process base (element 1): the inks' DeviceN takes it with
    // as many components, the pair's lookup (element 3) giving them for each index.
    const bool indexed = arr->h.length == 4 && vmIsName(objArrayGet(arr, 0)) &&
                         nameSystemIndex(ctx, objArrayGet(arr, 0)) == SN_Indexed;
    const VmValue alternate = indexed ? objArrayGet(arr, 1) : a;
    VmFile* f = vmFileOf(dev->duotoneFile);
    if (int e = fileTruncate(ctx, f, 0); e < 0) return E_ioerror;
    if (int e = xlatWriteObject(dev, dev->duotoneFile, alternate)) return e;
    if (int e = fileFlushBuffer(ctx, f)) return e;
    const int64_t length = fileTell(f);
    if (length < 0 || length > (int64_t(1) << 24)) return E_limitcheck;
    auto* textBlock = static_cast<uint8_t*>(memAlloc(ctx, size_t(length) + 1));
    if (!textBlock) return E_VMerror;
    int err = fileSeekRead(ctx, f, 0, textBlock, int32_t(length));
    textBlock[length] = 0;
    if (err == 0) err = passOn(devForwardControl(ctx, 0x12028, textBlock, size_t(length) + 1, below));
    memFree(ctx, textBlock);
    if (err) return err;
    if (arr->h.length >= 4) {
        const VmValue fourth = objArrayGet(arr, 3);
        if (vmIsType(fourth, VT_STRING)) {
            if (int e = passOn(devForwardControl(ctx, 0x12027, vmStr(fourth)->chars, size_t(vmStr(fourth)->h.length),
                                                 below)))
                return e;
        }
    }
    // The test value, the duotone's ink count, then the alternate's components.
    uint8_t record[2] = {uint8_t(std::clamp(dev->duotoneValue, 0.0f, 255.0f)), alternateComponents(ctx, alternate)};
    if (int e = passOn(devForwardControl(ctx, 0x12029, record, sizeof record, below))) return e;
    vmPop(ctx, 1);
    return VM_NOTHANDLED;
}

int requestDuotoneTest(VmContext* ctx, XlatDevice* dev) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue a = vmArg(ctx, 1), v = vmArg(ctx, 0);
    float value;
    if (!vmIsType(a, VT_ARRAY) || !vmIsNumber(v) || !objGetFloat(v, &value)) return E_typecheck;
    // Kept past the request (a restore may take the job's space away): a global copy.
    int err;
    const VmValue kept = xlatKeepCopy(ctx, a, &err);
    if (err) return err;
    objRelease(ctx, dev->duotoneSpace);
    dev->duotoneSpace = kept;
    dev->duotoneValue = value;
    vmPop(ctx, 2);
    return VM_NOTHANDLED;
}

int requestPatternSpace(VmContext* ctx, XlatDevice* dev, DeviceNode* node) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue s = vmArg(ctx, 0);
    // The whole space is checked, not its family name alone: a malformed one
    // is the job's error here rather than the painting's later.
    const int32_t family = colourSpaceFamily(ctx, s);
    if (family < 0) return E_typecheck;
    if (int e = colourValidateSpace(ctx, s, family)) return e;
    ColourRecord& r = dev->patternColour;
    xlatForgetPatternColour(dev);
    r.family = uint32_t(family);
    objAddRef(s);
    r.space = s;
    int err = colourSetSeparationName(ctx, &r);
    if (!err && (r.family & FAM_DEVICEN)) err = colourSetupColorants(ctx, &r);
    // Its spot or space is registered now, so that the pattern's paint finds it.
    if (!err) err = xlatRegisterColour(ctx, dev, 1, 0, &r, node);
    if (err) return err;
    vmPop(ctx, 1);
    return VM_NOTHANDLED;
}

bool nameIs(VmValue name, const char* text) {
    const size_t n = std::strlen(text);
    return vmIsName(name) && nameLength(name) == n && std::memcmp(nameText(name), text, n) == 0;
}

int frontRequest(VmContext* ctx, XlatDevice* dev, VmValue name, DeviceNode* node) {
    const uint32_t o = dev->job->options;
    const bool l2 = o & (XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3), l3 = o & XLAT_OPT_LEVEL3;
    auto push = [&](bool v) {
        const int e = pushBool(ctx, v);
        return e ? e : VM_NOTHANDLED;
    };
    if (nameIs(name, "xlat_islevel1")) return push(!l2);
    if (nameIs(name, "xlat_islevel2")) return push(l2);
    if (nameIs(name, "xlat_islevel3")) return push(l3);
    if (nameIs(name, "xlat_iscie")) return push(!dev->job->noCie);
    auto done = [](int e) { return e ? e : VM_NOTHANDLED; };
    if (nameIs(name, "tulnemitascomment")) return done(xlatWriteDscComment(ctx, node));
    if (nameIs(name, "tulnemitopi2comment")) return done(xlatWriteDscCommentValues(ctx, node));
    if (nameIs(name, "tulnemitopicomment")) return done(xlatEmitOpiComment(ctx, node));
    if (nameIs(name, "tulnflushoutput")) return done(xlatOpiFlush(ctx, node));
    if (nameIs(name, "tulnsetupopi2ctm")) return done(xlatOpiSetup(ctx, node));
    if (nameIs(name, "tulnrestoreopi2ctm")) return done(xlatOpiEnd(ctx, node));
    if (nameIs(name, "xlat_get_image_decode_bpc")) return requestDecodeBpc(ctx, dev);
    if (nameIs(name, "xlat_is_12bit_image")) return requestIs12Bit(ctx);
    if (nameIs(name, "xlat_capture_duotone_alt_colour_space")) return requestDuotoneAlternate(ctx, dev, node);
    if (nameIs(name, "xlat_capture_duotone_test_colour_space")) return requestDuotoneTest(ctx, dev);
    if (nameIs(name, "xlat_image_using_photoshop_duotone_alt_cs")) return VM_NOTHANDLED;
    if (nameIs(name, "xlat_is_photoshop_duotone")) return push(dev->duotone != 0);
    if (nameIs(name, "xlat_patterncolorspace")) return requestPatternSpace(ctx, dev, node);
    return 0;
}

// --- Translator operators of the request handler ------------------------------------------------------

// "xlatepsfile": the EPS file's last name component joined to the EPS directory.
int epsFile(VmContext* ctx, XlatDevice* dev) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    const char* text = reinterpret_cast<const char*>(vmStr(s)->chars);
    const size_t length = size_t(vmStr(s)->h.length);
    size_t from = 0;
    for (size_t k = 0; k < length; ++k)
        if (text[k] == '/' || text[k] == ':' || text[k] == '\\') from = k + 1;
    const char* last = text + from;
    const size_t n = length - from;
    // A component that names the directory itself or its parent would write outside it.
    if (n == 0 || (n == 1 && last[0] == '.') || (n == 2 && last[0] == '.' && last[1] == '.') ||
        std::memchr(last, 0, n))
        return E_invalidfileaccess;
    if (n > 511) return E_limitcheck;
    XlatJob* job = dev->job;
    char path[1100];
    const int pl = std::snprintf(path, sizeof path, "%s/%.*s", job->epsDir, int(n), last);
    if (pl < 0 || size_t(pl) >= sizeof path) return E_limitcheck;
    // The name is the job's: written as an escaped string literal.
    if (int e = xlatWriteString(dev, dev->pageFile, reinterpret_cast<const uint8_t*>(path), size_t(pl), 0)) return e;
    if (int e = xlatWriteMatrixRelative(dev, gsCurrent(ctx)->sp.dm)) return e;
    if (int e = xlatWriteText(ctx, dev->pageFile, "eps\n", &job->column)) return e;
    // The EPS writes into its own layer until "xlatendepsfile".
    char* name = static_cast<char*>(memAlloc(ctx, n + 1));
    if (!name) return E_VMerror;
    std::memcpy(name, last, n);
    name[n] = 0;
    if (int e = devPush(ctx, xlatSepDescriptor())) {
        memFree(ctx, name);
        return e;
    }
    DeviceNode* top = devHead(ctx);
    XlatDevice* eps = devOf(top);
    eps->job = job;
    eps->parent = dev;
    eps->separations = dev->separations;
    eps->epsSubFile = 1;
    eps->epsName = name;
    eps->dsc = nullptr;
    job->epsEmbedded = 1;
    vmPop(ctx, 1);
    if (int e = xlatBeginPage(ctx, top)) return e;
    return VM_NOTHANDLED;
}

int endEpsFile(VmContext* ctx, XlatDevice* dev) {
    DeviceNode* top = devHead(ctx);
    if (!named(top, "@xlatsep") || !devOf(top) || !devOf(top)->epsSubFile) return E_undefinedresult;
    XlatDevice* eps = devOf(top);
    const float box[4] = {eps->marks[0], eps->marks[1], eps->marks[2], eps->marks[3]};
    const bool marked = eps->hasMarks;
    int err = xlatEndEpsFile(eps);
    dev->job->epsEmbedded = 0;
    // The layer goes; its job stays the enclosing one's.
    eps->job = nullptr;
    memFree(ctx, eps->epsName);
    eps->epsName = nullptr;
    if (eps->path) pathRelease(ctx, eps->path);
    eps->path = nullptr;
    const int p = devPop(ctx);
    if (err == 0) err = passOn(p);
    XlatDevice* below = xlatDeviceOf(xlatBaseNode(ctx));
    if (below && marked) growMarks(below, box[0], box[1], box[2], box[3]);
    return err ? err : VM_NOTHANDLED;
}

int hifiTint(VmContext* ctx, XlatDevice* dev) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    float v;
    if (!vmIsNumber(vmArg(ctx, 0)) || !objGetFloat(vmArg(ctx, 0), &v)) return E_typecheck;
    const double t = std::round(double(v) * 65534);
    dev->hifiTint = int32_t(std::clamp(t, -2147483647.0, 2147483647.0));
    dev->hifiTintGiven = 1;
    return VM_NOTHANDLED;
}

// "tulndefinecustomcolor": name [c m y k] (ink amounts) noted in the colorant
// table. Both operands are popped first, so a wrong array leaves the job's
// stack as it was below them.
int defineCustomColour(VmContext* ctx, XlatDevice* dev) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    XlatDevice* owner = dev->parent ? dev->parent : dev;
    const VmValue name = vmArg(ctx, 1), amounts = vmArg(ctx, 0);
    objAddRef(name);
    objAddRef(amounts);
    vmPop(ctx, 2);
    const int e = colorantDefineCustomColour(ctx, &owner->colorants, &owner->colorantCount, name, amounts);
    objRelease(ctx, name);
    objRelease(ctx, amounts);
    return e;
}

// "xlathifiimage": the next image is painted in the current HiFi colour
// (hfimg); a colour that is none leaves the image as it is. The tint the job
// gave for the next HiFi colour stays for it.
int hifiImageRequest(VmContext* ctx, XlatDevice* dev) {
    const uint8_t given = dev->hifiTintGiven;
    const int32_t tint = dev->hifiTint, fillTint = dev->fillHifiTint;
    int32_t saved[3];
    std::memcpy(saved, dev->fillIndex, sizeof saved);
    int32_t index = -1;
    const int e = xlatRegisterHifi(dev, &gsCurrent(ctx)->colour, nullptr, &index);
    std::memcpy(dev->fillIndex, saved, sizeof saved);
    dev->hifiTintGiven = given, dev->hifiTint = tint, dev->fillHifiTint = fillTint;
    if (e == E_limitcheck) return VM_NOTHANDLED;
    if (e) return e;
    dev->hifiImage = 1;
    dev->hifiImageIndex = index;
    dev->job->hifiImageUsed = 1;
    dev->job->hifiUsed = 1;
    return VM_NOTHANDLED;
}

int translatorOperator(VmContext* ctx, XlatDevice* dev, VmValue name) {
    if (!vmIsName(name) || nameSystemIndex(dev->ctx, name) > 0) return 0;
    XlatJob* job = dev->job;
    if (job->epsDir && nameIs(name, "xlatepsfile")) return epsFile(ctx, dev);
    if (job->epsDir && nameIs(name, "xlatendepsfile")) return endEpsFile(ctx, dev);
    if (nameIs(name, "xlathifitint")) return hifiTint(ctx, dev);
    if (nameIs(name, "xlathifiimage")) return hifiImageRequest(ctx, dev);
    if (nameIs(name, "xlatsetpdf")) {
        job->inputIsPdf = 1;
        return VM_NOTHANDLED;
    }
    auto done = [](int e) { return e ? e : VM_NOTHANDLED; };
    if (nameIs(name, "tulndscmark")) return done(xlatDscMark(ctx, dev));
    if (nameIs(name, "tulnboundingbox")) return done(xlatDscSetBoundingBox(ctx, dev));
    if (nameIs(name, "tulnhiresboundingbox")) return done(xlatDscSetHiResBoundingBox(ctx, dev));
    if (nameIs(name, "tulnpageboundingbox")) return done(xlatDscSetPageBoundingBox(ctx, dev));
    if (nameIs(name, "tulndefinecustomcolor")) return done(defineCustomColour(ctx, dev));
    return 0;
}

}  // namespace

// --- Descriptors ---------------------------------------------------------------------------------------

const DeviceDescriptor* xlatSepDescriptor() {
    static const DeviceDescriptor d = [] {
        DeviceDescriptor c{};
        c.name = "@xlatsep";
        c.flags = kXlatSepFlags;
        c.setColour = baseSetColour;
        c.setColourSpace = baseSetColourSpace;
        c.setOverprint = baseSetColour;
        c.setPath = baseSetPath;
        c.setShape = baseSetShape;
        c.fill = baseFill;
        c.stroke = baseStroke;
        c.clip = baseClip;
        c.glyphMasks = baseGlyphMasks;
        c.imageBegin = baseImageBegin;
        c.imageEnd = baseImageEnd;
        c.imageData = baseImageData;
        c.open = xlatDeviceOpen;
        c.close = xlatClose;
        c.beginPage = xlatBeginPage;
        c.linearBlend = baseLinear;
        c.radialBlend = baseRadial;
        c.control = xlatControl;
        return c;
    }();
    return &d;
}

const DeviceDescriptor* xlatFrontDescriptor() {
    static const DeviceDescriptor d = [] {
        DeviceDescriptor c{};
        c.name = "@xlatsepfront";
        c.flags = kXlatFrontFlags;
        c.setPath = frontSetPath;
        c.setShape = frontSetShape;
        c.fill = frontFill;
        c.stroke = frontStroke;
        c.clip = frontClip;
        c.glyphMasks = frontGlyphMasks;
        c.imageBegin = frontImageBegin;
        c.imageEnd = frontImageEnd;
        c.open = frontOpen;
        c.close = frontClose;
        c.beginPage = frontBeginPage;
        c.showGlyphs = frontShowGlyphs;
        c.linearBlend = frontLinear;
        c.radialBlend = frontRadial;
        c.setColourSpace = frontSetColourSpace;
        c.setHalftone = frontSetHalftone;
        c.form = frontForm;
        c.control = xlatFrontControl;
        return c;
    }();
    return &d;
}

namespace {
DeviceDescriptor captureDescriptor(const char* name) {
    DeviceDescriptor c{};
    c.name = name;
    c.flags = kXlatCaptureFlags;
    c.setColour = baseSetColour;
    c.setOverprint = baseSetColour;
    c.setHalftone = nothing;
    c.setTransfer = nothing;
    c.setPath = baseSetPath;
    c.setShape = baseSetShape;
    c.fill = baseFill;
    c.stroke = baseStroke;
    c.clip = baseClip;
    c.glyphMasks = baseGlyphMasks;
    c.imageBegin = baseImageBegin;
    c.imageEnd = baseImageEnd;
    c.imageData = baseImageData;
    c.open = captureOpen;
    c.close = captureClose;
    c.linearBlend = baseLinear;
    c.radialBlend = baseRadial;
    c.control = captureControl;
    return c;
}
}  // namespace

DeviceDescriptor xlatCaptureDescriptor(const char* name) { return captureDescriptor(name); }

int xlatCaptureClose(VmContext* ctx, DeviceNode* node) { return captureClose(ctx, node); }

const DeviceDescriptor* xlatFormDescriptor() {
    static const DeviceDescriptor d = captureDescriptor("@xlatform");
    return &d;
}

const DeviceDescriptor* xlatPatternDescriptor() {
    static const DeviceDescriptor d = captureDescriptor("@xlatpattern");
    return &d;
}

const VmValue* xlatPlateNames(const PageDeviceRecord* pd) {
    if (!pd) return nullptr;
    if (pd->separationOrder && pd->separationOrder[0]) return pd->separationOrder;
    return pd->separations;
}

PageDeviceRecord* xlatPageDevice(XlatDevice* dev) {
    if (dev->playedPd) return dev->playedPd;
    const GsState* gs = gsCurrent(dev->ctx);
    return gs ? gs->pd : nullptr;
}

XlatDevice* xlatDeviceOf(DeviceNode* node) {
    return isTranslatorNode(node) ? static_cast<XlatDevice*>(node->priv) : nullptr;
}

DeviceNode* xlatBaseNode(VmContext* ctx) {
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n->desc && (n->desc->flags & kXlatWriterBit)) return n;
    return nullptr;
}

DeviceNode* xlatFindNode(VmContext* ctx, const char* name) {
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (named(n, name)) return n;
    return nullptr;
}

int xlatClose(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev) return 0;
    // An image the job left open goes with its files.
    if (dev->job) xlatAbandonImage(dev);
    // An embedded EPS layer's job is the enclosing layer's.
    if (dev->epsSubFile) {
        if (dev->pageFile) {
            fileClose(ctx, vmFileOf(dev->pageFile), 0);
            objRelease(ctx, dev->pageFile);
            dev->pageFile = 0;
            if (dev->job) xlatTempDelete(dev, "ep");
        }
        memFree(ctx, dev->epsName);
        dev->epsName = nullptr;
        if (dev->path) pathRelease(ctx, dev->path);
        if (dev->shape) objRelease(ctx, vmVal(dev->shape));
        dev->path = nullptr;
        dev->shape = nullptr;
        xlatReleaseMirror(dev);
        xlatFreeTextRun(dev);
        return 0;
    }
    const int r = xlatEndJob(ctx, node);
    xlatFreeTextRun(dev);
    xlatOpiFree(ctx, dev);
    colorantTableFree(ctx, &dev->colorants, &dev->colorantCount);
    xlatReleaseMirror(dev);
    if (dev->path) pathRelease(ctx, dev->path);
    if (dev->shape) objRelease(ctx, vmVal(dev->shape));
    dev->path = nullptr;
    dev->shape = nullptr;
    return r;
}

int xlatControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    XlatDevice* dev = devOf(node);
    if (!dev || !dev->job) return 0;
    GsState* gs = gsCurrent(ctx);
    switch (code) {
    case 7: xlatDropCopiesNewerThanSave(dev); return 0;
    case 2: return replayPage(ctx, dev, node);
    case 4: return startPage(ctx, dev);
    case 5: {
        // The request's device keys, when the page device hands them over.
        VmDict* keys = nullptr;
        if (block && size == sizeof(void*)) std::memcpy(&keys, block, sizeof keys);
        VmDict* d = keys ? keys : (vmIsType(gs->pageDevice, VT_DICT) ? vmDictOf(gs->pageDevice) : nullptr);
        if (!d) return 0;
        const VmValue spots = dictGet(ctx, d, nameFromCString(ctx, "TransformSpots"));
        if (spots == VM_EMPTY) return 0;
        if (!vmIsType(spots, VT_ARRAY)) return E_typecheck;
        // Read at every colour after this call, also after a restore that
        // took the job's array away: a global copy.
        int err;
        const VmValue kept = xlatKeepCopy(ctx, spots, &err);
        if (err) return err;
        objRelease(ctx, dev->job->transformSpots);
        dev->job->transformSpots = kept;
        return 0;
    }
    case 8: {
        if (!block || size < 2 * sizeof(VmValue)) return E_rangecheck;
        auto* b = static_cast<VmValue*>(block);
        if (b[1]) {
            fillRecord(dev, reinterpret_cast<PageDeviceRecord*>(uintptr_t(b[1])));
            return 0;
        }
        return makeRecord(dev, b);
    }
    case 9: {
        if (!block || size != 4 * sizeof(float) + 2 * sizeof(float)) return VM_NOTHANDLED;
        auto* f = static_cast<float*>(block);
        f[4] = f[2] - f[0];
        f[5] = f[3] - f[1];
        return 0;
    }
    case 14: {
        int32_t v = 0;
        firstWord(block, size, &v);
        for (DeviceNode* n = devHead(ctx); n; n = n->next)
            if (n->flags & DEV_CLIP_TEST) {
                n->converterMark = (n->converterMark & ~0x100u) | (v ? 0x100u : 0u);
                break;
            }
        return 0;
    }
    case 0x10306: dev->pageIntent = gs->intent; return 0;
    case 0x10A13:
        // A shading the interpreter paints: its samples come through the
        // state's transfers when the output applies them itself.
        if (block && size >= sizeof(int32_t) && xlatAppliesTransfers(dev, gs)) {
            const int32_t wanted = 1;
            std::memcpy(block, &wanted, sizeof wanted);
        }
        return 0;
    case 0x10804: dev->renderedImage = 1; return 0;
    case 0x10805: dev->renderedImage = 0; return 0;
    case 0x10806: dev->painterProperty = 1; return 0;
    case 0x10807: dev->painterProperty = 0; return 0;
    case 0x12010: dev->holdsPageFile = 1; return 0;
    case 0x12012: return xlatEndPage(dev, xlatPageDevice(dev) ? xlatPageDevice(dev)->copies : 1);
    case 0x12013:
        if (dev->job->outputMode == XLAT_MODE_PER_PAGE) xlatResetFileResources(dev);
        return 0;
    case 0x20014: {
        int32_t id = 0;
        if (size != sizeof(XlatInjectedImage) || !firstWord(block, size, &id) || id <= 0) return E_typecheck;
        if (dev->injectedOpen) return E_limitcheck;
        XlatInjectedImage b;
        std::memcpy(&b, block, sizeof b);
        return xlatInjectImage(dev, &b);
    }
    default: break;
    }
    switch (code) {
    case 12: case 0x10001: case 0x10003: case 0x10006: case 0x10007: case 0x1000c: case 0x1000d: case 0x1000e:
    case 0x10101: case 0x10301: case 0x10401: case 0x10402: case 0x10605: case 0x10701: case 0x10702: case 0x10703:
    case 0x10802: case 0x12006: case 0x12007: case 0x12015: case 0x12016: case 0x12017: case 0x12018: case 0x1201a: case 0x1201b:
    case 0x12019: case 0x1201c: case 0x1201d: case 0x1201e: case 0x12020: case 0x12021: case 0x12022: case 0x12023: case 0x12025:
    case 0x12026: case 0x12027: case 0x12028: case 0x12029: case 0x12030: case 0x12031: case 0x12032: case 0x12033:
    case 0x1400f: case 0x14010: case 0x14011:
    case 0x14012: case 0x14013: case 0x1401a: case 0x1401b: case 0x1401c: case 0x1401d: case 0x14023:
        return xlatRequest(ctx, dev, code, block, size, node);
    default: return 0;
    }
}

int xlatRequest(VmContext* ctx, XlatDevice* dev, int code, void* block, size_t size, DeviceNode* node) {
    XlatJob* job = dev->job;
    int32_t v = 0;
    switch (code) {
    case 2: {
        const PageDeviceRecord* pd = xlatPageDevice(dev);
        if (int e = xlatEndPage(dev, pd ? pd->copies : 1)) return e;
        if (job->outputMode == XLAT_MODE_PER_PAGE) xlatResetFileResources(dev);
        // A device that keeps its page between pages starts none.
        if (pd && (pd->flags & 0x20)) return 0;
        return passOn(devInitGraphics(ctx));
    }
    case 4: return passOn(devInitGraphics(ctx));
    case 8: {
        // The same page-device record as the base layer's.
        if (!block || size < 2 * sizeof(VmValue)) return E_rangecheck;
        auto* b = static_cast<VmValue*>(block);
        if (b[1]) {
            fillRecord(dev, reinterpret_cast<PageDeviceRecord*>(uintptr_t(b[1])));
            return 0;
        }
        return makeRecord(dev, b);
    }
    case 5: {
        // Page-device changes are ignored inside a capture: the request keeps no entries.
        VmDict* d = nullptr;
        if (block && size == sizeof(void*)) std::memcpy(&d, block, sizeof d);
        if (!d) return 0;
        // Slots are emptied from the last so that none moves before it is seen.
        for (int64_t k = int64_t(d->storage->capacity) - 1; k >= 0; --k) {
            const VmValue key = d->storage->keys[k];
            if (key != 0 && key != VM_EMPTY && key != VM_NULL) dictUndefSlot(ctx, d, int(k));
        }
        return 0;
    }
    case 12: {
        if (!block || size != sizeof(VmValue)) return E_typecheck;
        return translatorOperator(ctx, dev, *static_cast<VmValue*>(block));
    }
    case 0x10001: case 0x10003: return 0;
    case 0x10007: {
        // Only a capture layer's own graphics-state bracket: the replay of a
        // page sends the code to the base when it ends, with nothing to restore.
        if (!named(node, "@xlatform") && !named(node, "@xlatpattern")) return 0;
        job->restoreInCapture = 1;
        const int r = gsRestore(ctx);
        job->restoreInCapture = 0;
        return passOn(r);
    }
    case 0x1000d:
        if (!named(node, "@xlatform") && !named(node, "@xlatpattern")) return 0;
        return passOn(gsSave(ctx));
    case 0x10101:
        for (int k = 0; k < 3; ++k) dev->fillIndex[k] = dev->strokeIndex[k] = -1;
        return 0;
    case 0x10401: ++dev->inGlyph; return 0;
    case 0x10402:
        if (dev->inGlyph > 0) --dev->inGlyph;
        return 0;
    case 0x10802: {
        if (!block || size < sizeof(DeviceNode*)) return E_rangecheck;
        DeviceNode* found = nullptr;
        for (DeviceNode* n = devHead(ctx); n && !found; n = n->next)
            if (n->desc && (n->desc->flags & DEV_BASE)) found = n;
        *static_cast<DeviceNode**>(block) = found;
        return 0;
    }
    case 0x12002: {
        if (!block || size != sizeof(uint32_t)) return E_typecheck;
        uint32_t w;
        std::memcpy(&w, block, sizeof w);
        std::memcpy(block, &job->options, sizeof w);
        job->options = w;
        return 0;
    }
    case 0x12006:
        if (!block || size < sizeof(XlatDevice*)) return E_rangecheck;
        *static_cast<XlatDevice**>(block) = dev;
        return 0;
    case 0x12007: {
        if (!block || size != 16) return E_typecheck;
        GsState* gs = gsCurrent(ctx);
        if (gs->colour.family & (FAM_SEPARATION | FAM_DEVICEN)) return 0;
        std::memcpy(gs->colour.components, block, std::min<size_t>(16, sizeof gs->colour.components));
        return 0;
    }
    case 0x12012: return xlatEndPage(dev, xlatPageDevice(dev) ? xlatPageDevice(dev)->copies : 1);
    case 0x12015:
        if (!firstWord(block, size, &v)) return E_typecheck;
        if (size >= 3 * sizeof(int32_t)) {
            // The mark of a HiFi image: the next image only, the fill's decision untouched.
            int32_t form;
            std::memcpy(&form, static_cast<const uint8_t*>(block) + 8, 4);
            if (form == 1) {
                dev->hifiImage = 1;
                dev->hifiImageIndex = v;
                return 0;
            }
        }
        dev->colourDecided = 1;
        dev->fillIndex[0] = -1, dev->fillIndex[1] = v, dev->fillIndex[2] = -1;
        // The tint goes down with the index: the replay comes after the job set others.
        dev->fillHifiTint = 65534;
        if (size >= 2 * sizeof(int32_t)) std::memcpy(&dev->fillHifiTint, static_cast<const uint8_t*>(block) + 4, 4);
        return 0;
    case 0x12016:
        if (!firstWord(block, size, &v)) return E_typecheck;
        if (size >= 2 * sizeof(int32_t)) {
            // The spot of a custom-colour image: the next image only, the fill's decision untouched.
            int32_t form;
            std::memcpy(&form, static_cast<const uint8_t*>(block) + 4, 4);
            if (form == 1) {
                dev->customImage = 1;
                dev->customImageIndex = v;
                return 0;
            }
        }
        dev->colourDecided = 1;
        dev->fillIndex[0] = v, dev->fillIndex[1] = -1, dev->fillIndex[2] = -1;
        return 0;
    case 0x12017:
        if (!firstWord(block, size, &v)) return E_typecheck;
        dev->colourDecided = 1;
        dev->fillIndex[0] = -1, dev->fillIndex[1] = -1, dev->fillIndex[2] = v;
        return 0;
    case 0x12018:
        dev->fillIndex[0] = dev->fillIndex[1] = dev->fillIndex[2] = -1;
        dev->colourDecided = 1;
        return 0;
    case 0x12019: dev->captureMark = 1; return 0;
    case 0x10701: case 0x10703:
        if (!block || size != sizeof(VmValue)) return E_typecheck;
        return xlatBeginOpi(ctx, node, *static_cast<VmValue*>(block), code == 0x10701 ? 1 : 2);
    case 0x10702: return xlatEndOpiImage(ctx, node);
    case 0x12026: return xlatOpiImageRecord(ctx, node, block, size);
    // Bytes sent down among the page's marks follow the paint and text pending before them.
    case 0x1201a:
        if (int e = xlatFlushPath(dev, 1)) return e;
        if (int e = xlatWriteOwedQ(dev)) return e;
        return writeBytes(dev, block, size);
    case 0x1201b:
        if (!block && size) return E_rangecheck;
        if (int e = xlatFlushPath(dev, 1)) return e;
        if (int e = xlatWriteOwedQ(dev)) return e;
        return xlatWriteString(dev, dev->pageFile, static_cast<const uint8_t*>(block), size, 0);
    case 0x1201c:
        if (!block && size) return E_rangecheck;
        if (int e = xlatFlushPath(dev, 1)) return e;
        if (int e = xlatWriteOwedQ(dev)) return e;
        return xlatWriteStringData(dev, dev->pageFile, static_cast<const uint8_t*>(block), size);
    case 0x1201d: {
        // With a word: an OPI included image starts (1), ends (2) or has ended (3).
        if (!block || size != sizeof(int32_t)) return 0;
        std::memcpy(&v, block, sizeof v);
        if (v == 3) {
            for (; dev->opiOwed > 0; --dev->opiOwed)
                if (int e = writeBytes(dev, "Q\n", 2)) return e;
            // A clip the job still paints under is written again.
            return dev->pageFile ? xlatSyncSaves(dev, gsCurrent(ctx)->clip) : 0;
        }
        if (v != 1 && v != 2) return 0;
        if (int e = xlatFlushPath(dev, 1)) return e;
        if (v == 1) {
            // The section's levels are counted from written ones: its owed q and clips go first.
            if (int e = xlatWriteOwedQ(dev)) return e;
            if (dev->opiLevels < 8) {
                dev->opiDepth[dev->opiLevels] = dev->saveDepth;
                dev->opiWritten[dev->opiLevels] = dev->written;
                dev->opiWidth[dev->opiLevels] = dev->lastWidth;
            }
            if (dev->opiLevels < INT32_MAX) ++dev->opiLevels;
            return 0;
        }
        if (dev->opiLevels <= 0) return 0;
        const int32_t k = --dev->opiLevels;
        if (k >= 8) return 0;
        // The levels opened inside are closed before the section's restore,
        // which takes the state back to the section's start.
        while (dev->saves && dev->saveDepth > dev->opiDepth[k])
            if (int e = xlatPopSave(dev)) return e;
        if (dev->saveDepth == dev->opiDepth[k]) {
            dev->written = dev->opiWritten[k];
            dev->lastWidth = dev->opiWidth[k];
        } else {
            dev->opiOwed = dev->opiDepth[k] - dev->saveDepth;
        }
        return 0;
    }
    case 0x1201e: {
        float box[4];
        bool handled = false;
        if (int e = xlatBaseGlyph(dev, block, size, box, &handled)) return e;
        if (!handled) return keepCopy(ctx, block, size, &dev->runBlock, &dev->runBlockSize);
        growMarks(dev, box[0], box[1], box[2], box[3]);
        return 0;
    }
    case 0x12022:
        if (!firstWord(block, size, &v)) return E_typecheck;
        // The pending paint was made under the transfer it had.
        if (v != dev->transferIndex && dev->paintFlags)
            if (int e = xlatFlushPath(dev, 0)) return e;
        dev->transferIndex = v, dev->transferPending = 1;
        return 0;
    case 0x12023:
        if (!firstWord(block, size, &v)) return E_typecheck;
        if (v != dev->halftoneIndex && dev->paintFlags)
            if (int e = xlatFlushPath(dev, 0)) return e;
        dev->halftoneIndex = v, dev->halftonePending = 1;
        return 0;
    case 0x12027: return keepCopy(ctx, block, size, &dev->indexedLookup, &dev->indexedLookupSize);
    case 0x12028: {
        const int e = keepCopy(ctx, block, size, &dev->indexedAlt, &dev->indexedAltSize);
        if (e == 0) dev->indexedPending = 1;
        return e;
    }
    case 0x12029:
        if (!block || size < 2) return E_rangecheck;
        dev->indexedN = static_cast<const uint8_t*>(block)[0];
        dev->indexedM = static_cast<const uint8_t*>(block)[1];
        return 0;
    case 0x12030:
        if (!block || size != 4) return E_typecheck;
        std::memcpy(&dev->imageId, block, 4);
        return 0;
    case 0x12033: {
        // A blend the front layer handed down whole, in the colour played before it.
        XlatBlendBlock b;
        if (!block || size < sizeof b) return E_typecheck;
        std::memcpy(&b, block, sizeof b);
        if (b.count < 1 || (b.kind != 0 && b.kind != 8) || b.bytes != size - sizeof b ||
            b.bytes != (b.kind == 8 ? uint32_t(b.count) : 2 * sizeof(float)))
            return E_rangecheck;
        for (float v : b.matrix)
            if (!std::isfinite(v)) return E_rangecheck;
        // (The ramp is copied out: the block's bytes after the header need not be aligned.)
        std::vector<uint8_t> ramp(static_cast<const uint8_t*>(block) + sizeof b, static_cast<const uint8_t*>(block) + size);
        std::vector<float> pair(2);
        const void* data = ramp.data();
        if (b.kind == 0) {
            std::memcpy(pair.data(), ramp.data(), 2 * sizeof(float));
            data = pair.data();
        }
        const char* shape = b.shape < 0 ? "linear" : xlatBlendShapeName(b.shape);
        return baseBlend(ctx, data, b.count, b.kind, &gsCurrent(ctx)->colour, b.pad, b.matrix, shape, b.leadIn, node);
    }
    case 0x12032: {
        FormPaintBlock b;
        if (!block || size != sizeof b) return E_typecheck;
        std::memcpy(&b, block, sizeof b);
        if (!job || b.index < 0 || b.index >= job->formCount || !(job->forms[b.index].separationMask & 1))
            return E_rangecheck;
        for (float v : b.matrix)
            if (!std::isfinite(v)) return E_rangecheck;
        // On separations the plate's own definition.
        const bool plate = dev->separations && dev->plateIndex >= 0 && dev->plateIndex < 64;
        if (dev->separations && (!plate || !(job->forms[b.index].separationMask & (uint64_t(1) << dev->plateIndex))))
            return E_rangecheck;
        if (!dev->pageFile) return 0;
        if (int e = xlatSyncSaves(dev, gsCurrent(ctx)->clip)) return e;
        if (int e = xlatWriteOwedQ(dev)) return e;
        if (int e = xlatWriteMatrixRelative(dev, b.matrix)) return e;
        if (plate)
            std::snprintf(dev->scratch, sizeof dev->scratch, "/F%d-%02x ef\n", int(b.index), unsigned(dev->plateIndex + 1));
        else
            std::snprintf(dev->scratch, sizeof dev->scratch, "/F%d ef\n", int(b.index));
        if (int e = xlatWriteText(ctx, dev->pageFile, dev->scratch, &job->column)) return e;
        job->forms[b.index].used = 1;
        // The form's marks are not played: its box counts for the page's here.
        if (b.hasBox) growMarks(dev, b.box[0], b.box[1], b.box[2], b.box[3]);
        job->procsets |= 0x10;
        job->level2Used = 1;
        return 0;
    }
    case 0x12031: {
        PatternPaintBlock b;
        if (!block || size != sizeof b) return E_typecheck;
        std::memcpy(&b, block, sizeof b);
        if (b.index < -1 || b.index >= (job ? job->patternCount : 0)) return E_rangecheck;
        for (float v : b.matrix)
            if (!std::isfinite(v)) return E_rangecheck;
        b.underlying[sizeof b.underlying - 1] = 0;
        if (b.count != 0 && b.count != 1 && b.count != 3 && b.count != 4) return E_rangecheck;
        for (float v : b.values)
            if (!(v >= 0 && v <= 1) && b.count) return E_rangecheck;
        dev->paintPatternCount = b.count;
        std::memcpy(dev->paintPatternValues, b.values, sizeof b.values);
        dev->paintPattern = b.index;
        std::memcpy(dev->paintPatternMatrix, b.matrix, sizeof b.matrix);
        std::memcpy(dev->paintPatternColour, b.underlying, sizeof b.underlying);
        return 0;
    }
    case 0x14011: dev->captureMark2 = 1; return 0;
    case 0x14012: dev->registrationPending = 1; return 0;
    case 0x14013: dev->registrationPending = 0; return 0;
    case 0x1401a: dev->registrationPending2 = 1; return 0;
    case 0x1401b: dev->registrationPending2 = 0; return 0;
    case 0x1401c: case 0x1401d:
        if (!block || size < sizeof(int32_t)) return E_rangecheck;
        v = 1;
        std::memcpy(block, &v, sizeof v);
        return 0;
    case 0x14023:
        if (!(job->options & XLAT_OPT_INVISIBLETEXT)) return 0;
        if (!block || size < sizeof(int32_t)) return E_rangecheck;
        v = 1;
        std::memcpy(block, &v, sizeof v);
        return 0;
    case 0x20014: return E_typecheck;
    default: return 0;
    }
}

int xlatFrontControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    XlatDevice* dev = frontDev(node);
    if (!dev) return devForwardControl(ctx, code, block, size, node->next);
    XlatJob* job = dev->job;
    switch (code) {
    case 7:
        // The copies the front layer made go before the restore frees them.
        xlatDropCopiesNewerThanSave(dev);
        return devForwardControl(ctx, code, block, size, node->next);
    case 13: {
        // initclip keeps the declared box of the job.
        PathObj* clip = xlatDscInitialClip(ctx, dev);
        if (!clip || !block || size != sizeof(PathObj*)) return devForwardControl(ctx, code, block, size, node->next);
        pathRetain(clip);
        *static_cast<PathObj**>(block) = clip;
        return 0;
    }
    case 12: {
        if (!block || size != sizeof(VmValue)) return E_typecheck;
        const int r = frontRequest(ctx, dev, *static_cast<VmValue*>(block), node);
        if (r) return r;
        // The base layer serves the rest; the recorder passes named requests on.
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 15: {
        int32_t v = 0;
        if (firstWord(block, size, &v) && v != -1) job->protectedInput = 1;
        return 0;
    }
    case 0x10a00: return 0;
    case 0x14024: {
        // Below level 2 no Separation space can be written: an image in one
        // has to arrive converted, its samples being tints.
        const GsState* gs = gsCurrent(ctx);
        if (!(job->options & XLAT_OPT_LEVEL2) && !dev->separations && gs && (gs->colour.family & FAM_SEPARATION) &&
            block && size) {
            if (size >= sizeof(int32_t)) {
                const int32_t yes = 1;
                std::memcpy(block, &yes, sizeof yes);
            } else {
                static_cast<uint8_t*>(block)[0] = 1;
            }
            return 0;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x10606: {
        // A colour's transfers: an RGB colour written as the transfers make
        // it takes red's to blue's, which the CMYK page would not run.
        const int r = devForwardControl(ctx, code, block, size, node->next);
        if (r && r != VM_NOTHANDLED) return r;
        if (block && size == 8 && !dev->separations && xlatAppliesTransfers(dev, gsCurrent(ctx)))
            static_cast<uint8_t*>(block)[1] = 1;
        return r;
    }
    case 0x10305: case 0x10801: {
        // An image's colour: its spot or space is registered before the image
        // begins, while the current colour's decision stays as it was.
        if (block && size == sizeof(ColourRecord)) {
            int32_t fill[3], stroke[3];
            std::memcpy(fill, dev->fillIndex, sizeof fill);
            std::memcpy(stroke, dev->strokeIndex, sizeof stroke);
            const uint8_t decided = dev->colourDecided;
            const int32_t tint = dev->fillHifiTint;
            const int r = xlatRegisterColour(ctx, dev, 0, 0, static_cast<ColourRecord*>(block), node);
            std::memcpy(dev->fillIndex, fill, sizeof fill);
            std::memcpy(dev->strokeIndex, stroke, sizeof stroke);
            dev->colourDecided = decided;
            dev->fillHifiTint = tint;
            if (r) return r;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x10601: {
        if (!job->noDeviceN && !job->noIcc && !dev->separations && block && size >= sizeof(int32_t)) {
            const int32_t yes = 1;
            std::memcpy(block, &yes, sizeof yes);
        }
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x10402:
        if (dev->inGlyph > 0) --dev->inGlyph;
        if (dev->glyphsCounted > 0) --dev->glyphsCounted;
        dev->skipOnce = 0;
        if (int e = xlatFrontGlyphEnd(dev, node, block, size)) return e;
        return devForwardControl(ctx, code, block, size, node->next);
    case 0x10803: dev->oneBitBlack = 1; return 0;
    // The painter property mark, which the question of 0x20019 and 0x20014
    // reads now; it goes down with the marks for the replay as well.
    case 0x10806: case 0x10807:
        dev->painterProperty = code == 0x10806;
        return devForwardControl(ctx, code, block, size, node->next);
    // A glyph about to be built: a Type 3 glyph painting in place may be captured.
    case 0x10401:
        if (int e = xlatFrontGlyphBuild(dev, node, block, size)) return e;
        return devForwardControl(ctx, code, block, size, node->next);
    // OPI sections are written from here: their text goes down through the
    // page recorder as bytes, in its place among the page's marks.
    case 0x10701: case 0x10703:
        if (!block || size != sizeof(VmValue)) return E_typecheck;
        return xlatBeginOpi(ctx, node, *static_cast<VmValue*>(block), code == 0x10701 ? 1 : 2);
    case 0x10702: return xlatEndOpiImage(ctx, node);
    case 0x10988:
        if (!block || size < 1) return E_rangecheck;
        static_cast<uint8_t*>(block)[0] = 0;
        return 0;
    case 0x10989:
        if (job->options & XLAT_OPT_TOUNICODE) {
            if (!block || size < 1) return E_rangecheck;
            static_cast<uint8_t*>(block)[0] = 1;
            return 0;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    case 0x12006:
        if (!block || size < sizeof(XlatDevice*)) return E_rangecheck;
        *static_cast<XlatDevice**>(block) = dev;
        return 0;
    case 0x14000: {
        job->flattening = 1;
        if (DeviceNode* base = xlatFindNode(ctx, "@xlatsep")) {
            base->desc->form = nullptr;
            base->desc->setColourSpace = nullptr;
        }
        return 0;
    }
    case 0x20005: {
        int32_t v = 0;
        if (!firstWord(block, size, &v) || size != 4 || v == -1) return 0;
        std::memcpy(block, &job->imageCounter, sizeof job->imageCounter);
        return 0;
    }
    // The DOM image painter's question whether the image it paints next may
    // be kept for reuse (0x20019), and its reuse of one painted before
    // (0x20014): the block holds its flags, an identifier and the image's
    // arguments.
    case 0x20014:
    case 0x20019: {
        struct {
            uint32_t flags;
            int32_t id;
            const ImageRecord* args;
        } b;
        if (!block || size != sizeof b) return VM_NOTHANDLED;
        std::memcpy(&b, block, sizeof b);
        if (!frontMayKeepImage(ctx, dev, node, b.args, b.flags)) return VM_NOTHANDLED;
        if (code == 0x20019) {
            dev->keepNextImage = 1;
            return 0;
        }
        // Only an image sent down to be kept is painted again.
        if (b.id <= 0 || !wasKept(job, b.id)) return VM_NOTHANDLED;
        if (xlatSkipMark(ctx, dev, node)) return 0;
        // Down through the page recorder, in its place among the marks.
        XlatInjectedImage inject{};
        inject.id = b.id;
        std::memcpy(inject.matrix, b.args->matrix, sizeof inject.matrix);
        inject.kind = b.args->kind;
        const int r = devForwardControl(ctx, 0x20014, &inject, sizeof inject, node->next);
        return r == VM_PUSHED ? E_undefinedresult : r;
    }
    default: return devForwardControl(ctx, code, block, size, node->next);
    }
}

int xlatInlineImageFilter(XlatDevice* dev, int32_t bits, int32_t components, int32_t columns, int32_t rows,
                          size_t bytes, int writeText, XlatInlineFilter* out) {
    XlatJob* job = dev->job;
    *out = XlatInlineFilter{};
    if (writeText) dev->scratch[0] = 0;
    int32_t cls = bits == 1 ? job->filterMono : job->filterColour;
    if (dev->separations && bits != 1 && (job->filterColour == job->filterGray || job->filterGray == SN_DCTEncode))
        cls = job->filterGray;
    if (bytes < 129) return 0;
    const int32_t colours = dev->separations ? 1 : components;
    const bool predictor = bits == 1 ? job->predictorMono : job->predictorColour;
    auto text = [&](const char* format, bool withPredictor) {
        if (!writeText) return;
        if (withPredictor) std::snprintf(dev->scratch, sizeof dev->scratch, format, columns, colours);
        else std::snprintf(dev->scratch, sizeof dev->scratch, "%s", format);
    };
    switch (cls) {
    case SN_DCTEncode:
        if (bytes < 32769 || components > 4) return 0;
        text("/DCTDecode filter 65535 string readstring p ", false);
        *out = {SN_DCTEncode, 0, columns, colours, rows, bits == 1 ? 0 : job->jpegFactorColour};
        return 0;
    case SN_LZWEncode:
        if (predictor) text("<</Predictor 2/Columns %d/Colors %d>> /LZWDecode filter 65535 string readstring p ", true);
        else text("/LZWDecode filter 65535 string readstring p ", false);
        *out = {SN_LZWEncode, predictor ? 2 : 0, columns, colours, rows, 0};
        return 0;
    case SN_FlateEncode:
        if (!(job->options & XLAT_OPT_LEVEL3)) return 0;
        if (bits == 1) {
            if (predictor) text("<</Predictor 2/Columns %d/Colors %d>> /FlateDecode filter 65535 string readstring p ", true);
            else text("/FlateDecode filter 65535 string readstring p ", false);
        } else {
            if (predictor) text("<</Predictor 2/Columns %d/Colors %d>> /FlateDecode  filter 65535 string readstring p ", true);
            else text("/FlateDecode  filter 65535 string readstring p ", false);
        }
        *out = {SN_FlateEncode, predictor ? 2 : 0, columns, colours, rows, 0};
        return 0;
    case SN_CCITTFaxEncode:
        if (bits != 1) return 0;
        if (writeText)
            std::snprintf(dev->scratch, sizeof dev->scratch,
                          "<</K -1/Columns %d/BlackIs1 true>> /CCITTFaxDecode filter 65535 string readstring p ", columns);
        *out = {SN_CCITTFaxEncode, 0, columns, 1, rows, 0};
        return 0;
    default: return 0;
    }
}
