// Shading brushes and radial and linear gradients as shading patterns
// (PatternType 2): the structural key of a shading, the step that finds it
// in the procset's shading cache or pushes its entries, and the procset
// procedures that build, cache and set the pattern.
#include <cstdio>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "dompaint.h"
#include "graphics.h"
#include "kplerror.h"
#include "kplhash.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "tuln\\domadapter\\dombrush";

bool stackRoom(VmContext* ctx, uint32_t n) { return ctx->top + n <= ctx->limit || vmGrowOperandStack(ctx, n); }

// Builds one 64-bit hash from a run of calls, each starting from the state the last one left, so
// the order of calls is part of the result. Two hash functions, behind l and d, share that state.
// Values go in as raw bytes, so their type counts as well: 1.0f and 1.0 are different input.
// Changing an order, a type or a function changes the keys of the shadings it touches.
struct Hasher {
    uint64_t state = 0;
    void little(const void* p, size_t n) {
        uint32_t primary = uint32_t(state), secondary = uint32_t(state >> 32);
        hashLittle2(p, n, &primary, &secondary);
        state = (uint64_t(secondary) << 32) | primary;
    }
    void data(const void* p, size_t n) { hashData64(p, uint32_t(n), &state); }
    template <typename T>
    void l(T v) { little(&v, sizeof v); }
    template <typename T>
    void d(T v) { data(&v, sizeof v); }
    // Mixes in the hash an object computes of itself. A null object, or one that cannot be hashed,
    // throws with the given code and text, so optional parts must be tested by the caller first.
    void object(IDOMHashable* o, int code, const char* text) {
        uint64_t h = 0;
        if (!o || !o->computeHash(h)) throwKPLErrorWithMessage(code, kPlace, __LINE__, text);
        d(h);
    }
};

void hashType1(const IDOMShadingPatternBrush& b, Hasher& h) {
    auto* s = dynamic_cast<const IDOMShadingPatternType1Brush*>(&b);
    if (!s) throwKPLError(16, kPlace, __LINE__);
    for (float v : s->getDomain()) h.l(v);
    const CDOMBrushMatrix& m = s->getMatrix();
    for (double v : {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy}) h.l(v);
    h.object(s->getFunction().get(), 99, "Unable to hash type 1 shading function");
}

void hashType2(const IDOMShadingPatternBrush& b, Hasher& h) {
    auto* s = dynamic_cast<const IDOMShadingPatternType2Brush*>(&b);
    if (!s) throwKPLError(16, kPlace, __LINE__);
    h.d(s->getStartPoint().x);
    h.d(s->getStartPoint().y);
    h.d(s->getEndPoint().x);
    h.d(s->getEndPoint().y);
    float t0 = 0, t1 = 0;
    s->getDomain(t0, t1);
    h.l(t0);
    h.l(t1);
    bool e0 = false, e1 = false;
    s->getExtend(e0, e1);
    h.d(uint8_t(e0));
    h.d(uint8_t(e1));
    h.object(s->getFunction().get(), 99, "Failed to hash type 2 shading function");
}

void hashType3(const IDOMShadingPatternBrush& b, Hasher& h) {
    auto* s = dynamic_cast<const IDOMShadingPatternType3Brush*>(&b);
    if (!s) throwKPLError(16, kPlace, __LINE__);
    h.d(s->getStartCenter().x);
    h.d(s->getStartCenter().y);
    h.d(s->getStartRadius());
    h.d(s->getEndCenter().x);
    h.d(s->getEndCenter().y);
    h.d(s->getEndRadius());
    float t0 = 0, t1 = 0;
    s->getDomain(t0, t1);
    h.l(t0);
    h.l(t1);
    bool e0 = false, e1 = false;
    s->getExtend(e0, e1);
    h.d(uint8_t(e0));
    h.d(uint8_t(e1));
    h.object(s->getFunction().get(), 99, "Failed to hash type 3 shading function");
}

