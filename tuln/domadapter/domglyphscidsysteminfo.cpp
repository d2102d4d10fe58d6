// CID system information for OpenType fonts of the CID road: the font's own
// CID map as a CIDSystemInfo with its inverse and the glyphs no CID reaches,
// and the Unicode-to-CID registry that the host operator
// "OrvoEnsureUnicodeCIDMapsLoaded" fills from the Unicode CMaps.
#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "domfont.h"
#include "domtext.h"
#include "font_opentype.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

// The maps belong to the registry object, keyed by CMap name, and a lookup needs that name as well
// as the code. Handles come from here as shared pointers.
KPL::shared_ptr<CUnicodeCIDMap> CUnicodeCIDMap::create() { return KPL::makeObject<CUnicodeCIDMap>(); }

// True as soon as an entry exists, even one without ranges. The loader takes this as its sign that
// a CMap has already been read and need not be opened again.
bool CUnicodeCIDMap::hasMap(VmValue name) const { return m_maps.count(name) != 0; }

// Indexing creates the entry when the name is new, so an empty cidrange section is enough to make
// hasMap true for that name.
void CUnicodeCIDMap::reserve(VmValue name, size_t count) { m_maps[name].reserve(count); }

// Only an existing entry is emptied; an unknown name stays unknown, so beginning a CMap does not
// by itself make hasMap true.
void CUnicodeCIDMap::clear(VmValue name) {
    auto it = m_maps.find(name);
    if (it != m_maps.end()) it->second.clear();
}

// Ranges are kept in the order of arrival, neither sorted nor merged, and that order matters to
// the lookup. Both ends are inclusive, and cid belongs to first.
void CUnicodeCIDMap::addRange(VmValue name, uint16_t first, uint16_t last, int32_t cid) {
    m_maps[name].push_back(Range{first, last, cid});
}

// Finds the CID by a linear scan in which the first range holding the code wins, so an earlier
// range hides a later one that overlaps it. With the range 0x20 to 0x7E starting at CID 1, code
// 0x41 gives 1 + 0x21 = 34. On false, *cid is left as it was.
bool CUnicodeCIDMap::findCIDForUnicode(VmValue name, uint32_t code, int32_t* cid) const {
    const auto it = m_maps.find(name);
    // A name without a map is reported, while a code outside the ranges of a known map fails
    // silently at the end; callers that expect a map to be absent ask hasMap first.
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
    // These values are also the indices of kCMapOperators: cmapOperators passes the index as the
    // variant and cidProcSetOperator switches on it. Both lists must change together and in the
    // same order.
    kFindResource, kDefineResource, kBeginCodespace, kEndCodespace, kBeginCMap, kUseCMap, kEndCMap,
    kBeginNotdef, kEndNotdef, kBeginCidRange, kEndCidRange,
};
// Names in the order of the enumeration above. There are 11, which is also the size cmapOperators
// gives its dictionary.
const char* const kCMapOperators[] = {
    "findresource", "defineresource", "begincodespacerange", "endcodespacerange", "begincmap", "usecmap",
    "endcmap", "beginnotdefrange", "endnotdefrange", "begincidrange", "endcidrange",
};

// Null when the context has no adapter state or the state has no registry; callers turn that into
// an error or a null result. The pointer is borrowed from the state.
TulnOrvo::CUnicodeCIDMap* registryOf(VmContext* ctx) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    return s ? static_cast<TulnOrvo::CUnicodeCIDMap*>(s->unicodeCIDMap) : nullptr;
}

// Counts the operands above the nearest mark, or gives -1 when there is none. With a mark below
// three operands the result is 3, so a caller pops depth + 1 to take the mark as well.
int64_t markDepth(VmContext* ctx) {
    for (int64_t i = 0; i < vmStackCount(ctx); ++i)
        if (vmLiteral(ctx->top[-i]) == VM_MARK) return i;
    return -1;
}

