// Groups, canvases and transparency groups: nested graphics-state scopes, and
// on the render road group brackets sent to the transparency devices; on the
// PDF output transparency groups are captured as form groups.
#include <algorithm>
#include <cmath>
#include <vector>

#include "devices.h"
#include "forms.h"
#include "domgroup.h"
#include "dompaint.h"
#include "graphics.h"
#include "kplerror.h"
#include "pdfcontentdetails.h"
#include "pvalue.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Paints group nodes as scopes: a paint function saves the state, pushes a step frame, opens
// matrix and clip with openScope and returns VM_PUSHED; the step then paints the children and
// restores by the saved token. Transparency groups may also run between domBeginTransparencyGroup
// and domEndTransparencyGroup, which send device controls or, on PDF output, capture a form. Open
// captures form a stack in DomAdapterState, so begins and ends must nest. Clean-ups release what a
// record holds and put changed adapter state back. Where waiting for frames is impossible, noDefer
// turns VM_PUSHED into an error.
int noDefer(int r) { return r == VM_PUSHED ? E_undefinedresult : r; }

// No clip at all is not an empty clip: only a clip shape with zero bands lets nothing through.
bool clipIsEmpty(VmContext* ctx) {
    const PathObj* clip = gsCurrent(ctx)->clip;
    return clip && clip->shape && clip->shape->bandCount == 0;
}

template <typename T>
void releaseRef(T*& p) {
    // The pointer is cleared as well, so clean-ups can run over a record that was partly released
    // before.
    if (p) p->release();
    p = nullptr;
}

// --- Plain groups ------------------------------------------------------------------------------

struct GroupStep {
    // Runs 0, 5, 7, 9: begin bracket, children, end bracket with restore, done.
    int32_t stage;
    IDOMNode* firstChild;  // counted
    IDOMGroup* group;      // counted
    IRCObject* details;    // optional-content details, counted
    IRCObject* structure;  // marked-content details, counted
    uint8_t detach;
    // This flag and the next record which device brackets openScope was asked to open; the
    // clean-up closes them.
    uint8_t marked;
    uint8_t aliased;
    uint32_t paintFlags;
    // The save that domPaintGroup made; stage 7 restores to it.
    int32_t token;
};

struct ContentBracket {
    int32_t kind;  // 0 begin, 1 end
    int32_t reserved;
    void* details;
};
// The block goes to the devices as raw bytes, so its layout is pinned: two 4-byte integers and an
// 8-byte pointer.
static_assert(sizeof(ContentBracket) == 16);

int sendContentBracket(VmContext* ctx, GroupStep* r, int32_t kind) {
    // Optional-content details win when the group has both kinds, so one pair of brackets is sent,
    // not two.
    ContentBracket b{kind, 0, r->details ? static_cast<void*>(r->details) : static_cast<void*>(r->structure)};
    const int e = devControl(ctx, 0x2000f, &b, sizeof b);
    // Dropping both references is the signal itself: stage 7 then finds neither and sends no end.
    if (e == VM_NOTHANDLED) {
        // Nobody takes the brackets: no end follows.
        releaseRef(r->details);
        releaseRef(r->structure);
        return 0;
    }
    return noDefer(e);
}

int groupCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<GroupStep>(f);
    releaseRef(r->firstChild);
    releaseRef(r->group);
    releaseRef(r->details);
    releaseRef(r->structure);
    // The flag is cleared before the call, so the mark cannot be ended twice.
    if (r->marked) {
        r->marked = 0;
        domEndMarkedNode(ctx);
    }
    if (r->aliased) {
        r->aliased = 0;
        // Closes the bracket that openScope opened with control 0x20003. Devices that ignore it
        // are fine; another result is handed back in place of 1.
        const int e = devControl(ctx, 0x20004, nullptr, 0);
        if (e != 0 && e != VM_NOTHANDLED) return e;
    }
    return 1;
}

// Runs the scope once domPaintGroup has opened it. Each stage stores its successor before calling
// out, so a call that pushes frames can leave the loop and the next entry continues behind it.
VmValue groupStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<GroupStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0:
            r->stage = 5;
            if (r->details || r->structure)
                if (const int e = sendContentBracket(ctx, r, 0)) return VmValue(e);
            break;
        case 5: {
            r->stage = 7;
            // attach takes over the record's reference without adding one. The field is cleared at
            // once, or the clean-up would release the node again.
            const shared_ptr<IDOMNode> first = shared_ptr<IDOMNode>::attach(r->firstChild);
            r->firstChild = nullptr;
            if (const int e = domPaintNodeList(ctx, first, shared_ptr<IDOMNode>(r->group), r->detach != 0))
                return VmValue(e);
            break;
        }
        case 7:
            // The end bracket goes out before the state is restored, so it is sent in the same
            // scope as the begin.
            r->stage = 9;
            if (r->details || r->structure)
                if (const int e = sendContentBracket(ctx, r, 1)) return VmValue(e);
            if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        case 9:
            return 0;
        default:
            domUnknownStage("KPL::domPaintGroupFetch", __LINE__);
        }
    }
}

