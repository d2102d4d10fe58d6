// The page frame: "OrvoDOMPage" and its staged step, which prepares the
// device chain and the per-page state for the road, opens the page-level
// group, paints the page's children and checks that every bracket closed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "checktransparency.h"
#include "devices.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompaint.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pvalue.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// The first node in the chain that carries this bit fixes where installPageDevices works: the mask
// and transparency devices go directly below it. Without such a node they are pushed on top of the
// chain.
constexpr uint32_t kChainImageBoundary = 0x8000;
constexpr uint32_t kChainTransparency = 0x2000000;
constexpr uint32_t kChainFront2 = 0x8000000;

// Frame record of pageStep, which lives across the calls that come back through the interpreter.
// Each counted pointer is either null or owns one reference, so pageCleanup can run at any point.
// domOpPage sets neither the stage nor the pass fields and relies on the record arriving zeroed.
struct PageStep {
    // Holds the stage to run next. pageStep advances it before doing the work of the current one,
    // so an entry after pushed work continues instead of repeating.
    int32_t stage;
    IDOMNode* firstChild;        // counted
    IDOMFixedPage* page;         // counted
    IDOMColorSpace* groupSpace;  // counted, or none
    uint32_t paintFlags;
    uint8_t needsTransparency;
    uint8_t knockout;
    uint8_t hasPageGroup;
    // Set when openPageGroup opened a second, outer group. Stage 12 then expects a depth of 1
    // after the page group and closes one group more.
    uint8_t extraGroup;
    // Written by domGSave at stage 10 and handed to domGRestore at stage 11, so the two enclose
    // the painting of the children.
    int32_t outerToken;
    // Set together with the two fields below, and only when domOpPage finds all three descriptors.
    // If one of them is missing, the front pair and the tile passes are both left out.
    const DeviceDescriptor* front;
    const DeviceDescriptor* front2;
    const DeviceDescriptor* transparency;
    // Tile passes: the transparency device asked for them (0x1401F); the
    // page's painting passes so far; while the first pass counts the marks,
    // the transparency device is out of the chain and "@null" takes its place.
    int32_t passWanted;
    int32_t passCount;
    // Owns the reference that the chain link above used to hold on the device. The node above is
    // held by an additional reference, so that it is still there when the device is linked back.
    DeviceNode* unlinked;       // held
    DeviceNode* unlinkedAbove;  // held
    DeviceNode* analysisNull;
};

// A page the transparency device renders tile area by tile area runs at most
// this often (the counting pass and the areas).
constexpr int32_t kMaxPasses = 16;

template <typename T>
void releaseRef(T*& p) {
    if (p) p->release();
    p = nullptr;
}

// The transparency device back under the node it was taken from, and the
// "@null" that stood in for it out of the chain.
int linkBack(VmContext* ctx, PageStep* r) {
    DeviceNode* t = r->unlinked;
    DeviceNode* above = r->unlinkedAbove;
    DeviceNode* null = r->analysisNull;
    // Clearing the fields before the work makes a second call harmless: endPass links the device
    // back, and pageCleanup then finds nothing to do and releases nothing twice.
    r->unlinked = r->unlinkedAbove = r->analysisNull = nullptr;
    if (!t || !above) return 0;
    DeviceNode* below = above->next;
    // The record's reference on the device moves into this link. The releases that follow drop the
    // reference the link had on the node below and the extra hold on the node above.
    above->next = t;
    const int e = devRelease(ctx, below);
    const int f = devRelease(ctx, above);
    // The "@null" was put in front of the node below the device: it holds that node alone.
    if (null && t->next == null && (null->flags & DEV_NULL) && null->next && null->next->refs == 1)
        devRemoveNode(ctx, null);
    // Both releases have been made even if the first one failed; the first error is the one
    // reported.
    return e ? e : f;
}

// Works for a page that finished as well as for one that stopped halfway. linkBack returns at once
// when no device is out, and releaseRef skips pointers that were already handed on.
int pageCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    auto* r = vmFrameDataAs<PageStep>(f);
    // A page that stopped in its counting pass leaves the chain as it found it.
    linkBack(f->ctx, r);
    // The page's group space and knockout end with the page, also when an
    // error unwinds it.
    if (DomAdapterState* s = domAdapterStateOf(f->ctx)) {
        // Stage 8 stores this pointer without adding a reference, so it must be cleared before the
        // page's group space is released below. A default group space that was made current
        // instead is left in place.
        if (s->currentGroupSpace == r->groupSpace) s->currentGroupSpace = nullptr;
        s->knockoutInEffect = 0;
        domForgetComplexCounts(s);
    }
    releaseRef(r->firstChild);
    releaseRef(r->page);
    releaseRef(r->groupSpace);
    return 1;
}

