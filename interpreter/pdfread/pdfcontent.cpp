// The content-stream machinery: content states on the execution stack, the
// content loop, PDFexec, PDFpage and the page phases, and the operators BX,
// EX, PS and R.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices.h"
#include "graphics.h"
#include "pdfcontent.h"
#include "vmsubsystems.h"

PdfTextSeam pdfTextSeam = {nullptr, nullptr};

// --- Small helpers ---------------------------------------------------------------------------

PdfScanMode pdfScanModeEnter(VmContext* ctx) {
    PdfScanMode m;
    const int8_t* c = ctx->g->charClass;
    m.c4 = c[4];
    m.c26 = c[26];
    std::memcpy(m.high, c + 128, 32);
    scanSetCharClasses(ctx, 0, 0);
    return m;
}

void pdfScanModeRestore(VmContext* ctx, const PdfScanMode& m) {
    int8_t* c = ctx->g->charClass;
    c[4] = m.c4;
    c[26] = m.c26;
    std::memcpy(c + 128, m.high, 32);
}

VmValue pdfProcedure(VmContext* ctx, const VmValue* items, size_t count) {
    VmArray* a = vmNewArray(ctx, int64_t(count), vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    for (size_t i = 0; i < count; ++i) {
        if (vmIsHeap(items[i])) objAddRef(items[i]);
        a->elems[i] = items[i];
    }
    return objSetAttributes(ctx, vmVal(a), A_EXEC, 0);
}

VmValue pdfProcedure(VmContext* ctx, std::initializer_list<VmValue> items) {
    return pdfProcedure(ctx, items.begin(), items.size());
}

VmValue pdfProcText(VmContext* ctx, const char* text) {
    VmString* s = vmNewStringFromC(ctx, text);
    if (!s) return VmValue(E_VMerror);
    return objSetAttributes(ctx, vmVal(s), A_EXEC, 0);
}

namespace {

struct RunData {
    VmValue held;  // counted
    int32_t done;
};

VmValue runStep(VmFrame* f) {
    auto* d = vmFrameDataAs<RunData>(f);
    if (d->done) return 0;
    // Handed to the loop, which executes it and calls the step again; the
    // frame keeps its reference until it is popped.
    d->done = 1;
    return d->held;
}

int runControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<RunData>(f);
    if (d->held) objRelease(f->ctx, d->held);
    d->held = 0;
    return 0;
}

}  // namespace

