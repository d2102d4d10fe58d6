// Pages: lookup by number in the page tree, page resources (inherited and kept
// per page), resource sets chained innermost first, page boxes, user unit and
// rotation, and the field lookup by partial names.
#include "pdfprivate.h"

namespace {

// Page trees deeper than this are refused: a tree whose kids lead back to an
// ancestor would otherwise be walked without end.
constexpr int kMaxTreeDepth = 256;
// Parent chains walked for inherited entries.
constexpr int kMaxParents = 256;

// A node with no /Type, or with one that is not a name, is no interior node here, so pdfFindPage
// counts it as a single page.
bool isPagesNode(VmContext* ctx, VmDict* d) {
    const VmValue t = dictGetSysName(ctx, d, SN_Type);
    return vmIsName(t) && nameSystemIndex(ctx, vmLiteral(t)) == SN_Pages;
}

// The /Kids of a node, resolved and stored back: an array (no reference) or an error.
VmValue kidsOf(VmContext* ctx, PdfFile* pf, VmDict* node) {
    const VmValue k = pdfDictGetResolvedStore(ctx, pf, node, nameSystem(ctx, SN_Kids));
    if (vmIsCode(k)) return k;
    if (!vmIsType(k, VT_ARRAY)) return VmValue(E_typecheck);
    return k;
}

}  // namespace

// Goes down one level per outer round and uses /Count to pass over whole subtrees. With kids of
// /Count 3 and 4 and page 5 wanted, the first kid covers 1 to 3, b becomes 4, the second covers 4
// to 7 and its kids become the next level. The page comes back with a reference added for the
// caller; *objNum stays -1 when the page sits in /Kids directly.
VmValue pdfFindPage(VmContext* ctx, PdfFile* pf, int32_t pageNumber, int32_t* objNum) {
    if (objNum) *objNum = -1;
    if (!vmIsType(pf->pageRoot, VT_DICT)) return VmValue(E_typecheck);
    if (pageNumber < 1) return VmValue(E_rangecheck);
    VmValue level = kidsOf(ctx, pf, vmDictOf(pf->pageRoot));
    if (vmIsCode(level)) return level;
    // The number of the first page under the kid being looked at.
    int64_t b = 1;
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        VmArray* kids = vmArr(level);
        VmValue next = 0;
        for (int32_t i = 0; i < kids->h.length; ++i) {
            VmValue kid = objArrayGet(kids, i);
            int32_t kidNum = -1;
            if (pdfIsRef(kid)) {
                kidNum = pdfRefOf(kid)->objNum;
                const VmValue d = pdfResolve(ctx, pf, kid);
                if (vmIsCode(d)) return d;
                if (!vmIsType(d, VT_DICT)) {
                    if (vmIsHeap(d)) objRelease(ctx, d);
                    return VmValue(E_typecheck);
                }
                // The next walk finds the dictionary in place.
                int e = pdfCachePut(ctx, pf, kidNum, d);
                // An array in global VM may hold only values that can be stored there. When the
                // dictionary cannot, the slot keeps its reference and the cache alone holds the
                // result.
                if (!e && (!(vmObj(vmVal(kids))->attrs & A_GLOBAL) || vmStorableInGlobal(d))) {
                    // Saved before the slot is overwritten, so that what is saved still has the
                    // old element.
                    e = vmSaveArrayStorage(ctx, kids);
                    if (!e) {
                        VmValue& slot = kids->elems[i];
                        // The slot gets a count of its own; the one that came from pdfResolve is
                        // dropped below on success and failure alike.
                        objAddRef(d);
                        objRelease(ctx, slot);
                        slot = d;
                    }
                }
                objRelease(ctx, d);
                if (e) return VmValue(e);
                // Read again instead of using d, whose count has just been given up: kid is now
                // held by the array or, if the slot still has the reference, by the cache.
                kid = objArrayGet(kids, i);
                if (pdfIsRef(kid)) kid = pdfCacheGet(ctx, pf, kidNum);
                if (!vmIsType(kid, VT_DICT)) return VmValue(E_typecheck);
            } else if (!vmIsType(kid, VT_DICT)) {
                return VmValue(E_typecheck);
            }
            VmDict* kd = vmDictOf(kid);
            if (isPagesNode(ctx, kd)) {
                const VmValue cv = pdfDictGetResolvedStore(ctx, pf, kd, nameSystem(ctx, SN_Count));
                if (vmIsCode(cv)) return cv;
                int64_t count = 0;
                // A /Count that is missing, no integer or negative counts as 0: the subtree is
                // passed over and uses up no page numbers.
                if (!pdfIntValue(cv, &count) || count < 0) count = 0;
                if (pageNumber >= b && pageNumber < b + count) {
                    // b is not advanced on the way down, since the first page of the subtree has
                    // the same number as the subtree's start.
                    next = kidsOf(ctx, pf, kd);
                    if (vmIsCode(next)) return next;
                    break;
                }
                b += count;
            } else {
                if (pageNumber == b) {
                    if (objNum) *objNum = kidNum;
                    objAddRef(kid);
                    return kid;
                }
                b += 1;
            }
        }
        // No kid at this level covers the number, so it lies beyond the last page counted.
        if (!next) return VmValue(E_rangecheck);
        level = next;
    }
    return VmValue(E_rangecheck);
}

