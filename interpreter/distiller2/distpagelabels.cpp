// Page labels: the PAGELABEL pdfmark gives the label of the page ended
// next; at each page end the label's numbering is inferred (a prefix, a
// style and a number read from its end) and consecutive pages join one
// range; the end of the job writes the ranges as the PageLabels number tree.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "distforms.h"
#include "distpaint.h"
#include "vmnames.h"

// Turns one label per page into PDF page label ranges, and ties pages that are plates of one label
// together through SeparationInfo dictionaries. The pdfmark stores copies of label and plate in
// DistLabelState; distPageLabelAtPageEnd uses them up, extending the current range or moving it to
// the written list and starting another. Objects still without a colour space wait in a queue
// until distWritePageLabels, which closes the last range and group, empties the queue and builds
// the tree. Strings replaced under an open save are kept aside so that distDropPageLabelsTaken can
// bring them back on restore.
struct DistLabelRange {
    int32_t first;   // page index from 0
    char* prefix;    // owned, NUL-terminated
    int32_t prefixLength;
    int32_t style;   // 0 none, 1 D, 2 R, 3 r, 4 A, 5 a
    int64_t number;  // the first number
    int64_t last;
};

// Pages of one label shown as separate plates: their references, and the object holding them.
struct DistSeparationGroup {
    // Holds its own reference, since the state's label string is released at the end of each page.
    VmValue label;      // counted string, or 0
    VmArray* pages;     // counted, grown 4 at a time
    // Elements in use; pages may be longer, so closeGroup copies to an array of the exact length.
    int32_t count;
    // Created with the group, so each page's SeparationInfo can refer to it before the array of
    // pages is complete.
    DistObject* object;
};

struct DistLabelState {
    DistSeparationGroup* group;
    DistObject** queued;  // SeparationInfo objects whose colour space may come later
    int32_t queuedCount, queuedCapacity;
    DistLabelRange* ranges;  // written ranges, in page order
    int32_t count, capacity;
    // Set while current holds a range not yet moved to ranges; only then does current own a
    // prefix.
    uint8_t pending;
    DistLabelRange current;
    // Applies to the next page that ends, then is released; the same goes for plate.
    VmValue label;  // counted strings, or 0
    VmValue plate;
    // The label and plate a new one took the place of while a save covering global VM was open:
    // its restore brings them back (counted strings, or 0).
    VmValue labelBefore;
    VmValue plateBefore;
};