// Type 5 is a lattice without edge flags, so its vertices per row are hashed where the others have
// their bits per flag. The function is optional here, unlike in types 1 to 3, and the vertex data
// goes in byte for byte.
void hashType4567(const IDOMShadingPatternBrush& b, Hasher& h) {
    auto* s = dynamic_cast<const IDOMShadingPatternType4567Brush*>(&b);
    if (!s) throwKPLError(16, kPlace, __LINE__);
    h.d(int32_t(s->getBitsPerCoordinate()));
    h.d(int32_t(s->getBitsPerComponent()));
    if (s->getShadingType() == 5)
        h.d(int32_t(s->getVerticesPerRow()));
    else
        h.d(int32_t(s->getBitsPerFlag()));
    for (float v : s->getDecode()) h.l(v);
    if (const shared_ptr<IDOMFunction> fn = s->getFunction())
        h.object(fn.get(), 99, "Failed to hash a type 4/5/6/7 shading function");
    if (const shared_ptr<TulnOrvo::IPDFString> data = s->getDataSource()) {
        const auto& bytes = data->getStringRef();
        if (!bytes.empty()) h.data(bytes.data(), bytes.size());
    }
}

}  // namespace

// Turns the brush's content into a name that serves as its cache key, so brushes built apart but
// equal in the hashed parts get the same name. The brush transform is not hashed: shadingStep
// pushes it beside the key, and one shading under two transforms has one key. A failure while
// hashing comes back as an error code in the VmValue, to be tested with vmIsCode.
VmValue domHashShadingPatternBrush(VmContext* ctx, const shared_ptr<IDOMShadingPatternBrush>& brush) {
    if (!brush) return VmValue(E_undefined);
    Hasher h;
    int type = 0;
    const int e = domGuard(ctx, E_undefined, [&]() -> int {
        type = brush->getShadingType();
        void (*perType)(const IDOMShadingPatternBrush&, Hasher&) = nullptr;
        if (type == 1) perType = hashType1;
        else if (type == 2) perType = hashType2;
        else if (type == 3) perType = hashType3;
        else if (type >= 4 && type <= 7) perType = hashType4567;
        else return E_unimplemented;
        h.l(int32_t(type));
        CDOMBrushBox box;
        const bool hasBox = brush->getBBox(box);
        // The flag goes in before the box, so a brush without one feeds the hash differently from
        // one whose box is all zero. The box is hashed as left, top, height, width: left 10, top
        // 20, right 110, bottom 70 gives 10, 20, 50, 100.
        h.d(uint8_t(hasBox));
        if (hasBox) {
            h.d(box.left);
            h.d(box.top);
            h.d(box.bottom - box.top);
            h.d(box.right - box.left);
        }
        h.object(brush->getColorSpace().get(), 2500, "Unable to hash color space");
        const shared_ptr<IDOMColor> background = brush->getBackground();
        h.d(uint8_t(background != nullptr));
        if (background) h.object(background.get(), 99, "Failed to hash the shading pattern background color");
        h.d(uint8_t(brush->getAntiAlias()));
        perType(*brush, h);
        return 0;
    });
    if (e) return VmValue(e);
    // Sixteen hex digits and the terminator need 17 bytes. Leading zeros are not written, so a
    // state of 0x1f becomes the name 1f.
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(h.state));
    return nameFromCString(ctx, text);
}

