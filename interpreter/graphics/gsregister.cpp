// Entry of the graphics, colour and device procedures into the runtime: the
// operator tables, the PDF content operators, the object destructors and the
// seams of vmSubsystems().
#include <mutex>

#include "blend.h"
#include "gfxprivate.h"
#include "screen.h"

// Gives the procedures one signature, the one that the rows of kGraphicsOperators and
// kGsPdfOperators store as a function pointer. opGsave, opGrestore and opGrestoreall are defined
// in gsstate.cpp.
#define OP(name) int name(VmContext* ctx, VmOperator* op)
OP(opGsave);
OP(opGrestore);
OP(opGrestoreall);
OP(opSetlinewidth);
OP(opCurrentlinewidth);
OP(opSetlinecap);
OP(opCurrentlinecap);
OP(opCurrentlinejoin);
OP(opSetmiterlimit);
OP(opCurrentmiterlimit);
OP(opSetdash);
OP(opCurrentdash);
OP(opSetflat);
OP(opCurrentflat);
OP(opSetsmoothness);
OP(opCurrentsmoothness);
OP(opSetstrokeadjust);
OP(opCurrentstrokeadjust);
OP(opSetoverprint);
OP(opCurrentoverprint);
OP(opSetoverprintmode);
OP(opCurrentoverprintmode);
OP(opSettransfer);
OP(opSetcolortransfer);
OP(opSetblackgeneration);
OP(opCurrenttransfer);
OP(opCurrentcolortransfer);
OP(opMatrix);
OP(opCurrentmatrix);
OP(opInitmatrix);
OP(opSetmatrix);
OP(opConcat);
OP(opConcatmatrix);
OP(opInvertmatrix);
OP(opTranslate);
OP(opScale);
OP(opRotate);
OP(opTransform);
OP(opPdfCm);
OP(opNewpath);
OP(opMoveto);
OP(opCurveto);
OP(opPdfV);
OP(opPdfY);
OP(opPdfRe);
OP(opClosepath);
OP(opArc);
OP(opArct);
OP(opCurrentpoint);
OP(opPathbbox);
OP(opReversepath);
OP(opFlattenpath);
OP(opStrokepath);
OP(opSetbbox);
OP(opUappend);
OP(opPathforall);
OP(opUpath);
OP(opFill);
OP(opClip);
OP(opRectfill);
OP(opRectstroke);
OP(opUfill);
OP(opUstroke);
OP(opUstrokepath);
OP(opInfill);
OP(opInufill);
OP(opInustroke);
OP(opSetucacheparams);
OP(opUcachestatus);
OP(opClippath);
OP(opInitclip);
OP(opGstate);
OP(opCurrentgstate);
OP(opSetgstate);
OP(opClipsave);
OP(opCliprestore);
OP(opInitgraphics);
#undef OP

