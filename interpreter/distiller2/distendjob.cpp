// The end of a job: the "distendjob" frame (the implicit showpage, EndPage
// with reason 2, currentsystemparams), the catalog writer with its order,
// name trees in the catalog, discarding a page and the document reset.
#include <cstring>

#include "distfonts.h"
#include "distforms.h"
#include "distiller2.h"
#include "distshading.h"
#include "disttextrun.h"
#include "distpaint.h"
#include "graphics.h"
#include "domadapter.h"
#include "vmnames.h"

namespace {

// What endJobStep keeps between its calls. It has to return to the interpreter for procedures to
// run, so nothing can live in its local variables.
struct EndJobFrame {
    int32_t phase;
    // The catalog writer's code, handed out by the last phase.
    int32_t result;
    DistContent* content;
    VmValue request;  // counted, or 0
    VmValue tarvik;   // counted
    VmValue endPage;  // counted, or 0
};

// A bit of offTulnOptimizations that makes endJobStep treat the open page as marked.
enum : uint32_t { kPaintAlwaysImplicit = 0x80000 };

VmValue nameOf(VmContext* ctx, const char* text) { return nameFromCString(ctx, text); }

// The page device's DistEndPage when it is a procedure, else 0.
VmValue distEndPage(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !vmIsType(gs->pageDevice, VT_DICT)) return 0;
    const VmValue p = dictGet(ctx, vmDictOf(gs->pageDevice), nameOf(ctx, "DistEndPage"));
    // Only an executable object counts. No reference is added; distEndJob takes its own.
    return vmIsHeap(p) && (vmObj(p)->attrs & A_EXEC) ? p : 0;
}

// Runs the phases in the order 0, 1, 2, 5, 3, 4. Each sets the next phase before it does its work,
// so when it returns to let the interpreter run something, the next call goes on behind it. A
// phase with nothing to run loops straight on.
VmValue endJobStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<EndJobFrame>(f);
    DistContent* c = d->content;
    DistState* s = c->job;
    for (;;) {
        switch (d->phase) {
        case 0:
            d->phase = 1;
            continue;
        case 1: {
            d->phase = 2;
            // Without an open page, or with output that will be deleted, there is no implicit
            // showpage and the pending flag is not raised here.
            if (!c->stream || (s->jobFlags & DIST_JOB_DELETE_OUTPUT)) continue;
            s->pages.endPagePending = 1;
            const bool marked = (c->contentFlags & DIST_CF_MARKED) || (s->offTulnOptimizations & kPaintAlwaysImplicit);
            const VmValue implicit = dictGet(ctx, vmDictOf(d->tarvik), nameOf(ctx, "DoImplicitEOJshowpage"));
            // The page must have marks and DoImplicitEOJshowpage must be the boolean true; a
            // missing entry counts as no.
            if (marked && vmLiteral(implicit) == VM_TRUE) {
                const int e = distShowPage(ctx, c, nullptr, d->endPage, int32_t(s->pages.outputPages), 0);
                return VmValue(e);
            }
            continue;
        }
        case 2:
            d->phase = 5;
            // The flag is cleared before the call, so the procedure is called with reason 2 once
            // at most.
            if (s->pages.endPagePending && d->endPage) {
                s->pages.endPagePending = 0;
                return VmValue(distShowPage(ctx, c, nullptr, d->endPage, int32_t(s->pages.outputPages), 2));
            }
            continue;
        case 5:
            d->phase = 3;
            // The interpreter executes this name, and phase 3 then takes the resulting dictionary
            // from the operand stack.
            return nameSystem(ctx, SN_currentsystemparams) | VM_EXECBIT;
        case 3: {
            d->phase = 4;
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue params = vmArg(ctx, 0);
            if (!vmIsType(params, VT_DICT)) return VmValue(E_typecheck);
            // Counted before the pop, because the stack may hold the last reference and the writer
            // still needs the dictionary.
            objAddRef(params);
            vmPop(ctx, 1);
            // The code is stored rather than returned at once, so that params is released on
            // failure as well.
            d->result = distWriteCatalog(ctx, c, d->request, vmDictOf(params));
            objRelease(ctx, params);
            continue;
        }
        default:
            return d->result ? VmValue(d->result) : 0;
        }
    }
}