namespace {

int pushBool(VmContext* ctx, bool b) {
    if (!stackRoom(ctx, 1)) return E_stackoverflow;
    return vmPush(ctx, vmBool(b));
}

int pushInt(VmContext* ctx, int32_t v) {
    if (!stackRoom(ctx, 1)) return E_stackoverflow;
    return vmPush(ctx, vmInt(v));
}

int pushBrushMatrix(VmContext* ctx, const CDOMBrushMatrix& m) {
    const double v[6] = {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy};
    return domPushMatrix(ctx, v);
}

// Pushes type, box edges if there is a box, box flag, brush matrix, background values if any,
// their count and the anti-alias flag. The box flag and the count lie above the values they
// describe, so a procedure popping from the top learns whether those are there. The order is a
// contract with the procset. The getters run inside the guard before the first push, so an error
// from them leaves the stack as it was.
int pushCommonEntries(VmContext* ctx, const IDOMShadingPatternBrush& b) {
    int type = 0;
    CDOMBrushBox box;
    bool hasBox = false, antiAlias = false;
    shared_ptr<IDOMColor> background;
    CDOMBrushMatrix m;
    if (const int e = domGuard(ctx, E_rangecheck, [&] {
            type = b.getShadingType();
            hasBox = b.getBBox(box);
            background = b.getBackground();
            antiAlias = b.getAntiAlias();
            m = b.getBrushTransform();
            return 0;
        }))
        return e;
    if (const int e = pushInt(ctx, type)) return e;
    if (hasBox) {
        const float edges[4] = {float(box.left), float(box.top), float(box.right), float(box.bottom)};
        if (const int e = domPushReals(ctx, edges, 4)) return e;
    }
    if (const int e = pushBool(ctx, hasBox)) return e;
    if (const int e = pushBrushMatrix(ctx, m)) return e;
    int count = 0;
    if (background) {
        float values[32];
        // count goes in as the room in values and comes out as the number fetched. A background of
        // 0.2 0.4 0.6 pushes those three and then 3; no background pushes just 0.
        count = 32;
        if (const int e = domFetchComponents(ctx, background.get(), values, &count)) return e;
        if (const int e = domPushReals(ctx, values, count)) return e;
    }
    if (const int e = pushInt(ctx, count)) return e;
    return pushBool(ctx, antiAlias);
}

// VM_PUSHED is passed on because it is not a failure: a step was pushed that has to run before the
// next stage. Other nonzero results become the given code.
int pushFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn, int failure) {
    const int e = domPushDictForFunction(ctx, fn);
    if (e == 0 || e == VM_PUSHED) return e;
    return failure;
}

int pushType1(VmContext* ctx, const IDOMShadingPatternBrush& b) {
    float domain[4] = {};
    CDOMBrushMatrix m;
    shared_ptr<IDOMFunction> fn;
    if (const int e = domGuard(ctx, E_rangecheck, [&] {
            auto* s = dynamic_cast<const IDOMShadingPatternType1Brush*>(&b);
            if (!s) throwKPLError(16, kPlace, __LINE__);
            for (int i = 0; i < 4; ++i) domain[i] = s->getDomain()[i];
            m = s->getMatrix();
            fn = s->getFunction();
            if (!fn) throwKPLError(16, kPlace, __LINE__);
            return 0;
        }))
        return e;
    if (domPushReals(ctx, domain, 4) || pushBrushMatrix(ctx, m)) return E_rangecheck;
    return pushFunction(ctx, fn, E_rangecheck);
}

// Types 2 and 3 differ here only in their coordinates: x0 y0 x1 y1 for an axial shading, x0 y0 r0
// x1 y1 r1 for a radial one. The function has to come last, because pushFunction may answer
// VM_PUSHED and its work is then still to be done when this returns.
int pushType23(VmContext* ctx, const IDOMShadingPatternBrush& b) {
    std::vector<float> coords;
    float t0 = 0, t1 = 0;
    bool e0 = false, e1 = false;
    shared_ptr<IDOMFunction> fn;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            if (auto* s = dynamic_cast<const IDOMShadingPatternType2Brush*>(&b)) {
                coords = {float(s->getStartPoint().x), float(s->getStartPoint().y), float(s->getEndPoint().x),
                          float(s->getEndPoint().y)};
                s->getDomain(t0, t1);
                s->getExtend(e0, e1);
            } else if (auto* r = dynamic_cast<const IDOMShadingPatternType3Brush*>(&b)) {
                coords = {float(r->getStartCenter().x), float(r->getStartCenter().y), r->getStartRadius(),
                          float(r->getEndCenter().x), float(r->getEndCenter().y), r->getEndRadius()};
                r->getDomain(t0, t1);
                r->getExtend(e0, e1);
            } else {
                throwKPLError(16, kPlace, __LINE__);
            }
            fn = b.getFunction();
            return 0;
        }))
        return e;
    const float domain[2] = {t0, t1};
    if (domPushReals(ctx, coords.data(), int(coords.size())) || domPushReals(ctx, domain, 2)) return E_rangecheck;
    if (const int e = pushBool(ctx, e0)) return e;
    if (const int e = pushBool(ctx, e1)) return e;
    return pushFunction(ctx, fn, E_rangecheck);
}