bool isAliasedCanvas(const IDOMGroup* group) {
    const auto* canvas = dynamic_cast<const IDOMCanvas*>(group);
    return canvas && canvas->getEdgeMode() == 1;
}

// Matrix, clip and the brackets of a group scope (after its token was taken).
int openScope(VmContext* ctx, const IDOMGroup* group, bool marked, bool aliased, bool setMatrix) {
    // A device that does not handle a bracket is no error, but a bracket that would wait for
    // frames is, because this function cannot be resumed.
    if (marked)
        if (const int e = domBeginMarkedNode(ctx); e != 0 && e != VM_NOTHANDLED) return noDefer(e);
    if (aliased)
        if (const int e = devControl(ctx, 0x20003, nullptr, 0); e != 0 && e != VM_NOTHANDLED) return noDefer(e);
    shared_ptr<IDOMPathGeometry> clip;
    CTransformMatrix<double> m;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            clip = group->getClip();
            m = group->getTransform();
            return 0;
        }))
        return e;
    // The matrix is set before the clip, so the clip path is built while the group's transform is
    // in force.
    if (setMatrix)
        if (const int e = domSetNodeMatrix(ctx, m)) return e;
    if (clip) {
        // The path is emptied before and after, so the clip neither picks up older segments nor
        // leaves its own for the children.
        if (const int e = gsNewPath(ctx)) return e;
        if (const int e = domAppendPathGeometryToGS(ctx, clip, true)) return e;
        int32_t rule = 0;
        if (const int e = domGuard(ctx, E_typecheck, [&] { rule = clip->getFillRule(); return 0; })) return e;
        if (const int e = domClipCurrentPath(ctx, rule)) return e;
        if (const int e = gsNewPath(ctx)) return e;
    }
    return 0;
}

// --- Transparency groups -----------------------------------------------------------------------

struct TransparencyStep {
    // Runs 0, 1, 2, 5, 6, 7, 9: mask, colour space, begin, children, end, restore, done. A form
    // that was captured before jumps from 2 to 7.
    int32_t stage;
    IDOMNode* firstChild;          // counted
    IDOMGroup* group;              // counted
    IDOMBrush* opacityMask;        // counted
    // Held as x, y, width and height, already cut to the clip.
    double bounds[4];
    // False means that the children paint straight into the surrounding content, with no begin and
    // no end.
    uint8_t needsGroup;
    uint8_t marked;
    uint8_t aliased;
    // The adapter's value before this group, put back by the clean-up as is savedGroupSpace.
    uint8_t savedKnockout;
    // Tells stage 2 that the current colour space is the group's own and belongs in the group
    // record.
    uint8_t isolatedSpaceSet;
    uint32_t paintFlags;
    int32_t token;
    IDOMColorSpace* savedGroupSpace;  // not owned
    // Zero means that the group is not reusable: its form is neither looked up nor registered.
    uint64_t reuseKey;
};

int transparencyCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<TransparencyStep>(f);
    releaseRef(r->firstChild);
    releaseRef(r->group);
    releaseRef(r->opacityMask);
    if (r->marked) {
        r->marked = 0;
        domEndMarkedNode(ctx);
    }
    // Put back on failure as well as on success, so a group that stops halfway does not pass its
    // knockout mode or colour space on to its surroundings.
    if (DomAdapterState* s = domAdapterStateOf(ctx)) {
        s->knockoutInEffect = r->savedKnockout;
        s->currentGroupSpace = r->savedGroupSpace;
    }
    if (r->aliased) {
        r->aliased = 0;
        const int e = devControl(ctx, 0x20004, nullptr, 0);
        if (e != 0 && e != VM_NOTHANDLED) return e;
    }
    return 1;
}