int pdfRunObject(VmContext* ctx, VmValue object) {
    VmFrame* f = vmPushFrameNamed(ctx, runStep, runControl, 0, SN_at_PDFopexec, sizeof(RunData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<RunData>(f);
    objAddRef(object);
    d->held = object;
    d->done = 0;
    return VM_PUSHED;
}

VmValue pdfKeep(VmContext* ctx, VmValue& slot, VmValue object) {
    if (vmIsCode(object) || !object) return object;
    if (vmIsHeap(slot)) objRelease(ctx, slot);
    slot = object;
    return object;
}

VmValue pdfMatrixArray(VmContext* ctx, const float* m) {
    VmArray* a = vmNewArray(ctx, 6, vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    for (int i = 0; i < 6; ++i) {
        VmValue v;
        if (vmMakeReal(ctx, m[i], &v)) {
            objRelease(ctx, vmVal(a));
            return VmValue(E_VMerror);
        }
        a->elems[i] = v;
    }
    return vmVal(a);
}

int32_t pdfNextSerial() {
    static int32_t serial = 0;
    return __atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED);
}

void pdfColourRelease(VmContext* ctx, PdfColour* c) {
    if (vmIsHeap(c->space)) objRelease(ctx, c->space);
    if (vmIsHeap(c->values)) objRelease(ctx, c->values);
    c->space = VM_NULL;
    c->values = VM_NULL;
    colourRelease(ctx, &c->record);
}

void pdfColourInit(VmContext* ctx, PdfColour* c) {
    c->space = nameSystem(ctx, SN_DeviceGray);
    c->values = VM_NULL;
    c->serial = pdfNextSerial();
    c->spare = 0;
    ColourRecord& r = c->record;
    std::memset(&r, 0, sizeof r);
    r.family = FAM_GRAY;
    r.profileIndex = -1;
    r.space = c->space;
    r.colorantName = r.pattern = r.attributes = VM_NULL;
    r.components[3] = 1.0f;
    // Black as the gray family gives it: no light, no coloured ink, full black.
    for (int i : {DV_CYAN, DV_MAGENTA, DV_YELLOW}) r.deviceValues[i] = kColourOne;
}

void pdfColourCopy(VmContext* ctx, PdfColour* dst, const PdfColour* src) {
    *dst = *src;
    if (vmIsHeap(dst->space)) objAddRef(dst->space);
    if (vmIsHeap(dst->values)) objAddRef(dst->values);
    // The DeviceN colorant table is the record's own: copied, not shared.
    if (colourCopy(ctx, &dst->record, 0, &src->record)) {
        // Out of memory for the table: the copy falls back to black, sharing nothing.
        std::memset(&dst->record, 0, sizeof dst->record);
        dst->record.space = dst->record.pattern = VM_NULL;
        pdfColourRelease(ctx, dst);
        pdfColourInit(ctx, dst);
    }
}

void pdfGsBlockRelease(VmContext* ctx, PdfGsBlock* b) {
    pdfColourRelease(ctx, &b->fill);
    pdfColourRelease(ctx, &b->stroke);
    for (VmValue* v : {&b->fontName, &b->font, &b->intent, &b->blackPoint}) {
        if (vmIsHeap(*v)) objRelease(ctx, *v);
        *v = VM_NULL;
    }
}

void pdfGsBlockCopy(VmContext* ctx, PdfGsBlock* dst, const PdfGsBlock* src) {
    *dst = *src;
    dst->next = nullptr;
    pdfColourCopy(ctx, &dst->fill, &src->fill);
    pdfColourCopy(ctx, &dst->stroke, &src->stroke);
    for (VmValue v : {dst->fontName, dst->font, dst->intent, dst->blackPoint})
        if (vmIsHeap(v)) objAddRef(v);
}

void pdfGsBlockInit(VmContext* ctx, PdfGsBlock* b) {
    std::memset(b, 0, sizeof *b);
    b->textKnockout = 1;
    b->fillAlpha = b->strokeAlpha = 1;
    b->hScale = 100;
    pdfColourInit(ctx, &b->fill);
    pdfColourInit(ctx, &b->stroke);
    b->fontName = b->font = b->intent = b->blackPoint = VM_NULL;
    gsMatrixIdentity(b->tm);
    gsMatrixIdentity(b->tlm);
}

int pdfControl(VmContext* ctx, int code, void* block, size_t size) {
    const int r = devControl(ctx, code, block, size);
    return r;
}

int pdfContentEvent(VmContext* ctx, PdfContentState* cs, int sysName, VmValue value) {
    const uint32_t mask = cs->requests[2];
    if (!mask) return 0;
    uint32_t bit = 0x1;
    if (sysName == SN_BT || sysName == SN_ET) bit = 0x2;
    else if (sysName == SN_Do) bit = 0x4;
    else if (sysName == SN_BI || sysName == SN_ID || sysName == SN_EI) bit = 0x8;
    else if (sysName == SN_sh) bit = 0x10;
    if (!(mask & bit)) return 0;
    struct {
        int32_t name, objNum, seq, spare;
        VmValue value;
    } event{sysName, cs->objNum, ++cs->eventSeq, 0, value};
    return pdfControl(ctx, 0x10903, &event, sizeof event);
}

int pdfTextGuard(VmContext* ctx, PdfContentState* cs, const char* message) {
    if ((cs->flags & PCS_NOGRAPHICSINTEXT) && (cs->flags & PCS_TEXT)) {
        pdfMessage(ctx, message);
        return E_invalidcontext;
    }
    return 0;
}

namespace {

bool allowGraphicsInText() { return std::getenv("Q_ALLOWGRAPHICSINTEXTOBJECTS") != nullptr; }

void dropValue(VmContext* ctx, VmValue& v) {
    if (vmIsHeap(v)) objRelease(ctx, v);
    v = VM_NULL;
}

// Releases what the state holds (the frame's cleanup and the page end).
int linkBack(VmContext* ctx, PdfContentState* cs);

void releaseState(VmContext* ctx, PdfContentState* cs) {
    // A page that ends in its first pass of two leaves the chain as it found it.
    linkBack(ctx, cs);
    for (VmValue* v : {&cs->filter, &cs->decodeParms, &cs->matrix, &cs->bbox, &cs->image, &cs->group, &cs->contents,
                       &cs->page, &cs->work, &cs->annots, &cs->formData, &cs->fieldValue})
        dropValue(ctx, *v);
    if (vmIsType(cs->contentFile, VT_FILE)) {
        fileClose(ctx, vmFileOf(cs->contentFile), 0);
    }
    dropValue(ctx, cs->contentFile);
    while (PdfGsBlock* b = cs->saved) {
        cs->saved = b->next;
        pdfGsBlockRelease(ctx, b);
        memFree(ctx, b);
    }
    cs->savedCount = 0;
    pdfGsBlockRelease(ctx, &cs->gs);
    if (cs->haveImageColour) pdfColourRelease(ctx, &cs->imageColour);
    cs->haveImageColour = false;
    for (VmValue& d : cs->defaultSpaces) dropValue(ctx, d);
    if (cs->haveDefaults)
        for (VmValue& d : cs->pageDefaults) dropValue(ctx, d);
    cs->haveDefaults = 0;
    pdfResourceSetRelease(ctx, cs->resources);
    cs->resources = nullptr;
}

int contentControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    VmContext* ctx = f->ctx;
    auto* cs = vmFrameDataAs<PdfContentState>(f);
    if (!cs->file) return 0;
    releaseState(ctx, cs);
    if (cs->vmMode != (ctx->allocMode ? 1 : 0)) pdfSetVMGlobal(ctx, cs->vmMode);
    if (pdfCurrentState(ctx) == cs) pdfCurrentState(ctx) = cs->link;
    if (cs->kind == PCK_PAGE || cs->kind == PCK_ANNOTS) pdfScanModeRestore(ctx, cs->scan);
    dropValue(ctx, cs->file);
    cs->file = 0;
    return 0;
}

// DefaultGray, DefaultRGB and DefaultCMYK of the resources, when they fit their family.
void setDefaultSpaces(VmContext* ctx, PdfContentState* cs) {
    static const char* const names[3] = {"DefaultGray", "DefaultRGB", "DefaultCMYK"};
    static const int devices[3] = {SN_DeviceGray, SN_DeviceRGB, SN_DeviceCMYK};
    for (int i = 0; i < 3; ++i) {
        dropValue(ctx, cs->defaultSpaces[i]);
        cs->defaultSpaces[i] = nameSystem(ctx, devices[i]);
        const VmValue v = pdfFindResource(ctx, cs->resources, PDFR_COLORSPACE, nameFromCString(ctx, names[i]));
        if (v == VM_EMPTY) continue;
        const VmValue r = pdfResolve(ctx, pdfStateFile(cs), v);
        if (vmIsCode(r)) continue;
        bool ok = false;
        if (vmIsType(r, VT_ARRAY) && vmObj(r)->length > 0 && vmIsName(objArrayGet(vmArr(r), 0))) {
            const int fam = nameSystemIndex(ctx, vmLiteral(objArrayGet(vmArr(r), 0)));
            const char* t = nameText(objArrayGet(vmArr(r), 0));
            const bool icc = std::strcmp(t, "ICCBased") == 0;
            if (i == 0) ok = icc || fam == SN_CIEBasedA || std::strcmp(t, "CalGray") == 0;
            if (i == 1) ok = icc || fam == SN_CIEBasedABC || fam == SN_CIEBasedDEF || std::strcmp(t, "CalRGB") == 0;
            if (i == 2) ok = icc || fam == SN_CIEBasedDEFG || std::strcmp(t, "CalCMYK") == 0;
        }
        if (ok) cs->defaultSpaces[i] = r;
        else if (vmIsHeap(r)) objRelease(ctx, r);
    }
}

// Formats a number for PostScript text.
void num(char* out, size_t n, double v) { std::snprintf(out, n, "%.9g", std::isfinite(v) ? v : 0.0); }

// The procedure of Matrix and BBox of a PDFexec: concat and clip.
VmValue matrixAndBBox(VmContext* ctx, PdfContentState* cs, int* error) {
    *error = 0;
    std::string text;
    char b[40];
    if (vmIsType(cs->matrix, VT_ARRAY)) {
        float m[6];
        if (!objArrayToFloats(cs->matrix, m, 6)) {
            *error = E_typecheck;
            return 0;
        }
        text += "[";
        for (float v : m) {
            num(b, sizeof b, v);
            text += std::string(b) + " ";
        }
        text += "] concat ";
    }
    if (vmIsType(cs->bbox, VT_ARRAY)) {
        float r[4];
        if (!objArrayToFloats(cs->bbox, r, 4)) {
            *error = E_typecheck;
            return 0;
        }
        const float x0 = std::fmin(r[0], r[2]), y0 = std::fmin(r[1], r[3]);
        const float w = std::fabs(r[2] - r[0]), h = std::fabs(r[3] - r[1]);
        for (float v : {x0, y0, w, h}) {
            num(b, sizeof b, v);
            text += std::string(b) + " ";
        }
        text += "rectclip";
    }
    if (text.empty()) return 0;
    return pdfProcText(ctx, text.c_str());
}

// The page set-up of every pass: line width, dash, user unit, page clip.
VmValue pageSetUp(VmContext* ctx, PdfContentState* cs) {
    static const int boxes[5] = {SN_MediaBox, SN_CropBox, SN_ArtBox, SN_TrimBox, SN_BleedBox};
    int which = upInt(ctx, UPI_PDFClipBoxName);
    if (which < 0 || which > 4) which = 1;
    float box[4];
    if (const int e = pdfPageBox(ctx, pdfStateFile(cs), cs->page, box, boxes[which])) return VmValue(e);
    char u[40], x0[40], y0[40], w[40], h[40];
    // Room for six numbers of full width and the fixed words around them.
    char text[6 * sizeof u + 64];
    num(u, sizeof u, cs->userUnit);
    num(x0, sizeof x0, std::fmin(box[0], box[2]));
    num(y0, sizeof y0, std::fmin(box[1], box[3]));
    num(w, sizeof w, std::fabs(box[2] - box[0]));
    num(h, sizeof h, std::fabs(box[3] - box[1]));
    std::snprintf(text, sizeof text, "1 setlinewidth [] 0 setdash %s %s scale %s %s %s %s rectclip", u, u, x0, y0, w, h);
    return pdfProcText(ctx, text);
}

// The stream of /Contents to run next: a counted stream or an error.
VmValue nextContents(VmContext* ctx, PdfContentState* cs) {
    PdfFile* pf = pdfStateFile(cs);
    VmValue s;
    if (vmIsType(cs->contents, VT_ARRAY)) {
        s = pdfResolve(ctx, pf, objArrayGet(vmArr(cs->contents), cs->contentsIndex));
    } else {
        s = cs->contents;
        objAddRef(s);
    }
    if (vmIsCode(s)) return s;
    if (!pdfIsStream(s)) {
        if (vmIsHeap(s)) objRelease(ctx, s);
        return VmValue(E_typecheck);
    }
    return s;
}

// The culprit the error handler reports (one reference taken).
void recordErrorObject(VmContext* ctx, VmValue culprit) {
    objAddRef(culprit);
    const VmValue old = ctx->errorCommand;
    ctx->errorCommand = culprit;
    if (old) objRelease(ctx, old);
}

// An error of a "@PDFopexec" frame, or of the show frame a text operator
// pushed, names the content operator that pushed it.
VmValue frameCulprit(VmContext* ctx, VmFrame* f) {
    if (f->name != nameSystem(ctx, SN_at_PDFopexec) && f->name != nameSystem(ctx, SN_at_show)) return 0;
    const PdfContentState* cs = pdfCurrentState(ctx);
    return cs ? cs->runningOperator : 0;
}

// The content loop: tokens onto the operand stack, operators called.
VmValue contentLoop(VmContext* ctx, PdfContentState* cs) {
    VmDict* ops = ctx->g->pdfDict;
    cs->runningOperator = 0;
    for (;;) {
        const VmValue t = scanObject(ctx, cs->contentFile, 1);
        if (t == 0) return 0;
        if (vmIsCode(t)) {
            // Damaged data (a filter failing mid-stream): what was read is kept.
            if (int(t) == E_ioerror && pdfRepairOn(ctx)) {
                pdfMessage(ctx, "%%[ Warning: Error reading content stream, the rest is ignored ]%%\n");
                return 0;
            }
            return t;
        }
        if (vmIsName(t) && (t & VM_EXECBIT)) {
            const VmValue op = dictGet(ctx, ops, t);
            if (!vmIsType(op, VT_OPERATOR)) {
                if (cs->compatDepth) continue;
                vmSetErrorInfo(ctx, nameSystem(ctx, SN_command), vmLiteral(t));
                recordErrorObject(ctx, t);
                return VmValue(E_undefined);
            }
            VmOperator* o = vmOpOf(op);
            const int r = o->proc(ctx, o);
            if (r == 0) continue;
            // An error names the operator, not the frame that ran the stream;
            // so does one of the frames it pushed (pdfFrameCulprit).
            if (r == VM_PUSHED) cs->runningOperator = op;
            else if (r < C_input_wait) recordErrorObject(ctx, op);
            return VmValue(r);
        }
        if (const int e = vmPush(ctx, t)) return VmValue(e);
    }
}

// --- Transparency passes ---------------------------------------------------------------------

constexpr uint32_t kNodeImageSink = 0x8000;       // the device that takes the page's images
constexpr uint32_t kNodeTransparency = 0x2000000;  // the transparency device
constexpr uint32_t kNodeFront2 = 0x8000000;        // "@transparencyfront2"
constexpr int kMaxPasses = 16;                     // a device asking for more ends the page

DeviceNode* firstFlagged(VmContext* ctx, uint32_t flags) {
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n->flags & flags) return n;
    return nullptr;
}

// Removes a device that devInsertAt put in front of another (the node
// below it is then held by it alone); any other node is left.
void removeInserted(VmContext* ctx, DeviceNode* node) {
    if (node && node->next && node->next->refs == 1) devRemoveNode(ctx, node);
}

const DeviceDescriptor* transparencyDevice(PdfFile* pf, int which) {
    return static_cast<const DeviceDescriptor*>(pf->transparency[which]);
}

// Phase 0 of a page that uses transparency: "@transparency" below the
// device of the page's images, or, without one, on top for two passes.
int installTransparency(VmContext* ctx, PdfContentState* cs, PdfFile* pf) {
    if (DeviceNode* sink = firstFlagged(ctx, kNodeImageSink)) {
        if (sink->next && (sink->next->flags & kNodeTransparency)) removeInserted(ctx, sink->next);
        return sink->next ? devInsertAt(ctx, transparencyDevice(pf, 2), sink->next) : 0;
    }
    cs->flags |= PCS_TWOPASS;
    removeInserted(ctx, firstFlagged(ctx, kNodeTransparency));
    return devPush(ctx, transparencyDevice(pf, 2));
}

// Phase 1: the front devices, and for a first pass of two the transparency
// device unlinked and "@null" in front of the base device.
int installFronts(VmContext* ctx, PdfContentState* cs, PdfFile* pf) {
    if (const int e = devPush(ctx, transparencyDevice(pf, 0))) return e;
    if (DeviceNode* sink = firstFlagged(ctx, kNodeImageSink))
        if (const int e = devInsertAt(ctx, transparencyDevice(pf, 1), sink)) return e;
    if (!(cs->flags & PCS_TWOPASS) || !cs->passWanted) return 0;
    for (DeviceNode* above = devHead(ctx); above && above->next; above = above->next) {
        DeviceNode* t = above->next;
        if (!(t->flags & kNodeTransparency) || !t->next) continue;
        // The node above holds the one below instead; the state keeps the
        // reference to the unlinked one, and one to the node above, which
        // the end of the pass may take out of the chain.
        devRetain(t->next);
        devRetain(above);
        above->next = t->next;
        cs->unlinked = t;
        cs->unlinkedAbove = above;
        break;
    }
    // "@null" right below the front device: the devices between it and the
    // base (a page's display list records what reaches it) see nothing of
    // the first pass.
    DeviceNode* below = cs->unlinkedAbove ? cs->unlinkedAbove->next : firstFlagged(ctx, DEV_BASE);
    if (below && !(below->flags & DEV_NULL))
        if (const int e = devInsertAt(ctx, devFindDescriptor(ctx, "@null"), below)) return e;
    cs->unlinkedWord = 1;
    return 0;
}

// The unlinked node back under the node it was under (the references the state kept go back).
int linkBack(VmContext* ctx, PdfContentState* cs) {
    DeviceNode* t = cs->unlinked;
    DeviceNode* above = cs->unlinkedAbove;
    cs->unlinked = cs->unlinkedAbove = nullptr;
    if (!t || !above) return 0;
    DeviceNode* below = above->next;
    above->next = t;
    const int e = devRelease(ctx, below);
    const int f = devRelease(ctx, above);
    return e ? e : f;
}

// The second pass: the transparency device linked back, the "@null" of the first pass removed.
int relinkTransparency(VmContext* ctx, PdfContentState* cs) {
    if (const int e = linkBack(ctx, cs)) return e;
    removeInserted(ctx, firstFlagged(ctx, DEV_NULL));
    cs->unlinkedWord = 0;
    cs->gs.softMask = 0;
    cs->gs.softMaskNumber = 0;
    const int e = pdfControl(ctx, 0x1401E, nullptr, 0);
    return e == VM_NOTHANDLED ? 0 : e;
}

// A pass after the first: the optional content again, which the end of the
// pass before took off with the pass's devices.
int restorePassDevices(VmContext* ctx, PdfContentState* cs, PdfFile* pf) {
    if (const int e = pdfPushOptionalContentDevice(ctx, pf)) return e;
    uint32_t req[3] = {0, 0, 0};
    if (const int e = pdfControl(ctx, 0x10981, req, sizeof req)) return e;
    std::memcpy(cs->requests, req, sizeof req);
    return 0;
}

// The PDF graphics state of the page's start, for another pass.
void resetForPass(VmContext* ctx, PdfContentState* cs) {
    while (PdfGsBlock* b = cs->saved) {
        cs->saved = b->next;
        pdfGsBlockRelease(ctx, b);
        memFree(ctx, b);
    }
    cs->savedCount = 0;
    pdfGsBlockRelease(ctx, &cs->gs);
    pdfGsBlockInit(ctx, &cs->gs);
    cs->contentsIndex = 0;
    cs->installedSerial = 0;
    // The devices start the pass from plain compositing, outside the page's
    // group: what was sent goes again, the group's flags with it.
    cs->haveLastSent = 0;
    cs->transparencyFlags = 0;
}

int pageQueries(VmContext* ctx, int32_t* answer, uint32_t* flags);
int installOutputProfile(VmContext* ctx, PdfFile* pf);

// The colour-management answers of a page or of its annotation pass, and the
// PDF/X output profile. With the transparency devices (a page's only) the
// second question follows a yes to the first, and its no keeps the profiles
// (the devices that take them leave it unanswered); otherwise both are
// asked, each giving its own flag.
int deviceAnswers(VmContext* ctx, PdfContentState* cs, PdfFile* pf, bool bothAsked) {
    uint32_t a = 0, b = 0;
    cs->flags &= ~uint32_t(PCS_ICC | PCS_ANSWER2);
    if (const int e = pdfControl(ctx, 0x10601, &a, sizeof a)) return e;
    if (!bothAsked) {
        if (a) cs->flags |= PCS_ICC;
        if (a && pdfControl(ctx, 0x10A00, &b, sizeof b) == 0 && b) cs->flags |= PCS_ANSWER2;
    } else {
        if (const int e = pdfControl(ctx, 0x10A00, &b, sizeof b); e && e != VM_NOTHANDLED) return e;
        if (a) cs->flags |= PCS_ICC;
        if (b) cs->flags |= PCS_ANSWER2;
    }
    if ((cs->flags & PCS_ICC) && pdfParamOn(ctx, "InstallPDFXDestOutputProfile")) return installOutputProfile(ctx, pf);
    return 0;
}

// A PDF/X file's output profile: the first /GTS_PDFX output intent whose
// /DestOutputProfile is a stream with an integer /N is handed to the devices
// (control 0x10602) and, registered, installed as the output profile (0x10603).
int installOutputProfile(VmContext* ctx, PdfFile* pf) {
    if (!vmIsType(pf->trailer, VT_DICT)) return 0;
    auto get = [&](VmValue dict, int sysName) {
        return vmIsType(dict, VT_DICT) ? pdfDictGetResolved(ctx, pf, vmDictOf(dict), sysName) : VM_NULL;
    };
    auto release = [&](VmValue v) {
        if (!vmIsCode(v) && vmIsHeap(v)) objRelease(ctx, v);
    };
    const VmValue info = get(pf->trailer, SN_Info);
    if (vmIsCode(info)) return int(info);
    const VmValue version = get(info, SN_GTS_PDFXVersion);
    release(info);
    if (vmIsCode(version)) return int(version);
    const bool pdfx = !pdfAbsent(version);
    release(version);
    if (!pdfx) return 0;
    const VmValue root = get(pf->trailer, SN_Root);
    if (vmIsCode(root)) return int(root);
    const VmValue intents = get(root, SN_OutputIntents);
    release(root);
    if (vmIsCode(intents)) return int(intents);
    int e = 0;
    const VmValue gts = nameFromCString(ctx, "GTS_PDFX");
    for (int64_t i = 0; vmIsType(intents, VT_ARRAY) && i < vmObj(intents)->length; ++i) {
        const VmValue intent = pdfResolve(ctx, pf, objArrayGet(vmArr(intents), i));
        if (vmIsCode(intent)) {
            e = int(intent);
            break;
        }
        const VmValue kind = get(intent, SN_S);
        VmValue profile = VM_NULL;
        if (!vmIsCode(kind) && vmLiteral(kind) == gts) profile = get(intent, SN_DestOutputProfile);
        release(kind);
        release(intent);
        if (vmIsCode(profile)) {
            e = int(profile);
            break;
        }
        const VmValue n = pdfIsStream(profile) ? get(pdfStreamOf(profile)->dict, SN_N) : VM_NULL;
        if (vmIsCode(n) || !vmIsInt(n)) {
            release(n);
            release(profile);
            continue;  // not this one
        }
        const VmValue data = pdfReadStreamString(ctx, pf, profile, 0, vmAllocGlobal(ctx));
        release(profile);
        if (vmIsCode(data)) {
            e = int(data);
            break;
        }
        struct {
            const void* bytes;
            int32_t length;
            int32_t index;
            int32_t components;
        } b{vmStr(data)->chars, int32_t(vmStr(data)->h.length), -1, vmIntOf(n)};
        e = pdfControl(ctx, 0x10602, &b, sizeof b);
        // The reply's last word is the number the devices registered the profile under.
        if ((e == 0 || e == VM_NOTHANDLED) && b.index >= 1) e = pdfControl(ctx, 0x10603, &b, sizeof b);
        if (e == VM_NOTHANDLED) e = 0;
        objRelease(ctx, data);
        break;
    }
    release(intents);
    return e;
}

VmValue contentStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* cs = vmFrameDataAs<PdfContentState>(f);
    PdfFile* pf = pdfStateFile(cs);
    for (;;) {
        switch (cs->phase) {
        case 12: {  // page start: the devices' answers
            cs->phase = 0;
            // Every page of a file with the transparency devices uses them.
            if (pf->transparency[2]) {
                pf->flags |= PDFF_PAGE_TRANSPARENCY;
                cs->passWanted = 0;
                if (const int e = pdfControl(ctx, 0x1401F, &cs->passWanted, sizeof cs->passWanted);
                    e && e != VM_NOTHANDLED)
                    return VmValue(e);
            } else {
                pf->flags &= ~PDFF_PAGE_TRANSPARENCY;
            }
            if (const int e = deviceAnswers(ctx, cs, pf, !pf->transparency[2])) return VmValue(e);
            break;
        }
        case 0: {
            if (cs->kind == PCK_PAGE && (pf->flags & PDFF_PAGE_TRANSPARENCY)) {
                if (const int e = installTransparency(ctx, cs, pf)) return VmValue(e);
                // The device made for this page answers for it (the chain of
                // phase 12 held the last page's, or none).
                if (cs->flags & PCS_TWOPASS) {
                    cs->passWanted = 0;
                    if (const int e = pdfControl(ctx, 0x1401F, &cs->passWanted, sizeof cs->passWanted);
                        e && e != VM_NOTHANDLED)
                        return VmValue(e);
                }
            }
            uint32_t req[3] = {0, 0, 0};
            if (const int e = pdfControl(ctx, 0x10981, req, sizeof req)) return VmValue(e);
            std::memcpy(cs->requests, req, sizeof req);
            cs->phase = 42;
            // The resources' Lab template, made once for them.
            if (cs->resources && cs->resources->labTemplate == VM_NULL) {
                cs->phase = 41;
                return pdfKeep(ctx, cs->work, pdfProcText(ctx, pdfLabTemplateText));
            }
            break;
        }
        case 41: {
            cs->phase = 42;
            if (!vmHas(ctx, 1) || !vmIsType(vmArg(ctx, 0), VT_DICT)) return VmValue(E_typecheck);
            const VmValue t = vmArg(ctx, 0);
            objAddRef(t);
            cs->resources->labTemplate = t;
            vmPop(ctx, 1);
            break;
        }
        case 42:
            cs->phase = 44;
            // The file's named spot functions, looked for once; a system without the procset has none.
            if (cs->resources && !vmIsType(pf->spotProcset, VT_DICT) && !(pf->flags & PDFF_SPOTPROCSET)) {
                pf->flags |= PDFF_SPOTPROCSET;
                cs->phase = 43;
                return pdfKeep(ctx, cs->work,
                               pdfProcText(ctx, "mark {/PDFSpotFunctions /ProcSet resourcestatus "
                                                "{pop pop /PDFSpotFunctions /ProcSet findresource} {null} ifelse} stopped "
                                                "{cleartomark null $error /newerror false put $error /errorname null put} "
                                                "{exch pop} ifelse"));
            }
            break;
        case 43: {
            cs->phase = 44;
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue procset = vmArg(ctx, 0);
            // Kept by the file: a local one only from a page's own preparation, before its save.
            if (vmIsType(procset, VT_DICT) && (vmObjIsGlobal(procset) || cs->kind == PCK_PAGE)) {
                objAddRef(procset);
                if (vmIsHeap(pf->spotProcset)) objRelease(ctx, pf->spotProcset);
                pf->spotProcset = procset;
            }
            vmPop(ctx, 1);
            break;
        }
        case 44:
            setDefaultSpaces(ctx, cs);
            cs->phase = cs->kind == PCK_PAGE ? 1 : cs->kind;
            break;
        case 1: {  // the page's VM save, optional content, set-up done
            if (const int e = vmSave(ctx)) return VmValue(e);
            cs->saveDepth = vmStackCount(ctx);
            if (pf->transparency[2])
                if (const int e = installFronts(ctx, cs, pf)) return VmValue(e);
            if (const int e = pdfPushOptionalContentDevice(ctx, pf)) return VmValue(e);
            // The devices below it learn what it wants.
            uint32_t req[3] = {0, 0, 0};
            if (const int e = pdfControl(ctx, 0x10981, req, sizeof req)) return VmValue(e);
            std::memcpy(cs->requests, req, sizeof req);
            if (cs->requests[1] & 1)
                if (const int e = pdfControl(ctx, 0x10905, nullptr, 0)) return VmValue(e);
            cs->setupDone = 1;
            cs->passCount = 0;
            cs->phase = 11;
            break;
        }
        case 11: {
            ++cs->passCount;
            if (cs->passCount > 1) {
                if ((cs->flags & PCS_TWOPASS) && cs->unlinkedWord == 1)
                    if (const int e = relinkTransparency(ctx, cs)) return VmValue(e);
                if (const int e = restorePassDevices(ctx, cs, pf)) return VmValue(e);
            }
            if (cs->flags & PCS_DICTOPERAND)
                if (const int e = gsSave(ctx)) return VmValue(e);
            gsDefaultMatrix(ctx, cs->baseMatrix);
            cs->phase = 40;
            return pdfKeep(ctx, cs->work, pageSetUp(ctx, cs));
        }
        case 40:  // the page group, under the page clip
            cs->phase = 5;
            return VmValue(pdfBeginGroup(ctx, cs, cs->group, 1));
        case 2:  // a transparency group or soft mask
            cs->phase = 3;
            if (vmIsType(cs->group, VT_DICT)) return VmValue(pdfBeginGroup(ctx, cs, cs->group, 0));
            break;
        case 3:
        case 15:
            cs->phase = 4;
            break;
        case 4: {
            cs->phase = 27;
            int32_t ids[2] = {cs->objNum, cs->gen};
            if (const int e = pdfControl(ctx, 0x43, ids, sizeof ids)) return VmValue(e);
            break;
        }
        case 27:
            cs->phase = 21;
            // The stream's first mark sends its colour again, though the
            // enclosing content installed the same one.
            cs->installedSerial = 0;
            if (const int e = gsSave(ctx)) return VmValue(e);
            break;
        case 21: {
            cs->phase = 22;
            int e;
            const VmValue proc = matrixAndBBox(ctx, cs, &e);
            if (e) return VmValue(e);
            if (proc) return pdfKeep(ctx, cs->work, proc);
            break;
        }
        case 22: {
            cs->phase = 6;
            if (!pdfAbsent(cs->filter)) {
                const VmValue filtered = pdfApplyFilters(ctx, pf, cs->contentFile, cs->filter, cs->decodeParms);
                if (vmIsCode(filtered)) return filtered;
                objRelease(ctx, cs->contentFile);
                cs->contentFile = filtered;
            }
            dropValue(ctx, cs->filter);
            dropValue(ctx, cs->decodeParms);
            break;
        }
        case 5: {
            const VmValue s = nextContents(ctx, cs);
            if (vmIsCode(s)) return s;
            cs->objNum = pdfStreamOf(s)->objNum;
            cs->gen = pdfStreamOf(s)->gen;
            cs->eventSeq = 0;
            if (cs->flags & PCS_SKIPCONTENT) {
                objRelease(ctx, s);
                cs->phase = 17;
                break;
            }
            const VmValue file = pdfOpenStreamBuffered(ctx, pf, s);
            objRelease(ctx, s);
            if (vmIsCode(file)) return file;
            cs->contentFile = file;
            cs->phase = 6;
            int32_t ids[2] = {cs->objNum, cs->gen};
            if (const int e = pdfControl(ctx, 0x43, ids, sizeof ids)) return VmValue(e);
            break;
        }
        case 6: {
            const VmValue r = contentLoop(ctx, cs);
            if (r == 0) {
                cs->phase = 17;
                break;
            }
            return r;
        }
        case 17: {
            if (vmIsType(cs->contentFile, VT_FILE)) fileClose(ctx, vmFileOf(cs->contentFile), 0);
            dropValue(ctx, cs->contentFile);
            if (cs->kind == PCK_PAGE) {
                ++cs->contentsIndex;
                if (vmIsType(cs->contents, VT_ARRAY) && cs->contentsIndex < vmObj(cs->contents)->length) {
                    cs->phase = 5;
                    break;
                }
            }
            cs->phase = 7;
            break;
        }
        case 7:
            cs->phase = 16;
            // A text object the content left open ends with it (the devices hear ET).
            if (cs->flags & PCS_TEXT) {
                cs->flags &= ~PCS_TEXT;
                const int te = pdfContentEvent(ctx, cs, SN_ET, VM_EMPTY);
                if (te && te != VM_NOTHANDLED) return VmValue(te);
            }
            if (cs->kind != PCK_PAGE)
                if (const int e = gsRestore(ctx)) return VmValue(e);
            break;
        case 16:
            cs->phase = 13;
            if (cs->kind == PCK_PAGE) {
                // Annotations, and the next page, start from plain compositing,
                // without overprint, in DeviceGray black.
                cs->gs.fillAlpha = cs->gs.strokeAlpha = 1;
                cs->gs.blendMode = 0;
                cs->gs.softMaskNumber = 0;
                cs->gs.softMask = cs->gs.alphaIsShape = 0;
                cs->gs.textKnockout = 1;
                cs->gs.fillOverprint = cs->gs.strokeOverprint = 0;
                for (PdfColour* c : {&cs->gs.fill, &cs->gs.stroke}) {
                    pdfColourRelease(ctx, c);
                    pdfColourInit(ctx, c);
                }
                cs->installedSerial = 0;
            }
            if (cs->kind == PCK_PAGE || (cs->kind == PCK_GROUP && vmIsType(cs->group, VT_DICT))) {
                if (const int e = pdfEndGroup(ctx, cs)) return VmValue(e);
            } else if (cs->kind == PCK_STREAM && cs->link) {
                // What the stream's gs set ends with it.
                if (const int e = pdfSendTransparency(ctx, cs->link, 0)) return VmValue(e);
            }
            break;
        case 13:
            cs->phase = 14;
            if (cs->kind == PCK_PAGE && (cs->flags & PCS_DICTOPERAND)) {
                if (const int e = gsRestore(ctx)) return VmValue(e);
                // The annotation pass, under the page set-up but outside the contents' gsave:
                // the devices' colour answers are asked again here, the page queries by the pass.
                if (const int e = deviceAnswers(ctx, cs, pf, true)) return VmValue(e);
                const int r = pdfAnnotationPassBegin(ctx, cs->file, cs->pageNumber, cs->formData, true,
                                                     (cs->flags & PCS_ALLANNOTS) != 0);
                if (r) return VmValue(r);
            }
            break;
        case 18: {  // the annotation pass: one annotation's appearance at a time
            if (cs->appearanceOpen) {
                // The appearance before ran: what its stream left saved is unwound first.
                cs->appearanceOpen = false;
                for (uint32_t n = gsCurrent(ctx)->nesting; n > cs->appearanceNesting; n = gsCurrent(ctx)->nesting) {
                    if (const int e = gsRestore(ctx)) return VmValue(e);
                    if (gsCurrent(ctx)->nesting >= n) break;
                }
                const int e = pdfControl(ctx, 40, nullptr, 0);
                if (e && e != VM_NOTHANDLED) return VmValue(e);
            }
            if (!vmIsType(cs->annots, VT_ARRAY) || cs->annotIndex >= vmObj(cs->annots)->length) return 0;
            const VmValue proc = pdfAnnotationProcedure(ctx, cs, objArrayGet(vmArr(cs->annots), cs->annotIndex++));
            if (vmIsCode(proc)) return proc;
            if (proc) return pdfKeep(ctx, cs->work, proc);
            break;
        }
        case 14:
            cs->phase = 19;
            if (cs->kind == PCK_PAGE)
                if (const int e = gsRestore(ctx)) return VmValue(e);
            break;
        case 19: {  // another pass?
            cs->phase = 23;
            if (cs->kind != PCK_PAGE || !(cs->flags & PCS_TWOPASS)) break;
            // The devices are asked at every pass; the first pass of two is followed by the second.
            int32_t again = 0;
            const int e = pdfControl(ctx, 0x14002, &again, sizeof again);
            if (e && e != VM_NOTHANDLED) {
                cs->phase = 24;
                pdfControl(ctx, 4, nullptr, 0);
                return VmValue(e);
            }
            if (!again && !(cs->passWanted && cs->unlinkedWord)) break;
            if (cs->passCount >= kMaxPasses) return VmValue(E_limitcheck);
            resetForPass(ctx, cs);
            cs->phase = 24;
            break;
        }
        case 24:  // the stroke colour of the new pass is DeviceGray too (the reset made both)
            cs->phase = 11;
            break;
        case 23: {
            if (cs->kind != PCK_PAGE || !cs->setupDone) return 0;
            cs->setupDone = 0;
            if (pf->transparency[1])
                removeInserted(ctx, firstFlagged(ctx, kNodeFront2));
            if (cs->requests[1] & 2) pdfControl(ctx, 0x10906, nullptr, 0);
            // What was made after the page's save goes before the restore.
            while (PdfGsBlock* b = cs->saved) {
                cs->saved = b->next;
                pdfGsBlockRelease(ctx, b);
                memFree(ctx, b);
            }
            pdfGsBlockRelease(ctx, &cs->gs);
            pdfGsBlockInit(ctx, &cs->gs);
            dropValue(ctx, cs->work);
            dropValue(ctx, cs->image);
            dropValue(ctx, cs->annots);
            // The end of the page for the fonts: what the restore takes is let go first.
            pdfFontPurge(ctx, pf);
            while (vmStackCount(ctx) > cs->saveDepth) vmPop(ctx, 1);
            if (cs->saveDepth > 0 && vmIsType(vmArg(ctx, 0), VT_SAVE))
                if (const int e = vmRestoreOp(ctx)) return VmValue(e);
            cs->saveDepth = -1;
            return 0;
        }
        default:
            return VmValue(E_undefined);
        }
    }
}

