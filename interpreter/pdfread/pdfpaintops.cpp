// Path painting, clipping and shading (f, F, f*, F*, S, s, B, b, B*, b*, n,
// W, W*, sh), XObjects (Do: forms, images, PostScript) and inline images (BI,
// ID, EI). Sampled images paint through the image core with the content's
// image colour record; image masks, shadings and patterns by the
// interpreter's imagemask and shfill operators by name, as PostScript would call them.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "colour.h"
#include "fontprivate.h"
#include "graphics.h"
#include "image.h"
#include "pagedevice.h"
#include "pdfcontent.h"
#include "pdfforms.h"
#include "vmnames.h"
#include "vmsubsystems.h"

namespace {

constexpr int kMaxNesting = 64;  // content states inside each other (forms in forms)

const char kPaintInText[] = "%%[ Error: fill or stroke encountered within a text object  ]%%\n";
const char kShInText[] = "%%[ Error: shading fill encountered within a text object  ]%%\n";
const char kDoInText[] = "%%[ Error: Do encountered within a text object  ]%%\n";
const char kImageInText[] = "%%[ Error: inline image encountered within a text object  ]%%\n";

PdfContentState* state(VmContext* ctx) { return pdfCurrentState(ctx); }

void drop(VmContext* ctx, VmValue& v) {
    if (vmIsHeap(v)) objRelease(ctx, v);
    v = VM_NULL;
}

bool nameIs(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

// --- Painting ---------------------------------------------------------------------------------

struct PaintData {
    int32_t phase;
    int32_t variant;
    VmValue work;  // counted: the colour procedure handed to the loop
    int32_t savedMode;  // the overprint mode when the operator ran
};

// Simulated overprint of a fill and stroke together (B, b and the like).

// Black that overprints: any gray, or CMYK without cyan, magenta and yellow.
bool overprintingBlack(const PdfColour& c, int flag) {
    if (!flag) return false;
    const uint32_t low = c.record.family & 0x27FF;
    const uint16_t* v = c.record.deviceValues;
    return low == FAM_GRAY ||
           (low == FAM_CMYK && v[DV_CYAN] == 0xFFFE && v[DV_MAGENTA] == 0xFFFE && v[DV_YELLOW] == 0xFFFE);
}

// A fill in the colour would leave every channel as it is.
bool fullyOverprinted(VmContext* ctx, const PdfColour& c, int flag, int mode) {
    uint16_t w[4];
    overprintCoverage(ctx, &c.record, 1, flag, mode, w);
    return w[0] == 0xFFFF && w[1] == 0xFFFF && w[2] == 0xFFFF && w[3] == 0xFFFF;
}

// Both black: the pair paints in mode 0 with cyan, magenta and yellow knocked
// out. One black: its cyan, magenta and yellow are left untouched when the
// other colour leaves everything (and so is its black when it has none), else
// knocked out.
void simulateOverprintedBlack(VmContext* ctx, PdfContentState* cs, int savedMode) {
    PdfColour &fill = cs->gs.fill, &stroke = cs->gs.stroke;
    const bool fillBlack = overprintingBlack(fill, cs->gs.fillOverprint);
    const bool strokeBlack = overprintingBlack(stroke, cs->gs.strokeOverprint);
    const bool fillClear = fullyOverprinted(ctx, fill, cs->gs.fillOverprint, cs->gs.overprintMode);
    const bool strokeClear = fullyOverprinted(ctx, stroke, cs->gs.strokeOverprint, cs->gs.overprintMode);
    cs->gs.overprintMode = uint8_t(savedMode);
    auto set = [](PdfColour& c, uint16_t v, bool withBlack) {
        uint16_t* d = c.record.deviceValues;
        d[DV_CYAN] = d[DV_MAGENTA] = d[DV_YELLOW] = v;
        if (withBlack && d[DV_BLACK] == 0xFFFE) d[DV_BLACK] = v;
    };
    if (fillBlack && strokeBlack) {
        cs->gs.overprintMode = 0;
        set(fill, 0xFFFE, false);
        set(stroke, 0xFFFE, false);
    } else if (fillBlack) {
        set(fill, strokeClear ? 0xFFFF : 0xFFFE, strokeClear);
    } else if (strokeBlack) {
        set(stroke, fillClear ? 0xFFFF : 0xFFFE, fillClear);
    }
}

int paintControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<PaintData>(f);
    drop(f->ctx, d->work);
    return 0;
}

int checkDevice(int r) { return r == VM_NOTHANDLED ? 0 : r; }

// The path flag of a path that is filled and then stroked.
constexpr uint32_t kPathFilledAndStroked = 0x1000;

// Overprint simulation: the devices hear of the paint colour once (the record
// followed by a byte 1), unless it is a pattern.
int announceOverprintColour(VmContext* ctx, GsState* gs) {
    ColourRecord& c = gs->colour;
    if (c.family & (FAM_PATTERN | FAM_OVERPRINT_CHANNELS)) return 0;
    struct {
        ColourRecord colour;
        uint8_t one;
        uint8_t pad[7];
    } notice{c, 1, {}};
    notice.colour.tableBorrowed = 1;  // the devices must not free the colour's tables
    const int r = checkDevice(pdfControl(ctx, 0x10A0F, &notice, sizeof notice));
    if (r) return r;
    c.family |= FAM_OVERPRINT_CHANNELS;
    return 0;
}

VmValue paintStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<PaintData>(f);
    PdfContentState* cs = state(ctx);
    if (!cs) return VmValue(E_undefined);
    const bool fill = d->variant & 3, stroke = d->variant & 4;
    const bool simulate = upBool(ctx, UPB_SimulateOverprint);
    for (;;) {
        GsState* gs = gsCurrent(ctx);
        switch (d->phase) {
        case -1:
            d->phase = 0;
            if (simulate && fill && stroke) simulateOverprintedBlack(ctx, cs, d->savedMode);
            // Not for a glyph procedure's marks nor a tiling cell's: the mark that
            // shows the glyph or uses the pattern has sent its own, and the
            // devices would keep the cell's plain state for the rest of that mark.
            if (pdfTransparencyOn(cs) && !cs->patternCell && !showBuildingProcedureGlyph(ctx)) {
                if (const int e = pdfSendTransparency(ctx, cs, 0)) return VmValue(e);
                // The transparency devices paint the stroke of a filled path in its group.
                if (fill && stroke && gs->path) gs->path->h.attrs |= kPathFilledAndStroked;
            }
            break;
        case 0:
            d->phase = 1;
            if (fill) {
                const VmValue proc = pdfColourProcedure(ctx, cs, 0);
                if (proc) return pdfKeep(ctx, d->work, proc);
            }
            break;
        case 1: {
            d->phase = 2;
            // A fill that changes no channel under simulated overprint is left out.
            if (fill && !(simulate && overprintPaintsNothing(ctx, &gs->colour))) {
                if (simulate)
                    if (const int e = announceOverprintColour(ctx, gs)) return VmValue(e);
                const int r = checkDevice(devFill(ctx, gs->path, (d->variant & 2) ? 1 : 0));
                if (r) return VmValue(r);
            }
            break;
        }
        case 2:
            d->phase = 3;
            if (stroke) {
                const VmValue proc = pdfColourProcedure(ctx, cs, 1);
                if (proc) return pdfKeep(ctx, d->work, proc);
            }
            break;
        case 3: {
            d->phase = 4;
            if (stroke && !(simulate && overprintPaintsNothing(ctx, &gs->colour))) {
                if (simulate)
                    if (const int e = announceOverprintColour(ctx, gs)) return VmValue(e);
                const int r = checkDevice(devStroke(ctx, gs->path));
                if (r) return VmValue(r);
            }
            break;
        }
        case 4:
            d->phase = 5;
            if (cs->pendingClip) {
                const int rule = cs->pendingClip;
                cs->pendingClip = 0;
                return pdfExecName(ctx, rule == 2 ? SN_eoclip : SN_clip);
            }
            break;
        default:
            if (simulate) cs->gs.overprintMode = uint8_t(d->savedMode);
            if (const int e = gsNewPath(ctx)) return VmValue(e);
            return 0;
        }
    }
}

int opPaint(VmContext* ctx, VmOperator* op) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    if (const int e = pdfTextGuard(ctx, cs, kPaintInText)) return e;
    const int ev = pdfContentEvent(ctx, cs, nameSystemIndex(ctx, op->name), VM_EMPTY);
    if (ev == VM_NOTHANDLED) return 0;
    if (ev) return ev;
    if (op->h.length & 8)
        if (const int e = pathClosePath(ctx); e && e != E_nocurrentpoint) return e;
    VmFrame* f = vmPushFrameNamed(ctx, paintStep, paintControl, 0, SN_at_PDFopexec, sizeof(PaintData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<PaintData>(f);
    d->phase = -1;
    d->variant = op->h.length;
    d->work = VM_NULL;
    d->savedMode = cs->gs.overprintMode;
    return VM_PUSHED;
}

int opW(VmContext* ctx, VmOperator* op) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    cs->pendingClip = uint8_t(op->h.length);
    return 0;
}

VmValue endPathStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<PaintData>(f);
    PdfContentState* cs = state(ctx);
    if (!cs) return VmValue(E_undefined);
    GsState* gs = gsCurrent(ctx);
    if (d->phase == 0) {
        d->phase = 1;
        if (cs->requests[2] & 1) {
            const int ev = pdfContentEvent(ctx, cs, SN_n, VM_EMPTY);
            if (ev == VM_NOTHANDLED) return 0;
            if (ev) return VmValue(ev);
        }
        if (!pathHasSegments(gs->path) && !(gs->stateFlags & SF_CURPOINT)) return 0;
        if (cs->pendingClip) {
            const int rule = cs->pendingClip;
            cs->pendingClip = 0;
            return pdfExecName(ctx, rule == 2 ? SN_eoclip : SN_clip);
        }
    }
    if (const int e = gsNewPath(ctx)) return VmValue(e);
    return 0;
}

