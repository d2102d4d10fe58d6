// Gstate objects (gstate, currentgstate, setgstate, copy), clip saves
// (clipsave, cliprestore) and initgraphics.
#include <cstring>

#include "gfxprivate.h"
#include "kplplatform.h"
#include "screen.h"

namespace {

// Turns VM_NOTHANDLED into plain success for operators whose device or colour call may decline.
// Errors and VM_PUSHED pass through unchanged.
int okNone(int r) { return r == VM_NOTHANDLED ? 0 : r; }

bool isGlobalObj(const GstateObj* o) { return o->h.attrs & A_GLOBAL; }

// Gives the level a record written now belongs to. Global objects know just two, 0 outside and 1
// inside a global save, while local ones use the context's save level.
int32_t levelFor(VmContext* ctx, bool global) {
    if (global) return ctx->g->innermostGlobalSave ? 1 : 0;
    return ctx->saveLevel;
}

// The record of an object held for writing: 0 unchanged, 10 a new record was
// made (the old one linked behind it), or VMerror.
int copyOnWrite(VmContext* ctx, GstateObj* o) {
    const int32_t level = levelFor(ctx, isGlobalObj(o));
    // A record already made at this level can be overwritten in place. An object made at level 1
    // and written at level 3 gets a new record stamped 3 with the old one behind it; the next
    // write at level 3 finds 3 >= 3 and stops here.
    if (o->level >= level) return 0;
    GsState* fresh = gsNewRecord(ctx);
    if (!fresh) return E_VMerror;
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) {
        gsFreeRecord(ctx, fresh);
        return E_VMerror;
    }
    // An object is listed once, however many records pile up behind it, because
    // gsRestoreGstateObjects walks the whole pile from a single entry.
    bool listed = false;
    for (GstateCow* c = g->cow; c && !listed; c = c->next) listed = c->obj == o;
    if (!listed) {
        auto* c = static_cast<GstateCow*>(memAlloc(ctx, sizeof(GstateCow)));
        if (!c) {
            gsFreeRecord(ctx, fresh);
            return E_VMerror;
        }
        c->obj = o;
        c->next = g->cow;
        g->cow = c;
    }
    // The object is touched last, after the allocations have succeeded, so a VMerror leaves it as
    // it was. saveKind carries the level stamp here, and restore reads it back into o->level when
    // this record surfaces again.
    fresh->saved = o->rec;
    fresh->saveKind = uint32_t(level);
    o->rec = fresh;
    o->level = level;
    return VM_NOTHANDLED;
}

// Copies a state into an object's record (fresh when the record is new).
int copyIntoObject(VmContext* ctx, GsState* src, GstateObj* o, bool fresh) {
    GsState* d = o->rec;
    // The link to older records and the level stamp belong to the object, not to the state being
    // copied, so they are put aside and written back after gsCopy.
    void* saved = d->saved;
    const uint32_t stamp = d->saveKind;
    const int e = gsCopy(ctx, src, d, isGlobalObj(o), fresh, 2, nullptr);
    if (e && e != VM_PUSHED) return e;
    d->saved = saved;
    d->saveKind = stamp;
    d->owner = vmVal(o);
    // A stored state keeps no parameter block. gsSetgstateApply gives the current state a new one
    // when the object is set.
    gsReleaseParamBlock(ctx, d->params);
    d->params = nullptr;
    return 0;
}

GstateObj* gstateOf(VmValue v) { return vmIsType(v, VT_GSTATE) ? reinterpret_cast<GstateObj*>(vmObj(v)) : nullptr; }

void unlistCow(VmContext* ctx, GstateObj* o) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g ? ctx->g->graphics : nullptr);
    if (!g) return;
    // Walking the links rather than the nodes makes removing the head the same as removing a later
    // entry. The first match ends the search, as copyOnWrite lists an object once.
    for (GstateCow** p = &g->cow; *p; p = &(*p)->next) {
        if ((*p)->obj == o) {
            GstateCow* c = *p;
            *p = c->next;
            memFree(ctx, c);
            return;
        }
    }
}

