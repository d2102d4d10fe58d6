// Text objects and the text-state operators. Text space is kept in the
// interpreter's current matrix while a text object is open; Tf and the
// showing operators reach the font loader and the text engine through
// pdfTextSeam (until it is filled, Tf keeps the resource and size and showing
// consumes its operands and paints nothing).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fontprivate.h"
#include "graphics.h"
#include "pdfcontent.h"

namespace {

bool honourNested() { return std::getenv("Q_HONOUR_NESTED_BT_ET") != nullptr; }

PdfContentState* state(VmContext* ctx) { return pdfCurrentState(ctx); }

void setRenderMatrix(VmContext* ctx, PdfContentState* cs) { pdfSetRenderMatrix(ctx, cs); }

// A new line (and BT, Tm) puts the pen at the origin of the new text space.
void penAtOrigin(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    gs->cp[0] = gs->start[0] = gs->sp.dm[4];
    gs->cp[1] = gs->start[1] = gs->sp.dm[5];
    gs->stateFlags |= SF_CURPOINT;
}

void nextLine(VmContext* ctx, PdfContentState* cs, float tx, float ty) {
    const float move[6] = {1, 0, 0, 1, tx, ty};
    float m[6];
    gsMatrixMultiply(m, move, cs->gs.tlm);
    for (int i = 0; i < 6; ++i) cs->gs.tm[i] = cs->gs.tlm[i] = m[i];
    if (cs->flags & PCS_TEXT) {
        setRenderMatrix(ctx, cs);
        penAtOrigin(ctx);
    }
}

int numbers(VmContext* ctx, int n, float* out) {
    if (!vmHas(ctx, n)) return E_stackunderflow;
    for (int i = 0; i < n; ++i)
        if (!pdfNumValue(vmArg(ctx, n - 1 - i), &out[i])) return E_typecheck;
    return 0;
}

int opBT(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    if ((cs->flags & PCS_TEXT) && !honourNested()) return 0;
    cs->flags |= PCS_TEXT;
    // The transparency devices see the state the text paints with before
    // the text object begins: text knockout groups open there.
    if (const int t = pdfSendTransparency(ctx, cs, 0)) return t;
    const int e = pdfContentEvent(ctx, cs, SN_BT, VM_EMPTY);
    if (e && e != VM_NOTHANDLED) return e;
    if (pdfTransparencyOn(cs)) {
        int32_t one = 1;
        if (const int t = pdfControl(ctx, 0x14009, &one, sizeof one); t && t != VM_NOTHANDLED) return t;
    }
    GsState* gs = gsCurrent(ctx);
    for (int i = 0; i < 6; ++i) cs->btMatrix[i] = gs->um[i];
    gsMatrixIdentity(cs->gs.tm);
    gsMatrixIdentity(cs->gs.tlm);
    setRenderMatrix(ctx, cs);
    penAtOrigin(ctx);
    return 0;
}

int opET(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    const bool open = cs->flags & PCS_TEXT;
    if (!open && !honourNested()) return 0;
    const int e = pdfContentEvent(ctx, cs, SN_ET, VM_EMPTY);
    if (e && e != VM_NOTHANDLED) return e;
    cs->flags &= ~PCS_TEXT;
    if (pdfTransparencyOn(cs))
        if (const int t = pdfControl(ctx, 0x1400C, nullptr, 0); t && t != VM_NOTHANDLED) return t;
    GsState* gs = gsCurrent(ctx);
    // An ET of a content that saw no BT has no matrix to go back to: the current one stays.
    static const float kNone[6] = {0, 0, 0, 0, 0, 0};
    if (open || std::memcmp(cs->btMatrix, kNone, sizeof kNone) != 0) gsSetUserMatrix(ctx, gs, cs->btMatrix);
    // Clipping modes: the glyph outlines the showing code added become the clip.
    // Only a show of a clipping class (4 to 7, the showing code's 0x10 aside) added them.
    const int shown = cs->showClass & 0x0F;
    if (cs->gs.textRender >= 4 && ((shown >= 4 && shown <= 7) || pathHasSegments(gs->path))) {
        const VmValue proc = pdfProcText(ctx, "clip newpath");
        if (vmIsCode(proc)) return int(proc);
        const int r = pdfRunObject(ctx, proc);
        objRelease(ctx, proc);
        return r;
    }
    return 0;
}

// Tc 0, Tw 2, TL 1, Ts, Tz, Tr by name.
int opTextParam(VmContext* ctx, VmOperator* op) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    float v;
    if (const int e = numbers(ctx, 1, &v)) return e;
    const int which = nameSystemIndex(ctx, op->name);
    switch (which) {
    case SN_Tc: cs->gs.charSpacing = v; break;
    case SN_Tw: cs->gs.wordSpacing = v; break;
    case SN_TL: cs->gs.leading = -v; break;
    case SN_Ts:
        cs->gs.rise = v;
        if (cs->flags & PCS_TEXT) setRenderMatrix(ctx, cs);
        break;
    case SN_Tz:
        cs->gs.hScale = v;
        if (cs->flags & PCS_TEXT) setRenderMatrix(ctx, cs);
        break;
    case SN_Tr: {
        const long r = std::lround(v);
        if (!(v > -1e9f && v < 1e9f) || r < 0 || r > 7) return E_rangecheck;
        cs->gs.textRender = uint8_t(r);
        break;
    }
    default: return E_undefined;
    }
    vmPop(ctx, 1);
    return 0;
}

