// Installing and removing devices: push, pop, set base, insert at a node,
// remove a node's device, release and destroy nodes, neutralise the top
// device, operator interception, capture devices and the pattern device.
#include <cstring>

#include "devprivate.h"
#include "kplplatform.h"

namespace {

struct OverridePair {
    VmValue name;
    VmValue value;
};
struct OverrideRecord {
    int32_t count;
    int32_t applied;
    OverridePair pairs[1];
};

const char* const kConverterNames[] = {"@frontcie2base", "@cie2base",     "@frontcie2xyz", "@cie2xyz",
                                       "@frontind2base", "@ind2base",     "@frontdn2base", "@dn2base",
                                       "@frontsep2base", "@sep2base",     "@reducecolourto8", "@csd2base"};

bool isConverterName(const char* n) {
    for (const char* c : kConverterNames)
        if (std::strcmp(c, n) == 0) return true;
    return false;
}

uint32_t newNodeFlags(const DeviceDescriptor* d, uint32_t chainFlags, uint32_t oldHeadFlags) {
    uint32_t f;
    if (d->flags & DEV_BASE) {
        f = d->flags;
        if (d->flags & (DEV_GLYPHPATHS | DEV_GLYPHCACHE | DEV_NULL)) f |= chainFlags & (DEV_HIGHLEVEL | DEV_IMAGEMERGE);
        f |= oldHeadFlags & DEV_KEEP_FROM_OLD_HEAD;
    } else {
        f = d->flags | (chainFlags & kDevInheritMask);
    }
    return (f & ~DEV_DEPTH_AWARE) | (d->flags & DEV_DEPTH_AWARE);
}

DeviceNode* newNode(VmContext* ctx, const DeviceDescriptor* d) {
    auto* n = static_cast<DeviceNode*>(memAllocZero(ctx, sizeof(DeviceNode)));
    if (!n) return nullptr;
    n->desc = devCopyDescriptor(ctx, d);
    if (!n->desc) {
        memFree(ctx, n);
        return nullptr;
    }
    n->refs = 1;
    return n;
}

void releasePrivate(VmContext* ctx, DeviceNode* n) {
    if (n->priv) {
        if (n->flags & DEV_OBJECT_DATA) {
            const VmValue v = vmVal(n->priv);
            if (vmIsHeap(v)) objRelease(ctx, v);
        } else {
            memFree(ctx, n->priv);
        }
    }
    n->priv = nullptr;
}

int callOpen(VmContext* ctx, DeviceNode* n) {
    if (!n->desc->open) return 0;
    GsState* gs = gsCurrent(ctx);
    const uint32_t pending = gs->pendingClip;
    gs->pendingClip = 0;
    const int r = n->desc->open(ctx, n);
    gs->pendingClip = pending;
    return r == VM_NOTHANDLED ? 0 : r;
}

int restoreOverrides(VmContext* ctx, OverrideRecord* o) {
    int first = 0;
    if (!o->applied) return 0;
    VmDict* sd = ctx->g->systemdict;
    for (int i = 0; i < o->count; ++i) {
        OverridePair& p = o->pairs[i];
        const VmValue current = dictGet(ctx, sd, p.name);
        if (current != VM_EMPTY) objAddRef(current);
        int e = 0;
        if (p.value == VM_EMPTY)
            e = dictUndef(ctx, sd, p.name);
        else
            e = dictPut(ctx, sd, p.name, p.value);
        if (e) {
            objRelease(ctx, current);
            if (!first) first = e;
            break;
        }
        // The dictionary took the reference the record held.
        p.value = current;
    }
    o->applied = 0;
    return first;
}

void freeOverrides(VmContext* ctx, OverrideRecord* o) {
    for (int i = 0; i < o->count; ++i) objRelease(ctx, o->pairs[i].value);
    memFree(ctx, o);
}

}  // namespace

