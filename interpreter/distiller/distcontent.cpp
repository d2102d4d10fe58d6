// Content contexts: content bytes, resource dictionaries, the graphics-state
// mirror with its lazy q/Q stack, the shared ExtGState dictionaries and the
// matrix written into a content stream. State operators are written only
// when the interpreter's state differs from what the reader will see.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "distiller2.h"
#include "distpaint.h"
#include "disttextrun.h"
#include "domadapter.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// True when the job has a scope whose lowest flag bit is set; distEmitGState then returns 0 before
// it looks at the state. A content without a job or a job without a scope counts as not
// suppressed.
bool suppressed(const DistContent* content) {
    const DistState* s = content->job;
    return s && s->scope && (s->scope->flags & 1u);
}

int32_t level(DistState* s) { return distParams(s)->compatLevel; }

// Takes both 0 and VM_NULL as "nothing held" and leaves VM_NULL behind, so a second call on the
// same slot releases nothing.
void releaseValue(VmContext* ctx, VmValue* v) {
    if (*v && *v != VM_NULL) objRelease(ctx, *v);
    *v = VM_NULL;
}

// Overwrites the slots without releasing them, so it is only for a record that holds no values
// yet: a zeroed one, or one whose references have just moved to the shadow.
void initialValues(VmContext* ctx, DistContent* c) {
    c->blackGeneration = c->undercolour = c->halftone = VM_NULL;
    for (VmValue& t : c->transfer) t = VM_NULL;
    c->renderingIntent = nameSystem(ctx, SN_RelativeColorimetric);
    c->blackPoint = nameSystem(ctx, SN_Default);
    // With the adapter active the intent counts as pending from the start, so the first
    // distEmitGState of this content writes /RI even when nothing else differs.
    if (KPL::domAdapterActive(ctx)) c->contentFlags |= DIST_CF_INTENT_PENDING;
}

void releaseResources(VmContext* ctx, DistContent* c) {
    for (VmDict*& d : c->resources) {
        if (d) objRelease(ctx, vmVal(d));
        d = nullptr;
    }
}

// Pushes a level on the content's own stack. Kind 1 is the base level, for which no q is written;
// kind 0 stands for an interpreter gsave. The node comes zeroed, and its flags then mean: 1, the q
// is still owed; 2, the level carries a clip written by distWriteOwedClip; 4, the level lost its
// clip in distReopenLevels.
DistGStateNode* newLevel(VmContext* ctx, DistContent* c, int32_t kind) {
    auto* n = static_cast<DistGStateNode*>(memAllocZero(ctx, sizeof(DistGStateNode)));
    if (!n) return nullptr;
    n->next = c->stack;
    n->kind = kind;
    GsState* gs = gsCurrent(ctx);
    // The serial ties the level to one interpreter state. distSyncGState closes the level once
    // this serial is no longer on the chain of saved states.
    n->serial = gs ? gs->serial : 0;
    n->mirror = c->mirror;
    c->stack = n;
    return n;
}

// Whether a level's serial is on the interpreter's chain of saved states.
void freeLevel(VmContext* ctx, DistGStateNode* n) {
    // The saved colours hold references of their own, and the pattern is released separately from
    // the colour values. The node must already be off the stack, since nothing is unlinked here.
    for (DistColour& c : n->colours) {
        distClearColourValues(ctx, &c);
        if (c.pattern) objRelease(ctx, c.pattern);
    }
    memFree(ctx, n);
}

// Copies fill and stroke colour into the level just before its q goes out. coloursSaved tells
// restoreColours that the copies are real; without it a Q would put zeroed colours into force.
void saveColours(VmContext* ctx, DistContent* c, DistGStateNode* n) {
    if (!c->colours) return;
    distCopyColour(ctx, &c->colours[DIST_COLOUR_FILL], &n->colours[0]);
    distCopyColour(ctx, &c->colours[DIST_COLOUR_STROKE], &n->colours[1]);
    n->coloursSaved = 1;
}

void restoreColours(VmContext* ctx, DistContent* c, DistGStateNode* n) {
    if (!c->colours || !n->coloursSaved) return;
    distCopyColour(ctx, &n->colours[0], &c->colours[DIST_COLOUR_FILL]);
    distCopyColour(ctx, &n->colours[1], &c->colours[DIST_COLOUR_STROKE]);
}

// The line and text parameters are graphics state too: a Q takes them back.
void saveLineState(const DistContent* c, DistGStateNode* n) {
    n->writtenCap = c->writtenCap;
    n->writtenJoin = c->writtenJoin;
    n->writtenDash = c->writtenDash;
    n->renderModeInForce = c->renderModeInForce;
    n->writtenFlatness = c->writtenFlatness;
    n->writtenMiterLimit = c->writtenMiterLimit;
    n->writtenLineWidth = c->writtenLineWidth;
    std::memcpy(n->writtenLineMatrix, c->writtenLineMatrix, sizeof n->writtenLineMatrix);
    n->writtenLineKeepsAngles = c->writtenLineKeepsAngles;
    n->charSpacing = c->charSpacing;
    n->wordSpacing = c->wordSpacing;
    n->leading = c->leading;
    n->leadingKnown = c->leadingKnown;
}

// The exact counterpart of saveLineState. A parameter added to one must be added to the other, or
// after a Q the content would believe in a value that the reader has already dropped.
void restoreLineState(DistContent* c, const DistGStateNode* n) {
    c->writtenCap = n->writtenCap;
    c->writtenJoin = n->writtenJoin;
    c->writtenDash = n->writtenDash;
    c->renderModeInForce = n->renderModeInForce;
    c->writtenFlatness = n->writtenFlatness;
    c->writtenMiterLimit = n->writtenMiterLimit;
    c->writtenLineWidth = n->writtenLineWidth;
    std::memcpy(c->writtenLineMatrix, n->writtenLineMatrix, sizeof c->writtenLineMatrix);
    c->writtenLineKeepsAngles = n->writtenLineKeepsAngles;
    c->charSpacing = n->charSpacing;
    c->wordSpacing = n->wordSpacing;
    c->leading = n->leading;
    c->leadingKnown = n->leadingKnown;
}

// Walks from the current state through the saved ones. Only the serial and the saved link are
// read, which is why clip-save entries can be walked through the same cast.
bool onChain(VmContext* ctx, int32_t serial) {
    int guard = 0;
    // The bound of a million steps ends the walk if the chain should ever loop; the serial then
    // counts as not found.
    for (auto* s = gsCurrent(ctx); s && guard < 1000000; ++guard) {
        if (s->serial == serial) return true;
        // Clip-save entries share the first two fields.
        s = static_cast<GsState*>(s->saved);
    }
    return false;
}

// The interpreter state of the level below, when the top level still owes its q and the level
// below it has written its own (or is the base): a change that equals that state is no change of
// the gsave and is written without a q.
const GsState* outerState(const DistContent* c, const GsState* gs) {
    // With base, A (q written) and B (q owed) on the stack, B's state may be compared with the one
    // saved below it. If A owes its q too, the answer is null, because what A changed may not be
    // in the stream. A clip-save entry below also gives null, as it is no full graphics state.
    const DistGStateNode* top = c->stack;
    if (!top || top->kind != 0 || !(top->flags & 1u) || !top->next || (top->next->flags & 1u)) return nullptr;
    if (!gs->saved || gsIsClipEntry(gs->saved)) return nullptr;
    return static_cast<const GsState*>(gs->saved);
}

}  // namespace