// Sets up, paints and closes a transparency group in the scope that domPaintTransparencyGroup
// opened. As in groupStep, the next stage is stored before each call that may push frames.
VmValue transparencyStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<TransparencyStep>(f);
    // A borrowed pointer: the counted reference in the record keeps the group alive while the step
    // runs.
    auto* group = dynamic_cast<IDOMTransparencyGroup*>(r->group);
    if (!group) return VmValue(E_typecheck);
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 0:
            r->stage = 1;
            if (r->opacityMask)
                if (const int e = domSetOpacityMask(ctx, r->bounds, shared_ptr<IDOMBrush>(r->opacityMask)))
                    return VmValue(e);
            break;
        case 1:
            r->stage = 2;
            if (r->needsGroup) {
                shared_ptr<IDOMColorSpace> space;
                bool isolated = false;
                if (const int e = domGuard(ctx, E_undefined, [&] {
                        space = group->getColorSpace();
                        isolated = group->isIsolated();
                        return 0;
                    }))
                    return VmValue(e);
                // Only an isolated group brings in its own colour space; otherwise the current one
                // stays and the group record keeps its -1 values.
                if (space && isolated) {
                    r->isolatedSpaceSet = 1;
                    s->currentGroupSpace = space.get();  // the group holds it while it paints
                    if (const int e = domSetColourSpace(ctx, space, false)) return VmValue(e);
                }
            }
            break;
        case 2: {
            r->stage = 5;
            // Without a group, stage 5 paints the children directly and stage 6 has nothing to
            // end.
            if (!r->needsGroup) break;
            float opacity = 1;
            int32_t blend = kDOMBlendModeNormal;
            bool isolated = false, knockout = false;
            PValue shape;
            bool alphaIsShape = false;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    opacity = group->getOpacity();
                    blend = group->getBlendMode();
                    isolated = group->isIsolated();
                    knockout = group->isKnockout();
                    // A missing property, or one that is not an integer, counts as false.
                    alphaIsShape = group->getProperty("AlphaIsShape", shape) && shape.getTag() == PValue::kInt &&
                                   shape.getInt() != 0;
                    return 0;
                }))
                return VmValue(e);
            // The group's opacity multiplies what is already wanted: an alpha of 0.5 and a group
            // opacity of 0.5 give 0.25. This is sent before the group begins, since it governs how
            // the finished group is laid down, not its content.
            s->wanted.fillAlpha *= opacity;
            s->wanted.strokeAlpha *= opacity;
            s->wanted.alphaIsShape = alphaIsShape ? 1 : 0;
            s->wanted.blendMode = domConvertBlendMode(blend);
            s->wanted.flags = 0xb;
            // The state must be sent completely here, as the begin below depends on it; a send
            // that waits for frames is therefore an error.
            if (domSendTransparencyState(ctx, false, false) == VM_PUSHED) {
                reportWarningMessage("KPL::domPaintTransparencyGroupFetch", "Execute returned from Trans Params?");
                return VmValue(E_configurationerror);
            }
            // Looked up only after the alphas and blend mode were sent, so a reused form is still
            // placed with this group's own values.
            if (r->reuseKey && (s->paintFlags & DOM_PAINT_PDFOUT)) {
                void* id = nullptr;
                float matrix[6];
                if (domFindRegisteredForm(s, r->reuseKey, &id, matrix)) {
                    // Met before: the captured form is placed again and the content skipped.
                    r->stage = 7;
                    if (const int e = domPlaceCapturedForm(ctx, id, matrix)) return VmValue(e);
                    break;
                }
            }
            // The -1 values stand for no colour space of its own; beginGroupForm then writes no CS
            // entry.
            DomGroupRecord record{-1, -1, 0};
            if (r->isolatedSpaceSet) {
                const GsState* gs = gsCurrent(ctx);
                record.blendModel = int32_t(gs->colour.family);
                record.converterIndex = domGroupConverterIndex(gs->colour.profileIndex);
            }
            // Bit 2 means isolated and bit 1 knockout, so a group with both sends 3.
            // beginGroupForm reads the same bits back.
            if (isolated) record.flags |= 2;
            if (knockout) record.flags |= 1;
            if (const int e = domBeginTransparencyGroup(ctx, &record, r->bounds, r->reuseKey)) return VmValue(e);
            break;
        }
        case 5: {
            r->stage = 6;
            const shared_ptr<IDOMNode> first = shared_ptr<IDOMNode>::attach(r->firstChild);
            r->firstChild = nullptr;
            if (const int e = domPaintNodeList(ctx, first, nullptr, false)) return VmValue(e);
            break;
        }
        case 6:
            r->stage = 7;
            // Ends only what stage 2 began; both stages test the same flag.
            if (r->needsGroup)
                if (const int e = domEndTransparencyGroup(ctx, false)) return VmValue(e);
            break;
        case 7:
            r->stage = 9;
            // Restores the scope's own save. The one made by domBeginTransparencyGroup has been
            // taken back by the end in stage 6.
            if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        case 9:
            return 0;
        default:
            domUnknownStage("KPL::domPaintTransparencyGroupFetch", __LINE__);
        }
    }
}

// The group's bounds cut to the clip's device box grown by 2 units.
void clipBounds(VmContext* ctx, double bounds[4]) {
    // Works in the coordinates of the current matrix, so openScope must have run. With an identity
    // matrix, bounds 0, 0, 100, 100 and a clip of x 10 to 50 and y 20 to 40, the grown box is 8 to
    // 52 by 18 to 42 and the result is 8, 18, 44, 24.
    GsState* gs = gsCurrent(ctx);
    PathObj* clip = gs->clip;
    // Without a valid clip box or an invertible matrix the bounds stay as they were, larger than
    // needed but still covering the group.
    if (!clip || !(clip->boundsState & PB_VALID)) return;
    float inverse[6];
    if (!gsMatrixInvert(inverse, gs->sp.dm)) return;
    // The clip box is stored as x0, x1, y0, y1, unlike the x, y, width, height of the bounds.
    float x0 = clip->bounds[0] - 2, x1 = clip->bounds[1] + 2, y0 = clip->bounds[2] - 2, y1 = clip->bounds[3] + 2;
    if (!gsMatrixTransformBBox(inverse, &x0, &y0, &x1, &y1)) return;
    const double bx0 = std::max(bounds[0], double(x0)), by0 = std::max(bounds[1], double(y0));
    const double bx1 = std::min(bounds[0] + bounds[2], double(x1)), by1 = std::min(bounds[1] + bounds[3], double(y1));
    bounds[0] = bx0;
    bounds[1] = by0;
    // A group wholly outside the clip gets a negative extent here; domMakeGroupFormDict raises it
    // to zero.
    bounds[2] = bx1 - bx0;
    bounds[3] = by1 - by0;
}

