// The Type 3 capture layer "@distt3": while a glyph procedure of a Type 3
// font shown as text runs, the layer sits on top of the chain and writes what
// the procedure paints into a glyph description of its own (the same
// operators, resources and optimisations as page content, in glyph space,
// headed by its width, box and d1, or d0 for a glyph that keeps its colours).
// When the procedure ends (control 0x10402, inside the glyph's save level) the
// description becomes a stream object and a glyph node of the font's root
// record, and the resources it used join the root's Resources; a layer that
// leaves the chain first (a grestore or restore inside the procedure, as the
// reader's own around a document's glyph) ends its capture at its close. What
// the capture keeps is the distiller's own: no object of the procedure's VM is
// held past the glyph header, so neither end reads one the glyph has freed.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "distfonts.h"
#include "distforms.h"
#include "distlayers.h"
#include "distpaint.h"
#include "distprivate.h"
#include "disttextrun.h"
#include "fonts.h"
#include "graphics.h"
#include "vmembed.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

// What a capture keeps beside its content.
struct DistT3Capture {
    int32_t font;  // the Type 3 record, -1 none
    int32_t code;  // the glyph's code in it, -1 none
    float width;   // glyph space
    uint8_t d1;    // uncoloured: no colour operators are written
    uint8_t skip;  // the root holds this glyph's description already: nothing is written
    uint8_t listed;  // the font's GlyphNames2Unicode lists the glyph
    VmValue key;     // the glyph name
    VmValue instance;  // the node's instance key: the record of the font instance shown
    VmValue shared;    // the description another instance's node of the glyph holds, or VM_EMPTY
    VmValue unicode;  // its value there, taken at the header (a global string, counted), or VM_EMPTY
    DistContent* nextOpen;  // the job's list of open captures
};

namespace {

DistContent* contentOf(const DeviceNode* node) { return node ? static_cast<DistContent*>(node->priv) : nullptr; }

// The root of a record's merge chain (bounded: a broken chain ends).
DistFont* rootRecord(DistState* s, DistFont* f) {
    for (int32_t guard = 0; f && f->mergeParent >= 0 && guard <= s->fontCount; ++guard) {
        DistFont* up = f->mergeParent < s->fontCount ? s->fonts[f->mergeParent] : nullptr;
        if (!up || up == f) break;
        f = up;
    }
    return f;
}

DistFont* captureFont(const DistContent* c) {
    const DistT3Capture* t = c ? c->t3 : nullptr;
    DistState* s = c ? c->job : nullptr;
    if (!t || !s || t->font < 0 || t->font >= s->fontCount) return nullptr;
    return s->fonts[t->font];
}

// The paint of a capture marks its font: its runs write the colours the glyphs take from the text.
void notePaint(DeviceNode* node, uint32_t bits) {
    DistContent* c = contentOf(node);
    if (!c || c->passThrough) return;
    if (DistFont* f = captureFont(c)) f->type3Paint |= bits;
}

int t3Fill(VmContext* ctx, DeviceNode* node) {
    notePaint(node, DIST_TYPE3_FILLS);
    return distFill(ctx, node);
}

int t3Stroke(VmContext* ctx, DeviceNode* node) {
    notePaint(node, DIST_TYPE3_STROKES);
    return distStroke(ctx, node);
}

int t3ImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    notePaint(node, DIST_TYPE3_FILLS);
    return distImageBegin(ctx, image, node);
}

bool sameMatrix(const float* a, const float* b) {
    for (int k = 0; k < 6; ++k)
        if (!(a[k] == b[k])) return false;
    return true;
}