// Reads a code as a big-endian pair, so the bytes 0x30 0x42 become 0x3042. Other lengths are
// refused because ranges hold 16-bit codes; on failure *error is set and *out is not touched.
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
    // One procedure serves all the operators and tells them apart by the integer in the record.
    // Anything but an integer becomes -1 and ends in the default case.
    const int variant = vmIsInt(op->arg) ? vmIntOf(op->arg) : -1;
    switch (variant) {
    case kFindResource:
    case kDefineResource: {
        // findresource takes a key and a category, defineresource also the instance. Both leave
        // one value, so that a CMap file's following begin or pop finds its operand.
        const int n = variant == kFindResource ? 2 : 3;
        if (!need(n)) return E_stackunderflow;
        vmPop(ctx, n);
        // The dictionary is empty on purpose of lookup: when a file opens it with begin, names
        // such as begincmap are not found in it and fall through to the operator dictionary that
        // ensureStep put beneath.
        VmDict* d = vmNewDict(ctx, 4, ctx->allocMode ? 1 : 0);
        if (!d) return E_VMerror;
        return vmPush(ctx, vmVal(d));
    }
    case kBeginCodespace:
    case kBeginNotdef:
    case kBeginCidRange:
        if (!need(1)) return E_stackunderflow;
        vmPop(ctx, 1);
        // The count before a section is dropped and a mark takes its place. The matching end
        // operator measures the section by this mark, not by the count the file announced.
        return vmPush(ctx, VM_MARK);
    case kEndCodespace:
    case kEndNotdef: {
        // Codespace and notdef sections are thrown away whole, mark included, without looking at
        // the operands.
        const int64_t depth = markDepth(ctx);
        if (depth < 0) return E_unmatchedmark;
        vmPop(ctx, int(depth + 1));
        return 0;
    }
    // Starts the current map afresh. The name is the one ensureStep stored before running the
    // file, not a name the file defines for itself.
    case kBeginCMap: registry->clear(s->currentCMapName); return 0;
    // The named base CMap is not loaded or merged, so a map that builds on another holds only the
    // ranges listed in its own file.
    case kUseCMap:
        if (!need(1)) return E_stackunderflow;
        vmPop(ctx, 1);
        return 0;
    case kEndCMap: return 0;
    case kEndCidRange: {
        const int64_t depth = markDepth(ctx);
        if (depth < 0) return E_unmatchedmark;
        // Each range is a triple of first code, last code and CID, so a remainder means a broken
        // section. It is tested before anything is added.
        if (depth % 3) return E_rangecheck;
        registry->reserve(s->currentCMapName, size_t(depth / 3));
        // Walks from the deepest triple up, which keeps the file's order. With depth 6 the first
        // round reads top[-5], top[-4] and top[-3], the second top[-2], top[-1] and top[0].
        // Operands stay on the stack until all triples are read.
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

// State of one run of the loading operator, kept in its frame across the execution of the CMap
// files. running tells that the comment slot and dictionary stack are changed and must be put
// back; next indexes the names array.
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

// Undoes what ensureStep set up for one file. It runs after a file has finished and again from the
// cleanup, and the running flag makes the second call harmless. Without it an error inside a CMap
// file would leave the dictionaries, comment slot and allocation mode changed for the caller.
void putBack(VmContext* ctx, EnsureStep* r) {
    if (!r->running) return;
    r->running = 0;
    // The depth was taken before the operator dictionary was pushed, so this removes that
    // dictionary together with any the file opened and did not close.
    dictStackPopTo(ctx, r->dictDepth);
    // Whatever the slot holds now is released first, then the saved value moves back with its
    // reference. Clearing savedComments keeps that reference from being given back twice.
    VmValue& slot = ctx->up.objs[UPO_CommentDict];
    if (vmIsHeap(slot)) objRelease(ctx, slot);
    slot = r->savedComments;
    r->savedComments = VM_NULL;
    if (r->modeChanged) vmSetGlobalMode(ctx, 0);
    r->modeChanged = 0;
}

// Reason 2 leaves the frame's data alone. Otherwise the surroundings are restored first and the
// frame's references dropped after, and the fields are cleared so that a further call finds
// nothing to release.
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
    // The record starts with one reference, which the dictionary takes over when the put succeeds;
    // only on failure is it released here.
    const int e = dictPut(ctx, dict, vmLiteral(name), vmVal(op));
    if (e) objRelease(ctx, vmVal(op));
    return e;
}

// Builds the operator dictionary on first use and keeps it in globaldict, so later calls find the
// same one. The caller receives a counted reference in *out and must release it.
int cmapOperators(VmContext* ctx, VmDict** out) {
    const VmValue global = dictStackLookupSysName(ctx, SN_globaldict);
    if (!vmIsType(global, VT_DICT)) return E_undefined;
    const VmValue key = nameFromCString(ctx, "OrvoCIDProcSetProcs");
    if (vmIsCode(key)) return int(key);
    VmValue d = dictGet(ctx, vmDictOf(global), key);
    if (!vmIsType(d, VT_DICT)) {
        const uint32_t mode = ctx->allocMode;
        // The dictionary and its operators outlive this call through globaldict, so they are made
        // in global mode. The earlier mode comes back on success and on failure alike.
        if (!mode) vmSetGlobalMode(ctx, 1);
        VmDict* made = vmNewDict(ctx, 11, 1);
        int e = made ? 0 : E_VMerror;
        for (int i = 0; !e && i < int(sizeof kCMapOperators / sizeof kCMapOperators[0]); ++i) {
            const VmValue n = nameFromCString(ctx, kCMapOperators[i]);
            e = vmIsCode(n) ? int(n) : defineCMapOperator(ctx, made, n, i);
        }
        if (!e) {
            // Two holders need two references: the one from creation goes to the caller, this
            // added one to globaldict. If the put fails the added one is dropped at once and the
            // first one further down.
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

// Loads the CMaps of the names array one after another. Stage 1 picks the next name and starts its
// file, stage 2 restores the surroundings and returns to stage 1, stage 3 removes the operand. The
// stage is advanced before a call that may hand control to the interpreter, so the next entry
// continues behind it.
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
            // A loaded map is skipped, which makes the operator cheap to repeat. The break leaves
            // only the switch; the outer loop then goes on with the next name.
            if (registryOf(ctx)->hasMap(name)) break;
            const std::string file = "%resource%CMap/" + std::string(nameText(name), nameLength(name));
            int64_t bytes = 0, pages = 0, referenced = 0, created = 0;
            int directory = 0;
            // A CMap resource that is absent, or whose path is a directory, is passed over without
            // an error. Callers find out through hasMap whether a map exists.
            if (fsFileStatus(ctx, file.c_str(), &bytes, &pages, &referenced, &created, &directory) != 0 || directory)
                break;
            // Recorded only when the mode really changes, so that a caller already in global mode
            // is not switched to local afterwards.
            r->modeChanged = ctx->allocMode == 0;
            if (r->modeChanged) vmSetGlobalMode(ctx, 1);
            const VmValue fv = fsOpenFile(ctx, file.c_str(), FM_READ, 0);
            if (vmIsCode(fv)) {
                if (r->modeChanged) vmSetGlobalMode(ctx, 0);
                r->modeChanged = 0;
                break;
            }
            VmValue& slot = ctx->up.objs[UPO_CommentDict];
            // The value moves into the frame together with its reference, and the slot stays null
            // while the file runs.
            r->savedComments = slot;
            slot = VM_NULL;
            r->dictDepth = ctx->ddepth;
            // From here on putBack has work to do. Setting it before the push lets the error
            // returns below rely on the cleanup to restore everything.
            r->running = 1;
            // The dictionary stack holds a reference of its own.
            objAddRef(vmVal(r->operators));
            if (const int e = dictStackPush(ctx, r->operators)) {
                objRelease(ctx, vmVal(r->operators));
                objRelease(ctx, fv);
                return VmValue(e);
            }
            // The operators read this name to know which map to fill, so it must be set before the
            // file is executed.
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
            // A nonzero result, whether an error or the sign that a frame was pushed, goes back to
            // the interpreter. Stage 2 is already set, so putBack follows when the file has been
            // run.
            if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            break;
        }
        case 2:
            r->stage = 1;
            putBack(ctx, r);
            break;
        case 3:
            r->stage = 4;
            // The array was left on the stack during loading. It is popped only if it is still the
            // top operand, so that nothing else is removed by mistake.
            if (vmHas(ctx, 1) && ctx->top[0] == r->names) vmPop(ctx, 1);
            break;
        case 4: return 0;
        default: domUnknownStage("ensureUnicodeCIDMapsFetch", __LINE__);
        }
    }
}