// A descriptor that resolves like "@null" or to the registry's refusal is missing.
const DeviceDescriptor* findDevice(VmContext* ctx, const char* name) {
    const DeviceDescriptor* d = devFindDescriptor(ctx, name);
    // Since a result equal to "@null" is refused here, beginCountingPass has to ask
    // devFindDescriptor for that device directly.
    if (!d || d == devFindDescriptor(ctx, "@null") || d == &kDevNull || d == &kDevBad) return nullptr;
    return d;
}

// Looks the key up by its text on each call, so it suits the one test made per page rather than a
// loop over nodes.
bool userBool(VmContext* ctx, const char* key) { return upBool(ctx, upBoolIndex(key)); }

// Used for controls whose answer is needed at once. A result that says work was pushed cannot be
// waited for at these places and becomes an error. VM_NOTHANDLED passes through unchanged, so
// callers that tolerate it must test for it themselves.
int noDefer(int r) { return r == VM_PUSHED ? E_undefinedresult : r; }

// The first pass of a page in tile passes only counts its marks into the
// front device's tiles: the transparency device is taken out of the chain
// and "@null" stands below the fronts, so nothing reaches the page.
int beginCountingPass(VmContext* ctx, PageStep* r) {
    // The head of the chain is never the node taken out, because relinking needs a node above it.
    // The test below also asks for a node underneath, which "@null" will stand in front of.
    for (DeviceNode* above = devHead(ctx); above && above->next; above = above->next) {
        DeviceNode* t = above->next;
        if (!(t->flags & kChainTransparency) || !t->next) continue;
        // The device keeps its own link to the node below, so that node gets a second owner before
        // the node above is pointed at it. The reference on the device that this link held now
        // belongs to the record.
        devRetain(t->next);
        devRetain(above);
        above->next = t->next;
        r->unlinked = t;
        r->unlinkedAbove = above;
        break;
    }
    if (!r->unlinked) {
        // With no device to take out there is no counting pass, and clearing the wish makes stage
        // 12 finish the page after a single pass.
        r->passWanted = 0;
        return 0;
    }
    DeviceNode* below = r->unlinkedAbove->next;
    if (const int e = devInsertAt(ctx, devFindDescriptor(ctx, "@null"), below)) return e;
    r->analysisNull = below;
    return 0;
}

// Page devices of the render road (stage 0).
int installPageDevices(VmContext* ctx, PageStep* r) {
    // Read from the top, the order aimed at is front, front2, transparency, mask. Each device is
    // therefore inserted or pushed after the one that belongs below it.
    const bool needs = r->needsTransparency != 0;
    const DeviceDescriptor* mask = findDevice(ctx, "MaskTrackDV");
    const DeviceDescriptor* transparency = findDevice(ctx, "@transparency");
    DeviceNode* boundary = nullptr;
    bool haveTransparency = false;
    for (DeviceNode* n = devHead(ctx); n; n = n->next) {
        if (!boundary && (n->flags & kChainImageBoundary)) boundary = n;
        if (n->flags & kChainTransparency) haveTransparency = true;
    }
    if (!mask) reportWarningMessage("DeziRoze::dompagefetch", "No MaskTrackDV device: masks are not tracked");
    if (boundary) {
        if (mask)
            if (const int e = devInsertAt(ctx, mask, boundary->next)) return e;
        // Read again because the mask insertion may have changed what lies below the boundary.
        DeviceNode* below = boundary->next;
        if (needs && transparency && !(below && (below->flags & kChainTransparency)))
            if (const int e = devInsertAt(ctx, transparency, boundary->next)) return e;
    } else {
        if (mask)
            if (const int e = devPush(ctx, mask)) return e;
        if (needs && transparency && !haveTransparency)
            if (const int e = devPush(ctx, transparency)) return e;
    }
    if (upInt(ctx, UPI_Threshold) > 0) {
        if (const DeviceDescriptor* thresh = findDevice(ctx, "ThreshDV")) {
            // Walks to the last node and inserts in front of it, so the threshold device sits
            // directly above the bottom of the chain, below all the devices placed before.
            DeviceNode* bottom = devHead(ctx);
            while (bottom && bottom->next) bottom = bottom->next;
            if (bottom)
                if (const int e = devInsertAt(ctx, thresh, bottom)) return e;
        } else {
            reportWarningMessage("DeziRoze::dompagefetch", "No ThreshDV device: the page is not thresholded");
        }
    }
    // The transparency device says whether it renders the page in tile passes.
    r->passWanted = 0;
    // The zero set above stands as "no tile passes" when no device answers the control, so
    // VM_NOTHANDLED is accepted here and other errors end the page.
    if (needs && transparency && r->front && r->front2) {
        const int e = devControl(ctx, 0x1401F, &r->passWanted, sizeof r->passWanted);
        if (e && e != VM_NOTHANDLED) return noDefer(e);
    }
    if (needs && r->front && r->front2) {
        // front2 goes first so that front ends up at the head of the chain. Both have to be in
        // place before the counting pass starts, because "@null" must stand below them.
        if (const int e = devPush(ctx, r->front2)) return e;
        if (const int e = devPush(ctx, r->front)) return e;
    }
    return r->passWanted ? beginCountingPass(ctx, r) : 0;
}