int opn(VmContext* ctx, VmOperator*) {
    if (!state(ctx)) return E_undefined;
    VmFrame* f = vmPushFrameNamed(ctx, endPathStep, paintControl, 0, SN_at_PDFfileexec, sizeof(PaintData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    vmFrameDataAs<PaintData>(f)->phase = 0;
    vmFrameDataAs<PaintData>(f)->work = VM_NULL;
    return VM_PUSHED;
}

// --- Shadings ----------------------------------------------------------------------------------

// A shading resource as shfill takes it: a dictionary whose functions are
// converted and whose stream data (mesh shadings) is /DataSource; /Background
// only for a shading pattern (sh ignores it).
VmValue prepareShading(VmContext* ctx, PdfContentState* cs, VmValue value, bool keepBackground = false) {
    PdfFile* pf = pdfStateFile(cs);
    const VmValue s = pdfResolve(ctx, pf, value);
    if (vmIsCode(s)) return s;
    if (!vmIsType(s, VT_DICT) && !pdfIsStream(s)) {
        if (vmIsHeap(s)) objRelease(ctx, s);
        return VmValue(E_typecheck);
    }
    const VmValue d = pdfDeepResolve(ctx, pf, s);
    if (vmIsCode(d)) {
        objRelease(ctx, s);
        return d;
    }
    VmDict* dict = vmDictOf(d);
    int e = 0;
    if (pdfIsStream(s)) {
        const VmValue data = pdfReadStreamString(ctx, pf, s, 0, vmAllocGlobal(ctx));
        if (vmIsCode(data)) e = int(data);
        else if ((e = dictPut(ctx, dict, nameSystem(ctx, SN_DataSource), data))) objRelease(ctx, data);
    }
    const VmValue fn = dictGet(ctx, vmDictOf(pdfIsStream(s) ? pdfStreamOf(s)->dict : s), nameFromCString(ctx, "Function"));
    if (!e && fn != VM_EMPTY) {
        VmValue converted;
        if (vmIsType(fn, VT_ARRAY)) {
            VmArray* a = vmNewArray(ctx, vmObj(fn)->length, vmAllocGlobal(ctx));
            converted = a ? vmVal(a) : VmValue(E_VMerror);
            for (int32_t i = 0; a && i < a->h.length && !e; ++i) {
                const VmValue one = pdfConvertFunction(ctx, pf, objArrayGet(vmArr(fn), i));
                if (vmIsCode(one)) e = int(one);
                else a->elems[i] = one;
            }
        } else {
            converted = pdfConvertFunction(ctx, pf, fn);
        }
        if (vmIsCode(converted)) e = int(converted);
        else if (e) objRelease(ctx, converted);
        else if ((e = dictPut(ctx, dict, nameFromCString(ctx, "Function"), converted))) objRelease(ctx, converted);
    }
    if (!e) {
        // From the entry as the file has it: resolved deeply, the streams in
        // the space (an Indexed lookup, a tint transform) are their dictionaries only.
        const VmValue cspace = dictGetSysName(ctx, vmDictOf(pdfIsStream(s) ? pdfStreamOf(s)->dict : s), SN_ColorSpace);
        if (cspace == VM_EMPTY || vmLiteral(cspace) == VM_NULL) {
            e = E_undefined;
        } else {
            // The number of the profile the devices took it under goes with it.
            int32_t profile = -1;
            const VmValue c = pdfConvertColourSpaceProfile(ctx, cs, cspace, &profile);
            if (vmIsCode(c)) e = int(c);
            else if ((e = dictPut(ctx, dict, nameSystem(ctx, SN_ColorSpace), c))) objRelease(ctx, c);
            if (!e && profile >= 0) e = dictPut(ctx, dict, nameFromCString(ctx, "ICCBased"), vmInt(profile));
        }
    }
    if (!e && !keepBackground) dictUndef(ctx, dict, nameFromCString(ctx, "Background"));
    objRelease(ctx, s);
    if (e) {
        objRelease(ctx, d);
        return VmValue(e);
    }
    return d;
}

// Whether a shading resource is a missing object (null), or its /Function is.
bool shadingIsMissing(VmContext* ctx, PdfFile* pf, VmValue value) {
    const VmValue s = pdfResolve(ctx, pf, value);
    if (vmIsCode(s)) return false;
    bool missing = s == VM_NULL;
    if (vmIsType(s, VT_DICT) || pdfIsStream(s)) {
        const VmValue fn = dictGet(ctx, vmDictOf(pdfIsStream(s) ? pdfStreamOf(s)->dict : s), nameFromCString(ctx, "Function"));
        if (fn != VM_EMPTY) {
            const VmValue f = pdfResolve(ctx, pf, fn);
            missing = f == VM_NULL;
            if (!vmIsCode(f) && vmIsHeap(f)) objRelease(ctx, f);
        }
    }
    if (vmIsHeap(s)) objRelease(ctx, s);
    return missing;
}

struct ShadingFillData {
    int32_t saved;  // the step's gsave is outstanding
    VmValue work;   // counted: a procedure handed to the loop
};

int shadingFillControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<ShadingFillData>(f);
    if (d->saved) {
        d->saved = 0;
        gsRestore(f->ctx);
    }
    drop(f->ctx, d->work);
    return 1;
}

}  // namespace

// sh's painting: the pattern dictionary on the operand stack becomes the fill
// colour of a gsave of its own, in the content's fill overprint, and the clip
// is filled with it.
VmValue pdfShadingFillStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ShadingFillData>(f);
    PdfContentState* cs = state(ctx);
    if (!cs) return VmValue(E_undefined);
    for (;;) {
        switch (cs->paintPhase) {
        case 0: {
            cs->paintPhase = 1;
            const int e = gsSave(ctx);
            if (e && e != VM_NOTHANDLED) return VmValue(e);
            d->saved = 1;
            if (const int p = vmPush(ctx, nameSystem(ctx, SN_Pattern))) return VmValue(p);
            return pdfExecName(ctx, SN_setcolorspace);
        }
        case 1: {
            cs->paintPhase = 2;
            // Pattern space is the current user space.
            const float identity[6] = {1, 0, 0, 1, 0, 0};
            const VmValue m = pdfMatrixArray(ctx, identity);
            if (vmIsCode(m)) return m;
            if (const int e = vmPush(ctx, m)) {
                objRelease(ctx, m);
                return VmValue(e);
            }
            return pdfExecNamed(ctx, "makepattern");
        }
        case 2: {
            cs->paintPhase = 3;
            const int r = pdfControl(ctx, 0x10306, nullptr, 0);
            if (r == VM_PUSHED) return VmValue(r);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
            break;
        }
        case 3: cs->paintPhase = 4; return pdfExecName(ctx, SN_setcolor);
        case 4: {
            cs->paintPhase = 5;
            GsState* gs = gsCurrent(ctx);
            const bool op = cs->gs.fillOverprint != 0, mode = cs->gs.overprintMode != 0;
            if (bool(gs->sp.paintFlags & PF_OVERPRINT) != op || bool(gs->sp.paintFlags & PF_OPMODE) != mode) {
                gs->sp.paintFlags = (gs->sp.paintFlags & ~(PF_OVERPRINT | PF_OPMODE)) | (op ? uint32_t(PF_OVERPRINT) : 0u) |
                                    (mode ? uint32_t(PF_OPMODE) : 0u);
                if (const int r = checkDevice(devSetOverprint(ctx))) return VmValue(r);
            }
            break;
        }
        case 5:
            cs->paintPhase = 6;
            if (const int e = pdfSendTransparency(ctx, cs, 0)) return VmValue(e);
            break;
        case 6: {
            cs->paintPhase = 7;
            // The clip itself, a rectangle too: filled a unit larger, the
            // banded rasteriser's shading pixels came to depend on the band height.
            const VmValue proc = pdfProcText(ctx, "clippath fill");
            if (vmIsCode(proc)) return proc;
            return pdfKeep(ctx, d->work, proc);
        }
        case 7: {
            cs->paintPhase = 8;
            d->saved = 0;
            const int r = gsRestore(ctx);
            if (r == VM_PUSHED) return VmValue(r);
            return VmValue(checkDevice(r));
        }
        default: return 0;
        }
    }
}

int pdfPushShadingFill(VmContext* ctx, VmValue shading) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    VmDict* pattern = vmNewDict(ctx, 2, vmAllocGlobal(ctx));
    if (!pattern) return E_VMerror;
    objAddRef(shading);
    int e = dictPutSysName(ctx, pattern, SN_PatternType, vmInt(2));
    if (e || (e = dictPutSysName(ctx, pattern, SN_Shading, shading))) {
        objRelease(ctx, shading);
        objRelease(ctx, vmVal(pattern));
        return e;
    }
    VmFrame* f = vmPushFrameNamed(ctx, pdfShadingFillStep, shadingFillControl, 0, SN_at_PDFopexec, sizeof(ShadingFillData));
    if (vmFrameFailed(f)) {
        objRelease(ctx, vmVal(pattern));
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<ShadingFillData>(f);
    d->saved = 0;
    d->work = VM_NULL;
    if ((e = vmPush(ctx, vmVal(pattern)))) {
        objRelease(ctx, vmVal(pattern));
        return e;
    }
    cs->paintPhase = 0;
    return VM_PUSHED;
}

