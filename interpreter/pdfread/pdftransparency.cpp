// The PDF transparency state and its device calls: blend modes, the
// transparency flags, the transparency block sent down the chain, and the
// staged begin and end of transparency groups, soft masks and page groups.
#include <cmath>
#include <cstring>

#include "colour.h"
#include "colourops.h"
#include "function.h"
#include "graphics.h"
#include "pdfcontent.h"

namespace {

enum : int32_t {
    kFlagFill = 0x1,
    kFlagStroke = 0x2,
    kFlagNonSeparable = 0x4,
    kFlagInGroup = 0x8,
    kFlagInSoftMask = 0x10,
};
enum : int32_t {
    kGroupKnockout = 0x1,
    kGroupIsolated = 0x2,
    kGroupPage = 0x4,
    kGroupSoftMask = 0x8,
    kGroupNoDictionary = 0x80,
};
constexpr uint8_t kRunningSoftMask = 0x40;
constexpr uint32_t kPatternUsesTransparency = 0x200;

const char* const kBlendModes[16] = {"Normal",     "Multiply",  "Screen",    "Difference", "Darken",   "Lighten",
                                     "ColorDodge", "ColorBurn", "Exclusion", "HardLight",  "Overlay",  "SoftLight",
                                     "Luminosity", "Hue",       "Saturation", "Color"};

bool textIs(const char* text, size_t n, const char* want) {
    return std::strlen(want) == n && std::memcmp(text, want, n) == 0;
}

// The table index of a blend-mode name, -1 when it names none.
int blendIndex(VmValue v) {
    const char* text;
    size_t n;
    if (vmIsName(v)) {
        text = nameText(v);
        n = nameLength(v);
    } else if (vmIsType(v, VT_STRING)) {
        text = reinterpret_cast<const char*>(vmStr(v)->chars);
        n = size_t(vmObj(v)->length);
    } else {
        return -1;
    }
    for (int i = 0; i < 16; ++i)
        if (textIs(text, n, kBlendModes[i])) return i;
    return -1;
}

void drop(VmContext* ctx, VmValue& v) {
    if (vmIsHeap(v)) objRelease(ctx, v);
    v = VM_NULL;
}

// The entry under a key, resolved: a new reference, VM_EMPTY when absent, or an error code.
VmValue entry(VmContext* ctx, PdfFile* pf, VmValue dict, const char* key) {
    const VmValue raw = dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, key));
    if (raw == VM_EMPTY) return VM_EMPTY;
    return pdfResolve(ctx, pf, raw);
}

PdfContentState* outermost(PdfContentState* cs) {
    while (cs->link) cs = cs->link;
    return cs;
}

bool nameIs(VmValue v, const char* text) { return vmIsName(v) && textIs(nameText(v), nameLength(v), text); }

// The colour family of a space in interpreter form: 1, 3, 4 for the device
// spaces, their calibrated forms for spaces of 1, 3 or 4 components, 0 for
// anything that cannot be a blending space.
int32_t familyOf(VmContext* ctx, VmValue space) {
    if (vmIsName(space)) {
        const int n = nameSystemIndex(ctx, vmLiteral(space));
        if (n == SN_DeviceGray) return FAM_GRAY;
        if (n == SN_DeviceRGB) return FAM_RGB;
        if (n == SN_DeviceCMYK) return FAM_CMYK;
        return 0;
    }
    if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length < 1) return 0;
    const VmValue fam = objArrayGet(vmArr(space), 0);
    if (!vmIsName(fam)) return 0;
    const int n = nameSystemIndex(ctx, vmLiteral(fam));
    if (n == SN_Indexed || n == SN_Separation || n == SN_DeviceN || n == SN_Pattern) return 0;
    if (nameIs(fam, "Lab")) return 0;
    switch (pdfSpaceComponents(ctx, space)) {
    case 1: return FAM_CIEA;
    case 3: return FAM_CIEABC;
    case 4: return FAM_CIEDEFG;
    default: return 0;
    }
}

// --- Beginning a group -----------------------------------------------------------------------

