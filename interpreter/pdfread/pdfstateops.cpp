// The graphics-state and colour operators: q, Q, i, ri, gs; cs, CS, sc, scn,
// SC, SCN, g, G, rg, RG, k, K with the PDF colour spaces in interpreter form.
// The colour operators set up the content's fill and stroke colour records
// with the interpreter's setcolor machinery; painting installs a record into
// the graphics state and the device chain (a pattern's instance is made by
// makepattern then, under the matrix of the content that paints it).
#include <cmath>
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <string>

#include "colourops.h"
#include "devices.h"
#include "function.h"
#include "graphics.h"
#include "halftone.h"
#include "pagedevice.h"
#include "pdfcontent.h"
#include "pdfforms.h"

#include <vector>

// ICC profile numbers by stream (object number and generation).
struct PdfProfileNumbers {
    std::unordered_map<uint64_t, int32_t> numbers;
};

void pdfProfileNumbersFree(PdfFile* pf) {
    delete pf->profiles;
    pf->profiles = nullptr;
}

namespace {

constexpr int kMaxSavedBlocks = 4096;  // q nesting; deeper is limitcheck

void drop(VmContext* ctx, VmValue& v) {
    if (vmIsHeap(v)) objRelease(ctx, v);
    v = VM_NULL;
}

bool nameIs(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

// --- q, Q, i, ri ------------------------------------------------------------------------------

int opq(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    return pdfGsave(ctx, cs);
}

int opQ(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    return pdfGrestore(ctx, cs);
}

}  // namespace

namespace {

// The path Q keeps across the restore.
struct KeptPath {
    PathObj* path;  // retained
    float cp[2];
    float start[2];
    uint32_t curpoint;
};

// After grestore (e its result): the kept path replaces the restored one,
// inside a text object the text space comes back from the restored text
// matrix and the matrix of BT, and the devices hear the transparency state.
int afterRestore(VmContext* ctx, PdfContentState* cs, const KeptPath& kept, int e) {
    GsState* gs = gsCurrent(ctx);
    if (!e && gs->path != kept.path) {
        pathRelease(ctx, gs->path);
        gs->path = kept.path;
        gs->cp[0] = kept.cp[0];
        gs->cp[1] = kept.cp[1];
        gs->start[0] = kept.start[0];
        gs->start[1] = kept.start[1];
        gs->stateFlags = (gs->stateFlags & ~SF_CURPOINT) | kept.curpoint;
    } else {
        pathRelease(ctx, kept.path);
    }
    if (e) return e;
    if (cs->flags & PCS_TEXT) pdfSetRenderMatrix(ctx, cs);
    return pdfSendTransparency(ctx, cs, 0);
}

struct RestoreData {
    PdfContentState* cs;  // the content state under this frame
    KeptPath kept;
    int32_t told;   // the devices' answer to the black-point notice
    int32_t phase;  // 0 the restore, 1 what follows it, 2 done
};

VmValue restoreStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<RestoreData>(f);
    if (d->phase == 0) {
        d->phase = 1;
        const int e = gsRestore(ctx);
        if (e == VM_PUSHED) return VmValue(VM_PUSHED);
        if (e) {
            d->phase = 2;
            pathRelease(ctx, d->kept.path);
            return VmValue(e);
        }
    }
    if (d->phase == 1) {
        d->phase = 2;
        const int e = afterRestore(ctx, d->cs, d->kept, 0);
        return VmValue(e ? e : d->told);
    }
    return 0;
}

int restoreControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<RestoreData>(f);
    // Unwound before the step finished: the kept path goes.
    if (d->phase < 2) pathRelease(f->ctx, d->kept.path);
    d->phase = 2;
    return 0;
}

}  // namespace

int pdfGsave(VmContext* ctx, PdfContentState* cs) {
    if (cs->savedCount >= kMaxSavedBlocks) return E_limitcheck;
    auto* b = static_cast<PdfGsBlock*>(memAlloc(ctx, sizeof(PdfGsBlock)));
    if (!b) return E_VMerror;
    pdfGsBlockCopy(ctx, b, &cs->gs);
    b->next = cs->saved;
    cs->saved = b;
    ++cs->savedCount;
    if (!(cs->flags & PCS_TEXT)) return gsSave(ctx);
    pdfMessage(ctx, "%%[ Warning: Job contains a gsave inside a text object. Continuing. ]%%\n");
    // Inside a text object the current matrix is the text space's: the saved state takes the
    // matrix in force at BT, so that a Q after ET restores that one.
    GsState* gs = gsCurrent(ctx);
    float textSpace[6];
    for (int i = 0; i < 6; ++i) textSpace[i] = gs->um[i];
    gsSetUserMatrix(ctx, gs, cs->btMatrix);
    const int e = gsSave(ctx);
    gsSetUserMatrix(ctx, gsCurrent(ctx), textSpace);
    return e;
}

int pdfGrestore(VmContext* ctx, PdfContentState* cs) {
    PdfGsBlock* b = cs->saved;
    if (!b) return 0;
    cs->saved = b->next;
    --cs->savedCount;
    // The devices hold the black-point setting apart from the graphics state: told again when it
    // changes (a refusal is the operator's error once the state is restored).
    int told = 0;
    if (b->blackPoint != cs->gs.blackPoint) {
        VmValue setting = b->blackPoint;
        told = pdfControl(ctx, 0x10604, &setting, sizeof setting);
        if (told == VM_NOTHANDLED) told = 0;
    }
    pdfGsBlockRelease(ctx, &cs->gs);
    cs->gs = *b;
    cs->gs.next = nullptr;
    memFree(ctx, b);
    // The graphics state's colour is the one of the restored state now.
    cs->installedSerial = 0;
    if (cs->flags & PCS_TEXT)
        pdfMessage(ctx, "%%[ Warning: Job contains a grestore inside a text object. Continuing. ]%%\n");
    // The path survives Q.
    GsState* gs = gsCurrent(ctx);
    KeptPath kept{gs->path, {gs->cp[0], gs->cp[1]}, {gs->start[0], gs->start[1]}, gs->stateFlags & SF_CURPOINT};
    pathRetain(kept.path);
    // A restore that switches the page device finishes in steps of its own:
    // the path and the text space wait for it in a step of their own.
    if (gsRestoreSwitchesDevice(ctx)) {
        VmFrame* f = vmPushFrameNamed(ctx, restoreStep, restoreControl, 0, SN_at_PDFopexec, sizeof(RestoreData));
        if (!f) {
            pathRelease(ctx, kept.path);
            return E_VMerror;
        }
        auto* d = vmFrameDataAs<RestoreData>(f);
        d->cs = cs;
        d->kept = kept;
        d->told = told;
        d->phase = 0;
        return VM_PUSHED;
    }
    const int e = gsRestore(ctx);
    const int after = afterRestore(ctx, cs, kept, e);
    return after ? after : told;
}

namespace {

int opi(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    float f;
    if (!pdfNumValue(vmArg(ctx, 0), &f)) return E_typecheck;
    if (f == 0) f = 0.4f;
    if (f < 0.01f) f = 0.01f;
    if (f > 1) f = 1;
    gsCurrent(ctx)->sp.flatness = f;
    vmPop(ctx, 1);
    return 0;
}

int opri(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue n = vmArg(ctx, 0);
    if (!vmIsName(n)) return E_typecheck;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    drop(ctx, cs->gs.intent);
    cs->gs.intent = vmLiteral(n);
    GsState* gs = gsCurrent(ctx);
    gs->intent = vmLiteral(n);
    vmPop(ctx, 1);
    return 0;
}

// --- gs --------------------------------------------------------------------------------------

// The procedure of a function of the file (the transfer, black generation
// and undercolour removal of gs, a halftone's spot and transfer functions):
// {function execfunction}, a new reference.
VmValue functionProcedure(VmContext* ctx, PdfFile* pf, VmValue value) { return pdfMakeFunctionProc(ctx, pf, value); }

// The page's value of a graphics-state entry (the nearest state that has them).
VmValue pageDefault(PdfContentState* cs, int i) {
    for (; cs; cs = cs->link)
        if (cs->haveDefaults) return cs->pageDefaults[i];
    return VM_NULL;
}

// A halftone of the file prepared for sethalftone into *out (a new dictionary): every entry
// resolved, /UniqueID the object number (none for a direct one), the spot function, the
// thresholds and the transfer function in the interpreter's forms. 10: the halftone is ignored.
int prepareHalftone(VmContext* ctx, PdfFile* pf, VmValue value, int32_t objectNumber, int depth, VmValue* out) {
    *out = VM_NULL;
    if (depth > 8) return E_limitcheck;  // type 5 halftones inside type 5 ones, without end
    const bool stream = pdfIsStream(value);
    const VmValue source = stream ? pdfStreamOf(value)->dict : value;
    if (!vmIsType(source, VT_DICT)) return E_typecheck;
    const VmDictStorage* st = vmDictOf(source)->storage;
    VmDict* d = vmNewDict(ctx, int64_t(st->count) + 2, vmAllocGlobal(ctx));
    if (!d) return E_VMerror;
    struct Hold {
        VmContext* ctx;
        VmDict* d;
        ~Hold() {
            if (d) objRelease(ctx, vmVal(d));
        }
    } hold{ctx, d};
    auto key = [&](const char* k) { return nameFromCString(ctx, k); };
    auto put = [&](const char* k, VmValue v) { return dictPut(ctx, d, key(k), v); };  // consumes v
    int64_t type = -1;
    {
        const VmValue t = pdfResolve(ctx, pf, dictGet(ctx, vmDictOf(source), key("HalftoneType")));
        if (vmIsCode(t)) return int(t);
        if (!vmIsInt(t)) {
            if (vmIsHeap(t)) objRelease(ctx, t);
            return E_typecheck;
        }
        type = vmIntOf(t);
    }
    if (type != 1 && type != 5 && type != 6 && type != 10 && type != 16) return E_rangecheck;
    if ((type == 6 || type == 10 || type == 16) && !stream) return E_typecheck;
    // The entries, resolved (a type 5's components prepared with their own object numbers).
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (k == VM_EMPTY || k == VM_NULL || !vmIsName(k)) continue;
        const VmValue raw = st->values[i];
        const VmValue v = pdfResolve(ctx, pf, raw);
        if (vmIsCode(v)) return int(v);
        VmValue kept = v;
        if (type == 5 && !nameIs(k, "Type") && (vmIsType(v, VT_DICT) || pdfIsStream(v))) {
            const int32_t number = pdfIsRef(raw) ? pdfRefOf(raw)->objNum : -1;
            VmValue component;
            const int e = prepareHalftone(ctx, pf, v, number, depth + 1, &component);
            if (vmIsHeap(v)) objRelease(ctx, v);
            if (e) return e;
            kept = component;
        }
        if (const int e = dictPut(ctx, d, k, kept)) {
            if (vmIsHeap(kept)) objRelease(ctx, kept);
            return e;
        }
        st = vmDictOf(source)->storage;
    }
    if (type == 5) dictUndef(ctx, d, key("Type"));
    if (objectNumber >= 0) {
        if (const int e = put("UniqueID", vmInt(objectNumber))) return e;
    } else {
        dictUndef(ctx, d, key("UniqueID"));
    }
    if (type == 1) {
        const VmValue f = dictGet(ctx, d, key("Frequency"));
        float frequency;
        if (f != VM_EMPTY) {
            if (!pdfNumValue(f, &frequency)) return E_typecheck;
            if (!(frequency > 0)) return 10;
        }
        const VmValue spot = dictGet(ctx, d, key("SpotFunction"));
        if (vmIsName(spot)) {
            // The file's spot-function procset names the standard ones; without one the halftone is left alone.
            if (!vmIsType(pf->spotProcset, VT_DICT)) return 10;
            const VmValue proc = dictGet(ctx, vmDictOf(pf->spotProcset), vmLiteral(spot));
            if (proc == VM_EMPTY) return E_undefined;
            objAddRef(proc);
            if (const int e = put("SpotFunction", proc)) {
                objRelease(ctx, proc);
                return e;
            }
        } else if (pdfIsStream(spot) || vmIsType(spot, VT_DICT)) {
            const VmValue proc = functionProcedure(ctx, pf, spot);
            if (vmIsCode(proc)) return int(proc);
            if (const int e = put("SpotFunction", proc)) {
                objRelease(ctx, proc);
                return e;
            }
        } else if (!vmIsType(spot, VT_ARRAY)) {
            return E_typecheck;
        }
    } else if (type != 5) {
        // The thresholds: the stream's data decoded, read as a file.
        const VmValue data = pdfReadStreamString(ctx, pf, value, 0, vmAllocGlobal(ctx));
        if (vmIsCode(data)) return int(data);
        const VmValue file = fileOpenString(ctx, vmStr(data), 0);
        objRelease(ctx, data);
        if (vmIsCode(file)) return int(file);
        if (const int e = put("Thresholds", file)) {
            objRelease(ctx, file);
            return e;
        }
    }
    const VmValue tf = dictGet(ctx, d, key("TransferFunction"));
    if (tf != VM_EMPTY) {
        VmValue proc;
        if (nameIs(tf, "Identity")) {
            VmArray* empty = vmNewArray(ctx, 0, vmAllocGlobal(ctx));
            proc = empty ? objSetAttributes(ctx, vmVal(empty), A_EXEC, 0) : VmValue(E_VMerror);
        } else if (pdfIsStream(tf) || vmIsType(tf, VT_DICT)) {
            proc = functionProcedure(ctx, pf, tf);
        } else if (vmIsType(tf, VT_ARRAY)) {
            proc = VM_EMPTY;
        } else {
            return E_typecheck;
        }
        if (vmIsCode(proc)) return int(proc);
        if (proc != VM_EMPTY)
            if (const int e = put("TransferFunction", proc)) {
                objRelease(ctx, proc);
                return e;
            }
    }
    *out = vmVal(d);
    hold.d = nullptr;
    return 0;
}