namespace {

// The largest 32-bit signed integer, as rangeDict narrows the number to int32_t.
constexpr int64_t kMaxLabelNumber = 2147483647;

int romanValue(char c) {
    // Setting bit 0x20 folds an ASCII capital to its small letter, so both cases share one table;
    // 0 means not a Roman digit.
    switch (c | 0x20) {
    case 'm': return 1000;
    case 'd': return 500;
    case 'c': return 100;
    case 'l': return 50;
    case 'x': return 10;
    case 'v': return 5;
    case 'i': return 1;
    default: return 0;
    }
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Splits a label into a prefix and the longest run at its end of digits, or of letters in one
// case. "A-12" gives prefix length 2, style 1 and number 12; "xiv" gives style 3 and 14. The text
// need not be NUL-terminated.
int distLabelNumbering(const char* text, int32_t length, int32_t* prefixLength, int32_t* style, int64_t* number) {
    int32_t start = length;
    int32_t kind = 0;
    if (length > 0) {
        const char last = text[length - 1];
        if (isDigit(last)) {
            kind = 1;
            while (start > 0 && isDigit(text[start - 1])) --start;
        } else if (isUpper(last) || isLower(last)) {
            const bool upper = isUpper(last);
            // A guess from the last letter alone; the loop below turns Roman into alphabetic as
            // soon as the run holds a letter that is no Roman digit.
            kind = romanValue(last) ? (upper ? 2 : 3) : (upper ? 4 : 5);
            while (start > 0) {
                const char c = text[start - 1];
                if (!(upper ? isUpper(c) : isLower(c))) break;
                if (!romanValue(c)) kind = upper ? 4 : 5;
                --start;
            }
        }
    }
    // -1 means the run has no usable number, and the whole text then becomes the prefix.
    int64_t value = -1;
    const char* run = text + start;
    const int32_t n = length - start;
    if (kind == 1) {
        value = 0;
        for (int32_t i = 0; i < n && value >= 0; ++i) {
            value = value * 10 + (run[i] - '0');
            // Going over the limit sets -1, which also ends the loop, so the 64-bit product cannot
            // overflow however many digits follow.
            if (value > kMaxLabelNumber) value = -1;
        }
    } else if (kind == 2 || kind == 3) {
        int64_t sum = 0;
        bool fits = true;
        for (int32_t i = 0; i < n && fits; ++i) {
            const int v = romanValue(run[i]);
            const int next = i + 1 < n ? romanValue(run[i + 1]) : 0;
            // Only CD, CM, XL, XC, IV and IX subtract: the letter is a tenth or a fifth of the next.
            const bool subtracts = (v == 100 || v == 10 || v == 1) && (next == 5 * v || next == 10 * v);
            // For "xiv" the steps are +10, -1, +5, which make 14.
            sum += subtracts ? -v : v;
            // Stops a very long run early. The bound is loose while letters are still being added;
            // the test after the loop is exact.
            fits = sum <= kMaxLabelNumber + 1000;
        }
        value = fits && sum > 0 && sum <= kMaxLabelNumber ? sum : -1;
    } else if (kind == 4 || kind == 5) {
        // Equal letters: AA follows Z as 27; unequal letters have no value.
        bool equal = true;
        for (int32_t i = 1; i < n; ++i) equal = equal && run[i] == run[0];
        // Place in the alphabet from 1, whichever the case: c and C are both 3.
        const int64_t place = (run[0] | 0x20) - 'a' + 1;
        // The limit is tested by division before the product is formed. "CC" has n 2 and place 3,
        // so it gives 29.
        if (equal && n > 0 && int64_t(n - 1) <= (kMaxLabelNumber - place) / 26) value = 26 * int64_t(n - 1) + place;
    }
    // "Cover-" ends in neither digit nor letter, and "Chapter" ends in unequal letters: both
    // become a prefix without a number.
    if (kind == 0 || value < 0) {
        // Not a run: the whole text is the prefix.
        *prefixLength = length;
        *style = 0;
        *number = 0;
        return 0;
    }
    *prefixLength = start;
    *style = kind;
    *number = value;
    return 0;
}

namespace {

// Moves a range to the end of the list, which takes over its prefix. On failure r keeps the
// prefix, so the caller must leave pending set until this succeeds.
int keepRange(VmContext* ctx, DistLabelState* st, DistLabelRange* r) {
    if (st->count == st->capacity) {
        const int32_t capacity = st->capacity ? st->capacity * 2 : 8;
        if (capacity > (1 << 24)) return E_limitcheck;
        auto* grown = static_cast<DistLabelRange*>(memAlloc(ctx, size_t(capacity) * sizeof(DistLabelRange)));
        if (!grown) return E_VMerror;
        if (st->count) std::memcpy(grown, st->ranges, size_t(st->count) * sizeof(DistLabelRange));
        memFree(ctx, st->ranges);
        st->ranges = grown;
        st->capacity = capacity;
    }
    st->ranges[st->count++] = *r;
    r->prefix = nullptr;
    return 0;
}

// Created on first use. Until then s->labels is null, and distFinishPage skips label work for the
// page. Zeroed memory is a valid empty state.
DistLabelState* stateOf(VmContext* ctx, DistState* s) {
    if (!s->labels) s->labels = static_cast<DistLabelState*>(memAllocZero(ctx, sizeof(DistLabelState)));
    return s->labels;
}

void releaseString(VmContext* ctx, VmValue* v) {
    if (*v) objRelease(ctx, *v);
    *v = 0;
}

// The one older than an open save covering global VM is kept aside for its restore.
void replaceString(VmContext* ctx, VmValue* slot, VmValue* before, VmValue with) {
    // Only the first string replaced is kept. With A set before the save and then B and C, A moves
    // to before and B is simply released.
    if (*slot && !*before && distGlobalSaveOpen(ctx) && !distTakenByRestore(ctx, *slot)) *before = *slot;
    else releaseString(ctx, slot);
    *slot = with;
}

}  // namespace

// Both copies are made before the state is touched, so running out of memory leaves the old label
// and plate in place. An operand of 0 leaves its slot unchanged.
int distSetPageLabel(VmContext* ctx, DistState* s, VmValue label, VmValue plate) {
    DistLabelState* st = stateOf(ctx, s);
    if (!st) return E_VMerror;
    VmValue copies[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const VmValue v = k ? plate : label;
        if (!v) continue;
        const VmString* str = vmStr(v);
        VmString* c = nullptr;
        // A label of just "?" stands for the number of the coming page: with pageCount 4 it
        // becomes "5". A plate named "?" is taken as it is.
        if (!k && str->h.length == 1 && str->chars[0] == '?') {
            char text[24];
            const int n = std::snprintf(text, sizeof text, "%d", s->pageCount + 1);
            c = vmNewStringFrom(ctx, text, size_t(n), 1);
        } else {
            c = vmNewStringFrom(ctx, str->chars, size_t(str->h.length), 1);
        }
        if (!c) {
            if (copies[0]) objRelease(ctx, copies[0]);
            return E_VMerror;
        }
        copies[k] = vmVal(c);
    }
    if (label) {
        replaceString(ctx, &st->label, &st->labelBefore, copies[0]);
    }
    if (plate) {
        replaceString(ctx, &st->plate, &st->plateBefore, copies[1]);
    }
    return 0;
}

int distMarkPageLabelOperands(VmContext* ctx, DistContent* c, const VmValue* ops, int32_t n) {
    // The operands are key and value pairs followed by one more, so n must be odd.
    if (!(n & 1)) return E_rangecheck;
    VmValue label = 0, plate = 0;
    // Runs from the last pair down to the first, so for a repeated key the pair at the lowest
    // index wins. With n 1 there are no pairs.
    for (int32_t i = n - 3; i >= 0; i -= 2) {
        const VmValue key = vmLiteral(ops[i]), value = ops[i + 1];
        if (!vmIsName(key) || !vmIsType(value, VT_STRING)) return E_typecheck;
        const size_t len = size_t(nameLength(key));
        if (len == 5 && std::memcmp(nameText(key), "Label", 5) == 0) label = value;
        else if (len == 10 && std::memcmp(nameText(key), "PlateColor", 10) == 0) plate = value;
        else return E_rangecheck;
    }
    // Tested after the operands, so malformed ones raise an error even at a level where the label
    // is ignored.
    if (distLevelRequested(c->job) < 13) return 0;
    return distSetPageLabel(ctx, c->job, label, plate);
}

namespace {

// Two missing labels do not match, so plates without a label each get a group of their own.
bool sameLabel(VmValue a, VmValue b) {
    return a && b && distStringEqual(vmStr(a), vmStr(b));
}

int closeGroup(VmContext* ctx, DistContent* c, DistLabelState* st) {
    DistSeparationGroup* g = st->group;
    if (!g) return 0;
    // Detached first: whatever fails below, the group is freed here once and cannot be closed
    // again.
    st->group = nullptr;
    VmArray* exact = vmNewArray(ctx, g->count, 8);
    int e = exact ? 0 : E_VMerror;
    for (int32_t i = 0; !e && i < g->count; ++i) {
        exact->elems[i] = g->pages->elems[i];
        // Both arrays hold the element until the growing one is released below, so the copy needs
        // its own reference.
        if (vmIsHeap(exact->elems[i])) objAddRef(exact->elems[i]);
    }
    if (!e) {
        if (g->object->value && vmIsHeap(g->object->value)) objRelease(ctx, g->object->value);
        g->object->value = vmVal(exact);
        e = distWriteObject(ctx, c, g->object);
    }
    if (g->label) objRelease(ctx, g->label);
    if (g->pages) objRelease(ctx, vmVal(g->pages));
    memFree(ctx, g);
    return e;
}

// Borrows the object: the list is freed later, the objects in it are not.
int queue(VmContext* ctx, DistLabelState* st, DistObject* o) {
    if (st->queuedCount == st->queuedCapacity) {
        const int32_t capacity = st->queuedCapacity ? st->queuedCapacity * 2 : 8;
        auto* grown = static_cast<DistObject**>(memAlloc(ctx, size_t(capacity) * sizeof(DistObject*)));
        if (!grown) return E_VMerror;
        if (st->queuedCount) std::memcpy(grown, st->queued, size_t(st->queuedCount) * sizeof(DistObject*));
        memFree(ctx, st->queued);
        st->queued = grown;
        st->queuedCapacity = capacity;
    }
    st->queued[st->queuedCount++] = o;
    return 0;
}

// The page's SeparationInfo: its plate, and the pages of the same label beside it.
int separationInfo(VmContext* ctx, DistContent* c, DistLabelState* st, VmValue label, VmValue plate) {
    DistState* s = c->job;
    // Done before the plate is looked at, so a page with another label ends the group even if it
    // has no plate itself.
    if (st->group && !sameLabel(st->group->label, label))
        if (int e = closeGroup(ctx, c, st)) return e;
    if (!plate) return 0;
    if (!st->group) {
        auto* g = static_cast<DistSeparationGroup*>(memAllocZero(ctx, sizeof(DistSeparationGroup)));
        if (!g) return E_VMerror;
        g->object = distNewObject(ctx, s);
        g->pages = vmNewArray(ctx, 4, 8);
        if (!g->object || !g->pages) {
            if (g->pages) objRelease(ctx, vmVal(g->pages));
            memFree(ctx, g);
            return E_VMerror;
        }
        if (label) objAddRef(label);
        g->label = label;
        st->group = g;
    }
    DistSeparationGroup* g = st->group;
    DistObject* page = nullptr;
    if (int e = distPageObject(ctx, c, s->pageCount, &page)) return e;
    if (!page) return E_VMerror;
    // The array is full at 4, 8, 12 and so on, and grows by 4 with its elements copied and counted
    // again.
    if (g->count == g->pages->h.length) {
        if (g->count > (1 << 20)) return E_limitcheck;
        VmArray* grown = vmNewArray(ctx, g->count + 4, 8);
        if (!grown) return E_VMerror;
        for (int32_t i = 0; i < g->count; ++i) {
            grown->elems[i] = g->pages->elems[i];
            if (vmIsHeap(grown->elems[i])) objAddRef(grown->elems[i]);
        }
        objRelease(ctx, vmVal(g->pages));
        g->pages = grown;
    }
    g->pages->elems[g->count++] = distObjectRefName(ctx, s, page);
    DistObject* info = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewObjectWithDict(ctx, s, &info, 3, &d)) return e;
    int e = dictPut(ctx, d, nameFromCString(ctx, "Pages"), distObjectRefName(ctx, s, g->object));
    const VmString* p = vmStr(plate);
    const VmValue colorant = e ? 0 : nameIntern(ctx, p->chars, size_t(p->h.length));
    if (!e && vmIsCode(colorant)) e = int(colorant);
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "DeviceColorant"), colorant);
    const VmValue custom = distCustomColours(ctx);
    VmValue space = VM_EMPTY;
    if (!e && custom != VM_EMPTY) space = distSeparationColourSpace(ctx, c, custom, colorant);
    // A failure to make the colour space is not passed on; it is treated like a missing one.
    if (!e && vmIsCode(space)) space = VM_EMPTY;  // queued: a later colour space may come
    if (!e && space != VM_EMPTY) {
        e = dictPut(ctx, d, nameFromCString(ctx, "ColorSpace"), space);
        if (!e) e = distWriteObject(ctx, c, info);
    } else if (!e) {
        // Not written yet, because distWritePageLabels may still add ColorSpace to it. The page
        // can refer to it already.
        e = queue(ctx, st, info);
    }
    VmDict* pageDict = e ? nullptr : distObjectDict(ctx, page, 10);
    if (!e && !pageDict) e = E_VMerror;
    if (!e) e = dictPut(ctx, pageDict, nameFromCString(ctx, "SeparationInfo"), distObjectRefName(ctx, s, info));
    return e;
}

}  // namespace

