// The document comments of the incoming job: its Title and For, and the
// declared boxes, level by level of nested documents.
#include <algorithm>
#include <cstring>

#include "graphics.h"
#include "xlatlayers.h"

namespace {

// Tolerates a device without a job, for which comments are ignored.
bool processDsc(const XlatDevice* dev) { return dev->job && dev->job->processDsc; }

// Removes everything down to the topmost mark, and the mark.
int clearToMark(VmContext* ctx) {
    // Index 0 is the top of the stack, so a mark found at index 2 means three values are popped:
    // two operands and the mark. If there is no mark, nothing is popped.
    const int64_t n = vmStackCount(ctx);
    for (int64_t k = 0; k < n; ++k)
        if (vmLiteral(vmArg(ctx, int(k))) == VM_MARK) {
            vmPop(ctx, int(k + 1));
            return 0;
        }
    return E_unmatchedmark;
}

// A copy of the rest of the line after the keyword, leading spaces skipped.
char* restOfLine(VmContext* ctx, const char* at, size_t length) {
    while (length > 0 && *at == ' ') ++at, --length;
    // The copy is sized for the whole remainder and shortened in place. An empty remainder still
    // gives an allocated empty string, not null, so it counts as a value already set and later
    // comments of the same kind are ignored.
    auto* s = static_cast<char*>(memAlloc(ctx, length + 1));
    if (!s) return nullptr;
    std::memcpy(s, at, length);
    s[length] = 0;
    // A comment's text stops at its first line end or zero byte.
    for (size_t k = 0; k < length; ++k)
        if (s[k] == '\n' || s[k] == '\r' || s[k] == 0) {
            s[k] = 0;
            break;
        }
    return s;
}

// A prefix test only: text after the keyword is allowed, and its offset is returned. "Title: Plan"
// gives 6, leaving " Plan" for restOfLine to trim.
bool keyword(const char* text, size_t length, const char* word, size_t* after) {
    const size_t n = std::strlen(word);
    if (length < n || std::memcmp(text, word, n) != 0) return false;
    *after = n;
    return true;
}

// The four numbers of a box operand: typecheck when it is no array,
// rangecheck unless it holds four numbers.
int readBox(VmContext* ctx, float box[4]) {
    // The operand is popped only after all four numbers are read, so on an error it is still on
    // the stack. The output array may be partly filled by then.
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue a = vmArg(ctx, 0);
    if (!vmIsType(a, VT_ARRAY)) return E_typecheck;
    if (vmArr(a)->h.length != 4) return E_rangecheck;
    for (int k = 0; k < 4; ++k) {
        const VmValue v = objArrayGet(vmArr(a), k);
        if (!vmIsNumber(v) || !objGetFloat(v, &box[k])) return E_typecheck;
    }
    vmPop(ctx, 1);
    return 0;
}

// Records a declared box, where which is 0 for the page-independent box, 1 for the precise one and
// 2 for the page's. The first declaration at each nesting level wins; later ones are still checked
// for form but change nothing. When boxes are not being preserved, the operands are just
// discarded.
int setBox(VmContext* ctx, XlatDevice* dev, int which) {
    if (dev->job && dev->job->preserveBBox && processDsc(dev) && dev->dsc) {
        float box[4];
        if (int e = readBox(ctx, box)) return e;
        XlatDsc* d = dev->dsc;
        int32_t* present = which == 0 ? &d->hasBox : which == 1 ? &d->hasHiResBox : &d->hasPageBox;
        float* into = which == 0 ? d->box : which == 1 ? d->hiResBox : d->pageBox;
        if (!*present) {
            std::memcpy(into, box, sizeof box);
            *present = 1;
            if (which == 0) {
                // The declared box clips the rest of the job, past initclip too.
                GsState* gs = gsCurrent(ctx);
                // The new path arrives with one reference, which the graphics state's clip takes
                // over. The page device needs a second, hence the retain. Each old path is
                // released before its pointer is replaced.
                const VmValue p = pathNewTransformedRect(ctx, gs->sp.dm, box[0], box[1], box[2], box[3]);
                if (vmIsCode(p)) return int(p);
                PathObj* path = pathOf(p);
                if (gs->pd) {
                    pathRetain(path);
                    pathRelease(ctx, gs->pd->pageClipPath);
                    gs->pd->pageClipPath = path;
                }
                pathRelease(ctx, gs->clip);
                gs->clip = path;
                gs->stateFlags &= ~SF_EOCLIP;
                // The chain hears of the clip as of any other, or the page
                // recorder and the writer never see it.
                const int told = devClip(ctx, path, 0);
                // A device that does not handle the clip, or answers that it has pushed something,
                // has not failed, so only other nonzero results are returned.
                if (told && told != VM_NOTHANDLED && told != VM_PUSHED) return told;
            }
        }
    }
    return clearToMark(ctx);
}

}  // namespace