// A new content state in a frame of its own, linked to the current one.
PdfContentState* pushState(VmContext* ctx, VmValue file, int kind, int* error) {
    VmFrame* f = vmPushFrameNamed(ctx, contentStep, contentControl, 0, SN_at_PDFfileexec, sizeof(PdfContentState));
    if (vmFrameFailed(f)) {
        *error = vmFrameCode(f);
        return nullptr;
    }
    auto* cs = vmFrameDataAs<PdfContentState>(f);
    std::memset(cs, 0, sizeof *cs);
    cs->link = pdfCurrentState(ctx);
    cs->kind = uint8_t(kind);
    objAddRef(file);
    cs->file = file;
    cs->vmMode = ctx->allocMode ? 1 : 0;
    cs->userUnit = 1;
    cs->saveDepth = -1;
    cs->fontObject = -1;
    for (VmValue* v : {&cs->contents, &cs->page, &cs->contentFile, &cs->group, &cs->filter, &cs->decodeParms,
                       &cs->matrix, &cs->bbox, &cs->image, &cs->work, &cs->annots, &cs->formData, &cs->fieldValue})
        *v = VM_NULL;
    for (VmValue& d : cs->defaultSpaces) d = VM_NULL;
    if (!allowGraphicsInText()) cs->flags |= PCS_NOGRAPHICSINTEXT;
    pdfCurrentState(ctx) = cs;
    *error = 0;
    return cs;
}

}  // namespace