namespace {

int opsh(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    if (const int e = pdfTextGuard(ctx, cs, kShInText)) return e;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue name = vmArg(ctx, 0);
    if (!vmIsName(name)) return E_typecheck;
    const VmValue r = pdfFindResource(ctx, cs->resources, PDFR_SHADING, vmLiteral(name));
    if (r == VM_EMPTY) return E_undefined;
    // A shading (or its function) that names a missing object paints
    // nothing, as other readers have it, rather than failing the page.
    if (pdfRepairOn(ctx) && shadingIsMissing(ctx, pdfStateFile(cs), r)) {
        pdfMessage(ctx, "%%[ Warning: A shading whose object is missing is not painted ]%%\n");
        vmPop(ctx, 1);
        return 0;
    }
    // Prepared once for the resource set, as its colour spaces are.
    VmDict* kept = cs->resources && vmIsType(cs->resources->shadings, VT_DICT) ? vmDictOf(cs->resources->shadings) : nullptr;
    VmValue sh = kept ? dictGet(ctx, kept, vmLiteral(name)) : VM_EMPTY;
    if (sh != VM_EMPTY) {
        objAddRef(sh);
    } else {
        sh = prepareShading(ctx, cs, r);
        if (vmIsCode(sh)) return int(sh);
        if (kept) {
            objAddRef(sh);
            if (dictPut(ctx, kept, vmLiteral(name), sh)) objRelease(ctx, sh);
        }
    }
    const int ev = pdfContentEvent(ctx, cs, SN_sh, sh);
    if (ev && ev != VM_NOTHANDLED) {
        objRelease(ctx, sh);
        return ev;
    }
    if (ev == VM_NOTHANDLED) {
        objRelease(ctx, sh);
        vmPop(ctx, 1);
        return 0;
    }
    // << /PatternType 2 /Shading sh >> in place of the name, painted over the clip.
    vmPop(ctx, 1);
    const int e = pdfPushShadingFill(ctx, sh);
    objRelease(ctx, sh);
    return e;
}

// --- Images ------------------------------------------------------------------------------------

// "Image 5 0 R" for an image XObject's stream, "An inline image" for anything else.
std::string imageName(VmValue stream) {
    if (!pdfIsStream(stream)) return "An inline image";
    const VmPdfStream* st = pdfStreamOf(stream);
    return "Image " + std::to_string(st->objNum) + " " + std::to_string(st->gen) + " R";
}

// The reader's warning of a repair of one image (with RepairBrokenPDF):
// "%%[ Warning: Image 5 0 R: <what was done> ]%%".
void imageWarning(VmContext* ctx, VmValue stream, const std::string& text, bool named = true) {
    pdfMessage(ctx, ("%%[ Warning: " + imageName(stream) + (named ? ": " : " ") + text + " ]%%\n").c_str());
}

// Minus the number of components of an image's colour space as the devices
// take it (inside a profile's tag), or an error; *space: the space as the
// file gives it (or as a JPX filter found it).
int imageSpaceComponents(VmContext* ctx, PdfContentState* cs, VmValue image, VmValue* space) {
    VmValue written = dictGetSysName(ctx, vmDictOf(image), SN_ColorSpace);
    const VmValue jpx = dictGetSysName(ctx, vmDictOf(image), SN_JPXVals);
    if (written == VM_EMPTY && vmIsType(jpx, VT_DICT)) written = dictGetSysName(ctx, vmDictOf(jpx), SN_ColorSpace);
    if (written == VM_EMPTY) return E_typecheck;
    if (space) *space = written;
    const VmValue converted = pdfConvertColourSpaceTagged(ctx, cs, written);
    if (vmIsCode(converted)) return int(converted);
    VmValue inner = converted;
    if (vmIsType(inner, VT_ARRAY) && vmObj(inner)->length == 3 && nameIs(objArrayGet(vmArr(inner), 0), "ICCBased") &&
        vmIsInt(objArrayGet(vmArr(inner), 1)))
        inner = objArrayGet(vmArr(inner), 2);
    const int n = pdfSpaceComponents(ctx, inner);
    if (vmIsHeap(converted)) objRelease(ctx, converted);
    if (n < 1 || n > 32) return E_typecheck;
    return -n;
}

// A Separation /None, or a DeviceN whose colorants are all /None (inside a
// profile's tag too): a space that paints nothing.
bool spacePaintsNothing(VmValue c) {
    if (vmIsType(c, VT_ARRAY) && vmObj(c)->length == 3 && nameIs(objArrayGet(vmArr(c), 0), "ICCBased") &&
        vmIsInt(objArrayGet(vmArr(c), 1)))
        c = objArrayGet(vmArr(c), 2);
    if (!vmIsType(c, VT_ARRAY) || vmObj(c)->length < 2) return false;
    const VmValue fam = objArrayGet(vmArr(c), 0);
    const VmValue n = objArrayGet(vmArr(c), 1);
    if (nameIs(fam, "Separation")) return nameIs(n, "None");
    if (!nameIs(fam, "DeviceN") || !vmIsType(n, VT_ARRAY) || vmObj(n)->length < 1) return false;
    for (int64_t k = 0; k < vmObj(n)->length; ++k)
        if (!nameIs(objArrayGet(vmArr(n), k), "None")) return false;
    return true;
}

// The image dictionary (resolved, full key names) as the image operators
// take it, with its data source; its space in *space (a counted value or
// VM_NULL for a mask). VM_NOTHANDLED: paints nothing (a /None space).
int imageDict(VmContext* ctx, PdfContentState* cs, VmValue dict, VmValue source, VmValue* out, VmValue* space,
              bool* mask, int32_t* profile = nullptr, VmValue named = VM_NULL) {
    int32_t unused = -1;
    if (!profile) profile = &unused;
    *profile = -1;
    VmDict* d = vmDictOf(dict);
    *out = 0;
    *space = VM_NULL;
    auto get = [&](const char* key) { return dictGet(ctx, d, nameFromCString(ctx, key)); };
    // What a JPXDecode filter learnt of the data: their depth always, their
    // space (and its Decode) when the image names none.
    const VmValue jpx = dictGetSysName(ctx, d, SN_JPXVals);
    VmDict* jv = vmIsType(jpx, VT_DICT) ? vmDictOf(jpx) : nullptr;
    const bool jpxSpace = jv && get("ColorSpace") == VM_EMPTY;
    auto fromJpx = [&](const char* key, bool take) {
        return take && jv && dictGet(ctx, jv, nameFromCString(ctx, key)) != VM_EMPTY ? dictGet(ctx, jv, nameFromCString(ctx, key))
                                                                                       : get(key);
    };
    int64_t w, h, bpc = 1;
    if (!pdfIntValue(get("Width"), &w) || !pdfIntValue(get("Height"), &h)) return E_typecheck;
    if (w <= 0 || h <= 0 || w > (1 << 24) || h > (1 << 24)) return E_rangecheck;
    *mask = vmLiteral(get("ImageMask")) == VM_TRUE;
    int comps = 1;
    if (!*mask) {
        if (!pdfIntValue(fromJpx("BitsPerComponent", true), &bpc)) return E_typecheck;
        if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return E_rangecheck;
        const VmValue cspace = fromJpx("ColorSpace", jpxSpace);
        if (cspace == VM_EMPTY) return E_typecheck;
        const VmValue c = pdfConvertColourSpaceProfile(ctx, cs, cspace, profile);
        if (vmIsCode(c)) return int(c);
        if (pdfRepairOn(ctx)) {
            // A damaged space is mended where it can be; one that setcolorspace
            // would refuse leaves the image out before it begins.
            std::string why;
            if (pdfRepairIndexedSpace(ctx, c, &why)) imageWarning(ctx, named, why);
            if (const int e = pdfIsStream(named) ? colourValidateSpace(ctx, c, colourSpaceFamily(ctx, c)) : 0) {
                if (vmIsHeap(c)) objRelease(ctx, c);
                return e;
            }
        }
        if (spacePaintsNothing(c)) {
            objRelease(ctx, c);
            return VM_NOTHANDLED;
        }
        *space = c;
        comps = pdfSpaceComponents(ctx, c);
        if (comps <= 0) return E_typecheck;
    }
    VmDict* img = vmNewDict(ctx, 12, vmAllocGlobal(ctx));
    if (!img) return E_VMerror;
    const VmValue iv = vmVal(img);
    int e = 0;
    auto put = [&](const char* key, VmValue v) {
        if (!e && (e = dictPut(ctx, img, nameFromCString(ctx, key), v))) objRelease(ctx, v);
    };
    put("ImageType", vmInt(1));
    put("Width", vmInt(int32_t(w)));
    put("Height", vmInt(int32_t(h)));
    put("BitsPerComponent", vmInt(int32_t(bpc)));
    const float m[6] = {float(w), 0, 0, -float(h), 0, float(h)};
    const VmValue matrix = pdfMatrixArray(ctx, m);
    if (vmIsCode(matrix)) e = int(matrix);
    else put("ImageMatrix", matrix);
    VmValue decode = fromJpx("Decode", jpxSpace && vmIsType(dictGetSysName(ctx, jv, SN_ColorSpace), VT_ARRAY));
    if (vmIsType(decode, VT_ARRAY)) {
        objAddRef(decode);
        put("Decode", decode);
    } else {
        const bool indexed = vmIsType(*space, VT_ARRAY) && nameIs(objArrayGet(vmArr(*space), 0), "Indexed");
        VmArray* a = vmNewArray(ctx, 2 * comps, vmAllocGlobal(ctx));
        if (!a) e = E_VMerror;
        for (int i = 0; a && i < comps; ++i) {
            a->elems[2 * i] = vmInt(0);
            a->elems[2 * i + 1] = vmInt(indexed ? int32_t((1 << bpc) - 1) : 1);
        }
        if (a) put("Decode", vmVal(a));
    }
    if (vmLiteral(get("Interpolate")) == VM_TRUE) put("Interpolate", VM_TRUE);
    const VmValue colourKey = get("Mask");
    if (!*mask && vmIsType(colourKey, VT_ARRAY)) {
        // Colour-key masking: an image of type 4.
        objAddRef(colourKey);
        put("MaskColor", colourKey);
        // The image core takes the key from /Mask.
        objAddRef(colourKey);
        put("Mask", colourKey);
        if (!e) dictPut(ctx, img, nameFromCString(ctx, "ImageType"), vmInt(4));
    }
    // A stencil mask the reader read (an XObject's /Mask stream): the image core paints through it.
    if (!*mask && vmIsType(colourKey, VT_DICT) &&
        vmIsType(dictGetSysName(ctx, vmDictOf(colourKey), SN_DataSource), VT_STRING)) {
        objAddRef(colourKey);
        put("Mask", colourKey);
    }
    objAddRef(source);
    put("DataSource", source);
    if (e) {
        objRelease(ctx, iv);
        return e;
    }
    *out = iv;
    return 0;
}

// An image XObject's /Mask stream (a stencil mask) as the image core takes
// it: the stream's dictionary, resolved, with the samples read whole under
// /DataSource; 0 when /Mask is no stream.
VmValue stencilMask(VmContext* ctx, PdfContentState* cs, VmValue image) {
    PdfFile* pf = pdfStateFile(cs);
    const VmValue raw = dictGet(ctx, vmDictOf(pdfStreamOf(image)->dict), nameSystem(ctx, SN_Mask));
    if (raw == VM_EMPTY) return 0;
    const VmValue s = pdfResolve(ctx, pf, raw);
    if (vmIsCode(s)) return s;
    if (!pdfIsStream(s)) {
        if (vmIsHeap(s)) objRelease(ctx, s);
        return 0;
    }
    const VmValue md = pdfDeepResolve(ctx, pf, pdfStreamOf(s)->dict);
    if (vmIsCode(md)) {
        objRelease(ctx, s);
        return md;
    }
    VmDict* d = vmDictOf(md);
    // One bit a sample: Height rows of (Width + 7) / 8 bytes are expected.
    int64_t w, h, bpc, expected = 0;
    if (pdfIntValue(dictGetSysName(ctx, d, SN_BitsPerComponent), &bpc) && bpc == 1 &&
        pdfIntValue(dictGetSysName(ctx, d, SN_Width), &w) && pdfIntValue(dictGetSysName(ctx, d, SN_Height), &h) &&
        w > 0 && h > 0 && w <= (int64_t(1) << 24) && h <= (int64_t(1) << 24))
        expected = h * ((w + 7) / 8);
    const VmValue data = pdfReadStreamString(ctx, pf, s, expected, vmAllocGlobal(ctx));
    objRelease(ctx, s);
    int e = vmIsCode(data) ? int(data) : 0;
    if (!e && (e = dictPut(ctx, d, nameSystem(ctx, SN_DataSource), data))) objRelease(ctx, data);
    if (e) {
        objRelease(ctx, md);
        return VmValue(e);
    }
    return md;
}

// --- The image core ----------------------------------------------------------------------------

// The image colour record of the content state for a space in interpreter
// form and the number of its registered profile (-1 none): set up afresh
// only when the space differs from the one it was made for.
int imageColourFor(VmContext* ctx, PdfContentState* cs, VmValue space, int32_t profile) {
    PdfColour& c = cs->imageColour;
    if (cs->haveImageColour && c.space == space && cs->imageProfile == profile) return 0;
    if (!cs->haveImageColour) {
        pdfColourInit(ctx, &c);
        cs->haveImageColour = true;
    }
    if (const int e = pdfSetRecordSpace(ctx, space, &c.record)) return e;
    // The profile of an Indexed space's base too, as the devices re-base it.
    if (profile > 0) c.record.profileIndex = profile;
    cs->imageOwnProfile = c.record.profileIndex;
    if (vmIsHeap(space)) objAddRef(space);
    if (vmIsHeap(c.space)) objRelease(ctx, c.space);
    c.space = space;
    cs->imageProfile = profile;
    return 0;
}

struct ImageStepData {
    int32_t phase;
    int32_t noted;  // the record carried a profile number before the devices saw it
    VmValue dict;   // counted
};

int imageStepControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    drop(f->ctx, vmFrameDataAs<ImageStepData>(f)->dict);
    return 0;
}