// Whether the graphics state's halftone came from the file's object: a type 5 halftone by the
// /UniqueID of its dictionary, the others by the identifier the halftone keeps (minus the number).
bool halftoneFromObject(VmContext* ctx, const GsState* gs, int32_t number) {
    if (number < 0 || !vmIsType(gs->halftone, VT_HALFTONE)) return false;
    const auto* r = reinterpret_cast<const HtRecord*>(vmObj(gs->halftone));
    if (r->type == 5) {
        const VmValue id = vmIsType(gs->htDict, VT_DICT) ? dictGet(ctx, vmDictOf(gs->htDict), nameFromCString(ctx, "UniqueID"))
                                                         : VM_EMPTY;
        return vmIsInt(id) && vmIntOf(id) == number;
    }
    return r->count > 0 && r->comps[0].screenId == -number;
}

// LockScreens on without LockScreensDetails: the halftone may not change.
bool screensLocked(VmContext* ctx) {
    return upBool(ctx, upBoolIndex("LockScreens")) && !vmIsType(upObj(ctx, UPO_LockScreensDetails), VT_DICT);
}

// font size object @pdfgsfont: gs's /Font entry, the font (of that object
// number) loaded and selected at the size.
const char* const kGsFont = "@pdfgsfont";

int opGsFont(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 3)) return E_stackunderflow;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    const VmValue font = vmArg(ctx, 2);
    float size;
    if (!vmIsType(font, VT_DICT) || !pdfNumValue(vmArg(ctx, 1), &size) || !vmIsInt(vmArg(ctx, 0)))
        return E_typecheck;
    cs->fontObject = vmIntOf(vmArg(ctx, 0));
    vmPop(ctx, 1);
    // No resource name stands for it.
    drop(ctx, cs->gs.fontName);
    objAddRef(font);
    drop(ctx, cs->gs.font);
    cs->gs.font = font;
    cs->gs.fontSize = size;
    if (!pdfTextSeam.selectFont) {
        vmPop(ctx, 2);
        return 0;
    }
    // The loaders take the two operands off the stack on the roads that run frames, as Tf's.
    const int r = pdfTextSeam.selectFont(ctx, cs, font, size);
    if (r == 0) vmPop(ctx, 2);
    return r;
}

// The ExtGState entries applied through the interpreter's own operators run
// as one procedure; the rest are set here.
struct GsText {
    VmContext* ctx;
    std::string text;
    std::vector<VmValue> items;  // counted: procedures with the operators that take them
    ~GsText() {
        for (VmValue v : items)
            if (vmIsHeap(v)) objRelease(ctx, v);
    }
    // Flushes the text so far as an executable string item.
    void flush() {
        if (text.empty()) return;
        const VmValue s = pdfProcText(ctx, text.c_str());
        if (!vmIsCode(s)) items.push_back(s);
        text.clear();
    }
    void item(VmValue v) {
        flush();
        items.push_back(v);
    }
    void op(const char* name) { item(pdfExecNamed(ctx, name)); }
    void add(const char* t) { text += t, text += ' '; }
    void number(float v) {
        char b[40];
        std::snprintf(b, sizeof b, "%.9g ", std::isfinite(v) ? double(v) : 0.0);
        text += b;
    }
};

// The soft mask of gs: its group runs at once, as a content stream of its
// own, after the other entries of the dictionary.
int softMaskGroup(VmContext* ctx, PdfContentState* cs, VmValue mask, GsText& ps) {
    PdfFile* pf = pdfStateFile(cs);
    if (!vmIsType(mask, VT_DICT)) return E_typecheck;
    const VmValue raw = dictGet(ctx, vmDictOf(mask), nameFromCString(ctx, "G"));
    if (raw == VM_EMPTY) return E_typecheck;
    const VmValue g = pdfResolve(ctx, pf, raw);
    if (vmIsCode(g)) return int(g);
    if ((g == VM_EMPTY || vmLiteral(g) == VM_NULL) && pdfIsRef(raw)) {
        cs->gs.softMask = 0;
        cs->gs.softMaskNumber = 0;
        return 0;
    }
    if (!pdfIsStream(g)) {
        if (vmIsHeap(g)) objRelease(ctx, g);
        return E_typecheck;
    }
    const VmValue res = pdfDictGetResolved(ctx, pf, vmDictOf(pdfStreamOf(g)->dict), SN_Resources);
    if (vmIsCode(res)) {
        objRelease(ctx, g);
        return int(res);
    }
    const VmValue proc = pdfMakeExecProc(ctx, pf, g, vmIsType(res, VT_DICT) ? res : VM_NULL, mask, 0);
    objRelease(ctx, g);
    if (vmIsHeap(res)) objRelease(ctx, res);
    if (vmIsCode(proc)) return int(proc);
    ps.item(proc);
    ps.op("exec");
    // Its PDFexec takes the group's Matrix and BBox.
    cs->flags |= PCS_TAKEMATRIX;
    return 0;
}

// The gs frame: the dictionary's entries applied in its slot order from the cursor. An entry
// that hands work to the interpreter returns it at once; the step goes on with the next entry
// when it is called again, so that an error leaves the entries before it applied.
struct GsStepData {
    VmValue dict;      // the ExtGState dictionary being applied (counted)
    VmValue softMask;  // the soft-mask value met (counted) or VM_NULL
    VmValue work;      // the procedure of the entry being applied (counted) or VM_NULL
    uint32_t cursor;   // the next slot
    int32_t phase;     // 0 entries, 1 transparency, 2 soft mask, 3 done
};

int gsControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<GsStepData>(f);
    if (code == 2)
        return vmPredatesSave(f->ctx, d->dict) && vmPredatesSave(f->ctx, d->softMask) && vmPredatesSave(f->ctx, d->work);
    drop(f->ctx, d->dict);
    drop(f->ctx, d->softMask);
    drop(f->ctx, d->work);
    return 0;
}

// One entry of the dictionary (slot i): applied, or its interpreter work added to ps.
int gsEntry(VmContext* ctx, PdfContentState* cs, GsStepData* step, uint32_t i, GsText& ps) {
    PdfFile* pf = pdfStateFile(cs);
    VmDict* dict = vmDictOf(step->dict);
    const VmDictStorage* st = dict->storage;
    if (i >= st->capacity) return 0;
    const VmValue key = st->keys[i];
    if (key == VM_EMPTY || key == VM_NULL || !vmIsName(key)) return 0;
    const VmValue raw = st->values[i];
    GsState* gs = gsCurrent(ctx);
    const bool uncoloured = (gs->devFlags & DEV_UNCOLOURED) != 0;
    const bool haveFillOp = dictGet(ctx, dict, nameFromCString(ctx, "op")) != VM_EMPTY;
    VmValue& softMask = step->softMask;
    const VmValue v = pdfResolve(ctx, pf, raw);
    if (vmIsCode(v)) return int(v);
    int e = 0;
    const char* k = nameText(key);
    const size_t kn = nameLength(key);
    auto is = [&](const char* t) { return std::strlen(t) == kn && std::memcmp(t, k, kn) == 0; };
    // A chain that records shapes only leaves the colour functions and
    // the halftone alone (their operators refuse to run there).
    if (uncoloured && (is("BG") || is("BG2") || is("UCR") || is("UCR2") || is("TR") || is("TR2") || is("HT"))) {
        if (vmIsHeap(v)) objRelease(ctx, v);
        return 0;
    }
    {
        float x;
        if (is("LW")) {
            if (!pdfNumValue(v, &x)) e = E_typecheck;
            else ps.number(x), ps.add("setlinewidth");
        } else if (is("LC") || is("LJ")) {
            if (!vmIsInt(v)) e = E_typecheck;
            else if (vmIntOf(v) < 0 || vmIntOf(v) > 2) e = E_rangecheck;
            else ps.number(float(vmIntOf(v))), ps.add(is("LC") ? "setlinecap" : "setlinejoin");
        } else if (is("ML")) {
            if (!pdfNumValue(v, &x)) e = E_typecheck;
            else ps.number(x), ps.add("setmiterlimit");
        } else if (is("D")) {
            if (!vmIsType(v, VT_ARRAY)) e = E_typecheck;
            else if (vmObj(v)->length != 2) e = E_rangecheck;
            else {
                const VmValue arr = pdfDeepResolve(ctx, pf, objArrayGet(vmArr(v), 0));
                float phase;
                if (vmIsCode(arr)) e = int(arr);
                else if (!vmIsType(arr, VT_ARRAY) || !pdfNumValue(objArrayGet(vmArr(v), 1), &phase)) e = E_typecheck;
                else e = gsSetDash(ctx, arr, phase, true);
                if (vmIsHeap(arr) && !vmIsCode(arr)) objRelease(ctx, arr);
            }
        } else if (is("RI")) {
            if (!vmIsName(v)) e = E_typecheck;
            else {
                drop(ctx, cs->gs.intent);
                cs->gs.intent = vmLiteral(v);
                gs->intent = vmLiteral(v);
            }
        } else if (is("OP") || is("op")) {
            if (!vmIsBool(v)) e = E_typecheck;
            else {
                const uint8_t on = vmLiteral(v) == VM_TRUE;
                if (is("op")) cs->gs.fillOverprint = on;
                else {
                    cs->gs.strokeOverprint = on;
                    if (!haveFillOp) cs->gs.fillOverprint = on;
                }
                cs->installedSerial = 0;
            }
        } else if (is("OPM")) {
            if (!pdfNumValue(v, &x)) e = E_typecheck;
            else if (x != 0 && x != 1) e = E_rangecheck;
            else cs->gs.overprintMode = x == 1, cs->installedSerial = 0;
        } else if (is("FL")) {
            if (!pdfNumValue(v, &x)) e = E_typecheck;
            else if (x < 1) gs->sp.flatness = x;
        } else if (is("SM")) {
            if (!pdfNumValue(v, &x)) e = E_typecheck;
            else gs->sp.smoothness = x;
        } else if (is("SA")) {
            if (!vmIsBool(v)) e = E_typecheck;
            else ps.add(vmLiteral(v) == VM_TRUE ? "true setstrokeadjust" : "false setstrokeadjust");
        } else if (is("CA") || is("ca")) {
            if (!pdfNumValue(v, &x)) e = E_typecheck;
            else (is("CA") ? cs->gs.strokeAlpha : cs->gs.fillAlpha) = x;
        } else if (is("AIS") || is("TK")) {
            if (!vmIsBool(v)) e = E_typecheck;
            else (is("AIS") ? cs->gs.alphaIsShape : cs->gs.textKnockout) = vmLiteral(v) == VM_TRUE;
        } else if (is("BM")) {
            e = pdfSetBlendMode(ctx, cs, v);
        } else if (is("SMask")) {
            // Soft masks belong to the transparency devices; without them the key is ignored.
            if (!pdfTransparencyOn(cs)) {
            } else if (nameIs(v, "None") || vmLiteral(v) == VM_NULL) {
                cs->gs.softMask = 0;
                cs->gs.softMaskNumber = 0;
                drop(ctx, softMask);
            } else {
                drop(ctx, softMask);
                if (vmIsHeap(v)) objAddRef(v);
                softMask = v;
            }
        } else if (is("BG") || is("BG2") || is("UCR") || is("UCR2")) {
            const bool bg = k[0] == 'B';
            const char* op = bg ? "setblackgeneration" : "setundercolorremoval";
            if (nameIs(v, "Default")) {
                const VmValue def = pageDefault(cs, bg ? 4 : 5);
                if (vmIsType(def, VT_ARRAY) || vmIsType(def, VT_OPERATOR)) {
                    objAddRef(def);
                    ps.item(def);
                    ps.op(op);
                }
            } else if (nameIs(v, "Identity")) {
                ps.text += std::string("{} ") + op + " ";
            } else if (vmIsType(v, VT_DICT) || pdfIsStream(v)) {
                const VmValue proc = functionProcedure(ctx, pf, raw);
                if (vmIsCode(proc)) e = int(proc);
                else ps.item(proc), ps.op(op);
            } else {
                e = E_typecheck;
            }
        } else if (is("TR") || is("TR2")) {
            if (nameIs(v, "Identity")) {
                ps.add("{} settransfer");
            } else if (nameIs(v, "Default")) {
                for (int t = 0; t < 4; ++t) {
                    const VmValue def = pageDefault(cs, t);
                    if (vmIsHeap(def)) objAddRef(def);
                    ps.item(vmIsHeap(def) ? def : VM_NULL);
                }
                if (vmIsHeap(pageDefault(cs, 0))) ps.op("setcolortransfer");
                else ps.items.resize(ps.items.size() - 4), ps.add("{} settransfer");
            } else if (vmIsType(v, VT_ARRAY)) {
                if (vmObj(v)->length != 4) e = E_rangecheck;
                for (int32_t t = 0; !e && t < 4; ++t) {
                    const VmValue one = objArrayGet(vmArr(v), t);
                    const VmValue r1 = pdfResolve(ctx, pf, one);
                    VmValue proc;
                    if (nameIs(r1, "Identity")) {
                        VmArray* empty = vmNewArray(ctx, 0, vmAllocGlobal(ctx));
                        proc = empty ? objSetAttributes(ctx, vmVal(empty), A_EXEC, 0) : VmValue(E_VMerror);
                    } else {
                        proc = functionProcedure(ctx, pf, one);
                    }
                    if (vmIsHeap(r1)) objRelease(ctx, r1);
                    if (vmIsCode(proc)) e = int(proc);
                    else ps.item(proc);
                }
                if (!e) ps.op("setcolortransfer");
            } else if (vmIsType(v, VT_DICT) || pdfIsStream(v)) {
                const VmValue proc = functionProcedure(ctx, pf, raw);
                if (vmIsCode(proc)) e = int(proc);
                else ps.item(proc), ps.op("settransfer");
            } else {
                e = E_typecheck;
            }
            cs->installedSerial = 0;
        } else if (is("HT")) {
            if (nameIs(v, "Default") && screensLocked(ctx)) {
                // Locked screens without details: the halftone stays.
            } else if (nameIs(v, "Default")) {
                // The halftone the page started with.
                const VmValue dict = pageDefault(cs, 6), ht = pageDefault(cs, 7);
                if (vmIsHeap(dict)) objAddRef(dict);
                if (vmIsHeap(ht)) objAddRef(ht);
                if (vmIsHeap(gs->htDict)) objRelease(ctx, gs->htDict);
                if (vmIsHeap(gs->halftone)) objRelease(ctx, gs->halftone);
                gs->htDict = dict;
                gs->halftone = ht;
                const int r = devSetHalftone(ctx, 1);
                if (r && r != VM_NOTHANDLED) e = r;
            } else if (!vmIsType(v, VT_DICT) && !pdfIsStream(v)) {
                e = E_typecheck;
            } else {
                const int32_t number = pdfIsRef(raw) ? pdfRefOf(raw)->objNum : -1;
                if (halftoneFromObject(ctx, gs, number)) {
                    // The halftone in force came from this object: installed again, not rebuilt.
                    if (!screensLocked(ctx)) {
                        const int r = devSetHalftone(ctx, 1);
                        if (r && r != VM_NOTHANDLED) e = r;
                    }
                } else {
                    VmValue prepared;
                    const int r = pdfPrepareHalftone(ctx, cs, v, number, &prepared);
                    if (r && r != 10) e = r;
                    else if (r == 0) ps.item(prepared), ps.op("sethalftone");
                }
            }
        } else if (is("Font")) {
            // Loaded and selected in its turn, as Tf would (the loading may run frames).
            if (!vmIsType(v, VT_ARRAY) || vmObj(v)->length < 1 || !pdfIsRef(objArrayGet(vmArr(v), 0))) {
                e = E_typecheck;
            } else {
                const VmValue font = pdfResolve(ctx, pf, objArrayGet(vmArr(v), 0));
                const VmValue size = vmObj(v)->length > 1 ? pdfResolve(ctx, pf, objArrayGet(vmArr(v), 1)) : VM_NULL;
                if (vmIsCode(font) || vmIsCode(size)) {
                    e = vmIsCode(font) ? int(font) : int(size);
                    if (!vmIsCode(font) && vmIsHeap(font)) objRelease(ctx, font);
                    if (!vmIsCode(size) && vmIsHeap(size)) objRelease(ctx, size);
                } else {
                    ps.item(font);
                    ps.item(size);
                    ps.item(vmInt(int32_t(pdfRefOf(objArrayGet(vmArr(v), 0))->objNum)));
                    ps.op(kGsFont);
                }
            }
        } else if (is("UseBlackPtComp")) {
            if (!vmIsName(v)) {
                e = E_typecheck;
            } else {
                drop(ctx, cs->gs.blackPoint);
                cs->gs.blackPoint = vmLiteral(v);
                if (vmIsHeap(cs->gs.blackPoint)) objAddRef(cs->gs.blackPoint);
                VmValue setting = cs->gs.blackPoint;
                const int r = pdfControl(ctx, 0x10604, &setting, sizeof setting);
                if (r && r != VM_NOTHANDLED) e = r;
            }
        }
    }
    if (vmIsHeap(v)) objRelease(ctx, v);
    return e;
}