// --- Transparency groups as forms (PDF output) -------------------------------------------------

// A group's capture: the form dictionary (which owns the form record) and
// the identifier the capturing device gave the form.
struct OpenGroupForm {
    // Copying this struct adds no references, so just one copy may count as the owner; code that
    // passes a form on clears or removes the copy it came from.
    VmDict* dict;        // counted
    FormRecord* record;  // counted
    void* id;
};

void releaseGroupForm(VmContext* ctx, OpenGroupForm& f) {
    // Both fields may be null, which makes this fit for a capture that never got its record.
    if (f.record) objRelease(ctx, vmVal(&f.record->h));
    if (f.dict) objRelease(ctx, vmVal(f.dict));
    f.record = nullptr;
    f.dict = nullptr;
}

// Takes over v, releasing it if the store fails. Null and error codes count as failure, so the
// result of a creating call can be passed in unchecked.
bool putValue(VmContext* ctx, VmDict* d, const char* key, VmValue v) {
    if (v == VM_NULL || vmIsCode(v)) return false;
    if (dictPut(ctx, d, nameFromCString(ctx, key), v) != 0) {
        if (vmIsHeap(v)) objRelease(ctx, v);
        return false;
    }
    return true;
}

}  // namespace

// Builds the dictionary for a captured group: a form with an identity Matrix, a BBox taken from
// the bounds, and a Group dictionary with S, I, K and perhaps CS. On success the caller owns *out;
// on failure it stays null.
int domMakeGroupFormDict(VmContext* ctx, const double* bounds, bool isolated, bool knockout, bool withSpace,
                         VmDict** out) {
    *out = nullptr;
    double x = 0, y = 0, w = 0, h = 0;
    // Null bounds, or any value that is not finite, leave the zeros in place and so end in the
    // smallest box.
    if (bounds && std::isfinite(bounds[0]) && std::isfinite(bounds[1]) && std::isfinite(bounds[2]) &&
        std::isfinite(bounds[3])) {
        x = bounds[0];
        y = bounds[1];
        w = std::max(bounds[2], 0.0);
        h = std::max(bounds[3], 0.0);
    }
    // A box of no extent still needs some size; one no float holds is that small box too.
    float box[4] = {float(x), float(y), float(x + std::max(w, 0.001)), float(y + std::max(h, 0.001))};
    if (!std::isfinite(box[0]) || !std::isfinite(box[1]) || !std::isfinite(box[2]) || !std::isfinite(box[3])) {
        box[0] = box[1] = 0;
        box[2] = box[3] = 0.001f;
    }
    static const float kIdentity[6] = {1, 0, 0, 1, 0, 0};
    VmDict* d = vmNewDict(ctx, 8, 0);
    if (!d) return E_VMerror;
    VmDict* g = vmNewDict(ctx, 4, 0);
    if (!g) {
        objRelease(ctx, vmVal(d));
        return E_VMerror;
    }
    bool ok = putValue(ctx, g, "S", nameSystem(ctx, SN_Transparency)) && putValue(ctx, g, "I", vmBool(isolated)) &&
              putValue(ctx, g, "K", vmBool(knockout));
    if (ok && withSpace) {
        const VmValue space = gsCurrent(ctx)->colour.space;
        if (space != VM_NULL && space != 0) {
            // putValue uses up a reference, while the graphics state keeps its own to the same
            // colour space.
            if (vmIsHeap(space)) objAddRef(space);
            ok = putValue(ctx, g, "CS", space);
        }
    }
    // The && chain stops at the first failure, so later arrays are not even created and cannot be
    // left behind.
    ok = ok && dictPutSysName(ctx, d, SN_FormType, vmInt(1)) == 0 &&
         putValue(ctx, d, "BBox", domMakeRealArray(ctx, 4, box)) &&
         putValue(ctx, d, "Matrix", domMakeRealArray(ctx, 6, kIdentity));
    if (ok) {
        ok = dictPutSysName(ctx, d, SN_Group, vmVal(g)) == 0;
        if (ok) g = nullptr;  // the form dictionary holds it
    }
    // Still set only if the form dictionary did not take it over.
    if (g) objRelease(ctx, vmVal(g));
    if (!ok) {
        objRelease(ctx, vmVal(d));
        return E_VMerror;
    }
    *out = d;
    return 0;
}

