// The graphics state record, its save chain, the copy and restore protocol
// with the notifications to the device chain, state serials, the initial
// state, and gsave, grestore and grestoreall.
#include <cstring>

#include "blend.h"
#include "gfxprivate.h"
#include "kplplatform.h"
#include "screen.h"

// While this hook is null, the restore functions apply the saved state directly. When it is set,
// they hand it the entry to return to and a continuation, restoreStep or unwindStep, which
// finishes the restore through gsApplySaved.
int (*gsDeviceSwitch)(VmContext* ctx, GsState* target, int (*cont)(VmContext*, DeviceNode*, VmValue), VmValue object) =
    nullptr;

namespace {

// Separate counters for state records, parameter blocks and dash blocks, so a serial can be
// compared only within its own kind.
int32_t gSerialA = 0;
int32_t gSerialB = 0;
int32_t gSerialC = 0;

// VM_NOTHANDLED from a device means that nothing had to be done, so it becomes success. VM_PUSHED
// and errors pass through.
int okNone(int r) { return r == VM_NOTHANDLED ? 0 : r; }

void retainValue(VmValue v) { objAddRef(v); }

void retainDash(DashBlock* d) {
    if (d) kplAtomicIncrement(&d->refs);
}

void retainWhites(TransferWhites* w) {
    if (w) kplAtomicIncrement(&w->refs);
}

void retainParams(ParamBlock* b) {
    if (b) kplAtomicIncrement(&b->refs);
}

// Takes a reference on every reference field (the colour record's DeviceN
// block is the caller's: it is copied, not shared).
void takeRefs(GsState* s) {
    // Runs right after a record was copied byte by byte and turns the copied pointers into counted
    // ones. The fields must match those gsReleaseRefs lets go: one missing here is released too
    // often, one missing there leaks. owner and pd are copied without a count.
    pathRetain(s->path);
    pathRetain(s->clip);
    pathRetain(s->gsaveClip);
    retainDash(s->dash);
    retainValue(s->font);
    retainValue(s->sp.fontInstance);
    for (VmValue v : s->transfer) retainValue(v);
    retainValue(s->blackGen);
    retainValue(s->ucr);
    retainValue(s->htDict);
    retainValue(s->halftone);
    retainValue(s->colour.space);
    retainValue(s->colour.pattern);
    retainWhites(s->whites);
    retainValue(s->colourRendering);
    if (s->chain) devRetain(s->chain);
    retainValue(s->pageDevice);
    retainParams(s->params);
}

// A path does not count as local whatever its attributes, nor does a value that is not on the
// heap.
bool isLocalObject(VmValue v) { return vmIsHeap(v) && !(vmObj(v)->attrs & A_GLOBAL) && vmObj(v)->type != VT_PATH; }

// Keeps a copy that must not depend on local VM from being made: the first local object found ends
// gsCopy with invalidaccess, before the destination is touched.
int globalCheck(GsState* s) {
    if (isLocalObject(s->font) || isLocalObject(s->sp.fontInstance)) return E_invalidaccess;
    for (VmValue v : s->transfer)
        if (isLocalObject(v)) return E_invalidaccess;
    if (isLocalObject(s->blackGen) || isLocalObject(s->ucr) || isLocalObject(s->colourRendering) ||
        isLocalObject(s->htDict) || isLocalObject(s->colour.space) || isLocalObject(s->colour.pattern))
        return E_invalidaccess;
    // With this flag priv is an object pointer, so it falls under the same rule as the fields
    // above.
    if ((s->devFlags & DEV_OBJECT_DATA) && s->chain && s->chain->priv &&
        isLocalObject(VmValue(uintptr_t(s->chain->priv))))
        return E_invalidaccess;
    return 0;
}

bool sameName(VmContext* ctx, VmValue a, VmValue b) {
    // A one-element array holding a name is the same as the bare name, and the executable form the
    // same as the literal one. [/DeviceGray] and /DeviceGray both unwrap to /DeviceGray and
    // compare equal; longer arrays are compared as they are.
    auto unwrap = [](VmValue v) {
        if (vmIsType(v, VT_ARRAY) && vmObj(v)->length == 1) {
            const VmValue e = objArrayGet(vmArr(v), 0);
            if (vmIsName(vmLiteral(e))) return vmLiteral(e);
        }
        return vmIsName(vmLiteral(v)) ? vmLiteral(v) : v;
    };
    (void)ctx;
    return unwrap(a) == unwrap(b);
}

bool transferDiffers(const GsState* s, const GsState* d) {
    for (int i = 0; i < 4; ++i)
        if (s->transfer[i] != d->transfer[i]) return true;
    // The processModel test is one-sided: bits of s that d lacks count, bits that only d has do
    // not. With s = 3 and d = 1 the result is 2, a difference; with s = 1 and d = 3 it is 0. The
    // order of the arguments therefore matters.
    return s->blackGen != d->blackGen || s->ucr != d->ucr || (s->processModel & ~d->processModel);
}

// Runs a notification: 2 is remembered, other non-zero answers end the sequence.
struct Notify {
    int pushed = 0;
    int error = 0;
    // False tells the caller to stop. A pushed procedure does not stop the sequence, since the
    // remaining notices are still due: the answers 0, VM_PUSHED, 0 end as VM_PUSHED in result(),
    // while a later error takes precedence over it.
    bool run(int r) {
        r = okNone(r);
        if (r == VM_PUSHED) {
            pushed = 1;
            return true;
        }
        if (r) {
            error = r;
            return false;
        }
        return true;
    }
    int result() const { return error ? error : pushed ? VM_PUSHED : 0; }
};

}  // namespace