VmValue gsStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<GsStepData>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    drop(ctx, d->work);
    GsText ps{ctx, {}, {}};
    // The procedure of what ps gathered, handed to the loop (the frame keeps a reference).
    auto hand = [&]() -> VmValue {
        ps.flush();
        VmArray* a = vmNewArray(ctx, int64_t(ps.items.size()), vmAllocGlobal(ctx));
        if (!a) return VmValue(E_VMerror);
        for (size_t i = 0; i < ps.items.size(); ++i) a->elems[i] = ps.items[i];
        ps.items.clear();
        d->work = objSetAttributes(ctx, vmVal(a), A_EXEC, 0);
        return d->work;
    };
    if (d->phase == 0) {
        while (d->cursor < vmDictOf(d->dict)->storage->capacity) {
            // The cursor moves before the entry is handled.
            const uint32_t i = d->cursor++;
            if (const int e = gsEntry(ctx, cs, d, i, ps)) return VmValue(e);
            if (!ps.text.empty() || !ps.items.empty()) return hand();
        }
        d->phase = 1;
        // The dictionary is forgotten.
        drop(ctx, d->dict);
    }
    if (d->phase == 1) {
        d->phase = 2;
        if (const int e = pdfSendTransparency(ctx, cs, 0)) return VmValue(e);
    }
    if (d->phase == 2) {
        d->phase = 3;
        if (d->softMask != VM_NULL) {
            const int e = softMaskGroup(ctx, cs, d->softMask, ps);
            drop(ctx, d->softMask);
            if (e) return VmValue(e);
            if (!ps.text.empty() || !ps.items.empty()) return hand();
        }
    }
    return 0;
}

int opgs(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue name = vmArg(ctx, 0);
    if (!vmIsName(name)) return E_typecheck;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    PdfFile* pf = pdfStateFile(cs);
    const VmValue entry = pdfFindResource(ctx, cs->resources, PDFR_EXTGSTATE, name);
    if (entry == VM_EMPTY) return E_undefined;
    const VmValue d = pdfResolve(ctx, pf, entry);
    if (vmIsCode(d)) return int(d);
    if (vmLiteral(d) == VM_NULL) {
        vmPop(ctx, 1);
        return 0;
    }
    if (!vmIsType(d, VT_DICT)) {
        if (vmIsHeap(d)) objRelease(ctx, d);
        return E_typecheck;
    }
    if (cs->requests[1] & 4) {
        struct {
            VmValue name, dict;
        } notice{vmLiteral(name), d};
        const int e = pdfControl(ctx, 0x10904, &notice, sizeof notice);
        if (e && e != VM_NOTHANDLED) {
            objRelease(ctx, d);
            return e;
        }
    }
    VmFrame* f = vmPushFrameNamed(ctx, gsStep, gsControl, 0, SN_at_PDFopexec, sizeof(GsStepData));
    if (vmFrameFailed(f)) {
        objRelease(ctx, d);
        return vmFrameCode(f);
    }
    auto* step = vmFrameDataAs<GsStepData>(f);
    step->dict = d;
    step->softMask = step->work = VM_NULL;
    step->cursor = 0;
    step->phase = 0;
    vmPop(ctx, 1);
    return VM_PUSHED;
}

}  // namespace

int pdfPrepareHalftone(VmContext* ctx, PdfContentState* cs, VmValue halftone, int32_t objectNumber, VmValue* out) {
    *out = VM_NULL;
    if (!cs || !cs->file) return E_undefined;
    return prepareHalftone(ctx, pdfStateFile(cs), halftone, objectNumber, 0, out);
}

namespace {

// --- Colour spaces ------------------------------------------------------------------------------

VmValue convertSpace(VmContext* ctx, PdfContentState* cs, VmValue space, int depth);

// Components of a space in interpreter form (-1 for none known).
int componentCount(VmContext* ctx, VmValue space) {
    if (vmIsName(space)) {
        const int n = nameSystemIndex(ctx, vmLiteral(space));
        if (n == SN_DeviceGray) return 1;
        if (n == SN_DeviceRGB) return 3;
        if (n == SN_DeviceCMYK) return 4;
        if (n == SN_Pattern) return 0;
        return -1;
    }
    if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length < 1) return -1;
    VmArray* a = vmArr(space);
    const VmValue fam = objArrayGet(a, 0);
    const int n = vmIsName(fam) ? nameSystemIndex(ctx, vmLiteral(fam)) : -1;
    if (n == SN_Indexed || n == SN_Separation || n == SN_CIEBasedA || n == SN_CalGray) return 1;
    if (n == SN_CIEBasedABC || n == SN_CIEBasedDEF || n == SN_CalRGB || n == SN_Lab) return 3;
    if (n == SN_CIEBasedDEFG) return 4;
    if (n == SN_DeviceN && a->h.length > 1 && vmIsType(objArrayGet(a, 1), VT_ARRAY)) return vmObj(objArrayGet(a, 1))->length;
    if (n == SN_Pattern) return a->h.length > 1 ? componentCount(ctx, objArrayGet(a, 1)) : 0;
    if (nameIs(fam, "ICCBased") && a->h.length > 2) return componentCount(ctx, objArrayGet(a, 2));
    if (a->h.length == 1) return componentCount(ctx, fam);
    return -1;
}

// A new array of n elements copied from a (references taken).
VmArray* copyArray(VmContext* ctx, VmArray* a) {
    VmArray* b = vmNewArray(ctx, a->h.length, vmAllocGlobal(ctx));
    if (!b) return nullptr;
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue v = objArrayGet(a, i);
        if (vmIsHeap(v)) objAddRef(v);
        b->elems[i] = v;
    }
    return b;
}

void setElement(VmContext* ctx, VmArray* a, int i, VmValue v) {
    VmValue& slot = a->elems[i];
    if (vmIsHeap(slot)) objRelease(ctx, slot);
    slot = v;
}

// A function (dictionary or stream) as the interpreter takes it: a stream
// becomes its dictionary with its decoded data as /DataSource.
// A stitching function's /Functions are converted one by one: the deep copy
// would turn a sampled function stream among them into a bare dictionary.
// The stitching functions being converted, outermost first: one that leads
// back to itself is a rangecheck, however the walk reaches it.
struct FunctionChain {
    const FunctionChain* outer;
    int64_t object;  // the object number it came by, -1 for a direct one
    int depth;
};