bool finite(const float* v, int n) {
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// The glyph-space box of the procedure's setcachedevice box, given in the space the current matrix C
// maps to the device; M maps glyph space there.
int glyphBox(const float* C, const float* M, const float* box, float* out) {
    if (sameMatrix(C, M)) {
        std::memcpy(out, box, 4 * sizeof(float));
        return 0;
    }
    float inverse[6];
    if (!finite(C, 6) || !finite(M, 6) || gsMatrixInvert(inverse, M) != 1) return E_rangecheck;
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    for (int k = 0; k < 4; ++k) {
        float dx, dy, gx, gy;
        gsMatrixTransform(C, box[k & 1 ? 2 : 0], box[k & 2 ? 3 : 1], &dx, &dy);
        gsMatrixTransform(inverse, dx, dy, &gx, &gy);
        x0 = std::fmin(x0, gx);
        x1 = std::fmax(x1, gx);
        y0 = std::fmin(y0, gy);
        y1 = std::fmax(y1, gy);
    }
    out[0] = float(x0);
    out[1] = float(y0);
    out[2] = float(x1);
    out[3] = float(y1);
    return finite(out, 4) ? 0 : E_rangecheck;
}

// Control 0x13801: the capture's content, a child of the parent's writing into a stream of its own.
int startCapture(VmContext* ctx, DeviceNode* node, const DistT3Start* start) {
    DistContent* parent = start->parent;
    if (!parent || !start->glyph) return E_typecheck;
    DistContent* c = distNewContent(ctx, parent->job, parent, DIST_NEWCONTENT_UNKNOWN);
    if (!c) return E_VMerror;
    c->t3 = static_cast<DistT3Capture*>(memAllocZero(ctx, sizeof(DistT3Capture)));
    if (!c->t3) {
        distFreeContent(ctx, c);
        return E_VMerror;
    }
    c->t3->font = start->font;
    c->t3->code = start->code;
    c->t3->key = VM_NULL;
    c->t3->instance = distType3InstanceKey(start->instance >= 0 ? start->instance : start->font);
    c->t3->shared = VM_EMPTY;
    c->t3->unicode = VM_EMPTY;
    c->writtenCap = c->writtenJoin = c->writtenDash = -1;
    c->writtenFlatness = c->writtenMiterLimit = c->writtenLineWidth = kDistUnset;
    c->paintMode = 3;
    c->layerNode = node;
    c->type3Capture = start->font >= 0 ? start->font + 1 : 0;
    for (int k : {DIST_COLOUR_FILL, DIST_COLOUR_STROKE}) {
        distClearColourValues(ctx, &c->colours[k]);
        distInitColour(&c->colours[k]);
    }
    if (int e = distPushGState(ctx, c, 3)) {
        memFree(ctx, c->t3);
        c->t3 = nullptr;
        distFreeContent(ctx, c);
        return e;
    }
    node->priv = c;
    c->t3->nextOpen = c->job->type3Captures;
    c->job->type3Captures = c;
    return 0;
}

void unlistCapture(DistContent* c) {
    DistState* s = c->job;
    for (DistContent** at = s ? &s->type3Captures : nullptr; at && *at; at = &(*at)->t3->nextOpen)
        if (*at == c) {
            *at = c->t3->nextOpen;
            return;
        }
}

// Controls 0x13802 (d1) and 0x13803 (d0): the glyph's name, its space and the description's first line.
int glyphHeader(VmContext* ctx, DistContent* c, bool d1, const GlyphRecord* g) {
    DistT3Capture* t = c->t3;
    DistState* s = c->job;
    t->d1 = d1 ? 1 : 0;
    t->width = g->w0[0];
    DistFont* f = captureFont(c);
    DistEncodingBlock* b = f ? f->encodingBlock : nullptr;
    if (!f || !b || t->code < 0 || t->code > 255) {
        // No code for the glyph: it is painted for its width and not kept.
        t->skip = 1;
        c->passThrough = 1;
        return 0;
    }
    t->key = b->encoding[t->code];
    if (GsState* cur = gsCurrent(ctx); cur && vmIsType(cur->font, VT_DICT)) {
        // The font may live in the procedure's VM: its value for the glyph is copied now.
        bool listed = false;
        objRelease(ctx, t->unicode);
        t->unicode = VM_EMPTY;
        if (int e = distGlyphNamesUnicode(ctx, cur->font, t->key, &t->unicode, &listed)) return e;
        t->listed = listed ? 1 : 0;
    }
    DistFont* root = rootRecord(s, f);
    if (distFontFindGlyph(c, root, t->key, t->instance, 0)) {
        // The first capture of a glyph for a font instance stands; the procedure runs again at every show.
        t->skip = 1;
        c->passThrough = 1;
        return 0;
    }
    if (const DistGlyphNode* other = distFontFindGlyphOfKey(c, root, t->key, 0)) {
        // Another instance of the font described the glyph: this instance gets a node of its own, and the
        // root's CharProcs, which take a key once, the description already written.
        t->shared = other->description;
        t->skip = 1;
        c->passThrough = 1;
        return 0;
    }
    // M maps glyph space to the device at the glyph's origin; the description is written in glyph space.
    GsState* gs = gsCurrent(ctx);
    float M[6];
    Type3GlyphState st{};
    if (showType3Glyph(ctx, &st)) {
        std::memcpy(M, st.matrix, sizeof M);
    } else {
        for (int k = 0; k < 4; ++k) M[k] = g->matrix[k];
        M[4] = gs ? gs->sp.dm[4] : 0;
        M[5] = gs ? gs->sp.dm[5] : 0;
    }
    if (!finite(M, 6) || gsMatrixInvert(c->matrix, M) != 1) return E_rangecheck;
    float box[4] = {0, 0, 0, 0};
    if (d1)
        if (int e = glyphBox(gs ? gs->sp.dm : M, M, g->bbox, box)) return e;
    if (!f->definedMatrixSet) {
        float base[6];
        if (g->font && distFontBaseMatrix(g->font, base)) {
            std::memcpy(f->definedMatrix, base, sizeof base);
            f->definedMatrixSet = 1;
        }
    }
    if (d1) {
        c->contentFlags2 &= ~1u;
    } else if (gs) {
        // A d0 glyph paints in the colours it sets, else in the text's: those are in force at its start.
        if (int e = distCaptureColour(ctx, c, &gs->colour)) return e;
        distCopyColour(ctx, &c->colours[DIST_COLOUR_CURRENT], &c->colours[DIST_COLOUR_FILL]);
        distCopyColour(ctx, &c->colours[DIST_COLOUR_CURRENT], &c->colours[DIST_COLOUR_STROKE]);
    }
    if (int e = distBeginContent(ctx, c, 0)) return e;
    const float header[6] = {g->w0[0], g->w0[1], box[0], box[1], box[2], box[3]};
    for (int k = 0; k < (d1 ? 6 : 2); ++k)
        if (int e = distWriteNumber(ctx, c, double(header[k]), 3)) return e;
    return distWriteContentString(ctx, c, d1 ? "d1\n" : "d0\n");
}

int endCapture(VmContext* ctx, DeviceNode* node, DistContent* c);

int t3Control(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!c) {
        if (code != 0x13801) return devForwardControl(ctx, code, block, size, node->next);
        if (!block || size != sizeof(DistT3Start)) return E_typecheck;
        return startCapture(ctx, node, static_cast<const DistT3Start*>(block));
    }
    if ((code == 0x13802 || code == 0x13803) && c->t3 && !c->passThrough) {
        if (!block || size != sizeof(GlyphRecord)) return E_typecheck;
        return glyphHeader(ctx, c, code == 0x13802, static_cast<const GlyphRecord*>(block));
    }
    // The page's and the job's ends are the page layer's, whatever glyph is being built.
    const bool endJob = code == 12 && block && size == sizeof(VmValue) &&
                        vmIsName(*static_cast<VmValue*>(block)) &&
                        vmLiteral(*static_cast<VmValue*>(block)) == nameSystem(ctx, SN_distendjob);
    if (code == 2 || code == 7 || endJob) return devForwardControl(ctx, code, block, size, node->next);
    if (code == 0x10402 && c->t3 && block && size == sizeof(GlyphRecord) &&
        !(static_cast<const GlyphRecord*>(block)->flags & kGlyphRecordInPlace) &&
        !(c->textRuns && c->textRuns->glyphNesting > 0)) {
        // The glyph's own end (a glyph built for text inside it ends in its nesting): the capture ends
        // here, while what the procedure made is alive; the layer passes everything on until it leaves.
        return endCapture(ctx, node, c);
    }
    return kDistLayer.control(ctx, code, block, size, node);
}

