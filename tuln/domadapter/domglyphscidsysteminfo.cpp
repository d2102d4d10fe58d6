// CID system information for OpenType fonts of the CID road: the font's own
// CID map as a CIDSystemInfo with its inverse and the glyphs no CID reaches,
// and the Unicode-to-CID registry that the host operator
// "OrvoEnsureUnicodeCIDMapsLoaded" fills from the Unicode CMaps.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "domfont.h"
#include "domtext.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

bool CUnicodeCIDMap::hasMap(VmValue name) const { return m_maps.count(name) != 0; }

void CUnicodeCIDMap::reserveRanges(VmValue name, size_t count) { m_maps[name].reserve(count); }

void CUnicodeCIDMap::clearMap(VmValue name) {
    auto it = m_maps.find(name);
    if (it != m_maps.end()) it->second.clear();
}

void CUnicodeCIDMap::addRange(VmValue name, uint16_t first, uint16_t last, int32_t cid) {
    m_maps[name].push_back(Range{first, last, cid});
}

bool CUnicodeCIDMap::findCIDForUnicode(VmValue name, uint32_t code, int32_t* cid) const {
    const auto it = m_maps.find(name);
    if (it == m_maps.end()) {
        KPL::reportWarningMessage("TulnOrvo::CUnicodeCIDMap::findCIDForUnicode", "Failed to get a Unicode2CIDMap!");
        return false;
    }
    for (const Range& r : it->second)
        if (r.first <= code && code <= r.last) {
            *cid = r.cid + int32_t(code - r.first);
            return true;
        }
    return false;
}

}  // namespace TulnOrvo

namespace KPL {

namespace {

// The operators a CMap file meets while the loader runs it (variants).
enum : int {
    kFindResource, kDefineResource, kBeginCodespace, kEndCodespace, kBeginCMap, kUseCMap, kEndCMap,
    kBeginNotdef, kEndNotdef, kBeginCidRange, kEndCidRange,
};
const char* const kCMapOperators[] = {
    "findresource", "defineresource", "begincodespacerange", "endcodespacerange", "begincmap", "usecmap",
    "endcmap", "beginnotdefrange", "endnotdefrange", "begincidrange", "endcidrange",
};

TulnOrvo::CUnicodeCIDMap* registryOf(VmContext* ctx) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    return s ? static_cast<TulnOrvo::CUnicodeCIDMap*>(s->unicodeCIDMap) : nullptr;
}

int64_t markDepth(VmContext* ctx) {
    for (int64_t i = 0; i < vmStackCount(ctx) - 1; ++i)
        if (vmLiteral(ctx->top[-i]) == VM_MARK) return i;
    return -1;
}

bool twoByteCode(VmValue v, uint16_t* out, int* error) {
    if (!vmIsType(v, VT_STRING)) return *error = E_typecheck, false;
    if (vmStr(v)->h.length != 2) return *error = E_rangecheck, false;
    *out = uint16_t(vmStr(v)->chars[0] << 8 | vmStr(v)->chars[1]);
    return true;
}

// Only cidrange sections reach the registry; everything else a CMap file
// does is answered without effect (it defines no resource).
int cidProcSetOperator(VmContext* ctx, VmOperator* op) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    TulnOrvo::CUnicodeCIDMap* registry = registryOf(ctx);
    if (!s || !registry) return E_undefined;
    auto need = [&](int n) { return vmHas(ctx, n); };
    const int variant = vmIsInt(op->arg) ? vmIntOf(op->arg) : -1;
    switch (variant) {
    case kFindResource:
    case kDefineResource: {
        const int n = variant == kFindResource ? 2 : 3;
        if (!need(n)) return E_stackunderflow;
        vmPop(ctx, n);
        VmDict* d = vmNewDict(ctx, 4, ctx->allocMode ? 1 : 0);
        if (!d) return E_VMerror;
        return vmPush(ctx, vmVal(d));
    }
    case kBeginCodespace:
    case kBeginNotdef:
    case kBeginCidRange:
        if (!need(1)) return E_stackunderflow;
        vmPop(ctx, 1);
        return vmPush(ctx, VM_MARK);
    case kEndCodespace:
    case kEndNotdef: {
        const int64_t depth = markDepth(ctx);
        if (depth < 0) return E_unmatchedmark;
        vmPop(ctx, int(depth + 1));
        return 0;
    }
    case kBeginCMap: registry->clearMap(s->currentCMapName); return 0;
    case kUseCMap:
        if (!need(1)) return E_stackunderflow;
        vmPop(ctx, 1);
        return 0;
    case kEndCMap: return 0;
    case kEndCidRange: {
        const int64_t depth = markDepth(ctx);
        if (depth < 0) return E_unmatchedmark;
        if (depth % 3) return E_rangecheck;
        registry->reserveRanges(s->currentCMapName, size_t(depth / 3));
        for (int64_t i = depth; i > 0; i -= 3) {
            uint16_t first = 0, last = 0;
            int error = 0;
            const VmValue cid = ctx->top[-(i - 3)];
            if (!twoByteCode(ctx->top[-(i - 1)], &first, &error) || !twoByteCode(ctx->top[-(i - 2)], &last, &error))
                return error;
            if (!vmIsInt(cid)) return E_typecheck;
            registry->addRange(s->currentCMapName, first, last, vmIntOf(cid));
        }
        vmPop(ctx, int(depth + 1));
        return 0;
    }
    default: return E_undefined;
    }
}