VmValue convertFunctionIn(VmContext* ctx, PdfFile* pf, VmValue v, const FunctionChain* chain) {
    const int depth = chain ? chain->depth + 1 : 0;
    if (depth > 32) return VmValue(E_limitcheck);
    const int64_t object = pdfIsRef(v) ? int64_t(pdfRefOf(v)->objNum) : -1;
    for (const FunctionChain* c = chain; c && object >= 0; c = c->outer)
        if (c->object == object) return VmValue(E_rangecheck);
    const VmValue r = pdfResolve(ctx, pf, v);
    if (vmIsCode(r) || vmIsType(r, VT_ARRAY)) return r;
    if (vmIsType(r, VT_DICT)) {
        const FunctionChain here{chain, object, depth};
        int64_t type = -1;
        const VmValue ft = pdfDictGetResolved(ctx, pf, vmDictOf(r), SN_FunctionType);
        pdfIntValue(ft, &type);
        if (vmIsHeap(ft)) objRelease(ctx, ft);
        const VmValue parts = dictGet(ctx, vmDictOf(r), nameFromCString(ctx, "Functions"));
        VmValue list = parts == VM_EMPTY ? VM_EMPTY : pdfResolve(ctx, pf, parts);
        int e = vmIsCode(list) ? int(list) : 0;
        if (!e && type == 3) {
            // A stitching function's parts and bounds are arrays.
            const VmValue bounds = pdfDictGetResolved(ctx, pf, vmDictOf(r), SN_Bounds);
            if (vmIsCode(bounds)) e = int(bounds);
            else if (!vmIsType(list, VT_ARRAY) || !vmIsType(bounds, VT_ARRAY)) e = E_typecheck;
            if (vmIsHeap(bounds)) objRelease(ctx, bounds);
        }
        const VmValue copy = e ? VM_NULL : pdfDeepResolve(ctx, pf, r);
        if (vmIsCode(copy)) e = int(copy);
        if (!e && vmIsType(list, VT_ARRAY)) {
            VmArray* a = vmNewArray(ctx, vmObj(list)->length, vmAllocGlobal(ctx));
            if (!a) e = E_VMerror;
            for (int32_t i = 0; a && !e && i < a->h.length; ++i) {
                const VmValue one = convertFunctionIn(ctx, pf, objArrayGet(vmArr(list), i), &here);
                if (vmIsCode(one)) e = int(one);
                else a->elems[i] = one;
            }
            if (a && !e) e = dictPut(ctx, vmDictOf(copy), nameFromCString(ctx, "Functions"), vmVal(a));
            if (a && e) objRelease(ctx, vmVal(a));
        }
        if (vmIsHeap(list)) objRelease(ctx, list);
        objRelease(ctx, r);
        if (e) {
            if (vmIsHeap(copy)) objRelease(ctx, copy);
            return VmValue(e);
        }
        return copy;
    }
    if (!pdfIsStream(r)) {
        if (vmIsHeap(r)) objRelease(ctx, r);
        return VmValue(E_typecheck);
    }
    const VmValue d = pdfDeepResolve(ctx, pf, r);
    if (vmIsCode(d)) {
        objRelease(ctx, r);
        return d;
    }
    const VmValue data = pdfReadStreamString(ctx, pf, r, 0, vmAllocGlobal(ctx));
    objRelease(ctx, r);
    if (vmIsCode(data)) {
        objRelease(ctx, d);
        return data;
    }
    const int e = dictPut(ctx, vmDictOf(d), nameSystem(ctx, SN_DataSource), data);
    if (e) {
        objRelease(ctx, data);
        objRelease(ctx, d);
        return VmValue(e);
    }
    return d;
}

VmValue convertFunction(VmContext* ctx, PdfFile* pf, VmValue v) { return convertFunctionIn(ctx, pf, v, nullptr); }

VmValue deviceFor(VmContext* ctx, int n) {
    return nameSystem(ctx, n == 1 ? SN_DeviceGray : n == 3 ? SN_DeviceRGB : SN_DeviceCMYK);
}

// The reader's operator that tags the current colour (opColourTag).
const char* const kColourTag = "@pdfcolourtag";

// A new literal array of the values (references taken).
VmValue literalArray(VmContext* ctx, std::initializer_list<VmValue> items) {
    VmArray* a = vmNewArray(ctx, int64_t(items.size()), vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    int32_t i = 0;
    for (VmValue v : items) {
        if (vmIsHeap(v)) objAddRef(v);
        a->elems[i++] = v;
    }
    return vmVal(a);
}

// The block of control 0x10602: a profile handed to the device chain, which
// answers the number it registered it under.
struct ProfileBlock {
    const void* bytes;
    int32_t length;
    int32_t index;       // the answer; -1 when none
    int32_t components;  // /N of the profile stream
};

// The number of the device's profile for an ICC stream, -2 when the device
// takes no profiles or refused this one. Each stream is handed over once per file.
int32_t registeredProfile(VmContext* ctx, PdfContentState* cs, VmValue written, VmValue stream, int components) {
    if (!(cs->flags & PCS_ICC)) return -2;
    PdfFile* pf = pdfStateFile(cs);
    const bool keyed = pdfIsRef(written);
    uint64_t key = 0;
    if (keyed) key = (uint64_t(uint32_t(pdfRefOf(written)->objNum)) << 32) | uint32_t(pdfRefOf(written)->gen);
    if (keyed && pf->profiles)
        if (auto it = pf->profiles->numbers.find(key); it != pf->profiles->numbers.end()) return it->second;
    int32_t number = -2;
    VmValue data;
    if (vmIsType(stream, VT_DICT)) {
        // A JPX image's profile, as its filter gives it: << /N n /P (bytes) >>.
        data = dictGetSysName(ctx, vmDictOf(stream), SN_P);
        if (vmIsType(data, VT_STRING)) objAddRef(data);
        else data = VmValue(E_typecheck);
    } else {
        data = pdfReadStreamString(ctx, pf, stream, 0, vmAllocGlobal(ctx));
    }
    if (!vmIsCode(data)) {
        const VmString* str = vmStr(data);
        if (str->h.length > 0) {
            ProfileBlock b{str->chars, int32_t(str->h.length), -1, components};
            if (pdfControl(ctx, 0x10602, &b, sizeof b) == 0 && b.index > 0) number = b.index;
        }
        objRelease(ctx, data);
    }
    if (keyed) {
        if (!pf->profiles) pf->profiles = new (std::nothrow) PdfProfileNumbers;
        if (pf->profiles) pf->profiles->numbers[key] = number;
    }
    return number;
}

// --- Calibrated spaces as CIE-based ones --------------------------------------------------------

// The text resource preparation runs to make the Lab template: the decode
// and matrix of L*a*b* to XYZ and the inverse companding g.
}  // namespace
const char* const pdfLabTemplateText =
    "<<\n/DecodeABC [{16 add 116 div} bind {500 div} bind {200 div} bind]\n/MatrixABC [1 1 1 1 0 0 0 0 -1]\n"
    "/g {dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse}\n>>";
