// Type 3 font dictionaries at the end of the job: the glyph descriptions the
// captures left in the root record become one CharProcs object, which every
// record of that root refers to.
#include <cstdio>
#include <cstring>
#include <vector>

#include "distfonts.h"
#include "distpart1.h"
#include "distprivate.h"
#include "vmnames.h"

namespace {

bool isNotdef(VmValue v) { return vmIsName(v) && nameLength(v) == 7 && std::memcmp(nameText(v), ".notdef", 7) == 0; }

int putSys(VmContext* ctx, VmDict* d, int sysName, VmValue value) {
    const int e = dictPutSysName(ctx, d, sysName, value);
    if (e) objRelease(ctx, value);
    return e;
}

// An array of reals (counted), or null.
VmArray* reals(VmContext* ctx, const float* values, int32_t n) {
    VmArray* a = vmNewArray(ctx, n, 8);
    if (!a) return nullptr;
    for (int32_t i = 0; i < n; ++i) a->elems[i] = vmInt(0);
    for (int32_t i = 0; i < n; ++i) {
        VmReal* v = vmNewReal(ctx, values[i]);
        if (!v) {
            objRelease(ctx, vmVal(a));
            return nullptr;
        }
        a->elems[i] = vmVal(v);
    }
    return a;
}

// The CharProcs key of a glyph key: a name as it is, an integer as the name of its digits.
int charProcKey(VmContext* ctx, VmValue glyphKey, VmValue* out) {
    if (vmIsName(glyphKey)) {
        *out = vmLiteral(glyphKey);
        return 0;
    }
    if (!vmIsInt(glyphKey)) return E_typecheck;
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(vmIntOf(glyphKey)));
    *out = nameFromCString(ctx, text);
    return vmIsCode(*out) ? int(*out) : 0;
}

// The root's CharProcs object: each glyph key once (the first node of the list for a key met under several
// instance keys), every description written as a stream the first time.
int writeCharProcs(VmContext* ctx, DistContent* c, DistFont* root, VmValue* ref) {
    DistState* s = c->job;
    std::vector<DistGlyphNode*> nodes;
    std::vector<VmValue> keys;
    for (DistGlyphNode* n = root->glyphs; n; n = n->next) {
        VmValue key;
        if (int e = charProcKey(ctx, n->glyphKey, &key)) return e;
        bool seen = false;
        for (const VmValue k : keys) seen = seen || k == key;
        if (seen) continue;
        nodes.push_back(n);
        keys.push_back(key);
    }
    for (DistGlyphNode* n : nodes) {
        if (n->description != VM_EMPTY && n->description != 0) continue;
        DistObject* o = nullptr;
        VmDict* d = nullptr;
        VmValue data = 0;
        if (int e = distNewStreamObject(ctx, s, &o, 2, &d, &data)) return e;
        if (n->charstringLength > 0)
            if (int e = fileWriteBytes(ctx, data, distGlyphCharstring(n), n->charstringLength)) return e;
        const VmValue name = distObjectRefName(ctx, s, o);
        if (vmIsCode(name)) return int(name);
        if (int e = distWriteObject(ctx, c, o)) return e;
        n->description = name;
    }
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewObjectWithDict(ctx, s, &o, int32_t(nodes.size() ? nodes.size() : 1), &d)) return e;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (int e = dictPut(ctx, d, keys[i], nodes[i]->description)) return e;
    const VmValue name = distObjectRefName(ctx, s, o);
    if (vmIsCode(name)) return int(name);
    if (int e = distWriteObject(ctx, c, o)) return e;
    *ref = name;
    return 0;
}

