// Annotation, link, outline and destination pdfmarks (ANN, LNK, OUT, DEST):
// their dictionaries made from the mark's pairs, rectangles taken into
// default page space, and the pdfmark action and destination keys turned
// into PDF actions and destinations. The objects go to the document lists
// that the end of the job writes.
#include <cmath>
#include <cstring>

#include "distforms.h"
#include "distpaint.h"
#include "graphics.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

VmValue key(VmContext* ctx, const char* text) { return nameFromCString(ctx, text); }
VmValue get(VmContext* ctx, VmDict* d, const char* text) { return dictGet(ctx, d, key(ctx, text)); }

// Compares text rather than name values, and takes the literal form first, so that an executable
// name matches as well. The lengths must agree too, so Page does not match PageLabel.
bool nameIs(VmValue v, const char* text) {
    const VmValue n = vmLiteral(v);
    const size_t len = std::strlen(text);
    return vmIsName(n) && size_t(nameLength(n)) == len && std::memcmp(nameText(n), text, len) == 0;
}

// Moves an entry to another key (nothing when absent).
int moveKey(VmContext* ctx, VmDict* d, const char* from, const char* to) {
    const VmValue v = get(ctx, d, from);
    if (v == VM_EMPTY) return 0;
    if (vmIsHeap(v)) objAddRef(v);
    if (int e = dictPut(ctx, d, key(ctx, to), v)) {
        if (vmIsHeap(v)) objRelease(ctx, v);
        return e;
    }
    return dictUndef(ctx, d, key(ctx, from));
}

// Uses up the caller's reference to v either way: the dictionary has it on success, and it is
// released here on failure. A caller that still needs v afterwards adds a reference first, as
// distMarkDestOperands does with its array.
int put(VmContext* ctx, VmDict* d, const char* k, VmValue v) {
    const int e = dictPut(ctx, d, key(ctx, k), v);
    if (e && vmIsHeap(v)) objRelease(ctx, v);
    return e;
}

// The current page: pages begun so far, plus one between pages.
int32_t currentPage(DistContent* c) {
    // Nested content is followed up to the outermost one, whose stream tells whether a page is
    // open. With pageCount 3 an open page gives 3, and the gap after it gives 4, the page about to
    // begin.
    DistContent* root = c;
    while (root->parent) root = root->parent;
    return c->job->pageCount + (root->stream ? 0 : 1);
}

// A page given as Next, Prev, an integer or a real (rounded half away from zero).
int pageOf(DistContent* c, VmValue v, int32_t* out) {
    // No value means the current page. The range is not checked here: Prev on page 1 gives 0,
    // which pageRef then refuses. Reals are held below 2.0e9 so that the rounded number fits 32
    // bits; 2.5 gives 3 and -2.5 gives -3.
    const int32_t now = currentPage(c);
    if (v == VM_EMPTY) *out = now;
    else if (nameIs(v, "Next")) *out = now + 1;
    else if (nameIs(v, "Prev")) *out = now - 1;
    else if (vmIsInt(v)) *out = vmIntOf(v);
    else if (vmIsReal(v) && std::isfinite(vmRealOf(v)->f) && std::fabs(vmRealOf(v)->f) < 2.0e9f)
        *out = int32_t(std::lround(vmRealOf(v)->f));
    else return E_typecheck;
    return 0;
}

// Counts pages from 1. The page may lie ahead of the current one, as it does for Next.
int pageRef(VmContext* ctx, DistContent* c, int32_t page, VmValue* out) {
    if (page < 1) return E_rangecheck;
    DistObject* o = nullptr;
    if (int e = distPageObject(ctx, c, page, &o)) return e;
    if (!o) return E_VMerror;
    *out = distObjectRefName(ctx, c->job, o);
    return vmIsCode(*out) ? int(*out) : 0;
}