// Returns a colour space value, VM_EMPTY when the colorant is unknown, or an error code, so
// callers must test for both.
VmValue distSeparationColourSpace(VmContext* ctx, DistContent* c, VmValue custom, VmValue colorant) {
    if (!vmIsType(custom, VT_DICT)) return VM_EMPTY;
    const VmValue have = dictGet(ctx, vmDictOf(custom), vmLiteral(colorant));
    if (have == VM_EMPTY) return VM_EMPTY;
    // Not an array of components any more: an earlier call put the finished colour space's
    // reference here, and it is shared.
    if (!vmIsType(have, VT_ARRAY)) return have;
    const VmArray* a = vmArr(have);
    float values[4];
    if ((a->h.length != 3 && a->h.length != 4) || !objArrayToFloats(have, values, int(a->h.length)))
        return VmValue(E_typecheck);
    const int32_t n = int32_t(a->h.length);
    VmArray* domain = vmNewArray(ctx, 2, 8);
    VmArray* range = vmNewArray(ctx, 2 * n, 8);
    // Room for the larger case of four components; the length is cut to 6 below when there are
    // three.
    VmString* samples = vmNewStringFrom(ctx, "\0\0\0\0\xff\xff\xff\xff", 8, 8);
    VmValue result = VmValue(E_VMerror);
    if (domain && range && samples) {
        domain->elems[0] = vmInt(0);
        domain->elems[1] = vmInt(1);
        int e = 0;
        for (int32_t i = 0; i < n && !e; ++i) {
            range->elems[2 * i] = vmInt(0);
            // Range pairs run from 0 to the component, so CMYK 0.2, 1, 0, 0 gives 0 0.2 0 1 0 0 0
            // 0, and a tint of 0.5 comes out as 0.1, 0.5, 0, 0.
            e = vmMakeReal(ctx, values[i], &range->elems[2 * i + 1]);
        }
        // Two samples a component: 0, then 255 (a tint t gives t times each component).
        samples->h.length = 2 * n;
        for (int32_t i = 0; i < 2 * n; ++i) samples->chars[i] = i < n ? 0 : 255;
        DistSampledFunction f{0, vmVal(domain), vmVal(range), 2, 0};
        VmValue fn = VM_NULL;
        if (!e) e = distMakeSampledFunction(ctx, c, &f, vmVal(samples), colorant, &fn);
        DistObject* o = nullptr;
        VmArray* cs = e ? nullptr : vmNewArray(ctx, 4, 8);
        if (!e && !cs) e = E_VMerror;
        if (!e) {
            cs->elems[0] = nameFromCString(ctx, "Separation");
            cs->elems[1] = vmLiteral(colorant);
            cs->elems[2] = nameFromCString(ctx, n == 3 ? "DeviceRGB" : "DeviceCMYK");
            cs->elems[3] = fn;
            o = distNewObject(ctx, c->job);
            if (!o) e = E_VMerror;
        }
        if (!e) {
            o->value = vmVal(cs);
            // The object owns the array now; clearing cs keeps the release below from dropping it
            // a second time.
            cs = nullptr;
            e = distWriteObject(ctx, c, o);
        }
        if (cs) objRelease(ctx, vmVal(cs));
        if (!e) {
            result = distObjectRefName(ctx, c->job, o);
            // Replaces the component values with the reference, so the next page with this
            // colorant does not build another object.
            if (!vmIsCode(result)) e = dictPut(ctx, vmDictOf(custom), vmLiteral(colorant), result);
            if (e) result = VmValue(e);
        } else {
            result = VmValue(e);
        }
    }
    if (domain) objRelease(ctx, vmVal(domain));
    if (range) objRelease(ctx, vmVal(range));
    if (samples) objRelease(ctx, vmVal(samples));
    return result;
}