int32_t gsNextSerial() {
    int32_t v = kplAtomicIncrement(&gSerialA);
    // 2^31 - 1 is handed out and the counter starts again, so 1 comes next.
    if (v == 0x7FFFFFFF) {
        gSerialA = 0;
        return v;
    }
    // Reached when the counter was set to a negative value or ran past the top. It starts again,
    // so serials stay positive: from -5 the increment gives -4, and the caller gets 1.
    if (v <= 0) {
        gSerialA = 0;
        v = kplAtomicIncrement(&gSerialA);
    }
    return v;
}

int32_t gsNextParamSerial() {
    // The limit is tested before adding, because signed overflow is undefined. After 2147483647
    // comes 1, so 0 is not handed out.
    gSerialB = gSerialB == 0x7FFFFFFF ? 1 : gSerialB + 1;
    return gSerialB;
}

int32_t gsNextDashSerial() {
    gSerialC = gSerialC == 0x7FFFFFFF ? 1 : gSerialC + 1;
    return gSerialC;
}

// Test hook: sets counter A (the next serial is value + 1).
void gsSetSerialCounter(int32_t value) { gSerialA = value; }

GsState* gsNewRecord(VmContext* ctx) { return static_cast<GsState*>(memAllocZero(ctx, sizeof(GsState))); }

// Frees the record alone. Its references must have been released before, or moved to another
// record as gsApplySaved does.
void gsFreeRecord(VmContext* ctx, GsState* s) { memFree(ctx, s); }

// Answers 1 for a difference that devices have to hear of. DeviceN tints are compared only when
// both records have them, so a missing block is not a difference. The pattern object is not
// compared; gsCopy and gsApplySaved look at patterns themselves.
int gsColourDiffers(VmContext* ctx, const ColourRecord* a, const ColourRecord* b) {
    if (a->family != b->family) return 1;
    if (a->space != b->space && !sameName(ctx, a->space, b->space)) return 1;
    if (a->colorantName != b->colorantName) return 1;
    if (std::memcmp(a->deviceValues, b->deviceValues, sizeof a->deviceValues) ||
        a->separationValue != b->separationValue || std::memcmp(a->familyValues, b->familyValues, sizeof a->familyValues))
        return 1;
    if ((a->family & FAM_DEVICEN) && (b->family & FAM_DEVICEN)) {
        if (a->colorantCount != b->colorantCount) return 1;
        if (a->tints16 && b->tints16 && std::memcmp(a->tints16, b->tints16, size_t(a->colorantCount) * 2)) return 1;
        if (a->transferredTints && b->transferredTints &&
            std::memcmp(a->transferredTints, b->transferredTints, size_t(a->colorantCount) * 2))
            return 1;
    }
    return 0;
}

// Clears each field as it is released, so a second run on the same record finds nothing to
// release. The saved link is not followed. The result is the answer of devRelease, which gsCopy
// and gsApplySaved pass through Notify.
int gsReleaseRefs(VmContext* ctx, GsState* s) {
    pathRelease(ctx, s->path);
    pathRelease(ctx, s->clip);
    pathRelease(ctx, s->gsaveClip);
    s->path = s->clip = s->gsaveClip = nullptr;
    gsReleaseDash(ctx, s->dash);
    s->dash = nullptr;
    objRelease(ctx, s->font);
    objRelease(ctx, s->sp.fontInstance);
    s->font = s->sp.fontInstance = VM_NULL;
    for (VmValue& v : s->transfer) {
        objRelease(ctx, v);
        v = VM_NULL;
    }
    for (VmValue* v : {&s->blackGen, &s->ucr, &s->htDict, &s->halftone, &s->colourRendering, &s->pageDevice}) {
        objRelease(ctx, *v);
        *v = VM_NULL;
    }
    colourRelease(ctx, &s->colour);
    colourReleaseWhites(ctx, s->whites);
    s->whites = nullptr;
    gsReleaseParamBlock(ctx, s->params);
    s->params = nullptr;
    int r = 0;
    // The chain goes last and is unhooked before the release, so code reached from devRelease does
    // not find the dying node through this state.
    if (s->chain) {
        DeviceNode* n = s->chain;
        s->chain = nullptr;
        r = devRelease(ctx, n);
    }
    return r;
}