int pdfAnnotationPassBegin(VmContext* ctx, VmValue file, int32_t pageNumber, VmValue formData, bool link, bool all) {
    // What the devices answer for the page, asked again for its annotations.
    int32_t answer = 0, q800 = 0;
    uint8_t q8 = 1;
    if (const int e = pdfControl(ctx, 0x10987, &answer, sizeof answer)) return e;
    if (const int e = pdfControl(ctx, 0x10988, &q8, sizeof q8)) return e;
    if (const int e = pdfControl(ctx, 0x10989, &q800, sizeof q800)) return e;
    PdfFile* pf = pdfFileOf(file);
    int32_t objNum;
    const VmValue page = pdfFindPage(ctx, pf, pageNumber, &objNum);
    if (vmIsCode(page)) return int(page);
    const VmValue list = pdfAnnotationList(ctx, pf, page, all);
    if (vmIsCode(list) || !vmIsType(list, VT_ARRAY) || vmObj(list)->length == 0) {
        objRelease(ctx, page);
        if (vmIsHeap(list)) objRelease(ctx, list);
        return vmIsCode(list) ? int(list) : 0;
    }
    PdfContentState* outer = pdfCurrentState(ctx);
    if (!link) pdfCurrentState(ctx) = nullptr;
    int e;
    PdfContentState* cs = pushState(ctx, file, PCK_ANNOTS, &e);
    if (!cs) {
        pdfCurrentState(ctx) = outer;
        objRelease(ctx, list);
        objRelease(ctx, page);
        return e;
    }
    cs->page = page;
    cs->annots = list;
    cs->annotIndex = 0;
    cs->pageNumber = pageNumber;
    cs->pageAnswer = answer;
    cs->userUnit = all ? 1.0f : pdfPageUserUnit(ctx, pf, page);
    if (vmIsType(formData, VT_ARRAY)) objAddRef(formData), cs->formData = formData;
    for (int i = 0; i < 6; ++i) cs->pageMatrix[i] = gsCurrent(ctx)->um[i];
    cs->flags |= (all ? uint32_t(PCS_ALLAPPEARANCES) : 0u) | (q8 ? uint32_t(PCS_QUERY8) : 0u) | (q800 ? uint32_t(PCS_QUERY800) : 0u);
    cs->scan = pdfScanModeEnter(ctx);
    // Initial colours and text state (alpha 1, horizontal scaling 100), under the linked state's overprint.
    pdfGsBlockInit(ctx, &cs->gs);
    if (PdfContentState* l = cs->link) {
        cs->flags |= l->flags & (PCS_ICC | PCS_ANSWER2 | PCS_INHERITED);
        cs->gs.fillOverprint = l->gs.fillOverprint;
        cs->gs.strokeOverprint = l->gs.strokeOverprint;
        cs->gs.overprintMode = l->gs.overprintMode;
        std::memcpy(cs->requests, l->requests, sizeof cs->requests);
        std::memcpy(cs->baseMatrix, l->baseMatrix, sizeof cs->baseMatrix);
        // Appearances without resources of their own find the page's.
        cs->resources = l->resources;
        if (cs->resources) ++cs->resources->refs;
    }
    cs->phase = 18;
    return VM_PUSHED;
}