// The font dictionary a Tf names (a new reference). Resolved once per resource
// set: the font loaded from it is kept on the dictionary, so each further Tf
// of the same font finds it instead of reading and parsing its program again.
VmValue resolveFont(VmContext* ctx, PdfContentState* cs, VmValue entry) {
    PdfResourceSet* set = cs->resources;
    if (!set || !pdfIsRef(entry)) return pdfResolve(ctx, pdfStateFile(cs), entry);
    const VmValue key = vmInt(pdfRefOf(entry)->objNum);
    if (vmIsType(set->fonts, VT_DICT)) {
        const VmValue kept = dictGet(ctx, vmDictOf(set->fonts), key);
        if (vmIsType(kept, VT_DICT)) {
            objAddRef(kept);
            return kept;
        }
    }
    const VmValue font = pdfResolve(ctx, pdfStateFile(cs), entry);
    if (!vmIsType(font, VT_DICT)) return font;
    if (!vmIsType(set->fonts, VT_DICT)) return font;
    objAddRef(font);
    if (dictPut(ctx, vmDictOf(set->fonts), key, font)) objRelease(ctx, font);
    return font;
}

// A Tf whose name the resources lack, when asked to try it: the font of that
// name, found as PostScript finds fonts (operands: name, size).
VmValue tfFallbackStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    int32_t& stage = *vmFrameDataAs<int32_t>(f);
    PdfContentState* cs = state(ctx);
    if (!cs) return VmValue(E_undefined);
    if (stage == 0) {
        if (!vmHas(ctx, 2)) return VmValue(E_stackunderflow);
        stage = 1;
        vmPop(ctx, 1);  // the size: the content state holds it
        return pdfExecNamed(ctx, "findfont");
    }
    if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
    if (!vmIsType(vmArg(ctx, 0), VT_DICT)) return VmValue(E_typecheck);
    const float m[6] = {cs->gs.fontSize, 0, 0, cs->gs.fontSize, 0, 0};
    VmValue scaled;
    if (const int e = fontMakeScaled(ctx, vmArg(ctx, 0), m, &scaled)) return VmValue(e);
    if (const int e = fontSetCurrent(ctx, scaled)) return VmValue(e);
    vmPop(ctx, 1);
    return 0;
}