// [first, the View's elements converted...]; typecheck for a View that is no array.
int destArray(VmContext* ctx, DistContent* c, VmValue first, VmValue view, VmValue* out) {
    // The caller owns the array in out. A page reference and the view [/XYZ 0 792 1] make five
    // elements, [ref /XYZ 0 792 1]; without a view the array holds first alone.
    if (view != VM_EMPTY && !vmIsType(view, VT_ARRAY)) return E_typecheck;
    const int64_t n = view == VM_EMPTY ? 0 : vmArr(view)->h.length;
    if (n > 64) return E_rangecheck;
    VmArray* a = vmNewArray(ctx, n + 1, 8);
    if (!a) return E_VMerror;
    // Nulls go in first so that the array can be released part-filled when a later element fails
    // to convert.
    for (int64_t i = 0; i <= n; ++i) a->elems[i] = VM_NULL;
    a->elems[0] = first;
    // Converted, the view is also a copy the job keeps past the restores of its saves (DEST passes
    // its operand).
    for (int64_t i = 0; i < n; ++i) {
        const VmValue v = distResolveValue(ctx, c, vmArr(view)->elems[i]);
        if (vmIsCode(v)) {
            objRelease(ctx, vmVal(a));
            return int(v);
        }
        a->elems[i + 1] = v;
    }
    *out = vmVal(a);
    return 0;
}

// Makes a new string of the name's characters, owned by the caller, or returns E_VMerror as the
// value. DEST files its destinations under such strings and a GoTo writes the same form, so the
// two meet by content.
VmValue nameString(VmContext* ctx, VmValue name) {
    const VmValue n = vmLiteral(name);
    VmString* s = vmNewStringFrom(ctx, nameText(n), size_t(nameLength(n)), 8);
    return s ? vmVal(s) : VmValue(E_VMerror);
}

// Builds the file specification of an action from pdfmark's keys. File alone is passed on as it
// stands; with one of the kKeys present the result is a dictionary. Either way the caller gets a
// reference of its own. File is required even when a URI is given.
int fileSpec(VmContext* ctx, VmDict* d, VmValue* out) {
    const VmValue file = get(ctx, d, "File");
    if (file == VM_EMPTY) return E_rangecheck;
    static const char* const kKeys[5] = {"DOSFile", "MacFile", "UnixFile", "ID", "URI"};
    bool any = false;
    for (const char* k : kKeys) any = any || get(ctx, d, k) != VM_EMPTY;
    if (!any) {
        if (vmIsHeap(file)) objAddRef(file);
        *out = file;
        return dictUndef(ctx, d, key(ctx, "File"));
    }
    VmDict* fs = vmNewDict(ctx, 6, 8);
    if (!fs) return E_VMerror;
    const VmValue uri = get(ctx, d, "URI");
    // A URI takes the place of File under F, and FS set to URL further down tells the reader to
    // take F as a URL.
    const VmValue f = uri != VM_EMPTY ? uri : file;
    if (vmIsHeap(f)) objAddRef(f);
    int e = put(ctx, fs, "F", f);
    static const char* const kFrom[4] = {"DOSFile", "MacFile", "UnixFile", "ID"};
    static const char* const kTo[4] = {"DOS", "Mac", "Unix", "ID"};
    for (int k = 0; k < 4 && !e; ++k) {
        const VmValue v = get(ctx, d, kFrom[k]);
        if (v == VM_EMPTY) continue;
        if (vmIsHeap(v)) objAddRef(v);
        e = put(ctx, fs, kTo[k], v);
        if (!e) e = dictUndef(ctx, d, key(ctx, kFrom[k]));
    }
    if (!e && uri != VM_EMPTY) {
        e = put(ctx, fs, "FS", key(ctx, "URL"));
        if (!e) e = dictUndef(ctx, d, key(ctx, "URI"));
    }
    if (e) {
        objRelease(ctx, vmVal(fs));
        return e;
    }
    *out = vmVal(fs);
    return 0;
}