// Gives back the three counted values and zeroes them, so a second run would release nothing. The
// content pointer is not counted and stays alone.
int endJobCleanup(VmFrame* f, int) {
    auto* d = vmFrameDataAs<EndJobFrame>(f);
    for (VmValue* v : {&d->request, &d->tarvik, &d->endPage}) {
        if (*v) objRelease(f->ctx, *v);
        *v = 0;
    }
    return 0;
}

// Stores a reference to the object under the key, not the object's dictionary itself.
int putRef(VmContext* ctx, DistState* s, VmDict* d, const char* key, DistObject* o) {
    const VmValue ref = distObjectRefName(ctx, s, o);
    if (vmIsCode(ref)) return int(ref);
    return dictPut(ctx, d, nameOf(ctx, key), ref);
}

// The DOCINFO entries over the Info dictionary, Trapped from 1.3 when Info has none.
int writeDocInfo(VmContext* ctx, DistContent* c) {
    DistState* s = c->job;
    DistObject* info = nullptr;
    const bool entries = s->pages.docInfo && s->pages.docInfo->storage->count > 0;
    const bool trapped = s->pages.trapped && s->compatLevel >= 13;
    // Only entries or a Trapped value ask for the object with 1. Otherwise the lookup uses -1, and
    // if it brings no object the function ends with 0 and writes nothing.
    int e = distLookupObject(ctx, c, 0, nameOf(ctx, "DocInfo"), entries || trapped ? 1 : -1, &info);
    if (e || !info) return e;
    // Leaves room for the copied entries and a few more, Trapped among them.
    VmDict* d = distObjectDict(ctx, info, entries ? int32_t(s->pages.docInfo->storage->count) + 4 : 4);
    if (!d) return E_VMerror;
    if (entries) e = dictCopyInto(ctx, s->pages.docInfo, d);
    const VmValue key = nameOf(ctx, "Trapped");
    if (!e && trapped) {
        const VmValue have = dictGet(ctx, d, key);
        // A value already in the dictionary wins; VM_EMPTY counts as absent.
        if (!have || have == VM_EMPTY) e = dictPut(ctx, d, key, s->pages.trapped);
    }
    if (!e) e = distWriteObject(ctx, c, info);
    return e;
}

// ViewerPreferences from the copy count and the page device's Duplex and Tumble.
int writeViewerPreferences(VmContext* ctx, VmDict* catalog, int32_t copies) {
    bool duplex = false, tumble = false;
    GsState* gs = gsCurrent(ctx);
    if (gs && vmIsType(gs->pageDevice, VT_DICT)) {
        duplex = vmLiteral(dictGetSysName(ctx, vmDictOf(gs->pageDevice), SN_Duplex)) == VM_TRUE;
        tumble = vmLiteral(dictGetSysName(ctx, vmDictOf(gs->pageDevice), SN_Tumble)) == VM_TRUE;
    }
    VmDict* v = vmNewDict(ctx, 2, 8);
    if (!v) return E_VMerror;
    // Tumble matters only together with Duplex: both true gives DuplexFlipShortEdge, Duplex alone
    // DuplexFlipLongEdge, and Tumble alone still Simplex.
    const char* mode = duplex ? (tumble ? "DuplexFlipShortEdge" : "DuplexFlipLongEdge") : "Simplex";
    // A count below 1 is written as 1.
    int e = dictPutSysName(ctx, v, SN_NumCopies, vmInt(copies < 1 ? 1 : copies));
    if (!e) e = dictPutSysName(ctx, v, SN_Duplex, nameOf(ctx, mode));
    if (!e) e = dictPutSysName(ctx, catalog, SN_ViewerPreferences, vmVal(v));
    // On success the catalog keeps the new dictionary; on failure it is released here.
    if (e) objRelease(ctx, vmVal(v));
    return e;
}

}  // namespace