namespace {

// The Lab template of the nearest resources that have one.
VmValue labTemplate(PdfContentState* cs) {
    for (PdfContentState* s = cs; s; s = s->link)
        for (PdfResourceSet* r = s->resources; r; r = r->enclosing)
            if (vmIsType(r->labTemplate, VT_DICT)) return r->labTemplate;
    return VM_EMPTY;
}

// An array of numbers made from floats.
VmValue floatArray(VmContext* ctx, const float* v, int n) {
    VmArray* a = vmNewArray(ctx, n, vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    for (int i = 0; i < n; ++i) {
        VmValue x;
        if (vmMakeReal(ctx, v[i], &x)) {
            objRelease(ctx, vmVal(a));
            return VmValue(E_VMerror);
        }
        a->elems[i] = x;
    }
    return vmVal(a);
}

// {g exp} with the exp operator itself, as bind leaves it.
VmValue gammaProcedure(VmContext* ctx, VmValue gamma) {
    const VmValue exp = dictGetSysName(ctx, ctx->g->systemdict, SN_exp);
    return pdfProcedure(ctx, {gamma, vmIsType(exp, VT_OPERATOR) ? exp : pdfExecName(ctx, SN_exp)});
}

// The dictionary of the CIE-based space a CalGray, CalRGB or Lab dictionary
// stands for (a new reference): CalGray as CIEBasedA, CalRGB and Lab as
// CIEBasedABC.
VmValue calibratedToCIE(VmContext* ctx, PdfContentState* cs, VmValue family, VmValue params) {
    if (!vmIsType(params, VT_DICT)) return VmValue(E_typecheck);
    VmDict* p = vmDictOf(params);
    const VmValue white = dictGetSysName(ctx, p, SN_WhitePoint);
    const VmValue black = dictGetSysName(ctx, p, SN_BlackPoint);
    if (!vmIsType(white, VT_ARRAY)) return VmValue(E_typecheck);
    const bool lab = nameIs(family, "Lab");
    VmDict* d = vmNewDict(ctx, 12, vmAllocGlobal(ctx));
    if (!d) return VmValue(E_VMerror);
    const VmValue dv = vmVal(d);
    int e = 0;
    // Takes the value's reference.
    auto put = [&](int key, VmValue v) {
        if (vmIsCode(v)) {
            if (!e) e = int(v);
        } else if (e) {
            if (vmIsHeap(v)) objRelease(ctx, v);
        } else if ((e = dictPutSysName(ctx, d, key, v)) && vmIsHeap(v)) {
            objRelease(ctx, v);
        }
    };
    auto shared = [](VmValue v) {
        if (vmIsHeap(v)) objAddRef(v);
        return v;
    };
    if (lab) {
        const VmValue t = labTemplate(cs);
        if (!vmIsType(t, VT_DICT)) e = E_undefined;
        else e = dictCopyInto(ctx, vmDictOf(t), d);
        if (!e && black != VM_EMPTY && !vmIsType(black, VT_ARRAY)) e = E_typecheck;
    }
    put(SN_WhitePoint, shared(white));
    if (black != VM_EMPTY) put(SN_BlackPoint, shared(black));
    if (nameIs(family, "CalGray")) {
        put(SN_MatrixA, shared(white));
        const VmValue gamma = dictGetSysName(ctx, p, SN_Gamma);
        if (vmIsNumber(gamma)) put(SN_DecodeA, gammaProcedure(ctx, gamma));
    } else if (!lab) {
        const VmValue gamma = dictGetSysName(ctx, p, SN_Gamma);
        if (gamma != VM_EMPTY) {
            if (!vmIsType(gamma, VT_ARRAY)) e = e ? e : E_typecheck;
            VmArray* procs = e ? nullptr : vmNewArray(ctx, vmObj(gamma)->length, vmAllocGlobal(ctx));
            if (!e && !procs) e = E_VMerror;
            for (int32_t i = 0; procs && !e && i < procs->h.length; ++i) {
                const VmValue g = objArrayGet(vmArr(gamma), i);
                const VmValue proc = vmIsNumber(g) ? gammaProcedure(ctx, g) : VmValue(E_typecheck);
                if (vmIsCode(proc)) e = int(proc);
                else procs->elems[i] = proc;
            }
            if (procs) put(SN_DecodeABC, vmVal(procs));
        }
        const VmValue matrix = dictGetSysName(ctx, p, SN_Matrix);
        if (matrix != VM_EMPTY) put(SN_MatrixABC, shared(matrix));
    } else if (!e) {
        // The template completed for this white point and range.
        float w[3], range[4] = {-100, 100, -100, 100};
        if (!objArrayToFloats(white, w, 3)) e = E_typecheck;
        const VmValue r = dictGetSysName(ctx, p, SN_Range);
        if (!e && r != VM_EMPTY && !objArrayToFloats(r, range, 4)) e = E_typecheck;
        const VmValue g = dictGet(ctx, d, nameFromCString(ctx, "g"));
        if (!e && !objIsProcedure(g)) e = E_typecheck;
        if (!e) {
            const float abc[6] = {0, 100, range[0], range[1], range[2], range[3]};
            const double l0 = 16.0 / 116, l1 = 1;
            const float lmn[6] = {float(l0 + range[0] / 500.0), float(l1 + range[1] / 500.0), float(l0), float(l1),
                                  float(l0 - range[3] / 200.0), float(l1 - range[2] / 200.0)};
            put(SN_RangeABC, floatArray(ctx, abc, 6));
            put(SN_RangeLMN, floatArray(ctx, lmn, 6));
            VmArray* decode = e ? nullptr : vmNewArray(ctx, 3, vmAllocGlobal(ctx));
            if (!e && !decode) e = E_VMerror;
            for (int i = 0; decode && !e && i < 3; ++i) {
                VmValue x = 0;
                VmValue proc = g;
                if (w[i] != 1.0f) {
                    e = vmMakeReal(ctx, w[i], &x);
                    proc = e ? VmValue(e)
                             : pdfProcedure(ctx, {g, pdfExecName(ctx, SN_exec), x, pdfExecName(ctx, SN_mul)});
                    if (vmIsHeap(x)) objRelease(ctx, x);
                } else {
                    objAddRef(g);
                }
                if (vmIsCode(proc)) e = int(proc);
                else decode->elems[i] = proc;
            }
            if (decode) put(SN_DecodeLMN, vmVal(decode));
        }
    }
    if (e) {
        objRelease(ctx, dv);
        return VmValue(e);
    }
    return dv;
}

// The DeviceN attributes as the devices take them: a deep copy (attrs) of
// the file's dictionary (orig) whose Colorants spaces, Process space and
// DotGain functions are converted from the file's own objects (the copy has
// lost the streams' data).
int convertAttributes(VmContext* ctx, PdfContentState* cs, VmValue orig, VmValue attrs, int depth) {
    PdfFile* pf = pdfStateFile(cs);
    // Converts the entries of the file's dictionary `from` (all, or the one key) into `to`.
    auto convertEntries = [&](VmValue from, VmValue to, VmValue only, bool functions) -> int {
        const VmValue f = pdfResolve(ctx, pf, from);
        if (vmIsCode(f)) return int(f);
        int e = 0;
        if (vmIsType(f, VT_DICT) && vmIsType(to, VT_DICT)) {
            std::vector<std::pair<VmValue, VmValue>> entries;
            const VmDictStorage* st = vmDictOf(f)->storage;
            for (uint32_t i = 0; i < st->capacity; ++i) {
                const VmValue k = st->keys[i];
                if (k == VM_EMPTY || k == VM_NULL || !vmIsName(k)) continue;
                if (only == VM_NULL || k == only) entries.emplace_back(k, st->values[i]);
            }
            for (size_t i = 0; i < entries.size() && !e; ++i) {
                const VmValue c = functions ? convertFunction(ctx, pf, entries[i].second)
                                            : convertSpace(ctx, cs, entries[i].second, depth + 1);
                // A dot gain that does not convert is left as it is.
                if (vmIsCode(c)) {
                    if (!functions) e = int(c);
                    continue;
                }
                if ((e = dictPut(ctx, vmDictOf(to), entries[i].first, c)) && vmIsHeap(c)) objRelease(ctx, c);
            }
        }
        if (vmIsHeap(f)) objRelease(ctx, f);
        return e;
    };
    auto entry = [&](VmValue d, int key) { return vmIsType(d, VT_DICT) ? dictGetSysName(ctx, vmDictOf(d), key) : VM_EMPTY; };
    auto resolved = [&](VmValue d, int key) {
        const VmValue v = entry(d, key);
        return v == VM_EMPTY ? v : pdfResolve(ctx, pf, v);
    };
    if (const int e = convertEntries(entry(orig, SN_Colorants), entry(attrs, SN_Colorants), VM_NULL, false)) return e;
    const VmValue process = resolved(orig, SN_Process);
    if (vmIsCode(process)) return int(process);
    int e = convertEntries(process, entry(attrs, SN_Process), nameSystem(ctx, SN_ColorSpace), false);
    if (vmIsHeap(process)) objRelease(ctx, process);
    if (e) return e;
    const VmValue hints = resolved(orig, SN_MixingHints);
    if (vmIsCode(hints)) return int(hints);
    e = convertEntries(entry(hints, SN_DotGain), entry(entry(attrs, SN_MixingHints), SN_DotGain), VM_NULL, true);
    if (vmIsHeap(hints)) objRelease(ctx, hints);
    return e;
}

// A PDF colour-space array in interpreter form (a new reference).
VmValue convertArray(VmContext* ctx, PdfContentState* cs, VmArray* in, int depth) {
    PdfFile* pf = pdfStateFile(cs);
    if (in->h.length < 1) return VmValue(E_rangecheck);
    const VmValue fam = pdfResolve(ctx, pf, objArrayGet(in, 0));
    if (!vmIsName(fam)) {
        if (vmIsHeap(fam)) objRelease(ctx, fam);
        return VmValue(E_typecheck);
    }
    if (in->h.length == 1) return convertSpace(ctx, cs, fam, depth + 1);
    const VmValue famName = pdfColourNameExpand(ctx, vmLiteral(fam));
    const int n = nameSystemIndex(ctx, famName);
    VmArray* a = copyArray(ctx, in);
    if (!a) return VmValue(E_VMerror);
    setElement(ctx, a, 0, famName);
    auto fail = [&](VmValue e) {
        objRelease(ctx, vmVal(a));
        return e;
    };
    auto element = [&](int i) { return pdfResolve(ctx, pf, objArrayGet(a, i)); };
    if (n == SN_Indexed || nameIs(famName, "Interpolate")) {
        setElement(ctx, a, 0, nameSystem(ctx, SN_Indexed));
        if (a->h.length < 4) return fail(VmValue(E_rangecheck));
        const VmValue base = convertSpace(ctx, cs, objArrayGet(a, 1), depth + 1);
        if (vmIsCode(base)) return fail(base);
        setElement(ctx, a, 1, base);
        const VmValue hival = element(2);
        if (!vmIsInt(hival)) return fail(VmValue(E_typecheck));
        setElement(ctx, a, 2, hival);
        const VmValue lookup = element(3);
        if (vmIsCode(lookup)) return fail(lookup);
        if (pdfIsStream(lookup)) {
            // The colours the table holds: data that fail after them still give the table (under repair).
            const int n = componentCount(ctx, base);
            const int64_t expected = n > 0 && vmIntOf(hival) >= 0 && vmIntOf(hival) < 4096 ? int64_t(n) * (vmIntOf(hival) + 1) : 0;
            const VmValue s = pdfReadStreamString(ctx, pf, lookup, expected, vmAllocGlobal(ctx));
            objRelease(ctx, lookup);
            if (vmIsCode(s)) return fail(s);
            setElement(ctx, a, 3, s);
        } else if (vmIsType(lookup, VT_STRING)) {
            setElement(ctx, a, 3, lookup);
        } else {
            if (vmIsHeap(lookup)) objRelease(ctx, lookup);
            return fail(VmValue(E_undefined));
        }
    } else if (n == SN_Pattern) {
        const VmValue under = convertSpace(ctx, cs, objArrayGet(a, 1), depth + 1);
        if (vmIsCode(under)) return fail(under);
        setElement(ctx, a, 1, under);
    } else if (n == SN_Separation || n == SN_DeviceN) {
        if (a->h.length < 4) return fail(VmValue(E_rangecheck));
        const VmValue names = element(1);
        if (vmIsCode(names)) return fail(names);
        setElement(ctx, a, 1, names);
        // A Separation names its colorant, a DeviceN lists names only.
        bool named = n == SN_Separation ? vmIsName(names) : vmIsType(names, VT_ARRAY);
        for (int32_t i = 0; named && n == SN_DeviceN && i < vmObj(names)->length; ++i)
            named = vmIsName(objArrayGet(vmArr(names), i));
        if (!named) return fail(VmValue(E_typecheck));
        const VmValue alt = convertSpace(ctx, cs, objArrayGet(a, 2), depth + 1);
        if (vmIsCode(alt)) return fail(alt);
        setElement(ctx, a, 2, alt);
        const VmValue tint = convertFunction(ctx, pf, objArrayGet(a, 3));
        if (vmIsCode(tint)) return fail(tint);
        if (vmIsType(tint, VT_ARRAY)) {
            setElement(ctx, a, 3, tint);
        } else {
            // setcolorspace takes a procedure: the function runs through execfunction.
            const VmValue proc = pdfProcedure(ctx, {tint, pdfExecName(ctx, SN_execfunction)});
            objRelease(ctx, tint);
            if (vmIsCode(proc)) return fail(proc);
            setElement(ctx, a, 3, proc);
        }
        if (a->h.length > 4) {
            const VmValue orig = element(4);
            if (vmIsCode(orig)) return fail(orig);
            const VmValue attrs = pdfDeepResolve(ctx, pf, orig);
            if (vmIsCode(attrs)) {
                if (vmIsHeap(orig)) objRelease(ctx, orig);
                return fail(attrs);
            }
            setElement(ctx, a, 4, attrs);
            const int e = n == SN_DeviceN ? convertAttributes(ctx, cs, orig, attrs, depth) : 0;
            if (vmIsHeap(orig)) objRelease(ctx, orig);
            if (e) return fail(VmValue(e));
        }
    } else if (nameIs(famName, "ICCBased")) {
        // The form made here before ([/ICCBased number alternate]) stays.
        if (a->h.length == 3 && vmIsInt(objArrayGet(a, 1))) return vmVal(a);
        const VmValue written = objArrayGet(a, 1);
        const VmValue profile = element(1);
        if (vmIsCode(profile)) return fail(profile);
        int64_t comps = 0;
        VmValue alternate = VM_EMPTY;
        if (pdfIsStream(profile)) {
            VmDict* pd = vmDictOf(pdfStreamOf(profile)->dict);
            pdfIntValue(dictGet(ctx, pd, nameSystem(ctx, SN_N)), &comps);
            alternate = dictGet(ctx, pd, nameFromCString(ctx, "Alternate"));
            if (vmIsHeap(alternate)) objAddRef(alternate);
        } else if (vmIsType(profile, VT_DICT) && vmIsType(dictGetSysName(ctx, vmDictOf(profile), SN_P), VT_STRING)) {
            // The space of a JPX image's /JPXVals: the profile's bytes in /P.
            pdfIntValue(dictGet(ctx, vmDictOf(profile), nameSystem(ctx, SN_N)), &comps);
        }
        if (comps != 1 && comps != 3 && comps != 4) {
            if (vmIsHeap(profile)) objRelease(ctx, profile);
            if (vmIsHeap(alternate)) objRelease(ctx, alternate);
            return fail(VmValue(E_typecheck));
        }
        const int32_t number = registeredProfile(ctx, cs, written, profile, int(comps));
        objRelease(ctx, profile);
        objRelease(ctx, vmVal(a));
        // The interpreter paints in the alternate; the device gets the profile by its number.
        VmValue alt = VM_EMPTY;
        if (alternate != VM_EMPTY) {
            // A device name stays itself: a default space over this profile
            // names the very family it stands for.
            const VmValue named = pdfResolve(ctx, pf, alternate);
            const VmValue device = vmIsName(named) ? pdfColourNameExpand(ctx, vmLiteral(named)) : VM_EMPTY;
            const int k = device == VM_EMPTY ? -1 : nameSystemIndex(ctx, device);
            if (k == SN_DeviceGray || k == SN_DeviceRGB || k == SN_DeviceCMYK) alt = device;
            else alt = convertSpace(ctx, cs, alternate, depth + 1);
            if (vmIsHeap(named)) objRelease(ctx, named);
            if (vmIsHeap(alternate)) objRelease(ctx, alternate);
            if (vmIsCode(alt)) return alt;
            // An alternate of another size cannot stand in for the profile.
            if (componentCount(ctx, alt) != comps) {
                objRelease(ctx, alt);
                alt = VM_EMPTY;
            }
        }
        if (alt == VM_EMPTY) alt = deviceFor(ctx, int(comps));
        if (number <= 0) return alt;
        const VmValue r = literalArray(ctx, {nameFromCString(ctx, "ICCBased"), vmInt(number), alt});
        if (vmIsHeap(alt)) objRelease(ctx, alt);
        return r;
    } else if (nameIs(famName, "CalGray") || nameIs(famName, "CalRGB") || nameIs(famName, "Lab")) {
        const VmValue d = pdfDeepResolve(ctx, pf, objArrayGet(a, 1));
        if (vmIsCode(d)) return fail(d);
        const VmValue cie = calibratedToCIE(ctx, cs, famName, d);
        if (vmIsHeap(d)) objRelease(ctx, d);
        if (vmIsCode(cie)) return fail(cie);
        objRelease(ctx, vmVal(a));
        const VmValue family = nameSystem(ctx, nameIs(famName, "CalGray") ? SN_CIEBasedA : SN_CIEBasedABC);
        const VmValue r = literalArray(ctx, {family, cie});
        objRelease(ctx, cie);
        return r;
    } else if (n == SN_CIEBasedA || n == SN_CIEBasedABC || n == SN_CIEBasedDEF || n == SN_CIEBasedDEFG) {
    } else if (n == SN_DeviceGray || n == SN_DeviceRGB || n == SN_DeviceCMYK) {
        objRelease(ctx, vmVal(a));
        return famName;
    } else {
        return fail(VmValue(E_undefined));
    }
    return vmVal(a);
}

// A colour-space operand (name or array): defaults substituted, resources
// looked up, converted (a new reference).
VmValue convertSpace(VmContext* ctx, PdfContentState* cs, VmValue space, int depth) {
    if (depth > 16) return VmValue(E_limitcheck);
    PdfFile* pf = pdfStateFile(cs);
    const VmValue s = pdfResolve(ctx, pf, space);
    if (vmIsCode(s)) return s;
    if (vmIsName(s)) {
        // Abbreviations belong to inline images (expanded where those are
        // read): a resource named /G or /RGB is the resource; an
        // abbreviation elsewhere is still taken when nothing else has its name.
        const VmValue n = vmLiteral(s);
        const int k = nameSystemIndex(ctx, n);
        if (k == SN_DeviceGray || k == SN_DeviceRGB || k == SN_DeviceCMYK) {
            const VmValue def = cs->defaultSpaces[k == SN_DeviceGray ? 0 : k == SN_DeviceRGB ? 1 : 2];
            if (vmIsType(def, VT_ARRAY)) return convertSpace(ctx, cs, def, depth + 1);
            return n;
        }
        if (k == SN_Pattern) return n;
        if (depth == 0) {
            const VmValue r = pdfFindResource(ctx, cs->resources, PDFR_COLORSPACE, n);
            if (r != VM_EMPTY) {
                // Converted once for the resource set; the file's array stays as written
                // for the other readers of the resources (images, the devices).
                PdfResourceSet* set = cs->resources;
                VmDict* kept = set && vmIsType(set->spaces, VT_DICT) ? vmDictOf(set->spaces) : nullptr;
                if (kept) {
                    const VmValue k = dictGet(ctx, kept, n);
                    if (k != VM_EMPTY) {
                        if (vmIsHeap(k)) objAddRef(k);
                        return k;
                    }
                }
                const VmValue c = convertSpace(ctx, cs, r, depth + 1);
                if (kept && !vmIsCode(c)) {
                    if (vmIsHeap(c)) objAddRef(c);
                    if (dictPut(ctx, kept, n, c) && vmIsHeap(c)) objRelease(ctx, c);
                }
                return c;
            }
        }
        const VmValue full = pdfColourNameExpand(ctx, n);
        if (full != n) return convertSpace(ctx, cs, full, depth + 1);
        return VmValue(E_undefined);
    }
    if (vmIsType(s, VT_ARRAY)) {
        const VmValue r = convertArray(ctx, cs, vmArr(s), depth);
        objRelease(ctx, s);
        return r;
    }
    if (vmIsHeap(s)) objRelease(ctx, s);
    return VmValue(E_typecheck);
}

// The slot of the space a special family is built over (Indexed and Pattern
// 1, Separation and DeviceN 2), 0 for the others.
int innerSlot(VmContext* ctx, VmValue family) {
    const int n = nameSystemIndex(ctx, vmLiteral(family));
    return n == SN_Indexed || n == SN_Pattern ? 1 : n == SN_Separation || n == SN_DeviceN ? 2 : 0;
}

// The number of the registered profile a converted space is built over
// through its Indexed bases, Pattern spaces and alternates; -1 when none.
int32_t nestedProfile(VmContext* ctx, VmValue space) {
    for (int depth = 0; depth <= 16 && vmIsType(space, VT_ARRAY) && vmObj(space)->length >= 2; ++depth) {
        VmArray* a = vmArr(space);
        const VmValue fam = objArrayGet(a, 0);
        if (!vmIsName(fam)) break;
        if (nameIs(fam, "ICCBased"))
            return a->h.length == 3 && vmIsInt(objArrayGet(a, 1)) ? vmIntOf(objArrayGet(a, 1)) : -1;
        const int slot = innerSlot(ctx, fam);
        if (!slot || a->h.length <= slot) break;
        space = objArrayGet(a, slot);
    }
    return -1;
}

// What the interpreter's setcolorspace takes for a space of the reader: a
// registered ICC form gives its alternate, through Indexed bases, Pattern
// spaces and the alternates of Separation and DeviceN (a new reference; the
// space itself when nothing changes).
VmValue interpreterForm(VmContext* ctx, VmValue space, int depth) {
    auto same = [&] {
        if (vmIsHeap(space)) objAddRef(space);
        return space;
    };
    if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length < 1 || depth > 16) return same();
    VmArray* a = vmArr(space);
    const VmValue fam = objArrayGet(a, 0);
    if (!vmIsName(fam)) return same();
    if (nameIs(fam, "ICCBased") && a->h.length == 3 && vmIsInt(objArrayGet(a, 1)))
        return interpreterForm(ctx, objArrayGet(a, 2), depth + 1);
    const int slot = innerSlot(ctx, fam);
    if (!slot || a->h.length <= slot) return same();
    const VmValue inner = interpreterForm(ctx, objArrayGet(a, slot), depth + 1);
    if (vmIsCode(inner) || inner == objArrayGet(a, slot)) {
        if (vmIsHeap(inner)) objRelease(ctx, inner);
        return same();
    }
    VmArray* b = copyArray(ctx, a);
    if (!b) {
        if (vmIsHeap(inner)) objRelease(ctx, inner);
        return VmValue(E_VMerror);
    }
    setElement(ctx, b, slot, inner);
    return vmVal(b);
}

// --- Colour operators ------------------------------------------------------------------------

PdfColour& colourOf(PdfContentState* cs, int stroke) { return stroke ? cs->gs.stroke : cs->gs.fill; }

int overprintOf(const PdfContentState* cs, int stroke) { return (stroke ? cs->gs.strokeOverprint : cs->gs.fillOverprint) ? 1 : 0; }

// The space and operands a colour was made from; a new serial, and the
// inherited mark gone: the content's own colour from here on.
void setColour(VmContext* ctx, PdfContentState* cs, int stroke, VmValue space, VmValue values) {
    PdfColour& c = colourOf(cs, stroke);
    if (vmIsHeap(c.space)) objRelease(ctx, c.space);
    if (vmIsHeap(c.values)) objRelease(ctx, c.values);
    c.space = space;
    c.values = values;
    c.serial = pdfNextSerial();
    c.record.family &= ~PDFC_INHERITED;
}

// The components setcolor reads for a record's family (typecheck: -1).
int recordComponents(const ColourRecord& r) {
    const uint32_t f = r.family;
    if (f & FAM_DEVICEN) return r.colorantCount;
    if (f & (FAM_SEPARATION | FAM_INDEXED)) return 1;
    switch (f & 0xFF) {
    case FAM_GRAY: case FAM_CIEA: return 1;
    case FAM_RGB: case FAM_CIEABC: case FAM_CIEDEF: return 3;
    case FAM_CMYK: case FAM_CIEDEFG: return 4;
    default: return -1;
    }
}

// Runs a setter with the graphics state's overprint-mode bit set to the
// content's mode (the setters read it there), then puts the bit back.
template <typename F>
int underOverprintMode(VmContext* ctx, int mode, F setter) {
    GsState* gs = gsCurrent(ctx);
    const uint32_t saved = gs->sp.paintFlags;
    gs->sp.paintFlags = mode ? (saved | PF_OPMODE) : (saved & ~PF_OPMODE);
    const int e = setter();
    gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_OPMODE) | (saved & PF_OPMODE);
    return e;
}