struct Ordering {
    const char* ordering;
    const char* prefix;
    int32_t supplement;
};
// Indexed by the result of orderingOfCodePages; entry 0 stands for no ordering and must not reach
// the code that uses the prefix.
const Ordering kOrderings[5] = {
    {nullptr, nullptr, 0},
    {"Japan1", "UniJIS-UCS2-", 4},
    {"CNS1", "UniCNS-UCS2-", 3},
    {"GB1", "UniGB-UCS2-", 4},
    {"Korea1", "UniKS-UCS2-", 1},
};

// The CIDSystemInfo dictionary of a CID-to-glyph table: CIDMap, InvCIDMap
// (the lowest CID of a glyph), UnencodedRanges; null when it cannot be made.
VmValue makeCSIDict(VmContext* ctx, const char* registry, const char* ordering, int32_t supplement,
                    const std::vector<uint16_t>& cidToGlyph, uint32_t glyphs, bool lowestWins) {
    const uint32_t cids = uint32_t(cidToGlyph.size());
    VmDict* csi = vmNewDict(ctx, 6, 1);
    if (!csi) return VM_NULL;
    // Takes over the reference of v: either the dictionary holds it afterwards or it has been
    // released. A null or error value counts as failure, so a failed allocation can be passed
    // straight in.
    auto put = [&](const char* key, VmValue v) {
        if (v == VM_NULL || vmIsCode(v)) return false;
        const VmValue k = nameFromCString(ctx, key);
        if (vmIsCode(k) || dictPut(ctx, csi, k, v)) {
            objRelease(ctx, v);
            return false;
        }
        return true;
    };
    auto str = [&](const char* text) {
        VmString* v = vmNewStringFrom(ctx, text, std::strlen(text), 1);
        return v ? vmVal(v) : VM_NULL;
    };
    VmString* cidMap = vmNewString(ctx, int64_t(cids) * 2, 1);
    VmDict* inverse = vmNewDict(ctx, 100, 1);
    // One flag per glyph, with at least one element because domCreateUnencodedRanges throws on an
    // empty vector.
    std::vector<uint8_t> encoded(glyphs ? glyphs : 1, 0);
    bool ok = cidMap && inverse;
    for (uint32_t c = 0; ok && c < cids; ++c) {
        uint16_t g = cidToGlyph[c];
        // A glyph past the font's glyphs is damage: the entry is left out.
        if (g >= glyphs) g = 0;
        // Two bytes per CID, high byte first: glyph 0x0102 at CID 5 puts 0x01 at byte 10 and 0x02
        // at byte 11.
        cidMap->chars[2 * c] = uint8_t(g >> 8);
        cidMap->chars[2 * c + 1] = uint8_t(g);
        // The entry keeps its two zero bytes in the map, but it gives glyph 0 neither an inverse
        // entry nor the encoded flag.
        if (cidToGlyph[c] >= glyphs) continue;
        // If CIDs 3 and 9 both show glyph 7, the inverse entry is 3 with lowestWins and 9 without,
        // because CIDs are visited in rising order.
        if (!lowestWins || dictGet(ctx, inverse, vmInt(g)) == VM_EMPTY)
            ok = dictPut(ctx, inverse, vmInt(g), vmInt(int32_t(c))) == 0;
        encoded[g] = 1;
    }
    const std::vector<int32_t> ranges = ok ? domCreateUnencodedRanges(encoded) : std::vector<int32_t>();
    VmArray* unencoded = ok ? vmNewArray(ctx, int64_t(ranges.size()), 1) : nullptr;
    if (unencoded)
        for (size_t i = 0; i < ranges.size(); ++i) unencoded->elems[i] = vmInt(ranges[i]);
    ok = ok && unencoded && put("Registry", str(registry)) && put("Ordering", str(ordering)) &&
         put("Supplement", vmInt(supplement));
    ok = ok && put("CIDMap", vmVal(cidMap));
    cidMap = nullptr;
    ok = ok && put("InvCIDMap", vmVal(inverse));
    inverse = nullptr;
    ok = ok && put("UnencodedRanges", vmVal(unencoded));
    unencoded = nullptr;
    if (cidMap) objRelease(ctx, vmVal(cidMap));
    if (inverse) objRelease(ctx, vmVal(inverse));
    if (unencoded) objRelease(ctx, vmVal(unencoded));
    if (!ok) {
        objRelease(ctx, vmVal(csi));
        return VM_NULL;
    }
    return vmVal(csi);
}