// Only sets up the frame and returns VM_PUSHED; the job ends later, when the interpreter runs
// endJobStep. The content must live until then, as the frame holds a plain pointer to it.
int distEndJob(VmContext* ctx, DistContent* content, VmValue request) {
    VmDict* tarvikDict = nullptr;
    if (int e = distTarvikDict(ctx, &tarvikDict)) return e;
    const VmValue tarvik = vmVal(tarvikDict);
    VmFrame* f = vmPushFrameNamed(ctx, endJobStep, endJobCleanup, 0, SN_distendjob, sizeof(EndJobFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<EndJobFrame>(f);
    // Zeroed before anything is stored, so endJobCleanup never meets a stray value.
    std::memset(d, 0, sizeof *d);
    d->content = content;
    objAddRef(tarvik);
    d->tarvik = tarvik;
    if (vmIsHeap(request)) {
        objAddRef(request);
        d->request = request;
    }
    // Looked up once, here: the same procedure serves both showpage calls, even if the page device
    // changes in between.
    if (const VmValue p = distEndPage(ctx)) {
        objAddRef(p);
        d->endPage = p;
    }
    return VM_PUSHED;
}

// The slots are set to null, so it can be called repeatedly; discarding a page, writing the
// catalog and resetting the document all do so.
void distReleasePageResources(VmContext* ctx, DistContent* content) {
    for (VmDict*& d : content->resources) {
        if (d) objRelease(ctx, vmVal(d));
        d = nullptr;
    }
}

// Drops the open page and its content stream. An error from closing the graphics state does not
// stop the cleanup; it is returned at the end.
int distDiscardPage(VmContext* ctx, DistContent* c, VmValue) {
    int e = 0;
    // Must come before the stream is detached, since open q levels are closed in it.
    if (c->qDepth > 0) {
        e = distSyncContent(ctx, c, nullptr, 1);
        if (!e) e = distEmitBigQ(ctx, c);
    }
    // The field can hold an error code instead of a file, and a code has no reference to release.
    if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
    c->file = 0;
    if (DistObject* stream = c->stream) {
        // Detached first, so the content no longer points at a stream that is being closed and
        // deleted.
        c->stream = nullptr;
        if (vmIsType(stream->dataFile, VT_FILE)) distCloseStreamData(ctx, stream);
        distDeleteObject(ctx, c->job, stream);
    }
    distFreeGStateStack(ctx, c);
    c->qDepth = 0;
    // The next page must not inherit that content was begun, that marks were made or that a Q is
    // still owed.
    c->contentFlags &= ~(DIST_CF_BEGUN | DIST_CF_MARKED | DIST_CF_OWES_Q);
    distReleasePageResources(ctx, c);
    return e;
}

// Writes the tree and enters it under key in the catalog's Names dictionary. The dictionary found
// or made by the first call is kept in *names, so that later calls add to the same one.
int distAddNameTree(VmContext* ctx, DistContent* c, VmDict* catalog, VmDict** names, DistTree* tree,
                    const char* key) {
    // Without a tree the catalog does not get a Names dictionary on this account.
    if (!tree) return 0;
    DistState* s = c->job;
    if (!*names) {
        const VmValue have = dictGet(ctx, catalog, nameOf(ctx, "Names"));
        // An executable name is a reference to an object, so the entries go into that object's
        // dictionary; a direct dictionary is used as it is.
        if (vmIsName(have) && (have & VM_EXECBIT)) {
            DistObject* o = nullptr;
            if (int e = distLookupObject(ctx, c, 0, vmLiteral(have), 1, &o)) return e;
            *names = o ? distObjectDict(ctx, o, 8) : nullptr;
            if (!*names) return E_VMerror;
        } else if (vmIsType(have, VT_DICT)) {
            *names = vmDictOf(have);
        } else {
            VmDict* d = vmNewDict(ctx, 8, 8);
            if (!d) return E_VMerror;
            // Once entered, the new dictionary belongs to the catalog; only a failed put leaves it
            // to be released here.
            if (int e = dictPut(ctx, catalog, nameOf(ctx, "Names"), vmVal(d))) {
                objRelease(ctx, vmVal(d));
                return e;
            }
            *names = d;
        }
    }
    DistObject* root = nullptr;
    if (int e = distTreeWrite(ctx, tree, c, &root)) return e;
    // A tree that yields no root adds no entry, and that is no error.
    if (!root) return 0;
    return putRef(ctx, s, *names, key, root);
}

// Writes what remains of the document, closes the output and resets the state. Every path leaves
// through finish, also after an error, and the first error is the one returned.
int distWriteCatalog(VmContext* ctx, DistContent* c, VmValue request, VmDict* systemParams) {
    DistState* s = c->job;
    int first = 0;
    auto note = [&](int e) {
        // Later errors do not replace the first, but the caller still gets each code back to test.
        if (e && !first) first = e;
        return e;
    };
    // A page still open is dropped: showpage never ended it.
    if (c->stream) {
        if (int e = distDiscardPage(ctx, c, request)) {
            note(e);
            goto finish;
        }
    } else {
        distReleasePageResources(ctx, c);
    }
    distFreeGStateStack(ctx, c);
    c->flags &= ~DIST_CONTENT_SAVE_PENDING;
    {
        // A job whose output is to be deleted writes no fonts, outlines or other objects.
        const bool failed = s->jobFlags & DIST_JOB_DELETE_OUTPUT;
        // An update's request ends the document it began; its pages' fonts are still to be written.
        if (!failed && ((s->jobFlags & DIST_JOB_BEGUN) || s->incrementalUpdate))
            note(distWriteFonts(ctx, c, systemParams));
        // The outline's root goes into the catalog: it must exist by then.
        if (!failed && s->outlineList.head && !s->catalog) {
            DistObject* catalog = nullptr;
            note(distLookupObject(ctx, c, 0, nameOf(ctx, "Catalog"), 1, &catalog));
        }
        if (!failed && s->outlineList.head) note(distWriteOutlines(ctx, c));
        // From here each writer runs only while no error has been noted.
        if (!failed && !first) note(distWritePageAnnots(ctx, c));
        if (!failed && !first) note(distWritePageBeads(ctx, c));
        if (!failed && !first) note(distWriteDefinedObjects(ctx, c));
        if (first) goto finish;
        // The catalog, Info and page tree of an update were written by the SDK's request.
        if (s->incrementalUpdate) {
            note(distFinishUpdate(ctx, c));
            goto finish;
        }
        // No document was begun, so there is no catalog to write; finish still closes and resets.
        if (!(s->jobFlags & DIST_JOB_BEGUN)) {
            distPageTreeFree(ctx, s->pageTree);
            s->pageTree = nullptr;
            goto finish;
        }
        DistObject* catalog = nullptr;
        // Finds the object again if the outline step above already asked for it.
        if (note(distLookupObject(ctx, c, 0, nameOf(ctx, "Catalog"), 1, &catalog))) goto finish;
        VmDict* cd = catalog ? distObjectDict(ctx, catalog, 8) : nullptr;
        if (!cd) {
            note(E_VMerror);
            goto finish;
        }
        if (s->jobTicket) {
            DistObject* ticket = nullptr;
            if (note(distWriteJobTicket(ctx, c, s->jobTicket, &ticket))) goto finish;
            if (ticket && note(putRef(ctx, s, cd, "JT", ticket))) goto finish;
        }
        if (s->pageTree) {
            if (!(s->jobFlags & DIST_JOB_DELETE_OUTPUT)) {
                DistObject* pages = nullptr;
                if (!note(distLookupObject(ctx, c, 0, nameOf(ctx, "Pages"), 1, &pages)) && pages)
                    note(distPageTreeWrite(ctx, c, s->pageTree, pages));
            }
            // Freed whether or not it was written, and set to null because distResetDocument frees
            // the tree too.
            distPageTreeFree(ctx, s->pageTree);
            s->pageTree = nullptr;
        } else {
            // Content was begun but no page finished: there is no document to write.
            s->jobFlags |= DIST_JOB_DELETE_OUTPUT;
        }
        if (first || (s->jobFlags & DIST_JOB_DELETE_OUTPUT)) goto finish;
        if (note(dictPutSysName(ctx, cd, SN_Type, nameSystem(ctx, SN_Catalog)))) goto finish;
        {
            DistObject* pages = nullptr;
            // Looked up with -1: the page tree written above must have made the object. If it is
            // absent, E_undefined is noted, unless an earlier error stands.
            if (note(distLookupObject(ctx, c, 0, nameOf(ctx, "Pages"), -1, &pages)) || !pages) {
                note(E_undefined);
                goto finish;
            }
            if (note(putRef(ctx, s, cd, "Pages", pages))) goto finish;
        }
        {
            // Shared by both calls, so that EmbeddedFiles and Dests end up in one Names
            // dictionary.
            VmDict* names = nullptr;
            if (note(distAddNameTree(ctx, c, cd, &names, s->pages.embeddedFiles, "EmbeddedFiles"))) goto finish;
            if (note(distAddNameTree(ctx, c, cd, &names, s->pages.dests, "Dests"))) goto finish;
        }
        if (s->labels) {
            DistObject* labels = nullptr;
            if (note(distWritePageLabels(ctx, c, &labels))) goto finish;
            if (labels && note(putRef(ctx, s, cd, "PageLabels", labels))) goto finish;
        }
        if ((s->switches2 & DIST_SW2_VIEWER_PREFERENCES)) {
            int32_t copies = s->pages.copies;
            // A copy count seen in the DSC defaults takes precedence over the job's own.
            if (s->dsc.defaults.copiesSeen) copies = s->dsc.defaults.copies;
            if (note(writeViewerPreferences(ctx, cd, copies))) goto finish;
        }
        if (s->threadList.head && note(distWriteThreads(ctx, c, cd))) goto finish;
        // The catalog goes out only now, when all its entries are in place; Info and the end of
        // the file follow it.
        if (note(distWriteObject(ctx, c, catalog))) goto finish;
        if (note(writeDocInfo(ctx, c))) goto finish;
        note(distWriteEndOfFile(ctx, c));
    }
finish:
    // Must precede distCloseOutput, so that the flag is already set when the output is closed, and
    // distResetDocument, which clears it.
    if (first) s->jobFlags |= DIST_JOB_DELETE_OUTPUT;
    note(distCloseOutput(ctx, s));
    distResetDocument(ctx, c);
    return first;
}

// Returns the job to its state before a document. Owned pointers are set to null after their
// release, because the next document goes on with the same DistState and would otherwise meet
// freed objects.
void distResetDocument(VmContext* ctx, DistContent* c) {
    DistState* s = c->job;
    ++s->storeGeneration;
    if (s->hostRemapCache) objRelease(ctx, vmVal(s->hostRemapCache));
    s->hostRemapCache = nullptr;
    s->hostFontInfoStatus = 0;
    distPageMapFree(ctx, s);
    distPageTreeFree(ctx, s->pageTree);
    s->pageTree = nullptr;
    if (s->jobTicket) distJobTicketFree(ctx, s->jobTicket);
    s->jobTicket = nullptr;
    s->pageCount = 0;
    s->userUnit = 1;
    DistPageEnd& p = s->pages;
    p.crop[0] = p.nextCrop[0] = 1;
    p.crop[1] = p.nextCrop[1] = 0;
    p.outputPages = 0;
    p.shown = p.endPagePending = p.suppressed = p.transparency = 0;
    std::memset(p.textDirections, 0, sizeof p.textDirections);
    distTreeFree(ctx, p.embeddedFiles);
    distTreeFree(ctx, p.dests);
    p.embeddedFiles = p.dests = nullptr;
    if (p.docInfo) objRelease(ctx, vmVal(p.docInfo));
    p.docInfo = nullptr;
    if (p.trapped) objRelease(ctx, p.trapped);
    p.trapped = 0;
    distT3DeleteSpill(ctx, s);
    distFreeFontRecords(ctx, c);
    distReleasePageResources(ctx, c);
    distFreeImageDigests(ctx, s);
    distFreeShadingStores(ctx, s);
    distFreeFormRecords(ctx, s);
    distFreeFunctions(ctx, s);
    distFreeDocMarks(ctx, s);
    distFreePageLabels(ctx, s);
    // Both flags describe the document that has just ended; left set, they would make the next one
    // count as begun or as output to delete.
    s->jobFlags &= ~(DIST_JOB_DELETE_OUTPUT | DIST_JOB_BEGUN);
}