// The devices see the image colour record (they may rewrite it), the
// content's fill overprint reaches the graphics state, and the image core
// paints the dictionary with the record, knowing whether the reader paints
// a soft mask around it. The data source goes when it is painted.
VmValue pdfImageStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ImageStepData>(f);
    PdfContentState* cs = state(ctx);
    if (!cs || !cs->haveImageColour) return VmValue(E_undefined);
    ColourRecord& rec = cs->imageColour.record;
    for (;;) {
        switch (d->phase) {
        case 10: {
            d->phase = 7;
            // The profile the space gave, not one the devices gave the
            // record for an image before: each painting decides alike.
            d->noted = rec.profileIndex >= 0 && rec.profileIndex == cs->imageOwnProfile ? 1 : 0;
            const int r = pdfControl(ctx, 0x10801, &rec, sizeof rec);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
            break;
        }
        case 7: {
            d->phase = 4;
            GsState* gs = gsCurrent(ctx);
            if (!gs) return VmValue(E_undefined);
            const bool op = cs->gs.fillOverprint != 0, mode = cs->gs.overprintMode != 0;
            if (bool(gs->sp.paintFlags & PF_OVERPRINT) != op || bool(gs->sp.paintFlags & PF_OPMODE) != mode) {
                gs->sp.paintFlags = (gs->sp.paintFlags & ~(PF_OVERPRINT | PF_OPMODE)) | (op ? uint32_t(PF_OVERPRINT) : 0u) |
                                    (mode ? uint32_t(PF_OPMODE) : 0u);
                const int r = devSetOverprint(ctx);
                if (r && r != VM_NOTHANDLED) return VmValue(r);
            }
            break;
        }
        case 4: {
            d->phase = 9;
            // A record the devices gave a profile of their own takes samples
            // in the profile's range, not the space's.
            if (rec.profileIndex >= 0 && !d->noted && !(rec.family & (FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN)))
                dictUndef(ctx, vmDictOf(d->dict), nameSystem(ctx, SN_Decode));
            const int e = imageSetup(ctx, 0, d->dict, &rec, (cs->flags & PCS_SOFTMASKIMAGE) ? 1 : 0);
            if (e) return VmValue(e);
            break;
        }
        default:
            return VmValue(dictPut(ctx, vmDictOf(d->dict), nameSystem(ctx, SN_DataSource), VM_NULL));
        }
    }
}