// Runs a procset procedure by name.
int runProcedure(VmContext* ctx, int sysName) {
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    // The execute bit makes opExec run what the name stands for instead of treating it as data.
    // Any result other than 0 goes straight back through pageStep, so its callers store the next
    // stage before they call.
    vmPush(ctx, nameSystem(ctx, sysName) | VM_EXECBIT);
    return opExec(ctx, nullptr);
}

// The family code of a process colour model name; 0 when it is none of the three.
int familyOfModel(VmContext* ctx, VmValue model) {
    // A string is interned first, since the comparisons below are by name value. The result is the
    // number of colour components, which openPageGroup compares with the low five bits of the
    // current colour family.
    if (vmIsType(model, VT_STRING)) {
        VmString* s = vmStr(model);
        model = nameIntern(ctx, s->chars, size_t(s->h.length));
    }
    if (model == nameSystem(ctx, SN_DeviceCMYK)) return 4;
    if (model == nameSystem(ctx, SN_DeviceGray)) return 1;
    if (model == nameSystem(ctx, SN_DeviceRGB)) return 3;
    return 0;
}

bool pageDeviceHasColorant(const GsState* gs, const char* name) {
    if (!gs->pd || !gs->pd->separations) return false;
    // The list ends at the first zero value, and entries that are not names are skipped. A page
    // device without a list simply has no such colorant.
    for (const VmValue* v = gs->pd->separations; *v; ++v) {
        if (vmIsName(*v) && std::strcmp(nameText(*v), name) == 0) return true;
    }
    return false;
}

// The page devices here have gray, RGB and CMYK process models only.
bool processModelIsDeviceN(const GsState*) { return false; }

// Stage 9 on the render road.
int openPageGroup(VmContext* ctx, PageStep* r, DomAdapterState* s) {
    GsState* gs = gsCurrent(ctx);
    DomGroupRecord group{-1, -1, 2};
    // Knockout is recorded twice: in the group record for the devices and in the adapter state.
    // The state's copy is reset at stage 12, in beginPass and in pageCleanup, so that it does not
    // reach the next page.
    if (r->knockout) {
        group.flags |= 1;
        s->knockoutInEffect = 1;
    }
    if (pageDeviceHasColorant(gs, "ORVOAlphaAsSpot")) {
        const VmValue model = gs->pageDevice && vmIsType(gs->pageDevice, VT_DICT)
                                  ? dictGetSysName(ctx, reinterpret_cast<VmDict*>(vmObj(gs->pageDevice)),
                                                   SN_ProcessColorModel)
                                  : VM_EMPTY;
        const int family = familyOfModel(ctx, model);
        if (family == 0) return E_typecheck;
        // With DeviceCMYK as process model the family is 4. If the current space has 3 in its low
        // five bits, an outer group of family 4 is opened first and the depth goes from 0 to 1. If
        // they agree, the page group alone is enough.
        if (family != int(gs->colour.family & 0x1f)) {
            DomGroupRecord extra{family, -1, 2};
            if (const int e = devControl(ctx, 0x14003, &extra, sizeof extra)) return noDefer(e);
            ++s->groupDepth;
            r->extraGroup = 1;
        }
    }
    if (r->groupSpace) {
        // The page group's space was made current at stage 8: it blends.
        group.blendModel = int32_t(gs->colour.family);
        group.converterIndex = domGroupConverterIndex(gs->colour.profileIndex);
        // The depth counts the page group only when it has a space of its own, and stage 12 lowers
        // it under the same condition; the two tests must change together. With an outer group
        // too, the depth goes 0, 1, 2 here and is back at 1 when stage 12 checks it.
        ++s->groupDepth;
    } else if (processModelIsDeviceN(gs)) {
        ++s->groupDepth;
    }
    return noDefer(devControl(ctx, 0x14003, &group, sizeof group));
}