// State of the derivation by code pages. The raw pointers are owned by the frame and deleted in
// implicitCleanup, since frame data is plain memory reached by a cast.
struct ImplicitStep {
    int32_t stage;
    int32_t ordering;
    DOMCharacterMap* codes;  // owned
    uint32_t glyphs;
    VmValue names;  // counted
    Font::TTGSUBTable* gsub;  // owned, null when the font has none
};

int implicitCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<ImplicitStep>(f);
    delete r->codes;
    r->codes = nullptr;
    delete r->gsub;
    r->gsub = nullptr;
    if (vmIsHeap(r->names)) objRelease(f->ctx, r->names);
    r->names = VM_NULL;
    return 1;
}

// The CMaps' CIDs for the font's character codes (the lower code winning a
// CID), with the vertical and half-width alternates of the glyphs.
VmValue makeCIDSystemInfo(VmContext* ctx, ImplicitStep* r) {
    TulnOrvo::CUnicodeCIDMap* registry = registryOf(ctx);
    if (!registry) return VM_NULL;
    VmValue names[4];
    for (int i = 0; i < 4; ++i) names[i] = vmArr(r->names)->elems[i];
    if (!registry->hasMap(names[0])) {
        reportWarningMessage("ferretOutUnicode2CIDMapNames", "Failed to get a Unicode2CIDMap!");
        return VM_NULL;
    }
    const std::vector<uint16_t> table = domBuildCIDToGlyphTable(*registry, names, *r->codes, r->glyphs, r->gsub);
    if (table.empty()) return VM_NULL;
    const Ordering& o = kOrderings[r->ordering];
    // Here a later CID of a glyph replaces an earlier one.
    return makeCSIDict(ctx, "Adobe", o.ordering, o.supplement, table, r->glyphs, false);
}