struct GroupFrame {
    int32_t state;
    int32_t pageGroup;
    int32_t imageMask;  // the soft mask of an image: luminosity of a gray image, no dictionary
    VmValue dict;       // the group or soft-mask dictionary (counted), or VM_NULL
    VmValue group;      // the group dictionary (counted), or VM_NULL
    VmValue backdrop;   // /BC (counted), or VM_NULL
    VmValue transfer;   // /TR resolved (counted), or VM_NULL
    VmValue space;      // the group's colour space in interpreter form (counted), or VM_NULL
    VmValue work;       // a procedure being run (counted), or VM_NULL
    int32_t block[3];   // family, profile index, flags
    uint8_t softMask, alphaMask;
    ColourRecord scratch;
};

// The SDK's bridge drives this context (its instance is in the global record).
bool bridgeInstalled(VmContext* ctx) { return ctx->g && ctx->g->bridgeInstance != nullptr; }

// A display-list capture in mode 2 takes the marks without their compositing.
bool captureMode2(VmContext* ctx) {
    const GsState* gs = gsCurrent(ctx);
    return gs && gs->capture[1] == 2;
}

int groupControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* g = vmFrameDataAs<GroupFrame>(f);
    VmContext* ctx = f->ctx;
    for (VmValue* v : {&g->dict, &g->group, &g->backdrop, &g->transfer, &g->space, &g->work}) drop(ctx, *v);
    return 0;
}

// A page group that names no space of its own blends in DefaultBlendSpace
// (1 gray, 3 RGB, 4 CMYK; anything else none).
void defaultBlendSpace(VmContext* ctx, GroupFrame* g) {
    if (!g->pageGroup || g->block[0] > 0) return;
    const int32_t v = ctx->up.ints[UPI_DefaultBlendSpace];
    if (v != FAM_GRAY && v != FAM_RGB && v != FAM_CMYK) return;
    g->block[0] = v;
    drop(ctx, g->space);
    g->space = nameSystem(ctx, v == FAM_RGB ? SN_DeviceRGB : v == FAM_CMYK ? SN_DeviceCMYK : SN_DeviceGray);
}