// Starts capturing into form dictionary d and fetches the form record attached to it. Both 0 and
// VM_PUSHED are successes that leave *record set with a reference the caller must release; *id can
// be used only after the waiting frames have run.
int domBeginCaptureOf(VmContext* ctx, VmDict* d, void** id, FormRecord** record) {
    *record = nullptr;
    // 2: the capture's start waits for frames; *id is filled once they have run.
    const int begun = domBeginFormCapture(ctx, d, id);
    if (begun && begun != VM_PUSHED) return begun;
    VmObject* attached = d->storage ? d->storage->attached : nullptr;
    if (!attached || attached->type != VT_FORM) {
        // The capture has already begun at this point, so its device save is unwound before the
        // error is reported.
        gsUnwindTo(ctx, nullptr, GSK_DEVICE);
        return E_undefined;
    }
    objAddRef(vmVal(attached));
    *record = reinterpret_cast<FormRecord*>(attached);
    return begun;
}

// Tells the devices that the form with this record's id is complete, then unwinds to the save
// under which the capture started.
int domEndCaptureOf(VmContext* ctx, const FormRecord* record) {
    // The capture ends at the save its device was pushed under.
    GsState* marked = domStateOfSaveKind(ctx, GSK_DEVICE);
    if (!marked || !record) return E_undefined;
    int32_t serial = record->id;
    // Sent to the device chain kept in the saved state, the one the capture was laid over, and
    // before the unwinding removes that state from reach.
    const int e = devForwardControl(ctx, 0x1000f, &serial, sizeof serial, marked->chain);
    if (e == VM_PUSHED) return E_undefinedresult;
    if (e != 0 && e != VM_NOTHANDLED) return e;
    const int u = gsUnwindTo(ctx, nullptr, GSK_DEVICE);
    // Having nothing to unwind is accepted as success.
    if (u == VM_NOTHANDLED) return 0;
    return u;
}

namespace {

// A group's form on the PDF output: its capture begins in a frame, as its
// start may wait for frames of the devices below; then the group is open.
struct GroupFormStep {
    // 0 starts the capture, 1 registers the form and opens the group, 2 has nothing left to do.
    int32_t stage;
    OpenGroupForm form;  // held until the group is open
    uint64_t reuseKey;
};

int groupFormCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    // Releases only what the step still holds: groupFormStep empties the form once the open group
    // has taken it.
    releaseGroupForm(f->ctx, vmFrameDataAs<GroupFormStep>(f)->form);
    return 1;
}

VmValue groupFormStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<GroupFormStep>(f);
    if (r->stage == 0) {
        r->stage = 1;
        const int e = domBeginCaptureOf(ctx, r->form.dict, &r->form.id, &r->form.record);
        // The stage is already 1, so the next entry goes on to open the group without starting a
        // second capture.
        if (e == VM_PUSHED) return VM_PUSHED;
        if (e) return VmValue(e);
    }
    if (r->stage != 1) return 0;
    r->stage = 2;
    DomAdapterState* s = domAdapterStateOf(ctx);
    int e = s ? 0 : int(E_undefined);
    // Registered under its key as soon as the capture has begun; transparencyStep finds it there
    // for later uses of the same group.
    if (!e && r->reuseKey) e = domRegisterForm(ctx, s, r->reuseKey, r->form.id, r->form.record->matrix);
    if (!e)
        e = domGuard(ctx, E_VMerror, [&] {
            // Made on first use and kept as an untyped pointer in the adapter state;
            // domDropOpenGroupForms deletes it.
            if (!s->openGroupForms) s->openGroupForms = new std::vector<OpenGroupForm>;
            static_cast<std::vector<OpenGroupForm>*>(s->openGroupForms)->push_back(r->form);
            return 0;
        });
    if (e) {
        // The group could not be opened, so the capture is abandoned. The record still holds the
        // form and the clean-up releases it.
        gsUnwindTo(ctx, nullptr, GSK_DEVICE);
        return VmValue(e);
    }
    r->form = OpenGroupForm{nullptr, nullptr, nullptr};  // the open group holds it
    ++s->groupDepth;
    // The content starts from a fresh transparency state, as the group's alphas apply to the form
    // as a whole when it is placed.
    e = domResetTransparencyState(ctx, true);
    return VmValue(e == VM_NOTHANDLED ? 0 : e);
}