int32_t truncatedWidth(float width) {
    return std::isfinite(width) && std::fabs(width) < 2147483647.0f ? int32_t(width) : 0;
}

// A glyph another instance of the font described: a node for this instance naming that description.
int shareDescription(VmContext* ctx, DistContent* c) {
    DistT3Capture* t = c->t3;
    DistFont* f = captureFont(c);
    DistFont* root = f ? rootRecord(c->job, f) : nullptr;
    if (!root || t->shared == VM_EMPTY || !vmIsName(t->key) || distFontFindGlyph(c, root, t->key, t->instance, 0))
        return 0;
    DistGlyphNode* n = distFontNewGlyph(ctx, root, 0);
    if (!n) return E_VMerror;
    n->glyphKey = t->key;
    n->fontKey = t->instance;
    n->advance = truncatedWidth(t->width);
    n->description = t->shared;
    n->unicode = t->unicode;
    t->unicode = VM_EMPTY;
    return distGlyphHashInsert(ctx, &root->glyphTable, n);
}

// The description as a stream object and a node of the root record, the resources merged into the root's.
int finishCapture(VmContext* ctx, DistContent* c, DeviceNode* node) {
    DistState* s = c->job;
    DistT3Capture* t = c->t3;
    DistObject* o = c->stream;
    if (!o) return shareDescription(ctx, c);
    int e = distCloseMarkedContent(ctx, c, node);
    if (!e) e = distSyncContent(ctx, c, node, 1);
    if (!e && c->stack) e = distEndContentGStates(ctx, c);
    c->stream = nullptr;
    if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
    c->file = 0;
    DistFont* f = captureFont(c);
    DistFont* root = f ? rootRecord(s, f) : nullptr;
    if (!e && (!root || t->skip || !vmIsName(t->key) || distFontFindGlyph(c, root, t->key, t->instance, 0))) {
        distDeleteObject(ctx, s, o);
        return 0;
    }
    VmDict* resources = nullptr;
    if (!e) e = distBuildResources(ctx, c, &resources);
    if (!e) e = distMergeResources(ctx, c, resources, &root->type3Resources);
    // (the merge takes the built dictionary)
    if (!e) e = distWriteObject(ctx, c, o);
    const VmValue name = e ? VM_NULL : distObjectRefName(ctx, s, o);
    if (!e && vmIsCode(name)) e = int(name);
    if (e) {
        // No font may name a description the document does not hold.
        distDeleteObject(ctx, s, o);
        return e;
    }
    DistGlyphNode* n = distFontNewGlyph(ctx, root, 0);
    if (!n) return E_VMerror;
    n->glyphKey = t->key;
    n->fontKey = t->instance;
    n->advance = truncatedWidth(t->width);
    n->description = name;
    if (t->listed) root->captureFlags |= DIST_FONT_GLYPHNAMES2UNICODE;
    if (n->unicode == VM_EMPTY) {
        n->unicode = t->unicode;
        t->unicode = VM_EMPTY;
    }
    return distGlyphHashInsert(ctx, &root->glyphTable, n);
}