int opTf(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    float size;
    const VmValue name = vmArg(ctx, 1);
    if (!pdfNumValue(vmArg(ctx, 0), &size) || !vmIsName(name)) return E_typecheck;
    cs->gs.fontSize = size;
    const VmValue entry = pdfFindResource(ctx, cs->resources, PDFR_FONT, vmLiteral(name));
    const bool attempt = std::getenv("Q_ATTEMPT_TF_WITH_MISSING_FONT_RESOURCE") != nullptr;
    VmValue font = VM_NULL;
    if (entry != VM_EMPTY) {
        font = resolveFont(ctx, cs, entry);
        if (vmIsCode(font)) return int(font);
        if (vmLiteral(font) != VM_NULL && !vmIsType(font, VT_DICT)) {
            if (vmIsHeap(font)) objRelease(ctx, font);
            return E_typecheck;
        }
    }
    // An entry that resolves to null (a missing object) counts as no entry.
    if (entry == VM_EMPTY || vmLiteral(font) == VM_NULL) {
        if (!attempt) return E_undefined;
        if (vmIsHeap(cs->gs.font)) objRelease(ctx, cs->gs.font);
        cs->gs.font = VM_NULL;
        cs->gs.fontName = vmLiteral(name);
        cs->fontObject = -1;
        VmFrame* f = vmPushFrameNamed(ctx, tfFallbackStep, nullptr, 0, SN_at_defineresource, sizeof(int32_t));
        if (vmFrameFailed(f)) return vmFrameCode(f);
        *vmFrameDataAs<int32_t>(f) = 0;
        return VM_PUSHED;
    }
    if (vmIsHeap(cs->gs.font)) objRelease(ctx, cs->gs.font);
    cs->gs.font = font;
    cs->gs.fontName = vmLiteral(name);
    cs->fontObject = pdfIsRef(entry) ? int32_t(pdfRefOf(entry)->objNum) : -1;
    if (pdfTextSeam.selectFont) {
        const int r = pdfTextSeam.selectFont(ctx, cs, font, size);
        if (r == 0) vmPop(ctx, 2);
        return r;
    }
    vmPop(ctx, 2);
    return 0;
}

int opTd(VmContext* ctx, VmOperator* op) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    float v[2];
    if (const int e = numbers(ctx, 2, v)) return e;
    if (op->h.length == 1) cs->gs.leading = v[1];  // TD: the leading is -ty, kept negated
    nextLine(ctx, cs, v[0], v[1]);
    vmPop(ctx, 2);
    return 0;
}

int opTm(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    float m[6];
    if (const int e = numbers(ctx, 6, m)) return e;
    for (int i = 0; i < 6; ++i) cs->gs.tm[i] = cs->gs.tlm[i] = m[i];
    if (cs->flags & PCS_TEXT) {
        setRenderMatrix(ctx, cs);
        penAtOrigin(ctx);
    }
    vmPop(ctx, 6);
    return 0;
}

int opTstar(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    nextLine(ctx, cs, 0, cs->gs.leading);
    return 0;
}

int show(VmContext* ctx, PdfContentState* cs, VmValue text, int sysName, int operands) {
    // Bits: 1 fill, 2 stroke, 4 clip; 8 invisible.
    static const uint8_t kClass[8] = {1, 2, 3, 8, 5, 6, 7, 4};
    cs->showClass = kClass[cs->gs.textRender & 7];
    if (pdfTextSeam.show) {
        const int r = pdfTextSeam.show(ctx, cs, text, sysName);
        if (r == 0 || r == VM_PUSHED) vmPop(ctx, operands);
        return r;
    }
    vmPop(ctx, operands);
    return 0;
}

int opTj(VmContext* ctx, VmOperator* op) {
    PdfContentState* cs = state(ctx);
    if (!cs) return E_undefined;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue s = vmArg(ctx, 0);
    const int which = nameSystemIndex(ctx, op->name);
    if (which == SN_TJ) {
        if (!vmIsType(s, VT_ARRAY)) return E_typecheck;
        return show(ctx, cs, s, which, 1);
    }
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (which == SN_dquote) {
        float v[2];
        if (!vmHas(ctx, 3)) return E_stackunderflow;
        if (!pdfNumValue(vmArg(ctx, 2), &v[0]) || !pdfNumValue(vmArg(ctx, 1), &v[1])) return E_typecheck;
        cs->gs.wordSpacing = v[0];
        cs->gs.charSpacing = v[1];
        nextLine(ctx, cs, 0, cs->gs.leading);
        return show(ctx, cs, s, which, 3);
    }
    if (which == SN_quote) nextLine(ctx, cs, 0, cs->gs.leading);
    return show(ctx, cs, s, which, 1);
}