// Translates the group record for the form dictionary: bit 2 becomes isolated, bit 1 knockout, and
// a blendModel above 0 asks for the colour space.
int beginGroupForm(VmContext* ctx, const DomGroupRecord* record, const double* bounds, uint64_t reuseKey) {
    VmDict* d = nullptr;
    if (const int e = domMakeGroupFormDict(ctx, bounds, (record->flags & 2) != 0, (record->flags & 1) != 0,
                                           record->blendModel > 0, &d))
        return e;
    int error = 0;
    auto* r = static_cast<GroupFormStep*>(domPushStep(ctx, groupFormStep, groupFormCleanup, sizeof(GroupFormStep), &error));
    if (!r) {
        objRelease(ctx, vmVal(d));
        return error ? error : E_VMerror;
    }
    VmFrame* f = ctx->topFrame;
    r->form = OpenGroupForm{d, nullptr, nullptr};
    r->reuseKey = reuseKey;
    // The step is run directly, so in the common case the group is open on return. Only when the
    // capture waits does the frame stay, to be entered again later.
    const VmValue e = groupFormStep(f);
    if (e == VM_PUSHED) return VM_PUSHED;
    if (ctx->topFrame == f) vmPopFrame(ctx);
    return int(e);
}

// Holds a form taken from the open list. The stages run 0, 3, 2, 4, not in numerical order: end
// the capture, restore, place, done.
struct EndGroupStep {
    int32_t stage;
    OpenGroupForm form;
};

int endGroupCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    releaseGroupForm(f->ctx, vmFrameDataAs<EndGroupStep>(f)->form);
    return 1;
}

VmValue endGroupStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<EndGroupStep>(f);
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 0:
            r->stage = 3;
            if (const int e = domEndCaptureOf(ctx, r->form.record)) return VmValue(e);
            break;
        case 3:
            r->stage = 2;
            --s->groupDepth;
            if (!s->saveTokens) return VmValue(E_undefined);
            // Gives back the save made in domBeginTransparencyGroup, whose token was not kept, so
            // it must be the newest again. Placing before this would not use the state around the
            // group.
            if (const int e = domGRestore(ctx, domNewestSaveToken(ctx))) return VmValue(e);
            break;
        case 2:
            // The group is placed in the content it belongs to, under the group's alphas and blend mode.
            r->stage = 4;
            if (const int e = domPlaceCapturedForm(ctx, r->form.id, r->form.record->matrix)) return VmValue(e);
            break;
        case 4:
            return 0;
        default:
            return VmValue(E_configurationerror);
        }
    }
}

int endGroupForm(VmContext* ctx, DomAdapterState* s) {
    // The innermost open group is the last in the list, so nested groups close in reverse order.
    auto* open = static_cast<std::vector<OpenGroupForm>*>(s->openGroupForms);
    if (!open || open->empty()) return E_undefined;
    int error = 0;
    auto* r = static_cast<EndGroupStep*>(domPushStep(ctx, endGroupStep, endGroupCleanup, sizeof(EndGroupStep), &error));
    if (!r) return error ? error : E_VMerror;
    r->form = open->back();  // the step holds the capture's references from here
    // Taken off only after the frame was pushed: if the push fails, the group is still listed as
    // open.
    open->pop_back();
    r->stage = 0;
    return VM_PUSHED;
}

}  // namespace

// Opens the scope of a plain group and leaves the painting to groupStep. A return of 0 means that
// nothing is to be painted; VM_PUSHED means that the step is waiting to run.
int domPaintGroup(VmContext* ctx, const shared_ptr<IDOMGroup>& group, bool detach) {
    if (!group) return E_typecheck;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    bool hasChildren = false;
    shared_ptr<TulnOrvo::IMarkedContentDetails> structure;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            hasChildren = group->hasChildren();
            structure = group->getMarkedContentDetails();
            return 0;
        }))
        return e;
    // A group without children still goes on if it has marked-content details, because its
    // brackets have to reach the devices.
    if (!hasChildren && !structure) return 0;
    // Checked before any save is made, so a fully clipped group costs next to nothing.
    if (s->clipOption == 0 && clipIsEmpty(ctx)) return 0;
    shared_ptr<TulnOrvo::IOptionalContentDetails> details;
    if (const int e = domGuard(ctx, E_rangecheck, [&] {
            details = group->getOptionalContentDetails();
            return 0;
        }))
        return e;
    // Without an optional-content configuration no group is hidden, though its details are still
    // sent as brackets.
    if (s->optionalContent && details) {
        bool visible = true;
        if (const int e = domGuard(ctx, E_rangecheck, [&] {
                if (auto* m = details.get())
                    visible = m->isVisible(uint32_t(s->optionalContentEvent),
                                           static_cast<const TulnOrvo::IOptionalContent*>(s->optionalContent));
                return 0;
            }))
            return e;
        if (!visible) return 0;
    }
    int32_t token = 0;
    if (const int e = domGSave(ctx, &token)) return e;
    bool marked = false, aliased = false;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            marked = domNodeHasDeviceMarkFlag(group.get());
            aliased = isAliasedCanvas(group.get());
            return 0;
        })) {
        domGRestore(ctx, token);
        return e;
    }
    shared_ptr<IDOMNode> first;
    if (const int e = domGuard(ctx, E_typecheck, [&] { first = group->getFirstChild(); return 0; })) {
        domGRestore(ctx, token);
        return e;
    }
    int error = 0;
    auto* r = static_cast<GroupStep*>(domPushStep(ctx, groupStep, groupCleanup, sizeof(GroupStep), &error));
    if (!r) {
        // Up to here each failure has to give the save back by hand; afterwards the token belongs
        // to the record and stage 7 uses it.
        domGRestore(ctx, token);
        return error;
    }
    // The record holds the brackets from here on: the clean-up closes them.
    r->firstChild = first.detach();
    r->group = shared_ptr<IDOMGroup>(group).detach();
    r->details = details.detach();
    r->structure = structure.detach();
    r->detach = detach ? 1 : 0;
    r->paintFlags = s->paintFlags;
    r->token = token;
    r->marked = marked ? 1 : 0;
    r->aliased = aliased ? 1 : 0;
    // Runs after the flags are in the record, so that the clean-up knows what to close if the
    // scope fails to open fully.
    if (const int e = openScope(ctx, group.get(), marked, aliased, true)) return e;
    return VM_PUSHED;
}