int pdfPageGroup(VmContext* ctx, const PageStep* r) {
    VmDict* user = ctx->userdict;
    if (!user) return E_undefined;
    // Storing null when there is neither a space nor knockout keeps the entry of an earlier page
    // from applying to this one.
    if (!r->groupSpace && !r->knockout) return dictPutSysName(ctx, user, SN_PageGroupDict, VM_NULL);
    VmDict* d = vmNewDict(ctx, 3, 0);
    if (!d) return E_VMerror;
    // A dictionary store takes the reference it is given.
    int e = 0;
    if (r->groupSpace) {
        // Stage 8 has already made the group's space current, so the interpreter's form of it can
        // be taken from the graphics state. The added reference is for the dictionary and is given
        // back if the store fails.
        const VmValue space = gsCurrent(ctx)->colour.space;
        objAddRef(space);
        e = dictPutSysName(ctx, d, SN_CS, space);
        if (e) objRelease(ctx, space);
    }
    if (!e && r->knockout) {
        e = dictPutSysName(ctx, d, SN_S, nameSystem(ctx, SN_Transparency));
        if (!e) e = dictPutSysName(ctx, d, SN_K, VM_TRUE);
    }
    if (!e) e = dictPutSysName(ctx, user, SN_PageGroupDict, vmVal(d));
    // Until userdict has accepted the dictionary, this function is its only owner, so an error in
    // any of the stores ends here.
    if (e) objRelease(ctx, vmVal(d));
    return e;
}

// Stage 10, step 1: the page origin of the PDF output.
int sendPageOrigin(VmContext* ctx, IDOMFixedPage* page) {
    PValue x, y;
    const bool haveX = page->getProperty("MediaBoxOriginX", x) && x.getTag() == PValue::kDouble;
    const bool haveY = page->getProperty("MediaBoxOriginY", y) && y.getTag() == PValue::kDouble;
    // Both coordinates must be present as doubles. A property of another type, an integer for
    // example, counts as missing.
    if (!haveX || !haveY) return E_undefined;
    float origin[2] = {float(x.getDouble()), float(y.getDouble())};
    return noDefer(devControl(ctx, 0x20015, origin, sizeof origin));
}

int32_t intProperty(IDOMFixedPage* page, const char* name, int32_t absent) {
    PValue v;
    if (!page->getProperty(name, v)) return absent;
    // A missing property gives the caller's default, but one of another type gives 0. For
    // "ViewingOrientation" that means -1 when it is absent and 0 when it is stored as a double.
    return v.getTag() == PValue::kInt ? v.getInt() : 0;
}

// The number itself travels in the data pointer, with a size of 0. The receiver must not follow it
// as an address.
int sendValueControl(VmContext* ctx, int code, int32_t value) {
    return noDefer(devControl(ctx, code, reinterpret_cast<void*>(intptr_t(value)), 0));
}

// The end of a pass of a page in tile passes: after the counting pass the
// transparency device goes back into the chain and paints the first area;
// after a painting pass it renders the area and says whether another follows.
int endPass(VmContext* ctx, PageStep* r, bool* again) {
    *again = false;
    // A device still held by the record is the sign that the pass just finished was the counting
    // pass. Once linked back, later calls take the other branch.
    if (r->unlinked) {
        if (const int e = linkBack(ctx, r)) return e;
        const int e = devControl(ctx, 0x1401E, nullptr, 0);
        if (e && e != VM_NOTHANDLED) return noDefer(e);
        *again = true;
    } else {
        int32_t more = 0;
        const int e = devControl(ctx, 0x14002, &more, sizeof more);
        if (e && e != VM_NOTHANDLED) return noDefer(e);
        *again = more != 0;
    }
    // Counts only passes that are followed by another. The 15th request gives 15 and lets a 16th
    // pass run; the 16th request reaches kMaxPasses and stops the page.
    if (*again && ++r->passCount >= kMaxPasses) return E_limitcheck;
    return 0;
}

