// The pattern layer "@distpattern", registered as "@patterndisplaylist": the
// interpreter records a tiling pattern's cell through that name, and the
// layer writes the cell into the stream of a PDF pattern object instead.
// The interpreter's own recorder sits below the layer, so that the cell's
// display list is still handed back to makepattern. A cell already known by
// its identifier is thrown away; equal cells are merged by digest at close.
#include <cstring>

#include "distforms.h"
#include "distlayers.h"
#include "distmap.h"
#include "distpaint.h"
#include "distshading.h"
#include "forms.h"
#include "graphics.h"
#include "vmembed.h"

namespace {

// Numbers are written with five decimals.
constexpr float kDistSmallestStep = 0.00001f;

DistContent* contentOf(const DeviceNode* node) { return node ? static_cast<DistContent*>(node->priv) : nullptr; }

void releaseCell(VmContext* ctx, DistContent* c) {
    if (c->cellPattern) objRelease(ctx, vmVal(c->cellPattern));
    c->cellPattern = nullptr;
    c->cellUse = nullptr;
}

void freeLayerContent(VmContext* ctx, DistContent* c) {
    releaseCell(ctx, c);
    distFreeImageRecord(ctx, c);
    if (c->pendingPath) pathRelease(ctx, c->pendingPath);
    if (c->pendingShape) shapeReleaseRef(ctx, c->pendingShape);
    c->pendingPath = nullptr;
    c->pendingShape = nullptr;
    if (c->stream) {
        // A cell that never reached its close leaves nothing in the document.
        if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
        c->file = 0;
        distDeleteObject(ctx, c->job, c->stream);
        c->stream = nullptr;
    }
    distFreeContent(ctx, c);
}

// The cell's content ended and its pattern object written, or merged with an equal one.
int finishCell(VmContext* ctx, DistContent* c, DeviceNode* node) {
    DistState* s = c->job;
    DistPatternUse* use = c->cellUse;
    DistObject* o = c->stream;
    // The store may have gone with the job (its end inside the cell): the use is looked up again.
    DistPatternUse* listed = nullptr;
    if (use && c->cellPattern) distFindPattern(ctx, s, c->cellPattern, &listed);
    if (!use || listed != use || !o || use->node->object != o) return 0;
    int e = distCloseMarkedContent(ctx, c, node);
    if (!e) e = distSyncContent(ctx, c, node, 1);
    if (!e && c->stack) e = distEndContentGStates(ctx, c);
    if (!e && (s->switches & (DIST_SW_COMPRESS_PAGES | DIST_SW_ASCII85_PAGES))) e = distWriteContentString(ctx, c, "\n");
    VmDict* d = e ? nullptr : distObjectDict(ctx, o, 12);
    if (!e && !d) e = E_VMerror;
    if (!e) e = distPutResources(ctx, c, d);
    uint8_t digest[16];
    if (!e) e = distDigestObjectAndData(ctx, o, digest);
    DistPatternNode* fresh = use->node;
    DistPatternNode* known = nullptr;
    VmValue key = 0;
    if (!e) {
        key = nameIntern(ctx, digest, 16);
        if (vmIsCode(key)) e = int(key);
    }
    DistPatternStore* store = s->patternStore;
    if (!e && store) known = reinterpret_cast<DistPatternNode*>(uintptr_t(distMapGet(store->contents, key)));
    if (!e && known && known->coloured == fresh->coloured) {
        // An equal cell written before: this one goes, and its uses name the first.
        if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
        c->file = 0;
        c->stream = nullptr;
        distDeleteObject(ctx, s, o);
        fresh->object = nullptr;
        use->node = known;
        return 0;
    }
    if (!e) {
        std::memcpy(fresh->digest, digest, 16);
        fresh->hasDigest = 1;
        e = store ? distMapPut(ctx, store->contents, key, uint64_t(uintptr_t(fresh))) : E_VMerror;
    }
    if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
    c->file = 0;
    c->stream = nullptr;
    if (!e) e = distWriteObject(ctx, c, o);
    if (e) {
        // No use may name an object the document does not hold.
        fresh->object = nullptr;
        distDeleteObject(ctx, s, o);
        return e;
    }
    if (c->transparencyNonDefault) s->pages.transparency = 1;
    return 0;
}

}  // namespace