// space profile dict @pdfimage: paints the image dictionary through the
// image core with the image colour record made for the space.
int opPdfImage(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 3)) return E_stackunderflow;
    const VmValue space = vmArg(ctx, 2), profile = vmArg(ctx, 1), dict = vmArg(ctx, 0);
    if (!vmIsInt(profile) || !vmIsType(dict, VT_DICT)) return E_typecheck;
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    if (const int e = imageColourFor(ctx, cs, space, vmIntOf(profile))) return e;
    VmFrame* f = vmPushFrameNamed(ctx, pdfImageStep, imageStepControl, 0, SN_at_PDFopexec, sizeof(ImageStepData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<ImageStepData>(f);
    d->phase = 10;
    d->noted = 0;
    objAddRef(dict);
    d->dict = dict;
    vmPop(ctx, 3);
    return VM_PUSHED;
}

// The procedure that paints the image: colour (masks use the fill colour), then the operator.
VmValue imageProcedure(VmContext* ctx, PdfContentState* cs, VmValue dict, VmValue source, int* error,
                       VmValue named = VM_NULL) {
    VmValue img, space;
    bool mask;
    int32_t profile = -1;
    *error = imageDict(ctx, cs, dict, source, &img, &space, &mask, &profile, named);
    if (*error) {
        if (vmIsHeap(space)) objRelease(ctx, space);
        return 0;
    }
    // An /Intent other than the content's paints the image under it, in a
    // gsave of its own; another value than a name is typecheck.
    const VmValue intent = vmIsType(dict, VT_DICT) ? vmLiteral(dictGetSysName(ctx, vmDictOf(dict), SN_Intent)) : VM_EMPTY;
    if (intent != VM_EMPTY && intent != VM_NULL && !vmIsName(intent)) {
        objRelease(ctx, img);
        if (vmIsHeap(space)) objRelease(ctx, space);
        *error = E_typecheck;
        return 0;
    }
    const bool ownIntent = vmIsName(intent) && intent != vmLiteral(cs->gs.intent);
    VmValue proc;
    if (mask && ownIntent) {
        proc = pdfProcedure(ctx, {pdfExecNamed(ctx, "gsave"), intent, pdfExecNamed(ctx, "@pdfimageintent"), img,
                                  pdfExecNamed(ctx, "imagemask"), pdfExecNamed(ctx, "grestore")});
    } else if (mask) {
        proc = pdfProcedure(ctx, {img, pdfExecNamed(ctx, "imagemask")});
    } else {
        // The image's colour carries the registered profile's number.
        std::vector<VmValue> steps = {pdfExecNamed(ctx, "gsave")};
        if (ownIntent) steps.insert(steps.end(), {intent, pdfExecNamed(ctx, "@pdfimageintent")});
        steps.insert(steps.end(), {space, pdfExecNamed(ctx, "setcolorspace")});
        if (profile > 0) steps.insert(steps.end(), {vmInt(profile), VM_FALSE, pdfExecNamed(ctx, "@pdfcolourtag")});
        // The space goes into the graphics state too: devices read an
        // image's Indexed space from there.
        steps.insert(steps.end(), {space, vmInt(profile), img, pdfExecNamed(ctx, "@pdfimage"), pdfExecNamed(ctx, "grestore")});
        proc = pdfProcedure(ctx, steps.data(), steps.size());
    }
    objRelease(ctx, img);
    if (vmIsHeap(space)) objRelease(ctx, space);
    if (vmIsCode(proc)) *error = int(proc);
    return vmIsCode(proc) ? 0 : proc;
}

// Asks the transparency devices who paints an image's soft mask (control
// 0x1400B): *reader is set when the reader does (the devices were then told,
// control 0x14006). 0, or the devices' answer as an error.
int askWhoPaintsSoftMask(VmContext* ctx, PdfContentState* cs, bool* reader) {
    *reader = false;
    const int answer = pdfControl(ctx, 0x1400B, nullptr, 0);
    if (answer != VM_NOTHANDLED) return answer;
    int32_t notice = 1;
    if (const int e = pdfControl(ctx, 0x14006, &notice, sizeof notice); e && e != VM_NOTHANDLED) return e;
    cs->flags |= PCS_SOFTMASKIMAGE;
    *reader = true;
    return 0;
}

// The procedure painting the one pixel of the mask's /Matte colour (0 when
// it has none) and its data file in *source.
VmValue matteProcedure(VmContext* ctx, PdfContentState* cs, VmValue mask, VmValue image, VmValue* source, int* error,
                       VmValue named) {
    *source = VM_NULL;
    *error = 0;
    if (dictGetSysName(ctx, vmDictOf(mask), SN_Matte) == VM_EMPTY) return 0;
    const VmValue dict = pdfImageMatteMask(ctx, cs, mask, image);
    if (dict == VmValue(E_typecheck) && pdfRepairOn(ctx)) {
        // A /Matte that does not fit the image's space cannot un-blend it:
        // the image paints as its samples are, under its mask.
        const VmValue m = pdfResolve(ctx, pdfStateFile(cs), dictGetSysName(ctx, vmDictOf(mask), SN_Matte));
        const int values = vmIsType(m, VT_ARRAY) ? vmObj(m)->length : -1;
        if (vmIsHeap(m)) objRelease(ctx, m);
        const int n = imageSpaceComponents(ctx, cs, image, nullptr);
        if (values >= 0 && n < 0)
            imageWarning(ctx, named, "its soft mask's /Matte has " + std::to_string(values) +
                                         " values where its colour space has " + std::to_string(-n) +
                                         "; the /Matte is ignored");
        else
            imageWarning(ctx, named, "its soft mask's /Matte does not fit its colour space; the /Matte is ignored");
        return 0;
    }
    if (vmIsCode(dict)) {
        *error = int(dict);
        return 0;
    }
    const VmValue data = dictGetSysName(ctx, vmDictOf(dict), SN_DataSource);
    const VmValue file = fileOpenString(ctx, vmStr(data), 0);
    VmValue proc = 0;
    if (vmIsCode(file)) *error = int(file);
    else proc = imageProcedure(ctx, cs, dict, file, error);
    objRelease(ctx, dict);
    if (*error) {
        if (!vmIsCode(file)) objRelease(ctx, file);
        return 0;
    }
    *source = file;
    return proc;
}

// Paints the image under the soft mask of the procedure and data: the
// pass over the mask, the matte colour when the mask has one, the image.
int paintUnderMask(VmContext* ctx, PdfContentState* cs, VmValue maskDict, VmValue maskProc, VmValue maskSource,
                   VmValue image, VmValue imageProc, VmValue named) {
    VmValue matteSource = VM_NULL;
    int e = 0;
    const VmValue matte = matteProcedure(ctx, cs, maskDict, image, &matteSource, &e, named);
    if (!e) e = pdfPaintWithImageSoftMask(ctx, maskProc, maskSource, imageProc, matte ? matte : VM_NULL, matteSource);
    if (matte) objRelease(ctx, matte);
    if (vmIsHeap(matteSource)) objRelease(ctx, matteSource);
    return e;
}

// The JPX image's own soft mask (/JPXVals /SMask, its samples in /DataSource)
// under the same dialogue as an /SMask stream.
int paintWithMaskInData(VmContext* ctx, PdfContentState* cs, VmValue maskDict, VmValue image, VmValue imageProc,
                        VmValue named) {
    const VmValue data = dictGetSysName(ctx, vmDictOf(maskDict), SN_DataSource);
    if (!vmIsType(data, VT_STRING)) return E_typecheck;
    bool reader;
    if (const int e = askWhoPaintsSoftMask(ctx, cs, &reader); e || !reader) return e;
    const VmValue source = fileOpenString(ctx, vmStr(data), 0);
    if (vmIsCode(source)) return int(source);
    int e = 0;
    const VmValue proc = imageProcedure(ctx, cs, maskDict, source, &e);
    if (!e) e = paintUnderMask(ctx, cs, maskDict, proc, source, image, imageProc, named);
    if (proc && !vmIsCode(proc)) objRelease(ctx, proc);
    objRelease(ctx, source);
    return e;
}

// An image XObject with an /SMask image on a page with transparency: the
// transparency devices are asked first (control 0x1400B). An answer of 0
// leaves the soft mask to them (the image paints plainly, its dictionary
// keeps /SMask); "not handled" has the reader paint the image under its
// mask, after telling the devices (control 0x14006). 2 when that was
// pushed, 0 when the image paints plainly, or an error.
int paintWithSoftMask(VmContext* ctx, PdfContentState* cs, VmValue image, VmValue painted, VmValue imageProc) {
    if (!pdfTransparencyOn(cs)) return 0;
    PdfFile* pf = pdfStateFile(cs);
    const VmValue raw = dictGet(ctx, vmDictOf(pdfStreamOf(image)->dict), nameFromCString(ctx, "SMask"));
    VmValue mask = raw == VM_EMPTY ? VM_NULL : pdfResolve(ctx, pf, raw);
    if (vmIsCode(mask)) return int(mask);
    if (!pdfIsStream(mask)) {
        const bool other = mask != VM_NULL;
        if (vmIsHeap(mask)) objRelease(ctx, mask);
        // The soft mask a JPX image carries in its data, as its filter described it.
        const VmValue vals = dictGetSysName(ctx, vmDictOf(painted), SN_JPXVals);
        const VmValue inData = vmIsType(vals, VT_DICT) ? dictGetSysName(ctx, vmDictOf(vals), SN_SMask) : VM_EMPTY;
        if (vmIsType(inData, VT_DICT)) return paintWithMaskInData(ctx, cs, inData, painted, imageProc, image);
        // A /SMask that is no image: strictly typecheck; mended, the image
        // paints without it rather than being lost.
        if (!other) return 0;
        if (!pdfRepairOn(ctx)) return E_typecheck;
        imageWarning(ctx, image, "its /SMask is not an image; it is painted without a soft mask");
        return 0;
    }
    bool reader;
    if (const int e = askWhoPaintsSoftMask(ctx, cs, &reader); e || !reader) {
        objRelease(ctx, mask);
        return e;
    }
    const VmValue source = pdfOpenStreamBuffered(ctx, pf, mask);
    const VmValue resolved = vmIsCode(source) ? source : pdfDeepResolve(ctx, pf, pdfStreamOf(mask)->dict);
    objRelease(ctx, mask);
    if (vmIsCode(resolved)) {
        if (!vmIsCode(source)) objRelease(ctx, source);
        return int(resolved);
    }
    // A soft-mask image is gray.
    int e = dictPut(ctx, vmDictOf(resolved), nameSystem(ctx, SN_ColorSpace), nameSystem(ctx, SN_DeviceGray));
    if (!e && vmLiteral(dictGet(ctx, vmDictOf(resolved), nameFromCString(ctx, "ImageMask"))) == VM_TRUE)
        e = E_rangecheck;
    VmValue proc = 0;
    if (!e) proc = imageProcedure(ctx, cs, resolved, source, &e, image);
    if (!e && vmIsCode(proc)) e = int(proc);
    if (!e) e = paintUnderMask(ctx, cs, resolved, proc, source, painted, imageProc, image);
    objRelease(ctx, resolved);
    if (proc && !vmIsCode(proc)) objRelease(ctx, proc);
    objRelease(ctx, source);
    return e;
}

// A /ColorSpace that names a colour-space resource is put in the image
// dictionary as the resource's value, so that a JPX filter sees an Indexed
// space (it then leaves palettes unapplied); the painting converts it anyway.
int spaceForFilters(VmContext* ctx, PdfContentState* cs, VmValue dict) {
    const VmValue space = dictGetSysName(ctx, vmDictOf(dict), SN_ColorSpace);
    if (!vmIsName(space)) return 0;
    const VmValue r = pdfFindResource(ctx, cs->resources, PDFR_COLORSPACE, vmLiteral(space));
    if (r == VM_EMPTY) return 0;
    const VmValue v = pdfResolve(ctx, pdfStateFile(cs), r);
    if (vmIsCode(v)) return int(v);
    if (!vmIsType(v, VT_ARRAY)) {
        if (vmIsHeap(v)) objRelease(ctx, v);
        return 0;
    }
    const int e = dictPut(ctx, vmDictOf(dict), nameSystem(ctx, SN_ColorSpace), v);
    if (e) objRelease(ctx, v);
    return e;
}

// --- Do ----------------------------------------------------------------------------------------

struct DoData {
    int32_t phase;
    int32_t imageMask;
    VmValue stream;  // counted
    VmValue work;    // counted: the data source of an image
    VmValue proc;    // counted: the procedure handed to the loop
    int32_t ocBracket;  // a BDC /OC went down for the XObject's /OC: its EMC is owed
    int32_t chosen;     // the image's optional content and alternates were judged
    int32_t scanSwitched;  // PostScript runs under the scanner mode from before the page
    PdfScanMode scanSaved;
    int32_t opiOpen;       // the image's /OPI went down: its end is owed
    int32_t nameTaken;     // PostScript ran in place of the name: nothing to pop at the end
};

// The end of an image's OPI section, once.
int endOpi(VmContext* ctx, DoData* d) {
    if (!d->opiOpen) return 0;
    d->opiOpen = 0;
    const int e = pdfControl(ctx, 0x10702, nullptr, 0);
    return e == VM_NOTHANDLED ? 0 : e;
}

int doControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<DoData>(f);
    // An image ended by an error still closes its section.
    endOpi(f->ctx, d);
    if (d->scanSwitched) pdfScanModeRestore(f->ctx, d->scanSaved);
    d->scanSwitched = 0;
    if (vmIsType(d->work, VT_FILE)) fileClose(f->ctx, vmFileOf(d->work), 0);
    drop(f->ctx, d->work);
    drop(f->ctx, d->stream);
    drop(f->ctx, d->proc);
    return 0;
}