void listLive(VmContext* ctx, GstateObj* o) {
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return;
    // New objects go in at the head. The links hold no reference to the object, so it has to be
    // unlisted before its memory goes.
    o->livePrev = nullptr;
    o->liveNext = g->live;
    if (g->live) g->live->livePrev = o;
    g->live = o;
}

// An object already off the list has null links and is not the head, so a second call changes
// nothing. gstateObjDestroy needs this for objects that gsReleaseObjectDevices has already taken
// off.
void unlistLive(VmContext* ctx, GstateObj* o) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g ? ctx->g->graphics : nullptr);
    if (!g) return;
    if (o->livePrev) o->livePrev->liveNext = o->liveNext;
    else if (g->live == o) g->live = o->liveNext;
    if (o->liveNext) o->liveNext->livePrev = o->livePrev;
    o->liveNext = o->livePrev = nullptr;
}

}  // namespace

void gsReleaseObjectDevices(VmContext* ctx) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g ? ctx->g->graphics : nullptr);
    if (!g) return;
    // Taken off the list first: a device's close may run PostScript that frees objects.
    while (GstateObj* o = g->live) {
        unlistLive(ctx, o);
        // Older records kept for a restore can hold device chains too, so the whole pile is walked
        // and not just the newest record.
        for (GsState* s = o->rec; s; s = static_cast<GsState*>(s->saved)) {
            DeviceNode* n = s->chain;
            // Cleared before the release, so code run by a device's close does not find the chain
            // still hanging on this record.
            s->chain = nullptr;
            devRelease(ctx, n);
        }
    }
}

// Both lists hold bare pointers, so the object leaves them before it is freed; otherwise a later
// restore or device release would follow a dead pointer. The older records go together with the
// current one.
void gstateObjDestroy(VmContext* ctx, VmObject* obj) {
    auto* o = reinterpret_cast<GstateObj*>(obj);
    unlistCow(ctx, o);
    unlistLive(ctx, o);
    gsDestroyChain(ctx, o->rec, isGlobalObj(o));
    o->rec = nullptr;
    memFree(ctx, o);
}

void gsRestoreGstateObjects(VmContext* ctx, int level) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g->graphics);
    if (!g) return;
    for (GstateCow** p = &g->cow; *p;) {
        GstateObj* o = (*p)->obj;
        // Global objects are stamped 0 or 1, so a restore to local level 3 gives them the limit 1
        // and leaves them alone. Their records are undone just when level 0 is restored.
        const int limit = isGlobalObj(o) ? (level == 0 ? 0 : 1) : level;
        // Drops records newer than the limit. With records stamped 4, 2 and 0 and a restore to 2,
        // the one stamped 4 goes, then 2 > 2 fails and the loop ends with the object back at level
        // 2.
        while (o->level > limit && o->rec->saved) {
            GsState* older = static_cast<GsState*>(o->rec->saved);
            gsReleaseRefs(ctx, o->rec);
            gsFreeRecord(ctx, o->rec);
            o->rec = older;
            o->level = int32_t(older->saveKind);
        }
        // With no older record left there is nothing to roll back, so the entry goes. p stays
        // where it is then, because *p already names the following entry.
        if (!o->rec->saved) {
            GstateCow* c = *p;
            *p = c->next;
            memFree(ctx, c);
        } else {
            p = &(*p)->next;
        }
    }
}