int xlatDscMark(VmContext* ctx, XlatDevice* dev) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue name = vmArg(ctx, 0);
    if (!vmIsName(name)) return E_typecheck;
    const size_t nl = nameLength(name);
    const char* nt = nameText(name);
    // Only the name is popped in this branch; the line stays on the stack while its characters are
    // read, until clearToMark removes it.
    if (nl == 3 && std::memcmp(nt, "DSC", 3) == 0 && processDsc(dev) && dev->dsc) {
        if (!vmHas(ctx, 2)) return E_stackunderflow;
        const VmValue line = vmArg(ctx, 1);
        if (!vmIsType(line, VT_STRING)) return E_typecheck;
        vmPop(ctx, 1);
        const char* text = reinterpret_cast<const char*>(vmStr(line)->chars);
        size_t length = size_t(vmStr(line)->h.length);
        // One leading percent sign is dropped, so keywords are matched against "%Title:" as well
        // as "Title:".
        if (length > 0 && text[0] == '%') ++text, --length;
        XlatDsc* d = dev->dsc;
        size_t after = 0;
        if (keyword(text, length, "Title:", &after)) {
            if (!d->title && !(d->title = restOfLine(ctx, text + after, length - after))) return E_VMerror;
        } else if (keyword(text, length, "Author:", &after) || keyword(text, length, "For:", &after)) {
            // Author and For share one slot, and whichever comes first fills it.
            if (!d->forValue && !(d->forValue = restOfLine(ctx, text + after, length - after))) return E_VMerror;
        } else if (keyword(text, length, "BeginDocument:", &after)) {
            if (int e = xlatDscPush(ctx, dev)) return e;
        } else if (keyword(text, length, "EndDocument", &after)) {
            xlatDscPop(ctx, dev);
        }
    } else if (nl == 10 && std::memcmp(nt, "DIAGNOSTIC", 10) == 0) {
        vmPop(ctx, 1);
        while (vmHas(ctx, 1) && vmIsName(vmArg(ctx, 0))) vmPop(ctx, 1);
    } else {
        vmPop(ctx, 1);
    }
    return clearToMark(ctx);
}

int xlatDscSetBoundingBox(VmContext* ctx, XlatDevice* dev) { return setBox(ctx, dev, 0); }
int xlatDscSetHiResBoundingBox(VmContext* ctx, XlatDevice* dev) { return setBox(ctx, dev, 1); }
int xlatDscSetPageBoundingBox(VmContext* ctx, XlatDevice* dev) { return setBox(ctx, dev, 2); }

// Must run between pages: setBox keeps the first box it sees, so a page box left in place would
// block the next page's declaration.
void xlatDscClearPageBoundingBox(XlatDevice* dev) {
    if (!dev->dsc) return;
    dev->dsc->hasPageBox = 0;
    std::memset(dev->dsc->pageBox, 0, sizeof dev->dsc->pageBox);
}

// Opens a level for an embedded document. The outer values move to a heap copy, and the record the
// device points to becomes the inner level, so dev->dsc never changes its address.
int xlatDscPush(VmContext* ctx, XlatDevice* dev) {
    XlatDsc* d = dev->dsc;
    if (!d) return 0;
    // Nesting is bounded so that a hostile job cannot exhaust memory one level at a time.
    if (d->depth >= 256) return E_limitcheck;
    auto* copy = static_cast<XlatDsc*>(memAlloc(ctx, sizeof(XlatDsc)));
    if (!copy) return E_VMerror;
    *copy = *d;
    d->parent = copy;
    d->depth = copy->depth + 1;
    // The strings now belong to the copy. Clearing the pointers keeps the inner level from freeing
    // them and lets it record its own title and boxes.
    d->title = d->forValue = nullptr;
    d->hasBox = d->hasHiResBox = d->hasPageBox = 0;
    GsState* gs = gsCurrent(ctx);
    d->savedClip = gs->clip;
    // These references keep both clips alive while the inner document replaces them; xlatDscPop
    // hands them back.
    pathRetain(d->savedClip);
    d->savedInitialClip = gs->pd ? gs->pd->pageClipPath : nullptr;
    pathRetain(d->savedInitialClip);
    return 0;
}