// Reads the dictionary into the group block (state 0).
int readGroup(VmContext* ctx, PdfContentState* cs, GroupFrame* g) {
    PdfFile* pf = pdfStateFile(cs);
    g->block[0] = -1;
    g->block[1] = -1;
    g->block[2] = 0;
    if (pdfAbsent(g->dict)) {
        g->block[2] = kGroupNoDictionary | kGroupIsolated;
        if (g->pageGroup) g->block[2] |= kGroupPage;
        defaultBlendSpace(ctx, g);
        return 0;
    }
    if (g->pageGroup) g->block[2] |= kGroupPage;
    VmValue s = entry(ctx, pf, g->dict, "S");
    if (vmIsCode(s)) return int(s);
    const bool luminosity = nameIs(s, "Luminosity"), alpha = nameIs(s, "Alpha"), group = nameIs(s, "Transparency");
    drop(ctx, s);
    if (!luminosity && !alpha && !group) return E_rangecheck;
    if (luminosity || alpha) {
        const VmValue form = entry(ctx, pf, g->dict, "G");
        if (vmIsCode(form)) return int(form);
        if (!pdfIsStream(form)) {
            if (vmIsHeap(form)) objRelease(ctx, form);
            return E_typecheck;
        }
        const VmValue gd = entry(ctx, pf, pdfStreamOf(form)->dict, "Group");
        objRelease(ctx, form);
        if (vmIsCode(gd)) return int(gd);
        g->group = vmIsType(gd, VT_DICT) ? gd : VM_NULL;
        if (!vmIsType(gd, VT_DICT) && vmIsHeap(gd)) objRelease(ctx, gd);
        g->block[2] |= kGroupSoftMask | kGroupIsolated;
        cs->groupFlags |= kRunningSoftMask;
        g->softMask = 1;
        g->alphaMask = alpha;
        const VmValue bc = entry(ctx, pf, g->dict, "BC");
        if (vmIsCode(bc)) return int(bc);
        g->backdrop = vmIsType(bc, VT_ARRAY) ? bc : VM_NULL;
        if (!vmIsType(bc, VT_ARRAY) && vmIsHeap(bc)) objRelease(ctx, bc);
    } else {
        objAddRef(g->dict);
        g->group = g->dict;
        for (const char* key : {"I", "K"}) {
            const VmValue b = entry(ctx, pf, g->group, key);
            if (vmIsCode(b)) return int(b);
            if (b == VM_EMPTY) continue;
            if (!vmIsBool(b)) {
                if (vmIsHeap(b)) objRelease(ctx, b);
                return E_rangecheck;
            }
            if (vmLiteral(b) == VM_TRUE) g->block[2] |= key[0] == 'I' ? kGroupIsolated : kGroupKnockout;
        }
    }
    if (g->alphaMask) {
        // An alpha mask blends in no colour space.
        g->block[0] = 0;
        return 0;
    }
    if ((g->block[2] & (kGroupIsolated | kGroupPage)) && vmIsType(g->group, VT_DICT)) {
        const VmValue cspace = entry(ctx, pf, g->group, "CS");
        if (vmIsCode(cspace)) return int(cspace);
        if (cspace != VM_EMPTY && vmLiteral(cspace) != VM_NULL) {
            // An ICC-based space paints in its alternate and names its profile
            // by number: the record's family and index word are those.
            int32_t profile = -1;
            const VmValue converted = pdfConvertColourSpaceProfile(ctx, cs, cspace, &profile);
            if (vmIsHeap(cspace)) objRelease(ctx, cspace);
            if (vmIsCode(converted)) return int(converted);
            g->space = converted;
            const int32_t family = familyOf(ctx, converted);
            if (family > 0) g->block[0] = family;
            if (profile > 0) g->block[1] = profile;
        }
    }
    defaultBlendSpace(ctx, g);
    if (g->softMask && g->block[0] <= 0) {
        // A luminosity mask blends in some space: the backdrop's count of components chooses it.
        const int32_t n = vmIsType(g->backdrop, VT_ARRAY) ? vmObj(g->backdrop)->length : 1;
        g->block[0] = n == 3 ? FAM_RGB : n == 4 ? FAM_CMYK : FAM_GRAY;
        drop(ctx, g->space);
        g->space = nameSystem(ctx, n == 3 ? SN_DeviceRGB : n == 4 ? SN_DeviceCMYK : SN_DeviceGray);
    }
    return 0;
}

// The soft mask's transfer function as a table of 257 entries and as the function itself.
int sendTransfer(VmContext* ctx, PdfContentState* cs, GroupFrame* g) {
    if (!vmIsType(g->dict, VT_DICT)) return 0;
    const VmValue tr = entry(ctx, pdfStateFile(cs), g->dict, "TR");
    if (vmIsCode(tr)) return int(tr);
    if (!vmIsType(tr, VT_DICT) && !pdfIsStream(tr)) {
        if (vmIsHeap(tr)) objRelease(ctx, tr);
        return 0;
    }
    const VmValue function = pdfConvertFunction(ctx, pdfStateFile(cs), tr);
    objRelease(ctx, tr);
    if (vmIsCode(function)) return int(function);
    g->transfer = function;
    if (const int e = funcCreate(ctx, function)) return e;
    FuncRecord* f = funcOf(ctx, function);
    if (!f || f->m != 1 || f->n < 1 || f->n > 32) return E_rangecheck;
    // 16-bit entries, 1.0 being 0x8000: the devices read them unsigned.
    uint16_t table[257];
    for (int i = 0; i <= 256; ++i) {
        float in = float(i) / 256.0f, out[32] = {};
        FuncArgs args{&in, out};
        if (const int e = funcEvaluate(ctx, f, &args)) return e;
        const float v = std::fmin(std::fmax(out[0], 0.0f), 1.0f) * 32768.0f;
        table[i] = uint16_t(std::round(v));
    }
    if (const int e = pdfControl(ctx, 0x14008, table, sizeof table)) return e == VM_NOTHANDLED ? 0 : e;
    VmValue object = function;
    const int e = pdfControl(ctx, 0x140A1, &object, sizeof object);
    return e == VM_NOTHANDLED ? 0 : e;
}