// The capture's end, at its glyph's end or at the layer's close, whichever comes first: the
// description finished, the parent writing again, the content freed; the node passes everything on.
int endCapture(VmContext* ctx, DeviceNode* node, DistContent* c) {
    int e = 0;
    // A capture nested in this one (its layer kept past its glyph) cannot outlive its parent.
    for (int32_t guard = 0; c->job && guard < 4096; ++guard) {
        DistContent* child = nullptr;
        for (DistContent* k = c->job->type3Captures; k && !child; k = k->t3->nextOpen)
            if (k->parent == c && k->layerNode) child = k;
        if (!child) break;
        if (int f = endCapture(ctx, child->layerNode, child); f && !e) e = f;
    }
    if (int f = distEndAllLevels(ctx, node); f && !e) e = f;
    c = contentOf(node);
    node->priv = nullptr;
    if (!c) return e;
    const int f = finishCapture(ctx, c, node);
    if (!e) e = f;
    if (DistContent* p = c->parent) {
        // The parent writes again; the glyph it counted as being built is over.
        p->passThrough = 0;
        if (p->captureBlocking[0] > 0) --p->captureBlocking[0];
        p->contentFlags |= c->contentFlags & (DIST_CF_TEXT | DIST_CF_GRAY_IMAGES | DIST_CF_COLOUR_IMAGES);
        if (DistTextRuns* R = p->textRuns; R && R->glyphNesting > 0) --R->glyphNesting;
    }
    distFreeImageRecord(ctx, c);
    if (c->pendingPath) pathRelease(ctx, c->pendingPath);
    if (c->pendingShape) shapeReleaseRef(ctx, c->pendingShape);
    c->pendingPath = nullptr;
    c->pendingShape = nullptr;
    if (c->stream) {
        if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
        c->file = 0;
        distDeleteObject(ctx, c->job, c->stream);
        c->stream = nullptr;
    }
    unlistCapture(c);
    objRelease(ctx, c->t3->unicode);
    memFree(ctx, c->t3);
    c->t3 = nullptr;
    distFreeContent(ctx, c);
    return e;
}