void devShareChainWithSaved(VmContext* ctx, uint8_t processModel, PageDeviceRecord* pd) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return;
    for (void* p = gs->saved; p;) {
        if (gsIsClipEntry(p)) {
            p = static_cast<GsClipEntry*>(p)->saved;
            continue;
        }
        auto* s = static_cast<GsState*>(p);
        DeviceNode* old = s->chain;
        s->chain = gs->chain;
        devRetain(s->chain);
        s->devFlags = gs->devFlags;
        if (processModel) s->processModel = processModel;
        if (pd) s->pd = pd;
        devRelease(ctx, old);
        p = s->saved;
    }
}

void devRetain(DeviceNode* n) {
    if (n) kplAtomicIncrement(&n->refs);
}

int devDestroyNode(VmContext* ctx, DeviceNode* n) {
    int first = 0;
    // Iterative: each destroyed node releases the one below it.
    while (n) {
        if (n->desc && n->desc->close) {
            const int r = n->desc->close(ctx, n);
            if (r && r != VM_NOTHANDLED && !first) first = r;
        }
        if (n->overrides) {
            auto* o = static_cast<OverrideRecord*>(n->overrides);
            const int r = restoreOverrides(ctx, o);
            if (r && !first) first = r;
            freeOverrides(ctx, o);
            n->overrides = nullptr;
        }
        releasePrivate(ctx, n);
        memFree(ctx, n->desc);
        DeviceNode* next = n->next;
        memFree(ctx, n);
        n = next && kplAtomicDecrement(&next->refs) == 0 ? next : nullptr;
    }
    return first;
}

int devRelease(VmContext* ctx, DeviceNode* n) {
    if (!n) return 0;
    if (kplAtomicDecrement(&n->refs) != 0) return 0;
    return devDestroyNode(ctx, n);
}

int devPop(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    DeviceNode* head = gs->chain;
    if (!head) return 0;
    DeviceNode* next = head->next;
    devRetain(next);
    gs->chain = next;
    gs->devFlags = next ? next->flags : 0;
    return devRelease(ctx, head);
}

int devSetBase(VmContext* ctx, const DeviceDescriptor* d) {
    if (!(d->flags & DEV_BASE)) return E_rangecheck;
    GsState* gs = gsCurrent(ctx);
    while (gs->chain)
        if (int e = devPop(ctx)) return e;
    DeviceNode* n = newNode(ctx, d);
    if (!n) return E_VMerror;
    n->flags = d->flags;
    gs->chain = n;
    gs->devFlags = n->flags;
    const int r = callOpen(ctx, n);
    gs->devFlags = n->flags;
    return r;
}

int devPush(VmContext* ctx, const DeviceDescriptor* d) {
    GsState* gs = gsCurrent(ctx);
    if (!gs->chain) return devSetBase(ctx, d);
    DeviceNode* head = gs->chain;
    head->flags = gs->devFlags;
    DeviceNode* n = newNode(ctx, d);
    if (!n) return E_VMerror;
    n->flags = newNodeFlags(d, gs->devFlags, head->flags);
    if (const int r = callOpen(ctx, n)) {
        releasePrivate(ctx, n);
        memFree(ctx, n->desc);
        memFree(ctx, n);
        return r;
    }
    // An open may push a device of its own: it then lies below the new node.
    n->next = gs->chain;
    gs->chain = n;
    gs->devFlags = n->flags;
    return 0;
}