// Another pass of the page starts as the first did: no group open, the
// transparency state sent again, the page's children from the first.
int beginPass(VmContext* ctx, PageStep* r, DomAdapterState* s) {
    // The caller resumes at stage 7, so the annotations, the group space and the page group are
    // done anew. The device chain and the cleared caches of the earlier stages stay as they are.
    s->groupDepth = 0;
    s->softMaskActive = 0;
    s->knockoutInEffect = 0;
    r->extraGroup = 0;
    domInitTransparencyRecord(&s->wanted);
    domInitTransparencyRecord(&s->sent);
    if (const int e = domSendTransparencyState(ctx, true, false); e && e != VM_NOTHANDLED) return noDefer(e);
    releaseRef(r->firstChild);
    return domGuard(ctx, E_undefined, [&] {
        // The children can be fetched again because the render road paints without detaching them.
        // Stage 10 used up the previous reference, so the record needs a new one for each pass.
        shared_ptr<IDOMNode> first = r->page->getFirstChild();
        r->firstChild = first.detach();
        return 0;
    });
}

// Runs the stages in a loop until one returns. The render road goes through 0, 1, 2, 3, 4 and then
// 7 to 12, the PDF road through 0, 6 and 7 to 12, and any other road from 0 straight to 7. A
// non-zero result leaves the loop, and where it stands for pushed work the next call picks up at
// the stage already stored.
VmValue pageStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<PageStep>(f);
    const bool render = (r->paintFlags & DOM_PAINT_RENDER) != 0;
    const bool pdf = (r->paintFlags & DOM_PAINT_PDFOUT) != 0;
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_configurationerror);
        switch (r->stage) {
        case 0: {
            r->stage = render ? 1 : pdf ? 6 : 7;
            s->renderingIntent = SN_RelativeColorimetric;
            s->blackPointCompensation = SN_Default;
            s->transparencyOnPage = 0;
            if (render) {
                s->transparencyOnPage = r->needsTransparency;
                if (const int e = installPageDevices(ctx, r)) return VmValue(e);
                s->groupDepth = 0;
                s->softMaskActive = 0;
                domInitTransparencyRecord(&s->wanted);
                domInitTransparencyRecord(&s->sent);
                domSendTransparencyState(ctx, true, false);
                const int e = devControl(ctx, 0x10905, nullptr, 0);
                if (e != 0 && e != VM_NOTHANDLED) return VmValue(noDefer(e));
            } else if (pdf) {
                domInitTransparencyRecord(&s->wanted);
                domInitTransparencyRecord(&s->sent);
                const int e = domSendTransparencyState(ctx, true, false);
                if (e != 0 && e != VM_NOTHANDLED) return VmValue(e);
            }
            break;
        }
        case 1:
            r->stage = 2;
            if (const int e = runProcedure(ctx, SN_domclearcachediccspaces)) return VmValue(e);
            break;
        case 2: {
            r->stage = 3;
            const char* keep = std::getenv("ORVO_DISABLE_SPOT_COLOR_RENAME");
            // An empty value counts as not set. Unless the variable has text in it, the CSAHashMap
            // entry is removed from userdict for each page, so nothing in it carries over from the
            // page before.
            if (!keep || !*keep) {
                if (!ctx->userdict) return VmValue(E_typecheck);
                const VmValue key = nameSystem(ctx, SN_CSAHashMap);
                if (dictGet(ctx, ctx->userdict, key) != VM_EMPTY)
                    if (const int e = dictUndef(ctx, ctx->userdict, key)) return VmValue(e);
            }
            break;
        }
        case 3:
            r->stage = 4;
            if (const int e = runProcedure(ctx, SN_domcleartilingbrushcache)) return VmValue(e);
            break;
        case 4:
            r->stage = 7;
            if (const int e = runProcedure(ctx, SN_domclearshadingbrushcache)) return VmValue(e);
            break;
        case 6:
            r->stage = 7;
            // Only the PDF road gets here, so the page counter used for font discard does not
            // advance on the other roads through this step.
            if (const int e = domStaleFontDiscard(ctx)) return VmValue(e);
            break;
        case 7:
            r->stage = 8;
            if (const int e = domPaintAnnotations(ctx, shared_ptr<IDOMFixedPage>(r->page))) return VmValue(e);
            break;
        case 8:
            r->stage = 9;
            // This has to come before stage 9: openPageGroup and pdfPageGroup both read the
            // group's space back from the graphics state that is set here.
            s->currentGroupSpace = r->groupSpace ? r->groupSpace : s->defaultGroupSpace;
            if (r->groupSpace) {
                const int e = domSetColourSpace(ctx, shared_ptr<IDOMColorSpace>(r->groupSpace), false);
                if (e) return VmValue(e);
            }
            break;
        case 9:
            r->stage = 10;
            if (render) {
                if (const int e = openPageGroup(ctx, r, s)) return VmValue(e);
            } else if (pdf) {
                if (const int e = pdfPageGroup(ctx, r)) return VmValue(e);
            }
            break;
        case 10: {
            r->stage = 11;
            if (pdf) {
                int e = 0;
                // The lambda returns 0 and keeps its own result in e, so a failure caught by the
                // guard and an error from the control are each reported with their own code.
                if (const int g = domGuard(ctx, E_undefined, [&] { e = sendPageOrigin(ctx, r->page); return 0; }))
                    return VmValue(g);
                if (e) return VmValue(e);
            }
            if (int e = domResetTransparencyState(ctx, false); e != 0 && e != VM_NOTHANDLED) return VmValue(e);
            if (const int e = domGSave(ctx, &r->outerToken)) return VmValue(e);
            int32_t rotate = 0, orientation = -1;
            if (const int g = domGuard(ctx, E_undefined, [&] {
                    rotate = intProperty(r->page, "Rotate", 0);
                    orientation = intProperty(r->page, "ViewingOrientation", -1);
                    return 0;
                }))
                return VmValue(g);
            if (int e = sendValueControl(ctx, 0x20010, rotate); e != 0 && e != VM_NOTHANDLED) return VmValue(e);
            if (int e = sendValueControl(ctx, 0x20011, orientation); e != 0 && e != VM_NOTHANDLED) return VmValue(e);
            // attach takes over the record's reference without adding one, so the field is cleared
            // next; otherwise pageCleanup would release the same node again.
            const shared_ptr<IDOMNode> first = shared_ptr<IDOMNode>::attach(r->firstChild);
            r->firstChild = nullptr;
            // The output roads consume the page, whose nodes go as they are
            // painted; a render job's caller keeps its page and may render it
            // again or write it, so the render road leaves it whole.
            const bool detach = !render;
            const int e = domPaintNodeList(ctx, first, shared_ptr<IDOMNode>(r->page), detach);
            // Also leaves when the list has pushed work of its own. The stage is already 11, so
            // the restore runs once the children are painted.
            if (e) return VmValue(e);
            break;
        }
        case 11:
            r->stage = 12;
            if (const int e = domGRestore(ctx, r->outerToken)) return VmValue(e);
            break;
        case 12: {
            r->stage = 13;
            if (render) {
                GsState* gs = gsCurrent(ctx);
                // Undoes the increment made in openPageGroup before the balance is checked. What
                // remains must be 1 with an outer group and 0 without; any other depth means that
                // a child left a group open.
                if (r->groupSpace || processModelIsDeviceN(gs)) --s->groupDepth;
                if (s->groupDepth != (r->extraGroup ? 1 : 0) || s->softMaskActive != 0 || s->saveTokens) {
                    reportWarningMessage("DeziRoze::dompagefetch", "Hanging state structures!");
                    return VmValue(E_rangecheck);
                }
                if (int e = devControl(ctx, 0x14004, nullptr, 0); e != 0 && e != VM_NOTHANDLED)
                    return VmValue(noDefer(e));
                if (r->extraGroup) {
                    // The outer group is closed after the page group, in the reverse of the order
                    // they were opened.
                    if (int e = devControl(ctx, 0x14004, nullptr, 0); e != 0 && e != VM_NOTHANDLED)
                        return VmValue(noDefer(e));
                    --s->groupDepth;
                }
            } else if (s->saveTokens) {
                reportWarningMessage("DeziRoze::dompagefetch", "Hanging state structures!");
                return VmValue(E_rangecheck);
            }
            if (render && r->passWanted) {
                bool again = false;
                if (const int e = endPass(ctx, r, &again)) return VmValue(e);
                if (again) {
                    if (const int e = beginPass(ctx, r, s)) return VmValue(e);
                    r->stage = 7;
                    break;
                }
            }
            // Devices pushed above take over the chain flags: the instance is
            // told by its name.
            for (DeviceNode* n = devHead(ctx); n; n = n->next)
                if ((n->flags & kChainFront2) && n->desc && n->desc->name &&
                    std::strcmp(n->desc->name, "@transparencyfront2") == 0) {
                    devRemoveNode(ctx, n);
                    // The walk must end here, because n has just been removed and its link can no
                    // longer be followed.
                    break;
                }
            s->knockoutInEffect = 0;
            return 0;
        }
        default:
            reportWarningMessage("DeziRoze::dompagefetch", "Unknown stage!?!");
            return VmValue(E_rangecheck);
        }
    }
}

}  // namespace