// --- Resource sets ---------------------------------------------------------------------------

namespace {

// The position in this table is the category index: fillResourceSet stores under it and
// pdfFindResource looks up by it, so the order must agree with the PDFR_ constants.
const int kCategoryNames[PDFR_COUNT] = {SN_Font, SN_ColorSpace, SN_XObject, SN_Pattern, SN_ExtGState, SN_Shading,
                                        SN_Properties};

// Builds a set with one reference, which the caller owns. *out is written only on success; each
// failure after the allocation releases the partly built set.
int fillResourceSet(VmContext* ctx, PdfFile* pf, VmValue resources, PdfResourceSet** out) {
    auto* set = static_cast<PdfResourceSet*>(memAllocZero(ctx, sizeof(PdfResourceSet)));
    if (!set) return E_VMerror;
    // The fields that pdfResourceSetRelease examines get their values before anything else can
    // fail, so that it can take apart a half-built set.
    set->refs = 1;
    set->resources = VM_EMPTY;
    set->labTemplate = VM_NULL;
    set->fonts = VM_EMPTY;
    set->spaces = VM_EMPTY;
    set->shadings = VM_EMPTY;
    for (VmValue& c : set->category) c = VM_EMPTY;
    // Made with the set, so that they live in the same VM state as the set's other objects.
    VmDict* fonts = vmNewDict(ctx, 4, 0);
    VmDict* spaces = fonts ? vmNewDict(ctx, 4, 0) : nullptr;
    VmDict* shadings = spaces ? vmNewDict(ctx, 4, 0) : nullptr;
    // Whichever dictionaries were made are handed to the set before the check, so that releasing
    // it frees them too.
    if (fonts) set->fonts = vmVal(fonts);
    if (spaces) set->spaces = vmVal(spaces);
    if (shadings) set->shadings = vmVal(shadings);
    if (!fonts || !spaces || !shadings) {
        pdfResourceSetRelease(ctx, set);
        return E_VMerror;
    }
    // Without a dictionary the set is still valid: its categories are empty and lookups go on to
    // the enclosing sets.
    if (!vmIsType(resources, VT_DICT)) {
        *out = set;
        return 0;
    }
    // Stored without a count, and pdfResourceSetRelease does not release it: the dictionary has to
    // be kept alive elsewhere for as long as the set uses it.
    set->resources = resources;
    VmDict* rd = vmDictOf(resources);
    for (int i = 0; i < PDFR_COUNT; ++i) {
        const VmValue v = dictGetSysName(ctx, rd, kCategoryNames[i]);
        if (v == VM_EMPTY) continue;
        if (vmIsType(v, VT_DICT)) {
            VmDict* src = vmDictOf(v);
            // The set owns this copy, just as it owns the result of pdfResolve further down, so
            // both are released the same way. A capacity of 0 is raised to 1.
            VmDict* copy = vmNewDict(ctx, src->storage->capacity ? src->storage->capacity : 1,
                                     (src->h.attrs & A_GLOBAL) ? 8 : 0);
            if (!copy) {
                pdfResourceSetRelease(ctx, set);
                return E_VMerror;
            }
            if (const int e = dictCopyInto(ctx, src, copy)) {
                objRelease(ctx, vmVal(copy));
                pdfResourceSetRelease(ctx, set);
                return e;
            }
            set->category[i] = vmVal(copy);
            continue;
        }
        // The category is resolved with global allocation off. The former mode is put back before
        // the result is checked, so that an error does not leave it changed.
        const int was = pdfSetVMGlobal(ctx, 0);
        const VmValue r = pdfResolve(ctx, pf, v);
        pdfSetVMGlobal(ctx, was);
        if (vmIsCode(r)) {
            pdfResourceSetRelease(ctx, set);
            return int(r);
        }
        // A category that resolves to something other than a dictionary is treated as absent, not
        // as an error.
        if (vmIsType(r, VT_DICT)) set->category[i] = r;
        else if (vmIsHeap(r)) objRelease(ctx, r);
    }
    *out = set;
    return 0;
}

}  // namespace