int distIsPdf20(DistState* state) { return level(state) == 20; }

// --- Contexts -----------------------------------------------------------------------------------

void distResetMirror(DistContent* content) {
    content->mirror.flags = 0;
    // Flatness starts at 1.0, so gstateNeeded asks for no dictionary on its account until the
    // interpreter's value moves away from that.
    content->mirror.flatness = 1.0f;
    content->mirror.smoothness = kDistUnset;
    content->mirror.lineValues[0] = content->mirror.lineValues[1] = kDistUnset;
}

// Works in two ways. With a parent and DIST_NEWCONTENT_RENEW, the parent's state moves into the
// new record, which becomes its shadow, and the emptied parent is returned. Otherwise a new record
// is returned, either a child that starts from the parent's state or a top-level content. Null
// means out of memory, with the parent untouched.
DistContent* distNewContent(VmContext* ctx, DistState* state, DistContent* parent, uint32_t flags) {
    auto* c = static_cast<DistContent*>(memAllocZero(ctx, sizeof(DistContent)));
    if (!c) return nullptr;
    c->colours = static_cast<DistColour*>(memAllocZero(ctx, sizeof(DistColour) * kDistColourSlots));
    if (!c->colours) {
        memFree(ctx, c);
        return nullptr;
    }
    // A parent's job wins over the state argument, which counts only for a content without a
    // parent.
    c->job = parent ? parent->job : state;
    // The zero left by the allocation would not do here: 0 is a real PDF text render mode, so -1
    // stands for nothing written yet.
    c->fontInForce = c->renderModeInForce = c->runFont = -1;
    c->positionDecimals = 3;
    // Mode 3 means that no paint is pending. The other methods test for it before they flush a
    // path or shape.
    c->paintMode = 3;
    c->lineWidthScale = 1;
    gsMatrixIdentity(c->matrix);
    gsMatrixIdentity(c->baseMatrix);
    gsMatrixIdentity(c->ctm);
    gsMatrixIdentity(c->ctmBase);
    c->scale = 1.0f;
    gsMatrixIdentity(c->writtenLineMatrix);
    c->writtenLineKeepsAngles = 1;
    c->contentFlags2 = 1;
    distResetMirror(c);
    // Takes over the interpreter's smoothness, so that a new top-level content does not need a
    // graphics-state dictionary for this value alone.
    if (GsState* gs = gsCurrent(ctx)) c->mirror.smoothness = gs->sp.smoothness;
    if (parent && (flags & DIST_NEWCONTENT_RENEW)) {
        // The old state moves to the shadow and the parent record itself is reset.
        DistColour* fresh = c->colours;
        // The previous shadow is freed and unlinked before the record is copied; otherwise the
        // copy would carry a pointer to freed memory. A renewed content thus keeps one shadow, not
        // a chain of them.
        if (parent->shadow) distFreeContent(ctx, parent->shadow);
        parent->shadow = nullptr;
        *c = *parent;
        const DistContent saved = *parent;
        // Clears without releasing: each reference the parent held now belongs to the copy in c.
        // Releasing here would take away values the shadow still uses. Only job, parent and
        // nesting are put back from the saved copy.
        std::memset(static_cast<void*>(parent), 0, sizeof(DistContent));
        parent->job = saved.job;
        parent->parent = saved.parent;
        parent->nesting = saved.nesting;
        parent->shadow = c;
        // The colour block allocated for c goes to the parent, as c took over the parent's own
        // block in the copy. It was set aside beforehand because the copy overwrote c's pointer to
        // it.
        parent->colours = fresh;
        parent->fontInForce = parent->renderModeInForce = parent->runFont = -1;
        parent->positionDecimals = 3;
        parent->paintMode = 3;
        parent->lineWidthScale = 1;
        gsMatrixIdentity(parent->matrix);
        gsMatrixIdentity(parent->baseMatrix);
        gsMatrixIdentity(parent->ctm);
        gsMatrixIdentity(parent->ctmBase);
        parent->scale = 1.0f;
        gsMatrixIdentity(parent->writtenLineMatrix);
        parent->writtenLineKeepsAngles = 1;
        parent->contentFlags2 = 1;
        distResetMirror(parent);
        if (!parent->parent) {
            parent->contentFlags |= DIST_CF_TOP_LEVEL;
            initialValues(ctx, parent);
        } else {
            parent->blackGeneration = parent->undercolour = parent->halftone = VM_NULL;
            for (VmValue& t : parent->transfer) t = VM_NULL;
        }
        return parent;
    }
    if (parent) {
        c->parent = parent;
        // The value doubles with each step down: 1 for a top-level content, 2 for its child, 4 for
        // the child of that.
        c->nesting = parent->nesting * 2;
        std::memcpy(c->baseMatrix, parent->baseMatrix, sizeof c->baseMatrix);
        c->mirror = parent->mirror;
        for (int i = 0; i < kDistColourSlots && parent->colours; ++i)
            distInitCopyColour(ctx, &c->colours[i], &parent->colours[i]);
        c->blackGeneration = parent->blackGeneration;
        c->undercolour = parent->undercolour;
        c->halftone = parent->halftone;
        for (int i = 0; i < 4; ++i) c->transfer[i] = parent->transfer[i];
        c->renderingIntent = parent->renderingIntent;
        c->blackPoint = parent->blackPoint;
        // The words were copied above; this gives the child its own reference to each value that
        // is set, which distReleaseContentState drops again. Rendering intent and black point get
        // none there and none here.
        for (VmValue v : {c->blackGeneration, c->undercolour, c->halftone, c->transfer[0], c->transfer[1],
                          c->transfer[2], c->transfer[3]})
            if (v != VM_NULL) objAddRef(v);
        if (flags & DIST_NEWCONTENT_KEEP_RESOURCES)
            for (int i = 0; i < 7; ++i) {
                // The child shares the parent's dictionaries, it does not copy them. An entry put
                // in by one is seen by the other, and the added reference lets each release them
                // on its own.
                c->resources[i] = parent->resources[i];
                if (c->resources[i]) objAddRef(vmVal(c->resources[i]));
            }
    } else {
        c->nesting = 1;
        c->contentFlags |= DIST_CF_TOP_LEVEL;
        initialValues(ctx, c);
    }
    // For a content whose starting state in the reader is not known: the mirror forgets its values
    // and DIST_CF_FORCED makes the next distEmitGState write a dictionary even if nothing seems to
    // have changed.
    if (flags & DIST_NEWCONTENT_UNKNOWN) {
        c->mirror.smoothness = c->mirror.flatness = kDistUnset;
        c->contentFlags |= DIST_CF_FORCED;
    }
    return c;
}