// A type 4 mesh with 16-bit coordinates, 8-bit components, 8-bit flags, three colour components
// and no function pushes 16 8 8, ten Decode values, 10, true, the data, false, 0, false, 0. Type 5
// leaves out the bits per flag, puts its vertices per row in place of the first 0 and true in
// place of the last false. With a function, the flag after the data is true and the function's
// dictionary replaces the final 0.
int pushType4567(VmContext* ctx, const IDOMShadingPatternBrush& b) {
    auto* s = dynamic_cast<const IDOMShadingPatternType4567Brush*>(&b);
    if (!s) return E_typecheck;
    int type = 0, perRow = 0;
    uint8_t bpc = 0, bpcomp = 0, bpf = 0;
    std::vector<float> decode;
    shared_ptr<TulnOrvo::IPDFString> data;
    shared_ptr<IDOMFunction> fn;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            type = s->getShadingType();
            bpc = s->getBitsPerCoordinate();
            bpcomp = s->getBitsPerComponent();
            bpf = s->getBitsPerFlag();
            if (type == 5) perRow = s->getVerticesPerRow();
            for (float v : s->getDecode()) decode.push_back(v);
            data = s->getDataSource();
            fn = s->getFunction();
            return 0;
        }))
        return e;
    // Tested before the first push, so a mesh without Decode values or data fails with none of its
    // own operands left on the stack.
    if (decode.empty() || !data) return E_typecheck;
    if (const int e = pushInt(ctx, bpc)) return e;
    if (const int e = pushInt(ctx, bpcomp)) return e;
    if (type != 5)
        if (const int e = pushInt(ctx, bpf)) return e;
    if (const int e = domPushReals(ctx, decode.data(), int(decode.size()))) return e;
    if (const int e = pushInt(ctx, int32_t(decode.size()))) return e;
    if (const int e = pushBool(ctx, true)) return e;
    if (const int e = domPushPSObject(ctx, data.get())) return e;
    if (const int e = pushBool(ctx, fn != nullptr)) return e;
    if (const int e = pushInt(ctx, type == 5 ? perRow : 0)) return e;
    if (const int e = pushBool(ctx, type == 5)) return e;
    if (!fn) return pushInt(ctx, 0);
    return domPushDictForFunction(ctx, fn);
}

// The state kept in the frame between runs of shadingStep. brush owns one reference through a raw
// pointer, so no destructor drops it: shadingCleanup has to, and code that replaces it must
// release the old one. key stays VM_EMPTY when no hash could be made.
struct ShadingStep {
    int32_t stage;
    IDOMShadingPatternBrush* brush;  // counted
    int32_t type;
    VmValue key;  // a name, or VM_EMPTY
};

// Gives up the frame's reference, except for reason 2, which leaves the brush in place. Clearing
// the pointer keeps a second call from releasing it twice.
int shadingCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<ShadingStep>(f);
    if (r->brush) r->brush->release();
    r->brush = nullptr;
    return 1;
}

// The default stands for types 4 to 7, since domSetShadingPatternBrush refuses a type outside 1 to
// 7 before it pushes a frame.
int procedureOf(int type) {
    switch (type) {
    case 1: return SN_setDOMType1ShadingPatternBrush;
    case 2: return SN_setDOMType2ShadingPatternBrush;
    case 3: return SN_setDOMType3ShadingPatternBrush;
    default: return SN_setDOMType4567ShadingPatternBrush;
    }
}

