// The "@dist" device layer: its descriptor, open, close and begin page, the
// path-painting procedures that keep a path pending until its paints are
// known, and the control procedure with the end of page, named requests,
// permissions, the job binding and the page offset.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "blendpaint.h"
#include "devices.h"
#include "distforms.h"
#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "distshading.h"
#include "disttextrun.h"
#include "forms.h"
#include "graphics.h"
#include "vmnames.h"

namespace {

DistContent* contentOf(DeviceNode* node) { return static_cast<DistContent*>(node->priv); }

// The content's user space from the page's default matrix (not the matrix in force: a page may
// end under a translate that the next page does not have).
void setPageMatrix(VmContext* ctx, DistContent* c) {
    GsState* gs = gsCurrent(ctx);
    float page[6];
    if (gs) gsDefaultMatrix(ctx, page);
    if (!gs || gsMatrixInvert(c->matrix, page) != 1) gsMatrixIdentity(c->matrix);
    const int32_t unit = c->job ? c->job->userUnit : 0;
    if (unit > 1) {
        c->matrix[0] /= float(unit);
        c->matrix[3] /= float(unit);
    }
    distResetWrittenMatrix(c);
}

bool capturing(const DistContent* c) { return c && !c->passThrough && c->glyphNesting <= 0; }

int layerSetColour(VmContext* ctx, int change, DeviceNode* node) {
    DistContent* c = contentOf(node);
    GsState* gs = gsCurrent(ctx);
    if (capturing(c) && gs && (gs->colourFlags & 1u))
        if (int e = distCaptureColour(ctx, c, &gs->colour)) return e;
    return devForwardSetColour(ctx, change, node->next);
}

int layerSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    DistContent* c = contentOf(node);
    GsState* gs = gsCurrent(ctx);
    if (capturing(c) && gs && (gs->colourFlags & 1u))
        if (int e = distCaptureColour(ctx, c, &gs->colour)) return e;
    // A tiling pattern whose cell the pattern layer captured is named by the content: its selection
    // goes down as control 0x10301 and no pattern device comes in to paint the cells.
    const PatternRecord* p = capturing(c) && vmIsHeap(space) ? patternOf(space) : nullptr;
    // Below the level that writes the pattern's type, the pattern device comes in at this node and
    // paints the cells or the shading into this layer as plain painting.
    if (p && ((p->head.patternType == 1 && distLevel(c->job) < 12) ||
              (p->head.patternType == 2 && distLevel(c->job) < 13)))
        return devSetPatternDevice(ctx, space, 0, node);
    if (p && p->head.patternType == 1) {
        DistPatternUse* use = nullptr;
        if (int e = distPatternUseFor(ctx, c, p, &use)) return e;
        if (use) {
            VmValue v = space;
            const int r = devForwardControl(ctx, 0x10301, &v, sizeof v, node->next);
            return r == VM_NOTHANDLED ? 0 : r;
        }
    }
    return devForwardSetColourSpace(ctx, change, space, node->next);
}

// Blends are painted by the default painter through this layer, so that they arrive as images,
// paths and fills.
int layerLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!capturing(c) || !devDefaultLinearBlend)
        return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
    c->insideBlend = 1;
    const int e = devDefaultLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node);
    c->insideBlend = 0;
    return e;
}

int layerRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int a, int b, int64_t k, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!capturing(c) || !devDefaultRadialBlend)
        return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, k, node->next);
    if (k < 0 || k > INT32_MAX) return E_rangecheck;
    // The layer's radial blends are painted at three quarters of the painter's own smoothness: the
    // rings become an image in the file, which need not be as fine as a device's.
    c->insideBlend = 1;
    const int e = colourPaintRadialBlend(ctx, data, count, format, colour, pad, static_cast<const float*>(geometry), b,
                                         0.75f, int(k), a, node);
    c->insideBlend = 0;
    return e;
}

// A form met again (its display list cached): in pass-through it goes down; otherwise its own paint
// procedure runs here, so that its marks reach this layer and not a device below it.
int layerForm(VmContext* ctx, void* form, void* matrix, void* box, DeviceNode* node) {
    const DistContent* c = contentOf(node);
    if (c && c->passThrough) return devForwardForm(ctx, form, matrix, box, node->next);
    if (!devFormExecute) return E_unimplemented;
    return devFormExecute(ctx, form, matrix, box, nullptr, node);
}

