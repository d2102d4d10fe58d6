// CMaps as decoding tables: the dictionaries the CIDInit procedure set
// builds (flat CodeSpaceRange, CIDRange, CIDChar, NotDefRange and
// NotDefChar arrays, UseCMap, WMode) turned into sorted range tables, and
// the decoding of a string into codes of 1 to 4 bytes and their CIDs.
#include <algorithm>
#include <string>

#include "fontprivate.h"

namespace {

constexpr int kUseCMapDepth = 8;
// usefont numbers: descendants of a composite font are few.
constexpr int64_t kMaxFontNumber = 255;

// A code string of 1 to 4 bytes: its bytes and its value.
bool codeOf(VmValue v, uint8_t* bytes, int* len, uint32_t* value) {
    if (!vmIsType(v, VT_STRING)) return false;
    const VmString* s = vmStr(v);
    if (s->h.length < 1 || s->h.length > 4) return false;
    *len = s->h.length;
    *value = 0;
    for (int i = 0; i < *len; ++i) {
        bytes[i] = s->chars[i];
        *value = *value << 8 | s->chars[i];
    }
    return true;
}

int readSpaces(VmContext* ctx, VmDict* d, CMapTable* t) {
    const VmValue a = dictGet(ctx, d, nameFromCString(ctx, "CodeSpaceRange"));
    if (a == VM_EMPTY) return 0;
    if (!vmIsType(a, VT_ARRAY)) return E_typecheck;
    VmArray* arr = vmArr(a);
    if (arr->h.length % 2) return E_rangecheck;
    for (int64_t i = 0; i < arr->h.length; i += 2) {
        CMapSpace s{};
        uint8_t hi[4];
        int hl;
        uint32_t lv, hv;
        if (!codeOf(objArrayGet(arr, i), s.lo, &s.len, &lv) || !codeOf(objArrayGet(arr, i + 1), hi, &hl, &hv))
            return E_rangecheck;
        if (hl != s.len) return E_rangecheck;
        for (int k = 0; k < s.len; ++k) {
            if (s.lo[k] > hi[k]) return E_rangecheck;
            s.hi[k] = hi[k];
        }
        t->spaces.push_back(s);
    }
    return 0;
}

// The mapping array under key (null when absent) and the font numbers beside it.
int mappingArrays(VmContext* ctx, VmDict* d, const char* key, int per, VmArray** arr, VmArray** fonts) {
    const VmValue a = dictGet(ctx, d, nameFromCString(ctx, key));
    if (a == VM_EMPTY) return 0;
    if (!vmIsType(a, VT_ARRAY)) return E_typecheck;
    if (vmArr(a)->h.length % per) return E_rangecheck;
    const VmValue fv = dictGet(ctx, d, nameFromCString(ctx, (std::string(key) + "Font").c_str()));
    if (fv != VM_EMPTY && !vmIsType(fv, VT_ARRAY)) return E_typecheck;
    *arr = vmArr(a);
    *fonts = fv == VM_EMPTY ? nullptr : vmArr(fv);
    return 0;
}

// Ranges (lo hi cid triples) or single codes (code cid pairs) into the list, each with
// the font number its block was given (the parallel array under key and "Font"; past
// its end, font 0).
int readRanges(VmContext* ctx, VmDict* d, const char* key, bool single, std::vector<CMapRange>* out) {
    VmArray* arr = nullptr;
    VmArray* fonts = nullptr;
    const int per = single ? 2 : 3;
    if (int e = mappingArrays(ctx, d, key, per, &arr, &fonts)) return e;
    if (!arr) return 0;
    for (int64_t i = 0; i < arr->h.length; i += per) {
        CMapRange r{};
        uint8_t b[4];
        int len, hl = 0;
        uint32_t hi = 0;
        if (!codeOf(objArrayGet(arr, i), b, &len, &r.lo)) return E_rangecheck;
        if (single) {
            hi = r.lo;
            hl = len;
        } else if (!codeOf(objArrayGet(arr, i + 1), b, &hl, &hi)) {
            return E_rangecheck;
        }
        const VmValue cidValue = objArrayGet(arr, i + per - 1);
        if (!vmIsInteger(cidValue)) return E_typecheck;
        const int64_t cid = vmIntValue(cidValue);
        if (hl != len || hi < r.lo || cid < 0) return E_rangecheck;
        // CIDs stay within what an int holds across the range.
        if (cid + int64_t(hi - r.lo) > int64_t(INT32_MAX)) return E_rangecheck;
        r.hi = hi;
        r.len = uint8_t(len);
        r.cid = int32_t(cid);
        const int64_t entry = i / per;
        if (fonts && entry < fonts->h.length) {
            const VmValue f = objArrayGet(fonts, entry);
            if (!vmIsInteger(f)) return E_typecheck;
            if (vmIntValue(f) < 0 || vmIntValue(f) > kMaxFontNumber) return E_rangecheck;
            r.font = uint16_t(vmIntValue(f));
        }
        out->push_back(r);
    }
    return 0;
}

// The bf mappings (bfrange lo hi dst, bfchar code dst; dst a code string of 1 to 4 bytes, a
// name, or for ranges an array of names) with their font numbers. Mappings of other forms
// (the Unicode strings of ToUnicode CMaps) are not characters of a base font: left out.
int readBfs(VmContext* ctx, VmDict* d, const char* key, bool single, CMapTable* t, std::vector<CMapBf>* out) {
    VmArray* arr = nullptr;
    VmArray* fonts = nullptr;
    const int per = single ? 2 : 3;
    if (int e = mappingArrays(ctx, d, key, per, &arr, &fonts)) return e;
    if (!arr) return 0;
    for (int64_t i = 0; i < arr->h.length; i += per) {
        CMapBf r{};
        uint8_t b[4];
        int len = 0, hl = 0;
        uint32_t hi = 0;
        if (!codeOf(objArrayGet(arr, i), b, &len, &r.lo)) continue;
        if (single) {
            hi = r.lo;
            hl = len;
        } else if (!codeOf(objArrayGet(arr, i + 1), b, &hl, &hi)) {
            continue;
        }
        if (hl != len || hi < r.lo) continue;
        r.hi = hi;
        r.len = uint8_t(len);
        const int64_t entry = i / per;
        if (fonts && entry < fonts->h.length) {
            const VmValue f = objArrayGet(fonts, entry);
            if (!vmIsInteger(f)) return E_typecheck;
            if (vmIntValue(f) < 0 || vmIntValue(f) > kMaxFontNumber) return E_rangecheck;
            r.font = uint16_t(vmIntValue(f));
        }
        const VmValue dst = objArrayGet(arr, i + per - 1);
        uint8_t db[4];
        int dl = 0;
        uint32_t dv = 0;
        r.code = -1;
        if (codeOf(dst, db, &dl, &dv)) {
            r.code = int32_t(dv & 0x7fffffff);
        } else if (vmIsName(dst)) {
            r.name = int32_t(t->bfNames.size());
            r.names = 1;
            t->bfNames.push_back(vmLiteral(dst));
        } else if (!single && vmIsType(dst, VT_ARRAY)) {
            VmArray* names = vmArr(dst);
            // One name a code at most: the range's size bounds what is kept.
            const int64_t n = std::min<int64_t>(names->h.length, int64_t(hi - r.lo) + 1);
            if (t->bfNames.size() + size_t(n) > size_t(1) << 20) return E_limitcheck;
            r.name = int32_t(t->bfNames.size());
            r.names = int32_t(n);
            for (int64_t k = 0; k < n; ++k) {
                const VmValue v = objArrayGet(names, k);
                t->bfNames.push_back(vmIsName(v) ? vmLiteral(v) : VmValue(0));
            }
        } else {
            continue;
        }
        out->push_back(r);
    }
    return 0;
}

bool rangeLess(const CMapRange& a, const CMapRange& b) { return a.len != b.len ? a.len < b.len : a.lo < b.lo; }

// The range holding the code among sorted ranges (the last that starts at or before it).
const CMapRange* findRange(const std::vector<CMapRange>& v, uint32_t code, int len) {
    const CMapRange key{code, code, 0, uint8_t(len), 0};
    auto it = std::upper_bound(v.begin(), v.end(), key, rangeLess);
    // Ranges may overlap: look back over those of the same length that start before.
    for (int steps = 0; it != v.begin() && steps < 64; ++steps) {
        --it;
        if (it->len != len) break;
        if (code >= it->lo && code <= it->hi) return &*it;
    }
    return nullptr;
}

// The CMap a UseCMap entry names: a dictionary, or a name among the CMap instances.
int usedCMap(VmContext* ctx, VmValue use, VmDict** out) {
    *out = nullptr;
    if (use == VM_EMPTY || use == VM_NULL) return 0;
    if (vmIsType(use, VT_DICT)) {
        *out = vmDictOf(use);
        return 0;
    }
    if (!vmIsName(use)) return E_typecheck;
    const VmValue inst = resourceInstances(ctx, SN_CMap);
    const VmValue found = vmIsType(inst, VT_DICT) ? dictGet(ctx, vmDictOf(inst), vmLiteral(use)) : VM_EMPTY;
    if (!vmIsType(found, VT_DICT)) return E_undefinedresource;
    *out = vmDictOf(found);
    return 0;
}

}  // namespace