int pdfResourceSetFromDict(VmContext* ctx, PdfFile* pf, VmValue resources, PdfResourceSet** out) {
    return fillResourceSet(ctx, pf, vmIsType(resources, VT_DICT) ? resources : VM_EMPTY, out);
}

// Gives up one reference; null is accepted. The last one frees the set's own objects and then the
// reference it holds on the enclosing set, so a chain is taken down outwards until a set that is
// still in use.
void pdfResourceSetRelease(VmContext* ctx, PdfResourceSet* set) {
    if (!set || --set->refs > 0) return;
    if (vmIsHeap(set->labTemplate)) objRelease(ctx, set->labTemplate);
    if (vmIsHeap(set->fonts)) objRelease(ctx, set->fonts);
    if (vmIsHeap(set->spaces)) objRelease(ctx, set->spaces);
    if (vmIsHeap(set->shadings)) objRelease(ctx, set->shadings);
    for (VmValue c : set->category)
        if (vmIsHeap(c)) objRelease(ctx, c);
    // Read before the memory that holds it is freed.
    PdfResourceSet* enclosing = set->enclosing;
    memFree(ctx, set);
    pdfResourceSetRelease(ctx, enclosing);
}

// The innermost set that has the key wins, even if an outer one has it too. The value is returned
// as stored, with no count added and possibly still a reference, which is why opsh and opDo
// resolve it.
VmValue pdfFindResource(VmContext* ctx, PdfResourceSet* set, int category, VmValue key) {
    if (category < 0 || category >= PDFR_COUNT) return VM_EMPTY;
    for (int guard = 0; set && guard < 4096; set = set->enclosing, ++guard) {
        const VmValue c = set->category[category];
        if (!vmIsType(c, VT_DICT)) continue;
        const VmValue v = dictGet(ctx, vmDictOf(c), key);
        if (v != VM_EMPTY) return v;
    }
    return VM_EMPTY;
}