// Drops what the content holds but not the record itself. Slots are cleared as they are released,
// so the record can be used or freed afterwards without a second release.
void distReleaseContentState(VmContext* ctx, DistContent* c) {
    releaseResources(ctx, c);
    memFree(ctx, c->formUses);
    c->formUses = nullptr;
    c->formUseCount = c->formUseCapacity = 0;
    distFreeGStateStack(ctx, c);
    distFreeContentColours(ctx, c);
    releaseValue(ctx, &c->blackGeneration);
    releaseValue(ctx, &c->undercolour);
    releaseValue(ctx, &c->halftone);
    distFreeBayerCells(ctx, c);
    for (VmValue& t : c->transfer) releaseValue(ctx, &t);
    if (c->extraGState) objRelease(ctx, vmVal(c->extraGState));
    c->extraGState = nullptr;
    if (c->duotoneSpace) objRelease(ctx, c->duotoneSpace);
    c->duotoneSpace = 0;
    if (c->imageSpaceOverride) objRelease(ctx, c->imageSpaceOverride);
    c->imageSpaceOverride = 0;
    distSetColourSpaceOverride(ctx, c, 0, 0);
    distClearImageRequests(ctx, c);
    // The slot may hold an error code instead of a file, and a code has no reference to give back.
    if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
    c->file = 0;
}

// The order matters: the text runs are handed the content for their release, so they go while its
// state is still in place, and the record is freed last. The shadow owns its own references and is
// freed as a content of its own. Null is accepted.
void distFreeContent(VmContext* ctx, DistContent* content) {
    if (!content) return;
    if (content->shadow) distFreeContent(ctx, content->shadow);
    distFreePanose(ctx, content);
    if (content->textRuns) content->textRuns->release(ctx, content);
    distReleaseContentState(ctx, content);
    memFree(ctx, content);
}

// Replaces the seven dictionaries by empty ones. If memory runs out, the slot that failed and
// those after it stay null.
int distResetResources(VmContext* ctx, DistContent* content) {
    releaseResources(ctx, content);
    for (VmDict*& d : content->resources) {
        d = vmNewDict(ctx, 16, 8);
        if (!d) return E_VMerror;
    }
    return 0;
}

// Can be called before each piece of output: the document hook runs once per job and the set-up
// below once per content, when the stream is made. Later calls only add the marked flag.
int distBeginContent(VmContext* ctx, DistContent* content, int marked) {
    DistState* s = content->job;
    if (!(s->jobFlags & DIST_JOB_BEGUN)) {
        if (s->host.beginDocument) s->host.beginDocument(ctx, s);
        s->jobFlags |= DIST_JOB_BEGUN;
    }
    if (!content->stream) {
        DistObject* o = distNewStream(ctx, s);
        if (!o) return E_VMerror;
        content->stream = o;
        if (content->file && !vmIsCode(content->file)) objRelease(ctx, content->file);
        content->file = o->dataFile;
        // The content keeps a reference of its own to the stream's data file, next to the one held
        // by the stream object, since distReleaseContentState releases it.
        objAddRef(content->file);
        content->contentFlags |= DIST_CF_BEGUN;
        // Only a content without a parent counts as a page; nested contents leave the page count
        // alone.
        if (!content->parent) ++s->pageCount;
        // Dictionaries shared with the parent through DIST_NEWCONTENT_KEEP_RESOURCES are kept;
        // only a content without them gets new ones.
        if (!content->resources[0])
            if (int e = distResetResources(ctx, content)) return e;
        if (!content->stack)
            if (!newLevel(ctx, content, 1)) return E_VMerror;
        // The background goes in as the first paint of a top-level content: its colour, then a
        // rectangle over the page, for example "0 0 612 792 re f". The stream is set by now, so a
        // call that comes back into distBeginContent passes over this block.
        if (content->backgroundPending && !content->parent && content->colours) {
            content->backgroundPending = 0;
            if (int e = distSetFillColour(ctx, content, &content->colours[DIST_COLOUR_BACKGROUND])) return e;
            char line[96];
            std::snprintf(line, sizeof line, "0 0 %g %g re f\n", double(s->pages.size[0]), double(s->pages.size[1]));
            if (int e = distWriteContentString(ctx, content, line)) return e;
        }
    }
    if (marked) content->contentFlags |= DIST_CF_MARKED;
    return 0;
}

// Empties the content's resource slots as it goes: each dictionary either moves into the result or
// is released, also after an error, which is why the loop runs on with e set. On failure *out
// stays null.
int distBuildResources(VmContext* ctx, DistContent* content, VmDict** out) {
    *out = nullptr;
    VmDict* r = vmNewDict(ctx, 16, 8);
    if (!r) return E_VMerror;
    const uint32_t f = content->contentFlags;
    // /PDF is always listed and the rest follows from what was written. Text and grey images, for
    // example, give [/PDF /Text /ImageB].
    int procs[4] = {SN_PDF, 0, 0, 0};
    int n = 1;
    if (f & DIST_CF_TEXT) procs[n++] = SN_Text;
    if (f & DIST_CF_GRAY_IMAGES) procs[n++] = SN_ImageB;
    if (f & DIST_CF_COLOUR_IMAGES) procs[n++] = SN_ImageC;
    VmArray* ps = vmNewArray(ctx, n, 8);
    int e = ps ? 0 : E_VMerror;
    for (int i = 0; !e && i < n; ++i) ps->elems[i] = nameSystem(ctx, procs[i]);
    if (!e) e = dictPutSysName(ctx, r, SN_ProcSet, vmVal(ps));
    // Throughout these methods a successful put takes over the caller's reference, and after a
    // failed one the caller still has it and must release it.
    if (e && ps) objRelease(ctx, vmVal(ps));
    static const int kKeys[7] = {SN_Font, SN_XObject, SN_Pattern, SN_Shading, SN_ExtGState, SN_ColorSpace,
                                 SN_Properties};
    DistContent* parent = content->parent;
    // At level 11 and below, a nested content's fonts, patterns, shadings, properties and XObjects
    // are also entered in the parent's dictionaries, so the names can be found there too.
    const bool copyUp = parent && level(content->job) <= 11;
    for (int i = 0; i < 7; ++i) {
        VmDict* d = content->resources[i];
        content->resources[i] = nullptr;
        if (!d) continue;
        // Empty dictionaries are left out, and fonts are listed only if the content wrote text.
        const bool keep = d->storage->count > 0 && (i != DIST_RES_FONT || (f & DIST_CF_TEXT));
        if (!e && keep && copyUp && (i == DIST_RES_FONT || i == DIST_RES_PATTERN || i == DIST_RES_SHADING ||
                                     i == DIST_RES_PROPERTIES || i == DIST_RES_XOBJECT)) {
            VmDict*& up = parent->resources[i];
            if (!up) up = vmNewDict(ctx, 16, 8);
            if (!up) e = E_VMerror;
            if (!e && i != DIST_RES_XOBJECT) e = dictCopyInto(ctx, d, up);
            if (!e && i == DIST_RES_XOBJECT) {
                VmDictStorage* st = d->storage;
                for (uint32_t k = 0; !e && k < st->capacity; ++k) {
                    const VmValue key = st->keys[k];
                    if (!vmIsName(vmLiteral(key))) continue;
                    // XObjects go up one by one: names that begin with "Im" stay with the nested
                    // content, and the others are entered as the executable form of their own
                    // name, the same form distEmitGState uses for a graphics state.
                    if (std::strncmp(nameText(key), "Im", 2) == 0) continue;
                    e = dictPut(ctx, up, vmLiteral(key), vmLiteral(key) | VM_EXECBIT);
                }
            }
        }
        // The result takes the context's dictionary.
        if (!e && keep) {
            e = dictPutSysName(ctx, r, kKeys[i], vmVal(d));
            if (e) objRelease(ctx, vmVal(d));
        } else {
            objRelease(ctx, vmVal(d));
        }
    }
    if (e) {
        objRelease(ctx, vmVal(r));
        return e;
    }
    *out = r;
    return 0;
}

