// The annotation pass of a page: the appearance streams of its annotations
// (visible, printable, shown by optional content), each placed in its
// annotation's rectangle, run as content streams after the page's contents.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graphics.h"
#include "pdfcontent.h"

namespace {

VmValue entry(VmContext* ctx, PdfFile* pf, VmValue dict, const char* key) {
    const VmValue v = dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, key));
    return v == VM_EMPTY ? v : pdfResolve(ctx, pf, v);
}

void release(VmContext* ctx, VmValue v) {
    if (vmIsHeap(v) && !vmIsCode(v)) objRelease(ctx, v);
}

// The entries of a dictionary in an order that does not depend on where its
// keys fall in the hash table: the slot order follows the name table, which
// any new name shifts. Referenced values by object number, then the others
// by key text.
std::vector<VmValue> orderedValues(VmContext* ctx, VmValue dict, bool skipKinds = false) {
    struct Entry {
        VmValue value;
        int64_t object;
        std::string key;
    };
    std::vector<Entry> entries;
    VmDictStorage* st = vmDictOf(dict)->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (k == VM_EMPTY || k == VM_NULL) continue;
        if (skipKinds && vmIsName(k) && (!std::strcmp(nameText(k), "N") || !std::strcmp(nameText(k), "R") ||
                                         !std::strcmp(nameText(k), "D")))
            continue;
        const VmValue v = st->values[i];
        const int64_t object = pdfIsRef(v) ? (int64_t(pdfRefOf(v)->objNum) << 16) + pdfRefOf(v)->gen : INT64_MAX;
        entries.push_back({v, object, vmIsName(k) ? std::string(nameText(k)) : std::string()});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.object != b.object ? a.object < b.object : a.key < b.key;
    });
    std::vector<VmValue> out;
    for (const Entry& e : entries) out.push_back(e.value);
    (void)ctx;
    return out;
}

// Every stream of an appearance dictionary (its entries /N, /R, /D in that
// order, and the states of entries that are dictionaries), as the values
// found (references kept).
void collectAppearances(VmContext* ctx, PdfFile* pf, VmValue ap, std::vector<VmValue>& out) {
    std::vector<VmValue> kinds;
    for (const char* key : {"N", "R", "D"}) {
        const VmValue v = dictGet(ctx, vmDictOf(ap), nameFromCString(ctx, key));
        if (v != VM_EMPTY) kinds.push_back(v);
    }
    // Other entries after the three kinds.
    for (const VmValue v : orderedValues(ctx, ap, true)) kinds.push_back(v);
    for (const VmValue raw : kinds) {
        const VmValue v = pdfResolve(ctx, pf, raw);
        if (pdfIsStream(v)) {
            if (vmIsHeap(raw)) objAddRef(raw);
            out.push_back(raw);
        } else if (vmIsType(v, VT_DICT)) {
            for (const VmValue state : orderedValues(ctx, v)) {
                const VmValue s = pdfResolve(ctx, pf, state);
                if (pdfIsStream(s)) {
                    // Counted now: the dictionary holding it may go first.
                    if (vmIsHeap(state)) objAddRef(state);
                    out.push_back(state);
                }
                release(ctx, s);
            }
        }
        release(ctx, v);
    }
}

// The field value and quadding of the annotation before.
void dropField(VmContext* ctx, PdfContentState* cs) {
    release(ctx, cs->fieldValue);
    cs->fieldValue = VM_NULL;
    cs->quadding = 0;
    cs->fieldWidth = 0;
}

std::string num(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.9g", std::isfinite(v) ? v : 0.0);
    return b;
}

}  // namespace

VmValue pdfAnnotationList(VmContext* ctx, PdfFile* pf, VmValue page, bool all) {
    const VmValue annots = entry(ctx, pf, page, "Annots");
    if (vmIsCode(annots) || pdfAbsent(annots)) return vmIsCode(annots) ? annots : VM_NULL;
    if (!vmIsType(annots, VT_ARRAY)) {
        release(ctx, annots);
        return VmValue(E_typecheck);
    }
    if (!all) return annots;
    std::vector<VmValue> streams;
    for (int32_t i = 0; i < vmObj(annots)->length; ++i) {
        const VmValue a = pdfResolve(ctx, pf, objArrayGet(vmArr(annots), i));
        if (vmIsType(a, VT_DICT)) {
            const VmValue ap = entry(ctx, pf, a, "AP");
            if (vmIsType(ap, VT_DICT)) collectAppearances(ctx, pf, ap, streams);
            release(ctx, ap);
        }
        release(ctx, a);
    }
    release(ctx, annots);
    VmArray* list = vmNewArray(ctx, int64_t(streams.size()), vmAllocGlobal(ctx));
    if (!list) {
        for (VmValue v : streams) release(ctx, v);
        return VmValue(E_VMerror);
    }
    for (size_t i = 0; i < streams.size(); ++i) list->elems[i] = streams[i];
    return vmVal(list);
}