struct EnsureStep {
    int32_t stage;
    uint32_t savedMode;
    VmValue savedComments;  // counted
    VmDict* operators;      // counted
    VmValue names;          // counted
    int32_t next;
    uint32_t dictDepth;
    uint8_t modeChanged;
    uint8_t running;
};

void putBack(VmContext* ctx, EnsureStep* r) {
    if (!r->running) return;
    r->running = 0;
    dictStackPopTo(ctx, r->dictDepth);
    VmValue& slot = ctx->up.objs[UPO_CommentDict];
    if (vmIsHeap(slot)) objRelease(ctx, slot);
    slot = r->savedComments;
    r->savedComments = VM_NULL;
    if (r->modeChanged) vmSetGlobalMode(ctx, 0);
    r->modeChanged = 0;
}

int ensureCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<EnsureStep>(f);
    putBack(f->ctx, r);
    if (r->operators) objRelease(f->ctx, vmVal(r->operators));
    if (vmIsHeap(r->names)) objRelease(f->ctx, r->names);
    r->operators = nullptr;
    r->names = VM_NULL;
    return 1;
}

// An operator record of global VM, as the host operators have, with its variant.
int defineCMapOperator(VmContext* ctx, VmDict* dict, VmValue name, int variant) {
    auto* op = static_cast<VmOperator*>(vmAllocBlock(ctx, sizeof(VmOperator), 8));
    if (!op) return E_VMerror;
    op->h = VmObject{1, A_XOPER | A_GLOBAL | A_READ | A_EXEC, VT_OPERATOR, 0, 0, 0};
    op->proc = cidProcSetOperator;
    op->name = vmLiteral(name);
    op->arg = vmInt(variant);
    const int e = dictPut(ctx, dict, vmLiteral(name), vmVal(op));
    if (e) objRelease(ctx, vmVal(op));
    return e;
}

int cmapOperators(VmContext* ctx, VmDict** out) {
    const VmValue global = dictStackLookupSysName(ctx, SN_globaldict);
    if (!vmIsType(global, VT_DICT)) return E_undefined;
    const VmValue key = nameFromCString(ctx, "OrvoCIDProcSetProcs");
    if (vmIsCode(key)) return int(key);
    VmValue d = dictGet(ctx, vmDictOf(global), key);
    if (!vmIsType(d, VT_DICT)) {
        const uint32_t mode = ctx->allocMode;
        if (!mode) vmSetGlobalMode(ctx, 1);
        VmDict* made = vmNewDict(ctx, 11, 1);
        int e = made ? 0 : E_VMerror;
        for (int i = 0; !e && i < int(sizeof kCMapOperators / sizeof kCMapOperators[0]); ++i) {
            const VmValue n = nameFromCString(ctx, kCMapOperators[i]);
            e = vmIsCode(n) ? int(n) : defineCMapOperator(ctx, made, n, i);
        }
        if (!e) {
            objAddRef(vmVal(made));
            e = dictPut(ctx, vmDictOf(global), key, vmVal(made));
            if (e) objRelease(ctx, vmVal(made));
        }
        if (!mode) vmSetGlobalMode(ctx, 0);
        if (e) {
            if (made) objRelease(ctx, vmVal(made));
            return e;
        }
        d = vmVal(made);
    } else {
        objAddRef(d);
    }
    *out = vmDictOf(d);
    return 0;
}