// Even with a null dict the content's resource slots are emptied, because distBuildResources takes
// the dictionaries out of them.
int distPutResources(VmContext* ctx, DistContent* content, VmDict* dict) {
    VmDict* r = nullptr;
    if (int e = distBuildResources(ctx, content, &r)) return e;
    const int e = dict ? dictPutSysName(ctx, dict, SN_Resources, vmVal(r)) : E_none;
    if (e) objRelease(ctx, vmVal(r));
    return e == E_none ? 0 : e;
}

// Merges one resource dictionary into another, category by category, and makes the target if there
// is none. It uses up the caller's reference to the source, on success and on failure alike, so
// the source must not be used afterwards.
int distMergeResources(VmContext* ctx, DistContent*, VmDict* source, VmDict** target) {
    if (!source) return 0;
    int e = 0;
    if (!*target) *target = vmNewDict(ctx, source->storage->capacity, 8);
    if (!*target) e = E_VMerror;
    VmDictStorage* st = source->storage;
    for (uint32_t i = 0; !e && i < st->capacity; ++i) {
        const VmValue key = st->keys[i];
        // The loop walks the raw storage by capacity, so unused slots turn up and must be passed
        // over.
        if (key == VM_EMPTY || key == VM_NULL || key == 0) continue;
        const VmValue v = st->values[i];
        if (vmIsType(v, VT_DICT)) {
            VmValue have = dictGet(ctx, *target, key);
            if (!vmIsType(have, VT_DICT)) {
                // A category the target lacks gets a fresh dictionary instead of the source's own
                // one. Names added to the target later thus do not appear in the source.
                VmDict* fresh = vmNewDict(ctx, vmDictOf(v)->storage->capacity, 8);
                if (!fresh) e = E_VMerror;
                if (!e) e = dictPut(ctx, *target, key, vmVal(fresh));
                if (e && fresh) objRelease(ctx, vmVal(fresh));
                have = vmVal(fresh);
            }
            // After a failure above, have does not refer to a usable dictionary, so the test of e
            // must stay in front of this copy.
            if (!e) e = dictCopyInto(ctx, vmDictOf(v), vmDictOf(have));
        } else if (vmIsType(v, VT_ARRAY)) {
            // The union of the two /ProcSet arrays, without repeats.
            const VmValue old = dictGetSysName(ctx, *target, SN_ProcSet);
            const VmArray* a = vmArr(v);
            const int64_t na = a->h.length, nb = vmIsType(old, VT_ARRAY) ? vmArr(old)->h.length : 0;
            VmArray* u = vmNewArray(ctx, na + nb, 8);
            if (!u) {
                e = E_VMerror;
                break;
            }
            int64_t n = 0;
            // Names are interned, so comparing the value words is enough to find a repeat. With
            // [/PDF /Text] in the target and [/PDF /ImageB] in the source, the target's go in
            // first and the result is [/PDF /Text /ImageB].
            auto add = [&](VmValue x) {
                for (int64_t k = 0; k < n; ++k)
                    if (u->elems[k] == x) return;
                objAddRef(x);
                u->elems[n++] = x;
            };
            for (int64_t k = 0; k < nb; ++k) add(vmArr(old)->elems[k]);
            for (int64_t k = 0; k < na; ++k) add(a->elems[k]);
            // The array was sized for the case without repeats; in the example above 3 of its 4
            // places are used, so it is cut to n before it is stored.
            VmArray* trimmed = vmNewSubarray(ctx, n, u, 0);
            if (!trimmed) e = E_VMerror;
            if (!e) e = dictPutSysName(ctx, *target, SN_ProcSet, vmVal(trimmed));
            if (e && trimmed) objRelease(ctx, vmVal(trimmed));
            objRelease(ctx, vmVal(u));
        }
    }
    objRelease(ctx, vmVal(source));
    return e;
}

// --- Graphics-state dictionaries ----------------------------------------------------------------

int distNewExtGState(VmContext* ctx, DistContent*, VmDict** dict) {
    // A dictionary that is already there is left as it is, so callers can ask for one without
    // knowing whether it has been made.
    if (*dict) return 0;
    VmDict* d = vmNewDict(ctx, 3, 8);
    if (!d) return E_VMerror;
    const int e = dictPutSysName(ctx, d, SN_Type, nameSystem(ctx, SN_ExtGState));
    if (e) {
        objRelease(ctx, vmVal(d));
        return e;
    }
    *dict = d;
    return 0;
}