int distPatternOpen(VmContext* ctx, DeviceNode* node) {
    node->priv = nullptr;
    GsState* gs = gsCurrent(ctx);
    // The node is not in the chain yet: the nearest distiller layer below is the one the cell is made for.
    DistContent* parent = nullptr;
    for (DeviceNode* n = gs ? gs->chain : nullptr; n && !parent; n = n->next)
        if (distIsLayerNode(n)) parent = contentOf(n);
    if (!parent) return E_undefined;
    DistContent* c = distNewContent(ctx, parent->job, parent, DIST_NEWCONTENT_UNKNOWN);
    if (!c) return E_VMerror;
    c->writtenCap = c->writtenJoin = c->writtenDash = -1;
    c->writtenFlatness = c->writtenMiterLimit = c->writtenLineWidth = kDistUnset;
    c->paintMode = 3;
    c->layerNode = node;
    c->passThrough = parent->passThrough;
    for (int k : {DIST_COLOUR_FILL, DIST_COLOUR_STROKE}) {
        distClearColourValues(ctx, &c->colours[k]);
        distInitColour(&c->colours[k]);
    }
    if (!gs || gsMatrixInvert(c->matrix, gs->sp.dm) != 1) gsMatrixIdentity(c->matrix);
    int e = distPushGState(ctx, c, 4);
    // The interpreter's recorder goes below the layer: makepattern still gets its display list.
    if (!e) e = devPush(ctx, &kDevPatternDisplayList);
    if (e) {
        distFreeContent(ctx, c);
        return e;
    }
    node->priv = c;
    return 0;
}

int distPatternClose(VmContext* ctx, DeviceNode* node) {
    if (!contentOf(node)) return 0;
    // Picture levels the cell opened end with it.
    int e = distEndAllLevels(ctx, node);
    DistContent* c = contentOf(node);
    node->priv = nullptr;
    if (!c) return 0;
    const int f = finishCell(ctx, c, node);
    if (!e) e = f;
    freeLayerContent(ctx, c);
    // A close cannot fail: the error reaches the job as an interrupt.
    if (e) vmSetInterrupt(ctx, uint32_t(e));
    return 0;
}

int distPatternControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!c || code != 0x10003) {
        if (!c) return devForwardControl(ctx, code, block, size, node->next);
        return kDistLayer.control(ctx, code, block, size, node);
    }
    if (!block || size != sizeof(PatternRecord*)) return E_typecheck;
    PatternRecord* p = *static_cast<PatternRecord**>(block);
    if (!p || p->head.h.type != VT_PATTERN || p->head.patternType != 1) return E_typecheck;
    if (c->cellPattern) return E_limitcheck;
    // Below 1.2 no tiling pattern is written, nor one whose step would be written as 0: the cell goes
    // down uncaptured.
    if (distLevel(c->job) < 12 || !(p->tiling.xstep >= kDistSmallestStep) || !(p->tiling.ystep >= kDistSmallestStep)) {
        c->passThrough = 1;
        return devForwardControl(ctx, code, block, size, node->next);
    }
    DistPatternUse* known = nullptr;
    if (int e = distFindPattern(ctx, c->job, p, &known)) return e;
    if (known) {
        // Recorded again: the first capture stands and this painting is thrown away.
        node->priv = nullptr;
        freeLayerContent(ctx, c);
        const int r = devForwardControl(ctx, code, block, size, node->next);
        if (r && r != VM_NOTHANDLED) return r;
        return devMakeHeadNullFilter(ctx);
    }
    objAddRef(vmVal(p));
    c->cellPattern = p;
    DistPatternUse* use = nullptr;
    if (int e = distMakePattern(ctx, c, p, &use)) {
        releaseCell(ctx, c);
        return e;
    }
    c->cellUse = use;
    return devForwardControl(ctx, code, block, size, node->next);
}

namespace {

DeviceDescriptor makePatternLayer() {
    DeviceDescriptor d = kDistLayer;
    d.name = "@distpattern";
    // Patterns selected inside a cell are found by the chain below.
    d.flags = kDistLayer.flags & ~uint32_t(DEV_PATTERNS);
    d.setOverprint = nullptr;
    d.setHalftone = nullptr;
    d.setTransfer = nullptr;
    d.beginPage = nullptr;
    d.open = distPatternOpen;
    d.close = distPatternClose;
    d.control = distPatternControl;
    return d;
}

}  // namespace

const DeviceDescriptor& distPatternLayerDescriptor() {
    static const DeviceDescriptor d = makePatternLayer();
    return d;
}

int distRegisterPatternLayer(VmContext* ctx) {
    const DeviceDescriptor* known = devFindDescriptor(ctx, "@patterndisplaylist");
    if (known && known->open == distPatternOpen) return 0;
    return devRegisterDescriptor(ctx, "@patterndisplaylist", &distPatternLayerDescriptor());
}

void distUnregisterPatternLayer(VmContext* ctx) {
    const DeviceDescriptor* known = devFindDescriptor(ctx, "@patterndisplaylist");
    if (known && known->open == distPatternOpen) devUnregister(ctx, "@patterndisplaylist");
}