// Opens the scope of a transparency group, decides whether a real group is needed, and leaves the
// rest to transparencyStep. The unnamed argument has no effect.
int domPaintTransparencyGroup(VmContext* ctx, const shared_ptr<IDOMGroup>& node, bool, uint64_t reuseKey) {
    auto* group = dynamic_cast<IDOMTransparencyGroup*>(node.get());
    if (!group) return E_typecheck;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    int32_t token = 0;
    if (const int e = domGSave(ctx, &token)) return e;
    bool marked = false, aliased = false, hasChildren = false;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            marked = domNodeHasDeviceMarkFlag(group);
            aliased = isAliasedCanvas(group);
            hasChildren = group->hasChildren();
            return 0;
        })) {
        domGRestore(ctx, token);
        return e;
    }
    if (const int e = domSetInformalGstateParamsForNode(ctx, node); e != 0 && e != VM_NOTHANDLED) {
        reportWarningMessage("KPL::domPaintTransparencyGroup", "Could not set informal gstate params!");
        domGRestore(ctx, token);
        return e;
    }
    // The group's rendering intent and compensation; "not set" keeps the current ones.
    int intent = s->renderingIntent, compensation = s->blackPointCompensation;
    // E_undefined means that the node sets none, and the current value loaded above stays.
    if (const int e = domGetNodeRenderingIntent(ctx, group, &intent); e != 0 && e != E_undefined) {
        reportWarningMessage("KPL::domPaintTransparencyGroup", "Could not get the rendering intent!");
        domGRestore(ctx, token);
        return e;
    }
    if (const int e = domGetNodeBlackPointCompensation(ctx, group, &compensation); e != 0 && e != E_undefined) {
        reportWarningMessage("KPL::domPaintTransparencyGroup", "Could not get the black point compensation!");
        domGRestore(ctx, token);
        return e;
    }
    // For rendering, Default is turned into the colour manager's actual choice, so the comparison
    // below sees the value that will apply.
    if (compensation == SN_Default && (s->paintFlags & DOM_PAINT_RENDER))
        if (const int e = domColourManagerCompensation(ctx, &compensation)) {
            domGRestore(ctx, token);
            return e;
        }
    if (intent != s->renderingIntent || compensation != s->blackPointCompensation) {
        // Comes before the first change to the graphics state, just as in
        // domBeginTransparencyGroup, and is skipped when neither value differs.
        if (const int e = domGSaveRequired(ctx)) {
            domGRestore(ctx, token);
            return noDefer(e);
        }
        if (compensation != s->blackPointCompensation) {
            VmValue name = nameSystem(ctx, compensation);
            const int e = devControl(ctx, 0x10604, &name, sizeof name);
            if (e != 0 && e != VM_NOTHANDLED) return noDefer(e);
            s->blackPointCompensation = compensation;
        }
        gsCurrent(ctx)->intent = nameSystem(ctx, intent);
        s->renderingIntent = intent;
    }
    // An empty group paints nothing, so its save is simply given back.
    if (!hasChildren) return domGRestore(ctx, token);
    shared_ptr<IDOMNode> first;
    shared_ptr<IDOMBrush> mask;
    float opacity = 1;
    int32_t blend = kDOMBlendModeNormal;
    bool isolated = false, knockout = false;
    CTransformMatrix<double> m;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            first = group->getFirstChild();
            mask = group->getSoftMask();
            opacity = group->getOpacity();
            blend = group->getBlendMode();
            isolated = group->isIsolated();
            knockout = group->isKnockout();
            m = group->getTransform();
            return 0;
        })) {
        domGRestore(ctx, token);
        return e;
    }
    bool needsGroup = false;
    // Flag 0x8 rules groups out altogether. PDF output makes one for each true transparency group
    // node; elsewhere something must call for it. A plain group with opacity 1 still needs one
    // inside a knockout group, where its children have to count as one object.
    if (!(s->paintFlags & 0x8))
        needsGroup = ((s->paintFlags & DOM_PAINT_PDFOUT) && group->getNodeType() == eDOMTransparencyGroupNode) ||
                     mask || opacity != 1.0f || blend != kDOMBlendModeNormal || isolated || knockout ||
                     s->knockoutInEffect;
    double bounds[4] = {0, 0, -1, -1};
    if (const int e = domGuard(ctx, E_rangecheck, [&] {
            const RectTmpl<double> b = group->getBounds(false, false);
            bounds[0] = b.x;
            bounds[1] = b.y;
            bounds[2] = b.width;
            bounds[3] = b.height;
            return 0;
        })) {
        domGRestore(ctx, token);
        return e;
    }
    int error = 0;
    auto* r = static_cast<TransparencyStep*>(
        domPushStep(ctx, transparencyStep, transparencyCleanup, sizeof(TransparencyStep), &error));
    if (!r) {
        domGRestore(ctx, token);
        return error;
    }
    r->firstChild = first.detach();
    r->group = shared_ptr<IDOMGroup>(node).detach();
    r->opacityMask = mask.detach();
    r->needsGroup = needsGroup ? 1 : 0;
    // The old values are stored before openScope can fail, because the clean-up writes them back
    // in any case.
    r->savedKnockout = s->knockoutInEffect;
    r->savedGroupSpace = s->currentGroupSpace;
    r->paintFlags = s->paintFlags;
    r->token = token;
    r->reuseKey = reuseKey;
    r->marked = marked ? 1 : 0;
    r->aliased = aliased ? 1 : 0;
    // An identity transform is left out, which spares openScope a matrix change without effect.
    const bool identity = m.xx == 1 && m.xy == 0 && m.yx == 0 && m.yy == 1 && m.dx == 0 && m.dy == 0;
    if (const int e = openScope(ctx, group, marked, aliased, !identity)) return e;
    // Must follow openScope: the cut uses the current matrix and clip, which now include the
    // group's own.
    clipBounds(ctx, bounds);
    std::copy(bounds, bounds + 4, r->bounds);
    if (const int e = domResetTransparencyState(ctx, false); e != 0 && e != VM_NOTHANDLED) return e;
    // Set last, for the children: needsGroup above had to be decided by the surrounding group's
    // value.
    s->knockoutInEffect = knockout ? 1 : 0;
    return VM_PUSHED;
}