// The feature of the tag among the language system's, or null; an index past
// the features ends the search.
const std::vector<uint16_t>* findLookupsForScript(const Font::TTGSUBTable& gsub, const Font::TTGSUBTable::CLangSys& l,
                                                  uint32_t tag) {
    for (uint16_t index : l.featureIndices) {
        if (index >= gsub.features.size()) {
            reportWarningMessage("findLookupsForScript", "Feature index out of range!");
            return nullptr;
        }
        if (gsub.features[index].tag == tag) return &gsub.features[index].lookupIndices;
    }
    return nullptr;
}

// Packs four characters with the first in the top byte, so "vert" becomes 0x76657274. The array
// bound of 5 counts the terminating zero and refuses tags of another length at compile time.
constexpr uint32_t tagOf(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
           uint8_t(t[3]);
}

}  // namespace

// Runs the lookups as a chain, each on the result of the one before. With 10 to 20 in the first
// and 20 to 30 in the second, glyph 10 becomes 30. If any lookup has no entry, is out of range or
// is not a single substitution, the result is false and *glyph keeps its value.
bool domApplyLookups(const Font::TTGSUBTable& gsub, const std::vector<uint16_t>& lookups, uint16_t* glyph) {
    if (lookups.empty() || !glyph) return false;
    uint16_t running = *glyph;
    for (uint16_t index : lookups) {
        if (index >= gsub.lookups.size()) {
            reportWarningMessage("applyLookups", "Lookup index out of range!");
            return false;
        }
        const Font::TTGSUBTable::CLookupTable& lookup = gsub.lookups[index];
        if (lookup.lookupType != 1) {
            reportWarningMessage("applyLookups", "Unsupported lookup table type!");
            return false;
        }
        bool substituted = false;
        for (const Font::TTGSUBTable::CSingleSubstitutionTable& sub : lookup.subtables) {
            // The first subtable with the glyph decides, and later ones of the same lookup are not
            // consulted.
            const auto it = sub.find(running);
            if (it == sub.end()) continue;
            running = it->second;
            substituted = true;
            break;
        }
        if (!substituted) return false;
    }
    *glyph = running;
    return true;
}