namespace {

// --- PDFexec ---------------------------------------------------------------------------------

int opPDFexec(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 7)) return E_stackunderflow;
    const VmValue group = vmArg(ctx, 6), resources = vmArg(ctx, 5), stream = vmArg(ctx, 4);
    auto dictOrNull = [](VmValue v) { return vmIsType(v, VT_DICT) || vmLiteral(v) == VM_NULL; };
    if (!dictOrNull(group) || !dictOrNull(resources) || !pdfIsStream(stream)) return E_typecheck;
    PdfContentState* outer = pdfCurrentState(ctx);
    if (!outer) return E_undefined;
    // Streams that run themselves (a soft mask whose group sets that mask) end here.
    int depth = 0;
    for (PdfContentState* s = outer; s; s = s->link) ++depth;
    if (depth >= 64) return E_limitcheck;
    PdfFile* pf = pdfStateFile(outer);
    const VmValue raw = pdfReadRawStream(ctx, pf, stream);
    if (vmIsCode(raw)) return int(raw);
    const VmValue file = fileOpenString(ctx, vmStr(raw), 0);
    objRelease(ctx, raw);
    if (vmIsCode(file)) return int(file);
    PdfResourceSet* set = nullptr;
    if (const int e = pdfResourceSetFromDict(ctx, pf, resources, &set)) {
        objRelease(ctx, file);
        return e;
    }
    set->enclosing = outer->resources;
    if (set->enclosing) ++set->enclosing->refs;
    int e;
    PdfContentState* cs = pushState(ctx, outer->file, PCK_STREAM, &e);
    if (!cs) {
        objRelease(ctx, file);
        pdfResourceSetRelease(ctx, set);
        return e;
    }
    cs->resources = set;
    cs->contentFile = file;
    cs->objNum = pdfStreamOf(stream)->objNum;
    cs->gen = pdfStreamOf(stream)->gen;
    cs->flags |= outer->flags & (PCS_ICC | PCS_ANSWER2 | PCS_QUERY800 | PCS_INHERITED);
    cs->pageAnswer = outer->pageAnswer;
    pdfGsBlockCopy(ctx, &cs->gs, &outer->gs);
    std::memcpy(cs->requests, outer->requests, sizeof cs->requests);
    std::memcpy(cs->baseMatrix, outer->baseMatrix, sizeof cs->baseMatrix);
    // A tiling cell is the parent content of the patterns it uses: they lie
    // in the cell's space, the CTM its PaintProc starts under.
    // The cell's colours are the initial ones, not those of the content that
    // paints with the pattern: that colour is the pattern itself, and
    // installing it before the cell's first mark (an image's) ran the cell
    // again, and again.
    if (dictGetSysName(ctx, vmDictOf(pdfStreamOf(stream)->dict), SN_PatternType) != VM_EMPTY) {
        cs->patternCell = 1;
        std::memcpy(cs->baseMatrix, gsCurrent(ctx)->sp.dm, sizeof cs->baseMatrix);
        // The cell starts from plain compositing: the alpha, blend mode and
        // soft mask of the mark that uses the pattern apply to that mark.
        cs->gs.fillAlpha = cs->gs.strokeAlpha = 1;
        cs->gs.blendMode = 0;
        cs->gs.softMaskNumber = 0;
        cs->gs.softMask = cs->gs.alphaIsShape = 0;
        cs->gs.textKnockout = 1;
        for (PdfColour* c : {&cs->gs.fill, &cs->gs.stroke}) {
            pdfColourRelease(ctx, c);
            pdfColourInit(ctx, c);
        }
    }
    cs->installedSerial = outer->installedSerial;
    auto take = [ctx](VmValue v) {
        if (vmIsHeap(v)) objAddRef(v);
        return pdfAbsent(v) ? VM_NULL : v;
    };
    cs->filter = take(vmArg(ctx, 3));
    cs->decodeParms = take(vmArg(ctx, 2));
    if (outer->flags & PCS_TAKEMATRIX) {
        cs->matrix = take(vmArg(ctx, 1));
        cs->bbox = take(vmArg(ctx, 0));
        outer->flags &= ~PCS_TAKEMATRIX;
    }
    if (vmIsType(group, VT_DICT)) {
        objAddRef(group);
        cs->group = group;
        cs->kind = PCK_GROUP;
    }
    cs->phase = 0;
    vmPop(ctx, 7);
    return VM_PUSHED;
}

