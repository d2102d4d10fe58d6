// The end of a page: the "dist_showpage" frame (picture levels, the page
// device's EndPage, the page dictionary, the dist_end_page hook, the page's
// objects), the page rotation and the page group.
#include <cmath>
#include <cstring>

#include "devices.h"
#include "distforms.h"
#include "distiller2.h"
#include "distpaint.h"
#include "graphics.h"
#include "domadapter.h"
#include "vmnames.h"

namespace {

// Ends a page as a resumable frame: distShowPage pushes it, and showPageStep walks numbered steps,
// handing procedures to the interpreter and going on at the next step when they return. The page
// dictionary needs the content stream's reference, so distWritePageDict runs before
// distFinishPage, which lets go of the stream; the dist_end_page hook runs between them. When
// EndPage answers false, pages.suppressed makes both skip their output while they still reset some
// per-page state. Rotation and page group are worked out while the dictionary is filled.
struct ShowPageFrame {
    int32_t step;
    int32_t count;
    int32_t reason;
    // Borrowed, like node: the frame takes no counted reference to either, so both must outlive
    // it.
    DistContent* content;
    DeviceNode* node;
    VmValue endPage;  // counted, or 0
};

bool isProcedure(VmValue v) { return vmIsHeap(v) && (vmObj(v)->attrs & A_EXEC); }

// The dictionary takes over the new array when the put succeeds; on failure the array is still
// ours and is released here.
int putBox(VmContext* ctx, VmDict* d, int key, const float* box) {
    const VmValue a = distRealArray(ctx, box, 4);
    if (vmIsCode(a)) return int(a);
    const int e = dictPutSysName(ctx, d, key, a);
    if (e) objRelease(ctx, a);
    return e;
}

// The text, line and colour state a new page starts from.
void resetForNextPage(VmContext* ctx, DistContent* c) {
    c->inText = 0;
    c->leadingKnown = 0;
    c->nextLineDue = 0;
    // -1 and kDistUnset stand for nothing written yet, so a value from the ended page's stream is
    // not taken as in force in the next one.
    c->fontInForce = -1;
    c->renderModeInForce = -1;
    c->writtenCap = c->writtenJoin = c->writtenDash = -1;
    c->writtenFlatness = c->writtenMiterLimit = c->writtenLineWidth = kDistUnset;
    c->contentFlags &= ~(DIST_CF_BEGUN | DIST_CF_MARKED | DIST_CF_TEXT | DIST_CF_GRAY_IMAGES | DIST_CF_COLOUR_IMAGES |
                         DIST_CF_OWES_Q);
    c->flags &= ~DIST_CONTENT_SAVE_PENDING;
    distResetMirror(c);
    distResetColours(ctx, c);
}

// A step that returns a procedure stores its successor first, so re-entry goes on after that point
// instead of running the procedure again.
VmValue showPageStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ShowPageFrame>(f);
    DistContent* c = d->content;
    DistState* s = c->job;
    for (;;) {
        switch (d->step) {
        case 0:
            // Picture levels join with their pdfmarks; none can be open before then.
            d->step = d->endPage ? 1 : 3;
            continue;
        case 1: {
            d->step = 2;
            // The count goes below the reason. If the second push fails the first is popped,
            // leaving the operand stack as it was found.
            if (int e = vmPush(ctx, vmInt(d->count))) return VmValue(e);
            if (int e = vmPush(ctx, vmInt(d->reason))) {
                vmPop(ctx, 1);
                return VmValue(e);
            }
            return d->endPage;
        }
        case 2: {
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue r = vmArg(ctx, 0);
            if (vmLiteral(r) == VM_TRUE) {
                vmPop(ctx, 1);
                d->step = 3;
                continue;
            }
            if (vmLiteral(r) != VM_FALSE) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            s->pages.suppressed = 1;
            // With no stream, nothing was begun and the count stands. Otherwise the page's number
            // is given back: a discarded page 4 leaves pageCount at 3.
            if (c->stream) {
                if (int e = distDiscardPage(ctx, c, 0)) return VmValue(e);
                if (s->pageCount > 0) --s->pageCount;
            }
            // Skips the dictionary and the hook. distFinishPage still has to run, as it clears the
            // text directions and initialises the graphics for a suppressed page too.
            d->step = 5;
            continue;
        }
        case 3:
            d->step = 4;
            if (int e = distWritePageDict(ctx, c, d->node)) return VmValue(e);
            continue;
        case 4: {
            d->step = 5;
            const VmValue stuff = dictGetSysName(ctx, ctx->g->systemdict, SN_distillerstuff);
            if (!vmIsType(stuff, VT_DICT)) continue;
            const VmValue hook = dictGet(ctx, vmDictOf(stuff), nameFromCString(ctx, "dist_end_page"));
            if (!hook || hook == VM_EMPTY) continue;
            if (vmIsCode(hook)) return hook;
            VmDict* page = distCurrentPageDict(ctx, c);
            if (!page) return VmValue(E_VMerror);
            // The hook finds the page dictionary on the operand stack, already filled by step 3
            // but not yet added to the page tree.
            if (int e = vmPushRef(ctx, vmVal(page))) return VmValue(e);
            return hook;
        }
        case 5:
            d->step = 6;
            if (int e = distFinishPage(ctx, c, d->node)) return VmValue(e);
            continue;
        default:
            s->pages.suppressed = 0;
            s->pages.shown = 1;
            return 0;
        }
    }
}