int pdfResourceSetForPage(VmContext* ctx, PdfFile* pf, VmValue page, int32_t objNum, PdfResourceSet** out) {
    if (!vmIsType(page, VT_DICT)) return E_typecheck;
    VmDict* kept = vmDictOf(pf->pageResources);
    // Pages with an object number are filed under that number, direct ones under their dictionary;
    // the store further down uses the same key.
    VmValue resources = dictGet(ctx, kept, objNum >= 0 ? vmInt(objNum) : page);
    if (resources == VM_EMPTY) {
        VmValue found = 0;  // counted
        const VmValue r = dictGetSysName(ctx, vmDictOf(page), SN_Resources);
        if (pdfIsRef(r)) {
            const int32_t n = pdfRefOf(r)->objNum;
            // A cache hit carries no count for the caller, so one is added; pdfResolve in the
            // other branch returns a counted value.
            const VmValue hit = pdfCacheGet(ctx, pf, n);
            if (hit != VM_EMPTY) {
                if (!vmIsType(hit, VT_DICT)) return E_typecheck;
                objAddRef(hit);
                found = hit;
            } else {
                const VmValue d = pdfResolve(ctx, pf, r);
                if (vmIsCode(d)) return int(d);
                // A value that is neither a dictionary nor a heap object, such as null, leaves
                // found at 0, and the search goes on to the ancestors.
                if (vmIsType(d, VT_DICT)) {
                    if (const int e = pdfCachePut(ctx, pf, n, d)) {
                        objRelease(ctx, d);
                        return e;
                    }
                    found = d;
                } else if (vmIsHeap(d)) {
                    objRelease(ctx, d);
                    return E_typecheck;
                }
            }
        } else if (vmIsType(r, VT_DICT)) {
            objAddRef(r);
            found = r;
        } else if (vmIsHeap(r)) {
            return E_typecheck;
        }
        // Inherited: the first ancestor that has /Resources.
        VmValue node = page;
        // Counted like the parents that follow, so that each round can release node without asking
        // where it came from.
        objAddRef(node);
        for (int guard = 0; !found && guard < kMaxParents; ++guard) {
            const VmValue p = dictGetSysName(ctx, vmDictOf(node), SN_Parent);
            VmValue parent;
            if (pdfIsRef(p)) {
                // Either way parent ends up counted: a cached or direct one gets a reference here,
                // a resolved one brings its own.
                parent = pdfCacheGet(ctx, pf, pdfRefOf(p)->objNum);
                if (parent != VM_EMPTY) objAddRef(parent);
                else parent = pdfResolveUncached(ctx, pf, p);
            } else {
                parent = p;
                if (vmIsHeap(parent)) objAddRef(parent);
            }
            objRelease(ctx, node);
            // Cleared because its count is gone: leaving the loop by the break must not release it
            // again below.
            node = 0;
            if (vmIsCode(parent)) return int(parent);
            if (!vmIsType(parent, VT_DICT)) {
                if (vmIsHeap(parent)) objRelease(ctx, parent);
                break;
            }
            node = parent;
            const VmValue res = pdfDictGetResolvedStore(ctx, pf, vmDictOf(node), nameSystem(ctx, SN_Resources));
            if (vmIsCode(res)) {
                objRelease(ctx, node);
                return int(res);
            }
            if (res != VM_EMPTY && vmLiteral(res) != VM_NULL) {
                if (!vmIsType(res, VT_DICT)) {
                    objRelease(ctx, node);
                    return E_typecheck;
                }
                // The storing lookup leaves the value owned by the node's dictionary, so it needs
                // its own count before node is released.
                objAddRef(res);
                found = res;
            }
        }
        if (node) objRelease(ctx, node);
        if (!found) {
            // No resources anywhere up the tree: a damaged file. Repaired, the
            // page runs with none (its content may need none).
            if (!pdfRepairOn(ctx)) return E_ioerror;
            VmDict* empty = vmNewDict(ctx, 1, vmAllocGlobal(ctx));
            if (!empty) return E_VMerror;
            found = vmVal(empty);
        }
        // Kept per page (a direct page dictionary is its own key).
        const VmValue key = objNum >= 0 ? vmInt(objNum) : page;
        // On success the table takes over the count of found. It then keeps the dictionary alive
        // for the set, which holds it uncounted.
        if (const int e = dictPut(ctx, kept, key, found)) {
            objRelease(ctx, found);
            return e;
        }
        resources = found;
    }
    if (!vmIsType(resources, VT_DICT)) return E_typecheck;
    return fillResourceSet(ctx, pf, resources, out);
}

// --- Boxes, user unit, rotation -----------------------------------------------------------------