// A clip entry owns one path, a state entry a full set of references. The entry is not unlinked
// here: callers read its saved link before the call.
void gsFreeSavedEntry(VmContext* ctx, void* e) {
    if (!e) return;
    if (gsIsClipEntry(e)) {
        auto* c = static_cast<GsClipEntry*>(e);
        pathRelease(ctx, c->clip);
        memFree(ctx, c);
        return;
    }
    auto* s = static_cast<GsState*>(e);
    gsReleaseRefs(ctx, s);
    gsFreeRecord(ctx, s);
}

// Frees s itself along with the older records, while gsReleaseAll leaves s to its caller. The
// links are taken as GsState without asking gsIsClipEntry, so the chain passed in must hold no
// clip entries.
void gsDestroyChain(VmContext* ctx, GsState* s, int) {
    while (s) {
        GsState* older = static_cast<GsState*>(s->saved);
        gsReleaseRefs(ctx, s);
        gsFreeRecord(ctx, s);
        s = older;
    }
}

void gsReleaseAll(VmContext* ctx, GsState* s) {
    void* e = s->saved;
    s->saved = nullptr;
    while (e) {
        void* next = gsIsClipEntry(e) ? static_cast<GsClipEntry*>(e)->saved : static_cast<GsState*>(e)->saved;
        gsFreeSavedEntry(ctx, e);
        e = next;
    }
    gsReleaseRefs(ctx, s);
}

// --- Copying ------------------------------------------------------------------------------------

int gsCopy(VmContext* ctx, GsState* S, GsState* D, int check, int fresh, int reason, DeviceNode* node) {
    // S is the source and D the destination. fresh means that D is a blank record: it is filled
    // without any notice. Otherwise D's old references are released and, if D is the current
    // state, the devices are told what changed, starting at node when one is given.
    if (check)
        if (int e = globalCheck(S)) return e;
    // The colour is copied into a local first, because this step can fail and D must then still be
    // whole.
    ColourRecord colour;
    if (int e = colourCopyRecord(ctx, &colour, 0, &S->colour)) return e;
    if (fresh) {
        std::memcpy(D, S, sizeof *D);
        D->saveKind = 0;
        D->saved = nullptr;
        D->colour = colour;
        takeRefs(D);
        return 0;
    }
    bool clipC = false, fontC = false, opC = false, htC = false, trC = false, colC = false, resendSpace = false;
    // Only the current state's changes are told to the devices.
    const bool current = D == gsCurrent(ctx);
    // The comparison reads D's old fields, so it has to come before the release below. For a state
    // that is not current the change flags stay false and no notice of a changed field goes out.
    const bool compare = current && ((D->devFlags & 0x40000) || D->chain == S->chain);
    if (compare) {
        clipC = D->clip != S->clip;
        fontC = D->font != S->font;
        opC = ((D->sp.paintFlags ^ S->sp.paintFlags) & (PF_OVERPRINT | PF_OPMODE | PF_OPFLAG2)) != 0;
        htC = D->halftone != S->halftone;
        trC = !htC && transferDiffers(S, D);
        colC = gsColourDiffers(ctx, &S->colour, &D->colour) != 0;
    }
    Notify n;
    // D still holds the old colour here. When a pattern replaces a plain colour, a null space is
    // sent before the copy and the colour after it. When the old colour was a pattern, the space
    // is sent after the copy, unless both share the same pattern object.
    const bool sPat = current && (S->colour.family & FAM_PATTERN), dPat = current && (D->colour.family & FAM_PATTERN);
    if (sPat && !dPat) {
        n.run(devForwardSetColourSpace(ctx, reason, VM_NULL, node ? node : D->chain));
        colC = true;
    } else if (sPat && dPat && S->colour.pattern == D->colour.pattern) {
        // the same pattern: nothing is sent again
    } else if (dPat) {
        resendSpace = true;
    }
    // D has not been changed yet, so only the local colour copy has to be given back.
    if (n.error) {
        colourRelease(ctx, &colour);
        return n.error;
    }
    // These four fields describe D's own place in a save chain, not the graphics state, and must
    // survive the copy of the whole record.
    void* saved = D->saved;
    const uint32_t nesting = D->nesting, kind = D->saveKind;
    const VmValue owner = D->owner;
    // D lets go before takeRefs counts again. Objects shared with S live on in between because S
    // holds references of its own, so S must be a separate record.
    const int rr = gsReleaseRefs(ctx, D);
    std::memcpy(D, S, sizeof *D);
    D->saved = saved;
    D->nesting = nesting;
    D->saveKind = kind;
    D->owner = owner;
    D->colour = colour;
    takeRefs(D);
    D->serial = gsNextSerial();
    // D is complete from here on. An error in a notice ends the remaining notices but does not
    // undo the copy.
    if (rr && !n.run(rr)) return n.result();
    DeviceNode* to = node ? node : D->chain;
    if (clipC && !n.run(devForwardClip(ctx, reason, to))) return n.result();
    if (trC && !n.run(colourUpdateTransferWhites(ctx))) return n.result();
    if (resendSpace) {
        if (!n.run(devForwardSetColourSpace(ctx, reason, D->colour.pattern, to))) return n.result();
    } else if (colC && !n.run(devForwardSetColour(ctx, reason, to))) {
        return n.result();
    }
    if (opC && !n.run(devForwardSetOverprint(ctx, reason, to))) return n.result();
    if (htC && !n.run(devForwardSetHalftone(ctx, reason, D->chain))) return n.result();
    if (fontC && !n.run(devForwardSetFont(ctx, reason, to))) return n.result();
    return n.result();
}