// --- PDFpage ---------------------------------------------------------------------------------

bool isTrue(VmValue v) { return vmLiteral(v) == VM_TRUE; }

// The page queries of PDFpage and of the annotation pass: the page answer and flags 0x8 and 0x800.
int pageQueries(VmContext* ctx, int32_t* answer, uint32_t* flags) {
    int32_t a = 0;
    uint8_t q8 = 1, q800 = 0;
    if (const int e = pdfControl(ctx, 0x10987, &a, sizeof a)) return e;
    if (const int e = pdfControl(ctx, 0x10988, &q8, sizeof q8)) return e;
    if (const int e = pdfControl(ctx, 0x10989, &q800, sizeof q800)) return e;
    *answer = a;
    *flags = (*flags & ~uint32_t(PCS_QUERY8 | PCS_QUERY800)) | (q8 ? uint32_t(PCS_QUERY8) : 0u) |
             (q800 ? uint32_t(PCS_QUERY800) : 0u);
    return 0;
}

int opPDFpage(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue top = vmArg(ctx, 0), fv = vmArg(ctx, 1);
    int32_t pageNumber;
    uint32_t flags = 0;
    VmValue formData = VM_NULL;
    if (vmIsInt(top)) {
        pageNumber = vmIntOf(top);
    } else if (vmIsType(top, VT_DICT)) {
        VmDict* d = vmDictOf(top);
        const VmValue n = dictGet(ctx, d, nameFromCString(ctx, "PageNumber"));
        if (!vmIsInt(n)) return E_typecheck;
        const VmValue fdf = dictGet(ctx, d, nameFromCString(ctx, "FDF"));
        if (fdf != VM_EMPTY && !vmIsType(fdf, VT_ARRAY)) return E_typecheck;
        if (fdf != VM_EMPTY) formData = fdf;
        pageNumber = vmIntOf(n);
        flags |= PCS_DICTOPERAND;
        if (isTrue(dictGet(ctx, d, nameFromCString(ctx, "WantAllAnnotations")))) flags |= PCS_ALLANNOTS;
        if (isTrue(dictGet(ctx, d, nameFromCString(ctx, "SkipPageContent")))) flags |= PCS_SKIPCONTENT;
    } else {
        return E_typecheck;
    }
    if (!pdfIsFile(fv)) return E_typecheck;
    PdfFile* pf = pdfFileOf(fv);
    int32_t answer = 0;
    uint32_t queried = 0;
    if (const int e = pageQueries(ctx, &answer, &queried)) return e;
    int32_t objNum;
    const VmValue page = pdfFindPage(ctx, pf, pageNumber, &objNum);
    if (vmIsCode(page)) return int(page);
    const VmValue contents = pdfDictGetResolved(ctx, pf, vmDictOf(page), SN_Contents);
    if (vmIsCode(contents)) {
        objRelease(ctx, page);
        return int(contents);
    }
    if (pdfAbsent(contents) || (vmIsType(contents, VT_ARRAY) && vmObj(contents)->length == 0)) {
        if (vmIsHeap(contents)) objRelease(ctx, contents);
        objRelease(ctx, page);
        vmPop(ctx, 2);
        return 0;
    }
    const VmValue group = pdfDictGetResolved(ctx, pf, vmDictOf(page), SN_Group);
    if (vmIsCode(group) || (!pdfAbsent(group) && !vmIsType(group, VT_DICT))) {
        if (vmIsHeap(group)) objRelease(ctx, group);
        objRelease(ctx, contents);
        objRelease(ctx, page);
        return vmIsCode(group) ? int(group) : E_typecheck;
    }
    PdfResourceSet* set = nullptr;
    if (const int e = pdfResourceSetForPage(ctx, pf, page, objNum, &set)) {
        if (vmIsHeap(group)) objRelease(ctx, group);
        objRelease(ctx, contents);
        objRelease(ctx, page);
        return e;
    }
    const float unit = pdfPageUserUnit(ctx, pf, page);
    // A page runs as the outermost content state.
    PdfContentState* outer = pdfCurrentState(ctx);
    pdfCurrentState(ctx) = nullptr;
    int e;
    PdfContentState* cs = pushState(ctx, fv, PCK_PAGE, &e);
    if (!cs) {
        pdfCurrentState(ctx) = outer;
        pdfResourceSetRelease(ctx, set);
        if (vmIsHeap(group)) objRelease(ctx, group);
        objRelease(ctx, contents);
        objRelease(ctx, page);
        return e;
    }
    cs->link = nullptr;
    cs->resources = set;
    cs->contents = contents;
    cs->page = page;
    cs->group = vmIsType(group, VT_DICT) ? group : VM_NULL;
    cs->flags |= flags | queried;
    cs->pageAnswer = answer;
    cs->pageNumber = pageNumber;
    if (vmIsType(formData, VT_ARRAY)) objAddRef(formData), cs->formData = formData;
    cs->userUnit = unit;
    cs->scan = pdfScanModeEnter(ctx);
    pdfGsBlockInit(ctx, &cs->gs);
    // The page starts with the devices' own black-point compensation. (The
    // intent stays as the job set it: a page's intent put into the graphics
    // state reaches every DOM element as an attribute.)
    cs->gs.blackPoint = nameSystem(ctx, SN_Default);
    {
        VmValue setting = cs->gs.blackPoint;
        const int r = pdfControl(ctx, 0x10604, &setting, sizeof setting);
        if (r && r != VM_NOTHANDLED) return r;
    }
    if (GsState* g = gsCurrent(ctx)) {
        const VmValue defaults[8] = {g->transfer[0], g->transfer[1], g->transfer[2], g->transfer[3],
                                     g->blackGen,    g->ucr,         g->htDict,      g->halftone};
        for (int i = 0; i < 8; ++i) {
            cs->pageDefaults[i] = defaults[i] ? defaults[i] : VM_NULL;
            if (vmIsHeap(cs->pageDefaults[i])) objAddRef(cs->pageDefaults[i]);
        }
        cs->haveDefaults = 1;
    }
    cs->phase = 12;
    vmPop(ctx, 2);
    GsState* gs = gsCurrent(ctx);
    if (gs) gs->stateFlags |= SF_PDF;
    return VM_PUSHED;
}