// A rectangle in user space as an array in default page space.
int pageRect(VmContext* ctx, VmValue rect, VmValue* out) {
    float r[4];
    if (!vmIsType(rect, VT_ARRAY) || vmArr(rect)->h.length != 4 || !objArrayToFloats(rect, r, 4)) return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    float dm[6], inverse[6], m[6];
    gsDefaultMatrix(ctx, dm);
    if (!gs || gsMatrixInvert(inverse, dm) != 1) return E_undefinedresult;
    // m takes a point through the current matrix to the device and back through the inverse of the
    // default matrix. When the two matrices are the same, m is the identity.
    gsMatrixMultiply(m, gs->sp.dm, inverse);
    float box[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
    const float xs[4] = {r[0], r[2], r[2], r[0]}, ys[4] = {r[1], r[1], r[3], r[3]};
    // All four corners are mapped, as a rotated or skewed rectangle needs the box around them.
    // With m = [0 1 -1 0 0 0], [10 20 30 40] becomes [-40 10 -20 30]. Corners given in another
    // order also come out lower left first.
    for (int k = 0; k < 4; ++k) {
        const float x = xs[k] * m[0] + ys[k] * m[2] + m[4], y = xs[k] * m[1] + ys[k] * m[3] + m[5];
        box[0] = std::fmin(box[0], x);
        box[1] = std::fmin(box[1], y);
        box[2] = std::fmax(box[2], x);
        box[3] = std::fmax(box[3], y);
    }
    // fmin and fmax pass over a NaN, so corners that come to nothing but NaN leave the starting
    // infinities, and this test refuses those along with overflowed coordinates.
    for (float v : box)
        if (!std::isfinite(v)) return E_undefinedresult;
    *out = distRealArray(ctx, box, 4);
    return vmIsCode(*out) ? int(*out) : 0;
}

}  // namespace

