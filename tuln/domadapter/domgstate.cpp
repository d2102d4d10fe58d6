// Graphics-state tracking: the adapter's own save tokens, turned into a real
// interpreter save only when a node needs one, and the transparency state
// sent to the device chain only when it changed.
#include <cstring>

#include "devices.h"
#include "domadapter.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

// Save tokens form a stack linked from the adapter state, newest first, and they must be restored
// in reverse order of creation. domGSave records the current values on a token, and
// domGSaveRequired later runs one gsave for the newest token if something asks for it. domGRestore
// pops that token and either puts the values back at once or pushes a step that runs grestore
// first. Both ways end in putBack, which also uses domSendTransparencyState and domSetOverprint.
// Transparency lives in two records, the wanted one that callers edit and the sent one that the
// device chain was last given.
int opSetoverprint(VmContext* ctx, VmOperator* op);  // interpreter graphics

namespace KPL {

namespace {

constexpr uint32_t kStrokeBits = PF_CAPMASK | PF_JOINMASK | PF_STROKEADJUST;

struct DomSaveToken {
    DomSaveToken* next;
    int32_t number;
    // Both depths are values of GsState nesting. domGRestore compares them with the live depth to
    // catch unbalanced saves; depthAfterSave means something only once realSave is set.
    uint32_t depthAtToken;
    uint32_t depthAfterSave;
    uint8_t realSave;
    DomTransparencyState transparency;
    int32_t renderingIntent;
    int32_t blackPointCompensation;
    uint8_t overprint;
    uint8_t overprintMode;
    float userMatrix[6];
    float flatness;
    float smoothness;
    uint32_t strokeFlags;
    float halfWidth;
    DashBlock* dash;  // counted
};

// The frame holds its own copy of the token, because domGRestore frees the heap token before the
// step runs. The copy owns the dash reference.
struct RestoreStep {
    int32_t stage;
    DomSaveToken token;
};

// Deferral where the adapter cannot wait is undefinedresult.
int noDefer(int r) { return r == VM_PUSHED ? E_undefinedresult : r; }

// The overprint mode as the PDF output's device chain reports it; -1 when it
// does not answer.
int chainOverprintMode(VmContext* ctx) {
    VmValue name = nameSystem(ctx, SN_currentoverprintmode);
    const int r = devControl(ctx, 12, &name, sizeof name);
    if (r != VM_NOTHANDLED || !vmHas(ctx, 1)) return -1;
    const VmValue v = vmArg(ctx, 0);
    vmPop(ctx, 1);
    // Any answer other than VM_TRUE reads as mode 0.
    return v == VM_TRUE ? 1 : 0;
}

// Does not unlink the token, so callers take it off the list first. A dash that putBack already
// released is null here and is not released twice.
void freeToken(VmContext* ctx, DomSaveToken* t) {
    if (t->dash) gsReleaseDash(ctx, t->dash);
    memFree(ctx, t);
}

bool chainHasPattern(const GsState* gs) {
    for (const DeviceNode* n = gs->chain; n; n = n->next)
        if (n->desc && n->desc->name && std::strcmp(n->desc->name, "@pattern") == 0) return true;
    return false;
}

// Puts back what a token recorded, after the real restore when it had one.
int putBack(VmContext* ctx, DomAdapterState* s, DomSaveToken* t, bool setIntentInState) {
    // The order matters at the end: overprint comes last because it may run interpreter code, and
    // its result goes to the caller without passing through noDefer.
    GsState* gs = gsCurrent(ctx);
    // The token is already off the list here, so the send is told not to save. Otherwise a changed
    // soft mask would force a real save on the enclosing token, or underflow if there is none.
    s->wanted = t->transparency;
    // A chain that takes no transparency controls (10) has nothing to restore.
    if (const int r = domSendTransparencyState(ctx, false, true); r != 0 && r != VM_NOTHANDLED) return noDefer(r);
    // Only the path without a real save asks for this; the other one has run grestore before it
    // gets here.
    if (setIntentInState) gs->intent = nameSystem(ctx, t->renderingIntent);
    s->renderingIntent = t->renderingIntent;
    if (t->blackPointCompensation != s->blackPointCompensation) {
        s->blackPointCompensation = t->blackPointCompensation;
        VmValue name = nameSystem(ctx, t->blackPointCompensation);
        if (const int r = devControl(ctx, 0x10604, &name, sizeof name); r != 0 && r != VM_NOTHANDLED) return noDefer(r);
    }
    // Only the cap, join and stroke-adjust bits are replaced; the overprint bits are left for
    // domSetOverprint.
    gs->sp.paintFlags = (gs->sp.paintFlags & ~kStrokeBits) | t->strokeFlags;
    gs->sp.halfWidth = t->halfWidth;
    // The graphics state takes its own reference before the token gives up its one. If only the
    // token still held the dash, the count goes from 1 to 2 and back to 1, so the dash is never
    // freed in between.
    if (gs->dash != t->dash) {
        if (gs->dash) gsReleaseDash(ctx, gs->dash);
        gs->dash = t->dash;
        if (t->dash) ++t->dash->refs;
        // A changed dash gets a new serial, and no dash is serial 0.
        gs->sp.dashSerial = t->dash ? gsNextDashSerial() : 0;
    }
    if (t->dash) gsReleaseDash(ctx, t->dash);
    t->dash = nullptr;
    gs->sp.flatness = t->flatness;
    gs->sp.smoothness = t->smoothness;
    // The comparison is bytewise, so 0.0 and -0.0 count as different; that only costs an extra
    // call.
    if (std::memcmp(gs->um, t->userMatrix, sizeof gs->um) != 0) gsSetUserMatrix(ctx, gs, t->userMatrix);
    return domSetOverprint(ctx, t->overprint != 0, t->overprintMode != 0);
}

// Each case advances the stage before doing its work, so when a call returns VM_PUSHED the step
// resumes at the next stage and does not repeat the grestore. The record has to start at stage 0.
VmValue restoreStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<RestoreStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0:
            r->stage = 1;
            if (const int e = opGrestore(ctx, nullptr)) return VmValue(e);
            break;
        case 1:
            r->stage = 2;
            if (const DomAdapterState* s = domAdapterStateOf(ctx); s && (s->paintFlags & DOM_PAINT_PDFOUT)) {
                // Sent after the grestore, just as domGSaveRequired sends it after the gsave. A
                // chain that does not handle it is no error.
                const int e = devControl(ctx, 0x2000d, nullptr, 0);
                if (e != 0 && e != VM_NOTHANDLED) return VmValue(noDefer(e));
            }
            break;
        case 2: {
            r->stage = 3;
            DomAdapterState* s = domAdapterStateOf(ctx);
            if (!s) {
                if (r->token.dash) gsReleaseDash(ctx, r->token.dash);
                r->token.dash = nullptr;
                return VmValue(E_undefined);
            }
            const int e = putBack(ctx, s, &r->token, false);
            // putBack clears the dash when it gets that far; this release covers its early error
            // returns.
            if (r->token.dash) gsReleaseDash(ctx, r->token.dash);
            r->token.dash = nullptr;
            if (e) return VmValue(e);
            break;
        }
        case 3:
            return 0;
        default:
            return VmValue(E_rangecheck);
        }
    }
}