int opGstate(VmContext* ctx, VmOperator*) {
    // Room on the stack is made first, so the push at the end cannot fail once the object is
    // built.
    if (ctx->top >= ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    const bool global = ctx->allocMode != 0;
    GsState* rec = gsNewRecord(ctx);
    auto* o = static_cast<GstateObj*>(memAllocZero(ctx, sizeof(GstateObj)));
    if (!rec || !o) {
        gsFreeRecord(ctx, rec);
        memFree(ctx, o);
        return E_VMerror;
    }
    o->h.refs = 1;
    o->h.type = VT_GSTATE;
    o->h.attrs = (global ? uint32_t(A_GLOBAL) : 0u) | A_READ | A_WRITE;
    // The creation level is recorded, so writes at the same level go into this record and a write
    // inside a deeper save makes a new one.
    o->level = levelFor(ctx, global);
    GsState* cur = gsCurrent(ctx);
    if (int e = gsCopy(ctx, cur, rec, global ? 1 : 0, 1, 2, nullptr)) {
        gsFreeRecord(ctx, rec);
        memFree(ctx, o);
        return e;
    }
    o->rec = rec;
    // The path that gsCopy placed in the record is exchanged for a separate copy, so that path
    // construction after gstate does not reach into the object.
    PathObj* copy = pathCopy(ctx, rec->path, 0);
    if (!copy) {
        // From here on the record holds references taken by gsCopy, so they are released before it
        // is freed.
        gsReleaseRefs(ctx, rec);
        gsFreeRecord(ctx, rec);
        memFree(ctx, o);
        return E_VMerror;
    }
    pathRelease(ctx, rec->path);
    rec->path = copy;
    rec->serial = gsNextSerial();
    rec->saved = nullptr;
    rec->saveKind = uint32_t(o->level);
    rec->owner = vmVal(o);
    gsReleaseParamBlock(ctx, rec->params);
    rec->params = nullptr;
    // Listed only once it is complete, so the failure exits above have nothing to unlist.
    listLive(ctx, o);
    *++ctx->top = vmVal(o);
    return 0;
}

int opCurrentgstate(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    GstateObj* o = gstateOf(vmArg(ctx, 0));
    if (!o) return E_typecheck;
    if (!(o->h.attrs & A_WRITE)) return E_invalidaccess;
    const int cow = copyOnWrite(ctx, o);
    // VM_NOTHANDLED is not a refusal here: it says a new record was made, which copyIntoObject
    // must know as its fresh flag. The operand stays on the stack as the operator's result.
    if (cow != 0 && cow != VM_NOTHANDLED) return cow;
    return copyIntoObject(ctx, gsCurrent(ctx), o, cow == VM_NOTHANDLED);
}

int gsCopyObject(VmContext* ctx) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    GstateObj* a = gstateOf(vmArg(ctx, 1));
    GstateObj* b = gstateOf(vmArg(ctx, 0));
    if (!a || !b) return E_typecheck;
    if (!(b->h.attrs & A_WRITE) || !(a->h.attrs & A_READ)) return E_invalidaccess;
    // Copying an object onto itself changes nothing. Dropping the upper operand leaves the same
    // object as the result.
    if (a == b) {
        vmPop(ctx, 1);
        return 0;
    }
    const int cow = copyOnWrite(ctx, b);
    if (cow != 0 && cow != VM_NOTHANDLED) return cow;
    if (int e = copyIntoObject(ctx, a->rec, b, cow == VM_NOTHANDLED)) return e;
    // The destination moves down into the source's slot. Its reference moves with it, so the top
    // is lowered without a release and just the source is released.
    const VmValue bv = vmArg(ctx, 0);
    ctx->top--;
    objRelease(ctx, vmArg(ctx, 0));
    vmArg(ctx, 0) = bv;
    return 0;
}