// Looks through the scripts' default language systems and takes each wanted alternate from the
// first script that yields it, so the alternates may come from different scripts. The search ends
// once all the wanted ones are found.
DomAlternates domFindAlternateGlyphs(const Font::TTGSUBTable& gsub, uint16_t glyph, bool vertical, bool halfWidth,
                                     bool halfWidthVertical) {
    DomAlternates out;
    for (const Font::TTGSUBTable::CScript& script : gsub.scripts) {
        const bool done = (!vertical || out.hasVertical) && (!halfWidth || out.hasHalfWidth) &&
                          (!halfWidthVertical || out.hasHalfWidthVertical);
        if (done) break;
        if (!script.hasDefault) continue;
        const std::vector<uint16_t>* vert = findLookupsForScript(gsub, script.defaultLangSys, tagOf("vert"));
        const std::vector<uint16_t>* hwid = findLookupsForScript(gsub, script.defaultLangSys, tagOf("hwid"));
        if (vertical && !out.hasVertical && vert) {
            uint16_t g = glyph;
            if (domApplyLookups(gsub, *vert, &g)) out.vertical = g, out.hasVertical = true;
        }
        if (halfWidth && !out.hasHalfWidth && hwid) {
            uint16_t g = glyph;
            if (domApplyLookups(gsub, *hwid, &g)) out.halfWidth = g, out.hasHalfWidth = true;
        }
        if (halfWidthVertical && !out.hasHalfWidthVertical && hwid && vert) {
            uint16_t g = glyph;
            // The half-width form is found first and its vertical form second; both steps must
            // succeed, since g carries the result of one into the other.
            if (domApplyLookups(gsub, *hwid, &g) && domApplyLookups(gsub, *vert, &g))
                out.halfWidthVertical = g, out.hasHalfWidthVertical = true;
        }
    }
    return out;
}

// Joins the font's code-to-glyph map with the code-to-CID maps. If code 0x20 shows glyph 3 and the
// map gives CID 1, then table[1] becomes 3. An empty vector means that the horizontal map is
// missing or no CID was reached.
std::vector<uint16_t> domBuildCIDToGlyphTable(const TulnOrvo::CUnicodeCIDMap& registry, const VmValue names[4],
                                              const DOMCharacterMap& codes, uint32_t glyphs,
                                              const Font::TTGSUBTable* gsub) {
    std::vector<uint16_t> table(65536, 0);
    int32_t highest = -1;
    bool has[4];
    // The indices are fixed: 0 horizontal, 1 vertical, 2 half-width, 3 half-width vertical.
    // Alternates are sought only for maps that are present, which also keeps findCIDForUnicode
    // from warning for each code.
    for (int i = 0; i < 4; ++i) has[i] = names[i] != VM_NULL && registry.hasMap(names[i]);
    if (!has[0]) return {};
    const bool alternates = gsub && (has[1] || has[2] || has[3]);
    // Stores the glyph under the map's CID of the code when that CID has none.
    auto place = [&](int map, uint32_t code, uint16_t glyph) {
        int32_t cid = 0;
        if (glyph >= glyphs || !registry.findCIDForUnicode(names[map], code, &cid) || cid < 0 || cid > 65535) return;
        // Zero serves as the mark of a free CID, so the first nonzero glyph stays and later codes
        // cannot replace it.
        if (table[size_t(cid)] != 0) return;
        table[size_t(cid)] = glyph;
        highest = std::max(highest, cid);
    };
    for (const auto& [code, glyph] : codes) {
        // A code the font maps to a glyph it does not have is damage: skipped.
        if (glyph >= glyphs || code > 0xFFFF) continue;
        place(0, code, glyph);
        if (!alternates) continue;
        const DomAlternates a = domFindAlternateGlyphs(*gsub, glyph, has[1], has[2], has[3]);
        if (a.hasVertical) place(1, code, a.vertical);
        if (a.hasHalfWidth) place(2, code, a.halfWidth);
        if (a.hasHalfWidthVertical) place(3, code, a.halfWidthVertical);
    }
    if (highest < 0) return {};
    // Cuts the table behind the highest CID reached: with 633 as the highest, 634 entries remain,
    // and those never filled are 0.
    table.resize(size_t(highest) + 1);
    return table;
}