int showPageCleanup(VmFrame* f, int) {
    auto* d = vmFrameDataAs<ShowPageFrame>(f);
    if (d->endPage) objRelease(f->ctx, d->endPage);
    d->endPage = 0;
    return 0;
}

}  // namespace

int distShowPage(VmContext* ctx, DistContent* content, DeviceNode* node, VmValue endPage, int32_t count,
                 int32_t reason) {
    const VmValue name = nameFromCString(ctx, "dist_showpage");
    if (vmIsCode(name)) return int(name);
    VmFrame* f = vmPushFrameValue(ctx, showPageStep, showPageCleanup, 0, name, sizeof(ShowPageFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<ShowPageFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->content = content;
    d->node = node;
    d->count = count;
    d->reason = reason;
    // Anything but an executable heap object leaves endPage 0, and step 0 then goes straight to
    // the page dictionary.
    if (isProcedure(endPage)) {
        objAddRef(endPage);
        d->endPage = endPage;
    }
    return VM_PUSHED;
}

VmDict* distCurrentPageDict(VmContext* ctx, DistContent* content) {
    DistObject* page = nullptr;
    if (distPageObject(ctx, content, content->job->pageCount, &page) || !page) return nullptr;
    return distObjectDict(ctx, page, 8);
}

// Works in quarter turns. Without automatic rotation the requested angle counts; otherwise the
// adapter's value, then the DSC comments, then the main text direction.
int32_t distPageRotation(VmContext* ctx, DistState* s, float width, float height) {
    const DistPageEnd& p = s->pages;
    int32_t n = 0;
    if (!s->autoRotatePages) {
        n = p.requestedRotation / 90;
    } else if (KPL::domAdapterActive(ctx) && p.sdkRotation >= 0) {
        n = p.sdkRotation;
    } else {
        int32_t degrees = -1;
        const DistDscRecord& page = s->dsc.page;
        const DistDscRecord& defaults = s->dsc.defaults;
        if (!page.qxd && !defaults.qxd) {
            if (page.viewingSeen) degrees = page.viewingRotation;
            else if (defaults.viewingSeen) degrees = defaults.viewingRotation;
            if (degrees < 0) {
                int landscape = -1;
                if (page.pageOrientationSeen) landscape = page.pageLandscape;
                else if (defaults.pageOrientationSeen) landscape = defaults.pageLandscape;
                else if (page.orientationSeen) landscape = page.orientationLandscape;
                else if (defaults.orientationSeen) landscape = defaults.orientationLandscape;
                if (landscape >= 0) {
                    // A square page, or one whose shape agrees with the comment, stays as it is. A
                    // 612 by 792 page marked landscape takes rotatePortraitToLandscape.
                    const bool wide = width > height;
                    if (width == height || int(wide) == landscape) degrees = 0;
                    else degrees = wide ? s->rotateLandscapeToPortrait : s->rotatePortraitToLandscape;
                }
            }
        }
        if (degrees >= 0) {
            n = degrees / 90;
        } else {
            // The strict comparison gives a tie to the smaller turn: counts 5, 9, 9, 0 choose one
            // quarter turn, and a page without text chooses none.
            int best = 0;
            for (int k = 1; k < 4; ++k)
                if (p.textDirections[k] > p.textDirections[best]) best = k;
            n = best;
        }
    }
    // Turns the device has already made are taken off, and the result is brought into 0 to 3: none
    // wanted with one made is -1, which becomes 3, or 270 degrees.
    n = ((n - p.deviceQuarterTurns) % 4 + 4) % 4;
    return n * 90;
}

int distPageGroup(VmContext* ctx, DistContent* content, VmDict* page) {
    const VmValue user = dictStackLookupSysName(ctx, SN_userdict);
    if (!vmIsType(user, VT_DICT)) return E_undefined;
    const VmValue group = dictGetSysName(ctx, vmDictOf(user), SN_PageGroupDict);
    if (!vmIsType(group, VT_DICT)) return 0;
    // A copy, because CS and S are replaced below and the user's own dictionary must not change.
    VmDict* copy = vmNewDict(ctx, vmDictOf(group)->storage->capacity + 2, 8);
    if (!copy) return E_VMerror;
    int e = dictCopyInto(ctx, vmDictOf(group), copy);
    const VmValue space = e ? 0 : dictGetSysName(ctx, copy, SN_CS);
    if (!e && space && space != VM_EMPTY) {
        DistColourSpace* record = nullptr;
        if (distFindColourSpace(ctx, content->job, space, &record) && record) {
            const VmValue v = distColourSpaceValue(ctx, content, record);
            if (vmIsCode(v)) e = int(v);
            else e = dictPutSysName(ctx, copy, SN_CS, v);
        }
        if (!e) e = dictPutSysName(ctx, copy, SN_S, nameSystem(ctx, SN_Transparency));
    }
    if (!e) e = dictPutSysName(ctx, page, SN_Group, vmVal(copy));
    // Once stored under Group the copy belongs to the page dictionary, so it is released here only
    // on failure.
    if (e) objRelease(ctx, vmVal(copy));
    return e;
}

int distWritePageDict(VmContext* ctx, DistContent* c, DeviceNode* node) {
    DistState* s = c->job;
    DistPageEnd& p = s->pages;
    int e = 0;
    if (!p.suppressed) {
        // Every page has contents, painted or not.
        if (!c->stream) e = distBeginContent(ctx, c, 0);
        if (!e) e = distCloseMarkedContent(ctx, c, node);
        if (!e) e = distSyncContent(ctx, c, node, 1);
        if (!e && c->stack) e = distEndContentGStates(ctx, c);
        VmDict* page = e ? nullptr : distCurrentPageDict(ctx, c);
        if (!e && !page) e = E_VMerror;
        const float w = p.size[0], h = p.size[1];
        if (!e) {
            const int32_t rotation = distPageRotation(ctx, s, w, h);
            if (rotation) e = dictPutSysName(ctx, page, SN_Rotate, vmInt(rotation));
        }
        if (!e && (p.transparency || (s->switches2 & DIST_SW2_FORCE_PAGE_GROUP))) {
            e = distPageGroup(ctx, c, page);
            p.transparency = 0;
        }
        if (!e) e = dictPutSysName(ctx, page, SN_Type, nameSystem(ctx, SN_Page));
        if (!e) e = distPutResources(ctx, c, page);
        const float x = p.offset[0], y = p.offset[1];
        // An offset of 10, 20 and a size of 612 by 792 give the box 10, 20, 622, 812.
        const float media[4] = {x, y, x + w, y + h};
        if (!e) e = putBox(ctx, page, SN_MediaBox, media);
        // p.crop is ordered left, right, bottom, top, unlike the box written. An empty or reversed
        // width means no crop box.
        if (!e && p.crop[0] < p.crop[1]) {
            const float crop[4] = {p.crop[0] + x, p.crop[2] + y, p.crop[1] + x, p.crop[3] + y};
            // A crop box equal to the media box is left out.
            if (std::memcmp(crop, media, sizeof crop) != 0) e = putBox(ctx, page, SN_CropBox, crop);
        }
        if (!e) {
            const VmValue ref = distObjectRefName(ctx, s, c->stream);
            e = vmIsCode(ref) ? int(ref) : dictPutSysName(ctx, page, SN_Contents, ref);
        }
        if (!e && s->userUnit > 1 && s->compatLevel > 15) e = dictPutSysName(ctx, page, SN_UserUnit, vmInt(s->userUnit));
    }
    // The offset serves one page, so it is cleared even when the page was suppressed or failed.
    p.offset[0] = p.offset[1] = 0;
    return e;
}

int distFinishPage(VmContext* ctx, DistContent* c, DeviceNode* node) {
    DistState* s = c->job;
    DistPageEnd& p = s->pages;
    if (!p.suppressed) {
        if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
        c->file = 0;
        DistObject* stream = c->stream;
        // The content lets go of the stream before the write, so a failed write leaves no old
        // stream for the next page.
        c->stream = nullptr;
        int e = stream ? distWriteObject(ctx, c, stream) : 0;
        if (!e && vmIsType(s->outputFile, VT_FILE)) e = fileFlushBuffer(ctx, vmFileOf(s->outputFile));
        if (!e && s->labels && !s->incrementalUpdate) e = distPageLabelAtPageEnd(ctx, c);
        if (!e) e = distPageTreeAdd(ctx, c);
        // The ended page's dictionary has used p.crop by now; the crop box noted for later pages
        // takes its place.
        std::memcpy(p.crop, p.nextCrop, sizeof p.crop);
        if (!e && s->jobTicket) e = distJobTicketPageDevice(ctx, s->jobTicket, s->pageCount);
        if (!e && p.pageFinished) e = p.pageFinished(ctx, s);
        // Release and reset run even after an error, which is returned only afterwards;
        // outputPages counts the pages that got through.
        distReleasePageResources(ctx, c);
        resetForNextPage(ctx, c);
        if (e) return e;
        ++p.outputPages;
    }
    p.textDirections[0] = p.textDirections[1] = p.textDirections[2] = p.textDirections[3] = 0;
    if (!p.keepGraphics && node) {
        // VM_NOTHANDLED from a device is no failure here; other codes are returned.
        if (int e = devInitGraphics(ctx); e && e != VM_NOTHANDLED) return e;
        uint8_t arg = 0;
        if (int e = devForwardControl(ctx, 4, &arg, 1, node); e && e != VM_NOTHANDLED) return e;
    }
    return 0;
}