namespace {

// Whether the name is one of the array's elements.
bool namedIn(VmValue list, VmValue name) {
    if (!vmIsName(name)) return false;
    VmArray* a = vmArr(list);
    for (int32_t i = 0; i < a->h.length; ++i)
        if (vmIsName(objArrayGet(a, i)) && vmLiteral(objArrayGet(a, i)) == vmLiteral(name)) return true;
    return false;
}

int32_t intEntry(VmContext* ctx, PdfFile* pf, VmValue dict, const char* key, bool* present) {
    const VmValue v = entry(ctx, pf, dict, key);
    *present = vmIsInt(v);
    const int32_t n = *present ? vmIntOf(v) : 0;
    release(ctx, v);
    return n;
}

}  // namespace

VmValue pdfAnnotationProcedure(VmContext* ctx, PdfContentState* cs, VmValue element) {
    PdfFile* pf = pdfStateFile(cs);
    VmValue stream = 0, annot = 0, oc = VM_EMPTY, emc = VM_EMPTY;
    struct Held {
        VmContext* ctx;
        VmValue v = 0;
        ~Held() { release(ctx, v); }
    } heldOc{ctx}, heldField{ctx};
    float rect[4] = {0, 0, 0, 0};
    const bool all = cs->flags & PCS_ALLAPPEARANCES;
    dropField(ctx, cs);
    if (all) {
        stream = pdfResolve(ctx, pf, element);
        if (vmIsCode(stream)) return stream;
        if (!pdfIsStream(stream)) {
            release(ctx, stream);
            return VmValue(E_typecheck);
        }
        // The device brackets each appearance; one it refuses is malformed.
        VmValue reference = element;
        if (pdfControl(ctx, 39, &reference, sizeof reference)) {
            release(ctx, stream);
            return VmValue(E_typecheck);
        }
        cs->appearanceOpen = true;
        cs->appearanceNesting = gsCurrent(ctx)->nesting;
    } else {
        annot = pdfResolve(ctx, pf, element);
        if (vmIsCode(annot)) return annot;
        if (pdfAbsent(annot) && pdfRepairOn(ctx)) return 0;
        if (!vmIsType(annot, VT_DICT)) {
            release(ctx, annot);
            return VmValue(E_typecheck);
        }
        struct Hold {
            VmContext* ctx;
            VmValue& v;
            ~Hold() { release(ctx, v); }
        } hold{ctx, annot};
        // Form data: the annotation's field in the caller's tree, or its
        // subtype among those drawn without one.
        VmValue field = 0;
        if (vmIsType(cs->formData, VT_ARRAY)) {
            field = pdfFindFieldByTitle(ctx, pf, annot, cs->formData);
            if (vmIsCode(field)) return field;
            heldField.v = field;
            if (!field) {
                const VmValue subtypes = vmObj(cs->formData)->length ? objArrayGet(vmArr(cs->formData), 0) : VM_NULL;
                if (!vmIsType(subtypes, VT_ARRAY)) return VmValue(E_typecheck);
                const VmValue subtype = entry(ctx, pf, annot, "Subtype");
                if (vmIsCode(subtype)) return subtype;
                const bool drawn = namedIn(subtypes, subtype);
                release(ctx, subtype);
                if (!drawn) return 0;
            }
        }
        bool present;
        int32_t flags = intEntry(ctx, pf, annot, "F", &present);
        if (field) {
            const int32_t f = intEntry(ctx, pf, field, "F", &present);
            if (present) {
                flags = f;
            } else {
                flags |= intEntry(ctx, pf, field, "SetF", &present);
                flags &= ~intEntry(ctx, pf, field, "ClrF", &present);
            }
        }
        if (!(flags & 4) || (flags & 2)) return 0;
        oc = dictGet(ctx, vmDictOf(annot), nameFromCString(ctx, "OC"));
        // Where the device below judges /OC brackets for each event, the annotation is bracketed, not judged here.
        if (oc != VM_EMPTY && (cs->requests[0] & 1) && pdfParamOn(ctx, "OrvoOCMode")) {
            emc = dictGetSysName(ctx, ctx->g->pdfDict, SN_EMC);
            if (!vmIsType(emc, VT_OPERATOR)) emc = VM_EMPTY;
            // Kept past the annotation, which goes before the bracket is sent.
            else if (vmIsHeap(oc)) objAddRef(oc), heldOc.v = oc;
        }
        if (oc != VM_EMPTY && emc == VM_EMPTY && vmIsType(pf->ocDefault, VT_DICT)) {
            int visible = 1;
            if (const int e = ocEvalObject(ctx, pf, oc, &visible)) return VmValue(e);
            if (!visible) return 0;
        }
        const VmValue fieldAp = field ? entry(ctx, pf, field, "AP") : VM_EMPTY;
        const VmValue ap = fieldAp != VM_EMPTY ? fieldAp : entry(ctx, pf, annot, "AP");
        if (vmIsCode(ap) || pdfAbsent(ap)) return vmIsCode(ap) ? ap : 0;
        if (!vmIsType(ap, VT_DICT)) {
            release(ctx, ap);
            return VmValue(E_typecheck);
        }
        VmValue n = entry(ctx, pf, ap, "N");
        release(ctx, ap);
        if (vmIsType(n, VT_DICT)) {
            const VmValue fieldAs = field ? entry(ctx, pf, field, "AS") : VM_EMPTY;
            const VmValue as = fieldAs != VM_EMPTY ? fieldAs : entry(ctx, pf, annot, "AS");
            const VmValue chosen = vmIsName(as) ? entry(ctx, pf, n, nameText(as)) : VM_EMPTY;
            release(ctx, as);
            release(ctx, n);
            n = chosen;
        }
        if (n == VM_EMPTY || vmIsCode(n)) return vmIsCode(n) ? n : 0;
        if (!pdfIsStream(n)) {
            release(ctx, n);
            return VmValue(E_typecheck);
        }
        stream = n;
        // A text or choice widget shows its field's value.
        if (field) {
            const VmValue subtype = entry(ctx, pf, annot, "Subtype");
            const VmValue ft = entry(ctx, pf, annot, "FT");
            if (vmIsName(subtype) && !std::strcmp(nameText(subtype), "Widget") && vmIsName(ft) &&
                (!std::strcmp(nameText(ft), "Tx") || !std::strcmp(nameText(ft), "Ch"))) {
                const VmValue v = entry(ctx, pf, field, "V");
                if (vmIsType(v, VT_STRING)) cs->fieldValue = v;
                else release(ctx, v);
                cs->quadding = intEntry(ctx, pf, annot, "Q", &present);
            }
            release(ctx, subtype);
            release(ctx, ft);
        }
        const VmValue r = entry(ctx, pf, annot, "Rect");
        const bool ok = objArrayToFloats(r, rect, 4);
        release(ctx, r);
        if (!ok) {
            release(ctx, stream);
            dropField(ctx, cs);
            return VmValue(E_typecheck);
        }
    }
    VmDict* sd = vmDictOf(pdfStreamOf(stream)->dict);
    const VmValue res = pdfDictGetResolved(ctx, pf, sd, SN_Resources);
    if (vmIsCode(res) || (!pdfAbsent(res) && !vmIsType(res, VT_DICT))) {
        release(ctx, res);
        release(ctx, stream);
        dropField(ctx, cs);
        return vmIsCode(res) ? res : VmValue(E_typecheck);
    }
    float m[6] = {1, 0, 0, 1, 0, 0};
    objArrayToFloats(dictGet(ctx, sd, nameFromCString(ctx, "Matrix")), m, 6);
    // The appearance's space is its matrix under the page's user unit.
    if (!all)
        for (float& v : m) v *= cs->userUnit;
    float bbox[4];
    const bool haveBox = objArrayToFloats(dictGet(ctx, sd, nameFromCString(ctx, "BBox")), bbox, 4);
    std::string text;
    {
        std::string page = "[";
        for (float v : cs->pageMatrix) page += num(v) + " ";
        text += page + "] setmatrix ";
    }
    if (!all && haveBox) {
        // The box under the stream's matrix is mapped onto the rectangle.
        float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
        const float us[2][4] = {{bbox[0], bbox[2], bbox[0], bbox[2]}, {bbox[1], bbox[1], bbox[3], bbox[3]}};
        for (int i = 0; i < 4; ++i) {
            const float x = us[0][i] * m[0] + us[1][i] * m[2] + m[4];
            const float y = us[0][i] * m[1] + us[1][i] * m[3] + m[5];
            x0 = std::fmin(x0, x), x1 = std::fmax(x1, x), y0 = std::fmin(y0, y), y1 = std::fmax(y1, y);
        }
        if (x1 > x0 && y1 > y0) {
            const float rx0 = std::fmin(rect[0], rect[2]), ry0 = std::fmin(rect[1], rect[3]);
            const float sx = std::fabs(rect[2] - rect[0]) / (x1 - x0), sy = std::fabs(rect[3] - rect[1]) / (y1 - y0);
            text += "[" + num(sx) + " 0 0 " + num(sy) + " " + num(rx0 - x0 * sx) + " " + num(ry0 - y0 * sy) + "] concat ";
        }
    }
    // Every appearance runs in its own space: its form carries the Matrix.
    if (!all && haveBox) {
        text += "[";
        for (float v : m) text += num(v) + " ";
        text += "] concat ";
    }
    if (haveBox)
        text += num(std::fmin(bbox[0], bbox[2])) + " " + num(std::fmin(bbox[1], bbox[3])) + " " +
                num(std::fabs(bbox[2] - bbox[0])) + " " + num(std::fabs(bbox[3] - bbox[1])) + " rectclip ";
    text += "1 setlinewidth 10 setmiterlimit 0 setlinecap 0 setlinejoin [] 0 setdash";
    if (cs->quadding) {
        // The field's text is aligned across the rectangle as the device sees it.
        const float* p = cs->pageMatrix;
        float lo = 1e30f, hi = -1e30f;
        for (int i = 0; i < 4; ++i) {
            const float x = rect[(i & 1) * 2] * p[0] + rect[1 + (i >> 1) * 2] * p[2] + p[4];
            lo = std::fmin(lo, x), hi = std::fmax(hi, x);
        }
        cs->fieldWidth = hi - lo;
    }
    const VmValue setup = pdfProcText(ctx, text.c_str());
    const VmValue exec = vmIsCode(setup)
                             ? VM_NULL
                             : pdfMakeExecProc(ctx, pf, stream, vmIsType(res, VT_DICT) ? res : VM_NULL, VM_NULL, 0);
    release(ctx, res);
    release(ctx, stream);
    if (vmIsCode(setup) || vmIsCode(exec) || exec == VM_NULL) {
        if (!vmIsCode(setup)) release(ctx, setup);
        dropField(ctx, cs);
        return vmIsCode(setup) ? setup : vmIsCode(exec) ? exec : VmValue(E_VMerror);
    }
    // A procedure inside a procedure is data: exec runs it.
    const VmValue proc =
        emc == VM_EMPTY ? pdfProcedure(ctx, {setup, exec, pdfExecName(ctx, SN_exec), pdfExecNamed(ctx, "grestore")})
                        : pdfProcedure(ctx, {setup, exec, pdfExecName(ctx, SN_exec), pdfExecNamed(ctx, "grestore"), emc});
    release(ctx, setup);
    release(ctx, exec);
    if (vmIsCode(proc)) {
        dropField(ctx, cs);
        return proc;
    }
    if (emc != VM_EMPTY) {
        // The bracket opens only once nothing can fail before its procedure runs and closes it.
        int32_t sent = 0;
        const int e = pdfSendOptionalContentBracket(ctx, cs, oc, true, &sent);
        if (e || !sent) {
            release(ctx, proc);
            dropField(ctx, cs);
            return e ? VmValue(e) : VmValue(E_undefined);
        }
    }
    // The appearance's own save (left unmarked: a replay's mark there stops the
    // form captures of the devices at the wrong level).
    if (const int e = gsSave(ctx)) {
        release(ctx, proc);
        dropField(ctx, cs);
        return VmValue(e);
    }

    return proc;
}