namespace {

// The entry of the page or of its nearest ancestor that has it (a new reference), or VM_EMPTY.
VmValue inherited(VmContext* ctx, PdfFile* pf, VmValue page, int sysName, int* error) {
    *error = 0;
    VmValue node = page;
    objAddRef(node);
    for (int guard = 0; guard < kMaxParents; ++guard) {
        const VmValue v = pdfDictGetResolved(ctx, pf, vmDictOf(node), sysName);
        if (vmIsCode(v)) {
            objRelease(ctx, node);
            *error = int(v);
            return VM_EMPTY;
        }
        if (v != VM_EMPTY && vmLiteral(v) != VM_NULL) {
            objRelease(ctx, node);
            return v;
        }
        // Fetched with its own count before node is released, so it survives the child it was read
        // from.
        const VmValue parent = pdfDictGetResolved(ctx, pf, vmDictOf(node), SN_Parent);
        objRelease(ctx, node);
        if (vmIsCode(parent)) {
            *error = int(parent);
            return VM_EMPTY;
        }
        if (parent == VM_EMPTY || vmLiteral(parent) == VM_NULL) return VM_EMPTY;
        // Stricter than the search for /Resources, which simply stops at a parent that is no
        // dictionary.
        if (!vmIsType(parent, VT_DICT)) {
            if (vmIsHeap(parent)) objRelease(ctx, parent);
            *error = E_typecheck;
            return VM_EMPTY;
        }
        node = parent;
    }
    // The limit on parents was reached: the entry counts as absent and *error stays 0.
    objRelease(ctx, node);
    return VM_EMPTY;
}

// Takes exactly four numbers, each of which may be a reference. box is written only once all four
// are good, so a caller's default survives a bad array. The corners are not put in order: [612 792
// 0 0] comes out as it stands.
bool boxFrom(VmContext* ctx, PdfFile* pf, VmValue v, float box[4]) {
    if (!vmIsType(v, VT_ARRAY) || vmObj(v)->length != 4) return false;
    float b[4];
    for (int i = 0; i < 4; ++i) {
        const VmValue e = pdfResolve(ctx, pf, objArrayGet(vmArr(v), i));
        const bool ok = pdfNumValue(e, &b[i]);
        if (vmIsHeap(e)) objRelease(ctx, e);
        if (!ok) return false;
    }
    for (int i = 0; i < 4; ++i) box[i] = b[i];
    return true;
}

}  // namespace

// Tries the box asked for, then /MediaBox, then the default of 612 by 792. A malformed array just
// moves on to the next choice; only an error from the lookup is returned. A negative key asks for
// the /MediaBox directly.
int pdfPageBox(VmContext* ctx, PdfFile* pf, VmValue page, float box[4], int keySysName) {
    box[0] = 0;
    box[1] = 0;
    box[2] = 612;
    box[3] = 792;
    int e = 0;
    if (keySysName >= 0 && keySysName != SN_MediaBox) {
        const VmValue v = inherited(ctx, pf, page, keySysName, &e);
        if (e) return e;
        if (v != VM_EMPTY) {
            const bool ok = boxFrom(ctx, pf, v, box);
            objRelease(ctx, v);
            if (ok) return 0;
        }
    }
    const VmValue m = inherited(ctx, pf, page, SN_MediaBox, &e);
    if (e) return e;
    if (m != VM_EMPTY) {
        boxFrom(ctx, pf, m, box);
        objRelease(ctx, m);
    }
    return 0;
}

// Unlike pdfPageBox it has no fallback: a missing or malformed box returns 0 with *present false
// and leaves box untouched.
int pdfPageBoxIfPresent(VmContext* ctx, PdfFile* pf, VmValue page, float box[4], int keySysName, bool* present) {
    *present = false;
    int e = 0;
    const VmValue v = inherited(ctx, pf, page, keySysName, &e);
    if (e) return e;
    if (v == VM_EMPTY) return 0;
    *present = boxFrom(ctx, pf, v, box);
    objRelease(ctx, v);
    return 0;
}

// Looks at the page itself only, not at its ancestors. An integer 3 gives 3, a real 2.5 gives 2.5,
// while 0.5, 0, -2 and 80000 all give 1. The negated comparison at the end also catches NaN.
float pdfPageUserUnit(VmContext* ctx, PdfFile* pf, VmValue page) {
    const VmValue u = pdfDictGetResolved(ctx, pf, vmDictOf(page), SN_UserUnit);
    float value = 1;
    if (vmIsInt(u)) value = float(vmIntOf(u));
    else if (vmIsReal(u)) value = vmRealOf(u)->f < 1 ? 1 : vmRealOf(u)->f;
    if (vmIsHeap(u)) objRelease(ctx, u);
    // A user unit that is no positive finite number would scale the page away.
    if (!(value > 0) || value > 75000) value = 1;
    return value;
}

// Returns the integer as written, neither reduced to one turn nor checked to be a multiple of 90:
// 450 and -90 come back unchanged. A real number, a missing entry or a failed lookup gives 0.
int32_t pdfPageRotation(VmContext* ctx, PdfFile* pf, VmValue page) {
    int e;
    const VmValue r = inherited(ctx, pf, page, SN_Rotate, &e);
    int32_t value = 0;
    if (vmIsInt(r)) value = vmIntOf(r);
    if (vmIsHeap(r)) objRelease(ctx, r);
    return value;
}