// --- Saving and restoring ------------------------------------------------------------------------

int gsSave(VmContext* ctx) {
    // The copy goes onto the chain and the current record stays where it is, so pointers to the
    // current state remain valid across a save.
    GsState* cur = gsCurrent(ctx);
    GsState* copy = gsNewRecord(ctx);
    if (!copy) return E_VMerror;
    if (int e = gsCopy(ctx, cur, copy, 0, 1, 2, nullptr)) {
        gsFreeRecord(ctx, copy);
        return e;
    }
    cur->serial = gsNextSerial();
    // The upper half counts save levels and the lower half starts again at 0: 0x00010003 becomes
    // 0x00020000. The copy made above keeps the old value.
    cur->nesting = (cur->nesting + 0x10000) & 0xFFFF0000u;
    copy->saved = cur->saved;
    cur->saved = copy;
    // gsaveClip remembers the clip in force at this save and holds its own reference to it.
    if (cur->gsaveClip != cur->clip) {
        PathObj* old = cur->gsaveClip;
        cur->gsaveClip = cur->clip;
        pathRetain(cur->gsaveClip);
        pathRelease(ctx, old);
    }
    // The device hears of the save when the chain is already linked, so an error here leaves the
    // new entry in place. The answer may be VM_NOTHANDLED, which the callers turn into 0.
    return devControl(ctx, 35, nullptr, 0);
}

namespace {

// Continuation for gsDeviceSwitch. It applies whatever cur->saved points to, so the chain must be
// cut back to the target before the switch starts.
int restoreStep(VmContext* ctx, DeviceNode*, VmValue) { return gsApplySaved(ctx, nullptr, nullptr, 0); }
// A VM restore's state is applied forced, over whatever device it brings back.
int unwindStep(VmContext* ctx, DeviceNode*, VmValue) { return gsApplySaved(ctx, nullptr, nullptr, 1); }

// Only leaving a page device counts: the entry has none, or another one. Going from a state
// without a page device to one that has it answers false.
bool switchesDevice(GsState* cur, GsState* entry) {
    if (!(cur->devFlags & DEV_PAGE)) return false;
    return !(entry->devFlags & DEV_PAGE) || entry->pageDevice != cur->pageDevice;
}

}  // namespace

// Answers beforehand whether a plain grestore would go through gsDeviceSwitch. It skips clip
// entries as gsRestoreSaved does but leaves the chain unchanged.
bool gsRestoreSwitchesDevice(VmContext* ctx) {
    GsState* cur = gsCurrent(ctx);
    void* e = cur->saved;
    while (e && gsIsClipEntry(e)) e = static_cast<GsClipEntry*>(e)->saved;
    return e && gsDeviceSwitch && switchesDevice(cur, static_cast<GsState*>(e));
}