// An error unwinding past the restore step still lets go of the dash.
int restoreCleanup(VmFrame* f, int reason) {
    // Reason 2 leaves the record as it is, so the dash reference must stay with it.
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<RestoreStep>(f);
    if (r->token.dash) gsReleaseDash(f->ctx, r->token.dash);
    r->token.dash = nullptr;
    return 1;
}

}  // namespace

// Only fills the record and sends nothing. Knockout and the two alphas are the fields whose
// default is not zero.
void domInitTransparencyRecord(DomTransparencyState* record) {
    std::memset(record, 0, sizeof *record);
    record->textKnockout = 1;
    record->fillAlpha = 1.0f;
    record->strokeAlpha = 1.0f;
}

int domGSave(VmContext* ctx, int32_t* token) {
    if (!token) return E_typecheck;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    auto* t = static_cast<DomSaveToken*>(memAllocZero(ctx, sizeof(DomSaveToken)));
    if (!t) return E_VMerror;
    GsState* gs = gsCurrent(ctx);
    // The serial is incremented first, so counting from 0 the first token is number 1 and 0 can
    // stand for no token in domNewestSaveToken.
    t->number = ++s->saveTokenSerial;
    t->depthAtToken = gs->nesting;
    t->next = static_cast<DomSaveToken*>(s->saveTokens);
    s->saveTokens = t;
    t->transparency = s->wanted;
    t->renderingIntent = s->renderingIntent;
    t->blackPointCompensation = s->blackPointCompensation;
    t->overprint = (gs->sp.paintFlags & PF_OVERPRINT) != 0;
    t->overprintMode = (gs->sp.paintFlags & PF_OPMODE) != 0;
    if (s->paintFlags & DOM_PAINT_PDFOUT) {
        const int mode = chainOverprintMode(ctx);
        // The chain's answer wins over the paint flag; -1 keeps the flag's value.
        if (mode >= 0) t->overprintMode = uint8_t(mode);
    }
    std::memcpy(t->userMatrix, gs->um, sizeof t->userMatrix);
    t->dash = gs->dash;
    // The token's own reference keeps the dash alive if the graphics state switches to another one
    // before the restore.
    if (t->dash) ++t->dash->refs;
    t->strokeFlags = gs->sp.paintFlags & kStrokeBits;
    t->halfWidth = gs->sp.halfWidth;
    t->flatness = gs->sp.flatness;
    t->smoothness = gs->sp.smoothness;
    *token = t->number;
    return 0;
}