// Runs the family's initial colour into the record, under the content's overprint mode.
int initialColour(VmContext* ctx, PdfContentState* cs, int stroke) {
    ColourRecord& r = colourOf(cs, stroke).record;
    const int op = overprintOf(cs, stroke), mode = cs->gs.overprintMode ? 1 : 0;
    if (r.profileIndex >= 1 && !(r.family & FAM_PATTERN)) {
        // Under a registered profile: setcolor with zeros.
        const int n = recordComponents(r);
        if (n < 0) return E_typecheck;
        for (int i = 0; i < n; ++i)
            if (const int e = vmPush(ctx, vmInt(0))) {
                vmPop(ctx, i);
                return e;
            }
        return colourPushSetcolor(ctx, &r, colourStackTop(ctx), op, mode);
    }
    if (!gsCurrent(ctx)) return E_undefined;
    return underOverprintMode(ctx, mode, [&] { return colourSetInitial(ctx, &r, r.family & ~PDFC_INHERITED, op, mode); });
}

int opcs(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    const int stroke = op->h.length & 1;
    const VmValue s = convertSpace(ctx, cs, vmArg(ctx, 0), 0);
    if (vmIsCode(s)) return int(s);
    if (const int e = pdfSetRecordSpace(ctx, s, &colourOf(cs, stroke).record)) {
        if (vmIsHeap(s)) objRelease(ctx, s);
        return e;
    }
    setColour(ctx, cs, stroke, s, VM_NULL);
    vmPop(ctx, 1);
    return initialColour(ctx, cs, stroke);
}

// The setcolor operands of the top of the stack for the space: a new array.
VmValue takeComponents(VmContext* ctx, PdfContentState* cs, VmValue space, int* taken) {
    int n = componentCount(ctx, space);
    const bool pattern = (vmIsName(space) && nameSystemIndex(ctx, vmLiteral(space)) == SN_Pattern) ||
                         (vmIsType(space, VT_ARRAY) && nameSystemIndex(ctx, vmLiteral(objArrayGet(vmArr(space), 0))) == SN_Pattern);
    if (n < 0) return VmValue(E_typecheck);
    const int total = n + (pattern ? 1 : 0);
    if (!vmHas(ctx, total)) return VmValue(E_stackunderflow);
    VmArray* a = vmNewArray(ctx, total, vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    for (int i = 0; i < n; ++i) {
        const VmValue v = vmArg(ctx, total - 1 - i);
        if (!vmIsNumber(v)) {
            objRelease(ctx, vmVal(a));
            return VmValue(E_typecheck);
        }
        if (vmIsHeap(v)) objAddRef(v);
        a->elems[i] = v;
    }
    if (pattern) {
        const VmValue name = vmArg(ctx, 0);
        if (!vmIsName(name)) {
            objRelease(ctx, vmVal(a));
            return VmValue(E_typecheck);
        }
        const VmValue r = pdfFindResource(ctx, cs->resources, PDFR_PATTERN, name);
        if (r == VM_EMPTY) {
            objRelease(ctx, vmVal(a));
            return VmValue(E_undefined);
        }
        const VmValue p = pdfPreparePattern(ctx, cs, r);
        if (vmIsCode(p)) {
            objRelease(ctx, vmVal(a));
            return p;
        }
        a->elems[n] = p;
    }
    *taken = total;
    return vmVal(a);
}

// The colour of the operands into the record: setcolor for it, which
// consumes them (2), or for a pattern the operands kept for painting.
int setRecordColour(VmContext* ctx, PdfContentState* cs, int stroke, VmValue values, int taken) {
    PdfColour& c = colourOf(cs, stroke);
    if (c.record.family & FAM_PATTERN) {
        // The pattern's instance is made where it is painted (under the
        // matrix of the content that paints it); a shading's profile number
        // is the colour's from here.
        VmArray* a = vmArr(values);
        const VmValue p = a->h.length > 0 ? objArrayGet(a, a->h.length - 1) : VM_NULL;
        const VmValue sh = vmIsType(p, VT_DICT) ? dictGetSysName(ctx, vmDictOf(p), SN_Shading) : VM_EMPTY;
        const VmValue icc = vmIsType(sh, VT_DICT) ? dictGet(ctx, vmDictOf(sh), nameFromCString(ctx, "ICCBased")) : VM_EMPTY;
        if (vmIsInt(icc)) c.record.profileIndex = vmIntOf(icc);
        // The instance of the pattern before is not this colour's.
        objRelease(ctx, c.record.pattern);
        c.record.pattern = VM_NULL;
        if (vmIsHeap(c.values)) objRelease(ctx, c.values);
        c.values = values;
        c.serial = pdfNextSerial();
        c.record.family &= ~PDFC_INHERITED;
        vmPop(ctx, taken);
        return 0;
    }
    objRelease(ctx, values);
    if (vmIsHeap(c.values)) objRelease(ctx, c.values);
    c.values = VM_NULL;
    c.serial = pdfNextSerial();
    c.record.family &= ~PDFC_INHERITED;
    return colourPushSetcolor(ctx, &c.record, colourStackTop(ctx), overprintOf(cs, stroke), cs->gs.overprintMode ? 1 : 0);
}

int opsc(VmContext* ctx, VmOperator* op) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    const int stroke = op->h.length & 1;
    PdfColour& c = colourOf(cs, stroke);
    int taken = 0;
    const VmValue values = takeComponents(ctx, cs, c.space, &taken);
    if (vmIsCode(values)) return int(values);
    return setRecordColour(ctx, cs, stroke, values, taken);
}

// g, G, rg, RG, k, K: variant = stroke bit + family << 1.
int opDeviceColour(VmContext* ctx, VmOperator* op) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    const int stroke = op->h.length & 1, family = op->h.length >> 1;
    const int n = family == 0 ? 1 : family == 1 ? 3 : 4;
    if (!vmHas(ctx, n)) return E_stackunderflow;
    for (int i = 0; i < n; ++i)
        if (!vmIsNumber(vmArg(ctx, i))) return E_typecheck;
    static const int devices[3] = {SN_DeviceGray, SN_DeviceRGB, SN_DeviceCMYK};
    const VmValue space = convertSpace(ctx, cs, nameSystem(ctx, devices[family]), 0);
    if (vmIsCode(space)) return int(space);
    int taken = 0;
    const VmValue values = takeComponents(ctx, cs, space, &taken);
    int e = vmIsCode(values) ? int(values) : pdfSetRecordSpace(ctx, space, &colourOf(cs, stroke).record);
    if (e) {
        if (vmIsHeap(space)) objRelease(ctx, space);
        if (!vmIsCode(values)) objRelease(ctx, values);
        return e;
    }
    setColour(ctx, cs, stroke, space, VM_NULL);
    return setRecordColour(ctx, cs, stroke, values, taken);
}

}  // namespace