int domStaleFontDiscard(VmContext* ctx) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_typecheck;
    // Counts pages even while discarding is switched off by a threshold of 0, so a threshold set
    // later is measured against the true number of pages.
    ++s->pageCounter;
    if (s->discardThreshold == 0 || s->pageCounter < s->discardThreshold) return 0;
    if (!ctx->userdict) return E_typecheck;
    const VmValue map = dictGetSysName(ctx, ctx->userdict, SN_FontPtrMap);
    if (map == VM_EMPTY) return 0;
    if (!vmIsType(map, VT_DICT)) return E_typecheck;
    VmDict* fonts = vmDictOf(map);
    // The keys are gathered before anything is removed, because removing entries while walking the
    // storage could disturb the walk. Sorting by text makes the order of removal independent of
    // where the keys lie in the table.
    std::vector<std::pair<std::string, VmValue>> stale;
    const VmDictStorage* st = fonts->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], v = st->values[i];
        // A usable entry is an array of two: the page number and the font. Anything else in the
        // map is passed over without an error.
        if (k == VM_EMPTY || k == VM_NULL || !vmIsType(v, VT_ARRAY) || vmArr(v)->h.length != 2) continue;
        const VmValue p = vmArr(v)->elems[0];
        if (!vmIsInteger(p)) continue;
        const int64_t page = vmIntValue(p);
        // With a threshold of 10 and the counter at 25, a font last noted on page 14 is stale,
        // since 24 is below 25, while one from page 15 stays. Negative page numbers are never
        // discarded.
        if (page < 0 || s->discardThreshold + uint64_t(page) >= s->pageCounter) continue;
        stale.emplace_back(vmIsName(k) ? std::string(nameText(k)) : std::to_string(uint64_t(k)), k);
    }
    std::sort(stale.begin(), stale.end());
    // Glyph-cache entries of the fonts would be marked for discard here; the
    // interpreter keeps no glyph cache, so only the fonts are checked.
    auto checkFont = [&](VmValue font) -> int {
        if (!vmIsType(font, VT_DICT)) return E_typecheck;
        VmDict* d = vmDictOf(font);
        if (dictGetSysName(ctx, d, SN_FID) == VM_EMPTY) return E_undefined;
        // A font without dependent fonts passes. If the vector is there, each member must be a
        // dictionary with an FID of its own.
        const VmValue deps = dictGetSysName(ctx, d, SN_FDepVector);
        if (vmIsType(deps, VT_ARRAY))
            for (int32_t j = 0; j < vmArr(deps)->h.length; ++j) {
                const VmValue dep = vmArr(deps)->elems[j];
                if (!vmIsType(dep, VT_DICT)) return E_typecheck;
                if (dictGetSysName(ctx, vmDictOf(dep), SN_FID) == VM_EMPTY) return E_undefined;
            }
        return 0;
    };
    for (const auto& [text, key] : stale) {
        (void)text;
        const VmValue entry = dictGet(ctx, fonts, key);
        if (!vmIsType(entry, VT_ARRAY)) continue;
        const VmValue font = vmArr(entry)->elems[1];
        // The font slot holds either one font dictionary or a pair of them, and both of a pair are
        // checked before the entry goes.
        if (vmIsType(font, VT_ARRAY)) {
            if (vmArr(font)->h.length != 2) return E_typecheck;
            for (int j = 0; j < 2; ++j)
                if (const int e = checkFont(vmArr(font)->elems[j])) return e;
        } else if (const int e = checkFont(font)) {
            return e;
        }
        // Removal follows the check of each entry, so an error at a later font leaves the earlier
        // ones already removed and the pass uncounted.
        if (const int e = dictUndef(ctx, fonts, key)) return e;
    }
    ++s->discardPasses;
    return 0;
}