int nesting(PdfContentState* cs) {
    int n = 0;
    for (; cs; cs = cs->link) ++n;
    return n;
}

bool hidden(VmContext* ctx, PdfContentState* cs, VmDict* dict) {
    PdfFile* pf = pdfStateFile(cs);
    if (!vmIsType(pf->ocDefault, VT_DICT)) return false;
    const VmValue oc = dictGet(ctx, dict, nameFromCString(ctx, "OC"));
    if (oc == VM_EMPTY) return false;
    int visible = 1;
    if (ocEvalObject(ctx, pf, oc, &visible)) return false;
    return visible == 0;
}

// Whether an optional-content entry shows (without optional content everything shows).
int visibleOC(VmContext* ctx, PdfFile* pf, VmValue oc, bool* shows) {
    *shows = true;
    if (!vmIsType(pf->ocDefault, VT_DICT) || oc == VM_EMPTY) return 0;
    int visible = 1;
    const int e = ocEvalObject(ctx, pf, oc, &visible);
    *shows = visible != 0;
    return e;
}

// An image's optional content and /Alternates where the reader judges them:
// *chosen is 0 for the image, an alternate's image stream (a new
// reference), or VM_NULL when the image is hidden and no alternate shows.
int chooseAlternate(VmContext* ctx, PdfContentState* cs, VmDict* image, VmValue* chosen) {
    *chosen = 0;
    PdfFile* pf = pdfStateFile(cs);
    const VmValue written = dictGet(ctx, image, nameFromCString(ctx, "Alternates"));
    if (written == VM_EMPTY) {
        if (hidden(ctx, cs, image)) *chosen = VM_NULL;
        return 0;
    }
    const VmValue list = pdfResolve(ctx, pf, written);
    if (vmIsCode(list)) return int(list);
    if (!vmIsType(list, VT_ARRAY)) {
        if (vmIsHeap(list)) objRelease(ctx, list);
        return E_typecheck;
    }
    const VmValue ownOC = dictGet(ctx, image, nameFromCString(ctx, "OC"));
    VmValue first = VM_EMPTY, taken = VM_EMPTY;  // elements (counted)
    int e = 0;
    // A list is walked once, as long as it is.
    for (int64_t i = 0; !e && taken == VM_EMPTY && i < vmObj(list)->length; ++i) {
        const VmValue element = pdfResolve(ctx, pf, objArrayGet(vmArr(list), i));
        if (vmIsCode(element)) {
            e = int(element);
            break;
        }
        if (!vmIsType(element, VT_DICT)) {
            if (vmIsHeap(element)) objRelease(ctx, element);
            e = E_typecheck;
            break;
        }
        const VmValue oc = dictGet(ctx, vmDictOf(element), nameFromCString(ctx, "OC"));
        bool shows = oc == VM_EMPTY && ownOC == VM_EMPTY;
        if (oc != VM_EMPTY) e = visibleOC(ctx, pf, oc, &shows);
        if (!e && shows && vmLiteral(dictGet(ctx, vmDictOf(element), nameFromCString(ctx, "DefaultForPrinting"))) == VM_TRUE) {
            taken = element;
        } else if (!e && shows && first == VM_EMPTY) {
            first = element;
        } else {
            objRelease(ctx, element);
        }
    }
    objRelease(ctx, list);
    bool ownShows = true;
    if (!e && taken == VM_EMPTY && ownOC != VM_EMPTY) e = visibleOC(ctx, pf, ownOC, &ownShows);
    VmValue use = e ? VM_EMPTY : taken != VM_EMPTY ? taken : ownShows ? VM_EMPTY : first;
    if (!e && use == VM_EMPTY && !ownShows) *chosen = VM_NULL;
    if (!e && use != VM_EMPTY) {
        const VmValue stream = pdfDictGetResolved(ctx, pf, vmDictOf(use), SN_Image);
        if (vmIsCode(stream)) e = int(stream);
        else if (!pdfIsStream(stream)) {
            if (vmIsHeap(stream)) objRelease(ctx, stream);
            e = E_typecheck;
        } else {
            *chosen = stream;
        }
    }
    for (VmValue v : {first, taken})
        if (v != VM_EMPTY) objRelease(ctx, v);
    return e;
}

// Runs a stream as PostScript for Do: 2, or an error.
int runPostScript(VmContext* ctx, DoData* d, PdfFile* pf, VmValue stream) {
    const VmValue source = pdfOpenStreamBuffered(ctx, pf, stream);
    if (vmIsCode(source)) return int(source);
    d->work = source;
    const PdfContentState* page = nullptr;
    for (const PdfContentState* c = pdfCurrentState(ctx); c; c = c->link)
        if (c->kind == PCK_PAGE || c->kind == PCK_ANNOTS) page = c;
    if (page) {
        d->scanSaved = pdfScanModeEnter(ctx);
        pdfScanModeRestore(ctx, page->scan);
        d->scanSwitched = 1;
    }
    const VmValue x = objSetAttributes(ctx, source, A_EXEC, 0);
    objAddRef(x);
    // The PostScript runs in place of the name: it does not see it.
    if (vmHas(ctx, 1) && vmIsName(vmArg(ctx, 0))) {
        vmPop(ctx, 1);
        d->nameTaken = 1;
    }
    const int e = vmExecRestricted(ctx, x, 0);
    objRelease(ctx, x);
    if (e && e != VM_PUSHED) return e;
    d->phase = 8;
    return VM_PUSHED;
}