// A resumable step: ask the cache, read its answer, then on a miss push the common entries, the
// colour space and the entries of the type, and run the procedure for that type. Each working
// stage writes the next stage number before it does anything else. A call may return VM_PUSHED,
// which leaves this function, and the next run must go on from there instead of pushing the same
// operands again. After a call that returns 0 the loop simply continues.
VmValue shadingStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<ShadingStep>(f);
    const char* where = "KPL::domSetShadingPatternFetch";
    for (;;) {
        switch (r->stage) {
        case 0: {
            r->stage = 1;
            const VmValue key = domHashShadingPatternBrush(ctx, shared_ptr<IDOMShadingPatternBrush>(r->brush));
            if (vmIsCode(key)) {
                reportWarningMessage(where, "Could not make shading key!");
                r->key = VM_EMPTY;
                // To stage 1 this false looks like a miss in the cache, so a shading that cannot
                // be hashed is still built. Stage 5 then passes null where the key would be.
                if (const int e = pushBool(ctx, false)) return VmValue(e);
                break;
            }
            r->key = key;
            CDOMBrushMatrix m;
            if (const int e = domGuard(ctx, E_undefined, [&] { m = r->brush->getBrushTransform(); return 0; }))
                return VmValue(e);
            if (const int e = pushBrushMatrix(ctx, m)) return VmValue(e);
            // Room for the key and the executable name is made first, so the two pushes need no
            // test. setDOMShading finds the key with the matrix below it, and has to leave one
            // boolean for stage 1.
            if (!stackRoom(ctx, 2)) return VmValue(E_stackoverflow);
            vmPush(ctx, key);
            vmPush(ctx, nameSystem(ctx, SN_setDOMShading) | VM_EXECBIT);
            if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 2;
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue hit = vmArg(ctx, 0);
            if (!vmIsBool(hit)) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            if (vmLiteral(hit) == VM_TRUE) r->stage = 6;
            break;
        }
        case 2: {
            r->stage = 3;
            // For PDF output the brush stays as it is; elsewhere a rescaled copy may replace it.
            // The key was made from the original brush in stage 0, so an equal brush met later
            // gets the same key without being rescaled first.
            if (!outputRoadFlags(ctx, DOM_PAINT_PDFOUT)) {
                shared_ptr<IDOMShadingPatternBrush> scaled;
                if (const int e = domGuard(ctx, E_rangecheck, [&] {
                        scaled = domRescaleShadingToUnitRanges(ctx, shared_ptr<IDOMShadingPatternBrush>(r->brush));
                        return 0;
                    }))
                    return VmValue(e);
                // A brush that needs no change comes back as the same pointer. For a copy, the old
                // reference is released and detach() hands the new one to the frame, where stages
                // 3 and 4 read it and shadingCleanup releases it.
                if (scaled && scaled.get() != r->brush) {
                    r->brush->release();
                    r->brush = scaled.detach();
                }
            }
            if (const int e = pushCommonEntries(ctx, *r->brush)) return VmValue(e);
            break;
        }
        case 3: {
            r->stage = 4;
            shared_ptr<IDOMColorSpace> space;
            if (const int e = domGuard(ctx, E_rangecheck, [&] { space = r->brush->getColorSpace(); return 0; }))
                return VmValue(e);
            if (const int e = domPushCSA(ctx, space)) return VmValue(e);
            break;
        }
        case 4: {
            r->stage = 5;
            int e = 0;
            if (r->type == 1) e = pushType1(ctx, *r->brush);
            else if (r->type == 2 || r->type == 3) e = pushType23(ctx, *r->brush);
            else e = pushType4567(ctx, *r->brush);
            if (e) return VmValue(e);
            break;
        }
        case 5:
            r->stage = 6;
            if (!stackRoom(ctx, 2)) return VmValue(E_stackoverflow);
            vmPush(ctx, r->key == VM_EMPTY ? VM_NULL : r->key);
            vmPush(ctx, nameSystem(ctx, procedureOf(r->type)) | VM_EXECBIT);
            if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            break;
        case 6:
            return 0;
        default:
            reportWarningMessage(where, "Unexpected stage!");
            return VmValue(E_rangecheck);
        }
    }
}

}  // namespace

// True when at least one of the bits is set, so asking for PDF and PostScript output together
// means either.
bool outputRoadFlags(VmContext* ctx, uint32_t bits) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    return s && (s->paintFlags & bits);
}

