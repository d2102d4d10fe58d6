// Picture levels (the BP, EP and SP pdfmarks): what is painted between BP
// and EP goes into a form XObject of its own instead of the content it was
// begun in. A level is a content of its own that takes the layer node's
// place until EP gives the node back to the content below; a picture ended
// inside another picture is drawn there automatically, unless an SP of the
// same picture comes next and takes that use's place.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "distforms.h"
#include "distpaint.h"
#include "graphics.h"
#include "vmnames.h"

namespace {

DistContent* contentOf(const DeviceNode* node) { return node ? static_cast<DistContent*>(node->priv) : nullptr; }

bool isIdentity(const float* m) {
    static const float kIdentity[6] = {1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i)
        if (std::fabs(m[i] - kIdentity[i]) > 1e-6f) return false;
    return true;
}

// "q", the matrix unless it is the identity, "/Fm%d Do", "Q".
int writeUse(VmContext* ctx, DistContent* c, const DistFormRecord* r, const float* t) {
    const bool moved = !isIdentity(t);
    if (moved) {
        if (int e = distWriteContentString(ctx, c, "q\n")) return e;
        if (int e = distWriteConcat(ctx, c, t)) return e;
    }
    char line[48];
    std::snprintf(line, sizeof line, "/Fm%d Do\n", r->number);
    if (int e = distWriteContentString(ctx, c, line)) return e;
    return moved ? distWriteContentString(ctx, c, "Q\n") : 0;
}

// The picture named by the mark's object reference.
int findPicture(VmContext* ctx, DistContent* c, VmValue ref, DistFormRecord** out) {
    *out = nullptr;
    if (!vmIsType(ref, VT_ARRAY) || !(vmObj(ref)->attrs & A_EXEC)) return E_typecheck;
    VmArray* proc = vmArr(ref);
    if (proc->h.length != 1 || !vmIsName(objArrayGet(proc, 0))) return E_typecheck;
    DistObject* o = nullptr;
    DistState* s = c->job;
    if (int e = distLookupObject(ctx, c, s->scope ? 1 : 0, vmLiteral(objArrayGet(proc, 0)), -1, &o)) return e;
    if (o && s->forms)
        for (DistFormRecord* r = s->forms->list; r; r = r->next)
            if (r->object == o && !r->descriptor && !r->copy) {
                *out = r;
                return 0;
            }
    return E_undefined;
}

// A form must have a box: a picture whose mark gave none gets the clip's extent at its beginning
// (the page, as a rule) in the user space it is begun in, so that nothing painted in it is cut.
int putMissingBox(VmContext* ctx, DistObject* o) {
    VmDict* d = distObjectDict(ctx, o, 12);
    if (!d) return E_VMerror;
    if (dictGetSysName(ctx, d, SN_BBox) != VM_EMPTY) return 0;
    const GsState* gs = gsCurrent(ctx);
    float inverse[6], cb[4] = {0, 0, 0, 0};
    bool known = gs && gsMatrixInvert(inverse, gs->sp.dm) == 1 && distClipDeviceBounds(ctx, gs->clip, cb);
    float box[4] = {0, 0, 0, 0};
    if (known) {
        box[0] = box[1] = INFINITY;
        box[2] = box[3] = -INFINITY;
        const float xs[4] = {cb[0], cb[1], cb[1], cb[0]}, ys[4] = {cb[2], cb[2], cb[3], cb[3]};
        for (int k = 0; k < 4; ++k) {
            float x = 0, y = 0;
            gsMatrixTransform(inverse, xs[k], ys[k], &x, &y);
            box[0] = std::fmin(box[0], x);
            box[1] = std::fmin(box[1], y);
            box[2] = std::fmax(box[2], x);
            box[3] = std::fmax(box[3], y);
        }
        for (float v : box) known = known && std::isfinite(v);
    }
    if (!known) box[0] = box[1] = box[2] = box[3] = 0;
    const VmValue array = distRealArray(ctx, box, 4);
    if (vmIsCode(array)) return int(array);
    const int e = dictPutSysName(ctx, d, SN_BBox, array);
    if (e) objRelease(ctx, array);
    return e;
}

// A clip in force goes into the picture's own content (a picture shown again elsewhere keeps it),
// then a current path, each through the layer as the level's own marks would come.
int replayClip(VmContext* ctx, DistContent* k, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    // Without the page device's own clip there is nothing to tell a clip set from the page's.
    PathObj* page = gs && gs->pd ? gs->pd->defaultClip : nullptr;
    if (!page || !gs->clip || gs->clip == page || pathEqual(gs->clip, page)) return 0;
    int r = devForwardClipPath(ctx, gs->clip, 0, node);
    if (r && r != VM_NOTHANDLED) return r;
    if (!gs->path || gs->path->count == 0) return 0;
    if (int e = distPaintPending(ctx, k, node)) return e;
    r = devForwardSetPath(ctx, gs->path, 0, node);
    return r == VM_NOTHANDLED ? 0 : r;
}

}  // namespace