// Rewrites the pdfmark keys in d in place. A dictionary under Action becomes A; GoTo, or no
// Action, leaves a destination under Dest; GoToR, Launch and Article build an action dictionary
// and store it under A. Links, outline entries and the document view share this.
int distConvertAction(VmContext* ctx, DistContent* c, VmDict* d) {
    const VmValue action = get(ctx, d, "Action");
    if (vmIsType(action, VT_DICT)) {
        if (int e = moveKey(ctx, vmDictOf(action), "Subtype", "S")) return e;
        return moveKey(ctx, d, "Action", "A");
    }
    if (action != VM_EMPTY && !vmIsName(vmLiteral(action))) return E_typecheck;
    if (action == VM_EMPTY || nameIs(action, "GoTo")) {
        dictUndef(ctx, d, key(ctx, "Action"));
        const VmValue page = get(ctx, d, "Page"), dest = get(ctx, d, "Dest");
        // Page 0 becomes [null /XYZ null null null]; the nulls after XYZ leave position and zoom
        // as the viewer has them. It is settled before pageRef, which refuses numbers below 1, and
        // before Dest, so with both given Page 0 wins.
        if (vmIsInt(page) && vmIntOf(page) == 0) {
            VmArray* a = vmNewArray(ctx, 5, 8);
            if (!a) return E_VMerror;
            a->elems[0] = VM_NULL;
            a->elems[1] = key(ctx, "XYZ");
            a->elems[2] = a->elems[3] = a->elems[4] = VM_NULL;
            if (int e = put(ctx, d, "Dest", vmVal(a))) return e;
        } else if (dest != VM_EMPTY) {
            if (!vmIsName(vmLiteral(dest))) return E_typecheck;
            const VmValue s = nameString(ctx, dest);
            if (vmIsCode(s)) return int(s);
            return put(ctx, d, "Dest", s);
        } else {
            int32_t number = 0;
            if (int e = pageOf(c, page, &number)) return e;
            VmValue ref = 0, array = 0;
            if (int e = pageRef(ctx, c, number, &ref)) return e;
            if (int e = destArray(ctx, c, ref, get(ctx, d, "View"), &array)) return e;
            if (int e = put(ctx, d, "Dest", array)) return e;
        }
        dictUndef(ctx, d, key(ctx, "Page"));
        dictUndef(ctx, d, key(ctx, "View"));
        return 0;
    }
    VmDict* a = vmNewDict(ctx, 6, 8);
    if (!a) return E_VMerror;
    int e = 0;
    if (nameIs(action, "GoToR")) {
        VmValue fs = 0;
        e = fileSpec(ctx, d, &fs);
        if (!e) e = put(ctx, a, "S", key(ctx, "GoToR"));
        if (!e) e = put(ctx, a, "F", fs);
        const VmValue dest = e ? VM_EMPTY : get(ctx, d, "Dest");
        if (!e && dest == VM_EMPTY) {
            const VmValue page = get(ctx, d, "Page");
            int32_t number = 0;
            // Next, Prev and a missing page mean something only within this document, so a page in
            // another file has to be a number.
            if (!vmIsInt(page) && !vmIsReal(page)) e = E_typecheck;
            if (!e) e = pageOf(c, page, &number);
            VmValue array = 0;
            // A remote destination counts pages from 0: Page 1 gives 0 and Page 5 gives 4, while 0
            // and negative numbers are held at 0.
            if (!e) e = destArray(ctx, c, vmInt(number > 1 ? number - 1 : 0), get(ctx, d, "View"), &array);
            if (!e) e = put(ctx, a, "D", array);
            dictUndef(ctx, d, key(ctx, "Page"));
            dictUndef(ctx, d, key(ctx, "View"));
        } else if (!e) {
            VmValue v = dest;
            // With bit 0x8000 clear a name becomes a string; with it set the name stays a name. A
            // string is passed on with a reference added, and other types are refused.
            if (vmIsName(vmLiteral(dest)) && !(c->job->offTulnOptimizations & 0x8000)) v = nameString(ctx, dest);
            else if (!vmIsName(vmLiteral(dest)) && !vmIsType(dest, VT_STRING)) e = E_typecheck;
            else if (vmIsHeap(v)) objAddRef(v);
            if (!e && vmIsCode(v)) e = int(v);
            if (!e) e = put(ctx, a, "D", v);
            dictUndef(ctx, d, key(ctx, "Dest"));
        }
    } else if (nameIs(action, "Launch")) {
        // A URI turns Launch into a URI action, and File is not looked at. The added reference
        // keeps the value alive once its key is removed from d.
        const VmValue uri = get(ctx, d, "URI");
        if (uri != VM_EMPTY) {
            if (vmIsHeap(uri)) objAddRef(uri);
            e = put(ctx, a, "S", key(ctx, "URI"));
            if (!e) e = put(ctx, a, "URI", uri);
            dictUndef(ctx, d, key(ctx, "URI"));
        } else {
            VmValue fs = 0;
            e = fileSpec(ctx, d, &fs);
            if (!e) e = put(ctx, a, "S", key(ctx, "Launch"));
            if (!e) e = put(ctx, a, "F", fs);
        }
    } else if (nameIs(action, "Article")) {
        const VmValue dest = get(ctx, d, "Dest");
        if (dest == VM_EMPTY) e = E_rangecheck;
        // Noted before fileSpec runs, because fileSpec may take File out of d and the choice for D
        // below still depends on it.
        const bool file = get(ctx, d, "File") != VM_EMPTY;
        if (!e) e = put(ctx, a, "S", key(ctx, "Thread"));
        if (!e && file) {
            VmValue fs = 0;
            e = fileSpec(ctx, d, &fs);
            if (!e) e = put(ctx, a, "F", fs);
        }
        if (!e) {
            VmValue v = dest;
            if (file && vmIsName(vmLiteral(dest)) && !(c->job->offTulnOptimizations & 0x8000)) v = nameString(ctx, dest);
            else if (vmIsHeap(v)) objAddRef(v);
            e = vmIsCode(v) ? int(v) : put(ctx, a, "D", v);
            dictUndef(ctx, d, key(ctx, "Dest"));
        }
    } else {
        e = E_rangecheck;
    }
    if (!e) e = dictUndef(ctx, d, key(ctx, "Action"));
    // put hands the action to d, or releases it on failure; the else branch releases it when
    // something failed earlier. So it is let go exactly once.
    if (!e) e = put(ctx, d, "A", vmVal(a));
    else objRelease(ctx, vmVal(a));
    return e;
}