VmValue pdfConvertFunction(VmContext* ctx, PdfFile* pf, VmValue v) { return convertFunction(ctx, pf, v); }
VmValue pdfMakeFunctionProc(VmContext* ctx, PdfFile* pf, VmValue v) {
    // Prepared and compiled once, so that an error of the function is found here. In the
    // current memory: a file's objects in local memory cannot go into global memory.
    VmValue f = convertFunction(ctx, pf, v);
    if (!vmIsCode(f) && !vmIsType(f, VT_DICT)) {
        if (vmIsHeap(f)) objRelease(ctx, f);
        f = VmValue(E_typecheck);
    }
    if (!vmIsCode(f))
        if (const int e = funcCreate(ctx, f)) {
            objRelease(ctx, f);
            f = VmValue(e);
        }
    if (vmIsCode(f)) return f;
    const VmValue proc = pdfProcedure(ctx, {f, pdfExecName(ctx, SN_execfunction)});
    objRelease(ctx, f);
    return proc;
}
VmValue pdfConvertColourSpace(VmContext* ctx, PdfContentState* cs, VmValue space) {
    const VmValue s = convertSpace(ctx, cs, space, 0);
    if (vmIsCode(s)) return s;
    const VmValue r = interpreterForm(ctx, s, 0);
    if (vmIsHeap(s)) objRelease(ctx, s);
    return r;
}
VmValue pdfConvertColourSpaceTagged(VmContext* ctx, PdfContentState* cs, VmValue space) {
    return convertSpace(ctx, cs, space, 0);
}
VmValue pdfConvertColourSpaceProfile(VmContext* ctx, PdfContentState* cs, VmValue space, int32_t* profile) {
    *profile = -1;
    const VmValue s = convertSpace(ctx, cs, space, 0);
    if (vmIsCode(s)) return s;
    // Only a space that is itself ICC-based, or an Indexed space straight over
    // one (its samples become the base's): the devices re-base other nested ones.
    auto iccNumber = [&](VmValue v) {
        return vmIsType(v, VT_ARRAY) && vmObj(v)->length == 3 && nameIs(objArrayGet(vmArr(v), 0), "ICCBased") &&
                       vmIsInt(objArrayGet(vmArr(v), 1))
                   ? vmIntOf(objArrayGet(vmArr(v), 1))
                   : -1;
    };
    *profile = iccNumber(s);
    if (*profile < 0 && vmIsType(s, VT_ARRAY) && vmObj(s)->length >= 2 && nameIs(objArrayGet(vmArr(s), 0), "Indexed"))
        *profile = iccNumber(objArrayGet(vmArr(s), 1));
    const VmValue r = interpreterForm(ctx, s, 0);
    if (vmIsHeap(s)) objRelease(ctx, s);
    return r;
}
int pdfSpaceComponents(VmContext* ctx, VmValue space) { return componentCount(ctx, space); }

bool pdfRepairIndexedSpace(VmContext* ctx, VmValue space, std::string* why) {
    VmValue s = space;
    if (vmIsType(s, VT_ARRAY) && vmObj(s)->length == 3 && nameIs(objArrayGet(vmArr(s), 0), "ICCBased") &&
        vmIsInt(objArrayGet(vmArr(s), 1)))
        s = objArrayGet(vmArr(s), 2);
    if (!vmIsType(s, VT_ARRAY) || vmObj(s)->length != 4 || !nameIs(objArrayGet(vmArr(s), 0), "Indexed")) return false;
    VmArray* a = vmArr(s);
    const VmValue hv = objArrayGet(a, 2), lookup = objArrayGet(a, 3);
    if (!vmIsInt(hv) || !vmIsType(lookup, VT_STRING)) return false;
    const int n = componentCount(ctx, objArrayGet(a, 1));
    if (n <= 0) return false;
    const int64_t hival = vmIntOf(hv);
    const int64_t held = int64_t(vmObj(lookup)->length) / n - 1;
    // An 8-bit index reaches 255 at most; colours past the lookup are not there.
    const int64_t fixed = std::min<int64_t>({hival, 255, held});
    if (fixed == hival || fixed < 0 || hival < 0) return false;
    if (vmSaveArrayStorage(ctx, a)) return false;
    a->elems[2] = vmInt(int32_t(fixed));
    if (why) {
        *why = "its Indexed colour space's high value is " + std::to_string(hival) + " where ";
        *why += hival > 255 ? "255 is the most" : "its lookup holds " + std::to_string(held + 1) + " colours";
        *why += "; " + std::to_string(fixed) + " is used";
    }
    return true;
}

VmValue pdfPreparePattern(VmContext* ctx, PdfContentState* cs, VmValue pattern) {
    PdfFile* pf = pdfStateFile(cs);
    const VmValue p = pdfResolve(ctx, pf, pattern);
    if (vmIsCode(p)) return p;
    if (pdfIsStream(p)) {
        // A tiling pattern: its dictionary with the PaintProc that runs its content.
        const VmValue d = pdfDeepResolve(ctx, pf, p);
        if (vmIsCode(d)) {
            objRelease(ctx, p);
            return d;
        }
        // The cell's resources as the file has them: the deep copy turned the
        // streams they name (forms, images) into bare dictionaries.
        const VmValue res = pdfDictGetResolved(ctx, pf, vmDictOf(pdfStreamOf(p)->dict), SN_Resources);
        if (vmIsCode(res)) {
            objRelease(ctx, d);
            objRelease(ctx, p);
            return res;
        }
        if (vmIsType(res, VT_DICT)) {
            objAddRef(res);
            if (const int e = dictPut(ctx, vmDictOf(d), nameSystem(ctx, SN_Resources), res)) {
                objRelease(ctx, res);
                objRelease(ctx, res);
                objRelease(ctx, d);
                objRelease(ctx, p);
                return VmValue(e);
            }
        }
        const VmValue proc = pdfMakeExecProc(ctx, pf, p, vmIsType(res, VT_DICT) ? res : VM_NULL, VM_NULL, 1);
        if (vmIsHeap(res)) objRelease(ctx, res);
        objRelease(ctx, p);
        if (vmIsCode(proc)) {
            objRelease(ctx, d);
            return proc;
        }
        if (const int e = dictPut(ctx, vmDictOf(d), nameSystem(ctx, SN_PaintProc), proc)) {
            objRelease(ctx, proc);
            objRelease(ctx, d);
            return VmValue(e);
        }
        return d;
    }
    if (vmIsType(p, VT_DICT)) {
        // A shading pattern. The deep copy turns a mesh /Shading stream (and
        // sampled function streams) into bare dictionaries: the shading is
        // prepared as sh prepares it, from the entry as the file has it.
        const VmValue d = pdfDeepResolve(ctx, pf, p);
        if (vmIsCode(d)) {
            objRelease(ctx, p);
            return d;
        }
        const VmValue written = dictGetSysName(ctx, vmDictOf(p), SN_Shading);
        if (written != VM_EMPTY) {
            const VmValue sh = pdfPrepareShading(ctx, cs, written, true);
            int e = vmIsCode(sh) ? int(sh) : 0;
            if (!e && (e = dictPut(ctx, vmDictOf(d), nameSystem(ctx, SN_Shading), sh))) objRelease(ctx, sh);
            if (e) {
                objRelease(ctx, d);
                objRelease(ctx, p);
                return VmValue(e);
            }
        }
        objRelease(ctx, p);
        return d;
    }
    if (vmIsHeap(p)) objRelease(ctx, p);
    return VmValue(E_typecheck);
}

namespace {

// "bool setoverprintmode bool setoverprint" for what differs between the
// graphics state and the content state's flag for the colour and its mode.
void overprintItems(VmContext* ctx, const PdfContentState* cs, int stroke, std::vector<VmValue>& items) {
    const GsState* g = gsCurrent(ctx);
    if (!g) return;
    const bool on = (stroke ? cs->gs.strokeOverprint : cs->gs.fillOverprint) != 0, mode = cs->gs.overprintMode != 0;
    if (bool(g->sp.paintFlags & PF_OPMODE) != mode) {
        items.push_back(mode ? VM_TRUE : VM_FALSE);
        items.push_back(pdfExecNamed(ctx, "setoverprintmode"));
    }
    if (bool(g->sp.paintFlags & PF_OVERPRINT) != on) {
        items.push_back(on ? VM_TRUE : VM_FALSE);
        items.push_back(pdfExecNamed(ctx, "setoverprint"));
    }
}

}  // namespace