int gsRestoreSaved(VmContext* ctx, int all) {
    GsState* cur = gsCurrent(ctx);
    void* e = cur->saved;
    while (e) {
        if (gsIsClipEntry(e)) {
            void* next = static_cast<GsClipEntry*>(e)->saved;
            gsFreeSavedEntry(ctx, e);
            e = next;
            continue;
        }
        auto* s = static_cast<GsState*>(e);
        // Without all, the first full state is the target. With all, plain entries (kind 0 from
        // gsCopy) are freed until a marked one, the bottom or the oldest is met: in a chain of 0,
        // 0, GSK_BOTTOM two entries go and the bottom one is applied.
        if (s->saveKind == GSK_BOTTOM || !all || (s->saveKind >= 1 && s->saveKind <= 4) || !s->saved) break;
        void* next = s->saved;
        gsFreeSavedEntry(ctx, s);
        e = next;
    }
    // Set before the state is applied, since gsApplySaved and the continuation of a device switch
    // find their entry through this link.
    cur->saved = e;
    if (!e) return 0;
    auto* entry = static_cast<GsState*>(e);
    if (switchesDevice(cur, entry) && gsDeviceSwitch) return gsDeviceSwitch(ctx, entry, restoreStep, 0);
    return gsApplySaved(ctx, nullptr, nullptr, 0);
}

int gsApplySaved(VmContext* ctx, DeviceNode* node, void*, int32_t value) {
    // C is the current state and E the entry it returns to. A GSK_GSAVE entry is moved into C and
    // disappears; another kind is copied through gsCopy and stays on the chain for the next
    // restore.
    GsState* C = gsCurrent(ctx);
    auto* E = static_cast<GsState*>(C->saved);
    if (!E || gsIsClipEntry(E)) return 0;
    // Two records of the same page device: the running state and the PD_RUNNING bit carry over
    // from the current one, so a restore does not turn them back. The other flags keep their saved
    // values.
    if (E->pd && C->pd && E->pd != C->pd && E->pd->identity == C->pd->identity) {
        E->pd->runningState = C->pd->runningState;
        E->pd->flags = (E->pd->flags & ~uint32_t(PD_RUNNING)) | (C->pd->flags & PD_RUNNING);
    }
    // In a light restore only the halftone is compared, and the other change flags stay false.
    bool light = false;
    if (!(C->devFlags & 0x40000)) {
        if ((C->chain == E->chain && E->saveKind == GSK_PLAYBACK) || (C->chain != E->chain && !(C->devFlags & 0x200000)))
            light = true;
        if ((C->devFlags & DEV_TRANSPARENCY_FRONT) && !(E->devFlags & DEV_TRANSPARENCY_FRONT)) light = false;
    }
    // Turned into a plain entry, it takes the consuming branch below.
    if (light && E->saveKind == GSK_PLAYBACK) E->saveKind = GSK_GSAVE;
    bool clipC = false, htC = false, trC = false, opC = false, colC = false, fontC = false, resendSpace = false;
    Notify n;
    if (light) {
        htC = C->halftone != E->halftone;
    } else {
        clipC = C->clip != E->clip && !(C->capture[1] == 1 && C->capture[2] != 0 && node && (node->flags & 0x2000));
        htC = C->halftone != E->halftone;
        // A changed halftone carries its transfer: the transfer is told apart only under the same halftone.
        trC = !htC && transferDiffers(C, E);
        opC = ((C->sp.paintFlags ^ E->sp.paintFlags) & PF_OVERPRINT) != 0;
        colC = gsColourDiffers(ctx, &C->colour, &E->colour) != 0;
        fontC = C->font != E->font;
        const bool cPat = C->colour.family & FAM_PATTERN, ePat = E->colour.family & FAM_PATTERN;
        if (node && (C->devFlags & DEV_PATTERNS) && !(node->flags & DEV_PATTERNS)) {
            // no colour space is sent again
        } else if (cPat) {
            if (ePat || C->capture[1] == 1) {
                resendSpace = true;
            } else {
                const int r = okNone(devForwardSetColourSpace(ctx, 1, VM_NULL, node ? node : C->chain));
                if (r == VM_PUSHED) n.pushed = 1;
                colC = true;
            }
        } else if (ePat) {
            resendSpace = true;
        }
    }
    // Another resolution: the screens made for this one are dropped, and the
    // restored halftone's screens are made again for the restored device.
    const bool otherResolution = E->pd && C->pd && (E->pd->xres != C->pd->xres || E->pd->yres != C->pd->yres);
    if (otherResolution) {
        if (light || !htC) htCacheDropPageDevice(ctx);
        // Forces halftoneChange to run even when both states hold the same halftone object.
        htC = true;
    }
    auto halftoneChange = [&](DeviceNode* to) {
        return otherResolution ? htBuildScreens(ctx, node) : devForwardSetHalftone(ctx, 1, to);
    };
    if (E->saveKind == GSK_GSAVE) {
        const int rr = gsReleaseRefs(ctx, C);
        // E's references move to C with the bytes, so no count changes and E's record is freed
        // without gsReleaseRefs. The copied saved link also takes E off the chain, and nesting
        // returns to the saved level.
        std::memcpy(C, E, sizeof *C);
        gsFreeRecord(ctx, E);
        if (rr && !n.run(rr)) return n.result();
        DeviceNode* to = node ? node : C->chain;
        if (clipC && !n.run(devForwardClip(ctx, 1, to))) return n.result();
        if (resendSpace && C->capture[1] != 1 && !n.run(devForwardSetColourSpace(ctx, 1, C->colour.pattern, to)))
            return n.result();
        if (colC && !n.run(devForwardSetColour(ctx, 1, to))) return n.result();
        if (opC && !n.run(devForwardSetOverprint(ctx, 1, to))) return n.result();
        if (trC && !n.run(devForwardSetTransfer(ctx, 1, to))) return n.result();
        if (htC && !n.run(halftoneChange(to))) return n.result();
        if (fontC && !n.run(devForwardSetFont(ctx, 1, to))) return n.result();
        int32_t v = value;
        const int c = okNone(devForwardControl(ctx, 34, &v, 4, to));
        // A non-zero answer to this last notice is returned ahead of a remembered VM_PUSHED.
        if (c) return c;
        return n.result();
    }
    // Puts C one level above the entry that stays: with E at 0x00020000, C gets 0x00030000, as
    // right after the save. Both fields are set before gsCopy, which preserves them in its
    // destination.
    C->nesting = E->nesting + 0x10000;
    C->saveKind = 0;
    if (!n.run(gsCopy(ctx, E, C, 0, 0, 1, node))) return n.result();
    // gsCopy brought over the entry's own gsaveClip. As the entry remains, C must look as it did
    // just after that save, with gsaveClip equal to clip.
    if (C->gsaveClip != C->clip) {
        PathObj* old = C->gsaveClip;
        C->gsaveClip = C->clip;
        pathRetain(C->gsaveClip);
        pathRelease(ctx, old);
    }
    if (htC && !n.run(halftoneChange(node ? node : C->chain))) return n.result();
    int32_t v = value;
    const int c = okNone(devControl(ctx, 34, &v, 4));
    if (c) return c;
    return n.result();
}