namespace {

// Decides whether black generation, undercolour removal, halftone and transfer functions go into
// the dictionary. They do so only in a top-level content, only while they are pending or forced,
// and only if one of them is set or the job's settings ask for explicit defaults.
bool transferGroupApplies(const DistContent* c) {
    if (c->parent || (c->contentFlags & DIST_CF_NO_TRANSFER_GROUP)) return false;
    if (!(c->contentFlags & (DIST_CF_TRANSFER_PENDING | DIST_CF_FORCED))) return false;
    const DistState* s = c->job;
    const bool anySet = c->blackGeneration != VM_NULL || c->undercolour != VM_NULL || c->transfer[0] != VM_NULL ||
                        c->halftone != VM_NULL;
    return anySet || (s->switches & DIST_SW_UCR_BG_PRESERVE) || s->transferInfo == 2;
}

int putReal(VmContext* ctx, VmDict* d, int key, float value) {
    VmValue v = 0;
    if (int e = vmMakeReal(ctx, value, &v)) return e;
    const int e = dictPutSysName(ctx, d, key, v);
    if (e) objRelease(ctx, v);
    return e;
}

// Stores a value the context keeps: the dictionary gets its own reference.
int putKept(VmContext* ctx, VmDict* d, int key, VmValue v) {
    // The reference is added before the put, since a successful put keeps it; the release after a
    // failed put takes it back.
    objAddRef(v);
    const int e = dictPutSysName(ctx, d, key, v);
    if (e) objRelease(ctx, v);
    return e;
}

// Writes the entries and moves the mirror along with them, so that the mirror describes the
// reader's state once the matching gs operator is out. The flag bits are collected in m and stored
// at the end.
int fillGState(VmContext* ctx, DistContent* c, VmDict* d, const GsState* gs) {
    DistState* s = c->job;
    const int32_t lv = level(s);
    const bool forced = (c->contentFlags & DIST_CF_FORCED) != 0;
    const bool preserveUcr = (s->switches & DIST_SW_UCR_BG_PRESERVE) != 0;
    int e = 0;
    if (transferGroupApplies(c)) {
        if (c->blackGeneration != VM_NULL) e = putKept(ctx, d, SN_BG, c->blackGeneration);
        else if (preserveUcr) e = dictPutSysName(ctx, d, SN_BG2, nameSystem(ctx, SN_Default));
        if (!e && c->undercolour != VM_NULL) e = putKept(ctx, d, SN_UCR, c->undercolour);
        else if (!e && (preserveUcr || forced)) e = dictPutSysName(ctx, d, SN_UCR2, nameSystem(ctx, SN_Default));
        if (!e && c->halftone != VM_NULL) e = putKept(ctx, d, SN_HT, c->halftone);
        if (!e && !distPdfXMode(s)) {
            if (c->transfer[0] != VM_NULL) {
                // Whether transfer[1] is set decides the form: if it is, the four values go out as
                // an array, otherwise transfer[0] alone serves for all components. The array has
                // its own references, so releasing it after a failed put also drops those.
                if (c->transfer[1] != VM_NULL) {
                    VmArray* a = vmNewArray(ctx, 4, 8);
                    if (!a) return E_VMerror;
                    for (int i = 0; i < 4; ++i) {
                        a->elems[i] = c->transfer[i];
                        if (a->elems[i] != VM_NULL) objAddRef(a->elems[i]);
                    }
                    e = dictPutSysName(ctx, d, SN_TR, vmVal(a));
                    if (e) objRelease(ctx, vmVal(a));
                } else {
                    e = putKept(ctx, d, SN_TR, c->transfer[0]);
                }
            } else if (s->transferInfo == 2 && !distPdfAMode(s)) {
                e = dictPutSysName(ctx, d, SN_TR2, nameSystem(ctx, SN_Default));
            }
        }
    }
    if (!e && (c->contentFlags & DIST_CF_INTENT_PENDING || forced))
        e = dictPutSysName(ctx, d, SN_RI, c->renderingIntent);
    if (!e && lv == 20 && (c->contentFlags & DIST_CF_BLACKPOINT_PENDING || forced))
        e = dictPutSysName(ctx, d, SN_UseBlackPtComp, c->blackPoint);
    const uint32_t pf = gs->sp.paintFlags;
    uint32_t m = c->mirror.flags;
    if (!e && ((s->switches & DIST_SW_PRESERVE_OVERPRINT) || forced)) {
        e = dictPutSysName(ctx, d, SN_OP, vmBool(pf & PF_OVERPRINT));
        // The interpreter and the mirror have separate flag sets, so each bit is translated on its
        // own: cleared in m first, then set again if the interpreter has it.
        m = (m & ~DIST_MIRROR_OVERPRINT) | (pf & PF_OVERPRINT ? uint32_t(DIST_MIRROR_OVERPRINT) : 0u);
        // The overprint mode is written only from level 13 on, and then only with overprint on or
        // in a forced dictionary. The mirror's bit changes only together with the entry.
        if (!e && ((pf & PF_OVERPRINT) || forced) && lv >= 13) {
            e = dictPutSysName(ctx, d, SN_OPM, vmInt(pf & PF_OPMODE ? 1 : 0));
            m = (m & ~DIST_MIRROR_OPM) | (pf & PF_OPMODE ? uint32_t(DIST_MIRROR_OPM) : 0u);
        }
    }
    if (!e && lv >= 13) {
        c->mirror.smoothness = gs->sp.smoothness;  // taken even when the real cannot be made
        e = putReal(ctx, d, SN_SM, gs->sp.smoothness);
    }
    if (!e && lv >= 13 && gs->sp.flatness != 1.0f) {
        c->mirror.flatness = gs->sp.flatness;
        e = putReal(ctx, d, SN_FL, gs->sp.flatness);
    } else if (lv >= 13) {
        c->mirror.flatness = gs->sp.flatness;
    }
    if (!e) {
        e = dictPutSysName(ctx, d, SN_SA, vmBool(pf & PF_STROKEADJUST));
        m = (m & ~DIST_MIRROR_STROKE_ADJUST) | (pf & PF_STROKEADJUST ? uint32_t(DIST_MIRROR_STROKE_ADJUST) : 0u);
    }
    if (!e && c->extraGState) e = dictCopyInto(ctx, c->extraGState, d);
    c->mirror.flags = m;
    return e;
}

// Compares the interpreter with the mirror. It is more than a test: with the adapter active it
// also takes over a changed rendering intent and marks it pending, so it must run before
// fillGState reads the intent.
bool gstateNeeded(VmContext* ctx, DistContent* c, const GsState* gs) {
    DistState* s = c->job;
    const int32_t lv = level(s);
    if (KPL::domAdapterActive(ctx) && gs->intent != VM_NULL && vmIsName(vmLiteral(gs->intent)) &&
        vmLiteral(gs->intent) != vmLiteral(c->renderingIntent)) {
        c->renderingIntent = vmLiteral(gs->intent);
        c->contentFlags |= DIST_CF_INTENT_PENDING;
    }
    if (c->contentFlags & (DIST_CF_INTENT_PENDING | DIST_CF_BLACKPOINT_PENDING | DIST_CF_HALFTONE_PENDING |
                           DIST_CF_FORCED))
        return true;
    if (transferGroupApplies(c)) return true;
    const uint32_t pf = gs->sp.paintFlags, m = c->mirror.flags;
    if (s->switches & DIST_SW_PRESERVE_OVERPRINT) {
        // The two bits may sit at different positions, so both are reduced to true or false before
        // they are compared. Overprint set in the interpreter and clear in the mirror gives false
        // against true, which counts as a difference.
        if (!(pf & PF_OVERPRINT) != !(m & DIST_MIRROR_OVERPRINT)) return true;
        if (lv >= 13 && !(pf & PF_OPMODE) != !(m & DIST_MIRROR_OPM)) return true;
    }
    if (lv >= 13 && gs->sp.smoothness != c->mirror.smoothness) return true;
    if (lv >= 13 && gs->sp.flatness != c->mirror.flatness && gs->sp.flatness != 1.0f) return true;
    if (!(pf & PF_STROKEADJUST) != !(m & DIST_MIRROR_STROKE_ADJUST)) return true;
    // Extra entries have no counterpart in the mirror, so a dictionary is needed as long as there
    // are some.
    return c->extraGState && c->extraGState->storage->count > 0;
}

}  // namespace