// Answers 1 when the pairs describe an annotation that may stay in a PDF/A job. ops holds pairs
// and one further element, which the loop bound leaves out: with n = 5 it reads the pairs at 0 and
// 2. A key given twice counts with its last value.
int distAnnotPdfaAllowed(VmContext* ctx, const VmValue* ops, int32_t n) {
    if (n < 3) return 0;
    VmValue f = VM_EMPTY, ca = VM_EMPTY, ap = VM_EMPTY;
    for (int32_t i = 0; i + 1 < n; i += 2) {
        if (nameIs(ops[i], "F")) f = ops[i + 1];
        else if (nameIs(ops[i], "CA")) ca = ops[i + 1];
        else if (nameIs(ops[i], "AP")) ap = ops[i + 1];
    }
    // F must have bit 4 set and bits 1 and 32 clear: 4 passes, while 5 and 36 do not.
    if (!vmIsInt(f) || !(vmIntOf(f) & 4) || (vmIntOf(f) & (1 | 32))) return 0;
    if (ca != VM_EMPTY) {
        const double v = vmIsInt(ca) ? double(vmIntOf(ca)) : vmIsReal(ca) ? double(vmRealOf(ca)->f) : 0.0;
        if (v != 1.0) return 0;
    }
    if (ap != VM_EMPTY) {
        if (!vmIsType(ap, VT_DICT) || vmDictOf(ap)->storage->count != 1) return 0;
        const VmValue normal = dictGet(ctx, vmDictOf(ap), key(ctx, "N"));
        if (!vmIsType(normal, VT_PDFSTREAM)) return 0;
    }
    return 1;
}

// Variant 2 makes an outline entry, 3 a link, and other values a text annotation, unless the mark
// names its own Subtype.
int distMarkAnnotationOperands(VmContext* ctx, DistContent* c, VmArray* ops, int32_t variant) {
    DistState* s = c->job;
    const int32_t n = int32_t(ops->h.length);
    if (distPdfAMode(s) && !distAnnotPdfaAllowed(ctx, ops->elems, n)) return 0;
    if (!(n & 1)) return E_unmatchedmark;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewObjectWithDict(ctx, s, &o, n / 2 + 5, &d)) return e;
    if (int e = distApplyObjdef(ctx, c, ops, o)) return e;
    d = vmDictOf(o->value);
    if (variant == 2) {
        if (int e = moveKey(ctx, d, "Color", "C")) return e;
        if (int e = distAppendRecordNode(ctx, &s->outlineList, o, 0)) return e;
        return distConvertAction(ctx, c, d);
    }
    static const char* const kMoves[3][2] = {{"Color", "C"}, {"Title", "T"}, {"ModDate", "M"}};
    for (const auto& k : kMoves)
        if (int e = moveKey(ctx, d, k[0], k[1])) return e;
    const VmValue rect = get(ctx, d, "Rect");
    if (rect != VM_EMPTY) {
        VmValue a;
        if (int e = pageRect(ctx, rect, &a)) return e;
        if (int e = put(ctx, d, "Rect", a)) return e;
    }
    if (int e = put(ctx, d, "Type", key(ctx, "Annot"))) return e;
    if (get(ctx, d, "Subtype") == VM_EMPTY)
        if (int e = put(ctx, d, "Subtype", key(ctx, variant == 3 ? "Link" : "Text"))) return e;
    int32_t page = currentPage(c);
    // An integer SrcPg files the annotation under that page instead of the current one and is then
    // taken out, being pdfmark's key and not PDF's.
    const VmValue src = get(ctx, d, "SrcPg");
    if (vmIsInt(src)) {
        page = vmIntOf(src);
        dictUndef(ctx, d, key(ctx, "SrcPg"));
    }
    if (int e = distAppendRecordNode(ctx, &s->annotationList, o, page)) return e;
    // Goes by Subtype and not by variant, so an ANN mark with Subtype Link has its action
    // converted too.
    if (nameIs(get(ctx, d, "Subtype"), "Link")) return distConvertAction(ctx, c, d);
    return 0;
}