// Brings the colours of a three-component ICC space with ranges other than 0 to 1, such as Lab,
// into unit ranges. Other brushes are returned as they are. The work is done on a clone, so the
// caller's brush is not altered. A function is replaced through domScaleDeviceNTintForLab; a mesh
// without one gets a new Decode array. Failures throw, so calls belong inside domGuard.
shared_ptr<IDOMShadingPatternBrush> domRescaleShadingToUnitRanges(VmContext* ctx,
                                                                  const shared_ptr<IDOMShadingPatternBrush>& brush) {
    const shared_ptr<IDOMColorSpace> space = brush->getColorSpace();
    if (!space || space->getColorSpaceType() != eDOMColorSpaceICCBased || space->getNumComponents() != 3) return brush;
    float lo[3], hi[3];
    bool unit = true;
    for (uint8_t i = 0; i < 3; ++i) {
        if (!space->getComponentRange(i, lo[i], hi[i])) lo[i] = 0, hi[i] = 1;
        if (lo[i] != 0.0f || hi[i] != 1.0f) unit = false;
    }
    if (unit) return brush;
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) throwKPLError(99, kPlace, __LINE__);
    const int type = brush->getShadingType();
    if (type < 1 || type > 7) throwKPLErrorWithMessage(99, kPlace, __LINE__, "Invalid shading brush type encountered");
    shared_ptr<IKPLObject> copy;
    if (!brush->clone(copy, factory)) throwKPLError(99, kPlace, __LINE__);
    auto* out = dynamic_cast<IDOMShadingPatternBrush*>(copy.get());
    if (!out) throwKPLError(99, kPlace, __LINE__);
    if (const shared_ptr<IDOMFunction> fn = brush->getFunction()) {
        out->setFunction(domScaleDeviceNTintForLab(ctx, space, fn));
    } else {
        auto* mesh = dynamic_cast<IDOMShadingPatternType4567Brush*>(out);
        if (!mesh) throwKPLErrorWithMessage(99, kPlace, __LINE__, "A shade missing the function is not of the expected type");
        CKPLVector<float> decode = mesh->getDecode();
        // Ten entries are two pairs for x and y and three for the colour components, so the loop
        // starts at index 4 and leaves the coordinates alone. With a range of 0 to 100, a pair of
        // 20 and 70 becomes 0.2 and 0.7; with -128 to 127, the ends become 0 and 1. A range of no
        // width gives 0 instead of a division by zero.
        if (decode.size() != 10)
            throwKPLErrorWithMessage(99, kPlace, __LINE__,
                                     "Shading pattern over ICC LAB does not contain the expected number of Decode entries");
        for (int i = 0; i < 3; ++i)
            for (int k = 4 + 2 * i; k <= 5 + 2 * i; ++k)
                decode[k] = lo[i] == hi[i] ? 0.0f : (decode[k] - lo[i]) / (hi[i] - lo[i]);
        mesh->setDecode(decode);
    }
    return shared_ptr<IDOMShadingPatternBrush>(out);
}

// Only sets the work up: VM_PUSHED tells the caller that shadingStep is still to run, so the frame
// takes its own reference to the brush and does not depend on the caller's.
int domSetShadingPatternBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    auto* s = dynamic_cast<IDOMShadingPatternBrush*>(brush.get());
    if (!s) return E_typecheck;
    int type = 0;
    if (const int e = domGuard(ctx, E_typecheck, [&] { type = s->getShadingType(); return 0; })) return e;
    if (type < 1 || type > 7) return domNotBuilt("KPL::domSetShadingPatternBrush", "this shading type");
    int error = 0;
    auto* r = static_cast<ShadingStep*>(domPushStep(ctx, shadingStep, shadingCleanup, sizeof(ShadingStep), &error));
    if (!r) return error ? error : E_VMerror;
    r->brush = shared_ptr<IDOMShadingPatternBrush>(s).detach();
    r->type = type;
    r->key = VM_EMPTY;
    return VM_PUSHED;
}

namespace {

// The DOM raises 503 for a gradient without stops.
bool hasNoStops(const IDOMGradientBrush& g) {
    try {
        return g.getStops().empty();
    } catch (const IKPLError& e) {
        // Errors other than 503 go on to the caller, so both callers run this inside domGuard.
        if (e.getErrorCode() != 503) throw;
        return true;
    }
}

}  // namespace