// d0 (wx wy) and d1 (wx wy llx lly urx ury): the width of the Type 3 glyph
// being built (the font's Widths, when it has them, replace wx).
// Outside a glyph (a Type 3 capture) they go to the device as metrics; wy is
// not read there.
int opd0(VmContext* ctx, VmOperator* op) {
    const int n = op->h.length ? 6 : 2;
    if (!vmHas(ctx, n)) return E_stackunderflow;
    const bool inside = showBuildingProcedureGlyph(ctx);
    float v[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i)
        if (!pdfNumValue(vmArg(ctx, n - 1 - i), &v[i]) && (inside || i != 1)) return E_typecheck;
    if (!inside) {
        if (const int e = pdfType3Metrics(ctx, n == 6, v)) return e;
        vmPop(ctx, n);
        return 0;
    }
    // The document's width of the glyph's code, when the font's record has widths, replaces wx.
    const FontRec* f = fontRecOf(gsCurrent(ctx)->font);
    if (!f) return E_typecheck;
    const PdfFontRecord* r = fontPdfRecord(f->data);
    int32_t code;
    if (r && (r->kind & PFR_SIMPLE) && r->widths && showBuildingGlyphCode(ctx, &code)) {
        PdfGlyphWidth pw{};
        if (pdfGlyphWidthForShow(f, code, 0, &pw) == 0) v[0] = pw.width;
        else if (!std::isfinite(pw.width)) return E_rangecheck;
    }
    const int e = n == 6 ? showSetGlyphBox(ctx, v) : showSetGlyphWidth(ctx, v[0], v[1]);
    if (!e && n == 6) {
        // A d1 glyph is a shape only: it takes the colours of the text that shows it.
        PdfContentState* cs = state(ctx);
        if (cs && cs->link) {
            pdfColourRelease(ctx, &cs->gs.fill);
            pdfColourRelease(ctx, &cs->gs.stroke);
            pdfColourCopy(ctx, &cs->gs.fill, &cs->link->gs.fill);
            pdfColourCopy(ctx, &cs->gs.stroke, &cs->link->gs.stroke);
            cs->installedSerial = 0;
        }
    }
    if (e) return e;
    vmPop(ctx, n);
    return 0;
}

}  // namespace

// The current matrix becomes the text rendering matrix (without the font size,
// which the font's scaling carries): Tm x the matrix at BT, raised by the rise
// along its y axis, its x axis scaled by Th (in double precision: a scaling
// such as 33.3 percent keeps the digits of the matrix).
void pdfSetRenderMatrix(VmContext* ctx, PdfContentState* cs) {
    float m[6];
    gsMatrixMultiply(m, cs->gs.tm, cs->btMatrix);
    const float rise = cs->gs.rise;
    m[4] += rise * m[2];
    m[5] += rise * m[3];
    const double th = double(cs->gs.hScale) * 0.01;
    m[0] = float(double(m[0]) * th);
    m[1] = float(double(m[1]) * th);
    gsSetUserMatrix(ctx, gsCurrent(ctx), m);
}

const VmOperatorDef kPdfTextOperators[] = {
    {opBT, SN_BT, 0},        {opET, SN_ET, 0},        {opTf, SN_Tf, 0},        {opTextParam, SN_Tc, 0},
    {opTextParam, SN_TL, 1}, {opTextParam, SN_Ts, 0}, {opTextParam, SN_Tw, 2}, {opTextParam, SN_Tz, 0},
    {opTextParam, SN_Tr, 0}, {opTd, SN_Td, 0},        {opTd, SN_TD, 1},        {opTm, SN_Tm, 0},
    {opTstar, SN_Tstar, 0},  {opTj, SN_Tj, 0},        {opTj, SN_TJ, 0},        {opTj, SN_quote, 1},
    {opTj, SN_dquote, 0},    {opd0, SN_d0, 0},        {opd0, SN_d1, 1},        {nullptr, 0, 0},
};