namespace {

// Has the needed CMaps loaded through the host operator, then builds the dictionary from the
// filled registry. The two stages are separate because loading runs CMap files in the interpreter
// between them.
VmValue implicitStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<ImplicitStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0: {
            r->stage = 1;
            if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return VmValue(E_stackoverflow);
            // The operand stack needs a reference of its own, since the frame keeps names for
            // stage 1 and ensureStep pops the operand.
            objAddRef(r->names);
            vmPush(ctx, r->names);
            if (const int e = domExecName(ctx, "OrvoEnsureUnicodeCIDMapsLoaded")) return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 2;
            // Room is made before the dictionary exists, so the push that follows does not have to
            // deal with a full stack while holding a new object.
            if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
            VmValue csi = VM_NULL;
            // The guard turns an exception from the table building into an error code, so none
            // passes through the interpreter.
            if (const int e = domGuard(ctx, E_invalidfont, [&] { csi = makeCIDSystemInfo(ctx, r); return 0; }))
                return VmValue(e);
            vmPush(ctx, csi);
            break;
        }
        case 2: return 0;
        default: domUnknownStage("domMakeCIDSystemInfoFetch", __LINE__);
        }
    }
}

// The ordering of the OS/2 code pages: 1 Japan1, 2 CNS1, 3 GB1, 4 Korea1, 0 none.
int orderingOfCodePages(uint32_t range1) {
    // The masked bits must match a case exactly. 0x20000 alone gives 1, while 0x60000, with two
    // orderings claimed, gives 0 because the font does not settle on one.
    switch (range1 & 0x801e1000u) {
    case 0x20000: return 1;
    case 0x100000: return 2;
    case 0x40000: return 3;
    case 0x80000:
    case 0x1000:
    case 0x81000: return 4;
    default: return 0;
    }
}

// Chooses the ordering from the OS/2 code pages, gathers the character map, glyph count and GSUB
// table, and leaves the rest to implicitStep. A font that is not TrueType or has no clear ordering
// gets null, while an unreadable OS/2 table is an error.
int implicitDerivation(VmContext* ctx, IDOMFontOpenType* font) {
    if (font->getFontFormat() != eFontFormatTrueType) return vmPush(ctx, VM_NULL);
    const shared_ptr<IFontOpenTypeTableAccessor> tables = font->getFontOpenTypeTableAccessor(0);
    const uint32_t tag = 0x4F532F32;  // 'OS/2'
    if (!tables || !tables->hasTable(tag)) {
        reportWarningMessage("domMakeCIDInfoForFontImplicit", "Could not get the OS/2 table!");
        return E_invalidfont;
    }
    const uint32_t size = tables->getTableSize(tag, false);
    // Zero and 0xFFFFFFFF are refused along with sizes above 1 MiB, before the size is used for an
    // allocation.
    if (size == 0 || size == 0xFFFFFFFF || size > (1u << 20)) return E_invalidfont;
    std::vector<uint8_t> bytes(size);
    if (tables->tableCopy(bytes.data(), size, tag, false) != size) return E_invalidfont;
    Font::TTOS2Table os2;
    if (!os2.unpack(0, bytes.data(), size)) {
        reportWarningMessage("domMakeCIDInfoForFontImplicit", "Could not get the OS/2 table!");
        return E_invalidfont;
    }
    // Version 0 of the OS/2 table has no code page fields, so it cannot name an ordering.
    const int ordering = os2.version == 0 ? 0 : orderingOfCodePages(os2.ulCodePageRange1);
    if (!ordering) return vmPush(ctx, VM_NULL);
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    const shared_ptr<IFontLibrary> library = factory ? IFontLibrary::create(factory) : nullptr;
    if (!library) return E_invalidfont;
    auto codes = std::make_unique<DOMCharacterMap>();
    font->getCharacterMap(*codes, 0);
    const uint32_t glyphs = library->getNumGlyphs(shared_ptr<IDOMFontSource>(font), 0);
    // The GSUB table gives the vertical and half-width alternates; a font may
    // have none, or one that does not read.
    std::unique_ptr<Font::TTGSUBTable> gsub;
    const uint32_t gsubTag = 0x47535542;  // 'GSUB'
    if (tables->hasTable(gsubTag)) {
        const uint32_t gsubSize = tables->getTableSize(gsubTag, false);
        if (gsubSize > 0 && gsubSize <= (16u << 20)) {
            std::vector<uint8_t> data(gsubSize);
            gsub = std::make_unique<Font::TTGSUBTable>();
            // A short copy or failed unpacking drops the table, and the derivation goes on with
            // the horizontal glyphs only.
            if (tables->tableCopy(data.data(), gsubSize, gsubTag, false) != gsubSize ||
                !gsub->unpack(0, data.data(), gsubSize))
                gsub.reset();
        }
    }
    VmArray* names = vmNewArray(ctx, 4, 1);
    if (!names) return E_VMerror;
    // The order must agree with the indices in domBuildCIDToGlyphTable. For ordering 1 the third
    // name is "UniJIS-UCS2-HW-H".
    const char* suffix[4] = {"H", "V", "HW-H", "HW-V"};
    for (int i = 0; i < 4; ++i) {
        const VmValue n = nameFromCString(ctx, (std::string(kOrderings[ordering].prefix) + suffix[i]).c_str());
        names->elems[i] = vmIsCode(n) ? VM_NULL : n;
    }
    int error = 0;
    auto* r = static_cast<ImplicitStep*>(domPushStep(ctx, implicitStep, implicitCleanup, sizeof(ImplicitStep), &error));
    if (!r) {
        objRelease(ctx, vmVal(names));
        return error;
    }
    r->ordering = ordering;
    // Ownership passes to the frame only now that it exists; on every earlier return the unique
    // pointers free the tables themselves.
    r->gsub = gsub.release();
    r->codes = codes.release();
    r->glyphs = glyphs;
    r->names = vmVal(names);
    return VM_PUSHED;
}

}  // namespace