// Files a destination under its name in the document's name tree. With Dest, Page and View alone
// the tree holds the array itself; with further keys it holds a reference to a dictionary object
// that has the array under D.
int distMarkDestOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    DistState* s = c->job;
    const int32_t n = int32_t(ops->h.length);
    if (!(n & 1)) return E_unmatchedmark;
    VmValue dest = VM_EMPTY, page = VM_EMPTY, view = VM_EMPTY;
    bool others = false;
    for (int32_t i = 0; i + 1 < n; i += 2) {
        if (nameIs(ops->elems[i], "Dest")) dest = ops->elems[i + 1];
        else if (nameIs(ops->elems[i], "Page")) page = ops->elems[i + 1];
        else if (nameIs(ops->elems[i], "View")) view = ops->elems[i + 1];
        else others = true;
    }
    if (dest == VM_EMPTY) return E_rangecheck;
    if (!vmIsName(vmLiteral(dest))) return E_typecheck;
    int32_t number = 0;
    if (int e = pageOf(c, page, &number)) return e;
    VmValue ref = 0, array = 0;
    if (int e = pageRef(ctx, c, number, &ref)) return e;
    if (int e = destArray(ctx, c, ref, view, &array)) return e;
    VmValue value = array;
    if (others) {
        DistObject* o = nullptr;
        VmDict* d = nullptr;
        int e = distNewObjectWithDict(ctx, s, &o, n / 2 + 2, &d);
        if (!e) e = distApplyObjdef(ctx, c, ops, o);
        if (!e) {
            d = vmDictOf(o->value);
            for (const char* k : {"Dest", "Page", "View"}) dictUndef(ctx, d, key(ctx, k));
            // put uses up one reference and the release after distWriteObject gives up the
            // function's own, so the dictionary's count is the one that remains.
            objAddRef(array);
            e = put(ctx, d, "D", array);
        }
        if (!e) e = distWriteObject(ctx, c, o);
        objRelease(ctx, array);
        if (e) return e;
        value = distObjectRefName(ctx, s, o);
        if (vmIsCode(value)) return int(value);
    }
    const VmValue name = nameString(ctx, dest);
    int e = vmIsCode(name) ? int(name) : 0;
    if (!e && !s->pages.dests) {
        // Made at the first DEST. As the tree replaces duplicates, a name defined twice ends with
        // the later destination.
        s->pages.dests = distTreeNew(ctx, DIST_TREE_NAMES, 0, 1, DIST_DUPLICATES_REPLACE);
        if (!s->pages.dests) e = E_VMerror;
    }
    if (!e) {
        // A tree that replaces equal keys stores every entry: anything else is memory run out.
        if (distTreeInsert(ctx, s->pages.dests, name, &value) != 1) e = E_VMerror;
    }
    // The tree does not take these references over, so they are released whether or not the insert
    // succeeded; with further keys the array was let go above.
    if (!vmIsCode(name)) objRelease(ctx, name);
    if (!others) objRelease(ctx, array);
    return e;
}

namespace {

VmDict* dictOf(DistObject* o) { return o && vmIsType(o->value, VT_DICT) ? vmDictOf(o->value) : nullptr; }

// References are executable names, so a literal name gives null, as does a failed lookup; -1 keeps
// the lookup from making the object.
DistObject* objectOf(VmContext* ctx, DistContent* c, VmValue ref) {
    DistObject* o = nullptr;
    if (!vmIsName(ref) || !(ref & VM_EXECBIT)) return nullptr;
    if (distLookupObject(ctx, c, 0, vmLiteral(ref), -1, &o)) return nullptr;
    return o;
}

int putRef(VmContext* ctx, DistContent* c, VmDict* d, const char* k, DistObject* o) {
    const VmValue ref = distObjectRefName(ctx, c->job, o);
    if (vmIsCode(ref)) return int(ref);
    return put(ctx, d, k, ref);
}

}  // namespace