// Brings the reader's graphics state up to the interpreter's. Earlier paints and owed levels are
// settled first, then the dictionary is built, matched by digest with the ones already written,
// entered in the resources and called with gs. If nothing differs, nothing is written.
int distEmitGState(VmContext* ctx, DistContent* content, void*, int flushPaint, int endText) {
    if (suppressed(content)) return 0;
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gstateNeeded(ctx, content, gs)) return 0;
    DistState* s = content->job;
    // A pending paint was asked for under the state in force before.
    if (flushPaint && content->paintMode != 3 && (content->pendingPath || content->pendingShape))
        if (int e = distFlushPendingKeep(ctx, content, content->layerNode)) return e;
    // Closing levels can put older values back into the mirror, so this has to be done before
    // fillGState works on it.
    if (int e = distSyncGState(ctx, content)) return e;
    // The gs belongs inside its own q, so that the Q takes it back. The q is spared only if the
    // interpreter's state equals that of the level below, where the gs may stay in force.
    if (!distGStateAsOuter(ctx, content))
        if (int e = distFlushPendingQ(ctx, content)) return e;
    VmDict* d = nullptr;
    int e = distNewExtGState(ctx, content, &d);
    if (!e) e = fillGState(ctx, content, d, gs);
    // Cleared only after fillGState, which reads these bits to choose its entries.
    content->contentFlags &= ~(DIST_CF_INTENT_PENDING | DIST_CF_BLACKPOINT_PENDING | DIST_CF_HALFTONE_PENDING |
                               DIST_CF_TRANSFER_PENDING | DIST_CF_FORCED | DIST_CF_OPM_PENDING);
    VmValue name = 0;
    if (!e) {
        const VmValue digest = distObjectDigest(ctx, vmVal(d));
        if (digest == VM_NULL || vmIsCode(digest)) e = E_VMerror;
        VmValue key = 0;
        if (!e) {
            // The digest serves as a key for the whole job: dictionaries with the same digest,
            // also from different contents, share one object and one name.
            key = nameIntern(ctx, vmStr(digest)->chars, 16);
            objRelease(ctx, digest);
            if (vmIsCode(key)) e = int(key);
        }
        if (!e && !s->gstateDigests) {
            s->gstateDigests = vmNewDict(ctx, 12, 8);
            if (!s->gstateDigests) e = E_VMerror;
        }
        if (!e) {
            const VmValue known = dictGet(ctx, s->gstateDigests, key);
            if (vmIsName(known)) {
                name = known;
            } else {
                char text[24];
                // The number comes from a counter of the job, so a name stands for the same object
                // in all its contents; counter 7 gives /GS7. The counter moves on only when an
                // object has taken the dictionary.
                std::snprintf(text, sizeof text, "GS%d", s->gstateCounter);
                name = nameFromCString(ctx, text);
                if (vmIsCode(name)) e = int(name);
                DistObject* o = e ? nullptr : distNewObject(ctx, s);
                if (!e && !o) e = E_VMerror;
                if (!e) {
                    o->value = vmVal(d);
                    // The object gets a reference of its own, because the local one is dropped
                    // below whether the dictionary was new or already known.
                    objAddRef(o->value);
                    ++s->gstateCounter;
                    e = distRegisterObjectName(ctx, s, o, 0, name);
                }
                if (!e) e = distWriteObject(ctx, content, o);
                // Remembered only after the object has been written, so a failed write is not
                // taken later for a known dictionary.
                if (!e) e = dictPut(ctx, s->gstateDigests, key, name);
            }
        }
    }
    if (d) objRelease(ctx, vmVal(d));
    if (!e) e = distBeginContent(ctx, content, 0);
    // Done for known dictionaries too: the object is shared by the job, but each content must list
    // the name in its own resources.
    if (!e) e = dictPut(ctx, content->resources[DIST_RES_EXTGSTATE], name, name | VM_EXECBIT);
    if (e) return e;
    // Inside a text object the same dictionary is already in force. Outside of one, the operator
    // is written again.
    if (content->inText && name == content->lastGState) return 0;
    if (endText && name != content->lastGState)
        if (int x = distEndText(ctx, content)) return x;
    char line[300];
    std::snprintf(line, sizeof line, "/%.*s gs\n", int(nameLength(name)), nameText(name));
    if (int x = distWriteContentString(ctx, content, line)) return x;
    content->lastGState = name;
    distCopyMirrorToOwed(content);
    return 0;
}

// --- The mirror stack ---------------------------------------------------------------------------

void distSaveMirror(DistContent* content, DistGStateNode* level) { level->mirror = content->mirror; }
void distRestoreMirror(DistContent* content, const DistGStateNode* level) { content->mirror = level->mirror; }

// A level that owes its q has nothing of its own in the stream yet, so a gs written now lies
// outside it. Its saved mirror has to follow, or closing it would bring back a state from before
// the gs.
void distCopyMirrorToOwed(DistContent* content) {
    for (DistGStateNode* n = content->stack; n; n = n->next)
        if (n->kind == 0 && (n->flags & 1u)) n->mirror = content->mirror;
}

int distEmitQ(VmContext* ctx, DistContent* content) {
    // Tested before anything is written. At depth 27 one more q is allowed and makes 28; at depth
    // 28 the next would be the 29th and is refused with E_limitcheck.
    if (distPdfAMode(content->job) && content->qDepth + 1 >= 29) {
        KPL::domJobSetMessage(ctx, "PDF/A: Graphics state nesting limit exceeded");
        return E_limitcheck;
    }
    if (int e = distBeginContent(ctx, content, 0)) return e;
    // q and Q are not allowed inside a text object.
    if (int e = distEndText(ctx, content)) return e;
    ++content->qDepth;
    return distWriteContentString(ctx, content, "q\n");
}

int distEmitBigQ(VmContext* ctx, DistContent* content) {
    if (int e = distEndText(ctx, content)) return e;
    if (content->qDepth > 0) --content->qDepth;
    // The Q may bring back an older dictionary, so the last name no longer tells what is in force,
    // and the next gs must not be skipped because of it.
    content->lastGState = 0;
    return distWriteContentString(ctx, content, "Q\n");
}

// Writes nothing. A kind 0 level only notes that a q is due; distFlushPendingQ writes it when the
// first change needs it, so a gsave without such a change leaves no trace in the stream.
int distPushGState(VmContext* ctx, DistContent* content, int32_t kind) {
    DistGStateNode* below = content->stack;
    DistGStateNode* n = newLevel(ctx, content, kind);
    if (!n) return E_VMerror;
    if (kind == 0 && below) n->interpDepth = below->interpDepth + 1;
    n->emittedDepth = kind == 0 ? content->qDepth : 0;
    if (kind == 0) {
        n->flags |= 1u;  // its q is owed
        content->contentFlags |= DIST_CF_OWES_Q;
    }
    return 0;
}

// Matches the content's levels to the interpreter's saved states. Levels whose serial is gone are
// closed, then one level is added if the current state has none. Two gsaves in a row from serial 5
// to 7 give a single level for 7; a grestore to 6 closes it and pushes one for 6.
int distSyncGState(VmContext* ctx, DistContent* content) {
    // While holdLevels is set a paint is being written, and the levels under it must not move.
    if (!gsCurrent(ctx) || content->holdLevels) return 0;
    // A content's first state is its base level: nothing is owed for it.
    if (!content->stack) return newLevel(ctx, content, 1) ? 0 : E_VMerror;
    // Levels whose state the interpreter has restored away are closed.
    while (content->stack && content->stack->kind == 0 && !onChain(ctx, content->stack->serial)) {
        DistGStateNode* top = content->stack;
        const bool written = !(top->flags & 1u);
        // A paint still pending was asked for inside this level: it is written before the Q.
        if (written && content->paintMode != 3 && (content->pendingPath || content->pendingShape)) {
            // Writing the paint can lead back here. Without the hold, that inner call would close
            // and free the very level this loop is working on.
            content->holdLevels = 1;
            const int e = distFlushPendingKeep(ctx, content, content->layerNode);
            content->holdLevels = 0;
            if (e) return e;
        }
        content->stack = top->next;
        // The clip was written inside this level and goes away with its Q, so it has to be written
        // again for what follows.
        if (written && (top->flags & 2u)) content->clipOwed = 1;
        if (written) {
            // emittedDepth is the depth before the level's own q. With 2 there and qDepth at 3,
            // one Q is written; a q left open further inside is closed by the same loop.
            while (content->qDepth > top->emittedDepth)
                if (int e = distEmitBigQ(ctx, content)) {
                    // The level is already off the stack, so on an error it must be freed here or
                    // nobody could reach it.
                    freeLevel(ctx, top);
                    return e;
                }
            // Only a written level has something to take back. The Q undoes the colours, the
            // matrix and the line and text parameters in the reader, and the content's record of
            // them must go back together with it.
            distRestoreMirror(content, top);
            restoreColours(ctx, content, top);
            // The reader's matrix goes back with the Q.
            std::memcpy(content->ctm, top->ctm, sizeof content->ctm);
            std::memcpy(content->ctmBase, top->ctmBase, sizeof content->ctmBase);
            content->scale = top->scale;
            std::memcpy(content->matrix, top->matrix, sizeof content->matrix);
            restoreLineState(content, top);
        }
        freeLevel(ctx, top);
    }
    // The flag is worked out anew from the levels that are left, since the closed ones may have
    // been those that owed a q.
    content->contentFlags &= ~DIST_CF_OWES_Q;
    for (DistGStateNode* n = content->stack; n; n = n->next)
        if (n->flags & 1u) content->contentFlags |= DIST_CF_OWES_Q;
    // Back at a level whose clip was taken away: it is owed again.
    if (content->stack && (content->stack->flags & 4u)) {
        content->stack->flags &= ~4u;
        content->clipOwed = 1;
    }
    // A deeper interpreter state gets a level that owes its q.
    GsState* gs = gsCurrent(ctx);
    if (!content->stack || content->stack->serial != gs->serial) return distPushGState(ctx, content, 0);
    return 0;
}