int distPageLabelAtPageEnd(VmContext* ctx, DistContent* c) {
    DistState* s = c->job;
    DistLabelState* st = s->labels;
    if (!st) return 0;
    // Runs first because it needs label and plate as separate strings, before they are joined and
    // released.
    if (int e = separationInfo(ctx, c, st, st->label, st->plate)) {
        for (VmValue* v : {&st->label, &st->plate, &st->labelBefore, &st->plateBefore}) releaseString(ctx, v);
        return e;
    }
    // The combined text: plate, ":", label.
    std::string text;
    auto append = [&](VmValue v) {
        const VmString* str = vmStr(v);
        std::string piece(reinterpret_cast<const char*>(str->chars), size_t(str->h.length));
        // Takes off one pair of enclosing quotes; a piece that is a single quote mark stays. A
        // plate "Cyan" in quotes and a label 3 give Cyan:3.
        if (piece.size() > 1 && piece.front() == '"' && piece.back() == '"') piece = piece.substr(1, piece.size() - 2);
        text += piece;
    };
    if (st->plate) append(st->plate);
    if (st->plate && st->label) text += ":";
    if (st->label) append(st->label);
    // text holds its own copy by now. Releasing here, ahead of the returns below, keeps a label
    // from reaching a second page.
    for (VmValue* v : {&st->label, &st->plate, &st->labelBefore, &st->plateBefore}) releaseString(ctx, v);
    if (text.size() > size_t(1) << 20) return E_limitcheck;
    // pageCount counts from 1, label ranges from 0.
    const int32_t page = s->pageCount - 1;
    int32_t prefixLength = 0, style = 0;
    int64_t number = 0;
    distLabelNumbering(text.data(), int32_t(text.size()), &prefixLength, &style, &number);
    DistLabelRange& r = st->current;
    // A-2 after A-1 only moves last up, while A-4 after A-1 starts a range. Style 0 has no number
    // to count on, so such labels never join.
    if (st->pending && r.style != 0 && r.style == style && r.prefixLength == prefixLength &&
        std::memcmp(r.prefix, text.data(), size_t(prefixLength)) == 0 && number == r.last + 1) {
        r.last = number;
        return 0;
    }
    // A page without a label starts no range once one is pending. If none is pending, it starts
    // one with an empty prefix and no style.
    if (text.empty() && st->pending) return 0;
    if (st->pending) {
        if (int e = keepRange(ctx, st, &r)) return e;
        // current's prefix has gone to the list, so pending is cleared before the allocation below
        // can fail.
        st->pending = 0;
    }
    auto* prefix = static_cast<char*>(memAlloc(ctx, size_t(prefixLength) + 1));
    if (!prefix) return E_VMerror;
    std::memcpy(prefix, text.data(), size_t(prefixLength));
    prefix[prefixLength] = 0;
    r = DistLabelRange{page < 0 ? 0 : page, prefix, prefixLength, style, number, number};
    st->pending = 1;
    return 0;
}