int cmapTableBuild(VmContext* ctx, VmDict* cmap, std::shared_ptr<CMapTable>* out) {
    auto t = std::make_shared<CMapTable>();
    const VmValue wm = dictGetSysName(ctx, cmap, SN_WMode);
    t->wmode = vmIsInt(wm) && vmIntOf(wm) == 1 ? 1 : 0;
    std::vector<VmDict*> seen;
    for (VmDict* d = cmap; d;) {
        if (std::find(seen.begin(), seen.end(), d) != seen.end()) return E_invalidfont;  // a usecmap cycle
        if (int(seen.size()) >= kUseCMapDepth) return E_limitcheck;
        seen.push_back(d);
        CMapLayer layer;
        if (int e = readSpaces(ctx, d, t.get())) return e;
        if (int e = readRanges(ctx, d, "CIDRange", false, &layer.cids)) return e;
        if (int e = readRanges(ctx, d, "CIDChar", true, &layer.cids)) return e;
        if (int e = readRanges(ctx, d, "NotDefRange", false, &layer.notdefs)) return e;
        if (int e = readRanges(ctx, d, "NotDefChar", true, &layer.notdefs)) return e;
        if (int e = readBfs(ctx, d, "BFRange", false, t.get(), &layer.bfs)) return e;
        if (int e = readBfs(ctx, d, "BFChar", true, t.get(), &layer.bfs)) return e;
        // Later entries of a block override earlier ones: the stable sort keeps their order.
        std::stable_sort(layer.cids.begin(), layer.cids.end(), rangeLess);
        std::stable_sort(layer.notdefs.begin(), layer.notdefs.end(), rangeLess);
        t->layers.push_back(std::move(layer));
        VmDict* next;
        if (int e = usedCMap(ctx, dictGetSysName(ctx, d, SN_UseCMap), &next)) return e;
        d = next;
    }
    if (t->spaces.empty()) return E_rangecheck;
    for (const CMapSpace& s : t->spaces) t->minLength = std::min(t->minLength, s.len);
    for (const CMapLayer& layer : t->layers) {
        for (const CMapRange& r : layer.cids) t->maxFont = std::max(t->maxFont, int32_t(r.font));
        for (const CMapRange& r : layer.notdefs) t->maxFont = std::max(t->maxFont, int32_t(r.font));
        for (const CMapBf& r : layer.bfs) t->maxFont = std::max(t->maxFont, int32_t(r.font));
    }
    *out = std::move(t);
    return 0;
}