int devInsertAt(VmContext* ctx, const DeviceDescriptor* d, DeviceNode* x) {
    auto* y = static_cast<DeviceNode*>(memAlloc(ctx, sizeof(DeviceNode)));
    if (!y) return E_VMerror;
    DeviceDescriptor* copy = devCopyDescriptor(ctx, d);
    if (!copy) {
        memFree(ctx, y);
        return E_VMerror;
    }
    *y = *x;
    y->refs = 1;
    y->imageSequence = 0;
    y->pendingImages = nullptr;
    x->next = y;
    x->desc = copy;
    x->priv = nullptr;
    x->overrides = nullptr;
    x->flags = (((y->flags & kDevInheritMask) | d->flags) & ~DEV_DEPTH_AWARE) | (d->flags & DEV_DEPTH_AWARE);
    x->converterMark = isConverterName(copy->name) ? 1u : 0u;
    GsState* gs = gsCurrent(ctx);
    const int r = callOpen(ctx, x);
    if (gs->chain == x) gs->devFlags = x->flags;
    return r;
}

void devRemoveNode(VmContext* ctx, DeviceNode* x) {
    DeviceNode* y = x->next;
    if (!y) return;
    // A node below that has other holders (saved states, a replay) cannot move
    // up into this one: they would keep a freed node. This node then becomes a
    // pass-through in front of it, keeping its reference to it.
    const bool shared = y->refs > 1;
    DeviceDescriptor* pass = shared ? devCopyDescriptor(ctx, &kDevNullFilter) : nullptr;
    if (x->desc && x->desc->close) x->desc->close(ctx, x);
    releasePrivate(ctx, x);
    if (x->overrides) {
        auto* o = static_cast<OverrideRecord*>(x->overrides);
        restoreOverrides(ctx, o);
        freeOverrides(ctx, o);
        x->overrides = nullptr;
    }
    const uint32_t removedFlags = x->flags;
    if (shared) {
        if (pass) {
            memFree(ctx, x->desc);
            x->desc = pass;
        } else if (x->desc) {
            // No memory for a fresh copy: the old one is emptied in place.
            *x->desc = kDevNullFilter;
        }
        if (x->desc) {
            // Deep samples pass through as far as the device below takes them.
            const uint32_t deep = y->desc ? y->desc->flags & DEV_DEPTH_AWARE : 0u;
            x->desc->flags = (x->desc->flags & ~uint32_t(DEV_DEPTH_AWARE)) | deep;
        }
        x->flags = y->flags & ~uint32_t(DEV_BASE | DEV_PATTERNS | DEV_OBJECT_DATA | DEV_IMAGE_SINK);
        x->converterMark = 0;
    } else {
        const int32_t refs = x->refs;
        memFree(ctx, x->desc);
        *x = *y;
        x->refs = refs;
        memFree(ctx, y);
    }
    GsState* gs = gsCurrent(ctx);
    if (gs->chain == x) gs->devFlags = x->flags;
    // The node now holds the device that was below, or passes on to it:
    // states saved while the removed device was at their head take its flags,
    // or a restore would give them back, and a device pushed then would write
    // them into this node.
    for (void* p = gs->saved; p;) {
        if (gsIsClipEntry(p)) {
            p = static_cast<GsClipEntry*>(p)->saved;
            continue;
        }
        auto* s = static_cast<GsState*>(p);
        if (s->chain == x && (s->devFlags & ~uint32_t(DEV_PATTERN_REMOVED)) == (removedFlags & ~uint32_t(DEV_PATTERN_REMOVED)))
            s->devFlags = x->flags | (s->devFlags & DEV_PATTERN_REMOVED);
        p = s->saved;
    }
}

void devNeutraliseTop(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    DeviceNode* head = gs->chain;
    if (!head) return;
    DeviceDescriptor* copy = devCopyDescriptor(ctx, &kDevNullFilter);
    if (!copy) return;
    memFree(ctx, head->desc);
    head->desc = copy;
    head->priv = nullptr;
    const uint32_t below = head->next ? head->next->flags : 0;
    head->flags = (below & ~uint32_t(0x9030)) | DEV_NEUTRALISED;
    gs->devFlags = head->flags;
    for (void* p = gs->saved; p;) {
        if (gsIsClipEntry(p)) {
            p = static_cast<GsClipEntry*>(p)->saved;
            continue;
        }
        auto* s = static_cast<GsState*>(p);
        if (s->chain != head) break;
        s->devFlags = head->flags;
        p = s->saved;
    }
}