namespace {

// Several names may share a procedure; rows that do so differ in the third number. opMoveto, for
// example, stands for moveto with 0, rmoveto with 1, lineto with 2 and rlineto with 3. The loop in
// gsRegister stops at the first null procedure, so the closing row must stay last: a row added
// after it would not be registered.
const VmOperatorDef kGraphicsOperators[] = {
    {opGsave, SN_gsave, 0},
    {opGrestore, SN_grestore, 0},
    {opGrestoreall, SN_grestoreall, 0},
    {opSetlinewidth, SN_setlinewidth, 0},
    {opCurrentlinewidth, SN_currentlinewidth, 0},
    {opSetlinecap, SN_setlinecap, 0},
    {opSetlinecap, SN_setlinejoin, 1},
    {opCurrentlinecap, SN_currentlinecap, 0},
    {opCurrentlinejoin, SN_currentlinejoin, 0},
    {opSetmiterlimit, SN_setmiterlimit, 0},
    {opCurrentmiterlimit, SN_currentmiterlimit, 0},
    {opSetdash, SN_setdash, 0},
    {opCurrentdash, SN_currentdash, 0},
    {opSetflat, SN_setflat, 0},
    {opCurrentflat, SN_currentflat, 0},
    {opSetsmoothness, SN_setsmoothness, 0},
    {opCurrentsmoothness, SN_currentsmoothness, 0},
    {opSetstrokeadjust, SN_setstrokeadjust, 0},
    {opCurrentstrokeadjust, SN_currentstrokeadjust, 0},
    {opSetoverprint, SN_setoverprint, 0},
    {opCurrentoverprint, SN_currentoverprint, 0},
    {opSetoverprintmode, SN_setoverprintmode, 0},
    {opCurrentoverprintmode, SN_currentoverprintmode, 0},
    {opSettransfer, SN_settransfer, 0},
    {opSetcolortransfer, SN_setcolortransfer, 0},
    {opSetblackgeneration, SN_setblackgeneration, 0},
    {opSetblackgeneration, SN_setundercolorremoval, 1},
    {opCurrenttransfer, SN_currenttransfer, 0},
    {opCurrenttransfer, SN_currentblackgeneration, 1},
    {opCurrenttransfer, SN_currentundercolorremoval, 2},
    {opCurrentcolortransfer, SN_currentcolortransfer, 0},
    {opMatrix, SN_matrix, 0},
    {opCurrentmatrix, SN_defaultmatrix, 0},
    {opCurrentmatrix, SN_identmatrix, 1},
    {opCurrentmatrix, SN_currentmatrix, 2},
    {opInitmatrix, SN_initmatrix, 0},
    {opSetmatrix, SN_setmatrix, 0},
    {opConcat, SN_concat, 0},
    {opConcatmatrix, SN_concatmatrix, 0},
    {opInvertmatrix, SN_invertmatrix, 0},
    {opTranslate, SN_translate, 0},
    {opScale, SN_scale, 0},
    {opRotate, SN_rotate, 0},
    {opTransform, SN_transform, 0},
    {opTransform, SN_dtransform, 1},
    {opTransform, SN_itransform, 2},
    {opTransform, SN_idtransform, 3},
    {opNewpath, SN_newpath, 0},
    {opMoveto, SN_moveto, 0},
    {opMoveto, SN_rmoveto, 1},
    {opMoveto, SN_lineto, 2},
    {opMoveto, SN_rlineto, 3},
    {opCurveto, SN_curveto, 0},
    {opCurveto, SN_rcurveto, 1},
    {opClosepath, SN_closepath, 0},
    {opArc, SN_arc, 0},
    {opArc, SN_arcn, 1},
    {opArct, SN_arcto, 0},
    {opArct, SN_arct, 1},
    {opCurrentpoint, SN_currentpoint, 0},
    {opPathbbox, SN_pathbbox, 0},
    {opReversepath, SN_reversepath, 0},
    {opFlattenpath, SN_flattenpath, 0},
    {opStrokepath, SN_strokepath, 0},
    {opSetbbox, SN_setbbox, 0},
    {opUappend, SN_uappend, 0},
    {opPathforall, SN_pathforall, 0},
    {opUpath, SN_upath, 0},
    {opFill, SN_fill, 0},
    {opFill, SN_eofill, 1},
    {opFill, SN_stroke, 2},
    {opClip, SN_clip, 0},
    {opClip, SN_eoclip, 1},
    {opRectfill, SN_rectfill, 0},
    {opRectfill, SN_rectclip, 1},
    {opRectstroke, SN_rectstroke, 0},
    {opUfill, SN_ufill, 0},
    {opUfill, SN_ueofill, 1},
    {opUstroke, SN_ustroke, 0},
    {opUstrokepath, SN_ustrokepath, 0},
    {opInfill, SN_infill, 0},
    {opInfill, SN_ineofill, 1},
    {opInfill, SN_instroke, 2},
    {opInufill, SN_inufill, 0},
    {opInufill, SN_inueofill, 1},
    {opInustroke, SN_inustroke, 0},
    {opSetucacheparams, SN_setucacheparams, 0},
    {opUcachestatus, SN_ucachestatus, 0},
    {opClippath, SN_clippath, 0},
    {opInitclip, SN_initclip, 0},
    {opGstate, SN_gstate, 0},
    {opCurrentgstate, SN_currentgstate, 0},
    {opSetgstate, SN_setgstate, 0},
    {opClipsave, SN_clipsave, 0},
    {opCliprestore, SN_cliprestore, 0},
    {opInitgraphics, SN_initgraphics, 0},
    {nullptr, 0, 0},
};

// --- Seams ---------------------------------------------------------------------------------

int seamSave(VmContext* ctx) {
    // gsSave ends with a notice to the device, so VM_NOTHANDLED only says that the notice was not
    // taken up. The entry is linked by then, and the save counts as done.
    const int r = gsSave(ctx);
    return r == VM_NOTHANDLED ? 0 : r;
}

// Hands the runtime a plain pointer to the newest entry of the save chain. It comes back as entry
// in seamRestoreToState, where it is compared by address with the gstate of the open saves. Null
// means there is no entry to come back to.
void* seamSavedState(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->saved || gsIsClipEntry(gs->saved)) return nullptr;
    // The runtime asks right after the save of a VM save: that entry is a save level.
    auto* e = static_cast<GsState*>(gs->saved);
    // With this mark gsApplySaved copies from the entry and leaves it on the chain, so a grestore
    // inside the save can be repeated. gsUnwindToEntry turns it back into GSK_GSAVE when the save
    // itself is restored, and the entry is then consumed.
    e->saveKind = GSK_SAVE;
    return e;
}