// Returns 1 only if a change could be written without the owed q, because the interpreter is back
// at the state of the level below. A pending or extra entry gives 0, as it goes beyond what is
// compared here.
int distGStateAsOuter(VmContext* ctx, const DistContent* content) {
    const GsState* gs = gsCurrent(ctx);
    const GsState* o = gs ? outerState(content, gs) : nullptr;
    if (!o) return 0;
    if (content->contentFlags & (DIST_CF_INTENT_PENDING | DIST_CF_BLACKPOINT_PENDING | DIST_CF_HALFTONE_PENDING |
                                 DIST_CF_TRANSFER_PENDING | DIST_CF_FORCED))
        return 0;
    if (content->extraGState && content->extraGState->storage->count > 0) return 0;
    const uint32_t mask = PF_OVERPRINT | PF_OPMODE | PF_STROKEADJUST;
    // The exclusive or leaves just the bits in which the two states differ, and the mask limits
    // that to the bits a graphics-state dictionary carries.
    return ((gs->sp.paintFlags ^ o->sp.paintFlags) & mask) == 0 && gs->sp.smoothness == o->sp.smoothness &&
           gs->sp.flatness == o->sp.flatness && gs->intent == o->intent;
}

// The same test for line parameters. Dashes are compared by serial, and the matrix byte by byte,
// so 0 and -0 count as different; that costs only a q that could have been spared.
int distLineStateAsOuter(VmContext* ctx, const DistContent* content) {
    const GsState* gs = gsCurrent(ctx);
    const GsState* o = gs ? outerState(content, gs) : nullptr;
    if (!o) return 0;
    const uint32_t mask = PF_CAPMASK | PF_JOINMASK | PF_CONFORMAL;
    return ((gs->sp.paintFlags ^ o->sp.paintFlags) & mask) == 0 && gs->sp.miterLimit == o->sp.miterLimit &&
           gs->sp.halfWidth == o->sp.halfWidth && gs->sp.dashSerial == o->sp.dashSerial &&
           std::memcmp(gs->sp.dm, o->sp.dm, sizeof gs->sp.dm) == 0;
}

// Takes the stream back out of its written levels without dropping them: each gets its Q and then
// owes its q again. With levels written at depths 0 and 1 and qDepth at 2, the upper one writes a
// Q down to 1 and the lower one down to 0.
int distReopenLevels(VmContext* ctx, DistContent* content) {
    for (DistGStateNode* n = content->stack; n; n = n->next) {
        if (n->kind != 0 || (n->flags & 1u)) continue;
        while (content->qDepth > n->emittedDepth)
            if (int e = distEmitBigQ(ctx, content)) return e;
        // The walk goes from the top down, so the values that remain are those saved by the
        // outermost written level, which is what the reader has after the last Q.
        distRestoreMirror(content, n);
        restoreColours(ctx, content, n);
        std::memcpy(content->ctm, n->ctm, sizeof content->ctm);
        std::memcpy(content->ctmBase, n->ctmBase, sizeof content->ctmBase);
        content->scale = n->scale;
        std::memcpy(content->matrix, n->matrix, sizeof content->matrix);
        restoreLineState(content, n);
        // The q is owed again, and bit 2 goes because the clip written inside the level ended with
        // its Q.
        n->flags = (n->flags | 1u) & ~2u;
        content->contentFlags |= DIST_CF_OWES_Q;
    }
    // Each level lost its clip: the top's is owed now, the others' when they are the top again.
    for (DistGStateNode* n = content->stack; n; n = n->next)
        if (n->kind == 0) n->flags |= 4u;
    content->clipOwed = 1;
    return 0;
}

// Writes the interpreter's clip as if it were a pending path, when an earlier Q took it away. A
// paint already pending is settled before that, and the content's pending fields are lent to the
// clip and given back at the end.
int distWriteOwedClip(VmContext* ctx, DistContent* content, DeviceNode* node) {
    // The levels closed since (a level may owe its clip again once it is the top).
    if (int e = distSyncGState(ctx, content)) return e;
    if (!content->clipOwed) return 0;
    // Cleared before the tests below, so having no clip, or just the device's default clip,
    // settles the debt without output.
    content->clipOwed = 0;
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->clip || (gs->pd && gs->clip == gs->pd->defaultClip)) return 0;
    // What is pending was asked for without this clip.
    if (content->paintMode != 3)
        if (int e = distFlushPendingKeep(ctx, content, node)) return e;
    // The clip in a level of its own, whose Q takes it away again.
    if (!content->stack || content->stack->kind != 0)
        if (int e = distPushGState(ctx, content, 0)) return e;
    if (int e = distFlushPendingQ(ctx, content)) return e;
    // Marks the level as the carrier of the clip, so that distSyncGState knows the clip is owed
    // again once this level's Q is written.
    content->stack->flags |= 2u;
    PathObj* held = content->pendingPath;
    ShapeObj* heldShape = content->pendingShape;
    const uint8_t mode = content->paintMode, rule = content->fillRule;
    // The graphics state keeps its clip; the extra reference belongs to pendingPath and is dropped
    // either while painting or by the release below.
    pathRetain(gs->clip);
    content->pendingPath = gs->clip;
    content->pendingShape = nullptr;
    content->paintMode = 7;
    content->clipRule = (gs->stateFlags & SF_EOCLIP) ? 1 : 0;
    // Keeps distSyncGState from closing or adding levels while the clip is being written into this
    // one.
    content->holdLevels = 1;
    const int e = distPaintPending(ctx, content, node);
    content->holdLevels = 0;
    if (content->pendingPath) pathRelease(ctx, content->pendingPath);
    content->pendingPath = held;
    content->pendingShape = heldShape;
    content->paintMode = mode;
    content->fillRule = rule;
    return e;
}

// Writes the q of the top level if it still owes one. It has to run before an operator that
// changes state the level's Q should take back, since the values saved here are the ones
// distSyncGState restores later.
int distFlushPendingQ(VmContext* ctx, DistContent* content) {
    if (int e = distSyncGState(ctx, content)) return e;
    DistGStateNode* top = content->stack;
    if (!top || !(top->flags & 1u)) return 0;
    distSaveMirror(content, top);
    saveColours(ctx, content, top);
    std::memcpy(top->ctm, content->ctm, sizeof top->ctm);
    std::memcpy(top->ctmBase, content->ctmBase, sizeof top->ctmBase);
    top->scale = content->scale;
    std::memcpy(top->matrix, content->matrix, sizeof top->matrix);
    saveLineState(content, top);
    // Read before distEmitQ raises the count: at qDepth 2 the level notes 2 and the depth becomes
    // 3, so closing it writes exactly the Q that matches.
    top->emittedDepth = content->qDepth;
    if (int e = distEmitQ(ctx, content)) return e;
    // Cleared only once the q is out; after a failure the level still owes it.
    top->flags &= ~1u;
    content->contentFlags &= ~DIST_CF_OWES_Q;
    return 0;
}