// Stops all in one DeviceN space (a Separation among them): their inks run
// between their tints, so the gradient keeps that space, as the output roads
// keep every stop space; interpolated in sRGB a spot would reach the page as
// its alternate's process colour, never its own plane.
bool domStopsShareAnInkSpace(const IDOMGradientBrush& g) {
    const CDOMGradientStops& stops = g.getStops();
    shared_ptr<IDOMColorSpace> first;
    for (const shared_ptr<IDOMGradientStop>& stop : stops) {
        shared_ptr<IDOMColor> colour = stop ? stop->getColor() : nullptr;
        shared_ptr<IDOMColorSpace> space = colour ? colour->getColorSpace() : nullptr;
        if (!space || space->getColorSpaceType() != eDOMColorSpaceDeviceN) return false;
        // Equal spaces may be separate objects, so identity is just the quick test and equals()
        // decides. A list without stops leaves first null and gives false.
        if (!first) first = space;
        else if (space != first && !first->equals(space, true)) return false;
    }
    return bool(first);
}

int domSetRadialGradientBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, const double bounds[4]) {
    const char* where = "KPL::domSetRadialGradientBrush";
    auto* g = dynamic_cast<IDOMRadialGradientBrush*>(brush.get());
    if (!g) return E_typecheck;
    bool empty = false;
    if (const int e = domGuard(ctx, E_typecheck, [&] { empty = hasNoStops(*g); return 0; })) return e;
    if (empty) {
        reportWarningMessage(where, "Gradient has no stops - failing.");
        return E_rangecheck;
    }
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) return E_unregistered;
    RectTmpl<double> area(bounds[0], bounds[1], bounds[2], bounds[3]);
    // With a negative width or height the area is taken from the current clip, mapped back through
    // the inverse of the graphics state's matrix. Without a valid clip or an inverse, the given
    // bounds are passed on unchanged.
    if (bounds[2] < 0 || bounds[3] < 0) {
        GsState* gs = gsCurrent(ctx);
        float inverse[6];
        const PathObj* clip = gs->clip;
        if (clip && (clip->boundsState & PB_VALID) && gsMatrixInvert(inverse, gs->sp.dm)) {
            // Clip bounds are stored as x0, x1, y0, y1, while gsMatrixTransformBBox takes x0, y0,
            // x1, y1. Bounds of 10, 210, 20, 120 under an identity matrix give an area at 10, 20
            // of 200 by 100.
            float x0 = clip->bounds[0], x1 = clip->bounds[1], y0 = clip->bounds[2], y1 = clip->bounds[3];
            if (gsMatrixTransformBBox(inverse, &x0, &y0, &x1, &y1)) area = RectTmpl<double>(x0, y0, x1 - x0, y1 - y0);
        }
    }
    const bool outputRoad = outputRoadFlags(ctx, DOM_PAINT_PDFOUT | DOM_PAINT_PSOUT);
    shared_ptr<IDOMBrush> shading;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            // The last argument is true for PDF or PostScript output, and otherwise when the stops
            // share one ink space. The stops are read here after the empty case has been turned
            // away above.
            shading = g->getEquivalentShadingBrush(factory, area, outputRoad || domStopsShareAnInkSpace(*g));
            return 0;
        }))
        return e;
    if (!shading) return E_typecheck;
    return domSetShadingPatternBrush(ctx, shading);
}

int domSetLinearGradientBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    auto* g = dynamic_cast<IDOMLinearGradientBrush*>(brush.get());
    if (!g) return E_typecheck;
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) return E_unregistered;
    const bool outputRoad = outputRoadFlags(ctx, DOM_PAINT_PDFOUT | DOM_PAINT_PSOUT);
    shared_ptr<IDOMBrush> shading;
    bool empty = false;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            empty = hasNoStops(*g);
            if (!empty) shading = g->getEquivalentShadingBrush(factory, false, outputRoad || domStopsShareAnInkSpace(*g));
            return 0;
        }))
        return e;
    // Has to be tested before the null shading. An empty gradient leaves shading null too, and
    // would otherwise be sent on to domSetPatternGradientBrush; in the radial case a null shading
    // is simply an error.
    if (empty) {
        reportWarningMessage("KPL::domSetLinearGradientBrush", "Gradient has no stops - failing.");
        return E_rangecheck;
    }
    // Reflected and repeated spreads need a tiling pattern of one period.
    if (!shading) return domSetPatternGradientBrush(ctx, brush);
    return domSetShadingPatternBrush(ctx, shading);
}

}  // namespace KPL