VmValue doStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<DoData>(f);
    PdfContentState* cs = state(ctx);
    if (!cs) return VmValue(E_undefined);
    PdfFile* pf = pdfStateFile(cs);
    VmDict* dict = vmDictOf(pdfStreamOf(d->stream)->dict);
    const VmValue subtype = dictGetSysName(ctx, dict, nameSystemIndex(ctx, nameFromCString(ctx, "Subtype")));
    for (;;) {
        switch (d->phase) {
        case 0: {
            d->phase = 1;
            // A form run through execform paints what it inherits in the colour it inherits.
            if ((cs->gs.fill.record.family & PDFC_INHERITED) && !(nameIs(subtype, "Image") && vmLiteral(dictGet(
                    ctx, dict, nameSystem(ctx, SN_ImageMask))) == VM_TRUE)) {
                const VmValue op = pdfOverprintProcedure(ctx, cs, 0);
                if (op) return pdfKeep(ctx, d->proc, op);
                break;
            }
            const VmValue proc = pdfColourProcedure(ctx, cs, 0);
            if (proc) return pdfKeep(ctx, d->proc, proc);
            break;
        }
        case 1: {
            d->phase = 2;
            // The device below judges the /OC for each event: the XObject is
            // not skipped here. An image's own /OC and its alternates go with
            // the image to a device that takes it when the devices judge the
            // events; otherwise the reader judges them before it offers the image.
            const bool image = nameIs(subtype, "Image");
            if (!image)
                if (const int e = pdfSendOptionalContentBracket(
                        ctx, cs, dictGet(ctx, dict, nameFromCString(ctx, "OC")), true, &d->ocBracket))
                    return VmValue(e);
            if (image && !pdfParamOn(ctx, "OrvoOCMode")) {
                d->chosen = 1;
                VmValue chosen = 0;
                if (const int e = chooseAlternate(ctx, cs, dict, &chosen)) return VmValue(e);
                if (chosen == VM_NULL) {
                    d->phase = 9;
                    break;
                }
                if (chosen) {
                    objRelease(ctx, d->stream);
                    d->stream = chosen;
                    dict = vmDictOf(pdfStreamOf(d->stream)->dict);
                }
            }
            // The transparency state of the painted object (sent only when the
            // devices do not have it already).
            if (const int e = pdfSendTransparency(ctx, cs, 0)) return VmValue(e);
            const int ev = pdfContentEvent(ctx, cs, SN_Do, d->stream);
            if (ev == VM_NOTHANDLED || (!image && !d->ocBracket && hidden(ctx, cs, dict))) {
                d->phase = 9;
                break;
            }
            if (ev) return VmValue(ev);
            break;
        }
        case 2: {
            d->phase = 9;
            if (nameIs(subtype, "Form")) {
                if (nesting(cs) >= kMaxNesting) return VmValue(E_limitcheck);
                const VmValue subtype2 = pdfDictGetResolved(ctx, pf, dict, nameSystemIndex(ctx, nameFromCString(ctx, "Subtype2")));
                if (vmIsCode(subtype2)) return subtype2;
                if (nameIs(subtype2, "PS")) {
                    // A PostScript pass-through form: its /PS stream runs as PostScript.
                    if (pdfParamOn(ctx, "DisablePSXObjects")) break;
                    const VmValue ps = pdfDictGetResolved(ctx, pf, dict, SN_PS);
                    if (vmIsCode(ps)) return ps;
                    if (pdfAbsent(ps)) return VmValue(E_undefined);
                    if (!pdfIsStream(ps)) {
                        if (vmIsHeap(ps)) objRelease(ctx, ps);
                        return VmValue(E_typecheck);
                    }
                    const int e = runPostScript(ctx, d, pf, ps);
                    objRelease(ctx, ps);
                    return VmValue(e);
                }
                if (vmIsHeap(subtype2)) objRelease(ctx, subtype2);
                VmValue run = 0;
                const int e = pdfFormDispatch(ctx, cs, d->stream, &run);
                if (e) return VmValue(e);
                if (run) return pdfKeep(ctx, d->proc, run);
                break;
            }
            if (nameIs(subtype, "Image")) {
                // With RepairBrokenPDF one damaged image is left out, with a
                // warning naming it, and the page goes on; what cannot be
                // painted for want of memory or an interrupt still ends it.
                auto leftOut = [&](int e) {
                    if (!pdfRepairOn(ctx) || e == E_VMerror || e == E_interrupt || e == E_timeout) return false;
                    if (cs->flags & PCS_SOFTMASKIMAGE) {
                        cs->flags &= ~PCS_SOFTMASKIMAGE;
                        int32_t done = 0;
                        pdfControl(ctx, 0x14006, &done, sizeof done);
                    }
                    const VmValue name = nameOfError(ctx, e);
                    imageWarning(ctx, d->stream,
                                 "cannot be drawn (" +
                                     (vmIsName(name) ? std::string(nameText(name), nameLength(name)) : "error") +
                                     "); it is left out",
                                 false);
                    if (vmIsType(d->work, VT_FILE)) fileClose(ctx, vmFileOf(d->work), 0);
                    drop(ctx, d->work);
                    drop(ctx, d->proc);
                    return true;
                };
                VmValue chosen = 0;
                if (!d->chosen)
                    if (const int e = chooseAlternate(ctx, cs, dict, &chosen)) {
                        if (leftOut(e)) break;
                        return VmValue(e);
                    }
                if (chosen == VM_NULL) break;  // hidden, and no alternate shows
                if (chosen) {
                    objRelease(ctx, d->stream);
                    d->stream = chosen;
                    dict = vmDictOf(pdfStreamOf(d->stream)->dict);
                }
                const VmValue resolved = pdfDeepResolve(ctx, pf, pdfStreamOf(d->stream)->dict);
                if (vmIsCode(resolved)) {
                    if (leftOut(int(resolved))) break;
                    return resolved;
                }
                // An image in a space that paints nothing is not read.
                int none = 0;
                if (const int e = pdfImageIsNoneColour(ctx, cs, pdfStreamOf(d->stream)->dict, &none)) {
                    objRelease(ctx, resolved);
                    if (leftOut(e)) break;
                    return VmValue(e);
                }
                if (none) {
                    objRelease(ctx, resolved);
                    break;
                }
                // The image's /OPI, resolved throughout, goes down before the
                // image: with the code of an image begin (0x10703 begins a form).
                const VmValue opi = dictGet(ctx, vmDictOf(resolved), nameFromCString(ctx, "OPI"));
                if (vmIsType(opi, VT_DICT)) {
                    VmValue sent = opi;
                    const int e = pdfControl(ctx, 0x10701, &sent, sizeof sent);
                    if (e && e != VM_NOTHANDLED) {
                        objRelease(ctx, resolved);
                        return VmValue(e);
                    }
                    d->opiOpen = 1;
                }
                // The dictionary the painting uses is the JPX filter's
                // parameters: it reads /SMaskInData and /ColorSpace there and
                // leaves /JPXVals in it.
                if (const int e = spaceForFilters(ctx, cs, resolved)) {
                    objRelease(ctx, resolved);
                    if (leftOut(e)) break;
                    return VmValue(e);
                }
                VmValue source = pdfOpenStreamBufferedJPX(ctx, pf, d->stream, resolved);
                if (vmIsCode(source)) {
                    objRelease(ctx, resolved);
                    if (leftOut(int(source))) break;
                    return source;
                }
                // Data that fail part way paint what decoded before the fault.
                if (pdfRepairOn(ctx)) source = pdfOpenUpToFault(ctx, source);
                if (vmIsCode(source)) {
                    objRelease(ctx, resolved);
                    return source;
                }
                d->work = source;
                // A stencil mask: read now, in place of the bare dictionary the
                // deep copy has for it (the image core leaves it when the reader
                // paints a soft mask).
                {
                    const VmValue stencil = stencilMask(ctx, cs, d->stream);
                    int se = vmIsCode(stencil) ? int(stencil) : 0;
                    if (!se && stencil && (se = dictPut(ctx, vmDictOf(resolved), nameSystem(ctx, SN_Mask), stencil)))
                        objRelease(ctx, stencil);
                    if (se) {
                        objRelease(ctx, resolved);
                        if (leftOut(se)) break;
                        return VmValue(se);
                    }
                }
                // The space as written: the deep copy has its streams (ICC profiles,
                // lookup tables) replaced by their dictionaries.
                const VmValue written = dictGetSysName(ctx, dict, SN_ColorSpace);
                if (written != VM_EMPTY) {
                    objAddRef(written);
                    if (const int e = dictPut(ctx, vmDictOf(resolved), nameSystem(ctx, SN_ColorSpace), written)) {
                        objRelease(ctx, written);
                        objRelease(ctx, resolved);
                        return VmValue(e);
                    }
                }
                int e;
                const VmValue proc = imageProcedure(ctx, cs, resolved, source, &e, d->stream);
                if (e == VM_NOTHANDLED || e) objRelease(ctx, resolved);
                if (e == VM_NOTHANDLED) break;
                if (e) {
                    if (leftOut(e)) break;
                    return VmValue(e);
                }
                pdfKeep(ctx, d->proc, proc);
                const int m = paintWithSoftMask(ctx, cs, d->stream, resolved, proc);
                objRelease(ctx, resolved);
                if (m == VM_PUSHED) return VmValue(m);
                if (m) {
                    if (leftOut(m)) break;
                    return VmValue(m);
                }
                return proc;
            }
            if (nameIs(subtype, "PS")) {
                if (pdfParamOn(ctx, "DisablePSXObjects")) break;
                return VmValue(runPostScript(ctx, d, pf, d->stream));
            }
            return VmValue(E_rangecheck);
        }
        case 8:  // the stopped result of the restricted run
            if (d->scanSwitched) pdfScanModeRestore(ctx, d->scanSaved);
            d->scanSwitched = 0;
            if (vmHas(ctx, 1) && vmIsBool(vmArg(ctx, 0))) vmPop(ctx, 1);
            d->phase = 9;
            break;
        default:
            if (const char* fault = pdfDataFaultOf(d->work)) {
                imageWarning(ctx, d->stream,
                             std::string(std::strcmp(fault, "the data") == 0 ? "its data cannot all be read"
                                                                               : std::string("its data fail in their ") +
                                                                                     fault + " filter") +
                                 "; what decodes before the fault is painted");
                // Said once.
                fileClose(ctx, vmFileOf(d->work), 0);
                drop(ctx, d->work);
            }
            if (const int e = endOpi(ctx, d)) return VmValue(e);
            // The name goes last: the XObject has been painted or skipped.
            if (!d->nameTaken && vmHas(ctx, 1)) vmPop(ctx, 1);
            if (d->ocBracket) {
                d->ocBracket = 0;
                return VmValue(pdfSendOptionalContentBracket(ctx, cs, VM_EMPTY, false, nullptr));
            }
            return 0;
        }
    }
}

int opDo(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    if (const int e = pdfTextGuard(ctx, cs, kDoInText)) return e;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue name = vmArg(ctx, 0);
    if (!vmIsName(name)) return E_typecheck;
    const VmValue r = pdfFindResource(ctx, cs->resources, PDFR_XOBJECT, vmLiteral(name));
    if (r == VM_EMPTY) return E_undefined;
    const VmValue s = pdfResolve(ctx, pdfStateFile(cs), r);
    if (vmIsCode(s)) return int(s);
    if (!pdfIsStream(s)) {
        if (vmIsHeap(s)) objRelease(ctx, s);
        return E_typecheck;
    }
    VmFrame* f = vmPushFrameNamed(ctx, doStep, doControl, 0, SN_at_PDFopexec, sizeof(DoData));
    if (vmFrameFailed(f)) {
        objRelease(ctx, s);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<DoData>(f);
    d->phase = 0;
    d->stream = s;
    d->work = VM_NULL;
    d->proc = VM_NULL;
    d->ocBracket = 0;
    d->chosen = 0;
    d->scanSwitched = 0;
    d->opiOpen = 0;
    d->nameTaken = 0;
    return VM_PUSHED;
}

// --- Inline images -----------------------------------------------------------------------------

struct InlineData {
    int32_t phase;
    VmValue source;  // counted filter over the content file, or VM_NULL
    VmValue proc;    // counted
};

int inlineControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<InlineData>(f);
    if (vmIsType(d->source, VT_FILE)) fileClose(f->ctx, vmFileOf(d->source), 0);
    drop(f->ctx, d->source);
    drop(f->ctx, d->proc);
    return 0;
}

// Skips the content file to the end of the image data: up to and past "EI"
// followed by a byte below 33. The end of the data ends the search quietly;
// a refill that fails is ioerror.
int skipToEI(VmContext* ctx, VmFile* f) {
    FileStream* s = f->stream;
    int a = -1, b = -1;
    for (int waits = 0;;) {
        while (s->avail > 0) {
            const int c = *s->cur++;
            s->avail--;
            if (a == 'E' && b == 'I' && c < 33) return 0;
            a = b;
            b = c;
        }
        const int r = (s->flags & FS_ERROR) ? -2 : fileFillBuffer(ctx, f);
        if (r == -1) return 0;
        // A source with nothing yet is asked again a few times, as reads are.
        if (r == 1 || (r == 0 && ++waits < 64)) continue;
        return E_ioerror;
    }
}

VmValue inlineStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<InlineData>(f);
    PdfContentState* cs = state(ctx);
    if (!cs) return VmValue(E_undefined);
    if (d->phase == 0) {
        d->phase = 1;
        if (d->proc != VM_NULL) return d->proc;  // the frame keeps it
    }
    if (vmIsType(d->source, VT_FILE) && d->source != cs->contentFile) fileClose(ctx, vmFileOf(d->source), 0);
    drop(ctx, d->source);
    cs->flags &= ~PCS_INLINE;
    if (const int e = skipToEI(ctx, vmFileOf(cs->contentFile))) return VmValue(e);
    const int ev = pdfContentEvent(ctx, cs, SN_EI, VM_EMPTY);
    return VmValue(ev == VM_NOTHANDLED ? 0 : ev);
}