int seamRestoreToState(VmContext* ctx, void* entry) {
    // A radial ramp still being collected is painted before the state goes
    // (the restore asks again once it is); one that cannot be pushed is gone.
    if (blendRampPending(ctx) && blendFlushPending(ctx, nullptr) == VM_PUSHED) return VM_PUSHED;
    // The level is looked up before the unwind, which may free the entry. It stays -1 when no save
    // on the local list holds this entry, and the gstate objects are then left alone.
    int level = -1;
    for (VmSave* s = ctx->g->innermostLocalSave; s; s = s->enclosing)
        if (s->gstate == entry) {
            level = s->level;
            break;
        }
    const int r = gsUnwindToEntry(ctx, entry);
    // A device switch runs its procedures first; the restore asks again after them.
    if (r == VM_PUSHED) return r;
    // Runs even when the unwind answered an error, which is still returned below. If the entry is
    // already off the chain when the restore asks again, gsUnwindToEntry answers 0 and the objects
    // are restored now.
    if (level >= 0) gsRestoreGstateObjects(ctx, level);
    return r == VM_NOTHANDLED ? 0 : r;
}

int seamInitRoot(VmContext* ctx, void** root) {
    *root = nullptr;
    GsState* s = gsNewRecord(ctx);
    if (!s) return E_VMerror;
    void* previous = ctx->gstate;
    const int e = gsInitialise(ctx, s);
    // gsInitialise can fail halfway, with references already taken. The new record is made current
    // while gsReleaseAll undoes it, then the former state is put back and the record is freed
    // last. root stays null on this path.
    if (e) {
        ctx->gstate = s;
        gsReleaseAll(ctx, s);
        ctx->gstate = previous;
        gsFreeRecord(ctx, s);
        return e;
    }
    ctx->gstate = s;
    *root = s;
    return 0;
}

int seamReleaseRoot(VmContext* ctx, void* root) {
    if (!root) return 0;
    auto* s = static_cast<GsState*>(root);
    void* previous = ctx->gstate;
    ctx->gstate = s;
    gsReleaseAll(ctx, s);
    // If the root was itself the current state, the context is left with none rather than with a
    // pointer to the record freed on the next line.
    ctx->gstate = previous == s ? nullptr : previous;
    gsFreeRecord(ctx, s);
    return 0;
}