int t3Close(VmContext* ctx, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!c) return 0;
    // A close cannot fail: the error reaches the job as an interrupt.
    if (int e = endCapture(ctx, node, c)) vmSetInterrupt(ctx, uint32_t(e));
    return 0;
}

int t3Open(VmContext*, DeviceNode* node) {
    node->priv = nullptr;
    return 0;
}

DeviceDescriptor makeT3Layer() {
    DeviceDescriptor d = kDistLayer;
    d.name = "@distt3";
    d.setOverprint = nullptr;
    d.setTransfer = nullptr;
    d.beginPage = nullptr;
    d.saveRestore = nullptr;
    d.open = t3Open;
    d.close = t3Close;
    d.fill = t3Fill;
    d.stroke = t3Stroke;
    d.imageBegin = t3ImageBegin;
    d.control = t3Control;
    return d;
}

}  // namespace

const DeviceDescriptor& distT3LayerDescriptor() {
    static const DeviceDescriptor d = makeT3Layer();
    return d;
}

void distT3DeleteSpill(VmContext* ctx, DistState* state) {
    // The job ends inside glyph procedures: their descriptions go with the job's objects and records, and
    // each capture closes later over nothing.
    while (DistContent* c = state->type3Captures) {
        state->type3Captures = c->t3->nextOpen;
        c->t3->nextOpen = nullptr;
        c->t3->font = -1;
        c->t3->skip = 1;
        c->passThrough = 1;
        if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
        c->file = 0;
        if (c->stream) distDeleteObject(ctx, state, c->stream);
        c->stream = nullptr;
        distFreeImageRecord(ctx, c);
    }
}

int distT3EndLeftCaptures(VmContext* ctx, DistContent* parent, int32_t* ended) {
    DistState* s = parent ? parent->job : nullptr;
    GsState* gs = gsCurrent(ctx);
    *ended = 0;
    for (int32_t round = 0; s && round < 4096; ++round) {
        DistContent* left = nullptr;
        for (DistContent* c = s->type3Captures; c && !left; c = c->t3->nextOpen) {
            if (c->parent != parent || !c->layerNode) continue;
            bool onChain = false;
            int32_t guard = 0;
            for (DeviceNode* n = gs ? gs->chain : nullptr; n && !onChain && guard < 65536; n = n->next, ++guard)
                onChain = n == c->layerNode;
            if (!onChain) left = c;
        }
        if (!left) break;
        ++*ended;
        if (int e = endCapture(ctx, left->layerNode, left)) return e;
    }
    return 0;
}