VmValue domMakeHostObject(VmContext* ctx, IRCObject* object) {
    auto* host = static_cast<OrvoHostObject*>(memAllocZero(ctx, sizeof(OrvoHostObject)));
    if (!host) return VM_NULL;
    host->h = VmObject{1, 0, VT_HOST1, 0, 0, int32_t(sizeof(OrvoHostObject))};
    // The host object holds its own reference, and the caller keeps the one it had. A null object
    // is allowed and gives an empty host.
    if (object) object->addRef();
    host->object = object;
    return vmVal(host);
}

int domPushHostObject(VmContext* ctx, IRCObject* object) {
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    const VmValue host = domMakeHostObject(ctx, object);
    if (host == VM_NULL) return E_VMerror;
    // A successful push hands the host's reference to the operand stack; after a failed one it is
    // still owned here and must be released.
    if (vmPush(ctx, host) != 0) {
        objRelease(ctx, host);
        return E_stackoverflow;
    }
    return 0;
}

int domOpPage(VmContext* ctx, VmOperator*) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_configurationerror;
    s->passThroughImages = 0;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_HOST1)) return E_typecheck;
    shared_ptr<IDOMFixedPage> page;
    // The page gets a reference of its own before the operand is popped, because the pop may end
    // the host object that kept it alive. An operand that is no host object stays on the stack,
    // while a host of the wrong class is consumed.
    if (auto* p = dynamic_cast<IDOMFixedPage*>(domHostObjectOf(v))) page = shared_ptr<IDOMFixedPage>(p);
    vmPop(ctx, 1);
    if (!page) return E_rangecheck;

    shared_ptr<IDOMTransparencyGroup> group;
    shared_ptr<IDOMColorSpace> groupSpace;
    bool knockout = false, needs = false;
    const bool render = (s->paintFlags & DOM_PAINT_RENDER) != 0;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            group = page->getPageGroup();
            if (group) {
                knockout = group->isKnockout();
                if (!userBool(ctx, "VDXIgnorePageGroupSpace")) groupSpace = group->getColorSpace();
            }
            if (render) {
                // A group space of its own is enough to need the transparency devices, so the
                // search through the page's nodes is made only when there is none. Setting the
                // environment variable skips the search and assumes the need.
                if (std::getenv("RENDER_DONT_PERFORM_TRANSPARENCY_CHECK") || groupSpace)
                    needs = true;
                else
                    needs = checkNodeForTransparency(domJobGetClassFactory(ctx), page, knockout);
            }
            return 0;
        }))
        return e;

    int error = 0;
    auto* r = static_cast<PageStep*>(domPushStep(ctx, pageStep, pageCleanup, sizeof(PageStep), &error));
    if (!r) return error;
    // The frame already exists at this point. References are moved into it one at a time, and
    // pageCleanup accepts a record in which some are still null.
    if (const int e = domGuard(ctx, E_undefined, [&] {
            shared_ptr<IDOMNode> first = page->getFirstChild();
            r->firstChild = first.detach();
            return 0;
        }))
        return e;
    r->page = page.detach();
    r->paintFlags = s->paintFlags;
    r->needsTransparency = needs ? 1 : 0;
    r->knockout = knockout ? 1 : 0;
    r->hasPageGroup = group ? 1 : 0;
    r->groupSpace = groupSpace.detach();
    gsCurrent(ctx)->intent = nameSystem(ctx, upInt(ctx, UPI_DefaultRenderingIntent));
    if (render) {
        const DeviceDescriptor* front = findDevice(ctx, "@transparencyfront");
        const DeviceDescriptor* transparency = findDevice(ctx, "@transparency");
        const DeviceDescriptor* front2 = findDevice(ctx, "@transparencyfront2");
        if (front && transparency && front2) {
            r->front = front;
            r->transparency = transparency;
            r->front2 = front2;
        }
    }
    // Nothing has been painted yet; the interpreter now runs pageStep on the record.
    return VM_PUSHED;
}

bool domIsProcessColorant(VmContext* ctx, const char* name, uint32_t flags) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    // Recognises Red, Green, Blue and Gray only, with exact case, and only if bit 0x100 is set in
    // the flags. "Cyan" gives false whatever the process space is.
    if (!s || !name || !(flags & 0x100)) return false;
    if (s->rgbProcessSpace && (!std::strcmp(name, "Red") || !std::strcmp(name, "Green") || !std::strcmp(name, "Blue")))
        return true;
    return s->grayProcessSpace && !std::strcmp(name, "Gray");
}

}  // namespace KPL