int devMakeHeadNullFilter(VmContext* ctx) {
    devNeutraliseTop(ctx);
    return 0;
}

namespace {

int devInterceptedOperator(VmContext* ctx, VmOperator* op) {
    VmValue name = op->name;
    const int r = devControl(ctx, 12, &name, sizeof name);
    if (r == 0) return E_undefined;
    if (r == VM_NOTHANDLED) return 0;
    return r;
}

}  // namespace

int devInterceptOperators(VmContext* ctx, const char* const* names) {
    GsState* gs = gsCurrent(ctx);
    DeviceNode* head = gs->chain;
    if (!head) return E_undefined;
    if (head->overrides) return E_limitcheck;
    int n = 0;
    while (names[n] && *names[n]) ++n;
    auto* o = static_cast<OverrideRecord*>(memAllocZero(ctx, sizeof(OverrideRecord) + size_t(n) * sizeof(OverridePair)));
    if (!o) return E_VMerror;
    o->count = n;
    for (int i = 0; i < n; ++i) {
        const VmValue nm = nameFromCString(ctx, names[i]);
        if (vmIsCode(nm)) {
            freeOverrides(ctx, o);
            return int(nm);
        }
        auto* op = static_cast<VmOperator*>(vmAllocBlock(ctx, sizeof(VmOperator), 8));
        if (!op) {
            freeOverrides(ctx, o);
            return E_VMerror;
        }
        op->h = VmObject{1, A_XOPER | A_GLOBAL | A_READ | A_EXEC, VT_OPERATOR, 0, 0, 0};
        op->proc = devInterceptedOperator;
        op->name = vmLiteral(nm);
        op->arg = VM_NULL;
        o->pairs[i].name = vmLiteral(nm);
        o->pairs[i].value = vmVal(op);
    }
    VmDict* sd = ctx->g->systemdict;
    for (int i = 0; i < n; ++i) {
        OverridePair& p = o->pairs[i];
        const VmValue old = dictGet(ctx, sd, p.name);
        if (old != VM_EMPTY) objAddRef(old);
        if (int e = dictPut(ctx, sd, p.name, p.value)) {
            objRelease(ctx, old);
            // Put back the ones already replaced.
            for (int k = i; k < n; ++k) objRelease(ctx, o->pairs[k].value);
            o->count = i;
            o->applied = 1;
            restoreOverrides(ctx, o);
            freeOverrides(ctx, o);
            return e;
        }
        // The dictionary took the record's reference to the new operator.
        p.value = old;
    }
    o->applied = 1;
    head->overrides = o;
    head->flags |= DEV_INTERCEPTS;
    gs->devFlags |= DEV_INTERCEPTS;
    return 0;
}

int devBeginCapture(VmContext* ctx, const char* name, PathObj* clip, int uncoloured, const float* matrix) {
    return devPushNamedDevice(ctx, name, clip, uncoloured, matrix);
}