namespace {

// Leaves out what has no content: no S for style 0, no P for an empty prefix, and no St for 1,
// which is the PDF default. A-12 gives S D, P (A-) and St 12.
int rangeDict(VmContext* ctx, const DistLabelRange& r, VmValue* out) {
    VmDict* d = vmNewDict(ctx, 3, 8);
    if (!d) return E_VMerror;
    static const char* const kStyles[6] = {nullptr, "D", "R", "r", "A", "a"};
    int e = 0;
    if (r.style > 0 && r.style < 6) e = dictPut(ctx, d, nameFromCString(ctx, "S"), nameFromCString(ctx, kStyles[r.style]));
    if (!e && r.prefixLength > 0) {
        VmString* p = vmNewStringFrom(ctx, r.prefix, size_t(r.prefixLength), 8);
        e = p ? dictPut(ctx, d, nameFromCString(ctx, "P"), vmVal(p)) : E_VMerror;
        if (e && p) objRelease(ctx, vmVal(p));
    }
    if (!e && r.style != 0 && r.number > 1) e = dictPut(ctx, d, nameFromCString(ctx, "St"), vmInt(int32_t(r.number)));
    if (e) {
        objRelease(ctx, vmVal(d));
        return e;
    }
    *out = vmVal(d);
    return 0;
}

int insertRange(VmContext* ctx, DistTree* tree, const DistLabelRange& r) {
    VmValue d = 0;
    if (int e = rangeDict(ctx, r, &d)) return e;
    // Duplicates are allowed: an entry not stored is memory run out.
    const int e = distTreeInsert(ctx, tree, vmInt(r.first), &d);
    // Our reference is dropped whether or not the entry was stored.
    objRelease(ctx, d);
    return e == 1 ? 0 : E_VMerror;
}

}  // namespace