int gsRestore(VmContext* ctx) { return okNone(gsRestoreSaved(ctx, 0)); }

namespace {
int grestoreBody(VmContext* ctx);
}  // namespace

namespace {

// A save whose entry another unwinding discards no longer restores graphics
// state (its pointer would dangle).
void markSaveDiscarded(VmContext* ctx, void* entry) {
    // Entries are matched by address, so this has to run before the entry is freed and its memory
    // can be used again.
    for (VmSave* s = ctx->g->innermostLocalSave; s; s = s->enclosing)
        if (s->gstate == entry) s->gstate = nullptr;
}

}  // namespace

// Drops entries until one of the given kind is on top and applies it forced. If the bottom entry
// or the end of the chain comes first, the chain stays cut back to there and no state is applied.
int gsUnwindTo(VmContext* ctx, DeviceNode* node, uint32_t kind) {
    GsState* cur = gsCurrent(ctx);
    void* e = cur->saved;
    while (e && (gsIsClipEntry(e) || static_cast<GsState*>(e)->saveKind != kind)) {
        void* next = gsIsClipEntry(e) ? static_cast<GsClipEntry*>(e)->saved : static_cast<GsState*>(e)->saved;
        if (!gsIsClipEntry(e) && static_cast<GsState*>(e)->saveKind == GSK_SAVE) markSaveDiscarded(ctx, e);
        if (!gsIsClipEntry(e) && static_cast<GsState*>(e)->saveKind == GSK_BOTTOM) break;
        gsFreeSavedEntry(ctx, e);
        e = next;
    }
    cur->saved = e;
    if (!e || gsIsClipEntry(e)) return 0;
    auto* entry = static_cast<GsState*>(e);
    if (entry->saveKind != kind) return 0;
    // A GSK_DEVICE entry is only a marker: it is freed and the entry below it is applied. A
    // GSK_PLAYBACK entry keeps its kind because gsApplySaved decides by it. Other kinds become
    // plain, so that the restore consumes them.
    if (kind == GSK_DEVICE) {
        cur->saved = entry->saved;
        gsFreeSavedEntry(ctx, entry);
    } else if (kind != GSK_PLAYBACK) {
        entry->saveKind = GSK_GSAVE;
    }
    return gsApplySaved(ctx, node, nullptr, 1);
}