// The backdrop's components as the current colour, in the group's space.
VmValue backdropProcedure(VmContext* ctx, GroupFrame* g) {
    VmArray* bc = vmArr(g->backdrop);
    const int32_t n = bc->h.length;
    if (n < 1 || n > 32) return VmValue(E_rangecheck);
    const VmValue space = g->space;
    VmArray* a = vmNewArray(ctx, n + 3, vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    if (vmIsHeap(space)) objAddRef(space);
    a->elems[0] = space;
    a->elems[1] = pdfExecNamed(ctx, "setcolorspace");
    for (int32_t i = 0; i < n; ++i) {
        const VmValue c = objArrayGet(bc, i);
        float x;
        if (!pdfNumValue(c, &x)) {
            for (int32_t k = i + 2; k < n + 3; ++k) a->elems[k] = VM_NULL;
            objRelease(ctx, vmVal(a));
            return VmValue(E_typecheck);
        }
        if (vmIsHeap(c)) objAddRef(c);
        a->elems[i + 2] = c;
    }
    a->elems[n + 2] = pdfExecNamed(ctx, "setcolor");
    return objSetAttributes(ctx, vmVal(a), A_EXEC, 0);
}

VmValue groupStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* g = vmFrameDataAs<GroupFrame>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    auto finish = [&]() -> VmValue {
        if (cs->groupStage == 3) cs->groupStage = 4;
        return 0;
    };
    for (;;) {
        switch (g->state) {
        case 0: {
            g->state = 1;
            if (const int e = gsSave(ctx)) return VmValue(e);
            break;
        }
        case 1: {
            if (!pdfTransparencyOn(cs)) {
                if (cs->groupStage == 2) cs->groupStage = 4;
                return 0;
            }
            if (g->imageMask) {
                g->block[0] = FAM_GRAY;
                g->block[1] = -1;
                g->block[2] = kGroupSoftMask | kGroupIsolated;
                g->softMask = 1;
                g->space = nameSystem(ctx, SN_DeviceGray);
                cs->groupFlags |= kRunningSoftMask;
            } else if (const int e = readGroup(ctx, cs, g)) {
                cs->groupFlags &= uint8_t(~kRunningSoftMask);
                return VmValue(e);
            }
            // A calibrated family without a profile is named only to the SDK's
            // devices, which take the space's description (state 4).
            if (g->block[0] > 0 && (g->block[0] & FAM_CIE) && g->block[1] < 0 && g->block[1] != -2 &&
                !(vmIsType(g->group, VT_DICT) && bridgeInstalled(ctx)))
                g->block[0] = -1;
            if (g->space != VM_NULL && g->block[0] > 0) {
                g->scratch.space = g->space;
                g->scratch.family = uint32_t(g->block[0]);
                g->scratch.profileIndex = g->block[1];
            }
            g->state = 2;
            break;
        }
        case 2: {
            g->state = 3;
            if (const int e = pdfSendTransparency(ctx, cs, 0)) return VmValue(e);
            if (captureMode2(ctx)) return finish();
            break;
        }
        case 3: {
            if (cs->groupStage == 2) cs->groupStage = 3;
            if (const int e = pdfControl(ctx, 0x14003, g->block, sizeof g->block))
                if (e != VM_NOTHANDLED) return VmValue(e);
            if (captureMode2(ctx)) return finish();
            // A calibrated space follows the description.
            g->state = bridgeInstalled(ctx) && (g->block[0] & FAM_CIE) && g->block[0] > 0 && g->block[1] <= 0 &&
                               vmIsHeap(g->scratch.space)
                           ? 4
                           : 6;
            break;
        }
        case 4: {
            g->state = 6;
            // The devices take the record itself (the page's DOM device and the CIE converter read it).
            if (const int e = pdfControl(ctx, 0x40, &g->scratch, sizeof g->scratch))
                if (e != VM_NOTHANDLED) return VmValue(e);
            break;
        }
        case 6: {
            g->state = 61;
            if (const int e = gsSave(ctx)) return VmValue(e);
            break;
        }
        case 61: {
            // The group's content starts from plain compositing.
            if (GsState* gs = gsCurrent(ctx); gs && gs->saved && !gsIsClipEntry(gs->saved))
                static_cast<GsState*>(gs->saved)->saveKind = GSK_REPLAY1;
            cs->gs.fillAlpha = cs->gs.strokeAlpha = 1;
            cs->gs.blendMode = 0;
            cs->gs.softMaskNumber = 0;
            cs->gs.softMask = 0;
            cs->transparencyFlags |= g->softMask ? kFlagInGroup | kFlagInSoftMask : kFlagInGroup;
            // A device family with a profile blends in that profile: its calibrated form.
            cs->groupFamily = g->block[0] > 0 ? g->block[0] : 0;
            if (g->block[1] >= 0 && (cs->groupFamily == FAM_GRAY || cs->groupFamily == FAM_RGB || cs->groupFamily == FAM_CMYK))
                cs->groupFamily = cs->groupFamily == FAM_GRAY ? FAM_CIEA : cs->groupFamily == FAM_RGB ? FAM_CIEABC : FAM_CIEDEFG;
            if (const int e = pdfSendTransparency(ctx, cs, 0)) return VmValue(e);
            if (!g->softMask) return finish();
            g->state = 7;
            break;
        }
        case 7: {
            if (const int e = sendTransfer(ctx, cs, g)) return VmValue(e);
            if (!vmIsType(g->backdrop, VT_ARRAY) || g->alphaMask) return finish();
            // A backdrop that does not fit the group's space is left out.
            if (vmObj(g->backdrop)->length != pdfSpaceComponents(ctx, g->space)) return finish();
            g->state = 8;
            break;
        }
        case 8: {
            g->state = 5;
            const VmValue proc = backdropProcedure(ctx, g);
            if (vmIsCode(proc)) return proc;
            drop(ctx, g->backdrop);
            return pdfKeep(ctx, g->work, proc);
        }
        case 5: {
            const int e = pdfControl(ctx, 0x41, nullptr, 0);
            if (e == 0 || e == VM_NOTHANDLED) return finish();
            return VmValue(e);
        }
        default: return VmValue(E_undefined);
        }
    }
}