int distBeginPicture(VmContext* ctx, DeviceNode* node, VmArray* ops) {
    DistContent* p = contentOf(node);
    if (!p) return E_undefined;
    if (!(ops->h.length & 1)) return E_unmatchedmark;
    if (int e = distBeginContentMarked(ctx, p)) return e;
    if (int e = distWritePendingSave(ctx, p)) return e;
    if (int e = distSyncContent(ctx, p, node, 0)) return e;
    if (int e = distFlushPictureUse(ctx, p)) return e;
    DistContent* k = distNewContent(ctx, p->job, p, DIST_NEWCONTENT_UNKNOWN);
    if (!k) return E_VMerror;
    k->writtenCap = k->writtenJoin = k->writtenDash = -1;
    k->writtenFlatness = k->writtenMiterLimit = k->writtenLineWidth = kDistUnset;
    k->paintMode = 3;
    k->layerNode = node;
    k->passThrough = p->passThrough;
    k->pictureParent = p;
    k->storeGeneration = p->job->storeGeneration;
    for (int slot : {DIST_COLOUR_FILL, DIST_COLOUR_STROKE}) {
        distClearColourValues(ctx, &k->colours[slot]);
        distInitColour(&k->colours[slot]);
    }
    int e = distPushGState(ctx, k, 1);
    // The pairs go into the form's dictionary; _objdef names it.
    if (!e) e = distBeginContent(ctx, k, 0);
    if (!e) e = distApplyObjdef(ctx, k, ops, k->stream);
    if (!e) e = putMissingBox(ctx, k->stream);
    // Without a namespace the picture's name is a document name.
    for (int64_t i = 0; !e && !p->job->scope && i + 1 < ops->h.length; i += 2) {
        const VmValue key = vmLiteral(ops->elems[i]), value = ops->elems[i + 1];
        if (!vmIsName(key) || nameLength(key) != 7 || std::memcmp(nameText(key), "_objdef", 7) != 0) continue;
        if (vmIsType(value, VT_ARRAY) && vmArr(value)->h.length >= 1 && vmIsName(objArrayGet(vmArr(value), 0)))
            e = distRegisterObjectName(ctx, p->job, k->stream, 0, objArrayGet(vmArr(value), 0));
    }
    if (!e) e = distMakeFormRecord(ctx, k, nullptr, nullptr);
    if (!e) {
        node->priv = k;
        e = replayClip(ctx, k, node);
        if (e) {
            node->priv = p;
            if (k->pendingPath) pathRelease(ctx, k->pendingPath);
            if (k->pendingShape) shapeReleaseRef(ctx, k->pendingShape);
            k->pendingPath = nullptr;
            k->pendingShape = nullptr;
            distForgetFormRecord(ctx, p->job, k->formRecord);
            k->formRecord = nullptr;
        }
    }
    if (e) {
        DistState* s = p->job;
        if (k->file && !vmIsCode(k->file)) objRelease(ctx, k->file);
        k->file = 0;
        if (k->formRecord) k->formRecord->object = nullptr;
        if (k->stream) distDeleteObject(ctx, s, k->stream);
        k->stream = nullptr;
        distFreeContent(ctx, k);
        return e;
    }
    node->priv = k;
    return 0;
}