int gsUnwindToGlyphLevel(VmContext* ctx) {
    GsState* cur = gsCurrent(ctx);
    void* e = cur->saved;
    while (e && (gsIsClipEntry(e) || static_cast<GsState*>(e)->saveKind != GSK_GLYPH)) {
        if (!gsIsClipEntry(e) && static_cast<GsState*>(e)->saveKind == GSK_BOTTOM) break;
        void* next = gsIsClipEntry(e) ? static_cast<GsClipEntry*>(e)->saved : static_cast<GsState*>(e)->saved;
        gsFreeSavedEntry(ctx, e);
        e = next;
    }
    cur->saved = e;
    // An ordinary grestore from the entry found, including the painting of a pending ramp. The
    // kind is not changed, so a glyph entry stays on the chain.
    return grestoreBody(ctx);
}

int gsUnwindToEntry(VmContext* ctx, void* target) {
    GsState* cur = gsCurrent(ctx);
    void* e = cur->saved;
    bool found = false;
    // The whole chain is searched before anything is freed. target is only compared until it is
    // found, so an entry that is already gone gives 0 and leaves the chain as it is.
    for (void* p = e; p; p = gsIsClipEntry(p) ? static_cast<GsClipEntry*>(p)->saved : static_cast<GsState*>(p)->saved)
        if (p == target) {
            found = true;
            break;
        }
    if (!found) return 0;
    while (e != target) {
        void* next = gsIsClipEntry(e) ? static_cast<GsClipEntry*>(e)->saved : static_cast<GsState*>(e)->saved;
        if (!gsIsClipEntry(e) && static_cast<GsState*>(e)->saveKind == GSK_SAVE) markSaveDiscarded(ctx, e);
        gsFreeSavedEntry(ctx, e);
        e = next;
    }
    cur->saved = e;
    auto* entry = static_cast<GsState*>(e);
    // As a plain entry it is consumed by gsApplySaved, which ends the save level.
    entry->saveKind = GSK_GSAVE;
    // A VM restore ends in one step with the graphics state of its save:
    // what the devices opened above it ends with it (forced). A page device
    // set up since the save is left as grestore leaves it.
    if (switchesDevice(cur, entry) && gsDeviceSwitch) return gsDeviceSwitch(ctx, entry, unwindStep, 0);
    return gsApplySaved(ctx, nullptr, nullptr, 1);
}

// --- Deferred operators ---------------------------------------------------------------------

namespace {

// Kept in the frame, so that deferStep knows where to go on after procedures pushed by a device
// have run. stage names the next step, not the one in progress.
struct DeferData {
    int32_t stage;
    int32_t code;
    int (*action)(VmContext*);
};

VmValue deferStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<DeferData>(f);
    // The order is notice, action, notice. The first notice has bit 4 added to code: gsave passes
    // 1 and sends 5, then 1; grestore passes 3 and sends 7, then 3. Without an action only the
    // second notice is sent.
    switch (d->stage) {
    case 1:
        if (!d->action) {
            d->stage = 4;
            return deferStep(f);
        }
        [[fallthrough]];
    case 2: {
        // The stage moves on before the call. If the device answers VM_PUSHED, the next run starts
        // with the action instead of repeating the notice.
        d->stage = 3;
        const int r = devSaveRestore(ctx, d->code | 4);
        if (r && r != VM_NOTHANDLED) return VmValue(r);
        [[fallthrough]];
    }
    case 3: {
        const int r = d->action(ctx);
        if (r == VM_NOTHANDLED) {
            d->stage = 4;
            return deferStep(f);
        }
        d->stage = 4;
        if (r) return VmValue(r);
        [[fallthrough]];
    }
    case 4: {
        d->stage = 5;
        const int r = devSaveRestore(ctx, d->code);
        return VmValue(r == VM_NOTHANDLED ? 0 : r);
    }
    case 5: return 0;
    default: return VmValue(E_VMerror);
    }
}

int restoreAllAction(VmContext* ctx) { return okNone(gsRestoreSaved(ctx, 1)); }

}  // namespace