int32_t cmapDecode(const CMapTable& t, const uint8_t* s, int32_t length, int32_t* pos, uint32_t* code, int* codeLength,
                   int32_t* font, CMapBaseChar* base) {
    if (font) *font = 0;
    if (base) *base = CMapBaseChar{};
    const int32_t at = *pos;
    const int32_t left = length - at;
    int len = 0;
    // The code is the shortest byte sequence that a codespace range holds.
    for (int n = 1; n <= 4 && n <= left && !len; ++n)
        for (const CMapSpace& sp : t.spaces) {
            if (sp.len != n) continue;
            bool in = true;
            for (int k = 0; k < n && in; ++k) in = s[at + k] >= sp.lo[k] && s[at + k] <= sp.hi[k];
            if (in) {
                len = n;
                break;
            }
        }
    bool valid = len > 0;
    if (!valid) {
        // Not a code: as many bytes as the ranges whose first byte it matches take
        // (the shortest range otherwise), shown as notdef.
        len = t.minLength;
        for (const CMapSpace& sp : t.spaces)
            if (s[at] >= sp.lo[0] && s[at] <= sp.hi[0]) {
                len = sp.len;
                break;
            }
        len = std::max(1, std::min(len, int(left)));
    }
    uint32_t value = 0;
    for (int k = 0; k < len; ++k) value = value << 8 | s[at + k];
    *pos = at + len;
    *code = value;
    *codeLength = len;
    if (!valid) return 0;
    for (const CMapLayer& layer : t.layers)
        if (const CMapRange* r = findRange(layer.cids, value, len)) {
            if (font) *font = r->font;
            return r->cid + int32_t(value - r->lo);
        }
    if (base)
        for (const CMapLayer& layer : t.layers)
            // Later mappings override earlier ones.
            for (auto r = layer.bfs.rbegin(); r != layer.bfs.rend(); ++r) {
                if (r->len != len || value < r->lo || value > r->hi) continue;
                if (font) *font = r->font;
                const uint32_t k = value - r->lo;
                if (r->code >= 0) base->code = int32_t(uint32_t(r->code) + k);
                else if (k < uint32_t(r->names)) base->name = t.bfNames[size_t(r->name) + k];
                return 0;
            }
    for (const CMapLayer& layer : t.layers)
        if (const CMapRange* r = findRange(layer.notdefs, value, len)) {
            if (font) *font = r->font;
            return r->cid;
        }
    return 0;
}