// --- Ending a group --------------------------------------------------------------------------

// Whether the group's own save is still on the chain, above any VM save:
// content that restored past it leaves nothing to unwind.
bool groupSavePresent(VmContext* ctx) {
    const GsState* cur = gsCurrent(ctx);
    for (const void* e = cur ? cur->saved : nullptr; e;) {
        if (gsIsClipEntry(e)) {
            e = static_cast<const GsClipEntry*>(e)->saved;
            continue;
        }
        const auto* g = static_cast<const GsState*>(e);
        if (g->saveKind == GSK_REPLAY1) return true;
        if (g->saveKind == GSK_SAVE || g->saveKind == GSK_BOTTOM) return false;
        e = g->saved;
    }
    return false;
}

struct EndFrame {
    int32_t state;
    int32_t softMask;
    int32_t here;  // the mask names itself in this state, not in the enclosing one
    int32_t unwound;
    int32_t spare[2];
};

VmValue endStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<EndFrame>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    for (;;) {
        switch (d->state) {
        case 0:
            d->state = 1;
            d->softMask = (cs->groupFlags & kRunningSoftMask) != 0;
            d->unwound = groupSavePresent(ctx);
            if (d->unwound)
                if (const int e = gsUnwindTo(ctx, nullptr, GSK_REPLAY1)) return VmValue(e);
            break;
        case 1: {
            d->state = 2;
            int32_t number = d->softMask ? ctx->g->lastSoftMask + 1 : 0;
            if (number <= 0 && d->softMask) {
                // The counter wrapped: numbering starts again.
                ctx->g->lastSoftMask = 0;
                number = 1;
            }
            if (const int e = pdfControl(ctx, 0x14004, &number, sizeof number))
                if (e != VM_NOTHANDLED) return VmValue(e);
            break;
        }
        case 2:
            d->state = 3;
            if (d->unwound)
                if (const int e = gsRestore(ctx)) return VmValue(e);
            break;
        case 3: {
            PdfContentState* target = cs->link && !d->here ? cs->link : cs;
            if (d->softMask) {
                target->gs.softMaskNumber = ++ctx->g->lastSoftMask;
                target->gs.softMask = 1;
                cs->groupFlags &= uint8_t(~kRunningSoftMask);
            }
            if (cs->groupStage == 3) cs->groupStage = 4;
            return VmValue(pdfSendTransparency(ctx, target, 1));
        }
        default: return VmValue(E_undefined);
        }
    }
}