void releasePending(VmContext* ctx, DistContent* c) {
    if (c->pendingPath) pathRelease(ctx, c->pendingPath);
    if (c->pendingShape) shapeReleaseRef(ctx, c->pendingShape);
    c->pendingPath = nullptr;
    c->pendingShape = nullptr;
}

// The job's tables made since the save a restore takes global VM back to: the restore frees them,
// so the job lets them go first (they would be freed a second time at its end). An ended
// document's colour-space records go too; an open document's write their objects out first
// (distSettleColourSpacesNewerThanSave), since pages already written may name them.
int distDropTablesNewerThanSave(VmContext* ctx, DistContent* c, DistState* s) {
    for (VmDict** d : {&s->gstateDigests, &s->capturedFunctions, &s->patternNames, &s->imageDigests, &s->jbig2Globals})
        if (*d && !vmPredatesGlobalSave(ctx, vmVal(*d))) {
            objRelease(ctx, vmVal(*d));
            *d = nullptr;
        }
    if (vmIsType(s->outputFile, VT_FILE)) return distSettleColourSpacesNewerThanSave(ctx, c);
    for (DistColourSpace* cs = s->colourSpaces; cs; cs = cs->older)
        for (VmValue v : {cs->resourceName, cs->lookup, cs->tint, cs->altLookup, cs->inkIndex ? vmVal(cs->inkIndex) : 0})
            if (vmIsHeap(v) && !vmPredatesGlobalSave(ctx, v)) {
                distFreeColourSpaces(ctx, s);
                return 0;
            }
    return 0;
}

// Whether a page object is that of a page ended since the save a restore of global VM goes back
// to: made since (or its dictionary changed since) and among the pages of the tree. A page object
// only named since (a link to a later page) is not shown: the restore takes it back like any
// other. Without the page's number, any page object made since counts.
bool shownSinceSave(VmContext* ctx, const DistState* s, const DistObject* o) {
    if (distObjectKind(o) != DIST_KIND_PAGE || !vmIsHeap(o->value)) return false;
    const bool changed = !vmPredatesGlobalSave(ctx, o->value) ||
                         (vmIsType(o->value, VT_DICT) &&
                          !vmBelowFrontier(ctx, vmDictOf(o->value)->storage, POOL_DICTS, 1));
    if (!changed) return false;
    int32_t page = 0;
    char tail = 0;
    if (!vmIsName(o->name) || nameLength(o->name) > 16) return true;
    char text[20];
    std::memcpy(text, nameText(o->name), nameLength(o->name));
    text[nameLength(o->name)] = 0;
    if (std::sscanf(text, "Page%d%c", &page, &tail) != 1) return true;
    return page >= 1 && page <= distPagesInTree(s);
}

int layerOpen(VmContext*, DeviceNode* node) {
    node->priv = nullptr;
    return 0;
}

int layerClose(VmContext* ctx, DeviceNode* node) {
    // Picture levels still open end with the layer, unless the document they wrote into is gone.
    if (contentOf(node)) distDropStaleLevels(ctx, node);
    if (contentOf(node)) distEndAllLevels(ctx, node);
    if (DistContent* c = contentOf(node)) {
        distFreeImageRecord(ctx, c);
        releasePending(ctx, c);
        if (c->job && c->job->file && c->job->file->content == c) c->job->file->content = nullptr;
        distFreeContent(ctx, c);
        distUnregisterFormLayers(ctx);
        distUnregisterConversionLayers(ctx);
        distUnregisterPatternLayer(ctx);
    }
    node->priv = nullptr;
    return 0;
}