// Closes a level and reinstates the clips saved when it opened. An EndDocument without an open
// level is ignored.
void xlatDscPop(VmContext* ctx, XlatDevice* dev) {
    XlatDsc* d = dev->dsc;
    if (!d || !d->parent) return;
    memFree(ctx, d->title);
    memFree(ctx, d->forValue);
    GsState* gs = gsCurrent(ctx);
    if (d->savedClip) {
        pathRelease(ctx, gs->clip);
        // The saved reference passes straight to the graphics state, so no retain is needed here,
        // nor for the page clip below.
        gs->clip = d->savedClip;
    }
    if (gs->pd && d->savedInitialClip) {
        pathRelease(ctx, gs->pd->pageClipPath);
        gs->pd->pageClipPath = d->savedInitialClip;
    } else {
        pathRelease(ctx, d->savedInitialClip);
    }
    XlatDsc* parent = d->parent;
    *d = *parent;
    // Only the shell is freed: its strings and saved clips were taken over by the assignment
    // above.
    memFree(ctx, parent);
}

// Closes open levels through xlatDscPop, so the outermost clips are reinstated, then empties the
// record for further use. The temporary device exists only to carry the pointer, the one field
// xlatDscPop reads.
void xlatDscReset(VmContext* ctx, XlatDsc* dsc) {
    if (!dsc) return;
    XlatDevice holder{};
    holder.dsc = dsc;
    while (dsc->parent) xlatDscPop(ctx, &holder);
    memFree(ctx, dsc->title);
    memFree(ctx, dsc->forValue);
    dsc->title = dsc->forValue = nullptr;
    dsc->hasBox = dsc->hasHiResBox = dsc->hasPageBox = 0;
}

void xlatDscFree(VmContext* ctx, XlatDsc* dsc) {
    if (!dsc) return;
    // Nested levels still open hold clips of states that may be gone: release, do not reinstate.
    while (XlatDsc* p = dsc->parent) {
        memFree(ctx, dsc->title);
        memFree(ctx, dsc->forValue);
        pathRelease(ctx, dsc->savedClip);
        pathRelease(ctx, dsc->savedInitialClip);
        *dsc = *p;
        memFree(ctx, p);
    }
    memFree(ctx, dsc->title);
    memFree(ctx, dsc->forValue);
    memFree(ctx, dsc);
}

const char* xlatDscTitle(const XlatDevice* dev) { return dev->dsc ? dev->dsc->title : nullptr; }
const char* xlatDscFor(const XlatDevice* dev) { return dev->dsc ? dev->dsc->forValue : nullptr; }

PathObj* xlatDscInitialClip(VmContext* ctx, const XlatDevice* dev) {
    // A sub-device has its comments recorded on its parent, so the parent's record is consulted
    // when there is one.
    const XlatDevice* owner = dev->parent ? dev->parent : dev;
    const GsState* gs = gsCurrent(ctx);
    if (!owner->dsc || !gs || !gs->pd || !gs->pd->pageClipPath) return nullptr;
    int depth = 0;
    // A box declared at an outer level still limits an embedded document that declares none, so
    // the search climbs through the parents. Without a box at any level the result is null. The
    // path is returned without a new reference.
    for (const XlatDsc* d = owner->dsc; d && depth < 100000; d = d->parent, ++depth)
        if (d->hasBox) return gs->pd->pageClipPath;
    return nullptr;
}

// A result of 0 leaves the caller's array untouched, here and in the two functions below. The
// document writers rely on this to fill in their own fallback.
int xlatDscBoundingBox(const XlatDevice* dev, float box[4]) {
    if (!dev->dsc || !dev->dsc->hasBox) return 0;
    std::memcpy(box, dev->dsc->box, sizeof dev->dsc->box);
    return 1;
}
int xlatDscHiResBoundingBox(const XlatDevice* dev, float box[4]) {
    if (!dev->dsc || !dev->dsc->hasHiResBox) return 0;
    std::memcpy(box, dev->dsc->hiResBox, sizeof dev->dsc->hiResBox);
    return 1;
}
int xlatDscPageBoundingBox(const XlatDevice* dev, float box[4]) {
    if (!dev->dsc || !dev->dsc->hasPageBox) return 0;
    std::memcpy(box, dev->dsc->pageBox, sizeof dev->dsc->pageBox);
    return 1;
}