int pushGroup(VmContext* ctx, PdfContentState* cs, VmValue dict, int pageGroup, int imageMask) {
    VmFrame* f = vmPushFrameNamed(ctx, groupStep, groupControl, 0, SN_at_PDFfileexec, sizeof(GroupFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* g = vmFrameDataAs<GroupFrame>(f);
    std::memset(g, 0, sizeof *g);
    for (VmValue* v : {&g->dict, &g->group, &g->backdrop, &g->transfer, &g->space, &g->work}) *v = VM_NULL;
    g->scratch.space = g->scratch.colorantName = g->scratch.pattern = g->scratch.attributes = VM_NULL;
    g->pageGroup = pageGroup;
    g->imageMask = imageMask;
    if (vmIsType(dict, VT_DICT)) {
        objAddRef(dict);
        g->dict = dict;
    }
    cs->groupStage = 2;
    return VM_PUSHED;
}

int pushEnd(VmContext* ctx, PdfContentState* cs, int here) {
    if (!pdfTransparencyOn(cs)) return gsRestore(ctx);
    VmFrame* f = vmPushFrameNamed(ctx, endStep, nullptr, 0, SN_at_PDFfileexec, sizeof(EndFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<EndFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->state = 0;
    d->softMask = 0;
    d->here = here;
    d->unwound = 0;
    return VM_PUSHED;
}

// --- Image soft masks ------------------------------------------------------------------------

struct ImageMaskFrame {
    int32_t state;
    // The state's compositing, which the mask's group resets for its content.
    float fillAlpha, strokeAlpha;
    int32_t blendMode, softMaskNumber, flags, family;
    uint8_t alphaIsShape, textKnockout, softMask, groupFlags;
    VmValue mask;    // the procedure painting the soft-mask image (counted)
    VmValue image;   // the procedure painting the image (counted)
    VmValue source;  // the soft-mask image's data (counted)
    VmValue matte;        // the procedure painting the one pixel of the /Matte colour (counted), or VM_NULL
    VmValue matteSource;  // its data (counted), or VM_NULL
};

int imageMaskControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* m = vmFrameDataAs<ImageMaskFrame>(f);
    VmContext* ctx = f->ctx;
    for (VmValue* file : {&m->source, &m->matteSource})
        if (vmIsType(*file, VT_FILE)) fileClose(ctx, vmFileOf(*file), 0);
    for (VmValue* v : {&m->mask, &m->image, &m->source, &m->matte, &m->matteSource}) drop(ctx, *v);
    if (PdfContentState* cs = pdfCurrentState(ctx)) cs->flags &= ~PCS_SOFTMASKIMAGE;
    return 0;
}

void keepCompositing(ImageMaskFrame* m, const PdfContentState* cs) {
    m->fillAlpha = cs->gs.fillAlpha;
    m->strokeAlpha = cs->gs.strokeAlpha;
    m->blendMode = cs->gs.blendMode;
    m->softMaskNumber = cs->gs.softMaskNumber;
    m->alphaIsShape = cs->gs.alphaIsShape;
    m->textKnockout = cs->gs.textKnockout;
    m->softMask = cs->gs.softMask;
    m->flags = cs->transparencyFlags;
    m->family = cs->groupFamily;
    m->groupFlags = cs->groupFlags;
}

void restoreCompositing(const ImageMaskFrame* m, PdfContentState* cs) {
    cs->gs.fillAlpha = m->fillAlpha;
    cs->gs.strokeAlpha = m->strokeAlpha;
    cs->gs.blendMode = m->blendMode;
    cs->gs.softMaskNumber = m->softMaskNumber;
    cs->gs.alphaIsShape = m->alphaIsShape;
    cs->gs.textKnockout = m->textKnockout;
    cs->gs.softMask = m->softMask;
    cs->transparencyFlags = m->flags;
    cs->groupFamily = m->family;
    cs->groupFlags = m->groupFlags;
}

VmValue imageMaskStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* m = vmFrameDataAs<ImageMaskFrame>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    switch (m->state) {
    case 0:
        m->state = 1;
        keepCompositing(m, cs);
        // The mask ends with the image.
        if (const int e = gsSave(ctx)) return VmValue(e);
        [[fallthrough]];
    case 1: m->state = 2; return VmValue(pushGroup(ctx, cs, VM_NULL, 0, 1));
    case 2: m->state = 3; return m->mask;
    case 3: m->state = 4; return VmValue(pushEnd(ctx, cs, 1));
    case 4: {
        // The image paints with the state's compositing under its own mask,
        // which takes the place of the state's.
        m->state = 5;
        const int32_t number = cs->gs.softMaskNumber;
        restoreCompositing(m, cs);
        cs->gs.softMaskNumber = number;
        cs->gs.softMask = 1;
        if (const int e = pdfSendTransparency(ctx, cs, 0)) return VmValue(e);
        if (m->matte != VM_NULL) {
            // The matte colour the image's samples were premultiplied with, before the image.
            m->state = 8;
            if (const int e = pdfControl(ctx, 0x14007, nullptr, 0); e && e != VM_NOTHANDLED) return VmValue(e);
            return m->matte;
        }
        return m->image;
    }
    case 8: m->state = 5; return m->image;
    case 5:
        m->state = 6;
        restoreCompositing(m, cs);
        if (const int e = gsRestore(ctx)) return VmValue(e);
        [[fallthrough]];
    case 6: {
        m->state = 7;
        cs->flags &= ~PCS_SOFTMASKIMAGE;
        // The soft mask is complete.
        int32_t done = 0;
        if (const int e = pdfControl(ctx, 0x14006, &done, sizeof done); e && e != VM_NOTHANDLED) return VmValue(e);
        return VmValue(pdfSendTransparency(ctx, cs, 0));
    }
    default: return 0;
    }
}

// A tiling pattern colour whose record is marked as painting with transparency.
bool tilingUsesTransparency(const PdfColour& c) {
    if (!(c.record.family & FAM_PATTERN)) return false;
    const PatternInstanceHead* p = colourPatternInstanceOf(c.record.pattern);
    return p && p->patternType == 1 && (p->h.attrs & kPatternUsesTransparency);
}

}  // namespace

int pdfPaintWithImageSoftMask(VmContext* ctx, VmValue maskProc, VmValue maskSource, VmValue imageProc,
                              VmValue matteProc, VmValue matteSource) {
    VmFrame* f = vmPushFrameNamed(ctx, imageMaskStep, imageMaskControl, 0, SN_at_PDFfileexec, sizeof(ImageMaskFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* m = vmFrameDataAs<ImageMaskFrame>(f);
    std::memset(m, 0, sizeof *m);
    for (VmValue v : {maskProc, maskSource, imageProc, matteProc, matteSource})
        if (vmIsHeap(v)) objAddRef(v);
    m->mask = maskProc;
    m->source = maskSource;
    m->image = imageProc;
    m->matte = matteProc;
    m->matteSource = matteSource;
    return VM_PUSHED;
}

bool pdfTransparencyOn(PdfContentState* cs) {
    if (!cs || !cs->file) return false;
    PdfFile* pf = pdfStateFile(cs);
    return pf->transparency[2] && (pf->flags & PDFF_PAGE_TRANSPARENCY);
}

int pdfSetBlendMode(VmContext*, PdfContentState* cs, VmValue value) {
    if (pdfAbsent(value)) return 0;
    if (vmIsName(value) || vmIsType(value, VT_STRING)) {
        const int i = blendIndex(value);
        cs->gs.blendMode = i < 0 ? 0 : i;
        return 0;
    }
    if (!vmIsType(value, VT_ARRAY)) return E_typecheck;
    VmArray* a = vmArr(value);
    if (a->h.length > 0 && !vmIsName(objArrayGet(a, 0))) return E_typecheck;
    for (int32_t k = 0; k < a->h.length; ++k) {
        const int i = blendIndex(objArrayGet(a, k));
        if (i >= 0 && vmIsName(objArrayGet(a, k))) {
            cs->gs.blendMode = i;
            return 0;
        }
    }
    cs->gs.blendMode = 0;
    return 0;
}

void pdfTransparencyFlags(VmContext* ctx, PdfContentState* cs) {
    const int32_t old = cs->transparencyFlags;
    int32_t flags = cs->inheritedFlags ? *cs->inheritedFlags
                    : cs->link         ? (cs->link->transparencyFlags | (old & kFlagInGroup))
                                       : (old & kFlagInGroup);
    const PdfGsBlock& gs = cs->gs;
    if (gs.blendMode == 0) {
        if (gs.fillAlpha < 1 || cs->fillTransparent || tilingUsesTransparency(gs.fill)) flags |= kFlagFill;
        if (gs.strokeAlpha < 1 || cs->strokeTransparent || tilingUsesTransparency(gs.stroke)) flags |= kFlagStroke;
    } else if (gs.blendMode >= 12) {
        flags |= kFlagFill | kFlagStroke | kFlagNonSeparable;
    } else {
        flags |= kFlagFill | kFlagStroke;
    }
    if (old & kFlagInSoftMask) flags |= kFlagInSoftMask | kFlagFill | kFlagStroke;
    // A group that blends in a space other than the device's makes every mark
    // go through compositing. The device's byte: 1 RGB, 2 gray, anything else CMYK.
    if (cs->groupFamily > 0) {
        const int32_t f = cs->groupFamily;
        const int32_t mapped = f == FAM_CMYK ? 4 : f == FAM_RGB ? 1 : f == FAM_GRAY ? 2 : 0;
        const GsState* g = gsCurrent(ctx);
        if (g && g->pd) {
            const int32_t model = g->pd->colourModel == 1 ? 1 : g->pd->colourModel == 2 ? 2 : 4;
            if (mapped != model) flags |= kFlagFill | kFlagStroke;
        }
    }
    cs->transparencyFlags = flags;
}

int pdfSendTransparency(VmContext* ctx, PdfContentState* cs, int force) {
    if (!pdfTransparencyOn(cs)) return 0;
    pdfTransparencyFlags(ctx, cs);
    PdfTransparencyBlock b{};
    b.alphaIsShape = cs->gs.alphaIsShape;
    b.textKnockout = cs->gs.textKnockout;
    b.flags = uint8_t(cs->transparencyFlags);
    b.blendMode = cs->gs.blendMode;
    // Alphas outside 0..1 are clipped, as the devices expect.
    b.fillAlpha = std::isfinite(cs->gs.fillAlpha) ? std::fmin(std::fmax(cs->gs.fillAlpha, 0.0f), 1.0f) : 1.0f;
    b.strokeAlpha = std::isfinite(cs->gs.strokeAlpha) ? std::fmin(std::fmax(cs->gs.strokeAlpha, 0.0f), 1.0f) : 1.0f;
    b.softMask = cs->gs.softMaskNumber;
    PdfContentState* root = outermost(cs);
    if (!force && root->haveLastSent && std::memcmp(&root->lastSent, &b, sizeof b) == 0) return 0;
    root->lastSent = b;
    root->haveLastSent = 1;
    const int e = pdfControl(ctx, 0x14001, &b, sizeof b);
    return e == VM_NOTHANDLED ? 0 : e;
}

int pdfBeginGroup(VmContext* ctx, PdfContentState* cs, VmValue dict, int pageGroup) {
    return pushGroup(ctx, cs, dict, pageGroup, 0);
}

int pdfEndGroup(VmContext* ctx, PdfContentState* cs) { return pushEnd(ctx, cs, 0); }