// Opens a group and leaves one save on the stack for domEndTransparencyGroup to restore, so saves
// made in between must be balanced. PostScript output refuses groups. VM_PUSHED can come back on
// PDF output while the capture waits.
int domBeginTransparencyGroup(VmContext* ctx, const DomGroupRecord* record, const double* bounds, uint64_t reuseKey) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    if (s->paintFlags & DOM_PAINT_PSOUT) return E_undefined;
    int32_t token = 0;
    if (const int e = domGSave(ctx, &token)) return e;
    if (const int e = domGSaveRequired(ctx)) return noDefer(e);
    if (s->paintFlags & DOM_PAINT_PDFOUT) return beginGroupForm(ctx, record, bounds, reuseKey);
    // devControl takes a writable block, so it gets a copy and the caller's record stays as it is.
    DomGroupRecord block = *record;
    if (const int e = devControl(ctx, 0x14003, &block, sizeof block); e != 0 && e != VM_NOTHANDLED) return noDefer(e);
    // Flag 8 marks a soft-mask group. The matching end must pass softMask as true, or the counter
    // does not return to its old value.
    if (record->flags & 8) ++s->softMaskActive;
    ++s->groupDepth;
    const int e = domResetTransparencyState(ctx, true);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Closes the newest group. PDF output returns VM_PUSHED, and the form is placed when that step
// runs; the render road finishes here.
int domEndTransparencyGroup(VmContext* ctx, bool softMask) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    if (s->paintFlags & DOM_PAINT_PSOUT) return 0;
    if (s->paintFlags & DOM_PAINT_PDFOUT) return endGroupForm(ctx, s);
    // The soft-mask flag travels as the pointer value itself, with size 0, so there is no block to
    // read.
    const int e = devControl(ctx, 0x14004, reinterpret_cast<void*>(intptr_t(softMask ? 1 : 0)), 0);
    if (e != 0 && e != VM_NOTHANDLED) return noDefer(e);
    --s->groupDepth;
    if (softMask) --s->softMaskActive;
    if (!s->saveTokens) return E_undefined;
    return domGRestore(ctx, domNewestSaveToken(ctx));
}

// Releases the captures still listed as open, along with the list. It neither ends nor places
// them, and a later begin makes a new list.
void domDropOpenGroupForms(VmContext* ctx, DomAdapterState* s) {
    auto* open = static_cast<std::vector<OpenGroupForm>*>(s->openGroupForms);
    if (!open) return;
    for (OpenGroupForm& f : *open) releaseGroupForm(ctx, f);
    delete open;
    s->openGroupForms = nullptr;
}

// Gives other units access to clipBounds, with the same changes made in place.
void domCutBoundsToClip(VmContext* ctx, double bounds[4]) { clipBounds(ctx, bounds); }

}  // namespace KPL