// Balances the stream at the end of a content with one Q for each open q, then drops the levels
// even if a write failed. The stack is empty afterwards, so a later distSyncGState would start
// with a new base level.
int distEndContentGStates(VmContext* ctx, DistContent* content) {
    if (!content->stack) return E_rangecheck;
    int e = 0;
    while (!e && content->qDepth > 0) e = distEmitBigQ(ctx, content);
    distFreeGStateStack(ctx, content);
    content->contentFlags &= ~DIST_CF_OWES_Q;
    return e;
}

// Only frees the levels and writes no Q; a caller that still has q operators open must close them
// first, as distEndContentGStates does.
void distFreeGStateStack(VmContext* ctx, DistContent* content) {
    for (DistGStateNode* n = content->stack; n;) {
        DistGStateNode* next = n->next;
        freeLevel(ctx, n);
        n = next;
    }
    content->stack = nullptr;
}

// --- The matrix ---------------------------------------------------------------------------------

void distSetBaseMatrix(DistContent* content, const float* matrix) {
    // Starts the content in a new default space. With nothing concatenated yet, the written matrix
    // is the identity and ctmBase equals the base matrix.
    std::memcpy(content->baseMatrix, matrix, sizeof content->baseMatrix);
    gsMatrixIdentity(content->ctm);
    std::memcpy(content->ctmBase, matrix, sizeof content->ctmBase);
    content->scale = 1.0f;
}

// content->matrix leads from device space to the user space in force, and ctm from there to the
// default space. distSetCTM changes both together, so their product stays the same.
void distDefaultSpace(const DistContent* content, float* out) {
    gsMatrixMultiply(out, content->matrix, content->ctm);
}

// Makes the space now in force the new default: with ctm at the identity, distDefaultSpace gives
// content->matrix itself. ctmBase leads the opposite way and is therefore its inverse, or the
// identity if there is none.
void distResetWrittenMatrix(DistContent* content) {
    gsMatrixIdentity(content->ctm);
    if (gsMatrixInvert(content->ctmBase, content->matrix) != 1) gsMatrixIdentity(content->ctmBase);
    content->scale = 1.0f;
    gsMatrixIdentity(content->writtenLineMatrix);
    content->writtenLineKeepsAngles = 1;
}

// Brings the stream's matrix to the interpreter's by writing the one concatenation that is
// missing. Uniform size is kept in content->scale instead of the stream, and differences within
// rounding write nothing.
int distSetCTM(VmContext* ctx, DistContent* content, const float* matrix) {
    // The base is the device matrix of the content's default space; the writers map device space
    // through the content's matrix, which is that space under the matrix written.
    float toDefault[6], wanted[6];
    distDefaultSpace(content, toDefault);
    gsMatrixMultiply(wanted, matrix, toDefault);
    // Checked before the determinant, because a NaN would pass the comparison with zero.
    for (float v : wanted)
        if (!std::isfinite(v)) return E_undefinedresult;
    float scale = 1.0f;
    const double det = double(wanted[0]) * wanted[3] - double(wanted[1]) * wanted[2];
    if (det == 0) return E_undefinedresult;  // no user space to write in
    // Large or small matrices are brought to a determinant of size 1. A wanted [2 0 0 2 0 0] has
    // determinant 4, so scale becomes 2 and the matrix the identity. The offsets are not divided,
    // as they are measured in the default space.
    if (std::fabs(det) < 0.5 || std::fabs(det) > 2.0) {
        scale = float(std::sqrt(std::fabs(det)));
        for (int i = 0; i < 4; ++i) wanted[i] /= scale;
    }
    bool differs = false;
    for (int i = 0; i < 6 && !differs; ++i) {
        const float a = wanted[i], b = content->ctm[i];
        if (a == 0 && b == 0) continue;
        const float m = std::fmax(std::fabs(a), std::fabs(b));
        // The tolerance is relative to the larger value: 100 and 100.0005 count as equal, since
        // the limit there is 0.001, while a zero against a non-zero value counts as a difference.
        differs = std::fabs(a - b) > 1e-5f * m;
    }
    if (!differs && scale == content->scale) return 0;
    // The concatenation that takes the written matrix to the wanted one.
    float written[6], step[6], fromDefault[6], toUser[6];
    if (!gsMatrixInvert(written, content->ctm) || !gsMatrixInvert(fromDefault, wanted)) return E_undefinedresult;
    // A cm puts its matrix in front of the one in force, so step is the wanted matrix times the
    // inverse of the written one. With nothing written yet, step is the wanted matrix itself.
    gsMatrixMultiply(step, wanted, written);
    gsMatrixMultiply(toUser, toDefault, fromDefault);
    for (float v : toUser)
        if (!std::isfinite(v)) return E_undefinedresult;
    content->scale = scale;
    // Only the scale has changed, which the content keeps for itself, so there is no operator to
    // write.
    if (!differs) return 0;
    // The q must come before the concatenation, so that the level's Q takes the new matrix back.
    if (int e = distFlushPendingQ(ctx, content)) return e;
    if (int e = distBeginContent(ctx, content, 0)) return e;
    if (int e = distWriteConcat(ctx, content, step)) return e;
    // Recorded only after the operator is out, so a failed write does not leave the content
    // believing in a matrix the reader never got.
    std::memcpy(content->ctm, wanted, sizeof content->ctm);
    if (gsMatrixInvert(content->ctmBase, toUser) != 1) gsMatrixIdentity(content->ctmBase);
    std::memcpy(content->matrix, toUser, sizeof content->matrix);
    return 0;
}

// Maps a box through the inverse of the default matrix and then the content's base matrix. Errors
// come back as codes in the value, so a caller must test for a code before using the result as an
// array.
VmValue distTransformBBox(VmContext* ctx, DistContent* content, VmValue box) {
    float b[4];
    if (!vmIsType(box, VT_ARRAY) || vmArr(box)->h.length != 4 || !objArrayToFloats(box, b, 4))
        return VmValue(E_typecheck);
    float d[6], inverse[6], m[6];
    gsDefaultMatrix(ctx, d);
    if (!gsMatrixInvert(inverse, d)) return VmValue(E_undefinedresult);
    gsMatrixMultiply(m, inverse, content->baseMatrix);
    float out[4];
    // Maps the two given corners. If the combined matrix is a shift by 5 in both directions, [0 0
    // 10 20] becomes [5 5 15 25].
    for (int corner = 0; corner < 2; ++corner) {
        const float x = b[2 * corner], y = b[2 * corner + 1];
        out[2 * corner] = x * m[0] + y * m[2] + m[4];
        out[2 * corner + 1] = x * m[1] + y * m[3] + m[5];
    }
    for (float v : out)
        if (!std::isfinite(v)) return VmValue(E_undefinedresult);
    return distRealArray(ctx, out, 4);
}