VmValue ensureStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<EnsureStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0: {
            r->stage = 1;
            if (const int e = cmapOperators(ctx, &r->operators)) return VmValue(e);
            if (!registryOf(ctx)) return VmValue(E_undefined);
            break;
        }
        case 1: {
            if (r->next >= vmArr(r->names)->h.length) {
                r->stage = 3;
                break;
            }
            const VmValue name = vmLiteral(vmArr(r->names)->elems[r->next++]);
            if (!vmIsName(name)) return VmValue(E_typecheck);
            if (registryOf(ctx)->hasMap(name)) break;
            const std::string file = "%resource%CMap/" + std::string(nameText(name), nameLength(name));
            int64_t bytes = 0, pages = 0, referenced = 0, created = 0;
            int directory = 0;
            if (fsFileStatus(ctx, file.c_str(), &bytes, &pages, &referenced, &created, &directory) != 0 || directory)
                break;
            r->modeChanged = ctx->allocMode == 0;
            if (r->modeChanged) vmSetGlobalMode(ctx, 1);
            const VmValue fv = fsOpenFile(ctx, file.c_str(), FM_READ, 0);
            if (vmIsCode(fv)) {
                if (r->modeChanged) vmSetGlobalMode(ctx, 0);
                r->modeChanged = 0;
                break;
            }
            VmValue& slot = ctx->up.objs[UPO_CommentDict];
            r->savedComments = slot;
            slot = VM_NULL;
            r->dictDepth = ctx->ddepth;
            r->running = 1;
            // The dictionary stack holds a reference of its own.
            objAddRef(vmVal(r->operators));
            if (const int e = dictStackPush(ctx, r->operators)) {
                objRelease(ctx, vmVal(r->operators));
                objRelease(ctx, fv);
                return VmValue(e);
            }
            domAdapterStateOf(ctx)->currentCMapName = name;
            r->stage = 2;
            if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) {
                objRelease(ctx, fv);
                return VmValue(E_stackoverflow);
            }
            const VmValue runnable = objSetAttributes(ctx, fv, 1, 0);
            if (vmIsCode(runnable)) {
                objRelease(ctx, fv);
                return runnable;
            }
            vmPush(ctx, runnable);
            if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            break;
        }
        case 2:
            r->stage = 1;
            putBack(ctx, r);
            break;
        case 3:
            r->stage = 4;
            if (vmHas(ctx, 1) && ctx->top[0] == r->names) vmPop(ctx, 1);
            break;
        case 4: return 0;
        default: domUnknownStage("ensureUnicodeCIDMapsFetch", __LINE__);
        }
    }
}

}  // namespace

int opEnsureUnicodeCIDMapsLoaded(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1) || ctx->top[0] == VM_EMPTY) return E_stackunderflow;
    const VmValue names = ctx->top[0];
    if (!vmIsType(names, VT_ARRAY)) return E_typecheck;
    int error = 0;
    auto* r = static_cast<EnsureStep*>(domPushStep(ctx, ensureStep, ensureCleanup, sizeof(EnsureStep), &error));
    if (!r) return error;
    objAddRef(names);
    r->names = names;
    r->savedComments = VM_NULL;
    return VM_PUSHED;
}

bool registerUnicodeCIDMapsOperator(VmContext* ctx) {
    return vmDefineHostOperator(ctx, "OrvoEnsureUnicodeCIDMapsLoaded", opEnsureUnicodeCIDMapsLoaded, VM_NULL) == 0;
}

const char* const kPreloadUnicodeCIDMaps =
    "mark { [ /UniJIS-UCS2-H /UniCNS-UCS2-H /UniGB-UCS2-H /UniKS-UCS2-H ] OrvoEnsureUnicodeCIDMapsLoaded } "
    "stopped { (Could not load Unicode->CID CMaps!\\n) print } if cleartomark\n";

std::vector<int32_t> domCreateUnencodedRanges(const std::vector<uint8_t>& encoded) {
    if (encoded.empty()) throwKPLError(KPL_ERR_VECTOR_ACCESS, "KPL::createUnencodedRanges", __LINE__);
    std::vector<int32_t> out;
    const int32_t n = int32_t(encoded.size());
    for (int32_t g = 0; g < n;) {
        if (encoded[size_t(g)]) {
            ++g;
            continue;
        }
        const int32_t first = g;
        // A run never crosses a multiple of 256.
        while (g + 1 < n && !encoded[size_t(g + 1)] && (g + 1) % 256 != 0) ++g;
        out.push_back(first);
        out.push_back(g);
        ++g;
    }
    return out;
}