int devPushNamedDevice(VmContext* ctx, const char* name, PathObj* clip, int uncoloured, const float* matrix) {
    if (int e = gsSave(ctx)) {
        if (e != VM_NOTHANDLED) {
            // The clip is taken over on every path.
            if (clip) pathRelease(ctx, clip);
            return e;
        }
    }
    GsState* gs = gsCurrent(ctx);
    auto fail = [&](int e) {
        gsRestore(ctx);
        return e;
    };
    objRelease(ctx, gs->font);
    gs->font = VM_NULL;
    gsSetDeviceMatrix(ctx, matrix);
    if (int e = gsNewPath(ctx)) return fail(e);
    if (clip) {
        PathObj* old = gs->clip;
        gs->clip = clip;
        pathRelease(ctx, old);
    }
    const uint32_t rasterBit = gs->devFlags & DEV_RASTER;
    if (int e = devPush(ctx, devFindDescriptor(ctx, name))) return fail(e);
    uint32_t add = rasterBit | (uncoloured ? uint32_t(DEV_UNCOLOURED) : 0u);
    gs->devFlags = (gs->devFlags | add) & ~DEV_CLIP_TEST;
    gs->chain->flags = (gs->chain->flags | add) & ~DEV_CLIP_TEST;
    if (std::strncmp(name, "@patterndisplaylist", 19) == 0) {
        const int r = devControl(ctx, 0x10008, nullptr, 0);
        if (r && r != VM_NOTHANDLED) return fail(r);
    }
    if (clip) {
        const VmValue s = shapeFromPath(ctx, gs->clip, (gs->stateFlags & SF_EOCLIP) ? 1 : 0, nullptr);
        if (vmIsCode(s)) return fail(int(s));
        shapeReleaseRef(ctx, shapeOf(s));
        PathObj* c = gs->clip;
        const int r = devControl(ctx, 0x10005, &c, sizeof c);
        if (r && r != VM_NOTHANDLED) return fail(r);
    }
    const int e = gsSave(ctx);
    if (e && e != VM_NOTHANDLED) return fail(e);
    if (gs->saved && !gsIsClipEntry(gs->saved)) static_cast<GsState*>(gs->saved)->saveKind = GSK_DEVICE;
    return 0;
}

int devSetPatternDevice(VmContext* ctx, VmValue pattern, int argument, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    if (pattern != VM_NULL && pattern != 0) {
        DeviceNode* target = nullptr;
        bool install = false;
        for (DeviceNode* n = gs->chain; n; n = n->next) {
            if ((n->flags & DEV_PATTERNS)) {
                target = n;
                break;
            }
            if (n->flags & DEV_DISPLAY_LIST) {
                int32_t reply = 0;
                const int r = devForwardControl(ctx, 0x10009, &reply, sizeof reply, n);
                if (r && r != VM_NOTHANDLED) return r;
                if (reply) {
                    install = true;
                    break;
                }
            }
            if ((n->flags & DEV_BASE) && !(n->flags & DEV_GLYPHCACHE) && !n->next) {
                install = true;
                break;
            }
        }
        if (install || !target) {
            DeviceNode* at = node ? node : gs->chain;
            // Whatever holds the name goes in (a host's registration, or the
            // image merger's companion while images are merged).
            const DeviceDescriptor* patterns = devFindDescriptor(ctx, "@pattern");
            if (patterns == &kDevBad) {
                // No pattern device here: the chain takes the pattern as its colour.
                VmValue p = pattern;
                const int r = devForwardControl(ctx, 0x10301, &p, sizeof p, at);
                return r == VM_NOTHANDLED ? 0 : r;
            }
            if (int e = devInsertAt(ctx, patterns, at)) return e;
            target = at;
        }
        int32_t arg = argument;
        int r = devForwardControl(ctx, 0x10302, &arg, sizeof arg, target);
        if (r && r != VM_NOTHANDLED) return r;
        VmValue p = pattern;
        r = devForwardControl(ctx, 0x10301, &p, sizeof p, target);
        return r == VM_NOTHANDLED ? 0 : r;
    }
    for (DeviceNode* n = gs->chain; n && n->next; n = n->next) {
        if ((n->flags & DEV_BASE) && !(n->flags & DEV_PATTERNS)) return 0;
        if (!(n->flags & DEV_PATTERNS)) continue;
        const bool wasHead = n == gs->chain;
        devRemoveNode(ctx, n);
        if (wasHead) {
            gs->devFlags = gs->chain->flags;
            if (gs->saved && !gsIsClipEntry(gs->saved) && static_cast<GsState*>(gs->saved)->chain == gs->chain)
                gs->devFlags |= DEV_PATTERN_REMOVED;
        }
        return 0;
    }
    return 0;
}