int distEndLevel(VmContext* ctx, DeviceNode* node) {
    DistContent* k = contentOf(node);
    if (!k || !k->pictureParent) return 0;
    DistContent* p = k->pictureParent;
    DistFormRecord* r = k->formRecord;
    // The picture's space is the user space it was begun in.
    float begun[6], t[6];
    const bool placeable = gsMatrixInvert(begun, k->matrix) == 1;
    if (placeable) gsMatrixMultiply(t, begun, p->matrix);
    // The parent takes the node back whatever happens to the level.
    node->priv = p;
    const int e = distFinishFormContent(ctx, k, node);
    if (e) return e;
    if (p->pictureParent && r && r->object && placeable) {
        if (int x = distPutFormResource(ctx, p, r)) return x;
        if (int x = distFlushPictureUse(ctx, p)) return x;
        p->pendingUse = r;
        std::memcpy(p->pendingMatrix, t, sizeof t);
    }
    // The reader's line state in the parent is as the level found it only if nothing changed it.
    p->writtenCap = p->writtenJoin = p->writtenDash = -1;
    p->writtenFlatness = p->writtenMiterLimit = p->writtenLineWidth = kDistUnset;
    return 0;
}

void distDropStaleLevels(VmContext* ctx, DeviceNode* node) {
    bool stale = false;
    for (DistContent* k = contentOf(node); k && k->pictureParent; k = k->pictureParent)
        stale = stale || k->storeGeneration != k->job->storeGeneration;
    if (!stale) return;
    // The document was freed under the levels: their streams and form records are gone, and
    // each level goes without being written.
    for (DistContent* k = contentOf(node); k && k->pictureParent; k = contentOf(node)) {
        node->priv = k->pictureParent;
        k->stream = nullptr;
        k->formRecord = nullptr;
        distFreeLevelContent(ctx, k);
    }
}

void distDropOpenLevels(VmContext* ctx, DeviceNode* node) {
    for (DistContent* k = contentOf(node); k && k->pictureParent; k = contentOf(node)) {
        DistState* s = k->job;
        node->priv = k->pictureParent;
        if (k->file && !vmIsCode(k->file)) objRelease(ctx, k->file);
        k->file = 0;
        if (DistObject* stream = k->stream) {
            k->stream = nullptr;
            if (vmIsType(stream->dataFile, VT_FILE)) distCloseStreamData(ctx, stream);
            distDeleteObject(ctx, s, stream);
        }
        distForgetFormRecord(ctx, s, k->formRecord);
        k->formRecord = nullptr;
        distDropMarkedContent(ctx, k);
        distFreeLevelContent(ctx, k);
    }
}

int distEndAllLevels(VmContext* ctx, DeviceNode* node) {
    int first = 0;
    for (DistContent* k = contentOf(node); k && k->pictureParent; k = contentOf(node)) {
        const int e = distEndLevel(ctx, node);
        if (e && !first) first = e;
    }
    return first;
}

int distShowPicture(VmContext* ctx, DeviceNode* node, VmArray* ops) {
    if (ops->h.length != 2) return E_rangecheck;
    DistContent* c = contentOf(node);
    if (!c) return E_undefined;
    DistFormRecord* r = nullptr;
    if (int e = findPicture(ctx, c, ops->elems[0], &r)) return e;
    // An SP right after the picture's automatic use replaces it.
    if (c->pendingUse == r) c->pendingUse = nullptr;
    if (int e = distBeginContentMarked(ctx, c)) return e;
    if (int e = distPutFormResource(ctx, c, r)) return e;
    if (int e = distSyncContent(ctx, c, node, 0)) return e;
    if (int e = distWritePendingSave(ctx, c)) return e;
    if (int e = distEmitGStateNow(ctx, c, nullptr, 0)) return e;
    GsState* gs = gsCurrent(ctx);
    float t[6];
    if (gs) gsMatrixMultiply(t, gs->sp.dm, c->matrix);
    else gsMatrixIdentity(t);
    return writeUse(ctx, c, r, t);
}