// What white becomes through the transfers in force shows on the whole page: the page's first mark
// paints it over the page. Red, green and blue that differ give an RGB colour, or CMYK with a gray
// value too; otherwise the gray value a gray colour.
int pageBackground(VmContext* ctx, DistContent* c) {
    c->backgroundPending = 0;
    const GsState* gs = gsCurrent(ctx);
    const TransferWhites* w = gs ? gs->whites : nullptr;
    if (!w || !c->colours) return 0;
    int32_t v[4] = {-1, -1, -1, -1};  // red, green, blue, gray; -1 not given
    for (int i = 0; i < w->count; ++i) {
        const int k = colourProcessIndex(ctx, w->names[i]);
        if (k == -2) v[0] = v[1] = v[2] = v[3] = w->values[i];
        else if (k >= 0 && k < 4) v[k] = w->values[i];
    }
    bool rgb = !(v[0] == v[1] && v[1] == v[2]);
    for (int k = 0; k < 3; ++k)
        if (v[k] < 0 || v[k] > 0xFFFD) rgb = false;
    DistColour* bg = &c->colours[DIST_COLOUR_BACKGROUND];
    distClearColourValues(ctx, bg);
    distInitColour(bg);
    int e = 0;
    if (rgb && v[3] >= 0) e = distCMYKColour(ctx, c, bg, uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint16_t(v[3]));
    else if (rgb) e = distRGBColour(ctx, c, bg, uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]));
    else if (v[3] >= 0) e = distGrayColour(ctx, c, bg, uint16_t(v[3]));
    else return 0;
    if (e) return e;
    c->backgroundPending = bg->kind == DIST_COLOUR_WITH_SPACE && bg->space;
    return 0;
}

int layerBeginPage(VmContext* ctx, DeviceNode* node) {
    if (DistContent* c = contentOf(node)) {
        releasePending(ctx, c);
        c->paintMode = 3;
        c->culled = 0;
        c->pendingColours = 0;
        c->glyphNesting = 0;
        c->textRenderMode = 0;
        c->passThrough = 0;
        c->groupNeeded = 0;
        // A new page's content starts at the reader's default intent: an intent set again on it is
        // a change to write.
        c->renderingIntent = nameSystem(ctx, SN_RelativeColorimetric);
        c->intentChanged = 0;
        // Black generation, undercolour removal or transfers captured earlier go into the page's state.
        for (VmValue v : {c->blackGeneration, c->undercolour, c->transfer[0], c->transfer[1], c->transfer[2],
                          c->transfer[3]})
            if (v != VM_NULL && v != 0) c->gstateChanged = 1;
        // The DOM page values belong to the page that sends them.
        if (c->job) {
            c->job->pages.requestedRotation = 0;
            c->job->pages.sdkRotation = -1;
        }
        setPageMatrix(ctx, c);
        if (int e = pageBackground(ctx, c)) return e;
    }
    return devForwardBeginPage(ctx, node->next);
}

// Binds the job: the base content of the pages.
int bind(VmContext* ctx, DeviceNode* node, DistState* state) {
    if (contentOf(node)) return E_configurationerror;
    DistContent* c = distNewContent(ctx, state, nullptr, 0);
    if (!c) return E_VMerror;
    if (int e = distPushGState(ctx, c, 1)) {
        distFreeContent(ctx, c);
        return e;
    }
    c->fontInForce = c->renderModeInForce = c->runFont = -1;
    c->writtenCap = c->writtenJoin = c->writtenDash = -1;
    c->writtenFlatness = c->writtenMiterLimit = c->writtenLineWidth = kDistUnset;
    c->positionDecimals = 3;
    c->paintMode = 3;
    c->lineWidthScale = 1;
    c->layerNode = node;
    // Panose support on, no table from an earlier job.
    distFreePanose(ctx, c);
    c->panoseSupport = 1;
    setPageMatrix(ctx, c);
    node->priv = c;
    // The SDK glue makes an update's page objects in the layer's content.
    if (state && state->file && !state->file->content) state->file->content = c;
    return 0;
}

int pageOffset(VmContext* ctx, DistContent* c, DeviceNode* node, const float* xy) {
    DistState* s = c->job;
    // A page whose stream already holds state that asks for the page's group is past moving: the
    // offset comes too late.
    if (!c->parent && c->stream && c->groupNeeded) return E_configurationerror;
    if (!std::isfinite(xy[0]) || !std::isfinite(xy[1])) return E_rangecheck;
    s->pages.offset[0] = xy[0];
    s->pages.offset[1] = xy[1];
    if (int e = distSyncContent(ctx, c, node, 0)) return e;
    if (!c->stream || (xy[0] == 0 && xy[1] == 0)) return 0;
    char line[160];
    const int n = std::snprintf(line, sizeof line, "1 0 0 1 %0.8f %0.8f cm\n", double(xy[0]), double(xy[1]));
    if (n < 0 || size_t(n) >= sizeof line) return E_limitcheck;
    if (int e = distWriteContentString(ctx, c, line)) return e;
    // The content's matrix is pre-multiplied by the inverse translation.
    const float t[6] = {1, 0, 0, 1, -xy[0], -xy[1]};
    float m[6];
    gsMatrixMultiply(m, c->matrix, t);
    std::memcpy(c->matrix, m, sizeof m);
    return 0;
}