VmValue pdfOverprintProcedure(VmContext* ctx, PdfContentState* cs, int stroke) {
    std::vector<VmValue> items;
    overprintItems(ctx, cs, stroke, items);
    if (items.empty()) return 0;
    VmArray* a = vmNewArray(ctx, int64_t(items.size()), vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    for (size_t i = 0; i < items.size(); ++i) a->elems[i] = items[i];
    return objSetAttributes(ctx, vmVal(a), A_EXEC, 0);
}

int pdfSetRecordSpace(VmContext* ctx, VmValue space, ColourRecord* r) {
    r->profileIndex = -1;
    if (space == r->space) return 0;
    // An ICC form gives its number and its alternate; the interpreter takes a
    // space built over one (an Indexed base, a Pattern's underlying space, a
    // Separation or DeviceN alternate) over the alternate, and the number
    // lets the devices re-base it.
    int32_t profile = -1;
    VmValue s = space;
    if (vmIsType(s, VT_ARRAY) && vmObj(s)->length >= 3 && nameIs(objArrayGet(vmArr(s), 0), "ICCBased") &&
        vmIsInt(objArrayGet(vmArr(s), 1))) {
        profile = vmIntOf(objArrayGet(vmArr(s), 1));
        s = objArrayGet(vmArr(s), 2);
    }
    if (profile < 0) profile = nestedProfile(ctx, s);
    const VmValue painted = interpreterForm(ctx, s, 0);
    if (vmIsCode(painted)) return int(painted);
    const int32_t family = colourSpaceFamily(ctx, painted);
    int e = family < 0 ? E_typecheck : colourValidateSpace(ctx, painted, family);
    if (e) {
        if (vmIsHeap(painted)) objRelease(ctx, painted);
        return e;
    }
    // The old space, pattern and colorant table go.
    colourRelease(ctx, r);
    r->tableBorrowed = 0;
    r->space = painted;
    r->family = uint32_t(family);
    r->profileIndex = profile;
    r->colorantName = VM_NULL;
    r->attributes = VM_NULL;
    r->conversionMarks = 0;
    if ((e = colourSetSeparationName(ctx, r))) return e;
    if (!(r->family & (FAM_DEVICEN | FAM_PATTERN))) r->deviceValues[0] = kColourNotPainted;
    if (r->family & FAM_DEVICEN) {
        if ((e = colourSetupColorants(ctx, r))) return e;
        if ((e = colourAskInkConversion(ctx, r))) return e;
    }
    return 0;
}

namespace {

// Whether the graphics state's current colour holds what the colour
// operators set in the record: space, family, profile, pattern and values.
bool holdsRecord(const ColourRecord& cur, const ColourRecord& r) {
    constexpr uint32_t kKind = 0x3FFF;
    if ((cur.family & kKind) != (r.family & kKind) || cur.space != r.space || cur.pattern != r.pattern ||
        cur.profileIndex != r.profileIndex)
        return false;
    if (r.family & FAM_INDEXED) return cur.index == r.index;
    if (r.family & FAM_DEVICEN) {
        if (cur.colorantCount != r.colorantCount || !cur.tints || !r.tints) return cur.colorantCount == r.colorantCount && !cur.tints && !r.tints;
        return std::memcmp(cur.tints, r.tints, sizeof(float) * r.colorantCount) == 0;
    }
    if (r.family & FAM_SEPARATION) return cur.tint == r.tint;
    const int n = int(r.family & FAM_COUNT);
    return std::memcmp(cur.components, r.components, sizeof(float) * size_t(std::min(n, 4))) == 0;
}

// The current colour's device values worked out again from its own values
// under the graphics state of the painting (its transfers, black generation
// and undercolour removal), and the colour sent to the device chain.
// A shading pattern whose devices pushed steps of their own (a converter
// sampling its colour) sets *prepareAfter: its colour is prepared for
// painting when they are done.
int sendCurrentColour(VmContext* ctx, int op, int mode, bool* prepareAfter) {
    GsState* gs = gsCurrent(ctx);
    ColourRecord* r = &gs->colour;
    if (r->family & FAM_PATTERN) {
        const PatternInstanceHead* p = colourPatternInstanceOf(r->pattern);
        if (!p) return 0;
        if (p->patternType == 2 && gs->params) gs->params->mask &= ~0x400FFFu;
        const int e = devSetPattern(ctx, 0, r->pattern);
        if (e == VM_PUSHED && p->patternType == 2 && p->colour) *prepareAfter = true;
        if (e && e != VM_NOTHANDLED) return e;
        if (p->patternType == 2 && p->colour) return colourPreparePaint(ctx, nullptr, 0, VM_NULL, p->colour);
        if (!(p->patternType == 1 && p->paintType == 2)) return 0;
    }
    if (r->family & FAM_INDEXED) return colourSetIndex(ctx, r, r->index, op, mode);
    if (r->family & FAM_DEVICEN)
        return underOverprintMode(ctx, mode, [&] { return colourSetDeviceNTints(ctx, r, DN_KEEP, op); });
    if (r->family & FAM_SEPARATION) return colourSetTint(ctx, r, r->tint, op, mode);
    // Sent even when the values are those it had (the CIE road always sends).
    if (!(r->family & FAM_CIE)) r->family |= FAM_FORCE;
    const int e = colourStoreComponents(ctx, r, r->components, op, mode);
    r->family &= ~FAM_FORCE;
    return e;
}

struct InstallData {
    int32_t phase;
    int32_t variant;  // bit 0 stroke, bit 1 a pattern and its components are on the stack
    bool prepareAfter;  // a shading's colour waits for the devices' steps
};

int installControl(VmFrame*, int code) { return code == 2 ? 1 : 0; }

int deviceAnswer(int r) { return r == VM_NOTHANDLED ? 0 : r; }

VmValue installStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<InstallData>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    GsState* gs = gsCurrent(ctx);
    if (!cs || !gs) return VmValue(E_undefined);
    const int stroke = d->variant & 1;
    ColourRecord& r = colourOf(cs, stroke).record;
    ColourRecord& cur = gs->colour;
    const int op = overprintOf(cs, stroke), mode = cs->gs.overprintMode ? 1 : 0;
    for (;;) {
        switch (d->phase) {
        case 0:
            d->phase = 10;
            // A pattern colour takes its instance, made under the matrix of
            // the content that paints it, and the components of an uncoloured one.
            if (d->variant & 2) return VmValue(colourPushSetcolor(ctx, &r, colourStackTop(ctx), op, mode));
            continue;
        case 10:
            d->phase = 1;
            // Text of a transparency page keeps one layer per colour.
            if ((cs->flags & PCS_TEXT) && cs->file && pdfStateFile(cs)->transparency[2])
                if (const int e = deviceAnswer(pdfControl(ctx, 0x1400A, nullptr, 0))) return VmValue(e);
            continue;
        case 1:
            d->phase = 2;
            if (cur.space != r.space) {
                // A pattern instance of the current colour goes with its space.
                const int e = devSetColourSpace(ctx, r.space, r.family & ~PDFC_INHERITED);
                if (e == VM_PUSHED) return VmValue(VM_PUSHED);
                if (e) return VmValue(e);
            }
            continue;
        case 2: {
            d->phase = 3;
            // The record into the current colour: the pattern counted again,
            // the DeviceN colorant table copied.
            const uint32_t marks = cur.conversionMarks;
            if (const int e = colourCopy(ctx, &cur, 1, &r)) return VmValue(e);
            cur.family &= ~PDFC_INHERITED;
            cur.conversionMarks = marks;
            if ((r.family & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN)) && gs->params)
                gs->params->mask &= ~0x400FFFu;
            gsUpdateTransferFlag(ctx, gs);
            const bool wantOp = op != 0, wantMode = mode != 0;
            if (bool(gs->sp.paintFlags & PF_OVERPRINT) != wantOp || bool(gs->sp.paintFlags & PF_OPMODE) != wantMode) {
                gs->sp.paintFlags = (gs->sp.paintFlags & ~(PF_OVERPRINT | PF_OPMODE)) | (wantOp ? uint32_t(PF_OVERPRINT) : 0u) |
                                    (wantMode ? uint32_t(PF_OPMODE) : 0u);
                if (const int e = deviceAnswer(devSetOverprint(ctx))) return VmValue(e);
            }
            continue;
        }
        case 3: {
            d->phase = 4;
            const PatternInstanceHead* p = colourPatternInstanceOf(cur.pattern);
            if ((cur.family & FAM_PATTERN) && p && p->patternType == 2)
                if (const int e = deviceAnswer(pdfControl(ctx, 0x10306, nullptr, 0))) return VmValue(e);
            if (r.family & PDFC_INHERITED) {
                int32_t index = stroke;
                if (const int e = deviceAnswer(pdfControl(ctx, 0x1098C, &index, sizeof index))) return VmValue(e);
            }
            const int e = sendCurrentColour(ctx, op, mode, &d->prepareAfter);
            if (e == VM_PUSHED) return VmValue(VM_PUSHED);
            if (e) return VmValue(e);
            continue;
        }
        case 4: {
            if (d->prepareAfter) {
                d->prepareAfter = false;
                const PatternInstanceHead* p = colourPatternInstanceOf(cur.pattern);
                if (p && p->colour)
                    if (const int e = colourPreparePaint(ctx, nullptr, 0, VM_NULL, p->colour)) return VmValue(e);
            }
            d->phase = 5;
            // Simulated overprint: the installed colour carries the channels it leaves.
            if (!upBool(ctx, UPB_SimulateOverprint) || (cur.family & FAM_PATTERN)) continue;
            const uint32_t mask = devOverprintChannelMask(ctx, &cur, 1);
            if (!mask || (cur.family & mask) == mask) continue;
            cur.family |= mask;
            if (const int e = deviceAnswer(devSetColour(ctx, 0))) return VmValue(e);
            continue;
        }
        default:
            return 0;
        }
    }
}

// stroke pattern @pdfinstallcolour: the install step of the colour.
int opInstallColour(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue stroke = vmArg(ctx, 1), pattern = vmArg(ctx, 0);
    if (!vmIsInt(stroke) || !vmIsBool(pattern)) return E_typecheck;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    vmPop(ctx, 2);
    VmFrame* f = vmPushFrameNamed(ctx, installStep, installControl, 0, SN_at_PDFopexec, sizeof(InstallData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<InstallData>(f);
    std::memset(d, 0, sizeof *d);
    d->variant = (vmIntOf(stroke) & 1) | (pattern == VM_TRUE ? 2 : 0);
    return VM_PUSHED;
}

const char* const kInstallColour = "@pdfinstallcolour";

}  // namespace

int pdfInstallColour(VmContext* ctx, PdfContentState* cs, int stroke) {
    if (!cs) return E_undefined;
    const VmValue proc = pdfColourProcedure(ctx, cs, stroke);
    if (!proc || vmIsCode(proc)) return int(proc);
    const int e = pdfRunObject(ctx, proc);
    objRelease(ctx, proc);
    return e;
}

VmValue pdfColourProcedure(VmContext* ctx, PdfContentState* cs, int stroke) {
    // A chain that records shapes only (an uncoloured cell, a char path)
    // paints in the colour its user gives later: installing the content's
    // colour there would run the outer pattern's cell again, and again.
    if (const GsState* g = gsCurrent(ctx); g && (g->devFlags & DEV_UNCOLOURED)) {
        const int r = pdfControl(ctx, 0x10A0F, nullptr, 0);
        return VmValue(r == VM_NOTHANDLED ? 0 : r);
    }
    PdfColour& c = colourOf(cs, stroke);
    // The colour's overprint flag and the mode reach the graphics state and
    // the devices first: setting the colour works out the channels it leaves.
    std::vector<VmValue> items, held;
    overprintItems(ctx, cs, stroke, items);
    // Nothing to install when the current colour is this one, or holds what
    // it holds (a stroke in the fill's colour): unless a change of the state
    // (transfers, a restore) asked for every colour again (serial 0).
    const GsState* g = gsCurrent(ctx);
    if (cs->installedSerial != 0 && g && holdsRecord(g->colour, c.record)) {
        cs->installedSerial = c.serial;
        if (c.record.family & PDFC_INHERITED) {
            int32_t index = stroke;
            const int r = pdfControl(ctx, 0x1098C, &index, sizeof index);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
        }
        return items.empty() ? 0 : pdfOverprintProcedure(ctx, cs, stroke);
    }
    cs->installedSerial = c.serial;
    struct Release {
        VmContext* ctx;
        std::vector<VmValue>& v;
        ~Release() {
            for (VmValue x : v)
                if (vmIsHeap(x)) objRelease(ctx, x);
        }
    } release{ctx, held};
    bool pattern = false;
    if ((c.record.family & FAM_PATTERN) && vmIsType(c.values, VT_ARRAY) && vmObj(c.values)->length > 0 &&
        vmIsType(objArrayGet(vmArr(c.values), vmObj(c.values)->length - 1), VT_DICT)) {
        VmArray* a = vmArr(c.values);
        for (int32_t i = 0; i + 1 < a->h.length; ++i) items.push_back(objArrayGet(a, i));
        const VmValue v = objArrayGet(a, a->h.length - 1);
        // A pattern: made under the page's default matrix, with its own.
        VmValue base = pdfMatrixArray(ctx, cs->baseMatrix);
        float pm[6] = {1, 0, 0, 1, 0, 0};
        objArrayToFloats(dictGet(ctx, vmDictOf(v), nameFromCString(ctx, "Matrix")), pm, 6);
        // A page's user unit scales its patterns as it scales its contents.
        if (cs->userUnit != 1)
            for (float& x : pm) x *= cs->userUnit;
        VmValue own = pdfMatrixArray(ctx, pm);
        // A cell's content starts from the line parameters of a
        // fresh graphics state, not those of the mark that uses it.
        VmArray* noDash = vmNewArray(ctx, 0, vmAllocGlobal(ctx));
        if (vmIsCode(base) || vmIsCode(own) || !noDash) {
            if (vmIsHeap(base)) objRelease(ctx, base);
            if (vmIsHeap(own)) objRelease(ctx, own);
            if (noDash) objRelease(ctx, vmVal(noDash));
            return VmValue(E_VMerror);
        }
        for (VmValue x : {pdfExecNamed(ctx, "gsave"), base, pdfExecNamed(ctx, "setmatrix"), vmInt(1),
                          pdfExecNamed(ctx, "setlinewidth"), vmInt(10), pdfExecNamed(ctx, "setmiterlimit"),
                          vmInt(0), pdfExecNamed(ctx, "setlinecap"), vmInt(0), pdfExecNamed(ctx, "setlinejoin"),
                          vmVal(noDash), vmInt(0), pdfExecNamed(ctx, "setdash"), v, own,
                          pdfExecNamed(ctx, "makepattern"), pdfExecNamed(ctx, "grestore")})
            items.push_back(x);
        held.push_back(base);
        held.push_back(own);
        held.push_back(vmVal(noDash));
        pattern = true;
    }
    items.push_back(vmInt(stroke));
    items.push_back(pattern ? VM_TRUE : VM_FALSE);
    items.push_back(pdfExecNamed(ctx, kInstallColour));
    VmArray* a = vmNewArray(ctx, int64_t(items.size()), vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    for (size_t i = 0; i < items.size(); ++i) {
        if (vmIsHeap(items[i])) objAddRef(items[i]);
        a->elems[i] = items[i];
    }
    return objSetAttributes(ctx, vmVal(a), A_EXEC, 0);
}

// name @pdfimageintent, inside the gsave of an image's painting: the
// image's /Intent becomes the graphics state's until the grestore.
static int opImageIntent(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue n = vmArg(ctx, 0);
    if (!vmIsName(n)) return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    if (!gs) return E_undefined;
    gs->intent = vmLiteral(n);
    vmPop(ctx, 1);
    return 0;
}

// profile notify @pdfcolourtag, after setcolorspace: the current colour
// takes the profile number (-1 none). A change makes the next setcolor reach
// the devices even with equal values, or with notify reaches them at once.
static int opColourTag(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue profile = vmArg(ctx, 1), notify = vmArg(ctx, 0);
    if (!vmIsInt(profile) || !vmIsBool(notify)) return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    if (!gs) return E_undefined;
    ColourRecord& r = gs->colour;
    const bool changed = r.profileIndex != vmIntOf(profile);
    r.profileIndex = vmIntOf(profile);
    vmPop(ctx, 2);
    if (!changed) return 0;
    if (notify != VM_TRUE) {
        r.family |= FAM_FORCE;
        return 0;
    }
    const int e = devSetColour(ctx, 0);
    return e == VM_NOTHANDLED ? 0 : e;
}

void pdfColourInstall() {
    vmRegisterNamedOperator(kColourTag, opColourTag);
    vmRegisterNamedOperator(kInstallColour, opInstallColour);
    vmRegisterNamedOperator("@pdfimageintent", opImageIntent);
    vmRegisterNamedOperator(kGsFont, opGsFont);
}

const VmOperatorDef kPdfStateOperators[] = {
    {opq, SN_q, 0},          {opQ, SN_Q, 0},          {opi, SN_i, 1},          {opri, SN_ri, 0},
    {opgs, SN_gs, 0},        {opcs, SN_cs, 0},        {opcs, SN_CS, 1},        {opsc, SN_sc, 0},
    {opsc, SN_scn, 0},       {opsc, SN_SC, 1},        {opsc, SN_SCN, 1},       {opDeviceColour, SN_g, 0},
    {opDeviceColour, SN_G, 1}, {opDeviceColour, SN_rg, 2}, {opDeviceColour, SN_RG, 3}, {opDeviceColour, SN_k, 4},
    {opDeviceColour, SN_K, 5}, {nullptr, 0, 0},
};