// --- BX, EX, PS, R ---------------------------------------------------------------------------

int opBX(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    if (cs->compatDepth == 255) return E_limitcheck;
    if (++cs->compatDepth == 1) cs->compatCount = int32_t(vmStackCount(ctx));
    return 0;
}

int opEX(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    // An EX without a section is ignored.
    if (cs->compatDepth == 0) return 0;
    if (--cs->compatDepth == 0) {
        while (vmStackCount(ctx) > cs->compatCount && vmStackCount(ctx) > 0) vmPop(ctx, 1);
        cs->compatCount = -1;
    }
    return 0;
}

VmValue psStep(VmFrame* f) {
    // After the restricted run: its stopped result.
    VmContext* ctx = f->ctx;
    auto* phase = vmFrameDataAs<int32_t>(f);
    if (*phase == 0) {
        *phase = 1;
        return VM_PUSHED;
    }
    if (vmHas(ctx, 1) && vmIsBool(vmArg(ctx, 0))) vmPop(ctx, 1);
    return 0;
}

// Document PostScript runs restricted: it cannot reach the host's files.
int runDocumentPostScript(VmContext* ctx, VmValue object) {
    VmFrame* f = vmPushFrameNamed(ctx, psStep, nullptr, 0, SN_at_PDFopexec, 8);
    if (vmFrameFailed(f)) return vmFrameCode(f);
    *vmFrameDataAs<int32_t>(f) = 1;
    return vmExecRestricted(ctx, object, 0);
}

// The PostScript of a string from the file (a font program): run restricted,
// as PS runs it; under repair inside a dictionary holding R, so that
// references written in it are resolved.
int pushProcString(VmContext* ctx, VmValue string) {
    if (!vmIsType(string, VT_STRING)) return E_typecheck;
    VmValue program = objSetAttributes(ctx, string, A_EXEC, 0);
    objAddRef(program);
    if (pdfRepairOn(ctx)) {
        const VmValue r = dictGetSysName(ctx, ctx->g->pdfDict, SN_R);
        VmDict* d = vmNewDict(ctx, 1, vmAllocGlobal(ctx));
        int e = d ? 0 : E_VMerror;
        if (!e && vmIsType(r, VT_OPERATOR)) {
            objAddRef(r);
            if ((e = dictPutSysName(ctx, d, SN_R, r))) objRelease(ctx, r);
        }
        const VmValue wrapped =
            e ? VmValue(e)
              : pdfProcedure(ctx, {vmVal(d), pdfExecName(ctx, SN_begin), program, pdfExecName(ctx, SN_exec),
                                   pdfExecName(ctx, SN_end)});
        if (d) objRelease(ctx, vmVal(d));
        objRelease(ctx, program);
        if (vmIsCode(wrapped)) return int(wrapped);
        program = wrapped;
    }
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) {
        objRelease(ctx, program);
        return E_stackoverflow;
    }
    if (const int e = vmPush(ctx, program)) {
        objRelease(ctx, program);
        return e;
    }
    return runDocumentPostScript(ctx, pdfExecName(ctx, SN_exec));
}

int opPS(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    const VmValue x = objSetAttributes(ctx, s, A_EXEC, 0);
    objAddRef(x);
    vmPop(ctx, 1);
    const int e = runDocumentPostScript(ctx, x);
    objRelease(ctx, x);
    return e ? e : VM_PUSHED;
}

int opR(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    const VmValue n = vmArg(ctx, 1), g = vmArg(ctx, 0);
    if (!vmIsInt(n) || !vmIsInt(g)) return E_syntaxerror;
    char text[128];
    std::snprintf(text, sizeof text, "%%%%[ Indirect reference %d found in stream, attempting repair... ]%%%%\n",
                  vmIntOf(n));
    pdfMessage(ctx, text);
    VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, vmIntOf(n), vmIntOf(g)};
    const VmValue v = pdfResolve(ctx, pdfStateFile(cs), vmVal(&ref));
    if (vmIsCode(v)) return int(v);
    if (v == VM_EMPTY) return E_undefined;
    vmPop(ctx, 2);
    return vmPush(ctx, v);
}