// << /Type /Encoding /Differences [...] >> of the used or named codes, written at once.
int writeEncoding(VmContext* ctx, DistContent* c, DistFont* r, VmValue* ref) {
    const DistEncodingBlock* b = r->encodingBlock;
    auto taken = [&](int k) { return b && (b->used[k] || (vmIsName(b->encoding[k]) && !isNotdef(b->encoding[k]))); };
    int32_t count = 0;
    for (int k = 0, previous = -2; k < 256; ++k)
        if (taken(k)) {
            count += k == previous + 1 ? 1 : 2;
            previous = k;
        }
    VmArray* diff = vmNewArray(ctx, count ? count : 2, 8);
    if (!diff) return E_VMerror;
    const VmValue notdef = nameFromCString(ctx, ".notdef");
    if (count == 0) {
        diff->elems[0] = vmInt(0);
        diff->elems[1] = notdef;
    }
    for (int k = 0, previous = -2, at = 0; count && k < 256; ++k)
        if (taken(k)) {
            if (k != previous + 1) diff->elems[at++] = vmInt(k);
            diff->elems[at++] = vmIsName(b->encoding[k]) ? vmLiteral(b->encoding[k]) : notdef;
            previous = k;
        }
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewObjectWithDict(ctx, c->job, &o, 2, &d)) {
        objRelease(ctx, vmVal(diff));
        return e;
    }
    if (int e = dictPutSysName(ctx, d, SN_Type, nameFromCString(ctx, "Encoding"))) {
        objRelease(ctx, vmVal(diff));
        return e;
    }
    if (int e = putSys(ctx, d, SN_Differences, vmVal(diff))) return e;
    const VmValue name = distObjectRefName(ctx, c->job, o);
    if (vmIsCode(name)) return int(name);
    if (int e = distWriteObject(ctx, c, o)) return e;
    *ref = name;
    return 0;
}

}  // namespace

int distWriteType3Font(VmContext* ctx, DistFontWriter* w, DistFont* r) {
    DistContent* c = w->content;
    DistFont* root = distFontRoot(c->job, r);
    DistObject* object = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewFontObject(ctx, w, r, &object, &d, nullptr)) return e;
    if (int e = dictPutSysName(ctx, d, SN_Subtype, nameFromCString(ctx, "Type3"))) return e;
    char text[24];
    std::snprintf(text, sizeof text, "F%d", r->index);
    if (int e = dictPutSysName(ctx, d, SN_Name, nameFromCString(ctx, text))) return e;
    if (VmDict* resources = root ? root->type3Resources : nullptr) {
        objAddRef(vmVal(resources));
        if (int e = putSys(ctx, d, SN_Resources, vmVal(resources))) return e;
    }
    VmArray* box = reals(ctx, r->fontBBox, 4);
    if (!box) return E_VMerror;
    if (int e = putSys(ctx, d, SN_FontBBox, vmVal(box))) return e;
    // Glyph space to the runs' text space: the matrix the font was defined with, once a glyph was captured.
    VmArray* matrix = reals(ctx, r->definedMatrixSet ? r->definedMatrix : r->fontMatrix, 6);
    if (!matrix) return E_VMerror;
    if (int e = putSys(ctx, d, SN_FontMatrix, vmVal(matrix))) return e;
    // One CharProcs object a root, made when the first of its records is written.
    DistFontOut* rootOut = root && root->index >= 0 && root->index < w->count ? &w->out[root->index] : nullptr;
    VmValue charProcs = rootOut ? rootOut->charProcs : 0;
    if (!charProcs) {
        if (int e = writeCharProcs(ctx, c, root ? root : r, &charProcs)) return e;
        if (rootOut) rootOut->charProcs = charProcs;
    }
    if (int e = distPutWidths(ctx, r, d)) return e;
    VmValue encoding = 0;
    if (int e = writeEncoding(ctx, c, r, &encoding)) return e;
    if (int e = dictPutSysName(ctx, d, SN_Encoding, encoding)) return e;
    if (int e = dictPutSysName(ctx, d, SN_CharProcs, charProcs)) return e;
    // The glyphs' own Unicode values (FontInfo's GlyphNames2Unicode) first, as for simple fonts.
    DistFont* q = root ? root : r;
    int marked = 1;
    int e = 0;
    if ((r->captureFlags & DIST_FONT_HOST_EMBED_B) && r->host) {
        e = distToUnicodeFromHostGids(ctx, c, d, r, 0);
    } else {
        if (q->captureFlags & DIST_FONT_GLYPHNAMES2UNICODE) e = distToUnicodeFromGlyphs(ctx, c, d, r, q, &marked);
        if (!e && marked) e = distToUnicodeFromGlyphNames(ctx, c, r, q, d, r->baseEncodingName);
    }
    if (e) return e;
    return distWriteObject(ctx, c, object);
}