int domOrderingOfCodePages(uint32_t range1) { return orderingOfCodePages(range1); }

// Checks the names array and pushes the step that does the loading. The operand stays on the stack
// until the step's stage 3, while the frame holds its own reference to the array.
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

// Only the horizontal maps are loaded ahead; the others come when a font asks for them. stopped
// turns a failure into a printed message, and the outer mark lets cleartomark remove operands left
// over from an interrupted load.
const char* const kPreloadUnicodeCIDMaps =
    "mark { [ /UniJIS-UCS2-H /UniCNS-UCS2-H /UniGB-UCS2-H /UniKS-UCS2-H ] OrvoEnsureUnicodeCIDMapsLoaded } "
    "stopped { (Could not load Unicode->CID CMaps!\\n) print } if cleartomark\n";

// Returns pairs of first and last glyph, both inclusive, for the runs whose flag is 0. With 300
// glyphs and only glyph 0 encoded, the result is 1, 255, 256, 299: the run is cut at 256. An empty
// input throws.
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

// On success one value ends up on the operand stack, the dictionary or null, pushed here or later
// by implicitStep. Null is an answer and not an error: it is given when PDF output is off or the
// font is not OpenType.
int domMakeCIDInfoForFont(VmContext* ctx, IDOMFont* font, uint32_t face) {
    if (!font) {
        reportWarningMessage("domMakeCIDInfoForFont", "Expected a font!");
        return E_invalidfont;
    }
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !(s->paintFlags & DOM_PAINT_PDFOUT)) return vmPush(ctx, VM_NULL);
    auto* ot = dynamic_cast<IDOMFontOpenType*>(font);
    if (!ot) return vmPush(ctx, VM_NULL);
    return domGuard(ctx, E_invalidfont, [&]() -> int {
        // The font's own CID map at face 0 gives its collection; other fonts
        // go by their code pages and the Unicode CMaps.
        const shared_ptr<IDOMFontOpenType::CCIDMap> map = ot->getCIDMap();
        // An "Identity" ordering names no character collection, so such fonts take the code page
        // road just like those without a map.
        if (!map || face != 0 || map->ordering == "Identity") return implicitDerivation(ctx, ot);
        IKPLClassFactory* factory = domJobGetClassFactory(ctx);
        const shared_ptr<IFontLibrary> library = factory ? IFontLibrary::create(factory) : nullptr;
        if (!library) return int(E_invalidfont);
        const uint32_t glyphs = library->getNumGlyphs(shared_ptr<IDOMFontSource>(ot), 0);
        std::vector<uint16_t> table(map->cidToGlyph.size());
        for (uint32_t c = 0; c < map->cidToGlyph.size(); ++c) table[c] = map->cidToGlyph[c];
        const VmValue csi = makeCSIDict(ctx, map->registry.c_str(), map->ordering.c_str(), map->supplement, table,
                                        glyphs, true);
        // Here null can only mean that the dictionary could not be made, so it becomes an error
        // instead of being pushed as the answer for a font without CID information.
        if (csi == VM_NULL) return int(E_VMerror);
        return vmPush(ctx, csi);
    });
}

}  // namespace KPL