// The transparency record of control 0x14001 (20 bytes).
int setTransparency(VmContext* ctx, DistContent* c, const uint8_t* record) {
    DistState* s = c->job;
    if (!(s->switches & DIST_SW_ALLOW_TRANSPARENCY) || distLevelRequested(s) <= 13) return 0;
    const bool alphaIsShape = record[0] != 0;
    const uint8_t given = record[2];
    int32_t blend = 0, softMask = 0;
    float fillAlpha = 1, strokeAlpha = 1;
    std::memcpy(&blend, record + 4, 4);
    std::memcpy(&fillAlpha, record + 8, 4);
    std::memcpy(&strokeAlpha, record + 12, 4);
    std::memcpy(&softMask, record + 16, 4);
    static const char* const kBlends[16] = {"Normal",     "Multiply",  "Screen",    "Difference", "Darken",   "Lighten",
                                            "ColorDodge", "ColorBurn", "Exclusion", "HardLight",  "Overlay",  "SoftLight",
                                            "Luminosity", "Hue",       "Saturation", "Color"};
    if (blend < 0 || blend > 15) return E_rangecheck;
    // A soft mask is one a form with that identifier made.
    VmValue mask = 0;
    if (softMask > 0) {
        mask = distFindSoftMask(s, softMask);
        if (!mask) return E_undefined;
    }
    if (!(given & 1) || !std::isfinite(fillAlpha)) fillAlpha = 1;
    if (!(given & 2) || !std::isfinite(strokeAlpha)) strokeAlpha = 1;
    VmDict* d = vmNewDict(ctx, 6, 8);
    if (!d) return E_VMerror;
    auto alpha = [&](const char* key, float a) {
        VmValue v = vmInt(1);
        if (a != 1)
            if (int e = vmMakeReal(ctx, a, &v)) return e;
        const int e = dictPut(ctx, d, nameFromCString(ctx, key), v);
        if (e && vmIsHeap(v)) objRelease(ctx, v);
        return e;
    };
    int e = alpha("ca", fillAlpha);
    if (!e) e = alpha("CA", strokeAlpha);
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "BM"), nameFromCString(ctx, kBlends[blend]));
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "AIS"), vmBool(alphaIsShape));
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "SMask"), mask ? mask : nameFromCString(ctx, "None"));
    if (e) {
        objRelease(ctx, vmVal(d));
        return e;
    }
    if (c->extraGState) objRelease(ctx, vmVal(c->extraGState));
    c->extraGState = d;
    if (fillAlpha != 1 || strokeAlpha != 1 || blend != 0 || mask) c->transparencyNonDefault = 1;
    // A soft mask needs a transparency group around the content: the form's, or the page's.
    if (mask) {
        c->groupNeeded = 1;
        if (c->formRecord) c->formRecord->usedTransparency = 1;
        else s->pages.transparency = 1;
    }
    return 0;
}

int layerControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (code == 0x13804) {
        if (!block || size != sizeof(DistState*)) return E_typecheck;
        return bind(ctx, node, *static_cast<DistState**>(block));
    }
    if (code == 0x13805) {
        if (!block || size != sizeof(DistContent*)) return E_typecheck;
        *static_cast<DistContent**>(block) = c;
        return 0;
    }
    if (code == 15) {
        if (!block || size != sizeof(int32_t)) return E_typecheck;
        int32_t word;
        std::memcpy(&word, block, sizeof word);
        if ((uint32_t(word) | 3u) != 0xFFFFFFFFu) return E_invalidaccess;
        return devForwardControl(ctx, code, block, size, node->next);
    }
    if (!c) return devForwardControl(ctx, code, block, size, node->next);
    switch (code) {
    case 2: {
        // Every picture level ends before its page.
        if (int e = distEndAllLevels(ctx, node)) return e;
        c = contentOf(node);
        VmValue endPage = 0;
        GsState* gs = gsCurrent(ctx);
        if (gs && vmIsType(gs->pageDevice, VT_DICT))
            endPage = dictGet(ctx, vmDictOf(gs->pageDevice), nameFromCString(ctx, "DistEndPage"));
        return distShowPage(ctx, c, node, endPage, int32_t(c->job->pages.outputPages), 0);
    }
    case 12: {
        if (!block || size != sizeof(VmValue)) return E_typecheck;
        const VmValue name = *static_cast<VmValue*>(block);
        if (vmIsName(name) && vmLiteral(name) == nameSystem(ctx, SN_distendjob)) {
            if (int e = distEndAllLevels(ctx, node)) return e;
            c = contentOf(node);
            const int e = distEndJob(ctx, c, name);
            return e ? e : VM_PUSHED;
        }
        return distDeviceCall(ctx, c, node, name);
    }
    // Requests for the next image.
    case 0x10803:
    case 0x10804: {
        // The image notice and the pass-through-image request: noted for the next image, and passed on.
        c->imageRequests |= code == 0x10803 ? DIST_IMGREQ_TWO_VALUED : DIST_IMGREQ_RENDERED;
        const int r = devForwardControl(ctx, code, block, size, node->next);
        return r == VM_NOTHANDLED ? 0 : r;
    }
    case 131079: c->imageRequests |= DIST_IMGREQ_CAPTURE_ONLY; return 0;
    case 131080: c->imageRequests |= DIST_IMGREQ_NO_COLOUR_SET; return 0;
    case 131083: distClearImageRequests(ctx, c); return 0;
    case 131078: {
        if (!block || size != sizeof(int32_t)) return E_typecheck;
        std::memcpy(&c->softMaskImage, block, sizeof(int32_t));
        c->imageRequests |= DIST_IMGREQ_SOFT_MASK;
        return 0;
    }
    case 131077: {
        // The current image number; a block holding -1 also resets it.
        if (!block || size != sizeof(int32_t)) return E_typecheck;
        int32_t given;
        std::memcpy(&given, block, sizeof given);
        std::memcpy(block, &c->job->currentImage, sizeof(int32_t));
        if (given == -1) c->job->currentImage = -1;
        return 0;
    }
    case 67592: {
        if (!block || size != sizeof(DistWholeImageBlock)) return E_typecheck;
        return distWholeImage(ctx, c, static_cast<DistWholeImageBlock*>(block), node);
    }
    case 131094: {
        if (!block || size != sizeof(DistPlaceFormBlock)) return E_typecheck;
        const auto* b = static_cast<const DistPlaceFormBlock*>(block);
        for (float v : b->matrix)
            if (!std::isfinite(v)) return E_undefinedresult;
        DistFormRecord* form = distListedForm(c->job, b->id);
        if (!form) return E_undefined;
        return distPlaceForm(ctx, node, form, b->matrix);
    }
    case 131092: {
        if (!block || size != sizeof(DistPlaceAgainBlock)) return E_typecheck;
        const auto* b = static_cast<const DistPlaceAgainBlock*>(block);
        return distPlaceImageAgain(ctx, c, b->number, b->image, node);
    }
    case 0x2000c:
        if (!block || size != 6 * sizeof(float)) return E_typecheck;
        std::memcpy(c->patternMatrix, block, sizeof c->patternMatrix);
        return VM_NOTHANDLED;
    case 0x20010:
    case 0x20011: {
        // The DOM page's Rotate (degrees) and ViewingOrientation (quarter turns, -1 none), each sent as
        // the value itself in place of the block.
        const auto value = int32_t(reinterpret_cast<intptr_t>(block));
        if (code == 0x20010) c->job->pages.requestedRotation = value;
        else c->job->pages.sdkRotation = value;
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x20015:
        if (!block || size != 2 * sizeof(float)) return E_typecheck;
        return pageOffset(ctx, c, node, static_cast<const float*>(block));
    case 0x14001:
        if (!block || size != 20) return E_typecheck;
        return setTransparency(ctx, c, static_cast<const uint8_t*>(block));
    case 5:
        // A new page device: its black generation, undercolour removal and transfers are not ours.
        for (VmValue* v : {&c->blackGeneration, &c->undercolour, &c->transfer[0], &c->transfer[1], &c->transfer[2],
                           &c->transfer[3]}) {
            if (vmIsHeap(*v)) objRelease(ctx, *v);
            *v = VM_NULL;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    case 0x10301: {
        // Pattern selection: the colour in force is taken first; the pattern device paints the cells.
        GsState* gs = gsCurrent(ctx);
        if (capturing(c) && gs)
            if (int e = distCaptureColour(ctx, c, &gs->colour)) return e;
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x10604: {
        // A rendering intent: a name other than the current one, at a level that writes intents.
        if (!block || size != sizeof(VmValue)) return E_typecheck;
        const VmValue intent = vmLiteral(*static_cast<VmValue*>(block));
        if (vmIsName(intent) && intent != vmLiteral(c->renderingIntent) && distLevelRequested(c->job) >= 13) {
            c->renderingIntent = intent;
            c->intentChanged = 1;
            c->contentFlags |= DIST_CF_INTENT_PENDING;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x14024: {
        // A Separation whose tint transform was not captured is written in its alternate space: an
        // image in it has to reach the layer converted, its samples being tints.
        if (!block || !size) return devForwardControl(ctx, code, block, size, node->next);
        const GsState* gs = gsCurrent(ctx);
        const uint32_t family = gs ? gs->colour.family : 0;
        bool convert = !c->passThrough && (family & FAM_SEPARATION) && !(family & FAM_DEVICEN) &&
                       distFindCapturedFunction(ctx, c->job, gs->colour.space) == VM_NULL;
        // A DeviceN space with inks keeps them when its tint transform can be written; otherwise its
        // colours and images take their alternate values, which the interpreter computes only when asked.
        if (!c->passThrough && (family & FAM_DEVICEN) && !(family & FAM_PATTERN)) {
            VmValue space = gs->colour.space;
            if ((family & FAM_INDEXED) && vmIsType(space, VT_ARRAY) && vmObj(space)->length > 1)
                space = objArrayGet(vmArr(space), 1);
            if (distFindCapturedFunction(ctx, c->job, space) == VM_NULL) {
                convert = true;
                if (distLevel(c->job) >= 13) {
                    // A function that cannot be written (no file open) leaves the inks to the alternate.
                    const int r = distCaptureTintTransform(ctx, c, space);
                    if (r == E_VMerror) return r;
                    convert = r != 0;
                }
            }
        }
        if (convert) {
            if (size >= sizeof(int32_t)) *static_cast<int32_t*>(block) = 1;
            else *static_cast<uint8_t*>(block) = 1;
            return 0;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x10988:
        if (!block || size != 1) return E_typecheck;
        *static_cast<uint8_t*>(block) = 0;
        return devForwardControl(ctx, code, block, size, node->next);
    case 0x2000d: {
        // The adapter's state sync: the mirror brought up to date outside any text object.
        if (c->passThrough) return 0;
        if (int e = distEndText(ctx, c)) return e;
        if (int e = distSyncGState(ctx, c)) return e;
        if (int e = distEndText(ctx, c)) return e;
        return distFlushPendingQ(ctx, c);
    }
    case 0x20018:
        return distEndText(ctx, c);
    case 0x10401:
    case 0x10402:
        return distGlyphNotice(ctx, c, code, block, size, node);
    case 0x10981: {
        // The PDF reader asks what the chain wants: its marked content, for the text of ActualText spans.
        if (!block || size != 3 * sizeof(uint32_t)) return E_typecheck;
        const int r = devForwardControl(ctx, code, block, size, node->next);
        static_cast<uint32_t*>(block)[0] |= 1;
        return r == VM_NOTHANDLED ? 0 : r;
    }
    case 0x10902: {
        struct Event {
            int64_t kind;
            VmValue tag;
            VmValue properties;
        };
        if (!block || size != sizeof(Event)) return E_typecheck;
        const auto* e = static_cast<const Event*>(block);
        if (capturing(c))
            if (int r = distReaderMarkedContent(ctx, c, node, e->kind, e->tag, e->properties)) return r;
        const int r = devForwardControl(ctx, code, block, size, node->next);
        return r == VM_NOTHANDLED ? 0 : r;
    }
    case 7:
        // A restore that takes global VM back. A document begun since its save keeps values the restore
        // would take from under it (they would be freed a second time later): the restore is refused
        // while that document's output is open, and an ended document's identifier is let go first.
        // Pages shown since the save keep their page objects for the page tree, written at the
        // end; the restore would free them under the open document, so it is refused too.
        if (DistState* s = c->job; s && vmIsType(s->outputFile, VT_FILE))
            for (const DistObject* o = s->newest; o; o = o->older)
                if (shownSinceSave(ctx, s, o)) return E_invalidrestore;
        if (DistState* s = c->job; s && vmIsHeap(s->fileId) && !vmPredatesGlobalSave(ctx, s->fileId)) {
            if (vmIsType(s->outputFile, VT_FILE)) return E_invalidrestore;
            objRelease(ctx, s->fileId);
            s->fileId = 0;
        }
        if (DistState* s = c->job)
            if (int e = distDropTablesNewerThanSave(ctx, c, s)) return e;
        // The page is dropped: an open page goes with what it wrote (the picture levels open on it
        // first, unwritten), and is not counted. What the font records hold for writing (glyphs,
        // programs, host information) goes too: it may live in the VM the restore takes back.
        if (!c->stream) {
            const int r = devForwardControl(ctx, code, block, size, node->next);
            if (r && r != VM_NOTHANDLED) return r;
            if (c->job) distDropMarksNewerThanSave(ctx, c);
            return r;
        }
        if (c->pictureParent) {
            distDropOpenLevels(ctx, node);
            c = contentOf(node);
        }
        releasePending(ctx, c);
        c->paintMode = 3;
        if (int e = distDiscardPage(ctx, c, 0)) return e;
        distDropMarkedContent(ctx, c);
        if (c->job->pageCount > 0) --c->job->pageCount;
        for (int32_t k = 0; k < c->job->fontCount; ++k) distReleaseFontData(ctx, c->job->fonts[k]);
        // Then what the pdfmarks made since the save, and what any record holds from then.
        distDropMarksNewerThanSave(ctx, c);
        return 0;
    default:
        if (distSdkControlHook) {
            int handled = 0;
            const int r = distSdkControlHook(ctx, c, node, code, block, size, &handled);
            if (handled) return r;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    }
}

DeviceDescriptor makeDist() {
    DeviceDescriptor d{};
    d.name = "@dist";
    d.flags = 0x10282402 | DEV_TEXT_RUNS;
    d.state = 0;
    d.setColour = layerSetColour;
    d.setHalftone = distSetHalftone;
    d.setTransfer = [](VmContext* ctx, int, DeviceNode* node) { return distSetTransfer(ctx, node); };
    d.setPath = distSetPath;
    d.setShape = distSetShape;
    d.fill = distFill;
    d.stroke = distStroke;
    d.clip = distClip;
    d.setColourSpace = layerSetColourSpace;
    d.linearBlend = layerLinearBlend;
    d.radialBlend = layerRadialBlend;
    d.open = layerOpen;
    d.close = layerClose;
    d.beginPage = layerBeginPage;
    d.form = layerForm;
    d.control = layerControl;
    d.imageBegin = distImageBegin;
    d.imageData = distImageData;
    d.imageEnd = distImageEnd;
    d.showGlyphs = distShowGlyphs;
    d.glyphMasks = distGlyphMasks;
    return d;
}

}  // namespace

const DeviceDescriptor kDistLayer = makeDist();

int (*distSdkControlHook)(VmContext* ctx, DistContent* content, DeviceNode* node, int code, void* block, size_t size,
                          int* handled) = nullptr;

int distPushLayer(VmContext* ctx, DistState* state) {
    // Device operators already installed by a node of the chain: a second set would hide them.
    if (GsState* gs = gsCurrent(ctx))
        for (DeviceNode* n = gs->chain; n; n = n->next)
            if (n->overrides) return E_limitcheck;
    // Forms painted under the layer are captured by its form layer.
    if (int e = distRegisterFormLayers(ctx)) return e;
    // Indexed and CIE-based images meet the layers that keep their spaces, not the bare converters.
    if (int e = distRegisterConversionLayers(ctx, state && state->device.domSetup)) return e;
    // And pattern cells by its pattern layer.
    if (int e = distRegisterPatternLayer(ctx)) return e;
    if (int e = devPush(ctx, &kDistLayer)) return e;
    // The device operators: each asks the chain by its own name, so that a job finds them defined.
    static const char* const kOperators[] = {"pdfmark", "currentdistillerparams", "setdistillerparams",
                                             "setoverprintmode", "currentoverprintmode", nullptr};
    if (int e = devInterceptOperators(ctx, kOperators)) return e;
    DistState* s = state;
    return devControl(ctx, 0x13804, &s, sizeof s);
}