bool distCapturesType3Font(DistContent* content, DistFont* font) {
    DistState* s = content ? content->job : nullptr;
    DistFont* root = s && font ? rootRecord(s, font) : nullptr;
    int32_t guard = 0;
    for (DistContent* c = content; c && root && guard < 4096; c = c->parent, ++guard)
        if (DistFont* f = captureFont(c); f && rootRecord(s, f) == root) return true;
    return false;
}

int distCaptureGlyphProcedure(VmContext* ctx, DistContent* c, const GlyphRecord* g, DeviceNode* node, int32_t font,
                              int32_t code, int32_t instance) {
    (void)node;
    if (int e = distBeginContentMarked(ctx, c)) return e;
    c->passThrough = 1;
    ++c->captureBlocking[0];
    if (int e = devPush(ctx, &distT3LayerDescriptor())) {
        c->passThrough = 0;
        --c->captureBlocking[0];
        return e;
    }
    DistT3Start start{c, g, 3, font, code, instance};
    int e = devControl(ctx, 0x13801, &start, sizeof start);
    if (e) {
        // No capture began: the layer passes everything on and the parent writes again.
        c->passThrough = 0;
        --c->captureBlocking[0];
        return e == VM_NOTHANDLED ? 0 : e;
    }
    e = devControl(ctx, (g->flags & 1u) ? 0x13802 : 0x13803, const_cast<GlyphRecord*>(g), sizeof *g);
    return e == VM_NOTHANDLED ? 0 : e;
}

int distCaptureType3Glyph(VmContext* ctx, DistContent* c, DistFont* f, const GlyphRecord* g, DeviceNode* node) {
    DistTextRuns* R = c->textRuns;
    DistEncodingBlock* b = f->encodingBlock;
    if (!b) return 0;
    int32_t code = -1;
    if (vmIsInt(g->selector)) code = int32_t(vmIntOf(g->selector));
    else if (R && R->glyphshowCode >= 0) code = R->glyphshowCode;
    if (code > 255) return E_invalidfont;
    const VmValue notdef = nameSystem(ctx, 0);
    if (code >= 0) {
        // The code's slot learns the glyph's name; its width is the procedure's, in glyph space.
        VmValue name = vmIsName(g->selector) ? vmLiteral(g->selector) : g->glyphName;
        if (b->encoding[code] == notdef && vmIsName(name)) b->encoding[code] = vmLiteral(name);
        if (!b->used[code]) {
            b->advanceX[code] = std::isfinite(g->w0[0]) ? g->w0[0] : 0;
            b->advanceY[code] = std::isfinite(g->w0[1]) ? g->w0[1] : 0;
            b->used[code] = 1;
        }
    }
    if (!f->definedMatrixSet && g->font) {
        float base[6];
        if (distFontBaseMatrix(g->font, base)) {
            std::memcpy(f->definedMatrix, base, sizeof base);
            f->definedMatrixSet = 1;
            f->glyphScale = base[0];
        }
    }
    // The font's box grows with the glyphs' boxes (glyph space).
    if (g->flags & 1u) {
        const float* q = g->bbox;
        if (finite(q, 4) && q[2] >= q[0] && q[3] >= q[1]) {
            float* box = f->fontBBox;
            box[0] = std::fmin(box[0], q[0]);
            box[1] = std::fmin(box[1], q[1]);
            box[2] = std::fmax(box[2], q[2]);
            box[3] = std::fmax(box[3], q[3]);
        }
    }
    return distCaptureGlyphProcedure(ctx, c, g, node, f->index, code, R ? R->instanceFont : -1);
}