int distWritePageLabels(VmContext* ctx, DistContent* c, DistObject** root) {
    *root = nullptr;
    DistState* s = c->job;
    DistLabelState* st = s->labels;
    if (!st) return 0;
    // The last range has no later page to close it, so it is moved to the list here.
    if (st->pending) {
        if (int e = keepRange(ctx, st, &st->current)) return e;
        st->pending = 0;
    }
    // The last group's array has not been written either, as groups are otherwise closed when a
    // page with another label follows.
    if (int e = closeGroup(ctx, c, st)) return e;
    const VmValue custom = distCustomColours(ctx);
    for (int32_t i = 0; i < st->queuedCount; ++i) {
        DistObject* o = st->queued[i];
        VmDict* d = vmIsType(o->value, VT_DICT) ? vmDictOf(o->value) : nullptr;
        const VmValue colorant = d ? dictGet(ctx, d, nameFromCString(ctx, "DeviceColorant")) : VM_EMPTY;
        if (d && colorant != VM_EMPTY && dictGet(ctx, d, nameFromCString(ctx, "ColorSpace")) == VM_EMPTY) {
            // Second try, now that later pages may have defined the colour. If it still fails, the
            // object is written without ColorSpace.
            const VmValue space = distSeparationColourSpace(ctx, c, custom, colorant);
            if (!vmIsCode(space) && space != VM_EMPTY)
                if (int e = dictPut(ctx, d, nameFromCString(ctx, "ColorSpace"), space)) return e;
        }
        if (int e = distWriteObject(ctx, c, o)) return e;
    }
    // The objects are written, so another call must not write them again.
    st->queuedCount = 0;
    DistTree* tree = distTreeNew(ctx, 0, 1, 1, DIST_DUPLICATES_ALLOWED);
    if (!tree) return E_VMerror;
    int e = 0;
    // A PageLabels tree must have an entry for page 0. If the first label came at index 3, this
    // range numbers the pages before it 1, 2, 3.
    if (st->count == 0 || st->ranges[0].first != 0) {
        const DistLabelRange first{0, nullptr, 0, 1, 1, 1};
        e = insertRange(ctx, tree, first);
    }
    for (int32_t i = 0; !e && i < st->count; ++i) e = insertRange(ctx, tree, st->ranges[i]);
    if (!e) e = distTreeWrite(ctx, tree, c, root);
    distTreeFree(ctx, tree);
    return e;
}