float* textObjectMatrix(VmContext* ctx) {
    PdfContentState* cs = pdfCurrentState(ctx);
    return cs && (cs->flags & PCS_TEXT) ? cs->btMatrix : nullptr;
}

int documentOpen(VmContext* ctx) { return pdfCurrentState(ctx) != nullptr; }

const VmOperatorDef kPdfContentOperators[] = {
    {opBX, SN_BX, 0}, {opEX, SN_EX, 0}, {opPS, SN_PS, 0}, {opR, SN_R, 0}, {nullptr, 0, 0},
};

}  // namespace

int pdfPushProcString(VmContext* ctx, VmValue string) {
    const int e = pushProcString(ctx, string);
    return e ? e : VM_PUSHED;
}

VmValue pdfMakeExecProc(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue resources, VmValue group, int appendPop) {
    VmDict* d = vmDictOf(pdfStreamOf(stream)->dict);
    const VmValue filter = pdfDictGetResolved(ctx, pf, d, SN_Filter);
    if (vmIsCode(filter)) return filter;
    const VmValue parms = pdfDictGetResolved(ctx, pf, d, SN_DecodeParms);
    if (vmIsCode(parms)) {
        if (vmIsHeap(filter)) objRelease(ctx, filter);
        return parms;
    }
    VmValue matrix = VM_NULL, bbox = VM_NULL;
    if (dictGet(ctx, d, nameFromCString(ctx, "PatternType")) == VM_EMPTY) {
        matrix = pdfDictGetResolved(ctx, pf, d, nameSystemIndex(ctx, nameFromCString(ctx, "Matrix")));
        bbox = pdfDeepResolve(ctx, pf, dictGet(ctx, d, nameFromCString(ctx, "BBox")));
        if (vmIsCode(matrix) || vmIsCode(bbox)) {
            const VmValue e = vmIsCode(matrix) ? matrix : bbox;
            for (VmValue v : {filter, parms, matrix, bbox})
                if (!vmIsCode(v) && vmIsHeap(v)) objRelease(ctx, v);
            return e;
        }
        if (bbox == VM_EMPTY) bbox = VM_NULL;
        if (matrix == VM_EMPTY) matrix = VM_NULL;
    }
    auto orNull = [](VmValue v) { return pdfAbsent(v) ? VM_NULL : v; };
    VmArray* a = vmNewArray(ctx, appendPop ? 9 : 8, vmAllocGlobal(ctx));
    if (a) {
        const VmValue items[9] = {orNull(group), orNull(resources), stream, orNull(filter), orNull(parms),
                                  orNull(matrix), orNull(bbox), pdfExecName(ctx, SN_PDFexec),
                                  pdfExecName(ctx, SN_pop)};
        for (int i = 0; i < (appendPop ? 9 : 8); ++i) {
            if (vmIsHeap(items[i])) objAddRef(items[i]);
            a->elems[i] = items[i];
        }
    }
    for (VmValue v : {filter, parms, matrix, bbox})
        if (vmIsHeap(v)) objRelease(ctx, v);
    if (!a) return VmValue(E_VMerror);
    return objSetAttributes(ctx, vmVal(a), A_EXEC, 0);
}

// --- Fonts outside content --------------------------------------------------------------------

int pdfFontStateOpen(VmContext* ctx, VmValue file, int32_t pageNumber, PdfContentState** out) {
    *out = nullptr;
    if (!pdfIsFile(file)) return E_typecheck;
    PdfFile* pf = pdfFileOf(file);
    PdfResourceSet* set = nullptr;
    VmValue page = VM_NULL;  // counted
    if (pageNumber > 0) {
        int32_t objNum;
        page = pdfFindPage(ctx, pf, pageNumber, &objNum);
        if (vmIsCode(page)) return int(page);
        if (const int e = pdfResourceSetForPage(ctx, pf, page, objNum, &set)) {
            objRelease(ctx, page);
            return e;
        }
    } else {
        // The document's default resources: /Root /AcroForm /DR.
        auto entry = [ctx, pf](VmValue dict, const char* key) -> VmValue {  // counted, VM_NULL or an error
            if (!vmIsType(dict, VT_DICT)) return VM_NULL;
            const VmValue v = dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, key));
            if (v == VM_EMPTY) return VM_NULL;
            return pdfResolve(ctx, pf, v);
        };
        const VmValue root = entry(pf->trailer, "Root");
        if (vmIsCode(root)) return int(root);
        const VmValue form = entry(root, "AcroForm");
        const VmValue dr = vmIsCode(form) ? form : entry(form, "DR");
        if (vmIsHeap(root)) objRelease(ctx, root);
        if (vmIsHeap(form)) objRelease(ctx, form);
        if (vmIsCode(dr)) return int(dr);
        const int e = pdfResourceSetFromDict(ctx, pf, dr, &set);
        if (vmIsHeap(dr)) objRelease(ctx, dr);
        if (e) return e;
    }
    auto* cs = static_cast<PdfContentState*>(memAllocZero(ctx, sizeof(PdfContentState)));
    if (cs) cs->fontObject = -1;
    if (!cs) {
        pdfResourceSetRelease(ctx, set);
        if (vmIsHeap(page)) objRelease(ctx, page);
        return E_VMerror;
    }
    for (VmValue* v : {&cs->contents, &cs->contentFile, &cs->group, &cs->filter, &cs->decodeParms, &cs->matrix,
                       &cs->bbox, &cs->image, &cs->work, &cs->annots})
        *v = VM_NULL;
    for (VmValue& d : cs->defaultSpaces) d = VM_NULL;
    objAddRef(file);
    cs->file = file;
    cs->page = page;
    cs->pageNumber = pageNumber > 0 ? pageNumber : 0;
    cs->kind = PCK_STREAM;
    cs->vmMode = ctx->allocMode ? 1 : 0;
    cs->userUnit = 1;
    cs->saveDepth = -1;
    cs->resources = set;
    pdfGsBlockInit(ctx, &cs->gs);
    gsMatrixIdentity(cs->baseMatrix);
    *out = cs;
    return 0;
}

void pdfFontStateFree(VmContext* ctx, PdfContentState* cs) {
    if (!cs) return;
    if (pdfCurrentState(ctx) == cs) pdfCurrentState(ctx) = nullptr;
    releaseState(ctx, cs);
    dropValue(ctx, cs->file);
    memFree(ctx, cs);
}

PdfContentState* pdfSwapCurrentState(VmContext* ctx, PdfContentState* cs) {
    PdfContentState* was = pdfCurrentState(ctx);
    pdfCurrentState(ctx) = cs;
    return was;
}

int pdfFontStateLoad(VmContext* ctx, PdfContentState* cs, VmValue font, int32_t objectNumber) {
    if (!cs || pdfCurrentState(ctx) != cs) return E_undefined;
    if (!vmIsType(font, VT_DICT)) return E_typecheck;
    if (!pdfTextSeam.selectFont) return E_undefined;
    cs->fontObject = objectNumber;
    // The loaders take Tf's operands off the stack on some of their roads:
    // two spare operands go on, and the stack ends as it was on every road.
    const int64_t level = vmStackCount(ctx);
    if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return E_stackoverflow;
    vmPush(ctx, nameFromCString(ctx, "F"));
    vmPush(ctx, vmInt(1));
    const int r = pdfTextSeam.selectFont(ctx, cs, font, 1);
    while (vmStackCount(ctx) > level) vmPop(ctx, 1);
    return r;
}

int pdfPushOptionalContentDevice(VmContext* ctx, PdfFile* pf);
void pdfColourInstall();
void pdfImageInstall();

void pdfContentInstall() {
    vmSubsystems().frameCulprit = frameCulprit;
    vmRegisterOperator(SN_PDFexec, opPDFexec);
    vmRegisterOperator(SN_PDFpage, opPDFpage);
    vmRegisterPdfOperators(kPdfContentOperators);
    vmRegisterPdfOperators(kPdfStateOperators);
    pdfColourInstall();
    pdfImageInstall();
    vmRegisterPdfOperators(kPdfTextOperators);
    vmRegisterPdfOperators(kPdfPaintOperators);
    vmRegisterPdfOperators(kPdfMarkedOperators);
    pdfMarkedInstall();
    gsPdfTextObjectMatrix = textObjectMatrix;
    gsPdfDocumentOpen = documentOpen;
}