int opBI(VmContext* ctx, VmOperator*) { return vmPush(ctx, VM_MARK); }

int opID(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    if (const int e = pdfTextGuard(ctx, cs, kImageInText)) return e;
    int64_t k = 0;
    const int64_t count = vmStackCount(ctx);
    while (k < count && vmArg(ctx, int(k)) != VM_MARK) ++k;
    if (k >= count) return E_unmatchedmark;
    if (k % 2) return E_rangecheck;
    static const char* const keys[][2] = {{"BPC", "BitsPerComponent"}, {"CS", "ColorSpace"}, {"D", "Decode"},
                                          {"DP", "DecodeParms"},        {"F", "Filter"},      {"H", "Height"},
                                          {"IM", "ImageMask"},          {"I", "Interpolate"}, {"W", "Width"},
                                          {"Intent", "Intent"}};
    VmDict* dict = vmNewDict(ctx, k / 2 + 4, vmAllocGlobal(ctx));
    if (!dict) return E_VMerror;
    const VmValue dv = vmVal(dict);
    // From the top of the stack down: a key given twice keeps its first value.
    for (int64_t i = 1; i < k; i += 2) {
        const VmValue key = vmArg(ctx, int(i)), value = vmArg(ctx, int(i - 1));
        if (!vmIsName(key)) continue;
        const char* full = nullptr;
        for (const auto& kv : keys)
            if (nameIs(key, kv[0]) || nameIs(key, kv[1])) full = kv[1];
        if (!full) continue;
        VmValue v = value;
        if (!std::strcmp(full, "Filter")) v = pdfFilterNameExpand(ctx, v);
        if (!std::strcmp(full, "ColorSpace")) v = pdfColourNameExpand(ctx, v);
        if (vmIsHeap(v)) objAddRef(v);
        if (const int e = dictPut(ctx, dict, nameFromCString(ctx, full), v)) {
            if (vmIsHeap(v)) objRelease(ctx, v);
            objRelease(ctx, dv);
            return e;
        }
    }
    vmPop(ctx, int(k + 1));
    cs->flags |= PCS_INLINE;
    const int ev = pdfContentEvent(ctx, cs, SN_ID, dv);
    if (ev && ev != VM_NOTHANDLED) {
        objRelease(ctx, dv);
        return ev;
    }
    VmValue source = cs->contentFile;
    objAddRef(source);
    int e = 0;
    VmValue proc = VM_NULL;
    if (ev != VM_NOTHANDLED) {
        const VmValue filter = dictGetSysName(ctx, dict, SN_Filter);
        if (!pdfAbsent(filter)) {
            const VmValue filtered =
                pdfApplyFilters(ctx, pdfStateFile(cs), source, filter, dictGetSysName(ctx, dict, SN_DecodeParms));
            objRelease(ctx, source);
            source = filtered;
            if (vmIsCode(filtered)) e = int(filtered);
        }
        if (!e) {
            const VmValue p = imageProcedure(ctx, cs, dv, source, &e);
            if (e == VM_NOTHANDLED) e = 0;
            else if (!e) proc = p;
        }
    }
    objRelease(ctx, dv);
    VmFrame* f = e ? nullptr : vmPushFrameNamed(ctx, inlineStep, inlineControl, 0, SN_at_PDFopexec, sizeof(InlineData));
    if (!e && vmFrameFailed(f)) e = vmFrameCode(f);
    if (e) {
        if (vmIsHeap(source) && !vmIsCode(source)) objRelease(ctx, source);
        if (vmIsHeap(proc)) objRelease(ctx, proc);
        return e;
    }
    auto* d = vmFrameDataAs<InlineData>(f);
    d->phase = 0;
    d->source = source;
    d->proc = proc;
    // A mask paints with the fill colour: it goes in first.
    const VmValue colour = pdfColourProcedure(ctx, cs, 0);
    if (vmIsCode(colour)) return int(colour);
    if (colour) {
        e = pdfRunObject(ctx, colour);
        objRelease(ctx, colour);
        if (e && e != VM_PUSHED) return e;
    }
    return VM_PUSHED;
}

int opEI(VmContext*, VmOperator*) {
    // The image step has read past EI already; one met here is a stray.
    return 0;
}

}  // namespace

int pdfImageIsNoneColour(VmContext* ctx, PdfContentState* cs, VmValue image, int* flag) {
    if (!vmIsType(image, VT_DICT)) return E_typecheck;
    const VmValue written = dictGetSysName(ctx, vmDictOf(image), SN_ColorSpace);
    if (written == VM_EMPTY) return 0;
    const VmValue converted = pdfConvertColourSpaceTagged(ctx, cs, written);
    if (vmIsCode(converted)) return int(converted);
    *flag = spacePaintsNothing(converted) ? 1 : 0;
    if (vmIsHeap(converted)) objRelease(ctx, converted);
    return 0;
}

VmValue pdfImageMatteMask(VmContext* ctx, PdfContentState* cs, VmValue softMask, VmValue image) {
    if (!vmIsType(softMask, VT_DICT) || !vmIsType(image, VT_DICT)) return VmValue(E_typecheck);
    PdfFile* pf = pdfStateFile(cs);
    // The image's space as the file has it, or what a JPX filter found, and
    // the count of the space the devices take.
    VmValue space = VM_EMPTY;
    const int counted = imageSpaceComponents(ctx, cs, image, &space);
    if (counted >= 0) return VmValue(counted);
    const int n = -counted;
    const VmValue matte = pdfResolve(ctx, pf, dictGetSysName(ctx, vmDictOf(softMask), SN_Matte));
    if (vmIsCode(matte)) return matte;
    float values[32];
    const bool ok = objArrayToFloats(matte, values, n);
    if (vmIsHeap(matte)) objRelease(ctx, matte);
    if (!ok) return VmValue(E_typecheck);
    VmString* samples = vmNewString(ctx, 2 * n, vmAllocGlobal(ctx));
    if (!samples) return VmValue(E_VMerror);
    for (int i = 0; i < n; ++i) {
        const float v = std::isfinite(values[i]) ? std::fmin(std::fmax(values[i], 0.0f), 1.0f) : 0.0f;
        const auto sample = uint16_t(std::lround(double(v) * 65535.0));
        samples->chars[2 * i] = uint8_t(sample >> 8);
        samples->chars[2 * i + 1] = uint8_t(sample);
    }
    VmDict* d = vmNewDict(ctx, 10, vmAllocGlobal(ctx));
    VmArray* decode = vmNewArray(ctx, 2 * n, vmAllocGlobal(ctx));
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    const VmValue matrix = pdfMatrixArray(ctx, identity);
    if (!d || !decode || vmIsCode(matrix)) {
        for (VmValue v : {d ? vmVal(d) : VmValue(0), decode ? vmVal(decode) : VmValue(0), vmVal(samples)})
            if (v) objRelease(ctx, v);
        if (!vmIsCode(matrix)) objRelease(ctx, matrix);
        return VmValue(E_VMerror);
    }
    for (int i = 0; i < n; ++i) {
        decode->elems[2 * i] = vmInt(0);
        decode->elems[2 * i + 1] = vmInt(1);
    }
    int e = 0;
    auto put = [&](const char* key, VmValue v) {
        if (e) {
            if (vmIsHeap(v)) objRelease(ctx, v);
        } else if ((e = dictPut(ctx, d, nameFromCString(ctx, key), v)) && vmIsHeap(v)) {
            objRelease(ctx, v);
        }
    };
    // A space the conversion tagged with a profile number: the converted space inside the tag.
    const VmValue converted = pdfConvertColourSpaceTagged(ctx, cs, space);
    if (vmIsType(converted, VT_ARRAY) && vmObj(converted)->length == 3 &&
        nameIs(objArrayGet(vmArr(converted), 0), "ICCBased") && vmIsInt(objArrayGet(vmArr(converted), 1)))
        space = objArrayGet(vmArr(converted), 2);
    if (vmIsHeap(space)) objAddRef(space);
    if (vmIsHeap(converted)) objRelease(ctx, converted);
    put("ColorSpace", space);
    put("DataSource", vmVal(samples));
    put("Width", vmInt(1));
    put("Height", vmInt(1));
    put("ImageType", vmInt(1));
    put("BitsPerComponent", vmInt(16));
    put("Decode", vmVal(decode));
    put("Matrix", matrix);
    if (e) {
        objRelease(ctx, vmVal(d));
        return VmValue(e);
    }
    return vmVal(d);
}

VmValue pdfPrepareShading(VmContext* ctx, PdfContentState* cs, VmValue shading, bool keepBackground) {
    return prepareShading(ctx, cs, shading, keepBackground);
}

void pdfImageInstall() { vmRegisterNamedOperator("@pdfimage", opPdfImage); }

const VmOperatorDef kPdfPaintOperators[] = {
    {opPaint, SN_S, 4},      {opPaint, SN_s, 12},     {opPaint, SN_f, 1},     {opPaint, SN_F, 1},
    {opPaint, SN_fstar, 2},  {opPaint, SN_Fstar, 2},  {opPaint, SN_B, 5},     {opPaint, SN_b, 13},
    {opPaint, SN_Bstar, 6},  {opPaint, SN_bstar, 14}, {opW, SN_W, 1},         {opW, SN_Wstar, 2},
    {opn, SN_n, 0},          {opsh, SN_sh, 0},        {opDo, SN_Do, 0},       {opBI, SN_BI, 0},
    {opID, SN_ID, 0},        {opEI, SN_EI, 0},        {nullptr, 0, 0},
};