int domMakeCIDInfoForFont(VmContext* ctx, IDOMFont* font, uint32_t face) {
    if (!font) {
        reportWarningMessage("domMakeCIDInfoForFont", "Expected a font!");
        return E_invalidfont;
    }
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !(s->paintFlags & DOM_PAINT_PDFOUT)) return vmPush(ctx, VM_NULL);
    // The font's own CID map at face 0 gives its collection; the derivation
    // from code pages and Unicode CMaps is not made here: such fonts stay
    // Identity-keyed.
    shared_ptr<IDOMFontOpenType::CCIDMap> map;
    uint16_t glyphs = 0;
    if (const int e = domGuard(ctx, E_invalidfont, [&] {
            auto* ot = dynamic_cast<IDOMFontOpenType*>(font);
            if (ot) map = ot->getCIDMap();
            if (map && face == 0 && map->ordering != "Identity") {
                IKPLClassFactory* factory = domJobGetClassFactory(ctx);
                const shared_ptr<IFontLibrary> library = factory ? IFontLibrary::create(factory) : nullptr;
                if (!library) return int(E_invalidfont);
                glyphs = library->getNumGlyphs(shared_ptr<IDOMFontSource>(ot), 0);
            } else {
                map = nullptr;
            }
            return 0;
        }))
        return e;
    if (!map) return vmPush(ctx, VM_NULL);
    return domGuard(ctx, E_invalidfont, [&]() -> int {
        const uint32_t cids = map->cidToGlyph.size();
        VmDict* csi = vmNewDict(ctx, 6, 1);
        VmString* cidMap = vmNewString(ctx, int64_t(cids) * 2, 1);
        VmDict* inverse = vmNewDict(ctx, 100, 1);
        VmString* reg = vmNewStringFrom(ctx, map->registry.data(), map->registry.size(), 1);
        VmString* ord = vmNewStringFrom(ctx, map->ordering.data(), map->ordering.size(), 1);
        std::vector<uint8_t> encoded(glyphs ? glyphs : 1, 0);
        auto fail = [&](int e) {
            for (VmObject* o : {(VmObject*)csi, (VmObject*)cidMap, (VmObject*)inverse, (VmObject*)reg, (VmObject*)ord})
                if (o) objRelease(ctx, vmVal(o));
            return e;
        };
        if (!csi || !cidMap || !inverse || !reg || !ord) return fail(E_VMerror);
        for (uint32_t c = 0; c < cids; ++c) {
            const uint16_t g = map->cidToGlyph[c];
            // A glyph past the font's glyphs is damage: the entry is left out.
            if (g >= glyphs) {
                cidMap->chars[2 * c] = cidMap->chars[2 * c + 1] = 0;
                continue;
            }
            cidMap->chars[2 * c] = uint8_t(g >> 8);
            cidMap->chars[2 * c + 1] = uint8_t(g);
            if (dictGet(ctx, inverse, vmInt(g)) == VM_EMPTY) {
                if (dictPut(ctx, inverse, vmInt(g), vmInt(int32_t(c)))) return fail(E_VMerror);
            }
            encoded[g] = 1;
        }
        const std::vector<int32_t> ranges = domCreateUnencodedRanges(encoded);
        VmArray* unencoded = vmNewArray(ctx, int64_t(ranges.size()), 1);
        if (!unencoded) return fail(E_VMerror);
        for (size_t i = 0; i < ranges.size(); ++i) unencoded->elems[i] = vmInt(ranges[i]);
        int e = dictPutSysName(ctx, csi, SN_Registry, vmVal(reg));
        reg = nullptr;
        if (!e) e = dictPutSysName(ctx, csi, SN_Ordering, vmVal(ord));
        ord = nullptr;
        if (!e) e = dictPutSysName(ctx, csi, SN_Supplement, vmInt(map->supplement));
        if (!e) e = dictPutSysName(ctx, csi, SN_CIDMap, vmVal(cidMap));
        cidMap = nullptr;
        if (!e) e = dictPutSysName(ctx, csi, SN_InvCIDMap, vmVal(inverse));
        inverse = nullptr;
        const VmValue key = nameFromCString(ctx, "UnencodedRanges");
        if (!e) e = vmIsCode(key) ? int(key) : dictPut(ctx, csi, key, vmVal(unencoded));
        if (e) {
            objRelease(ctx, vmVal(unencoded));
            return fail(E_VMerror);
        }
        return vmPush(ctx, vmVal(csi));
    });
}

}  // namespace KPL