// Can be called repeatedly: once the newest token has its real save, later calls return 0 at once.
// Older tokens are not touched.
int domGSaveRequired(VmContext* ctx) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    auto* t = s ? static_cast<DomSaveToken*>(s->saveTokens) : nullptr;
    if (!t) {
        reportWarningMessage("KPL::domGSaveRequired", "gstate stack underflow!");
        return E_stackunderflow;
    }
    if (t->realSave) return 0;
    // The depth is read straight afterwards, so the gsave must be complete on return; a deferred
    // one becomes an error.
    if (const int e = opGsave(ctx, nullptr)) return noDefer(e);
    t->depthAfterSave = gsCurrent(ctx)->nesting;
    if (s->paintFlags & DOM_PAINT_PDFOUT) {
        const int e = devControl(ctx, 0x2000d, nullptr, 0);
        if (e != 0 && e != VM_NOTHANDLED) return noDefer(e);
    }
    t->realSave = 1;
    ++s->realSaves;
    return 0;
}

int domGRestore(VmContext* ctx, int32_t number) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    auto* t = s ? static_cast<DomSaveToken*>(s->saveTokens) : nullptr;
    if (!t) {
        reportWarningMessage("KPL::domGRestore", "gstate stack underflow!");
        return E_stackunderflow;
    }
    // A mismatch returns before the unlink, so the newest token stays on the list. The depth
    // errors further down consume theirs.
    if (t->number != number) {
        reportWarningMessage("KPL::domGRestore", "Saved gstate token mismatch!");
        return E_rangecheck;
    }
    s->saveTokens = t->next;
    GsState* gs = gsCurrent(ctx);
    if (!t->realSave) {
        // Without a real save the depth must be unchanged: a token taken at nesting 3 needs 3
        // here. With one, the current depth must equal depthAfterSave, say 4, and the saved state
        // below it must be at 3.
        if (gs->nesting != t->depthAtToken) {
            reportWarningMessage("KPL::domGRestore", "Graphics state depth changed unexpectedly");
            freeToken(ctx, t);
            return E_rangecheck;
        }
        const int r = putBack(ctx, s, t, true);
        freeToken(ctx, t);
        return r;
    }
    const auto* below = static_cast<const GsState*>(gs->saved);
    if (gs->nesting != t->depthAfterSave || !below || below->nesting != t->depthAtToken) {
        reportWarningMessage("KPL::domGRestore", "Graphics state depth changed unexpectedly");
        freeToken(ctx, t);
        return E_rangecheck;
    }
    int error = 0;
    auto* r = static_cast<RestoreStep*>(domPushStep(ctx, restoreStep, restoreCleanup, sizeof(RestoreStep), &error));
    if (!r) {
        freeToken(ctx, t);
        return error;
    }
    r->token = *t;  // the dash reference moves into the record
    r->token.next = nullptr;
    // Plain memFree, not freeToken, which would release the dash that the record now owns.
    memFree(ctx, t);
    // Nothing has been restored yet at this point; that happens when the pushed step runs.
    return VM_PUSHED;
}