int gsSetgstateApply(VmContext* ctx, DeviceNode*, VmValue object) {
    GstateObj* o = gstateOf(object);
    if (!o) return E_typecheck;
    GsState* cur = gsCurrent(ctx);
    // Compared before gsCopy, which overwrites the current state and with it the old resolution.
    const bool otherResolution =
        o->rec->pd && cur->pd && (o->rec->pd->xres != cur->pd->xres || o->rec->pd->yres != cur->pd->yres);
    int r = gsCopy(ctx, o->rec, cur, 0, 0, 2, cur->chain);
    if (r && r != VM_PUSHED && r != VM_NOTHANDLED) return r;
    // The stored state brings no parameter block and the old tables were derived from the replaced
    // parameters, so an empty block is installed. The serial in sp must follow it, as
    // gsDiffStrokeParams compares that number.
    ParamBlock* pb = gsNewParamBlock(ctx, 0);
    if (!pb) return E_VMerror;
    gsReleaseParamBlock(ctx, cur->params);
    cur->params = pb;
    cur->sp.paramSerial = pb->serial;
    if (otherResolution) {
        // The state's halftone takes screens made for the device it brings.
        const int b = htBuildScreens(ctx, nullptr);
        if (b && b != VM_PUSHED) return b;
        // Work pushed by either step must be reported, so a pushed screen build overrides a plain
        // 0 from gsCopy.
        if (b == VM_PUSHED) r = VM_PUSHED;
    }
    return r == VM_NOTHANDLED ? 0 : r;
}

namespace {

// Finishes a setgstate after the device switch. It drops the reference gsSetgstateStep took on the
// object, whether or not the state could be applied.
int setgstateSwitched(VmContext* ctx, DeviceNode* node, VmValue object) {
    const int r = gsSetgstateApply(ctx, node, object);
    objRelease(ctx, object);
    return r;
}

}  // namespace

int gsSetgstateStep(VmContext* ctx) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    GstateObj* o = gstateOf(v);
    if (!o) return E_typecheck;
    GsState* cur = gsCurrent(ctx);
    // Leaving a page device, for no page device or for another one, goes through the device
    // switch, which calls back into setgstateSwitched. Otherwise the state is applied directly.
    if ((cur->devFlags & DEV_PAGE) && (!(o->rec->devFlags & DEV_PAGE) || o->rec->pageDevice != cur->pageDevice) &&
        gsDeviceSwitch) {
        // The pop gives up the stack's reference, so another is taken first to keep the object
        // alive until the switch has used it.
        objAddRef(v);
        vmPop(ctx, 1);
        return gsDeviceSwitch(ctx, o->rec, setgstateSwitched, v);
    }
    const int r = gsSetgstateApply(ctx, nullptr, v);
    // On an error the operand is still on the stack, since the pop comes after this test.
    if (r && r != VM_PUSHED) return r;
    vmPop(ctx, 1);
    return r;
}

int opSetgstate(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (gs->devFlags & DEV_UNCOLOURED) return E_undefined;
    // Devices that want save notices get the operator as a deferred step; the direct call below
    // runs the same function.
    if (gs->devFlags & DEV_SAVE_NOTICES) return gsPushDeferred(ctx, SN_setgstate, 9, gsSetgstateStep);
    return okNone(gsSetgstateStep(ctx));
}

// --- Clip saves -----------------------------------------------------------------------------

int clipSave(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    auto* e = static_cast<GsClipEntry*>(memAlloc(ctx, sizeof(GsClipEntry)));
    if (!e) return E_VMerror;
    // The serial is stored negated and negated back on restore, so 57 is kept as -57.
    e->serial = -gs->serial;
    // Clip entries share the saved chain with gsave records, so code walking that chain has to ask
    // gsIsClipEntry before casting.
    e->saved = gs->saved;
    e->nesting = gs->nesting;
    e->clip = gs->clip;
    pathRetain(e->clip);
    gs->serial = gsNextSerial();
    gs->saved = e;
    gs->nesting += 1;
    return 0;
}

int opClipsave(VmContext* ctx, VmOperator*) { return clipSave(ctx); }