void seamCacheInit(VmContext*) {}

void seamCacheRelease(VmContext* ctx) {
    auto* g = static_cast<GfxGlobals*>(ctx->g->graphics);
    if (!g) return;
    // These releases run while ctx->g->graphics still points to the globals. The block is freed
    // and the pointer cleared after them, so a second call returns at the null test above.
    blendDropPending(ctx);
    ucacheFlush(ctx);
    htCacheFreeAll(ctx);
    shapeFreeTemporaries(ctx);
    if (g->empty) objRelease(ctx, vmVal(g->empty));
    objRelease(ctx, g->cmykProc);
    for (GstateCow* c = g->cow; c;) {
        GstateCow* next = c->next;
        memFree(ctx, c);
        c = next;
    }
    memFree(ctx, g);
    ctx->g->graphics = nullptr;
}

int seamCopyGState(VmContext* ctx) { return gsCopyObject(ctx); }

// A device that takes save notices defers save and restore like gsave and grestore.
bool seamCapturing(VmContext* ctx) {
    // No current state counts as not capturing. The flag is the one opGsave, opGrestore and
    // opGrestoreall test before they take the deferred way.
    const GsState* gs = gsCurrent(ctx);
    return gs && (gs->devFlags & DEV_SAVE_NOTICES);
}

}  // namespace

// Changes just the bits named by mask. With options 12, mask 6 and value 2, 12 & ~6 leaves 8, 2 &
// 6 gives 2, and the result is 10. Without graphics globals nothing happens.
void gsSetOptions(VmContext* ctx, uint32_t mask, uint32_t value) {
    if (GfxGlobals* g = gfxGlobals(ctx)) g->options = (g->options & ~mask) | (value & mask);
}

// Shared procedures keep the third number they have in kGraphicsOperators: l is opMoveto with 2,
// like lineto, and j is opSetlinecap with 1, like setlinejoin. The table is passed on without a
// count, so the null row marks its end.
const VmOperatorDef kGsPdfOperators[] = {
    {opPdfCm, SN_cm, 0},   {opSetlinewidth, SN_w, 0}, {opSetlinecap, SN_J, 0}, {opSetlinecap, SN_j, 1},
    {opSetmiterlimit, SN_M, 0}, {opSetdash, SN_d, 0},     {opMoveto, SN_m, 0},     {opMoveto, SN_l, 2},
    {opCurveto, SN_c, 0},  {opPdfV, SN_v, 0},         {opPdfY, SN_y, 0},       {opPdfRe, SN_re, 0},
    {opClosepath, SN_h, 0}, {nullptr, 0, 0},
};

void gsRegister() {
    // The registration runs once however many callers there are, and a caller on another thread
    // waits until it is finished.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const VmOperatorDef* d = kGraphicsOperators; d->proc; ++d) vmRegisterOperator(d->sysName, d->proc);
        vmRegisterPdfOperators(kGsPdfOperators);
        VmSubsystemTable& t = vmSubsystems();
        t.gsSave = seamSave;
        t.gsSavedState = seamSavedState;
        t.gsRestoreToState = seamRestoreToState;
        t.gsInitRoot = seamInitRoot;
        t.gsReleaseRoot = seamReleaseRoot;
        t.gsReleaseObjectDevices = gsReleaseObjectDevices;
        t.gsCacheInit = seamCacheInit;
        t.gsCacheRelease = seamCacheRelease;
        t.gsCopyGState = seamCopyGState;
        t.gsCapturing = seamCapturing;
        t.gsDefer = gsPushDeferred;
        t.destroy[VT_PATH] = pathDestroy;
        t.destroy[VT_SHAPE] = shapeDestroy;
        t.destroy[VT_GSTATE] = gstateObjDestroy;
        devRegister();
        devAddBuiltin(&kDevMask);
        gsRegisterPaintOperators();
        colourRegister();
        pageDeviceRegister();
    });
}