// Nothing is saved or restored yet on return: VM_PUSHED means that deferStep will do the work when
// the frame runs. If the frame cannot be pushed, its code is returned and the action does not take
// place.
int gsPushDeferred(VmContext* ctx, int sysName, int code, int (*action)(VmContext*)) {
    VmFrame* f = vmPushFrameNamed(ctx, deferStep, nullptr, 0, sysName, sizeof(DeferData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<DeferData>(f);
    d->stage = 1;
    d->code = code;
    d->action = action;
    return VM_PUSHED;
}

int opGsave(VmContext* ctx, VmOperator*) {
    if (gsCurrent(ctx)->devFlags & DEV_SAVE_NOTICES) return gsPushDeferred(ctx, SN_gsave, 1, gsSave);
    return okNone(gsSave(ctx));
}

namespace {

// Goes to gsRestore and not to grestoreBody, so the ramp is not looked at a second time.
int grestoreAgain(VmContext* ctx, BlendHook*) { return gsRestore(ctx); }
BlendHook kGrestoreAgain{grestoreAgain, nullptr};

// grestore: a radial ramp still being collected is painted first, in the
// state it was collected in; the restore follows once it is painted.
int grestoreBody(VmContext* ctx) {
    if (blendRampPending(ctx)) {
        const int r = blendFlushPending(ctx, &kGrestoreAgain);
        // VM_NOTHANDLED lets the restore follow at once. With VM_PUSHED the hook does it later,
        // and doing it here as well would pop two levels.
        if (r != VM_NOTHANDLED) return r;
    }
    return gsRestore(ctx);
}

}  // namespace

int opGrestore(VmContext* ctx, VmOperator*) {
    if (gsCurrent(ctx)->devFlags & DEV_SAVE_NOTICES) return gsPushDeferred(ctx, SN_grestore, 3, grestoreBody);
    return okNone(grestoreBody(ctx));
}

int opGrestoreall(VmContext* ctx, VmOperator*) {
    if (gsCurrent(ctx)->devFlags & DEV_SAVE_NOTICES) return gsPushDeferred(ctx, SN_grestoreall, 3, restoreAllAction);
    return restoreAllAction(ctx);
}

// --- The initial state ----------------------------------------------------------------------------

int gsInitialise(VmContext* ctx, GsState* s) {
    // Allocated before s is touched. Later failures leave s partly filled, and the caller has to
    // release it, as seamInitRoot does with gsReleaseAll.
    ParamBlock* pb = gsNewParamBlock(ctx, 0);
    if (!pb) return E_VMerror;
    std::memset(s, 0, sizeof *s);
    s->serial = gsNextSerial();
    s->sp.paintFlags = PF_STROKEADJUST;
    s->stateFlags = SF_NOTRANSFER;
    s->nesting = 0x10000;
    s->sp.flatness = 0.4f;
    s->sp.smoothness = 0.01f;
    s->sp.fontInstance = VM_NULL;
    s->font = VM_NULL;
    for (VmValue& v : s->transfer) v = VM_NULL;
    s->blackGen = s->ucr = s->htDict = s->halftone = s->colourRendering = s->pageDevice = VM_NULL;
    s->owner = VM_NULL;
    s->colour.space = s->colour.colorantName = s->colour.pattern = VM_NULL;
    s->colour.attributes = VM_NULL;
    s->colour.profileIndex = -1;
    // The new block's first reference passes to the state, so it is not retained here;
    // gsReleaseRefs drops it.
    s->params = pb;
    s->sp.paramSerial = pb->serial;
    s->path = pathNew(ctx, 20);
    if (!s->path) return E_VMerror;
    // The calls below work on the current state, so s takes that place for a while. After the
    // first error the remaining steps are skipped, but the former state is still put back.
    void* previous = ctx->gstate;
    ctx->gstate = s;
    int e = devSetBase(ctx, &kDevNull);
    if (!e) e = gsNewPath(ctx);
    if (!e) {
        float m[6];
        gsDefaultMatrix(ctx, m);
        gsSetUserMatrix(ctx, s, m);
        extern int gsInitClip(VmContext * ctx);
        e = gsInitClip(ctx);
    }
    if (!e) {
        // Half of PostScript's initial line width of 1.
        s->sp.halfWidth = 0.5f;
        s->sp.miterLimit = 10;
        gsStrokePadding(ctx, s);
        s->gsaveClip = s->clip;
        pathRetain(s->gsaveClip);
        e = okNone(colourSetDeviceGray(ctx, &s->colour, 0, 0));
    }
    // This save puts a copy of the initial state under everything else. Marked GSK_BOTTOM, it
    // stops gsRestoreSaved and the searches by kind, and as it is copied rather than consumed,
    // grestoreall can return to it again and again.
    if (!e) e = okNone(gsSave(ctx));
    if (!e && s->saved) static_cast<GsState*>(s->saved)->saveKind = GSK_BOTTOM;
    ctx->gstate = previous ? previous : s;
    if (e) return e;
    s->capture[0] = 1;
    s->capture[1] = 0;
    s->capture[2] = 0;
    return 0;
}