namespace {

// Drops a group without writing its array, unlike closeGroup.
void freeGroup(VmContext* ctx, DistLabelState* st) {
    if (DistSeparationGroup* g = st->group) {
        if (g->label) objRelease(ctx, g->label);
        if (g->pages) objRelease(ctx, vmVal(g->pages));
        memFree(ctx, g);
    }
    st->group = nullptr;
}

}  // namespace

void distDropPageLabelsTaken(VmContext* ctx, DistState* s) {
    DistLabelState* st = s->labels;
    if (!st) return;
    // What the label and plate were at the save comes back.
    for (auto [v, before] : {std::pair{&st->label, &st->labelBefore}, std::pair{&st->plate, &st->plateBefore}}) {
        // With A set before the save and B after it, B is released and A swapped back in. A string
        // that outlives the restore stays, and the one kept aside is dropped.
        if (distTakenByRestore(ctx, *v)) {
            releaseString(ctx, v);
            if (!distTakenByRestore(ctx, *before)) std::swap(*v, *before);
        }
        releaseString(ctx, before);
    }
    if (const DistSeparationGroup* g = st->group)
        if (distTakenByRestore(ctx, g->label) || (g->pages && distTakenByRestore(ctx, vmVal(g->pages))))
            freeGroup(ctx, st);
    // Closes the gaps in place: objects the restore takes leave the list, and the others keep
    // their order.
    int32_t kept = 0;
    for (int32_t i = 0; i < st->queuedCount; ++i)
        if (!distObjectTakenByRestore(ctx, s, st->queued[i])) st->queued[kept++] = st->queued[i];
    st->queuedCount = kept;
    // Labels that were all made since the save leave no trace.
    if (!st->label && !st->plate && !st->count && !st->pending && !st->group && !st->queuedCount)
        distFreePageLabels(ctx, s);
}

// Frees everything without writing, and does nothing when no state exists. Clearing s->labels lets
// stateOf start afresh.
void distFreePageLabels(VmContext* ctx, DistState* s) {
    DistLabelState* st = s->labels;
    if (!st) return;
    for (int32_t i = 0; i < st->count; ++i) memFree(ctx, st->ranges[i].prefix);
    memFree(ctx, st->ranges);
    // Without pending, current.prefix is not owned here: keepRange has moved it to the list or
    // none was made.
    if (st->pending) memFree(ctx, st->current.prefix);
    freeGroup(ctx, st);
    memFree(ctx, st->queued);
    for (VmValue* v : {&st->label, &st->plate, &st->labelBefore, &st->plateBefore}) releaseString(ctx, v);
    memFree(ctx, st);
    s->labels = nullptr;
}