// Adds a bead to the article with this Title, making the thread at its first bead. Rect and Page
// go to the bead; the remaining pairs become the thread's information dictionary, which later
// marks for the same article do not change.
int distMarkArticleOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    DistState* s = c->job;
    const int32_t n = int32_t(ops->h.length);
    if (!(n & 1)) return E_unmatchedmark;
    VmValue title = VM_EMPTY, rect = VM_EMPTY, page = VM_EMPTY;
    for (int32_t i = 0; i + 1 < n; i += 2) {
        if (nameIs(ops->elems[i], "Title")) title = ops->elems[i + 1];
        else if (nameIs(ops->elems[i], "Rect")) rect = ops->elems[i + 1];
        else if (nameIs(ops->elems[i], "Page")) page = ops->elems[i + 1];
    }
    if (title == VM_EMPTY) return E_rangecheck;
    if (!vmIsType(title, VT_STRING)) return E_typecheck;
    // The thread whose information has this Title.
    DistObject* thread = nullptr;
    for (DistRecordNode* t = s->threadList.head; t && !thread; t = t->next) {
        VmDict* td = dictOf(t->record);
        VmDict* info = td ? dictOf(objectOf(ctx, c, get(ctx, td, "I"))) : nullptr;
        const VmValue known = info ? get(ctx, info, "Title") : VM_EMPTY;
        if (vmIsType(known, VT_STRING) && distStringEqual(vmStr(known), vmStr(title))) thread = t->record;
    }
    if (rect == VM_EMPTY) return thread ? E_unmatchedmark : E_rangecheck;
    VmValue r = 0;
    if (int e = pageRect(ctx, rect, &r)) return e;
    int32_t number = 0;
    VmValue pref = 0;
    int e = pageOf(c, page, &number);
    if (!e) e = pageRef(ctx, c, number, &pref);
    DistObject* bead = nullptr;
    VmDict* bd = nullptr;
    if (!e) e = distNewObjectWithDict(ctx, s, &bead, 6, &bd);
    if (e) {
        objRelease(ctx, r);
        return e;
    }
    e = put(ctx, bd, "R", r);
    if (!e) e = put(ctx, bd, "P", pref);
    if (!e && !thread) {
        VmDict* td = nullptr;
        DistObject* info = nullptr;
        e = distNewObjectWithDict(ctx, s, &thread, 4, &td);
        VmDict* id = nullptr;
        if (!e) e = distNewObjectWithDict(ctx, s, &info, n / 2 + 1, &id);
        if (!e) e = distApplyObjdef(ctx, c, ops, info);
        if (!e) {
            dictUndef(ctx, dictOf(info), key(ctx, "Rect"));
            dictUndef(ctx, dictOf(info), key(ctx, "Page"));
            e = putRef(ctx, c, td, "I", info);
        }
        if (!e) e = putRef(ctx, c, td, "F", bead);
        if (!e) e = putRef(ctx, c, bd, "T", thread);
        // A single bead is its own next and previous, which closes the ring at once.
        if (!e) e = putRef(ctx, c, bd, "N", bead);
        if (!e) e = putRef(ctx, c, bd, "V", bead);
        if (!e) e = distAppendRecordNode(ctx, &s->threadList, thread, 0);
    } else if (!e) {
        // Linked in before the first bead: the ring runs through N and back through V.
        DistObject* first = objectOf(ctx, c, get(ctx, dictOf(thread), "F"));
        // last has to be read before the first bead's V is overwritten. For a ring A B and a new
        // bead C: A's V becomes C, C's V becomes B, B's N becomes C and C's N becomes A, giving A
        // B C.
        DistObject* last = first ? objectOf(ctx, c, get(ctx, dictOf(first), "V")) : nullptr;
        if (!first || !last || !dictOf(first) || !dictOf(last)) return E_undefined;
        e = putRef(ctx, c, dictOf(first), "V", bead);
        if (!e) e = putRef(ctx, c, bd, "V", last);
        if (!e) e = putRef(ctx, c, dictOf(last), "N", bead);
        if (!e) e = putRef(ctx, c, bd, "N", first);
        if (!e) e = putRef(ctx, c, bd, "T", thread);
    }
    if (!e) e = distAppendRecordNode(ctx, &s->beadList, bead, number);
    return e;
}

int distMarkDocViewOperands(VmContext* ctx, DistContent* c, VmArray* ops) {
    DistObject* catalog = nullptr;
    if (int e = distLookupObject(ctx, c, 0, key(ctx, "Catalog"), 1, &catalog)) return e;
    if (!catalog) return E_VMerror;
    if (int e = distApplyObjdef(ctx, c, ops, catalog)) return e;
    VmDict* d = dictOf(catalog);
    if (!d) return E_typecheck;
    // Without Page, View or Action there is no destination to make.
    if (get(ctx, d, "Page") != VM_EMPTY || get(ctx, d, "View") != VM_EMPTY || get(ctx, d, "Action") != VM_EMPTY ||
        get(ctx, d, "Dest") != VM_EMPTY)
        if (int e = distConvertAction(ctx, c, d)) return e;
    // distConvertAction leaves Dest or A, and moveKey does nothing for an absent key, so both are
    // tried. Should the catalog hold both, the second move replaces the first and A decides.
    if (int e = moveKey(ctx, d, "Dest", "OpenAction")) return e;
    return moveKey(ctx, d, "A", "OpenAction");
}