int domSendTransparencyState(VmContext* ctx, bool force, bool noSave) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    if (s->paintFlags & DOM_PAINT_PSOUT) return 0;
    DomTransparencyState& w = s->wanted;
    DomTransparencyState& sent = s->sent;
    uint8_t flags = w.flags;
    if (w.blendMode == 0) {
        // In blend mode 0 the low two bits follow the alphas: fill 0.5 with stroke 1.0 gives 0x1,
        // and both below 1.0 give 0x3.
        flags = uint8_t((flags & ~0x3) | (w.fillAlpha < 1.0f ? 0x1 : 0) | (w.strokeAlpha < 1.0f ? 0x2 : 0));
    } else if (w.blendMode >= 12 && w.blendMode <= 15) {
        flags |= 0x7;
    } else {
        flags |= 0x3;
    }
    // Cleared and then set again only for an active soft mask, so the bit does not linger in the
    // wanted record. Starting from 0x1, an active mask gives 0x13, and an open group on top of
    // that gives 0x1b.
    flags &= uint8_t(~0x10);
    if (s->softMaskActive != 0) flags |= 0x13;
    const GsState* gs = gsCurrent(ctx);
    if (s->groupDepth > 0 || (gs->sp.paintFlags & PF_OVERPRINT) || chainHasPattern(gs)) flags |= 0xb;
    flags &= 0x1f;
    w.flags = flags;

    bool changed = false, maskChanged = false;
    // As a result, a NaN alpha is sent again on each call.
    auto differs = [](float a, float b) { return !(a == b); };  // unordered counts as different
    // The comma joins both assignments into the one statement that the condition guards.
    if (w.alphaIsShape != sent.alphaIsShape) sent.alphaIsShape = w.alphaIsShape, changed = true;
    if (w.textKnockout != sent.textKnockout) sent.textKnockout = w.textKnockout, changed = true;
    if (w.blendMode != sent.blendMode) sent.blendMode = w.blendMode, changed = true;
    if (differs(w.fillAlpha, sent.fillAlpha)) sent.fillAlpha = w.fillAlpha, changed = true;
    if (differs(w.strokeAlpha, sent.strokeAlpha)) sent.strokeAlpha = w.strokeAlpha, changed = true;
    if (w.softMask != sent.softMask) sent.softMask = w.softMask, changed = maskChanged = true;
    if (flags != sent.flags) {
        sent.flags = flags;
        changed = true;
    }
    if (!changed && !force) return 0;
    // The real save has to come before the new mask reaches the chain.
    if (maskChanged && !noSave)
        if (const int e = domGSaveRequired(ctx)) return e;
    // The whole record goes out, not just the changed fields. VM_NOTHANDLED is passed back, and
    // callers decide whether it matters.
    return noDefer(devControl(ctx, 0x14001, &sent, sizeof sent));
}

int domResetTransparencyState(VmContext* ctx, bool force) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    domInitTransparencyRecord(&s->wanted);
    return domSendTransparencyState(ctx, force, false);
}

int domSetOverprint(VmContext* ctx, bool overprint, bool mode) {
    GsState* gs = gsCurrent(ctx);
    const bool current = (gs->sp.paintFlags & PF_OVERPRINT) != 0;
    bool currentMode = (gs->sp.paintFlags & PF_OPMODE) != 0;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (s && (s->paintFlags & DOM_PAINT_PDFOUT)) {
        const int m = chainOverprintMode(ctx);
        if (m >= 0) currentMode = m != 0;
    }
    // The mode counts only while overprint is being turned on. With overprint off, asking for off
    // with a different mode does nothing.
    const bool modeChange = overprint && currentMode != mode;
    if (current == overprint && !modeChange) return 0;
    // Room for three operands covers the larger of the two branches below.
    if (ctx->top + 3 > ctx->limit && !vmGrowOperandStack(ctx, 3)) return E_stackoverflow;
    if (modeChange) {
        vmPush(ctx, vmBool(overprint));
        vmPush(ctx, vmBool(mode));
        vmPush(ctx, nameSystem(ctx, SN_setoverprintandmode) | VM_EXECBIT);
        return opExec(ctx, nullptr);
    }
    vmPush(ctx, vmBool(overprint));
    return opSetoverprint(ctx, nullptr);
}

// Returns 1 for a real save, 0 for one still deferred and -1 when there is no token.
int domNewestSaveTokenIsReal(VmContext* ctx) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    const auto* t = s ? static_cast<const DomSaveToken*>(s->saveTokens) : nullptr;
    return t ? t->realSave : -1;
}

int32_t domNewestSaveToken(VmContext* ctx) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    const auto* t = s ? static_cast<const DomSaveToken*>(s->saveTokens) : nullptr;
    return t ? t->number : 0;
}

// Frees the records only: no grestore is run and no recorded value is put back. Returns how many
// tokens were dropped.
int domDropSaveTokens(VmContext* ctx) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return 0;
    int n = 0;
    while (auto* t = static_cast<DomSaveToken*>(s->saveTokens)) {
        s->saveTokens = t->next;
        freeToken(ctx, t);
        ++n;
    }
    return n;
}

}  // namespace KPL