// --- Fields ------------------------------------------------------------------------------------

namespace {

// Compares bytes, so the same text in two encodings does not match.
bool sameTitle(VmValue a, VmValue b) {
    return vmIsType(a, VT_STRING) && vmIsType(b, VT_STRING) && vmObj(a)->length == vmObj(b)->length &&
           std::memcmp(vmStr(a)->chars, vmStr(b)->chars, size_t(vmObj(a)->length)) == 0;
}

// Searches the dictionaries of an array for the title: a counted dictionary, 0, or an error.
VmValue findIn(VmContext* ctx, PdfFile* pf, VmValue array, VmValue title, bool skipArrays) {
    // Elements are judged in order up to the match: one before it that is no dictionary or has no
    // string /T ends the search with an error, while those after it are not looked at.
    if (!vmIsType(array, VT_ARRAY)) return VmValue(E_typecheck);
    VmArray* a = vmArr(array);
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = pdfResolve(ctx, pf, objArrayGet(a, i));
        if (vmIsCode(e)) return e;
        if (skipArrays && vmIsType(e, VT_ARRAY)) {
            objRelease(ctx, e);
            continue;
        }
        if (!vmIsType(e, VT_DICT)) {
            if (vmIsHeap(e)) objRelease(ctx, e);
            return VmValue(E_typecheck);
        }
        const VmValue t = pdfDictGetResolved(ctx, pf, vmDictOf(e), SN_T);
        if (vmIsCode(t) || !vmIsType(t, VT_STRING)) {
            if (vmIsHeap(t)) objRelease(ctx, t);
            objRelease(ctx, e);
            return vmIsCode(t) ? t : VmValue(E_typecheck);
        }
        const bool match = sameTitle(t, title);
        objRelease(ctx, t);
        // The count from pdfResolve passes to the caller.
        if (match) return e;
        objRelease(ctx, e);
    }
    return 0;
}

// Climbs /Parent to the topmost field, then matches titles on the way back down. For c under b
// under a, a is sought among the roots, b in the kids of the a found there, and c in the kids of
// that b.
VmValue findField(VmContext* ctx, PdfFile* pf, VmValue field, VmValue roots, int depth) {
    // The depth limit also ends a /Parent chain that leads back to itself.
    if (depth > kMaxParents || !vmIsType(field, VT_DICT)) return VmValue(E_typecheck);
    const VmValue title = pdfDictGetResolved(ctx, pf, vmDictOf(field), SN_T);
    if (vmIsCode(title)) return title;
    const VmValue parent = pdfDictGetResolved(ctx, pf, vmDictOf(field), SN_Parent);
    VmValue result;
    if (vmIsCode(parent)) {
        result = parent;
    } else if (parent == VM_EMPTY || vmLiteral(parent) == VM_NULL) {
        result = findIn(ctx, pf, roots, title, true);
    } else {
        const VmValue counterpart = findField(ctx, pf, parent, roots, depth + 1);
        // Once an ancestor has no counterpart, or its search failed, the descendants cannot be
        // matched, so that result is passed on.
        if (vmIsCode(counterpart) || counterpart == 0) {
            result = counterpart;
        } else {
            const VmValue kids = pdfDictGetResolved(ctx, pf, vmDictOf(counterpart), SN_Kids);
            if (vmIsCode(kids)) result = kids;
            else if (kids == VM_EMPTY) result = 0;
            else result = findIn(ctx, pf, kids, title, false);
            // The result has its own count, so it outlives the array and the counterpart it was
            // found through.
            if (vmIsHeap(kids)) objRelease(ctx, kids);
            objRelease(ctx, counterpart);
        }
    }
    if (vmIsHeap(parent)) objRelease(ctx, parent);
    if (vmIsHeap(title)) objRelease(ctx, title);
    return result;
}

}  // namespace

// Three outcomes to tell apart: a dictionary the caller must release, 0 when no field matches, or
// an error code.
VmValue pdfFindFieldByTitle(VmContext* ctx, PdfFile* pf, VmValue field, VmValue rootFields) {
    return findField(ctx, pf, field, rootFields, 0);
}