int clipRestore(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (gs->saved && gsIsClipEntry(gs->saved)) {
        auto* e = static_cast<GsClipEntry*>(gs->saved);
        PathObj* old = gs->clip;
        // The entry's reference to its clip moves into the state, so there is no retain here and
        // just the entry's memory is freed.
        gs->clip = e->clip;
        gs->serial = -e->serial;
        gs->nesting = e->nesting;
        gs->saved = e->saved;
        memFree(ctx, e);
        // The pointers are compared before the release, which may free the old path. The result 1
        // tells the caller that the clip changed and the devices must hear of it.
        const bool same = old == gs->clip;
        pathRelease(ctx, old);
        return same ? 0 : 1;
    }
    // Without a clip save on top of the chain, the clip goes back to the one the gsave level began
    // with.
    if (gs->clip == gs->gsaveClip) return 0;
    gs->serial = gsNextSerial();
    // clipSave counts in the low 16 bits of nesting. Clearing them turns 0x00020003 into
    // 0x00020000 and keeps the upper half.
    gs->nesting &= 0xFFFF0000u;
    PathObj* old = gs->clip;
    gs->clip = gs->gsaveClip;
    pathRetain(gs->clip);
    pathRelease(ctx, old);
    return 1;
}

// Does the work of cliprestore for a caller that holds a device node: a changed clip is forwarded
// with that node instead of being applied through devApplyClip.
int clipRestoreFrom(VmContext* ctx, DeviceNode* node) {
    if (!clipRestore(ctx)) return 0;
    const int r = devForwardClip(ctx, 1, node);
    return r == VM_NOTHANDLED ? 0 : r;
}

int clipRestoreGsaveClip(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    // Every clip save of the level goes, also those that left the clip as it
    // was: one left behind would be taken by a later cliprestore.
    bool popped = false;
    while (gs->saved && gsIsClipEntry(gs->saved)) {
        auto* e = static_cast<GsClipEntry*>(gs->saved);
        // The loop runs from the newest entry to the oldest, so serial and nesting end up as they
        // were before the level's first clip save. The clips held by the entries are not
        // installed, so each one is released.
        gs->serial = -e->serial;
        gs->nesting = e->nesting;
        gs->saved = e->saved;
        pathRelease(ctx, e->clip);
        memFree(ctx, e);
        popped = true;
    }
    if (gs->clip == gs->gsaveClip) return 0;
    // After a pop, serial and nesting already come from the oldest entry. Without one, the clip
    // changed with no clip save and they are set here.
    if (!popped) {
        gs->serial = gsNextSerial();
        gs->nesting &= 0xFFFF0000u;
    }
    PathObj* old = gs->clip;
    gs->clip = gs->gsaveClip;
    pathRetain(gs->clip);
    pathRelease(ctx, old);
    return 1;
}

int opCliprestore(VmContext* ctx, VmOperator*) {
    // The devices are told just when the clip differs; a cliprestore that brings back the same
    // path costs them nothing.
    if (!clipRestore(ctx)) return 0;
    return okNone(devApplyClip(ctx, 1));
}

// --- initgraphics --------------------------------------------------------------------------

int opInitgraphics(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (int e = gsNewPath(ctx)) return e;
    float m[6];
    gsDefaultMatrix(ctx, m);
    gsSetUserMatrix(ctx, gs, m);
    extern int gsInitClip(VmContext * ctx);
    if (int e = gsInitClip(ctx)) return e;
    // Clearing both fields selects cap 0 and join 0.
    gs->sp.paintFlags &= ~(PF_CAPMASK | PF_JOINMASK);
    // Half the width is stored, so this is a line width of 1.
    gs->sp.halfWidth = 0.5f;
    gs->sp.miterLimit = 10;
    // Computed after matrix, width, cap, join and miter limit have been reset, because the padding
    // depends on all of them.
    gsStrokePadding(ctx, gs);
    gsReleaseDash(ctx, gs->dash);
    gs->dash = nullptr;
    gs->sp.dashSerial = 0;
    // The overprint settings survive initgraphics, so they are handed on for the new colour.
    return okNone(colourSetDeviceGray(ctx, &gs->colour, (gs->sp.paintFlags & PF_OVERPRINT) != 0,
                                      (gs->sp.paintFlags & PF_OPMODE) != 0));
}
